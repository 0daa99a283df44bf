// Session.Socket.Node.test.cpp - the session against the real node (KS_SESSION_TEST_TARGET=node):
// what a user of the node sees through the session's operations, answered by the node's own
// services: its information, SQL, generators, saved searches, grantees and passwords, settings,
// transactions, and the rights the node, not the client, enforces for a plain user. The suite
// skips against the loopback test server, whose answers are canned.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Interfaces.h"
#include "Common.NamedProperties.h"
#include "Common.Parameters.h"
#include "Common.Query.h"
#include "Common.RequestConsts.h"
#include "Common.RecordLockInfo.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.ServerMessage.h"
#include "Common.UserStatistics.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"
#include "FakeStorage.h"
#include "SessionTest.h"
#include "TestErrorOf.h"

namespace kestrova {
namespace {

using test::ErrorOf;

// An identifier of 32 hexadecimal digits, as the node's records carry.
std::string NewID() {
  std::string id;
  for (char c : NewGuid())
    if (std::isxdigit(static_cast<unsigned char>(c))) id += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return id;
}

// The storage list of the node's system storage, by the name the node registers.
std::vector<TRef<IStorage>> SystemStorage() {
  return {TRef<IStorage>(MakeRef<TFakeStorage>(std::string(32, '0'), "SYSTEM").get())};
}

std::string Bytes(TMemoryStream& stream) { return stream.Bytes(); }

//! Root logged in at the node; plain users are added through the session itself.
class SessionNodeTest : public SessionTest {
protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (fTarget->Server()) GTEST_SKIP() << "runs against the node (KS_SESSION_TEST_TARGET=node)";
    ASSERT_FALSE(Login(*fSession).empty());
  }

  //! A plain user added by root, with its password in clear, and a session logged in as it.
  struct TPlainUser {
    std::string ID, Name, Password;
    TRef<TClientSession> Session;
  };
  TPlainUser AddPlainUser(const std::string& name) {
    TPlainUser user{NewID(), name, "Pw-" + name + "-1", nullptr};
    fSession->GranteeAdd(user.ID, user.Name, user.Name, "", true, 1, "", "", "", "", 0);
    fSession->GranteeResetPassword(user.ID, CryptPassword(user.Password));
    user.Session = NewSession();
    EXPECT_FALSE(LoginAs(*user.Session, user.Name, user.Password).empty());
    return user;
  }
  std::vector<TRef<IData>> LoginAs(TClientSession& session, const std::string& name, const std::string& password) {
    return session.GranteeLogin(fTarget->Address(), name, CryptPassword(password), "computer-2", "uid-2",
                                "kes.trova.cmd");
  }
};

TEST_F(SessionNodeTest, TheNodeTellsItsInformation) {
  const TRef<INamedProperties> info = fSession->ServerInfo();
  for (const char* key : {"serverVersion", "serverHost", "systemId", "systemName"})
    EXPECT_TRUE(info->Exists(key)) << key;
  EXPECT_FALSE(VarToStr(info->Get("systemId")->GetValue()).empty());
}

TEST_F(SessionNodeTest, AWrongPasswordIsRefusedChangingNothingAndNoPasswordReachesTheDiagnostics) {
  // Root waits for the node's answers without a time-out.
  EXPECT_EQ(SocketTransferTimeout.load(), 0);
  const int64_t id = fSession->ID();
  TRef<TMessageTexts> texts = MakeRef<TMessageTexts>();
  fSession->SetDiagnostics(TRef<ISessionDiagnostics>(texts.get()));
  const std::string wrong = CryptPassword("not root's password");
  EXPECT_TRUE(
      fSession->GranteeLogin(fTarget->Address(), "root", wrong, "computer-9", "uid-9", "kes.trova.cmd").empty());
  EXPECT_EQ(fSession->ID(), id);
  EXPECT_EQ(fSession->Grantee()->GetName(), "root");
  EXPECT_EQ(fSession->Grantee()->ISessionGrantee_GetGranteeComputer(), "computer-1");
  // The relogin after a cut still carries the password that logged in, not the refused one.
  fTarget->CutConnections();
  EXPECT_TRUE(fSession->ServerInfo()->Exists("systemId"));
  const std::string all = texts->All();
  EXPECT_EQ(all.find(fTarget->Password()), std::string::npos);
  EXPECT_EQ(all.find(wrong), std::string::npos);
  EXPECT_NE(all.find("\"PWD\": \"****\""), std::string::npos) << all.substr(0, 2000);
}

TEST_F(SessionNodeTest, TheNodeRunsSQLInAndOutsideATransactionAndCountsItsGenerators) {
  const TRef<IData> rows =
      fSession->ExecuteSQL(nullptr, SystemStorage(), "select 1 as N union all select 2 as N order by 1", nullptr);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->GetRecordsCount(), 2);
  EXPECT_EQ(VarToStr(rows->GetValue(0, 0)), "1");
  EXPECT_EQ(VarToStr(rows->GetValue(1, 0)), "2");
  TRef<ITransaction> t = fSession->AcquireTransaction();
  t->Start();
  const TRef<IData> inside = t->ExecuteSQL(SystemStorage(), "select 1 as N", TRef<IParameters>());
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->GetRecordsCount(), 1);
  t->Commit();

  const std::string id = NewID();
  fSession->GeneratorAdd(id, "SESSION_NODE_SEQ", "SNS", 10, 7);
  const int64_t first = VarToInt64(fSession->GeneratorNextValue("SESSION_NODE_SEQ"));
  const int64_t second = VarToInt64(fSession->GeneratorNextValue("SESSION_NODE_SEQ"));
  EXPECT_EQ(second - first, 7);
  fSession->GeneratorDelete(id, "SESSION_NODE_SEQ");
  EXPECT_NE(ErrorOf([&] { fSession->GeneratorNextValue("SESSION_NODE_SEQ"); }), "no error");
}

