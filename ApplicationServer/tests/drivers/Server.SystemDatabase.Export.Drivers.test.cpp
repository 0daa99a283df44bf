// Server.SystemDatabase.Export.Drivers.test.cpp - the export of a system database made by the
// build's installation folder on the backend's real driver: the whole export and the export of
// listed tables with their base rows, the export of the system records with the system archive,
// the seeding of an archive from an export folder, and the round trip of a node through an export
// folder into a second, empty database (on PostgreSQL also from a SQLite node). The data classes
// stand in a registry of the tests and their tables are written by the engine's schema; their
// rows, the grantees and the archived files are written directly into the system storage.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.Query.Schema.h"
#include "Common.Rtl.IniFile.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Utils.Variants.h"
#include "DriverTest.h"
#include "FakeDataClass.h"
#include "FakeServerDataClasses.h"
#include "NodeEnvironment.h"
#include "Server.PasswordHash.h"
#include "Server.Server.h"
#include "Server.Storage.DataDriver.Transaction.h"
#include "Server.Storage.FileStorage.h"
#include "Server.SystemDatabase.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// A time of the rows, exact to the millisecond: 2025-12-09 12:34:56.789.
constexpr double kWhen = 46000.0 + (12 * 3600000.0 + 34 * 60000.0 + 56789.0) / 86400000.0;

std::string Id(const std::string& tail) { return std::string(32 - tail.size(), '0') + tail; }
Variant T(const std::string& text) { return Variant(text); }

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream input(text);
  for (std::string line; std::getline(input, line);) lines.push_back(line);
  return lines;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

size_t CountOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

uint32_t Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0xFFFFu;
}

TRef<IData> LoadXml(const std::string& path) {
  TRef<TData> data = MakeRef<TData>();
  TFileStream file(path, fmOpenRead);
  data->LoadFromStream(&file, dsfXML);
  return TRef<IData>(data.get());
}

void SaveXml(const std::string& path, const std::vector<std::string>& fields, const std::vector<std::vector<Variant>>& rows) {
  TRef<TData> data = MakeRef<TData>();
  for (const std::string& f : fields) data->GetFields()->Add(f);
  data->SetRecordsCount(static_cast<int32_t>(rows.size()));
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t f = 0; f < fields.size(); ++f) data->SetValue(static_cast<int32_t>(r), static_cast<int32_t>(f), rows[r][f]);
  TFileStream file(path, fmCreate);
  data->SaveToStream(&file, dsfXML);
}

// A value with its kind, so that a comparison tells a text from a number or a date: texts byte
// for byte, dates to the millisecond, doubles exactly.
std::string Tagged(const Variant& v) {
  if (v.IsEmpty() || v.IsNull()) return "null";
  if (v.IsString()) return "T:" + V2Str(v);
  if ((v.Type() & varTypeMask) == varDate) return "D:" + std::to_string(std::llround(V2DateTime(v) * 86400000.0));
  if (v.IsFloat()) {
    const double d = VarToDouble(v);
    uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    return "F:" + std::to_string(bits);
  }
  if (v.IsOrdinal()) return "I:" + std::to_string(V2Int64(v));
  return "?:" + V2Str(v);
}

// The rows of a result set by their key fields, each a map of upper-case field name to tagged value.
std::map<std::string, std::map<std::string, std::string>> Keyed(const TRef<IData>& data, const std::vector<std::string>& keys,
                                                                const std::set<std::string>& skipped = {}) {
  std::map<std::string, std::map<std::string, std::string>> rows;
  TStringList* fields = data->GetFields();
  for (int32_t r = 0; r < data->GetRecordsCount(); ++r) {
    std::map<std::string, std::string> row;
    for (int32_t f = 0; f < data->GetFieldsCount(); ++f) {
      const std::string name = UpperAscii((*fields)[f]);
      if (!skipped.count(name)) row[name] = Tagged(data->GetValue(r, f));
    }
    std::string key;
    for (const std::string& k : keys) key += row[UpperAscii(k)] + "|";
    rows[key] = row;
  }
  return rows;
}

//! One system database: a real driver's and the configuration that names it.
struct TNodeDatabase {
  std::string Kind;  // "sqlite" or "postgresql"
  std::unique_ptr<test::TBackend> Backend;
  TRef<TDataDriver> Driver;

  TRef<IData> Select(const std::string& sql, const std::vector<TParameterRec>& params = {}) const {
    TRef<TParameters> list = MakeRef<TParameters>();
    for (const TParameterRec& p : params) list->Add(p.Name, p.Value);
    TRef<IDataDriverTransaction> t(MakeRef<TTransaction>(Driver).get());
    return t->ExecuteSQL(sql, TRef<IParameters>(list.get()));
  }
  std::string Value(const std::string& sql, const std::vector<TParameterRec>& params = {}) const {
    TRef<IData> data = Select(sql, params);
    return data && data->GetRecordsCount() > 0 ? V2Str(data->GetValue(0, 0)) : std::string("(none)");
  }
};

//! A registry of data classes for a node: the system classes of the installation and those a test adds.
class TClasses {
public:
  TClasses() : fRegistry(MakeRef<TFakeServerDataClasses>()) {
    Add("2", "SYS$DATA", TFakeDataClass::kCustomClass);
    Add("0", "SYS$CLASS", 534528, "SYS$DATA");
    Add("4", "SYS$GRANTEE", 0);
    Add("6", "LOG$DEFAULT", 0);
    Add("12", "SYS$APP", TFakeDataClass::kDocumentClass, "SYS$DATA");
  }
  TFakeDataClass& Add(const std::string& id, const std::string& name, int32_t flags, const std::string& base = "") {
    TRef<IDataClass> added = fRegistry->Add(Id(id), base, name, name, flags, nullptr);
    auto* dataClass = dynamic_cast<TFakeDataClass*>(added.get());
    if (!base.empty()) dataClass->SetBaseClass(fRegistry->GetByName(base));
    return *dataClass;
  }
  TRef<IServerDataClasses> Registry() const { return TRef<IServerDataClasses>(fRegistry.get()); }
  TRef<IDataClass> Get(const std::string& name) const { return fRegistry->GetByName(name); }

private:
  TRef<TFakeServerDataClasses> fRegistry;
};

