// Socket.Server.Internal.h - module Socket.Server, private to its files: the server's running
// parts (TSocketServerImpl), the worker pool (TWorkerPool), the stream of one connection
// (TServerStream), one connection (TServerChannel) and where an HTTP request ends (THTTPFraming).
// The module's files define them by topic:
//   Socket.Server.cpp              TSocketServer: its settings, start and stop; the MIME table
//   Socket.Server.Accept.cpp       listening, accepting, and placing connections on the event loops
//   Socket.Server.Channel.cpp      one connection: its start and handshake, the worker's blocking
//                                  reads and writes, answers, the wait between requests, pushed
//                                  messages, the close
//   Socket.Server.Native.cpp       the requests of the native protocol
//   Socket.Server.HTTPFraming.cpp  HTTP requests read whole on the strand and handed to the handler
//   Socket.Server.TLS.cpp          the server's TLS context and the stream's TLS: the socket BIO,
//                                  the negotiation, reads and writes
//   Socket.Server.Workers.cpp      the worker pool
// What several files call on a request's way stays inline here, as it was; a member that is
// inlined where it is called and that one file alone calls is declared inline here and defined
// in that file.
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
#pragma once

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Common.Rtl.SysUtils.h"
#include "Socket.Asio.h"
#include "Socket.ConnectionInfo.h"
#include "Socket.Request.h"
#include "Socket.Server.h"
#include "Socket.TCPConnection.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace kestrova {

// The names the module's code gives to Asio's and Beast's parts (Socket.Asio.h's own).
namespace asio = socketio::asio;
namespace ssl = socketio::ssl;
namespace http = boost::beast::http;
using socketio::error_code;
using socketio::tcp;

// One read of a request or of an HTTP connection.
constexpr size_t kChunkSize = 16384;
// One read while the connection is idle or in its handshake: small, so an idle connection costs little.
constexpr size_t kSmallSize = 512;

using TimePoint = std::chrono::steady_clock::time_point;

// The wait until the next piece: at most perWaitMs, and no later than the deadline (at least 1).
inline int32_t WaitUntil(TimePoint deadline, int32_t perWaitMs) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(perWaitMs > 0 ? perWaitMs : left, left)));
}

// Where one HTTP request ends, found on the strand before any thread is taken for it: Beast's
// parser over the bytes as they arrive, keeping nothing of them (the handler reads the request
// itself once it is whole).
class THTTPFraming final : public http::basic_parser<true> {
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
  explicit TWorkerPool(int threads);
  ~TWorkerPool();
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  void Post(std::function<void()> job);

  //! Runs what is queued, and what it posts meanwhile, to its end; then the threads end.
  void Join();

private:
  struct TSlot {
    std::condition_variable Wake;
    bool Woken = false;
  };

  void Run(TSlot& slot);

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
  // Requests that may wait running on the loop itself (TServerChannel::RequestRead): a new
  // connection placed there would wait behind them.
  std::array<std::atomic<int32_t>, 256> WaitingOnLoop{};
  // The connections of each loop known to be HTTP ones: HTTP connections gather only with their
  // own kind (PlaceHTTP).
  std::array<std::atomic<int32_t>, 256> HTTPOnLoop{};
  //! The loop of a new connection: the one with the fewest open connections, a loop that runs a
  //! request that may wait counting one more. Busy connections sharing a loop would spare it a
  //! wake-up per request, but the requests answered on the I/O thread (the node's reads by id
  //! among them) would wait behind each other while other loops sleep; HTTP connections, which
  //! cost their loop little, are gathered once known (PlaceHTTP). A tie passes over the first
  //! loop, which also accepts the listeners' connections and so never runs a request that may
  //! wait (MayWaitOnLoop).
  size_t PlaceOnLoop() {
    const size_t loops = std::min(IO.size(), OnLoop.size());
    auto load = [this](size_t i) {
      return OnLoop[i].load(std::memory_order_relaxed) + WaitingOnLoop[i].load(std::memory_order_relaxed);
    };
    size_t best = loops > 1 ? 1 : 0;
    for (size_t i = best + 1; i < loops; ++i)
      if (load(i) < load(best)) best = i;
    if (best != 0 && load(0) < load(best)) best = 0;
    OnLoop[best].fetch_add(1);
    return best;
  }
  void LeaveLoop(size_t loop) { OnLoop[loop].fetch_sub(1); }
  //! True when a connection on the loop may run a request that waits (on storage, say) right
  //! there: it is the loop's only connection, and the loop is not the first, whose accepts would
  //! wait behind the request.
  bool MayWaitOnLoop(size_t loop) const {
    return loop > 0 && loop < std::min(IO.size(), OnLoop.size()) && OnLoop[loop].load() == 1;
  }
  //! Where an HTTP connection found on the loop current goes: HTTP requests mostly cost the loop
  //! little (what may wait runs on the workers), so while there are fewer connections than
  //! kShareLoop to each loop, one alone on its loop joins the first loop that has other HTTP
  //! connections alone but fewer than kShareLoop, and busy connections together keep a loop awake
  //! where each alone would wake its own for every request. When it moves, it is counted on the
  //! loop it joins and no longer on current; current when it stays; either way among that loop's
  //! HTTP connections.
  inline size_t PlaceHTTP(size_t current);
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

