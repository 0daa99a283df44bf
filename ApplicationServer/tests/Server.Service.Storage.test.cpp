// Server.Service.Storage.test.cpp - the storage service's schemas without a database: the
// definition files of the system tables as the build installs them, the system schema for each
// set of kinds, the grantee tables of a storage that has them or not, the document and access
// tables and when a class gets them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Utils.h"
#include "FakeDataClass.h"
#include "FakeStorage.h"
#include "NodeEnvironment.h"
#include "Server.Service.Storage.h"
#include "ServiceTestSupport.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using DT = TDataClassField::DataType;

//! The schema object behind a schema reference, held.
TRef<TSchema> Held(const TRef<ISchema>& schema) { return TRef<TSchema>(dynamic_cast<TSchema*>(schema.get())); }

// Returns the names in list order, so a comparison with kSystemTables also fixes the order in
// which the tables come.
std::vector<std::string> Names(TSchemaTables* tables) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < tables->Count(); ++i) names.push_back(tables->Get(i)->TableName());
  return names;
}

//! Every key and index of a table list as "TABLE KIND NAME" (KIND: PK, FK, UK, IX).
std::set<std::string> Keys(TSchemaTables* tables) {
  // A set sorts its texts and drops duplicates, so tests compare which keys exist and not the
  // order they were added in.
  std::set<std::string> keys;
  for (int32_t i = 0; i < tables->Count(); ++i) {
    TSchemaTable* table = tables->Get(i);
    for (int32_t c = 0; c < table->ConstraintsObject()->Count(); ++c) {
      TSchemaConstraint* k = table->ConstraintsObject()->Get(c);
      // Whatever is neither a primary nor a foreign key is reported as unique.
      const char* kind = k->IsPrimaryKey() ? "PK" : k->IsForeignKey() ? "FK" : "UK";
      keys.insert(table->TableName() + " " + kind + " " + k->Name());
    }
    for (int32_t x = 0; x < table->IndicesObject()->Count(); ++x)
      keys.insert(table->TableName() + " IX " + table->IndicesObject()->Get(x)->Name());
  }
  return keys;
}

// The blanks around the kind keep the key's name from matching: "SYS$NOTE PK PK_NOTE" is found for
// "PK" by its middle word, not by the prefix of its name.
size_t Count(const std::set<std::string>& keys, const std::string& kind) {
  return static_cast<size_t>(std::count_if(keys.begin(), keys.end(), [&](const std::string& k) {
    return k.find(" " + kind + " ") != std::string::npos;
  }));
}

// The order is part of the expectation, both for the tables to create and for those to alter. The
// number of entries, 24, also serves as the expected number of primary keys.
const std::vector<std::string> kSystemTables = {
    "SYS$META",    "SYS$GRANTEE",       "SYS$GRANTEE_RELATION", "SYS$GRANTEE_RIGHTS", "SYS$ACL",
    "SYS$STORAGE", "SYS$DATA",          "SYS$DATA$V",           "SYS$DATA$F",         "SYS$DATA$A",
    "SYS$BINARIES", "SYS$NOTE",         "SYS$CLASS",            "SYS$DEPENDENCY",     "SYS$CLASS_STORAGE",
    "SYS$GENERATOR", "SYS$LOCAL",       "SYS$VIEWER",           "SYS$APP",            "SYS$ICON",
    "SYS$CERT",    "SYS$OCR",           "SYS$SCHEDULER",        "SYS$NOTF"};

// Runs the real storage service against a fake node and a fake storage, so schemas can be
// inspected as objects without a database. fNode is declared first and therefore outlives the
// service that points to its server.
class StorageServiceTest : public ::testing::Test {
protected:
  test::TServiceNode fNode;
  TRef<TFakeStorage> fSystem = MakeRef<TFakeStorage>("00000000000000000000000000000000", "SYSTEM");
  TRef<TStorageService> fService = MakeRef<TStorageService>(fNode.Server.get(), TRef<IServerSession>(fNode.User.get()));
};

// ---- the system schema ----------------------------------------------------------------------------

