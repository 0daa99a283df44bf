// Server.Session.h - module Server.Session: the server's side of one client connection. A
// TServerSession carries the logged-in grantee and its groups, the rights switch, the traffic
// counters and the time of the last request; it hands out a new service object per operation
// (TServerServiceCreator), new server transactions, and delivers server messages to its listeners
// (TServerSession::TEventDispatcher). TServerRootSession is the node's own session, for which no
// rights check applies. The request operations of ISession are built by topic in files of this
// module (Server.Session.<Topic>.cpp).
//
// The parts a session uses that other modules build (the services, the server transactions) and
// its UTC clock come through TServerSessionDeps; a part that is not there raises saying so.
//
// Locks: fLock is written by Subscribe, Unsubscribe and a login (AssignGrantee) and read by
// DispatchServerMessage; a listener must not subscribe, unsubscribe or log in from inside a
// message. The grantee's fields, the peer address and the log sit behind a leaf lock of their
// own, so that any operation may read them, from any thread, also from inside a message. Requests
// of one session may run on several threads at once; the session does not serialise them.
//
// Expiry: a session expires once it has no request in flight and its last request lies more than
// its time-out back (a last request time never set counts as long ago). The host marks each
// request's start and end (BeginRequest, EndRequest), which stamp the last request time.
//
// Security is on from construction; only the root session turns it off.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Classes.Containers.h"
#include "Common.Interfaces.Attributes.h"
#include "Common.Interfaces.Data.h"
#include "Common.Interfaces.DataClasses.h"
#include "Common.Interfaces.Grantees.h"
#include "Common.Interfaces.Messages.h"
#include "Common.Interfaces.Schema.h"
#include "Common.Interfaces.Sessions.h"
#include "Common.Log.h"
#include "Common.Rtl.DateTime.h"
#include "Server.Export.h"
#include "Server.Interfaces.h"
#include "Server.Session.Rights.h"

namespace kestrova {

class TServerServiceCreator;
class TProcessCommunicator;
class TAppRunSlot;

//! What a session is made with besides its server: the makers of the parts other modules build,
//! and its clock. An empty maker is a part not built yet: asking for it raises EServerError.
struct KS_SERVER_API TServerSessionDeps {
  //! Makes a new service object for the server and the session.
  template <class I>
  using TServiceMaker = std::function<TRef<I>(IksServer& server, const TRef<IServerSession>& session)>;

  TServiceMaker<IDocumentService> DocumentService;
  TServiceMaker<IDataService> DataService;
  TServiceMaker<IDataClassService> DataClassService;
  TServiceMaker<IGeneratorService> GeneratorService;
  TServiceMaker<IStorageService> StorageService;
  TServiceMaker<IRemarkService> RemarkService;
  TServiceMaker<IGranteeService> GranteeService;
  TServiceMaker<ISearchService> SearchService;
  TServiceMaker<ISecurityManagementService> SecurityManagementService;
  TServiceMaker<ISystemStatisticsService> SystemStatisticsService;
  TServiceMaker<ILogService> LogService;
  //! A new server transaction of the session, with the session's log.
  std::function<TRef<ITransaction>(IksServer& server, const TRef<IServerSession>& session, const TRef<ILog>& log)>
      CreateTransaction;
  //! The session's list of open transactions.
  std::function<TRef<ITransactions>()> CreateTransactions;
  //! The time now in UTC; empty: the system's clock.
  std::function<TDateTime()> Clock;

