// Session.Socket.Node.test.cpp - the session against the real node (KS_SESSION_TEST_TARGET=node):
// what a user of the node sees through the session's operations, answered by the node's own
// services: its information, SQL, generators, saved searches, grantees and passwords, settings,
// transactions, and the rights the node, not the client, enforces for a plain user. The suite
// skips against the loopback test server, whose answers are canned.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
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
#include "Common.Attributes.h"
#include "Common.Condition.h"
#include "Common.Environment.h"
#include "Common.Log.h"
#include "Common.Sorting.h"
#include "Common.FileTransfer.h"
#include "Common.Rtl.StringList.h"
#include "FakeDataClass.h"
#include "FakeStorage.h"
#include "HostRecords.h"
#include "SessionTest.h"
#include "TestErrorOf.h"
#include "TestTempDir.h"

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

std::string FileBytes(const std::string& path) {
  TMemoryStream stream;
  stream.LoadFromFile(path);
  return stream.Bytes();
}

// The values of the rows of a field of a result set, in row order.
std::vector<std::string> Column(const TRef<IData>& rows, const std::string& field) {
  std::vector<std::string> values;
  for (int32_t r = 0; rows && r < rows->GetRecordsCount(); ++r) values.push_back(VarToStr(rows->GetValueByName(r, field)));
  return values;
}

