// GranteeNode.cpp - the storages, schema, built-in grantees and sessions of the grantee tests.
#include "GranteeNode.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Variants.h"
#include "Server.Service.Grantee.h"
#include "Server.Service.Storage.h"
#include "Server.Storage.DataStorage.h"
#include "Server.Transaction.h"
#include "FakeDataClass.h"
#include "FakeGrantee.h"
#include "DriverTest.h"
#include "Server.Storage.DataDriver.h"
#include "SystemViews.h"

namespace kestrova::test {

namespace {

// Builds a small working server for a test. The constructor lays out a program folder, opens the
// storages, hangs them and the fake services on Server, writes the schema and views, and inserts
// the built-in grantees. Opening comes first because it fills Kind, which later decides on the
// extra replica and the view file. A test then takes a service bound to a session from Service and
// inspects the tables through Sql and Count, which go past the service straight to the storage's
// driver. The destructor takes the wiring apart in a set order, since server, sessions and
// storages refer to one another.
TRef<IDataDriverTransaction> Acquire(const TRef<IStorage>& storage) {
  return Supports<IServerDataStorage>(storage->GetDataStorage())->AcquireTransaction(nullptr);
}

}  // namespace

// The same password must give the same text on a second call: a test stores this form and later
// compares the column with a fresh one.
std::string Scrambled(const std::string& password) { return CryptPassword(password); }

// ---- sessions -------------------------------------------------------------------------------------

TGranteeTestSession::TGranteeTestSession(int64_t id, IksServer* server, const std::string& granteeID,
                                         const std::string& name)
    : TFakeServerSession(id) {
  Server = server;
  LoggedGrantee = MakeRef<TFakeGrantee>(granteeID, name);
  OpenTransactions = TRef<ITransactions>(MakeRef<TServerTransactions>().get());
}

// Each call makes a new server transaction for this session. It reads Server, which the node's
// destructor clears, so a session that outlives its node must not start transactions any more.
TRef<ITransaction> TGranteeTestSession::AcquireTransaction() {
  return TRef<ITransaction>(
      MakeRef<TServerTransaction>(TRef<IksServer>(Server), TRef<IServerSession>(this), TRef<ILog>()).get());
}

// Notes the question before answering it, so refused checks are found in Checks too. The answer
// depends on MayWrite alone, whatever class, object or right is asked for. An entry reads "class
// object right", with "none" for a missing class.
void TGranteeTestSession::CheckRight(const TRef<ITransaction>&, const TRef<IDataClass>& dataClass,
                                     const std::string& objectID, const std::string& right, bool) {
  Checks.push_back((dataClass ? dataClass->GetID() : std::string("none")) + " " + objectID + " " + right);
  if (!MayWrite) throw EAccessDenied("You do not have '" + right + "' right granted on grantees");
}

// ---- the node -------------------------------------------------------------------------------------

TGranteeNode::TGranteeNode() {
  // A drivers folder of the test's own beside a program of its own, whose settings put the node's
  // data folder (and the decisions of its transactions) in the test's folder too.
  std::filesystem::create_directory(Dir.Path() + "/drivers");
  for (const char* driver : {"kestrova.sqlite.so", "kestrova.postgresql.so", "kestrova.directoryservices.so"})
    std::filesystem::create_symlink(std::string(KS_DRIVERS_DIR) + "/" + driver, Dir.Path() + "/drivers/" + driver);
  // The stream is a temporary, so the settings are flushed and closed at the end of this
  // statement, before the environment is reset and Open loads the drivers.
  std::ofstream(Dir.Path() + "/drivers/kestrova.ini") << "[SQLite]\nDataFolder=" << Dir.Path() << "/data\n"
                                                      << "[DirectoryServices]\nTimeout=5\n";
  // The definition files of the system tables, which the build put beside the test program.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  for (const auto& entry : std::filesystem::directory_iterator(program))
    if (entry.path().extension() == ".def" || entry.path().extension() == ".fields")
      std::filesystem::create_symlink(entry.path(), Dir.Path() + "/" + entry.path().filename().string());
  TEnvironmentOptions options;
  // No program file of this name is made here; the name serves to place the program in the test's
  // folder, beside the drivers folder and the definition files linked above.
  options.ApplicationFileName = Dir.Path() + "/kestrova.grantee.tests";
  ResetEnvironment(options);
  System = Open("00000000000000000000000000000000", "SYSTEM", true, true);
  Replicas.push_back(Open("00000000000000000000000000000100", "REPLICA0", true, false));
  // On PostgreSQL one replica stays on SQLite, so that a write spans both drivers.
  if (Kind != "SQLite") Replicas.push_back(Open("00000000000000000000000000000101", "REPLICA1", false, false));
  Server->SystemStorage = System;
  Server->Storages = TRef<IServerStorages>(fStorages.get());
  Server->DataClasses = TRef<IServerDataClasses>(fClasses.get());
  fClasses->Add("00000000000000000000000000000001", "", "SYS$CLASS", "", 0, nullptr);
  fClasses->Add(kGranteeClassID, "", "SYS$GRANTEE", "", 0, nullptr);
  fCreator->Security = TRef<ISecurityManagementService>(Security.get());
  // Session 0 acts as the built-in grantee "server", whose row with the same ID is inserted
  // further down. UserSession numbers its sessions from 1, so the two do not collide.
  Root = MakeRef<TGranteeTestSession>(0, Server.get(), "0000000000000000000000000000000F", "server");
  Root->ServiceCreator = TRef<IServiceCreator>(fCreator.get());
  // Lets the root session pass its rights checks; sessions from UserSession keep the default,
  // which refuses.
  Root->MayWrite = true;
  Server->Session = TRef<IServerSession>(Root.get());
  // The grant of a creator, as the security-management service writes it: the rights row and the
  // object's list on the class's storage.
  Security->OnGrant = [this](const TFakeSecurityManagementService::TGrant& grant) {
    ITransaction& t = *grant.Transaction;
    std::vector<TRef<IStorage>> storages{System};
    t.Query(storages, "SYS$GRANTEE_RIGHTS", "", true)
        ->Insert(std::vector<TParameterRec>{Parameter("GRANTEE", Variant(grant.GranteeID)),
                                            Parameter("ID", Variant(grant.ObjectID))});
    // Deleting first leaves one list per object: a second grant on the same ID replaces the list
    // instead of adding another row.
    t.Query(storages, "SYS$ACL", "", true)->Where("ID", coEqual, Variant(grant.ObjectID), {})->Delete();
    t.Query(storages, "SYS$ACL", "", true)
        ->Insert(std::vector<TParameterRec>{Parameter("ID", Variant(grant.ObjectID)), Parameter("ACL", Variant(grant.Acl))});
  };

  TRef<TStorageService> schemas = MakeRef<TStorageService>(Server.get(), TRef<IServerSession>(Root.get()));
  // The order matters: tables first, then their keys and indices, and the foreign keys last,
  // because they refer to tables and keys that must exist by then.
  schemas->SystemSchema(System, TSchemaKinds{sdkTable})->Write();
  schemas->SystemSchema(System, TSchemaKinds{sdkPrimaryKeys, sdkUniqueKeys, sdkIndices})->Write();
  schemas->SystemSchema(System, TSchemaKinds{sdkForeignKeys})->Write();
  const std::string views = Kind == "PostgreSQL" ? "/views.postgresql.sql" : "/views.sqlite.sql";
  // The views are run on the system storage, in the dialect of its backend. The replicas get no
  // views here, just the grantee schema below.
  for (const std::string& statement : ViewStatements(std::string(KS_SYSTEM_SQL_DIR) + views))
    Acquire(System)->ExecuteDDL(statement, nullptr);
  for (const TRef<IStorage>& replica : Replicas) schemas->GranteeSchema(replica)->Write();

  // The built-in grantees, as a new system database holds them.
  std::vector<TRef<IStorage>> all{System};
  all.insert(all.end(), Replicas.begin(), Replicas.end());
  // Type 1 marks a user and type 2 a group.
  struct TBuiltIn {
    const char* ID;
    const char* Name;
    int32_t Type;
  };
  // System storage and replicas start with the same five grantees. Each also gets a relation row
  // naming itself as its own parent, as a grantee added through the service does. No SYS$ACL rows
  // are written for them, so reads meet grantees without a list.
  for (const TRef<IStorage>& storage : all)
    for (const TBuiltIn& b : {TBuiltIn{"00000000000000000000000000000001", "root", 1},
                              TBuiltIn{"0000000000000000000000000000000F", "server", 1},
                              TBuiltIn{kAdministratorsGroupID, "admin", 2}, TBuiltIn{kDevelopersGroupID, "dev", 2},
                              TBuiltIn{kAllUsersGroupID, "all", 2}}) {
      Sql(storage, "insert into SYS$GRANTEE (ID, TYP, NAME, LABEL, ENABLED) values (:ID, :T, :N, :N, 'T')",
          {{"ID", Variant(b.ID)}, {"T", Variant(b.Type)}, {"N", Variant(b.Name)}});
      Sql(storage, "insert into SYS$GRANTEE_RELATION (GRANTEE, GRANTEE_PARENT) values (:ID, :ID)",
          {{"ID", Variant(b.ID)}});
    }
}

// The server refers to the root session and the sessions refer back to the server, so both
// directions are cut before the members are destroyed.
TGranteeNode::~TGranteeNode() {
  Server->DirectoryServicesStorage = nullptr;
  for (const TRef<TGranteeTestSession>& s : fSessions) s->Server = nullptr;
  Root->Server = nullptr;
  Server->Session = nullptr;
  Server->Storages = nullptr;
  Server->DataClasses = nullptr;
  // The storages close their connections before the backend drops their databases.
  Server->SystemStorage = nullptr;
  // Members are destroyed in reverse order of declaration, and Server, System and Replicas are
  // declared before fBackends. Left to themselves they would still hold storages when the backends
  // go, so they are emptied by hand. Dir is declared first and therefore outlives them all.
  System = nullptr;
  Replicas.clear();
  fStorages = nullptr;
}

// Makes a loaded data storage and wraps it in a fake one. With onBackend, a new backend is made
// for each call, its connection data is copied over, and Kind is set as a side effect. Otherwise
// the storage is an SQLite file named after it: "REPLICA1" becomes REPLICA1.db in the test's
// folder.
TRef<IStorage> TGranteeNode::Open(const std::string& id, const std::string& name, bool onBackend, bool system) {
  TRef<TDataStorage> data = MakeRef<TDataStorage>();
  if (onBackend) {
    fBackends.push_back(MakeBackend());
    TRef<TDataDriver> driver = fBackends.back()->Open();
    Kind = fBackends.back()->Kind();
    data->SetDriver(Kind == "PostgreSQL" ? "kestrova.postgresql" : "kestrova.sqlite");
    data->SetName(driver->DatabaseName());
    data->SetHostName(driver->HostName());
    data->SetUserName(driver->UserName());
  } else {
    data->SetDriver("kestrova.sqlite");
    data->SetName(Dir.Path() + "/" + name + ".db");
  }
  data->SetPoolSize(2);
  data->LoadDrivers();
  // Throwing here names the storage at fault and ends the node's constructor, instead of leaving
  // the first statement to fail later.
  if (!data->Loaded()) throw std::runtime_error("the storage " + name + " did not load");
  TRef<TFakeStorage> storage = MakeRef<TFakeStorage>(id, name);
  storage->DataStorage = TRef<IDataStorage>(data.get());
  storage->ReplicateGrantees = true;
  storage->System = system;
  // Server->Storages refers to this list, so the system storage is listed there as well as the
  // replicas.
  fStorages->Append(TRef<IStorage>(storage.get()));
  return TRef<IStorage>(storage.get());
}

// Unlike Open, this neither appends the storage to fStorages nor turns on ReplicateGrantees: the
// directory hangs on Server->DirectoryServicesStorage and is read-only. The base DN takes the
// place of the database name and the URI that of the host.
void TGranteeNode::UseDirectory(const std::string& uri, const std::string& baseDn) {
  TRef<TDataStorage> data = MakeRef<TDataStorage>();
  data->SetDriver("kestrova.directoryservices");
  data->SetName(baseDn);
  data->SetHostName(uri);
  data->SetPoolSize(2);
  data->LoadDrivers();
  TRef<TFakeStorage> storage = MakeRef<TFakeStorage>("00000000000000000000000000001000", "DS");
  storage->DataStorage = TRef<IDataStorage>(data.get());
  storage->ReadOnly = true;
  Server->DirectoryServicesStorage = TRef<IStorage>(storage.get());
}

// Writes the user's SYS$GRANTEE row to the system storage and the replicas, but no relation rows,
// so such a user is not a member of "all". MayWrite stays false until a test sets it. The node
// keeps the session so that its destructor can detach it from the server.
TRef<TGranteeTestSession> TGranteeNode::UserSession(const std::string& id, const std::string& name) {
  TRef<TGranteeTestSession> session = MakeRef<TGranteeTestSession>(int64_t(fSessions.size() + 1), Server.get(), id, name);
  session->ServiceCreator = TRef<IServiceCreator>(fCreator.get());
  std::vector<TRef<IStorage>> all{System};
  all.insert(all.end(), Replicas.begin(), Replicas.end());
  for (const TRef<IStorage>& storage : all)
    Sql(storage, "insert into SYS$GRANTEE (ID, TYP, NAME, LABEL, ENABLED) values (:ID, 1, :N, :N, 'T')",
        {{"ID", Variant(id)}, {"N", Variant(name)}});
  fSessions.push_back(session);
  return session;
}

TRef<IGranteeService> TGranteeNode::Service(const TRef<IServerSession>& session) const {
  return TRef<IGranteeService>(
      MakeRef<TGranteeService>(Server.get(), session ? session : TRef<IServerSession>(Root.get())).get());
}

// Commits even after a plain select and returns the rows afterwards. When the statement or the
// commit throws, the transaction is rolled back and the same exception goes on to the caller.
TRef<IData> TGranteeNode::Sql(const TRef<IStorage>& storage, const std::string& sql,
                              const std::vector<std::pair<std::string, Variant>>& params) const {
  TRef<IParameters> list = MakeRef<TParameters>();
  for (const auto& [name, value] : params) list->Add(name, value);
  TRef<IDataDriverTransaction> t = Acquire(storage);
  t->Start();
  try {
    TRef<IData> data = t->ExecuteSQL(sql, list);
    t->Commit();
    return data;
  } catch (...) {
    t->Rollback();
    throw;
  }
}

// Gives -1 when there is no row, and passes -1 as the fallback for the value, so a query that
// yields nothing is not mistaken for a count of 0.
int64_t TGranteeNode::Count(const TRef<IStorage>& storage, const std::string& sql,
                            const std::vector<std::pair<std::string, Variant>>& params) const {
  TRef<IData> data = Sql(storage, sql, params);
  return data && data->GetRecordsCount() > 0 ? V2Int64(data->GetValue(0, 0), -1) : -1;
}

}  // namespace kestrova::test
