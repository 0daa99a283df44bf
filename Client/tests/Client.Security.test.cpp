// Tests of the client's record security: the ACL text grants and revocations write, what reaches
// the node, and the refusals that change nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Client.Security.h"
#include "Common.ClassFields.h"
#include "FakeDataClass.h"
#include "GranteesTestSupport.h"

namespace kestrova::test {
namespace {

using TCall = TFakeRecordingSession::TCall;
using S = TFakeRecordingSession;

constexpr const char* kRecordID = "0000000000000000000000000000B001";

//! A record with an identifier only, as the security of any record sees it.
class TAclRecord : public TRecord {
public:
  TAclRecord(TSessionBase* session, TClassFields* fields) : TRecord(session, fields, nullptr) {}
  TRef<TRecord> CreateRecord() override { return MakeRef<TAclRecord>(GetSession(), GetFields()); }
  std::string ObjectType() override { return "DATA"; }
  std::string KeyField() override { return "ID"; }
};

class ClientSecurityTest : public GranteesTest {
protected:
  void SetUp() override {
    GranteesTest::SetUp();
    LogIn();
    fFields = TRef<TClassFields>(new TClassFields("ORDERS", true));
    TFakeDataClass::AddField(*fFields, "ID", TDataClassField::DataType::dtFixString);
    fRights = MakeRef<TRightInfos>();
    fRights->Add("Full Access", "Full", TRights("c,w,d,m"));
    for (const char* code : {"c", "w", "d"}) fRights->Add(std::string("Right ") + code, code);
    fRights->Add("Manage rights", "m");
    fClass = MakeRef<TFakeDataClass>("ORDERS", "Orders");
    fClass->JSName = "Orders";
    fClass->ID = "C0000000000000000000000000000001";
    fManager = MakeRef<TFakeGrantee>(kUserID, "anna");
    fX = MakeRef<TFakeGrantee>("0000000000000000000000000000000X", "x");
  }
  void TearDown() override {
    fSecurity.reset();
    fRecord = nullptr;
    GranteesTest::TearDown();
  }

  //! A saved record (or a new one) with that ACL and its security evaluated for grantee.
  client::TSecurity& Secure(const std::string& acl, bool saved = true, TRef<IGrantee> grantee = nullptr) {
    fRecord = MakeRef<TAclRecord>(fSession.get(), fFields.get());
    fRecord->InternalSetValueByIndex(0, Variant(std::string(kRecordID)), false);
    fRecord->SetAcl(acl);
    if (saved) fRecord->InternalSetStatus(usUnmodified);
    fSecurity = std::make_unique<client::TSecurity>(fSession.get(), fClass.get(), nullptr, fRights.get(), 0,
                                                    fRecord.get(), grantee ? grantee : TRef<IGrantee>(fManager.get()));
    fSecurity->Load();
    return *fSecurity;
  }
  std::vector<std::string> RightsCalls() const {
    std::vector<std::string> names;
    for (const std::string& op : fGrantees->Operations())
      if (op.rfind("Rights", 0) == 0 || op.rfind("Grantee", 0) == 0) names.push_back(op);
    return names;
  }
  std::vector<std::string> ObjectArgs(const std::string& acl, const TRef<IGrantee>& grantee) const {
    return {S::Arg(TRef<IDataClass>(fClass.get())), S::Arg(kRecordID), S::Arg(grantee->GetID()), S::Arg(acl)};
  }

