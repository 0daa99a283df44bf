// Host.ServerConnection.h - the host's record of one client (TKSServerConnection), the class the
// socket server makes its records with: it answers each request inside a session of the node
// through the table it is given (Host.Requests holds the host's) and reports every error in the
// answer, never out of ProcessRequest.
//
// Sessions: a record draws a random session id when it is made and keeps it for its life (never a
// number a client sends, nor the record's wire identifiers, which a login renews). It holds one
// acquisition of its session from its first request to its drop, and each request acquires and
// releases once more around itself, so that a session outlives the request that logged it in. A
// request passes the grantee name and computer UID of the record's login (empty before one), so
// it finds the session its login filled; a record whose session left the node's list (expired,
// ended) holds the new one. Each request marks its start and end on the session (the time of the
// last request), and sets the peer's address and the rights switch, which is always on.
//
// Server messages: a record subscribes a listener of its own to each session it holds, which pushes
// every message delivered to that session to the record's native connection; after an end-session
// message the record is no longer valid, so the socket server closes the connection and drops it.
// The record's drop detaches the listener under the record list's lock, under which the listener
// also pushes, so a message never reaches a record that is gone.
//
// Errors: bad outside input (EMalformedInput and its kin) is the client's fault and is answered
// with its message at warning severity; an error the node raises for its clients (EBaseError) goes
// out in its own text form; any other error is logged with its detail and answered without it.
// Threads: ProcessRequest runs on the socket server's workers, one request of a record at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Common.Classes.Base.h"
#include "Socket.ServerConnection.h"

namespace kestrova {

class IRequest;
class IResponse;
class IServerSession;
class IksServer;
class TKSServerConnection;
class TRecordMessageListener;

//! Answers one request on a record in its session: fills the results and attachments of the
//! response; errors are raised and the record answers them.
using TRequestHandler = std::function<void(TKSServerConnection& record, const TRef<IServerSession>& session,
                                           IRequest& request, IResponse& response)>;
//! The handler of each code served.
using TRequestHandlers = std::unordered_map<int32_t, TRequestHandler>;

//! The host's connection record.
class TKSServerConnection : public TSocketServerConnection {
public:
  //! A record with a new random session id and no login.
  explicit TKSServerConnection(TSocketServerConnections* connections);
  //! Releases the record's hold on its session: the session goes once no request holds it.
  ~TKSServerConnection() override;

  //! True once a login on this record succeeded.
  bool IsAuthenticated() override;
  std::string AuthenticatedUserName() override;
  //! The login's password scrambled by CryptPassword (the clear text is not kept).
  std::string AuthenticatedPassword() override;
  //! Stamps the activity time and answers the request in the record's session through its
  //! handler; a code without one is answered with NotServedYetMessage.
  void ProcessRequest(IRequest* request, IResponse* response) override;

  //! The session id of the record's requests.
  int64_t SessionID() const noexcept { return fSessionID; }
  //! Records a successful login: its user name, password and computer UID, with which the next
  //! requests find the session the login filled.
  void SetLogin(const std::string& userName, const std::string& password, const std::string& computerUID);
  //! Forgets the login (a refused login, a logout): the next requests find a session without grantee.
  void ClearLogin();

  //! The handlers of all records (not owned; they outlive the socket server), set before it starts.
  static void SetRequestHandlers(const TRequestHandlers* handlers) noexcept { gHandlers.store(handlers); }

  //! The server object the records serve (one per process), set before the socket server starts.
  static void SetServer(IksServer* server) noexcept { gServer.store(server); }
  static IksServer* Server() noexcept { return gServer.load(); }
  //! The requests being answered now, by all records.
  static int32_t RequestsInFlight() noexcept { return gInFlight.load(); }

private:
  // The session of this request, acquired once more for the record's hold when it is new.
  TRef<IServerSession> AdmitRequest(IksServer& server);
  // The request's end on its session and the release of its acquisition; errors are logged.
  static void EndRequest(IksServer* server, const TRef<IServerSession>& session) noexcept;

  const int64_t fSessionID;
  // Pushes the messages of the record's session to its connection.
  TRef<TRecordMessageListener> fListener;
  // The record's hold: touched only by its requests (one at a time) and its destructor.
  TRef<IServerSession> fSession;
  mutable std::mutex fLoginLock;
  bool fAuthenticated = false;
  std::string fLoginUserName;
  std::string fLoginPassword;
  std::string fLoginComputerUID;

  static inline std::atomic<IksServer*> gServer{nullptr};
  static inline std::atomic<const TRequestHandlers*> gHandlers{nullptr};
  static inline std::atomic<int32_t> gInFlight{0};
};

//! Fills the answer of a failed request: "success" false and "error" the text form of the error.
void AnswerError(IResponse& response, const std::string& errorText);

//! The error text of a code the host does not serve yet: "The request <code> (<path>) is not
//! served by this node yet."
std::string NotServedYetMessage(int32_t code);

}  // namespace kestrova
