// Server.Storage.test.cpp - the storage registry without a database: the system storage from the
// configuration, lookups by identifier, name and type, removal, and the data storage kind that
// HasOracleStorage asks for. Reconciliation with the rows of SYS$STORAGE runs on the real drivers
// (drivers/Server.Storage.Rows.test.cpp).
#include "Server.Storage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "FakeDriverTest.h"
#include "Common.Data.h"
#include "FakeServerServices.h"
#include "FakeServerSession.h"
#include "FakeStorage.h"
#include "FakeksServer.h"
#include "LogCapture.h"
#include "Server.Storage.DataStorage.h"
#include "Server.Storage.FileStorage.h"
#include "TestTempDir.h"

namespace kestrova {
namespace {

// The drivers folder of the environment, pointed at the fake driver's folder, and a registry.
class StorageRegistry : public ::testing::Test {
protected:
  // The fixture's members are built before SetUp runs, so server and registry already exist here.
  // That is early enough, because AddSystemStorage reads the configuration only when a test calls
  // it; a test may still change a value first.
  void SetUp() override {
    test::UseFakeDriverFolder();
    fFake = std::make_unique<test::TFakeDriver>();
    TFakeksServerConfiguration& config = *fServer->Configuration;
    config.fDataStorageDriver = "kestrova.fake";
    config.fDataStorageName = "system.db";
    config.fDataStorageUserName = "sysdba";
    config.fDataStoragePassword = "secret";
    config.fDataStorageCharset = "UTF8";
    config.fDataStorageUTC = false;
    config.fFileStorageDriver = "BuiltIn";
    config.fFileStorageHost = fDir.Path() + "/archive";
    config.fFileStorageName = "SYSTEM";
  }
  // The registry goes before the fake driver, so storages that loaded the driver are released
  // while its state still exists. References held by the test body are already gone by then. The
  // environment is reset last, after everything that was loaded through it.
  void TearDown() override {
    fStorages = nullptr;
    fFake.reset();
    ResetEnvironment({});
  }
  // Add puts the new storage in the registry's list at once, still without the values a lookup
  // needs; they are filled in afterwards. The identifier is set through the concrete TStorage,
  // name and type through the interface.
  TRef<IStorage> AddStorage(const std::string& id, const std::string& name, TStorageType type = 'W') {
    TRef<IStorage> storage = fStorages->Add();
    dynamic_cast<TStorage*>(storage.get())->SetID(id);
    storage->SetName(name);
    storage->SetType(type);
    return storage;
  }