  TRef<TClassFields> fFields;
  TRef<TRightInfos> fRights;
  TRef<TFakeDataClass> fClass;
  TRef<TFakeGrantee> fManager;
  TRef<TFakeGrantee> fX;
  TRef<TAclRecord> fRecord;
  std::unique_ptr<client::TSecurity> fSecurity;
};

// A grant writes the grantee's entry (denied codes behind "-", groups condensing their members)
// and sends the record's new text to the node.
TEST_F(ClientSecurityTest, GrantWritesTheEntryAndSendsTheText) {
  struct TCase {
    TRights Allow, Deny;
    std::string Acl;
  };
  const std::vector<TCase> cases = {
      {"c,w", "d", "anna:m;x:c,w,-d"},
      {"", "d", "anna:m;x:-d"},
      {"", "", "anna:m;x:"},
      {"Full,c,w", "", "anna:m;x:Full"},
      {"c", "d,w", "anna:m;x:c,-d,-w"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Acl);
    fGrantees->Calls.clear();
    Secure("anna:m").GrantRights(TRef<IGrantee>(fX.get()), c.Allow, c.Deny);
    EXPECT_EQ(fRecord->GetAcl(), c.Acl);
    EXPECT_EQ(RightsCalls(), std::vector<std::string>{"RightsOnObjectGrant"});
    EXPECT_EQ(fGrantees->LastOf("RightsOnObjectGrant").Args, ObjectArgs(c.Acl, TRef<IGrantee>(fX.get())));
  }
  // Read back: x now holds what was granted.
  Secure("anna:m").GrantRights(TRef<IGrantee>(fX.get()), "c,w", "d");
  EXPECT_EQ(fSecurity->EffectiveRights(TRef<IGrantee>(fX.get())), TRights("c,w"));
}

TEST_F(ClientSecurityTest, GrantAgainReplacesTheEntryInItsPlace) {
  Secure("a:c;x:w;anna:m;b:d").GrantRights(TRef<IGrantee>(fX.get()), "d", "c");
  EXPECT_EQ(fRecord->GetAcl(), "a:c;x:d,-c;anna:m;b:d");
}

TEST_F(ClientSecurityTest, RevokeDropsTheEntryAndStillAsksTheNodeWithoutOne) {
  Secure("a:c;x:w;anna:m;b:d").RevokeRights(TRef<IGrantee>(fX.get()));
  EXPECT_EQ(fRecord->GetAcl(), "a:c;anna:m;b:d");
  EXPECT_EQ(fGrantees->LastOf("RightsOnObjectRevoke").Args, ObjectArgs("a:c;anna:m;b:d", TRef<IGrantee>(fX.get())));

  fGrantees->Calls.clear();
  Secure("anna:m;b:d").RevokeRights(TRef<IGrantee>(fX.get()));
  EXPECT_EQ(fRecord->GetAcl(), "anna:m;b:d");
  EXPECT_EQ(RightsCalls(), std::vector<std::string>{"RightsOnObjectRevoke"});
}

// The revoked rights are read back at once, not kept as effective.
TEST_F(ClientSecurityTest, RevokedRightsNoLongerCount) {
  client::TSecurity& security = Secure("x:m,w", true, TRef<IGrantee>(fX.get()));
  EXPECT_TRUE(security.CheckRight("w"));
  security.RevokeRights(TRef<IGrantee>(fX.get()));
  EXPECT_FALSE(security.CheckRight("w"));
  EXPECT_FALSE(security.CheckRight("m"));
}

// A new record's list travels with its add: neither a grant nor a revocation is sent, and every
// grantee holds the maximum rights on it.
TEST_F(ClientSecurityTest, ANewRecordSendsNothingAndGrantsTheMaximumRights) {
  client::TSecurity& security = Secure("anna:m;x:-c", false);
  EXPECT_EQ(security.EffectiveRights(TRef<IGrantee>(fX.get())), TRights("c,w,d,m"));
  EXPECT_EQ(security.EffectiveRights(TRef<IGrantee>(fManager.get())), TRights("c,w,d,m"));
  security.GrantRights(TRef<IGrantee>(fX.get()), "w", "");
  EXPECT_EQ(fRecord->GetAcl(), "anna:m;x:w");
  security.RevokeRights(TRef<IGrantee>(fX.get()));
  EXPECT_EQ(fRecord->GetAcl(), "anna:m");
  EXPECT_TRUE(RightsCalls().empty());
}

// Without "m" a grant, a revocation and a save are refused before anything changes.
TEST_F(ClientSecurityTest, WithoutManageEverythingIsRefusedAndNothingChanges) {
  client::TSecurity& security = Secure("anna:w;x:c");
  const auto refused = [&](const std::function<void()>& call) {
    try {
      call();
      ADD_FAILURE() << "no EAccessDenied";
    } catch (const EAccessDenied& e) {
      EXPECT_NE(std::string(e.what()).find("Manage rights"), std::string::npos) << e.what();
    }
    EXPECT_EQ(fRecord->GetAcl(), "anna:w;x:c");
  };
  refused([&] { security.GrantRights(TRef<IGrantee>(fX.get()), "w", ""); });
  refused([&] { security.RevokeRights(TRef<IGrantee>(fX.get())); });
  refused([&] { security.Save(); });
  EXPECT_TRUE(RightsCalls().empty());
  EXPECT_EQ(security.EffectiveRights(TRef<IGrantee>(fX.get())), TRights("c"));
}

TEST_F(ClientSecurityTest, UndefinedGranteesAndNamesTheTextCannotHoldAreRefused) {
  client::TSecurity& security = Secure("anna:m");
  const auto messageOf = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "none";
  };
  EXPECT_NE(messageOf([&] { security.GrantRights(nullptr, "w", ""); }).find("Cannot grantRights() to undefined grantee!"),
            std::string::npos);
  EXPECT_NE(messageOf([&] { security.RevokeRights(nullptr); }).find("Cannot revokeRights() to undefined grantee!"),
            std::string::npos);
  for (const char* name : {"x;Everyone", "a:b", "a,b", "-x"}) {
    SCOPED_TRACE(name);
    TRef<TFakeGrantee> odd = MakeRef<TFakeGrantee>("0000000000000000000000000000000Y", name);
    EXPECT_THROW(security.GrantRights(TRef<IGrantee>(odd.get()), "w", ""), EClientError);
    EXPECT_THROW(security.RevokeRights(TRef<IGrantee>(odd.get())), EClientError);
    EXPECT_THROW(CheckAclGranteeName(name), EClientError);
  }
  EXPECT_EQ(fRecord->GetAcl(), "anna:m");
  EXPECT_TRUE(RightsCalls().empty());
  for (const char* name : {"x", "Everyone", "anna.b@example.org", "x-y", "Jörg Müller"})
    EXPECT_NO_THROW(CheckAclGranteeName(name)) << name;
}

// A grantee that the session's cached user list lacks (made by another session after the list was
// read) joins that list on the client only: one rights request, no grantee request.
TEST_F(ClientSecurityTest, AGranteeMissingFromTheCachedListIsNeverCreatedOnTheNode) {
  TRef<TUsers> cached = Loaded<TUsers>({{kUserID, "1", "anna"}});
  fSession->SetCached(TSessionCache::Users, TRef<TInterfacedObject>(cached.get()));
  TRef<TUsers> elsewhere = Loaded<TUsers>({{kMemberID, "1", "bert", "Bert"}});
  TRef<IGrantee> bert(elsewhere->GetByName("bert"));
  ASSERT_TRUE(bert);
  fGrantees->Calls.clear();
  Secure("anna:m").GrantRights(bert, "w", "");
  EXPECT_EQ(RightsCalls(), std::vector<std::string>{"RightsOnObjectGrant"});
  EXPECT_EQ(fGrantees->Calls.size(), 1u);
  TUser* kept = cached->GetByName("bert");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->GetID(), kMemberID);
  EXPECT_EQ(kept->GetStatus(), usUnmodified);
  EXPECT_FALSE(kept->IsEditing());
  // A second grant finds it there.
  Secure("anna:m").GrantRights(bert, "c", "");
  EXPECT_EQ(cached->Count(), 2);
}

// A session whose user and group lists were never read grants without reading them: the node
// refuses a plain user the grantee read, which failed every grant she made.
TEST_F(ClientSecurityTest, AGrantReadsNoGranteeListTheSessionHasNotRead) {
  TRef<TUsers> users = Loaded<TUsers>({{kMemberID, "1", "bert"}});
  TRef<TGroups> groups = Loaded<TGroups>({{"0000000000000000000000000000000G", "2", "team"}});
  for (TGrantee* grantee : {static_cast<TGrantee*>(users->GetUser(0)), static_cast<TGrantee*>(groups->GetGroup(0))}) {
    const uint16_t type = grantee->GetGranteeType();
    SCOPED_TRACE(type);
    fGrantees->Calls.clear();
    Secure("anna:m").GrantRights(TRef<IGrantee>(grantee), "w", "");
    EXPECT_EQ(RightsCalls(), std::vector<std::string>{"RightsOnObjectGrant"});
    EXPECT_EQ(fGrantees->Calls.size(), 1u);
    EXPECT_FALSE(fSession->Cached(type == 1 ? TSessionCache::Users : TSessionCache::Groups));
  }
}

}  // namespace
}  // namespace kestrova::test
