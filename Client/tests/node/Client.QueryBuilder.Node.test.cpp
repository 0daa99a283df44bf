// Client.QueryBuilder.Node.test.cpp - the scripts' query builder against a real node (kestrova.server
// in a private root on a loopback port, on the embedded SQLite or, with --driver=postgres, on a
// throwaway PostgreSQL cluster), root's context made over the real runtime, on a class of 20 rows
// below SYS$DATA with a lookup of a second class:
// - select() gives the class's own writable list with every row and field (and, on a class with
//   record security, each record's access text, as a plain user reads it); select(f1, f2.COUNT)
//   with groupBy counts per group;
//   a select of fields of two joined classes a read-only list of a temporary class numbered with
//   "_anonymous_" with the columns of both; one aliased field a writable list named "_aliased_";
// - where with and, brackets, not, whereExists of a second query, and limit and offset paging in
//   orderBy order;
// - update(f).values(v) changes exactly the rows the condition names, delete removes them, a second
//   delete of the query fails and a second select reads again; exists answers the node's rows in
//   one request; selectAsync settles with the rows of select;
// - a user without "w" cannot update and one without "d" cannot delete: the rows stay;
// - a field name that is no name is refused before anything reaches the node.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Client.DataRecords.h"
#include "Client.Session.ScriptHost.h"
#include "ClientNode.h"
#include "Common.ClassFields.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;
using DT = TDataClassField::DataType;

const fs::path kStartDir = fs::current_path();

//! Counts the requests a connection sends.
class TRequestCounter : public TInterfacedObject, public ISessionDiagnostics {
public:
  void MessageSent(TStream*, const std::string&, const std::string&) override { ++Sent; }
  void MessageReceived(TStream*, const std::string&, const std::string&) override {}
  std::atomic<int> Sent{0};
};

class QueryBuilderNode : public ClientNodeTest {
protected:
  void SetUp() override {
    ClientNodeTest::SetUp();
    fs::current_path(kStartDir);
    TKestrovaJS::_safeMode = false;
    fSessionErrors = [this](TErrorData& record) {
      fReports.push_back(record._error ? Utf16ToUtf8(record._error) : std::string());
    };
    TSession& root = LogIn();
    NameAppClass(root);
    const std::string suffix = Unique("");
    fCustName = "KQ_CUST" + suffix;
    fOrdName = "KQ_ORD" + suffix;
    TClassDefinition cust;
    cust.SetJavaScriptName("QCust" + suffix);
    TFakeDataClass::AddField(*cust.GetFields(), "TITLE")->SetSize(64);
    cust.GetFields()->Get(0)->SetJavaScriptName("title");
    TFakeDataClass::AddField(*cust.GetFields(), "CODE")->SetSize(8);
    cust.GetFields()->Get(1)->SetJavaScriptName("code");
    AddClass(root, fCustName, 0, cust);
    TClassDefinition ord;
    ord.SetJavaScriptName("QOrd" + suffix);
    TClassField* title = TFakeDataClass::AddField(*ord.GetFields(), "TITLE");
    title->SetSize(64);
    title->SetJavaScriptName("title");
    TFakeDataClass::AddField(*ord.GetFields(), "QTY", DT::dtInteger)->SetJavaScriptName("qty");
    TClassField* code = TFakeDataClass::AddField(*ord.GetFields(), "CCODE");
    code->SetSize(8);
    code->SetJavaScriptName("ccode");
    TClassField* lookup = TFakeDataClass::AddField(*ord.GetFields(), "CUST", DT::dtFixString);
    lookup->SetSize(32);
    lookup->SetJavaScriptName("cust");
    lookup->SetKind(TDataClassField::Kind::LookUp);
    lookup->GetLookUp()->SetDataClass(fCustName);
    lookup->GetLookUp()->SetKeyField("ID");
    TClassField* shown = TFakeDataClass::AddField(*lookup->GetLookUp()->GetFields(), "TITLE");
    shown->SetSize(64);
    shown->SetJavaScriptName("title");
    AddClass(root, fOrdName, 0, ord);

    TSession& filler = LogIn();
    const TRef<IDataClass> custClass = ClassNamed(filler, fCustName);
    const TRef<IDataClass> ordClass = ClassNamed(filler, fOrdName);
    ASSERT_TRUE(custClass && ordClass);
    fCust1 = AddRecord(filler, custClass, {{"TITLE", Variant(std::string("north"))}, {"CODE", Variant(std::string("N"))}});
    fCust2 = AddRecord(filler, custClass, {{"TITLE", Variant(std::string("south"))}, {"CODE", Variant(std::string("S"))}});
    for (int i = 0; i < 20; ++i) {
      char text[8];
      std::snprintf(text, sizeof text, "o%02d", i);
      fOrdIDs.push_back(AddRecord(filler, ordClass,
                                  {{"TITLE", Variant(std::string(text))},
                                   {"QTY", Variant(int32_t(i % 4))},
                                   {"CCODE", Variant(std::string(i % 2 ? "S" : "N"))},
                                   {"CUST", Variant(i % 2 ? fCust2 : fCust1)}}));
    }
    ScriptRoot();
    fOrdJS = ClassNamed(*fScript, fOrdName)->GetJSName();
    fCustJS = ClassNamed(*fScript, fCustName)->GetJSName();
    ASSERT_EQ(Import(fOrdJS, "Ord"), "ok");
    ASSERT_EQ(Import(fCustJS, "Cust"), "ok");
  }
  void TearDown() override {
    fScript.reset();
    ClientNodeTest::TearDown();
    fs::current_path(kStartDir);
  }

