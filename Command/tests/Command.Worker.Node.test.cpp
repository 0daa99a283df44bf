// Command.Worker.Node.test.cpp - kestrova.command as the worker of a real node's application runs
// (kestrova.server in a private root with the built runner beside its copy, as installed nodes
// have it; on the embedded SQLite or, with --driver=postgres, a throwaway PostgreSQL cluster):
// runs that wait come back with the application's result or its formatted error, a run that does
// not wait ends and is reaped, the worker's command line holds no secret and its environment is
// the empty one the channel gives, large results travel, and a killed worker is replaced.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClientNode.h"
#include "ClientNodeFixture.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.ProcessCommunication.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Utils.Crypto.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

//! The NUL-separated fields of a /proc file.
std::vector<std::string> ProcFields(pid_t pid, const char* file) {
  const std::string text = ReadAll("/proc/" + std::to_string(pid) + "/" + file);
  std::vector<std::string> fields;
  std::string field;
  for (char c : text) {
    if (c == '\0') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  return fields;
}

struct TAnswer {
  std::string Result, Meta, Error;
};

class CommandWorkerNode : public ClientNodeTest {
protected:
  TAnswer Run(TSession& session, const std::string& name, const std::string& args, bool wait = true) {
    TAnswer answer;
    try {
      session.AppRun("", name, args, "", wait, wait ? &answer.Result : nullptr, wait ? &answer.Meta : nullptr);
    } catch (const EBaseError& e) {
      answer.Error = e.Message();
    }
    return answer;
  }
  //! The processes of the node's runner, worker or not.
  static std::vector<pid_t> Runners(bool workers) {
    const std::string program = Node().Folder() + "/bin/kestrova.command";
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      const std::vector<std::string> argv = ProcFields(pid, "cmdline");
      if (argv.size() < 2 || argv[0] != program) continue;
      if ((argv[1] == "-apprunner") == workers) found.push_back(pid);
    }
    return found;
  }
  //! The node's children that ended and were not reaped.
  static int Zombies() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string stat = ReadAll(entry.path().string() + "/stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      fields >> state >> parent;
      if (state == 'Z' && parent == Node().Pid()) ++count;
    }
    return count;
  }
  static bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
  }
};

TEST_F(CommandWorkerNode, RunsThatWaitComeBackWithTheResultOrTheFormattedError) {
  TSession& root = LogIn();
  EXPECT_EQ(Run(root, "Examples.Hello", "{\"who\":\"node\"}").Result, "hello node");
  const std::string failing = Unique("Worker") + ".Fails";
  StoreApplication(root, failing, "export class Fails extends App {\n  async run() { throw new Error('no luck'); }\n}\n");
  const TAnswer failed = Run(root, failing, "{}");
  EXPECT_EQ(failed.Result, "");
  EXPECT_EQ(failed.Error.rfind("Error: no luck\n\t>", 0), 0u) << failed.Error;
  EXPECT_NE(failed.Error.find("index.mjs("), std::string::npos) << failed.Error;
  // The worker serves on after an error; an object comes back as its JSON text.
  const std::string object = Unique("Worker") + ".Obj";
  StoreApplication(root, object, "export class Obj extends App {\n  async run() { return {who: this.args.who}; }\n}\n");
  EXPECT_EQ(Run(root, object, "{\"who\":\"x\"}").Result, "{\"who\":\"x\"}");
  // Twenty results of 200 KB each, through the channel's files.
  const std::string large = Unique("Worker") + ".Large";
  StoreApplication(root, large, "export class Large extends App {\n  async run() { return 'y'.repeat(200000); }\n}\n");
  for (int i = 0; i < 20; ++i) {
    const TAnswer big = Run(root, large, "{}");
    ASSERT_EQ(big.Result.size(), 200000u) << i << ": " << big.Error;
  }
  const std::string runnerLog = ReadAll(Node().Root() + "/var/log/kestrova/kestrova.command.log");
  EXPECT_EQ(runnerLog.find(Node().RootPassword()), std::string::npos);
  EXPECT_EQ(Node().LogText().find(Node().RootPassword()), std::string::npos);
  EXPECT_EQ(Node().StandardOutput().find("hello node"), std::string::npos) << "a worker echoes nothing to the node's console";
}

