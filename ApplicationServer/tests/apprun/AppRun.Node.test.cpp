// AppRun.Node.test.cpp - application runs (10051) on a real node whose runner is the stand-in
// kestrova.test.command: the worker of a session, its restarts and time limit, runs that do not
// wait, and a node without a runner.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Common.Exception.h"
#include "Common.NamedProperties.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Variant.h"
#include "Common.Utils.Variants.h"
#include "HostNode.h"
#include "HostRecords.h"
#include "Socket.ClientConnection.h"
#include "Socket.RequestTable.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const std::string kAppID = RecordID(0xA99, 1, 1);

// An empty Error means the request succeeded. When the request throws, Result and Meta keep their
// empty strings, so check Error before parsing Result.
struct TAnswer {
  std::string Result, Meta, Error;
};

// One AppRun request; an error the node answers comes back as the error text.
TAnswer AppRun(TSocketClientConnection& client, const std::string& id, const std::string& name, const std::string& args,
            bool wait, const std::string& langs = {}) {
  TRef<TParameters> params = MakeRef<TParameters>(), results = MakeRef<TParameters>();
  params->Add("ID", Variant(id));
  params->Add("NAME", Variant(name));
  params->Add("args", Variant(args));
  params->Add("wait", Variant(wait));
  // The result and the meta text are asked for only when the run waits.
  params->Add("result", Variant(wait));
  params->Add("meta", Variant(wait));
  // Left out when empty rather than sent as an empty value. The command line then has no -langs
  // switch, which the log check of the run that does not wait relies on.
  if (!langs.empty()) params->Add("langs", Variant(langs));
  TAnswer answer;
  try {
    client.PostRequest(TRequests::App, params.get(), results.get(), nullptr, false, 0, true);
    // The empty default lets an answer without these values read as empty text.
    answer.Result = V2Str(results->Value("result", Variant(std::string())));
    answer.Meta = V2Str(results->Value("meta", Variant(std::string())));
  } catch (const EBaseError& e) {
    answer.Error = e.Message();
  }
  return answer;
}

// A text that is no JSON object fails the test but does not stop it, because a function returning
// a value cannot use ASSERT. RapidJSON asserts when a non-object is indexed by name, so a caller
// in doubt checks IsObject first.
rapidjson::Document Parsed(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  EXPECT_TRUE(doc.IsObject()) << text;
  return doc;
}

// Copies the strings, so the list does not depend on the report's lifetime. A report without argv
// gives an empty list, which a size check can then report as a plain failure.
std::vector<std::string> Argv(const rapidjson::Document& report) {
  std::vector<std::string> argv;
  if (report.IsObject() && report.HasMember("argv"))
    for (const auto& a : report["argv"].GetArray()) argv.emplace_back(a.GetString());
  return argv;
}

// The values of a switch, in order.
std::vector<std::string> Values(const std::vector<std::string>& argv, const std::string& name) {
  std::vector<std::string> values;
  // Comparing i + 1 with the size keeps a trailing switch without a value out and is right for an
  // empty list, where size() - 1 would wrap around. A repeated switch gives one value for each
  // occurrence: "-allow-fs-read /a -allow-fs-read /b" gives {/a, /b}.
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == name) values.push_back(argv[i + 1]);
  return values;
}

// The node's identifier, as its server information tells a client.
std::string SystemID(TSocketClientConnection& client) {
  TRef<TParameters> results = MakeRef<TParameters>();
  client.PostRequest(TRequests::LicenseServerInfo, nullptr, results.get(), nullptr, false, 0, true);
  TRef<TNamedProperties> info = MakeRef<TNamedProperties>();
  info->FromString(V2Str(results->Value("systemInfo", Variant(std::string()))));
  return V2Str(info->Get("systemId")->GetValue());
}

