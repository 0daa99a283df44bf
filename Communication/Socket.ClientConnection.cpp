// Socket.ClientConnection.cpp - the client connection over Boost.Asio and OpenSSL. The socket
// has an io_context of its own that the calling thread runs for each operation, bounded by the
// operation's time-out, so a connection costs no thread.
#include "Socket.ClientConnection.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "Common.Exception.h"
#include "Common.Interfaces.Sessions.h"
#include "Common.Parameters.h"
#include "Common.Random.h"
#include "Common.Rtl.Format.h"
#include "Common.ServerMessage.h"
#include "Common.ThreadTimer.h"
#include "Socket.Asio.h"
#include "Socket.ConnectionInfo.h"
#include "Socket.Request.h"

namespace kestrova {

using namespace socketio;

std::atomic<int32_t> SocketTransferTimeout{SocketTransferTimeoutDefault};

namespace {

constexpr const char* kClassName = "TSocketClientConnection";
// The read time-out while connected (handshake answers, pushed messages).
constexpr int32_t kConnectedReadTimeout = 30000;
// The largest server message read.
constexpr size_t kMaxServerMessageSize = size_t(16) << 20;
constexpr uint32_t kForcedTermination = 100001;
// How long a read that must wait polls the socket before it sleeps; the share of recent polls
// (in 256ths) that must have found the bytes in time for every wait to poll, and how often a wait
// polls when fewer did.
constexpr auto kPollWindow = std::chrono::microseconds(150);
constexpr int32_t kPollShare = 192;
constexpr uint32_t kPollEvery = 16;

EClientError TerminatedError() {
  return EClientError(kClassName, "PostRequest", -1, esWarning,
                      "Your connection is forcibly terminated!\r\nPlease, contact your administrator!");
}

bool IsIPAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The socket

//! The client's TCP connection: a TAsioStream on a private io_context that each call runs.
class TClientTCPConnection : public TTCPConnection {
public:
  TClientTCPConnection() = default;
  ~TClientTCPConnection() override { Close(); }

  //! Connects to host:port within timeoutMs and, with tls, negotiates TLS. The verification is
  //! set up on the context by the caller; verifyHost (when not empty) is the name or address the
  //! server's certificate must carry.
  void Open(const std::string& host, uint16_t port, std::shared_ptr<ssl::context> tls, const std::string& verifyHost,
            int32_t timeoutMs) {
    Close();
    fTLSContext = std::move(tls);
    fStream = std::make_unique<TAsioStream>(fIO.get_executor(), fTLSContext.get());
    tcp::resolver resolver(fIO);
    error_code ec;
    const auto endpoints = resolver.resolve(host, std::to_string(port), ec);
    if (ec) RaiseFailure(ec, "Resolve " + host);
    size_t ignored = 0;
    const bool inTime = Run(timeoutMs, ec, ignored, [&](auto done) {
      asio::async_connect(fStream->Socket(), endpoints, [done](const error_code& e, const tcp::endpoint&) { done(e, 0); });
    });
    if (!inTime) RaiseFailure(asio::error::timed_out, "Connect to " + host);
    if (ec) RaiseFailure(ec, "Connect to " + host);
    SetConnectionOptions(fStream->Socket());
    if (!fStream->IsTLS()) return;
    SSL* native = fStream->TLS()->native_handle();
    // The name for the server's choice of certificate (the macro SSL_set_tlsext_host_name, whose C
    // cast of the name the warnings refuse).
    if (!IsIPAddress(host))
      SSL_ctrl(native, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
    if (!verifyHost.empty()) {
      if (IsIPAddress(verifyHost)) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), verifyHost.c_str());
      else SSL_set1_host(native, verifyHost.c_str());
    }
    const bool negotiated = Run(timeoutMs, ec, ignored, [&](auto done) {
      fStream->TLS()->async_handshake(ssl::stream_base::client, [done](const error_code& e) { done(e, 0); });
    });
    if (!negotiated) ec = asio::error::timed_out;
    if (ec) {
      const std::string text = TLSErrorText(ec);
      Close();
      throw EClientError(kClassName, "Connect", -1, esError, "TLS negotiation with %s:%d failed: %s",
                         {host, static_cast<int64_t>(port), text});
    }
  }

