// Server.Server.cpp - the server object: construction, start and stop, and the order in which a
// start builds the node.
#include "Server.Server.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <cctype>
#include <string>
#include <vector>
#include <utility>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Utils.Text.h"
#include "Common.Rtl.StringList.h"
#include "Common.Utils.Process.h"
#include "Server.AppRun.h"
#include "Server.DataClass.h"
#include "Server.Service.Archival.h"
#include "Server.Service.Lock.h"
#include "Server.Scheduler.h"
#include "Server.Service.Settings.h"
#include "Server.Session.h"
#include "Server.Sessions.h"
#include "Server.Storage.h"
#include "Server.SystemDatabase.h"
#include "Server.Transaction.Decisions.h"

namespace kestrova {

namespace {

// Runs the life of a node: parts made by exchangeable factories are built in a fixed order, handed
// out through getters and released again at a stop. A start first goes through the full stop, then
// reads the configuration, and Init builds what later steps rely on before those steps run. The
// scheduler has a thread and stop signal of its own, while other background work shares a second
// signal; both are ended before the parts they use are released. Administrative operations refuse
// to run on a started node and build a smaller set of parts. EnsureSystemDatabase uses that set to
// create or upgrade the system database, or to reject it.
constexpr const char* kClassName = "TKSServer";

bool IsEmbeddedName(const std::string& name) { return SameText(name, "embedded"); }

// "Error,Operation" for errors and operations: the level names without "ll" and brackets.
std::string LevelNames(TLogLevels levels) {
  std::string text = LogLevelsToStr(levels);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[' || text[i] == ']' || text[i] == ' ') continue;
    // Both letters of the prefix are passed over, one by this step and one by the loop's own, so
    // "[llError,llOperation]" comes out as "Error,Operation".
    if (text.compare(i, 2, "ll") == 0) {
      ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

[[noreturn]] void RaiseNotBuilt(const char* method, const std::string& what) {
  throw EServerError(kClassName, method, 0, esError, what + " is not built yet.");
}

// The one line of a start step whose part is not built.
void LogSkipped(const std::string& step) {
  Log()->LogOperation("KestrovaServer: " + step + " is not built yet; the step is skipped.");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TKSServerBackground

TKSServerBackground::~TKSServerBackground() { Stop(); }

// The caller holds fLock. Only threads whose flag is set are joined, and setting it is the last
// thing their body does, so the join waits for next to nothing.
void TKSServerBackground::Reap() {
  for (auto it = fThreads.begin(); it != fThreads.end();) {
    if (!it->Done->load()) {
      ++it;
      continue;
    }
    it->Thread.join();
    it = fThreads.erase(it);
  }
}

// Starts the work on a thread of its own; false after a Stop, until Reset. Finished threads are
// collected on each call, so the list does not grow with every piece of work ever run.
bool TKSServerBackground::Run(const std::string& threadName, std::function<void(TKSServerStopSignal& stop)> work) {
  std::lock_guard<std::mutex> lock(fLock);
  Reap();
  if (fStopped) return false;
  // The flag is shared by the thread and its list entry, so it stays valid for both while the
  // vector moves or erases entries.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, threadName, work = std::move(work), done] {
    SetThreadName(threadName);
    // An exception that leaves a thread's function terminates the process, so both handlers turn
    // it into a log entry.
    try {
      work(fStop);
    } catch (const std::exception& e) {
      Log()->LogError("KestrovaServer: " + threadName, e.what());
    } catch (...) {
      Log()->LogError("KestrovaServer: " + threadName, "an error of no known kind");
    }
    done->store(true);
  });
  // Still under the lock taken at the top: a Stop cannot slip in between the thread's start and
  // its entry in the list and so miss joining it.
  fThreads.push_back({std::move(thread), std::move(done)});
  return true;
}

// The flag, the signal and the swap happen under one lock, so a concurrent Run is either in the
// swapped list or refused. The joins come after the lock is released, because work that calls Run
// while ending would otherwise wait for the lock held by its own joiner. It must not be called
// from such work: a thread cannot join itself.
void TKSServerBackground::Stop() {
  std::vector<TThread> threads;
  {
    std::lock_guard<std::mutex> lock(fLock);
    fStopped = true;
    fStop.Request();
    threads.swap(fThreads);
  }
  for (TThread& t : threads) t.Thread.join();
}

// Waits for the work at hand without asking it to end; a loop that runs until its stop signal
// keeps this call waiting until something raises it.
void TKSServerBackground::Join() {
  std::vector<TThread> threads;
  {
    std::lock_guard<std::mutex> lock(fLock);
    threads.swap(fThreads);
  }
  for (TThread& t : threads) t.Thread.join();
}

// Opens the runner again after a Stop. It belongs after the joins: lowering the signal while a
// loop still runs could let that loop miss its end.
void TKSServerBackground::Reset() {
  std::lock_guard<std::mutex> lock(fLock);
  fStop.Reset();
  fStopped = false;
}

// ---------------------------------------------------------------------------------------------
// TKSServerDeps

TKSServerDeps TKSServerDeps::DefaultDeps() {
  // Each module that makes a part of the node fills its member here as it is built.
  TKSServerDeps parts;
  parts.CreateSessions = [](IksServer& server) -> TRef<IServerSessions> {
    return TRef<IServerSessions>(MakeRef<TServerSessions>(&server).get());
  };
  parts.CreateRootSession = [](IksServer& server) -> TRef<IServerSession> {
    return TRef<IServerSession>(MakeRef<TServerRootSession>(&server).get());
  };
  parts.CreateDataClasses = [](IksServer& server) -> TRef<IServerDataClasses> {
    return TRef<IServerDataClasses>(MakeRef<TDataClasses>(&server).get());
  };
  parts.CreateStorages = [](IksServer& server) -> TRef<IServerStorages> {
    return MakeRef<TStorages>(TRef<IksServer>(&server));
  };
  // The leading "::" is needed: inside this struct the bare name finds the member being filled,
  // not the free function.
  parts.ClaimNodeIdentity = [](IksServer& server) { return ::kestrova::ClaimNodeIdentity(server); };
  parts.RecoverTransactions = [](IksServer& server) { ::kestrova::RecoverTransactions(server); };
  parts.CreateSettingsService = [](IksServer& server, const TRef<IServerSession>& root) -> TRef<ISettingsService> {
    return MakeRef<TSettingsService>(&server, root);
  };
  parts.CreateLockService = [](IksServer& server, const TRef<IServerSession>& root) -> TRef<ILockService> {
    return MakeRef<TLockService>(&server, root);
  };
  parts.StartArchivalPass = [](IksServer& server, const TRef<IServerSession>& root) -> TRef<IArchivalService> {
    return MakeRef<TArchivalService>(&server, root);
  };
  // The scheduler object lives just as long as its loop, which returns once the stop is requested.
  parts.RunScheduler = [](IksServer& server, TKSServerStopSignal& stop) { TScheduler(server, stop).Check(); };
  parts.RefillLoadBalancingNodes = [](IksServer& server) {
    // The peer list belongs to this concrete class, so any other implementation of the interface
    // is left without a refill.
    if (auto* node = dynamic_cast<TKSServer*>(&server))
      node->LoadBalancingNodes().Refill(server.GetConfiguration()->LoadBalancing());
  };
  return parts;
}

// ---------------------------------------------------------------------------------------------
// TKSServer

TKSServer::TKSServer(const std::string& instanceName, TKSServerDeps parts)
    : fConfiguration(std::make_unique<TConfiguration>()),
      fInstanceName(instanceName),
      fIsEmbedded(IsEmbeddedName(instanceName)),
      fDeps(std::move(parts)) {}

// A node dropped without a Stop still ends its threads here; destroying a std::thread that is
// joinable would terminate the process.
TKSServer::~TKSServer() {
  try {
    InternalStop();
  } catch (...) {
    // A destructor reports nothing; the parts are released as far as they let themselves.
  }
}

// A part that has not been made is handed out as a null reference, so callers test before use, as
// AcquireSession does with the session list.
TRef<IServerSession> TKSServer::GetSession() { return fSession; }
TRef<IServerSessions> TKSServer::GetSessions() { return fSessions; }
TRef<IServerDataClasses> TKSServer::GetDataClasses() { return fDataClasses; }
TRef<IServerStorages> TKSServer::GetStorages() { return fStorages; }
TRef<IStorage> TKSServer::GetSystemStorage() { return fSystemStorage; }
TRef<IStorage> TKSServer::GetDirectoryServicesStorage() { return fDirectoryServicesStorage; }
TRef<ILockService> TKSServer::GetLockService() { return fLockService; }
TRef<ISettingsService> TKSServer::GetSettingsService() { return fSettingsService; }
TRef<IksServerConfiguration> TKSServer::GetConfiguration() { return TRef<IksServerConfiguration>(fConfiguration.get()); }

// Builds a fresh list in the order of the names. Names the registry does not find are left out, so
// the result may be shorter than the request, and without a registry it is empty.
TRef<IStorages> TKSServer::GetStoragesByNames(const std::vector<std::string>& names) {
  if (!fDeps.CreateStorages) RaiseNotBuilt("GetStoragesByNames", "The storage registry");
  TRef<IServerStorages> list = fDeps.CreateStorages(*this);
  // The local reference keeps the registry alive through the loop even if a stop clears the member
  // meanwhile.
  TRef<IServerStorages> registry = fStorages;
  for (const std::string& name : names) {
    if (!registry) break;
    if (TRef<IStorage> storage = registry->GetByName(name)) list->Append(storage);
  }
  return TRef<IStorages>(list.get());
}

void TKSServer::ReadConfig() {
  // An empty result means no file was found: the configuration keeps the values it had, and the
  // system name stays as it was.
  fConfigFileName = ReadServerConfig(fInstanceName, *fConfiguration);
  // The node name is also the system's name.
  if (!fConfigFileName.empty()) fSystemName = fConfiguration->Name();
}

void TKSServer::WriteConfig(const std::string& name, uint16_t port, uint16_t httpPort, uint16_t httpsPort,
                            const std::string& databaseKind, const std::string& databaseHost,
                            const std::string& databaseName, const std::string& databaseUser,
                            const std::string& databasePassword, const std::string& archiveFolder,
                            const std::string& loadBalancing, const std::string& commandReadAccess,
                            const std::string& commandWriteAccess) {
  WriteServerConfig(fInstanceName, name, port, httpPort, httpsPort, databaseKind, databaseHost, databaseName,
                    databaseUser, databasePassword, archiveFolder, loadBalancing, commandReadAccess,
                    commandWriteAccess);
}

// The log level is shared by the whole process, so the wider one must be taken back on both ways
// out. With only errors configured, the start logs errors and operations, then errors alone again.
void TKSServer::Start() {
  const TLogLevels remembered = TLog::LogLevel();
  // The start's steps and statements are logged whatever the level; the details (a statement's
  // bound values among them) only when the level asks for them.
  TLog::SetLogLevel(TLogLevels::FromBits(remembered.Bits() | TLogLevels{llError, llOperation}.Bits()));
  try {
    Log()->LogOperation("Starting...");
    Log()->LogOperation("Log level: " + LevelNames(remembered) + " (" + TLog::ConfigFileName() + ")");
    InternalStart();
  } catch (...) {
    TLog::SetLogLevel(remembered);
    throw;
  }
  TLog::SetLogLevel(remembered);
}

void TKSServer::Stop() {
  Log()->LogOperation("Stopping...");
  InternalStop();
}

// The order matters: the stop clears what an earlier or failed start left, and Init needs the
// configuration. The started flag comes last, so RunBackground refuses work while parts are still
// being built. If Init throws, the parts made so far remain until the next InternalStop.
void TKSServer::InternalStart() {
  InternalStop();
  ReadConfig();
  Init();
  fBackground.Reset();
  fStartedAt.store(TickCount32());
  fIsStarted.store(true);
}

// Can be called in any state, also twice or after a start that failed halfway, since each step
// copes with a part that is not there.
void TKSServer::InternalStop() {
  // Clearing the flag first makes RunBackground refuse new work before the teardown begins.
  const bool wasStarted = fIsStarted.exchange(false);
  // A start that failed after the scheduler began leaves it running too: it ends in every case.
  if (wasStarted || fScheduler.joinable()) fSchedulerStop.Request();
  // The scheduler works on the root session, so its thread has to be gone before the references
  // below are dropped.
  if (fScheduler.joinable()) fScheduler.join();
  {
    std::unique_ptr<TServerMessageForwarder> forwarder;
    {
      std::lock_guard<std::mutex> lock(fForwarderLock);
      // The forwarder is taken out under the lock but stopped outside it, so ProcessServerMessage,
      // which needs the same lock, does not wait for the stop; it finds no forwarder and delivers
      // locally only.
      forwarder = std::move(fForwarder);
    }
    if (forwarder) forwarder->Stop();
  }
  // The background work ends before the parts it uses go.
  fBackground.Stop();
  fLockService = nullptr;
  fDataClasses = nullptr;
  fSessions = nullptr;
  fSession = nullptr;
  // Last of the node's work on its storages: another node may take the identifier from here on.
  fNodeClaim.reset();
  fStorages = nullptr;
  fSystemStorage = nullptr;
  fDirectoryServicesStorage = nullptr;
}

// A missing factory costs its step a log line, not the start, and later steps test for the parts
// they need. Exceptions not caught here fail the start.
void TKSServer::Init() {
  // 1. The node's own cache root.
  Environment().SetCacheRootDir(Environment().CacheRootDirDefault() + fConfiguration->Name() + "/");

  // 2. - 4. Sessions, the root session, the empty data-class registry.
  if (fDeps.CreateSessions)
    fSessions = fDeps.CreateSessions(*this);
  else
    LogSkipped("The session list");
  if (fDeps.CreateRootSession)
    fSession = fDeps.CreateRootSession(*this);
  else
    LogSkipped("The root session");
  if (fDeps.CreateDataClasses)
    fDataClasses = fDeps.CreateDataClasses(*this);
  else
    LogSkipped("The data-class registry");

  // 5. - 8. The storages: the system storage first, then the registered ones; a failure to
  // load those leaves the node with the storages registered so far.
  if (fDeps.CreateStorages) {
    fStorages = fDeps.CreateStorages(*this);
    // Outside the try on purpose of order and outcome: an error of the system storage fails the
    // start, while one of the registered storages is only logged.
    fSystemStorage = fStorages->AddSystemStorage();
    try {
      fStorages->Init();
    } catch (const std::exception& e) {
      Log()->LogError("KestrovaServer: Storages.Init", e.what());
    }
    // Looked up only after Init, which loads the registered storages.
    fDirectoryServicesStorage = fStorages->GetByName("DS");
  } else {
    LogSkipped("The storage registry");
  }

  // 9. The settings service.
  if (fDeps.CreateSettingsService)
    fSettingsService = fDeps.CreateSettingsService(*this, fSession);
  else
    LogSkipped("The settings service");

  // 10. The node identity; a failure is logged and the start goes on.
  if (fSession && fSystemStorage)
    ReadNodeIdentity();
  else
    LogSkipped("Reading the node identity (it needs the root session and the system storage)");

  // The node's identifier, which the global ids of its transactions carry, is held while the node
  // runs: a second node holding it would take this one's prepared transactions for its own.
  if (!fDeps.ClaimNodeIdentity) LogSkipped("The claim of the node identifier");
  else if (fSystemStorage) fNodeClaim = fDeps.ClaimNodeIdentity(*this);

  // What a crash left prepared is decided before anything reads the storages on; it needs the
  // node's identity for the global ids of its transactions.
  if (!fDeps.RecoverTransactions) {
    LogSkipped("The recovery of transactions left prepared");
  } else if (fStorages) {
    try {
      fDeps.RecoverTransactions(*this);
    } catch (const std::exception& e) {
      Log()->LogError("KestrovaServer: the transactions left prepared could not be decided", e.what());
    }
  }

  // 11. The data classes.
  if (fDataClasses)
    fDataClasses->Init();
  else
    LogSkipped("Loading the data classes");

  // 12. The lock service, only now: nothing that loads the node may lock records.
  if (fDeps.CreateLockService)
    fLockService = fDeps.CreateLockService(*this, fSession);
  else
    LogSkipped("The lock service");

  // 13. The peer nodes, and the queues of the messages forwarded to them, which need the peer
  // account to log in there.
  if (fDeps.RefillLoadBalancingNodes)
    fDeps.RefillLoadBalancingNodes(*this);
  else
    LogSkipped("The load-balancing node list");
  // An empty item of the list is this node's own turn to serve a login: no peer to forward to.
  std::vector<std::string> peers = fLoadBalancingNodes.Hosts();
  // Only this copy loses its empty items; the node's own list keeps them for its login turns. The
  // hosts "" and "b" leave one peer, and "" alone leaves none, so no forwarder is made.
  std::erase_if(peers, [](const std::string& host) { return host.empty(); });
  if (!peers.empty()) {
    // Without the account the node still starts and delivers messages to its own sessions;
    // fForwarder stays null.
    if (fConfiguration->PeerUserName().empty()) {
      Log()->LogError("KestrovaServer: \"LoadBalancing\" names peer nodes but \"PeerUserName\" is not set",
                      "Server messages are not forwarded to the peer nodes.");
    } else {
      std::lock_guard<std::mutex> lock(fForwarderLock);
      // The reader keeps the queue length at 1 or more, which the cast to size_t relies on.
      fForwarder = std::make_unique<TServerMessageForwarder>(
          std::move(peers), static_cast<size_t>(fConfiguration->PeerQueueLength()), PropagatorSend(this));
    }
  }

  // 14. The scheduler, last: a failed start never leaves it running.
  if (fDeps.RunScheduler) {
    // An earlier stop may have left the signal raised; the loop would then end as soon as it
    // looked at it. It has to be lowered before the thread exists.
    fSchedulerStop.Reset();
    fScheduler = std::thread([this] {
      SetThreadName("Scheduler");
      try {
        fDeps.RunScheduler(*this, fSchedulerStop);
      } catch (const std::exception& e) {
        Log()->LogError("KestrovaServer: Scheduler", e.what());
      }
    });
  } else {
    LogSkipped("The scheduler");
  }
}

// Takes the identifier and version from the NAME/VAL rows of SYS$META, in any letter case, and
// ignores other rows. Errors end in the log, so the caller cannot count on either value being set.
void TKSServer::ReadNodeIdentity() {
  try {
    std::vector<TRef<IData>> rows =
        fSession->AcquireTransaction()->Query({fSystemStorage}, "SYS$META", "", true)->Select(std::vector<std::string>{"NAME", "VAL"});
    if (TRef<IData> data = IDataArrayHelper::First(rows)) {
      for (int32_t i = 0; i < data->GetRecordsCount(); ++i) {
        const std::string name = VarToStr(data->GetValueByName(i, "NAME"));
        if (SameText(name, "id"))
          fSystemId = VarToStr(data->GetValueByName(i, "VAL"));
        else if (SameText(name, "version"))
          fSystemVersion = VarToStr(data->GetValueByName(i, "VAL"));
      }
    }
    // With no identifier known, a new one is made and stored for later starts to read. It is set
    // before the insert, so the node has one for this run even if storing it fails.
    if (fSystemId.empty()) {
      fSystemId = NewGuid();
      fSession->AcquireTransaction()
          ->Query({fSystemStorage}, "SYS$META", "", true)
          ->Insert(std::vector<TParameterRec>{{"NAME", Variant(std::string("id"))}, {"VAL", Variant(fSystemId)}});
    }
  } catch (const std::exception& e) {
    Log()->LogError("KestrovaServer: the node identity could not be read or stored", e.what());
  }
}

// There are two gates: the started flag turns work away before and after the node's run, and the
// runner's own flag catches a stop that begins between this test and the call.
bool TKSServer::RunBackground(const std::string& threadName, std::function<void(TKSServerStopSignal& stop)> work) {
  if (!fIsStarted.load()) return false;
  return fBackground.Run(threadName, std::move(work));
}

// Returns at once; the thread starts a pass immediately and then another after each interval until
// the node stops. False means no thread was started.
bool TKSServer::StartDailyArchival(std::chrono::milliseconds interval) {
  if (!fDeps.StartArchivalPass) {
    Log()->LogOperation("KestrovaServer: archival passes are not built yet; none is started.");
    return false;
  }
  const auto startPass = fDeps.StartArchivalPass;
  // The wait takes 32-bit milliseconds: zero or a negative interval becomes 1, and anything above
  // 4294967295, about 49.7 days, is cut to that.
  const uint32_t waitMs = static_cast<uint32_t>(std::clamp<int64_t>(interval.count(), 1, UINT32_MAX));
  const bool started = RunBackground("Archival Daily", [this, startPass, waitMs](TKSServerStopSignal& stop) {
    // Held across the rounds so that each round can ask whether the pass before it has finished.
    TRef<IArchivalService> last;
    do {
      if (last && last->Running()) {
        Log()->LogOperation("KestrovaServer: the last archival pass still runs; no other starts beside it.");
        // In a do-while loop this jumps to the condition, so a skipped round still waits out the
        // interval instead of spinning.
        continue;
      }
      try {
        // The root session is fetched anew for each pass rather than captured when the thread
        // starts.
        last = startPass(*this, GetSession());
      } catch (const std::exception& e) {
        // The next day tries again.
        Log()->LogError("KestrovaServer: an archival pass could not start", e.what());
      }
    } while (!stop.WaitFor(waitMs));
  });
  if (!started) Log()->LogOperation("KestrovaServer: the node is not started; no archival pass is started.");
  return started;
}

TRef<IServerSession> TKSServer::AcquireSession(int64_t sessionId, const std::string& granteeName,
                                               const std::string& computer, const std::string& computerUID) {
  // A reference of its own keeps the list alive during the call, even if a stop clears the member
  // after the test.
  TRef<IServerSessions> sessions = fSessions;
  if (!sessions)
    throw EServerError(kClassName, "AcquireSession", 0, esError,
                       "The node has no session list: it is stopped, or its session list is not built.");
  // Qualified because the member of the same name hides the free function.
  return kestrova::AcquireSession(*sessions, sessionId, granteeName, computer, computerUID);
}

void TKSServer::ReleaseSession(const TRef<IServerSession>& session) {
  TRef<IServerSessions> sessions = fSessions;
  kestrova::ReleaseSession(sessions.get(), session);
}

// Delivers to the sessions of this node first, then hands the message to the peers; if the
// delivery throws, nothing is forwarded. With nodes A and B, a message posted on A is forwarded to
// B, where propagated is true and the journey ends, so it does not circle between them.
void TKSServer::ProcessServerMessage(const TRef<IServerSession>& caller, int64_t targetSessionId,
                                     const std::string& granteeName, const std::string& computer,
                                     const TRef<IServerMessage>& message, bool propagated) {
  if (!message) throw EServerError(kClassName, "ProcessServerMessage", 0, esError, "The server message is missing.");
  TRef<IServerSessions> sessions = fSessions;
  if (!sessions)
    throw EServerError(kClassName, "ProcessServerMessage", 0, esError,
                       "The node has no session list: it is stopped, or its session list is not built.");
  DeliverServerMessage(*sessions, caller, targetSessionId, granteeName, computer, message);
  // What came from a peer was forwarded by the node where it was posted.
  if (propagated) return;
  // InternalStop takes the forwarder away under this lock, so it cannot vanish between the test
  // and the call.
  std::lock_guard<std::mutex> lock(fForwarderLock);
  if (fForwarder) fForwarder->Forward({targetSessionId, granteeName, computer, message->ToString()});
}

std::string TKSServer::LoadBalancingRedirect() { return fLoadBalancingNodes.Redirect(); }

// ---------------------------------------------------------------------------------------------
// Administration

void TKSServer::SetAdministrationOutput(std::function<void(const std::string& line)> output) {
  fAdministrationOutput = std::move(output);
}

// Only remembered here; RunInitDB hands it to the database object each time it runs.
void TKSServer::SetRootPassword(const std::string& password) { fRootPassword = password; }

void TKSServer::SetServingCertificate(const std::string& path) { SetAppRunCertificate(path); }

// Builds just enough for work on the system database: no services, no node claim, no forwarder and
// no scheduler, and the registered storages are not loaded.
void TKSServer::PrepareAdministration() {
  // The parts of the last preparation go first; the node is not started (RefuseWhileStarted).
  InternalStop();
  if (fDeps.CreateSessions) fSessions = fDeps.CreateSessions(*this);
  if (fDeps.CreateRootSession) fSession = fDeps.CreateRootSession(*this);
  if (fDeps.CreateDataClasses) fDataClasses = fDeps.CreateDataClasses(*this);
  if (fDeps.CreateStorages) fStorages = fDeps.CreateStorages(*this);
  if (!fSystemStorage && fStorages) {
    // Reading the file puts the configured database name back, so the temporary name must be set
    // after it and before the system storage is added.
    ReadConfig();
    // The first start on SQLite builds its database under another name until it is finished.
    if (!fCreationDatabaseName.empty()) fConfiguration->SetDataStorageName(fCreationDatabaseName);
    fSystemStorage = fStorages->AddSystemStorage();
  }
}

// A given output wins; otherwise lines go to the console if there is one, and without a console
// the result is an empty function, which must be tested before it is called.
std::function<void(const std::string& line)> TKSServer::AdministrationOutput() const {
  if (fAdministrationOutput) return fAdministrationOutput;
  if (!IsConsole()) return nullptr;
  return [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    // Flushed line by line, so that progress shows at once even when the output goes to a pipe.
    std::fflush(stdout);
  };
}

// Does not test the started flag itself; its callers have done so. The database object calls back
// to PrepareAdministration when it wants the parts built.
bool TKSServer::RunInitDB(const std::string& folder, bool overwrite) {
  TSystemDatabase database(*this, [this] { PrepareAdministration(); }, AdministrationOutput());
  database.SetRootPassword(fRootPassword);
  // During a first creation the configuration carries the temporary name, so the configured one is
  // passed along separately.
  if (!fCreationDatabaseName.empty()) database.SetStoredDatabaseName(fConfiguredDatabaseName);
  return database.InitDB(folder, overwrite);
}

void TKSServer::RefuseWhileStarted(const char* method) const {
  if (fIsStarted.load())
    throw EServerError(kClassName, method, 0, esError,
                       std::string(method) + " replaces the node's registries and cannot run while the node serves; stop it first.");
}

bool TKSServer::InitDB(const std::string& folder, bool overwrite) {
  RefuseWhileStarted("InitDB");
  return RunInitDB(folder, overwrite);
}

bool TKSServer::ChangeUserPassword(const std::string& user, const std::string& oldPassword,
                                   const std::string& newPassword) {
  RefuseWhileStarted("ChangeUserPassword");
  TSystemDatabase database(*this, [this] { PrepareAdministration(); }, AdministrationOutput());
  return database.ChangeUserPassword(user, oldPassword, newPassword);
}

// Brings the system database to a usable state or throws. The parts built for this are released on
// success and failure alike, so a later start begins from nothing.
void TKSServer::EnsureSystemDatabase() {
  RefuseWhileStarted("EnsureSystemDatabase");
  fCreationDatabaseName.clear();
  ReadConfig();
  const std::string folder = Environment().ApplicationDir() + kInstallationFolder;
  // Loading the SQLite driver would make the file: whether it exists is asked before.
  const bool sqlite = SameText(fConfiguration->DataStorageDriver(), "kestrova.sqlite");
  try {
    if (sqlite) {
      const std::string name = fConfiguration->DataStorageName();
      // An absolute name is the file itself; a relative one such as "KSSYSTEM" lies in the node's
      // data folder.
      const std::string file = !name.empty() && name[0] == '/' ? name : NodeDataDir() + name;
      std::error_code ec;
      if (!std::filesystem::exists(file, ec)) {
        CreateSQLiteDatabase(file, folder);
        return;
      }
    }
    PrepareAdministration();
    TRef<IServerDataStorage> data =
        fSystemStorage ? Supports<IServerDataStorage>(fSystemStorage->GetDataStorage()) : nullptr;
    if (!data)
      throw EServerError(kClassName, "EnsureSystemDatabase", 0, esError, "The node has no system data storage.");
    std::string version;
    switch (ReadSystemDatabaseState(*data, version)) {
      case TSystemDatabaseState::sdsReady:
        break;
      case TSystemDatabaseState::sdsEmpty:
        Log()->LogOperation("KestrovaServer: the system database holds no table; it is created from " + folder);
        if (!RunInitDB(folder, false)) RaiseSystemDatabase("The creation of the system database ended with errors (see the log).");
        break;
      case TSystemDatabaseState::sdsOlder:
        Log()->LogOperation("KestrovaServer: the system database of version " + version + " is brought up to " +
                            kSystemDatabaseVersion);
        if (!RunInitDB(kInstallationFolder, false)) RaiseSystemDatabase("The upgrade of the system database ended with errors (see the log).");
        break;
      case TSystemDatabaseState::sdsUnfinished:
        // No break follows in this case or the next, because the call throws.
        RaiseSystemDatabase("The system database's creation did not finish (SYS$META holds \"" +
                            std::string(kUnfinishedCreationRow) +
                            "\" or no version): drop its tables or give the node an empty database, and start again.");
      case TSystemDatabaseState::sdsForeign:
        RaiseSystemDatabase("The system database holds tables but no SYS$META: it is no system database of this node, "
                            "and nothing is created into it.");
    }
  } catch (...) {
    // Closes the connections and forgets the temporary name before the error goes on; a name left
    // behind would redirect the next preparation to the unfinished file.
    InternalStop();
    fCreationDatabaseName.clear();
    throw;
  }
  InternalStop();
}

void TKSServer::RaiseSystemDatabase(const std::string& text) {
  throw EServerError(kClassName, "EnsureSystemDatabase", 0, esError, text);
}

// Builds the database beside its final place, "/data/KSSYSTEM" as "/data/KSSYSTEM.creating",
// closes it and only then renames it. A file under the final name therefore means that the
// creation ran to its end.
void TKSServer::CreateSQLiteDatabase(const std::string& file, const std::string& folder) {
  namespace fs = std::filesystem;
  // Until it is finished the database lies under this name: a creation that was killed leaves
  // only that file, which the next first start removes with its journal files.
  const std::string temporary = file + ".creating";
  std::error_code ec;
  // The empty suffix stands for the database file itself. Missing files are the normal case, so
  // the error code is not looked at.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(temporary + suffix, ec);
  Log()->LogOperation("KestrovaServer: no system database " + file + "; it is created from " + folder);
  fCreationDatabaseName = temporary;
  // Must be taken before RunInitDB, whose preparation overwrites this setting with the temporary
  // name.
  fConfiguredDatabaseName = fConfiguration->DataStorageName();
  bool finished = false;
  try {
    finished = RunInitDB(folder, false);
  } catch (...) {
    fCreationDatabaseName.clear();
    throw;
  }
  // Every connection to the new file closes before it moves.
  InternalStop();
  fCreationDatabaseName.clear();
  if (!finished) RaiseSystemDatabase("The creation of the system database ended with errors (see the log); " + temporary +
                                     " is left for a look and removed by the next start.");
  // SQLite finds the log by the name of the database file. Pages that are still only in it would
  // be lost to the database if the main file were renamed alone, so a log with content stops the
  // move.
  if (fs::exists(temporary + "-wal", ec) && fs::file_size(temporary + "-wal", ec) > 0)
    RaiseSystemDatabase("The new system database " + temporary + " still has a write-ahead log after its connections closed; it is not put in place.");
  fs::remove(temporary + "-wal", ec);
  fs::remove(temporary + "-shm", ec);
  // Both names lie in one folder, so the file changes its name in a single step and no half-copied
  // database can appear under the final name.
  fs::rename(temporary, file, ec);
  if (ec) RaiseSystemDatabase("The new system database " + temporary + " cannot be renamed to " + file + ": " + ec.message());
  Log()->LogOperation("KestrovaServer: the system database " + file + " is created.");
}

// Unlike PrepareAdministration this does not stop first, so several exports in a row work on the
// same parts, and the configuration is read again only when the system storage is missing.
void TKSServer::PrepareExport() {
  // What the last operation made stays; only what is missing is made.
  if (!fSessions && fDeps.CreateSessions) fSessions = fDeps.CreateSessions(*this);
  if (!fSession && fDeps.CreateRootSession) fSession = fDeps.CreateRootSession(*this);
  if (!fDataClasses && fDeps.CreateDataClasses) fDataClasses = fDeps.CreateDataClasses(*this);
  if (!fStorages && fDeps.CreateStorages) fStorages = fDeps.CreateStorages(*this);
  if (!fSystemStorage && fStorages) {
    ReadConfig();
    fSystemStorage = fStorages->AddSystemStorage();
  }
}

bool TKSServer::InitArchive(const std::string& folder) {
  RefuseWhileStarted("InitArchive");
  // Reading the configuration and building the parts are passed as two separate calls, so that the
  // export object can have the settings without opening the storages.
  return TDatabaseExport(*this, AdministrationOutput())
      .InitArchive(folder, [this] { ReadConfig(); }, [this] { PrepareExport(); });
}

void TKSServer::ExportDB(const std::string& folder, const std::vector<std::string>& classNames) {
  RefuseWhileStarted("ExportDB");
  // The parts made here stay after the export; a later operation reuses them or an InternalStop
  // releases them.
  PrepareExport();
  TDatabaseExport(*this, AdministrationOutput()).ExportDB(folder, classNames);
}

void TKSServer::ExportSystemDBAndArchive() {
  RefuseWhileStarted("ExportSystemDBAndArchive");
  PrepareExport();
  TDatabaseExport(*this, AdministrationOutput()).ExportSystem();
}

}  // namespace kestrova
