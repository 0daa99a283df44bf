// Host.RightsMatrix.test.cpp - who may do what on a node, one table: every request code of the host's
// table is a row (some codes more than one, where a rule tells cases apart), called on one node by
// the anonymous user, a plain user, the owner of the record concerned, an administrator and a
// connection that has made the handshake but never logged in (served the keep-alive and the login
// alone), against one fixture: classes with record-level security whose lists give the group of
// all users "c,w", a record, a document with a file and a saved search of the owner, a generator,
// a storage to work on and a second session to post messages to. Each row says what the rules let each caller do;
// after every refusal the tables of the system storage, the lock list and the session list read
// back as they were. A code the table lacks fails the test, and so does a row whose code the host
// does not know. Built once more with KS_RIGHTS_MATRIX_POSTGRES, the same matrix runs on a node
// whose system storage is on a throwaway PostgreSQL cluster.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.Query.Model.h"
#include "Common.RecordLockInfo.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"
#include "Common.ServerMessage.h"
#include "Common.UserStatistics.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Variants.h"
#include "Host.Requests.Support.h"
#include "Host.Requests.h"
#include "HostNode.h"
#include "HostRecords.h"
#include "Server.Storage.DriverInterface.h"
#include "Socket.ClientConnection.h"
#include "Socket.Request.h"
#include "Socket.RequestTable.h"
#include "Socket.ServerConnection.h"
#ifdef KS_RIGHTS_MATRIX_POSTGRES
#include "PgSharedCluster.h"
#endif

namespace kestrova {
namespace {

using R = TRequests;
using DT = TDataClassField::DataType;
using TParams = std::vector<std::pair<std::string, Variant>>;

// ---- who calls -------------------------------------------------------------------------------

enum TCaller { Anonymous, Plain, Owner, Admin, Stranger, kCallers };
// Indexed by TCaller, so the order of the texts has to follow the enum. The array takes its size
// from kCallers: a caller added to the enum without a name here would leave a null pointer, and
// RunMatrix builds its trace text from this entry.
constexpr const char* kCallerNames[kCallers] = {"anonymous", "plain user", "owner", "administrator",
                                                "connected, not logged in"};
// The users the callers log in as; the stranger's connection has made the handshake and no login.
constexpr const char* kCallerUsers[kCallers] = {"anonymous", "clerk", "owner", "keeper", "bystander"};

// What a caller may get, one letter each, in the order of TCaller:
//   Y allowed (success);            U allowed, and nothing changes (tables, locks, sessions);
//   E allowed, nothing changes, and no record comes back;
//   N refused with EAccessDenied;   R refused with the row's own message (another error class);
//   P past the rights check: success or the service's own answer, never EAccessDenied;
//   X not supported by this server; H natively served over HTTP only;
//   L refused before a login, with EAccessDenied and the login's text, whatever the code.
// After N, R, U, E and L the state reads back as it was before the call.

// ---- the fixture's identifiers ---------------------------------------------------------------

const std::string kAllUsers = "0000000000000000000000000000000E";
// Build does not make this group or the group of all users; both have to be on the node after its
// first start. Membership in this one is what turns the keeper into an administrator.
const std::string kAdministrators = "0000000000000000000000000000000A";
// The users, classes and fixed objects have constant identifiers because Rows() builds its Fixed
// parameter lists before the node is started, when nothing could yet be asked for an id.
const std::string kKeeper = "E0000000000000000000000000000001";
const std::string kOwner = "E0000000000000000000000000000002";
const std::string kClerk = "E0000000000000000000000000000003";
// A user apart from the four callers that stay logged in. Rows about changing a grantee aim at
// this one, so that its password, language or memberships can change without disturbing a caller's
// own login.
const std::string kBystander = "E0000000000000000000000000000004";
// Added with type 2 where the users get type 1, so AddUser sets no password for it. The membership
// rows put the bystander into it and take him out again.
const std::string kTeam = "E0000000000000000000000000000005";
const std::string kNotesID = "F0000000000000000000000000000001";
const std::string kDocsID = "F0000000000000000000000000000002";
const std::string kSpareID = "F0000000000000000000000000000003";
constexpr const char* kNotes = "RMNOTES";
constexpr const char* kDocs = "RMDOCS";
constexpr const char* kSpare = "RMSPARE";
// Shared by many rows and expected to last for the whole run. Rows that delete or finalize a
// record make one with OwnersRecord() instead.
const std::string kRecord = "D0000000000000000000000000000001";
const std::string kDocument = "D0000000000000000000000000000002";
const std::string kSearch = "D0000000000000000000000000000003";
const std::string kGenerator = "D0000000000000000000000000000004";
// A second storage beside the system storage. The spare class is attached to it and detached from
// it by the rows, so the attachments that the rest of the fixture stands on are left alone.
const std::string kStorage = "D0000000000000000000000000000005";
constexpr const char* kGeneratorName = "RM_COUNTER";
constexpr const char* kStorageName = "RMSTORE";
const std::string kContent = "the content of the owner's file\n";
// The password every test user gets.
constexpr const char* kPassword = "matrix-password";

// ---- talking to the node ---------------------------------------------------------------------

// A request as a row sends it.
struct TCall {
  // The order counts for some rows: their cleanups pick parameters by position, as the check-out
  // row does with Params[3] for WVER. A parameter put in front of those shifts what the cleanup
  // sends.
  TParams Params;
  //! Contents sent as the request's attachments, in order.
  std::vector<std::string> Attachments = {};
  //! The request's transaction id.
  int64_t Transaction = 0;
};

// What the node answered.
struct TAnswer {
  // Set when PostRequest returns without throwing. With Denied there are three outcomes: success,
  // refused for lack of rights, and neither, which is another error and what the letters R, X and
  // H look for.
  bool Success = false;
  bool Denied = false;
  std::string Error;
  // Starts as an empty list and not as null, so code that looks at a failed answer still has an
  // object to read.
  TRef<TParameters> Results = MakeRef<TParameters>();
  // Holds one entry for each attachment of the response, in the same order. An attachment that is
  // empty or is not a data set still takes its place, with a set nothing was loaded into.
  std::vector<TRef<TData>> Sets;
};

// Sends one request and turns the outcome into a value: a refusal by the node becomes fields of
// TAnswer and not an exception. The matrix needs that, since most rows expect some callers to be
// refused, and cleanups use it to ignore steps that have nothing left to undo.
TAnswer Ask(TSocketClientConnection& client, int32_t code, const TCall& call) {
  TSocketRequest request(client.TCPSocket(), nullptr);
  TSocketResponse response(client.TCPSocket(), nullptr);
  request.SetRequestID(code);
  request.SetTransactionID(call.Transaction);
  for (const auto& [name, value] : call.Params) request.AddParam(name, value);
  for (const std::string& bytes : call.Attachments) {
    auto* stream = new TMemoryStream();
    stream->WriteString(bytes);
    // Writing leaves the position at the end of the stream; it goes back to the start so that the
    // content is read from its first byte.
    stream->SetPosition(0);
    request.GetData()->Add(stream, true, true);
  }
  TAnswer answer;
  try {
    client.PostRequest(&request, &response, true, false);
    answer.Success = true;
  } catch (const EAccessDenied& e) {
    // This handler has to stay ahead of the general ones. Handlers are tried in order, and a
    // broader one in front would take the access error too, leaving N and L rows with Denied
    // unset.
    answer.Denied = true;
    answer.Error = e.Message();
    return answer;
  } catch (const EBaseError& e) {
    answer.Error = e.Message();
    return answer;
  } catch (const std::exception& e) {
    answer.Error = e.what();
    return answer;
  }
  // The results and the sets are taken over before the function returns, because the response is a
  // local object and ends with it.
  answer.Results->Assign(TRef<IParameters>(response.GetResults()));
  for (int32_t i = 0; i < response.GetData()->Count(); ++i) {
    TRef<TData> set = MakeRef<TData>();
    TStream* stream = response.GetData()->Get(i)->GetStream();
    // The answer to DocumentFile is the raw content of a file, not a serialized data set, so it
    // must not go through LoadFromStream. Empty streams are skipped for the same reason: there is
    // no data set in them to read.
    if (code != R::DocumentFile && stream && stream->GetSize() > 0) {
      stream->SetPosition(0);
      set->LoadFromStream(stream, dsfBinary);
    }
    answer.Sets.push_back(set);
  }
  return answer;
}

// A fixture step that must succeed.
TAnswer Must(TSocketClientConnection& client, int32_t code, const TCall& call) {
  // For steps the matrix depends on. A failure throws out of RunMatrix and ends the test there,
  // with the request code and the node's text, instead of letting later rows fail for reasons that
  // have nothing to do with rights.
  TAnswer answer = Ask(client, code, call);
  if (!answer.Success) throw std::runtime_error("fixture request " + std::to_string(code) + ": " + answer.Error);
  return answer;
}

// Packs field values into the text form of a parameter list, which then travels as the single
// request parameter "fields". The record's own values are thereby kept apart from request
// parameters such as CLS and ID.
std::string Fields(const TParams& values) {
  TRef<TParameters> list = MakeRef<TParameters>();
  for (const auto& [name, value] : values) list->Add(name, value);
  return list->ToString();
}

// A query as a client builds it: the executor only records, the text travels.
class TSentQuery : public TQuery {
public:
  using TQuery::TQuery;
  void InsertData() override {}
  void UpdateData() override {}
  void DeleteData() override {}
};

// The query gets no storage of its own here; the rows name the storage in a separate request
// parameter, and it is the node that runs the statement.
TRef<TSentQuery> ClassQuery(const std::string& table) {
  return MakeRef<TSentQuery>(nullptr, std::vector<TRef<IStorage>>{}, table, "", true);
}

// ---- the node's state, as root reads it ---------------------------------------------------------

struct TState {
  // Maps a table's name to all its rows as one text. On SQLite a password column has its own entry
  // under "table.column", because it is read by another route than the rest.
  std::map<std::string, std::string> Tables;
  std::string Locks;
  // One line per session: id, user and computer. State() sorts the lines, so two lists can be
  // compared directly.
  std::vector<std::string> Sessions;
};

// What differs between two states, one line each.
std::string Differences(const TState& before, const TState& after) {
  // An empty result means that the states are equal, which is what RunMatrix expects after a
  // refusal. Tables are reported by name without their rows; the locks are printed as they were
  // and as they are.
  std::string lines;
  for (const auto& [table, rows] : after.Tables) {
    auto found = before.Tables.find(table);
    // A table that exists only in the later state lands here too and is reported as changed. The
    // loop below is needed for the opposite case, a table that has gone, which a walk over the
    // later state cannot meet.
    if (found == before.Tables.end() || found->second != rows) lines += "table " + table + " changed\n";
  }
  for (const auto& [table, rows] : before.Tables)
    if (!after.Tables.count(table)) lines += "table " + table + " is gone\n";
  if (before.Locks != after.Locks) lines += "locks: " + before.Locks + " -> " + after.Locks + "\n";
  if (before.Sessions != after.Sessions) lines += "the session list changed\n";
  return lines;
}

// ---- the matrix ----------------------------------------------------------------------------

class TMatrix;
using TPrepare = std::function<TCall(TMatrix&, TCaller)>;
using TCleanup = std::function<void(TMatrix&, TCaller, const TCall&, const TAnswer&)>;

// A row is run once per caller, in the order Prepare, call, check, Cleanup. Rows are aggregates
// filled by position, so one that sets Message but needs no cleanup has to write {} in the place
// of Cleanup.
struct TRow {
  int32_t Code;
  //! The case of the code, where a code has more than one row.
  const char* Case;
  //! The rule the row follows.
  const char* Rule;
  //! One letter per caller (see above).
  const char* Expected;
  // Runs anew for each caller and before the first reading of the state. What it creates on the
  // node therefore belongs to the state before the call and does not count as a change.
  TPrepare Prepare;
  // Runs after the check for refused callers as well, since Prepare may have left something
  // behind. It has to cope with both outcomes, which is why the cleanups mostly use Ask and ignore
  // its answer. An empty function means nothing is to be undone.
  TCleanup Cleanup = {};
  //! The message of an R answer, or a text every N answer holds (empty: any).
  std::string Message = {};
};

// The fixture on the running node: the connections of root and of the callers, the objects the
// rows work on, and the reading of the state. Build() has to run first, because the connections
// are null until then. The node is held by reference and must outlive this object.
class TMatrix {
public:
  //! postgres: the node's system storage is on PostgreSQL, whose tables are read in its own SQL.
  TMatrix(THostNode& node, bool postgres) : fNode(node), fPostgres(postgres) {}

