// Server.Session.AppRun.cpp - the session's application runs: AppRun finds the application and
// checks the right to run it; AppRunInternal starts the runner as the session's grantee, in the
// session's worker or as a process of its own (Server.AppRun).
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.ProcessCommunication.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Process.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"
#include "Server.AppRun.h"
#include "Server.Session.h"

namespace kestrova {

namespace {

constexpr const char* kClassName = "TServerSession";
// Both AppRun and RunApp raise their errors under this method name.
constexpr const char* kMethod = "ServerSession.AppRun";
// The class against which AppRun checks the right "x", with the application's ID as the record.
constexpr const char* kAppClassID = "00000000000000000000000000000012";

// The value after "-logintoken" becomes "@" + the hand-over file.
void PointAtHandOver(std::vector<std::string>& arguments, const std::string& handOver) {
  // Testing i + 1 keeps the write inside the vector: an empty list is left alone, and so is a
  // "-logintoken" that comes last with no value after it.
  for (size_t i = 0; i + 1 < arguments.size(); ++i)
    if (arguments[i] == "-logintoken") arguments[i + 1] = "@" + handOver;
}

// A new hand-over file with a fresh one-time login of the grantee.
std::string HandOverFor(const std::string& granteeName) {
  const std::string secret = TAppRunTokens::Node().Issue(granteeName);
  // The node's own temporary folder is "<temp>/kestrova.server/": the runner's is beside it.
  std::string own = Environment().TemporaryDir();
  while (own.size() > 1 && own.back() == '/') own.pop_back();
  // The trailing slashes have to go first, because parent_path only drops what follows the last
  // slash: "/tmp/kestrova.server/" would give "/tmp/kestrova.server", while the stripped path
  // gives "/tmp".
  const std::string temp = std::filesystem::path(own).parent_path().string();
  return WriteAppRunHandOver(EncodeLoginToken(granteeName, secret), AppRunCertificate(), Environment().Root(),
                             Environment().CacheRootDirDefault(), temp);
}

}  // namespace

// Resolves the application, checks the right and then splits by wait. A waited run finishes on the
// caller's thread and fills result and meta. Otherwise the call returns once a thread has been
// started, so result and meta stay untouched and a later failure to start shows up only in the
// log.
void TServerSession::AppRun(const std::string& appID, const std::string& appName, const std::string& args,
                            const std::string& langs, bool wait, std::string* result, std::string* meta) {
  TRef<ITransaction> transaction = AcquireTransaction();
  std::string id = appID;
  if (id.empty()) {
    TRef<IStorage> system = fServer ? fServer->GetSystemStorage() : TRef<IStorage>();
    if (!system) throw EServerError(kClassName, kMethod, 0, esError, "The node has no system storage.");
    TConditionValue::Flags insensitive;
    insensitive.Include(TConditionValue::Flag::CaseInsensitive);
    // The name is used for the lookup only when no ID was given, and it is compared without regard
    // to case. Only the ID column is selected, so the value at 0, 0 below is the ID of the first
    // match.
    TRef<IData> app = IDataArrayHelper::First(transaction->Query({system}, "SYS$APP", "", true)
                                                  ->Where("SYS$APP.NAME", coEqual, Variant(appName), insensitive)
                                                  ->Select(std::vector<std::string>{"ID"}));
    if (!app || app->GetRecordsCount() == 0)
      throw ENotFoundError(kClassName, kMethod, 0, esCritical,
                           "Cannot run app " + appName + " because it does not exist.");
    id = V2Str(app->GetValue(0, 0));
  }
  // Checked here, on the caller's thread, since RunApp and AppRunInternal do not check the right
  // themselves.
  CheckRight(transaction, kAppClassID, id, "x", false);

  if (wait) {
    std::string error;
    AppRunInternal(id, appName, args, langs, true, result, meta, &error);
    // The runner hands back its failure as text in error; a non-empty text becomes an exception
    // for the caller.
    if (!error.empty()) throw EServerError(kClassName, kMethod, 0, esError, error);
    return;
  }
  TRef<IksServerConfiguration> config = fServer ? fServer->GetConfiguration() : TRef<IksServerConfiguration>();
  const int32_t perSession = config ? config->AppRunsPerSession() : 4, perNode = config ? config->AppRunsPerNode() : 16;
  // The slot is taken before the thread exists, so a refusal still reaches the caller as an
  // exception. Without a configuration the limits are 4 for the session and 16 for the node.
  std::unique_ptr<TAppRunSlot> slot = TAppRunSlot::TryAcquire(fOneOffRuns, perSession, perNode);
  if (!slot)
    throw EServerError(kClassName, kMethod, 0, esError,
                       "Too many application runs at once: at most " + std::to_string(perSession) +
                           " of a session and " + std::to_string(perNode) + " of the node run without waiting.");
  // The thread keeps the session until its run is started, also when the client's session went.
  std::thread([self = TRef<TServerSession>(this), id, appName, args, langs, slot = std::move(slot)]() mutable {
    SetThreadName("App Runner");
    try {
      self->RunApp(id, appName, args, langs, false, nullptr, nullptr, nullptr, std::move(slot));
    } catch (const std::exception& e) {
      // The client's call may have returned long ago, so the log is the only place left to report
      // to. An exception leaving a thread's function would end the whole process.
      self->GetLog()->LogError("The application " + appName + " (" + id + ") could not be started", e.what());
    }
    self = nullptr;
  }).detach();
}

void TServerSession::AppRunInternal(const std::string& appID, const std::string& appName, const std::string& args,
                                    const std::string& langs, bool wait, std::string* result, std::string* meta,
                                    std::string* error) {
  RunApp(appID, appName, args, langs, wait, result, meta, error, nullptr);
}

void TServerSession::RunApp(const std::string& appID, const std::string& appName, const std::string& args,
                            const std::string& langs, bool wait, std::string* result, std::string* meta,
                            std::string* error, std::unique_ptr<TAppRunSlot> slot) {
  // Held for the whole method, which for a waited run includes the time the worker takes to
  // answer. Runs of one session therefore queue here, and the worker's fields below are used by
  // one run at a time.
  std::lock_guard<std::mutex> monitor(fAppRunLock);
  const TKSEnvironment& environment = Environment();
  const std::string program = environment.CommandPath();
  if (program.empty())
    throw EServerError(kClassName, kMethod, 0, esCritical, "Server does not have installed Kestrova Command!");
  TRef<IksServerConfiguration> config = fServer ? fServer->GetConfiguration() : TRef<IksServerConfiguration>();
  if (!config) throw EServerError(kClassName, kMethod, 0, esError, "The node has no configuration to run with.");
  std::string granteeName, granteeID;
  {
    // Name and ID are copied under one lock so that they belong to the same login, and the lock is
    // released before any slow work starts.
    std::lock_guard<std::mutex> lock(fFieldLock);
    granteeName = fGranteeName;
    granteeID = fGranteeID;
  }
  // The "@" given as LoginToken is a placeholder. PointAtHandOver later puts "@" and the file's
  // path in its place, so the login itself does not appear among the arguments.
  TAppRunArgumentsInput input{.Port = config->Port(),
                              .LoginToken = "@",
                              .Langs = langs,
                              .TempDir = environment.TemporaryDir(),
                              .ApplicationName = environment.ApplicationName(),
                              // The runner shares the node's home, below which its session's cache lies.
                              .CacheRootDir = environment.CacheRootDirDefault(),
                              .SystemID = fServer ? fServer->GetSystemId() : std::string(),
                              .GranteeID = granteeID,
                              .CommandReadAccess = config->CommandReadAccess(),
                              .CommandWriteAccess = config->CommandWriteAccess()};

  if (wait) {
    std::vector<std::string> arguments = AppRunArguments(input);
    if (fProcessCommunicator) {
      // A worker started before classes or applications changed has loaded the old ones; one
      // started for another grantee (the session logged in anew) has that grantee's identity.
      const TDateTime startedAt = LocalTimeToUniversal(fProcessCommunicator->GetProcessRunAt());
      // The worker's start is converted to UTC above because the change times are stamped with the
      // server's UTC time. A worker started at 10:00 is ended for a class changed at 10:05 but
      // kept for one changed at 09:55. The channel stays, and SendCommand below can start a new
      // worker through it.
      if (fClassesChangedAt.load() > startedAt || fAppsChangedAt.load() > startedAt || fWorkerGrantee != granteeName)
        fProcessCommunicator->EndProcess(true);
    } else {
      fProcessCommunicator = std::make_unique<TProcessCommunicator>(NewGuid());
      // Every worker the channel starts, a restart too, gets a login of its own.
      fProcessCommunicator->SetStartHook([this](std::vector<std::string>& programArgs) {
        // The former worker's file is removed and its name cleared first, so if HandOverFor
        // raises, the field does not go on naming a deleted file.
        if (!fWorkerHandOver.empty()) ::unlink(fWorkerHandOver.c_str());
        fWorkerHandOver.clear();
        fWorkerHandOver = HandOverFor(fWorkerGrantee);
        PointAtHandOver(programArgs, fWorkerHandOver);
      });
    }
    // Has to be set before SendCommand, because the start hook issues the login for
    // fWorkerGrantee. It must also follow the comparison above, which needs the former worker's
    // grantee.
    fWorkerGrantee = granteeName;
    fProcessCommunicator->SetTimeLimit(static_cast<uint32_t>(config->AppRunTimeLimit()) * 1000u);
    GetLog()->LogOperation(AppRunLogLine("Run Kestrova.Command Worker as ", granteeName, arguments));
    try {
      fProcessCommunicator->SendCommand(program, arguments, appID, args, true, result, meta, error);
    } catch (const EBaseError&) {
      // Errors of the program's own kind keep their type. This handler has to stand before the
      // general one, which would otherwise wrap them too.
      throw;
    } catch (const std::exception& e) {
      // The channel's own errors reach the client with their text.
      throw EServerError(kClassName, kMethod, 0, esError, e.what());
    }
    return;
  }

  // AppRun brings a slot with it; a call through AppRunInternal without waiting arrives with none
  // and takes one here, under the same limits.
  if (!slot) {
    slot = TAppRunSlot::TryAcquire(fOneOffRuns, config->AppRunsPerSession(), config->AppRunsPerNode());
    if (!slot) throw EServerError(kClassName, kMethod, 0, esError, "Too many application runs at once.");
  }
  input.OneOff = true;
  input.AppName = appName;
  input.ArgsFile = "@";
  AppRunArguments(input);  // refuses what cannot run before any file is written
  // The application's arguments travel in a file and only its path goes on the command line. From
  // here on the file must be removed if the start cannot go on, as the handler below does when no
  // login can be handed over.
  input.ArgsFile = WriteAppRunFile(".args", args);
  std::string handOver;
  try {
    handOver = HandOverFor(granteeName);
  } catch (...) {
    ::unlink(input.ArgsFile.c_str());
    throw;
  }
  // Built a second time because ArgsFile now holds the real path in place of "@". The login
  // placeholder is still in the list until the next line replaces it.
  std::vector<std::string> arguments = AppRunArguments(input);
  PointAtHandOver(arguments, handOver);
  GetLog()->LogOperation(AppRunLogLine("Run Kestrova.Command as ", granteeName, arguments));
  // The runner gets the paths of both files and the ownership of the slot, so the run goes on
  // counting against the limits after this method has returned.
  StartOneOffAppRun(program, arguments, {input.ArgsFile, handOver}, std::move(slot));
}

}  // namespace kestrova
