// Client.Storage.h - module Client.Storage: the storages of a node on the client. A storage pairs a
// data storage (an SQL database) with a file storage and is one row of "SYS$STORAGE"; attached to a
// data class it also carries the attachment's active flag and the verification state of the
// class's tables there. TDataClassStorage is the record of one storage, TDataClassStorages the list
// of them in one of three kinds: the management list (every storage, no attachment mode), the
// attachment list (every attachment of a storage to a class) and a class list (the attachments of
// one class and type, put in with Append); TDataStorage and TFileStorage are the two views of one
// storage's connection settings.
//
// Every read and write is one call of the client session; adding, editing, saving and deleting a
// storage and the structure operations that change a schema first need the logged user's right
// "s". The node checks every request again. The field list comes from "storages.fields" beside the
// library: a management list reads its own, attachment and class lists share one made once per
// process with the attachment's four fields appended. Everything runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Client.Data.h"
#include "Client.DataClass.h"
#include "Client.Export.h"
#include "Common.Interfaces.DataClasses.h"
#include "Common.Interfaces.Schema.h"

namespace kestrova {

class TDataClassStorages;
class TSession;

//! The identifier of the system storage.
inline constexpr const char* kSystemStorageID = "00000000000000000000000000000000";
//! What the node answers in place of a stored storage password; sent back, it keeps the stored one.
inline constexpr const char* kMaskedStoragePasswordText = "******";

//! A storage: one row of "SYS$STORAGE", with the attachment's fields when it sits in an attachment
//! or class list.
class KS_CLIENT_API TDataClassStorage : public TRecord, public IStorage, public IDataClassStorageAttachment {
public:
  //! A record of the list records (or of none) over fields; dataClass is the class when the record
  //! stands in a class list (counted), else nil. The attachment mode is the owning list's.
  TDataClassStorage(TSessionBase* session, TClassFields* fields, IRecordOwner* records,
                    const TRef<IDataClass>& dataClass);
  ~TDataClassStorage() override;

  // ---- the record
  TRef<TRecord> CreateRecord() override;
  //! "STORAGE".
  std::string ObjectType() override;
  //! "ID".
  std::string KeyField() override;
  //! Takes another storage record (and its class); anything else raises.
  void Assign(TRecord* source) override;
  //! The right "s", then the record's edit.
  void Edit() override;
  //! The record's save: its before-hook checks "s" and sends the one request of the record's state.
  void Save() override;
  //! The right "s", then the record's delete: a saved storage is removed (or detached) on the node.
  void Delete() override;
  void Cancel() override;
  //! The cache root, "Storages" and the name as one folder name (the identifier when the name
  //! leaves none), confined below the cache root; empty without a cache root.
  std::string CacheDir() override;

  // ---- IStorage
  std::string GetID() override;
  std::string GetName() override;
  void SetName(const std::string& name) override;
  std::string GetLabel() override;
  void SetLabel(const std::string& label) override;
  //! Empty on an attachment record.
  std::string GetDescripiton() override;
  void SetDescripiton(const std::string& description) override;
  //! The first character of "TYP".
  TStorageType GetType() override;
  //! Only while the record is new.
  void SetType(TStorageType type) override;
  //! "OPT" with a trailing "," when it has none.
  std::string GetOptions() override;
  void SetOptions(const std::string& options) override;
  TDateTime GetArchivalPeriodStart() override;
  //! Only for an archive storage.
  void SetArchivalPeriodStart(TDateTime start) override;
  TDateTime GetArchivalPeriodEnd() override;
  void SetArchivalPeriodEnd(TDateTime end) override;
  //! "ACTV" of an attachment record; true for any other.
  bool GetActive() override;
  //! Stores "ACTV" of an attachment record; nothing for any other.
  void SetActive(bool active) override;
  //! The state is "V".
  bool GetIsValid() override;
  //! The state is "V" or "O".
  bool GetIsOperational() override;
  TRef<IDataStorage> GetDataStorage() override;
  TRef<IFileStorage> GetFileStorage() override;
  //! False when read-only; true for the system storage; else "REPLG".
  bool GetReplicateGrantees() override;
  void SetReplicateGrantees(bool replicate) override;
  //! False for the system storage; else "READONLY".
  bool GetReadonly() override;
  //! True also clears "REPLG".
  void SetReadonly(bool readOnly) override;
  bool GetIsSystem() override;