  //! The certificate the server presented (owned by the caller), or nullptr.
  X509* PeerCertificate() {
    if (!fStream || !fStream->IsTLS()) return nullptr;
    return SSL_get1_peer_certificate(fStream->TLS()->native_handle());
  }

  void Close() noexcept {
    if (!fStream) return;
    fStream->Close();
    // Handlers of aborted operations still queued run (and go) here.
    fIO.restart();
    fIO.poll();
    fStream.reset();
    fIO.restart();
  }

  bool Connected() override { return fStream && fStream->Socket().is_open(); }
  void Disconnect(bool) override { Close(); }
  std::string PeerIP() override {
    if (!fStream) return {};
    error_code ec;
    const auto endpoint = fStream->Socket().remote_endpoint(ec);
    return ec ? std::string() : endpoint.address().to_string();
  }
  void SetWriteTimeout(int32_t ms) noexcept { fWriteTimeout = ms; }

protected:
  void DoWrite(const void* data, size_t size) override {
    if (!Connected()) throw EIdNotConnected();
    error_code ec;
    size_t written = 0;
    const bool inTime = Run(fWriteTimeout > 0 ? fWriteTimeout : -1, ec, written, [&](auto done) {
      fStream->AsyncWrite(asio::buffer(data, size), [done](const error_code& e, size_t n) { done(e, n); });
    });
    if (!inTime) {
      // Part of the bytes may be out: the stream cannot be followed any more.
      Close();
      throw EIdSocketError(ETIMEDOUT, "Write timed out");
    }
    if (ec) RaiseFailure(ec, "Write");
  }

  size_t DoRead(void* buffer, size_t size, int32_t waitMs) override {
    if (!Connected()) throw EIdNotConnected();
    error_code ec;
    // TLS holds decrypted bytes, and records read from the socket but not yet decrypted.
    SSL* tls = fStream->IsTLS() ? fStream->TLS()->native_handle() : nullptr;
    const bool held = tls && (SSL_pending(tls) > 0 || BIO_ctrl_pending(SSL_get_rbio(tls)) > 0);
    const bool ready = held || fStream->Socket().available(ec) > 0 || ec;
    // Asked only for what is there: without bytes in the socket or in TLS's buffer, nothing is.
    if (waitMs == 0 && !ready) return 0;
    if (!ready && PollsNow()) {
      const bool quick = Poll(std::chrono::steady_clock::now() + kPollWindow);
      fQuickShare += ((quick ? 256 : 0) - fQuickShare) / 8;
    }
    size_t got = 0;
    const bool inTime = Run(waitMs, ec, got, [&](auto done) {
      fStream->AsyncReadSome(asio::buffer(buffer, size), [done](const error_code& e, size_t n) { done(e, n); });
    });
    if (!inTime) return 0;
    if (ec && got == 0) RaiseFailure(ec, "Read");
    return got;
  }

private:
  // An answer over loopback or a near network comes within some dozen microseconds: a read
  // that waits for it polls the socket for a moment first, where a thread that sleeps on it
  // pays for its wake-up and its core's, which on a virtual machine take longer than the round
  // trip itself. Every wait polls while at least three quarters of the recent polls found the
  // bytes in time, and only every 16th otherwise, so that a slower server costs few polls and a
  // quicker one is noticed; a poll yields its core to any thread that waits for one.
  bool PollsNow() {
    static const bool worthIt = std::thread::hardware_concurrency() > 1;
    if (!worthIt) return false;
    if (fQuickShare >= kPollShare) return true;
    return ++fWaitsSincePoll % kPollEvery == 0;
  }

