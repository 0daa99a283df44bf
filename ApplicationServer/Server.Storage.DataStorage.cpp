// Server.Storage.DataStorage.cpp - the data storage, its pool of driver instances, and the list
// of data storages.
#include "Server.Storage.DataStorage.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Common.Exception.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.StringList.h"
#include "Server.Storage.DataDriver.h"
#include "Server.Storage.DriverFiles.h"

namespace kestrova {

// The part of a data storage that the release procedures of its instances reach: they may run on
// any thread, also after the data storage itself is gone.
//
// The free count is the number of slots that are not busy, so it cannot drift from the slots when
// the pool is resized or reloaded while requests are under way. One lending (or sequence draw, or
// reload) is in progress at a time: it marks the pool Lending and does its slow part (creating an
// instance, the driver's AcquireTransaction) without holding Sync, so that waiting requests keep
// their deadline and releases never wait for a database. Nothing else changes the slots while a
// lending is in progress; releases only clear the busy mark of a slot that is lent.
struct TDataStorage::TPool {
  struct TSlot {
    TRef<IDataDriver> Driver;
    bool Busy = false;
    uint64_t Generation = 0;
  };
  using TLock = std::unique_lock<std::mutex>;

  std::mutex Sync;
  std::condition_variable Changed;
  std::vector<TSlot> Slots = std::vector<TSlot>(1);
  bool Lending = false;
  std::atomic<bool> DriverPoolsConnections{false};
  uint64_t NextGeneration = 0;

  bool HasFreeSlot() const {
    return std::any_of(Slots.begin(), Slots.end(), [](const TSlot& s) { return !s.Busy; });
  }
  //! Waits, within the time given, until no lending is in progress and a slot is free. False on
  //! time-out.
  bool WaitForSlot(TLock& lock, uint32_t milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    return Changed.wait_until(lock, deadline, [&] { return !Lending && HasFreeSlot(); });
  }
  //! As WaitForSlot; then the caller's lending is in progress.
  bool BeginLending(TLock& lock, uint32_t milliseconds) {
    if (!WaitForSlot(lock, milliseconds)) return false;
    Lending = true;
    return true;
  }
  //! Waits until no lending is in progress; then the caller's is.
  void BeginExclusive(TLock& lock) {
    Changed.wait(lock, [&] { return !Lending; });
    Lending = true;
  }
  void EndLending(TLock& lock) {
    if (!lock.owns_lock()) lock.lock();
    Lending = false;
    lock.unlock();
    Changed.notify_all();
  }
  //! The release of a transaction lent from slot index at that generation: only that lending
  //! frees its slot, so a release from before a reload or resize frees nothing.
  void Release(int32_t index, uint64_t generation) {
    {
      std::lock_guard<std::mutex> lock(Sync);
      if (index < 0 || static_cast<size_t>(index) >= Slots.size()) return;
      TSlot& slot = Slots[static_cast<size_t>(index)];
      if (slot.Generation != generation || !slot.Busy) return;
      slot.Busy = false;
    }
    // One slot came free: one waiter can take it. Every end of a lending still wakes them all, so
    // a waiter that finds a lending in progress when it wakes hears of its end.
    Changed.notify_one();
  }
  int32_t BusyCount() {
    std::lock_guard<std::mutex> lock(Sync);
    return static_cast<int32_t>(std::count_if(Slots.begin(), Slots.end(), [](const TSlot& s) { return s.Busy; }));
  }
  int32_t FreeCount() {
    std::lock_guard<std::mutex> lock(Sync);
    return static_cast<int32_t>(std::count_if(Slots.begin(), Slots.end(), [](const TSlot& s) { return !s.Busy; }));
  }
};

// ---- TDataStorage -------------------------------------------------------------------------------

TDataStorage::TDataStorage(TDataStorages* owner) : fDataStorages(owner), fPool(std::make_shared<TPool>()) {}

namespace {

// The loaded data storages of the process whose first instance cannot prepare.
std::atomic<int32_t> gUnprepared{0};

}  // namespace

bool AnyDataStorageCannotPrepare() noexcept { return gUnprepared.load(std::memory_order_relaxed) > 0; }

void TDataStorage::CountUnprepared(bool unprepared) {
  std::lock_guard<std::mutex> settings(fSettings);
  if (unprepared == fUnprepared) return;
  fUnprepared = unprepared;
  gUnprepared.fetch_add(unprepared ? 1 : -1);
}

TDataStorage::~TDataStorage() { CountUnprepared(false); }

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
  std::lock_guard<std::mutex> lock(fPool->Sync);
  fFactory = std::move(factory);
}

void TDataStorage::SetWaitTimeout(uint32_t milliseconds) { fWaitTimeout = milliseconds; }

