// Host.Requests.cpp - the table from request code to operation: every row of the request table
// has a handler, here or in the file of its topic (Host.Requests.<Topic>.cpp, whose rows the table
// takes through its Add<Topic>Handlers), which reads the request's parameters, calls one operation
// of the request's session and writes its answer; a row no operation serves says that the node
// does not support it. Nothing falls through to the record's "not served" answer.
#include "Host.Requests.h"

#include <string>
#include <vector>

#include "Common.Condition.h"
#include "Common.Exception.h"
#include "Common.Interfaces.h"
#include "Common.NamedProperties.h"
#include "Common.Parameters.h"
#include "Common.RecordLockInfo.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.Variant.h"
#include "Common.ServerMessage.h"
#include "Common.Sorting.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Variants.h"
#include "Host.LoginDelays.h"
#include "Host.Requests.Support.h"
#include "Server.Interfaces.h"
#include "Socket.Request.h"

namespace kestrova {

namespace {

using namespace requests;

// The class name the errors raised in this file carry. The handlers are free functions, so each
// throw passes this name and its own method name by hand.
constexpr const char* kClassName = "TKSServerConnection";

// ---- the session and the node ----------------------------------------------------------------

// The client's keep-alive: the record's activity time and the session's last request time are
// stamped by ProcessRequest itself.
void KeepAlive(TKSServerConnection&, const TRef<IServerSession>&, IRequest&, IResponse& response) {
  // There is no operation to call, so the answer is the bare success mark. The session and the
  // request are left untouched here.
  Succeeded(response);
}

// The pattern of most handlers below: the session's operation runs first and Succeeded comes after
// it. An exception from the operation leaves the function before the response is marked, so a
// refused request does not carry a success.
void OpenedSessions(TKSServerConnection&, const TRef<IServerSession>& session, IRequest&, IResponse& response) {
  const std::string opened = session->CheckForOpenedSessions();
  Succeeded(response);
  response.GetResults()->Add("openedSessions", Variant(opened));
}

// The recheck is asked for on the session. The answer says only that the call returned, not what
// the scheduler found.
void SchedulerCheck(TKSServerConnection&, const TRef<IServerSession>& session, IRequest&, IResponse& response) {
  session->SchedulerRecheck();
  Succeeded(response);
}

// The success is written only once ServerRestart has returned, so the client gets this answer only
// if that call comes back instead of ending the process itself.
void Restart(TKSServerConnection&, const TRef<IServerSession>& session, IRequest&, IResponse& response) {
  session->ServerRestart();
  Succeeded(response);
}

// The properties travel as one text under "systemInfo", not as a result set, so the client has to
// parse that text to get a single property.
void ServerInfo(TKSServerConnection&, const TRef<IServerSession>& session, IRequest&, IResponse& response) {
  TRef<INamedProperties> info = session->ServerInfo();
  Succeeded(response);
  response.GetResults()->Add("systemInfo", Variant(info->ToString()));
}

// A peer node's login (it sends "loginRedirect" false) is never sent on, nor one the caller asks
// not to be, which a client following a redirect does: the peer it was sent to serves it, so that
// two lists naming each other do not bounce it. An HTTP login is served where it arrived, since an
// HTTP client follows no "loginRedirect". An empty address is no redirect.
std::string RedirectOf(TKSServerConnection& record, const TRef<IServerSession>& session, IRequest& request) {
  // An absent "loginRedirect" reads as true, so a client that sends nothing can be sent on. Only
  // an explicit false, or an HTTP record, stops it before the configuration is looked at.
  if (record.GetIsHTTP() || !Flag(request, "loginRedirect", true)) return {};
  IksServer* server = session->GetServer();
  TRef<IksServerConfiguration> config = server ? server->GetConfiguration() : TRef<IksServerConfiguration>();
  // With no load balancing configured the server is not asked for an address. A missing server or
  // configuration ends the same way, with the empty text that means "serve the login here".
  if (!config || config->LoadBalancing().empty()) return {};
  return server->LoadBalancingRedirect();
}

// A login that does not raise has three ends: redirected, refused or accepted. All three mark the
// request as succeeded, so the client must read "loginSuccess" to learn the outcome; the request's
// own success says only that it was handled.
void Login(TKSServerConnection& record, const TRef<IServerSession>& session, IRequest& request,
           IResponse& response) {
  TParameters* results = response.GetResults();
  // The redirect is decided before the credentials are read. A login sent on therefore checks no
  // password, counts as no failed attempt on this node and leaves the record's login as it was.
  if (const std::string redirect = RedirectOf(record, session, request); !redirect.empty()) {
    Succeeded(response);
    results->Add("loginSuccess", Variant(false));
    results->Add("loginRedirect", Variant(redirect));
    return;
  }
  // The name exactly as sent serves three purposes: the session's check, the key of the failure
  // delays, and the login kept on the record. Changing its form for one use would make the three
  // disagree.
  const std::string userName = Text(request, "username");
  std::string password = Text(request, "password");
  std::string clear;
  // The HTTP interface's own login carries the Basic password in clear; the session expects the
  // form a client scrambles.
  const bool webLogin = record.GetIsHTTP() && request.GetParams()->Exists("loginNoData");
  // The presence of "loginNoData" selects this path, not its value. Sent as false over HTTP it
  // still means a clear password here, while the Flag call at the end of the function reads the
  // value and then lets the data sets be attached.
  if (webLogin) {
    clear = password;
    password = CryptPassword(clear);
  } else {
    // From here on there are two forms: "password" goes to the session as the client sent it,
    // "clear" is for the record. When unscrambling fails, "clear" stays empty and the login still
    // goes on to GranteeLogin with the original text, so it ends like any other wrong password.
    try {
      clear = password.empty() ? std::string() : DecryptPassword(password);
    } catch (const std::exception&) {
      // The session refuses what does not unscramble, at the cost of any other refusal.
    }
  }
  const std::string computerUID = Text(request, "COMPUTER_UID");
  // The returned vector is also the verdict: empty means the login was refused, and at least one
  // result set means it was accepted. Wrong credentials are thus no exception here, which lets the
  // delay and the common error text be applied below.
  std::vector<TRef<IData>> data =
      session->GranteeLogin(Text(request, "serverHost"), userName, password, Text(request, "COMPUTER_NAME"),
                            computerUID, Text(request, "APP_TYP"));
  Succeeded(response);
  if (data.empty()) {
    // A record may already carry a login when a second one is tried. Clearing it on failure, as
    // Logout does, keeps the earlier user from staying on the record after a refused attempt.
    record.ClearLogin();
    results->Add("loginSuccess", Variant(false));
    // Repeated failures are answered later and later; the worker is free meanwhile.
    TRef<IksServerConfiguration> config = ServerOf(*session).GetConfiguration();
    // The failure is reported with the user name and the caller's address, and the value that
    // comes back is handed to the record as the delay of this answer. Without a configuration the
    // limit passed is 0.
    record.DelayAnswer(
        TLoginDelays::Node().Failed(userName, record.GetIPAddress(), config ? config->LoginDelayLimit() : 0));
    // The same text whatever was wrong, so that a caller learns why it failed but not which
    // user names exist.
    results->Add("loginError", Variant(std::string(kLoginFailedText)));
    return;
  }
  // Reached only with a non-empty result from GranteeLogin. The success is reported by user name,
  // so that the failures counted before a correct login can be settled.
  TLoginDelays::Node().Succeeded(userName);
  // The record gets the clear password, not the scrambled one the session was given. Both calls on
  // the record stay below the refusal's return, so that a refused login neither stores credentials
  // nor renews the ids.
  record.SetLogin(userName, clear, computerUID);
  record.RenewConnectionIDs();
  results->Add("loginSuccess", Variant(true));
  results->Add("sid", Variant(session->ID()));
  // With the flag true the answer ends at "sid" and the result sets are dropped. Otherwise they
  // follow as attachments in the order the session returned them, and since no name goes with them
  // here, that order is part of the protocol.
  if (Flag(request, "loginNoData")) return;
  for (const TRef<IData>& set : data) AttachResultSet(response, set);
}

// The session is logged out before the record. If GranteeLogOut raises, the record keeps its login
// and the two still agree about who is logged in.
void Logout(TKSServerConnection& record, const TRef<IServerSession>& session, IRequest&, IResponse& response) {
  session->GranteeLogOut();
  // The record's next requests find a session without grantee.
  record.ClearLogin();
  Succeeded(response);
}

// The message arrives as text and is rebuilt into an object before it is posted. An absent
// "session" is passed as -1 and not as 0, so that a client's own 0 stays distinct from no session
// named; an absent "user" or "host" is empty text.
void Message(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  TRef<TServerMessage> message = MakeRef<TServerMessage>();
  message->FromString(Text(request, "message"));
  session->PostServerMessage(Integer64(request, "session", -1), Text(request, "user"), Text(request, "host"),
                             TRef<IServerMessage>(message.get()), Flag(request, "propagated"));
  Succeeded(response);
}

// ---- transactions ----------------------------------------------------------------------------

// A transaction the session holds is the one asked for; any other id, or none, starts a new one
// with an id of its own, never another session's.
void TransactionStart(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                      IResponse& response) {
  // An absent id reads as 0. The lookup below is then skipped, and the request goes straight to a
  // new transaction.
  const int64_t asked = Integer64(request, "transactionId");
  TRef<ITransactions> transactions = session->Transactions();
  TRef<ITransaction> transaction = asked && transactions ? transactions->GetByID(asked) : TRef<ITransaction>();
  // A transaction that is held but no longer running is replaced as well. For example, asked for
  // 7: if 7 is held and running, the answer is 7; if 7 is unknown or already ended, a new one is
  // acquired and started, and its id, say 12, is answered. The client must go on with the id in
  // the answer, not with the one it sent.
  if (!transaction || !transaction->InTransaction()) {
    transaction = session->AcquireTransaction();
    transaction->Start();
  }
  Succeeded(response);
  response.GetResults()->Add("transactionId", Variant(transaction->ID()));
}

// HeldTransaction is used here and not RequestTransaction. The latter would give a new transaction
// for id 0, and committing that would report a success although nothing of the client's was
// committed.
void TransactionCommit(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                       IResponse& response) {
  TRef<ITransaction> transaction = HeldTransaction(*session, request);
  transaction->Commit();
  Succeeded(response);
}

// As with the commit, the id must be one the session holds. A rollback of a fresh transaction
// would tell the client its changes were undone when they were not touched.
void TransactionRollback(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                         IResponse& response) {
  TRef<ITransaction> transaction = HeldTransaction(*session, request);
  transaction->Rollback();
  Succeeded(response);
}

// ---- grantees --------------------------------------------------------------------------------

void GranteesRead(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  // The presence of "TYP" chooses the overload. Sent but empty, it reads as 0 and asks for the
  // grantees of type 0; only leaving it out asks for all types.
  TRef<IData> data = request.GetParams()->Exists("TYP")
                         ? session->GranteesRead(static_cast<uint16_t>(Integer(request, "TYP")))
                         : session->GranteesRead();
  Succeeded(response);
  AttachResultSet(response, data);
}

// Add and edit share one body because they take the same fields. Each field is passed even when
// the client left it out: then as empty text, enabled true, type 1 or locking period 0. The
// session cannot tell such a default from a value that was sent, so an edit has to carry the whole
// row.
template <bool Add>
void GranteeWrite(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  const std::string id = Text(request, "ID");
  const std::string name = Text(request, "NAME");
  const std::string label = Text(request, "LABEL");
  const std::string dsdn = Text(request, "DSDN");
  const bool enabled = Flag(request, "ENABLED", true);
  const auto type = static_cast<uint16_t>(Integer(request, "TYP", 1));
  const std::string description = Text(request, "DESCRIPTION");
  const std::string occupation = Text(request, "OCCUPATION");
  const std::string title = Text(request, "TITLE");
  const std::string email = Text(request, "EMAIL");
  const int32_t lockingPeriod = Integer(request, "LOCKPER");
  if (Add)
    session->GranteeAdd(id, name, label, dsdn, enabled, type, description, occupation, title, email, lockingPeriod);
  else
    session->GranteeEdit(id, name, label, dsdn, enabled, type, description, occupation, title, email, lockingPeriod);
  Succeeded(response);
}

void GranteeDelete(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  session->GranteeDelete(Text(request, "ID"));
  Succeeded(response);
}

// "ID" and "DSDN" are both passed on, each empty when absent. Neither is required here, so what a
// missing one means is for the session to decide.
void GranteeMembers(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                    IResponse& response) {
  TRef<IData> data = session->GranteeMembersRead(Text(request, "ID"), Text(request, "DSDN"));
  Succeeded(response);
  AttachResultSet(response, data);
}

// The opposite direction of GranteeMembers with the same two parameters: it asks which grantees
// this one belongs to, not which belong to it.
void GranteeMemberOf(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                     IResponse& response) {
  TRef<IData> data = session->GranteeMemberOfRead(Text(request, "ID"), Text(request, "DSDN"));
  Succeeded(response);
  AttachResultSet(response, data);
}

// The member comes first and the parent second. Both are plain strings, so a swap compiles and
// would turn the relation round; the delete below must keep the same order.
void GranteeRelationAdd(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                        IResponse& response) {
  session->GranteeRelationAdd(Text(request, "GRANTEE"), Text(request, "GRANTEE_PARENT"));
  Succeeded(response);
}

void GranteeRelationDelete(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                           IResponse& response) {
  session->GranteeRelationDelete(Text(request, "GRANTEE"), Text(request, "GRANTEE_PARENT"));
  Succeeded(response);
}

// The new password is passed before the old one, again as strings the compiler cannot tell apart.
// Unlike Login, this handler converts neither of them: both reach the session in the form the
// client sent.
void GranteePasswordChange(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                           IResponse& response) {
  session->GranteeChangePassword(Text(request, "ID"), Text(request, "PWD"), Text(request, "OLD_PWD"));
  Succeeded(response);
}

// No old password is read, which is what sets this apart from the change above. Whether the caller
// may do so is left to the session.
void GranteePasswordReset(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                          IResponse& response) {
  session->GranteeResetPassword(Text(request, "ID"), Text(request, "PWD"));
  Succeeded(response);
}

void GranteeLanguageChange(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                           IResponse& response) {
  session->GranteeChangeLanguage(Text(request, "ID"), Text(request, "LANG"));
  Succeeded(response);
}

// ---- records, remarks and locks ----------------------------------------------------------------

// 121: by storage alone, by class and storage, or by class in the primary (and the archives).
void RecordGet(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  // The transaction is settled first in a statement of its own, so an id the session does not hold
  // is refused before a class or storage is looked up.
  TRef<ITransaction> transaction = RequestTransaction(*session, request);
  const std::string id = Text(request, "ID");
  TRef<IData> data;
  // "CLS" is tested first, then "storage". When both are sent, "includeArchive" is not read at
  // all, since the storage already says where to look; it counts only for a class without a
  // storage. QuickReadStorages below relies on the same precedence.
  if (!request.GetParams()->Exists("CLS"))
    data = session->RecordRead(transaction, NamedStorage(*session, request, "storage"), id);
  else if (request.GetParams()->Exists("storage"))
    data = session->RecordRead(transaction, NamedClass(*session, request, "CLS"),
                               NamedStorage(*session, request, "storage"), id);
  else
    data = session->RecordRead(transaction, NamedClass(*session, request, "CLS"), Flag(request, "includeArchive"), id);
  Succeeded(response);
  AttachResultSet(response, data);
}

// 109: one result set per storage read. The client's "security" false is a wish the session
// grants to administrators alone.
void RecordsRead(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  // Stays null when the client sends no condition, so that "no filter" reaches the session as a
  // missing object and not as an empty condition. The sorting below follows the same rule.
  TRef<ICondition> condition;
  if (request.GetParams()->Exists("condition")) {
    TRef<TCondition> read = MakeRef<TCondition>();
    read->FromString(Text(request, "condition"));
    // The text is parsed through the concrete type, as the interface is only what the session
    // takes. The new reference has to hold the object, because "read" ends with this block while
    // the condition is used further down.
    condition = TRef<ICondition>(read.get());
  }
  TRef<ISorting> sorting;
  if (request.GetParams()->Exists("sort")) {
    TRef<TSorting> read = MakeRef<TSorting>();
    read->FromString(Text(request, "sort"));
    sorting = TRef<ISorting>(read.get());
  }
  // The lookups are written as arguments of one call, and C++ does not fix the order in which
  // arguments are evaluated. With both a bad transaction id and an unknown class, either error may
  // be the one the client sees. An absent "maxRecordsCount" is passed as 0, an absent "security"
  // as true.
  const std::vector<TRef<IData>> sets =
      session->RecordsRead(RequestTransaction(*session, request), NamedClass(*session, request, "CLS"),
                           NamedStorage(*session, request, "storage"), Flag(request, "includeArchive"), condition,
                           sorting, Integer(request, "maxRecordsCount"), Flag(request, "security", true));
  Succeeded(response);
  // The attachments keep the order of the session's vector. An empty vector gives a successful
  // answer without any attachment.
  for (const TRef<IData>& set : sets) AttachResultSet(response, set);
}

void RecordAdd(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  TRef<IParameters> fields = NestedParameters(request, "fields");
  // NestedParameters gives none for an absent list. An empty list takes its place, so that the
  // session gets an object it can walk through without a null check.
  if (!fields) fields = TRef<IParameters>(MakeRef<TParameters>().get());
  session->RecordAdd(RequestTransaction(*session, request), NamedClass(*session, request, "CLS"), Text(request, "ID"),
                     fields, ChangeLog(request));
  Succeeded(response);
}

// Takes the same field list as RecordAdd, with "unlock" added. Left out, it is false, so a client
// that wants its lock released along with the edit must say so.
void RecordEdit(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  TRef<IParameters> fields = NestedParameters(request, "fields");
  if (!fields) fields = TRef<IParameters>(MakeRef<TParameters>().get());
  session->RecordEdit(RequestTransaction(*session, request), NamedClass(*session, request, "CLS"), Text(request, "ID"),
                      fields, Flag(request, "unlock"), ChangeLog(request));
  Succeeded(response);
}

// "unlock" and the change-log entry work as in RecordEdit. An absent "changedFields" reaches the
// session as no entry, not as an empty one.
void RecordDelete(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  session->RecordDelete(RequestTransaction(*session, request), NamedClass(*session, request, "CLS"),
                        Text(request, "ID"), Flag(request, "unlock"), ChangeLog(request));
  Succeeded(response);
}

// "ID" is the record replaced and "NEW_ID" the one that takes its place. The two are strings side
// by side, so a swap would compile and replace the wrong record. "takeoverDetails" is false unless
// sent.
void RecordReplace(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  session->RecordReplace(RequestTransaction(*session, request), NamedClass(*session, request, "CLS"),
                         Text(request, "ID"), Text(request, "NEW_ID"), Flag(request, "takeoverDetails"));
  Succeeded(response);
}

void RecordMarkRead(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  // Without a date the node takes its own time.
  const TDateTime date = request.GetParams()->Exists("ACSDAT") ? V2DateTime(request.GetParams()->Value("ACSDAT"))
                                                               : session->ServerTime();
  // The date has been fixed before this call, so the session receives one definite moment whether
  // it came from the client or from the node.
  session->RecordMarkAsRead(RequestTransaction(*session, request), NamedClass(*session, request, "CLS"),
                            Text(request, "ID"), date);
  Succeeded(response);
}

void RecordFinalize(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                    IResponse& response) {
  session->RecordFinalize(RequestTransaction(*session, request), NamedClass(*session, request, "CLS"),
                          Text(request, "ID"));
  Succeeded(response);
}

// Lock and unlock share the body; the template argument picks the operation and the name of the
// result, "locked" or "unlocked". "force" is read for an unlock only.
template <bool Lock>
void RecordLocks(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  TRef<TRecordLockInfos> locks = MakeRef<TRecordLockInfos>();
  locks->FromString(Text(request, "locks"));
  // A second reference to the same object, not a copy. Whatever the session writes into the list
  // during the call is therefore in the text that "locks" answers below; passing a copy would
  // return the client its own input.
  TRef<IRecordLockInfos> list(locks.get());
  const bool done = Lock ? session->RecordsLock(list) : session->RecordsUnlock(Flag(request, "force"), list);
  // The request succeeds even when "done" is false. A lock that was not obtained is a regular
  // result, which the client learns from "locked" and from the returned list.
  Succeeded(response);
  response.GetResults()->Add(Lock ? "locked" : "unlocked", Variant(done));
  response.GetResults()->Add("locks", Variant(locks->ToString()));
}

void LockedRecords(TKSServerConnection&, const TRef<IServerSession>& session, IRequest&, IResponse& response) {
  TRef<IRecordLockInfos> locks = session->GetLockedRecords();
  Succeeded(response);
  // Having no list gives empty text, so the key is present in the answer in either case.
  response.GetResults()->Add("lockedRecords", Variant(locks ? locks->ToString() : std::string()));
}

// The storage is optional: when the request names none, a null reference is passed and the session
// chooses where to read.
void RemarkRead(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  TRef<IData> data = session->RemarksRead(RequestTransaction(*session, request), NamedClass(*session, request, "CLS"),
                                          NamedStorage(*session, request, "storage"), Text(request, "ID"));
  Succeeded(response);
  AttachResultSet(response, data);
}

// "DAT" is taken straight from the parameters. Unlike RecordMarkRead there is no fallback to the
// node's time here, so the client is expected to send the date.
void RemarkAdd(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  session->RemarkAdd(RequestTransaction(*session, request), NamedClass(*session, request, "CLS"), Text(request, "ID"),
                     V2DateTime(request.GetParams()->Value("DAT")), Text(request, "NOTE"));
  Succeeded(response);
}

// No id of the remark itself is sent. Class, record and date are all the session gets to find it
// by, so the date must match the stored one.
void RemarkDelete(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  session->RemarkDelete(RequestTransaction(*session, request), NamedClass(*session, request, "CLS"),
                        Text(request, "ID"), V2DateTime(request.GetParams()->Value("DAT")));
  Succeeded(response);
}

// ---- SQL, searches, rights, settings -----------------------------------------------------------

// 136 and 137 run in the request's transaction (the rights check comes before it is touched).
template <bool Procedure>
void RunSQL(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  // The id is checked before any SQL is read. With id 0 this is a new transaction that has not
  // been started, and the statement runs implicitly in it.
  TRef<ITransaction> transaction = RequestTransaction(*session, request);
  const std::string sql = Text(request, "sql");
  // One unknown name refuses the whole request, so the statement is not run on only some of the
  // storages the client listed.
  const std::vector<TRef<IStorage>> storages = NamedStorages(*session, request, "storage");
  TRef<IParameters> params = NestedParameters(request, "params");
  TRef<IData> data = Procedure ? session->ExecuteSQLProcedure(transaction, storages, sql, params)
                               : session->ExecuteSQL(transaction, storages, sql, params);
  Succeeded(response);
  // Written after the run and from the same list the session was given, so values the run put into
  // it, such as a procedure's outputs, reach the client. A request without "params" gets none
  // back.
  if (params) response.GetResults()->Add("params", Variant(params->ToString()));
  AttachResultSet(response, data);
}

void SearchRead(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  TRef<IData> data = session->SearchesRead(Text(request, "GRANTEE"));
  Succeeded(response);
  AttachResultSet(response, data);
}

template <bool Add>
void SearchWrite(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  TRef<IParameters> fields = NestedParameters(request, "fields");
  if (!fields) fields = TRef<IParameters>(MakeRef<TParameters>().get());
  // The stream belongs to this function, and the session is lent a bare pointer to it. It is valid
  // for the length of the call only, so the session must not keep it. An absent "DEFINITION" is
  // turned into a stream from empty text.
  std::unique_ptr<TMemoryStream> definition =
      TVarUtils::VariantToStream(request.GetParams()->Value("DEFINITION", Variant(std::string())), true);
  if (Add)
    session->SearchAdd(Text(request, "ID"), fields, definition.get());
  else
    session->SearchEdit(Text(request, "ID"), fields, definition.get());
  Succeeded(response);
}

void SearchDelete(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  session->SearchDelete(Text(request, "ID"));
  Succeeded(response);
}

// The definition goes back compressed (zlib), as the client reads it.
void SearchDefinition(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                      IResponse& response) {
  // The session fills a stream that lives on this function's stack, so nothing has to be freed and
  // an exception leaves nothing behind.
  TMemoryStream definition;
  session->SearchGetDefinition(Text(request, "ID"), &definition);
  // Writing leaves the position behind the last byte. Both streams are set back to 0 before they
  // are read, this one for the compression and the compressed one for its conversion; without
  // that, a reader starting at the current position would find no data.
  definition.SetPosition(0);
  std::unique_ptr<TMemoryStream> compressed = CompressStream(&definition);
  compressed->SetPosition(0);
  Succeeded(response);
  response.GetResults()->Add("DEFINITION", TVarUtils::StreamToVariant(compressed.get()));
}

void SearchDefinitionSet(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                         IResponse& response) {
  // Same conversion and same ownership as in SearchWrite: the session may use the stream during
  // the call and no longer.
  std::unique_ptr<TMemoryStream> definition =
      TVarUtils::VariantToStream(request.GetParams()->Value("DEFINITION", Variant(std::string())), true);
  session->SearchSetDefinition(Text(request, "ID"), definition.get());
  Succeeded(response);
}

void RightRead(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  // The rows for rights name the class in "CLASS", as the grant and the revocation do, while the
  // record rows use "CLS". The parameter names are part of the protocol and cannot be evened out
  // on this side alone.
  const std::string acl = session->RightsOnObjectRead(NamedClass(*session, request, "CLASS"), Text(request, "ID"));
  Succeeded(response);
  response.GetResults()->Add("RIGHS", Variant(acl));
}

// A waiting run answers "result" and "meta" when the client asked for them; one that does not wait
// answers as soon as its runner is on its way.
void AppRun(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  const bool wait = Flag(request, "wait");
  // Result and meta exist only for a run that is waited for. With "wait" false and "result" true,
  // wantResult is false: a null pointer is passed, and the answer holds no "result" instead of an
  // empty one.
  const bool wantResult = wait && Flag(request, "result"), wantMeta = wait && Flag(request, "meta");
  std::string result, meta;
  // The pointers lead to local strings. They are given only to a waiting run, which is over before
  // this function returns; a run that outlives the call would otherwise write into strings that
  // are gone.
  session->AppRun(Text(request, "ID"), Text(request, "NAME"), Text(request, "args"), Text(request, "langs"), wait,
                  wantResult ? &result : nullptr, wantMeta ? &meta : nullptr);
  Succeeded(response);
  if (wantResult) response.GetResults()->Add("result", Variant(result));
  if (wantMeta) response.GetResults()->Add("meta", Variant(meta));
}

void ResetAppRunners(TKSServerConnection&, const TRef<IServerSession>& session, IRequest&, IResponse& response) {
  session->ResetAppRunners();
  Succeeded(response);
}

// An absent "VAL" and an empty one both arrive as empty text, so this row cannot tell "no value
// sent" from "set to empty".
void SettingsUpdate(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                    IResponse& response) {
  session->SettingsUpdate(Text(request, "NAME"), Text(request, "VAL"));
  Succeeded(response);
}

void SettingsDelete(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                    IResponse& response) {
  session->SettingsDelete(Text(request, "NAME"));
  Succeeded(response);
}

// ---- storages and the attachments of classes --------------------------------------------------

void StorageRead(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  // "CLS" is passed on as a name and is not resolved through NamedClass as in the record rows.
  // What an unknown class gives is thus decided by the session.
  TRef<IData> data = request.GetParams()->Exists("CLS") ? session->StoragesRead(Text(request, "CLS"))
                                                        : session->StoragesRead();
  Succeeded(response);
  AttachResultSet(response, data);
}

template <bool Add>
void StorageWrite(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  // Only the first character counts, so "Write" and "W" give the same type. The fallback to 'W' in
  // the initializer keeps type[0] from being read on an empty string.
  const std::string type = Text(request, "TYP", "W");
  // Designated initializers must follow the order in which TStorageRow declares its members; a
  // field moved or added there has to keep its place here, or this no longer compiles. As with the
  // grantees, the whole row is built each time: a field left out of an edit is passed as its
  // default, passwords included.
  const TStorageRow storage{.ID = Text(request, "ID"),
                            .Type = type.empty() ? 'W' : type[0],
                            .Name = Text(request, "NAME"),
                            .Label = Text(request, "LABEL"),
                            .Description = Text(request, "DESCRIPTION"),
                            .ReplicateGrantees = Flag(request, "REPLG"),
                            .ReadOnly = Flag(request, "READONLY"),
                            .Options = Text(request, "OPT"),
                            .DSName = Text(request, "DSNAME"),
                            .DSHost = Text(request, "DSHOST"),
                            .DSUser = Text(request, "DSUSER"),
                            .DSPassword = Text(request, "DSPWD"),
                            .DSCharset = Text(request, "DSCHARSET"),
                            .DSUTC = Flag(request, "DSUTC"),
                            .DSDriver = Text(request, "DSDRIVER"),
                            // The pool sizes are optional: absent, the storage layer's minimum.
                            .DSPoolSize = Integer(request, "DSLICENSE_COUNT", 1),
                            .FSName = Text(request, "FSNAME"),
                            .FSHost = Text(request, "FSHOST"),
                            .FSUser = Text(request, "FSUSER"),
                            .FSPassword = Text(request, "FSPWD"),
                            .FSDriver = Text(request, "FSDRIVER"),
                            .FSPoolSize = Integer(request, "FSLICENSE_COUNT", 1)};
  if (Add) session->StorageAdd(storage);
  else session->StorageEdit(storage);
  Succeeded(response);
}

void StorageDelete(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  session->StorageDelete(Text(request, "ID"));
  Succeeded(response);
}

// A connection test that fails raises; one that answers succeeded.
template <bool Data>
void StorageTest(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  const std::string id = Text(request, "ID");
  const bool connected =
      Data ? session->StorageTestDataStorageConnection(id) : session->StorageTestFileStorageConnection(id);
  // A test can fail in two ways, by an exception of its own or by returning false. Turning false
  // into an error gives the client one rule: a successful answer means the storage was reached.
  if (!connected)
    throw EServerError(kClassName, "StorageTest", 0, esError, "The storage %s could not be reached", {Variant(id)});
  Succeeded(response);
}

// The findings and messages of an attachment's schema operation.
void AnswerFindings(IResponse& response, const TRef<ISchemaVerifies>& findings,
                    const std::vector<std::string>& messages) {
  // "STATEMSGS" is in the answer even when the list is empty, whereas "VERIFY" is left out when
  // there are no findings. A client has to test for the second key before reading it.
  Succeeded(response);
  response.GetResults()->Add("STATEMSGS", TVarUtils::StringArrayToVariantArray(messages));
  if (findings) response.GetResults()->Add("VERIFY", Variant(findings->SaveToString()));
}

TSchemaKinds KindsOf(IRequest& request) {
  // The integer is a set of flags, of which the low eight bits are kept: 3 sets the two lowest
  // flags, and an absent "SCHEMA" gives 0, which sets none.
  return TSchemaKinds::FromBits(static_cast<uint8_t>(Integer(request, "SCHEMA")));
}

void ClassStorageAttach(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                        IResponse& response) {
  std::vector<std::string> messages;
  // The session reports in two ways: findings as the return value, messages through the pointer.
  // "CREATESCH" defaults to false and "ACTV" to true, so a bare request attaches the storage as
  // active without asking for its schema to be created.
  TRef<ISchemaVerifies> findings = session->DataClassStorageAttach(
      NamedClass(*session, request, "CLS"), NamedStorage(*session, request, "STORAGE"), Flag(request, "CREATESCH"),
      Flag(request, "ACTV", true), &messages);
  AnswerFindings(response, findings, messages);
}

void ClassStorageDetach(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                        IResponse& response) {
  std::vector<std::string> messages;
  // "DELETESCH" is false unless sent, so removing the schema along with the attachment has to be
  // asked for.
  const bool done = session->DataClassStorageDetach(NamedClass(*session, request, "CLS"),
                                                    NamedStorage(*session, request, "STORAGE"),
                                                    Flag(request, "DELETESCH"), &messages);
  Succeeded(response);
  // A detach that reports false is still a succeeded request. The client reads the outcome from
  // "STATE" and the reasons from the messages.
  response.GetResults()->Add("STATE", Variant(done));
  response.GetResults()->Add("STATEMSGS", TVarUtils::StringArrayToVariantArray(messages));
}

void ClassStorageCreate(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                        IResponse& response) {
  std::vector<std::string> messages;
  // The kinds come from the "SCHEMA" flags alone. Left out, they are an empty set, and that is
  // what the session gets; there is no default meaning "all kinds".
  TRef<ISchemaVerifies> findings = session->DataClassStorageCreate(
      NamedClass(*session, request, "CLS"), NamedStorage(*session, request, "STORAGE"), KindsOf(request), &messages);
  AnswerFindings(response, findings, messages);
}

template <bool Create>
void ClassStorageDDL(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                     IResponse& response) {
  // Class and storage are resolved in statements of their own, so an unknown class is reported
  // before an unknown storage whatever the compiler does with argument order.
  TRef<IDataClass> dataClass = NamedClass(*session, request, "CLS");
  TRef<IStorage> storage = NamedStorage(*session, request, "STORAGE");
  // Both calls give back text, which is the whole result of this row. The template argument also
  // picks the answer's key, "CREATEDDL" or "ALTERDDL", so the two have to be changed together.
  const std::string ddl = Create ? session->DataClassStorageCreateDDL(dataClass, storage, KindsOf(request))
                                 : session->DataClassStorageAlterDDL(dataClass, storage, KindsOf(request));
  Succeeded(response);
  response.GetResults()->Add(Create ? "CREATEDDL" : "ALTERDDL", Variant(ddl));
}

void ClassStorageUpdate(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                        IResponse& response) {
  // An update that leaves out "ACTV" passes true and not the attachment's present state. A client
  // that wants it to stay inactive must send false each time.
  session->DataClassStorageUpdate(NamedClass(*session, request, "CLS"), NamedStorage(*session, request, "STORAGE"),
                                  Flag(request, "ACTV", true));
  Succeeded(response);
}

// 1018, 1020 and 1022: the fields and indices named, built from the registered class alone.
template <int Kind>
void ClassStorageSchema(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                        IResponse& response) {
  TRef<IDataClass> dataClass = NamedClass(*session, request, "CLS");
  TRef<IStorage> storage = NamedStorage(*session, request, "STORAGE");
  // An absent "FIELDS" or "INDICES" is replaced by empty text before the conversion, so leaving
  // one out is no error here.
  const std::vector<std::string> fields =
      TVarUtils::VariantToStringArray(request.GetParams()->Value("FIELDS", Variant(std::string())));
  const std::vector<std::string> indices =
      TVarUtils::VariantToStringArray(request.GetParams()->Value("INDICES", Variant(std::string())));
  std::vector<std::string> messages;
  // Kind 0 alters, 1 drops and any other value rebuilds; the table below uses 2 for that. Since
  // the last branch takes whatever is left, a new kind needs a branch of its own ahead of it, or
  // it would rebuild.
  TRef<ISchemaVerifies> findings =
      Kind == 0   ? session->DataClassSchemaAlter(dataClass, storage, fields, indices, &messages)
      : Kind == 1 ? session->DataClassSchemaDrop(dataClass, storage, fields, indices, &messages)
                  : session->DataClassSchemaRebuild(dataClass, storage, fields, indices, &messages);
  AnswerFindings(response, findings, messages);
}

void ClassStorageVerify(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                        IResponse& response) {
  TRef<ISchemaVerifies> findings =
      session->DataClassStorageVerify(NamedClass(*session, request, "CLS"), NamedStorage(*session, request, "STORAGE"));
  // The verification call has no messages parameter, so an empty list is passed. The client still
  // finds "STATEMSGS" and can read this answer like those of the other schema rows.
  AnswerFindings(response, findings, {});
}

template <bool Document>
void ClassStorageTables(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                        IResponse& response) {
  TRef<IDataClass> dataClass = NamedClass(*session, request, "CLS");
  TRef<IStorage> storage = NamedStorage(*session, request, "STORAGE");
  // True calls the document schema operation, false the one for access. Neither result is used, so
  // a failure reaches the client only as an exception.
  if (Document)
    session->DataClassDocumentSchema(dataClass, storage);
  else
    session->DataClassAccessSchema(dataClass, storage);
  Succeeded(response);
}

// ---- the schema of a class in a storage ---------------------------------------------------------

// 360: the tables of the class as the storage has them. Reading a schema is administering
// storages: "s" on the grantee class, decided by the session's check.
void SchemaRead(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  TRef<ITransaction> transaction = RequestTransaction(*session, request);
  TRef<IDataClass> dataClass = NamedClass(*session, request, "SCHCLS");
  TRef<IStorage> storage = NamedStorage(*session, request, "SCHSTORAGE");
  // NamedStorage gives none when the request names no storage. Other rows leave that case to the
  // session, but here the storage goes directly to the transaction, so it is refused first.
  if (!storage) throw EServerError(kClassName, "SchemaRead", 0, esError, "The storage is missing.");
  TRef<IServerDataClasses> registry = ServerOf(*session).GetDataClasses();
  TRef<IDataClass> grantees = registry ? registry->GetByID(kGranteeClassID) : TRef<IDataClass>();
  // Without a registry or without the grantee class there is nothing to check the right against.
  // That case ends as a denial, so a node in such a state does not skip the check.
  if (!grantees) throw EAccessDenied(kClassName, "SchemaRead", 0, esError, std::string("Unknown data class ") + kGranteeClassID);
  // The result is not looked at, so a refusal has to arrive as an exception. The call must stay
  // ahead of the schema lines: they go through the transaction and not through an operation of the
  // session, and this is the one explicit rights check in the handler.
  session->CheckRight(nullptr, grantees, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "s", true);
  TRef<ISchema> schema = transaction->Schema(storage, dataClass);
  // The schema object is obtained first and filled by this call. Saving it before the read would
  // answer a schema without what the storage holds.
  schema->Read();
  Succeeded(response);
  response.GetResults()->Add("SCHDATA", Variant(schema->SaveToString()));
}

}  // namespace

namespace {

// Builds the table once for RequestHandlers. A handler is found only through its row here or in a
// topic's function, so a new operation needs its function and its row; a function without a row is
// never reached through the table.
TRequestHandlers MakeRequestHandlers() {
  using R = TRequests;
  TRequestHandlers handlers;
  // What a client needs to log in: the keep-alive its connection sends and the login itself.
  handlers.Add(R::Keepalive, KeepAlive, TRequestAccess::BeforeLogin);
  // These two rows alone in this function are given BeforeLogin. The rows of the list below name
  // no access and take the table's default, so adding BeforeLogin to one of them would open it to
  // callers who have not logged in.
  handlers.Add(R::Login, Login, TRequestAccess::BeforeLogin);
  // Where one template serves two rows, its argument is the only thing that tells them apart.
  // RecordLocks with true under the unlock code, for example, would compile and lock instead.
  handlers.Add({
      // The node and the session.
      {R::SessionsRead, OpenedSessions},
      {R::SchedulerCheck, SchedulerCheck},
      {R::Restart, Restart},
      {R::LicenseServerInfo, ServerInfo},
      {R::Logout, Logout},
      {R::Message, Message},
      // Transactions.
      {R::TransactionStart, TransactionStart},
      {R::TransactionCommit, TransactionCommit},
      {R::TransactionRollback, TransactionRollback},
      // Grantees.
      {R::GranteeRead, GranteesRead},
      {R::GranteeAdd, GranteeWrite<true>},
      {R::GranteeEdit, GranteeWrite<false>},
      {R::GranteeDelete, GranteeDelete},
      {R::GranteeMembers, GranteeMembers},
      {R::GranteeMemberof, GranteeMemberOf},
      {R::GranteeRelationAdd, GranteeRelationAdd},
      {R::GranteeRelationDelete, GranteeRelationDelete},
      {R::GranteePasswordChange, GranteePasswordChange},
      {R::GranteePasswordReset, GranteePasswordReset},
      {R::GranteeLanguageChange, GranteeLanguageChange},
      // Records, remarks, locks, SQL, searches, rights, settings.
      {R::RecordRead, RecordsRead},
      {R::RecordGet, RecordGet},
      {R::RecordAdd, RecordAdd},
      {R::RecordEdit, RecordEdit},
      {R::RecordDelete, RecordDelete},
      {R::RecordReplace, RecordReplace},
      {R::RecordMarkread, RecordMarkRead},
      {R::RecordFinalize, RecordFinalize},
      {R::RecordLock, RecordLocks<true>},
      {R::RecordUnlock, RecordLocks<false>},
      {R::StatsLockedrecords, LockedRecords},
      {R::RecordRemarkRead, RemarkRead},
      {R::RecordRemarkAdd, RemarkAdd},
      {R::RecordRemarkDelete, RemarkDelete},
      {R::RecordQueryRunsql, RunSQL<false>},
      {R::RecordQueryRunproc, RunSQL<true>},
      {R::SearchRead, SearchRead},
      {R::SearchAdd, SearchWrite<true>},
      {R::SearchEdit, SearchWrite<false>},
      {R::SearchDelete, SearchDelete},
      {R::SearchDefinition, SearchDefinition},
      {R::SearchDefinitionSet, SearchDefinitionSet},
      {R::RightRead, RightRead},
      {R::App, AppRun},
      {R::Resetapprunner, ResetAppRunners},
      {R::SettingsUpdate, SettingsUpdate},
      {R::SettingsDelete, SettingsDelete},
      // Storages and the attachments of classes.
      {R::StorageRead, StorageRead},
      {R::StorageAdd, StorageWrite<true>},
      {R::StorageEdit, StorageWrite<false>},
      {R::StorageDelete, StorageDelete},
      {R::StorageTestDb, StorageTest<true>},
      {R::StorageTestFile, StorageTest<false>},
      {R::ClassstorageAttach, ClassStorageAttach},
      {R::ClassstorageCreate, ClassStorageCreate},
      {R::ClassstorageCreateddl, ClassStorageDDL<true>},
      {R::ClassstorageUpdate, ClassStorageUpdate},
      {R::ClassstorageDetach, ClassStorageDetach},
      {R::ClassstorageAlter, ClassStorageSchema<0>},
      {R::ClassstorageAlterddl, ClassStorageDDL<false>},
      {R::ClassstorageDrop, ClassStorageSchema<1>},
      {R::ClassstorageRebuild, ClassStorageSchema<2>},
      {R::ClassstorageVerify, ClassStorageVerify},
      {R::ClassstorageDocumentschema, ClassStorageTables<true>},
      {R::ClassstorageAccessschema, ClassStorageTables<false>},
      {R::DataclassSchemaRead, SchemaRead},
      // Rows no operation of the node serves.
      {R::MailCheck, Unsupported(R::MailCheck)},
      {R::MailSend, Unsupported(R::MailSend)},
      {R::StatsLogs, Unsupported(R::StatsLogs)},
      {R::ModuleAny, Unsupported(R::ModuleAny)},
  });
  // Each function adds its topic's rows to the same table. A new topic file needs its call here,
  // since nothing registers itself; without it the codes of that topic have no handler.
  AddSystemHandlers(handlers);
  AddDocumentHandlers(handlers);
  AddWebHandlers(handlers);
  AddQueriesHandlers(handlers);
  AddDataClassesHandlers(handlers);
  return handlers;
}

}  // namespace

const TRequestHandlers& RequestHandlers() {
  // Built on the first call. C++ makes the initialization of a local static safe when several
  // threads arrive at once, and an exception while building lets the next call try again. The
  // table is const afterwards, so callers share it without a lock and may keep the reference.
  static const TRequestHandlers handlers = MakeRequestHandlers();
  return handlers;
}

// Decides whether a read can be answered at once instead of on a worker. An empty vector means it
// cannot; otherwise it lists the storages the read touches, the primary first. The read itself is
// not done here, and a name that is not found is no error: the request goes the ordinary way,
// where its handler answers it.
std::vector<TRef<IStorage>> QuickReadStorages(IServerSession& session, IRequest& request) {
  // A read by class, in its primary storage or in a storage it names, and nothing else: the
  // by-storage form looks the class up first, and the archives are other databases.
  if (request.GetRequestID() != TRequests::RecordGet || request.GetTransactionID() != 0) return {};
  TParameters* params = request.GetParams();
  // The class and the record id must both be present, or this is not the form that qualifies. Only
  // presence is tested for "ID"; its value is left for the handler.
  if (!params || !params->Exists("CLS") || !params->Exists("ID")) return {};
  const bool named = params->Exists("storage");
  // "includeArchive" counts only when no storage is named, just as in RecordGet, which does not
  // read it otherwise. Testing it with a named storage as well would send quick reads to the
  // workers for no reason.
  if (!named && Flag(request, "includeArchive")) return {};
  // The registry as it stands: while a reload holds it (it reads the system database), the
  // request goes to a worker, which may wait for it.
  TRef<IServerDataClasses> registry = ServerOf(session).GetDataClasses();
  TRef<IDataClass> dataClass;
  // One test covers a missing registry, one that is busy and an unknown name. All of them return
  // the empty list, so nothing waits and nothing is refused at this point.
  if (!registry || !registry->TryGetByName(Text(request, "CLS"), dataClass) || !dataClass) return {};
  // The record, and the rights rows of a user who is not an administrator, both in the primary.
  std::vector<TRef<IStorage>> storages;
  if (TRef<IStorage> primary = dataClass->GetPrimaryStorage()) storages.push_back(primary);
  // A class without a primary storage cannot be judged, as the rights rows are read there. This
  // return also makes sure that front() below has an element.
  if (storages.empty()) return {};
  if (named) {
    // The storage registry as it stands: a reload holds it while it loads drivers (a connection
    // to a database server among them), and an unknown name is the worker's to refuse.
    TRef<IServerStorages> registered = ServerOf(session).GetStorages();
    TRef<IStorage> storage;
    if (!registered || !registered->TryGetByName(Text(request, "storage"), storage) || !storage) return {};
    // The storages are compared by object and not by name. With primary P, naming P gives {P},
    // while naming another storage A gives {P, A}, so no storage is listed twice.
    if (storage.get() != storages.front().get()) storages.push_back(storage);
  }
  // SQLite answers from local files, and a read does not wait for its writers (WAL); a database
  // behind a network round trip stays on the workers.
  for (const TRef<IStorage>& storage : storages) {
    // A storage whose data storage is missing or does not offer this interface gives none here and
    // disqualifies the read, as does any kind other than SQLite. One such storage is enough to
    // empty the whole answer: with {P, A}, P local and A on a server, the read goes to a worker.
    TRef<IServerDataStorage> data = Supports<IServerDataStorage>(storage->GetDataStorage());
    if (!data || !SameText(data->Kind(), "SQLite")) return {};
  }
  return storages;
}

}  // namespace kestrova
