// Socket.Server.HTTPFraming.cpp - module Socket.Server: an HTTP request on a connection, read on
// its strand as far as its framing goes (THTTPFraming finds where it ends) before any thread is
// taken for it, then handed to the HTTP handler: on the I/O thread first, on a worker when the
// handler would wait.
#include "Socket.Server.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Common.Log.h"
#include "Socket.Server.Internal.h"

namespace kestrova {

// An HTTP request: read on the strand until it is whole, then served on a worker. The head
// must be whole by its deadline, counted from headStart.
void TServerChannel::BeginHTTP(TimePoint headStart) {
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

void TServerChannel::FeedHTTP() {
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
  // Tried here first, on the I/O thread, unless the handler has sent this connection's requests
  // to the workers; while the connection has the loop to itself always, as a request that waits
  // on storage alone may then be served here (new connections go elsewhere meanwhile).
  const bool alone = fOnLoop && fServer.MayWaitOnLoop(fLoop);
  if (!fHTTPOnWorker || alone) {
    bool served = false;
    {
      const TRunHere here(*this, alone);
      served = ServeHTTPRequest();
    }
    if (served) return;
  }
  HandToWorker(&TServerChannel::ServeHTTPOnWorker);
}
void TServerChannel::ServeHTTPOnWorker() { ServeHTTPRequest(); }

// One whole HTTP request, on a worker or on the strand (false when the handler sent it on to a
// worker: everything is as before the call).
bool TServerChannel::ServeHTTPRequest() {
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

}  // namespace kestrova
