// v8.websocket.client.cpp - module v8.websocket.client over Boost.Asio and OpenSSL.
//
// Threads: each client has one I/O thread, started by its first Connect, that runs every socket
// operation; it runs no code of the host's. The other threads (the host's, the frame reader and
// the heartbeat of each connection, the senders of WriteTextSync) hand an operation to it and wait
// for its outcome, bounded by a time-out that closes the socket when it passes. The client's state
// lives in Impl, which the reader, the heartbeat and the senders share with the client object, so
// a handler may destroy the client from any of them.
//
// Locks: writeLock (writes and Close) may be held while any other is taken, and syncLock while a
// connection's lock is; no other lock is held while another is taken. No handler runs under a
// lock except the reply predicate of WriteTextSync, which runs under syncLock.
#include "v8.websocket.client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "Common.Log.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Process.h"
#include "Common.Utils.Text.h"
#include "v8.websocket.client.Frames.h"
#include "v8.websocket.server.h"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

namespace kestrova {

namespace {

constexpr size_t kMaxHandshakeAnswer = 8192;
constexpr size_t kReadChunk = 64 * 1024;
constexpr auto kHeartBeatStep = 500ms;
constexpr auto kCloseLinger = 200ms;

const char kNotConnected[] = "Not Connected";
const char kNotUpgraded[] = "URL is not from an valid websocket server, not a valid response header found";
const char kWrongAccept[] = "Unexpected return key on Sec-WebSocket-Accept in handshake";

bool IsIPAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

//! The parts of a URL the client uses.
struct TURL {
  std::string scheme;
  std::string host;  // without the brackets of an IPv6 address
  std::string port;  // as written; empty when the URL has none
  std::string path;  // the path with its document, without the query and the fragment
  bool bracketed = false;
};

TURL ParseURL(const std::string& url) {
  TURL parts;
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos || schemeEnd == 0)
    throw EArgumentException("The URL \"" + url + "\" names no scheme (ws, wss, http or https)");
  parts.scheme = url.substr(0, schemeEnd);
  const std::string scheme = LowerCaseFirstChar(parts.scheme, true);
  if (scheme != "ws" && scheme != "wss" && scheme != "http" && scheme != "https")
    throw EArgumentException("The URL \"" + url + "\" has the scheme \"" + parts.scheme +
                             "\", not ws, wss, http or https");
  const size_t start = schemeEnd + 3;
  const size_t authorityEnd = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - start);
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string::npos) throw EArgumentException("The URL \"" + url + "\" has an unclosed IPv6 address");
    parts.host = authority.substr(1, close - 1);
    parts.bracketed = true;
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') throw EArgumentException("The URL \"" + url + "\" has no port after its address");
      parts.port = authority.substr(close + 2);
    }
  } else if (const size_t colon = authority.find(':'); colon != std::string::npos) {
    parts.host = authority.substr(0, colon);
    parts.port = authority.substr(colon + 1);
  } else {
    parts.host = authority;
  }
  if (parts.host.empty()) throw EArgumentException("The URL \"" + url + "\" names no host");
  if (authorityEnd != std::string::npos) {
    const size_t pathEnd = url.find_first_of("?#", authorityEnd);
    parts.path = url.substr(authorityEnd, pathEnd == std::string::npos ? std::string::npos : pathEnd - authorityEnd);
  }
  return parts;
}

//! The value of the first header line of the name (without regard to case), without blanks
//! around it; empty when there is none.
std::string HeaderValue(const std::vector<std::string>& lines, std::string_view name) {
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    if (AnsiSameText(TrimChars(std::string_view(lines[i]).substr(0, colon), kSpaceTabLineEnd), name))
      return std::string(TrimChars(std::string_view(lines[i]).substr(colon + 1), kSpaceTabLineEnd));
  }
  return {};
}

int32_t PortNumber(const std::string& text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    throw EConvertError("'" + text + "' is not a valid integer value");
  if (number < 1 || number > 65535) throw EArgumentException("Invalid port " + text);
  return static_cast<int32_t>(number);
}

