// Common.Query.Schema.h - the schema model (module Common.Query.Schema): the database structure a
// data class needs in one storage. TSchema holds five table lists (the actual tables, and the
// tables to create, alter, drop from and delete); a table holds columns, indices and constraints.
// Every owning link is a counted reference and every back link a plain pointer, so one item may
// sit in several lists. The schema travels between client and server as JSON text and is read
// by the server engine through the reader interfaces of Common.Interfaces; the base TSchema
// reaches no database: the transactions derive schema classes that read, write and make DDL.
// The expected table of a data class is built from its definition (SchemaFromDataClass); the
// verification compares it with the actual tables and lists the differences as findings
// (TSchemaVerifies, implemented in Common.Query.Schema.Verify.cpp), which Difference turns into
// change sets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Classes.Containers.h"
#include "Common.Classes.Objects.h"
#include "Common.Export.h"
#include "Common.Interfaces.DataClasses.h"
#include "Common.Interfaces.Schema.h"
#include "Common.Interfaces.Sessions.h"
#include "Common.Rtl.Variant.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.h"
#include "Common.Types.h"

namespace kestrova {

class TSchema;
class TSchemaTable;
class TSchemaFields;
class TSchemaIndices;
class TSchemaConstraints;
class TSchemaVerifies;
class TClassField;

//! The value names of the data types ("dtSpec" ... "dtObject"), as the schema text writes them.
KS_COMMON_API const TEnumTypeInfo& KsEnumTypeInfo(TDataClassField::DataType*);
//! The value names of the update rules ("scrUpdateNoAction" ...).
KS_COMMON_API const TEnumTypeInfo& KsEnumTypeInfo(TSchemaConstraintUpdateRule*);
//! The value names of the delete rules ("scrDeleteNoAction" ...).
KS_COMMON_API const TEnumTypeInfo& KsEnumTypeInfo(TSchemaConstraintDeleteRule*);
//! The value names of the verification findings ("mdvNone" ...).
KS_COMMON_API const TEnumTypeInfo& KsEnumTypeInfo(TSchemaVerifyError*);

// ---- items ---------------------------------------------------------------------------------------

//! One column of a schema table.
class KS_COMMON_API TSchemaField : public TInterfacedObject, public ISchemaFieldReader, public ISchemaField {
  KS_PUBLISHED(TSchemaField, TInterfacedObject)
  //! An empty column (type dtSpec) of the list fields (or of none).
  explicit TSchemaField(TSchemaFields* fields = nullptr) noexcept : fSchemaFields(fields) {}
  //! A column with these values in no list.
  TSchemaField(TDataClassField::DataType dataType, std::string name, int32_t size, int32_t scale, bool isMust,
               const Variant& defaultValue, std::string description);
  ~TSchemaField() override;

  std::string Name() override { return fName; }
  TDataClassField::DataType DataType() override { return fDataType; }
  int32_t Size() override { return fSize; }
  int32_t Scale() override { return fScale; }
  bool IsMust() override { return fIsMust; }
  Variant Default() override { return fDefault; }
  std::string Description() override { return fDescription; }
  //! The list the column was made in (nil allowed).
  TSchemaFields* SchemaFields() const noexcept { return fSchemaFields; }

private:
  friend class TSchemaFields;
  TSchemaFields* fSchemaFields;
  TDataClassField::DataType fDataType = TDataClassField::DataType::dtSpec;
  std::string fName;
  std::string fDescription;
  int32_t fScale = 0;
  int32_t fSize = 0;
  bool fIsMust = false;
  Variant fDefault;
};

//! One index of a schema table.
class KS_COMMON_API TSchemaIndex : public TInterfacedObject, public ISchemaIndexReader, public ISchemaIndex {
  KS_PUBLISHED(TSchemaIndex, TInterfacedObject)
  //! An empty index of the list indices (or of none).
  explicit TSchemaIndex(TSchemaIndices* indices = nullptr) noexcept : fSchemaIndices(indices) {}
  ~TSchemaIndex() override;

