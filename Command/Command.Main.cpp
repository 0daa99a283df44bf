// Command.Main.cpp - the program kestrova.command: logs in to a node with its switches, runs the
// runner application headless and writes its result or error file, or (with "-apprunner") serves
// the node as a worker process that runs applications on request until "quit".
//
// Exit status: 0 a run that succeeded, the help, a worker ended by "quit"; 1 a failed check (the
// switches, the arguments file, a secret file, the file key); 2 a login refused or failed; 3 a
// failed run (the application's error, an error after the login, the runner application missing,
// a result or error file that cannot be written).
#include <sys/prctl.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <chrono>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Client.Application.h"
#include "Client.KSClient.h"
#include "Command.Options.h"
#include "Common.Consts.h"
#include "Common.Environment.h"
#include "Common.Log.h"
#include "Common.MainThread.h"
#include "Common.ProcessCommunication.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Process.h"
#include "Session.Socket.h"
#include "v8.Engine.h"
#include "v8.Handles.h"
#include "v8.wrappers.FileSystemPolicy.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

constexpr int kExitSuccess = 0;
constexpr int kExitCheck = 1;
constexpr int kExitLogin = 2;
constexpr int kExitRun = 3;

const char* const kHelp[] = {
    "parameters:",
    "   -host <HOST>:<PORT>       - IP address, name or url of the Kestrova server PC.",
    "   -user <USER NAME>         - Internal user name to login to the system.",
    "   -password <USER PASSWORD> - User's password.",
    "   -app <APP FULL NAME>      - Application to run.",
    "   -in <APP ARGS PATH>       - Application's JSON arguments file path.",
    "   -out <RESULT PATH>        - Application's run() method result stored to `out` path",
    "(Press any key to continue)",
};

const char* const kDummyUIBase =
    "class PageView {}\nclass View {}\nclass ScrollableView {}\nclass RecordsView {}\nclass AttributesView {}\n"
    "class FilesView {}\nclass FileView {}\nclass NotesView {}\nclass TextView {}\nclass TextEditView {}\n"
    "class MemoView {}\nclass CheckBoxView {}\nclass RadioButtonView {}\nclass ComboBoxView {}\n"
    "class ComboBoxExView {}\nclass DateTimeView {}\nclass LinkView {}\nclass ProgressView {}\n"
    "class SliderView {}\nclass Button {}\nclass ImageView {}\nclass TabView {}\nclass DialogView {}\n"
    "class QueryParametersView {}\nclass DataClassView {}\nclass PackageManagerView {}\nclass CodeView {}\n"
    "class CalendarView {}\nclass IDEView {}\nHostView = View;\n";

const char* const kToString =
    "(arg) => {  if (typeof arg === 'string' || arg instanceof String)    return arg;  else    return "
    "JSON.stringify(arg);}";
const char* const kGetResultMeta =
    "(arg) => {  if (arg instanceof HTTPResponse && arg.headers)    return JSON.stringify(arg.headers);  else    "
    "return '';}";
const char* const kGetResultContent =
    "(arg) => {  if (arg instanceof HTTPResponse)    arg  = arg.data;  if (typeof arg === 'string' || arg instanceof "
    "String)    return arg;  else    return JSON.stringify(arg);}";

//! A text with the line end taken off.
std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

