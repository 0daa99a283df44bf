// Server.Storage.Rows.test.cpp - the storage registry reconciled with the rows of a real
// SYS$STORAGE table on the backend's database (SQLite or PostgreSQL): storages sharing data and
// file storages by name, pool sizes from the license counts, what a second reconciliation reloads
// and what it keeps, removal, and rows whose password or driver name is refused. The storages'
// drivers are the fake data driver and the stub file driver, which count how often they load.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Utils.Crypto.h"
#include "DriverTest.h"
#include "FakeDriverTest.h"
#include "FakeksServer.h"
#include "LogCapture.h"
#include "Server.Storage.DataDriver.Transaction.h"
#include "Server.Storage.DataStorage.h"
#include "Server.Storage.FileStorage.h"
#include "Server.Storage.h"
#include "StubFileDriver.h"
#include "TestTempDir.h"

namespace kestrova {
namespace {

//! One row of SYS$STORAGE; an empty optional is a null column.
struct TRow {
  // Rows below use designated initializers, which must follow declaration order, so moving a field
  // here can stop them compiling. The defaults describe a storage that loads: tests set just what
  // they check.
  std::string ID{}, NAME{}, TYP = "W", REPLG = "F", READONLY = "F", OPT{};
  std::optional<double> APS{}, APE{};
  std::string DSNAME{}, DSHOST = "dbhost", DSUSER = "dbuser", DSPWD{}, DSCHARSET = "UTF8", DSDRIVER = "kestrova.fake";
  bool DSUTC = true;
  std::optional<int32_t> DSLICENSE_COUNT{};
  std::optional<std::string> FSNAME{};
  std::string FSHOST = "store", FSUSER = "archivist", FSPWD{}, FSDRIVER = "kestrova.filestub";
  std::optional<int32_t> FSLICENSE_COUNT{};
};

// Pads the number with zeros on the left to the 32 characters of the ID column: Id(12) is thirty
// zeros and "12". An int prints in at most 11 characters, so the subtraction cannot wrap.
std::string Id(int n) {
  std::string id = std::to_string(n);
  return std::string(32 - id.size(), '0') + id;
}

// Each test gets a fresh registry, a database with its own SYS$STORAGE table and zeroed driver
// counters. Tests call Init once per reconciliation and then look at the registry through Data and
// File and at the loads through DataLoads and fFiles.
class StorageRows : public ::testing::Test {
protected:
  void SetUp() override {
    fBackend = test::MakeBackend();
    fDriver = fBackend->Open();
    ASSERT_TRUE(fDriver->Valid()) << fDriver->Error();
    // Init does not fill LABEL and DESCRIPTION, so they read back as null; the first test expects
    // a null label to come out as an empty string.
    MakeRef<TTransaction>(fDriver)->ExecuteDDL(
        "CREATE TABLE SYS$STORAGE (ID varchar(32) NOT NULL PRIMARY KEY, ORD integer, TYP varchar(20), NAME "
        "varchar(40), LABEL varchar(80), DESCRIPTION varchar(200), REPLG varchar(1), READONLY varchar(1), OPT "
        "varchar(200), APS timestamp, APE timestamp, DSNAME varchar(200), DSHOST varchar(80), DSUSER varchar(40), "
        "DSPWD varchar(200), DSCHARSET varchar(20), DSUTC boolean, DSDRIVER varchar(80), DSLICENSE_COUNT integer, "
        "FSNAME varchar(200), FSHOST varchar(200), FSUSER varchar(40), FSPWD varchar(200), FSDRIVER varchar(80), "
        "FSLICENSE_COUNT integer)",
        nullptr);
    // The storages' drivers come from the folder of the fake driver and the stub file driver.
    test::UseFakeDriverFolder();
    fFake = std::make_unique<test::TFakeDriver>();
    // dlopen gives the same loaded library to everyone who opens the same file, so the state
    // fetched here is the one the storages' file drivers write to.
    fFileLib = dlopen((test::kFakeDriverDir + "kestrova.filestub.so").c_str(), RTLD_NOW);
    ASSERT_NE(fFileLib, nullptr) << dlerror();
    fFiles = reinterpret_cast<test::TStubFileStateEntry>(dlsym(fFileLib, "StubFileState"))();
    *fFiles = test::TStubFileState{};
  }
  // The order matters: the registry goes first, because the drivers it holds run code from the
  // libraries released after it. This also runs when an assertion in SetUp fails, hence the check
  // of fFileLib.
  void TearDown() override {
    fStorages = nullptr;
    fFake.reset();
    if (fFileLib) {
      *fFiles = test::TStubFileState{};
      dlclose(fFileLib);
    }
    ResetEnvironment({});
  }

