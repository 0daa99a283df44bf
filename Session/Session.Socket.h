// Session.Socket.h - module Session.Socket: TClientSession, the session of a client over the
// native socket protocol. One object is one user logged in to one node through one client
// connection: it connects (following login redirects), logs in and logs in again after the
// connection reconnects, logs out, shows the logged-in user as ISessionGrantee, and hands the
// server messages its connection reads to the subscribers of its event dispatcher, on the main
// thread. Every server operation of ISession becomes one numbered request with named parameters.
// Loading the module registers the request table of the protocol (Socket.RequestTable), once.
//
// Threads: requests of one session are serialized by the connection's request lock, so any
// thread may post them; the relogin runs inside the request that found the connection broken.
// GranteeLogin and GranteeLogOut change the session's identity and may replace its connection:
// they are not called while other threads post. Subscribers are called from the main thread's
// queue (Common.MainThread), never on a thread that holds the request lock.
//
// Lifetime: counted; the last release frees the connection and sends nothing. The dispatcher and
// the transactions may outlive the session: they reach it through a weak link
// (TClientSessionLink), cleared by the session's destructor, which takes a count on the session
// only while someone else still holds one.
//
// The operations are grouped by topic: Session.Socket.cpp (connection, login, relogin, logout,
// server messages), Session.Socket.Information.cpp (session information, SQL, generators, saved
// searches, grantees), Session.Socket.Transactions.cpp (the client transactions TTransaction and
// TTransactions with their remote queries and schemas).
//
// Client transactions: TTransaction is one server transaction with a count of nested starts whose
// outermost Start, Commit and Rollback reach the node (2001, 2002, 2003); TTransactions is the
// session's list of started ones. A transaction makes remote queries (requests 131 to 135 and 138)
// and remote schemas (360 to 362) that execute through it.
//
// Rules kept beyond the plain counting:
// - an inner Rollback marks the transaction rollback-only: its outermost end rolls back, and a
//   Commit there raises saying so;
// - Commit or Rollback at level 0 raises and sends nothing;
// - a failed final commit or rollback leaves the transaction idle and unlisted;
// - a reconnect loses every open transaction of the session (the node rolls it back): a request in
//   it raises without being sent, a Commit raises, a Rollback ends it quietly, and its next Start
//   asks the node for a new one (identifier 0);
// - a transaction keeps only a weak link to its session: used after the session is gone it raises.
//
// One transaction is used from one thread at a time; the session's reconnect (on any thread) may
// mark it lost meanwhile, so what it shares with that step is atomic or locked. TTransactions
// guards its list with the list's reader/writer lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Interfaces.Attributes.h"
#include "Common.Interfaces.Data.h"
#include "Common.Interfaces.DataClasses.h"
#include "Common.Interfaces.Grantees.h"
#include "Common.Interfaces.Messages.h"
#include "Common.Interfaces.Schema.h"
#include "Common.Interfaces.Sessions.h"
#include "Common.Rtl.ThreadList.h"
#include "Session.Export.h"

namespace kestrova {

class TClientSession;
class TClientSessionLink;
class TStreamingDigest;
class TSocketClientConnection;
class TSocketRequest;
class TSocketResponse;
class TParameters;

//! The names of the storages as a one-dimensional variant array of wide strings, bounds 0 to
//! the number of storages minus 1, in their order (how a list of storages travels in a request).
KS_CLIENT_SOCKET_API Variant GetStorageNames(const std::vector<TRef<IStorage>>& storages);

//! The port a server address without one goes to.
inline constexpr int64_t kDefaultServerPort = 8090;
//! Login redirects followed in one chain; one more raises "Too many login redirects (last: %s)".
inline constexpr int kMaxLoginRedirects = 3;

//! Splits a server address: "host", "host:port", "[IPv6]" or "[IPv6]:port" (without a port:
//! 8090). A port that is no decimal integer raises EConvertError "'<text>' is not a valid integer
//! value"; one outside 1..65535, or an unclosed "[", raises EClientError naming the address.
KS_CLIENT_SOCKET_API void SplitServerAddress(const std::string& address, std::string& host, int64_t& port);

//! A weak link to a session, for the objects that may outlive it (its dispatcher, its
//! transactions): the session clears it when it goes.
class KS_CLIENT_SOCKET_API TClientSessionLink : public TInterfacedObject {
public:
  explicit TClientSessionLink(TClientSession* session) : fSession(session) {}
  //! The session with a count of the caller's, or nil once it is gone or going (its last count
  //! was released).
  TRef<TClientSession> Acquire();
  //! The session is going: Acquire gives nil from now on. Waits for an Acquire under way.
  void Clear();

private:
  std::mutex fSync;
  TClientSession* fSession;
};

//! One server transaction of a socket session.
class KS_CLIENT_SOCKET_API TTransaction : public TInterfacedObject, public ITransaction {
public:
  //! The remote query of the transaction (defined in Session.Socket.Transactions.cpp).
  class TQuery;
  //! The remote schema of the transaction (defined in Session.Socket.Transactions.cpp).
  class TSchema;

