// Driver.PostgreSQL.cpp - the PostgreSQL driver's entries over libpq: connecting (no built-in
// user or password: they come from the storage's configuration), transactions with PREPARE
// TRANSACTION as phase 1 where the server allows it, statements with named parameters through a
// cache of prepared statements, savepoints that keep a failed statement from poisoning its
// transaction, value conversion, procedures with output values, sequences and the dialect.
//
// Names: the dialect has no quote character. PostgreSQL folds unquoted names to lower case, and
// the engine, the system's own statements and hand-written SQL all write names unquoted, so they
// all meet the same tables; the engine refuses names that are reserved words of SQL. Result
// columns get back the case the statement wrote them in.
#define KS_DATA_DRIVER_LIBRARY
#include "Driver.PostgreSQL.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace kestrova::driver::postgresql {

using namespace support;

namespace {

// ---- the dialect --------------------------------------------------------------------------------

// The standard dialect with PostgreSQL's types, its nullability statements converting the values
// (values that do not convert fail the statement and stay as they were), and names written bare.
constexpr TDriverSyntax Dialect() {
  TDriverSyntax s = kStandardSyntax;
  s.Table.SetNullable =
      u"ALTER TABLE ${TABLE} ALTER COLUMN ${COLUMN} TYPE ${COLUMN_DEFINITION} USING ${COLUMN}::${COLUMN_DEFINITION}, "
      u"ALTER COLUMN ${COLUMN} DROP NOT NULL";
  s.Table.DropNullable =
      u"ALTER TABLE ${TABLE} ALTER COLUMN ${COLUMN} TYPE ${COLUMN_DEFINITION} USING ${COLUMN}::${COLUMN_DEFINITION}, "
      u"ALTER COLUMN ${COLUMN} SET NOT NULL";
  s.Types.Blob = u"BYTEA";
  // Exact matches (no LIKE patterns, so "%" and "_" in a value mean themselves).
  s.Operators = {/* Containing */ u"strpos(${FIELD}, :${PAR}) > 0",
                 /* ContainingCaseInsensitive */ u"strpos(lower(${FIELD}), lower(:${PAR})) > 0",
                 /* StartsWith */ u"starts_with(${FIELD}, :${PAR})",
                 /* StartsWithCaseInsensitive */ u"starts_with(lower(${FIELD}), lower(:${PAR}))",
                 /* EndsWith */ u"right(${FIELD}, length(:${PAR})) = :${PAR}",
                 /* EndsWithCaseInsensitive */ u"right(lower(${FIELD}), length(lower(:${PAR}))) = lower(:${PAR})"};
  s.QuotedChar = 0;
  return s;
}

constexpr TDriverSyntax kSyntax = Dialect();

TPgTransaction* Tx(void* transaction) { return static_cast<TPgTransaction*>(transaction); }

}  // namespace

}  // namespace kestrova::driver::postgresql

// ---- entries ------------------------------------------------------------------------------------

