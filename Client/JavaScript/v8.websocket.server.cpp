// v8.websocket.server.cpp - module v8.websocket.server, the DevTools server over Boost.Asio:
// the listener, the connections (HTTP discovery or WebSocket, plain or TLS), the discovery
// answers and the checks of what a client sends.
//
// Threads: one I/O thread runs every handler; each connection's work stays on its strand.
// SendMessage comes from any thread and posts to the connection. The connection list and the
// announced host and port are guarded by Impl::lock; Activate, Deactivate and InitSSL by
// Impl::lifecycle.
#include "v8.websocket.server.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <deque>
#include <list>
#include <optional>
#include <thread>

#include "Common.Classes.Base.h"
#include "Common.Log.h"
#include "Common.Rtl.Format.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Process.h"
#include "Common.Utils.Text.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace kestrova {

namespace {

constexpr auto kRequestTime = std::chrono::seconds(10);  // TLS handshake and request head
constexpr auto kIdleTime = std::chrono::seconds(30);     // a quiet WebSocket is pinged after this
constexpr auto kWriteTime = std::chrono::seconds(30);    // one write to a client that does not read
constexpr auto kLingerTime = std::chrono::seconds(2);    // for the client to close after the answer
constexpr size_t kMaxRequestHead = 8192;
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxQueued = size_t{64} << 20;  // bytes waiting for a client that does not read

constexpr char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

//! What a Host header value tells: 0 when it names the loopback interface, else the status to
//! refuse it with; the host (with brackets for IPv6) and the port when one was given.
struct THostCheck {
  int32_t status = 0;
  std::string host;
  int32_t port = -1;
};

THostCheck CheckHost(std::string_view value) {
  value = TrimChars(value, kSpaceTab);
  THostCheck check;
  std::string_view name = value, port;
  bool hasPort = false;
  if (value.starts_with('[')) {
    const size_t close = value.find(']');
    if (close == std::string_view::npos) return {400, {}, -1};
    name = value.substr(0, close + 1);
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return {400, {}, -1};
      port = rest.substr(1);
      hasPort = true;
    }
  } else if (const size_t colon = value.find(':'); colon != std::string_view::npos) {
    name = value.substr(0, colon);
    port = value.substr(colon + 1);
    hasPort = true;
  }
  if (hasPort) {
    if (port.empty() || port.size() > 5) return {400, {}, -1};
    int32_t n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return {400, {}, -1};
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return {400, {}, -1};
    check.port = n;
  }
  // Only loopback names: a web page that rebinds its own name to this address is refused.
  if (!(AnsiSameText(name, "localhost") || name == "127.0.0.1" || name == "[::1]")) return {403, {}, -1};
  check.host = std::string(name);
  return check;
}

// A DevTools front end opened by the browser itself; pages of web sites have other origins.
bool IsDevToolsOrigin(std::string_view origin) {
  return origin.starts_with("devtools://") || origin.starts_with("chrome-devtools://");
}

struct TAnswer {
  int32_t status;
  std::string contentType;
  std::string body;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connections

//! What the server keeps of a connection, whatever its stream.
class IWebSocketConnection {
public:
  virtual ~IWebSocketConnection() = default;
  //! Queues a frame for the client (any thread).
  virtual void Send(std::string frame) = 0;
  //! Ends the connection (any thread).
  virtual void Close() = 0;

  int32_t fSessionId = 0;
  void* fDebugger = nullptr;
  std::atomic<int32_t> fPhase{-1};  //!< -1 while it speaks HTTP, 1 once upgraded, 0 once its session ended
};

struct TWebSocketServer::Impl {
  explicit Impl(TWebSocketServer* server) : owner(server) {}

  void Accept();
  void Remove(IWebSocketConnection* connection);
  //! Activate and Deactivate with the lifecycle lock held.
  void Start();
  void Stop();
  //! The discovery answer to a request line, with the host and port it announces.
  TAnswer Discovery(const std::string& requestLine, const std::string& host, int32_t port) const;

  TWebSocketServer* owner;
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::atomic<uint64_t> threadId{0};
  std::unique_ptr<tcp::acceptor> acceptor;
  bool accepting = false;  // the I/O thread only
  std::unique_ptr<asio::ssl::context> tls;

