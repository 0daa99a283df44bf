// Server.SystemDatabase.Export.cpp - the export of the system database to a folder of XML result
// sets (the form the creation reads back), with the definitions of the data classes and copies of
// the archived files their file tables name; and the export of the system records with the files
// of the system archive to the installation folder "dbinit".
#include "Server.SystemDatabase.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "Common.ClassDefinition.h"
#include "Common.Data.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.IniFile.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Variants.h"
#include "Server.Storage.FileStorage.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

constexpr const char* kClassName = "TDatabaseExport";

// The system tables of a database export, in the order they are written.
const char* const kExportedSystemTables[] = {"SYS$STORAGE", "SYS$CLASS_STORAGE", "SYS$DEPENDENCY", "SYS$BINARIES",
                                             "SYS$ACL", "SYS$GRANTEE_RIGHTS", "SYS$GRANTEE_RELATION", "SYS$ICON",
                                             "SYS$VIEWER", "SYS$LOCAL", "SYS$OCR", "SYS$NOTF", "SYS$SCHEDULER",
                                             "SYS$CERT"};

// The identifiers of the records the system itself supplies.
constexpr const char* kSystemRecordPattern = "0000000000000000000%";

bool Listed(const std::vector<std::string>& tables, const std::string& name) {
  return std::any_of(tables.begin(), tables.end(), [&](const std::string& t) { return SameText(t, name); });
}

[[noreturn]] void RaiseName(const std::string& method, const std::string& what, const std::string& name) {
  throw EServerError(kClassName, method, 0, esError,
                     "The " + what + " \"" + name + "\" cannot name a file: a name holds only letters, digits, \"_\" and \"$\"");
}

}  // namespace

// ---- files of an export folder ---------------------------------------------------------------

std::string ExportFolderPath(const std::string& folder) {
  return fs::path(folder).is_relative() ? Environment().ApplicationDir() + folder + "/" : WithDelimiter(folder);
}

void MakeExportFolder(const std::string& folder) {
  if (!EnsurePrivateDir(folder))
    throw EFCreateError("Cannot create the folder \"" + folder +
                        "\" private to this user (a link, a folder of another user, or no right to write its parent)");
}

void WritePrivateFile(const std::string& path, std::string_view bytes) { ReplaceFileContent(path, bytes, 0600); }

void CopyPrivateFile(const std::string& source, const std::string& target) {
  TFileStream from(source, fmOpenRead);
  // The copy takes the target's place in one rename, so a read-only file there is replaced too.
  TFileReplacement to(target, 0600);
  to.CopyFrom(from);
  to.Commit();
}

bool IsPlainFolderName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  return std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || static_cast<unsigned char>(c) < 0x20; });
}

// ---- TDatabaseExport ----------------------------------------------------------------------------

TDatabaseExport::TDatabaseExport(IksServer& server, TOutput output) : fServer(server), fOutput(std::move(output)) {}

TDatabaseExport::~TDatabaseExport() = default;

void TDatabaseExport::Out(const std::string& line) const {
  if (fOutput) fOutput(line);
}

TRef<IStorage> TDatabaseExport::SystemStorage() {
  TRef<IStorage> system = fServer.GetSystemStorage();
  if (!system)
    throw EServerError(kClassName, "Export", 0, esError,
                       "The node has no system storage: its storage registry is not built or the configuration names none.");
  return system;
}

TRef<IServerSession> TDatabaseExport::RootSession() {
  TRef<IServerSession> root = fServer.GetSession();
  if (!root) throw EServerError(kClassName, "Export", 0, esError, "The node has no root session.");
  return root;
}

void TDatabaseExport::LoadStorages() {
  // The classes name their storages; one that cannot be loaded leaves its classes without it, as
  // at a start, and the system storage is enough for the rows.
  TRef<IServerStorages> storages = fServer.GetStorages();
  if (!storages) return;
  try {
    storages->Init();
  } catch (const std::exception& e) {
    Log()->LogError("KestrovaServer: Storages.Init", e.what());
  }
}

