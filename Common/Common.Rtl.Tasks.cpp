// Common.Rtl.Tasks.cpp - the task pool.
#include "Common.Rtl.Tasks.h"

#include <algorithm>

#include "Common.Utils.Process.h"

namespace kestrova {

ETaskPoolStopped::~ETaskPoolStopped() = default;

TTaskPool::TTaskPool(int32_t maxThreads) : fMaxThreads(std::max(maxThreads, 1)) {}

TTaskPool::~TTaskPool() { Shutdown(); }

TTaskPool& TTaskPool::Default() {
  static TTaskPool* pool =
      new TTaskPool(std::max(4, 2 * static_cast<int32_t>(std::thread::hardware_concurrency())));
  return *pool;
}

void TTaskPool::Run(TThreadProcedure task) {
  std::unique_lock lock(fLock);
  if (fStopped) throw ETaskPoolStopped("The task pool is shut down and takes no more tasks");
  fTasks.push_back(std::move(task));
  // A new thread only when the idle ones cannot take every queued task (those woken for earlier
  // tasks have not taken them yet): a task that blocks must not hold up the ones behind it.
  if (static_cast<int32_t>(fTasks.size()) > fIdle && static_cast<int32_t>(fThreads.size()) < fMaxThreads) {
    fThreads.emplace_back([this] { Work(); });
  } else {
    fWake.notify_one();
  }
}

void TTaskPool::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(fLock);
    fStopped = true;
    threads.swap(fThreads);
  }
  fWake.notify_all();
  for (std::thread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a task shutting its own pool down: its thread ends after it
    } else {
      t.join();
    }
  }
}

int32_t TTaskPool::ThreadCount() const {
  std::lock_guard lock(fLock);
  return static_cast<int32_t>(fThreads.size());
}

void TTaskPool::Work() {
  SetThreadName("Task");
  std::unique_lock lock(fLock);
  for (;;) {
    ++fIdle;
    fWake.wait(lock, [this] { return fStopped || !fTasks.empty(); });
    --fIdle;
    if (fTasks.empty()) return;  // stopped, and nothing left to do
    TThreadProcedure task = std::move(fTasks.front());
    fTasks.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task reports its own failures; the pool keeps serving.
    }
    task = nullptr;  // what the task held goes before the next one starts
    lock.lock();
  }
}

}  // namespace kestrova