// A subscriber that keeps the types and texts it is handed (on the main thread).
class TKeptMessages : public TInterfacedObject, public IOnServerMessage {
public:
  void IOnServerMessage_OnServerMessage(const TRef<ISession>&, const TRef<IServerMessage>& message) override {
    Kept.push_back(std::to_string(message->Type()) + " " + message->Message());
  }
  std::vector<std::string> Kept;
};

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

  //! A class root adds on the node through the session (that base, those flags and fields, each a
  //! text of 200), attached to the system storage with its tables made; the object that names it
  //! in the session's requests.
  TRef<TFakeDataClass> AddClass(const std::string& name, int32_t flags, const std::vector<std::string>& fields,
                                const std::string& base = "SYS$DATA") {
    TRef<TFakeDataClass> cls = MakeRef<TFakeDataClass>(name, name, flags);
    cls->ID = NewID();
    cls->Granted = TRights("c,w,d");
    cls->AddField("ID");
    std::vector<THostField> definition;
    for (const std::string& field : fields) {
      cls->AddField(field);
      definition.push_back({field, TDataClassField::DataType::dtVarString, 200});
    }
    TRef<TParameters> attributes = MakeRef<TParameters>();
    attributes->Add("BASE", Variant(base));
    attributes->Add("NAME", Variant(name));
    attributes->Add("LABEL", Variant(name));
    attributes->Add("FLAGS", Variant(flags));
    TStringStream text(ClassDefinitionText(name, definition));
    fSession->DataClassAdd(nullptr, cls->ID, TRef<IParameters>(attributes.get()), &text, nullptr, nullptr, nullptr,
                           nullptr);
    fSession->DataClassStorageAttach(Class(cls), System(), true, true, nullptr);
    return cls;
  }
  static TRef<IDataClass> Class(const TRef<TFakeDataClass>& cls) { return TRef<IDataClass>(cls.get()); }
  static TRef<IStorage> System() { return SystemStorage()[0]; }
  static TRef<IParameters> Values(const std::vector<std::pair<std::string, std::string>>& values) {
    TRef<TParameters> list = MakeRef<TParameters>();
    for (const auto& [name, value] : values) list->Add(name, Variant(value));
    return TRef<IParameters>(list.get());
  }
  //! The record's field as root reads it by id outside any transaction; "absent" without it.
  std::string Read(const TRef<TFakeDataClass>& cls, const std::string& id, const std::string& field) {
    const TRef<IData> row = fSession->RecordRead(nullptr, Class(cls), System(), id);
    if (!row || row->GetRecordsCount() == 0) return "absent";
    return VarToStr(row->GetValueByName(0, field));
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
  // An update that writes a value (every user may see the grantees, so one that writes nothing
  // would pass): built as the client builds it, and sent by hand.
  struct TUnsentQuery : TQuery {
    using TQuery::TQuery;
    void UpdateData() override {}
  };
  TRef<TUnsentQuery> update = MakeRef<TUnsentQuery>(nullptr, std::vector<TRef<IStorage>>{}, "SYS$GRANTEE", "", true);
  update->Update(std::vector<TParameterRec>{{"LABEL", Variant(std::string("x"))}});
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

TEST_F(SessionNodeTest, TheConnectionToTheNodeIsSecure) { EXPECT_TRUE(fSession->IsSecureConnection()); }

TEST_F(SessionNodeTest, RowsOfAClassAreInsertedReadUpdatedAndDeletedByQueriesInOneTransaction) {
  // A root class: a query writes the one table it names, and a class derived from SYS$DATA would
  // want that table's row first.
  const TRef<TFakeDataClass> cls = AddClass("SESSION_NODE_ORDERS", 0, {"TITLE", "STATE"}, "");
  const std::vector<TRef<IStorage>> storages = SystemStorage();
  const std::string first = NewID(), second = NewID();
  TRef<ITransaction> t = fSession->AcquireTransaction();
  t->Start();
  for (const std::string& id : {first, second})
    t->Query(storages, Class(cls), "", true)->Insert(Values({{"ID", id}, {"TITLE", "order " + id}, {"STATE", "new"}}));
  auto select = [&](const std::string& id) {
    TRef<IQuery> query = t->Query(storages, Class(cls), "", false);
    query->Where("ID", coEqual, Variant(id), {});
    query->PrepareSelect(std::vector<std::string>{"ID", "TITLE", "STATE"});
    return query;
  };
  const TRef<IData> read = select(first)->ReadData();
  ASSERT_TRUE(read);
  ASSERT_EQ(read->GetRecordsCount(), 1);
  EXPECT_EQ(VarToStr(read->GetValueByName(0, "TITLE")), "order " + first);
  EXPECT_TRUE(select(second)->Exists());

  TRef<IQuery> update = t->Query(storages, Class(cls), "", false);
  update->Where("ID", coEqual, Variant(first), {});
  update->Update(Values({{"STATE", "sent"}}));
  TRef<IQuery> removal = t->Query(storages, Class(cls), "", false);
  removal->Where("ID", coEqual, Variant(second), {});
  removal->Delete();
  EXPECT_FALSE(select(second)->Exists());
  t->Commit();

  // Committed: every session sees the rows as the transaction left them.
  EXPECT_EQ(Read(cls, first, "STATE"), "sent");
  EXPECT_EQ(Read(cls, second, "STATE"), "absent");
}

TEST_F(SessionNodeTest, AClassSchemaReadFromTheNodeIsWrittenBackUnchangedAndVerifiesClean) {
  const TRef<TFakeDataClass> cls = AddClass("SESSION_NODE_SCHEMA", 0, {"TITLE"});
  TRef<ITransaction> t = fSession->AcquireTransaction();
  t->Start();
  TRef<ISchema> schema = t->Schema(System(), Class(cls));
  schema->Read();
  const std::string read = schema->SaveToString();
  EXPECT_NE(read.find("SESSION_NODE_SCHEMA"), std::string::npos) << read.substr(0, 2000);
  EXPECT_NE(read.find("TITLE"), std::string::npos) << read.substr(0, 2000);
  schema->Write();
  t->Commit();
  const TRef<ISchemaVerifies> findings = fSession->DataClassStorageVerify(Class(cls), System());
  ASSERT_TRUE(findings);
  EXPECT_TRUE(findings->IsValid()) << findings->Description();
}

TEST_F(SessionNodeTest, ARecordAddedInATransactionLostAcrossACutOrARestartIsGoneAndLeavesNoLock) {
  const TRef<TFakeDataClass> cls = AddClass("SESSION_NODE_LOST", 0, {"TITLE"});
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "a restarted node" : "a cut connection");
    const std::string id = NewID();
    TRef<ITransaction> t = fSession->AcquireTransaction();
    t->Start();
    fSession->RecordAdd(t, Class(cls), id, Values({{"TITLE", "in flight"}}), nullptr);
    if (restart)
      fTarget->Restart();
    else
      fTarget->CutConnections();
    EXPECT_NE(ErrorOf([&] { t->Commit(); }).find("was lost"), std::string::npos);
    EXPECT_EQ(Read(cls, id, "TITLE"), "absent");
    const TRef<IRecordLockInfos> locks = fSession->GetLockedRecords();
    EXPECT_TRUE(!locks || !locks->Get(id));
    // The record can be added again, and that add stays.
    fSession->RecordAdd(nullptr, Class(cls), id, Values({{"TITLE", "again"}}), nullptr);
    EXPECT_EQ(Read(cls, id, "TITLE"), "again");
  }
}