TRef<IQuery> TDatabaseExport::Query(const std::string& table) {
  return fTransaction->Query({SystemStorage()}, table, "", true);
}

TRef<IData> TDatabaseExport::Rows(const TRef<IQuery>& query) {
  TRef<IData> data = IDataArrayHelper::First(query->Select(std::vector<std::string>{"*"}));
  if (!data) data = TRef<IData>(MakeRef<TData>().get());
  return data;
}

void TDatabaseExport::WriteResultSet(const std::string& folder, const std::string& table, const TRef<IData>& data) {
  TMemoryStream stream;
  data->SaveToStream(&stream, dsfXML);
  WritePrivateFile(folder + table + ".xml", stream.Bytes());
}

void TDatabaseExport::ExportDB(const std::string& path, const std::vector<std::string>& tables) {
  const std::string folder = ExportFolderPath(path);
  TRef<IServerDataClasses> classes = fServer.GetDataClasses();
  // Without the registry only the system tables can be written: an export that silently lacked
  // the classes' tables would be no backup.
  const bool classesNeeded =
      tables.empty() || std::any_of(tables.begin(), tables.end(), [](const std::string& t) {
        return std::none_of(std::begin(kExportedSystemTables), std::end(kExportedSystemTables),
                            [&](const char* s) { return SameText(t, s); });
      });
  if (!classes && classesNeeded)
    throw EServerError(kClassName, "ExportDB", 0, esError,
                       "The data-class registry is not built yet: the tables of the data classes cannot be exported.");

  MakeExportFolder(folder);
  Out("Exporting database to " + folder + "...");
  Out("The folder holds what the database stores, passwords of users and storages among them: keep it private.");

  // The creation scripts of every kind the installation has, so that the folder creates a
  // database on each driver.
  if (tables.empty()) {
    const std::string installation = Environment().ApplicationDir() + kInstallationFolder + "/";
    ForEachDirectoryEntry(installation, [&](const TDirectoryEntry& entry) {
      if (entry.Name.size() > 4 && entry.Name.ends_with(".sql") && IsPlainTableName(entry.Name.substr(0, entry.Name.size() - 4)) &&
          RegularFileExists(installation + entry.Name))
        CopyPrivateFile(installation + entry.Name, folder + entry.Name);
      return true;
    });
  }

  fTransaction = RootSession()->AcquireTransaction();
  std::string list;
  std::vector<std::string> found;
  for (const char* table : kExportedSystemTables) {
    if (!tables.empty() && !Listed(tables, table)) continue;
    found.emplace_back(table);
    Out(std::string("Exporting ") + table + "...");
    list += std::string(table) + "\n";
    WriteResultSet(folder, table, Rows(Query(table)));
  }

  if (classes) {
    LoadStorages();
    classes->Init();
    const TRef<IData> dependencies = Rows(Query("SYS$DEPENDENCY"));
    // The rows written so far under each table name, when a list is given: two classes sharing a
    // base class write its rows of both.
    std::map<std::string, TRef<IData>> merged;
    std::set<std::string> accessTables;
    const auto merge = [&](const std::string& name, TRef<IData> rows) {
      if (tables.empty()) return rows;
      auto [at, added] = merged.emplace(LowerAscii(name), rows);
      if (!added) at->second->Append(rows);
      return at->second;
    };
    const auto saveDefinition = [&](const TRef<IDataClass>& dataClass) {
      if (dataClass->GetName().starts_with("SYS$") || !dataClass->GetDefinition()) return;
      TMemoryStream stream;
      dataClass->GetDefinition()->SaveToStream(stream);
      WritePrivateFile(folder + dataClass->GetName() + ".def", stream.Bytes());
    };
    for (const TRef<IDataClass>& dataClass : SystemClassOrder(*classes, dependencies)) {
      const std::string name = dataClass->GetName();
      bool selected;
      if (!tables.empty())
        selected = Listed(tables, name);
      else
        // A custom class reads the rows of others; the two system classes that carry the flag
        // (SYS$DATA, SYS$CLASS) have tables of their own, without which no record is found.
        selected = !(dataClass->IsCustomClass() && !name.starts_with("SYS$")) && name != "SYS$VERSION" &&
                   name != "SYS$DSGRANTEE" && !name.starts_with("LOG$");
      if (!selected) continue;
      if (!IsPlainTableName(name)) RaiseName("ExportDB", "data class", name);
      found.push_back(name);
      Out("Exporting " + name + "...");
      list += name + "\n";
      saveDefinition(dataClass);
      WriteResultSet(folder, name, merge(name, Rows(Query(name))));

      if (!dataClass->GetBaseClass() && KeepsDocuments(*classes, dataClass)) {
        list += name + "$V\n";
        WriteResultSet(folder, name + "$V", Rows(Query(name + "$V")));
        list += name + "$F\n";
        const TRef<IData> files = Rows(Query(name + "$F"));
        CopyArchivedFiles(folder, files);
        WriteResultSet(folder, name + "$F", files);
      }
      if (dataClass->IsMonitoredUserAccess()) {
        // The access rows of every class of a chain lie in its root's table, where the data
        // operations write them; each such table is written once.
        TRef<IDataClass> root = dataClass->GetRootClass();
        const std::string access = (root ? root->GetName() : name) + "$A";
        if (!IsPlainTableName(access)) RaiseName("ExportDB", "access table", access);
        if (accessTables.insert(LowerAscii(access)).second) {
          list += access + "\n";
          WriteResultSet(folder, access, Rows(Query(access)));
        }
      }
      if (tables.empty()) continue;
      for (TRef<IDataClass> base = dataClass->GetBaseClass(); base && !Listed(tables, base->GetName());
           base = base->GetBaseClass()) {
        const std::string baseName = base->GetName();
        if (!IsPlainTableName(baseName)) RaiseName("ExportDB", "data class", baseName);
        Out("Exporting " + name + " base class " + baseName + "...");
        list += baseName + "\n";
        saveDefinition(base);
        const TRef<IData> rows =
            Rows(Query(baseName)->Join(name, "", "inner join")->On(baseName + ".ID", name + ".ID"));
        WriteResultSet(folder, baseName, merge(baseName, rows));
      }
    }
  }
  for (const std::string& table : tables)
    if (!Listed(found, table)) Out("No system table or data class is named " + table + "; nothing is exported for it.");

  fTransaction = nullptr;
  WritePrivateFile(folder + "table.list", list);
}

