// Client.DataRecord.Versions.cpp - document versions, change-log entries and OCR templates, and
// the data record's companions over them (Versions, GetLogChanges).
#include "Client.DataRecord.Versions.h"

#include "Client.DataClass.h"
#include "Client.DataRecord.Grantees.h"
#include "Client.DocumentFiles.h"
#include "Client.Interfaces.h"
#include "Client.Resources.h"
#include "Client.Session.h"
#include "Common.Attributes.h"
#include "Common.Condition.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Sorting.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

// Gives a document its stored versions, a record its change log and a data class its OCR
// templates, each as a record list made on first request and kept by its owner. Version and log
// lists read from the node, while a class's template list only picks from the session's list and
// sends new templates through it. Version lists and versions share a plain pointer to the
// document, and log lists one to their record or entry, so that owner must outlive them. Versions
// are read-only; reverting to one goes through check-out, save and check-in of the document.
constexpr int32_t kDocumentClassBit = 0x200;
constexpr int32_t kLogListLimit = 15;

// Gives an empty reference for any session that is not a client session. A list built on that
// empty class then stops at the assertion in TDataRecords::Init.
TRef<IDataClass> SessionClass(TSessionBase* session, const char* name) {
  auto* client = dynamic_cast<TSession*>(session);
  return client ? client->GetDataClasses()->GetByName(name) : TRef<IDataClass>();
}

// A field without a value gives empty text, so callers cannot tell it from a field holding empty
// text.
std::string Text(const TRecord& record, const char* field) {
  const Variant value = record.GetValueByName(field);
  return VarHasValue(value) ? VarToStr(value) : std::string();
}

// A field without a value gives the zero date, which callers must read as "no date".
TDateTime Date(const TRecord& record, const char* field) {
  const Variant value = record.GetValueByName(field);
  return VarHasValue(value) ? VarToDateTime(value) : TDateTime(0);
}

//! The version list's class: "SYS$VERSION", which gets the document-class bit in memory alone
//! (no change of the class record, never sent by its save), so that versions have file lists.
TRef<IDataClass> VersionClass(TSessionBase* session) {
  TRef<IDataClass> dataClass = SessionClass(session, "SYS$VERSION");
  // The bit goes onto the class object from the session's class list, before the list's base
  // constructor receives that class. A missing class simply fails the cast and is passed on empty.
  if (auto* record = dynamic_cast<TDataClass*>(dataClass.get())) record->SetFlagsInMemory(kDocumentClassBit);
  return dataClass;
}

//! The temporary directory and the document's identifier as one folder, "/" at the end; the
//! identifier must be a folder name as it is, so that the folder stays below the directory.
std::string DocumentVersionsDir(TDataRecord* document, const char* className) {
  const std::string id = document ? document->GetID() : std::string();
  // A null document ends here too, as its identifier is empty. The name is compared, not replaced
  // by the altered one, so a version's files are never put under another name than the document's
  // identifier.
  if (id.empty() || CacheFolderName(id) != id)
    throw EClientError(className, "CacheDir", -1, esError, "The document identifier \"%s\" is no folder name",
                       {Variant(id)});
  // The identifier is appended directly, so the temporary directory must already end with a
  // separator: "/tmp/" and "D17" give "/tmp/D17/".
  return Environment().TemporaryDir() + id + "/";
}

// Being noreturn, it can be the whole body of a hook: the operation that called the hook ends by
// the exception, and the base hook is not run.
[[noreturn]] void RaiseAbort() { throw EAbort(""); }

}  // namespace

// =============================================================================================
// TDataRecordVersion

TDataRecordVersion::TDataRecordVersion(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records,
                                       TDataRecord* document)
    : TDataRecord(session, dataClass, records), fDocument(document) {}

TDataRecordVersion::~TDataRecordVersion() = default;

// Passes the same document on, so a record made from this version has the document that CacheDir
// and the revert need.
TRef<TRecord> TDataRecordVersion::CreateRecord() {
  return MakeRef<TDataRecordVersion>(GetSession(), GetDataClass(), Records(), fDocument);
}

std::string TDataRecordVersion::ObjectType() { return "VERSION"; }

// A version outside a version list works out the document folder itself, with the same rule as the
// list. Version 2.1 of document D17 gets "VER2.1/" below the D17 folder, so the files of two
// versions do not mix.
std::string TDataRecordVersion::CacheDir() {
  auto* list = dynamic_cast<TDataRecordVersions*>(Records());
  const std::string base = list ? list->CacheDir() : DocumentVersionsDir(fDocument, "TDataRecordVersion");
  return base + "VER" + std::to_string(VersionMajor()) + "." + std::to_string(VersionMinor()) + "/";
}