  std::string Name() override { return fName; }
  std::vector<std::string> Fields() override { return fFields; }
  bool IsUnique() override { return fIsUnique; }
  //! The list the index was made in (nil allowed).
  TSchemaIndices* SchemaIndices() const noexcept { return fSchemaIndices; }

private:
  friend class TSchemaIndices;
  TSchemaIndices* fSchemaIndices;
  std::string fName;
  bool fIsUnique = false;
  std::vector<std::string> fFields;
};

//! One primary, foreign or unique key of a schema table.
class KS_COMMON_API TSchemaConstraint : public TInterfacedObject, public ISchemaConstraintReader, public ISchemaConstraint {
  KS_PUBLISHED(TSchemaConstraint, TInterfacedObject)
  //! An empty constraint of the list constraints (or of none).
  explicit TSchemaConstraint(TSchemaConstraints* constraints = nullptr) noexcept : fSchemaConstrains(constraints) {}
  ~TSchemaConstraint() override;

  std::string Name() override { return fName; }
  std::string TableName() override { return fTableName; }
  //! The constrained column (several columns joined by ",").
  std::string FieldName() override { return fFieldName; }
  std::string RefTableName() override { return fRefTableName; }
  std::string RefFieldName() override { return fRefFieldName; }
  bool IsPrimaryKey() override { return fIsPrimaryKey; }
  bool IsForeignKey() override { return fIsForeignKey; }
  bool IsUniqueKey() override { return fIsUniqueKey; }
  TSchemaConstraintUpdateRule UpdateRule() override { return fUpdateRule; }
  TSchemaConstraintDeleteRule DeleteRule() override { return fDeleteRule; }
  //! The list the constraint was made in (nil allowed).
  TSchemaConstraints* SchemaConstraints() const noexcept { return fSchemaConstrains; }

private:
  friend class TSchemaConstraints;
  TSchemaConstraints* fSchemaConstrains;
  std::string fName;
  std::string fTableName;
  std::string fFieldName;
  std::string fRefTableName;
  std::string fRefFieldName;
  TSchemaConstraintUpdateRule fUpdateRule = scrUpdateNoAction;
  TSchemaConstraintDeleteRule fDeleteRule = scrDeleteNoAction;
  bool fIsPrimaryKey = false;
  bool fIsForeignKey = false;
  bool fIsUniqueKey = false;
};

// ---- item lists ----------------------------------------------------------------------------------

//! The columns of a schema table; written as a bare array.
class KS_COMMON_API TSchemaFields : public TInterfacedObject,
                                    public IListSerialization,
                                    public ISchemaFieldsReader,
                                    public ISchemaFields {
public:
  explicit TSchemaFields(TSchema* schema) noexcept : fSchema(schema) {}
  ~TSchemaFields() override;

  //! The column of that name (letter case ignored) as it is, else a new one with these values.
  TSchemaField* Add(const std::string& name, TDataClassField::DataType dataType, int32_t size, int32_t scale,
                    bool isMust, const Variant& defaultValue);
  //! Adds an existing column (one more reference; its back link stays).
  void Append(TSchemaField* field) { fList.Add(field); }
  int32_t Count() override { return fList.GetCount(); }
  TRef<ISchemaFieldReader> ByIndex(int32_t index) override { return TRef<ISchemaFieldReader>(fList.GetObject(index)); }
  //! The column at index (0 .. Count-1).
  TSchemaField* Get(int32_t index) const { return fList.GetObject(index); }

  // IListSerialization
  TObject* _Add() override;
  TObject* _Items(int32_t index) override { return fList.GetObject(index); }
  void Clear() override { fList.Clear(); }
  bool _IsSimpleList() override { return true; }

private:
  TSchema* fSchema;
  TInterfacedObjectList<TSchemaField> fList;
};

//! The indices of a schema table; written as a bare array.
class KS_COMMON_API TSchemaIndices : public TInterfacedObject,
                                     public IListSerialization,
                                     public ISchemaIndicesReader,
                                     public ISchemaIndices {
public:
  explicit TSchemaIndices(TSchema* schema) noexcept : fSchema(schema) {}
  ~TSchemaIndices() override;

  //! Appends a new index (names are not tested).
  TSchemaIndex* Add(const std::string& name, bool isUnique, const std::vector<std::string>& fields);
  //! Adds an existing index (one more reference; its back link stays).
  void Append(TSchemaIndex* index) { fList.Add(index); }
  int32_t Count() override { return fList.GetCount(); }
  TRef<ISchemaIndexReader> ByIndex(int32_t index) override { return TRef<ISchemaIndexReader>(fList.GetObject(index)); }
  //! The index at index (0 .. Count-1).
  TSchemaIndex* Get(int32_t index) const { return fList.GetObject(index); }

  // IListSerialization
  TObject* _Add() override;
  TObject* _Items(int32_t index) override { return fList.GetObject(index); }
  void Clear() override { fList.Clear(); }
  bool _IsSimpleList() override { return true; }

private:
  TSchema* fSchema;
  TInterfacedObjectList<TSchemaIndex> fList;
};

//! The constraints of a schema table; written as a bare array.
class KS_COMMON_API TSchemaConstraints : public TInterfacedObject,
                                         public IListSerialization,
                                         public ISchemaConstraintsReader,
                                         public ISchemaConstraints {
public:
  explicit TSchemaConstraints(TSchema* schema) noexcept : fSchema(schema) {}
  ~TSchemaConstraints() override;

  //! Appends a new constraint (equal ones are not tested).
  TSchemaConstraint* Add(const std::string& name, const std::string& tableName, const std::string& fieldName,
                         bool isPrimaryKey, bool isForeignKey, bool isUniqueKey, const std::string& refTableName,
                         const std::string& refFieldName, TSchemaConstraintUpdateRule updateRule,
                         TSchemaConstraintDeleteRule deleteRule);
  //! Adds an existing constraint (one more reference; its back link stays).
  void Append(TSchemaConstraint* constraint) { fList.Add(constraint); }
  int32_t Count() override { return fList.GetCount(); }
  TRef<ISchemaConstraintReader> ByIndex(int32_t index) override {
    return TRef<ISchemaConstraintReader>(fList.GetObject(index));
  }
  //! The constraint at index (0 .. Count-1).
  TSchemaConstraint* Get(int32_t index) const { return fList.GetObject(index); }

  // IListSerialization
  TObject* _Add() override;
  TObject* _Items(int32_t index) override { return fList.GetObject(index); }
  void Clear() override { fList.Clear(); }
  bool _IsSimpleList() override { return true; }

private:
  TSchema* fSchema;
  TInterfacedObjectList<TSchemaConstraint> fList;
};

// ---- tables --------------------------------------------------------------------------------------

//! One table of a schema: its columns, indices and constraints.
class KS_COMMON_API TSchemaTable : public Tv8Object, public ISchemaTableReader, public ISchemaTable {
  KS_PUBLISHED(TSchemaTable, Tv8Object)
  //! An unnamed table of schema (nil allowed) with three empty lists.
  explicit TSchemaTable(TSchema* schema = nullptr);
  //! A table of that name in no schema.
  explicit TSchemaTable(const std::string& name);
  ~TSchemaTable() override;