  //! An idle transaction of the session (level 0, identifier 0, unlisted).
  explicit TTransaction(TClientSession* session);
  ~TTransaction() override;

  // ---- ITransaction ------------------------------------------------------------------------
  //! The node's identifier of the last start (0 before the first); kept after the end.
  int64_t ID() override { return fID.load(); }
  //! ID as decimal text.
  std::string Name() override { return std::to_string(fID.load()); }
  //! True while Start calls outnumber the ends.
  bool InTransaction() override { return fLevel > 0; }
  //! At level 0 asks the node for a transaction (2001) and lists it; always one level deeper.
  void Start() override;
  //! One level up; the outermost commits (2002), or rolls back (2003) and raises when an inner
  //! Rollback marked it rollback-only.
  void Commit() override;
  //! One level up; an inner one marks the transaction rollback-only, the outermost rolls back (2003).
  void Rollback() override;
  //! A remote query without storages or table, row security on.
  TRef<IQuery> Query() override;
  TRef<IQuery> Query(const std::vector<TRef<IStorage>>& storages, const std::string& table, const std::string& alias,
                     bool checkSecurity) override;
  TRef<IQuery> Query(const std::vector<TRef<IStorage>>& storages, const TRef<IDataClass>& dataClass,
                     const std::string& alias, bool checkSecurity) override;
  //! The session's ExecuteSQLProcedure in this transaction.
  TRef<IData> ExecuteProcedure(const std::vector<TRef<IStorage>>& storages, const std::string& procedure,
                               const TRef<IParameters>& params) override;
  TRef<IData> ExecuteProcedure(const std::vector<TRef<IStorage>>& storages, const std::string& procedure,
                               const std::vector<TParameterRec>& params) override;
  //! The session's ExecuteSQL in this transaction.
  TRef<IData> ExecuteSQL(const std::vector<TRef<IStorage>>& storages, const std::string& sql,
                         const TRef<IParameters>& params) override;
  TRef<IData> ExecuteSQL(const std::vector<TRef<IStorage>>& storages, const std::string& sql,
                         const std::vector<TParameterRec>& params) override;
  //! A remote schema of the data class in the storage.
  TRef<ISchema> Schema(const TRef<IStorage>& storage, const TRef<IDataClass>& dataClass) override;

  // ---- the session's side ------------------------------------------------------------------
  //! Raises Exception "'<name>' is <type> storage. '<operation>' operation can be performed only on
  //! working storage." for the first storage that is not a working one.
  static void CheckWorkingStorages(const std::string& operation, const std::vector<TRef<IStorage>>& storages);
  //! The session, with a count; raises "The session of transaction %d is gone" once it is.
  TRef<TClientSession> Session();
  //! True once a reconnect lost the transaction, until its end.
  bool IsLost() const noexcept { return fLost.load(); }
  //! Raises the error of a lost transaction when it is lost.
  void CheckNotLost();
  //! The reconnect to address lost the transaction: it is marked so (its level stays).
  void MarkLost(const std::string& address);
  //! The logout rolled the transaction back: it is idle, and its next Start asks for a new one.
  void EndedByLogout();

private:
  // Level 0: no flag left, and the next Start asks for a new transaction when the node's is gone.
  void BecomeIdle();
  // Off the session's list (while the list is kept by Start, Commit and Rollback).
  void Unlist(TClientSession& session);
  // The outermost end: request 2002 or 2003, then idle and unlisted, also when the request fails.
  void End(TClientSession& session, int32_t code);
  [[noreturn]] void RaiseLost();

  TRef<TClientSessionLink> fSessionLink;
  std::vector<TRef<IStorage>> fStorages;
  std::atomic<int32_t> fLevel{0};
  std::atomic<int64_t> fID{0};
  bool fAutoStartTransaction = false;
  // An inner Rollback happened: the outermost end rolls back.
  bool fRollbackOnly = false;
  // The node's transaction is gone (a lost one, or one ended by the logout): the next Start sends 0.
  bool fRenew = false;
  std::atomic<bool> fLost{false};
  std::mutex fLostSync;
  std::string fLostAddress;
};

//! The started transactions of a session.
class KS_CLIENT_SOCKET_API TTransactions : public TInterfacedObject, public ITransactions {
public:
  TTransactions();
  ~TTransactions() override;

