// Right sets, rights lists and access-control lists: the set operations and their text, the
// default rights of a data class by kind, group expansion (also of groups that list themselves),
// and ACL evaluation with groups, inheritance, denials, administrators, the reserved entries,
// blank-padded codes, and unknown codes: kept as written in a stored ACL, refused in one a client
// sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Security.h"
#include "FakeDataClass.h"
#include "FakeGrantee.h"
#include "FakeSession.h"
#include "TestErrorOf.h"

using namespace kestrova;

namespace {

using Codes = std::vector<std::string>;

// Returns the codes in list order, unexpanded. The order is part of what the tests check, because
// Full has to come first.
Codes CodesOf(TRightInfos& rights) {
  Codes codes;
  for (int32_t i = 0; i < rights.Count(); ++i) codes.push_back(rights.Get(i)->Right());
  return codes;
}

// An ACL held in a text, with memberships as the grantee tells them.
class TTextSecurity : public TSecurity {
public:
  // The text is stored before Load runs. Load is called here because virtual calls made while the
  // base is being constructed would not reach the overrides of this class.
  TTextSecurity(TSecurity* parent, TRightInfos* rights, const TRef<IGrantee>& grantee, std::string acl)
      : TSecurity(parent, rights, grantee), fText(std::move(acl)) {
    Load();
  }
  using TSecurity::EffectiveRights;
  // The grantee answers for itself, so the groups a test gives it with AddMemberOf are the ones
  // that count for the entries.
  bool IsMemberOf(const TRef<IGrantee>& grantee, const std::string& groupName) override {
    return grantee->IsMemberOf(groupName);
  }
  std::string Acl() override { return fText; }
  // The text is replaced before it is loaded. If Load raises, Acl() already returns the new text
  // while the entries are still the former ones, so tests of refused texts look at the entries.
  void SetAcl(const std::string& text, TUnknownRights unknown = TUnknownRights::Keep) {
    fText = text;
    Load(unknown);
  }

private:
  std::string fText;
};

// The rights of a plain class ORDERS: Full, c, w, d, f, m, o.
class SecurityTest : public ::testing::Test {
protected:
  // A group is added with an id and a name. Entries refer to it by the name, "g1", while the id is
  // what tells the real administrators' group from a namesake. Each test gets a new fixture, so
  // rights added to fRights in one test don't reach another.
  SecurityTest() {
    fClass = MakeRef<TFakeDataClass>("ORDERS", "Order");
    fRights = MakeRef<TRightInfos>();
    fRights->Init(fClass);
    fUser = MakeRef<TFakeGrantee>("u1id", "u1");
    fUser->AddMemberOf("g1id", "g1");
  }

  TRef<TFakeDataClass> fClass;
  // The tests hand this list on as a plain pointer. The reference here keeps it alive longer than
  // the security objects, which are local to the test bodies.
  TRef<TRightInfos> fRights;
  TRef<TFakeGrantee> fUser;
};

}  // namespace

// ---- right sets ---------------------------------------------------------------------------------

