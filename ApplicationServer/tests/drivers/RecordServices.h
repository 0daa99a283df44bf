// RecordServices.h - what the tests of the record, rights, remark and search services on a system
// database of the backend share: the callers a service meets (anonymous, a plain user, the owner
// of the records, an administrator and the node's own session), each a real session of the node's
// default parts with a clock the test sets, their grantees in SYS$GRANTEE, and data classes
// registered with tables the schema model makes.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Common.Environment.h"
#include "Common.Rtl.DateTime.h"
#include "FakeDataClass.h"
#include "FakeStorage.h"
#include "Server.Session.h"
#include "SystemDatabase.h"

namespace kestrova::test {

//! Who calls a service.
enum class TCaller { Anonymous, User, Owner, Administrator, Node };

//! The callers that are clients, and all of them with the node.
inline const std::vector<TCaller> kClients{TCaller::Anonymous, TCaller::User, TCaller::Owner, TCaller::Administrator};
inline const std::vector<TCaller> kCallers{TCaller::Anonymous, TCaller::User, TCaller::Owner, TCaller::Administrator,
                                           TCaller::Node};

//! The caller's name for a trace.
inline const char* NameOf(TCaller caller) {
  switch (caller) {
    case TCaller::Anonymous: return "anonymous";
    case TCaller::User: return "bob";
    case TCaller::Owner: return "alice";
    case TCaller::Administrator: return "carol";
    case TCaller::Node: return "server";
  }
  return "";
}

//! The grantee identifiers of the callers, and of the administrators' group.
inline const std::string kAnonymousID = "0000000000000000000000000000000B";
inline const std::string kUserID = Id(21);
inline const std::string kOwnerID = Id(20);
inline const std::string kAdministratorID = Id(22);
inline const std::string kAdministratorsID = Id(31);

inline std::string IdOf(TCaller caller) {
  switch (caller) {
    case TCaller::Anonymous: return kAnonymousID;
    case TCaller::User: return kUserID;
    case TCaller::Owner: return kOwnerID;
    case TCaller::Administrator: return kAdministratorID;
    case TCaller::Node: return kRootSessionGranteeID;
  }
  return {};
}

//! A date-time to the millisecond, as an integer that compares exactly.
inline int64_t Milliseconds(TDateTime time) { return std::llround(time * MSecsPerDay); }

//! A system database with the callers' grantees and sessions.
class RecordServicesTest : public SystemDatabaseTest {
protected:
  void SetUp() override {
    SystemDatabaseTest::SetUp();
    Create();
    for (TCaller caller : kCallers) AddGrantee(IdOf(caller), NameOf(caller), 1);
    AddGrantee(kAdministratorsID, "admin", 2);
    Relate(kAdministratorID, kAdministratorsID);
    auto parts = std::make_shared<TServerSessionDeps>(*TServerSessionDeps::DefaultDeps());
    parts->Clock = [this] { return fNow; };
    fDeps = parts;
  }

  //! A new session of the caller, logged in (the node's: its root session).
  TRef<TServerSession> Session(TCaller caller) {
    if (caller == TCaller::Node) return MakeRef<TServerRootSession>(fNode.Server.get(), fDeps);
    TRef<TServerSession> session = MakeRef<TServerSession>(fNode.Server.get(), 100 + static_cast<int>(caller), fDeps);
    TServerSessionGrantee grantee;
    grantee.ID = IdOf(caller);
    grantee.Name = NameOf(caller);
    if (caller == TCaller::Administrator) {
      grantee.MemberOfIDs = {kAdministratorsID};
      grantee.MemberOfNames = {"admin"};
    }
    session->AssignGrantee(grantee);
    return session;
  }
  //! A session of a grantee of that name and id, a member of the groups of these ids and names.
  TRef<TServerSession> SessionOf(const std::string& id, const std::string& name,
                                 std::vector<std::string> groupIDs = {}, std::vector<std::string> groupNames = {}) {
    TRef<TServerSession> session = MakeRef<TServerSession>(fNode.Server.get(), 200, fDeps);
    TServerSessionGrantee grantee;
    grantee.ID = id;
    grantee.Name = name;
    grantee.MemberOfIDs = std::move(groupIDs);
    grantee.MemberOfNames = std::move(groupNames);
    session->AssignGrantee(grantee);
    return session;
  }

  //! A class of the registry whose primary and only working storage is the system storage.
  TRef<TFakeDataClass> Class(const std::string& name, int32_t flags, const TRef<IDataClass>& base = nullptr) {
    TRef<TFakeDataClass> cls(dynamic_cast<TFakeDataClass*>(Register(name, flags).get()));
    if (base) cls->SetBaseClass(base);
    cls->WorkingStorages = TRef<IStorages>(MakeRef<TFakeStorages>(std::vector<TRef<IStorage>>{System()}).get());
    return cls;
  }
  //! The class SYS$DATA with the columns of its definition file, the root of the system classes.
  TRef<TFakeDataClass> SysData() {
    TRef<TFakeDataClass> data = Class("SYS$DATA", 0);
    data->Definition().LoadFromFile(Environment().ApplicationDir() + "$data.def");
    return data;
  }
  //! The class's own table (and its key to its base's) in the storage, as the schema model makes it.
  void MakeTable(const TRef<IDataClass>& cls, const TRef<IStorage>& storage) {
    TRef<ISchema> schema = Transaction()->Schema(storage, cls);
    schema->Schema_Create(kAllSchemaKinds);
    schema->Write();
  }
  void MakeTable(const TRef<IDataClass>& cls) { MakeTable(cls, System()); }

  //! The rows of a table whose ID is id, as one result set.
  TRef<IData> RowsOf(const std::string& table, const std::string& id) {
    return Select("SELECT * FROM " + table + " WHERE ID = :ID", {{"ID", id}});
  }
  //! The value of a column of the row of table whose ID is id.
  Variant ValueOf(const std::string& table, const std::string& id, const std::string& column) {
    TRef<IData> rows = RowsOf(table, id);
    return rows && rows->GetRecordsCount() > 0 ? rows->GetValueByName(0, column) : Variant();
  }
  int32_t CountOf(const std::string& table, const std::string& id) {
    return V2Int(Select("SELECT COUNT(*) FROM " + table + " WHERE ID = :ID", {{"ID", id}})->GetValue(0, 0), -1);
  }

  //! The time every session reads.
  TDateTime fNow = EncodeDateTime(2024, 3, 14, 15, 9, 26, 535);
  std::shared_ptr<const TServerSessionDeps> fDeps;
};

}  // namespace kestrova::test
