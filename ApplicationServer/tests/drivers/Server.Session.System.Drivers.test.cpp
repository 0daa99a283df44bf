// Server.Session.System.Drivers.test.cpp - the session's operations on the node's generators,
// settings, logged-in users and rights on objects, on a node whose system storage is on the real
// driver: each checks before its service is asked, so a refusal changes nothing; the rows of
// secrets reach administrators alone; only administrators list who is logged in; a grant or a
// revocation needs "m" on the object and leaves its entry "G" or "R" in the class's change log,
// and the rights on an object are read only by one who may see it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Common.Attributes.h"
#include "Common.Exception.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.UserStatistics.h"
#include "FakeDataClass.h"
#include "FakeServerServices.h"
#include "FakeStorage.h"
#include "NodeDatabase.h"
#include "Server.Service.Settings.h"
#include "Server.Sessions.h"

namespace kestrova::test {
namespace {

using DT = TDataClassField::DataType;

// The id of generator G, which the test's setup adds. Refused edits and deletes aim at it, so a
// missing row cannot be what stops them.
const std::string kG1 = "000000000000000000000000000000a1";

// ---- generators ------------------------------------------------------------------------------

class SessionGenerators : public ::testing::Test {
protected:
  void SetUp() override {
    fNode.CreateSystemTables();
    // The fake says yes to one thing, right "s" for keeper, and does not look at which object is
    // asked about. An administrator who passes below therefore does so without a yes from here.
    fSecurity->Answer = [](const TFakeSecurityManagementService::TCheck& check) {
      return check.Grantee == "keeper" && check.Right == "s";
    };
    fNode.UseSecurity(TRef<ISecurityManagementService>(fSecurity.get()));
    fNode.Classes()->Add(kGranteeClassID, "", "SYS$GRANTEE", "Grantees", 0, nullptr);
  }
  // Gives the whole table as one text, such as "G=kept;", in name order, so that a
  // before-and-after comparison also notices a row that was added, renamed or left behind.
  std::string Rows() {
    TRef<IData> rows = fNode.Sql("SELECT NAME, CODE FROM SYS$GENERATOR ORDER BY NAME");
    std::string text;
    for (int32_t r = 0; r < rows->GetRecordsCount(); ++r)
      text += VarToStr(rows->GetValue(r, 0)) + "=" + VarToStr(rows->GetValue(r, 1)) + ";";
    return text;
  }