[[noreturn]] void RaiseBadBit(int32_t bit) {
  throw EArgumentOutOfRangeException("The bit number " + std::to_string(bit) + " is outside 0 to 31");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// One connection

namespace {

//! A connection's socket and state. The socket and the TLS stream are used on the I/O thread only.
struct TWebSocketClientConnection {
  TWebSocketClientConnection(asio::io_context& io, std::shared_ptr<ssl::context> context)
      : tlsContext(std::move(context)), socket(io) {
    if (tlsContext) tls = std::make_unique<ssl::stream<tcp::socket&>>(socket, *tlsContext);
  }

  template <class Buffers, class Handler>
  void AsyncReadSome(const Buffers& buffers, Handler&& handler) {
    if (tls) tls->async_read_some(buffers, std::forward<Handler>(handler));
    else socket.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  void AsyncWrite(const Buffers& buffers, Handler&& handler) {
    if (tls) asio::async_write(*tls, buffers, std::forward<Handler>(handler));
    else asio::async_write(socket, buffers, std::forward<Handler>(handler));
  }

  //! Open and not ended by the server or a failure.
  bool Alive() {
    std::lock_guard guard(lock);
    return open && !broken;
  }
  bool Open() {
    std::lock_guard guard(lock);
    return open;
  }

  std::shared_ptr<ssl::context> tlsContext;
  tcp::socket socket;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;

  std::mutex lock;
  std::condition_variable changed;  // open, broken, closeReceived
  bool open = false;                // from the TCP connection until the disconnect
  bool broken = false;              // the server ended the stream, or an operation on it failed
  bool closeReceived = false;       // the server's close frame came
  std::atomic<bool> closeSent{false};
  std::atomic<bool> upgraded{false};
  bool answerRead = false;          // ReadFromWebSocket ran
  bool heartBeatStarted = false;

  std::string afterAnswer;  // bytes that came behind the handshake answer: the first frames
  std::thread reader;
  std::thread heartBeat;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The client's state

struct TWebSocketClient::Impl : std::enable_shared_from_this<Impl> {
  //! One WriteTextSync: its predicate and what came of it.
  struct TSyncCall {
    std::function<bool(const std::string&)> predicate;
    std::shared_ptr<TWebSocketClientConnection> connection;
    bool replied = false;
    bool sent = false;
    std::exception_ptr error;
  };

  struct THandlers {
    TSWSCDataEvent onData, onConnectionData, onPing;
    TSWSCErrorEvent onError;
    TNotifyEvent onHeartBeat, onUpgrade, onDisconnected;
  };

  explicit Impl(TWebSocketClient* client) : owner(client) {}
  ~Impl() {
    connection.reset();
    StopIO();
  }

  // ---- events
  template <class H>
  std::pair<H, TObject*> Take(H THandlers::*member) {
    std::lock_guard guard(handlersLock);
    return {handlers.*member, owner};
  }
  template <class H, class... A>
  void Fire(H THandlers::*member, A&&... args) {
    auto [handler, sender] = Take(member);
    if (handler && sender) handler(sender, std::forward<A>(args)...);
  }

  // ---- the I/O thread
  void StartIO();
  void StopIO();
  bool Post(std::function<void()> work);
  template <class Start>
  error_code Run(const std::shared_ptr<TWebSocketClientConnection>& c, int32_t timeoutMs, size_t& count, Start&& start);

  // ---- connections
  std::shared_ptr<TWebSocketClientConnection> Current() {
    std::lock_guard guard(stateLock);
    return connection;
  }
  //! Connects to the URL; the request target and the Host value of the handshake.
  std::pair<std::string, std::string> Open(const std::string& url);
  bool Disconnect(const std::shared_ptr<TWebSocketClientConnection>& c);
  void MarkBroken(const std::shared_ptr<TWebSocketClientConnection>& c);
  void Release(const std::shared_ptr<TWebSocketClientConnection>& c);
  void WriteLocked(const std::shared_ptr<TWebSocketClientConnection>& c, const std::string& bytes);
  void Write(const std::shared_ptr<TWebSocketClientConnection>& c, const std::string& bytes);
  void SendCloseLocked(const std::shared_ptr<TWebSocketClientConnection>& c);
  void Close(const std::shared_ptr<TWebSocketClientConnection>& c);
  void FinishClose(const std::shared_ptr<TWebSocketClientConnection>& c);
  void Failure(const std::shared_ptr<TWebSocketClientConnection>& c, const std::exception& error);
  void ReadAnswer(TWebSocketClient& client);
  void StartReader(const std::shared_ptr<TWebSocketClientConnection>& c);
  void ReaderLoop(const std::shared_ptr<TWebSocketClientConnection>& c);
  bool TakeFrame(const std::shared_ptr<TWebSocketClientConnection>& c, TWebSocketServerFrame& frame);
  void HeartBeatLoop(const std::shared_ptr<TWebSocketClientConnection>& c);
  void NoteReply(const std::string& payload);
  void Shutdown();

  // First: the I/O context outlives every socket of the client's connections.
  std::mutex ioLock;
  bool ioRunning = false;
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread ioThread;

  TWebSocketClient* owner;  // null once the client is destroyed (under handlersLock)
  mutable std::mutex handlersLock;
  THandlers handlers;

  std::atomic<int32_t> heartBeatInterval{30000};
  std::atomic<bool> autoCreateHandler{false};
  std::atomic<int32_t> readTimeout{0};
  std::atomic<int32_t> connectTimeout{10000};
  std::atomic<int32_t> writeTimeout{30000};
  std::atomic<int32_t> handshakeTimeout{10000};
  std::atomic<int32_t> syncReplyTimeout{30000};
  std::atomic<size_t> maxFrameSize{kWebSocketMaxMessage};

  mutable std::mutex stateLock;
  std::string url, host;
  int32_t port = 0;
  TWebSocketTLSHandler* ioHandler = nullptr;
  std::unique_ptr<TWebSocketTLSHandler> ownHandler;
  std::string expectedAccept;

  std::mutex writeLock;

  std::mutex syncCallLock;  // one WriteTextSync waits at a time
  std::mutex syncLock;
  std::condition_variable syncChanged;
  std::shared_ptr<TSyncCall> syncCall;

  std::shared_ptr<TWebSocketClientConnection> connection;
};

void TWebSocketClient::Impl::StartIO() {
  std::lock_guard guard(ioLock);
  if (ioRunning) return;
  io.restart();
  work.emplace(io.get_executor());
  ioThread = std::thread([this] {
    SetThreadName("WebSocket I/O");
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        Log()->LogError("The WebSocket client's I/O thread met an error", e.what());
      }
    }
  });
  ioRunning = true;
}

// Work posted before this still runs: the thread ends when every operation has completed.
void TWebSocketClient::Impl::StopIO() {
  {
    std::lock_guard guard(ioLock);
    if (!ioRunning) return;
    ioRunning = false;
  }
  work.reset();
  if (ioThread.get_id() == std::this_thread::get_id()) ioThread.detach();
  else ioThread.join();
}

bool TWebSocketClient::Impl::Post(std::function<void()> task) {
  std::lock_guard guard(ioLock);
  if (!ioRunning) return false;
  asio::post(io, std::move(task));
  return true;
}

// Starts an operation on the I/O thread (start gets the completion handler) and waits for it,
// at most timeoutMs (0 or less: without limit). When the time passes, the socket is closed, which
// ends the operation; the result is then timed_out. Returns only once the operation completed,
// so its buffers may live on the caller's stack.
template <class Start>
error_code TWebSocketClient::Impl::Run(const std::shared_ptr<TWebSocketClientConnection>& c, int32_t timeoutMs,
                                       size_t& count, Start&& start) {
  struct TWait {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    error_code ec;
    size_t count = 0;
  };
  auto wait = std::make_shared<TWait>();
  std::function<void(const error_code&, size_t)> complete = [wait](const error_code& ec, size_t n) {
    std::lock_guard guard(wait->lock);
    wait->finished = true;
    wait->ec = ec;
    wait->count = n;
    wait->done.notify_all();
  };
  if (!Post([&start, complete] { start(complete); })) return asio::error::not_connected;
  std::unique_lock guard(wait->lock);
  bool timedOut = false;
  if (timeoutMs > 0) {
    timedOut = !wait->done.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return wait->finished; });
  } else {
    wait->done.wait(guard, [&] { return wait->finished; });
  }
  if (timedOut) {
    guard.unlock();
    MarkBroken(c);
    Post([c] {
      error_code ignored;
      c->socket.close(ignored);
    });
    guard.lock();
    wait->done.wait(guard, [&] { return wait->finished; });
    count = wait->count;
    return asio::error::timed_out;
  }
  count = wait->count;
  return wait->ec;
}