TEST_F(SessionNodeTest, ADocumentGoesThroughItsVersionsAndEveryVersionsFilesComeBackByteForByte) {
  const TRef<TFakeDataClass> cls = AddClass("SESSION_NODE_CONTRACTS", TFakeDataClass::kDocumentClass, {"TITLE"});
  test::TTempDir dir("nodedocuments");
  std::string large(3u << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131 + (i >> 12)) & 0xFF);
  const std::map<std::string, std::string> original = {{"terms.txt", "the terms, first version"}, {"scan.bin", large}};
  for (const auto& [name, bytes] : original) ReplaceFileContent(dir.Path() + "/" + name, bytes);
  TRef<TFileTransfer> files = MakeRef<TFileTransfer>();
  for (const auto& [name, bytes] : original)
    files->AddFile(NewID(), name, "", "", 0, 0, "", static_cast<uint32_t>(bytes.size()), 1, "insert",
                   dir.Path() + "/" + name, {}, "", "");
  const std::string id = NewID();
  fSession->DocumentAdd(nullptr, Class(cls), id, Values({{"TITLE", "the contract"}}), TRef<IFileTransfer>(files.get()),
                        true, nullptr);

  // The files of a version by name, each retrieved from the node.
  auto retrieved = [&](const std::string& version) {
    std::map<std::string, std::string> got;
    const TRef<IData> rows = fSession->FilesRead(nullptr, Class(cls), System(), version);
    for (int32_t r = 0; rows && r < rows->GetRecordsCount(); ++r) {
      std::string path = dir.Path() + "/retrieved/" + version + "/" + std::to_string(r), ext;
      TDocumentFileFlags flags;
      fSession->FileRetrieve(nullptr, Class(cls), System(), VarToStr(rows->GetValueByName(r, "ARCHID")), path, true, ext,
                             true, flags);
      got[VarToStr(rows->GetValueByName(r, "NAME"))] = FileBytes(path);
    }
    return got;
  };
  EXPECT_TRUE(retrieved(id) == original) << "the first version's files";

  // Checked out, edited with a changed file and checked in as 1.1.
  const std::string working = NewID();
  fSession->DocumentCheckOut(nullptr, Class(cls), id, id, working, "");
  const TRef<IData> workingFiles = fSession->FilesRead(nullptr, Class(cls), System(), working);
  const int32_t terms = workingFiles ? workingFiles->Find("NAME", Variant("terms.txt")) : -1;
  ASSERT_GE(terms, 0) << "the working version has a copy of the files";
  ReplaceFileContent(dir.Path() + "/terms.txt", "the terms, as agreed");
  TRef<TFileTransfer> changed = MakeRef<TFileTransfer>();
  changed->AddFile(VarToStr(workingFiles->GetValueByName(terms, "ID")), "terms.txt", "", "", 0, 0, "", 20, 2, "update",
                   dir.Path() + "/terms.txt", {}, "", "");
  fSession->DocumentEdit(nullptr, Class(cls), id, working, Values({{"TITLE", "the contract, agreed"}}),
                         TRef<IFileTransfer>(changed.get()), false, false, nullptr);
  fSession->DocumentCheckIn(nullptr, Class(cls), id, working, 1, 1, "agreed");

  const std::vector<TRef<IData>> versions = fSession->DocumentVersionsRead(nullptr, Class(cls), System(), id);
  ASSERT_FALSE(versions.empty());
  const TRef<IData> list = versions[0];
  std::vector<std::string> numbers;
  for (int32_t r = 0; r < list->GetRecordsCount(); ++r)
    numbers.push_back(VarToStr(list->GetValueByName(r, "MAJOR")) + "." + VarToStr(list->GetValueByName(r, "MINOR")));
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<std::string>{"1.0", "1.1"}));
  EXPECT_TRUE(retrieved(id) == original) << "the first version keeps its files";
  std::map<std::string, std::string> agreed = original;
  agreed["terms.txt"] = "the terms, as agreed";
  EXPECT_TRUE(retrieved(working) == agreed) << "the new version's files";
  EXPECT_EQ(Read(cls, id, "TITLE"), "the contract, agreed");

  TStringList both;
  for (const std::string& version : Column(list, "VER")) both.Add(version);
  EXPECT_NO_THROW(fSession->DocumentFinalize(nullptr, Class(cls), id, both));
}

