// Client.Grantees.Node.test.cpp - grantees and remarks against a real node (kestrova.server in a
// private root on a loopback port, on the embedded SQLite or, with --driver=postgres, on a
// throwaway PostgreSQL cluster), through the socket session and TSession, the grantee records over
// the classes the session finds itself:
// - the logged user stands over the built-in grantee class, the grantee lists and new grantees over
//   the node's "SYS$GRANTEE" once the class list is loaded, and over the built-in class before;
// - an administrator adds a user and a group through the lists, and a second session reads them
//   back among the grantees, the users and the groups;
// - an administrator makes the user a member of the group; a second session's fresh lists show the
//   membership from both sides; the relation is deleted again and a third session sees none;
// - a plain user's session reads the class list and the grantees, as every client needs, with no
//   grant of its own;
// - a plain user's grantee add is refused by the node: the error is the node's and the record
//   stays new;
// - two remarks added to a record read back newest first; one is deleted by its date and only it
//   is gone, the date round-tripping to the millisecond.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "Client.DataClass.h"
#include "Client.DataRecord.Grantees.h"
#include "Client.DataRecords.h"
#include "Client.Remark.h"
#include "ClientNode.h"
#include "Common.ClassFields.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Types.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"

namespace kestrova::test {
namespace {

using GranteesNode = ClientNodeTest;

//! The names of a membership list's grantees but 'Everyone', which every user belongs to.
std::vector<std::string> Names(TGranteeMembers* list) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < list->Count(); ++i)
    if (!IsGuidEqual(list->GetGrantee(i)->GetID(), TGrantee::kEveryoneGroupID))
      names.push_back(list->GetGrantee(i)->GetName());
  return names;
}

TEST_F(GranteesNode, AnAdministratorReadsGranteesUsersAndGroups) {
  TSession& root = LogIn();
  const std::string userName = Unique("ks-reader"), groupName = Unique("ks-readers");
  TRef<TGrantee> added = root.GetUsers()->Add(userName, "Reader");
  added->SetEmail("reader@example.org");
  added->Save();
  TRef<TGrantee> group = root.GetGroups()->Add(groupName, "Readers");
  group->Save();

  TSession& second = LogIn();
  TRef<TUsers> users = second.GetUsers();
  TRef<TGroups> groups = second.GetGroups();
  TRef<TGrantees> grantees = second.GetGrantees();

  TUser* rootUser = users->GetByName("root");
  ASSERT_NE(rootUser, nullptr);
  EXPECT_TRUE(rootUser->IsRoot());
  EXPECT_TRUE(rootUser->IsAdministrator());
  TUser* reader = users->GetByName(userName);
  ASSERT_NE(reader, nullptr) << "users: " << users->Count();
  EXPECT_TRUE(IsGuidEqual(reader->GetID(), added->GetID()));
  EXPECT_EQ(reader->GetLabel(), "Reader");
  EXPECT_EQ(reader->GetEmail(), "reader@example.org");
  EXPECT_TRUE(reader->GetEnabled());
  EXPECT_TRUE(reader->IsUser());
  EXPECT_FALSE(reader->IsAdministrator());
  EXPECT_EQ(groups->GetByName(userName), nullptr);

  TGroup* readers = groups->GetByName(groupName);
  ASSERT_NE(readers, nullptr) << "groups: " << groups->Count();
  EXPECT_EQ(readers->GetLabel(), "Readers");
  EXPECT_TRUE(readers->IsGroup());
  EXPECT_EQ(users->GetByName(groupName), nullptr);
  ASSERT_NE(groups->GetGranteeByID(TGrantee::kAdministratorsGroupID), nullptr);
  EXPECT_FALSE(groups->GetGranteeByID(TGrantee::kAdministratorsGroupID)->IsAdministrator());
  EXPECT_NE(groups->GetGranteeByID(TGrantee::kEveryoneGroupID), nullptr);

  // The grantees are the users and the groups, each once.
  EXPECT_EQ(grantees->Count(), users->Count() + groups->Count());
  for (TGrantees* list : {static_cast<TGrantees*>(users.get()), static_cast<TGrantees*>(groups.get())})
    for (int32_t i = 0; i < list->Count(); ++i)
      EXPECT_NE(grantees->GetGranteeByID(list->GetGrantee(i)->GetID()), nullptr) << list->GetGrantee(i)->GetName();
}

