// TestNodeTarget.cpp - the node target of the session suites: kestrova.server in a private
// installation (THostNode), on the SQLite default, behind a relay; the session logs in as root
// with the password the node's first start left.
#include <memory>

#include "Common.Utils.Crypto.h"
#include "HostNode.h"
#include "Socket.ClientConnection.h"
#include "Session.Socket.h"
#include "TestSessionTarget.h"

namespace kestrova::test {

namespace {

class TNodeTarget : public TSessionTarget {
public:
  TNodeTarget() {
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

private:
  THostNode fNode;
  std::unique_ptr<TTestRelay> fRelay;
};

}  // namespace

std::unique_ptr<TSessionTarget> MakeNodeTarget() { return std::make_unique<TNodeTarget>(); }

}  // namespace kestrova::test
