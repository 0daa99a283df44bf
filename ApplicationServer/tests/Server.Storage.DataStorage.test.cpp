// Server.Storage.DataStorage.test.cpp - the data storage's pool of driver instances: lending,
// waiting and its time-out, the age of instances, instances that are not valid, the driver's own
// pooling, sequences, resizing and reloading with the counts they keep, loading the driver
// library from the drivers folder, and the list of data storages.
#include "Server.Storage.DataStorage.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "FakeDriverTest.h"
#include "PoolFakes.h"

namespace kestrova {
namespace {

using test::InstanceOf;
using test::PoolStorage;
using test::TPoolDriver;
using test::TPoolRecord;

template <class F>
EServerError ServerErrorOf(F&& f) {
  try {
    f();
  } catch (const EServerError& e) {
    return e;
  }
  ADD_FAILURE() << "no EServerError";
  return EServerError("", "", 0, esError, "");
}

TEST(DataStoragePool, AThirdRequestOnAPoolOfTwoWaitsForARelease) {
  TPoolRecord record;
  TRef<TDataStorage> storage = PoolStorage(record, 2);
  TRef<IDataDriverTransaction> a = storage->AcquireTransaction(nullptr);
  TRef<IDataDriverTransaction> b = storage->AcquireTransaction(nullptr);
  EXPECT_NE(InstanceOf(a), InstanceOf(b));
  EServerError e = ServerErrorOf([&] { storage->AcquireTransaction(nullptr); });
  EXPECT_EQ(e.Message(), "No free DataDriver to AcquireTransaction (timed out) in dbhost:main!");
  EXPECT_EQ(e.Method(), "DataStorage.AcquireTransaction");
  EXPECT_EQ(e.Severity(), esCritical);
  EXPECT_EQ(e.Class_(), "TDataStorage");
  EXPECT_EQ(storage->FreeCount(), 0);  // the failed wait took nothing

  // A waiting request takes the instance that comes free.
  storage->SetWaitTimeout(10000);
  std::future<TPoolDriver*> third =
      std::async(std::launch::async, [&] { return InstanceOf(storage->AcquireTransaction(nullptr)); });
  TPoolDriver* freed = InstanceOf(a);
  a = nullptr;
  EXPECT_EQ(third.get(), freed);
  EXPECT_EQ(record.Created, 2);
  EXPECT_EQ(storage->FreeCount(), 1);  // the third went again
}

TEST(DataStoragePool, AnInstanceIsReplacedOnlyWhenMoreThanFifteenMinutesOld) {
  TPoolRecord record;
  TRef<TDataStorage> storage = PoolStorage(record, 1);
  TPoolDriver* first = InstanceOf(storage->AcquireTransaction(nullptr));
  record.Now += TDataStorage::kInstanceLifetime;  // exactly 900000 ms: kept
  TRef<IDataDriverTransaction> kept = storage->AcquireTransaction(nullptr);
  EXPECT_EQ(InstanceOf(kept), first);
  kept = nullptr;
  record.Now += 1;  // 900001 ms: replaced
  TRef<IDataDriverTransaction> fresh = storage->AcquireTransaction(nullptr);
  EXPECT_NE(InstanceOf(fresh), first);
  EXPECT_EQ(record.Created, 2);
  // A busy instance is never replaced, however old.
  record.Now += 10 * TDataStorage::kInstanceLifetime;
  storage->SetPoolSize(2);
  TRef<IDataDriverTransaction> second = storage->AcquireTransaction(nullptr);
  EXPECT_EQ(InstanceOf(second)->Index, 1);
  EXPECT_EQ(InstanceOf(fresh)->Index, 0);
}

TEST(DataStoragePool, AFreeInstanceThatIsNotValidAnswersWithTheLoadError) {
  TPoolRecord record;
  TRef<TDataStorage> storage = PoolStorage(record, 2);
  record.Valid = false;
  const std::string text =
      "Storage \"dbhost:main\" filed to load driver \"kestrova.pool\".\nPlease, check:\n- If your storage is accesable\n"
      "- If server.ks database configuration is good\n- If SYS$STORAGE config if good\n\nthe database is down";
  for (int i = 0; i < 2; ++i) {
    EServerError e = ServerErrorOf([&] { storage->AcquireTransaction(nullptr); });
    EXPECT_EQ(e.Message(), text);
    EXPECT_EQ(e.Method(), "TDataStorage.DataDriver");
    EXPECT_EQ(e.Severity(), esCritical);
  }
  // The failed instance stays in its slot and the second slot is not tried.
  EXPECT_EQ(record.Created, 1);
  EXPECT_EQ(storage->FreeCount(), 2);
  record.Valid = true;
  EXPECT_THROW(storage->AcquireTransaction(nullptr), EServerError);
  record.Now += TDataStorage::kInstanceLifetime + 1;  // old enough to be made again
  EXPECT_TRUE(storage->AcquireTransaction(nullptr));
  EXPECT_EQ(record.Created, 2);
}

TEST(DataStoragePool, AFailingDriverLeavesTheSlotFreeAndTheCountGivenBack) {
  TPoolRecord record;
  TRef<TDataStorage> storage = PoolStorage(record, 1);
  record.FailAcquire = true;
  EXPECT_THROW(storage->AcquireTransaction(nullptr), EServerError);
  EXPECT_EQ(storage->FreeCount(), 1);
  EXPECT_EQ(storage->BusyCount(), 0);
  record.FailAcquire = false;
  EXPECT_TRUE(storage->AcquireTransaction(nullptr));
}

TEST(DataStoragePool, ADriverThatPoolsItsConnectionsLendsTheFirstInstanceToAll) {
  TPoolRecord record;
  record.PoolConnections = true;
  TRef<TDataStorage> storage = PoolStorage(record, 2);
  storage->LoadDrivers();
  std::vector<TRef<IDataDriverTransaction>> held;
  for (int i = 0; i < 5; ++i) held.push_back(storage->AcquireTransaction(nullptr));
  for (const auto& t : held) EXPECT_EQ(InstanceOf(t)->Index, 0);
  EXPECT_EQ(record.Created, 1);
  EXPECT_EQ(storage->FreeCount(), 2);
  held.clear();
  EXPECT_EQ(storage->FreeCount(), 2);  // nothing given back that was not taken
}

TEST(DataStoragePool, SequenceValuesNeedAFreeInstanceAndNeverInventOne) {
  TPoolRecord record;
  TRef<TDataStorage> storage = PoolStorage(record, 2);
  EXPECT_EQ(storage->NextSequenceValue("S").RawInt(), 1);
  EXPECT_EQ(storage->NextSequenceValue("S").RawInt(), 2);  // the same instance, free again
  EXPECT_EQ(storage->FreeCount(), 2);
  TRef<IDataDriverTransaction> a = storage->AcquireTransaction(nullptr);
  TRef<IDataDriverTransaction> b = storage->AcquireTransaction(nullptr);
  // Every instance busy: an error, not an empty value, and no count made up.
  EServerError e = ServerErrorOf([&] { storage->NextSequenceValue("S"); });
  EXPECT_EQ(e.Message(), "No free DataDriver to NextSequenceValue (timed out) in dbhost:main!");
  EXPECT_EQ(storage->FreeCount(), 0);
  a = nullptr;
  b = nullptr;
  EXPECT_EQ(storage->FreeCount(), 2);
  record.Valid = false;
  TRef<TDataStorage> down = PoolStorage(record, 1);
  EXPECT_THROW(down->NextSequenceValue("S"), EServerError);
  EXPECT_EQ(down->FreeCount(), 1);
  EXPECT_EQ(down->BusyCount(), 0);
}

TEST(DataStoragePool, ResizingKeepsTheLentCounts) {
  TPoolRecord record;
  TRef<TDataStorage> storage = PoolStorage(record, 0);
  EXPECT_EQ(storage->GetPoolSize(), 1u);  // at least one
  storage->SetPoolSize(3);
  TRef<IDataDriverTransaction> a = storage->AcquireTransaction(nullptr);
  TRef<IDataDriverTransaction> b = storage->AcquireTransaction(nullptr);
  storage->SetPoolSize(3);  // no change: nothing happens
  EXPECT_EQ(storage->FreeCount(), 1);
  storage->SetPoolSize(4);
  EXPECT_EQ(storage->FreeCount(), 2);
  storage->SetPoolSize(2);  // both slots still lent
  EXPECT_EQ(storage->FreeCount(), 0);
  a = nullptr;
  b = nullptr;
  EXPECT_EQ(storage->FreeCount(), 2);
  EXPECT_EQ(storage->BusyCount(), 0);
  // A release from a slot that the resize dropped gives nothing back.
  storage->SetPoolSize(3);
  TRef<IDataDriverTransaction> c = storage->AcquireTransaction(nullptr);
  TRef<IDataDriverTransaction> d = storage->AcquireTransaction(nullptr);
  TRef<IDataDriverTransaction> e = storage->AcquireTransaction(nullptr);
  EXPECT_EQ(InstanceOf(e)->Index, 2);
  storage->SetPoolSize(2);
  e = nullptr;
  EXPECT_EQ(storage->FreeCount(), 0);
}

TEST(DataStoragePool, AReleaseFromBeforeAReloadCannotFreeASlotOfTheNewInstances) {
  TPoolRecord record;
  TRef<TDataStorage> storage = PoolStorage(record, 1);
  storage->LoadDrivers();
  TRef<IDataDriverTransaction> old = storage->AcquireTransaction(nullptr);
  storage->LoadDrivers();
  TRef<IDataDriverTransaction> current = storage->AcquireTransaction(nullptr);
  EXPECT_NE(InstanceOf(old), InstanceOf(current));
  old = nullptr;
  EXPECT_EQ(storage->BusyCount(), 1);  // the new lending is still busy
  EXPECT_EQ(storage->FreeCount(), 0);
  EXPECT_THROW(storage->AcquireTransaction(nullptr), EServerError);
  current = nullptr;
  EXPECT_EQ(storage->FreeCount(), 1);
}

TEST(DataStoragePool, LoadedReportsTheFirstInstance) {
  TPoolRecord record;
  record.Valid = false;
  TRef<TDataStorage> storage = PoolStorage(record, 2);
  storage->LoadDrivers();
  EXPECT_FALSE(storage->Loaded());
  EXPECT_EQ(storage->Kind(), "");
  record.Valid = true;
  storage->LoadDrivers();
  EXPECT_TRUE(storage->Loaded());
  EXPECT_EQ(storage->Kind(), "Pool");
  EXPECT_EQ(record.Created, 2);  // only the first slot at load time
}

// The drivers folder of the environment, pointed at the fake driver library's folder.
class DataStorageLibrary : public ::testing::Test {
protected:
  void SetUp() override {
    test::UseFakeDriverFolder();
    ASSERT_EQ(Environment().StorageDriverDir(), test::kFakeDriverDir);
  }
  void TearDown() override { ResetEnvironment({}); }
};

TEST_F(DataStorageLibrary, LoadsTheDriverNamedByTheStorage) {
  test::TFakeDriver fake;
  TRef<TDataStorage> storage = MakeRef<TDataStorage>();
  storage->SetName("main.db");
  storage->SetDriver("kestrova.fake");
  storage->SetPoolSize(2);
  storage->LoadDrivers();
  EXPECT_TRUE(storage->Loaded());
  EXPECT_EQ(storage->Kind(), "Fake");
  TRef<IDataDriverTransaction> t = storage->AcquireTransaction(nullptr);
  t->Start();
  t->Commit();  // the instance goes back to the pool
  EXPECT_EQ(storage->FreeCount(), 2);
  EXPECT_EQ(fake.State().Phase2Calls, 1);

  fake.State().Valid = false;
  storage->LoadDrivers();
  EXPECT_FALSE(storage->Loaded());
  storage->SetDriver("kestrova.nosuchdriver");
  try {
    storage->LoadDrivers();
    ADD_FAILURE() << "loaded";
  } catch (const EServerError& e) {
    EXPECT_EQ(e.Method(), "DataStorage.LoadDriver");
  }
  EXPECT_FALSE(storage->Loaded());
}

TEST_F(DataStorageLibrary, OnlyPlainDriverNamesOfTheDriversFolderLoad) {
  test::TFakeDriver fake;
  for (const std::string name : {"../drivers/kestrova.fake", "/usr/lib/kestrova.fake", ".kestrova.fake",
                                 "drivers/kestrova.fake", "kestrova fake", ""}) {
    TRef<TDataStorage> storage = MakeRef<TDataStorage>();
    storage->SetName("main.db");
    storage->SetDriver(name);
    try {
      storage->LoadDrivers();
      ADD_FAILURE() << "loaded " << name;
    } catch (const EServerError& e) {
      EXPECT_EQ(e.Message().rfind("The storage driver name \"" + name + "\" is refused", 0), 0u) << e.Message();
      EXPECT_EQ(e.Method(), "DataStorage.LoadDriver");
    }
    EXPECT_FALSE(storage->Loaded());
    EXPECT_THROW(storage->AcquireTransaction(nullptr), EServerError);
  }
  EXPECT_EQ(fake.State().CreateTransactionCalls, 0);
}

TEST(DataStorages, NamesIgnoreCaseAndOnlyDataStoragesJoin) {
  TRef<TDataStorages> list = MakeRef<TDataStorages>();
  list->Add()->SetName("Main");
  list->Add()->SetName("archive");
  list->Add()->SetName("MAIN");
  EXPECT_EQ(list->Count(), 3);
  EXPECT_EQ(list->GetByName("main")->GetName(), "Main");
  EXPECT_FALSE(list->GetByName("other"));
  list->Delete(list->GetByName("ARCHIVE"));
  list->Delete(list->Get(0));
  ASSERT_EQ(list->Count(), 0);  // both of the name "main"
  TRef<TDataStorage> own = MakeRef<TDataStorage>();
  own->SetName("x");
  list->Append(TRef<IDataStorage>(own.get()));
  EXPECT_EQ(list->ToArray().size(), 1u);
  EXPECT_THROW(list->Append(nullptr), EAssertionFailed);
}

}  // namespace
}  // namespace kestrova
