// Driver.SQLite.cpp - the embedded SQLite driver's entries and its dialect: a driver instance
// opens its own connection (Driver.SQLite.Open.cpp), transactions begin IMMEDIATE in the writers'
// queue (Driver.SQLite.Writers.cpp) and may be prepared (Driver.SQLite.Prepared.cpp), statements
// run through the connection's cache (Driver.SQLite.Statements.cpp), and sequences are one-row
// tables.
#define KS_DATA_DRIVER_LIBRARY
#include "Driver.SQLite.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::driver::sqlite {

using namespace support;

namespace {

// ---- the dialect --------------------------------------------------------------------------------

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

// ---- entries ------------------------------------------------------------------------------------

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
    const std::string config = parameters ? ToUtf8(parameters->Config) : std::string();
    const std::string defaultFolder = parameters ? ToUtf8(parameters->DefaultDataFolder) : std::string();
    if (Open(*d, ToUtf8(name), config, defaultFolder, error)) return true;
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
  return RefusePreparedId(tx.Error, id, tx.Started || !tx.PreparedId.empty());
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

namespace {

// ExecuteSQL, and ExecuteAdHocSQL with adHoc: the text runs through the cache, and the rows of its
// last statement with columns are the result.
void* RunSQL(void* transaction, PWideChar sql, TDriverParameter* parameters, int32_t count, TDriverResult* info,
             bool adHoc) noexcept {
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
    std::optional<TAdHocRun> run;
    if (adHoc) run.emplace(*tx->Driver);
    std::unique_ptr<TBufferedResult> set = Execute(*tx->Driver, sql, parameters, count, true, error);
    if (run) run->Explain(error);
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

}  // namespace

void* ExecuteSQL(void* transaction, PWideChar sql, TDriverParameter* parameters, int32_t count,
                 TDriverResult* info) noexcept {
  return RunSQL(transaction, sql, parameters, count, info, false);
}

void* ExecuteAdHocSQL(void* transaction, PWideChar sql, TDriverParameter* parameters, int32_t count,
                      TDriverResult* info) noexcept {
  return RunSQL(transaction, sql, parameters, count, info, true);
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

void ReadSQLResult(void* sql_result, TValue* data, int32_t*) noexcept { ReadResultRow(sql_result, data); }

void FreeSQLResult(void* sql_result) noexcept { FreeResult(sql_result); }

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
