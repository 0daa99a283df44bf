// v8.wrappers.OS.test.cpp - "OS" against real processes, in a real context over the real runtime:
// programs started without a shell, search or environment (the child, oschild.c, writes what it
// saw to a file), the children reaped in the background, the asynchronous twin, and the members
// that refuse or answer the defaults of a session without a UI host.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Common.JS.h"
#include "Common.RecordLockInfo.h"
#include "ScriptAPITestSupport.h"
#include "TestTempDir.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

//! What the child wrote: the count of its arguments, its argument vector, then its environment.
struct TSeen {
  std::vector<std::string> Args;
  std::vector<std::string> Env;
};

TSeen ReadSeen(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  std::vector<std::string> entries;
  for (size_t at = 0, end; at < text.size() && (end = text.find('\0', at)) != std::string::npos; at = end + 1)
    entries.push_back(text.substr(at, end - at));
  TSeen seen;
  if (entries.empty()) return seen;
  const size_t count = std::stoul(entries[0]);
  if (count + 1 > entries.size()) return seen;
  seen.Args.assign(entries.begin() + 1, entries.begin() + 1 + static_cast<std::ptrdiff_t>(count));
  seen.Env.assign(entries.begin() + 1 + static_cast<std::ptrdiff_t>(count), entries.end());
  return seen;
}

//! The children of this process that are zombies, as ps lists them.
int Zombies() {
  const std::string command = "ps --ppid " + std::to_string(::getpid()) + " -o stat= 2>/dev/null";
  FILE* ps = ::popen(command.c_str(), "r");
  if (!ps) return -1;
  int zombies = 0;
  char line[256];
  while (std::fgets(line, sizeof line, ps))
    if (line[0] == 'Z') ++zombies;
  ::pclose(ps);
  return zombies;
}

class ScriptAPIOSTest : public ScriptAPITest {
protected:
  void SetUp() override {
    ScriptAPITest::SetUp();
    Start();
    fOut = fs::canonical(fDir.Path()).string() + "/";
  }
  //! The script call OS.exec(program, ...args) with the texts as literals.
  static std::string Call(const char* member, const std::string& program, const std::vector<std::string>& args) {
    std::string call = std::string("OS.") + member + "(" + JSQuotedString(program);
    for (const std::string& a : args) call += ", " + JSQuotedString(a);
    return call + ")";
  }
  //! Waits (at most 5 s) for the file the child writes.
  static bool Written(const std::string& path) {
    for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(path);
  }
  TTempDir fDir{"os-exec"};
  std::string fOut;
};

TEST_F(ScriptAPIOSTest, ExecReturnsAtOnceAndTheChildSeesItsArgumentsByteForByteAndNoEnvironment) {
  const std::string file = fOut + "seen";
  const std::string marker = fOut + "marker";
  // A shell would split, expand, substitute or end the command at these.
  const std::vector<std::string> args = {file,
                                         "two words",
                                         "'single'",
                                         "\"double\"",
                                         "a;touch " + marker,
                                         "$(touch " + marker + ")",
                                         "`touch " + marker + "`",
                                         "*",
                                         "line\nbreak",
                                         "",
                                         "tab\there",
                                         "\xC3\xA9t\xC3\xA9"};
  const std::string result =
      Eval("const t = Date.now(); const r = " + Call("exec", KS_TEST_OSCHILD, args) + "; [r, Date.now() - t].join()");
  const size_t comma = result.find(',');
  ASSERT_NE(comma, std::string::npos) << result;
  EXPECT_EQ(result.substr(0, comma), "0");
  // The child sleeps a second before it writes: the call did not wait for it (half a second leaves
  // room for a loaded machine under ThreadSanitizer, where the call took 210 ms).
  EXPECT_LT(std::stoi(result.substr(comma + 1)), 500) << result;
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(Written(file));
  const TSeen seen = ReadSeen(file);
  std::vector<std::string> expected = {KS_TEST_OSCHILD};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(seen.Args, expected);
  EXPECT_EQ(seen.Env, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(marker)) << "a shell ran";
}

