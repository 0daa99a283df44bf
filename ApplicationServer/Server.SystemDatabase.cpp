// Server.SystemDatabase.cpp - the creation and the upgrade of the system database: the run of one
// InitDB call, the creation scripts, the version numbers and update folders, the class order, and
// what a start reads of a database.
#include "Server.SystemDatabase.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Common.Classes.TopologicalSort.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.Query.Schema.h"
#include "Common.Rtl.StringList.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Process.h"
#include "Common.Utils.Variants.h"
#include "Server.Storage.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

// Brings a node's system database to kSystemDatabaseVersion, either from nothing or step by step
// from an older version. InitDB prepares the node, reads the stored version and hands over to
// Create or Upgrade; both run a folder's script, then import its system tables, then its class
// data. The steps share state: fFolder and fPrefix describe the run, fClasses holds the order of
// the class tables, fTransaction carries imported rows, and fErrors lets a run go on after a
// failed statement and still end as failed. A creation writes tables first, then rows, then keys
// and foreign keys.
constexpr const char* kClassName = "TSystemDatabase";

// The integer of a version part: digits only.
int32_t VersionPart(const std::string& part, const std::string& text) {
  // Nine digits is the limit that keeps std::stoi within int32_t: 999999999 fits, while ten digits
  // could overflow. Signs and blanks are refused as well, so "-1" throws instead of being parsed.
  if (part.empty() || part.size() > 9 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw EConvertError("'" + text + "' is no version text: '" + part + "' is not a valid integer value");
  return std::stoi(part);
}

// Binary mode leaves line ends as they are, so a "\r" arrives here and is dropped by
// SplitCreationScript. A file that cannot be opened throws instead of passing for an empty script.
std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw EFOpenError("Cannot open the file " + path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The process-wide log levels for one run, given back afterwards.
class TLogLevelScope {
public:
  // The old levels are read before the new ones are set, and the destructor gives them back even
  // when the run is left by an exception.
  explicit TLogLevelScope(TLogLevels levels) : fRemembered(TLog::LogLevel()) { TLog::SetLogLevel(levels); }
  ~TLogLevelScope() { TLog::SetLogLevel(fRemembered); }
  // A copy would restore the remembered levels a second time, over levels set in between.
  TLogLevelScope(const TLogLevelScope&) = delete;
  TLogLevelScope& operator=(const TLogLevelScope&) = delete;

private:
  TLogLevels fRemembered;
};

// The number of tables of the database, or -1 when the kind gives no way to count them.
int64_t CountTables(IServerDataStorage& storage) {
  const std::string kind = storage.Kind();
  std::string sql;
  if (SameText(kind, "SQLite"))
    sql = "select count(*) from sqlite_master where type = 'table'";
  else if (SameText(kind, "PostgreSQL"))
    sql = "select count(*) from information_schema.tables where table_schema not in ('pg_catalog', 'information_schema')";
  else
    return -1;
  // A result without rows counts as 0, which ReadSystemDatabaseState takes for an empty database.
  // The -1 above is not 0, so there the query on SYS$META decides.
  TRef<IData> data = storage.AcquireTransaction(nullptr)->ExecuteSQL(sql, nullptr);
  return data && data->GetRecordsCount() > 0 ? V2Int64(data->GetValue(0, 0), 0) : 0;
}

}  // namespace

// ---- versions, scripts, folders ------------------------------------------------------------------

int32_t SystemVersionNumber(const std::string& text) {
  // The number is the major part followed by a minor of at least two digits: "2.5" gives 205,
  // "2.15" gives 215 and a bare "2" gives 200. Anything after a second dot is ignored, so "2.5.7"
  // is 205 too. The numbers compare in version order as long as minors stay below 100.
  const size_t dot = text.find('.');
  if (dot == std::string::npos) return VersionPart(text, text) * 100;
  const size_t next = text.find('.', dot + 1);
  const std::string major = text.substr(0, dot);
  const std::string minor = text.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1);
  // Going through the integer drops leading zeros before the padding, so "2.05" and "2.5" both end
  // as 205.
  std::string minorText = std::to_string(VersionPart(minor, text));
  if (minorText.size() < 2) minorText.insert(0, 2 - minorText.size(), '0');
  // The joined digits pass VersionPart again, so the nine-digit limit holds for the whole number:
  // major 12345678 with minor 10 would make ten digits and throws.
  return VersionPart(std::to_string(VersionPart(major, text)) + minorText, text);
}

