// Client.DataRecords.h - module Client.DataRecords: TDataRecords, the records of one data class
// that a client reads from its node with one query (a condition, a sorting, the archive flag and a
// maximum count), turns into TDataRecords with the storage each came from, and saves in one pass
// (ApplyChanges); TDataRecordsArray, a script-visible array that keeps its records alive; and
// TDataRecordsEnumerator, the forward iterator over a list.
//
// Every list of system records (grantees, classes, applications ...) derives from TDataRecords.
// A list that started a transaction ends it: CommitTransaction commits, anything else (a failed
// ApplyChanges, the list's destruction) rolls it back. Everything runs on the main thread and takes
// no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Client.Data.h"
#include "Client.DataRecord.h"
#include "Client.Export.h"
#include "Common.Classes.Base.h"
#include "Common.Interfaces.DataClasses.h"
#include "Common.Interfaces.Query.h"
#include "Common.Interfaces.Sessions.h"
#include "Common.Security.h"

namespace kestrova {

class TCondition;
class TDataRecords;
class TDataRecordsEnumerator;
class TDataRecordsSnapshot;
class TSorting;

//! Called after each record ExportData wrote: the list, the record, its index, the record count.
using TDataRecordsExportEvent =
    std::function<void(TDataRecords* list, TDataRecord* record, int32_t index, int32_t count)>;
//! Called after each record ImportData committed.
using TDataRecordsImportEvent = std::function<void(TDataRecords* list, TDataRecord* record)>;

//! What a data-record list needs of the relation it belongs to (TDataRecordRelation of
//! Client.DataRecord.Relations implements it): its owner, kind, rule state and the record a lookup
//! list shows first.
class KS_CLIENT_API IDataRecordsMasterRelation {
public:
  virtual TDataRecord* OwnerRecord() const = 0;
  virtual bool IsLookup() const = 0;
  virtual bool IsMasterDependent() const = 0;
  //! Whether the rule was put into the list since it was last opened.
  virtual bool RuleCalculated() const = 0;
  virtual void SetRuleCalculated(bool calculated) = 0;
  //! Puts the rule with the owner's values into the list's condition.
  virtual void CheckRule() = 0;
  //! The last CheckRule met a reference to a field the owner lacks.
  virtual bool RuleBroken() const = 0;
  //! The lookup's default value record, nil when none.
  virtual TDataRecord* GetDefaultValueRecord() const = 0;

protected:
  ~IDataRecordsMasterRelation() = default;
};

//! The records of one data class.
class KS_CLIENT_API TDataRecords : public TRecords, public IDataRecordOwner {
public:
  //! The list of a class with the rights denied on its records: name and label the class's,
  //! fields its normalized fields, fresh options, no transaction. EAssertionFailed "DataRecords/
  //! Documents is not posasible to create without of DataClass" without a class.
  TDataRecords(TSessionBase* session, const TRef<IDataClass>& dataClass, const TRights& denyRights);
  //! The same with no denied rights, reading the class's archive storages too when searchArchive.
  TDataRecords(TSessionBase* session, const TRef<IDataClass>& dataClass, bool searchArchive);
  //! A text of rights would otherwise choose the archive flag.
  TDataRecords(TSessionBase* session, const TRef<IDataClass>& dataClass, const char* denyRights) = delete;
  //! Lets the records go; a transaction the list started and did not end is rolled back
  //! (TOwnedTransaction).
  ~TDataRecords() override;

  // ---- kind

  TRef<TRecords> CreateRecords() override;
  TRef<TRecord> CreateRecord() override;
  //! "DATA".
  std::string ObjectType() override;
  //! "ID".
  std::string KeyField() override;
  //! The data-record list a variant carries, or nil.
  static TDataRecords* FromVariant(const Variant& value);

  // ---- identity

  TRef<IDataClass> GetDataClass() const { return fDataClass; }
  const std::string& GetName() const noexcept { return fName; }
  void SetName(const std::string& name) { fName = name; }
  const std::string& GetLabel() const noexcept { return fLabel; }
  void SetLabel(const std::string& label) { fLabel = label; }
  //! A copy of the rights denied on the list's records.
  TRights DataDenyRights() const override { return fDataDenyRights; }
  //! True when the list reads the archive storages too.
  bool SearchArchive() const noexcept { return fSearchArchive; }
  void SetSearchArchive(bool searchArchive) noexcept { fSearchArchive = searchArchive; }
  //! The open options (MaxRecordCount is read here; the rest by the records).
  TDataRecordsOptions* GetOptions() const override { return fOptions.get(); }

  // ---- the query

