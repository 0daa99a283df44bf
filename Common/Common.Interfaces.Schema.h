// Common.Interfaces.Schema.h - the interfaces of the schema object model: tables, fields, indices
// and constraints with their read-only views, the verification findings, and the schema kinds and
// finding kinds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common.Export.h"
#include "Common.Interfaces.Base.h"
#include "Common.Rtl.Set.h"
#include "Common.Rtl.Variant.h"
#include "Common.Types.h"

namespace kestrova {

// ---------------------------------------------------------------------------------------------
// Schema kinds and finding kinds

//! What a schema operation covers.
enum TSchemaKind : uint8_t {
  sdkTable = 0,
  sdkPrimaryKeys = 1,
  sdkForeignKeys = 2,
  sdkUniqueKeys = 3,
  sdkConstraints = 4,
  sdkIndices = 5,
};

//! A set of schema kinds, held in one byte with bit n for the kind of value n (it travels as that mask).
using TSchemaKinds = TSet<TSchemaKind, uint8_t>;
static_assert(sizeof(TSchemaKinds) == 1, "the set travels as one byte");

//! The kind of a schema verification finding.
enum TSchemaVerifyError : uint8_t {
  mdvNone = 0,
  mdvMissingTable = 1,
  mdvMissingVersionTable = 2,
  mdvMissingAccessTable = 3,
  mdvMissingField = 4,
  mdvRedundantField = 5,
  mdvCompatibleFieldType = 6,
  mdvMismatchedFieldType = 7,
  mdvMismatchedFieldMust = 8,
  mdvMissingIndex = 9,
  mdvRedundantIndex = 10,
  mdvMismatchedIndex = 11,
  mdvMissingConstraint = 12,
  mdvRedundantConstraint = 13,
  mdvMismatchedConstraint = 14,
};

// ---------------------------------------------------------------------------------------------
// Schemas

//! The database structure a data class needs in one storage, with the changes to make.
class KS_COMMON_API ISchema : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! Fills the actual tables from the database.
  virtual void Read() = 0;
  //! Applies the create, alter, drop and delete lists to the database.
  virtual void Write() = 0;
  //! Builds the create set of the data class (not a constructor).
  virtual void Schema_Create(TSchemaKinds kinds) = 0;
  virtual void Alter(TSchemaKinds kinds) = 0;
  virtual void Alter(const std::vector<std::string>& fieldNames, const std::vector<std::string>& indexNames) = 0;
  virtual void Drop(const std::vector<std::string>& fieldNames, const std::vector<std::string>& indexNames) = 0;
  virtual void Delete() = 0;
  //! The findings of comparing the class with the database, or nil when schemas are not supported.
  virtual TRef<ISchemaVerifies> Verify() = 0;
  //! Adds the changes the findings call for; returns this schema.
  virtual TRef<ISchema> Difference(const TRef<ISchemaVerifies>& verifies, TSchemaKinds kinds, bool flag) = 0;
  //! The DDL text that Write would execute.
  virtual std::string DDL() = 0;
  virtual TRef<ISchemaTable> AddTable(const std::string& name) = 0;
  virtual TRef<ISchemaTable> AddCreateTable(const std::string& name) = 0;
  virtual TRef<ISchemaTable> AddAlterTable(const std::string& name) = 0;
  virtual TRef<ISchemaTable> AddDeleteTable(const std::string& name) = 0;
  virtual TRef<ISchemaTable> AddDropTable(const std::string& name) = 0;
  virtual TRef<IDataClass> DataClass() = 0;
  virtual TRef<IStorage> Storage() = 0;
  virtual bool IsSupported() = 0;
  virtual void SetSupported(bool supported) = 0;
  virtual void LoadFromString(const std::string& text) = 0;
  virtual std::string SaveToString() = 0;

protected:
  ~ISchema() = default;
};

//! The five table lists of a schema, read.
class KS_COMMON_API ISchemaReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual TRef<ISchemaTablesReader> Tables() = 0;
  virtual TRef<ISchemaTablesReader> TablesCreate() = 0;
  virtual TRef<ISchemaTablesReader> TablesAlter() = 0;
  virtual TRef<ISchemaTablesReader> TablesDrop() = 0;
  virtual TRef<ISchemaTablesReader> TablesDelete() = 0;

protected:
  ~ISchemaReader() = default;
};

//! A table of a schema, being built.
class KS_COMMON_API ISchemaTable : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! Adds a column.
  virtual TRef<ISchemaField> AddField(const std::string& name, TDataClassField::DataType dataType,
                                      int32_t size, int32_t scale, bool isMust, const Variant& defaultValue) = 0;
  virtual TRef<ISchemaIndex> AddIndex(const std::string& name, bool isUnique, const std::vector<std::string>& fields) = 0;
  //! Adds a constraint.
  virtual TRef<ISchemaConstraint> AddConstraint(const std::string& name, const std::string& tableName,
                                                const std::string& fieldName, bool isPrimaryKey, bool isForeignKey,
                                                bool isUniqueKey, const std::string& refTableName,
                                                const std::string& refFieldName,
                                                TSchemaConstraintUpdateRule updateRule,
                                                TSchemaConstraintDeleteRule deleteRule) = 0;

protected:
  ~ISchemaTable() = default;
};

//! A table of a schema: columns, indices and constraints.
class KS_COMMON_API ISchemaTableReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string TableName() = 0;
  virtual TRef<ISchemaFieldsReader> Fields() = 0;
  virtual TRef<ISchemaIndicesReader> Indices() = 0;
  virtual TRef<ISchemaConstraintsReader> Constraints() = 0;

