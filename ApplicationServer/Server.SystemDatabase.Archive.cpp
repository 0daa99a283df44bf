// Server.SystemDatabase.Archive.cpp - the seeding of a node's built-in archive from an export
// folder: the archive's "meta" when it has none, the archive types the folder brings, and the
// archived files the exported file tables of the data classes name, each into its type's folder.
#include "Server.SystemDatabase.h"

#include <filesystem>
#include <map>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Log.h"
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

// The archived files below a folder: every regular file whose name is an archive identifier, at
// any depth; links are never followed, so nothing outside the folder is taken.
void ScanArchivedFiles(const std::string& dir, const std::function<void(const std::string& path, const std::string& id)>& take) {
  ForEachDirectoryEntry(dir, [&](const TDirectoryEntry& entry) {
    const std::string path = dir + entry.Name;
    if (entry.IsDirectory())
      ScanArchivedFiles(path + "/", take);
    else if (entry.IsRegular() && IsArchiveID(entry.Name))
      take(path, entry.Name);
    return true;
  });
}

}  // namespace

// Returns true when no exception reached the catch below. ImportArchivedFiles catches its own
// exceptions and reports them through Out, so a file it could not copy leaves the result true.
// Both callbacks may be empty.
bool TDatabaseExport::InitArchive(const std::string& path, const std::function<void()>& readConfig,
                                  const std::function<void()>& prepare) {
  bool errors = false;
  Out("Initializing Archive...");
  try {
    // Comes first because the archive root is worked out from the configuration read a few lines
    // down.
    if (readConfig) readConfig();
    const std::string folder = ExportFolderPath(path);
    const TRef<IksServerConfiguration> config = fServer.GetConfiguration();
    const std::string root = ArchiveRootDir(config ? config->FileStorageHost() : "");
    MakeExportFolder(root);
    // A meta already in the root stays as it is, so the node keeps the archive types it has.
    // ExportDB writes no archive/meta, only a type.date per type folder, and for such an export
    // the types are added in ImportArchivedFiles.
    if (!EntryExists(root + "meta") && RegularFileExists(folder + "archive/meta")) CopyPrivateFile(folder + "archive/meta", root + "meta");
    if (prepare) prepare();

    TRef<IServerDataClasses> classes = fServer.GetDataClasses();
    // The exception is caught below in this method: the caller gets false and a log entry.
    if (!classes)
      throw EServerError(kClassName, "InitArchive", 0, esError,
                         "The data-class registry is not built yet: the file tables of the data classes cannot be read.");
    LoadStorages();
    classes->Init();
    for (int32_t i = 0; i < classes->Count(); ++i) {
      const std::string name = classes->Get(i)->GetName();
      // The name becomes part of a path, so a class whose name is not a plain table name is passed
      // over.
      if (!IsPlainTableName(name)) continue;
      const std::string file = folder + name + "$F.xml";
      // Not every class has a file table in the export; one without it has nothing to import.
      if (!RegularFileExists(file)) continue;
      TRef<TData> data = MakeRef<TData>();
      {
        TFileStream stream(file, fmOpenRead);
        data->LoadFromStream(&stream, dsfXML);
      }
      ImportArchivedFiles(folder, root, TRef<IData>(data.get()));
    }
  } catch (const std::exception& e) {
    errors = true;
    Log()->LogError(e.what(), "");
  }
  Out(errors ? "Initializing Archive Done (with errors)." : "Initializing Archive Done.");
  return !errors;
}