//! The times of a run's phases, for the log's info record: where a run spends its time.
class TPhaseTimes {
public:
  using TClock = std::chrono::steady_clock;
  TPhaseTimes() : fStart(TClock::now()), fMark(fStart) {}
  //! Ends the phase that ran since the last mark.
  void Mark(const char* phase) {
    const TClock::time_point now = TClock::now();
    fPhases.emplace_back(phase, Ms(now - fMark));
    fMark = now;
  }
  //! "Run phases: login 1.2 ms, ..., in all 9.9 ms" (all: from the program's start until now).
  std::string Text() const {
    std::string text = "Run phases:";
    char buffer[64];
    for (const auto& [phase, ms] : fPhases) {
      std::snprintf(buffer, sizeof buffer, " %s %.1f ms,", phase, ms);
      text += buffer;
    }
    std::snprintf(buffer, sizeof buffer, " in all %.1f ms", Ms(TClock::now() - fStart));
    return text + buffer;
  }

private:
  static double Ms(TClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
  TClock::time_point fStart, fMark;
  std::vector<std::pair<const char*, double>> fPhases;
};

//! The runner's state; every callback is a member.
class TRunner {
public:
  explicit TRunner(std::vector<std::string> params) : fParams(std::move(params)) {}
  int Run(const std::string& program, pid_t parent);

private:
  void Error(const std::string& text) { Log()->LogError(text, ""); }
  std::string CacheRoot() const {
    const std::string& own = fClient ? fClient->Session().CacheRootDir() : std::string();
    return own.empty() ? Environment().CacheRootDir() : own;
  }
  //! A snippet's function, held strong so that the collector leaves it while the runner keeps it.
  TRef<Tv8Function> KeepSnippet(const std::string& fileName, const char* source) {
    TRef<Tv8Function> fn = fClient->JSEval<TRef<Tv8Function>>(fileName, source);
    if (fn) fn->MakeStrong();
    return fn;
  }
  void ReleaseSnippets() {
    for (TRef<Tv8Function>* fn : {&fGetResult, &fGetResultContent, &fGetResultMeta}) {
      if (*fn) (*fn)->MakeWeak();
      *fn = nullptr;
    }
  }
  std::string CallSnippet(const TRef<Tv8Function>& fn, const Variant& value) {
    return fn ? fn->Call<std::string, Variant>(nullptr, value) : std::string();
  }
  //! Writes the result or error file and removes the other one; false (logged) when it cannot.
  bool WriteOutcome(bool isError, const std::string& text);
  void OnSessionError(TErrorData& error);
  void OnRunSuccess(const Variant& value);
  void OnRunError(TErrorData& error);
  void RunAppCommand(const std::string& command, const std::string& args, std::string* result, std::string* meta,
                     std::string* error);
  //! Runs the script's due work, then waits at most a millisecond for work queued to this thread,
  //! which wakes it at once.
  void Pump() {
    fClient->JSContextProcessMessages(true);
    CheckSynchronize(1);
  }