  int32_t Count() override { return fList.GetCount(); }
  //! The entry at index (0 .. Count-1; not checked).
  TRef<ITransaction> Get(int32_t index) override { return fList.Get(index); }
  //! The first entry whose ID is id, or nil.
  TRef<ITransaction> GetByID(int64_t id) override;
  //! Appends (an entry may be there more than once).
  void Append(const TRef<ITransaction>& transaction) override { fList.Add(transaction); }
  //! Removes the first entry that is the same object.
  void Remove(const TRef<ITransaction>& transaction) override { fList.Remove(transaction); }
  //! A snapshot of the entries.
  std::vector<TRef<ITransaction>> ToArray() const { return fList.ToArray(); }

private:
  TThreadInterfaceList<ITransaction> fList;
};

//! The client session over the native socket protocol.
class KS_CLIENT_SOCKET_API TClientSession : public TInterfacedObject, public IClientSession, public ISessionGrantee {
public:
  class TEventDispatcher;

  //! A session with a connection that is not connected, identifier 0 and no user.
  TClientSession();
  //! Frees the connection and lets go of the dispatcher; logs nothing in or out.
  ~TClientSession() override;

  // ---- outside ISession --------------------------------------------------------------------
  //! Makes a new connection bound to this session (reconnect and server-message events) that
  //! takes over the diagnostics hook, the keep-alive and server-message settings of the one it
  //! replaces (which is freed) and the session's TLS settings.
  virtual void CreateSocketClientConnection();
  //! Connects the connection to the server address of the last login (System) with the client
  //! kind of the login, and sets keep-alive for the desktop client's kind only.
  virtual void ConnectSocketClientConnection();
  //! The relogin after the connection reconnected: the same user with the kept password. A
  //! refusal raises "User '%s' does not egsist in the system or is deactivated".
  void OnReconnect(TSocketClientConnection* sender);
  //! A server message the connection read: a forced termination (100001) marks the connection
  //! terminated; every message goes to the dispatcher.
  void OnServerMessage(TSocketClientConnection* sender, const TRef<IServerMessage>& message);
  //! The keep-alive setting of the connection.
  bool GetKeepAlive();
  void SetKeepAlive(bool value);
  //! The server-message polling of the connection.
  bool GetEnableServerMessages();
  void SetEnableServerMessages(bool value);
  //! TLS (true, the default) or plain TCP, which only a server that allows it speaks.
  bool GetUsingSSL() const noexcept { return fUsingSSL; }
  void SetUsingSSL(bool value);
  //! A certificate file (PEM) every server of the session must present exactly, in place of the
  //! check of its chain and host name.
  const std::string& GetTrustedCertificate() const noexcept { return fTrustedCertificate; }
  void SetTrustedCertificate(const std::string& file);
  //! False skips every check of the servers' certificates (to be set explicitly).
  bool GetVerifyServerCertificate() const noexcept { return fVerifyServerCertificate; }
  void SetVerifyServerCertificate(bool value);
  //! The current connection (replaced as a whole by CreateSocketClientConnection).
  TSocketClientConnection* SocketConnection() const noexcept { return fSocketConnection.get(); }

  // ---- IClientSession ----------------------------------------------------------------------
  //! True while the connection runs over TLS.
  bool IsSecureConnection() override;
  //! The node's reason ("loginError") for the last refused login, or a text saying it gave none;
  //! empty once a login was accepted.
  std::string LoginRefusal() override { return fLoginRefusal; }

  // ---- ISession: this module's operations --------------------------------------------------
  //! The server's session identifier ("sid") of the last successful login or relogin; 0 before.
  int64_t ID() override { return fID.load(); }
  //! The millisecond tick count (32 bits, widened) when the session was made.
  int64_t CreatedAt() override { return fCreatedAt; }
  //! The server address of the last login (after a redirect: the redirect's).
  std::string System() override { return fSystem; }
  //! The session itself.
  TRef<ISessionGrantee> Grantee() override { return TRef<ISessionGrantee>(this); }
  //! The connection's diagnostics hook, read and written through.
  TRef<ISessionDiagnostics> GetDiagnostics() override;
  void SetDiagnostics(const TRef<ISessionDiagnostics>& diagnostics) override;
  //! Connects when needed (to system when the connection is down, terminated or connected to
  //! another address) and logs in (request 201), following at most kMaxLoginRedirects redirects;
  //! a login that follows one says "loginRedirect" false, so that the node it reaches serves it.
  //! The result sets of the reply; an empty array when the server refuses the login.
  std::vector<TRef<IData>> GranteeLogin(const std::string& system, const std::string& userName,
                                        const std::string& password, const std::string& computer,
                                        const std::string& computerUID, const std::string& applicationType) override;
  //! Request 202, then forgets the user and the password and disconnects (also when the request fails).
  void GranteeLogOut() override;
  //! Ends another session of the server: a forced termination (100001) posted to it.
  void EndSession(int64_t id) override;
  //! Request 10000: the message for the session, user and computer given (empty: any).
  void PostServerMessage(int64_t sessionID, const std::string& granteeName, const std::string& computer,
                         const TRef<IServerMessage>& message, bool propagated) override;
  //! The dispatcher, as a new counted reference.
  TRef<ISessionEventDispatcher> GetEventDispatcher() override;