// The minor is not padded: 205 reads "2.5" and 210 reads "2.10". SystemVersionNumber turns both
// back into the same numbers.
std::string SystemVersionText(int32_t number) { return std::to_string(number / 100) + "." + std::to_string(number % 100); }

// Cuts a script at the terminator its own first line declares; without "set term" in that line
// there are no statements at all. After "SET TERM ^ ;" the terminator is "^", and a line that
// contains it ends the statement. That line is dropped whole, so a terminator belongs on a line of
// its own.
std::vector<std::string> SplitCreationScript(const std::string& text, const std::string& host, const std::string& schema) {
  std::vector<std::string> lines;
  std::istringstream input(text);
  for (std::string line; std::getline(input, line);) {
    // With a "\r" left on the first line, the trimming below would stop at it and "SET TERM ^ ;"
    // would yield a terminator that still holds the ";" and matches no plain "^" line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  std::vector<std::string> statements;
  if (lines.empty() || LowerAscii(lines[0]).find("set term") == std::string::npos) return statements;

  // The terminator: the first line without its "set term" (any case), trimmed of blanks and ";".
  std::string terminator = lines[0];
  // The search is repeated from the start after each erase, because the positions shift. Each
  // round removes eight characters, so the loop ends.
  for (size_t at = LowerAscii(terminator).find("set term"); at != std::string::npos; at = LowerAscii(terminator).find("set term"))
    terminator.erase(at, 8);
  const auto trimmed = [](char c) { return c == ' ' || c == '\t' || c == ';'; };
  while (!terminator.empty() && trimmed(terminator.front())) terminator.erase(terminator.begin());
  while (!terminator.empty() && trimmed(terminator.back())) terminator.pop_back();

  std::string statement;
  const auto keep = [&] {
    // Blank text between two terminators, or after the last one, becomes no statement; otherwise
    // the database would be sent empty ones.
    if (statement.find_first_not_of(" \t\r\n") != std::string::npos) statements.push_back(statement);
    statement.clear();
  };
  for (size_t i = 1; i < lines.size(); ++i) {
    // An empty terminator ends no statement: the script is one statement.
    if (!terminator.empty() && lines[i].find(terminator) != std::string::npos) {
      keep();
      continue;
    }
    // The placeholders are filled in after the terminator test, so a host or schema name that
    // happens to contain the terminator cannot split a statement.
    std::string line = lines[i];
    line = ReplaceAll(ReplaceAll(std::move(line), "${HOST}", host), "${SCHEMA}", schema);
    statement += line + "\n";
  }
  // The last statement may end with the file instead of a terminator.
  keep();
  return statements;
}

std::vector<std::string> UpdateFolders(const std::string& folder, int32_t version) {
  std::vector<std::pair<int32_t, std::string>> taken;
  const std::string base = WithDelimiter(folder);
  // With an error code, a folder that cannot be opened gives an empty range, so there are simply
  // no updates instead of an exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    if (!entry.is_directory(ec)) continue;
    const std::string path = entry.path().string();
    if (!LowerAscii(entry.path().filename().string()).starts_with("update")) continue;
    // The version text: the path without the folder and "update", in lower case.
    const std::string text = LowerAscii(path).substr(LowerAscii(base).size() + 6);
    // A folder named just "update" carries no version and is passed over.
    if (text.empty()) continue;
    // "update2.5" gives 205. A name such as "updates" leaves "s", which is no version, so the
    // conversion throws and the upgrade ends before its first folder.
    const int32_t number = SystemVersionNumber(text);
    // The comparison is strict: a database at 205 does not take "update2.5" again.
    if (number > version) taken.emplace_back(number, WithDelimiter(path));
  }
  // A directory lists its entries in no fixed order, and updates build on each other. Sorting by
  // number puts "update2.9" (209) before "update2.10" (210), which sorting by text would reverse.
  std::stable_sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> folders;
  for (auto& t : taken) folders.push_back(std::move(t.second));
  return folders;
}

bool IsPlainTableName(const std::string& name) {
  // The names become parts of file paths and of table names, so dots, slashes, quotes and blanks
  // are refused. The empty name needs its own test, because all_of is true for an empty range.
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
  });
}

