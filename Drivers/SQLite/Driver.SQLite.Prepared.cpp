// Driver.SQLite.Prepared.cpp - prepared transactions on SQLite, which has none of its own. A
// distributed run records its changes with SQLite's session extension. To prepare it, the
// recorded changes are written and flushed beside the database ("<file>-prepared-<id>") and a
// marker row of the id goes into the table KS$PREPARED inside the still open transaction; the
// commit then makes the changes and the marker durable at once, and removes the file.
//
// Whoever finds the file later (the engine's recovery after a crash, or its retry after a failed
// commit) learns from the marker whether the commit happened: with the marker, nothing is left to
// do; without it, the transaction was lost and committing applies the saved changes again, marker
// included, in one transaction. Rolling back drops the file. A marker outlives its file and is
// removed by the next prepare on the database. A process killed while it wrote the file leaves it
// under a temporary name ("<file>-prepared-<id>.tmp"): the next listing under a prefix of that id
// (the engine's recovery) removes it, as one no process holds locked.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "Driver.SQLite.h"

namespace kestrova::driver::sqlite {

using namespace support;

namespace {

constexpr const char* kMarkerTable = "KS$PREPARED";
constexpr const char* kInfix = "-prepared-";

// The session meets each changed table once, inside SQLite's own call: nothing may throw here.
int NoteTable(void* context, const char* table) noexcept {
  auto* tx = static_cast<TSQLiteTransaction*>(context);
  try {
    tx->Tables.emplace_back(table ? table : "");
  } catch (...) {
    tx->TablesIncomplete = true;
  }
  return 1;
}

// The database's schema version, through the statement the connection keeps for it: every
// distributed run reads it at its start (a server transaction's writes all start so), and
// parsing the pragma anew each time was about 2% of the node's CPU time for a single-row add.
bool SchemaVersionOf(TSQLiteDriver& d, int64_t& value, std::string& error) {
  if (!d.SchemaVersionStmt && sqlite3_prepare_v2(d.Db, "PRAGMA schema_version", -1, &d.SchemaVersionStmt, nullptr) !=
                                  SQLITE_OK) {
    error = sqlite3_errmsg(d.Db);
    sqlite3_finalize(d.SchemaVersionStmt);
    d.SchemaVersionStmt = nullptr;
    return false;
  }
  const bool row = sqlite3_step(d.SchemaVersionStmt) == SQLITE_ROW;
  if (row) value = sqlite3_column_int64(d.SchemaVersionStmt, 0);
  // After a failed step the reset gives the connection the statement's message.
  sqlite3_reset(d.SchemaVersionStmt);
  if (!row) error = sqlite3_errmsg(d.Db);
  return row;
}

// Runs a statement with one text parameter; with rows, whether it gave one.
bool RunWithText(sqlite3* db, const std::string& sql, const std::string& text, bool* hasRow, std::string& error) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    return false;
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> finalize(stmt, &sqlite3_finalize);
  sqlite3_bind_text(stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    error = sqlite3_errmsg(db);
    return false;
  }
  if (hasRow) *hasRow = rc == SQLITE_ROW;
  return true;
}

bool MarkerTableExists(sqlite3* db, bool& exists, std::string& error) {
  return RunWithText(db, "select 1 from sqlite_schema where type = 'table' and name = ?", kMarkerTable, &exists, error);
}

bool HasMarker(sqlite3* db, const std::string& id, bool& found, std::string& error) {
  bool table = false;
  if (!MarkerTableExists(db, table, error)) return false;
  found = false;
  return !table || RunWithText(db, std::string("select 1 from ") + kMarkerTable + " where GID = ?", id, &found, error);
}

bool WriteMarker(sqlite3* db, const std::string& id, std::string& error) {
  return Exec(db,
              std::string("CREATE TABLE IF NOT EXISTS ") + kMarkerTable + " (GID VARCHAR(200) NOT NULL PRIMARY KEY)",
              error) &&
         RunWithText(db, std::string("insert into ") + kMarkerTable + " (GID) values (?)", id, nullptr, error);
}

std::string PreparedFile(const std::string& database, const std::string& id) { return database + kInfix + id; }

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Flushes the folder that holds path, so that a file made or renamed in it stays.
void SyncFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes the bytes under path whole or not at all: a temporary file, flushed, renamed, the folder
// flushed. The temporary file is locked while it is written, so that the listing of a recovery
// tells one being written from one a killed process left.
bool WriteWhole(const std::string& path, const void* data, size_t size, std::string& error) {
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "Cannot create " + temporary + ": " + std::strerror(errno);
    return false;
  }
  ::flock(fd, LOCK_EX);
  const char* p = static_cast<const char*>(data);
  size_t left = size;
  bool ok = true;
  while (ok && left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) p += n, left -= static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    error = "Cannot write " + path + ": " + std::strerror(saved ? saved : errno);
    ::unlink(temporary.c_str());
    return false;
  }
  SyncFolder(path);
  return true;
}

