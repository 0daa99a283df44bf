// The worker-process channel between this test and real worker processes (Worker.cpp).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "Common.Environment.h"
#include "Common.Log.h"
#include "Common.ProcessCommunication.h"
#include "Common.Rtl.SysUtils.h"
#include "TestTempDir.h"

using namespace kestrova;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Drives a TProcessCommunicator and judges it from outside: by the answers, the shared block, the
// names under /dev/shm, process ids and log files. In the ChannelTest cases SetUp prepares a
// private root and a channel, Send passes one command and waits for its answer, and a command
// starts a worker when none is running. Comparing two WorkerPid results shows whether the same
// process served both. The ChannelBasics cases use the semaphores, constructors and system-wide
// names directly, without a worker.
const std::string kWorker = KS_TEST_WORKER;

// Channel names are system-wide, so the process id keeps parallel test runs apart and the counter
// keeps channels within one run apart, as in "kstest4711x1", "kstest4711x2".
std::string NewChannelId() {
  static int counter = 0;
  return "kstest" + std::to_string(::getpid()) + "x" + std::to_string(++counter);
}

// The text of n UTF-16 code units made of a two-unit character (n even) and ASCII.
std::string Units(size_t n) {
  // UTF-16 units and UTF-8 bytes differ on purpose: Units(131073) is 65536 pairs of 4 bytes plus
  // one "a", so 262145 bytes, which shows that a limit is counted in units.
  std::string s;
  for (size_t i = 0; i + 2 <= n; i += 2) s += "\xF0\x9D\x84\x9E";  // U+1D11E, a surrogate pair
  if (n % 2) s += "a";
  return s;
}

// Signal 0 only probes for the process. A zombie still answers the probe, so true means that the
// process has ended and has been reaped as well. Polls ms / 10 times, 10 ms apart.
bool GoneWithin(pid_t pid, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A view of the channel's block, as the worker sees it.
struct TBlockView {
  explicit TBlockView(const std::string& id) { EXPECT_TRUE(OpenSharedMemory(id, handle, data)); }
  ~TBlockView() { CloseSharedMemory("", handle, data, false); }
  int32_t handle = -1;
  TSharedData* data = nullptr;
};

// Parent and workers keep their logs and temporary files under a private root.
class ChannelTest : public ::testing::Test {
protected:
  // The environment is set before the first call of Log() and the channel is made last, so both
  // come up with the private root in place.
  void SetUp() override {
    TEnvironmentOptions o;
    o.Root = root.Path();
    o.TempDir = root.Path() + "/tmp";
    ResetEnvironment(o);
    Log();  // reads the log settings once; the level set next stays
    TLog::SetLogLevel({llError, llOperation});
    channel = std::make_unique<TProcessCommunicator>(id);
  }
  // The channel goes first, while its root directory still exists. The log level is static and
  // outlives the fixture, so it is put back for the tests that follow.
  void TearDown() override {
    channel.reset();
    TLog::SetLogLevel({llError});
  }
  // The worker applies --root while parsing and does not keep it among its options, so "info"
  // answers with the added arguments alone.
  std::vector<std::string> WorkerArgs(std::vector<std::string> more = {}) {
    more.insert(more.begin(), {"--root", root.Path()});
    return more;
  }
  // The result starts empty, so an exchange that ends in an error returns "". A test that must see
  // whether the result was written at all calls SendCommand itself.
  std::string Send(const std::string& command, const std::string& args, std::string* meta = nullptr,
                   std::string* error = nullptr, std::vector<std::string> programArgs = {}) {
    std::string result;
    channel->SendCommand(kWorker, WorkerArgs(programArgs), command, args, true, &result, meta, error);
    return result;
  }
  // A full exchange, which starts a worker if none is running; tests also use it to have one up
  // before they measure or disturb it.
  pid_t WorkerPid() { return static_cast<pid_t>(std::stol(Send("pid", ""))); }

  // Members are destroyed in reverse order, so the directory outlasts the channel.
  test::TTempDir root{"channel"};
  std::string id = NewChannelId();
  std::unique_ptr<TProcessCommunicator> channel;
};

}  // namespace

