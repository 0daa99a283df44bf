// Command.Worker.Node.test.cpp - kestrova.command as the worker of a real node's application runs
// (kestrova.server in a private root with the built runner beside its copy, as installed nodes
// have it; on the embedded SQLite or, with --driver=postgres, a throwaway PostgreSQL cluster):
// runs that wait come back with the application's result or its formatted error, a run that does
// not wait ends and is reaped, the worker's command line holds no secret and its environment is
// the empty one the channel gives, large results travel, and a killed worker is replaced.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Client.Application.h"
#include "Client.DataClass.h"
#include "Client.DocumentFile.h"
#include "Client.DocumentFiles.h"
#include "Client.Session.ScriptHost.h"
#include "ClientNode.h"
#include "ClientNodeFixture.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.MainThread.h"
#include "Common.ProcessCommunication.h"
#include "Common.Rtl.DateTime.h"
#include "Common.ClassDefinition.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Text.h"
#include "FakeDataClass.h"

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

// The hand-over files of the program's node while this lives: each new file of the temporary
// folder is linked to a name of its own as soon as it appears, so that its content outlives the
// worker's removal, as another process of the node's user could keep it. The folder is shared
// with the nodes of other programs: a file naming another root is let go at once.
// The script's own way to the node's runner: __runOnServer gives what the session's run gives
// (the result, or the application's error thrown), its asynchronous twin settles a promise with
// it, and after resetServerAppRunners the next run still comes back.
TEST_F(CommandWorkerNode, AScriptRunsAnApplicationOnTheNodeAsItsSessionDoes) {
  TSession& root = LogIn();
  const std::string failing = Unique("Worker") + ".Refuses";
  StoreApplication(root, failing, "export class Refuses extends App {\n  async run() { throw new Error('refused here'); }\n}\n");
  TSession& scripts = LogIn();
  scripts.SetPreludeStepTimeout(30000);
  scripts.JSEngineCreate();
  scripts.JSExportClasses();
  scripts.JSContextCreate(false);
  ASSERT_TRUE(scripts.JSContextCreated());
  const std::string path = scripts.AppsRootDir() + "run.js";
  const auto eval = [&](const std::string& code) { return JSEval<std::string>(scripts, path, code); };

  EXPECT_EQ(eval("__app.__runOnServer('', 'Examples.Hello', JSON.stringify({ who: 'script' }), true)"),
            Run(root, "Examples.Hello", "{\"who\":\"script\"}").Result);
  EXPECT_EQ(eval("__app.__runOnServer('', 'Examples.Hello', JSON.stringify({ who: 'script' }), true)"), "hello script");
  const std::string thrown =
      eval("try { __app.__runOnServer('', '" + failing + "', '{}', true); 'ran' } catch (e) { e.message }");
  EXPECT_EQ(thrown.rfind("Error: refused here", 0), 0u) << thrown;

  eval("globalThis.later = 'pending';\n"
       "__app.__runOnServerAsync('', 'Examples.Hello', JSON.stringify({ who: 'later' }), true)\n"
       "  .then((v) => { later = v; }, (e) => { later = 'rejected ' + e.message; }); ''");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (eval("globalThis.later") == "pending" && std::chrono::steady_clock::now() < until) {
    CheckSynchronize(0);
    scripts.JSContextProcessMessages(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(eval("globalThis.later"), "hello later");

  EXPECT_EQ(eval("String(__app.resetServerAppRunners())"), "undefined");
  EXPECT_EQ(eval("__app.__runOnServer('', 'Examples.Hello', JSON.stringify({ who: 'again' }), true)"), "hello again");
}

class THandOverKeeper {
public:
  THandOverKeeper(const std::string& folder, const std::string& root)
      : fFolder(folder), fRoot("root=" + fs::path(root).lexically_normal().string()) {
    fNotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fNotify >= 0) ::inotify_add_watch(fNotify, folder.c_str(), IN_CREATE);
    fThread = std::thread([this] { Watch(); });
  }
  ~THandOverKeeper() {
    fStop = true;
    fThread.join();
    if (fNotify >= 0) ::close(fNotify);
    for (const std::string& kept : Kept()) ::unlink(kept.c_str());
  }
  std::vector<std::string> Kept() {
    std::lock_guard<std::mutex> lock(fLock);
    return fKept;
  }

private:
  void Watch() {
    alignas(inotify_event) char buffer[4096];
    while (!fStop) {
      pollfd poll{fNotify, POLLIN, 0};
      if (::poll(&poll, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fNotify, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = event->len ? event->name : "";
        if (name.ends_with(".token") && !name.starts_with("kept-")) {
          const std::string kept = fFolder + "/kept-" + name;
          if (::link((fFolder + "/" + name).c_str(), kept.c_str()) == 0) Sort(kept);
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
  //! Keeps the file when it names this node's root (a node writes it whole with one call).
  void Sort(const std::string& kept) {
    std::string text;
    for (int i = 0; i < 100 && (text = ReadAll(kept)).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(fRoot, 0) == 0) {
        std::lock_guard<std::mutex> lock(fLock);
        fKept.push_back(kept);
        return;
      }
    ::unlink(kept.c_str());
  }
  std::string fFolder, fRoot;
  int fNotify = -1;
  std::atomic<bool> fStop{false};
  std::mutex fLock;
  std::vector<std::string> fKept;
  std::thread fThread;
};

// The one-time login the node hands its worker serves that worker alone: logging in with it again
// is refused, though it is well within its minute.
TEST_F(CommandWorkerNode, TheSpentTokenOfAWorkerLogsInNoOneElse) {
  TSession& root = LogIn();
  ASSERT_EQ(Run(root, "Examples.Hello", "{}").Result, "hello world");
  const std::vector<pid_t> workers = Runners(true);
  ASSERT_FALSE(workers.empty());
  std::string handOver;
  const std::vector<std::string> argv = ProcFields(workers.back(), "cmdline");
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == "-logintoken") handOver = argv[i + 1].substr(1);
  ASSERT_FALSE(handOver.empty());

  // The next worker's hand-over is kept as it appears; the worker logs in with its token.
  THandOverKeeper keeper(fs::path(handOver).parent_path().string(), Node().Root());
  root.ResetAppRunners();
  ASSERT_EQ(Run(root, "Examples.Hello", "{\"who\":\"once\"}").Result, "hello once");
  const std::vector<std::string> kept = keeper.Kept();
  ASSERT_EQ(kept.size(), 1u) << "one new worker, one hand-over";
  std::string token;
  std::istringstream lines(ReadAll(kept[0]));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("logintoken=", 0) == 0) token = line.substr(11);
  std::string user, secret;
  ASSERT_TRUE(DecodeLoginToken(token, user, secret, 1)) << "a token of this minute";
  EXPECT_EQ(user, "root");
  TSession again(TRef<ISession>(Connection().get()), nullptr);
  EXPECT_FALSE(again.Login(Address(), user, secret, std::string(EnvApplicationType::ApplicationCommand), false))
      << "the spent token logs in again";
  // The worker that spent it serves on.
  EXPECT_EQ(Run(root, "Examples.Hello", "{\"who\":\"still\"}").Result, "hello still");
}

// A worker keeps the applications and classes it loaded for its life: the node replaces it when
// a data class changes or the application runners are reset (as after an application's change),
// and the next run's new worker runs the new code.
TEST_F(CommandWorkerNode, AClassOrApplicationChangeGivesANewWorkerThatRunsTheNewCode) {
  TSession& root = LogIn();
  NameAppClass(root);
  const std::string js = Unique("WorkerMark");
  TClassDefinition definition;
  TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(40);
  TRef<TDataClass> marks = AddClass(root, "KS_" + UpperAscii(js), 0, definition);
  marks->Edit();
  marks->SetJSName(js);
  marks->Save();
  marks->SetScript("static get marker() { return 'first'; }");
  marks->SaveScript();
  const std::string name = Unique("Worker") + ".Marks";
  const std::string app = StoreApplication(
      root, name,
      "export class Marks extends App {\n  async run() {\n    const m = await import('class:" + js +
          "');\n    return m." + js + ".marker + ':' + process.pid;\n  }\n}\n");
  // "marker:pid" of the worker that ran it.
  auto runs = [&] {
    const TAnswer answer = Run(root, name, "{}");
    EXPECT_EQ(answer.Error, "");
    const size_t colon = answer.Result.rfind(':');
    return std::pair<std::string, std::string>(answer.Result.substr(0, colon),
                                               colon == std::string::npos ? "" : answer.Result.substr(colon + 1));
  };
  const auto [firstMarker, firstWorker] = runs();
  EXPECT_EQ(firstMarker, "first");
  EXPECT_EQ(runs().second, firstWorker) << "the worker serves the session's next run";

  const struct {
    const char* Name;
    std::function<void()> Change;
    std::string Marker;
  } cases[] = {
      {"the class's script changed",
       [&] {
         marks->SetScript("static get marker() { return 'second'; }");
         marks->SaveScript();
       },
       "second"},
      {"the application's module changed and the runners were reset",
       [&] {
         TSmartPointer<TApplication> record = root.Get<TApplication>(root.GetApplicationDataClass(), false, app, nullptr);
         ASSERT_TRUE(record);
         record->CheckOut();
         TDocumentFile* main = record->Files()->GetByName("index.mjs", false);
         ASSERT_NE(main, nullptr);
         main->Retrieve();
         std::ofstream(main->Path(), std::ios::binary | std::ios::trunc)
             << "export class Marks extends App {\n  async run() {\n    return 'changed:' + process.pid;\n  }\n}\n";
         record->CheckIn(-1, -1, "changed");
         record->Save();
         root.ResetAppRunners();
       },
       "changed"},
  };
  std::string worker = firstWorker;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Change();
    const auto [marker, next] = runs();
    EXPECT_EQ(marker, c.Marker);
    EXPECT_NE(next, worker) << "a new worker";
    EXPECT_EQ(runs(), std::make_pair(c.Marker, next)) << "which serves on";
    worker = next;
  }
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
  // A node with TMPDIR set: its workers' temporary folder must still lie in what it grants them.
  kestrova::test::gNodePrivateTemp = true;
  return kestrova::test::ClientNodeMain(argc, argv, "ks_command_worker");
}