namespace kestrova::driver {

using namespace kestrova::driver::postgresql;
using namespace kestrova::driver::support;

void* CreateDriver(PWideChar, TDriverCreateParameters* parameters, TDriverInfo* info) noexcept {
  if (!info) return nullptr;
  SetFixedText(info->Kind, 20, "PostgreSQL");
  info->Flags = difReadSchema;
  info->Syntax = &kSyntax;
  info->Valid = 0;
  info->Error = kOutOfMemory;
  std::unique_ptr<TPgDriver> d(Guard(nullptr, static_cast<TPgDriver*>(nullptr), [] { return new TPgDriver(); }));
  if (!d) return nullptr;
  const bool ok = Guard(&d->Error, false, [&] {
    std::string error;
    if (parameters && Connect(*d, *parameters, error)) return true;
    d->Error.Set(error.empty() ? "No connection parameters" : error);
    return false;
  });
  info->Valid = ok ? 1 : 0;
  info->Error = d->Error.Get();
  if (ok && d->TwoPhase) info->Flags |= difPreparedTransactions;
  return d.release();
}

void FreeDriver(void* driver) noexcept {
  auto* d = static_cast<TPgDriver*>(driver);
  if (!d) return;
  Guard(nullptr, [&] {
    if (d->Conn) PQfinish(d->Conn);
  });
  delete d;
}

void* CreateTransaction(void* driver) noexcept {
  auto* d = static_cast<TPgDriver*>(driver);
  if (!d) return nullptr;
  auto* tx = Guard(nullptr, static_cast<TPgTransaction*>(nullptr), [] { return new TPgTransaction(); });
  if (!tx) return nullptr;
  tx->Driver = d;
  Guard(&tx->Error, [&] {
    std::string error;
    if (!d->Conn) error = ToUtf8(d->Error.Get());
    else if (!d->InTransaction) MakeReady(*d, error);
    if (!error.empty()) tx->Error.Set(error);
  });
  return tx;
}

void FreeTransaction(void* transaction) noexcept {
  TPgTransaction* tx = Tx(transaction);
  if (!tx) return;
  // Nothing of an unfinished transaction may stay behind, a prepared one least of all: it would
  // keep its locks after the connection is gone. Only one the engine prepared under its own id
  // stays: the engine's decision ends it.
  Guard(nullptr, [&] {
    if (!tx->PreparedId.empty() && !tx->EngineId) ExecPrepared(tx->Driver->Conn, "ROLLBACK", tx->PreparedId);
    if (tx->Started) ExecQuiet(tx->Driver->Conn, "ROLLBACK");
    if (tx->Started || !tx->PreparedId.empty()) tx->Driver->InTransaction = false;
  });
  delete tx;
}

int32_t StartTransaction(void* transaction) noexcept {
  TPgTransaction* tx = Tx(transaction);
  if (!tx) return 0;
  tx->Error.Clear();
  return Guard(&tx->Error, 0, [&] {
    if (tx->Started || !tx->PreparedId.empty()) {
      tx->Error.Set("The transaction is already started");
      return 0;
    }
    std::string error;
    bool begun = MakeReady(*tx->Driver, error) && ExecQuiet(tx->Driver->Conn, "BEGIN");
    if (!begun && PQstatus(tx->Driver->Conn) == CONNECTION_BAD) {
      // The server went away since the last statement (a restart): nothing had begun, so connect
      // again and begin once more.
      error.clear();
      begun = MakeReady(*tx->Driver, error) && ExecQuiet(tx->Driver->Conn, "BEGIN");
    }
    if (!begun) {
      tx->Error.Set(error.empty() ? Trim(PQerrorMessage(tx->Driver->Conn)) : std::string_view(error));
      return 0;
    }
    tx->Started = true;
    tx->Driver->InTransaction = true;
    int32_t& id = tx->Driver->LastTransactionId;
    id = id == INT32_MAX ? 1 : id + 1;
    return id;
  });
}

TDriverBoolean CommitTransactionPhase1(void* transaction) noexcept {
  TPgTransaction* tx = Tx(transaction);
  if (!tx) return 0;
  tx->Error.Clear();
  return Guard(&tx->Error, TDriverBoolean{0}, [&] {
    // Without prepared transactions phase 2 commits alone.
    if (!tx->Started || !tx->Driver->TwoPhase) return TDriverBoolean{1};
    thread_local std::mt19937_64 random{std::random_device{}()};
    char id[64];
    std::snprintf(id, sizeof id, "ks_%d_%d_%016llx", static_cast<int>(getpid()), tx->Driver->LastTransactionId,
                  static_cast<unsigned long long>(random()));
    std::string prepared = id;  // made before the session leaves the transaction
    char sql[96];
    std::snprintf(sql, sizeof sql, "PREPARE TRANSACTION '%s'", id);
    const bool ok = ExecQuiet(tx->Driver->Conn, sql);
    // Whatever the outcome, the session has left the transaction: a failed PREPARE rolls it back.
    tx->Started = false;
    if (ok) {
      tx->PreparedId.swap(prepared);
      tx->EngineId = false;
      return TDriverBoolean{1};
    }
    tx->Driver->InTransaction = false;
    tx->Error.Set(Trim(PQerrorMessage(tx->Driver->Conn)));
    return TDriverBoolean{0};
  });
}

TDriverBoolean CommitTransactionPhase2(void* transaction) noexcept {
  TPgTransaction* tx = Tx(transaction);
  if (!tx) return 0;
  tx->Error.Clear();
  return Guard(&tx->Error, TDriverBoolean{0}, [&] {
    PGconn* conn = tx->Driver->Conn;
    bool ok = true, prepared = false;
    TPgResultRef r;
    if (!tx->PreparedId.empty()) {
      prepared = true;
      ok = !InjectedFault("CommitTransactionPhase2", PQdb(conn)) && ExecPrepared(conn, "COMMIT", tx->PreparedId);
      if (ok) tx->PreparedId.clear();
    } else if (tx->Started) {
      // A commit that fails on request rolls back, as a real one that fails does.
      r = TPgResultRef(PQexec(conn, InjectedFault("CommitTransactionPhase2", PQdb(conn)) ? "ROLLBACK" : "COMMIT"));
      tx->Started = false;
      ok = PQresultStatus(r.get()) == PGRES_COMMAND_OK && std::strcmp(PQcmdStatus(r.get()), "COMMIT") == 0;
    }
    if (tx->PreparedId.empty()) tx->Driver->InTransaction = false;
    if (ok) return TDriverBoolean{1};
    if (prepared)
      tx->Error.Set(InjectedFault("CommitTransactionPhase2", PQdb(conn)) ? std::string_view(kInjectedFault)
                                                                         : Trim(PQerrorMessage(conn)));
    else if (ResultOk(r.get())) tx->Error.Set("The server rolled the transaction back instead of committing it");
    else tx->Error.Set(ResultError(conn, r.get()));
    return TDriverBoolean{0};
  });
}

TDriverBoolean RollbackTransaction(void* transaction) noexcept {
  TPgTransaction* tx = Tx(transaction);
  if (!tx) return 0;
  tx->Error.Clear();
  return Guard(&tx->Error, TDriverBoolean{0}, [&] {
    PGconn* conn = tx->Driver->Conn;
    bool ok = true;
    if (!tx->PreparedId.empty()) {
      ok = ExecPrepared(conn, "ROLLBACK", tx->PreparedId);
      if (ok) tx->PreparedId.clear();
    } else if (tx->Started) {
      tx->Started = false;
      ok = ExecQuiet(conn, "ROLLBACK");
    }
    if (tx->PreparedId.empty()) tx->Driver->InTransaction = false;
    if (ok) return TDriverBoolean{1};
    tx->Error.Set(Trim(PQerrorMessage(conn)));
    return TDriverBoolean{0};
  });
}

PWideChar TransactionError(void* transaction) noexcept {
  return transaction ? Tx(transaction)->Error.Get() : kNoHandle;
}

int32_t StartDistributedTransaction(void* transaction) noexcept {
  // A prepared transaction needs nothing recorded beforehand.
  return StartTransaction(transaction);
}

TDriverBoolean PrepareTransaction(void* transaction, PWideChar global_id) noexcept {
  TPgTransaction* tx = Tx(transaction);
  if (!tx) return 0;
  tx->Error.Clear();
  return Guard(&tx->Error, TDriverBoolean{0}, [&] {
    const std::string id = ToUtf8(global_id);
    if (!IsGlobalId(id)) {
      tx->Error.Set("Not a global transaction id: " + id);
      return TDriverBoolean{0};
    }
    if (!tx->Started) {
      tx->Error.Set("No transaction is open to prepare");
      return TDriverBoolean{0};
    }
    if (!tx->Driver->TwoPhase) {
      tx->Error.Set("The PostgreSQL server takes no prepared transactions (max_prepared_transactions is 0)");
      return TDriverBoolean{0};
    }
    PGconn* conn = tx->Driver->Conn;
    std::string prepared = id;  // made before the session leaves the transaction
    const bool injected = InjectedFault("PrepareTransaction", PQdb(conn));
    const bool ok = !injected && ExecQuiet(conn, ("PREPARE TRANSACTION '" + id + "'").c_str());
    // Whatever the outcome, the session has left the transaction: a failed PREPARE rolls it back.
    if (injected) ExecQuiet(conn, "ROLLBACK");
    tx->Started = false;
    if (ok) {
      tx->PreparedId.swap(prepared);
      tx->EngineId = true;
      return TDriverBoolean{1};
    }
    tx->Driver->InTransaction = false;
    tx->Error.Set(injected ? std::string_view(kInjectedFault) : Trim(PQerrorMessage(conn)));
    return TDriverBoolean{0};
  });
}

namespace {

// The transaction prepared under the id ended by "COMMIT PREPARED" or "ROLLBACK PREPARED", on a
// handle outside a transaction; an id that is not prepared (any more) needs nothing.
TDriverBoolean EndPrepared(TPgTransaction* tx, const char* verb, const char* entry, PWideChar global_id) {
  const std::string id = ToUtf8(global_id);
  if (RefusePreparedId(tx->Error, id, tx->Started || !tx->PreparedId.empty())) return 0;
  PGconn* conn = tx->Driver->Conn;
  if (!conn) {
    tx->Error.Set(ToUtf8(tx->Driver->Error.Get()));
    return 0;
  }
  if (InjectedFault(entry, PQdb(conn))) {
    tx->Error.Set(kInjectedFault);
    return 0;
  }
  std::string error;
  if (!MakeReady(*tx->Driver, error)) {
    tx->Error.Set(error);
    return 0;
  }
  TPgResultRef r(PQexec(conn, (std::string(verb) + " PREPARED '" + id + "'").c_str()));
  if (ResultOk(r.get()) || SqlState(r.get()) == "42704") return 1;  // 42704: no such prepared transaction
  tx->Error.Set(ResultError(conn, r.get()));
  return 0;
}

}  // namespace

void* PreparedTransactions(void* transaction, PWideChar prefix, TDriverResult* info) noexcept {
  TDriverResult ignored;
  TDriverResult& result = ResultRecord(info, ignored);
  TPgTransaction* tx = Tx(transaction);
  if (!tx) {
    result.Error = kNoHandle;
    return nullptr;
  }
  tx->Error.Clear();
  void* rows = Guard(&tx->Error, static_cast<void*>(nullptr), [&]() -> void* {
    if (!tx->Driver->Conn) {
      tx->Error.Set(ToUtf8(tx->Driver->Error.Get()));
      return nullptr;
    }
    if (tx->Started) {
      tx->Error.Set("The transaction of this handle is open");
      return nullptr;
    }
    std::string error;
    if (!MakeReady(*tx->Driver, error)) {
      tx->Error.Set(error);
      return nullptr;
    }
    // Only this database's: a prepared transaction is ended from the database it belongs to.
    const std::string start = ToUtf8(prefix);
    const char* values[] = {start.c_str()};
    Oid types[] = {kText};
    TPgResultRef r(PQexecParams(tx->Driver->Conn,
                                "select gid from pg_prepared_xacts where database = current_database() and "
                                "starts_with(gid, $1) order by prepared",
                                1, types, values, nullptr, nullptr, 0));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
      tx->Error.Set(ResultError(tx->Driver->Conn, r.get()));
      return nullptr;
    }
    auto out = std::make_unique<TPgResult>(std::move(r), nullptr);
    out->Describe(result);
    result.Fetched = out->RowCount();
    return static_cast<TResultSet*>(out.release());
  });
  if (!tx->Error.Empty()) result.Error = tx->Error.Get();
  return rows;
}

