// Storage.DataDriver.bench.cpp - the storage drivers through TDataDriver against their database's
// own client library, in the same run: 100,000 single-row inserts in one transaction, the same
// with one transaction per insert, and a select of 100,000 rows read with ReadSQLResult. Each
// ratio is the raw library's time divided by the driver's (1.0: as fast as raw). SQLite runs on
// a file with the driver's pragmas (WAL, synchronous FULL); PostgreSQL on a throwaway cluster
// (fsync off, as in the tests) over its socket. The engine commits a transaction on a single
// storage with phase 2 alone, so both sides commit without a prepare.
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Common.Rtl.Unicode.h"
#include "PgTestCluster.h"
#include "Server.Storage.DataDriver.h"

using namespace kestrova;
using namespace kestrova::driver;

namespace {

// Both the insert loops and the row check in the driver's Select depend on this number. The labels
// in Print spell out 100,000 as text, so they have to change with it.
constexpr int kRows = 100000;

// Uses the steady clock, so an adjustment of the system time during a run cannot distort the
// result. The duration is in floating-point milliseconds and keeps fractions.
double Ms(const std::function<void()>& body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Ends the process with status 1 at the first failure, so no times are printed for a run that went
// wrong. The message is built by the caller even when ok is true, and that cost falls inside the
// timed inserts on both sides.
void Check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
  std::exit(1);
}

// The row i: its name text as both sides build it.
int NameOf(int i, char* buf) { return std::snprintf(buf, 32, "name %d", i); }

// ---- through TDataDriver ------------------------------------------------------------------------

class TDriverSide {
public:
  explicit TDriverSide(TRef<TDataDriver> driver) : fDriver(std::move(driver)), e(fDriver->Entries()) {
    Check(fDriver->Valid(), "driver: " + fDriver->Error());
    fTx = e.CreateTransaction(fDriver->Handle());
    // The names match the :ID, :NAME and :VAL placeholders in Insert and are set once. Insert
    // afterwards changes only types and values.
    fParams[0].Name = u"ID";
    fParams[1].Name = u"NAME";
    fParams[2].Name = u"VAL";
  }
  // The destructor body runs before the members are destroyed, so the driver reference is still
  // held when the transaction is freed through its entry table.
  ~TDriverSide() { e.FreeTransaction(fTx); }