bool TWebSocketClient::Impl::Disconnect(const std::shared_ptr<TWebSocketClientConnection>& c) {
  if (!c) return false;
  {
    std::lock_guard guard(c->lock);
    if (!c->open) return false;
    c->open = false;
    c->changed.notify_all();
  }
  Post([c] {
    error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
  });
  std::lock_guard guard(syncLock);
  syncChanged.notify_all();
  return true;
}

void TWebSocketClient::Impl::MarkBroken(const std::shared_ptr<TWebSocketClientConnection>& c) {
  {
    std::lock_guard guard(c->lock);
    c->broken = true;
    c->changed.notify_all();
  }
  std::lock_guard guard(syncLock);
  syncChanged.notify_all();
}

// A connection that is replaced or whose client goes: closed without events, its threads ended.
void TWebSocketClient::Impl::Release(const std::shared_ptr<TWebSocketClientConnection>& c) {
  if (!c) return;
  Disconnect(c);
  for (std::thread* t : {&c->reader, &c->heartBeat}) {
    if (!t->joinable()) continue;
    // A handler of the connection's own thread replaces it or destroys the client: that
    // thread ends by itself once the handler returns.
    if (t->get_id() == std::this_thread::get_id()) t->detach();
    else t->join();
  }
}

std::pair<std::string, std::string> TWebSocketClient::Impl::Open(const std::string& text) {
  const TURL parts = ParseURL(text);
  {
    std::lock_guard guard(stateLock);
    url = text;
    host = parts.host;
  }
  const std::string scheme = LowerCaseFirstChar(parts.scheme, true);
  const bool secure = scheme == "wss" || scheme == "https";
  const int32_t number = parts.port.empty() ? (secure ? 443 : 80) : PortNumber(parts.port);
  bool verify = false;
  {
    std::lock_guard guard(stateLock);
    port = number;
    if (secure && !ioHandler) {
      if (!autoCreateHandler) throw Exception("Please, inform a TIdSSLIOHandlerSocketOpenSSL descendant");
      ownHandler = std::make_unique<TWebSocketTLSHandler>();
      ioHandler = ownHandler.get();
    }
    if (secure) verify = ioHandler->GetVerifyServerCertificate();
  }
  if (std::shared_ptr<TWebSocketClientConnection> old = Current(); old && old->Alive()) throw Exception("Already connected");

  // The connection before, ended by its server or a failure, goes now.
  std::shared_ptr<TWebSocketClientConnection> old;
  {
    std::lock_guard guard(stateLock);
    old = std::exchange(connection, nullptr);
  }
  Release(old);
  StartIO();

  std::shared_ptr<ssl::context> context;
  if (secure) {
    context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    if (verify) {
      context->set_default_verify_paths();
      context->set_verify_mode(ssl::verify_peer);
    } else {
      context->set_verify_mode(ssl::verify_none);
    }
  }
  auto c = std::make_shared<TWebSocketClientConnection>(io, context);
  const std::string where = parts.host + ":" + std::to_string(number);

  tcp::resolver resolver(io);
  error_code ec;
  const auto endpoints = resolver.resolve(parts.host, std::to_string(number), ec);
  if (ec) throw EOSError("Could not resolve " + parts.host + ": " + ec.message());
  size_t ignored = 0;
  for (const auto& entry : endpoints) {
    const tcp::endpoint endpoint = entry.endpoint();
    ec = Run(c, connectTimeout, ignored, [&](auto complete) {
      error_code failed;
      c->socket.close(failed);
      // Close-on-exec from the start: a child process must not keep the connection open.
      const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return complete(error_code(errno, boost::system::system_category()), 0);
      c->socket.assign(endpoint.protocol(), fd, failed);
      if (failed) {
        ::close(fd);
        return complete(failed, 0);
      }
      c->socket.async_connect(endpoint, [complete](const error_code& e) { complete(e, 0); });
    });
    if (!ec) break;
  }
  if (ec) {
    Post([c] {
      error_code failed;
      c->socket.close(failed);
    });
    throw EOSError("Could not connect to " + where + ": " + ec.message());
  }
  {
    std::lock_guard guard(c->lock);
    c->open = true;
    c->broken = false;  // an address tried before may have timed out
  }
  {
    std::lock_guard guard(stateLock);
    connection = c;
  }
  Post([c] {
    error_code failed;
    c->socket.set_option(tcp::no_delay(true), failed);
  });

  if (secure) {
    ec = Run(c, connectTimeout, ignored, [&](auto complete) {
      SSL* native = c->tls->native_handle();
      // The name for the server's choice of certificate (the macro SSL_set_tlsext_host_name, whose C
      // cast of the name the warnings refuse).
      if (!IsIPAddress(parts.host))
        SSL_ctrl(native, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(parts.host.c_str()));
      if (verify) {
        if (IsIPAddress(parts.host)) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), parts.host.c_str());
        else SSL_set1_host(native, parts.host.c_str());
      }
      c->tls->async_handshake(ssl::stream_base::client, [complete](const error_code& e) { complete(e, 0); });
    });
    if (ec) {
      Disconnect(c);
      std::string reason = ec.message();
      if (ec.category() == asio::error::get_ssl_category()) {
        char buffer[256];
        ERR_error_string_n(static_cast<unsigned long>(ec.value()), buffer, sizeof buffer);
        reason = buffer;
      }
      throw Exception("TLS negotiation with " + where + " failed: " + reason);
    }
  }
  std::string hostText = parts.bracketed ? "[" + parts.host + "]" : parts.host;
  if (!parts.port.empty()) hostText += ":" + std::to_string(number);
  return {parts.path.empty() ? std::string("/") : parts.path, hostText};
}

