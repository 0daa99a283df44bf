// Driver.PostgreSQL.Connection.cpp - the connection of a driver instance: made over libpq with
// the storage's host, database, user and password and the settings of [PostgreSQL] (no user or
// password is built in), made ready again when idle (reconnected, dropped statements deallocated,
// the statement savepoints prepared), and the plain commands run on it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Driver.PostgreSQL.h"

namespace kestrova::driver::postgresql {

using namespace support;

// ---- commands -----------------------------------------------------------------------------------

std::string ResultError(PGconn* conn, PGresult* r) {
  std::string text = r ? PQresultErrorMessage(r) : "";
  if (text.empty()) text = PQerrorMessage(conn);
  if (text.empty()) text = "The PostgreSQL server gave no answer";
  return std::string(Trim(text));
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

namespace {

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

}  // namespace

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
            (d.Conn ? std::string(Trim(PQerrorMessage(d.Conn))) : std::string("out of memory"));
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
      error = "The connection to the PostgreSQL server is lost: " + std::string(Trim(PQerrorMessage(d.Conn)));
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

}  // namespace kestrova::driver::postgresql