  // ---- ISessionGrantee: the logged-in user -------------------------------------------------
  std::string GetID() override { return fGranteeID; }
  std::string GetName() override { return fGranteeName; }
  //! The setters change nothing: the user is the server's.
  void SetName(const std::string&) override {}
  std::string GetLabel() override { return fGranteeLabel; }
  void SetLabel(const std::string&) override {}
  std::string GetDistinguishedName() override { return fGranteeDistinguishedName; }
  void SetDistinguishedName(const std::string&) override {}
  //! Always true.
  bool GetEnabled() override { return true; }
  void SetEnabled(bool) override {}
  std::string GetDescription() override { return fGranteeDescription; }
  void SetDescription(const std::string&) override {}
  //! Always 1, a user.
  uint16_t GetGranteeType() override { return 1; }
  void SetGranteeType(uint16_t) override {}
  std::string GetEmail() override { return fGranteeEmail; }
  void SetEmail(const std::string&) override {}
  //! The four membership queries are the client library's, from its logged-user record: they raise.
  bool IsMemberOf(const std::string& groupName) override;
  bool IsAdministrator() override;
  bool IsDeveloper() override;
  bool IsAnonymous() override;
  std::string ISessionGrantee_GetGranteeComputer() override { return fGranteeComputer; }
  std::string ISessionGrantee_GetGranteeComputerUID() override { return fGranteeComputerUID; }
  std::string ISessionGrantee_GetGranteeApplicationType() override { return fGranteeApplicationType; }
  TDateTime ISessionGrantee_GetGranteeLastLoginAt() override { return fGranteeLastLoginAt; }

  // ---- ISession: session information, SQL, generators, saved searches, grantees ------------
  //! Request 1303: the named properties of the node's "systemInfo".
  TRef<INamedProperties> ServerInfo() override;
  //! The node's clock now, estimated by the connection from its last answer (UTC).
  TDateTime ServerTime() override;
  //! The started transactions.
  TRef<ITransactions> Transactions() override;
  //! A new, idle transaction of this session; nothing is sent.
  TRef<ITransaction> AcquireTransaction() override;
  //! Request 136 in the transaction (0 without one): "storage", "sql", "params" when given. The
  //! node's "params" replace the caller's; the result set of attachment 0 (empty without one).
  TRef<IData> ExecuteSQL(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storages,
                         const std::string& sql, const TRef<IParameters>& sqlParams) override;
  //! Request 137, as ExecuteSQL: output values come back in sqlParams.
  TRef<IData> ExecuteSQLProcedure(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storages,
                                  const std::string& sqlProc, const TRef<IParameters>& sqlParams) override;
  //! Requests 1701 to 1705: the sequence generators.
  TRef<IData> GeneratorsRead() override;
  void GeneratorAdd(const std::string& id, const std::string& name, const std::string& code, int32_t start,
                    int32_t increment) override;
  void GeneratorEdit(const std::string& id, const std::string& name, const std::string& code, int32_t start,
                     int32_t increment, bool forceUpdate) override;
  void GeneratorDelete(const std::string& id, const std::string& name) override;
  //! The next value, as the node sent it.
  Variant GeneratorNextValue(const std::string& name) override;
  //! Requests 1101 to 1106: the saved searches. A definition travels to the node as the whole
  //! stream, uncompressed; the node's answer to 1105 is compressed, and is decompressed into queries.
  TRef<IData> SearchesRead(const std::string& granteeID) override;
  void SearchAdd(const std::string& searchID, const TRef<IParameters>& attributes, TStream* queries) override;
  void SearchEdit(const std::string& searchID, const TRef<IParameters>& attributes, TStream* queries) override;
  void SearchDelete(const std::string& searchID) override;
  void SearchGetDefinition(const std::string& searchID, TStream* queries) override;
  void SearchSetDefinition(const std::string& searchID, TStream* queries) override;
  //! Request 210: every grantee, or those of one type (1 users, 2 groups).
  TRef<IData> GranteesRead() override;
  TRef<IData> GranteesRead(uint16_t granteeType) override;
  //! Requests 211 to 215, 207 and 209: users, groups and their relations.
  void GranteeAdd(const std::string& id, const std::string& name, const std::string& label,
                  const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                  const std::string& description, const std::string& occupation, const std::string& title,
                  const std::string& email, int32_t lockingPeriod) override;
  void GranteeEdit(const std::string& id, const std::string& name, const std::string& label,
                   const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                   const std::string& description, const std::string& occupation, const std::string& title,
                   const std::string& email, int32_t lockingPeriod) override;
  void GranteeDelete(const std::string& id) override;
  TRef<IData> GranteeMembersRead(const std::string& granteeID, const std::string& dsdn) override;
  TRef<IData> GranteeMemberOfRead(const std::string& granteeID, const std::string& dsdn) override;
  void GranteeRelationAdd(const std::string& granteeID, const std::string& granteeParentID) override;
  void GranteeRelationDelete(const std::string& granteeID, const std::string& granteeParentID) override;
  //! Requests 216 and 217; for the logged-in user's own identifier the accepted password also
  //! replaces the one kept for the relogin.
  void GranteeChangePassword(const std::string& id, const std::string& password,
                             const std::string& oldPassword) override;
  void GranteeResetPassword(const std::string& id, const std::string& password) override;
  //! Request 221.
  void GranteeChangeLanguage(const std::string& id, const std::string& language) override;
  //! Request 219: the node's "openedSessions", or the empty text.
  std::string CheckForOpenedSessions() override;

