// FakeServerDeps.cpp - the node of fakes.
#include "FakeServerDeps.h"

#include <utility>

#include "Common.Exception.h"
#include "Common.Rtl.SysUtils.h"
#include "FakeStorage.h"
#include "Server.Transaction.Decisions.h"

namespace kestrova {

// Supplies the server with factories that build fakes, note each step in a journal and keep the
// fakes in public members for the test. The factories capture this node, and the Init hooks also
// capture the server, so what they report is the server's state when Init runs, not when the
// registry was made. CreateSessions opens a start by setting fStarting; the next CreateStorages
// consumes it. Failure flags are read when a step runs, so a test can set them after calling
// Deps().
TFakeNode::TFakeNode() : Database(std::make_shared<TFakeDatabase>()) { Database->Tables["SYS$META"]; }

TFakeNode::~TFakeNode() = default;

void TFakeNode::Write(const std::string& step) {
  std::lock_guard<std::mutex> lock(fLock);
  fJournal.push_back(step);
}

// Returns a copy made under the lock, so the caller can walk it while another thread adds steps.
std::vector<std::string> TFakeNode::Journal() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fJournal;
}

void TFakeNode::ClearJournal() {
  std::lock_guard<std::mutex> lock(fLock);
  fJournal.clear();
}

TKSServerDeps TFakeNode::Deps() {
  TKSServerDeps parts;
  parts.CreateSessions = [this](IksServer&) {
    Write("sessions");
    fStarting = true;
    Sessions = MakeRef<TFakeServerSessions>();
    return TRef<IServerSessions>(Sessions.get());
  };
  parts.CreateRootSession = [this](IksServer&) {
    Write("root session");
    RootSession = MakeRef<TFakeServerSession>(0, Database);
    return TRef<IServerSession>(RootSession.get());
  };
  parts.CreateDataClasses = [this](IksServer& server) {
    Write("data classes");
    DataClasses = MakeRef<TFakeServerDataClasses>();
    DataClasses->OnInit = [this, &server](TFakeServerDataClasses&) {
      // Written before the failure check, so a start that breaks here still shows the step in the
      // journal.
      Write(std::string("data classes.Init") + (server.GetLockService() ? " with" : " without") + " lock service");
      if (FailDataClassesInit) throw Exception("The data classes cannot be read");
    };
    return TRef<IServerDataClasses>(DataClasses.get());
  };
  parts.CreateStorages = [this](IksServer& server) {
    TRef<TFakeServerStorages> storages = MakeRef<TFakeServerStorages>();
    // The first registry of a start is the node's; later ones are lists of GetStoragesByNames.
    if (std::exchange(fStarting, false)) {
      Write("storages");
      Storages = storages;
      storages->OnInit = [this, &server](TFakeServerStorages& self) {
        Write(std::string("storages.Init") + (server.GetSession() ? " with" : " without") + " root session" +
              (server.GetSystemStorage() ? " and system storage" : ""));
        // The storages are in the registry before the failure is raised, so a failed Init leaves
        // them there.
        for (const auto& [id, name] : RegisteredStorages) self.Append(TRef<IStorage>(MakeRef<TFakeStorage>(id, name).get()));
        if (FailStoragesInit) throw Exception("SYS$STORAGE cannot be read");
      };
    }
    return TRef<IServerStorages>(storages.get());
  };
  parts.CreateSettingsService = [this](IksServer&, const TRef<IServerSession>& root) {
    Write("settings service");
    SettingsService = MakeRef<TFakeSettingsService>(root);
    return TRef<ISettingsService>(SettingsService.get());
  };
  parts.ClaimNodeIdentity = [this](IksServer&) -> std::unique_ptr<TNodeClaim> {
    Write("node identifier claimed");
    if (FailClaim)
      throw EServerError("TNodeClaim", "Claim", 0, esError, "The node identifier is held by a running node");
    // Success is an empty claim: nothing is held, so nothing has to be released.
    return nullptr;
  };
  parts.RecoverTransactions = [this](IksServer& server) {
    // The suffix appears only if the server already has a system id at this step, which lets a
    // test check the order of the two.
    Write("transactions recovered" + std::string(server.GetSystemId().empty() ? "" : " with the node identity"));
    if (FailRecovery) throw Exception("the decisions are held elsewhere");
  };
  parts.CreateLockService = [this](IksServer&, const TRef<IServerSession>& root) {
    Write("lock service");
    LockService = MakeRef<TFakeLockService>(root);
    return TRef<ILockService>(LockService.get());
  };
  parts.RefillLoadBalancingNodes = [this](IksServer&) { Write("load-balancing nodes"); };
  parts.RunScheduler = [this](IksServer&, TKSServerStopSignal& stop) {
    Write("scheduler started");
    // Blocks until the stop signal makes WaitFor return true; a wait that merely times out after
    // 60000 starts another. The end of the scheduler is therefore journaled only after a stop.
    while (!stop.WaitFor(60000)) {
    }
    Write("scheduler ended");
  };
  return parts;
}

}  // namespace kestrova
