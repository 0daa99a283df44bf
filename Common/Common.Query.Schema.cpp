// Common.Query.Schema.cpp - the schema model: items, item lists, tables, the schema and its JSON text,
// and the class table a data class expects (the create, alter, drop and delete sets).
#include "Common.Query.Schema.h"

#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.ClassIndices.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.h"
#include "Common.Utils.Files.h"

namespace kestrova {

// Holds the schema items and lists, names their values for the schema text, and builds the table
// that a data class expects. TSchema keeps separate table lists; Schema_Create, Alter and Drop
// empty their own list, while Delete only appends, and each then adds an unnamed table and hands
// it to SchemaFromDataClass. That function goes from the table through its schema to the data
// class, reads the class definition, and writes columns, keys and indices back through AddField,
// AddConstraint and AddIndex. A table must therefore belong to a schema with a data class before
// it can be filled. Saving and loading work on the properties published here, so anything left
// unpublished is not part of the text.
const TEnumTypeInfo& KsEnumTypeInfo(TDataClassField::DataType*) {
  // The list gives names without values, so its order has to follow the enum; a name inserted in
  // the middle would shift all the later ones. The static is built on the first call, and the
  // returned reference stays valid afterwards.
  static const TEnumTypeInfo info(
      "TDataClassField.DataType",
      {"dtSpec", "dtBoolean", "dtInteger", "dtLargeint", "dtNumeric", "dtCurrency", "dtFloat", "dtDouble", "dtFMTBcd",
       "dtDate", "dtTime", "dtDateTime", "dtFixString", "dtVarString", "dtPassword", "dtHyperLink", "dtMemo",
       "dtRichText", "dtBlob", "dtImage", "dtObject"});
  return info;
}

// The unnamed pointer is never read; its type alone selects the overload for this enum.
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
  // These strings are the keys in the schema text, so both sides must use the same ones. The
  // description is not published and does not travel with the column.
  p.Prop("__dataType", &TSchemaField::fDataType);
  p.Prop("__name", &TSchemaField::fName);
  p.Prop("__scale", &TSchemaField::fScale);
  p.Prop("__size", &TSchemaField::fSize);
  p.Prop("__isMust", &TSchemaField::fIsMust);
  p.Prop("__default", &TSchemaField::fDefault);
}

// Sets the description, which TSchemaFields::Add leaves empty. The column starts without a back
// link, and appending it to a list later does not set one.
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
  // A name already in the list wins, and the other arguments are then ignored. For example,
  // SchemaFromDataClass adds "ID" as a fixed string of 32 first, so a later definition field "id"
  // returns that column and changes nothing in it.
  for (TSchemaField* field : fList)
    if (SameText(field->Name(), name)) return field;
  // The list holds the counted reference and the returned plain pointer is only borrowed. Passing
  // this sets the item's back link.
  TSchemaField* field = fList.AddSelf(New<TSchemaField>(this));
  field->fDataType = dataType;
  field->fName = name;
  field->fSize = size;
  field->fScale = scale;
  field->fIsMust = isMust;
  field->fDefault = defaultValue;
  return field;
}

// Makes an empty column whose name is not known yet, so the duplicate test of Add does not apply
// here.
TObject* TSchemaFields::_Add() { return fList.AddSelf(New<TSchemaField>(this)); }

TSchemaIndices::~TSchemaIndices() = default;

// Unlike columns, indices are not looked up by name first, so filling the same table twice doubles
// them.
TSchemaIndex* TSchemaIndices::Add(const std::string& name, bool isUnique, const std::vector<std::string>& fields) {
  TSchemaIndex* index = fList.AddSelf(New<TSchemaIndex>(this));
  index->fName = name;
  index->fIsUnique = isUnique;
  index->fFields = fields;
  return index;
}

TObject* TSchemaIndices::_Add() { return fList.AddSelf(New<TSchemaIndex>(this)); }

TSchemaConstraints::~TSchemaConstraints() = default;

