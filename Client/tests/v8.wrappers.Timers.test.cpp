// v8.wrappers.Timers.test.cpp - the script timers ("Timer") in a real context over the real
// runtime, pumped as the runner pumps (the runtime with its long wait, the main thread's queue, a
// millisecond's sleep): the periods of two intervals, callbacks on the main thread only while the
// test pumps, long callbacks that delay the next tick, stop, clear and start from inside the
// callback, a timer kept alive by running, a failing callback, the refused constructions, a
// context that goes while timers run or ticks wait, and the warning of developer mode.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ScriptAPITestSupport.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

using Clock = std::chrono::steady_clock;

//! Ends the process when the guarded work takes longer than its bound: a deadlock fails the test
//! instead of hanging the suite.
class TWatchdog {
public:
  TWatchdog(const char* what, std::chrono::milliseconds bound)
      : fThread([this, what, bound] {
          std::unique_lock<std::mutex> lock(fLock);
          if (!fDone.wait_for(lock, bound, [this] { return fFinished; })) {
            std::fprintf(stderr, "deadlock: %s took longer than %lld ms\n", what,
                         static_cast<long long>(bound.count()));
            std::abort();
          }
        }) {}
  ~TWatchdog() {
    {
      std::lock_guard<std::mutex> lock(fLock);
      fFinished = true;
    }
    fDone.notify_one();
    fThread.join();
  }

private:
  std::mutex fLock;
  std::condition_variable fDone;
  bool fFinished = false;
  std::thread fThread;
};

//! What the native functions of the test saw: calls of tick(name) off the main thread, and calls
//! per name.
struct TSeenTicks {
  std::thread::id Main;
  std::atomic<int> OffMain{0};
  std::mutex Lock;
  std::map<std::string, int> Calls;
  int Of(const std::string& name) {
    std::lock_guard<std::mutex> lock(Lock);
    return Calls[name];
  }
};

TSeenTicks gSeen;