  void ScriptRoot() { fScript = ScriptSession("root", Node().RootPassword()); }

  //! A session of the user with its script context over the real runtime.
  std::unique_ptr<TSession> ScriptSession(const std::string& user, const std::string& password) {
    auto session = std::make_unique<TSession>([] { return TRef<ISession>(Connection().get()); }, fSessionErrors);
    if (!session->Login(Address(), user, password, std::string(EnvApplicationType::ApplicationCommand), false))
      throw std::runtime_error("the node refused " + user);
    session->SetPreludeStepTimeout(30000);
    session->JSEngineCreate();
    session->JSExportClasses();
    session->JSContextCreate(false);
    if (!session->JSContextCreated()) throw std::runtime_error("no context");
    return session;
  }

  std::string Eval(const std::string& code) { return Eval(*fScript, code); }
  static std::string Eval(TSession& session, const std::string& code) {
    return JSEval<std::string>(session, "test.js", code);
  }

  //! Imports the class's module and keeps its class as globalThis[as]: "ok" or the failure.
  std::string Import(const std::string& js, const std::string& as) { return Import(*fScript, js, as); }
  static std::string Import(TSession& session, const std::string& js, const std::string& as) {
    Eval(session, "globalThis.__probe = 'pending';\nimport('class:" + js + "').then((m) => { globalThis." + as + " = m['" +
                      js + "']; globalThis." + as + "s = m['" + js +
                      "s']; globalThis.__probe = 'ok'; }).catch((e) => { globalThis.__probe = 'failed: ' + e; });\n''");
    return Pump(session, "globalThis.__probe");
  }

