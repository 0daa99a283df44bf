// Driver.PostgreSQL.h - the inside of the PostgreSQL driver: one libpq connection per driver
// instance, its cache of prepared statements (named parameters rewritten to $n), the transaction
// on it, and what the driver's files give each other (the connection, statements and results,
// values, schema reading); Driver.PostgreSQL.cpp holds the entries. Inside an open transaction
// every statement runs under a savepoint, so a failed statement leaves the transaction usable, as
// the engine expects.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Driver.Support.h"

namespace kestrova::driver::postgresql {

using support::TByteArena;
using support::TErrorText;

//! A statement text as the server gets it, and what its executions need again.
struct TPgStatement {
  //! The text with ":name" parameters replaced by "$n".
  std::string Sql;
  //! The name of each $n, in order; empty when the text numbers its own ("$1") parameters.
  std::vector<std::string> ParamNames;
  //! The text has parameters of either kind.
  bool HasParams = false;
  //! Prepared statements of this text by the type list of their parameters.
  std::unordered_map<std::string, std::string> Prepared;
  //! The spelling the text gives a name, by its lower-case form (PostgreSQL reports unquoted
  //! names in lower case; the result columns get back the case the statement wrote).
  std::unordered_map<std::string, std::string> Spelling;
};

//! One driver instance: its own connection.
struct TPgDriver {
  PGconn* Conn = nullptr;
  TErrorText Error;
  //! The statements by their text; the prepared statements of dropped ones are deallocated when
  //! the connection is next idle.
  support::TStatementCache<TPgStatement> Cache{256};
  //! Prepared statement names waiting to be deallocated.
  std::vector<std::string> Dropped;
  //! The server takes PREPARE TRANSACTION (max_prepared_transactions above 0).
  bool TwoPhase = false;
  int32_t LastTransactionId = 0;
  uint64_t LastStatementId = 0;
  //! Whether a transaction of this instance is open on the connection (for idle-time work).
  bool InTransaction = false;
  //! SAVEPOINT and RELEASE are prepared on the connection: parsing them anew for every statement
  //! costs as much as the statement itself.
  bool SavepointsPrepared = false;
};

//! One transaction on a driver instance.
struct TPgTransaction {
  TPgDriver* Driver = nullptr;
  TErrorText Error;
  bool Started = false;
  //! The identifier of the transaction after a successful PREPARE TRANSACTION.
  std::string PreparedId;
  //! PreparedId is the engine's global id (PrepareTransaction): the engine ends it, by that id if
  //! need be, so freeing the handle leaves it prepared.
  bool EngineId = false;
  //! Texts and bytes of output parameter values, kept until the next call.
  TByteArena OutValues;
};

//! A PGresult freed at the end of its scope.
class TPgResultRef {
public:
  TPgResultRef() = default;
  explicit TPgResultRef(PGresult* r) : fResult(r) {}
  ~TPgResultRef() { PQclear(fResult); }
  TPgResultRef(TPgResultRef&& o) noexcept : fResult(o.fResult) { o.fResult = nullptr; }
  TPgResultRef& operator=(TPgResultRef&& o) noexcept {
    std::swap(fResult, o.fResult);
    return *this;
  }
  PGresult* get() const noexcept { return fResult; }
  //! Gives the result up to the caller.
  PGresult* Release() noexcept { return std::exchange(fResult, nullptr); }

private:
  PGresult* fResult = nullptr;
};

//! The values of a statement's parameters as libpq sends them.
struct TPgValues {
  std::vector<Oid> Types;
  std::vector<std::string> Texts;
  std::vector<const char*> Values;
  std::vector<int> Lengths;
  std::vector<int> Formats;
  std::vector<char> Null;
  //! Points Values and Lengths at the texts once they are all added.
  void Seal();
  //! The type list, the key of prepared statements.
  std::string Signature() const;
};

// Type identifiers of the server's built-in types.
enum : Oid {
  kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26, kFloat4 = 700,
  kFloat8 = 701, kDate = 1082, kTime = 1083, kTimestamp = 1114, kTimestampTz = 1184, kTimeTz = 1266, kNumeric = 1700,
  kUuid = 2950
};

// ---- Driver.PostgreSQL.Connection.cpp -----------------------------------------------------------

//! The server's message of a failed result, else the connection's, without the line break at its end.
std::string ResultError(PGconn* conn, PGresult* result);
//! The SQLSTATE of a failed result; empty without one.
std::string SqlState(PGresult* result);
//! True for a result of a command or of rows (or of an empty text).
bool ResultOk(PGresult* result);
//! Runs a text through the simple protocol; false with the server's message.
bool Exec(PGconn* conn, const std::string& sql, std::string& error);
//! The same where nothing may throw (cleaning up, ending transactions); the server's message, if
//! any, stays with the connection (PQerrorMessage).
bool ExecQuiet(PGconn* conn, const char* sql) noexcept;
//! "COMMIT PREPARED 'id'" or "ROLLBACK PREPARED 'id'" (verb "COMMIT" or "ROLLBACK") where nothing
//! may throw; the identifiers are the driver's own, short and without quotes.
bool ExecPrepared(PGconn* conn, const char* verb, const std::string& id) noexcept;
//! Connects the instance to the storage's database with the settings of [PostgreSQL] in the
//! settings file, and notes whether the server takes PREPARE TRANSACTION; false with a message.
bool Connect(TPgDriver& driver, const TDriverCreateParameters& parameters, std::string& error);
//! Work for an idle connection: reconnects a broken one, rolls back what a transaction left open,
//! deallocates dropped statements and prepares the statement savepoints; false with a message.
bool MakeReady(TPgDriver& driver, std::string& error);

// ---- Driver.PostgreSQL.Statements.cpp -----------------------------------------------------------

//! The text as the server gets it: ":name" rewritten to "$n" (the same name always the same n)
//! outside literals, quoted names, comments and "::" casts, with the spelling of its names.
TPgStatement Prepare(std::string_view sql);
//! The values of the statement's parameters from the engine's array, by name (by position for
//! "$n"); false with a message when one is missing or cannot travel.
bool BuildValues(const TPgStatement& s, TDriverParameter* params, int32_t count, TPgValues& values, std::string& error);
//! Runs a text without parameters through the simple protocol (several statements allowed), under a
//! savepoint while the transaction is started: the last result with rows, else the last result;
//! null with error set.
TPgResultRef RunSimple(TPgTransaction& tx, const std::string& sql, std::string& error);
//! Runs a statement of the engine: the text through the cache (s is its entry), its parameters by
//! name; null with error set.
TPgResultRef Execute(TPgTransaction& tx, PWideChar sql, TDriverParameter* params, int32_t count, TPgStatement*& s,
                     std::string& error);
//! Runs a statement with parameters on the transaction (under a savepoint while it is started);
//! a result of PGRES_TUPLES_OK or PGRES_COMMAND_OK, or null with error set.
TPgResultRef RunParams(TPgTransaction& tx, const std::string& sql, const TPgValues& values, std::string& error);
//! An identifier that may be written into a statement: letters, digits, "_" and "$", not
//! starting with a digit; with qualified, a schema may stand before it ("schema.name").
bool IsPlainName(std::string_view name, bool qualified);

//! A result read from its PGresult, one row per ReadSQLResult. The memory the values of a row need
//! (decoded bytes) is taken before the first row is read, so that reading a row cannot fail.
class TPgResult : public support::TResultSet {
public:
  //! The columns get back the spelling the statement s (if any) gave their names.
  TPgResult(TPgResultRef r, const TPgStatement* s);
  int32_t RowCount() const { return PQntuples(fResult.get()); }
  void ReadRow(TValue* data) override;

private:
  TPgResultRef fResult;
  std::vector<Oid> fTypes;
  std::vector<int> fModifiers;
  int fRow = 0;
  TByteArena fArena;
};

// ---- Driver.PostgreSQL.Values.cpp ---------------------------------------------------------------

//! Converts one text value of a result column of that type (and type modifier) into v; texts
//! point into the result or the arena.
void ReadPgValue(PGresult* result, int row, int column, Oid type, int modifier, TValue& v, TByteArena& arena);
//! The bytes of the arena that ReadPgValue takes for the value at most.
size_t ValueBytes(PGresult* result, int row, int column, Oid type) noexcept;
//! The same, with the column's type read from the result.
inline void ReadPgValue(PGresult* result, int row, int column, TValue& v, TByteArena& arena) {
  ReadPgValue(result, row, column, PQftype(result, column), PQfmod(result, column), v, arena);
}

//! Adds a driver value as a parameter value (Seal when all are added); false with a message when
//! it cannot travel.
bool AddPgValue(TPgValues& values, const TValue& v, std::string_view name, std::string& error);

// ---- Driver.PostgreSQL.Schema.cpp ---------------------------------------------------------------

//! The schema description of a table; null when the table does not exist (error stays empty) or
//! the server fails (error says why).
void* ReadSchema(TPgTransaction& tx, const std::string& table, TDriverTableField** fields, int32_t* fieldsCount,
                 TDriverTableIndex** indices, int32_t* indicesCount, TDriverTableConstraint** constraints,
                 int32_t* constraintsCount, std::string& error);
//! Releases a schema description.
void FreeSchemaHandle(void* schema);

}  // namespace kestrova::driver::postgresql