  //! Replaces the table's rows and reconciles the registry with what the table gives back.
  void Init(const std::vector<TRow>& rows) {
    // Old rows are deleted and new ones inserted in one transaction, committed before the registry
    // sees anything. If InitStorages throws, the table therefore still holds the new rows, and the
    // next Init replaces them.
    TRef<TTransaction> t = MakeRef<TTransaction>(fDriver);
    t->Start();
    t->ExecuteSQL("DELETE FROM SYS$STORAGE", nullptr);
    // ORD follows the position in the vector from 1, and the query below sorts by it. Tests rely
    // on this order, since the later of two rows naming one data storage wins.
    int ord = 0;
    for (const TRow& r : rows) {
      TRef<TParameters> p = MakeRef<TParameters>();
      auto text = [&](const char* name, const std::string& value) { p->Add(name, Variant(value)); };
      // Takes an optional of either type in use, int32_t or std::string, and turns an empty one
      // into a null column. The two dates are added separately because they need FromDate, not a
      // plain number.
      auto optional = [&](const char* name, const auto& value) {
        p->Add(name, value ? Variant(*value) : Variant::Null());
      };
      text("ID", r.ID);
      p->Add("ORD", Variant(++ord));
      text("TYP", r.TYP);
      text("NAME", r.NAME);
      text("REPLG", r.REPLG);
      text("READONLY", r.READONLY);
      text("OPT", r.OPT);
      p->Add("APS", r.APS ? Variant::FromDate(*r.APS) : Variant::Null());
      p->Add("APE", r.APE ? Variant::FromDate(*r.APE) : Variant::Null());
      text("DSNAME", r.DSNAME);
      text("DSHOST", r.DSHOST);
      text("DSUSER", r.DSUSER);
      text("DSPWD", r.DSPWD);
      text("DSCHARSET", r.DSCHARSET);
      p->Add("DSUTC", Variant(r.DSUTC));
      text("DSDRIVER", r.DSDRIVER);
      optional("DSLICENSE_COUNT", r.DSLICENSE_COUNT);
      optional("FSNAME", r.FSNAME);
      text("FSHOST", r.FSHOST);
      text("FSUSER", r.FSUSER);
      text("FSPWD", r.FSPWD);
      text("FSDRIVER", r.FSDRIVER);
      optional("FSLICENSE_COUNT", r.FSLICENSE_COUNT);
      t->ExecuteSQL(
          "INSERT INTO SYS$STORAGE (ID, ORD, TYP, NAME, REPLG, READONLY, OPT, APS, APE, DSNAME, DSHOST, DSUSER, DSPWD, "
          "DSCHARSET, DSUTC, DSDRIVER, DSLICENSE_COUNT, FSNAME, FSHOST, FSUSER, FSPWD, FSDRIVER, FSLICENSE_COUNT) "
          "VALUES (:ID, :ORD, :TYP, :NAME, :REPLG, :READONLY, :OPT, :APS, :APE, :DSNAME, :DSHOST, :DSUSER, :DSPWD, "
          ":DSCHARSET, :DSUTC, :DSDRIVER, :DSLICENSE_COUNT, :FSNAME, :FSHOST, :FSUSER, :FSPWD, :FSDRIVER, "
          ":FSLICENSE_COUNT)",
          TRef<IParameters>(p.get()));
    }
    t->Commit();
    TRef<TTransaction> read = MakeRef<TTransaction>(fDriver);
    read->Start();
    TRef<IData> data = read->ExecuteSQL("SELECT * FROM SYS$STORAGE ORDER BY ORD", nullptr);
    read->Commit();
    // The read transaction is already committed here, so the result has to hold its rows
    // independently of it.
    fStorages->InitStorages(data);
  }
  // Null when no storage has this name or it has no data storage. The raw pointer owns nothing: it
  // lives as long as the registry keeps the object, so fetch it again after each Init.
  TDataStorage* Data(const std::string& storage) {
    TRef<IStorage> s = fStorages->GetByName(storage);
    return s ? dynamic_cast<TDataStorage*>(s->GetDataStorage().get()) : nullptr;
  }
  // Works like Data; null is also the expected answer for a storage whose FSNAME is null or empty.
  TFileStorage* File(const std::string& storage) {
    TRef<IStorage> s = fStorages->GetByName(storage);
    return s ? dynamic_cast<TFileStorage*>(s->GetFileStorage().get()) : nullptr;
  }
  // A running total for the whole test, so later checks compare with the sum so far. It grows by
  // one per load of a data storage, whatever the pool size.
  int DataLoads() { return fFake->State().CreateDriverCalls; }

