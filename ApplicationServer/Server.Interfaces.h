// Server.Interfaces.h - the interfaces between the parts of the server engine: the server object
// of a node (IksServer) and the read-only view of its configuration (IksServerConfiguration), the
// helpers on arrays of result sets (IDataArrayHelper) and the archive root; one loaded data-storage
// driver instance (IDataDriver), one transaction on it (IDataDriverTransaction), the server's side
// of a data storage with its pool of driver instances (IServerDataStorage), one file-driver
// instance (IFileDriver) and the server's side of a file storage (IServerFileStorage).
//
// Every server-side object receives IksServer in its constructor and reaches the rest of the node
// through it. The parts it hands out (sessions, registries, the service creator, the services) are
// declared here with what the server object, the host and the parts built so far use of them; the
// modules that build them add the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Interfaces.Data.h"
#include "Common.Interfaces.DataClasses.h"
#include "Common.Interfaces.Messages.h"
#include "Common.Interfaces.Query.h"
#include "Common.Interfaces.Schema.h"
#include "Common.Interfaces.Sessions.h"
#include "Common.Log.h"
#include "Common.Rtl.Variant.h"
#include "Common.Types.h"
#include "Server.Export.h"

namespace kestrova {

class IDataDriverTransaction;
class IksServer;
class IRecordLockInfos;
class IServerSession;
class TKSServerStopSignal;
class TStream;
class TStringList;

// ---------------------------------------------------------------------------------------------
// The built-in grantees every system database holds, and the anonymous user, who is never stored.

//! The identifier and name of the root session's grantee.
inline constexpr const char* kRootSessionGranteeID = "0000000000000000000000000000000F";
inline constexpr const char* kRootSessionGranteeName = "server";
//! The groups of administrators, of developers and of all users.
inline constexpr const char* kAdministratorsGroupID = "0000000000000000000000000000000A";
inline constexpr const char* kDevelopersGroupID = "0000000000000000000000000000000D";
inline constexpr const char* kAllUsersGroupID = "0000000000000000000000000000000E";
//! The anonymous user of a login without an account.
inline constexpr const char* kAnonymousGranteeID = "0000000000000000000000000000000B";
//! The grantee data class, whose SYS$ACL row governs grantees as a class.
inline constexpr const char* kGranteeClassID = "00000000000000000000000000000004";

// ---------------------------------------------------------------------------------------------
// The node-wide services, one of each per node.

//! The node-wide record locks: one object per node, acting as the node's root session. Record
//! identifiers are compared without regard to letter case.
class KS_SERVER_API ILockService : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! Locks every entry or none; entries held by others get the holder's data and "locked".
  virtual bool RecordsLock(int64_t sessionId, const std::string& user, const std::string& computer,
                           const std::string& ipAddress, const TRef<IRecordLockInfos>& lockInfos) = 0;
  //! Releases every entry; without force none when one is held by another session or user, whose
  //! entry gets the holder's data and "locked".
  virtual bool RecordsUnlock(int64_t sessionId, const std::string& user, bool force,
                             const TRef<IRecordLockInfos>& lockInfos) = 0;
  //! Releases the record, whoever holds it.
  virtual void RecordUnlock(const std::string& id) = 0;
  //! Drops every lock of the session.
  virtual void SessionUnlock(int64_t sessionId) = 0;
  //! Drops every lock held under the user name (letter case ignored), from every computer.
  virtual void GranteeUnlock(const std::string& granteeName, const std::string& granteeComputer) = 0;
  //! True while a lock younger than the time-out holds the record.
  virtual bool IsLocked(const std::string& id) = 0;
  //! A copy of every lock, for the caller that asks: an administrator or the node itself; anyone
  //! else is refused with EAccessDenied.
  virtual TRef<IRecordLockInfos> GetLockedRecords(const TRef<IServerSession>& caller) = 0;
  //! A copy of the locks of one user (letter case ignored), for that user, an administrator or the
  //! node itself; anyone else is refused with EAccessDenied.
  virtual TRef<IRecordLockInfos> GetLockedRecords(const TRef<IServerSession>& caller,
                                                  const std::string& granteeName) = 0;

protected:
  ~ILockService() = default;
};

//! The node-wide settings (rows of SYS$META): one object per node, acting as the node's root
//! session.
class KS_SERVER_API ISettingsService : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The rows "NAME", "VAL" the caller that asks may read: the rows of secrets ("openai-auth" and
  //! names ending in "-auth", "-password", "-secret" or "-token") only an administrator and the
  //! node itself. The set is shared: no later change alters it, and it must only be read.
  virtual TRef<IData> SettingsRead(const TRef<IServerSession>& caller) = 0;
  //! Sets one setting (the row replaced); "id" and "version" are refused.
  virtual void SettingsUpdate(const std::string& name, const std::string& value) = 0;
  //! Removes one setting; "id" and "version" are refused, an unknown name is no error.
  virtual void SettingsDelete(const std::string& name) = 0;

protected:
  ~ISettingsService() = default;
};

// ---------------------------------------------------------------------------------------------
// The services behind a session: a new object per call, made by the session's service creator
// for the server and the session. Each is declared with what the parts built so far call; the
// module that builds a service adds the rest.

//! Records: reading and writing them.
class KS_SERVER_API IDataService : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The records of the class matching the condition (nil: all), sorted (nil: as stored), at most
  //! maxRecordCount per storage (0 or less: no limit); one result set per storage read. The
  //! storages: with searchArchive the primary and every archive storage, else storage when
  //! given, else the primary. With checkSecurity only the rows the session's grantee may read.
  virtual std::vector<TRef<IData>> RecordsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                               const TRef<IStorage>& storage, bool searchArchive,
                                               const TRef<ICondition>& condition, const TRef<ISorting>& sorting,
                                               int32_t maxRecordCount, bool checkSecurity) = 0;
  //! The record of that id in storage (nil: the primary storage); an empty set when none.
  virtual TRef<IData> RecordRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                 const TRef<IStorage>& storage, const std::string& id) = 0;
  //! The record of that id in storage, its class found from SYS$DATA; none, and dataClass nil,
  //! when SYS$DATA has no row for the id or its class is not registered.
  virtual TRef<IData> RecordRead(const TRef<ITransaction>& transaction, const TRef<IStorage>& storage,
                                 const std::string& id, TRef<IDataClass>& dataClass) = 0;
  //! The record of that id in the primary storage, and with searchArchive in the archives too.
  virtual TRef<IData> RecordRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                 bool searchArchive, const std::string& id) = 0;
  //! Adds the record of that id to every working storage of the class, with the system columns
  //! its root has filled in where attributes lacks them (attributes receives them); a secured
  //! class grants its creator full rights on it.
  virtual void RecordAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                         const std::string& id, const TRef<IParameters>& attributes) = 0;
  //! Writes the attributes given to the record on every working storage, stamped with the
  //! modifier and the time; the columns only the document and finalize operations write are not
  //! taken from a client.
  virtual void RecordEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                          const std::string& id, const TRef<IParameters>& attributes) = 0;
  //! Deletes the record (and, for a secured class, its access-control rows) on every working
  //! storage.
  virtual void RecordDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const std::string& id) = 0;
  //! Changes nothing.
  virtual void RecordReplace(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                             const std::string& id, const std::string& newID, bool takeOverDetails) = 0;
  //! Makes the access row of the session's grantee for the record the only one, at accessDate.
  virtual void RecordMarkAsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                const std::string& id, TDateTime accessDate) = 0;
  //! Sets the record's status to finalized and its modification time to now.
  virtual void RecordFinalize(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                              const std::string& id) = 0;

protected:
  ~IDataService() = default;
};

