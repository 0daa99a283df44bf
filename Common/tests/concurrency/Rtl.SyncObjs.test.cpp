// Rtl.SyncObjs.test.cpp - the plain reader/writer lock: readers share it, a writer has it alone,
// and a writer that waits goes before a reader that comes after it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common.Rtl.SyncObjs.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// Spins until the condition holds or ten seconds passed; the condition's last answer.
template <class F>
bool Eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(LightweightMREW, ReadersHoldItTogether) {
  TLightweightMREW lock;
  constexpr int kReaders = 4;
  std::atomic<int> inside{0};
  std::atomic<bool> allInside{true};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      std::shared_lock<TLightweightMREW> read(lock);
      ++inside;
      if (!Eventually([&] { return inside.load() == kReaders; })) allInside = false;
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_TRUE(allInside.load());
}

TEST(LightweightMREW, AWriterHasItAloneAndNothingIsLost) {
  TLightweightMREW lock;
  int64_t value = 0;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          std::unique_lock<TLightweightMREW> write(lock);
          // Odd only while a writer is inside.
          ++value;
          ++value;
        } else {
          std::shared_lock<TLightweightMREW> read(lock);
          if (value % 2 != 0) ++torn;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(value, 4 * 2000 * 2);
  EXPECT_EQ(torn.load(), 0);
}

TEST(LightweightMREW, AWaitingWriterGoesBeforeALaterReader) {
  TLightweightMREW lock;
  std::mutex orderLock;
  std::vector<std::string> order;
  auto note = [&](const char* who) {
    std::lock_guard<std::mutex> guard(orderLock);
    order.push_back(who);
  };

  lock.lock_shared();
  std::thread writer([&] {
    std::unique_lock<TLightweightMREW> write(lock);
    note("writer");
  });
  // The writer blocks behind the first reader; give it time to queue before the next reader comes.
  std::this_thread::sleep_for(200ms);
  std::thread reader([&] {
    std::shared_lock<TLightweightMREW> read(lock);
    note("reader");
  });
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard<std::mutex> guard(orderLock);
    EXPECT_TRUE(order.empty()) << "the later reader overtook the waiting writer";
  }
  lock.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

}  // namespace
}  // namespace kestrova