  mutable std::mutex lock;
  std::list<std::shared_ptr<IWebSocketConnection>> connections;
  std::string host = "localhost";
  int32_t port = 9222;
  bool active = false;
  uint16_t boundPort = 0;

  std::mutex lifecycle;
};

template <class Stream>
class TWebSocketConnection final : public IWebSocketConnection,
                                   public std::enable_shared_from_this<TWebSocketConnection<Stream>> {
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

public:
  TWebSocketConnection(TWebSocketServer* server, tcp::socket socket, asio::ssl::context* tls)
      : fServer(server), fStream(MakeStream(std::move(socket), tls)), fTimer(fStream.get_executor()),
        fWriteTimer(fStream.get_executor()), fBuffer(kMaxRequestHead + kReadChunk), fReader(server->_maxMessage) {}

  void Start() {
    asio::post(fStream.get_executor(), [self = this->shared_from_this()] {
      if (self->fFinished) return;  // closed before it began
      if constexpr (kTls) {
        self->Arm(Wait::Request);
        self->fStream.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
          if (self->fFinished) return;
          if (ec) return self->Finish();
          self->ReadRequest();
        });
      } else {
        self->ReadRequest();
      }
    });
  }

  void Send(std::string frame) override {
    asio::post(fStream.get_executor(),
               [self = this->shared_from_this(), frame = std::move(frame)]() mutable { self->Queue(std::move(frame)); });
  }

  void Close() override {
    asio::post(fStream.get_executor(), [self = this->shared_from_this()] { self->Finish(); });
  }

