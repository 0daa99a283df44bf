// Server.Service.Storage.cpp - the storage service: the system schema, the grantee tables, the
// document and access tables and the conversion of a class's records into documents.
#include "Server.Service.Storage.h"

#include <cctype>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.ClassIndices.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Interfaces.Grantees.h"
#include "Common.Log.h"
#include "Common.Query.Schema.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Variants.h"
#include "Server.DataClass.h"
#include "Server.Storage.DataDriver.Text.h"
#include "Server.Storage.DataDriver.h"

namespace kestrova {

namespace {

using DT = TDataClassField::DataType;

bool Has(TSchemaKinds kinds, TSchemaKind kind) { return kinds.Contains(kind); }
// sdkConstraints stands for the three key kinds together: a caller that asks for it gets primary,
// foreign and unique keys, while one that asks for sdkForeignKeys gets the foreign keys alone.
// Indices are not part of it and need sdkIndices.
bool WantsPrimary(TSchemaKinds kinds) { return Has(kinds, sdkPrimaryKeys) || Has(kinds, sdkConstraints); }
bool WantsForeign(TSchemaKinds kinds) { return Has(kinds, sdkForeignKeys) || Has(kinds, sdkConstraints); }
bool WantsUnique(TSchemaKinds kinds) { return Has(kinds, sdkUniqueKeys) || Has(kinds, sdkConstraints); }

//! One column a table of this module gives itself.
struct TColumn {
  const char* Name;
  DT Type;
  // The length of a string column; the tables below give 0 for integers, dates and memos.
  int32_t Size;
  bool Must;
  //! The default value; unassigned for none.
  Variant Default = {};
};

//! A table of a schema as this module opens it: to create with its columns when sdkTable is
//! asked for, else to alter without columns; the keys follow the kinds.
class TTableBuilder {
public:
  // Building the object already adds the table to the schema, even when the kinds then let none of
  // the chained calls add anything. Each chained call tests the kinds itself, so callers list the
  // whole table once and need no conditions of their own.
  TTableBuilder(const TRef<ISchema>& schema, const std::string& name, TSchemaKinds kinds)
      : fName(name), fKinds(kinds),
        fTable(Has(kinds, sdkTable) ? schema->AddCreateTable(name) : schema->AddAlterTable(name)) {}
  //! Wraps a table opened elsewhere (by a definition file).
  TTableBuilder(const TRef<ISchemaTable>& table, const std::string& name, TSchemaKinds kinds)
      : fName(name), fKinds(kinds), fTable(table) {}

