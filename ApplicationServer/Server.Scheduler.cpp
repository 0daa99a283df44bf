// Server.Scheduler.cpp - the scheduler loop.
#include "Server.Scheduler.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "Common.Exception.h"
#include "Common.Interfaces.Data.h"
#include "Common.Interfaces.Query.h"
#include "Common.Interfaces.Sessions.h"
#include "Common.Log.h"
#include "Common.Rtl.Variant.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

// Runs a loop that starts the scheduler application whenever an enabled row of the schedule table
// is due. Each check reads the rows and returns the time of the next check, and the loop sleeps
// towards it in short steps, watching for a forced check or a stop. Clock, sleep and the start of
// the application can be replaced through the options.
constexpr int64_t kMinute = 60000;
// After the application was started: time for it to move the next run times on.
constexpr int64_t kAfterRun = 30000;
// The longest wait before the flags are looked at again.
constexpr int64_t kStep = 250;

// Date values count in days, so 0.5 becomes 43200000; rounding absorbs the error of the fraction.
int64_t ToMs(TDateTime time) { return std::llround(time * MSecsPerDay); }
// Rounds down for negative values too: 12345 gives 12000 and -1500 gives -2000.
int64_t WholeSeconds(int64_t ms) { return ms - ((ms % 1000) + 1000) % 1000; }

}  // namespace

TScheduler::TScheduler(IksServer& server, TKSServerStopSignal& stop, TSchedulerOptions options)
    : fServer(server), fStop(stop), fOptions(std::move(options)) {}

int64_t TScheduler::NowMs() const { return ToMs(fOptions.Clock ? fOptions.Clock() : NowUTC()); }

// True means that the loop must end; a sleep function from the options has to keep to that.
bool TScheduler::Sleep(uint32_t milliseconds) {
  return fOptions.Sleep ? fOptions.Sleep(milliseconds) : fStop.WaitFor(milliseconds);
}

void TScheduler::Check() {
  if (Sleep(1000) || fStop.Requested()) return;
  int64_t next = WholeSeconds(NowMs());
  while (!fStop.Requested()) {
    const int64_t now = WholeSeconds(NowMs());
    if (fForce.load() || now >= next) {
      // Cleared before the check, so that a request arriving while it runs causes another one.
      fForce.store(false);
      try {
        next = RunCheck(now);
      } catch (const std::exception& e) {
        // Tried again at the next minute; the loop goes on.
        Log()->LogError("Scheduler: the check failed", e.what());
        next = now + kMinute;
      }
    }
    const int64_t current = NowMs();
    if (next <= current) {
      if (Sleep(1)) return;
      continue;
    }
    // In steps, so that a forced check starts within one step.
    for (int64_t waited = 0, wait = next - current; waited < wait && !fForce.load();) {
      // A wait of 600 ms is slept as 250, 250 and 100.
      const int64_t step = std::min(kStep, wait - waited);
      if (Sleep(static_cast<uint32_t>(step))) return;
      waited += step;
    }
  }
}

int64_t TScheduler::RunCheck(int64_t now) {
  int64_t next = now + kMinute;
  TRef<IServerSession> root = fServer.GetSession();
  TRef<IStorage> system = fServer.GetSystemStorage();
  if (!root || !system)
    throw EServerError("TScheduler", "Check", 0, esError, "The node has no root session or no system storage.");
  std::vector<TRef<IData>> answers = root->AcquireTransaction()
                                         ->Query({system}, "SYS$SCHEDULER", "", true)
                                         ->Where("ENABLED", coEqual, Variant(std::string("T")), {})
                                         ->Select(std::vector<std::string>{"NAME", "NEXTRUNAT"});
  TRef<IData> rows = answers.empty() ? TRef<IData>() : answers.front();
  if (!rows || rows->GetRecordsCount() == 0) return next;
  bool due = false;
  bool timed = false;
  int64_t earliest = 0;
  // One due row is enough, as the application is started once and not per row; a row without a
  // next run time counts as due.
  for (int32_t i = 0; i < rows->GetRecordsCount() && !due; ++i) {
    const Variant value = rows->GetValueByName(i, "NEXTRUNAT");
    if (!VarHasValue(value)) {
      due = true;
      break;
    }
    const int64_t at = ToMs(V2DateTime(value));
    if (!timed || at < earliest) earliest = at;
    timed = true;
    if (at <= now) due = true;
  }
  if (due) {
    if (fOptions.RunApplication)
      fOptions.RunApplication(fServer);
    else
      root->AppRun(kSchedulerAppID, kSchedulerAppName, "", "", false, nullptr, nullptr);
    // The clock is read again, because the run may have taken a while since the check began.
    return WholeSeconds(NowMs() + kAfterRun);
  }
  // Nothing is due, so the loop waits for the earliest time, however far off; only a forced check
  // or a stop cuts that short.
  if (timed) return WholeSeconds(earliest);
  return next;
}

}  // namespace kestrova
