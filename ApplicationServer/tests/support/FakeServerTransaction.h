// FakeServerTransaction.h - a database of tables in memory for the server's tests, and the
// transaction and table query that read and write it: what the server object's own reads of the
// system tables (SYS$META) need until the server transactions exist; and a session's list of open
// transactions.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Interfaces.h"
#include "Common.Query.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {

//! Tables of rows (field name to value, names in upper case), shared by the transactions made on
//! it. FailReads and FailWrites make every select or insert raise.
struct TFakeDatabase {
  std::map<std::string, std::vector<std::map<std::string, Variant>>> Tables;
  bool FailReads = false;
  bool FailWrites = false;
  //! Selects and inserts done, in order: "select SYS$META", "insert SYS$META".
  std::vector<std::string> Journal;
};

//! A transaction on a fake database: its table queries select and insert rows there; every
//! other operation raises ENotImplemented.
class TFakeTransaction : public TInterfacedObject, public ITransaction {
public:
  TFakeTransaction(std::shared_ptr<TFakeDatabase> database, const TRef<ISession>& session);
  ~TFakeTransaction() override;

  int64_t ID() override { return 0; }
  std::string Name() override { return "0"; }
  bool InTransaction() override { return false; }
  void Start() override {}
  void Commit() override {}
  void Rollback() override {}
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

private:
  std::shared_ptr<TFakeDatabase> fDatabase;
  TRef<ISession> fSession;
};

//! A session's list of open transactions over a vector.
class TFakeTransactions : public TInterfacedObject, public ITransactions {
public:
  TFakeTransactions();
  ~TFakeTransactions() override;

  int32_t Count() override { return static_cast<int32_t>(fList.size()); }
  TRef<ITransaction> Get(int32_t index) override { return fList.at(static_cast<size_t>(index)); }
  TRef<ITransaction> GetByID(int64_t id) override;
  void Append(const TRef<ITransaction>& transaction) override { fList.push_back(transaction); }
  void Remove(const TRef<ITransaction>& transaction) override;

private:
  std::vector<TRef<ITransaction>> fList;
};

//! A query on one table of a fake database: Select returns the named fields of every row (one
//! result set), Insert appends a row.
class TFakeTableQuery : public TQuery {
public:
  TFakeTableQuery(std::shared_ptr<TFakeDatabase> database, const TRef<ISession>& session,
                  const std::vector<TRef<IStorage>>& storages, const std::string& table);
  ~TFakeTableQuery() override;

  std::vector<TRef<IData>> Select(const std::vector<std::string>& fields) override;
  void Insert(const std::vector<TParameterRec>& values) override;

private:
  std::shared_ptr<TFakeDatabase> fDatabase;
  std::string fTable;
};

}  // namespace kestrova
