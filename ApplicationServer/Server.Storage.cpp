// Server.Storage.cpp - the storages of a node and their reconciliation with SYS$STORAGE.
#include "Server.Storage.h"

#include <algorithm>

#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.StringList.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Variants.h"
#include "Server.Storage.DataStorage.h"
#include "Server.Storage.DriverFiles.h"
#include "Server.Storage.FileStorage.h"

namespace kestrova {

namespace {

// Holds the list's write lock for a scope (re-entrant for the thread that holds it).
class TListWriteLock {
public:
  // Lock and Unlock must get the same argument, false, which selects the write side. The
  // constructor takes the lock, so the destructor also gives it back when a reconciliation step
  // raises halfway.
  explicit TListWriteLock(TThreadInterfacedObjectList<TStorage>& list) : fList(list) { fList.Lock(false); }
  ~TListWriteLock() { fList.Unlock(false); }
  // A copy would unlock the list a second time in its destructor, so the guard cannot be copied or
  // assigned.
  TListWriteLock(const TListWriteLock&) = delete;
  TListWriteLock& operator=(const TListWriteLock&) = delete;

private:
  TThreadInterfacedObjectList<TStorage>& fList;
};

// Used for log texts alone: the storage itself keeps the empty host name it was given.
std::string HostOrLocalhost(const std::string& host) { return host.empty() ? "localhost" : host; }

// The clear text of a stored password; false when it does not unscramble with this deployment's
// key (the row was written elsewhere or is damaged). An empty column is an empty password.
bool Unscramble(const std::string& stored, std::string& password) {
  // Clearing first means that a failed call leaves an empty password and not the caller's earlier
  // text, since the assignment below does not happen when DecryptPassword raises.
  password.clear();
  if (stored.empty()) return true;
  try {
    password = DecryptPassword(stored);
    return true;
  } catch (const Exception&) {
    // Turns just the Exception family into false; an exception of another kind still reaches the
    // caller.
    return false;
  }
}

// Compares letter case exactly, unlike the lookups with SameText: "MAIN" is not contained in a
// list that holds "Main". The third pass of InitStorages decides with it what stays.
bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// ---- TStorage -------------------------------------------------------------------------------------

TStorage::TStorage(TStorages* storages) : fStorages(storages) {}

TStorage::~TStorage() = default;

// The getters return copies made under fSync, so a caller never holds a reference to a string that
// a setter is changing. The accessors call no list while they hold fSync, which lets InitStorages
// use them under the list's lock. Each call locks on its own: two getters in a row may see values
// from before and after a change.
std::string TStorage::GetID() {
  std::lock_guard<std::mutex> lock(fSync);
  return fID;
}
void TStorage::SetID(const std::string& id) {
  std::lock_guard<std::mutex> lock(fSync);
  fID = id;
}
std::string TStorage::GetName() {
  std::lock_guard<std::mutex> lock(fSync);
  return fName;
}
void TStorage::SetName(const std::string& name) {
  std::lock_guard<std::mutex> lock(fSync);
  fName = name;
}
std::string TStorage::GetLabel() {
  std::lock_guard<std::mutex> lock(fSync);
  return fLabel;
}
void TStorage::SetLabel(const std::string& label) {
  std::lock_guard<std::mutex> lock(fSync);
  fLabel = label;
}
std::string TStorage::GetDescripiton() {
  std::lock_guard<std::mutex> lock(fSync);
  return fDescripiton;
}
void TStorage::SetDescripiton(const std::string& description) {
  std::lock_guard<std::mutex> lock(fSync);
  fDescripiton = description;
}
TStorageType TStorage::GetType() {
  std::lock_guard<std::mutex> lock(fSync);
  return fType;
}
void TStorage::SetType(TStorageType type) {
  std::lock_guard<std::mutex> lock(fSync);
  fType = type;
}
std::string TStorage::GetOptions() {
  std::lock_guard<std::mutex> lock(fSync);
  return fOptions;
}
void TStorage::SetOptions(const std::string& options) {
  std::lock_guard<std::mutex> lock(fSync);
  fOptions = options;
}
TDateTime TStorage::GetArchivalPeriodStart() {
  std::lock_guard<std::mutex> lock(fSync);
  return fArchivalPeriodStart;
}
void TStorage::SetArchivalPeriodStart(TDateTime start) {
  std::lock_guard<std::mutex> lock(fSync);
  fArchivalPeriodStart = start;
}
TDateTime TStorage::GetArchivalPeriodEnd() {
  std::lock_guard<std::mutex> lock(fSync);
  return fArchivalPeriodEnd;
}
void TStorage::SetArchivalPeriodEnd(TDateTime end) {
  std::lock_guard<std::mutex> lock(fSync);
  fArchivalPeriodEnd = end;
}
bool TStorage::GetActive() {
  std::lock_guard<std::mutex> lock(fSync);
  return fActive;
}
void TStorage::SetActive(bool active) {
  std::lock_guard<std::mutex> lock(fSync);
  fActive = active;
}
bool TStorage::GetIsValid() {
  std::lock_guard<std::mutex> lock(fSync);
  return fIsValid;
}
void TStorage::SetInvalid() {
  std::lock_guard<std::mutex> lock(fSync);
  fIsValid = false;
}
TRef<IDataStorage> TStorage::GetDataStorage() {
  std::lock_guard<std::mutex> lock(fSync);
  return fDataStorage;
}
void TStorage::SetDataStorage(const TRef<IDataStorage>& dataStorage) {
  TRef<IDataStorage> old;  // released outside the lock
  std::lock_guard<std::mutex> lock(fSync);
  old = std::exchange(fDataStorage, dataStorage);
}
TRef<IFileStorage> TStorage::GetFileStorage() {
  std::lock_guard<std::mutex> lock(fSync);
  return fFileStorage;
}
void TStorage::SetFileStorage(const TRef<IFileStorage>& fileStorage) {
  // Declared before the lock guard and therefore destroyed after it: when this was the last
  // reference, the file storage is torn down with fSync already released.
  TRef<IFileStorage> old;
  std::lock_guard<std::mutex> lock(fSync);
  old = std::exchange(fFileStorage, fileStorage);
}
bool TStorage::GetReplicateGrantees() {
  std::lock_guard<std::mutex> lock(fSync);
  // The system storage reports true whatever flag is stored; the stored flag counts for the other
  // storages.
  return fID == kSystemStorageID || fReplicateGrantees;
}
void TStorage::SetReplicateGrantees(bool replicate) {
  std::lock_guard<std::mutex> lock(fSync);
  fReplicateGrantees = replicate;
}
bool TStorage::GetReadonly() {
  std::lock_guard<std::mutex> lock(fSync);
  // The system storage never reports itself read-only, even when SetReadonly(true) was called for
  // it. The flag is kept all the same and would show if the identifier were changed.
  return fID != kSystemStorageID && fReadonly;
}
void TStorage::SetReadonly(bool readOnly) {
  std::lock_guard<std::mutex> lock(fSync);
  fReadonly = readOnly;
}
bool TStorage::GetIsSystem() {
  std::lock_guard<std::mutex> lock(fSync);
  // The identifier alone decides, not the name "SYSTEM" that AddSystemStorage gives, so renaming
  // the storage does not change the answer.
  return fID == kSystemStorageID;
}

// ---- TStorages ------------------------------------------------------------------------------------

TStorages::TStorages(const TRef<IksServer>& server)
    : fServer(server),
      fFileStorages(MakeRef<TFileStorages>(TRef<IInterface>(server.get()))),
      fDataStorages(MakeRef<TDataStorages>(TRef<IInterface>(server.get()))) {}

TStorages::~TStorages() = default;

int32_t TStorages::Count() { return fList.GetCount(); }

TRef<IStorage> TStorages::Get(int32_t index) { return TRef<IStorage>(fList.Get(index).get()); }

// Compares the identifier exactly, so callers must pass it in the same spelling that SetID stored;
// names, in contrast, are matched without regard to letter case.
TRef<IStorage> TStorages::GetByID(const std::string& id) {
  return TRef<IStorage>(fList.Find([&](TStorage* s) { return s->GetID() == id; }).get());
}

TRef<IStorage> TStorages::GetByName(const std::string& name) {
  return TRef<IStorage>(fList.Find([&](TStorage* s) { return SameText(s->GetName(), name); }).get());
}

// The lambda returns nothing, so the boolean that comes back from TryRead cannot tell whether a
// name matched. Callers have to test found as well; it is cleared first and so is nil when nothing
// was found or the lambda did not run.
bool TStorages::TryGetByName(const std::string& name, TRef<IStorage>& found) {
  found = nullptr;
  return fList.TryRead([&](const auto& list) {
    found = TRef<IStorage>(list.Find([&](TStorage* s) { return SameText(s->GetName(), name); }));
  });
}

// The result is a separate registry that shares the storage objects with this one. Its constructor
// gives it new, empty lists of data and file storages, so those must be asked from the original
// registry or from the storages themselves.
TRef<IStorages> TStorages::GetByType(TStorageType type) {
  TRef<TStorages> result = MakeRef<TStorages>(fServer);
  for (const TRef<TStorage>& s : fList.Filter([&](TStorage* s) { return s->GetType() == type; }))
    result->Append(TRef<IStorage>(s.get()));
  return TRef<IStorages>(result.get());
}

TRef<IStorage> TStorages::Add() {
  TStorage* storage = New<TStorage>(this);
  fList.Add(storage);
  return TRef<IStorage>(storage);
}

TRef<IStorage> TStorages::Append(const TRef<IStorage>& storage) {
  // A nil reference and an object of another class both end as a null pointer here and are refused
  // by the assertion. An accepted object is shared, not copied, and keeps the fStorages it was
  // constructed with.
  TStorage* object = storage ? dynamic_cast<TStorage*>(storage.get()) : nullptr;
  KS_ASSERT(object, "Storages list accepts only Storage object");
  fList.Add(object);
  return storage;
}

void TStorages::Delete(const TRef<IStorage>& storage) {
  if (!storage) return;
  // The identifier is read once, before the list is searched; nil has been ignored above. Matching
  // is by identifier and not by object, so a different object with the same identifier is removed
  // and marked too.
  const std::string id = storage->GetID();
  // Holders of a reference see that it is gone.
  fList.Delete([&](TStorage* s) {
    if (!SameText(s->GetID(), id)) return false;
    // The mark is set inside the predicate, while the object is still in the list, so it is
    // already invalid once it can no longer be found.
    s->SetInvalid();
    return true;
  });
}

std::vector<TRef<IStorage>> TStorages::ToArray() { return fList.ToArray<IStorage>(); }

std::vector<TRef<IStorage>> TStorages::Filter(const std::function<bool(const TRef<IStorage>&)>& predicate) {
  return fList.Filter<IStorage>(predicate);
}

TRef<IDataStorages> TStorages::DataStorages() { return TRef<IDataStorages>(fDataStorages.get()); }

TRef<IFileStorages> TStorages::FileStorages() { return TRef<IFileStorages>(fFileStorages.get()); }

void TStorages::Init() {
  Log()->LogOperation("Loading storages...");
  // Held from before the read until the reconciliation ends, so that no other thread changes the
  // list between the two. InitStorages takes the same lock again, which works because it is
  // re-entrant.
  TListWriteLock lock(fList);
  // The root session reads the stored passwords, which the reconciliation unscrambles.
  TRef<IServerSession> root = fServer ? fServer->GetSession() : TRef<IServerSession>();
  if (!root)
    throw EServerError("TStorages", "Init", 0, esError, "The storages cannot be read: the node has no root session.");
  InitStorages(root->Service()->New()->StorageService()->StoragesRead());
}

// Builds the one storage that does not come from the table: its settings are taken from the
// server's configuration, so the registry must have been constructed with a server.
TRef<IStorage> TStorages::AddSystemStorage() {
  Log()->LogOperation("Loading system storage...");
  TRef<TStorage> storage(New<TStorage>(this));
  // InitStorages later finds the storage again by this identifier and updates it in place, so
  // references handed out before stay good as long as the table lists it.
  storage->SetID(kSystemStorageID);
  storage->SetName("SYSTEM");
  storage->SetType('W');
  fList.Add(storage.get());

  const TRef<IksServerConfiguration> config = fServer->GetConfiguration();
  TRef<IDataStorage> data = fDataStorages->Add();
  auto* dataStorage = dynamic_cast<TDataStorage*>(data.get());
  dataStorage->SetName(config->DataStorageName());
  dataStorage->SetDriver(config->DataStorageDriver());
  dataStorage->SetHostName(config->DataStorageHost());
  dataStorage->SetUserName(config->DataStorageUserName());
  dataStorage->SetPassword(config->DataStoragePassword());
  dataStorage->SetCharset(config->DataStorageCharset());
  dataStorage->SetUTC(config->DataStorageUTC());
  dataStorage->SetPoolSize(1);
  storage->SetDataStorage(data);
  Log()->LogOperation(Format("Loading system data storage drivers %s:%s...",
                             {Variant(HostOrLocalhost(dataStorage->GetHostName())), Variant(dataStorage->GetName())}));
  // Must follow the setters above, since the driver instances are made from the settings stored at
  // this moment.
  dataStorage->LoadDrivers();

  TRef<IFileStorage> file = fFileStorages->Add();
  // The pool size and LoadDrivers belong to the server's side of a file storage, so the concrete
  // class is needed. Add has just made the object, hence no test of the cast.
  auto* fileStorage = dynamic_cast<TFileStorage*>(file.get());
  fileStorage->SetName(config->FileStorageName());
  fileStorage->SetHostName(config->FileStorageHost());
  fileStorage->SetUserName(config->FileStorageUserName());
  fileStorage->SetPassword(config->FileStoragePassword());
  fileStorage->SetDriver(config->FileStorageDriver());
  fileStorage->SetPoolSize(1);
  storage->SetFileStorage(file);
  Log()->LogOperation(Format("Loading system file storage drivers %s:%s...",
                             {Variant(HostOrLocalhost(fileStorage->GetHostName())), Variant(fileStorage->GetName())}));
  fileStorage->LoadDrivers();
  return TRef<IStorage>(storage.get());
}

bool TStorages::HasOracleStorage() {
  // Walks a copy of the references, so the storages stay alive during the loop even when another
  // thread removes them from the list.
  for (const TRef<TStorage>& s : fList.ToArray()) {
    if (!s->GetActive()) continue;
    TRef<IServerDataStorage> data = Supports<IServerDataStorage>(s->GetDataStorage());
    if (data && SameText(data->Kind(), "Oracle")) return true;
  }
  return false;
}

void TStorages::ReconcileDataStorage(const TRef<IData>& data, int32_t row, const std::string& storageName) {
  auto value = [&](const char* column) { return data->GetValueByName(row, column); };
  const std::string name = V2Str(value("DSNAME"));
  const std::string host = V2Str(value("DSHOST"));
  const std::string user = V2Str(value("DSUSER"));
  const std::string charset = V2Str(value("DSCHARSET"));
  const std::string driver = V2Str(value("DSDRIVER"));
  // Rows that give the same DSNAME share one object. If rows A and B both name X, A creates and
  // loads it, and B finds it: with equal settings B loads nothing, with different ones B's
  // settings replace A's and it is loaded again.
  TRef<IDataStorage> found = fDataStorages->GetByName(name);
  std::string password;
  if (!Unscramble(V2Str(value("DSPWD")), password)) {
    // Nothing is configured or loaded from the row; a data storage it names still exists for it.
    Log()->LogError("Storage " + storageName + ": the password of data storage " + name +
                        " does not unscramble with this deployment's key; the data storage is not loaded",
                    "");
    // A data storage that already exists is left as it was, with its earlier settings and drivers.
    // A new one gets just its name, so that the second pass of InitStorages can find it.
    if (!found) fDataStorages->Add()->SetName(name);
    return;
  }
  auto* storage = found ? dynamic_cast<TDataStorage*>(found.get()) : nullptr;
  // Must be worked out before the setters below overwrite the values it compares. A storage that
  // is not loaded never counts as unchanged, so an earlier failed load is tried again. The
  // password is compared exactly, the other texts without regard to letter case.
  const bool unchanged = storage && storage->Loaded() && SameText(storage->GetName(), name) &&
                         SameText(storage->GetHostName(), host) && SameText(storage->GetUserName(), user) &&
                         SameText(storage->GetCharset(), charset) && SameText(storage->GetDriver(), driver) &&
                         storage->GetPassword() == password;
  if (!storage) {
    found = fDataStorages->Add();
    storage = dynamic_cast<TDataStorage*>(found.get());
  }
  // The setters run for an unchanged storage too, so a new spelling such as "db1" for "DB1" is
  // taken over without loading anything.
  storage->SetName(name);
  storage->SetHostName(host);
  storage->SetUserName(user);
  storage->SetPassword(password);
  storage->SetCharset(charset);
  storage->SetUTC(V2Bool(value("DSUTC"), false));
  storage->SetDriver(driver);
  // At least two: a count of 0 or -3 gives 2, a count of 5 gives 5. Taking the maximum before the
  // cast keeps a negative number from becoming a huge unsigned one.
  storage->SetPoolSize(static_cast<uint32_t>(std::max(2, V2Int(value("DSLICENSE_COUNT"), 0))));
  if (name.empty() || driver.empty() || unchanged) return;
  Log()->LogOperation(Format("Loading %s storage data drivers (%d) %s:%s...",
                             {Variant(storageName), Variant(static_cast<int32_t>(storage->GetPoolSize())),
                              Variant(HostOrLocalhost(storage->GetHostName())), Variant(storage->GetName())}));
  // A refused name is logged and ends this row alone; InitStorages goes on with the next one.
  if (!IsPlainDriverName(driver)) {
    Log()->LogError("Storage " + storageName + ": " + DriverNameError(driver), "");
    try {
      storage->LoadDrivers();  // drops what it had loaded: the refused name leaves it unloaded
    } catch (const EServerError&) {
    }
    return;
  }
  storage->LoadDrivers();
}

void TStorages::ReconcileFileStorage(const TRef<IData>& data, int32_t row, const std::string& storageName) {
  auto value = [&](const char* column) { return data->GetValueByName(row, column); };
  const std::string name = V2Str(value("FSNAME"));
  const std::string host = V2Str(value("FSHOST"));
  const std::string user = V2Str(value("FSUSER"));
  const std::string driver = V2Str(value("FSDRIVER"));
  // At least one instance, so 0 gives 1 and 4 gives 4. It is worked out early because, for file
  // storages, a different pool size alone is enough to load again.
  const uint32_t poolSize = static_cast<uint32_t>(std::max(1, V2Int(value("FSLICENSE_COUNT"), 0)));
  TRef<IFileStorage> found = fFileStorages->GetByName(name);
  std::string password;
  if (!Unscramble(V2Str(value("FSPWD")), password)) {
    Log()->LogError("Storage " + storageName + ": the password of file storage " + name +
                        " does not unscramble with this deployment's key; the file storage is not loaded",
                    "");
    // As for data storages, the name alone is registered, so the storage row still gets a file
    // storage object, though one without drivers.
    if (!found) fFileStorages->Add()->SetName(name);
    return;
  }
  auto* storage = found ? dynamic_cast<TFileStorage*>(found.get()) : nullptr;
  const bool unchanged = storage && storage->Loaded() && SameText(storage->GetName(), name) &&
                         SameText(storage->GetHostName(), host) && SameText(storage->GetUserName(), user) &&
                         SameText(storage->GetDriver(), driver) && storage->GetPassword() == password &&
                         storage->GetPoolSize() == poolSize;
  if (!storage) {
    found = fFileStorages->Add();
    storage = dynamic_cast<TFileStorage*>(found.get());
  }
  storage->SetName(name);
  storage->SetHostName(host);
  storage->SetUserName(user);
  storage->SetPassword(password);
  storage->SetDriver(driver);
  storage->SetPoolSize(poolSize);
  // An empty driver loads nothing here: a row that wants the built-in archive has to say
  // "builtin".
  if (name.empty() || driver.empty() || unchanged) return;
  Log()->LogOperation(Format("Loading %s storage file drivers (%d) %s:%s...",
                             {Variant(storageName), Variant(static_cast<int32_t>(poolSize)),
                              Variant(HostOrLocalhost(storage->GetHostName())), Variant(storage->GetName())}));
  // "builtin" is accepted by itself, in any letter case, because it selects the engine's own
  // archive and names no library file.
  if (!SameText(driver, "builtin") && !IsPlainDriverName(driver)) {
    Log()->LogError("Storage " + storageName + ": " + DriverNameError(driver), "");
    try {
      storage->LoadDrivers();  // drops what it had loaded
    } catch (const EServerError&) {
    }
    return;
  }
  // Not caught: when a library cannot be loaded, the exception leaves InitStorages before its
  // second and third pass, so the storages keep their earlier state.
  storage->LoadDrivers();
}

void TStorages::InitStorages(const TRef<IData>& data) {
  TListWriteLock lock(fList);
  // A nil result counts as no rows. Both loops are then skipped, the name lists stay empty and the
  // third pass removes everything.
  const int32_t rows = data ? data->GetRecordsCount() : 0;
  std::vector<std::string> names, dataNames, fileNames;

  // Pass one: the data and file storages, shared by name.
  for (int32_t row = 0; row < rows; ++row) {
    const std::string name = V2Str(data->GetValueByName(row, "NAME"));
    // Recorded whatever becomes of the drivers, so a row whose password or driver name is refused
    // still keeps its storage in the third pass.
    names.push_back(name);
    dataNames.push_back(V2Str(data->GetValueByName(row, "DSNAME")));
    ReconcileDataStorage(data, row, name);
    const std::string fileName = V2Str(data->GetValueByName(row, "FSNAME"));
    // A row without a file storage is normal; its empty name must not reach ReconcileFileStorage,
    // which would create an unnamed one.
    if (fileName.empty()) continue;
    fileNames.push_back(fileName);
    ReconcileFileStorage(data, row, name);
  }

  // Pass two: the storages, matched by identifier, so that one renamed keeps its object.
  for (int32_t row = 0; row < rows; ++row) {
    auto value = [&](const char* column) { return data->GetValueByName(row, column); };
    const std::string id = V2Guid(value("ID"));
    TRef<TStorage> storage(fList.Find([&](TStorage* s) { return s->GetID() == id; }).get());
    if (!storage) {
      storage = TRef<TStorage>(New<TStorage>(this));
      fList.Add(storage.get());
    }
    const std::string type = V2Str(value("TYP"));
    const std::string fileName = V2Str(value("FSNAME"));
    // The fields change one by one under the storage's own lock, so a thread that already holds
    // this object may briefly see the new name with the old type.
    storage->SetID(id);
    storage->SetName(V2Str(value("NAME")));
    // Only the first character counts: "WX" would give 'W', and an empty column gives 0.
    storage->SetType(type.empty() ? TStorageType(0) : type.front());
    storage->SetActive(true);
    storage->SetReplicateGrantees(V2Bool(value("REPLG"), false));
    storage->SetReadonly(V2Bool(value("READONLY"), false));
    storage->SetOptions(V2Str(value("OPT")));
    storage->SetArchivalPeriodStart(V2DateTime(value("APS")));
    storage->SetArchivalPeriodEnd(V2DateTime(value("APE")));
    // Needs the first pass to be complete, as it looks up the shared object made or updated there.
    // Rows with the same DSNAME receive the same data storage.
    storage->SetDataStorage(fDataStorages->GetByName(V2Str(value("DSNAME"))));
    storage->SetFileStorage(fileName.empty() ? TRef<IFileStorage>() : fFileStorages->GetByName(fileName));
  }

  // Pass three: what the table no longer lists goes (without being marked invalid).
  fList.Delete([&](TStorage* s) { return !Contains(names, s->GetName()); });
  // Runs last, when the storages already point to their new data storages. ToArray returns a
  // separate list, so Delete can change the registry during the loop.
  for (const TRef<IDataStorage>& d : fDataStorages->ToArray())
    if (!Contains(dataNames, d->GetName())) fDataStorages->Delete(d);
  // With F1 and F2 registered and rows that name just F1, F2 is removed here. The list holds no
  // empty names, so an unnamed file storage goes as well.
  for (const TRef<IFileStorage>& f : fFileStorages->ToArray())
    if (!Contains(fileNames, f->GetName())) fFileStorages->Delete(f);
}

}  // namespace kestrova