void TDataStorage::SetClock(std::function<uint64_t()> clock) {
  std::lock_guard<std::mutex> lock(fPool->Sync);
  fClock = std::move(clock);
}

int32_t TDataStorage::FreeCount() { return fPool->FreeCount(); }

int32_t TDataStorage::BusyCount() { return fPool->BusyCount(); }

uint32_t TDataStorage::GetPoolSize() {
  std::lock_guard<std::mutex> lock(fPool->Sync);
  return static_cast<uint32_t>(fPool->Slots.size());
}

void TDataStorage::SetPoolSize(uint32_t value) {
  const size_t size = std::max<uint32_t>(1, value);
  TPool& pool = *fPool;
  std::vector<TPool::TSlot> dropped;  // released after the lock: instances may unload their libraries
  TPool::TLock lock(pool.Sync);
  if (size == pool.Slots.size()) return;
  pool.BeginExclusive(lock);
  // Transactions lent from dropped slots keep their instances; their releases free nothing.
  for (size_t i = size; i < pool.Slots.size(); ++i) dropped.push_back(std::move(pool.Slots[i]));
  const size_t old = pool.Slots.size();
  pool.Slots.resize(size);
  for (size_t i = old; i < size; ++i) pool.Slots[i].Generation = ++pool.NextGeneration;
  pool.EndLending(lock);
}

TRef<IDataDriver> TDataStorage::CreateInstance(int32_t index, uint64_t generation, size_t poolSize) {
  std::function<void()> release = [weak = std::weak_ptr<TPool>(fPool), index, generation] {
    if (std::shared_ptr<TPool> p = weak.lock()) p->Release(index, generation);
  };
  if (fFactory) return fFactory(index, std::move(release));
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
  // The name comes from a storage row or the configuration: a plain name in the drivers folder only.
  const std::string path = DriverLibraryPath(ClassName(), "DataStorage.LoadDriver", library);
  return TRef<IDataDriver>(MakeRef<TDataDriver>(path, name, host, user, password, charset, utc,
                                                static_cast<int32_t>(poolSize), DriverConfigPath(library),
                                                std::move(release))
                               .get());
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
  std::vector<TPool::TSlot> dropped;  // released after the lock
  TPool::TLock lock(pool.Sync);
  pool.BeginExclusive(lock);
  {
    std::lock_guard<std::mutex> settings(fSettings);
    fKind.clear();
  }
  CountUnprepared(false);
  // Transactions lent before the reload keep their instances; their releases name older generations.
  for (TPool::TSlot& slot : pool.Slots) {
    dropped.push_back(std::move(slot));
    slot = TPool::TSlot{};
    slot.Generation = ++pool.NextGeneration;
  }
  const uint64_t generation = pool.Slots[0].Generation;
  const size_t size = pool.Slots.size();
  lock.unlock();
  dropped.clear();
  TRef<IDataDriver> first;
  try {
    first = CreateInstance(0, generation, size);
  } catch (...) {
    pool.EndLending(lock);
    throw;
  }
  const bool valid = first && first->Valid();
  lock.lock();
  if (valid) pool.Slots[0].Driver = first;
  pool.EndLending(lock);
  if (!valid) {
    Log()->LogError("Failed loading driver for " + GetName(), first ? first->Error() : std::string());
    return;
  }
  const std::string kind = first->Kind();
  {
    std::lock_guard<std::mutex> settings(fSettings);
    fKind = kind;
  }
  if (first->PoolConnections()) pool.DriverPoolsConnections.store(true);
  CountUnprepared(!first->CanPrepare());
}

TRef<IDataDriverTransaction> TDataStorage::AcquireTransaction(const TRef<ILog>& log) {
  TPool& pool = *fPool;
  if (pool.DriverPoolsConnections.load()) {
    // The driver pools its connections: every transaction goes through the first instance.
    TRef<IDataDriver> first;
    {
      std::lock_guard<std::mutex> lock(pool.Sync);
      first = pool.Slots[0].Driver;
    }
    if (!first || !first->Valid()) RaiseLoadError(first);
    return first->AcquireTransaction(log);
  }

  TPool::TLock lock(pool.Sync);
  if (!pool.WaitForSlot(lock, fWaitTimeout))
    throw EServerError(ClassName(), "DataStorage.AcquireTransaction", 0, esCritical,
                       "No free DataDriver to AcquireTransaction (timed out) in " + HostAndName() + "!");
  // The first free slot takes the request; its instance is made when the slot is empty or the
  // instance is older than its lifetime (a busy instance is never replaced).
  const uint64_t now = fClock ? fClock() : static_cast<uint64_t>(MonotonicMs());
  size_t index = 0;
  while (pool.Slots[index].Busy) ++index;
  TRef<IDataDriver> driver = pool.Slots[index].Driver;
  if (driver && driver->LoadedAt() + kInstanceLifetime >= now) return LendReady(lock, index, driver, now, log);
  // The instance is made or replaced: that lending runs alone.
  pool.Lending = true;
  const uint64_t generation = ++pool.NextGeneration;
  const size_t size = pool.Slots.size();
  lock.unlock();

  TRef<IDataDriver> old;  // an instance replaced goes after the lock
  TRef<IDataDriverTransaction> transaction;
  std::exception_ptr failure;
  try {
    driver = CreateInstance(static_cast<int32_t>(index), generation, size);
    // An instance that is not valid answers the request with the load error: the slot stays free
    // and holds it until it is old enough to be replaced.
    if (driver && driver->Valid()) transaction = driver->AcquireTransaction(log);
  } catch (...) {
    failure = std::current_exception();  // a failing driver leaves the slot free
  }
  lock.lock();
  TPool::TSlot& slot = pool.Slots[index];
  if (driver) {
    old = std::move(slot.Driver);
    slot.Driver = driver;
    slot.Generation = generation;
  }
  if (transaction) slot.Busy = true;
  pool.EndLending(lock);
  old = nullptr;
  if (failure) std::rethrow_exception(failure);
  if (!driver || !driver->Valid()) RaiseLoadError(driver);
  if (transaction) return transaction;
  RaiseNoTransaction(now);
}

