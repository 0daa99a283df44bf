// Server.Server.h - module Server.Server: TKSServer, the server object of one node. The host
// constructs one per process with an instance name, starts it, serves requests through its
// sessions and stops it; every server-side object reaches the node through its IksServer.
//
// A start reads the configuration (Server.Server.Config) and builds the node in a fixed order:
// cache root, session list, root session, data-class registry, storage registry with the system
// storage and the registered storages, settings service, node identity, the recovery of
// transactions left prepared, data classes, lock service, load-balancing nodes, scheduler. The parts other modules make come through
// TKSServerDeps; a part that is not there is skipped with one log line, so a node starts with
// whatever is built.
//
// Threads: Start and Stop run while no request is served and take no lock; the accessors read
// fields that change only then. The scheduler runs on a thread of its own, which a stop asks to
// end (TKSServerStopSignal) and joins; so do the background threads the services start
// (RunBackground), before the parts they use are released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Interfaces.DataClasses.h"
#include "Common.Interfaces.Messages.h"
#include "Server.Export.h"
#include "Server.Interfaces.h"
#include "Server.Messages.h"
#include "Server.Server.Config.h"
#include "Server.Server.StopSignal.h"

namespace kestrova {

class TNodeClaim;

//! The node's background threads (the log cleaner, archival passes): each runs one piece of work
//! with the stop signal of the set; a stop raises it and joins every thread.
class KS_SERVER_API TKSServerBackground {
public:
  TKSServerBackground() = default;
  //! Stops.
  ~TKSServerBackground();
  TKSServerBackground(const TKSServerBackground&) = delete;
  TKSServerBackground& operator=(const TKSServerBackground&) = delete;

  //! Runs work on a new thread of that name; false, and nothing runs, after a stop until Reset.
  //! An error the work lets out is logged under the thread's name.
  bool Run(const std::string& threadName, std::function<void(TKSServerStopSignal& stop)> work);
  //! Raises the stop signal and joins every thread.
  void Stop();
  //! Waits for every thread to end by itself.
  void Join();
  //! Lowers the stop signal and takes work again.
  void Reset();

private:
  struct TThread {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  // Joins the threads that have ended; under fLock.
  void Reap();

  std::mutex fLock;
  TKSServerStopSignal fStop;
  bool fStopped = false;
  std::vector<TThread> fThreads;
};

//! How a start gets the parts of a node that other modules make. An empty member is a part that
//! is not built: its step is skipped with one log line. DefaultDeps holds those that exist.
struct KS_SERVER_API TKSServerDeps {
  //! The session list (step 2).
  std::function<TRef<IServerSessions>(IksServer& server)> CreateSessions;
  //! The root session (step 3).
  std::function<TRef<IServerSession>(IksServer& server)> CreateRootSession;
  //! The empty data-class registry (step 4).
  std::function<TRef<IServerDataClasses>(IksServer& server)> CreateDataClasses;
  //! A storage registry (step 5; also the new lists of GetStoragesByNames).
  std::function<TRef<IServerStorages>(IksServer& server)> CreateStorages;
  //! The settings service of the root session (step 9).
  std::function<TRef<ISettingsService>(IksServer& server, const TRef<IServerSession>& root)> CreateSettingsService;
  //! Claims the node's identifier in the system database for as long as the hold it gives lives
  //! (after the node identity); raises, and so fails the start, when another live node holds it.
  std::function<std::unique_ptr<TNodeClaim>(IksServer& server)> ClaimNodeIdentity;
  //! Decides what a crash left prepared in the storages (after the claim, before anything reads
  //! the storages on).
  std::function<void(IksServer& server)> RecoverTransactions;
  //! The lock service of the root session (step 12).
  std::function<TRef<ILockService>(IksServer& server, const TRef<IServerSession>& root)> CreateLockService;
  //! Empties and refills the load-balancing nodes from the setting "LoadBalancing" (step 13).
  std::function<void(IksServer& server)> RefillLoadBalancingNodes;
  //! The scheduler loop, run on the thread "Scheduler" until the stop signal is raised (step 14).
  std::function<void(IksServer& server, TKSServerStopSignal& stop)> RunScheduler;
  //! Starts one archival pass as the root session on the node's background threads and gives it
  //! back, so that StartDailyArchival knows when it has ended.
  std::function<TRef<IArchivalService>(IksServer& server, const TRef<IServerSession>& root)> StartArchivalPass;

  //! The parts built so far.
  static TKSServerDeps DefaultDeps();
};

//! The server object of one node. Not counted: the host owns it.
class KS_SERVER_API TKSServer : public TObjectImplements, public IksServer {
public:
  using TConfiguration = TKSServerConfiguration;
  //! One peer node of the setting "LoadBalancing".
  using TLoadBalancingNode = kestrova::TLoadBalancingNode;