private:
  enum class Wait { None, Request, Idle, Linger };

  static Stream MakeStream(tcp::socket socket, asio::ssl::context* tls) {
    if constexpr (kTls) {
      return Stream(std::move(socket), *tls);
    } else {
      (void)tls;
      return socket;
    }
  }

  tcp::socket& Socket() {
    if constexpr (kTls) {
      return fStream.next_layer();
    } else {
      return fStream;
    }
  }

  // One timer for what the connection waits for: the request, the client's next frame, or its
  // close after the answer.
  void Arm(Wait what) {
    if (fFinished) return;
    fWaiting = what;
    fTimer.expires_after(what == Wait::Request ? kRequestTime : what == Wait::Idle ? kIdleTime : kLingerTime);
    fTimer.async_wait([self = this->shared_from_this(), what](beast::error_code ec) {
      if (ec || self->fFinished || self->fWaiting != what) return;
      if (what == Wait::Idle && !self->fAwaitingPong) {
        // A quiet client is asked whether it is still there; one that does not answer is gone.
        self->fAwaitingPong = true;
        self->Queue(WebSocketFrame(TWebSocketOpcode::Ping, {}));
        self->Arm(Wait::Idle);
        return;
      }
      self->Finish();
    });
  }

  void ReadRequest() {
    fParser.emplace();
    fParser->header_limit(kMaxRequestHead);
    fParser->body_limit(0);
    Arm(Wait::Request);
    http::async_read(fStream, fBuffer, *fParser, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (self->fFinished) return;
      if (!ec) return self->HandleRequest();
      if (ec == http::error::header_limit) return self->Answer({431, {}, {}});
      if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == asio::error::eof ||
          ec == asio::error::connection_reset)
        return self->Finish();
      self->Answer({400, {}, {}});
    });
  }

  void HandleRequest() {
    const auto& request = fParser->get();
    TWebSocketServer::Impl& impl = *fServer->fImpl;
    THostCheck host;
    if (auto it = request.find(http::field::host); it != request.end()) {
      host = CheckHost(std::string_view(it->value().data(), it->value().size()));
      if (host.status) return Answer({host.status, {}, {}});
    }
    if (auto it = request.find(http::field::origin);
        it != request.end() && !IsDevToolsOrigin(std::string_view(it->value().data(), it->value().size())))
      return Answer({403, {}, {}});

    const std::string target(request.target());
    auto key = request.find(http::field::sec_websocket_key);
    if (beast::iequals(request[http::field::upgrade], "websocket") && key != request.end()) {
      if (target != "/" + fServer->_targetId) return Answer({404, {}, {}});
      Queue("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
            TWebSocketServer::WebSocketAccept(std::string(key->value())) + "\r\n\r\n");
      fPhase = 1;
      try {
        fServer->DoConnectionUpgraded(fDebugger, fSessionId);
      } catch (const std::exception& e) {
        Log()->LogError("A DevTools connection handler failed", e.what());
      }
      // Frames the client sent right behind its request are in the buffer already.
      const auto rest = fBuffer.data();
      fReader.Feed(std::string_view(static_cast<const char*>(rest.data()), rest.size()));
      fBuffer.consume(fBuffer.size());
      TakeFrames();
      if (!fClosing) ReadFrames();
      return;
    }

    std::string announcedHost;
    int32_t announcedPort;
    {
      std::lock_guard lock(impl.lock);
      if (!host.host.empty()) {
        impl.host = host.host;
        impl.port = host.port >= 0 ? host.port : impl.boundPort;
      }
      announcedHost = impl.host;
      announcedPort = impl.port;
    }
    Answer(impl.Discovery(std::string(request.method_string()) + " " + target, announcedHost, announcedPort));
  }

  void Answer(const TAnswer& answer) {
    Queue(TWebSocketServer::WebResponse(answer.status, answer.contentType, answer.body));
    fClosing = true;
    fCloseAfterWrite = true;
  }

  void ReadFrames() {
    Arm(Wait::Idle);
    fStream.async_read_some(asio::buffer(fChunk), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
      if (self->fFinished) return;
      if (ec) return self->Finish();
      self->fAwaitingPong = false;
      self->fReader.Feed(std::string_view(self->fChunk.data(), n));
      self->TakeFrames();
      if (!self->fClosing) self->ReadFrames();
    });
  }

  void TakeFrames() {
    try {
      TWebSocketEvent event;
      while (!fClosing && !fFinished && fReader.Next(event)) {
        switch (event.fKind) {
          case TWebSocketEvent::Kind::Message:
            try {
              fServer->DoMessage(fDebugger, fSessionId, event.fPayload);
            } catch (const std::exception& e) {
              Log()->LogError("A DevTools message handler failed", e.what());
            }
            break;
          case TWebSocketEvent::Kind::Ping:
            Queue(WebSocketFrame(TWebSocketOpcode::Pong, event.fPayload));
            break;
          case TWebSocketEvent::Kind::Pong:
            break;
          case TWebSocketEvent::Kind::Close:
            // The closing handshake: the client's status comes back, then the connection ends
            // (the client sends nothing after its close frame, so nothing is waited for).
            Queue(WebSocketCloseFrame(event.fCloseCode == kWebSocketCloseNoStatus ? kWebSocketCloseNormal
                                                                                   : event.fCloseCode));
            fClosing = true;
            fCloseAfterWrite = true;
            fClientClosed = true;
            break;
        }
      }
    } catch (const EWebSocketError& e) {
      Log()->LogInfo("A DevTools connection is closed: " + e.Message());
      Queue(WebSocketCloseFrame(e.CloseCode(), e.Message()));
      fClosing = true;
      fCloseAfterWrite = true;
    }
  }

  void Queue(std::string bytes) {
    if (fFinished || fShutDown) return;
    fQueued += bytes.size();
    if (fQueued > kMaxQueued) {
      Log()->LogInfo("A DevTools client that does not read is disconnected");
      return Finish();
    }
    fOut.push_back(std::move(bytes));
    if (!fWriting) WriteNext();
  }

  void WriteNext() {
    if (fOut.empty()) {
      fWriting = false;
      if (fCloseAfterWrite) ShutDown();
      return;
    }
    fWriting = true;
    fWriteTimer.expires_after(kWriteTime);
    fWriteTimer.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec && !self->fFinished) self->Finish();
    });
    asio::async_write(fStream, asio::buffer(fOut.front()), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->fWriteTimer.cancel();
      if (self->fFinished) return;
      if (ec) return self->Finish();
      self->fQueued -= self->fOut.front().size();
      self->fOut.pop_front();
      self->WriteNext();
    });
  }

  // After the last write the session is over; the client gets a moment to close its side, so
  // that what was sent is not lost to a reset.
  void ShutDown() {
    if (fShutDown) return;
    fShutDown = true;
    EndSession();
    if (fClientClosed) {
      beast::error_code ignored;
      Socket().shutdown(tcp::socket::shutdown_send, ignored);
      return Finish();
    }
    Arm(Wait::Linger);
    if constexpr (kTls) {
      fStream.async_shutdown([self = this->shared_from_this()](beast::error_code) {
        if (!self->fFinished) self->Finish();
      });
    } else {
      beast::error_code ignored;
      fStream.shutdown(tcp::socket::shutdown_send, ignored);
      Linger();
    }
  }

  void Linger() {
    fStream.async_read_some(asio::buffer(fChunk), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (self->fFinished) return;
      if (ec) return self->Finish();
      self->Linger();
    });
  }

  // Once: messages no longer reach the connection, then its disconnect step runs.
  void EndSession() {
    const int32_t phase = fPhase.exchange(0);
    if (phase != 1) return;
    try {
      fServer->DoDisconnect(fDebugger, fSessionId);
    } catch (const std::exception& e) {
      Log()->LogError("A DevTools disconnect handler failed", e.what());
    }
  }

  // Once: the socket closes and the connection leaves the list.
  void Finish() {
    if (fFinished) return;
    fFinished = true;
    fWaiting = Wait::None;
    fTimer.cancel();
    fWriteTimer.cancel();
    beast::error_code ignored;
    Socket().close(ignored);
    EndSession();
    fServer->fImpl->Remove(this);
  }

  TWebSocketServer* fServer;
  Stream fStream;
  asio::steady_timer fTimer;
  asio::steady_timer fWriteTimer;
  beast::flat_buffer fBuffer;
  std::optional<http::request_parser<http::empty_body>> fParser;
  TWebSocketFrameReader fReader;
  std::array<char, kReadChunk> fChunk{};
  std::deque<std::string> fOut;
  size_t fQueued = 0;
  Wait fWaiting = Wait::None;
  bool fWriting = false;
  bool fClosing = false;        // nothing more is read
  bool fCloseAfterWrite = false;
  bool fShutDown = false;
  bool fClientClosed = false;  // the client sent its close frame
  bool fFinished = false;
  bool fAwaitingPong = false;
};