  THostNode& Node() { return fNode; }
  TSocketClientConnection& Root() { return *fRoot; }
  TSocketClientConnection& Caller(TCaller who) { return *fCallers[who]; }
  // Stays empty for the stranger, who has no login to take it from. Rows that put it into a
  // request still work for him, because his call is expected to be refused before its parameters
  // matter.
  const std::string& CallerID(TCaller who) const { return fCallerIDs[who]; }
  // The session id from the login in Build; it stays 0 for the stranger.
  int64_t CallerSession(TCaller who) const { return fCallerSessions[who]; }
  int64_t SecondSession() const { return fSecondSession; }
  // The rows send this id as the document's ID and also as VER: the document's first version goes
  // by the id of the document itself.
  const std::string& Document() const { return fDocument; }
  const std::string& ArchiveID() const { return fArchiveID; }
  const std::string& FileID() const { return fFileID; }
  // Kept so that rows which set the class's definition can send the same text again and leave the
  // notes as the later rows need them.
  const std::string& NotesDefinition() const { return fNotesDefinition; }
  const std::string& SystemStorage() const { return fSystemStorage; }

  //! A fresh identifier of 32 hexadecimal digits.
  std::string NewID() { return RecordID(0xB0000000u, 0, ++fCounter); }
  // Shares its counter with NewID(), so no number is handed out twice in a run. If the counter
  // stands at 6, NewClass() makes its id from 7 and names the class RMCLASS8.
  int64_t Next() { return ++fCounter; }

  //! Logs a connection in as the user; the session id the node answered.
  int64_t Login(TSocketClientConnection& client, const std::string& user, const std::string& password,
                std::string* granteeID = nullptr) {
    // The password travels as the result of CryptPassword. COMPUTER_UID is derived from the user,
    // so logins of different users through this method name different computers.
    TAnswer answer = Must(client, R::Login,
                          {{{"username", Variant(user)},
                            {"password", Variant(CryptPassword(password))},
                            {"COMPUTER_NAME", Variant("matrix")},
                            {"COMPUTER_UID", Variant("MATRIX-" + user)},
                            {"APP_TYP", Variant("test")}}});
    // Must() catches a request that fails, but a login can also be answered normally and still say
    // no. A missing loginSuccess counts as a refusal.
    if (!V2Bool(answer.Results->Value("loginSuccess", Variant(false))))
      throw std::runtime_error("the node refused the login of " + user);
    // The id of the user comes from the first record of the first data set. Without such a record
    // the caller's string is left as it was.
    if (granteeID && !answer.Sets.empty() && answer.Sets[0]->GetRecordsCount() > 0)
      *granteeID = V2Str(answer.Sets[0]->GetValueByName(0, "ID"));
    return V2Int64(answer.Results->Value("sid", Variant(int64_t{0})));
  }
  void Relogin(TCaller who) {
    // The stranger is left out because his whole point is to have no login. The anonymous user
    // logs in with an empty password, as no password was ever set for that account by the fixture.
    if (who != Stranger) Login(Caller(who), kCallerUsers[who], who == Anonymous ? "" : kPassword);
  }

  void Build();

  //! A record of the notes owned by the owner, made now.
  std::string OwnersRecord() {
    const std::string id = NewID();
    // Sent on the owner's own connection, not root's: the node gives the maker of a record the
    // list that the rows call the owner's own, and the rows about d and f on a record depend on
    // it.
    Must(Caller(Owner), R::RecordAdd,
         {{{"CLS", Variant(kNotes)}, {"ID", Variant(id)}, {"fields", Variant(Fields({{"TITLE", Variant("fresh")}}))}}});
    return id;
  }
  //! A checked-in document of the owner with one file, made now.
  std::string OwnersDocument(std::string* archiveID = nullptr, std::string* fileID = nullptr);
  //! A saved search of the owner, made now.
  std::string OwnersSearch() {
    const std::string id = NewID();
    Must(Caller(Owner), R::SearchAdd, SearchCall(id, "owner's search"));
    return id;
  }
  // The GRANTEE field names the owner whoever sends the call. The rows that add and edit searches
  // share this form with the fixture, so the callers differ in their rights alone and not in what
  // they ask.
  TCall SearchCall(const std::string& id, const std::string& name) {
    return {{{"ID", Variant(id)},
             {"fields", Variant(Fields({{"NAME", Variant(name)}, {"GRANTEE", Variant(kOwner)}}))},
             {"DEFINITION", Variant(std::string("[]"))}}};
  }
  //! A user made by root now, with the test password.
  std::string NewUser() {
    const std::string id = NewID();
    // The name is drawn from the counter as well, so a user left over from a refused delete does
    // not clash with the one made for the next caller.
    AddUser(id, "u" + std::to_string(Next()), 1);
    return id;
  }
  void AddUser(const std::string& id, const std::string& name, int32_t type) {
    // The grantee is added without a password, which then takes a second request. That reset is
    // one of the things that need a member of the administrators, hence root.
    Must(Root(), R::GranteeAdd,
         {{{"ID", Variant(id)}, {"NAME", Variant(name)}, {"LABEL", Variant(name)}, {"TYP", Variant(type)}}});
    // Type 1 is a user who can log in; the team is added with type 2 and gets no password.
    if (type == 1)
      Must(Root(), R::GranteePasswordReset, {{{"ID", Variant(id)}, {"PWD", Variant(CryptPassword(kPassword))}}});
  }
  //! A class of root's, attached to the system storage, made now.
  std::string NewClass(std::string* name = nullptr) {
    // Both the id and the name are of use to the rows: DataclassDelete sends both, while the
    // storage requests know the class by name. The name is handed out only if a pointer is given.
    const std::string id = NewID();
    const std::string className = "RMCLASS" + std::to_string(Next());
    AddDataClass(Root(), id, className, ClassDefinitionText(className, {{"TITLE", DT::dtVarString, 40}}),
                 fSystemStorage);
    if (name) *name = className;
    return id;
  }
  //! The storage parameters of a SQLite storage below the node's data folder.
  TParams StorageParams(const std::string& id, const std::string& name) {
    // ID has to stay the first entry, because the cleanup of the StorageAdd row takes Params[0] as
    // the whole delete request. The list names a database and no file storage, which is why the
    // file test of this storage ends in the test's own error.
    return {{"ID", Variant(id)},
            {"TYP", Variant("W")},
            {"NAME", Variant(name)},
            {"LABEL", Variant(name)},
            {"DSNAME", Variant(name + ".sqlite")},
            {"DSDRIVER", Variant("kestrova.sqlite")}};
  }
  //! A lock list of the record of the notes.
  std::string LockList(const std::string& cls, const std::string& id) {
    // The class is given by its id here (kNotesID), unlike the CLS parameter of the record
    // requests, which takes the name. The list has a single entry.
    TRef<TRecordLockInfos> locks = MakeRef<TRecordLockInfos>();
    TRef<IRecordLockInfo> entry = locks->Add();
    entry->SetCls(cls);
    entry->SetID(id);
    return locks->ToString();
  }
  //! A server message of the type as its text.
  static std::string Message(uint32_t type) {
    TRef<TServerMessage> message = MakeRef<TServerMessage>(type, "from the rights matrix");
    return message->ToString();
  }

  //! The tables of the system storage, the lock list and the session list, read by root.
  TState State();

private:
  void ReadTableColumns();

