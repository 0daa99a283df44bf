// Server.Session.DataClasses.cpp - the session's data-class, storage and schema operations. A
// class's own operations check their right on the class itself (an add, whose class is not
// registered yet, "c" on SYS$CLASS), call the data-class service, then write the change log
// asked for against SYS$CLASS and stamp the time the classes last changed. Administering storages
// and the attachments of classes to them is the right "s" on the grantee class, checked after the
// operation's log line and before the storage service is asked.
#include "Common.ClassDefinition.h"
#include "Common.Exception.h"
#include "Server.DataClass.h"
#include "Server.Session.h"

namespace kestrova {

namespace {

constexpr const char* kClassName = "TServerSession";
// Stands where CheckRight and CheckAccessRight take a record's ID and means the class as a whole,
// not one of its records.
constexpr const char* kClassLevel = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";

// The class an operation needs; none is refused before anything is asked.
const TRef<IDataClass>& RequiredClass(const TRef<IDataClass>& dataClass, const char* method) {
  // Returns the caller's own reference, so the check can stand inside another call's argument
  // list. A missing class is then reported as missing before any right is looked up for it.
  if (!dataClass) throw EServerError(kClassName, method, 0, esError, "The data class is missing.");
  return dataClass;
}

// A missing object gives an empty name, which lets the log lines of the storage operations be
// composed before anything has checked the class or the storage.
std::string NameOf(const TRef<IDataClass>& dataClass) { return dataClass ? dataClass->GetName() : std::string(); }
std::string NameOf(const TRef<IStorage>& storage) { return storage ? storage->GetName() : std::string(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Data classes

TRef<ILogService> TServerSession::ClassChangeLog(const TRef<ILogAttributes>& changeLog) {
  // A null result means that no change log was asked for, and ClassChanged tests for exactly that.
  return changeLog ? Service()->New()->LogService() : TRef<ILogService>();
}

// The common path of the operations that change a class's record or texts: it runs write, adds the
// log entry if there is a log, and then stamps the change time. Callers check the right first,
// since nothing here does. The action is "C" for an add, "M" for a change and "D" for a delete.
void TServerSession::ClassChanged(const TRef<ITransaction>& transaction, const TRef<ILogService>& log,
                                  const std::string& dataClassID, const char* action,
                                  const TRef<ILogAttributes>& changeLog, const std::function<void()>& write) {
  // The function captures its surroundings by reference, including the caller's stream pointers
  // inside write, so it must run before this call returns and must not be kept for later.
  WriteWithChangeLog(transaction, log, [&] {
    // The class is written before its entry is logged, so a write that raises leaves no entry for
    // a change that did not happen.
    write();
    if (!log) return;
    TRef<IServerDataClasses> registry = fServer ? fServer->GetDataClasses() : TRef<IServerDataClasses>();
    // The entry is filed under SYS$CLASS with the changed class's ID as the record. When the
    // registry or that class cannot be found, the write stands without an entry.
    if (TRef<IDataClass> classes = registry ? registry->GetByName(kDataClassSysClassName) : TRef<IDataClass>())
      log->LogChanges(transaction, classes, dataClassID, action, changeLog);
  });
  // Reached only when the write and its log entry have succeeded. RunApp compares this time with
  // the start of the session's worker and ends a worker that is older, so a change that bypassed
  // the stamp would leave the worker running with the old classes.
  fClassesChangedAt.store(ServerTime());
}

// The right "c" is asked on one of two classes. An ID that is already registered is checked on
// that class itself; a new one has no class to carry rights yet, so SYS$CLASS is asked instead.
void TServerSession::DataClassAdd(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                                  const TRef<IParameters>& attributes, TStream* definition, TStream* attributesLayout,
                                  TStream* script, const TRef<IFileTransfer>& fileTransfer,
                                  const TRef<ILogAttributes>& changeLog) {
  // A class not registered yet is a new record of SYS$CLASS.
  if (RegisteredClass(dataClassID))
    CheckRight(transaction, dataClassID, kClassLevel, "c", true);
  else
    CheckRight(transaction, kDataClassSysClassID, kClassLevel, "c", true);
  // Obtained before the write begins, so a failure to get the log service leaves the class
  // untouched.
  TRef<ILogService> log = ClassChangeLog(changeLog);
  ClassChanged(transaction, log, dataClassID, "C", changeLog, [&] {
    Service()->New()->DataClassService()->DataClassAdd(transaction, dataClassID, attributes, definition,
                                                       attributesLayout, script, fileTransfer);
  });
}

// Four steps in a fixed order: the right, the services needed, the write with its log entry, and
// last the release of the record. The caller's streams are passed on as plain pointers and have to
// stay valid until the call returns.
void TServerSession::DataClassEdit(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                                   const std::string& dataClassVersionID, const TRef<IParameters>& attributes,
                                   TStream* definition, TStream* attributesLayout, TStream* script,
                                   const TRef<IFileTransfer>& fileTransfer, bool unlockRecord,
                                   const TRef<ILogAttributes>& changeLog) {
  CheckRight(transaction, dataClassID, kClassLevel, "w", true);
  // The lock service is fetched before anything is written, so a failure to get it stops the edit
  // while the class is still unchanged. Without unlockRecord it stays null and the last step is
  // skipped.
  TRef<ILockService> locks = unlockRecord ? RequiredLockService("DataClassEdit") : TRef<ILockService>();
  TRef<ILogService> log = ClassChangeLog(changeLog);
  ClassChanged(transaction, log, dataClassID, "M", changeLog, [&] {
    Service()->New()->DataClassService()->DataClassEdit(transaction, dataClassID, dataClassVersionID, attributes,
                                                        definition, attributesLayout, script, fileTransfer);
  });
  // Comes after the write so that the record stays locked while it is being changed. If the write
  // raises, this line is not reached and the lock remains with its holder.
  if (locks) UnlockOwnRecord(locks, dataClassID);
}

void TServerSession::DataClassDelete(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                                     const std::string& dataClassName, const TRef<ILogAttributes>& changeLog) {
  // The right is looked up by the class's ID, so it has to be checked while the class still
  // exists. The name is not used for the check; it only goes on to the service.
  CheckRight(transaction, dataClassID, kClassLevel, "d", true);
  TRef<ILogService> log = ClassChangeLog(changeLog);
  ClassChanged(transaction, log, dataClassID, "D", changeLog, [&] {
    Service()->New()->DataClassService()->DataClassDelete(transaction, dataClassID, dataClassName);
  });
}

// Two kinds of call meet here. With a class, the session needs access to that class. With none, a
// session whose security is on must have a name, while one with security off passes.
TRef<IClassMetadatas> TServerSession::DataClassGetMetadata(const TRef<ITransaction>& transaction,
                                                           const TRef<IDataClass>& dataClass,
                                                           TDateTime modifiedAfter) {
  // The texts of every class go to every logged-in grantee: a client builds its classes from them.
  if (dataClass)
    CheckAccessRight(transaction, dataClass, kClassLevel);
  else if (GetEnableSecurity() && GetName().empty())
    throw EAccessDenied(kClassName, "DataClassGetMetadata", 0, esError,
                        "The data classes are for logged-in grantees only.");
  return Service()->New()->DataClassService()->DataClassGetMetadata(transaction, dataClass, modifiedAfter);
}

void TServerSession::DataClassSetMetadata(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                          const std::string& definition, const std::string& attributesLayout,
                                          const std::string& script) {
  // RequiredClass runs first, so a null class ends here and GetID below is called only on a class
  // that is there.
  CheckRight(transaction, RequiredClass(dataClass, "DataClassSetMetadata"), kClassLevel, "w", true);
  // Both nulls mean that no change log is written; the call still goes through ClassChanged for
  // the sake of the time stamp, which makes the session's worker start again with the new texts.
  ClassChanged(transaction, nullptr, dataClass->GetID(), "M", nullptr, [&] {
    Service()->New()->DataClassService()->DataClassSetMetadata(transaction, dataClass, definition, attributesLayout,
                                                               script);
  });
}

void TServerSession::DataClassSaveScript(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                         TStream* script) {
  CheckRight(transaction, RequiredClass(dataClass, "DataClassSaveScript"), kClassLevel, "w", true);
  // As in DataClassSetMetadata, no log is kept but the change time is stamped. The stream is read,
  // if at all, within this call.
  ClassChanged(transaction, nullptr, dataClass->GetID(), "M", nullptr,
               [&] { Service()->New()->DataClassService()->DataClassSaveScript(transaction, dataClass, script); });
}

TRef<IData> TServerSession::DataClassDependencysRead(const TRef<ITransaction>& transaction,
                                                     const TRef<IDataClass>& dataClass,
                                                     TDataClassTypes::DependencyRelation relation) {
  // Reading asks for access to the class, whereas DataClassDependencyEdit below asks for the right
  // "w".
  CheckAccessRight(transaction, RequiredClass(dataClass, "DataClassDependencysRead"), kClassLevel);
  return Service()->New()->DataClassService()->DataClassDependencysRead(transaction, dataClass, relation);
}

void TServerSession::DataClassDependencyEdit(const TRef<ITransaction>& transaction, const std::string& label,
                                             const std::string& jsName, const TRef<IDataClass>& dataClass,
                                             const std::string& fieldName, const TRef<IDataClass>& refDataClass,
                                             const std::string& refFieldName, TDataClassTypes::DependencyType type,
                                             TDataClassTypes::DependencyRelation relation, int32_t position) {
  // The right is asked on dataClass, the side that holds the dependency being edited.
  CheckRight(transaction, RequiredClass(dataClass, "DataClassDependencyEdit"), kClassLevel, "w", true);
  // Called only for its exception: the result is dropped, and a missing referenced class is
  // refused before the service is asked.
  RequiredClass(refDataClass, "DataClassDependencyEdit");
  Service()->New()->DataClassService()->DataClassDependencyEdit(transaction, label, jsName, dataClass, fieldName,
                                                                refDataClass, refFieldName, type, relation, position);
}

// ---------------------------------------------------------------------------------------------
// Storages and schemas

void TServerSession::CheckStorageManage(const std::string& logText) {
  // An empty text means that the operation leaves no line here. With a text, the line is written
  // before the check, so a refused attempt can be seen in the log as well.
  if (!logText.empty()) GetLog()->LogOperation(logText);
  // No transaction is passed, since the storage operations of this group receive none from their
  // callers. The right belongs to the grantee class as a whole, so it does not vary with the
  // storage or class being worked on.
  CheckRight(nullptr, kGranteeClassID, kClassLevel, "s", true);
}

TRef<IData> TServerSession::StoragesRead() { return Service()->New()->StorageService()->StoragesRead(); }

TRef<IData> TServerSession::StoragesRead(const std::string& dataClassID) {
  return Service()->New()->StorageService()->StoragesRead(dataClassID);
}

void TServerSession::StorageAdd(const TStorageRow& storage) {
  // The check raises when the right is missing, so the service on the next line is reached only by
  // a session that may manage storages. The methods below rely on the same order.
  CheckStorageManage("Storage Adding: " + storage.Name);
  Service()->New()->StorageService()->StorageAdd(storage);
}

void TServerSession::StorageEdit(const TStorageRow& storage) {
  CheckStorageManage("Storage Changing: " + storage.Name);
  Service()->New()->StorageService()->StorageEdit(storage);
}

void TServerSession::StorageDelete(const std::string& id) {
  // Logged by ID, because the call does not receive the storage's name.
  CheckStorageManage("Storage Delete: " + id);
  Service()->New()->StorageService()->StorageDelete(id);
}

bool TServerSession::StorageTestDataStorageConnection(const std::string& storageID) {
  // A connection test reaches a storage's server with its stored credentials: administrators of
  // storages only.
  CheckStorageManage({});
  return Service()->New()->StorageService()->StorageTestDataStorageConnection(storageID);
}

bool TServerSession::StorageTestFileStorageConnection(const std::string& storageID) {
  CheckStorageManage({});
  return Service()->New()->StorageService()->StorageTestFileStorageConnection(storageID);
}

bool TServerSession::StorageBackupDataStorage(const std::string& id, const std::string& path) {
  // The path goes to the service as it was given; what stands before it is the right to manage
  // storages, and no line is logged here.
  CheckStorageManage({});
  return Service()->New()->StorageService()->StorageBackupDataStorage(id, path);
}

bool TServerSession::StorageBackupFileStorage(const std::string& id, const std::string& path) {
  CheckStorageManage({});
  return Service()->New()->StorageService()->StorageBackupFileStorage(id, path);
}

TRef<ISchemaVerifies> TServerSession::DataClassStorageAttach(const TRef<IDataClass>& dataClass,
                                                             const TRef<IStorage>& storage, bool createSchema,
                                                             bool active, std::vector<std::string>* messages) {
  // NameOf accepts a missing class or storage, so composing the line cannot fail on null; both
  // objects are then passed on as they came.
  CheckStorageManage("Attach Class " + NameOf(dataClass) + " to storage " + NameOf(storage));
  return Service()->New()->StorageService()->DataClassStorageAttach(dataClass, storage, createSchema, active,
                                                                    messages);
}

bool TServerSession::DataClassStorageDetach(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                            bool deleteSchema, std::vector<std::string>* messages) {
  // The line is logged whatever deleteSchema says, and the text does not tell whether the schema
  // is to go too.
  CheckStorageManage("DETACH Class " + NameOf(dataClass) + " from storage " + NameOf(storage));
  return Service()->New()->StorageService()->DataClassStorageDetach(dataClass, storage, deleteSchema, messages);
}

TRef<ISchemaVerifies> TServerSession::DataClassStorageCreate(const TRef<IDataClass>& dataClass,
                                                             const TRef<IStorage>& storage, TSchemaKinds createKinds,
                                                             std::vector<std::string>* messages) {
  CheckStorageManage({});
  return Service()->New()->StorageService()->DataClassStorageCreate(dataClass, storage, createKinds, messages);
}

std::string TServerSession::DataClassStorageCreateDDL(const TRef<IDataClass>& dataClass,
                                                      const TRef<IStorage>& storage, TSchemaKinds createKinds) {
  // The statements come back as text, yet the right is the same as for DataClassStorageCreate,
  // which takes the same class, storage and kinds.
  CheckStorageManage({});
  return Service()->New()->StorageService()->DataClassStorageCreateDDL(dataClass, storage, createKinds);
}

std::string TServerSession::DataClassStorageAlterDDL(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                     TSchemaKinds alterKinds) {
  // The same right is asked as for DataClassSchemaAlter, although the result here is text.
  CheckStorageManage({});
  return Service()->New()->StorageService()->DataClassStorageAlterDDL(dataClass, storage, alterKinds);
}

void TServerSession::DataClassStorageUpdate(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                            bool active) {
  // Changes the state of an existing attachment through active and therefore leaves a log line, as
  // attaching and detaching do.
  CheckStorageManage("Update Class " + NameOf(dataClass) + " on storage " + NameOf(storage));
  Service()->New()->StorageService()->DataClassStorageUpdate(dataClass, storage, active);
}

TRef<ISchemaVerifies> TServerSession::DataClassSchemaAlter(const TRef<IDataClass>& dataClass,
                                                           const TRef<IStorage>& storage,
                                                           const std::vector<std::string>& fields,
                                                           const std::vector<std::string>& indices,
                                                           std::vector<std::string>* messages) {
  // The lists of fields and indices are passed on unchanged, empty ones included, so what an empty
  // list means is decided by the storage service.
  CheckStorageManage({});
  return Service()->New()->StorageService()->DataClassSchemaAlter(dataClass, storage, fields, indices, messages);
}

TRef<ISchemaVerifies> TServerSession::DataClassSchemaDrop(const TRef<IDataClass>& dataClass,
                                                          const TRef<IStorage>& storage,
                                                          const std::vector<std::string>& fields,
                                                          const std::vector<std::string>& indices,
                                                          std::vector<std::string>* messages) {
  CheckStorageManage({});
  return Service()->New()->StorageService()->DataClassSchemaDrop(dataClass, storage, fields, indices, messages);
}

TRef<ISchemaVerifies> TServerSession::DataClassSchemaRebuild(const TRef<IDataClass>& dataClass,
                                                             const TRef<IStorage>& storage,
                                                             const std::vector<std::string>& fields,
                                                             const std::vector<std::string>& indices,
                                                             std::vector<std::string>* messages) {
  // Unlike altering and dropping above, a rebuild is logged before the right is checked.
  CheckStorageManage("Schma Rebuild Class " + NameOf(dataClass) + " on storage " + NameOf(storage));
  return Service()->New()->StorageService()->DataClassSchemaRebuild(dataClass, storage, fields, indices, messages);
}

TRef<ISchemaVerifies> TServerSession::DataClassStorageVerify(const TRef<IDataClass>& dataClass,
                                                             const TRef<IStorage>& storage) {
  // Verifying also needs the right to manage storages, not just access to the class.
  CheckStorageManage({});
  return Service()->New()->StorageService()->DataClassStorageVerify(dataClass, storage);
}

void TServerSession::DataClassDocumentSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage) {
  CheckStorageManage({});
  Service()->New()->StorageService()->DataClassDocumentSchema(dataClass, storage);
}

void TServerSession::DataClassAccessSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage) {
  CheckStorageManage({});
  Service()->New()->StorageService()->DataClassAccessSchema(dataClass, storage);
}

}  // namespace kestrova
