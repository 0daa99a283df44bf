// Server.Session.Rights.test.cpp - the rights checks of a session against a recording
// security-management service: what the service is asked (transaction, grantee, groups, class,
// object, right), the cases settled without it (administrators, unknown classes, undefined
// rights), and the texts of the refusals.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Common.Exception.h"
#include "FakeDataClass.h"
#include "FakeServerDataClasses.h"
#include "FakeSessionDeps.h"
#include "FakeksServer.h"
#include "Server.Session.Rights.h"
#include "Server.Session.h"

namespace kestrova {
namespace {

using TCheck = TFakeSecurityManagementService::TCheck;

constexpr const char* kOrdersID = "00000000000000000000000000000300";
constexpr const char* kSecretsID = "00000000000000000000000000000301";

// A session of grantee "alice" (groups "staff" and "sales", ids "G1" and "G2") on a node whose
// registry holds ORDERS (label "Orders", no record-level security) and SECRETS (with it). The
// service grants the rights in fGranted ("access" for seeing an object).
class Rights : public ::testing::Test {
protected:
  // The registry and the service's answers are in place before the session is made and alice logs
  // in, so each test starts with a session that can already be checked.
  void SetUp() override {
    fServer->DataClasses = TRef<IServerDataClasses>(fRegistry.get());
    fOrders = fRegistry->Add(kOrdersID, "", "ORDERS", "Orders", 0, nullptr);
    fSecrets = fRegistry->Add(kSecretsID, "", "SECRETS", "Secrets", TFakeDataClass::kHasSecurity, nullptr);
    // The answer reads fGranted when a check arrives, so a test grants or withdraws rights by
    // changing the set, without a new session or login. An access check is looked up as "access",
    // whatever its Right field holds.
    fFake.Security->Answer = [this](const TCheck& check) {
      return fGranted.count(check.Kind == "CheckAccessRight" ? std::string("access") : check.Right) > 0;
    };
    fSession = MakeRef<TServerSession>(fServer.get(), 9, fFake.Deps());
    Login("alice", {"staff", "sales"});
  }
  // The ids stay G1 and G2 even when the list of groups is empty, so tests that vary the groups
  // vary the names alone.
  void Login(const std::string& name, const std::vector<std::string>& groups) {
    fSession->AssignGrantee({.ID = "U1", .Name = name, .MemberOfIDs = {"G1", "G2"}, .MemberOfNames = groups});
  }
  // The message of the EAccessDenied the call raises (empty when it raises none).
  static std::string Denial(const std::function<void()>& call) {
    try {
      call();
    } catch (const EAccessDenied& e) {
      return e.Message();
    }
    // An empty text means that nothing was refused, so a comparison with an expected refusal
    // fails. Exceptions of other types are not caught here and fail the test themselves.
    return {};
  }