TDateTime TDataRecordVersion::GetVersionCompletitionDate() const { return Date(*this, "VERD"); }

std::string TDataRecordVersion::GetVersionComment() const { return Text(*this, "CMNT"); }

void TDataRecordVersion::BeforeEdit() { RaiseAbort(); }

void TDataRecordVersion::BeforeDelete(bool&, bool&) { RaiseAbort(); }

void TDataRecordVersion::RevertToThisVersion() {
  // Refusals the user can understand are warnings; only the missing document below is reported as
  // an error.
  const auto refuse = [this](const char* text) {
    throw EClientError(ClassName(), "RevertToVersion", -1, esWarning, text);
  };
  if (!fDocument) throw EClientError(ClassName(), "RevertToVersion", -1, esError, "The version has no document");
  // All refusals come before the first change, so a refused revert leaves the document untouched.
  if (fDocument->VersionID() == VersionID()) refuse(resRecordCannotRevertToLatestVersion.c_str());
  if (fDocument->IsFinalized()) refuse(resRecordCannotRevertIfFinalized.c_str());
  if (fDocument->IsCheckedOutNOTByMe()) refuse(resRecordCannotRevertIfCheckoutByAnother.c_str());
  // Without the file-access right on either there are no file lists, and nothing to revert.
  if (!Files() || !fDocument->Files()) return;
  // The check-out reads the version list again, which lets go of this version and its files.
  TRef<TRecord> self(this);
  // The document and the version's files are held here as well, so both stay valid through the
  // check-out and in the error path.
  TRef<TRecord> document(fDocument);
  TRef<TRecords> versionFiles(Files());
  // The source files are listed before the check-out, while this version is still part of its
  // list.
  versionFiles->Open();
  // A check-out by another user was refused above, so one that exists now is the user's own. It is
  // left in place afterwards; only a check-out made here is checked in or undone here.
  const bool checkOut = !fDocument->IsCheckedOut();
  if (checkOut) fDocument->CheckOut();
  try {
    fDocument->Files()->RevertToThisVersion(static_cast<TDocumentFiles*>(versionFiles.get()));
    fDocument->Save();
    // Comes after the save, so that the checked-in content already has the reverted files.
    if (checkOut) fDocument->CheckIn(-1, -1, "");
  } catch (...) {
    // A check-out made here is undone: the document is left as it was.
    if (checkOut) UndoRevertCheckOut(*fDocument);
    // The caller still gets the error that stopped the revert, not a silent return.
    throw;
  }
}

// =============================================================================================
// TDataRecordVersions

TDataRecordVersions::TDataRecordVersions(TSessionBase* session, TDataRecord* document)
    : TDataRecords(session, VersionClass(session), TRights()), fDocument(document) {}

TDataRecordVersions::~TDataRecordVersions() = default;

TRef<TRecords> TDataRecordVersions::CreateRecords() { return MakeRef<TDataRecordVersions>(GetSession(), fDocument); }

TRef<TRecord> TDataRecordVersions::CreateRecord() {
  return MakeRef<TDataRecordVersion>(GetSession(), GetDataClass(), this, fDocument);
}

std::string TDataRecordVersions::ObjectType() { return "VERSION"; }

std::string TDataRecordVersions::CacheDir() { return DocumentVersionsDir(fDocument, "TDataRecordVersions"); }

void TDataRecordVersions::Open() {
  // Without a document, or with one that is not saved yet, there is nothing to ask the node for,
  // and the list stays closed.
  if (IsOpened() || !fDocument || fDocument->IsNew()) return;
  auto* session = dynamic_cast<TSession*>(GetSession());
  if (!session) throw EClientError(ClassName(), "Open", -1, esError, "The version list has no client session");
  // The read goes with the document's own transaction and storage, so it follows the document into
  // an archive or a transaction already running.
  const std::vector<TRef<IData>> sets = session->DocumentVersionsRead(
      fDocument->GetTransaction(), fDocument->GetDataClass(), fDocument->GetStorage(), fDocument->GetID());
  // No open event, as the versions are loaded like any rows; an answer without sets asks again.
  for (const TRef<IData>& set : sets)
    if (set) Load(set);
}

void TDataRecordVersions::BeforeAdd() { RaiseAbort(); }

// =============================================================================================
// TLogChange

