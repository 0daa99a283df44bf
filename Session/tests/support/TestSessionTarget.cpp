// TestSessionTarget.cpp - the targets of the session suites.
#include "TestSessionTarget.h"

#include <cstdlib>

#include "Common.Rtl.SysUtils.h"
#include "Session.Socket.h"
#include "TestCertificates.h"

namespace kestrova::test {

TSessionTarget::~TSessionTarget() = default;

TLoopbackTarget::TLoopbackTarget() {
  // The server has to start first, because its port is unknown until then and the relay needs it.
  fServer.Start();
  fRelay = std::make_unique<TTestRelay>(fServer.Port());
}

TLoopbackTarget::~TLoopbackTarget() {
  // The relay goes first, so it does not outlive the server it forwards to.
  fRelay.reset();
  fServer.Stop();
}

void TLoopbackTarget::Configure(TClientSession& session) { session.SetTrustedCertificate(TestCertificates().Cert); }

std::unique_ptr<TSessionTarget> MakeSessionTarget() {
  const char* chosen = std::getenv("KS_SESSION_TEST_TARGET");
  // Only an unset variable means "loopback"; one set to an empty text matches no target and ends
  // in the exception below.
  const std::string target = chosen ? chosen : "loopback";
  if (target == "loopback") return std::make_unique<TLoopbackTarget>();
#ifdef KS_SESSION_NO_NODE_TARGET
  if (target == "node") throw ENotImplemented("This test program has no node target: it links no node");
#else
  if (target == "node") return MakeNodeTarget();
#endif
  throw Exception("KS_SESSION_TEST_TARGET names no target: " + target);
}

}  // namespace kestrova::test
