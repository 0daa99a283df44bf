// SystemDatabase.h - a system database on the backend's real driver for the services' tests: a
// node of fakes whose sessions' transactions are server transactions over storages of the real
// driver, the creation of the system tables and views from nothing, and small helpers to write and
// read rows; beside it the reading of a views file into its statements.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Common.Parameters.h"
#include "Common.Utils.h"
#include "DriverTest.h"
#include "FakeDataClass.h"
#include "FakeServerDataClasses.h"
#include "FakeStorage.h"
#include "Server.Service.Storage.h"
#include "Server.Storage.DataDriver.Transaction.h"
#include "Server.Storage.DataStorage.h"
#include "Server.Transaction.Decisions.h"
#include "Server.Transaction.h"
#include "ServiceTestSupport.h"
#include "SystemViews.h"
#include "TestTempDir.h"

namespace kestrova::test {

//! One named value of a statement.
struct TArg {
  TArg(std::string name, const std::string& text) : Name(std::move(name)), Value(Variant(std::string_view(text))) {}
  TArg(std::string name, const char* text) : Name(std::move(name)), Value(Variant(text)) {}
  TArg(std::string name, Variant value) : Name(std::move(name)), Value(std::move(value)) {}
  TArg(std::string name, int32_t value) : Name(std::move(name)), Value(value) {}
  std::string Name;
  Variant Value;
};
using TArgs = std::vector<TArg>;

//! An identifier of 32 digits ending in n.
inline std::string Id(int n) {
  std::string id = std::to_string(n);
  return std::string(32 - id.size(), '0') + id;
}

//! A fresh database of the backend with a system storage on it and a node whose sessions'
//! transactions run there; Create makes the system tables and views.
class SystemDatabaseTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The decisions of commits across storages go to a folder of the test's own: the node's
    // default folder is one per program, which test processes running at once would share.
    TTransactionDecisions::SetCurrent(std::make_shared<TTransactionDecisions>(fDecisionsDir.Path() + "/transactions/"));
    fBackend = MakeBackend();
    fDriver = fBackend->Open();
    ASSERT_TRUE(fDriver->Valid()) << fDriver->Error();
    fSystem = Storage("00000000000000000000000000000000", "SYSTEM", 'W', fDriver);
    fNode.Server->DataClasses = fClasses;
    auto make = [this](TServiceTestSession& self) -> TRef<ITransaction> {
      return TRef<ITransaction>(
          MakeRef<TServerTransaction>(TRef<IksServer>(fNode.Server.get()), TRef<IServerSession>(&self), nullptr).get());
    };
    for (TServiceTestSession* session : {fNode.Root.get(), fNode.User.get()}) {
      session->MakeTransaction = make;
      session->OpenTransactions = TRef<ITransactions>(MakeRef<TServerTransactions>().get());
    }
  }
  void TearDown() override {
    fNode.Server->DataClasses = nullptr;
    TTransactionDecisions::SetCurrent(nullptr);
  }

  //! A storage of that type whose data storage reaches the database of driver through a pool of
  //! its own.
  static TRef<TFakeStorage> Storage(const std::string& id, const std::string& name, TStorageType type,
                                    const TRef<TDataDriver>& driver) {
    TRef<TDataStorage> data = MakeRef<TDataStorage>();
    data->SetDriver(driver->Kind() == "PostgreSQL" ? "kestrova.postgresql" : "kestrova.sqlite");
    data->SetName(driver->DatabaseName());
    data->SetHostName(driver->HostName());
    data->SetUserName(driver->UserName());
    data->SetPoolSize(2);
    data->LoadDrivers();
    EXPECT_TRUE(data->Loaded()) << name;
    TRef<TFakeStorage> storage = MakeRef<TFakeStorage>(id, name, type);
    storage->DataStorage = TRef<IDataStorage>(data.get());
    return storage;
  }

  //! The path of the views file of the system storage's driver.
  std::string ViewsFile() const {
    return std::string(KS_SYSTEM_SQL_DIR) + (fDriver->Kind() == "PostgreSQL" ? "/views.postgresql.sql" : "/views.sqlite.sql");
  }
  //! The system tables in the three passes of a node's creation of its database, then the views.
  void Create() {
    Service()->SystemSchema(System(), TSchemaKinds{sdkTable})->Write();
    Service()->SystemSchema(System(), TSchemaKinds{sdkPrimaryKeys, sdkUniqueKeys, sdkIndices})->Write();
    Service()->SystemSchema(System(), TSchemaKinds{sdkForeignKeys})->Write();
    for (const std::string& statement : ViewStatements(ViewsFile()))
      MakeRef<TTransaction>(fDriver)->ExecuteDDL(statement, nullptr);
  }

  TRef<IStorage> System() const { return TRef<IStorage>(fSystem.get()); }
  //! A storage service of the user's session.
  TRef<TStorageService> Service() {
    return MakeRef<TStorageService>(fNode.Server.get(), TRef<IServerSession>(fNode.User.get()));
  }
  //! A new transaction of the user's session.
  TRef<ITransaction> Transaction() { return fNode.User->AcquireTransaction(); }
  //! A class of the server's registry whose primary storage is the system storage.
  TRef<IDataClass> Register(const std::string& name, int32_t flags) {
    TRef<IDataClass> added = fClasses->Add(Id(500 + fClasses->Count()), "", name, "", flags, nullptr);
    dynamic_cast<TFakeDataClass&>(*added).PrimaryStorage = System();
    return added;
  }

  //! Runs one statement in a transaction of its own.
  void Exec(const std::string& sql, const TArgs& args) { Select(sql, args); }
  TRef<IData> Select(const std::string& sql, const TArgs& args) { return SelectOn(fDriver, sql, args); }
  //! Runs one statement on the database of driver, in a transaction of its own.
  static TRef<IData> SelectOn(const TRef<TDataDriver>& driver, const std::string& sql, const TArgs& args) {
    TRef<TParameters> params = MakeRef<TParameters>();
    for (const TArg& a : args) params->Add(a.Name, a.Value);
    TRef<IDataDriverTransaction> t(MakeRef<TTransaction>(driver).get());
    t->Start();
    try {
      TRef<IData> data = t->ExecuteSQL(sql, TRef<IParameters>(params.get()));
      t->Commit();
      return data;
    } catch (...) {
      t->Rollback();
      throw;
    }
  }
  int32_t Rows(const std::string& table) {
    return V2Int(Select("SELECT COUNT(*) FROM " + table, {})->GetValue(0, 0), -1);
  }
  //! A grantee (1 user, 2 group) related to itself, as every grantee is.
  void AddGrantee(const std::string& id, const std::string& name, int32_t type) {
    Exec("INSERT INTO SYS$GRANTEE (ID, TYP, NAME, ENABLED) VALUES (:ID, :T, :N, 'T')",
         {{"ID", id}, {"T", type}, {"N", name}});
    Relate(id, id);
  }
  void Relate(const std::string& member, const std::string& group) {
    Exec("INSERT INTO SYS$GRANTEE_RELATION (GRANTEE, GRANTEE_PARENT) VALUES (:M, :G)", {{"M", member}, {"G", group}});
  }
  void Grant(const std::string& grantee, const std::string& object) {
    Exec("INSERT INTO SYS$GRANTEE_RIGHTS (GRANTEE, ID) VALUES (:G, :O)", {{"G", grantee}, {"O", object}});
  }

  TTempDir fDecisionsDir{"decisions"};
  std::unique_ptr<TBackend> fBackend;
  TRef<TDataDriver> fDriver;
  TRef<TFakeStorage> fSystem;
  TServiceNode fNode;
  TRef<TFakeServerDataClasses> fClasses = MakeRef<TFakeServerDataClasses>();
};

}  // namespace kestrova::test