TEST_F(SessionNodeTest, ASavedSearchsDefinitionComesBackByteForByteAndAPlainUserReadsItsOwn) {
  // A definition is text: 1 MB of UTF-8 with characters of one to four bytes.
  const std::string pieces[] = {"a", "\xC3\xBC", "\xE6\x97\xA5", "\xF0\x9F\x99\x82", "\n"};
  std::string large;
  for (size_t i = 0; large.size() < (1u << 20); ++i) large += pieces[(i * 7919) % 5];
  struct TCase {
    const char* what;
    std::string definition;
  };
  const std::vector<TCase> cases = {
      {"ASCII", "{\"query\":\"select * from ORDERS\"}"},
      {"non-ASCII text", "Gr\xC3\xBC\xC3\x9F" "e, \xE6\x97\xA5\xE6\x9C\xAC, \xF0\x9F\x99\x82"},
      {"1 MB of UTF-8 text", large},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = NewID();
    TRef<TParameters> fields = MakeRef<TParameters>();
    fields->Add("NAME", Variant(std::string("search ") + c.what));
    TMemoryStream sent(c.definition);
    fSession->SearchAdd(id, TRef<IParameters>(fields.get()), &sent);
    TMemoryStream read;
    fSession->SearchGetDefinition(id, &read);
    EXPECT_EQ(Bytes(read) == c.definition, true) << Bytes(read).size() << " bytes came back";

    TMemoryStream replacement("{\"query\":\"replaced\"}");
    fSession->SearchSetDefinition(id, &replacement);
    TMemoryStream again;
    fSession->SearchGetDefinition(id, &again);
    EXPECT_EQ(Bytes(again), "{\"query\":\"replaced\"}");
    fSession->SearchDelete(id);
  }

  TPlainUser ann = AddPlainUser("ann");
  const std::string id = NewID();
  TRef<TParameters> fields = MakeRef<TParameters>();
  fields->Add("NAME", Variant("ann's search"));
  TMemoryStream sent("{\"mine\":true}");
  ann.Session->SearchAdd(id, TRef<IParameters>(fields.get()), &sent);
  TMemoryStream read;
  ann.Session->SearchGetDefinition(id, &read);
  EXPECT_EQ(Bytes(read), "{\"mine\":true}");
  const TRef<IData> own = ann.Session->SearchesRead(ann.ID);
  ASSERT_TRUE(own);
  EXPECT_GE(own->Find("ID", Variant(id)), 0);
}

