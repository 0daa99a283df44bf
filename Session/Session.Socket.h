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
// Lifetime: counted; the last release frees the connection and sends nothing. The dispatcher may
// outlive the session: it keeps a plain pointer, cleared by the session's destructor, and takes a
// count on the session only while someone else still holds one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Interfaces.h"
#include "Common.Rtl.ThreadList.h"
#include "Session.Export.h"

namespace kestrova {

class TSocketClientConnection;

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
  //! another address) and logs in (request 201), following at most kMaxLoginRedirects redirects.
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

  // ---- ISession: operations not built yet (each raises ENotImplemented naming itself) ------
  TRef<INamedProperties> ServerInfo() override;
  TDateTime ServerTime() override;
  TRef<ITransactions> Transactions() override;
  TDateTime GetLastRequestAt() override;
  void SetLastRequestAt(TDateTime value) override;
  TRef<ITransaction> AcquireTransaction() override;
  TRef<IData> ExecuteSQL(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storages,
                         const std::string& sql, const TRef<IParameters>& sqlParams) override;
  TRef<IData> ExecuteSQLProcedure(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storages,
                                  const std::string& sqlProc, const TRef<IParameters>& sqlParams) override;
  TRef<IData> StoragesRead() override;
  TRef<IData> StoragesRead(const std::string& dataClassID) override;
  void StorageAdd(const std::string& id, TStorageType storageType, const std::string& name,
                  const std::string& displayLabel, const std::string& description, bool replicateGrantees,
                  bool readOnly, const std::string& options, const std::string& dataStorageName,
                  const std::string& dataStorageHostName, const std::string& dataStorageUserName,
                  const std::string& dataStoragePassword, const std::string& dataStorageCharset, bool dataStorageUTC,
                  const std::string& dataStorageDriver, int32_t dataStoragePoolSize, const std::string& fileStorageName,
                  const std::string& fileStorageHostName, const std::string& fileStorageUserName,
                  const std::string& fileStoragePassword, const std::string& fileStorageDriver,
                  int32_t fileStoragePoolSize) override;
  void StorageEdit(const std::string& id, TStorageType storageType, const std::string& name,
                   const std::string& displayLabel, const std::string& description, bool replicateGrantees,
                   bool readOnly, const std::string& options, const std::string& dataStorageName,
                   const std::string& dataStorageHostName, const std::string& dataStorageUserName,
                   const std::string& dataStoragePassword, const std::string& dataStorageCharset, bool dataStorageUTC,
                   const std::string& dataStorageDriver, int32_t dataStoragePoolSize,
                   const std::string& fileStorageName, const std::string& fileStorageHostName,
                   const std::string& fileStorageUserName, const std::string& fileStoragePassword,
                   const std::string& fileStorageDriver, int32_t fileStoragePoolSize) override;
  void StorageDelete(const std::string& id) override;
  bool StorageTestFileStorageConnection(const std::string& storageID) override;
  bool StorageTestDataStorageConnection(const std::string& storageID) override;
  bool StorageBackupDataStorage(const std::string& id, const std::string& path) override;
  bool StorageBackupFileStorage(const std::string& id, const std::string& path) override;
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
  TRef<IData> GeneratorsRead() override;
  void GeneratorAdd(const std::string& id, const std::string& name, const std::string& code, int32_t start,
                    int32_t increment) override;
  void GeneratorEdit(const std::string& id, const std::string& name, const std::string& code, int32_t start,
                     int32_t increment, bool forceUpdate) override;
  void GeneratorDelete(const std::string& id, const std::string& name) override;
  Variant GeneratorNextValue(const std::string& name) override;
  TRef<IData> SearchesRead(const std::string& granteeID) override;
  void SearchAdd(const std::string& searchID, const TRef<IParameters>& attributes, TStream* queries) override;
  void SearchEdit(const std::string& searchID, const TRef<IParameters>& attributes, TStream* queries) override;
  void SearchDelete(const std::string& searchID) override;
  void SearchGetDefinition(const std::string& searchID, TStream* queries) override;
  void SearchSetDefinition(const std::string& searchID, TStream* queries) override;
  TRef<IData> GranteesRead() override;
  TRef<IData> GranteesRead(uint16_t granteeType) override;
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
  void GranteeChangePassword(const std::string& id, const std::string& password,
                             const std::string& oldPassword) override;
  void GranteeResetPassword(const std::string& id, const std::string& password) override;
  void GranteeChangeLanguage(const std::string& id, const std::string& language) override;
  std::string CheckForOpenedSessions() override;
  std::string RightsOnObjectRead(const TRef<IDataClass>& dataClass, const std::string& objectID) override;
  void RightsOnObjectGrant(const TRef<IDataClass>& dataClass, const std::string& objectID, const std::string& granteeID,
                           const std::string& acl) override;
  void RightsOnObjectRevoke(const TRef<IDataClass>& dataClass, const std::string& objectID,
                            const std::string& granteeID, const std::string& acl) override;
  void DataClassAdd(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                    const TRef<IParameters>& attributes, TStream* definition, TStream* attributesLayout,
                    TStream* script, const TRef<IFileTransfer>& fileTransfer,
                    const TRef<ILogAttributes>& changeLog) override;
  void DataClassEdit(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                     const std::string& dataClassVersionID, const TRef<IParameters>& attributes, TStream* definition,
                     TStream* attributesLayout, TStream* script, const TRef<IFileTransfer>& fileTransfer,
                     bool unlockRecord, const TRef<ILogAttributes>& changeLog) override;
  void DataClassDelete(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                       const std::string& dataClassName, const TRef<ILogAttributes>& changeLog) override;
  TRef<IClassMetadatas> DataClassGetMetadata(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                             TDateTime modifiedAfter) override;
  void DataClassSetMetadata(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const std::string& definition, const std::string& attributesLayout,
                            const std::string& script) override;
  void DataClassSaveScript(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                           TStream* script) override;
  TRef<IData> DataClassDependencysRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       TDataClassTypes::DependencyRelation relation) override;
  void DataClassDependencyEdit(const TRef<ITransaction>& transaction, const std::string& label,
                               const std::string& jsName, const TRef<IDataClass>& dataClass,
                               const std::string& fieldName, const TRef<IDataClass>& refDataClass,
                               const std::string& refFieldName, TDataClassTypes::DependencyType type,
                               TDataClassTypes::DependencyRelation relation, int32_t position) override;
  TRef<IData> RecordRead(const TRef<ITransaction>& transaction, const TRef<IStorage>& storage,
                         const std::string& id) override;
  TRef<IData> RecordRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                         const TRef<IStorage>& storage, const std::string& id) override;
  TRef<IData> RecordRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, bool searchArchive,
                         const std::string& id) override;
  std::vector<TRef<IData>> RecordsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       const TRef<IStorage>& storage, bool searchArchive,
                                       const TRef<ICondition>& condition, const TRef<ISorting>& sorting,
                                       int32_t maxRecordCount, bool checkSecurity) override;
  void RecordAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                 const TRef<IParameters>& attributes, const TRef<ILogAttributes>& changeLog) override;
  void RecordEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                  const TRef<IParameters>& attributes, bool unlockRecord,
                  const TRef<ILogAttributes>& changeLog) override;
  void RecordDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                    bool unlockRecord, const TRef<ILogAttributes>& changeLog) override;
  void RecordReplace(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                     const std::string& newID, bool takeOverDetails) override;
  void RecordMarkAsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                        TDateTime accessDate) override;
  void RecordFinalize(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                      const std::string& id) override;
  bool RecordsLock(const TRef<IRecordLockInfos>& lockInfos) override;
  bool RecordsUnlock(bool force, const TRef<IRecordLockInfos>& lockInfos) override;
  void DocumentAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                   const TRef<IParameters>& attributes, const TRef<IFileTransfer>& fileTransfer, bool checkIn,
                   const TRef<ILogAttributes>& changeLog) override;
  void DocumentEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                    const std::string& versionID, const TRef<IParameters>& attributes,
                    const TRef<IFileTransfer>& fileTransfer, bool checkIn, bool unlockRecord,
                    const TRef<ILogAttributes>& changeLog) override;
  void DocumentDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                      bool unlockRecord, const TRef<ILogAttributes>& changeLog) override;
  void DocumentCheckIn(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                       const std::string& workingVersionID, int32_t versionMajor, int32_t versionMinor,
                       const std::string& versionComment) override;
  TRef<IData> DocumentCheckOut(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                               const std::string& id, const std::string& versionID, const std::string& workingVersionID,
                               const std::string& displayLabel) override;
  void DocumentUndoCheckOut(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const std::string& id, const std::string& workingVersionID) override;
  void DocumentFinalize(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                        const TStringList& versionIDs) override;
  void DocumentPack(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                    const TStringList& versionIDs) override;
  std::vector<TRef<IData>> DocumentVersionsRead(const TRef<ITransaction>& transaction,
                                                const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                const std::string& id) override;
  TRef<IData> FilesRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                        const TRef<IStorage>& storage, const std::string& versionID) override;
  TRef<IData> FileVersionsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                               const TRef<IStorage>& storage, const std::string& fileID) override;
  void FileRetrieve(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                    const TRef<IStorage>& storage, const std::string& archiveID, std::string& filePath,
                    bool retrieveFileExt, std::string& fileExt, bool retrieveFileFlags,
                    TDocumentFileFlags& fileFlags) override;
  void AppRun(const std::string& appID, const std::string& appName, const std::string& args, const std::string& langs,
              bool wait, std::string* result, std::string* meta) override;
  void ResetAppRunners() override;
  void RemarkAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& recordID,
                 TDateTime date, const std::string& remarkText) override;
  void RemarkDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                    const std::string& recordID, TDateTime date) override;
  TRef<IData> RemarksRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                          const TRef<IStorage>& storage, const std::string& recordID) override;
  void SettingsUpdate(const std::string& name, const std::string& value) override;
  void SettingsDelete(const std::string& name) override;
  TRef<IData> SettingsRead() override;
  TRef<IRecordLockInfos> GetLockedRecords() override;
  TRef<ILoggedUsers> GetLoggedUsers() override;
  void ServerRestart() override;
  void SchedulerRecheck() override;