  // Members are destroyed in reverse order: the reference to the session goes first, while the
  // server, the fakes and the registry it was made from still exist.
  TRef<TFakeksServer> fServer = MakeRef<TFakeksServer>();
  TFakeSessionDeps fFake;
  TRef<TFakeServerDataClasses> fRegistry = MakeRef<TFakeServerDataClasses>();
  TRef<IDataClass> fOrders, fSecrets;
  // A right in this set is granted on every class and object and to every grantee, because the
  // answer looks at nothing but the right.
  std::set<std::string> fGranted;
  TRef<TServerSession> fSession;
};

TEST_F(Rights, TheSilentFormsAskTheServiceWithTheRequestsTransactionOrANewOne) {
  // This acquisition is itself the first transaction made, which is why the indexes into Made()
  // below start at 1 for the transactions of the checks.
  TRef<ITransaction> request = fSession->AcquireTransaction();
  fGranted = {"c"};
  EXPECT_TRUE(fSession->CheckRightSilent(request, fOrders, "R1", "c", false));
  EXPECT_FALSE(fSession->CheckRightSilent(nullptr, fOrders, "R1", "w", false));
  EXPECT_FALSE(fSession->CheckAccessRightSilent(nullptr, fSecrets, "R2"));
  const std::vector<TCheck> checks = fFake.Security->Checks();
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].Transaction, request.get());
  // Three transactions: the request's own plus one for each of the two checks called with none.
  // The check that was given a transaction made no other.
  ASSERT_EQ(fFake.Made().size(), 3u);
  EXPECT_EQ(checks[1].Transaction, fFake.Made()[1].get());
  EXPECT_EQ(checks[2].Transaction, fFake.Made()[2].get());
  for (const TCheck& check : checks) EXPECT_EQ(check.Grantee, "alice");
  EXPECT_EQ(checks[0].Kind, "CheckRight");
  // Right checks hand over the names of the groups, while the access check further down hands over
  // their ids. Swapping the two lists would break one of these expectations.
  EXPECT_EQ(checks[0].MemberOf, (std::vector<std::string>{"staff", "sales"}));
  EXPECT_EQ(checks[0].DataClass, "ORDERS");
  EXPECT_EQ(checks[0].ObjectID, "R1");
  EXPECT_EQ(checks[0].Right, "c");
  EXPECT_EQ(checks[2].Kind, "CheckAccessRight");
  EXPECT_EQ(checks[2].MemberOf, (std::vector<std::string>{"G1", "G2"}));
  // The access check uses SECRETS because that class has record-level security, so the record's id
  // reaches the service unchanged.
  EXPECT_EQ(checks[2].ObjectID, "R2");
}

