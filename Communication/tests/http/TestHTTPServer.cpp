// TestHTTPServer.cpp - the test listener and its socket connections.
#include "TestHTTPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "Socket.TCPConnection.h"
#include "TestWebHost.h"

namespace kestrova::test {

namespace {

// A TCP socket as the protocol's connection. Disconnect only shuts the socket down (any thread
// may call it); the serving thread closes the descriptor.
class TSocketConnection : public TTCPConnection {
public:
  TSocketConnection(int fd, std::atomic<size_t>& largestWrite) : fFd(fd), fLargestWrite(largestWrite) {}

  bool Connected() override { return !fClosed.load(); }
  void Disconnect(bool notifyPeer) override {
    if (fClosed.exchange(true)) return;
    if (notifyPeer) {
      // An ordered end: the peer reads the answer, then the end of the stream; what it still
      // sends is read and dropped for a moment, so that the answer is not lost to a reset.
      ::shutdown(fFd, SHUT_WR);
      char sink[4096];
      for (int i = 0; i < 20; ++i) {
        pollfd p{fFd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) break;
        if (::recv(fFd, sink, sizeof sink, 0) <= 0) break;
      }
    }
    ::shutdown(fFd, SHUT_RDWR);
  }
  std::string PeerIP() override { return "127.0.0.1"; }

protected:
  void DoWrite(const void* data, size_t size) override {
    if (fClosed.load()) throw EIdNotConnected();
    size_t largest = fLargestWrite.load();
    while (size > largest && !fLargestWrite.compare_exchange_weak(largest, size)) {
    }
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::send(fFd, at, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw EIdSocketError(errno, std::strerror(errno));
      at += n;
      size -= static_cast<size_t>(n);
    }
  }
  size_t DoRead(void* buffer, size_t size, int32_t waitMs) override {
    if (fClosed.load()) throw EIdNotConnected();
    pollfd p{fFd, POLLIN, 0};
    const int ready = ::poll(&p, 1, waitMs < 0 ? -1 : waitMs);
    if (ready == 0) return 0;
    if (ready < 0) throw EIdSocketError(errno, std::strerror(errno));
    const ssize_t n = ::recv(fFd, buffer, size, 0);
    if (n == 0) throw EIdConnClosedGracefully();
    if (n < 0) {
      if (fClosed.load()) throw EIdNotConnected();
      throw EIdSocketError(errno, std::strerror(errno));
    }
    return static_cast<size_t>(n);
  }

private:
  int fFd;
  std::atomic<size_t>& fLargestWrite;
  std::atomic<bool> fClosed{false};
};

}  // namespace

TTestHTTPServer::TTestHTTPServer(THTTPSettings settings, bool httpPortIsOwn, const std::string& mimeTypes)
    : fConnections(std::make_unique<TSocketServerConnections>(nullptr, SocketServerConnectionClassOf<TTestWebRecord>())) {
  fMIME.LoadText(mimeTypes);
  fListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fListener < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(fListener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fListener, 64) != 0)
    throw std::runtime_error("bind or listen failed");
  socklen_t length = sizeof address;
  ::getsockname(fListener, reinterpret_cast<sockaddr*>(&address), &length);
  fPort = ntohs(address.sin_port);
  if (httpPortIsOwn) settings.HttpPort = fPort;
  fInterface = std::make_unique<THTTPInterface>(*fConnections, fMIME, std::move(settings));
  fAcceptor = std::thread([this] { AcceptLoop(); });
}

TTestHTTPServer::~TTestHTTPServer() {
  fStopping = true;
  ::shutdown(fListener, SHUT_RDWR);
  fAcceptor.join();
  {
    std::lock_guard guard(fLock);
    for (int fd : fOpen) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : fThreads) t.join();
  ::close(fListener);
}

std::string TTestHTTPServer::URL() const { return "http://127.0.0.1:" + std::to_string(fPort); }

void TTestHTTPServer::AcceptLoop() {
  while (!fStopping) {
    const int fd = ::accept4(fListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++fAccepted;
    std::lock_guard guard(fLock);
    fOpen.push_back(fd);
    fThreads.emplace_back([this, fd] { Serve(fd); });
  }
}

void TTestHTTPServer::Serve(int fd) {
  {
    TSocketConnection connection(fd, fLargestWrite);
    TSocketServerContext context(connection);
    fInterface->ServeConnection(context, std::string(), THTTPArrival{fPort, false});
    fConnections->ReleaseContext(context, false);
  }
  std::lock_guard guard(fLock);
  fOpen.erase(std::remove(fOpen.begin(), fOpen.end(), fd), fOpen.end());
  ::close(fd);
}

}  // namespace kestrova::test
