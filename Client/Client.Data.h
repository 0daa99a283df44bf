// Client.Data.h - module Client.Data: TRecord, the base of every record the client holds (one
// value per field of a field list, the value before the current edit, a changed flag per field,
// a status, the row's access-control text), with its edit cycle; TRecords, the ordered list of
// records behind every client list (loading, finding, sorting, the deleted list); IRecordOwner,
// what a record needs of the list that owns it; the stream forms of both (binary, XML, JSON and
// script names). The module's files: Client.Data.cpp (records), Client.Data.Records.cpp (lists),
// Client.Data.Streams.cpp (streams), Client.Data.JS.cpp (the script objects).
//
// Every change of a record runs one sequence: the virtual before-hook (which may refuse), the
// before-event (the record's subscribers, then its list's), the change, the virtual after-hook,
// the after-event. Descendants specialise records through the hooks.
//
// Ownership: records are counted (create them with New or MakeRef and hold them in a TRef). A
// list holds its records; a record points at its owning list without counting it, and the list
// clears that pointer for every record it lets go. A record holds itself and its list while it
// raises events, so a subscriber may drop the last reference to either. Everything runs on the
// main thread and takes no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "Client.Data.EventDispatcher.h"
#include "Client.EventDispatcher.h"
#include "Client.Export.h"
#include "Common.ClassFields.h"
#include "Common.Classes.Base.h"
#include "Common.Classes.Objects.h"
#include "Common.Rtl.Variant.h"
#include "Common.Serialization.Context.h"
#include "Common.Types.h"

namespace kestrova {

class IData;
class TClassFields;
class TRecord;
class TStream;

//! Where a record stands in its edit cycle.
enum TRecordStatus : uint8_t {
  usUnmodified = 0,  //!< as loaded or saved
  usModified = 1,    //!< changed since
  usNew = 2,         //!< not saved yet
  usDeleted = 3,     //!< deleted
  usNewDeleted = 4,  //!< a new record whose edit was cancelled
};

//! The interface through which record lists hold their records.
class KS_CLIENT_API IRecord : public virtual IBaseInterface {
  KS_INTERFACE(IRecord, "{1787FC5F-FE87-44C3-B515-9C143C8136BB}")

 protected:
  ~IRecord() = default;
};

//! What a record needs of the list that owns it: the list's lock state and dispatcher (for the
//! events the record raises there too), the settings records take at construction, and the
//! removal and deleted-list operations of delete and cancel. Record lists implement it.
class KS_CLIENT_API IRecordOwner : public virtual IEventDispatcherOwner {
 public:
  static const TGUID& IID() = delete;

  //! The list's dispatcher; nil until someone subscribed to the list.
  virtual TRecordEventDispatcher* GetEventDispatcher() = 0;
  //! Counts the list's event lock up and down.
  virtual void LockEvents_() = 0;
  virtual void UnlockEvents() = 0;
  //! The read-only and auto-edit flags new records take.
  virtual bool ReadOnly() = 0;
  virtual bool AutoEdit() = 0;
  //! True while the list copies records (Assign, Copy): records then skip their whole-record
  //! after-change hook.
  virtual bool IsAssignCopyingData() = 0;
  //! The record's position in the list, -1 when it is not there.
  virtual int32_t IndexOf(TRecord* record) = 0;
  //! Takes the record out of the list without events and clears its owning list; a record that
  //! is not in the list is ignored.
  virtual void Remove(TRecord* record) = 0;
  //! Appends a deleted record to the list's deleted list, where it waits for the list to apply
  //! its deletion; the list owns it from then on.
  virtual void AddDeleted(TRecord* record) = 0;
  //! The list's cache folder (ending with "/"), or empty.
  virtual std::string CacheDir() = 0;

 protected:
  ~IRecordOwner() = default;
};

//! What records and record lists share of their events: the dispatcher, made by the first
//! subscription of the class EventDispatcherClass names (until then events cost nothing), the
//! subscriptions, the switch of the event lock over the owner's own count, and the destroy event.
class KS_CLIENT_API TRecordEventSource : public virtual IEventDispatcherOwner {
 public:
  //! Subscribes to the owner's events, creating its dispatcher on first use; on another thread an
  //! exception naming the owner's Subscribe, nothing created.
  void Subscribe(const TRef<IInterface>& subscriber, bool append);
  //! Nothing without a dispatcher.
  void Unsubscribe(const TRef<IInterface>& subscriber);
  //! LockEvents_ when lock is set, else UnlockEvents.
  void SetLockEvents(bool lock);
  virtual void LockEvents_() = 0;
  virtual void UnlockEvents() = 0;

