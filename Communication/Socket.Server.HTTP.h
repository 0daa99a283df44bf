// Socket.Server.HTTP.h - module Socket.Server, its HTTP half: the HTTP interface that serves the
// request table over HTTP/1.1 on the socket server's connections (THTTPInterface with
// OnExecuteHTTP), its settings, and the two Basic-authentication functions.
//
// The socket server hands a connection here once its first bytes name an HTTP method, with the
// request line it read; THTTPInterface parses the request (Boost.Beast's parser, fed from the
// connection), finds the client's record by its session cookie or makes and logs in a new one,
// lets the record's ProcessRequest answer, and writes the answer as JSON, a file or a stream.
//
// Session cookies: the cookie "IDHTTPSESSIONID" holds a random 128-bit token that this interface
// issued for a record (never the record's identifier itself); a token it did not issue finds no
// record, and a login gives the record a new token. A kept-open connection whose request brings no
// cookie that finds a record, but the very Authorization field that logged the connection's own
// record in (its SHA-256, compared in constant time; the field is not kept), goes on with that
// record: its login runs again through the session, which reuses its result without checking the
// password unless a grantee changed since; any other field makes a record and logs it in. Request line, header block and body are
// capped by the settings; a request past a cap is answered (414, 431, 413) and the connection
// closed, and the server goes on serving.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Socket.Export.h"
#include "Socket.Server.h"
#include "Socket.ServerConnection.h"

namespace kestrova {

class THTTPRequest;
class THTTPResponse;

//! What the HTTP interface is configured with (the socket server's settings).
struct THTTPSettings {
  //! The extra port for plain HTTP (0: none).
  uint16_t HttpPort = 0;
  //! The extra port for HTTPS (0: none).
  uint16_t HTTPSPort = 0;
  //! True when the server has a certificate (HTTPS is served).
  bool CertificateSet = false;
  //! The node's host name for redirects to HTTPS; empty: the machine's host name.
  std::string HostName;
  //! Addresses of proxies whose "X-Forwarded-For" is believed.
  std::vector<std::string> TrustedProxies;
  //! Extra header fields of every answer, each "Name:Value".
  std::vector<std::string> WebResponseHeaders;
  //! The longest request line in bytes (longer: 414).
  size_t MaxRequestLineSize = 8192;
  //! The largest header block in bytes, request line included (larger: 431).
  size_t MaxHeaderSize = 65536;
  //! The most header lines (more: 431).
  int32_t MaxHeaderLines = 1024;
  //! The largest body in bytes (larger: 413).
  int64_t MaxBodySize = int64_t(64) << 20;
  //! Milliseconds a read waits for data; a kept-open connection waits again while its record is valid.
  int32_t ReadTimeout = 60000;
  //! Milliseconds between two sweeps of invalid web connections and stale session tokens.
  int32_t SweepInterval = 60000;
};

//! Where a connection arrived: the local port and whether it speaks TLS.
struct THTTPArrival {
  uint16_t LocalPort = 0;
  bool Secure = false;
};

//! The HTTP interface of one socket server, its HTTP handler; shared by all its connection threads.
class KS_SOCKET_API THTTPInterface : public ISocketServerHTTPHandler {
public:
  //! The name of the session cookie.
  static constexpr std::string_view kSessionCookie = "IDHTTPSESSIONID";
  //! The server name of the answers' "Server" field.
  static constexpr std::string_view kServerName = "Kestrova";

  //! An interface over the server's records and MIME table (neither owned; both outlive it).
  THTTPInterface(TSocketServerConnections& connections, const TMIMETable& mimeTable, THTTPSettings settings = {});
  //! The interface of a socket server (not owned; it outlives the interface): its records and MIME
  //! table, and at every connection its HTTP and HTTPS ports, whether it serves TLS and its extra
  //! answer headers in place of those of the settings. Given to the server with SetHTTPHandler.
  explicit THTTPInterface(TSocketServer& server, THTTPSettings settings = {});
  ~THTTPInterface() override;
  THTTPInterface(const THTTPInterface&) = delete;
  THTTPInterface& operator=(const THTTPInterface&) = delete;