  // Without sdkTable the table is opened to be altered and is taken to have its columns, so they
  // are skipped; the keys and indices chained behind are still added if their kinds are asked for.
  TTableBuilder& Columns(std::initializer_list<TColumn> columns) {
    if (!Has(fKinds, sdkTable)) return *this;
    // The 0 behind the size is the scale: columns declared through TColumn cannot have decimals.
    // Those from a definition file carry their own scale, see Schema_AddTable.
    for (const TColumn& c : columns) fTable->AddField(c.Name, c.Type, c.Size, 0, c.Must, c.Default);
    return *this;
  }
  // The fields are one comma-separated string, so a key over several columns is written
  // "GRANTEE,ID". The three flags passed on mean primary, foreign and unique, in that order, and
  // each of the three key methods here sets exactly one of them.
  TTableBuilder& Primary(const std::string& name, const std::string& fields) {
    if (WantsPrimary(fKinds))
      fTable->AddConstraint(name, fName, fields, true, false, false, "", "", scrUpdateNoAction, scrDeleteNoAction);
    return *this;
  }
  // The empty strings take the place of the referenced table and field, which only a foreign key
  // has.
  TTableBuilder& Unique(const std::string& name, const std::string& fields) {
    if (WantsUnique(fKinds))
      fTable->AddConstraint(name, fName, fields, false, false, true, "", "", scrUpdateNoAction, scrDeleteNoAction);
    return *this;
  }
  // With cascade, deleting the referenced row deletes the rows that refer to it; without it, the
  // reference stands in the way of that delete. Updates never cascade, so a referenced value
  // cannot be changed while rows point at it.
  TTableBuilder& Foreign(const std::string& name, const std::string& fields, const std::string& refTable,
                         const std::string& refField, bool cascade = false) {
    if (WantsForeign(fKinds))
      fTable->AddConstraint(name, fName, fields, false, true, false, refTable, refField, scrUpdateNoAction,
                            cascade ? scrDeleteCascade : scrDeleteNoAction);
    return *this;
  }
  // The false makes the index a plain one that allows duplicates; uniqueness is declared through
  // Unique. Unlike the keys, the fields come as a list, not as one comma-separated string.
  TTableBuilder& Index(const std::string& name, const std::vector<std::string>& fields) {
    if (Has(fKinds, sdkIndices)) fTable->AddIndex(name, false, fields);
    return *this;
  }

private:
  // Kept because AddConstraint wants the table's name again with every key.
  std::string fName;
  TSchemaKinds fKinds;
  TRef<ISchemaTable> fTable;
};

// Gives the bare true of Foreign's last argument a name where it is called.
constexpr bool kCascade = true;

//! The constraint and index stem of a companion table: its name without any "$".
std::string Stem(const std::string& tableName) {
  std::string stem;
  // "SYS$DATA$V" becomes "SYSDATAV", which gives the key name "PK_SYSDATAV". Two tables whose
  // names differ only in their "$" would get the same stem and so the same constraint names.
  for (char c : tableName)
    if (c != '$') stem += c;
  return stem;
}

}  // namespace

TStorageService::~TStorageService() = default;

TRef<ISchema> TStorageService::NewSchema(const TRef<IStorage>& storage) {
  return fSession->AcquireTransaction()->Schema(storage, nullptr);
}

TRef<ISchema> TStorageService::ClassSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage) {
  TRef<ISchema> schema = fSession->AcquireTransaction()->Schema(storage, dataClass);
  // Only a read tells whether the storage's driver reads and writes schemas.
  schema->Read();
  return schema;
}

TRef<IQuery> TStorageService::SystemQuery(const std::string& table) {
  return fSession->AcquireTransaction()->Query({fServer->GetSystemStorage()}, table, "", true);
}

void TStorageService::CheckRegistryReader(const std::string& method) {
  // The root session is recognised by being the same object as the server's own session, not by
  // its grantee, and passes before a grantee is looked up.
  if (fSession.get() == fServer->GetSession().get()) return;
  TRef<ISessionGrantee> grantee = fSession->Grantee();
  // The null test must stay first, since the other two call into the grantee. An empty id is
  // refused just like a missing grantee.
  if (!grantee || grantee->GetID().empty() || grantee->IsAnonymous())
    throw EAccessDenied(ClassName(), method, 0, esError, "The storages are read only by a logged-in grantee.");
}

TRef<IData> TStorageService::MaskPasswords(const TRef<IData>& data) {
  // Passwords never leave the server; the root session reads them to connect.
  if (!data || fSession.get() == fServer->GetSession().get()) return data;
  // The rows are masked in place and the same object is returned, so whoever else holds this data
  // sees the masked values too. The driver library decides by column name what counts as a
  // password of SYS$STORAGE.
  MaskPasswordColumns(data.get(), [](const std::string& column) {
    return driver::KsIsPasswordColumn("SYS$STORAGE", column.c_str()) != 0;
  });
  return data;
}