  //! The list's own condition, made empty on first use.
  TRef<ICondition> GetCondition();
  //! Copies the condition into the list's own (the argument is not kept); nil drops it.
  void SetCondition(const TRef<ICondition>& condition);
  TRef<ISorting> GetSorting();
  void SetSorting(const TRef<ISorting>& sorting);
  bool ConditionCreated() const noexcept { return fCondition != nullptr; }
  bool SortingCreated() const noexcept { return fSorting != nullptr; }

  // ---- open

  //! Reads the records once (see Client.DataRecords.cpp): nothing while open; a memory class is
  //! only marked open. The read's failure passes out with the events unlocked and no open event.
  void Open() override;
  //! The first record whose identifier text equals the value; nil when none.
  TDataRecord* GetByID(const Variant& id);
  //! A new enumerator before the first record (the caller frees it).
  TDataRecordsEnumerator* GetEnumerator();
  //! The inherited close; a list of a relation then takes the owner's values again at its next
  //! open.
  void Close() override;

  // ---- master and detail

  //! The relation the list belongs to (not owned; the relation clears it when it goes).
  void SetMasterRecordRelation(IDataRecordsMasterRelation* relation) noexcept { fMasterRelation = relation; }
  IDataRecordsMasterRelation* GetMasterRecordRelation() const noexcept { return fMasterRelation; }
  //! The relation's owner record, nil without a relation.
  TDataRecord* GetMasterRecord() const;
  //! The list belongs to a master-detail relation.
  bool GetIsMasterDependent() const;
  //! A master-dependent list puts its master record into edit when it is not being edited.
  void DoEditMaster();
  //! The list's own read-only copy of its lookup's default value record, at position 0 after an
  //! open; nil when it shows none. ApplyChanges never saves or deletes it.
  TDataRecord* DefaultValueCopy() const noexcept { return fDefaultValueCopy.get(); }

  // ---- changing

  //! Add, typed.
  TRef<TDataRecord> AddRecord();
  //! Add; for a document class, status 1 (checked out) when checkedOut, else 0, as loaded.
  TRef<TDataRecord> Add(bool checkedOut);
  using TRecords::Add;
  //! Saves every pending change: the deleted records from the last deleted on (each leaves the
  //! deleted list once its delete succeeded), then the new and modified records in list order.
  //! Without a transaction in force it runs in the list's own, committed at the end; on failure
  //! that is rolled back and every record returns to where it stood (see Client.DataRecords.cpp).
  void ApplyChanges();
  //! True while ApplyChanges runs.
  bool Saving() const noexcept { return fSaving > 0; }
  void SetSaving(bool saving) noexcept { fSaving += saving ? 1 : -1; }
  //! Deleted records, or a record that reports the change.
  bool IsChanged();
  bool IsModified();

  // ---- rights

  bool DisableSecurity() const override { return fDisableSecurity > 0; }
  //! Counts security off (true) and on again (false); calls nest.
  void SetDisableSecurity(bool disable) noexcept { fDisableSecurity += disable ? 1 : -1; }
  //! True at once while security is off; otherwise the class record's answer, errors included.
  bool CheckRightSilent(const std::string& right, bool ignoreUnknownRights);
  bool CheckRight(const std::string& right, bool ignoreUnknownRights);
  bool CheckAnyRight(const std::vector<std::string>& rights, bool ignoreUnknownRights);

  // ---- transactions

  TRef<ITransaction> GetTransaction() override;
  //! Takes a transaction handed in when none is in force (never ended by the list).
  void SetTransaction(const TRef<ITransaction>& transaction);
  //! Drops a transaction that was handed in (never one the list started).
  void DropTransaction();
  //! Acquires and starts the list's own transaction when none is in force (not for a memory
  //! class); the list's own transaction.
  TRef<ITransaction> StartTransaction();
  //! Commits (rolls back) and drops a transaction the list started; nothing otherwise.
  void CommitTransaction();
  void RollbackTransaction();
  bool InTransaction() { return GetTransaction() != nullptr; }
  int64_t TransactionID();
  bool IsTransactionOwner() const noexcept { return fTransaction.IsOwner(); }

  // ---- copying

  //! Takes a list of the same class: name, label, options, its transaction (not owned), the
  //! records, the condition and sorting.
  void Assign(TRecords* other) override;
  //! Takes the records' values, then the name and label; a source that is no data-record list
  //! then raises.
  void Copy(TRecords* other) override;

  // ---- cache, export, import