  TNodeDatabase fNode;
  TRef<TFakeSecurityManagementService> fSecurity = MakeRef<TFakeSecurityManagementService>();
};

TEST_F(SessionGenerators, ChangesNeedSOnTheGranteeClassAndUseALoggedInUser) {
  fNode.Root->GeneratorAdd(kG1, "G", "kept", 0, 1);
  // Change and Use are separate columns because the two rights differ: alice may draw numbers
  // though she may not change a generator. The last session is built directly and gets no grantee,
  // which stands for the time before a login.
  const struct {
    const char* Who;
    TRef<TServerSession> Session;
    bool Change, Use;
  } cases[] = {
      {"a user with s", fNode.Session(5, "keeper"), true, true},
      {"a user without", fNode.Session(6, "alice", {"all"}), false, true},
      {"an administrator", fNode.Session(7, "carol", {"admin"}), true, true},
      {"anonymous", fNode.Session(8, "anonymous"), false, false},
      {"before a login", MakeRef<TServerSession>(fNode.Server.get(), 9, fNode.Deps), false, false},
  };
  int n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Who);
    // Names run H11, H12 and so on with matching ids, so no case meets a name or an id used by
    // another.
    const std::string name = "H" + std::to_string(++n);
    const std::string before = Rows();
    if (c.Change) {
      // Add, edit and delete run as one cycle that must end with the table as it was. Later cases
      // rely on this, since they count a single generator.
      c.Session->GeneratorAdd(IdOf(n), name, "", 0, 1);
      c.Session->GeneratorEdit(IdOf(n), name, "changed", 0, 1, false);
      EXPECT_NE(Rows().find(name + "=changed;"), std::string::npos);
      c.Session->GeneratorDelete(IdOf(n), name);
      EXPECT_EQ(Rows(), before);
    } else {
      // The add uses a new name, but the edit and the delete name the existing G, so the access
      // check is the reason left for the exception.
      EXPECT_THROW(c.Session->GeneratorAdd(IdOf(n), name, "", 0, 1), EAccessDenied);
      EXPECT_THROW(c.Session->GeneratorEdit(kG1, "G", "changed", 0, 1, false), EAccessDenied);
      EXPECT_THROW(c.Session->GeneratorDelete(kG1, "G"), EAccessDenied);
      EXPECT_EQ(Rows(), before);
    }
    if (c.Use) {
      // Three of the five cases reach this draw and take 1, 2 and 3 from G, which is why root's
      // own draw after the loop must give 4. A refused call that still drew a number would push
      // that result higher.
      EXPECT_NO_THROW(c.Session->GeneratorNextValue("G"));
      EXPECT_EQ(c.Session->GeneratorsRead()->GetRecordsCount(), 1);
      continue;
    }
    // The session refuses before the generator service is asked: the text is the session's.
    try {
      // The exception type alone would not show who refused, so the exact text is compared as
      // well.
      c.Session->GeneratorNextValue("G");
      ADD_FAILURE() << "drawn";
    } catch (const EAccessDenied& e) {
      EXPECT_EQ(e.Message(), "GeneratorNextValue needs a logged-in user other than anonymous.");
    }
    EXPECT_THROW(c.Session->GeneratorsRead(), EAccessDenied);
  }
  // Only the three users that may use generators drew.
  EXPECT_EQ(VarToInt64(fNode.Root->GeneratorNextValue("G")), 4);
  // G still has its first code, so none of the refused edits came through, and no H generator is
  // left.
  EXPECT_EQ(Rows(), "G=kept;");
}

// ---- settings --------------------------------------------------------------------------------

TEST(SessionSettings, TheRowsOfSecretsReachOnlyAdministratorsAndTheNode) {
  TNodeDatabase node;
  node.CreateSystemTables();
  for (const auto& [name, value] : {std::pair{"Greeting", "hello"}, {"openai-auth", "sk-1"},
                                    {"mail-password", "pw"}, {"theme", "dark"}, {"chat-token", "t"}})
    node.Sql("INSERT INTO SYS$META (NAME, VAL) VALUES (:N, :V)", {{"N", Variant(name)}, {"V", Variant(value)}});
  node.Server->SettingsService =
      TRef<ISettingsService>(MakeRef<TSettingsService>(node.Server.get(), TRef<IServerSession>(node.Root.get())).get());
  // Sorting makes the comparison independent of the row order. It goes by character code, which
  // puts "Greeting" before the lower-case names, and the expected lists below are written in that
  // same order.
  const auto names = [](const TRef<IData>& rows) {
    std::vector<std::string> list;
    for (int32_t r = 0; r < rows->GetRecordsCount(); ++r) list.push_back(VarToStr(rows->GetValueByName(r, "NAME")));
    std::sort(list.begin(), list.end());
    return list;
  };
  const std::vector<std::string> all{"Greeting", "chat-token", "mail-password", "openai-auth", "theme"};
  const std::vector<std::string> open{"Greeting", "theme"};
  // Root is listed without any group and still expects the full list, so membership in "admin" is
  // not the one way to see the secrets. The node's own session is used as it stands, without a
  // login.
  const struct {
    const char* Who;
    TRef<TServerSession> Session;
    std::vector<std::string> Names;
  } cases[] = {
      {"an administrator", node.Session(5, "carol", {"admin"}), all},
      {"root", node.Session(6, "root"), all},
      {"the node", TRef<TServerSession>(node.Root.get()), all},
      {"a user", node.Session(7, "alice", {"all"}), open},
      {"anonymous", node.Session(8, "anonymous"), open},
      {"before a login", MakeRef<TServerSession>(node.Server.get(), 9, node.Deps), open},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Who);
    EXPECT_EQ(names(c.Session->SettingsRead()), c.Names);
  }
  // Changing and deleting stay an administrator's, with their own texts.
  TRef<TServerSession> alice = node.Session(10, "alice");
  try {
    alice->SettingsUpdate("theme", "light");
    ADD_FAILURE() << "changed";
  } catch (const Exception& e) {
    // Position 0 means that the message has to begin with this text; whatever follows it is left
    // open.
    EXPECT_EQ(std::string(e.what()).find("You must be Administrator to change server settings."), 0u) << e.what();
  }
  try {
    alice->SettingsDelete("theme");
    ADD_FAILURE() << "deleted";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()).find("You must be Administrator to delete server settings."), 0u) << e.what();
  }
  // One read covers both refusals: "light" here would mean that the update got through, and a
  // missing row that the delete did.
  EXPECT_EQ(VarToStr(node.Sql("SELECT VAL FROM SYS$META WHERE NAME = 'theme'")->GetValue(0, 0)), "dark");
  // The server holds the service, and the service was built with that server and its root session.
  // The link is cut here, before the node is torn down.
  node.Server->SettingsService = nullptr;
}