//! Versioned documents and their files: the record of a document class with its versions (the
//! root class's table "$V") and the files of each version ("$F", on the primary storage), whose
//! contents the primary storage's file storage keeps.
class KS_SERVER_API IDocumentService : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! Adds the record with its first version, checked out by the caller unless checkIn, and the
  //! files of the transfer.
  virtual void DocumentAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                           const std::string& id, const TRef<IParameters>& attributes,
                           const TRef<IFileTransfer>& fileTransfer, bool checkIn) = 0;
  //! Writes the attributes, applies the transfer's "insert", "update" and "delete" items to the
  //! files of versionID, and with checkIn checks that version in.
  virtual void DocumentEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const std::string& id, const std::string& versionID, const TRef<IParameters>& attributes,
                            const TRef<IFileTransfer>& fileTransfer, bool checkIn) = 0;
  //! Deletes the record with its versions and their file rows; the contents stay.
  virtual void DocumentDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                              const std::string& id) = 0;
  //! Makes the caller's working version versionID the current one, numbered major.minor.
  virtual void DocumentCheckIn(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                               const std::string& id, const std::string& versionID, int32_t versionMajor,
                               int32_t versionMinor, const std::string& versionComment) = 0;
  //! Opens the working version workingVersionID for the caller; none, or the stored record when
  //! the caller's copy is out of date.
  virtual TRef<IData> DocumentCheckOut(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       const std::string& id, const std::string& versionID,
                                       const std::string& workingVersionID, const std::string& displayLabel) = 0;
  //! Drops the working version and its file rows.
  virtual void DocumentUndoCheckOut(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                    const std::string& id, const std::string& workingVersionID) = 0;
  //! Finalizes the document and packs the versions listed.
  virtual void DocumentFinalize(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                const std::string& id, const TStringList& versionIDs) = 0;
  //! Drops the versions listed that are versions of the document, with their file rows.
  virtual void DocumentPack(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const std::string& id, const TStringList& versionIDs) = 0;
  //! The document's versions in the storage given, newest number first.
  virtual std::vector<TRef<IData>> DocumentVersionsRead(const TRef<ITransaction>& transaction,
                                                        const TRef<IDataClass>& dataClass,
                                                        const TRef<IStorage>& storage, const std::string& id) = 0;
  //! The file rows of a version (storage nil: the primary), by name.
  virtual TRef<IData> FilesRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                const TRef<IStorage>& storage, const std::string& versionID) = 0;
  //! The rows of one file in every version, newest number first, with the version's number and creator.
  virtual TRef<IData> FileVersionsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       const TRef<IStorage>& storage, const std::string& fileID) = 0;
  //! Fetches the content of archiveID from the storage's file storage to filePath (empty: the
  //! file storage names a path to read it at); the extension and flags of its file row when asked.
  virtual void FileRetrieve(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const TRef<IStorage>& storage, const std::string& archiveID, std::string& filePath,
                            bool retrieveFileExt, std::string& fileExt, bool retrieveFileFlags,
                            TDocumentFileFlags& fileFlags) = 0;

protected:
  ~IDocumentService() = default;
};

//! Data classes and their dependencies: the record of SYS$CLASS, the texts of SYS$BINARIES
//! (definition 0, layout 1, script 2), the rows of SYS$DEPENDENCY and the node's registry, kept in
//! step. The registry takes a change once the outermost level of the transaction committed.
class KS_SERVER_API IDataClassService : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! One row per data class: "ID", "BASE", "NAME", "LABEL", "FLAGS".
  virtual TRef<IData> DataClassesRead(const TRef<ITransaction>& transaction, bool allClasses) = 0;
  //! Adds the class: its record (attributes "BASE", "NAME", "LABEL", "FLAGS"), its texts (layout
  //! and script may be nil), its dependency rows and, for a creator not named "root", full rights.
  virtual void DataClassAdd(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                            const TRef<IParameters>& attributes, TStream* definition, TStream* attributesLayout,
                            TStream* script, const TRef<IFileTransfer>& fileTransfer) = 0;
  //! Changes the registered class: record, definition, the layout and script given, dependency
  //! rows; then verifies it on its storages.
  virtual void DataClassEdit(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                             const std::string& dataClassVersionID, const TRef<IParameters>& attributes,
                             TStream* definition, TStream* attributesLayout, TStream* script,
                             const TRef<IFileTransfer>& fileTransfer) = 0;
  //! Deletes the class's record and the localized texts filed under dataClassName.
  virtual void DataClassDelete(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                               const std::string& dataClassName) = 0;
  //! The texts of the class (nil: of every class), of the classes changed after modifiedAfter
  //! (0: whenever), one item per identifier in ascending order.
  virtual TRef<IClassMetadatas> DataClassGetMetadata(const TRef<ITransaction>& transaction,
                                                     const TRef<IDataClass>& dataClass, TDateTime modifiedAfter) = 0;
  //! Replaces the class's three texts.
  virtual void DataClassSetMetadata(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                    const std::string& definition, const std::string& attributesLayout,
                                    const std::string& script) = 0;
  //! Replaces the class's script (nil: nothing changes).
  virtual void DataClassSaveScript(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                   TStream* script) = 0;
  //! One row per dependency of the class in that direction: "REF_CLASS_NAME", "FIELD_NAME",
  //! "REF_FIELD_NAME", "REF_TYPE".
  virtual TRef<IData> DataClassDependencysRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                               TDataClassTypes::DependencyRelation relation) = 0;
  //! Writes the one row of the field's dependency (the class's side, or with ClassesDependOnMe the
  //! other class's).
  virtual void DataClassDependencyEdit(const TRef<ITransaction>& transaction, const std::string& label,
                                       const std::string& jsName, const TRef<IDataClass>& dataClass,
                                       const std::string& fieldName, const TRef<IDataClass>& refDataClass,
                                       const std::string& refFieldName, TDataClassTypes::DependencyType type,
                                       TDataClassTypes::DependencyRelation relation, int32_t position) = 0;

protected:
  ~IDataClassService() = default;
};

//! Sequence generators: a database sequence in the system storage and its row of SYS$GENERATOR,
//! kept in step. Changes need the right "s" on the grantee class, reads and draws a logged-in
//! grantee other than anonymous; a name that is not a plain name is refused before any step.
class KS_SERVER_API IGeneratorService : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! Every row of SYS$GENERATOR ("ID", "NAME", "STARTWITH", "INCREMENTBY", "CODE").
  virtual TRef<IData> GeneratorsRead() = 0;
  //! Creates the sequence (altered unless start 0 and increment 1) and its row; one that fails
  //! leaves neither.
  virtual void GeneratorAdd(const std::string& id, const std::string& name, const std::string& code, int32_t start,
                            int32_t increment) = 0;
  //! Changes the row of the id; renames the sequence, carrying its counter over, and alters it when
  //! forced or when start or increment changed.
  virtual void GeneratorEdit(const std::string& id, const std::string& name, const std::string& code, int32_t start,
                             int32_t increment, bool forceUpdate) = 0;
  //! Drops the sequence and deletes the row; one that fails leaves both.
  virtual void GeneratorDelete(const std::string& id, const std::string& name) = 0;
  //! The sequence's next value, as the driver gives it.
  virtual Variant GeneratorNextValue(const std::string& name) = 0;

protected:
  ~IGeneratorService() = default;
};

