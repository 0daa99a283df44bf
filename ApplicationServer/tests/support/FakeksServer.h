// FakeksServer.h - a server object for the tests of the parts that take one in their constructor:
// TFakeksServer answers IksServer with a configuration whose every setting is a plain field
// (TFakeksServerConfiguration) and nil parts; the operations that run a node raise.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Common.Rtl.StringList.h"
#include "Server.Interfaces.h"
#include "Server.Server.h"

namespace kestrova {

//! The settings of section [Server] as plain fields, each answered by its getter.
class TFakeksServerConfiguration : public TInterfacedObject, public IksServerConfiguration {
public:
  // The defaults stand in the member initializers below, so the constructor has nothing to do and
  // a new setting needs its default beside its field.
  TFakeksServerConfiguration();
  ~TFakeksServerConfiguration() override;

  // All of these start empty. Their getters return copies, so a change made by the test shows at
  // the next call but not in a string fetched earlier.
  std::string fName, fType, fWebRoot, fWebStatic, fWeb404, fCert, fCertPassword, fCertKey, fRootCert;
  // The ports are 16 bits wide and nothing checks them: a larger number wraps when it is assigned,
  // so 70000 would be answered as 4464 (70000 - 65536).
  uint16_t fPort = 0, fHttpPort = 0, fHttpsPort = 0;
  TStringList fWebResponseHeaders;
  // This and the other settings are plain fields without a lock, so a test should set them before
  // background threads start to read them.
  uint32_t fSessionTimeout = 15;
  std::string fLoadBalancing;
  std::string fDataStorageDriver, fDataStorageHost, fDataStorageName, fDataStorageCharset, fDataStorageUserName,
      fDataStoragePassword;
  bool fDataStorageUTC = true;
  std::string fFileStorageDriver, fFileStorageHost, fFileStorageName, fFileStorageCharset, fFileStorageUserName,
      fFileStoragePassword;
  bool fFileStorageUTC = true;
  std::string fCommandReadAccess, fCommandWriteAccess;
  bool fCommandUseDllHost = false;
  int32_t fMaxLogAgeInDays = 0;
  std::string fLetsEncrypt, fBindAddress;
  std::string fPeerUserName, fPeerPassword, fPeerCertificates;
  // Nothing limits the signed numbers here: a zero or negative value reaches the code under test
  // unchanged, which lets a test try such settings.
  int32_t fPeerQueueLength = 1000;
  int32_t fAppRunTimeLimit = 300, fAppRunsPerSession = 4, fAppRunsPerNode = 16;
  int32_t fLoginDelayLimit = 30000;

  std::string Name() override { return fName; }
  std::string Type() override { return fType; }
  uint16_t Port() override { return fPort; }
  uint16_t HttpPort() override { return fHttpPort; }
  uint16_t HttpsPort() override { return fHttpsPort; }
  std::string WebRoot() override { return fWebRoot; }
  std::string WebStatic() override { return fWebStatic; }
  std::string Web404() override { return fWeb404; }
  // This getter hands out the field itself, not a copy: later changes show through a reference
  // taken earlier, and the reference must not outlive the configuration.
  const TStringList& WebResponseHeaders() override { return fWebResponseHeaders; }
  std::string Cert() override { return fCert; }
  std::string CertPassword() override { return fCertPassword; }
  std::string CertKey() override { return fCertKey; }
  std::string RootCert() override { return fRootCert; }
  uint32_t SessionTimeout() override { return fSessionTimeout; }
  std::string LoadBalancing() override { return fLoadBalancing; }
  std::string DataStorageDriver() override { return fDataStorageDriver; }
  std::string DataStorageHost() override { return fDataStorageHost; }
  std::string DataStorageName() override { return fDataStorageName; }
  std::string DataStorageCharset() override { return fDataStorageCharset; }
  std::string DataStorageUserName() override { return fDataStorageUserName; }
  std::string DataStoragePassword() override { return fDataStoragePassword; }
  bool DataStorageUTC() override { return fDataStorageUTC; }
  std::string FileStorageDriver() override { return fFileStorageDriver; }
  std::string FileStorageHost() override { return fFileStorageHost; }
  std::string FileStorageName() override { return fFileStorageName; }
  std::string FileStorageCharset() override { return fFileStorageCharset; }
  bool FileStorageUTC() override { return fFileStorageUTC; }
  std::string FileStorageUserName() override { return fFileStorageUserName; }
  std::string FileStoragePassword() override { return fFileStoragePassword; }
  std::string CommandReadAccess() override { return fCommandReadAccess; }
  std::string CommandWriteAccess() override { return fCommandWriteAccess; }
  bool CommandUseDllHost() override { return fCommandUseDllHost; }
  int32_t MaxLogAgeInDays() override { return fMaxLogAgeInDays; }
  std::string LetsEncrypt() override { return fLetsEncrypt; }
  std::string BindAddress() override { return fBindAddress; }
  std::string PeerUserName() override { return fPeerUserName; }
  std::string PeerPassword() override { return fPeerPassword; }
  std::string PeerCertificates() override { return fPeerCertificates; }
  int32_t PeerQueueLength() override { return fPeerQueueLength; }
  int32_t AppRunTimeLimit() override { return fAppRunTimeLimit; }
  int32_t AppRunsPerSession() override { return fAppRunsPerSession; }
  int32_t AppRunsPerNode() override { return fAppRunsPerNode; }
  int32_t LoginDelayLimit() override { return fLoginDelayLimit; }
};

//! A server object with a settable configuration and the parts it is given (none by default);
//! Start, Stop, sessions and messages raise ENotImplemented. Its background work runs on the
//! threads of Background, which the test joins or stops (its end stops them).
class TFakeksServer : public TInterfacedObject, public IksServer {
public:
  TFakeksServer();
  // Members end in reverse order of declaration, so Background goes first and its threads are
  // stopped while Started, Configuration and the parts still exist. A member that background work
  // uses must therefore be declared above Background.
  ~TFakeksServer() override;