TEST(ChannelBasics, SemaphoreWaits) {
  std::string name = NewChannelId() + "Sem";
  sem_t* s = CreateSync(name);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(WaitSync(s, 0), wrError);  // nothing posted: a single try fails
  auto start = Clock::now();
  EXPECT_EQ(WaitSync(s, 1200), wrTimeout);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1190));  // the milliseconds carry into seconds
  SignalSync(s);
  EXPECT_EQ(WaitSync(s, 1000), wrSignaled);
  SignalSync(s);
  EXPECT_EQ(WaitSync(s, cInfinite), wrSignaled);
  // A second handle on the same name: closing it with false leaves the name in place, and closing
  // the first with true removes it, so the last open finds nothing.
  sem_t* again = OpenSync(name);
  ASSERT_NE(again, nullptr);
  CloseSync(name, again, false);
  CloseSync(name, s, true);
  EXPECT_EQ(OpenSync(name), nullptr);
}

TEST(ChannelBasics, CreationErrorsNameTheChannel) {
  try {
    // A slash inside the name makes shm_open fail with EINVAL.
    TProcessCommunicator c("bad/id");
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Failed to create shared memory at \"bad/id\". Error: " + std::to_string(EINVAL));
  }
  try {
    // The listener opens a channel and does not make one, so an id that nobody has created ends in
    // ENOENT.
    TProcessCommunicatorListener l(NewChannelId());
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find("Failed to create shared memory at \"kstest"), std::string::npos) << e.Message();
    EXPECT_NE(e.Message().find("\". Error: " + std::to_string(ENOENT)), std::string::npos) << e.Message();
  }
  try {
    TProcessCommunicator::RunProcess("/nonexistent/worker", {"-apprunner", "x"});
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "ProcessCommunicator => Failed to create process \"/nonexistent/worker\". Error: No such file or directory");
  }
}

