// Server.Transaction.h - module Server.Transaction: the server transaction of a session. One
// TServerTransaction groups the work a session hands to the services and scripts over any number
// of storages: it owns a driver transaction per storage it touched, routes every read, write,
// procedure call and direct statement to the driver transactions of the storages named, runs the
// per-storage work on the task pool when two or more storages take part (inline for one), merges
// the results, and commits two or more storages in two phases with a durable decision
// (Server.Transaction.Decisions.h). A write outside an explicit transaction starts and ends one
// around itself; a read outside one starts none, its statement reading by itself. Beside it the executable query and schema (TServerTransaction::TQuery,
// TServerTransaction::TSchema) and the session's list of open transactions (TServerTransactions).
//
// Threads: one request uses a transaction at a time. Each operation holds the transaction's use
// for its duration, and a request may hold it for all of its operations (Use): another request on
// the same transaction waits for it, bounded, and is then refused. The per-storage work of one
// operation runs on the task pool; each piece touches only its own driver transaction.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Classes.Containers.h"
#include "Common.Interfaces.h"
#include "Common.Log.h"
#include "Common.Query.Schema.h"
#include "Common.Query.h"
#include "Common.Rtl.ThreadList.h"
#include "Server.Export.h"
#include "Server.Interfaces.h"
#include "Server.Transaction.Decisions.h"

namespace kestrova {

//! One transaction of a session over the storages it touches.
class KS_SERVER_API TServerTransaction : public TInterfacedObject, public ITransaction, public ITransactionCompletion {
public:
  //! The executable query of a transaction: its executors run on the transaction.
  class KS_SERVER_API TQuery : public kestrova::TQuery {
  public:
    TQuery(const TRef<TServerTransaction>& transaction, const TRef<ISession>& session,
           const std::vector<TRef<IStorage>>& storages, const std::string& table, const std::string& alias,
           bool checkSecurity);
    TQuery(const TRef<TServerTransaction>& transaction, const TRef<ISession>& session,
           const std::vector<TRef<IStorage>>& storages, const TRef<IDataClass>& dataClass, const std::string& alias,
           bool checkSecurity);
    ~TQuery() override;

    //! The statements for the query's first storage; an assertion failure without storages.
    TSQLs ReadSQLs() override;
    TRef<IData> ReadData() override;
    std::vector<TRef<IData>> ReadDataMany() override;
    void UpdateData() override;
    void InsertData() override;
    void DeleteData() override;
    //! Limit 1, then a select of "*": true when the first result holds a record.
    bool Exists() override;

  private:
    TRef<TServerTransaction> fTransaction;
  };

  //! The schema of a data class in one storage, read and written on fresh driver transactions.
  class KS_SERVER_API TSchema : public kestrova::TSchema {
  public:
    TSchema(const TRef<TServerTransaction>& transaction, const TRef<ISession>& session, const TRef<IStorage>& storage,
            const TRef<IDataClass>& dataClass);
    ~TSchema() override;

    void Read() override;
    //! Drops, deletes, creates and alters, in this order.
    void Write() override;
    std::string DDL() override;

  private:
    TRef<TServerTransaction> fTransaction;
  };

  //! A transaction of the session on the server, its operations logged to log (nil allowed).
  TServerTransaction(const TRef<IksServer>& server, const TRef<IServerSession>& session, const TRef<ILog>& log);
  //! Frees its driver transactions unfinished (no commit, no rollback).
  ~TServerTransaction() override;

  // ---- ITransaction ---------------------------------------------------------------------------
  //! The identifier of the current run; 0 before the first start.
  int64_t ID() override { return fID.load(); }
  //! The identifier as decimal text.
  std::string Name() override { return std::to_string(fID.load()); }
  bool InTransaction() override { return fLevel.load() > 0; }
  //! At level 0 takes a new identifier and joins the session's list (unless started implicitly);
  //! every call adds one level.
  void Start() override;
  //! An inner level ends; the outermost commits every storage: one alone directly, two or more in
  //! two phases. Raises "Transaction %d is not started" at level 0. The outermost always ends the
  //! transaction, also when it raises.
  void Commit() override;
  //! An inner level ends and marks the transaction rollback-only; the outermost rolls every storage
  //! back and ends the transaction. Nothing at level 0.
  void Rollback() override;
  TRef<IQuery> Query() override;
  TRef<IQuery> Query(const std::vector<TRef<IStorage>>& storages, const std::string& table, const std::string& alias,
                     bool checkSecurity) override;
  TRef<IQuery> Query(const std::vector<TRef<IStorage>>& storages, const TRef<IDataClass>& dataClass,
                     const std::string& alias, bool checkSecurity) override;
  TRef<IData> ExecuteProcedure(const std::vector<TRef<IStorage>>& storages, const std::string& procedure,
                               const TRef<IParameters>& params) override;
  TRef<IData> ExecuteProcedure(const std::vector<TRef<IStorage>>& storages, const std::string& procedure,
                               const std::vector<TParameterRec>& params) override;
  TRef<IData> ExecuteSQL(const std::vector<TRef<IStorage>>& storages, const std::string& sql,
                         const TRef<IParameters>& params) override;
  TRef<IData> ExecuteSQL(const std::vector<TRef<IStorage>>& storages, const std::string& sql,
                         const std::vector<TParameterRec>& params) override;
  TRef<ISchema> Schema(const TRef<IStorage>& storage, const TRef<IDataClass>& dataClass) override;