void TDataStorage::RaiseNoTransaction(uint64_t now) {
  Log()->LogError("Failed AcquireTransaction for Storage " + HostAndName(), PoolStatus(now));
  throw EServerError(ClassName(), "DataStorage.AcquireTransaction", 0, esCritical,
                     "No free DataDriver to AcquireTransaction (THIS SHOULD NOT HAPPEN. SEE LOGS) in " + HostAndName() +
                         "!");
}

TRef<IDataDriverTransaction> TDataStorage::LendReady(std::unique_lock<std::mutex>& lock, size_t index,
                                                     const TRef<IDataDriver>& driver, uint64_t now,
                                                     const TRef<ILog>& log) {
  // A made, young instance needs no lending of the pool's own: its slot is taken at once and the
  // driver's transaction made without the mark, so that the requests behind it (every writer of
  // a busy node) neither wait for one another's hand-out nor all wake at its end.
  TPool& pool = *fPool;
  pool.Slots[index].Busy = true;
  const uint64_t generation = pool.Slots[index].Generation;
  lock.unlock();
  TRef<IDataDriverTransaction> transaction;
  try {
    if (driver->Valid()) transaction = driver->AcquireTransaction(log);
  } catch (...) {
    pool.Release(static_cast<int32_t>(index), generation);  // a failing driver leaves the slot free
    throw;
  }
  if (transaction) return transaction;
  pool.Release(static_cast<int32_t>(index), generation);
  if (!driver->Valid()) RaiseLoadError(driver);
  RaiseNoTransaction(now);
}