  // Requests served so far, and whether the look for rest waits on its timer (on the first
  // loop, whose connections never run a request that waits).
  std::atomic<int64_t> Served{0};
  std::atomic<bool> RestWatched{false};
  std::unique_ptr<asio::steady_timer> RestTimer;
  // A connection begins to wait for its next request: once no request has been served for a
  // moment after a load, the memory the load freed goes back to the system, as after a burst
  // of connections. Each worker and I/O thread keeps an allocator arena of its own, and what
  // the load freed there stays resident until it is handed back.
  void NoteServed();
  void WatchRest();
  // Hands freed memory back on a worker unless that was done less than a second ago (false).
  bool TrimSoon();

  void Listen(uint16_t port, bool tls);
  void Accept(size_t index);
  void CloseListeners();
  std::shared_ptr<TServerChannel> FindChannel(TServerChannel* channel);
};

// ---------------------------------------------------------------------------------------------
// The stream of one connection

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
  void AsyncHandshake(std::function<void(const error_code&)> done);

  //! The read completes through the executor, never inside the call that started it; once it
  //! has waited for the socket, in the handler of that wait (defer false).
  void AsyncReadSome(const asio::mutable_buffer& buffer, THandler done, bool defer = true);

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
  TTry TryRead(char* data, size_t size, size_t& got, error_code& ec);

  //! After a TryRead that was Blocked: waits until the stream can go on, then calls next.
  void AsyncWaitToRead(std::function<void(const error_code&)> next) { Wait(!fWaitWrite, std::move(next)); }

  //! Closes the socket, ignoring errors (pending operations end with operation_aborted).
  void Close() noexcept {
    error_code ignored;
    fSocket.shutdown(tcp::socket::shutdown_both, ignored);
    fSocket.close(ignored);
  }

private:
  void Handshake(std::function<void(const error_code&)> done);
  void WriteFrom(const asio::const_buffer& buffer, size_t at, THandler done);
  void Wait(bool read, std::function<void(const error_code&)> next);
  // Socket.Server.TLS.cpp alone calls these.
  inline void Defer(THandler done, const error_code& ec, size_t count);
  inline error_code ErrorOf(int error);
  static inline error_code LastSSLError();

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

  ~TServerChannel() override;

  //! Counts the channel among the open connections (once accepted); the count after it.
  int32_t CountOpen() {
    fAccepted = true;
    return fServer.Open.fetch_add(1) + 1;
  }

  tcp::socket& Socket() noexcept { return fStream.Socket(); }

  //! Begins serving the accepted connection (on the strand).
  void Start(uint16_t localPort);

  // TTCPConnection
  bool Connected() override { return !fClosed.load(); }
  void Disconnect(bool) override;
  std::string PeerIP() override { return fPeerIP; }
  bool IsTLS() const override { return fStream.IsTLS(); }
  uint16_t LocalPort() const override { return fLocalPort; }
  bool MayWait() const override { return !fInline; }
  bool AloneOnLoop() const override { return fInline && fOnLoop && fServer.MayWaitOnLoop(fLoop); }
  void DelayAnswer(int32_t ms) override { fAnswerDelay.store(std::max(0, ms)); }

  //! Queues a pushed server message: written at once, or after the answer in progress (defined
  //! in Socket.Server.Channel.cpp, beside TSocketServer::PushServerMessage that calls it).
  inline bool Push(std::string text);