  //! The time now by Clock.
  TDateTime Now() const;
  //! The parts built so far (shared by every session made with them).
  static std::shared_ptr<const TServerSessionDeps> DefaultDeps();
};

//! What a login makes of a session's grantee (AssignGrantee).
struct TServerSessionGrantee {
  std::string ID = {};
  std::string Name = {};
  //! In clear, kept in memory only, never logged.
  std::string Password = {};
  std::string DistinguishedName = {};
  std::string Label = {};
  std::string Computer = {};
  std::string ComputerUID = {};
  std::string Email = {};
  std::string ApplicationType = {};
  std::string Language = {};
  std::vector<std::string> MemberOfIDs = {};
  std::vector<std::string> MemberOfNames = {};
  //! The login's result sets (the grantee's row, its groups).
  std::vector<TRef<IData>> Data = {};
};

//! One session of a node.
class KS_SERVER_API TServerSession : public TInterfacedObject, public ISessionGrantee, public IServerSession {
public:
  class TEventDispatcher;

  //! A session of that id for the server (which outlives it), with no grantee, security on and
  //! the server's session time-out.
  TServerSession(IksServer* server, int64_t sessionID,
                 std::shared_ptr<const TServerSessionDeps> parts = TServerSessionDeps::DefaultDeps());
  //! A session no request holds any more drops its record locks through the lock service.
  ~TServerSession() override;

  // ---- ISessionGrantee ----------------------------------------------------------------------------
  std::string GetID() override;
  std::string GetName() override;
  //! The grantee's fields change only by a login: the setters do nothing.
  void SetName(const std::string&) override {}
  std::string GetLabel() override;
  void SetLabel(const std::string&) override {}
  std::string GetDistinguishedName() override;
  void SetDistinguishedName(const std::string&) override {}
  //! Always true.
  bool GetEnabled() override { return true; }
  void SetEnabled(bool) override {}
  //! Always empty.
  std::string GetDescription() override { return {}; }
  void SetDescription(const std::string&) override {}
  //! Always 1 (a user).
  uint16_t GetGranteeType() override { return 1; }
  void SetGranteeType(uint16_t) override {}
  std::string GetEmail() override;
  void SetEmail(const std::string&) override {}
  //! True when the name is one of the grantee's groups (letter case counts).
  bool IsMemberOf(const std::string& groupName) override;
  //! The name "root" in any case, or a member of "admin" (the membership found once per login).
  bool IsAdministrator() override;
  //! A member of "dev" (found once per login).
  bool IsDeveloper() override;
  //! The name "anonymous", exactly.
  bool IsAnonymous() override;
  std::string ISessionGrantee_GetGranteeComputer() override;
  std::string ISessionGrantee_GetGranteeComputerUID() override;
  std::string ISessionGrantee_GetGranteeApplicationType() override;
  TDateTime ISessionGrantee_GetGranteeLastLoginAt() override;

  // ---- IServerSession -----------------------------------------------------------------------------
  //! The service creator (a new service per call).
  TRef<IServiceCreator> Service() override;
  IksServer* GetServer() override { return fServer; }
  int32_t GetGranteesReferenceCount() override { return fGranteesReferenceCount.load(); }
  void SetGranteesReferenceCount(int32_t value) override { fGranteesReferenceCount.store(value); }
  bool GetEnableSecurity() override { return fEnableSecurity.load(); }
  void SetEnableSecurity(bool value) override { fEnableSecurity.store(value); }
  TRef<ILog> GetLog() override;
  int64_t GetBytesReceived() override { return fBytesReceived.load(); }
  int64_t GetBytesSent() override { return fBytesSent.load(); }
  int32_t GetTimeout() override { return fTimeout.load(); }
  void SetTimeout(int32_t minutes) override { fTimeout.store(minutes); }
  std::string GetIPAddress() override;
  void SetIPAddress(const std::string& value) override;
  //! ExpiredAt the clock's time now.
  bool Expired() override;
  void IncBytesSent(int64_t count) override { fBytesSent.fetch_add(count); }
  void IncBytesReceived(int64_t count) override { fBytesReceived.fetch_add(count); }
  //! Server.Session.Documents.cpp: the application's row and the files of its version read
  //! through the transaction, each retrieved by the node's own document service; an archive is
  //! unpacked once per version into the web cache, below which every name is confined.
  TWebRetrieveResult WebRetrieve(const TRef<ITransaction>& transaction, const std::string& appName,
                                 const std::string& fileName, bool checkAccess, std::string& appID,
                                 std::string& filePath) override;
  void BeginRequest() override;
  void EndRequest() override;
  int32_t GetRequestsInFlight() override { return fRequestsInFlight.load(); }
  //! The instances are taken with the session's log.
  TRef<IInstanceReservation> ReserveInstances(const std::vector<TRef<IStorage>>& storages) override;
  std::vector<std::string> GetGranteeMemberOfNames() override;
  std::vector<std::string> GetGranteeMemberOfIDs() override;
  void CheckAccessRight(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                        const std::string& objectID) override;
  void CheckRight(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& objectID,
                  const std::string& right, bool ignoreUnknownRights) override;
  void CheckAnyRight(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                     const std::string& objectID, const std::vector<std::string>& rights,
                     bool ignoreUnknownRights) override;
  //! Adds the listener once (under the write lock); its index.
  int32_t Subscribe(const TRef<IInterface>& listener) override;
  void Unsubscribe(const TRef<IInterface>& listener) override;
  //! Hands the message to the listeners under the read lock; a listener that raises ends the
  //! delivery with its error.
  void DispatchServerMessage(const TRef<IServerMessage>& message) override;

