// Server.Service.SecurityManagement.Drivers.test.cpp - the access-control lists of a class and of
// its objects on a system database of the backend's real driver: how the class list and an
// object list decide together, group entries, the administrator, the rights rows of a grant and a
// revocation, and the lists that cannot be stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common.Exception.h"
#include "RecordServices.h"
#include "Server.Service.SecurityManagement.h"

namespace kestrova {
namespace {

using test::Id;

const std::string kClassOnly = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";

class SecurityManagement : public test::RecordServicesTest {
protected:
  void SetUp() override {
    RecordServicesTest::SetUp();
    fDocs = Class("DOCS", TFakeDataClass::kHasSecurity);
    AddGrantee(kU1, "u1", 1);
    AddGrantee(kU2, "u2", 1);
    AddGrantee(kG0, "g0", 2);
    AddGrantee(kG1, "g1", 2);
    Relate(kU1, kG0);
    Relate(kU1, kG1);
    fU1 = SessionOf(kU1, "u1", {kG1}, {"g1"});
  }
  TRef<TSecurityManagementService> Service(const TRef<TServerSession>& session) {
    return MakeRef<TSecurityManagementService>(fNode.Server.get(), TRef<IServerSession>(session.get()));
  }
  void SetAcl(const std::string& id, const std::string& acl) {
    Exec("INSERT INTO SYS$ACL (ID, ACL) VALUES (:ID, :ACL)", {{"ID", id}, {"ACL", acl}});
  }
  std::string ClassID() const { return fDocs->GetID(); }
  std::string Read(const TRef<TServerSession>& session, const std::string& object) {
    return Service(session)->RightsOnObjectRead(Transaction(), session->Grantee(), session->GetGranteeMemberOfNames(),
                                                TRef<IDataClass>(fDocs.get()), object);
  }
  bool Check(const TRef<TServerSession>& session, const std::string& object, const std::string& right) {
    return Service(session)->CheckRight(Transaction(), session->Grantee(), session->GetGranteeMemberOfNames(),
                                        TRef<IDataClass>(fDocs.get()), object, right);
  }
  bool Access(const TRef<TServerSession>& session, const std::string& object) {
    return Service(session)->CheckAccessRight(Transaction(), session->Grantee(), session->GetGranteeMemberOfIDs(),
                                              TRef<IDataClass>(fDocs.get()), object);
  }
  //! The grant or the revocation in a transaction of its own, committed.
  void Write(bool grant, const std::string& object, const std::string& grantee, const std::string& acl) {
    TRef<ITransaction> transaction = Transaction();
    transaction->Start();
    TRef<TSecurityManagementService> service = Service(fU1);
    try {
      if (grant)
        service->RightsOnObjectGrant(transaction, TRef<IDataClass>(fDocs.get()), object, grantee, acl);
      else
        service->RightsOnObjectRevoke(transaction, TRef<IDataClass>(fDocs.get()), object, grantee, acl);
    } catch (...) {
      transaction->Rollback();
      throw;
    }
    transaction->Commit();
  }
  int32_t RightsRows(const std::string& grantee, const std::string& object) {
    return V2Int(Select("SELECT COUNT(*) FROM SYS$GRANTEE_RIGHTS WHERE GRANTEE = :G AND ID = :ID",
                        {{"G", grantee}, {"ID", object}})
                     ->GetValue(0, 0),
                 -1);
  }