protected:
  ~ISchemaTableReader() = default;
};

//! A table list of a schema, being built.
class KS_COMMON_API ISchemaTables : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The table of that name (letter case ignored), appended when missing.
  virtual TRef<ISchemaTable> Add(const std::string& name) = 0;

protected:
  ~ISchemaTables() = default;
};

//! A table list of a schema.
class KS_COMMON_API ISchemaTablesReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<ISchemaTableReader> ByIndex(int32_t index) = 0;

protected:
  ~ISchemaTablesReader() = default;
};

//! A column of a schema table.
class KS_COMMON_API ISchemaField : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string Name() = 0;

protected:
  ~ISchemaField() = default;
};

//! A column of a schema table, read.
class KS_COMMON_API ISchemaFieldReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string Name() = 0;
  //! The column's data type.
  virtual TDataClassField::DataType DataType() = 0;
  virtual int32_t Size() = 0;
  virtual int32_t Scale() = 0;
  //! Not nullable.
  virtual bool IsMust() = 0;
  //! A copy of the default value; unassigned when none.
  virtual Variant Default() = 0;
  virtual std::string Description() = 0;

protected:
  ~ISchemaFieldReader() = default;
};

//! Marker of the column list of a schema table.
class KS_COMMON_API ISchemaFields : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
protected:
  ~ISchemaFields() = default;
};

//! The column list of a schema table.
class KS_COMMON_API ISchemaFieldsReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<ISchemaFieldReader> ByIndex(int32_t index) = 0;

protected:
  ~ISchemaFieldsReader() = default;
};

//! An index of a schema table.
class KS_COMMON_API ISchemaIndex : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string Name() = 0;

protected:
  ~ISchemaIndex() = default;
};

//! An index of a schema table, read.
class KS_COMMON_API ISchemaIndexReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string Name() = 0;
  //! The indexed column names in order.
  virtual std::vector<std::string> Fields() = 0;
  virtual bool IsUnique() = 0;

protected:
  ~ISchemaIndexReader() = default;
};

//! Marker of the index list of a schema table.
class KS_COMMON_API ISchemaIndices : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
protected:
  ~ISchemaIndices() = default;
};

//! The index list of a schema table.
class KS_COMMON_API ISchemaIndicesReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<ISchemaIndexReader> ByIndex(int32_t index) = 0;

protected:
  ~ISchemaIndicesReader() = default;
};

//! A constraint of a schema table.
class KS_COMMON_API ISchemaConstraint : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string Name() = 0;

protected:
  ~ISchemaConstraint() = default;
};

//! A primary, foreign or unique key of a schema table, read.
class KS_COMMON_API ISchemaConstraintReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string Name() = 0;
  virtual std::string TableName() = 0;
  virtual std::string FieldName() = 0;
  virtual std::string RefTableName() = 0;
  virtual std::string RefFieldName() = 0;
  virtual bool IsPrimaryKey() = 0;
  virtual bool IsForeignKey() = 0;
  virtual bool IsUniqueKey() = 0;
  //! What the foreign key does when the referenced key changes.
  virtual TSchemaConstraintUpdateRule UpdateRule() = 0;
  //! What the foreign key does when the referenced row is deleted.
  virtual TSchemaConstraintDeleteRule DeleteRule() = 0;

protected:
  ~ISchemaConstraintReader() = default;
};

//! Marker of the constraint list of a schema table.
class KS_COMMON_API ISchemaConstraints : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
protected:
  ~ISchemaConstraints() = default;
};

//! The constraint list of a schema table.
class KS_COMMON_API ISchemaConstraintsReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<ISchemaConstraintReader> ByIndex(int32_t index) = 0;

protected:
  ~ISchemaConstraintsReader() = default;
};

//! One finding of a schema verification.
class KS_COMMON_API ISchemaVerify : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The table, column, index or constraint concerned.
  virtual std::string Name() = 0;
  virtual TSchemaVerifyError Kind() = 0;
  virtual std::string Description() = 0;
  //! The column concerned, or nil.
  virtual TRef<ISchemaField> Field() = 0;
  //! The index concerned, or nil.
  virtual TRef<ISchemaIndex> Index() = 0;
  //! The constraint concerned, or nil.
  virtual TRef<ISchemaConstraint> Constraint() = 0;

protected:
  ~ISchemaVerify() = default;
};

//! The findings of one verification.
class KS_COMMON_API ISchemaVerifies : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! Appends a finding; item (a schema column, index or constraint, or nil) is what it concerns.
  virtual TRef<ISchemaVerify> Add(const std::string& name, TSchemaVerifyError kind, const std::string& description,
                                  const TRef<IBaseInterface>& item) = 0;
  virtual int32_t Count() = 0;
  virtual TRef<ISchemaVerify> ByIndex(int32_t index) = 0;
  virtual TRef<IStorage> Storage() = 0;
  virtual TRef<IDataClass> DataClass() = 0;
  //! No findings.
  virtual bool IsValid() = 0;
  //! No finding that stops the class from working in its storage.
  virtual bool IsOperational() = 0;
  //! The descriptions of the findings, each followed by a line break.
  virtual std::string Description() = 0;
  //! Adds to schema the changes the findings call for.
  virtual void Difference(const TRef<ISchema>& schema, TSchemaKinds kinds, bool flag) = 0;
  virtual void LoadFromString(const std::string& text) = 0;
  virtual std::string SaveToString() = 0;

protected:
  ~ISchemaVerifies() = default;
};

}  // namespace kestrova
