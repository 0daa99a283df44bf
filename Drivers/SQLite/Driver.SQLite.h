// Driver.SQLite.h - the inside of the embedded SQLite driver: one connection per driver
// instance, its cache of prepared statements, the transaction on it, and the parts in the other
// files (Unicode functions, schema reading and the table rebuilds behind ALTER TABLE forms
// SQLite lacks).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Driver.Support.h"

namespace kestrova::driver::sqlite {

using support::TErrorText;

//! How a result column's values are read, from its declared type.
enum class TColumnKind : uint8_t { Any, Integer32, Integer64, Boolean, Currency, Double, Date, Time, DateTime, Text, Blob };

//! The kind of a declared column type ("VARCHAR(20)", "NUMERIC(18,4)", "BOOLEAN" ...).
TColumnKind ColumnKindOf(const char* declaredType);

//! One prepared statement of the cache, with what its executions need again; it finalizes its
//! statement when it goes.
struct TPrepared {
  sqlite3_stmt* Stmt = nullptr;
  //! The name of each bind slot without its prefix character; empty for "?" slots.
  std::vector<std::string> ParamNames;
  //! How each result column is read.
  std::vector<TColumnKind> Kinds;
  //! The result column names.
  std::vector<std::string> ColumnNames;
  //! How often SQLite had prepared the statement again when the columns were last read (-1:
  //! never read); a new preparation may have changed them.
  int Prepared = -1;

  TPrepared() = default;
  TPrepared(TPrepared&& other) noexcept { *this = std::move(other); }
  TPrepared& operator=(TPrepared&& other) noexcept {
    std::swap(Stmt, other.Stmt);
    std::swap(ParamNames, other.ParamNames);
    std::swap(Kinds, other.Kinds);
    std::swap(ColumnNames, other.ColumnNames);
    std::swap(Prepared, other.Prepared);
    return *this;
  }
  ~TPrepared() { sqlite3_finalize(Stmt); }
};

//! One driver instance: its own connection to the database file.
struct TSQLiteDriver {
  sqlite3* Db = nullptr;
  TErrorText Error;
  support::TStatementCache<TPrepared> Cache{256};
  //! Memory of results, kept for the next ones.
  support::TBlockPool Pool;
  int32_t LastTransactionId = 0;
  //! The case mapping of the Unicode functions (an ICU UCaseMap).
  void* CaseMap = nullptr;
  //! Buffers of the Unicode collation, reused between comparisons.
  std::string FoldA, FoldB;
};

//! One transaction on a driver instance.
struct TSQLiteTransaction {
  TSQLiteDriver* Driver = nullptr;
  TErrorText Error;
  //! BEGIN has run and neither COMMIT nor ROLLBACK yet.
  bool Started = false;
  //! SQLite rolled the transaction back on its own after an error: everything but a rollback fails.
  bool Lost = false;
};

// ---- Driver.SQLite.Unicode.cpp ------------------------------------------------------------------

//! Registers lower(), upper() and the NOCASE collation over ICU on the connection; false with a
//! message when ICU cannot be set up.
bool RegisterUnicodeFunctions(TSQLiteDriver& driver, std::string& error);
//! Releases what RegisterUnicodeFunctions set up.
void ReleaseUnicodeFunctions(TSQLiteDriver& driver);

// ---- Driver.SQLite.Schema.cpp -------------------------------------------------------------------

//! Carries out the ALTER TABLE forms SQLite does not have (ALTER COLUMN ... SET/DROP DEFAULT and
//! SET/DROP NOT NULL, ADD/DROP CONSTRAINT, ADD of a NOT NULL column without default) by rebuilding
//! the table. False when the statement is none of them; otherwise true, with error empty on success.
bool TryAlterTable(TSQLiteDriver& driver, std::string_view sql, std::string& error);

//! The schema description of a table; null when the table does not exist (error stays empty) or
//! the database fails (error says why).
void* ReadSchema(TSQLiteDriver& driver, const std::string& table, TDriverTableField** fields, int32_t* fieldsCount,
                 TDriverTableIndex** indices, int32_t* indicesCount, TDriverTableConstraint** constraints,
                 int32_t* constraintsCount, std::string& error);
//! Releases a schema description.
void FreeSchemaHandle(void* schema);

// ---- Driver.SQLite.cpp --------------------------------------------------------------------------

//! Runs a statement text without parameters or rows (one or more statements); false with
//! SQLite's message on failure.
bool Exec(sqlite3* db, const std::string& sql, std::string& error);
//! The same where nothing may throw (cleaning up, ending transactions); SQLite's message, if
//! any, stays with the connection (sqlite3_errmsg).
bool ExecQuiet(sqlite3* db, const char* sql) noexcept;

//! A name between double quotes, inner quotes doubled.
std::string QuoteName(std::string_view name);

}  // namespace kestrova::driver::sqlite