  //! Pumps until the expression is no longer "pending"; its text.
  std::string Pump(const std::string& expression) { return Pump(*fScript, expression); }
  static std::string Pump(TSession& session, const std::string& expression) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until && Eval(session, "String(" + expression + ")") == "pending") {
      CheckSynchronize(0);
      session.JSContextProcessMessages(false);
    }
    return Eval(session, "String(" + expression + ")");
  }

  //! The record list a script global holds, natively.
  TDataRecords* ListOf(const std::string& global) {
    return TTypeHelper::VariantAsObject<TDataRecords>(JSEval<Variant>(*fScript, "test.js", global));
  }

  //! A plain user root adds, let read the class list and the test's classes and given those
  //! rights on the order class; her script session with both classes imported.
  std::unique_ptr<TSession> ScriptUser(const std::string& base, const TRights& onOrders) {
    TSession& root = LogIn();
    const std::string name = Unique(base);
    const std::string id = AddUser(root, name, name + " secret");
    LetRead({"SYS$CLASS", "SYS$DATA", fCustName}, {{id, name}});
    auto* record = dynamic_cast<TDataClass*>(ClassNamed(root, fOrdName).get());
    if (!record) throw std::runtime_error("root sees no " + fOrdName);
    Security(root, *record)->GrantRights(TRef<IGrantee>(Grantee(root, id, name).get()), onOrders, TRights::None);
    std::unique_ptr<TSession> session = ScriptSession(name, name + " secret");
    if (Import(*session, fOrdJS, "Ord") != "ok" || Import(*session, fCustJS, "Cust") != "ok")
      throw std::runtime_error("the user's context imports no class");
    return session;
  }

  //! The titles of the node's rows of the class, as root reads them, in title order.
  std::string NodeTitles(const std::string& condition) {
    TRef<IData> rows = Sql(LogIn(), "SELECT TITLE FROM " + fOrdName + (condition.empty() ? "" : " WHERE " + condition) +
                                        " ORDER BY TITLE");
    std::string text;
    for (int32_t i = 0; rows && i < rows->GetRecordsCount(); ++i) text += (i ? "," : "") + V2Str(rows->GetValue(i, 0));
    return text;
  }

  std::unique_ptr<TSession> fScript;
  std::vector<std::string> fReports;
  std::string fCustName, fOrdName, fCustJS, fOrdJS, fCust1, fCust2;
  std::vector<std::string> fOrdIDs;
};

// The titles of a list, in its order, as a script expression.
constexpr const char* kTitles = "((l) => Array.from({length: l.length}, (_, i) => l[i].title).join())";

TEST_F(QueryBuilderNode, SelectsGiveTheClassesOwnListOrATemporaryOne) {
  EXPECT_EQ(Eval("globalThis.l = Ord.select(); [l.length, l instanceof Ords].join()"), "20,true");
  // Every field of every row, in a list scripts may change.
  ASSERT_NE(ListOf("l"), nullptr);
  EXPECT_FALSE(ListOf("l")->ReadOnly());
  EXPECT_EQ(Eval("const r = Array.from({length: l.length}, (_, i) => l[i]).find((r) => r.title === 'o07'); "
                 "[r.qty, r.ccode].join()"),
            "3,S");
  TDataRecords* own = ListOf("l");
  std::string custOf07;
  for (int32_t i = 0; i < own->Count(); ++i)
    if (V2Str(own->Get<TDataRecord>(i)->GetValueByName("TITLE")) == "o07")
      custOf07 = V2Str(own->Get<TDataRecord>(i)->GetValueByName("CUST"));
  EXPECT_EQ(custOf07, fCust2);
  // A count per group: the even rows are of N, the odd ones of S, and the condition leaves out the
  // five rows of quantity 3 (all odd); by an alias of its own and under the field's own name (whose
  // alias the client once left unsent, so that the node gave the count no column name).
  EXPECT_EQ(Eval("const g = Ord.where(Ord.dataClass.qty, 1 /* not equal */, 3).groupBy(Ord.dataClass.ccode)"
                 ".orderBy(Ord.dataClass.ccode).select(Ord.dataClass.ccode, Ord.dataClass.qty.as('N').COUNT);"
                 "Array.from({length: g.length}, (_, i) => g[i].ccode + ':' + g[i].N).join()"),
            "N:10,S:5");
  EXPECT_EQ(Eval("const h = Ord.where(Ord.dataClass.qty, 1 /* not equal */, 3).groupBy(Ord.dataClass.ccode)"
                 ".orderBy(Ord.dataClass.ccode).select(Ord.dataClass.ccode, Ord.dataClass.qty.COUNT);"
                 "Array.from({length: h.length}, (_, i) => h[i].ccode + ':' + h[i].qty).join()"),
            "N:10,S:5");
  // One aliased field: a writable list of a class below the order class, the field under its alias.
  EXPECT_EQ(Eval("globalThis.a = Ord.orderBy(Ord.dataClass.title).limit(2).select(Ord.dataClass.title.as('T'), "
                 "Ord.dataClass.qty); [a.length, a[0].T, a[1].T, a[1].qty, a instanceof Ords, "
                 "a.constructor.name.includes('_aliased_')].join()"),
            "2,o00,o01,1,true,true");
  ASSERT_NE(ListOf("a"), nullptr);
  EXPECT_FALSE(ListOf("a")->ReadOnly());
  // Fields of two joined classes: a read-only list of a class named with "_anonymous_" and its
  // number, with a column of each class.
  EXPECT_EQ(Eval("globalThis.j = Ord.join(Cust).on(Ord.dataClass.ccode, Cust.dataClass.code)"
                 ".where(Ord.dataClass.qty, WhereOperator.Equal, 0).orderBy(Ord.dataClass.title)"
                 ".select(Ord.dataClass.title, Cust.dataClass.code);"
                 "Array.from({length: j.length}, (_, i) => j[i].tITLE + ':' + j[i].cODE).join()"),
            "o00:N,o04:N,o08:N,o12:N,o16:N");
  TDataRecords* joined = ListOf("j");
  ASSERT_NE(joined, nullptr);
  EXPECT_TRUE(joined->ReadOnly());
  auto* made = dynamic_cast<TTemporaryDataClass*>(joined->GetDataClass().get());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(Eval("j.constructor.name"), fOrdJS + "_anonymous_" + std::to_string(made->Number()) + "s");
}

