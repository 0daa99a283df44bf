// Client.DataRecords.cpp - module Client.DataRecords: data-record lists, their arrays and
// enumerators.
//
// Open builds the query anew each time: the list's own condition goes as one bracketed group, the
// logged user fills the coLoggedUser items at any depth, and the security flag asks the node to
// filter by the session's grantee unless security is off or the user is an administrator (the
// node decides who may read unfiltered). Each result set is one storage's rows; its source name
// tells the records where they came from.
#include "Client.DataRecords.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "Client.DataRecord.EventDispatcher.h"
#include "Client.Session.h"
#include "Common.Condition.h"
#include "Common.Exception.h"
#include "Common.Interfaces.h"
#include "Common.Parameters.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Sorting.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

//! Locks a list's events for one scope, also when it ends by an error.
class TEventsLocked {
public:
  // Open uses this so that rows being loaded raise no events.
  explicit TEventsLocked(TRecords& records) : fRecords(records) { fRecords.LockEvents_(); }
  ~TEventsLocked() { fRecords.UnlockEvents(); }
  // A copy would unlock a second time for a single lock.
  TEventsLocked(const TEventsLocked&) = delete;
  TEventsLocked& operator=(const TEventsLocked&) = delete;

private:
  // Held by reference only, so the list must outlive the scope; Open makes sure of it with its own
  // reference.
  TRecords& fRecords;
};

//! Counts a list's saving up for one scope and down again, also when it ends by an error.
class TSavingScope {
public:
  explicit TSavingScope(TDataRecords& records) : fRecords(records) { fRecords.SetSaving(true); }
  ~TSavingScope() { fRecords.SetSaving(false); }
  // Not copyable for the same reason: each count up must be matched by one count down.
  TSavingScope(const TSavingScope&) = delete;
  TSavingScope& operator=(const TSavingScope&) = delete;

private:
  TDataRecords& fRecords;
};

