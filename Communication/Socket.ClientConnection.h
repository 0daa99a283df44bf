// Socket.ClientConnection.h - module Socket.ClientConnection: TSocketClientConnection, the client
// end of the native protocol: one TLS-protected TCP connection to a node, the handshake, the
// request/response exchange with one retry after a reconnect, the server messages the node
// pushes between requests, and two timers (keep-alive requests, server-message polling).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Rtl.DateTime.h"
#include "Socket.Export.h"

namespace kestrova {

class IServerMessage;
class ISessionDiagnostics;
class TParameters;
class TSocketClientConnection;
class TSocketRequest;
class TSocketResponse;
class TStream;
class TTCPConnection;
class TThreadTimer;
class TClientTCPConnection;

//! The response time-out's default: 300000 milliseconds.
inline constexpr int32_t SocketTransferTimeoutDefault = 300000;
//! Milliseconds a response is awaited (0: without limit). The client socket session changes it.
KS_SOCKET_API extern std::atomic<int32_t> SocketTransferTimeout;

//! A notification from the connection.
using TSocketNotifyEvent = std::function<void(TSocketClientConnection* sender)>;
//! Receives the server messages the node pushes.
using TOnSocketServerMessageEvent = std::function<void(TSocketClientConnection* sender, const TRef<IServerMessage>& message)>;

//! The client end of the native protocol. Not reference-counted: its owner frees it.
class KS_SOCKET_API TSocketClientConnection : public TObjectImplements {
public:
  //! Not connected; a random client identifier; no timers.
  TSocketClientConnection();
  //! Stops the timers and disconnects.
  ~TSocketClientConnection() override;
  TSocketClientConnection(const TSocketClientConnection&) = delete;
  TSocketClientConnection& operator=(const TSocketClientConnection&) = delete;

  //! Connects, runs the handshake (reason crConnect) and starts the wanted timers. A server that
  //! cannot be reached or whose certificate is not trusted raises EClientError.
  void Connect();
  //! Closes the connection (without notifying the peer); the server identifier becomes 0.
  void Disconnect();
  //! Closes and connects again, with a handshake that brings back the server's record (reason
  //! crReconnect). A server that cannot be reached raises EClientError "Server 'host:port' is not
  //! available!".
  virtual void Reconnect();

  //! One exchange: reads pushed server messages, sends the request and reads its response, with
  //! one more attempt after a reconnect when the connection fails (at most one reconnect per
  //! call). A server error in the response is raised again; a failed last attempt raises; a
  //! response that does not come in SocketTransferTimeout closes the connection and raises
  //! EClientError. An error of the reconnect event (a refused relogin) ends the call with that
  //! error, and the request is not sent again.
  bool PostRequest(TSocketRequest* request, TSocketResponse* response, bool lock, bool reconnect);
  //! Builds the request (code, parameters, the stream as its only attachment), posts it (with the
  //! reconnect and second attempt when retry) and copies the results into results when given.
  bool PostRequest(int32_t code, TParameters* parameters, TParameters* results, TStream* stream, bool encoded,
                   int64_t transactionID, bool lock, bool retry = true);
  //! Reads the server messages waiting, under the request lock; connection errors are ignored.
  void ProcessServerMessages();

  //! The server host name or address.
  const std::string& GetHost() const noexcept { return fHost; }
  void SetHost(const std::string& value) { fHost = value; }
  //! The server port.
  int64_t GetPort() const noexcept { return fPort; }
  void SetPort(int64_t value) noexcept { fPort = value; }
  //! The client kind sent as "app".
  const std::string& GetApplicationType() const noexcept { return fApplicationType; }
  void SetApplicationType(const std::string& value) { fApplicationType = value; }
  //! The diagnostics handed to every request and response.
  const TRef<ISessionDiagnostics>& GetDiagnostics() const noexcept;
  void SetDiagnostics(const TRef<ISessionDiagnostics>& value);
  //! Keep-alive requests wanted; while connected the timer starts or stops at once.
  bool GetKeepAlive() const noexcept { return fKeepAlive.load(); }
  void SetKeepAlive(bool value);
  //! Server-message polling wanted; while connected the timer starts or stops at once.
  bool GetEnableServerMessages() const noexcept { return fEnableServerMessages.load(); }
  void SetEnableServerMessages(bool value);
  //! True once the owner marked the connection terminated (the server ended its session): every
  //! request is refused with "Your connection is forcibly terminated!" until the next Connect.
  bool GetConnectionTerminated() const noexcept { return fConnectionTerminated.load(); }
  void SetConnectionTerminated(bool value) noexcept { fConnectionTerminated.store(value); }
  //! TLS (true) or plain TCP, which only a server that allows it speaks.
  bool GetUsingSSL() const noexcept { return fUsingSSL; }
  void SetUsingSSL(bool value) noexcept { fUsingSSL = value; }
  //! A certificate file (PEM) the server must present exactly, in place of the check of its
  //! chain and host name (a node's own workers trust its self-signed certificate so).
  const std::string& GetTrustedCertificate() const noexcept { return fTrustedCertificate; }
  void SetTrustedCertificate(const std::string& file) { fTrustedCertificate = file; }
  //! Certificate files (PEM) of which the server must present exactly one, in place of the check
  //! of its chain and host name (a node trusts its peers so); beside SetTrustedCertificate's.
  const std::vector<std::string>& GetTrustedCertificates() const noexcept { return fTrustedCertificates; }
  void SetTrustedCertificates(std::vector<std::string> files) { fTrustedCertificates = std::move(files); }
  //! False skips every check of the server's certificate (to be set explicitly).
  bool GetVerifyServerCertificate() const noexcept { return fVerifyServerCertificate; }
  void SetVerifyServerCertificate(bool value) noexcept { fVerifyServerCertificate = value; }