  // Declared first and so destroyed last: the folder that holds the archive outlasts the registry
  // and the server that refer to it.
  test::TTempDir fDir{"registry"};
  std::unique_ptr<test::TFakeDriver> fFake;
  TRef<TFakeksServer> fServer = MakeRef<TFakeksServer>();
  // Takes its server from fServer, so it must stay declared below it; members are initialised in
  // the order of their declaration.
  TRef<TStorages> fStorages = MakeRef<TStorages>(TRef<IksServer>(fServer.get()));
};

TEST_F(StorageRegistry, TheSystemStorageComesFromTheConfigurationWithItsDriversLoaded) {
  test::TLogCapture log;
  TRef<IStorage> system = fStorages->AddSystemStorage();
  // The whole log is compared, so an additional message or a changed order fails too. SetUp sets
  // no data storage host, yet the message shows localhost. The archive type is added because the
  // new folder does not have it yet.
  EXPECT_EQ(log.Records(), (std::vector<std::string>{
                               "Loading system storage...",
                               "Loading system data storage drivers localhost:system.db...",
                               "Loading system file storage drivers " + fDir.Path() + "/archive:SYSTEM...",
                               "Loading built-in file storage driver for SYSTEM: " + fDir.Path() + "/archive/",
                               "Archive type SYSTEM does not exist. Adding Archive type SYSTEM ...",
                           }));
  EXPECT_EQ(system->GetID(), "00000000000000000000000000000000");
  EXPECT_EQ(system->GetName(), "SYSTEM");
  EXPECT_EQ(system->GetType(), 'W');
  EXPECT_TRUE(system->GetIsSystem());
  EXPECT_EQ(fStorages->GetByID(kSystemStorageID), system);

  // The getter hands out the interface, while Loaded and Kind are asked of the concrete class. The
  // ASSERT ends the test before a failed cast is dereferenced.
  auto* data = dynamic_cast<TDataStorage*>(system->GetDataStorage().get());
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(data->Loaded());
  EXPECT_EQ(data->Kind(), "Fake");
  EXPECT_EQ(data->GetPoolSize(), 1u);
  EXPECT_EQ(data->GetUserName(), "sysdba");
  EXPECT_EQ(data->GetPassword(), "secret");
  EXPECT_FALSE(data->GetUTC());
  EXPECT_EQ(fFake->State().CreateDriverCalls, 1);

  auto* file = dynamic_cast<TFileStorage*>(system->GetFileStorage().get());
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->Loaded());
  EXPECT_EQ(file->GetPoolSize(), 1u);
  // The stream that writes this file is a temporary and closes at the end of its statement, so the
  // text is on disk before FileArchive reads it. FileArchive then fills id, which is the file's
  // name below SYSTEM/0001 in the archive.
  const std::string source = fDir.Path() + "/doc";
  { std::ofstream(source) << "document"; }
  std::string id;
  file->FileArchive(source, id);
  EXPECT_EQ(test::ReadFile(fDir.Path() + "/archive/SYSTEM/0001/" + id), "document");

