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

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>

#include "Driver.Sql.h"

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

// Type identifiers of the server's built-in types.
enum : Oid {
  kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26, kFloat4 = 700,
  kFloat8 = 701, kDate = 1082, kTime = 1083, kTimestamp = 1114, kTimestampTz = 1184, kTimeTz = 1266, kNumeric = 1700,
  kUuid = 2950
};

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string ResultError(PGconn* conn, PGresult* r) {
  std::string text = r ? PQresultErrorMessage(r) : "";
  if (text.empty()) text = PQerrorMessage(conn);
  if (text.empty()) text = "The PostgreSQL server gave no answer";
  return Trimmed(text);
}

std::string SqlState(PGresult* r) {
  const char* s = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  return s ? s : "";
}

bool ResultOk(PGresult* r) {
  ExecStatusType s = PQresultStatus(r);
  return r && (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK || s == PGRES_EMPTY_QUERY);
}

bool Exec(PGconn* conn, const std::string& sql, std::string& error) {
  TPgResultRef r(PQexec(conn, sql.c_str()));
  if (ResultOk(r.get())) return true;
  error = ResultError(conn, r.get());
  return false;
}

// The same where nothing may throw (cleaning up, ending transactions); the server's message, if
// any, stays with the connection (PQerrorMessage).
bool ExecQuiet(PGconn* conn, const char* sql) noexcept {
  TPgResultRef r(PQexec(conn, sql));
  return ResultOk(r.get());
}

// "COMMIT PREPARED 'id'" or "ROLLBACK PREPARED 'id'" where nothing may throw (the identifiers are
// the driver's own, short and without quotes).
bool ExecPrepared(PGconn* conn, const char* verb, const std::string& id) noexcept {
  char sql[128];
  std::snprintf(sql, sizeof sql, "%s PREPARED '%s'", verb, id.c_str());
  return ExecQuiet(conn, sql);
}

// ---- connecting ---------------------------------------------------------------------------------

// "host", "host:port", "/socket/folder:port", "[::1]:port"; the port may be empty.
void SplitHost(const std::string& text, std::string& host, std::string& port) {
  host = text;
  port.clear();
  size_t colon = text.rfind(':');
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return;
    host = text.substr(1, close - 1);
    if (close + 1 < text.size() && text[close + 1] == ':') port = text.substr(close + 2);
    return;
  }
  if (colon == std::string::npos || text.find(':') != colon) return;  // no port, or an IPv6 address
  std::string tail = text.substr(colon + 1);
  if (tail.empty() || tail.find_first_not_of("0123456789") != std::string::npos) return;
  host = text.substr(0, colon);
  port = tail;
}

bool Connect(TPgDriver& d, const TDriverCreateParameters& p, std::string& error) {
  TDriverSettings settings;
  if (!settings.Load(ToUtf8(p.Config), "PostgreSQL", error)) return false;
  std::string host, port;
  SplitHost(ToUtf8(p.Host), host, port);
  if (port.empty()) port = settings.Get("Port");
  std::string dbname = ToUtf8(p.Name), user = ToUtf8(p.User), password = ToUtf8(p.Password);
  std::string sslmode = settings.Get("SSLMode", "prefer"), timeout = settings.Get("ConnectTimeout", "10");
  // Dates in ISO form and UTC, hexadecimal bytea and exact floats, whatever the server's defaults.
  const std::string encoding = "UTF8", application = "kestrova";
  const std::string options = "-c DateStyle=ISO,YMD -c TimeZone=UTC -c IntervalStyle=iso_8601 -c bytea_output=hex "
                              "-c extra_float_digits=1";
  std::vector<const char*> keys, values;
  // The values are pointed to, not copied: every one is a variable that outlives the call.
  auto add = [&](const char* key, const std::string& value) {
    if (value.empty()) return;  // libpq's own default applies
    keys.push_back(key);
    values.push_back(value.c_str());
  };
  add("host", host);
  add("port", port);
  add("dbname", dbname);
  add("user", user);
  add("password", password);
  add("sslmode", sslmode);
  add("connect_timeout", timeout);
  add("client_encoding", encoding);
  add("options", options);
  add("fallback_application_name", application);
  keys.push_back(nullptr);
  values.push_back(nullptr);
  d.Conn = PQconnectdbParams(keys.data(), values.data(), 0);
  if (!d.Conn || PQstatus(d.Conn) != CONNECTION_OK) {
    error = "Cannot connect to the PostgreSQL database " + dbname + ": " +
            (d.Conn ? Trimmed(PQerrorMessage(d.Conn)) : std::string("out of memory"));
    return false;
  }
  TPgResultRef r(PQexec(d.Conn, "SHOW max_prepared_transactions"));
  d.TwoPhase = PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) == 1 &&
               std::atoi(PQgetvalue(r.get(), 0, 0)) > 0;
  return true;
}

