// Client.Remark.cpp - module Client.Remark: remarks and remark lists.
#include "Client.Remark.h"

#include <exception>
#include <string>

#include "Client.DataRecord.Grantees.h"
#include "Client.DataRecord.h"
#include "Client.Session.h"
#include "Common.ClassFields.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Types.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

// Turns operations on remark lists and remarks into three session requests: opening a list reads
// the remarks, saving a new remark adds it, deleting a saved one removes it. AfterAdd stamps the
// date that BeforeSave sends and BeforeDelete later uses to name the remark, so that value must
// survive the trip to the server unchanged. The add and delete requests leave from the Before
// hooks, and an exception raised there reaches the caller. Without a data record the same classes
// send no request and need no client session.
constexpr const char* kFieldsFile = "remarks.fields";

//! The fields loaded, and the file they came from (a process has one program folder; tests have
//! one per test).
struct TRemarkFields {
  // The key of the cache: RemarkFields compares it with the current path and loads again when the
  // program folder differs.
  std::string Path;
  TRef<TClassFields> Fields;
};

TRemarkFields& SharedFields() {
  static TRemarkFields fields;
  return fields;
}

//! The time at whole milliseconds, so that a delete by date names what the node stored.
TDateTime WholeMilliseconds(TDateTime time) {
  // Splitting the time into calendar parts and joining them again drops what no part can hold: a
  // time 123.7 ms into a second comes back on a whole millisecond.
  int year, month, day, hour, min, sec, msec;
  DecodeDateTime(time, year, month, day, hour, min, sec, msec);
  return EncodeDateTime(year, month, day, hour, min, sec, msec);
}

