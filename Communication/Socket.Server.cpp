// Socket.Server.cpp - the socket server over Boost.Asio and OpenSSL.
//
// Each accepted connection is a TServerChannel. Its socket operations run on its strand, on the
// I/O threads: the TLS negotiation, the first 8 bytes, the handshake record and every request are
// read there, piece by piece with a time-out for each, so a slow client holds no thread. A
// complete handshake or request goes to the worker pool. Its answer is gathered; the worker writes
// it to the socket itself when nothing waited to be written when the request was handed over
// (the strand starts no operation on the stream while a request is out), else, and for what the
// socket does not take at once, the strand writes it; a large answer goes out in parts through the
// strand's writes meanwhile (an operation posted to the strand and waited for). A worker that got
// its whole answer out, with nothing held or read ahead, also starts the wait for the next request
// itself (under the stream lock, before the strand may write again), so the I/O thread is woken
// only by the next request. The workers are a pool of the server's own (TWorkerPool), which wakes
// as few of them as the waiting requests need, the most recently parked first.
//
// Lifetime: a channel is kept alive by the operations and threads working on it (shared
// pointers); the server knows it by a weak pointer. The last of them releases the channel's
// context (the record may then be dropped) and counts the connection as gone.
#include "Socket.Server.h"

#include <malloc.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "Common.Environment.h"
#include "Common.Interfaces.Messages.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.Rtl.Format.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Process.h"
#include "Socket.Asio.h"
#include "Socket.Certificate.h"
#include "Socket.ConnectionInfo.h"
#include "Socket.Request.h"
#include "Socket.TCPConnection.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace kestrova {

using namespace socketio;
namespace http = boost::beast::http;

TSocketServerStream::~TSocketServerStream() = default;
ISocketServerHTTPHandler::~ISocketServerHTTPHandler() = default;
TSocketServerHTTPLimits ISocketServerHTTPHandler::GetHTTPLimits() const { return {}; }
EHTTPServeOnWorker::~EHTTPServeOnWorker() = default;

namespace {

constexpr const char* kServerClass = "TSocketServer";
// One read of a request or of an HTTP connection.
constexpr size_t kChunkSize = 16384;
// One read while the connection is idle or in its handshake: small, so an idle connection costs little.
constexpr size_t kSmallSize = 512;
// HTTP connections to an event loop while they are few (see PlaceHTTP): about as many as a
// worker of nginx's takes at 16 connections over 15 cores.
constexpr int32_t kShareLoop = 3;
// An answer up to this size is written in one piece; a larger one in pieces of it.
constexpr size_t kCollectLimit = size_t(1) << 20;
// A request's piece of at least this many bytes still to come is read in blocks of kBulkSize,
// kBulkTurn of them before the strand's other work gets a turn.
constexpr size_t kBulkFrom = size_t(64) << 10;
constexpr size_t kBulkSize = size_t(256) << 10;
constexpr size_t kBulkTurn = size_t(8) << 20;

// TLS 1.2 ciphers, in the server's order of preference: ECDHE with AEAD only.
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
// TLS 1.3 suites, in the server's order: AES-128-GCM first, at about half the cipher's cost of
// AES-256-GCM on a bulk transfer.
constexpr const char* kTLS13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

using TimePoint = std::chrono::steady_clock::time_point;

// The wait until the next piece: at most perWaitMs, and no later than the deadline (at least 1).
int32_t WaitUntil(TimePoint deadline, int32_t perWaitMs) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(perWaitMs > 0 ? perWaitMs : left, left)));
}

// Where one HTTP request ends, found on the strand before any thread is taken for it: Beast's
// parser over the bytes as they arrive, keeping nothing of them (the handler reads the request
// itself once it is whole).
class THTTPFraming : public http::basic_parser<true> {
public:
  enum class TState { More, Whole, Refused };

  explicit THTTPFraming(const TSocketServerHTTPLimits& limits) {
    // A little room beyond the handler's caps, so that it meets its own limit in the bytes read.
    header_limit(static_cast<std::uint32_t>(std::min<size_t>(limits.MaxHeadSize + 1024, UINT32_MAX)));
    body_limit(static_cast<std::uint64_t>(std::max<int64_t>(limits.MaxBodySize, 0)) + 1);
    eager(true);
  }
  // Scans the bytes on from where the last call stopped (the text only grows meanwhile).
  TState Scan(std::string_view text) {
    while (fAt < text.size() && !is_done()) {
      boost::system::error_code ec;
      const size_t used = put(boost::asio::buffer(text.data() + fAt, text.size() - fAt), ec);
      fAt += used;
      if (ec == http::error::need_more) return TState::More;
      if (ec) return TState::Refused;
      if (used == 0) return TState::More;
    }
    return is_done() ? TState::Whole : TState::More;
  }
  //! True when the client waits for "100 Continue" before it sends the body.
  bool ExpectsContinue() const noexcept { return fContinue && fVersion >= 11 && !fBodyBytes; }

private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int version,
                       boost::system::error_code&) override {
    fVersion = version;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(http::field field, boost::beast::string_view, boost::beast::string_view value,
                     boost::system::error_code&) override {
    if (field == http::field::expect && !is_header_done()) {
      fContinue = LowerAscii(std::string_view(value.data(), value.size())) == "100-continue";
    }
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override {
    fBodyBytes = fBodyBytes || !body.empty();
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {
    fBodyBytes = true;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::system::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}

  size_t fAt = 0;
  int fVersion = 0;
  bool fContinue = false;
  bool fBodyBytes = false;
};

// The text form of an error, as a response carries it.
std::string ErrorTextForm(const std::exception& error) {
  if (auto* base = dynamic_cast<const EBaseError*>(&error))
    if (const TStringList* data = base->Data()) return ErrorAnswerText(*data);
  EServerError wrapped(kServerClass, "Process Request", 0, esError, error.what());
  return ErrorAnswerText(*wrapped.Data());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The workers

// The threads that run whole handshakes and requests, in the order they come. Waking a parked
// thread is the dear part of a hand-over (a futex wake and, when the thread's processor sleeps, an
// interrupt to it), so a job wakes a parked worker only when the workers woken and not yet running
// are fewer than the jobs waiting, and then the one that parked last: its stack and caches are
// warm, and the others stay asleep. A worker that finishes takes the next job without sleeping.
// (A short spin before parking was measured too: it cost CPU per request and did not raise the
// rate, so workers park at once.)
class TWorkerPool {
public:
  explicit TWorkerPool(int threads) {
    for (int i = 0; i < threads; ++i) fSlots.push_back(std::make_unique<TSlot>());
    for (int i = 0; i < threads; ++i)
      fThreads.emplace_back([this, slot = fSlots[static_cast<size_t>(i)].get()] { Run(*slot); });
  }
  ~TWorkerPool() { Join(); }
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  void Post(std::function<void()> job) {
    TSlot* wake = nullptr;
    {
      std::lock_guard<std::mutex> guard(fLock);
      fQueue.push_back(std::move(job));
      if (fQueue.size() > fWaking && !fParked.empty()) {
        wake = fParked.back();
        fParked.pop_back();
        wake->Woken = true;
        ++fWaking;
      }
    }
    // The slot outlives its thread: notifying after the unlock is safe.
    if (wake) wake->Wake.notify_one();
  }

  //! Runs what is queued, and what it posts meanwhile, to its end; then the threads end.
  void Join() {
    {
      std::lock_guard<std::mutex> guard(fLock);
      if (fStopping) return;
      fStopping = true;
      for (TSlot* slot : fParked) {
        slot->Woken = true;
        ++fWaking;
      }
      fParked.clear();
    }
    for (auto& slot : fSlots) slot->Wake.notify_one();
    for (std::thread& thread : fThreads) thread.join();
  }

private:
  struct TSlot {
    std::condition_variable Wake;
    bool Woken = false;
  };

  void Run(TSlot& slot) {
    SetThreadName("Worker");
    std::unique_lock<std::mutex> lock(fLock);
    for (;;) {
      if (!fQueue.empty()) {
        std::function<void()> job = std::move(fQueue.front());
        fQueue.pop_front();
        lock.unlock();
        try {
          job();
        } catch (const std::exception& error) {
          Log()->LogError("Socket server: an error left a worker's job", error.what());
        } catch (...) {
          Log()->LogError("Socket server: an error left a worker's job", "unknown exception");
        }
        // Destroyed outside the lock: the last reference to a connection may go with it, and the
        // connection's end may post a job.
        job = nullptr;
        lock.lock();
        continue;
      }
      if (fStopping) return;
      slot.Woken = false;
      fParked.push_back(&slot);
      slot.Wake.wait(lock, [&] { return slot.Woken; });
      --fWaking;
    }
  }

  std::mutex fLock;
  std::deque<std::function<void()>> fQueue;
  // Parked workers, the last parked at the back; and the workers woken that have not yet looked
  // at the queue.
  std::vector<TSlot*> fParked;
  size_t fWaking = 0;
  bool fStopping = false;
  std::vector<std::unique_ptr<TSlot>> fSlots;
  std::vector<std::thread> fThreads;
};

// ---------------------------------------------------------------------------------------------
// The server's running parts

class TServerChannel;

struct TSocketServerImpl {
  explicit TSocketServerImpl(TSocketServer& owner) : Owner(owner) {}

  struct TListener {
    std::unique_ptr<tcp::acceptor> Acceptor;
    uint16_t Port = 0;
    bool TLS = false;
  };

  TSocketServer& Owner;
  std::atomic<TDocServerStatus> Status{dssStopped};
  std::atomic<ISocketServerHTTPHandler*> HTTPHandler{nullptr};
  TSocketServerSettings Settings;  // the copy a run goes by

  // One event loop per I/O thread: a connection stays on the loop it was given, so that its
  // reads, writes and timers never cross to another thread.
  std::vector<std::unique_ptr<asio::io_context>> IO;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> Work;
  std::vector<std::thread> IOThreads;
  // Connections per loop, so that a new one goes to the loop with the fewest (a setting of more
  // than 256 loops leaves the loops past them without connections).
  std::array<std::atomic<int32_t>, 256> OnLoop{};
  //! The loop of a new connection: the one with the fewest open connections. Busy connections
  //! sharing a loop would spare it a wake-up per request, but the requests answered on the I/O
  //! thread (the node's reads by id among them) would wait behind each other while other loops
  //! sleep; HTTP connections, which cost their loop little, are gathered once known (PlaceHTTP).
  size_t PlaceOnLoop() {
    const size_t loops = std::min(IO.size(), OnLoop.size());
    size_t best = 0;
    for (size_t i = 1; i < loops; ++i)
      if (OnLoop[i].load(std::memory_order_relaxed) < OnLoop[best].load(std::memory_order_relaxed)) best = i;
    OnLoop[best].fetch_add(1);
    return best;
  }
  void LeaveLoop(size_t loop) { OnLoop[loop].fetch_sub(1); }
  //! Where an HTTP connection found on the loop current goes: HTTP requests mostly cost the loop
  //! little (what may wait runs on the workers), so while there are fewer connections than
  //! kShareLoop to each loop, one alone on its loop joins the first loop that has others but
  //! fewer than kShareLoop, and busy connections together keep a loop awake where each alone
  //! would wake its own for every request. When it moves, it is counted on the loop it joins and
  //! no longer on current; current when it stays.
  size_t PlaceHTTP(size_t current) {
    const size_t loops = std::min(IO.size(), OnLoop.size());
    // One decision at a time: two connections alone on their loops would otherwise swap them.
    std::lock_guard<std::mutex> guard(PlaceLock);
    if (current >= loops || OnLoop[current].load() != 1) return current;
    int64_t total = 0;
    for (size_t i = 0; i < loops; ++i) total += OnLoop[i].load();
    if (total >= static_cast<int64_t>(kShareLoop * loops)) return current;
    for (size_t i = 0; i < loops; ++i) {
      if (i == current || OnLoop[i].load() == 0) continue;
      if (OnLoop[i].fetch_add(1) >= kShareLoop) {
        // A connection accepted meanwhile filled it.
        OnLoop[i].fetch_sub(1);
        continue;
      }
      LeaveLoop(current);
      return i;
    }
    return current;
  }
  std::mutex PlaceLock;
  std::unique_ptr<TWorkerPool> Workers;
  std::shared_ptr<ssl::context> TLS;
  std::string ServingCertificate;

  mutable std::mutex ListenersLock;
  std::vector<TListener> Listeners;
  std::vector<uint16_t> BoundPorts;
  // The ports and their TLS while paused, to listen on again.
  std::vector<std::pair<uint16_t, bool>> PausedPorts;

  std::mutex ChannelsLock;
  std::unordered_map<TServerChannel*, std::weak_ptr<TServerChannel>> Channels;
  std::atomic<int32_t> Open{0};
  // Connections closed since the allocator last gave freed memory back to the system.
  std::atomic<int32_t> ClosedSinceTrim{0};
  std::atomic<int64_t> LastTrimMs{0};

  // A connection has gone: after a burst has closed, the memory it freed goes back to the
  // system (the allocator keeps it otherwise), on a worker, at most once a second.
  void NoteClosed();

  void Listen(uint16_t port, bool tls);
  void Accept(size_t index);
  void CloseListeners();
  std::shared_ptr<TServerChannel> FindChannel(TServerChannel* channel);
};

// ---------------------------------------------------------------------------------------------
// The stream of one connection

// OpenSSL's I/O on a socket descriptor, as its own socket BIO does it but without the signal a
// write to a closed connection raises (MSG_NOSIGNAL): a library does not get to ignore SIGPIPE
// for the process.
int SocketBIOWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  return 0;
}

int SocketBIORead(BIO* bio, char* data, size_t size, size_t* read) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(fd, data, size, 0);
  if (n > 0) {
    *read = static_cast<size_t>(n);
    return 1;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  // The end of the stream, or an error in errno.
  return 0;
}

long SocketBIOControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int SocketBIOCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO* NewSocketBIO(int fd) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestrova socket");
    BIO_meth_set_write_ex(m, SocketBIOWrite);
    BIO_meth_set_read_ex(m, SocketBIORead);
    BIO_meth_set_ctrl(m, SocketBIOControl);
    BIO_meth_set_create(m, SocketBIOCreate);
    return m;
  }();
  BIO* bio = BIO_new(method);
  if (bio) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return bio;
}

