// Server.SystemDatabase.h - module Server.SystemDatabase: the system database of a node. InitDB
// builds it in the database the configuration names from an installation folder (the system tables,
// the rows of SYS$META and SYS$STORAGE, the objects of the creation script, the exported rows and the
// tables of the data classes) or brings an existing one up to the system version from the folder's
// update folders; the import of exported rows (.Import), the password change of a database user
// (.Password) and what a start asks of the database before it starts a node stand beside it; the
// export of the database and of its system records with the system archive (.Export, the folder
// form the creation reads) and the seeding of an archive from an export folder (.Archive) too.
//
// A creation that stops half-way must not look installed: it writes the row kUnfinishedCreationRow
// into SYS$META beside the version and removes it only once everything ran without an error, and a
// start refuses a database that still holds it.
//
// The operations replace the server object's session list, root session and registries (through
// the preparation the server object hands in) and must not run while the node serves sessions.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Interfaces.Data.h"
#include "Common.Interfaces.DataClasses.h"
#include "Common.Types.h"
#include "Server.Export.h"
#include "Server.Interfaces.h"

namespace kestrova {

//! The version of the system database this program writes.
inline constexpr const char* kSystemDatabaseVersion = "1.3.18";
//! The installation folder beside the program; this exact text (not a path to it) selects the upgrade.
inline constexpr const char* kInstallationFolder = "dbinit";
//! The row of SYS$META that a creation writes beside the version and removes once it finished
//! without errors; its value is the version the creation wrote.
inline constexpr const char* kUnfinishedCreationRow = "creation-unfinished";

//! The number a version text stands for: the first part followed by the second written with at
//! least two digits ("1.3.18" 103, "1.10" 110, "2.0" 200); a text without "." counts as that
//! number times 100 ("2" 200). A part that is no integer raises EConvertError.
KS_SERVER_API int32_t SystemVersionNumber(const std::string& text);
//! The text of a version number: n div 100, ".", n mod 100 (103 gives "1.3").
KS_SERVER_API std::string SystemVersionText(int32_t number);

//! The statements of a creation script: the first line must hold "set term" and gives the
//! terminator; a line holding the terminator ends the statement (the rest of that line is dropped),
//! every other line is added with a line feed, "${HOST}" and "${SCHEMA}" replaced. A script whose
//! first line lacks "set term" gives none.
KS_SERVER_API std::vector<std::string> SplitCreationScript(const std::string& text, const std::string& host,
                                                           const std::string& schema);

//! The update folders of an installation folder whose version lies above the database's version,
//! lowest first, each with a trailing "/".
KS_SERVER_API std::vector<std::string> UpdateFolders(const std::string& folder, int32_t version);

//! True for a name that may become a file name and an SQL name: letters, digits, "_" and "$".
KS_SERVER_API bool IsPlainTableName(const std::string& name);

//! The fields by which an imported row of the table is matched (table names without regard to case);
//! a version table ("...$V") by "VER", a file table by "ID" and "VER", an access table by "ID" and
//! "ACSUSR".
KS_SERVER_API std::vector<std::string> ImportKeyFields(const std::string& table);

//! The classes of the registry so that each comes after its base class and after the classes its
//! rows of SYS$DEPENDENCY refer to ("CLASS_NAME" depends on "REF_CLASS_NAME"); dependencies may be nil.
KS_SERVER_API std::vector<TRef<IDataClass>> SystemClassOrder(IServerDataClasses& classes,
                                                             const TRef<IData>& dependencies);

//! The file of the data folder that a creation writes root's new password into (readable by the
//! node's user alone).
KS_SERVER_API std::string RootPasswordFile();

//! What a start finds in the database of the system storage.
enum class TSystemDatabaseState : uint8_t {
  //! No table at all: a new database to create.
  sdsEmpty,
  //! A finished system database of this version or a later one.
  sdsReady,
  //! A finished system database of an earlier version: the upgrade runs.
  sdsOlder,
  //! The creation did not finish (the row kUnfinishedCreationRow, or no version row).
  sdsUnfinished,
  //! Tables, but no SYS$META: no system database of ours.
  sdsForeign
};

//! Looks at the database of a loaded system data storage; version receives the stored version text.
KS_SERVER_API TSystemDatabaseState ReadSystemDatabaseState(IServerDataStorage& storage, std::string& version);

//! The creation, upgrade and import of one call, and the password change, on a server object.
//! Errors of a creation or an upgrade are logged and end the run, which reports "with errors";
//! nothing is raised to the caller.
class KS_SERVER_API TSystemDatabase {
public:
  //! Receives each progress line (standard output on a console process).
  using TOutput = std::function<void(const std::string& line)>;