// Gives nil for a missing session as well as for one of another class, so callers need a single
// test. GetCreator and AfterAdd carry on without a session; Open and RequireSession raise.
TSession* ClientSessionOf(TSessionBase* session) { return dynamic_cast<TSession*>(session); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Remarks

TRemark::TRemark(TSessionBase* session, TClassFields* fields, IRecordOwner* records, TDataRecord* dataRecord)
    : TRecord(session, fields, records), fDataRecord(dataRecord) {}

TRemark::~TRemark() = default;

TRef<TRecord> TRemark::CreateRecord() { return MakeRef<TRemark>(GetSession(), GetFields(), Records(), fDataRecord); }

std::string TRemark::ObjectType() { return "REMARK"; }

std::string TRemark::KeyField() { return "ID"; }

// Called just before a request is sent, after the test for a data record, so that a remark kept
// here alone never fails for want of a session.
TSession& TRemark::RequireSession(const char* operation) const {
  TSession* session = ClientSessionOf(GetSession());
  if (!session) throw EClientError(ClassName(), operation, -1, esError, "The remark has no client session");
  return *session;
}

std::string TRemark::GetRemarkAsText() const {
  // "NOTE" comes in two shapes: AfterAdd writes a plain empty text, SetRemarkAsText a byte array.
  // Both must stay readable here, since BeforeSave sends what this returns.
  const Variant note = GetValueByName("NOTE");
  if (note.IsArray()) return TVarUtils::VariantArrayToUtf8String(note);
  return V2Str(note);
}

void TRemark::SetRemarkAsText(const std::string& text) {
  if (!IsNew())
    throw EClientError(ClassName(), "SetRemarkAsText", -1, esError,
                       "A saved remark cannot be changed: delete it and add a new one");
  SetValueByName("NOTE", TVarUtils::StringToVariantArray(text, true));
}

TDateTime TRemark::GetRemarkDate() const { return V2DateTime(GetValueByName("DAT")); }

TRef<IGrantee> TRemark::GetCreator() {
  // Only a match is cached. While the author is not in the user list, each call walks the list
  // again.
  if (fCreator) return fCreator;
  TSession* session = ClientSessionOf(GetSession());
  if (!session) return {};
  // Identifiers are equal whatever their letter case, as the node compares them.
  const std::string author = V2Str(GetValueByName("CUSR"));
  TRef<TUsers> users = session->GetUsers();
  for (int32_t i = 0; users && i < users->Count(); ++i)
    if (TUser* user = users->GetUser(i); user && IsGuidEqual(user->GetID(), author)) {
      fCreator = TRef<IGrantee>(static_cast<IGrantee*>(user));
      break;
    }
  return fCreator;
}

std::string TRemark::CacheDir() {
  // An empty folder must end the call here, otherwise the remark's folder would be built on an
  // empty base path.
  const std::string recordDir = fDataRecord ? fDataRecord->CacheDir() : std::string();
  if (recordDir.empty()) return {};
  const std::string id = V2Str(GetValueByName(KeyField()));
  return WithDelimiter(ConfinePath(recordDir, "Remarks/" + CacheFolderName("ID" + id)));
}

void TRemark::BeforeSave(bool& proceed) {
  // The inherited hook runs first and may clear proceed; in that case nothing may go to the
  // server.
  TRecord::BeforeSave(proceed);
  if (!proceed) return;
  // Every field is tested, not "NOTE" alone, because SetValueByName can change a value without
  // passing SetRemarkAsText. An unchanged saved remark passes with no request.
  if (!IsNew()) {
    // The server keeps no edits of remarks: a change would seem saved and reach nobody.
    for (int32_t i = 0; GetFields() && i < GetFields()->Count(); ++i)
      if (GetValueIsChangedByIndex(i))
        throw EClientError(ClassName(), "Save", -1, esError,
                           "A saved remark cannot be changed: delete it and add a new one");
    return;
  }
  if (!fDataRecord) return;
  // The identifier and author set by AfterAdd are not passed; the date and text are all that is
  // sent of the remark itself.
  RequireSession("Save").RemarkAdd(fDataRecord->GetTransaction(), fDataRecord->GetDataClass(), fDataRecord->GetID(),
                                   GetRemarkDate(), GetRemarkAsText());
}

void TRemark::BeforeDelete(bool& proceed, bool& keepAsDeleted) {
  TRecord::BeforeDelete(proceed, keepAsDeleted);
  // A remark with one of the two new states was never sent by BeforeSave, so there is nothing to
  // delete on the server.
  if (!proceed || !fDataRecord || GetStatus() == usNew || GetStatus() == usNewDeleted) return;
  TSession& session = RequireSession("Delete");
  TSessionUser* user = session.GetLoggedUser();
  // The node lets the author or an administrator delete a remark; the client offers the same.
  const bool mine = user && IsGuidEqual(V2Guid(GetValueByName("CUSR")), user->GetID());
  if (!mine && !(user && user->IsAdministrator())) throw Exception("You can delete only the notes you created!");
  session.RemarkDelete(fDataRecord->GetTransaction(), fDataRecord->GetDataClass(), fDataRecord->GetID(),
                       GetRemarkDate());
}

// ---------------------------------------------------------------------------------------------
// Remark lists

TClassFields* TRemarks::RemarkFields() {
  const std::string path = Environment().ApplicationDir() + kFieldsFile;
  TRemarkFields& shared = SharedFields();
  if (shared.Fields && shared.Path == path) return shared.Fields.get();
  // The list is filled and checked in a local reference first. A file that fails to load or lacks
  // a field raises before the shared entry is touched, so an earlier good list stays in place.
  TRef<TClassFields> fields(new TClassFields("$REMARK", true));
  try {
    fields->LoadFromFile(path);
  } catch (const std::exception& e) {
    throw EClientError("TRemarks", "Create", -1, esError,
                       "The remark fields cannot be read from " + path + ": " + e.what());
  }
  // These are the fields the code here reads and writes by name. Testing them at load makes a bad
  // file fail when a list is created, not at some later access.
  for (const char* name : {"ID", "DAT", "CUSR", "NOTE"})
    if (fields->IndexOfName(name) < 0)
      throw EClientError("TRemarks", "Create", -1, esError,
                         "The remark fields of " + path + " lack the field " + std::string(name));
  shared.Path = path;
  shared.Fields = fields;
  return shared.Fields.get();
}

// The fields are fetched while the base is being initialised, so an unreadable file stops the
// construction itself.
TRemarks::TRemarks(TSessionBase* session, TDataRecord* dataRecord)
    : TRecords(session, RemarkFields()), fDataRecord(dataRecord) {}

TRemarks::~TRemarks() = default;

TRef<TRecords> TRemarks::CreateRecords() { return MakeRef<TRemarks>(GetSession(), fDataRecord); }

TRef<TRecord> TRemarks::CreateRecord() { return MakeRef<TRemark>(GetSession(), GetFields(), this, fDataRecord); }

std::string TRemarks::ObjectType() { return "REMARK"; }

std::string TRemarks::KeyField() { return "ID"; }

void TRemarks::Open() {
  if (IsOpened() || !fDataRecord) return;
  // Holds a reference to the list for the whole call, so that code run by the load or the open
  // event cannot free it midway.
  TRef<TRemarks> self(this);
  TSession* session = ClientSessionOf(GetSession());
  if (!session) throw EClientError(ClassName(), "Open", -1, esError, "The list has no client session");
  // Loading comes before the inherited Open, so whoever reacts to the open event finds the remarks
  // already in the list.
  Load(session->RemarksRead(fDataRecord->GetTransaction(), fDataRecord->GetDataClass(), fDataRecord->GetStorage(),
                            fDataRecord->GetID()));
  TRecords::Open();
}

void TRemarks::AfterAdd(TRecord* record) {
  TRecords::AfterAdd(record);
  TRemark* remark = dynamic_cast<TRemark*>(record);
  if (!remark) return;
  TSession* session = ClientSessionOf(GetSession());
  TSessionUser* user = session ? session->GetLoggedUser() : nullptr;
  // The values are set one by one on the new remark; "DAT" is rounded here because the later
  // delete has to name the same moment.
  remark->SetValueByName("ID", Variant(NewGuid()));
  remark->SetValueByName("DAT", Variant::FromDate(WholeMilliseconds(NowUTC())));
  remark->SetValueByName("CUSR", Variant(user ? user->GetID() : std::string()));
  remark->SetValueByName("NOTE", Variant(std::string()));
  // Saves GetCreator the search. If the session user has no user object, the author is looked up
  // from "CUSR" instead.
  if (user && user->GetUser()) remark->SetCreator(TRef<IGrantee>(static_cast<IGrantee*>(user->GetUser())));
}

void TRemarks::Assign(TRecords* other) {
  // The cast of nil also gives nil, so a missing list is refused too, and the message then names
  // it "nil".
  if (!dynamic_cast<TRemarks*>(other))
    throw Exception((other ? other->ClassName() : std::string("nil")) + " cannot be assigned to TRemarks");
  TRecords::Assign(other);
}

std::string TRemarks::CacheDir() {
  const std::string recordDir = fDataRecord ? fDataRecord->CacheDir() : std::string();
  return recordDir.empty() ? std::string() : WithDelimiter(ConfinePath(recordDir, "Remarks"));
}

}  // namespace kestrova