// Finds the class by id and then compares the names, so a client's object that pairs a known id
// with another name is refused. The result is the server's own object; callers should go on with
// that one, because the definition in the client's object has not been compared.
TRef<IDataClass> TStorageService::RegisteredClass(const std::string& method, const TRef<IDataClass>& dataClass) {
  if (!dataClass) Error(method, "No data class is given.");
  TRef<IServerDataClasses> registry = fServer->GetDataClasses();
  // A server without a registry is treated like one that does not know the class.
  TRef<IDataClass> registered = registry ? registry->GetByID(dataClass->GetID()) : nullptr;
  if (!registered || !SameText(registered->GetName(), dataClass->GetName()))
    Error(method, "Data-class " + dataClass->GetName() + " is not registered on this server.");
  return registered;
}

bool TStorageService::HasTable(const TRef<IStorage>& storage, const std::string& tableName) {
  // A temporary class of the table's name, whose empty definition is its own: nothing of it is
  // read from the node.
  auto named = MakeRef<TDataClass>(fServer, nullptr);
  named->SetName(tableName);
  TClassDefinition empty;
  empty.SetName(tableName);
  TStringStream definition(empty.ToString());
  named->LoadDefinition(definition, false);
  TRef<ISchema> existing = fSession->AcquireTransaction()->Schema(storage, TRef<IDataClass>(named.get()));
  existing->Read();
  TRef<ISchemaReader> found = Supports<ISchemaReader>(existing);
  // A schema that offers no ISchemaReader gives the same answer as a missing table. Callers cannot
  // tell the two apart and will go on to create the table.
  return found && found->Tables()->Count() > 0;
}

// ---- definition files ----------------------------------------------------------------------------

TRef<ISchemaTable> TStorageService::Schema_AddTable(const TRef<ISchema>& schema, const std::string& tableName,
                                                    const std::string& fileName, TSchemaKinds kinds) {
  // Makes the same choice as TTableBuilder's first constructor. Callers that want keys wrap the
  // returned table with the second constructor, which does not open it again.
  TRef<ISchemaTable> table = Has(kinds, sdkTable) ? schema->AddCreateTable(tableName) : schema->AddAlterTable(tableName);
  auto definition = std::make_unique<TClassDefinition>();
  const std::string path = Environment().ApplicationDir() + fileName;
  // A ".def" file fills the whole definition, a ".fields" file its field list alone. With another
  // extension the definition stays empty and the table is opened with nothing added.
  if (EndsText(fileName, ".def")) definition->LoadFromFile(path);
  else if (EndsText(fileName, ".fields")) definition->GetFields()->LoadFromFile(path);
  definition->GetFields()->Verify();
  if (Has(kinds, sdkTable)) {
    for (TClassField* field : *definition->GetFields()) {
      // An empty source means the field belongs to this table.
      const std::string source = field->GetSource();
      // A field drawn from another table is that table's column, not one of this table.
      if (!source.empty() && !SameText(source, tableName)) continue;
      table->AddField(field->GetName(), field->GetDataType(), field->GetSize(), field->GetScale(), field->GetMust(),
                      field->GetDefaultValue());
    }
  }
  // The indices are added whether the table is created or altered. A ".fields" file loads no
  // indices, so for such a table this adds nothing.
  if (Has(kinds, sdkIndices)) {
    for (TClassIndex* index : *definition->GetIndices()) {
      const TStringList& names = index->GetFields();
      std::vector<std::string> fields;
      // The order of the names is kept, as it decides which lookups a multi-column index can
      // serve.
      for (int32_t i = 0; i < names.Count(); ++i) fields.push_back(names[i]);
      table->AddIndex(index->GetName(), index->GetUnique(), fields);
    }
  }
  return table;
}

// ---- the grantee tables --------------------------------------------------------------------------