TEST_F(SessionNodeTest, ARemarkIsAddedReadAndDeleted) {
  const TRef<TFakeDataClass> cls = AddClass("SESSION_NODE_NOTES", 0, {"TITLE"});
  const std::string id = NewID();
  fSession->RecordAdd(nullptr, Class(cls), id, Values({{"TITLE", "remarked"}}), nullptr);
  const TDateTime when = 46000.5;
  fSession->RemarkAdd(nullptr, Class(cls), id, when, "a remark, with \"quotes\" and \xC3\xBC");
  const TRef<IData> remarks = fSession->RemarksRead(nullptr, Class(cls), System(), id);
  ASSERT_TRUE(remarks);
  ASSERT_EQ(remarks->GetRecordsCount(), 1);
  EXPECT_EQ(Column(remarks, "NOTE"), std::vector<std::string>{"a remark, with \"quotes\" and \xC3\xBC"});
  EXPECT_EQ(Column(remarks, "CUSR"), std::vector<std::string>{fSession->Grantee()->GetID()});
  fSession->RemarkDelete(nullptr, Class(cls), id, when);
  const TRef<IData> none = fSession->RemarksRead(nullptr, Class(cls), System(), id);
  EXPECT_TRUE(!none || none->GetRecordsCount() == 0);
}