 protected:
  //! subscribe names the owner's Subscribe in its errors ("TRecord.Subscribe").
  explicit TRecordEventSource(const char* subscribe) noexcept : fSubscribe(subscribe) {}
  ~TRecordEventSource();
  //! The dispatcher class the first subscription creates: TRecordEventDispatcher.
  virtual TRecordEventDispatcherClass EventDispatcherClass();
  //! Raises the owner's destroy event, when it has a dispatcher; a subscriber's failure goes to the
  //! trace, since nothing can take the error of an owner that goes.
  void RaiseDestroy(TRecord* record) noexcept;
  void RaiseDestroy(TRecords* records) noexcept;

  std::unique_ptr<TRecordEventDispatcher> fEventDispatcher;

 private:
  const char* fSubscribe;
};

//! A record: values of a field list with the edit cycle, events and status.
class KS_CLIENT_API TRecord : public Tv8Object, public TRecordEventSource, public IRecord {
 public:
  //! Values, old values and changed flags sized to the field list (unassigned values, false
  //! flags); read-only and auto-edit from the owning list, else false and true; status usNew, not
  //! editing, no dispatcher. The field list (counted when it is a counted list) is held.
  TRecord(TSessionBase* session, TClassFields* fields, IRecordOwner* records);
  ~TRecord() override;

  // ---- what descendants must give

  //! A new record of the same kind.
  virtual TRef<TRecord> CreateRecord() = 0;
  //! The kind of record ("REMARK", "STORAGE" ...).
  virtual std::string ObjectType() = 0;
  //! The name of the key field.
  virtual std::string KeyField() = 0;

  // ---- values (a field index is the position in the field list)

  //! The current value; a range error for an index outside the fields.
  Variant GetValueByIndex(int32_t index) const;
  //! The current value; EClientError "Field %s Does not exist in records." for a name that is no
  //! field (every by-name operation fails so, naming itself).
  Variant GetValueByName(const std::string& name) const;
  //! The full setter with tracking, recalculation and both hooks.
  bool SetValueByIndex(int32_t index, const Variant& value);
  //! Sets a value: false without a change for a read-only record or an unchanged value; otherwise
  //! the before-hook, edit when auto-edit finds the record not editing, the old value and the
  //! changed flag when tracking while editing (the first change keeps the old value), the value,
  //! usModified for a tracked change of an unmodified record while editing, the calculated fields,
  //! the after-hook; true.
  bool SetValueByIndex(int32_t index, const Variant& value, bool track, bool recalc, bool beforeHook, bool afterHook);
  //! SetValueByIndex of the field's index.
  bool SetValueByName(const std::string& name, const Variant& value);
  //! Stores the value without check, hook, tracking or status; notify raises the after-change
  //! event (own dispatcher, then the list's).
  void InternalSetValueByIndex(int32_t index, const Variant& value, bool notify);
  //! The value the field had when it was first changed in the current edit; null when unchanged.
  Variant GetOldValueByName(const std::string& name) const;
  bool GetValueIsChangedByIndex(int32_t index) const;
  bool GetValueIsChangedByName(const std::string& name) const;
  void SetValueIsChangedByIndex(int32_t index, bool changed);
  //! True for no value: null, unassigned or clear, an empty text, the dates 0 and -700000.
  bool IsValueNull(int32_t index) const;
  bool IsValueNull(const std::string& name) const;
  //! The same test.
  bool IsValueEmpty(int32_t index) const;
  bool IsValueEmpty(const std::string& name) const;
  //! The field's index, -1 when there is no such field (letter case ignored).
  int32_t IndexOfField(const std::string& name) const;
  //! The field's name; a range error for an index outside the fields.
  std::string NameOfField(int32_t index) const;
  //! The value of the key field.
  Variant GetID() const;
  void SetID(const Variant& value);
  //! The SHA-256 digest of the value's bytes.
  std::string GetValueHash(int32_t index) const;
  //! The result set's conversion of a value to the representation of a field data type.
  static void EnsureValueType(Variant& value, TDataClassField::DataType dataType, bool booleanAsText);