//! Storages, the attachments of classes to them, and their schemas.
class KS_SERVER_API IStorageService : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! One row per attachment of a storage to a class, with the storage's columns: "CLS" (class
  //! id), "TYP" ("W" working, "A" archive), "ID" (storage id) ...
  virtual TRef<IData> DataClassStoragesRead() = 0;
  //! Every system table of the kinds asked for, in a new unwritten schema of the storage.
  virtual TRef<ISchema> SystemSchema(const TRef<IStorage>& storage, TSchemaKinds kinds) = 0;
  //! The four grantee tables with every key, in a new unwritten schema of the storage; empty
  //! when the storage holds SYS$GRANTEE already.
  virtual TRef<ISchema> GranteeSchema(const TRef<IStorage>& storage) = 0;
  //! The version and file tables of a document base table, in a new unwritten schema.
  virtual TRef<ISchema> DocumentSchema(const TRef<IStorage>& storage, const std::string& baseClass) = 0;
  //! The access table of a base table, in a new unwritten schema.
  virtual TRef<ISchema> AccessSchema(const TRef<IStorage>& storage, const std::string& baseClass) = 0;
  //! The same two of the schema kinds asked for, so that a creation writes them pass by pass with
  //! the class's own tables (tables, then keys and indices, then foreign keys).
  virtual TRef<ISchema> DocumentSchema(const TRef<IStorage>& storage, const std::string& baseClass, TSchemaKinds kinds) = 0;
  virtual TRef<ISchema> AccessSchema(const TRef<IStorage>& storage, const std::string& baseClass, TSchemaKinds kinds) = 0;
  //! Writes the document tables of a document class that no base class of it is, and makes every
  //! record of it that has no version version 1.0.
  virtual void DataClassDocumentSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage) = 0;
  //! Writes the access table, named after the root class, of a class that monitors user access.
  virtual void DataClassAccessSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage) = 0;

  // ---- the registry: the rows of SYS$STORAGE ----------------------------------------------------
  //! Every row of SYS$STORAGE. Refused to the anonymous user; for any session but the root
  //! session the passwords read "******".
  virtual TRef<IData> StoragesRead() = 0;
  //! The attachments of the class (empty id: of every class), each with its storage's columns;
  //! refused and masked as StoragesRead.
  virtual TRef<IData> StoragesRead(const std::string& dataClassID) = 0;
  //! Writes a new row (passwords as they arrive, scrambled) and reloads the registry; a storage
  //! that replicates grantees gets the grantee tables and the system storage's grantees.
  virtual void StorageAdd(const TStorageRow& storage) = 0;
  //! Rewrites the row of a registered storage (nothing for an unknown id; a password "******"
  //! keeps the stored one) and reloads the registry, as StorageAdd.
  virtual void StorageEdit(const TStorageRow& storage) = 0;
  //! Deletes the row, then takes the storage out of the registry.
  virtual void StorageDelete(const std::string& id) = 0;
  //! True when a transaction on the storage's database starts (it is rolled back at once).
  virtual bool StorageTestDataStorageConnection(const std::string& storageID) = 0;
  //! True when the storage's file storage answers (the built-in one: a probe file round trip).
  virtual bool StorageTestFileStorageConnection(const std::string& storageID) = 0;
  //! Backups are not built: false.
  virtual bool StorageBackupDataStorage(const std::string& id, const std::string& path) = 0;
  virtual bool StorageBackupFileStorage(const std::string& id, const std::string& path) = 0;

  // ---- the attachments of classes and their tables ----------------------------------------------
  //! Attaches the class to the storage (a row of SYS$CLASS_STORAGE and the class's list); with
  //! createSchema its tables are made and verified. messages (or nil) receives what happened.
  virtual TRef<ISchemaVerifies> DataClassStorageAttach(const TRef<IDataClass>& dataClass,
                                                       const TRef<IStorage>& storage, bool createSchema, bool active,
                                                       std::vector<std::string>* messages) = 0;
  //! Detaches the class (with deleteSchema its tables go first); false when they could not.
  virtual bool DataClassStorageDetach(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                      bool deleteSchema, std::vector<std::string>* messages) = 0;
  //! Creates the kinds of the class's tables in the storage, then verifies.
  virtual TRef<ISchemaVerifies> DataClassStorageCreate(const TRef<IDataClass>& dataClass,
                                                       const TRef<IStorage>& storage, TSchemaKinds createKinds,
                                                       std::vector<std::string>* messages) = 0;
  //! The DDL that would create, or alter to, the kinds of the class's tables; nothing executed.
  virtual std::string DataClassStorageCreateDDL(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                TSchemaKinds createKinds) = 0;
  virtual std::string DataClassStorageAlterDDL(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                               TSchemaKinds alterKinds) = 0;
  //! Sets the attachment active or not.
  virtual void DataClassStorageUpdate(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                      bool active) = 0;
  //! Compares the class with its tables and records the outcome in the attachment.
  virtual TRef<ISchemaVerifies> DataClassStorageVerify(const TRef<IDataClass>& dataClass,
                                                       const TRef<IStorage>& storage) = 0;
  virtual TRef<ISchemaVerifies> DataClassStorageVerify(const TRef<IDataClass>& dataClass,
                                                       const TRef<IStorage>& storage,
                                                       std::vector<std::string>* messages) = 0;
  //! Alters, drops or rebuilds the named fields and indices of the class's table, then verifies;
  //! nil when the storage is not attached or nothing is named.
  virtual TRef<ISchemaVerifies> DataClassSchemaAlter(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                     const std::vector<std::string>& fields,
                                                     const std::vector<std::string>& indices,
                                                     std::vector<std::string>* messages) = 0;
  virtual TRef<ISchemaVerifies> DataClassSchemaDrop(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                    const std::vector<std::string>& fields,
                                                    const std::vector<std::string>& indices,
                                                    std::vector<std::string>* messages) = 0;
  virtual TRef<ISchemaVerifies> DataClassSchemaRebuild(const TRef<IDataClass>& dataClass,
                                                       const TRef<IStorage>& storage,
                                                       const std::vector<std::string>& fields,
                                                       const std::vector<std::string>& indices,
                                                       std::vector<std::string>* messages) = 0;
  //! The changes of the class's table in the storage that a client's schema text asks for, built
  //! from the registered class alone, in a new unwritten schema of the storage: each table of the
  //! text's lists must be the class's table and each column and index one of the class (a drop
  //! may also name columns and indices of the table; ID and the root's system columns are never
  //! dropped). The class must be attached to the storage.
  virtual TRef<ISchema> DataClassSchemaChanges(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                               const std::string& schema) = 0;

protected:
  ~IStorageService() = default;
};

//! Remarks on records (rows of SYS$NOTE beside the records).
class KS_SERVER_API IRemarkService : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The remarks of the record, newest first: those of the storage given, else of every working
  //! and archive storage of the class, in one result set.
  virtual TRef<IData> RemarksRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                  const TRef<IStorage>& storage, const std::string& recordID) = 0;
  //! Adds a remark of the session's grantee to the class's primary storage.
  virtual void RemarkAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                         const std::string& recordID, TDateTime date, const std::string& remarkText) = 0;
  //! Deletes the remark of that date, which only its writer or an administrator may.
  virtual void RemarkDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const std::string& recordID, TDateTime date) = 0;

protected:
  ~IRemarkService() = default;
};

