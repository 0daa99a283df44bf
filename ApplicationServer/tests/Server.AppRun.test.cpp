// Server.AppRun.test.cpp - the runner's arguments and log line, the one-time tokens, the
// hand-over file, and the bound and clean-up of runs that do not wait.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Utils.Crypto.h"
#include "FakeSessionDeps.h"
#include "FakeksServer.h"
#include "NodeEnvironment.h"
#include "Server.AppRun.h"
#include "Server.Session.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Every case starts from a fresh copy of these values and changes just what it tests. Port,
// LoginToken and TempDir come back in kHead, kRead and kWrite, so a change here has to be made
// there as well.
TAppRunArgumentsInput BaseInput() {
  return {.Port = 8091,
          .LoginToken = "@/tmp/kestrova.server/A.token",
          .TempDir = "/tmp/kestrova.server/",
          .ApplicationName = "kestrova.server",
          .CacheRootDir = "/home/n/",
          .SystemID = "0123456789ABCDEF0123456789ABCDEF",
          .GranteeID = "A11CE000000000000000000000000001"};
}

// The folder alice's session logs in to: the node by its identifier and the address the runner
// reaches it at, then her identifier, as every client session names it.
const std::string kOwnCache = "/home/n/0123456789ABCDEF0123456789ABCDEF@127.0.0.1_8091/A11CE000000000000000000000000001/*";

// The three pieces hold 4, 6 and 6 strings. The cache folder test picks arguments by index and
// depends on these sizes.
const Args kHead = {"-host", "127.0.0.1:8091", "-logintoken", "@/tmp/kestrova.server/A.token"};
// The second folder is not part of the input. It is TempDir with "kestrova.server" turned into
// "kestrova.command", and an ending such as "-7" is kept.
const Args kRead = {"-allow-fs-read", "/tmp/kestrova.server/*", "-allow-fs-read", "/tmp/kestrova.command/*",
                    "-allow-fs-read", kOwnCache};
const Args kWrite = {"-allow-fs-write", "/tmp/kestrova.server/*", "-allow-fs-write", "/tmp/kestrova.command/*",
                     "-allow-fs-write", kOwnCache};