  // ---- batch and copy operations for host programs (Client.Data.Additions.cpp)

  //! Takes copies of the source's values, old values and changed flags (up to the shorter field
  //! count); no hook, event or status change.
  void CopyValues(TRecord* source);
  //! InternalSetValueByIndex of the named field (the field error for a name that is no field).
  void InternalSetValueByName(const std::string& name, const Variant& value, bool notify);
  //! Stores the access text; nothing else.
  void InternalSetAcl(const std::string& acl) { fAcl = acl; }
  //! The old value at the index; a range error for an index outside the fields.
  Variant GetOldValueByIndex(int32_t index) const;
  //! Stores the old value at the index unless the record is read-only; a range error for an index
  //! outside the fields.
  void SetOldValueByIndex(int32_t index, const Variant& value);
  //! Sets several values at once: nothing for a read-only record; EClientError for lists of
  //! different length and a range error for an index outside the fields, both before any change;
  //! then every before-change call, one recalculation, every after-change call, each only for
  //! the positions whose value changed.
  void SetValuesByIndex(const std::vector<int32_t>& indices, const std::vector<Variant>& values);

  // ---- the script object

  //! A property of the record's script object; unassigned without one.
  Variant GetJSValueByName(const std::string& name);
  void SetJSValueByName(const std::string& name, const Variant& value);
  //! Adds or drops a strong holder of the record's script object.
  void JSMakeStrong();
  void JSMakeWeak();
  //! The record a variant carries, or nil.
  static TRecord* FromVariant(const Variant& value);

  // ---- status

  TRecordStatus GetStatus() const noexcept { return fStatus; }
  bool IsNew() const noexcept { return fStatus == usNew; }
  bool IsDeleted() const noexcept { return fStatus == usDeleted || fStatus == usNewDeleted; }
  bool IsNewDeleted() const noexcept { return fStatus == usNewDeleted; }
  bool IsEditing() const noexcept { return fEditLock > 0; }
  //! The edit nesting depth.
  int32_t GetEditLevel() const noexcept { return fEditLock; }
  //! Status usModified.
  virtual bool IsModified();
  //! Any status but usUnmodified (a new record counts as changed).
  virtual bool IsChanged();
  //! usModified for true (a new record stays new), usUnmodified for false.
  void SetModified(bool modified);
  //! Stores a different status and raises the status event (own dispatcher, then the list's),
  //! which reaches every subscriber even while events are locked.
  void SetStatus(TRecordStatus status);

  // ---- flags, owner, access text

  bool ReadOnly() const noexcept { return fReadOnly; }
  void SetReadOnly(bool readOnly) noexcept { fReadOnly = readOnly; }
  bool AutoEdit() const noexcept { return fAutoEdit; }
  void SetAutoEdit(bool autoEdit) noexcept { fAutoEdit = autoEdit; }
  //! The owning list, or nil.
  IRecordOwner* Records() const noexcept { return fRecords; }
  //! The position in the owning list, -1 without one.
  int32_t GetRecordIndex();
  //! The session the record belongs to (not owned).
  TSessionBase* GetSession() const noexcept { return fSession; }
  //! The field list.
  TClassFields* GetFields() const noexcept { return fFields.get(); }
  //! The row's access-control text as the server sent it; empty when none.
  const std::string& GetAcl() const noexcept { return fAcl; }
  void SetAcl(const std::string& acl) { fAcl = acl; }

  // ---- events

  //! The owning list's answer; false without a list.
  bool GetLockEvents() override;
  //! Count the owning list's event lock up and down; nothing without a list.
  void LockEvents_() override;
  void UnlockEvents() override;
  //! The record's dispatcher; nil until the first subscription.
  TRecordEventDispatcher* GetEventDispatcher() const noexcept { return fEventDispatcher.get(); }

  // ---- the edit cycle