// The records of a class with record security carry their access texts: a plain user reads the
// record she is granted, with the text the node stores for it.
TEST_F(QueryBuilderNode, TheSecuredClassesSelectReadsEachRecordsAccessText) {
  fScript.reset();  // one context per thread: hers
  TSession& root = LogIn();
  const std::string className = Unique("KQ_SECURED");
  TClassDefinition definition;
  definition.SetJavaScriptName("QSec" + className.substr(10));
  TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
  definition.GetFields()->Get(0)->SetJavaScriptName("title");
  TRef<TDataClass> secured = AddClass(root, className, TDataClass::kSecurity, definition);
  const std::string first = AddRecord(root, TRef<IDataClass>(secured.get()), {{"TITLE", Variant(std::string("kept"))}});
  AddRecord(root, TRef<IDataClass>(secured.get()), {{"TITLE", Variant(std::string("hidden"))}});
  const std::string name = Unique("ks-qsec");
  const std::string id = AddUser(root, name, name + " secret");
  LetRead({"SYS$CLASS", "SYS$DATA", className}, {{id, name}});
  TRef<TDataRecords> rootList = Records(root, className);
  TDataRecord* record = rootList->GetByID(Variant(first));
  ASSERT_NE(record, nullptr);
  Security(root, *record)->GrantRights(TRef<IGrantee>(Grantee(root, id, name).get()), "w", TRights::None);
  TRef<TParameters> params = MakeRef<TParameters>();
  params->Add("I", Variant(first));
  TRef<IData> stored = Sql(root, "select ACL from SYS$ACL where ID = :I", TRef<IParameters>(params.get()));
  ASSERT_TRUE(stored && stored->GetRecordsCount() == 1);
  const std::string acl = V2Str(stored->GetValue(0, 0));
  ASSERT_FALSE(acl.empty());

  std::unique_ptr<TSession> hers = ScriptSession(name, name + " secret");
  const std::string js = ClassNamed(*hers, className)->GetJSName();
  ASSERT_EQ(Import(*hers, js, "Sec"), "ok");
  EXPECT_EQ(Eval(*hers, "globalThis.s = Sec.select(); [s.length, s[0].title, s instanceof Secs].join()"), "1,kept,true");
  auto* list = TTypeHelper::VariantAsObject<TDataRecords>(JSEval<Variant>(*hers, "test.js", "s"));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Count(), 1);
  EXPECT_FALSE(list->ReadOnly());
  EXPECT_EQ(list->Get<TDataRecord>(0)->GetAcl(), acl);
}