// A TCP socket and, when the connection speaks TLS, OpenSSL straight on its descriptor: reads
// and writes wait for the socket to be ready and go through OpenSSL without buffers of their
// own in between, so that an idle connection holds only what OpenSSL keeps (which releases its
// buffers while nothing is in flight). Used on the connection's strand only; one read and one
// write may be in progress at a time.
class TServerStream {
public:
  using THandler = std::function<void(const error_code&, size_t)>;

  TServerStream(const asio::any_io_executor& executor, ssl::context* tls) : fSocket(executor), fTLS(tls) {}
  ~TServerStream() {
    if (fSSL) SSL_free(fSSL);
  }
  TServerStream(const TServerStream&) = delete;
  TServerStream& operator=(const TServerStream&) = delete;

  tcp::socket& Socket() noexcept { return fSocket; }
  bool IsTLS() const noexcept { return fTLS != nullptr; }

  //! Takes over the connection of from, which has no operation in progress: its descriptor
  //! leaves from's event loop for this stream's, and its TLS state comes along. from is closed
  //! after it, whatever the outcome.
  void TakeOver(TServerStream& from, error_code& ec) {
    const tcp::endpoint local = from.fSocket.local_endpoint(ec);
    const int fd = ec ? -1 : from.fSocket.release(ec);
    if (ec) return from.Close();
    fSocket.assign(local.protocol(), fd, ec);
    if (ec) {
      // The descriptor belongs to neither socket when this one could not take it.
      ::close(fd);
      return;
    }
    fTLS = from.fTLS;
    if (fTLS) fSocket.non_blocking(true, ec);
    fSSL = std::exchange(from.fSSL, nullptr);
    fWaitWrite = from.fWaitWrite;
    fReadError = from.fReadError;
  }

  //! The TLS negotiation of an accepted connection (nothing to do for plain TCP).
  void AsyncHandshake(std::function<void(const error_code&)> done) {
    error_code ec;
    fSocket.non_blocking(true, ec);
    if (!ec) fSSL = SSL_new(fTLS->native_handle());
    BIO* bio = ec || !fSSL ? nullptr : NewSocketBIO(static_cast<int>(fSocket.native_handle()));
    if (!ec && !bio) ec = LastSSLError();
    // The SSL owns the BIO from here.
    if (bio) SSL_set_bio(fSSL, bio, bio);
    // A write the socket could not take whole is finished by another thread from a moved buffer.
    if (fSSL) SSL_set_mode(fSSL, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A record comes in one read of the socket rather than its header and its body in two; every
    // read goes through OpenSSL first, so bytes it holds ahead are never waited for on the socket.
    if (fSSL) SSL_set_read_ahead(fSSL, 1);
    if (ec) return Defer([done, ec](const error_code&, size_t) { done(ec); }, ec, 0);
    Handshake(std::move(done));
  }

  //! The read completes through the executor, never inside the call that started it; once it
  //! has waited for the socket, in the handler of that wait (defer false).
  void AsyncReadSome(const asio::mutable_buffer& buffer, THandler done, bool defer = true) {
    if (!fSSL) return fSocket.async_read_some(buffer, std::move(done));
    // Nothing held by TLS: the wait comes first, rather than a read that mostly finds the socket
    // empty (the wait's arming reports bytes already there).
    if (defer && !SSL_has_pending(fSSL))
      return Wait(true, [this, buffer, done](const error_code& e) mutable {
        if (e) return done(e, 0);
        AsyncReadSome(buffer, std::move(done), false);
      });
    size_t got = 0;
    ERR_clear_error();
    errno = 0;
    const int r = SSL_read_ex(fSSL, buffer.data(), buffer.size(), &got);
    if (r == 1) return defer ? Defer(std::move(done), {}, got) : done({}, got);
    const int error = SSL_get_error(fSSL, r);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
      return Wait(error == SSL_ERROR_WANT_READ, [this, buffer, done](const error_code& e) mutable {
        if (e) return done(e, 0);
        AsyncReadSome(buffer, std::move(done), false);
      });
    if (!defer) return done(ErrorOf(error), 0);
    Defer(std::move(done), ErrorOf(error), 0);
  }

  void AsyncWrite(const asio::const_buffer& buffer, THandler done) {
    if (!fSSL) return asio::async_write(fSocket, buffer, std::move(done));
    WriteFrom(buffer, 0, std::move(done));
  }

  //! How far a write without waiting got.
  enum class TTry { Written, Blocked, Failed };
  //! Writes what the socket takes now, without waiting and without the event loop (the caller
  //! holds the stream: no other operation is in progress). Blocked leaves the bytes from at to an
  //! AsyncWrite of the same bytes (from at); TLS keeps what it has taken of them meanwhile.
  TTry TryWrite(const char* data, size_t size, size_t& at) {
    while (at < size) {
      if (!fSSL) {
        const ssize_t n = ::send(fSocket.native_handle(), data + at, size - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          at += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? TTry::Blocked : TTry::Failed;
      }
      size_t put = 0;
      ERR_clear_error();
      errno = 0;
      const int r = SSL_write_ex(fSSL, data + at, size - at, &put);
      if (r == 1) {
        at += put;
        continue;
      }
      const int error = SSL_get_error(fSSL, r);
      return error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ ? TTry::Blocked : TTry::Failed;
    }
    return TTry::Written;
  }

  //! Reads what the socket (and TLS) has now, up to size, without waiting and without the event
  //! loop: Written when the buffer is full, or when the stream failed after some bytes (the next
  //! call reports it); Blocked when nothing more is there (got may be above 0); Failed with ec.
  TTry TryRead(char* data, size_t size, size_t& got, error_code& ec) {
    got = 0;
    while (got < size) {
      if (fReadError) {
        ec = fReadError;
        return got > 0 ? TTry::Written : TTry::Failed;
      }
      if (!fSSL) {
        const ssize_t n = ::recv(fSocket.native_handle(), data + got, size - got, MSG_DONTWAIT);
        if (n > 0) {
          got += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          fWaitWrite = false;
          return TTry::Blocked;
        }
        fReadError = n == 0 ? error_code(asio::error::eof) : error_code(errno, asio::error::get_system_category());
        continue;
      }
      size_t put = 0;
      ERR_clear_error();
      errno = 0;
      const int r = SSL_read_ex(fSSL, data + got, size - got, &put);
      if (r == 1) {
        got += put;
        continue;
      }
      const int error = SSL_get_error(fSSL, r);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        fWaitWrite = error == SSL_ERROR_WANT_WRITE;
        return TTry::Blocked;
      }
      fReadError = ErrorOf(error);
    }
    return TTry::Written;
  }

  //! After a TryRead that was Blocked: waits until the stream can go on, then calls next.
  void AsyncWaitToRead(std::function<void(const error_code&)> next) { Wait(!fWaitWrite, std::move(next)); }

  //! Closes the socket, ignoring errors (pending operations end with operation_aborted).
  void Close() noexcept {
    error_code ignored;
    fSocket.shutdown(tcp::socket::shutdown_both, ignored);
    fSocket.close(ignored);
  }

private:
  void Handshake(std::function<void(const error_code&)> done) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_accept(fSSL);
    if (r == 1) return Defer([done](const error_code&, size_t) { done({}); }, {}, 0);
    const int error = SSL_get_error(fSSL, r);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
      return Wait(error == SSL_ERROR_WANT_READ, [this, done](const error_code& e) {
        if (e) return done(e);
        Handshake(done);
      });
    const error_code ec = ErrorOf(error);
    Defer([done, ec](const error_code&, size_t) { done(ec); }, ec, 0);
  }

