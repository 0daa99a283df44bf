// The task pool: tasks run off the calling thread, a blocked task does not hold up the ones
// behind it, the thread count stays within its maximum, failures stay inside their task, and a
// pool shut down finishes what it has and takes nothing more.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Common.Classes.Base.h"
#include "Common.Rtl.Tasks.h"

using namespace kestrova;

namespace {

// Blocks the tasks that pass it until it is opened.
class TLatch {
public:
  void Open() {
    {
      std::lock_guard lock(fLock);
      fOpen = true;
    }
    fChanged.notify_all();
  }
  void Pass() {
    std::unique_lock lock(fLock);
    fChanged.wait(lock, [&] { return fOpen; });
  }

private:
  std::mutex fLock;
  std::condition_variable fChanged;
  bool fOpen = false;
};

template <class F>
bool WaitFor(F done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

}  // namespace

TEST(TaskPool, ABlockedTaskDoesNotHoldUpTheOnesBehindIt) {
  TTaskPool pool(3);
  TLatch latch;
  std::atomic<int> passed{0}, done{0};
  std::atomic<uint64_t> thread{0};
  // Two tasks wait; the third (handed in while the others are only queued) still runs.
  for (int i = 0; i < 2; ++i)
    pool.Run([&] {
      latch.Pass();
      ++passed;
    });
  pool.Run([&] {
    thread = CurrentThreadId();
    ++done;
  });
  EXPECT_TRUE(WaitFor([&] { return done == 1; }));
  EXPECT_NE(thread, CurrentThreadId());
  EXPECT_EQ(passed, 0);
  EXPECT_EQ(pool.ThreadCount(), 3);
  latch.Open();
  EXPECT_TRUE(WaitFor([&] { return passed == 2; }));
}

TEST(TaskPool, TasksBeyondTheMaximumWaitForAFreeThread) {
  TTaskPool pool(2);
  TLatch latch;
  std::atomic<int> started{0};
  for (int i = 0; i < 4; ++i)
    pool.Run([&] {
      ++started;
      latch.Pass();
    });
  EXPECT_TRUE(WaitFor([&] { return started == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(started, 2);
  EXPECT_EQ(pool.ThreadCount(), 2);
  latch.Open();
  EXPECT_TRUE(WaitFor([&] { return started == 4; }));
  // Idle threads take later tasks: no new thread for them.
  std::atomic<int> later{0};
  for (int i = 0; i < 2; ++i) pool.Run([&] { ++later; });
  EXPECT_TRUE(WaitFor([&] { return later == 2; }));
  EXPECT_EQ(pool.ThreadCount(), 2);
}

TEST(TaskPool, AFailingTaskLeavesThePoolServing) {
  TTaskPool pool(1);
  std::atomic<int> done{0};
  pool.Run([] { throw std::runtime_error("broken"); });
  pool.Run([&] { ++done; });
  EXPECT_TRUE(WaitFor([&] { return done == 1; }));
}

TEST(TaskPool, ShutdownFinishesQueuedTasksAndRefusesNewOnes) {
  TTaskPool pool(1);
  TLatch latch;
  std::atomic<int> done{0};
  pool.Run([&] {
    latch.Pass();
    ++done;
  });
  pool.Run([&] { ++done; });  // queued behind the blocked one
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    latch.Open();
  });
  pool.Shutdown();
  opener.join();
  EXPECT_EQ(done, 2);
  EXPECT_EQ(pool.ThreadCount(), 0);
  EXPECT_THROW(pool.Run([] {}), ETaskPoolStopped);
}
