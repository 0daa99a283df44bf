// The thread timer: periods counted in check steps, callbacks on the main thread, stopping from
// inside the callback and while a hand-off is pending.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.MainThread.h"
#include "Common.ThreadTimer.h"

using namespace kestrova;
using Clock = std::chrono::steady_clock;

namespace {
// Drives TThreadTimer against the steady clock, with the test's thread as the main thread. PumpFor
// calls CheckSynchronize until a condition holds or a deadline passes, and callbacks run inside
// those calls, so plain ints and vectors can hold what they record. A test sets intervals and
// callback, enables the timer, pumps, and compares counts or time points; the upper time limits
// are wide because a loaded machine delays ticks.
template <class F>
void PumpFor(int ms, F done) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end && !done()) CheckSynchronize(5);
}
void PumpFor(int ms) {
  PumpFor(ms, [] { return false; });
}
// duration_cast drops the fraction, so 199.9 ms counts as 199; the lower limits below lie a few ms
// under the nominal times of 300, 50 and 200.
int64_t Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
}  // namespace

TEST(ThreadTimer, DefaultsAndNoThreadWithoutInterval) {
  TThreadTimer timer;
  EXPECT_FALSE(timer.GetEnabled());
  EXPECT_EQ(timer.GetInterval(), 1000u);
  EXPECT_EQ(timer.GetCheckInterval(), 100);
  EXPECT_EQ(timer.GetIntervalElapsed(), 0u);

  int ticks = 0;
  timer.SetOnTimer([&](TThreadTimer*) { ++ticks; });
  timer.SetInterval(0);
  timer.SetEnabled(true);
  // Three default check steps of 100 ms pass here without a tick, although the timer is enabled
  // and has a callback.
  PumpFor(300);
  EXPECT_EQ(ticks, 0);
  timer.SetCheckInterval(20);
  timer.SetInterval(40);  // now the thread starts
  PumpFor(2000, [&] { return ticks > 0; });
  EXPECT_GT(ticks, 0);
}

TEST(ThreadTimer, PeriodIsRoundedUpToCheckSteps) {
  TThreadTimer timer;
  std::vector<Clock::time_point> at;
  uint64_t ranOn = 0;
  // With the default check step of 100 ms, 250 is reached at the third step: 100, 200, 300.
  timer.SetInterval(250);
  timer.SetOnTimer([&](TThreadTimer* t) {
    EXPECT_EQ(t, &timer);
    ranOn = CurrentThreadId();
    at.push_back(Clock::now());
  });
  timer.SetEnabled(true);
  PumpFor(5000, [&] { return at.size() >= 4; });
  timer.SetEnabled(false);
  ASSERT_GE(at.size(), 4u);
  EXPECT_EQ(ranOn, MainThreadId());
  for (size_t i = 1; i < at.size(); ++i) {
    int64_t gap = Ms(at[i] - at[i - 1]);
    EXPECT_GE(gap, 295) << "period " << i;  // three steps of 100 ms, never two
    EXPECT_LT(gap, 700) << "period " << i;
  }
}

TEST(ThreadTimer, DisablingInsideTheCallbackEndsTheTimer) {
  TThreadTimer timer;
  int ticks = 0;
  timer.SetCheckInterval(10);
  timer.SetInterval(30);
  timer.SetOnTimer([&](TThreadTimer* t) {
    ++ticks;
    t->SetEnabled(false);  // must not wait for the thread that waits for us
  });
  timer.SetEnabled(true);
  PumpFor(2000, [&] { return ticks > 0; });
  // Ten more intervals of pumping would show a tick that was already on its way when the callback
  // disabled the timer.
  PumpFor(300);
  EXPECT_EQ(ticks, 1);
  EXPECT_FALSE(timer.GetEnabled());
}

TEST(ThreadTimer, FreedWhileAHandOffWaitsForThePump) {
  auto timer = std::make_unique<TThreadTimer>();
  std::atomic<int> ticks{0};
  timer->SetCheckInterval(10);
  timer->SetInterval(20);
  timer->SetOnTimer([&](TThreadTimer*) { ++ticks; });
  timer->SetEnabled(true);
  // Without pumping, the counting thread ends its first period and waits for the main thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The destructor runs on the very thread the hand-off waits for, so it cannot wait for that call
  // to be made; the pump after it must not run the callback either.
  timer.reset();
  PumpFor(300);
  EXPECT_EQ(ticks, 0);
}

TEST(ThreadTimer, SlowCallbackDelaysTheNextPeriod) {
  TThreadTimer timer;
  std::vector<Clock::time_point> start, end;
  timer.SetCheckInterval(10);
  timer.SetInterval(50);
  timer.SetOnTimer([&](TThreadTimer*) {
    start.push_back(Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    end.push_back(Clock::now());
  });
  timer.SetEnabled(true);
  PumpFor(5000, [&] { return start.size() >= 3; });
  timer.SetEnabled(false);
  ASSERT_GE(start.size(), 3u);
  for (size_t i = 1; i < start.size(); ++i) {
    EXPECT_GE(Ms(start[i] - end[i - 1]), 48);  // a whole period after the previous call ended
    // A period counted from the start of the call would give about 150 here; 150 of sleep and then
    // 50 of waiting give 200.
    EXPECT_GE(Ms(start[i] - start[i - 1]), 198);
  }
}

TEST(ThreadTimer, ElapsedCountsAndCanStartThePeriodOver) {
  TThreadTimer timer;
  int ticks = 0;
  timer.SetCheckInterval(20);
  timer.SetInterval(400);
  timer.SetOnTimer([&](TThreadTimer*) { ++ticks; });
  timer.SetEnabled(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  uint32_t elapsed = timer.GetIntervalElapsed();
  EXPECT_GE(elapsed, 60u);
  EXPECT_LT(elapsed, 400u);
  // Starting over every 100 ms keeps the period from ever ending.
  for (int i = 0; i < 8; ++i) {
    // Eight rounds of 100 ms are twice the interval, so a reset without effect would show as a
    // tick.
    timer.SetIntervalElapsed(0);
    PumpFor(100);
  }
  EXPECT_EQ(ticks, 0);
  PumpFor(3000, [&] { return ticks > 0; });
  EXPECT_EQ(ticks, 1);
}

TEST(ThreadTimer, CallbackErrorReachesThePumpAndTheTimerGoesOn) {
  TThreadTimer timer;
  int ticks = 0;
  int errors = 0;
  timer.SetCheckInterval(10);
  timer.SetInterval(30);
  timer.SetOnTimer([&](TThreadTimer*) {
    if (++ticks == 1) throw std::runtime_error("tick failed");
  });
  timer.SetEnabled(true);
  auto end = Clock::now() + std::chrono::seconds(3);
  // The exception would leave PumpFor at the first tick, so the loop is written out with the try
  // around each single call.
  while (Clock::now() < end && ticks < 3) {
    try {
      CheckSynchronize(5);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "tick failed");
      ++errors;
    }
  }
  timer.SetEnabled(false);
  EXPECT_EQ(errors, 1);
  EXPECT_GE(ticks, 3);
}