// Work for an idle connection: deallocate dropped statements; reconnect a broken connection.
bool MakeReady(TPgDriver& d, std::string& error) {
  if (PQstatus(d.Conn) != CONNECTION_OK) {
    PQreset(d.Conn);
    // The connection's prepared statements are gone with it.
    d.Cache.Clear();
    d.Dropped.clear();
    d.SavepointsPrepared = false;
    if (PQstatus(d.Conn) != CONNECTION_OK) {
      error = "The connection to the PostgreSQL server is lost: " + Trimmed(PQerrorMessage(d.Conn));
      return false;
    }
  }
  if (PQtransactionStatus(d.Conn) != PQTRANS_IDLE) {
    std::string ignored;
    Exec(d.Conn, "ROLLBACK", ignored);  // left over by a transaction that was not ended
  }
  for (const std::string& name : d.Dropped) {
    std::string ignored;
    Exec(d.Conn, "DEALLOCATE " + name, ignored);
  }
  d.Dropped.clear();
  if (!d.SavepointsPrepared) {
    TPgResultRef a(PQprepare(d.Conn, "ks_savepoint", "SAVEPOINT ks_statement", 0, nullptr));
    TPgResultRef b(PQprepare(d.Conn, "ks_release", "RELEASE SAVEPOINT ks_statement", 0, nullptr));
    if (PQresultStatus(a.get()) != PGRES_COMMAND_OK || PQresultStatus(b.get()) != PGRES_COMMAND_OK) {
      error = "Cannot prepare the statement savepoints: " + ResultError(d.Conn, a.get());
      return false;
    }
    d.SavepointsPrepared = true;
  }
  return true;
}

// The savepoint and its release, sent in a pipeline around a statement.
bool SendSavepoint(PGconn* conn) { return PQsendQueryPrepared(conn, "ks_savepoint", 0, nullptr, nullptr, nullptr, 0); }
bool SendRelease(PGconn* conn) { return PQsendQueryPrepared(conn, "ks_release", 0, nullptr, nullptr, nullptr, 0); }

// ---- statements ---------------------------------------------------------------------------------

// Rewrites ":name" to "$n" (the same name always the same n) outside literals, quoted names,
// comments and "::" casts, and notes how the text spells its names.
TPgStatement Prepare(std::string_view sql) {
  TPgStatement s;
  std::vector<TToken> tokens = Tokenize(sql, TSqlDialect{true});
  bool numbered = false;
  for (const TToken& t : tokens) {
    if (t.Kind == TTokenKind::Parameter && sql[t.Pos] == '$') numbered = true;
    if (t.Kind != TTokenKind::Word) continue;
    std::string_view word = TokenText(sql, t);
    std::string lower = LowerAscii(word);
    if (lower != word) s.Spelling.emplace(lower, std::string(word));
  }
  s.Sql.reserve(sql.size());
  for (const TToken& t : tokens) {
    std::string_view text = TokenText(sql, t);
    if (t.Kind != TTokenKind::Parameter || text[0] != ':' || numbered) {
      s.Sql.append(text);
      continue;
    }
    std::string name(text.substr(1));
    size_t n = 0;
    while (n < s.ParamNames.size() && !SameTextAscii(s.ParamNames[n], name)) ++n;
    if (n == s.ParamNames.size()) s.ParamNames.push_back(name);
    s.Sql += "$" + std::to_string(n + 1);
  }
  s.HasParams = numbered || !s.ParamNames.empty();
  if (numbered) {
    // The text numbers its own parameters: they are the array's elements in order.
    size_t highest = 0;
    for (const TToken& t : tokens)
      if (t.Kind == TTokenKind::Parameter && sql[t.Pos] == '$')
        highest = std::max<size_t>(highest, std::strtoul(std::string(TokenText(sql, t).substr(1)).c_str(), nullptr, 10));
    s.ParamNames.assign(highest, std::string());
  }
  return s;
}

