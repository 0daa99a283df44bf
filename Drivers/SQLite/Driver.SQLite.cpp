// Driver.SQLite.cpp - the embedded SQLite driver's entries: opening the database (WAL, busy
// time-out, foreign keys, Unicode case folding), transactions, statements with named parameters
// through a cache of prepared statements, value conversion, sequences and the dialect.
#define KS_DATA_DRIVER_LIBRARY
#include "Driver.SQLite.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "Driver.Sql.h"

namespace kestrova::driver::sqlite {

using namespace support;

// ---- the writers' queue -------------------------------------------------------------------------

// SQLite lets one connection write at a time and leaves the others to poll in their busy handler:
// a writer that comes late may win over one that has waited long, and the lock may stand free
// while every waiter sleeps. The writers of one process on one file therefore queue: each takes
// its turn in the order it asked, and a commit hands the turn to the next at once. Writers of
// other processes still meet in SQLite's lock, through the busy handler.
struct TWriterQueue {
  std::mutex Lock;
  // The front holds the turn; each waiter behind it waits on its own condition. A ticket tells
  // the writers apart (a condition's address may come again for the next waiter of a thread).
  struct TWaiter {
    uint64_t Ticket;
    std::condition_variable* Ready;
  };
  std::deque<TWaiter> Waiting;
  uint64_t NextTicket = 0;