bool TDatabaseExport::KeepsDocuments(IServerDataClasses& classes, const TRef<IDataClass>& root) {
  if (root->IsDocumentClass()) return true;
  // The versions and files of a document class below a root that is none (the system's own
  // below SYS$DATA) lie in the root's tables, where the document operations write them.
  bool below = false;
  for (int32_t i = 0; i < classes.Count() && !below; ++i) {
    TRef<IDataClass> c = classes.Get(i);
    if (!c || !c->IsDocumentClass()) continue;
    for (TRef<IDataClass> base = c->GetBaseClass(); base && !below; base = base->GetBaseClass())
      below = base->GetID() == root->GetID() && !base->GetBaseClass();
  }
  if (!below) return false;
  TRef<IServerDataStorage> data = Supports<IServerDataStorage>(SystemStorage()->GetDataStorage());
  return !data || (SystemTableExists(*data, root->GetName() + "$V") && SystemTableExists(*data, root->GetName() + "$F"));
}

void TDatabaseExport::CopyArchivedFiles(const std::string& folder, const TRef<IData>& files) {
  if (!files || files->GetRecordsCount() == 0) return;
  const TRef<IksServerConfiguration> config = fServer.GetConfiguration();
  const std::string root = ArchiveRootDir(config ? config->FileStorageHost() : "");
  TFileDriverFileSystemConfiguration meta(root + "meta");
  TArchiveTypes& types = *meta.GetArchiveTypes();
  std::map<std::string, std::string> typeFolders;  // by type ID, the target folder once written
  for (int32_t r = 0; r < files->GetRecordsCount(); ++r) {
    const std::string id = V2Str(files->GetValueByName(r, "ARCHID"));
    if (!IsArchiveID(id)) continue;
    TArchiveType* type = types.GetByID(GetArchiveTypeIDFromID(id));
    if (!type) continue;
    auto at = typeFolders.find(type->GetID());
    if (at == typeFolders.end()) {
      if (!IsPlainFolderName(type->GetName()))
        throw EServerError(kClassName, "ExportDB", 0, esError,
                           "The archive type \"" + type->GetName() + "\" cannot name a folder of the export");
      const std::string target = folder + "archive/" + type->GetName() + "/";
      MakeExportFolder(folder + "archive/");
      MakeExportFolder(target);
      TMemIniFile ini(target + "type.date");
      ini.WriteString(type->GetName(), "ID", type->GetID());
      ini.WriteString(type->GetName(), "Name", type->GetName());
      ini.WriteInteger(type->GetName(), "DocumentsPerFolder", type->GetDocumentsPerFolder());
      WritePrivateFile(target + "type.date", ini.GetText());
      at = typeFolders.emplace(type->GetID(), target).first;
    }
    const std::string sub = GetArchiveTypeSubFolderFromID(id);
    const std::string source = ArchiveTypeDir(root, *type) + sub + "/" + id;
    if (!RegularFileExists(source)) {
      Out(Format("%s does not exist in archive. Expected location is %s", {Variant(id), Variant(source)}));
      continue;
    }
    MakeExportFolder(at->second + sub + "/");
    CopyPrivateFile(source, at->second + sub + "/" + id);
  }
}

