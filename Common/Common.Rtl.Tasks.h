// Common.Rtl.Tasks.h - TTaskPool: the pool of worker threads that runs tasks off the calling
// thread (work whose outcome goes back through the main thread's queue, for example).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "Common.Export.h"
#include "Common.MainThread.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

//! A task handed to a pool that was shut down.
KS_DECLARE_RTL_ERROR(ETaskPoolStopped, Exception)

//! A pool of worker threads, named "Task", started as tasks arrive up to a maximum and kept
//! waiting for more. Tasks start in the order they were handed in; an exception a task lets out
//! is dropped (a task reports its own failures).
class KS_COMMON_API TTaskPool {
public:
  //! A pool of at most maxThreads threads (at least one).
  explicit TTaskPool(int32_t maxThreads);
  TTaskPool(const TTaskPool&) = delete;
  TTaskPool& operator=(const TTaskPool&) = delete;
  //! Shuts the pool down.
  ~TTaskPool();

  //! The process's pool: twice as many threads as processors, at least four. Never destroyed:
  //! tasks may still run while the program ends.
  static TTaskPool& Default();

  //! Hands a task to the pool and returns at once; raises ETaskPoolStopped after Shutdown.
  void Run(TThreadProcedure task);
  //! Takes no more tasks, lets the queued and running ones finish and ends the threads. Called
  //! from one of its own tasks it does not wait for the threads.
  void Shutdown();
  //! The number of threads started so far.
  int32_t ThreadCount() const;

private:
  void Work();

  mutable std::mutex fLock;
  std::condition_variable fWake;
  std::deque<TThreadProcedure> fTasks;
  std::vector<std::thread> fThreads;
  int32_t fMaxThreads;
  int32_t fIdle = 0;
  bool fStopped = false;
};

}  // namespace kestrova