TDriverBoolean CommitPreparedTransaction(void* transaction, PWideChar global_id) noexcept {
  TPgTransaction* tx = Tx(transaction);
  if (!tx) return 0;
  tx->Error.Clear();
  return Guard(&tx->Error, TDriverBoolean{0},
               [&] { return EndPrepared(tx, "COMMIT", "CommitPreparedTransaction", global_id); });
}

TDriverBoolean RollbackPreparedTransaction(void* transaction, PWideChar global_id) noexcept {
  TPgTransaction* tx = Tx(transaction);
  if (!tx) return 0;
  tx->Error.Clear();
  return Guard(&tx->Error, TDriverBoolean{0},
               [&] { return EndPrepared(tx, "ROLLBACK", "RollbackPreparedTransaction", global_id); });
}

void* ExecuteSQL(void* transaction, PWideChar sql, TDriverParameter* parameters, int32_t count,
                 TDriverResult* info) noexcept {
  TDriverResult ignored;
  TDriverResult& result = ResultRecord(info, ignored);
  TPgTransaction* tx = Tx(transaction);
  if (!tx) {
    result.Error = kNoHandle;
    return nullptr;
  }
  tx->Error.Clear();
  void* rows = Guard(&tx->Error, static_cast<void*>(nullptr), [&]() -> void* {
    if (!CheckParameters(tx->Error, parameters, count)) return nullptr;
    if (!tx->Driver->Conn) {
      tx->Error.Set(ToUtf8(tx->Driver->Error.Get()));
      return nullptr;
    }
    std::string error;
    TPgStatement* s = nullptr;
    TPgResultRef r = Execute(*tx, sql, parameters, count, s, error);
    if (!error.empty()) {
      tx->Error.Set(error);
      return nullptr;
    }
    if (!r.get() || PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQnfields(r.get()) == 0) return nullptr;
    auto set = std::make_unique<TPgResult>(std::move(r), s);
    set->Describe(result);
    result.Fetched = set->RowCount();
    return static_cast<TResultSet*>(set.release());
  });
  if (!tx->Error.Empty()) result.Error = tx->Error.Get();
  return rows;
}