bool BuildValues(const TPgStatement& s, TDriverParameter* params, int32_t count, TPgValues& values, std::string& error) {
  for (size_t i = 0; i < s.ParamNames.size(); ++i) {
    const std::string& name = s.ParamNames[i];
    const TDriverParameter* found = nullptr;
    if (name.empty()) {
      if (static_cast<int32_t>(i) < count) found = &params[i];
    } else if (static_cast<int32_t>(i) < count && SameParameterName(params[i].Name, name)) {
      found = &params[i];
    } else {
      for (int32_t j = 0; j < count && !found; ++j)
        if (SameParameterName(params[j].Name, name)) found = &params[j];
    }
    if (!found) {
      error = "No value for the parameter " + (name.empty() ? "$" + std::to_string(i + 1) : ":" + name);
      return false;
    }
    if (!AddPgValue(values, found->Value, name, error)) return false;
  }
  values.Seal();
  return true;
}

// One round trip in pipeline mode: SAVEPOINT, the statement (and its PREPARE), RELEASE. Between
// the first command sent and the undoing of a failed statement nothing may throw, or the
// connection would keep unread results or an aborted transaction: the round keeps what it read
// and the texts of its errors are made afterwards.
struct TRound {
  static constexpr size_t kMaxCommands = 4;
  TPgResultRef Results[kMaxCommands];
  size_t Queued = 0;         // commands sent
  bool Piped = false;        // in pipeline mode
  bool Sent = false;         // every command and the sync sent
  bool Missing = false;      // a command gave no result
  bool Unfinished = false;   // the sync did not come back
  int Failed = -1;           // the first command that failed

  bool Ok() const noexcept { return Sent && !Missing && !Unfinished && Failed < 0; }
  //! Counts a command sent.
  bool Count(int sent) noexcept {
    if (sent) ++Queued;
    return sent != 0;
  }
};

void RollbackToSavepoint(PGconn* conn) noexcept {
  ExecQuiet(conn, "ROLLBACK TO SAVEPOINT ks_statement; RELEASE SAVEPOINT ks_statement");
}

// Reads the round's results and its sync and leaves pipeline mode; when the statement failed
// inside the transaction, its savepoint is rolled back. Nothing here needs memory of ours.
void FinishRound(PGconn* conn, TRound& round, bool inTransaction) noexcept {
  if (!round.Piped) return;
  if (round.Queued > 0 && !round.Sent) PQpipelineSync(conn);
  for (size_t i = 0; i < round.Queued && i < TRound::kMaxCommands; ++i) {
    TPgResultRef r(PQgetResult(conn));
    if (!r.get()) {
      round.Missing = true;
      break;
    }
    ExecStatusType status = PQresultStatus(r.get());
    if (round.Failed < 0 && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY)
      round.Failed = static_cast<int>(i);
    while (PGresult* rest = PQgetResult(conn)) PQclear(rest);  // the end of this command
    round.Results[i] = std::move(r);
  }
  if (!round.Missing && round.Queued > 0) {
    TPgResultRef sync(PQgetResult(conn));
    round.Unfinished = PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC;
  }
  PQexitPipelineMode(conn);
  round.Piped = false;
  if (inTransaction && round.Queued > 0 && !round.Ok()) RollbackToSavepoint(conn);
}

// The text of what went wrong in a round that is not Ok, and the SQLSTATE of a failed command.
std::string RoundError(PGconn* conn, const TRound& round, std::string& sqlstate) {
  if (!round.Sent) return "Cannot send the statement: " + Trimmed(PQerrorMessage(conn));
  if (round.Missing) return "The PostgreSQL server gave no answer: " + Trimmed(PQerrorMessage(conn));
  if (round.Failed >= 0) {
    PGresult* r = round.Results[round.Failed].get();
    if (PQresultStatus(r) == PGRES_PIPELINE_ABORTED) return {};
    sqlstate = SqlState(r);
    return ResultError(conn, r);
  }
  return "The PostgreSQL server did not finish the statement: " + Trimmed(PQerrorMessage(conn));
}

