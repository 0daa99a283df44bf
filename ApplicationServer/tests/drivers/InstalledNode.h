// InstalledNode.h - a real server object installed as a new node is, on the backend's database: the
// built drivers beside the program, the definition files, the build's installation folder
// "dbinit", a configuration naming the database; the first start creates the system database and
// the node starts on it, its registries read through its own services. Sessions of grantees the
// test adds, with a clock the test sets, and SQL on the database beside the node.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Utils.Variants.h"
#include "DriverTest.h"
#include "NodeEnvironment.h"
#include "Server.Server.h"
#include "Server.Session.h"
#include "Server.Storage.DataDriver.Transaction.h"
#include "Server.SystemDatabase.h"

namespace kestrova::test {

//! An identifier of 32 digits ending in n.
inline std::string NodeId(int n) {
  std::string id = std::to_string(n);
  return std::string(32 - id.size(), '0') + id;
}

class InstalledNode : public ::testing::Test {
protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fLevels = TLog::LogLevel();
    fBackend = MakeBackend();
    fDriver = fBackend->Open();
    ASSERT_TRUE(fDriver->Valid()) << fDriver->Error();
    const std::string drivers = fEnv.ProgramDir() + "drivers/";
    for (const char* name : {"kestrova.sqlite", "kestrova.postgresql"})
      if (fs::exists(DriverPath(name) + ".so")) fs::create_symlink(DriverPath(name) + ".so", drivers + name + ".so");
    fEnv.WriteFile(drivers, "kestrova.ini", "[SQLite]\nDataFolder=" + fEnv.Folder() + "/data\n");
    for (const auto& entry : fs::directory_iterator(KS_DEFINITIONS_DIR))
      fs::copy_file(entry.path(), fEnv.ProgramDir() + entry.path().filename().string());
    fs::copy(KS_DBINIT_DIR, fEnv.ProgramDir() + kInstallationFolder, fs::copy_options::recursive);
    const std::string kind = fBackend->Kind() == "PostgreSQL" ? "postgresql" : "sqlite";
    fEnv.WriteFile(fEnv.ConfigDir(), "server.ksc",
                   "[Server]\nDataStorageDriver=kestrova." + kind + "\nDataStorageName=" + fDriver->DatabaseName() +
                       "\nDataStorageHost=" + fDriver->HostName() + "\nDataStorageUserName=" + fDriver->UserName() +
                       "\nFileStorageHost=" + fEnv.Folder() + "/archive\n");
    auto parts = std::make_shared<TServerSessionDeps>(*TServerSessionDeps::DefaultDeps());
    parts->Clock = [this] { return fNow; };
    fDeps = parts;
    Start();
  }
  void TearDown() override {
    fServer.reset();
    TLog::SetLogLevel(fLevels);
  }

  //! A new server object on the database (created at the first call), started.
  void Start() {
    fServer = std::make_unique<TKSServer>("");
    fServer->SetAdministrationOutput([](const std::string&) {});
    fServer->EnsureSystemDatabase();
    fServer->Start();
  }
  //! The node stopped and started again: its registries read anew from the database, as the
  //! start of a new process reads them (the sessions made before keep their server object).
  void Restart() {
    fServer->Stop();
    fServer->Start();
  }
  TKSServer& Server() { return *fServer; }
  TRef<IServerDataClasses> Classes() { return fServer->GetDataClasses(); }
  TRef<IServerSession> Root() { return fServer->GetSession(); }

  //! A grantee (1 user, 2 group) in SYS$GRANTEE, related to itself and to the groups given.
  void AddGrantee(const std::string& id, const std::string& name, int32_t type = 1,
                  const std::vector<std::string>& groups = {}) {
    Exec("INSERT INTO SYS$GRANTEE (ID, TYP, NAME, ENABLED) VALUES (:ID, :T, :N, 'T')",
         {Parameter("ID", Variant(id)), Parameter("T", Variant(type)), Parameter("N", Variant(name))});
    Relate(id, id);
    for (const std::string& group : groups) Relate(id, group);
  }
  void Relate(const std::string& member, const std::string& group) {
    Exec("INSERT INTO SYS$GRANTEE_RELATION (GRANTEE, GRANTEE_PARENT) VALUES (:M, :G)",
         {Parameter("M", Variant(member)), Parameter("G", Variant(group))});
  }
  //! Gives the grantee the class-level list text (the whole list) and access to the class.
  void GrantClass(const std::string& classID, const std::string& granteeID, const std::string& acl) {
    TRef<IDataClass> dataClass = Classes()->GetByID(classID);
    ASSERT_TRUE(dataClass) << classID;
    Root()->Service()->New()->SecurityManagementService()->RightsOnObjectGrant(Root()->AcquireTransaction(), dataClass,
                                                                               classID, granteeID, acl);
  }
  //! A session of the grantee, logged in, on the node's default parts with the test's clock.
  TRef<TServerSession> SessionOf(const std::string& id, const std::string& name,
                                 std::vector<std::string> groupIDs = {}, std::vector<std::string> groupNames = {}) {
    TRef<TServerSession> session = MakeRef<TServerSession>(fServer.get(), ++fSessionIDs, fDeps);
    TServerSessionGrantee grantee;
    grantee.ID = id;
    grantee.Name = name;
    grantee.MemberOfIDs = std::move(groupIDs);
    grantee.MemberOfNames = std::move(groupNames);
    session->AssignGrantee(grantee);
    return session;
  }

  //! One statement on the database, beside the node, in a transaction of its own.
  TRef<IData> Select(const std::string& sql, const std::vector<TParameterRec>& params = {}) {
    TRef<TParameters> list = MakeRef<TParameters>();
    for (const TParameterRec& p : params) list->Add(p.Name, p.Value);
    TRef<IDataDriverTransaction> t(MakeRef<TTransaction>(fDriver).get());
    t->Start();
    try {
      TRef<IData> data = t->ExecuteSQL(sql, TRef<IParameters>(list.get()));
      t->Commit();
      return data;
    } catch (...) {
      t->Rollback();
      throw;
    }
  }
  void Exec(const std::string& sql, const std::vector<TParameterRec>& params = {}) { Select(sql, params); }
  //! The first column of the first row as text; "(none)" without a row.
  std::string Value(const std::string& sql, const std::vector<TParameterRec>& params = {}) {
    TRef<IData> data = Select(sql, params);
    return data && data->GetRecordsCount() > 0 ? TVarUtils::VariantToString(data->GetValue(0, 0), "")
                                               : std::string("(none)");
  }
  int32_t Count(const std::string& sql, const std::vector<TParameterRec>& params = {}) {
    return V2Int(Select(sql, params)->GetValue(0, 0), -1);
  }
  bool PostgreSQL() const { return fBackend->Kind() == "PostgreSQL"; }

  TNodeEnvironment fEnv;
  std::unique_ptr<TBackend> fBackend;
  TRef<TDataDriver> fDriver;
  std::unique_ptr<TKSServer> fServer;
  std::shared_ptr<const TServerSessionDeps> fDeps;
  TDateTime fNow = EncodeDateTime(2024, 3, 14, 15, 9, 26, 535);
  int64_t fSessionIDs = 100;
  TLogLevels fLevels;
};

}  // namespace kestrova::test
