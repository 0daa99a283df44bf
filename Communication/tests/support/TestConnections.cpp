// TestConnections.cpp - the in-memory pipe and the test request table.
#include "TestConnections.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "Common.RequestConsts.h"
#include "Socket.Request.h"

namespace kestrova::test {

// The bytes in flight in each direction (index: the writing side) and who has closed.
struct TPipeState {
  std::mutex Lock;
  std::condition_variable Changed;
  // Neither side erases anything from Bytes. Read[i] is the offset in Bytes[i] up to which the
  // opposite end has consumed it, so the unread part is Bytes[i].size() - Read[i], and Read[i]
  // must not pass the size. Lock guards every field here.
  std::string Bytes[2];
  size_t Read[2] = {0, 0};
  bool Closed[2] = {false, false};
  std::string Written[2];
  int Writes[2] = {0, 0};
};

TPipeConnection::TPipeConnection(std::shared_ptr<TPipeState> state, int side) : fState(std::move(state)), fSide(side) {}

// Closing on destruction lets a peer blocked in DoRead wake up and see the end of the stream
// instead of waiting on an end that is gone. The shared state outlives this end for as long as the
// peer holds it.
TPipeConnection::~TPipeConnection() { Disconnect(true); }

bool TPipeConnection::Connected() {
  std::lock_guard<std::mutex> guard(fState->Lock);
  return !fState->Closed[0] && !fState->Closed[1];
}

void TPipeConnection::Disconnect(bool) {
  {
    std::lock_guard<std::mutex> guard(fState->Lock);
    fState->Closed[fSide] = true;
  }
  // Both ends wait on the same condition variable, so all waiters are woken: the peer finds the
  // end of the stream, and a read pending on this very end fails with EIdNotConnected.
  fState->Changed.notify_all();
}

std::string TPipeConnection::Written() {
  std::lock_guard<std::mutex> guard(fState->Lock);
  return fState->Written[fSide];
}

int TPipeConnection::Writes() {
  std::lock_guard<std::mutex> guard(fState->Lock);
  return fState->Writes[fSide];
}

void TPipeConnection::DoWrite(const void* data, size_t size) {
  {
    std::lock_guard<std::mutex> guard(fState->Lock);
    // This end's own close is tested first, so when both ends are closed the caller gets
    // EIdNotConnected rather than the broken pipe error.
    if (fState->Closed[fSide]) throw EIdNotConnected();
    if (fState->Closed[1 - fSide]) throw EIdSocketError(EPIPE, "Socket Error # 32\nBroken pipe.");
    fState->Bytes[fSide].append(static_cast<const char*>(data), size);
    fState->Written[fSide].append(static_cast<const char*>(data), size);
    ++fState->Writes[fSide];
  }
  fState->Changed.notify_all();
}

size_t TPipeConnection::DoRead(void* buffer, size_t size, int32_t waitMs) {
  const int other = 1 - fSide;
  std::unique_lock<std::mutex> guard(fState->Lock);
  // A close counts as ready too, otherwise a read with a negative wait would never return once the
  // peer is gone. The predicate runs with the lock held.
  auto ready = [&] {
    return fState->Closed[fSide] || fState->Read[other] < fState->Bytes[other].size() || fState->Closed[other];
  };
  // No wait at all asks only what has come (a wait of 0 would still sleep in the kernel).
  if (waitMs == 0) {
    if (!ready()) return 0;
  } else if (waitMs < 0) {
    fState->Changed.wait(guard, ready);
  } else if (!fState->Changed.wait_for(guard, std::chrono::milliseconds(waitMs), ready)) {
    return 0;
  }
  // Closing this end discards what is still unread, whereas a close by the peer is reported only
  // after its remaining bytes are delivered.
  if (fState->Closed[fSide]) throw EIdNotConnected();
  std::string& bytes = fState->Bytes[other];
  size_t& at = fState->Read[other];
  size_t n = std::min(size, bytes.size() - at);
  // With 10 bytes unread, a size of 8 and a chunk limit of 3, n goes from 8 to 3, and the other 7
  // bytes wait for later reads.
  if (fReadChunk > 0) n = std::min(n, fReadChunk);
  // For a nonzero size, n can be 0 here only if the peer closed and everything it wrote has been
  // read, because the time-out paths have already returned 0.
  if (n == 0) throw EIdConnClosedGracefully();
  std::memcpy(buffer, bytes.data() + at, n);
  at += n;
  return n;
}

std::pair<std::unique_ptr<TPipeConnection>, std::unique_ptr<TPipeConnection>> MakePipe() {
  auto state = std::make_shared<TPipeState>();
  return {std::make_unique<TPipeConnection>(state, 0), std::make_unique<TPipeConnection>(state, 1)};
}

std::unique_ptr<TPipeConnection> InputConnection(const std::string& bytes, std::unique_ptr<TPipeConnection>* peer) {
  auto [reader, writer] = MakePipe();
  writer->Write(bytes);
  writer->Disconnect(true);
  // Without a peer argument the writer is destroyed on return. Its second Disconnect only sets the
  // same flag again, and the bytes stay readable through the shared state.
  if (peer) *peer = std::move(writer);
  return std::move(reader);
}

void RegisterTestRequestTable() {
  const TRequestMappingOptions decode{rmoDecodeBodyToParams};
  TRequestMappings::InitMappings({
      TRequestMapping::Create(TRequests::RecordAdd, "/record/add", decode),
      TRequestMapping::Create(TRequests::RecordRead, "/record/read", decode),
      TRequestMapping::Create(TRequests::Login, "/login", decode),
      TRequestMapping::Create(TRequests::Keepalive, "/keepalive", decode),
      TRequestMapping::Create(TRequests::App, "/app", decode),
      TRequestMapping::Create(TRequests::AppAny, "/app/*"),
      TRequestMapping::Create(TRequests::Any, "/*"),
      TRequestMapping::Create(TRequests::WebAny, "/web/*"),
      TRequestMapping::Create(TRequests::ModuleAny, "/module/*"),
  });
}

}  // namespace kestrova::test