class ExportNode : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string drivers = fEnv.ProgramDir() + "drivers/";
    // The directory-services driver too: the registry loads the storage row every creation writes.
    for (const char* name : {"kestrova.sqlite", "kestrova.postgresql", "kestrova.directoryservices"})
      if (fs::exists(test::DriverPath(name) + ".so")) fs::create_symlink(test::DriverPath(name) + ".so", drivers + name + ".so");
    fEnv.WriteFile(drivers, "kestrova.ini", "[SQLite]\nDataFolder=" + fEnv.Folder() + "/data\n");
    for (const auto& entry : fs::directory_iterator(KS_DEFINITIONS_DIR))
      fs::copy_file(entry.path(), fEnv.ProgramDir() + entry.path().filename().string());
    // The installation folder beside the program, as the build puts it there.
    fs::copy(KS_DBINIT_DIR, fEnv.ProgramDir() + "dbinit", fs::copy_options::recursive);
    fLevels = TLog::LogLevel();
    fA = OnBackend();
    Use(fA, "archive-a");
    Install();
  }
  void TearDown() override {
    fServer.reset();
    TLog::SetLogLevel(fLevels);
  }

  //! A fresh database of the test program's backend.
  static TNodeDatabase OnBackend() {
    TNodeDatabase db;
    db.Backend = test::MakeBackend();
    db.Driver = db.Backend->Open();
    db.Kind = db.Backend->Kind() == "PostgreSQL" ? "postgresql" : "sqlite";
    return db;
  }
  //! A fresh SQLite database file of the private installation.
  TNodeDatabase OnSQLite(const std::string& name) const {
    TNodeDatabase db;
    db.Kind = "sqlite";
    fs::create_directories(fEnv.Folder() + "/data");
    db.Driver = MakeRef<TDataDriver>(test::DriverPath("kestrova.sqlite"), fEnv.Folder() + "/data/" + name, "", "", "",
                                     "UTF8", true, 2, "", std::function<void()>());
    return db;
  }

  //! The configuration names that database and an archive of the installation's folder.
  void Use(const TNodeDatabase& db, const std::string& archive) {
    fArchive = fEnv.Folder() + "/" + archive + "/";
    fEnv.WriteFile(fEnv.ConfigDir(), "server.ksc",
                   "[Server]\nDataStorageDriver=kestrova." + db.Kind + "\nDataStorageName=" + db.Driver->DatabaseName() +
                       "\nDataStorageHost=" + db.Driver->HostName() + "\nDataStorageUserName=" + db.Driver->UserName() +
                       "\nFileStorageHost=" + fArchive + "\n");
  }

  //! A new server object on the configured database with the registry, its lines collected;
  //! without `withRegistry` it has no data-class registry at all.
  TKSServer& Server(const TClasses* classes, bool withRegistry = true) {
    fServer.reset();
    TKSServerDeps parts = TKSServerDeps::DefaultDeps();
    if (!withRegistry) parts.CreateDataClasses = nullptr;
    if (classes) {
      TRef<IServerDataClasses> registry = classes->Registry();
      parts.CreateDataClasses = [registry](IksServer&) { return registry; };
    }
    fServer = std::make_unique<TKSServer>("", std::move(parts));
    fServer->SetRootPassword("export test");
    fLines.clear();
    fServer->SetAdministrationOutput([this](const std::string& line) { fLines.push_back(line); });
    return *fServer;
  }
  std::string Output() const {
    std::string text;
    for (const std::string& line : fLines) text += line + "\n";
    return text;
  }

  //! The first start's creation from the build's installation folder.
  void Install() {
    TLogTail log;
    ASSERT_TRUE(Server(nullptr).InitDB(KS_DBINIT_DIR, false)) << Output() << log.Text();
  }

  //! Writes the class's tables in the node's system storage as the engine's schema has them.
  void CreateTables(TKSServer& server, const TRef<IDataClass>& dataClass) {
    const TRef<IStorage> system = server.GetSystemStorage();
    TRef<ISchema> schema = server.GetSession()->AcquireTransaction()->Schema(system, dataClass);
    schema->Difference(schema->Verify(), kAllSchemaKinds, false)->Write();
    TRef<IStorageService> storages = server.GetSession()->Service()->New()->StorageService();
    if (dataClass->IsDocumentClass() && !dataClass->GetBaseClass()) storages->DocumentSchema(system, dataClass->GetName())->Write();
    // The access rows of a chain lie in its root's table.
    if (dataClass->IsMonitoredUserAccess() && !dataClass->GetBaseClass()) storages->AccessSchema(system, dataClass->GetName())->Write();
  }

  //! Inserts one row through the test's own connection.
  static void Insert(const TNodeDatabase& db, const std::string& table, const std::vector<TParameterRec>& values) {
    std::string names, marks;
    for (const TParameterRec& v : values) {
      names += (names.empty() ? "" : ", ") + v.Name;
      marks += (marks.empty() ? ":" : ", :") + v.Name;
    }
    db.Select("insert into " + table + " (" + names + ") values (" + marks + ")", values);
  }

  //! Archives a file of that content through the node's system file storage; its archive id.
  std::string Archive(TKSServer& server, const std::string& content) {
    const std::string path = fEnv.Folder() + "/upload-" + std::to_string(++fUploads);
    std::ofstream(path, std::ios::binary) << content;
    std::string id;
    server.GetSystemStorage()->GetFileStorage()->FileArchive(path, id);
    return id;
  }

  //! The path of an archived file below an archive root, found through its "meta".
  static std::string ArchivedPath(const std::string& root, const std::string& id) {
    TFileDriverFileSystemConfiguration meta(root + "meta");
    TArchiveType* type = meta.GetArchiveTypes()->GetByID(id.substr(0, 4));
    return type ? ArchiveTypeDir(root, *type) + id.substr(4, 4) + "/" + id : std::string("(no type)");
  }

  std::string Folder(const std::string& name) const { return fEnv.Folder() + "/" + name + "/"; }

  TNodeEnvironment fEnv;
  TNodeDatabase fA;
  std::string fArchive;
  std::unique_ptr<TKSServer> fServer;
  std::vector<std::string> fLines;
  TLogLevels fLevels;
  int fUploads = 0;
};

// ---- the whole export and the export of listed tables ----------------------------------------------------