protected:
  void DoWrite(const void* data, size_t size) override;
  size_t DoRead(void* buffer, size_t size, int32_t waitMs) override;

private:
  // Socket.Server.Channel.cpp: the worker's blocking reads and writes, the writes on the strand,
  // answers and the hand-over to a worker, the first bytes and the handshake record, the wait
  // between requests, the close. The members declared inline are defined there for its own calls.
  struct TWait;
  template <class Init>
  bool Blocking(int32_t waitMs, error_code& ec, size_t& count, Init init);
  void WriteAndWait(std::string bytes);
  void WriteHere(const char* data, size_t size);
  void StartWrite();
  void EndAnswer();
  void HandAnswer(std::string bytes);
  void HoldAnswer(std::string bytes, int32_t ms);
  inline bool WaitHere();
  void HandToWorker(void (TServerChannel::*run)());
  void AnswerWritten();
  void ReadFirst();
  void Sniff();
  inline void ReadConnectionInfo();
  void RunHandshake();
  void Idle();
  inline void WaitIdle();
  inline void ArmIdleTimer(int32_t ms);
  void Close();

  // Socket.Server.Accept.cpp: a new HTTP connection moves to the loop it is placed on.
  bool MoveHTTP();

  // Socket.Server.HTTPFraming.cpp: an HTTP request read whole, then served.
  void BeginHTTP(TimePoint headStart);
  void FeedHTTP();
  void ServeHTTPOnWorker();
  bool ServeHTTPRequest();

  // Socket.Server.Native.cpp: a request of the native protocol read whole, then processed.
  void BeginRequest();
  void FeedRequest();
  inline void ReadBulk();
  inline void ArmBulkTimer(int32_t ms);
  void ContinueBulk();
  void RequestRead();
  void ProcessOnWorker();
  void ProcessRequest(TScopedSyncLock held = {});

  // Shared by the files on a request's way.

  // A request run on the strand itself, for its scope; one that may wait (on storage, while the
  // connection is alone on its loop) marks the loop meanwhile, so that no new connection is
  // placed there to wait behind it.
  class TRunHere {
  public:
    TRunHere(TServerChannel& channel, bool mayWait)
        : fChannel(channel), fWaiting(mayWait ? &channel.fServer.WaitingOnLoop[channel.fLoop] : nullptr) {
      if (fWaiting) fWaiting->fetch_add(1);
      fChannel.fInline = true;
    }
    ~TRunHere() {
      fChannel.fInline = false;
      if (fWaiting) fWaiting->fetch_sub(1);
    }
    TRunHere(const TRunHere&) = delete;
    TRunHere& operator=(const TRunHere&) = delete;

  private:
    TServerChannel& fChannel;
    std::atomic<int32_t>* fWaiting;
  };

  // On the strand: appends bytes to the writes, which go out one after the other.
  void Enqueue(std::string bytes, std::function<void(const error_code&)> done) {
    if (fClosed) return done(asio::error::not_connected);
    fWrites.emplace_back(std::move(bytes), std::move(done));
    if (!fWriting) StartWrite();
  }

  // A worker's answer: gathered while it is written, then handed to the strand, which writes it,
  // then the messages pushed meanwhile, and waits for the next request.
  void BeginAnswer() {
    fCollecting = true;
    fOut.clear();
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

  TSocketServerImpl& fServer;
  const size_t fLoop;
  // Counted among its loop's connections (a channel whose connection moved on is not), and among
  // its HTTP connections.
  bool fOnLoop = true;
  bool fHTTPOnLoop = false;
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

}  // namespace kestrova