  //! The configuration GetConfiguration answers.
  TRef<TFakeksServerConfiguration> Configuration;
  std::string SystemId, SystemName, SystemVersion, InstanceName;
  //! The parts the accessors answer.
  TRef<IServerSession> Session;
  // From here to SettingsService the references are nil until the test assigns them, and the
  // accessors pass a nil on without raising. Assign the parts the code under test uses before it
  // asks for them.
  TRef<IServerSessions> Sessions;
  TRef<IServerDataClasses> DataClasses;
  TRef<IServerStorages> Storages;
  TRef<IStorage> SystemStorage;
  TRef<IStorage> DirectoryServicesStorage;
  TRef<ILockService> LockService;
  TRef<ISettingsService> SettingsService;
  //! What IsStarted answers.
  std::atomic<bool> Started{false};
  //! The threads of RunBackground.
  TKSServerBackground Background;

  TRef<IServerSession> GetSession() override { return Session; }
  TRef<IServerSessions> GetSessions() override { return Sessions; }
  std::string GetSystemId() override { return SystemId; }
  // The setters store into the same public fields that the getters read, so a test can check
  // directly what the code under test has set.
  void SetSystemId(const std::string& value) override { SystemId = value; }
  std::string GetSystemName() override { return SystemName; }
  void SetSystemName(const std::string& value) override { SystemName = value; }
  std::string GetSystemVersion() override { return SystemVersion; }
  void SetSystemVersion(const std::string& value) override { SystemVersion = value; }
  std::string GetInstanceName() override { return InstanceName; }
  void SetInstanceName(const std::string& value) override { InstanceName = value; }
  TRef<IServerDataClasses> GetDataClasses() override { return DataClasses; }
  TRef<IServerStorages> GetStorages() override { return Storages; }
  // The answer is nil whatever the names are, even when Storages is assigned; the two are not
  // connected.
  TRef<IStorages> GetStoragesByNames(const std::vector<std::string>&) override { return nullptr; }
  TRef<IStorage> GetSystemStorage() override { return SystemStorage; }
  TRef<IStorage> GetDirectoryServicesStorage() override { return DirectoryServicesStorage; }
  TRef<ILockService> GetLockService() override { return LockService; }
  TRef<ISettingsService> GetSettingsService() override { return SettingsService; }
  // The new reference points at the same object as Configuration, so changes to its fields show to
  // code that already holds it. Assigning another object to Configuration reaches only later
  // calls.
  TRef<IksServerConfiguration> GetConfiguration() override { return TRef<IksServerConfiguration>(Configuration.get()); }
  void Start() override;
  void Stop() override;
  TRef<IServerSession> AcquireSession(int64_t, const std::string&, const std::string&, const std::string&) override;
  void ReleaseSession(const TRef<IServerSession>&) override;
  void ProcessServerMessage(const TRef<IServerSession>&, int64_t, const std::string&, const std::string&,
                            const TRef<IServerMessage>&, bool) override;
  // Started is atomic, so a test can change it while background threads ask for it.
  bool IsStarted() override { return Started.load(); }
  //! As the node's own: nothing runs while not Started.
  bool RunBackground(const std::string& threadName, std::function<void(TKSServerStopSignal& stop)> work) override {
    // The flag is tested first: while it is false, Run is not called, the work is dropped and the
    // answer is false. When it is true, the answer is that of Run. The test happens once for each
    // call, so clearing Started later refuses new work but does not by itself end work already
    // running.
    return Started.load() && Background.Run(threadName, std::move(work));
  }
  // The value is fixed and does not follow Started: setting that flag to true still leaves 0 here.
  uint32_t StartedAt() override { return 0; }
  bool IsEmbedded() override { return false; }
  // The answer is an empty string whatever fLoadBalancing holds, since the setting is not
  // consulted here.
  std::string LoadBalancingRedirect() override { return {}; }
};

}  // namespace kestrova
