// TestSessionTarget.cpp - the targets of the session suites.
#include "TestSessionTarget.h"

#include <cstdlib>

#include "Common.Rtl.SysUtils.h"
#include "Session.Socket.h"
#include "TestCertificates.h"

namespace kestrova::test {

TSessionTarget::~TSessionTarget() = default;

TLoopbackTarget::TLoopbackTarget() {
  fServer.Start();
  fRelay = std::make_unique<TTestRelay>(fServer.Port());
}

TLoopbackTarget::~TLoopbackTarget() {
  fRelay.reset();
  fServer.Stop();
}

void TLoopbackTarget::Configure(TClientSession& session) { session.SetTrustedCertificate(TestCertificates().Cert); }

std::unique_ptr<TSessionTarget> MakeSessionTarget() {
  const char* chosen = std::getenv("KS_SESSION_TEST_TARGET");
  const std::string target = chosen ? chosen : "loopback";
  if (target == "loopback") return std::make_unique<TLoopbackTarget>();
  if (target == "node")
    throw ENotImplemented(
        "The node target of the session suites is not built yet: it needs the node's login (request 201) and the "
        "root password its first start leaves");
  throw Exception("KS_SESSION_TEST_TARGET names no target: " + target);
}

}  // namespace kestrova::test
