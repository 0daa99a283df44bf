// Server.Storage.DataStorage.cpp - the data storage, its pool of driver instances, and the list
// of data storages.
#include "Server.Storage.DataStorage.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.StringList.h"
#include "Server.Storage.DataDriver.h"

namespace kestrova {

namespace {

uint64_t TickCountMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// A counting semaphore whose maximum can change while threads wait on it: the pool resizes it in
// place, so nobody ever waits on a semaphore that was replaced.
class TPoolSemaphore {
public:
  explicit TPoolSemaphore(int32_t count) : fCount(count), fMax(count) {}

  //! Takes one count, waiting at most the time given; false when none came free in time.
  bool Acquire(uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(fLock);
    if (!fFree.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return fCount > 0; })) return false;
    --fCount;
    return true;
  }
  //! Gives one count back (never beyond the maximum).
  void Release() {
    {
      std::lock_guard<std::mutex> lock(fLock);
      if (fCount >= fMax) return;
      ++fCount;
    }
    fFree.notify_one();
  }
  //! A new maximum with that many free counts.
  void Reset(int32_t max, int32_t count) {
    {
      std::lock_guard<std::mutex> lock(fLock);
      fMax = max;
      fCount = std::clamp(count, 0, max);
    }
    fFree.notify_all();
  }
  int32_t Count() {
    std::lock_guard<std::mutex> lock(fLock);
    return fCount;
  }

private:
  std::mutex fLock;
  std::condition_variable fFree;
  int32_t fCount;
  int32_t fMax;
};

}  // namespace

// The part of a data storage that the release procedures of its instances reach: they may run on
// any thread, also after the data storage itself is gone.
struct TDataStorage::TPool {
  struct TSlot {
    TRef<IDataDriver> Driver;
    bool Busy = false;
    uint64_t Generation = 0;
  };

  // Guards the slots. Re-entrant: dropping the last reference to a transaction inside the scan
  // runs its release procedure on the same thread.
  std::recursive_mutex Sync;
  std::vector<TSlot> Slots = std::vector<TSlot>(1);
  TPoolSemaphore Semaphore{1};
  std::atomic<bool> DriverPoolsConnections{false};
  uint64_t NextGeneration = 0;

  //! The release of a transaction lent from slot index at that generation.
  void Release(int32_t index, uint64_t generation) {
    bool freed = false;
    {
      std::lock_guard<std::recursive_mutex> lock(Sync);
      if (index >= 0 && static_cast<size_t>(index) < Slots.size()) {
        TSlot& slot = Slots[static_cast<size_t>(index)];
        if (slot.Generation == generation && slot.Busy) {
          slot.Busy = false;
          freed = true;
        }
      }
    }
    // The count goes back outside the slot lock, and only for a lending that took one.
    if (freed && !DriverPoolsConnections.load()) Semaphore.Release();
  }

  int32_t BusyCount() {
    std::lock_guard<std::recursive_mutex> lock(Sync);
    return static_cast<int32_t>(std::count_if(Slots.begin(), Slots.end(), [](const TSlot& s) { return s.Busy; }));
  }
};

// ---- TDataStorage -------------------------------------------------------------------------------

TDataStorage::TDataStorage(TDataStorages* owner) : fDataStorages(owner), fPool(std::make_shared<TPool>()) {}

TDataStorage::~TDataStorage() = default;

std::string TDataStorage::GetDriver() {
  std::lock_guard<std::mutex> lock(fSettings);
  return fDriver;
}
void TDataStorage::SetDriver(const std::string& driver) {
  std::lock_guard<std::mutex> lock(fSettings);
  fDriver = driver;
}
void TDataStorage::SetName(const std::string& name) {
  std::lock_guard<std::mutex> lock(fSettings);
  fName = name;
}
std::string TDataStorage::GetName() {
  std::lock_guard<std::mutex> lock(fSettings);
  return fName;
}
void TDataStorage::SetPassword(const std::string& password) {
  std::lock_guard<std::mutex> lock(fSettings);
  fPassword = password;
}
std::string TDataStorage::GetPassword() {
  std::lock_guard<std::mutex> lock(fSettings);
  return fPassword;
}
void TDataStorage::SetUserName(const std::string& userName) {
  std::lock_guard<std::mutex> lock(fSettings);
  fUserName = userName;
}
std::string TDataStorage::GetUserName() {
  std::lock_guard<std::mutex> lock(fSettings);
  return fUserName;
}
void TDataStorage::SetHostName(const std::string& hostName) {
  std::lock_guard<std::mutex> lock(fSettings);
  fHostName = hostName;
}
std::string TDataStorage::GetHostName() {
  std::lock_guard<std::mutex> lock(fSettings);
  return fHostName;
}
void TDataStorage::SetCharset(const std::string& charset) {
  std::lock_guard<std::mutex> lock(fSettings);
  fCharset = charset;
}
std::string TDataStorage::GetCharset() {
  std::lock_guard<std::mutex> lock(fSettings);
  return fCharset;
}
bool TDataStorage::GetUTC() {
  std::lock_guard<std::mutex> lock(fSettings);
  return fUTC;
}
void TDataStorage::SetUTC(bool utc) {
  std::lock_guard<std::mutex> lock(fSettings);
  fUTC = utc;
}

