// Common.MainThread.cpp - the main thread's queue.
#include "Common.MainThread.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <mutex>

#include "Common.Classes.Base.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

EMainThreadTimeout::~EMainThreadTimeout() = default;

namespace {

// A Synchronize call waits on this until the main thread has run its procedure. The queue and
// the waiter share it: a waiter that gives up withdraws the procedure and leaves.
struct TSyncWait {
  enum TState { Queued, Running, Done, Withdrawn };
  std::mutex m;
  std::condition_variable cv;
  TState state = Queued;
  std::exception_ptr error;
};

struct TQueued {
  TThreadProcedure proc;
  std::shared_ptr<TSyncWait> wait;
};

struct TMainQueue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<TQueued> items;
};

TMainQueue& MainQueue() {
  static TMainQueue* q = new TMainQueue;  // never freed: threads may still queue at exit
  return *q;
}

// 0 until SetMainThread: the process's initial thread, whose kernel id is the process id.
std::atomic<uint64_t> gMainThread{0};

void Push(TQueued item) {
  TMainQueue& q = MainQueue();
  {
    std::lock_guard<std::mutex> g(q.m);
    q.items.push_back(std::move(item));
  }
  q.cv.notify_all();
}

// Claims a waited-for procedure for running; false when its waiter has withdrawn it.
bool Claim(TSyncWait& w) {
  std::lock_guard<std::mutex> g(w.m);
  if (w.state == TSyncWait::Withdrawn) return false;
  w.state = TSyncWait::Running;
  return true;
}

void Finish(TSyncWait& w, std::exception_ptr error) {
  {
    std::lock_guard<std::mutex> g(w.m);
    w.error = std::move(error);
    w.state = TSyncWait::Done;
  }
  w.cv.notify_all();
}

}  // namespace

void SetMainThread() { gMainThread = CurrentThreadId(); }

uint64_t MainThreadId() {
  uint64_t id = gMainThread.load();
  return id != 0 ? id : static_cast<uint64_t>(::getpid());
}

bool IsMainThread() { return CurrentThreadId() == MainThreadId(); }

void Queue(TThreadProcedure proc) {
  if (proc) Push({std::move(proc), nullptr});
}

void Synchronize(TThreadProcedure proc, uint32_t timeoutMs) {
  if (!proc) return;
  if (IsMainThread()) {
    proc();
    return;
  }
  auto w = std::make_shared<TSyncWait>();
  Push({std::move(proc), w});
  std::unique_lock<std::mutex> g(w->m);
  if (timeoutMs == kWaitForever) {
    w->cv.wait(g, [&] { return w->state == TSyncWait::Done; });
  } else if (!w->cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return w->state != TSyncWait::Queued; })) {
    // Not taken up in time: withdrawn, it never runs.
    w->state = TSyncWait::Withdrawn;
    throw EMainThreadTimeout("The main thread did not take up the synchronized call within " +
                             std::to_string(timeoutMs) + " ms");
  } else {
    // Taken up: it runs to its end (it may use what the caller holds).
    w->cv.wait(g, [&] { return w->state == TSyncWait::Done; });
  }
  std::exception_ptr error = std::move(w->error);
  g.unlock();
  if (error) std::rethrow_exception(error);
}

bool CheckSynchronize(uint32_t timeoutMs) {
  if (!IsMainThread()) return false;
  TMainQueue& q = MainQueue();
  std::deque<TQueued> batch;
  {
    std::unique_lock<std::mutex> g(q.m);
    if (q.items.empty() && timeoutMs > 0)
      q.cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return !q.items.empty(); });
    batch.swap(q.items);
  }
  if (batch.empty()) return false;
  while (!batch.empty()) {
    TQueued item = std::move(batch.front());
    batch.pop_front();
    if (item.wait) {
      if (!Claim(*item.wait)) continue;
      std::exception_ptr error;
      try {
        item.proc();
      } catch (...) {
        error = std::current_exception();
      }
      // Handed over, not copied: the waiter holds the only reference and frees the exception
      // itself (libstdc++'s count is invisible to ThreadSanitizer).
      Finish(*item.wait, std::move(error));
      continue;
    }
    try {
      item.proc();
    } catch (...) {
      // What was not run yet goes back to the front, in order, for the next pump.
      std::lock_guard<std::mutex> g(q.m);
      q.items.insert(q.items.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
      throw;
    }
  }
  return true;
}

}  // namespace kestrova
