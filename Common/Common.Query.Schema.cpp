// Common.Query.Schema.cpp - the schema model: items, item lists, tables, the schema and its JSON text.
#include "Common.Query.Schema.h"

#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.h"
#include "Common.Utils.Files.h"

namespace kestrova {

const TEnumTypeInfo& KsEnumTypeInfo(TDataClassField::DataType*) {
  static const TEnumTypeInfo info(
      "TDataClassField.DataType",
      {"dtSpec", "dtBoolean", "dtInteger", "dtLargeint", "dtNumeric", "dtCurrency", "dtFloat", "dtDouble", "dtFMTBcd",
       "dtDate", "dtTime", "dtDateTime", "dtFixString", "dtVarString", "dtPassword", "dtHyperLink", "dtMemo",
       "dtRichText", "dtBlob", "dtImage", "dtObject"});
  return info;
}

const TEnumTypeInfo& KsEnumTypeInfo(TSchemaConstraintUpdateRule*) {
  static const TEnumTypeInfo info("TSchemaConstraintUpdateRule",
                                  {"scrUpdateNoAction", "scrUpdateCascade", "scrUpdateSetNull", "scrUpdateSetDefault",
                                   "scrUpdateRestrict"});
  return info;
}

const TEnumTypeInfo& KsEnumTypeInfo(TSchemaConstraintDeleteRule*) {
  static const TEnumTypeInfo info("TSchemaConstraintDeleteRule",
                                  {"scrDeleteNoAction", "scrDeleteCascade", "scrDeleteSetNull", "scrDeleteSetDefault",
                                   "scrDeleteRestrict"});
  return info;
}

// ---------------------------------------------------------------------------------------------
// Items

KS_PUBLISH(TSchemaField, p) {
  p.Prop("__dataType", &TSchemaField::fDataType);
  p.Prop("__name", &TSchemaField::fName);
  p.Prop("__scale", &TSchemaField::fScale);
  p.Prop("__size", &TSchemaField::fSize);
  p.Prop("__isMust", &TSchemaField::fIsMust);
  p.Prop("__default", &TSchemaField::fDefault);
}

TSchemaField::TSchemaField(TDataClassField::DataType dataType, std::string name, int32_t size, int32_t scale,
                           bool isMust, const Variant& defaultValue, std::string description)
    : fSchemaFields(nullptr),
      fDataType(dataType),
      fName(std::move(name)),
      fDescription(std::move(description)),
      fScale(scale),
      fSize(size),
      fIsMust(isMust),
      fDefault(defaultValue) {}

TSchemaField::~TSchemaField() = default;

KS_PUBLISH(TSchemaIndex, p) {
  p.Prop("__name", &TSchemaIndex::fName);
  p.Prop("__fields", &TSchemaIndex::fFields);
  p.Prop("__isUnique", &TSchemaIndex::fIsUnique);
}

TSchemaIndex::~TSchemaIndex() = default;

KS_PUBLISH(TSchemaConstraint, p) {
  p.Prop("__name", &TSchemaConstraint::fName);
  p.Prop("__tableName", &TSchemaConstraint::fTableName);
  p.Prop("__fieldName", &TSchemaConstraint::fFieldName);
  p.Prop("__refTableName", &TSchemaConstraint::fRefTableName);
  p.Prop("__refFieldName", &TSchemaConstraint::fRefFieldName);
  p.Prop("__updateRule", &TSchemaConstraint::fUpdateRule);
  p.Prop("__deleteRule", &TSchemaConstraint::fDeleteRule);
  p.Prop("__isPrimaryKey", &TSchemaConstraint::fIsPrimaryKey);
  p.Prop("__isForeignKey", &TSchemaConstraint::fIsForeignKey);
  p.Prop("__isUniqueKey", &TSchemaConstraint::fIsUniqueKey);
}

TSchemaConstraint::~TSchemaConstraint() = default;

// ---------------------------------------------------------------------------------------------
// Item lists

TSchemaFields::~TSchemaFields() = default;

TSchemaField* TSchemaFields::Add(const std::string& name, TDataClassField::DataType dataType, int32_t size,
                                 int32_t scale, bool isMust, const Variant& defaultValue) {
  for (TSchemaField* field : fList)
    if (SameText(field->Name(), name)) return field;
  TSchemaField* field = fList.AddSelf(New<TSchemaField>(this));
  field->fDataType = dataType;
  field->fName = name;
  field->fSize = size;
  field->fScale = scale;
  field->fIsMust = isMust;
  field->fDefault = defaultValue;
  return field;
}

TObject* TSchemaFields::_Add() { return fList.AddSelf(New<TSchemaField>(this)); }

TSchemaIndices::~TSchemaIndices() = default;

TSchemaIndex* TSchemaIndices::Add(const std::string& name, bool isUnique, const std::vector<std::string>& fields) {
  TSchemaIndex* index = fList.AddSelf(New<TSchemaIndex>(this));
  index->fName = name;
  index->fIsUnique = isUnique;
  index->fFields = fields;
  return index;
}

TObject* TSchemaIndices::_Add() { return fList.AddSelf(New<TSchemaIndex>(this)); }

TSchemaConstraints::~TSchemaConstraints() = default;

TSchemaConstraint* TSchemaConstraints::Add(const std::string& name, const std::string& tableName,
                                           const std::string& fieldName, bool isPrimaryKey, bool isForeignKey,
                                           bool isUniqueKey, const std::string& refTableName,
                                           const std::string& refFieldName, TSchemaConstraintUpdateRule updateRule,
                                           TSchemaConstraintDeleteRule deleteRule) {
  TSchemaConstraint* c = fList.AddSelf(New<TSchemaConstraint>(this));
  c->fName = name;
  c->fTableName = tableName;
  c->fFieldName = fieldName;
  c->fIsPrimaryKey = isPrimaryKey;
  c->fIsForeignKey = isForeignKey;
  c->fIsUniqueKey = isUniqueKey;
  c->fRefTableName = refTableName;
  c->fRefFieldName = refFieldName;
  c->fUpdateRule = updateRule;
  c->fDeleteRule = deleteRule;
  return c;
}

TObject* TSchemaConstraints::_Add() { return fList.AddSelf(New<TSchemaConstraint>(this)); }

// ---------------------------------------------------------------------------------------------
// Tables

KS_PUBLISH(TSchemaTable, p) {
  p.Prop("__table", &TSchemaTable::fTableName);
  p.Prop("__fields", &TSchemaTable::FieldsObject);
  p.Prop("__indices", &TSchemaTable::IndicesObject);
  p.Prop("__constraints", &TSchemaTable::ConstraintsObject);
}

TSchemaTable::TSchemaTable(TSchema* schema)
    : fSchema(schema),
      fFields(MakeRef<TSchemaFields>(schema)),
      fIndices(MakeRef<TSchemaIndices>(schema)),
      fConstraints(MakeRef<TSchemaConstraints>(schema)) {}

TSchemaTable::TSchemaTable(const std::string& name) : TSchemaTable(static_cast<TSchema*>(nullptr)) {
  fTableName = name;
}

TSchemaTable::~TSchemaTable() = default;

TRef<ISchemaField> TSchemaTable::AddField(const std::string& name, TDataClassField::DataType dataType, int32_t size,
                                          int32_t scale, bool isMust, const Variant& defaultValue) {
  return TRef<ISchemaField>(fFields->Add(name, dataType, size, scale, isMust, defaultValue));
}

TRef<ISchemaIndex> TSchemaTable::AddIndex(const std::string& name, bool isUnique,
                                          const std::vector<std::string>& fields) {
  return TRef<ISchemaIndex>(fIndices->Add(name, isUnique, fields));
}

TRef<ISchemaConstraint> TSchemaTable::AddConstraint(const std::string& name, const std::string& tableName,
                                                    const std::string& fieldName, bool isPrimaryKey,
                                                    bool isForeignKey, bool isUniqueKey,
                                                    const std::string& refTableName, const std::string& refFieldName,
                                                    TSchemaConstraintUpdateRule updateRule,
                                                    TSchemaConstraintDeleteRule deleteRule) {
  return TRef<ISchemaConstraint>(fConstraints->Add(name, tableName, fieldName, isPrimaryKey, isForeignKey, isUniqueKey,
                                                   refTableName, refFieldName, updateRule, deleteRule));
}

TSchemaTables::~TSchemaTables() = default;

TSchemaTable* TSchemaTables::ByName(const std::string& name) const {
  for (TSchemaTable* table : fList)
    if (SameText(table->TableName(), name)) return table;
  return nullptr;
}

TRef<ISchemaTable> TSchemaTables::Add(const std::string& name) {
  TSchemaTable* table = ByName(name);
  if (!table) {
    table = Add();
    table->SetTableName(name);
  }
  return TRef<ISchemaTable>(table);
}

TSchemaTable* TSchemaTables::Add() { return fList.AddSelf(New<TSchemaTable>(fSchema)); }

// ---------------------------------------------------------------------------------------------
// The schema

KS_PUBLISH(TSchema, p) {
  p.Prop("__supported", &TSchema::fSupported);
  p.Prop("__tables", &TSchema::TablesObject);
  p.Prop("__create", &TSchema::TablesCreateObject);
  p.Prop("__alter", &TSchema::TablesAlterObject);
  p.Prop("__drop", &TSchema::TablesDropObject);
  p.Prop("__delete", &TSchema::TablesDeleteObject);
}

TSchema::TSchema(const TRef<IDataClass>& dataClass)
    : fDataClass(dataClass),
      fTables(MakeRef<TSchemaTables>(this)),
      fTablesCreate(MakeRef<TSchemaTables>(this)),
      fTablesAlter(MakeRef<TSchemaTables>(this)),
      fTablesDrop(MakeRef<TSchemaTables>(this)),
      fTablesDelete(MakeRef<TSchemaTables>(this)) {}

TSchema::TSchema(const TRef<ISession>& session, const TRef<IStorage>& storage, const TRef<IDataClass>& dataClass)
    : TSchema(dataClass) {
  fSession = session;
  fStorage = storage;
}

TSchema::~TSchema() = default;

void TSchema::Read() { throw Exception("Schema.Read is not implemented use TransactionSchema.Read"); }

void TSchema::Write() { throw Exception("Schema.Write is not implemented use TransactionSchema.Write"); }

std::string TSchema::DDL() { throw Exception("Schema.DDL is not implemented use TransactionSchema.CreateDDL"); }

namespace {
[[noreturn]] void NotBuilt(const char* operation) {
  throw ENotImplemented(std::string("Schema.") + operation + " is not available yet");
}
}  // namespace

void TSchema::Schema_Create(TSchemaKinds) { NotBuilt("Create"); }
void TSchema::Alter(TSchemaKinds) { NotBuilt("Alter"); }
void TSchema::Alter(const std::vector<std::string>&, const std::vector<std::string>&) { NotBuilt("Alter"); }
void TSchema::Drop(const std::vector<std::string>&, const std::vector<std::string>&) { NotBuilt("Drop"); }
void TSchema::Delete() { NotBuilt("Delete"); }
TRef<ISchemaVerifies> TSchema::Verify() { NotBuilt("Verify"); }
TRef<ISchema> TSchema::Difference(const TRef<ISchemaVerifies>&, TSchemaKinds, bool) { NotBuilt("Difference"); }

void TSchema::LoadFromString(const std::string& text) { StringToObject(text, this, kSimpleListReadOptions); }

std::string TSchema::SaveToString() { return ObjectToString(this, kSimpleListWriteOptions); }

}  // namespace kestrova
