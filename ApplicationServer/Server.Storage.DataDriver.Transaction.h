// Server.Storage.DataDriver.Transaction.h - module Server.Storage.DataDriver, the driver
// transaction: TTransaction, one transaction on one loaded driver instance. It starts, prepares,
// commits and rolls back (only the outermost level reaches the driver), writes the SQL of queries
// in the driver's dialect (Server.Storage.DataDriver.SQL.cpp), reads schemas and writes DDL
// (Server.Storage.DataDriver.Schema.cpp), and runs sequences, procedures and direct SQL with the
// conversion of values between the engine's variants and the driver's records.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Interfaces.Data.h"
#include "Common.Interfaces.Query.h"
#include "Common.Interfaces.Schema.h"
#include "Server.Export.h"
#include "Server.Interfaces.h"
#include "Server.Storage.DriverInterface.h"

namespace kestrova {

class TDataDriver;

//! The tables of one statement with their aliases and the short aliases that replace them, kept
//! in order of decreasing alias length (entries of equal length in the order they were added).
class KS_SERVER_API TAliasTable : public TObject {
public:
  //! An empty table; short aliases are the prefix followed by the number of the entry.
  TAliasTable(bool enabled, std::string shortAliasPrefix);

  //! Adds a table under its alias; its short alias is the prefix and the entry count after adding.
  void Add(const std::string& table, const std::string& alias);
  //! The number of entries.
  int32_t Count() const noexcept { return static_cast<int32_t>(fTables.size()); }
  //! The table of entry idx.
  const std::string& GetTable(int32_t idx) const { return fTables.at(static_cast<size_t>(idx)); }
  //! The alias of entry idx.
  const std::string& GetAlias(int32_t idx) const { return fAliases.at(static_cast<size_t>(idx)); }
  //! The short alias of entry idx.
  const std::string& GetShortAlias(int32_t idx) const { return fShortAliases.at(static_cast<size_t>(idx)); }
  //! The flag given to the constructor.
  bool Enabled() const noexcept { return fEnabled; }

private:
  std::vector<std::string> fTables;
  std::vector<std::string> fAliases;
  std::vector<std::string> fShortAliases;
  bool fEnabled;
  std::string fPrefix;
};

//! One transaction on one driver instance. It holds a counted reference on its driver for its
//! whole life; when its handle is released the instance goes back to its pool. A transaction is
//! used by one thread at a time; only its nesting level is changed atomically.
//!
//! Beyond the plain nesting of the driver interface: a Rollback below the outermost level marks
//! the transaction rollback-only, so that the outermost Commit rolls back and raises instead of
//! committing work that was rolled back; Commit and TryCommit outside a transaction are refused.
class KS_SERVER_API TTransaction : public TInterfacedObject, public IDataDriverTransaction {
public:
  //! Checks the driver and creates the driver's transaction handle; raises EServerError
  //! "DataStorage.CreateTransaction" when the driver gives none or reports an error.
  explicit TTransaction(const TRef<TDataDriver>& driver);
  //! Releases the handle when it is still held (no commit, no rollback).
  ~TTransaction() override;

  // ---- transaction control -----------------------------------------------------------------------
  //! The driver's kind.
  std::string Kind() override;
  //! The number StartTransaction returned; 0 before the first start.
  int32_t ID() override { return fID; }
  //! True while the level is above 0.
  bool InTransaction() override { return fLevel.load() > 0; }
  //! At level 0 starts the driver's transaction; every call adds one level.
  void Start() override;
  //! Ends one level; the outermost commits (phase 2) and releases the handle, or rolls back and
  //! raises when the transaction was marked rollback-only.
  void Commit() override;
  //! At level 1 prepares the commit (phase 1); deeper levels do nothing.
  void TryCommit() override;
  //! Ends one level: the outermost rolls back and releases the handle, an inner one marks the
  //! transaction rollback-only. Outside a transaction it does nothing.
  void Rollback() override;

  // ---- SQL of queries ----------------------------------------------------------------------------
  //! The select, insert, update and delete statements of a query, in this order.
  TSQLs ReadSQLs(const TRef<IQueryReader>& query, bool flag) override;
  //! The select statement of a query with its parameters named P0, P1, ...
  TSQL ReadDataSQL(const TRef<IQueryReader>& query, bool flag) override;
  //! One insert statement per target table (or the data class's own statements).
  std::vector<TSQL> InsertDataSQL(const TRef<IQueryReader>& query, bool flag) override;
  //! One update statement per target table, direct or through a sub-select of the keys.
  std::vector<TSQL> UpdateDataSQL(const TRef<IQueryReader>& query, bool flag) override;
  //! One delete statement per target table, direct or through a sub-select of the keys.
  std::vector<TSQL> DeleteDataSQL(const TRef<IQueryReader>& query, bool flag) override;

  // ---- schemas -----------------------------------------------------------------------------------
  //! Adds to the schema the tables of its data class that exist in the database, or marks the
  //! schema unsupported when the driver cannot read schemas.
  void SchemaRead(const TRef<ISchema>& schema) override;
  //! Creates the tables listed for creation; raises one ESchemaError with every failure.
  void SchemaCreate(const TRef<ISchemaReader>& reader) override;
  //! Removes the tables listed for deletion; raises one ESchemaError with every failure.
  void SchemaDelete(const TRef<ISchemaReader>& reader) override;
  //! Alters the tables listed for alteration; raises one ESchemaError with every failure.
  void SchemaAlter(const TRef<ISchemaReader>& reader) override;
  //! Drops the elements listed for dropping; raises one ESchemaError with every failure.
  void SchemaDrop(const TRef<ISchemaReader>& reader) override;
  //! The statements of the drop, create and alter lists as one script, nothing executed.
  std::string SchemaDDL(const TRef<ISchemaReader>& reader) override;

