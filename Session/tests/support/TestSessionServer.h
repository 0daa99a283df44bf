// TestSessionServer.h - the loopback server of the session's tests: a socket server with a test
// record class that checks every request it receives against the expectation table (a fault
// fails the test: Faults()), records it, and answers from canned answers queued per request code,
// else from its defaults (a login against its users, a logout, transactions numbered from 2 that
// only their session may end, success for everything else). It pushes server messages, drops a
// connection instead of answering, and forgets every record, login and transaction when it
// restarts, as a restarted node does.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Interfaces.Messages.h"
#include "Common.Parameters.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {
class IServerMessage;
class IRequest;
class IResponse;
class TSocketServer;
class TSocketServerConnection;
}  // namespace kestrova

namespace kestrova::test {

//! What the server answers to one request in place of its default.
struct TCannedAnswer {
  //! Results, in order.
  std::vector<std::pair<std::string, Variant>> Results;
  //! Attachments, each as its bytes.
  std::vector<std::string> Attachments;
  //! The text form of a server error: the answer is "success" false with it as "error".
  std::string Error;
  //! The connection is closed instead of answering.
  bool Drop = false;
  //! Written on the connection just before the answer.
  std::vector<TRef<IServerMessage>> PushBefore;
};

//! A request as the server received it.
struct TReceivedRequest {
  int32_t Code = 0;
  std::string Path;
  int64_t TransactionID = 0;
  //! The parameter names in the order they came.
  std::vector<std::string> Names;
  //! A copy of the parameters.
  TRef<TParameters> Params;
  int32_t AttachmentCount = 0;
  //! The bytes of each attachment, in order.
  std::vector<std::string> Attachments;
  //! The value of a parameter (unassigned when absent).
  Variant Value(const std::string& name) const;
};

//! A user the default login knows.
struct TTestUser {
  std::string Name, Password, ID, Label, Description, DistinguishedName, Email;
};

//! The record of one client of the test server.
class TTestSessionRecord;

//! The loopback test server.
class TTestSessionServer {
public:
  //! A stopped server: TLS with the test certificate (the other one with otherCertificate), or
  //! plain TCP. Its users: "u1" and "root", each with the password TestPassword(name).
  explicit TTestSessionServer(bool tls = true, bool otherCertificate = false);
  ~TTestSessionServer();
  TTestSessionServer(const TTestSessionServer&) = delete;
  TTestSessionServer& operator=(const TTestSessionServer&) = delete;

  //! Starts on a free port, or on the port it had (after Stop).
  void Start();
  void Stop();
  //! Stops, forgets every record and login, and starts again on the same port.
  void Restart();
  uint16_t Port() const { return fPort; }
  //! "127.0.0.1:<port>".
  std::string Address() const;

  //! The password the default login expects of a user: its scrambled form, as callers pass it.
  static std::string TestPassword(const std::string& user);
  //! A user of that name with fields made from it ("Label of <name>" ...), its password TestPassword(name).
  static TTestUser User(const std::string& name);
  //! A user for the default login (replacing one of that name).
  void AddUser(const TTestUser& user);
  //! The next request with the code gets this answer (answers queue per code, first in first out).
  void Answer(int32_t code, TCannedAnswer answer);
  //! Builds the answer of every request with the code that finds no queued answer (called on the
  //! server's worker threads).
  using TResponder = std::function<void(const TReceivedRequest& request, TCannedAnswer& answer)>;
  void SetResponder(int32_t code, TResponder responder);
  //! The result set of a login: one record of the user's fields, in the binary form.
  static std::string UserRecord(const TTestUser& user);
  //! An empty result set of the given fields, in the binary form.
  static std::string EmptyResultSet(const std::vector<std::string>& fields);

  //! Every request received, in order.
  std::vector<TReceivedRequest> Received() const;
  //! Those of one code.
  std::vector<TReceivedRequest> Received(int32_t code) const;
  //! Forgets what was received.
  void ClearReceived();
  //! The requests that did not match the expectation table, each with its code and names.
  std::vector<std::string> Faults() const;
  //! The session identifiers handed out by logins so far.
  int64_t LastSessionID() const;
  //! The transactions started (by default or by a canned answer of 2001) and not yet ended, in
  //! the order of their identifiers.
  std::vector<int64_t> OpenTransactions() const;

  //! Pushes the message to every client connected now; true when one took it.
  bool Push(const TRef<IServerMessage>& message);

private:
  friend class TTestSessionRecord;
  void Handle(TTestSessionRecord& record, IRequest* request, IResponse* response);
  void DefaultAnswer(TTestSessionRecord& record, const TReceivedRequest& received, TParameters* results,
                     IResponse* response);
  void MakeServer();

  bool fTLS;
  bool fOtherCertificate;
  uint16_t fPort = 0;
  std::unique_ptr<TSocketServer> fServer;
  mutable std::mutex fLock;
  std::map<std::string, TTestUser> fUsers;
  std::map<int32_t, std::deque<TCannedAnswer>> fAnswers;
  std::map<int32_t, TResponder> fResponders;
  std::vector<TReceivedRequest> fReceived;
  std::vector<std::string> fFaults;
  // Logged-in sessions: identifier to user name.
  std::map<int64_t, std::string> fSessions;
  int64_t fNextSessionID = 1000;
  // Open transactions: identifier to the session that started it.
  std::map<int64_t, int64_t> fTransactions;
  int64_t fNextTransactionID = 2;
};

}  // namespace kestrova::test