//! A node with classes: PARTY and the two derived from it, a document class that monitors access,
//! one derived from it, a custom class, a log class and the system classes; one row each, more for
//! the base rows, and three file rows of the document class.
class ExportClasses : public ExportNode {
protected:
  void SetUp() override {
    ExportNode::SetUp();
    if (HasFatalFailure()) return;
    fClasses.Add("100", "PARTY", 0).AddField("NAME")->SetSize(100);
    fClasses.Add("101", "CUSTOMER", 0, "PARTY").AddField("RATING", TDataClassField::DataType::dtInteger);
    fClasses.Add("102", "SUPPLIER", 0, "PARTY").AddField("TERMS")->SetSize(40);
    fClasses.Add("103", "DOCS", TFakeDataClass::kDocumentClass | TFakeDataClass::kMonitoredUserAccess).AddField("TITLE")->SetSize(200);
    fClasses.Add("104", "SUBDOC", TFakeDataClass::kDocumentClass | TFakeDataClass::kMonitoredUserAccess, "DOCS").AddField("PAGES", TDataClassField::DataType::dtInteger);
    fClasses.Add("105", "ORDERVIEW", TFakeDataClass::kCustomClass);
    fClasses.Add("106", "LOG$ORDERS", 0);
    TKSServer& server = Server(&fClasses);
    // The registry's tables go in through a preparation that keeps them.
    server.ChangeUserPassword("nobody", "", "");
    for (const char* name : {"PARTY", "CUSTOMER", "SUPPLIER", "DOCS", "SUBDOC"}) CreateTables(server, fClasses.Get(name));
    for (const char* id : {"1", "2", "3"}) Insert(fA, "PARTY", {{"ID", T(Id(id))}, {"NAME", T(std::string("party ") + id)}});
    Insert(fA, "CUSTOMER", {{"ID", T(Id("1"))}, {"RATING", Variant(int32_t(5))}});
    Insert(fA, "SUPPLIER", {{"ID", T(Id("2"))}, {"TERMS", T("30 days")}});
    Insert(fA, "DOCS", {{"ID", T(Id("50"))}, {"TITLE", T("a document")}});
    Insert(fA, "DOCS$V", {{"ID", T(Id("50"))}, {"VER", T(Id("V1"))}, {"MAJOR", Variant(int32_t(1))}, {"MINOR", Variant(int32_t(0))},
                          {"VERC", T(Id("1"))}, {"VERCD", Variant::FromDate(kWhen)}});
    Insert(fA, "DOCS$A", {{"ID", T(Id("50"))}, {"ACSUSR", T(Id("1"))}, {"ACSDAT", Variant::FromDate(kWhen)},
                          {"ACSSTAT", Variant(int32_t(1))}});
    fStored = Archive(server, "the stored bytes\n");
    fGone = Archive(server, "removed afterwards");
    fs::remove(ArchivedPath(fArchive, fGone));
    int n = 0;
    for (const std::string& archid : {fStored, fGone, fStored.substr(0, 15), fStored.substr(0, 4) + "/../../../ab"})
      Insert(fA, "DOCS$F", {{"ID", T(Id("F" + std::to_string(++n)))}, {"VER", T(Id("V1"))}, {"BUILD", Variant(int32_t(1))},
                            {"ARCHID", T(archid)}});
  }

  std::vector<std::string> TableList(const std::string& folder) const { return Lines(ReadFile(folder + "table.list")); }

  TClasses fClasses;
  std::string fStored, fGone;
};

TEST_F(ExportClasses, TheWholeExportWritesEveryTableItsDefinitionsScriptsAndArchivedFilesPrivately) {
  const std::string folder = Folder("backup");
  ASSERT_NO_THROW(Server(&fClasses).ExportDB(folder, {})) << Output();
  const std::vector<std::string> list = TableList(folder);

  // The system tables first, in their order, then the classes after their bases.
  const std::vector<std::string> system{"SYS$STORAGE", "SYS$CLASS_STORAGE", "SYS$DEPENDENCY", "SYS$BINARIES", "SYS$ACL",
                                        "SYS$GRANTEE_RIGHTS", "SYS$GRANTEE_RELATION", "SYS$ICON", "SYS$VIEWER", "SYS$LOCAL",
                                        "SYS$OCR", "SYS$NOTF", "SYS$SCHEDULER", "SYS$CERT"};
  ASSERT_GE(list.size(), system.size());
  EXPECT_EQ(std::vector<std::string>(list.begin(), list.begin() + static_cast<long>(system.size())), system);
  for (const char* table : {"SYS$DATA", "SYS$CLASS", "SYS$GRANTEE", "SYS$APP", "PARTY", "CUSTOMER", "SUPPLIER", "DOCS",
                            "DOCS$V", "DOCS$F", "DOCS$A", "SUBDOC", "SYS$DATA$V", "SYS$DATA$F"})
    EXPECT_EQ(CountOf(list, table), 1u) << table << "\n" << ReadFile(folder + "table.list");
  const auto at = [&](const std::string& name) { return std::find(list.begin(), list.end(), name) - list.begin(); };
  EXPECT_LT(at("PARTY"), at("CUSTOMER"));
  EXPECT_LT(at("DOCS"), at("SUBDOC"));
  EXPECT_LT(at("SYS$DATA"), at("SYS$CLASS"));
  EXPECT_EQ(at("SYS$DATA$V"), at("SYS$DATA") + 1);
  // Left out: log classes, custom classes other than the system's own; a derived document class
  // has no version and file tables of its own: the documents of the system's application class
  // lie in those of SYS$DATA, its root; the access rows of a derived class lie in its root's table,
  // written once.
  for (const char* table : {"LOG$DEFAULT", "LOG$ORDERS", "ORDERVIEW", "SUBDOC$V", "SUBDOC$F", "SUBDOC$A", "SYS$APP$V"})
    EXPECT_EQ(CountOf(list, table), 0u) << table;
  EXPECT_EQ(LoadXml(folder + "PARTY.xml")->GetRecordsCount(), 3) << "no base walk without a list";

  // Definitions of the classes that are no system classes; the creation scripts of both kinds.
  EXPECT_TRUE(fs::exists(folder + "PARTY.def"));
  EXPECT_TRUE(fs::exists(folder + "DOCS.def"));
  EXPECT_FALSE(fs::exists(folder + "SYS$GRANTEE.def"));
  EXPECT_TRUE(fs::exists(folder + "SYS$GRANTEE.xml"));
  EXPECT_EQ(ReadFile(folder + "sqlite.sql"), ReadFile(std::string(KS_DBINIT_DIR) + "/sqlite.sql"));
  EXPECT_EQ(ReadFile(folder + "postgresql.sql"), ReadFile(std::string(KS_DBINIT_DIR) + "/postgresql.sql"));
  EXPECT_EQ(ReadFile(folder + "table.list").rfind("\xEF\xBB\xBF", 0), std::string::npos) << "no byte-order mark";

  // The archived file of the right form is copied byte for byte below its type's name; the
  // missing one is named; the 15-character one and one of the type's id followed by a path copy
  // nothing.
  const std::string type = "archive/SYSTEM/";
  EXPECT_EQ(ReadFile(folder + type + fStored.substr(4, 4) + "/" + fStored), "the stored bytes\n");
  EXPECT_FALSE(fs::exists(folder + type + fGone.substr(4, 4) + "/" + fGone));
  EXPECT_TRUE(Has(fLines, fGone + " does not exist in archive. Expected location is " + ArchivedPath(fArchive, fGone)))
      << Output();
  TMemIniFile date(folder + type + "type.date");
  EXPECT_EQ(date.ReadString("SYSTEM", "ID", ""), fStored.substr(0, 4));
  EXPECT_EQ(date.ReadString("SYSTEM", "Name", ""), "SYSTEM");
  EXPECT_EQ(date.ReadInteger("SYSTEM", "DocumentsPerFolder", 0), 16384);
  size_t copied = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder + "archive"))
    if (entry.is_regular_file() && entry.path().filename() != "type.date") ++copied;
  EXPECT_EQ(copied, 1u);
  EXPECT_EQ(LoadXml(folder + "DOCS$F.xml")->GetRecordsCount(), 4) << "every row is exported, copied or not";

  // The folder holds credentials: it is the user's alone, and the output says so.
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Mode(folder + "archive"), 0700u);
  for (const char* file : {"table.list", "PARTY.xml", "PARTY.def", "sqlite.sql"}) EXPECT_EQ(Mode(folder + file), 0600u) << file;
  EXPECT_EQ(Mode(folder + type + fStored.substr(4, 4) + "/" + fStored), 0600u);
  EXPECT_EQ(fLines.at(0), "Exporting database to " + folder + "...");
  EXPECT_NE(Output().find("passwords of users and storages"), std::string::npos) << Output();
  EXPECT_TRUE(Has(fLines, "Exporting PARTY..."));
}

