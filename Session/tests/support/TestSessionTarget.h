// TestSessionTarget.h - where the session suites log in. One switch, the environment variable
// KS_SESSION_TEST_TARGET, chooses the server: "loopback" (the default) is the test server of
// TestSessionServer behind a relay; "node" is the real node. Suites that need a canned answer or
// a fault of the test server ask for Server() and skip without it; all others run on either.
#pragma once

#include <memory>
#include <string>

#include "TestRelay.h"
#include "TestSessionServer.h"

namespace kestrova {
class TClientSession;
}

namespace kestrova::test {

//! A server the suites log in to, behind a relay that counts and cuts its connections.
class TSessionTarget {
public:
  virtual ~TSessionTarget();
  //! The address a session logs in at (the relay's).
  virtual std::string Address() = 0;
  //! A user that may log in, and its password as callers pass it (scrambled).
  virtual std::string UserName() = 0;
  virtual std::string Password() = 0;
  //! Gives the session the target's TLS trust.
  virtual void Configure(TClientSession& session) = 0;
  //! Cuts every connection between sessions and the server, as a failing network does.
  virtual void CutConnections() = 0;
  //! Stops the server and starts it again on the same data and port.
  virtual void Restart() = 0;
  //! The connections (so the handshakes) made to the server so far.
  virtual int Handshakes() = 0;
  //! The test server, or nullptr against the node.
  virtual TTestSessionServer* Server() = 0;
  //! What the server wrote to its log so far (the test server writes none).
  virtual std::string ServerLog() = 0;
};

//! The target KS_SESSION_TEST_TARGET names, started.
std::unique_ptr<TSessionTarget> MakeSessionTarget();
//! The node target: kestrova.server in a private installation, logged in as root (TestNodeTarget.cpp;
//! programs built with KS_SESSION_NO_NODE_TARGET have none).
std::unique_ptr<TSessionTarget> MakeNodeTarget();

//! The loopback target: a test server behind a relay.
class TLoopbackTarget : public TSessionTarget {
public:
  TLoopbackTarget();
  ~TLoopbackTarget() override;
  std::string Address() override { return fRelay->Address(); }
  std::string UserName() override { return "u1"; }
  std::string Password() override { return TTestSessionServer::TestPassword("u1"); }
  void Configure(TClientSession& session) override;
  void CutConnections() override { fRelay->CutAll(); }
  void Restart() override { fServer.Restart(); }
  int Handshakes() override { return fRelay->Accepted(); }
  TTestSessionServer* Server() override { return &fServer; }
  std::string ServerLog() override { return {}; }

private:
  TTestSessionServer fServer;
  std::unique_ptr<TTestRelay> fRelay;
};

}  // namespace kestrova::test