//! Users and groups, their relations, login and passwords.
class KS_SERVER_API IGranteeService : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! Every grantee with its own access-control list beside it, by name; passwords masked.
  virtual TRef<IData> GranteesRead() = 0;
  //! The same for the grantees of one type (1 user, 2 group).
  virtual TRef<IData> GranteesRead(uint16_t type) = 0;
  //! A new grantee in every storage that replicates grantees, a member of itself (and a user of
  //! the group of all users); the creator is granted full rights on it.
  virtual void GranteeAdd(const std::string& id, const std::string& name, const std::string& label,
                          const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                          const std::string& description, const std::string& occupation, const std::string& title,
                          const std::string& email, int32_t lockingPeriod) = 0;
  //! Changes a grantee's columns; its password, language and memberships stay.
  virtual void GranteeEdit(const std::string& id, const std::string& name, const std::string& label,
                           const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                           const std::string& description, const std::string& occupation, const std::string& title,
                           const std::string& email, int32_t lockingPeriod) = 0;
  //! Removes a grantee with its memberships and rights rows.
  virtual void GranteeDelete(const std::string& id) = 0;
  //! The members of a group.
  virtual TRef<IData> GranteeMembersRead(const std::string& granteeID, const std::string& dsdn) = 0;
  //! The groups of a grantee; with a distinguished name, as the directory-services storage has them.
  virtual TRef<IData> GranteeMemberOfRead(const std::string& granteeID, const std::string& dsdn) = 0;
  virtual void GranteeRelationAdd(const std::string& granteeID, const std::string& granteeParentID) = 0;
  virtual void GranteeRelationDelete(const std::string& granteeID, const std::string& granteeParentID) = 0;
  //! The grantee and its groups when the name and the scrambled password are accepted; empty when not.
  virtual std::vector<TRef<IData>> GranteeLogin(const std::string& userName, const std::string& password) = 0;
  //! The grantee of the system storage and its groups, as GranteeLogin answers them, without a
  //! password: for a login the node vouches for itself (a one-time token it issued). Empty for an
  //! unknown or disabled grantee.
  virtual std::vector<TRef<IData>> GranteeLoginTrusted(const std::string& userName) = 0;
  //! Both passwords scrambled as a client sends them.
  virtual void GranteeChangePassword(const std::string& id, const std::string& password,
                                     const std::string& oldPassword) = 0;
  virtual void GranteeResetPassword(const std::string& id, const std::string& password) = 0;
  virtual void GranteeChangeLanguage(const std::string& id, const std::string& language) = 0;

protected:
  ~IGranteeService() = default;
};

//! Saved searches: records of SYS$SEARCH with their definition (a row of SYS$BINARIES).
class KS_SERVER_API ISearchService : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The searches the session's grantee may read; granteeID does not narrow them.
  virtual TRef<IData> SearchesRead(const std::string& granteeID) = 0;
  //! A new search with its definition, the whole stream, as UTF-8 text.
  virtual void SearchAdd(const std::string& searchID, const TRef<IParameters>& attributes, TStream* queries) = 0;
  //! Changes the search's attributes and, when it has one and a stream is given, its definition.
  virtual void SearchEdit(const std::string& searchID, const TRef<IParameters>& attributes, TStream* queries) = 0;
  //! Deletes the search with its definition.
  virtual void SearchDelete(const std::string& searchID) = 0;
  //! Replaces the stream's content by the search's definition (nothing when it has none).
  virtual void SearchGetDefinition(const std::string& searchID, TStream* queries) = 0;
  //! Replaces the search's definition by the stream's content.
  virtual void SearchSetDefinition(const std::string& searchID, TStream* queries) = 0;

protected:
  ~ISearchService() = default;
};

//! The object identifier that stands for a data class as a whole (32 "F").
inline constexpr const char* kClassLevelObjectID = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";

//! The decision of a rights check: the access-control lists of a class and of its objects.
class KS_SERVER_API ISecurityManagementService : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! Grants the grantee the object with the object's complete new list text, on the class's
  //! working storages, in the caller's transaction.
  virtual void RightsOnObjectGrant(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                   const std::string& objectID, const std::string& granteeID,
                                   const std::string& acl) = 0;
  //! Takes the grantee's rights row on the object away and stores the list that remains.
  virtual void RightsOnObjectRevoke(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                    const std::string& objectID, const std::string& granteeID,
                                    const std::string& acl) = 0;
  //! The grantee's effective rights on the object as text (the class as a whole for
  //! "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"); empty when neither the class nor the object has a list.
  virtual std::string RightsOnObjectRead(const TRef<ITransaction>& transaction, const TRef<ISessionGrantee>& grantee,
                                         const std::vector<std::string>& memberOfNames,
                                         const TRef<IDataClass>& dataClass, const std::string& objectID) = 0;
  //! True when the grantee, itself or through the groups named, holds the right on the object
  //! (the class as a whole for kClassLevelObjectID).
  virtual bool CheckRight(const TRef<ITransaction>& transaction, const TRef<ISessionGrantee>& grantee,
                          const std::vector<std::string>& memberOfNames, const TRef<IDataClass>& dataClass,
                          const std::string& objectID, const std::string& right) = 0;
  //! True when the grantee, itself or through the groups of these ids, may see the object at all.
  virtual bool CheckAccessRight(const TRef<ITransaction>& transaction, const TRef<ISessionGrantee>& grantee,
                                const std::vector<std::string>& memberOfIDs, const TRef<IDataClass>& dataClass,
                                const std::string& objectID) = 0;

protected:
  ~ISecurityManagementService() = default;
};

//! Change tracking, reserved: its operations do nothing and no session hands one out.
class KS_SERVER_API ITrackChangeService : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual void TrackGranteeStart(const std::string& granteeID) = 0;
  virtual void TrackGranteeStop(const std::string& granteeID) = 0;
  virtual void TrackChanges() = 0;
  //! Always false.
  virtual bool GetRunning() = 0;

protected:
  ~ITrackChangeService() = default;
};

//! The node's status lists (logged users), for administrators.
class KS_SERVER_API ISystemStatisticsService : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! A new list of the sessions logged in and not expired; EAccessDenied unless the service's
  //! session is an administrator's or the node's own.
  virtual TRef<ILoggedUsers> GetLoggedUsers() = 0;

protected:
  ~ISystemStatisticsService() = default;
};

//! The change log of records.
class KS_SERVER_API ILogService : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! Writes one row into the table of the class's log class ("C", "M" or "D" from the session) in
  //! the transaction of the change (nil: a new one of the service's session, committed on its
  //! own); now and then starts the cleaning of that table. Nothing for a class without a log class
  //! or whose log class has no primary storage.
  virtual void LogChanges(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                          const std::string& recordID, const std::string& logAction,
                          const TRef<ILogAttributes>& changedAttributes) = 0;

protected:
  ~ILogService() = default;
};

//! One archival pass, which its constructor starts; the host holds it.
class KS_SERVER_API IArchivalService : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! True while the pass runs (the host starts no second pass beside it).
  virtual bool Running() = 0;

protected:
  ~IArchivalService() = default;
};

//! The services of one session, each a new object for one call (the lock and settings services
//! are the node's single ones). A service not built yet raises EServerError saying so.
class KS_SERVER_API IServiceCreatorNew : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual TRef<IDocumentService> DocumentService() = 0;
  virtual TRef<IDataService> DataService() = 0;
  virtual TRef<IDataClassService> DataClassService() = 0;
  virtual TRef<IGeneratorService> GeneratorService() = 0;
  //! The node's lock service; none while the node has none.
  virtual TRef<ILockService> LockService() = 0;
  virtual TRef<IStorageService> StorageService() = 0;
  virtual TRef<IRemarkService> RemarkService() = 0;
  virtual TRef<IGranteeService> GranteeService() = 0;
  virtual TRef<ISearchService> SearchService() = 0;
  virtual TRef<ISecurityManagementService> SecurityManagementService() = 0;
  //! Always none.
  virtual TRef<ITrackChangeService> TrackChangeService() = 0;
  virtual TRef<ISystemStatisticsService> SystemStatisticsService() = 0;
  virtual TRef<ILogService> LogService() = 0;
  //! The node's settings service; none while the node has none.
  virtual TRef<ISettingsService> SettingsService() = 0;

