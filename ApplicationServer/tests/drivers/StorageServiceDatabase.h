// StorageServiceDatabase.h - a system database on the backend's real driver with the node's real
// storage registry behind it, for the storage service's tests: the registry reloads from
// SYS$STORAGE through the root session's storage service, as a node's does; classes of the
// server's registry keep working and archive lists; further databases of the backend (or of
// SQLite) become storage rows.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Common.Environment.h"
#include "Common.Utils.Crypto.h"
#include "FakeServerServices.h"
#include "LogCapture.h"
#include "Server.Storage.h"
#include "SystemDatabase.h"
#include "TestTempDir.h"

namespace kestrova::test {

//! The driver library of a database driver's kind.
inline std::string DriverName(const TRef<TDataDriver>& driver) {
  return driver->Kind() == "PostgreSQL" ? "kestrova.postgresql" : "kestrova.sqlite";
}

class StorageServiceDatabase : public SystemDatabaseTest {
protected:
  void SetUp() override {
    SystemDatabaseTest::SetUp();
    if (SystemOnSQLite() && fBackend->Kind() != "SQLite") {
      fDriver = SQLiteDatabase("system.db");
      fSystem = Storage("00000000000000000000000000000000", "SYSTEM", 'W', fDriver);
    }
    Create();
    fNode.Server->SystemStorage = System();
    fRegistry = MakeRef<TStorages>(TRef<IksServer>(fNode.Server.get()));
    fNode.Server->Storages = TRef<IServerStorages>(fRegistry.get());
    fRootServices->Storages = MakeRef<TStorageService>(fNode.Server.get(), TRef<IServerSession>(fNode.Root.get()));
    fNode.Root->ServiceCreator = TRef<IServiceCreator>(fRootServices.get());
    // The export of a rebuild goes below the home folder.
    TEnvironmentOptions options;
    options.HomeDir = fHome.Path();
    ResetEnvironment(options);
  }
  void TearDown() override {
    // The registry, the root's service and the sessions hold one another through the server.
    fNode.Root->ServiceCreator = nullptr;
    fRootServices->Storages = nullptr;
    fNode.Server->Storages = nullptr;
    fNode.Server->SystemStorage = nullptr;
    fRegistry = nullptr;
    ResetEnvironment({});
    SystemDatabaseTest::TearDown();
  }

  //! True to keep the system storage on SQLite whatever the backend.
  virtual bool SystemOnSQLite() const { return false; }
  //! A new database of the backend, or of SQLite.
  TRef<TDataDriver> OtherDatabase() {
    fOthers.push_back(MakeBackend());
    return fOthers.back()->Open();
  }
  TRef<TDataDriver> SQLiteDatabase(const std::string& file) {
    return MakeRef<TDataDriver>(DriverPath("kestrova.sqlite"), fFiles.Path() + "/" + file, "", "", "", "UTF8", true, 2,
                                "", std::function<void()>());
  }

  //! The row of a storage on the database, its files in a built-in archive of its own.
  TStorageRow StorageRow(const std::string& id, const std::string& name, const TRef<TDataDriver>& database) {
    return {.ID = id,
            .Name = name,
            .Label = name + " label",
            .DSName = database->DatabaseName(),
            .DSHost = database->HostName(),
            .DSUser = database->UserName(),
            .DSCharset = "UTF8",
            .DSUTC = true,
            .DSDriver = DriverName(database),
            .DSPoolSize = 2,
            .FSName = "files-" + name,
            .FSHost = fFiles.Path() + "/archive-" + name,
            .FSPassword = CryptPassword("file secret"),
            .FSDriver = "builtin"};
  }
  //! Adds a storage row for the database through the service of the session (the user's).
  void AddStorage(const std::string& id, const std::string& name, TStorageType type, bool replicate,
                  const TRef<TDataDriver>& database, const TRef<TStorageService>& service = nullptr) {
    TStorageRow row = StorageRow(id, name, database);
    row.Type = type;
    row.ReplicateGrantees = replicate;
    (service ? service : Service())->StorageAdd(row);
  }
  //! A class of the registry with working and archive lists, its primary storage the system's,
  //! and its rows in SYS$DATA and SYS$CLASS, to which its attachments refer.
  TRef<TFakeDataClass> Class(const std::string& name, int32_t flags = 0) {
    TRef<TFakeDataClass> added(dynamic_cast<TFakeDataClass*>(Register(name, flags).get()));
    Exec("INSERT INTO SYS$DATA (ID, CLS, STATUS) VALUES (:ID, 'SYS$CLASS', 0)", {{"ID", added->ID}});
    Exec("INSERT INTO SYS$CLASS (ID, NAME, FLAGS) VALUES (:ID, :N, :F)", {{"ID", added->ID}, {"N", name}, {"F", flags}});
    added->WorkingStorages = TRef<IStorages>(MakeRef<TFakeStorages>().get());
    added->ArchiveStorages = TRef<IStorages>(MakeRef<TFakeStorages>().get());
    return added;
  }
  //! The STATE and VERIFY of an attachment row ("" and "" when there is none).
  std::pair<std::string, std::string> Attachment(const TRef<IDataClass>& cls, const TRef<IStorage>& storage) {
    TRef<IData> row = Select("SELECT STATE, VERIFY FROM SYS$CLASS_STORAGE WHERE CLS = :C AND STORAGE = :S",
                             {{"C", cls->GetID()}, {"S", storage->GetID()}});
    if (row->GetRecordsCount() == 0) return {};
    return {V2Str(row->GetValue(0, 0)), V2Str(row->GetValue(0, 1))};
  }

  //! True when a record of the log holds the text.
  static bool Logged(test::TLogCapture& log, const std::string& text) {
    for (const std::string& record : log.Records())
      if (record.find(text) != std::string::npos) return true;
    return false;
  }

  TTempDir fFiles{"storages"};
  TTempDir fHome{"home"};
  std::vector<std::unique_ptr<TBackend>> fOthers;
  TRef<TStorages> fRegistry;
  TRef<TFakeServiceCreator> fRootServices = MakeRef<TFakeServiceCreator>();
};

}  // namespace kestrova::test