  // Takes UTF-8 and converts it, because the entry point expects UTF-16. A null or an empty error
  // text both count as success.
  void Run(const std::string& sql) {
    std::u16string w = Utf8ToUtf16(sql);
    TDriverResult info{};
    e.FreeSQLResult(e.ExecuteSQL(fTx, w.c_str(), nullptr, 0, &info));
    Check(!info.Error || !*info.Error, "driver: " + DriverText(info.Error));
  }
  void Insert(int i) {
    static const char16_t* kSql = u"insert into B (ID, NAME, VAL) values (:ID, :NAME, :VAL)";
    char buf[32];
    int n = NameOf(i, buf);
    fParams[0].Value.Type = dvtInt32;
    fParams[0].Value.AsInt32 = i;
    fParams[1].Value.Type = dvtAnsiString;
    // The value points into buf with an explicit length that leaves out the terminator, so buf has
    // to stay alive until ExecuteSQL returns. For i = 42 the row is 42, "name 42" with size 7, and
    // 21.0.
    fParams[1].Value.AsAnsiString = {static_cast<uint32_t>(n), buf};
    fParams[2].Value.Type = dvtDouble;
    fParams[2].Value.AsDouble = i * 0.5;
    TDriverResult info{};
    e.FreeSQLResult(e.ExecuteSQL(fTx, kSql, fParams, 3, &info));
    Check(!info.Error || !*info.Error, "insert: " + DriverText(info.Error));
  }
  void Start() { Check(e.StartTransaction(fTx) != 0, "start: " + DriverText(e.TransactionError(fTx))); }
  void Commit() { Check(e.CommitTransactionPhase2(fTx) != 0, "commit: " + DriverText(e.TransactionError(fTx))); }
  // Measure calls this after the last commit without calling Start first, just as the raw side
  // selects outside an explicit BEGIN.
  int64_t Select() {
    TDriverResult info{};
    void* result = e.ExecuteSQL(fTx, u"select ID, NAME, VAL from B", nullptr, 0, &info);
    // All rows must be reported by the execute call itself; a smaller first portion ends the
    // benchmark.
    Check(result && info.Fetched == kRows, "select");
    int64_t sum = 0;
    TValue row[3];
    for (int r = 0; r < info.Fetched; ++r) {
      e.ReadSQLResult(result, row, &info.Fetched);
      // Adds up something from every column, so that each value is really read. Row 3 gives 3 + 6
      // ("name 3") + 1 (1.5 truncated) = 10; the raw sides use the same formula.
      sum += row[0].AsInt32 + row[1].AsAnsiString.Size + static_cast<int64_t>(row[2].AsDouble);
    }
    e.FreeSQLResult(result);
    return sum;
  }

private:
  // Must stay declared before e: members are initialised in declaration order, and e is bound to
  // the table obtained through fDriver.
  TRef<TDataDriver> fDriver;
  const TDataDriverEntries& e;
  void* fTx;
  TDriverParameter fParams[3]{};
};

// ---- raw SQLite ---------------------------------------------------------------------------------

class TRawSQLite {
public:
  explicit TRawSQLite(const std::string& path) {
    // NOMUTEX leaves out SQLite's lock on the connection, which is fine as long as one thread uses
    // it, as here.
    Check(sqlite3_open_v2(path.c_str(), &fDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                          nullptr) == SQLITE_OK,
          "open");
    sqlite3_busy_timeout(fDb, 10000);
    Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; PRAGMA case_sensitive_like=ON");
  }
  ~TRawSQLite() {
    // The statement has to be finalized first, since sqlite3_close refuses to close a connection
    // that still has one. Finalizing null does nothing, which covers a run without inserts.
    sqlite3_finalize(fInsert);
    sqlite3_close(fDb);
  }
  void Exec(const char* sql) { Check(sqlite3_exec(fDb, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sqlite3_errmsg(fDb)); }
  void Insert(int i) {
    // Prepared at the first insert, when Recreate has already made the table, and then kept.
    // SQLite prepares it again by itself after the table was dropped and recreated, so the handle
    // stays usable across turns.
    if (!fInsert)
      sqlite3_prepare_v3(fDb, "insert into B (ID, NAME, VAL) values (:ID, :NAME, :VAL)", -1, SQLITE_PREPARE_PERSISTENT,
                         &fInsert, nullptr);
    char buf[32];
    int n = NameOf(i, buf);
    sqlite3_bind_int64(fInsert, 1, i);
    // SQLITE_STATIC means SQLite does not copy the text, so buf must live until the step is done.
    // The next call binds a new buffer before it steps again.
    sqlite3_bind_text(fInsert, 2, buf, n, SQLITE_STATIC);
    sqlite3_bind_double(fInsert, 3, i * 0.5);
    Check(sqlite3_step(fInsert) == SQLITE_DONE, sqlite3_errmsg(fDb));
    // Without the reset the next binds would be rejected, because a statement that has been
    // stepped cannot be bound again until it is reset.
    sqlite3_reset(fInsert);
  }
  int64_t Select() {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(fDb, "select ID, NAME, VAL from B", -1, &stmt, nullptr);
    int64_t sum = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // Fetching the text first makes the byte count below refer to its UTF-8 form. Columns count
      // from 0, whereas the bind positions in Insert count from 1.
      sqlite3_column_text(stmt, 1);
      sum += sqlite3_column_int64(stmt, 0) + sqlite3_column_bytes(stmt, 1) +
             static_cast<int64_t>(sqlite3_column_double(stmt, 2));
    }
    sqlite3_finalize(stmt);
    return sum;
  }

private:
  sqlite3* fDb = nullptr;
  sqlite3_stmt* fInsert = nullptr;
};

// ---- raw libpq ----------------------------------------------------------------------------------

class TRawPg {
public:
  TRawPg(const std::string& folder, int port, const std::string& db) {
    std::string p = std::to_string(port);
    const char* keys[] = {"host", "port", "dbname", "user", nullptr};
    const char* values[] = {folder.c_str(), p.c_str(), db.c_str(), "postgres", nullptr};
    // Both arrays end with a null pointer, which is how libpq finds their end. A host that is an
    // absolute path is taken as the directory of the Unix socket.
    fConn = PQconnectdbParams(keys, values, 0);
    Check(PQstatus(fConn) == CONNECTION_OK, PQerrorMessage(fConn));
  }
  ~TRawPg() { PQfinish(fConn); }
  // Accepts only commands that return no rows. A string may hold several statements: PQexec stops
  // at the first error and otherwise returns the last result.
  void Exec(const char* sql) {
    PGresult* r = PQexec(fConn, sql);
    Check(PQresultStatus(r) == PGRES_COMMAND_OK, PQerrorMessage(fConn));
    PQclear(r);
  }
  void Insert(int i) {
    if (!fPrepared) {
      // Prepared once per connection, after the table exists. With no parameter types given, the
      // server derives them from the columns of B. The statement survives the table being dropped
      // and recreated, as the server analyses it again.
      PGresult* r = PQprepare(fConn, "ins", "insert into B (ID, NAME, VAL) values ($1, $2, $3)", 0, nullptr);
      Check(PQresultStatus(r) == PGRES_COMMAND_OK, PQerrorMessage(fConn));
      PQclear(r);
      fPrepared = true;
    }
    char id[16], name[32], val[32];
    std::snprintf(id, sizeof id, "%d", i);
    NameOf(i, name);
    // 17 significant digits bring any double back unchanged. With null lengths and formats below,
    // all three values travel as terminated text: i = 7 sends "7", "name 7" and "3.5".
    std::snprintf(val, sizeof val, "%.17g", i * 0.5);
    const char* values[] = {id, name, val};
    PGresult* r = PQexecPrepared(fConn, "ins", 3, values, nullptr, nullptr, 0);
    Check(PQresultStatus(r) == PGRES_COMMAND_OK, PQerrorMessage(fConn));
    PQclear(r);
  }
  int64_t Select() {
    // PQexec collects the whole result in memory before it returns, so the loop below only parses
    // text and does not wait for the server.
    PGresult* r = PQexec(fConn, "select ID, NAME, VAL from B");
    Check(PQresultStatus(r) == PGRES_TUPLES_OK, PQerrorMessage(fConn));
    int64_t sum = 0;
    for (int row = 0, n = PQntuples(r); row < n; ++row) {
      int64_t id = 0;
      double val = 0;
      const char* s = PQgetvalue(r, row, 0);
      std::from_chars(s, s + PQgetlength(r, row, 0), id);
      s = PQgetvalue(r, row, 2);
      std::from_chars(s, s + PQgetlength(r, row, 2), val);
      sum += id + PQgetlength(r, row, 1) + static_cast<int64_t>(val);
    }
    PQclear(r);
    return sum;
  }

private:
  PGconn* fConn = nullptr;
  bool fPrepared = false;
};

// ---- the three measurements ---------------------------------------------------------------------

struct TTimes {
  // The huge start values lose against the first measured turn in std::min. PerTransaction is
  // assigned once and needs none.
  double Batched = 1e30, PerTransaction = 0, Select = 1e30;
};

// One side's steps: its inserts and select, and how it recreates the table, begins and commits.
template <class Side>
struct TSteps {
  // Only a reference: copies of the steps still work on the same connection, which must outlive
  // them.
  Side& S;
  std::function<void()> Recreate, Begin, Commit;
};

template <class Side>
double Batched(TSteps<Side>& s) {
  // Recreated outside the timed part, so each turn fills an empty table and the drop is not
  // counted. Begin and commit are counted.
  s.Recreate();
  return Ms([&] {
    s.Begin();
    for (int i = 0; i < kRows; ++i) s.S.Insert(i);
    s.Commit();
  });
}

template <class Side>
double PerTransaction(TSteps<Side>& s) {
  s.Recreate();
  return Ms([&] {
    for (int i = 0; i < kRows; ++i) {
      s.Begin();
      s.S.Insert(i);
      s.Commit();
    }
  });
}

template <class Side>
double Select(TSteps<Side>& s) {
  int64_t sum = 0;
  double ms = Ms([&] { sum = s.S.Select(); });
  // Using the sum keeps the reads from being optimised away. The ids alone add up to
  // 4,999,950,000, which is why it is 64 bits wide.
  Check(sum > 0, "select sum");
  return ms;
}

// Raw and driver take turns, so that a busy moment of the machine does not fall on one side
// only. Batched inserts and the select are the best of three turns, like the other benchmarks;
// the inserts one per transaction, which wait for the disk once per row, run once.
template <class Raw, class Driver>
void Measure(TSteps<Raw> raw, TSteps<Driver> drv, TTimes& r, TTimes& d) {
  for (int run = 0; run < 3; ++run) {
    r.Batched = std::min(r.Batched, Batched(raw));
    d.Batched = std::min(d.Batched, Batched(drv));
  }
  r.PerTransaction = PerTransaction(raw);
  d.PerTransaction = PerTransaction(drv);
  // The selects read the rows that the last PerTransaction left behind, so they have to come after
  // the inserts.
  for (int run = 0; run < 3; ++run) {
    r.Select = std::min(r.Select, Select(raw));
    d.Select = std::min(d.Select, Select(drv));
  }
}

void Line(const char* engine, const char* what, double raw, double drv) {
  // A ratio below 1 means the driver is slower: 300 ms raw against 400 ms gives 0.75.
  std::printf("%-10s %-36s raw %9.1f ms   driver %9.1f ms   ratio %.2f\n", engine, what, raw, drv, raw / drv);
}

void Print(const char* engine, const TTimes& raw, const TTimes& drv) {
  Line(engine, "100,000 inserts, one transaction", raw.Batched, drv.Batched);
  Line(engine, "100,000 inserts, one per transaction", raw.PerTransaction, drv.PerTransaction);
  Line(engine, "select of 100,000 rows", raw.Select, drv.Select);
}

TRef<TDataDriver> Open(const std::string& driver, const std::string& name, const std::string& host,
                       const std::string& user) {
  return MakeRef<TDataDriver>(std::string(KS_DRIVERS_DIR) + "/" + driver, name, host, user, "", "UTF8", true, 1, "",
                              std::function<void()>());
}

void SQLite() {
  // The process id keeps two benchmarks running at the same time out of each other's files.
  std::string dir = std::filesystem::temp_directory_path() / ("ks-bench-sqlite-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  TTimes raw, drv;
  {
    // Each side has its own file, so neither waits for the other's locks. The inner block closes
    // both connections before the folder is removed.
    TRawSQLite r(dir + "/raw.db");
    TDriverSide d(Open("kestrova.sqlite", dir + "/driver.db", "", ""));
    Measure(TSteps<TRawSQLite>{r, [&] { r.Exec("drop table if exists B; create table B (ID integer, NAME varchar(50), VAL double)"); },
                               [&] { r.Exec("BEGIN IMMEDIATE"); }, [&] { r.Exec("COMMIT"); }},
            TSteps<TDriverSide>{d,
                                [&] {
                                  d.Run("drop table if exists B");
                                  d.Run("create table B (ID integer, NAME varchar(50), VAL double)");
                                },
                                [&] { d.Start(); }, [&] { d.Commit(); }},
            raw, drv);
  }
  std::filesystem::remove_all(dir);
  Print("SQLite", raw, drv);
}

void PostgreSQL() {
  kestrova::test::TPgTestCluster cluster(0);
  cluster.Execute("create database bench");
  const char* create = "drop table if exists R; drop table if exists B; "
                       "create table B (ID integer, NAME varchar(50), VAL double precision)";
  TTimes raw, drv;
  {
    // Each side has its table in a database of its own.
    cluster.Execute("create database benchraw");
    // The inner block ends both connections while the cluster still exists; it is destroyed only
    // when the function returns.
    TRawPg r(cluster.Folder(), cluster.Port(), "benchraw");
    TDriverSide d(Open("kestrova.postgresql", "bench", cluster.SocketHost(), "postgres"));
    Measure(TSteps<TRawPg>{r, [&] { r.Exec(create); }, [&] { r.Exec("BEGIN"); }, [&] { r.Exec("COMMIT"); }},
            TSteps<TDriverSide>{d, [&] { d.Run(create); }, [&] { d.Start(); }, [&] { d.Commit(); }}, raw, drv);
  }
  Print("PostgreSQL", raw, drv);
}

}  // namespace

// The SQLite lines are printed before PostgreSQL starts, so they remain visible if the second part
// fails.
int main() {
  std::printf("ratio = raw time / driver time (1.00: as fast as the raw library)\n");
  SQLite();
  PostgreSQL();
  return 0;
}
