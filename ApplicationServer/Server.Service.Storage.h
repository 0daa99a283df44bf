// Server.Service.Storage.h - the storage service (TStorageService): the schemas of the system
// tables, of the grantee tables a storage keeps of its own, and of the version, file and access
// tables of document classes and classes that monitor user access; the registry of storages (the
// rows of SYS$STORAGE, reloaded into the node's list after each change) and the copy of the
// grantees into a storage that replicates them; the attachments of classes to storages with the
// creation, verification and alteration of their tables.
//
// The schemas are descriptions (the common schema model): the caller writes them or asks for
// their DDL. The system tables whose columns a deployment may extend come from the definition
// files beside the program ("$grantee.def", "storages.fields", "$data.def" ...). A schema change
// is built only from the server's registered class and its definition: the names a client gives
// must name fields and indices of it (or, for a drop, columns and indices the table holds).
//
// The operations are in topic files: the registry (.Registry.cpp), the attachments
// (.Attachments.cpp), the alteration, drop and rebuild of fields and indices (.Alter.cpp).
#pragma once

#include <string>
#include <vector>

#include "Server.Service.h"

namespace kestrova {

//! The statements of a views or procedures file of the system database, in order: each ends with
//! ";" at the end of a line outside a procedure's body between "$$"; comment and empty lines
//! outside the bodies are dropped. Raises when the file cannot be read.
KS_SERVER_API std::vector<std::string> ViewStatements(const std::string& path);
//! The views file for a driver kind beside the program: "views.sqlite.sql", "views.postgresql.sql".
KS_SERVER_API std::string ViewsFileName(const std::string& driverKind);

//! What a storage password reads as for every session but the server's root session; edited back,
//! it keeps the stored password.
inline constexpr const char* kMaskedStoragePassword = "******";

//! The storage service of one session.
class KS_SERVER_API TStorageService : public TBaseService, public IStorageService {
public:
  using TBaseService::TBaseService;
  ~TStorageService() override;

  // ---- IStorageService --------------------------------------------------------------------------
  //! Every attachment with its storage's columns; refused and masked as StoragesRead.
  TRef<IData> DataClassStoragesRead() override;
  TRef<ISchema> SystemSchema(const TRef<IStorage>& storage, TSchemaKinds kinds) override;
  TRef<ISchema> GranteeSchema(const TRef<IStorage>& storage) override;
  TRef<ISchema> DocumentSchema(const TRef<IStorage>& storage, const std::string& baseClass) override;
  TRef<ISchema> AccessSchema(const TRef<IStorage>& storage, const std::string& baseClass) override;
  TRef<ISchema> DocumentSchema(const TRef<IStorage>& storage, const std::string& baseClass, TSchemaKinds kinds) override;
  TRef<ISchema> AccessSchema(const TRef<IStorage>& storage, const std::string& baseClass, TSchemaKinds kinds) override;
  void DataClassDocumentSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage) override;
  void DataClassAccessSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage) override;

  // ---- the registry ------------------------------------------------------------------------------
  TRef<IData> StoragesRead() override;
  TRef<IData> StoragesRead(const std::string& dataClassID) override;
  //! Refuses a driver name that is not a plain library name (the file driver may also be
  //! "builtin") and a password that is not in scrambled form before any row is written.
  void StorageAdd(const TStorageRow& storage) override;
  //! The same checks as StorageAdd.
  void StorageEdit(const TStorageRow& storage) override;
  //! A refused delete (a storage still attached) leaves the row and the list as they were.
  void StorageDelete(const std::string& id) override;
  //! False for an unknown id and, with a logged reason, for a storage whose driver cannot be had.
  bool StorageTestDataStorageConnection(const std::string& storageID) override;
  bool StorageTestFileStorageConnection(const std::string& storageID) override;
  bool StorageBackupDataStorage(const std::string& id, const std::string& path) override;
  bool StorageBackupFileStorage(const std::string& id, const std::string& path) override;
  //! Copies into the storage, in one transaction of its own, the grantees (with an empty
  //! password: passwords live in the system storage alone) and memberships of the system storage
  //! that it lacks; a failure rolls every insert back and is raised again.
  void SyncStorageGrantees(const TRef<IStorage>& storage);

  // ---- the attachments ---------------------------------------------------------------------------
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
  TRef<ISchemaVerifies> DataClassStorageVerify(const TRef<IDataClass>& dataClass,
                                               const TRef<IStorage>& storage) override;
  //! A verification that fails with an error records "-" (not verified) with the error as its
  //! description and gives one finding of kind mdvNone holding it.
  TRef<ISchemaVerifies> DataClassStorageVerify(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                               std::vector<std::string>* messages) override;

  // ---- fields and indices ------------------------------------------------------------------------
  TRef<ISchemaVerifies> DataClassSchemaAlter(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                             const std::vector<std::string>& fields,
                                             const std::vector<std::string>& indices,
                                             std::vector<std::string>* messages) override;
  TRef<ISchemaVerifies> DataClassSchemaDrop(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                            const std::vector<std::string>& fields,
                                            const std::vector<std::string>& indices,
                                            std::vector<std::string>* messages) override;
  //! Exports the fields' values (file "DataClassExport/<class>_dd.mm.yy-hh.mm.xml" under the home
  //! folder, kept afterwards; an earlier one of that name is moved aside), drops the fields and
  //! indices only once the export was read back whole, re-creates them from the definition and
  //! brings the values back by record id. A failure after the drop raises naming the export.
  TRef<ISchemaVerifies> DataClassSchemaRebuild(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                               const std::vector<std::string>& fields,
                                               const std::vector<std::string>& indices,
                                               std::vector<std::string>* messages) override;
  TRef<ISchema> DataClassSchemaChanges(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                       const std::string& schema) override;

  // ---- what the operations above share -----------------------------------------------------------
  //! Opens the table (to create with sdkTable, else to alter), and adds from the definition file
  //! of that name beside the program (".def": a class definition, ".fields": a field list, any
  //! other extension: nothing) its columns of this table (sdkTable) and its indices (sdkIndices).
  TRef<ISchemaTable> Schema_AddTable(const TRef<ISchema>& schema, const std::string& tableName,
                                     const std::string& fileName, TSchemaKinds kinds);
  //! Adds the four grantee tables, unless the storage holds SYS$GRANTEE and sdkTable is asked for.
  void InternalGranteeSchema(const TRef<ISchema>& schema, const TRef<IStorage>& storage, TSchemaKinds kinds);
  //! Adds the version table and the file table of the base table.
  void InternalDocumentSchema(const TRef<ISchema>& schema, const TRef<IStorage>& storage,
                              const std::string& baseClass, TSchemaKinds kinds);
  //! Adds the access table of the base table.
  void InternalAccessSchema(const TRef<ISchema>& schema, const TRef<IStorage>& storage, const std::string& baseClass,
                            TSchemaKinds kinds);

  //! Adds the remarks table.
  void InternalNoteSchema(const TRef<ISchema>& schema, TSchemaKinds kinds);