  void WriteFrom(const asio::const_buffer& buffer, size_t at, THandler done) {
    while (at < buffer.size()) {
      size_t put = 0;
      ERR_clear_error();
      errno = 0;
      const int r = SSL_write_ex(fSSL, static_cast<const char*>(buffer.data()) + at, buffer.size() - at, &put);
      if (r == 1) {
        at += put;
        continue;
      }
      const int error = SSL_get_error(fSSL, r);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return Wait(error == SSL_ERROR_WANT_READ, [this, buffer, at, done](const error_code& e) mutable {
          if (e) return done(e, at);
          WriteFrom(buffer, at, std::move(done));
        });
      return Defer(std::move(done), ErrorOf(error), at);
    }
    Defer(std::move(done), {}, at);
  }

  // Waits until the socket can be read (or written), then calls next.
  void Wait(bool read, std::function<void(const error_code&)> next) {
    fSocket.async_wait(read ? tcp::socket::wait_read : tcp::socket::wait_write,
                       [next = std::move(next)](const error_code& e) { next(e); });
  }

  // Completes an operation through the executor, never inside the call that started it.
  void Defer(THandler done, const error_code& ec, size_t count) {
    asio::post(fSocket.get_executor(), [done = std::move(done), ec, count] { done(ec, count); });
  }

  error_code ErrorOf(int error) {
    if (error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      return errno != 0 ? error_code(errno, asio::error::get_system_category()) : error_code(ssl::error::stream_truncated);
    return LastSSLError();
  }
  static error_code LastSSLError() {
    const unsigned long code = ERR_get_error();
    return code ? error_code(static_cast<int>(code), asio::error::get_ssl_category())
                : error_code(ssl::error::stream_truncated);
  }

  tcp::socket fSocket;
  ssl::context* fTLS;
  SSL* fSSL = nullptr;
  // TryRead's state: what the last Blocked waits for, and a failure behind bytes it returned.
  bool fWaitWrite = false;
  error_code fReadError;
};

// ---------------------------------------------------------------------------------------------
// One connection

class TServerChannel final : public TSocketServerStream, public std::enable_shared_from_this<TServerChannel> {
public:
  TServerChannel(TSocketServerImpl& server, ssl::context* tls) : TServerChannel(server, tls, server.PlaceOnLoop()) {}
  //! A channel on the given loop, which has counted it.
  TServerChannel(TSocketServerImpl& server, ssl::context* tls, size_t loop)
      : fServer(server),
        fLoop(loop),
        fStrand(asio::make_strand(*server.IO[fLoop])),
        fStream(fStrand, tls),
        fTimer(fStrand),
        fContext(*this),
        fWriteTimer(fStrand) {}

  ~TServerChannel() override {
    fStream.Close();
    TSocketServer& owner = fServer.Owner;
    const TDocServerStatus status = fServer.Status.load();
    try {
      owner.fConnections->ReleaseContext(fContext, status == dssStopped || status == dssStopping);
    } catch (...) {
    }
    {
      std::lock_guard<std::mutex> guard(fServer.ChannelsLock);
      fServer.Channels.erase(this);
    }
    if (fOnLoop) fServer.LeaveLoop(fLoop);
    // Counted out last: a stop waits for the count, so the workers are there meanwhile.
    if (fAccepted) {
      fServer.NoteClosed();
      fServer.Open.fetch_sub(1);
    }
  }

  //! Counts the channel among the open connections (once accepted); the count after it.
  int32_t CountOpen() {
    fAccepted = true;
    return fServer.Open.fetch_add(1) + 1;
  }

  tcp::socket& Socket() noexcept { return fStream.Socket(); }

  //! Begins serving the accepted connection (on the strand).
  void Start(uint16_t localPort) {
    fLocalPort = localPort;
    fAcceptedAt = std::chrono::steady_clock::now();
    fHandshakeDeadline = fAcceptedAt + std::chrono::milliseconds(fServer.Settings.HandshakeDeadline);
    error_code ec;
    const auto endpoint = fStream.Socket().remote_endpoint(ec);
    fPeerIP = ec ? std::string() : endpoint.address().to_string();
    SetConnectionOptions(fStream.Socket());
    SetReadTimeout(fServer.Settings.HandshakeTimeout);
    if (!fStream.IsTLS()) return ReadFirst();
    ArmTimer(WaitUntil(fHandshakeDeadline, fServer.Settings.HandshakeTimeout), [this] { Close(); });
    fStream.AsyncHandshake([this, self = shared_from_this()](const error_code& e) {
      if (fClosed) return;
      fTimer.cancel();
      if (e) return Close();
      ReadFirst();
    });
  }

  // TTCPConnection
  bool Connected() override { return !fClosed.load(); }
  void Disconnect(bool) override {
    // The HTTP handler's own close waits for the answer it has gathered.
    if (fServingHTTP.load() && fServingThread == std::this_thread::get_id()) {
      fCloseAfterAnswer = true;
      return;
    }
    // Nothing more goes out, an answer a worker has ready included.
    fClosing.store(true);
    asio::post(fStrand, [self = shared_from_this()] { self->Close(); });
  }
  std::string PeerIP() override { return fPeerIP; }
  bool IsTLS() const override { return fStream.IsTLS(); }
  uint16_t LocalPort() const override { return fLocalPort; }
  bool MayWait() const override { return !fInline; }
  void DelayAnswer(int32_t ms) override { fAnswerDelay.store(std::max(0, ms)); }

  //! Queues a pushed server message: written at once, or after the answer in progress.
  bool Push(std::string text) {
    const int64_t size = static_cast<int64_t>(text.size());
    if (fClosed.load()) return false;
    if (fPushBytes.fetch_add(size) + size > fServer.Settings.MaxPendingPushBytes) {
      fPushBytes.fetch_sub(size);
      return false;
    }
    asio::post(fStrand, [self = shared_from_this(), text = std::move(text), size]() mutable {
      if (self->fHTTP) {
        self->fPushBytes.fetch_sub(size);
        return;
      }
      {
        // A worker that ends its request decides under the stream lock whether it waits for the
        // next one itself: a message held here makes it hand over to the strand.
        std::lock_guard<std::mutex> guard(self->fStreamLock);
        if (self->fBusy) {
          self->fHeldPushes.push_back(std::move(text));
          return;
        }
      }
      self->Enqueue(std::move(text), [self, size](const error_code&) { self->fPushBytes.fetch_sub(size); });
    });
    return true;
  }

protected:
  void DoWrite(const void* data, size_t size) override {
    if (fClosed.load()) throw EIdNotConnected();
    // An answer is gathered and written whole by the strand; a large one goes out in parts.
    if (fCollecting) {
      // A worker that holds the stream writes a large answer's parts itself, a large piece
      // straight from the caller's bytes.
      if (!fInline && fWriteHere && fOut.empty() && size >= kCollectLimit)
        return WriteHere(static_cast<const char*>(data), size);
      fOut.append(static_cast<const char*>(data), size);
      // A request run on the strand cannot wait for its writes: its answer goes out whole.
      if (fOut.size() >= kCollectLimit && !fInline) {
        if (!fWriteHere) return WriteAndWait(std::exchange(fOut, std::string()));
        WriteHere(fOut.data(), fOut.size());
        fOut.clear();
      }
      return;
    }
    WriteAndWait(std::string(static_cast<const char*>(data), size));
  }

  size_t DoRead(void* buffer, size_t size, int32_t waitMs) override {
    // Bytes the strand read ahead come first.
    if (!fPending.empty()) {
      const size_t n = std::min(size, fPending.size());
      std::memcpy(buffer, fPending.data(), n);
      fPending.erase(0, n);
      return n;
    }
    // A request handed over whole is read without waiting: a read past it finds nothing.
    if (waitMs == 0 || fServingHTTP.load()) return 0;
    if (fClosed.load()) throw EIdNotConnected();
    error_code ec;
    size_t n = 0;
    if (!Blocking(waitMs, ec, n, [this, buffer, size](auto done) {
          fStream.AsyncReadSome(asio::buffer(buffer, size), done);
        }))
      return 0;
    if (ec && n == 0) {
      Disconnect(false);
      RaiseSocketError(ec, "Read");
    }
    return n;
  }

private:
  struct TWait {
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    bool TimedOut = false;
    error_code Error;
    size_t Count = 0;
  };

