// Server.Scheduler.Drivers.test.cpp - the scheduler loop on a system storage of the real driver,
// on a clock the test moves on in the loop's waits: one query a minute while nothing is enabled,
// the application started at once for an entry without a next run time and every 30 seconds after,
// no query before the earliest next run time, a forced check within a step of 250 ms, the stop of a
// waiting loop, and a failing check logged and tried again a minute later; on the system's clock
// the stop signal ends a waiting loop at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "NodeDatabase.h"
#include "Server.Scheduler.h"

namespace kestrova::test {
namespace {

using DT = TDataClassField::DataType;
using Times = std::vector<int64_t>;

class SchedulerLoop : public ::testing::Test {
protected:
  void SetUp() override { CreateSchedulerTable(fNode); }

  static void CreateSchedulerTable(TNodeDatabase& node) {
    node.CreateTable("SYS$SCHEDULER",
                     {{"ID", DT::dtFixString, 32, true},
                      {"ENABLED", DT::dtFixString, 1},
                      {"NAME", DT::dtVarString, 64},
                      {"NEXTRUNAT", DT::dtDateTime}},
                     "ID");
  }
  // An entry; its next run time that many milliseconds after the start (none: empty).
  void Entry(const std::string& enabled, std::optional<int64_t> dueIn) {
    const Variant at = dueIn ? Variant::FromDate(fStart + static_cast<double>(*dueIn) / MSecsPerDay) : Variant();
    fNode.Sql("INSERT INTO SYS$SCHEDULER (ID, ENABLED, NAME, NEXTRUNAT) VALUES (:I, :E, :N, :A)",
              {{"I", Variant(IdOf(++fEntries))}, {"E", Variant(enabled)}, {"N", Variant("entry " + std::to_string(fEntries))},
               {"A", at}});
  }
  int64_t Elapsed() const { return std::llround((fNode.Now.load() - fStart) * MSecsPerDay); }

  // Runs the loop until the clock passes the horizon (milliseconds after the start); onSleep sees
  // the clock after every wait. The checks' and the starts' times land in fQueries and fRuns.
  void Drive(TNodeDatabase& node, int64_t horizon, std::function<void(int64_t elapsed)> onSleep = {},
             std::function<void()> run = {}) {
    TKSServerStopSignal stop;
    int seen = node.Counter->Statements.load();
    TSchedulerOptions options;
    options.Clock = [&node] { return node.Now.load(); };
    options.Sleep = [&](uint32_t milliseconds) {
      // A check runs on the clock of the wait after it.
      if (node.Counter->Statements.load() > seen) fQueries.push_back(Elapsed());
      seen = node.Counter->Statements.load();
      node.Now.store(node.Now.load() + static_cast<double>(milliseconds) / MSecsPerDay);
      if (onSleep) onSleep(Elapsed());
      if (Elapsed() >= horizon) stop.Request();
      return stop.Requested();
    };
    options.RunApplication = [&](IksServer&) {
      fRuns.push_back(Elapsed());
      if (run) run();
    };
    TScheduler scheduler(*node.Server, stop, options);
    fScheduler = &scheduler;
    scheduler.Check();
    fScheduler = nullptr;
    fEndedAt = Elapsed();
  }

  TNodeDatabase fNode;
  TDateTime fStart = fNode.Now.load();
  int fEntries = 0;
  Times fQueries, fRuns;
  int64_t fEndedAt = 0;
  TScheduler* fScheduler = nullptr;
};

TEST_F(SchedulerLoop, WithoutAnEnabledEntryItQueriesOnceAMinuteAndNeverLooksAtDisabledOnes) {
  // Disabled entries, one of them without a next run time, another long due.
  Entry("F", std::nullopt);
  Entry("t", -60000);
  Entry("", std::nullopt);
  Drive(fNode, 181500);
  EXPECT_EQ(fQueries, (Times{1000, 61000, 121000, 181000}));
  EXPECT_EQ(fRuns, Times{});
}

TEST_F(SchedulerLoop, AnEntryWithoutANextRunTimeStartsTheApplicationAtOnceAndEveryThirtySecondsAfter) {
  Entry("T", 3600000);
  Entry("T", std::nullopt);
  Drive(fNode, 95000);
  EXPECT_EQ(fQueries, (Times{1000, 31000, 61000, 91000}));
  EXPECT_EQ(fRuns, (Times{1000, 31000, 61000, 91000}));
}

TEST_F(SchedulerLoop, EntriesDueLaterMeanNoQueryBeforeTheFirstIsDue) {
  Entry("T", 1200000);
  Entry("T", 600000);
  Entry("F", 300000);
  Drive(fNode, 600500);
  EXPECT_EQ(fQueries, (Times{1000, 600000}));
  EXPECT_EQ(fRuns, Times{600000});
}

TEST_F(SchedulerLoop, AForcedCheckComesWithinAStepOfTheWait) {
  bool forced = false;
  Drive(fNode, 75000, [&](int64_t elapsed) {
    if (elapsed >= 10100 && !forced) {
      forced = true;
      fScheduler->ForceCheck();
    }
  });
  ASSERT_EQ(fQueries.size(), 3u);
  EXPECT_EQ(fQueries[0], 1000);
  EXPECT_GT(fQueries[1], 10100);
  EXPECT_LE(fQueries[1], 10100 + 250);
  // The minute counts from the forced check.
  EXPECT_EQ(fQueries[2], fQueries[1] / 1000 * 1000 + 60000);
}

TEST_F(SchedulerLoop, ATerminatedWaitEndsTheLoopWithinAStep) {
  Drive(fNode, 3600000, [&](int64_t elapsed) {
    if (elapsed >= 20000) fScheduler->TerminateCheck();
  });
  EXPECT_EQ(fQueries, Times{1000});
  EXPECT_GE(fEndedAt, 20000);
  EXPECT_LE(fEndedAt, 20000 + 250);
}

TEST_F(SchedulerLoop, AFailingCheckIsLoggedAndTriedAgainAMinuteLater) {
  // The application's start fails: the next check is a minute later, not 30 seconds.
  Entry("T", std::nullopt);
  TLogCapture log;
  Drive(fNode, 62000, {}, [] { throw Exception("the runner is missing"); });
  EXPECT_EQ(fRuns, (Times{1000, 61000}));
  EXPECT_EQ(log.CountStartingWith("ERROR: Scheduler: the check failed\nDESCRIPTION: the runner is missing"), 2);

  // A system database without the table: every minute a logged failure, and the loop goes on.
  fNode.Sql("DROP TABLE SYS$SCHEDULER");
  fStart = fNode.Now.load();
  fRuns.clear();
  TLogCapture again;
  Drive(fNode, 125000);
  EXPECT_EQ(fEndedAt, 125000);
  EXPECT_EQ(again.CountStartingWith("ERROR: Scheduler: the check failed"), 3);
  EXPECT_EQ(fRuns, Times{});
}

TEST(SchedulerStop, TheStopSignalEndsAWaitingLoopOnTheSystemsClock) {
  TNodeDatabase node;
  TKSServerStopSignal stop;
  TScheduler scheduler(*node.Server, stop);
  std::thread loop([&] { scheduler.Check(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop.Request();
  // Joined at once: the wait ends on the signal, not on its own time.
  loop.join();
  EXPECT_TRUE(stop.Requested());
}

}  // namespace
}  // namespace kestrova::test
