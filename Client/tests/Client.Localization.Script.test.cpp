// Client.Localization.Script.test.cpp - the report of a missing translation in a real script
// context over the real runtime: it carries an action that the host may invoke, made from the text
// object and the identifier as arguments (never as script text), and the action adds one record
// per language of the localization records and "en-US", or none when the "en-US" record is there.
// The script members of the localization class (its query and its records' save) are not built on
// this client yet, so the context's "Localization" is a stand-in of the test that keeps the rows
// it is given and the records it is asked to save.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Client.Localization.h"
#include "Client.Session.ScriptHost.h"
#include "Common.Utils.Crypto.h"
#include "ScriptContextTestSupport.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

//! The stand-in localization class: select() gives the rows of __rows, save() records the record
//! in __saved, or fails for the languages in __refused.
constexpr const char* kStandIn = R"(
globalThis.__rows = [];
globalThis.__saved = [];
globalThis.__refused = [];
globalThis.Localization = class {
  static select() { return globalThis.__rows; }
  save() {
    if (globalThis.__refused.includes(this.language)) throw new Error('refused ' + this.language);
    globalThis.__saved.push([this.textObject, this.textId, this.text, this.language, this.textIsValid].join('|'));
  }
};
'')";

class LocalizationScriptTest : public ScriptContextTest {
protected:
  void SetUp() override {
    ScriptContextTest::SetUp();
    // A developer in developer mode, where the localization logging stays on.
    fSession.reset();
    Accept(UserSet(kUserID, "anna"), {TSessionUser::kDevelopersGroupID});
    fSession = NewSession();
    ASSERT_TRUE(fSession->Login("node.example", "anna", "pw", "kes.trova.dk", true));
    fSession->SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(fClasses.get()));
    fSession->SetEnableLocalizationLogging(true);
    fSession->SetPreludeStepTimeout(5000);
    fSession->JSEngineCreate();
    fSession->JSExportClasses();
    fSession->JSContextCreate(false);
    Eval(kStandIn);
    fList = MakeRef<TLocalizations>(fSession.get(), TRef<IDataClass>());
    fReports.clear();
  }
  void TearDown() override {
    fList = nullptr;
    ScriptContextTest::TearDown();
  }

  std::string Eval(const std::string& code) { return JSEval<std::string>(*fSession, "test.js", code); }

  //! Looks the identifier up in the object and invokes the action of the one report it gave.
  Variant InvokeReportedAction(const std::string& textObject, const std::string& textId) {
    EXPECT_EQ(fList->ForObject(textObject)->Get(textId), textId);
    EXPECT_EQ(fList->ForObject(textObject)->Get(textId), textId);  // reported once
    EXPECT_EQ(fReports.size(), 1u);
    if (fReports.size() != 1) return Variant();
    const TReport report = fReports[0];
    fReports.clear();
    EXPECT_EQ(report.Kind, 1);
    EXPECT_EQ(report.Text, TObjectLocalization::MissingText(textObject, textId));
    auto* action = TTypeHelper::VariantAsObject<Tv8Callable>(report.Action);
    EXPECT_NE(action, nullptr) << "the report carries no action";
    // The reader takes the action later, after collections: no script holds it meanwhile.
    Eval("gc(); ''");
    return action ? action->Call0() : Variant();
  }

  TRef<TLocalizations> fList;
};

TEST_F(LocalizationScriptTest, TheActionAddsARecordPerLanguageAndEnUSUnlessEnUSHasOne) {
  // Identifiers and objects with quotes, backquotes and a template placeholder reach the records
  // as they are.
  const std::string object = "Cust'o\"mer`", id = "it's ${x} \"q\"";
  struct TCase {
    const char* Label;
    const char* Rows;     // the localization records there are: [textObject, textId, language]
    const char* Refused;  // the languages whose save fails
    std::vector<std::string> Saved;
  };
  const std::string row = object + "|" + id + "|" + id + "|";
  const std::vector<TCase> cases = {
      {"no records: en-US alone", "[]", "[]", {row + "en-US|false"}},
      {"each language once, en-US added last",
       "[['A', 'a', 'de-DE'], ['B', 'b', 'fr-FR'], ['C', 'c', 'de-DE'], ['D', 'd', '']]",
       "[]",
       {row + "de-DE|false", row + "fr-FR|false", row + "en-US|false"}},
      {"en-US of another identifier counts as a language only",
       "[['OBJ', 'a', 'en-US'], ['OBJ', 'b', 'de-DE']]",
       "[]",
       {row + "en-US|false", row + "de-DE|false"}},
      {"a failing language is logged and the next follows", "[['A', 'a', 'de-DE'], ['B', 'b', 'fr-FR']]",
       "['de-DE']", {row + "fr-FR|false", row + "en-US|false"}},
      {"an en-US record of the identifier: nothing added", "[['OBJ', 'ID', 'de-DE'], ['OBJ', 'ID', 'en-US']]",
       "[]", {}},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    // The object of the en-US case is its own; every other case uses the odd texts.
    const bool own = std::string(c.Label).find("nothing added") != std::string::npos;
    const std::string textObject = own ? "OBJ" : object + std::to_string(++n);
    const std::string textId = own ? "ID" : id;
    Eval("globalThis.__rows = " + std::string(c.Rows) +
         ".map(([o, i, l]) => ({ textObject: o, textId: i, language: l }));\nglobalThis.__saved = [];\n"
         "globalThis.__refused = " + c.Refused + ";\n''");
    const Variant result = InvokeReportedAction(textObject, textId);
    EXPECT_TRUE(V2Bool(result));
    std::vector<std::string> expected;
    for (std::string saved : c.Saved) expected.push_back(saved.replace(0, object.size(), textObject));
    std::vector<std::string> saved;
    const std::string text = Eval("globalThis.__saved.join('\\n')");
    for (size_t start = 0; !text.empty() && start <= text.size();) {
      const size_t end = std::min(text.find('\n', start), text.size());
      saved.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    EXPECT_EQ(saved, expected);
    // A failure is logged (kind 0) naming the language; nothing else is reported.
    const bool refuses = std::string(c.Refused) != "[]";
    ASSERT_EQ(fReports.size(), refuses ? 1u : 0u);
    if (refuses) {
      EXPECT_EQ(fReports[0].Kind, 0);
      EXPECT_NE(fReports[0].Text.find("de-DE"), std::string::npos);
      EXPECT_NE(fReports[0].Text.find("refused de-DE"), std::string::npos);
    }
    fReports.clear();
  }
}

TEST_F(LocalizationScriptTest, AnActionWhoseRecordsCannotBeReadLogsAndStillAnswersTrue) {
  Eval("globalThis.Localization = class { static select() { throw new Error('no query'); } };\n''");
  EXPECT_TRUE(V2Bool(InvokeReportedAction("Customer", "Phone")));
  ASSERT_EQ(fReports.size(), 1u);
  EXPECT_EQ(fReports[0].Kind, 0);
  EXPECT_NE(fReports[0].Text.find("no query"), std::string::npos);
}

TEST_F(LocalizationScriptTest, WithoutAContextTheReportCarriesNoAction) {
  fSession->JSContextDestroy();
  fReports.clear();
  EXPECT_EQ(fList->ForObject("Customer")->Get("Phone"), "Phone");
  ASSERT_EQ(fReports.size(), 1u);
  EXPECT_EQ(fReports[0].Kind, 1);
  EXPECT_TRUE(fReports[0].Action.IsEmpty());
}

}  // namespace
}  // namespace kestrova::test
