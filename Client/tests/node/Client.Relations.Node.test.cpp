// Client.Relations.Node.test.cpp - detail and lookup relations and the field values of data
// records against a real node (kestrova.server in a private root, on the embedded SQLite or, with
// --driver=postgres, on a throwaway PostgreSQL cluster), through the socket session and TSession:
// - a saved order's lines open through its detail relation (the node's master-detail dependency);
// - a line's product resolves from the node by its key;
// - two new records of a class with a generated field get two consecutive values of the node's
//   generator, drawn through the session's script context;
// - MarkAsRead on a class that monitors user access gives status 1 in a fresh read by the same
//   user and leaves another user's status alone.
// Root makes the classes, the generator, the users and the rows once, before the first test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Client.DataClass.h"
#include "Client.DataRecord.Relations.h"
#include "Client.DataRecords.h"
#include "Client.Session.ScriptHost.h"
#include "Client.Session.h"
#include "Client.Storage.h"
#include "ClientNodeFixture.h"
#include "Common.ClassDefinition.h"
#include "Common.Condition.h"
#include "Common.Parameters.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"
#include "Common.FileTransfer.h"
#include "Common.Sorting.h"
#include "FakeDataClass.h"
#include "Session.Socket.h"
#include "Socket.ClientConnection.h"

namespace kestrova::test {
namespace {

using DT = TDataClassField::DataType;

// Each of these names serves as class name, label and script name alike when Fill adds the class.
constexpr const char* kProducts = "KSRL_PRODUCT";
constexpr const char* kOrders = "KSRL_ORDER";
constexpr const char* kLines = "KSRL_LINE";
constexpr const char* kNews = "KSRL_NEWS";
constexpr const char* kGenerator = "KsrlSerial";
// Fixed identifiers, as long as the 32-character ID field, let a test address rows that Fill wrote
// through another session.
constexpr const char* kProduct = "D0000000000000000000000000000F01";
constexpr const char* kOrder = "D0000000000000000000000000000F02";
constexpr const char* kOtherOrder = "D0000000000000000000000000000F03";
constexpr const char* kLine1 = "D0000000000000000000000000000F04";
constexpr const char* kLine2 = "D0000000000000000000000000000F05";
constexpr const char* kOtherLine = "D0000000000000000000000000000F06";
constexpr const char* kStory = "D0000000000000000000000000000F07";
constexpr const char* kAnna = "ks-anna";
constexpr const char* kAnnaID = "D0000000000000000000000000000B11";
constexpr const char* kBert = "ks-bert";
constexpr const char* kBertID = "D0000000000000000000000000000B12";
constexpr const char* kPassword = "readers' secret";

struct TRelationsNode : TClientTestNode {
  TRelationsNode() : TClientTestNode("ks_client_relations") {}
};

// One node serves the whole suite, so classes, users, rows and the generator's position carry over
// from test to test. A test must not count on a fresh state.
TRelationsNode* gNode = nullptr;

class RelationsNodeTest : public ::testing::Test {
protected:
  // The guard keeps a node that already exists; its data comes later, from FillOnce in SetUp.
  static void SetUpTestSuite() {
    if (!gNode) gNode = new TRelationsNode();
  }
  // The environment and the key file are set up before FillOnce, whose callback already logs in to
  // the node. A fatal failure inside Fill also keeps the test body from running, because
  // googletest skips the body when SetUp has failed fatally.
  void SetUp() override {
    UsePrivateEnvironment(fRoot);
    WriteFileKey();
    gNode->FillOnce([this] { Fill(); });
  }

  std::unique_ptr<TSession> Root() { return gNode->LogInAsRoot(); }

  // A missing class is reported as a non-fatal failure and the empty reference is still returned,
  // so the caller carries on with it.
  static TRef<IDataClass> ClassOf(TSession& session, const std::string& name) {
    TRef<IDataClass> found = session.GetDataClasses()->GetByName(name);
    EXPECT_TRUE(found) << name << " is not in the session's class list";
    return found;
  }
  //! The record of that identifier, read in the session through a list of its class.
  static TRef<TDataRecords> Read(TSession& session, const std::string& className, const std::string& id) {
    TRef<TDataRecords> list = MakeRef<TDataRecords>(&session, ClassOf(session, className), false);
    // The condition has to be in place before Open, which reads the rows. An identifier the
    // session finds no row for leaves the list empty, so callers check Count before taking record
    // 0.
    list->GetCondition()->Where(className + ".ID", TConditionOperator::coEqual, Variant(id), false);
    list->Open();
    return list;
  }