bool ReadWhole(const std::string& path, std::string& bytes, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "Cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  bytes.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "Cannot read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// Removes the markers whose files are gone: those transactions are over. Inside a transaction.
bool PurgeMarkers(TSQLiteDriver& d, const std::string& database, std::string& error) {
  bool table = false;
  if (!MarkerTableExists(d.Db, table, error)) return false;
  if (!table) return true;
  std::vector<std::string> finished;
  {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(d.Db, (std::string("select GID from ") + kMarkerTable).c_str(), -1, &stmt, nullptr) !=
        SQLITE_OK) {
      error = sqlite3_errmsg(d.Db);
      return false;
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> finalize(stmt, &sqlite3_finalize);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const char* id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      if (id && !Exists(PreparedFile(database, id))) finished.emplace_back(id);
    }
  }
  for (const std::string& id : finished)
    if (!RunWithText(d.Db, std::string("delete from ") + kMarkerTable + " where GID = ?", id, nullptr, error))
      return false;
  return true;
}

// The changes of a prepared transaction applied again: a row changed meanwhile takes the values
// of the transaction, which was committed; a row that is gone stays gone; a constraint that
// fails ends the application.
int OnConflict(void*, int conflict, sqlite3_changeset_iter*) noexcept {
  switch (conflict) {
    case SQLITE_CHANGESET_DATA:
    case SQLITE_CHANGESET_CONFLICT: return SQLITE_CHANGESET_REPLACE;
    case SQLITE_CHANGESET_NOTFOUND: return SQLITE_CHANGESET_OMIT;
    default: return SQLITE_CHANGESET_ABORT;
  }
}

}  // namespace

std::string DatabaseFile(TSQLiteDriver& driver) {
  const char* file = driver.Db ? sqlite3_db_filename(driver.Db, "main") : nullptr;
  return file ? file : "";
}

bool StartRecording(TSQLiteTransaction& tx, std::string& error) {
  sqlite3* db = tx.Driver->Db;
  if (DatabaseFile(*tx.Driver).empty()) {
    error = "A database in memory cannot prepare a transaction";
    return false;
  }
  tx.Tables.clear();
  tx.TablesIncomplete = false;
  if (!SchemaVersionOf(*tx.Driver, tx.SchemaVersion, error)) return false;
  if (sqlite3session_create(db, "main", &tx.Session) != SQLITE_OK) {
    error = "Cannot record the transaction's changes: " + std::string(sqlite3_errmsg(db));
    StopRecording(tx);
    return false;
  }
  sqlite3session_table_filter(tx.Session, &NoteTable, &tx);
  if (sqlite3session_attach(tx.Session, nullptr) != SQLITE_OK) {
    error = "Cannot record the transaction's changes: " + std::string(sqlite3_errmsg(db));
    StopRecording(tx);
    return false;
  }
  return true;
}

void StopRecording(TSQLiteTransaction& tx) noexcept {
  if (tx.Session) sqlite3session_delete(tx.Session);
  tx.Session = nullptr;
}

