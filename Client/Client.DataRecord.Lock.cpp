// Client.DataRecord.Lock.cpp - the data record's exclusive locks on the node (with its master
// chain and its details), the check-out, undo and check-in of documents, finalization, packing of
// versions and replacement, and the version and check-out readers built on them.
#include <string>
#include <vector>

#include "Client.DataRecord.Grantees.h"
#include "Client.DataRecord.Relations.h"
#include "Client.DataRecord.h"
#include "Client.DataRecords.h"
#include "Client.DocumentFiles.h"
#include "Client.Resources.h"
#include "Client.Session.h"
#include "Common.Condition.h"
#include "Common.Exception.h"
#include "Common.Interfaces.h"
#include "Common.RecordLockInfo.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Security.h"
#include "Common.Sorting.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

// Both values are bits of the record's Status column, so they are set with | and cleared with & ~
// and the other bits survive. A status of 5 checked in becomes 5 & ~1 = 4, and a status of 4
// finalized becomes 4 | 8 = 12.
constexpr int32_t kCheckedOutBit = 1;
constexpr int32_t kFinalizedBit = 8;

// The check-out notification kinds of the record events.
constexpr uint16_t kCheckOutKind = 1;
constexpr uint16_t kCheckInKind = 2;
// An undo reports a different number on each side, 4 before and 3 after, while check-out and
// check-in use one number for both. A handler that pairs the two events of an undo has to know
// both.
constexpr uint16_t kUndoBeforeKind = 4;
constexpr uint16_t kUndoAfterKind = 3;

TSessionUser* LoggedUserOf(TSession* session) { return session ? session->GetLoggedUser() : nullptr; }

//! The user of that identifier in the session's user list, nil when none (or the list cannot be had).
TUser* UserByID(TSession* session, const std::string& id) {
  // An empty identifier ends here, so a record without such a user never makes the session fetch
  // its user list.
  if (!session || id.empty()) return nullptr;
  TRef<TUsers> users = session->GetUsers();
  return users ? dynamic_cast<TUser*>(users->GetGranteeByID(id)) : nullptr;
}