// ---- logged-in users -------------------------------------------------------------------------

TEST(SessionLoggedUsers, OnlyAdministratorsListWhoIsLoggedIn) {
  TNodeDatabase node;
  TRef<TServerSessions> sessions = MakeRef<TServerSessions>(node.Server.get(), node.Deps);
  node.Server->Sessions = TRef<IServerSessions>(sessions.get());
  // The session is added through the server's collection instead of being made on its own, because
  // the list under test is drawn from that collection.
  const auto listed = [&](int64_t id, const std::string& user, std::vector<std::string> groups) {
    // Add runs between Lock and Unlock of the collection, and both calls must get the same flag.
    sessions->Lock(false);
    TRef<IServerSession> added = sessions->Add(id);
    sessions->Unlock(false);
    auto* session = dynamic_cast<TServerSession*>(added.get());
    session->AssignGrantee({.ID = "ID-" + user, .Name = user, .Computer = "PC-" + user, .MemberOfNames = groups});
    // The time comes from the node's own clock, which the tests control, and not from the
    // system's.
    session->SetLastRequestAt(node.Now.load());
    return TRef<TServerSession>(session);
  };
  TRef<TServerSession> carol = listed(11, "carol", {"admin"});
  TRef<TServerSession> alice = listed(12, "alice", {"all"});
  TRef<TServerSession> anonymous = listed(13, "anonymous", {});
  for (const TRef<TServerSession>& refused : {alice, anonymous}) {
    SCOPED_TRACE(refused->GetName());
    try {
      refused->GetLoggedUsers();
      ADD_FAILURE() << "listed";
    } catch (const EAccessDenied& e) {
      EXPECT_EQ(e.Message(), "Only administrators can list the logged-in users.");
    }
  }
  // Carol's list includes herself and the anonymous session, so neither the caller nor an
  // anonymous user is filtered out.
  TRef<ILoggedUsers> users = carol->GetLoggedUsers();
  std::vector<std::string> names;
  for (int32_t i = 0; i < users->Count(); ++i) names.push_back(users->Get(i)->GetUserName());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "anonymous", "carol"}));
  carol = alice = anonymous = nullptr;
  // The server lets go of the collection here. The local reference follows before the node does,
  // since locals are destroyed in reverse order.
  node.Server->Sessions = nullptr;
}

// ---- rights on objects -----------------------------------------------------------------------