// The name "root" counts in any case but only as a whole, so "rooter" is refused. The group
// "admin" counts in exactly this spelling, so "Admin" gives nothing. No right is granted in this
// test, so a pass can't come from the service.
TEST_F(Rights, AnAdministratorPassesEveryCheckOnAKnownClassWithoutTheService) {
  const struct {
    const char* Name;
    std::vector<std::string> Groups;
    bool Administrator;
  } cases[] = {{"Root", {}, true},       {"ROOT", {}, true},        {"root", {}, true},
               {"bob", {"admin"}, true}, {"bob", {"Admin"}, false}, {"rooter", {}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Login(c.Name, c.Groups);
    // The fake keeps its checks over the whole loop, so each case compares with the count at its
    // own start.
    const size_t before = fFake.Security->Checks().size();
    // The undefined right and the empty list of rights are refused to ordinary grantees even with
    // the flag off, so their passing shows that the administrator is recognised before the rights
    // are looked at.
    const std::vector<std::function<void()>> checks = {
        [&] { fSession->CheckRight(nullptr, fOrders, "R1", "c", false); },
        [&] { fSession->CheckRight(nullptr, std::string(kOrdersID), "R1", "undefined", false); },
        [&] {
          fSession->CheckAnyRight(nullptr, fOrders, "R1", {"c", "w"}, false);
        },
        [&] { fSession->CheckAnyRight(nullptr, std::string(kOrdersID), "R1", {}, false); },
        [&] { fSession->CheckAccessRight(nullptr, fSecrets, "R1"); },
        [&] { fSession->CheckAccessRight(nullptr, std::string(kSecretsID), "R1"); },
    };
    for (const auto& check : checks) {
      if (c.Administrator)
        EXPECT_NO_THROW(check());
      else
        EXPECT_THROW(check(), EAccessDenied);
    }
    // For an administrator the count must stay the same; for the others it must have grown by at
    // least one question.
    EXPECT_EQ(fFake.Security->Checks().size() == before, c.Administrator);
  }
}

TEST_F(Rights, ARightTheClassDoesNotDefinePassesOnlyWhenUnknownRightsAreIgnored) {
  // fGranted is empty, so the service would answer no: this pass comes from the flag alone.
  EXPECT_TRUE(fSession->CheckRightSilent(nullptr, fOrders, "R1", "zz", true));
  EXPECT_NO_THROW(fSession->CheckRight(nullptr, fOrders, "R1", "zz", true));
  EXPECT_FALSE(fSession->CheckRightSilent(nullptr, fOrders, "R1", "zz", false));
  // The refusal names the class by its label "Orders", not by its name ORDERS, and shows the
  // undefined right as it was passed.
  EXPECT_EQ(Denial([&] { fSession->CheckRight(nullptr, fOrders, "R1", "zz", false); }),
            "Right 'zz' is not defined for Orders");
  // A right the class defines is refused whatever the flag says.
  for (bool ignore : {true, false})
    EXPECT_EQ(Denial([&] { fSession->CheckRight(nullptr, std::string(kOrdersID), "R1", "c", ignore); }),
              "You do not have 'Create Orders' right granted on Orders");
  fGranted = {"c"};
  EXPECT_NO_THROW(fSession->CheckRight(nullptr, std::string(kOrdersID), "R1", "c", false));
}

TEST_F(Rights, AnyRightNamesEveryRightAskedForWhenAllAreRefused) {
  EXPECT_EQ(Denial([&] {
              fSession->CheckAnyRight(nullptr, fOrders, "R1", {"c", "w"}, true);
            }),
            "You do not have 'Create Orders, Change Orders' right granted on Orders");
  // Defined rights appear by their label and undefined ones by their raw name, so "c" becomes
  // "Create Orders" and "zz" stays. An undefined right in a list gets no message of its own.
  EXPECT_EQ(Denial([&] {
              fSession->CheckAnyRight(nullptr, std::string(kOrdersID), "R1", {"c", "zz"}, false);
            }),
            "You do not have 'Create Orders, zz' right granted on Orders");
  // With no right to try, none is held, so an empty list is a refusal and not a pass; the quotes
  // in the text stay empty.
  EXPECT_EQ(Denial([&] { fSession->CheckAnyRight(nullptr, fOrders, "R1", {}, false); }),
            "You do not have '' right granted on Orders");
  EXPECT_FALSE(fSession->CheckAnyRightSilent(nullptr, fOrders, "R1", {}, false));
  // The first right held ends the tries.
  fGranted = {"w"};
  // "w" is held and stands first, so one question is enough, and "c" and "d" are not asked for.
  const size_t before = fFake.Security->Checks().size();
  EXPECT_TRUE(fSession->CheckAnyRightSilent(nullptr, fOrders, "R1", {"w", "c", "d"}, false));
  EXPECT_EQ(fFake.Security->Checks().size(), before + 1);
  // Here the held right stands second: the refusal of "c" must not end the tries before "w" is
  // reached.
  EXPECT_NO_THROW(fSession->CheckAnyRight(nullptr, fOrders, "R1", {"c", "w"}, false));
}

TEST_F(Rights, AccessOnAClassWithoutRecordSecurityIsAskedForTheClassAsAWhole) {
  fGranted = {"access"};
  // ORDERS has no record-level security, so RECORD-1 is replaced by the id of 32 F's below, while
  // RECORD-2 of SECRETS is kept.
  fSession->CheckAccessRight(nullptr, fOrders, "RECORD-1");
  fSession->CheckAccessRight(nullptr, std::string(kSecretsID), "RECORD-2");
  const std::vector<TCheck> checks = fFake.Security->Checks();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].ObjectID, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
  EXPECT_EQ(checks[1].ObjectID, "RECORD-2");
  fGranted.clear();
  EXPECT_EQ(Denial([&] { fSession->CheckAccessRight(nullptr, fSecrets, "RECORD-2"); }),
            "You do not have 'Access' right granted on Secrets");
}

