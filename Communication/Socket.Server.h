// Socket.Server.h - module Socket.Server: TSocketServer, the TCP server of a node. It listens on
// up to three ports, tells from the first bytes of every new connection whether the client speaks
// the native protocol or HTTP, runs the native handshake and request loop, and hands HTTP
// connections to the HTTP handler it is given (ISocketServerHTTPHandler). Also the first words
// it compares (TSocketCommands), the stream an accepted connection is (TSocketServerStream), the
// server's settings and the MIME table its HTTP side serves types from.
//
// Threads: a fixed pool of I/O threads runs every socket operation (each connection's on its
// strand) and reads handshakes and requests, native and HTTP, whole before anything else sees
// them; a whole handshake or request runs on a worker pool; an idle or slow connection holds no
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Exception.h"
#include "Common.Types.h"
#include "Socket.Export.h"
#include "Socket.ServerConnection.h"
#include "Socket.TCPConnection.h"

namespace kestrova {

class IServerMessage;
class TSocketServer;
struct TSocketServerImpl;

//! The first bytes of a connection that the server compares: the native greeting and the HTTP
//! methods, each method followed by one blank.
struct TSocketCommands {
  static constexpr std::string_view KESTROVA = "KESTrOVa";
  static constexpr std::string_view GET = "GET ";
  static constexpr std::string_view PUT = "PUT ";
  static constexpr std::string_view POST = "POST ";
  static constexpr std::string_view CONNECT = "CONNECT ";
  static constexpr std::string_view DELETE = "DELETE ";
  static constexpr std::string_view OPTIONS = "OPTIONS ";
  static constexpr std::string_view HEAD = "HEAD ";
  static constexpr std::string_view PATCH = "PATCH ";
  static constexpr std::string_view TRACE = "TRACE ";
};

//! A connection the socket server accepted, as the code serving it sees it: a TTCPConnection
//! (TLS or plain) whose reads wait at most its read time-out and whose writes at most the
//! server's write time-out (a write that times out closes the connection and raises
//! EIdSocketError). Reads and writes block the calling thread, which must not be one of the
//! server's I/O threads. Disconnect may be called from any thread.
class KS_SOCKET_API TSocketServerStream : public TTCPConnection {
public:
  ~TSocketServerStream() override;
  //! True when the connection speaks TLS.
  virtual bool IsTLS() const = 0;
  //! The local port the connection arrived on.
  virtual uint16_t LocalPort() const = 0;
  //! False while the connection's request is served on the I/O thread that read it, which must
  //! not wait (for a lock, storage or scripts).
  virtual bool MayWait() const = 0;
  //! On the I/O thread (MayWait false): true while the connection is the only one of that
  //! thread's loop and the loop accepts no connections, so that a request which waits on storage
  //! alone (TSocketServerConnection::WaitsOnStorageOnly) may be served right there, holding up
  //! no one. False on a worker.
  virtual bool AloneOnLoop() const = 0;
  //! Holds the answer of the request being served for ms milliseconds before it goes out (a
  //! failed login's), on a timer of the connection's I/O thread: the thread that served the
  //! request is free meanwhile, the connection reads nothing more until the answer is out, and a
  //! close cancels the wait. Called by the code serving the request, before it returns; 0 or less
  //! answers at once.
  virtual void DelayAnswer(int32_t ms) = 0;
};

//! Raised by an HTTP handler serving on an I/O thread (MayWait false) for a request it cannot
//! answer without waiting, before it has done anything of it: the server then serves the request
//! on a worker (and the connection's later ones too).
class KS_SOCKET_API EHTTPServeOnWorker : public Exception {
public:
  EHTTPServeOnWorker() : Exception("The request is served on a worker") {}
  ~EHTTPServeOnWorker() override;
};

//! How much of one HTTP request the server reads before it hands the request over.
struct TSocketServerHTTPLimits {
  //! The largest request head (request line and header fields).
  size_t MaxHeadSize = 65536;
  //! The largest body.
  int64_t MaxBodySize = int64_t(64) << 20;
};

//! Serves the connections whose first bytes name an HTTP method: the hook through which the
//! HTTP interface plugs into the socket server. The server owns no handler; one set stays alive
//! until the server has stopped.
class KS_SOCKET_API ISocketServerHTTPHandler {
public:
  virtual ~ISocketServerHTTPHandler();
  //! Serves one request of a connection that began with "GET ", "POST ", "PUT ", "OPTIONS ",
  //! "HEAD " or "CONNECT ". The server reads the request on its I/O threads as far as its framing
  //! goes (request line, header fields, a counted or chunked body; or as far as the limits or a
  //! malformed head, for the handler to refuse) and only then calls this: first on the I/O thread
  //! (stream.MayWait() false), where a handler that would wait raises EHTTPServeOnWorker before it
  //! has done anything, and then on a worker thread. The
  //! request's bytes, from its first, are read from stream without waiting, and a read past them
  //! times out at once. What follows the request stays for the next call. Writes are gathered
  //! and go out when the call returns (large ones in pieces meanwhile); a Disconnect during the
  //! call closes the connection after them. context carries the record of the connection's last
  //! request, if any: the handler attaches the HTTP client's record to it
  //! (TSocketServerConnections::Attach). True keeps the connection open for the next request,
  //! which the server waits for while the context's record is valid. An error leaving the
  //! handler is logged and closes the connection.
  virtual bool ServeHTTP(TSocketServer& server, TSocketServerStream& stream, TSocketServerContext& context) = 0;
  //! The largest head and body the handler takes (the server reads no more before it hands a
  //! request over).
  virtual TSocketServerHTTPLimits GetHTTPLimits() const;
};

//! What a socket server is held to. Times are milliseconds; tests shorten them.
struct TSocketServerSettings {
  //! Threads that run the sockets (0: the machine's cores, at most 16).
  int32_t IOThreads = 0;
  //! Threads that run handshakes and requests (0: twice the machine's cores, at least 4).
  int32_t WorkerThreads = 0;
  //! Connections open at once; one more is closed as soon as it is accepted.
  int32_t MaxConnections = 10000;
  //! The largest JSON part of a request (bytes held in memory for one connection).
  int64_t MaxRequestJSONSize = int64_t(64) << 20;
  //! The largest "memory" attachment kept in memory; a larger one goes to a temporary file.
  int64_t MaxMemoryAttachmentSize = int64_t(16) << 20;
  //! Bytes of server messages waiting for a connection that is busy with a request; a message
  //! beyond is refused (PushServerMessage returns false).
  int64_t MaxPendingPushBytes = int64_t(4) << 20;
  //! Each wait for data while the TLS negotiation, the first bytes of a connection or the
  //! handshake record are read.
  int32_t HandshakeTimeout = 60000;
  //! The whole native handshake, from the connection's acceptance: TLS negotiation, first bytes
  //! and handshake record; a client that has not sent them by then is cut off.
  int32_t HandshakeDeadline = 10000;
  //! The whole head of an HTTP request (request line and header fields), from its first byte
  //! (the first request's from the connection's acceptance); a client slower than that is cut off.
  int32_t RequestHeadDeadline = 30000;
  //! The wait for the next request, after which an invalid record's connection is closed (a
  //! valid one waits again).
  int32_t RequestTimeout = 30000;
  //! Each wait for data inside a request (an HTTP request's body included); a request stopped
  //! half-way closes the connection.
  int32_t ReadTimeout = 60000;
  //! Each write; one that does not finish in time closes the connection.
  int32_t WriteTimeout = 60000;
  //! The pause before a connection of an unknown protocol is closed.
  int32_t UnknownProtocolPause = 5000;
  //! Without certificate files the server serves plain TCP instead of making a certificate.
  bool AllowPlainTCP = false;
  //! Where the self-signed certificate and key are kept (empty: the program's run-data directory).
  std::string SelfSignedCertificateDir;
  //! The local address every port is bound to (IPv4 or IPv6 text); empty: all IPv4 addresses.
  std::string BindAddress;
};

//! File extensions (lower case, with their ".") to content types, read from the system's MIME
//! type files.
class KS_SOCKET_API TMIMETable {
public:
  //! An empty table.
  TMIMETable();
  //! Reads "/etc/mime.types", "/etc/htdig/mime.types" and "/usr/share/webmin/mime.types" in
  //! this order (a later file wins; a missing one is skipped), writing "Loading MIME: <path>" to
  //! standard output for each.
  void LoadSystemFiles();
  //! Adds the lines of one file's text ("type ext ext ...", "#" starts a comment).
  void LoadText(const std::string& text);
  //! The content type of an extension (with or without its ".", any case); empty when unknown.
  std::string GetFileMIMEType(const std::string& extension) const;
  //! Every mapping, extension to type.
  const std::map<std::string, std::string>& Entries() const noexcept { return fEntries; }

private:
  std::map<std::string, std::string> fEntries;
};

//! The TCP server of a node: native protocol and HTTP on every port it listens on.
class KS_SOCKET_API TSocketServer : public TObject {
public:
  //! A stopped server that makes its records with the connection class: port 8090, no HTTP or
  //! HTTPS port, idle time-out 15 minutes, no headers, the system's MIME types (listed on
  //! standard output with the switch "mime-trace" in a console program).
  explicit TSocketServer(TSocketServerConnectionClass connectionClass);
  //! Stops the server first.
  ~TSocketServer() override;
  TSocketServer(const TSocketServer&) = delete;
  TSocketServer& operator=(const TSocketServer&) = delete;

