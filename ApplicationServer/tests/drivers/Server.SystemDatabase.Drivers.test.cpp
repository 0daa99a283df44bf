// Server.SystemDatabase.Drivers.test.cpp - the system database of a real server object on the
// backend's real driver (SQLite, or PostgreSQL on a throwaway cluster): a creation from an
// installation folder that the test writes, its console lines, its rows and its schema; a failing
// script statement; the upgrade through the update folders; the import of exported rows; the
// password change; and what a first start makes of an empty, a finished, an unfinished and a
// foreign database, a creation killed half-way among them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Common.ClassFields.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.Query.Schema.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Variants.h"
#include "DriverTest.h"
#include "FakeDataClass.h"
#include "FakeServerDataClasses.h"
#include "NodeEnvironment.h"
#include "Server.PasswordHash.h"
#include "Server.Server.h"
#include "Server.Storage.DataDriver.Transaction.h"
#include "Server.Storage.h"
#include "Server.SystemDatabase.h"
#include "SystemViews.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

const std::string kSystemID(32, '0');

std::string Id(int n) {
  std::string id = std::to_string(n);
  return std::string(32 - id.size(), '0') + id;
}

std::string Upper(const std::string& text) { return UnicodeUpperCase(text); }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

//! One table's rows for an installation folder: field names and rows of texts and integers.
struct TRows {
  std::vector<std::string> Fields;
  std::vector<std::vector<Variant>> Rows;
};

void WriteResultSet(const std::string& path, const TRows& rows) {
  TRef<TData> data = MakeRef<TData>();
  for (const std::string& f : rows.Fields) data->GetFields()->Add(f);
  data->SetRecordsCount(static_cast<int32_t>(rows.Rows.size()));
  for (size_t r = 0; r < rows.Rows.size(); ++r)
    for (size_t f = 0; f < rows.Fields.size(); ++f)
      data->SetValue(static_cast<int32_t>(r), static_cast<int32_t>(f), rows.Rows[r][f]);
  TFileStream file(path, fmCreate);
  data->SaveToStream(&file, dsfXML);
}

Variant T(const std::string& text) { return Variant(text); }

//! A storage registry whose SYS$STORAGE reads are not built yet: the system storage alone.
class TSystemStorageOnly : public TStorages {
public:
  using TStorages::TStorages;
  void Init() override {}
};

//! A server object on the backend's database in a private installation: the built drivers beside
//! the program, the definition files, and a configuration that names the database.
class SystemDatabaseNode : public ::testing::Test {
protected:
  void SetUp() override {
    fBackend = test::MakeBackend();
    fDriver = fBackend->Open();
    ASSERT_TRUE(fDriver->Valid()) << fDriver->Error();
    const std::string drivers = fEnv.ProgramDir() + "drivers/";
    for (const char* name : {"kestrova.sqlite", "kestrova.postgresql"})
      if (fs::exists(test::DriverPath(name) + ".so")) fs::create_symlink(test::DriverPath(name) + ".so", drivers + name + ".so");
    fEnv.WriteFile(drivers, "kestrova.ini", "[SQLite]\nDataFolder=" + fEnv.Folder() + "/data\n");
    for (const auto& entry : fs::directory_iterator(KS_DEFINITIONS_DIR))
      fs::copy_file(entry.path(), fEnv.ProgramDir() + entry.path().filename().string());
    WriteConfig(fDriver->DatabaseName());
    fLevels = TLog::LogLevel();
  }
  void TearDown() override {
    fServer.reset();
    TLog::SetLogLevel(fLevels);
  }

  bool PostgreSQL() const { return fBackend->Kind() == "PostgreSQL"; }
  std::string Kind() const { return PostgreSQL() ? "postgresql" : "sqlite"; }

  void WriteConfig(const std::string& database) {
    fEnv.WriteFile(fEnv.ConfigDir(), "server.ksc",
                   "[Server]\nDataStorageDriver=kestrova." + Kind() + "\nDataStorageName=" + database +
                       "\nDataStorageHost=" + fDriver->HostName() + "\nDataStorageUserName=" + fDriver->UserName() +
                       "\nFileStorageHost=" + fEnv.Folder() + "/archive\n");
  }

  //! A new server object whose administrative lines the test collects.
  TKSServer& Server(TKSServerDeps parts = TKSServerDeps::DefaultDeps()) {
    fServer = std::make_unique<TKSServer>("", std::move(parts));
    fLines.clear();
    fServer->SetAdministrationOutput([this](const std::string& line) { fLines.push_back(line); });
    return *fServer;
  }
  std::string Lines() const {
    std::string text;
    for (const std::string& line : fLines) text += line + "\n";
    return text;
  }

  //! An installation folder: the backend's creation script (the views and the statements given),
  //! "table.list" and the result sets.
  std::string Folder(const std::string& name, const std::vector<std::string>& statements,
                     const std::vector<std::string>& tables, const std::map<std::string, TRows>& files) {
    const std::string folder = fEnv.Folder() + "/" + name + "/";
    fs::create_directories(folder);
    std::string script = "set term ^ ;\n";
    for (const std::string& s : statements) script += s + "\n^\n";
    fEnv.WriteFile(folder, Kind() + ".sql", script);
    std::string list;
    for (const std::string& t : tables) list += t + "\n";
    if (!tables.empty()) fEnv.WriteFile(folder, "table.list", list);
    for (const auto& [file, rows] : files) WriteResultSet(folder + file + ".xml", rows);
    return folder;
  }
  //! The views of the system database, as the installation's script holds them.
  std::vector<std::string> Views() const {
    return test::ViewStatements(std::string(KS_SYSTEM_SQL_DIR) + "/views." + Kind() + ".sql");
  }
  //! The seed of a small node: grantees, their relations, one more storage row and the one of the
  //! system storage, which is passed over.
  std::string SeedFolder(const std::string& name, const std::vector<std::string>& extraStatements = {}) {
    std::vector<std::string> statements = Views();
    statements.insert(statements.end(), extraStatements.begin(), extraStatements.end());
    return Folder(name, statements, {"SYS$GRANTEE", "SYS$GRANTEE_RELATION", "SYS$STORAGE", "sys$data", "SYS$ACL"},
                  {{"SYS$GRANTEE",
                    {{"ID", "TYP", "NAME", "LABEL", "ENABLED", "PWD"},
                     {{T(Id(1)), Variant(int32_t(1)), T("root"), T("Root"), T("T"), T("exported-elsewhere")},
                      {T("0000000000000000000000000000000A"), Variant(int32_t(2)), T("admin"), T("Administrators"),
                       T("T"), T("")}}}},
                   {"SYS$GRANTEE_RELATION",
                    {{"GRANTEE", "GRANTEE_PARENT"},
                     {{T(Id(1)), T(Id(1))},
                      {T("0000000000000000000000000000000A"), T("0000000000000000000000000000000A")},
                      {T(Id(1)), T("0000000000000000000000000000000A")}}}},
                   {"SYS$STORAGE",
                    {{"ID", "TYP", "NAME", "DSDRIVER", "DSLICENSE_COUNT"},
                     {{T(kSystemID), T("W"), T("EXPORTED-SYSTEM"), T("kestrova.other"), Variant(int32_t(99))},
                      {T(Id(2000)), T("W"), T("ARCHIVE"), T("kestrova.sqlite"), Variant(int32_t(3))}}}},
                   {"sys$data", {{"ID"}, {{T(Id(3000))}}}},
                   {"SYS$ACL", {{"ID", "ACL"}, {{T(Id(4)), T("admin:Full")}}}}});
  }

