// Client.DataRecords.Save.Node.test.cpp - data records saved by their own hooks against a real
// node (kestrova.server in a private root on a loopback port, its system storage on the embedded
// SQLite or, with --driver=postgres, on a throwaway PostgreSQL cluster), through the socket
// session and TSession, by two users A and B:
// - the edit cycle: A adds a record through a list, B reads it with A as its creator and the dates
//   to the millisecond, A's edit of one field reaches B and the node's change log, A's delete too;
// - a save the node refuses (a unique index, a record B deleted meanwhile) leaves A's record as it
//   was before the save and B's view unchanged, and the retry after the fix is one request;
// - nothing half-saved: a new order whose second new line the node refuses leaves nothing on the
//   node and the order and its lines new on A, and the retry saves all three.
// Root makes the classes and the users once, before the first test.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Client.DataClass.h"
#include "Client.DataRecord.Relations.h"
#include "Client.DataRecords.h"
#include "Client.Session.h"
#include "Client.Storage.h"
#include "ClientNodeFixture.h"
#include "Common.Attributes.h"
#include "Common.ClassDefinition.h"
#include "Common.Condition.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Sorting.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"
#include "Session.Socket.h"
#include "Socket.ClientConnection.h"

namespace kestrova::test {
namespace {

using DT = TDataClassField::DataType;

//! A class that logs its changes, its TITLE unique.
constexpr const char* kItems = "KSSV_ITEM";
//! Orders and their lines (master-detail), the lines' TITLE unique.
constexpr const char* kOrders = "KSSV_ORDER";
constexpr const char* kLines = "KSSV_LINE";
//! A line root adds, whose title a new line cannot take.
constexpr const char* kTakenTitle = "taken";

constexpr const char* kAnn = "ks-ann";
constexpr const char* kAnnID = "D0000000000000000000000000000B21";
constexpr const char* kBen = "ks-ben";
constexpr const char* kBenID = "D0000000000000000000000000000B22";
constexpr const char* kPassword = "savers' secret";

//! The socket session that counts the write requests the client sends through it.
class TCountingSession : public TClientSession {
public:
  int32_t Writes = 0;
  void RecordAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                 const TRef<IParameters>& attributes, const TRef<ILogAttributes>& log) override {
    ++Writes;
    TClientSession::RecordAdd(transaction, dataClass, id, attributes, log);
  }
  void RecordEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                  const TRef<IParameters>& attributes, bool unlock, const TRef<ILogAttributes>& log) override {
    ++Writes;
    TClientSession::RecordEdit(transaction, dataClass, id, attributes, unlock, log);
  }
  void RecordDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                    bool unlock, const TRef<ILogAttributes>& log) override {
    ++Writes;
    TClientSession::RecordDelete(transaction, dataClass, id, unlock, log);
  }
};

struct TSaveNode : TClientTestNode {
  TSaveNode() : TClientTestNode("ks_client_save") {}
};

TSaveNode* gNode = nullptr;

class SaveNodeTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!gNode) gNode = new TSaveNode();
  }
  void SetUp() override {
    UsePrivateEnvironment(fRoot);
    WriteFileKey();
    gNode->FillOnce([this] { Fill(); });
  }

  //! A session of the user over a counting socket session of its own (see TClientTestNode::LogIn).
  std::unique_ptr<TSession> LogIn(const std::string& user, TRef<TCountingSession>* connection = nullptr) {
    TRef<TCountingSession> made = MakeRef<TCountingSession>();
    made->SetTrustedCertificate(gNode->Node().CertificateFile());
    if (connection) *connection = made;
    auto session = std::make_unique<TSession>(TRef<ISession>(made.get()), nullptr);
    EXPECT_TRUE(
        session->Login(gNode->Address(), user, kPassword, std::string(EnvApplicationType::ApplicationCommand), false))
        << user;
    return session;
  }

  static TRef<IDataClass> ClassOf(TSession& session, const std::string& name) {
    TRef<IDataClass> found = session.GetDataClasses()->GetByName(name);
    EXPECT_TRUE(found) << name << " is not in the session's class list";
    return found;
  }
  //! The records of the class with that identifier as the session reads them now (none or one).
  static TRef<TDataRecords> Read(TSession& session, const std::string& className, const std::string& id) {
    TRef<TDataRecords> list = MakeRef<TDataRecords>(&session, ClassOf(session, className), false);
    list->GetCondition()->Where(className + ".ID", TConditionOperator::coEqual, Variant(id), false);
    list->Open();
    return list;
  }
  //! An empty list of the class (its condition matches no record), to add to.
  static TRef<TDataRecords> Empty(TSession& session, const std::string& className) {
    return Read(session, className, std::string(32, 'F'));
  }
  static std::string Text(TRecord& record, const std::string& field) { return V2Str(record.GetValueByName(field)); }
  //! A date as whole milliseconds.
  static int64_t Millis(const Variant& value) { return std::llround(V2DateTime(value) * 86400000.0); }

  void Fill() {
    auto root = gNode->LogInAsRoot();
    ASSERT_TRUE(root->IsLoggedIn());
    for (const auto& [id, name] : {std::pair{kAnnID, kAnn}, std::pair{kBenID, kBen}}) {
      root->GranteeAdd(id, name, name, "", true, 1, "", "", "", "", 0);
      root->GranteeResetPassword(id, kPassword);
    }
    TRef<IStorage> system = root->GetStorages()->GetByID(kSystemStorageID);
    ASSERT_TRUE(system);
    const auto addClass = [&](const char* name, int32_t flags, const std::function<void(TClassDefinition&)>& fields) {
      TClassDefinition definition;
      definition.SetName(name);
      TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
      TFakeDataClass::AddField(*definition.GetFields(), "QTY", DT::dtInteger);
      TClassIndex* unique = definition.GetIndices()->Add();
      unique->SetName(std::string("UX_") + name + "_TITLE");
      unique->SetFieldsText("TITLE");
      unique->SetUnique(true);
      fields(definition);
      const std::string id = NewGuid();
      root->DataClassAdd(nullptr, id,
                         Values({{"BASE", Variant(std::string("SYS$DATA"))},
                                 {"NAME", Variant(std::string(name))},
                                 {"LABEL", Variant(std::string(name))},
                                 {"FLAGS", Variant(flags)}}),
                         &definition, "", "", nullptr, nullptr);
      TRef<TRecord> record = root->GetChickenEggDataClass()->CreateRecord();
      TRef<TDataClass> made(dynamic_cast<TDataClass*>(record.get()));
      made->SetValueByName("ID", Variant(id));
      made->SetName(name);
      std::vector<std::string> messages;
      root->DataClassStorageAttach(TRef<IDataClass>(made.get()), system, true, true, &messages);
      // Each grant gives one user access and writes the class's whole list, both users in it.
      for (const char* user : {kAnnID, kBenID})
        root->RightsOnObjectGrant(TRef<IDataClass>(made.get()), id, user,
                                  std::string(kAnn) + ":c,w,d;" + kBen + ":c,w,d");
      return made;
    };
    addClass(kItems, TDataClass::kLoggingChanges, [](TClassDefinition&) {});
    addClass(kOrders, TDataClass::kDetails, [](TClassDefinition&) {});
    TRef<TDataClass> lines = addClass(kLines, 0, [](TClassDefinition& d) {
      TClassField* order = TFakeDataClass::AddField(*d.GetFields(), "ORDER_ID", DT::dtFixString);
      order->SetSize(32);
      order->SetKind(TDataClassField::Kind::LookUp);
      order->GetLookUp()->SetDataClass(kOrders);
      order->GetLookUp()->SetKeyField("ID");
      order->GetLookUp()->SetType("master");
      TFakeDataClass::AddField(*order->GetLookUp()->GetFields(), "TITLE")->SetSize(64);
    });
    for (const char* user : {kAnnID, kBenID})
      root->RightsOnObjectGrant(TRef<IDataClass>(root->GetChickenEggDataClass().get()), std::string(32, '0'), user,
                                std::string("admin:Full;dev:Full;") + kAnn + ":;" + kBen + ":");
    root->RecordAdd(nullptr, TRef<IDataClass>(lines.get()), NewGuid(),
                    Values({{"TITLE", Variant(std::string(kTakenTitle))}}), nullptr);
    root->Logout();
  }

  TTempDir fRoot{"client-save-node"};
};