void TWebSocketServer::Impl::Accept() {
  acceptor->async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (!accepting || !acceptor->is_open()) return;
    if (ec) {
      // A failed accept (out of descriptors, say) loses that connection, not the listener.
      Log()->LogInfo("The DevTools server could not accept a connection: " + ec.message());
      return Accept();
    }
    // A child process must not keep a connection open after the server closed it.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    std::shared_ptr<IWebSocketConnection> connection;
    std::function<void()> start;
    if (tls) {
      auto c = std::make_shared<TWebSocketConnection<asio::ssl::stream<tcp::socket>>>(owner, std::move(socket), tls.get());
      start = [c] { c->Start(); };
      connection = c;
    } else {
      auto c = std::make_shared<TWebSocketConnection<tcp::socket>>(owner, std::move(socket), nullptr);
      start = [c] { c->Start(); };
      connection = c;
    }
    connection->fSessionId = ++TWebSocketServer::_session_id;
    try {
      connection->fDebugger = owner->DoConnect(connection->fSessionId);
    } catch (const std::exception& e) {
      Log()->LogError("A DevTools connect handler failed", e.what());
    }
    {
      std::lock_guard guard(lock);
      connections.push_back(connection);
    }
    start();
    Accept();
  });
}

void TWebSocketServer::Impl::Remove(IWebSocketConnection* connection) {
  std::lock_guard guard(lock);
  connections.remove_if([connection](const auto& c) { return c.get() == connection; });
}

