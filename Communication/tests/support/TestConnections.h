// TestConnections.h - in-memory connections for the tests of the socket libraries: a duplex pipe
// whose two ends talk to each other across threads, and the request table rows the transport
// names, registered for a test.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "Socket.TCPConnection.h"

namespace kestrova::test {

struct TPipeState;

//! One end of an in-memory duplex pipe: what one end writes, the other reads, in order. A read
//! waits on a condition variable (bounded by the read time-out); a closed end makes the other
//! read the end of the stream once the bytes before it are read.
class TPipeConnection : public TTCPConnection {
public:
  TPipeConnection(std::shared_ptr<TPipeState> state, int side);
  ~TPipeConnection() override;

  bool Connected() override;
  void Disconnect(bool notifyPeer) override;
  std::string PeerIP() override { return fPeerIP; }

  //! The address PeerIP reports.
  void SetPeerIP(std::string ip) { fPeerIP = std::move(ip); }
  //! At most this many bytes per socket read (0: no limit), to test reassembly from pieces.
  void SetReadChunk(size_t bytes) { fReadChunk = bytes; }
  //! Every byte this end has written so far.
  std::string Written();
  //! The number of writes this end made.
  int Writes();

protected:
  void DoWrite(const void* data, size_t size) override;
  size_t DoRead(void* buffer, size_t size, int32_t waitMs) override;

private:
  std::shared_ptr<TPipeState> fState;
  int fSide;
  size_t fReadChunk = 0;
  std::string fPeerIP = "127.0.0.1";
};

//! The two ends of a new pipe.
std::pair<std::unique_ptr<TPipeConnection>, std::unique_ptr<TPipeConnection>> MakePipe();

//! A pipe end whose peer has already written these bytes and closed: for reading a given input.
std::unique_ptr<TPipeConnection> InputConnection(const std::string& bytes,
                                                 std::unique_ptr<TPipeConnection>* peer = nullptr);

//! Registers, as the whole request table, the rows the transport names: 100 "/record/add",
//! 109 "/record/read", 201 "/login", 220 "/keepalive", 10051 "/app", and the wildcard rows
//! 10052 "/app/*", 12001 "/*", 12003 "/web/*", 12005 "/module/*" (only these four without
//! rmoDecodeBodyToParams).
void RegisterTestRequestTable();

}  // namespace kestrova::test