  // The log's syncs, shared by the commits of the process: a commit counts itself written once
  // its frames are in the log, and is durable once a sync that began after that has ended. While
  // one sync runs, the commits written meanwhile wait for the next, which covers them all.
  std::mutex SyncLock;
  std::condition_variable SyncEnded;
  uint64_t Written = 0;
  uint64_t SyncedThrough = 0;
  bool Syncing = false;
  // The commits a failed sync should have covered, first and last, and why it failed (a few).
  struct TFailed {
    uint64_t First, Last;
    std::string Error;
  };
  std::deque<TFailed> Failed;
};

namespace {

std::mutex gQueuesLock;
std::map<std::string, std::weak_ptr<TWriterQueue>> gQueues;

// The queue of the file's writers, shared by every connection of the process to it.
std::shared_ptr<TWriterQueue> WriterQueueOf(const std::string& file) {
  std::lock_guard<std::mutex> hold(gQueuesLock);
  for (auto it = gQueues.begin(); it != gQueues.end();) it = it->second.expired() ? gQueues.erase(it) : std::next(it);
  std::weak_ptr<TWriterQueue>& slot = gQueues[file];
  std::shared_ptr<TWriterQueue> queue = slot.lock();
  if (!queue) slot = queue = std::make_shared<TWriterQueue>();
  return queue;
}

}  // namespace

bool TakeTurn(TSQLiteDriver& d, std::chrono::steady_clock::time_point deadline) {
  if (!d.Writers || d.HoldsTurn) return true;
  TWriterQueue& queue = *d.Writers;
  std::condition_variable mine;
  std::unique_lock<std::mutex> hold(queue.Lock);
  const uint64_t ticket = queue.NextTicket++;
  queue.Waiting.push_back({ticket, &mine});
  const bool turn = mine.wait_until(hold, deadline, [&] { return queue.Waiting.front().Ticket == ticket; });
  auto me = std::find_if(queue.Waiting.begin(), queue.Waiting.end(),
                         [&](const TWriterQueue::TWaiter& w) { return w.Ticket == ticket; });
  if (!turn) {
    // Never the front here: a waiter that gave up leaves the turn to those behind it untouched.
    queue.Waiting.erase(me);
    return false;
  }
  me->Ready = nullptr;
  d.HoldsTurn = true;
  return true;
}

void EndTurn(TSQLiteDriver& d) noexcept {
  if (!d.HoldsTurn || (d.Db && !sqlite3_get_autocommit(d.Db))) return;
  d.HoldsTurn = false;
  TWriterQueue& queue = *d.Writers;
  std::lock_guard<std::mutex> hold(queue.Lock);
  queue.Waiting.pop_front();
  if (!queue.Waiting.empty()) queue.Waiting.front().Ready->notify_one();
}

// ---- the log's sync -----------------------------------------------------------------------------

namespace {

constexpr char kSyncFailed[] =
    "The transaction is written to the database log, but the log could not be flushed to disk: ";

// Flushes the log of the connection's database to disk, as SQLite's own commit does with FULL.
bool SyncLog(TSQLiteDriver& d, const char* database, std::string& error) {
  const char* file = sqlite3_db_filename(d.Db, database);
  if (InjectedFault("SyncLog", file ? file : "")) {
    error = kInjectedFault;
    return false;
  }
  // Called right after a commit in WAL mode: the connection has its log open.
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(d.Db, database, SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || !log || !log->pMethods) {
    error = kSyncFailed + std::string("the connection has no log open");
    return false;
  }
  const int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
  if (rc == SQLITE_OK) return true;
  error = kSyncFailed + std::string(sqlite3_errstr(rc));
  return false;
}

// SQLite's own limit for its passive checkpoint after a commit (the hook below replaces its own).
constexpr int kCheckpointFrames = 1000;

// Called by SQLite after each commit of the connection, its lock on the file released. A commit
// that ends a transaction leaves the sync for after its turn (AwaitDurable); any other is flushed
// here, so that no commit of the connection returns before its log is on disk.
int AfterCommit(void* driver, sqlite3* db, const char* database, int frames) {
  auto& d = *static_cast<TSQLiteDriver*>(driver);
  if (frames >= kCheckpointFrames) sqlite3_wal_checkpoint(db, database);
  if (d.DeferSync && d.Writers && std::strcmp(database, "main") == 0) {
    TWriterQueue& queue = *d.Writers;
    std::lock_guard<std::mutex> hold(queue.SyncLock);
    d.SyncTicket = ++queue.Written;
    return SQLITE_OK;
  }
  if (SyncLog(d, database, d.SyncError)) return SQLITE_OK;
  // The statement fails with this text; its commit stands.
  if (d.SyncError.empty()) d.SyncError = kSyncFailed;
  return SQLITE_IOERR_FSYNC;
}

}  // namespace

bool AwaitDurable(TSQLiteDriver& d, std::string& error) {
  const uint64_t ticket = d.SyncTicket;
  d.SyncTicket = 0;
  if (ticket == 0 || !d.Writers) return true;
  TWriterQueue& queue = *d.Writers;
  std::unique_lock<std::mutex> hold(queue.SyncLock);
  for (;;) {
    for (const TWriterQueue::TFailed& f : queue.Failed)
      if (ticket >= f.First && ticket <= f.Last) {
        error = f.Error;
        return false;
      }
    if (queue.SyncedThrough >= ticket) return true;
    if (queue.Syncing) {
      queue.SyncEnded.wait(hold);
      continue;
    }
    // This commit's sync covers every commit written before it begins.
    queue.Syncing = true;
    const uint64_t first = queue.SyncedThrough + 1, last = queue.Written;
    hold.unlock();
    std::string failure;
    bool synced = false;
    try {
      synced = SyncLog(d, "main", failure);
    } catch (...) {
      failure = "Out of memory";
    }
    hold.lock();
    queue.Syncing = false;
    if (synced) {
      queue.SyncedThrough = std::max(queue.SyncedThrough, last);
    } else {
      if (queue.Failed.size() >= 16) queue.Failed.pop_front();
      queue.Failed.push_back({first, last, failure});
    }
    queue.SyncEnded.notify_all();
  }
}

// ---- the dialect --------------------------------------------------------------------------------

namespace {

// SQLite lacks ALTER COLUMN and ADD/DROP CONSTRAINT; the driver carries those forms out by
// rebuilding the table (Driver.SQLite.Schema.cpp), so the table templates are the standard ones.
// The type names are the ones whose affinity reads the values back in their kind.
constexpr TDriverSyntax Dialect() {
  TDriverSyntax s = kStandardSyntax;
  s.Types.Float = u"FLOAT";
  s.Types.Double = u"DOUBLE";
  s.Types.DateTime = u"DATETIME";
  // Sequences are one-row tables holding the next value and the increment.
  s.Sequence = {/* Create */
                u"CREATE TABLE ${SEQUENCE} (NXT INTEGER NOT NULL, INC INTEGER NOT NULL); "
                u"INSERT INTO ${SEQUENCE} (NXT, INC) VALUES (1, 1)",
                /* AlterStart */ u"UPDATE ${SEQUENCE} SET NXT = ${START}",
                /* AlterIncrement */ u"UPDATE ${SEQUENCE} SET INC = ${INCREMENT}",
                /* Drop */ u"DROP TABLE ${SEQUENCE}",
                /* Grant */ nullptr};
  s.Operators = {
      /* Containing */ u"instr(${FIELD}, :${PAR}) > 0",
      /* ContainingCaseInsensitive */ u"instr(lower(${FIELD}), lower(:${PAR})) > 0",
      /* StartsWith */ u"substr(${FIELD}, 1, length(:${PAR})) = :${PAR}",
      /* StartsWithCaseInsensitive */ u"substr(lower(${FIELD}), 1, length(lower(:${PAR}))) = lower(:${PAR})",
      /* EndsWith */ u"(length(:${PAR}) = 0 or substr(${FIELD}, -length(:${PAR})) = :${PAR})",
      /* EndsWithCaseInsensitive */
      u"(length(:${PAR}) = 0 or substr(lower(${FIELD}), -length(lower(:${PAR}))) = lower(:${PAR}))"};
  return s;
}

constexpr TDriverSyntax kSyntax = Dialect();

// ---- opening ------------------------------------------------------------------------------------

std::string ProgramName() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "kestrova";
  path[n] = 0;
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Creates the folder and its parents (0700 for new ones); false with the reason.
bool MakeFolders(const std::string& folder, std::string& error) {
  for (size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos < folder.size() && folder[pos] != '/') continue;
    std::string part = folder.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      error = "Cannot create the folder " + part + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// The node's data folder for relative database names: the DataFolder setting, else
// /var/lib/kestrova/<program>/, else ~/Kestrova/<program>/data/ when the former cannot be made.
bool DataFolder(const TDriverSettings& settings, std::string& folder, std::string& error) {
  folder = settings.Get("DataFolder");
  if (!folder.empty()) return MakeFolders(folder, error);
  std::string program = ProgramName();
  folder = "/var/lib/kestrova/" + program;
  std::string ignored;
  if (MakeFolders(folder, ignored) && access(folder.c_str(), W_OK) == 0) return true;
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    error = "Cannot create the data folder " + folder + " and there is no home folder";
    return false;
  }
  folder = std::string(home) + "/Kestrova/" + program + "/data";
  return MakeFolders(folder, error);
}

// SQLite's own busy handler sleeps ever longer, up to 100 ms a time, so that a connection waiting
// beside busy writers wakes rarely and finds the lock taken again: it can starve for the whole
// time-out. Short sleeps with a little jitter give every waiter its turn.
int WaitForLock(void* driver, int count) {
  auto& d = *static_cast<TSQLiteDriver*>(driver);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) d.BusySince = now;
  // A wait that began in the writers' queue ends when the whole time-out is over.
  const auto until = d.WaitUntil != std::chrono::steady_clock::time_point()
                         ? d.WaitUntil
                         : d.BusySince + std::chrono::milliseconds(d.BusyTimeoutMs);
  if (now >= until) return 0;
  thread_local unsigned seed = static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  seed = seed * 1103515245u + 12345u;
  const int base = count < 4 ? 50 << count : 1000;
  std::this_thread::sleep_for(std::chrono::microseconds(base / 2 + (seed >> 8) % base));
  return 1;
}

bool Open(TSQLiteDriver& d, const std::string& name, const std::string& config, std::string& error) {
  TDriverSettings settings;
  if (!settings.Load(config, "SQLite", error)) return false;
  if (name.empty()) {
    error = "The SQLite storage has no database file name";
    return false;
  }
  std::string path = name;
  if (name[0] != '/') {
    std::string folder;
    if (!DataFolder(settings, folder, error)) return false;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    path = folder + "/" + name;
  }
  int64_t busyTimeout = 0;
  if (!settings.GetInt("BusyTimeout", 10000, busyTimeout) || busyTimeout < 0 || busyTimeout > INT_MAX) {
    error = "The setting BusyTimeout of [SQLite] is no number of milliseconds: " + settings.Get("BusyTimeout");
    return false;
  }
  std::string synchronous = UpperAscii(settings.Get("Synchronous", "FULL"));
  if (synchronous != "FULL" && synchronous != "NORMAL" && synchronous != "EXTRA") {
    error = "The setting Synchronous of [SQLite] must be FULL, NORMAL or EXTRA: " + synchronous;
    return false;
  }

  int rc = sqlite3_open_v2(path.c_str(), &d.Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    error = "Cannot open the SQLite database " + path + ": " + (d.Db ? sqlite3_errmsg(d.Db) : sqlite3_errstr(rc));
    return false;
  }
  sqlite3_extended_result_codes(d.Db, 1);
  d.BusyTimeoutMs = busyTimeout;
  sqlite3_busy_handler(d.Db, &WaitForLock, &d);
  // WAL lets readers run beside the writer; a committed transaction is in the log before COMMIT
  // returns, so it survives the death of the process.
  sqlite3_stmt* stmt = nullptr;
  std::string mode;
  if (sqlite3_prepare_v2(d.Db, "PRAGMA journal_mode=WAL", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    mode = LowerAscii(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  if (mode != "wal") {
    error = "Cannot switch the SQLite database " + path + " to WAL mode: " + sqlite3_errmsg(d.Db);
    return false;
  }
  // With FULL (and EXTRA, the same for a log) the driver flushes the log after each commit itself,
  // so that the commits of the process's writers that end while one flush runs share the next.
  d.SyncsLog = synchronous != "NORMAL";
  if (!Exec(d.Db,
            "PRAGMA synchronous=" + std::string(d.SyncsLog ? "NORMAL" : synchronous) +
                "; PRAGMA foreign_keys=ON; PRAGMA case_sensitive_like=ON",
            error))
    return false;
  if (d.SyncsLog) sqlite3_wal_hook(d.Db, &AfterCommit, &d);
  if (const char* file = sqlite3_db_filename(d.Db, "main"); file && *file) d.Writers = WriterQueueOf(file);
  return RegisterUnicodeFunctions(d, error);
}

// ---- statements ---------------------------------------------------------------------------------

bool IsWord(std::string_view sql, const TToken& t, std::string_view word) {
  return t.Kind == TTokenKind::Word && SameTextAscii(TokenText(sql, t), word);
}

bool IsSymbol(std::string_view sql, const TToken& t, char c) {
  return t.Kind == TTokenKind::Symbol && t.Len == 1 && sql[t.Pos] == c;
}

bool IsName(const TToken& t) { return t.Kind == TTokenKind::Word || t.Kind == TTokenKind::QuotedName; }

// The statements the engine writes that SQLite reads differently: "update T A1 set" and
// "delete from T A0 where" give the alias without AS, and "offset n" may come without a limit.
std::string RewriteStatement(std::string_view sql) {
  std::vector<TToken> tokens = Tokenize(sql, TSqlDialect{});
  std::vector<size_t> sig = Significant(tokens);
  std::vector<std::pair<size_t, const char*>> inserts;  // position in the text, text to put there
  auto tok = [&](size_t k) -> const TToken& { return tokens[sig[k]]; };
  auto aliasAt = [&](size_t k, std::initializer_list<std::string_view> notAliases) {
    if (k >= sig.size() || !IsName(tok(k))) return;
    for (std::string_view w : notAliases)
      if (IsWord(sql, tok(k), w)) return;
    inserts.emplace_back(tok(k).Pos, "AS ");
  };
  // The token after a table name at k (schema-qualified names included).
  auto afterName = [&](size_t k) {
    if (k + 2 < sig.size() && IsSymbol(sql, tok(k + 1), '.') && IsName(tok(k + 2))) return k + 3;
    return k + 1;
  };

  std::vector<bool> limitSeen{false};
  for (size_t k = 0; k < sig.size(); ++k) {
    const TToken& t = tok(k);
    bool statementStart = k == 0 || IsSymbol(sql, tok(k - 1), ';');
    if (statementStart && IsWord(sql, t, "update")) {
      size_t n = k + 1;
      if (n + 1 < sig.size() && IsWord(sql, tok(n), "or")) n += 2;
      if (n < sig.size() && IsName(tok(n))) aliasAt(afterName(n), {"set", "as", "indexed", "not"});
    } else if (statementStart && IsWord(sql, t, "delete") && k + 2 < sig.size() && IsWord(sql, tok(k + 1), "from") &&
               IsName(tok(k + 2))) {
      aliasAt(afterName(k + 2), {"where", "as", "indexed", "not", "returning", "order", "limit"});
    }
    if (IsSymbol(sql, t, '(')) {
      limitSeen.push_back(false);
    } else if (IsSymbol(sql, t, ')')) {
      if (limitSeen.size() > 1) limitSeen.pop_back();
    } else if (IsSymbol(sql, t, ';') || IsWord(sql, t, "select")) {
      limitSeen.back() = false;
    } else if (IsWord(sql, t, "limit")) {
      limitSeen.back() = true;
    } else if (IsWord(sql, t, "offset") && !limitSeen.back() && k > 0 && k + 1 < sig.size() &&
               (tok(k + 1).Kind == TTokenKind::Number || tok(k + 1).Kind == TTokenKind::Parameter ||
                IsSymbol(sql, tok(k + 1), '?')) &&
               !IsSymbol(sql, tok(k - 1), ',') && !IsSymbol(sql, tok(k - 1), '(') && !IsSymbol(sql, tok(k - 1), '.') &&
               !IsWord(sql, tok(k - 1), "select")) {
      inserts.emplace_back(t.Pos, "LIMIT -1 ");
    }
  }
  if (inserts.empty()) return std::string(sql);
  std::string out;
  out.reserve(sql.size() + inserts.size() * 10);
  size_t from = 0;
  for (auto& [pos, text] : inserts) {
    out.append(sql.substr(from, pos - from));
    out.append(text);
    from = pos;
  }
  out.append(sql.substr(from));
  return out;
}

bool Prepare(TSQLiteDriver& d, const char* sql, int len, TPrepared& p, const char** tail, std::string& error) {
  if (sqlite3_prepare_v3(d.Db, sql, len, SQLITE_PREPARE_PERSISTENT, &p.Stmt, tail) != SQLITE_OK) {
    error = sqlite3_errmsg(d.Db);
    return false;
  }
  if (!p.Stmt) return true;
  int params = sqlite3_bind_parameter_count(p.Stmt);
  for (int i = 1; i <= params; ++i) {
    const char* name = sqlite3_bind_parameter_name(p.Stmt, i);
    p.ParamNames.emplace_back(name && *name != '?' ? name + 1 : "");
  }
  return true;
}

// Binds one value; texts, bytes and date texts live in scratch until the statement is reset. The
// statement keeps pointers into scratch, so its texts never move (a deque, not a vector).
int Bind(sqlite3_stmt* stmt, int slot, const TValue& v, std::deque<std::string>& scratch) {
  auto text = [&](std::string s) {
    scratch.push_back(std::move(s));
    return sqlite3_bind_text(stmt, slot, scratch.back().data(), static_cast<int>(scratch.back().size()), SQLITE_STATIC);
  };
  switch (v.Type) {
    case dvtInt8: return sqlite3_bind_int64(stmt, slot, v.AsInt8);
    case dvtInt16: return sqlite3_bind_int64(stmt, slot, v.AsInt16);
    case dvtInt32: return sqlite3_bind_int64(stmt, slot, v.AsInt32);
    case dvtInt64: return sqlite3_bind_int64(stmt, slot, v.AsInt64);
    case dvtUInt8: return sqlite3_bind_int64(stmt, slot, v.AsUInt8);
    case dvtUInt16: return sqlite3_bind_int64(stmt, slot, v.AsUInt16);
    case dvtUInt32: return sqlite3_bind_int64(stmt, slot, v.AsUInt32);
    case dvtUInt64:
      // SQLite has no unsigned 64-bit integers: larger values travel as their decimal text.
      if (v.AsUInt64 <= static_cast<uint64_t>(INT64_MAX))
        return sqlite3_bind_int64(stmt, slot, static_cast<int64_t>(v.AsUInt64));
      return text(std::to_string(v.AsUInt64));
    case dvtCurrency:
      if (v.AsCurrency % 10000 == 0) return sqlite3_bind_int64(stmt, slot, v.AsCurrency / 10000);
      return sqlite3_bind_double(stmt, slot, static_cast<double>(v.AsCurrency) / 10000.0);
    // Booleans are stored as 'T' and 'F', the texts the engine writes for Boolean defaults, so
    // that rows written with and without a value compare alike.
    case dvtBool: return sqlite3_bind_text(stmt, slot, v.AsBool ? "T" : "F", 1, SQLITE_STATIC);
    case dvtFloat: return sqlite3_bind_double(stmt, slot, v.AsFloat);
    case dvtDouble: return sqlite3_bind_double(stmt, slot, v.AsDouble);
    case dvtDate: return text(FormatDate(v.AsDate));
    case dvtTime: return text(FormatTime(v.AsTime));
    case dvtDateTime: return text(FormatDateTime(v.AsDateTime));
    case dvtAnsiString:
      return sqlite3_bind_text(stmt, slot, v.AsAnsiString.Data ? v.AsAnsiString.Data : "",
                               static_cast<int>(v.AsAnsiString.Size), SQLITE_STATIC);
    case dvtWideString:
      return sqlite3_bind_text16(stmt, slot, v.AsWideString.Data ? v.AsWideString.Data : u"",
                                 static_cast<int>(v.AsWideString.Size * 2), SQLITE_STATIC);
    case dvtBytes:
      if (v.AsBytes.Size == 0 || !v.AsBytes.Data) return sqlite3_bind_zeroblob(stmt, slot, 0);
      return sqlite3_bind_blob(stmt, slot, v.AsBytes.Data, static_cast<int>(v.AsBytes.Size), SQLITE_STATIC);
    case dvtGuid:
      if (!v.AsGuid) return sqlite3_bind_null(stmt, slot);
      return text(GuidText(v.AsGuid));
    default: return sqlite3_bind_null(stmt, slot);
  }
}

bool BindAll(TSQLiteDriver& d, TPrepared& p, TDriverParameter* params, int32_t count, std::deque<std::string>& scratch,
             std::string& error) {
  int positional = 0;
  for (size_t i = 0; i < p.ParamNames.size(); ++i) {
    const std::string& name = p.ParamNames[i];
    const TDriverParameter* found = nullptr;
    if (name.empty()) {
      if (positional < count) found = &params[positional];
      ++positional;
    } else if (static_cast<int32_t>(i) < count && SameParameterName(params[i].Name, name)) {
      found = &params[i];  // the usual case: parameters in the order of the text
    } else {
      for (int32_t j = 0; j < count && !found; ++j)
        if (SameParameterName(params[j].Name, name)) found = &params[j];
    }
    if (!found) {
      error = "No value for the parameter " + (name.empty() ? std::string("?") : ":" + name);
      return false;
    }
    if (Bind(p.Stmt, static_cast<int>(i + 1), found->Value, scratch) != SQLITE_OK) {
      error = sqlite3_errmsg(d.Db);
      return false;
    }
  }
  return true;
}

bool FitsInt32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

void SetInteger(TValue& v, int64_t i, bool wide) {
  if (!wide && FitsInt32(i)) {
    v.Type = dvtInt32;
    v.AsInt32 = static_cast<int32_t>(i);
  } else {
    v.Type = dvtInt64;
    v.AsInt64 = i;
  }
}

bool SetCurrency(TValue& v, double amount) {
  double scaled = std::nearbyint(amount * 10000.0);
  if (!(std::fabs(scaled) < 9.2e18)) return false;
  v.Type = dvtCurrency;
  v.AsCurrency = static_cast<int64_t>(scaled);
  return true;
}

// "T", "true", "Y", "1" ... as a Boolean.
bool BoolText(std::string_view s, bool& b) {
  static const char* kTrue[] = {"t", "true", "y", "yes", "1"};
  static const char* kFalse[] = {"f", "false", "n", "no", "0"};
  for (const char* w : kTrue)
    if (SameTextAscii(s, w)) return b = true, true;
  for (const char* w : kFalse)
    if (SameTextAscii(s, w)) return b = false, true;
  return false;
}

// Reads a column value of the current row into v. The value is read on the connection's own
// thread only, which is what makes the column's unprotected value safe to read directly.
void ReadValue(sqlite3_value* value, TColumnKind kind, TValue& v, TByteArena& arena) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_NULL: v.Type = dvtNull; return;
    case SQLITE_INTEGER: {
      int64_t n = sqlite3_value_int64(value);
      switch (kind) {
        case TColumnKind::Boolean: v.Type = dvtBool; v.AsBool = n ? 0xFFFF : 0; return;
        case TColumnKind::Currency:
          if (n > -922337203685477LL && n < 922337203685477LL) {
            v.Type = dvtCurrency;
            v.AsCurrency = n * 10000;
            return;
          }
          break;
        case TColumnKind::Double: v.Type = dvtDouble; v.AsDouble = static_cast<double>(n); return;
        default: break;
      }
      SetInteger(v, n, kind == TColumnKind::Integer64);
      return;
    }
    case SQLITE_FLOAT: {
      double d = sqlite3_value_double(value);
      if (kind == TColumnKind::Currency && SetCurrency(v, d)) return;
      if (kind == TColumnKind::Boolean) {
        v.Type = dvtBool;
        v.AsBool = d != 0 ? 0xFFFF : 0;
        return;
      }
      v.Type = dvtDouble;
      v.AsDouble = d;
      return;
    }
    case SQLITE_BLOB: {
      const void* blob = sqlite3_value_blob(value);
      int n = sqlite3_value_bytes(value);
      v.Type = dvtBytes;
      v.AsBytes.Size = static_cast<uint32_t>(n);
      v.AsBytes.Data = reinterpret_cast<const uint8_t*>(arena.Copy(blob, static_cast<size_t>(n)));
      return;
    }
    default: break;
  }
  const char* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  int n = sqlite3_value_bytes(value);
  std::string_view s(text ? text : "", static_cast<size_t>(n));
  switch (kind) {
    case TColumnKind::Date:
    case TColumnKind::DateTime: {
      TDateTimeStamp dt{};
      if (!ParseDateTime(s, dt)) break;
      if (kind == TColumnKind::Date && !dt.Hour && !dt.Minute && !dt.Second && !dt.Milliseconds) {
        v.Type = dvtDate;
        v.AsDate = {dt.Year, dt.Month, dt.Day};
      } else {
        v.Type = dvtDateTime;
        v.AsDateTime = dt;
      }
      return;
    }
    case TColumnKind::Time: {
      TTimeStamp t{};
      if (!ParseTime(s, t)) break;
      v.Type = dvtTime;
      v.AsTime = t;
      return;
    }
    case TColumnKind::Boolean: {
      bool b;
      if (!BoolText(s, b)) break;
      v.Type = dvtBool;
      v.AsBool = b ? 0xFFFF : 0;
      return;
    }
    default: break;
  }
  v.Type = dvtAnsiString;
  v.AsAnsiString.Size = static_cast<uint32_t>(n);
  v.AsAnsiString.Data = arena.Copy(s.data(), s.size());
}

// Marks the transaction lost when an error made SQLite roll it back on its own.
void NoteTransactionState(TSQLiteTransaction& tx, std::string& error) {
  if (tx.Started && sqlite3_get_autocommit(tx.Driver->Db)) {
    tx.Started = false;
    StopRecording(tx);
    EndTurn(*tx.Driver);
    // A commit statement whose flush failed did commit.
    if (!tx.Driver->SyncError.empty()) {
      tx.Driver->SyncError.clear();
      return;
    }
    tx.Lost = true;
    error += " (the database rolled the transaction back)";
  }
}

// The turn among the file's writers for a write statement that runs outside a transaction, from
// its first step to its reset (made before the statement's reset, so that it ends after it).
class TStatementTurn {
public:
  TStatementTurn(TSQLiteDriver& d, sqlite3_stmt* stmt) : fDriver(d) {
    if (!d.Writers || d.HoldsTurn || !sqlite3_get_autocommit(d.Db) || sqlite3_stmt_readonly(stmt)) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(d.BusyTimeoutMs);
    fTaken = TakeTurn(d, deadline);
    fOwn = fTaken;
    // What is left of the time-out is all SQLite's busy handler may wait on top.
    if (fOwn) d.WaitUntil = deadline;
  }
  ~TStatementTurn() {
    if (!fOwn) return;
    fDriver.WaitUntil = {};
    EndTurn(fDriver);
  }
  TStatementTurn(const TStatementTurn&) = delete;
  TStatementTurn& operator=(const TStatementTurn&) = delete;
  bool Taken() const noexcept { return fTaken; }

private:
  TSQLiteDriver& fDriver;
  bool fTaken = true;
  bool fOwn = false;
};

// A statement of the cache reset when the run is over, however it ends, so that it can run again.
class TResetAtEnd {
public:
  explicit TResetAtEnd(sqlite3_stmt* stmt) : fStmt(stmt) {}
  ~TResetAtEnd() { sqlite3_reset(fStmt); }
  TResetAtEnd(const TResetAtEnd&) = delete;
  TResetAtEnd& operator=(const TResetAtEnd&) = delete;

private:
  sqlite3_stmt* fStmt;
};

// Runs one prepared statement. With wantRows and columns, its rows come back in a new result.
// The columns are read after the first step whenever SQLite has prepared the statement again
// (it does when the schema changed since the statement was cached): they may have changed.
bool Run(TSQLiteDriver& d, TPrepared& p, TDriverParameter* params, int32_t count, bool wantRows,
         std::unique_ptr<TBufferedResult>& rows, std::string& error) {
  // A write outside a transaction queues with the transactions' writers.
  TStatementTurn turn(d, p.Stmt);
  if (!turn.Taken()) {
    error = sqlite3_errstr(SQLITE_BUSY);
    return false;
  }
  // The bindings are left as they are: every slot is bound again before the next step.
  TResetAtEnd reset(p.Stmt);
  std::deque<std::string> scratch;
  if (!BindAll(d, p, params, count, scratch, error)) return false;
  d.SyncError.clear();
  for (bool first = true;; first = false) {
    int rc = sqlite3_step(p.Stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      error = d.SyncError.empty() ? sqlite3_errmsg(d.Db) : d.SyncError;
      rows.reset();
      return false;
    }
    if (first) {
      int prepared = sqlite3_stmt_status(p.Stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
      if (prepared != p.Prepared) {
        // Made aside and taken over whole: the statement never keeps half of its columns.
        size_t columns = static_cast<size_t>(sqlite3_column_count(p.Stmt));
        std::vector<TColumnKind> kinds(columns);
        std::vector<std::string> names(columns);
        for (size_t i = 0; i < columns; ++i) {
          kinds[i] = ColumnKindOf(sqlite3_column_decltype(p.Stmt, static_cast<int>(i)));
          const char* name = sqlite3_column_name(p.Stmt, static_cast<int>(i));
          names[i] = name ? name : "";
        }
        p.Kinds.swap(kinds);
        p.ColumnNames.swap(names);
        p.Prepared = prepared;
      }
      if (wantRows && !p.Kinds.empty()) {
        rows = std::make_unique<TBufferedResult>(&d.Pool);
        for (const std::string& name : p.ColumnNames) rows->AddColumn(name, 0);
      }
    }
    if (rc == SQLITE_DONE) return true;
    if (!rows) continue;
    TValue* row = rows->NewRow();
    for (size_t i = 0; i < p.Kinds.size(); ++i)
      ReadValue(sqlite3_column_value(p.Stmt, static_cast<int>(i)), p.Kinds[i], row[i], rows->Arena());
  }
}

// Runs a statement text (one statement through the cache, several one after the other); the
// rows of the last statement with columns are the result.
std::unique_ptr<TBufferedResult> Execute(TSQLiteDriver& d, PWideChar sqlW, TDriverParameter* params, int32_t count,
                                         bool wantRows, std::string& error) {
  if (!sqlW) sqlW = u"";
  std::unique_ptr<TBufferedResult> result;
  if (TPrepared* cached = d.Cache.Find(sqlW)) {
    Run(d, *cached, params, count, wantRows, result, error);
    return result;
  }
  std::u16string_view key(sqlW);

  std::string sql = RewriteStatement(ToUtf8(sqlW));
  const char* pos = sql.c_str();
  const char* end = pos + sql.size();
  bool first = true;
  while (pos < end) {
    TPrepared p;
    const char* tail = nullptr;
    if (!Prepare(d, pos, static_cast<int>(end - pos), p, &tail, error)) break;
    if (!p.Stmt) break;  // only blanks and comments were left
    // A single statement is kept for its next execution.
    bool single = first && (!tail || std::string_view(tail).find_first_not_of(" \t\r\n;") == std::string_view::npos);
    first = false;
    std::unique_ptr<TBufferedResult> rows;
    TPrepared* run = single ? d.Cache.Add(key, std::move(p)) : &p;
    if (!Run(d, *run, params, count, wantRows, rows, error)) break;
    if (rows) result = std::move(rows);
    pos = tail ? tail : end;
  }
  if (!error.empty()) result.reset();
  return result;
}

}  // namespace

// ---- shared helpers -----------------------------------------------------------------------------

bool Exec(sqlite3* db, const std::string& sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
  std::unique_ptr<char, void (*)(void*)> owned(message, &sqlite3_free);
  error = message ? message : sqlite3_errmsg(db);
  return false;
}

bool ExecQuiet(sqlite3* db, const char* sql) noexcept {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string QuoteName(std::string_view name) {
  std::string q = "\"";
  for (char c : name) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

TColumnKind ColumnKindOf(const char* declaredType) {
  if (!declaredType || !*declaredType) return TColumnKind::Any;
  std::string t = UpperAscii(declaredType);
  auto has = [&](const char* w) { return t.find(w) != std::string::npos; };
  if (has("BOOL")) return TColumnKind::Boolean;
  if (t.starts_with("NUMERIC") || t.starts_with("DECIMAL")) {
    int precision = 0, scale = 0;
    size_t open = t.find('(');
    if (open != std::string::npos) std::sscanf(t.c_str() + open, "(%d,%d", &precision, &scale);
    if (scale == 0) return precision > 0 && precision <= 9 ? TColumnKind::Integer32 : TColumnKind::Integer64;
    return scale <= 4 ? TColumnKind::Currency : TColumnKind::Double;
  }
  if (has("CURRENCY") || has("MONEY")) return TColumnKind::Currency;
  if (has("BIGINT") || has("INT8") || has("LARGEINT")) return TColumnKind::Integer64;
  if (has("INT")) return TColumnKind::Integer32;
  if (has("DATETIME") || has("TIMESTAMP")) return TColumnKind::DateTime;
  if (has("DATE")) return TColumnKind::Date;
  if (has("TIME")) return TColumnKind::Time;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return TColumnKind::Text;
  if (has("BLOB")) return TColumnKind::Blob;
  if (has("REAL") || has("FLOA") || has("DOUB")) return TColumnKind::Double;
  return TColumnKind::Any;
}

// ---- entries ------------------------------------------------------------------------------------

namespace {

TSQLiteTransaction* Tx(void* transaction) noexcept { return static_cast<TSQLiteTransaction*>(transaction); }

// The transaction's state after a call: a statement of its own ("commit", "rollback") may have
// ended it, and an error may have made SQLite roll it back on its own.
void Settle(TSQLiteTransaction& tx) noexcept {
  if (!tx.Started || !sqlite3_get_autocommit(tx.Driver->Db)) return;
  tx.Started = false;
  StopRecording(tx);
  EndTurn(*tx.Driver);
  if (!tx.Error.Empty()) tx.Lost = true;
}

// Runs BEGIN IMMEDIATE, COMMIT or ROLLBACK through the statement the connection keeps for it
// (parsing them anew was a tenth of a single-row write); false with SQLite's message kept.
bool Control(TSQLiteDriver& d, sqlite3_stmt*& stmt, const char* sql) noexcept {
  if (!stmt && sqlite3_prepare_v2(d.Db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
    return false;
  }
  const int rc = sqlite3_step(stmt);
  // After a failed step the reset gives the connection the statement's message.
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE;
}

bool RollbackNow(TSQLiteDriver& d) noexcept { return Control(d, d.RollbackStmt, "ROLLBACK"); }

// The end of a statement call: the error text, or a cleared one.
void Finish(TSQLiteTransaction& tx, std::string& error) {
  if (error.empty()) return;
  NoteTransactionState(tx, error);
  tx.Error.Set(error);
}

// The text a statement call refuses with while the transaction is lost, or empty.
bool RefuseWhenLost(TSQLiteTransaction& tx) {
  if (!tx.Lost) return false;
  tx.Error.Set("The database rolled this transaction back after an earlier error; roll it back before going on");
  return true;
}

}  // namespace

}  // namespace kestrova::driver::sqlite

namespace kestrova::driver {

using namespace kestrova::driver::sqlite;
using namespace kestrova::driver::support;

void* CreateDriver(PWideChar name, TDriverCreateParameters* parameters, TDriverInfo* info) noexcept {
  if (!info) return nullptr;
  SetFixedText(info->Kind, 20, "SQLite");
  info->Flags = difReadSchema;
  info->Syntax = &kSyntax;
  info->Valid = 0;
  info->Error = kOutOfMemory;
  std::unique_ptr<TSQLiteDriver> d(
      Guard(nullptr, static_cast<TSQLiteDriver*>(nullptr), [] { return new TSQLiteDriver(); }));
  if (!d) return nullptr;
  const bool ok = Guard(&d->Error, false, [&] {
    std::string error;
    if (Open(*d, ToUtf8(name), parameters ? ToUtf8(parameters->Config) : std::string(), error)) return true;
    d->Error.Set(error);
    return false;
  });
  info->Valid = ok ? 1 : 0;
  info->Error = d->Error.Get();
  // Prepared transactions are saved beside the database file.
  if (ok && Guard(nullptr, false, [&] { return !DatabaseFile(*d).empty(); })) info->Flags |= difPreparedTransactions;
  return d.release();
}

void FreeDriver(void* driver) noexcept {
  auto* d = static_cast<TSQLiteDriver*>(driver);
  if (!d) return;
  Guard(nullptr, [&] {
    d->Cache.Clear();
    for (sqlite3_stmt* control : {d->BeginStmt, d->CommitStmt, d->RollbackStmt, d->SchemaVersionStmt})
      sqlite3_finalize(control);
    if (d->Db) {
      if (d->HoldsTurn && !sqlite3_get_autocommit(d->Db)) ExecQuiet(d->Db, "ROLLBACK");
      EndTurn(*d);
      sqlite3_close_v2(d->Db);
    }
    ReleaseUnicodeFunctions(*d);
  });
  delete d;
}

void* CreateTransaction(void* driver) noexcept {
  auto* d = static_cast<TSQLiteDriver*>(driver);
  if (!d) return nullptr;
  auto* tx = Guard(nullptr, static_cast<TSQLiteTransaction*>(nullptr), [] { return new TSQLiteTransaction(); });
  if (!tx) return nullptr;
  tx->Driver = d;
  Guard(&tx->Error, [&] {
    if (!d->Db) tx->Error.Set(d->Error.Empty() ? "The SQLite database is not open" : ToUtf8(d->Error.Get()));
  });
  return tx;
}

void FreeTransaction(void* transaction) noexcept {
  TSQLiteTransaction* tx = Tx(transaction);
  if (!tx) return;
  // An unfinished transaction is rolled back: nothing of it may stay half done. What a prepared
  // one saved stays for the engine, which commits or rolls it back by its id.
  StopRecording(*tx);
  Guard(nullptr, [&] {
    if (tx->Started) RollbackNow(*tx->Driver);
    EndTurn(*tx->Driver);
  });
  delete tx;
}

namespace {

int32_t Begin(TSQLiteTransaction* tx, bool distributed) {
  if (!tx) return 0;
  tx->Error.Clear();
  return Guard(&tx->Error, 0, [&] {
    if (RefuseWhenLost(*tx)) return 0;
    if (tx->Started) {
      tx->Error.Set("The transaction is already started");
      return 0;
    }
    // IMMEDIATE takes the write lock now (waiting up to the busy time-out, in the writers' queue
    // first), so a transaction that reads and then writes never fails halfway because another
    // connection wrote in between.
    TSQLiteDriver& d = *tx->Driver;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(d.BusyTimeoutMs);
    if (!TakeTurn(d, deadline)) {
      tx->Error.Set(sqlite3_errstr(SQLITE_BUSY));
      return 0;
    }
    d.WaitUntil = deadline;
    const bool begun = Control(d, d.BeginStmt, "BEGIN IMMEDIATE");
    d.WaitUntil = {};
    if (!begun) {
      tx->Error.Set(sqlite3_errmsg(d.Db));
      EndTurn(d);
      return 0;
    }
    tx->Started = true;
    std::string error;
    if (distributed && !StartRecording(*tx, error)) {
      tx->Started = false;
      RollbackNow(d);
      EndTurn(d);
      tx->Error.Set(error);
      return 0;
    }
    int32_t& id = tx->Driver->LastTransactionId;
    id = id == INT32_MAX ? 1 : id + 1;
    return id;
  });
}

// The entries that work on a prepared id need a handle outside a transaction.
bool RefuseWhenOpen(TSQLiteTransaction& tx, const std::string& id) {
  if (!IsGlobalId(id)) {
    tx.Error.Set("Not a global transaction id: " + id);
    return true;
  }
  if (tx.Started || !tx.PreparedId.empty()) {
    tx.Error.Set("The transaction of this handle is open");
    return true;
  }
  return false;
}

}  // namespace

int32_t StartTransaction(void* transaction) noexcept { return Begin(Tx(transaction), false); }

int32_t StartDistributedTransaction(void* transaction) noexcept { return Begin(Tx(transaction), true); }

TDriverBoolean PrepareTransaction(void* transaction, PWideChar global_id) noexcept {
  TSQLiteTransaction* tx = Tx(transaction);
  if (!tx) return 0;
  tx->Error.Clear();
  return Guard(&tx->Error, TDriverBoolean{0}, [&] {
    if (RefuseWhenLost(*tx)) return TDriverBoolean{0};
    const std::string id = ToUtf8(global_id);
    std::string error;
    if (!IsGlobalId(id)) error = "Not a global transaction id: " + id;
    else if (InjectedFault("PrepareTransaction", DatabaseFile(*tx->Driver))) error = kInjectedFault;
    else PrepareRecorded(*tx, id, error);
    if (error.empty()) return TDriverBoolean{1};
    tx->Error.Set(error);
    return TDriverBoolean{0};
  });
}

void* PreparedTransactions(void* transaction, PWideChar prefix, TDriverResult* info) noexcept {
  TDriverResult ignored;
  TDriverResult& result = ResultRecord(info, ignored);
  TSQLiteTransaction* tx = Tx(transaction);
  if (!tx) {
    result.Error = kNoHandle;
    return nullptr;
  }
  tx->Error.Clear();
  void* rows = Guard(&tx->Error, static_cast<void*>(nullptr), [&]() -> void* {
    std::vector<std::string> ids;
    std::string error;
    if (!ListPrepared(*tx->Driver, ToUtf8(prefix), ids, error)) {
      tx->Error.Set(error);
      return nullptr;
    }
    auto out = std::make_unique<TBufferedResult>(&tx->Driver->Pool);
    out->AddColumn("GID", 0);
    for (const std::string& id : ids) {
      TValue* row = out->NewRow();
      row[0].Type = dvtAnsiString;
      row[0].AsAnsiString.Size = static_cast<uint32_t>(id.size());
      row[0].AsAnsiString.Data = out->Arena().Copy(id.data(), id.size());
    }
    out->Describe(result);
    result.Fetched = out->RowCount();
    return static_cast<TResultSet*>(out.release());
  });
  if (!tx->Error.Empty()) result.Error = tx->Error.Get();
  return rows;
}

TDriverBoolean CommitPreparedTransaction(void* transaction, PWideChar global_id) noexcept {
  TSQLiteTransaction* tx = Tx(transaction);
  if (!tx) return 0;
  tx->Error.Clear();
  return Guard(&tx->Error, TDriverBoolean{0}, [&] {
    const std::string id = ToUtf8(global_id);
    if (RefuseWhenOpen(*tx, id)) return TDriverBoolean{0};
    std::string error;
    if (InjectedFault("CommitPreparedTransaction", DatabaseFile(*tx->Driver))) error = kInjectedFault;
    else CommitPrepared(*tx->Driver, id, error);
    if (error.empty()) return TDriverBoolean{1};
    tx->Error.Set(error);
    return TDriverBoolean{0};
  });
}

TDriverBoolean RollbackPreparedTransaction(void* transaction, PWideChar global_id) noexcept {
  TSQLiteTransaction* tx = Tx(transaction);
  if (!tx) return 0;
  tx->Error.Clear();
  return Guard(&tx->Error, TDriverBoolean{0}, [&] {
    const std::string id = ToUtf8(global_id);
    if (RefuseWhenOpen(*tx, id)) return TDriverBoolean{0};
    std::string error;
    if (RollbackPrepared(*tx->Driver, id, error)) return TDriverBoolean{1};
    tx->Error.Set(error);
    return TDriverBoolean{0};
  });
}

TDriverBoolean CommitTransactionPhase1(void* transaction) noexcept {
  TSQLiteTransaction* tx = Tx(transaction);
  if (!tx) return 0;
  tx->Error.Clear();
  // A SQLite commit is atomic by itself: there is nothing to prepare.
  return Guard(&tx->Error, TDriverBoolean{0}, [&] { return TDriverBoolean(RefuseWhenLost(*tx) ? 0 : 1); });
}

TDriverBoolean CommitTransactionPhase2(void* transaction) noexcept {
  TSQLiteTransaction* tx = Tx(transaction);
  if (!tx) return 0;
  tx->Error.Clear();
  return Guard(&tx->Error, TDriverBoolean{0}, [&] {
    if (RefuseWhenLost(*tx)) return TDriverBoolean{0};
    if (!tx->Started) return TDriverBoolean{1};
    if (InjectedFault("CommitTransactionPhase2", DatabaseFile(*tx->Driver))) {
      // A prepared run stays open for its rollback; a plain one rolls back, as a failed commit does.
      if (tx->PreparedId.empty()) {
        StopRecording(*tx);
        tx->Started = false;
        RollbackNow(*tx->Driver);
        EndTurn(*tx->Driver);
      }
      tx->Error.Set(kInjectedFault);
      return TDriverBoolean{0};
    }
    StopRecording(*tx);
    TSQLiteDriver& d = *tx->Driver;
    d.DeferSync = d.SyncsLog;
    const bool committed = Control(d, d.CommitStmt, "COMMIT");
    d.DeferSync = false;
    if (committed) {
      tx->Started = false;
      // The next writer goes on while the log is flushed; the commit is answered once it is.
      EndTurn(d);
      std::string error;
      if (!AwaitDurable(d, error)) {
        // What a prepared run saved stays: the commit may not be on disk.
        tx->Error.Set(error);
        return TDriverBoolean{0};
      }
      ForgetPrepared(*tx);
      return TDriverBoolean{1};
    }
    // A commit that failed may leave the transaction open (busy) or have ended it; what a
    // prepared one saved stays for the engine.
    tx->Started = !sqlite3_get_autocommit(d.Db);
    tx->Error.Set(sqlite3_errmsg(d.Db));
    EndTurn(d);
    return TDriverBoolean{0};
  });
}

TDriverBoolean RollbackTransaction(void* transaction) noexcept {
  TSQLiteTransaction* tx = Tx(transaction);
  if (!tx) return 0;
  tx->Error.Clear();
  tx->Lost = false;
  StopRecording(*tx);
  ForgetPrepared(*tx);
  return Guard(&tx->Error, TDriverBoolean{0}, [&] {
    if (!tx->Started) {
      EndTurn(*tx->Driver);
      return TDriverBoolean{1};
    }
    tx->Started = false;
    const bool done = RollbackNow(*tx->Driver);
    EndTurn(*tx->Driver);
    if (done) return TDriverBoolean{1};
    tx->Error.Set(sqlite3_errmsg(tx->Driver->Db));
    return TDriverBoolean{0};
  });
}

PWideChar TransactionError(void* transaction) noexcept {
  return transaction ? Tx(transaction)->Error.Get() : kNoHandle;
}

void* ExecuteSQL(void* transaction, PWideChar sql, TDriverParameter* parameters, int32_t count,
                 TDriverResult* info) noexcept {
  TDriverResult ignored;
  TDriverResult& result = ResultRecord(info, ignored);
  TSQLiteTransaction* tx = Tx(transaction);
  if (!tx) {
    result.Error = kNoHandle;
    return nullptr;
  }
  tx->Error.Clear();
  void* rows = Guard(&tx->Error, static_cast<void*>(nullptr), [&]() -> void* {
    if (RefuseWhenLost(*tx) || !CheckParameters(tx->Error, parameters, count)) return nullptr;
    std::string error;
    std::unique_ptr<TBufferedResult> set = Execute(*tx->Driver, sql, parameters, count, true, error);
    Finish(*tx, error);
    if (!error.empty() || !set) return nullptr;
    set->Describe(result);
    result.Fetched = set->RowCount();
    return static_cast<TResultSet*>(set.release());
  });
  Settle(*tx);
  if (!tx->Error.Empty()) result.Error = tx->Error.Get();
  return rows;
}

void* ExecuteProcedure(void* transaction, PWideChar proc, TDriverParameter*, int32_t, TDriverResult* info) noexcept {
  TDriverResult ignored;
  TDriverResult& result = ResultRecord(info, ignored);
  TSQLiteTransaction* tx = Tx(transaction);
  if (!tx) {
    result.Error = kNoHandle;
    return nullptr;
  }
  Guard(&tx->Error, [&] { tx->Error.Set("SQLite has no stored procedures: cannot execute " + ToUtf8(proc)); });
  result.Error = tx->Error.Get();
  return nullptr;
}

void ExecuteDDL(void* transaction, PWideChar sql, TDriverParameter* parameters, int32_t count) noexcept {
  TSQLiteTransaction* tx = Tx(transaction);
  if (!tx) return;
  tx->Error.Clear();
  Guard(&tx->Error, [&] {
    if (RefuseWhenLost(*tx) || !CheckParameters(tx->Error, parameters, count)) return;
    std::string error;
    if (!TryAlterTable(*tx->Driver, ToUtf8(sql), error)) Execute(*tx->Driver, sql, parameters, count, false, error);
    Finish(*tx, error);
  });
  Settle(*tx);
}

void ReadSQLResult(void* sql_result, TValue* data, int32_t*) noexcept {
  if (!sql_result || !data) return;
  // The rows are in memory already: reading one copies it and needs no memory of its own.
  Guard(nullptr, [&] { static_cast<TResultSet*>(sql_result)->ReadRow(data); });
}

void FreeSQLResult(void* sql_result) noexcept {
  Guard(nullptr, [&] { delete static_cast<TResultSet*>(sql_result); });
}

TDriverVariant NextSequenceValue(void* driver, PWideChar name) noexcept {
  auto* d = static_cast<TSQLiteDriver*>(driver);
  if (!d) return NoHandleVariant();
  d->Error.Clear();
  TDriverVariant v = Guard(&d->Error, TDriverVariant{}, [&] {
    TDriverVariant value{};
    std::string sql = "UPDATE " + QuoteName(ToUtf8(name)) + " SET NXT = NXT + INC RETURNING NXT - INC";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(d->Db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      d->Error.Set(sqlite3_errmsg(d->Db));
      return value;
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> finalize(stmt, &sqlite3_finalize);
    // Ends before the statement is finalized, with its implicit transaction.
    TStatementTurn turn(*d, stmt);
    if (!turn.Taken()) {
      d->Error.Set(sqlite3_errstr(SQLITE_BUSY));
      return value;
    }
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      value.VType = dvarInt64;
      value.VInt64 = sqlite3_column_int64(stmt, 0);
      rc = sqlite3_step(stmt);
    }
    if (rc != SQLITE_DONE) d->Error.Set(sqlite3_errmsg(d->Db));
    else if (value.VType != dvarInt64) d->Error.Set("The sequence " + ToUtf8(name) + " has no row");
    return value;
  });
  return d->Error.Empty() ? v : ErrorVariant(d->Error);
}

void* GetSchema(void* transaction, PWideChar table, TDriverTableField** fields, int32_t* fields_count,
                TDriverTableIndex** indices, int32_t* indices_count, TDriverTableConstraint** constraints,
                int32_t* constraints_count) noexcept {
  TSQLiteTransaction* tx = Tx(transaction);
  if (!tx) return nullptr;
  tx->Error.Clear();
  return Guard(&tx->Error, static_cast<void*>(nullptr), [&]() -> void* {
    if (!CheckSchemaOut(tx->Error, fields, fields_count, indices, indices_count, constraints, constraints_count))
      return nullptr;
    std::string error;
    void* schema = ReadSchema(*tx->Driver, ToUtf8(table), fields, fields_count, indices, indices_count, constraints,
                              constraints_count, error);
    if (!error.empty()) tx->Error.Set(error);
    return schema;
  });
}

void FreeSchema(void* schema) noexcept {
  Guard(nullptr, [&] { FreeSchemaHandle(schema); });
}

}  // namespace kestrova::driver
