// Command.LocalStorage.Node.test.cpp - the scripts' local storage written by kestrova.command
// processes against a real node (kestrova.server in a private root, on the embedded SQLite or,
// with --driver=postgres, on a throwaway PostgreSQL cluster), the applications stored on the node:
// - a runner killed with SIGKILL at random moments while its application makes 200 setItem calls
//   (20 rounds) always leaves a settings file that reads back whole, every key written before the
//   last one there and every other section as it was;
// - two runners setting 300 distinct keys each at once end with all 600 keys and every other
//   section unchanged.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClientNode.h"
#include "ClientNodeFixture.h"
#include "Common.Rtl.IniFile.h"

extern char** environ;

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kRunner = std::string(KS_BUILD_DIR) + "/kestrova.command";
//! The runner's local settings: the section named after the program in its settings file.
constexpr const char* kSection = "kestrova.command";

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

//! An application that sets "<key><i>" to i and then "<key>last" to i, for i below count, and
//! answers the working directory (where its settings file lies) and how long the loop took.
std::string WriterSource(const std::string& className, const std::string& key, int count) {
  return "export class " + className + " extends App {\n  async run() {\n    const ls = new LocalStorage('');\n"
         "    const started = Date.now();\n    for (let i = 0; i < " + std::to_string(count) +
         "; ++i) {\n      ls.setItem('" + key + "' + i, i);\n      ls.setItem('" + key + "last', i);\n    }\n"
         "    return JSON.stringify([process.cwd(), Date.now() - started]);\n  }\n}\n";
}

class LocalStorageRunners : public ClientNodeTest {
protected:
  void SetUp() override {
    ClientNodeTest::SetUp();
    fWork = fRoot.Path() + "/work";
    fs::create_directories(fWork);
    fPasswordFile = fWork + "/root.pw";
    std::ofstream(fPasswordFile) << Node().RootPassword() << "\n";
    ::chmod(fPasswordFile.c_str(), 0600);
  }
  void TearDown() override {
    for (pid_t pid : fRunning) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    ClientNodeTest::TearDown();
  }

  //! Starts kestrova.command as root for the application (its result in out when given); its id.
  pid_t Start(const std::string& app, const std::string& out = {}) {
    std::vector<std::string> args = {kRunner,  "-root", Node().Root(), "-host",        Address(),
                                     "-user",  "root",  "-password",   "@" + fPasswordFile, "-certificate",
                                     Node().CertificateFile(), "-app", app};
    if (!out.empty()) args.insert(args.end(), {"-out", out});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error("kestrova.command does not start");
    fRunning.push_back(pid);
    return pid;
  }
  //! Waits for the runner; its exit code, -signal when a signal ended it.
  int Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::erase(fRunning, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  //! Runs the writer once to its end: the settings file it writes and its loop's milliseconds.
  std::pair<std::string, int> FirstRun(const std::string& app) {
    const std::string out = fWork + "/first.txt";
    const int exit = Wait(Start(app, out));
    if (exit != 0) throw std::runtime_error("the writer failed: " + FileText(fWork + "/first.error"));
    std::string result = FileText(out);
    if (result.starts_with("\xEF\xBB\xBF")) result.erase(0, 3);
    // ["<folder>",<ms>]
    const size_t comma = result.rfind(',');
    if (result.size() < 6 || comma == std::string::npos) throw std::runtime_error("the writer answered " + result);
    return {result.substr(2, comma - 3) + "/kestrova.command.ini", std::stoi(result.substr(comma + 1))};
  }

  //! The file as every test starts it: a section of another part of the program and the runner's
  //! section with one of the program's own keys, nothing of the writers.
  static void Seed(const std::string& file) {
    TMemIniFile ini(file);
    ini.Clear();
    ini.WriteString("Other", "a", "1");
    ini.WriteString("Other", "b", "two words");
    ini.WriteString(kSection, "Style", "dark");
    ini.UpdateFile();
  }
  static void ExpectSeedKept(const TMemIniFile& ini) {
    EXPECT_EQ(ini.ReadSection("Other"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ini.ReadString("Other", "a", ""), "1");
    EXPECT_EQ(ini.ReadString("Other", "b", ""), "two words");
    EXPECT_EQ(ini.ReadString(kSection, "Style", ""), "dark");
  }

  std::string fWork, fPasswordFile;
  std::vector<pid_t> fRunning;
};

TEST_F(LocalStorageRunners, ARunnerKilledWhileItWritesLeavesAWholeFile) {
  TSession& root = LogIn();
  const std::string app = Unique("Kv") + ".Writer";
  StoreApplication(root, app, WriterSource("Writer", "kv.k", 200));
  const auto [file, loopMs] = FirstRun(app);
  ASSERT_TRUE(fs::exists(file)) << file;
  EXPECT_EQ(TMemIniFile(file).ReadString(kSection, "kv.klast", ""), "#N:199");

  std::mt19937 random(20260);
  std::uniform_int_distribution<int> delay(0, std::max(1, loopMs) * 1000);
  int killedMidway = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Seed(file);
    const pid_t pid = Start(app);
    // The loop has begun once the first key is in the file; the kill comes within its time.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (FileText(file).find("kv.klast=") == std::string::npos && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(200us);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(pid, SIGKILL);
    const int exit = Wait(pid);
    ASSERT_TRUE(exit == -SIGKILL || exit == 0) << exit;

    const TMemIniFile ini(file);
    ExpectSeedKept(ini);
    const std::string last = ini.ReadString(kSection, "kv.klast", "");
    ASSERT_TRUE(last.starts_with("#N:")) << "the key being written reads back: " << last;
    const int written = std::stoi(last.substr(3));
    killedMidway += written < 199;
    for (int i = 0; i <= written; ++i)
      ASSERT_EQ(ini.ReadString(kSection, "kv.k" + std::to_string(i), ""), "#N:" + std::to_string(i)) << i;
    // After "last" the next key at most: the old or the new state of the write under way.
    const size_t keys = ini.ReadSection(kSection).size();
    EXPECT_TRUE(keys == static_cast<size_t>(written) + 3 || keys == static_cast<size_t>(written) + 4) << keys;
  }
  EXPECT_GT(killedMidway, 0) << "no round was killed while the application wrote";
}

TEST_F(LocalStorageRunners, TwoRunnersWritingAtOnceEndWithEveryKey) {
  TSession& root = LogIn();
  const std::string prefix = Unique("KvPair");
  StoreApplication(root, prefix + ".A", WriterSource("A", "kv.a", 300));
  StoreApplication(root, prefix + ".B", WriterSource("B", "kv.b", 300));
  const std::string file = FirstRun(prefix + ".A").first;
  Seed(file);

  const pid_t a = Start(prefix + ".A"), b = Start(prefix + ".B");
  EXPECT_EQ(Wait(a), 0);
  EXPECT_EQ(Wait(b), 0);

  const TMemIniFile ini(file);
  ExpectSeedKept(ini);
  int found = 0;
  for (const char* key : {"kv.a", "kv.b"})
    for (int i = 0; i < 300; ++i)
      found += ini.ReadString(kSection, key + std::to_string(i), "") == "#N:" + std::to_string(i);
  EXPECT_EQ(found, 600);
  EXPECT_EQ(ini.ReadSection(kSection).size(), 603u) << "600 keys, the two last keys and the program's own";
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_command_localstorage"); }