  //! Milliseconds a connect and its handshake may take (6000).
  int32_t GetConnectTimeout() const noexcept { return fConnectTimeout; }
  void SetConnectTimeout(int32_t value) noexcept { fConnectTimeout = value; }
  //! Milliseconds a write may take (30000); one that does not finish closes the connection.
  int32_t GetWriteTimeout() const noexcept { return fWriteTimeout; }
  void SetWriteTimeout(int32_t value) noexcept { fWriteTimeout = value; }
  //! The keep-alive interval in milliseconds (60000).
  uint32_t GetKeepAliveInterval() const noexcept { return fKeepAliveInterval; }
  void SetKeepAliveInterval(uint32_t value) noexcept { fKeepAliveInterval = value; }
  //! The server-message polling interval in milliseconds (1000).
  uint32_t GetServerMessagesInterval() const noexcept { return fServerMessagesInterval; }
  void SetServerMessagesInterval(uint32_t value) noexcept { fServerMessagesInterval = value; }

  void SetOnReconnect(TSocketNotifyEvent event) { fOnReconnect = std::move(event); }
  void SetOnConnect(TSocketNotifyEvent event) { fOnConnect = std::move(event); }
  void SetOnDisconnect(TSocketNotifyEvent event) { fOnDisConnect = std::move(event); }
  void SetOnServerMessage(TOnSocketServerMessageEvent event);

  //! True while the TCP connection is open; any error while asking counts as not connected.
  bool Connected();
  //! The TCP connection (nullptr before the first Connect).
  TTCPConnection* TCPSocket() const noexcept;
  //! This client's identifier.
  int64_t ClientConnectionID() const noexcept { return fClientConnectionID.load(); }
  //! The server-side record's identifier; 0 when not connected.
  int64_t ServerConnectionID() const noexcept { return fServerConnectionID.load(); }
  //! The server's time of the last response.
  TDateTime LastRequestAt() const noexcept { return fServerTime.load(); }
  //! The server's clock now, estimated from the last response.
  TDateTime ServerTime() const noexcept;
  //! "lastConnected" of the last handshake.
  TDateTime LastConnected() const noexcept { return fLastConnected.load(); }

protected:
  //! Called when the TCP connection opens; does nothing.
  virtual void OnConnected(TSocketClientConnection* sender);
  //! Called when the TCP connection closes: the disconnect event.
  virtual void OnDisconnected(TSocketClientConnection* sender);

private:
  void OpenSocket();
  void Handshake(bool reconnect);
  void ReadServerMessages();
  void UpdateTimers();
  void KeepAliveTick();
  void ServerMessagesTick();
  bool Attempts(TSocketRequest* request, TSocketResponse* response, bool reconnect);

  std::atomic<TDateTime> fServerTime{0};
  std::atomic<TDateTime> fServerTimeStart{0};
  std::atomic<TDateTime> fLastConnected{0};
  std::string fHost;
  int64_t fPort = 8090;
  bool fUsingSSL = true;
  std::unique_ptr<TClientTCPConnection> fTCPConnection;
  std::atomic<bool> fConnectionTerminated{false};
  std::mutex fRequestSync;
  TSocketNotifyEvent fOnReconnect, fOnConnect, fOnDisConnect;
  TOnSocketServerMessageEvent fOnServerMessage;
  std::mutex fEventSync;
  std::atomic<int64_t> fServerConnectionID{0};
  std::atomic<int64_t> fClientConnectionID{0};
  std::string fApplicationType;
  std::atomic<bool> fKeepAlive{false};
  std::unique_ptr<TThreadTimer> fKeepAliveTimer;
  std::atomic<bool> fEnableServerMessages{false};
  std::unique_ptr<TThreadTimer> fServerMessagesTimer;
  TRef<ISessionDiagnostics> fDiagnostics;
  std::string fTrustedCertificate;
  std::vector<std::string> fTrustedCertificates;
  bool fVerifyServerCertificate = true;
  int32_t fConnectTimeout = 6000;
  int32_t fWriteTimeout = 30000;
  uint32_t fKeepAliveInterval = 60000;
  uint32_t fServerMessagesInterval = 1000;
};

}  // namespace kestrova
