// Server.Service.Document.Versions.cpp - the document service's version cycle: check-out,
// check-in and undoing a check-out, on a class's own tables or through the stored procedures of a
// class rooted in SYS$DATA (carried by the engine where the driver has none).
#include <string>
#include <vector>

#include "Common.Exception.h"
#include "Common.Interfaces.Grantees.h"
#include "Common.Parameters.h"
#include "Common.Rtl.StringList.h"
#include "Common.Utils.h"
#include "Server.Service.Document.h"
#include "Server.Storage.DataDriver.Text.h"
#include "Server.Storage.DataDriver.h"

namespace kestrova {

namespace {

// The root whose classes run the version cycle through the database's stored procedures.
constexpr const char* kProcedureRoot = "SYS$DATA";
// The driver kind that has no stored procedures: the engine carries them.
constexpr const char* kKindWithoutProcedures = "SQLite";

// The status values are separate bits tested with &, so they can stand together in one STATUS. A
// status with none of the three is a checked-in document, free to be checked out; check-in and
// undo both write plain 0.
constexpr int32_t kCheckedOut = 1;
constexpr int32_t kTrashed = 4;
constexpr int32_t kFinalized = 8;

// The outcome of a state test that lets the operation proceed.
constexpr int32_t kProceed = 0;

// What the state tests read of the record.
struct TState {
  // Found stays false when no row was read, and the other fields then keep defaults that look like
  // a free document. Ver is the current version, WVer the working one and WVerC the grantee who
  // holds the check-out. Major and Minor stay variants and become numbers only where a check-out
  // needs them.
  bool Found = false;
  int32_t Status = 0;
  std::string Ver, WVer, WVerC;
  Variant Major, Minor;
};

// Finalized, then trashed, then the checked-out bit: 9 is finalized, not "any other".
int32_t Held(const TState& s) {
  // Must come first: a missing row has Status 0 and would otherwise pass as free.
  if (!s.Found) return -1;
  if (s.Status & kFinalized) return 5;
  if (s.Status & kTrashed) return 6;
  return kProceed;
}

// The tests run from the document to the caller to the version: 1 for not checked out, 2 for held
// by someone else, 4 for another working version. A record with status 1, WVerC "u1" and WVer "w2"
// gives 2 to caller "u2" whatever version is named, 4 to "u1" naming "w1", and 0 to "u1" naming
// "w2".
int32_t CheckInTest(const TState& s, const std::string& caller, const std::string& versionID) {
  if (int32_t held = Held(s)) return held;
  if (!(s.Status & kCheckedOut)) return 1;
  if (s.WVerC != caller) return 2;
  return s.WVer == versionID ? kProceed : 4;
}

// versionID null: the procedures' test, which is not given the caller's version.
int32_t CheckOutTest(const TState& s, const std::string& caller, const std::string* versionID,
                     const std::string& workingVersionID) {
  if (int32_t held = Held(s)) return held;
  // A free document can be taken only from its current version when the caller names one: with Ver
  // "v3", a caller still on "v2" gets 3. Without a version that test is skipped.
  if (!(s.Status & kCheckedOut)) return versionID && s.Ver != *versionID ? 3 : kProceed;
  // The holder repeating a check-out with the same working id gets 1, which CheckOutResult does
  // not treat as a failure, so the repeat ends quietly without a second write. With a different
  // working id it is 4.
  if (s.WVerC == caller) return s.WVer == workingVersionID ? 1 : 4;
  return 2;
}

// holder empty: anyone may undo (an administrator, the node).
int32_t UndoTest(const TState& s, const std::string& id, const std::string& workingVersionID,
                 const std::string& holder) {
  if (int32_t held = Held(s)) return held;
  if (!(s.Status & kCheckedOut)) return 1;
  if (!holder.empty() && s.WVerC != holder) return 2;
  // A working version that bears the document's own id is its first version, and an undo would
  // delete it. This is tested before the caller's id, so 7 wins over 4.
  if (s.WVer == id) return 7;
  return s.WVer != workingVersionID ? 4 : kProceed;
}

// Message points at string literals, so it owns nothing and can be copied freely.
struct TResult {
  TErrorSeverity Severity;
  const char* Message;
};

// The results of check-in by code, on the procedure path and on the own-table path.
bool CheckInResult(int32_t code, bool procedure, TResult& result) {
  // True means that the code is a failure and result has been filled; false leaves result
  // untouched. CheckInTest gives no 3, but a database procedure's outcome passes through here too.
  // The procedure flag changes only the wording.
  switch (code) {
    case -1: result = {esError, "Cannot check-in the document because it does not exists."}; return true;
    case 1: result = {esError, "Document was already checked-in."}; return true;
    case 2:
      result = {esWarning, "Cannot check-in the document because it has been checked out bu another user!"};
      return true;
    case 3:
    case 4:
      result = {esWarning, procedure ? "Cannot be check-in the document because a newer version exists!"
                                     : "Cannot check-in the document because a newer version exists!"};
      return true;
    case 5:
      result = {esWarning, procedure ? "Cannot be check-in the document because it has been finalized!"
                                     : "Cannot check-in the document because it has been finalized!"};
      return true;
    case 6:
      result = {esWarning, procedure ? "Cannot be check-in the document because it has been deleted!"
                                     : "Cannot check-in the document because it has been deleted!"};
      return true;
    default: return false;
  }
}

// Codes 1, 3 and 4 are left out on purpose of the caller: DocumentCheckOut ends quietly on 1 and
// answers 3 and 4 with the stored record.
bool CheckOutResult(int32_t code, TResult& result) {
  switch (code) {
    case -1: result = {esError, "Cannot check-out the document because it does not exists!"}; return true;
    case 2:
      result = {esWarning, "Cannot check-out the document because it has been already checked out by another user."};
      return true;
    case 5: result = {esWarning, "Cannot check-out the document because it has been finalized."}; return true;
    case 6: result = {esWarning, "Cannot check-out the document because it has been deleted."}; return true;
    default: return false;
  }
}

// Code 4 reads the same on both paths; code 2 refuses an undo by whoever does not hold the check-out.
bool UndoResult(int32_t code, TResult& result) {
  // Unlike a check-out, each non-zero code of UndoTest is a failure here, so an undo that did
  // nothing is reported to the caller.
  switch (code) {
    case -1: result = {esError, "Cannot undo-check-out the document because it does not exists!"}; return true;
    case 1: result = {esError, "Cannot undo-check-out the document because it has not been checked out!"}; return true;
    case 2:
      result = {esWarning, "Cannot undo-check-out the document because it has been checked out by another user!"};
      return true;
    case 3:
    case 4: result = {esWarning, "Cannot undo-check-out the document because a newer version exists!"}; return true;
    case 5: result = {esWarning, "Cannot undo-check-out the document because it has been finalized!"}; return true;
    case 6: result = {esWarning, "Cannot undo-check-out the document because it has been deleted!"}; return true;
    case 7: result = {esWarning, "Cannot undo-check-out the document's first version!"}; return true;
    default: return false;
  }
}

// The names given here are a contract with CallProcedure, which reads the values back by name when
// the engine does the work. STATUS starts at 0, the value for "proceed".
TRef<IParameters> Params(const std::vector<TParameterRec>& values) {
  TRef<TParameters> list = MakeRef<TParameters>();
  for (const TParameterRec& p : values) list->Add(p.Name, p.Value);
  // The outcome comes back in STATUS.
  list->Add("STATUS", Variant(int32_t{0}), "out");
  return TRef<IParameters>(list.get());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The record's state and the writes both paths share

bool TDocumentService::RunsProcedures(const TRef<IDataClass>& dataClass) {
  // The choice depends on the class's root alone, not on the storage; whether the database or the
  // engine then does the work is decided in CallProcedure.
  return RootName(dataClass) == kProcedureRoot;
}

// Asks the storage itself first, and if it is no server storage, the server's own storage of the
// same name. If neither can be found the answer is false, and the procedure is called through the
// transaction.
bool TDocumentService::EngineCarriesProcedures(const TRef<IStorage>& storage) const {
  TRef<IServerDataStorage> data = Supports<IServerDataStorage>(storage->GetDataStorage());
  if (!data)
    if (TRef<IServerStorages> registry = fServer->GetStorages())
      if (TRef<IStorage> own = registry->GetByName(storage->GetName()))
        data = Supports<IServerDataStorage>(own->GetDataStorage());
  return data && SameText(data->Kind(), kKindWithoutProcedures);
}

// Finds the root in the server's registry by ID and requires the registered name to equal the one
// the passed object carries, so an object with a known ID but another name is refused. The steps
// append "$V" and "$F" to the returned name.
std::string TDocumentService::TableOf(const TRef<IDataClass>& dataClass, const std::string& method) const {
  // The name becomes part of statement text: only the name the server registered its root under,
  // and only a plain name that is no reserved word.
  TRef<IDataClass> root = dataClass->GetRootClass();
  TRef<IServerDataClasses> registry = fServer->GetDataClasses();
  TRef<IDataClass> registered = registry ? registry->GetByID(root->GetID()) : nullptr;
  const std::string table = registered ? registered->GetName() : std::string();
  if (table.empty() || table != root->GetName())
    Fail(method, esError, "Data-class " + root->GetName() + " is not registered on this server.");
  if (!sqltext::IsPlainName(table) || !SqlReservedWord(table).empty())
    Fail(method, esError, "Data-class name " + table + " cannot name a table.");
  return table;
}

// Locks the record's row for the transaction, then reads its state: two version operations on one
// document run one after the other, the second seeing what the first committed.
static TState LockAndRead(const TRef<ITransaction>& transaction, const TRef<IStorage>& primary,
                          const std::string& table, const std::string& id) {
  // Setting STATUS to itself changes no value, but as a write it takes the row's lock, which a
  // plain select need not do. It has to stay ahead of the query below, or two callers could both
  // read the document as free. The table name is put into the text, so it may come only from
  // TableOf or the constant root; the id is bound.
  transaction->ExecuteSQL({primary}, "update " + table + " set STATUS = STATUS where ID = :ID",
                          {Parameter("ID", Variant(id))});
  TRef<IData> row = IDataArrayHelper::First(
      transaction->Query({primary}, table, "", true)
          ->Where("ID", coEqual, Variant(id), {})
          ->Select(std::vector<std::string>{"VER", "WVER", "WVERC", "MAJOR", "MINOR", "STATUS"}));
  TState state;
  // An unknown id locks nothing and returns the default state, which the tests turn into -1.
  if (!row || row->GetRecordsCount() == 0) return state;
  state.Found = true;
  state.Status = V2Int(row->GetValueByName(0, "STATUS"), 0);
  state.Ver = V2Str(row->GetValueByName(0, "VER"));
  state.WVer = V2Str(row->GetValueByName(0, "WVER"));
  state.WVerC = V2Str(row->GetValueByName(0, "WVERC"));
  state.Major = row->GetValueByName(0, "MAJOR");
  state.Minor = row->GetValueByName(0, "MINOR");
  return state;
}

// Makes the working version the current one. The test guarantees that versionID equals the
// record's WVER and that the caller holds it, so the updates below can rely on both. Any code but
// 0 returns before a write.
int32_t TDocumentService::CheckInStep(const TRef<ITransaction>& transaction, const TRef<IStorage>& primary,
                                      const std::string& table, const std::string& id, const std::string& versionID,
                                      int32_t major, int32_t minor, const std::string& comment) {
  const std::string caller = GranteeID();
  const TDateTime now = Now();
  const int32_t code = CheckInTest(LockAndRead(transaction, primary, table, id), caller, versionID);
  if (code != kProceed) return code;
  // The working columns are cleared together with the status. A record with VER "v1" and WVER "w2"
  // ends with VER "w2", WVER null and STATUS 0, ready for the next check-out.
  transaction->Query({primary}, table, "", true)
      ->Where("ID", coEqual, Variant(id), {})
      ->Update(std::vector<TParameterRec>{Parameter("STATUS", Variant(int32_t{0})),
                                          Parameter("VER", Variant(versionID)), Parameter("VERC", Variant(caller)),
                                          Parameter("VERD", Variant::FromDate(now)), Parameter("WVER", Variant::Null()),
                                          Parameter("WVERC", Variant::Null()), Parameter("WVERD", Variant::Null()),
                                          Parameter("MAJOR", Variant(major)), Parameter("MINOR", Variant(minor))});
  // The version's row has existed since the check-out, so it is updated, not inserted. The
  // caller's numbers replace the provisional ones given then, VERD is filled for the first time,
  // and an empty comment is stored as null.
  transaction->Query({primary}, table + "$V", "", true)
      ->Where("VER", coEqual, Variant(versionID), {})
      ->Update(std::vector<TParameterRec>{Parameter("MAJOR", Variant(major)), Parameter("MINOR", Variant(minor)),
                                          Parameter("VERD", Variant::FromDate(now)),
                                          Parameter("CMNT", comment.empty() ? Variant::Null() : Variant(comment))});
  return code;
}

// Opens a working version: a row in "$V", the working columns of the record, and copies of the
// file rows. versionID is null on the procedure path, where the caller's version is unknown;
// writeWorkingDate is true only there, so WVERD is written only for that root.
int32_t TDocumentService::CheckOutStep(const TRef<ITransaction>& transaction, const TRef<IStorage>& primary,
                                       const std::string& table, const std::string& id, const std::string* versionID,
                                       const std::string& workingVersionID, bool writeWorkingDate,
                                       const std::string& method) {
  const std::string caller = GranteeID();
  const TDateTime now = Now();
  // The state is kept, not just the code, because the writes below need its version and numbers as
  // read under the lock.
  const TState state = LockAndRead(transaction, primary, table, id);
  const int32_t code = CheckOutTest(state, caller, versionID, workingVersionID);
  if (code != kProceed) return code;
  // A working version never takes the id of a version that exists.
  TRef<IData> existing = IDataArrayHelper::First(transaction->Query({primary}, table + "$V", "", true)
                                                     ->Where("VER", coEqual, Variant(workingVersionID), {})
                                                     ->Select(std::vector<std::string>{"VER"}));
  // Check-in and undo find version and file rows by VER alone, so a reused id would make them
  // change or delete rows of another version.
  if (existing && existing->GetRecordsCount() > 0)
    Fail(method, esError, "Cannot check-out the document because a version with the working version id exists!");
  // The provisional number is the record's with the minor raised by one: 2.3 gives 2.4, and null
  // numbers give 0.1. VERD stays null until the check-in.
  transaction->Query({primary}, table + "$V", "", true)
      ->Insert(std::vector<TParameterRec>{
          Parameter("ID", Variant(id)), Parameter("VER", Variant(workingVersionID)), Parameter("VERC", Variant(caller)),
          Parameter("VERCD", Variant::FromDate(now)), Parameter("VERD", Variant::Null()),
          Parameter("MAJOR", Variant(V2Int(state.Major, 0))), Parameter("MINOR", Variant(V2Int(state.Minor, 0) + 1)),
          Parameter("CMNT", Variant::Null())});
  // The record's VER, MAJOR and MINOR are left alone, so the current version stays what it was
  // while the document is checked out, and an undo has nothing of them to restore.
  std::vector<TParameterRec> values{Parameter("STATUS", Variant(int32_t{kCheckedOut})),
                                    Parameter("WVER", Variant(workingVersionID)), Parameter("WVERC", Variant(caller))};
  if (writeWorkingDate) values.push_back(Parameter("WVERD", Variant::FromDate(now)));
  transaction->Query({primary}, table, "", true)->Where("ID", coEqual, Variant(id), {})->Update(values);
  // The copies share the archive ids of the current version's files: no content is copied.
  transaction->ExecuteSQL(
      {primary},
      "insert into " + table +
          "$F (ID, VER, LINKC, LINKD, NAME, BUILD, ARCHID, FSIZE, FHASH, SHASH, FLAG, SDAT, LWT) "
          "select ID, :WVER, LINKC, LINKD, NAME, BUILD, ARCHID, FSIZE, FHASH, SHASH, FLAG, SDAT, LWT "
          "from " +
          table + "$F where VER = :VER ",
      {Parameter("WVER", Variant(workingVersionID)), Parameter("VER", Variant(versionID ? *versionID : state.Ver))});
  return code;
}

// Throws the working version away. A check-out leaves VER, MAJOR and MINOR as they were, so
// clearing the status and the working columns is enough to return the record to its current
// version.
int32_t TDocumentService::UndoStep(const TRef<ITransaction>& transaction, const TRef<IStorage>& primary,
                                   const std::string& table, const std::string& id, const std::string& workingVersionID,
                                   const std::string& holder) {
  const int32_t code = UndoTest(LockAndRead(transaction, primary, table, id), id, workingVersionID, holder);
  if (code != kProceed) return code;
  // File rows go before the version row they refer to. Matching by VER alone is enough, since the
  // test has shown that this id is the record's own WVER. Only rows are deleted here, as the
  // copied ones share archive ids with the current version.
  transaction->Query({primary}, table + "$F", "", true)->Where("VER", coEqual, Variant(workingVersionID), {})->Delete();
  transaction->Query({primary}, table + "$V", "", true)->Where("VER", coEqual, Variant(workingVersionID), {})->Delete();
  transaction->Query({primary}, table, "", true)
      ->Where("ID", coEqual, Variant(id), {})
      ->Update(std::vector<TParameterRec>{Parameter("STATUS", Variant(int32_t{0})), Parameter("WVER", Variant::Null()),
                                          Parameter("WVERC", Variant::Null()), Parameter("WVERD", Variant::Null())});
  return code;
}

// An empty result means that UndoTest skips its holder check, which is how an administrator or the
// node can release someone else's check-out. Without a grantee object the session counts as an
// ordinary one and gets its own id.
std::string TDocumentService::UndoHolder() const {
  if (ActsForNode()) return {};
  TRef<ISessionGrantee> grantee = fSession->Grantee();
  if (grantee && grantee->IsAdministrator()) return {};
  return GranteeID();
}

// Returns the outcome code in the same numbering whichever side does the work, so the operations
// translate it with one set of result functions.
int32_t TDocumentService::CallProcedure(const TRef<ITransaction>& transaction, const TRef<IStorage>& primary,
                                        const std::string& name, const TRef<IParameters>& params,
                                        const std::string& method) {
  if (!EngineCarriesProcedures(primary)) {
    // The procedure reports through the STATUS entry of params, which is why that object is read
    // again after the call.
    transaction->ExecuteProcedure({primary}, name, params);
    return V2Int(params->Value("STATUS", Variant(int32_t{0})), 0);
  }
  // The procedures as the engine carries them: the same test, writes and outcome on SYS$DATA.
  const std::string id = V2Str(params->Value("ID"));
  // On this path only some parameters are read: the steps take the caller and the time themselves,
  // so VERC and VERD of a check-in, or WVERC and WVERD of a check-out, have no effect here.
  if (name == "CHECKIN")
    return CheckInStep(transaction, primary, kProcedureRoot, id, V2Str(params->Value("VER")),
                       V2Int(params->Value("MAJOR"), 0), V2Int(params->Value("MINOR"), 0),
                       V2Str(params->Value("CMNT")));
  // No caller version is passed, so code 3 cannot arise and the files are copied from the version
  // the record holds as current.
  if (name == "CHECKOUT")
    return CheckOutStep(transaction, primary, kProcedureRoot, id, nullptr, V2Str(params->Value("WVER")), true, method);
  // Any name other than the two above ends up here, so a further procedure needs its own branch
  // before this line. WVERC carries the result of UndoHolder and may be empty.
  return UndoStep(transaction, primary, kProcedureRoot, id, V2Str(params->Value("WVER")),
                  V2Str(params->Value("WVERC")));
}

// ---------------------------------------------------------------------------------------------
// The operations

void TDocumentService::DocumentCheckIn(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       const std::string& id, const std::string& versionID, int32_t versionMajor,
                                       int32_t versionMinor, const std::string& versionComment) {
  const std::string method = "Checkin " + dataClass->GetName();
  const TDateTime now = Now();
  Bracket(transaction, [&] {
    const TRef<IStorage> primary = PrimaryOf(dataClass, method);
    // Kept in a variable because it is needed twice: to choose the path, and later to choose the
    // wording of a refusal.
    const bool procedure = RunsProcedures(dataClass);
    int32_t code;
    if (procedure) {
      code = CallProcedure(transaction, primary, "CHECKIN",
                           Params({Parameter("ID", Variant(id)), Parameter("VER", Variant(versionID)),
                                   Parameter("VERC", Variant(GranteeID())), Parameter("VERD", Variant::FromDate(now)),
                                   Parameter("MAJOR", Variant(versionMajor)), Parameter("MINOR", Variant(versionMinor)),
                                   Parameter("CMNT", Variant(versionComment))}),
                           method);
    } else {
      code = CheckInStep(transaction, primary, TableOf(dataClass, method), id, versionID, versionMajor, versionMinor,
                         versionComment);
    }
    TResult result;
    // A refusal is raised inside the bracket, not after it, so the operation does not end as a
    // success. The steps return such a code before they change any data.
    if (CheckInResult(code, procedure, result)) Fail(method, result.Severity, result.Message);
  });
}

// Returns null when the check-out was made or the caller already held it under the same working
// id. A record comes back only when the caller's version or working id does not match the stored
// one, and in that case nothing was checked out.
TRef<IData> TDocumentService::DocumentCheckOut(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                               const std::string& id, const std::string& versionID,
                                               const std::string& workingVersionID, const std::string&) {
  const std::string method = "Checkout " + dataClass->GetName();
  const TDateTime now = Now();
  // The id becomes the key of the new version's row and file rows, so an empty one is refused
  // before the transaction is touched.
  if (workingVersionID.empty())
    Fail(method, esError, "Cannot check-out the document without an id for its working version!");
  return Bracket(transaction, [&]() -> TRef<IData> {
    const TRef<IStorage> primary = PrimaryOf(dataClass, method);
    int32_t code;
    if (RunsProcedures(dataClass)) {
      // The caller's versionID is not among the parameters, so a check-out on this path starts
      // from the stored current version even if the caller has an older one.
      code =
          CallProcedure(transaction, primary, "CHECKOUT",
                        Params({Parameter("ID", Variant(id)), Parameter("WVER", Variant(workingVersionID)),
                                Parameter("WVERC", Variant(GranteeID())), Parameter("WVERD", Variant::FromDate(now))}),
                        method);
    } else {
      // Here the caller's version is passed and must equal the stored one, and WVERD is not
      // written.
      code = CheckOutStep(transaction, primary, TableOf(dataClass, method), id, &versionID, workingVersionID, false,
                          method);
    }
    TResult result;
    if (CheckOutResult(code, result)) Fail(method, result.Severity, result.Message);
    // The caller's copy is out of date: it gets the stored record.
    if (code == 3 || code == 4) return TDataService::RecordRead(transaction, dataClass, false, id);
    // Codes 0 and 1 both end here; the caller cannot tell a new check-out from a repeated one.
    return nullptr;
  });
}

// Both paths take the holder from UndoHolder, so the rule on who may undo another user's check-out
// is the same for either kind of class. Every refusal is raised, and no record is returned as a
// check-out may do.
void TDocumentService::DocumentUndoCheckOut(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                            const std::string& id, const std::string& workingVersionID) {
  const std::string method = "UndoCheckout " + dataClass->GetName();
  Bracket(transaction, [&] {
    const TRef<IStorage> primary = PrimaryOf(dataClass, method);
    int32_t code;
    if (RunsProcedures(dataClass)) {
      code = CallProcedure(transaction, primary, "UNDOCHECKOUT",
                           Params({Parameter("ID", Variant(id)), Parameter("WVER", Variant(workingVersionID)),
                                   Parameter("WVERC", Variant(UndoHolder()))}),
                           method);
    } else {
      code = UndoStep(transaction, primary, TableOf(dataClass, method), id, workingVersionID, UndoHolder());
    }
    TResult result;
    if (UndoResult(code, result)) Fail(method, result.Severity, result.Message);
  });
}

}  // namespace kestrova