  const std::string kU1 = Id(41), kG1 = Id(42), kU2 = Id(43), kG0 = Id(44);
  TRef<TFakeDataClass> fDocs;
  TRef<TServerSession> fU1;
};

TEST_F(SecurityManagement, TheClassListAndTheObjectListDecideTogether) {
  const std::string object = Id(1001), bare = Id(1002), orphan = Id(1003);
  SetAcl(ClassID(), "g1:c,w,-d;u1:-w");
  SetAcl(object, "u1:f");
  SetAcl(bare, "someone:f");
  struct TCase {
    const char* What;
    std::string Object;
    std::string Right;
    bool Held;
  };
  const std::vector<TCase> cases{
      // The class alone: the group gives c and w, the user's own entry takes w away.
      {"class c", kClassOnly, "c", true},
      {"class w denied by the own entry", kClassOnly, "w", false},
      {"class d denied by the group", kClassOnly, "d", false},
      // The object's own list adds f; the class's denial of d stays.
      {"object f of its own list", object, "f", true},
      {"object d denied by the class list", object, "d", false},
      {"object c of the class list", object, "c", true},
      {"object w still denied", object, "w", false},
      // An object whose list does not name the grantee: the class list's rights hold.
      {"unnamed object c", bare, "c", true},
      {"unnamed object f", bare, "f", false},
      // An object without a list of its own: the class list alone.
      {"object without a list c", orphan, "c", true},
      {"object without a list d", orphan, "d", false},
  };
  for (const TCase& c : cases) EXPECT_EQ(Check(fU1, c.Object, c.Right), c.Held) << c.What;
  EXPECT_EQ(Read(fU1, kClassOnly), "c");
  EXPECT_EQ(Read(fU1, bare), "c");
  EXPECT_EQ(Read(fU1, orphan), "c");
  EXPECT_EQ(Read(fU1, object), "c,f");
}

TEST_F(SecurityManagement, AnObjectListWithoutAClassListDecidesAloneAndNeitherIsNoRight) {
  const std::string object = Id(1001), none = Id(1002);
  SetAcl(object, "u1:w");
  EXPECT_TRUE(Check(fU1, object, "w"));
  EXPECT_FALSE(Check(fU1, object, "c"));
  EXPECT_EQ(Read(fU1, object), "w");
  // The class itself has no list, and the object of the invalid identifier is the class.
  EXPECT_FALSE(Check(fU1, kClassOnly, "w"));
  EXPECT_EQ(Read(fU1, kClassOnly), "");
  EXPECT_FALSE(Check(fU1, none, "w"));
  EXPECT_EQ(Read(fU1, none), "");
}

TEST_F(SecurityManagement, GroupEntriesCountLikeTheGranteesOwnAndGroupNamesKeepTheirCase) {
  SetAcl(ClassID(), "g1:c,w");
  EXPECT_TRUE(Check(fU1, kClassOnly, "w"));
  TRef<TServerSession> upper = SessionOf(kU1, "u1", {kG1}, {"G1"});
  EXPECT_FALSE(Check(upper, kClassOnly, "w"));
  EXPECT_EQ(Read(upper, kClassOnly), "");
  TRef<TServerSession> outsider = SessionOf(kU2, "u2");
  EXPECT_FALSE(Check(outsider, kClassOnly, "c"));
}

TEST_F(SecurityManagement, AnAdministratorPassesWheneverAListExists) {
  TRef<TServerSession> administrator = Session(test::TCaller::Administrator);
  const std::string object = Id(1001);
  // Neither list: no answer for anyone.
  EXPECT_FALSE(Check(administrator, object, "d"));
  SetAcl(object, "bob:c;carol:-d");
  EXPECT_TRUE(Check(administrator, object, "d"));
  EXPECT_FALSE(Check(administrator, kClassOnly, "d"));  // the class still has none
  SetAcl(ClassID(), "bob:c");
  EXPECT_TRUE(Check(administrator, kClassOnly, "f"));
  EXPECT_FALSE(Check(Session(test::TCaller::User), kClassOnly, "f"));
}

TEST_F(SecurityManagement, GrantingTwiceKeepsOneRightsRowAndTheLastListAndRevokingReplacesTheList) {
  const std::string object = Id(1001);
  Write(true, object, kU1, "u1:c");
  Write(true, object, kU1, "u1:c,w");
  EXPECT_EQ(RightsRows(kU1, object), 1);
  EXPECT_EQ(CountOf("SYS$ACL", object), 1);
  EXPECT_EQ(V2Str(ValueOf("SYS$ACL", object, "ACL")), "u1:c,w");
  EXPECT_TRUE(Check(fU1, object, "w"));
  EXPECT_TRUE(Access(fU1, object));

  Write(false, object, kU1, "u1:c");
  EXPECT_EQ(RightsRows(kU1, object), 0);
  EXPECT_EQ(V2Str(ValueOf("SYS$ACL", object, "ACL")), "u1:c");
  EXPECT_FALSE(Check(fU1, object, "w"));

  // A revocation where nothing was granted still stores the list given.
  const std::string other = Id(1002);
  Write(false, other, kU2, "u2:-c");
  EXPECT_EQ(RightsRows(kU2, other), 0);
  EXPECT_EQ(V2Str(ValueOf("SYS$ACL", other, "ACL")), "u2:-c");
}

TEST_F(SecurityManagement, AccessIsGrantedThroughTheGranteesOwnRowOrAnyGroupsRow) {
  const std::string own = Id(1001), group = Id(1002), other = Id(1003), none = Id(1004);
  TRef<TServerSession> member = SessionOf(kU1, "u1", {kG0, kG1}, {"g0", "g1"});
  Grant(kU1, own);
  Grant(kG1, group);
  Grant(kU2, other);
  EXPECT_TRUE(Access(member, own));
  EXPECT_TRUE(Access(member, group));
  EXPECT_FALSE(Access(member, other));
  EXPECT_FALSE(Access(member, none));
  // The class as a whole, asked for by the invalid identifier.
  EXPECT_FALSE(Access(member, kClassOnly));
  Grant(kG1, ClassID());
  EXPECT_TRUE(Access(member, kClassOnly));
}

TEST_F(SecurityManagement, AListThatCannotBeStoredIsRefusedAndNothingIsWritten) {
  const std::string object = Id(1001);
  Write(true, object, kU1, "u1:c");
  const std::string longest = "u1:c" + std::string(1020, ' ');  // blanks are ignored by the parser
  ASSERT_EQ(longest.size(), 1024u);
  Write(true, object, kU1, longest);
  EXPECT_EQ(V2Str(ValueOf("SYS$ACL", object, "ACL")).size(), 1024u);

  struct TCase {
    const char* What;
    std::string Acl;
    const char* Message;
  };
  // 1025 characters, the last one non-ASCII: characters count, not bytes.
  const std::vector<TCase> cases{{"too long", "u1:c" + std::string(1020, ' ') + "\xC3\xA9", "1025 characters"},
                                 {"unknown right", "u1:c,zz", "zz"}};
  for (const TCase& c : cases) {
    for (bool grant : {true, false}) {
      try {
        Write(grant, object, kU2, c.Acl);
        ADD_FAILURE() << c.What << " was stored";
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << c.What << ": " << e.what();
      }
      EXPECT_EQ(RightsRows(kU2, object), 0) << c.What;
      EXPECT_EQ(V2Str(ValueOf("SYS$ACL", object, "ACL")), longest) << c.What;
    }
  }
}

}  // namespace
}  // namespace kestrova