void TStorageService::InternalGranteeSchema(const TRef<ISchema>& schema, const TRef<IStorage>& storage,
                                            TSchemaKinds kinds) {
  // A storage that has its grantee table keeps it.
  if (HasTable(storage, "SYS$GRANTEE") && Has(kinds, sdkTable)) return;

  // The columns of the definition file come first and PWD is added behind them. The return above
  // covers the four tables together: an existing SYS$GRANTEE decides for the other three as well.
  // When only keys or indices are asked for, the existing table is altered instead.
  TTableBuilder(Schema_AddTable(schema, "SYS$GRANTEE", "$grantee.def", kinds), "SYS$GRANTEE", kinds)
      .Columns({{"PWD", DT::dtVarString, 65, false}})
      .Primary("PK_GRANTEE", "ID")
      .Unique("UK_GRANTEE_NAME", "NAME");
  // A membership row points at SYS$GRANTEE twice, as member and as parent. Both references
  // cascade, so deleting either grantee removes the membership and leaves the other grantee alone.
  TTableBuilder(schema, "SYS$GRANTEE_RELATION", kinds)
      .Columns({{"GRANTEE", DT::dtFixString, 32, true}, {"GRANTEE_PARENT", DT::dtFixString, 32, true}})
      .Primary("PK_GRANTEE_RELATION", "GRANTEE,GRANTEE_PARENT")
      .Foreign("FK_GRANTEE_RELATION", "GRANTEE", "SYS$GRANTEE", "ID", kCascade)
      .Foreign("FK_GRANTEE_RELATION_PARENT", "GRANTEE_PARENT", "SYS$GRANTEE", "ID", kCascade);
  TTableBuilder(schema, "SYS$GRANTEE_RIGHTS", kinds)
      .Columns({{"GRANTEE", DT::dtFixString, 32, true}, {"ID", DT::dtFixString, 32, true}})
      .Primary("PK_GRANTEE_RIGHTS", "GRANTEE,ID")
      .Foreign("FK_GRANTEE_RIGHTS_TO_GRANTEE", "GRANTEE", "SYS$GRANTEE", "ID", kCascade);
  // No foreign key ties these rows to another table, so no delete elsewhere removes them.
  TTableBuilder(schema, "SYS$ACL", kinds)
      .Columns({{"ID", DT::dtFixString, 32, true}, {"ACL", DT::dtVarString, 1024, true}})
      .Primary("PK_ACL", "ID");
}

// For a storage that already has SYS$GRANTEE the returned schema holds no grantee tables; that is
// no error.
TRef<ISchema> TStorageService::GranteeSchema(const TRef<IStorage>& storage) {
  TRef<ISchema> schema = NewSchema(storage);
  InternalGranteeSchema(schema, storage, kAllSchemaKinds);
  return schema;
}

// ---- document and access tables ------------------------------------------------------------------

void TStorageService::InternalDocumentSchema(const TRef<ISchema>& schema, const TRef<IStorage>&,
                                             const std::string& baseClass, TSchemaKinds kinds) {
  // For the base "SYS$DATA" the tables are "SYS$DATA$V" and "SYS$DATA$F", with primary keys
  // "PK_SYSDATAV" and "PK_SYSDATAF".
  const std::string versions = baseClass + "$V";
  const std::string files = baseClass + "$F";
  const std::string v = Stem(versions);
  const std::string f = Stem(files);
  // VER alone is the primary key, so a version id is unique across all records, not just within
  // one. ID names the record the version belongs to and may repeat, once for each of its versions.
  TTableBuilder(schema, versions, kinds)
      .Columns({{"ID", DT::dtFixString, 32, true},
                {"VER", DT::dtFixString, 32, true},
                {"MAJOR", DT::dtInteger, 0, true},
                {"MINOR", DT::dtInteger, 0, true},
                {"CMNT", DT::dtVarString, 255, false},
                {"VERC", DT::dtFixString, 32, true},
                {"VERCD", DT::dtDateTime, 0, true},
                {"VERD", DT::dtDateTime, 0, false}})
      .Primary("PK_" + v, "VER")
      .Foreign("FK_" + v, "ID", baseClass, "ID", kCascade);
  // The file rows hang on the version, not on the base table: deleting a record removes its
  // versions, and that in turn removes their files. VER has an index of its own because it is the
  // second column of the primary key, which therefore does not help a search by VER alone.
  TTableBuilder(schema, files, kinds)
      .Columns({{"ID", DT::dtFixString, 32, true},
                {"VER", DT::dtFixString, 32, true},
                {"LINKC", DT::dtVarString, 20, false},
                {"LINKD", DT::dtFixString, 32, false},
                {"NAME", DT::dtVarString, 255, false},
                {"BUILD", DT::dtInteger, 0, true},
                {"ARCHID", DT::dtVarString, 16, false},
                {"FSIZE", DT::dtLargeint, 0, false},
                {"FHASH", DT::dtVarString, 64, false},
                {"SHASH", DT::dtVarString, 64, false},
                {"FLAG", DT::dtInteger, 0, true, Variant(0)},
                {"SDAT", DT::dtDateTime, 0, false},
                {"LWT", DT::dtDateTime, 0, false}})
      .Primary("PK_" + f, "ID,VER")
      .Foreign("FK_" + f, "VER", versions, "VER", kCascade)
      .Index("IX_" + f + "_VER", {"VER"})
      .Index("IX_" + f + "_LINKD", {"LINKD"});
}