TLogChange::TLogChange(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records)
    : TDataRecord(session, dataClass, records) {}

// The detail list points back to this entry without counting it, so it is let go first, while the
// entry is still whole.
TLogChange::~TLogChange() {
  fDetailChanges = nullptr;
  fAttributes = nullptr;
}

TRef<TRecord> TLogChange::CreateRecord() { return MakeRef<TLogChange>(GetSession(), GetDataClass(), Records()); }

std::string TLogChange::ChangeAction() const { return Text(*this, "ACTION"); }
std::string TLogChange::Label() const { return Text(*this, "LABEL"); }
std::string TLogChange::DataDataClass() const { return Text(*this, "RCLS"); }
std::string TLogChange::DataID() const { return Text(*this, "RID"); }
TDateTime TLogChange::ChangeTime() const { return Date(*this, "DAT"); }

// Looks the name up in the session's users at each call and keeps nothing. Without a client
// session or a user list the result is empty, just as for an unknown name.
TRef<IUser> TLogChange::ChangedBy() {
  auto* session = dynamic_cast<TSession*>(GetSession());
  TRef<TUsers> users = session ? session->GetUsers() : TRef<TUsers>();
  TUser* user = users ? users->GetByName(Text(*this, "USR")) : nullptr;
  return TRef<IUser>(user);
}

// Parsing happens once, so a later change of "RATTRS" does not show in the kept attributes.
TRef<ILogAttributes> TLogChange::ChangedAttributes() {
  if (!fAttributes) {
    TRef<TLogAttributes> attributes = MakeRef<TLogAttributes>();
    attributes->FromString(Text(*this, "RATTRS"), true);
    fAttributes = TRef<ILogAttributes>(attributes.get());
  }
  return fAttributes;
}

// The details use the entry's own log class and find their rows by "MID", see
// TLogChanges::BeforeOpen.
TLogChanges* TLogChange::DetailChanges() {
  if (!fDetailChanges) {
    TRef<TLogChanges> details = MakeRef<TLogChanges>(GetSession(), this);
    fDetailChanges = TRef<TRecords>(details.get());
    details->Open();
  }
  return static_cast<TLogChanges*>(fDetailChanges.get());
}

// =============================================================================================
// TLogChanges

TLogChanges::TLogChanges(TSessionBase* session, TDataRecord* record)
    : TDataRecords(session, record ? record->GetDataClass()->GetLogClass() : TRef<IDataClass>(), TRights()),
      fRecord(record) {
  // The limit is sent with the request, and BeforeOpen sorts by "DAT" descending. A record with 40
  // entries therefore gives its newest 15, unless the list has a sorting of its own that goes
  // first.
  GetOptions()->SetMaxRecordCount(kLogListLimit);
}

TLogChanges::TLogChanges(TSessionBase* session, TLogChange* entry)
    : TDataRecords(session, entry ? entry->GetDataClass() : TRef<IDataClass>(), TRights()), fLogChange(entry) {
  // The same limit holds for details, as they are read by the same Open.
  GetOptions()->SetMaxRecordCount(kLogListLimit);
}

TLogChanges::TLogChanges(TSessionBase* session, const TRef<IDataClass>& dataClass, bool searchArchive)
    : TDataRecords(session, dataClass, searchArchive) {}

TLogChanges::~TLogChanges() = default;

// Repeats the constructor this list was made with, so the new list has the same filter and limit.
// The order is safe because at most one of the two pointers is set.
TRef<TRecords> TLogChanges::CreateRecords() {
  if (fRecord) return MakeRef<TLogChanges>(GetSession(), fRecord);
  if (fLogChange) return MakeRef<TLogChanges>(GetSession(), fLogChange);
  return MakeRef<TLogChanges>(GetSession(), GetDataClass(), SearchArchive());
}

TRef<TRecord> TLogChanges::CreateRecord() { return MakeRef<TLogChange>(GetSession(), GetDataClass(), this); }

// The record or entry this list belongs to is not taken from the other list, so the next Open
// still filters by its own owner.
void TLogChanges::Assign(TRecords* other) { TDataRecords::Assign(other); }

void TLogChanges::BeforeOpen(TRef<ICondition>& condition, TRef<ISorting>& sorting) {
  TDataRecords::BeforeOpen(condition, sorting);
  if (fRecord) {
    // The condition arrives with the list's own part already in brackets, so "A or B" becomes "(A
    // or B) and RID = id" and cannot let in another record's entries.
    condition->And();
    condition->Where("RID", coEqual, Variant(fRecord->GetID()), false);
  } else if (fLogChange) {
    condition->And();
    condition->Where("MID", coEqual, Variant(fLogChange->GetID()), false);
  }
  // Applies to the generic list too. Added last, it only orders entries that the list's own
  // sorting leaves equal.
  sorting->Add("DAT", "desc");
}