  //! Sets up TLS and the ports and starts listening; status dssRunning. A port that cannot be
  //! bound, or configured certificate files that do not exist, raise and leave it stopped.
  virtual void Start();
  //! Stops accepting connections; those open are still served. Status dssPaused.
  virtual void Pause();
  //! Accepts connections again; status dssRunning.
  virtual void Resume();
  //! Invalidates every record, closes every connection and waits until all are gone; status
  //! dssStopped.
  virtual void Stop();
  //! Closes every connection, sets up TLS again from the current files and goes on listening
  //! on the same ports.
  virtual void Restart();

  //! The state.
  TDocServerStatus GetStatus() const noexcept;
  //! The main port (native protocol and HTTP; 0 lets the system choose, see GetBoundPort).
  uint16_t GetPort() const noexcept { return fPort; }
  //! Raises while running: "It is not possible to change server's serving port while it is active!".
  void SetPort(uint16_t value);
  //! An extra port for plain HTTP (0: none); it takes effect at the next start.
  uint16_t GetHttpPort() const noexcept { return fHttpPort; }
  void SetHttpPort(uint16_t value) noexcept { fHttpPort = value; }
  //! An extra port for HTTPS (0: none; bound only with a certificate); next start.
  uint16_t GetHTTPsPort() const noexcept { return fHTTPSPort; }
  void SetHTTPsPort(uint16_t value) noexcept { fHTTPSPort = value; }
  //! The port the main listener is bound to while running (the chosen one when the port is 0), else 0.
  uint16_t GetBoundPort() const;
  //! The ports bound while running, main port first.
  std::vector<uint16_t> GetBoundPorts() const;