TEST_F(ExportClasses, AListedTableOrClassExportsItselfAndTheBaseRowsOfListedClasses) {
  struct TCase {
    std::vector<std::string> Tables;
    std::vector<std::string> List;  // table.list
    int PartyRows;                  // rows of PARTY.xml, -1: no file
  };
  const TCase cases[] = {
      // One system table, written in lower case: nothing else, no script.
      {{"sys$acl"}, {"SYS$ACL"}, -1},
      // Two classes sharing a base that is not listed: the base twice, its file with both rows.
      {{"customer", "SUPPLIER"}, {"CUSTOMER", "PARTY", "SUPPLIER", "PARTY"}, 2},
      // A listed base stops the walk and is exported whole in its own turn.
      {{"CUSTOMER", "PARTY"}, {"PARTY", "CUSTOMER"}, 3},
      // A derived document class exports no version or file table; its access rows are its root's,
      // and its base's rows come along.
      {{"SUBDOC"}, {"SUBDOC", "DOCS$A", "DOCS"}, -1},
      // A system class gets its rows, no definition.
      {{"SYS$GRANTEE"}, {"SYS$GRANTEE"}, -1},
  };
  int n = 0;
  for (const TCase& c : cases) {
    const std::string folder = Folder("listed" + std::to_string(++n));
    ASSERT_NO_THROW(Server(&fClasses).ExportDB(folder, c.Tables)) << Output();
    EXPECT_EQ(TableList(folder), c.List) << c.Tables.front();
    EXPECT_EQ(fs::exists(folder + "PARTY.xml") ? LoadXml(folder + "PARTY.xml")->GetRecordsCount() : -1, c.PartyRows)
        << c.Tables.front();
    EXPECT_FALSE(fs::exists(folder + "sqlite.sql")) << c.Tables.front();
    EXPECT_FALSE(fs::exists(folder + "SYS$GRANTEE.def")) << c.Tables.front();
    for (const std::string& table : c.List) EXPECT_TRUE(fs::exists(folder + table + ".xml")) << table;
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) files += entry.path().extension() == ".xml" ? 1 : 0;
    EXPECT_EQ(files, std::set<std::string>(c.List.begin(), c.List.end()).size()) << c.Tables.front();
  }
  // The base rows are those of the listed classes: the customer's and the supplier's parties.
  TRef<IData> parties = LoadXml(Folder("listed2") + "PARTY.xml");
  std::set<std::string> ids;
  for (int32_t r = 0; r < parties->GetRecordsCount(); ++r) ids.insert(V2Str(parties->GetValueByName(r, "ID")));
  EXPECT_EQ(ids, (std::set<std::string>{Id("1"), Id("2")}));
  EXPECT_TRUE(fs::exists(Folder("listed2") + "PARTY.def"));
  // A name that is neither a table nor a class is said so.
  ASSERT_NO_THROW(Server(&fClasses).ExportDB(Folder("unknown"), {"NOSUCH"}));
  EXPECT_TRUE(Has(fLines, "No system table or data class is named NOSUCH; nothing is exported for it.")) << Output();
  EXPECT_EQ(ReadFile(Folder("unknown") + "table.list"), "");
}

TEST_F(ExportClasses, WithoutARegistryOnlyTheSystemTablesAreExportedAndAFailureWritesNoList) {
  // The node without a data-class registry refuses what needs it before it writes anything.
  EXPECT_THROW(Server(nullptr, false).ExportDB(Folder("none"), {}), EServerError);
  EXPECT_FALSE(fs::exists(Folder("none")));
  ASSERT_NO_THROW(Server(nullptr, false).ExportDB(Folder("acl"), {"SYS$ACL", "SYS$STORAGE"}));
  EXPECT_EQ(TableList(Folder("acl")), (std::vector<std::string>{"SYS$STORAGE", "SYS$ACL"}));

  // A class whose table is missing fails the export: what was written stays, the list does not.
  fClasses.Add("107", "NOTABLE", 0);
  EXPECT_THROW(Server(&fClasses).ExportDB(Folder("broken"), {}), EServerError);
  EXPECT_TRUE(fs::exists(Folder("broken") + "SYS$ACL.xml"));
  EXPECT_FALSE(fs::exists(Folder("broken") + "table.list"));
}

// ---- the system records ---------------------------------------------------------------------------------------

