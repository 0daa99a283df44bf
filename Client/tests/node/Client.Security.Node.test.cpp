// Client.Security.Node.test.cpp - record security of the client (client::TSecurity) against a
// real node (kestrova.server in a private root on a loopback port, on the embedded SQLite or,
// with --driver=postgres, on a throwaway PostgreSQL cluster), tried as new users would on a class
// with record security:
// - root gives a plain user "m" on one record; her grant of "w" to a second user reaches the node
//   with RightsOnObjectGrant: his session reads the text back, edits the record and is refused
//   its delete;
// - her revocation reaches the node too: his next edit is refused and the record is gone from
//   what he reads;
// - a third user without "m" is refused by the client before anything is sent, and the same
//   grant posted straight through the connection is refused by the node, whose stored text stays;
// - each plain user reads only the records the node lets her see.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ClientNode.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"

namespace kestrova::test {
namespace {

//! One plain user of a test: her name (her password is the name and " secret"), her id, and her
//! session and its connection once she logged in.
struct TPlainUser {
  std::string Name;
  std::string ID;
  TSession* Session = nullptr;
  TRef<TClientSession> Connection;
};

class SecurityNode : public ClientNodeTest {
protected:
  void SetUp() override {
    ClientNodeTest::SetUp();
    fRoot = &LogIn();
    fClassName = Unique("KS_SECURED");
    TClassDefinition definition;
    TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
    fClass = AddClass(*fRoot, fClassName, TDataClass::kSecurity, definition);
    for (const char* title : {"first", "second"})
      fRecords.push_back(AddRecord(*fRoot, TRef<IDataClass>(fClass.get()), {{"TITLE", Variant(std::string(title))}}));
  }

  //! A user root adds.
  TPlainUser User(const std::string& base) {
    TPlainUser user;
    user.Name = Unique(base);
    user.ID = AddUser(*fRoot, user.Name, user.Name + " secret");
    return user;
  }
  //! Her session of her own, with its connection.
  void LogInAs(TPlainUser& user) { user.Session = &LogIn(user.Name, user.Name + " secret", &user.Connection); }

  //! The user as a grantee record of the session.
  static TRef<TUser> Grantee(TSession& session, const TPlainUser& user) {
    return ClientNodeTest::Grantee(session, user.ID, user.Name);
  }

  //! Root lets the users read the class list and the test class (the records' own texts decide
  //! what they may do with its records).
  void LetRead(const std::vector<const TPlainUser*>& users) {
    std::vector<std::pair<std::string, std::string>> named;
    for (const TPlainUser* user : users) named.emplace_back(user->ID, user->Name);
    ClientNodeTest::LetRead({"SYS$CLASS", fClassName}, named);
  }

  //! The text the node stores for the record.
  std::string StoredAcl(const std::string& id) {
    TRef<TParameters> params = MakeRef<TParameters>();
    params->Add("I", Variant(id));
    TRef<IData> rows = Sql(*fRoot, "select ACL from SYS$ACL where ID = :I", TRef<IParameters>(params.get()));
    return rows && rows->GetRecordsCount() > 0 ? V2Str(rows->GetValue(0, 0)) : std::string("(none)");
  }

  //! The identifiers of the class's records the session reads.
  std::vector<std::string> Seen(TSession& session) {
    TRef<TDataRecords> records = Records(session, fClassName);
    std::vector<std::string> ids;
    for (int32_t i = 0; i < records->Count(); ++i) ids.push_back(records->Get<TDataRecord>(i)->GetID());
    return ids;
  }

  //! The record of that identifier in a fresh read of the session, kept until the test ends.
  TDataRecord* Read(TSession& session, const std::string& id) {
    fLists.push_back(Records(session, fClassName));
    return fLists.back()->GetByID(Variant(id));
  }

  //! Root gives the user those rights on the record through the client.
  void RootGrants(const TPlainUser& user, const std::string& id, const TRights& allow) {
    TDataRecord* record = Read(*fRoot, id);
    ASSERT_NE(record, nullptr);
    Security(*fRoot, *record)->GrantRights(TRef<IGrantee>(Grantee(*fRoot, user).get()), allow, TRights::None);
  }

  void TearDown() override {
    fLists.clear();
    fClass = nullptr;
    ClientNodeTest::TearDown();
  }

