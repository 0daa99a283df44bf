// DriverStorageTransaction.h - what the services' tests on the real drivers run on until the server
// transactions can be linked: a transaction over the driver transactions of test storages, each
// storage bound to one driver instance. It nests levels, rolls back a run an inner level rolled
// back, starts and commits around a statement outside a level, reads a data-class query on its
// first storage and the archive storages after it (one result set each, named after the storage)
// and runs schemas on a fresh driver transaction each, outside the run. It does one storage after
// another and commits them one by one: no commit across storages is tested with it. Beside it the
// reading of a views file into its statements.
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Query.Schema.h"
#include "Common.Query.h"
#include "Common.Rtl.SysUtils.h"
#include "Server.Storage.DataDriver.Transaction.h"
#include "Server.Storage.DataDriver.h"

namespace kestrova::test {

//! The driver instance behind each test storage.
using TStorageDrivers = std::map<IStorage*, TRef<TDataDriver>>;

class TDriverStorageTransaction;

//! A query whose reads and writes go to the transaction's driver transactions.
class TDriverStorageQuery : public TQuery {
public:
  TDriverStorageQuery(TDriverStorageTransaction* transaction, const TRef<ISession>& session,
                      const std::vector<TRef<IStorage>>& storages, const TRef<IDataClass>& dataClass,
                      const std::string& alias, bool checkSecurity);
  TDriverStorageQuery(TDriverStorageTransaction* transaction, const TRef<ISession>& session,
                      const std::vector<TRef<IStorage>>& storages, const std::string& table, const std::string& alias,
                      bool checkSecurity);
  std::vector<TRef<IData>> ReadDataMany() override;
  TRef<IData> ReadData() override;
  void InsertData() override;
  void UpdateData() override;
  void DeleteData() override;

private:
  TRef<TDriverStorageTransaction> fTransaction;
};

//! A schema read and written through a fresh driver transaction of its storage.
class TDriverStorageSchema : public TSchema {
public:
  TDriverStorageSchema(TRef<TDataDriver> driver, const TRef<ISession>& session, const TRef<IStorage>& storage,
                       const TRef<IDataClass>& dataClass)
      : TSchema(session, storage, dataClass), fDriver(std::move(driver)) {}
  void Read() override { MakeRef<TTransaction>(fDriver)->SchemaRead(TRef<ISchema>(this)); }
  void Write() override {
    const TRef<ISchemaReader> self(this);
    MakeRef<TTransaction>(fDriver)->SchemaDrop(self);
    MakeRef<TTransaction>(fDriver)->SchemaDelete(self);
    MakeRef<TTransaction>(fDriver)->SchemaCreate(self);
    MakeRef<TTransaction>(fDriver)->SchemaAlter(self);
  }
  std::string DDL() override { return MakeRef<TTransaction>(fDriver)->SchemaDDL(TRef<ISchemaReader>(this)); }

private:
  TRef<TDataDriver> fDriver;
};

class TDriverStorageTransaction : public TInterfacedObject, public ITransaction {
public:
  TDriverStorageTransaction(const TStorageDrivers* drivers, const TRef<ISession>& session)
      : fDrivers(drivers), fSession(session) {}
  ~TDriverStorageTransaction() override {
    for (auto& [storage, transaction] : fRunning) transaction->Rollback();
  }

  //! The starts and ends, in order: "Start", "Commit", "Rollback".
  std::vector<std::string> Calls;

  int64_t ID() override { return 1; }
  std::string Name() override { return "1"; }
  bool InTransaction() override { return fLevel > 0; }
  void Start() override {
    Calls.push_back("Start");
    ++fLevel;
  }
  void Commit() override {
    Calls.push_back("Commit");
    if (fLevel <= 0) throw EServerError("The transaction is not started.");
    if (--fLevel > 0) return;
    const bool doomed = fRollbackOnly;
    End(!doomed);
    if (doomed) throw EServerError("The transaction was rolled back by an inner level.");
  }
  void Rollback() override {
    Calls.push_back("Rollback");
    if (fLevel <= 0) throw EServerError("The transaction is not started.");
    if (--fLevel > 0) {
      fRollbackOnly = true;
      return;
    }
    End(false);
  }
  TRef<IQuery> Query() override { throw ENotImplemented("TDriverStorageTransaction.Query"); }
  TRef<IQuery> Query(const std::vector<TRef<IStorage>>& storages, const std::string& table, const std::string& alias,
                     bool checkSecurity) override {
    return TRef<IQuery>(MakeRef<TDriverStorageQuery>(this, fSession, storages, table, alias, checkSecurity).get());
  }
  TRef<IQuery> Query(const std::vector<TRef<IStorage>>& storages, const TRef<IDataClass>& dataClass,
                     const std::string& alias, bool checkSecurity) override {
    return TRef<IQuery>(MakeRef<TDriverStorageQuery>(this, fSession, storages, dataClass, alias, checkSecurity).get());
  }
  TRef<IData> ExecuteProcedure(const std::vector<TRef<IStorage>>&, const std::string&,
                               const TRef<IParameters>&) override {
    throw ENotImplemented("TDriverStorageTransaction.ExecuteProcedure");
  }
  TRef<IData> ExecuteProcedure(const std::vector<TRef<IStorage>>&, const std::string&,
                               const std::vector<TParameterRec>&) override {
    throw ENotImplemented("TDriverStorageTransaction.ExecuteProcedure");
  }
  TRef<IData> ExecuteSQL(const std::vector<TRef<IStorage>>& storages, const std::string& sql,
                         const TRef<IParameters>& params) override {
    TRef<IData> first;
    Run(storages, [&](IDataDriverTransaction& t, IStorage&) {
      TRef<IData> data = t.ExecuteSQL(sql, params);
      if (!first) first = data;
    });
    return first;
  }
  TRef<IData> ExecuteSQL(const std::vector<TRef<IStorage>>& storages, const std::string& sql,
                         const std::vector<TParameterRec>& params) override {
    TRef<TParameters> list = MakeRef<TParameters>();
    for (const TParameterRec& p : params) list->Add(p.Name, p.Value);
    return ExecuteSQL(storages, sql, TRef<IParameters>(list.get()));
  }
  TRef<ISchema> Schema(const TRef<IStorage>& storage, const TRef<IDataClass>& dataClass) override {
    return TRef<ISchema>(MakeRef<TDriverStorageSchema>(Driver(*storage), fSession, storage, dataClass).get());
  }