TEST_F(ExportNode, TheSystemExportWritesTheSystemRecordsOfTheTwentyFourTablesWithoutPasswords) {
  // Rows beside the installation's: system identifiers have nineteen leading zeros.
  const std::string eighteen = std::string(18, '0') + "1" + std::string(13, '0');
  const std::string nineteen = std::string(19, '0') + "1" + std::string(12, '0');
  Insert(fA, "SYS$GRANTEE", {{"ID", T(eighteen)}, {"TYP", Variant(int32_t(1))}, {"NAME", T("eighteen")}});
  Insert(fA, "SYS$GRANTEE", {{"ID", T(nineteen)}, {"TYP", Variant(int32_t(1))}, {"NAME", T("nineteen")}, {"PWD", T("secret hash")}});
  for (const std::string& id : {Id("30"), eighteen}) Insert(fA, "SYS$DATA", {{"ID", T(id)}, {"CLS", T("SYS$CLASS")}});
  Insert(fA, "SYS$CLASS", {{"ID", T(Id("30"))}, {"NAME", T("SYS$NODE")}});
  Insert(fA, "SYS$CLASS", {{"ID", T(eighteen)}, {"NAME", T("ORDERS")}});
  Insert(fA, "SYS$DEPENDENCY", {{"CLASS_NAME", T("SYS$APP")}, {"FIELD_NAME", T("ICON")}, {"REF_CLASS_NAME", T("SYS$ICON")}});
  Insert(fA, "SYS$DEPENDENCY", {{"CLASS_NAME", T("ORDERS")}, {"FIELD_NAME", T("APP")}, {"REF_CLASS_NAME", T("SYS$APP")}});
  Insert(fA, "SYS$DEPENDENCY", {{"CLASS_NAME", T("SYS$APP")}, {"FIELD_NAME", T("ORDER")}, {"REF_CLASS_NAME", T("ORDERS")}});
  for (const char* tail : {"1", "2", "80", "81", "9"}) {
    const std::string id = std::string(26, '0') + tail + std::string(6 - std::strlen(tail), '0');
    Insert(fA, "SYS$DATA", {{"ID", T(id)}, {"CLS", T("SYS$APP")}});
    Insert(fA, "SYS$APP", {{"ID", T(id)}, {"NAME", T(std::string("app") + tail)}});
  }
  const std::string archive = fArchive + "SYSTEM/0000/";
  fs::create_directories(archive);
  std::ofstream(archive + "0000000000000001", std::ios::binary) << "system file";
  std::ofstream(archive + "00000000000000X1", std::ios::binary) << "no identifier";

  const std::string dbinit = fEnv.ProgramDir() + "dbinit/";
  for (int run = 0; run < 2; ++run) {
    ASSERT_NO_THROW(Server(nullptr).ExportSystemDBAndArchive()) << Output();
    if (run == 0) {
      // A second run replaces every file, a read-only copy of an archived file too.
      ::chmod((dbinit + "archive/SYSTEM/0000/0000000000000001").c_str(), 0400);
      std::ofstream(archive + "0000000000000001", std::ios::binary | std::ios::trunc) << "system file, changed";
    }
  }
  EXPECT_EQ(Lines(ReadFile(dbinit + "table.list")),
            (std::vector<std::string>{"SYS$GRANTEE", "SYS$GRANTEE_RIGHTS", "SYS$GRANTEE_RELATION", "SYS$DATA", "SYS$DATA$V",
                                      "SYS$DATA$F", "SYS$CLASS", "SYS$DEPENDENCY", "SYS$CLASS_STORAGE", "SYS$BINARIES",
                                      "SYS$APP", "SYS$ACL", "SYS$ICON", "SYS$VIEWER", "SYS$LOCAL", "SYS$OCR", "SYS$NOTF",
                                      "SYS$SCHEDULER", "SYS$CERT", "COUNTRY", "CURRENCY", "HOLIDAY", "DEPART", "PARTNR"}));
  const auto column = [&](const std::string& table, const std::string& field) {
    std::set<std::string> values;
    TRef<IData> data = LoadXml(dbinit + table + ".xml");
    for (int32_t r = 0; r < data->GetRecordsCount(); ++r) values.insert(V2Str(data->GetValueByName(r, field)));
    return values;
  };
  const std::set<std::string> grantees = column("SYS$GRANTEE", "NAME");
  EXPECT_TRUE(grantees.count("nineteen"));
  EXPECT_FALSE(grantees.count("eighteen"));
  EXPECT_TRUE(grantees.count("root"));
  EXPECT_EQ(column("SYS$GRANTEE", "PWD"), std::set<std::string>{""}) << "no password goes into an installation";
  const std::set<std::string> classes = column("SYS$CLASS", "NAME");
  EXPECT_FALSE(classes.count("SYS$NODE"));
  EXPECT_FALSE(classes.count("ORDERS"));
  EXPECT_TRUE(classes.count("SYS$APP"));
  EXPECT_EQ(column("SYS$DEPENDENCY", "FIELD_NAME"), std::set<std::string>{"ICON"});
  std::set<std::string> apps;
  for (const std::string& id : column("SYS$APP", "ID")) apps.insert(id.substr(26, 2));
  EXPECT_EQ(apps, (std::set<std::string>{"10", "80", "90"}));
  EXPECT_EQ(column("SYS$CLASS_STORAGE", "STORAGE"), std::set<std::string>{std::string(32, '0')});
  for (const char* table : {"COUNTRY", "CURRENCY", "HOLIDAY", "DEPART", "PARTNR"}) {
    EXPECT_FALSE(fs::exists(dbinit + table + ".xml")) << table;
    EXPECT_TRUE(Has(fLines, std::string("The table ") + table + " does not exist; it is listed without rows.")) << Output();
  }
  EXPECT_EQ(ReadFile(dbinit + "archive/SYSTEM/0000/0000000000000001"), "system file, changed");
  EXPECT_FALSE(fs::exists(dbinit + "archive/SYSTEM/0000/00000000000000X1"));

  // Without the system archive's folder nothing is copied, and a line says so.
  fs::remove_all(fArchive + "SYSTEM");
  ASSERT_NO_THROW(Server(nullptr).ExportSystemDBAndArchive());
  EXPECT_TRUE(Has(fLines, "The system archive folder " + archive + " does not exist; no archived file is exported.")) << Output();
}


// ---- the round trip ---------------------------------------------------------------------------------------------