  //! The class's cache folder (DataClassCacheDir).
  std::string CacheDir() override;
  //! Writes each record into a subfolder of folder named by its identifier (one folder name; an
  //! identifier that is none is refused before anything of that record is written).
  void ExportData(const std::string& folder, TDataRecordExportOptions options, const TDataRecordsExportEvent& onExport);
  //! Reads each real directory directly below folder, in name order, as a new record saved in a
  //! transaction of its own; links and entries that would leave the folder are skipped and named
  //! in the error. With continueOnError failures are collected and raised together at the end.
  void ImportData(const std::string& folder, bool continueOnError, bool flag, const TDataRecordsImportEvent& onImport);
  //! The same, reading only the record folders (full paths) that accept takes; the others are
  //! passed over without a word.
  void ImportData(const std::string& folder, bool continueOnError, bool flag, const TDataRecordsImportEvent& onImport,
                  const std::function<bool(const std::string& path)>& accept);

protected:
  //! Hook of Open with the query's condition and sorting; nothing here.
  virtual void BeforeOpen(TRef<ICondition>& condition, TRef<ISorting>& sorting);
  //! Assigns the record the storage its rows came from.
  void OnLoadedRecord(const std::string& sourceName, int32_t row, TRecord* record) override;
  //! Puts the master into edit first, as a detail's edit does.
  void BeforeAdd() override;
  void AfterAdd(TRecord* record) override;
  TRecordEventDispatcherClass EventDispatcherClass() override;

private:
  void Init(const TRef<IDataClass>& dataClass, const TRights& denyRights);
  TSession* ClientSession() const;
  //! Puts the copy of the lookup's default value record at position 0 (a list of a lookup).
  void InsertDefaultValueCopy();
  bool IsDefaultValueCopy(const TDataRecord* record) const noexcept {
    return record && record == fDefaultValueCopy.get();
  }

  std::string fName;
  std::string fLabel;
  TRef<IDataClass> fDataClass;
  TOwnedTransaction fTransaction;
  TRights fDataDenyRights;
  TRef<TCondition> fCondition;
  TRef<TSorting> fSorting;
  TRef<IStorage> fLastStorage;
  bool fSearchArchive = false;
  int32_t fSaving = 0;
  int32_t fDisableSecurity = 0;
  TRef<TDataRecordsOptions> fOptions;
  IDataRecordsMasterRelation* fMasterRelation = nullptr;
  TRef<TDataRecord> fDefaultValueCopy;
};

//! What a save changes of a data record and of its master-dependent detail lists, taken before the
//! save: the record's state (TRecord::TSavedState) and, for each detail list that exists, its
//! deleted records and the state of every record it would save, with their own details. A save
//! whose transaction was rolled back puts it all back, so that the retry sends everything again.
class KS_CLIENT_API TDataRecordSnapshot {
public:
  explicit TDataRecordSnapshot(TDataRecord& record);
  //! Puts the record and its details back as they stood; errors of events are swallowed.
  void Restore() noexcept;

private:
  TRef<TDataRecord> fRecord;
  TRecord::TSavedState fState;
  std::vector<TDataRecordsSnapshot> fDetails;
};

//! A list's part of a snapshot: its deleted records when taken, then each record kept before its
//! save (TDataRecords::ApplyChanges, and a master's details).
class KS_CLIENT_API TDataRecordsSnapshot {
public:
  explicit TDataRecordsSnapshot(TDataRecords& records);
  //! Keeps the record's state (and its details') before its save.
  void Keep(TDataRecord& record);
  //! The deleted records wait again; the kept records are put back, the last kept first.
  void Restore() noexcept;

private:
  TRef<TDataRecords> fRecords;
  std::vector<TRef<TRecord>> fDeleted;
  std::vector<TDataRecordSnapshot> fKept;
};

//! A script-visible array of data records; each element keeps its record alive.
class KS_CLIENT_API TDataRecordsArray : public Tv8Object {
public:
  //! length empty elements (none for length 0 or less).
  explicit TDataRecordsArray(int32_t length = 0);
  ~TDataRecordsArray() override;

  void Append(TDataRecord* record);
  //! Removes every element holding the record; the others keep their order.
  void Remove(TDataRecord* record);
  //! Removes the element at the index; EListError outside 0 .. Count - 1.
  void Delete(int32_t index);
  void Clear() { fArray.clear(); }
  int32_t Count() const noexcept { return static_cast<int32_t>(fArray.size()); }
  //! The record at the index; nil outside 0 .. Count - 1.
  TDataRecord* Get(int32_t index) const;
  //! Nothing for a negative index; Count appends; below Count overwrites; EListError above Count.
  void Set(int32_t index, TDataRecord* record);

private:
  std::vector<TRef<TDataRecord>> fArray;
};

//! The forward iterator over a data-record list (which must outlive it).
class KS_CLIENT_API TDataRecordsEnumerator {
public:
  explicit TDataRecordsEnumerator(TDataRecords* records) noexcept : fDataRecords(records) {}
  //! Advances while there is a next record.
  bool MoveNext();
  //! The record at the current position; nil before the first.
  TDataRecord* GetCurrent() const;

private:
  int32_t fIndex = -1;
  TDataRecords* fDataRecords;
};

}  // namespace kestrova