TEST_F(Rights, AnUnknownClassIsRefusedToEveryGranteeButTheRootSession) {
  const std::string unknown = "0000000000000000000000000000DEAD";
  for (const char* grantee : {"alice", "bob", "root"}) {
    SCOPED_TRACE(grantee);
    // The three logins cover an ordinary grantee, an administrator by group and an administrator
    // by name.
    Login(grantee, grantee == std::string("bob") ? std::vector<std::string>{"admin"} : std::vector<std::string>{});
    // Every right used below is granted, so a refusal can only come from the missing class.
    fGranted = {"c", "w", "access"};
    // A class given by id is named in the text; an empty class reference leaves nothing to name.
    // The flag to ignore unknown rights is on where there is one, and it doesn't excuse an unknown
    // class.
    const struct {
      std::function<void()> Call;
      std::string Text;
    } cases[] = {
        {[&] { fSession->CheckRight(nullptr, unknown, "R1", "c", true); }, "Unknown data class " + unknown},
        {[&] { fSession->CheckAnyRight(nullptr, unknown, "R1", {"c"}, true); }, "Unknown data class " + unknown},
        {[&] { fSession->CheckAccessRight(nullptr, unknown, "R1"); }, "Unknown data class " + unknown},
        {[&] { fSession->CheckRight(nullptr, TRef<IDataClass>(), "R1", "c", true); }, "Unknown data class"},
        {[&] { fSession->CheckAnyRight(nullptr, TRef<IDataClass>(), "R1", {"c"}, true); }, "Unknown data class"},
        {[&] { fSession->CheckAccessRight(nullptr, TRef<IDataClass>(), "R1"); }, "Unknown data class"},
    };
    for (const auto& c : cases) EXPECT_EQ(Denial(c.Call), c.Text);
    EXPECT_FALSE(fSession->CheckRightSilent(nullptr, nullptr, "R1", "c", true));
    EXPECT_FALSE(fSession->CheckAnyRightSilent(nullptr, nullptr, "R1", {"c"}, true));
    EXPECT_FALSE(fSession->CheckAccessRightSilent(nullptr, nullptr, "R1"));
  }
  EXPECT_TRUE(fFake.Security->Checks().empty());
  // The root session is a different type from a session whose grantee is called "root": it passes
  // even when the class can't be found.
  TRef<TServerRootSession> root = MakeRef<TServerRootSession>(fServer.get(), fFake.Deps());
  EXPECT_NO_THROW(root->CheckRight(nullptr, unknown, "R1", "c", false));
  EXPECT_TRUE(root->CheckAccessRightSilent(nullptr, nullptr, "R1"));
}

TEST_F(Rights, ANodeWithoutARegistryKnowsNoClass) {
  // The registry goes away after the session was made, so the check has to consult the server's
  // field at the time of the call and treat an empty one as knowing no class.
  fServer->DataClasses = nullptr;
  EXPECT_EQ(Denial([&] { fSession->CheckRight(nullptr, std::string(kOrdersID), "R1", "c", true); }),
            std::string("Unknown data class ") + kOrdersID);
}

TEST_F(Rights, ErrorsOfTheServicePassUnchanged) {
  fFake.Security->Answer = [](const TCheck&) -> bool {
    throw EServerError("TSecurityManagementService", "CheckRight", 0, esError, "the ACL table cannot be read");
  };
  // The clause for EAccessDenied comes first, so a failure turned into a refusal is reported as
  // that and can't be taken for the expected error.
  try {
    fSession->CheckRight(nullptr, fOrders, "R1", "c", true);
    ADD_FAILURE();
  } catch (const EAccessDenied&) {
    ADD_FAILURE() << "a failure of the service became a refusal";
  } catch (const EServerError& e) {
    EXPECT_EQ(e.Message(), "the ACL table cannot be read");
  }
}

TEST_F(Rights, ARefusalTravelsAsAnAccessDeniedError) {
  try {
    fSession->CheckRight(nullptr, fOrders, "R1", "c", false);
    ADD_FAILURE();
  } catch (const EAccessDenied& e) {
    // The error carries its own type name as its first data value, and the class and method of the
    // check that refused, so a receiver can tell a refusal from other errors without reading the
    // text.
    EXPECT_EQ(e.GetDataByIndex(0), "EAccessDenied");
    EXPECT_EQ(e.Class_(), "TServerSession");
    EXPECT_EQ(e.Method(), "CheckRight");
  }
}

}  // namespace
}  // namespace kestrova