  //! Runs work on the driver transaction of each storage, inside a level of its own when none is
  //! open (committed after, rolled back on failure).
  template <class F>
  void Run(const std::vector<TRef<IStorage>>& storages, F&& work) {
    const bool own = fLevel == 0;
    if (own) Start();
    try {
      for (const TRef<IStorage>& storage : storages) work(*Running(*storage), *storage);
    } catch (...) {
      if (own) Rollback();
      throw;
    }
    if (own) Commit();
  }

private:
  TRef<TDataDriver> Driver(IStorage& storage) const {
    auto found = fDrivers->find(&storage);
    if (found == fDrivers->end()) throw EServerError("No driver for the storage " + storage.GetName());
    return found->second;
  }
  TRef<IDataDriverTransaction> Running(IStorage& storage) {
    auto found = fRunning.find(&storage);
    if (found != fRunning.end()) return found->second;
    TRef<IDataDriverTransaction> transaction(MakeRef<TTransaction>(Driver(storage)).get());
    transaction->Start();
    fRunning.emplace(&storage, transaction);
    return transaction;
  }
  void End(bool commit) {
    std::map<IStorage*, TRef<IDataDriverTransaction>> running;
    running.swap(fRunning);
    fRollbackOnly = false;
    for (auto& [storage, transaction] : running) {
      if (commit) transaction->Commit();
      else transaction->Rollback();
    }
  }

  const TStorageDrivers* fDrivers;
  TRef<ISession> fSession;
  int32_t fLevel = 0;
  bool fRollbackOnly = false;
  std::map<IStorage*, TRef<IDataDriverTransaction>> fRunning;
};

inline TDriverStorageQuery::TDriverStorageQuery(TDriverStorageTransaction* transaction, const TRef<ISession>& session,
                                                const std::vector<TRef<IStorage>>& storages,
                                                const TRef<IDataClass>& dataClass, const std::string& alias,
                                                bool checkSecurity)
    : TQuery(session, storages, dataClass, alias, checkSecurity), fTransaction(transaction) {}

inline TDriverStorageQuery::TDriverStorageQuery(TDriverStorageTransaction* transaction, const TRef<ISession>& session,
                                                const std::vector<TRef<IStorage>>& storages, const std::string& table,
                                                const std::string& alias, bool checkSecurity)
    : TQuery(session, storages, table, alias, checkSecurity), fTransaction(transaction) {}

inline std::vector<TRef<IData>> TDriverStorageQuery::ReadDataMany() {
  // The first storage, then the archive storages among the others.
  std::vector<TRef<IStorage>> storages;
  for (const TRef<IStorage>& storage : Storages())
    if (storages.empty() || storage->GetType() == 'A') storages.push_back(storage);
  std::vector<TRef<IData>> results;
  fTransaction->Run(storages, [&](IDataDriverTransaction& t, IStorage& storage) {
    TSQL sql = t.ReadDataSQL(TRef<IQueryReader>(this), true);
    TRef<IData> data = t.ExecuteSQL(sql.SQL, sql.Params, sql.AdditionalParams);
    if (!data) return;
    data->SetSource(storage.GetName());
    results.push_back(data);
  });
  return results;
}

inline TRef<IData> TDriverStorageQuery::ReadData() {
  std::vector<TRef<IData>> all = ReadDataMany();
  return all.empty() ? nullptr : all.front();
}

inline void TDriverStorageQuery::InsertData() {
  fTransaction->Run(Storages(), [&](IDataDriverTransaction& t, IStorage&) {
    for (const TSQL& sql : t.InsertDataSQL(TRef<IQueryReader>(this), true))
      t.ExecuteSQL(sql.SQL, sql.Params, sql.AdditionalParams);
  });
}

inline void TDriverStorageQuery::UpdateData() {
  fTransaction->Run(Storages(), [&](IDataDriverTransaction& t, IStorage&) {
    for (const TSQL& sql : t.UpdateDataSQL(TRef<IQueryReader>(this), true))
      t.ExecuteSQL(sql.SQL, sql.Params, sql.AdditionalParams);
  });
}

inline void TDriverStorageQuery::DeleteData() {
  fTransaction->Run(Storages(), [&](IDataDriverTransaction& t, IStorage&) {
    for (const TSQL& sql : t.DeleteDataSQL(TRef<IQueryReader>(this), true))
      t.ExecuteSQL(sql.SQL, sql.Params, sql.AdditionalParams);
  });
}

//! The statements of a views file, in order: each ends with ";" at the end of a line; comment
//! lines are dropped.
inline std::vector<std::string> ViewStatements(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw Exception("The views file " + path + " cannot be read");
  std::vector<std::string> statements;
  std::string line, statement;
  while (std::getline(file, line)) {
    if (line.rfind("--", 0) == 0 || line.empty()) continue;
    statement += line + "\n";
    if (line.back() == ';') {
      statement.erase(statement.size() - 2);
      statements.push_back(statement);
      statement.clear();
    }
  }
  return statements;
}

}  // namespace kestrova::test
