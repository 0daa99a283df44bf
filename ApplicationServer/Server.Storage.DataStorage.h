// Server.Storage.DataStorage.h - module Server.Storage, data storages: TDataStorage, the server's
// handle on one SQL database (its connection settings and a fixed-size pool of driver instances
// through which every database transaction begins), and TDataStorages, the list that lets all
// storages naming one database share one pool.
//
// The pool: one slot per instance, each empty, free or busy (lent to exactly one driver
// transaction). A request waits, bounded, for a free slot; a free slot whose instance is made and
// young is taken at once under the pool's lock, while a lending that makes an instance is
// serialized per data storage (the creation and its driver's AcquireTransaction run one request
// at a time, outside the pool's lock). The free count is derived from the slots, so resizing and reloading while
// requests are under way cannot make it drift. Each
// slot carries a generation number, changed whenever its instance is replaced or the pool
// reloaded; the release of a transaction names the slot and generation it was lent from, so a
// late release never frees a slot of a newer instance.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Interfaces.DataClasses.h"
#include "Common.Log.h"
#include "Common.Rtl.ThreadList.h"
#include "Server.Export.h"
#include "Server.Interfaces.h"

namespace kestrova {

class TDataStorages;

//! True while a data storage of the process is loaded whose instances cannot prepare (a driver
//! without the entries, PostgreSQL without prepared transactions).
KS_SERVER_API bool AnyDataStorageCannotPrepare() noexcept;

//! One SQL database: its connection settings and the pool of its driver instances.
class KS_SERVER_API TDataStorage : public TInterfacedObject, public IServerDataStorage {
public:
  //! How long a request waits for a free instance, in milliseconds.
  static constexpr uint32_t kDefaultWaitTimeout = 15000;
  //! The age after which a free instance is replaced when it is next lent, in milliseconds.
  static constexpr uint64_t kInstanceLifetime = 900000;

  //! Creates an instance for slot index; release is what the instance calls when a transaction
  //! acquired on it is released. The default loads the storage's driver library (TDataDriver).
  using TDriverFactory = std::function<TRef<IDataDriver>(int32_t index, std::function<void()> release)>;

  //! A storage of the list owner (a plain back reference; nil allowed) with a pool of one, UTC on.
  explicit TDataStorage(TDataStorages* owner = nullptr);
  ~TDataStorage() override;

  // ---- IDataStorage ----------------------------------------------------------------------------
  std::string GetDriver() override;
  void SetDriver(const std::string& driver) override;
  void SetName(const std::string& name) override;
  std::string GetName() override;
  void SetPassword(const std::string& password) override;
  std::string GetPassword() override;
  void SetUserName(const std::string& userName) override;
  std::string GetUserName() override;
  void SetHostName(const std::string& hostName) override;
  std::string GetHostName() override;
  void SetCharset(const std::string& charset) override;
  std::string GetCharset() override;
  bool GetUTC() override;
  void SetUTC(bool utc) override;
  //! False on the server: connections are tested through a transaction.
  bool TestConnection() override { return false; }
  //! False on the server.
  bool Backup(const std::string&) override { return false; }

  // ---- IServerDataStorage ----------------------------------------------------------------------
  //! The pool becomes the larger of 1 and value; nothing changes when that is its size already.
  //! Kept slots keep their instances and marks, new ones start empty, slots beyond the size go
  //! (a transaction lent from one keeps its instance, and its release frees nothing).
  void SetPoolSize(uint32_t value) override;
  uint32_t GetPoolSize() override;
  //! The kind the first instance reported at the last load; empty while not loaded.
  std::string Kind() override;
  //! A driver transaction on a free instance (created or replaced when needed). Raises
  //! EServerError "DataStorage.AcquireTransaction" (esCritical) when no instance frees up within
  //! the wait, and "TDataStorage.DataDriver" when the instance it takes is not valid.
  TRef<IDataDriverTransaction> AcquireTransaction(const TRef<ILog>& log) override;
  //! Nil, without waiting, while another lending is in progress, no slot is free, the free slot's
  //! instance would have to be made or replaced or is not valid, or the driver pools its own
  //! connections (its transactions may wait inside the driver); else as AcquireTransaction.
  TRef<IDataDriverTransaction> TryAcquireTransaction(const TRef<ILog>& log) override;
  //! The next value of the sequence, drawn on a free instance one call at a time. Raises
  //! EServerError "DataStorage.NextSequenceValue" when no instance frees up within the wait.
  Variant NextSequenceValue(const std::string& name) override;
  //! Drops every instance (running transactions keep theirs) and loads the first. An instance
  //! that is not valid is logged and leaves the storage not loaded; a library that cannot be
  //! loaded raises.
  void LoadDrivers() override;
  bool Loaded() override;

  // ---- settings of the pool itself -------------------------------------------------------------
  //! Replaces how instances are made (tests); nil restores the driver library.
  void SetDriverFactory(TDriverFactory factory);
  //! Sets the wait for a free instance, in milliseconds.
  void SetWaitTimeout(uint32_t milliseconds);
  //! Replaces the millisecond clock the instance ages are measured with (tests); nil restores it.
  void SetClock(std::function<uint64_t()> clock);
  //! The number of slots that are not lent.
  int32_t FreeCount();
  //! The number of busy slots.
  int32_t BusyCount();
  //! The owning list.
  TDataStorages* Owner() const noexcept { return fDataStorages; }

private:
  struct TPool;