  // Runs an operation on the strand and waits for it, at most waitMs (negative: without limit).
  // False when it did not finish in time (it is cancelled). Never called on an I/O thread.
  template <class Init>
  bool Blocking(int32_t waitMs, error_code& ec, size_t& count, Init init) {
    // The strand reads for the worker: the answer is written there too.
    fWriteHere = false;
    auto wait = std::make_shared<TWait>();
    asio::post(fStrand, [this, self = shared_from_this(), wait, waitMs, init]() mutable {
      std::shared_ptr<asio::steady_timer> timer;
      if (waitMs > 0) {
        timer = std::make_shared<asio::steady_timer>(fStrand);
        timer->expires_after(std::chrono::milliseconds(waitMs));
        timer->async_wait([this, self, wait](const error_code& e) {
          if (e) return;
          {
            std::lock_guard<std::mutex> guard(wait->Lock);
            if (wait->Finished) return;
            wait->TimedOut = true;
          }
          error_code ignored;
          fStream.Socket().cancel(ignored);
        });
      }
      init([wait, timer](const error_code& e, size_t n) {
        if (timer) timer->cancel();
        {
          std::lock_guard<std::mutex> guard(wait->Lock);
          wait->Finished = true;
          wait->Error = e;
          wait->Count = n;
        }
        wait->Done.notify_all();
      });
    });
    std::unique_lock<std::mutex> guard(wait->Lock);
    wait->Done.wait(guard, [&] { return wait->Finished; });
    ec = wait->Error;
    count = wait->Count;
    return !(wait->TimedOut && count == 0);
  }

  // Writes bytes through the strand and waits until they are out; a failure (or the write
  // time-out, which closes the connection) raises.
  void WriteAndWait(std::string bytes) {
    // The strand writes from here on; the rest of the answer follows it there.
    fWriteHere = false;
    auto wait = std::make_shared<TWait>();
    asio::post(fStrand, [self = shared_from_this(), wait, bytes = std::move(bytes)]() mutable {
      self->Enqueue(std::move(bytes), [wait](const error_code& e) {
        {
          std::lock_guard<std::mutex> guard(wait->Lock);
          wait->Finished = true;
          wait->Error = e;
        }
        wait->Done.notify_all();
      });
    });
    std::unique_lock<std::mutex> guard(wait->Lock);
    wait->Done.wait(guard, [&] { return wait->Finished; });
    if (wait->Error) RaiseSocketError(wait->Error, "Write");
  }

  // On the worker that holds the stream (fWriteHere: nothing is queued on the strand, pushed
  // messages are held): writes the bytes on the socket itself under the stream lock, and waits
  // for room with poll() outside it, each wait within the write time-out counted from the last
  // bytes the socket took. A failure or the time-out closes the connection and raises.
  void WriteHere(const char* data, size_t size) {
    const int32_t limit = std::max(1, fServer.Settings.WriteTimeout);
    auto lastProgress = std::chrono::steady_clock::now();
    size_t at = 0;
    while (at < size) {
      TServerStream::TTry written = TServerStream::TTry::Failed;
      int fd = -1;
      {
        std::lock_guard<std::mutex> guard(fStreamLock);
        if (fClosed.load() || fClosing.load()) throw EIdNotConnected();
        const size_t before = at;
        written = fStream.TryWrite(data, size, at);
        if (at > before) lastProgress = std::chrono::steady_clock::now();
        fd = static_cast<int>(fStream.Socket().native_handle());
      }
      if (written == TServerStream::TTry::Written) return;
      if (written == TServerStream::TTry::Failed) {
        asio::post(fStrand, [self = shared_from_this()] { self->Close(); });
        throw EIdSocketError(EPIPE, "Write: the connection failed");
      }
      // A close meanwhile is seen at the next try (a poll on the closed descriptor ends at once).
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lastProgress).count();
      if (waited >= limit) {
        asio::post(fStrand, [self = shared_from_this()] { self->Close(); });
        throw EIdSocketError(ETIMEDOUT, "Write timed out");
      }
      pollfd ready{fd, POLLOUT, 0};
      ::poll(&ready, 1, static_cast<int>(limit - waited));
    }
  }

  // On the strand: appends bytes to the writes, which go out one after the other.
  void Enqueue(std::string bytes, std::function<void(const error_code&)> done) {
    if (fClosed) return done(asio::error::not_connected);
    fWrites.emplace_back(std::move(bytes), std::move(done));
    if (!fWriting) StartWrite();
  }

  void StartWrite() {
    if (fWrites.empty() || fClosed) return;
    fWriting = true;
    const uint64_t generation = ++fWriteGeneration;
    fWriteTimer.expires_after(std::chrono::milliseconds(std::max(1, fServer.Settings.WriteTimeout)));
    fWriteTimer.async_wait([this, self = shared_from_this(), generation](const error_code& e) {
      // A write that does not finish in time closes the connection: its operation then ends.
      if (!e && generation == fWriteGeneration && fWriting) Close();
    });
    fStream.AsyncWrite(asio::buffer(fWrites.front().first), [this, self = shared_from_this()](const error_code& e, size_t) {
      ++fWriteGeneration;
      fWriteTimer.cancel();
      fWriting = false;
      auto done = std::move(fWrites.front().second);
      fWrites.pop_front();
      if (e) {
        Close();
        done(e);
        // What waits behind it fails as well.
        while (!fWrites.empty()) {
          auto next = std::move(fWrites.front().second);
          fWrites.pop_front();
          next(asio::error::not_connected);
        }
        return;
      }
      // done may queue more (and start it).
      done(e);
      if (!fWriting) StartWrite();
    });
  }

  // A worker's answer: gathered while it is written, then handed to the strand, which writes it,
  // then the messages pushed meanwhile, and waits for the next request.
  void BeginAnswer() {
    fCollecting = true;
    fOut.clear();
  }
  //
  // A worker that holds the stream (nothing was waiting to be written when the request was handed
  // to it, and nothing is queued meanwhile: pushed messages are held) writes the answer itself, so
  // that the answer does not wait for the I/O thread; what the socket does not take at once goes
  // to the strand. When the whole answer is out the worker also waits for the next request itself
  // (WaitHere); else the strand does, after the rest of the answer and the held messages.
  void EndAnswer() {
    fCollecting = false;
    std::string bytes = std::exchange(fOut, std::string());
    // An answer held back waits on a timer of the strand: no thread waits with it.
    if (const int32_t delay = fAnswerDelay.exchange(0); delay > 0 && !fClosed.load() && !fClosing.load()) {
      fWriteHere = false;
      auto hold = [self = shared_from_this(), bytes = std::move(bytes), delay]() mutable {
        self->HoldAnswer(std::move(bytes), delay);
      };
      if (fInline) return hold();
      return asio::post(fStrand, std::move(hold));
    }
    size_t at = 0;
    if (fInline && fWrites.empty() && !fWriting && !fClosed.load() && !fClosing.load()) {
      // On the strand with nothing queued before it: the answer goes out now, without a turn of
      // the event loop or a write timer, unless the socket cannot take it all.
      const TServerStream::TTry written =
          bytes.empty() ? TServerStream::TTry::Written : fStream.TryWrite(bytes.data(), bytes.size(), at);
      if (written == TServerStream::TTry::Written) {
        // The next request's bytes, read already, are taken in a later turn: requests sent in a
        // row do not nest here.
        if (fPending.empty()) return AnswerWritten();
        return asio::post(fStrand, [self = shared_from_this()] { self->AnswerWritten(); });
      }
      if (written == TServerStream::TTry::Failed) return Close();
      bytes.erase(0, at);
    } else if (!fInline && std::exchange(fWriteHere, false)) {
      TServerStream::TTry written = TServerStream::TTry::Failed;
      {
        std::lock_guard<std::mutex> guard(fStreamLock);
        if (!fClosed.load() && !fClosing.load())
          written = bytes.empty() ? TServerStream::TTry::Written : fStream.TryWrite(bytes.data(), bytes.size(), at);
        if (written == TServerStream::TTry::Written && WaitHere()) return;
      }
      if (written == TServerStream::TTry::Failed) return asio::post(fStrand, [self = shared_from_this()] { self->Close(); });
      // What the socket did not take goes on from where it stopped (TLS takes that part again
      // whole, from the moved buffer, as the write it could not finish).
      bytes.erase(0, at);
    }
    auto hand = [self = shared_from_this(), bytes = std::move(bytes)]() mutable { self->HandAnswer(std::move(bytes)); };
    // On the strand already when the request ran there.
    if (fInline) return hand();
    asio::post(fStrand, std::move(hand));
  }

  // On the strand: the answer's bytes go after what is queued, then the next request is waited for.
  void HandAnswer(std::string bytes) {
    if (bytes.empty()) return AnswerWritten();
    Enqueue(std::move(bytes), [self = shared_from_this()](const error_code& e) {
      if (!e) self->AnswerWritten();
    });
  }

  // On the strand: the answer goes out once the delay has passed, unless the connection closes first.
  void HoldAnswer(std::string bytes, int32_t ms) {
    if (fClosed) return;
    if (!fHold) fHold = std::make_unique<asio::steady_timer>(fStrand);
    fHold->expires_after(std::chrono::milliseconds(ms));
    fHold->async_wait([self = shared_from_this(), bytes = std::move(bytes)](const error_code& e) mutable {
      if (e || self->fClosed) return;
      self->HandAnswer(std::move(bytes));
    });
  }

  // On the worker, under the stream lock, its whole answer written: when nothing is held for after
  // the answer nor read ahead, the request ends here as AnswerWritten ends it on the strand, and
  // the wait for the next request starts from this thread (the strand touches the stream again
  // only once it has begun, or under the lock). False leaves it to the strand.
  bool WaitHere() {
    if (fClosed.load() || fClosing.load() || !fHeldPushes.empty() || !fPending.empty()) return false;
    if (fHTTP && !fKeepHTTP) return false;
    fBusy = false;
    Idle();
    return true;
  }

  // On the strand, as a whole message goes to a worker: the worker may write its answer itself
  // when nothing waits to be written before it.
  void HandToWorker(void (TServerChannel::*run)()) {
    // The worker may start the next wait itself: no timer of the strand's is left to fire meanwhile.
    if (fIdleArmed) DisarmTimer();
    fWriteHere = fWrites.empty() && !fWriting;
    fServer.Workers->Post([self = shared_from_this(), run] { ((*self).*run)(); });
  }
  void AnswerWritten() {
    if (fHTTP && !fKeepHTTP) return Close();
    fBusy = false;
    while (!fHeldPushes.empty()) {
      std::string text = std::move(fHeldPushes.front());
      fHeldPushes.pop_front();
      const int64_t size = static_cast<int64_t>(text.size());
      Enqueue(std::move(text), [self = shared_from_this(), size](const error_code&) { self->fPushBytes.fetch_sub(size); });
    }
    Idle();
  }