  //! Works on the server through prepare, which drops the server object's session list, root
  //! session, registries and system storage and makes them anew (reading the configuration and
  //! adding the system storage when none is held).
  TSystemDatabase(IksServer& server, std::function<void()> prepare, TOutput output);
  ~TSystemDatabase();
  TSystemDatabase(const TSystemDatabase&) = delete;
  TSystemDatabase& operator=(const TSystemDatabase&) = delete;

  //! The password a creation gives "root"; empty (the default): a random one, shown once on the
  //! output and written to RootPasswordFile().
  void SetRootPassword(std::string password);
  //! The database name the system storage's row of SYS$STORAGE gives (empty, the default: the
  //! system data storage's own name); the first start builds an SQLite database under a
  //! temporary name and gives the configured one here.
  void SetStoredDatabaseName(std::string name);

  //! Creates the system database from the folder (absolute, or relative to the program's folder),
  //! or, for the exact text "dbinit" on a database that has a version, applies the update folders
  //! above it; overwrite decides whether an upgrade updates rows that exist. True when the run
  //! ended without errors.
  bool InitDB(const std::string& folder, bool overwrite);

  //! Changes the stored password of the user (name in any case) after checking the old one; an
  //! unknown user and a wrong password are reported on the log and the output, nothing changes.
  //! True when the password was changed. Errors of the storage raise.
  bool ChangeUserPassword(const std::string& user, const std::string& oldPassword, const std::string& newPassword);

  // ---- the import of exported rows (what the creation and the upgrade run) ---------------------
  //! Writes one row through the current transaction: inserted when no row matches its key fields,
  //! updated when one does and update is set. A row without a value for a key field is not
  //! written: an error line names the table and the row, and false comes back.
  bool WriteRow(const std::string& table, const std::vector<std::string>& keys,
                const std::vector<TParameterRec>& values, bool update);
  //! Imports the system tables that the folder's "table.list" names, in one transaction.
  void ImportTables(const std::string& folder, bool update);
  //! Imports the rows of the data classes' tables from the folder, one transaction per file.
  void ImportClassData(const std::string& folder, bool update);

  //! True once an error was met in the run.
  bool Errors() const noexcept { return fErrors; }

private:
  // The steps of a run.
  void Prepare(bool probe);
  int32_t ReadVersion();
  void Create();
  void Upgrade(int32_t version, bool overwrite);
  void WriteVersion();
  void RunScript(const std::string& folder);
  void WriteStorageRows();
  void WriteSystemSchema(TSchemaKinds kinds);
  void BuildClassOrder();
  void WriteClassSchemas(TSchemaKinds kinds, const std::string& line, bool catchErrors);
  void WriteDocumentSchemas(const TRef<IDataClass>& dataClass, TSchemaKinds kinds, std::set<std::string>& accessTables);
  void SetRootPasswordAtCreation();
  void ExecuteOnSystem(const std::string& sql);
  // Helpers.
  void Out(const std::string& line) const;
  void Error(const std::string& text, const std::string& description);
  bool ClassesBuilt();
  bool IsSystemSchemaTable(const std::string& name);
  TRef<IStorage> SystemStorage();
  TRef<IServerDataStorage> SystemDataStorage();
  TRef<IServerSession> RootSession();
  void StartTransaction();
  void CommitTransaction();