  std::string TableName() override { return fTableName; }
  TRef<ISchemaFieldsReader> Fields() override { return TRef<ISchemaFieldsReader>(fFields.get()); }
  TRef<ISchemaIndicesReader> Indices() override { return TRef<ISchemaIndicesReader>(fIndices.get()); }
  TRef<ISchemaConstraintsReader> Constraints() override { return TRef<ISchemaConstraintsReader>(fConstraints.get()); }

  //! The column of that name as it is, else a new one (TSchemaFields::Add).
  TRef<ISchemaField> AddField(const std::string& name, TDataClassField::DataType dataType, int32_t size,
                              int32_t scale, bool isMust, const Variant& defaultValue) override;
  //! A new index.
  TRef<ISchemaIndex> AddIndex(const std::string& name, bool isUnique, const std::vector<std::string>& fields) override;
  //! A new constraint.
  TRef<ISchemaConstraint> AddConstraint(const std::string& name, const std::string& tableName,
                                        const std::string& fieldName, bool isPrimaryKey, bool isForeignKey,
                                        bool isUniqueKey, const std::string& refTableName,
                                        const std::string& refFieldName, TSchemaConstraintUpdateRule updateRule,
                                        TSchemaConstraintDeleteRule deleteRule) override;
  //! Add existing items to the matching list (one more reference; the item's back link stays).
  void AppendField(TSchemaField* field) { fFields->Append(field); }
  void AppendIndex(TSchemaIndex* index) { fIndices->Append(index); }
  void AppendConstraint(TSchemaConstraint* constraint) { fConstraints->Append(constraint); }

