// Driver.SQLite.Open.cpp - opening a storage's database: its file below the data folder when
// its name is relative, the settings of [SQLite], WAL mode, the busy handler, foreign keys, the
// log's sync and the Unicode functions.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "Driver.SQLite.h"

namespace kestrova::driver::sqlite {

using namespace support;

namespace {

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

// The node's data folder for relative database names: the DataFolder setting, else the engine's
// default (below the node's installation root) or without one /var/lib/kestrova/<program>/, else
// ~/Kestrova/<program>/data/ when the former cannot be made.
bool DataFolder(const TDriverSettings& settings, const std::string& defaultFolder, std::string& folder,
                std::string& error) {
  folder = settings.Get("DataFolder");
  if (!folder.empty()) return MakeFolders(folder, error);
  std::string program = ProgramName();
  folder = defaultFolder.empty() ? "/var/lib/kestrova/" + program : defaultFolder;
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

}  // namespace

bool Open(TSQLiteDriver& d, const std::string& name, const std::string& config, const std::string& defaultFolder,
          std::string& error) {
  TDriverSettings settings;
  if (!settings.Load(config, "SQLite", error)) return false;
  if (name.empty()) {
    error = "The SQLite storage has no database file name";
    return false;
  }
  std::string path = name;
  if (name[0] != '/') {
    std::string folder;
    if (!DataFolder(settings, defaultFolder, folder, error)) return false;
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
  if (!RestrictAdHoc(d, error)) return false;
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

}  // namespace kestrova::driver::sqlite