  IksServer& fServer;
  std::function<void()> fPrepare;
  TOutput fOutput;
  std::string fRootPassword;
  std::string fStoredDatabaseName;
  // The run state of one call.
  std::string fFolder;
  std::string fPrefix;
  bool fFoundVersion = false;
  bool fVersionWritten = false;
  bool fErrors = false;
  bool fSkippedClasses = false;
  TRef<ITransaction> fTransaction;
  std::vector<TRef<IDataClass>> fClasses;
  std::set<std::string> fSystemTables;
};

//! True when the database of a loaded data storage has a table of that name (letter case ignored);
//! true also for a kind whose tables cannot be listed.
KS_SERVER_API bool SystemTableExists(IServerDataStorage& storage, const std::string& table);

// ---- files of an export folder -------------------------------------------------------------------
//! The folder of an export or a seeding: absolute, or relative to the program's folder; with "/".
KS_SERVER_API std::string ExportFolderPath(const std::string& folder);
//! Makes the folder (and its parents) private to the user; raises EFCreateError when it cannot.
KS_SERVER_API void MakeExportFolder(const std::string& folder);
//! Writes the whole file in one rename, readable by the user alone.
KS_SERVER_API void WritePrivateFile(const std::string& path, std::string_view bytes);
//! Copies a file over the target in one rename (a read-only target is replaced), mode 0600.
KS_SERVER_API void CopyPrivateFile(const std::string& source, const std::string& target);
//! True for a name that may become one folder of a path: not empty, ".", "..", no "/" and no
//! control character.
KS_SERVER_API bool IsPlainFolderName(const std::string& name);

//! The folder's name of the system records that every new installation receives, and its archive.
inline constexpr const char* kSystemArchiveType = "SYSTEM";

//! The export of the system database to a folder (ExportDB), of the system records with the
//! files of the system archive to the installation folder (ExportSystem), and the seeding of a
//! node's archive from an export folder (InitArchive). They work on the registries the server
//! object holds (the caller makes them when missing) and must not run while the node serves.
//!
//! Folders and files written are private to the user (0700, 0600): a full export holds what the
//! database stores, passwords of users and storages among them. Every path built from a row or a
//! file name stays below its folder: archive identifiers are taken only as 16 characters of 0-9
//! and A-F, names of tables, classes and type folders only as plain names.
class KS_SERVER_API TDatabaseExport {
public:
  using TOutput = TSystemDatabase::TOutput;

  TDatabaseExport(IksServer& server, TOutput output);
  ~TDatabaseExport();
  TDatabaseExport(const TDatabaseExport&) = delete;
  TDatabaseExport& operator=(const TDatabaseExport&) = delete;

  //! Writes the system tables and the data classes' tables (all of them, or those the list names,
  //! letter case ignored, with the rows listed classes keep in their base classes' tables), the
  //! definitions, the creation scripts (whole export only) and the archived files of the file
  //! tables to the folder (absolute, or relative to the program's folder), and "table.list" last.
  //! Failures raise; what was written before stays, and "table.list" is not written.
  void ExportDB(const std::string& folder, const std::vector<std::string>& tables);
  //! Writes the system records (identifiers of nineteen leading zeros) of the 24 tables of the
  //! installation and the files of the system archive to "dbinit" in the program's folder, without
  //! stored passwords. A table the database lacks is listed with no file, a missing system archive
  //! copies nothing; each says so in a line. Other failures raise.
  void ExportSystem();
  //! Seeds the archive of the node's system file storage from an export folder (absolute, or
  //! relative to the program's folder): "meta" when the archive has none, the archive types found
  //! in the folder, and the archived files its file tables name. Errors are logged and reported in
  //! the last line; true when the run met none. readConfig reads the node's configuration first;
  //! prepare makes the registries and the system storage once "meta" is in place (loading the
  //! built-in archive writes a "meta" of its own).
  bool InitArchive(const std::string& folder, const std::function<void()>& readConfig, const std::function<void()>& prepare);

private:
  void Out(const std::string& line) const;
  TRef<IStorage> SystemStorage();
  TRef<IServerSession> RootSession();
  void LoadStorages();
  // True for a class without a base class whose version and file tables hold documents: a
  // document class, or one with a document class below it whose tables exist.
  bool KeepsDocuments(IServerDataClasses& classes, const TRef<IDataClass>& root);
  // The rows of a query's first result set, or an empty set.
  TRef<IData> Rows(const TRef<IQuery>& query);
  TRef<IQuery> Query(const std::string& table);
  // Writes a result set as the table's ".xml" file of the folder.
  void WriteResultSet(const std::string& folder, const std::string& table, const TRef<IData>& data);
  // The archived files a file table names, copied below the folder's "archive".
  void CopyArchivedFiles(const std::string& folder, const TRef<IData>& files);
  void ImportArchivedFiles(const std::string& folder, const std::string& root, const TRef<IData>& files);

  IksServer& fServer;
  TOutput fOutput;
  TRef<ITransaction> fTransaction;
};

}  // namespace kestrova