TEST_F(CommandWorkerNode, TheWorkersCommandLineHoldsNoSecretAndItsEnvironmentIsEmpty) {
  TSession& root = LogIn();
  ASSERT_EQ(Run(root, "Examples.Hello", "{}").Result, "hello world");
  const std::vector<pid_t> workers = Runners(true);
  ASSERT_EQ(workers.size(), 1u);
  const std::vector<std::string> argv = ProcFields(workers[0], "cmdline");
  std::string handOver;
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == "-logintoken") handOver = argv[i + 1];
  ASSERT_EQ(handOver.rfind("@", 0), 0u) << handOver;
  EXPECT_FALSE(fs::exists(handOver.substr(1))) << "the hand-over is gone";
  for (const std::string& a : argv) EXPECT_EQ(a.find(Node().RootPassword()), std::string::npos);
  for (const std::string& variable : ProcFields(workers[0], "environ"))
    for (const char* name : {"HOME=", "PATH=", "TMPDIR=", "LANG="}) EXPECT_NE(variable.rfind(name, 0), 0u) << variable;

  // Its cache and temporary folders lie in the paths the node granted it.
  std::vector<std::string> writable;
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == "-allow-fs-write") writable.push_back(argv[i + 1].substr(0, argv[i + 1].find('*')));
  const std::string log = ReadAll(Node().Root() + "/var/log/kestrova/kestrova.command.log");
  for (const char* label : {"  CacheRootDir: ", "  TempDir: "}) {
    const size_t at = log.rfind(label);
    ASSERT_NE(at, std::string::npos) << label;
    const std::string path = log.substr(at + std::strlen(label), log.find('\n', at) - at - std::strlen(label));
    bool granted = false;
    for (const std::string& prefix : writable) granted = granted || path.rfind(prefix, 0) == 0;
    EXPECT_TRUE(granted) << label << path << " lies in none of the granted paths";
  }

  // A worker killed is replaced by the next run.
  ::kill(workers[0], SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return !fs::exists("/proc/" + std::to_string(workers[0]) + "/cmdline") ||
                                   ProcFields(workers[0], "cmdline").empty(); },
                      std::chrono::seconds(10)));
  EXPECT_EQ(Run(root, "Examples.Hello", "{\"who\":\"again\"}").Result, "hello again");
}

TEST_F(CommandWorkerNode, ARunThatDoesNotWaitEndsAndIsReaped) {
  TSession& root = LogIn();
  const TAnswer started = Run(root, "Examples.Hello", "{\"who\":\"later\"}", false);
  EXPECT_EQ(started.Error, "");
  EXPECT_EQ(started.Result, "");
  EXPECT_TRUE(WaitFor([] { return Runners(false).empty() && Zombies() == 0; }, std::chrono::seconds(30)))
      << "the one-off runner ended and no zombie of it stays";
}

std::string ChannelId() {
  static int counter = 0;
  return "kscmd" + std::to_string(::getpid()) + "x" + std::to_string(++counter);
}

const std::string kRunner = std::string(KS_BUILD_DIR) + "/kestrova.command";