  // A timer for the strand's current wait; a newer one replaces it. Armed on the strand, or by a
  // worker in WaitHere (the strand's close disarms it under the stream lock meanwhile).
  template <class F>
  void ArmTimer(int32_t ms, F onTimeout) {
    fIdleArmed = false;
    const uint64_t generation = ++fTimerGeneration;
    fTimer.expires_after(std::chrono::milliseconds(ms > 0 ? ms : 1));
    fTimer.async_wait([this, self = shared_from_this(), generation, onTimeout](const error_code& e) {
      if (e || fClosed || generation != fTimerGeneration) return;
      onTimeout();
    });
  }
  void DisarmTimer() {
    fIdleArmed = false;
    ++fTimerGeneration;
    fTimer.cancel();
  }

  // Reads once more into fPending (on the strand), then next; a failure closes the connection.
  template <class F>
  void ReadMore(char* buffer, size_t size, F next) {
    fStream.AsyncReadSome(asio::buffer(buffer, size),
                          [this, self = shared_from_this(), buffer, next](const error_code& e, size_t n) {
                            if (fClosed) return;
                            if (n > 0) fPending.append(buffer, n);
                            if (e && n == 0) return Close();
                            next();
                          });
  }

  char* Chunk() {
    if (fChunk.empty()) fChunk.resize(kChunkSize);
    return fChunk.data();
  }

  void ReadFirst() {
    if (fPending.size() >= 8) {
      DisarmTimer();
      return Sniff();
    }
    ArmTimer(WaitUntil(fHandshakeDeadline, fServer.Settings.HandshakeTimeout), [this] { Close(); });
    ReadMore(fSmall, sizeof fSmall, [this] { ReadFirst(); });
  }

  void Sniff() {
    const std::string first = fPending.substr(0, 8);
    TRef<ILog> log = Log();
    if (first == TSocketCommands::KESTROVA) {
      log->LogInfo(Format("[%s] HANDSHAKE SOCKET", {fPeerIP}));
      fPending.erase(0, 8);
      return ReadConnectionInfo();
    }
    for (std::string_view method : {TSocketCommands::GET, TSocketCommands::POST, TSocketCommands::PUT,
                                    TSocketCommands::OPTIONS, TSocketCommands::HEAD, TSocketCommands::CONNECT}) {
      if (!first.starts_with(method)) continue;
      log->LogInfo(Format("[%s] HANDSHAKE HTTP: %s", {fPeerIP, first}));
      if (MoveHTTP()) return;
      return BeginHTTP(fAcceptedAt);
    }
    for (std::string_view method : {TSocketCommands::DELETE, TSocketCommands::PATCH, TSocketCommands::TRACE}) {
      if (!first.starts_with(method)) continue;
      log->Log("[" + fPeerIP + "] HANDSHAKE IGNORE");
      fPending.clear();
      return Close();
    }
    fPending.clear();
    log->Log("[" + fPeerIP + "] HANDSHAKE UNKNOWN PROTOCOL");
    ArmTimer(fServer.Settings.UnknownProtocolPause, [this] { Close(); });
  }

  // A new HTTP connection is served on from the loop PlaceHTTP chooses, by a channel there:
  // the socket, its TLS and the bytes read come along (nothing is in progress on them at the
  // sniff; a stale time-out of this channel finds it closed). True when it has gone.
  bool MoveHTTP() {
    const size_t loop = fServer.PlaceHTTP(fLoop);
    if (loop == fLoop) return false;
    fOnLoop = false;
    auto moved = std::make_shared<TServerChannel>(fServer, nullptr, loop);
    error_code ec;
    moved->fStream.TakeOver(fStream, ec);
    if (ec) {
      Log()->LogError("Socket server: an HTTP connection could not be moved", ec.message());
      return Close(), true;
    }
    moved->fLocalPort = fLocalPort;
    moved->fPeerIP = fPeerIP;
    moved->fAcceptedAt = fAcceptedAt;
    moved->fHandshakeDeadline = fHandshakeDeadline;
    moved->fPending = std::move(fPending);
    moved->SetReadTimeout(GetReadTimeout());
    // Counted open once: the new channel counts it out when it ends.
    moved->fAccepted = std::exchange(fAccepted, false);
    {
      std::lock_guard<std::mutex> guard(fServer.ChannelsLock);
      fServer.Channels[moved.get()] = moved;
    }
    fClosed.store(true);
    asio::post(moved->fStrand, [moved] {
      if (!moved->fClosed) moved->BeginHTTP(moved->fAcceptedAt);
    });
    return true;
  }

  void ReadConnectionInfo() {
    // The worker reads a record that is complete, and refuses one that is no object or too long.
    if (fHandshakeScan.Scan(fPending) == TJSONObjectScanner::TState::More) {
      ArmTimer(WaitUntil(fHandshakeDeadline, fServer.Settings.HandshakeTimeout), [this] { Close(); });
      return ReadMore(fSmall, sizeof fSmall, [this] { ReadConnectionInfo(); });
    }
    DisarmTimer();
    fBusy = true;
    // The record is found or made, and answered, on a worker: its lock may have to be waited for.
    HandToWorker(&TServerChannel::RunHandshake);
  }

  void RunHandshake() {
    try {
      BeginAnswer();
      AcceptConnectionInfo(fContext, *fServer.Owner.fConnections);
      // What the reader took beyond the record goes back to the strand's bytes.
      if (const size_t left = InputBufferSize()) {
        std::string rest(left, '\0');
        ReadBuffer(rest.data(), left);
        fPending.insert(0, rest);
      }
    } catch (const std::exception& error) {
      fCollecting = false;
      fServer.Owner.OnHandleException(&fContext, "SocketServer.Handshake", error);
      Disconnect(false);
      return;
    }
    EndAnswer();
  }

  // An HTTP request: read on the strand until it is whole, then served on a worker. The head
  // must be whole by its deadline, counted from headStart.
  void BeginHTTP(TimePoint headStart) {
    fHTTP = true;
    fBusy = true;
    ISocketServerHTTPHandler* handler = fServer.HTTPHandler.load();
    if (!handler) {
      Log()->Log("[" + fPeerIP + "] HTTP without a handler: connection closed");
      return Close();
    }
    fHeadDeadline = headStart + std::chrono::milliseconds(fServer.Settings.RequestHeadDeadline);
    fFraming = std::make_unique<THTTPFraming>(handler->GetHTTPLimits());
    fContinueSent = false;
    FeedHTTP();
  }

  void FeedHTTP() {
    const THTTPFraming::TState state = fFraming->Scan(fPending);
    if (state == THTTPFraming::TState::More) {
      if (!fFraming->is_header_done()) {
        if (std::chrono::steady_clock::now() >= fHeadDeadline) return Close();
        ArmTimer(WaitUntil(fHeadDeadline, fServer.Settings.ReadTimeout), [this] { Close(); });
      } else {
        if (fFraming->ExpectsContinue() && !fContinueSent) {
          fContinueSent = true;
          Enqueue("HTTP/1.1 100 Continue\r\n\r\n", [](const error_code&) {});
        }
        ArmTimer(fServer.Settings.ReadTimeout, [this] { Close(); });
      }
      // A head comes in small reads: a slow client's costs little.
      const bool head = !fFraming->is_header_done();
      return ReadMore(head ? fSmall : Chunk(), head ? sizeof fSmall : kChunkSize, [this] {
        DisarmTimer();
        FeedHTTP();
      });
    }
    // A request whole at its first read leaves the idle wait's timer as it is, for the next wait.
    if (!fIdleArmed) DisarmTimer();
    fFraming.reset();
    // Tried here first, on the I/O thread, unless the handler has sent this connection's
    // requests to the workers.
    if (!fHTTPOnWorker) {
      fInline = true;
      const bool served = ServeHTTPRequest();
      fInline = false;
      if (served) return;
    }
    HandToWorker(&TServerChannel::ServeHTTPOnWorker);
  }
  void ServeHTTPOnWorker() { ServeHTTPRequest(); }

  // One whole HTTP request, on a worker or on the strand (false when the handler sent it on to a
  // worker: everything is as before the call).
  bool ServeHTTPRequest() {
    ISocketServerHTTPHandler* handler = fServer.HTTPHandler.load();
    bool keep = false;
    fServingThread = std::this_thread::get_id();
    fServingHTTP.store(true);
    BeginAnswer();
    const std::string request = fInline ? fPending : std::string();
    try {
      keep = handler && handler->ServeHTTP(fServer.Owner, *this, fContext);
      // What the handler's reads took beyond its request goes back to the strand's bytes.
      if (const size_t left = InputBufferSize()) {
        std::string rest(left, '\0');
        ReadBuffer(rest.data(), left);
        fPending.insert(0, rest);
      }
    } catch (const EHTTPServeOnWorker& error) {
      if (!fInline) {
        // Raised where it may wait: a fault of the handler's.
        fServer.Owner.OnHandleException(&fContext, "SocketServer.HTTP", error);
        fServingHTTP.store(false);
        fServingThread = {};
        fKeepHTTP = false;
        EndAnswer();
        return true;
      }
      // Nothing was done: the request's bytes go back, what the reads took is dropped.
      if (const size_t left = InputBufferSize()) {
        std::string taken(left, '\0');
        ReadBuffer(taken.data(), left);
      }
      fPending = request;
      fCollecting = false;
      fOut.clear();
      fCloseAfterAnswer = false;
      fServingHTTP.store(false);
      fServingThread = {};
      fHTTPOnWorker = true;
      return false;
    } catch (const std::exception& error) {
      fServer.Owner.OnHandleException(&fContext, "SocketServer.HTTP", error);
      keep = false;
    }
    fServingHTTP.store(false);
    fServingThread = {};
    if (fCloseAfterAnswer) keep = false;
    fKeepHTTP = keep;
    EndAnswer();
    return true;
  }

  // Between requests: the next request's first bytes, checking the record at each time-out. On the
  // strand, or on the worker in WaitHere (fPending empty).
  void Idle() {
    fIdle = false;
    if (fClosed) return;
    if (!fPending.empty()) return fHTTP ? BeginHTTP(std::chrono::steady_clock::now()) : BeginRequest();
    WaitIdle();
    fStream.AsyncReadSome(asio::buffer(fSmall, sizeof fSmall), [this, self = shared_from_this()](const error_code& e, size_t n) {
      if (fClosed) return;
      if (n > 0) fPending.append(fSmall, n);
      if (e && n == 0) return Close();
      // The idle timer stays: a request read and answered at once costs no timer of its own.
      fIdle = false;
      if (fHTTP) return BeginHTTP(std::chrono::steady_clock::now());
      BeginRequest();
    });
  }

