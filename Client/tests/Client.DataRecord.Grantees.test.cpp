// Grantees, users and groups with their memberships: the identities (administrator, developer,
// root, anonymous), the columns' representations, the rename rule, the defaults of new grantees,
// what saving and deleting a grantee or a membership sends (and refuses before sending), the
// lists' reads, and the logged user the login loads as a user record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Client.DataClass.h"
#include "Client.DataRecord.Grantees.h"
#include "Common.Exception.h"
#include "Common.Utils.Crypto.h"
#include "DataRecordsTestSupport.h"
#include "GranteesTestSupport.h"
#include "RecordsTestSupport.h"
#include "TestErrorOf.h"

namespace kestrova::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using A = TFakeRecordingSession;

// The member-of reads are counted last, after both administrator checks, so the zero also covers
// those checks: they must answer from the groups that came with the login. The argument of LogIn
// puts the user into the administrators group.
TEST_F(GranteesTest, TheLoginLoadsTheLoggedUserAsAUserRecordWithItsGroups) {
  LogIn(true);
  TSessionUser* logged = fSession->GetLoggedUser();
  ASSERT_NE(logged, nullptr);
  TUser* user = logged->GetUser();
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->GetDataClass(), TRef<IDataClass>(fGranteeClass));
  EXPECT_EQ(user->GetID(), kUserID);
  EXPECT_EQ(user->GetName(), "anna");
  EXPECT_EQ(user->GetLanguage(), "de-DE");
  // The member-of set of the login is the user's member-of list, open without a read.
  TGranteeMembers* groups = user->GranteeMemberOfCreated();
  // GranteeMemberOfCreated hands out the list only if it already exists, whereas
  // GetGranteeMemberOf could open it with a request and hide a login that dropped its groups.
  ASSERT_NE(groups, nullptr);
  EXPECT_TRUE(groups->IsOpened());
  EXPECT_EQ(groups->Count(), 1);
  EXPECT_TRUE(user->IsAdministrator());
  EXPECT_TRUE(logged->IsAdministrator());
  EXPECT_EQ(fGrantees->CountOf("GranteeMemberOfRead"), 0);
}

TEST_F(GranteesTest, WithoutAClassHandedInTheLoggedUserStandsOverTheBuiltInGranteeClass) {
  // This test needs a session of its own: the one from the fixture works over fGranteeClass, and
  // here no class may be supplied.
  auto session = std::make_unique<TProbeSession>(TRef<ISession>(fFake), Reporter());
  // Logged out there is no class list to ask: a grantee list stands over the built-in class.
  const TRef<TGrantees> before = MakeRef<TGrantees>(session.get());
  ASSERT_TRUE(before->GetDataClass());
  EXPECT_EQ(before->GetDataClass()->GetID(), kChickenEggGranteeID);

  // The accepted answer has to be in place before Login is called. It is set once and serves both
  // logins of this test.
  Accept(UserSet(kUserID, "anna"), {TGrantee::kAdministratorsGroupID});
  ASSERT_TRUE(session->Login("node.example", "anna", "pw", "kes.trova.dk", false));
  TUser* user = session->GetLoggedUser()->GetUser();
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->GetDataClass()->GetID(), kChickenEggGranteeID);
  EXPECT_EQ(user->GetDataClass()->GetName(), "SYS$GRANTEE");
  EXPECT_EQ(user->GetID(), kUserID);
  EXPECT_EQ(user->GetName(), "anna");
  EXPECT_TRUE(session->GetLoggedUser()->IsAdministrator());
  // One built-in class a login: the next login makes its own.
  const TRef<IDataClass> first = session->GetLoginGranteeDataClass();
  EXPECT_EQ(first, user->GetDataClass());
  ASSERT_TRUE(session->Login("node.example", "anna", "pw", "kes.trova.dk", false));
  // The counted reference in first keeps the class of the first login alive, so the new class
  // cannot land on the same address and the inequality really means two objects.
  EXPECT_NE(session->GetLoginGranteeDataClass(), first);
}