  [[noreturn]] void RaiseLoadError(const TRef<IDataDriver>& driver);
  //! A valid instance that gave no transaction: logged with the pool's state, then raised.
  [[noreturn]] void RaiseNoTransaction(uint64_t now);
  //! Lends free slot index, whose instance driver is made and young, with lock held (and released
  //! on return): the slot is taken before the driver's transaction is made without the lock.
  TRef<IDataDriverTransaction> LendReady(std::unique_lock<std::mutex>& lock, size_t index,
                                         const TRef<IDataDriver>& driver, uint64_t now, const TRef<ILog>& log);
  //! Creates an instance for slot index, whose release frees that slot at that generation.
  TRef<IDataDriver> CreateInstance(int32_t index, uint64_t generation, size_t poolSize);
  //! One line per slot: its age, whether it is in a transaction and its last error.
  std::string PoolStatus(uint64_t now);
  std::string HostAndName();
  //! Counts the storage among those that cannot prepare, or no longer.
  void CountUnprepared(bool unprepared);

  TDataStorages* fDataStorages;
  // The settings; their own lock, since requests read them while the registry may write them.
  std::mutex fSettings;
  std::string fDriver;
  std::string fName;
  std::string fHostName;
  std::string fUserName;
  std::string fPassword;
  std::string fCharset;
  bool fUTC = true;
  std::string fKind;
  // Counted among the loaded storages that cannot prepare (AnyDataStorageCannotPrepare).
  bool fUnprepared = false;
  // The slots, the semaphore and the flags, shared with the release procedures of the instances,
  // which may run after the storage is gone.
  std::shared_ptr<TPool> fPool;
  TDriverFactory fFactory;
  uint32_t fWaitTimeout = kDefaultWaitTimeout;
  std::function<uint64_t()> fClock;
};

//! The driver transactions reserved for one request that must never wait for a pool (a read
//! answered on a connection's I/O thread): each taken at once from its data storage's pool, or
//! not at all. While its scope is entered on a thread, the server transactions of that thread
//! take their instances from it (TServerTransaction::Acquire) and raise instead of waiting. Every
//! instance goes back to its pool when the reservation is cleared or goes.
class KS_SERVER_API TReservedInstances {
public:
  TReservedInstances() = default;
  ~TReservedInstances() = default;
  TReservedInstances(const TReservedInstances&) = delete;
  TReservedInstances& operator=(const TReservedInstances&) = delete;

  //! Reserves an instance of storage unless one is reserved already; false, without waiting,
  //! when none is free at once (what was reserved before stays).
  bool Reserve(const TRef<IServerDataStorage>& storage, const TRef<ILog>& log);
  //! The reserved transaction of storage; else one taken at once, kept with the others; raises
  //! EServerError when none is free at once.
  TRef<IDataDriverTransaction> Take(const TRef<IServerDataStorage>& storage, const TRef<ILog>& log);
  //! The number of storages reserved for.
  size_t Count() const noexcept { return fItems.size(); }
  //! Gives every instance back.
  void Clear() noexcept { fItems.clear(); }

  //! The reservation entered on this thread, or nullptr.
  static TReservedInstances* Current() noexcept;

  //! Enters a reservation on this thread for its lifetime (scopes do not nest).
  class KS_SERVER_API TScope {
  public:
    explicit TScope(TReservedInstances& reserved) noexcept;
    ~TScope();
    TScope(const TScope&) = delete;
    TScope& operator=(const TScope&) = delete;

  private:
    TReservedInstances* fPrevious;
  };

private:
  struct TItem {
    TRef<IServerDataStorage> Storage;
    TRef<IDataDriverTransaction> Transaction;
  };
  std::vector<TItem> fItems;
};

//! The data storages of a registry; storages naming one database share one data storage.
class KS_SERVER_API TDataStorages : public TInterfacedObject, public IDataStorages {
public:
  //! An empty list of the server (nil allowed).
  explicit TDataStorages(const TRef<IInterface>& server = nullptr);
  ~TDataStorages() override;

  int32_t Count() override;
  //! The data storage at index (0 .. Count-1).
  TRef<IDataStorage> Get(int32_t index) override;
  //! The first data storage of that name (letter case ignored), or nil.
  TRef<IDataStorage> GetByName(const std::string& name) override;
  //! Appends a data storage, which must be a TDataStorage; returns it.
  TRef<IDataStorage> Append(const TRef<IDataStorage>& storage) override;
  //! Removes every data storage named like storage (letter case ignored).
  void Delete(const TRef<IDataStorage>& storage) override;
  //! The data storages in list order.
  std::vector<TRef<IDataStorage>> ToArray() override;
  //! Appends a new data storage of this list and returns it.
  TRef<IDataStorage> Add();

private:
  TThreadInterfacedObjectList<TDataStorage> fList;
  TRef<IInterface> fServer;
};

}  // namespace kestrova
