// Server.Storage.h - module Server.Storage: the storage registry of a node. TStorage pairs a data
// storage (Server.Storage.DataStorage.h) with an optional file storage
// (Server.Storage.FileStorage.h) and the attributes the engine reasons about; TStorages holds the
// system storage, made from the server's configuration, and one storage per row of SYS$STORAGE,
// with the lists of data and file storages that storages naming one database or one file storage
// share.
//
// Reconciliation (InitStorages) updates the registry in place under the list's write lock, so
// that lookups from other threads wait until it is consistent again: a storage keeps its object
// while its identifier stays in the table, a data or file storage keeps its loaded instances while
// its connection settings stay the same. A row whose password does not unscramble or whose driver
// name is refused leaves its storage unloaded, with a logged error, and the other rows go on.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Interfaces.Data.h"
#include "Common.Interfaces.DataClasses.h"
#include "Common.Rtl.ThreadList.h"
#include "Server.Export.h"
#include "Server.Interfaces.h"

namespace kestrova {

class TStorages;
class TDataStorages;
class TFileStorages;

//! The identifier of the system storage (and the empty identifier): 32 zeros.
inline constexpr const char* kSystemStorageID = "00000000000000000000000000000000";

//! One storage: identifier, name, type, options, archival period, flags, and the data and file
//! storages it shares with the registry. Its fields have a lock of their own, so that a reference
//! held elsewhere may be read while the registry reconciles.
class KS_SERVER_API TStorage : public TInterfacedObject, public IStorage {
public:
  //! An empty storage of the registry (a plain back reference; nil allowed): active, replicating
  //! grantees, not read-only, valid.
  explicit TStorage(TStorages* storages = nullptr);
  ~TStorage() override;

  // ---- IStorage ---------------------------------------------------------------------------------
  std::string GetID() override;
  std::string GetName() override;
  void SetName(const std::string& name) override;
  std::string GetLabel() override;
  void SetLabel(const std::string& label) override;
  std::string GetDescripiton() override;
  void SetDescripiton(const std::string& description) override;
  TStorageType GetType() override;
  void SetType(TStorageType type) override;
  std::string GetOptions() override;
  void SetOptions(const std::string& options) override;
  TDateTime GetArchivalPeriodStart() override;
  void SetArchivalPeriodStart(TDateTime start) override;
  TDateTime GetArchivalPeriodEnd() override;
  void SetArchivalPeriodEnd(TDateTime end) override;
  bool GetActive() override;
  void SetActive(bool active) override;
  //! False once Delete of the registry removed the storage.
  bool GetIsValid() override;
  //! Always true.
  bool GetIsOperational() override { return true; }
  TRef<IDataStorage> GetDataStorage() override;
  //! Nil when the storage has no file storage.
  TRef<IFileStorage> GetFileStorage() override;
  //! True for the system storage, whatever its flag says.
  bool GetReplicateGrantees() override;
  void SetReplicateGrantees(bool replicate) override;
  //! False for the system storage, whatever its flag says.
  bool GetReadonly() override;
  void SetReadonly(bool readOnly) override;
  //! True when the identifier is exactly the 32 zeros.
  bool GetIsSystem() override;
  //! Nothing on the server: the storage service writes the rows.
  void Save() override {}
  //! Nothing on the server.
  void Delete() override {}

  // ---- what the registry sets -------------------------------------------------------------------
  void SetID(const std::string& id);
  void SetDataStorage(const TRef<IDataStorage>& dataStorage);
  void SetFileStorage(const TRef<IFileStorage>& fileStorage);
  //! Marks the storage as removed.
  void SetInvalid();
  //! The registry that made it.
  TStorages* Owner() const noexcept { return fStorages; }

private:
  mutable std::mutex fSync;
  std::string fID;
  TStorageType fType = 0;
  std::string fName;
  std::string fLabel;
  std::string fDescripiton;
  std::string fOptions;
  bool fActive = true;
  bool fReplicateGrantees = true;
  bool fReadonly = false;
  TDateTime fArchivalPeriodStart = 0;
  TDateTime fArchivalPeriodEnd = 0;
  bool fIsValid = true;
  TRef<IDataStorage> fDataStorage;
  TRef<IFileStorage> fFileStorage;
  TStorages* fStorages;
};

//! The storages of a node, with the data and file storages they share.
class KS_SERVER_API TStorages : public TInterfacedObject, public IServerStorages {
public:
  //! An empty registry of the server, with empty lists of data and file storages.
  explicit TStorages(const TRef<IksServer>& server);
  ~TStorages() override;

  // ---- IStorages --------------------------------------------------------------------------------
  int32_t Count() override;
  //! The storage at index (0 .. Count-1).
  TRef<IStorage> Get(int32_t index) override;
  //! The first storage whose identifier equals id exactly, or nil.
  TRef<IStorage> GetByID(const std::string& id) override;
  //! The first storage whose name equals name ignoring case, or nil.
  TRef<IStorage> GetByName(const std::string& name) override;
  //! A new registry of the same server holding the storages of exactly that type, in order.
  TRef<IStorages> GetByType(TStorageType type) override;
  //! Appends a new empty storage and returns it.
  TRef<IStorage> Add() override;
  //! Appends a storage, which must be a TStorage; returns it.
  TRef<IStorage> Append(const TRef<IStorage>& storage) override;
  //! Removes every storage whose identifier equals storage's ignoring case and marks it invalid.
  void Delete(const TRef<IStorage>& storage) override;
  std::vector<TRef<IStorage>> ToArray() override;
  //! The storages the predicate accepts, in order; a missing predicate fails the assertion.
  std::vector<TRef<IStorage>> Filter(const std::function<bool(const TRef<IStorage>&)>& predicate) override;

  // ---- IServerStorages --------------------------------------------------------------------------
  //! Logs "Loading storages..." and reconciles the registry with SYS$STORAGE, read through the
  //! storage service of the server's root session; a failure of the read travels to the caller.
  void Init() override;
  //! Appends the system storage "SYSTEM" (type "W", identifier of 32 zeros) with a data and a file
  //! storage from the server's configuration, pool size 1 each, and loads their drivers.
  TRef<IStorage> AddSystemStorage() override;
  //! True when an active storage's data storage is of the kind "Oracle".
  bool HasOracleStorage() override;
  //! GetByName, or false at once while the list is held for a change.
  bool TryGetByName(const std::string& name, TRef<IStorage>& found) override;

  // ---- reconciliation ---------------------------------------------------------------------------
  //! Reconciles the registry with the rows of SYS$STORAGE (every column of every row), holding the
  //! list's write lock throughout. A driver library that cannot be loaded raises and ends it.
  void InitStorages(const TRef<IData>& data);
  //! The data storages the storages share.
  TRef<IDataStorages> DataStorages();
  //! The file storages the storages share.
  TRef<IFileStorages> FileStorages();
  //! The server.
  const TRef<IksServer>& Server() const noexcept { return fServer; }

private:
  //! Pass one for a row's data storage.
  void ReconcileDataStorage(const TRef<IData>& data, int32_t row, const std::string& storageName);
  //! Pass one for a row's file storage.
  void ReconcileFileStorage(const TRef<IData>& data, int32_t row, const std::string& storageName);

  TThreadInterfacedObjectList<TStorage> fList;
  TRef<IksServer> fServer;
  TRef<TFileStorages> fFileStorages;
  TRef<TDataStorages> fDataStorages;
};

}  // namespace kestrova