//! Deletes every working copy of the list's entries: those of a dropped working version must not
//! pass for the document's content (a copy newer than its entry is never fetched again).
void DropWorkingCopies(TDocumentFiles& files) {
  for (TDocumentFile* file : files.AllFiles()) {
    // An entry whose name would leave its root has no working copy.
    try {
      // The try block sits inside the loop, so one bad entry does not keep the copies after it
      // from being deleted. Exceptions other than EClientError still leave the function.
      if (file->PathExists()) file->PathDelete();
    } catch (const EClientError&) {
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Readers

TDateTime TDataRecord::VersionCreationDate() const { return SystemDate(TSystemField::WorkingVersionDate); }

TUser* TDataRecord::VersionCreator() {
  if (!fDataClass->IsDocumentClass()) return nullptr;
  // The user is looked up once and kept. A failed lookup stays nil and is therefore tried again on
  // the next call. CheckOut, UndoCheckOut and CheckIn clear the field because each of them can
  // change who the creator is.
  if (!fVersionCreator) fVersionCreator = TRef<TRecord>(UserByID(ClientSession(), VersionCreatorID()));
  return dynamic_cast<TUser*>(fVersionCreator.get());
}

// The checked-out state is tested before the kept user, so a user remembered from an earlier
// check-out is not returned once the record is checked in.
TUser* TDataRecord::CheckoutUser() {
  if (!IsCheckedOut()) return nullptr;
  if (!fCheckOutUser) fCheckOutUser = TRef<TRecord>(UserByID(ClientSession(), CheckedOutUserID()));
  return dynamic_cast<TUser*>(fCheckOutUser.get());
}

bool TDataRecord::CanCheckOut() {
  return !IsCheckedOut() && !IsFinalized() && CheckRightSilent(TRights::Change.ToString(), true);
}

bool TDataRecord::CanCheckIn() { return IsCheckedOutByMe() && CheckRightSilent(TRights::Change.ToString(), true); }

// Version 1.0 is refused before anything else, so not even an administrator can undo there. After
// that, the holder needs the change right, while an administrator may undo the check-out of any
// user without it.
bool TDataRecord::CanCheckUndoOut() {
  if (VersionMajor() == 1 && VersionMinor() == 0) return false;
  if (IsCheckedOutByMe() && CheckRightSilent(TRights::Change.ToString(), true)) return true;
  return IsCheckedOut() && LoggedUserIsAdministrator();
}

// The tests for checked-out, new and new-deleted apply to document classes alone. For a record of
// another class, an unfinalized state and the finalize right are enough.
bool TDataRecord::CanFinalize() {
  if (IsFinalized() || !CheckRightSilent(TRights::Finalize.ToString(), true)) return false;
  return !fDataClass->IsDocumentClass() || (!IsCheckedOut() && !IsNew() && !IsNewDeleted());
}

// ---------------------------------------------------------------------------------------------
// Exclusive locks

bool TDataRecord::ExclusiveLock(bool withDetails) { return InternalExclusiveLock(withDetails, true, false); }

// Unlocking takes the details along in every case, so details locked by an earlier call with
// details are released too. Masters locked through the chain are not released and need their own
// unlock.
bool TDataRecord::ExclusiveUnlock() { return InternalExclusiveLock(true, false, false); }

// Turns the holder's name or identifier into "name (label)" for a message, for instance "editor1"
// into "editor1 (First editor)". The exact name is tried first, then the name in any letter case,
// then the identifier.
std::string TDataRecord::LockUserLabel(const std::string& user) const {
  // The node reports the holder by name; an identifier is looked up too. The refusal is what the
  // caller must see, so a user list that cannot be read leaves the text as it came.
  try {
    TSession* session = ClientSession();
    TRef<TUsers> users = session ? session->GetUsers() : TRef<TUsers>();
    if (users) {
      TGrantee* found = users->GetByName(user);
      // The scan runs only when the exact lookup found nothing, and it stops at the first match
      // because found is part of the loop condition.
      for (int32_t i = 0; !found && i < users->Count(); ++i)
        if (SameText(users->GetGrantee(i)->GetName(), user)) found = users->GetGrantee(i);
      if (!found) found = users->GetGranteeByID(user);
      if (found) return Format("%s (%s)", {found->GetName(), found->GetLabel()});
    }
  } catch (const std::exception&) {
  }
  return user;
}

// Checks one record and, when the node has to be asked about it, appends it to both the request
// and records. Refusals raise before anything is sent, so one finalized or foreign checked-out
// record in a master chain or detail tree stops the whole request.
void TDataRecord::AddToLockRequest(TDataRecord* record, bool lock, std::vector<TDataRecord*>& records,
                                   const TRef<IRecordLockInfos>& request) {
  IDataClass& dataClass = *record->fDataClass;
  if (record->IsFinalized())
    throw EClientError(ClassName(), "InternalProtect", -1, esWarning,
                       Format(resRecordLockedAndFinalized, {record->GetCaption(), dataClass.GetLabel()}));
  // The node keeps locks and check-outs apart: a document another user holds checked out is
  // refused here, as its check-out, edit and delete are.
  if (lock && dataClass.IsDocumentClass() && record->IsCheckedOutNOTByMe())
    throw EExclusivelyLockError(
        ClassName(), "InternalProtect", -1, esWarning,
        Format(resRecordLockedAndCheckedOutAnotherUser,
               {record->GetCaption(), dataClass.GetLabel(), LockUserLabel(record->CheckedOutUserID())}));
  // A record with unsaved changes keeps its lock: an unlock passes over it silently, and its
  // locked flag stays set.
  if (!lock && record->IsModified()) return;
  if (lock && record->IsExclusivelyLocked()) return;
  // Records that are new or of a memory class are left out of the request. They are not added to
  // records either, so their locked flag does not change even when the call as a whole succeeds.
  if (record->IsNew() || record->IsNewDeleted() || dataClass.IsMemoryClass()) return;
  TRef<IRecordLockInfo> entry = request->Add();
  // The node finds the class of an entry by its identifier.
  entry->SetCls(dataClass.GetID());
  entry->SetID(record->GetID());
  TSessionUser* user = LoggedUserOf(ClientSession());
  entry->SetUser(user ? user->GetName() : std::string());
  records.push_back(record);
}

// Walks the detail tree depth first, each detail before its own details. A record whose detail
// relations were never created adds nothing, so the reach of a lock depends on what has been
// created on the client so far.
void TDataRecord::AddDetailsToLockRequest(TDataRecord* record, bool lock, std::vector<TDataRecord*>& records,
                                          const TRef<IRecordLockInfos>& request) {
  if (!record || !record->GetDetailRelationsCreated()) return;
  TDataRecordDetailRelations* relations = record->GetDetailRelations();
  for (int32_t i = 0; i < relations->Count(); ++i) {
    TDataRecordDetailRelation* relation = relations->Get(i);
    // Relations that do not depend on the master are skipped together with everything below them.
    if (!relation || !relation->IsMasterDependent()) continue;
    TDataRecords* details = relation->Records();
    for (int32_t j = 0; details && j < details->Count(); ++j) {
      TDataRecord* detail = details->Get<TDataRecord>(j);
      if (!detail) continue;
      AddToLockRequest(detail, lock, records, request);
      AddDetailsToLockRequest(detail, lock, records, request);
    }
  }
}

// Collects the records, sends them in one request and applies the one answer to all of them. A
// refusal the node explains becomes an EExclusivelyLockError. The force argument matters for
// unlocking only.
bool TDataRecord::InternalExclusiveLock(bool withDetails, bool lock, bool force) {
  TSession* session = ClientSession();
  if (!session)
    throw EClientError(ClassName(), "InternalExclusiveLock", -1, esError, "The record has no client session");
  TRef<IRecordLockInfos> request(MakeRef<TRecordLockInfos>().get());
  std::vector<TDataRecord*> records;
  // Locking a detail locks its masters up the chain; unlocking does not.
  for (TDataRecord* r = this; r;) {
    AddToLockRequest(r, lock, records, request);
    // For a lock, r moves to the master until a record is not master dependent or has no master. A
    // detail of a detail thus puts three records into the request, while an unlock stops after the
    // first.
    r = lock && r->GetIsMasterDependent() ? r->GetMasterRecord() : nullptr;
  }
  if (withDetails) AddDetailsToLockRequest(this, lock, records, request);
  // The records and their lists stay while the request runs.
  std::vector<TRef<TRecord>> held;
  for (TDataRecord* r : records) held.emplace_back(r);
  const bool granted = lock ? session->RecordsLock(request) : session->RecordsUnlock(force, request);
  if (granted) {
    // The flags change only after the node has granted the request, so a refusal leaves every
    // record with the lock state it had.
    for (TDataRecord* r : records) r->fExclusivelyLocked = lock;
    return true;
  }
  TSessionUser* me = LoggedUserOf(session);
  const std::string myName = me ? me->GetName() : std::string();
  // The first entry with a known status decides the message and ends the loop by raising. Entries
  // with another status, such as those that were not the obstacle, are passed over.
  for (int32_t i = 0; i < request->Count(); ++i) {
    TRef<IRecordLockInfo> entry = request->Get(i);
    if (!entry) continue;
    // The node compares identifiers ignoring case.
    TDataRecord* record = nullptr;
    for (TDataRecord* r : records)
      if (SameText(r->GetID(), entry->GetID())) {
        record = r;
        break;
      }
    // An entry that matches none of the records sent is still reported, with its identifier as the
    // caption and its class value as the label.
    const std::string caption = record ? record->GetCaption() : entry->GetID();
    const std::string label = record ? record->fDataClass->GetLabel() : entry->GetCls();
    const std::string status = entry->GetStatus();
    std::string message;
    // A lock held under the logged-in user's own name belongs to another session of that user and
    // gets its own text, so the user knows to look there rather than ask a colleague.
    if (SameText(status, "locked"))
      message = Format(
          SameText(entry->GetUser(), myName) ? resRecordLockedByMeInAnotherSession : resRecordLockedByAnotherUser,
          {caption, label, LockUserLabel(entry->GetUser()), DateTimeToStr(entry->GetLockDate())});
    else if (SameText(status, "modified"))
      message = Format(resRecordLockedAndModified, {caption, label, LockUserLabel(entry->GetUser())});
    else if (SameText(status, "checked-out"))
      message = Format(resRecordLockedAndCheckedOutAnotherUser, {caption, label, LockUserLabel(entry->GetUser())});
    else if (SameText(status, "finalized")) message = Format(resRecordLockedAndFinalized, {caption, label});
    else continue;
    throw EExclusivelyLockError(ClassName(), "ExclusivelyLock", -1, esWarning, message);
  }
  // Reached when the node refused without a status known here. Callers must therefore test the
  // result as well as handle the exception.
  return false;
}

// ---------------------------------------------------------------------------------------------
// Check-out, undo and check-in

void TDataRecord::RaiseCheckOutEvent(bool before, uint16_t operation) {
  if (before) RaiseEvent([this, operation](TRecordEventDispatcher& d) { d.DoOnBeforeCheckOut(this, operation); });
  else RaiseEvent([this, operation](TRecordEventDispatcher& d) { d.DoOnAfterCheckOut(this, operation); });
}

// Switches the existing working copies between writable, for a check-out, and read-only, for a
// check-in, and stamps them with the time of their entry. Without a created file list it does
// nothing and creates none.
void TDataRecord::MarkWorkingCopies(bool readOnly) {
  if (!FilesCreated()) return;
  TDocumentFiles* files = dynamic_cast<TDocumentFiles*>(fFiles.get());
  if (!files) return;
  for (TDocumentFile* file : files->AllFiles()) {
    // An entry whose name would leave its root has no working copy to mark.
    try {
      if (!file->PathExists()) continue;
      // A copy that is already writable is left alone when unlocking, so it keeps its own write
      // time.
      if (!readOnly && !file->PathIsReadOnly()) continue;
      // The order matters: the read-only flag comes off before the time is written and goes on
      // after it, so the time is always set on a writable file.
      if (!readOnly) file->PathIsReadOnly(false);
      file->PathLastWriteTime(file->LastWriteTime());
      if (readOnly) file->PathIsReadOnly(true);
    } catch (const EClientError&) {
    }
  }
}

void TDataRecord::RefreshOpenVersions() {
  // A version list that was never opened is not read here; its first opening will fetch the
  // current versions anyway.
  if (fVersions && fVersions->IsOpened()) fVersions->Refresh(true);
}

// Asks the node first for a saved document, then sets the working-version fields and the status. A
// new document is checked out on the client alone. Calling it again while this user holds the
// check-out does nothing and raises no event.
void TDataRecord::CheckOut() {
  if (!fDataClass->IsDocumentClass() || IsCheckedOutByMe()) return;
  if (IsCheckedOut()) throw EClientError(ClassName(), "CheckOut", -1, esWarning, resDocumentIsAlreadyCheckedout);
  CheckFinalized();
  CheckRight(TRights::Change.ToString(), true);
  // This reference keeps the record alive should an event handler drop the last other one while
  // the method still runs.
  TRef<TRecord> self(this);
  RaiseCheckOutEvent(true, kCheckOutKind);
  const bool saved = !IsNew() && !IsNewDeleted();
  // A new document has nothing on the node to check out, so its own identifier serves as the
  // working version's identifier.
  std::string working = GetID();
  if (saved) {
    TSession* session = ClientSession();
    if (!session) throw EClientError(ClassName(), "CheckOut", -1, esError, "The record has no client session");
    // The client proposes an identifier for the working version. A non-empty "WVER" in the node's
    // answer takes its place, and an empty or missing one leaves the proposal in force.
    working = NewGuid();
    TRef<IData> result = session->DocumentCheckOut(GetTransaction(), TRef<IDataClass>(fDataClass), GetID(), VersionID(),
                                                   working, GetCaption());
    if (result && result->GetRecordsCount() > 0) {
      TStringList* columns = result->GetFields();
      if (columns && columns->IndexOf("WVER") >= 0) {
        const std::string given = V2Str(result->GetValueByName(0, "WVER"));
        if (!given.empty()) working = given;
      }
      // The node's row replaces what the client holds, but for the changes made here.
      for (int32_t i = 0; columns && GetFields() && i < GetFields()->Count(); ++i) {
        const std::string& name = GetFields()->Get(i)->GetName();
        // Values changed here and not yet saved survive the check-out, and a field the answer does
        // not contain keeps its value.
        if (GetValueIsChangedByIndex(i) || columns->IndexOf(name) < 0) continue;
        InternalSetValueByIndex(i, result->GetValueByName(0, name), true);
      }
      CalcFieldsSafe();
    }
  }
  TSessionUser* user = LoggedUserOf(ClientSession());
  if (SystemFieldIndex(TSystemField::WorkingVersionID) >= 0)
    InternalSetValueByIndex(SystemFieldIndex(TSystemField::WorkingVersionID), Variant(working), false);
  if (SystemFieldIndex(TSystemField::WorkingVersionCreatorID) >= 0)
    InternalSetValueByIndex(SystemFieldIndex(TSystemField::WorkingVersionCreatorID),
                            Variant(user ? user->GetID() : std::string()), false);
  if (SystemFieldIndex(TSystemField::WorkingVersionDate) >= 0)
    InternalSetValueByIndex(SystemFieldIndex(TSystemField::WorkingVersionDate), Variant::FromDate(NowUTC()), false);
  // The status is read after the node's row was copied in, so the bit is added to the node's
  // current value: 4 becomes 5, and 5 stays 5.
  if (SystemFieldIndex(TSystemField::Status) >= 0)
    InternalSetValueByIndex(SystemFieldIndex(TSystemField::Status), Variant(RecordStatus() | kCheckedOutBit), true);
  fCheckOutUser = nullptr;
  fVersionCreator = nullptr;
  if (saved) {
    MarkWorkingCopies(false);
    RefreshOpenVersions();
  }
  RaiseCheckOutEvent(false, kCheckOutKind);
}

void TDataRecord::UndoCheckOut() {
  // An undo that is not allowed returns silently and raises no event, unlike CheckOut, which
  // raises for a document held by another user.
  if (!CanCheckUndoOut() || IsNew() || IsNewDeleted()) return;
  TSession* session = ClientSession();
  if (!session) throw EClientError(ClassName(), "UndoCheckOut", -1, esError, "The record has no client session");
  TRef<TRecord> self(this);
  RaiseCheckOutEvent(true, kUndoBeforeKind);
  // The working version's identifier is sent from the field, so this call has to come before the
  // loop that sets that field to null.
  session->DocumentUndoCheckOut(GetTransaction(), TRef<IDataClass>(fDataClass), GetID(),
                                SystemID(TSystemField::WorkingVersionID));
  // The fields follow the node first, so that a file list that fails to open below leaves the
  // record checked in as the node has it.
  for (TSystemField field :
       {TSystemField::WorkingVersionID, TSystemField::WorkingVersionCreatorID, TSystemField::WorkingVersionDate})
    if (SystemFieldIndex(field) >= 0) InternalSetValueByIndex(SystemFieldIndex(field), Variant::Null(), false);
  if (SystemFieldIndex(TSystemField::Status) >= 0)
    InternalSetValueByIndex(SystemFieldIndex(TSystemField::Status), Variant(RecordStatus() & ~kCheckedOutBit), true);
  fCheckOutUser = nullptr;
  fVersionCreator = nullptr;
  // The working copies go: the next retrieval fetches the checked-in version, read-only.
  const bool listed = FilesCreated() && fFiles->IsOpened();
  // Fetching the files here may open the list, which is why listed was read beforehand: only a
  // list that was open already is refreshed below.
  if (TDocumentFiles* files = Files()) {
    files->ClearCache(true);
    // The cache may be off in this program: the copies go all the same.
    DropWorkingCopies(*files);
  }
  // The refresh follows the deletion, so the list is read again when the old copies are gone.
  if (listed) fFiles->Refresh(false);
  RefreshOpenVersions();
  RaiseCheckOutEvent(false, kUndoAfterKind);
}

// A check-in takes one of three ways. A saved record outside an edit goes to the node at once; one
// with changed files is put into an edit and saved here; one already being edited only gets its
// fields changed, and the caller's later save carries them.
void TDataRecord::CheckIn(int32_t major, int32_t minor, const std::string& comment) {
  CheckRight(TRights::Change.ToString(), true);
  if (!CanCheckIn() || !IsCheckedOutByMe()) return;
  TRef<TRecord> self(this);
  RaiseCheckOutEvent(true, kCheckInKind);
  // A value of -1 keeps that part of the current number. From version 2.3, the pair -1, -1 gives
  // 2.3 again, and -1, 4 gives 2.4.
  if (major == -1) major = VersionMajor();
  if (minor == -1) minor = VersionMinor();
  // The major number is compared first, and the minor one only when the majors are equal. From
  // 2.3, both 2.3 and 3.0 pass, while 2.2 and 1.9 are refused. The before event has already gone
  // out by then, and no after event follows a refusal.
  if (major < VersionMajor() || (major == VersionMajor() && minor < VersionMinor()))
    throw EClientError(ClassName(), "CheckIn", -1, esWarning, resCheckInInvalidVersion);

  TDocumentFiles* files = FilesCreated() ? dynamic_cast<TDocumentFiles*>(fFiles.get()) : nullptr;
  // At most one of saveFiles and sendNow is true, so the check-in is never sent both by the direct
  // request and by the save below.
  const bool saveFiles = !IsEditing() && !IsNew() && files && files->HasChanges();
  const bool sendNow = !saveFiles && !IsEditing() && !IsNew() && !IsNewDeleted();
  const bool tracked = saveFiles || IsEditing();
  // The snapshot is taken before Edit and before any field moves, so restoring it also takes back
  // what this method changed.
  const TSavedState before = SaveState();
  const std::string working = SystemID(TSystemField::WorkingVersionID);
  // A check-in that an edit carries takes its comment with that edit.
  if (tracked) fCheckInComment = comment;
  // Outside an edit the node checks in first: a refusal leaves every field as it was.
  if (sendNow) {
    TSession* session = ClientSession();
    if (!session) throw EClientError(ClassName(), "CheckIn", -1, esError, "The record has no client session");
    session->DocumentCheckIn(GetTransaction(), TRef<IDataClass>(fDataClass), GetID(), working, major, minor, comment);
  }
  // The edit is opened only to carry the check-in and the files, and the Save below closes it
  // within this method.
  if (saveFiles) Edit();

  // All values are computed while the table is built, before the first field is written. The
  // working-version fields are emptied by later rows, so the version fields could no longer be
  // read from them if each value were fetched on its turn.
  const struct {
    TSystemField Field;
    Variant Value;
  } moves[] = {
      {TSystemField::VersionID, SystemValue(TSystemField::WorkingVersionID)},
      {TSystemField::VersionCreatorID, SystemValue(TSystemField::WorkingVersionCreatorID)},
      {TSystemField::VersionDate, SystemValue(TSystemField::WorkingVersionDate)},
      {TSystemField::VersionMajor, Variant(major)},
      {TSystemField::VersionMinor, Variant(minor)},
      {TSystemField::WorkingVersionID, Variant::Null()},
      {TSystemField::WorkingVersionCreatorID, Variant::Null()},
      {TSystemField::WorkingVersionDate, Variant::Null()},
      {TSystemField::Status, Variant(RecordStatus() & ~kCheckedOutBit)},
  };
  IRecordOwner* list = Records();
  TRef<IRecordOwner> listHold(list);
  // The list's events stay locked while the fields pass through half-moved states. Both the normal
  // path and the catch block unlock them, and listHold keeps the list alive until then.
  if (list) list->LockEvents_();
  try {
    for (const auto& move : moves) {
      const int32_t index = SystemFieldIndex(move.Field);
      if (index < 0) continue;
      if (tracked) {
        SetValueByIndex(index, move.Value);
        // The change flag is set explicitly, so the version identifier counts as changed whatever
        // the setter made of the new value; the save relies on it to recognise a check-in.
        if (move.Field == TSystemField::VersionID) SetValueIsChangedByIndex(index, true);
      } else {
        InternalSetValueByIndex(index, move.Value, move.Field == TSystemField::Status);
      }
    }
  } catch (...) {
    if (list) list->UnlockEvents();
    RestoreState(before);
    throw;
  }
  if (list) list->UnlockEvents();

  if (saveFiles) {
    // The edit carries the check-in (its "VER" changed) and the files; refused, the record is
    // put back as it was before the check-in, still checked out.
    try {
      Save();
    } catch (...) {
      RestoreState(before);
      throw;
    }
  } else if (sendNow) {
    // The copies become read-only here only when the node has just accepted the check-in. With a
    // caller's edit still open they are left as they are.
    MarkWorkingCopies(true);
  }
  fCheckOutUser = nullptr;
  fVersionCreator = nullptr;
  // The check-in made a version and a log entry: both lists read again when next used.
  ResetLogChanges();
  RefreshOpenVersions();
  RaiseCheckOutEvent(false, kCheckInKind);
}

// ---------------------------------------------------------------------------------------------
// Finalization, packing and replacement

void TDataRecord::Finalize() {
  // Every unsuitable state ends quietly here, whereas the overload with versions raises for a new
  // or checked-out document. A document sends its current version alone.
  if (fDataClass->IsMemoryClass() || IsFinalized() || IsCheckedOut() || IsNew() || IsNewDeleted()) return;
  CheckRight(TRights::Finalize.ToString(), true);
  TSession* session = ClientSession();
  if (!session) throw EClientError(ClassName(), "Finalize", -1, esError, "The record has no client session");
  if (fDataClass->IsDocumentClass()) {
    TStringList versions;
    versions.Add(VersionID());
    session->DocumentFinalize(GetTransaction(), TRef<IDataClass>(fDataClass), GetID(), versions);
  } else {
    session->RecordFinalize(GetTransaction(), TRef<IDataClass>(fDataClass), GetID());
  }
  // The bit is set only after the node's request has returned, so a failed request leaves the
  // record unfinalized on the client.
  if (SystemFieldIndex(TSystemField::Status) >= 0)
    InternalSetValueByIndex(SystemFieldIndex(TSystemField::Status), Variant(RecordStatus() | kFinalizedBit), true);
}

void TDataRecord::Finalize(const std::vector<std::string>& versions) {
  // Versions exist for documents only. For any other class the list is ignored and the record is
  // finalized as a whole.
  if (!fDataClass->IsDocumentClass()) {
    Finalize();
    return;
  }
  if (IsFinalized() || fDataClass->IsMemoryClass()) return;
  if (IsNew() || IsNewDeleted())
    throw EClientError(ClassName(), "Finalize", -1, esWarning, resCannotFinalizeDocumentIsNew);
  if (IsCheckedOut()) throw EClientError(ClassName(), "Finalize", -1, esWarning, resCannotFinalizeDocumentIsCheckedout);
  CheckRight(TRights::Finalize.ToString(), true);
  TSession* session = ClientSession();
  if (!session) throw EClientError(ClassName(), "Finalize", -1, esError, "The record has no client session");
  TStringList list;
  // An empty list stands for the current version, so the node never receives a request without a
  // version.
  if (versions.empty()) list.Add(VersionID());
  for (const std::string& version : versions) list.Add(version);
  session->DocumentFinalize(GetTransaction(), TRef<IDataClass>(fDataClass), GetID(), list);
  if (SystemFieldIndex(TSystemField::Status) >= 0)
    InternalSetValueByIndex(SystemFieldIndex(TSystemField::Status), Variant(RecordStatus() | kFinalizedBit), true);
}

// A finalized document returns silently, while the other obstacles raise a warning, and the first
// one in this order gives the text. The rights test comes last, so a user who may not pack can
// still be told first that no version was selected.
void TDataRecord::Pack(const std::vector<TDataRecord*>& versions) {
  if (IsFinalized()) return;
  const auto refuse = [this](const char* text) { throw EClientError(ClassName(), "Pack", -1, esWarning, text); };
  if (IsNew() || IsNewDeleted()) refuse("Cannot Pack just created document");
  if (IsCheckedOut()) refuse("Cannot Pack a checked-out document");
  if (versions.empty()) refuse("Please select version you would like to Pack");
  if (!LoggedUserIsAdministrator()) refuse("Insufficient rights to Pack document");
  TSession* session = ClientSession();
  if (!session) throw EClientError(ClassName(), "Pack", -1, esError, "The record has no client session");
  TStringList list;
  for (TDataRecord* version : versions)
    if (version) list.Add(version->VersionID());
  // Nothing on the client changes after the request: the record keeps its fields, and its version
  // list is not refreshed here.
  session->DocumentPack(GetTransaction(), TRef<IDataClass>(fDataClass), GetID(), list);
}

// This record is the one replaced, and the argument names its replacement. Only the two
// identifiers and this record's class are sent, so unsaved values of either record play no part,
// and neither object is updated afterwards.
void TDataRecord::Replace(TDataRecord* record, bool takeOverDetails) {
  CheckRight(TRights::Change.ToString(), true);
  if (!record) throw EClientError(ClassName(), "Replace", -1, esError, "No record to replace this one with");
  TSession* session = ClientSession();
  if (!session) throw EClientError(ClassName(), "Replace", -1, esError, "The record has no client session");
  session->RecordReplace(GetTransaction(), TRef<IDataClass>(fDataClass), GetID(), record->GetID(), takeOverDetails);
}

}  // namespace kestrova
