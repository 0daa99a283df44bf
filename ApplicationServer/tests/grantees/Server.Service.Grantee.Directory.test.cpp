// Server.Service.Grantee.Directory.test.cpp - the login through the directory-services storage
// against a throwaway slapd: the first login adds the user and his groups, the next adds nothing,
// the mirroring follows the directory, and a directory user's password is the directory's alone.
#include <gtest/gtest.h>

#include "Common.Exception.h"
#include "Common.Utils.Variants.h"
#include "GranteeNode.h"
#include "LogCapture.h"
#include "Server.Service.Grantee.h"
#include "SlapdTestServer.h"

namespace kestrova::test {

namespace {

const std::string kEntries =
    "dn: uid=dora,ou=people,dc=kestrova,dc=test\nobjectClass: inetOrgPerson\nuid: Dora\ncn: Dora D\nsn: D\n"
    "displayName: Dora Dir\nmail: dora@kestrova.test\nuserPassword: dora pw\n\n"
    "dn: uid=ed,ou=people,dc=kestrova,dc=test\nobjectClass: inetOrgPerson\nuid: ed\ncn: Ed E\nsn: E\n"
    "userPassword: ed pw\n\n"
    "dn: cn=sales,ou=groups,dc=kestrova,dc=test\nobjectClass: groupOfNames\ncn: sales\n"
    "member: uid=dora,ou=people,dc=kestrova,dc=test\nmember: uid=ed,ou=people,dc=kestrova,dc=test\n\n"
    "dn: cn=north,ou=groups,dc=kestrova,dc=test\nobjectClass: groupOfNames\ncn: north\n"
    "member: uid=dora,ou=people,dc=kestrova,dc=test\n\n"
    // A directory group whose name a system grantee has.
    "dn: cn=admin,ou=groups,dc=kestrova,dc=test\nobjectClass: groupOfNames\ncn: admin\n"
    "member: uid=dora,ou=people,dc=kestrova,dc=test\n";

class GranteeDirectoryLogin : public ::testing::Test {
protected:
  void SetUp() override {
    try {
      fDirectory = std::make_unique<TSlapdTestServer>(kEntries);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    fNode = std::make_unique<TGranteeNode>();
    fNode->UseDirectory(fDirectory->Uri(), TSlapdTestServer::kBaseDn);
    // A login's own session has no grantee yet.
    fLogin = fNode->Service(TRef<IServerSession>(fNode->UserSession(std::string(31, '0') + "9", "x").get()));
  }
  int64_t Rows(const std::string& table) { return fNode->Count(fNode->System, "select count(*) from " + table); }
  std::vector<std::string> Groups(const std::vector<TRef<IData>>& result) {
    std::vector<std::string> names;
    for (int32_t i = 0; result.size() > 1 && i < result[1]->GetRecordsCount(); ++i)
      names.push_back(V2Str(result[1]->GetValueByName(i, "NAME")));
    return names;
  }

  std::unique_ptr<TSlapdTestServer> fDirectory;
  std::unique_ptr<TGranteeNode> fNode;
  TRef<IGranteeService> fLogin;
};

TEST_F(GranteeDirectoryLogin, TheFirstLoginAddsTheUserAndHisGroupsAndTheNextAddsNothing) {
  TLogCapture log;
  std::vector<TRef<IData>> first = fLogin->GranteeLogin("DORA", Scrambled("dora pw"));
  ASSERT_EQ(first.size(), 2u);
  const std::string id = V2Str(first[0]->GetValueByName(0, "ID"));
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(V2Str(first[0]->GetValueByName(0, "DSDN")), TSlapdTestServer::UserDn("dora"));
  // The group named like the system's own "admin" is not mirrored, and the login goes on.
  EXPECT_EQ(Groups(first), (std::vector<std::string>{"all", "north", "sales"}));
  bool named = false;
  for (const std::string& record : log.Records())
    named = named || record.find("The directory group " + TSlapdTestServer::GroupDn("admin")) != std::string::npos;
  EXPECT_TRUE(named);
  EXPECT_EQ(V2Str(fNode->Sql(fNode->System, "select NAME from SYS$GRANTEE where ID = :ID", {{"ID", Variant(id)}})
                      ->GetValue(0, 0)),
            "dora");
  const int64_t grantees = Rows("SYS$GRANTEE"), relations = Rows("SYS$GRANTEE_RELATION");
  std::vector<TRef<IData>> second = fLogin->GranteeLogin("dora", Scrambled("dora pw"));
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(V2Str(second[0]->GetValueByName(0, "ID")), id);
  EXPECT_EQ(Rows("SYS$GRANTEE"), grantees);
  EXPECT_EQ(Rows("SYS$GRANTEE_RELATION"), relations);
  // Another member of a mirrored group is related to the same group.
  std::vector<TRef<IData>> ed = fLogin->GranteeLogin("ed", Scrambled("ed pw"));
  EXPECT_EQ(Groups(ed), (std::vector<std::string>{"all", "sales"}));
  EXPECT_EQ(fNode->Count(fNode->System, "select count(*) from SYS$GRANTEE where NAME = 'sales'"), 1);
  // The users and groups a login adds were granted to the node's own grantee.
  for (const TFakeSecurityManagementService::TGrant& g : fNode->Security->Grants()) EXPECT_EQ(g.Acl, "server:Full");
}

TEST_F(GranteeDirectoryLogin, TheMirroringFollowsTheDirectoryAndKeepsTheSystemsOwnGroups) {
  std::vector<TRef<IData>> first = fLogin->GranteeLogin("dora", Scrambled("dora pw"));
  const std::string id = V2Str(first[0]->GetValueByName(0, "ID"));
  fNode->Service()->GranteeAdd("000000000000000000000000000000b7", "local", "", "", true, 2, "", "", "", "", 0);
  fNode->Service()->GranteeRelationAdd(id, "000000000000000000000000000000b7");
  // Sales keeps a member: a group of names must have one.
  fDirectory->Modify("dn: " + TSlapdTestServer::GroupDn("sales") + "\nchangetype: modify\ndelete: member\nmember: " +
                     TSlapdTestServer::UserDn("dora") + "\n");
  EXPECT_EQ(Groups(fLogin->GranteeLogin("dora", Scrambled("dora pw"))),
            (std::vector<std::string>{"all", "local", "north"}));
}

TEST_F(GranteeDirectoryLogin, ADirectoryUsersPasswordIsTheDirectorysAlone) {
  EXPECT_TRUE(fLogin->GranteeLogin("dora", Scrambled("wrong")).empty());
  EXPECT_EQ(Rows("SYS$GRANTEE where DSDN <> ''"), 0);
  std::vector<TRef<IData>> first = fLogin->GranteeLogin("dora", Scrambled("dora pw"));
  const std::string id = V2Str(first[0]->GetValueByName(0, "ID"));
  // A stored password is never looked at for a grantee with a distinguished name.
  fNode->Sql(fNode->System, "update SYS$GRANTEE set PWD = :P where ID = :ID",
             {{"P", Variant(Scrambled("local"))}, {"ID", Variant(id)}});
  EXPECT_TRUE(fLogin->GranteeLogin("dora", Scrambled("local")).empty());
  EXPECT_EQ(fLogin->GranteeLogin("dora", Scrambled("dora pw")).size(), 2u);
  auto message = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(message([&] { fNode->Service()->GranteeChangePassword(id, Scrambled("n"), Scrambled("dora pw")); }),
            "You can not change the pasword of an Active Directory user. Contact your Network Administrator!");
  EXPECT_EQ(message([&] { fNode->Service()->GranteeResetPassword(id, Scrambled("n")); }),
            "You can not reset the pasword of an Active Directory user. Contact your Network Administrator!");
  // Names that would widen a directory search find nobody.
  EXPECT_TRUE(fLogin->GranteeLogin("*", Scrambled("dora pw")).empty());
}

TEST_F(GranteeDirectoryLogin, AStoppedDirectoryRefusesTheLoginAndTheLogSaysWhy) {
  fDirectory->Stop();
  TLogCapture log;
  EXPECT_TRUE(fLogin->GranteeLogin("dora", Scrambled("dora pw")).empty());
  bool said = false;
  for (const std::string& record : log.Records())
    said = said || (record.find("through the directory-services storage failed") != std::string::npos &&
                    record.find("Can't contact LDAP server") != std::string::npos);
  EXPECT_TRUE(said);
}

}  // namespace

}  // namespace kestrova::test