  std::vector<std::string> fParams;
  TRunnerOptions fOptions;
  std::unique_ptr<TKSClient> fClient;
  TRef<Tv8Function> fGetResult, fGetResultMeta, fGetResultContent;
  //! A worker's applications by the identifiers its commands named.
  std::map<std::string, TSmartPointer<TApplication>> fApps;
  bool fTerminated = false;
  int fRunStatus = kExitSuccess;
  bool fWorker = false;
  TPhaseTimes fTimes;
};

bool TRunner::WriteOutcome(bool isError, const std::string& text) {
  if (fOptions.Out.empty()) return true;
  const std::string errorFile = RunnerErrorFile(fOptions.Out);
  const std::string& target = isError ? errorFile : fOptions.Out;
  const std::string& other = isError ? fOptions.Out : errorFile;
  try {
    WriteRunnerFile(target, text);
  } catch (const std::exception& e) {
    Error(e.what());
    return false;
  }
  // A file of the other outcome left by an earlier run would tell of a run that did not happen.
  if (other != target) ::unlink(other.c_str());
  return true;
}

void TRunner::OnSessionError(TErrorData& error) {
  const std::string text = FormatErrorMessage(error, CacheRoot());
  if (error._kind == 0)
    Log()->LogOperation(text);
  else if (error._kind == 1 || error._kind == 2)
    Log()->LogError(text, "");
}

void TRunner::OnRunSuccess(const Variant& value) {
  fTimes.Mark("run");
  try {
    const std::string text = CallSnippet(fGetResult, value);
    if (!WriteOutcome(false, text)) fRunStatus = kExitRun;
  } catch (const std::exception& e) {
    Error(e.what());
    WriteOutcome(true, e.what());
    fRunStatus = kExitRun;
  }
  fTimes.Mark("result file");
  fTerminated = true;
}

void TRunner::OnRunError(TErrorData& error) {
  fTimes.Mark("run");
  const std::string text = FormatErrorMessage(error, CacheRoot());
  Error(text);
  WriteOutcome(true, text);
  fTimes.Mark("result file");
  fRunStatus = kExitRun;
  fTerminated = true;
}

void TRunner::RunAppCommand(const std::string& command, const std::string& args, std::string* result,
                            std::string* meta, std::string* error) {
  struct TCommandState {
    std::string Error, Result, Meta;
    bool Done = false;
  } state;
  const bool needResult = result != nullptr, needMeta = meta != nullptr, needError = error != nullptr;
  try {
    // The node replaces its worker when classes change or its runners are reset: a record read
    // once serves every later command of the same identifier, with the module it imported.
    const auto kept = fApps.find(command);
    const TSmartPointer<TApplication> app =
        kept != fApps.end() ? kept->second : fClient->Get<TApplication>("SYS$APP", command, false, nullptr);
    if (!app) {
      const std::string text =
          "Application " + command + " does not exist or you have insufficient rights to read it.";
      Error(text);
      if (needError) *error = text;
      return;
    }
    fApps.emplace(command, app);
    TRef<TApplicationArguments> arguments = fClient->NewApplicationArguments(args);
    TRef<TApplication> instance = app->NewAppInstance(arguments);
    if (!instance) return;
    instance->MakeStrong();
    instance->Run(
        [&](const Variant& value) {
          if (needMeta && needResult) {
            state.Meta = CallSnippet(fGetResultMeta, value);
            state.Result = CallSnippet(fGetResultContent, value);
          } else if (needResult) {
            state.Meta.clear();
            state.Result = CallSnippet(fGetResult, value);
          }
          state.Done = true;
        },
        [&](TErrorData& record) {
          if (needError) state.Error = FormatErrorMessage(record, CacheRoot());
          state.Done = true;
        });
    while (!state.Done) Pump();
    instance->MakeWeak();
    instance->Close(std::function<void()>(), std::function<void()>());
    instance = nullptr;
    if (needResult) *result = state.Result;
    if (needMeta) *meta = state.Meta;
    if (needError) *error = state.Error;
  } catch (const std::exception& e) {
    Error(e.what());
    if (needError) *error = e.what();
  }
}

int TRunner::Run(const std::string& program, pid_t parent) {
  fOptions = ReadRunnerOptions(fParams);
  if (fOptions.Help) {
    for (const char* line : kHelp) std::cout << line << "\n";
    std::cout.flush();
    std::string line;
    std::getline(std::cin, line);
    return kExitSuccess;
  }
  fWorker = !fOptions.AppRunner.empty();
  // A worker's standard streams are the node's: its lines go to its log file alone.
  SetIsConsole(!fWorker);

  // The secrets first: a hand-over file goes before anything else happens, and may name the root.
  std::vector<std::string> failures, warnings;
  std::string password = fOptions.Password;
  std::string token = fOptions.LoginToken;
  std::string certificate = fOptions.Certificate;
  std::string root = fOptions.Root;
  std::string home, temp;
  try {
    if (fOptions.LoginTokenGiven && !token.empty() && token[0] == '@') {
      const TRunnerHandOver handOver = ParseRunnerHandOver(ReadRunnerSecretFile(token.substr(1), true));
      token = handOver.LoginToken;
      if (certificate.empty()) certificate = handOver.Certificate;
      if (root.empty()) root = handOver.Root;
      home = handOver.Home;
      temp = handOver.Temp;
    } else if (fOptions.LoginTokenGiven && !token.empty()) {
      warnings.push_back("The login token was given on the command line, where other local users can read it.");
    }
    if (fOptions.PasswordGiven && password == "-") {
      std::getline(std::cin, password);
      if (!password.empty() && password.back() == '\r') password.pop_back();
    } else if (fOptions.PasswordGiven && !password.empty() && password[0] == '@') {
      password = FirstLine(ReadRunnerSecretFile(password.substr(1), false));
    } else if (fOptions.PasswordGiven && !password.empty()) {
      warnings.push_back(
          "The password was given on the command line, where other local users can read it; \"-password -\" reads "
          "it from standard input, \"-password @<file>\" from a file of mode 0600.");
    }
  } catch (const std::exception& e) {
    failures.push_back(e.what());
  }

  if (!root.empty() || !home.empty() || !temp.empty()) {
    TEnvironmentOptions environment;
    environment.Root = root;
    environment.HomeDir = home;
    environment.TempDir = temp;
    ResetEnvironment(environment);
    ReloadDeploymentSecrets();
  }
  // The application arguments are the switches without the secrets.
  std::vector<std::string> commandLine = {program};
  for (const std::string& p : RunnerApplicationParameters(fParams)) commandLine.push_back(p);
  SetCommandLine(commandLine);
  // The confinement of the run's scripts comes from the program's own switches, before any context.
  try {
    SetFileSystemPolicy(TFileSystemPolicy::FromArguments(fParams));
  } catch (const std::exception& e) {
    failures.push_back(e.what());
  }

  for (const std::string& warning : warnings) Log()->Log("WARNING: " + warning);
  if (!failures.empty()) {
    for (const std::string& failure : failures) Error(failure);
    return kExitCheck;
  }

  std::string user = fOptions.User;
  if (fOptions.LoginTokenGiven) {
    std::string tokenUser, tokenPassword;
    if (DecodeLoginToken(token, tokenUser, tokenPassword, 1)) {
      user = tokenUser;
      password = tokenPassword;
    } else {
      user = tokenUser + " has a stale token";
    }
  }

  if (fOptions.InGiven && !fOptions.In.empty()) {
    const std::string& in = fOptions.In;
    if (!fs::path(in).is_absolute()) {
      Error("'in: " + in + "' parameter must be an absolute file path.");
      return kExitCheck;
    }
    std::error_code ec;
    if (!fs::is_regular_file(in, ec)) {
      Error("'in: " + in + "' file does not exist.");
      return kExitCheck;
    }
    std::ifstream file(in, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    std::string json = text.str();
    if (json.rfind("\xEF\xBB\xBF", 0) == 0) json.erase(0, 3);
    rapidjson::Document document;
    document.Parse(json.c_str(), json.size());
    if (!file || document.HasParseError()) {
      Error("'in: " + in + "' file must contain a valid JSON.");
      return kExitCheck;
    }
  }
  if (!fOptions.Out.empty() && !fs::path(fOptions.Out).is_absolute()) {
    Error("'out: " + fOptions.Out + "' parameter must be an absolute file path.");
    return kExitCheck;
  }
  // Module and class files are kept encrypted with the deployment's file key.
  try {
    FileEncryptKey();
    FileEncryptIV();
  } catch (const std::exception& e) {
    Error(e.what());
    return kExitCheck;
  }

  if (fWorker) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that ended before the call above sends no signal any more.
    if (::getppid() != parent || parent == 1) {
      Error("The parent process of the worker is gone; the worker ends.");
      return kExitRun;
    }
  }

  const std::string loginFailure =
      "Failed login to " + fOptions.Host + ":" + std::to_string(fOptions.Port) + " with " + user + "/****";
  std::unique_ptr<TProcessCommunicatorListener> listener;
  bool loggedIn = false;
  int status = kExitSuccess;
  fTimes.Mark("start");
  // The process start of the script runtime (Node.js's, most of the engine's cost) needs nothing
  // of the login: it runs while the node checks the password. A start that fails here is tried
  // again, and reported, by the engine's creation.
  std::jthread runtime([] {
    try {
      v8_start_platform();
    } catch (const std::exception&) {
    }
  });
  try {
    if (fWorker) listener = std::make_unique<TProcessCommunicatorListener>(fOptions.AppRunner);
    fClient = std::make_unique<TKSClient>(
        [certificate]() -> TRef<ISession> {
          TRef<TClientSession> session = MakeRef<TClientSession>();
          if (!certificate.empty()) session->SetTrustedCertificate(certificate);
          return TRef<ISession>(session.get());
        },
        [this](TErrorData& error) { OnSessionError(error); });
    if (!fClient->Login(RunnerServerText(fOptions.Host, fOptions.Port), user, password,
                        std::string(EnvApplicationType::ApplicationCommand), false)) {
      Error(loginFailure);
      if (listener)
        listener->SendError(loginFailure);
      else
        WriteOutcome(true, loginFailure);
      status = kExitLogin;
    } else {
      fTimes.Mark("login");
      loggedIn = true;
      fClient->SetIsCommandMode(true);
      TKSEnvironment& env = Environment();
      TRef<ILog> log = Log();
      log->Log("  User: " + user);
      log->Log("  SystemUser: " + env.SystemUser());
      log->Log("  ApplicationDataDir: " + env.ApplicationDataDir());
      log->Log("  MyDocuments: " + env.MyDocuments());
      log->Log("  CacheRootDir: " + env.CacheRootDir());
      log->Log("  AppsRootDir: " + env.AppsRootDir());
      log->Log("  TempDir: " + env.TemporaryDir());
      log->Log("  LogDir: " + env.LogDir());

      runtime.join();
      fClient->JSEngineCreate();
      fTimes.Mark("engine");
      fClient->JSContextCreate(fOptions.Debug);
      const std::string apps = fClient->Session().AppsRootDir().empty() ? env.AppsRootDir()
                                                                         : fClient->Session().AppsRootDir();
      fClient->JSEval<void>(apps + "dummyuibase.js", kDummyUIBase);
      if (!fOptions.Out.empty() || fWorker) fGetResult = KeepSnippet(apps + "_toString.js", kToString);
      if (fWorker) {
        fGetResultMeta = KeepSnippet(apps + "_getResultMeta.js", kGetResultMeta);
        fGetResultContent = KeepSnippet(apps + "_getResultContent.js", kGetResultContent);
      }

      fTimes.Mark("context");
      TSmartPointer<TApplication> app = fClient->Get<TApplication>("SYS$APP", kRunnerApplicationID, false, nullptr);
      if (!app) {
        const std::string text =
            std::string("The runner application ") + kRunnerApplicationID + " is not installed on this node.";
        Error(text);
        if (listener)
          listener->SendError(text);
        else
          WriteOutcome(true, text);
        status = kExitRun;
      } else {
        TRef<TApplication> instance = app->NewAppInstance(fClient->ApplicationArguments());
        fTimes.Mark("instance");
        if (instance) {
          instance->MakeStrong();
          fTerminated = false;
          instance->Run([this](const Variant& value) { OnRunSuccess(value); },
                        [this](TErrorData& error) { OnRunError(error); });
          if (listener) {
            listener->OnCommand([this](const std::string& command, const std::string& args, std::string* result,
                                       std::string* meta, std::string* error) {
              RunAppCommand(command, args, result, meta, error);
            });
            fApps.clear();
          } else {
            while (!fTerminated) Pump();
            status = fRunStatus;
          }
          ReleaseSnippets();
          instance->MakeWeak();
          instance->Close(std::function<void()>(), std::function<void()>());
          instance = nullptr;
          fTimes.Mark("close");
        }
        app = {};
      }
      ReleaseSnippets();
      if (fClient->IsLoggedUser()) fClient->Logout();
      fTimes.Mark("logout");
    }
  } catch (const std::exception& e) {
    const std::string text = e.what();
    Error(text);
    if (listener)
      listener->SendError(text);
    else
      WriteOutcome(true, text);
    status = loggedIn ? kExitRun : kExitLogin;
    fApps.clear();
    if (fClient && fClient->Session().JSContextCreated()) ReleaseSnippets();
  }
  fGetResult = nullptr;
  fGetResultContent = nullptr;
  fGetResultMeta = nullptr;
  fClient.reset();
  listener.reset();
  fTimes.Mark("end");
  if (!fWorker) Log()->LogInfo(fTimes.Text());
  Log()->Save();
  return status;
}

}  // namespace
}  // namespace kestrova

int main(int argc, char** argv) {
  const pid_t parent = ::getppid();
  std::vector<std::string> params;
  for (int i = 1; i < argc; ++i) params.emplace_back(argv[i]);
  kestrova::SetCommandLine(argc, argv);
  kestrova::TRunner runner(std::move(params));
  return runner.Run(argv[0], parent);
}