TEST_F(SessionNodeTest, AUserJoinsAGroupChangesItsPasswordAndLogsInWithTheNewOne) {
  TPlainUser bob = AddPlainUser("bob");
  const std::string group = NewID();
  fSession->GranteeAdd(group, "session-node-group", "Session node group", "", true, 2, "", "", "", "", 0);
  fSession->GranteeRelationAdd(bob.ID, group);

  const TRef<IData> members = fSession->GranteeMembersRead(group, "");
  ASSERT_TRUE(members);
  EXPECT_GE(members->Find("ID", Variant(bob.ID)), 0);
  const TRef<IData> memberOf = fSession->GranteeMemberOfRead(bob.ID, "");
  ASSERT_TRUE(memberOf);
  EXPECT_GE(memberOf->Find("ID", Variant(group)), 0);
  const TRef<IData> groups = fSession->GranteesRead(2);
  ASSERT_TRUE(groups);
  EXPECT_GE(groups->Find("ID", Variant(group)), 0);
  EXPECT_LT(groups->Find("ID", Variant(bob.ID)), 0);

  // A wrong old password changes nothing; the right one does, and only the new one logs in.
  EXPECT_NE(ErrorOf([&] { fSession->GranteeChangePassword(bob.ID, CryptPassword("New-1"), CryptPassword("nope")); }),
            "no error");
  fSession->GranteeChangePassword(bob.ID, CryptPassword("New-1"), CryptPassword(bob.Password));
  bob.Session->GranteeLogOut();
  TRef<TClientSession> again = NewSession();
  EXPECT_TRUE(LoginAs(*again, "bob", bob.Password).empty());
  EXPECT_FALSE(LoginAs(*again, "bob", "New-1").empty());
  EXPECT_EQ(again->GetName(), "bob");

  fSession->GranteeRelationDelete(bob.ID, group);
  const TRef<IData> left = fSession->GranteeMembersRead(group, "");
  EXPECT_TRUE(!left || left->Find("ID", Variant(bob.ID)) < 0);
}

TEST_F(SessionNodeTest, ASettingIsUpdatedReadAndDeleted) {
  const std::string name = "session.node." + NewID().substr(0, 12);
  fSession->SettingsUpdate(name, "first");
  fSession->SettingsUpdate(name, "second");
  auto value = [&]() -> std::string {
    const TRef<IData> settings = fSession->SettingsRead();
    if (!settings) return "no settings";
    const int32_t row = settings->Find("NAME", Variant(name));
    return row < 0 ? "absent" : VarToStr(settings->GetValueByName(row, "VAL"));
  };
  EXPECT_EQ(value(), "second");
  fSession->SettingsDelete(name);
  EXPECT_EQ(value(), "absent");
}

TEST_F(SessionNodeTest, AClientTransactionIsNumberedByTheNodeAndEndsThere) {
  TRef<ITransaction> t = fSession->AcquireTransaction();
  t->Start();
  t->Start();
  const int64_t id = t->ID();
  EXPECT_GE(id, 2);
  EXPECT_EQ(fSession->Transactions()->GetByID(id).get(), t.get());
  t->Commit();
  EXPECT_TRUE(t->InTransaction());
  t->Commit();
  EXPECT_FALSE(t->InTransaction());
  EXPECT_FALSE(fSession->Transactions()->GetByID(id));
  EXPECT_EQ(t->ID(), id);

  // An inner rollback rolls the whole back at the node, and the next run gets a new number.
  t->Start();
  t->Start();
  t->Rollback();
  EXPECT_NE(ErrorOf([&] { t->Commit(); }).find("rollback-only"), std::string::npos);
  EXPECT_FALSE(t->InTransaction());
  t->Start();
  EXPECT_NE(t->ID(), id);
  t->Rollback();
}