TEST_F(StorageServiceTest, TablesAloneAreEveryTableToCreateWithColumnsAndNoKey) {
  // With the table kind alone, the tables arrive in the create list with their columns, and no
  // constraint or index is attached. The tests below ask for those separately.
  TRef<TSchema> schema = Held(fService->SystemSchema(TRef<IStorage>(fSystem.get()), TSchemaKinds{sdkTable}));
  EXPECT_EQ(Names(schema->TablesCreateObject()), kSystemTables);
  EXPECT_EQ(schema->TablesAlterObject()->Count(), 0);
  EXPECT_TRUE(Keys(schema->TablesCreateObject()).empty());
  for (int32_t i = 0; i < schema->TablesCreateObject()->Count(); ++i)
    EXPECT_GT(schema->TablesCreateObject()->Get(i)->FieldsObject()->Count(), 0)
        << schema->TablesCreateObject()->Get(i)->TableName();
  // The columns this service adds itself, after the file's.
  TSchemaTable* grantees = schema->TablesCreateObject()->ByName("SYS$GRANTEE");
  // The last position shows that PWD is appended after the columns read from the definition file.
  // It is optional, hence the check that it is not a must field.
  TSchemaField* pwd = grantees->FieldsObject()->Get(grantees->FieldsObject()->Count() - 1);
  EXPECT_EQ(pwd->Name(), "PWD");
  EXPECT_EQ(pwd->DataType(), DT::dtVarString);
  EXPECT_EQ(pwd->Size(), 65);
  EXPECT_FALSE(pwd->IsMust());
  // For these tables the installed file brings no ID at the end, so the service appends one. A
  // file that defines its own ID is covered further below.
  for (const char* table : {"SYS$CLASS", "SYS$VIEWER", "SYS$APP", "SYS$CERT", "SYS$OCR", "SYS$SCHEDULER", "SYS$NOTF"}) {
    TSchemaFields* fields = schema->TablesCreateObject()->ByName(table)->FieldsObject();
    EXPECT_EQ(fields->Get(fields->Count() - 1)->Name(), "ID") << table;
  }
  TSchemaFields* attachments = schema->TablesCreateObject()->ByName("SYS$CLASS_STORAGE")->FieldsObject();
  // The third column has a default; it is held as a variant and converted to text for the
  // comparison.
  EXPECT_EQ(VarToStr(attachments->Get(2)->Default()), "T");
}

TEST_F(StorageServiceTest, KeysAndIndicesAlterEveryTableWithoutColumnsOrForeignKeys) {
  TRef<TSchema> schema = Held(fService->SystemSchema(TRef<IStorage>(fSystem.get()),
                                                    TSchemaKinds{sdkPrimaryKeys, sdkUniqueKeys, sdkIndices}));
  // Without the table kind the service assumes that the tables exist, so they move from the create
  // list to the alter list and carry no columns.
  EXPECT_EQ(schema->TablesCreateObject()->Count(), 0);
  EXPECT_EQ(Names(schema->TablesAlterObject()), kSystemTables);
  for (int32_t i = 0; i < schema->TablesAlterObject()->Count(); ++i)
    EXPECT_EQ(schema->TablesAlterObject()->Get(i)->FieldsObject()->Count(), 0);
  const std::set<std::string> keys = Keys(schema->TablesAlterObject());
  EXPECT_EQ(Count(keys, "FK"), 0u);
  // Together with the check of names this means one primary key for each system table.
  EXPECT_EQ(Count(keys, "PK"), kSystemTables.size());
  for (const char* key :
       {"SYS$GRANTEE UK UK_GRANTEE_NAME", "SYS$CLASS UK UK_CLASS_NAME", "SYS$GENERATOR UK UK_GENERATOR_NAME",
        "SYS$APP UK UK_APP_NAME", "SYS$ICON UK UK_ICON_NAME", "SYS$DATA$F IX IX_SYSDATAF_VER",
        "SYS$DATA$F IX IX_SYSDATAF_LINKD", "SYS$DATA IX IX_DATA_CLS", "SYS$DATA$V PK PK_SYSDATAV",
        "SYS$DATA$F PK PK_SYSDATAF", "SYS$DATA$A PK PK_SYSDATAA", "SYS$NOTE PK PK_NOTE"})
    EXPECT_EQ(keys.count(key), 1u) << key;
}