  //! Before-edit hook and event, one level deeper, after-edit hook and event; no check.
  virtual void Edit();
  //! Nothing for a read-only record; else the must-field check, then the save sequence (see
  //! Client.Data.cpp). A refused save leaves the record as it was; one whose hook or before-save
  //! subscriber fails leaves it so too (status included) and passes the error on.
  virtual void Save();
  //! Deletes the record (hooks, events, removal from its list, the list's deleted list when the
  //! before-delete hook keeps it); nothing for a deleted record.
  virtual void Delete();
  //! For a new or modified record restores the values before the edit (a new record in a list is
  //! removed from it as deleted); otherwise one edit level less.
  virtual void Cancel();
  //! Raises EClientError (method "CheckMustFields") listing each empty must-have field.
  void CheckMustFields();

  // ---- whole-record operations

  //! Every value and old value null, every changed flag false; no hook, event or status change.
  virtual void Clear();
  //! Fills in default values (nothing in the base).
  virtual void InitDefaultValues();
  //! Takes the source's session, status, values, changed flags and old values (up to the shorter
  //! field count), then the whole-record after-change hook unless the list copies records.
  virtual void Assign(TRecord* source);
  //! Takes each value the source has under the same field name and that differs, as a change
  //! (old value, changed flag, usModified while editing), then the whole-record hook as Assign.
  virtual void Copy(TRecord* source);
  //! Takes row `row` of the result set (values by column name, the "ACL" column as access text),
  //! status usUnmodified, then the calculated fields; old values, changed flags and edit level
  //! stay.
  virtual void Load(const TRef<IData>& data, int32_t row);
  //! Reads the record from a stream of SaveToStream (or a list's, or a result set's): Clear and
  //! InitDefaultValues first, then the values the stream holds, then the calculated fields; the
  //! status stays. A stream that fails leaves the record as Clear and InitDefaultValues made it.
  virtual void LoadFromStream(TStream& stream, TDataSerializationFormat format);
  //! Writes the record: a "meta" block (always in binary) with the field names, then the values
  //! (binary: every field as "V0", "V1" ...; the text forms: the values that pass the filter and
  //! have one, by field name, or by script name for dsfJS).
  virtual void SaveToStream(TStream& stream, TDataSerializationFormat format, bool writeMeta,
                            TClassFieldAttributes filter);
  //! Calculates the fields unless a pass is running: CalcFields, then the calc-fields event.
  void CalcFieldsSafe();
  //! True while a calculated-field pass runs.
  virtual bool CalculatingFields();
  //! Takes the record out of its list without freeing it: the caller holds it from then on.
  TRef<TRecord> Detach();
  //! What a save changes of a record (values, old values, changed flags, status, edit level), so
  //! that a failed pass of saves over several records can put each back.
  struct TSavedState {
    std::vector<Variant> Values;
    std::vector<Variant> OldValues;
    std::vector<bool> Changed;
    TRecordStatus Status = usNew;
    int32_t EditLevel = 0;
  };
  TSavedState SaveState() const;
  //! Puts a saved state back: the values, old values, changed flags and edit level quietly, then
  //! the status (with its event when it changes).
  void RestoreState(const TSavedState& state);

  // ---- rights and cache

  //! True in the base (data records check their rights).
  virtual bool CheckRightSilent(const std::string& right, bool flag);
  virtual bool CheckRight(const std::string& right, bool flag);
  virtual bool CheckAnyRight(const std::vector<std::string>& rights, bool flag);
  //! The list's cache folder, "ID", the key value and "/"; empty without a list.
  virtual std::string CacheDir();
  //! Deletes the cached data under CacheDir (nothing when it is empty).
  virtual void ClearCache(bool force);

  // ---- for the owning list

  //! Sets the owning list without anything else (lists set and clear it as they take and let go).
  void SetRecords(IRecordOwner* records) noexcept { fRecords = records; }
  //! Sets the status without the status event.
  void InternalSetStatus(TRecordStatus status) noexcept { fStatus = status; }
  //! Sets the edit nesting depth.
  void InternalSetEditLevel(int32_t level) noexcept { fEditLock = level; }

