// Driver.PostgreSQL.Statements.cpp - statements on the connection: named parameters rewritten
// to $n, texts with parameters prepared once per type list and kept in the instance's cache, and
// inside a transaction each statement under a savepoint in one round trip, so that a failed
// statement leaves the transaction usable; the rows of a result are read one at a time.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "Driver.PostgreSQL.h"
#include "Driver.Sql.h"

namespace kestrova::driver::postgresql {

using namespace support;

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

namespace {

// The savepoint and its release, sent in a pipeline around a statement.
bool SendSavepoint(PGconn* conn) { return PQsendQueryPrepared(conn, "ks_savepoint", 0, nullptr, nullptr, nullptr, 0); }
bool SendRelease(PGconn* conn) { return PQsendQueryPrepared(conn, "ks_release", 0, nullptr, nullptr, nullptr, 0); }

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
  if (!round.Sent) return "Cannot send the statement: " + std::string(Trim(PQerrorMessage(conn)));
  if (round.Missing) return "The PostgreSQL server gave no answer: " + std::string(Trim(PQerrorMessage(conn)));
  if (round.Failed >= 0) {
    PGresult* r = round.Results[round.Failed].get();
    if (PQresultStatus(r) == PGRES_PIPELINE_ABORTED) return {};
    sqlstate = SqlState(r);
    return ResultError(conn, r);
  }
  return "The PostgreSQL server did not finish the statement: " + std::string(Trim(PQerrorMessage(conn)));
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

}  // namespace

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
    error = "Cannot send the statement: " + std::string(Trim(PQerrorMessage(d.Conn)));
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

namespace {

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

}  // namespace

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

// ---- results ------------------------------------------------------------------------------------

TPgResult::TPgResult(TPgResultRef r, const TPgStatement* s) : fResult(std::move(r)) {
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

void TPgResult::ReadRow(TValue* data) {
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

}  // namespace kestrova::driver::postgresql