std::string TDataStorage::Kind() {
  std::lock_guard<std::mutex> lock(fSettings);
  return fKind;
}

bool TDataStorage::Loaded() { return !Kind().empty(); }

std::string TDataStorage::HostAndName() {
  std::lock_guard<std::mutex> lock(fSettings);
  return fHostName + ":" + fName;
}

void TDataStorage::SetDriverFactory(TDriverFactory factory) {
  std::lock_guard<std::recursive_mutex> lock(fPool->Sync);
  fFactory = std::move(factory);
}

void TDataStorage::SetWaitTimeout(uint32_t milliseconds) { fWaitTimeout = milliseconds; }

void TDataStorage::SetClock(std::function<uint64_t()> clock) {
  std::lock_guard<std::recursive_mutex> lock(fPool->Sync);
  fClock = std::move(clock);
}

int32_t TDataStorage::FreeCount() { return fPool->Semaphore.Count(); }

int32_t TDataStorage::BusyCount() { return fPool->BusyCount(); }

uint32_t TDataStorage::GetPoolSize() {
  std::lock_guard<std::recursive_mutex> lock(fPool->Sync);
  return static_cast<uint32_t>(fPool->Slots.size());
}

void TDataStorage::SetPoolSize(uint32_t value) {
  const size_t size = std::max<uint32_t>(1, value);
  TPool& pool = *fPool;
  std::vector<TPool::TSlot> dropped;  // released after the lock: instances may unload their libraries
  {
    std::lock_guard<std::recursive_mutex> lock(pool.Sync);
    if (size == pool.Slots.size()) return;
    for (size_t i = size; i < pool.Slots.size(); ++i) dropped.push_back(std::move(pool.Slots[i]));
    const size_t old = pool.Slots.size();
    pool.Slots.resize(size);
    for (size_t i = old; i < size; ++i) pool.Slots[i].Generation = ++pool.NextGeneration;
    int32_t busy = 0;
    for (const TPool::TSlot& slot : pool.Slots) busy += slot.Busy ? 1 : 0;
    // The transactions lent from kept slots still hold their counts.
    pool.Semaphore.Reset(static_cast<int32_t>(size), static_cast<int32_t>(size) - busy);
  }
}

void TDataStorage::LoadDriver(int32_t index) {
  TPool& pool = *fPool;
  TPool::TSlot& slot = pool.Slots[static_cast<size_t>(index)];
  const uint64_t generation = ++pool.NextGeneration;
  std::function<void()> release = [weak = std::weak_ptr<TPool>(fPool), index, generation] {
    if (std::shared_ptr<TPool> p = weak.lock()) p->Release(index, generation);
  };
  TRef<IDataDriver> driver;
  if (fFactory) {
    driver = fFactory(index, std::move(release));
  } else {
    std::string name, host, user, password, charset, library;
    bool utc;
    {
      std::lock_guard<std::mutex> lock(fSettings);
      name = fName;
      host = fHostName;
      user = fUserName;
      password = fPassword;
      charset = fCharset;
      library = fDriver;
      utc = fUTC;
    }
    const std::string dir = Environment().StorageDriverDir();
    std::string config = std::filesystem::path(dir + library).replace_extension(".ini").string();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(config, ec)) config.clear();
    driver = TRef<IDataDriver>(MakeRef<TDataDriver>(dir + library, name, host, user, password, charset, utc,
                                                    static_cast<int32_t>(pool.Slots.size()), config, std::move(release))
                                   .get());
  }
  // The instance replaced stays alive for as long as a running transaction holds it.
  slot.Driver = std::move(driver);
  slot.Busy = false;
  slot.Generation = generation;
}