  std::unique_ptr<test::TBackend> fBackend;
  TRef<TDataDriver> fDriver;
  std::unique_ptr<test::TFakeDriver> fFake;
  void* fFileLib = nullptr;
  // Points into the library behind fFileLib, so it must not be used after dlclose.
  test::TStubFileState* fFiles = nullptr;
  // Must stay declared before fStorages, whose initializer uses it.
  TRef<TFakeksServer> fServer = MakeRef<TFakeksServer>();
  TRef<TStorages> fStorages = MakeRef<TStorages>(TRef<IksServer>(fServer.get()));
};

TEST_F(StorageRows, RowsBecomeStoragesThatShareDataAndFileStoragesByName) {
  // The type is given as a word, yet GetType below returns its first letter, 'A'.
  TRow a{.ID = Id(1), .NAME = "Main", .TYP = "Archive", .REPLG = "T", .OPT = "o=1", .APS = 45000.5, .APE = 45100.0,
         .DSNAME = "main", .FSNAME = "files"};
  TRow b{.ID = Id(2), .NAME = "Second", .REPLG = "F", .READONLY = "T", .DSNAME = "MAIN"};
  // An empty host is logged as localhost, and an empty FSNAME counts as no file storage, just like
  // the null in row b.
  TRow c{.ID = Id(3), .NAME = "Other", .DSNAME = "other", .DSHOST = "", .FSNAME = ""};
  test::TLogCapture log;
  Init({a, b, c});
  // The number in parentheses is the pool size. Three rows give three messages: Second adds none,
  // as its data storage is already loaded and it has no file storage.
  EXPECT_EQ(log.Records(), (std::vector<std::string>{
                               "Loading Main storage data drivers (2) dbhost:main...",
                               "Loading Main storage file drivers (1) store:files...",
                               "Loading Other storage data drivers (2) localhost:other...",
                           }));
  ASSERT_EQ(fStorages->Count(), 3);
  TRef<IStorage> main = fStorages->GetByID(Id(1));
  EXPECT_EQ(main->GetName(), "Main");
  EXPECT_EQ(main->GetType(), 'A');
  EXPECT_TRUE(main->GetReplicateGrantees());
  EXPECT_FALSE(main->GetReadonly());
  EXPECT_EQ(main->GetOptions(), "o=1");
  // The dates pass through a timestamp column and back to a double, so they are compared with a
  // tolerance.
  EXPECT_NEAR(main->GetArchivalPeriodStart(), 45000.5, 1e-6);
  EXPECT_NEAR(main->GetArchivalPeriodEnd(), 45100.0, 1e-6);
  EXPECT_TRUE(main->GetActive());
  EXPECT_EQ(main->GetLabel(), "");
  // Names are found regardless of letter case: "second" finds "Second".
  TRef<IStorage> second = fStorages->GetByName("second");
  EXPECT_FALSE(second->GetReplicateGrantees());
  EXPECT_TRUE(second->GetReadonly());

  // "main" and "MAIN" share one data storage, loaded once, named by the later row.
  EXPECT_EQ(Data("Main"), Data("Second"));
  EXPECT_EQ(Data("Main")->GetName(), "MAIN");
  EXPECT_EQ(fStorages->DataStorages()->Count(), 2);
  // Two data storages with pools of two make two calls, not four.
  EXPECT_EQ(DataLoads(), 2);
  // No file storage for a null or empty name, and none made for it.
  EXPECT_EQ(File("Second"), nullptr);
  EXPECT_EQ(File("Other"), nullptr);
  EXPECT_EQ(fStorages->FileStorages()->Count(), 1);
  ASSERT_NE(File("Main"), nullptr);
  EXPECT_TRUE(File("Main")->Loaded());
  // The stub keeps the host and user it was given, which shows that the row's values reach the
  // driver.
  EXPECT_EQ(fFiles->Host, u"store");
  EXPECT_EQ(fFiles->User, u"archivist");
}

// The pool size is the license count raised to a minimum of 2 for data and 1 for files. Null and 0
// give the minimum, a data count of 1 becomes 2, and 5 and 3 pass unchanged.
TEST_F(StorageRows, PoolSizesComeFromTheLicenseCounts) {
  struct TCase {
    std::optional<int32_t> Data;
    uint32_t DataPool;
    std::optional<int32_t> Files;
    uint32_t FilePool;
  };
  const std::vector<TCase> cases = {{std::nullopt, 2, std::nullopt, 1}, {0, 2, 0, 1}, {1, 2, 1, 1}, {5, 5, 3, 3}};
  std::vector<TRow> rows;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string n = std::to_string(i);
    // Every case needs its own DSNAME and FSNAME; equal names would share one storage, and the
    // later count would replace the earlier.
    rows.push_back(TRow{.ID = Id(static_cast<int>(i) + 1), .NAME = "S" + n, .DSNAME = "db" + n,
                        .DSLICENSE_COUNT = cases[i].Data, .FSNAME = "files" + n, .FSLICENSE_COUNT = cases[i].Files});
  }
  Init(rows);
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "S" + std::to_string(i);
    EXPECT_EQ(Data(name)->GetPoolSize(), cases[i].DataPool) << name;
    EXPECT_EQ(File(name)->GetPoolSize(), cases[i].FilePool) << name;
    // File drivers are all created at load, so their number equals the pool size at once.
    EXPECT_EQ(File(name)->DriverCount(), static_cast<int32_t>(cases[i].FilePool)) << name;
  }
}