TEST(Rights, SetOperationsKeepOrderAndCompareCodesExactly) {
  // Here "fw" is one code. Have must compare whole codes, because a search in the text would find
  // "w" inside it.
  const TRights fwx("fw,x");
  EXPECT_FALSE(fwx.Have("w"));
  EXPECT_TRUE(fwx.Have("x"));
  // Adding appends a code only if it is missing, and an empty code adds nothing.
  EXPECT_EQ((fwx + "w").ToString(), "fw,x,w");
  EXPECT_EQ((fwx + "x").ToString(), "fw,x");
  EXPECT_EQ((fwx + "").ToString(), "fw,x");
  EXPECT_EQ((TRights("c,") + "w").ToString(), "c,w");
  // The left set keeps its order and the right one contributes only what is new: w and c are
  // present, the empty code is dropped, and d and f follow in their own order.
  EXPECT_EQ((TRights("c,w") + TRights("w,,d,c,f")).ToString(), "c,w,d,f");
  EXPECT_EQ((TRights("c,w,d,f") - TRights("w,f")).ToString(), "c,d");
  EXPECT_EQ((TRights("c,w,d") - "w").ToString(), "c,d");
  // The result follows the order of the left set, c before d, although the argument names d first.
  EXPECT_EQ(TRights("c,w,d").Intersect("d,x,c").ToString(), "c,d");
  EXPECT_EQ(TRights::FromArray({"c", "w", "c", "d"}).ToString(), "c,w,d");
  EXPECT_TRUE(TRights("c,w").CheckAny({"x", "w"}));
  EXPECT_FALSE(TRights("c,w").CheckAny({"x", "W"}));

  // Equality ignores the order but not the number of codes: a set is not equal to a larger one
  // that contains it.
  EXPECT_TRUE(TRights("c,w") == TRights("w,c"));
  EXPECT_FALSE(TRights("c,w") == TRights("c,x"));
  EXPECT_FALSE(TRights("c,w") == TRights("c,w,d"));

  EXPECT_TRUE(TRights().ToArray().empty());
  // The commas at both ends vanish, but an empty code between two others stays in the array.
  EXPECT_EQ(TRights(",c,,w,").ToArray(), (Codes{"c", "", "w"}));
  EXPECT_TRUE(TRights::None.IsClear());
  EXPECT_EQ(TRights::All.ToString(), "Full");

  EXPECT_TRUE(TRights::IsRightsGroup("Full"));
  EXPECT_FALSE(TRights::IsRightsGroup("full"));
  EXPECT_FALSE(TRights::IsRightsGroup(""));
}

// ---- rights lists ---------------------------------------------------------------------------------