void TWebSocketClient::Impl::WriteLocked(const std::shared_ptr<TWebSocketClientConnection>& c, const std::string& bytes) {
  if (!c || !c->Open()) throw Exception(kNotConnected);
  size_t written = 0;
  const error_code ec = Run(c, writeTimeout, written, [&](auto complete) { c->AsyncWrite(asio::buffer(bytes), complete); });
  if (!ec) return;
  MarkBroken(c);
  if (ec == asio::error::timed_out) throw Exception("Write to the WebSocket server timed out");
  throw Exception("Write to the WebSocket server failed: " + ec.message());
}

void TWebSocketClient::Impl::Write(const std::shared_ptr<TWebSocketClientConnection>& c, const std::string& bytes) {
  std::lock_guard guard(writeLock);
  WriteLocked(c, bytes);
}

void TWebSocketClient::Impl::SendCloseLocked(const std::shared_ptr<TWebSocketClientConnection>& c) {
  if (!c) throw Exception(kNotConnected);
  c->closeSent = true;
  WriteLocked(c, WebSocketMaskedFrame(TWebSocketOpcode::Close, {}, RandomBytes(4)));
  // The server's close frame usually comes at once; it ends the wait.
  std::unique_lock guard(c->lock);
  c->changed.wait_for(guard, kCloseLinger, [&] { return c->closeReceived || c->broken || !c->open; });
}