TEST_F(StorageServiceTest, ConstraintsAloneArePrimaryUniqueAndForeignKeysWithoutIndices) {
  // The single kind sdkConstraints covers primary, unique and foreign keys at once, where the test
  // above asked for primary and unique keys by their separate kinds. Indices are not part of it.
  TRef<TSchema> schema = Held(fService->SystemSchema(TRef<IStorage>(fSystem.get()), TSchemaKinds{sdkConstraints}));
  const std::set<std::string> keys = Keys(schema->TablesAlterObject());
  EXPECT_EQ(Count(keys, "IX"), 0u);
  EXPECT_EQ(Count(keys, "PK"), kSystemTables.size());
  EXPECT_EQ(Count(keys, "UK"), 5u);
  for (const char* key :
       {"SYS$DATA FK FK_DATA_CUSR", "SYS$DATA FK FK_DATA_MUSR", "SYS$DATA FK FK_DATA_OUSR",
        "SYS$DATA$V FK FK_SYSDATAV", "SYS$DATA$F FK FK_SYSDATAF", "SYS$DATA$A FK FK_SYSDATAA",
        "SYS$DATA$A FK FK_SYSDATAA_USR", "SYS$BINARIES FK FK_BINARIES", "SYS$CLASS FK FK_CLASS",
        "SYS$CLASS FK FK_CLASS_BASE", "SYS$DEPENDENCY FK FK_DEPENDENCY_CLASS",
        "SYS$DEPENDENCY FK FK_DEPENDENCY_REF_CLASS", "SYS$CLASS_STORAGE FK FK_CLASS_STORAGE_CLASS",
        "SYS$CLASS_STORAGE FK FK_CLASS_STORAGE_STORAGE", "SYS$APP FK FK_APP", "SYS$APP FK FK_APP_BASE",
        "SYS$APP FK FK_APP_PARENT", "SYS$GRANTEE_RELATION FK FK_GRANTEE_RELATION",
        "SYS$GRANTEE_RELATION FK FK_GRANTEE_RELATION_PARENT", "SYS$GRANTEE_RIGHTS FK FK_GRANTEE_RIGHTS_TO_GRANTEE"})
    EXPECT_EQ(keys.count(key), 1u) << key;
  // The loop above names 20 distinct foreign keys, so this count proves that there are no others.
  // A new foreign key needs both its name in the list and a higher number here.
  EXPECT_EQ(Count(keys, "FK"), 20u);
  // Column lists pass as written, the blank after a comma included; cascades where stated.
  TSchemaTable* dependencies = schema->TablesAlterObject()->ByName("SYS$DEPENDENCY");
  // Constraints are read by position, so their order in the service matters to these checks: the
  // entry with the column pair comes first, then the two whose delete rules differ.
  EXPECT_EQ(dependencies->ConstraintsObject()->Get(0)->FieldName(), "CLASS_NAME, FIELD_NAME");
  EXPECT_EQ(dependencies->ConstraintsObject()->Get(1)->DeleteRule(), scrDeleteCascade);
  EXPECT_EQ(dependencies->ConstraintsObject()->Get(2)->DeleteRule(), scrDeleteNoAction);
  TSchemaConstraint* byUser = schema->TablesAlterObject()->ByName("SYS$DATA$A")->ConstraintsObject()->Get(2);
  // Confirms that position 2 is the key to the user before its target table and delete rule are
  // checked.
  EXPECT_EQ(byUser->Name(), "FK_SYSDATAA_USR");
  EXPECT_EQ(byUser->RefTableName(), "SYS$GRANTEE");
  EXPECT_EQ(byUser->DeleteRule(), scrDeleteNoAction);
}

//! A private installation whose program folder holds the definition files, some replaced.
class StorageServiceFilesTest : public StorageServiceTest {
protected:
  // Fills the private program folder with the installed definition files, so a test replaces or
  // removes just the file it is about and the rest of the system schema still loads.
  void SetUp() override {
    // The folder has to exist before the copies, because copy_file creates no directories.
    fs::create_directories(fEnv.ProgramDir());
    for (const auto& entry : fs::directory_iterator(fInstalled))
      if (entry.path().extension() == ".def" || entry.path().extension() == ".fields")
        fs::copy_file(entry.path(), fEnv.ProgramDir() + entry.path().filename().string(),
                      fs::copy_options::overwrite_existing);
  }
  // Must stay declared before fEnv. Members are initialised in this order, so the path is read
  // while the environment still points to the real installation; read afterwards, it would name
  // the private folder and there would be nothing to copy.
  std::string fInstalled = Environment().ApplicationDir();
  TNodeEnvironment fEnv;
};