TEST_F(ScriptAPIOSTest, AProgramThatCannotStartGivesItsErrorNumberAndRaisesNothing) {
  const std::string bare = "oschild-" + std::to_string(::getpid());
  // A program of that bare name on PATH, none in the working folder: the name is not searched.
  const std::string onPath = fOut + "bin/";
  fs::create_directories(onPath);
  fs::copy_file(KS_TEST_OSCHILD, onPath + bare);
  ASSERT_FALSE(fs::exists(fs::current_path() / bare));
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (onPath + ":" + path).c_str(), 1);
  const struct {
    std::string Program;
    int Error;
  } cases[] = {{"/nonexistent", ENOENT}, {"env", ENOENT}, {bare, ENOENT}, {fOut, EACCES}, {"", ENOENT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Program);
    EXPECT_EQ(Eval("try { String(" + Call("exec", c.Program, {}) + ") } catch (e) { 'threw: ' + e.message }"),
              std::to_string(c.Error));
    // The last error is the one of that start, with the system's text.
    EXPECT_EQ(Eval("String(OS.lastError)"), std::to_string(c.Error));
    EXPECT_EQ(Eval("OS.lastErrorMessage"), std::strerror(c.Error));
    EXPECT_EQ(Eval("String(OS.lastErrorMessage === OS.errorMessage(OS.lastError))"), "true");
  }
  ::setenv("PATH", path.c_str(), 1);
}

TEST_F(ScriptAPIOSTest, ExecAsyncResolvesWithTheNumbersOfExec) {
  const std::string file = fOut + "async";
  const struct {
    std::string Program;
    std::vector<std::string> Args;
    std::string Expected;
  } cases[] = {{KS_TEST_OSCHILD, {file, "x y"}, "0"}, {"/nonexistent", {}, std::to_string(ENOENT)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Program);
    EXPECT_EQ(Eval("globalThis.__settled = undefined; { const p = " + Call("execAsync", c.Program, c.Args) +
                   "; p.then(v => { globalThis.__settled = 'resolved ' + v }, "
                   "e => { globalThis.__settled = 'rejected ' + e.message }); String(p instanceof Promise) }"),
              "true");
    ASSERT_TRUE(PumpUntil([&] { return Eval("String(globalThis.__settled)") != "undefined"; }));
    EXPECT_EQ(Eval("globalThis.__settled"), "resolved " + c.Expected);
  }
  ASSERT_TRUE(Written(file));
  EXPECT_EQ(ReadSeen(file).Args, (std::vector<std::string>{KS_TEST_OSCHILD, file, "x y"}));
}

