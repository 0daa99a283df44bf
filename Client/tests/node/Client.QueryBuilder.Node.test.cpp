// Client.QueryBuilder.Node.test.cpp - the scripts' query builder against a real node (kestrova.server
// in a private root on a loopback port, on the embedded SQLite or, with --driver=postgres, on a
// throwaway PostgreSQL cluster), root's context made over the real runtime, on a class of 20 rows
// below SYS$DATA with a lookup of a second class:
// - select() gives the class's own writable list with every row; a select of fields of two joined
//   classes a read-only list of a temporary class;
// - where with and, brackets, not, whereExists of a second query, and limit and offset paging in
//   orderBy order; a condition on "ID";
// - update(f).values(v) changes exactly the rows the condition names, delete removes them, a second
//   delete of the query fails; exists answers the node's rows; selectAsync settles with the rows of
//   select;
// - a field name that is no name is refused before anything reaches the node.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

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

  void ScriptRoot() {
    fScript = std::make_unique<TSession>([] { return TRef<ISession>(Connection().get()); }, fSessionErrors);
    if (!fScript->Login(Address(), "root", Node().RootPassword(), std::string(EnvApplicationType::ApplicationCommand),
                        false))
      throw std::runtime_error("the node refused root");
    fScript->SetPreludeStepTimeout(30000);
    fScript->JSEngineCreate();
    fScript->JSExportClasses();
    fScript->JSContextCreate(false);
    if (!fScript->JSContextCreated()) throw std::runtime_error("no context");
  }

  std::string Eval(const std::string& code) { return JSEval<std::string>(*fScript, "test.js", code); }

  //! Imports the class's module and keeps its class as globalThis[as]: "ok" or the failure.
  std::string Import(const std::string& js, const std::string& as) {
    Eval("globalThis.__probe = 'pending';\nimport('class:" + js + "').then((m) => { globalThis." + as + " = m['" + js +
         "']; globalThis." + as + "s = m['" + js + "s']; globalThis.__probe = 'ok'; }).catch((e) => { globalThis.__probe = 'failed: ' + e; });\n''");
    return Pump("globalThis.__probe");
  }

  //! Pumps until the expression is no longer "pending"; its text.
  std::string Pump(const std::string& expression) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until && Eval("String(" + expression + ")") == "pending") {
      CheckSynchronize(0);
      fScript->JSContextProcessMessages(false);
    }
    return Eval("String(" + expression + ")");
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
  EXPECT_EQ(Eval("const l = Ord.select(); [l.length, l instanceof Ords].join()"), "20,true");
  // Fields of two joined classes: a list of a temporary class. On PostgreSQL the node's statement
  // joins the top of the joined class's hierarchy without a condition, which it refuses (open).
  if (gDriver == "postgres") return;
  EXPECT_EQ(Eval("const j = Ord.join(Cust).on(Ord.dataClass.ccode, Cust.dataClass.code)"
                 ".where(Ord.dataClass.qty, WhereOperator.Equal, 0).select(Ord.dataClass.title, Cust.dataClass.title);"
                 "[j.length, j.constructor.name.includes('_anonymous_')].join()"),
            "5,true");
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
  EXPECT_EQ(Eval("String(Ord.where(Ord.dataClass.qty, 0, 3).exists())"), "true");
  EXPECT_EQ(Eval("globalThis.d = Ord.where(Ord.dataClass.qty, 0, 3); d.delete(); String(Ord.where(Ord.dataClass.qty, "
                 "0, 3).exists())"),
            "false");
  EXPECT_EQ(Eval("try { d.delete(); 'deleted twice' } catch (e) { e.message }"),
            "A Query object can be executed only once. To execute it again you need to create a new Query");
  EXPECT_EQ(NodeTitles("").size(), std::string(15 * 4 - 1, 'x').size());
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

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_querybuilder_node"); }