 protected:
  //! Calculates the record's calculated fields (nothing in the base).
  virtual void CalcFields();
  // The hooks of the edit cycle; the before-hooks may refuse through proceed.
  virtual void BeforeEdit();
  virtual void AfterEdit();
  virtual void BeforeSave(bool& proceed);
  virtual void AfterSave(TRecordStatus previousStatus);
  virtual void BeforeDelete(bool& proceed, bool& keepAsDeleted);
  virtual void AfterDelete(IRecordOwner* formerRecords);
  virtual void BeforeCancel();
  virtual void AfterCancel();
  //! Raise the before- and after-change events (own dispatcher, then the list's).
  virtual void BeforeDataChange(int32_t index, const std::string& fieldName);
  virtual void AfterDataChange(int32_t index, const std::string& fieldName);
  //! Raises an event on the record's own dispatcher, then on the owning list's (as it is after
  //! the first delivery), holding the record and that list meanwhile. deliver(dispatcher).
  template <class F>
  void RaiseEvent(F&& deliver) {
    RaiseEventOn(
        fRecords, [&]() { return fRecords; }, deliver);
  }
  //! The same with the given list in place of the owning list (delete and cancel name the list
  //! the record has just left).
  template <class F>
  void RaiseEvent(IRecordOwner* records, F&& deliver) {
    RaiseEventOn(
        records, [records]() { return records; }, deliver);
  }

  //! Raises the destroy event while the record is whole.
  void BeforeDestruction() noexcept override;

 private:
  int32_t FieldCount() const noexcept;
  void CheckIndex(int32_t index, const char* operation) const;
  int32_t IndexOfName(const std::string& name, const char* operation) const;
  const std::string& FieldName(int32_t index) const;

  template <class L, class F>
  void RaiseEventOn(IRecordOwner* before, L&& listAfter, F& deliver) {
    if (!fEventDispatcher && !(before && before->GetEventDispatcher())) return;
    TRef<TRecord> self(this);
    if (fEventDispatcher) deliver(*fEventDispatcher);
    TRef<IRecordOwner> list(listAfter());
    if (!list) return;
    if (TRecordEventDispatcher* dispatcher = list->GetEventDispatcher()) deliver(*dispatcher);
  }

  std::vector<Variant> fValues;
  std::vector<Variant> fOldValues;
  std::vector<bool> fValueChanged;
  TRecordStatus fStatus = usNew;
  std::string fAcl;
  TSessionBase* fSession;
  IRecordOwner* fRecords;
  TRef<TClassFields> fFields;
  int32_t fEditLock = 0;
  int32_t fCalculatingFields = 0;
  bool fReadOnly = false;
  bool fAutoEdit = true;
};

// ---------------------------------------------------------------------------------------------
// Record lists

//! The object the stream forms hand to the serializer's whole-document write and read: an empty
//! list that answers nothing, so that everything is written and read by the element operations.
class KS_CLIENT_API TDummySerialization : public TInterfacedObject, public IListSerialization {
 public:
  TObject* _Add() override { return nullptr; }
  TObject* _Items(int32_t) override { return nullptr; }
  int32_t Count() override { return 0; }
  void Clear() override {}
  bool _IsSimpleList() override { return true; }
};

//! The interface through which record lists are held.
class KS_CLIENT_API IRecords : public virtual IBaseInterface {
  KS_INTERFACE(IRecords, "{1787FC5F-FE87-44C3-B515-9C143C8136CC}")

 protected:
  ~IRecords() = default;
};

//! Compares two records: negative, zero or positive.
using TRecordComparison = std::function<int(TRecord* a, TRecord* b)>;
//! The records a record depends on (nil entries are passed over).
using TRecordDependencies = std::function<std::vector<TRecord*>(TRecord* record)>;
//! The name of a record among the others.
using TRecordName = std::function<std::string(TRecord* record)>;
//! The names of the records a record depends on (empty names are passed over).
using TRecordDependencyNames = std::function<std::vector<std::string>(TRecord* record)>;

//! An ordered list of records: it holds them (one count each), keeps records deleted for later in
//! a deleted list, and is the owning list of the records it holds. Every list clears the owning
//! list of each record it lets go (removal, Clear, ClearDeleted, destruction), so a record never
//! points at a list that no longer holds it. A record CreateRecord makes is meant for the list:
//! append it or let it go before the list goes.
class KS_CLIENT_API TRecords : public Tv8Object, public TRecordEventSource, public IRecordOwner, public IRecords {
 public:
  //! Empty, closed, auto-edit on, not read-only, not locked, no dispatcher; the field list (shared
  //! with every record) is held.
  TRecords(TSessionBase* session, TClassFields* fields);
  //! Lets every record and deleted record go (each record without another holder raises its own
  //! destroy event); the list's destroy event came before (BeforeDestruction).
  ~TRecords() override;