// Gives the fields by which WriteRow recognises a row that is already there. The named tables are
// tested before the suffixes: "SYS$DATA$F" is matched by ID and VER, while "SYS$GRANTEE" falls
// through to ID. ImportClassData keeps the same suffix rules in a table of its own, so a change to
// them has to be made in both places.
std::vector<std::string> ImportKeyFields(const std::string& table) {
  if (SameText(table, "SYS$CLASS_STORAGE")) return {"CLS", "STORAGE"};
  if (SameText(table, "SYS$DEPENDENCY")) return {"CLASS_NAME", "FIELD_NAME"};
  if (SameText(table, "SYS$GRANTEE_RELATION")) return {"GRANTEE", "GRANTEE_PARENT"};
  if (SameText(table, "SYS$GRANTEE_RIGHTS")) return {"GRANTEE", "ID"};
  if (SameText(table, "SYS$BINARIES")) return {"ID", "TYP"};
  // The version, file and access tables of a document class (those of SYS$DATA come in with the
  // system tables): a record has many versions, a version many files.
  const std::string upper = UpperAscii(table);
  // VER alone is the key here: matched by ID, a record's second version would overwrite its first.
  if (upper.ends_with("$V")) return {"VER"};
  if (upper.ends_with("$F")) return {"ID", "VER"};
  if (upper.ends_with("$A")) return {"ID", "ACSUSR"};
  return {"ID"};
}

// Orders the classes by what they need: the base class, and the classes their rows in
// SYS$DEPENDENCY refer to. Nodes are added in a first pass and dependencies in a second, because a
// class may need one that stands later in the registry.
std::vector<TRef<IDataClass>> SystemClassOrder(IServerDataClasses& classes, const TRef<IData>& dependencies) {
  TNamedTopologicalSort<TRef<IDataClass>> sort;
  std::vector<TRef<IDataClass>> all;
  for (int32_t i = 0; i < classes.Count(); ++i) {
    TRef<IDataClass> c = classes.Get(i);
    if (!c) continue;
    all.push_back(c);
    sort.AddNode(c->GetName(), c);
  }
  // Without dependency rows the base classes alone give the order.
  const int32_t rows = dependencies ? dependencies->GetRecordsCount() : 0;
  for (const TRef<IDataClass>& c : all) {
    const std::string name = c->GetName();
    std::vector<std::string> needs;
    if (TRef<IDataClass> base = c->GetBaseClass()) needs.push_back(base->GetName());
    for (int32_t r = 0; r < rows; ++r) {
      if (!SameText(V2Str(dependencies->GetValueByName(r, "CLASS_NAME")), name)) continue;
      const std::string ref = V2Str(dependencies->GetValueByName(r, "REF_CLASS_NAME"));
      // Two fields of a class may refer to the same class; the need is noted once.
      if (std::find(needs.begin(), needs.end(), ref) == needs.end()) needs.push_back(ref);
    }
    for (const std::string& need : needs) {
      // A name that is no class of the registry orders nothing.
      if (need.empty() || !classes.GetByName(need)) continue;
      // The name comes from the registry's class and not from the row, so that it is spelled as
      // the node was when it was added.
      sort.AddDependency(name, classes.GetByName(need)->GetName());
    }
  }
  std::vector<TRef<IDataClass>> ordered;
  sort.Sort(ordered);
  return ordered;
}

// Both sides are compared in upper case, because PostgreSQL folds unquoted names to lower case.
// For a kind without a known catalogue the answer is true, so true means that the table exists or
// that this cannot be told.
bool SystemTableExists(IServerDataStorage& storage, const std::string& table) {
  const std::string kind = storage.Kind();
  std::string sql;
  if (SameText(kind, "SQLite"))
    sql = "select count(*) from sqlite_master where type = 'table' and upper(name) = upper(:N)";
  else if (SameText(kind, "PostgreSQL"))
    sql = "select count(*) from information_schema.tables where upper(table_name) = upper(:N) and table_schema not in "
          "('pg_catalog', 'information_schema')";
  else
    return true;
  TRef<TParameters> params = MakeRef<TParameters>();
  params->Add("N", Variant(table));
  TRef<IData> data = storage.AcquireTransaction(nullptr)->ExecuteSQL(sql, TRef<IParameters>(params.get()));
  return data && data->GetRecordsCount() > 0 && V2Int64(data->GetValue(0, 0), 0) > 0;
}

// SetRootPasswordAtCreation writes a generated password here. The name is appended directly, so
// NodeDataDir has to end with a delimiter.
std::string RootPasswordFile() { return NodeDataDir() + "root.password"; }

