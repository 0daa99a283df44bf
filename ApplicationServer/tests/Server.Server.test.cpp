// Server.Server.test.cpp - the server object's life: the embedded instance, the order in which a
// start builds a node of fakes, what a stop releases and keeps, a restart, the node identity, the
// failures a start survives and those it does not (with the log levels restored), the steps of a
// node whose parts are not built, GetStoragesByNames, and the daily archival's rounds and their end
// at a stop.
#include "Server.Server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Utils.Process.h"
#include "FakeServerDeps.h"
#include "NodeEnvironment.h"
#include "Server.Server.Config.h"

namespace kestrova {
namespace {

using Steps = std::vector<std::string>;

// Matches may overlap, because the search resumes one character after the last hit: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Gives each test its own environment, its own fakes and a configuration file for the instance
// "node1". A test builds its server from fNode.Deps(), so what the start did can be read back from
// the fakes, above all from their journal.
class ServerLife : public ::testing::Test {
protected:
  void SetUp() override {
    // The log levels are static state of TLog, shared by all tests in the process. They are
    // remembered here and put back in TearDown, so a test that sets its own levels does not change
    // the log output the next one looks at.
    fLevels = TLog::LogLevel();
    // The file name carries the instance name the tests pass to TKSServer. Name becomes the system
    // name and the last part of the cache directory, so this file leads to "alpha/" below the
    // default cache root.
    fEnv.WriteFile(fEnv.ConfigDir(), "node1.ksc", "[Server]\nName=alpha\nPort=8123\n");
    // With the system storage these two make the three storages counted in the last test. "DS" is
    // the one expected as the directory services storage.
    fNode.RegisteredStorages = {{"11111111111111111111111111111111", "DS"}, {"22222222222222222222222222222222", "Archive"}};
  }
  void TearDown() override { TLog::SetLogLevel(fLevels); }