TEST_F(GranteesNode, ASessionStandsItsGranteesOverTheStoredClassAndItsLoggedUserOverTheBuiltInOne) {
  // Nothing handed in: the session finds its grantee classes itself, as a client's does.
  TSession& root = LogIn();
  TUser* logged = root.GetLoggedUser()->GetUser();
  ASSERT_NE(logged, nullptr);
  EXPECT_EQ(logged->GetDataClass(), root.GetLoginGranteeDataClass());
  EXPECT_TRUE(IsGuidEqual(logged->GetDataClass()->GetID(), kChickenEggGranteeID));
  EXPECT_TRUE(logged->IsRoot());
  EXPECT_TRUE(root.GetLoggedUser()->IsAdministrator());

  // Before the class list is loaded a user list does not load it: it takes the built-in class.
  TSession& early = LogIn();
  EXPECT_EQ(early.GetUsers()->GetDataClass(), early.GetLoginGranteeDataClass());
  EXPECT_NE(early.GetUsers()->GetByName("root"), nullptr);

  const TRef<IDataClass> stored = root.GetDataClasses()->GetByName("SYS$GRANTEE");
  ASSERT_TRUE(stored) << "the node lists no SYS$GRANTEE";
  for (TGrantees* list : {static_cast<TGrantees*>(root.GetUsers().get()),
                          static_cast<TGrantees*>(root.GetGroups().get()), root.GetGrantees().get()}) {
    EXPECT_EQ(list->GetDataClass(), stored);
    EXPECT_NE(list->Count(), 0);
  }
  EXPECT_NE(root.GetUsers()->GetByName("root"), nullptr);
  const TRef<TUser> made = MakeRef<TUser>(&root);
  EXPECT_EQ(made->GetDataClass(), stored);
}

TEST_F(GranteesNode, AMembershipAddedIsSeenByAFreshSessionAndDeletedAgain) {
  TSession& root = LogIn();
  const std::string userName = Unique("ks-member"), groupName = Unique("ks-team");
  TRef<TGrantee> user = root.GetUsers()->Add(userName, "Member");
  user->Save();
  TRef<TGrantee> group = root.GetGroups()->Add(groupName, "Team");
  group->Save();
  TRef<TRecord> member = group->GetGranteeMembers()->Add();
  member->SetValueByName("ID", Variant(user->GetID()));
  member->SetValueByName("TYP", Variant(int32_t(1)));
  member->Save();

  TSession& second = LogIn();
  TUser* seen = second.GetUsers()->GetByName(userName);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(Names(seen->GetGranteeMemberOf()), std::vector<std::string>{groupName});
  EXPECT_TRUE(seen->IsMemberOf(groupName));
  TGroup* team = second.GetGroups()->GetByName(groupName);
  ASSERT_NE(team, nullptr);
  EXPECT_EQ(Names(team->GetGranteeMembers()), std::vector<std::string>{userName});

  // The relation deleted from the group's side is gone from both sides for the next session.
  member->Delete();
  TSession& third = LogIn();
  TUser* again = third.GetUsers()->GetByName(userName);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(Names(again->GetGranteeMemberOf()).empty());
  EXPECT_FALSE(again->IsMemberOf(groupName));
  EXPECT_TRUE(Names(third.GetGroups()->GetByName(groupName)->GetGranteeMembers()).empty());
}

TEST_F(GranteesNode, APlainUsersSessionReadsTheClassListAndTheGranteesWithoutAGrant) {
  TSession& root = LogIn();
  const std::string plainName = Unique("ks-newcomer");
  AddUser(root, plainName, "newcomer secret");
  TSession& plain = LogIn(plainName, "newcomer secret");
  TRef<IDataClasses> classes = plain.GetDataClasses();
  ASSERT_TRUE(classes);
  for (const char* name : {"SYS$CLASS", "SYS$DATA", "SYS$GRANTEE", "SYS$APP"})
    EXPECT_TRUE(classes->GetByName(name)) << name << " is not in the class list of " << classes->Count();
  TUser* rootUser = plain.GetUsers()->GetByName("root");
  ASSERT_NE(rootUser, nullptr);
  EXPECT_EQ(rootUser->GetLabel(), "Root");
  EXPECT_NE(plain.GetUsers()->GetByName(plainName), nullptr);
  EXPECT_NE(plain.GetGroups()->GetGranteeByID(TGrantee::kEveryoneGroupID), nullptr);
  EXPECT_EQ(plain.GetGrantees()->Count(), plain.GetUsers()->Count() + plain.GetGroups()->Count());
}