// Judges a database by its table count first and by its meta rows second. The version stays empty
// for an empty or foreign database; an unfinished one may still report the version it was being
// created with.
TSystemDatabaseState ReadSystemDatabaseState(IServerDataStorage& storage, std::string& version) {
  version.clear();
  const int64_t tables = CountTables(storage);
  if (tables == 0) return TSystemDatabaseState::sdsEmpty;
  TRef<IData> meta;
  try {
    meta = storage.AcquireTransaction(nullptr)->ExecuteSQL("select NAME, VAL from SYS$META", nullptr);
  } catch (const EServerError&) {
    // Tables exist but SYS$META cannot be read. A database of a kind whose tables cannot be
    // counted also ends here when it has no SYS$META, even if it is empty. Exceptions of other
    // types pass on to the caller.
    return TSystemDatabaseState::sdsForeign;
  }
  bool unfinished = false;
  // The query sets no order, so the whole result is read before judging: the marker may come after
  // the version row.
  for (int32_t r = 0; meta && r < meta->GetRecordsCount(); ++r) {
    const std::string name = V2Str(meta->GetValueByName(r, "NAME"));
    if (name == kUnfinishedCreationRow) unfinished = true;
    if (name == "version") version = V2Str(meta->GetValueByName(r, "VAL"));
  }
  // A creation killed before its version row is no more finished than one that left its marker.
  if (unfinished || version.empty()) return TSystemDatabaseState::sdsUnfinished;
  // Numbers are compared, not texts: "2.9" is older than "2.10". A database newer than this
  // program counts as ready. A stored text that is no version throws here.
  return SystemVersionNumber(version) < SystemVersionNumber(kSystemDatabaseVersion) ? TSystemDatabaseState::sdsOlder
                                                                                  : TSystemDatabaseState::sdsReady;
}

// ---- TSystemDatabase ---------------------------------------------------------------------------------

TSystemDatabase::TSystemDatabase(IksServer& server, std::function<void()> prepare, TOutput output)
    : fServer(server), fPrepare(std::move(prepare)), fOutput(std::move(output)) {}

TSystemDatabase::~TSystemDatabase() = default;

// Has to be set before the creation reaches its end; when it is empty, SetRootPasswordAtCreation
// draws a password itself.
void TSystemDatabase::SetRootPassword(std::string password) { fRootPassword = std::move(password); }

// A name set here goes into the system storage's row in place of the connected database's name,
// and it also keeps BuildClassOrder from reloading the storages.
void TSystemDatabase::SetStoredDatabaseName(std::string name) { fStoredDatabaseName = std::move(name); }

void TSystemDatabase::Out(const std::string& line) const {
  if (fOutput) fOutput(line);
}

// Records a failure without stopping the run. Create tests the flag before it completes the
// database, and InitDB turns it into its result.
void TSystemDatabase::Error(const std::string& text, const std::string& description) {
  fErrors = true;
  Log()->LogError(text, description);
}

// The storage is asked of the server at each call and not kept, since a preparation or a reload of
// the storages may replace it.
TRef<IStorage> TSystemDatabase::SystemStorage() {
  TRef<IStorage> system = fServer.GetSystemStorage();
  if (!system)
    throw EServerError(kClassName, "InitDB", 0, esError,
                       "The node has no system storage: its storage registry is not built or the configuration names none.");
  return system;
}

TRef<IServerDataStorage> TSystemDatabase::SystemDataStorage() {
  TRef<IServerDataStorage> data = Supports<IServerDataStorage>(SystemStorage()->GetDataStorage());
  if (!data) throw EServerError(kClassName, "InitDB", 0, esError, "The system storage has no data storage.");
  return data;
}

TRef<IServerSession> TSystemDatabase::RootSession() {
  TRef<IServerSession> root = fServer.GetSession();
  if (!root) throw EServerError(kClassName, "InitDB", 0, esError, "The node has no root session.");
  return root;
}

// Tells whether the registry exists, not whether it holds classes; ImportClassData tests the count
// separately.
bool TSystemDatabase::ClassesBuilt() { return fServer.GetDataClasses() != nullptr; }

// Has to come before WriteRow, which uses fTransaction without testing it. A transaction still
// held from before is let go without a commit.
void TSystemDatabase::StartTransaction() {
  fTransaction = RootSession()->AcquireTransaction();
  fTransaction->Start();
}