TEST_F(StorageServiceFilesTest, AFileDefiningIDKeepsItsOwnAndFieldsOfOtherTablesAreNoColumns) {
  fEnv.WriteFile(fEnv.ProgramDir(), "$class.def",
                 R"(<object version="4.0" className="TClassDefinition"><name>SYS$CLASS</name><fields>)"
                 R"(<field0><source>SYS$CLASS</source><name>ID</name><type>FixString</type><size>32</size>)"
                 R"(<must>True</must><visibility>[]</visibility></field0>)"
                 R"(<field1><source>SYS$CLASS</source><name>NAME</name><type>VarString</type><size>64</size>)"
                 R"(<visibility>[]</visibility></field1>)"
                 R"(<field2><source>SYS$DATA</source><name>CDAT</name><type>DateTime</type>)"
                 R"(<visibility>[]</visibility></field2></fields></object>)");
  // The schema is requested after the file was rewritten, and the service reads the definition
  // files at that call. Of the three fields in the file, CDAT names SYS$DATA as its source and is
  // left out, which leaves two columns.
  TRef<TSchema> schema = Held(fService->SystemSchema(TRef<IStorage>(fSystem.get()), TSchemaKinds{sdkTable}));
  TSchemaFields* fields = schema->TablesCreateObject()->ByName("SYS$CLASS")->FieldsObject();
  // The file's ID stays where the file put it, and none follows after NAME.
  ASSERT_EQ(fields->Count(), 2);
  EXPECT_EQ(fields->Get(0)->Name(), "ID");
  EXPECT_EQ(fields->Get(1)->Name(), "NAME");
}

TEST_F(StorageServiceFilesTest, AMissingOrInvalidFileEndsTheSchemaWithTheLoadersError) {
  // The first call fails because the file is missing, the second because it is there but does not
  // verify. One bad file ends the whole schema; the service does not return the remaining tables.
  fs::remove(fEnv.ProgramDir() + "generators.fields");
  EXPECT_ANY_THROW(fService->SystemSchema(TRef<IStorage>(fSystem.get()), TSchemaKinds{sdkTable}));
  // A field without a type fails the field list's check.
  fEnv.WriteFile(fEnv.ProgramDir(), "generators.fields",
                 R"(<object version="4.0" className="TClassFields"><fields><field0><name>ID</name>)"
                 R"(<visibility>[]</visibility></field0></fields></object>)");
  // The same service object is asked again, so it has to read the new file instead of remembering
  // the earlier failure.
  EXPECT_ANY_THROW(fService->SystemSchema(TRef<IStorage>(fSystem.get()), TSchemaKinds{sdkTable}));
}

// ---- grantee tables -----------------------------------------------------------------------------------

TEST_F(StorageServiceTest, GranteeTablesForAStorageWithoutThemAndNoneForOneThatHasThem) {
  // The fake world knows no tables for ARCHIVE yet, so the service finds no grantee table there
  // and delivers the full set.
  TRef<TFakeStorage> archive = MakeRef<TFakeStorage>("000000000000000000000000000000A2", "ARCHIVE", 'A');
  TRef<TSchema> fresh = Held(fService->GranteeSchema(TRef<IStorage>(archive.get())));
  EXPECT_EQ(Names(fresh->TablesCreateObject()),
            (std::vector<std::string>{"SYS$GRANTEE", "SYS$GRANTEE_RELATION", "SYS$GRANTEE_RIGHTS", "SYS$ACL"}));
  // Here the keys come with the tables to create, unlike the system schema, which leaves them out
  // when asked for tables alone.
  const std::set<std::string> keys = Keys(fresh->TablesCreateObject());
  EXPECT_EQ(Count(keys, "PK"), 4u);
  EXPECT_EQ(Count(keys, "UK"), 1u);
  // Two foreign keys of SYS$GRANTEE_RELATION and one of SYS$GRANTEE_RIGHTS, as in the system
  // schema.
  EXPECT_EQ(Count(keys, "FK"), 3u);

  // Tables are registered under the storage's name. SYS$GRANTEE alone is enough for the service to
  // treat the grantee tables as present and leave out all four.
  fNode.World->Tables["ARCHIVE"] = {"SYS$GRANTEE"};
  TRef<TSchema> kept = Held(fService->GranteeSchema(TRef<IStorage>(archive.get())));
  EXPECT_EQ(kept->TablesCreateObject()->Count(), 0);
  EXPECT_EQ(kept->TablesAlterObject()->Count(), 0);
  // The system schema of such a storage leaves the grantee tables out too, but still keys them
  // when asked for keys alone.
  TRef<TSchema> system = Held(fService->SystemSchema(TRef<IStorage>(archive.get()), TSchemaKinds{sdkTable}));
  // ByName answers null for a table that is not in the list, which is how the absence is checked.
  EXPECT_EQ(system->TablesCreateObject()->ByName("SYS$GRANTEE"), nullptr);
  TRef<TSchema> keyed = Held(fService->SystemSchema(TRef<IStorage>(archive.get()), TSchemaKinds{sdkConstraints}));
  EXPECT_NE(keyed->TablesAlterObject()->ByName("SYS$GRANTEE"), nullptr);
}

// ---- document and access tables ---------------------------------------------------------------------