// Runs a prepared statement of the text; outside a transaction directly, inside it in one round
// trip of SAVEPOINT, (PREPARE,) EXECUTE and RELEASE.
TPgResultRef RunPrepared(TPgTransaction& tx, TPgStatement& s, TPgValues& values, std::string& error) {
  TPgDriver& d = *tx.Driver;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string signature = values.Signature();
    auto known = s.Prepared.find(signature);
    bool prepare = known == s.Prepared.end();
    std::string name = prepare ? "ks_" + std::to_string(++d.LastStatementId) : known->second;
    int n = static_cast<int>(values.Types.size());
    std::string sqlstate;
    bool prepareFailed = false;
    TPgResultRef result;
    error.clear();
    if (!tx.Started) {
      if (prepare) {
        TPgResultRef r(PQprepare(d.Conn, name.c_str(), s.Sql.c_str(), n, values.Types.data()));
        if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) {
          s.Prepared.emplace(signature, name);
        } else {
          prepareFailed = true;
          error = ResultError(d.Conn, r.get());
          sqlstate = SqlState(r.get());
        }
      }
      if (!prepareFailed) {
        result = TPgResultRef(PQexecPrepared(d.Conn, name.c_str(), n, values.Values.data(), values.Lengths.data(),
                                             values.Formats.data(), 0));
        if (!ResultOk(result.get())) {
          error = ResultError(d.Conn, result.get());
          sqlstate = SqlState(result.get());
        }
      }
    } else {
      // Kept before anything is sent: after the round, a statement that went through must not
      // fail for want of memory.
      auto slot = prepare ? s.Prepared.emplace(signature, name).first : known;
      TRound round;
      const char* statement = slot->second.c_str();
      round.Piped = PQenterPipelineMode(d.Conn) != 0;
      round.Sent = round.Piped && round.Count(SendSavepoint(d.Conn)) &&
                   (!prepare || round.Count(PQsendPrepare(d.Conn, statement, s.Sql.c_str(), n, values.Types.data()))) &&
                   round.Count(PQsendQueryPrepared(d.Conn, statement, n, values.Values.data(), values.Lengths.data(),
                                                   values.Formats.data(), 0)) &&
                   round.Count(SendRelease(d.Conn)) && PQpipelineSync(d.Conn);
      FinishRound(d.Conn, round, true);
      if (prepare && !(round.Queued > 1 && PQresultStatus(round.Results[1].get()) == PGRES_COMMAND_OK)) {
        s.Prepared.erase(slot);
        prepareFailed = true;
      }
      if (round.Ok()) return std::move(round.Results[prepare ? 2 : 1]);
      error = RoundError(d.Conn, round, sqlstate);
      if (error.empty()) error = "The PostgreSQL server did not run the statement";
    }
    if (error.empty()) return result;
    // Parameters whose type the server cannot tell from the text ("select :p") go as text.
    if (prepareFailed && sqlstate == "42P18") {
      bool changed = false;
      for (Oid& type : values.Types)
        if (type == 0) type = kText, changed = true;
      if (changed) continue;
    }
    // A cached plan whose columns changed with the table: prepare it again.
    if (sqlstate == "0A000" && error.find("cached plan") != std::string::npos) {
      auto it = s.Prepared.find(signature);
      if (it != s.Prepared.end()) {
        d.Dropped.push_back(it->second);
        s.Prepared.erase(it);
      }
      continue;
    }
    return TPgResultRef();
  }
  return TPgResultRef();
}

// Runs a text without parameters through the simple protocol (several statements allowed); the
// last result with rows, else the last result. Inside a transaction the savepoint is made first,
// on its own: a text that does not parse runs none of its statements, a savepoint among them
// included. The results are read to the end without memory of ours, so that the connection is
// free again whatever happens after.
TPgResultRef RunSimple(TPgTransaction& tx, const std::string& sql, std::string& error) {
  TPgDriver& d = *tx.Driver;
  const std::string text = tx.Started ? sql + "\n;RELEASE SAVEPOINT ks_statement" : sql;
  if (tx.Started && !Exec(d.Conn, "SAVEPOINT ks_statement", error)) return TPgResultRef();
  if (!PQsendQuery(d.Conn, text.c_str())) {
    if (tx.Started) RollbackToSavepoint(d.Conn);
    error = "Cannot send the statement: " + Trimmed(PQerrorMessage(d.Conn));
    return TPgResultRef();
  }
  // The result given is the last with rows, else the last; inside a transaction the last of all
  // (the savepoint's release) does not count, so each waits for the next before it is weighed.
  TPgResultRef failure, chosen, pending;
  auto weigh = [&](TPgResultRef& r) noexcept {
    if (!chosen.get() || PQresultStatus(r.get()) == PGRES_TUPLES_OK || PQresultStatus(chosen.get()) != PGRES_TUPLES_OK)
      chosen = std::move(r);
  };
  while (PGresult* r = PQgetResult(d.Conn)) {
    TPgResultRef current(r);
    if (!ResultOk(r)) {
      if (!failure.get()) failure = std::move(current);
      continue;
    }
    if (pending.get()) weigh(pending);
    pending = std::move(current);
  }
  if (failure.get()) {
    if (tx.Started) RollbackToSavepoint(d.Conn);
    error = ResultError(d.Conn, failure.get());
    return TPgResultRef();
  }
  if (pending.get() && !tx.Started) weigh(pending);
  return chosen;
}