void TWebSocketClient::Impl::Close(const std::shared_ptr<TWebSocketClientConnection>& c) {
  std::unique_lock guard(writeLock);
  if (!c || !c->Open()) return;
  // A close frame goes only to a WebSocket, only over a stream that still carries it, and once.
  if (c->upgraded && c->Alive() && !c->closeSent) {
    try {
      SendCloseLocked(c);
    } catch (const std::exception&) {
      // The disconnect follows all the same.
    }
  }
  const bool disconnected = Disconnect(c);
  guard.unlock();
  if (disconnected) Fire(&THandlers::onDisconnected);
}

// The server answered the close frame the client sent: a Close under way ends the connection,
// else the reader does.
void TWebSocketClient::Impl::FinishClose(const std::shared_ptr<TWebSocketClientConnection>& c) {
  std::unique_lock guard(writeLock);
  const bool disconnected = Disconnect(c);
  guard.unlock();
  if (disconnected) Fire(&THandlers::onDisconnected);
}

void TWebSocketClient::Impl::Failure(const std::shared_ptr<TWebSocketClientConnection>& c, const std::exception& error) {
  bool forceDisconnect = true;
  try {
    Fire(&THandlers::onError, error, std::string(error.what()), forceDisconnect);
  } catch (const std::exception& e) {
    Log()->LogError("A WebSocket client's error handler failed", e.what());
    forceDisconnect = true;
  }
  if (forceDisconnect) Close(c);
}

void TWebSocketClient::Impl::ReadAnswer(TWebSocketClient& client) {
  const std::shared_ptr<TWebSocketClientConnection> c = Current();
  if (c) {
    std::lock_guard guard(c->lock);
    if (c->answerRead) throw Exception("The handshake answer of this connection was read already");
    c->answerRead = true;
  }
  std::string line;  // the part of the answer not taken as a line yet
  try {
    if (c) {
      c->upgraded = false;
      std::vector<std::string> lines;
      std::string answer;
      size_t taken = 0;  // bytes of answer given out as lines
      const int32_t perRead = readTimeout;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(handshakeTimeout.load());
      std::string chunk(kReadChunk, '\0');
      while (c->Alive() && !c->upgraded) {
        int32_t wait = perRead;
        if (wait <= 0) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
          if (left.count() <= 0) break;
          wait = static_cast<int32_t>(left.count());
        }
        size_t n = 0;
        const error_code ec = Run(c, wait, n, [&](auto complete) { c->AsyncReadSome(asio::buffer(chunk), complete); });
        if (ec == asio::error::timed_out) break;
        if (ec) {
          MarkBroken(c);
          break;
        }
        answer.append(chunk, 0, n);
        for (size_t end; !c->upgraded && (end = answer.find("\r\n", taken)) != std::string::npos;) {
          if (end + 2 > kMaxHandshakeAnswer) break;
          std::string text = answer.substr(taken, end + 2 - taken);
          taken = end + 2;
          if (text == "\r\n") {
            if (!client.VerifyHeader(lines)) throw Exception(kNotUpgraded);
            c->upgraded = true;
            c->afterAnswer = answer.substr(taken);
            break;
          }
          Fire(&THandlers::onConnectionData, text);
          lines.emplace_back(TrimChars(text, kSpaceTabLineEnd));
        }
        line = c->upgraded ? std::string() : answer.substr(taken);
        if (!c->upgraded && answer.size() > kMaxHandshakeAnswer)
          throw Exception("The WebSocket server's handshake answer is longer than " +
                          std::to_string(kMaxHandshakeAnswer) + " bytes");
      }
      if (c->Alive() && c->upgraded) StartReader(c);
    }
    if ((c && c->Alive() && c->upgraded) || (c && c->closeSent)) {
      Fire(&THandlers::onUpgrade);
    } else {
      throw Exception("Websocket not connected or timeout'" + line + "'");
    }
  } catch (const std::exception& e) {
    Failure(c, e);
  }
}