  // ---- sequences, procedures and direct SQL ------------------------------------------------------
  //! Creates a sequence and grants it to the storage's user.
  void SequenceAdd(const std::string& name) override;
  //! Sets a sequence's next value and its increment.
  void SequenceAlter(const std::string& name, int32_t start, int32_t increment) override;
  //! Drops a sequence.
  void SequenceDrop(const std::string& name) override;
  //! Calls a stored procedure in its own level; output values come back in params.
  TRef<IData> ExecuteProcedure(const std::string& name, const TRef<IParameters>& params) override;
  //! Runs a statement in its own level; its rows, or nil when it returns no columns. A statement
  //! that fails ends its level: at the outermost level the transaction rolls back, inside an open
  //! transaction it goes on (the driver has undone the statement) and the caller decides.
  TRef<IData> ExecuteSQL(const std::string& sql, const TRef<IParameters>& params) override;
  //! The same with a second parameter list, bound after the first.
  TRef<IData> ExecuteSQL(const std::string& sql, const TRef<IParameters>& params,
                         const TRef<IParameters>& moreParams) override;
  //! A client's statement text as ExecuteSQL runs one, through the driver's ExecuteAdHocSQL when it
  //! has the entry (else its ExecuteSQL).
  TRef<IData> ExecuteAdHocSQL(const std::string& sql, const TRef<IParameters>& params) override;
  //! Inside a started run as ExecuteSQL; at level 0 the statement runs on the handle by itself
  //! (the driver's own commit of a single statement), and the handle stays for the next one.
  TRef<IData> ExecuteRead(const std::string& sql, const TRef<IParameters>& params,
                          const TRef<IParameters>& moreParams) override;
  //! Sends DDL on the handle without starting the transaction; raises EServerError
  //! "DataStorage.ExecuteDDL" when the driver has no DDL entry or reports an error.
  void ExecuteDDL(const std::string& sql, const TRef<IParameters>& params) override;

  // ---- a commit across storages ----------------------------------------------------------------
  //! At level 0 starts the driver's transaction through StartDistributedTransaction when the
  //! instance can prepare (else as Start does); every call adds one level.
  void StartDistributed() override;
  //! True while the run was started distributed on an instance that can prepare.
  bool CanPrepare() override;
  //! At level 1 prepares the run under the global id (EServerError
  //! "DataStorage.PrepareTransaction" when the driver fails or the run cannot be prepared);
  //! deeper levels do nothing. Commit and Rollback end the prepared run as any other.
  void TryCommit(const std::string& globalId) override;
  //! The prepared global ids beginning with prefix; empty where the instance cannot prepare.
  std::vector<std::string> PreparedTransactions(const std::string& prefix) override;
  //! Commits what is prepared under the global id, on this unstarted handle; raises EServerError
  //! "DataStorage.CommitPreparedTransaction" when the driver fails or cannot prepare at all.
  void CommitPrepared(const std::string& globalId) override;
  //! Rolls back what is prepared under the global id, as CommitPrepared commits it.
  void RollbackPrepared(const std::string& globalId) override;

  // ---- further operations ------------------------------------------------------------------------
  //! Frees the driver's handle and hands the driver instance back to its pool; nothing without a handle.
  void ReleaseTransaction();
  //! True once an inner Rollback has doomed the current run.
  bool IsRollbackOnly() const noexcept { return fRollbackOnly; }
  //! The nesting level.
  int32_t Level() const noexcept { return fLevel.load(); }
  //! The driver instance.
  TDataDriver& Driver() const noexcept { return *fDriver; }

private:
  [[noreturn]] void Fail(const char* method, const std::string& message) const;
  //! Starts the driver's transaction at level 0 (through the entry given), then adds a level.
  void StartRun(bool distributed);
  //! The handle of a transaction outside a run, for the entries that work on prepared ids.
  void* IdleHandle(const char* method);
  //! The handle, or a raise naming the method when the transaction has ended.
  void* LiveHandle(const char* method) const;
  std::string HandleError() const;
  const std::string& StorageName() const;
  //! Ends the level that ExecuteSQL or ExecuteProcedure took after its statement failed: the
  //! driver undid the statement, so an inner level ends without dooming the transaction.
  void EndFailedLevel() noexcept;
  //! What RunStatement runs: a statement of the engine, one a client wrote, a stored procedure.
  enum class TStatementKind { Engine, AdHoc, Procedure };
  //! Runs the statement in a level of its own, or with alone (at level 0) without one; a failure
  //! raises errorHead and the statement's text before the driver's error.
  TRef<IData> RunStatement(const char* method, const char* errorHead, const std::string& sql,
                           const TRef<IParameters>& params, const TRef<IParameters>& moreParams, TStatementKind kind,
                           bool alone = false);

  // Field names as the data classes of a query spell them, by the select text ReadDataSQL wrote
  // for it; ExecuteSQL renames the result columns of that text (a database may fold names).
  void RememberSpelling(const std::string& sql, std::map<std::string, std::string> spelling);
  std::map<std::string, std::map<std::string, std::string>> fSpellings;
  std::vector<std::string> fSpellingOrder;

  TRef<TDataDriver> fDriver;
  void* fHandle = nullptr;
  int32_t fID = 0;
  std::atomic<int32_t> fLevel{0};
  bool fRollbackOnly = false;
  // The current run was started through StartDistributedTransaction.
  bool fDistributed = false;
};

}  // namespace kestrova