TEST_F(QueryBuilderNode, ConditionsBracketsNegationExistsAndPages) {
  const std::string t = kTitles;
  struct TCase {
    std::string Code;
    std::string Expected;
  };
  const std::vector<TCase> cases = {
      {"Ord.where(Ord.dataClass.qty, WhereOperator.Equal, 1).and.where(Ord.dataClass.title, 3 /* less than */, "
       "'o10').orderBy(Ord.dataClass.title).select()",
       "o01,o05,o09"},
      {"Ord.openBracket.where(Ord.dataClass.qty, 0, 1).or.where(Ord.dataClass.qty, 0, 2).closeBracket.and"
       ".where(Ord.dataClass.title, 2 /* greater than */, 'o13').orderBy(Ord.dataClass.title).select()",
       "o14,o17,o18"},
      {"Ord.dataClass.not.where(Ord.dataClass.qty, 3 /* less than */, 3).orderBy(Ord.dataClass.title, SortOrder.Desc)"
       ".limit(2).select()",
       "o19,o15"},
      {"Ord.orderBy(Ord.dataClass.title).limit(3).offset(6).select()", "o06,o07,o08"},
      {"Ord.whereExists(Cust.where(Cust.dataClass.title, 0, 'nowhere')).select()", ""},
      // A bare key: every table of the class's hierarchy has an ID, so the node names its own.
      {"Ord.where('ID', WhereOperator.Equal, '" + fOrdIDs[7] + "').select()", "o07"},
      {"Ord.where('ID', 1 /* not equal */, '" + fOrdIDs[7] + "').and.where(Ord.dataClass.qty, 0, 3)"
       ".orderBy(Ord.dataClass.title).select()",
       "o03,o11,o15,o19"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Code);
    EXPECT_EQ(Eval(t + "(" + c.Code + ")"), c.Expected);
  }
}