  // ---- ISession: storages and class storages ----------------------------------------------
  //! Request 1004: every storage, or those of a data class.
  TRef<IData> StoragesRead() override;
  TRef<IData> StoragesRead(const std::string& dataClassID) override;
  //! Requests 1001 and 1002: the twenty fields, each pool size after its driver
  //! ("DSLICENSE_COUNT", "FSLICENSE_COUNT"); the passwords as given, masked in diagnostics.
  void StorageAdd(const TStorageRow& storage) override;
  void StorageEdit(const TStorageRow& storage) override;
  void StorageDelete(const std::string& id) override;
  //! Requests 1010 and 1009: true when the test passed (a failed one raises).
  bool StorageTestFileStorageConnection(const std::string& storageID) override;
  bool StorageTestDataStorageConnection(const std::string& storageID) override;
  //! Requests 1006 and 1007: the backup the node sends, written to path (private, 0600) in place
  //! of what was there only once it came whole; true when it holds anything.
  bool StorageBackupDataStorage(const std::string& id, const std::string& path) override;
  bool StorageBackupFileStorage(const std::string& id, const std::string& path) override;
  //! Requests 1011 to 1025 on a data class in a storage: the node's messages into messages when
  //! given ("STATEMSGS"), its findings when it sent any ("VERIFY"; always for a verification).
  TRef<ISchemaVerifies> DataClassStorageAttach(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                               bool createSchema, bool active,
                                               std::vector<std::string>* messages) override;
  bool DataClassStorageDetach(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage, bool deleteSchema,
                              std::vector<std::string>* messages) override;
  TRef<ISchemaVerifies> DataClassStorageCreate(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                               TSchemaKinds createKinds, std::vector<std::string>* messages) override;
  std::string DataClassStorageCreateDDL(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                        TSchemaKinds createKinds) override;
  std::string DataClassStorageAlterDDL(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                       TSchemaKinds alterKinds) override;
  void DataClassStorageUpdate(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage, bool active) override;
  TRef<ISchemaVerifies> DataClassSchemaAlter(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                             const std::vector<std::string>& fields,
                                             const std::vector<std::string>& indices,
                                             std::vector<std::string>* messages) override;
  TRef<ISchemaVerifies> DataClassSchemaDrop(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                            const std::vector<std::string>& fields,
                                            const std::vector<std::string>& indices,
                                            std::vector<std::string>* messages) override;
  TRef<ISchemaVerifies> DataClassSchemaRebuild(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                               const std::vector<std::string>& fields,
                                               const std::vector<std::string>& indices,
                                               std::vector<std::string>* messages) override;
  TRef<ISchemaVerifies> DataClassStorageVerify(const TRef<IDataClass>& dataClass,
                                               const TRef<IStorage>& storage) override;
  void DataClassDocumentSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage) override;
  void DataClassAccessSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage) override;

  // ---- ISession: rights, data classes, dependencies, records --------------------------------
  //! Requests 703, 701, 702: the ACL text of an object, and changes to it.
  std::string RightsOnObjectRead(const TRef<IDataClass>& dataClass, const std::string& objectID) override;
  void RightsOnObjectGrant(const TRef<IDataClass>& dataClass, const std::string& objectID, const std::string& granteeID,
                           const std::string& acl) override;
  void RightsOnObjectRevoke(const TRef<IDataClass>& dataClass, const std::string& objectID,
                            const std::string& granteeID, const std::string& acl) override;
  //! Requests 302 and 303: the files of fileTransfer to insert or update are attached from disk;
  //! the list is refilled from the node's "files" (which never gives a local path).
  void DataClassAdd(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                    const TRef<IParameters>& attributes, TStream* definition, TStream* attributesLayout,
                    TStream* script, const TRef<IFileTransfer>& fileTransfer,
                    const TRef<ILogAttributes>& changeLog) override;
  void DataClassEdit(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                     const std::string& dataClassVersionID, const TRef<IParameters>& attributes, TStream* definition,
                     TStream* attributesLayout, TStream* script, const TRef<IFileTransfer>& fileTransfer,
                     bool unlockRecord, const TRef<ILogAttributes>& changeLog) override;
  //! Request 304; the change log goes under "fields".
  void DataClassDelete(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                       const std::string& dataClassName, const TRef<ILogAttributes>& changeLog) override;
  //! Request 305: the node's "meta", nil without one.
  TRef<IClassMetadatas> DataClassGetMetadata(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                             TDateTime modifiedAfter) override;
  void DataClassSetMetadata(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const std::string& definition, const std::string& attributesLayout,
                            const std::string& script) override;
  void DataClassSaveScript(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                           TStream* script) override;
  //! Requests 331 and 330.
  TRef<IData> DataClassDependencysRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       TDataClassTypes::DependencyRelation relation) override;
  void DataClassDependencyEdit(const TRef<ITransaction>& transaction, const std::string& label,
                               const std::string& jsName, const TRef<IDataClass>& dataClass,
                               const std::string& fieldName, const TRef<IDataClass>& refDataClass,
                               const std::string& refFieldName, TDataClassTypes::DependencyType type,
                               TDataClassTypes::DependencyRelation relation, int32_t position) override;
  //! Request 121 in its three forms; an empty result set when the reply carries none.
  TRef<IData> RecordRead(const TRef<ITransaction>& transaction, const TRef<IStorage>& storage,
                         const std::string& id) override;
  TRef<IData> RecordRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                         const TRef<IStorage>& storage, const std::string& id) override;
  TRef<IData> RecordRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, bool searchArchive,
                         const std::string& id) override;
  //! Request 109: one result set per attachment. The security flag is a wish the node decides on.
  std::vector<TRef<IData>> RecordsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       const TRef<IStorage>& storage, bool searchArchive,
                                       const TRef<ICondition>& condition, const TRef<ISorting>& sorting,
                                       int32_t maxRecordCount, bool checkSecurity) override;
  //! Requests 100, 101, 110, 115, 116 and 119.
  void RecordAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                 const TRef<IParameters>& attributes, const TRef<ILogAttributes>& changeLog) override;
  void RecordEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                  const TRef<IParameters>& attributes, bool unlockRecord,
                  const TRef<ILogAttributes>& changeLog) override;
  void RecordDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                    bool unlockRecord, const TRef<ILogAttributes>& changeLog) override;
  void RecordReplace(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                     const std::string& newID, bool takeOverDetails) override;
  //! No "ACSDAT" for no date (0, null) or for -328351.0.
  void RecordMarkAsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                        TDateTime accessDate) override;
  void RecordFinalize(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                      const std::string& id) override;
  //! Requests 117 and 118: "locked" or "unlocked"; the list then holds the node's "locks" (empty
  //! without them), and stays as it was when the node refuses. "force" goes only when true.
  bool RecordsLock(const TRef<IRecordLockInfos>& lockInfos) override;
  bool RecordsUnlock(bool force, const TRef<IRecordLockInfos>& lockInfos) override;

  // ---- ISession: documents, files, remarks, applications, settings, status -----------------
  //! Requests 151 and 152: the upload of 302 with "files" as a nested object.
  void DocumentAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                   const TRef<IParameters>& attributes, const TRef<IFileTransfer>& fileTransfer, bool checkIn,
                   const TRef<ILogAttributes>& changeLog) override;
  void DocumentEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                    const std::string& versionID, const TRef<IParameters>& attributes,
                    const TRef<IFileTransfer>& fileTransfer, bool checkIn, bool unlockRecord,
                    const TRef<ILogAttributes>& changeLog) override;
  //! Requests 153, 161, 162.
  void DocumentDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                      bool unlockRecord, const TRef<ILogAttributes>& changeLog) override;
  void DocumentCheckIn(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                       const std::string& workingVersionID, int32_t versionMajor, int32_t versionMinor,
                       const std::string& versionComment) override;
  //! Request 160: nil when the reply carries no attachment.
  TRef<IData> DocumentCheckOut(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                               const std::string& id, const std::string& versionID, const std::string& workingVersionID,
                               const std::string& displayLabel) override;
  void DocumentUndoCheckOut(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const std::string& id, const std::string& workingVersionID) override;
  //! Requests 163 and 164: the version identifiers one per line ("VERS", LF between them).
  void DocumentFinalize(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                        const TStringList& versionIDs) override;
  void DocumentPack(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                    const TStringList& versionIDs) override;
  //! Requests 156, 155, 157 ("storage" for the versions, "STORAGE" for the files).
  std::vector<TRef<IData>> DocumentVersionsRead(const TRef<ITransaction>& transaction,
                                                const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                const std::string& id) override;
  TRef<IData> FilesRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                        const TRef<IStorage>& storage, const std::string& versionID) override;
  TRef<IData> FileVersionsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                               const TRef<IStorage>& storage, const std::string& fileID) override;
  //! Request 154: the stored file written at filePath (its folders made; private, 0600) in place of
  //! what was there only once it came whole; fileExt and fileFlags always from the reply.
  void FileRetrieve(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                    const TRef<IStorage>& storage, const std::string& archiveID, std::string& filePath,
                    bool retrieveFileExt, std::string& fileExt, bool retrieveFileFlags,
                    TDocumentFileFlags& fileFlags) override;
  //! The same, the content hashed on a thread of its own while it is received.
  std::optional<std::string> FileRetrieveHashed(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                                const TRef<IStorage>& storage, const std::string& archiveID,
                                                std::string& filePath, bool retrieveFileExt, std::string& fileExt,
                                                bool retrieveFileFlags, TDocumentFileFlags& fileFlags) override;
  //! Request 10051: "result" and "meta" ask for what the pointers receive; "langs" when given.
  void AppRun(const std::string& appID, const std::string& appName, const std::string& args, const std::string& langs,
              bool wait, std::string* result, std::string* meta) override;
  //! Request 10053.
  void ResetAppRunners() override;
  //! Requests 111, 112, 113.
  void RemarkAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& recordID,
                 TDateTime date, const std::string& remarkText) override;
  void RemarkDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                    const std::string& recordID, TDateTime date) override;
  TRef<IData> RemarksRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                          const TRef<IStorage>& storage, const std::string& recordID) override;
  //! Requests 13001, 13002, 13003.
  void SettingsUpdate(const std::string& name, const std::string& value) override;
  void SettingsDelete(const std::string& name) override;
  TRef<IData> SettingsRead() override;
  //! Requests 2201 and 2202.
  TRef<IRecordLockInfos> GetLockedRecords() override;
  TRef<ILoggedUsers> GetLoggedUsers() override;
  //! Requests 11000 and 14001.
  void ServerRestart() override;
  void SchedulerRecheck() override;
  //! The node's time stamp of the last answer (UTC).
  TDateTime GetLastRequestAt() override;
  //! Changes nothing: the time is the node's.
  void SetLastRequestAt(TDateTime value) override;