  // Whatever its flags say, the system storage replicates grantees and is writable.
  system->SetReplicateGrantees(false);
  system->SetReadonly(true);
  EXPECT_TRUE(system->GetReplicateGrantees());
  EXPECT_FALSE(system->GetReadonly());
  // The counterpart: on an ordinary storage the same two setters do take effect, so the answers
  // above come from being the system storage and not from setters without effect.
  TRef<IStorage> other = AddStorage("00000000000000000000000000000001", "other");
  other->SetReplicateGrantees(false);
  other->SetReadonly(true);
  EXPECT_FALSE(other->GetReplicateGrantees());
  EXPECT_TRUE(other->GetReadonly());
  EXPECT_FALSE(other->GetIsSystem());
}

// The name is refused for the path in it, although it ends in the name of the driver that
// otherwise loads. The zero counter shows that the refusal comes before a driver is created.
TEST_F(StorageRegistry, TheSystemStorageRefusesADriverNameThatIsNotPlain) {
  fServer->Configuration->fDataStorageDriver = "../drivers/kestrova.fake";
  EXPECT_THROW(fStorages->AddSystemStorage(), EServerError);
  EXPECT_EQ(fFake->State().CreateDriverCalls, 0);
}

TEST_F(StorageRegistry, IdentifiersMatchExactlyNamesAndDeletionIgnoreCase) {
  TRef<IStorage> a = AddStorage("ABC", "Main");
  TRef<IStorage> b = AddStorage("DEF", "archive", 'A');
  EXPECT_EQ(fStorages->GetByID("ABC"), a);
  EXPECT_FALSE(fStorages->GetByID("abc"));
  EXPECT_EQ(fStorages->GetByName("MAIN"), a);
  EXPECT_FALSE(fStorages->GetByName("nothing"));
  EXPECT_EQ(fStorages->GetByType('A')->ToArray(), std::vector<TRef<IStorage>>{b});
  // A type nobody has gives an empty list, not a null reference, so the caller can count it
  // directly.
  EXPECT_EQ(fStorages->GetByType('B')->Count(), 0);
  EXPECT_EQ(fStorages->Filter([](const TRef<IStorage>& s) { return s->GetType() == 'W'; }),
            std::vector<TRef<IStorage>>{a});
  EXPECT_THROW(fStorages->Filter(nullptr), EAssertionFailed);

  // Delete compares identifiers ignoring case; a reference held elsewhere sees the removal.
  TRef<IStorage> probe = MakeRef<TFakeStorage>("abc", "x");
  // The probe is a different object with another name and shares only its identifier with the
  // stored one, "abc" against "ABC". So Delete goes by the identifier, while GetByID above did not
  // find "abc".
  fStorages->Delete(probe);
  EXPECT_FALSE(a->GetIsValid());
  EXPECT_TRUE(b->GetIsValid());
  EXPECT_EQ(fStorages->ToArray(), std::vector<TRef<IStorage>>{b});
  // Deleting null is a no-op: the one remaining storage stays.
  fStorages->Delete(nullptr);
  EXPECT_EQ(fStorages->Count(), 1);

  EXPECT_THROW(fStorages->Append(probe), EAssertionFailed);
  // A removed storage can be appended again and goes to the end: b moved up to index 0 on the
  // deletion, so a is now at index 1.
  fStorages->Append(a);
  EXPECT_EQ(fStorages->Get(1), a);
}

TEST_F(StorageRegistry, AnActiveStorageOnAnOracleDatabaseIsFound) {
  fStorages->AddSystemStorage();
  EXPECT_FALSE(fStorages->HasOracleStorage());
  // The kind changes only after the first check, and LoadDrivers is called again below so that the
  // data storage is loaded under the new kind.
  fFake->State().Kind = u"ORACLE";
  TRef<IStorage> storage = AddStorage("00000000000000000000000000000001", "ora");
  TRef<IDataStorage> data = fStorages->DataStorages()->GetByName("system.db");
  auto* oracle = dynamic_cast<TDataStorage*>(data.get());
  oracle->LoadDrivers();
  // Both storages now share the data storage named system.db. That is why both must be made
  // inactive below before HasOracleStorage answers false.
  dynamic_cast<TStorage*>(storage.get())->SetDataStorage(data);
  EXPECT_TRUE(fStorages->HasOracleStorage());
  storage->SetActive(false);
  fStorages->GetByID(kSystemStorageID)->SetActive(false);
  EXPECT_FALSE(fStorages->HasOracleStorage());
}

// Init gets its rows along a chain: the server's Session, that session's ServiceCreator, its
// Storages service and there StoragesRead. The fakes are linked in this order, and the service
// counts the reads.
TEST_F(StorageRegistry, InitReconcilesWhatTheRootSessionsStorageServiceReadsAndAFailedReadKeepsTheList) {
  auto storages = MakeRef<TFakeStorageService>();
  auto services = MakeRef<TFakeServiceCreator>();
  services->Storages = TRef<IStorageService>(storages.get());
  auto root = MakeRef<TFakeServerSession>(0);
  root->ServiceCreator = TRef<IServiceCreator>(services.get());
  fServer->Session = TRef<IServerSession>(root.get());
  // One row naming the system's own database, as the system storage's row does.
  TRef<TData> rows = MakeRef<TData>();
  for (const char* field : {"ID", "NAME", "TYP", "DSNAME", "DSDRIVER", "DSPWD", "FSNAME"}) rows->GetFields()->Add(field);
  // The record must exist before SetValueByName can write to row 0, and the fields must exist
  // before their names can be used.
  rows->SetRecordsCount(1);
  for (const auto& [field, value] : std::vector<std::pair<const char*, std::string>>{
           {"ID", "00000000000000000000000000000007"}, {"NAME", "other"}, {"TYP", "A"}, {"DSNAME", "system.db"},
           {"DSDRIVER", "kestrova.fake"}, {"DSPWD", ""}, {"FSNAME", ""}})
    rows->SetValueByName(0, field, Variant(value));
  storages->Rows = TRef<IData>(rows.get());

  test::TLogCapture log;
  fStorages->Init();
  EXPECT_TRUE(log.Has("Loading storages..."));
  EXPECT_EQ(storages->StorageReads, 1);
  // The list was empty before, so the single row accounts for the single storage. The system
  // storage is not added by Init itself.
  ASSERT_EQ(fStorages->Count(), 1);
  TRef<IStorage> other = fStorages->GetByName("other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->GetType(), 'A');
  EXPECT_EQ(other->GetDataStorage()->GetName(), "system.db");

  // A read that fails travels to the caller, changes nothing and gives the lock back.
  storages->StorageReadError = "the system storage is gone";
  EXPECT_THROW(fStorages->Init(), EServerError);
  // Compares with the reference taken before the failure: the same object is still listed, not one
  // built anew.
  EXPECT_EQ(fStorages->GetByName("other"), other);
  AddStorage("A", "a");
  EXPECT_EQ(fStorages->Count(), 2);
  // The fixture's server outlives the test body, so its reference to the root session is dropped
  // here.
  fServer->Session = nullptr;
}

// A storage service whose read looks the registry up from another thread, as an I/O thread does
// while the reload holds the list.
class TProbingStorageService : public TFakeStorageService {
public:
  explicit TProbingStorageService(TStorages& storages) : fStorages(storages) {}
  // Runs inside Init, while the reload holds the list. The probe needs its own thread to stand for
  // a foreign caller, and join makes its result visible to the test. Were TryGetByName to wait for
  // the list, join would never return and the test would hang.
  TRef<IData> StoragesRead() override {
    std::thread probe([&] { Answered = fStorages.TryGetByName("main", Found); });
    probe.join();
    return TFakeStorageService::StoragesRead();
  }
  // Starts as true, so a false can only come from the probe's call.
  bool Answered = true;
  TRef<IStorage> Found;

private:
  TStorages& fStorages;
};

// The return value says whether the list could be looked at, not whether the name was found: true
// with an empty reference means no such storage, false means the list was held.
TEST_F(StorageRegistry, TryGetByNameFindsAsGetByNameAndRefusesAtOnceWhileAReloadHoldsTheList) {
  TRef<IStorage> main = AddStorage("ABC", "Main");
  TRef<IStorage> found;
  ASSERT_TRUE(fStorages->TryGetByName("MAIN", found));
  EXPECT_EQ(found, main);
  ASSERT_TRUE(fStorages->TryGetByName("nothing", found));
  EXPECT_FALSE(found);

  auto probing = MakeRef<TProbingStorageService>(*fStorages);
  // Filled beforehand, so that finding it empty afterwards proves a refused call clears the
  // reference instead of leaving an old one.
  probing->Found = main;
  // Lets Init end with an error after the probe has run, so no rows have to be supplied.
  probing->StorageReadError = "stop after the look";
  auto services = MakeRef<TFakeServiceCreator>();
  services->Storages = TRef<IStorageService>(probing.get());
  auto root = MakeRef<TFakeServerSession>(0);
  root->ServiceCreator = TRef<IServiceCreator>(services.get());
  fServer->Session = TRef<IServerSession>(root.get());
  EXPECT_THROW(fStorages->Init(), EServerError);
  EXPECT_EQ(probing->StorageReads, 1);
  EXPECT_FALSE(probing->Answered);
  EXPECT_FALSE(probing->Found);
  // The failed reload gave the list back.
  ASSERT_TRUE(fStorages->TryGetByName("main", found));
  EXPECT_EQ(found, main);
  fServer->Session = nullptr;
}

TEST_F(StorageRegistry, InitWithoutARootSessionSaysSo) {
  try {
    fStorages->Init();
    ADD_FAILURE() << "no error";
  } catch (const EServerError& e) {
    // The text is checked as well, because a failed read raises the same exception class.
    EXPECT_NE(e.Description().find("no root session"), std::string::npos) << e.Description();
  }
  EXPECT_EQ(fStorages->Count(), 0);
}

}  // namespace
}  // namespace kestrova