TRef<IDataDriverTransaction> TDataStorage::TryAcquireTransaction(const TRef<ILog>& log) {
  TPool& pool = *fPool;
  if (pool.DriverPoolsConnections.load()) return nullptr;
  // Sync is never held across a wait; Lending is, so a lending in progress is a refusal.
  TPool::TLock lock(pool.Sync);
  if (pool.Lending) return nullptr;
  const uint64_t now = fClock ? fClock() : static_cast<uint64_t>(MonotonicMs());
  size_t index = 0;
  while (index < pool.Slots.size() &&
         (pool.Slots[index].Busy || !pool.Slots[index].Driver ||
          pool.Slots[index].Driver->LoadedAt() + kInstanceLifetime < now))
    ++index;
  if (index == pool.Slots.size()) return nullptr;
  TRef<IDataDriver> driver = pool.Slots[index].Driver;
  pool.Lending = true;
  lock.unlock();

  TRef<IDataDriverTransaction> transaction;
  std::exception_ptr failure;
  try {
    if (driver->Valid()) transaction = driver->AcquireTransaction(log);
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  if (transaction) pool.Slots[index].Busy = true;
  pool.EndLending(lock);
  if (failure) std::rethrow_exception(failure);
  return transaction;
}

std::string TDataStorage::PoolStatus(uint64_t now) {
  std::vector<TRef<IDataDriver>> drivers;
  {
    std::lock_guard<std::mutex> lock(fPool->Sync);
    for (const TPool::TSlot& slot : fPool->Slots) drivers.push_back(slot.Driver);
  }
  std::string status;
  for (size_t i = 0; i < drivers.size(); ++i) {
    const TRef<IDataDriver>& d = drivers[i];
    if (d)
      status += Format("Driver[%d] loaded since: %d ms. %s. Last Error: %s\r\n",
                       {Variant(static_cast<int32_t>(i)), Variant(static_cast<int64_t>(now - d->LoadedAt())),
                        Variant(d->InTransaction() ? "InTransaction" : ""), Variant(d->Error())});
    else
      status += Format("Driver[%d] not loaded\r\n", {Variant(static_cast<int32_t>(i))});
  }
  return status;
}

Variant TDataStorage::NextSequenceValue(const std::string& name) {
  TPool& pool = *fPool;
  // A draw is a lending of its own: the values of one storage are drawn one at a time.
  TPool::TLock lock(pool.Sync);
  if (!pool.BeginLending(lock, fWaitTimeout))
    throw EServerError(ClassName(), "DataStorage.NextSequenceValue", 0, esCritical,
                       "No free DataDriver to NextSequenceValue (timed out) in " + HostAndName() + "!");
  size_t index = 0;
  while (pool.Slots[index].Busy) ++index;
  TRef<IDataDriver> driver = pool.Slots[index].Driver;
  const uint64_t generation = driver ? pool.Slots[index].Generation : ++pool.NextGeneration;
  const size_t size = pool.Slots.size();
  lock.unlock();
  const bool created = !driver;
  try {
    if (created) driver = CreateInstance(static_cast<int32_t>(index), generation, size);
    if (!driver || !driver->Valid()) RaiseLoadError(driver);
    Variant value = driver->NextSequenceValue(name);
    lock.lock();
    if (created) {
      pool.Slots[index].Driver = driver;
      pool.Slots[index].Generation = generation;
    }
    pool.EndLending(lock);
    return value;
  } catch (...) {
    if (!lock.owns_lock()) lock.lock();
    if (created && driver) {
      pool.Slots[index].Driver = driver;
      pool.Slots[index].Generation = generation;
    }
    pool.EndLending(lock);
    throw;
  }
}

// ---- TReservedInstances -------------------------------------------------------------------------

namespace {
thread_local TReservedInstances* tReserved = nullptr;
}  // namespace

bool TReservedInstances::Reserve(const TRef<IServerDataStorage>& storage, const TRef<ILog>& log) {
  if (!storage) return false;
  for (const TItem& item : fItems)
    if (item.Storage.get() == storage.get()) return true;
  TRef<IDataDriverTransaction> transaction = storage->TryAcquireTransaction(log);
  if (!transaction) return false;
  fItems.push_back({storage, std::move(transaction)});
  return true;
}

TRef<IDataDriverTransaction> TReservedInstances::Take(const TRef<IServerDataStorage>& storage,
                                                     const TRef<ILog>& log) {
  if (!Reserve(storage, log))
    throw EServerError("TReservedInstances", "DataStorage.AcquireTransaction", 0, esError,
                       "No free DataDriver at once for a request that may not wait in " + storage->GetHostName() + ":" +
                           storage->GetName() + "!");
  for (const TItem& item : fItems)
    if (item.Storage.get() == storage.get()) return item.Transaction;
  return nullptr;  // not reached: Reserve kept it
}

TReservedInstances* TReservedInstances::Current() noexcept { return tReserved; }

TReservedInstances::TScope::TScope(TReservedInstances& reserved) noexcept : fPrevious(tReserved) {
  tReserved = &reserved;
}

TReservedInstances::TScope::~TScope() { tReserved = fPrevious; }

// ---- TDataStorages ------------------------------------------------------------------------------

TDataStorages::TDataStorages(const TRef<IInterface>& server) : fServer(server) {}

TDataStorages::~TDataStorages() = default;

int32_t TDataStorages::Count() { return fList.GetCount(); }

TRef<IDataStorage> TDataStorages::Get(int32_t index) { return TRef<IDataStorage>(fList.Get(index).get()); }

TRef<IDataStorage> TDataStorages::GetByName(const std::string& name) {
  return TRef<IDataStorage>(fList.Find([&](TDataStorage* s) { return SameText(s->GetName(), name); }).get());
}

TRef<IDataStorage> TDataStorages::Append(const TRef<IDataStorage>& storage) {
  TDataStorage* object = storage ? dynamic_cast<TDataStorage*>(storage.get()) : nullptr;
  KS_ASSERT(object, "DataStorages list accepts only DataStorage object");
  fList.Add(object);
  return storage;
}

void TDataStorages::Delete(const TRef<IDataStorage>& storage) {
  if (!storage) return;
  const std::string name = storage->GetName();
  fList.Delete([&](TDataStorage* s) { return SameText(s->GetName(), name); });
}

std::vector<TRef<IDataStorage>> TDataStorages::ToArray() {
  std::vector<TRef<IDataStorage>> items;
  for (const TRef<TDataStorage>& s : fList.ToArray()) items.emplace_back(s.get());
  return items;
}

TRef<IDataStorage> TDataStorages::Add() {
  TDataStorage* storage = New<TDataStorage>(this);
  fList.Add(storage);
  return TRef<IDataStorage>(storage);
}

}  // namespace kestrova