// The steps build on each other: each Init is compared with the state the previous one left, and
// the load counters are never reset in between.
TEST_F(StorageRows, ASecondReconciliationReloadsOnlyWhatChanged) {
  TRow row{.ID = Id(1), .NAME = "Main", .DSNAME = "main", .DSPWD = CryptPassword("pw"), .FSNAME = "files"};
  Init({row});
  // The row holds the scrambled password, while the data storage gives back the plain one.
  EXPECT_EQ(Data("Main")->GetPassword(), "pw");
  EXPECT_EQ(DataLoads(), 1);
  EXPECT_EQ(fFiles->Created, 1);

  // The UTC flag and the pool size change the values only.
  row.DSUTC = false;
  row.DSLICENSE_COUNT = 4;
  // Capturing starts after the first load, so a record here would mean that the second Init logged
  // something.
  test::TLogCapture quiet;
  Init({row});
  // The message is evaluated just when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(quiet.Records().empty()) << quiet.Records().front();
  EXPECT_EQ(DataLoads(), 1);
  EXPECT_FALSE(Data("Main")->GetUTC());
  EXPECT_EQ(Data("Main")->GetPoolSize(), 4u);
  EXPECT_EQ(fFiles->Created, 1);

  // The file storage's count does reload it.
  row.FSLICENSE_COUNT = 2;
  Init({row});
  // Created counts loads, not drivers: one more load makes it 2, although that load created two
  // drivers.
  EXPECT_EQ(fFiles->Created, 2);
  EXPECT_EQ(File("Main")->DriverCount(), 2);
  EXPECT_EQ(DataLoads(), 1);

  // A connection setting reloads the data storage; of two rows naming it, the later one wins.
  TRow same{.ID = Id(2), .NAME = "Twin", .DSNAME = "MAIN", .DSPWD = CryptPassword("pw"), .DSLICENSE_COUNT = 4};
  // The twin row also differs in DSUTC, true against false, which again changes a value without a
  // load.
  Init({row, same});
  EXPECT_EQ(DataLoads(), 1);  // the same settings in other letters
  same.DSHOST = "otherhost";
  Init({row, same});
  // The first row still matches the loaded dbhost, so just the second row, with otherhost, causes
  // a load: 1 + 1 = 2.
  EXPECT_EQ(DataLoads(), 2);
  EXPECT_EQ(Data("Main")->GetHostName(), "otherhost");
  Init({row, same});  // the first row's host differs from the later one's: both load again
  // The storage was left at otherhost, so the first row moves it back to dbhost (3) and the second
  // to otherhost again (4).
  EXPECT_EQ(DataLoads(), 4);
}

