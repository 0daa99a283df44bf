// Driver.SQLite.h - the inside of the embedded SQLite driver: one connection per driver
// instance, its cache of prepared statements, the transaction on it, and what the driver's files
// give each other (the writers' queue and the log's flush, opening, statements, prepared
// transactions, Unicode functions, schema reading and the table rebuilds behind ALTER TABLE forms
// SQLite lacks); Driver.SQLite.cpp holds the entries.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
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
  //! Prepared while a client's own statement ran, under the authorizer's refusals: a client's
  //! run takes only such statements from the cache.
  bool AdHocChecked = false;

  TPrepared() = default;
  TPrepared(TPrepared&& other) noexcept { *this = std::move(other); }
  TPrepared& operator=(TPrepared&& other) noexcept {
    std::swap(Stmt, other.Stmt);
    std::swap(ParamNames, other.ParamNames);
    std::swap(Kinds, other.Kinds);
    std::swap(ColumnNames, other.ColumnNames);
    std::swap(Prepared, other.Prepared);
    std::swap(AdHocChecked, other.AdHocChecked);
    return *this;
  }
  ~TPrepared() { sqlite3_finalize(Stmt); }
};

//! The writers of this process on one database file, in the order they asked to write.
struct TWriterQueue;

//! One driver instance: its own connection to the database file.
struct TSQLiteDriver {
  sqlite3* Db = nullptr;
  TErrorText Error;
  support::TStatementCache<TPrepared> Cache{256};
  //! Memory of results, kept for the next ones.
  support::TBlockPool Pool;
  int32_t LastTransactionId = 0;
  //! How long a statement waits for another connection's lock, and when the present wait began.
  int64_t BusyTimeoutMs = 10000;
  std::chrono::steady_clock::time_point BusySince;
  //! The end of a wait that began before SQLite's (in the writers' queue); zero for none.
  std::chrono::steady_clock::time_point WaitUntil;
  //! The queue of this process's writers on the file (none for a database in memory), and whether
  //! this connection has its turn: from the start of its write transaction to its end.
  std::shared_ptr<TWriterQueue> Writers;
  bool HoldsTurn = false;
  //! The driver flushes the log after each commit (synchronous FULL or EXTRA) rather than SQLite;
  //! while a transaction's COMMIT runs, the flush waits for its end (AwaitDurable), and the
  //! commit's place among the file's written commits is kept (0: none written).
  bool SyncsLog = false;
  bool DeferSync = false;
  uint64_t SyncTicket = 0;
  //! Why the flush after the last statement's commit failed; empty when it did not.
  std::string SyncError;
  //! BEGIN IMMEDIATE, COMMIT and ROLLBACK, each prepared once (null until first used).
  sqlite3_stmt* BeginStmt = nullptr;
  sqlite3_stmt* CommitStmt = nullptr;
  sqlite3_stmt* RollbackStmt = nullptr;
  //! PRAGMA schema_version, prepared once likewise (a distributed run reads it at its start).
  sqlite3_stmt* SchemaVersionStmt = nullptr;
  //! The case mapping of the Unicode functions (an ICU UCaseMap).
  void* CaseMap = nullptr;
  //! Buffers of the Unicode collation, reused between comparisons.
  std::string FoldA, FoldB;
  //! A client's own statement runs (TAdHocRun): the authorizer refuses what reaches past the
  //! database, and says why in AdHocRefusal (its first reason of the run).
  bool AdHoc = false;
  std::string AdHocRefusal;
  //! A statement is being stepped rather than prepared: what SQLite authorizes now, the statement
  //! makes itself.
  bool Stepping = false;
};

//! One transaction on a driver instance.
struct TSQLiteTransaction {
  TSQLiteDriver* Driver = nullptr;
  TErrorText Error;
  //! BEGIN has run and neither COMMIT nor ROLLBACK yet.
  bool Started = false;
  //! SQLite rolled the transaction back on its own after an error: everything but a rollback fails.
  bool Lost = false;
  //! A distributed run: the session that records its changes, until it is prepared or ends.
  sqlite3_session* Session = nullptr;
  //! The schema version when the distributed run began: a run that changed the schema cannot be
  //! prepared, for its changes could not be applied again without it.
  int64_t SchemaVersion = 0;
  //! The tables the run changed, as the session met them.
  std::vector<std::string> Tables;
  //! The session could not note a table.
  bool TablesIncomplete = false;
  //! The global id the run was prepared under (its changes are saved beside the database).
  std::string PreparedId;
};

// ---- Driver.SQLite.Prepared.cpp -----------------------------------------------------------------