private:
  friend class TTransaction;
  friend class TSessionRequest;

  // One login at system, redirects followed so far.
  std::vector<TRef<IData>> Login(const std::string& system, const std::string& userName, const std::string& password,
                                 const std::string& computer, const std::string& computerUID,
                                 const std::string& applicationType, int redirects);
  // Connects, with one more try on a fresh connection; a second failure leaves a fresh one and raises.
  void ConnectForLogin();
  // Forgets the user and the kept password.
  void ForgetUser();
  // Request 154 into filePath; hash, when given, sees the content while it arrives.
  void RetrieveFile(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                    const TRef<IStorage>& storage, const std::string& archiveID, std::string& filePath,
                    bool retrieveFileExt, std::string& fileExt, bool retrieveFileFlags, TDocumentFileFlags& fileFlags,
                    TStreamingDigest* hash);
  // The transaction behind an argument when it is one of this library's (nil otherwise).
  static TTransaction* OwnTransaction(const TRef<ITransaction>& transaction);
  // A request in the parameter form with the lock and the reconnect: the parameters (nil: none),
  // the results copied into results (nil: dropped), in the transaction (its identifier; nil: 0).
  void Post(int32_t code, TParameters* params, TParameters* results, const TRef<ITransaction>& transaction = nullptr);
  // The same with the parameters given by name and value, in sending order.
  void Post(int32_t code, std::initializer_list<std::pair<const char*, Variant>> params, TParameters* results = nullptr,
            const TRef<ITransaction>& transaction = nullptr);
  // A request in the request-object form, in the transaction in (nil: outside one). A lost
  // transaction raises before anything is sent; a reconnect during the post that loses it ends
  // the post with that error. reloginAt receives the reconnect count of a relogin during the post.
  void Post(TSocketRequest& request, TSocketResponse& response, TTransaction* in, uint64_t* reloginAt = nullptr);
  // Requests 211 and 212.
  void PostGrantee(int32_t code, const std::string& id, const std::string& name, const std::string& label,
                   const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                   const std::string& description, const std::string& occupation, const std::string& title,
                   const std::string& email, int32_t lockingPeriod);
  // Requests 1001 and 1002.
  void PostStorage(int32_t code, const TStorageRow& storage);
  // Requests 1006 and 1007: the backup at path, replaced only once the reply came; true when it
  // holds anything.
  bool Backup(int32_t code, const std::string& id, const std::string& path);
  // "STORAGE" and "CLS" of a class-storage request (both required).
  static TRef<TParameters> ClassStorageParams(const char* operation, const TRef<IDataClass>& dataClass,
                                              const TRef<IStorage>& storage);
  // The node's messages ("STATEMSGS") into messages when given, and its findings ("VERIFY") when it
  // sent any, else nil.
  TRef<ISchemaVerifies> ClassStorageFindings(TParameters& results, const TRef<IDataClass>& dataClass,
                                             const TRef<IStorage>& storage, std::vector<std::string>* messages);
  // Requests 1018, 1020 and 1022.
  TRef<ISchemaVerifies> ChangeSchema(int32_t code, const char* operation, const TRef<IDataClass>& dataClass,
                                     const TRef<IStorage>& storage, const std::vector<std::string>& fields,
                                     const std::vector<std::string>& indices, std::vector<std::string>* messages);
  // Requests 117 and 118: the node's answer, and the list refilled from its "locks".
  bool Locks(int32_t code, const char* answer, bool force, const TRef<IRecordLockInfos>& lockInfos);
  // An accepted password of the logged-in user's own identifier is the one the relogin gives.
  void KeepOwnPassword(const std::string& id, const std::string& password);
  // The reconnects so far (each loses the transactions listed then).
  uint64_t Reconnects();
  // After the relogin of a reconnect: every listed transaction is lost and unlisted; when the node
  // kept the session each is rolled back there (errors ignored), so the node frees its locks.
  void LoseTransactions(TSocketClientConnection* sender, bool sessionKept);
  // Lists a transaction the node started, unless a reconnect after the answer (the count moved
  // past reconnects) lost it: then it is lost and rolled back at the node (errors ignored).
  void ListStarted(TTransaction* transaction, uint64_t reconnects);
  // Before a logout: every listed transaction is rolled back (errors ignored), idle and unlisted.
  void EndTransactions();
  // "host:port" of the connection.
  std::string ConnectionAddress() const;

  std::atomic<int64_t> fID{0};
  int64_t fCreatedAt = 0;
  std::string fSystem;
  std::unique_ptr<TSocketClientConnection> fSocketConnection;
  TRef<TClientSessionLink> fLink;
  TRef<TEventDispatcher> fEventDispatcher;
  TRef<TTransactions> fTransactions;
  // Orders the loss of the listed transactions at a reconnect against the listing of a started one.
  std::mutex fTransactionSync;
  uint64_t fReconnects = 0;
  std::string fGranteeID;
  std::string fGranteeName;
  std::string fGranteeDescription;
  std::string fGranteeDistinguishedName;
  // Held only for the relogin; never logged.
  std::string fGranteePassword;
  std::string fLoginRefusal;
  std::string fGranteeLabel;
  std::string fGranteeComputer;
  std::string fGranteeComputerUID;
  std::string fGranteeApplicationType;
  TDateTime fGranteeLastLoginAt = 0;
  std::string fGranteeEmail;
  // A user is logged in: a reconnect logs it in again.
  std::atomic<bool> fLoggedIn{false};
  bool fUsingSSL = true;
  std::string fTrustedCertificate;
  bool fVerifyServerCertificate = true;
};

