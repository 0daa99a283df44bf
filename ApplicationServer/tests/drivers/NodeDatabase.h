// NodeDatabase.h - a node's system storage on the test program's real driver, for the tests of the
// services that run on it: a fresh database (a SQLite file, or a database of the program's
// PostgreSQL cluster) behind a real data storage and its pool, the system tables the services use
// (with the columns and keys a node's creation gives them), a server object with that system storage, and
// real sessions whose transactions are server transactions and whose clock the test sets. A log
// given to the transactions counts the statements the drivers run.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common.Log.h"
#include "Common.Utils.Variants.h"
#include "Common.Rtl.DateTime.h"
#include "FakeServerDataClasses.h"
#include "FakeStorage.h"
#include "FakeksServer.h"
#include "Server.Session.h"
#include "Server.Storage.DataStorage.h"
#include "Server.Transaction.Decisions.h"
#include "TestTempDir.h"

namespace kestrova::test {

//! An identifier of 32 digits ending in n.
inline std::string IdOf(int n) {
  std::string id = std::to_string(n);
  return std::string(32 - id.size(), '0') + id;
}

//! A fresh database of the program's driver.
class TTestDatabase {
public:
  virtual ~TTestDatabase() = default;
  //! "SQLite" or "PostgreSQL".
  virtual std::string Kind() const = 0;
  //! A new data storage on the database with a pool of that size, its drivers loaded.
  virtual TRef<TDataStorage> DataStorage(uint32_t poolSize) = 0;
};

//! A database of the program's driver, fresh for each call (defined once per driver).
std::unique_ptr<TTestDatabase> MakeTestDatabase();
//! A SQLite database in the folder, whatever the program's driver (archives of other kinds).
std::unique_ptr<TTestDatabase> MakeSQLiteDatabase();

//! Counts the statements the drivers log (the records "SQL: ..." and "DDL: ..."); a statement is
//! logged only while the process's log level has operations, which the node switches on.
class TStatementCounter : public TInterfacedObject, public ILog {
public:
  //! Every statement, and the schema statements among them.
  std::atomic<int> Statements{0};
  std::atomic<int> Schema{0};
  void Log(const std::string&) override {}
  void LogError(const std::string&, const std::string&) override {}
  void LogOperation(const std::string& text) override {
    if (text.rfind("SQL:", 0) == 0) ++Statements;
    if (text.rfind("DDL:", 0) != 0) return;
    ++Statements;
    ++Schema;
  }
  void LogOperation(const std::string& text, const TVariantArray&) override { LogOperation(text); }
  void LogInfo(const std::string&) override {}
  void LogInfo(const std::string&, const TVariantArray&) override {}
  void Save() override {}
};

//! A storage of the node on a data storage of a database.
inline TRef<TFakeStorage> NodeStorage(const std::string& id, const std::string& name, TStorageType type,
                                      TTestDatabase& database, uint32_t poolSize = 4) {
  TRef<TFakeStorage> storage = MakeRef<TFakeStorage>(id, name, type);
  storage->DataStorage = TRef<IDataStorage>(database.DataStorage(poolSize).get());
  return storage;
}

//! A started node of the system "SYS1", named "node1", whose system storage is on the program's
//! driver.
class TNodeDatabase {
public:
  TNodeDatabase()
      : Database(MakeTestDatabase()),
        Decisions(std::make_shared<TTransactionDecisions>(fDir.Path() + "/decisions")),
        Server(MakeRef<TFakeksServer>()),
        Counter(MakeRef<TStatementCounter>()) {
    TTransactionDecisions::SetCurrent(Decisions);
    // The log reads its configuration on first use, which sets the level: that comes first.
    Log();
    fLevels = TLog::LogLevel();
    TLog::SetLogLevel({llError, llOperation});
    Server->Started = true;
    Server->SystemId = "SYS1";
    Server->Configuration->fName = "node1";
    System = NodeStorage("00000000000000000000000000000000", "SYSTEM", 'W', *Database);
    System->System = true;
    System->ReplicateGrantees = true;
    Server->SystemStorage = TRef<IStorage>(System.get());

    auto parts = std::make_shared<TServerSessionDeps>(*TServerSessionDeps::DefaultDeps());
    parts->Clock = [this] { return Now.load(); };
    parts->CreateTransaction = [this, make = parts->CreateTransaction](IksServer& server,
                                                                      const TRef<IServerSession>& session,
                                                                      const TRef<ILog>&) {
      return make(server, session, TRef<ILog>(Counter.get()));
    };
    Deps = parts;
    Root = MakeRef<TServerRootSession>(Server.get(), Deps);
    Server->Session = TRef<IServerSession>(Root.get());
  }
  ~TNodeDatabase() {
    Server->Session = nullptr;
    Server->SystemStorage = nullptr;
    Server->DataClasses = nullptr;
    Root = nullptr;
    TLog::SetLogLevel(fLevels);
    TTransactionDecisions::SetCurrent(nullptr);
  }
  TNodeDatabase(const TNodeDatabase&) = delete;
  TNodeDatabase& operator=(const TNodeDatabase&) = delete;