  // Not owned: RunMatrix starts the node before it makes the matrix and stops it after the last
  // row.
  THostNode& fNode;
  // Decides which SQL dialect ReadTableColumns writes. On PostgreSQL the list of password columns
  // stays empty, and State() then skips the reading of the SQLite file.
  const bool fPostgres;
  std::unique_ptr<TSocketClientConnection> fRoot;
  std::array<std::unique_ptr<TSocketClientConnection>, kCallers> fCallers;
  std::array<std::string, kCallers> fCallerIDs;
  std::array<int64_t, kCallers> fCallerSessions{};
  // Held for its connection alone. The session must stay open to be the addressee of the message
  // rows, until the last row ends it.
  std::unique_ptr<TSocketClientConnection> fSecond;
  int64_t fSecondSession = 0;
  std::string fDocument, fArchiveID, fFileID, fNotesDefinition, fSystemStorage;
  // Written once by ReadTableColumns and run at each reading of the state, so the two readings
  // around a call cover the same tables.
  std::string fDigestSQL;
  // The password columns, which a client's statement may not read on SQLite: read from the file.
  std::vector<std::pair<std::string, std::string>> fPasswordColumns;
  int64_t fCounter = 0;
};

// Makes the document in the steps add, edit with the file, check-in, and returns its id. The
// archive id and the file id are handed out on request; the rows that only need a document to
// delete or finalize leave both pointers out.
std::string TMatrix::OwnersDocument(std::string* archiveID, std::string* fileID) {
  const std::string id = NewID();
  TSocketClientConnection& owner = Caller(Owner);
  // Added without files (the owner has "c" on the class, not "fc"), checked out by its maker, whose
  // own list then gives him the file rights; the file comes with an edit, then the check-in.
  Must(owner, R::DocumentAdd,
       {{{"CLS", Variant(kDocs)},
         {"ID", Variant(id)},
         {"CHECKIN", Variant(false)},
         {"fields", Variant(Fields({{"TITLE", Variant("owner's document")}}))}}});
  TRef<TFileTransfer> files = MakeRef<TFileTransfer>();
  TFileTransferItem* item = files->AddFile(NewID(), "owner.txt", "", "", 0, 0, "", 0, 1, "insert", "", {}, "", "");
  // The index ties the item to an attachment of the same request: 0 is the first, here kContent.
  // The item itself carries no content.
  item->fLargeDataIndex = 0;
  // The answer is kept because the node completes the list of files it was sent, and the archive
  // id can be learnt from there alone: the item went out with an empty one.
  TAnswer edited =
      Must(owner, R::DocumentEdit,
           {{{"CLS", Variant(kDocs)}, {"ID", Variant(id)}, {"VER", Variant(id)}, {"files", Variant(files->ToString())}},
            {kContent}});
  // The working version checked in is the first version, which has the document's id, and it
  // becomes 1.0. After this the document is free for the rows that check it out.
  Must(owner, R::DocumentCheckin,
       {{{"CLS", Variant(kDocs)},
         {"ID", Variant(id)},
         {"WVER", Variant(id)},
         {"MAJOR", Variant(1)},
         {"MINOR", Variant(0)}}});
  TRef<TFileTransfer> stored = MakeRef<TFileTransfer>();
  stored->FromString(V2Str(edited.Results->Value("files")));
  // Get(0) below needs an item, and any count other than one would mean that the edit did not
  // store the file the rows later read.
  if (stored->Count() != 1) throw std::runtime_error("the document's edit answered no file");
  if (archiveID) *archiveID = stored->Get(0)->fArchiveID;
  if (fileID) *fileID = stored->Get(0)->fFileID;
  return id;
}

// The order follows what each step needs: root's connection, the setting and the users, the
// classes with their storage and rights, then the callers' logins, then the owner's objects, which
// are made on his own connection. The list of tables is read at the end.
void TMatrix::Build() {
  fRoot = fNode.ConnectAsRoot();
  fSystemStorage = "SYSTEM";
  // Has to be on before the callers log in further down, since the first of them is the anonymous
  // user.
  Must(Root(), R::SettingsUpdate, {{{"NAME", Variant("anonymous-login")}, {"VAL", Variant("true")}}});
  AddUser(kKeeper, "keeper", 1);
  AddUser(kOwner, "owner", 1);
  AddUser(kClerk, "clerk", 1);
  AddUser(kBystander, "bystander", 1);
  AddUser(kTeam, "team", 2);
  // The keeper is added like the other users; this membership alone makes him the Admin caller.
  // Without it the rows marked NNNY would refuse him too.
  Must(Root(), R::GranteeRelationAdd, {{{"GRANTEE", Variant(kKeeper)}, {"GRANTEE_PARENT", Variant(kAdministrators)}}});

  // The classes: notes (record-level security, monitored access), documents (files and record-level
  // security), each with the list "all:c,w" and the access of all users; a spare class without
  // record-level security with the same list, which is also attached to the storage of the rows.
  fNotesDefinition = ClassDefinitionText(kNotes, {{"TITLE", DT::dtVarString, 60}});
  // The ids are held as references to the constants above, so no strings are copied. Bit 10 is the
  // one both classes have, the record-level security; bit 12 gives the notes their monitored
  // access and bit 9 the documents their files.
  const struct {
    const std::string& ID;
    const char* Name;
    int32_t Flags;
  } classes[] = {{kNotesID, kNotes, (1 << 10) | (1 << 12)}, {kDocsID, kDocs, (1 << 9) | (1 << 10)}};
  for (const auto& c : classes) {
    TStringStream text(ClassDefinitionText(c.Name, {{"TITLE", DT::dtVarString, 60}}));
    // Built by hand instead of through Must(), because the definition is passed as a stream and
    // TCall can carry nothing but variants. The stream is a local object and has to live until
    // PostRequest has returned.
    TSocketRequest request(fRoot->TCPSocket(), nullptr);
    TSocketResponse response(fRoot->TCPSocket(), nullptr);
    request.SetRequestID(R::DataclassAdd);
    request.AddParam("ID", Variant(c.ID));
    request.AddParam("fields", Variant(Fields({{"BASE", Variant("SYS$DATA")},
                                               {"NAME", Variant(c.Name)},
                                               {"LABEL", Variant(c.Name)},
                                               {"FLAGS", Variant(c.Flags)}})));
    request.AddParam("definition", &text);
    fRoot->PostRequest(&request, &response, true, false);
    // The class must exist before it can be attached, and CREATESCH makes its tables in the system
    // storage at the same time. The owner's record and document need these tables.
    Must(Root(), R::ClassstorageAttach,
         {{{"CLS", Variant(c.Name)},
           {"STORAGE", Variant(fSystemStorage)},
           {"CREATESCH", Variant(true)},
           {"ACTV", Variant(true)}}});
    // CLASS and ID name the class itself here, so the list applies at class level. It gives all
    // users c and w but neither d, f, m nor the file rights, and that gap is what separates the
    // plain user from the owner in the rows.
    Must(Root(), R::RightGrant,
         {{{"CLASS", Variant(c.Name)},
           {"ID", Variant(c.ID)},
           {"GRANTEE", Variant(kAllUsers)},
           {"ACL", Variant("admin:Full;all:c,w")}}});
  }
  {
    // The spare class has no base and no flags. Being without record-level security, it is the one
    // on which the insert by query can be allowed to every logged-in user but anonymous.
    TStringStream text(ClassDefinitionText(kSpare, {{"TITLE", DT::dtVarString, 60}}));
    TSocketRequest request(fRoot->TCPSocket(), nullptr);
    TSocketResponse response(fRoot->TCPSocket(), nullptr);
    request.SetRequestID(R::DataclassAdd);
    request.AddParam("ID", Variant(kSpareID));
    request.AddParam(
        "fields",
        Variant(Fields(
            {{"BASE", Variant("")}, {"NAME", Variant(kSpare)}, {"LABEL", Variant(kSpare)}, {"FLAGS", Variant(0)}})));
    request.AddParam("definition", &text);
    fRoot->PostRequest(&request, &response, true, false);
    Must(Root(), R::ClassstorageAttach,
         {{{"CLS", Variant(kSpare)},
           {"STORAGE", Variant(fSystemStorage)},
           {"CREATESCH", Variant(true)},
           {"ACTV", Variant(true)}}});
    Must(Root(), R::RightGrant,
         {{{"CLASS", Variant(kSpare)},
           {"ID", Variant(kSpareID)},
           {"GRANTEE", Variant(kAllUsers)},
           {"ACL", Variant("admin:Full;all:c,w")}}});
  }
  Must(Root(), R::GeneratorAdd,
       {{{"ID", Variant(kGenerator)},
         {"NAME", Variant(kGeneratorName)},
         {"CODE", Variant("")},
         {"STARTWITH", Variant(1)},
         {"INCREMENTBY", Variant(1)}}});
  // The storage is added without any class on it. The attach row can then start from a detached
  // spare class, and its cleanup returns to that.
  Must(Root(), R::StorageAdd, {StorageParams(kStorage, kStorageName)});

  // The callers, and the second session.
  for (int who = 0; who < kCallers; ++who) {
    // Each caller has a connection of his own that lasts for the whole matrix, so a login or a
    // transaction of one does not touch another. The stranger's is opened and left at that, with
    // an empty id and session 0.
    fCallers[who] = fNode.Connect();
    if (who != Stranger)
      fCallerSessions[who] =
          Login(*fCallers[who], kCallerUsers[who], who == Anonymous ? "" : kPassword, &fCallerIDs[who]);
  }
  fSecond = fNode.Connect();
  // A user who is none of the logged-in callers, so that for all of them this is another's
  // session.
  fSecondSession = Login(*fSecond, "bystander", kPassword);

  // The owner's record, document and search.
  Must(Caller(Owner), R::RecordAdd,
       {{{"CLS", Variant(kNotes)},
         {"ID", Variant(kRecord)},
         {"fields", Variant(Fields({{"TITLE", Variant("owner's")}}))}}});
  // The one long-lived document of the fixture; its archive id and file id are kept for the rows
  // that read files and their versions.
  fDocument = OwnersDocument(&fArchiveID, &fFileID);
  Must(Caller(Owner), R::SearchAdd, SearchCall(kSearch, "the owner's search"));
  // Comes last because the statement is fixed to the tables that exist at this moment, and those
  // of all three classes have to be among them. Tables that a row creates later are not part of
  // the comparison.
  ReadTableColumns();
}

// One statement that reads every table of the system storage whole as text, row by row in order:
// on SQLite from the columns of each table, on PostgreSQL from each row's own text.
void TMatrix::ReadTableColumns() {
  // SQLite answers one line per column of each table, PostgreSQL one line per table with an empty
  // column name. The PostgreSQL branch below turns whole rows into text and needs no column names.
  const char* list = fPostgres ? "select table_name as T, '' as C from information_schema.tables "
                                 "where table_schema = current_schema() and table_type = 'BASE TABLE' order by 1"
                               : "select m.name as T, p.name as C from sqlite_master m, pragma_table_info(m.name) p "
                                 "where m.type = 'table' order by m.name, p.cid";
  TAnswer columns =
      Must(Root(), R::RecordQueryRunsql, {{{"storage", Variant(fSystemStorage)}, {"sql", Variant(list)}}});
  // Without any table the statement would be empty, and there would be nothing for State() to
  // compare.
  if (columns.Sets.empty() || columns.Sets[0]->GetRecordsCount() == 0)
    throw std::runtime_error("the table list came back empty");
  std::map<std::string, std::vector<std::string>> tables;
  for (int32_t r = 0; r < columns.Sets[0]->GetRecordsCount(); ++r)
    tables[V2Str(columns.Sets[0]->GetValue(r, 0))].push_back(V2Str(columns.Sets[0]->GetValue(r, 1)));
  fDigestSQL.clear();
  fPasswordColumns.clear();
  for (auto& [table, names] : tables) {
    // The node's hold on its identifier, renewed by the node itself every few seconds whatever a
    // caller asks.
    if (SameText(table, "KS$NODE")) continue;
    // Joined by looking at the text so far and not at the position in the loop: the table skipped
    // above would otherwise leave a "union all" with nothing before it if it came first.
    if (!fDigestSQL.empty()) fDigestSQL += " union all ";
    if (fPostgres) {
      // The rows are sorted by their own text inside the aggregate, so the order in which the
      // server happens to return them cannot look like a change.
      fDigestSQL += "select '" + table + "' as T, (select string_agg(x::text, '|' order by x::text) from \"" + table +
                    "\" x) as D";
      continue;
    }
    std::string row;
    for (const std::string& name : names) {
      // The column is left out of the statement, which the node would refuse, but not out of the
      // comparison: it is noted here and State() reads it from the database file.
      if (driver::KsIsPasswordColumn(table.c_str(), name.c_str())) {
        fPasswordColumns.emplace_back(table, name);
        continue;
      }
      // quote() writes a null as the word NULL and text in quotes, so a null differs from an empty
      // string and does not turn the whole joined row into null. For the columns ID and NAME this
      // grows to quote("ID")||','||quote("NAME"), and a row A, null reads 'A',NULL.
      row += (row.empty() ? "" : "||','||") + std::string("quote(\"") + name + "\")";
    }
    // The inner select sorts the rows by their text before they are joined, so that equal contents
    // give equal digests. The outer one returns the table's name beside it, which becomes the key
    // in TState::Tables.
    fDigestSQL += "select '" + table + "' as T, (select group_concat(R, '|') from (select " + row + " as R from \"" +
                  table + "\" order by R)) as D";
  }
}

// Reads through root's connection, whichever caller is being tested. It runs before and after a
// call, so the reading itself must not change anything that it compares.
TState TMatrix::State() {
  TState state;
  TAnswer tables =
      Must(Root(), R::RecordQueryRunsql, {{{"storage", Variant(fSystemStorage)}, {"sql", Variant(fDigestSQL)}}});
  for (int32_t r = 0; !tables.Sets.empty() && r < tables.Sets[0]->GetRecordsCount(); ++r)
    state.Tables[V2Str(tables.Sets[0]->GetValue(r, 0))] = V2Str(tables.Sets[0]->GetValue(r, 1));
  if (!fPasswordColumns.empty()) {
    sqlite3* db = nullptr;
    // Opened for reading only and beside the node, which is running and has the same file in use.
    // A file that cannot be opened ends the test, since the password columns would otherwise drop
    // out of the comparison.
    if (sqlite3_open_v2((fNode.DataFolder() + "KSSYSTEM").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      throw std::runtime_error("the node's system database cannot be read");
    for (const auto& [table, column] : fPasswordColumns) {
      const std::string sql = "select group_concat(R, '|') from (select quote(\"" + column + "\") as R from \"" + table +
                              "\" order by R)";
      sqlite3_stmt* stmt = nullptr;
      // Stays in place where there is no text to take, as for a table without rows, for which
      // group_concat gives null. Such a table reads the same before and after a call that left it
      // alone.
      std::string digest = "(unread)";
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        if (const unsigned char* text = sqlite3_column_text(stmt, 0)) digest = reinterpret_cast<const char*>(text);
      // Needed for each statement before the database is closed. A statement that could not be
      // prepared is null, which sqlite3_finalize accepts.
      sqlite3_finalize(stmt);
      state.Tables[table + "." + column] = digest;
    }
    sqlite3_close(db);
  }
  // This request and the next are administrators' requests, one more reason to read the state as
  // root and not as the caller.
  state.Locks = V2Str(Must(Root(), R::StatsLockedrecords, {}).Results->Value("lockedRecords"));
  TRef<TLoggedUsers> users = MakeRef<TLoggedUsers>();
  users->FromString(V2Str(Must(Root(), R::StatsLoggedusers, {}).Results->Value("loggedUsers")));
  for (int32_t i = 0; i < users->Count(); ++i)
    state.Sessions.push_back(std::to_string(users->Get(i)->GetSID()) + " " + users->Get(i)->GetUserName() + " " +
                             users->Get(i)->GetComputer());
  // The order in which the node lists its sessions carries no meaning here; sorting keeps it from
  // showing up as a difference.
  std::sort(state.Sessions.begin(), state.Sessions.end());
  return state;
}

// ---- the rows ----------------------------------------------------------------------------------

TPrepare Fixed(TParams params) {
  // The parameters are captured by value, because the returned function runs long after Rows() has
  // returned. For requests that are the same for all callers and need nothing prepared on the
  // node.
  return [params](TMatrix&, TCaller) { return TCall{params}; };
}

// Each call gives a new date, one thousandth of a day (86.4 seconds) per step of the counter: at 7
// it is 46000.007. A remark is named by class, record and date when it is deleted, so two remarks
// on the same record must not share one.
Variant Date(TMatrix& m) { return Variant::FromDate(46000.0 + static_cast<double>(m.Next()) / 1000.0); }

// Runs the given steps on a query of the table at once and returns its text, so the steps may
// safely capture local variables by reference.
std::string QueryText(const std::string& table, const std::function<void(TSentQuery&)>& build) {
  TRef<TSentQuery> query = ClassQuery(table);
  build(*query);
  return query->ToString();
}

// A read of the notes as the query model writes it for a secured class: restricted by the rights
// view to the rows of the caller's own grantee.
TRef<TSentQuery> SecuredSelect(const std::string& grantee) {
  // Returned as a query and not as text, since the rows differ in what they send: RecordQuerySqls
  // takes the text, while the select and the exists take the query as an object. For the stranger
  // the grantee is empty.
  TRef<TSentQuery> query = ClassQuery(kNotes);
  query->Join("V_RIGHTS", "", "inner join")
      ->On("V_RIGHTS.ID", kNotes + std::string(".ID"))
      ->AndOn("V_RIGHTS.GRANTEE", "'" + grantee + "'");
  query->PrepareSelect(std::vector<std::string>{kNotes + std::string(".ID")});
  return query;
}

// The two parameters that the class-and-storage requests have in common; rows append SCHEMA or
// ACTV as their request needs.
TParams Storage(TMatrix& m, const char* cls) {
  return {{"CLS", Variant(cls)}, {"STORAGE", Variant(m.SystemStorage())}};
}

// A file of the document as a request's first attachment.
TCall WithFile(TCall call, TMatrix& m) {
  // Takes the call by value and returns it extended. The index 0 is right because the calls passed
  // in have no attachments of their own; with one already there it would name the wrong content.
  TRef<TFileTransfer> files = MakeRef<TFileTransfer>();
  TFileTransferItem* item = files->AddFile(m.NewID(), "more.txt", "", "", 0, 0, "", 0, 1, "insert", "", {}, "", "");
  item->fLargeDataIndex = 0;
  call.Params.emplace_back("files", Variant(files->ToString()));
  call.Attachments.push_back("another file\n");
  return call;
}

// Cleanups that put the fixture back after an allowed call.
void RollbackStarted(TMatrix& m, TCaller who, const TCall&, const TAnswer& answer) {
  // A refused start has no transaction id to end. The id goes back as the request's transaction
  // id, the third member of TCall, and not as a parameter.
  if (!answer.Success) return;
  Ask(m.Caller(who), R::TransactionRollback, {{}, {}, V2Int64(answer.Results->Value("transactionId"))});
}

// A transaction of the caller's own, started now.
TCall InOwnTransaction(TMatrix& m, TCaller who) {
  // A connection without a login has none: it names an id no session holds.
  if (who == Stranger) return {{}, {}, 999999};
  // The commit and rollback rows end the transaction themselves, so they need no cleanup. It is
  // started on the caller's own connection, as the rule is about one's own transactions.
  TAnswer started = Must(m.Caller(who), R::TransactionStart, {});
  return {{}, {}, V2Int64(started.Results->Value("transactionId"))};
}

// Builds the table without touching the node; the lambdas run later, once per caller. They capture
// the helpers below by value because those end with this function. The order of the rows matters
// where one row changes what another relies on.
std::vector<TRow> Rows() {
  const auto login = [](TMatrix&, TCaller who) {
    // The stranger logs in here as the bystander, whose second session is already open under
    // MATRIX-bystander. He gives another COMPUTER_UID, MATRIX-stranger, so that the two logins
    // name different computers.
    return TCall{{{"username", Variant(kCallerUsers[who])},
                  {"password", Variant(CryptPassword(who == Anonymous ? "" : kPassword))},
                  {"COMPUTER_NAME", Variant("matrix")},
                  {"COMPUTER_UID", Variant(who == Stranger ? std::string("MATRIX-stranger")
                                                           : "MATRIX-" + std::string(kCallerUsers[who]))},
                  {"APP_TYP", Variant("test")}}};
  };
  const auto notesRecord = [](const std::string& id) { return TParams{{"CLS", Variant(kNotes)}, {"ID", Variant(id)}}; };
  // A new record for each caller, because an allowed delete or finalize uses it up. The shared
  // record would serve the first allowed caller and fail the next.
  const auto ownersRecord = [notesRecord](TMatrix& m, TCaller) { return TCall{notesRecord(m.OwnersRecord())}; };
  const auto document = [](TMatrix& m, TCaller) {
    return TCall{{{"CLS", Variant(kDocs)}, {"ID", Variant(m.Document())}}};
  };
  const auto remarkBy = [](TCaller author) {
    return [author](TMatrix& m, TCaller) {
      // Kept in a variable because the same date has to go into the adding of the remark and into
      // the deletion that is tested. Calling Date() twice would name a remark that does not exist.
      const Variant date = Date(m);
      Must(m.Caller(author), R::RecordRemarkAdd,
           {{{"CLS", Variant(kNotes)}, {"ID", Variant(kRecord)}, {"DAT", date}, {"NOTE", Variant("a remark")}}});
      return TCall{{{"CLS", Variant(kNotes)}, {"ID", Variant(kRecord)}, {"DAT", date}}};
    };
  };
  const auto freshClassOnStorage = [](TMatrix& m, TCaller) {
    // Altering, dropping and rebuilding work on the tables themselves, so they get a class of
    // their own per caller, attached to the system storage, and the notes and documents keep
    // theirs. The three requests share one set of parameters.
    std::string name;
    m.NewClass(&name);
    return TCall{{{"CLS", Variant(name)},
                  {"STORAGE", Variant(m.SystemStorage())},
                  {"FIELDS", TVarUtils::StringArrayToVariantArray({"TITLE"})},
                  {"INDICES", TVarUtils::StringArrayToVariantArray({})}}};
  };
  const auto checkedOutBy = [](TCaller holder) {
    return [holder](TMatrix& m, TCaller) {
      // The fixture's document is checked out by the given holder before the call, under a fresh
      // id for the working version. The returned parameters are CLS, ID and WVER in that order,
      // which the check-in row's cleanup relies on.
      const std::string working = m.NewID();
      Must(m.Caller(holder), R::DocumentCheckout,
           {{{"CLS", Variant(kDocs)},
             {"ID", Variant(m.Document())},
             {"VER", Variant(m.Document())},
             {"WVER", Variant(working)},
             {"CAPT", Variant("")}}});
      return TCall{{{"CLS", Variant(kDocs)}, {"ID", Variant(m.Document())}, {"WVER", Variant(working)}}};
    };
  };
  // Whoever holds the check-out undoes it, when the row left it.
  const auto undoCheckOut = [](TMatrix& m, TCaller, const TCall& call, const TAnswer&) {
    // Who holds the check-out depends on the row and on whether the call was allowed, so the three
    // possible holders try in turn and failures are ignored. If it stayed, the next caller's
    // check-out of the same document would be blocked.
    for (TCaller holder : {Owner, Plain, Admin}) Ask(m.Caller(holder), R::DocumentUndocheckout, {call.Params});
  };
  const auto relockByOwner = [](TMatrix& m, TCaller) {
    const std::string locks = m.LockList(kNotesID, kRecord);
    // The owner locks the record again for each caller, since an administrator's forced unlock has
    // released it. The lock is taken before the state is read, so a plain user's call that leaves
    // it in place counts as no change.
    Must(m.Caller(Owner), R::RecordLock, {{{"locks", Variant(locks)}}});
    return TCall{{{"locks", Variant(locks)}, {"force", Variant(true)}}};
  };
  const auto unlockByOwner = [](TMatrix& m, TCaller, const TCall&, const TAnswer&) {
    // Sent after every caller, whether or not the lock still stands; the answer is ignored for
    // that reason.
    Ask(m.Caller(Owner), R::RecordUnlock, {{{"locks", Variant(m.LockList(kNotesID, kRecord))}}});
  };

  return {
      // ---- the node and the session
      {R::Keepalive, "", "the keep-alive needs no right, nor a login", "YYYYY", Fixed({})},
      {R::SessionsRead, "", "the check for opened sessions needs no right and changes nothing", "UUUUL", Fixed({})},
      {R::SchedulerCheck, "", "the scheduler's recheck has no effect and is an administrator's", "NNNUL", Fixed({})},
      {R::Restart, "", "the restart has no effect and is an administrator's", "NNNUL", Fixed({})},
      {R::LicenseServerInfo, "", "the server's information needs no right", "UUUUL", Fixed({})},
      {R::Login, "the same user again", "a login needs no right, nor a login before it", "YYYYY", login,
       // The connection that had not logged in goes back to that.
       [](TMatrix& m, TCaller who, const TCall&, const TAnswer&) {
         if (who == Stranger) Must(m.Caller(who), R::Logout, {});
       }},
      {R::Logout, "", "a logout needs no right", "YYYYL", Fixed({}),
       [](TMatrix& m, TCaller who, const TCall&, const TAnswer&) { m.Relogin(who); }},
      {R::Message, "to another session", "messaging another session is an administrator's", "NNNYL",
       [](TMatrix& m, TCaller) {
         return TCall{{{"session", Variant(m.SecondSession())}, {"message", Variant(TMatrix::Message(100002))}}};
       }},
      {R::Message, "to one's own session", "a message to one's own session needs no right", "YYYYL",
       [](TMatrix& m, TCaller who) {
         return TCall{{{"session", Variant(m.CallerSession(who))}, {"message", Variant(TMatrix::Message(100002))}}};
       }},
      {R::Message, "propagated", "only the peer account's messages count as propagated", "NNNYL",
       [](TMatrix& m, TCaller) {
         return TCall{{{"session", Variant(m.SecondSession())},
                       {"message", Variant(TMatrix::Message(100002))},
                       {"propagated", Variant(true)}}};
       }},

      // ---- transactions
      {R::TransactionStart, "", "a transaction of one's own needs no right", "YYYYL", Fixed({}), RollbackStarted},
      {R::TransactionCommit, "", "ending one's own transaction needs no right", "YYYYL", InOwnTransaction},
      {R::TransactionRollback, "", "ending one's own transaction needs no right", "YYYYL", InOwnTransaction},

      // ---- grantees
      {R::GranteeRead, "", "reading grantees needs access on the grantee class, which the seed gives every user",
       "NYYYL", Fixed({})},
      {R::GranteeAdd, "", "adding a grantee needs c on the grantee class", "NNNYL",
       [](TMatrix& m, TCaller) {
         // Id and name are fresh, so the row can be run again without meeting a duplicate.
         // Grantees added by allowed calls stay on the node: the state is compared only around a
         // single call, and leftovers do no harm to that.
         const int64_t n = m.Next();
         return TCall{{{"ID", Variant(m.NewID())}, {"NAME", Variant("new" + std::to_string(n))}, {"TYP", Variant(1)}}};
       }},
      {R::GranteeEdit, "", "changing a grantee needs w on the grantee class", "NNNYL",
       Fixed({{"ID", Variant(kBystander)},
              {"NAME", Variant("bystander")},
              {"LABEL", Variant("Bystander")},
              {"TYP", Variant(1)}})},
      {R::GranteeDelete, "", "deleting a grantee needs d on the grantee class", "NNNYL",
       [](TMatrix& m, TCaller) {
         // The user is made by root for each caller. Where the delete is refused he simply
         // remains, and the next caller gets another.
         return TCall{{{"ID", Variant(m.NewUser())}}};
       }},
      {R::GranteeMembers, "", "reading members needs access on the grantee class, which the seed gives every user",
       "NYYYL", Fixed({{"ID", Variant(kTeam)}})},
      {R::GranteeMemberof, "", "reading memberships needs access on the grantee class, which the seed gives every user",
       "NYYYL", Fixed({{"ID", Variant(kBystander)}})},
      {R::GranteeRelationAdd, "", "adding a member needs w on the group", "NNNYL",
       Fixed({{"GRANTEE", Variant(kBystander)}, {"GRANTEE_PARENT", Variant(kTeam)}}),
       [](TMatrix& m, TCaller, const TCall& call, const TAnswer&) { Ask(m.Root(), R::GranteeRelationDelete, call); }},
      {R::GranteeRelationDelete, "", "removing a member needs w on the group", "NNNYL",
       [](TMatrix& m, TCaller) {
         TCall call{{{"GRANTEE", Variant(kBystander)}, {"GRANTEE_PARENT", Variant(kTeam)}}};
         // Root adds the membership that the caller is to remove. After a refusal it is still
         // there, and the cleanup takes it away so that this step can succeed for the next caller.
         Must(m.Root(), R::GranteeRelationAdd, call);
         return call;
       },
       [](TMatrix& m, TCaller, const TCall& call, const TAnswer&) { Ask(m.Root(), R::GranteeRelationDelete, call); }},
      {R::GranteePasswordChange, "", "changing a password needs p on that grantee", "NNNYL",
       Fixed({{"ID", Variant(kBystander)},
              {"PWD", Variant(CryptPassword(kPassword))},
              {"OLD_PWD", Variant(CryptPassword(kPassword))}})},
      {R::GranteePasswordReset,
       "",
       "only members of the administrators reset passwords",
       "NNNYL",
       Fixed({{"ID", Variant(kBystander)}, {"PWD", Variant(CryptPassword(kPassword))}}),
       {},
       "Only members of Administrators group can reset password!"},
      {R::GranteeLanguageChange, "one's own", "one's own language is one's own affair", "YYYYL",
       [](TMatrix& m, TCaller who) {
         return TCall{{{"ID", Variant(m.CallerID(who))}, {"LANG", Variant("de")}}};
       }},
      {R::GranteeLanguageChange, "another's", "another grantee's language needs w on the grantee class", "NNNYL",
       Fixed({{"ID", Variant(kBystander)}, {"LANG", Variant("fr")}})},

      // ---- records, remarks and locks (the notes; the record is the owner's)
      {R::RecordRead, "", "reading records needs access on the class", "NUUUL", Fixed({{"CLS", Variant(kNotes)}})},
      {R::RecordAdd, "", "a new record needs c, which the class's list gives all users", "NYYYL",
       [](TMatrix& m, TCaller) {
         return TCall{{{"CLS", Variant(kNotes)},
                       {"ID", Variant(m.NewID())},
                       {"fields", Variant(Fields({{"TITLE", Variant("added")}}))}}};
       }},
      {R::RecordEdit, "", "a change needs w on the record, which the class's list gives all users", "NYYYL",
       Fixed({{"CLS", Variant(kNotes)},
              {"ID", Variant(kRecord)},
              {"fields", Variant(Fields({{"TITLE", Variant("edited")}}))}})},
      {R::RecordDelete, "", "a delete needs d on the record, which only the owner's own list gives", "NNYYL",
       ownersRecord},
      {R::RecordReplace, "", "a replace needs w on the record and changes nothing", "NUUUL",
       Fixed({{"CLS", Variant(kNotes)}, {"ID", Variant(kRecord)}, {"NEW_ID", Variant(RecordID(0xC0, 0, 1))}})},
      {R::RecordMarkread, "", "marking a record read needs access on it: the owner's", "NNYYL",
       Fixed(notesRecord(kRecord))},
      {R::RecordFinalize, "", "finalizing needs f on the record, which only the owner's own list gives", "NNYYL",
       ownersRecord},
      {R::RecordGet, "by class", "reading a record needs access on it: the owner's", "NNUUL",
       Fixed({{"CLS", Variant(kNotes)}, {"includeArchive", Variant(false)}, {"ID", Variant(kRecord)}})},
      {R::RecordGet, "by storage",
       "read by storage, the record's rights decide what comes back, access on its class after", "EEUUL",
       [](TMatrix& m, TCaller) {
         // Sends a storage and no class, so the request is answered from the record's rights. A
         // caller without access gets a success with no records, the letter E, where the row by
         // class refuses him.
         return TCall{{{"storage", Variant(m.SystemStorage())}, {"ID", Variant(kRecord)}}};
       }},
      {R::RecordLock, "", "locking needs w at class level on the class of each entry", "NYYYL",
       [](TMatrix& m, TCaller) {
         return TCall{{{"locks", Variant(m.LockList(kNotesID, kRecord))}}};
       },
       [](TMatrix& m, TCaller who, const TCall& call, const TAnswer&) { Ask(m.Caller(who), R::RecordUnlock, call); }},
      {R::RecordLock,
       "of an unknown class",
       "an entry whose class the node does not know is refused",
       "NNNNL",
       [](TMatrix& m, TCaller) {
         // An id that belongs to no class of the node. The row carries a message, so an N answer
         // must also hold this text, which sets it apart from a refusal for lack of w.
         return TCall{{{"locks", Variant(m.LockList(RecordID(0xC1, 0, 1), kRecord))}}};
       },
       {},
       "Unknown data class"},
      {R::RecordUnlock, "forced, of the owner's lock",
       "a forced unlock is an administrator's: others release their own locks only", "UUYYL", relockByOwner,
       unlockByOwner},
      {R::StatsLockedrecords, "", "the lock list names every session's computer: administrators only", "NNNUL",
       Fixed({})},
      {R::RecordRemarkRead, "", "remarks need access on the record", "NNUUL", Fixed(notesRecord(kRecord))},
      {R::RecordRemarkAdd, "", "a remark needs access on the record", "NNYYL",
       [](TMatrix& m, TCaller) {
         return TCall{
             {{"CLS", Variant(kNotes)}, {"ID", Variant(kRecord)}, {"DAT", Date(m)}, {"NOTE", Variant("noted")}}};
       }},
      {R::RecordRemarkDelete, "the owner's remark", "a remark is deleted by its author or an administrator", "NNYYL",
       remarkBy(Owner)},
      {R::RecordRemarkDelete, "an administrator's remark", "a remark is deleted by its author or an administrator",
       "NNNYL", remarkBy(Admin)},

      // ---- SQL and the queries of a transaction
      {R::RecordQueryRunsql, "", "SQL needs sql on the grantee class", "NNNUL",
       [](TMatrix& m, TCaller) {
         // Reads the setting that Build wrote. A plain select changes nothing, so the row can use
         // U and have the state compared for the administrator too.
         return TCall{{{"storage", Variant(m.SystemStorage())},
                       {"sql", Variant("select NAME from SYS$META where NAME = 'anonymous-login'")}}};
       }},
      {R::RecordQueryRunproc, "",
       "a stored procedure needs sql on the grantee class (there is no such procedure: the storage's own error)",
       "NNNPL",
       [](TMatrix& m, TCaller) {
         return TCall{{{"storage", Variant(m.SystemStorage())}, {"sql", Variant("RM_NO_PROCEDURE")}}};
       }},
      {R::RecordQuerySqls, "", "a query needs access on every class it names", "NUUUL",
       [](TMatrix& m, TCaller who) {
         return TCall{
             {{"sqls", Variant(SecuredSelect(m.CallerID(who))->ToString())}, {"storage", Variant(m.SystemStorage())}}};
       }},
      {R::RecordQuerySelect, "", "a query needs access on every class it names", "NUUUL",
       [](TMatrix& m, TCaller who) {
         TRef<TSentQuery> query = SecuredSelect(m.CallerID(who));
         return TCall{{{"select", Variant::FromInterface(static_cast<IQuery*>(query.get()))},
                       {"storage", Variant(m.SystemStorage())},
                       {"selectMany", Variant(false)}}};
       }},
      {R::RecordQueryExists, "", "a query needs access on every class it names", "NUUUL",
       [](TMatrix& m, TCaller who) {
         TRef<TSentQuery> query = SecuredSelect(m.CallerID(who));
         return TCall{{{"select", Variant::FromInterface(static_cast<IQuery*>(query.get()))},
                       {"storage", Variant(m.SystemStorage())}}};
       }},
      {R::RecordQueryInsert, "", "an insert needs c on the class, which the spare class's list gives all users",
       "NYYYL",
       [](TMatrix& m, TCaller) {
         const std::string id = m.NewID();
         return TCall{{{"insert", Variant(QueryText(kSpare,
                                                    [&](TSentQuery& q) {
                                                      q.Insert(std::vector<TParameterRec>{
                                                          Parameter("ID", Variant(id)),
                                                          Parameter("TITLE", Variant("inserted"))});
                                                    }))},
                       {"storage", Variant(m.SystemStorage())}}};
       }},
      {R::RecordQueryUpdate, "",
       "records of a class with record-level security are updated by a query only for an administrator", "NNNYL",
       [](TMatrix& m, TCaller) {
         return TCall{{{"update", Variant(QueryText(kNotes,
                                                    [](TSentQuery& q) {
                                                      q.Where("ID", coEqual, Variant(kRecord), {})
                                                          ->Update(std::vector<TParameterRec>{
                                                              Parameter("TITLE", Variant("updated"))});
                                                    }))},
                       {"storage", Variant(m.SystemStorage())}}};
       }},
      {R::RecordQueryDelete, "",
       "records of a class with record-level security are deleted by a query only for an administrator", "NNNYL",
       [](TMatrix& m, TCaller) {
         // A record made for this call, since the administrator's delete really removes it. The
         // update row above can use the shared record, where a new title does no harm.
         const std::string id = m.OwnersRecord();
         return TCall{
             {{"delete",
               Variant(QueryText(kNotes, [&](TSentQuery& q) { q.Where("ID", coEqual, Variant(id), {})->Delete(); }))},
              {"storage", Variant(m.SystemStorage())}}};
       }},

      // ---- documents and their files (the document is the owner's)
      {R::DocumentAdd, "without files", "a new document needs c, which the class's list gives all users", "NYYYL",
       [](TMatrix& m, TCaller) {
         return TCall{{{"CLS", Variant(kDocs)}, {"ID", Variant(m.NewID())}, {"CHECKIN", Variant(true)}}};
       }},
      {R::DocumentAdd, "with a file",
       "a new document with files also needs fc on it, which the class's list gives nobody", "NNNYL",
       [](TMatrix& m, TCaller) {
         return WithFile(TCall{{{"CLS", Variant(kDocs)}, {"ID", Variant(m.NewID())}, {"CHECKIN", Variant(true)}}}, m);
       }},
      {R::DocumentEdit, "without files", "a change needs w on the document, which the class's list gives all users",
       "NYYYL",
       [](TMatrix& m, TCaller) {
         // VER is the id of the document because its first version goes by that id. The row sends
         // no files, so w alone decides.
         return TCall{{{"CLS", Variant(kDocs)},
                       {"ID", Variant(m.Document())},
                       {"VER", Variant(m.Document())},
                       {"fields", Variant(Fields({{"TITLE", Variant("changed")}}))}}};
       }},
      {R::DocumentEdit, "with a file",
       "a change of files also needs fw on the document, which only the owner's own list gives", "NNYYL",
       [](TMatrix& m, TCaller) {
         return WithFile(
             TCall{{{"CLS", Variant(kDocs)}, {"ID", Variant(m.Document())}, {"VER", Variant(m.Document())}}}, m);
       }},
      {R::DocumentDelete, "", "a delete needs d on the document, which only the owner's own list gives", "NNYYL",
       [](TMatrix& m, TCaller) {
         return TCall{{{"CLS", Variant(kDocs)}, {"ID", Variant(m.OwnersDocument())}}};
       }},
      {R::DocumentCheckout, "", "a check-out needs w on the document", "NYYYL",
       [](TMatrix& m, TCaller) {
         return TCall{{{"CLS", Variant(kDocs)},
                       {"ID", Variant(m.Document())},
                       {"VER", Variant(m.Document())},
                       {"WVER", Variant(m.NewID())},
                       {"CAPT", Variant("")}}};
       },
       [undoCheckOut](TMatrix& m, TCaller who, const TCall& call, const TAnswer& answer) {
         // Counted from 0, the fourth parameter of the call is WVER, the id of the working version
         // after CLS, ID and VER. The undo names the check-out by it, without VER and CAPT.
         TCall undo{{{"CLS", Variant(kDocs)}, {"ID", Variant(m.Document())}, call.Params[3]}};
         undoCheckOut(m, who, undo, answer);
       }},
      {R::DocumentCheckin, "", "a check-in needs w on the document", "NYYYL",
       [checkedOutBy](TMatrix& m, TCaller who) {
         // The caller checks out for himself where he may. The anonymous user and the stranger
         // cannot, so the owner does it for them; otherwise the preparation would throw before
         // their check-in could be refused.
         TCall call = checkedOutBy(who == Anonymous || who == Stranger ? Owner : who)(m, who);
         call.Params.emplace_back("MAJOR", Variant(2));
         // The minor number comes from the counter and so differs for each caller: at 57 the
         // version checked in is 2.57, and no two check-ins of the shared document claim the same
         // number.
         call.Params.emplace_back("MINOR", Variant(static_cast<int32_t>(m.Next())));
         return call;
       },
       [undoCheckOut](TMatrix& m, TCaller who, const TCall& call, const TAnswer& answer) {
         // Keeps CLS, ID and WVER and drops MAJOR and MINOR. After an allowed check-in there is
         // nothing left to undo, and the failures are ignored; after a refused one this releases
         // the document.
         TCall undo{{call.Params[0], call.Params[1], call.Params[2]}};
         undoCheckOut(m, who, undo, answer);
       }},
      {R::DocumentUndocheckout, "the owner's check-out",
       "a check-out is undone, with w, by the grantee who checked out or an administrator", "NNYYL",
       checkedOutBy(Owner), undoCheckOut},
      {R::DocumentFinalize, "", "finalizing versions needs f on the document, which only the owner's own list gives",
       "NNYYL",
       [](TMatrix& m, TCaller) {
         // VERS takes a list of versions; the document's id stands for its single version.
         // Finalizing is meant to last, so the shared document is spared.
         const std::string id = m.OwnersDocument();
         return TCall{{{"CLS", Variant(kDocs)}, {"ID", Variant(id)}, {"VERS", Variant(id)}}};
       }},
      {R::DocumentPack, "", "packing versions needs w on the document", "NYYYL",
       [](TMatrix& m, TCaller) {
         const std::string id = m.OwnersDocument();
         return TCall{{{"CLS", Variant(kDocs)}, {"ID", Variant(id)}, {"VERS", Variant(id)}}};
       }},
      {R::DocumentVersions, "", "the versions need access on the document: the owner's", "NNUUL", document},
      {R::DocumentFiles, "", "file reads need fa on the class, which its list gives nobody", "NNNUL",
       [](TMatrix& m, TCaller) {
         return TCall{{{"CLS", Variant(kDocs)}, {"VER", Variant(m.Document())}}};
       }},
      {R::DocumentFileVersions, "", "file reads need fa on the class, which its list gives nobody", "NNNUL",
       [](TMatrix& m, TCaller) {
         // ID is the id of the file here, not that of the document, as the request asks for the
         // versions of one file.
         return TCall{{{"CLS", Variant(kDocs)}, {"ID", Variant(m.FileID())}}};
       }},
      {R::DocumentFile, "", "file reads need fa on the class, which its list gives nobody", "NNNUL",
       [](TMatrix& m, TCaller) {
         return TCall{{{"CLS", Variant(kDocs)}, {"ARCHID", Variant(m.ArchiveID())}}};
       }},

      // ---- applications and web files
      {R::App, "",
       "running an application needs x on it, which the application class gives all users; past the check a node "
       "without a runner answers that the command is not installed",
       "NPPPL",
       Fixed({{"ID", Variant(RecordID(0xA9, 0, 1))},
              {"NAME", Variant("")},
              {"ARGS", Variant("{}")},
              {"WAIT", Variant(true)}})},
      {R::AppAny, "", "an application's web files are served over HTTP only", "HHHHL", Fixed({})},
      {R::Any, "", "the files below WebRoot are served over HTTP only", "HHHHL", Fixed({})},
      {R::WebAny, "", "the files below WebStatic are served over HTTP only", "HHHHL", Fixed({})},
      {R::Resetapprunner, "", "resetting the application runners is for administrators and developers", "NNNYL",
       Fixed({})},

      // ---- rights on objects (the owner's record)
      {R::RightRead, "", "the rights on an object are told only to one with access on it", "NNUUL",
       Fixed({{"CLASS", Variant(kNotes)}, {"ID", Variant(kRecord)}})},
      {R::RightGrant, "", "granting needs m on the object, which only the owner's own list gives", "NNYYL",
       Fixed({{"CLASS", Variant(kNotes)},
              {"ID", Variant(kRecord)},
              {"GRANTEE", Variant(kBystander)},
              {"ACL", Variant("owner:Full;bystander:c")}}),
       [](TMatrix& m, TCaller, const TCall&, const TAnswer&) {
         // Root takes the bystander's right away again and restores the list to the owner alone,
         // so that the next caller starts from the same rights on the record.
         Ask(m.Root(), R::RightRevoke,
             {{{"CLASS", Variant(kNotes)},
               {"ID", Variant(kRecord)},
               {"GRANTEE", Variant(kBystander)},
               {"ACL", Variant("owner:Full")}}});
       }},
      {R::RightRevoke, "", "revoking needs m on the object, which only the owner's own list gives", "NNYYL",
       [](TMatrix& m, TCaller) {
         // Root grants first, so that there is something to revoke. The ACL sent with the revoke
         // is the list as it should be afterwards, with the owner's entry alone.
         Must(m.Root(), R::RightGrant,
              {{{"CLASS", Variant(kNotes)},
                {"ID", Variant(kRecord)},
                {"GRANTEE", Variant(kBystander)},
                {"ACL", Variant("owner:Full;bystander:c")}}});
         return TCall{{{"CLASS", Variant(kNotes)},
                       {"ID", Variant(kRecord)},
                       {"GRANTEE", Variant(kBystander)},
                       {"ACL", Variant("owner:Full")}}};
       },
       [](TMatrix& m, TCaller, const TCall& call, const TAnswer&) { Ask(m.Root(), R::RightRevoke, call); }},

      // ---- settings and the node's lists
      {R::SettingsRead, "", "everyone reads the settings, the rows of secrets only administrators", "UUUUL", Fixed({})},
      {R::SettingsUpdate,
       "",
       "changing the settings is an administrator's",
       "RRRYL",
       Fixed({{"NAME", Variant("rm-setting")}, {"VAL", Variant("x")}}),
       {},
       "You must be Administrator to change server settings."},
      {R::SettingsDelete,
       "",
       "deleting settings is an administrator's",
       "RRRYL",
       [](TMatrix& m, TCaller) {
         // Written again for each caller, because the administrator's call removes it. It is in
         // place before the state is read, so a refused delete has to leave it there.
         Must(m.Root(), R::SettingsUpdate, {{{"NAME", Variant("rm-gone")}, {"VAL", Variant("x")}}});
         return TCall{{{"NAME", Variant("rm-gone")}}};
       },
       {},
       "You must be Administrator to delete server settings."},
      {R::StatsLoggedusers, "", "the list of logged-in users names every computer: administrators only", "NNNUL",
       Fixed({})},
      {R::MailCheck, "", "no operation of the node serves it", "XXXXL", Fixed({})},
      {R::MailSend, "", "no operation of the node serves it", "XXXXL", Fixed({})},
      {R::StatsLogs, "", "no operation of the node serves it", "XXXXL", Fixed({})},
      {R::ModuleAny, "", "no operation of the node serves it", "XXXXL", Fixed({})},

      // ---- saved searches (the search is the owner's)
      {R::SearchRead, "one's own", "reading one's own searches needs c on the search class", "NUUUL",
       [](TMatrix& m, TCaller who) {
         return TCall{{{"GRANTEE", Variant(m.CallerID(who))}}};
       }},
      {R::SearchRead, "the owner's", "another grantee's searches are an administrator's", "NNUUL",
       Fixed({{"GRANTEE", Variant(kOwner)}})},
      {R::SearchAdd, "", "a search needs c on the search class, which all users hold", "NYYYL",
       [](TMatrix& m, TCaller) { return m.SearchCall(m.NewID(), "another search"); }},
      {R::SearchEdit, "", "a change needs w on the search, which only the owner's own list gives", "NNYYL",
       [](TMatrix& m, TCaller) { return m.SearchCall(kSearch, "the owner's search"); }},
      {R::SearchDelete, "", "a delete needs d on the search, which only the owner's own list gives", "NNYYL",
       [](TMatrix& m, TCaller) {
         return TCall{{{"ID", Variant(m.OwnersSearch())}}};
       }},
      {R::SearchDefinition, "", "a definition needs access on the search: the owner's", "NNUUL",
       Fixed({{"ID", Variant(kSearch)}})},
      {R::SearchDefinitionSet, "", "a new definition needs w on the search", "NNYYL",
       Fixed({{"ID", Variant(kSearch)}, {"DEFINITION", Variant(std::string("[]"))}})},

      // ---- generators
      {R::GeneratorRead, "", "generators are read by a logged-in user other than anonymous", "NUUUL", Fixed({})},
      {R::GeneratorNext, "", "a next value is drawn by a logged-in user other than anonymous", "NYYYL",
       Fixed({{"NAME", Variant(kGeneratorName)}})},
      {R::GeneratorAdd, "", "adding a generator needs s on the grantee class", "NNNYL",
       [](TMatrix& m, TCaller) {
         return TCall{{{"ID", Variant(m.NewID())},
                       {"NAME", Variant("RM_G" + std::to_string(m.Next()))},
                       {"CODE", Variant("")},
                       {"STARTWITH", Variant(1)},
                       {"INCREMENTBY", Variant(1)}}};
       }},
      {R::GeneratorEdit, "", "changing a generator needs s on the grantee class", "NNNYL",
       Fixed({{"ID", Variant(kGenerator)},
              {"NAME", Variant(kGeneratorName)},
              {"CODE", Variant("")},
              {"STARTWITH", Variant(1)},
              {"INCREMENTBY", Variant(1)}})},
      {R::GeneratorDelete, "", "deleting a generator needs s on the grantee class", "NNNYL",
       [](TMatrix& m, TCaller) {
         // The whole description is needed to add the generator; the delete then sends its first
         // two parameters, ID and NAME. Their order in this list therefore matters.
         TCall call{{{"ID", Variant(m.NewID())},
                     {"NAME", Variant("RM_G" + std::to_string(m.Next()))},
                     {"CODE", Variant("")},
                     {"STARTWITH", Variant(1)},
                     {"INCREMENTBY", Variant(1)}}};
         Must(m.Root(), R::GeneratorAdd, call);
         return TCall{{call.Params[0], call.Params[1]}};
       }},

      // ---- storages, the attachments of classes and their schemas
      {R::StorageRead, "every storage", "every logged-in grantee but anonymous reads the storages", "NUUUL", Fixed({})},
      {R::StorageRead, "a class's", "every logged-in grantee but anonymous reads the storages", "NUUUL",
       Fixed({{"CLS", Variant(kNotesID)}})},
      {R::StorageAdd, "", "adding a storage needs s on the grantee class", "NNNYL",
       [](TMatrix& m, TCaller) { return TCall{m.StorageParams(m.NewID(), "RMSTORE" + std::to_string(m.Next()))}; },
       [](TMatrix& m, TCaller, const TCall& call, const TAnswer&) {
         // Params[0] is the ID, all that the delete needs. Where the add was refused there is no
         // such storage, and the error is ignored.
         Ask(m.Root(), R::StorageDelete, {{call.Params[0]}});
       }},
      {R::StorageEdit, "", "changing a storage needs s on the grantee class", "NNNYL",
       [](TMatrix& m, TCaller) { return TCall{m.StorageParams(kStorage, kStorageName)}; }},
      {R::StorageDelete, "", "deleting a storage needs s on the grantee class", "NNNYL",
       [](TMatrix& m, TCaller) {
         const std::string id = m.NewID();
         Must(m.Root(), R::StorageAdd, {m.StorageParams(id, "RMSTORE" + std::to_string(m.Next()))});
         return TCall{{{"ID", Variant(id)}}};
       }},
      {R::StorageTestDb, "", "a connection test reaches a storage with its stored credentials: s on the grantee class",
       "NNNYL", Fixed({{"ID", Variant(kStorage)}})},
      {R::StorageTestFile, "",
       "a connection test reaches a storage with its stored credentials: s on the grantee class (the storage has no "
       "file "
       "storage: the test's own error)",
       "NNNPL", Fixed({{"ID", Variant(kStorage)}})},
      {R::StorageBackupDb, "", "a backup needs s on the grantee class (no driver makes one: the row says so)", "NNNPL",
       [](TMatrix& m, TCaller) {
         return TCall{{{"ID", Variant(kStorage)}, {"PATH", Variant(m.Node().Folder() + "/backup")}}};
       }},
      {R::StorageBackupFile, "", "a backup needs s on the grantee class (no driver makes one: the row says so)",
       "NNNPL",
       [](TMatrix& m, TCaller) {
         return TCall{{{"ID", Variant(kStorage)}, {"PATH", Variant(m.Node().Folder() + "/backup")}}};
       }},
      {R::ClassstorageAttach, "", "attaching a class needs s on the grantee class", "NNNYL",
       Fixed({{"CLS", Variant(kSpare)},
              {"STORAGE", Variant(kStorageName)},
              {"CREATESCH", Variant(true)},
              {"ACTV", Variant(true)}}),
       [](TMatrix& m, TCaller, const TCall&, const TAnswer&) {
         // Returns the spare class to its detached state. DELETESCH removes the tables as well,
         // since the next attachment asks for them to be created anew.
         Ask(m.Root(), R::ClassstorageDetach,
             {{{"CLS", Variant(kSpare)}, {"STORAGE", Variant(kStorageName)}, {"DELETESCH", Variant(true)}}});
       }},
      {R::ClassstorageDetach, "", "detaching a class needs s on the grantee class", "NNNYL",
       [](TMatrix& m, TCaller) {
         Must(m.Root(), R::ClassstorageAttach,
              {{{"CLS", Variant(kSpare)},
                {"STORAGE", Variant(kStorageName)},
                {"CREATESCH", Variant(true)},
                {"ACTV", Variant(true)}}});
         return TCall{{{"CLS", Variant(kSpare)}, {"STORAGE", Variant(kStorageName)}, {"DELETESCH", Variant(true)}}};
       },
       [](TMatrix& m, TCaller, const TCall& call, const TAnswer&) { Ask(m.Root(), R::ClassstorageDetach, call); }},
      {R::ClassstorageCreate, "", "creating a class's tables needs s on the grantee class", "NNNYL",
       [](TMatrix& m, TCaller) {
         TParams params = Storage(m, kNotes);
         params.emplace_back("SCHEMA", Variant(0));
         return TCall{params};
       }},
      {R::ClassstorageCreateddl, "", "the DDL of a class's tables needs s on the grantee class", "NNNUL",
       [](TMatrix& m, TCaller) {
         TParams params = Storage(m, kNotes);
         params.emplace_back("SCHEMA", Variant(1));
         return TCall{params};
       }},
      {R::ClassstorageAlterddl, "", "the DDL of a class's changes needs s on the grantee class", "NNNUL",
       [](TMatrix& m, TCaller) {
         TParams params = Storage(m, kNotes);
         params.emplace_back("SCHEMA", Variant(1));
         return TCall{params};
       }},
      {R::ClassstorageUpdate, "", "an attachment's change needs s on the grantee class", "NNNYL",
       [](TMatrix& m, TCaller) {
         TParams params = Storage(m, kNotes);
         // Sends the value that the attachment already has from Build, so the notes stay active on
         // the system storage for the rows that follow.
         params.emplace_back("ACTV", Variant(true));
         return TCall{params};
       }},
      {R::ClassstorageAlter, "", "altering a class's tables needs s on the grantee class", "NNNYL",
       freshClassOnStorage},
      {R::ClassstorageDrop, "", "dropping parts of a class's tables needs s on the grantee class", "NNNYL",
       freshClassOnStorage},
      {R::ClassstorageRebuild, "", "rebuilding a class's tables needs s on the grantee class", "NNNYL",
       freshClassOnStorage},
      {R::ClassstorageVerify, "", "verifying a class's tables needs s on the grantee class", "NNNUL",
       [](TMatrix& m, TCaller) { return TCall{Storage(m, kNotes)}; }},
      {R::ClassstorageDocumentschema, "",
       "a class's document tables need s on the grantee class (the conversion of a derived class's records "
       "fails: the service's own error)",
       "NNNPL", [](TMatrix& m, TCaller) { return TCall{Storage(m, kDocs)}; }},
      {R::ClassstorageAccessschema, "",
       "a class's access table needs s on the grantee class (the hierarchy's root has it: the storage's error)",
       "NNNPL", [](TMatrix& m, TCaller) { return TCall{Storage(m, kNotes)}; }},
      {R::DataclassSchemaRead, "", "reading a class's schema is administering storages: s on the grantee class",
       "NNNUL",
       [](TMatrix& m, TCaller) {
         return TCall{{{"SCHCLS", Variant(kNotes)}, {"SCHSTORAGE", Variant(m.SystemStorage())}}};
       }},
      {R::DataclassSchemaWrite, "", "changing a class's schema is administering storages: s on the grantee class",
       "NNNYL",
       [](TMatrix& m, TCaller) {
         // An empty set of changes: the right is tested on a request that the service accepts,
         // without altering the notes' tables.
         return TCall{
             {{"SCHCLS", Variant(kNotes)}, {"SCHSTORAGE", Variant(m.SystemStorage())}, {"SCHDATA", Variant("{}")}}};
       }},
      {R::DataclassSchemaDdl, "", "the DDL of a class's schema is administering storages: s on the grantee class",
       "NNNYL",
       [](TMatrix& m, TCaller) {
         return TCall{
             {{"SCHCLS", Variant(kNotes)}, {"SCHSTORAGE", Variant(m.SystemStorage())}, {"SCHDATA", Variant("{}")}}};
       }},

      // ---- data classes (the notes' list gives all users c and w)
      {R::DataclassAdd, "", "a new class needs c on the class of classes", "NNNYL",
       [](TMatrix& m, TCaller) {
         const std::string name = "RMNEW" + std::to_string(m.Next());
         return TCall{
             {{"ID", Variant(m.NewID())},
              {"fields",
               Variant(Fields(
                   {{"BASE", Variant("")}, {"NAME", Variant(name)}, {"LABEL", Variant(name)}, {"FLAGS", Variant(0)}}))},
              {"definition", Variant(ClassDefinitionText(name, {{"TITLE", DT::dtVarString, 40}}))}}};
       }},
      {R::DataclassEdit, "", "changing a class needs w on it, which the notes' list gives all users", "NYYYL",
       [](TMatrix& m, TCaller) {
         // Sends the base, name, flags and definition that Build gave the class. Plain users are
         // allowed this change, and anything different would alter the class under the rows that
         // follow.
         return TCall{{{"ID", Variant(kNotesID)},
                       {"fields", Variant(Fields({{"BASE", Variant("SYS$DATA")},
                                                  {"NAME", Variant(kNotes)},
                                                  {"LABEL", Variant(kNotes)},
                                                  {"FLAGS", Variant((1 << 10) | (1 << 12))}}))},
                       {"definition", Variant(m.NotesDefinition())}}};
       }},
      {R::DataclassDelete, "", "deleting a class needs d on it", "NNNYL",
       [](TMatrix& m, TCaller) {
         std::string name;
         const std::string id = m.NewClass(&name);
         return TCall{{{"ID", Variant(id)}, {"NAME", Variant(name)}}};
       }},
      {R::DataclassMetadata, "of the notes", "a class's texts need access on it", "NUUUL",
       Fixed({{"ID", Variant(kNotesID)}})},
      {R::DataclassMetadata, "of every class", "every logged-in grantee reads the texts of every class", "UUUUL",
       Fixed({})},
      {R::DataclassMetadataSet, "", "new texts of a class need w on it", "NYYYL",
       [](TMatrix& m, TCaller) {
         return TCall{{{"ID", Variant(kNotesID)},
                       {"definition", Variant(m.NotesDefinition())},
                       {"layout", Variant("")},
                       {"SCRIPT", Variant("")}}};
       }},
      {R::DataclassScript, "", "a class's script needs w on it", "NYYYL",
       Fixed({{"ID", Variant(kNotesID)}, {"SCRIPT", Variant("")}})},
      {R::DataclassDependencyRead, "", "a class's dependencies need access on it", "NUUUL",
       Fixed({{"CLASS_NAME", Variant(kNotes)}, {"DEPEND_RELATION", Variant(0)}})},
      {R::DataclassDependencyEdit, "", "changing a class's dependency needs w on it", "NYYYL",
       Fixed({{"LABEL", Variant("doc")},
              {"JS", Variant("doc")},
              {"CLASS_NAME", Variant(kNotes)},
              {"FIELD_NAME", Variant("TITLE")},
              {"REF_CLASS_NAME", Variant(kDocs)},
              {"REF_FIELD_NAME", Variant("ID")},
              {"REF_TYPE", Variant(0)},
              {"DEPEND_RELATION", Variant(0)},
              {"POS", Variant(0)}})},

      // ---- last, since it ends the second session
      {R::Message, "ending another session", "the end-session message is an administrator's", "NNNYL",
       [](TMatrix& m, TCaller) {
         // The callers come in the order of TCaller: three are refused while the session still
         // stands, then the administrator ends it. The stranger comes after that, but he is
         // refused for the missing login before the session named in his call matters.
         return TCall{{{"session", Variant(m.SecondSession())}, {"message", Variant(TMatrix::Message(100001))}}};
       }},
  };
}

// Checks one answer against its letter; the state is compared by the caller.
void ExpectAnswer(char expected, const TRow& row, int32_t code, const TAnswer& answer) {
  // Uses EXPECT and not ASSERT, so that one wrong answer is recorded and the remaining callers and
  // rows still run. Y and U are the same here; what sets them apart is the comparison of the state
  // in RunMatrix.
  const std::string error = answer.Error;
  switch (expected) {
    case 'Y':
    case 'U': EXPECT_TRUE(answer.Success) << error; break;
    case 'E':
      EXPECT_TRUE(answer.Success) << error;
      // Counts the records of each set and not the sets: an answer that holds an empty data set is
      // as good as one without any.
      for (const TRef<TData>& set : answer.Sets) EXPECT_EQ(set->GetRecordsCount(), 0);
      break;
    case 'N':
      EXPECT_TRUE(answer.Denied) << (answer.Success ? "allowed" : error);
      // An N row accepts a message that contains the text, while R below asks for exactly that
      // text. N already has the error class to go by; R has nothing but the message.
      if (!row.Message.empty()) {
        EXPECT_NE(error.find(row.Message), std::string::npos) << error;
      }
      break;
    case 'R':
      EXPECT_FALSE(answer.Success);
      EXPECT_EQ(error, row.Message);
      break;
    // Success and any error other than a denied access both pass: the row is about the rights
    // check alone, and the service may still fail for reasons of its own.
    case 'P': EXPECT_FALSE(answer.Denied) << error; break;
    case 'X':
      EXPECT_EQ(error,
                "Request " + std::to_string(code) + " (" + RequestPath(code) + ") is not supported by this server");
      break;
    case 'H':
      EXPECT_EQ(error,
                "The request " + std::to_string(code) + " (" + RequestPath(code) + ") is served over HTTP only.");
      break;
    case 'L':
      EXPECT_TRUE(answer.Denied) << (answer.Success ? "allowed" : error);
      // The text is compared too, because a logged-in user without the right also gets
      // EAccessDenied. The text shows that the call was stopped for the missing login.
      EXPECT_EQ(error, kLoginNeededText);
      break;
    // A mistyped letter fails the test instead of passing unchecked.
    default: ADD_FAILURE() << "the letter " << expected << " means nothing";
  }
}

// The whole matrix on one node of that configuration.
void RunMatrix(const std::string& config, bool postgres) {
  const auto started = std::chrono::steady_clock::now();
  THostNode::RegisterClientTables();
  const std::vector<TRow> rows = Rows();

  // Every code of the host's table has a row, and every row a code of it.
  std::set<int32_t> codes, covered;
  // The codes come from two places, the table of requests and the registered handlers. A code
  // found in just one of them needs a row as well.
  for (const TRequestMapping& mapping : RequestTable()) codes.insert(mapping.ID);
  for (const auto& entry : RequestHandlers()) codes.insert(entry.first);
  for (const TRow& row : rows) {
    covered.insert(row.Code);
    // The letters are picked by the caller's number further down, so each row needs exactly five
    // of them, in the order of TCaller.
    EXPECT_EQ(std::string(row.Expected).size(), size_t{kCallers}) << row.Code << " " << row.Case;
  }
  for (int32_t code : codes) EXPECT_TRUE(covered.count(code)) << "request " << code << " has no row in the matrix";
  // The opposite check: a code that was dropped from the host would otherwise leave a row here
  // that tests nothing.
  for (int32_t code : covered)
    EXPECT_TRUE(codes.count(code)) << "the matrix names request " << code << ", which the host does not know";

  THostNode node({.ExtraConfig = config});
  node.Start();
  TMatrix m(node, postgres);
  m.Build();
  for (const TRow& row : rows) {
    for (int who = 0; who < kCallers; ++who) {
      const TCaller caller = static_cast<TCaller>(who);
      const char expected = row.Expected[who];
      SCOPED_TRACE(std::to_string(row.Code) + " " + row.Case + " as the " + kCallerNames[who] + " (" + row.Rule + ")");
      // Has to come before the state is read, since it may create records, locks or check-outs
      // that would otherwise be taken for effects of the call.
      const TCall call = row.Prepare(m, caller);
      // The letters Y, P, X and H are not compared. For Y a change is often the very point, and
      // the state is then not read at all.
      const bool unchanged =
          expected == 'N' || expected == 'R' || expected == 'U' || expected == 'E' || expected == 'L';
      const TState before = unchanged ? m.State() : TState{};
      const TAnswer answer = Ask(m.Caller(caller), row.Code, call);
      ExpectAnswer(expected, row, row.Code, answer);
      if (unchanged) {
        // Compares the texts of the differences with an empty string, so a failure prints which
        // table, lock or session changed.
        EXPECT_EQ(Differences(before, m.State()), "");
      }
      // Comes after the second reading of the state, because what it undoes on the node would
      // otherwise count against the caller.
      if (row.Cleanup) row.Cleanup(m, caller, call, answer);
    }
  }
  // The node has to survive the whole matrix and end with exit code 0; what it wrote to its
  // standard error is shown if it does not.
  EXPECT_EQ(node.Stop(), 0) << node.StandardError();
  std::printf(
      "[ matrix   ] %zu rows, %d callers, %lld ms\n", rows.size(), int{kCallers},
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()));
}

#ifndef KS_RIGHTS_MATRIX_POSTGRES
TEST(HostRightsMatrix, EveryRequestCodeAnswersEachCallerAsTheRulesSay) { RunMatrix({}, false); }
#else
TEST(HostRightsMatrixOnPostgreSQL, EveryRequestCodeAnswersEachCallerAsTheRulesSay) {
  // The database has to exist before RunMatrix starts the node, which makes its system storage
  // there on its first start. The configuration lines name the database, the host of the cluster
  // and its user.
  test::Cluster().Execute("CREATE DATABASE ks_rights_matrix");
  RunMatrix("DataStorageDriver=kestrova.postgresql\nDataStorageName=ks_rights_matrix\nDataStorageHost=" +
                test::Cluster().SocketHost() + "\nDataStorageUserName=" + test::TPgTestCluster::Superuser() + "\n",
            true);
}
#endif

}  // namespace
}  // namespace kestrova