TAnswer TWebSocketServer::Impl::Discovery(const std::string& line, const std::string& announcedHost,
                                          int32_t announcedPort) const {
  static constexpr char kJson[] = "application/json; charset=UTF-8";
  static constexpr char kText[] = "text/plain; charset=UTF-8";
  if (line.starts_with("GET /json/version")) {
    std::string body = "{\r\n  \"Browser\": \"Kestrova/v$VERSION, V8 $VERSION\",\r\n  \"Protocol-Version\": \"1.1\"\r\n}\r\n";
    return {200, kJson, ReplaceAll(std::move(body), "$VERSION", owner->_v8Version)};
  }
  if (line.starts_with("GET /json/activate/")) return {200, kText, "Target activated"};
  if (line.starts_with("GET /json/close/")) return {200, kText, "Target is closing"};
  if (line.starts_with("GET /json/new?") || line.starts_with("GET /json/protocol")) return {501, {}, {}};
  if (line.starts_with("GET /json/list") || line.starts_with("GET /json")) {
    std::string body =
        "[ {\r\n"
        "    \"id\": \"$TARGET_ID\",\r\n"
        "    \"type\": \"node\",\r\n"
        "    \"description\": \"Kestrova runtime\",\r\n"
        "    \"url\": \"file://$MODUL\",\r\n"
        "    \"devtoolsFrontendUrl\": \"devtools://devtools/bundled/js_app.html?experiments=true&v8only=true&ws=$HOST:$PORT/$TARGET_ID\",\r\n"
        "    \"devtoolsFrontendUrlCompat\": \"devtools://devtools/bundled/inspector.html?experiments=true&v8only=true&ws=$HOST:$PORT/$TARGET_ID\",\r\n"
        "    \"webSocketDebuggerUrl\": \"ws://$HOST:$PORT/$TARGET_ID\"\r\n"
        "} ]";
    body = ReplaceAll(std::move(body), "$TARGET_ID", owner->_targetId);
    body = ReplaceAll(std::move(body), "$HOST", announcedHost);
    body = ReplaceAll(std::move(body), "$PORT", std::to_string(announcedPort));
    return {200, kJson, ReplaceAll(std::move(body), "$MODUL", owner->_js_module)};
  }
  return {404, {}, {}};
}

// ---------------------------------------------------------------------------------------------
// TWebSocketServer

std::atomic<int32_t> TWebSocketServer::_session_id{0};

TWebSocketServer::TWebSocketServer() : fImpl(std::make_unique<Impl>(this)) {
  // A random identifier per server: a page or process that did not ask the discovery cannot
  // guess the WebSocket path.
  const std::string g = NewGuid();
  _targetId = g.substr(0, 8) + "-" + g.substr(8, 4) + "-" + g.substr(12, 4) + "-" + g.substr(16, 4) + "-" + g.substr(20);
}

TWebSocketServer::~TWebSocketServer() { DeactivateQuietly(); }

void TWebSocketServer::DeactivateQuietly() noexcept {
  try {
    Deactivate();
  } catch (const std::exception& e) {
    Log()->LogError("The DevTools server could not be stopped", e.what());
  }
}

void TWebSocketServer::InitSSL(const std::string& certificateFile, const std::string& privateKeyFile) {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  try {
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
    if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1)
      throw Exception("TLS 1.2 cannot be required");
    context->use_certificate_chain_file(certificateFile);
    context->use_private_key_file(privateKeyFile, asio::ssl::context::pem);
  } catch (const boost::system::system_error& e) {
    throw Exception(Format("The DevTools server cannot use the certificate %s with the key %s: %s",
                           {certificateFile, privateKeyFile, std::string(e.what())}));
  }
  std::lock_guard lifecycle(fImpl->lifecycle);
  // Another kind of stream means a new listener: the connections made so far close.
  const bool wasActive = fImpl->thread.joinable();
  if (wasActive) fImpl->Stop();
  fImpl->tls = std::move(context);
  if (wasActive) fImpl->Start();
}

void TWebSocketServer::Activate() {
  std::lock_guard lifecycle(fImpl->lifecycle);
  if (!fImpl->thread.joinable()) fImpl->Start();
}

void TWebSocketServer::Deactivate() {
  std::lock_guard lifecycle(fImpl->lifecycle);
  if (fImpl->thread.joinable()) fImpl->Stop();
}