class SessionObjectRights : public ::testing::Test {
protected:
  void SetUp() override {
    fNode.CreateTable("SYS$ACL", {{"ID", DT::dtFixString, 32, true}, {"ACL", DT::dtVarString, 1024, true}}, "ID");
    fNode.CreateTable("SYS$GRANTEE_RIGHTS", {{"GRANTEE", DT::dtFixString, 32, true}, {"ID", DT::dtFixString, 32, true}},
                      "GRANTEE,ID");
    fNode.CreateTable("LOG$DOCS",
                      {{"ID", DT::dtFixString, 32, true},
                       {"ACTION", DT::dtFixString, 1},
                       {"DAT", DT::dtDateTime},
                       {"USR", DT::dtVarString, 64},
                       {"LABEL", DT::dtVarString, 255},
                       {"RCLS", DT::dtVarString, 64},
                       {"RID", DT::dtFixString, 32},
                       {"MID", DT::dtFixString, 32},
                       {"RATTRS", DT::dtMemo}},
                      "ID");
    const TRef<IStorage> system(fNode.System.get());
    fLog = MakeRef<TFakeDataClass>("LOG$DOCS");
    fLog->PrimaryStorage = system;
    fDocs = MakeRef<TFakeDataClass>("DOCS", "Documents", TFakeDataClass::kHasSecurity);
    fDocs->ID = IdOf(900);
    fDocs->PrimaryStorage = system;
    fDocs->WorkingStorages = TRef<IStorages>(MakeRef<TFakeStorages>(std::vector<TRef<IStorage>>{system}).get());
    // This link is what sends the entries for DOCS to LOG$DOCS.
    fDocs->LogClass = TRef<IDataClass>(fLog.get());
    // The list belongs to the class, as the object 901 has none of its own yet. Keeper's first
    // grant therefore rests on the "m" given here, while alice is refused although she holds a
    // right, because "c" is not "m".
    fNode.Sql("INSERT INTO SYS$ACL (ID, ACL) VALUES (:I, 'keeper:m;alice:c')", {{"I", Variant(fDocs->ID)}});
  }
  // "(none)" tells an object without a row from one whose list is empty.
  std::string Acl(const std::string& id) {
    TRef<IData> rows = fNode.Sql("SELECT ACL FROM SYS$ACL WHERE ID = :I", {{"I", Variant(id)}});
    return rows->GetRecordsCount() ? VarToStr(rows->GetValue(0, 0)) : std::string("(none)");
  }
  // Grantee and object together are the key of this table, so the count is 0 or 1.
  int32_t RightsRows(const std::string& grantee, const std::string& id) {
    return V2Int(fNode.Sql("SELECT COUNT(*) FROM SYS$GRANTEE_RIGHTS WHERE GRANTEE = :G AND ID = :I",
                           {{"G", Variant(grantee)}, {"I", Variant(id)}})
                     ->GetValue(0, 0),
                 -1);
  }
  // The order by DAT only tells the entries apart if their times differ, so a test must move the
  // clock between two logged changes.
  TRef<IData> LogRows() { return fNode.Sql("SELECT ACTION, USR, LABEL, RCLS, RID, RATTRS FROM LOG$DOCS ORDER BY DAT"); }

  TNodeDatabase fNode;
  TRef<TFakeDataClass> fLog, fDocs;
  const std::string kObject = IdOf(901), kBob = IdOf(77);
};