  //! One column of a table the test makes.
  struct TColumn {
    std::string Name;
    TDataClassField::DataType Type;
    int32_t Size = 0;
    bool Must = false;
  };
  //! Makes a table in the storage (the system storage when none) with a primary key and, when
  //! named, one unique column.
  void CreateTable(const std::string& table, const std::vector<TColumn>& columns, const std::string& primaryKey,
                   const std::string& unique = "", TRef<IStorage> storage = nullptr) {
    if (!storage) storage = TRef<IStorage>(System.get());
    TRef<ISchema> schema = Root->AcquireTransaction()->Schema(storage, nullptr);
    TRef<ISchemaTable> created = schema->AddCreateTable(table);
    for (const TColumn& c : columns) created->AddField(c.Name, c.Type, c.Size, 0, c.Must, Variant());
    created->AddConstraint("PK_" + Plain(table), table, primaryKey, true, false, false, "", "", scrUpdateNoAction,
                           scrDeleteNoAction);
    if (!unique.empty())
      created->AddConstraint("UK_" + Plain(table), table, unique, false, false, true, "", "", scrUpdateNoAction,
                             scrDeleteNoAction);
    schema->Write();
  }
  //! The system tables of the node's settings and generators, with their columns and keys.
  void CreateSystemTables() {
    using DT = TDataClassField::DataType;
    CreateTable("SYS$META", {{"NAME", DT::dtVarString, 50, true}, {"VAL", DT::dtVarString, 255, true}}, "NAME");
    CreateTable("SYS$GENERATOR",
                {{"ID", DT::dtFixString, 32, true},
                 {"NAME", DT::dtVarString, 64, true},
                 {"STARTWITH", DT::dtInteger},
                 {"INCREMENTBY", DT::dtInteger},
                 {"CODE", DT::dtMemo}},
                "ID", "NAME");
  }
  //! Registers the classes in the server's data-class registry (none before).
  TRef<TFakeServerDataClasses> Classes() {
    if (!Server->DataClasses) Server->DataClasses = TRef<IServerDataClasses>(MakeRef<TFakeServerDataClasses>().get());
    return TRef<TFakeServerDataClasses>(dynamic_cast<TFakeServerDataClasses*>(Server->DataClasses.get()));
  }
  //! Sessions made from now on ask this security-management service.
  void UseSecurity(const TRef<ISecurityManagementService>& security) {
    auto parts = std::make_shared<TServerSessionDeps>(*Deps);
    parts->SecurityManagementService = [security](IksServer&, const TRef<IServerSession>&) { return security; };
    SetDeps(parts);
  }
  //! Sessions made from now on, and a new root session, are given this storage service.
  void UseStorageService(const TRef<IStorageService>& storages) {
    auto parts = std::make_shared<TServerSessionDeps>(*Deps);
    parts->StorageService = [storages](IksServer&, const TRef<IServerSession>&) { return storages; };
    SetDeps(parts);
  }
  //! A session of the node logged in as the user, a member of the groups.
  TRef<TServerSession> Session(int64_t id, const std::string& user, std::vector<std::string> groups = {}) {
    TRef<TServerSession> session = MakeRef<TServerSession>(Server.get(), id, Deps);
    session->AssignGrantee({.ID = "ID-" + user, .Name = user, .MemberOfNames = std::move(groups)});
    return session;
  }
  //! Runs one statement on a transaction of the root session (committed by itself); its rows.
  TRef<IData> Sql(const std::string& sql, const std::vector<TParameterRec>& params = {}) {
    return Root->AcquireTransaction()->ExecuteSQL({TRef<IStorage>(System.get())}, sql, params);
  }
  //! The number of rows of the table in the system storage.
  int32_t Rows(const std::string& table) {
    TRef<IData> data = Sql("SELECT COUNT(*) FROM " + table);
    return data ? V2Int(data->GetValue(0, 0), -1) : -1;
  }

private:
  void SetDeps(std::shared_ptr<const TServerSessionDeps> parts) {
    Deps = std::move(parts);
    Root = MakeRef<TServerRootSession>(Server.get(), Deps);
    Server->Session = TRef<IServerSession>(Root.get());
  }
  static std::string Plain(std::string name) {
    name.erase(std::remove(name.begin(), name.end(), '$'), name.end());
    return name;
  }

  TTempDir fDir{"node-db"};
  TLogLevels fLevels;

public:
  std::unique_ptr<TTestDatabase> Database;
  std::shared_ptr<TTransactionDecisions> Decisions;
  TRef<TFakeksServer> Server;
  TRef<TStatementCounter> Counter;
  TRef<TFakeStorage> System;
  std::atomic<TDateTime> Now{EncodeDateTime(2024, 3, 5, 9, 0, 0, 0)};
  std::shared_ptr<const TServerSessionDeps> Deps;
  TRef<TServerRootSession> Root;
};

}  // namespace kestrova::test