void TWebSocketServer::Impl::Start() {
  auto listener = std::make_unique<tcp::acceptor>(io);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(owner->_defaultPort));
  beast::error_code ec;
  // Made close-on-exec from the start: a child process (a worker, a script's command) that kept
  // the listener would keep the port taken after the server let it go.
  if (int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); fd < 0) {
    ec.assign(errno, boost::system::system_category());
  } else {
    listener->assign(endpoint.protocol(), fd, ec);
    if (ec) ::close(fd);
  }
  if (!ec) listener->set_option(asio::socket_base::reuse_address(true), ec);
  // A process forked just now still holds the listener of a moment ago until it executes its
  // program: the port comes free soon after.
  for (int attempt = 0; !ec; ++attempt) {
    listener->bind(endpoint, ec);
    if (ec != asio::error::address_in_use || attempt == 20) break;
    ec.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    throw EOSError(
        Format("The DevTools server cannot listen on 127.0.0.1:%d: %s", {owner->_defaultPort, ec.message()}));
  {
    std::lock_guard guard(lock);
    boundPort = listener->local_endpoint().port();
    active = true;
  }
  acceptor = std::move(listener);
  io.restart();
  work.emplace(io.get_executor());
  asio::post(io, [this] {
    accepting = true;
    Accept();
  });
  thread = std::thread([this] {
    SetThreadName("DevTools");
    threadId = CurrentThreadId();
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        Log()->LogError("The DevTools server's thread met an error", e.what());
      }
    }
  });
}

void TWebSocketServer::Impl::Stop() {
  if (threadId == CurrentThreadId()) throw Exception("The DevTools server cannot be stopped from its own thread");
  asio::post(io, [this] {
    accepting = false;
    beast::error_code ignored;
    acceptor->close(ignored);
    std::list<std::shared_ptr<IWebSocketConnection>> open;
    {
      std::lock_guard guard(lock);
      open = connections;
    }
    for (auto& c : open) c->Close();
  });
  // The thread ends when the last connection has run its disconnect step.
  work.reset();
  thread.join();
  threadId = 0;
  acceptor.reset();
  std::lock_guard guard(lock);
  connections.clear();
  active = false;
  boundPort = 0;
}

bool TWebSocketServer::Active() const {
  std::lock_guard guard(fImpl->lock);
  return fImpl->active;
}

uint16_t TWebSocketServer::BoundPort() const {
  std::lock_guard guard(fImpl->lock);
  return fImpl->boundPort;
}

std::pair<std::string, int32_t> TWebSocketServer::Announced() const {
  std::lock_guard guard(fImpl->lock);
  return {fImpl->host, fImpl->port};
}

void TWebSocketServer::SendMessage(const void* debugger, int32_t sessionId, const std::string& message) {
  std::string frame = WebSocketFrame(TWebSocketOpcode::Text, message);
  std::lock_guard guard(fImpl->lock);
  for (auto& c : fImpl->connections) {
    if (c->fDebugger == debugger && c->fSessionId == sessionId && c->fPhase == 1) {
      c->Send(std::move(frame));
      return;
    }
  }
}

std::string TWebSocketServer::WebResponse(int32_t statusCode, const std::string& contentType, const std::string& body) {
  std::string head = "HTTP/1.0 " + std::to_string(statusCode) + " " + SetResponseNo(statusCode) + "\r\n";
  if (!contentType.empty()) head += "Content-Type: " + contentType + "\r\n";
  if (!body.empty()) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Cache-Control: no-cache\r\n\r\n";
  return head + body;
}

std::string TWebSocketServer::SetResponseNo(int32_t statusCode) {
  switch (statusCode) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return "Unknown Response Code";
  }
}

std::string TWebSocketServer::WebSocketAccept(const std::string& key) {
  const std::string text = key + kWebSocketGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1)
    throw Exception("SHA-1 is not available");
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), size), 0);
}

void* TWebSocketServer::DoConnect(int32_t) { return nullptr; }
void TWebSocketServer::DoConnectionUpgraded(void*, int32_t) {}
void TWebSocketServer::DoMessage(void*, int32_t, const std::string&) {}
void TWebSocketServer::DoDisconnect(void*, int32_t) {}

}  // namespace kestrova
