// TestNodeTarget.cpp - the node target of the session suites: kestrova.server in a private
// installation (THostNode), on the SQLite default, behind a relay; the session logs in as root
// with the password the node's first start left. With KS_SESSION_TEST_DRIVER=postgres the node's
// system storage is a fresh database of a throwaway PostgreSQL cluster, one cluster for the
// process (a cluster per test would cost an initdb each).
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "Common.Utils.Crypto.h"
#include "HostNode.h"
#include "PgTestCluster.h"
#include "Socket.ClientConnection.h"
#include "Session.Socket.h"
#include "TestSessionTarget.h"

namespace kestrova::test {

namespace {

bool OnPostgres() {
  const char* driver = std::getenv("KS_SESSION_TEST_DRIVER");
  return driver && std::string(driver) == "postgres";
}

// The node's options: the SQLite default, or a database of its own in the process's cluster.
THostOptions NodeOptions() {
  THostOptions options;
  if (!OnPostgres()) return options;
  static std::mutex lock;
  static std::unique_ptr<TPgTestCluster> cluster;
  static std::atomic<int> databases{0};
  std::lock_guard<std::mutex> guard(lock);
  if (!cluster) cluster = std::make_unique<TPgTestCluster>(10);
  const std::string database = "ks_session_" + std::to_string(++databases);
  cluster->Execute("CREATE DATABASE " + database);
  options.ExtraConfig = "DataStorageDriver=kestrova.postgresql\nDataStorageName=" + database +
                        "\nDataStorageHost=" + cluster->SocketHost() +
                        "\nDataStorageUserName=" + TPgTestCluster::Superuser() + "\n";
  return options;
}

class TNodeTarget : public TSessionTarget {
public:
  TNodeTarget() : fNode(NodeOptions()) {
    fNode.Start();
    fRelay = std::make_unique<TTestRelay>(fNode.Port());
  }
  ~TNodeTarget() override {
    fRelay.reset();
    fNode.Stop();
  }
  std::string Address() override { return fRelay->Address(); }
  std::string UserName() override { return "root"; }
  std::string Password() override { return CryptPassword(fNode.RootPassword()); }
  void Configure(TClientSession& session) override { session.SetTrustedCertificate(fNode.CertificateFile()); }
  void CutConnections() override { fRelay->CutAll(); }
  void Restart() override {
    fNode.Stop();
    fNode.Start();
  }
  int Handshakes() override { return fRelay->Accepted(); }
  TTestSessionServer* Server() override { return nullptr; }
  std::string ServerLog() override { return fNode.LogText(); }

private:
  THostNode fNode;
  std::unique_ptr<TTestRelay> fRelay;
};

}  // namespace

std::unique_ptr<TSessionTarget> MakeNodeTarget() { return std::make_unique<TNodeTarget>(); }

}  // namespace kestrova::test