  // Adds a reference field that holds the ID of a record of the other class, hence the size of 32.
  // The looked-up TITLE becomes a child field, read under the joined name: for PRODUCT it is
  // PRODUCT_TITLE.
  static TClassField* Lookup(TClassDefinition& definition, const std::string& name, const std::string& lookedUp,
                             const std::string& type) {
    TClassField* field = TFakeDataClass::AddField(*definition.GetFields(), name, DT::dtFixString);
    field->SetSize(32);
    field->SetKind(TDataClassField::Kind::LookUp);
    field->GetLookUp()->SetDataClass(lookedUp);
    field->GetLookUp()->SetKeyField("ID");
    field->GetLookUp()->SetType(type);
    TFakeDataClass::AddField(*field->GetLookUp()->GetFields(), "TITLE")->SetSize(64);
    return field;
  }

  // Builds everything in order of dependency: users, classes, generator, rights, then rows. It
  // returns void because the ASSERT macros leave the function with a plain return.
  void Fill() {
    auto root = Root();
    ASSERT_TRUE(root->IsLoggedIn());
    // The account comes first and its password in a second call; the read-status test logs both
    // users in with that password.
    for (const auto& [id, name] : {std::pair{kAnnaID, kAnna}, std::pair{kBertID, kBert}}) {
      root->GranteeAdd(id, name, name, "", true, 1, "", "", "", "", 0);
      root->GranteeResetPassword(id, kPassword);
    }
    TRef<IStorage> system = root->GetStorages()->GetByID(kSystemStorageID);
    ASSERT_TRUE(system);
    // Adds a class in three steps: its definition goes to the node, a local class object is given
    // the same ID and name, and that object is attached to the system storage. The lambda returns
    // a value, so the ASSERT macros cannot be used inside it.
    const auto addClass = [&](const char* name, int32_t flags, const std::function<void(TClassDefinition&)>& fields) {
      TClassDefinition definition;
      definition.SetName(name);
      // Every class made here starts with ID and TITLE; the callback then appends the fields of
      // its own.
      TClassField* key = TFakeDataClass::AddField(*definition.GetFields(), "ID", DT::dtFixString);
      key->SetSize(32);
      key->SetMust(true);
      TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
      fields(definition);
      const std::string id = NewGuid();
      root->DataClassAdd(nullptr, id,
                         Values({{"BASE", Variant(std::string())},
                                 {"NAME", Variant(std::string(name))},
                                 {"LABEL", Variant(std::string(name))},
                                 {"JSNAME", Variant(std::string(name))},
                                 {"FLAGS", Variant(flags)}}),
                         &definition, "", "", nullptr, nullptr);
      // The local object is not read back from the node. It is filled with ID and name, and the
      // later calls for rights and rows use it to say which class they mean.
      TRef<TRecord> record = root->GetChickenEggDataClass()->CreateRecord();
      TRef<TDataClass> made(dynamic_cast<TDataClass*>(record.get()));
      made->SetValueByName("ID", Variant(id));
      made->SetName(name);
      std::vector<std::string> messages;
      root->DataClassStorageAttach(TRef<IDataClass>(made.get()), system, true, true, &messages);
      return made;
    };
    TRef<TDataClass> products = addClass(kProducts, 0, [](TClassDefinition&) {});
    TRef<TDataClass> orders = addClass(kOrders, TDataClass::kDetails, [](TClassDefinition&) {});
    // Lines come after products and orders, so both classes its lookups name exist by then.
    TRef<TDataClass> lines = addClass(kLines, 0, [](TClassDefinition& d) {
      // The type "master" makes a line a detail of its order, which the first test opens as a
      // relation; PRODUCT has the type "list" and is resolved by key.
      Lookup(d, "ORDER_ID", kOrders, "master");
      Lookup(d, "PRODUCT", kProducts, "list");
      TClassField* serial = TFakeDataClass::AddField(*d.GetFields(), "SERIAL", DT::dtInteger);
      serial->SetKind(TDataClassField::Kind::AutoGenerated);
      serial->SetGeneratorName(kGenerator);
    });
    TRef<TDataClass> news = addClass(kNews, TDataClass::kMonitoredUserAccess, [](TClassDefinition&) {});
    // The SERIAL field already names this generator; it has to exist before a test draws a value
    // from it.
    root->GeneratorAdd(NewGuid(), kGenerator, "", 100, 1);
    for (const char* user : {kAnnaID, kBertID}) {
      // Wrapping one side in std::string compares the characters; two plain char pointers would
      // compare addresses.
      const std::string name = user == std::string(kAnnaID) ? kAnna : kBert;
      root->RightsOnObjectGrant(TRef<IDataClass>(root->GetChickenEggDataClass().get()), std::string(32, '0'), user,
                                std::string("admin:Full;dev:Full;") + name + ":");
      // For the first user the text is "ks-anna:c,w". Of the four classes made here, the news
      // class is the one both users get rights on.
      root->RightsOnObjectGrant(TRef<IDataClass>(news.get()), news->GetID(), user, name + ":c,w");
    }

    root->RecordAdd(nullptr, TRef<IDataClass>(products.get()), kProduct,
                    Values({{"TITLE", Variant(std::string("bolt"))}}), nullptr);
    for (const char* order : {kOrder, kOtherOrder})
      root->RecordAdd(nullptr, TRef<IDataClass>(orders.get()), order, Values({{"TITLE", Variant(std::string(order))}}),
                      nullptr);
    // Two lines belong to kOrder and one to kOtherOrder, so a relation that ignored its master
    // would show three lines instead of two. SERIAL is given as 1 in each row, so Fill asks for no
    // generated value.
    for (const auto& [line, order] : {std::pair{kLine1, kOrder}, std::pair{kLine2, kOrder},
                                      std::pair{kOtherLine, kOtherOrder}})
      root->RecordAdd(nullptr, TRef<IDataClass>(lines.get()), line,
                      Values({{"ORDER_ID", Variant(std::string(order))},
                              {"PRODUCT", Variant(std::string(kProduct))},
                              {"SERIAL", Variant(int32_t(1))}}),
                      nullptr);
    root->RecordAdd(nullptr, TRef<IDataClass>(news.get()), kStory, Values({{"TITLE", Variant(std::string("story"))}}),
                    nullptr);
    root->Logout();
  }

