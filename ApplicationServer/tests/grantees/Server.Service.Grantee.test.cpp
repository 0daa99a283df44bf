// Server.Service.Grantee.test.cpp - the grantee service on real SQLite storages (the system storage
// and one that replicates grantees): names, adds, edits, deletes, memberships, reads, the login on
// the system storage, the passwords and the anonymous login.
#include <gtest/gtest.h>

#include <cctype>

#include "Common.Exception.h"
#include "Common.Utils.Variants.h"
#include "GranteeNode.h"
#include "Server.PasswordHash.h"
#include "Server.Service.Grantee.h"

namespace kestrova::test {

namespace {

// Drives the grantee service as the ordinary user "maker" and then checks the outcome in the
// tables themselves, past the service. SetUp builds a new node for each test, so no rows, grants
// or settings pass from one test to the next. Most tests add "alice" under a fixed ID, act on her,
// and read back the system storage alone or every storage in turn. The session and the fake
// security service are shared with the service under test, which lets a test switch the write
// right on, make a grant fail, or see what was asked.
const std::string kAlice = "000000000000000000000000000000a1";
// The grantee of the session that makes the calls. Its name, "maker", turns up in the access lists
// of what it adds, as "maker:Full".
const std::string kCreator = "000000000000000000000000000000c1";

class GranteeService : public ::testing::Test {
protected:
  // The session is kept beside the service because tests change its MayWrite and read its Checks
  // while the service is using it.
  void SetUp() override {
    fNode = std::make_unique<TGranteeNode>();
    fCreatorSession = fNode->UserSession(kCreator, "maker");
    fService = fNode->Service(TRef<IServerSession>(fCreatorSession.get()));
  }
  // Adds an enabled user (type 1). The name is passed on untouched, so tests can send mixed case
  // or forbidden characters through it.
  void AddUser(const std::string& id, const std::string& name) {
    fService->GranteeAdd(id, name, "Label of " + name, "", true, 1, "d", "o", "t", name + "@x.test", 3);
  }
  // The statement must use the parameter :ID, which is the one bound here.
  int64_t Count(const TRef<IStorage>& storage, const std::string& sql, const std::string& id) {
    return fNode->Count(storage, sql, {{"ID", Variant(id)}});
  }
  // The system storage comes first and the replicas follow in the order they were opened.
  std::vector<TRef<IStorage>> All() {
    std::vector<TRef<IStorage>> all{fNode->System};
    all.insert(all.end(), fNode->Replicas.begin(), fNode->Replicas.end());
    return all;
  }
  // Reads from the system storage, where passwords and languages are checked. The column name is
  // joined into the text because SQL parameters stand for values, not for names. The grantee must
  // exist: the first row is read without a test.
  std::string Stored(const std::string& column, const std::string& id) {
    return V2Str(fNode->Sql(fNode->System, "select " + column + " from SYS$GRANTEE where ID = :ID", {{"ID", Variant(id)}})
                     ->GetValue(0, 0));
  }