TEST_F(CommandWorkerNode, TheChannelsParentSideGetsWhatItAsksForInlineOrByFile) {
  TSession& root = LogIn();
  const std::string http = Unique("Worker") + ".Http";
  StoreApplication(root, http,
           "export class Http extends App {\n  async run() { return new HTTPResponse({'X-A': '1'}, 'body'); }\n}\n");
  const std::string fails = Unique("Worker") + ".Broken";
  StoreApplication(root, fails, "export class Broken extends App {\n  async run() { throw new Error('broken'); }\n}\n");
  auto idOf = [&](const std::string& name) {
    TRef<IData> row = Sql(root, "select ID from SYS$APP where NAME = '" + name + "'");
    return row && row->GetRecordsCount() > 0 ? V2Str(row->GetValue(0, 0)) : std::string();
  };
  const std::string hello = "00000000000000000000000000100001", httpID = idOf(http), failsID = idOf(fails);
  ASSERT_FALSE(httpID.empty());
  const std::string passwordFile = fRoot.Path() + "/root.pw";
  std::ofstream(passwordFile) << Node().RootPassword() << "\n";
  ::chmod(passwordFile.c_str(), 0600);
  const std::vector<std::string> args = {"-host", Address(), "-user", "root", "-password", "@" + passwordFile,
                                         "-certificate", Node().CertificateFile(), "-root", Node().Root()};
  const std::string id = ChannelId();
  TProcessCommunicator channel(id);
  int32_t handle = -1;
  TSharedData* block = nullptr;
  ASSERT_TRUE(OpenSharedMemory(id, handle, block));

  struct TCase {
    const char* Name;
    std::string App, Args;
    bool Result, Meta, Error;
    std::string WantResult, WantMeta, WantError;
    uint8_t Status;
  };
  const std::string who131067(131067, 'w'), who131066(131066, 'w');
  const std::vector<TCase> cases = {
      {"result only", hello, "{\"who\":\"c\"}", true, false, false, "hello c", "", "", TSharedData::ResultInMemory},
      {"meta only gives empty texts", hello, "{}", false, true, false, "", "", "", TSharedData::ResultInMemory},
      {"result with meta", hello, "{}", true, true, false, "hello world", "", "", TSharedData::ResultInMemory},
      {"an HTTP response: its headers as meta, its data as content", httpID, "{}", true, true, false, "body",
       "{\"X-A\":\"1\"}", "", TSharedData::ResultInMemory},
      {"the error asked and given", failsID, "{}", true, false, true, "", "", "Error: broken\n\t>",
       TSharedData::ErrorInMemory},
      {"an identifier without a record", "0123456789ABCDEF0123456789ABCDEF", "{}", true, false, true, "", "",
       "Application 0123456789ABCDEF0123456789ABCDEF does not exist or you have insufficient rights to read it.",
       TSharedData::ErrorInMemory},
      {"served on after it", hello, "{\"who\":\"d\"}", true, false, true, "hello d", "", "",
       TSharedData::ResultInMemory},
      {"131073 characters through a file, the arguments too", hello, "{\"who\":\"" + who131067 + "\"}", true,
       false, false, "hello " + who131067, "", "", TSharedData::ResultInFile},
      {"131072 characters inline", hello, "{\"who\":\"" + who131066 + "\"}", true, false, false,
       "hello " + who131066, "", "", TSharedData::ResultInMemory},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string result = "unset", meta = "unset", error = "unset";
    channel.SendCommand(kRunner, args, c.App, c.Args, true, c.Result ? &result : nullptr, c.Meta ? &meta : nullptr,
                        c.Error ? &error : nullptr);
    EXPECT_EQ(block->status, c.Status);
    if (c.Result && c.Status != TSharedData::ErrorInMemory) {
      EXPECT_EQ(result, c.WantResult);
    }
    if (c.Meta) {
      EXPECT_EQ(meta, c.WantMeta);
    }
    if (c.Error) {
      EXPECT_EQ(error.rfind(c.WantError, 0), 0u) << error;
    }
  }
  // "QUIT" ends the program with exit 0 within 2 s.
  const pid_t pid = block->pid;
  ASSERT_GT(pid, 0);
  const auto quitAt = std::chrono::steady_clock::now();
  channel.SendCommand(kRunner, args, "QUIT", "", true);
  int status = -1;
  pid_t reaped = 0;
  while (std::chrono::steady_clock::now() - quitAt < std::chrono::seconds(2) &&
         (reaped = ::waitpid(pid, &status, WNOHANG)) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(reaped, pid) << "the worker ended within 2 s";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  CloseSharedMemory(id, handle, block, false);
}

//! Whether the process is gone (or a zombie) within the bound.
bool GoneWithin(pid_t pid, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z')) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(CommandWorkerNode, AWorkerEndsWithItsParentAlsoOneGoneBeforeTheRunnerStarted) {
  const std::string passwordFile = fRoot.Path() + "/root.pw";
  std::ofstream(passwordFile) << Node().RootPassword() << "\n";
  ::chmod(passwordFile.c_str(), 0600);
  const std::string id = ChannelId();
  TProcessCommunicator channel(id);
  const std::string runner = "'" + kRunner + "' -apprunner " + id + " -host " + Address() +
                             " -user root -password @" + passwordFile + " -certificate " + Node().CertificateFile() +
                             " -root " + Node().Root();
  const std::string pidFile = fRoot.Path() + "/worker.pid";
  struct TCase {
    const char* Name;
    std::string Parent;
  };
  const std::vector<TCase> cases = {
      // A parent shell that waits for its worker, killed with SIGKILL once the worker runs.
      {"killed while the worker runs", runner + " & echo $! > " + pidFile + "; wait"},
      // A parent that is gone before the worker's program even starts.
      {"gone before the program started", "( sleep 0.5; exec " + runner + " ) & echo $! > " + pidFile + "; exit 0"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove(pidFile);
    const pid_t shell = ::fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
      ::execl("/bin/bash", "bash", "-c", c.Parent.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(WaitFor([&] { return !ReadAll(pidFile).empty(); }, std::chrono::seconds(10)));
    const pid_t worker = std::stoi(ReadAll(pidFile));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::kill(shell, SIGKILL);
    int status = 0;
    ::waitpid(shell, &status, 0);
    EXPECT_TRUE(GoneWithin(worker, std::chrono::seconds(1))) << "the worker " << worker << " outlived its parent";
    ::kill(worker, SIGKILL);
  }
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) {
  kestrova::test::gNodeWithCommand = true;
  return kestrova::test::ClientNodeMain(argc, argv, "ks_command_worker");
}