  // ---- ISession: the session itself ---------------------------------------------------------------
  int64_t ID() override { return fSessionID; }
  //! The monotonic millisecond count at construction.
  int64_t CreatedAt() override { return fCreatedAt; }
  //! Always "localhost".
  std::string System() override { return "localhost"; }
  //! The clock's time now (UTC).
  TDateTime ServerTime() override;
  //! The session itself.
  TRef<ISessionGrantee> Grantee() override { return TRef<ISessionGrantee>(this); }
  //! The open transactions (a transaction is listed once started).
  TRef<ITransactions> Transactions() override;
  //! A new server transaction with the session's log, not listed until it starts.
  TRef<ITransaction> AcquireTransaction() override;
  //! None: the server keeps no diagnostics hook.
  TRef<ISessionDiagnostics> GetDiagnostics() override { return {}; }
  void SetDiagnostics(const TRef<ISessionDiagnostics>&) override {}
  TDateTime GetLastRequestAt() override { return fLastRequestAt.load(); }
  void SetLastRequestAt(TDateTime value) override { fLastRequestAt.store(value); }
  //! Fails its assertion always: Subscribe, Unsubscribe and DispatchServerMessage lock, the
  //! dispatcher alone does not.
  TRef<ISessionEventDispatcher> GetEventDispatcher() override;

  // ---- the rights checks (Server.Session.Rights) -------------------------------------------------
  bool CheckRightSilent(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                        const std::string& objectID, const std::string& right, bool ignoreUnknownRights);
  void CheckRight(const TRef<ITransaction>& transaction, const std::string& dataClassID, const std::string& objectID,
                  const std::string& right, bool ignoreUnknownRights);
  bool CheckAnyRightSilent(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                           const std::string& objectID, const std::vector<std::string>& rights,
                           bool ignoreUnknownRights);
  void CheckAnyRight(const TRef<ITransaction>& transaction, const std::string& dataClassID, const std::string& objectID,
                     const std::vector<std::string>& rights, bool ignoreUnknownRights);
  bool CheckAccessRightSilent(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                              const std::string& objectID);
  void CheckAccessRight(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                        const std::string& objectID);
  void CheckDocumentPart(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                         const TRef<IStorage>& storage, TSessionRights::TDocumentPart part, const std::string& value);