  // The wait for the next request begins. Its timer is armed only when none is: one left from an
  // earlier wait finds, when it fires, how long this one has lasted and waits for the rest.
  void WaitIdle() {
    fIdle = true;
    fIdleSince = std::chrono::steady_clock::now();
    if (!fIdleArmed) ArmIdleTimer(fServer.Settings.RequestTimeout);
  }

  void ArmIdleTimer(int32_t ms) {
    ArmTimer(ms, [this] {
      fIdleArmed = false;
      // Fired while a request is read: the next wait arms it again.
      if (!fIdle) return;
      const int32_t limit = std::max(1, fServer.Settings.RequestTimeout);
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - fIdleSince).count();
      if (waited < limit) return ArmIdleTimer(static_cast<int32_t>(limit - waited));
      TSocketServerConnection* record = fContext.GetData();
      bool valid = false;
      try {
        valid = record && record->IsValid();
      } catch (...) {
      }
      if (!valid) return Close();
      // A connection idle that long gives its read buffer back; the read stays pending.
      fChunk.clear();
      fChunk.shrink_to_fit();
      fIdleSince = std::chrono::steady_clock::now();
      ArmIdleTimer(limit);
    });
    fIdleArmed = true;
  }

  void BeginRequest() {
    fBusy = true;
    fRequest = std::make_unique<TSocketRequest>(this);
    TFrameLimits limits;
    limits.MaxJSONSize = fServer.Settings.MaxRequestJSONSize;
    limits.MaxMemoryAttachmentSize = fServer.Settings.MaxMemoryAttachmentSize;
    // An upload's content is hashed while it arrives, not read again by the storage.
    limits.HashFileAttachments = true;
    fRequest->SetLimits(limits);
    fReader = std::make_unique<TFrameReader>(*fRequest);
    FeedRequest();
  }

  void FeedRequest() {
    try {
      const size_t taken = fReader->Feed(fPending.data(), fPending.size());
      fPending.erase(0, taken);
    } catch (const std::exception& error) {
      fServer.Owner.OnHandleException(&fContext, "SocketServer.Receive", error);
      return Close();
    }
    if (!fReader->Done()) {
      if (fReader->Wanted() >= kBulkFrom) return ReadBulk();
      ArmTimer(fServer.Settings.ReadTimeout, [this] { Close(); });
      return ReadMore(Chunk(), kChunkSize, [this] {
        DisarmTimer();
        FeedRequest();
      });
    }
    RequestRead();
  }

  // A large piece of a request (an attachment's content, mostly): read in large blocks straight
  // from the socket for as long as it has bytes, through the event loop only when it has none,
  // and a turn for the strand's other work every kBulkTurn bytes. The read time-out counts from
  // the last bytes that came, checked when its timer fires rather than armed again per read.
  void ReadBulk() {
    if (fBulk.empty()) fBulk.resize(kBulkSize);
    fLastBytes = std::chrono::steady_clock::now();
    ArmBulkTimer(fServer.Settings.ReadTimeout);
    ContinueBulk();
  }

  void ArmBulkTimer(int32_t ms) {
    ArmTimer(ms, [this] {
      const int32_t limit = std::max(1, fServer.Settings.ReadTimeout);
      const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - fLastBytes);
      if (quiet.count() >= limit) return Close();
      ArmBulkTimer(static_cast<int32_t>(limit - quiet.count()));
    });
  }

  void ContinueBulk() {
    size_t turn = 0;
    while (!fReader->Done()) {
      size_t got = 0;
      error_code ec;
      const TServerStream::TTry result = fStream.TryRead(fBulk.data(), fBulk.size(), got, ec);
      if (got > 0) {
        fLastBytes = std::chrono::steady_clock::now();
        size_t taken = 0;
        try {
          taken = fReader->Feed(fBulk.data(), got);
        } catch (const std::exception& error) {
          fServer.Owner.OnHandleException(&fContext, "SocketServer.Receive", error);
          return Close();
        }
        // Bytes past the request are the next one's.
        if (taken < got) fPending.append(fBulk.data() + taken, got - taken);
        turn += got;
      }
      if (fReader->Done()) break;
      if (result == TServerStream::TTry::Failed) return Close();
      if (result == TServerStream::TTry::Blocked)
        return fStream.AsyncWaitToRead([this, self = shared_from_this()](const error_code& e) {
          if (fClosed) return;
          if (e) return Close();
          ContinueBulk();
        });
      if (turn >= kBulkTurn)
        return asio::post(fStrand, [this, self = shared_from_this()] {
          if (!fClosed) ContinueBulk();
        });
    }
    DisarmTimer();
    fBulk.clear();
    fBulk.shrink_to_fit();
    RequestRead();
  }

  // The request is whole: it runs here when quick, else on a worker.
  void RequestRead() {
    fReader.reset();
    // A quick request whose record is free runs here, on the I/O thread that read it. The record
    // is asked under its lock, which the run keeps: what it reserves for the request is used at once.
    if (TSocketServerConnection* record = fContext.GetData())
      if (TScopedSyncLock lock = TScopedSyncLock::TryLock(*record)) {
        bool quick = false;
        try {
          quick = record->IsQuickRequest(fRequest.get());
        } catch (...) {
        }
        if (quick) {
          fInline = true;
          ProcessRequest(std::move(lock));
          fInline = false;
          return;
        }
      }
    HandToWorker(&TServerChannel::ProcessOnWorker);
  }
  void ProcessOnWorker() { ProcessRequest(); }

  // One request of the native protocol, on a worker (or on the strand, with its record's lock
  // taken already).
  void ProcessRequest(TScopedSyncLock held = {}) {
    std::unique_ptr<TSocketRequest> request = std::move(fRequest);
    TSocketServer& owner = fServer.Owner;
    TSocketServerConnection* record = held ? held.Record() : fContext.GetData();
    if (!record) {
      owner.OnHandleException(&fContext, EServerError(kServerClass, "Process Request", 0, esError,
                                                      "Invalid request! Login object is missing."));
      return Disconnect(false);
    }
    try {
      // Held while the request is processed; released on every way out, and before the answer
      // is written, so that a slow reader holds no record.
      TScopedSyncLock lock = held ? std::move(held) : TScopedSyncLock(*record);
      record->IncBytesReceived(request->GetTransferSize());
      if (!record->IsValid()) return Disconnect(false);
      if (record->GetClientConnectionID() != request->GetClientConnectionID()) {
        lock.Unlock();
        Disconnect(true);
        const EServerError mismatch(kServerClass, "Process Request", 0, esCritical,
                                    "Invalid request! Login IDs missmatch. Incomming ClientConnectionID %d is not expexted!",
                                    {request->GetClientConnectionID()});
        return owner.OnHandleException(&fContext, mismatch);
      }
      TSocketResponse response(this);
      try {
        record->ProcessRequest(request.get(), &response);
      } catch (const std::exception& error) {
        // The client is answered with the error rather than left waiting for an answer.
        owner.OnHandleException(&fContext, "SocketServer.ProcessRequest", error);
        response.GetResults()->Clear();
        response.AddResult("success", Variant(false));
        response.AddResult("error", Variant(ErrorTextForm(error)));
      }
      response.SetServerTime(NowUTC());
      response.SetTransactionID(request->GetTransactionID());
      response.SetClientConnectionID(record->GetClientConnectionID());
      response.SetServerConnectionID(record->GetServerConnectionID());
      const bool valid = record->IsValid();
      lock.Unlock();
      BeginAnswer();
      try {
        response.Send();
      } catch (...) {
        fCollecting = false;
        throw;
      }
      // Without its lock the record may have moved to a reconnected connection and gone with
      // it: it is told only while this connection still carries it (the list's lock keeps it).
      // Read access is enough: a record goes only under write access.
      owner.fConnections->Lock(true);
      if (fContext.GetData() == record) record->IncBytesSent(response.GetTransferSize());
      owner.fConnections->Unlock(true);
      if (!valid) {
        // The answer goes out first.
        EndAnswer();
        return Disconnect(false);
      }
    } catch (const EServerError& error) {
      owner.OnHandleException(&fContext, error);
      BeginAnswer();
    } catch (const std::exception& error) {
      owner.OnHandleException(&fContext, "SocketServer.Run", error);
      if (dynamic_cast<const EIdException*>(&error)) return Disconnect(false);
      // No answer: the strand goes on with the next request.
      BeginAnswer();
    }
    EndAnswer();
  }

  // On the strand: closes the socket; pending operations end and let go of the channel.
  void Close() {
    if (fClosed.exchange(true)) return;
    // Not while a worker writes on the socket (its descriptor could be another's after it) or
    // starts the wait for the next request.
    std::lock_guard<std::mutex> guard(fStreamLock);
    DisarmTimer();
    if (fHold) fHold->cancel();
    fStream.Close();
  }

  TSocketServerImpl& fServer;
  const size_t fLoop;
  // Counted among its loop's connections (a channel whose connection moved on is not).
  bool fOnLoop = true;
  asio::strand<asio::io_context::executor_type> fStrand;
  TServerStream fStream;
  asio::steady_timer fTimer;
  // Atomic: a stale time-out on the strand reads it while a worker in WaitHere arms the timer.
  std::atomic<uint64_t> fTimerGeneration{0};
  TSocketServerContext fContext;
  uint16_t fLocalPort = 0;
  std::string fPeerIP;
  std::atomic<bool> fClosed{false};
  bool fAccepted = false;
  // Bytes read and not yet taken. The strand and a worker take turns with it: a worker works on
  // it only between the strand's post to it and its post back.
  std::string fPending;
  char fSmall[kSmallSize];
  std::vector<char> fChunk;
  // The block a large piece of a request is read into (only while one is read), and when its
  // last bytes came.
  std::vector<char> fBulk;
  TimePoint fLastBytes{};
  // How far the handshake record has arrived in fPending (which only grows meanwhile).
  TJSONObjectScanner fHandshakeScan{kMaxConnectionInfoSize};
  std::unique_ptr<TSocketRequest> fRequest;
  std::unique_ptr<TFrameReader> fReader;
  // Strand state: a request is being read or answered (pushed messages are held until its answer
  // is out; fBusy and fHeldPushes are changed under the stream lock while a worker may end the
  // request itself); the writes in order, one in progress at a time, bounded by the write timer.
  bool fBusy = false;
  bool fHTTP = false;
  // The deadlines of the handshake and of the HTTP request head being read.
  TimePoint fAcceptedAt{};
  TimePoint fHandshakeDeadline{};
  TimePoint fHeadDeadline{};
  std::unique_ptr<THTTPFraming> fFraming;
  bool fContinueSent = false;
  // The wait for the next request: whether it is on, since when, and whether the timer armed is
  // the idle one (which a request read and answered at once leaves armed).
  bool fIdle = false;
  bool fIdleArmed = false;
  TimePoint fIdleSince{};
  // An HTTP request being served on a worker: reads do not wait, a Disconnect of the handler's
  // waits for its answer; whether the connection stays open after it.
  std::atomic<bool> fServingHTTP{false};
  std::thread::id fServingThread;
  bool fCloseAfterAnswer = false;
  bool fKeepHTTP = false;
  // The handler sent a request of this connection to a worker: so go its later ones.
  bool fHTTPOnWorker = false;
  std::deque<std::string> fHeldPushes;
  std::atomic<int64_t> fPushBytes{0};
  std::deque<std::pair<std::string, std::function<void(const error_code&)>>> fWrites;
  bool fWriting = false;
  uint64_t fWriteGeneration = 0;
  asio::steady_timer fWriteTimer;
  // A worker's answer being gathered (worker state while the strand waits for it), and whether
  // the request runs on the strand itself.
  bool fCollecting = false;
  bool fInline = false;
  std::string fOut;
  // The worker of the request may write its answer itself (set by the strand as it hands the
  // request over); a worker's write and the socket's close take turns under the stream lock.
  bool fWriteHere = false;
  std::mutex fStreamLock;
  std::atomic<bool> fClosing{false};
  // The hold of the answer being served (DelayAnswer), and the timer of a held answer (made on
  // the strand at the first hold).
  std::atomic<int32_t> fAnswerDelay{0};
  std::unique_ptr<asio::steady_timer> fHold;
};