void TStorageService::InternalAccessSchema(const TRef<ISchema>& schema, const TRef<IStorage>&,
                                           const std::string& baseClass, TSchemaKinds kinds) {
  const std::string access = baseClass + "$A";
  const std::string a = Stem(access);
  // The key allows one row per record and user, so a repeated access has to update that row rather
  // than insert another. Deleting the record removes its access rows, but the reference to
  // SYS$GRANTEE does not cascade: a grantee with access rows cannot simply be deleted.
  TTableBuilder(schema, access, kinds)
      .Columns({{"ID", DT::dtFixString, 32, true},
                {"ACSUSR", DT::dtFixString, 32, true},
                {"ACSDAT", DT::dtDateTime, 0, false},
                {"ACSSTAT", DT::dtInteger, 0, true, Variant(0)}})
      .Primary("PK_" + a, "ID,ACSUSR")
      .Foreign("FK_" + a, "ID", baseClass, "ID", kCascade)
      .Foreign("FK_" + a + "_USR", "ACSUSR", "SYS$GRANTEE", "ID");
}

TRef<ISchema> TStorageService::DocumentSchema(const TRef<IStorage>& storage, const std::string& baseClass) {
  return DocumentSchema(storage, baseClass, kAllSchemaKinds);
}

TRef<ISchema> TStorageService::AccessSchema(const TRef<IStorage>& storage, const std::string& baseClass) {
  return AccessSchema(storage, baseClass, kAllSchemaKinds);
}

// Only describes the tables; nothing reaches the storage until the caller calls Write. Unlike
// GranteeSchema, it does not look whether the tables are there already, so a caller that may meet
// existing ones asks HasTable first.
TRef<ISchema> TStorageService::DocumentSchema(const TRef<IStorage>& storage, const std::string& baseClass,
                                              TSchemaKinds kinds) {
  TRef<ISchema> schema = NewSchema(storage);
  InternalDocumentSchema(schema, storage, baseClass, kinds);
  return schema;
}

TRef<ISchema> TStorageService::AccessSchema(const TRef<IStorage>& storage, const std::string& baseClass,
                                            TSchemaKinds kinds) {
  TRef<ISchema> schema = NewSchema(storage);
  InternalAccessSchema(schema, storage, baseClass, kinds);
  return schema;
}

