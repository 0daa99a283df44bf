// Server.Scheduler.h - module Server.Scheduler: the loop of the node's thread "Scheduler", which
// watches the enabled entries of SYS$SCHEDULER and, whenever one is due, starts the scheduler
// application ("System.Internals.SchedulerApp") on the node's root session without waiting for it;
// the application does the work and moves the entries' next run times on. The loop only decides
// when to start it: one query a minute while nothing is due, at the earliest next run time when
// one lies nearer, and 30 seconds after a start.
//
// Requests: the end of the loop is the server object's stop signal (its stop raises it and joins
// the thread); a forced check is the scheduler object's own. A waiting loop looks at both at
// least every 250 ms and ends at once on the stop. A check that fails is logged and tried again a
// minute later, so no error ends the loop.
//
// Threads: Check runs on the scheduler's thread; ForceCheck and TerminateCheck may come from any.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Common.Rtl.DateTime.h"
#include "Server.Export.h"
#include "Server.Interfaces.h"
#include "Server.Server.StopSignal.h"

namespace kestrova {

//! The record id of the scheduler application in SYS$APP.
inline constexpr const char* kSchedulerAppID = "00000000000000000000000000100054";
//! Its name.
inline constexpr const char* kSchedulerAppName = "System.Internals.SchedulerApp";

//! What a scheduler is given besides its server; an empty member takes the node's own.
struct KS_SERVER_API TSchedulerOptions {
  //! The time now in UTC; empty: the system's clock.
  std::function<TDateTime()> Clock;
  //! Waits up to milliseconds and true when the stop was requested meanwhile; empty: the stop
  //! signal's own wait. (A test's clock moves on in it.)
  std::function<bool(uint32_t milliseconds)> Sleep;
  //! Starts the scheduler application; empty: AppRun of the root session, not waiting.
  std::function<void(IksServer& server)> RunApplication;
};

//! The scheduler of one node.
class KS_SERVER_API TScheduler {
public:
  //! A scheduler of the server (which outlives it) that ends when stop is requested.
  TScheduler(IksServer& server, TKSServerStopSignal& stop, TSchedulerOptions options = {});
  TScheduler(const TScheduler&) = delete;
  TScheduler& operator=(const TScheduler&) = delete;

  //! The loop: a second's pause, then checks until the stop is requested; returns then.
  void Check();
  //! A check at once: within 250 ms when the loop waits.
  void ForceCheck() noexcept { fForce.store(true); }
  //! Requests the stop: a waiting loop returns at once, one in a check after it.
  void TerminateCheck() { fStop.Request(); }

private:
  // Milliseconds since 1899-12-30 of the clock's time now.
  int64_t NowMs() const;
  // One check at now (whole seconds): the next check's time.
  int64_t RunCheck(int64_t now);
  bool Sleep(uint32_t milliseconds);

  IksServer& fServer;
  TKSServerStopSignal& fStop;
  TSchedulerOptions fOptions;
  std::atomic<bool> fForce{false};
};

}  // namespace kestrova