  // ---- what descendants must give

  //! A new empty list of the same kind.
  virtual TRef<TRecords> CreateRecords() = 0;
  //! A new record whose owning list is this one (not yet in it).
  virtual TRef<TRecord> CreateRecord() = 0;
  //! The kind of records ("REMARK" ...).
  virtual std::string ObjectType() = 0;
  //! The name of the key field.
  virtual std::string KeyField() = 0;

  // ---- access (indexes from 0)

  int32_t Count() const noexcept { return static_cast<int32_t>(fList.size()); }
  bool HasData() const noexcept { return !fList.empty(); }
  //! The record at the index as T; nil outside 0 .. Count - 1 (or when it is no T).
  template <class T = TRecord>
  T* Get(int32_t index) const {
    return AsRecord<T>(index >= 0 && index < Count() ? fList[static_cast<size_t>(index)].get() : nullptr);
  }
  //! The first and the last record; nil for an empty list.
  template <class T = TRecord>
  T* First() const {
    return Get<T>(0);
  }
  template <class T = TRecord>
  T* Last() const {
    return Get<T>(Count() - 1);
  }
  //! The record's position, -1 when it is not in the list.
  int32_t IndexOf(TRecord* record) override;
  //! The position of the first record (as T) for which the predicate answers true, or -1.
  template <class T = TRecord, class P, class = std::enable_if_t<std::is_invocable_r_v<bool, P, T*>>>
  int32_t IndexOf(P predicate) const {
    for (int32_t i = 0; i < Count(); ++i)
      if (predicate(Get<T>(i))) return i;
    return -1;
  }
  //! The deleted record at the index; nil outside 0 .. DeletedCount - 1.
  template <class T = TRecord>
  T* GetDeleted(int32_t index) const {
    return AsRecord<T>(index >= 0 && index < DeletedCount() ? fDeletedList[static_cast<size_t>(index)].get() : nullptr);
  }
  int32_t DeletedCount() const noexcept { return static_cast<int32_t>(fDeletedList.size()); }
  //! The first record whose values of the named fields match the values (see FindRecord).
  template <class T = TRecord>
  T* Find(const std::string& fieldNames, const Variant& values, bool caseInsensitive) {
    return AsRecord<T>(FindRecord(fieldNames, values, caseInsensitive));
  }
  //! Find(KeyField, id, false).
  template <class T = TRecord>
  T* GetByID(const Variant& id) {
    return AsRecord<T>(FindRecord(KeyField(), id, false));
  }
  //! The first record that matches; none for an empty list (the arguments are not looked at).
  //! Otherwise Exception for empty names ("Fields value cannot be empty in Locate"); with a
  //! variant array of values the names are split at commas (and blanks; quoted names stay whole),
  //! each must be a field ("Field %s Does not exits.") and each value matches its name's field;
  //! with one value the names are one field name ("Field %s Does not exist."). Texts compare as
  //! texts (case-insensitive on request), values of one type by value, other pairs by their texts.
  TRecord* FindRecord(const std::string& fieldNames, const Variant& values, bool caseInsensitive);

  bool IsOpened() const noexcept { return fDataFetched; }
  void SetOpened(bool opened) noexcept { fDataFetched = opened; }
  bool ReadOnly() override { return fReadOnly; }
  void SetReadOnly(bool readOnly) noexcept { fReadOnly = readOnly; }
  bool AutoEdit() override { return fAutoEdit; }
  void SetAutoEdit(bool autoEdit) noexcept { fAutoEdit = autoEdit; }
  //! True while Clear or the destruction lets the records go.
  bool DeletingRecords() const noexcept { return fDeletingRecords; }
  TSessionBase* GetSession() const noexcept { return fSession; }
  TClassFields* GetFields() const noexcept { return fFields.get(); }
  //! Make the list's script object strong (then each record's, with allRecords) or weak (each
  //! record's first).
  void JSMakeStrong(bool allRecords);
  void JSMakeWeak(bool allRecords);
  //! The list a variant carries, or nil.
  static TRecords* FromVariant(const Variant& value);