  //! The settings in force: those it was made with, and its server's where it has one.
  THTTPSettings GetSettings() const;

  //! Serves one request the socket server read whole (its bytes wait in stream).
  bool ServeHTTP(TSocketServer& server, TSocketServerStream& stream, TSocketServerContext& context) override;
  //! The head and body caps of the settings.
  TSocketServerHTTPLimits GetHTTPLimits() const override;

  //! Serves one request on the context's connection; an empty request line means the next one
  //! is read first (a further request on a kept-open connection). True when the connection stays
  //! open for another request, false when it was closed. Errors of the connection itself (time-out,
  //! close, socket errors) propagate.
  bool OnExecuteHTTP(TSocketServerContext& context, std::string requestLine, const THTTPArrival& arrival);
  //! Serves requests on the connection until it closes, beginning with the request line given
  //! (empty: read it; with firstLineComplete false, the line's first bytes, read on from the
  //! connection); the connection's own errors end it quietly. The caller releases the context.
  void ServeConnection(TSocketServerContext& context, std::string firstLine, const THTTPArrival& arrival,
                       bool firstLineComplete = true);
  //! Closes the connections of invalid web records other than current's, and forgets the session
  //! tokens of records that are gone. Disconnect is called from this thread on other threads'
  //! connections, which must allow it.
  void CleanupInvalidHTMLConnections(TSocketServerContext* current);
  //! The number of session tokens held.
  size_t SessionTokenCount() const;

private:
  struct TSessions;
  struct TReader;

  // One request; requestLine is the whole line when lineComplete, else its first bytes (or none).
  // waitForLine: a read of the request line that times out waits again while the connection's
  // record is valid (else the connection is closed).
  bool Execute(TSocketServerContext& context, std::string requestLine, bool lineComplete, const THTTPArrival& arrival,
               const THTTPSettings& settings, bool waitForLine = true);
  // Authorization, parameters, redirect, record and login, and processing of a request whose
  // header and body have been read.
  void Process(TSocketServerContext& context, THTTPRequest& request, THTTPResponse& response,
               const THTTPArrival& arrival, const THTTPSettings& settings, TSocketServerConnection*& record,
               bool mayWait);
  // The record of the request's cookie (or of its identifiers), else a new one; logged in when
  // needed; without a cookie that finds one, the connection's own record when the request's
  // Authorization field is the one that logged it in. Returned with its lock held by the guard;
  // an empty guard when the login failed.
  // Without mayWait a record whose lock is held, or a request or login that is no quick one,
  // raises EHTTPServeOnWorker before anything is done (a record made for it goes again).
  TScopedSyncLock GetConnectionFromCookie(TSocketServerContext& context, THTTPRequest& request, bool mayWait);
  void SweepWhenDue(TSocketServerContext& context, const THTTPSettings& settings);
  // Forgets the tokens of records no longer in the list.
  void ForgetStaleTokens();
  std::string RemoteAddress(TSocketServerContext& context, THTTPRequest& request, const THTTPSettings& settings) const;

  TSocketServer* fServer = nullptr;
  TSocketServerConnections& fConnections;
  const TMIMETable& fMIMETable;
  const THTTPSettings fSettings;
  std::string fHostName;
  std::unique_ptr<TSessions> fSessions;
  std::atomic<int64_t> fLastSweep;
};

//! For the scheme "Basic" (letter case ignored): user and password from the base64 data (the
//! text before the first ":" and the rest) and true; any other scheme gives false and leaves both.
KS_SOCKET_API bool ParseBasicAuthentication(std::string_view scheme, std::string_view data, std::string& user,
                                            std::string& password);
//! The request line as it is logged: the value of every query parameter whose name contains
//! "password" (letter case ignored) is "****".
KS_SOCKET_API std::string HTTPRequestLineForLog(const std::string& line);
//! The scheme, a blank and the base64 of user, ":" and password.
KS_SOCKET_API std::string CreateBasicAuthentication(std::string_view scheme, std::string_view user,
                                                    std::string_view password);

}  // namespace kestrova
