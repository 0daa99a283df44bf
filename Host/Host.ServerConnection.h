// Host.ServerConnection.h - the host's record of one client (TKSServerConnection), the class the
// socket server makes its records with: it answers each request through the table it is given
// (Host.Requests holds the host's) and reports every error in the answer, never out of
// ProcessRequest.
//
// Errors: bad outside input (EMalformedInput and its kin) is the client's fault and is answered
// with its message at warning severity; an error the node raises for its clients (EBaseError) goes
// out in its own text form; any other error is logged with its detail and answered without it.
// Threads: ProcessRequest runs on the socket server's workers, one request of a record at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "Socket.ServerConnection.h"

namespace kestrova {

class IRequest;
class IResponse;
class IksServer;
class TKSServerConnection;

//! Answers one request on a record: fills the results and attachments of the response; errors
//! are raised and the record answers them.
using TRequestHandler = std::function<void(TKSServerConnection& record, IRequest& request, IResponse& response)>;
//! The handler of each code served.
using TRequestHandlers = std::unordered_map<int32_t, TRequestHandler>;

//! The host's connection record.
class TKSServerConnection : public TSocketServerConnection {
public:
  explicit TKSServerConnection(TSocketServerConnections* connections);
  ~TKSServerConnection() override;

  //! False until the login request is served.
  bool IsAuthenticated() override { return false; }
  std::string AuthenticatedUserName() override { return {}; }
  std::string AuthenticatedPassword() override { return {}; }
  //! Stamps the activity time and answers the request through its handler; a code without one is
  //! answered with NotServedYetMessage.
  void ProcessRequest(IRequest* request, IResponse* response) override;

  //! The handlers of all records (not owned; they outlive the socket server), set before it starts.
  static void SetRequestHandlers(const TRequestHandlers* handlers) noexcept { gHandlers.store(handlers); }

  //! The server object the records serve (one per process), set before the socket server starts.
  static void SetServer(IksServer* server) noexcept { gServer.store(server); }
  static IksServer* Server() noexcept { return gServer.load(); }
  //! The requests being answered now, by all records.
  static int32_t RequestsInFlight() noexcept { return gInFlight.load(); }

private:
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