TEST_F(QueryBuilderNode, UpdateDeleteExistsAndTheAsynchronousSelect) {
  EXPECT_EQ(Eval("Ord.where(Ord.dataClass.qty, 0, 3).update(Ord.dataClass.title).values('three'); ''"), "");
  EXPECT_EQ(NodeTitles("QTY = 3"), "three,three,three,three,three");
  EXPECT_EQ(NodeTitles("QTY <> 3").size(), std::string("o00,o01,o02,o04,o05,o06,o08,o09,o10,o12,o13,o14,o16,o17,o18").size());
  // exists is one request to the node.
  TRef<TRequestCounter> counter = MakeRef<TRequestCounter>();
  fScript->SetDiagnostics(TRef<ISessionDiagnostics>(counter.get()));
  EXPECT_EQ(Eval("globalThis.e = Ord.where(Ord.dataClass.qty, 0, 3); String(e.exists())"), "true");
  EXPECT_EQ(counter->Sent.load(), 1);
  fScript->SetDiagnostics(nullptr);
  EXPECT_EQ(Eval("globalThis.d = Ord.where(Ord.dataClass.qty, 0, 3); d.delete(); String(Ord.where(Ord.dataClass.qty, "
                 "0, 3).exists())"),
            "false");
  EXPECT_EQ(Eval("try { d.delete(); 'deleted twice' } catch (e) { e.message }"),
            "A Query object can be executed only once. To execute it again you need to create a new Query");
  EXPECT_EQ(NodeTitles("").size(), std::string(15 * 4 - 1, 'x').size());
  // Every table of the class's hierarchy loses the rows, its base table SYS$DATA too.
  std::string deleted;
  for (int i = 3; i < 20; i += 4) deleted += std::string(deleted.empty() ? "'" : ",'") + fOrdIDs[i] + "'";
  TRef<IData> left = Sql(LogIn(), "SELECT COUNT(*) FROM SYS$DATA WHERE ID IN (" + deleted + ")");
  ASSERT_TRUE(left && left->GetRecordsCount() == 1);
  EXPECT_EQ(V2Str(left->GetValue(0, 0)), "0");
  // A second select of a query read before reads the node again, with the first select list.
  EXPECT_EQ(Eval("globalThis.again = Ord.where(Ord.dataClass.qty, 0, 2).orderBy(Ord.dataClass.title); " +
                 std::string(kTitles) + "(again.select())"),
            "o02,o06,o10,o14,o18");
  Sql(LogIn(), "UPDATE " + fOrdName + " SET QTY = 1 WHERE TITLE = 'o06'");
  EXPECT_EQ(Eval(std::string(kTitles) + "(again.select())"), "o02,o10,o14,o18");
  // selectAsync settles with the rows select reads.
  Eval("globalThis.async = 'pending'; Ord.orderBy(Ord.dataClass.title).limit(4).selectAsync().then((l) => { "
       "globalThis.async = " + std::string(kTitles) + "(l); }, (e) => { globalThis.async = 'rejected: ' + e.message; }); ''");
  const std::string settled = Pump("globalThis.async");
  EXPECT_EQ(settled, Eval(std::string(kTitles) + "(Ord.orderBy(Ord.dataClass.title).limit(4).select())"));
  // A name that is no name reaches nothing.
  EXPECT_EQ(Eval("try { Ord.where('TITLE; DROP TABLE " + fOrdName + "', 0, 'x').select(); 'sent' } catch (e) { "
                 "e.message.startsWith('Invalid field name') ? 'refused' : e.message }"),
            "refused");
  EXPECT_EQ(NodeTitles("").size(), std::string(15 * 4 - 1, 'x').size());
}

// The node's rights decide what a plain user changes: without "w" no update, without "d" no
// delete, each refused before anything changes; with "w" the update goes through.
TEST_F(QueryBuilderNode, UpdateNeedsWriteAndDeleteNeedsDelete) {
  const std::string before = NodeTitles("");
  fScript.reset();  // one context per thread: the users' in turn
  std::unique_ptr<TSession> reader = ScriptUser("ks-qread", TRights::None);
  EXPECT_EQ(Eval(*reader, "String(Ord.select().length)"), "20");
  const std::string refused = "You do not have '";
  for (const char* code : {"Ord.where(Ord.dataClass.qty, 0, 1).update(Ord.dataClass.title).values('mine')",
                           "Ord.where(Ord.dataClass.qty, 0, 1).delete()"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Eval(*reader, std::string("try { ") + code + "; 'done' } catch (e) { e.message }").rfind(refused, 0), 0u);
    EXPECT_EQ(NodeTitles(""), before);
  }
  reader.reset();
  std::unique_ptr<TSession> writer = ScriptUser("ks-qwrite", "w");
  EXPECT_EQ(Eval(*writer, "try { Ord.where(Ord.dataClass.qty, 0, 1).delete(); 'done' } catch (e) { e.message }")
                .rfind(refused, 0),
            0u);
  EXPECT_EQ(NodeTitles(""), before);
  EXPECT_EQ(Eval(*writer, "Ord.where(Ord.dataClass.qty, 0, 1).update(Ord.dataClass.title).values('mine'); ''"), "");
  EXPECT_EQ(NodeTitles("QTY = 1"), "mine,mine,mine,mine,mine");
  EXPECT_EQ(NodeTitles("QTY = 0"), "o00,o04,o08,o12,o16");
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_querybuilder_node"); }