  //! A stopped node of that instance name ("embedded", in any case, makes an embedded node) with
  //! an empty configuration; reads no file and starts nothing.
  explicit TKSServer(const std::string& instanceName, TKSServerDeps parts = TKSServerDeps::DefaultDeps());
  //! Stops the node.
  ~TKSServer() override;
  TKSServer(const TKSServer&) = delete;
  TKSServer& operator=(const TKSServer&) = delete;

  // ---- IksServer ------------------------------------------------------------------------------
  TRef<IServerSession> GetSession() override;
  TRef<IServerSessions> GetSessions() override;
  std::string GetSystemId() override { return fSystemId; }
  void SetSystemId(const std::string& value) override { fSystemId = value; }
  std::string GetSystemName() override { return fSystemName; }
  void SetSystemName(const std::string& value) override { fSystemName = value; }
  std::string GetSystemVersion() override { return fSystemVersion; }
  void SetSystemVersion(const std::string& value) override { fSystemVersion = value; }
  std::string GetInstanceName() override { return fInstanceName; }
  void SetInstanceName(const std::string& value) override { fInstanceName = value; }
  TRef<IServerDataClasses> GetDataClasses() override;
  TRef<IServerStorages> GetStorages() override;
  //! A new storage list holding the registered storages of these names, in their order.
  TRef<IStorages> GetStoragesByNames(const std::vector<std::string>& names) override;
  TRef<IStorage> GetSystemStorage() override;
  TRef<IStorage> GetDirectoryServicesStorage() override;
  TRef<ILockService> GetLockService() override;
  TRef<ISettingsService> GetSettingsService() override;
  TRef<IksServerConfiguration> GetConfiguration() override;
  //! Raises every log level for its duration, logs the levels it found, stops a running node,
  //! reads the configuration and builds the node; the levels come back also when it fails.
  void Start() override;
  //! Logs "Stopping...", ends the scheduler and releases the node's parts.
  void Stop() override;
  //! The session admission of Server.Sessions on the node's session list; raises EServerError
  //! while the node has none.
  TRef<IServerSession> AcquireSession(int64_t sessionId, const std::string& granteeName, const std::string& computer,
                                      const std::string& computerUID) override;
  //! Ends one acquisition (also after the node stopped); nothing for none.
  void ReleaseSession(const TRef<IServerSession>& session) override;
  //! Delivers the message to the sessions of this node it names (Server.Messages) and, unless it
  //! was propagated, forwards it to the peer nodes; raises EServerError while the node has no
  //! session list.
  void ProcessServerMessage(const TRef<IServerSession>& caller, int64_t targetSessionId,
                            const std::string& granteeName, const std::string& computer,
                            const TRef<IServerMessage>& message, bool propagated) override;
  bool IsStarted() override { return fIsStarted.load(); }
  //! On the node's background threads, which a stop joins.
  bool RunBackground(const std::string& threadName, std::function<void(TKSServerStopSignal& stop)> work) override;
  //! What the host runs after a start: an archival pass now and then one every interval (a day),
  //! started from the node's background thread "Archival Daily" until the node stops; while the
  //! last pass still runs no other starts (logged). False, and nothing runs, while the node is not
  //! started or without the archival part (logged).
  bool StartDailyArchival(std::chrono::milliseconds interval = std::chrono::hours(24));
  uint32_t StartedAt() override { return fStartedAt.load(); }
  bool IsEmbedded() override { return fIsEmbedded; }
  //! The peer with the fewest redirects so far (the first among equals), or empty.
  std::string LoadBalancingRedirect() override;
  //! The peer nodes, filled from "LoadBalancing" at every start.
  TLoadBalancingNodes& LoadBalancingNodes() noexcept { return fLoadBalancingNodes; }

  // ---- the configuration ------------------------------------------------------------------------
  //! Finds the configuration file (the configuration directory first, then the program's) and
  //! reads section "Server" into the configuration; a missing file is logged and changes nothing.
  //! A node name that cannot be a folder, or a password that cannot be unscrambled, raises.
  void ReadConfig();
  //! Writes a new or updated configuration file in the configuration directory; keys it does not
  //! write survive. Folder errors propagate.
  void WriteConfig(const std::string& name, uint16_t port, uint16_t httpPort, uint16_t httpsPort,
                   const std::string& databaseKind, const std::string& databaseHost, const std::string& databaseName,
                   const std::string& databaseUser, const std::string& databasePassword,
                   const std::string& archiveFolder, const std::string& loadBalancing,
                   const std::string& commandReadAccess, const std::string& commandWriteAccess);
  //! The file ReadConfig read, or empty when it found none.
  const std::string& ConfigFileName() const noexcept { return fConfigFileName; }
  //! The configuration object.
  TConfiguration& Configuration() noexcept { return *fConfiguration; }
  //! The configuration file of the instance ("server.ksc" for no name).
  std::string ConfigFileNameOfInstance() const { return kestrova::ConfigFileNameOfInstance(fInstanceName); }