//! Gives every coLoggedUser item, in brackets too, the user's identifier as its first value.
void FillLoggedUser(const TRef<ICondition>& condition, const std::string& userID) {
  if (!condition) return;
  for (int32_t i = 0; i < condition->Count(); ++i) {
    TRef<IConditionItem> item = condition->Get(i);
    if (item->IsItemList()) {
      // A bracket has no operator of its own to test, so only its content is searched, however
      // deep it is nested.
      FillLoggedUser(item->GetSubCondition(), userID);
      continue;
    }
    if (item->GetOperator() != TConditionOperator::coLoggedUser) continue;
    TRef<IParameters> params = item->GetParams();
    // An existing first value is overwritten, so a condition used earlier for another user is
    // corrected. An item without values gets one named after its field.
    if (params->Count() > 0) params->Get(0)->IParameter_SetValue(Variant(userID));
    else params->Add(item->GetFieldName(), Variant(userID));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

TDataRecords::TDataRecords(TSessionBase* session, const TRef<IDataClass>& dataClass, const TRights& denyRights)
    : TRecords(session, dataClass ? dataClass->GetNormalizedFields() : nullptr) {
  Init(dataClass, denyRights);
}

TDataRecords::TDataRecords(TSessionBase* session, const TRef<IDataClass>& dataClass, bool searchArchive)
    : TRecords(session, dataClass ? dataClass->GetNormalizedFields() : nullptr) {
  Init(dataClass, TRights());
  // Set after Init, as the archive search is the only thing in which this constructor differs from
  // one without denied rights.
  fSearchArchive = searchArchive;
}

void TDataRecords::Init(const TRef<IDataClass>& dataClass, const TRights& denyRights) {
  // The base constructor accepts an empty class by taking null fields, so this is where it is
  // caught, before the class is used below.
  KS_ASSERT(dataClass, "DataRecords/Documents is not posasible to create without of DataClass");
  fDataClass = dataClass;
  fName = dataClass->GetName();
  fLabel = dataClass->GetLabel();
  fDataDenyRights = denyRights;
  fOptions = MakeRef<TDataRecordsOptions>();
}

TDataRecords::~TDataRecords() = default;

// Carries over the class, the denied rights and the archive search. Condition, sorting, options,
// master relation and transaction are not passed on.
TRef<TRecords> TDataRecords::CreateRecords() {
  TRef<TDataRecords> records = MakeRef<TDataRecords>(GetSession(), fDataClass, fDataDenyRights);
  records->fSearchArchive = fSearchArchive;
  return records;
}

TRef<TRecord> TDataRecords::CreateRecord() { return MakeRef<TDataRecord>(GetSession(), fDataClass, this); }

std::string TDataRecords::ObjectType() { return "DATA"; }

std::string TDataRecords::KeyField() { return "ID"; }

// A value holding another kind of list gives null, not an error.
TDataRecords* TDataRecords::FromVariant(const Variant& value) {
  return dynamic_cast<TDataRecords*>(TRecords::FromVariant(value));
}

TRecordEventDispatcherClass TDataRecords::EventDispatcherClass() { return &TDataRecordEventDispatcher::Create; }

TSession* TDataRecords::ClientSession() const { return dynamic_cast<TSession*>(GetSession()); }

// ---------------------------------------------------------------------------------------------
// The query

TRef<ICondition> TDataRecords::GetCondition() {
  // Made on first use, so callers can add items without a null check. Code in this class that only
  // wants to know whether there is a condition tests fCondition instead.
  if (!fCondition) fCondition = MakeRef<TCondition>();
  return fCondition;
}

void TDataRecords::SetCondition(const TRef<ICondition>& condition) {
  // Null removes the condition altogether. Otherwise the content is assigned to the list's own
  // object, so a reference obtained earlier from GetCondition stays the one in use.
  if (!condition) {
    fCondition = nullptr;
    return;
  }
  GetCondition()->Assign(condition);
}

TRef<ISorting> TDataRecords::GetSorting() {
  if (!fSorting) fSorting = MakeRef<TSorting>();
  return fSorting;
}

void TDataRecords::SetSorting(const TRef<ISorting>& sorting) {
  // Works as SetCondition does: null removes the sorting, anything else is assigned to the list's
  // own object.
  if (!sorting) {
    fSorting = nullptr;
    return;
  }
  GetSorting()->Assign(sorting);
}

// Hook for derived lists: they may add to the condition and sorting of this one request. Both are
// fresh objects, so additions do not pile up in the list when it is opened again.
void TDataRecords::BeforeOpen(TRef<ICondition>&, TRef<ISorting>&) {}

// ---------------------------------------------------------------------------------------------
// Open

void TDataRecords::Open() {
  if (IsOpened()) return;
  // Keeps the list alive should code run during the load drop the last outside reference.
  TRef<TDataRecords> self(this);
  // Records of a memory class exist only here, so the list counts as open without any request.
  if (fDataClass->IsMemoryClass()) {
    SetOpened(true);
    return;
  }
  // A new master's details are not on the node yet: the list stays closed until it is saved.
  TDataRecord* master = GetMasterRecord();
  if (GetIsMasterDependent() && master && (master->IsNew() || master->IsNewDeleted())) return;
  TSession* session = ClientSession();
  if (!session) throw EClientError(ClassName(), "Open", -1, esError, "The list has no client session");
  {
    // The lock ends with this block, before TRecords::Open runs, so the rows load without events
    // while the base's own opening is not silenced.
    TEventsLocked locked(*this);
    TRef<ICondition> condition = MakeRef<TCondition>();
    TRef<ISorting> sorting = MakeRef<TSorting>();
    // The rule is worked out once per opening. Close resets the flag, so reopening takes the
    // master's values of that moment.
    if (fMasterRelation && !fMasterRelation->RuleCalculated()) fMasterRelation->CheckRule();
    // A rule naming a field the owner lacks would send that name as a value: nothing is read.
    const bool read = !(fMasterRelation && fMasterRelation->RuleBroken());
    // The bracket keeps an "or" in the list's condition from reaching past it: "A or B" with a
    // later "C" becomes "(A or B) and C". An empty condition gets no bracket.
    if (fCondition && fCondition->Count() > 0) condition->OpenBracket()->Assign(fCondition);
    if (fSorting) sorting->Assign(fSorting);
    BeforeOpen(condition, sorting);
    TSessionUser* user = session->GetLoggedUser();
    // Comes after BeforeOpen, so that coLoggedUser items added by a derived list are filled as
    // well.
    FillLoggedUser(condition, user ? user->GetID() : std::string());
    // Without a logged user the check stays on; only the list's own setting or a known
    // administrator turns it off.
    const bool checkSecurity = !(DisableSecurity() || (user && user->IsAdministrator()));
    if (read) {
      // A detail list reads from its master's storage and never searches the archive on its own
      // account, so the details of an archived record come from the archive it lies in.
      const std::vector<TRef<IData>> sets = session->RecordsRead(
          GetTransaction(), fDataClass, master ? master->GetStorage() : TRef<IStorage>(),
          fMasterRelation ? false : fSearchArchive, condition, sorting, fOptions->MaxRecordCount(), checkSecurity);
      for (const TRef<IData>& data : sets)
        if (data) Load(data);
    }
  }
  // The query now matches the loaded rows, so only later changes to it count as modified.
  if (fCondition) fCondition->IsModified(false);
  if (fSorting) fSorting->IsModified(false);
  // Comes after the rows are loaded, so that the copy goes in front of them.
  InsertDefaultValueCopy();
  TRecords::Open();
}

void TDataRecords::InsertDefaultValueCopy() {
  // Dropped first, so a list that no longer has a default value record does not keep pointing at
  // the old copy.
  fDefaultValueCopy = nullptr;
  TDataRecord* source = fMasterRelation && fMasterRelation->IsLookup() ? fMasterRelation->GetDefaultValueRecord()
                                                                       : nullptr;
  if (!source) return;
  // The record the field definition caches is shared by every list of the lookup: each list
  // shows a copy of its own, which nobody can change, save or delete through it.
  TRef<TRecord> copy = CreateRecord();
  for (int32_t i = 0; i < copy->GetFields()->Count(); ++i) {
    // Fields are matched by name, as the two records may order them differently. A field the
    // source lacks keeps the value the new record has.
    const int32_t j = source->IndexOfField(copy->NameOfField(i));
    if (j >= 0) copy->InternalSetValueByIndex(i, source->GetValueByIndex(j), false);
  }
  // Without this the new record would count as unsaved, and the list would appear changed right
  // after opening.
  copy->InternalSetStatus(usUnmodified);
  if (TDataRecord* record = dynamic_cast<TDataRecord*>(copy.get())) record->SetStorage(source->GetStorage());
  // Comes last, once values, status and storage are set.
  copy->SetReadOnly(true);
  Insert(0, copy, false, true);
  // Remembered so that ApplyChanges can recognise the copy and neither save nor delete it on the
  // node.
  fDefaultValueCopy = TRef<TDataRecord>(dynamic_cast<TDataRecord*>(copy.get()));
}

void TDataRecords::Close() {
  TRecords::Close();
  fDefaultValueCopy = nullptr;
  // The next Open must work out the rule again, since the master's values may have changed by
  // then.
  if (fMasterRelation) fMasterRelation->SetRuleCalculated(false);
}

// Null for a list without a master relation, which the callers here test for.
TDataRecord* TDataRecords::GetMasterRecord() const {
  return fMasterRelation ? fMasterRelation->OwnerRecord() : nullptr;
}

bool TDataRecords::GetIsMasterDependent() const { return fMasterRelation && fMasterRelation->IsMasterDependent(); }

void TDataRecords::DoEditMaster() {
  TDataRecord* master = GetMasterRecord();
  // A changed detail belongs to its master's edit, so the master is put into editing too. A master
  // already being edited is left alone, and a relation that is not master-dependent has no effect
  // on it.
  if (GetIsMasterDependent() && master && !master->IsEditing()) master->Edit();
}

void TDataRecords::OnLoadedRecord(const std::string& sourceName, int32_t, TRecord* record) {
  // Rows of one result set share their source name, so the storage is looked up for the first row
  // and reused for the rest: 500 rows from one archive need one lookup. The comparison ignores
  // case.
  if (!(fLastStorage && SameText(fLastStorage->GetName(), sourceName))) {
    TRef<IStorage> primary = fDataClass->GetPrimaryStorage();
    // A row without a source name counts as coming from the primary storage, also when the row
    // before it came from an archive.
    if (primary && (sourceName.empty() || SameText(primary->GetName(), sourceName))) {
      fLastStorage = primary;
    } else {
      TRef<IStorages> archives = fDataClass->GetArchiveStorages();
      // A name no archive has gives the record an empty storage; the next row then looks it up
      // again.
      fLastStorage = archives ? archives->GetByName(sourceName) : nullptr;
    }
  }
  if (TDataRecord* dataRecord = dynamic_cast<TDataRecord*>(record)) dataRecord->SetStorage(fLastStorage);
}

// Searches only the records already in the list and asks nothing of the node. The comparison is by
// text, and the first match wins.
TDataRecord* TDataRecords::GetByID(const Variant& id) {
  const std::string wanted = V2Str(id);
  for (int32_t i = 0; i < Count(); ++i) {
    TDataRecord* record = Get<TDataRecord>(i);
    if (record && record->GetID() == wanted) return record;
  }
  return nullptr;
}

TDataRecordsEnumerator* TDataRecords::GetEnumerator() { return new TDataRecordsEnumerator(this); }

// ---------------------------------------------------------------------------------------------
// Changing

void TDataRecords::BeforeAdd() {
  // The master goes first: if it cannot be edited, the error stops the adding before the list
  // changes.
  DoEditMaster();
  TRecords::BeforeAdd();
}

void TDataRecords::AfterAdd(TRecord* record) {
  TRecords::AfterAdd(record);
  if (TDataRecord* dataRecord = dynamic_cast<TDataRecord*>(record)) {
    dataRecord->SetExclusivelyLocked(true);
    // Runs after the base handling and needs the record's link to this list, through which the
    // master relation is reached.
    dataRecord->InitMasterDependentValues();
  }
}

// Gives the typed record; the result is empty if a derived list makes records that are not data
// records.
TRef<TDataRecord> TDataRecords::AddRecord() {
  TRef<TRecord> record = TRecords::Add();
  return TRef<TDataRecord>(dynamic_cast<TDataRecord*>(record.get()));
}

TRef<TDataRecord> TDataRecords::Add(bool checkedOut) {
  TRef<TDataRecord> record = AddRecord();
  if (record && fDataClass->IsDocumentClass()) {
    // Only documents get a check-out state, 1 for checked out and 0 for not. A class without the
    // status field is left as it is.
    const int32_t status = record->SystemFieldIndex(TSystemField::Status);
    if (status >= 0) record->InternalSetValueByIndex(status, Variant(int32_t(checkedOut ? 1 : 0)), false);
  }
  return record;
}

void TDataRecords::ApplyChanges() {
  // Declared before the saving scope and so destroyed after it, which lets that scope still reach
  // the list at the end.
  TRef<TDataRecords> self(this);
  TSavingScope saving(*this);
  // Without a transaction in force the pass runs in one of the list's own, so that a failure
  // leaves nothing of it on the node and every record can be put back as it stood.
  if (!GetTransaction()) StartTransaction();
  // Tells whether this pass may end the transaction. One handed in from outside is neither
  // committed nor rolled back here.
  const bool own = fTransaction.IsOwner();

  // Taken before the first deletion, so that Restore can bring back the records waiting for
  // deletion.
  TDataRecordsSnapshot snapshot(*this);
  try {
    // Runs backwards because each step removes an entry: with three entries the order is 2, 1, 0,
    // and no index shifts before its turn.
    for (int32_t i = DeletedCount() - 1; i >= 0; --i) {
      // Holds the record through RemoveDeleted, which may drop the list's last reference to it.
      TRef<TRecord> record(GetDeleted(i));
      TDataRecord* dataRecord = dynamic_cast<TDataRecord*>(record.get());
      if (dataRecord && !IsDefaultValueCopy(dataRecord)) dataRecord->DeleteRecord();
      RemoveDeleted(record.get());
    }
    ClearDeleted();
    // The saves run over a copy, so a save that adds or removes records in the list cannot shift
    // the loop or free a record in use.
    const std::vector<TRef<TDataRecord>> records = [this] {
      std::vector<TRef<TDataRecord>> list;
      for (int32_t i = 0; i < Count(); ++i) list.push_back(TRef<TDataRecord>(Get<TDataRecord>(i)));
      return list;
    }();
    for (const TRef<TDataRecord>& record : records) {
      if (!record || !(record->IsNew() || record->IsModified()) || IsDefaultValueCopy(record.get())) continue;
      // Must come before Save, which changes the very state that is to be kept.
      snapshot.Keep(*record);
      record->Save();
    }
    // Inside the try block, so that a failed commit is also rolled back and the records are
    // restored.
    if (own) CommitTransaction();
  } catch (...) {
    // The owner of the outer transaction decides what happens to it, so the records are not put
    // back here.
    if (!own) throw;
    try {
      // An error of the rollback is swallowed, so that the caller learns what broke the pass and
      // the records are still restored.
      RollbackTransaction();
    } catch (...) {
    }
    // Nothing of the pass stays on the node: the deleted records wait again, the saved ones (and
    // their details) are new or modified again, so that the pass can be repeated.
    snapshot.Restore();
    // Rethrown after the restore, so the caller sees the error with the list as it was before the
    // pass.
    throw;
  }
}

bool TDataRecords::IsChanged() {
  // A waiting deletion is a change even when no record is left in the list. ApplyChanges empties
  // that list, after which only the records count.
  if (DeletedCount() > 0) return true;
  for (int32_t i = 0; i < Count(); ++i)
    if (Get(i)->IsChanged()) return true;
  return false;
}

bool TDataRecords::IsModified() {
  // Same rule as in IsChanged, but with each record's narrower or wider notion of being modified
  // taken from the record itself.
  if (DeletedCount() > 0) return true;
  for (int32_t i = 0; i < Count(); ++i)
    if (Get(i)->IsModified()) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Rights

bool TDataRecords::CheckRightSilent(const std::string& right, bool ignoreUnknownRights) {
  // With security off for this list the class is not asked at all; the two checks below follow the
  // same rule.
  return DisableSecurity() || fDataClass->CheckRightSilent(right, ignoreUnknownRights);
}

bool TDataRecords::CheckRight(const std::string& right, bool ignoreUnknownRights) {
  return DisableSecurity() || fDataClass->CheckRight(right, ignoreUnknownRights);
}

bool TDataRecords::CheckAnyRight(const std::vector<std::string>& rights, bool ignoreUnknownRights) {
  return DisableSecurity() || fDataClass->CheckAnyRight(rights, ignoreUnknownRights);
}

// ---------------------------------------------------------------------------------------------
// Transactions

TRef<ITransaction> TDataRecords::GetTransaction() { return fTransaction.Get(); }

void TDataRecords::SetTransaction(const TRef<ITransaction>& transaction) {
  // A transaction already in force wins, and the new one is ignored. So a list in the middle of
  // its own transaction cannot lose it this way.
  if (!GetTransaction()) fTransaction.HandIn(transaction);
}

void TDataRecords::DropTransaction() {
  // Lets go only of a transaction handed in from outside. One the list started must be ended by
  // commit or rollback.
  if (!fTransaction.IsOwner()) fTransaction.HandIn(nullptr);
}

TRef<ITransaction> TDataRecords::StartTransaction() {
  // Calling it again does not nest: the transaction in force is returned, whoever started it.
  // Memory classes have nothing on the node and get none.
  if (!GetTransaction() && !fDataClass->IsMemoryClass()) {
    TSession* session = ClientSession();
    if (!session) throw EClientError(ClassName(), "StartTransaction", -1, esError, "The list has no client session");
    fTransaction.Start(*session);
  }
  return fTransaction.Get();
}

void TDataRecords::CommitTransaction() {
  // Matches StartTransaction, which starts nothing for a memory class, so callers need not tell
  // the classes apart.
  if (!fDataClass->IsMemoryClass()) fTransaction.Commit();
}

void TDataRecords::RollbackTransaction() {
  if (!fDataClass->IsMemoryClass()) fTransaction.Rollback();
}

int64_t TDataRecords::TransactionID() {
  TRef<ITransaction> transaction = GetTransaction();
  // 0 stands for no transaction in force.
  return transaction ? transaction->ID() : 0;
}

// ---------------------------------------------------------------------------------------------
// Copying

void TDataRecords::Assign(TRecords* other) {
  TDataRecords* source = dynamic_cast<TDataRecords*>(other);
  if (!source)
    throw Exception((other ? other->ClassName() : std::string("nil")) + " cannot be assigned to TDataRecords");
  // Records of different classes have different fields, so a matching class name is required
  // before anything is changed.
  KS_ASSERT(source->fDataClass->GetName() == fDataClass->GetName(),
            Format("DataRecords.Assign can be called on DataRecords with the same DataClass!(%s - %s)",
                   {source->fDataClass->GetName(), fDataClass->GetName()}));
  // Keeps the source alive until its condition and sorting have been taken over at the end.
  TRef<TDataRecords> keepSource(source);
  fName = source->fName;
  fLabel = source->fLabel;
  fOptions->Assign(*source->fOptions);
  // Never owned; one the list had started is rolled back rather than dropped unended.
  fTransaction.HandIn(source->GetTransaction());
  TRecords::Assign(other);
  // Assigned by content, so the two lists can change their queries separately. A source without a
  // condition also clears the one here.
  SetCondition(source->fCondition);
  SetSorting(source->fSorting);
}

// Unlike Assign, leaves this list's condition, sorting, options and transaction alone and does not
// compare the classes.
void TDataRecords::Copy(TRecords* other) {
  TRecords::Copy(other);
  TDataRecords* source = dynamic_cast<TDataRecords*>(other);
  if (!source) throw Exception("Cannot copy " + (other ? other->ClassName() : std::string("nil")) + " to TDataRecords");
  fName = source->fName;
  fLabel = source->fLabel;
}

// ---------------------------------------------------------------------------------------------
// Cache, export, import

std::string TDataRecords::CacheDir() { return DataClassCacheDir(*fDataClass); }

void TDataRecords::ExportData(const std::string& folder, TDataRecordExportOptions options,
                              const TDataRecordsExportEvent& onExport) {
  TRef<TDataRecords> self(this);
  // The right is checked before the folder is made, so a refusal leaves nothing on the disk.
  CheckRight(TRights::FileExport.ToString(), true);
  std::filesystem::create_directories(folder);
  const int32_t count = Count();
  for (int32_t i = 0; i < count; ++i) {
    TRef<TDataRecord> record(Get<TDataRecord>(i));
    if (!record) continue;
    // The identifier becomes a folder name, so it must be exactly one folder: D17 exported to
    // "out" goes to "out/D17". An unsuitable one stops the export, and records written before it
    // remain.
    const std::string name = record->GetID();
    if (!IsOneFolderName(name))
      throw EClientError(ClassName(), "ExportData", -1, esError,
                         Format("The record identifier '%s' cannot name a folder", {record->GetID()}));
    record->ExportData(ConfinePath(folder, name), options);
    // Called after the record is written, with an index from 0: three records report 0, 1 and 2 of
    // 3.
    if (onExport) onExport(this, record.get(), i, count);
  }
}

void TDataRecords::ImportData(const std::string& folder, bool continueOnError, bool flag,
                              const TDataRecordsImportEvent& onImport) {
  // The empty filter accepts every folder.
  ImportData(folder, continueOnError, flag, onImport, {});
}

void TDataRecords::ImportData(const std::string& folder, bool continueOnError, bool flag,
                              const TDataRecordsImportEvent& onImport,
                              const std::function<bool(const std::string& path)>& accept) {
  TRef<TDataRecords> self(this);
  CheckRight(TRights::FileImport.ToString(), true);
  std::vector<std::string> names;
  std::string errors;
  // Only folders are records to import. Plain files are passed over silently, while links are
  // noted for the report at the end. The names are gathered first and imported after the listing
  // is finished.
  ForEachDirectoryEntry(folder, [&](const TDirectoryEntry& entry) {
    if (entry.IsDirectory()) names.push_back(entry.Name);
    else if (entry.IsLink()) errors += Format("Skipped %s: a link is not imported\r\n", {entry.Name});
    return true;
  });
  // Makes the order the same whatever order the directory lists its entries in. It is by text, so
  // "10" comes before "9".
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path;
    // Such a name is noted and skipped even when continueOnError is off, as nothing has been
    // started for it.
    if (!TryConfinePath(folder, name, path)) {
      errors += Format("Skipped %s: it would leave the folder\r\n", {name});
      continue;
    }
    // Asked before a record or transaction exists, so a declined folder leaves no trace and no
    // message.
    if (accept && !accept(path)) continue;
    TRef<TDataRecord> record;
    try {
      // Each record gets its own transaction unless one is already in force, so a failure undoes
      // that record and earlier ones stay imported.
      StartTransaction();
      record = AddRecord();
      record->ImportData(path, continueOnError, flag);
      record->Save();
      CommitTransaction();
      if (onImport) onImport(this, record.get());
    } catch (const std::exception& e) {
      try {
        // An error of the rollback is swallowed, so the message names what went wrong with the
        // import.
        RollbackTransaction();
      } catch (...) {
      }
      // A record that did not import is no record of the list: a later save would send it.
      const std::string id = record ? record->GetID() : std::string();
      // The identifier is read just before this, while the record is still held by the list. The
      // test skips a record that has already left the list or was never made.
      if (record && record->Records() == static_cast<IRecordOwner*>(this)) record->Detach();
      // Stops at the first failure; folders later in the order are not tried.
      if (!continueOnError) throw;
      errors += Format("Error importing %s (%s)\r\n", {id, std::string(e.what())});
    }
  }
  // Raised after all folders were tried, so this error does not mean that nothing was imported. A
  // skipped link alone is enough to cause it.
  if (!errors.empty()) throw EClientError(ClassName(), "ImportData", -1, esError, errors);
}

// ---------------------------------------------------------------------------------------------
// Arrays and enumerators

TDataRecordsArray::TDataRecordsArray(int32_t length) {
  // The slots start out empty, so Get gives null for them until Set fills them. A length of zero
  // or less gives an empty array.
  if (length > 0) fArray.resize(static_cast<size_t>(length));
}

TDataRecordsArray::~TDataRecordsArray() = default;

void TDataRecordsArray::Append(TDataRecord* record) { fArray.emplace_back(record); }

void TDataRecordsArray::Remove(TDataRecord* record) {
  // Removes every entry of this record and keeps the order of the others; a record not in the
  // array changes nothing.
  fArray.erase(
      std::remove_if(fArray.begin(), fArray.end(), [record](const TRef<TDataRecord>& r) { return r.get() == record; }),
      fArray.end());
}

void TDataRecordsArray::Delete(int32_t index) {
  // Deleting outside the range is an error, whereas Get answers it with null.
  if (index < 0 || index >= Count())
    throw EListError(Format("TDataRecordsArray.Delete: index %d is outside 0 .. %d", {index, Count() - 1}));
  fArray.erase(fArray.begin() + index);
}

TDataRecord* TDataRecordsArray::Get(int32_t index) const {
  // Null means either a position outside the array or an empty slot.
  return index >= 0 && index < Count() ? fArray[static_cast<size_t>(index)].get() : nullptr;
}

void TDataRecordsArray::Set(int32_t index, TDataRecord* record) {
  // Negative positions are ignored. With three entries, 0 to 2 replace, 3 appends and 4 raises, so
  // the array never gets a gap.
  if (index < 0) return;
  if (index > Count())
    throw EListError(Format("TDataRecordsArray.Set: index %d is beyond the end (%d)", {index, Count()}));
  if (index == Count()) fArray.emplace_back(record);
  else fArray[static_cast<size_t>(index)] = TRef<TDataRecord>(record);
}

bool TDataRecordsEnumerator::MoveNext() {
  // The count is read anew at each step, so records added during the walk are reached too. With
  // two records the walk stops once the index is 1.
  if (!fDataRecords || fIndex >= fDataRecords->Count() - 1) return false;
  ++fIndex;
  return true;
}

TDataRecord* TDataRecordsEnumerator::GetCurrent() const {
  // Valid only after MoveNext has returned true; without a list it gives null.
  return fDataRecords ? fDataRecords->Get<TDataRecord>(fIndex) : nullptr;
}

}  // namespace kestrova