// The three key flags are stored as given and nothing here checks that exactly one is set. The
// callers in this module set one each, and pass empty reference names for primary and unique keys.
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
  // The three lists are published through getters, so loading can fill the list objects made by
  // the constructor but not replace them.
  p.Prop("__fields", &TSchemaTable::FieldsObject);
  p.Prop("__indices", &TSchemaTable::IndicesObject);
  p.Prop("__constraints", &TSchemaTable::ConstraintsObject);
}

// The lists are made here and never replaced, which is why other methods use them without a nil
// test. They get the schema, not this table, as their back link, and that plain pointer does not
// keep the schema alive.
TSchemaTable::TSchemaTable(TSchema* schema)
    : fSchema(schema),
      fFields(MakeRef<TSchemaFields>(schema)),
      fIndices(MakeRef<TSchemaIndices>(schema)),
      fConstraints(MakeRef<TSchemaConstraints>(schema)) {}

// A delegating constructor can have no other initialisers, so the name is set in the body. Having
// no schema, such a table cannot be passed to SchemaFromDataClass: the assertion in TableDataClass
// would fail.
TSchemaTable::TSchemaTable(const std::string& name) : TSchemaTable(static_cast<TSchema*>(nullptr)) {
  fTableName = name;
}

TSchemaTable::~TSchemaTable() = default;

TRef<ISchemaField> TSchemaTable::AddField(const std::string& name, TDataClassField::DataType dataType, int32_t size,
                                          int32_t scale, bool isMust, const Variant& defaultValue) {
  // The result is a second counted reference beside the one in the list, so a caller may drop it
  // without losing the column.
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

// Searches from the front and returns the first match as a borrowed pointer. A table that has not
// been named yet matches only an empty name.
TSchemaTable* TSchemaTables::ByName(const std::string& name) const {
  for (TSchemaTable* table : fList)
    if (SameText(table->TableName(), name)) return table;
  return nullptr;
}

// An existing table comes back with its contents and its first spelling: after Add("Orders"),
// Add("ORDERS") returns the same table, still named "Orders".
TRef<ISchemaTable> TSchemaTables::Add(const std::string& name) {
  TSchemaTable* table = ByName(name);
  if (!table) {
    table = Add();
    table->SetTableName(name);
  }
  return TRef<ISchemaTable>(table);
}

// Handing on fSchema is what lets TableDataClass find the data class of the new table. No name is
// tested, so each call adds one more table.
TSchemaTable* TSchemaTables::Add() { return fList.AddSelf(New<TSchemaTable>(fSchema)); }

// ---------------------------------------------------------------------------------------------
// The schema

KS_PUBLISH(TSchema, p) {
  // Session, storage and data class are not published. A schema loaded from text keeps the ones it
  // was constructed with.
  p.Prop("__supported", &TSchema::fSupported);
  p.Prop("__tables", &TSchema::TablesObject);
  p.Prop("__create", &TSchema::TablesCreateObject);
  p.Prop("__alter", &TSchema::TablesAlterObject);
  p.Prop("__drop", &TSchema::TablesDropObject);
  p.Prop("__delete", &TSchema::TablesDeleteObject);
}

// The lists receive this while the schema is still under construction, which works because their
// constructor only stores the pointer. It is a plain pointer, so schema and lists form no
// reference cycle.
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

// ---------------------------------------------------------------------------------------------
// The schema of a data class

namespace {

// sdkConstraints stands for all three key kinds. Because this is a single yes or no, a set holding
// both sdkPrimaryKeys and sdkConstraints, as kAllSchemaKinds does, still adds the primary key
// once.
bool HasConstraintKind(TSchemaKinds kinds, TSchemaKind kind) {
  return kinds.Contains(kind) || kinds.Contains(sdkConstraints);
}

// A nil table, a table without a schema and a schema without a data class all end in the same
// assertion.
TRef<IDataClass> TableDataClass(TSchemaTable* table) {
  TRef<IDataClass> dataClass = table && table->Schema() ? table->Schema()->DataClass() : nullptr;
  KS_ASSERT(dataClass, "Cannot initialize Schema form Data Class without data class!");
  return dataClass;
}

// The fields and indices of the class's definition (nil when it has none).
TClassFields* DefinitionFields(const TRef<IDataClass>& dataClass) {
  // The result is borrowed from the definition and may be nil, so callers test it before each use.
  TClassDefinition* definition = dataClass->GetDefinition();
  return definition ? definition->GetFields() : nullptr;
}

TClassIndices* DefinitionIndices(const TRef<IDataClass>& dataClass) {
  TClassDefinition* definition = dataClass->GetDefinition();
  return definition ? definition->GetIndices() : nullptr;
}

void AddFieldColumn(TSchemaTable* table, TClassField* field) {
  table->AddField(field->GetName(), field->GetDataType(), field->GetSize(), field->GetScale(), field->GetMust(),
                  field->GetDefaultValue());
}

// Callers test IsLookupByReference first. CalcLookupKeyFieldSource also asserts that the lookup
// exists, and it runs before the lookup is used below.
void AddLookupKey(TSchemaTable* table, const TRef<IDataClass>& dataClass, TClassField* field, const std::string& name) {
  TClassFieldLookupDefinition* lookup = field->GetLookUp();
  const std::string refTable = CalcLookupKeyFieldSource(field);
  // A link from a detail to its master cascades, so deleting the master record removes its
  // details. Any other lookup gets no delete action, so deleting a looked-up record does not take
  // the referring rows with it.
  table->AddConstraint(name, dataClass->GetName(), field->GetName(), false, true, false, refTable,
                       lookup->GetKeyField(), scrUpdateNoAction,
                       IsDetailsMasterField(dataClass, field) ? scrDeleteCascade : scrDeleteNoAction);
}

void AddUniqueKey(TSchemaTable* table, const TRef<IDataClass>& dataClass, TClassField* field, const std::string& name) {
  table->AddConstraint(name, dataClass->GetName(), field->GetName(), false, false, true, "", "", scrUpdateNoAction,
                       scrDeleteNoAction);
}

void AddClassIndex(TSchemaTable* table, TClassIndex* index) {
  const TStringList& fields = index->GetFields();
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(fields.Count()));
  for (int32_t i = 0; i < fields.Count(); ++i) names.push_back(fields[i]);
  table->AddIndex(index->GetName(), index->GetUnique(), names);
}

}  // namespace