  //! The certificate file (PEM, the chain after the certificate). The four file settings raise
  //! while running: "It is not possible to change server's serving certificate while it is active!".
  const std::string& GetCert() const noexcept { return fCert; }
  void SetCert(const std::string& value);
  //! The private key file (PEM).
  const std::string& GetCertKey() const noexcept { return fCertKey; }
  void SetCertKey(const std::string& value);
  //! The private key's password (never logged).
  void SetCertPassword(const std::string& value);
  //! The root certificate file (reported in the log only).
  const std::string& GetRootCert() const noexcept { return fRootCert; }
  void SetRootCert(const std::string& value);
  //! The certificate the server serves while running: the configured file or the self-signed
  //! one it made; empty for plain TCP. Its own worker processes trust exactly this file.
  std::string GetServingCertificate() const;

  //! Extra headers of every HTTP answer: items "Name: value".
  const std::vector<std::string>& GetWebResponseHeaders() const noexcept { return fWebResponseHeaders; }
  //! Copies the list.
  void SetWebResponseHeaders(const std::vector<std::string>& headers) { fWebResponseHeaders = headers; }
  //! Sets the list from one text, items separated by ";".
  void SetWebResponseHeaders(const std::string& text);
  //! Minutes without activity after which a record becomes invalid.
  int64_t GetIdleConnectionTimeout() const noexcept;
  void SetIdleConnectionTimeout(int64_t minutes) noexcept;
  //! The settings; changed ones take effect at the next start.
  const TSocketServerSettings& GetSettings() const noexcept { return fSettings; }
  void SetSettings(const TSocketServerSettings& settings);
  //! The handler of HTTP connections (not owned; nullptr: HTTP connections are closed).
  ISocketServerHTTPHandler* GetHTTPHandler() const noexcept;
  void SetHTTPHandler(ISocketServerHTTPHandler* handler) noexcept;

  //! The records.
  TSocketServerConnections& GetConnections() noexcept { return *fConnections; }
  //! The MIME table.
  const TMIMETable& GetMIMETable() const noexcept { return fMIMETable; }
  //! The machine's local addresses.
  std::vector<std::string> GetIPAddresses() const;
  //! The computer names of all records but the given one, each once, separated by ", ".
  std::string GetAllOtherGranteeSessionLogins(TSocketServerConnection* record);
  //! Connections open now.
  int32_t GetOpenConnectionCount() const;

  //! Writes a server message (its JSON text) to the native connection the record is attached to:
  //! at once when no request is being read or answered on it, else right after that answer.
  //! False when the record has no native connection or too much waits for it already.
  bool PushServerMessage(TSocketServerConnection* record, IServerMessage* message);

protected:
  //! Logs an error that left a connection's work: its message, with "source of exception is
  //! <source>; exception class: <class>" as detail.
  virtual void OnHandleException(TSocketServerContext* context, const std::string& source, const std::exception& error);
  //! Logs a server error: its message with its description as detail.
  virtual void OnHandleException(TSocketServerContext* context, const EServerError& error);

private:
  friend struct TSocketServerImpl;
  friend class TServerChannel;
  void InternalStart();
  void InternalStop();
  void InitSSL(const std::string& key, const std::string& certificate, const std::string& root);

  std::unique_ptr<TSocketServerImpl> fImpl;
  uint16_t fPort = 8090;
  uint16_t fHttpPort = 0;
  uint16_t fHTTPSPort = 0;
  std::vector<std::string> fWebResponseHeaders;
  std::unique_ptr<TSocketServerConnections> fConnections;
  TSocketServerConnectionClass fConnectionClass;
  std::string fRootCert, fCertKey, fCert, fCertPassword;
  TSocketServerSettings fSettings;
  TMIMETable fMIMETable;
};

}  // namespace kestrova