//! A node filled as its users would leave it: grantees and a group with rights and memberships, a
//! class with fields of every kind and records and one derived from it with a dependency on it, a
//! document class with two versions, files in the built-in archive and access rows, an application
//! document of the system below SYS$DATA with its file, and rights on classes and records.
class RoundTrip : public ExportNode {
protected:
  void SetUp() override {
    ExportNode::SetUp();
    if (HasFatalFailure()) return;
    TFakeDataClass& party = fClasses.Add("100", "PARTY", 0);
    party.AddField("NAME")->SetSize(100);
    party.AddField("BORN", TDataClassField::DataType::dtDateTime);
    party.AddField("SCORE", TDataClassField::DataType::dtDouble);
    party.AddField("N", TDataClassField::DataType::dtInteger);
    fClasses.Add("101", "CUSTOMER", 0, "PARTY").AddLookup("PARTNER", fClasses.Get("PARTY"))->SetSize(32);
    fClasses.Add("103", "DOCS", TFakeDataClass::kDocumentClass | TFakeDataClass::kMonitoredUserAccess | TFakeDataClass::kHasSecurity)
        .AddField("TITLE")
        ->SetSize(200);
  }

  void Fill(const TNodeDatabase& db) {
    TKSServer& server = Server(&fClasses);
    server.ChangeUserPassword("nobody", "", "");
    for (const char* name : {"PARTY", "CUSTOMER", "DOCS"}) CreateTables(server, fClasses.Get(name));
    const std::string user = Id("101"), group = Id("102");
    Insert(db, "SYS$GRANTEE", {{"ID", T(user)}, {"TYP", Variant(int32_t(1))}, {"NAME", T("zoë")}, {"LABEL", T("Zoë – «ünï» 日本")},
                               {"ENABLED", T("T")}, {"PWD", T(fUserHash)}, {"LOCKPER", Variant(int32_t(15))}});
    Insert(db, "SYS$GRANTEE", {{"ID", T(group)}, {"TYP", Variant(int32_t(2))}, {"NAME", T("clerks")}, {"ENABLED", T("T")}});
    for (const auto& [child, parent] : std::vector<std::pair<std::string, std::string>>{{user, user}, {group, group}, {user, group}})
      Insert(db, "SYS$GRANTEE_RELATION", {{"GRANTEE", T(child)}, {"GRANTEE_PARENT", T(parent)}});
    const struct {
      const char* Id;
      const char* Name;
      const char* Base;
      int32_t Flags;
    } classes[] = {{"100", "PARTY", "", 0}, {"101", "CUSTOMER", "PARTY", 0}, {"103", "DOCS", "", fClasses.Get("DOCS")->GetFlags()}};
    for (const auto& c : classes) {
      Insert(db, "SYS$DATA", {{"ID", T(Id(c.Id))}, {"CLS", T("SYS$CLASS")}});
      std::vector<TParameterRec> row{{"ID", T(Id(c.Id))}, {"NAME", T(c.Name)}, {"FLAGS", Variant(c.Flags)}};
      if (*c.Base) row.push_back({"BASE", T(c.Base)});
      Insert(db, "SYS$CLASS", row);
      Insert(db, "SYS$CLASS_STORAGE", {{"CLS", T(Id(c.Id))}, {"STORAGE", T(std::string(32, '0'))}, {"ACTV", T("T")}});
      Insert(db, "SYS$ACL", {{"ID", T(Id(c.Id))}, {"ACL", T("admin:Full;clerks:c,w")}});
    }
    Insert(db, "SYS$DEPENDENCY", {{"CLASS_NAME", T("CUSTOMER")}, {"FIELD_NAME", T("PARTNER")}, {"REF_CLASS_NAME", T("PARTY")}});
    Insert(db, "SYS$GRANTEE_RIGHTS", {{"GRANTEE", T(group)}, {"ID", T(Id("50"))}});
    Insert(db, "SYS$ACL", {{"ID", T(Id("50"))}, {"ACL", T("clerks:Full")}});

    for (int i = 1; i <= 3; ++i) {
      Insert(db, "PARTY", {{"ID", T(Id("P" + std::to_string(i)))}, {"NAME", T("Müller & Søn " + std::to_string(i))},
                           {"BORN", Variant::FromDate(kWhen + i)}, {"SCORE", Variant(0.1 * i + 0.2)}, {"N", Variant(int32_t(-i))}});
    }
    Insert(db, "CUSTOMER", {{"ID", T(Id("P1"))}, {"PARTNER", T(Id("P2"))}});
    Insert(db, "DOCS", {{"ID", T(Id("50"))}, {"TITLE", T("contract")}});
    int n = 0;
    for (const char* version : {"V1", "V2"}) {
      Insert(db, "DOCS$V", {{"ID", T(Id("50"))}, {"VER", T(Id(version))}, {"MAJOR", Variant(int32_t(1))},
                            {"MINOR", Variant(int32_t(n))}, {"VERC", T(user)}, {"VERCD", Variant::FromDate(kWhen)}});
      const std::string id = Archive(server, std::string("version ") + version + std::string(1, '\0') + "\xff binary");
      fFiles.push_back(id);
      Insert(db, "DOCS$F", {{"ID", T(Id("F" + std::to_string(++n)))}, {"VER", T(Id(version))}, {"BUILD", Variant(int32_t(n))},
                            {"NAME", T("contract.pdf")}, {"ARCHID", T(id)}, {"FSIZE", Variant(int64_t(17))}});
    }
    Insert(db, "DOCS$A", {{"ID", T(Id("50"))}, {"ACSUSR", T(user)}, {"ACSDAT", Variant::FromDate(kWhen)}, {"ACSSTAT", Variant(int32_t(2))}});
    // An application, a document of the system below SYS$DATA, with its file.
    const std::string app = std::string(26, '0') + "100001";
    Insert(db, "SYS$DATA", {{"ID", T(app)}, {"CLS", T("SYS$APP")}});
    Insert(db, "SYS$APP", {{"ID", T(app)}, {"NAME", T("an app")}});
    Insert(db, "SYS$DATA$V", {{"ID", T(app)}, {"VER", T(Id("AV1"))}, {"MAJOR", Variant(int32_t(1))}, {"MINOR", Variant(int32_t(0))},
                              {"VERC", T(user)}, {"VERCD", Variant::FromDate(kWhen)}});
    fFiles.push_back(Archive(server, "export default 1;\n"));
    Insert(db, "SYS$DATA$F", {{"ID", T(Id("AF1"))}, {"VER", T(Id("AV1"))}, {"BUILD", Variant(int32_t(1))}, {"ARCHID", T(fFiles.back())}});
  }