  // ---- for the server object and the host ---------------------------------------------------------
  //! True when no request is in flight and now lies more than the time-out after the last
  //! request (compared to the millisecond; equal is not expired).
  bool ExpiredAt(TDateTime now);
  //! Takes fLock for reading (read) or writing; for the server host.
  void Lock(bool read);
  void Unlock(bool read);
  //! Fills the grantee as a login does (under the write lock); the cached group answers are made
  //! anew for it, and the last login time becomes now.
  void AssignGrantee(const TServerSessionGrantee& grantee);
  //! The result sets of the last login.
  std::vector<TRef<IData>> GetGranteeData();
  //! Rolls back every open transaction of the session and empties the list, for a session that
  //! leaves the node's list: each holds the session, which would otherwise never go. Errors are
  //! logged.
  void EndOpenTransactions() noexcept;
  //! The parts the session was made with.
  const TServerSessionDeps& Deps() const noexcept { return *fDeps; }
  //! Server.Session.AppRun.cpp: runs the application in the runner as the session's grantee.
  //! Waiting, in the session's worker (started, restarted and ended by its channel), storing what
  //! comes back into the targets given; else in a runner process of its own, returning once it is
  //! started. Runs of one session never overlap. Raises EServerError when the node has no runner.
  void AppRunInternal(const std::string& appID, const std::string& appName, const std::string& args,
                      const std::string& langs, bool wait, std::string* result, std::string* meta,
                      std::string* error);

  //! When grantees, data classes and applications last changed, process-wide (UTC; 0: not since
  //! the process began). A login compares the first with its own time to reuse its result.
  static inline std::atomic<TDateTime> fGranteesChangedAt{0};
  static inline std::atomic<TDateTime> fClassesChangedAt{0};
  static inline std::atomic<TDateTime> fAppsChangedAt{0};

  // ---- the request operations -------------------------------------------------------------------------
  TRef<INamedProperties> ServerInfo() override;
  TRef<IData> ExecuteSQL(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storages,
                         const std::string& sql, const TRef<IParameters>& sqlParams) override;
  TRef<IData> ExecuteSQLProcedure(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storages,
                                  const std::string& sqlProc, const TRef<IParameters>& sqlParams) override;
  TRef<IData> StoragesRead() override;
  TRef<IData> StoragesRead(const std::string& dataClassID) override;
  void StorageAdd(const TStorageRow& storage) override;
  void StorageEdit(const TStorageRow& storage) override;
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
  std::vector<TRef<IData>> GranteeLogin(const std::string& system, const std::string& userName,
                                        const std::string& password, const std::string& computer,
                                        const std::string& computerUID, const std::string& applicationType) override;
  void GranteeLogOut() override;
  void GranteeChangePassword(const std::string& id, const std::string& password,
                             const std::string& oldPassword) override;
  void GranteeResetPassword(const std::string& id, const std::string& password) override;
  void GranteeChangeLanguage(const std::string& id, const std::string& language) override;
  std::string CheckForOpenedSessions() override;
  void EndSession(int64_t id) override;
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
  void PostServerMessage(int64_t sessionID, const std::string& granteeName, const std::string& computer,
                         const TRef<IServerMessage>& message, bool propagated) override;
  void ServerRestart() override;
  void SchedulerRecheck() override;