private:
  // Appends the text to the messages, when a list is given.
  static void Say(std::vector<std::string>* messages, const std::string& text);
  // True when the class has a storage of the storage's name; else says so.
  static bool Attached(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                       std::vector<std::string>* messages);
  // A new schema of the storage without a data class, on a new transaction of the session.
  TRef<ISchema> NewSchema(const TRef<IStorage>& storage);
  // The class's schema in the storage, read, on a new transaction of the session.
  TRef<ISchema> ClassSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage);
  // A query of the system storage over a table, on a new transaction of the session.
  TRef<IQuery> SystemQuery(const std::string& table);
  // Raises unless the session may read the registry: any logged-in grantee but the anonymous one.
  void CheckRegistryReader(const std::string& method);
  // The passwords of the rows as "******", unless the session is the server's root session.
  TRef<IData> MaskPasswords(const TRef<IData>& data);
  // The registered class of that id with that name; raises unless the server registered it.
  TRef<IDataClass> RegisteredClass(const std::string& method, const TRef<IDataClass>& dataClass);
  // Records the state and description of a verification in the attachment row.
  void RecordVerification(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage, const std::string& state,
                          const std::string& description);
  // The grantee tables, their views and the copy of the grantees, for a storage that replicates.
  void ReplicateGrantees(const TRef<IStorage>& storage);
  // Writes the views of the grantee tables (the views file of the storage's driver kind).
  void WriteGranteeViews(const TRef<IStorage>& storage);
  // True when the storage holds a table of that name (read through a temporary class of it).
  bool HasTable(const TRef<IStorage>& storage, const std::string& tableName);
  // The document tables, the access table and the remarks table the class needs in the storage,
  // those that are missing; each failure goes to the messages and the others are still made.
  void CreateCompanionTables(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                             std::vector<std::string>* messages);
  // The tables of the class's base classes that the storage lacks, the root's first, with their
  // companion tables: a record of the class has a row on every level. Raises naming the table that
  // is still missing; a storage that makes no schemas is left to the caller, which says so.
  void CreateBaseTables(const std::string& method, const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                        std::vector<std::string>* messages);
};

}  // namespace kestrova