void* ExecuteProcedure(void* transaction, PWideChar proc, TDriverParameter* parameters, int32_t count,
                       TDriverResult* info) noexcept {
  TDriverResult ignored;
  TDriverResult& result = ResultRecord(info, ignored);
  TPgTransaction* tx = Tx(transaction);
  if (!tx) {
    result.Error = kNoHandle;
    return nullptr;
  }
  tx->Error.Clear();
  tx->OutValues.Clear();
  void* rows = Guard(&tx->Error, static_cast<void*>(nullptr), [&]() -> void* {
    if (!CheckParameters(tx->Error, parameters, count)) return nullptr;
    if (!tx->Driver->Conn) {
      tx->Error.Set(ToUtf8(tx->Driver->Error.Get()));
      return nullptr;
    }
    std::string error;
    TPgResultRef r;
    std::string name = ToUtf8(proc);
    // The names are written into the call, so only plain identifiers pass.
    if (!IsPlainName(name, true)) error = "Not a procedure name: " + name;
    for (int32_t i = 0; error.empty() && i < count; ++i)
      if (!IsPlainName(ToUtf8(parameters[i].Name), false))
        error = "Not a parameter name: " + ToUtf8(parameters[i].Name);
    // A procedure is called with CALL, a function selected from; both by parameter name.
    bool isProcedure = false;
    if (error.empty()) {
      TPgValues lookup;
      TValue nameValue{};
      nameValue.Type = dvtAnsiString;
      nameValue.AsAnsiString = {static_cast<uint32_t>(name.size()), name.c_str()};
      AddPgValue(lookup, nameValue, "name", error);
      lookup.Types[0] = kText;
      lookup.Seal();
      TPgResultRef kind = RunParams(*tx,
                                    "select p.prokind from pg_proc p where p.oid = to_regproc($1) union all "
                                    "select p.prokind from pg_proc p where p.proname = lower($1) "
                                    "and pg_function_is_visible(p.oid) limit 1",
                                    lookup, error);
      if (error.empty() && PQntuples(kind.get()) == 0) error = "There is no procedure or function " + name;
      if (error.empty()) isProcedure = PQgetvalue(kind.get(), 0, 0)[0] == 'p';
    }
    if (error.empty()) {
      std::string sql = (isProcedure ? "CALL " : "SELECT * FROM ") + name + "(";
      TPgValues values;
      int n = 0;
      for (int32_t i = 0; error.empty() && i < count; ++i) {
        const TDriverParameter& p = parameters[i];
        if (p.Kind == dpkOutput && !isProcedure) continue;  // a function's outputs are its columns
        sql += (n++ ? ", " : "") + support::ToUtf8(p.Name) + " => ";
        if (p.Kind == dpkOutput) {
          sql += "NULL";
          continue;
        }
        if (!AddPgValue(values, p.Value, support::ToUtf8(p.Name), error)) break;
        sql += "$" + std::to_string(values.Types.size());
      }
      sql += ")";
      values.Seal();
      if (error.empty()) r = RunParams(*tx, sql, values, error);
    }
    // Output values come back as the columns of the first row, by parameter name.
    if (error.empty() && PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) > 0) {
      for (int32_t i = 0; i < count; ++i) {
        if (parameters[i].Kind == dpkInput) continue;
        int column = PQfnumber(r.get(), LowerAscii(ToUtf8(parameters[i].Name)).c_str());
        if (column >= 0) ReadPgValue(r.get(), 0, column, parameters[i].Value, tx->OutValues);
      }
    }
    if (!error.empty()) {
      tx->Error.Set(error);
      return nullptr;
    }
    if (!r.get() || PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQnfields(r.get()) == 0) return nullptr;
    // The output texts must outlive the result the engine frees first: copy what points into it.
    for (int32_t i = 0; i < count; ++i) {
      TValue& v = parameters[i].Value;
      if (parameters[i].Kind != dpkInput && v.Type == dvtAnsiString)
        v.AsAnsiString.Data = tx->OutValues.Copy(v.AsAnsiString.Data, v.AsAnsiString.Size);
    }
    auto set = std::make_unique<TPgResult>(std::move(r), nullptr);
    set->Describe(result);
    result.Fetched = set->RowCount();
    return static_cast<TResultSet*>(set.release());
  });
  if (!tx->Error.Empty()) result.Error = tx->Error.Get();
  return rows;
}