  // ---- the query and schema of a transaction (Server.Session.Queries) ----------------------------
  TSQLs QuerySQLs(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storages,
                  const std::string& query) override;
  std::vector<TRef<IData>> QuerySelect(const TRef<ITransaction>& transaction,
                                       const std::vector<TRef<IStorage>>& storages, const std::string& query,
                                       bool many) override;
  bool QueryExists(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storages,
                   const std::string& query) override;
  void QueryInsert(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storages,
                   const std::string& query) override;
  void QueryUpdate(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storages,
                   const std::string& query) override;
  void QueryDelete(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storages,
                   const std::string& query) override;
  void SchemaWrite(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                   const TRef<IStorage>& storage, const std::string& schema) override;
  std::string SchemaDDL(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                        const TRef<IStorage>& storage, const std::string& schema) override;

protected:
  //! The grantee's identity without a login, for the root session.
  void SetRootGrantee(const std::string& id, const std::string& name);

private:
  // AssignGrantee with fLock held for writing.
  void AssignGranteeLocked(const TServerSessionGrantee& grantee);
  // Grantees changed now (any session's change makes every session log in afresh).
  void GranteesChanged();
  // True for a login with the node's peer account ("PeerUserName") as a server node.
  bool IsPeerAccount();
  // Raises EAccessDenied unless the grantee is an administrator.
  void RequireAdministrator(const char* method, const std::string& text);
  // The data class of that id in the node's registry, or none.
  TRef<IDataClass> RegisteredClass(const std::string& dataClassID);
  // The change-log service when a change log is asked for (asked for before the write), else none.
  TRef<ILogService> ClassChangeLog(const TRef<ILogAttributes>& changeLog);
  // A class's change (write) and its entry in the change log asked for (against SYS$CLASS) in
  // one level of the transaction, then the time the classes last changed.
  void ClassChanged(const TRef<ITransaction>& transaction, const TRef<ILogService>& log,
                    const std::string& dataClassID, const char* action, const TRef<ILogAttributes>& changeLog,
                    const std::function<void()>& write);
  // Writes the log line (when given), then checks "s" on the grantee class.
  void CheckStorageManage(const std::string& logText);
  // The node's lock service; raises when the node has none.
  TRef<ILockService> RequiredLockService(const char* method);
  // The log service when a write asks for a change-log entry; none otherwise.
  TRef<ILogService> RecordChangeLog(const TRef<ILogAttributes>& changeLog);
  // Releases the record's lock when this session holds it (an administrator: whoever holds it).
  void UnlockOwnRecord(const TRef<ILockService>& locks, const std::string& id);
  // The client's query text read into a query of the transaction on the storages, checked before
  // it runs (writeRight empty for a read); systemTables tells whether a system table takes part.
  TRef<IQuery> ClientQuery(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storages,
                           const std::string& text, const std::string& writeRight, const char* method,
                           bool* systemTables = nullptr);
  // The changes of the client's schema text built from the registered class, past "s" on the
  // grantee class.
  TRef<ISchema> ClientSchemaChanges(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                    const std::string& text, const char* method);

  // AppRunInternal with the slot of a run that does not wait (none: taken here).
  void RunApp(const std::string& appID, const std::string& appName, const std::string& args, const std::string& langs,
              bool wait, std::string* result, std::string* meta, std::string* error, std::unique_ptr<TAppRunSlot> slot);

  // The monitor of application runs, and the session's worker channel with the grantee its
  // worker runs as and the hand-over file of its last start.
  std::mutex fAppRunLock;
  std::unique_ptr<TProcessCommunicator> fProcessCommunicator;
  std::string fWorkerGrantee;
  std::string fWorkerHandOver;
  // Runs of the session that do not wait, running now.
  std::shared_ptr<std::atomic<int32_t>> fOneOffRuns = std::make_shared<std::atomic<int32_t>>(0);

