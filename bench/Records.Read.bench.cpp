// Records.Read.bench.cpp - the data service's read of a secured class of 100,000 records of which
// 10,000 are granted to the reader through a group of a group, against the same read without
// security (every record, on the same storage in the same run), on SQLite and on a throwaway
// PostgreSQL cluster. The rights view expands the reader's groups once per statement; the goal is
// a secured read that takes at most 3 times the unsecured one. The reads run in server
// transactions over a storage with a pool of driver instances, as on a node.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Bench.h"
#include "Common.Condition.h"
#include "Common.Sorting.h"
#include "FakeDataClass.h"
#include "FakeStorage.h"
#include "PgTestCluster.h"
#include "Server.Service.Data.h"
#include "Server.Service.Storage.h"
#include "Server.Storage.DataDriver.Transaction.h"
#include "Server.Storage.DataDriver.h"
#include "Server.Storage.DataStorage.h"
#include "Server.Transaction.h"
#include "ServiceTestSupport.h"
#include "SystemViews.h"

namespace {

using namespace kestrova;

constexpr int kRecords = 100000;
constexpr int kGranted = 10000;
constexpr const char* kReader = "000000000000000000000000000000A1";

TRef<TDataDriver> Open(const std::string& library, const std::string& database, const std::string& host,
                       const std::string& user) {
  return MakeRef<TDataDriver>(std::string(KS_DRIVERS_DIR) + "/" + library, database, host, user, "", "UTF8", true, 2,
                              "", std::function<void()>());
}

void Run(const TRef<TDataDriver>& driver, const std::string& sql) {
  TRef<IDataDriverTransaction> t(MakeRef<TTransaction>(driver).get());
  t->Start();
  t->ExecuteSQL(sql, nullptr);
  t->Commit();
}

//! The statement that inserts rows FIRST..LAST of a table: the dialect's own row generator.
std::string Rows(bool postgres, const std::string& into, const std::string& select, int first, int last) {
  if (postgres)
    return "INSERT INTO " + into + " SELECT " + select + " FROM generate_series(" + std::to_string(first) + ", " +
           std::to_string(last) + ") AS G(I)";
  return "INSERT INTO " + into + " WITH RECURSIVE G(I) AS (SELECT " + std::to_string(first) +
         " UNION ALL SELECT I + 1 FROM G WHERE I < " + std::to_string(last) + ") SELECT " + select + " FROM G";
}

std::string IdOf(bool postgres, const std::string& number) {
  return postgres ? "lpad((" + number + ")::text, 32, '0')" : "printf('%032d', " + number + ")";
}

void Measure(const char* kind, const std::string& library, const std::string& database, const std::string& host,
             const std::string& user) {
  const bool postgres = library == "kestrova.postgresql";
  const TRef<TDataDriver> driver = Open(library, database, host, user);
  test::TServiceNode node;
  // The system storage: a pool of the driver's instances, as a node has one.
  TRef<TDataStorage> data = MakeRef<TDataStorage>();
  data->SetDriver(library);
  data->SetName(database);
  data->SetHostName(host);
  data->SetUserName(user);
  data->SetPoolSize(2);
  data->LoadDrivers();
  auto system = MakeRef<TFakeStorage>("00000000000000000000000000000000", "SYSTEM");
  system->DataStorage = TRef<IDataStorage>(data.get());
  auto make = [&node](test::TServiceTestSession& self) -> TRef<ITransaction> {
    return TRef<ITransaction>(
        MakeRef<TServerTransaction>(TRef<IksServer>(node.Server.get()), TRef<IServerSession>(&self), nullptr).get());
  };
  for (test::TServiceTestSession* session : {node.Root.get(), node.User.get()}) {
    session->MakeTransaction = make;
    session->OpenTransactions = TRef<ITransactions>(MakeRef<TServerTransactions>().get());
  }
  const TRef<IStorage> storage(system.get());
  auto schemas = MakeRef<TStorageService>(node.Server.get(), TRef<IServerSession>(node.User.get()));
  schemas->SystemSchema(storage, TSchemaKinds{sdkTable})->Write();
  schemas->SystemSchema(storage, TSchemaKinds{sdkPrimaryKeys, sdkUniqueKeys, sdkIndices})->Write();
  schemas->SystemSchema(storage, TSchemaKinds{sdkForeignKeys})->Write();
  for (const std::string& statement : test::ViewStatements(std::string(KS_SYSTEM_SQL_DIR) +
                                                           (postgres ? "/views.postgresql.sql" : "/views.sqlite.sql")))
    MakeRef<TTransaction>(driver)->ExecuteDDL(statement, nullptr);

  // The reader alice is in staff, staff in everyone; everyone holds the rights on every tenth
  // record, bob (no group) on another tenth.
  Run(driver, "INSERT INTO SYS$GRANTEE (ID, TYP, NAME, ENABLED) VALUES ('" + std::string(kReader) +
                  "', 1, 'alice', 'T'), ('00000000000000000000000000000002', 1, 'bob', 'T'), "
                  "('00000000000000000000000000000010', 2, 'staff', 'T'), "
                  "('00000000000000000000000000000011', 2, 'everyone', 'T')");
  Run(driver, "INSERT INTO SYS$GRANTEE_RELATION (GRANTEE, GRANTEE_PARENT) SELECT ID, ID FROM SYS$GRANTEE");
  Run(driver, "INSERT INTO SYS$GRANTEE_RELATION (GRANTEE, GRANTEE_PARENT) VALUES ('" + std::string(kReader) +
                  "', '00000000000000000000000000000010'), "
                  "('00000000000000000000000000000010', '00000000000000000000000000000011')");
  Run(driver, "CREATE TABLE DOCS (ID char(32) NOT NULL PRIMARY KEY, CLS varchar(64), TITLE varchar(100), AMOUNT integer)");
  Run(driver, Rows(postgres, "DOCS (ID, CLS, TITLE, AMOUNT)", IdOf(postgres, "I") + ", 'DOCS', 'record', I", 1, kRecords));
  Run(driver, Rows(postgres, "SYS$GRANTEE_RIGHTS (GRANTEE, ID)",
                   "'00000000000000000000000000000011', " + IdOf(postgres, "I * 10"), 1, kGranted));
  Run(driver, Rows(postgres, "SYS$GRANTEE_RIGHTS (GRANTEE, ID)",
                   "'00000000000000000000000000000002', " + IdOf(postgres, "I * 10 - 5"), 1, kGranted));
  Run(driver, Rows(postgres, "SYS$ACL (ID, ACL)", IdOf(postgres, "I * 10") + ", 'everyone:Full'", 1, kGranted));
  if (postgres) Run(driver, "ANALYZE");

  auto docs = MakeRef<TFakeDataClass>("DOCS", "", TFakeDataClass::kHasSecurity);
  docs->AddField("ID", TDataClassField::DataType::dtFixString)->SetSize(32);
  docs->AddField("CLS");
  docs->AddField("TITLE");
  docs->AddField("AMOUNT", TDataClassField::DataType::dtInteger);
  docs->PrimaryStorage = storage;
  const TRef<IDataClass> cls(docs.get());
  auto reads = MakeRef<TDataService>(node.Server.get(), TRef<IServerSession>(node.User.get()));

  int32_t securedRows = 0, plainRows = 0;
  auto secured = [&] {
    securedRows = reads->RecordsRead(node.User->AcquireTransaction(), cls, nullptr, false, nullptr, nullptr, 0, true)[0]
                      ->GetRecordsCount();
  };
  auto plain = [&] {
    plainRows = reads->RecordsRead(node.User->AcquireTransaction(), cls, nullptr, false, nullptr, nullptr, 0, false)[0]
                    ->GetRecordsCount();
  };
  // In turns, so that both see the same machine; the best of each.
  double securedMs = 1e30, plainMs = 1e30;
  for (int round = 0; round < 5; ++round) {
    securedMs = std::min(securedMs, bench::TimeOnce(secured));
    plainMs = std::min(plainMs, bench::TimeOnce(plain));
  }
  std::printf("%-10s secured read %6d rows %9.1f ms | unsecured read %6d rows %9.1f ms | ratio %.2f%s\n", kind,
              securedRows, securedMs, plainRows, plainMs, securedMs / plainMs,
              securedMs / plainMs <= 3.0 ? "" : "  (above the goal of 3)");
}

}  // namespace

int main() {
  std::printf("ratio = secured read time / unsecured read time of the same class (goal: at most 3.00)\n");
  {
    const std::string dir = std::filesystem::temp_directory_path() / ("ks-bench-records-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    Measure("SQLite", "kestrova.sqlite", dir + "/system.db", "", "");
    std::filesystem::remove_all(dir);
  }
  {
    test::TPgTestCluster cluster(0);
    cluster.Execute("create database bench");
    Measure("PostgreSQL", "kestrova.postgresql", "bench", cluster.SocketHost(), "postgres");
  }
  return 0;
}
