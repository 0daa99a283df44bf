// Server.Service.Storage.h - the storage service (TStorageService): the schemas of the system
// tables, of the grantee tables a storage keeps of its own, and of the version, file and access
// tables of document classes and classes that monitor user access.
//
// The schemas are descriptions (the common schema model): the caller writes them or asks for
// their DDL. The system tables whose columns a deployment may extend come from the definition
// files beside the program ("$grantee.def", "storages.fields", "$data.def" ...).
#pragma once

#include <string>

#include "Server.Service.h"

namespace kestrova {

//! The storage service of one session.
class KS_SERVER_API TStorageService : public TBaseService, public IStorageService {
public:
  using TBaseService::TBaseService;
  ~TStorageService() override;

  // ---- IStorageService --------------------------------------------------------------------------
  //! Not built yet: raises EServerError saying so.
  TRef<IData> DataClassStoragesRead() override;
  TRef<ISchema> SystemSchema(const TRef<IStorage>& storage, TSchemaKinds kinds) override;
  TRef<ISchema> GranteeSchema(const TRef<IStorage>& storage) override;
  TRef<ISchema> DocumentSchema(const TRef<IStorage>& storage, const std::string& baseClass) override;
  TRef<ISchema> AccessSchema(const TRef<IStorage>& storage, const std::string& baseClass) override;
  void DataClassDocumentSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage) override;
  void DataClassAccessSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage) override;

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

private:
  // A new schema of the storage without a data class, on a new transaction of the session.
  TRef<ISchema> NewSchema(const TRef<IStorage>& storage);
  // True when the storage holds a table of that name (read through a temporary class of it).
  bool HasTable(const TRef<IStorage>& storage, const std::string& tableName);
};

}  // namespace kestrova
