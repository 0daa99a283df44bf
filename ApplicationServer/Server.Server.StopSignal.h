// Server.Server.StopSignal.h - module Server.Server.StopSignal: the end request of the node's
// background loops (TKSServerStopSignal), which the server object raises at a stop. It stands
// below the services, which run their threads on it (IksServer::RunBackground).
//
// Threads: any thread may request, wait and read at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "Server.Export.h"

namespace kestrova {

//! The end request of one of the node's background loops: the loop waits on it between rounds
//! and ends when it is raised.
class KS_SERVER_API TKSServerStopSignal {
public:
  //! Raises the request and wakes every waiter.
  void Request();
  //! True once requested.
  bool Requested() const noexcept { return fRequested.load(); }
  //! Waits up to milliseconds; true when the request was raised (at once if it was already).
  bool WaitFor(uint32_t milliseconds);
  //! Lowers the request for the next run of the loop.
  void Reset() noexcept { fRequested.store(false); }

private:
  std::atomic<bool> fRequested{false};
  std::mutex fLock;
  std::condition_variable fRaised;
};

}  // namespace kestrova