void TWebSocketClient::Impl::StartReader(const std::shared_ptr<TWebSocketClientConnection>& c) {
  std::lock_guard guard(c->lock);
  if (c->reader.joinable()) return;
  c->reader = std::thread([self = shared_from_this(), connection = c]() mutable {
    SetThreadName("WebSocket");
    self->ReaderLoop(connection);
    connection.reset();  // before the client's state, which owns the I/O context of its socket
  });
}

void TWebSocketClient::Impl::ReaderLoop(const std::shared_ptr<TWebSocketClientConnection>& c) {
  try {
    TWebSocketClientFrameReader frames(maxFrameSize);
    frames.Feed(c->afterAnswer);
    c->afterAnswer.clear();
    std::string chunk(kReadChunk, '\0');
    for (;;) {
      TWebSocketServerFrame frame;
      while (frames.Next(frame)) {
        if (!TakeFrame(c, frame)) return;
      }
      if (!c->Open()) return;
      size_t n = 0;
      const error_code ec = Run(c, readTimeout, n, [&](auto complete) { c->AsyncReadSome(asio::buffer(chunk), complete); });
      if (!c->Open()) return;  // closed by the client meanwhile
      if (ec == asio::error::timed_out) throw Exception("Read timed out.");
      if (ec) {
        MarkBroken(c);
        std::string text = frames.Buffered() ? "The WebSocket server ended the connection in the middle of a frame"
                                             : "The WebSocket server ended the connection";
        if (ec != asio::error::eof && ec != ssl::error::stream_truncated) text += ": " + ec.message();
        throw Exception(text);
      }
      frames.Feed(std::string_view(chunk.data(), n));
    }
  } catch (const std::exception& e) {
    if (!c->Open()) return;  // what failed was cut off by the client's own close
    Failure(c, e);
  }
}

// One complete frame; false when the reader is done with the connection.
bool TWebSocketClient::Impl::TakeFrame(const std::shared_ptr<TWebSocketClientConnection>& c, TWebSocketServerFrame& frame) {
  switch (frame.fOpcode) {
    case TWebSocketOpcode::Ping:
      Write(c, WebSocketMaskedFrame(TWebSocketOpcode::Pong, frame.fPayload, RandomBytes(4)));
      Fire(&THandlers::onPing, frame.fPayload);
      return true;
    case TWebSocketOpcode::Close:
      {
        std::lock_guard guard(c->lock);
        c->closeReceived = true;
        c->changed.notify_all();
      }
      if (!c->closeSent) Close(c);
      else FinishClose(c);
      return false;
    default:
      // An empty data frame reports nothing.
      if (frame.fPayload.empty()) return true;
      Fire(&THandlers::onData, frame.fPayload);
      NoteReply(frame.fPayload);
      return true;
  }
}

void TWebSocketClient::Impl::NoteReply(const std::string& payload) {
  std::lock_guard guard(syncLock);
  if (!syncCall || syncCall->replied || !syncCall->predicate) return;
  if (!syncCall->predicate(payload)) return;
  syncCall->replied = true;
  syncChanged.notify_all();
}

void TWebSocketClient::Impl::HeartBeatLoop(const std::shared_ptr<TWebSocketClientConnection>& c) {
  try {
    auto last = std::chrono::steady_clock::now();
    for (;;) {
      const int32_t interval = heartBeatInterval;
      if (!c->Alive() || interval == 0) return;
      if (std::chrono::steady_clock::now() - last >= std::chrono::milliseconds(interval)) {
        Fire(&THandlers::onHeartBeat);
        last = std::chrono::steady_clock::now();
      }
      std::unique_lock guard(c->lock);
      c->changed.wait_for(guard, kHeartBeatStep, [&] { return !c->open || c->broken; });
    }
  } catch (const std::exception& e) {
    Failure(c, e);
  }
}

void TWebSocketClient::Impl::Shutdown() {
  {
    std::lock_guard guard(handlersLock);
    owner = nullptr;
    handlers = {};
  }
  std::shared_ptr<TWebSocketClientConnection> c;
  {
    std::lock_guard guard(stateLock);
    c = std::exchange(connection, nullptr);
  }
  Release(c);
  StopIO();
}

// ---------------------------------------------------------------------------------------------
// TWebSocketClient

TWebSocketClient::TWebSocketClient() : fImpl(std::make_shared<Impl>(this)) {}

TWebSocketClient::~TWebSocketClient() { fImpl->Shutdown(); }