void TDatabaseExport::ExportSystem() {
  const std::string folder = Environment().ApplicationDir() + kInstallationFolder + "/";
  fTransaction = RootSession()->AcquireTransaction();
  MakeExportFolder(folder);
  const TConditionValue::Flags none{};
  const TConditionValue::Flags field{TConditionValue::Flag::Field};
  const Variant pattern{std::string(kSystemRecordPattern)};
  const TRef<IServerDataStorage> data = Supports<IServerDataStorage>(SystemStorage()->GetDataStorage());
  std::string list;
  const auto write = [&](const std::string& table, const TRef<IQuery>& query) {
    list += table + "\n";
    // A table an installation may lack (the application tables among the last) is listed with
    // no file: the import passes over such a line.
    if (data && !SystemTableExists(*data, table)) {
      Out("The table " + table + " does not exist; it is listed without rows.");
      return;
    }
    TRef<IData> rows = Rows(query);
    // Passwords of users and storages never go into an installation every node receives.
    TStringList* fields = rows->GetFields();
    for (int32_t f = 0; fields && f < rows->GetFieldsCount(); ++f) {
      const std::string name = (*fields)[f];
      if (!SameText(name, "PWD") && !SameText(name, "DSPWD") && !SameText(name, "FSPWD")) continue;
      for (int32_t r = 0; r < rows->GetRecordsCount(); ++r) rows->SetValue(r, f, Variant());
    }
    WriteResultSet(folder, table, rows);
  };
  const auto like = [&](const std::string& table, const std::string& column) {
    return Query(table)->Where(column, coLike, pattern, none);
  };

  write("SYS$GRANTEE", like("SYS$GRANTEE", "ID"));
  write("SYS$GRANTEE_RIGHTS", like("SYS$GRANTEE_RIGHTS", "ID"));
  write("SYS$GRANTEE_RELATION", like("SYS$GRANTEE_RELATION", "GRANTEE"));
  write("SYS$DATA", like("SYS$DATA", "ID"));
  write("SYS$DATA$V", like("SYS$DATA$V", "VER"));
  write("SYS$DATA$F", like("SYS$DATA$F", "VER"));
  write("SYS$CLASS", like("SYS$CLASS", "ID")->And("NAME", coNotEqual, Variant(std::string("SYS$NODE")), none));
  {
    // Both ends of a dependency are system classes.
    const auto systemClass = [&](const std::string& column) {
      return Query("SYS$CLASS")
          ->Where("SYS$CLASS.NAME", coEqual, Variant("SYS$DEPENDENCY." + column), field)
          ->And("SYS$CLASS.ID", coLike, pattern, none);
    };
    write("SYS$DEPENDENCY",
          Query("SYS$DEPENDENCY")->WhereExists(systemClass("CLASS_NAME"))->And()->WhereExists(systemClass("REF_CLASS_NAME")));
  }
  {
    Variant storages = Variant::CreateArray(varVariant, 0, 1);
    storages.ArrayPut(0, Variant(std::string(32, '0')));
    storages.ArrayPut(1, Variant(std::string("00000000000000000000000000001000")));
    write("SYS$CLASS_STORAGE", like("SYS$CLASS_STORAGE", "CLS")->And("STORAGE", coIn, storages, none));
  }
  write("SYS$BINARIES", like("SYS$BINARIES", "ID"));
  {
    TRef<IQuery> apps = Query("SYS$APP");
    bool first = true;
    for (const char* digits : {"1", "3", "4", "5", "6", "7", "80", "9"}) {
      const Variant app(std::string(26, '0') + digits + "%");
      if (first)
        apps->Where("ID", coLike, app, none);
      else
        apps->Or("ID", coLike, app, none);
      first = false;
    }
    write("SYS$APP", apps);
  }
  write("SYS$ACL", like("SYS$ACL", "ID"));
  for (const char* table : {"SYS$ICON", "SYS$VIEWER", "SYS$LOCAL", "SYS$OCR", "SYS$NOTF", "SYS$SCHEDULER", "SYS$CERT",
                            "COUNTRY", "CURRENCY", "HOLIDAY", "DEPART", "PARTNR"})
    write(table, like(table, "ID"));
  fTransaction = nullptr;
  WritePrivateFile(folder + "table.list", list);

  // The files of the system archive.
  const TRef<IksServerConfiguration> config = fServer.GetConfiguration();
  const std::string root = ArchiveRootDir(config ? config->FileStorageHost() : "");
  std::string typeDir = root + kSystemArchiveType + "/";
  if (RegularFileExists(root + "meta")) {
    TFileDriverFileSystemConfiguration meta(root + "meta");
    if (TArchiveType* type = meta.GetArchiveTypes()->GetByName(kSystemArchiveType)) typeDir = ArchiveTypeDir(root, *type);
  }
  const std::string source = typeDir + "0000/";
  if (!DirectoryExists(source)) {
    Out("The system archive folder " + source + " does not exist; no archived file is exported.");
    return;
  }
  const std::string target = folder + "archive/" + kSystemArchiveType + "/0000/";
  MakeExportFolder(folder + "archive/");
  MakeExportFolder(folder + "archive/" + kSystemArchiveType + "/");
  MakeExportFolder(target);
  ForEachDirectoryEntry(source, [&](const TDirectoryEntry& entry) {
    // Only the names of archive identifiers: the last 8 characters of such a path are the name's.
    if (!entry.Name.starts_with("00000000") || !IsArchiveID(entry.Name) || !RegularFileExists(source + entry.Name))
      return true;
    CopyPrivateFile(source + entry.Name, target + "00000000" + entry.Name.substr(8));
    return true;
  });
}

}  // namespace kestrova