protected:
  ~IServiceCreatorNew() = default;
};

//! A session's way to its services: Service()->New()->DataService() ...
class KS_SERVER_API IServiceCreator : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The same object as IServiceCreatorNew.
  virtual TRef<IServiceCreatorNew> New() = 0;

protected:
  ~IServiceCreator() = default;
};

// ---------------------------------------------------------------------------------------------
// The parts of a node that the server object holds. Their modules add what else they offer.

//! What WebRetrieve found: no application of the name, the application without a file that
//! matched, or a file retrieved.
enum TWebRetrieveResult : uint8_t { wrrNone = 0, wrrAppExists = 1, wrrAppAndFileExist = 2 };

//! The server side of one client session: ISession and what the host and the server object set.
//! Pooled instances reserved for one request that may not wait (IServerSession::ReserveInstances).
class KS_SERVER_API IInstanceReservation : public virtual IInterface {
  KS_INTERFACE_WITHOUT_ID
  //! Runs work on this thread with the reservation entered: every transaction work uses takes its
  //! instance from it, or one free at once, and raises rather than wait; a write is refused.
  virtual void Run(const std::function<void()>& work) = 0;

protected:
  ~IInstanceReservation() = default;
};

class KS_SERVER_API IServerSession : public virtual ISession {
  KS_INTERFACE_WITHOUT_ID
  //! The service creator of the session.
  virtual TRef<IServiceCreator> Service() = 0;
  //! The server the session belongs to (it outlives its sessions).
  virtual IksServer* GetServer() = 0;
  //! The number of requests holding the session (AcquireSession +1, ReleaseSession -1).
  virtual int32_t GetGranteesReferenceCount() = 0;
  virtual void SetGranteesReferenceCount(int32_t value) = 0;
  //! Rights checks apply only while true.
  virtual bool GetEnableSecurity() = 0;
  virtual void SetEnableSecurity(bool value) = 0;
  //! The log of the session's operations.
  virtual TRef<ILog> GetLog() = 0;
  virtual int64_t GetBytesReceived() = 0;
  virtual int64_t GetBytesSent() = 0;
  //! Minutes of inactivity after which the session expires.
  virtual int32_t GetTimeout() = 0;
  virtual void SetTimeout(int32_t minutes) = 0;
  //! The peer address, set by the host.
  virtual std::string GetIPAddress() = 0;
  virtual void SetIPAddress(const std::string& value) = 0;
  //! True when no request is in flight and the last request lies more than the time-out back.
  virtual bool Expired() = 0;
  virtual void IncBytesSent(int64_t count) = 0;
  virtual void IncBytesReceived(int64_t count) = 0;
  //! Retrieves the stored web file fileName of the application appName (its working version, else
  //! its released one) from the system storage through the transaction, unpacking an archive into
  //! the web cache; the application's id and the file's path. With checkAccess the grantee must
  //! be allowed to see the application.
  virtual TWebRetrieveResult WebRetrieve(const TRef<ITransaction>& transaction, const std::string& appName,
                                         const std::string& fileName, bool checkAccess, std::string& appID,
                                         std::string& filePath) = 0;
  //! A request begins on the session: the last request time becomes now, and the session does not
  //! expire until the request ends.
  virtual void BeginRequest() = 0;
  //! The request ends: the last request time becomes now, from when idleness counts.
  virtual void EndRequest() = 0;
  //! The requests begun and not ended.
  virtual int32_t GetRequestsInFlight() = 0;
  //! For a request that may not wait (answered on a connection's I/O thread): one pooled instance
  //! of each storage's data storage, each taken at once, held by the object returned (released
  //! when it goes); nil, with nothing held, when one is not free now or a storage has no data
  //! storage of the node.
  virtual TRef<IInstanceReservation> ReserveInstances(const std::vector<TRef<IStorage>>& storages) = 0;
  //! The names of the groups the logged-in grantee is a member of.
  virtual std::vector<std::string> GetGranteeMemberOfNames() = 0;
  //! The identifiers of those groups.
  virtual std::vector<std::string> GetGranteeMemberOfIDs() = 0;
  //! Raises EAccessDenied unless the grantee may see the object of the class.
  virtual void CheckAccessRight(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                const std::string& objectID) = 0;
  //! Raises EAccessDenied unless the grantee holds the right on the object of the class.
  virtual void CheckRight(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                          const std::string& objectID, const std::string& right, bool ignoreUnknownRights) = 0;
  //! Raises EAccessDenied unless the grantee holds one of the rights.
  virtual void CheckAnyRight(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                             const std::string& objectID, const std::vector<std::string>& rights,
                             bool ignoreUnknownRights) = 0;
  //! Adds a listener of server messages (once); its index.
  virtual int32_t Subscribe(const TRef<IInterface>& listener) = 0;
  virtual void Unsubscribe(const TRef<IInterface>& listener) = 0;
  //! Hands the message to every listener that answers IOnServerMessage, in order.
  virtual void DispatchServerMessage(const TRef<IServerMessage>& message) = 0;

  // ---- the query and the schema of a transaction, as a client sends them ------------------------
  // The query arrives as its JSON text (read by the query's own reader, which refuses SQL texts);
  // every table it names must be a table of a registered data class or one of the joins the query
  // model makes for such a class, the caller's access is checked per class, row security applies
  // to all but an administrator, and the password columns of system tables never come back.
  //! The statements of the query for its first storage.
  virtual TSQLs QuerySQLs(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storages,
                          const std::string& query) = 0;
  //! The query's rows: one result set merged over the storages, or with many one per storage read.
  virtual std::vector<TRef<IData>> QuerySelect(const TRef<ITransaction>& transaction,
                                               const std::vector<TRef<IStorage>>& storages, const std::string& query,
                                               bool many) = 0;
  //! True when the query finds a row.
  virtual bool QueryExists(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storages,
                           const std::string& query) = 0;
  //! The writes of the query's value tables, with "c", "w" or "d" on each class written.
  virtual void QueryInsert(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storages,
                           const std::string& query) = 0;
  virtual void QueryUpdate(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storages,
                           const std::string& query) = 0;
  virtual void QueryDelete(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storages,
                           const std::string& query) = 0;
  //! Writes the changes of the class's table that a schema text asks for, each built from the
  //! registered class (the text's names must be the class's); "s" on the grantee class.
  virtual void SchemaWrite(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                           const TRef<IStorage>& storage, const std::string& schema) = 0;
  //! The DDL of those changes, built the same way; nothing is executed.
  virtual std::string SchemaDDL(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                const TRef<IStorage>& storage, const std::string& schema) = 0;

protected:
  ~IServerSession() = default;
};

//! The session list of a node. No operation locks by itself: callers take Lock around them.
class KS_SERVER_API IServerSessions : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! A new session of that id, appended.
  virtual TRef<IServerSession> Add(int64_t sessionId) = 0;
  //! Removes every session of that id.
  virtual void Delete(int64_t sessionId) = 0;
  //! Removes that session object alone; nothing when it is not in the list.
  virtual void Remove(const TRef<IServerSession>& session) = 0;
  //! Removes the sessions idle for longer than their time-out.
  virtual void DeleteExpired() = 0;
  //! Takes the list's lock, for reading or (read false) writing.
  virtual void Lock(bool read) = 0;
  virtual void Unlock(bool read) = 0;
  virtual int32_t Count() = 0;
  virtual TRef<IServerSession> Get(int32_t index) = 0;

protected:
  ~IServerSessions() = default;
};