  // ---- the attachment
  //! "CLS" of an attachment record, else 32 zeros.
  std::string GetDataClassID() override;
  //! "STATE" and "VERIFY" of an attachment record, else empty.
  std::string GetStructureVerifyState();
  std::string GetStructureVerifyDescription();
  //! The class of the class list the record stands in, nil otherwise.
  const TRef<IDataClass>& GetDataClass() const noexcept { return fDataClass; }
  void SetDataClass(const TRef<IDataClass>& dataClass) { fDataClass = dataClass; }
  //! True when the record belongs to an attachment or class list.
  bool IsClassStorage() const noexcept { return fIsClassStorage; }
  //! The two connection-pool sizes ("DSLICENSE_COUNT", "FSLICENSE_COUNT"), 0 when empty.
  int32_t GetDataStoragePoolSize();
  int32_t GetFileStoragePoolSize();

  // ---- structure operations (a storage reached through a class list only)
  TRef<ISchemaVerifies> StructureVerify();
  void StructureDocumentSupport();
  void StructureAccessSupport();
  std::string StructureCreateDDL();
  std::string StructureAlterDDL();
  //! These change the schema and need "s" first.
  TRef<ISchemaVerifies> StructureCreate(TSchemaKinds kinds, std::vector<std::string>* messages);
  TRef<ISchemaVerifies> StructureAlter(const std::vector<std::string>& fields, const std::vector<std::string>& indices,
                                       std::vector<std::string>* messages);
  TRef<ISchemaVerifies> StructureDrop(const std::vector<std::string>& fields, const std::vector<std::string>& indices,
                                      std::vector<std::string>* messages);
  TRef<ISchemaVerifies> StructureRebuild(const std::vector<std::string>& fields,
                                         const std::vector<std::string>& indices, std::vector<std::string>* messages);

protected:
  void CalcFields() override;
  //! "s", then exactly one request: attach, update, add or edit.
  void BeforeSave(bool& proceed) override;
  //! "s"; a saved storage is detached (schema deleted) or deleted on the node.
  void BeforeDelete(bool& proceed, bool& keepAsDeleted) override;

private:
  friend class TDataStorage;
  friend class TFileStorage;
  friend class TDataClassStorages;
  std::string Text(const char* field) const;
  void PutText(const char* field, const std::string& value);
  TSession& ClientSession() const;
  //! EAssertionFailed "<operation> is available only via DataClass.WorkingStorages/ArchiveStorages!"
  //! without a class.
  void CheckStructure(const char* operation) const;

  TRef<IDataClass> fDataClass;
  TRef<IDataStorage> fDataStorage;
  TRef<IFileStorage> fFileStorage;
  bool fIsClassStorage = false;
};

//! IStorages with its add under a name of its own, since a record list's Add answers a record.
class KS_CLIENT_API TStoragesInterface : public IStorages {
public:
  TRef<IStorage> Add() final { return AddStorage(); }

protected:
  virtual TRef<IStorage> AddStorage() = 0;
  ~TStoragesInterface() = default;
};

//! A list of storages: the management list, the attachment list or a class list.
class KS_CLIENT_API TDataClassStorages : public TRecords, public TStoragesInterface {
public:
  //! A list of session's storages; isClassStorages is the attachment mode, dataClass the class of a
  //! class list (not counted: the class outlives its lists), type the type of storages it adds.
  //! A management list reads its own field list; the others share the process's.
  TDataClassStorages(TSessionBase* session, bool isClassStorages, IDataClass* dataClass, TStorageType type);
  ~TDataClassStorages() override;

  TRef<TRecords> CreateRecords() override;
  TRef<TRecord> CreateRecord() override;
  //! "STORAGE".
  std::string ObjectType() override;
  //! "ID".
  std::string KeyField() override;
  //! Reads the storages once: every storage, or in attachment mode the attachments of the class.
  void Open() override;
  void Refresh(bool dropCache) override;
  //! Takes another storage list; anything else raises.
  void Assign(TRecords* other) override;
  //! The cache root, "Storages" and "/"; empty without a cache root.
  std::string CacheDir() override;

