// PoolFakes.h - driver instances for the tests of the data storage's pool: TPoolDriver answers
// with settable validity, age and pooling, counts how many transactions hold it at once, and
// calls its release procedure when a transaction of it goes, as a loaded driver does.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Common.Exception.h"
#include "Server.Interfaces.h"
#include "Server.Storage.DataStorage.h"

namespace kestrova::test {

class TPoolDriver;

//! A transaction that only holds its instance; every other operation raises.
class TPoolTransaction : public TInterfacedObject, public IDataDriverTransaction {
public:
  explicit TPoolTransaction(TPoolDriver* driver);
  ~TPoolTransaction() override;

  std::string Kind() override { return "Pool"; }
  int32_t ID() override { return 1; }
  bool InTransaction() override { return false; }
  void Start() override {}
  void Commit() override {}
  void TryCommit() override {}
  void Rollback() override {}
  TSQLs ReadSQLs(const TRef<IQueryReader>&, bool) override { Unused(); }
  TSQL ReadDataSQL(const TRef<IQueryReader>&, bool) override { Unused(); }
  std::vector<TSQL> InsertDataSQL(const TRef<IQueryReader>&, bool) override { Unused(); }
  std::vector<TSQL> UpdateDataSQL(const TRef<IQueryReader>&, bool) override { Unused(); }
  std::vector<TSQL> DeleteDataSQL(const TRef<IQueryReader>&, bool) override { Unused(); }
  void SchemaRead(const TRef<ISchema>&) override { Unused(); }
  void SchemaCreate(const TRef<ISchemaReader>&) override { Unused(); }
  void SchemaDelete(const TRef<ISchemaReader>&) override { Unused(); }
  void SchemaAlter(const TRef<ISchemaReader>&) override { Unused(); }
  void SchemaDrop(const TRef<ISchemaReader>&) override { Unused(); }
  std::string SchemaDDL(const TRef<ISchemaReader>&) override { Unused(); }
  void SequenceAdd(const std::string&) override { Unused(); }
  void SequenceAlter(const std::string&, int32_t, int32_t) override { Unused(); }
  void SequenceDrop(const std::string&) override { Unused(); }
  TRef<IData> ExecuteProcedure(const std::string&, const TRef<IParameters>&) override { Unused(); }
  TRef<IData> ExecuteSQL(const std::string&, const TRef<IParameters>&) override { Unused(); }
  TRef<IData> ExecuteSQL(const std::string&, const TRef<IParameters>&, const TRef<IParameters>&) override { Unused(); }
  TRef<IData> ExecuteAdHocSQL(const std::string&, const TRef<IParameters>&) override { Unused(); }
  TRef<IData> ExecuteRead(const std::string&, const TRef<IParameters>&, const TRef<IParameters>&) override { Unused(); }
  void ExecuteDDL(const std::string&, const TRef<IParameters>&) override { Unused(); }
  void StartDistributed() override {}
  bool CanPrepare() override { return false; }
  void TryCommit(const std::string&) override { Unused(); }
  std::vector<std::string> PreparedTransactions(const std::string&) override { Unused(); }
  void CommitPrepared(const std::string&) override { Unused(); }
  void RollbackPrepared(const std::string&) override { Unused(); }

  //! The instance the transaction was acquired on.
  TPoolDriver* Driver() const { return fDriver.get(); }

private:
  [[noreturn]] static void Unused() { throw ENotImplemented("not part of the pool tests"); }
  TRef<TPoolDriver> fDriver;
};

//! What the pool's instances were asked, shared by every instance of one test.
struct TPoolRecord {
  std::atomic<int> Created{0};
  std::atomic<int> Acquired{0};
  std::atomic<int> SharedAtOnce{0};  // transactions that found their instance held already
  std::atomic<bool> Valid{true};
  std::atomic<bool> PoolConnections{false};
  std::atomic<bool> FailAcquire{false};
  std::atomic<uint64_t> Now{1000000};  // the clock of the pool and the load time of new instances
  std::function<void(int32_t index)> OnAcquire;  // run inside every AcquireTransaction of an instance
};

//! One instance of the pool.
class TPoolDriver : public TInterfacedObject, public IDataDriver {
public:
  TPoolDriver(int32_t index, std::function<void()> release, TPoolRecord& record)
      : Index(index), fRelease(std::move(release)), fRecord(record), fLoadedAt(record.Now.load()),
        fValid(record.Valid.load()) {
    ++fRecord.Created;
  }

  const int32_t Index;

  std::string Kind() override { return "Pool"; }
  TRef<IDataDriverTransaction> AcquireTransaction(const TRef<ILog>&) override {
    if (fRecord.OnAcquire) fRecord.OnAcquire(Index);
    if (fRecord.FailAcquire.load()) throw EServerError("TPoolDriver", "AcquireTransaction", 0, esError, "refused");
    if (fHolders.fetch_add(1) > 0 && !fRecord.PoolConnections.load()) ++fRecord.SharedAtOnce;
    ++fRecord.Acquired;
    return TRef<IDataDriverTransaction>(New<TPoolTransaction>(this));
  }
  bool InTransaction() override { return fHolders.load() > 0; }
  Variant NextSequenceValue(const std::string&) override { return Variant(int64_t(++fSequence)); }
  bool PoolConnections() override { return fRecord.PoolConnections.load(); }
  bool CanPrepare() override { return true; }
  bool Valid() override { return fValid; }
  std::string Error() override { return fValid ? std::string() : "the database is down"; }
  uint64_t LoadedAt() override { return fLoadedAt; }

  //! Called by a transaction of this instance when it goes.
  void Released() {
    fHolders.fetch_sub(1);
    if (fRelease) fRelease();
  }

private:
  std::function<void()> fRelease;
  TPoolRecord& fRecord;
  uint64_t fLoadedAt;
  bool fValid;
  std::atomic<int> fHolders{0};
  std::atomic<int64_t> fSequence{0};
};

inline TPoolTransaction::TPoolTransaction(TPoolDriver* driver) : fDriver(driver) {}
inline TPoolTransaction::~TPoolTransaction() { fDriver->Released(); }

//! A data storage on host "dbhost", database "main", whose instances are TPoolDrivers of record.
inline TRef<TDataStorage> PoolStorage(TPoolRecord& record, uint32_t size, uint32_t waitMs = 50) {
  TRef<TDataStorage> storage = MakeRef<TDataStorage>();
  storage->SetHostName("dbhost");
  storage->SetName("main");
  storage->SetDriver("kestrova.pool");
  storage->SetDriverFactory([&record](int32_t index, std::function<void()> release) {
    return TRef<IDataDriver>(New<TPoolDriver>(index, std::move(release), record));
  });
  storage->SetClock([&record] { return record.Now.load(); });
  storage->SetWaitTimeout(waitMs);
  storage->SetPoolSize(size);
  return storage;
}

//! The instance a transaction of the pool runs on.
inline TPoolDriver* InstanceOf(const TRef<IDataDriverTransaction>& t) {
  return dynamic_cast<TPoolTransaction*>(t.get())->Driver();
}

}  // namespace kestrova::test