// ---------------------------------------------------------------------------------------------
// Listening

void TSocketServerImpl::Listen(uint16_t port, bool tls) {
  TListener listener;
  listener.Acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(*IO.front()));
  error_code ec;
  asio::ip::address address = asio::ip::address_v4::any();
  if (!Settings.BindAddress.empty()) {
    address = asio::ip::make_address(Settings.BindAddress, ec);
    if (ec)
      throw EOSError(Format("Cannot listen on port %d: \"%s\" is no IP address",
                            {static_cast<int64_t>(port), Settings.BindAddress}));
  }
  const tcp::endpoint endpoint(address, port);
  listener.Acceptor->open(endpoint.protocol(), ec);
  if (!ec) listener.Acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) listener.Acceptor->bind(endpoint, ec);
  if (!ec) listener.Acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec && Settings.BindAddress.empty())
    throw EOSError(Format("Cannot listen on port %d: %s", {static_cast<int64_t>(port), ec.message()}));
  if (ec)
    throw EOSError(Format("Cannot listen on %s port %d: %s",
                          {Settings.BindAddress, static_cast<int64_t>(port), ec.message()}));
  listener.Port = listener.Acceptor->local_endpoint().port();
  listener.TLS = tls;
  std::lock_guard<std::mutex> guard(ListenersLock);
  Listeners.push_back(std::move(listener));
  BoundPorts.push_back(Listeners.back().Port);
  const size_t index = Listeners.size() - 1;
  asio::post(Listeners.back().Acceptor->get_executor(), [this, index] { Accept(index); });
}

void TSocketServerImpl::Accept(size_t index) {
  tcp::acceptor* acceptor = nullptr;
  bool tls = false;
  uint16_t port = 0;
  {
    std::lock_guard<std::mutex> guard(ListenersLock);
    if (index >= Listeners.size() || !Listeners[index].Acceptor) return;
    acceptor = Listeners[index].Acceptor.get();
    tls = Listeners[index].TLS;
    port = Listeners[index].Port;
  }
  if (!acceptor->is_open()) return;
  // The connection gets its channel, and so its loop, once it is there: the loop is chosen by
  // the connections open at that moment.
  acceptor->async_accept([this, index, tls, port](const error_code& ec, tcp::socket peer) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: a pause before the next try, instead of a busy loop.
      auto pause = std::make_shared<asio::steady_timer>(peer.get_executor(), std::chrono::milliseconds(50));
      pause->async_wait([this, index, pause](const error_code&) { Accept(index); });
      return;
    }
    auto channel = std::make_shared<TServerChannel>(*this, tls ? TLS.get() : nullptr);
    error_code moved;
    const tcp::endpoint local = peer.local_endpoint(moved);
    if (moved) {
      // Closed by the peer before it was taken over: nothing to serve.
      peer.close(moved);
      return Accept(index);
    }
    const tcp::socket::native_handle_type descriptor = peer.release(moved);
    if (!moved) channel->Socket().assign(local.protocol(), descriptor, moved);
    if (moved) {
      // The descriptor belongs to neither socket when the new one could not take it.
      if (descriptor >= 0) ::close(descriptor);
      Log()->LogError("Socket server: an accepted connection could not be served", moved.message());
      return Accept(index);
    }
    {
      std::lock_guard<std::mutex> guard(ChannelsLock);
      Channels[channel.get()] = channel;
    }
    if (channel->CountOpen() > Settings.MaxConnections) {
      Log()->LogError("Socket server: too many connections", Format("%d open", {static_cast<int64_t>(Open.load())}));
      channel->Socket().close();
    } else {
      asio::post(channel->Socket().get_executor(), [channel, port] { channel->Start(port); });
    }
    Accept(index);
  });
}