TEST_F(SessionObjectRights, AGrantAndARevocationNeedMOnTheObjectAndLeaveTheirEntryInTheChangeLog) {
  const TRef<IDataClass> docs(fDocs.get());
  // Refused: nothing is written, neither rights nor log.
  for (const TRef<TServerSession>& refused : {fNode.Session(5, "alice", {"all"}), fNode.Session(6, "anonymous")}) {
    SCOPED_TRACE(refused->GetName());
    EXPECT_THROW(refused->RightsOnObjectGrant(docs, kObject, kBob, "bob:c,w"), EAccessDenied);
    EXPECT_THROW(refused->RightsOnObjectRevoke(docs, kObject, kBob, ""), EAccessDenied);
  }
  EXPECT_EQ(Acl(kObject), "(none)");
  EXPECT_EQ(LogRows()->GetRecordsCount(), 0);

  // What one may do with an object is told only to one who may see it.
  TRef<TServerSession> bob = MakeRef<TServerSession>(fNode.Server.get(), 9, fNode.Deps);
  // Bob's session is built by hand to give him the id kBob, the same one the grant below is made
  // out to.
  bob->AssignGrantee({.ID = kBob, .Name = "bob"});
  EXPECT_THROW(bob->RightsOnObjectRead(docs, kObject), EAccessDenied);

  TRef<TServerSession> keeper = fNode.Session(7, "keeper");
  // The text is the object's complete new list and not an addition, so keeper has to name its own
  // "m" again. The revocation works the same way and passes the list that remains.
  keeper->RightsOnObjectGrant(docs, kObject, kBob, "keeper:m;bob:c,w");
  EXPECT_EQ(Acl(kObject), "keeper:m;bob:c,w");
  EXPECT_EQ(RightsRows(kBob, kObject), 1);
  const std::string read = bob->RightsOnObjectRead(docs, kObject);
  EXPECT_NE(read.find('w'), std::string::npos) << read;
  // Times count in days, so 1.0 / 24 is one hour. It gives the revocation a later DAT than the
  // grant and fixes the order of the two log rows.
  fNode.Now.store(fNode.Now.load() + 1.0 / 24);
  keeper->RightsOnObjectRevoke(docs, kObject, kBob, "keeper:m");
  EXPECT_EQ(Acl(kObject), "keeper:m");
  EXPECT_EQ(RightsRows(kBob, kObject), 0);
  EXPECT_THROW(bob->RightsOnObjectRead(docs, kObject), EAccessDenied);

  TRef<IData> log = LogRows();
  ASSERT_EQ(log->GetRecordsCount(), 2);
  const char* actions[] = {"G", "R"};
  const char* lists[] = {"keeper:m;bob:c,w", "keeper:m"};
  for (int32_t r = 0; r < 2; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(VarToStr(log->GetValueByName(r, "ACTION")), actions[r]);
    EXPECT_EQ(VarToStr(log->GetValueByName(r, "USR")), "keeper");
    EXPECT_EQ(VarToStr(log->GetValueByName(r, "LABEL")), "Documents");
    EXPECT_EQ(VarToStr(log->GetValueByName(r, "RCLS")), "DOCS");
    EXPECT_EQ(VarToStr(log->GetValueByName(r, "RID")), kObject);
    // The stored text is parsed back into attributes instead of being compared as it is, so the
    // test does not depend on how it is written.
    TRef<TLogAttributes> entry = MakeRef<TLogAttributes>();
    entry->FromString(VarToStr(log->GetValueByName(r, "RATTRS")), false);
    ASSERT_EQ(entry->Count(), 1);
    ASSERT_TRUE(entry->Get("Securty"));
    EXPECT_EQ(VarToStr(entry->Get("Securty")->GetValue()), lists[r]);
    // The entry holds the new list alone; the list it replaced is not recorded as an old value.
    EXPECT_TRUE(entry->Get("Securty")->GetOldValue().IsEmpty());
  }
  // A list the class cannot hold is refused by the service and logged by nobody.
  EXPECT_THROW(keeper->RightsOnObjectGrant(docs, kObject, kBob, "bob:nonsense"), EMalformedInput);
  // The malformed list must leave both places untouched: the list from the revocation still stands
  // and the log keeps its two entries.
  EXPECT_EQ(Acl(kObject), "keeper:m");
  EXPECT_EQ(LogRows()->GetRecordsCount(), 2);
  // An administrator needs no "m"; a class the node does not know is refused.
  fNode.Session(8, "carol", {"admin"})->RightsOnObjectGrant(docs, kObject, kBob, "keeper:m;bob:c");
  EXPECT_EQ(Acl(kObject), "keeper:m;bob:c");
  // Keeper still holds "m" in the list just written, so the null class is what causes this
  // refusal.
  EXPECT_THROW(keeper->RightsOnObjectGrant(nullptr, kObject, kBob, "bob:c"), EAccessDenied);
}

}  // namespace
}  // namespace kestrova::test