// Each row pairs a TYP value, a name and group IDs with the four flags expected. TYP "1" is a user
// and "2" a group. Administrator and developer follow from the ID of a group, with letter case
// ignored, or from being ROOT, which grants both without any membership. The administrators group
// gives nothing to a record of type 2. Anonymous depends on the exact lower-case name and applies
// to both types.
TEST_F(GranteesTest, Identities) {
  LogIn();
  struct TCase {
    const char* What;
    std::string Type;
    std::string Name;
    std::vector<std::string> Groups;
    bool Administrator, Developer, Root, Anonymous;
  } cases[] = {
      {"a member of the administrators group",
       "1",
       "eva",
       {TGrantee::kAdministratorsGroupID},
       true,
       false,
       false,
       false},
      {"an administrator in the other letter case",
       "1",
       "eva",
       {"0000000000000000000000000000000a"},
       true,
       false,
       false,
       false},
      {"a member of the developers group", "1", "eva", {TGrantee::kDevelopersGroupID}, false, true, false, false},
      {"ROOT without membership", "1", "ROOT", {}, true, true, true, false},
      {"a group named root", "2", "root", {TGrantee::kAdministratorsGroupID}, false, false, false, false},
      {"a user named Anonymous", "1", "Anonymous", {}, false, false, false, false},
      {"a user named anonymous", "1", "anonymous", {}, false, false, false, true},
      {"a group named anonymous", "2", "anonymous", {}, false, false, false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // Every case uses a TUser object, even those with TYP "2", so the flags have to take the type
    // from the row and not from the C++ class.
    TRef<TUsers> users = Loaded<TUsers>({{kMemberID, c.Type, c.Name}});
    TUser* user = users->GetUser(0);
    ASSERT_NE(user, nullptr);
    // The second load passes the groups as its third argument, which fills the member-of list
    // directly. An empty set counts as a known answer too, so ROOT and the anonymous cases cause
    // no read either.
    user->Load(GranteeRows({{kMemberID, c.Type, c.Name}}), 0, GroupSet(c.Groups));
    EXPECT_EQ(user->IsAdministrator(), c.Administrator);
    EXPECT_EQ(user->IsDeveloper(), c.Developer);
    EXPECT_EQ(user->IsRoot(), c.Root);
    EXPECT_EQ(user->IsAnonymous(), c.Anonymous);
  }
  EXPECT_EQ(fGrantees->CountOf("GranteeMemberOfRead"), 0);
}

TEST_F(GranteesTest, TheAdministratorFlagIsComputedOnceFromTheMemberOfListReadOnFirstUse) {
  LogIn();
  TRef<TUsers> users = Loaded<TUsers>({{kMemberID, "1", "eva"}});
  TUser* user = users->GetUser(0);
  // The group carries the administrators ID but the name "admin". IsAdministrator matches the ID,
  // while IsMemberOf below compares the name and respects its letter case.
  fGrantees->Answers = {GranteeRows({{TGrantee::kAdministratorsGroupID, "2", "admin"}})};
  EXPECT_TRUE(user->IsAdministrator());
  EXPECT_TRUE(user->IsMemberOf("admin"));
  EXPECT_FALSE(user->IsMemberOf("Admin"));
  // The membership goes: the flag stays as computed, and the list is not read again.
  user->GetGranteeMemberOf()->Clear();
  EXPECT_TRUE(user->IsAdministrator());
  // One read serves the first flag, both name checks and the second flag. Code that changes the
  // member-of list of a loaded user must not expect IsAdministrator to follow.
  EXPECT_EQ(fGrantees->CountOf("GranteeMemberOfRead"), 1);
  EXPECT_EQ(fGrantees->LastOf("GranteeMemberOfRead").Args, (std::vector<std::string>{A::Arg(kMemberID), A::Arg("")}));
}

TEST_F(GranteesTest, ColumnsReadBackThroughTheirRepresentations) {
  LogIn();
  // The write right is needed for the SetEnabled calls further down; the reads do without it.
  fGranteeClass->Granted = TRights("w");
  TRef<TGrantees> grantees = Loaded<TGrantees>({});
  struct TCase {
    std::string Enabled;
    bool Expected;
  } enabled[] = {{"T", true}, {"t", true}, {"F", false}, {"f", false}, {"True", true}, {"x", false}, {"", false}};
  TRef<TData> rows = MakeRef<TData>();
  // The data is built by hand with just these four columns, so the column numbers 0 to 3 below
  // follow this order.
  for (const char* f : {"ID", "TYP", "ENABLED", "LOCKPER"}) rows->GetFields()->Add(f);
  for (size_t i = 0; i < std::size(enabled); ++i) {
    rows->SetValue(int32_t(i), 0, Variant(kMemberID));
    // The type is the low byte of the stored number: 0x0102 is 258, and GetGranteeType has to
    // answer 2, not 258.
    rows->SetValue(int32_t(i), 1, Variant(int32_t(0x0102)));
    rows->SetValue(int32_t(i), 2, Variant(enabled[i].Enabled));
    // An empty string in the number column must read as 0 and not raise a conversion error.
    rows->SetValue(int32_t(i), 3, Variant(std::string()));
  }
  grantees->Load(TRef<IData>(rows));
  for (size_t i = 0; i < std::size(enabled); ++i) {
    SCOPED_TRACE(enabled[i].Enabled);
    TGrantee* grantee = grantees->GetGrantee(int32_t(i));
    EXPECT_EQ(grantee->GetEnabled(), enabled[i].Expected);
    EXPECT_EQ(grantee->GetGranteeType(), 2);
    EXPECT_EQ(grantee->GetLockingPeriod(), 0);
  }
  TGrantee* grantee = grantees->GetGrantee(0);
  // Reading accepts several spellings, such as "t" and "True", but writing produces just "T" or
  // "F".
  grantee->SetEnabled(false);
  EXPECT_EQ(V2Str(grantee->GetValueByName("ENABLED")), "F");
  grantee->SetEnabled(true);
  EXPECT_EQ(V2Str(grantee->GetValueByName("ENABLED")), "T");

  // A class without "LANG" answers an empty language, and refuses to set a column it lacks.
  TRef<TFakeDataClass> noLanguage = MakeRef<TFakeDataClass>("SYS$GRANTEE", "Grantee");
  for (const char* f : {"ID", "TYP", "NAME"}) noLanguage->AddField(f);
  TRef<TUsers> users = MakeRef<TUsers>(fSession.get(), TRef<IDataClass>(noLanguage));
  users->Load(GranteeRows({{kMemberID, "1", "eva"}}));
  EXPECT_EQ(users->GetUser(0)->GetLanguage(), "");
  EXPECT_EQ(users->GetUser(0)->GetEmail(), "");
  EXPECT_THROW(users->GetUser(0)->SetEmail("eva@example.org"), EClientError);
}

TEST_F(GranteesTest, OnlyAGranteeAddedInThisSessionCanBeRenamed) {
  LogIn();
  // All three rights are granted, so the refusal below can come only from the rename rule and not
  // from a missing right.
  fGranteeClass->Granted = TRights("c,w,d");
  TRef<TUsers> users = Loaded<TUsers>({{kMemberID, "1", "eva"}});
  TUser* loaded = users->GetUser(0);
  // The exception is caught by hand because its text is checked too; ADD_FAILURE reports the case
  // where SetName returns normally.
  try {
    loaded->SetName("eve");
    ADD_FAILURE() << "renamed";
  } catch (const EAccessDenied& e) {
    EXPECT_EQ(e.Description(), "You cannot change the name of a grantee that alreay exists in the system.");
  }
  EXPECT_EQ(loaded->GetName(), "eva");
  // Setting the name it already has is allowed and leaves no trace: the record stays unmodified
  // and no edit is begun. A caller may therefore write back all fields of a form as long as the
  // name is unchanged.
  loaded->SetName("eva");
  EXPECT_EQ(loaded->GetStatus(), usUnmodified);
  EXPECT_FALSE(loaded->IsEditing());

  TRef<TGrantee> added = users->Add("new", "New");
  // The added record has not been saved yet, so its name is still free. Neither the add nor the
  // rename sends a request.
  added->SetName("newer");
  EXPECT_EQ(added->GetName(), "newer");
  EXPECT_THAT(fGrantees->Calls, IsEmpty());
}

TEST_F(GranteesTest, NewGranteesAreEnabledAndTakeTheDefaultsOnlyWhereNothingIsSet) {
  LogIn();
  TRef<TGrantees> grantees = Loaded<TGrantees>({});
  TRef<TUsers> users = Loaded<TUsers>({});
  TRef<TGroups> groups = Loaded<TGroups>({});

  TRef<TRecord> plain = grantees->Add();
  // Add without arguments returns a plain TRecord reference, so the grantee has to be reached by a
  // cast. This form fills in the name and label itself, while the forms below keep the ones they
  // are given.
  TGrantee* grantee = dynamic_cast<TGrantee*>(plain.get());
  ASSERT_NE(grantee, nullptr);
  EXPECT_EQ(V2Str(grantee->GetValueByName("ENABLED")), "T");
  EXPECT_EQ(grantee->GetName(), "grantee");
  EXPECT_EQ(grantee->GetLabel(), "new grantee");
  EXPECT_EQ(grantee->GetDescription(), "");
  EXPECT_EQ(grantee->GetLockingPeriod(), 0);
  // A general grantee list cannot know the kind and leaves the type at 0. TUsers sets 1 and
  // TGroups sets 2 for the records they add.
  EXPECT_EQ(grantee->GetGranteeType(), 0);

  TRef<TGrantee> user = users->Add("eva", "Eva");
  EXPECT_NE(dynamic_cast<TUser*>(user.get()), nullptr);
  EXPECT_EQ(V2Str(user->GetValueByName("ENABLED")), "T");
  EXPECT_EQ(user->GetName(), "eva");
  EXPECT_EQ(user->GetLabel(), "Eva");
  EXPECT_EQ(user->GetGranteeType(), 1);

  TRef<TGrantee> group = groups->Add("staff", "Staff");
  EXPECT_NE(dynamic_cast<TGroup*>(group.get()), nullptr);
  EXPECT_EQ(group->GetGranteeType(), 2);
  EXPECT_TRUE(group->IsGroup());
  EXPECT_THAT(fGrantees->Calls, IsEmpty());
}

TEST_F(GranteesTest, AddingAGranteeCopiesItsFieldsAndSavesAtOnce) {
  LogIn();
  // The create right alone has to be enough, although the copy writes every field and saves:
  // filling a new record is not an edit that needs "w".
  fGranteeClass->Granted = TRights("c");
  TRef<TUsers> source = Loaded<TUsers>({{kMemberID, "1", "eva", "Eva", "F"}});
  TRef<TUsers> users = Loaded<TUsers>({});
  TLog log;
  TRef<TLogSubscriber> subscriber = MakeRef<TLogSubscriber>(&log, "L");
  // The subscriber implements several event interfaces, so the cast picks the one that is
  // registered. Unsubscribe below has to pass the same one.
  users->Subscribe(TRef<IInterface>(static_cast<IOnRecordAfterChange*>(subscriber.get())), true);
  TRef<TGrantee> added = users->Add(source->GetUser(0));
  EXPECT_EQ(added->GetID(), kMemberID);
  EXPECT_EQ(added->GetName(), "eva");
  // The source row has "F" in its enabled column. The copy must overwrite the "T" that a new
  // grantee starts with, just as it takes over the ID of the source.
  EXPECT_FALSE(added->GetEnabled());
  EXPECT_EQ(added->GetStatus(), usUnmodified);
  EXPECT_EQ(fGrantees->CountOf("GranteeAdd"), 1);
  ASSERT_FALSE(log.empty());
  // Only the last entry is compared, since filling and saving may log earlier events. Saving ends
  // with a change event for the whole record, with -1 in place of a column number.
  EXPECT_EQ(log.back(), "L.OnRecordAfterChange(#" + V2Str(added->GetValueByIndex(0)) + ",-1,)");
  // The list was declared before the log and is destroyed after it, so the subscriber has to leave
  // first or a late event would write through a dangling pointer.
  users->Unsubscribe(TRef<IInterface>(static_cast<IOnRecordAfterChange*>(subscriber.get())));

  EXPECT_EQ(Raised([&] { users->Append(source->GetUser(0)); }),
            "Instead of TUsers.Append(grantee) use TUsers.Add(grantee).");
}

TEST_F(GranteesTest, SavingAndDeletingSendTheGranteeRequests) {
  LogIn();
  fGranteeClass->Granted = TRights("c,w,d");
  TRef<TUsers> users = Loaded<TUsers>({{kMemberID, "1", "eva", "Eva", "T"}});
  TRef<TGrantee> added = users->Add("adam", "Adam");
  added->SetDistinguishedName("cn=adam");
  added->SetDescription("d");
  added->SetOccupation("o");
  added->SetTitle("t");
  added->SetEmail("adam@example.org");
  added->SetLockingPeriod(7);
  added->Save();
  // The arguments are positional: ID, name, label, distinguished name, enabled, type, description,
  // occupation, title, e-mail and locking period. Enabled and the type 1 were not set above; they
  // come from the defaults of TUsers.
  EXPECT_EQ(fGrantees->LastOf("GranteeAdd").Args,
            (std::vector<std::string>{A::Arg(added->GetID()), A::Arg("adam"), A::Arg("Adam"), A::Arg("cn=adam"),
                                      A::Arg(true), A::Arg(uint16_t(1)), A::Arg("d"), A::Arg("o"), A::Arg("t"),
                                      A::Arg("adam@example.org"), A::Arg(int32_t(7))}));
  EXPECT_EQ(added->GetID().size(), 32u);

  // The record is looked up by name because another one was added in the meantime and the position
  // is not what matters here.
  TUser* eva = users->GetByName("eva");
  ASSERT_NE(eva, nullptr);
  fGrantees->Calls.clear();
  eva->Edit();
  eva->Save();  // unmodified: nothing goes
  EXPECT_THAT(fGrantees->Calls, IsEmpty());
  eva->SetLabel("Eva Maria");
  eva->Save();
  // An edit sends the whole record, not just the changed label: unchanged fields go along, unset
  // texts as "" and the unset locking period as 0.
  EXPECT_EQ(fGrantees->LastOf("GranteeEdit").Args,
            (std::vector<std::string>{A::Arg(kMemberID), A::Arg("eva"), A::Arg("Eva Maria"), A::Arg(""), A::Arg(true),
                                      A::Arg(uint16_t(1)), A::Arg(""), A::Arg(""), A::Arg(""), A::Arg(""),
                                      A::Arg(int32_t(0))}));

  fGrantees->Calls.clear();
  eva->Delete();
  EXPECT_THAT(fGrantees->Operations(), ElementsAre("GranteeDelete"));
  EXPECT_EQ(fGrantees->LastOf("GranteeDelete").Args, std::vector<std::string>{A::Arg(kMemberID)});
  // Delete sends its request at once, so nothing is left in the list's count of deleted records
  // waiting for a later save.
  EXPECT_EQ(users->DeletedCount(), 0);
  // A grantee never saved is deleted here alone.
  TRef<TGrantee> unsaved = users->Add("tmp", "Tmp");
  unsaved->Delete();
  EXPECT_EQ(fGrantees->CountOf("GranteeDelete"), 1);
}

// Each case lacks the one right its action needs. The edit case never calls Save, so the setter
// itself has to refuse, before a field changes.
TEST_F(GranteesTest, ARefusedRightSendsNothing) {
  LogIn();
  struct TCase {
    const char* What;
    const char* Granted;
    std::function<void(TUsers&)> Run;
  } cases[] = {
      {"an add without c", "w,d", [](TUsers& u) { u.Add("adam", "Adam")->Save(); }},
      {"an edit without w", "c,d", [](TUsers& u) { u.GetUser(0)->SetLabel("Eva Maria"); }},
      {"a delete without d", "c,w", [](TUsers& u) { u.GetUser(0)->Delete(); }},
      {"a password change without p", "c,w,d", [](TUsers& u) { u.GetUser(0)->ChangePassword("new", "old"); }},
      {"a password reset without p", "c,w,d", [](TUsers& u) { u.GetUser(0)->ResetPassword("new"); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    fGranteeClass->Granted = TRights(c.Granted);
    // Each case gets a freshly loaded list, so an edit or an added record left by one case cannot
    // influence the next.
    TRef<TUsers> users = Loaded<TUsers>({{kMemberID, "1", "eva", "Eva", "T"}});
    fGrantees->Calls.clear();
    EXPECT_THROW(c.Run(*users), EAccessDenied);
    EXPECT_THAT(fGrantees->Calls, IsEmpty());
  }
}

TEST_F(GranteesTest, PasswordsAndLanguageGoToTheSession) {
  LogIn(true);
  TRef<TUsers> users = Loaded<TUsers>({{kMemberID, "1", "eva", "Eva", "T"}});
  TUser* eva = users->GetUser(0);
  // The order is new password first, then the old one, both here and in the request. Each travels
  // in the form CryptPassword gives it, never as the plain text.
  eva->ChangePassword("n3w", "0ld");
  eva->ResetPassword("r3set");
  eva->ChangeLanguage("fr-FR");
  EXPECT_THAT(fGrantees->Operations(),
              ElementsAre("GranteeChangePassword", "GranteeResetPassword", "GranteeChangeLanguage"));
  EXPECT_EQ(fGrantees->LastOf("GranteeChangePassword").Args,
            (std::vector<std::string>{A::Arg(kMemberID), A::Arg(CryptPassword("n3w")), A::Arg(CryptPassword("0ld"))}));
  EXPECT_EQ(fGrantees->LastOf("GranteeResetPassword").Args,
            (std::vector<std::string>{A::Arg(kMemberID), A::Arg(CryptPassword("r3set"))}));
  EXPECT_EQ(fGrantees->LastOf("GranteeChangeLanguage").Args,
            (std::vector<std::string>{A::Arg(kMemberID), A::Arg("fr-FR")}));
  // Changing the language only sends the request. The loaded record keeps its old value, so it has
  // to be read again to show the new one.
  EXPECT_EQ(eva->GetLanguage(), "");
}

TEST_F(GranteesTest, MembershipsSendTheRelationRequestsFromEitherSide) {
  LogIn();
  fGranteeClass->Granted = TRights("c,w,d");
  TRef<TGroups> groups = Loaded<TGroups>({{kGroupID, "2", "staff"}});
  TRef<TUsers> users = Loaded<TUsers>({{kMemberID, "1", "eva"}});
  TGroup* staff = groups->GetGroup(0);
  TUser* eva = users->GetUser(0);

  // The empty answer has to be queued before the list is asked for, because GetGranteeMembers
  // reads at once, as the next check shows.
  fGrantees->Answers = {GranteeRows({})};
  TGranteeMembers* members = staff->GetGranteeMembers();
  EXPECT_EQ(fGrantees->LastOf("GranteeMembersRead").Args, (std::vector<std::string>{A::Arg(kGroupID), A::Arg("")}));
  TRef<TRecord> member = members->Add();
  // The row holds just one end of the relation, here the user. The other end is the ID of the
  // grantee that owns the list.
  Put(member.get(), "ID", Variant(kMemberID));
  Put(member.get(), "TYP", Variant(int32_t(1)));
  member->Save();
  EXPECT_EQ(fGrantees->LastOf("GranteeRelationAdd").Args,
            (std::vector<std::string>{A::Arg(kMemberID), A::Arg(kGroupID)}));

  fGrantees->Answers = {GranteeRows({})};
  TRef<TRecord> group = eva->GetGranteeMemberOf()->Add();
  Put(group.get(), "ID", Variant(kGroupID));
  Put(group.get(), "TYP", Variant(int32_t(2)));
  group->Save();
  // From the user's side the row holds the group, yet the request still names the member first and
  // the group second. The list has to swap the two according to its direction.
  EXPECT_EQ(fGrantees->LastOf("GranteeRelationAdd").Args,
            (std::vector<std::string>{A::Arg(kMemberID), A::Arg(kGroupID)}));
  EXPECT_EQ(fGrantees->CountOf("GranteeRelationAdd"), 2);

  // A saved relation cannot be edited, only deleted.
  member->SetValueByName("LABEL", Variant("changed"));
  // Setting the field succeeds and the refusal comes at Save. The Cancel that follows drops the
  // pending change, so the delete starts from the saved relation.
  EXPECT_EQ(Raised([&] { member->Save(); }), "Cannot edit existing grantee relation. Just delete and add new.");
  member->Cancel();
  fGrantees->Calls.clear();
  member->Delete();
  group->Delete();
  EXPECT_THAT(fGrantees->Operations(), ElementsAre("GranteeRelationDelete", "GranteeRelationDelete"));
  EXPECT_EQ(fGrantees->Calls[0].Args, (std::vector<std::string>{A::Arg(kMemberID), A::Arg(kGroupID)}));
  EXPECT_EQ(fGrantees->Calls[1].Args, (std::vector<std::string>{A::Arg(kMemberID), A::Arg(kGroupID)}));
}

TEST_F(GranteesTest, EveryoneKeepsItsMembersAndItsPlaceInEveryMemberOfList) {
  LogIn(true);
  TRef<TGroups> groups = Loaded<TGroups>({{TGrantee::kEveryoneGroupID, "2", "Everyone"}});
  // Each answer is queued right before the list that consumes it is opened, since both lists send
  // a read of their own.
  fGrantees->Answers = {GranteeRows({{kMemberID, "1", "eva"}})};
  TGranteeMembers* members = groups->GetGroup(0)->GetGranteeMembers();
  TRef<TUsers> users = Loaded<TUsers>({{kMemberID, "1", "eva"}});
  fGrantees->Answers = {GranteeRows({{TGrantee::kEveryoneGroupID, "2", "Everyone"}})};
  TGranteeMembers* memberOf = users->GetUser(0)->GetGranteeMemberOf();
  // Clearing drops those two reads, so the empty call list at the end speaks for the deletes
  // alone.
  fGrantees->Calls.clear();
  struct TCase {
    const char* What;
    TRecord* Record;
    const char* Text;
  } cases[] = {
      {"a member of Everyone", members->Get(0), "You cannot delete members from 'Everyone' group."},
      {"Everyone from a member-of list", memberOf->Get(0), "You cannot delete 'Everyone' group "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // Severity and method are checked besides the text, which EXPECT_THROW could not do. The
    // refusal is a warning raised in BeforeDelete, so the record is still in its list afterwards,
    // even for an administrator.
    try {
      c.Record->Delete();
      ADD_FAILURE() << "deleted";
    } catch (const EClientError& e) {
      EXPECT_EQ(e.Description(), c.Text);
      EXPECT_EQ(e.Severity(), esWarning);
      EXPECT_EQ(e.Method(), "BeforeDelete");
    }
  }
  EXPECT_THAT(fGrantees->Calls, IsEmpty());
  EXPECT_EQ(members->Count(), 1);
  EXPECT_EQ(memberOf->Count(), 1);
}

TEST_F(GranteesTest, ListsReadTheirKindOnceWithoutAnOpenEvent) {
  LogIn();
  // The expected arguments tell the lists apart: all grantees are read without an argument, users
  // with type 1 and groups with type 2.
  struct TCase {
    const char* What;
    TRef<TGrantees> List;
    std::vector<std::string> Args;
  } cases[] = {
      {"grantees", MakeRef<TGrantees>(fSession.get()), {}},
      {"users", MakeRef<TUsers>(fSession.get()), {A::Arg(uint16_t(1))}},
      {"groups", MakeRef<TGroups>(fSession.get()), {A::Arg(uint16_t(2))}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    fGrantees->Calls.clear();
    TLog log;
    TRef<TLogSubscriber> subscriber = MakeRef<TLogSubscriber>(&log, "L");
    c.List->Subscribe(TRef<IInterface>(static_cast<IOnRecordsOpen*>(subscriber.get())), true);
    // Every list gets the same user and group, and even TUsers keeps both rows. The selection by
    // kind rests on the request argument alone; the list does not filter the answer.
    fGrantees->Answers = {GranteeRows({{kMemberID, "1", "eva"}, {kGroupID, "2", "staff"}})};
    c.List->Open();
    // The second call finds the list open and must not read again; the single GranteesRead below
    // proves it.
    c.List->Open();
    EXPECT_THAT(fGrantees->Operations(), ElementsAre("GranteesRead"));
    EXPECT_EQ(fGrantees->LastOf("GranteesRead").Args, c.Args);
    EXPECT_TRUE(c.List->IsOpened());
    EXPECT_EQ(c.List->Count(), 2);
    EXPECT_NE(c.List->GetByName("staff"), nullptr);
    EXPECT_NE(c.List->GetGranteeByID(kGroupID), nullptr);
    EXPECT_EQ(c.List->GetGranteeByID("6000000000000000000000000000000b"), nullptr);
    EXPECT_THAT(log, ::testing::Not(::testing::Contains(::testing::HasSubstr("OnRecordsOpen"))));
    // The list lives on in the table while the log ends with this pass, so the subscriber has to
    // be removed here.
    c.List->Unsubscribe(TRef<IInterface>(static_cast<IOnRecordsOpen*>(subscriber.get())));
  }
}

TEST_F(GranteesTest, RefreshReadsAgainAndAnObjectContextReadsNothing) {
  LogIn();
  TRef<TGroups> groups = MakeRef<TGroups>(fSession.get());
  // One answer is queued for each expected read. The second holds two rows, so a count of 2 after
  // the refresh shows that the old row was replaced, where appending would give 3.
  fGrantees->Answers = {GranteeRows({{kGroupID, "2", "staff"}}),
                        GranteeRows({{kGroupID, "2", "staff"}, {kMemberID, "2", "sales"}})};
  groups->Open();
  groups->Refresh(false);
  EXPECT_EQ(fGrantees->CountOf("GranteesRead"), 2);
  EXPECT_EQ(groups->Count(), 2);

  // With mctxObject the list opens empty without asking for anything, although the group it stands
  // over is a loaded one.
  TRef<TGranteeMembers> objects = MakeRef<TGranteeMembers>(fSession.get(), groups->GetGroup(0), mctxObject);
  fGrantees->Calls.clear();
  objects->Open();
  EXPECT_TRUE(objects->IsOpened());
  EXPECT_EQ(objects->Count(), 0);
  EXPECT_THAT(fGrantees->Calls, IsEmpty());
}

TEST_F(GranteesTest, AssigningTakesOnlyGranteesAndTheirMemberships) {
  LogIn();
  TRef<TUsers> users = Loaded<TUsers>({{kMemberID, "1", "eva"}});
  TUser* eva = users->GetUser(0);
  eva->Load(GranteeRows({{kMemberID, "1", "eva"}}), 0, GroupSet({TGrantee::kAdministratorsGroupID}));
  EXPECT_TRUE(eva->IsAdministrator());
  TRef<TUsers> copies = Loaded<TUsers>({{kOtherUserID, "1", "other"}});
  TUser* copy = copies->GetUser(0);
  // Assign takes over the name of a loaded user although SetName would refuse that, so the rename
  // rule does not stand in its way.
  copy->Assign(eva);
  EXPECT_EQ(copy->GetName(), "eva");
  ASSERT_NE(copy->GranteeMemberOfCreated(), nullptr);
  EXPECT_EQ(copy->GranteeMemberOfCreated()->Count(), 1);
  // The memberships are copied into a list of the copy's own. Sharing the source's list would
  // leave its owner pointing at eva.
  EXPECT_EQ(copy->GranteeMemberOfCreated()->Grantee(), copy);
  EXPECT_TRUE(copy->IsAdministrator());
  EXPECT_EQ(fGrantees->CountOf("GranteeMemberOfRead"), 0);

  // The other list stands over the same grantee class, so the refusal depends on the C++ type and
  // not on the data class. The texts name TGrantees and TGrantee although the targets are TUsers
  // and TUser.
  TRef<TSendingRecords> others = MakeRef<TSendingRecords>(fSession.get(), TRef<IDataClass>(fGranteeClass), TRights());
  EXPECT_EQ(Raised([&] { copies->Assign(others.get()); }), "TSendingRecords cannot be assigned to TGrantees");
  TRef<TRecord> plain = others->Add();
  EXPECT_EQ(Raised([&] { copy->Assign(plain.get()); }), "TSendingRecord cannot be assigned to TGrantee");
}

TEST_F(GranteesTest, AMemberListOutlivingItsGranteeRefusesRatherThanReachingIt) {
  LogIn();
  // With the rights granted, the refusal at the end is due to the lost grantee and not to a
  // missing right.
  fGranteeClass->Granted = TRights("c,w,d");
  TRef<TGranteeMembers> kept;
  TRef<TRecord> member;
  {
    TRef<TGroups> groups = Loaded<TGroups>({{kGroupID, "2", "staff"}});
    fGrantees->Answers = {GranteeRows({{kMemberID, "1", "eva"}})};
    // The list and the member are held by counted references declared outside the block, while the
    // group goes with its list at the closing brace.
    kept = TRef<TGranteeMembers>(groups->GetGroup(0)->GetGranteeMembers());
    member = TRef<TRecord>(kept->Get(0));
  }
  EXPECT_EQ(kept->Grantee(), nullptr);
  fGrantees->Calls.clear();
  // The delete request would need the ID of the group, which is gone. The list has to notice its
  // cleared owner and raise before anything is sent.
  EXPECT_THROW(member->Delete(), EClientError);
  EXPECT_THAT(fGrantees->Calls, IsEmpty());
}

}  // namespace
}  // namespace kestrova::test