  // The leaf lock: grantee fields, peer address and log; nothing is called while it is held.
  mutable std::mutex fFieldLock;
  // Subscriptions, a login, and message delivery.
  std::shared_mutex fLock;
  const int64_t fSessionID;
  std::string fIPAddress;
  const int64_t fCreatedAt;
  IksServer* const fServer;
  const std::shared_ptr<const TServerSessionDeps> fDeps;
  TRef<TServerServiceCreator> fServiceCreator;
  std::atomic<int32_t> fGranteesReferenceCount{0};
  std::atomic<bool> fEnableSecurity{true};
  TRef<ILog> fLog;
  std::atomic<int64_t> fBytesReceived{0};
  std::atomic<int64_t> fBytesSent{0};
  std::atomic<int32_t> fTimeout{15};
  TRef<ITransactions> fTransactions;
  std::atomic<TDateTime> fLastRequestAt{0};
  std::atomic<int32_t> fRequestsInFlight{0};
  TRef<TEventDispatcher> fEventDispatcher;
  std::string fGranteeID;
  std::string fGranteeName;
  std::string fGranteePassword;
  std::string fGranteeDistinguishedName;
  std::string fGranteeLabel;
  std::string fGranteeComputer;
  std::string fGranteeComputerUID;
  std::string fGranteeEmail;
  std::string fGranteeApplicationType;
  std::string fGranteeLanguage;
  TDateTime fGranteeLastLoginAt = 0;
  std::vector<std::string> fGranteeMemberOfIDs;
  std::vector<std::string> fGranteeMemberOfNames;
  bool fGranteeIsAdministratorGroupInitialized = false;
  bool fGranteeIsAdministratorGroup = false;
  bool fGranteeIsDeveloperGroupInitialized = false;
  bool fGranteeIsDeveloperGroup = false;
  std::vector<TRef<IData>> fGranteeData;
  TSessionRights fRights;
};

//! The listeners of a session's server messages.
class KS_SERVER_API TServerSession::TEventDispatcher : public TInterfacedObject, public ISessionEventDispatcher {
public:
  //! The dispatcher of the session (not counted: the session holds it).
  explicit TEventDispatcher(TServerSession* session) noexcept : fSession(session) {}
  ~TEventDispatcher() override;

  //! Adds the listener unless it is there; its index.
  int32_t Subscribe(const TRef<IInterface>& listener) override;
  void Unsubscribe(const TRef<IInterface>& listener) override;
  //! Calls OnServerMessage of each listener that answers IOnServerMessage, in order, with the
  //! session; the first error ends the delivery.
  void DoServerMessage(const TRef<IServerMessage>& msg) override;

private:
  TInterfaceList<IInterface> fEventList;
  TServerSession* fSession;
};

//! A session's service creator: New is itself, each service a new object for the session (the lock
//! and settings services are the node's).
class KS_SERVER_API TServerServiceCreator : public TInterfacedObject,
                                            public IServiceCreator,
                                            public IServiceCreatorNew {
public:
  //! The creator of the session (not counted: the session holds it).
  explicit TServerServiceCreator(TServerSession* session) noexcept : fSession(session) {}
  ~TServerServiceCreator() override;

  TRef<IServiceCreatorNew> New() override { return TRef<IServiceCreatorNew>(this); }
  TRef<IDocumentService> DocumentService() override;
  TRef<IDataService> DataService() override;
  TRef<IDataClassService> DataClassService() override;
  TRef<IGeneratorService> GeneratorService() override;
  TRef<ILockService> LockService() override;
  TRef<IStorageService> StorageService() override;
  TRef<IRemarkService> RemarkService() override;
  TRef<IGranteeService> GranteeService() override;
  TRef<ISearchService> SearchService() override;
  TRef<ISecurityManagementService> SecurityManagementService() override;
  //! Always none.
  TRef<ITrackChangeService> TrackChangeService() override { return {}; }
  TRef<ISystemStatisticsService> SystemStatisticsService() override;
  TRef<ILogService> LogService() override;
  TRef<ISettingsService> SettingsService() override;

private:
  template <class I>
  TRef<I> Make(const TServerSessionDeps::TServiceMaker<I> TServerSessionDeps::*maker, const char* name);

  TServerSession* fSession;
};

//! The node's own session: id 0, grantee "server", and no rights check.
class KS_SERVER_API TServerRootSession : public TServerSession {
public:
  explicit TServerRootSession(IksServer* server,
                              std::shared_ptr<const TServerSessionDeps> parts = TServerSessionDeps::DefaultDeps());
  ~TServerRootSession() override;
};

//! Runs write (a change and, with a log service, its change-log entry written in the same
//! transaction) in one level of the transaction, so that the entry commits with its change or not
//! at all; with no log service, or no transaction, write as it is.
void WriteWithChangeLog(const TRef<ITransaction>& transaction, const TRef<ILogService>& log,
                        const std::function<void()>& write);

}  // namespace kestrova
