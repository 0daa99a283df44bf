// TestRelay.cpp - the relay over Boost.Asio: one thread runs every socket; each accepted
// connection is paired with one to the target and the bytes are pumped both ways.
#include "TestRelay.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <list>
#include <thread>
#include <utility>

#include <boost/asio.hpp>

namespace kestrova::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// One relayed connection: the client's socket and the target's, pumped both ways.
struct TPair : std::enable_shared_from_this<TPair> {
  TPair(asio::io_context& io, const int64_t& cutToClient, const int64_t& cutToTarget, std::atomic<int>& cuts)
      : Client(io), Target(io), CutToClient(cutToClient), CutToTarget(cutToTarget), Cuts(cuts) {}
  tcp::socket Client, Target;
  char ToTarget[16384], ToClient[16384];
  bool Closed = false;
  // The relay's counts of bytes towards the client and towards the target after which a
  // connection is cut (negative: none), and what this connection relayed each way since that
  // count was set.
  const int64_t& CutToClient;
  const int64_t& CutToTarget;
  std::atomic<int>& Cuts;
  int64_t ToClientSince = 0;
  int64_t ToTargetSince = 0;

  void Start() {
    Pump(Client, Target, ToTarget);
    Pump(Target, Client, ToClient);
  }
  void Pump(tcp::socket& from, tcp::socket& to, char* buffer) {
    from.async_read_some(asio::buffer(buffer, sizeof ToTarget),
                         [self = shared_from_this(), &from, &to, buffer](const error_code& e, size_t n) {
                           if (e) return self->Close();
                           // Past the count of this direction: the part up to it, then the cut.
                           const bool toClient = buffer == self->ToClient;
                           const int64_t limit = toClient ? self->CutToClient : self->CutToTarget;
                           int64_t& since = toClient ? self->ToClientSince : self->ToTargetSince;
                           bool cut = false;
                           if (limit >= 0) {
                             const int64_t left = std::max<int64_t>(limit - since, 0);
                             if (static_cast<int64_t>(n) >= left) {
                               n = static_cast<size_t>(left);
                               cut = true;
                             }
                             since += static_cast<int64_t>(n);
                           }
                           asio::async_write(to, asio::buffer(buffer, n),
                                             [self, &from, &to, buffer, cut](const error_code& w, size_t) {
                                               if (w) return self->Close();
                                               if (cut) {
                                                 ++self->Cuts;
                                                 return self->Close();
                                               }
                                               self->Pump(from, to, buffer);
                                             });
                         });
  }
  void Close() {
    if (Closed) return;
    Closed = true;
    error_code ignored;
    Client.shutdown(tcp::socket::shutdown_both, ignored);
    Target.shutdown(tcp::socket::shutdown_both, ignored);
    Client.close(ignored);
    Target.close(ignored);
  }
};

}  // namespace

struct TRelayImpl {
  explicit TRelayImpl(uint16_t targetPort)
      : Acceptor(IO, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), TargetPort(targetPort) {
    OwnPort = Acceptor.local_endpoint().port();
    Accept();
    Thread = std::thread([this] { IO.run(); });
  }
  ~TRelayImpl() {
    asio::post(IO, [this] {
      error_code ignored;
      Acceptor.close(ignored);
      CloseAll();
      Guard.reset();
    });
    Thread.join();
  }

  void Accept() {
    auto pair = std::make_shared<TPair>(IO, CutAfter, CutTowardsTarget, Cuts);
    Acceptor.async_accept(pair->Client, [this, pair](const error_code& e) {
      if (e) return;
      ++Accepted;
      pair->Target.async_connect({asio::ip::address_v4::loopback(), TargetPort}, [this, pair](const error_code& c) {
        if (c) return pair->Close();
        Pairs.remove_if([](const std::weak_ptr<TPair>& p) { return p.expired(); });
        Pairs.push_back(pair);
        pair->Start();
      });
      Accept();
    });
  }
  // Sets a count of one direction on the relay's thread; what each connection relayed that way
  // counts from now on.
  void SetCut(int64_t TRelayImpl::*count, int64_t TPair::*since, int64_t bytes) {
    std::promise<void> done;
    asio::post(IO, [this, count, since, bytes, &done] {
      this->*count = bytes;
      for (const std::weak_ptr<TPair>& p : Pairs)
        if (auto pair = p.lock()) (*pair).*since = 0;
      done.set_value();
    });
    done.get_future().wait();
  }
  void CloseAll() {
    for (const std::weak_ptr<TPair>& p : Pairs)
      if (auto pair = p.lock()) pair->Close();
    Pairs.clear();
  }

  asio::io_context IO;
  asio::executor_work_guard<asio::io_context::executor_type> Guard{IO.get_executor()};
  tcp::acceptor Acceptor;
  uint16_t TargetPort;
  uint16_t OwnPort = 0;
  std::atomic<int> Accepted{0};
  // Read and written on the relay's thread only.
  int64_t CutAfter = -1;
  int64_t CutTowardsTarget = -1;
  std::atomic<int> Cuts{0};
  std::list<std::weak_ptr<TPair>> Pairs;
  std::thread Thread;
};

TTestRelay::TTestRelay(uint16_t targetPort) : fImpl(std::make_unique<TRelayImpl>(targetPort)) {}

TTestRelay::~TTestRelay() = default;

uint16_t TTestRelay::Port() const { return fImpl->OwnPort; }

std::string TTestRelay::Address() const { return "127.0.0.1:" + std::to_string(Port()); }

int TTestRelay::Accepted() const { return fImpl->Accepted.load(); }

void TTestRelay::CutAll() {
  std::promise<void> done;
  asio::post(fImpl->IO, [this, &done] {
    fImpl->CloseAll();
    done.set_value();
  });
  done.get_future().wait();
}

void TTestRelay::CutAfter(int64_t bytes) { fImpl->SetCut(&TRelayImpl::CutAfter, &TPair::ToClientSince, bytes); }

void TTestRelay::CutTowardsTargetAfter(int64_t bytes) {
  fImpl->SetCut(&TRelayImpl::CutTowardsTarget, &TPair::ToTargetSince, bytes);
}

int TTestRelay::CutsMade() const { return fImpl->Cuts.load(); }

}  // namespace kestrova::test