  // Waits (bounded) until the scheduler's thread has written its first line.
  void WaitForTheScheduler() {
    // Up to 1000 rounds of 2 ms, so about two seconds at least before giving up. The line must be
    // the last one in the journal, so call this straight after a start, before anything else
    // writes there.
    for (int i = 0; i < 1000; ++i) {
      const Steps journal = fNode.Journal();
      if (!journal.empty() && journal.back() == "scheduler started") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // FAIL leaves only this helper. The calling test is marked as failed but runs on, so its later
    // checks may fail as well.
    FAIL() << "the scheduler did not start";
  }

  TNodeEnvironment fEnv;
  TFakeNode fNode;
  TLogLevels fLevels;
};

// Needs no fixture, because nothing is started: the embedded flag and the name are known from
// construction alone. Only the whole word counts, whatever its case, so "embedded1" is an ordinary
// instance.
TEST(ServerObject, TheInstanceEmbeddedInAnyCaseMakesAnEmbeddedNode) {
  const struct {
    const char* Name;
    bool Embedded;
  } cases[] = {{"embedded", true}, {"EMBEDDED", true}, {"emBedDed", true}, {"", false}, {"embedded1", false}, {"node", false}};
  for (const auto& c : cases) {
    TKSServer server(c.Name);
    EXPECT_EQ(server.IsEmbedded(), c.Embedded) << c.Name;
    EXPECT_FALSE(server.IsStarted());
    // The case is ignored for the comparison only; the name itself is kept as it was given.
    EXPECT_EQ(server.GetInstanceName(), c.Name);
    EXPECT_FALSE(server.GetSessions());
  }
}

TEST_F(ServerLife, AStartBuildsTheNodeInItsOrder) {
  TKSServer server("node1", fNode.Deps());
  server.Start();
  // The journal is compared as a whole, so an added, missing or moved step fails the test. The
  // order carries dependencies: the identifier is claimed before the recovery uses the node
  // identity, and the data classes are initialised before there is a lock service.
  const Steps expected = {"sessions",
                          "root session",
                          "data classes",
                          "storages",
                          "storages.Init with root session and system storage",
                          "settings service",
                          "node identifier claimed",
                          "transactions recovered with the node identity",
                          "data classes.Init without lock service",
                          "lock service",
                          "load-balancing nodes",
                          "scheduler started"};
  // The scheduler writes its line from its own thread, possibly after Start has returned. Without
  // the wait the comparison below could see eleven steps instead of twelve.
  WaitForTheScheduler();
  EXPECT_EQ(fNode.Journal(), expected);
  EXPECT_EQ(Environment().CacheRootDir(), Environment().CacheRootDirDefault() + "alpha/");
  EXPECT_TRUE(server.IsStarted());
  EXPECT_EQ(server.GetSystemName(), "alpha");
  // The casts bring the fakes to the interface type the server hands out, so both sides compare as
  // the same kind of pointer.
  EXPECT_EQ(server.GetSession().get(), static_cast<IServerSession*>(fNode.RootSession.get()));
  EXPECT_EQ(server.GetSessions().get(), static_cast<IServerSessions*>(fNode.Sessions.get()));
  EXPECT_EQ(server.GetDataClasses().get(), static_cast<IServerDataClasses*>(fNode.DataClasses.get()));
  EXPECT_EQ(server.GetStorages().get(), static_cast<IServerStorages*>(fNode.Storages.get()));
  EXPECT_EQ(server.GetLockService().get(), static_cast<ILockService*>(fNode.LockService.get()));
  EXPECT_EQ(server.GetSettingsService().get(), static_cast<ISettingsService*>(fNode.SettingsService.get()));
  // The services belong to the root session.
  EXPECT_EQ(fNode.LockService->Root, server.GetSession());
  EXPECT_EQ(fNode.SettingsService->Root, server.GetSession());
  ASSERT_TRUE(server.GetSystemStorage());
  EXPECT_TRUE(server.GetSystemStorage()->GetIsSystem());
  ASSERT_TRUE(server.GetDirectoryServicesStorage());
  EXPECT_EQ(server.GetDirectoryServicesStorage()->GetName(), "DS");
  EXPECT_EQ(server.GetConfiguration()->Port(), 8123);
}

TEST_F(ServerLife, AStopReleasesThePartsAndEndsTheSchedulerButKeepsTheSettings) {
  TKSServer server("node1", fNode.Deps());
  server.Start();
  WaitForTheScheduler();
  // Held across the stop, so that the check below can tell that the server still has this very
  // object and not a new one.
  const TRef<ISettingsService> settings = server.GetSettingsService();
  // Taken while the node runs, as the base for the last check. Other holders may have references
  // too, so only the difference of one is tested and not a fixed number.
  const int32_t rootReferences = fNode.RootSession->GetRefCount();
  server.Stop();
  EXPECT_FALSE(server.IsStarted());
  const Steps journal = fNode.Journal();
  ASSERT_FALSE(journal.empty());
  // Read directly after Stop, without waiting: Stop may return only when the scheduler's thread
  // has written its last line.
  EXPECT_EQ(journal.back(), "scheduler ended");
  EXPECT_FALSE(server.GetSessions());
  EXPECT_FALSE(server.GetSession());
  EXPECT_FALSE(server.GetDataClasses());
  EXPECT_FALSE(server.GetStorages());
  EXPECT_FALSE(server.GetSystemStorage());
  EXPECT_FALSE(server.GetDirectoryServicesStorage());
  EXPECT_FALSE(server.GetLockService());
  EXPECT_EQ(server.GetSettingsService(), settings);
  EXPECT_EQ(server.GetConfiguration()->Port(), 8123);
  EXPECT_EQ(server.GetConfiguration()->Name(), "alpha");
  // The server holds neither the session list nor the root session any more.
  EXPECT_EQ(fNode.Sessions->GetRefCount(), 1);
  EXPECT_EQ(fNode.RootSession->GetRefCount(), rootReferences - 1);
}

TEST_F(ServerLife, ASecondStartEndsTheFirstAndDropsItsSessions) {
  TKSServer server("node1", fNode.Deps());
  server.Start();
  // Keeping the first list alive also keeps its address in use, so the new list cannot land on it
  // and make the inequality below fail by chance.
  TRef<IServerSessions> first = server.GetSessions();
  // A mark in the first list: the count of 0 after the second start shows that nothing was carried
  // over.
  first->Add(41);
  // The first scheduler must have written its line before the journal is cleared. Otherwise
  // "scheduler started" could arrive late and take the place of "scheduler ended" at index 0.
  WaitForTheScheduler();
  // The second start has to read the file again: the port goes from 8123 to 8124 and the cache
  // directory from "alpha/" to "beta/".
  fEnv.WriteFile(fEnv.ConfigDir(), "node1.ksc", "[Server]\nName=beta\nPort=8124\n");
  fNode.ClearJournal();
  server.Start();
  const Steps journal = fNode.Journal();
  // Only the first two lines are looked at, so there is no need to wait for the second scheduler.
  // The assertion guards the two index accesses.
  ASSERT_GE(journal.size(), 2u);
  EXPECT_EQ(journal[0], "scheduler ended");
  EXPECT_EQ(journal[1], "sessions");
  EXPECT_NE(server.GetSessions(), first);
  EXPECT_EQ(server.GetSessions()->Count(), 0);
  EXPECT_EQ(server.GetConfiguration()->Port(), 8124);
  EXPECT_EQ(Environment().CacheRootDir(), Environment().CacheRootDirDefault() + "beta/");
}

TEST_F(ServerLife, TheFirstStartStoresANodeIdentifierAndLaterStartsReadItBack) {
  // The table holds a version but no node identifier, so the first start has to make one, while
  // the version must come back unchanged.
  fNode.Database->Tables["SYS$META"].push_back({{"NAME", Variant(std::string("Version"))}, {"VAL", Variant(std::string("1.3.18"))}});
  std::string id;
  {
    // The block destroys the first server before the second is built. The identifier can then only
    // come from the fake database, which outlives both.
    TKSServer server("node1", fNode.Deps());
    server.Start();
    id = server.GetSystemId();
    EXPECT_EQ(server.GetSystemVersion(), "1.3.18");
  }
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  // One read that finds no identifier, then one insert. The second server below must do the read
  // alone; another insert would mean a new identity at each start.
  EXPECT_EQ(fNode.Database->Journal, (Steps{"select SYS$META", "insert SYS$META"}));
  fNode.Database->Journal.clear();
  TKSServer again("node1", fNode.Deps());
  again.Start();
  EXPECT_EQ(again.GetSystemId(), id);
  EXPECT_EQ(fNode.Database->Journal, (Steps{"select SYS$META"}));
}

TEST_F(ServerLife, FailuresOfOptionalPartsAreLoggedAndTheStartGoesOn) {
  // Three independent failures in one start: each must leave its own error in the log and none may
  // keep the later steps from running. The lock service at the end proves that the start got past
  // them all.
  fNode.FailStoragesInit = true;
  fNode.FailRecovery = true;
  fNode.Database->FailReads = true;
  TKSServer server("node1", fNode.Deps());
  TLogTail log;
  server.Start();
  EXPECT_TRUE(server.IsStarted());
  const std::string logged = log.Text();
  EXPECT_NE(logged.find("ERROR: KestrovaServer: Storages.Init\n\tDESCRIPTION: SYS$STORAGE cannot be read"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("ERROR: KestrovaServer: the node identity could not be read or stored"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("ERROR: KestrovaServer: the transactions left prepared could not be decided\n\tDESCRIPTION: "
                        "the decisions are held elsewhere"),
            std::string::npos)
      << logged;
  // The identity stays empty when it can be neither read nor stored; no made-up value takes its
  // place.
  EXPECT_EQ(server.GetSystemId(), "");
  // The storages registered before the failure stay.
  ASSERT_TRUE(server.GetDirectoryServicesStorage());
  EXPECT_TRUE(server.GetSystemStorage());
  EXPECT_TRUE(server.GetLockService());
}

TEST_F(ServerLife, AFailureOfARequiredPartFailsTheStartWithTheLogLevelsBack) {
  // A known pair of levels, so that the check after the exception does not depend on what earlier
  // code had set.
  TLog::SetLogLevel({llError, llOperation});
  fNode.FailDataClassesInit = true;
  TKSServer server("node1", fNode.Deps());
  TLogTail log;
  EXPECT_THROW(server.Start(), Exception);
  // Start left by an exception here, so the levels have to be restored on that path too and not
  // only at its normal end.
  EXPECT_EQ(TLog::LogLevel(), (TLogLevels{llError, llOperation}));
  EXPECT_FALSE(server.IsStarted());
  const Steps journal = fNode.Journal();
  // The failing step is the last one in the journal: the lock service, next in the order, was
  // never made.
  EXPECT_EQ(journal.back(), "data classes.Init without lock service");
  // What was built before the failure stays until the next start or stop.
  EXPECT_TRUE(server.GetSessions());
  EXPECT_FALSE(server.GetLockService());
  const std::string logged = log.Text();
  EXPECT_NE(logged.find("Starting...\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Log level: Error,Operation (" + TLog::ConfigFileName() + ")\n"), std::string::npos) << logged;
}

TEST_F(ServerLife, AClaimOfTheNodeIdentifierThatIsRefusedFailsTheStartBeforeTheRecovery) {
  fNode.FailClaim = true;
  TKSServer server("node1", fNode.Deps());
  try {
    server.Start();
    // Marks the failure without leaving the test, so the state checks below still run.
    ADD_FAILURE() << "the start went on";
  } catch (const EServerError& e) {
    EXPECT_EQ(e.Message(), "The node identifier is held by a running node");
  }
  EXPECT_FALSE(server.IsStarted());
  // In a full start the recovery follows directly after the claim. With the claim as the last
  // line, no transaction was decided under an identifier that another node holds.
  EXPECT_EQ(fNode.Journal().back(), "node identifier claimed");
}

TEST_F(ServerLife, TheLogLevelLineNamesTheRememberedLevels) {
  const struct {
    TLogLevels Levels;
    // The names are joined by commas without blanks, in the order of the levels.
    const char* Text;
  } cases[] = {{{llError}, "Error"}, {{llError, llOperation}, "Error,Operation"}, {{llError, llOperation, llInfo}, "Error,Operation,Info"}};
  for (const auto& c : cases) {
    TLog::SetLogLevel(c.Levels);
    TKSServer server("node1", fNode.Deps());
    // A new tail for each case, so the line of an earlier round cannot satisfy the check of this
    // one.
    TLogTail log;
    server.Start();
    EXPECT_EQ(TLog::LogLevel(), c.Levels);
    EXPECT_NE(log.Text().find(std::string("Log level: ") + c.Text + " (" + TLog::ConfigFileName() + ")\n"),
              std::string::npos)
        << log.Text();
  }
}

TEST_F(ServerLife, ABadConfigurationFailsTheStart) {
  // The name is used as a directory below the cache root, so one that climbs out of it has to be
  // refused. The empty journal shows that this happens before the first part is built.
  fEnv.WriteFile(fEnv.ConfigDir(), "node1.ksc", "[Server]\nName=../elsewhere\n");
  TKSServer server("node1", fNode.Deps());
  EXPECT_THROW(server.Start(), EServerError);
  EXPECT_FALSE(server.IsStarted());
  EXPECT_TRUE(fNode.Journal().empty());
}

TEST_F(ServerLife, ANodeWithoutItsPartsStartsAndSaysWhatIsNotBuilt) {
  TKSServer server("node1", TKSServerDeps{});
  TLogTail log;
  server.Start();
  EXPECT_TRUE(server.IsStarted());
  EXPECT_FALSE(server.GetSession());
  EXPECT_FALSE(server.GetStorages());
  // The exact number matters: a step skipped without a word, or reported twice, fails the test as
  // well.
  EXPECT_EQ(Count(log.Text(), "is not built yet; the step is skipped."), 12u) << log.Text();
  // Without a storage registry the call throws instead of returning an empty list, which would
  // look like "no such storage".
  EXPECT_THROW(server.GetStoragesByNames({"DS"}), EServerError);
  server.Stop();
}

TEST_F(ServerLife, BackgroundWorkRunsOnlyWhileStartedAndAStopEndsAndJoinsIt) {
  TKSServer server("node1", fNode.Deps());
  std::atomic<int> ran{0};
  // A wait that merely times out goes round again, so this work ends only on the stop signal. If
  // Stop did not signal it, the join would hang.
  auto work = [&](TKSServerStopSignal& stop) {
    ++ran;
    // Waits for the stop, however long it takes.
    while (!stop.WaitFor(60000)) {
    }
  };
  // Refused before the start, and the work must not run later either: ran is expected to be 1
  // after the stop, not 2.
  EXPECT_FALSE(server.RunBackground("Worker", work));
  server.Start();
  std::atomic<bool> named{false};
  ASSERT_TRUE(server.RunBackground("Worker", [&](TKSServerStopSignal& stop) {
    // The name is read inside the work, because it belongs to the thread that runs it.
    named = GetThreadName() == "Worker";
    work(stop);
  }));
  // The exception must stay inside its thread and turn up in the log under the name of the work,
  // without disturbing the other worker or the stop.
  ASSERT_TRUE(server.RunBackground("Failing", [](TKSServerStopSignal&) { throw Exception("the work fails"); }));
  TLogTail log;
  server.Stop();
  EXPECT_TRUE(named.load());
  EXPECT_EQ(ran.load(), 1);
  EXPECT_NE(log.Text().find("KestrovaServer: Failing"), std::string::npos) << log.Text();
  EXPECT_FALSE(server.RunBackground("Worker", work));
  // A new start takes work again, and the end of the server object joins it too.
  server.Start();
  EXPECT_TRUE(server.RunBackground("Worker", work));
}

// An archival pass that runs until the test ends it, counting the questions whether it runs.
class TFakeArchivalPass : public TInterfacedObject, public IArchivalService {
public:
  // Called from the node's background thread while the test reads Asked and changes Runs, hence
  // the atomics.
  bool Running() override {
    ++Asked;
    return Runs.load();
  }
  std::atomic<bool> Runs{true};
  std::atomic<int> Asked{0};
};

// The passes the node starts, in order, and their root session.
struct TArchivalPasses {
  // Guards both vectors, since the node appends from its background thread while the test reads.
  std::mutex Lock;
  std::vector<TRef<TFakeArchivalPass>> Started;
  std::vector<IServerSession*> Sessions;

  size_t Count() {
    std::lock_guard<std::mutex> hold(Lock);
    return Started.size();
  }
  // Returns a counted reference, so the pass stays valid after the lock is released, or an empty
  // one if none has started.
  TRef<TFakeArchivalPass> Last() {
    std::lock_guard<std::mutex> hold(Lock);
    return Started.empty() ? TRef<TFakeArchivalPass>() : Started.back();
  }
  // Waits, bounded, until the condition holds.
  template <typename Condition>
  static bool Await(Condition condition) {
    // Reached only when something is wrong: the condition is polled every millisecond, so a good
    // run goes on at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

TEST_F(ServerLife, TheDailyArchivalStartsAPassAtOnceAndEachIntervalButNoneBesideARunningOne) {
  TArchivalPasses passes;
  TKSServerDeps parts = fNode.Deps();
  // Stands in for the archival part. The recorded reference and the returned one share a single
  // pass object, so the test can end the pass the node is watching.
  parts.StartArchivalPass = [&](IksServer&, const TRef<IServerSession>& root) -> TRef<IArchivalService> {
    TRef<TFakeArchivalPass> pass = MakeRef<TFakeArchivalPass>();
    std::lock_guard<std::mutex> hold(passes.Lock);
    passes.Started.push_back(pass);
    passes.Sessions.push_back(root.get());
    return TRef<IArchivalService>(pass.get());
  };
  TKSServer server("node1", parts);
  TLogTail log;
  TLog::SetLogLevel({llError, llOperation});
  // A stopped node starts none.
  EXPECT_FALSE(server.StartDailyArchival(std::chrono::milliseconds(5)));
  EXPECT_EQ(passes.Count(), 0u);
  EXPECT_NE(log.Text().find("the node is not started; no archival pass is started."), std::string::npos);

  server.Start();
  ASSERT_TRUE(server.StartDailyArchival(std::chrono::milliseconds(5)));
  ASSERT_TRUE(TArchivalPasses::Await([&] { return passes.Count() == 1; }));
  // While it runs, the rounds that follow ask and start nothing.
  TRef<TFakeArchivalPass> first = passes.Last();
  // Three questions mean at least three rounds met the running pass. Only after that does a count
  // of 1 prove that they started nothing.
  ASSERT_TRUE(TArchivalPasses::Await([&] { return first->Asked.load() >= 3; }));
  EXPECT_EQ(passes.Count(), 1u);
  EXPECT_NE(log.Text().find("the last archival pass still runs; no other starts beside it."), std::string::npos);
  // Once it ended, the next round starts the next pass, and so on.
  first->Runs = false;
  // Equality cannot be missed between two polls: the second pass runs until the test ends it, so
  // the count rests at 2.
  ASSERT_TRUE(TArchivalPasses::Await([&] { return passes.Count() == 2; }));
  passes.Last()->Runs = false;
  ASSERT_TRUE(TArchivalPasses::Await([&] { return passes.Count() >= 3; }));
  // Every pass works as the root session.
  for (IServerSession* root : passes.Sessions) EXPECT_EQ(root, static_cast<IServerSession*>(fNode.RootSession.get()));
  server.Stop();
}

TEST_F(ServerLife, AStopEndsTheDailyArchivalsWaitForTheNextDay) {
  std::atomic<int> started{0};
  TKSServerDeps parts = fNode.Deps();
  parts.StartArchivalPass = [&](IksServer&, const TRef<IServerSession>&) -> TRef<IArchivalService> {
    ++started;
    TRef<TFakeArchivalPass> pass = MakeRef<TFakeArchivalPass>();
    // The pass is already over, so it could not hold back a second one. That the count stays at 1
    // is due to the wait alone.
    pass->Runs = false;
    return TRef<IArchivalService>(pass.get());
  };
  TKSServer server("node1", parts);
  server.Start();
  ASSERT_TRUE(server.StartDailyArchival());
  ASSERT_TRUE(TArchivalPasses::Await([&] { return started.load() == 1; }));
  // The stop joins the background threads: it returns only because the day's wait ended with it.
  server.Stop();
  EXPECT_EQ(started.load(), 1);
  // A node without the archival part says so and starts nothing.
  TKSServer bare("node1", fNode.Deps());
  bare.Start();
  TLogTail log;
  TLog::SetLogLevel({llError, llOperation});
  EXPECT_FALSE(bare.StartDailyArchival());
  EXPECT_NE(log.Text().find("archival passes are not built yet; none is started."), std::string::npos) << log.Text();
  bare.Stop();
}

TEST_F(ServerLife, StoragesByNamesAreTheRegisteredOnesInTheirOrder) {
  TKSServer server("node1", fNode.Deps());
  server.Start();
  // The result follows the names asked for, not the registration: "archive" finds "Archive"
  // whatever the case and comes first although "DS" was registered earlier. The unknown name is
  // left out without an error.
  TRef<IStorages> found = server.GetStoragesByNames({"archive", "nothing", "DS"});
  ASSERT_EQ(found->Count(), 2);
  EXPECT_EQ(found->Get(0)->GetName(), "Archive");
  EXPECT_EQ(found->Get(1)->GetName(), "DS");
  EXPECT_EQ(server.GetStoragesByNames({})->Count(), 0);
  // A new list each time, the registry unchanged.
  EXPECT_NE(server.GetStoragesByNames({}).get(), static_cast<IStorages*>(server.GetStorages().get()));
  EXPECT_EQ(server.GetStorages()->Count(), 3);
}

}  // namespace
}  // namespace kestrova