  bool IsClassStorages() const noexcept { return fIsClassStorages; }
  IDataClass* GetDataClass() const noexcept { return fDataClass; }
  TStorageType GetDataClassStoragesType() const noexcept { return fDataClassStoragesType; }
  TDataClassStorage* GetObject(int32_t index) const { return TRecords::Get<TDataClassStorage>(index); }

  // ---- IStorages
  //! A new storage of the management list (see AddStorage); the record list's own add stays TRecords::Add.
  using TStoragesInterface::Add;
  int32_t Count() override { return TRecords::Count(); }
  TRef<IStorage> Get(int32_t index) override;
  TRef<IStorage> GetByID(const std::string& id) override;
  TRef<IStorage> GetByName(const std::string& name) override;
  //! A new list of the same kind holding the storages of that type (the same objects).
  TRef<IStorages> GetByType(TStorageType type) override;
  //! The storage as attached to the list's class: an attachment record itself, any other a new
  //! attachment copied from it.
  TRef<IStorage> Append(const TRef<IStorage>& storage) override;
  using TRecords::Append;
  //! The storage's Delete; nothing for none.
  void Delete(const TRef<IStorage>& storage) override;
  using TRecords::Delete;
  std::vector<TRef<IStorage>> ToArray() override;
  //! predicate must be given (EAssertionFailed).
  std::vector<TRef<IStorage>> Filter(const std::function<bool(const TRef<IStorage>&)>& predicate) override;

  //! The field list of "SYS$STORAGE" with the attachment's four fields, made once per process.
  static TClassFields* ClassFields();

protected:
  //! Refused on a class list; "s"; then a new storage with its defaults.
  TRef<IStorage> AddStorage() override;
  //! A new storage's defaults: identifier, "STORAGE", "Storage", the list's type, the empty
  //! connection settings with both passwords scrambled, active.
  void AfterAdd(TRecord* record) override;

private:
  bool fIsClassStorages;
  IDataClass* fDataClass;
  TStorageType fDataClassStoragesType;
};

//! The data-storage settings of a storage record (which owns the view). On a storage of a class
//! list every getter but GetName answers empty (GetUTC true) and every setter does nothing.
class KS_CLIENT_API TDataStorage : public Tv8Object, public IDataStorage {
public:
  explicit TDataStorage(TDataClassStorage* storage);
  ~TDataStorage() override;
  std::string GetDriver() override;
  void SetDriver(const std::string& driver) override;
  void SetName(const std::string& name) override;
  std::string GetName() override;
  //! Stores the scrambled form.
  void SetPassword(const std::string& password) override;
  //! The stored password unscrambled; the node's mask as it is; EClientError for a text that does
  //! not unscramble.
  std::string GetPassword() override;
  void SetUserName(const std::string& userName) override;
  std::string GetUserName() override;
  void SetHostName(const std::string& hostName) override;
  std::string GetHostName() override;
  void SetCharset(const std::string& charset) override;
  std::string GetCharset() override;
  bool GetUTC() override;
  void SetUTC(bool utc) override;
  bool TestConnection() override;
  bool Backup(const std::string& path) override;
  //! The storage record's Save.
  void Save();

private:
  bool Hidden() const;
  TDataClassStorage* fDataClassStorage;
};

//! The file-storage settings of a storage record, with the same rules as TDataStorage. The file
//! operations belong to the node and raise here.
class KS_CLIENT_API TFileStorage : public Tv8Object, public IFileStorage {
public:
  explicit TFileStorage(TDataClassStorage* storage);
  ~TFileStorage() override;
  std::string GetName() override;
  void SetName(const std::string& name) override;
  std::string GetDriver() override;
  void SetDriver(const std::string& driver) override;
  std::string GetHostName() override;
  void SetHostName(const std::string& hostName) override;
  std::string GetUserName() override;
  void SetUserName(const std::string& userName) override;
  std::string GetPassword() override;
  void SetPassword(const std::string& password) override;
  void FileArchive(const std::string& path, std::string& archiveID) override;
  void FileRetrieve(const std::string& archiveID, std::string& path) override;
  void FileDelete(const std::string& archiveID) override;
  bool TestConnection() override;
  bool Backup(const std::string& path) override;
  void Save();

private:
  bool Hidden() const;
  TDataClassStorage* fDataClassStorage;
};

}  // namespace kestrova
