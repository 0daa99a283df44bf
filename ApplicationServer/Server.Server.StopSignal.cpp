// Server.Server.StopSignal.cpp - the end request of the node's background loops.
#include "Server.Server.StopSignal.h"

#include <chrono>

namespace kestrova {

void TKSServerStopSignal::Request() {
  {
    std::lock_guard<std::mutex> lock(fLock);
    fRequested.store(true);
  }
  fRaised.notify_all();
}

bool TKSServerStopSignal::WaitFor(uint32_t milliseconds) {
  std::unique_lock<std::mutex> lock(fLock);
  return fRaised.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return fRequested.load(); });
}

}  // namespace kestrova