private:
  // One login at system, redirects followed so far.
  std::vector<TRef<IData>> Login(const std::string& system, const std::string& userName, const std::string& password,
                                 const std::string& computer, const std::string& computerUID,
                                 const std::string& applicationType, int redirects);
  // Connects, with one more try on a fresh connection; a second failure leaves a fresh one and raises.
  void ConnectForLogin();
  // Forgets the user and the kept password.
  void ForgetUser();
  [[noreturn]] static void NotBuilt(const char* operation);

  std::atomic<int64_t> fID{0};
  int64_t fCreatedAt = 0;
  std::string fSystem;
  std::unique_ptr<TSocketClientConnection> fSocketConnection;
  TRef<TEventDispatcher> fEventDispatcher;
  std::string fGranteeID;
  std::string fGranteeName;
  std::string fGranteeDescription;
  std::string fGranteeDistinguishedName;
  // Held only for the relogin; never logged.
  std::string fGranteePassword;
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
  //! The dispatcher of the session (a plain pointer: the session holds the dispatcher).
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
  // The session with a count of its own, or nil once it is gone or going.
  TRef<ISession> AcquireSession();

  TThreadInterfaceList<IInterface> fEventList;
  std::mutex fSessionSync;
  TClientSession* fSession;
};

}  // namespace kestrova
