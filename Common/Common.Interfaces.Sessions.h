// Common.Interfaces.Sessions.h - the interfaces of sessions and their server operations, of
// server-message dispatch and of transactions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Common.Export.h"
#include "Common.Interfaces.Base.h"
#include "Common.Interfaces.Schema.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Variant.h"
#include "Common.Types.h"

namespace kestrova {

// ---------------------------------------------------------------------------------------------
// Sessions, server-message dispatch and transactions

//! Hook that sees every message a connection sends and receives.
class KS_COMMON_API ISessionDiagnostics : public virtual IInterface {
  KS_INTERFACE_WITHOUT_ID
  //! Called after a message was sent: its JSON stream, the request path, the pretty JSON text.
  virtual void MessageSent(TStream* message, const std::string& name, const std::string& prettyJSON) = 0;
  //! Called after a message was received: its JSON stream, the path or "response", the pretty JSON text.
  virtual void MessageReceived(TStream* message, const std::string& name, const std::string& prettyJSON) = 0;

protected:
  ~ISessionDiagnostics() = default;
};

//! The subscribers to server messages.
class KS_COMMON_API IEventDispatcher : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! Adds a listener (once) and returns its index.
  virtual int32_t Subscribe(const TRef<IInterface>& listener) = 0;
  virtual void Unsubscribe(const TRef<IInterface>& listener) = 0;

protected:
  ~IEventDispatcher() = default;
};

//! The dispatcher that hands a server message to the subscribers.
class KS_COMMON_API ISessionEventDispatcher : public virtual IEventDispatcher {
  KS_INTERFACE_WITHOUT_ID
  //! Calls every subscriber that answers IOnServerMessage.
  virtual void DoServerMessage(const TRef<IServerMessage>& msg) = 0;

protected:
  ~ISessionEventDispatcher() = default;
};

//! A receiver of server messages.
class KS_COMMON_API IOnServerMessage : public virtual IInterface {
  KS_INTERFACE(IOnServerMessage, "{DA000000-D0C1-0000-0000-ABABDDD12302}")
  virtual void IOnServerMessage_OnServerMessage(const TRef<ISession>& session, const TRef<IServerMessage>& msg) = 0;

protected:
  ~IOnServerMessage() = default;
};

//! A unit of work on one or more storages.
class KS_COMMON_API ITransaction : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The server's transaction identifier; 0 before the first start.
  virtual int64_t ID() = 0;
  //! The identifier as decimal text.
  virtual std::string Name() = 0;
  virtual bool InTransaction() = 0;
  virtual void Start() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  //! A new query on this transaction, without storages or table.
  virtual TRef<IQuery> Query() = 0;
  //! A new query on a table.
  virtual TRef<IQuery> Query(const std::vector<TRef<IStorage>>& storages, const std::string& table,
                             const std::string& alias, bool checkSecurity) = 0;
  //! A new query on a data class.
  virtual TRef<IQuery> Query(const std::vector<TRef<IStorage>>& storages, const TRef<IDataClass>& dataClass,
                             const std::string& alias, bool checkSecurity) = 0;
  virtual TRef<IData> ExecuteProcedure(const std::vector<TRef<IStorage>>& storages, const std::string& procedure,
                                       const TRef<IParameters>& params) = 0;
  virtual TRef<IData> ExecuteProcedure(const std::vector<TRef<IStorage>>& storages, const std::string& procedure,
                                       const std::vector<TParameterRec>& params) = 0;
  virtual TRef<IData> ExecuteSQL(const std::vector<TRef<IStorage>>& storages, const std::string& sql,
                                 const TRef<IParameters>& params) = 0;
  virtual TRef<IData> ExecuteSQL(const std::vector<TRef<IStorage>>& storages, const std::string& sql,
                                 const std::vector<TParameterRec>& params) = 0;
  //! A new schema of a data class in one storage, bound to this transaction.
  virtual TRef<ISchema> Schema(const TRef<IStorage>& storage, const TRef<IDataClass>& dataClass) = 0;