TEST_F(StorageServiceTest, DocumentAndAccessTablesOfABaseAreNamedAfterItWithoutDollars) {
  // The base name contains a dollar to show the two rules apart: the tables keep it, as in
  // LOG$DOCS$V, while the key names drop every dollar and become PK_LOGDOCSV. The sets are
  // compared whole, so an additional key or index fails the test.
  TRef<TSchema> documents = Held(fService->DocumentSchema(TRef<IStorage>(fSystem.get()), "LOG$DOCS"));
  EXPECT_EQ(Names(documents->TablesCreateObject()), (std::vector<std::string>{"LOG$DOCS$V", "LOG$DOCS$F"}));
  EXPECT_EQ(Keys(documents->TablesCreateObject()),
            (std::set<std::string>{"LOG$DOCS$V PK PK_LOGDOCSV", "LOG$DOCS$V FK FK_LOGDOCSV",
                                   "LOG$DOCS$F PK PK_LOGDOCSF", "LOG$DOCS$F FK FK_LOGDOCSF",
                                   "LOG$DOCS$F IX IX_LOGDOCSF_VER", "LOG$DOCS$F IX IX_LOGDOCSF_LINKD"}));
  TSchemaFields* files = documents->TablesCreateObject()->ByName("LOG$DOCS$F")->FieldsObject();
  // ASSERT, because the lines below read columns by position, up to index 10.
  ASSERT_EQ(files->Count(), 13);
  EXPECT_EQ(files->Get(10)->Name(), "FLAG");
  // The fallback of -1 differs from the expected 0, so a default that is absent or not a number
  // cannot pass as the right one.
  EXPECT_EQ(V2Int(files->Get(10)->Default(), -1), 0);
  EXPECT_EQ(files->Get(7)->DataType(), DT::dtLargeint);

  // Two foreign keys belong to the access table: FK_DOCSA, and FK_DOCSA_USR for the user.
  TRef<TSchema> access = Held(fService->AccessSchema(TRef<IStorage>(fSystem.get()), "DOCS"));
  EXPECT_EQ(Names(access->TablesCreateObject()), (std::vector<std::string>{"DOCS$A"}));
  EXPECT_EQ(Keys(access->TablesCreateObject()),
            (std::set<std::string>{"DOCS$A PK PK_DOCSA", "DOCS$A FK FK_DOCSA", "DOCS$A FK FK_DOCSA_USR"}));
}

// Three classes cover the choices: a top document class that is not monitored, a monitored
// document class derived from it, and one that is neither. These calls write to the storage
// themselves instead of returning a schema, so the test looks at what the fake world recorded.
TEST_F(StorageServiceTest, OnlyTheTopDocumentClassGetsDocumentTablesAndOnlyMonitoringClassesAccessTables) {
  auto root = MakeRef<TFakeDataClass>("DOCS", "", TFakeDataClass::kDocumentClass);
  auto derived = MakeRef<TFakeDataClass>("INVOICES", "", TFakeDataClass::kDocumentClass | TFakeDataClass::kMonitoredUserAccess);
  // Without this link INVOICES would itself be a top document class and the first call below would
  // create tables for it.
  derived->SetBaseClass(TRef<IDataClass>(root.get()));
  auto plain = MakeRef<TFakeDataClass>("NOTES");
  TRef<IStorage> storage(fSystem.get());

  // Four calls that must do nothing: INVOICES has a document class above it, NOTES is no document
  // class, and neither NOTES nor DOCS monitors access.
  fService->DataClassDocumentSchema(TRef<IDataClass>(derived.get()), storage);
  fService->DataClassDocumentSchema(TRef<IDataClass>(plain.get()), storage);
  fService->DataClassAccessSchema(TRef<IDataClass>(plain.get()), storage);
  fService->DataClassAccessSchema(TRef<IDataClass>(root.get()), storage);
  // Both records have to be empty: no schema was written and no statement was sent directly.
  EXPECT_TRUE(fNode.World->Written.empty());
  EXPECT_TRUE(fNode.World->Statements.empty());

  // The access table of a derived class is its root's.
  fService->DataClassAccessSchema(TRef<IDataClass>(derived.get()), storage);
  // ASSERT keeps the next line from reading an element that is not there. The table found is
  // DOCS$A and not INVOICES$A, because the name comes from the top class of the hierarchy.
  ASSERT_EQ(fNode.World->Written.size(), 1u);
  EXPECT_EQ(Names(Held(fNode.World->Written[0])->TablesCreateObject()), (std::vector<std::string>{"DOCS$A"}));
}

}  // namespace
}  // namespace kestrova