TEST_F(SessionNodeTest, ATransactionOpenAcrossACutOrARestartIsLostAndRequestsGoOn) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "a restarted node" : "a cut connection");
    TRef<ITransaction> t = fSession->AcquireTransaction();
    t->Start();
    const int64_t id = t->ID();
    if (restart)
      fTarget->Restart();
    else
      fTarget->CutConnections();
    const std::string lost = ErrorOf([&] { t->ExecuteSQL(SystemStorage(), "select 1 as N", TRef<IParameters>()); });
    EXPECT_NE(lost.find("Transaction " + std::to_string(id) + " was lost"), std::string::npos) << lost;
    EXPECT_EQ(ErrorOf([&] { t->Commit(); }), lost);
    EXPECT_FALSE(t->InTransaction());
    EXPECT_FALSE(fSession->Transactions()->GetByID(id));
    // Requests outside the transaction go on after the relogin, and its next start is a new one.
    EXPECT_TRUE(fSession->ServerInfo()->Exists("systemId"));
    t->Start();
    EXPECT_TRUE(fSession->Transactions()->GetByID(t->ID()));
    t->Rollback();
    EXPECT_FALSE(t->InTransaction());
  }
}

TEST_F(SessionNodeTest, ARecordLockedByOneSessionIsRefusedToAnotherUntilItIsUnlocked) {
  // The record to lock: a grantee's, of the class of grantees every node has.
  TPlainUser carol = AddPlainUser("carol");
  auto entry = [&] {
    TRef<TRecordLockInfos> list = MakeRef<TRecordLockInfos>();
    TRef<IRecordLockInfo> lock = list->Add();
    lock->SetCls("00000000000000000000000000000004");
    lock->SetID(carol.ID);
    return TRef<IRecordLockInfos>(list.get());
  };
  TRef<TClientSession> other = NewSession();
  ASSERT_FALSE(Login(*other).empty());

  EXPECT_TRUE(fSession->RecordsLock(entry()));
  const TRef<IRecordLockInfos> refused = entry();
  EXPECT_FALSE(other->RecordsLock(refused));
  ASSERT_EQ(refused->Count(), 1);
  // The holder's entry, as the list's text carries it: the record, the user and the computer.
  EXPECT_EQ(refused->Get(0)->GetID(), carol.ID);
  EXPECT_EQ(LowerAscii(refused->Get(0)->GetUser()), "root");
  EXPECT_EQ(refused->Get(0)->GetComp(), "computer-1");
  const TRef<IRecordLockInfos> held = fSession->GetLockedRecords();
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->Get(carol.ID));

  // A plain user's force on another's lock is only a wish: the lock stays.
  bool forced = false;
  ErrorOf([&] { forced = carol.Session->RecordsUnlock(true, entry()); });
  EXPECT_FALSE(forced);
  EXPECT_FALSE(other->RecordsLock(entry()));

  EXPECT_TRUE(fSession->RecordsUnlock(false, entry()));
  EXPECT_TRUE(other->RecordsLock(entry()));
  EXPECT_TRUE(other->RecordsUnlock(false, entry()));
}

