// Socket.Server.Native.cpp - module Socket.Server: the requests of the native protocol on a
// connection, read whole on its strand (a large piece of one in blocks straight from the socket),
// then answered on the I/O thread when quick and on a worker otherwise.
#include "Socket.Server.h"

#include <chrono>
#include <memory>
#include <string>

#include "Common.Parameters.h"
#include "Common.Rtl.DateTime.h"
#include "Socket.Server.Internal.h"

namespace kestrova {

namespace {

constexpr const char* kServerClass = "TSocketServer";
// A request's piece of at least this many bytes still to come is read in blocks of kBulkSize,
// kBulkTurn of them before the strand's other work gets a turn.
constexpr size_t kBulkFrom = size_t(64) << 10;
constexpr size_t kBulkSize = size_t(256) << 10;
constexpr size_t kBulkTurn = size_t(8) << 20;

// The text form of an error, as a response carries it.
std::string ErrorTextForm(const std::exception& error) {
  if (auto* base = dynamic_cast<const EBaseError*>(&error))
    if (const TStringList* data = base->Data()) return ErrorAnswerText(*data);
  EServerError wrapped(kServerClass, "Process Request", 0, esError, error.what());
  return ErrorAnswerText(*wrapped.Data());
}

}  // namespace

void TServerChannel::BeginRequest() {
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

void TServerChannel::FeedRequest() {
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
inline void TServerChannel::ReadBulk() {
  if (fBulk.empty()) fBulk.resize(kBulkSize);
  fLastBytes = std::chrono::steady_clock::now();
  ArmBulkTimer(fServer.Settings.ReadTimeout);
  ContinueBulk();
}

inline void TServerChannel::ArmBulkTimer(int32_t ms) {
  ArmTimer(ms, [this] {
    const int32_t limit = std::max(1, fServer.Settings.ReadTimeout);
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - fLastBytes);
    if (quiet.count() >= limit) return Close();
    ArmBulkTimer(static_cast<int32_t>(limit - quiet.count()));
  });
}

void TServerChannel::ContinueBulk() {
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

// The request is whole: it runs here when quick, or when it waits on storage alone while this
// connection has the loop to itself; else on a worker.
void TServerChannel::RequestRead() {
  fReader.reset();
  // A quick request whose record is free runs here, on the I/O thread that read it. The record
  // is asked under its lock, which the run keeps: what it reserves for the request is used at once.
  // A request that may wait on storage runs here too while no other connection shares the loop:
  // its wait holds up no one, and it is spared the hand-over to a worker and back (two thread
  // switches and a wake-up). New connections go elsewhere meanwhile.
  if (TSocketServerConnection* record = fContext.GetData())
    if (TScopedSyncLock lock = TScopedSyncLock::TryLock(*record)) {
      bool quick = false, waits = false;
      try {
        quick = record->IsQuickRequest(fRequest.get());
        waits = !quick && fOnLoop && fServer.MayWaitOnLoop(fLoop) && record->WaitsOnStorageOnly(fRequest.get());
      } catch (...) {
        quick = waits = false;
      }
      if (quick || waits) {
        const TRunHere here(*this, waits);
        ProcessRequest(std::move(lock));
        return;
      }
    }
  HandToWorker(&TServerChannel::ProcessOnWorker);
}
void TServerChannel::ProcessOnWorker() { ProcessRequest(); }

// One request of the native protocol, on a worker (or on the strand, with its record's lock
// taken already).
void TServerChannel::ProcessRequest(TScopedSyncLock held) {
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

}  // namespace kestrova
