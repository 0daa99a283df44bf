// TestWebHost.h - a server host's connection record for the tests of the HTTP interface: it logs
// users in from a fixed table, answers requests by echoing them, serves the files of a folder
// under "/web/<name>" and a generated stream under "/module/<name>", and counts what it did.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "Socket.ServerConnection.h"

namespace kestrova::test {

//! What every TTestWebRecord of the process did (reset by the tests).
struct TTestWebCounters {
  std::atomic<int> Logins{0};
  std::atomic<int> FailedLogins{0};
  std::atomic<int> Requests{0};
  void Reset() {
    Logins = 0;
    FailedLogins = 0;
    Requests = 0;
  }
};
TTestWebCounters& WebCounters();

//! The folder "/web/<name>" serves files from (set before the server serves).
void SetWebFileRoot(const std::string& folder);

//! The record: users "anonymous" (any password) and "alice" with the password "wonderland".
//! Answers: "loginSuccess" to a login; otherwise "request" (the code), "user" (the logged-in
//! user), "address" (the record's client address), "query" (the path's remainder), "languages" (Accept-Language, ordered),
//! "record" (the record's identifier), "thread" (the name of the thread that answered) and each
//! request parameter under its own name. A login is quick, and so is a request with the
//! parameter "quick".
class TTestWebRecord : public TSocketServerConnection {
public:
  explicit TTestWebRecord(TSocketServerConnections* connections) : TSocketServerConnection(connections) {}

  bool IsAuthenticated() override { return fAuthenticated.load(); }
  std::string AuthenticatedUserName() override;
  std::string AuthenticatedPassword() override;
  void ProcessRequest(IRequest* request, IResponse* response) override;
  bool IsQuickRequest(IRequest* request) override;

private:
  std::atomic<bool> fAuthenticated{false};
  std::mutex fLock;
  std::string fUser;
  std::string fPassword;
};

}  // namespace kestrova::test