  //! The certificate file the host serves with, which the node's application runners trust.
  void SetServingCertificate(const std::string& path);

  // ---- administration (Server.SystemDatabase) ---------------------------------------------------
  //! Where the administrative operations write their progress lines; by default standard output
  //! on a console process. Set before the operation runs.
  void SetAdministrationOutput(std::function<void(const std::string& line)> output);
  //! The password a creation gives the user "root"; empty (the default): a random one, shown once
  //! on the output and written to RootPasswordFile() in the data folder.
  void SetRootPassword(const std::string& password);
  //! Creates the system database from the folder (absolute or relative to the program), or for the
  //! exact text "dbinit" brings an existing one up to the system version; errors are logged, not
  //! raised. True when the run ended without errors.
  bool InitDB(const std::string& folder, bool overwrite);
  //! Changes a user's password in SYS$GRANTEE after checking the old one; a wrong password or an
  //! unknown user is logged and shown, not raised. True when the password was changed.
  bool ChangeUserPassword(const std::string& user, const std::string& oldPassword, const std::string& newPassword);
  //! What a host runs before Start: with no system database (SQLite: no database file; else a
  //! database without any table) the installation folder "dbinit" beside the program creates one,
  //! on SQLite under a temporary file name renamed into place only once it finished without errors;
  //! a database of an earlier version is brought up to this one. Raises EServerError, and leaves
  //! the node stopped, when the creation or the upgrade met errors, and for a database whose
  //! creation did not finish or that is no system database.
  void EnsureSystemDatabase();
  //! Seeds the archive of the system file storage from an export folder (absolute or relative to
  //! the program): its "meta" when the archive has none, the archive types and the archived files
  //! of the exported file tables. Errors are logged and shown, not raised. True without errors.
  bool InitArchive(const std::string& folder);
  //! Exports the system database to a folder (absolute or relative to the program): everything
  //! for an empty list, else the tables and classes named (letter case ignored) with the base rows
  //! of the classes. The folder is private to the user: it holds the stored credentials. Raises.
  void ExportDB(const std::string& folder, const std::vector<std::string>& classNames);
  //! Exports the system records and the system archive to "dbinit" beside the program, without
  //! stored passwords. Raises.
  void ExportSystemDBAndArchive();

private:
  void InternalStart();
  void InternalStop();
  void Init();
  // The preparation of the administrative operations: the session list, the root session and the
  // registries anew; the configuration read and the system storage added.
  void PrepareAdministration();
  // The preparation of the export and the seeding: the session list, the root session and the
  // registries made when missing (those held are kept); without a system storage the
  // configuration is read and the system storage added.
  void PrepareExport();
  // A creation or upgrade run of Server.SystemDatabase on this server.
  bool RunInitDB(const std::string& folder, bool overwrite);
  // The first start on SQLite: the database built from the folder as a temporary file and renamed
  // to the file.
  void CreateSQLiteDatabase(const std::string& file, const std::string& folder);
  // Where the administrative operations write their lines.
  std::function<void(const std::string& line)> AdministrationOutput() const;
  // Raises EServerError for an administrative operation while the node is started.
  void RefuseWhileStarted(const char* method) const;
  [[noreturn]] static void RaiseSystemDatabase(const std::string& text);
  // Step 10: the system's identifier and version from SYS$META, a new identifier stored when none.
  void ReadNodeIdentity();

  std::unique_ptr<TConfiguration> fConfiguration;
  std::string fInstanceName;
  std::string fSystemId;
  std::string fSystemName;
  std::string fSystemVersion;
  TRef<IServerStorages> fStorages;
  TRef<IStorage> fSystemStorage;
  TRef<IStorage> fDirectoryServicesStorage;
  TRef<IServerDataClasses> fDataClasses;
  TRef<IServerSession> fSession;
  TRef<IServerSessions> fSessions;
  TRef<ILockService> fLockService;
  TRef<ISettingsService> fSettingsService;
  std::atomic<uint32_t> fStartedAt{0};
  std::atomic<bool> fIsStarted{false};
  bool fIsEmbedded = false;
  TKSServerDeps fDeps;
  std::string fConfigFileName;
  std::thread fScheduler;
  TKSServerStopSignal fSchedulerStop;
  std::function<void(const std::string& line)> fAdministrationOutput;
  std::string fRootPassword;
  // While the first start builds an SQLite database under a temporary name: that name, which the
  // preparation puts in place of the configured one, and the configured one.
  std::string fCreationDatabaseName;
  std::string fConfiguredDatabaseName;
  TKSServerBackground fBackground;
  TLoadBalancingNodes fLoadBalancingNodes;
  // The queues of the messages forwarded to the peers, while started with peers and a peer account.
  std::mutex fForwarderLock;
  std::unique_ptr<TServerMessageForwarder> fForwarder;
  // The hold on the node's identifier in the system database, while started.
  std::unique_ptr<TNodeClaim> fNodeClaim;
};

}  // namespace kestrova