  //! Runs one statement on the test's own connection.
  TRef<IData> Select(const std::string& sql, const std::vector<TParameterRec>& params = {}) {
    // Opening an SQLite file makes it: the first start's tests open theirs only once it exists.
    if (!fDriver)
      fDriver = MakeRef<TDataDriver>(test::DriverPath("kestrova.sqlite"), fFile, "", "", "", "UTF8", true, 2, "",
                                     std::function<void()>());
    TRef<TParameters> list = MakeRef<TParameters>();
    for (const TParameterRec& p : params) list->Add(p.Name, p.Value);
    TRef<IDataDriverTransaction> t(MakeRef<TTransaction>(fDriver).get());
    return t->ExecuteSQL(sql, TRef<IParameters>(list.get()));
  }
  std::string Value(const std::string& sql, const std::vector<TParameterRec>& params = {}) {
    TRef<IData> data = Select(sql, params);
    return data && data->GetRecordsCount() > 0 ? V2Str(data->GetValue(0, 0)) : std::string("(none)");
  }
  std::string Meta(const std::string& name) {
    return Value("select VAL from SYS$META where NAME = :N", {Parameter("N", T(name))});
  }
  int32_t Rows(const std::string& table) { return V2Int(Select("select count(*) from " + table)->GetValue(0, 0), -1); }

  //! The tables, columns, keys and indices of the system schema that the database lacks, by name.
  std::string MissingSystemSchema() {
    TKSServer& server = Server();
    server.SetAdministrationOutput(nullptr);
    // A password change prepares the server like a creation; an unknown user changes nothing.
    server.ChangeUserPassword("nobody", "", "");
    const TRef<IStorage> storage = server.GetSystemStorage();
    TRef<ISchemaReader> expected = Supports<ISchemaReader>(
        server.GetSession()->Service()->New()->StorageService()->SystemSchema(storage, kAllSchemaKinds));
    // The grantee tables are left out of the schema once the storage holds them.
    TRef<ISchemaTablesReader> tables = expected->TablesCreate();
    EXPECT_GE(tables->Count(), 20);
    std::string missing;
    for (int32_t i = 0; i < tables->Count(); ++i) {
      TRef<ISchemaTableReader> want = tables->ByIndex(i);
      auto named = MakeRef<TFakeDataClass>(want->TableName());
      TRef<ISchema> read = server.GetSession()->AcquireTransaction()->Schema(storage, TRef<IDataClass>(named.get()));
      read->Read();
      TRef<ISchemaTablesReader> found = Supports<ISchemaReader>(read)->Tables();
      if (found->Count() != 1) {
        missing += want->TableName() + " ";
        continue;
      }
      std::set<std::string> names;
      TRef<ISchemaTableReader> have = found->ByIndex(0);
      for (int32_t f = 0; f < have->Fields()->Count(); ++f) names.insert(Upper(have->Fields()->ByIndex(f)->Name()));
      for (int32_t k = 0; k < have->Constraints()->Count(); ++k)
        names.insert(Upper(have->Constraints()->ByIndex(k)->Name()));
      for (int32_t x = 0; x < have->Indices()->Count(); ++x) names.insert(Upper(have->Indices()->ByIndex(x)->Name()));
      auto need = [&](const std::string& name) {
        if (!names.count(Upper(name))) missing += want->TableName() + "." + name + " ";
      };
      for (int32_t f = 0; f < want->Fields()->Count(); ++f) need(want->Fields()->ByIndex(f)->Name());
      for (int32_t k = 0; k < want->Constraints()->Count(); ++k) need(want->Constraints()->ByIndex(k)->Name());
      for (int32_t x = 0; x < want->Indices()->Count(); ++x) need(want->Indices()->ByIndex(x)->Name());
    }
    return missing;
  }

  std::string PasswordFile() const { return fEnv.Folder() + "/data/root.password"; }

  TNodeEnvironment fEnv;
  std::unique_ptr<test::TBackend> fBackend;
  TRef<TDataDriver> fDriver;
  std::unique_ptr<TKSServer> fServer;
  std::string fFile;
  std::vector<std::string> fLines;
  TLogLevels fLevels;
};