// Does nothing for a null class, a class without documents or one with a document class among its
// bases. Otherwise it creates the two tables if needed and then turns the existing records into
// documents, which also happens when the tables were there before.
void TStorageService::DataClassDocumentSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage) {
  if (!dataClass || !dataClass->IsDocumentClass()) return;
  // The tables belong to the topmost document class of the chain.
  for (TRef<IDataClass> base = dataClass->GetBaseClass(); base; base = base->GetBaseClass())
    if (base->IsDocumentClass()) return;

  const std::string method = "DataClassDocumentSchema " + dataClass->GetName();
  // The name becomes part of statement text: only the name of a class the server registered,
  // and only a plain name that is no reserved word.
  TRef<IServerDataClasses> registry = fServer->GetDataClasses();
  // The registered class is used from here on for the table name and the root, so the text of the
  // statements comes from the server's object and not from the caller's.
  TRef<IDataClass> registered = registry ? registry->GetByID(dataClass->GetID()) : nullptr;
  // An unregistered class leaves the name empty, which lets the next test catch both the unknown
  // id and the wrong name.
  const std::string table = registered ? registered->GetName() : std::string();
  if (table.empty() || !SameText(table, dataClass->GetName()))
    Error(method, "Data-class " + dataClass->GetName() + " is not registered on this server.");
  if (!sqltext::IsPlainName(table) || !SqlReservedWord(table).empty())
    Error(method, "Data-class name " + table + " cannot name a table.");

  // Tables written by an earlier run stay as they are.
  if (!HasTable(storage, table + "$V") || !HasTable(storage, table + "$F")) DocumentSchema(storage, table)->Write();

  // The version columns and the creator live in the root's table: the class's own for a root class,
  // its base's (SYS$DATA, say) for one derived from a class without documents.
  TRef<IDataClass> rootClass = registered->GetRootClass();
  // The root's name goes into the same statements, so it has to pass the same test as the class's
  // own name.
  const std::string root = rootClass ? rootClass->GetName() : table;
  if (!sqltext::IsPlainName(root) || !SqlReservedWord(root).empty())
    Error(method, "Data-class name " + root + " cannot name a table.");

  // Records without a version become version 1.0 of their creator at their creation time; a
  // record that has a version row already gets none, so a second run adds nothing.
  const std::string versions = table + "$V";
  // Parameters can stand for values but not for table names. That is why the class name is bound
  // as :CLS where it is compared, while the table names are joined into the text and had to be
  // checked above.
  TRef<ITransaction> transaction = fSession->AcquireTransaction();
  try {
    // The first version takes the record's own id. A record of this class with ID R1, CUSR U1 and
    // CDAT T1 gets VER R1, VERC U1, VERD T1 and version 1.0 in the root's table, and the version
    // row R1, R1, U1, T1, T1, 1, 0. Both statements run on one transaction, as the two tables have
    // to agree.
    Bracket(transaction, [&] {
      const std::vector<TRef<IStorage>> storages{storage};
      transaction->ExecuteSQL(storages,
                              "update " + root +
                                  " set VER = ID, VERC = CUSR, VERD = CDAT, MAJOR = 1, MINOR = 0 where VER is null "
                                  "and CLS = :CLS",
                              {Parameter("CLS", Variant(table))});
      // Every row of the class's own table is one of its records (or of a class derived from it).
      transaction->ExecuteSQL(storages,
                              "insert into " + versions +
                                  " (ID, VER, VERC, VERCD, VERD, MAJOR, MINOR) select ID, ID, CUSR, CDAT, CDAT, 1, 0 "
                                  "from " + root + " where ID in (select ID from " + table +
                                  ") and not exists (select ID from " + versions + " where " + versions + ".ID = " +
                                  root + ".ID)",
                              std::vector<TParameterRec>{});
    });
  } catch (const std::exception& e) {
    // The original text is kept and the class is named, so the caller learns which conversion
    // failed and why.
    Error(method, "The records of data-class " + table + " could not be made documents: " + e.what());
  }
}

// The access table hangs on the root class, whereas the document tables hang on the topmost
// document class. Classes that share the root SYS$DATA therefore share the one table SYS$DATA$A.
// Unlike DataClassDocumentSchema, it does not ask HasTable before writing.
void TStorageService::DataClassAccessSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage) {
  if (!dataClass || !dataClass->IsMonitoredUserAccess()) return;
  AccessSchema(storage, dataClass->GetRootClass()->GetName())->Write();
}