  void SetTableName(const std::string& name) { fTableName = name; }
  //! The schema the table belongs to (nil allowed).
  TSchema* Schema() const noexcept { return fSchema; }
  //! The lists.
  TSchemaFields* FieldsObject() const noexcept { return fFields.get(); }
  TSchemaIndices* IndicesObject() const noexcept { return fIndices.get(); }
  TSchemaConstraints* ConstraintsObject() const noexcept { return fConstraints.get(); }

private:
  TSchema* fSchema;
  std::string fTableName;
  TRef<TSchemaFields> fFields;
  TRef<TSchemaIndices> fIndices;
  TRef<TSchemaConstraints> fConstraints;
};

//! A list of schema tables; written as a bare array.
class KS_COMMON_API TSchemaTables : public TInterfacedObject,
                                    public IListSerialization,
                                    public ISchemaTablesReader,
                                    public ISchemaTables {
public:
  explicit TSchemaTables(TSchema* schema) noexcept : fSchema(schema) {}
  ~TSchemaTables() override;

  //! The table of that name (letter case ignored), appended when missing.
  TRef<ISchemaTable> Add(const std::string& name) override;
  //! Appends a new unnamed table.
  TSchemaTable* Add();
  int32_t Count() override { return fList.GetCount(); }
  TRef<ISchemaTableReader> ByIndex(int32_t index) override { return TRef<ISchemaTableReader>(fList.GetObject(index)); }
  //! The table at index (0 .. Count-1).
  TSchemaTable* Get(int32_t index) const { return fList.GetObject(index); }
  //! The table of that name (letter case ignored), or nil.
  TSchemaTable* ByName(const std::string& name) const;

  // IListSerialization
  TObject* _Add() override { return Add(); }
  TObject* _Items(int32_t index) override { return fList.GetObject(index); }
  void Clear() override { fList.Clear(); }
  bool _IsSimpleList() override { return true; }

private:
  TSchema* fSchema;
  TInterfacedObjectList<TSchemaTable> fList;
};

// ---- the schema ----------------------------------------------------------------------------------

//! The schema of one data class in one storage.
class KS_COMMON_API TSchema : public Tv8Object, public ISchemaReader, public ISchema {
  KS_PUBLISHED(TSchema, Tv8Object)
  //! A free schema of the class: no session or storage, schema operations supported, five empty lists.
  explicit TSchema(const TRef<IDataClass>& dataClass = nullptr);
  //! A schema bound to a session and a storage.
  TSchema(const TRef<ISession>& session, const TRef<IStorage>& storage, const TRef<IDataClass>& dataClass);
  ~TSchema() override;

  // ISchemaReader
  TRef<ISchemaTablesReader> Tables() override { return TRef<ISchemaTablesReader>(fTables.get()); }
  TRef<ISchemaTablesReader> TablesCreate() override { return TRef<ISchemaTablesReader>(fTablesCreate.get()); }
  TRef<ISchemaTablesReader> TablesAlter() override { return TRef<ISchemaTablesReader>(fTablesAlter.get()); }
  TRef<ISchemaTablesReader> TablesDrop() override { return TRef<ISchemaTablesReader>(fTablesDrop.get()); }
  TRef<ISchemaTablesReader> TablesDelete() override { return TRef<ISchemaTablesReader>(fTablesDelete.get()); }