  // Polls the socket until it holds bytes (true) or the time is over.
  bool Poll(std::chrono::steady_clock::time_point until) {
    error_code ec;
    do {
      if (fStream->Socket().available(ec) > 0 || ec) return true;
      sched_yield();
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  // Starts an operation and runs the io_context until it completes or waitMs pass (negative:
  // without limit; 0: only what is ready now). False when it did not complete in time: it is then
  // cancelled (its handler has run when this returns).
  template <class Start>
  bool Run(int32_t waitMs, error_code& ec, size_t& count, Start&& start) {
    bool done = false;
    auto handler = [&done, &ec, &count](const error_code& e, size_t n) {
      done = true;
      ec = e;
      count = n;
    };
    fIO.restart();
    start(handler);
    if (waitMs < 0) fIO.run();
    else if (waitMs == 0) fIO.poll();
    else fIO.run_for(std::chrono::milliseconds(waitMs));
    if (done) return true;
    error_code ignored;
    fStream->Socket().cancel(ignored);
    fIO.restart();
    fIO.run();
    // An operation that completed while it was being cancelled counts.
    return done && ec != asio::error::operation_aborted;
  }

  // A failed operation: the socket is closed, and the transport's error raised.
  [[noreturn]] void RaiseFailure(const error_code& ec, const std::string& what) {
    Close();
    RaiseSocketError(ec, what);
  }

  asio::io_context fIO{1};
  std::shared_ptr<ssl::context> fTLSContext;
  std::unique_ptr<TAsioStream> fStream;
  int32_t fWriteTimeout = 30000;
  // The share of the recent polls that found the bytes in time, in 256ths (each poll moves it an
  // eighth of the way), and the waits since the last poll while it is too small.
  int32_t fQuickShare = 256;
  uint32_t fWaitsSincePoll = 0;
};

// ---------------------------------------------------------------------------------------------
// The connection

TSocketClientConnection::TSocketClientConnection() {
  const int64_t id = GenerateGUID32();
  fClientConnectionID.store(id < 0 ? -id : id);
}

TSocketClientConnection::~TSocketClientConnection() {
  fKeepAliveTimer.reset();
  fServerMessagesTimer.reset();
  try {
    Disconnect();
  } catch (...) {
  }
}

const TRef<ISessionDiagnostics>& TSocketClientConnection::GetDiagnostics() const noexcept { return fDiagnostics; }

void TSocketClientConnection::SetDiagnostics(const TRef<ISessionDiagnostics>& value) { fDiagnostics = value; }

void TSocketClientConnection::SetOnServerMessage(TOnSocketServerMessageEvent event) {
  std::lock_guard<std::mutex> guard(fEventSync);
  fOnServerMessage = std::move(event);
}

bool TSocketClientConnection::Connected() {
  try {
    return fTCPConnection && fTCPConnection->Connected();
  } catch (...) {
    return false;
  }
}

TTCPConnection* TSocketClientConnection::TCPSocket() const noexcept { return fTCPConnection.get(); }

TDateTime TSocketClientConnection::ServerTime() const noexcept {
  return fServerTime.load() + (NowUTC() - fServerTimeStart.load());
}

void TSocketClientConnection::OnConnected(TSocketClientConnection*) {}

void TSocketClientConnection::OnDisconnected(TSocketClientConnection* sender) {
  if (fOnDisConnect) fOnDisConnect(sender);
}

void TSocketClientConnection::OpenSocket() {
  if (!fTCPConnection) fTCPConnection = std::make_unique<TClientTCPConnection>();
  std::shared_ptr<ssl::context> tls;
  std::string verifyHost;
  if (fUsingSSL) {
    tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    SetTLSDefaults(*tls);
    if (!fVerifyServerCertificate || !fTrustedCertificate.empty() || !fTrustedCertificates.empty()) {
      // A trusted certificate is compared whole after the negotiation (below).
      tls->set_verify_mode(ssl::verify_none);
    } else {
      tls->set_default_verify_paths();
      tls->set_verify_mode(ssl::verify_peer);
      verifyHost = fHost;
    }
  }
  if (fPort < 1 || fPort > 65535) throw EClientError(kClassName, "Connect", -1, esError, "Invalid port %d", {fPort});
  fTCPConnection->SetReadTimeout(fConnectTimeout);
  fTCPConnection->SetWriteTimeout(fWriteTimeout);
  fTCPConnection->Open(fHost, static_cast<uint16_t>(fPort), tls, verifyHost, fConnectTimeout);
  if (fUsingSSL && fVerifyServerCertificate && (!fTrustedCertificate.empty() || !fTrustedCertificates.empty())) {
    std::vector<std::string> files = fTrustedCertificates;
    if (!fTrustedCertificate.empty()) files.insert(files.begin(), fTrustedCertificate);
    X509* presented = fTCPConnection->PeerCertificate();
    bool same = false;
    for (const std::string& name : files) {
      X509* trusted = nullptr;
      if (FILE* file = std::fopen(name.c_str(), "r")) {
        trusted = PEM_read_X509(file, nullptr, nullptr, nullptr);
        std::fclose(file);
      }
      same = presented && trusted && X509_cmp(presented, trusted) == 0;
      X509_free(trusted);
      if (same) break;
    }
    X509_free(presented);
    if (!same) {
      fTCPConnection->Disconnect(false);
      std::string names;
      for (const std::string& name : files) names += (names.empty() ? "" : ", ") + name;
      throw EClientError(kClassName, "Connect", -1, esError,
                         files.size() == 1 ? "The certificate of server %s:%d is not the trusted certificate %s"
                                           : "The certificate of server %s:%d is none of the trusted certificates %s",
                         {fHost, fPort, names});
    }
  }
  fTCPConnection->SetReadTimeout(kConnectedReadTimeout);
  OnConnected(this);
}

void TSocketClientConnection::Handshake(bool reconnect) {
  TConnectionInfo request, reply;
  request.fReason = reconnect ? crReconnect : crConnect;
  request.fApp = fApplicationType;
  request.fClientConnectionID = fClientConnectionID.load();
  request.fServerConnectionID = reconnect ? fServerConnectionID.load() : 0;
  FillClientMachineInfo(request);
  ExchangeConnectionInfo(*fTCPConnection, request, reply, kClassName);
  if (reply.fServerConnectionID == 0 || reply.fClientConnectionID == 0)
    throw EClientError(kClassName, "ExchangeConnectionInfo", -1, esError,
                       "The server's answer to the handshake carries no connection identifiers");
  // The server's identifiers: a new record's, or the record it brought back.
  fServerConnectionID.store(reply.fServerConnectionID);
  fClientConnectionID.store(reply.fClientConnectionID);
  fLastConnected.store(reply.fLastConnected);
}

void TSocketClientConnection::Connect() {
  fConnectionTerminated.store(false);
  fServerConnectionID.store(0);
  {
    std::lock_guard<std::mutex> guard(fRequestSync);
    try {
      OpenSocket();
      Handshake(false);
    } catch (const EIdException&) {
      if (fTCPConnection) fTCPConnection->Disconnect(false);
      throw EClientError(kClassName, "Connect", -1, esError, "Server '%s:%d' is not available!", {fHost, fPort});
    } catch (...) {
      if (fTCPConnection) fTCPConnection->Disconnect(false);
      throw;
    }
  }
  if (fOnConnect) fOnConnect(this);
  UpdateTimers();
}

void TSocketClientConnection::Disconnect() {
  const bool wasConnected = Connected();
  if (fTCPConnection) fTCPConnection->Disconnect(false);
  fServerConnectionID.store(0);
  if (wasConnected) OnDisconnected(this);
}

void TSocketClientConnection::Reconnect() {
  if (fTCPConnection) {
    const bool wasConnected = Connected();
    fTCPConnection->Disconnect(false);
    if (wasConnected) OnDisconnected(this);
  }
  try {
    OpenSocket();
    Handshake(true);
  } catch (const EIdException&) {
    if (fTCPConnection) fTCPConnection->Disconnect(false);
    throw EClientError(kClassName, "Reconnect", -1, esError, "Server '%s:%d' is not available!", {fHost, fPort});
  } catch (const EClientError&) {
    if (fTCPConnection) fTCPConnection->Disconnect(false);
    throw;
  }
  if (fOnReconnect) fOnReconnect(this);
}

void TSocketClientConnection::ReadServerMessages() {
  if (fConnectionTerminated.load() || !fTCPConnection || !fTCPConnection->Connected()) return;
  fTCPConnection->SetReadTimeout(kConnectedReadTimeout);
  // Each message is one JSON object; several may wait: each goes on its own. A byte that does
  // not open one belongs to an answer, which the caller reads.
  while (fTCPConnection->InputBufferSize() > 0 && fTCPConnection->PeekByte() == '{') {
    const std::string text = fTCPConnection->ReadJSONText(kMaxServerMessageSize);
    if (text.empty()) return;
    TRef<TServerMessage> message = MakeRef<TServerMessage>();
    try {
      message->FromString(text);
    } catch (const Exception&) {
      // Whatever follows cannot be told apart: the connection goes, and a reconnect follows.
      fTCPConnection->Disconnect(false);
      throw EIdClosedSocket("A server message that is not one: " + text.substr(0, 64));
    }
    if (message->Type() == kForcedTermination) fKeepAlive.store(false);
    TOnSocketServerMessageEvent event;
    {
      std::lock_guard<std::mutex> guard(fEventSync);
      event = fOnServerMessage;
    }
    if (event) event(this, TRef<IServerMessage>(message.get()));
  }
}

void TSocketClientConnection::ProcessServerMessages() {
  std::lock_guard<std::mutex> guard(fRequestSync);
  if (!Connected()) return;
  try {
    ReadServerMessages();
  } catch (const EIdException&) {
  }
}

bool TSocketClientConnection::Attempts(TSocketRequest* request, TSocketResponse* response, bool reconnect) {
  for (int attempt = 1;; ++attempt) {
    try {
      if (!fTCPConnection || !fTCPConnection->Connected()) throw EIdNotConnected();
      ReadServerMessages();
      // A message read just now may have ended the session (its owner marks the connection).
      if (fConnectionTerminated.load()) throw TerminatedError();
      if (fTCPConnection->InputBufferSize() > 0 && fTCPConnection->PeekByte() != '{') {
        // Bytes of no request of ours (a message pushed just now is read with the answer): the
        // stream cannot be followed.
        fTCPConnection->Disconnect(false);
        throw EIdClosedSocket("Unexpected bytes from the server");
      }
      const TDateTime start = NowUTC();
      fServerTimeStart.store(start);
      response->SetServerTime(start);
      request->SetClientConnectionID(fClientConnectionID.load());
      request->SetServerConnectionID(fServerConnectionID.load());
      request->SetTCPConnection(fTCPConnection.get());
      response->SetTCPConnection(fTCPConnection.get());
      request->Send();
      const int32_t timeout = SocketTransferTimeout.load();
      fTCPConnection->SetReadTimeout(timeout);
      try {
        // A message the server pushed just before the answer comes first; a count never begins
        // with "{" (it would exceed any message's size).
        while (fTCPConnection->PeekByte() == '{') {
          ReadServerMessages();
          fTCPConnection->SetReadTimeout(timeout);
        }
        response->Receive(timeout);
      } catch (const EIdReadTimeout&) {
        // A late answer would be taken for the next request's: the connection goes.
        fTCPConnection->Disconnect(false);
        throw EClientError(kClassName, "PostRequest", -1, esError, "Server %s:%d did not answer within %d ms!",
                           {fHost, fPort, static_cast<int64_t>(timeout)});
      }
      fServerTime.store(response->GetServerTime());
      // The server stamps its record's identifiers on every answer; a login renews them.
      if (response->GetServerConnectionID() != 0 && response->GetClientConnectionID() != 0) {
        fServerConnectionID.store(response->GetServerConnectionID());
        fClientConnectionID.store(response->GetClientConnectionID());
      }
      TParameters* results = response->GetResults();
      if (!VarToBool(results->Value("success", Variant(true))))
        EBaseError::RaiseException(VarToStr(results->Value("error", Variant(std::string())))); 
      return true;
    } catch (const EIdException& error) {
      // The last attempt's failure is the call's: what it left in the response is no answer. No
      // reconnect follows it, so one request costs at most one reconnect (and one relogin by the
      // reconnect event); the next request reconnects when it finds the connection down.
      if (!reconnect || attempt >= 2)
        throw EClientError(kClassName, "PostRequest", -1, esError, "Request to server %s:%d failed: %s",
                           {fHost, fPort, error.Message()});
      try {
        Reconnect();
      } catch (const EClientError&) {
        if (!Connected())
          throw EClientError(kClassName, "PostRequest", -1, esError, "Server %s:%d is not available!", {fHost, fPort});
        // Connected again, so the reconnect event failed (a refused relogin): the request is not
        // sent again on a connection that is not logged in, and the caller learns why.
        throw;
      }
      if (!Connected())
        throw EClientError(kClassName, "PostRequest", -1, esError, "Server %s:%d is not available!", {fHost, fPort});
    }
  }
}

bool TSocketClientConnection::PostRequest(TSocketRequest* request, TSocketResponse* response, bool lock,
                                          bool reconnect) {
  if (TThreadTimer* timer = fKeepAliveTimer.get()) timer->SetIntervalElapsed(0);
  if (fConnectionTerminated.load()) throw TerminatedError();
  std::unique_lock<std::mutex> guard(fRequestSync, std::defer_lock);
  if (lock) guard.lock();
  try {
    return Attempts(request, response, reconnect);
  } catch (const EBaseError& error) {
    if (error.ErrorCode() != "159") throw;
    TOnSocketServerMessageEvent event;
    {
      std::lock_guard<std::mutex> events(fEventSync);
      event = fOnServerMessage;
    }
    if (event) event(this, TRef<IServerMessage>(MakeRef<TServerMessage>(kForcedTermination, error.Description()).get()));
    throw EAbort("Operation aborted");
  }
}

bool TSocketClientConnection::PostRequest(int32_t code, TParameters* parameters, TParameters* results, TStream* stream,
                                          bool encoded, int64_t transactionID, bool lock, bool retry) {
  TSocketRequest request(fTCPConnection.get(), fDiagnostics);
  TSocketResponse response(fTCPConnection.get(), fDiagnostics);
  request.SetRequestID(code);
  request.SetTransactionID(transactionID);
  if (parameters)
    for (int32_t i = 0; i < parameters->Count(); ++i) {
      TRef<IParameter> p = parameters->Get(i);
      request.AddParam(p->IParameter_GetName(), p->IParameter_GetValue());
    }
  if (stream) request.GetData()->Add(stream, encoded, false);
  const bool result = PostRequest(&request, &response, lock, retry);
  if (results) {
    TParameters* answer = response.GetResults();
    for (int32_t i = 0; i < answer->Count(); ++i) {
      TRef<IParameter> p = answer->Get(i);
      results->Add(p->IParameter_GetName(), p->IParameter_GetValue());
    }
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Timers

void TSocketClientConnection::SetKeepAlive(bool value) {
  fKeepAlive.store(value);
  if (Connected()) UpdateTimers();
}

void TSocketClientConnection::SetEnableServerMessages(bool value) {
  fEnableServerMessages.store(value);
  if (Connected()) UpdateTimers();
}

void TSocketClientConnection::UpdateTimers() {
  if (fKeepAlive.load() && !fKeepAliveTimer) {
    fKeepAliveTimer = std::make_unique<TThreadTimer>();
    fKeepAliveTimer->SetInterval(fKeepAliveInterval);
    fKeepAliveTimer->SetCheckInterval(static_cast<int32_t>(std::min<uint32_t>(100, std::max<uint32_t>(1, fKeepAliveInterval / 10))));
    fKeepAliveTimer->SetOnTimer([this](TThreadTimer*) { KeepAliveTick(); });
    fKeepAliveTimer->SetEnabled(true);
  } else if (!fKeepAlive.load() && fKeepAliveTimer) {
    fKeepAliveTimer.reset();
  }
  if (fEnableServerMessages.load() && !fServerMessagesTimer) {
    fServerMessagesTimer = std::make_unique<TThreadTimer>();
    fServerMessagesTimer->SetInterval(fServerMessagesInterval);
    fServerMessagesTimer->SetCheckInterval(
        static_cast<int32_t>(std::min<uint32_t>(100, std::max<uint32_t>(1, fServerMessagesInterval / 10))));
    fServerMessagesTimer->SetOnTimer([this](TThreadTimer*) { ServerMessagesTick(); });
    fServerMessagesTimer->SetEnabled(true);
  } else if (!fEnableServerMessages.load() && fServerMessagesTimer) {
    fServerMessagesTimer.reset();
  }
}

void TSocketClientConnection::KeepAliveTick() {
  // A forced termination switched keep-alive off.
  if (!fKeepAlive.load() || fServerConnectionID.load() == 0) return;
  try {
    PostRequest(220, nullptr, nullptr, nullptr, false, 0, true);
  } catch (...) {
  }
}

void TSocketClientConnection::ServerMessagesTick() {
  try {
    ProcessServerMessages();
  } catch (...) {
  }
}

}  // namespace kestrova