void TSystemDatabase::CommitTransaction() {
  // The member is emptied before the commit, so a commit that throws leaves no used transaction
  // behind for the next step. Without an open transaction nothing happens.
  TRef<ITransaction> transaction = std::exchange(fTransaction, nullptr);
  if (transaction) transaction->Commit();
}

// Each statement gets its own transaction and is no part of fTransaction. The text goes out
// without parameters, so callers pass only text built from constants.
void TSystemDatabase::ExecuteOnSystem(const std::string& sql) {
  SystemDataStorage()->AcquireTransaction(Log())->ExecuteSQL(sql, nullptr);
}

// A leftover transaction and the cached table names are dropped first, because fPrepare may
// rebuild what they rest on. InitDB asks for the probe; the update folders and ChangeUserPassword
// do without it.
void TSystemDatabase::Prepare(bool probe) {
  fTransaction = nullptr;
  fSystemTables.clear();
  if (fPrepare) fPrepare();
  // Loading the system data storage's driver once shows at the start whether it can be reached.
  if (probe) SystemDataStorage()->AcquireTransaction(Log());
}

// Failures of the steps do not reach the caller as exceptions: they are logged, and the result is
// false. True means that no step recorded an error.
bool TSystemDatabase::InitDB(const std::string& folder, bool overwrite) {
  const TLogLevelScope levels(FindCmdLineSwitch("debug") ? TLogLevels{llError, llOperation, llInfo}
                                                          : TLogLevels{llError});
  fFolder = fs::path(folder).is_relative() ? Environment().ApplicationDir() + folder + "/" : WithDelimiter(folder);
  // The flags and the class order belong to one run; left over from an earlier one, they could
  // suppress the version row or report old errors.
  fFoundVersion = fVersionWritten = fErrors = fSkippedClasses = false;
  fClasses.clear();
  Out("Preparing database from " + fFolder + "...");
  fPrefix = "Initializing";
  try {
    Prepare(true);
    // The test uses the folder as it was passed, not the full path. Any folder other than the
    // installation folder is created from scratch, and so is an installation folder whose database
    // has no version row.
    const int32_t version = folder == kInstallationFolder ? ReadVersion() : 0;
    if (version != 0)
      Upgrade(version, overwrite);
    else
      Create();
    // An exception in the steps above skips this call, so after a broken upgrade the old version
    // stays and the next run starts from it again.
    WriteVersion();
  } catch (const std::exception& e) {
    Error(e.what(), "");
  }
  // After a failure in the middle of an import the transaction is still held; it is released here
  // without a commit.
  fTransaction = nullptr;
  Out(fPrefix + (fErrors ? " Database Done (with errors)." : " Database Done."));
  return !fErrors;
}

int32_t TSystemDatabase::ReadVersion() {
  TRef<IData> data =
      SystemDataStorage()->AcquireTransaction(nullptr)->ExecuteSQL("select VAL from SYS$META where NAME='version' ", nullptr);
  if (!data || data->GetRecordsCount() == 0) return 0;
  // Lets WriteVersion update the row that exists instead of inserting a second one.
  fFoundVersion = true;
  return SystemVersionNumber(V2Str(data->GetValue(0, 0)));
}

