// Client.DataClass.Script.test.cpp - a data class's script side in a real script context over the
// recording session fake: the search mask runs the class's own search function with the query
// and hands its outcome to the callbacks, and the class's script object lets go of what it holds
// for the class when the class is uninitialized; its attributes layout, read from the layout code
// once per context.
#include <gtest/gtest.h>

#include <string>

#include "Client.Attributes.h"
#include "Client.DataClass.h"
#include "Client.DataRecord.h"
#include "Client.Session.ScriptHost.h"
#include "ScriptContextTestSupport.h"

namespace kestrova::test {
namespace {

class DataClassScriptTest : public ScriptContextTest {
protected:
  void SetUp() override {
    ScriptContextTest::SetUp();
    fOrders = NewClass("ORDERS", 0);
    Put(fOrders, "JSNAME", Variant(std::string("Orders")));
    Put(fOrders, "LABEL", Variant(std::string("Orders")));
    fOrders->SetModified(false);
    fOrders->SetScript(
        "  static async search(qry) {\n"
        "    if (qry === 'refuse') throw new Error('no such order: ' + qry);\n"
        "    return 'found ' + qry;\n"
        "  }\n");
    fSession->SetPreludeStepTimeout(5000);
    fSession->JSEngineCreate();
    fSession->JSExportClasses();
  }
  void TearDown() override {
    fOrders = nullptr;
    ScriptContextTest::TearDown();
  }

  //! A new context; what its prelude reports of the system classes the fake lacks is not the
  //! tests' concern.
  void StartContext() {
    fSession->JSContextCreate(false);
    ASSERT_TRUE(fSession->JSContextCreated());
    fReports.clear();
  }

  std::string Eval(const std::string& code) { return JSEval<std::string>(*fSession, "test.js", code); }

  //! Evaluates an asynchronous expression and pumps the context until it settled.
  std::string Await(const std::string& expression) {
    Eval("globalThis.__settled = undefined;\n(async () => { try { globalThis.__settled = String(await (" +
         expression + ")); } catch (e) { globalThis.__settled = 'error: ' + e.message; } })();\n''");
    for (int i = 0; i < 500 && Eval("String(globalThis.__settled === undefined)") == "true"; ++i)
      fSession->JSContextProcessMessages(false);
    return Eval("String(globalThis.__settled)");
  }

  //! Shows the search mask with the query and pumps until a callback ran.
  std::pair<std::string, std::string> Search(const std::string& query) {
    std::string found, failed;
    bool done = false;
    fOrders->ShowSearchMask(
        Variant(query),
        [&](const Variant& record) {
          found = V2Str(record);
          done = true;
        },
        [&](const std::string& error) {
          failed = error;
          done = true;
        });
    for (int i = 0; i < 500 && !done; ++i) fSession->JSContextProcessMessages(false);
    EXPECT_TRUE(done) << "no callback for " << query;
    return {found, failed};
  }