  // ISchema. The database operations are supplied by derived classes.
  //! Raises "Schema.Read is not implemented use TransactionSchema.Read".
  void Read() override;
  //! Raises "Schema.Write is not implemented use TransactionSchema.Write".
  void Write() override;
  //! Raises "Schema.DDL is not implemented use TransactionSchema.CreateDDL".
  std::string DDL() override;
  //! Empties the create list and puts in it the class table with the kinds asked for.
  void Schema_Create(TSchemaKinds kinds) override;
  //! The same on the alter list.
  void Alter(TSchemaKinds kinds) override;
  //! Empties the alter list and puts in it the class table with the named columns (with their
  //! keys) and indices.
  void Alter(const std::vector<std::string>& fieldNames, const std::vector<std::string>& indexNames) override;
  //! The same on the drop list.
  void Drop(const std::vector<std::string>& fieldNames, const std::vector<std::string>& indexNames) override;
  //! Appends the whole class table to the delete list (the list is not emptied first).
  void Delete() override;
  //! Reads the actual tables when there are none yet and compares the class table with them;
  //! nil when the storage does not support schema operations.
  TRef<ISchemaVerifies> Verify() override;
  //! Adds to the create, alter and drop lists the changes the findings call for, of the kinds
  //! asked for; returns this schema. The flag is not used.
  TRef<ISchema> Difference(const TRef<ISchemaVerifies>& verifies, TSchemaKinds kinds, bool flag) override;
  //! Add of the actual, create, alter, delete and drop lists.
  TRef<ISchemaTable> AddTable(const std::string& name) override { return fTables->Add(name); }
  TRef<ISchemaTable> AddCreateTable(const std::string& name) override { return fTablesCreate->Add(name); }
  TRef<ISchemaTable> AddAlterTable(const std::string& name) override { return fTablesAlter->Add(name); }
  TRef<ISchemaTable> AddDeleteTable(const std::string& name) override { return fTablesDelete->Add(name); }
  TRef<ISchemaTable> AddDropTable(const std::string& name) override { return fTablesDrop->Add(name); }
  TRef<IDataClass> DataClass() override { return fDataClass; }
  TRef<IStorage> Storage() override { return fStorage; }
  bool IsSupported() override { return fSupported; }
  void SetSupported(bool supported) override { fSupported = supported; }
  //! Reads the JSON text into this schema; malformed text raises and leaves the schema as it was.
  void LoadFromString(const std::string& text) override;
  //! The JSON text (compact, without defaults and empty values).
  std::string SaveToString() override;

  //! The session of the transaction the schema belongs to (nil for a free schema).
  const TRef<ISession>& Session() const noexcept { return fSession; }
  //! The lists.
  TSchemaTables* TablesObject() const noexcept { return fTables.get(); }
  TSchemaTables* TablesCreateObject() const noexcept { return fTablesCreate.get(); }
  TSchemaTables* TablesAlterObject() const noexcept { return fTablesAlter.get(); }
  TSchemaTables* TablesDropObject() const noexcept { return fTablesDrop.get(); }
  TSchemaTables* TablesDeleteObject() const noexcept { return fTablesDelete.get(); }

private:
  TRef<ISession> fSession;
  TRef<IStorage> fStorage;
  TRef<IDataClass> fDataClass;
  bool fSupported = true;
  TRef<TSchemaTables> fTables;
  TRef<TSchemaTables> fTablesCreate;
  TRef<TSchemaTables> fTablesAlter;
  TRef<TSchemaTables> fTablesDrop;
  TRef<TSchemaTables> fTablesDelete;
};

// ---- the schema of a data class ------------------------------------------------------------------

//! Every schema kind: the whole class table (the mask 63).
inline constexpr TSchemaKinds kAllSchemaKinds{sdkTable,       sdkPrimaryKeys, sdkForeignKeys,
                                              sdkUniqueKeys, sdkConstraints, sdkIndices};

//! Fills table with the class table that the data class of the table's schema expects, limited to
//! kinds: its name, key column and columns (sdkTable), primary key, base-class and lookup foreign
//! keys, unique keys (sdkPrimaryKeys, sdkForeignKeys, sdkUniqueKeys or all of them with
//! sdkConstraints) and indices (sdkIndices). Without a data class an assertion fails; an error
//! leaves the table partly filled.
KS_COMMON_API void SchemaFromDataClass(TSchemaTable* table, TSchemaKinds kinds);
//! Fills table (named after the class) with the named definition fields as columns, with their
//! lookup foreign keys and unique keys, and with the named indices. A name the definition lacks
//! raises, naming the base class to edit when the field belongs to one.
KS_COMMON_API void SchemaFromDataClass(TSchemaTable* table, const std::vector<std::string>& fieldNames,
                                       const std::vector<std::string>& indexNames);
//! The table the foreign key of a lookup field refers to: the looked-up class for the key "ID",
//! else the source of the key field in the resolved looked-up class.
KS_COMMON_API std::string CalcLookupKeyFieldSource(TClassField* field);
//! Whether the lookup by reference links a detail record of dataClass to its master (a
//! master-detail dependency names the same class and key field).
KS_COMMON_API bool IsDetailsMasterField(const TRef<IDataClass>& dataClass, TClassField* field);
//! The class, dataClass itself or one of its base classes, whose own fields hold the name; nil
//! when none does.
KS_COMMON_API TRef<IDataClass> GetFieldDataClass(const TRef<IDataClass>& dataClass, const std::string& fieldName);
//! The name of a table with "SYS$" removed and every "$" replaced by "_", as constraint names use it.
KS_COMMON_API std::string SchemaCleanName(const std::string& name);

// ---- verification --------------------------------------------------------------------------------

//! One finding of a verification: what it concerns, its kind and a readable text.
class KS_COMMON_API TSchemaVerify : public TInterfacedObject, public ISchemaVerify {
  KS_PUBLISHED(TSchemaVerify, TInterfacedObject)
  //! An empty finding of the list verifies (or of none).
  explicit TSchemaVerify(TSchemaVerifies* verifies = nullptr) noexcept : fSchemaVerifies(verifies) {}
  ~TSchemaVerify() override;