bool PrepareRecorded(TSQLiteTransaction& tx, const std::string& id, std::string& error) {
  TSQLiteDriver& d = *tx.Driver;
  if (!tx.Started || !tx.Session) {
    error = "The transaction was not started to be prepared";
    return false;
  }
  // What would make the commit fail must fail the prepare: afterwards the commit may not fail.
  int deferred = 0, highest = 0;
  sqlite3_db_status(d.Db, SQLITE_DBSTATUS_DEFERRED_FKS, &deferred, &highest, 0);
  if (deferred > 0) {
    error = "FOREIGN KEY constraint failed";
    return false;
  }
  int64_t version = 0;
  if (!SchemaVersionOf(d, version, error)) return false;
  if (version != tx.SchemaVersion) {
    error = "A transaction that changed the database's schema cannot be prepared";
    return false;
  }
  if (tx.TablesIncomplete) {
    error = "Out of memory";
    return false;
  }
  // The session leaves out changes of tables without a primary key: such a transaction could not
  // be applied again whole.
  for (const std::string& table : tx.Tables) {
    int64_t keys = 0;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(d.Db, "select count(*) from pragma_table_info(?) where pk > 0", -1, &stmt, nullptr) !=
        SQLITE_OK) {
      error = sqlite3_errmsg(d.Db);
      return false;
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> finalize(stmt, &sqlite3_finalize);
    sqlite3_bind_text(stmt, 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
    if (sqlite3_step(stmt) == SQLITE_ROW) keys = sqlite3_column_int64(stmt, 0);
    if (keys == 0) {
      error = "The table " + table + " has no primary key: a transaction that changes it cannot be prepared";
      return false;
    }
  }
  int size = 0;
  void* changes = nullptr;
  if (sqlite3session_changeset(tx.Session, &size, &changes) != SQLITE_OK) {
    error = "Cannot save the transaction's changes: " + std::string(sqlite3_errmsg(d.Db));
    return false;
  }
  std::unique_ptr<void, void (*)(void*)> owned(changes, &sqlite3_free);
  const std::string database = DatabaseFile(d);
  const std::string file = PreparedFile(database, id);
  if (Exists(file)) {
    error = "A transaction is prepared under the id " + id + " already";
    return false;
  }
  if (!WriteWhole(file, changes, static_cast<size_t>(size), error)) return false;
  StopRecording(tx);
  // The marker and the purge are no changes of the transaction's own: the session is gone.
  bool marked = false;
  try {
    marked = PurgeMarkers(d, database, error) && WriteMarker(d.Db, id, error);
  } catch (...) {
    ::unlink(file.c_str());
    throw;
  }
  if (!marked) {
    ::unlink(file.c_str());
    return false;
  }
  tx.PreparedId = id;
  return true;
}

void ForgetPrepared(TSQLiteTransaction& tx) noexcept {
  if (tx.PreparedId.empty()) return;
  try {
    ::unlink(PreparedFile(DatabaseFile(*tx.Driver), tx.PreparedId).c_str());
  } catch (...) {
    // Without memory for the name the file stays; the next recovery finds its marker and drops it.
  }
  tx.PreparedId.clear();
}

bool ListPrepared(TSQLiteDriver& d, const std::string& prefix, std::vector<std::string>& ids, std::string& error) {
  const std::string database = DatabaseFile(d);
  const size_t slash = database.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : database.substr(0, slash + 1);
  const std::string start = database.substr(slash == std::string::npos ? 0 : slash + 1) + kInfix + prefix;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    error = "Cannot read the folder " + folder + ": " + std::strerror(errno);
    return false;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> close(dir, &::closedir);
  const size_t infix = start.size() - prefix.size();
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(start)) continue;
    std::string_view id = name.substr(infix);
    if (IsGlobalId(id)) {
      ids.emplace_back(id);  // never a temporary file: "." is no character of an id
    } else if (id.ends_with(".tmp") && IsGlobalId(id.substr(0, id.size() - 4))) {
      // The changes of a prepare that never ended, its process killed while it wrote them: that
      // transaction was never prepared, so nothing needs them. One being written is locked.
      const std::string file = folder + std::string(name);
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(file.c_str());
      ::close(fd);
    }
  }
  std::sort(ids.begin(), ids.end());
  return true;
}

bool CommitPrepared(TSQLiteDriver& d, const std::string& id, std::string& error) {
  const std::string file = PreparedFile(DatabaseFile(d), id);
  if (!Exists(file)) return true;
  std::string changes;
  if (!ReadWhole(file, changes, error)) return false;
  if (!ExecQuiet(d.Db, "BEGIN IMMEDIATE")) {
    error = sqlite3_errmsg(d.Db);
    return false;
  }
  // However this ends, the connection is outside a transaction afterwards.
  struct TEnd {
    sqlite3* Db;
    ~TEnd() {
      if (!sqlite3_get_autocommit(Db)) ExecQuiet(Db, "ROLLBACK");
    }
  } end{d.Db};
  bool committed = false;
  if (!HasMarker(d.Db, id, committed, error)) return false;
  if (!committed) {
    const int rc =
        sqlite3changeset_apply(d.Db, static_cast<int>(changes.size()), changes.data(), nullptr, &OnConflict, nullptr);
    if (rc != SQLITE_OK) {
      error = "Cannot apply the changes of the prepared transaction " + id + ": " + sqlite3_errmsg(d.Db);
      return false;
    }
    if (!WriteMarker(d.Db, id, error)) return false;
  }
  d.SyncError.clear();
  if (!ExecQuiet(d.Db, "COMMIT")) {
    error = d.SyncError.empty() ? sqlite3_errmsg(d.Db) : d.SyncError;
    return false;
  }
  ::unlink(file.c_str());
  return true;
}

bool RollbackPrepared(TSQLiteDriver& d, const std::string& id, std::string& error) {
  const std::string file = PreparedFile(DatabaseFile(d), id);
  if (!Exists(file)) return true;
  bool committed = false;
  if (!HasMarker(d.Db, id, committed, error)) return false;
  if (committed) {
    error = "The transaction " + id + " is committed on this database already";
    return false;
  }
  ::unlink(file.c_str());
  return true;
}

}  // namespace kestrova::driver::sqlite