#define KS_WSC_HANDLER(Name, Type, member)                      \
  Type TWebSocketClient::Get##Name() const {                    \
    std::lock_guard guard(fImpl->handlersLock);                 \
    return fImpl->handlers.member;                              \
  }                                                             \
  void TWebSocketClient::Set##Name(Type handler) {              \
    std::lock_guard guard(fImpl->handlersLock);                 \
    fImpl->handlers.member = std::move(handler);                \
  }
KS_WSC_HANDLER(OnDataEvent, TSWSCDataEvent, onData)
KS_WSC_HANDLER(OnConnectionDataEvent, TSWSCDataEvent, onConnectionData)
KS_WSC_HANDLER(OnPing, TSWSCDataEvent, onPing)
KS_WSC_HANDLER(OnError, TSWSCErrorEvent, onError)
KS_WSC_HANDLER(OnHeartBeatTimer, TNotifyEvent, onHeartBeat)
KS_WSC_HANDLER(OnUpgrade, TNotifyEvent, onUpgrade)
KS_WSC_HANDLER(OnDisconnected, TNotifyEvent, onDisconnected)
#undef KS_WSC_HANDLER

#define KS_WSC_SETTING(Name, Type, member)                                          \
  Type TWebSocketClient::Get##Name() const noexcept { return fImpl->member; }       \
  void TWebSocketClient::Set##Name(Type value) noexcept { fImpl->member = value; }
KS_WSC_SETTING(HeartBeatInterval, int32_t, heartBeatInterval)
KS_WSC_SETTING(AutoCreateHandler, bool, autoCreateHandler)
KS_WSC_SETTING(ReadTimeout, int32_t, readTimeout)
KS_WSC_SETTING(ConnectTimeout, int32_t, connectTimeout)
KS_WSC_SETTING(WriteTimeout, int32_t, writeTimeout)
KS_WSC_SETTING(HandshakeTimeout, int32_t, handshakeTimeout)
KS_WSC_SETTING(SyncReplyTimeout, int32_t, syncReplyTimeout)
KS_WSC_SETTING(MaxFrameSize, size_t, maxFrameSize)
#undef KS_WSC_SETTING

std::string TWebSocketClient::GetURL() const {
  std::lock_guard guard(fImpl->stateLock);
  return fImpl->url;
}

std::string TWebSocketClient::GetHost() const {
  std::lock_guard guard(fImpl->stateLock);
  return fImpl->host;
}

int32_t TWebSocketClient::GetPort() const {
  std::lock_guard guard(fImpl->stateLock);
  return fImpl->port;
}

TWebSocketTLSHandler* TWebSocketClient::GetIOHandler() const {
  std::lock_guard guard(fImpl->stateLock);
  return fImpl->ioHandler;
}

void TWebSocketClient::SetIOHandler(TWebSocketTLSHandler* handler) {
  std::lock_guard guard(fImpl->stateLock);
  fImpl->ioHandler = handler;
  // The handler the client made itself goes when another takes its place.
  if (fImpl->ownHandler && fImpl->ownHandler.get() != handler) fImpl->ownHandler.reset();
}

void TWebSocketClient::Connect(const std::string& url) {
  const auto [target, hostText] = fImpl->Open(url);
  const std::shared_ptr<TWebSocketClientConnection> c = fImpl->Current();
  const std::string request = "GET " + target + " HTTP/1.1\r\n" +
                              "Host: " + hostText + "\r\n" +
                              "User-Agent: Kestrova.WebSocket\r\n"
                              "Connection: keep-alive, Upgrade\r\n"
                              "Upgrade: WebSocket\r\n"
                              "Sec-WebSocket-Key: " + GenerateWebSocketKey() + "\r\n" +
                              "Sec-WebSocket-Version: 13\r\n\r\n";
  try {
    fImpl->Write(c, request);
  } catch (...) {
    fImpl->Disconnect(c);
    throw;
  }
  ReadFromWebSocket();
  StartHeartBeat();
}

bool TWebSocketClient::Connected() const {
  const std::shared_ptr<TWebSocketClientConnection> c = fImpl->Current();
  return c && c->Alive();
}

bool TWebSocketClient::Upgraded() const {
  const std::shared_ptr<TWebSocketClientConnection> c = fImpl->Current();
  return c && c->upgraded;
}

void TWebSocketClient::Write(const std::string& bytes) { fImpl->Write(fImpl->Current(), bytes); }

void TWebSocketClient::WriteText(const std::string& text) { Write(EncodeFrame(text, TOpCode::TOTextFrame)); }