TEST_F(SessionNodeTest, AMessageOfAnotherSessionArrivesAndAForcedEndRefusesRequestsUntilTheNextLogin) {
  TPlainUser dan = AddPlainUser("dan");
  TRef<TKeptMessages> kept = MakeRef<TKeptMessages>();
  dan.Session->GetEventDispatcher()->Subscribe(TRef<IInterface>(static_cast<IOnServerMessage*>(kept.get())));
  dan.Session->SetEnableServerMessages(true);
  fSession->PostServerMessage(dan.Session->ID(), "", "", TRef<IServerMessage>(MakeRef<TServerMessage>(100002, "hello dan").get()),
                              false);
  EXPECT_TRUE(PumpUntil([&] { return !kept->Kept.empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(kept->Kept, std::vector<std::string>{"100002 hello dan"});

  fSession->EndSession(dan.Session->ID());
  const std::string ended = "Your connection is forcibly terminated!\r\nPlease, contact your administrator!";
  std::string refused;
  PumpUntil([&] {
    refused = ErrorOf([&] { dan.Session->ServerInfo(); });
    return refused == ended;
  }, std::chrono::seconds(10));
  EXPECT_EQ(refused, ended);
  EXPECT_EQ(ErrorOf([&] { dan.Session->ServerInfo(); }), ended);
  // An explicit login connects afresh; root's own session was never touched.
  EXPECT_FALSE(LoginAs(*dan.Session, dan.Name, dan.Password).empty());
  EXPECT_TRUE(dan.Session->ServerInfo()->Exists("systemId"));
  EXPECT_TRUE(fSession->ServerInfo()->Exists("systemId"));
}

TEST_F(SessionNodeTest, APlainUsersWishToSkipRowSecurityStillReadsOnlyTheRecordsItMaySee) {
  const TRef<TFakeDataClass> cls = AddClass("SESSION_NODE_SECRETS", TFakeDataClass::kHasSecurity, {"TITLE"});
  const std::string open = NewID(), closed = NewID();
  fSession->RecordAdd(nullptr, Class(cls), open, Values({{"TITLE", "open"}}), nullptr);
  fSession->RecordAdd(nullptr, Class(cls), closed, Values({{"TITLE", "closed"}}), nullptr);
  TPlainUser fay = AddPlainUser("fay");
  // The class's own row lets her reach the class at all, the record's row that record.
  fSession->RightsOnObjectGrant(Class(cls), cls->ID, fay.ID, "r");
  fSession->RightsOnObjectGrant(Class(cls), open, fay.ID, "r");
  auto ids = [&](TClientSession& reader, bool security) {
    const std::vector<TRef<IData>> sets =
        reader.RecordsRead(nullptr, Class(cls), System(), false, nullptr, nullptr, 0, security);
    std::vector<std::string> found = sets.empty() ? std::vector<std::string>{} : Column(sets[0], "ID");
    std::sort(found.begin(), found.end());
    return found;
  };
  // Root, an administrator, may skip row security and sees both records; fay sees only hers,
  // also when she asks to skip it.
  std::vector<std::string> both = {open, closed};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(ids(*fSession, false), both);
  for (const bool security : {true, false}) {
    SCOPED_TRACE(security ? "security asked for" : "security off asked for");
    EXPECT_EQ(ids(*fay.Session, security), std::vector<std::string>{open});
  }
}

TEST_F(SessionNodeTest, AProceduresOutputValuesComeBackInTheCallersList) {
  const char* driver = std::getenv("KS_SESSION_TEST_DRIVER");
  if (!driver || std::string(driver) != "postgres") GTEST_SKIP() << "a procedure with OUT values needs PostgreSQL";
  const std::vector<TRef<IStorage>> storages = SystemStorage();
  // Whole numbers reach the node as 64-bit values, and PostgreSQL matches a procedure's argument
  // types without narrowing them.
  fSession->ExecuteSQL(nullptr, storages,
                       "CREATE PROCEDURE ks_session_add(IN a bigint, INOUT b bigint, OUT label text) LANGUAGE plpgsql "
                       "AS $$ BEGIN b := b + a; label := 'sum ' || b; END $$",
                       nullptr);
  TRef<TParameters> params = MakeRef<TParameters>();
  params->Add("A", Variant(int32_t{2}));
  params->Add("B", Variant(int32_t{40}), "inout");
  params->Add("LABEL", Variant::Null(), "out");
  TRef<ITransaction> t = fSession->AcquireTransaction();
  t->Start();
  fSession->ExecuteSQLProcedure(t, storages, "KS_SESSION_ADD", TRef<IParameters>(params.get()));
  t->Commit();
  EXPECT_EQ(VarToStr(params->Value("A")), "2");
  EXPECT_EQ(VarToStr(params->Value("B")), "42");
  EXPECT_EQ(VarToStr(params->Value("LABEL")), "sum 42");
}

TEST_F(SessionNodeTest, TheNodesErrorsComeBackWithTheirClassAndText) {
  TPlainUser gus = AddPlainUser("gus");
  // A refusal of the node's rights checks comes back as the node's EAccessDenied (the library
  // registers the class when it loads), its description the message, the node's lines its fields.
  try {
    gus.Session->GranteeAdd(NewID(), "mallory", "", "", true, 1, "", "", "", "", 0);
    ADD_FAILURE() << "a plain user added a grantee";
  } catch (const EAccessDenied& e) {
    EXPECT_STREQ(e.what(), "You do not have 'Create Grantee' right granted on Grantee");
    EXPECT_EQ(e.Description(), e.what());
    EXPECT_EQ(e.Class_(), "TServerSession");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not the node's refusal: " << e.what();
  }
  // A service's error is an EServerError, raised again as one.
  try {
    fSession->GeneratorNextValue("KS_NO_SUCH_GENERATOR");
    ADD_FAILURE() << "a generator that does not exist gave a value";
  } catch (const EServerError& e) {
    EXPECT_NE(e.Description(), "");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a server error: " << e.what();
  }
  EXPECT_TRUE(gus.Session->ServerInfo()->Exists("systemId"));
}

TEST_F(SessionNodeTest, AUsersPasswordsReachNeitherLogNorErrorNorTheDiagnosticsHook) {
  const TLogLevels levels = TLog::LogLevel();
  TLog::SetLogLevel({llError, llOperation, llInfo});
  TRef<TMessageTexts> hook = MakeRef<TMessageTexts>();
  fSession->SetDiagnostics(TRef<ISessionDiagnostics>(hook.get()));
  TPlainUser ivy = AddPlainUser("ivy");
  ivy.Session->SetDiagnostics(TRef<ISessionDiagnostics>(hook.get()));
  const std::string changed = "Ivy's new one";
  std::vector<std::string> errors;
  // A relogin after a cut, a refused login, her own change of her password refused (she has no
  // right "p" on her grantee record), root's change refused with a wrong old password and done
  // with the right one, and her login with the new one.
  fTarget->CutConnections();
  ivy.Session->ServerInfo();
  TRef<TClientSession> other = NewSession();
  other->SetDiagnostics(TRef<ISessionDiagnostics>(hook.get()));
  EXPECT_TRUE(LoginAs(*other, "ivy", "not " + ivy.Password).empty());
  errors.push_back(ErrorOf(
      [&] { ivy.Session->GranteeChangePassword(ivy.ID, CryptPassword(changed), CryptPassword(ivy.Password)); }));
  errors.push_back(ErrorOf([&] {
    fSession->GranteeChangePassword(ivy.ID, CryptPassword(changed), CryptPassword("not " + ivy.Password));
  }));
  for (const std::string& error : errors) EXPECT_NE(error, "no error");
  fSession->GranteeChangePassword(ivy.ID, CryptPassword(changed), CryptPassword(ivy.Password));
  EXPECT_FALSE(LoginAs(*other, "ivy", changed).empty());
  TLog::SetLogLevel(levels);
  Log()->Save();

  std::vector<std::string> texts = errors;
  texts.push_back(hook->All());
  texts.push_back(fTarget->ServerLog());
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Environment().LogDir(), ec))
    if (entry.is_regular_file()) texts.push_back(test::ReadFile(entry.path().string()));
  EXPECT_NE(fTarget->ServerLog(), "");
  EXPECT_NE(hook->All().find("\"PWD\": \"****\""), std::string::npos);
  for (const std::string& secret : {ivy.Password, CryptPassword(ivy.Password), changed, CryptPassword(changed)})
    for (const std::string& text : texts) EXPECT_EQ(text.find(secret), std::string::npos) << text.substr(0, 3000);
}

}  // namespace
}  // namespace kestrova