  std::string Name() override { return fName; }
  TSchemaVerifyError Kind() override { return fKind; }
  std::string Description() override { return fDescription; }
  TRef<ISchemaField> Field() override { return fField; }
  TRef<ISchemaIndex> Index() override { return fIndex; }
  TRef<ISchemaConstraint> Constraint() override { return fConstraint; }
  //! The list the finding was made in (nil allowed).
  TSchemaVerifies* SchemaVerifies() const noexcept { return fSchemaVerifies; }

private:
  friend class TSchemaVerifies;
  TSchemaVerifies* fSchemaVerifies;
  std::string fName;
  TSchemaVerifyError fKind = mdvNone;
  std::string fDescription;
  TRef<ISchemaField> fField;
  TRef<ISchemaIndex> fIndex;
  TRef<ISchemaConstraint> fConstraint;
};

//! The findings of one verification, in the order they were found; written as a bare array.
//! Findings read from text carry no column, index or constraint.
class KS_COMMON_API TSchemaVerifies : public TInterfacedObject, public IListSerialization, public ISchemaVerifies {
public:
  //! An empty list of the verification of dataClass in storage (session may be nil).
  TSchemaVerifies(const TRef<ISession>& session, const TRef<IStorage>& storage, const TRef<IDataClass>& dataClass);
  ~TSchemaVerifies() override;

  //! Appends a finding; its column, index or constraint is item when item is one of those.
  TRef<ISchemaVerify> Add(const std::string& name, TSchemaVerifyError kind, const std::string& description,
                          const TRef<IBaseInterface>& item) override;
  int32_t Count() override { return fList.GetCount(); }
  TRef<ISchemaVerify> ByIndex(int32_t index) override { return TRef<ISchemaVerify>(fList.GetObject(index)); }
  TRef<IStorage> Storage() override { return fStorage; }
  TRef<IDataClass> DataClass() override { return fDataClass; }
  //! The session the verification ran in (nil allowed).
  const TRef<ISession>& Session() const noexcept { return fSession; }
  bool IsValid() override { return fList.GetCount() == 0; }
  //! False when a table or column is missing or a column's type does not fit.
  bool IsOperational() override;
  //! The descriptions in order, each followed by CR LF.
  std::string Description() override;
  //! schema.Difference(this list, kinds, flag).
  void Difference(const TRef<ISchema>& schema, TSchemaKinds kinds, bool flag) override;
  //! Reads the JSON array; malformed text raises and leaves the list as it was.
  void LoadFromString(const std::string& text) override;
  //! The JSON array (names, kinds and descriptions).
  std::string SaveToString() override;

  // IListSerialization
  TObject* _Add() override;
  TObject* _Items(int32_t index) override { return fList.GetObject(index); }
  void Clear() override { fList.Clear(); }
  bool _IsSimpleList() override { return true; }

private:
  TRef<ISession> fSession;
  TRef<IStorage> fStorage;
  TRef<IDataClass> fDataClass;
  TInterfacedObjectList<TSchemaVerify> fList;
};

}  // namespace kestrova