void TWebSocketClient::WriteTextSync(const std::string& text, std::function<bool(const std::string&)> replyPredicate) {
  const std::shared_ptr<TWebSocketClientConnection> c = fImpl->Current();
  if (c) {
    std::lock_guard guard(c->lock);
    if (c->reader.get_id() == std::this_thread::get_id())
      throw Exception("WriteTextSync cannot wait for a reply on the thread that reads the replies");
  }
  std::lock_guard one(fImpl->syncCallLock);
  auto call = std::make_shared<Impl::TSyncCall>();
  call->predicate = std::move(replyPredicate);
  call->connection = c;
  {
    std::lock_guard guard(fImpl->syncLock);
    fImpl->syncCall = call;
  }
  const std::string frame = EncodeFrame(text, TOpCode::TOTextFrame);
  std::thread sender([impl = fImpl, call, frame]() mutable {
    SetThreadName("WebSocket send");
    std::exception_ptr error;
    try {
      impl->Write(call->connection, frame);
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard guard(impl->syncLock);
      call->sent = true;
      call->error = error;
      impl->syncChanged.notify_all();
    }
    call.reset();  // its connection before the client's state
  });
  const int32_t readTimeout = fImpl->readTimeout;
  const int32_t bound = readTimeout > 0 ? readTimeout : fImpl->syncReplyTimeout.load();
  std::unique_lock guard(fImpl->syncLock);
  fImpl->syncChanged.wait_for(guard, std::chrono::milliseconds(std::max(bound, 0)), [&] {
    // A connection that ended ends the wait once the send is done (it is quick then).
    return call->replied || call->error || (call->sent && (!c || !c->Alive()));
  });
  fImpl->syncCall = nullptr;
  guard.unlock();
  // The send ends within the write time-out; waiting for it keeps the texts of successive calls in
  // their order and lets a failed send be raised.
  sender.join();
  if (call->error) std::rethrow_exception(call->error);
}

void TWebSocketClient::Close() { fImpl->Close(fImpl->Current()); }

void TWebSocketClient::SendCloseHandshake() {
  std::lock_guard guard(fImpl->writeLock);
  fImpl->SendCloseLocked(fImpl->Current());
}

std::string TWebSocketClient::EncodeFrame(const std::string& text, TOpCode opcode) const {
  const auto byte = TOpCodeByte[static_cast<size_t>(opcode)];
  return WebSocketMaskedFrame(static_cast<TWebSocketOpcode>(byte), text, RandomBytes(4));
}

std::string TWebSocketClient::GenerateWebSocketKey() {
  const std::string key = Base64Encode(RandomBytes(16), 0);
  const std::string accept = TWebSocketServer::WebSocketAccept(key);
  std::lock_guard guard(fImpl->stateLock);
  fImpl->expectedAccept = accept;
  return key;
}

bool TWebSocketClient::VerifyHeader(const std::vector<std::string>& lines) const {
  const std::string first = lines.empty() ? std::string() : lines[0];
  if (first.find("HTTP/1.1 101") == std::string::npos && first.find("HTTP/1.1") != std::string::npos)
    throw Exception(first.size() > 9 ? first.substr(9) : std::string());
  if (!AnsiSameText(HeaderValue(lines, "Connection"), "upgrade")) return false;
  if (!AnsiSameText(HeaderValue(lines, "Upgrade"), "websocket")) return false;
  std::string expected;
  {
    std::lock_guard guard(fImpl->stateLock);
    expected = fImpl->expectedAccept;
  }
  const std::string accept = HeaderValue(lines, "Sec-WebSocket-Accept");
  if (accept.empty() || accept != expected) throw Exception(kWrongAccept);
  return true;
}

void TWebSocketClient::ReadFromWebSocket() { fImpl->ReadAnswer(*this); }

void TWebSocketClient::StartHeartBeat() {
  const std::shared_ptr<TWebSocketClientConnection> c = fImpl->Current();
  if (!c) return;
  std::lock_guard guard(c->lock);
  if (c->heartBeatStarted) return;
  c->heartBeatStarted = true;
  c->heartBeat = std::thread([self = fImpl, connection = c]() mutable {
    SetThreadName("WebSocket beat");
    self->HeartBeatLoop(connection);
    connection.reset();
  });
}

uint32_t TWebSocketClient::Set_a_Bit(uint32_t value, int32_t bit) {
  if (bit < 0 || bit > 31) RaiseBadBit(bit);
  return value | (uint32_t{1} << bit);
}

bool TWebSocketClient::Get_a_Bit(uint32_t value, int32_t bit) {
  if (bit < 0 || bit > 31) RaiseBadBit(bit);
  return (value >> bit & 1) != 0;
}

uint32_t TWebSocketClient::Clear_a_Bit(uint32_t value, int32_t bit) {
  if (bit < 0 || bit > 31) RaiseBadBit(bit);
  return value & ~(uint32_t{1} << bit);
}

}  // namespace kestrova