// Children are collected without the script waiting, and only the ones exec started.
TEST_F(ScriptAPIOSTest, ManyStartedProgramsLeaveNoZombieAndOtherChildrenAreLeftToTheirOwner) {
  // A child of the test's own, ended at once: its status stays for the test to collect.
  pid_t own = 0;
  char* ownArgs[] = {const_cast<char*>(KS_TEST_OSCHILD), const_cast<char*>("-exit"), nullptr};
  char* noEnv[] = {nullptr};
  ASSERT_EQ(::posix_spawn(&own, KS_TEST_OSCHILD, nullptr, nullptr, ownArgs, noEnv), 0);
  EXPECT_EQ(Eval("let failed = 0; for (let i = 0; i < 200; ++i) if (" + Call("exec", KS_TEST_OSCHILD, {"-exit"}) +
                 " !== 0) ++failed; String(failed)"),
            "0");
  int zombies = -1;
  for (int i = 0; i < 500; ++i) {
    zombies = Zombies();
    // The test's own child stays a zombie until it collects it.
    if (zombies == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(zombies, 1);
  int status = -1;
  EXPECT_EQ(::waitpid(own, &status, 0), own) << "the reaper collected a child it did not start";
  EXPECT_TRUE(WIFEXITED(status));
  // An exec child still running when the count was taken ends later; the reaper collects it too.
  for (int i = 0; i < 500 && (zombies = Zombies()) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(zombies, 0);
}

TEST_F(ScriptAPIOSTest, TheMembersWithoutAPlatformOrAHostRefuseOrAnswerTheirDefaults) {
  const struct {
    const char* Code;
    const char* Expected;
  } cases[] = {
      {"OS.createShortcut('/tmp', 'n', '/bin/true', '')",
       "threw: os.createShortcut() is not supported on this platform."},
      {"OS.print('/tmp/x')", "threw: Cannot call op.print(path) cannot be called on this platform"},
      {"OS.print('/tmp/x', 'a', 'b')", "threw: Cannot call op.print(path) cannot be called on this platform"},
      {"new OS()", "threw: Cannot create \"os\" object on its own. os has only static members."},
      {"String(OS.halt()) + ' and on'", "undefined and on"},
      {"JSON.stringify(OS.printers)", "[]"},
      {"JSON.stringify(OS.selectPrinter())", "\"\""},
      {"JSON.stringify(OS.defaultPrinter)", "\"\""},
      {"OS.defaultPrinter = 'lp0'; JSON.stringify(OS.defaultPrinter)", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code);
    EXPECT_EQ(Eval(std::string("try { ") + c.Code + " } catch (e) { 'threw: ' + e.message }"), c.Expected);
  }
  // The refusals of the platform are of different kinds: the shortcut's is a refusal, print's an
  // ordinary error.
  EXPECT_EQ(Eval("try { OS.createShortcut('', '', '', '') } catch (e) { e.constructor.name }"), "TypeError");
  EXPECT_EQ(Eval("try { OS.print('') } catch (e) { e.constructor.name }"), "Error");
}

// The "unlock" function is script text made from the node's answer: a record id only, as a
// literal, and any other id is refused before a text is evaluated.
TEST_F(ScriptAPIOSTest, AnUnlockFunctionCarriesTheRecordIdAsALiteralAndOnlyARecordId) {
  Start({}, true);
  const std::string id = "0123456789ABCDEF0123456789abcdef";
  const auto locks = [](const std::string& lockID) {
    TRef<TRecordLockInfos> list = MakeRef<TRecordLockInfos>();
    const TRef<IRecordLockInfo> lock = list->Add();
    lock->SetCls("C0000000000000000000000000000A00");
    lock->SetID(lockID);
    lock->SetUser("someone");
    lock->SetComp("desk");
    lock->SetIPAddress("10.0.0.7");
    return TRef<IRecordLockInfos>(list.get());
  };
  fFake->LocksResult = locks(id);
  EXPECT_EQ(Eval("const l = Environment.lockedRecords[0];\n"
                 "JSON.stringify([Environment.lockedRecords.length, l.dataclass, l.id, l.lockUser, l.lockComputer, "
                 "l.lockIP, String(l.unlock)])"),
            "[1,\"C0000000000000000000000000000A00\",\"" + id +
                "\",\"someone\",\"desk\",\"10.0.0.7\","
                "\"()=> env.unlockRecord(\\\"" +
                id + "\\\")\"]");
  const size_t before = fFake->Calls.size();
  EXPECT_EQ(Eval("String(Environment.lockedRecords[0].unlock())"), "undefined");
  std::vector<std::string> unlocks;
  for (size_t i = before; i < fFake->Calls.size(); ++i)
    if (fFake->Calls[i].Operation == "RecordsUnlock") unlocks.push_back(fFake->Calls[i].Args.at(0));
  EXPECT_EQ(unlocks, std::vector<std::string>{TFakeRecordingSession::Arg(true)});
  for (const std::string& hostile : {std::string("x\"); globalThis.pwned = 1; (\""), std::string("x'), pwned = 1, ('"),
                                     id.substr(1) + "\"", id + "0", std::string()}) {
    SCOPED_TRACE(hostile);
    fFake->LocksResult = locks(hostile);
    const std::string outcome =
        Eval("try { String(Environment.lockedRecords.length) } catch (e) { 'threw: ' + e.message }");
    EXPECT_EQ(outcome.rfind("threw: The server listed a record lock whose id is no record id", 0), 0u) << outcome;
    EXPECT_EQ(Eval("typeof globalThis.pwned"), "undefined");
  }
}

TEST_F(ScriptAPIOSTest, TheProcessesFilesAndTemporaryNamesComeFromTheEnvironment) {
  const std::string tmp = Environment().TemporaryDir();
  ASSERT_EQ(tmp.rfind(fRoot.Path(), 0), 0u) << tmp;
  const struct {
    std::string Expression;
    std::string Expected;
  } cases[] = {
      {"Environment.exeName", fRoot.Path() + "/bin/kestrova.test"},
      {"Environment.tmpdir", tmp},
      {"Environment.tempDirectory", tmp},
      {"typeof Environment.VSCode", "string"},
      {"Array.isArray(Environment.certificates)", "true"},
      // A new name in the temporary folder: a GUID and the extension, a dot put in front.
      {"/^[0-9a-f]{32}\\.txt$/.test(Environment.tmpfile('txt').slice(Environment.tmpdir.length))", "true"},
      {"/^[0-9a-f]{32}\\.txt$/.test(Environment.getTmpFile('.txt').slice(Environment.tmpdir.length))", "true"},
      {"/^[0-9a-f]{32}\\.~tmp$/.test(Environment.getTempFile().slice(Environment.tmpdir.length))", "true"},
      {"Environment.getTmpFile().startsWith(Environment.tmpdir)", "true"},
      {"Environment.getTmpFile() !== Environment.getTmpFile()", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Expression);
    EXPECT_EQ(Eval("try { String(" + c.Expression + ") } catch (e) { 'threw: ' + e.message }"), c.Expected);
  }
  // The names only: no file is made.
  EXPECT_EQ(Eval("String(require('fs').existsSync(Environment.getTmpFile()))"), "false");
}

//! Sets an environment variable (unsets it for nil) while it lives.
class TEnvVar {
public:
  TEnvVar(const char* name, const char* value) : fName(name) {
    if (const char* old = std::getenv(name)) fOld = old;
    fHad = std::getenv(name) != nullptr;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~TEnvVar() {
    if (fHad) ::setenv(fName, fOld.c_str(), 1);
    else ::unsetenv(fName);
  }

private:
  const char* fName;
  std::string fOld;
  bool fHad = false;
};

TEST_F(ScriptAPIOSTest, TheUsersStandardDirectoriesComeFromTheUserDirsFile) {
  const std::string home = fOut + "home";
  fs::create_directories(home + "/.config");
  fs::create_directories(fOut + "config");
  std::ofstream(home + "/.config/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                     "XDG_PICTURES_DIR=\"$HOME/Pictures of $HOME\"\n"
                                                     "  XDG_MUSIC_DIR = \"/srv/music\"\n"
                                                     "# XDG_VIDEOS_DIR=\"$HOME/commented\"\n"
                                                     "XDG_DOCUMENTS_DIR=$HOME/Docs\n"
                                                     "XDG_DOWNLOAD_DIRS=\"$HOME/longer key\"\n";
  std::ofstream(fOut + "config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Down\"\n";
  const std::string read =
      "[Environment.picturesDirectory, Environment.musicDirectory, "
      "Environment.videosDirectory, Environment.documentsDirectory, "
      "Environment.downloadsDirectory].join('|')";
  const struct {
    const char* Home;
    std::string Config;  // XDG_CONFIG_HOME, empty for none
    std::string Expected;
  } cases[] = {
      {"home", "", home + "/Pictures of " + home + "|/srv/music||" + home + "/Docs|"},
      {"home", fOut + "config", "||||" + home + "/Down"},
      {nullptr, "", "||||"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Config);
    const std::string homeValue = c.Home ? home : std::string();
    TEnvVar homeVar("HOME", c.Home ? homeValue.c_str() : nullptr);
    TEnvVar configVar("XDG_CONFIG_HOME", c.Config.empty() ? nullptr : c.Config.c_str());
    EXPECT_EQ(Eval(read), c.Expected);
  }
}

}  // namespace
}  // namespace kestrova::test