TEST_F(SaveNodeTest, EditCycle) {
  auto a = LogIn(kAnn);
  auto b = LogIn(kBen);
  TRef<TDataRecords> added = Empty(*a, kItems);
  TRef<TDataRecord> record = added->AddRecord();
  record->SetValueByName("TITLE", Variant(std::string("cycle")));
  record->SetValueByName("QTY", Variant(int32_t(3)));
  const TDateTime before = NowUTC();
  added->ApplyChanges();
  const TDateTime after = NowUTC();
  const std::string id = record->GetID();
  ASSERT_EQ(record->GetStatus(), usUnmodified);

  TRef<TDataRecords> seen = Read(*b, kItems, id);
  ASSERT_EQ(seen->Count(), 1);
  TDataRecord* theirs = seen->Get<TDataRecord>(0);
  EXPECT_EQ(Text(*theirs, "TITLE"), "cycle");
  EXPECT_EQ(V2Int(theirs->GetValueByName("QTY")), 3);
  EXPECT_EQ(Text(*theirs, "CUSR"), kAnnID);
  for (const char* date : {"CDAT", "MDAT"}) {
    SCOPED_TRACE(date);
    EXPECT_EQ(Millis(theirs->GetValueByName(date)), Millis(record->GetValueByName(date)));
    // In UTC: between the clock's readings around the save.
    EXPECT_GE(Millis(theirs->GetValueByName(date)), Millis(Variant::FromDate(before)));
    EXPECT_LE(Millis(theirs->GetValueByName(date)), Millis(Variant::FromDate(after)));
  }

  record->Edit();
  record->SetValueByName("QTY", Variant(int32_t(4)));
  record->Save();
  seen->Refresh(false);
  ASSERT_EQ(seen->Count(), 1);
  EXPECT_EQ(V2Int(seen->Get<TDataRecord>(0)->GetValueByName("QTY")), 4);
  EXPECT_EQ(Text(*seen->Get<TDataRecord>(0), "MUSR"), kAnnID);
  // One entry of the edit in the node's change log: the field with its new and its old value.
  auto root = gNode->LogInAsRoot();
  TRef<IData> log = root->GetOp()->ExecuteSQL(nullptr, {root->GetStorages()->GetByID(kSystemStorageID)},
                                              "SELECT RATTRS, USR FROM LOG$DEFAULT WHERE RID = :RID AND ACTION = 'M'",
                                              Values({{"RID", Variant(id)}}));
  ASSERT_TRUE(log);
  ASSERT_EQ(log->GetRecordsCount(), 1);
  TRef<TLogAttributes> attributes = MakeRef<TLogAttributes>();
  attributes->FromString(V2Str(log->GetValueByName(0, "RATTRS")), false);
  ASSERT_EQ(attributes->Count(), 1);
  EXPECT_EQ(attributes->Get(0)->GetName(), "QTY");
  EXPECT_EQ(V2Int(attributes->Get(0)->GetValue()), 4);
  EXPECT_EQ(V2Int(attributes->Get(0)->GetOldValue()), 3);

  record->Delete();
  seen->Refresh(false);
  EXPECT_EQ(seen->Count(), 0);
  root->Logout();
  b->Logout();
  a->Logout();
}