// Polls every 50 ms. The last check after the deadline counts a condition that came true during
// the final sleep, and it makes a bound of zero still test once. The bound does not interrupt a
// condition that itself takes long.
bool WaitFor(const std::function<bool()>& condition, milliseconds bound) {
  const auto until = steady_clock::now() + bound;
  while (steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return condition();
}

// Each test calls StartNode itself, since the configuration differs from test to test. Until then
// both pointers are null and fRoot must not be used.
class AppRunNode : public ::testing::Test {
protected:
  void StartNode(const std::string& extraConfig, bool withRunner = true) {
    THostNode::RegisterClientTables();
    THostOptions options{.ExtraConfig = extraConfig, .TestHooks = true};
    // Without these arguments the node is not told of a command to run applications with, which is
    // the case the last test needs.
    if (withRunner) options.Arguments = {"--command-path", KS_STAND_IN_COMMAND};
    fNode = std::make_unique<THostNode>(options);
    // The node logs its operations too; a console node echoes every log's records.
    fs::create_directories(fNode->Root() + "/var/log/kestrova");
    // Written before Start so that the node finds it when it comes up. The stream is a temporary,
    // so the file is closed and complete at the end of this statement. The tests that search the
    // node's standard output for "Run Kestrova.Command" depend on the Operation level.
    std::ofstream(fNode->Root() + "/var/log/kestrova/kestrova.server.log.cfg") << "[Log]\nLogLevel=[Error, Operation]\n";
    fNode->Start();
    fRoot = fNode->ConnectAsRoot();
    AddRecord(*fRoot, "SYS$APP", kAppID, {{"NAME", Variant(std::string("Report"))}});
  }
  void TearDown() override {
    // The client goes before the node it is connected to. The node is then expected to end with
    // exit code 0, so an unclean shutdown fails a test whose own checks all passed.
    fRoot.reset();
    if (fNode) {
      EXPECT_EQ(fNode->Stop(), 0) << fNode->StandardError();
    }
  }

  // Declared before the connection, so that it is destroyed after it.
  std::unique_ptr<THostNode> fNode;
  std::unique_ptr<TSocketClientConnection> fRoot;
};

TEST_F(AppRunNode, AWaitingRunReachesTheSessionsWorkerLoggedInAsItsUser) {
  // Each path in a semicolon-separated list is expected as a switch of its own further down.
  StartNode("CommandReadAccess=/srv/a;/srv/b\nCommandWriteAccess=/srv/w\n");
  // Found by its name in another letter case, run with the languages given.
  const TAnswer first = AppRun(*fRoot, "", "REPORT", "{\"n\":1}", true, "de,en");
  ASSERT_EQ(first.Error, "");
  EXPECT_EQ(first.Meta, "meta:" + kAppID);
  const rapidjson::Document report = Parsed(first.Result);
  EXPECT_TRUE(report["loginSuccess"].GetBool()) << report["loginError"].GetString();
  EXPECT_STREQ(report["user"].GetString(), "root");
  EXPECT_FALSE(report["replaySuccess"].GetBool()) << "the login's secret is taken once";
  EXPECT_STREQ(report["app"].GetString(), kAppID.c_str());
  EXPECT_STREQ(report["args"].GetString(), "{\"n\":1}");
  // The hand-over file was the node user's alone and gone once read.
  EXPECT_STREQ(report["handOverMode"].GetString(), "600");
  EXPECT_TRUE(report["handOverGone"].GetBool());

  const std::vector<std::string> argv = Argv(report);
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[0], "-apprunner");
  std::vector<std::string> switches;
  // The first two arguments stand apart; from index 2 on, switches and values alternate, so index
  // 2 is -host, 3 its address and 4 -logintoken. Five read switches are three of the node's own
  // plus /srv/a and /srv/b; four write switches are three of its own plus /srv/w.
  for (size_t i = 2; i < argv.size(); i += 2) switches.push_back(argv[i]);
  EXPECT_EQ(switches, (std::vector<std::string>{"-host", "-logintoken", "-langs", "-allow-fs-read", "-allow-fs-read",
                                                "-allow-fs-read", "-allow-fs-read", "-allow-fs-read",
                                                "-allow-fs-write", "-allow-fs-write", "-allow-fs-write",
                                                "-allow-fs-write"}));
  EXPECT_EQ(Values(argv, "-host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(fNode->Port())});
  EXPECT_EQ(Values(argv, "-langs"), std::vector<std::string>{"de,en"});
  const std::string token = Values(argv, "-logintoken").at(0);
  // Searching backwards from position 0 can match only at position 0, so this tests the first
  // character.
  EXPECT_EQ(token.rfind('@', 0), 0u) << "the token itself stands on no command line: " << token;
  const std::vector<std::string> read = Values(argv, "-allow-fs-read"), write = Values(argv, "-allow-fs-write");
  // The runner's own folder is the one its session logs in to, as every client session names it:
  // below the home, the node's identifier "@" the address it reached, then root's identifier.
  const std::string cache = fNode->Folder() + "/home/" + SystemID(*fRoot) + "@127.0.0.1_" +
                            std::to_string(fNode->Port()) + "/00000000000000000000000000000001/*";
  EXPECT_EQ(read[2], cache);
  EXPECT_EQ(write[2], cache);
  EXPECT_EQ(read[0], write[0]);
  EXPECT_NE(read[0].find("kestrova.server"), std::string::npos) << read[0];
  EXPECT_EQ(read[1], fs::path(read[0]).parent_path().parent_path().string() + "/kestrova.command/*");
  EXPECT_EQ(std::vector<std::string>(read.begin() + 3, read.end()), (std::vector<std::string>{"/srv/a", "/srv/b"}));
  EXPECT_EQ(write[3], "/srv/w");

  // The same worker serves the session's next run; after a reset of the runners a new one does.
  const rapidjson::Document second = Parsed(AppRun(*fRoot, kAppID, "", "{}", true).Result);
  // The process identifier tells whether the same worker answered.
  EXPECT_EQ(second["pid"].GetInt(), report["pid"].GetInt());
  fRoot->PostRequest(TRequests::Resetapprunner, nullptr, nullptr, nullptr, false, 0, true);
  const rapidjson::Document third = Parsed(AppRun(*fRoot, kAppID, "", "{}", true).Result);
  EXPECT_NE(third["pid"].GetInt(), report["pid"].GetInt());
  EXPECT_TRUE(third["loginSuccess"].GetBool()) << "a new worker gets a login of its own";
  // So after a data class changed.
  EXPECT_EQ(Parsed(AppRun(*fRoot, kAppID, "", "{}", true).Result)["pid"].GetInt(), third["pid"].GetInt());
  AddDataClass(*fRoot, RecordID(0xC1A55, 1, 1), "RUNS", ClassDefinitionText("RUNS", {{.Name = "TITLE", .Size = 40}}),
               "SYSTEM");
  EXPECT_NE(Parsed(AppRun(*fRoot, kAppID, "", "{}", true).Result)["pid"].GetInt(), third["pid"].GetInt());

  // The application's error is the request's error.
  EXPECT_EQ(AppRun(*fRoot, kAppID, "", "{\"error\":\"the report failed\"}", true).Error, "the report failed");
  EXPECT_NE(AppRun(*fRoot, "", "missing", "{}", true).Error.find("Cannot run app missing because it does not exist."),
            std::string::npos);

  const std::string log = fNode->StandardOutput();
  EXPECT_NE(log.find("Run Kestrova.Command Worker as root -host 127.0.0.1:" + std::to_string(fNode->Port()) +
                     " -logintoken **** -langs de,en -allow-fs-read "),
            std::string::npos)
      << log;
  // The masked form above could stand beside an unmasked one, so the log is also searched for the
  // argument's real beginning.
  EXPECT_EQ(log.find("-logintoken @"), std::string::npos) << log;
}

TEST_F(AppRunNode, AWorkerThatDiesIsRestartedUntilItDiesTwiceInARow) {
  StartNode("");
  const int pid = Parsed(AppRun(*fRoot, kAppID, "", "{}", true).Result)["pid"].GetInt();
  std::thread killer([pid] {
    // Half a second puts the kill inside the run's two-second sleep. The request is then expected
    // to succeed with another process identifier, which shows that the run was repeated on a new
    // worker.
    std::this_thread::sleep_for(milliseconds(500));
    ::kill(pid, SIGKILL);
  });
  const TAnswer during = AppRun(*fRoot, kAppID, "", "{\"sleep\":2000}", true);
  // Joined before the ASSERT, which returns on failure: destroying a thread that is still joinable
  // ends the whole test program.
  killer.join();
  ASSERT_EQ(during.Error, "");
  EXPECT_NE(Parsed(during.Result)["pid"].GetInt(), pid);

  // The replacement worker receives the same arguments and dies as well, so this request ends in
  // an error instead of a second restart.
  const TAnswer dead = AppRun(*fRoot, kAppID, "", "{\"die\":true}", true);
  EXPECT_NE(dead.Error.find(std::string(KS_STAND_IN_COMMAND) + " wroker process is dead and cannot be restarted!"),
            std::string::npos)
      << dead.Error;
  // The session goes on: its next run starts a worker again.
  EXPECT_EQ(AppRun(*fRoot, kAppID, "", "{}", true).Error, "");
}

TEST_F(AppRunNode, AWaitingRunPastItsTimeLimitEndsTheWorker) {
  // The limit leaves a loaded machine time to start the worker for the first run.
  StartNode("AppRunTimeLimit=6\n");
  // Starts the worker and yields its process identifier, so the next request is measured on a
  // worker that already runs.
  const TAnswer first = AppRun(*fRoot, kAppID, "", "{}", true);
  ASSERT_EQ(first.Error, "");
  const rapidjson::Document report = Parsed(first.Result);
  ASSERT_TRUE(report.IsObject() && report.HasMember("pid"));
  const int pid = report["pid"].GetInt();
  const auto started = steady_clock::now();
  // The sleep of 30 s lies far beyond the limit of 6 s. An answer in under 20 s can therefore only
  // come from the limit, with room left for a slow machine.
  const TAnswer late = AppRun(*fRoot, kAppID, "", "{\"sleep\":30000}", true);
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_NE(late.Error.find("did not answer within 6 s; the worker process was ended."), std::string::npos)
      << late.Error;
  // Signal 0 delivers nothing and only tests whether the process exists. It is polled because the
  // process may vanish a little after the answer arrives.
  EXPECT_TRUE(WaitFor([pid] { return ::kill(pid, 0) != 0; }, milliseconds(2000))) << "the worker is gone";
  const TAnswer next = AppRun(*fRoot, kAppID, "", "{}", true);
  ASSERT_EQ(next.Error, "");
  EXPECT_NE(Parsed(next.Result)["pid"].GetInt(), pid);
}

TEST_F(AppRunNode, ARunThatDoesNotWaitReturnsAtOnceAndCleansUpAfterItsRunner) {
  StartNode("AppRunsPerSession=1\n");
  const std::string reportFile = fNode->Folder() + "/report.json";
  const auto started = steady_clock::now();
  const TAnswer answer =
      AppRun(*fRoot, "", "report", "{\"delay\":1500,\"report\":\"" + reportFile + "\"}", false);
  EXPECT_EQ(answer.Error, "");
  // The bound equals the runner's delay, so a call that waited for the runner would break it.
  EXPECT_LT(steady_clock::now() - started, milliseconds(1500));
  EXPECT_FALSE(fs::exists(reportFile)) << "the call returns before the runner has logged in";
  // A second run of the session while the first runs is past the session's bound.
  EXPECT_NE(AppRun(*fRoot, "", "report", "{}", false).Error.find("Too many application runs at once"),
            std::string::npos);

  ASSERT_TRUE(WaitFor([&] { return fs::exists(reportFile); }, milliseconds(20000))) << fNode->StandardOutput();
  const rapidjson::Document report = Parsed(FileText(reportFile));
  EXPECT_TRUE(report["loginSuccess"].GetBool()) << report["loginError"].GetString();
  EXPECT_STREQ(report["user"].GetString(), "root");
  EXPECT_STREQ(report["handOverMode"].GetString(), "600");
  const std::vector<std::string> argv = Argv(report);
  // The application is passed on by the name the request gave, in its letter case, and not by its
  // identifier.
  EXPECT_EQ(Values(argv, "-app"), std::vector<std::string>{"report"});
  const std::vector<std::string> in = Values(argv, "-in");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(fs::path(in[0]).extension(), ".args");
  // The arguments file goes once the runner ended, and the session may run again.
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(in[0]); }, milliseconds(5000))) << in[0];
  // Repeated until a run is accepted, since the node may release the session's single place
  // slightly after the arguments file goes. The accepted run reports to a file of its own,
  // report.json2.
  EXPECT_TRUE(WaitFor([&] { return AppRun(*fRoot, "", "report", "{\"report\":\"" + reportFile + "2\"}", false).Error.empty(); },
                      milliseconds(5000)));
  const std::string log = fNode->StandardOutput();
  EXPECT_NE(log.find("Run Kestrova.Command as root -host 127.0.0.1:" + std::to_string(fNode->Port()) +
                     " -logintoken **** -allow-fs-read "),
            std::string::npos)
      << log;
}