  TSession* fRoot = nullptr;
  std::string fClassName;
  TRef<TDataClass> fClass;
  std::vector<std::string> fRecords;
  std::vector<TRef<TDataRecords>> fLists;
};

TRef<IParameters> Title(const std::string& text) {
  TRef<TParameters> values = MakeRef<TParameters>();
  values->Add("TITLE", Variant(text));
  return TRef<IParameters>(values.get());
}

TEST_F(SecurityNode, AGrantReachesTheNodeAndARevocationTakesItBack) {
  TPlainUser anna = User("ks-anna"), ben = User("ks-ben");
  LetRead({&anna, &ben});
  const std::string id = fRecords[0];
  RootGrants(anna, id, "m");
  EXPECT_EQ(StoredAcl(id), anna.Name + ":m");
  LogInAs(anna);
  LogInAs(ben);

  // Her grant is the record's new text on the node, which his session reads back.
  TDataRecord* hers = Read(*anna.Session, id);
  ASSERT_NE(hers, nullptr);
  EXPECT_EQ(hers->GetAcl(), anna.Name + ":m");
  auto security = Security(*anna.Session, *hers);
  security->GrantRights(TRef<IGrantee>(Grantee(*anna.Session, ben).get()), "w", TRights::None);
  const std::string granted = anna.Name + ":m;" + ben.Name + ":w";
  EXPECT_EQ(hers->GetAcl(), granted);
  EXPECT_EQ(StoredAcl(id), granted);
  TDataRecord* his = Read(*ben.Session, id);
  ASSERT_NE(his, nullptr);
  EXPECT_EQ(his->GetAcl(), granted);
  auto read = Security(*ben.Session, *his);
  EXPECT_TRUE(read->CheckRight("w"));
  EXPECT_FALSE(read->CheckRight("d"));

  // He edits the record, and the node refuses his delete.
  ben.Session->RecordEdit(nullptr, TRef<IDataClass>(fClass.get()), id, Title("edited by ben"), false, nullptr);
  EXPECT_THROW(ben.Session->RecordDelete(nullptr, TRef<IDataClass>(fClass.get()), id, false, nullptr), EAccessDenied);
  EXPECT_EQ(Seen(*ben.Session), std::vector<std::string>{id});

  // Revoked, his next edit is refused and he no longer reads the record.
  security->RevokeRights(TRef<IGrantee>(Grantee(*anna.Session, ben).get()));
  EXPECT_EQ(hers->GetAcl(), anna.Name + ":m");
  EXPECT_EQ(StoredAcl(id), anna.Name + ":m");
  EXPECT_THROW(ben.Session->RecordEdit(nullptr, TRef<IDataClass>(fClass.get()), id, Title("again"), false, nullptr),
               EAccessDenied);
  EXPECT_TRUE(Seen(*ben.Session).empty());
  TDataRecord* after = Read(*fRoot, id);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(V2Str(after->GetValueByName("TITLE")), "edited by ben");
}

TEST_F(SecurityNode, WithoutManageTheClientAndTheNodeRefuseAndTheTextStays) {
  TPlainUser carl = User("ks-carl"), dora = User("ks-dora");
  LetRead({&carl});
  const std::string id = fRecords[0];
  RootGrants(carl, id, "w");
  const std::string stored = StoredAcl(id);
  EXPECT_EQ(stored, carl.Name + ":w");
  LogInAs(carl);

  TDataRecord* record = Read(*carl.Session, id);
  ASSERT_NE(record, nullptr);
  auto security = Security(*carl.Session, *record);
  TRef<IGrantee> target(Grantee(*carl.Session, dora).get());
  // The client refuses before the text changes or anything is sent.
  EXPECT_THROW(security->GrantRights(target, "w,m", TRights::None), EAccessDenied);
  EXPECT_THROW(security->RevokeRights(TRef<IGrantee>(Grantee(*carl.Session, carl).get())), EAccessDenied);
  EXPECT_EQ(record->GetAcl(), stored);
  // Posted straight through the connection, the node refuses it.
  try {
    carl.Connection->RightsOnObjectGrant(TRef<IDataClass>(fClass.get()), id, carl.ID, carl.Name + ":w,m");
    ADD_FAILURE() << "the node took a grant without \"m\"";
  } catch (const EAccessDenied& e) {
    EXPECT_EQ(e.Class_(), "TServerSession") << e.Description();
  }
  EXPECT_THROW(carl.Connection->RightsOnObjectRevoke(TRef<IDataClass>(fClass.get()), id, carl.ID, ""), EAccessDenied);
  EXPECT_EQ(StoredAcl(id), stored);
}

TEST_F(SecurityNode, APlainUserReadsOnlyWhatTheNodeLetsHerSee) {
  TPlainUser eva = User("ks-eva"), finn = User("ks-finn");
  LetRead({&eva, &finn});
  RootGrants(eva, fRecords[0], "w");
  RootGrants(finn, fRecords[1], "w");
  LogInAs(eva);
  LogInAs(finn);
  EXPECT_EQ(Seen(*eva.Session), std::vector<std::string>{fRecords[0]});
  EXPECT_EQ(Seen(*finn.Session), std::vector<std::string>{fRecords[1]});
  // Asking to skip row security widens nothing for a plain user.
  TRef<TDataRecords> unsecured = MakeRef<TDataRecords>(eva.Session, ClassNamed(*eva.Session, fClassName), false);
  unsecured->SetDisableSecurity(true);
  unsecured->Open();
  ASSERT_EQ(unsecured->Count(), 1);
  EXPECT_EQ(unsecured->Get<TDataRecord>(0)->GetID(), fRecords[0]);
  // Root, an administrator, reads both.
  std::vector<std::string> all = Seen(*fRoot);
  std::sort(all.begin(), all.end());
  std::vector<std::string> expected = fRecords;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_security"); }