  TRef<TDataClass> fOrders;
};

TEST_F(DataClassScriptTest, TheSearchMaskRunsTheClassSearchWithTheQueryAndHandsOnItsOutcome) {
  // Without a context nothing is evaluated: the session's factory assertion says why.
  EXPECT_THROW(fOrders->ShowSearchMask(Variant(std::string("x")), {}, {}), EAssertionFailed);

  StartContext();
  const auto [found, notFailed] = Search("A-17");
  EXPECT_EQ(found, "found A-17");
  EXPECT_EQ(notFailed, "");
  const auto [notFound, failed] = Search("refuse");
  EXPECT_EQ(notFound, "");
  EXPECT_NE(failed.find("no such order: refuse"), std::string::npos) << failed;
  // The class stays importable after a failed search: the next one is served.
  EXPECT_EQ(Search("B-2").first, "found B-2");
  EXPECT_EQ(ScriptErrors(), std::vector<std::string>());
}

TEST_F(DataClassScriptTest, UninitClassEmptiesTheClassScriptObjectAndForgetsIt) {
  fOrders->SetAttributesLayoutCode("{}");
  StartContext();
  EXPECT_EQ(fOrders->JsClassInstance(), nullptr) << "no script object before the module loads";
  // Loading the module makes the class's own script object; an alias copy does not take its place.
  EXPECT_EQ(Await("import('class:Orders').then(m => { globalThis.__O = m.Orders; "
                  "globalThis.__alias = m.Orders.dataClass.as('o'); "
                  "m.Orders.dataClass.__attributesLayout = 'kept'; "
                  "return typeof m.Orders.dataClass.localization; })"),
            "object");
  Tv8Object* own = fOrders->JsClassInstance();
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(Eval("String(__alias.classAlias)"), "o");
  EXPECT_EQ(fOrders->JsClassInstance(), own);

  fOrders->UninitClass();
  EXPECT_EQ(Eval("String(__O.dataClass.__localization)"), "undefined");
  EXPECT_EQ(Eval("String(__O.dataClass.__attributesLayout)"), "undefined");
  EXPECT_EQ(Eval("String(__alias.__localization === undefined)"), "false") << "the alias copy is not the class's";
  EXPECT_EQ(fOrders->JsClassInstance(), nullptr);
  fOrders->UninitClass();  // a second call finds nothing to do
  EXPECT_EQ(ScriptErrors(), std::vector<std::string>());
}

TEST_F(DataClassScriptTest, TheContextsEndUninitializesTheClassesAndTheNextContextBindsAgain) {
  StartContext();
  EXPECT_EQ(Await("import('class:Orders').then(m => typeof m.Orders)"), "function");
  ASSERT_NE(fOrders->JsClassInstance(), nullptr);
  fSession->JSContextDestroy();
  EXPECT_EQ(fOrders->JsClassInstance(), nullptr);
  StartContext();
  EXPECT_EQ(Await("import('class:Orders').then(m => typeof m.Orders.dataClass.localization)"), "object");
  EXPECT_NE(fOrders->JsClassInstance(), nullptr);
  EXPECT_EQ(Search("C-3").first, "found C-3");
  EXPECT_EQ(ScriptErrors(), std::vector<std::string>());
}

TEST_F(DataClassScriptTest, TheAttributesLayoutIsTheLayoutCodeReadOnceAsAnAttributeListPerContext) {
  fOrders->SetAttributesLayoutCode(
      "[\r\n  new AttributePanel({ caption: 'Main' }, [{ name: 'AMOUNT', label: 'Amount' }, { name: 'NOTE' }])\r\n]");
  EXPECT_FALSE(fOrders->AttributesLayout()) << "no script object without a context";
  StartContext();
  EXPECT_FALSE(fOrders->AttributesLayout()) << "nor before the module loads";
  ASSERT_EQ(Await("import('class:Orders').then(m => typeof m.Orders)"), "function");
  const TRef<IUIAttributes> layout = fOrders->AttributesLayout();
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->Count(), 1);
  TUIAttribute* panel = TUIAttribute::UIObjectOf(layout->Get(0));
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->GetKind(), EUIAttributeKind::Panel);
  EXPECT_EQ(panel->GetLabel(), "Main");
  ASSERT_TRUE(panel->GetAttributes());
  ASSERT_EQ(panel->GetAttributes()->Count(), 2);
  EXPECT_EQ(TUIAttribute::UIObjectOf(panel->GetAttributes()->Get(0))->GetKind(), EUIAttributeKind::Field);
  EXPECT_EQ(panel->GetAttributes()->Get(1)->GetName(), "NOTE");
  EXPECT_EQ(fOrders->AttributesLayout().get(), layout.get()) << "the same list on a second read";
  const TRef<TDataRecord> record = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(fOrders.get()), nullptr);
  EXPECT_EQ(record->AttributesLayout().get(), layout.get()) << "a record's is its class's";

  // The next context reads the layout afresh.
  fSession->JSContextDestroy();
  EXPECT_FALSE(fOrders->AttributesLayout());
  StartContext();
  ASSERT_EQ(Await("import('class:Orders').then(m => typeof m.Orders)"), "function");
  const TRef<IUIAttributes> again = fOrders->AttributesLayout();
  ASSERT_TRUE(again);
  EXPECT_NE(again.get(), layout.get());
  EXPECT_EQ(again->JavascriptCode(), layout->JavascriptCode());
  EXPECT_EQ(ScriptErrors(), std::vector<std::string>());
}

TEST_F(DataClassScriptTest, AClassWithoutLayoutHasNoneAndALayoutTheReaderRefusesRaisesItsErrorEveryTime) {
  StartContext();
  ASSERT_EQ(Await("import('class:Orders').then(m => typeof m.Orders)"), "function");
  EXPECT_FALSE(fOrders->AttributesLayout());
  fSession->JSContextDestroy();

  fOrders->SetAttributesLayoutCode("[{ name: 'ok' }, { name: 'bad', kind: 9 }]");
  StartContext();
  ASSERT_EQ(Await("import('class:Orders').then(m => typeof m.Orders)"), "function");
  const int32_t lists = TUIAttributes::LiveCount();
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    try {
      fOrders->AttributesLayout();
      ADD_FAILURE() << "read";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("Attribute's 'kind' property type is invalid."), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(Await("import('class:Orders').then(m => String(m.Orders.dataClass.__attributesLayout))"), "undefined")
      << "no half-made list is kept";
  EXPECT_EQ(TUIAttributes::LiveCount(), lists) << "the list being read went with the failure";
}

}  // namespace
}  // namespace kestrova::test