//! Starts recording the changes of the transaction just begun; false with a message.
bool StartRecording(TSQLiteTransaction& tx, std::string& error);
//! Drops the recording of the transaction, if any.
void StopRecording(TSQLiteTransaction& tx) noexcept;
//! Prepares the recorded transaction under the global id: its changes saved, flushed beside the
//! database, and a marker row of the id written inside it; false with a message.
bool PrepareRecorded(TSQLiteTransaction& tx, const std::string& id, std::string& error);
//! Removes the saved changes of a prepared transaction that ended on its handle.
void ForgetPrepared(TSQLiteTransaction& tx) noexcept;
//! The prepared ids beginning with prefix, from the saved changes beside the database.
bool ListPrepared(TSQLiteDriver& driver, const std::string& prefix, std::vector<std::string>& ids, std::string& error);
//! Commits the transaction prepared under the id on a handle outside a transaction: nothing when
//! its marker row shows it committed, else its saved changes applied again; false with a message.
bool CommitPrepared(TSQLiteDriver& driver, const std::string& id, std::string& error);
//! Rolls back the transaction prepared under the id: its saved changes dropped; false with a
//! message when its marker row shows it committed.
bool RollbackPrepared(TSQLiteDriver& driver, const std::string& id, std::string& error);
//! The database file, empty for a database in memory.
std::string DatabaseFile(TSQLiteDriver& driver);

// ---- Driver.SQLite.AdHoc.cpp --------------------------------------------------------------------

//! Sets the connection up for a client's own statements: no database can be attached nor extension
//! loaded, and the authorizer that refuses, during a TAdHocRun, ATTACH, DETACH, VACUUM, PRAGMAs that
//! change a setting, name a file or write it, and load_extension; false with a message.
bool RestrictAdHoc(TSQLiteDriver& driver, std::string& error);

//! The run of a client's own statement text on the instance, from its preparation to its end.
class TAdHocRun {
public:
  explicit TAdHocRun(TSQLiteDriver& driver);
  ~TAdHocRun();
  TAdHocRun(const TAdHocRun&) = delete;
  TAdHocRun& operator=(const TAdHocRun&) = delete;
  //! A failure of the run that the authorizer caused gets its reason as the error text.
  void Explain(std::string& error) const;

private:
  TSQLiteDriver& fDriver;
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

// ---- Driver.SQLite.Writers.cpp -------------------------------------------------------------------

//! The queue of this process's writers on the file, shared by every connection of the process to it.
std::shared_ptr<TWriterQueue> WriterQueueOf(const std::string& file);
//! Waits until the connection's turn among this process's writers on its file comes, at most
//! until the deadline; true when it has the turn (at once without a queue or with the turn held).
bool TakeTurn(TSQLiteDriver& driver, std::chrono::steady_clock::time_point deadline);
//! Hands the turn to the next writer once the connection is outside a transaction; nothing while
//! a transaction is open or without the turn.
void EndTurn(TSQLiteDriver& driver) noexcept;
//! SQLite's hook after each commit of the connection (sqlite3_wal_hook, the driver instance as its
//! context): a commit that ends a transaction counts itself written for AwaitDurable, any other
//! has its log flushed at once.
int AfterCommit(void* driver, sqlite3* db, const char* database, int frames);
//! Returns once the log holds the connection's last transaction commit on disk, flushing it itself
//! or waiting for the flush of another writer that covers it; false with why when that flush failed.
bool AwaitDurable(TSQLiteDriver& driver, std::string& error);

// ---- Driver.SQLite.Open.cpp ----------------------------------------------------------------------

//! Opens the connection of the instance to the database name (a file path; a relative one lies in
//! the data folder: the setting DataFolder, else defaultFolder, the engine's) with the settings of
//! [SQLite] in the settings file config; false with a message.
bool Open(TSQLiteDriver& driver, const std::string& name, const std::string& config, const std::string& defaultFolder,
          std::string& error);

// ---- Driver.SQLite.Statements.cpp ----------------------------------------------------------------

//! Runs a statement text (one statement through the cache, several one after the other); the
//! rows of the last statement with columns are the result when wantRows.
std::unique_ptr<support::TBufferedResult> Execute(TSQLiteDriver& driver, PWideChar sql, TDriverParameter* params,
                                                  int32_t count, bool wantRows, std::string& error);
//! Marks the transaction lost when an error made SQLite roll it back on its own.
void NoteTransactionState(TSQLiteTransaction& tx, std::string& error);

//! The turn among the file's writers for a write statement that runs outside a transaction, from
//! its first step to its reset (made before the statement's reset, so that it ends after it).
class TStatementTurn {
public:
  TStatementTurn(TSQLiteDriver& driver, sqlite3_stmt* stmt);
  ~TStatementTurn();
  TStatementTurn(const TStatementTurn&) = delete;
  TStatementTurn& operator=(const TStatementTurn&) = delete;
  //! False when the turn did not come within the busy time-out.
  bool Taken() const noexcept { return fTaken; }

private:
  TSQLiteDriver& fDriver;
  bool fTaken = true;
  bool fOwn = false;
};

//! Runs a statement text without parameters or rows (one or more statements); false with
//! SQLite's message on failure.
bool Exec(sqlite3* db, const std::string& sql, std::string& error);
//! The same where nothing may throw (cleaning up, ending transactions); SQLite's message, if
//! any, stays with the connection (sqlite3_errmsg).
bool ExecQuiet(sqlite3* db, const char* sql) noexcept;

//! A name between double quotes, inner quotes doubled.
std::string QuoteName(std::string_view name);

}  // namespace kestrova::driver::sqlite