// Runs once per file table and reads meta anew each time, so types saved for an earlier table are
// found here by their ID.
void TDatabaseExport::ImportArchivedFiles(const std::string& folder, const std::string& root, const TRef<IData>& files) {
  try {
    TFileDriverFileSystemConfiguration meta(root + "meta");
    TArchiveTypes& types = *meta.GetArchiveTypes();

    // The files of the folder, by archive id; the type folders, by type id (the first stays).
    std::map<std::string, std::string> sourceFiles, sourceTypeNames, sourceTypeFolders;
    ScanArchivedFiles(folder + "archive/", [&](const std::string& file, const std::string& id) {
      // The type folder lies two levels above the file: archive/Scans/0000/0005000000000001 gives
      // archive/Scans, hence the type name Scans.
      const fs::path typeFolder = fs::path(file).parent_path().parent_path();
      sourceFiles.emplace(id, file);
      sourceTypeNames.emplace(GetArchiveTypeIDFromID(id), typeFolder.filename().string());
      sourceTypeFolders.emplace(GetArchiveTypeIDFromID(id), typeFolder.string());
    });

    bool changed = false;
    for (const auto& [typeID, typeName] : sourceTypeNames) {
      // A type the node knows by ID is used as it stands, even if its name differs from the
      // folder's.
      if (types.GetByID(typeID)) continue;
      if (TArchiveType* named = types.GetByName(typeName)) {
        Out(Format("Archive type %s (ID:%s) already exists in the system as %s (ID:%s)",
                   {Variant(typeName), Variant(typeID), Variant(named->GetName()), Variant(named->GetID())}));
        // The name belongs to a type with another ID, so this folder's files are dropped from the
        // import. The closing slash keeps the prefix for Scan from matching files below Scans.
        const std::string prefix = sourceTypeFolders[typeID] + "/";
        for (auto it = sourceFiles.begin(); it != sourceFiles.end();)
          it = it->second.starts_with(prefix) ? sourceFiles.erase(it) : std::next(it);
        continue;
      }
      // The name comes from the export and will name a folder in the archive, so it is checked
      // before the type is added.
      if (!IsPlainFolderName(typeName))
        throw EServerError(kClassName, "InitArchive", 0, esError, "The folder \"" + typeName + "\" cannot name an archive type");
      TArchiveType* added = types.Add(typeName);
      const std::string dateFile = sourceTypeFolders[typeID] + "/type.date";
      if (RegularFileExists(dateFile)) {
        TMemIniFile ini(dateFile);
        // The section is named after the folder; a missing ID key falls back to the type ID taken
        // from the file identifiers.
        const std::string id = ini.ReadString(typeName, "ID", typeID);
        // The type's ID heads its archive identifiers.
        if (!IsArchiveID(id + "000000000000") || id.size() != 4)
          throw EServerError(kClassName, "InitArchive", 0, esError,
                             "The archive type " + typeName + " of " + dateFile + " has the id \"" + id + "\", which is not four digits");
        added->SetID(id);
        added->SetName(ini.ReadString(typeName, "Name", typeName));
        added->SetDocumentsPerFolder(ini.ReadInteger(typeName, "DocumentsPerFolder", TArchiveType::kDefaultDocumentsPerFolder));
      }
      changed = true;
    }
    // Saved before the first copy, so that meta knows a type before files arrive in its folder. An
    // exception in the loop above skips this call and all the copying.
    if (changed) meta.Save();

    for (int32_t r = 0; r < files->GetRecordsCount(); ++r) {
      const std::string id = V2Str(files->GetValueByName(r, "ARCHID"));
      // Only an archive identifier may name a file of the archive.
      if (!IsArchiveID(id)) continue;
      TArchiveType* type = types.GetByID(GetArchiveTypeIDFromID(id));
      const auto source = sourceFiles.find(id);
      // Rows whose type or source file is unknown are skipped silently, among them those of a type
      // dropped above.
      if (!type || source == sourceFiles.end() || !sourceTypeFolders.count(GetArchiveTypeIDFromID(id))) continue;
      try {
        // The file was there during the scan but may have gone since.
        if (!RegularFileExists(source->second)) {
          Out(Format("%s does not exist in archive. Expected location is %s", {Variant(id), Variant(source->second)}));
          continue;
        }
        // The target follows the node's own type folder and the identifier, not the layout of the
        // export. CopyPrivateFile replaces a file already there, so a repeated import is harmless.
        const std::string target = ArchiveTypeDir(root, *type) + GetArchiveTypeSubFolderFromID(id) + "/";
        MakeExportFolder(target);
        CopyPrivateFile(source->second, target + id);
      } catch (const std::exception& e) {
        // A failed copy costs only this file; the loop goes on with the next row.
        Out(Format("Error exporting %s: %s", {Variant(id), Variant(std::string(e.what()))}));
      }
    }
  } catch (const std::exception& e) {
    // Ends the import of this file table only; InitArchive continues with the next class.
    Out(Format("Error exporting: %s", {Variant(std::string(e.what()))}));
  }
}

}  // namespace kestrova
