// Common.MainThread.cpp - the main thread's queue.
#include "Common.MainThread.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "Common.Classes.Base.h"

namespace kestrova {

namespace {

// A Synchronize call waits on this until the main thread has run its procedure; it lives on the
// waiting thread's stack, which stays until done is set.
struct TSyncWait {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
};

struct TQueued {
  TThreadProcedure proc;
  TSyncWait* wait = nullptr;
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

void Finish(TSyncWait& w, std::exception_ptr error) {
  {
    std::lock_guard<std::mutex> g(w.m);
    w.error = std::move(error);
    w.done = true;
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

void Synchronize(TThreadProcedure proc) {
  if (!proc) return;
  if (IsMainThread()) {
    proc();
    return;
  }
  TSyncWait w;
  Push({std::move(proc), &w});
  std::unique_lock<std::mutex> g(w.m);
  w.cv.wait(g, [&] { return w.done; });
  if (w.error) std::rethrow_exception(w.error);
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
      std::exception_ptr error;
      try {
        item.proc();
      } catch (...) {
        error = std::current_exception();
      }
      Finish(*item.wait, error);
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
