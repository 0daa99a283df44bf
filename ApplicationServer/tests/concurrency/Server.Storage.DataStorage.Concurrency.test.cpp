// Server.Storage.DataStorage.Concurrency.test.cpp - many threads lending and giving back driver
// instances of one data storage while it is resized and reloaded: no instance is ever held by two
// transactions at once, and the counts come out even; a hand-out of a made instance holds up no
// other request.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "PoolFakes.h"

namespace kestrova {
namespace {

using test::InstanceOf;
using test::PoolStorage;
using test::TPoolRecord;

TEST(DataStoragePoolConcurrency, ThreadsNeverShareAnInstance) {
  TPoolRecord record;
  TRef<TDataStorage> storage = PoolStorage(record, 3, 10000);
  storage->LoadDrivers();
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < kRounds; ++i) {
        try {
          if ((i + n) % 7 == 0) {
            storage->NextSequenceValue("S");
            continue;
          }
          TRef<IDataDriverTransaction> t = storage->AcquireTransaction(nullptr);
          if (!InstanceOf(t)) ++failures;
          std::this_thread::yield();
        } catch (const std::exception& e) {
          if (++failures == 1) ADD_FAILURE() << e.what();
        }
      }
    });
  }
  // Meanwhile the registry reconciles: sizes change, the drivers are reloaded.
  for (int i = 0; i < 40; ++i) {
    storage->SetPoolSize(i % 2 ? 2 : 4);
    if (i % 10 == 0) storage->LoadDrivers();
    std::this_thread::yield();
  }
  for (std::thread& t : threads) t.join();
  storage->SetPoolSize(3);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(record.SharedAtOnce.load(), 0);
  EXPECT_EQ(storage->BusyCount(), 0);
  EXPECT_EQ(storage->FreeCount(), 3);
  EXPECT_GT(record.Acquired.load(), kThreads * kRounds / 2);
}

TEST(DataStoragePoolConcurrency, AHandOutOfAMadeInstanceHoldsUpNoOtherRequest) {
  // While the driver of slot 0 makes a transaction (held here until the others are served), a
  // request and a try-take on the other made instances are served at once; they used to wait for
  // that hand-out, the request until its time-out.
  TPoolRecord record;
  TRef<TDataStorage> storage = PoolStorage(record, 3, 10000);
  {
    std::vector<TRef<IDataDriverTransaction>> warm;
    for (int i = 0; i < 3; ++i) warm.push_back(storage->AcquireTransaction(nullptr));
  }
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false, go = false;
  record.OnAcquire = [&](int32_t index) {
    if (index != 0) return;
    std::unique_lock<std::mutex> hold(lock);
    entered = true;
    changed.notify_all();
    changed.wait(hold, [&] { return go; });
  };
  std::future<TRef<IDataDriverTransaction>> first =
      std::async(std::launch::async, [&] { return storage->AcquireTransaction(nullptr); });
  {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return entered; });
  }
  storage->SetWaitTimeout(200);
  TRef<IDataDriverTransaction> second, third;
  std::string failure;
  try {
    second = storage->AcquireTransaction(nullptr);
    third = storage->TryAcquireTransaction(nullptr);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    go = true;
  }
  changed.notify_all();
  TRef<IDataDriverTransaction> held = first.get();
  EXPECT_EQ(failure, "");
  ASSERT_TRUE(second);
  EXPECT_TRUE(third);
  EXPECT_EQ(InstanceOf(held)->Index, 0);
  EXPECT_EQ(InstanceOf(second)->Index, 1);
  if (third) {
    EXPECT_EQ(InstanceOf(third)->Index, 2);
  }
  EXPECT_EQ(record.SharedAtOnce.load(), 0);
  EXPECT_EQ(storage->FreeCount(), 0);
  held = second = third = nullptr;
  EXPECT_EQ(storage->FreeCount(), 3);
  EXPECT_EQ(record.Created.load(), 3);
}

}  // namespace
}  // namespace kestrova