TEST_F(SystemDatabaseNode, ACreationWritesTheSystemTablesTheMetaAndStorageRowsAndTheSeed) {
  const std::string folder = SeedFolder("install");
  TLogTail log;
  ASSERT_TRUE(Server().InitDB(folder, false)) << log.Text();

  const std::vector<std::string> expected{"Preparing database from " + folder + "...",
                                          "Initializing System Tables (with no constaraints)...",
                                          "Initializing SYS$STORAGE...",
                                          "Initializing SYS$GRANTEE...",
                                          "Initializing SYS$GRANTEE_RELATION...",
                                          "Initializing SYS$STORAGE...",
                                          "Initializing SYS$ACL...",
                                          "Initializing System Tables Keys/Indices...",
                                          "Initializing System Tables Constaraints..."};
  ASSERT_GE(fLines.size(), expected.size() + 2) << Lines();
  EXPECT_EQ(std::vector<std::string>(fLines.begin(), fLines.begin() + static_cast<long>(expected.size())), expected);
  EXPECT_EQ(fLines.back(), "Initializing Database Done.");
  EXPECT_EQ(Count(Lines(), "Error"), 0u) << Lines();
  EXPECT_EQ(Count(log.Text(), "Error executing DDL"), 0u) << log.Text();

  EXPECT_EQ(Meta("version"), "1.3.18");
  EXPECT_EQ(Meta("openai-auth"), "");
  EXPECT_EQ(Meta("check-update"), "true");
  EXPECT_EQ(Meta(kUnfinishedCreationRow), "(none)") << "a finished creation leaves no marker";

  // The system storage's row as the configuration gives it; the exported one with its id is
  // passed over, the other exported storage is written.
  TRef<IData> system = Select("select * from SYS$STORAGE where ID = :ID", {Parameter("ID", T(kSystemID))});
  ASSERT_EQ(system->GetRecordsCount(), 1);
  EXPECT_EQ(V2Str(system->GetValueByName(0, "NAME")), "SYSTEM");
  EXPECT_EQ(V2Str(system->GetValueByName(0, "LABEL")), "SYSTEM");
  EXPECT_EQ(V2Str(system->GetValueByName(0, "TYP")), "W");
  EXPECT_EQ(V2Str(system->GetValueByName(0, "DSNAME")), fDriver->DatabaseName());
  EXPECT_EQ(V2Str(system->GetValueByName(0, "DSDRIVER")), "kestrova." + Kind());
  EXPECT_EQ(V2Int(system->GetValueByName(0, "DSLICENSE_COUNT"), -1), 10);
  EXPECT_EQ(V2Int(system->GetValueByName(0, "FSLICENSE_COUNT"), -1), 0);
  EXPECT_EQ(V2Str(system->GetValueByName(0, "FSDRIVER")), "builtin");
  EXPECT_EQ(V2Str(system->GetValueByName(0, "DSUTC")), "T");
  EXPECT_EQ(V2Str(system->GetValueByName(0, "READONLY")), "F");
  TRef<IData> directory = Select("select * from SYS$STORAGE where ID = :ID", {Parameter("ID", T(Id(1000)))});
  ASSERT_EQ(directory->GetRecordsCount(), 1);
  EXPECT_EQ(V2Str(directory->GetValueByName(0, "NAME")), "DS");
  EXPECT_EQ(V2Str(directory->GetValueByName(0, "DSHOST")), "ldap:");
  EXPECT_EQ(V2Str(directory->GetValueByName(0, "DSDRIVER")), "kestrova.directoryservices");
  EXPECT_EQ(V2Str(directory->GetValueByName(0, "OPT")), "readonly,");
  EXPECT_EQ(V2Str(directory->GetValueByName(0, "READONLY")), "T");
  EXPECT_EQ(V2Int(directory->GetValueByName(0, "DSLICENSE_COUNT"), -1), 1);
  EXPECT_EQ(Value("select NAME from SYS$STORAGE where ID = :ID", {Parameter("ID", T(Id(2000)))}), "ARCHIVE");
  EXPECT_EQ(Rows("SYS$STORAGE"), 3);

  EXPECT_EQ(Rows("SYS$GRANTEE"), 2);
  EXPECT_EQ(Rows("SYS$GRANTEE_RELATION"), 3);
  EXPECT_EQ(Rows("SYS$ACL"), 1);
  EXPECT_EQ(Rows("SYS$DATA"), 0) << "the lower-case line sys$data is passed over";
  EXPECT_EQ(Rows("V_GRANTEE_MEMBERS"), Rows("V_GRANTEE_MEMBERS")) << "the script's views exist";

  // Root's password: new, shown once, in a file only the node's user reads, stored as a hash;
  // the exported password never comes in.
  std::ifstream file(PasswordFile());
  std::string password;
  std::getline(file, password);
  ASSERT_EQ(password.size(), 20u);
  struct stat st {};
  ASSERT_EQ(::stat(PasswordFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Count(Lines(), password), 1u);
  EXPECT_EQ(Count(log.Text(), password), 0u) << "a password never reaches the log";
  const std::string stored = Value("select PWD from SYS$GRANTEE where NAME = 'root'");
  EXPECT_TRUE(IsPasswordHash(stored)) << stored;
  EXPECT_TRUE(VerifyPassword(password, stored));
  EXPECT_EQ(Value("select PWD from SYS$GRANTEE where NAME = 'admin'"), "") << "no password is imported";

  // Nothing of the system schema is missing afterwards.
  EXPECT_EQ(MissingSystemSchema(), "");
}

TEST_F(SystemDatabaseNode, AGivenRootPasswordIsStoredAndNeitherShownNorWritten) {
  TKSServer& server = Server();
  server.SetRootPassword("A given one'\"");
  ASSERT_TRUE(server.InitDB(SeedFolder("install"), false)) << Lines();
  EXPECT_TRUE(VerifyPassword("A given one'\"", Value("select PWD from SYS$GRANTEE where NAME = 'root'")));
  EXPECT_FALSE(fs::exists(PasswordFile()));
  EXPECT_EQ(Count(Lines(), "A given one"), 0u);
}

TEST_F(SystemDatabaseNode, StoragePasswordsAreStoredScrambledAndNeverLogged) {
  // The built-in archive takes no password, so the file storage's carries one here.
  std::ofstream(fEnv.ConfigDir() + "server.ksc", std::ios::app) << "FileStoragePassword=" << CryptPassword("files secret")
                                                                  << "\n";
  TLogTail log;
  ASSERT_TRUE(Server().InitDB(SeedFolder("install"), false)) << Lines() << log.Text();
  const std::string stored = Value("select FSPWD from SYS$STORAGE where ID = :ID", {Parameter("ID", T(kSystemID))});
  EXPECT_NE(stored, "files secret");
  EXPECT_EQ(DecryptPassword(stored), "files secret");
  EXPECT_EQ(Value("select DSPWD from SYS$STORAGE where ID = :ID", {Parameter("ID", T(kSystemID))}), "")
      << "an empty password stays empty";
  EXPECT_EQ(Count(log.Text() + Lines(), "files secret"), 0u);
}

TEST_F(SystemDatabaseNode, AFailingStatementIsLoggedTheCreationGoesOnAndEndsWithErrors) {
  const std::string bad = "create tabel BROKEN (N integer)";
  const std::string folder = Folder("install", {"create table FIRST_OK (N integer)", bad, "create table AFTER_IT (N integer)"},
                                    {"SYS$GRANTEE"}, {{"SYS$GRANTEE", {{"ID", "NAME", "TYP"}, {{T(Id(1)), T("root"), Variant(int32_t(1))}}}}});
  TLogTail log;
  EXPECT_FALSE(Server().InitDB(folder, false));
  EXPECT_EQ(Count(log.Text(), "DESCRIPTION: Error executing DDL: " + bad), 1u) << log.Text();
  EXPECT_EQ(Rows("AFTER_IT"), 0) << "the statement after the failing one ran";
  EXPECT_EQ(Rows("SYS$GRANTEE"), 1) << "the steps after the script ran";
  EXPECT_EQ(fLines.back(), "Initializing Database Done (with errors).");
  // Such a database does not count as installed.
  EXPECT_EQ(Meta(kUnfinishedCreationRow), kSystemDatabaseVersion);
  EXPECT_EQ(Value("select PWD from SYS$GRANTEE where NAME = 'root'"), "") << "root gets a password only at the end";
}

TEST_F(SystemDatabaseNode, LinesThatAreNoPlainNamesAndRowsWithoutTheirKeyAreErrorsAndWriteNothing) {
  const std::string folder =
      Folder("install", Views(), {"SYS$GRANTEE", "SYS$ACL;DROP", "SYS$GRANTEE_RIGHTS"},
             {{"SYS$GRANTEE", {{"ID", "NAME", "TYP"}, {{T(Id(1)), T("root"), Variant(int32_t(1))}}}},
              {"SYS$GRANTEE_RIGHTS",
               {{"GRANTEE", "ID"}, {{T(Id(1)), T(Id(77))}, {Variant(), T(Id(78))}, {T(Id(1)), T(Id(79))}}}}});
  TLogTail log;
  EXPECT_FALSE(Server().InitDB(folder, false));
  EXPECT_EQ(Count(log.Text(), "SYS$ACL;DROP"), 1u) << log.Text();
  EXPECT_EQ(Count(log.Text(), "A row of SYS$GRANTEE_RIGHTS has no value for one of its key fields"), 1u) << log.Text();
  EXPECT_EQ(fLines.back(), "Initializing Database Done (with errors).");
  // The rows with their keys are written; the one without is not.
  EXPECT_EQ(Rows("SYS$GRANTEE_RIGHTS"), 2);
}

TEST_F(SystemDatabaseNode, TheImportInsertsMissingRowsAndUpdatesExistingOnesOnlyWhenAsked) {
  ASSERT_TRUE(Server().InitDB(SeedFolder("install"), false)) << Lines();
  const auto rights = [](const std::string& label) {
    return std::map<std::string, TRows>{
        {"SYS$GRANTEE",
         {{"ID", "TYP", "NAME", "LABEL", "ENABLED"},
          {{T(Id(5)), Variant(int32_t(1)), T("user5"), T(label), T("T")},
           {T("0000000000000000000000000000000A"), Variant(int32_t(2)), T("admin"), T(label), T("T")}}}},
        {"SYS$GRANTEE_RIGHTS", {{"GRANTEE", "ID"}, {{T(Id(5)), T(Id(4))}}}}};
  };
  Select("update SYS$META set VAL = '1.3' where NAME = 'version'");
  fs::create_directories(fEnv.ProgramDir() + "dbinit/update1.4");
  const std::string update = fEnv.ProgramDir() + "dbinit/update1.4/";
  for (const auto& [table, rows] : rights("First")) WriteResultSet(update + table + ".xml", rows);
  fEnv.WriteFile(update, "table.list", "SYS$GRANTEE\nSYS$GRANTEE_RIGHTS\n");

  // New rows come in whatever the flag; an existing one keeps its values with False.
  ASSERT_TRUE(Server().InitDB(kInstallationFolder, false)) << Lines();
  EXPECT_EQ(Value("select LABEL from SYS$GRANTEE where ID = :ID", {Parameter("ID", T(Id(5)))}), "First");
  EXPECT_EQ(Value("select LABEL from SYS$GRANTEE where NAME = 'admin'"), "Administrators");
  EXPECT_EQ(Rows("SYS$GRANTEE_RIGHTS"), 1);

  // The same files again with False change nothing.
  Select("update SYS$META set VAL = '1.3' where NAME = 'version'");
  const int32_t grantees = Rows("SYS$GRANTEE");
  ASSERT_TRUE(Server().InitDB(kInstallationFolder, false)) << Lines();
  EXPECT_EQ(Rows("SYS$GRANTEE"), grantees);
  EXPECT_EQ(Rows("SYS$GRANTEE_RIGHTS"), 1);
  EXPECT_EQ(Value("select LABEL from SYS$GRANTEE where NAME = 'admin'"), "Administrators");

  // With True an existing row, matched by its key fields, takes the file's values.
  for (const auto& [table, rows] : rights("Second")) WriteResultSet(update + table + ".xml", rows);
  Select("update SYS$META set VAL = '1.3' where NAME = 'version'");
  ASSERT_TRUE(Server().InitDB(kInstallationFolder, true)) << Lines();
  EXPECT_EQ(Value("select LABEL from SYS$GRANTEE where NAME = 'admin'"), "Second");
  EXPECT_EQ(Value("select LABEL from SYS$GRANTEE where ID = :ID", {Parameter("ID", T(Id(5)))}), "Second");
  EXPECT_EQ(Rows("SYS$GRANTEE_RIGHTS"), 1) << "the rights row matched by GRANTEE and ID is updated, not added";
  EXPECT_EQ(Meta("version"), "1.3.18");
}

TEST_F(SystemDatabaseNode, TheUpgradeAppliesTheUpdateFoldersAboveTheVersionLowestFirst) {
  ASSERT_TRUE(Server().InitDB(SeedFolder("install"), false)) << Lines();
  const std::string dbinit = fEnv.ProgramDir() + "dbinit/";
  // Out of order, the second statement would fail: its table does not exist yet.
  fEnv.WriteFile(dbinit + "update1.3/", Kind() + ".sql", "set term ^ ;\ncreate table UPD_ORDER (N varchar(20))\n^\n");
  fEnv.WriteFile(dbinit + "update1.10/", Kind() + ".sql", "set term ^ ;\ninsert into UPD_ORDER (N) values ('1.10')\n^\n");
  fEnv.WriteFile(dbinit + "update1.3.20/", Kind() + ".sql", "set term ^ ;\ninsert into UPD_ORDER (N) values ('1.3.20')\n^\n");
  Select("update SYS$META set VAL = '1.2.7' where NAME = 'version'");

  TLogTail log;
  ASSERT_TRUE(Server().InitDB(kInstallationFolder, false)) << log.Text();
  EXPECT_EQ(fLines, (std::vector<std::string>{"Preparing database from " + dbinit + "...",
                                              "Updating System Version from 1.2 to 1.3.18...",
                                              "Updating Database Done."}));
  EXPECT_EQ(Rows("UPD_ORDER"), 2);
  EXPECT_EQ(Meta("version"), "1.3.18");

  // At 1.3.18 neither update1.3 nor update1.3.20 (both 103) is applied again; update1.10 is.
  Select("delete from UPD_ORDER");
  ASSERT_TRUE(Server().InitDB(kInstallationFolder, false)) << log.Text();
  EXPECT_EQ(Value("select N from UPD_ORDER"), "1.10");
  fs::remove_all(dbinit + "update1.10");
  Select("delete from UPD_ORDER");
  ASSERT_TRUE(Server().InitDB(kInstallationFolder, false));
  EXPECT_EQ(fLines, (std::vector<std::string>{"Preparing database from " + dbinit + "...",
                                              "Updating System Version from 1.3 to 1.3.18...", "Updating Database Done."}));
  EXPECT_EQ(Rows("UPD_ORDER"), 0);
}

TEST_F(SystemDatabaseNode, AFolderOtherThanTheInstallationFolderAlwaysCreates) {
  ASSERT_TRUE(Server().InitDB(SeedFolder("install"), false)) << Lines();
  // On a database that has its tables the creation of the tables fails, and the run says so.
  EXPECT_FALSE(Server().InitDB(SeedFolder("install"), false));
  EXPECT_EQ(fLines.at(1), "Initializing System Tables (with no constaraints)...");
  EXPECT_EQ(fLines.back(), "Initializing Database Done (with errors).");
}

TEST_F(SystemDatabaseNode, TheClassDataOfAFolderIsImportedFileByFileWithItsKeys) {
  // The data-class registry and the storage registry's reads are not built yet: a registry of one
  // class and a storage registry of the system storage alone stand in for them.
  auto classes = MakeRef<TFakeServerDataClasses>();
  classes->Add(Id(700), "", "ORDERS", "", 0, nullptr);
  classes->Add(Id(701), "", "SYS$SEARCH", "", 0, nullptr);
  TKSServerDeps parts = TKSServerDeps::DefaultDeps();
  parts.CreateDataClasses = [classes](IksServer&) { return TRef<IServerDataClasses>(classes.get()); };
  parts.CreateStorages = [](IksServer& server) -> TRef<IServerStorages> {
    return MakeRef<TSystemStorageOnly>(TRef<IksServer>(&server));
  };
  ASSERT_TRUE(Server(parts).InitDB(SeedFolder("install"), false)) << Lines();
  // The creation made the classes' tables; a system class without a table of the system schema
  // (the saved searches) gets its own like any class, but no rows come in for it.
  EXPECT_NE(std::find(fLines.begin(), fLines.end(), "Initializing ORDERS(with no constraints)..."), fLines.end()) << Lines();
  EXPECT_NE(std::find(fLines.begin(), fLines.end(), "Initializing SYS$SEARCH(with no constraints)..."), fLines.end())
      << Lines();
  EXPECT_EQ(Count(Lines(), "SYS$SEARCH Data"), 0u) << Lines();
  EXPECT_EQ(Rows("ORDERS"), 0);
  Select("create table ORDERS$A (ID char(32) not null, ACSUSR char(32) not null, ACL varchar(100))");
  Select("insert into ORDERS$A (ID, ACSUSR, ACL) values ('" + Id(1) + "', '" + Id(2) + "', 'old')");

  const std::string update = fEnv.ProgramDir() + "dbinit/update1.4/";
  fs::create_directories(update);
  // Only the access rows: the same record for two users, one of which exists.
  WriteResultSet(update + "ORDERS$A.xml",
                 {{"ID", "ACSUSR", "ACL"}, {{T(Id(1)), T(Id(2)), T("new")}, {T(Id(1)), T(Id(3)), T("added")}}});
  // A system class's rows never come in this way.
  WriteResultSet(update + "SYS$SEARCH.xml", {{"ID"}, {{T(Id(9))}}});
  Select("update SYS$META set VAL = '1.3' where NAME = 'version'");
  ASSERT_TRUE(Server(parts).InitDB(kInstallationFolder, true)) << Lines();
  EXPECT_NE(std::find(fLines.begin(), fLines.end(), "Updating ORDERS Data..."), fLines.end()) << Lines();
  EXPECT_EQ(Rows("ORDERS"), 0);
  EXPECT_EQ(Rows("SYS$SEARCH"), 0);
  EXPECT_EQ(Rows("ORDERS$A"), 2);
  EXPECT_EQ(Value("select ACL from ORDERS$A where ACSUSR = :U", {Parameter("U", T(Id(2)))}), "new");
  EXPECT_EQ(Value("select ACL from ORDERS$A where ACSUSR = :U", {Parameter("U", T(Id(3)))}), "added");
}

// ---- the password change ---------------------------------------------------------------------------

class PasswordChange : public SystemDatabaseNode {
protected:
  void SetUp() override {
    SystemDatabaseNode::SetUp();
    TKSServer& server = Server();
    server.SetRootPassword("old secret");
    ASSERT_TRUE(server.InitDB(SeedFolder("install"), false)) << Lines();
  }
  std::string Stored(const std::string& name) {
    return Value("select PWD from SYS$GRANTEE where NAME = :N", {Parameter("N", T(name))});
  }
};

TEST_F(PasswordChange, AnUpperCaseNameFindsTheRowAndTheNewPasswordIsStoredAsAHash) {
  EXPECT_TRUE(Server().ChangeUserPassword("ROOT", "old secret", "new secret"));
  EXPECT_TRUE(fLines.empty());
  EXPECT_TRUE(IsPasswordHash(Stored("root")));
  EXPECT_TRUE(VerifyPassword("new secret", Stored("root")));
  // An empty new password is stored like any other.
  EXPECT_TRUE(Server().ChangeUserPassword("root", "new secret", ""));
  EXPECT_TRUE(VerifyPassword("", Stored("root")));
}

TEST_F(PasswordChange, AWrongPasswordChangesNothingAndWritesOneErrorLine) {
  const std::string before = Stored("root");
  TLogTail log;
  EXPECT_FALSE(Server().ChangeUserPassword("root", "guessed", "mine now"));
  EXPECT_EQ(Stored("root"), before);
  EXPECT_EQ(Count(log.Text(), "User password change failed"), 1u) << log.Text();
  EXPECT_EQ(Count(log.Text(), "Current password for user root is incorrect."), 1u) << log.Text();
  EXPECT_EQ(Count(log.Text(), "guessed"), 0u);
  EXPECT_EQ(fLines, (std::vector<std::string>{"User password change failed: Current password for user root is incorrect."}));
}

TEST_F(PasswordChange, AnUnknownNameAndANameWithAQuoteAreLookedUpAsValues) {
  TLogTail log;
  EXPECT_FALSE(Server().ChangeUserPassword("o'brien", "x", "y"));
  EXPECT_EQ(fLines, (std::vector<std::string>{"User password change failed: User o'brien does not exist."}));
  EXPECT_FALSE(Server().ChangeUserPassword("root' or '1'='1", "x", "y"));
  EXPECT_EQ(Count(log.Text(), "User password change failed"), 2u) << log.Text();
  EXPECT_TRUE(VerifyPassword("old secret", Stored("root")));
}

TEST_F(PasswordChange, AScrambledPasswordOfOldIsAcceptedOnceAndRewrittenAsAHash) {
  Select("update SYS$GRANTEE set PWD = :P where NAME = 'admin'", {Parameter("P", T(CryptPassword("legacy")))});
  EXPECT_TRUE(Server().ChangeUserPassword("admin", "legacy", "modern"));
  EXPECT_TRUE(VerifyPassword("modern", Stored("admin")));
  // A grantee without a password cannot be given one this way.
  Select("update SYS$GRANTEE set PWD = '' where NAME = 'admin'");
  EXPECT_FALSE(Server().ChangeUserPassword("admin", "", "taken"));
  EXPECT_EQ(Stored("admin"), "");
}

TEST_F(PasswordChange, RefusedWhileTheNodeServes) {
  TKSServer& server = Server();
  server.Start();
  EXPECT_THROW(server.ChangeUserPassword("root", "old secret", "x"), EServerError);
  EXPECT_THROW(server.InitDB(SeedFolder("again"), false), EServerError);
  server.Stop();
  EXPECT_TRUE(VerifyPassword("old secret", Stored("root")));
}

// ---- the first start ------------------------------------------------------------------------------

class FirstStart : public SystemDatabaseNode {
protected:
  void SetUp() override {
    SystemDatabaseNode::SetUp();
    // The installation folder beside the program.
    const std::string seed = SeedFolder("seed");
    fs::rename(seed, fEnv.ProgramDir() + kInstallationFolder);
    if (!PostgreSQL()) {
      // A database file that does not exist yet, named relative to the data folder.
      WriteConfig("KSSYSTEM");
      fFile = fEnv.Folder() + "/data/KSSYSTEM";
      fDriver = nullptr;
    }
  }
};

TEST_F(FirstStart, CreatesTheDatabaseOnceAndThenFindsIt) {
  ASSERT_NO_THROW(Server().EnsureSystemDatabase()) << Lines();
  EXPECT_EQ(fLines.back(), "Initializing Database Done.");
  EXPECT_FALSE(fServer->IsStarted());
  if (!PostgreSQL()) {
    EXPECT_TRUE(fs::exists(fFile));
    EXPECT_FALSE(fs::exists(fFile + ".creating"));
    // The system storage's row names the database as configured, not the name it was built under.
    EXPECT_EQ(Value("select DSNAME from SYS$STORAGE where ID = :ID", {Parameter("ID", T(kSystemID))}), "KSSYSTEM");
  }
  EXPECT_EQ(Meta("version"), "1.3.18");
  EXPECT_EQ(Meta(kUnfinishedCreationRow), "(none)");
  EXPECT_EQ(Rows("SYS$GRANTEE"), 2);

  ASSERT_NO_THROW(Server().EnsureSystemDatabase());
  EXPECT_TRUE(fLines.empty()) << Lines();
  // The node then starts on it and finds its version.
  TKSServer& server = Server();
  server.Start();
  EXPECT_EQ(server.GetSystemVersion(), "1.3.18");
  server.Stop();
  EXPECT_EQ(MissingSystemSchema(), "");
}

TEST_F(FirstStart, AnOlderDatabaseIsUpgradedThroughTheInstallationFolder) {
  ASSERT_NO_THROW(Server().EnsureSystemDatabase()) << Lines();
  Select("update SYS$META set VAL = '1.2' where NAME = 'version'");
  ASSERT_NO_THROW(Server().EnsureSystemDatabase()) << Lines();
  EXPECT_EQ(fLines.at(1), "Updating System Version from 1.2 to 1.3.18...");
  EXPECT_EQ(Meta("version"), "1.3.18");
}

TEST_F(FirstStart, AnUnfinishedOrForeignDatabaseIsRefused) {
  ASSERT_NO_THROW(Server().EnsureSystemDatabase()) << Lines();
  Select("insert into SYS$META (NAME, VAL) values ('" + std::string(kUnfinishedCreationRow) + "', '1.3.18')");
  try {
    Server().EnsureSystemDatabase();
    FAIL() << "an unfinished creation was taken";
  } catch (const EServerError& e) {
    EXPECT_NE(std::string(e.what()).find("did not finish"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fServer->IsStarted());
  Select("delete from SYS$META where NAME = 'version'");
  Select("delete from SYS$META where NAME = '" + std::string(kUnfinishedCreationRow) + "'");
  EXPECT_THROW(Server().EnsureSystemDatabase(), EServerError) << "a database without its version is no finished one";

  // Tables, but none of ours.
  Select("drop table SYS$META");
  try {
    Server().EnsureSystemDatabase();
    FAIL() << "a foreign database was taken";
  } catch (const EServerError& e) {
    EXPECT_NE(std::string(e.what()).find("no SYS$META"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fLines.empty()) << "nothing is created into it";
}

TEST_F(FirstStart, ACreationKilledHalfWayIsNeverTaken) {
  ::testing::FLAGS_gtest_death_test_style = "fast";
  EXPECT_EXIT(
      {
        TKSServer server("");
        server.SetAdministrationOutput([](const std::string& line) {
          if (line == "Initializing SYS$GRANTEE...") ::kill(::getpid(), SIGKILL);
        });
        server.EnsureSystemDatabase();
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  if (!PostgreSQL()) {
    // Only the temporary file is left, so the next start creates again.
    EXPECT_FALSE(fs::exists(fFile));
    EXPECT_TRUE(fs::exists(fFile + ".creating"));
    ASSERT_NO_THROW(Server().EnsureSystemDatabase()) << Lines();
    EXPECT_EQ(fLines.back(), "Initializing Database Done.");
    EXPECT_FALSE(fs::exists(fFile + ".creating"));
    EXPECT_EQ(Rows("SYS$GRANTEE"), 2);
    EXPECT_EQ(Meta(kUnfinishedCreationRow), "(none)");
  } else {
    EXPECT_EQ(Meta("version"), "1.3.18");
    EXPECT_EQ(Meta(kUnfinishedCreationRow), "1.3.18");
    EXPECT_THROW(Server().EnsureSystemDatabase(), EServerError);
    EXPECT_TRUE(fLines.empty());
  }
}

// The installation folder the build writes from the repository's seed.
class Installation : public FirstStart {
protected:
  void SetUp() override {
    FirstStart::SetUp();
    fs::remove_all(fEnv.ProgramDir() + kInstallationFolder);
    fs::copy(KS_DBINIT_DIR, fEnv.ProgramDir() + kInstallationFolder, fs::copy_options::recursive);
  }
};

TEST_F(Installation, TheBuildsInstallationFolderMakesTheSystemDatabaseOfANewNode) {
  TLogTail log;
  ASSERT_NO_THROW(Server().EnsureSystemDatabase()) << Lines() << log.Text();
  EXPECT_EQ(fLines.back(), "Initializing Database Done.") << Lines();
  EXPECT_EQ(Count(log.Text(), "Error executing DDL"), 0u) << log.Text();
  EXPECT_EQ(Meta("version"), "1.3.18");
  EXPECT_EQ(Meta("openai-auth"), "");
  EXPECT_EQ(Meta("check-update"), "true");
  EXPECT_EQ(V2Int(Select("select DSLICENSE_COUNT from SYS$STORAGE where ID = :ID", {Parameter("ID", T(kSystemID))})
                      ->GetValue(0, 0),
                  -1),
            10);
  EXPECT_EQ(Value("select NAME from SYS$STORAGE where ID = :ID", {Parameter("ID", T(Id(1000)))}), "DS");

  // The built-in grantees and no anonymous one; root is in the groups of administrators,
  // developers and all users, server among the administrators, and neither has a stored
  // password but root's new one.
  EXPECT_EQ(Rows("SYS$GRANTEE"), 5);
  EXPECT_EQ(Value("select count(*) from SYS$GRANTEE where NAME = 'anonymous' or ID = '0000000000000000000000000000000B'"),
            "0");
  EXPECT_EQ(Value("select NAME from SYS$GRANTEE where ID = '0000000000000000000000000000000F'"), "server");
  EXPECT_EQ(Value("select PWD from SYS$GRANTEE where NAME = 'server'"), "");
  std::string password;
  std::getline(std::ifstream(PasswordFile()) >> std::ws, password);
  EXPECT_TRUE(VerifyPassword(password, Value("select PWD from SYS$GRANTEE where NAME = 'root'")));
  std::vector<std::string> groups;
  TRef<IData> of = Select("select NAME from V_GRANTEE_MEMBER_OF where MEMBER_OF = :M order by NAME",
                          {Parameter("M", T(Id(1)))});
  for (int32_t r = 0; r < of->GetRecordsCount(); ++r) groups.push_back(V2Str(of->GetValue(r, 0)));
  EXPECT_EQ(groups, (std::vector<std::string>{"admin", "all", "dev"}));
  EXPECT_EQ(Value("select count(*) from V_GRANTEE_MEMBERS where GRANTEE_PARENT = '0000000000000000000000000000000A'"), "2");

  // The system classes with their definitions, storages and class-level rights.
  for (const char* name : {"SYS$CLASS", "SYS$DATA", "SYS$GRANTEE", "SYS$SEARCH", "SYS$APP", "LOG$DEFAULT"}) {
    SCOPED_TRACE(name);
    const std::string id = Value("select ID from SYS$CLASS where NAME = :N", {Parameter("N", T(name))});
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(Value("select CLS from SYS$DATA where ID = :ID", {Parameter("ID", T(id))}), "SYS$CLASS");
    EXPECT_NE(Value("select BIN from SYS$BINARIES where ID = :ID and TYP = 0", {Parameter("ID", T(id))})
                  .find(std::string("<name>") + name + "</name>"),
              std::string::npos);
    EXPECT_EQ(Value("select STORAGE from SYS$CLASS_STORAGE where CLS = :ID", {Parameter("ID", T(id))}), kSystemID);
    EXPECT_NE(Value("select ACL from SYS$ACL where ID = :ID", {Parameter("ID", T(id))}).find("admin:Full"),
              std::string::npos);
  }
  EXPECT_EQ(Value("select ID from SYS$CLASS where NAME = 'SYS$CLASS'"), Id(0));
  EXPECT_EQ(Value("select ID from SYS$CLASS where NAME = 'SYS$DATA'"), Id(2));
  EXPECT_EQ(Value("select ID from SYS$CLASS where NAME = 'SYS$GRANTEE'"), Id(4));
  EXPECT_EQ(Value("select ID from SYS$CLASS where NAME = 'SYS$SEARCH'"), Id(5));
  EXPECT_EQ(Value("select ID from SYS$CLASS where NAME = 'SYS$APP'"), Id(12));

  // The system classes without a table of the system schema got theirs through the registry.
  for (const char* name : {"SYS$SEARCH", "LOG$DEFAULT"}) {
    EXPECT_NE(std::find(fLines.begin(), fLines.end(), std::string("Initializing ") + name + "(with no constraints)..."),
              fLines.end())
        << Lines();
    EXPECT_EQ(Rows(name), 0) << name;
  }
  EXPECT_EQ(MissingSystemSchema(), "");

  // The node starts on it, and root logs in with the new password (scrambled, as a client sends
  // it) as a member of his groups; server, which has no password, cannot.
  TKSServer& node = Server();
  node.Start();
  TRef<IGranteeService> grantees = node.GetSession()->Service()->New()->GranteeService();
  const std::vector<TRef<IData>> login = grantees->GranteeLogin("root", CryptPassword(password));
  ASSERT_EQ(login.size(), 2u);
  ASSERT_EQ(login[0]->GetRecordsCount(), 1);
  EXPECT_EQ(V2Str(login[0]->GetValueByName(0, "ID")), Id(1));
  std::vector<std::string> memberOf;
  for (int32_t r = 0; r < login[1]->GetRecordsCount(); ++r) memberOf.push_back(V2Str(login[1]->GetValueByName(r, "NAME")));
  EXPECT_EQ(memberOf, (std::vector<std::string>{"admin", "all", "dev"}));
  EXPECT_TRUE(grantees->GranteeLogin("root", CryptPassword(password + "x")).empty());
  EXPECT_TRUE(grantees->GranteeLogin("server", CryptPassword("")).empty());
  // Its registry holds every class of SYS$CLASS, each with the definition stored for it.
  TRef<IServerDataClasses> classes = node.GetDataClasses();
  EXPECT_EQ(classes->Count(), Rows("SYS$CLASS"));
  for (const char* name : {"SYS$CLASS", "SYS$DATA", "SYS$GRANTEE", "SYS$SEARCH", "SYS$APP", "LOG$DEFAULT"}) {
    SCOPED_TRACE(name);
    TRef<IDataClass> dataClass = classes->GetByName(name);
    ASSERT_TRUE(dataClass);
    EXPECT_GT(dataClass->GetFields()->Count(), 0);
    EXPECT_TRUE(dataClass->GetPrimaryStorage());
  }
  node.Stop();
}


// The client's certificates keep their files and expiry, its applications their type, icon, flags,
// address and information, and its signers and converters find their folders on a new node.
TEST_F(Installation, CertificatesKeepFilesAndTheSignersAndConvertersHaveTheirFolders) {
  ASSERT_NO_THROW(Server().EnsureSystemDatabase()) << Lines();
  EXPECT_EQ(Value("select FLAGS from SYS$CLASS where NAME = 'SYS$CERT'"), "512");
  EXPECT_NO_THROW(Select("select ID, NAME, EDAT from SYS$CERT"));
  EXPECT_NO_THROW(Select("select ID, TYP, ICON, FLAGS, URL, INFO, CATEGORY from SYS$APP"));
  // A certificate key's password is never a column that a read would answer in the clear.
  EXPECT_THROW(Select("select PWD from SYS$CERT"), std::exception);

  const struct {
    const char* Id;
    const char* Name;
    const char* Label;
  } folders[] = {{"00000000000000000000000000101000", "System.Converters", "Converters"},
                 {"00000000000000000000000000102000", "System.Signers", "Signers"}};
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder.Name);
    const std::vector<TParameterRec> id = {Parameter("ID", T(folder.Id))};
    EXPECT_EQ(Value("select CLS from SYS$DATA where ID = :ID", id), "SYS$APP");
    EXPECT_EQ(Value("select OUSR from SYS$DATA where ID = :ID", id), "0000000000000000000000000000000F");
    EXPECT_EQ(Value("select NAME from SYS$APP where ID = :ID", id), folder.Name);
    EXPECT_EQ(Value("select LABEL from SYS$APP where ID = :ID", id), folder.Label);
    EXPECT_EQ(Value("select TYP from SYS$APP where ID = :ID", id), "C");
    EXPECT_EQ(Value("select count(*) from SYS$APP where ID = :ID and PARENT is null", id), "1");
    // An application below the folder passes the key on its parent.
    const std::string child = std::string(folder.Id).replace(27, 1, "9");
    const std::vector<TParameterRec> row = {Parameter("ID", T(child)), Parameter("P", T(folder.Id)),
                                            Parameter("N", T(std::string(folder.Name) + ".pdf"))};
    ASSERT_NO_THROW(Select("insert into SYS$DATA (ID, CLS, OUSR, CUSR, MUSR) values (:ID, 'SYS$APP', :U, :U, :U)", {row[0], Parameter("U", T("0000000000000000000000000000000F"))}));
    ASSERT_NO_THROW(Select("insert into SYS$APP (ID, NAME, PARENT) values (:ID, :N, :P)", row));
    EXPECT_EQ(Value("select count(*) from SYS$APP where PARENT = :ID", id), "1");
  }

  TKSServer& node = Server();
  node.Start();
  TRef<IDataClass> certificates = node.GetDataClasses()->GetByName("SYS$CERT");
  ASSERT_TRUE(certificates);
  EXPECT_TRUE(certificates->IsDocumentClass());
  EXPECT_NE(certificates->GetFields()->ByName("EDAT"), nullptr);
  TRef<IDataClass> apps = node.GetDataClasses()->GetByName("SYS$APP");
  ASSERT_TRUE(apps);
  for (const char* name : {"TYP", "ICON", "FLAGS", "URL", "INFO"}) EXPECT_NE(apps->GetFields()->ByName(name), nullptr) << name;
  node.Stop();
}

// A client lists a document's versions over SYS$VERSION: SYS$DATA's version fields and the comment
// of the document's version table, which every user may read. It is no document class of its own,
// so it has no version or file tables (a version's files are its document's).
TEST_F(Installation, DocumentVersionsHaveTheClassEveryUserReads) {
  ASSERT_NO_THROW(Server().EnsureSystemDatabase()) << Lines();
  const std::string id = "0000000000000000000000000000001A";
  const std::vector<TParameterRec> byID = {Parameter("ID", T(id))};
  EXPECT_EQ(Value("select ID from SYS$CLASS where NAME = 'SYS$VERSION'"), id);
  EXPECT_EQ(Value("select BASE from SYS$CLASS where ID = :ID", byID), "SYS$DATA");
  EXPECT_EQ(Value("select JSNAME from SYS$CLASS where ID = :ID", byID), "DocumentVersion");
  EXPECT_EQ(Value("select FLAGS from SYS$CLASS where ID = :ID", byID), "0");
  EXPECT_EQ(Value("select CLS from SYS$DATA where ID = :ID", byID), "SYS$CLASS");
  EXPECT_EQ(Value("select STORAGE from SYS$CLASS_STORAGE where CLS = :ID", byID), kSystemID);
  EXPECT_EQ(Value("select ACL from SYS$ACL where ID = :ID", byID), "admin:Full");
  EXPECT_EQ(Value("select GRANTEE from SYS$GRANTEE_RIGHTS where ID = :ID", byID), "0000000000000000000000000000000E");
  EXPECT_EQ(Rows("SYS$VERSION"), 0);
  for (const char* table : {"SYS$VERSION$V", "SYS$VERSION$F"})
    EXPECT_THROW(Select(std::string("select count(*) from ") + table), std::exception) << table;

  TKSServer& node = Server();
  node.Start();
  TRef<IDataClass> versions = node.GetDataClasses()->GetByName("SYS$VERSION");
  ASSERT_TRUE(versions);
  EXPECT_FALSE(versions->IsDocumentClass());
  EXPECT_EQ(versions->GetRootClass()->GetName(), "SYS$DATA");
  // The columns the document service answers a version list with, but VERCD, which no client reads.
  for (const char* name : {"ID", "VER", "VERC", "VERD", "MAJOR", "MINOR", "CMNT"})
    EXPECT_NE(versions->GetNormalizedFields()->ByName(name), nullptr) << name;
  ASSERT_NE(versions->GetFields()->ByName("CMNT"), nullptr);
  EXPECT_EQ(versions->GetFields()->ByName("CMNT")->GetSize(), 255);
  node.Stop();
}

}  // namespace
}  // namespace kestrova