std::string SchemaCleanName(const std::string& name) {
  std::string clean = name;
  // The search resumes at the place of the removal, so adjacent prefixes all go.
  // "SYS$SYS$Order$Item" becomes "SYS$Order$Item", then "Order$Item", and the loop below makes it
  // "Order_Item". The removal has to come first, because "SYS$" would no longer match once its "$"
  // was replaced. The match is case-sensitive.
  for (size_t at = clean.find("SYS$"); at != std::string::npos; at = clean.find("SYS$", at)) clean.erase(at, 4);
  for (char& c : clean)
    if (c == '$') c = '_';
  return clean;
}

// Walks from the class itself up through its bases and returns the nearest one that has the field.
// A nil dataClass gives nil.
TRef<IDataClass> GetFieldDataClass(const TRef<IDataClass>& dataClass, const std::string& fieldName) {
  for (TRef<IDataClass> c = dataClass; c; c = c->GetBaseClass()) {
    TClassFields* fields = c->GetFields();
    if (fields && fields->ByName(fieldName)) return c;
  }
  return nullptr;
}

std::string CalcLookupKeyFieldSource(TClassField* field) {
  TClassFieldLookupDefinition* lookup = field->GetLookUp();
  KS_ASSERT(lookup, "Field " + field->GetName() + " is no lookup");
  // The key "ID" needs only the class name, so this case works even when the looked-up class
  // object has not been resolved. Any other key needs that object, as the field's source must be
  // read from it.
  if (lookup->GetKeyField() == "ID") return lookup->GetDataClass();
  IDataClass* lookedUp = lookup->GetDataClassObject();
  KS_ASSERT(lookedUp, "LookUp.DataClass object not initialized. Expecting class " + lookup->GetDataClass());
  TClassFields* fields = lookedUp->GetFields();
  TClassField* key = fields ? fields->ByName(lookup->GetKeyField()) : nullptr;
  if (!key)
    throw Exception(Format("Key field %s for lookup %s does not exist in lookup class %s",
                           {lookup->GetKeyField(), field->GetName(), lookup->GetDataClass()}));
  return key->GetSource();
}