  // googletest makes a new fixture object for each test, so each test has its own directory while
  // the node is shared.
  TTempDir fRoot{"client-relations-node"};
};

TEST_F(RelationsNodeTest, ASavedOrdersLinesOpenThroughItsRelationAndALinesProductResolvesByKey) {
  auto session = Root();
  TRef<TDataRecords> orders = Read(*session, kOrders, kOrder);
  ASSERT_EQ(orders->Count(), 1);
  TDataRecord* order = orders->Get<TDataRecord>(0);
  TDataRecordDetailRelations* relations = order->GetDetailRelations();
  ASSERT_EQ(relations->Count(), 1);
  // No Open is called here: Records() is expected to hand over a list that is already open.
  TDataRecords* lines = relations->Get(0)->Records();
  EXPECT_TRUE(lines->IsOpened());
  EXPECT_EQ(IDs(*lines), (std::vector<std::string>{kLine1, kLine2}));

  TDataRecord* line = lines->Get<TDataRecord>(0);
  TDataRecord* product = line->GetLookupValue("PRODUCT");
  ASSERT_NE(product, nullptr);
  EXPECT_EQ(product->GetID(), kProduct);
  EXPECT_EQ(V2Str(product->GetValueByName("TITLE")), "bolt");
  // The child field follows from the looked-up record.
  line->RefreshLookupDetails("PRODUCT");
  EXPECT_EQ(V2Str(line->GetValueByName("PRODUCT_TITLE")), "bolt");
  session->Logout();
}

TEST_F(RelationsNodeTest, TwoNewRecordsGetConsecutiveValuesOfTheNodesGenerator) {
  // A context makes its login's root the working directory; the program's folder, where the
  // definition files lie, is the working directory again afterwards.
  const std::filesystem::path folder = std::filesystem::current_path();
  auto session = Root();
  session->SetPreludeStepTimeout(10000);
  // The engine comes first, then the exported classes, then the context; the generator's values
  // are drawn through that context.
  session->JSEngineCreate();
  session->JSExportClasses();
  session->JSContextCreate(false);
  ASSERT_TRUE(session->JSContextCreated());
  TRef<IDataClass> lines = ClassOf(*session, kLines);
  std::vector<int32_t> values;
  for (int i = 0; i < 2; ++i) {
    // The records exist in memory and are not saved, so the test leaves no rows behind, though it
    // does use up two generator values.
    TRef<TDataRecord> line = MakeRef<TDataRecord>(session.get(), lines, nullptr);
    line->InitDefaultValues();
    ASSERT_TRUE(line->HasAutoGeneratedFields());
    line->GenerateAutoGeneratedValues();
    // The fallback of -1 stands for a SERIAL without a usable number, which the check for a
    // positive value then catches.
    values.push_back(V2Int(line->GetValueByName("SERIAL"), -1));
  }
  ASSERT_GT(values[0], 0);
  // Only the step is compared, because another test draws from the same generator and the order of
  // tests may differ.
  EXPECT_EQ(values[1], values[0] + 1);
  session->Logout();
  std::filesystem::current_path(folder);
}

// A script asks for the generated values itself: a new record takes the generator's next value
// once (asking again keeps it), a record whose value is set keeps that one and uses none.
TEST_F(RelationsNodeTest, AScriptGivesANewRecordTheGeneratorsNextValueAndKeepsAValueItHas) {
  const std::filesystem::path folder = std::filesystem::current_path();
  auto session = Root();
  session->SetPreludeStepTimeout(10000);
  session->JSEngineCreate();
  session->JSExportClasses();
  session->JSContextCreate(false);
  ASSERT_TRUE(session->JSContextCreated());
  // The class's script class, from its module.
  const std::string js = ClassOf(*session, kLines)->GetJSName();
  const auto eval = [&](const std::string& code) { return JSEval<std::string>(*session, "generated.js", code); };
  // The import settles later, so a global holds its state: 'pending', then 'ok' or the failure
  // text. The closing '' makes the evaluation give a string and not the promise.
  eval("globalThis.__probe = 'pending'; import('class:" + js + "').then((m) => { globalThis.Line = m['" + js +
       "']; globalThis.__probe = 'ok'; }, (e) => { globalThis.__probe = 'failed: ' + e; }); ''");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The promise's callbacks need the message loop, so the wait pumps it between looks at the
  // probe. After 20 seconds it stops, and the check below then shows 'pending'.
  while (std::chrono::steady_clock::now() < until && eval("globalThis.__probe") == "pending") {
    CheckSynchronize(0);
    session->JSContextProcessMessages(false);
  }
  ASSERT_EQ(eval("globalThis.__probe"), "ok");
  // A given value of 0 becomes "if (0)" in the script and leaves SERIAL unset; 7 becomes "if (7)"
  // and sets it. The result joins the values after the first and the second request, as in "7,7".
  const auto run = [&](int32_t given) {
    return eval("(() => { const r = new Line(); const serial = r.getField('SERIAL');\n"
                "  if (" + std::to_string(given) + ") serial.value = " + std::to_string(given) + ";\n"
                "  r.initAutoGeneratedValues(); const first = serial.value; r.initAutoGeneratedValues();\n"
                "  return [first, serial.value].join(); })()");
  };
  const std::string first = run(0);
  // Takes the number before the comma: "12,12" gives 12. Text that is no number gives 0, and the
  // next check fails and prints it.
  const int32_t value = std::atoi(first.substr(0, first.find(',')).c_str());
  ASSERT_GT(value, 0) << first;
  EXPECT_EQ(first, std::to_string(value) + "," + std::to_string(value));
  EXPECT_EQ(run(7), "7,7");
  // The set value used no value of the generator.
  EXPECT_EQ(run(0), std::to_string(value + 1) + "," + std::to_string(value + 1));
  session->Logout();
  std::filesystem::current_path(folder);
}

TEST_F(RelationsNodeTest, MarkAsReadIsSeenByTheSameUserOnlyInAFreshRead) {
  auto anna = gNode->LogIn(kAnna, kPassword);
  auto bert = gNode->LogIn(kBert, kPassword);
  TRef<TDataRecords> first = Read(*anna, kNews, kStory);
  ASSERT_EQ(first->Count(), 1);
  ASSERT_EQ(Read(*bert, kNews, kStory)->Count(), 1);
  // Opening the list does not mark the story as read; the status changes with the explicit call.
  EXPECT_EQ(first->Get<TDataRecord>(0)->AccessStatus(), 0);
  first->Get<TDataRecord>(0)->MarkAsRead();
  EXPECT_EQ(first->Get<TDataRecord>(0)->AccessStatus(), 1);
  // The first list has already shown 1 in memory; a new list shows that the node stored it. The
  // temporary list lives until the end of the statement, so the record pointer stays valid for the
  // call.
  EXPECT_EQ(Read(*anna, kNews, kStory)->Get<TDataRecord>(0)->AccessStatus(), 1);
  EXPECT_EQ(Read(*bert, kNews, kStory)->Get<TDataRecord>(0)->AccessStatus(), 0);
  anna->Logout();
  bert->Logout();
}

}  // namespace
}  // namespace kestrova::test

// gNode is still null when main starts; SetUpTestSuite creates the node once the tests run.
int main(int argc, char** argv) { return kestrova::test::NodeProgramMain(argc, argv, kestrova::test::gNode); }