  //! Exports the node on from, creates the node on to from the folder and seeds its archive; then
  //! every exported table holds the same rows on both and every file is the same.
  void Check(const TNodeDatabase& from, const std::string& fromArchive, const TNodeDatabase& to) {
    const std::string folder = Folder("roundtrip");
    Use(from, fromArchive);
    ASSERT_NO_THROW(Server(&fClasses).ExportDB(folder, {})) << Output();
    Use(to, "archive-to");
    TLogTail log;
    ASSERT_TRUE(Server(&fClasses).InitDB(folder, false)) << Output() << log.Text();
    ASSERT_TRUE(Server(&fClasses).InitArchive(folder)) << Output() << log.Text();

    std::set<std::string> tables;
    for (const std::string& line : Lines(ReadFile(folder + "table.list"))) tables.insert(line);
    for (const char* table : {"SYS$GRANTEE", "SYS$DATA$V", "SYS$DATA$F", "DOCS$V", "DOCS$F", "DOCS$A", "CUSTOMER", "SYS$ACL"})
      EXPECT_TRUE(tables.count(table)) << table;
    for (const std::string& table : tables) {
      const std::vector<std::string> keys = ImportKeyFields(table);
      auto a = Keyed(from.Select("select * from " + table), keys), b = Keyed(to.Select("select * from " + table), keys);
      if (table == "SYS$STORAGE") {
        // The system storage's own row is the new node's.
        const std::string system = "T:" + std::string(32, '0') + "|";
        EXPECT_TRUE(a.erase(system) && b.erase(system)) << table;
      }
      if (table == "SYS$GRANTEE") {
        // Root gets a new password at the creation; every other user keeps his.
        const std::string root = "T:" + Id("1") + "|";
        EXPECT_NE(a[root]["PWD"], b[root]["PWD"]);
        a[root].erase("PWD");
        b[root].erase("PWD");
      }
      EXPECT_EQ(a, b) << table;
    }
    EXPECT_EQ(from.Select("select * from DOCS$V")->GetRecordsCount(), 2);
    EXPECT_EQ(to.Select("select * from PARTY")->GetRecordsCount(), 3);
    // The user logs in with her password on the new node.
    EXPECT_TRUE(VerifyPassword("her own password", to.Value("select PWD from SYS$GRANTEE where NAME = 'zoë'")));
    EXPECT_EQ(Keyed(to.Select("select * from PARTY"), {"ID"})["T:" + Id("P2") + "|"]["SCORE"],
              Tagged(Variant(0.1 * 2 + 0.2)))
        << "doubles come back exactly";
    // Every document file is the same under its archive id.
    ASSERT_EQ(fFiles.size(), 3u);
    for (const std::string& id : fFiles) {
      const std::string original = ReadFile(ArchivedPath(fEnv.Folder() + "/" + fromArchive + "/", id));
      EXPECT_FALSE(original.empty()) << id;
      EXPECT_EQ(ReadFile(ArchivedPath(fEnv.Folder() + "/archive-to/", id)), original) << id;
    }
  }

  TClasses fClasses;
  std::vector<std::string> fFiles;
  // A stored password of the one form the node writes.
  const std::string fUserHash = HashPassword("her own password");
};

TEST_F(RoundTrip, ANodeComesBackWholeThroughItsExportFolderIntoAnEmptyDatabase) {
  Fill(fA);
  TNodeDatabase to = OnBackend();
  Check(fA, "archive-a", to);
}

TEST_F(RoundTrip, ANodeOnSQLiteComesBackWholeOnTheBackend) {
  TNodeDatabase from = OnSQLite("from.db");
  Use(from, "archive-from");
  Install();
  Fill(from);
  TNodeDatabase to = OnBackend();
  Check(from, "archive-from", to);
}

TEST_F(ExportNode, TheSystemExportOfAFirstStartedNodeIsTheInstallationFolderOfAnEqualNode) {
  ASSERT_NO_THROW(Server(nullptr).ExportSystemDBAndArchive()) << Output();
  const std::string exported = Folder("exported");
  fs::copy(fEnv.ProgramDir() + "dbinit", exported, fs::copy_options::recursive);

  // The build's seed and the export agree: every seeded row comes back with its values.
  for (const std::string& table : Lines(ReadFile(std::string(KS_DBINIT_DIR) + "/table.list"))) {
    const TRef<IData> seed = LoadXml(std::string(KS_DBINIT_DIR) + "/" + table + ".xml");
    auto want = Keyed(seed, ImportKeyFields(table)), have = Keyed(LoadXml(exported + table + ".xml"), ImportKeyFields(table));
    ASSERT_EQ(want.size(), have.size()) << table;
    for (auto& [key, row] : want)
      for (auto& [field, value] : row) EXPECT_EQ(have[key][field], value) << table << " " << key << " " << field;
  }

  // A node created from the export holds the same system records, which its own export shows.
  TNodeDatabase second = OnBackend();
  Use(second, "archive-second");
  ASSERT_TRUE(Server(nullptr).InitDB(exported, false)) << Output();
  ASSERT_NO_THROW(Server(nullptr).ExportSystemDBAndArchive()) << Output();
  const std::string again = fEnv.ProgramDir() + "dbinit/";
  EXPECT_EQ(ReadFile(again + "table.list"), ReadFile(exported + "table.list"));
  for (const std::string& table : Lines(ReadFile(exported + "table.list"))) {
    if (!fs::exists(exported + table + ".xml")) {
      EXPECT_FALSE(fs::exists(again + table + ".xml")) << table;
      continue;
    }
    EXPECT_EQ(Keyed(LoadXml(again + table + ".xml"), ImportKeyFields(table)),
              Keyed(LoadXml(exported + table + ".xml"), ImportKeyFields(table)))
        << table;
  }
}

// ---- the seeding of an archive ------------------------------------------------------------------------------