bool IsDetailsMasterField(const TRef<IDataClass>& dataClass, TClassField* field) {
  // This test comes first because the loop below uses the lookup without a nil check.
  if (!field->IsLookupByReference()) return false;
  TRef<IDataClassDependencies> dependencies = dataClass->GetIDependOnClasses();
  if (!dependencies) return false;
  TClassFieldLookupDefinition* lookup = field->GetLookUp();
  for (int32_t i = 0; i < dependencies->Count(); ++i) {
    TRef<IDataClassDependency> d = dependencies->Get(i);
    // Type, class and key field must all match; a master-detail dependency on the same class
    // through another key does not count.
    if (d && d->GetType() == TDataClassTypes::DependencyType::MasterDetailDependency &&
        d->GetRefDataClass() == lookup->GetDataClass() && d->GetRefField() == lookup->GetKeyField())
      return true;
  }
  return false;
}

void SchemaFromDataClass(TSchemaTable* table, TSchemaKinds kinds) {
  TRef<IDataClass> dataClass = TableDataClass(table);
  const std::string className = dataClass->GetName();
  const std::string clean = SchemaCleanName(className);
  TClassFields* fields = DefinitionFields(dataClass);
  TClassIndices* indices = DefinitionIndices(dataClass);

  // Only sdkTable names the table and adds columns. With key kinds alone the table stays unnamed,
  // and its constraints carry the class name themselves.
  if (kinds.Contains(sdkTable)) table->SetTableName(className);
  // Only the constraint name uses the cleaned form: a class "SYS$User" gives "PK_User", while the
  // table name stays "SYS$User".
  if (HasConstraintKind(kinds, sdkPrimaryKeys))
    table->AddConstraint("PK_" + clean, className, "ID", true, false, false, "", "", scrUpdateNoAction,
                         scrDeleteNoAction);
  // A derived class shares its "ID" with the record in its base class table. The cascade removes
  // the derived row when the base row is deleted. A class without a base gets no such key.
  if (HasConstraintKind(kinds, sdkForeignKeys))
    if (TRef<IDataClass> base = dataClass->GetBaseClass())
      table->AddConstraint("FK_" + clean, className, "ID", false, true, false, base->GetName(), "ID",
                           scrUpdateNoAction, scrDeleteCascade);
  // The key column is added before the definition fields, so it comes first and its type cannot be
  // changed by a field of the same name.
  if (kinds.Contains(sdkTable))
    table->AddField("ID", TDataClassField::DataType::dtFixString, 32, 0, true, Variant());

  // Without a definition fields is nil and the loop does not run; the table then has just the key
  // parts added above.
  for (int32_t i = 0; fields && i < fields->Count(); ++i) {
    TClassField* field = fields->Get(i);
    // A calculated field gets no column, so it must not get a foreign or unique key either.
    if (field->IsCalculated()) continue;
    if (kinds.Contains(sdkTable)) AddFieldColumn(table, field);
    // The field name at the end keeps this key apart from the base class key: "FK_Order" for the
    // base, "FK_Order_Customer" for a lookup field Customer.
    if (field->IsLookupByReference() && HasConstraintKind(kinds, sdkForeignKeys))
      AddLookupKey(table, dataClass, field, "FK_" + clean + "_" + field->GetName());
    // "ID" is left out because the primary key already makes it unique.
    if (field->GetUnique() && field->GetName() != "ID" && HasConstraintKind(kinds, sdkUniqueKeys))
      AddUniqueKey(table, dataClass, field, "UK_" + clean + "_" + field->GetName());
  }

  if (kinds.Contains(sdkIndices))
    for (int32_t i = 0; indices && i < indices->Count(); ++i) AddClassIndex(table, indices->Get(i));
}