TEST_F(StorageRows, StoragesKeepTheirObjectsByIdentifierAndGoWhenNoLongerListed) {
  Init({TRow{.ID = Id(1), .NAME = "Main", .DSNAME = "main"}, TRow{.ID = Id(2), .NAME = "Gone", .DSNAME = "gone"}});
  TRef<IStorage> main = fStorages->GetByID(Id(1));
  TRef<IStorage> gone = fStorages->GetByID(Id(2));
  // Differs from Id(1) in the last character alone, so the whole identifier has to match.
  EXPECT_FALSE(fStorages->GetByID(Id(1).substr(0, 31) + "a"));

  // Renamed, with the same identifier: the same object. Left out: removed, but not invalid.
  Init({TRow{.ID = Id(1), .NAME = "Renamed", .DSNAME = "main"}});
  EXPECT_EQ(fStorages->GetByName("renamed"), main);
  EXPECT_EQ(fStorages->Count(), 1);
  EXPECT_FALSE(fStorages->GetByID(Id(2)));
  // The reference held by the test keeps the object alive after the registry has dropped it.
  // Delete, further down, differs by marking the storage invalid.
  EXPECT_TRUE(gone->GetIsValid());
  EXPECT_EQ(fStorages->DataStorages()->Count(), 1);  // "gone" is no longer named
  // Both loads come from the first Init; renaming a storage does not reload its data storage.
  EXPECT_EQ(DataLoads(), 2);

  // Delete marks the storage invalid for those who hold it.
  fStorages->Delete(main);
  EXPECT_FALSE(main->GetIsValid());
  EXPECT_EQ(fStorages->Count(), 0);
}

// One bad setting per row, then a row with none. A refusal is logged and reconciliation continues,
// so all five storages are registered, and the other half of a storage still loads, as with
// FileLib's data.
TEST_F(StorageRows, ARefusedPasswordOrDriverNameLeavesOnlyItsStorageUnloaded) {
  test::TLogCapture log;
  Init({
      TRow{.ID = Id(1), .NAME = "Scrambled", .DSNAME = "scrambled", .DSPWD = "not scrambled here"},
      TRow{.ID = Id(2), .NAME = "Escaping", .DSNAME = "escaping", .DSDRIVER = "../drivers/kestrova.fake"},
      TRow{.ID = Id(3), .NAME = "FileLib", .DSNAME = "good", .FSNAME = "files", .FSDRIVER = "/usr/lib/x"},
      TRow{.ID = Id(4), .NAME = "FilePwd", .DSNAME = "good", .FSNAME = "secret", .FSPWD = "garbage"},
      TRow{.ID = Id(5), .NAME = "Fine", .DSNAME = "fine", .FSNAME = "fine"},
  });
  EXPECT_EQ(fStorages->Count(), 5);
  EXPECT_FALSE(Data("Scrambled")->Loaded());
  // The text that failed to unscramble is not kept as the password.
  EXPECT_EQ(Data("Scrambled")->GetPassword(), "");
  EXPECT_FALSE(Data("Escaping")->Loaded());
  EXPECT_TRUE(Data("FileLib")->Loaded());
  EXPECT_FALSE(File("FileLib")->Loaded());
  EXPECT_FALSE(File("FilePwd")->Loaded());
  EXPECT_TRUE(Data("Fine")->Loaded());
  EXPECT_TRUE(File("Fine")->Loaded());
  EXPECT_EQ(DataLoads(), 2);  // "good" and "fine"
  // Two of the three file storages are refused before a driver is created, leaving the one of
  // Fine.
  EXPECT_EQ(fFiles->Created, 1);
  EXPECT_EQ(log.CountStartingWith("ERROR: Storage Scrambled: the password of data storage scrambled does not "
                                  "unscramble with this deployment's key"),
            1);
  EXPECT_EQ(log.CountStartingWith("ERROR: Storage Escaping: The storage driver name \"../drivers/kestrova.fake\" is "
                                  "refused"),
            1);
  EXPECT_EQ(log.CountStartingWith("ERROR: Storage FileLib: The storage driver name \"/usr/lib/x\" is refused"), 1);
  EXPECT_EQ(log.CountStartingWith("ERROR: Storage FilePwd: the password of file storage secret does not unscramble"),
            1);
}

