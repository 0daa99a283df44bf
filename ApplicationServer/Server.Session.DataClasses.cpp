// Server.Session.DataClasses.cpp - the session's storage and schema operations: administering
// storages and the attachments of classes to them is the right "s" on the grantee class, checked
// after the operation's log line and before the storage service is asked.
#include "Common.Exception.h"
#include "Server.Session.h"

namespace kestrova {

namespace {

constexpr const char* kClassLevel = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";

std::string NameOf(const TRef<IDataClass>& dataClass) { return dataClass ? dataClass->GetName() : std::string(); }
std::string NameOf(const TRef<IStorage>& storage) { return storage ? storage->GetName() : std::string(); }

}  // namespace

void TServerSession::CheckStorageManage(const std::string& logText) {
  if (!logText.empty()) GetLog()->LogOperation(logText);
  CheckRight(nullptr, kGranteeClassID, kClassLevel, "s", true);
}

TRef<IData> TServerSession::StoragesRead() { return Service()->New()->StorageService()->StoragesRead(); }

TRef<IData> TServerSession::StoragesRead(const std::string& dataClassID) {
  return Service()->New()->StorageService()->StoragesRead(dataClassID);
}

void TServerSession::StorageAdd(const std::string& id, TStorageType storageType, const std::string& name,
                                const std::string& displayLabel, const std::string& description,
                                bool replicateGrantees, bool readOnly, const std::string& options,
                                const std::string& dataStorageName, const std::string& dataStorageHostName,
                                const std::string& dataStorageUserName, const std::string& dataStoragePassword,
                                const std::string& dataStorageCharset, bool dataStorageUTC,
                                const std::string& dataStorageDriver, int32_t dataStoragePoolSize,
                                const std::string& fileStorageName, const std::string& fileStorageHostName,
                                const std::string& fileStorageUserName, const std::string& fileStoragePassword,
                                const std::string& fileStorageDriver, int32_t fileStoragePoolSize) {
  CheckStorageManage("Storage Adding: " + name);
  Service()->New()->StorageService()->StorageAdd(
      id, storageType, name, displayLabel, description, replicateGrantees, readOnly, options, dataStorageName,
      dataStorageHostName, dataStorageUserName, dataStoragePassword, dataStorageCharset, dataStorageUTC,
      dataStorageDriver, dataStoragePoolSize, fileStorageName, fileStorageHostName, fileStorageUserName,
      fileStoragePassword, fileStorageDriver, fileStoragePoolSize);
}

void TServerSession::StorageEdit(const std::string& id, TStorageType storageType, const std::string& name,
                                 const std::string& displayLabel, const std::string& description,
                                 bool replicateGrantees, bool readOnly, const std::string& options,
                                 const std::string& dataStorageName, const std::string& dataStorageHostName,
                                 const std::string& dataStorageUserName, const std::string& dataStoragePassword,
                                 const std::string& dataStorageCharset, bool dataStorageUTC,
                                 const std::string& dataStorageDriver, int32_t dataStoragePoolSize,
                                 const std::string& fileStorageName, const std::string& fileStorageHostName,
                                 const std::string& fileStorageUserName, const std::string& fileStoragePassword,
                                 const std::string& fileStorageDriver, int32_t fileStoragePoolSize) {
  CheckStorageManage("Storage Changing: " + name);
  Service()->New()->StorageService()->StorageEdit(
      id, storageType, name, displayLabel, description, replicateGrantees, readOnly, options, dataStorageName,
      dataStorageHostName, dataStorageUserName, dataStoragePassword, dataStorageCharset, dataStorageUTC,
      dataStorageDriver, dataStoragePoolSize, fileStorageName, fileStorageHostName, fileStorageUserName,
      fileStoragePassword, fileStorageDriver, fileStoragePoolSize);
}

void TServerSession::StorageDelete(const std::string& id) {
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
  CheckStorageManage("Attach Class " + NameOf(dataClass) + " to storage " + NameOf(storage));
  return Service()->New()->StorageService()->DataClassStorageAttach(dataClass, storage, createSchema, active,
                                                                    messages);
}

bool TServerSession::DataClassStorageDetach(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                            bool deleteSchema, std::vector<std::string>* messages) {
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
  CheckStorageManage({});
  return Service()->New()->StorageService()->DataClassStorageCreateDDL(dataClass, storage, createKinds);
}

std::string TServerSession::DataClassStorageAlterDDL(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                     TSchemaKinds alterKinds) {
  CheckStorageManage({});
  return Service()->New()->StorageService()->DataClassStorageAlterDDL(dataClass, storage, alterKinds);
}

void TServerSession::DataClassStorageUpdate(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                            bool active) {
  CheckStorageManage("Update Class " + NameOf(dataClass) + " on storage " + NameOf(storage));
  Service()->New()->StorageService()->DataClassStorageUpdate(dataClass, storage, active);
}

TRef<ISchemaVerifies> TServerSession::DataClassSchemaAlter(const TRef<IDataClass>& dataClass,
                                                           const TRef<IStorage>& storage,
                                                           const std::vector<std::string>& fields,
                                                           const std::vector<std::string>& indices,
                                                           std::vector<std::string>* messages) {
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
  CheckStorageManage("Schma Rebuild Class " + NameOf(dataClass) + " on storage " + NameOf(storage));
  return Service()->New()->StorageService()->DataClassSchemaRebuild(dataClass, storage, fields, indices, messages);
}

TRef<ISchemaVerifies> TServerSession::DataClassStorageVerify(const TRef<IDataClass>& dataClass,
                                                             const TRef<IStorage>& storage) {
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