TEST_F(SaveNodeTest, ARefusedSave) {
  TRef<TCountingSession> connection;
  auto a = LogIn(kAnn, &connection);
  auto b = LogIn(kBen);
  // Two of A's records: "first" and "second".
  TRef<TDataRecords> mine = Empty(*a, kItems);
  for (const char* title : {"refused-first", "refused-second"}) {
    TRef<TDataRecord> made = mine->AddRecord();
    made->SetValueByName("TITLE", Variant(std::string(title)));
  }
  mine->ApplyChanges();
  const std::string first = mine->Get<TDataRecord>(0)->GetID();
  const std::string second = mine->Get<TDataRecord>(1)->GetID();

  enum class TKind { Edit, Add, EditOfDeleted };
  const struct {
    const char* Name;
    TKind Kind;
  } cases[] = {
      {"an edit that takes another record's title", TKind::Edit},
      {"an add that takes another record's title", TKind::Add},
      {"an edit of a record B deleted meanwhile", TKind::EditOfDeleted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRef<TDataRecord> record;
    TRef<TDataRecords> list;
    if (c.Kind == TKind::Add) {
      list = Empty(*a, kItems);
      record = list->AddRecord();
      record->SetValueByName("QTY", Variant(int32_t(7)));
    } else {
      list = Read(*a, kItems, second);
      ASSERT_EQ(list->Count(), 1);
      record = TRef<TDataRecord>(list->Get<TDataRecord>(0));
      record->Edit();
    }
    if (c.Kind == TKind::EditOfDeleted) {
      TRef<TDataRecords> theirs = Read(*b, kItems, second);
      ASSERT_EQ(theirs->Count(), 1);
      theirs->Get<TDataRecord>(0)->Delete();
      record->SetValueByName("QTY", Variant(int32_t(9)));
    } else {
      record->SetValueByName("TITLE", Variant(std::string("refused-first")));
    }
    const TRecord::TSavedState state = record->SaveState();
    const std::string title = Text(*record, "TITLE");
    connection->Writes = 0;
    try {
      record->Save();
      ADD_FAILURE() << "the node took the save";
    } catch (const EBaseError& e) {
      EXPECT_FALSE(e.Description().empty());
    }
    EXPECT_EQ(connection->Writes, 1);
    // Still editing, with its status, values, old values and changed flags.
    EXPECT_EQ(record->GetStatus(), state.Status);
    EXPECT_EQ(record->GetEditLevel(), state.EditLevel);
    EXPECT_EQ(record->SaveState().Changed, state.Changed);
    EXPECT_EQ(Text(*record, "TITLE"), title);
    EXPECT_EQ(V2Int(record->GetValueByName("QTY")), c.Kind == TKind::Edit ? 0 : c.Kind == TKind::Add ? 7 : 9);
    if (c.Kind == TKind::Edit) {
      EXPECT_EQ(V2Str(record->GetOldValueByName("TITLE")), "refused-second");
    }
    if (c.Kind == TKind::EditOfDeleted) {
      EXPECT_EQ(Read(*b, kItems, second)->Count(), 0);
      continue;
    }
    // B reads the records as they were.
    if (c.Kind == TKind::Edit) {
      TRef<TDataRecords> theirs = Read(*b, kItems, second);
      ASSERT_EQ(theirs->Count(), 1);
      EXPECT_EQ(Text(*theirs->Get<TDataRecord>(0), "TITLE"), "refused-second");
    } else {
      EXPECT_EQ(Read(*b, kItems, record->GetID())->Count(), 0);
    }
    EXPECT_EQ(Text(*Read(*b, kItems, first)->Get<TDataRecord>(0), "TITLE"), "refused-first");
    // Fixed, the retry is one request and B reads it.
    const std::string fixed = c.Kind == TKind::Edit ? "refused-third" : "refused-fourth";
    record->SetValueByName("TITLE", Variant(fixed));
    connection->Writes = 0;
    record->Save();
    EXPECT_EQ(connection->Writes, 1);
    EXPECT_EQ(record->GetStatus(), usUnmodified);
    TRef<TDataRecords> theirs = Read(*b, kItems, record->GetID());
    ASSERT_EQ(theirs->Count(), 1);
    EXPECT_EQ(Text(*theirs->Get<TDataRecord>(0), "TITLE"), fixed);
    if (c.Kind == TKind::Add) {
      EXPECT_EQ(V2Int(theirs->Get<TDataRecord>(0)->GetValueByName("QTY")), 7);
    }
  }
  b->Logout();
  a->Logout();
}

TEST_F(SaveNodeTest, NothingHalfSaved) {
  TRef<TCountingSession> connection;
  auto a = LogIn(kAnn, &connection);
  auto b = LogIn(kBen);
  TRef<TDataRecords> orders = Empty(*a, kOrders);
  TRef<TDataRecord> order = orders->AddRecord();
  order->SetValueByName("TITLE", Variant(std::string("half order")));
  TDataRecords* lines = order->GetDetailRelations()->Get(0)->Records();
  std::vector<TRef<TDataRecord>> added;
  for (const char* title : {"half line", kTakenTitle}) {
    TRef<TDataRecord> line = lines->AddRecord();
    line->SetValueByName("TITLE", Variant(std::string(title)));
    added.push_back(line);
  }
  EXPECT_THROW(order->Save(), EBaseError);

  EXPECT_EQ(Read(*b, kOrders, order->GetID())->Count(), 0);
  EXPECT_EQ(Read(*b, kLines, added[0]->GetID())->Count(), 0);
  EXPECT_EQ(order->GetStatus(), usNew);
  EXPECT_EQ(Text(*order, "TITLE"), "half order");
  for (const TRef<TDataRecord>& line : added) {
    EXPECT_EQ(line->GetStatus(), usNew);
    EXPECT_EQ(Text(*line, "ORDER_ID"), order->GetID());
  }
  EXPECT_EQ(Text(*added[0], "TITLE"), "half line");
  EXPECT_EQ(Text(*added[1], "TITLE"), kTakenTitle);

  added[1]->SetValueByName("TITLE", Variant(std::string("whole line")));
  connection->Writes = 0;
  order->Save();
  EXPECT_EQ(connection->Writes, 3);
  TRef<TDataRecords> theirs = Read(*b, kOrders, order->GetID());
  ASSERT_EQ(theirs->Count(), 1);
  TDataRecords* theirLines = theirs->Get<TDataRecord>(0)->GetDetailRelations()->Get(0)->Records();
  EXPECT_EQ(IDs(*theirLines), IDs(*lines));
  for (const TRef<TDataRecord>& line : added) EXPECT_EQ(line->GetStatus(), usUnmodified);
  b->Logout();
  a->Logout();
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::NodeProgramMain(argc, argv, kestrova::test::gNode); }