// =============================================================================================
// TOCRTemplates

TOCRTemplates::TOCRTemplates(TSessionBase* session, IDataClass* targetDataClass)
    : TDataRecords(session, SessionClass(session, "SYS$OCR"), TRights()), fTargetDataClass(targetDataClass) {}

TOCRTemplates::~TOCRTemplates() = default;

TRef<TRecords> TOCRTemplates::CreateRecords() { return MakeRef<TOCRTemplates>(GetSession(), fTargetDataClass); }

namespace {
// Raises instead of giving an empty list, so a class without templates can be told from a session
// that cannot supply them.
TRef<TOCRTemplates> SessionTemplates(TSessionBase* session, const char* method) {
  auto* client = dynamic_cast<TSession*>(session);
  TRef<TOCRTemplates> all = client ? client->GetOCRTemplates() : TRef<TOCRTemplates>();
  if (!all) throw EClientError("TOCRTemplates", method, -1, esError, "The session has no OCR templates");
  return all;
}
}  // namespace

// The session's own list has no target class and reads from the node. A class's list copies
// references from that list instead, so the session's list is the one to be filled first.
void TOCRTemplates::Open() {
  if (IsOpened()) return;
  if (!fTargetDataClass) {
    TDataRecords::Open();
    return;
  }
  TRef<TOCRTemplates> all = SessionTemplates(GetSession(), "Open");
  const std::string id = fTargetDataClass->GetID();
  // The session's list stays the owner of every template. A template class without "DCLS" (the
  // node's own has none) names no class, so no template is the class's.
  for (int32_t i = 0; i < all->Count(); ++i) {
    TRecord* record = all->Get(i);
    // The field is looked for before its value is read, since the template class may lack it.
    if (record && record->IndexOfField("DCLS") >= 0 && Text(*record, "DCLS") == id)
      Append(TRef<TRecord>(record), false, false, false);
  }
  // Set even when nothing matched, so a class without templates is not searched again at each
  // Open.
  SetOpened(true);
}

// The session's list makes the record first and so becomes its owner; this list only shows it.
// "DCLS" is then filled so that a later Open of a class list finds the template by the same
// comparison.
TRef<TRecord> TOCRTemplates::Add() {
  if (!fTargetDataClass) return TDataRecords::Add();
  TRef<TRecord> record = SessionTemplates(GetSession(), "Add")->Add();
  Append(record, false, false, false);
  const int32_t index = record->IndexOfField("DCLS");
  if (index >= 0) record->InternalSetValueByIndex(index, Variant(fTargetDataClass->GetID()), false);
  return record;
}

// =============================================================================================
// The data record's companions

TDataRecordVersions* TDataRecord::Versions() {
  // A class that is not a document class gets null, so callers must check the result. The list is
  // opened only in the call that makes it.
  if (!fVersions && fDataClass && fDataClass->IsDocumentClass()) {
    TRef<TDataRecordVersions> versions = MakeRef<TDataRecordVersions>(GetSession(), this);
    fVersions = TRef<TRecords>(versions.get());
    versions->Open();
  }
  return static_cast<TDataRecordVersions*>(fVersions.get());
}

TOCRTemplates* TDataClass::GetOCRTemplates() {
  if (!fOCRTemplates) {
    TRef<TOCRTemplates> templates = MakeRef<TOCRTemplates>(GetSession(), static_cast<IDataClass*>(this));
    templates->Open();
    // Kept only after Open succeeded, so a failed attempt is repeated by the next call.
    fOCRTemplates = TRef<TRecords>(templates.get());
  }
  return static_cast<TOCRTemplates*>(fOCRTemplates.get());
}

TLogChanges* TDataRecord::GetLogChanges() {
  // The log class is checked here because the list's constructor asserts on an empty class. A
  // record whose class keeps no log gets null.
  if (!fLogChanges && fDataClass && fDataClass->IsLoggingChanges() && fDataClass->GetLogClass()) {
    TRef<TLogChanges> log = MakeRef<TLogChanges>(GetSession(), this);
    fLogChanges = TRef<TRecords>(log.get());
    log->Open();
  }
  return static_cast<TLogChanges*>(fLogChanges.get());
}

}  // namespace kestrova
