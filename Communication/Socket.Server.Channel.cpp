// Socket.Server.Channel.cpp - module Socket.Server: one connection (TServerChannel) from its
// acceptance to its close: the TLS negotiation, the first bytes and the handshake record, the
// worker's blocking reads and writes, the writes on the strand, answers and the hand-over to a
// worker, the wait between requests, pushed server messages.
#include "Socket.Server.h"

#include <poll.h>

#include <cstring>

#include "Common.Interfaces.Messages.h"
#include "Common.Log.h"
#include "Common.Rtl.Format.h"
#include "Socket.Server.Internal.h"

namespace kestrova {

using namespace socketio;

namespace {

// An answer up to this size is written in one piece; a larger one in pieces of it.
constexpr size_t kCollectLimit = size_t(1) << 20;

}  // namespace

TServerChannel::~TServerChannel() {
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
  if (fHTTPOnLoop) fServer.HTTPOnLoop[fLoop].fetch_sub(1);
  // Counted out last: a stop waits for the count, so the workers are there meanwhile.
  if (fAccepted) {
    fServer.NoteClosed();
    fServer.Open.fetch_sub(1);
  }
}

void TServerChannel::Start(uint16_t localPort) {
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

void TServerChannel::Disconnect(bool) {
  // The HTTP handler's own close waits for the answer it has gathered.
  if (fServingHTTP.load() && fServingThread == std::this_thread::get_id()) {
    fCloseAfterAnswer = true;
    return;
  }
  // Nothing more goes out, an answer a worker has ready included.
  fClosing.store(true);
  asio::post(fStrand, [self = shared_from_this()] { self->Close(); });
}

void TServerChannel::DoWrite(const void* data, size_t size) {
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

size_t TServerChannel::DoRead(void* buffer, size_t size, int32_t waitMs) {
  // Bytes the strand read ahead come first.
  if (!fPending.empty()) {
    const size_t n = std::min(size, fPending.size());
    std::memcpy(buffer, fPending.data(), n);
    fPending.erase(0, n);
    return n;
  }
  // A request handed over whole is read without waiting: a read past it finds nothing. One run
  // on the I/O thread cannot wait for the strand's read either.
  if (waitMs == 0 || fServingHTTP.load() || fInline) return 0;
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

struct TServerChannel::TWait {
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
bool TServerChannel::Blocking(int32_t waitMs, error_code& ec, size_t& count, Init init) {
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
void TServerChannel::WriteAndWait(std::string bytes) {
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
void TServerChannel::WriteHere(const char* data, size_t size) {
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

void TServerChannel::StartWrite() {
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

// A worker that holds the stream (nothing was waiting to be written when the request was handed
// to it, and nothing is queued meanwhile: pushed messages are held) writes the answer itself, so
// that the answer does not wait for the I/O thread; what the socket does not take at once goes
// to the strand. When the whole answer is out the worker also waits for the next request itself
// (WaitHere); else the strand does, after the rest of the answer and the held messages.
void TServerChannel::EndAnswer() {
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
void TServerChannel::HandAnswer(std::string bytes) {
  if (bytes.empty()) return AnswerWritten();
  Enqueue(std::move(bytes), [self = shared_from_this()](const error_code& e) {
    if (!e) self->AnswerWritten();
  });
}

// On the strand: the answer goes out once the delay has passed, unless the connection closes first.
void TServerChannel::HoldAnswer(std::string bytes, int32_t ms) {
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
inline bool TServerChannel::WaitHere() {
  if (fClosed.load() || fClosing.load() || !fHeldPushes.empty() || !fPending.empty()) return false;
  if (fHTTP && !fKeepHTTP) return false;
  fBusy = false;
  Idle();
  return true;
}

// On the strand, as a whole message goes to a worker: the worker may write its answer itself
// when nothing waits to be written before it.
void TServerChannel::HandToWorker(void (TServerChannel::*run)()) {
  // The worker may start the next wait itself: no timer of the strand's is left to fire meanwhile.
  if (fIdleArmed) DisarmTimer();
  fWriteHere = fWrites.empty() && !fWriting;
  fServer.Workers->Post([self = shared_from_this(), run] { ((*self).*run)(); });
}

void TServerChannel::AnswerWritten() {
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

void TServerChannel::ReadFirst() {
  if (fPending.size() >= 8) {
    DisarmTimer();
    return Sniff();
  }
  ArmTimer(WaitUntil(fHandshakeDeadline, fServer.Settings.HandshakeTimeout), [this] { Close(); });
  ReadMore(fSmall, sizeof fSmall, [this] { ReadFirst(); });
}

void TServerChannel::Sniff() {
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

inline void TServerChannel::ReadConnectionInfo() {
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

void TServerChannel::RunHandshake() {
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

// Between requests: the next request's first bytes, checking the record at each time-out. On the
// strand, or on the worker in WaitHere (fPending empty).
void TServerChannel::Idle() {
  fIdle = false;
  if (fClosed) return;
  fServer.NoteServed();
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
inline void TServerChannel::WaitIdle() {
  fIdle = true;
  fIdleSince = std::chrono::steady_clock::now();
  if (!fIdleArmed) ArmIdleTimer(fServer.Settings.RequestTimeout);
}

inline void TServerChannel::ArmIdleTimer(int32_t ms) {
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

// On the strand: closes the socket; pending operations end and let go of the channel.
void TServerChannel::Close() {
  if (fClosed.exchange(true)) return;
  // Not while a worker writes on the socket (its descriptor could be another's after it) or
  // starts the wait for the next request.
  std::lock_guard<std::mutex> guard(fStreamLock);
  DisarmTimer();
  if (fHold) fHold->cancel();
  fStream.Close();
}

// ---------------------------------------------------------------------------------------------
// Pushed server messages

inline bool TServerChannel::Push(std::string text) {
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

}  // namespace kestrova