// The key over ID and DAT lets one record have many remarks as long as their DAT differs. No
// foreign key is declared, so deleting a record does not remove its remarks through the database.
void TStorageService::InternalNoteSchema(const TRef<ISchema>& schema, TSchemaKinds kinds) {
  TTableBuilder(Schema_AddTable(schema, "SYS$NOTE", "remarks.fields", kinds), "SYS$NOTE", kinds)
      .Primary("PK_NOTE", "ID,DAT");
}

// ---- the system schema ---------------------------------------------------------------------------

TRef<ISchema> TStorageService::SystemSchema(const TRef<IStorage>& storage, TSchemaKinds kinds) {
  // Nothing is written here; the caller gets one schema to write or to turn into DDL, and the
  // kinds apply to every table alike. The tables are added so that a foreign key refers to its own
  // table or to one handled earlier. Keep to that when adding a table.
  TRef<ISchema> schema = NewSchema(storage);
  // The same ID column is added by hand to several tables below, on top of what their definition
  // files give.
  const TColumn id{"ID", DT::dtFixString, 32, true};

  TTableBuilder(schema, "SYS$META", kinds)
      .Columns({{"NAME", DT::dtVarString, 50, true}, {"VAL", DT::dtVarString, 255, true}})
      .Primary("PK_META", "NAME");

  // A storage that already has its grantee table adds nothing here, but the rest of the system
  // schema is still built.
  InternalGranteeSchema(schema, storage, kinds);

  TTableBuilder(Schema_AddTable(schema, "SYS$STORAGE", "storages.fields", kinds), "SYS$STORAGE", kinds)
      .Primary("PK_STORAGE", "ID");

  // The three grantee references do not cascade: a grantee named by a record in CUSR, MUSR or OUSR
  // cannot be deleted while that record stands, so records do not vanish with a user.
  TTableBuilder(Schema_AddTable(schema, "SYS$DATA", "$data.def", kinds), "SYS$DATA", kinds)
      .Primary("PK_DATA", "ID")
      .Foreign("FK_DATA_CUSR", "CUSR", "SYS$GRANTEE", "ID")
      .Foreign("FK_DATA_MUSR", "MUSR", "SYS$GRANTEE", "ID")
      .Foreign("FK_DATA_OUSR", "OUSR", "SYS$GRANTEE", "ID");
  InternalDocumentSchema(schema, storage, "SYS$DATA", kinds);
  InternalAccessSchema(schema, storage, "SYS$DATA", kinds);

  // TYP is part of the key, so a record can hold several binaries but just one of each type.
  TTableBuilder(schema, "SYS$BINARIES", kinds)
      .Columns({id, {"TYP", DT::dtInteger, 0, true}, {"BIN", DT::dtMemo, 0, false}})
      .Primary("PK_BINARIES", "ID,TYP")
      .Foreign("FK_BINARIES", "ID", "SYS$DATA", "ID", kCascade);

  InternalNoteSchema(schema, kinds);

  // A class shares its ID with a row of SYS$DATA and is deleted along with it. BASE refers to the
  // name of another class, not to its ID; a foreign key needs a unique target, so UK_CLASS_NAME is
  // required for it and for the keys of SYS$DEPENDENCY. A null BASE satisfies the key.
  TTableBuilder(Schema_AddTable(schema, "SYS$CLASS", "$class.def", kinds), "SYS$CLASS", kinds)
      .Columns({id})
      .Primary("PK_CLASS", "ID")
      .Foreign("FK_CLASS", "ID", "SYS$DATA", "ID", kCascade)
      .Foreign("FK_CLASS_BASE", "BASE", "SYS$CLASS", "NAME")
      .Unique("UK_CLASS_NAME", "NAME");

  // Deleting a class removes the dependencies it has itself. It does not remove those in which
  // other classes refer to it, so a class still in use cannot be deleted.
  TTableBuilder(Schema_AddTable(schema, "SYS$DEPENDENCY", "dependencys.fields", kinds), "SYS$DEPENDENCY", kinds)
      .Primary("PK_DEPENDENCY", "CLASS_NAME, FIELD_NAME")
      .Foreign("FK_DEPENDENCY_CLASS", "CLASS_NAME", "SYS$CLASS", "NAME", kCascade)
      .Foreign("FK_DEPENDENCY_REF_CLASS", "REF_CLASS_NAME", "SYS$CLASS", "NAME");

  // One row attaches one class to one storage. Deleting the class removes its attachments, while
  // the reference to SYS$STORAGE does not cascade and so blocks the delete of a storage that is
  // still attached. A row inserted without ACTV gets "T".
  TTableBuilder(schema, "SYS$CLASS_STORAGE", kinds)
      .Columns({{"CLS", DT::dtFixString, 32, true},
                {"STORAGE", DT::dtFixString, 32, true},
                {"ACTV", DT::dtFixString, 1, true, Variant("T")},
                {"STATE", DT::dtFixString, 1, false},
                {"VERIFY", DT::dtVarString, 512, false}})
      .Primary("PK_CLASS_STORAGE", "CLS, STORAGE")
      .Foreign("FK_CLASS_STORAGE_CLASS", "CLS", "SYS$CLASS", "ID", kCascade)
      .Foreign("FK_CLASS_STORAGE_STORAGE", "STORAGE", "SYS$STORAGE", "ID");

  TTableBuilder(Schema_AddTable(schema, "SYS$GENERATOR", "generators.fields", kinds), "SYS$GENERATOR", kinds)
      .Primary("PK_GENERATOR", "ID")
      .Unique("UK_GENERATOR_NAME", "NAME");

  TTableBuilder(Schema_AddTable(schema, "SYS$LOCAL", "$local.def", kinds), "SYS$LOCAL", kinds)
      .Primary("PK_LOCAL", "ID");

  // Unlike SYS$CLASS and SYS$APP, this table has no foreign key to SYS$DATA, so its rows are not
  // removed by a delete there.
  TTableBuilder(Schema_AddTable(schema, "SYS$VIEWER", "$viewer.def", kinds), "SYS$VIEWER", kinds)
      .Columns({id})
      .Primary("PK_VIEWER", "ID");

  // The two references within the table use different columns: BASE holds the NAME of another row,
  // PARENT its ID. Neither cascades, so a row that others name as base or parent cannot be deleted
  // before them.
  TTableBuilder(Schema_AddTable(schema, "SYS$APP", "$app.def", kinds), "SYS$APP", kinds)
      .Columns({id})
      .Primary("PK_APP", "ID")
      .Unique("UK_APP_NAME", "NAME")
      .Foreign("FK_APP", "ID", "SYS$DATA", "ID", kCascade)
      .Foreign("FK_APP_BASE", "BASE", "SYS$APP", "NAME")
      .Foreign("FK_APP_PARENT", "PARENT", "SYS$APP", "ID");

  TTableBuilder(Schema_AddTable(schema, "SYS$ICON", "$icon.def", kinds), "SYS$ICON", kinds)
      .Primary("PK_ICON", "ID")
      .Unique("UK_ICON_NAME", "NAME");

  // These tables differ in nothing but their names, from which the file and the key are derived.
  for (const char* table : {"SYS$CERT", "SYS$OCR", "SYS$SCHEDULER", "SYS$NOTF"}) {
    const std::string name = table;
    // Cuts off the four characters "SYS$": "SYS$CERT" gives "CERT", then the file "$cert.def" and
    // the key "PK_CERT". A name added to the list must start with "SYS$" and have its lower-case
    // definition file beside the program.
    const std::string stem = name.substr(4);
    const std::string file = LowerAscii("$" + stem + ".def");
    TTableBuilder(Schema_AddTable(schema, name, file, kinds), name, kinds).Columns({id}).Primary("PK_" + stem, "ID");
  }
  return schema;
}

}  // namespace kestrova
