// TestHTTPServer.h - a small HTTP listener for the tests of the HTTP interface: it accepts on a
// loopback port, serves every connection on a thread of its own through THTTPInterface and
// counts connections and the largest single write (a file that is streamed never goes out in one).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Socket.Server.h"
#include "Socket.Server.HTTP.h"
#include "Socket.ServerConnection.h"

namespace kestrova::test {

class TTestHTTPServer {
public:
  //! Listens on a free loopback port; settings whose HttpPort is 0 get the listener's own port
  //! when httpPortIsOwn (the plain HTTP port of a server that also has an HTTPS one). The MIME
  //! table holds the types of mimeTypes (the mime.types form), set before anything is served.
  explicit TTestHTTPServer(THTTPSettings settings = {}, bool httpPortIsOwn = false, const std::string& mimeTypes = {});
  ~TTestHTTPServer();

  uint16_t Port() const noexcept { return fPort; }
  //! "http://127.0.0.1:<port>".
  std::string URL() const;
  TSocketServerConnections& Connections() { return *fConnections; }
  THTTPInterface& Interface() { return *fInterface; }
  //! Connections accepted so far.
  int Accepted() const noexcept { return fAccepted.load(); }
  //! The largest number of bytes handed to the socket in one write.
  size_t LargestWrite() const noexcept { return fLargestWrite.load(); }

private:
  void AcceptLoop();
  void Serve(int fd);

  int fListener = -1;
  uint16_t fPort = 0;
  std::unique_ptr<TSocketServerConnections> fConnections;
  TMIMETable fMIME;
  std::unique_ptr<THTTPInterface> fInterface;
  std::atomic<bool> fStopping{false};
  std::atomic<int> fAccepted{0};
  std::atomic<size_t> fLargestWrite{0};
  std::mutex fLock;
  std::vector<int> fOpen;
  std::vector<std::thread> fThreads;
  std::thread fAcceptor;
};

}  // namespace kestrova::test
