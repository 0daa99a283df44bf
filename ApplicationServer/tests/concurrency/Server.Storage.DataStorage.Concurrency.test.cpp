// Server.Storage.DataStorage.Concurrency.test.cpp - many threads lending and giving back driver
// instances of one data storage while it is resized and reloaded: no instance is ever held by two
// transactions at once, and the counts come out even.
#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace kestrova