// Rows go in while the tables have no keys, so they may refer to rows that arrive later. Keys and
// indices follow, then the foreign keys, once the rows they point to are there. The class tables
// repeat this order after the system tables, because the class order is read from the imported
// SYS$DEPENDENCY rows.
void TSystemDatabase::Create() {
  // The system tables without keys, then the meta rows: the version, with the marker beside it
  // that only a finished creation removes.
  Out(fPrefix + " System Tables (with no constaraints)...");
  WriteSystemSchema(TSchemaKinds{sdkTable});
  ExecuteOnSystem(std::string("insert into SYS$META (NAME, VAL) values ('version', '") + kSystemDatabaseVersion + "')");
  ExecuteOnSystem("insert into SYS$META (NAME, VAL) values ('openai-auth', '')");
  ExecuteOnSystem("insert into SYS$META (NAME, VAL) values ('check-update', 'true')");
  ExecuteOnSystem(std::string("insert into SYS$META (NAME, VAL) values ('") + kUnfinishedCreationRow + "', '" +
                  kSystemDatabaseVersion + "')");
  // Keeps WriteVersion from inserting a second version row at the end of the run.
  fVersionWritten = true;

  RunScript(fFolder);
  // ImportTables skips the system storage's row, so it has to come from here. The import runs
  // afterwards with update on, so an exported row with the directory storage's ID replaces the
  // values written here.
  WriteStorageRows();
  ImportTables(fFolder, true);

  Out(fPrefix + " System Tables Keys/Indices...");
  WriteSystemSchema(TSchemaKinds{sdkPrimaryKeys, sdkUniqueKeys, sdkIndices});
  Out(fPrefix + " System Tables Constaraints...");
  WriteSystemSchema(TSchemaKinds{sdkForeignKeys});

  if (ClassesBuilt()) {
    BuildClassOrder();
    // A class whose table fails is recorded and the others go on; the later passes for keys and
    // constraints let the exception end the creation.
    WriteClassSchemas(TSchemaKinds{sdkTable}, "(with no constraints)...", true);
  }
  // Stands outside the test for the registry, because it reports the skipped classes itself.
  ImportClassData(fFolder, true);
  if (ClassesBuilt()) {
    WriteClassSchemas(TSchemaKinds{sdkPrimaryKeys, sdkUniqueKeys, sdkIndices}, " Keys/Indices...", false);
    WriteClassSchemas(TSchemaKinds{sdkForeignKeys}, " Constraints...", false);
  }

  // After a recorded error the marker row stays, so ReadSystemDatabaseState goes on reporting the
  // database as unfinished.
  if (fErrors) return;
  // Needs the imported SYS$GRANTEE rows, and comes before the marker's removal: if it throws, the
  // database still counts as unfinished.
  SetRootPasswordAtCreation();
  ExecuteOnSystem(std::string("delete from SYS$META where NAME='") + kUnfinishedCreationRow + "'");
}

// Applies the newer folders in ascending order: from 205, "update2.9" runs before "update2.10",
// and "update2.4" is left out. Each script runs before its folder's rows, which may need what it
// changes. Without overwrite, rows found by their key stay as they are and missing ones are
// inserted.
void TSystemDatabase::Upgrade(int32_t version, bool overwrite) {
  fPrefix = "Updating";
  Out("Updating System Version from " + SystemVersionText(version) + " to " + kSystemDatabaseVersion + "...");
  for (const std::string& update : UpdateFolders(fFolder, version)) {
    Prepare(false);
    RunScript(update);
    ImportTables(update, overwrite);
    ImportClassData(update, overwrite);
  }
}

// After a creation this returns at once. After an upgrade it raises the stored version to the
// program's own, even when no update folder was newer.
void TSystemDatabase::WriteVersion() {
  if (fVersionWritten) return;
  TRef<IDataDriverTransaction> transaction = SystemDataStorage()->AcquireTransaction(nullptr);
  if (fFoundVersion)
    transaction->ExecuteSQL(std::string("update SYS$META set VAL='") + kSystemDatabaseVersion + "' where NAME='version' ",
                            nullptr);
  else
    transaction->ExecuteSQL(std::string("insert into SYS$META (NAME, VAL) values ('version', '") + kSystemDatabaseVersion +
                                "')",
                            nullptr);
}

void TSystemDatabase::RunScript(const std::string& folder) {
  TRef<IServerDataStorage> data = SystemDataStorage();
  const std::string kind = LowerAscii(data->Kind());
  if (kind.empty()) return;
  // The script is chosen by the storage's kind in lower case, "sqlite.sql" for SQLite; a folder
  // without a script for that kind is no error.
  const std::string file = folder + kind + ".sql";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return;
  const TRef<IksServerConfiguration> config = fServer.GetConfiguration();
  for (const std::string& statement :
       SplitCreationScript(ReadText(file), config ? config->DataStorageHost() : "", config ? config->DataStorageUserName() : "")) {
    try {
      // Each statement has its own transaction, so one that fails is recorded and the following
      // ones still run.
      data->AcquireTransaction(Log())->ExecuteDDL(statement, nullptr);
    } catch (const std::exception& e) {
      Error(e.what(), "Error executing DDL: " + statement);
    }
  }
}