  std::unique_ptr<TGranteeNode> fNode;
  TRef<TGranteeTestSession> fCreatorSession;
  TRef<IGranteeService> fService;
};

// Needed for characters of more than one byte, which the fill constructor of std::string cannot
// repeat: "\xC3\xA4" taken 21 times is 21 characters in 42 bytes.
std::string Repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// A call that does not throw yields "(no error)", which matches none of the expected texts, so a
// missing refusal fails the test and is readable in its output.
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// ---- adds, edits, deletes -------------------------------------------------------------------------

TEST_F(GranteeService, AGranteeIsWrittenToEveryStorageThatReplicatesGrantees) {
  AddUser(kAlice, "AlIcE");
  for (const TRef<IStorage>& storage : All()) {
    EXPECT_EQ(fNode->Count(storage, "select count(*) from SYS$GRANTEE where ID = :ID and NAME = 'alice'",
                           {{"ID", Variant(kAlice)}}),
              1)
        << storage->GetName();
    // A user belongs to itself and to the group of all users.
    EXPECT_EQ(Count(storage, "select count(*) from SYS$GRANTEE_RELATION where GRANTEE = :ID", kAlice), 2);
    // Together with the count of 2 above, this pins down the second row: one names alice herself,
    // the other the group of all users.
    EXPECT_EQ(fNode->Count(storage,
                           "select count(*) from SYS$GRANTEE_RELATION where GRANTEE = :ID and GRANTEE_PARENT = :P",
                           {{"ID", Variant(kAlice)}, {"P", Variant(kAllUsersGroupID)}}),
              1);
  }
  const std::string group = "000000000000000000000000000000b1";
  fService->GranteeAdd(group, "Team", "The team", "", true, 2, "", "", "", "", 0);
  // A group gets one relation row where a user gets two: it is not put into the group of all
  // users.
  EXPECT_EQ(Count(fNode->System, "select count(*) from SYS$GRANTEE_RELATION where GRANTEE = :ID", group), 1);
  // The creator was granted the new grantee in the add's own transaction.
  std::vector<TFakeSecurityManagementService::TGrant> grants = fNode->Security->Grants();
  // Two adds, two grants, in the order of the calls: alice first, then the team.
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[0].DataClass, "SYS$CLASS");
  EXPECT_EQ(grants[0].ObjectID, kAlice);
  EXPECT_EQ(grants[0].GranteeID, kCreator);
  EXPECT_EQ(grants[0].Acl, "maker:Full");
  // This row is written by the node's own grant handler inside the add's transaction, so finding
  // it afterwards shows that the add committed it too.
  EXPECT_EQ(V2Str(fNode->Sql(fNode->System, "select ACL from SYS$ACL where ID = :ID", {{"ID", Variant(kAlice)}})
                      ->GetValue(0, 0)),
            "maker:Full");
}

// Each case tries one rule with the same ID. The names "Root" and "SERVER" show that reserved
// names are compared without regard to case.
TEST_F(GranteeService, NamesAreCheckedBeforeAnythingIsWritten) {
  struct TCase {
    const char* Why;
    std::string Name;
    std::string Error;
  };
  const TCase refused[] = {
      {"21 characters", std::string(21, 'a'), "Grantee name length must not exceed 20 characters: " + std::string(21, 'a')},
      {"21 characters of two bytes", Repeated("\xC3\xA4", 21), "must not exceed 20"},
      {"a list separator", "x;y", "is refused"},
      {"a rights separator", "x:y", "is refused"},
      {"a code separator", "x,y", "is refused"},
      {"a control character", "x\ty", "is refused"},
      {"a leading minus", "-x", "is refused"},
      {"a leading plus", "+x", "is refused"},
      {"a blank at the end", "x ", "is refused"},
      {"a blank at the start", " x", "is refused"},
      {"empty", "", "needs a name"},
      {"root", "Root", "is reserved"},
      {"the root session's grantee", "SERVER", "is reserved"},
      {"anonymous", "anonymous", "is reserved"},
  };
  // The table already holds the built-in grantees and "maker", so the count is compared with its
  // earlier value and not with zero.
  const int64_t before = fNode->Count(fNode->System, "select count(*) from SYS$GRANTEE");
  for (const TCase& c : refused) {
    const std::string message = MessageOf([&] { AddUser(kAlice, c.Name); });
    EXPECT_NE(message.find(c.Error), std::string::npos) << c.Why << ": " << message;
  }
  EXPECT_EQ(fNode->Count(fNode->System, "select count(*) from SYS$GRANTEE"), before);
  // No grant was asked for either, so the refusals came before that step of an add.
  EXPECT_TRUE(fNode->Security->Grants().empty());
  // Twenty characters are enough, counted as characters, not bytes.
  AddUser(kAlice, std::string(20, 'b'));
  EXPECT_EQ(Stored("NAME", kAlice), std::string(20, 'b'));
  const std::string umlauts = "000000000000000000000000000000a2";
  // Twenty characters of two bytes are 40 bytes and still accepted, while 21 were refused above:
  // the limit counts characters.
  AddUser(umlauts, Repeated("\xC3\xA4", 20));
  EXPECT_EQ(Stored("NAME", umlauts), Repeated("\xC3\xA4", 20));
  // Only the letters A to Z are lowered.
  const std::string emile = "000000000000000000000000000000e1";
  // The first letter is a two-byte capital and stays as it is, while the "LE" at the end becomes
  // "le". The escape \x89 ends before the "m", which is no hexadecimal digit.
  AddUser(emile, "\xC3\x89miLE");
  EXPECT_EQ(Stored("NAME", emile), "\xC3\x89mile");
}

// Three ways for an add to fail: in the grant, on a name that is taken, and on a row that one
// replica alone refuses. After each one the storages are searched for leftovers.
TEST_F(GranteeService, AFailingWriteLeavesEveryStorageAsItWas) {
  // The grant fails after both storages took the rows: none of them may keep them.
  fNode->Security->OnGrant = [](const TFakeSecurityManagementService::TGrant&) {
    throw EServerError(std::string("the grant failed"));
  };
  EXPECT_NE(MessageOf([&] { AddUser(kAlice, "alice"); }).find("the grant failed"), std::string::npos);
  for (const TRef<IStorage>& storage : All()) {
    EXPECT_EQ(Count(storage, "select count(*) from SYS$GRANTEE where ID = :ID", kAlice), 0) << storage->GetName();
    EXPECT_EQ(Count(storage, "select count(*) from SYS$GRANTEE_RELATION where GRANTEE = :ID", kAlice), 0);
  }
  // A name another grantee has is refused by the storage, and nothing stays of the add either.
  EXPECT_THROW(AddUser(kAlice, "admin"), std::exception);
  for (const TRef<IStorage>& storage : All())
    EXPECT_EQ(Count(storage, "select count(*) from SYS$GRANTEE where ID = :ID", kAlice), 0);
  // The same when only the last replica refuses the row: the storages before it give theirs up.
  fNode->Sql(fNode->Replicas.back(), "insert into SYS$GRANTEE (ID, TYP, NAME, ENABLED) values (:ID, 1, 'bob', 'T')",
             {{"ID", Variant(std::string(31, '0') + "7")}});
  // With no handler the grant cannot fail, so the refusal below must come from the "bob" planted
  // in the last replica. The system storage has no "bob" and would take the row.
  fNode->Security->OnGrant = nullptr;
  std::string refusal = MessageOf([&] { AddUser(kAlice, "bob"); });
  // The two databases write the word in different case, SQLite "UNIQUE" and PostgreSQL "unique",
  // so the message is lowered before the search. The cast to unsigned char is needed because
  // std::tolower is undefined for negative values, which bytes above 127 can be.
  for (char& c : refusal) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(refusal.find("unique"), std::string::npos) << refusal;
  for (const TRef<IStorage>& storage : All()) {
    EXPECT_EQ(Count(storage, "select count(*) from SYS$GRANTEE where ID = :ID", kAlice), 0) << storage->GetName();
    EXPECT_EQ(Count(storage, "select count(*) from SYS$GRANTEE_RELATION where GRANTEE = :ID", kAlice), 0);
  }
}

// The password and the language have calls of their own; an edit has to leave both columns alone
// while it changes the others.
TEST_F(GranteeService, AnEditChangesTheColumnsButNotThePasswordOrTheLanguage) {
  AddUser(kAlice, "alice");
  fService->GranteeResetPassword(kAlice, Scrambled("pw"));
  fService->GranteeChangeLanguage(kCreator, "de");
  // Set by SQL because this session may not change the language of another grantee: MayWrite is
  // false.
  fNode->Sql(fNode->System, "update SYS$GRANTEE set LANG = 'fr' where ID = :ID", {{"ID", Variant(kAlice)}});
  // Taken before the edit, to compare the stored text itself afterwards.
  const std::string hash = Stored("PWD", kAlice);
  fService->GranteeEdit(kAlice, "Alicia", "New label", "", false, 1, "", "", "Boss", "a@x.test", 5);
  EXPECT_EQ(Stored("NAME", kAlice), "alicia");
  EXPECT_EQ(Stored("LABEL", kAlice), "New label");
  EXPECT_EQ(Stored("ENABLED", kAlice), "F");
  EXPECT_EQ(Stored("PWD", kAlice), hash);
  EXPECT_EQ(Stored("LANG", kAlice), "fr");
  // The new name has to reach the replicas as well, in its lowered form.
  for (const TRef<IStorage>& storage : fNode->Replicas)
    EXPECT_EQ(Count(storage, "select count(*) from SYS$GRANTEE where ID = :ID and NAME = 'alicia'", kAlice), 1);
  // A rename is held to the same length limit as an add.
  EXPECT_NE(MessageOf([&] { fService->GranteeEdit(kAlice, std::string(21, 'x'), "", "", true, 1, "", "", "", "", 0); })
                .find("must not exceed 20 characters"),
            std::string::npos);
}

// Goes through the five grantees the node inserts. Reading the label back after the edit also
// proves that the refused delete left the row in place.
TEST_F(GranteeService, TheBuiltInGranteesKeepTheirNamesAndStay) {
  struct TCase {
    std::string ID;
    std::string Name;
  };
  for (const TCase& c : {TCase{"00000000000000000000000000000001", "root"},
                         TCase{"0000000000000000000000000000000F", "server"}, TCase{kAdministratorsGroupID, "admin"},
                         TCase{kDevelopersGroupID, "dev"}, TCase{kAllUsersGroupID, "all"}}) {
    EXPECT_NE(MessageOf([&] { fService->GranteeDelete(c.ID); }).find("cannot be deleted"), std::string::npos) << c.Name;
    EXPECT_NE(MessageOf([&] { fService->GranteeEdit(c.ID, "other", "", "", true, 1, "", "", "", "", 0); })
                  .find("cannot be renamed"),
              std::string::npos)
        << c.Name;
    // Keeping its name, a built-in grantee can still be edited.
    fService->GranteeEdit(c.ID, c.Name, "A label", "", true, c.ID == kAdministratorsGroupID ? 2 : 1, "", "", "", "", 0);
    EXPECT_EQ(Stored("LABEL", c.ID), "A label");
  }
  // No one else takes a reserved name by a rename.
  AddUser(kAlice, "alice");
  // Written in capitals to show that a rename, like an add, compares reserved names without regard
  // to case.
  EXPECT_NE(MessageOf([&] { fService->GranteeEdit(kAlice, "ROOT", "", "", true, 1, "", "", "", "", 0); })
                .find("is reserved"),
            std::string::npos);
}

// The group is deleted while alice is still its member, so her relation row has to go by its
// parent side. Her own delete then has to remove the rows in which she is the grantee.
TEST_F(GranteeService, ADeleteTakesTheMembershipsBothWaysAndTheRightsRows) {
  const std::string group = "000000000000000000000000000000b1";
  fService->GranteeAdd(group, "team", "", "", true, 2, "", "", "", "", 0);
  AddUser(kAlice, "alice");
  fService->GranteeRelationAdd(kAlice, group);
  // A right alice holds on another object goes with her too.
  fNode->Sql(fNode->System, "insert into SYS$GRANTEE_RIGHTS (GRANTEE, ID) values (:ID, :O)",
             {{"ID", Variant(kAlice)}, {"O", Variant(kCreator)}});
  fService->GranteeDelete(group);
  fService->GranteeDelete(kAlice);
  for (const TRef<IStorage>& storage : All()) {
    for (const std::string& id : {group, kAlice}) {
      EXPECT_EQ(Count(storage, "select count(*) from SYS$GRANTEE where ID = :ID", id), 0);
      // Both columns are searched, since a deleted grantee may have stood on either side of a
      // membership.
      EXPECT_EQ(fNode->Count(storage,
                             "select count(*) from SYS$GRANTEE_RELATION where GRANTEE = :ID or GRANTEE_PARENT = :ID",
                             {{"ID", Variant(id)}}),
                0);
      // GRANTEE finds the rights the deleted one held, such as the one inserted above, and ID
      // finds the rights others held on it, such as the creator's grant from the add.
      EXPECT_EQ(fNode->Count(storage, "select count(*) from SYS$GRANTEE_RIGHTS where GRANTEE = :ID or ID = :ID",
                             {{"ID", Variant(id)}}),
                0);
      EXPECT_EQ(Count(storage, "select count(*) from SYS$ACL where ID = :ID", id), 0);
    }
  }
}

// ---- reads ----------------------------------------------------------------------------------------

TEST_F(GranteeService, ReadsListGranteesByNameWithTheirListsAndNoPassword) {
  const std::string group = "000000000000000000000000000000b1";
  fService->GranteeAdd(group, "zeta", "", "", true, 2, "", "", "", "", 0);
  AddUser(kAlice, "alice");
  fService->GranteeResetPassword(kAlice, Scrambled("pw"));
  fService->GranteeRelationAdd(kAlice, group);

  // Type 2 selects the groups, so neither alice nor "maker" is in the list; the expected names are
  // in alphabetical order.
  TRef<IData> groups = fService->GranteesRead(2);
  std::vector<std::string> names;
  for (int32_t i = 0; i < groups->GetRecordsCount(); ++i) names.push_back(V2Str(groups->GetValueByName(i, "NAME")));
  // Built-in groups have no list of their own and are listed all the same.
  EXPECT_EQ(names, (std::vector<std::string>{"admin", "all", "dev", "zeta"}));
  TRef<IData> all = fService->GranteesRead();
  for (int32_t i = 0; i < all->GetRecordsCount(); ++i) {
    // The mask is the same for alice, who has a password, and for grantees who have none, so a
    // read does not tell them apart.
    EXPECT_EQ(V2Str(all->GetValueByName(i, "PWD")), "******");
    if (V2Str(all->GetValueByName(i, "NAME")) == "alice") {
      EXPECT_EQ(V2Str(all->GetValueByName(i, "ACL")), "maker:Full");
    }
  }

  TRef<IData> members = fService->GranteeMembersRead(group, "");
  // The relation row that every added grantee has to itself is left out: the group "zeta" is not
  // listed as its own member.
  ASSERT_EQ(members->GetRecordsCount(), 1);
  EXPECT_EQ(V2Str(members->GetValueByName(0, "NAME")), "alice");
  TRef<IData> memberOf = fService->GranteeMemberOfRead(kAlice, "");
  std::vector<std::string> groupsOfAlice;
  for (int32_t i = 0; i < memberOf->GetRecordsCount(); ++i)
    groupsOfAlice.push_back(V2Str(memberOf->GetValueByName(i, "NAME")));
  // Alice has three relation rows by now, to herself, to "all" and to "zeta", and the one to
  // herself is not shown.
  EXPECT_EQ(groupsOfAlice, (std::vector<std::string>{"all", "zeta"}));
  fService->GranteeRelationDelete(kAlice, group);
  EXPECT_EQ(fService->GranteeMembersRead(group, "")->GetRecordsCount(), 0);
}

// ---- login and passwords --------------------------------------------------------------------------

TEST_F(GranteeService, ALoginOnTheSystemStorageTakesOnlyTheRightPassword) {
  AddUser(kAlice, "alice");
  // The login runs in the session of another user, "x", who has nothing to do with adding alice.
  TRef<IGranteeService> login = fNode->Service(TRef<IServerSession>(fNode->UserSession(std::string(31, '0') + "9", "x").get()));
  // No password was ever set: nothing logs in.
  EXPECT_TRUE(login->GranteeLogin("alice", Scrambled("")).empty());
  fService->GranteeResetPassword(kAlice, Scrambled("s3cret"));
  // The service was sent the scrambled form, but what it stores is a hash.
  EXPECT_TRUE(IsPasswordHash(Stored("PWD", kAlice)));
  // Passwords are never copied to the other storages.
  for (const TRef<IStorage>& storage : fNode->Replicas)
    EXPECT_EQ(V2Str(fNode->Sql(storage, "select PWD from SYS$GRANTEE where ID = :ID", {{"ID", Variant(kAlice)}})
                        ->GetValue(0, 0)),
              "");

  // The list that governs grantees as a class comes beside the grantee's own columns.
  fNode->Sql(fNode->System, "insert into SYS$ACL (ID, ACL) values (:ID, 'maker:Full;admin:Full')",
             {{"ID", Variant(kGranteeClassID)}});
  // The name is sent in capitals and still finds "alice", so a login lowers the name as an add
  // does.
  std::vector<TRef<IData>> result = login->GranteeLogin("ALICE", Scrambled("s3cret"));
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(V2Str(result[0]->GetValueByName(0, "ID")), kAlice);
  EXPECT_EQ(V2Str(result[0]->GetValueByName(0, "NAME")), "alice");
  // This is the list of the grantee class inserted above, not alice's own, which is "maker:Full".
  EXPECT_EQ(V2Str(result[0]->GetValueByName(0, "ACL")), "maker:Full;admin:Full");
  EXPECT_EQ(V2Str(result[0]->GetValueByName(0, "PWD")), "******");
  // The second result holds the groups of the user; alice is in no group but "all".
  EXPECT_EQ(V2Str(result[1]->GetValueByName(0, "NAME")), "all");

  struct TCase {
    const char* Why;
    std::string Name, Password;
  };
  // The password differs in one letter's case, the hash from the table is tried as if it were a
  // password, and the plain text is sent without scrambling. Such logins end with an empty result,
  // not an exception.
  for (const TCase& c : {TCase{"a wrong password", "alice", Scrambled("S3cret")},
                         TCase{"the stored hash itself", "alice", Stored("PWD", kAlice)},
                         TCase{"no scrambled text", "alice", "s3cret"}, TCase{"an unknown name", "bob", Scrambled("s3cret")},
                         TCase{"Anonymous is a name like others", "Anonymous", Scrambled("s3cret")}})
    EXPECT_TRUE(login->GranteeLogin(c.Name, c.Password).empty()) << c.Why;

  // The right password no longer helps once the grantee is disabled.
  fService->GranteeEdit(kAlice, "alice", "", "", false, 1, "", "", "", "", 0);
  EXPECT_TRUE(login->GranteeLogin("alice", Scrambled("s3cret")).empty());

  // An empty name and one of 21 characters are errors of the call and throw, whereas a name nobody
  // has gives an empty result.
  EXPECT_EQ(MessageOf([&] { login->GranteeLogin("", "x"); }),
            "Grantee Login: Authentication with empty grantee name is not allowd. Use `anonymous` instead.");
  EXPECT_EQ(MessageOf([&] { login->GranteeLogin(std::string(21, 'a'), "x"); }),
            "Grantee Login: Grantee name must not exceed 20 characters in length.");
  // Twenty characters pass the test and find nobody.
  EXPECT_TRUE(login->GranteeLogin(std::string(20, 'a'), Scrambled("x")).empty());
}

// Covers rows whose password column still holds the scrambled form. The form is put there by SQL,
// because the service itself stores a hash.
TEST_F(GranteeService, AScrambledPasswordOfOldLogsInOnceAndIsReplacedByItsHash) {
  AddUser(kAlice, "alice");
  fNode->Sql(fNode->System, "update SYS$GRANTEE set PWD = :P where ID = :ID",
             {{"P", Variant(Scrambled("old"))}, {"ID", Variant(kAlice)}});
  EXPECT_TRUE(fService->GranteeLogin("alice", Scrambled("wrong")).empty());
  // A failed login must not touch the stored value; the replacement waits for a password that
  // matched.
  EXPECT_EQ(Stored("PWD", kAlice), Scrambled("old"));
  EXPECT_EQ(fService->GranteeLogin("alice", Scrambled("old")).size(), 2u);
  // VerifyPassword is given the plain "old", although the client sent it scrambled: the hash is
  // made from the plain password.
  EXPECT_TRUE(VerifyPassword("old", Stored("PWD", kAlice)));
  // The second login has to pass against the new hash, not the old form.
  EXPECT_EQ(fService->GranteeLogin("alice", Scrambled("old")).size(), 2u);
}

// GranteeChangePassword takes the new password before the old one. While no password has been set,
// no old one is accepted, so the first has to come from a reset.
TEST_F(GranteeService, PasswordChangesCheckTheOldOneAndTheGrantee) {
  AddUser(kAlice, "alice");
  EXPECT_EQ(MessageOf([&] { fService->GranteeChangePassword(kAlice, Scrambled("new"), Scrambled("")); }),
            "You can not change the pasword! Old password does not match!");
  fService->GranteeResetPassword(kAlice, Scrambled("one"));
  EXPECT_EQ(MessageOf([&] { fService->GranteeChangePassword(kAlice, Scrambled("two"), Scrambled("wrong")); }),
            "You can not change the pasword! Old password does not match!");
  fService->GranteeChangePassword(kAlice, Scrambled("two"), Scrambled("one"));
  EXPECT_TRUE(VerifyPassword("two", Stored("PWD", kAlice)));
  // An unknown ID is reported as such by both calls; for the change this comes up before the old
  // password is judged.
  EXPECT_EQ(MessageOf([&] { fService->GranteeResetPassword("ffff", Scrambled("x")); }), "User with id ffff does not exist");
  EXPECT_EQ(MessageOf([&] { fService->GranteeChangePassword("ffff", Scrambled("x"), Scrambled("y")); }),
            "User with id ffff does not exist");
}

TEST_F(GranteeService, TheLanguageOfAnotherGranteeNeedsTheWriteRightOnGrantees) {
  AddUser(kAlice, "alice");
  // One's own language needs no right: MayWrite is still false here.
  fService->GranteeChangeLanguage(kCreator, "de");
  EXPECT_EQ(Stored("LANG", kCreator), "de");
  EXPECT_THROW(fService->GranteeChangeLanguage(kAlice, "fr"), EAccessDenied);
  EXPECT_EQ(Stored("LANG", kAlice), "");
  fCreatorSession->MayWrite = true;
  fService->GranteeChangeLanguage(kAlice, "fr");
  EXPECT_EQ(Stored("LANG", kAlice), "fr");
  // The entry is in the form that the session's CheckRight writes: the right "w" was asked on the
  // grantee class with an ID of 32 F's, not on alice's own ID.
  EXPECT_EQ(fCreatorSession->Checks.back(), std::string(kGranteeClassID) + " FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF w");
  // An identifier of no grantee changes nothing and is no error.
  fService->GranteeChangeLanguage("ffff", "fr");
}

// The setting is a row in SYS$META. The same service object first refuses and then accepts, so the
// setting is not kept from the first login and takes effect without a new service.
TEST_F(GranteeService, TheAnonymousLoginIsOffUntilTheSettingTurnsItOn) {
  EXPECT_TRUE(fService->GranteeLogin("anonymous", Scrambled("anything")).empty());
  fNode->Sql(fNode->System, "insert into SYS$META (NAME, VAL) values ('anonymous-login', 'true')");
  // The password is not looked at: this text is not even in the form a client sends.
  std::vector<TRef<IData>> result = fService->GranteeLogin("anonymous", "not even scrambled");
  // One result instead of the usual two: no list of groups comes with the anonymous grantee.
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(V2Str(result[0]->GetValueByName(0, "ID")), kAnonymousGranteeID);
  EXPECT_EQ(V2Str(result[0]->GetValueByName(0, "LABEL")), "Anonymous");
  // It is never stored.
  EXPECT_EQ(fNode->Count(fNode->System, "select count(*) from SYS$GRANTEE where NAME = 'anonymous'"), 0);
}

}  // namespace

}  // namespace kestrova::test