// A result read from its PGresult, one row per ReadSQLResult. The memory the values of a row need
// (decoded bytes) is taken before the first row is read, so that reading a row cannot fail.
class TPgResult : public TResultSet {
public:
  TPgResult(TPgResultRef r, const TPgStatement* s) : fResult(std::move(r)) {
    PGresult* result = fResult.get();
    int columns = PQnfields(result);
    size_t rowBytes = 0;
    for (int i = 0; i < columns; ++i) {
      std::string name = PQfname(result, i);
      if (s) {
        auto it = s->Spelling.find(name);
        if (it != s->Spelling.end()) name = it->second;
      }
      AddColumn(name, 0);
      fTypes.push_back(PQftype(result, i));
      fModifiers.push_back(PQfmod(result, i));
    }
    for (int row = 0, rows = RowCount(); row < rows; ++row) {
      size_t bytes = 0;
      for (int i = 0; i < columns; ++i) bytes += ValueBytes(result, row, i, fTypes[static_cast<size_t>(i)]);
      rowBytes = std::max(rowBytes, bytes);
    }
    fArena.Reserve(rowBytes);
  }
  int32_t RowCount() const { return PQntuples(fResult.get()); }
  void ReadRow(TValue* data) override {
    fArena.Rewind();  // the values of the row before are no longer read
    int columns = ColumnCount();
    if (fRow >= RowCount()) {
      for (int i = 0; i < columns; ++i) data[i] = TValue{};
      return;
    }
    for (int i = 0; i < columns; ++i)
      ReadPgValue(fResult.get(), fRow, i, fTypes[static_cast<size_t>(i)], fModifiers[static_cast<size_t>(i)], data[i],
                  fArena);
    ++fRow;
  }

private:
  TPgResultRef fResult;
  std::vector<Oid> fTypes;
  std::vector<int> fModifiers;
  int fRow = 0;
  TByteArena fArena;
};

TPgTransaction* Tx(void* transaction) { return static_cast<TPgTransaction*>(transaction); }

// A statement text of the cache, rewritten on its first use.
TPgStatement* Statement(TPgDriver& d, PWideChar sql) {
  if (TPgStatement* s = d.Cache.Find(sql)) return s;
  return d.Cache.Add(sql ? sql : u"", Prepare(ToUtf8(sql)), [&d](TPgStatement& dropped) noexcept {
    try {
      for (auto& [signature, name] : dropped.Prepared) d.Dropped.push_back(name);
    } catch (...) {
      // Without room to remember it, a prepared statement stays until the connection ends.
    }
  });
}

// Runs a statement of the engine: the text through the cache, its parameters by name.
TPgResultRef Execute(TPgTransaction& tx, PWideChar sql, TDriverParameter* params, int32_t count, TPgStatement*& s,
                     std::string& error) {
  s = Statement(*tx.Driver, sql);
  if (!s->HasParams) return RunSimple(tx, s->Sql, error);
  TPgValues values;
  if (!BuildValues(*s, params, count, values, error)) return TPgResultRef();
  return RunPrepared(tx, *s, values, error);
}

// An identifier that may be written into a statement: letters, digits, "_" and "$", not
// starting with a digit; a procedure name may carry a schema ("schema.name").
bool IsPlainName(std::string_view name, bool qualified) {
  if (name.empty()) return false;
  bool start = true;
  for (char c : name) {
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (qualified && c == '.' && !start) {
      start = true;
      continue;
    }
    if (start ? !letter : !(letter || (c >= '0' && c <= '9') || c == '$')) return false;
    start = false;
  }
  return !start;
}

}  // namespace

// ---- shared with the schema reader --------------------------------------------------------------

void TPgValues::Seal() {
  Values.resize(Texts.size());
  Lengths.resize(Texts.size());
  for (size_t i = 0; i < Texts.size(); ++i) {
    Values[i] = Null[i] ? nullptr : Texts[i].data();
    Lengths[i] = static_cast<int>(Texts[i].size());
  }
}