void TDataStorage::RaiseLoadError(const TRef<IDataDriver>& driver) {
  std::string host, name, library;
  {
    std::lock_guard<std::mutex> lock(fSettings);
    host = fHostName;
    name = fName;
    library = fDriver;
  }
  throw EServerError(ClassName(), "TDataStorage.DataDriver", 0, esCritical,
                     "Storage \"" + host + ":" + name + "\" filed to load driver \"" + library +
                         "\".\nPlease, check:\n- If your storage is accesable\n- If server.ks database configuration is "
                         "good\n- If SYS$STORAGE config if good\n\n" +
                         (driver ? driver->Error() : std::string()));
}

void TDataStorage::LoadDrivers() {
  TPool& pool = *fPool;
  std::vector<TPool::TSlot> dropped;
  std::lock_guard<std::recursive_mutex> lock(pool.Sync);
  {
    std::lock_guard<std::mutex> settings(fSettings);
    fKind.clear();
  }
  for (TPool::TSlot& slot : pool.Slots) {
    dropped.push_back(std::move(slot));
    slot = TPool::TSlot{};
    slot.Generation = ++pool.NextGeneration;
  }
  // Transactions lent before the reload no longer count: their releases name older generations.
  pool.Semaphore.Reset(static_cast<int32_t>(pool.Slots.size()), static_cast<int32_t>(pool.Slots.size()));
  LoadDriver(0);
  TRef<IDataDriver> first = pool.Slots[0].Driver;
  if (first && first->Valid()) {
    const std::string kind = first->Kind();
    {
      std::lock_guard<std::mutex> settings(fSettings);
      fKind = kind;
    }
    if (first->PoolConnections()) pool.DriverPoolsConnections.store(true);
    return;
  }
  Log()->LogError("Failed loading driver for " + GetName(), first ? first->Error() : std::string());
  pool.Slots[0].Driver = nullptr;
}

TRef<IDataDriverTransaction> TDataStorage::AcquireTransaction(const TRef<ILog>& log) {
  TPool& pool = *fPool;
  if (pool.DriverPoolsConnections.load()) {
    // The driver pools its connections: every transaction goes through the first instance.
    TRef<IDataDriver> first;
    {
      std::lock_guard<std::recursive_mutex> lock(pool.Sync);
      first = pool.Slots[0].Driver;
    }
    if (!first || !first->Valid()) RaiseLoadError(first);
    return first->AcquireTransaction(log);
  }

  // The semaphore first, without the slot lock.
  if (!pool.Semaphore.Acquire(fWaitTimeout))
    throw EServerError(ClassName(), "DataStorage.AcquireTransaction", 0, esCritical,
                       "No free DataDriver to AcquireTransaction (timed out) in " + HostAndName() + "!");
  TRef<IDataDriverTransaction> transaction;
  try {
    std::lock_guard<std::recursive_mutex> lock(pool.Sync);
    const uint64_t now = fClock ? fClock() : TickCountMs();
    for (size_t i = 0; i < pool.Slots.size() && !transaction; ++i) {
      TPool::TSlot& slot = pool.Slots[i];
      if (slot.Driver && slot.Busy) continue;
      if (!slot.Driver || slot.Driver->LoadedAt() + kInstanceLifetime < now) LoadDriver(static_cast<int32_t>(i));
      // A slot whose instance is not valid answers the request with the load error: it stays
      // free and holds the instance until it is old enough to be replaced.
      if (!slot.Driver || !slot.Driver->Valid()) RaiseLoadError(slot.Driver);
      transaction = slot.Driver->AcquireTransaction(log);
      if (transaction) slot.Busy = true;
    }
    if (!transaction) {
      std::string status;
      for (size_t i = 0; i < pool.Slots.size(); ++i) {
        const TRef<IDataDriver>& d = pool.Slots[i].Driver;
        if (d)
          status += Format("Driver[%d] loaded since: %d ms. %s. Last Error: %s\r\n",
                           {Variant(static_cast<int32_t>(i)), Variant(static_cast<int64_t>(now - d->LoadedAt())),
                            Variant(d->InTransaction() ? "InTransaction" : ""), Variant(d->Error())});
        else
          status += Format("Driver[%d] not loaded\r\n", {Variant(static_cast<int32_t>(i))});
      }
      if (!status.empty()) Log()->LogError("Failed AcquireTransaction for Storage " + HostAndName(), status);
    }
  } catch (...) {
    pool.Semaphore.Release();
    throw;
  }
  if (transaction) return transaction;
  pool.Semaphore.Release();
  throw EServerError(ClassName(), "DataStorage.AcquireTransaction", 0, esCritical,
                     "No free DataDriver to AcquireTransaction (THIS SHOULD NOT HAPPEN. SEE LOGS) in " + HostAndName() +
                         "!");
}