//! The storage registry of a node: the system storage and the storages of SYS$STORAGE.
class KS_SERVER_API IServerStorages : public virtual IStorages {
  KS_INTERFACE_WITHOUT_ID
  //! Loads the registered storages.
  virtual void Init() = 0;
  //! Adds the system storage built from the configuration and returns it.
  virtual TRef<IStorage> AddSystemStorage() = 0;
  virtual bool HasOracleStorage() = 0;
  //! GetByName for a thread that may not wait: false at once, with nothing found, while the
  //! registry is being changed (a reload holds it while it loads the storages' drivers).
  virtual bool TryGetByName(const std::string& name, TRef<IStorage>& found) {
    found = GetByName(name);
    return true;
  }

protected:
  ~IServerStorages() = default;
};

//! The data-class registry of a node.
class KS_SERVER_API IServerDataClasses : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<IDataClass> Get(int32_t index) = 0;
  //! The class of that id (exact), or none.
  virtual TRef<IDataClass> GetByID(const std::string& id) = 0;
  //! The class of that name (letter case ignored), or none.
  virtual TRef<IDataClass> GetByName(const std::string& name) = 0;
  //! GetByName for a thread that may not wait: false at once, with nothing found, while the
  //! registry is being changed (a reload holds it while it reads the system database).
  virtual bool TryGetByName(const std::string& name, TRef<IDataClass>& found) {
    found = GetByName(name);
    return true;
  }
  //! Adds a class; definition (read from its beginning) may be nullptr.
  virtual TRef<IDataClass> Add(const std::string& id, const std::string& baseClassName, const std::string& className,
                               const std::string& label, int32_t flags, TStream* definition) = 0;
  //! Changes a class; none when the id is not registered.
  virtual TRef<IDataClass> Edit(const std::string& id, const std::string& baseClassName, const std::string& className,
                                const std::string& label, int32_t flags, TStream* definition) = 0;
  virtual void Delete(const std::string& id) = 0;
  //! Loads every data class of the system database.
  virtual void Init() = 0;

protected:
  ~IServerDataClasses() = default;
};

//! The settings of one node, section "Server" of its configuration file, read-only. The values
//! change only while the node starts or stops, never while requests are served. Passwords are in
//! clear here and nowhere else: logs and answers show "****".
class KS_SERVER_API IksServerConfiguration : public virtual IInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The node name ("Name"); also the server object's system name.
  virtual std::string Name() = 0;
  //! The node type letter ("Type"), offered to the host.
  virtual std::string Type() = 0;
  //! The native protocol's port ("Port"); it also answers HTTP.
  virtual uint16_t Port() = 0;
  //! The plain HTTP port ("HttpPort"), 0 for none.
  virtual uint16_t HttpPort() = 0;
  //! The HTTPS port ("HttpsPort"), 0 for none.
  virtual uint16_t HttpsPort() = 0;
  //! The web root folder ("WebRoot").
  virtual std::string WebRoot() = 0;
  //! The folder of static web files ("WebStatic").
  virtual std::string WebStatic() = 0;
  //! The page for "not found" ("Web404").
  virtual std::string Web404() = 0;
  //! Extra HTTP response headers, one line "Name:value" per header ("WebResponseHeaders").
  virtual const TStringList& WebResponseHeaders() = 0;
  //! The TLS certificate file ("Cert"); empty: the node makes its own.
  virtual std::string Cert() = 0;
  //! The private key's password ("CertPassword").
  virtual std::string CertPassword() = 0;
  //! The private key file ("CertKey").
  virtual std::string CertKey() = 0;
  //! The root certificate file ("RootCert").
  virtual std::string RootCert() = 0;
  //! Minutes of inactivity after which a session expires ("SessionTimeout", at least 2).
  virtual uint32_t SessionTimeout() = 0;
  //! The peer nodes, separated by ";" ("LoadBalancing").
  virtual std::string LoadBalancing() = 0;
  //! The driver library of the system database ("DataStorageDriver").
  virtual std::string DataStorageDriver() = 0;
  //! The database host ("DataStorageHost").
  virtual std::string DataStorageHost() = 0;
  //! The database name or file ("DataStorageName").
  virtual std::string DataStorageName() = 0;
  //! The database character set ("DataStorageCharset").
  virtual std::string DataStorageCharset() = 0;
  //! The database user ("DataStorageUserName").
  virtual std::string DataStorageUserName() = 0;
  //! The database password, unscrambled ("DataStoragePassword").
  virtual std::string DataStoragePassword() = 0;
  //! Times are stored in UTC ("DataStorageUTC").
  virtual bool DataStorageUTC() = 0;
  //! The file-storage driver of the system storage ("FileStorageDriver").
  virtual std::string FileStorageDriver() = 0;
  //! The file-storage host or folder ("FileStorageHost"); ArchiveRootDir makes a folder of it.
  virtual std::string FileStorageHost() = 0;
  //! The file-storage name ("FileStorageName").
  virtual std::string FileStorageName() = 0;
  //! The file storage's character set ("FileStorageCharset").
  virtual std::string FileStorageCharset() = 0;
  //! File-storage times in UTC ("FileStorageUTC").
  virtual bool FileStorageUTC() = 0;
  //! The file-storage user ("FileStorageUserName").
  virtual std::string FileStorageUserName() = 0;
  //! The file-storage password, unscrambled ("FileStoragePassword").
  virtual std::string FileStoragePassword() = 0;
  //! File-system read permissions given to worker runs ("CommandReadAccess").
  virtual std::string CommandReadAccess() = 0;
  //! File-system write permissions given to worker runs ("CommandWriteAccess").
  virtual std::string CommandWriteAccess() = 0;
  //! Stored for the application runner ("CommandUseDllHost"); the engine does not read it.
  virtual bool CommandUseDllHost() = 0;
  //! Days after which change-log entries are cleaned; 0 or less: never ("MaxLogAge").
  virtual int32_t MaxLogAgeInDays() = 0;
  //! Offered to the host ("LetsEncrypt"); the engine does not read it.
  virtual std::string LetsEncrypt() = 0;
  //! The address the host's ports are bound to ("BindAddress"); empty: all addresses.
  virtual std::string BindAddress() = 0;
  //! The account with which the node logs in on its peer nodes to forward server messages, and
  //! with which they log in here ("PeerUserName"); empty: the node forwards nothing.
  virtual std::string PeerUserName() = 0;
  //! Its password, unscrambled ("PeerPassword", stored scrambled).
  virtual std::string PeerPassword() = 0;
  //! Certificate files, separated by ";", of which a peer must present one ("PeerCertificates");
  //! empty: a peer's chain and host name are verified against the system's store.
  virtual std::string PeerCertificates() = 0;
  //! Server messages that wait for one peer at most ("PeerQueueLength", at least 1; 1000).
  virtual int32_t PeerQueueLength() = 0;
  //! Seconds a waiting application run may take as a whole ("AppRunTimeLimit", at least 1; 300).
  virtual int32_t AppRunTimeLimit() = 0;
  //! Runs that do not wait, at once, of one session ("AppRunsPerSession", at least 1; 4) and of
  //! the node ("AppRunsPerNode", at least 1; 16).
  virtual int32_t AppRunsPerSession() = 0;
  virtual int32_t AppRunsPerNode() = 0;
  //! The longest delay, in milliseconds, with which the answer of a failed login goes out after
  //! repeated failures for one user name or from one address ("LoginDelayLimit", 30000; 0: failed
  //! logins are answered at once).
  virtual int32_t LoginDelayLimit() = 0;

protected:
  ~IksServerConfiguration() = default;
};