protected:
  ~ITransaction() = default;
};

//! The open transactions of a session.
class KS_COMMON_API ITransactions : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<ITransaction> Get(int32_t index) = 0;
  //! The first transaction with that identifier, or nil.
  virtual TRef<ITransaction> GetByID(int64_t id) = 0;
  virtual void Append(const TRef<ITransaction>& transaction) = 0;
  //! Removes the first entry that is the same object.
  virtual void Remove(const TRef<ITransaction>& transaction) = 0;

protected:
  ~ITransactions() = default;
};

//! The operations of one logged-in session on its server.
class KS_COMMON_API ISession : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The server's session identifier.
  virtual int64_t ID() = 0;
  //! Millisecond tick count when the session object was made.
  virtual int64_t CreatedAt() = 0;
  //! The server address text of the last login.
  virtual std::string System() = 0;
  virtual TRef<INamedProperties> ServerInfo() = 0;
  //! The server's clock, in UTC.
  virtual TDateTime ServerTime() = 0;
  //! The logged-in grantee.
  virtual TRef<ISessionGrantee> Grantee() = 0;
  virtual TRef<ITransactions> Transactions() = 0;
  //! A new, not yet started transaction.
  virtual TRef<ITransaction> AcquireTransaction() = 0;
  virtual TRef<ISessionDiagnostics> GetDiagnostics() = 0;
  virtual void SetDiagnostics(const TRef<ISessionDiagnostics>& diagnostics) = 0;
  virtual TRef<IData> ExecuteSQL(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storages,
                                 const std::string& sql, const TRef<IParameters>& sqlParams) = 0;
  //! Runs a stored procedure; output values come back in sqlParams.
  virtual TRef<IData> ExecuteSQLProcedure(const TRef<ITransaction>& transaction,
                                          const std::vector<TRef<IStorage>>& storages, const std::string& sqlProc,
                                          const TRef<IParameters>& sqlParams) = 0;

  // Storages and class storages.
  //! All storages.
  virtual TRef<IData> StoragesRead() = 0;
  //! The storages of a data class.
  virtual TRef<IData> StoragesRead(const std::string& dataClassID) = 0;
  //! Adds a storage.
  virtual void StorageAdd(const TStorageRow& storage) = 0;
  //! Changes a storage (the same values as StorageAdd).
  virtual void StorageEdit(const TStorageRow& storage) = 0;
  //! Deletes a storage.
  virtual void StorageDelete(const std::string& id) = 0;
  virtual bool StorageTestFileStorageConnection(const std::string& storageID) = 0;
  virtual bool StorageTestDataStorageConnection(const std::string& storageID) = 0;
  //! Writes the backup of the data storage to the local path; true when bytes arrived.
  virtual bool StorageBackupDataStorage(const std::string& id, const std::string& path) = 0;
  virtual bool StorageBackupFileStorage(const std::string& id, const std::string& path) = 0;
  //! Attaches a class to a storage; messages, when given, receives the server's messages.
  virtual TRef<ISchemaVerifies> DataClassStorageAttach(const TRef<IDataClass>& dataClass,
                                                       const TRef<IStorage>& storage, bool createSchema, bool active,
                                                       std::vector<std::string>* messages) = 0;
  //! Detaches a class from a storage; the server's state flag.
  virtual bool DataClassStorageDetach(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                      bool deleteSchema, std::vector<std::string>* messages) = 0;
  //! Creates the schema kinds of a class in a storage.
  virtual TRef<ISchemaVerifies> DataClassStorageCreate(const TRef<IDataClass>& dataClass,
                                                       const TRef<IStorage>& storage, TSchemaKinds createKinds,
                                                       std::vector<std::string>* messages) = 0;
  //! The DDL that would create the schema kinds.
  virtual std::string DataClassStorageCreateDDL(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                TSchemaKinds createKinds) = 0;
  //! The DDL that would alter the schema kinds.
  virtual std::string DataClassStorageAlterDDL(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                               TSchemaKinds alterKinds) = 0;
  //! Sets whether the attachment is active.
  virtual void DataClassStorageUpdate(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                      bool active) = 0;
  //! Alters the named columns and indices.
  virtual TRef<ISchemaVerifies> DataClassSchemaAlter(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                     const std::vector<std::string>& fields,
                                                     const std::vector<std::string>& indices,
                                                     std::vector<std::string>* messages) = 0;
  //! Drops the named columns and indices.
  virtual TRef<ISchemaVerifies> DataClassSchemaDrop(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                    const std::vector<std::string>& fields,
                                                    const std::vector<std::string>& indices,
                                                    std::vector<std::string>* messages) = 0;
  //! Rebuilds the named columns and indices.
  virtual TRef<ISchemaVerifies> DataClassSchemaRebuild(const TRef<IDataClass>& dataClass,
                                                       const TRef<IStorage>& storage,
                                                       const std::vector<std::string>& fields,
                                                       const std::vector<std::string>& indices,
                                                       std::vector<std::string>* messages) = 0;
  //! Compares the class with its tables in the storage.
  virtual TRef<ISchemaVerifies> DataClassStorageVerify(const TRef<IDataClass>& dataClass,
                                                       const TRef<IStorage>& storage) = 0;
  //! Sets up the document tables of a class in a storage.
  virtual void DataClassDocumentSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage) = 0;
  //! Sets up the access table of a class in a storage.
  virtual void DataClassAccessSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage) = 0;

  // Generators, searches and grantees.
  //! All sequence generators.
  virtual TRef<IData> GeneratorsRead() = 0;
  virtual void GeneratorAdd(const std::string& id, const std::string& name, const std::string& code, int32_t start,
                            int32_t increment) = 0;
  //! Changes a generator; forceUpdate is passed to the server as given.
  virtual void GeneratorEdit(const std::string& id, const std::string& name, const std::string& code, int32_t start,
                             int32_t increment, bool forceUpdate) = 0;
  //! Deletes a generator.
  virtual void GeneratorDelete(const std::string& id, const std::string& name) = 0;
  virtual Variant GeneratorNextValue(const std::string& name) = 0;
  virtual TRef<IData> SearchesRead(const std::string& granteeID) = 0;
  virtual void SearchAdd(const std::string& searchID, const TRef<IParameters>& attributes, TStream* queries) = 0;
  virtual void SearchEdit(const std::string& searchID, const TRef<IParameters>& attributes, TStream* queries) = 0;
  virtual void SearchDelete(const std::string& searchID) = 0;
  //! Writes the stored definition into queries.
  virtual void SearchGetDefinition(const std::string& searchID, TStream* queries) = 0;
  virtual void SearchSetDefinition(const std::string& searchID, TStream* queries) = 0;
  //! All grantees.
  virtual TRef<IData> GranteesRead() = 0;
  //! The grantees of one type (1 users, 2 groups).
  virtual TRef<IData> GranteesRead(uint16_t granteeType) = 0;
  virtual void GranteeAdd(const std::string& id, const std::string& name, const std::string& label,
                          const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                          const std::string& description, const std::string& occupation, const std::string& title,
                          const std::string& email, int32_t lockingPeriod) = 0;
  //! Changes a grantee (the same values as GranteeAdd).
  virtual void GranteeEdit(const std::string& id, const std::string& name, const std::string& label,
                           const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                           const std::string& description, const std::string& occupation, const std::string& title,
                           const std::string& email, int32_t lockingPeriod) = 0;
  //! Deletes a grantee.
  virtual void GranteeDelete(const std::string& id) = 0;
  virtual TRef<IData> GranteeMembersRead(const std::string& granteeID, const std::string& dsdn) = 0;
  virtual TRef<IData> GranteeMemberOfRead(const std::string& granteeID, const std::string& dsdn) = 0;
  virtual void GranteeRelationAdd(const std::string& granteeID, const std::string& granteeParentID) = 0;
  virtual void GranteeRelationDelete(const std::string& granteeID, const std::string& granteeParentID) = 0;
  //! Logs in; the result sets of the reply, empty when the server refuses the login.
  virtual std::vector<TRef<IData>> GranteeLogin(const std::string& system, const std::string& userName,
                                                const std::string& password, const std::string& computer,
                                                const std::string& computerUID,
                                                const std::string& applicationType) = 0;
  //! Logs the grantee out and disconnects.
  virtual void GranteeLogOut() = 0;
  virtual void GranteeChangePassword(const std::string& id, const std::string& password,
                                     const std::string& oldPassword) = 0;
  //! Sets a new password without the old one.
  virtual void GranteeResetPassword(const std::string& id, const std::string& password) = 0;
  virtual void GranteeChangeLanguage(const std::string& id, const std::string& language) = 0;
  virtual std::string CheckForOpenedSessions() = 0;
  //! Ends another session of the server.
  virtual void EndSession(int64_t id) = 0;

  // Rights, data classes, dependencies and records.
  //! The object's access-control text.
  virtual std::string RightsOnObjectRead(const TRef<IDataClass>& dataClass, const std::string& objectID) = 0;
  virtual void RightsOnObjectGrant(const TRef<IDataClass>& dataClass, const std::string& objectID,
                                   const std::string& granteeID, const std::string& acl) = 0;
  //! Removes rights from a grantee on an object.
  virtual void RightsOnObjectRevoke(const TRef<IDataClass>& dataClass, const std::string& objectID,
                                    const std::string& granteeID, const std::string& acl) = 0;
  //! Adds a class with its metadata streams and files.
  virtual void DataClassAdd(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                            const TRef<IParameters>& attributes, TStream* definition, TStream* attributesLayout,
                            TStream* script, const TRef<IFileTransfer>& fileTransfer,
                            const TRef<ILogAttributes>& changeLog) = 0;
  //! Changes a class with its metadata streams and files.
  virtual void DataClassEdit(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                             const std::string& dataClassVersionID, const TRef<IParameters>& attributes,
                             TStream* definition, TStream* attributesLayout, TStream* script,
                             const TRef<IFileTransfer>& fileTransfer, bool unlockRecord,
                             const TRef<ILogAttributes>& changeLog) = 0;
  //! Deletes a class.
  virtual void DataClassDelete(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                               const std::string& dataClassName, const TRef<ILogAttributes>& changeLog) = 0;
  //! The class metadata changed after the given time (all classes when dataClass is nil), or nil.
  virtual TRef<IClassMetadatas> DataClassGetMetadata(const TRef<ITransaction>& transaction,
                                                     const TRef<IDataClass>& dataClass, TDateTime modifiedAfter) = 0;
  //! Writes the definition, layout and script texts of a class.
  virtual void DataClassSetMetadata(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                    const std::string& definition, const std::string& attributesLayout,
                                    const std::string& script) = 0;
  //! Writes the script of a class.
  virtual void DataClassSaveScript(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                   TStream* script) = 0;
  //! The dependencies of a class in the given direction.
  virtual TRef<IData> DataClassDependencysRead(const TRef<ITransaction>& transaction,
                                               const TRef<IDataClass>& dataClass,
                                               TDataClassTypes::DependencyRelation relation) = 0;
  //! Writes one dependency.
  virtual void DataClassDependencyEdit(const TRef<ITransaction>& transaction, const std::string& label,
                                       const std::string& jsName, const TRef<IDataClass>& dataClass,
                                       const std::string& fieldName, const TRef<IDataClass>& refDataClass,
                                       const std::string& refFieldName, TDataClassTypes::DependencyType type,
                                       TDataClassTypes::DependencyRelation relation, int32_t position) = 0;
  //! One record by storage and identifier.
  virtual TRef<IData> RecordRead(const TRef<ITransaction>& transaction, const TRef<IStorage>& storage,
                                 const std::string& id) = 0;
  //! One record of a data class in a storage.
  virtual TRef<IData> RecordRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                 const TRef<IStorage>& storage, const std::string& id) = 0;
  //! One record of a data class, searching the archives too when asked.
  virtual TRef<IData> RecordRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                 bool searchArchive, const std::string& id) = 0;
  //! The records of a class, one result set per storage read.
  virtual std::vector<TRef<IData>> RecordsRead(const TRef<ITransaction>& transaction,
                                               const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                               bool searchArchive, const TRef<ICondition>& condition,
                                               const TRef<ISorting>& sorting, int32_t maxRecordCount,
                                               bool checkSecurity) = 0;
  //! Adds a record with its attribute values and change log.
  virtual void RecordAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                         const std::string& id, const TRef<IParameters>& attributes,
                         const TRef<ILogAttributes>& changeLog) = 0;
  //! Changes a record.
  virtual void RecordEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                          const std::string& id, const TRef<IParameters>& attributes, bool unlockRecord,
                          const TRef<ILogAttributes>& changeLog) = 0;
  //! Deletes a record.
  virtual void RecordDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const std::string& id, bool unlockRecord, const TRef<ILogAttributes>& changeLog) = 0;
  //! Replaces a record by another one.
  virtual void RecordReplace(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                             const std::string& id, const std::string& newID, bool takeOverDetails) = 0;
  //! Marks a record as read by the logged user at accessDate.
  virtual void RecordMarkAsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                const std::string& id, TDateTime accessDate) = 0;
  //! Finalizes a record.
  virtual void RecordFinalize(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                              const std::string& id) = 0;
  //! Locks the listed records; the list is refilled from the reply.
  virtual bool RecordsLock(const TRef<IRecordLockInfos>& lockInfos) = 0;
  //! Unlocks the listed records; the list is refilled from the reply.
  virtual bool RecordsUnlock(bool force, const TRef<IRecordLockInfos>& lockInfos) = 0;

  // Documents, files, applications, remarks, settings, status lists and server messages.
  //! Adds a document with its files.
  virtual void DocumentAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                           const std::string& id, const TRef<IParameters>& attributes,
                           const TRef<IFileTransfer>& fileTransfer, bool checkIn,
                           const TRef<ILogAttributes>& changeLog) = 0;
  //! Changes a document and its files.
  virtual void DocumentEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const std::string& id, const std::string& versionID, const TRef<IParameters>& attributes,
                            const TRef<IFileTransfer>& fileTransfer, bool checkIn, bool unlockRecord,
                            const TRef<ILogAttributes>& changeLog) = 0;
  //! Deletes a document.
  virtual void DocumentDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                              const std::string& id, bool unlockRecord, const TRef<ILogAttributes>& changeLog) = 0;
  //! Checks a working version in as a new version.
  virtual void DocumentCheckIn(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                               const std::string& id, const std::string& workingVersionID, int32_t versionMajor,
                               int32_t versionMinor, const std::string& versionComment) = 0;
  //! The checked-out record, or nil when the reply carries none.
  virtual TRef<IData> DocumentCheckOut(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       const std::string& id, const std::string& versionID,
                                       const std::string& workingVersionID, const std::string& displayLabel) = 0;
  //! Drops a working version.
  virtual void DocumentUndoCheckOut(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                    const std::string& id, const std::string& workingVersionID) = 0;
  //! Finalizes the listed versions.
  virtual void DocumentFinalize(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                const std::string& id, const TStringList& versionIDs) = 0;
  //! Packs the listed versions.
  virtual void DocumentPack(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const std::string& id, const TStringList& versionIDs) = 0;
  //! The versions of a document, one result set per storage.
  virtual std::vector<TRef<IData>> DocumentVersionsRead(const TRef<ITransaction>& transaction,
                                                        const TRef<IDataClass>& dataClass,
                                                        const TRef<IStorage>& storage, const std::string& id) = 0;
  //! The files of a document version.
  virtual TRef<IData> FilesRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                const TRef<IStorage>& storage, const std::string& versionID) = 0;
  //! The older versions of a file.
  virtual TRef<IData> FileVersionsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       const TRef<IStorage>& storage, const std::string& fileID) = 0;
  //! Writes the stored file to filePath; fileExt and fileFlags receive what the reply carries.
  virtual void FileRetrieve(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const TRef<IStorage>& storage, const std::string& archiveID, std::string& filePath,
                            bool retrieveFileExt, std::string& fileExt, bool retrieveFileFlags,
                            TDocumentFileFlags& fileFlags) = 0;
  //! FileRetrieve, and the SHA-256 of the bytes written to filePath as GetHashString gives it
  //! (empty for none) where the session hashes them while they arrive; nullopt where it does not,
  //! and the caller reads the file for it.
  virtual std::optional<std::string> FileRetrieveHashed(const TRef<ITransaction>& transaction,
                                                        const TRef<IDataClass>& dataClass,
                                                        const TRef<IStorage>& storage, const std::string& archiveID,
                                                        std::string& filePath, bool retrieveFileExt,
                                                        std::string& fileExt, bool retrieveFileFlags,
                                                        TDocumentFileFlags& fileFlags) {
    FileRetrieve(transaction, dataClass, storage, archiveID, filePath, retrieveFileExt, fileExt, retrieveFileFlags,
                 fileFlags);
    return std::nullopt;
  }
  //! Runs a stored application on the server; result and meta, when given, receive its answers.
  virtual void AppRun(const std::string& appID, const std::string& appName, const std::string& args,
                      const std::string& langs, bool wait, std::string* result, std::string* meta) = 0;
  //! Makes later server-side runs load the applications afresh.
  virtual void ResetAppRunners() = 0;
  virtual void RemarkAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                         const std::string& recordID, TDateTime date, const std::string& remarkText) = 0;
  //! Deletes the remark of a record at date.
  virtual void RemarkDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const std::string& recordID, TDateTime date) = 0;
  //! The remarks of a record.
  virtual TRef<IData> RemarksRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                  const TRef<IStorage>& storage, const std::string& recordID) = 0;
  //! Server settings: update, delete and read.
  virtual void SettingsUpdate(const std::string& name, const std::string& value) = 0;
  virtual void SettingsDelete(const std::string& name) = 0;
  virtual TRef<IData> SettingsRead() = 0;
  virtual TDateTime GetLastRequestAt() = 0;
  virtual void SetLastRequestAt(TDateTime value) = 0;
  virtual TRef<IRecordLockInfos> GetLockedRecords() = 0;
  virtual TRef<ILoggedUsers> GetLoggedUsers() = 0;
  virtual void PostServerMessage(int64_t sessionID, const std::string& granteeName, const std::string& computer,
                                 const TRef<IServerMessage>& message, bool propagated) = 0;
  //! Restarts the server.
  virtual void ServerRestart() = 0;
  //! Makes the server's scheduler look at its schedules again.
  virtual void SchedulerRecheck() = 0;
  virtual TRef<ISessionEventDispatcher> GetEventDispatcher() = 0;

protected:
  ~ISession() = default;
};

//! A session that a client library runs over a connection: ISession, queried by its identifier
//! from a holder of the ISession (which has none), plus what only such a session knows.
class KS_COMMON_API IClientSession : public virtual ISession {
  KS_INTERFACE(IClientSession, "{97903F0E-F9AE-4BC3-BCAB-A0D856D16041}")
  //! True when the session's connection runs over TLS.
  virtual bool IsSecureConnection() = 0;
  //! The server's reason for the last refused login, empty when the last login was accepted.
  virtual std::string LoginRefusal() = 0;

protected:
  ~IClientSession() = default;
};

}  // namespace kestrova