class SeedArchive : public ExportNode {
protected:
  void SetUp() override {
    ExportNode::SetUp();
    if (HasFatalFailure()) return;
    fClasses.Add("103", "DOCS", TFakeDataClass::kDocumentClass);
    fFolder = Folder("seed");
    fs::create_directories(fFolder + "archive");
  }
  //! An archive configuration with those types (name, id, path).
  static void WriteMeta(const std::string& file, const std::vector<std::vector<std::string>>& types) {
    fs::create_directories(fs::path(file).parent_path());
    TFileDriverFileSystemConfiguration meta(file);
    for (const auto& t : types) {
      TArchiveType* type = meta.GetArchiveTypes()->Add(t[0]);
      type->SetID(t[1]);
      type->SetPath(t[2]);
    }
    meta.Save();
  }
  //! A file of the export folder below "archive/" (relative path), with its content.
  void Put(const std::string& relative, const std::string& content) {
    fs::create_directories(fs::path(fFolder + "archive/" + relative).parent_path());
    std::ofstream(fFolder + "archive/" + relative, std::ios::binary) << content;
  }
  //! The file table of DOCS naming those archive ids.
  void FileTable(const std::vector<std::string>& ids) {
    std::vector<std::vector<Variant>> rows;
    int n = 0;
    for (const std::string& id : ids) rows.push_back({T(Id("F" + std::to_string(++n))), T(Id("V1")), T(id)});
    SaveXml(fFolder + "DOCS$F.xml", {"ID", "VER", "ARCHID"}, rows);
  }
  static std::string TypeID(const std::string& root, const std::string& name) {
    TFileDriverFileSystemConfiguration meta(root + "meta");
    TArchiveType* type = meta.GetArchiveTypes()->GetByName(name);
    return type ? type->GetID() + "/" + std::to_string(type->GetDocumentsPerFolder()) : std::string("(none)");
  }

  TClasses fClasses;
  std::string fFolder;
};

TEST_F(SeedArchive, EachFileGoesToItsConfiguredOrNewTypeAndConflictsAndOtherNamesCopyNothing) {
  Use(fA, "seeded");
  WriteMeta(fArchive + "meta", {{"MAIN", "0001", "main"}, {"DOCS", "0002", "docs"}});
  // A read-only file in a target's place, replaced by the export's.
  fs::create_directories(fArchive + "main/0001");
  std::ofstream(fArchive + "main/0001/0001000100000002") << "old";
  ::chmod((fArchive + "main/0001/0001000100000002").c_str(), 0400);
  // The export's "meta" is not taken into a root that has one.
  WriteMeta(fFolder + "archive/meta", {{"FROMEXPORT", "0009", "fromexport"}});

  struct TFile {
    std::string Relative;  // below the export's "archive/"
    std::string Id;        // the file table's archive id
    std::string Target;    // where it is expected below the root; empty: copied nowhere
  };
  const std::vector<TFile> files{
      // A type configured under its id: into its folder, whatever the export's folder is named.
      {"OTHERNAME/0001/0001000100000001", "0001000100000001", "main/0001/0001000100000001"},
      {"OTHERNAME/0001/0001000100000002", "0001000100000002", "main/0001/0001000100000002"},
      // A name configured under another id: nothing of it is copied.
      {"DOCS/0005/0005000500000001", "0005000500000001", ""},
      // A new type whose "type.date" gives its id: into subfolders named by characters 5 to 8.
      {"NEWT/0A0B/00060A0B00000001", "00060A0B00000001", "NEWT/0A0B/00060A0B00000001"},
      // A new type without "type.date": a new id, under which the exported id finds no target.
      {"BARE/0000/0042000000000001", "0042000000000001", ""},
      // Names of 15 and 17 characters are no archived files.
      {"OTHERNAME/0001/000100010000003", "000100010000003", ""},
      {"OTHERNAME/0001/00010001000000031", "00010001000000031", ""},
      // A file no row names stays out.
      {"OTHERNAME/0001/0001000100000009", "", ""},
  };
  std::vector<std::string> ids;
  for (const TFile& f : files) {
    Put(f.Relative, "content of " + f.Relative);
    if (!f.Id.empty()) ids.push_back(f.Id);
  }
  fs::create_directories(fFolder + "archive/NEWT");
  std::ofstream(fFolder + "archive/NEWT/type.date") << "[NEWT]\nID=0006\nName=NEWT\nDocumentsPerFolder=100\n";
  FileTable(ids);

  TLogTail log;
  ASSERT_TRUE(Server(&fClasses).InitArchive(fFolder)) << Output() << log.Text();
  EXPECT_EQ(fLines.front(), "Initializing Archive...");
  EXPECT_EQ(fLines.back(), "Initializing Archive Done.");
  EXPECT_TRUE(Has(fLines, "Archive type DOCS (ID:0005) already exists in the system as DOCS (ID:0002)")) << Output();

  for (const TFile& f : files) {
    if (f.Target.empty()) continue;
    EXPECT_EQ(ReadFile(fArchive + f.Target), "content of " + f.Relative) << f.Relative;
  }
  size_t copied = 0;
  for (const auto& entry : fs::recursive_directory_iterator(fArchive))
    if (entry.is_regular_file() && entry.path().filename() != "meta") ++copied;
  EXPECT_EQ(copied, 3u) << "only the three files with a target";
  EXPECT_EQ(TypeID(fArchive, "NEWT"), "0006/100");
  EXPECT_NE(TypeID(fArchive, "BARE"), "(none)");
  EXPECT_NE(TypeID(fArchive, "BARE").substr(0, 4), "0042");
  EXPECT_EQ(TypeID(fArchive, "DOCS"), "0002/16384") << "the configured type stays as it is";
  EXPECT_EQ(TypeID(fArchive, "FROMEXPORT"), "(none)");
  EXPECT_EQ(Mode(fArchive + "NEWT/0A0B/00060A0B00000001"), 0600u);
}

TEST_F(SeedArchive, ARootWithoutMetaTakesTheExportsAndAnErrorEndsTheRunWithErrors) {
  Use(fA, "fresh");
  WriteMeta(fFolder + "archive/meta", {{"FROMEXPORT", "0009", "fromexport"}});
  Put("FROMEXPORT/0000/0009000000000001", "exported");
  FileTable({"0009000000000001"});
  ASSERT_TRUE(Server(&fClasses).InitArchive(fFolder)) << Output();
  EXPECT_EQ(TypeID(fArchive, "FROMEXPORT"), "0009/16384");
  EXPECT_EQ(ReadFile(fArchive + "fromexport/0000/0009000000000001"), "exported");

  // A file table that cannot be read ends the run; so does a node without a data-class registry.
  std::ofstream(fFolder + "DOCS$F.xml", std::ios::trunc) << "<no result set";
  EXPECT_FALSE(Server(&fClasses).InitArchive(fFolder));
  EXPECT_EQ(fLines.back(), "Initializing Archive Done (with errors).");
  EXPECT_FALSE(Server(nullptr, false).InitArchive(fFolder));
  EXPECT_EQ(fLines, (std::vector<std::string>{"Initializing Archive...", "Initializing Archive Done (with errors)."}));
}

}  // namespace
}  // namespace kestrova