//! The server object of one node, as every server-side object sees it. Accessors of parts that a
//! stop released return none; the configuration and the system id, name and version survive it.
class KS_SERVER_API IksServer : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The root session, through which the node itself reads and writes the system database.
  virtual TRef<IServerSession> GetSession() = 0;
  //! The session list; none while stopped.
  virtual TRef<IServerSessions> GetSessions() = 0;
  //! The identifier of the node's system (row "id" of SYS$META).
  virtual std::string GetSystemId() = 0;
  virtual void SetSystemId(const std::string& value) = 0;
  //! The configured node name.
  virtual std::string GetSystemName() = 0;
  virtual void SetSystemName(const std::string& value) = 0;
  //! The version of the system database (row "version" of SYS$META).
  virtual std::string GetSystemVersion() = 0;
  virtual void SetSystemVersion(const std::string& value) = 0;
  //! The instance name; it selects the configuration file.
  virtual std::string GetInstanceName() = 0;
  virtual void SetInstanceName(const std::string& value) = 0;
  //! The data-class registry; none while stopped.
  virtual TRef<IServerDataClasses> GetDataClasses() = 0;
  //! The storage registry; none while stopped.
  virtual TRef<IServerStorages> GetStorages() = 0;
  //! A new list of the registered storages of these names, in their order; unknown names are
  //! skipped.
  virtual TRef<IStorages> GetStoragesByNames(const std::vector<std::string>& names) = 0;
  //! The system storage built from the configuration.
  virtual TRef<IStorage> GetSystemStorage() = 0;
  //! The registered storage named "DS", or none.
  virtual TRef<IStorage> GetDirectoryServicesStorage() = 0;
  //! The node-wide record-lock service.
  virtual TRef<ILockService> GetLockService() = 0;
  //! The node-wide settings service.
  virtual TRef<ISettingsService> GetSettingsService() = 0;
  //! The configuration read by the last start.
  virtual TRef<IksServerConfiguration> GetConfiguration() = 0;
  //! Stops a running node, reads the configuration and builds the node anew.
  virtual void Start() = 0;
  //! Releases the registries and sessions; the configuration stays.
  virtual void Stop() = 0;
  //! The session of this id, grantee name and computer UID, made when there is none; never none.
  //! Every acquisition is matched by one ReleaseSession.
  virtual TRef<IServerSession> AcquireSession(int64_t sessionId, const std::string& granteeName,
                                              const std::string& computer, const std::string& computerUID) = 0;
  //! Ends one acquisition; does nothing for none.
  virtual void ReleaseSession(const TRef<IServerSession>& session) = 0;
  //! Delivers a server message to the sessions it names and, unless it was propagated, to the
  //! peer nodes.
  virtual void ProcessServerMessage(const TRef<IServerSession>& caller, int64_t targetSessionId,
                                    const std::string& granteeName, const std::string& computer,
                                    const TRef<IServerMessage>& message, bool propagated) = 0;
  //! True between a successful start and the next stop.
  virtual bool IsStarted() = 0;
  //! Runs work on a new thread of that name that the node knows: a stop raises the stop signal
  //! the work is given and joins the thread, so the work checks the signal between its steps.
  //! False, and nothing runs, while the node is not started. An error the work lets out is logged.
  virtual bool RunBackground(const std::string& threadName, std::function<void(TKSServerStopSignal& stop)> work) = 0;
  //! The millisecond tick count (wrapping at 32 bits) at the end of the last successful start.
  virtual uint32_t StartedAt() = 0;
  //! True for the instance name "embedded" in any letter case.
  virtual bool IsEmbedded() = 0;
  //! The address of the peer node a client is sent on to, or empty.
  virtual std::string LoadBalancingRedirect() = 0;

protected:
  ~IksServer() = default;
};

//! What a server transaction runs once its work is durable: the outermost commit of the current
//! run succeeded. A service that removes what rows named (archived contents) does it here, so that
//! a rollback never leaves a row naming something gone.
class KS_SERVER_API ITransactionCompletion : public virtual IBaseInterface {
  KS_INTERFACE(ITransactionCompletion, "{C3A8E1F4-6D27-4B90-8E5C-2F71D9A04B6E}")
  //! Queues work for the end of the current run (Start first): it runs, in the order queued, after
  //! the outermost Commit succeeded, and is dropped when the run rolls back or its commit fails.
  //! A failure of work is logged, never raised.
  virtual void AfterCommit(std::function<void()> work) = 0;

protected:
  ~ITransactionCompletion() = default;
};

//! First and IsEmpty on an array of result sets.
struct IDataArrayHelper {
  //! The first result set, or none when the array is empty.
  static TRef<IData> First(const std::vector<TRef<IData>>& data) { return data.empty() ? TRef<IData>() : data.front(); }
  //! True for an empty array.
  static bool IsEmpty(const std::vector<TRef<IData>>& data) { return data.empty(); }
};

//! The node's data folder, where the SQLite driver keeps relative database names: the setting
//! "DataFolder" of section [SQLite] in the drivers' "kestrova.ini", else DefaultNodeDataDir()
//! when it can be made and written, else "Kestrova/", the program name and "/data" below the home
//! folder. Created when missing; ends with "/".
KS_SERVER_API std::string NodeDataDir();
//! The data folder of a node whose drivers' settings name none: "/var/lib/kestrova/" below the
//! installation root (TKSEnvironment::DataDir), the program name and "/"; not made here.
KS_SERVER_API std::string DefaultNodeDataDir();

//! The root folder of a built-in archive: the file-storage host ("FileStorageHost") when it is
//! an absolute path, else that path below NodeDataDir(); normalized, with a trailing "/". The
//! folder is not created.
KS_SERVER_API std::string ArchiveRootDir(const std::string& fileStorageHost);

//! One loaded driver instance: its kind, validity and the transactions made on it. It is used by
//! one transaction at a time; the storage's pool hands instances out.
class KS_SERVER_API IDataDriver : public virtual IInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The kind name the driver reports (at most 20 characters).
  virtual std::string Kind() = 0;
  //! A new transaction on this instance; log (or nil) receives the operation log of its statements.
  virtual TRef<IDataDriverTransaction> AcquireTransaction(const TRef<ILog>& log) = 0;
  //! True while a transaction acquired here has not been released.
  virtual bool InTransaction() = 0;
  //! The next value of the named sequence.
  virtual Variant NextSequenceValue(const std::string& name) = 0;
  //! True when the driver pools its connections itself.
  virtual bool PoolConnections() = 0;
  //! True when the instance is usable.
  virtual bool Valid() = 0;
  //! Why the instance is not usable; empty when it is.
  virtual std::string Error() = 0;
  //! The millisecond tick count at which the instance was created.
  virtual uint64_t LoadedAt() = 0;
  //! True when the instance's runs can be prepared for a commit across storages.
  virtual bool CanPrepare() = 0;

protected:
  ~IDataDriver() = default;
};