TEST_F(ChannelTest, BlockIsCreatedZeroedAndPrivate) {
  struct stat st {};
  ASSERT_EQ(::stat(("/dev/shm/" + id).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 573456);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Linux keeps a named semaphore as a file with the prefix "sem." in /dev/shm, which lets stat
  // check its mode.
  EXPECT_EQ(::stat(("/dev/shm/sem." + id + "Command").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(::stat(("/dev/shm/sem." + id + "Result").c_str(), &st), 0);
  TBlockView view(id);
  EXPECT_EQ(view.data->pid, 0);
  EXPECT_EQ(view.data->status, TSharedData::None);
  // The view still has the block mapped here; removing a name does not wait for the mappings to
  // go.
  channel.reset();  // the parent removes every name
  EXPECT_FALSE(fs::exists("/dev/shm/" + id));
  EXPECT_FALSE(fs::exists("/dev/shm/sem." + id + "Command"));
  EXPECT_FALSE(fs::exists("/dev/shm/sem." + id + "Result"));
}

TEST_F(ChannelTest, ResultMetaAndErrorComeBack) {
  std::string meta, error;
  EXPECT_EQ(Send("echo", "grüße €", &meta, &error), "grüße €");
  // The worker counts bytes: the text has 7 characters but 11 bytes in UTF-8, so the meta text is
  // "meta:11".
  EXPECT_EQ(meta, "meta:" + std::to_string(std::string("grüße €").size()));
  EXPECT_EQ(error, "");

  // Send could not show this, as its own result starts empty; a preset value tells "not written"
  // from "written as empty".
  std::string result = "untouched";
  EXPECT_EQ(Send("fail", "bad input", &meta, &error), "");
  EXPECT_EQ(error, "failed: bad input");
  channel->SendCommand(kWorker, WorkerArgs(), "throw", "boom", true, &result, nullptr, &error);
  EXPECT_EQ(result, "untouched");  // an error leaves the result alone
  EXPECT_EQ(error, "thrown: boom");
  // An exception in the handler costs only that command: the worker reports it and goes on
  // serving.
  EXPECT_EQ(Send("echo", "still serving"), "still serving");
}

TEST_F(ChannelTest, ExchangeWithoutVariablesStillWaits) {
  // Brings the worker up before the clock starts; otherwise its start-up time could hide a missing
  // wait.
  Send("pid", "");
  auto start = Clock::now();
  channel->SendCommand(kWorker, WorkerArgs(), "sleepecho", "x", true, nullptr, nullptr, nullptr);
  // The worker sleeps 300 ms before it answers; 10 ms are left for timer tolerance.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(290));
  // An answer left behind by the exchange before would come back here as "x".
  EXPECT_EQ(Send("echo", "next"), "next");  // no answer is left over for the next exchange
}

TEST_F(ChannelTest, ArgumentsAndResultsOverTheLimitTravelByFile) {
  struct Case {
    size_t units;
    bool byFile;
  } cases[] = {{131072, false}, {131073, true}, {400001, true}};
  // 131072 units is the largest text that still travels in memory, one more goes by file, and
  // 400001 lies far beyond the limit.
  for (const Case& c : cases) {
    std::string text = Units(c.units);
    std::string meta;
    EXPECT_EQ(Send("echo", text, &meta), text) << c.units;
    // The block keeps the flags and texts of the finished exchange, so they can be read after Send
    // has returned.
    TBlockView view(id);
    EXPECT_EQ(view.data->Has(TSharedData::ArgsInFile), c.byFile) << c.units;
    EXPECT_EQ(view.data->Has(TSharedData::ArgsInMemory), !c.byFile) << c.units;
    EXPECT_EQ(view.data->status, c.byFile ? TSharedData::ResultInFile : TSharedData::ResultInMemory) << c.units;
    if (!c.byFile) continue;
    // Beyond the limit the block holds the paths of the files in place of the texts.
    std::string argsFile = SharedText(view.data->args, 131073);
    std::string resultFile = SharedText(view.data->result, 131073);
    EXPECT_EQ(argsFile.front(), '/');
    EXPECT_FALSE(fs::exists(argsFile)) << "the worker deletes the arguments file after reading";
    EXPECT_FALSE(fs::exists(resultFile)) << "the parent deletes the result file after reading";
  }
}

TEST_F(ChannelTest, QuitInAnyCaseEndsTheWorkerAndANewOneStarts) {
  std::string info = Send("info", "", nullptr, nullptr, {"--flag", "two words"});
  EXPECT_EQ(info, "--flag two words|0");  // the kept arguments, and an empty environment
  // Both sides log their operations.
  std::string logDir = root.Path() + "/var/log/kestrova/";
  auto* log = dynamic_cast<TLog*>(&*Log());
  ASSERT_NE(log, nullptr);
  std::string parentLog = test::ReadFile(log->FileName());
  EXPECT_NE(parentLog.find("] ProcessCommunicator.RunProcess \"" + kWorker + "\" -apprunner " + id + " --root " +
                           root.Path() + " --flag two words\n"),
            std::string::npos)
      << parentLog;
  EXPECT_NE(test::ReadFile(logDir + "kestrova.test.worker.log").find("] Processing Command: info\n"), std::string::npos);
  pid_t first = WorkerPid();
  channel->SendCommand(kWorker, WorkerArgs(), "QuIt", "", true, nullptr, nullptr, nullptr);
  int status = 0;
  // Reaps the worker here, blocking until it has ended. Exit code 0 shows that OnCommand returned
  // and main ran to its end.
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The worker left the channel's names to the parent: the next command starts a new worker.
  pid_t second = WorkerPid();
  EXPECT_NE(second, first);
  EXPECT_EQ(Send("echo", "again"), "again");
}

TEST_F(ChannelTest, EndProcessQuitsAndTheNextCommandStartsAFreshWorker) {
  pid_t first = WorkerPid();
  EXPECT_GT(channel->GetProcessRunAt(), 0);
  channel->EndProcess(true);
  EXPECT_EQ(channel->GetProcessRunAt(), 0);
  EXPECT_FALSE(channel->IsProcessAlive());
  EXPECT_EQ(Send("echo", "after end"), "after end");
  EXPECT_NE(WorkerPid(), first);
  EXPECT_TRUE(GoneWithin(first, 20000)) << "the old worker ended and was reaped";
}

TEST_F(ChannelTest, WorkerThatDoesNotTakeItsQuitIsEndedBeforeTheNextStarts) {
  pid_t first = WorkerPid();
  // With false the call does not wait for an answer; the worker is now busy for a minute.
  channel->SendCommand(kWorker, WorkerArgs(), "hang", "", false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the worker has taken "hang"
  channel->EndProcess(true);  // the busy worker cannot take its "quit"
  EXPECT_EQ(Send("echo", "served by the next worker"), "served by the next worker");
  // The short limit is enough because the old worker must be gone before its successor serves;
  // waiting out "hang" would take 60 s.
  EXPECT_TRUE(GoneWithin(first, 1000));
}

TEST_F(ChannelTest, DestroyingTheChannelEndsTheWorker) {
  pid_t worker = WorkerPid();
  channel.reset();
  EXPECT_TRUE(GoneWithin(worker, 20000));
}

TEST_F(ChannelTest, DeadWorkerIsSeenAndRestartedWithThePendingCommand) {
  pid_t first = WorkerPid();  // a running worker: the next wait is 1000 ms
  std::string marker = fs::temp_directory_path() / ("ks-dieonce-" + id);
  // A marker left from an earlier run would make the worker survive at once, and no restart would
  // be tested.
  fs::remove(marker);
  // The worker takes the command and dies; its zombie must not pass for a live worker, and the
  // new worker must get the command (with its arguments file written again).
  std::string args = marker + "|" + Units(131074);
  auto start = Clock::now();
  EXPECT_EQ(Send("dieonce", args), "survived:" + std::to_string(args.size()));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
  EXPECT_NE(WorkerPid(), first);
  fs::remove(marker);
}

TEST_F(ChannelTest, WorkerThatKeepsDyingRaisesAfterTwoRestarts) {
  Send("pid", "");
  try {
    // "die" ends each new worker too, unlike "dieonce", so restarting can never succeed.
    Send("die", "");
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), kWorker + " wroker process is dead and cannot be restarted!");
  }
}

TEST_F(ChannelTest, StartUpErrorReachesTheParentAndTheCommandRunsOnceLater) {
  std::string counter = fs::temp_directory_path() / ("ks-count-" + id);
  fs::remove(counter);
  std::string error;
  // With --send-error the worker reports its error and exits before it takes a command, so "count"
  // stays untaken and its file is not created.
  EXPECT_EQ(Send("count", counter, nullptr, &error, {"--send-error"}), "");
  EXPECT_EQ(error, "login failed");
  EXPECT_FALSE(fs::exists(counter));
  // The next worker runs the next command once, not the one its predecessor never took as well.
  EXPECT_EQ(Send("count", counter), "1");
  EXPECT_EQ(Send("count", counter), "2");
  fs::remove(counter);
}

TEST(ChannelBasics, NamesAreCreatedExclusivelyAndOnlyOurOwnAreTakenBack) {
  // A block and a semaphore of our own left by a process that died: taken back, private again.
  const std::string id = NewChannelId();
  // The umask can cut the mode given at creation, so fchmod sets 0666 explicitly; the check for
  // 0600 below then proves that the mode was changed.
  int fd = ::shm_open(id.c_str(), O_CREAT | O_RDWR, 0666);
  ASSERT_GE(fd, 0);
  ::fchmod(fd, 0666);
  ::close(fd);
  // Starts with five posts, as if its owner had died with signals pending.
  sem_t* stale = ::sem_open(("/" + id + "Command").c_str(), O_CREAT, 0666, 5);
  ASSERT_NE(stale, SEM_FAILED);
  ::sem_close(stale);
  {
    TProcessCommunicator channel(id);
    struct stat st;
    ASSERT_EQ(::stat(("/dev/shm/" + id).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(("/dev/shm/sem." + id + "Command").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    TBlockView view(id);
    EXPECT_EQ(view.data->pid, 0);
  }
  // A name that belongs to someone else is refused, and left alone.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a name to another user needs root";
  // From here on the test runs only as root, since it gives the names to user 65534.
  const std::string theirs = NewChannelId();
  fd = ::shm_open(theirs.c_str(), O_CREAT | O_RDWR, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
  ::close(fd);
  EXPECT_THROW(TProcessCommunicator c(theirs), Exception);
  EXPECT_TRUE(fs::exists("/dev/shm/" + theirs));
  int32_t handle = -1;
  TSharedData* data = nullptr;
  EXPECT_FALSE(OpenSharedMemory(theirs, handle, data));  // a worker does not use it either
  ::shm_unlink(theirs.c_str());

  // Now the block's name is free and only the "Result" semaphore is foreign, so the constructor
  // fails part-way and has to undo its own work.
  const std::string semTheirs = NewChannelId();
  sem_t* s = ::sem_open(("/" + semTheirs + "Result").c_str(), O_CREAT, 0666, 0);
  ASSERT_NE(s, SEM_FAILED);
  ::sem_close(s);
  ASSERT_EQ(::chown(("/dev/shm/sem." + semTheirs + "Result").c_str(), 65534, 65534), 0);
  EXPECT_THROW(TProcessCommunicator c(semTheirs), Exception);
  EXPECT_FALSE(fs::exists("/dev/shm/" + semTheirs));  // what the failed constructor made is gone
  ::sem_unlink(("/" + semTheirs + "Result").c_str());
}

TEST_F(ChannelTest, SecretArgumentsOfAWorkerAreNotLogged) {
  // /bin/true ignores its arguments and exits; only the log line written for the start matters.
  pid_t pid = TProcessCommunicator::RunProcess(
      "/bin/true", {"-apprunner", "x", "-logintoken", "t0ken-s3cret", "--password", "pw-s3cret", "-password:inline-s3cret",
                    "-host", "127.0.0.1:8090"});
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto* log = dynamic_cast<TLog*>(&*Log());
  ASSERT_NE(log, nullptr);
  const std::string text = test::ReadFile(log->FileName());
  // The three secrets share the ending "s3cret", so one search covers them all.
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  // Covers a value after a one-dash option, after a two-dash option and after a colon in the same
  // argument. Option names and ordinary values stay readable.
  EXPECT_NE(text.find("\"/bin/true\" -apprunner x -logintoken **** --password **** -password:**** -host 127.0.0.1:8090"),
            std::string::npos)
      << text;
}

TEST_F(ChannelTest, EveryStartOfAWorkerMayChangeItsArgumentsARestartToo) {
  int starts = 0;
  // The hook edits the arguments in place before a start: the value after "--start" becomes the
  // number of starts so far, so "none" turns into "1", then "2".
  channel->SetStartHook([&](std::vector<std::string>& programArgs) {
    ++starts;
    for (size_t i = 0; i + 1 < programArgs.size(); ++i)
      if (programArgs[i] == "--start") programArgs[i + 1] = std::to_string(starts);
  });
  EXPECT_EQ(Send("info", "", nullptr, nullptr, {"--start", "none"}), "--start 1|0");
  EXPECT_EQ(Send("info", "", nullptr, nullptr, {"--start", "none"}), "--start 1|0") << "a running worker is kept";
  std::string marker = fs::temp_directory_path() / ("ks-dieonce-hook-" + id);
  fs::remove(marker);
  // The worker creates the marker and dies, so this one command causes the second start.
  Send("dieonce", marker + "|x", nullptr, nullptr, {"--start", "none"});
  EXPECT_EQ(starts, 2) << "the restarted worker was started through the hook";
  EXPECT_EQ(Send("info", "", nullptr, nullptr, {"--start", "none"}), "--start 2|0");
  fs::remove(marker);
}

TEST_F(ChannelTest, AnExchangePastItsTimeLimitEndsTheWorkerAndRaises) {
  // Starts the worker before the limit is set, so its start-up does not count against the 700 ms.
  const pid_t first = WorkerPid();
  channel->SetTimeLimit(700);
  const auto start = Clock::now();
  try {
    Send("hang", "x");
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), kWorker + " did not answer within 700 ms; the worker process was ended.");
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(GoneWithin(first, 1000));
  // The next command starts a new worker, which gets that command alone.
  EXPECT_EQ(Send("echo", "after"), "after");
  EXPECT_NE(WorkerPid(), first);
  // An answer within the bound comes back as ever.
  channel->SetTimeLimit(2000);
  // The worker takes 300 ms for this, well under the new limit of 2000 ms.
  EXPECT_EQ(Send("sleepecho", "quick"), "quick");
}