// Writes the node's own storage and the directory storage into SYS$STORAGE in one transaction.
// Both are matched by ID with update on, so rows that already exist are replaced, not doubled.
void TSystemDatabase::WriteStorageRows() {
  const TRef<IStorage> system = SystemStorage();
  const TRef<IServerDataStorage> data = SystemDataStorage();
  const TRef<IFileStorage> file = system->GetFileStorage();
  // Stored passwords stay reversible, since the node connects with them, but scrambled with the
  // deployment's key; an empty one stays empty.
  auto scrambled = [](const std::string& password) { return password.empty() ? password : CryptPassword(password); };
  auto text = [](const std::string& value) { return Variant(value); };
  const std::string name = system->GetName();
  StartTransaction();
  Out("Initializing SYS$STORAGE...");
  // A name set by SetStoredDatabaseName wins over the connected one, so a creation under a
  // temporary name records the final name. The licence count is the pool size but at least 10: a
  // pool of 4 gives 10, a pool of 25 gives 25. Without a file storage the FS fields stay empty.
  const std::vector<TParameterRec> systemRow{
      Parameter("ID", text(system->GetID())),
      Parameter("TYP", text(std::string(1, system->GetType()))),
      Parameter("NAME", text(name)),
      Parameter("LABEL", text(name)),
      Parameter("DESCRIPTION", text(name)),
      Parameter("REPLG", text("F")),
      Parameter("READONLY", text("F")),
      Parameter("OPT", text("")),
      Parameter("DSNAME", text(fStoredDatabaseName.empty() ? data->GetName() : fStoredDatabaseName)),
      Parameter("DSHOST", text(data->GetHostName())),
      Parameter("DSUSER", text(data->GetUserName())),
      Parameter("DSPWD", text(scrambled(data->GetPassword()))),
      Parameter("DSCHARSET", text(data->GetCharset())),
      Parameter("DSUTC", text("T")),
      Parameter("DSDRIVER", text(data->GetDriver())),
      Parameter("DSLICENSE_COUNT", Variant(static_cast<int32_t>(std::max<uint32_t>(10, data->GetPoolSize())))),
      Parameter("FSNAME", text(file ? file->GetName() : "")),
      Parameter("FSHOST", text(file ? file->GetHostName() : "")),
      Parameter("FSUSER", text(file ? file->GetUserName() : "")),
      Parameter("FSPWD", text(file ? scrambled(file->GetPassword()) : "")),
      Parameter("FSDRIVER", text(file ? file->GetDriver() : "")),
      Parameter("FSLICENSE_COUNT", Variant(int32_t(0)))};
  WriteRow("SYS$STORAGE", {"ID"}, systemRow, true);
  const std::vector<TParameterRec> directoryRow{Parameter("ID", text("00000000000000000000000000001000")),
                                                Parameter("TYP", text("W")),
                                                Parameter("NAME", text("DS")),
                                                Parameter("LABEL", text("Directory Services Storage")),
                                                Parameter("DESCRIPTION", text("Directory Services Storage")),
                                                Parameter("REPLG", text("F")),
                                                Parameter("READONLY", text("T")),
                                                Parameter("OPT", text("readonly,")),
                                                Parameter("DSNAME", text("")),
                                                Parameter("DSHOST", text("ldap:")),
                                                Parameter("DSUSER", text("")),
                                                Parameter("DSPWD", text("")),
                                                Parameter("DSCHARSET", text("utf8")),
                                                Parameter("DSUTC", text("T")),
                                                Parameter("DSDRIVER", text("kestrova.directoryservices")),
                                                Parameter("DSLICENSE_COUNT", Variant(int32_t(1))),
                                                Parameter("FSNAME", text("")),
                                                Parameter("FSHOST", text("")),
                                                Parameter("FSUSER", text("")),
                                                Parameter("FSPWD", text("")),
                                                Parameter("FSDRIVER", text("")),
                                                Parameter("FSLICENSE_COUNT", Variant(int32_t(0)))};
  WriteRow("SYS$STORAGE", {"ID"}, directoryRow, true);
  CommitTransaction();
}

void TSystemDatabase::WriteSystemSchema(TSchemaKinds kinds) {
  RootSession()->Service()->New()->StorageService()->SystemSchema(SystemStorage(), kinds)->Write();
}

bool TSystemDatabase::IsSystemSchemaTable(const std::string& name) {
  // The names are read at the first question and kept until Prepare clears them. They are stored
  // and looked up in lower case, so the case of a class name does not matter.
  if (fSystemTables.empty()) {
    // Without the kind of the tables every table is listed, the grantee tables that a storage
    // holds already among them.
    TRef<ISchemaReader> schema = Supports<ISchemaReader>(
        RootSession()->Service()->New()->StorageService()->SystemSchema(SystemStorage(), TSchemaKinds{sdkPrimaryKeys}));
    TRef<ISchemaTablesReader> tables = schema ? schema->TablesAlter() : nullptr;
    for (int32_t i = 0; tables && i < tables->Count(); ++i) fSystemTables.insert(LowerAscii(tables->ByIndex(i)->TableName()));
  }
  return fSystemTables.count(LowerAscii(name)) > 0;
}