TEST_F(StorageRows, ADriverLibraryThatCannotBeLoadedEndsTheReconciliation) {
  // Unlike a refused name, which is logged and passed over, a well-formed name without a library
  // throws out of InitStorages.
  EXPECT_THROW(Init({TRow{.ID = Id(1), .NAME = "Missing", .DSNAME = "m", .DSDRIVER = "kestrova.nosuchdriver"},
                     TRow{.ID = Id(2), .NAME = "After", .DSNAME = "after"}}),
               EServerError);
  // The failing storage itself is not registered either.
  EXPECT_EQ(fStorages->Count(), 0);  // the rows after it were not reconciled
  EXPECT_EQ(DataLoads(), 0);
  // The lock was given back: the registry goes on.
  Init({TRow{.ID = Id(2), .NAME = "After", .DSNAME = "after"}});
  EXPECT_EQ(fStorages->Count(), 1);
}

// The system storage on the embedded default: the real SQLite driver and the built-in archive.
TEST(SystemStorage, OnTheEmbeddedDefaultItLoadsSQLiteAndTheBuiltInArchive) {
  if (test::MakeBackend()->Kind() != "SQLite") GTEST_SKIP() << "the embedded default is SQLite";
  // Declared first so that it is destroyed last, after the storages that keep their database and
  // archive in it.
  test::TTempDir dir("system-storage");
  const std::string driver = test::DriverPath("kestrova.sqlite");
  TEnvironmentOptions options;
  // Puts the application file beside the drivers folder: for a driver in /x/drivers/ the name
  // becomes /x/kestrova.server. The environment then finds the real drivers from there.
  options.ApplicationFileName = driver.substr(0, driver.rfind("/drivers/")) + "/kestrova.server";
  ResetEnvironment(options);
  TRef<TFakeksServer> server = MakeRef<TFakeksServer>();
  // A reference into the server's own configuration; it has to be filled in before
  // AddSystemStorage builds the storage from it.
  TFakeksServerConfiguration& config = *server->Configuration;
  config.fDataStorageDriver = "kestrova.sqlite";
  config.fDataStorageName = dir.Path() + "/kestrova.db";
  config.fFileStorageDriver = "builtin";
  config.fFileStorageHost = dir.Path() + "/kestrova.archive";
  config.fFileStorageName = "SYSTEM";
  TRef<TStorages> storages = MakeRef<TStorages>(TRef<IksServer>(server.get()));
  TRef<IStorage> system = storages->AddSystemStorage();
  // The drivers are loaded by now, so the environment can be reset before the first assertion that
  // could leave the test early.
  ResetEnvironment({});

  auto* data = dynamic_cast<TDataStorage*>(system->GetDataStorage().get());
  ASSERT_TRUE(data && data->Loaded());
  EXPECT_EQ(data->Kind(), "SQLite");
  TRef<IDataDriverTransaction> t = data->AcquireTransaction(nullptr);
  t->Start();
  // A constant query needs no table, yet its answer proves that the SQLite driver really runs
  // statements.
  TRef<IData> answer = t->ExecuteSQL("select 7 as N", nullptr);
  t->Commit();
  EXPECT_EQ(VarToStr(answer->GetValue(0, 0)), "7");

  auto* file = dynamic_cast<TFileStorage*>(system->GetFileStorage().get());
  ASSERT_TRUE(file && file->Loaded());
  const std::string source = dir.Path() + "/document";
  { std::ofstream(source) << "kept"; }
  std::string id;
  // The archive writes the new file's identifier into id.
  file->FileArchive(source, id);
  EXPECT_EQ(id, "0000000100000000");
  // The copy lies under the configured host folder, then the storage name, a numbered folder and
  // the identifier as file name.
  EXPECT_EQ(test::ReadFile(dir.Path() + "/kestrova.archive/SYSTEM/0001/" + id), "kept");
}

}  // namespace
}  // namespace kestrova