Variant TDataStorage::NextSequenceValue(const std::string& name) {
  TPool& pool = *fPool;
  if (!pool.Semaphore.Acquire(fWaitTimeout))
    throw EServerError(ClassName(), "DataStorage.NextSequenceValue", 0, esCritical,
                       "No free DataDriver to NextSequenceValue (timed out) in " + HostAndName() + "!");
  // The whole call holds the slot lock: the values of one storage are drawn one at a time.
  std::lock_guard<std::recursive_mutex> lock(pool.Sync);
  TPool::TSlot* taken = nullptr;
  try {
    for (size_t i = 0; i < pool.Slots.size() && !taken; ++i) {
      TPool::TSlot& slot = pool.Slots[i];
      if (slot.Driver && slot.Busy) continue;
      if (!slot.Driver) LoadDriver(static_cast<int32_t>(i));
      taken = &slot;
    }
    if (!taken)
      throw EServerError(ClassName(), "DataStorage.NextSequenceValue", 0, esCritical,
                         "No free DataDriver to NextSequenceValue in " + HostAndName() + "!");
    taken->Busy = true;
    if (!taken->Driver->Valid()) RaiseLoadError(taken->Driver);
    Variant value = taken->Driver->NextSequenceValue(name);
    taken->Busy = false;
    pool.Semaphore.Release();
    return value;
  } catch (...) {
    if (taken) taken->Busy = false;
    pool.Semaphore.Release();
    throw;
  }
}

// ---- TDataStorages ------------------------------------------------------------------------------

TDataStorages::TDataStorages(const TRef<IInterface>& server) : fServer(server) {}

TDataStorages::~TDataStorages() = default;

int32_t TDataStorages::Count() {
  std::lock_guard<std::mutex> lock(fLock);
  return static_cast<int32_t>(fList.size());
}

TRef<IDataStorage> TDataStorages::Get(int32_t index) {
  std::lock_guard<std::mutex> lock(fLock);
  return TRef<IDataStorage>(fList.at(static_cast<size_t>(index)).get());
}

TRef<IDataStorage> TDataStorages::GetByName(const std::string& name) {
  std::lock_guard<std::mutex> lock(fLock);
  for (const TRef<TDataStorage>& s : fList)
    if (SameText(s->GetName(), name)) return TRef<IDataStorage>(s.get());
  return nullptr;
}

TRef<IDataStorage> TDataStorages::Append(const TRef<IDataStorage>& storage) {
  TDataStorage* object = storage ? dynamic_cast<TDataStorage*>(storage.get()) : nullptr;
  KS_ASSERT(object, "DataStorages list accepts only DataStorage object");
  std::lock_guard<std::mutex> lock(fLock);
  fList.emplace_back(object);
  return storage;
}

void TDataStorages::Delete(const TRef<IDataStorage>& storage) {
  if (!storage) return;
  const std::string name = storage->GetName();
  std::vector<TRef<TDataStorage>> removed;  // released after the lock
  std::lock_guard<std::mutex> lock(fLock);
  for (auto it = fList.begin(); it != fList.end();) {
    if (SameText((*it)->GetName(), name)) {
      removed.push_back(std::move(*it));
      it = fList.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<TRef<IDataStorage>> TDataStorages::ToArray() {
  std::lock_guard<std::mutex> lock(fLock);
  std::vector<TRef<IDataStorage>> items;
  for (const TRef<TDataStorage>& s : fList) items.emplace_back(s.get());
  return items;
}

TRef<IDataStorage> TDataStorages::Add() {
  TRef<TDataStorage> storage = MakeRef<TDataStorage>(this);
  std::lock_guard<std::mutex> lock(fLock);
  fList.push_back(storage);
  return TRef<IDataStorage>(storage.get());
}

}  // namespace kestrova