// Fills fClasses, which WriteClassSchemas and ImportClassData go through. Callers test
// ClassesBuilt first, because the registry is used here without a test, and the SYS$DEPENDENCY
// rows have to be imported before.
void TSystemDatabase::BuildClassOrder() {
  // A creation under a temporary name keeps its system storage: the system row names the
  // database as configured, which a reload of the storages would turn the node to.
  if (fStoredDatabaseName.empty())
    if (TRef<IServerStorages> storages = fServer.GetStorages()) storages->Init();
  TRef<IServerDataClasses> classes = fServer.GetDataClasses();
  classes->Init();
  const std::vector<TRef<IData>> rows =
      RootSession()->AcquireTransaction()->Query({SystemStorage()}, "SYS$DEPENDENCY", "", true)->Select(std::vector<std::string>{"*"});
  fClasses = SystemClassOrder(*classes, IDataArrayHelper::First(rows));
  // Each class's definition is read before any table is written: a schema being written holds a
  // driver of the system storage, whose pool may have no second one for a definition read then.
  for (const TRef<IDataClass>& dataClass : fClasses) dataClass->GetNormalizedFields();
}

void TSystemDatabase::WriteDocumentSchemas(const TRef<IDataClass>& dataClass, TSchemaKinds kinds,
                                           std::set<std::string>& accessTables) {
  // The version and file tables of the topmost document class of a chain, and the access table of
  // a monitored class's root: a class's own schema leaves them out, and its exported rows need them.
  TRef<IStorageService> service = RootSession()->Service()->New()->StorageService();
  // The whole chain of bases is searched: if B derives from the document class A, A gets the
  // version and file tables and B gets none of its own.
  bool documentBase = false;
  for (TRef<IDataClass> base = dataClass->GetBaseClass(); base; base = base->GetBaseClass())
    documentBase = documentBase || base->IsDocumentClass();
  // Those of SYS$DATA belong to the system schema, which wrote them.
  const std::string name = dataClass->GetName();
  if (dataClass->IsDocumentClass() && !documentBase && !IsSystemSchemaTable(name + "$V"))
    service->DocumentSchema(SystemStorage(), name, kinds)->Write();
  if (!dataClass->IsMonitoredUserAccess()) return;
  // Monitored classes with a common root share one access table, named after the root. The insert
  // into accessTables succeeds for the first of them only, so the table is written once in a pass.
  TRef<IDataClass> root = dataClass->GetRootClass();
  const std::string table = root ? root->GetName() : name;
  if (IsPlainTableName(table) && !IsSystemSchemaTable(table + "$A") && accessTables.insert(LowerAscii(table)).second)
    service->AccessSchema(SystemStorage(), table, kinds)->Write();
}

void TSystemDatabase::WriteClassSchemas(TSchemaKinds kinds, const std::string& line, bool catchErrors) {
  // A new set for each call: the pass for keys has to reach the access tables again that the pass
  // for tables already wrote.
  std::set<std::string> accessTables;
  for (const TRef<IDataClass>& dataClass : fClasses) {
    const std::string name = dataClass->GetName();
    // The system schema writes the tables of its own classes; a system class of a table of its
    // own (the saved searches) gets it here like any class.
    if (name.starts_with("SYS$") && IsSystemSchemaTable(name)) continue;
    // Such a name counts as an error even when catchErrors is off, so the loop goes on but the
    // creation stays unfinished.
    if (!IsPlainTableName(name)) {
      Error("The data class " + name + " cannot name a table: a name holds only letters, digits, \"_\" and \"$\"", "");
      continue;
    }
    Out(fPrefix + " " + name + line);
    try {
      TRef<ISchema> schema = RootSession()->AcquireTransaction()->Schema(SystemStorage(), dataClass);
      // Verify compares first, and what is written is the difference for the requested kinds, so
      // the same class can go through one pass for tables and others for keys and constraints.
      schema->Difference(schema->Verify(), kinds, false)->Write();
      WriteDocumentSchemas(dataClass, kinds, accessTables);
    } catch (const std::exception& e) {
      // Without catching, the first failing class ends the loop; InitDB records the error, and the
      // steps after this pass do not run.
      if (!catchErrors) throw;
      Error(e.what(), "");
    }
  }
}

}  // namespace kestrova