//! The subscribers to the server messages of a session. Subscribe checks and appends under one
//! lock; DoServerMessage queues the delivery to the main thread, where each subscriber that
//! answers IOnServerMessage is called with the session, in subscription order.
class KS_CLIENT_SOCKET_API TClientSession::TEventDispatcher : public TInterfacedObject,
                                                                public ISessionEventDispatcher {
public:
  //! The dispatcher of the session (a weak link: the session holds the dispatcher).
  explicit TEventDispatcher(TClientSession* session);
  ~TEventDispatcher() override;

  //! Appends the listener unless it is subscribed already; its index (-1 for nil).
  int32_t Subscribe(const TRef<IInterface>& listener) override;
  //! Removes the listener when it is subscribed.
  void Unsubscribe(const TRef<IInterface>& listener) override;
  //! Queues the message's delivery to the main thread and returns at once.
  void DoServerMessage(const TRef<IServerMessage>& msg) override;

  //! The session is going: deliveries from now on are dropped. Waits for one taking the session.
  void SessionDestroyed();

private:
  // The delivery on the main thread: the subscribers at that moment, each once.
  void Deliver(const TRef<IServerMessage>& msg);

  TThreadInterfaceList<IInterface> fEventList;
  TRef<TClientSessionLink> fSessionLink;
};

}  // namespace kestrova