TEST_F(SessionNodeTest, TheNodeNotTheClientEnforcesTheRightsOfAPlainUser) {
  TPlainUser eve = AddPlainUser("eve");
  TClientSession& s = *eve.Session;
  struct TCase {
    const char* what;
    std::function<void()> call;
  };
  const std::vector<TCase> refused = {
      {"a forced end of root's session (10000)", [&] { s.EndSession(fSession->ID()); }},
      {"the restart (11000)", [&] { s.ServerRestart(); }},
      {"the reset of the application runners (10053)", [&] { s.ResetAppRunners(); }},
      {"the locked records (2201)", [&] { s.GetLockedRecords(); }},
      {"the logged-in users (2202)", [&] { s.GetLoggedUsers(); }},
      {"a setting's update (13001)", [&] { s.SettingsUpdate("session.node.eve", "x"); }},
      {"a grantee's add (211)", [&] { s.GranteeAdd(NewID(), "mallory", "", "", true, 1, "", "", "", "", 0); }},
      {"another's password reset (217)", [&] { s.GranteeResetPassword(fSession->Grantee()->GetID(), CryptPassword("x")); }},
      {"SQL that writes (136)",
       [&] { s.ExecuteSQL(nullptr, SystemStorage(), "update SYS$GRANTEE set LABEL = 'x'", nullptr); }},
  };
  for (const TCase& c : refused) EXPECT_NE(ErrorOf(c.call), "no error") << c.what;

  // The client's own checks before a write only save a round trip: posted straight through the
  // connection, past them, the node refuses a plain user's update and SQL all the same.
  auto straight = [&](int32_t code, TParameters& params) {
    return ErrorOf([&] {
      TRef<TParameters> results = MakeRef<TParameters>();
      s.SocketConnection()->PostRequest(code, &params, results.get(), nullptr, false, 0, true);
    });
  };
  TRef<TQuery> update = MakeRef<TQuery>(nullptr, std::vector<TRef<IStorage>>{}, "SYS$GRANTEE", "", true);
  update->PrepareSelect(std::vector<std::string>{"*"});
  TRef<TParameters> updateParams = MakeRef<TParameters>();
  updateParams->Add("update", Variant(update->ToString()));
  updateParams->Add("storage", Variant(std::string("SYSTEM")));
  TRef<TParameters> sqlParams = MakeRef<TParameters>();
  sqlParams->Add("storage", TVarUtils::StringArrayToVariantArray({"SYSTEM"}));
  sqlParams->Add("sql", Variant(std::string("update SYS$GRANTEE set LABEL = 'x'")));
  for (auto& [code, params] : std::vector<std::pair<int32_t, TParameters*>>{
           {TRequests::RecordQueryUpdate, updateParams.get()}, {TRequests::RecordQueryRunsql, sqlParams.get()}}) {
    const std::string answer = straight(code, *params);
    EXPECT_NE(answer, "no error") << code;
    EXPECT_EQ(answer.find("malformed"), std::string::npos) << code << ": " << answer;
  }

  // Root's session still serves: nobody ended it.
  EXPECT_TRUE(fSession->ServerInfo()->Exists("systemId"));
  // The storage list shows no storage password to anyone, root's client included.
  for (TClientSession* reader : {fSession.get(), &s}) {
    const TRef<IData> storages = reader->StoragesRead();
    ASSERT_TRUE(storages);
    EXPECT_GE(storages->GetRecordsCount(), 1);
    for (const char* column : {"DSPWD", "FSPWD"}) {
      const int32_t field = storages->GetFields()->IndexOf(column);
      if (field < 0) continue;
      for (int32_t r = 0; r < storages->GetRecordsCount(); ++r) {
        const std::string value = VarToStr(storages->GetValue(r, field));
        EXPECT_TRUE(value.empty() || value == "******") << column << " = " << value;
      }
    }
  }
  // A secret setting reaches administrators only.
  fSession->SettingsUpdate("session-node-secret", "hidden");
  auto holds = [](TClientSession& reader) {
    const TRef<IData> settings = reader.SettingsRead();
    return settings && settings->Find("NAME", Variant("session-node-secret")) >= 0;
  };
  EXPECT_TRUE(holds(*fSession));
  EXPECT_FALSE(holds(s));
}

}  // namespace
}  // namespace kestrova