std::string TPgValues::Signature() const {
  std::string s;
  for (size_t i = 0; i < Types.size(); ++i) s += std::to_string(Types[i]) + (Formats[i] ? "b," : ",");
  return s;
}

TPgResultRef RunParams(TPgTransaction& tx, const std::string& sql, const TPgValues& values, std::string& error) {
  TPgDriver& d = *tx.Driver;
  int n = static_cast<int>(values.Types.size());
  if (!tx.Started) {
    TPgResultRef r(PQexecParams(d.Conn, sql.c_str(), n, values.Types.data(), values.Values.data(),
                                values.Lengths.data(), values.Formats.data(), 0));
    if (!ResultOk(r.get())) {
      error = ResultError(d.Conn, r.get());
      return TPgResultRef();
    }
    return r;
  }
  TRound round;
  round.Piped = PQenterPipelineMode(d.Conn) != 0;
  round.Sent = round.Piped && round.Count(SendSavepoint(d.Conn)) &&
               round.Count(PQsendQueryParams(d.Conn, sql.c_str(), n, values.Types.data(), values.Values.data(),
                                             values.Lengths.data(), values.Formats.data(), 0)) &&
               round.Count(SendRelease(d.Conn)) && PQpipelineSync(d.Conn);
  FinishRound(d.Conn, round, true);
  if (round.Ok()) return std::move(round.Results[1]);
  std::string sqlstate;
  error = RoundError(d.Conn, round, sqlstate);
  if (error.empty()) error = "The PostgreSQL server did not run the statement";
  return TPgResultRef();
}

bool AddPgValue(TPgValues& values, const TValue& v, std::string_view name, std::string& error) {
  Oid type = 0;
  std::string text;
  bool isNull = false, binary = false;
  char buf[64];
  auto number = [&](auto x) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
    (void)ec;
    text.assign(buf, end);
  };
  auto floating = [&](double x, bool single) {
    if (std::isnan(x)) text = "NaN";
    else if (std::isinf(x)) text = x > 0 ? "Infinity" : "-Infinity";
    else if (single) number(static_cast<float>(x));
    else number(x);
  };
  switch (v.Type) {
    case dvtInt8: type = kInt2; number(v.AsInt8); break;
    case dvtInt16: type = kInt2; number(v.AsInt16); break;
    case dvtInt32: type = kInt4; number(v.AsInt32); break;
    case dvtInt64: type = kInt8; number(v.AsInt64); break;
    case dvtUInt8: type = kInt2; number(v.AsUInt8); break;
    case dvtUInt16: type = kInt4; number(v.AsUInt16); break;
    case dvtUInt32: type = kInt8; number(v.AsUInt32); break;
    case dvtUInt64: type = v.AsUInt64 > static_cast<uint64_t>(INT64_MAX) ? kNumeric : kInt8; number(v.AsUInt64); break;
    case dvtCurrency: {
      uint64_t magnitude = v.AsCurrency < 0 ? 0 - static_cast<uint64_t>(v.AsCurrency) : static_cast<uint64_t>(v.AsCurrency);
      std::snprintf(buf, sizeof buf, "%s%llu.%04llu", v.AsCurrency < 0 ? "-" : "",
                    static_cast<unsigned long long>(magnitude / 10000), static_cast<unsigned long long>(magnitude % 10000));
      type = kNumeric;
      text = buf;
      break;
    }
    case dvtBool: type = kBool; text = v.AsBool ? "t" : "f"; break;
    case dvtFloat: type = kFloat4; floating(v.AsFloat, true); break;
    case dvtDouble: type = kFloat8; floating(v.AsDouble, false); break;
    case dvtDate: type = kDate; text = FormatDate(v.AsDate); break;
    case dvtTime: type = kTime; text = FormatTime(v.AsTime); break;
    case dvtDateTime: type = kTimestamp; text = FormatDateTimeFull(v.AsDateTime); break;
    case dvtAnsiString:
    case dvtWideString:
      ValueText(v, text);
      if (text.find('\0') != std::string::npos) {
        error = "PostgreSQL texts cannot hold the character NUL (parameter " + std::string(name) + ")";
        return false;
      }
      break;  // the server takes the type from where the value is used
    case dvtBytes:
      type = kBytea;
      binary = true;
      text.assign(reinterpret_cast<const char*>(v.AsBytes.Data ? v.AsBytes.Data : reinterpret_cast<const uint8_t*>("")),
                  v.AsBytes.Size);
      break;
    case dvtGuid:
      if (!v.AsGuid) {
        isNull = true;
        break;
      }
      text = GuidText(v.AsGuid);  // the braced form the other driver stores; a uuid column takes it too
      break;
    default: isNull = true; break;
  }
  values.Types.push_back(type);
  values.Texts.push_back(std::move(text));
  values.Formats.push_back(binary ? 1 : 0);
  values.Null.push_back(isNull ? 1 : 0);
  return true;
}