TEST(RightInfos, InitOffersTheRightsOfTheClassKind) {
  struct TCase {
    const char* Name;
    int32_t Flags;
    Codes Expected;
  };
  const int32_t doc = TFakeDataClass::kDocumentClass;
  // The flag alone doesn't decide: DOCS and SYS$APP are both document classes, yet the system
  // class gets a list of its own without the file codes. SYS$GRANTEE differs from ORDERS by its
  // name only.
  const TCase cases[] = {
      {"ORDERS", 0, {"Full", "c", "w", "d", "f", "m", "o"}},
      {"DOCS", doc, {"Full", "c", "w", "d", "f", "m", "o", "fw", "fa", "fc", "fd", "fe", "fi", "fp"}},
      {"SYS$APP", doc, {"Full", "c", "w", "d", "x", "m", "o"}},
      {"SYS$GRANTEE", 0, {"Full", "c", "w", "d", "sql", "spl", "m", "o", "s", "p"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRef<TFakeDataClass> cls = MakeRef<TFakeDataClass>(c.Name, "Thing", c.Flags);
    TRef<TRightInfos> rights = MakeRef<TRightInfos>();
    rights->Init(cls);
    EXPECT_EQ(CodesOf(*rights), c.Expected);
    // The maximum is everything behind the leading Full, hence the range from the second element.
    EXPECT_EQ(rights->MaximumRights(), TRights::FromArray({c.Expected.begin() + 1, c.Expected.end()}));
  }
}

TEST(RightInfos, InitLabelsAndAdditionalRightsFollowTheOwnRights) {
  TRef<TFakeDataClass> cls = MakeRef<TFakeDataClass>("ORDERS", "Order");
  cls->Definition().GetRightsAdditional()->Add("Approve", "ap");
  // With a third argument the right is a group: "Review" stands for rv1 and rv2, while "ap" above
  // stands for itself.
  cls->Definition().GetRightsAdditional()->Add("Review", "Review", "rv1,rv2");
  // The list is asked for after the additions, which must show up in it behind the class's own
  // rights.
  TRightInfos& rights = *cls->AvailableRights();

  EXPECT_EQ(CodesOf(rights), (Codes{"Full", "c", "w", "d", "f", "m", "o", "ap", "Review"}));
  EXPECT_EQ(rights.Get(0)->Label(), "Full rights");
  EXPECT_EQ(rights.Get(1)->Label(), "Create Order");
  EXPECT_EQ(rights.Get(4)->Label(), "Finalize Order");
  EXPECT_EQ(rights.Get(5)->Label(), "Manage rights");
  EXPECT_EQ(rights.GetByRight("ap")->EffectiveRights().ToString(), "ap");
  // Full takes in the members of a group and not its code, so rv1 and rv2 appear but "Review"
  // doesn't.
  EXPECT_EQ(rights.Get(0)->EffectiveRights().ToString(), "c,w,d,f,m,o,ap,rv1,rv2");
  EXPECT_EQ(rights.GetEffectiveRight("Full").ToString(), "c,w,d,f,m,o,ap,rv1,rv2");
  // A group is replaced at the place where it stands, and an unknown code such as x passes
  // through.
  EXPECT_EQ(rights.GetEffectiveRight("x,Review,c").ToString(), "x,rv1,rv2,c");
  // A group without an entry stays a single code.
  EXPECT_EQ(rights.GetEffectiveRight("Other").ToString(), "Other");
}

TEST(RightInfos, GroupsThatListThemselvesExpandToAnEnd) {
  TRef<TRightInfos> rights = MakeRef<TRightInfos>();
  rights->Add("All", "Full", "A,c");
  rights->Add("A", "A", "B,w");
  rights->Add("B", "B", "A,d,Full");
  // A group met again while it is still being expanded stays as its code, which ends the
  // recursion. Full leads to A, A to B, and B lists A and Full, both still open: that gives A, d
  // and Full, then w from A and c from Full.
  EXPECT_EQ(rights->GetEffectiveRight("Full").ToString(), "A,d,Full,w,c");
  // Here only B stays as a code. A is finished when Full leads to it a second time, so it expands
  // again, adds nothing new, and c follows.
  EXPECT_EQ(rights->GetEffectiveRight("B").ToString(), "B,w,d,c");
}

TEST(RightInfos, MaximumRightsNeedFullFirst) {
  TRef<TRightInfos> rights = MakeRef<TRightInfos>();
  // An empty list has no maximum and raises nothing; only a list that starts with something else
  // does.
  EXPECT_TRUE(rights->MaximumRights().IsClear());
  rights->Add("Create", "c");
  EXPECT_EQ(test::ErrorOf([&] { rights->MaximumRights(); }), "Full right group must be first in AvailableRights list.");
  // FullRights() is evaluated before the insertion, so the new group covers just the entry present
  // so far, c.
  rights->Insert(0, "Full rights", "Full", rights->FullRights());
  EXPECT_EQ(rights->MaximumRights().ToString(), "c");
}

TEST(RightInfos, AssignCopiesEntriesAndInsertChecksItsIndex) {
  TRef<TRightInfos> source = MakeRef<TRightInfos>();
  source->Add("Full rights", "Full", "c,w");
  source->Add("Create", "c");
  TRef<TRightInfos> copy = MakeRef<TRightInfos>();
  copy->Add("Old", "x");
  // Assign replaces the former content, so "x" is gone. The entries are new objects that name the
  // copy as their list, not the source.
  copy->Assign(source.get());
  EXPECT_EQ(CodesOf(*copy), (Codes{"Full", "c"}));
  EXPECT_EQ(copy->Get(0)->EffectiveRights().ToString(), "c,w");
  EXPECT_EQ(copy->Get(1)->RightInfos(), copy.get());
  // The list holds two entries, so index 3 would leave a gap.
  EXPECT_THROW(copy->Insert(3, "Late", "l", "l"), EListError);
}

// ---- access-control lists -------------------------------------------------------------------------

TEST_F(SecurityTest, GroupAndOwnDenialsRemoveWhatOthersGrant) {
  // Entries are separated by semicolons, and a minus denies. The user has c and w through g1, is
  // denied d through g1 and w by its own entry, so c,w less d,w leaves c. A denial wins wherever
  // it comes from.
  TTextSecurity security(nullptr, fRights.get(), fUser, "g1:c,w,-d;u1:-w");
  EXPECT_EQ(security.EffectiveRights().ToString(), "c");
  EXPECT_EQ(security.EffectiveAllowedRights(fUser).ToString(), "c,w");
  EXPECT_EQ(security.EffectiveDeniedRights(fUser).ToString(), "d,w");
  // The inherited sets hold what comes through groups, without the user's own entry. The plain
  // sets below hold just that entry, which allows nothing and denies w.
  EXPECT_EQ(security.InheritedAllowedRights(fUser).ToString(), "c,w");
  EXPECT_EQ(security.InheritedDeniedRights(fUser).ToString(), "d");
  EXPECT_EQ(security.AllowedRights(fUser).ToString(), "");
  EXPECT_EQ(security.DeniedRights(fUser).ToString(), "w");
  EXPECT_TRUE(security.CheckRight("c"));
  EXPECT_FALSE(security.CheckRight("w"));
  // One granted code among those asked for is enough, even beside a denied one.
  EXPECT_TRUE(security.CheckAnyRight({"d", "c"}));
  EXPECT_FALSE(security.CheckAnyRight({"d", "w"}));

  // A grantee outside g1 sees only its own entry; names compare exactly.
  TRef<TFakeGrantee> other = MakeRef<TFakeGrantee>("u2id", "U1");
  EXPECT_TRUE(security.EffectiveRights(other).IsClear());
}

TEST_F(SecurityTest, GroupsExpandIntoTheirMembers) {
  TTextSecurity security(nullptr, fRights.get(), fUser, "u1:Full,-d");
  const TAce ace = security.ACE("u1");
  // Allow keeps the codes as written, so the list can be written back unchanged; AllowEffective
  // holds the expanded group the checks work with. Taking d from it gives c,w,f,m,o.
  EXPECT_EQ(ace.Allow.ToString(), "Full");
  EXPECT_EQ(ace.AllowEffective.ToString(), "c,w,d,f,m,o");
  EXPECT_EQ(ace.Deny.ToString(), "d");
  EXPECT_EQ(security.EffectiveRights().ToString(), "c,w,f,m,o");
  EXPECT_EQ(security.CondenseRights("Full,c,m").ToString(), "Full");
  // Codes that Full covers are dropped. A plain class doesn't offer fa, so Full doesn't cover it
  // and it stays.
  EXPECT_EQ(security.CondenseRights("Full,c,fa").ToString(), "Full,fa");
  // A covered code goes even when it stands before the group.
  EXPECT_EQ(security.CondenseRights("c,Full,x").ToString(), "Full,x");
  EXPECT_EQ(security.CondenseRights("w,c").ToString(), "w,c");
}

TEST_F(SecurityTest, TheParentsEntriesAreInheritedAndItsDenialsHold) {
  TTextSecurity parent(nullptr, fRights.get(), fUser, "u1:c,w");
  // The parent grants c and w, and the child's own denial takes w away again.
  TTextSecurity child(&parent, fRights.get(), fUser, "u1:-w");
  EXPECT_EQ(child.EffectiveRights().ToString(), "c");
  TTextSecurity denyingParent(nullptr, fRights.get(), fUser, "g1:-c");
  // The denial comes from the parent and through a group, yet it beats the child's direct grant of
  // c.
  TTextSecurity granting(&denyingParent, fRights.get(), fUser, "u1:c,d");
  EXPECT_EQ(granting.EffectiveRights().ToString(), "d");
}

TEST_F(SecurityTest, TheAdministratorTestAsksTheGranteeInQuestion) {
  TRef<TFakeGrantee> admin = MakeRef<TFakeGrantee>("a1id", "alice");
  // The id makes this an administrator; the name of the group is not decisive.
  admin->AddMemberOf(TFakeGrantee::kAdministratorsID, "Administrators");
  // This grantee belongs to no group and still gets everything, and the capital R doesn't matter.
  TRef<TFakeGrantee> root = MakeRef<TFakeGrantee>("r1id", "Root");

  // Created for an ordinary user, asked about an administrator (and the reverse).
  TTextSecurity forUser(nullptr, fRights.get(), fUser, "alice:-c;u1:c");
  // The entry denies c to alice, but entries don't limit an administrator.
  EXPECT_EQ(forUser.EffectiveRights(admin).ToString(), "c,w,d,f,m,o");
  EXPECT_EQ(forUser.EffectiveRights(root).ToString(), "c,w,d,f,m,o");
  TTextSecurity forAdmin(nullptr, fRights.get(), admin, "alice:-c;u1:c");
  EXPECT_EQ(forAdmin.EffectiveRights(fUser).ToString(), "c");
  // CheckRight judges the grantee the object was made for, whoever EffectiveRights was asked about
  // just before.
  EXPECT_TRUE(forAdmin.CheckRight("d"));
  EXPECT_FALSE(forUser.CheckRight("d"));
}

TEST_F(SecurityTest, TheGranteeOfASessionIsEvaluated) {
  TRef<TFakeGrantee> logged = MakeRef<TFakeGrantee>("u3id", "carol");
  TRef<TFakeSession> session = MakeRef<TFakeSession>(7, logged);
  // The g1 entry adds nothing, because carol is not a member of that group.
  TTextSecurity security(nullptr, fRights.get(), session->Grantee(), "carol:c,m;g1:w");
  EXPECT_EQ(security.EffectiveRights().ToString(), "c,m");
  // The object must hold the session's own grantee and not another with the same name.
  EXPECT_EQ(security.Grantee(), static_cast<IGrantee*>(logged.get()));
}

TEST_F(SecurityTest, ReservedEntriesHoldFullForTheSystemsOwnAdministratorsOnly) {
  TTextSecurity security(nullptr, fRights.get(), fUser, "root:-c;admin:w;u1:d");
  // Whatever the text says about root and admin is replaced on loading: the denial of c is gone
  // and w has become Full.
  EXPECT_EQ(security.ACE("root").Allow.ToString(), "Full");
  EXPECT_TRUE(security.ACE("root").Deny.IsClear());
  EXPECT_EQ(security.ACE("admin").AllowEffective.ToString(), "c,w,d,f,m,o");

  // A user who merely bears the name, or belongs to some other group of that name, gets nothing
  // from the reserved entries.
  TRef<TFakeGrantee> namedAdmin = MakeRef<TFakeGrantee>("x1id", "admin");
  // The name is u1, so the ordinary entry u1:d applies. It shows that the group called admin adds
  // nothing to that d.
  TRef<TFakeGrantee> inFakeGroup = MakeRef<TFakeGrantee>("x2id", "u1");
  inFakeGroup->AddMemberOf("notTheAdministratorsGroup", "admin");
  EXPECT_TRUE(security.EffectiveRights(namedAdmin).IsClear());
  EXPECT_TRUE(security.AllowedRights(namedAdmin).IsClear());
  EXPECT_EQ(security.EffectiveRights(inFakeGroup).ToString(), "d");
  EXPECT_TRUE(security.InheritedAllowedRights(inFakeGroup).IsClear());

  TRef<TFakeGrantee> admin = MakeRef<TFakeGrantee>("a1id", "bob");
  // The same group name as above, but with the administrators' id, now brings full rights.
  admin->AddMemberOf(TFakeGrantee::kAdministratorsID, "admin");
  EXPECT_EQ(security.EffectiveRights(admin).ToString(), "c,w,d,f,m,o");
}

TEST_F(SecurityTest, EntriesAreSplitAsWritten) {
  TTextSecurity security(nullptr, fRights.get(), fUser, "a:c;;b:w;nocolon;c:+d+,,-f-:ignored");
  // An empty part between semicolons gives an entry without a name, and so does a part without a
  // colon.
  EXPECT_EQ(security.GranteesInACL(), (Codes{"a", "", "b", "", "c"}));
  // In "+d+" the sign in front is read and the trailing one dropped; "-f-" is a denial of f in the
  // same way. Empty codes and everything after the second colon are left out.
  EXPECT_EQ(security.ACE("c").Allow.ToString(), "d");
  EXPECT_EQ(security.ACE("c").Deny.ToString(), "f");
  EXPECT_TRUE(security.ACE("nobody").Allow.IsClear());
  // Asking for a name that has no entry returns an empty entry bearing that name, not an error.
  EXPECT_EQ(security.ACE("nobody").Grantee, "nobody");

  // An entirely empty text gives no entries, unlike an empty part within a text.
  security.SetAcl("");
  EXPECT_TRUE(security.Aces().empty());
}

TEST_F(SecurityTest, BlanksAroundCodesAndNamesDoNotChangeTheirMeaning) {
  // If blanks were not removed, " -d " would begin with a blank instead of its minus and would not
  // be read as a denial.
  TTextSecurity security(nullptr, fRights.get(), fUser, " u1 : c, -d ;g1: -w ");
  EXPECT_EQ(security.ACE("u1").Deny.ToString(), "d");
  EXPECT_EQ(security.ACE("g1").Deny.ToString(), "w");
  EXPECT_EQ(security.EffectiveRights().ToString(), "c");
}

TEST_F(SecurityTest, UnknownCodesAreRefusedAndTheEntriesStay) {
  TTextSecurity security(nullptr, fRights.get(), fUser, "u1:c,w");
  // In turn: an unknown code, two signs, a sign without a code, and a known code in the wrong
  // case.
  const std::vector<std::string> bad = {"u1:c,zz", "u1:-+d", "u1:-", "u1:C"};
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(security.SetAcl(text, TUnknownRights::Refuse), EMalformedInput);
    const std::string error = test::ErrorOf([&] { security.SetAcl(text, TUnknownRights::Refuse); });
    EXPECT_NE(error.find("in the access-control list"), std::string::npos) << error;
    // A refused text must leave the former entries whole, so nothing may be replaced before the
    // entire text has been accepted.
    EXPECT_EQ(security.ACE("u1").Allow.ToString(), "c,w");
  }
  // The first entry is valid, but one bad code further on refuses the whole text. The message
  // names the code and its grantee.
  EXPECT_EQ(test::ErrorOf([&] { security.SetAcl("g1:w;u1:c,zz", TUnknownRights::Refuse); }),
            "Unknown right \"zz\" for \"u1\" in the access-control list.");
  // A right the class offers beyond the system's own is known.
  fRights->Add("Approve", "ap");
  security.SetAcl("u1:ap", TUnknownRights::Refuse);
  EXPECT_EQ(security.EffectiveRights().ToString(), "ap");
}


TEST_F(SecurityTest, AStoredAclNamingARightTheClassNoLongerOffersStillLoads) {
  // ap and the group Approvers were offered once; zz is denied. The other codes hold, the stale
  // ones grant and deny nothing, and the text is written back as it was stored.
  const std::string stored = "g1:w,Approvers;u1:c,ap,-zz,-d";
  TTextSecurity security(nullptr, fRights.get(), fUser, stored);
  EXPECT_EQ(security.ACE("u1").Allow.ToString(), "c,ap");
  EXPECT_EQ(security.ACE("u1").Deny.ToString(), "zz,d");
  EXPECT_EQ(security.ACE("u1").AllowEffective.ToString(), "c");
  EXPECT_EQ(security.ACE("g1").Allow.ToString(), "w,Approvers");
  // Rights that come through groups stand first: w from g1, then c from the user's own entry.
  EXPECT_EQ(security.EffectiveRights().ToString(), "w,c");
  EXPECT_TRUE(security.CheckRight("c"));
  EXPECT_FALSE(security.CheckRight("ap"));
  EXPECT_FALSE(security.CheckRight("Approvers"));
  EXPECT_FALSE(security.CheckAnyRight({"ap", "zz"}));
  // The text is made from the codes as written and not from the effective sets, so ap, Approvers
  // and zz are still in it.
  EXPECT_EQ(TAclUtils::Text(security.Aces()), stored);

  // Offered again, the right counts again.
  fRights->Add("Approve", "ap");
  // Loading again evaluates the same text against the list as it is now.
  security.SetAcl(stored);
  EXPECT_TRUE(security.CheckRight("ap"));
  EXPECT_EQ(security.EffectiveRights().ToString(), "w,c,ap");
}

// A code carries one sign at most, in a stored list as in one a client sends: a second one would
// be kept in the code ("u1:+-Lg" held "-Lg" as allowed) and written back as its sign ("u1:-Lg",
// which denies "Lg").
TEST_F(SecurityTest, ACodeWithTwoSignsIsRefusedAndTheEntriesStay) {
  // A blank between the signs doesn't hide the second one, and a bad code in a later entry refuses
  // the valid ones before it too.
  const std::vector<std::string> doubled = {"u1:+-Lg", "u1:-+Lg", "u1:--d", "u1:++c", "u1:+ -c", "g1:w;u1:c,+-zz"};
  for (const TUnknownRights unknown : {TUnknownRights::Keep, TUnknownRights::Refuse}) {
    for (const std::string& text : doubled) {
      SCOPED_TRACE(text);
      // Each round starts from known entries, so the last check can tell that a refused text
      // changed nothing.
      TTextSecurity security(nullptr, fRights.get(), fUser, "u1:c,-w");
      const std::string error = test::ErrorOf([&] { security.SetAcl(text, unknown); });
      EXPECT_NE(error.find("carries more than one sign."), std::string::npos) << error;
      EXPECT_NE(error.find("in the access-control list"), std::string::npos) << error;
      EXPECT_EQ(TAclUtils::Text(security.Aces()), "u1:c,-w");
    }
  }
  TTextSecurity security(nullptr, fRights.get(), fUser, "");
  EXPECT_EQ(test::ErrorOf([&] { security.SetAcl("u1:+-Lg"); }),
            "The right \"+-Lg\" for \"u1\" in the access-control list carries more than one sign.");
}

// What a list loads is what its written text loads again, kept unknown codes included.
TEST_F(SecurityTest, ALoadedListReadsBackTheSame) {
  // Some of these come back in another form than they were written in. So the comparison is
  // between the first written text and what it gives when loaded and written again, not with the
  // original.
  const std::vector<std::string> texts = {"u1:+Lg",     "u1:-Lg",      "u1:c,-d,+w", "u1:Lg-,-Lg+",
                                          "u1:- d,+ c", "g1:-d-;u1:+c+", "u1:a-b,-c+d"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    TTextSecurity first(nullptr, fRights.get(), fUser, text);
    const std::string written = TAclUtils::Text(first.Aces());
    TTextSecurity again(nullptr, fRights.get(), fUser, written);
    EXPECT_EQ(TAclUtils::Text(again.Aces()), written);
    // This has to stop the test when the sizes differ, because the loop below indexes both lists
    // by the size of the first.
    ASSERT_EQ(again.Aces().size(), first.Aces().size());
    for (size_t i = 0; i < first.Aces().size(); ++i) {
      EXPECT_EQ(again.Aces()[i].Allow.ToString(), first.Aces()[i].Allow.ToString());
      EXPECT_EQ(again.Aces()[i].Deny.ToString(), first.Aces()[i].Deny.ToString());
      EXPECT_EQ(again.Aces()[i].AllowEffective.ToString(), first.Aces()[i].AllowEffective.ToString());
      EXPECT_EQ(again.Aces()[i].DenyEffective.ToString(), first.Aces()[i].DenyEffective.ToString());
    }
  }
}

TEST_F(SecurityTest, LoadingNewTextForgetsTheRightsOfTheFormerOne) {
  TTextSecurity security(nullptr, fRights.get(), fUser, "u1:c,w,d");
  // The check is made before the new text is set, so that any rights worked out for the old
  // entries already exist and would show if they were kept.
  EXPECT_TRUE(security.CheckRight("d"));
  security.SetAcl("u1:c,w");
  EXPECT_FALSE(security.CheckRight("d"));
  EXPECT_EQ(security.EffectiveRights().ToString(), "c,w");
}

TEST(Security, WithoutAvailableRightsCodesStandForThemselves) {
  TRef<TFakeGrantee> user = MakeRef<TFakeGrantee>("u1id", "u1");
  // Without a list of rights nothing tells what Full contains. It is not expanded, there is no
  // maximum, and condensing can't drop c as covered.
  TTextSecurity security(nullptr, nullptr, user, "u1:Full,c");
  EXPECT_EQ(security.EffectiveRights().ToString(), "Full,c");
  EXPECT_TRUE(security.MaximumRights().IsClear());
  EXPECT_EQ(security.CondenseRights("Full,c").ToString(), "Full,c");
}

TEST(AclUtils, FindAddAndDelimit) {
  TAces aces;
  TAclUtils::AceAdd(aces, "a").Allow = "c";
  // AceAdd appends without looking for the name, so there are now two entries for "a". AceFind
  // returns the first, the one that allows c.
  TAclUtils::AceAdd(aces, "a");
  ASSERT_NE(TAclUtils::AceFind(aces, "a"), nullptr);
  EXPECT_EQ(TAclUtils::AceFind(aces, "a")->Allow.ToString(), "c");
  EXPECT_EQ(TAclUtils::AceFind(aces, "A"), nullptr);
  EXPECT_EQ(aces.size(), 2u);

  std::string text;
  TAclUtils::AddTrailingRightDelimiter(text);
  // An empty text gets no delimiter, since it would start the list with an empty code. The second
  // call on "c" finds the comma in place and adds no other.
  EXPECT_EQ(text, "");
  text = "c";
  TAclUtils::AddTrailingRightDelimiter(text);
  TAclUtils::AddTrailingRightDelimiter(text);
  EXPECT_EQ(text, "c,");
}