  // ---- ITransactionCompletion -----------------------------------------------------------------
  //! Raises "Transaction %d is not started" at level 0.
  void AfterCommit(std::function<void()> work) override;

  // ---- data operations ------------------------------------------------------------------------
  //! The statements of the query on the storage's driver transaction.
  TSQLs ReadSQLs(const TRef<IStorage>& storage, const TRef<IQueryReader>& query, bool flag);
  //! The query's rows of every storage, merged into the first result.
  TRef<IData> ReadData(const std::vector<TRef<IStorage>>& storages, const TRef<IQueryReader>& query);
  //! The query's rows of the first storage and of the archive storages among the others, one
  //! result each, tagged with its storage's name.
  std::vector<TRef<IData>> ReadManyData(const std::vector<TRef<IStorage>>& storages, const TRef<IQueryReader>& query);
  void InsertData(const std::vector<TRef<IStorage>>& storages, const TRef<IQueryReader>& query);
  void UpdateData(const std::vector<TRef<IStorage>>& storages, const TRef<IQueryReader>& query);
  void DeleteData(const std::vector<TRef<IStorage>>& storages, const TRef<IQueryReader>& query);
  //! A statement text a client wrote, as ExecuteSQL runs one, each storage's driver refusing what
  //! would reach past its database (IDataDriverTransaction::ExecuteAdHocSQL).
  TRef<IData> ExecuteAdHocSQL(const std::vector<TRef<IStorage>>& storages, const std::string& sql,
                              const TRef<IParameters>& params);

  // ---- schemas: each on a fresh driver transaction of the storage, outside this one -------------
  void SchemaRead(const TRef<IStorage>& storage, const TRef<ISchema>& schema);
  void SchemaCreate(const TRef<IStorage>& storage, const TRef<ISchemaReader>& schema);
  void SchemaAlter(const TRef<IStorage>& storage, const TRef<ISchemaReader>& schema);
  void SchemaDelete(const TRef<IStorage>& storage, const TRef<ISchemaReader>& schema);
  void SchemaDrop(const TRef<IStorage>& storage, const TRef<ISchemaReader>& schema);
  std::string SchemaDDL(const TRef<IStorage>& storage, const TRef<ISchemaReader>& schema);

  // ---- the implicit transaction and the storages --------------------------------------------------
  //! Starts the transaction implicitly when it is not in one, then joins each storage not in it yet
  //! (a driver transaction acquired from its data storage) and starts its driver transaction: the
  //! run's first storage plain when it joins alone, every other distributed. A storage that joins a
  //! run later and cannot prepare is refused, and leaves it, while a storage that joined before
  //! cannot prepare either. When an implicit start fails on a storage, what it began on the others
  //! is rolled back.
  void TransactionAutoStart(const std::vector<TRef<IStorage>>& storages);
  //! Commit, only when the transaction was started implicitly.
  void TransactionAutoCommit();
  //! Rollback, only when the transaction was started implicitly.
  void TransactionAutoRollback();
  //! The driver transaction of each storage, in the storages' order (each joined before).
  std::vector<TRef<IDataDriverTransaction>> GetStorageTransactions(const std::vector<TRef<IStorage>>& storages);

  //! Runs procedure(index, transaction) for each transaction: inline for one (its failure as it
  //! is), on the task pool for two or more, each guarded; then one exception whose message holds
  //! each failure's message followed by CR LF, in index order.
  static void SmartParalelFor(const TInterfaceList<IDataDriverTransaction>& transactions,
                              const std::function<void(int32_t, const TRef<IDataDriverTransaction>&)>& procedure);
  static void SmartParalelFor(const std::vector<TRef<IDataDriverTransaction>>& transactions,
                              const std::function<void(int32_t, const TRef<IDataDriverTransaction>&)>& procedure);