  // ---- events

  //! True while the list's lock count is above 0: the list's own dispatcher and its records'
  //! deliver nothing but status changes.
  bool GetLockEvents() override { return fLockEvents > 0; }
  void LockEvents_() override;
  //! Below 0 fails the assertion "LockEvents is negative" and leaves the count at 0.
  void UnlockEvents() override;
  //! The list's dispatcher, which its records' events reach too; nil until the first subscription.
  TRecordEventDispatcher* GetEventDispatcher() override { return fEventDispatcher.get(); }

  // ---- open and close

  //! Raises the open event and marks the list open; descendants load their data.
  virtual void Open();
  //! Drops the cached data (dropCache), then empties and opens the list again.
  virtual void Refresh(bool dropCache);
  //! When open: marks it closed, empties it and raises the close event.
  virtual void Close();
  //! Lets the deleted records go.
  virtual void ClearDeleted();
  //! Deletes the cached data under CacheDir, passing force on (nothing when it is empty).
  virtual void ClearCache(bool force);
  //! The list's cache folder; empty in the base.
  std::string CacheDir() override;

  // ---- adding and removing

  //! A new record at the end: new, editing at level 1, every changed flag set, defaults applied;
  //! BeforeAdd and the before-insert event first, AfterAdd and the after-insert event last. The
  //! list counts as open.
  virtual TRef<TRecord> Add();
  //! Puts a record at the index (0 .. Count; EListError otherwise): with copy a new record that
  //! takes the given one's values (new, editing), without it the given record, which this list
  //! then owns; both raise the insert events (lockEvents silences them). No BeforeAdd, AfterAdd or
  //! defaults.
  TRef<TRecord> Insert(int32_t index, const TRef<TRecord>& record, bool copy, bool lockEvents);
  //! Appends a record: with copy through Add (defaults included) and Assign; without it the given
  //! record, owned by this list when setOwner; the insert events as for Insert.
  virtual TRef<TRecord> Append(const TRef<TRecord>& record, bool copy, bool lockEvents, bool setOwner);
  //! Appends every record of the other list in order, as Append(record, copy, true, true): no
  //! insert event; lockEvents locks the list for the whole operation.
  void Append(TRecords* other, bool copy, bool lockEvents);
  //! Deletes the record at the index through its Delete (hooks, events, the deleted list); nothing
  //! for an index outside 0 .. Count - 1.
  virtual void Delete(int32_t index);
  //! Delete of every record, from the last to the first.
  virtual void DeleteAll();
  //! Lets every record go and raises the clear event; nothing for an empty list. The deleted list
  //! stays.
  virtual void Clear();
  //! Takes the record out without events (its owning list cleared when it is this one); a record
  //! not in the list is ignored.
  void Remove(TRecord* record) override;
  //! The same by index; nothing outside 0 .. Count - 1.
  void Remove(int32_t index);
  //! Appends a record to the deleted list, which then owns it.
  void AddDeleted(TRecord* record) override;
  //! Takes a record out of the deleted list and lets it go (its owning list cleared when it is
  //! this one); a record not there is ignored.
  void RemoveDeleted(TRecord* record);
  bool IsAssignCopyingData() override { return fAssignCopyingData; }

  // ---- whole-list operations

  //! Becomes a copy of the other list: its session, open mark, records and deleted records (new
  //! records of this list's kind that Assign the other's), with events locked; the open event
  //! when it is open then.
  virtual void Assign(TRecords* other);
  //! Takes the other list's values record by record: the record of the same id is edited (or one
  //! is added) and Copy takes the values; records the other list lacks stay. Events are locked.
  virtual void Copy(TRecords* other);
  //! Appends a record per row of the result set (OnLoadingRecord may skip one): the values of the
  //! fields that have a column, the "ACL" column as access text, unmodified, then the calculated
  //! fields and OnLoadedRecord; no insert event. The list counts as open, also without a set.
  virtual void Load(const TRef<IData>& data);
  //! Empties the list and reads a stream of SaveToStream, or a result set's stream: records as a
  //! list makes them (new, not editing, defaults, then the stream's values), no insert event; the
  //! list counts as open. A stream that fails leaves the list empty and closed, and the error
  //! passes on (EMalformedInput for what the stream's form refuses).
  virtual void LoadFromStream(TStream& stream, TDataSerializationFormat format);
  //! Writes the list in the result set's layout: a "meta" block (always in binary) with "source",
  //! "fields" (and "jsfields" for dsfJS), then the list "records" with an element "r" per record
  //! that OnSavingRecord lets through, holding the values as a record writes them. A field name
  //! of more than 255 bytes is refused (Exception) before anything is written.
  virtual void SaveToStream(TStream& stream, TDataSerializationFormat format, bool writeMeta,
                            TClassFieldAttributes filter);