//! One transaction on one driver instance: transaction control, the SQL of queries, schema
//! changes, sequences, procedures and direct SQL. Only the outermost Start and end reach the driver.
class KS_SERVER_API IDataDriverTransaction : public virtual IInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The driver's kind.
  virtual std::string Kind() = 0;
  //! The transaction number the driver returned when it started.
  virtual int32_t ID() = 0;
  //! True while started and not ended.
  virtual bool InTransaction() = 0;
  //! Starts, or nests one level deeper.
  virtual void Start() = 0;
  //! Ends one level; the outermost commits (phase 2).
  virtual void Commit() = 0;
  //! Prepares the commit (phase 1) at the outermost level.
  virtual void TryCommit() = 0;
  //! Ends one level; the outermost rolls back.
  virtual void Rollback() = 0;
  //! The select, insert, update and delete statements of a query.
  virtual TSQLs ReadSQLs(const TRef<IQueryReader>& query, bool flag) = 0;
  //! The select statement of a query.
  virtual TSQL ReadDataSQL(const TRef<IQueryReader>& query, bool flag) = 0;
  //! The insert statements of a query.
  virtual std::vector<TSQL> InsertDataSQL(const TRef<IQueryReader>& query, bool flag) = 0;
  //! The update statements of a query.
  virtual std::vector<TSQL> UpdateDataSQL(const TRef<IQueryReader>& query, bool flag) = 0;
  //! The delete statements of a query.
  virtual std::vector<TSQL> DeleteDataSQL(const TRef<IQueryReader>& query, bool flag) = 0;
  //! Reads the existing tables of the schema's data class.
  virtual void SchemaRead(const TRef<ISchema>& schema) = 0;
  //! Creates the tables the schema lists for creation.
  virtual void SchemaCreate(const TRef<ISchemaReader>& reader) = 0;
  //! Removes the tables the schema lists for deletion.
  virtual void SchemaDelete(const TRef<ISchemaReader>& reader) = 0;
  //! Alters the tables the schema lists for alteration.
  virtual void SchemaAlter(const TRef<ISchemaReader>& reader) = 0;
  //! Drops the elements the schema lists for dropping.
  virtual void SchemaDrop(const TRef<ISchemaReader>& reader) = 0;
  //! The schema changes as one script text, nothing executed.
  virtual std::string SchemaDDL(const TRef<ISchemaReader>& reader) = 0;
  //! Creates a sequence.
  virtual void SequenceAdd(const std::string& name) = 0;
  //! Sets a sequence's next value and increment.
  virtual void SequenceAlter(const std::string& name, int32_t start, int32_t increment) = 0;
  //! Drops a sequence.
  virtual void SequenceDrop(const std::string& name) = 0;
  //! Calls a stored procedure; output parameters come back in params.
  virtual TRef<IData> ExecuteProcedure(const std::string& name, const TRef<IParameters>& params) = 0;
  //! Runs a statement; its rows, or nil when it returns none.
  virtual TRef<IData> ExecuteSQL(const std::string& sql, const TRef<IParameters>& params) = 0;
  //! The same with a second parameter list.
  virtual TRef<IData> ExecuteSQL(const std::string& sql, const TRef<IParameters>& params,
                                 const TRef<IParameters>& moreParams) = 0;
  //! Runs a statement text a client wrote (ad-hoc SQL) as ExecuteSQL does, through the driver's
  //! entry for such texts where it has one: that refuses what would reach past the database, and
  //! a statement that reads a password column.
  virtual TRef<IData> ExecuteAdHocSQL(const std::string& sql, const TRef<IParameters>& params) = 0;
  //! Runs a statement that only reads: inside a started run as ExecuteSQL; outside one by itself,
  //! without starting a run (it sees what was committed when it began and takes no lock a
  //! transaction would take).
  virtual TRef<IData> ExecuteRead(const std::string& sql, const TRef<IParameters>& params,
                                  const TRef<IParameters>& moreParams) = 0;
  //! Runs DDL without starting the transaction.
  virtual void ExecuteDDL(const std::string& sql, const TRef<IParameters>& params) = 0;

  // A commit across storages: a run started distributed can be prepared under a global id, and
  // what a failure or a crash left prepared is committed or rolled back by that id later.
  //! Starts as Start does a run that may be prepared under a global id; where the instance
  //! cannot prepare, a plain run.
  virtual void StartDistributed() = 0;
  //! True while the current run can be prepared under a global id.
  virtual bool CanPrepare() = 0;
  //! Phase 1 under the global id at the outermost level; deeper levels do nothing.
  virtual void TryCommit(const std::string& globalId) = 0;
  //! The global ids beginning with prefix that are prepared in the database.
  virtual std::vector<std::string> PreparedTransactions(const std::string& prefix) = 0;
  //! Commits what is prepared under the global id (nothing when nothing is).
  virtual void CommitPrepared(const std::string& globalId) = 0;
  //! Rolls back what is prepared under the global id (nothing when nothing is).
  virtual void RollbackPrepared(const std::string& globalId) = 0;

protected:
  ~IDataDriverTransaction() = default;
};

//! The server's side of a data storage: the connection settings of IDataStorage and the pool of
//! driver instances through which every database transaction of the server begins.
class KS_SERVER_API IServerDataStorage : public virtual IDataStorage {
  KS_INTERFACE(IServerDataStorage, "{6B0E3C51-2F7A-4C1D-9E48-3A5D7B1F0C92}")
  //! Sets the number of pooled instances (at least 1).
  virtual void SetPoolSize(uint32_t value) = 0;
  //! The number of pooled instances.
  virtual uint32_t GetPoolSize() = 0;
  //! The driver kind reported by the first instance; empty while not loaded.
  virtual std::string Kind() = 0;
  //! A driver transaction on a free pooled instance; log (or nil) receives its operation log.
  virtual TRef<IDataDriverTransaction> AcquireTransaction(const TRef<ILog>& log) = 0;
  //! A driver transaction on a pooled instance that is free and ready now, or nil at once: it
  //! never waits for an instance, nor makes or replaces one.
  virtual TRef<IDataDriverTransaction> TryAcquireTransaction(const TRef<ILog>& log) = 0;
  //! The next value of the named sequence, drawn on a free pooled instance.
  virtual Variant NextSequenceValue(const std::string& name) = 0;
  //! Drops every instance and loads the first one again.
  virtual void LoadDrivers() = 0;
  //! True while the first instance is loaded and valid.
  virtual bool Loaded() = 0;

protected:
  ~IServerDataStorage() = default;
};

//! One file-driver instance: a loaded file-storage driver library or the built-in archive. Unless
//! it reports PoolConnections, several threads may call one instance at once.
class KS_SERVER_API IFileDriver : public virtual IInterface {
  KS_INTERFACE_WITHOUT_ID
  //! Stores the file at filePath; archiveID receives its new archive identifier.
  virtual void FileArchive(const std::string& filePath, std::string& archiveID) = 0;
  //! Copies the stored file to filePath, or, when filePath is empty, sets it to a path where the
  //! stored file can be read (and must not be changed).
  virtual void FileRetrieve(const std::string& archiveID, std::string& filePath) = 0;
  //! Removes the stored file where the storage removes files.
  virtual void FileDelete(const std::string& archiveID) = 0;
  //! True when the instance serves every request of its file storage alone.
  virtual bool PoolConnections() = 0;
  //! True when the instance is usable.
  virtual bool Valid() = 0;
  //! Why the instance is not usable; empty when it is.
  virtual std::string Error() = 0;

protected:
  ~IFileDriver() = default;
};

//! The server's side of a file storage: the settings and file operations of IFileStorage and the
//! file-driver instances the operations are spread over.
class KS_SERVER_API IServerFileStorage : public virtual IFileStorage {
  KS_INTERFACE(IServerFileStorage, "{A41F7C02-5B3E-4D86-9C1A-7E25D0B4F813}")
  //! Sets the number of instances to keep.
  virtual void SetPoolSize(uint32_t value) = 0;
  //! The number of instances to keep.
  virtual uint32_t GetPoolSize() = 0;
  //! Creates the missing instances (anew when the settings changed or one instance serves all).
  virtual void LoadDrivers() = 0;
  //! True while at least one instance is loaded.
  virtual bool Loaded() = 0;
  //! True when a stored file may be read where it lies (FileRetrieve with an empty path) by a
  //! reader that opens it at once: its content is never written again once stored, and an open
  //! descriptor still reads it whole if the file is removed meanwhile. False for a driver library,
  //! whose readable copy is its own to change or reuse.
  virtual bool ReadsInPlace() = 0;

protected:
  ~IServerFileStorage() = default;
};

}  // namespace kestrova
