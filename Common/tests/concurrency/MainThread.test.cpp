// The main thread's queue: hand-over from other threads, order, errors and the pump.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.MainThread.h"

using namespace kestrova;

namespace {
// Pumps until done() holds or about two seconds passed.
template <class F>
void PumpUntil(F done) {
  for (int i = 0; i < 200 && !done(); ++i) CheckSynchronize(10);
}
}  // namespace

TEST(MainThread, SynchronizeRunsOnTheMainThreadAndWaits) {
  ASSERT_TRUE(IsMainThread());
  uint64_t ranOn = 0;
  std::atomic<bool> returned{false};
  std::thread t([&] {
    Synchronize([&] { ranOn = CurrentThreadId(); });
    returned = true;
  });
  PumpUntil([&] { return returned.load(); });
  t.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(ranOn, MainThreadId());
}

TEST(MainThread, SynchronizeOnTheMainThreadRunsAtOnce) {
  bool ran = false;
  Synchronize([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(MainThread, QueuedWorkRunsInOrderWhenPumped) {
  std::vector<int> order;
  Queue([&] { order.push_back(1); });
  std::thread t([&] { Queue([&] { order.push_back(2); }); });
  t.join();
  Queue([&] { order.push_back(3); });
  EXPECT_TRUE(order.empty());  // nothing runs before the pump, not even from the main thread
  EXPECT_TRUE(CheckSynchronize());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(CheckSynchronize());
}

TEST(MainThread, ErrorsReachTheCaller) {
  std::string seen;
  std::atomic<bool> caught{false};
  std::thread t([&] {
    try {
      Synchronize([] { throw std::runtime_error("sync failed"); });
    } catch (const std::exception& e) {
      seen = e.what();
      caught = true;
    }
  });
  PumpUntil([&] { return caught.load(); });
  t.join();
  EXPECT_EQ(seen, "sync failed");

  // A queued procedure's error leaves the pump; what follows it runs with the next pump.
  bool after = false;
  Queue([] { throw std::runtime_error("queued failed"); });
  Queue([&] { after = true; });
  EXPECT_THROW(CheckSynchronize(), std::runtime_error);
  EXPECT_FALSE(after);
  EXPECT_TRUE(CheckSynchronize());
  EXPECT_TRUE(after);
}

TEST(MainThread, OnlyTheMainThreadPumps) {
  bool ran = false;
  Queue([&] { ran = true; });
  bool pumped = true;
  std::thread t([&] { pumped = CheckSynchronize(); });
  t.join();
  EXPECT_FALSE(pumped);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(CheckSynchronize());
  EXPECT_TRUE(ran);
}

TEST(MainThread, AnotherThreadCanBecomeTheMainThread) {
  uint64_t initial = MainThreadId();
  bool ranThere = false;
  std::thread t([&] {
    SetMainThread();
    Queue([&] { ranThere = IsMainThread(); });
    CheckSynchronize();
  });
  t.join();
  EXPECT_TRUE(ranThere);
  EXPECT_FALSE(IsMainThread());
  SetMainThread();
  EXPECT_EQ(MainThreadId(), initial);
}

TEST(MainThread, SynchronizeHasAWayOutWhenTheMainThreadStopsPumping) {
  std::atomic<int> ran{0};
  std::atomic<bool> timedOut{false};
  std::thread t([&] {
    try {
      Synchronize([&] { ++ran; }, 50);
    } catch (const EMainThreadTimeout&) {
      timedOut = true;
    }
  });
  t.join();  // the main thread does not pump meanwhile
  EXPECT_TRUE(timedOut);
  CheckSynchronize(0);
  EXPECT_EQ(ran, 0);  // withdrawn: it never runs

  // Taken up in time, it runs and is waited for.
  std::atomic<bool> done{false};
  std::thread u([&] {
    Synchronize([&] { ++ran; }, 5000);
    done = true;
  });
  PumpUntil([&] { return done.load(); });
  u.join();
  EXPECT_EQ(ran, 1);
}