  // ---- order (records keep their owning list)

  //! Sorts by the comparison, records that compare equal keeping their order; notify raises the
  //! sort events (the after-sort also when the comparison fails, which leaves the order as it was).
  //! Any answers of the comparison keep the sort in bounds; a comparison that changes the list
  //! makes the sort fail (Exception) and leaves the list as the comparison left it.
  void Sort(const TRecordComparison& comparison, bool notify);
  //! Puts each record after the records it depends on (which must be in the list); a cycle fails
  //! with the sorter's text and leaves the order. The sort events come in any case.
  void TopologicalSort(const TRecordDependencies& dependencies);
  //! The same by names, for more than one record; a record whose name another record has already
  //! keeps its place after the sorted ones.
  void NamedTopologicalSort(const TRecordName& nameOf, const TRecordDependencyNames& dependencyNamesOf);
  //! Reverses the order, with the sort events.
  void Reverse();

  // ---- merging and sorting for host programs (Client.Data.Additions.cpp)

  //! Adds each record of the source whose key value no record here has: a copy made by
  //! CreateRecord and Assign (copy), else the source's record itself; no insert event, lockEvents
  //! locks this list's events meanwhile. EAssertionFailed for a list without a key field.
  void Merge(TRecords* source, bool copy, bool lockEvents);
  //! Appends the record without events; its owning list stays as it is.
  void InternalAdd(const TRef<TRecord>& record);
  //! Sorts by one field: "asc" ascending, "desc" descending (letter case ignored), any other order
  //! keeps the records as they are; texts compare without regard to case, null values first.
  void Sort(const std::string& fieldName, const std::string& order, bool notify);

 protected:
  //! Hooks of Add, Load and SaveToStream; nothing in the base. Skipping a row or a record: load
  //! or save set to false.
  virtual void BeforeAdd();
  virtual void AfterAdd(TRecord* record);
  virtual void OnLoadingRecord(const std::string& sourceName, int32_t row, bool& load);
  virtual void OnLoadedRecord(const std::string& sourceName, int32_t row, TRecord* record);
  virtual void OnSavingRecord(int32_t written, TRecord* record, bool& save);
  //! Raises the destroy event while the list is whole.
  void BeforeDestruction() noexcept override;

  //! Raises a list event on the list's dispatcher, holding the list meanwhile. deliver(dispatcher).
  template <class F>
  void RaiseEvent(F&& deliver) {
    if (!fEventDispatcher) return;
    TRef<TRecords> self(this);
    deliver(*fEventDispatcher);
  }

 private:
  template <class T>
  static T* AsRecord(TRecord* record) {
    if constexpr (std::is_same_v<T, TRecord>)
      return record;
    else
      return dynamic_cast<T*>(record);
  }
  //! Takes a record the list lets go: its owning list is cleared when it is this one.
  void LetGo(TRecord* record) noexcept;
  //! Replaces the order of the records by the given one (the same records).
  void Reorder(const std::vector<TRecord*>& order);
  //! Lets every record go quietly (a failed load).
  void DropAll() noexcept;

  std::vector<TRef<TRecord>> fList;
  std::vector<TRef<TRecord>> fDeletedList;
  TSessionBase* fSession;
  TRef<TClassFields> fFields;
  int32_t fLockEvents = 0;
  bool fDataFetched = false;
  bool fReadOnly = false;
  bool fAutoEdit = true;
  bool fAssignCopyingData = false;
  bool fDeletingRecords = false;
};

}  // namespace kestrova