// Puts the parts one after the other with nothing in between, so an expected list can be written
// as the fixed pieces plus the pair a case adds at its place.
Args Joined(std::initializer_list<Args> parts) {
  Args all;
  for (const Args& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Whole lists are compared, so a pair that is missing, added or moved fails a case, and so does a
// value that has gained quotes.
TEST(AppRunArguments, PairsInTheirOrderWithBareValues) {
  const struct {
    const char* Name;
    std::function<void(TAppRunArgumentsInput&)> Change;
    Args Expected;
  } cases[] = {
      {"nothing added", [](TAppRunArgumentsInput&) {}, Joined({kHead, kRead, kWrite})},
      {"languages, passed as they are",
       [](TAppRunArgumentsInput& in) { in.Langs = "de, \"en\""; },
       Joined({kHead, {"-langs", "de, \"en\""}, kRead, kWrite})},
      {"two readable paths and one writable",
       [](TAppRunArgumentsInput& in) {
         // The semicolon separates paths and the blank does not: "/srv/a;/srv/b c" gives the two
         // paths "/srv/a" and "/srv/b c", each after a flag of its own. The added read paths stand
         // before the first write flag.
         in.CommandReadAccess = "/srv/a;/srv/b c";
         in.CommandWriteAccess = "/srv/w";
       },
       Joined({kHead, kRead, {"-allow-fs-read", "/srv/a", "-allow-fs-read", "/srv/b c"}, kWrite,
               {"-allow-fs-write", "/srv/w"}})},
      {"a run that does not wait",
       [](TAppRunArgumentsInput& in) {
         // The application and its arguments file come last, after the file rights. The other
         // cases leave these three members alone and get neither "-app" nor "-in".
         in.OneOff = true;
         in.AppName = "Monthly report";
         in.ArgsFile = "/tmp/kestrova.server/B.args";
       },
       Joined({kHead, kRead, kWrite, {"-app", "Monthly report", "-in", "/tmp/kestrova.server/B.args"}})},
      {"the user's own temporary folder",
       [](TAppRunArgumentsInput& in) { in.TempDir = "/tmp/kestrova.server-7/"; },
       Joined({kHead,
               {"-allow-fs-read", "/tmp/kestrova.server-7/*", "-allow-fs-read", "/tmp/kestrova.command-7/*",
                "-allow-fs-read", kOwnCache},
               {"-allow-fs-write", "/tmp/kestrova.server-7/*", "-allow-fs-write", "/tmp/kestrova.command-7/*",
                "-allow-fs-write", kOwnCache}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TAppRunArgumentsInput input = BaseInput();
    c.Change(input);
    EXPECT_EQ(AppRunArguments(input), c.Expected);
  }
}

TEST(AppRunArguments, TheRunnersCacheFolderIsTheOneItsSessionLogsInTo) {
  const struct {
    const char* Name;
    std::function<void(TAppRunArgumentsInput&)> Change;
    std::string Folder;
  } cases[] = {
      {"the node by its identifier and address", [](TAppRunArgumentsInput&) {},
       "/home/n/0123456789ABCDEF0123456789ABCDEF@127.0.0.1_8091/A11CE000000000000000000000000001/"},
      {"another port", [](TAppRunArgumentsInput& in) { in.Port = 9000; },
       "/home/n/0123456789ABCDEF0123456789ABCDEF@127.0.0.1_9000/A11CE000000000000000000000000001/"},
      {"a node without an identifier", [](TAppRunArgumentsInput& in) { in.SystemID = "../x"; },
       "/home/n/127.0.0.1_8091/A11CE000000000000000000000000001/"},
      {"a root without its delimiter", [](TAppRunArgumentsInput& in) { in.CacheRootDir = "/home/n"; },
       "/home/n/0123456789ABCDEF0123456789ABCDEF@127.0.0.1_8091/A11CE000000000000000000000000001/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TAppRunArgumentsInput input = BaseInput();
    c.Change(input);
    EXPECT_EQ(AppRunCacheFolder(input), c.Folder);
    const Args args = AppRunArguments(input);
    // With 4 strings of kHead in front, the cache folder's read value is at 4 + 5 = 9 and its
    // write value at 10 + 5 = 15. This holds because no case here adds languages or further paths.
    EXPECT_EQ(args[9], c.Folder + "*");
    EXPECT_EQ(args[15], c.Folder + "*");
  }
}

// A session refuses a user without an identifier: the runner could not log in.
TEST(AppRunArguments, AGranteeWithoutAnIdentifierRunsNothing) {
  // The identifier becomes a folder name below the cache root, so a value with a slash or dots
  // would change the path. The call raises instead of giving a list without that folder.
  for (const char* id : {"", "alice", "../../etc", "A11CE00000000000000000000000000", "A11CE0000000000000000000000000/1"}) {
    SCOPED_TRACE(id);
    TAppRunArgumentsInput input = BaseInput();
    input.GranteeID = id;
    EXPECT_THROW(AppRunArguments(input), EServerError);
  }
}

TEST(AppRunArguments, TheLogLineShowsStarsForTheToken) {
  TAppRunArgumentsInput input = BaseInput();
  // The token is given directly here, not as "@" and a file name, and the argument list passed on
  // still holds it. Hiding it is the work of AppRunLogLine.
  input.LoginToken = "s3cret-token";
  input.Langs = "de";
  const std::string line = AppRunLogLine("Run Kestrova.Command as ", "alice", AppRunArguments(input));
  // Searching backwards from position 0 can match at the start alone, so this tests a prefix and
  // leaves the rest of the line open.
  EXPECT_EQ(line.rfind("Run Kestrova.Command as alice -host 127.0.0.1:8091 -logintoken **** -langs de -allow-fs-read "
                       "/tmp/kestrova.server/*",
                       0),
            0u)
      << line;
  // The whole line is searched for a part of the token, which also covers what follows the tested
  // prefix.
  EXPECT_EQ(line.find("s3cret"), std::string::npos);
}

TEST(AppRunTokens, ASecretIsTakenOnceForItsGranteeWithinAMinute) {
  // The store reads its clock through the lambda, which refers to this variable. Adding to it
  // moves the time without waiting, and it is declared first so that it outlives the store.
  auto now = std::chrono::steady_clock::now();
  TAppRunTokens tokens([&] { return now; });
  // Both secrets are open at the same time: issuing the second does not cancel the first, which is
  // redeemed after it.
  const std::string a = tokens.Issue("alice"), b = tokens.Issue("alice");
  EXPECT_NE(a, b);
  EXPECT_GE(a.size(), 32u);
  EXPECT_TRUE(tokens.Redeem("ALICE", a)) << "names compare without letter case";
  EXPECT_FALSE(tokens.Redeem("alice", a)) << "spent";
  // Shown with another name it fails, and it is spent all the same.
  EXPECT_FALSE(tokens.Redeem("bob", b));
  EXPECT_FALSE(tokens.Redeem("alice", b));
  // An empty secret and one that was never issued are refused with false, just like a spent one,
  // and nothing is raised.
  EXPECT_FALSE(tokens.Redeem("alice", ""));
  EXPECT_FALSE(tokens.Redeem("alice", "0123456789ABCDEF0123456789ABCDEF"));

  // Both are issued at the same moment. At 59 seconds the one is still taken, at 59 + 1 = 60 the
  // other is not, so a secret's age has to stay below a full minute.
  const std::string late = tokens.Issue("alice"), inTime = tokens.Issue("alice");
  now += std::chrono::seconds(59);
  EXPECT_TRUE(tokens.Redeem("alice", inTime));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(tokens.Redeem("alice", late)) << "a minute old";
}

class AppRunFiles : public ::testing::Test {
protected:
  // GoogleTest makes a new fixture object for each test, so the tests do not share this
  // environment or the files left in it.
  TNodeEnvironment fEnv;
};

TEST_F(AppRunFiles, TheHandOverIsAPrivateFileWithTheTokenOnOneLine) {
  // The certificate path is kept outside the test object, so it is emptied again at the end to
  // keep it out of later tests.
  SetAppRunCertificate("/srv/node.crt");
  // The hand-over has one name=value entry to a line, so a break inside the token would begin a
  // new entry. Breaks are taken out, not replaced: "line one\r\nline two\n" becomes "line oneline
  // two".
  const std::string token = "line one\r\nline two\n";
  const std::string path = WriteAppRunHandOver(token, AppRunCertificate());
  const std::string other = WriteAppRunHandOver(token, AppRunCertificate());
  // The same content written twice gives two files, so runs that start together do not overwrite
  // or remove each other's hand-over.
  EXPECT_NE(path, other);
  EXPECT_EQ(path.rfind(Environment().TemporaryDir(), 0), 0u) << path;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the nine permission bits. 0600 lets the owner read and write and gives group
  // and others nothing, as the file carries a login token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream file(path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "logintoken=line oneline two\ncertificate=/srv/node.crt\n");
  // A node under a root names it, so that its runner reads that root's secrets file.
  const std::string rooted = WriteAppRunHandOver(token, AppRunCertificate(), "/srv/root", "/srv/home/", "/srv/tmp");
  // The three further arguments are written as root, home and temp, in the order they are passed.
  // Without them these lines are left out, as the first text shows.
  std::ifstream rootedFile(rooted);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(rootedFile)), std::istreambuf_iterator<char>()),
            "logintoken=line oneline two\ncertificate=/srv/node.crt\nroot=/srv/root\nhome=/srv/home/\ntemp=/srv/tmp\n");
  ::unlink(rooted.c_str());
  fs::remove(path);
  fs::remove(other);
  SetAppRunCertificate("");
}

TEST_F(AppRunFiles, RunsThatDoNotWaitAreBoundedAndCleanedUpWhenTheirProcessEnds) {
  auto session = std::make_shared<std::atomic<int32_t>>(0), other = std::make_shared<std::atomic<int32_t>>(0);
  // The node's count belongs to the whole process and may not be zero here, so the node's bounds
  // are given relative to it.
  const int32_t before = TAppRunSlot::NodeRuns();
  {
    auto first = TAppRunSlot::TryAcquire(session, 2, before + 3);
    auto second = TAppRunSlot::TryAcquire(session, 2, before + 3);
    ASSERT_TRUE(first && second);
    // The session holds 2 of 2 while the node stands at before + 2 of before + 3, so the session's
    // bound alone can refuse this one.
    EXPECT_FALSE(TAppRunSlot::TryAcquire(session, 2, before + 3)) << "the session's bound";
    auto third = TAppRunSlot::TryAcquire(other, 2, before + 3);
    ASSERT_TRUE(third);
    // Here it is the other way round: this session holds 1 of 2, but the three slots fill the
    // node's before + 3.
    EXPECT_FALSE(TAppRunSlot::TryAcquire(other, 2, before + 3)) << "the node's bound";
    // A refused attempt leaves the counts as they were: 2 and 1, one for each slot held.
    EXPECT_EQ(session->load(), 2);
    EXPECT_EQ(other->load(), 1);
  }
  // Nothing gives the slots back by a call. Leaving the block destroys them, and that lowers both
  // counts.
  EXPECT_EQ(session->load(), 0);
  EXPECT_EQ(TAppRunSlot::NodeRuns(), before);

  // The process is reaped, its files go and its slot is free again; one that cannot start raises
  // and leaves nothing behind either.
  for (const char* program : {"/bin/true", "/nonexistent/kestrova.command"}) {
    SCOPED_TRACE(program);
    const std::string args = WriteAppRunFile(".args", "{}");
    // Both bounds leave room for one run, so the second round gets a slot only if the first has
    // given its own back.
    auto slot = TAppRunSlot::TryAcquire(session, 1, before + 1);
    ASSERT_TRUE(slot);
    if (std::string(program) == "/bin/true") {
      // The slot moves into the call, which from then on has to give it back, and the last list
      // names the files to remove when the run is over.
      EXPECT_GT(StartOneOffAppRun(program, {"-in", args}, {args}, std::move(slot)), 0);
    } else {
      EXPECT_THROW(StartOneOffAppRun(program, {"-in", args}, {args}, std::move(slot)), Exception);
    }
    // The call returns before the process has ended, so the clean-up is polled for up to 200 times
    // 10 ms, which is two seconds. The checks below then tell success from a timeout.
    for (int i = 0; i < 200 && (fs::exists(args) || session->load() != 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(args));
    EXPECT_EQ(session->load(), 0);
    EXPECT_EQ(TAppRunSlot::NodeRuns(), before);
  }
}

TEST_F(AppRunFiles, TheRootSessionsRunsLogInAsServerWithAOneTimeSecret) {
  // A runner that keeps a copy of its hand-over file (the value after "-logintoken", 4th).
  const std::string seen = fEnv.Folder() + "/seen.token";
  // The fourth argument is "@" and the path, and "${4#@}" strips the "@". The path is written
  // before the copy is made, so it is there once the copy appears.
  const std::string runner =
      fEnv.WriteFile(fEnv.ProgramDir(), "runner.sh", "#!/bin/sh\necho \"${4#@}\" > \"" + seen + ".path\"\n/bin/cp \"${4#@}\" \"" + seen + "\"\n");
  fs::permissions(runner, fs::perms::owner_all);
  TEnvironmentOptions options;
  options.Root = fEnv.Folder() + "/root";
  options.ApplicationFileName = fEnv.ProgramDir() + "kestrova.server";
  options.HomeDir = fEnv.Folder() + "/home";
  // The node starts the program at this path as its runner, so the script gets the same arguments
  // that the runner would.
  options.CommandPath = runner;
  ResetEnvironment(options);
  TFakeSessionDeps fake;
  TRef<TFakeksServer> server = MakeRef<TFakeksServer>();
  {
    // The block lets go of the session before the wait, so neither the run nor the removal of its
    // hand-over may need the test to hold it.
    TRef<TServerRootSession> root = MakeRef<TServerRootSession>(server.get(), fake.Deps());
    root->AppRunInternal("00000000000000000000000000100054", "Scheduler", "", "", false, nullptr, nullptr, nullptr);
  }
  for (int i = 0; i < 300 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream file(seen);
  std::string line;
  ASSERT_TRUE(std::getline(file, line)) << "the runner got its hand-over";
  ASSERT_EQ(line.rfind("logintoken=", 0), 0u) << line;
  std::string user, secret;
  // "logintoken=" has 11 characters, so the rest of the line is the encoded token, which decodes
  // to a user and a secret.
  ASSERT_TRUE(DecodeLoginToken(line.substr(11), user, secret, 1));
  EXPECT_EQ(user, "server");
  // The root session issued the secret in the node's shared token store, so it is redeemed there.
  // The second attempt fails because the first has spent it.
  EXPECT_TRUE(TAppRunTokens::Node().Redeem("server", secret));
  EXPECT_FALSE(TAppRunTokens::Node().Redeem("server", secret));
  // The node removes the hand-over file that the runner left once the runner has ended.
  std::string handOver;
  std::getline(std::ifstream(seen + ".path"), handOver);
  ASSERT_FALSE(handOver.empty());
  // The removal follows the end of the runner, which may come after the copy was seen, so the test
  // waits up to three seconds for it.
  for (int i = 0; i < 300 && fs::exists(handOver); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(handOver)) << handOver;
}

}  // namespace
}  // namespace kestrova