void TSocketServerImpl::CloseListeners() {
  std::vector<TListener> listeners;
  {
    std::lock_guard<std::mutex> guard(ListenersLock);
    listeners.swap(Listeners);
    BoundPorts.clear();
    PausedPorts.clear();
    for (const TListener& listener : listeners) PausedPorts.emplace_back(listener.Port, listener.TLS);
  }
  for (TListener& listener : listeners) {
    // Closed on its own strand, where its accept runs.
    std::promise<void> closed;
    asio::post(listener.Acceptor->get_executor(), [&] {
      error_code ignored;
      listener.Acceptor->close(ignored);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  // The aborted accepts have run once the acceptors' strands have nothing left.
  for (TListener& listener : listeners) {
    std::promise<void> done;
    asio::post(listener.Acceptor->get_executor(), [&] { done.set_value(); });
    done.get_future().wait();
  }
}

void TSocketServerImpl::NoteClosed() {
  constexpr int32_t kBurst = 256, kFewLeft = 16;
  if (ClosedSinceTrim.fetch_add(1) + 1 < kBurst || Open.load() > kFewLeft + 1) return;
  const int64_t now = MonotonicMs();
  int64_t last = LastTrimMs.load();
  if (now - last < 1000 || !LastTrimMs.compare_exchange_strong(last, now)) return;
  ClosedSinceTrim.store(0);
  if (Status.load() != dssRunning || !Workers) return;
  Workers->Post([] { ::malloc_trim(0); });
}

std::shared_ptr<TServerChannel> TSocketServerImpl::FindChannel(TServerChannel* channel) {
  std::lock_guard<std::mutex> guard(ChannelsLock);
  auto it = Channels.find(channel);
  return it == Channels.end() ? nullptr : it->second.lock();
}

// ---------------------------------------------------------------------------------------------
// The MIME table

TMIMETable::TMIMETable() = default;

void TMIMETable::LoadText(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    for (char& c : line)
      if (c == '\t' || c == '\r') c = ' ';
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string type, extension;
    if (!(words >> type)) continue;
    type = LowerAscii(type);
    while (words >> extension) {
      extension = LowerAscii(extension);
      if (extension[0] != '.') extension.insert(0, ".");
      fEntries[extension] = type;
    }
  }
}

void TMIMETable::LoadSystemFiles() {
  for (const char* path : {"/etc/mime.types", "/etc/htdig/mime.types", "/usr/share/webmin/mime.types"}) {
    std::cout << "Loading MIME: " << path << std::endl;
    std::ifstream file(path, std::ios::binary);
    if (!file) continue;
    std::stringstream text;
    text << file.rdbuf();
    LoadText(text.str());
  }
}

std::string TMIMETable::GetFileMIMEType(const std::string& extension) const {
  std::string key = LowerAscii(extension);
  if (key.empty() || key[0] != '.') key.insert(0, ".");
  auto it = fEntries.find(key);
  return it == fEntries.end() ? std::string() : it->second;
}

// ---------------------------------------------------------------------------------------------
// The server

TSocketServer::TSocketServer(TSocketServerConnectionClass connectionClass)
    : fImpl(std::make_unique<TSocketServerImpl>(*this)),
      fConnections(std::make_unique<TSocketServerConnections>(this, connectionClass)),
      fConnectionClass(std::move(connectionClass)) {
  fMIMETable.LoadSystemFiles();
  if (IsConsole() && (FindCmdLineSwitch("mime-trace") || [] {
        for (int i = 1; i <= ParamCount(); ++i) {
          if (LowerAscii(ParamStr(i)) == "/mime-trace") return true;
        }
        return false;
      }()))
    for (const auto& [extension, type] : fMIMETable.Entries()) std::cout << "MIME: " << extension << "=" << type << std::endl;
}

TSocketServer::~TSocketServer() {
  try {
    Stop();
  } catch (...) {
  }
}

TDocServerStatus TSocketServer::GetStatus() const noexcept { return fImpl->Status.load(); }

void TSocketServer::SetPort(uint16_t value) {
  if (GetStatus() == dssRunning) throw Exception("It is not possible to change server's serving port while it is active!");
  fPort = value;
}

namespace {
void CheckNotRunning(const TSocketServer& server) {
  if (server.GetStatus() == dssRunning)
    throw Exception("It is not possible to change server's serving certificate while it is active!");
}
}  // namespace

void TSocketServer::SetCert(const std::string& value) {
  CheckNotRunning(*this);
  fCert = value;
}
void TSocketServer::SetCertKey(const std::string& value) {
  CheckNotRunning(*this);
  fCertKey = value;
}
void TSocketServer::SetCertPassword(const std::string& value) {
  CheckNotRunning(*this);
  fCertPassword = value;
}
void TSocketServer::SetRootCert(const std::string& value) {
  CheckNotRunning(*this);
  fRootCert = value;
}

std::string TSocketServer::GetServingCertificate() const {
  std::lock_guard<std::mutex> guard(fImpl->ListenersLock);
  return fImpl->ServingCertificate;
}

void TSocketServer::SetWebResponseHeaders(const std::string& text) {
  fWebResponseHeaders.clear();
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find(';', start);
    const std::string item = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!item.empty()) fWebResponseHeaders.push_back(item);
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

int64_t TSocketServer::GetIdleConnectionTimeout() const noexcept { return fConnections->GetIdleConnectionTimeout(); }
void TSocketServer::SetIdleConnectionTimeout(int64_t minutes) noexcept { fConnections->SetIdleConnectionTimeout(minutes); }
void TSocketServer::SetSettings(const TSocketServerSettings& settings) { fSettings = settings; }
ISocketServerHTTPHandler* TSocketServer::GetHTTPHandler() const noexcept { return fImpl->HTTPHandler.load(); }
void TSocketServer::SetHTTPHandler(ISocketServerHTTPHandler* handler) noexcept { fImpl->HTTPHandler.store(handler); }

uint16_t TSocketServer::GetBoundPort() const {
  std::lock_guard<std::mutex> guard(fImpl->ListenersLock);
  return fImpl->BoundPorts.empty() ? 0 : fImpl->BoundPorts.front();
}

std::vector<uint16_t> TSocketServer::GetBoundPorts() const {
  std::lock_guard<std::mutex> guard(fImpl->ListenersLock);
  return fImpl->BoundPorts;
}

std::vector<std::string> TSocketServer::GetIPAddresses() const { return LocalIPAddresses(); }

int32_t TSocketServer::GetOpenConnectionCount() const { return fImpl->Open.load(); }

std::string TSocketServer::GetAllOtherGranteeSessionLogins(TSocketServerConnection* record) {
  std::string result;
  fConnections->Lock(false);
  try {
    for (TSocketServerConnection* other : *fConnections) {
      if (!other || other == record) continue;
      const std::string computer = other->GetComputer();
      if (result.find(computer) != std::string::npos) continue;
      if (!result.empty()) result += ", ";
      result += computer;
    }
  } catch (...) {
    fConnections->Unlock(false);
    throw;
  }
  fConnections->Unlock(false);
  return result;
}

bool TSocketServer::PushServerMessage(TSocketServerConnection* record, IServerMessage* message) {
  if (!record || !message || GetStatus() != dssRunning) return false;
  std::shared_ptr<TServerChannel> channel;
  // Under the list's lock the context cannot be released (its channel cannot go) meanwhile.
  fConnections->Lock(false);
  if (TSocketServerContext* context = record->GetScktContext())
    if (auto* raw = dynamic_cast<TServerChannel*>(&context->Connection())) channel = fImpl->FindChannel(raw);
  fConnections->Unlock(false);
  return channel && channel->Push(message->ToString());
}

void TSocketServer::OnHandleException(TSocketServerContext*, const std::string& source, const std::exception& error) {
  std::string className = "Exception";
  if (auto* own = dynamic_cast<const Exception*>(&error)) className = own->ClassName();
  Log()->LogError(error.what(), "source of exception is " + source + "; exception class: " + className);
}

void TSocketServer::OnHandleException(TSocketServerContext*, const EServerError& error) {
  Log()->LogError(error.Message(), error.Description());
}

void TSocketServer::InitSSL(const std::string& key, const std::string& certificate, const std::string& root) {
  auto resolve = [](const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    return WithDelimiter(Environment().ApplicationDir()) + path;
  };
  std::string keyFile = resolve(key), certificateFile = resolve(certificate);
  const std::string rootFile = resolve(root);
  if (!keyFile.empty() || !certificateFile.empty()) {
    auto state = [](const std::string& path) { return RegularFileExists(path) ? std::string() : std::string("does not exsist"); };
    std::string text = "Initializing SSL: \r\n";
    text += Format("     Key: %s %s", {keyFile, state(keyFile)}) + "\r\n";
    text += Format("    Cert: %s %s", {certificateFile, state(certificateFile)}) + "\r\n";
    if (!rootFile.empty()) text += Format("    Root: %s %s", {rootFile, state(rootFile)});
    Log()->Log(text);
  }
  fImpl->TLS.reset();
  fImpl->ServingCertificate.clear();
  if (keyFile.empty() && certificateFile.empty()) {
    if (fSettings.AllowPlainTCP) return;
    const std::string dir =
        fSettings.SelfSignedCertificateDir.empty() ? Environment().ApplicationDataDir() : fSettings.SelfSignedCertificateDir;
    std::tie(certificateFile, keyFile) = EnsureSelfSignedCertificate(dir);
  } else if (keyFile.empty() || certificateFile.empty() || !RegularFileExists(keyFile) || !RegularFileExists(certificateFile)) {
    // Configured files that are not there: no silent fall-back to plain TCP.
    throw Exception("The server's certificate or key file is missing: " + certificateFile + ", " + keyFile);
  }
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SetTLSDefaults(*context);
  context->set_verify_mode(ssl::verify_none);
  // The server's order of ciphers decides; TLS 1.2 offers only forward-secret exchanges with
  // authenticated encryption (TLS 1.3's suites are all of that kind).
  SSL_CTX_set_options(context->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_cipher_list(context->native_handle(), kTLS12Ciphers);
  SSL_CTX_set_ciphersuites(context->native_handle(), kTLS13Suites);
  // Clients connect once and stay: no session cache or tickets to keep or send per connection.
  SSL_CTX_set_session_cache_mode(context->native_handle(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(context->native_handle(), 0);
  const std::string password = fCertPassword;
  context->set_password_callback([password](std::size_t, ssl::context::password_purpose) { return password; });
  try {
    context->use_certificate_chain_file(certificateFile);
    context->use_private_key_file(keyFile, ssl::context::pem);
  } catch (const boost::system::system_error& error) {
    throw Exception("The server's certificate cannot be used (" + certificateFile + "): " + TLSErrorText(error.code()));
  }
  fImpl->TLS = context;
  fImpl->ServingCertificate = certificateFile;
}

void TSocketServer::InternalStart() {
  TSocketServerImpl& impl = *fImpl;
  impl.Settings = fSettings;
  InitSSL(fCertKey, fCert, fRootCert);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const int ioThreads = fSettings.IOThreads > 0 ? fSettings.IOThreads : static_cast<int>(std::min(cores, 16u));
  const int workers = fSettings.WorkerThreads > 0 ? fSettings.WorkerThreads : static_cast<int>(std::max(4u, cores * 2));
  for (int i = 0; i < ioThreads; ++i) {
    impl.IO.push_back(std::make_unique<asio::io_context>(1));
    impl.Work.push_back(asio::make_work_guard(*impl.IO.back()));
  }
  impl.Workers = std::make_unique<TWorkerPool>(workers);
  for (int i = 0; i < ioThreads; ++i)
    impl.IOThreads.emplace_back([&impl, i] {
      SetThreadName("Listener");
      impl.IO[static_cast<size_t>(i)]->run();
    });
  try {
    const bool tls = impl.TLS != nullptr;
    impl.Listen(fPort, tls);
    if (fHttpPort != 0 && fHttpPort != fPort) impl.Listen(fHttpPort, false);
    if (fHTTPSPort != 0 && fHTTPSPort != fPort && fHTTPSPort != fHttpPort && tls) impl.Listen(fHTTPSPort, true);
  } catch (...) {
    InternalStop();
    throw;
  }
  Log()->Log(fHttpPort != 0 ? "Web/Socket Server Started" : "Socket Server Started");
}

void TSocketServer::InternalStop() {
  TSocketServerImpl& impl = *fImpl;
  fConnections->Lock(false);
  for (TSocketServerConnection* record : *fConnections) {
    if (!record) continue;
    record->SetNotValid();
    record->SyncUnLock();
  }
  fConnections->Unlock(false);
  if (!impl.IO.empty()) impl.CloseListeners();
  std::vector<std::shared_ptr<TServerChannel>> open;
  {
    std::lock_guard<std::mutex> guard(impl.ChannelsLock);
    for (auto& [raw, weak] : impl.Channels)
      if (auto channel = weak.lock()) open.push_back(channel);
  }
  for (auto& channel : open) channel->Disconnect(true);
  open.clear();
  while (impl.Open.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (impl.Workers) {
    impl.Workers->Join();
    impl.Workers.reset();
  }
  impl.Work.clear();
  for (auto& loop : impl.IO) loop->stop();
  for (std::thread& thread : impl.IOThreads) thread.join();
  impl.IOThreads.clear();
  impl.IO.clear();
  impl.TLS.reset();
}

void TSocketServer::Start() {
  if (GetStatus() != dssStopped) Stop();
  InternalStart();
  fImpl->Status.store(dssRunning);
}

void TSocketServer::Pause() {
  if (GetStatus() != dssRunning) return;
  fImpl->CloseListeners();
  fImpl->Status.store(dssPaused);
}

void TSocketServer::Resume() {
  if (GetStatus() != dssPaused) return;
  std::vector<std::pair<uint16_t, bool>> ports;
  {
    std::lock_guard<std::mutex> guard(fImpl->ListenersLock);
    ports = fImpl->PausedPorts;
  }
  for (const auto& [port, tls] : ports) fImpl->Listen(port, tls);
  fImpl->Status.store(dssRunning);
}

void TSocketServer::Stop() {
  if (GetStatus() == dssStopped) return;
  fImpl->Status.store(dssStopping);
  InternalStop();
  fImpl->Status.store(dssStopped);
}

void TSocketServer::Restart() {
  Log()->Log("Restarting Socket/Web Server");
  // The same ports, also when the system chose the main one.
  const uint16_t port = fPort;
  if (fPort == 0) fPort = GetBoundPort();
  fImpl->Status.store(dssStopping);
  InternalStop();
  try {
    InternalStart();
  } catch (...) {
    fPort = port;
    fImpl->Status.store(dssStopped);
    throw;
  }
  fPort = port;
  fImpl->Status.store(dssRunning);
  Log()->Log("Restarted Socket/Web Server");
}

}  // namespace kestrova