// Adds only what belongs to the named fields and indices: no key column, primary key or base class
// key, unless "ID" is itself a named definition field. Names are handled in order, so an unknown
// field raises after the earlier ones have been added.
void SchemaFromDataClass(TSchemaTable* table, const std::vector<std::string>& fieldNames,
                         const std::vector<std::string>& indexNames) {
  TRef<IDataClass> dataClass = TableDataClass(table);
  const std::string className = dataClass->GetName();
  // The same key names as the create path, so that a key made there can be dropped or altered here.
  const std::string clean = SchemaCleanName(className);
  TClassFields* fields = DefinitionFields(dataClass);
  TClassIndices* indices = DefinitionIndices(dataClass);
  table->SetTableName(className);

  for (const std::string& name : fieldNames) {
    TClassField* field = fields ? fields->ByName(name) : nullptr;
    if (!field) {
      // The definition holds only the class's own fields, so the base classes are searched before
      // giving up. That lets the message name the class where the field can be edited.
      if (TRef<IDataClass> owner = GetFieldDataClass(dataClass, name))
        throw Exception(Format("Schema alter is not possible. The field %s does not exist in data class %s. It "
                               "belongs to base data class. To change it, please edit %s",
                               {name, className, owner->GetName()}));
      throw Exception(
          Format("Schema alter is not possible. The field %s does not exist in data class %s", {name, className}));
    }
    AddFieldColumn(table, field);
    if (field->IsLookupByReference()) AddLookupKey(table, dataClass, field, "FK_" + clean + "_" + field->GetName());
    if (field->GetUnique() && field->GetName() != "ID")
      AddUniqueKey(table, dataClass, field, "UK_" + clean + "_" + field->GetName());
  }

  for (const std::string& name : indexNames)
    if (TClassIndex* index = indices ? indices->GetByName(name) : nullptr) AddClassIndex(table, index);
}

namespace {
// A new table of the list, filled from the data class.
void AppendClassTable(TSchemaTables& list, TSchemaKinds kinds) { SchemaFromDataClass(list.Add(), kinds); }
// The table joins the list before it is filled, so an error while filling leaves it there partly
// filled.
void AppendClassTable(TSchemaTables& list, const std::vector<std::string>& fieldNames,
                      const std::vector<std::string>& indexNames) {
  SchemaFromDataClass(list.Add(), fieldNames, indexNames);
}
}  // namespace

// Emptying the list first makes a repeated call replace the earlier result. If filling then
// raises, the earlier content is already gone.
void TSchema::Schema_Create(TSchemaKinds kinds) {
  fTablesCreate->Clear();
  AppendClassTable(*fTablesCreate, kinds);
}

void TSchema::Alter(TSchemaKinds kinds) {
  fTablesAlter->Clear();
  AppendClassTable(*fTablesAlter, kinds);
}

void TSchema::Alter(const std::vector<std::string>& fieldNames, const std::vector<std::string>& indexNames) {
  fTablesAlter->Clear();
  AppendClassTable(*fTablesAlter, fieldNames, indexNames);
}

// The table describes what to remove, and it is built from the current definition. Columns to be
// dropped must therefore still be defined in the class, or the call raises.
void TSchema::Drop(const std::vector<std::string>& fieldNames, const std::vector<std::string>& indexNames) {
  fTablesDrop->Clear();
  AppendClassTable(*fTablesDrop, fieldNames, indexNames);
}

// The new table is added without a name test, so calling this twice lists the class twice.
void TSchema::Delete() { AppendClassTable(*fTablesDelete, kAllSchemaKinds); }

// The lists are written as bare arrays, so these read options and the write options in
// SaveToString have to agree on that form.
void TSchema::LoadFromString(const std::string& text) { StringToObject(text, this, kSimpleListReadOptions); }

std::string TSchema::SaveToString() { return ObjectToString(this, kSimpleListWriteOptions); }

}  // namespace kestrova
