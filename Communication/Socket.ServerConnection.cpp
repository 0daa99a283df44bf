// Socket.ServerConnection.cpp - the connection records, their list and the server's side of the
// handshake.
#include "Socket.ServerConnection.h"

#include <algorithm>
#include <cmath>

#include "Common.Random.h"
#include "Socket.ConnectionInfo.h"
#include "Socket.TCPConnection.h"

namespace kestrova {

namespace {

// A random identifier that is not 0 (0 means "none" on the wire).
int64_t SecretID() {
  for (;;)
    if (const int64_t id = GenerateSecretID64()) return id;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Contexts

TSocketServerContext::TSocketServerContext(TTCPConnection& connection) : fConnection(connection) {}

TSocketServerContext::~TSocketServerContext() {
  // A context that goes without ReleaseContext lets go of its record, which outlives it.
  if (TSocketServerConnection* record = GetData()) {
    TSocketServerContext* expected = this;
    record->fScktContext.compare_exchange_strong(expected, nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// Records

TSocketServerConnection::TSocketServerConnection(TSocketServerConnections* connections)
    : fConnections(connections), fConnectionInfo(std::make_unique<TConnectionInfo>()) {
  fServerConnectionID.store(SecretID());
  fClientConnectionID.store(SecretID());
  fLastRequestAt.store(CurrentTime());
}

TSocketServerConnection::~TSocketServerConnection() {
  if (TSocketServerContext* context = fScktContext.exchange(nullptr))
    if (context->GetData() == this) context->SetData(nullptr);
}

std::string TSocketServerConnection::GetComputer() {
  std::lock_guard<std::mutex> guard(fTextLock);
  return fComputer;
}

TDateTime TSocketServerConnection::GetLastRequestAt() { return fLastRequestAt.load(); }

int64_t TSocketServerConnection::GetClientConnectionID() { return fClientConnectionID.load(); }

int64_t TSocketServerConnection::GetServerConnectionID() { return fServerConnectionID.load(); }

void TSocketServerConnection::IncBytesSent(int64_t) {}

void TSocketServerConnection::IncBytesReceived(int64_t) {}

void TSocketServerConnection::ProcessRequest(IRequest*, IResponse*) { fLastRequestAt.store(CurrentTime()); }

bool TSocketServerConnection::IsQuickRequest(IRequest*) { return false; }

bool TSocketServerConnection::WaitsOnStorageOnly(IRequest*) { return false; }

TDateTime TSocketServerConnection::CurrentTime() const {
  return fConnections ? fConnections->CurrentTime() : NowUTC();
}

bool TSocketServerConnection::IsValid() {
  if (!fIsValid.load()) return false;
  const int64_t minutes = fConnections ? fConnections->GetIdleConnectionTimeout() : 15;
  int64_t idleMs = (minutes * 60 - 5) * 1000;
  // A web client that never came back with its cookie is not waited for long.
  if (fConnections && fIsHTTP.load() && !fUsed.load())
    idleMs = std::min(idleMs, fConnections->GetUnusedRecordTimeout() * 1000);
  // Whole milliseconds, so that the boundary does not depend on how the days round.
  const int64_t sinceMs = std::llround((CurrentTime() - fLastRequestAt.load()) * MSecsPerDay);
  if (sinceMs < idleMs) return true;
  fIsValid.store(false);
  return false;
}

void TSocketServerConnection::SetValid() {
  fLastRequestAt.store(CurrentTime());
  fIsValid.store(true);
}

void TSocketServerConnection::SyncLock() {
  std::unique_lock<std::mutex> guard(fSync);
  fSyncFree.wait(guard, [this] { return !fSyncLocked.load(); });
  fSyncLocked.store(true);
}

bool TSocketServerConnection::SyncTryLock() {
  std::lock_guard<std::mutex> guard(fSync);
  if (fSyncLocked.load()) return false;
  fSyncLocked.store(true);
  return true;
}

void TSocketServerConnection::SyncUnLock() noexcept {
  // Notified under the mutex: once a thread that sees the lock free (SyncLocked) may free the
  // record, nothing of it may be touched after the mutex is let go.
  std::lock_guard<std::mutex> guard(fSync);
  if (!fSyncLocked.load()) return;
  fSyncLocked.store(false);
  fSyncFree.notify_one();
}

bool TSocketServerConnection::SyncLocked() const noexcept {
  std::lock_guard<std::mutex> guard(fSync);
  return fSyncLocked.load();
}

// ---------------------------------------------------------------------------------------------
// The scoped lock

TScopedSyncLock::TScopedSyncLock(TSocketServerConnection& record) : fRecord(&record) { record.SyncLock(); }

TScopedSyncLock TScopedSyncLock::TryLock(TSocketServerConnection& record) {
  TScopedSyncLock lock;
  if (record.SyncTryLock()) lock.fRecord = &record;
  return lock;
}

TScopedSyncLock& TScopedSyncLock::operator=(TScopedSyncLock&& other) noexcept {
  if (this != &other) {
    Unlock();
    fRecord = std::exchange(other.fRecord, nullptr);
  }
  return *this;
}

void TScopedSyncLock::Unlock() noexcept {
  if (TSocketServerConnection* record = std::exchange(fRecord, nullptr)) record->SyncUnLock();
}

void TSocketServerConnection::RenewConnectionIDs() {
  if (!fConnections) {
    fServerConnectionID.store(SecretID());
    fClientConnectionID.store(SecretID());
    return;
  }
  fConnections->Lock(false);
  try {
    fConnections->Reidentify(this, fConnections->NewServerConnectionID());
    fClientConnectionID.store(SecretID());
  } catch (...) {
    fConnections->Unlock(false);
    throw;
  }
  fConnections->Unlock(false);
}

void TSocketServerConnection::SetIsHTTP(bool value) noexcept {
  fIsHTTP.store(value);
  fDataSerializationFormat.store(value ? dsfJson : dsfBinary);
}

void TSocketServerConnection::SetComputer(const std::string& value) {
  std::lock_guard<std::mutex> guard(fTextLock);
  fComputer = value;
}

std::string TSocketServerConnection::GetApplicationType() {
  std::lock_guard<std::mutex> guard(fTextLock);
  return fApplicationType;
}

void TSocketServerConnection::SetApplicationType(const std::string& value) {
  std::lock_guard<std::mutex> guard(fTextLock);
  fApplicationType = value;
}

std::string TSocketServerConnection::GetOS() {
  std::lock_guard<std::mutex> guard(fTextLock);
  return fOS;
}

void TSocketServerConnection::SetOS(const std::string& value) {
  std::lock_guard<std::mutex> guard(fTextLock);
  fOS = value;
}

std::string TSocketServerConnection::GetMACAddress() {
  std::lock_guard<std::mutex> guard(fTextLock);
  return fMACAddress;
}

void TSocketServerConnection::SetMACAddress(const std::string& value) {
  std::lock_guard<std::mutex> guard(fTextLock);
  fMACAddress = value;
}

std::string TSocketServerConnection::GetIPAddress() {
  std::lock_guard<std::mutex> guard(fTextLock);
  return fIPAddress;
}

void TSocketServerConnection::SetIPAddress(const std::string& value) {
  std::lock_guard<std::mutex> guard(fTextLock);
  fIPAddress = value;
}

TSocketServer* TSocketServerConnection::GetSocketServer() const noexcept {
  return fConnections ? fConnections->GetSocketServer() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// The list

TSocketServerConnections::TSocketServerConnections(TSocketServer* socketServer,
                                                   TSocketServerConnectionClass connectionClass)
    : TThreadObjectList<TSocketServerConnection>(true),
      fSocketServer(socketServer),
      fConnectionClass(std::move(connectionClass)) {
  // The index follows every way a record enters or leaves the list (called under its lock,
  // before a removed record is freed).
  SetOnNotify([this](TObject*, TSocketServerConnection* const& record, TCollectionNotification action) {
    if (!record) return;
    const int64_t id = record->fServerConnectionID.load();
    if (action == cnAdded) {
      fByID[id] = record;
      fCountNow.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (auto it = fByID.find(id); it != fByID.end() && it->second == record) fByID.erase(it);
    fCountNow.fetch_sub(1, std::memory_order_relaxed);
  });
}

TSocketServerConnections::~TSocketServerConnections() {
  // The records go before the index they are reported to.
  Clear();
  SetOnNotify({});
}

void TSocketServerConnections::SetClock(TServerClock clock) {
  Lock(false);
  fClock = std::move(clock);
  Unlock(false);
}

TDateTime TSocketServerConnections::CurrentTime() const {
  // The clock is set before the list is shared (tests), so reading it needs no lock.
  return fClock ? fClock() : NowUTC();
}

int64_t TSocketServerConnections::NewServerConnectionID() {
  for (;;)
    if (const int64_t id = SecretID(); !fByID.count(id)) return id;
}

void TSocketServerConnections::Reidentify(TSocketServerConnection* record, int64_t id) {
  if (auto it = fByID.find(record->fServerConnectionID.load()); it != fByID.end() && it->second == record)
    fByID.erase(it);
  record->fServerConnectionID.store(id);
  if (IndexOf(record) >= 0) fByID[id] = record;
}

bool TSocketServerConnections::Unused(TSocketServerConnection* record) {
  // A record that a connection carries or a thread holds is in use: it goes at its disconnect.
  try {
    return !record || (!record->IsValid() && !record->GetScktContext() && !record->SyncLocked());
  } catch (...) {
    return false;
  }
}

void TSocketServerConnections::TakeOut(const std::vector<TSocketServerConnection*>& records) {
  for (TSocketServerConnection* record : records) {
    record->fTakenOut = true;
    if (auto it = fByID.find(record->fServerConnectionID.load()); it != fByID.end() && it->second == record)
      fByID.erase(it);
  }
  // One pass however many go: a removal one by one would move the rest of the list each time.
  std::vector<TSocketServerConnection*>& items = List();
  items.erase(std::remove_if(items.begin(), items.end(),
                             [](TSocketServerConnection* record) { return !record || record->fTakenOut; }),
              items.end());
  fCountNow.fetch_sub(static_cast<int32_t>(records.size()), std::memory_order_relaxed);
}

void TSocketServerConnections::Sweep(std::vector<TSocketServerConnection*>& dropped) {
  // A small list is swept at every addition; a large one once a second or when it has doubled,
  // so that an addition does not cost a walk over every record.
  const int32_t count = static_cast<int32_t>(List().size());
  const TDateTime now = CurrentTime();
  constexpr int32_t kAlwaysSwept = 64;
  if (count >= kAlwaysSwept && count < 2 * fCountAfterSweep && (now - fLastSweep) * MSecsPerDay < 1000) return;
  const size_t before = dropped.size();
  for (TSocketServerConnection* record : List())
    if (record && Unused(record)) dropped.push_back(record);
  // The pass runs even when none go: it takes empty places out too.
  TakeOut({dropped.begin() + static_cast<std::ptrdiff_t>(before), dropped.end()});
  fLastSweep = now;
  fCountAfterSweep = static_cast<int32_t>(List().size());
}

namespace {

// Frees records taken out of the list, once its lock is released.
void FreeRecords(std::vector<TSocketServerConnection*>& records) noexcept {
  for (TSocketServerConnection* record : records) delete record;
  records.clear();
}

}  // namespace

TSocketServerConnection* TSocketServerConnections::Insert(std::unique_ptr<TSocketServerConnection> record,
                                                          TSocketServerContext* web) {
  std::vector<TSocketServerConnection*> dropped;
  Lock(false);
  TSocketServerConnection* result = nullptr;
  try {
    Sweep(dropped);
    if (fByID.count(record->fServerConnectionID.load())) record->fServerConnectionID.store(NewServerConnectionID());
    result = record.get();
    TThreadObjectList<TSocketServerConnection>::Add(result);
    record.release();
    if (web) {
      // Attached before the unused records are counted, so that it is not the one that goes.
      Attach(result, *web);
      WatchUnused(result, dropped);
    }
  } catch (...) {
    Unlock(false);
    FreeRecords(dropped);
    throw;
  }
  Unlock(false);
  FreeRecords(dropped);
  return result;
}

std::unique_ptr<TSocketServerConnection> TSocketServerConnections::NewRecord(const std::string& applicationType) {
  // Made before the list's lock is taken: other threads' lookups need not wait for it.
  std::unique_ptr<TSocketServerConnection> record(fConnectionClass(this));
  KS_ASSERT(record, "The connection class made no record");
  record->SetApplicationType(applicationType);
  return record;
}

TSocketServerConnection* TSocketServerConnections::Add(const std::string& applicationType) {
  return Insert(NewRecord(applicationType), nullptr);
}

TSocketServerConnection* TSocketServerConnections::AddWeb(const std::string& ipAddress, TSocketServerContext& context) {
  std::unique_ptr<TSocketServerConnection> record = NewRecord("web");
  record->SetIsHTTP(true);
  record->SetIPAddress(ipAddress);
  record->SetComputer("Web");
  return Insert(std::move(record), &context);
}

void TSocketServerConnections::WatchUnused(TSocketServerConnection* record) {
  std::vector<TSocketServerConnection*> dropped;
  WatchUnused(record, dropped);
  // The caller holds the list's lock: the records go under it.
  FreeRecords(dropped);
}

void TSocketServerConnections::WatchUnused(TSocketServerConnection* record,
                                           std::vector<TSocketServerConnection*>& dropped) {
  fUnused.emplace_back(record, record->GetServerConnectionID());
  const size_t max = static_cast<size_t>(std::max(0, GetMaxUnusedRecords()));
  if (fUnused.size() <= max) return;
  // Beyond the cap a sixteenth of it goes at once, so that the list is compacted once for them.
  const size_t keep = max - max / 16;
  const size_t before = dropped.size();
  while (fUnused.size() > keep) {
    const auto [oldest, id] = fUnused.front();
    fUnused.pop_front();
    // Still this list's record, never found again, and nobody uses it: it goes now.
    auto it = fByID.find(id);
    if (it == fByID.end() || it->second != oldest || oldest->GetUsed()) continue;
    if (oldest->GetScktContext() || oldest->SyncLocked()) continue;
    dropped.push_back(oldest);
  }
  if (dropped.size() > before) TakeOut({dropped.begin() + static_cast<std::ptrdiff_t>(before), dropped.end()});
}

TSocketServerConnection* TSocketServerConnections::FindValid(
    int64_t id, const std::function<bool(TSocketServerConnection*)>& match) {
  Lock(true);
  TSocketServerConnection* found = nullptr;
  try {
    if (auto it = fByID.find(id); it != fByID.end() && match(it->second) && it->second->IsValid()) found = it->second;
  } catch (...) {
    Unlock(true);
    throw;
  }
  if (found) {
    found->fLastRequestAt.store(CurrentTime());
    found->fUsed.store(true);
  }
  Unlock(true);
  return found;
}

TSocketServerConnection* TSocketServerConnections::GetByServerConnectionID(int64_t id) {
  return FindValid(id, [](TSocketServerConnection*) { return true; });
}

TSocketServerConnection* TSocketServerConnections::GetByConnectionIDs(int64_t serverID, int64_t clientID) {
  return FindValid(serverID, [=](TSocketServerConnection* record) { return record->GetClientConnectionID() == clientID; });
}

void TSocketServerConnections::Attach(TSocketServerConnection* record, TSocketServerContext& context) {
  Lock(false);
  if (TSocketServerConnection* previous = context.GetData(); previous && previous != record) {
    TSocketServerContext* expected = &context;
    previous->fScktContext.compare_exchange_strong(expected, nullptr);
  }
  if (record) {
    if (TSocketServerContext* old = record->fScktContext.exchange(&context); old && old != &context)
      if (old->GetData() == record) old->SetData(nullptr);
  }
  context.SetData(record);
  Unlock(false);
}

void TSocketServerConnections::ReleaseContext(TSocketServerContext& context, bool stopping) {
  Lock(false);
  try {
    TSocketServerConnection* record = context.GetData();
    context.SetData(nullptr);
    TSocketServerContext* expected = &context;
    // A record another connection took over stays with that connection.
    if (record && record->fScktContext.compare_exchange_strong(expected, nullptr) && !record->SyncLocked()) {
      bool drop = stopping;
      try {
        drop = drop || record->GetPassing() || !record->IsValid() || !record->IsAuthenticated();
      } catch (...) {
        drop = true;
      }
      if (drop) Remove(record);
    }
  } catch (...) {
    Unlock(false);
    throw;
  }
  Unlock(false);
}

// ---------------------------------------------------------------------------------------------
// The server's side of the handshake

TSocketServerConnection* AcceptConnectionInfo(TSocketServerContext& context, TSocketServerConnections& connections) {
  TTCPConnection& connection = context.Connection();
  const std::string text = connection.ReadJSONText(kMaxConnectionInfoSize);
  if (text.empty()) throw EIdReadTimeout();
  TConnectionInfo info;
  info.FromString(text);

  // Found and attached under the list's lock, so that no other thread drops the record between.
  connections.Lock(false);
  TSocketServerConnection* record = nullptr;
  try {
    if (info.fServerConnectionID != 0)
      record = connections.GetByConnectionIDs(info.fServerConnectionID, info.fClientConnectionID);
    if (!record) record = connections.Add(info.fApp);
    connections.Attach(record, context);
  } catch (...) {
    connections.Unlock(false);
    throw;
  }
  connections.Unlock(false);

  TScopedSyncLock lock(*record);
  record->SetIsHTTP(false);
  record->SetIPAddress(connection.PeerIP());
  record->SetMACAddress(info.fMACAddress);
  record->SetComputer(info.fComputer);
  record->SetOS(info.fOS);
  // The identifiers are the record's own: the client takes them from the answer.
  info.fServerConnectionID = record->GetServerConnectionID();
  info.fClientConnectionID = record->GetClientConnectionID();
  if (!info.fRefused) info.fLastConnected = connections.CurrentTime();
  connection.WriteAllString(info.ToString());
  return record;
}

}  // namespace kestrova