namespace {

bool ParseInt64(const char* s, int len, int64_t& v) {
  auto [end, ec] = std::from_chars(s, s + len, v);
  return ec == std::errc() && end == s + len;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A numeric value: an integer, an amount with at most four decimals, or else a double.
void ReadNumeric(const char* s, int len, int typmod, TValue& v) {
  std::string_view text(s, static_cast<size_t>(len));
  int scale = typmod >= 4 ? ((typmod - 4) & 0xFFFF) : -1;
  size_t dot = text.find('.');
  int decimals = dot == std::string_view::npos ? 0 : static_cast<int>(text.size() - dot - 1);
  if (scale == 0 || (scale < 0 && decimals == 0)) {
    int64_t i;
    uint64_t u;
    if (ParseInt64(s, len, i)) {
      v.Type = dvtInt64;
      v.AsInt64 = i;
      return;
    }
    auto [end, ec] = std::from_chars(s, s + len, u);
    if (ec == std::errc() && end == s + len) {
      v.Type = dvtUInt64;
      v.AsUInt64 = u;
      return;
    }
  } else if (dot != std::string_view::npos && ((scale > 0 && scale <= 4) || (scale < 0 && decimals <= 4))) {
    // Read in place: reading a row needs no memory.
    bool negative = dot > 0 && s[0] == '-';
    int64_t whole = 0, part = 0;
    bool digits = ParseInt64(s, static_cast<int>(dot), whole);
    for (size_t k = 0; digits && k < 4; ++k) {
      const size_t at = dot + 1 + k;
      const char c = at < text.size() ? text[at] : '0';
      digits = c >= '0' && c <= '9';
      part = part * 10 + (c - '0');
    }
    if (digits && whole > -922337203685477LL && whole < 922337203685477LL) {
      v.Type = dvtCurrency;
      v.AsCurrency = whole * 10000 + (negative ? -part : part);
      return;
    }
  }
  // The text is the server's, ended by a NUL.
  v.Type = dvtDouble;
  v.AsDouble = std::strtod(s, nullptr);
}

}  // namespace

size_t ValueBytes(PGresult* r, int row, int column, Oid type) noexcept {
  if (PQgetisnull(r, row, column)) return 0;
  if (type == kUuid) return 16;
  if (type != kBytea) return 0;
  const size_t len = static_cast<size_t>(PQgetlength(r, row, column));
  return std::max<size_t>(len / 2, 1);
}

void ReadPgValue(PGresult* r, int row, int column, Oid type, int modifier, TValue& v, TByteArena& arena) {
  if (PQgetisnull(r, row, column)) {
    v = TValue{};
    return;
  }
  const char* s = PQgetvalue(r, row, column);
  int len = PQgetlength(r, row, column);
  std::string_view text(s, static_cast<size_t>(len));
  int64_t i = 0;
  switch (type) {
    case kBool: v.Type = dvtBool; v.AsBool = text == "t" ? 0xFFFF : 0; return;
    case kInt2:
      if (!ParseInt64(s, len, i)) break;
      v.Type = dvtInt16;
      v.AsInt16 = static_cast<int16_t>(i);
      return;
    case kInt4:
      if (!ParseInt64(s, len, i)) break;
      v.Type = dvtInt32;
      v.AsInt32 = static_cast<int32_t>(i);
      return;
    case kInt8:
      if (!ParseInt64(s, len, i)) break;
      v.Type = dvtInt64;
      v.AsInt64 = i;
      return;
    case kOid:
      if (!ParseInt64(s, len, i)) break;
      v.Type = dvtUInt32;
      v.AsUInt32 = static_cast<uint32_t>(i);
      return;
    case kFloat4: {
      float f;
      auto [end, ec] = std::from_chars(s, s + len, f);
      if (ec != std::errc() || end != s + len) f = std::strtof(s, nullptr);  // NaN, Infinity
      v.Type = dvtFloat;
      v.AsFloat = f;
      return;
    }
    case kFloat8: {
      double d;
      auto [end, ec] = std::from_chars(s, s + len, d);
      if (ec != std::errc() || end != s + len) d = std::strtod(s, nullptr);
      v.Type = dvtDouble;
      v.AsDouble = d;
      return;
    }
    case kNumeric: ReadNumeric(s, len, modifier, v); return;
    case kDate: {
      TDateTimeStamp dt{};
      if (!ParseDateTime(text, dt)) break;
      v.Type = dvtDate;
      v.AsDate = {dt.Year, dt.Month, dt.Day};
      return;
    }
    case kTime:
    case kTimeTz: {
      TTimeStamp t{};
      if (!ParseTime(text, t)) break;
      v.Type = dvtTime;
      v.AsTime = t;
      return;
    }
    case kTimestamp:
    case kTimestampTz: {
      TDateTimeStamp dt{};
      if (!ParseDateTime(text, dt)) break;
      v.Type = dvtDateTime;
      v.AsDateTime = dt;
      return;
    }
    case kBytea: {
      if (len < 2 || s[0] != '\\' || s[1] != 'x' || len % 2) break;
      size_t n = static_cast<size_t>(len - 2) / 2;
      char* out = arena.Allocate(n ? n : 1);
      for (size_t k = 0; k < n; ++k)
        out[k] = static_cast<char>(HexValue(s[2 + 2 * k]) * 16 + HexValue(s[3 + 2 * k]));
      v.Type = dvtBytes;
      v.AsBytes.Size = static_cast<uint32_t>(n);
      v.AsBytes.Data = reinterpret_cast<const uint8_t*>(out);
      return;
    }
    case kUuid: {
      uint8_t bytes[16];
      int k = 0;
      for (int p = 0; p + 1 < len && k < 16; ++p) {
        if (s[p] == '-') continue;
        bytes[k++] = static_cast<uint8_t>(HexValue(s[p]) * 16 + HexValue(s[p + 1]));
        ++p;
      }
      if (k != 16) break;
      // The run-time library's layout: the first three groups are little-endian numbers.
      static const int kOrder[] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
      char* g = arena.Allocate(16);
      for (int b = 0; b < 16; ++b) g[b] = static_cast<char>(bytes[kOrder[b]]);
      v.Type = dvtGuid;
      v.AsGuid = reinterpret_cast<const uint8_t*>(g);
      return;
    }
    default: break;
  }
  v.Type = dvtAnsiString;
  v.AsAnsiString.Size = static_cast<uint32_t>(len);
  v.AsAnsiString.Data = s;
}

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
      tx->Error.Set(error.empty() ? Trimmed(PQerrorMessage(tx->Driver->Conn)) : error);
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
    tx->Error.Set(Trimmed(PQerrorMessage(tx->Driver->Conn)));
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
    if (prepared) tx->Error.Set(InjectedFault("CommitTransactionPhase2", PQdb(conn)) ? kInjectedFault
                                                                                   : Trimmed(PQerrorMessage(conn)));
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
    tx->Error.Set(Trimmed(PQerrorMessage(conn)));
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
    tx->Error.Set(injected ? kInjectedFault : Trimmed(PQerrorMessage(conn)));
    return TDriverBoolean{0};
  });
}

namespace {

// The transaction prepared under the id ended by "COMMIT PREPARED" or "ROLLBACK PREPARED", on a
// handle outside a transaction; an id that is not prepared (any more) needs nothing.
TDriverBoolean EndPrepared(TPgTransaction* tx, const char* verb, const char* entry, PWideChar global_id) {
  const std::string id = ToUtf8(global_id);
  if (!IsGlobalId(id)) {
    tx->Error.Set("Not a global transaction id: " + id);
    return 0;
  }
  if (tx->Started || !tx->PreparedId.empty()) {
    tx->Error.Set("The transaction of this handle is open");
    return 0;
  }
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

void ReadSQLResult(void* sql_result, TValue* data, int32_t*) noexcept {
  if (!sql_result || !data) return;
  // The memory a row needs was taken with the result: reading one cannot fail.
  Guard(nullptr, [&] { static_cast<TResultSet*>(sql_result)->ReadRow(data); });
}

void FreeSQLResult(void* sql_result) noexcept {
  Guard(nullptr, [&] { delete static_cast<TResultSet*>(sql_result); });
}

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
