// Driver.SQLite.Statements.cpp - statements on the connection: the engine's texts rewritten where
// SQLite reads them differently, prepared once and kept in the connection's cache, their named
// parameters bound by name, their rows read into results by the columns' declared types, and a
// write outside a transaction queued with the transactions' writers.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Driver.SQLite.h"
#include "Driver.Sql.h"

namespace kestrova::driver::sqlite {

using namespace support;

namespace {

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

}  // namespace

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

TStatementTurn::TStatementTurn(TSQLiteDriver& d, sqlite3_stmt* stmt) : fDriver(d) {
  if (!d.Writers || d.HoldsTurn || !sqlite3_get_autocommit(d.Db) || sqlite3_stmt_readonly(stmt)) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(d.BusyTimeoutMs);
  fTaken = TakeTurn(d, deadline);
  fOwn = fTaken;
  // What is left of the time-out is all SQLite's busy handler may wait on top.
  if (fOwn) d.WaitUntil = deadline;
}

TStatementTurn::~TStatementTurn() {
  if (!fOwn) return;
  fDriver.WaitUntil = {};
  EndTurn(fDriver);
}

namespace {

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
    d.Stepping = true;
    int rc = sqlite3_step(p.Stmt);
    d.Stepping = false;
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

}  // namespace

std::unique_ptr<TBufferedResult> Execute(TSQLiteDriver& d, PWideChar sqlW, TDriverParameter* params, int32_t count,
                                         bool wantRows, std::string& error) {
  if (!sqlW) sqlW = u"";
  std::unique_ptr<TBufferedResult> result;
  if (TPrepared* cached = d.Cache.Find(sqlW); cached && (cached->AdHocChecked || !d.AdHoc)) {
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
    p.AdHocChecked = d.AdHoc;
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

}  // namespace kestrova::driver::sqlite