TEST_F(GranteesNode, APlainUsersGranteeAddIsRefusedByTheClientAndTheNodeAndStaysNew) {
  TSession& root = LogIn();
  const std::string plainName = Unique("ks-plain"), intruder = Unique("ks-intruder");
  AddUser(root, plainName, "plain secret");
  TRef<TClientSession> connection;
  TSession& plain = LogIn(plainName, "plain secret", &connection);
  // The client refuses what the user's rights on the grantee class do not grant, before anything
  // is sent; posted past the client, the node refuses it too.
  TRef<TUsers> users = MakeRef<TUsers>(&plain);
  TRef<TGrantee> added = users->Add(intruder, "Intruder");
  try {
    added->Save();
    ADD_FAILURE() << "the client sent a plain user's grantee add";
  } catch (const EAccessDenied& e) {
    EXPECT_EQ(e.Class_(), "TUser") << e.Description();
  }
  EXPECT_TRUE(added->IsNew());
  try {
    connection->GranteeAdd(NewGuid(), intruder, "Intruder", "", true, 1, "", "", "", "", 0);
    ADD_FAILURE() << "the node took a plain user's grantee add";
  } catch (const EAccessDenied& e) {
    EXPECT_EQ(e.Class_(), "TServerSession") << e.Description();
  }
  EXPECT_EQ(LogIn().GetUsers()->GetByName(intruder), nullptr);
}

TEST_F(GranteesNode, RemarksReadNewestFirstAndADeleteByDateTakesOnlyItsRemark) {
  TSession& root = LogIn();
  const std::string className = Unique("KS_REMARKED");
  TClassDefinition definition;
  TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
  AddClass(root, className, 0, definition);
  const std::string recordID = AddRecord(root, ClassNamed(root, className), {{"TITLE", Variant(std::string("noted"))}});
  TRef<TDataRecords> records = Records(root, className);
  TRef<TDataRecord> record(records->GetByID(Variant(recordID)));
  ASSERT_TRUE(record);

  TRef<TRemarks> remarks = MakeRef<TRemarks>(&root, record.get());
  remarks->Open();
  std::vector<TRef<TRemark>> written;
  for (const char* text : {"the first word", "the last word"}) {
    // Dates a few milliseconds apart, so that newest first is one order.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    written.push_back(TRef<TRemark>(dynamic_cast<TRemark*>(remarks->Add().get())));
    written.back()->SetRemarkAsText(text);
    written.back()->Save();
  }

  // What another session reads: one list per read of the record.
  auto read = [&](TSession& session) {
    TRef<TDataRecords> list = Records(session, className);
    TDataRecord* found = list->GetByID(Variant(recordID));
    EXPECT_NE(found, nullptr);
    TRef<TRemarks> fresh = MakeRef<TRemarks>(&session, found);
    fresh->Open();
    return std::make_pair(list, fresh);
  };
  const auto milliseconds = [](TDateTime date) { return std::llround(date * 86400000.0); };
  TSession& second = LogIn();
  auto [list, fresh] = read(second);
  ASSERT_EQ(fresh->Count(), 2);
  for (int32_t i = 0; i < 2; ++i) {
    const TRef<TRemark>& expected = written[static_cast<size_t>(1 - i)];
    EXPECT_EQ(fresh->GetRemark(i)->GetRemarkAsText(), expected->GetRemarkAsText()) << i;
    EXPECT_EQ(milliseconds(fresh->GetRemark(i)->GetRemarkDate()), milliseconds(expected->GetRemarkDate())) << i;
    // The author of a loaded remark comes from the reading session's user list.
    TRef<IGrantee> author = fresh->GetRemark(i)->GetCreator();
    ASSERT_TRUE(author) << i;
    EXPECT_TRUE(SameText(author->GetName(), "root")) << author->GetName();
    EXPECT_TRUE(IsGuidEqual(author->GetID(), root.GetLoggedUser()->GetID()));
  }

  // The older one deleted by its date; the newer one stays.
  fresh->GetRemark(1)->Delete();
  auto [afterList, after] = read(LogIn());
  ASSERT_EQ(after->Count(), 1);
  EXPECT_EQ(after->GetRemark(0)->GetRemarkAsText(), "the last word");
  EXPECT_EQ(milliseconds(after->GetRemark(0)->GetRemarkDate()), milliseconds(written[1]->GetRemarkDate()));
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_grantees"); }