// The scheduler's application as the node's start finds it due: entries are written, the node is
// started again, and the scheduler's first check (a second after the start) looks at them.
TEST_F(AppRunNode, TheSchedulerStartsItsApplicationOnlyWhenAnEnabledEntryIsDue) {
  StartNode("");
  const std::string schedulerApp = "00000000000000000000000000100054";
  AddRecord(*fRoot, "SYS$APP", schedulerApp, {{"NAME", Variant(std::string("System.Internals.SchedulerApp"))}});
  // In the cache folder of the node's own grantee "server", which the scheduler's runs log in as.
  const std::string report = fNode->Folder() + "/home/" + SystemID(*fRoot) + "@127.0.0.1_" +
                             std::to_string(fNode->Port()) +
                             "/0000000000000000000000000000000F/stand-in-System.Internals.SchedulerApp.json";
  struct TEntry {
    std::string Enabled;
    Variant NextRunAt;
  };
  const Variant empty;
  // Dates count in days, so 1.0 / 24 is one hour ago and 1 is this time tomorrow.
  const Variant past = Variant::FromDate(NowUTC() - 1.0 / 24), future = Variant::FromDate(NowUTC() + 1);
  const struct {
    const char* Name;
    std::vector<TEntry> Entries;
    bool Runs;
  } cases[] = {
      {"nothing enabled is due", {{"F", empty}, {"N", past}, {"T", future}}, false},
      {"an enabled entry without a time", {{"T", empty}}, true},
      {"an enabled entry whose time has passed", {{"T", past}}, true},
  };
  // Runs on across the cases, so no identifier is used twice: the first case takes 1 to 3, the
  // second 4 and the third 5.
  uint64_t serial = 1;
  std::vector<std::string> written;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fRoot = fNode->ConnectAsRoot();
    // An entry left from the case before could be due and start the application in this one.
    for (const std::string& id : written) DeleteRecord(*fRoot, "SYS$SCHEDULER", id);
    written.clear();
    for (const TEntry& entry : c.Entries) {
      THostValues values = {{"NAME", Variant("entry " + std::to_string(serial))}, {"ENABLED", Variant(entry.Enabled)}};
      // A null time is left out, so the record is written without a NEXTRUNAT value.
      if (VarHasValue(entry.NextRunAt)) values.push_back({"NEXTRUNAT", entry.NextRunAt});
      written.push_back(RecordID(0x5C4, 1, serial++));
      AddRecord(*fRoot, "SYS$SCHEDULER", written.back(), values);
    }
    fRoot.reset();
    std::error_code ec;
    // A report from the case before would be taken for a run of this one. The error code keeps a
    // file that is not there from throwing.
    fs::remove(report, ec);
    ASSERT_EQ(fNode->Stop(), 0) << fNode->StandardError();
    fNode->Start();
    // Waiting for something not to happen always costs the full bound, so that case gets only 4 s,
    // enough to take in the first check one second after the start.
    const bool ran = WaitFor([&] { return fs::exists(report); }, milliseconds(c.Runs ? 20000 : 4000));
    EXPECT_EQ(ran, c.Runs) << fNode->StandardOutput();
    // Without this, a check that failed would look just like one that found nothing due.
    EXPECT_EQ(fNode->StandardOutput().find("Scheduler: the check failed"), std::string::npos)
        << fNode->StandardOutput();
    if (!ran) continue;
    const rapidjson::Document run = Parsed(FileText(report));
    EXPECT_TRUE(run["loginSuccess"].GetBool()) << run["loginError"].GetString();
    EXPECT_STREQ(run["user"].GetString(), "server");
    EXPECT_EQ(Values(Argv(run), "-app"), std::vector<std::string>{"System.Internals.SchedulerApp"});
  }
  fRoot = fNode->ConnectAsRoot();
}

TEST_F(AppRunNode, ANodeWithoutARunnerSaysSo) {
  StartNode("", false);
  for (bool wait : {true, false}) {
    // Only the caller that waits is told of the missing runner; the other request is answered
    // without an error.
    EXPECT_EQ(AppRun(*fRoot, kAppID, "", "{}", wait).Error, wait ? "Server does not have installed Kestrova Command!" : "");
  }
}

}  // namespace
}  // namespace kestrova