class ScriptAPITimersTest : public ScriptAPITest {
protected:
  void SetUp() override {
    ScriptAPITest::SetUp();
    StartTimers(false);
  }
  void StartTimers(bool developer) {
    gSeen.Main = std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> lock(gSeen.Lock);
      gSeen.Calls.clear();
    }
    gSeen.OffMain = 0;
    Start(
        [](Tv8Engine* e) {
          // Counts a call by name, natively: it outlives the context that made the timer.
          e->Function<int32_t, std::string>("tick", [](Tv8Context*, const std::string& name) {
            if (std::this_thread::get_id() != gSeen.Main) ++gSeen.OffMain;
            std::lock_guard<std::mutex> lock(gSeen.Lock);
            return static_cast<int32_t>(++gSeen.Calls[name]);
          });
        },
        false, developer);
  }
  //! One round of the runner's loop.
  void PumpOnce() {
    if (fSession->JSContextCreated()) fSession->JSContextProcessMessages(true);
    CheckSynchronize(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  //! The runner's loop for about that long.
  void PumpFor(std::chrono::milliseconds time) {
    for (const auto until = Clock::now() + time; Clock::now() < until;) PumpOnce();
  }
  //! The runner's loop until done answers true (at most 10 s).
  template <class F>
  bool PumpWhile(F&& notDone) {
    for (const auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
      if (!notDone()) return true;
      PumpOnce();
    }
    return !notDone();
  }
  int Number(const std::string& code) { return std::stoi(Eval("String(" + code + ")")); }
  std::vector<std::string> ReportsOf(int32_t kind) const {
    std::vector<std::string> texts;
    for (const TReport& r : fReports)
      if (r.Kind == kind) texts.push_back(r.Text);
    return texts;
  }
};

TEST_F(ScriptAPITimersTest, AnIntervalTicksAtItsPeriodRoundedUpToTheCountingStep) {
  const struct {
    int Interval;
    double Period;  // ms
  } cases[] = {{250, 300}, {50, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Interval);
    Eval("globalThis.at = []; globalThis.t = new Timer(" + std::to_string(c.Interval) +
         ", () => { at.push(Date.now()); if (at.length === 11) t.clear(); }); t.start()");
    ASSERT_TRUE(PumpWhile([&] { return Number("at.length") < 11; }));
    const double mean = Number("at[10] - at[0]") / 10.0;
    EXPECT_GE(mean, c.Period * 0.6);
    EXPECT_LE(mean, c.Period * 1.4);
    // Never two ticks at once.
    EXPECT_GE(Number("Math.min(...at.slice(1).map((v, i) => v - at[i]))"), c.Period * 0.6 - 1);
  }
}

TEST_F(ScriptAPITimersTest, CallbacksRunOnTheMainThreadOnlyWhileItPumps) {
  Eval("globalThis.idle = new Timer(50, () => tick('idle')); globalThis.t = new Timer(50, () => tick('t')); t.start()");
  ASSERT_TRUE(PumpWhile([] { return gSeen.Of("t") < 3; }));
  const int before = gSeen.Of("t");
  // No pump: the ticks wait for the main thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(gSeen.Of("t"), before);
  ASSERT_TRUE(PumpWhile([&] { return gSeen.Of("t") < before + 3; }));
  Eval("t.clear()");
  EXPECT_EQ(gSeen.OffMain.load(), 0);
  // Made and never started: never called.
  EXPECT_EQ(gSeen.Of("idle"), 0);
}

TEST_F(ScriptAPITimersTest, ALongCallbackDelaysTheNextTickAndCallsNeverOverlap) {
  Eval(
      "globalThis.runs = []; globalThis.inside = false; globalThis.overlaps = 0;\n"
      "globalThis.t = new Timer(50, () => {\n"
      "  if (inside) ++overlaps; inside = true;\n"
      "  const start = Date.now(); while (Date.now() - start < 250) {}\n"
      "  runs.push([start, Date.now()]); inside = false;\n"
      "  if (runs.length === 4) t.clear();\n"
      "}); t.start()");
  ASSERT_TRUE(PumpWhile([&] { return Number("runs.length") < 4; }));
  EXPECT_EQ(Number("overlaps"), 0);
  // Each call begins after the one before has ended, and a whole step later at the earliest.
  EXPECT_EQ(Eval("String(runs.slice(1).every((r, i) => r[0] >= runs[i][1] && r[0] - runs[i][0] >= 250))"), "true");
}

TEST_F(ScriptAPITimersTest, StopOrClearInsideTheCallbackEndTheCallsAndOnlyAStoppedTimerStartsAgain) {
  Eval(
      "globalThis.n = 0; globalThis.same = true;\n"
      "globalThis.stopping = new Timer(50, function () { ++n; same = same && this === stopping; this.stop(); });\n"
      "globalThis.m = 0;\n"
      "globalThis.clearing = new Timer(50, function () { ++m; this.clear(); });\n"
      "stopping.start(); clearing.start()");
  ASSERT_TRUE(PumpWhile([&] { return Number("n") < 1 || Number("m") < 1; }));
  PumpFor(std::chrono::milliseconds(400));
  EXPECT_EQ(Eval("[n, m, same].join()"), "1,1,true");
  EXPECT_EQ(Eval("try { stopping.start(); 'started' } catch (e) { e.message }"), "started");
  EXPECT_EQ(Eval("try { clearing.start(); 'started' } catch (e) { e.message }"),
            "Timer is already cleared, therefeore cannot be started.");
  ASSERT_TRUE(PumpWhile([&] { return Number("n") < 2; }));
  PumpFor(std::chrono::milliseconds(300));
  EXPECT_EQ(Eval("[n, m].join()"), "2,1");
  // A second clear only stops, and stop never fails.
  EXPECT_EQ(Eval("clearing.clear(); clearing.stop(); stopping.clear(); stopping.clear(); 'done'"), "done");
}

TEST_F(ScriptAPITimersTest, AStartedTimerWithoutReferencesKeepsTickingAfterCollections) {
  Eval("(() => { new Timer(50, () => tick('kept')).start(); new Timer(50, () => tick('dropped')); })(); gc(); 'made'");
  for (int round = 0; round < 5; ++round) {
    Eval("gc(); 'collected'");
    const int before = gSeen.Of("kept");
    ASSERT_TRUE(PumpWhile([&] { return gSeen.Of("kept") <= before; })) << "round " << round;
  }
  EXPECT_EQ(gSeen.Of("dropped"), 0);
}

TEST_F(ScriptAPITimersTest, AFailingCallbackIsReportedAndTheOtherTimersTickOn) {
  Eval(
      "globalThis.failing = new Timer(50, () => { tick('failing'); throw new Error('tick failed'); });\n"
      "globalThis.other = new Timer(50, () => tick('other')); failing.start(); other.start()");
  ASSERT_TRUE(PumpWhile([] { return gSeen.Of("failing") < 3 || gSeen.Of("other") < 3; }));
  Eval("failing.clear(); other.clear()");
  int reported = 0;
  for (const std::string& text : ReportsOf(2))
    if (text.find("tick failed") != std::string::npos) ++reported;
  EXPECT_GE(reported, 3);
}

TEST_F(ScriptAPITimersTest, NoTimerIsMadeWithoutAFunction) {
  const int32_t before = TTimerJS::InstanceCount();
  for (const char* args : {"50", "50, null", "50, undefined", "50, 5", "50, 'tick()'", "50, {}"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(Eval(std::string("try { new Timer(") + args + "); 'made' } catch (e) { 'refused' }"), "refused");
  }
  EXPECT_EQ(TTimerJS::InstanceCount(), before);
}

TEST_F(ScriptAPITimersTest, AfterTheContextGoesNoCallbackRunsAndTheNextContextsTimersTick) {
  Eval("globalThis.old = new Timer(50, () => tick('old')); old.start()");
  ASSERT_TRUE(PumpWhile([] { return gSeen.Of("old") < 2; }));
  fSession->JSContextDestroy();
  const int calls = gSeen.Of("old");
  PumpFor(std::chrono::milliseconds(400));
  EXPECT_EQ(gSeen.Of("old"), calls);
  // A new context: its own timers tick, the old one stays quiet.
  fSession->JSContextCreate(false);
  ASSERT_TRUE(fSession->JSContextCreated());
  Eval("globalThis.fresh = new Timer(50, () => tick('fresh')); fresh.start()");
  ASSERT_TRUE(PumpWhile([] { return gSeen.Of("fresh") < 3; }));
  Eval("fresh.clear()");
  EXPECT_EQ(gSeen.Of("old"), calls);
}

TEST_F(ScriptAPITimersTest, ManyTimersStoppedFromCallbacksAndAContextGoneWithTicksQueuedEndWithoutAWait) {
  {
    TWatchdog watchdog("stopping 100 timers from callbacks", std::chrono::milliseconds(2000));
    Eval(
        "globalThis.own = []; globalThis.others = []; globalThis.ownCalls = 0;\n"
        "for (let i = 0; i < 50; ++i) own.push(new Timer(50, function () { ++ownCalls; this.stop(); }));\n"
        "for (let i = 0; i < 50; ++i) others.push(new Timer(50, () => tick('other')));\n"
        "globalThis.stopper = new Timer(100, () => { others.forEach(t => t.stop()); stopper.stop(); tick('stopper'); "
        "});\n"
        "own.forEach(t => t.start()); others.forEach(t => t.start()); stopper.start()");
    const auto until = Clock::now() + std::chrono::milliseconds(1500);
    while (Clock::now() < until && (Number("ownCalls") < 50 || gSeen.Of("stopper") < 1)) PumpOnce();
    EXPECT_EQ(Number("ownCalls"), 50);
    EXPECT_EQ(gSeen.Of("stopper"), 1);
  }
  const int others = gSeen.Of("other");
  PumpFor(std::chrono::milliseconds(300));
  EXPECT_EQ(Number("ownCalls"), 50);
  EXPECT_EQ(gSeen.Of("other"), others);
  // Ticks queued for a main thread that does not pump, then the context goes.
  Eval(
      "globalThis.queued = []; for (let i = 0; i < 50; ++i) queued.push(new Timer(50, () => tick('queued')));\n"
      "queued.forEach(t => t.start())");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    TWatchdog watchdog("destroying a context with ticks queued", std::chrono::milliseconds(2000));
    fSession->JSContextDestroy();
    for (int i = 0; i < 50; ++i) CheckSynchronize(1);
  }
  EXPECT_EQ(gSeen.Of("queued"), 0);
}

TEST_F(ScriptAPITimersTest, InDeveloperModeTheUnclearedTimersAreReportedOncePerBatch) {
  const std::string warning = "Timer(s) that are not cleared!";
  for (const bool developer : {false, true}) {
    SCOPED_TRACE(developer ? "developer" : "plain");
    StartTimers(developer);
    fReports.clear();
    Eval(
        "globalThis.kept = [new Timer(1000, () => {}), new Timer(1000, () => {}), new Timer(1000, () => {})];\n"
        "new Timer(1000, () => {}).clear(); 'made'");
    const int32_t uncleared = TTimerJS::InstanceCount();
    ASSERT_GE(uncleared, 3);
    fSession->JSContextDestroy();
    for (int i = 0; i < 20; ++i) CheckSynchronize(1);
    std::vector<std::string> warnings;
    for (const std::string& text : ReportsOf(1))
      if (text.find(warning) != std::string::npos) warnings.push_back(text);
    if (!developer) {
      EXPECT_EQ(warnings, std::vector<std::string>{});
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("There are " + std::to_string(uncleared) + " " + warning + "\r\n", 0), 0u)
        << warnings[0];
  }
}

}  // namespace
}  // namespace kestrova::test
