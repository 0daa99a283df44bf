// Socket.Server.Accept.cpp - module Socket.Server: the listeners and their accepts, the loop each
// new connection is placed on (and the one a new HTTP connection moves to), and the server's list
// of its channels.
#include "Socket.Server.h"

#include <malloc.h>

#include <future>

#include "Common.Log.h"
#include "Common.Rtl.Format.h"
#include "Socket.Server.Internal.h"

namespace kestrova {

namespace {

// HTTP connections to an event loop while they are few (see PlaceHTTP): about as many as a
// worker of nginx's takes at 16 connections over 15 cores.
constexpr int32_t kShareLoop = 3;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Placing connections on the loops

inline size_t TSocketServerImpl::PlaceHTTP(size_t current) {
  const size_t loops = std::min(IO.size(), OnLoop.size());
  // One decision at a time: two connections alone on their loops would otherwise swap them.
  std::lock_guard<std::mutex> guard(PlaceLock);
  // Counted among the HTTP connections of the loop it is served on.
  const auto counted = [this](size_t loop) {
    if (loop < HTTPOnLoop.size()) HTTPOnLoop[loop].fetch_add(1);
    return loop;
  };
  if (current >= loops || OnLoop[current].load() != 1) return counted(current);
  int64_t total = 0;
  for (size_t i = 0; i < loops; ++i) total += OnLoop[i].load();
  if (total >= static_cast<int64_t>(kShareLoop * loops)) return counted(current);
  for (size_t i = 0; i < loops; ++i) {
    // Only a loop of HTTP connections alone is joined: a native connection's requests may run on
    // its loop, and wait there (the node's reads by id, its record writes while alone). A loop
    // running a request that may wait is passed over too: the connection would wait behind it.
    if (i == current || OnLoop[i].load() == 0 || HTTPOnLoop[i].load() != OnLoop[i].load() ||
        WaitingOnLoop[i].load() > 0)
      continue;
    if (OnLoop[i].fetch_add(1) >= kShareLoop) {
      // A connection accepted meanwhile filled it.
      OnLoop[i].fetch_sub(1);
      continue;
    }
    LeaveLoop(current);
    return counted(i);
  }
  return counted(current);
}

// A new HTTP connection is served on from the loop PlaceHTTP chooses, by a channel there:
// the socket, its TLS and the bytes read come along (nothing is in progress on them at the
// sniff; a stale time-out of this channel finds it closed). True when it has gone.
bool TServerChannel::MoveHTTP() {
  const size_t loop = fServer.PlaceHTTP(fLoop);
  if (loop == fLoop) {
    fHTTPOnLoop = loop < fServer.HTTPOnLoop.size();
    return false;
  }
  fOnLoop = false;
  auto moved = std::make_shared<TServerChannel>(fServer, nullptr, loop);
  moved->fHTTPOnLoop = loop < fServer.HTTPOnLoop.size();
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
  if (TrimSoon()) ClosedSinceTrim.store(0);
}

void TSocketServerImpl::NoteServed() {
  Served.fetch_add(1, std::memory_order_relaxed);
  if (RestWatched.load(std::memory_order_relaxed) || RestWatched.exchange(true)) return;
  asio::post(*IO.front(), [this] { WatchRest(); });
}

// On the first loop: the timer looks again while requests keep coming, and the memory goes
// back once a look finds none served since the one before.
void TSocketServerImpl::WatchRest() {
  constexpr auto kQuiet = std::chrono::milliseconds(200);
  if (!RestTimer) RestTimer = std::make_unique<asio::steady_timer>(*IO.front());
  const int64_t seen = Served.load();
  RestTimer->expires_after(kQuiet);
  RestTimer->async_wait([this, seen](const error_code& e) {
    if (e || Status.load() != dssRunning) return RestWatched.store(false);
    // Still busy, or handed back less than a second ago: looked at again.
    if (Served.load() != seen || !TrimSoon()) return WatchRest();
    RestWatched.store(false);
    // A request served between the look and now is looked after again.
    if (Served.load() != seen && !RestWatched.exchange(true)) WatchRest();
  });
}

bool TSocketServerImpl::TrimSoon() {
  const int64_t now = MonotonicMs();
  int64_t last = LastTrimMs.load();
  if (now - last < 1000 || !LastTrimMs.compare_exchange_strong(last, now)) return false;
  if (Status.load() == dssRunning && Workers) Workers->Post([] { ::malloc_trim(0); });
  return true;
}

std::shared_ptr<TServerChannel> TSocketServerImpl::FindChannel(TServerChannel* channel) {
  std::lock_guard<std::mutex> guard(ChannelsLock);
  auto it = Channels.find(channel);
  return it == Channels.end() ? nullptr : it->second.lock();
}

}  // namespace kestrova