  // ---- requests -------------------------------------------------------------------------------------
  //! Holds the transaction for one request; another request waits up to UseWait for it.
  class KS_SERVER_API TUse {
  public:
    explicit TUse(TServerTransaction& transaction);
    ~TUse();
    TUse(const TUse&) = delete;
    TUse& operator=(const TUse&) = delete;

  private:
    TServerTransaction& fTransaction;
  };
  //! How long a request waits for a transaction another request holds, in milliseconds (15000).
  static uint32_t UseWait();
  static void SetUseWait(uint32_t milliseconds);

  // ---- what tests and the node look at ----------------------------------------------------------------
  //! The nesting depth.
  int32_t Level() const noexcept { return fLevel.load(); }
  //! True once an inner Rollback doomed the current run.
  bool IsRollbackOnly() const noexcept { return fRollbackOnly; }
  //! The storages in the transaction, in order of first use.
  std::vector<TRef<IStorage>> StoragesInTransaction() const { return fStoragesInTransaction.ToArray(); }
  //! The global id of the run that committed last across storages; empty before.
  const std::string& LastGlobalId() const noexcept { return fGlobalId; }

  //! A point of a commit across storages that a test may act at: "prepare" after a storage
  //! prepared (index: its place among the storages), "decide" when all prepared and nothing is
  //! recorded yet, "deciding" when the record names a deciding storage that has not committed yet,
  //! "decided" when the decision is made and phase 2 has not begun, "commit" after a storage
  //! committed. A hook that raises is a failure at that point.
  using TCommitHook = std::function<void(const char* point, int32_t index)>;
  //! Sets the hook of the process (tests); nil removes it.
  static void SetCommitHook(TCommitHook hook);

private:
  void RunCommit();
  void EndRun();
  //! Runs what was queued for the commit that just succeeded.
  void RunAfterCommit(std::vector<std::function<void()>> work) noexcept;
  //! Rolls every storage back; what stays prepared under globalId (not empty) is left to the decisions.
  void RollbackAll(const std::string& globalId) noexcept;
  void CommitAcross();
  //! Raises, and takes the storage just joined (the last) out of the run, when one of the first
  //! before storages cannot prepare either.
  void RefuseSecondUnprepared(const TRef<IStorage>& storage, int32_t before);
  TRef<IDataDriverTransaction> Acquire(const TRef<IStorage>& storage);
  [[noreturn]] void Fail(const char* method, const std::string& message) const;
  template <class F>
  auto DataOperation(const std::vector<TRef<IStorage>>& storages, F&& work);
  //! A read: inside a run as DataOperation; outside one on driver transactions not started.
  template <class F>
  auto ReadOperation(const std::vector<TRef<IStorage>>& storages, F&& work);
  //! ExecuteSQL, ExecuteAdHocSQL and ExecuteProcedure: run on each storage, the results tagged and
  //! merged.
  TRef<IData> RunOnEach(const std::vector<TRef<IStorage>>& storages, const TRef<IParameters>& params,
                        const std::function<TRef<IData>(IDataDriverTransaction&, const TRef<IParameters>&)>& run);
  void Enter();
  void Leave() noexcept;

  TRef<IksServer> fServer;
  TRef<IServerSession> fSession;
  std::atomic<int64_t> fID{0};
  std::atomic<int32_t> fLevel{0};
  bool fAutoStartTransaction = false;
  TInterfaceList<IStorage> fStoragesInTransaction;
  TInterfaceList<IDataDriverTransaction> fStorageTransactions;
  TRef<ILog> fLog;
  // Beyond the plain nesting: an inner Rollback dooms the run.
  bool fRollbackOnly = false;
  std::string fGlobalId;
  // What the current run does once it committed.
  std::vector<std::function<void()>> fAfterCommit;
  // The thread of the request that holds the transaction, and how deep its nested calls are.
  std::mutex fUseLock;
  std::condition_variable fUseFree;
  std::thread::id fUser;
  int32_t fUseDepth = 0;
};

//! The open transactions of a session, behind their own lock.
class KS_SERVER_API TServerTransactions : public TInterfacedObject, public ITransactions {
public:
  TServerTransactions();
  ~TServerTransactions() override;

  int32_t Count() override;
  TRef<ITransaction> Get(int32_t index) override;
  //! The first transaction of that identifier, or nil.
  TRef<ITransaction> GetByID(int64_t id) override;
  void Append(const TRef<ITransaction>& transaction) override;
  //! Removes the first entry that is the same object.
  void Remove(const TRef<ITransaction>& transaction) override;

private:
  TThreadInterfaceList<ITransaction> fList;
};

}  // namespace kestrova