void ExecuteDDL(void* transaction, PWideChar sql, TDriverParameter* parameters, int32_t count) noexcept {
  TPgTransaction* tx = Tx(transaction);
  if (!tx) return;
  tx->Error.Clear();
  Guard(&tx->Error, [&] {
    if (!CheckParameters(tx->Error, parameters, count)) return;
    std::string error;
    if (!tx->Driver->Conn) {
      error = ToUtf8(tx->Driver->Error.Get());
    } else {
      // DDL is not kept as a prepared statement: it is rare, and a prepared plan would not survive it.
      TPgStatement s = Prepare(ToUtf8(sql));
      if (!s.HasParams) {
        RunSimple(*tx, s.Sql, error);
      } else {
        TPgValues values;
        if (BuildValues(s, parameters, count, values, error)) RunParams(*tx, s.Sql, values, error);
      }
    }
    if (!error.empty()) tx->Error.Set(error);
  });
}

void ReadSQLResult(void* sql_result, TValue* data, int32_t*) noexcept { ReadResultRow(sql_result, data); }

void FreeSQLResult(void* sql_result) noexcept { FreeResult(sql_result); }

TDriverVariant NextSequenceValue(void* driver, PWideChar name) noexcept {
  auto* d = static_cast<TPgDriver*>(driver);
  if (!d) return NoHandleVariant();
  d->Error.Clear();
  TDriverVariant v = Guard(&d->Error, TDriverVariant{}, [&] {
    TDriverVariant value{};
    std::string text = ToUtf8(name);
    const char* values[] = {text.c_str()};
    Oid types[] = {25};
    TPgResultRef r(d->Conn ? PQexecParams(d->Conn, "select nextval($1)", 1, types, values, nullptr, nullptr, 0)
                           : nullptr);
    if (PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) == 1) {
      value.VType = dvarInt64;
      value.VInt64 = std::strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10);
    } else {
      d->Error.Set(d->Conn ? ResultError(d->Conn, r.get()) : ToUtf8(d->Error.Get()));
    }
    return value;
  });
  return d->Error.Empty() ? v : ErrorVariant(d->Error);
}

void* GetSchema(void* transaction, PWideChar table, TDriverTableField** fields, int32_t* fields_count,
                TDriverTableIndex** indices, int32_t* indices_count, TDriverTableConstraint** constraints,
                int32_t* constraints_count) noexcept {
  TPgTransaction* tx = Tx(transaction);
  if (!tx) return nullptr;
  tx->Error.Clear();
  return Guard(&tx->Error, static_cast<void*>(nullptr), [&]() -> void* {
    if (!CheckSchemaOut(tx->Error, fields, fields_count, indices, indices_count, constraints, constraints_count))
      return nullptr;
    std::string error;
    void* schema = ReadSchema(*tx, ToUtf8(table), fields, fields_count, indices, indices_count, constraints,
                              constraints_count, error);
    if (!error.empty()) tx->Error.Set(error);
    return schema;
  });
}

void FreeSchema(void* schema) noexcept {
  Guard(nullptr, [&] { FreeSchemaHandle(schema); });
}

}  // namespace kestrova::driver
