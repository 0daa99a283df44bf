// Client.ScriptCommands.Node.test.cpp - the script classes of commands, application arguments,
// rights and localization against a real node (kestrova.server in a private root on a loopback
// port, on the embedded SQLite or, with --driver=postgres, on a throwaway PostgreSQL cluster), each
// script run through JSEval of a logged-in session with its own context over a document class with
// security:
// - a command's seven properties from a dictionary (its icon one the node stores), its state and
//   label functions asked on each read, a document file's command whose label function sees the
//   file as this until new Command hands it back without owner, and the refusals of the model;
// - arguments read in any letter case, written, listed once each in the order they came, and an
//   arguments file's pairs after them in the file's order, merged again once the file changed;
// - a record's available rights as the class offers them and its access-list entries as snapshots
//   whose grantee is the user's script object;
// - translations stored on the node in the session's language, shared by the objects of one name,
//   the prelude's localize, a session without language, and the missing texts reported once per
//   text and object with localization logging on;
// - the developer's types file with a script over these classes passes the strict checker.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Client.Application.h"
#include "Client.DataClass.h"
#include "Client.DataRecord.Grantees.h"
#include "Client.Icons.h"
#include "Client.Localization.h"
#include "Client.Session.ScriptHost.h"
#include "ClientNode.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Security.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

//! The program's working directory: a context makes the root of its login the working directory.
const fs::path kStartDir = fs::current_path();

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

//! A report that reached a session's error callback.
struct TReport {
  int32_t Kind;
  std::string Text;
};

class ScriptCommandsNode : public ClientNodeTest {
protected:
  void SetUp() override {
    ClientNodeTest::SetUp();
    fs::current_path(kStartDir);
    TKestrovaJS::_safeMode = false;
    TSession& root = LogIn();
    fClassName = Unique("KS_CMD");
    fClassJS = "CmdDoc" + fClassName.substr(6);
    TClassDefinition definition;
    definition.SetJavaScriptName(fClassJS);
    TClassField* title = TFakeDataClass::AddField(*definition.GetFields(), "TITLE");
    title->SetSize(64);
    title->SetJavaScriptName("title");
    fKeep = AddClass(root, fClassName, TDataClass::kFiles | TDataClass::kSecurity, definition);
  }
  void TearDown() override {
    fScript.reset();
    fKeep = nullptr;
    ClientNodeTest::TearDown();
    fs::current_path(kStartDir);
  }

  //! Root's session (in developer mode when asked) with engine, classes and context, the document
  //! class imported as globalThis.Doc; what reaches its error callback lands in fReports.
  TSession& Script(bool developer = false) {
    fScript.reset();
    fReports.clear();
    fScript = std::make_unique<TSession>([] { return TRef<ISession>(Connection().get()); },
                                         [this](TErrorData& e) {
                                           fReports.push_back({e._kind, e._error ? Utf16ToUtf8(e._error) : ""});
                                         });
    if (!fScript->Login(Address(), "root", Node().RootPassword(), std::string(EnvApplicationType::ApplicationCommand),
                        developer))
      throw std::runtime_error("the node refused root");
    fScript->SetPreludeStepTimeout(30000);
    fScript->JSEngineCreate();
    fScript->JSExportClasses();
    fScript->JSContextCreate(false);
    if (!fScript->JSContextCreated()) throw std::runtime_error("no context");
    Eval("globalThis.__probe = 'pending';\nimport('class:" + fClassJS + "').then((m) => { globalThis.Doc = m['" +
         fClassJS + "']; globalThis.__probe = 'ok'; }).catch((e) => { globalThis.__probe = 'failed: ' + e; });\n''");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until && Eval("globalThis.__probe") == "pending") {
      CheckSynchronize(0);
      fScript->JSContextProcessMessages(false);
    }
    const std::string probe = Eval("globalThis.__probe");
    if (probe != "ok") throw std::runtime_error("no import of " + fClassJS + ": " + probe);
    return *fScript;
  }

  std::string Eval(const std::string& code) { return JSEval<std::string>(*fScript, "test.js", code); }
  TRef<Tv8Function> Function(const std::string& code) { return JSEval<TRef<Tv8Function>>(*fScript, "test.js", code); }

  //! The texts of the kind-1 reports about missing translations, in order.
  std::vector<std::string> MissingReports() const {
    std::vector<std::string> found;
    for (const TReport& report : fReports)
      if (report.Kind == 1 && report.Text.find("resource string") != std::string::npos) found.push_back(report.Text);
    return found;
  }

  //! Root stores a translation of the object's text in that language.
  static void Translate(TSession& root, const std::string& language, const std::string& object,
                        const std::string& id, const std::string& text) {
    const TRef<IDataClass> local = ClassNamed(root, "SYS$LOCAL");
    if (!local) throw std::runtime_error("root sees no SYS$LOCAL");
    AddRecord(root, local,
              {{"LANG", Variant(language)}, {"TEXTOBJ", Variant(object)}, {"TEXTID", Variant(id)},
               {"TEXT", Variant(text)}, {"VALID", Variant(std::string("T"))}});
  }

  std::unique_ptr<TSession> fScript;
  std::vector<TReport> fReports;
  std::string fClassName, fClassJS;
  TRef<TDataClass> fKeep;
};

// ---------------------------------------------------------------------------------------------
// Commands

// From a dictionary: the seven properties, the icon's the one the node stores under that name and
// empty for a name no icon bears; functions for the states are asked on each read; new Command of
// a Command gives it back; "commands" as a function and a label with neither sub-commands nor
// "command" are refused with the model's texts.
TEST_F(ScriptCommandsNode, ACommandReadsItsKeysAndAsksItsStateFunctionsOnEachRead) {
  const std::string iconName = Unique("ks-cmd-icon");
  {
    TSession& root = LogIn();
    const TRef<IDataClass> icons = ClassNamed(root, "SYS$ICON");
    ASSERT_TRUE(icons);
    AddRecord(root, icons,
              {{"NAME", Variant(iconName)}, {"EXT", Variant(std::string("png"))},
               {"DATA", Variant::FromBytes(std::string("\x89PNG\r\n\x1a\n", 8))}});
  }
  TSession& script = Script();
  const TRef<TIcons> icons = script.GetIcons();
  TIcon* icon = icons ? icons->GetByName(iconName) : nullptr;
  ASSERT_NE(icon, nullptr);
  const std::string iconShown = icon->Name();
  ASSERT_FALSE(iconShown.empty());

  const TRef<Tv8Function> run = Function(
      "(icon) => { const t = [];\n"
      "  const c = new Command({ group: 'g', label: 'Label', shortcut: 'Ctrl+K', icon, visible: false,\n"
      "    enabled: false, checked: true, command() {} });\n"
      "  t.push([c.group, c.label, c.shortcut, c.icon, c.visible, c.enabled, c.checked].join('|'));\n"
      "  t.push('[' + new Command({ label: 'x', icon: 'no such icon', command() {} }).icon + ']');\n"
      "  let asked = 0, on = true;\n"
      "  const f = new Command({ label: 'y', visible: () => (++asked, on), enabled: () => !on, checked: () => on,\n"
      "    command() {} });\n"
      "  t.push([f.visible, f.enabled, f.checked].join()); on = false;\n"
      "  t.push([f.visible, f.enabled, f.checked, asked].join());\n"
      "  t.push(new Command(c) === c && new Command(f) === f);\n"
      "  for (const d of [{ label: 'z', commands: () => [], command() {} }, { label: 'z' }])\n"
      "    try { new Command(d); t.push('made'); } catch (e) { t.push(e.message); }\n"
      "  return t.join('\\n'); }");
  EXPECT_EQ((run->Call<std::string, std::string>(nullptr, iconName)),
            "g|Label|Ctrl+K|" + iconShown + "|false|false|true\n[]\ntrue,false,true\nfalse,true,false,2\ntrue\n" +
                "Command.commands property cannot be a function!\nCommand.command property must be a function!");
}

// A document's "fileCommands" give its files commands whose owner is the file: the label function
// is called with the file as this when the command is read from the dictionary and on each read of
// label; new Command of that command gives it back without owner.
TEST_F(ScriptCommandsNode, ALabelFunctionSeesTheOwnerOnEachReadUntilNewCommandDropsIt) {
  Script();
  EXPECT_EQ(Eval("{ let n = 0; const seen = [];\n"
                 "  class Mine extends Doc { get fileCommands() { return [{ label() { seen.push(this);\n"
                 "    return (this ? this.name : 'none') + '#' + (++n); }, command() {} }]; } }\n"
                 "  const r = new Mine(), file = r.files.add('a.txt'), c = file.commands[0];\n"
                 "  const t = [c instanceof Command, c.label, c.label, seen.length, seen.every((s) => s === file)];\n"
                 "  t.push(new Command(c) === c, c.label);\n"
                 "  t.join() }"),
            "true,a.txt#2,a.txt#3,3,true,true,none#4");
}

// ---------------------------------------------------------------------------------------------
// Application arguments

// A script's own arguments: a name read in another letter case finds the value, a missing one is
// undefined, a name written again in another case replaces the value under its first spelling,
// and the names are listed once each in the order they came.
TEST_F(ScriptCommandsNode, ArgumentsAreNamedWithoutRegardToCaseInTheOrderTheyCame) {
  Script();
  EXPECT_EQ(Eval("{ const a = new AppArguments(); a.Who = 'x'; a.n = 1; a.WHO = 'y'; a.N = 2;\n"
                 "  JSON.stringify([a.who, a.wHO, a.n, a.missing === undefined, Object.keys(a), a instanceof "
                 "AppArguments]) }"),
            R"(["y","y",2,true,["Who","n"],true])");
}

// Arguments made from pairs with "in" naming a file: a script's read merges the file's pairs after
// the names there were, in the file's order, one given again replacing the value in its place; the
// next read after the file changed merges it again.
TEST_F(ScriptCommandsNode, AnArgumentsFilesPairsFollowTheNamesInTheFilesOrder) {
  TSession& script = Script();
  const std::string file = fRoot.Path() + "/args.json";
  std::ofstream(file) << R"([{"name":"zeta","value":1},{"name":"Alpha","value":"from file"},{"name":"WHO","value":"file"}])";
  const TRef<TApplicationArguments> args =
      MakeRef<TApplicationArguments>(&script, TApplicationArguments::TPairs{{"who", "pair"}, {"in", file}});
  const TRef<Tv8Function> read = Function(
      "(a) => { a.later = 3; return JSON.stringify([Object.keys(a), a.alpha, a.who, a.Zeta, a.later]); }");
  EXPECT_EQ((read->Call<std::string, TApplicationArguments*>(nullptr, args.get())),
            R"([["who","in","later","zeta","Alpha"],"from file","file",1,3])");
  // Unchanged, the file is not merged again over what the script wrote; changed, it is.
  const TRef<Tv8Function> write = Function("(a) => { a.ALPHA = 'script'; return [a.alpha, a.zeta].join(); }");
  EXPECT_EQ((write->Call<std::string, TApplicationArguments*>(nullptr, args.get())), "script,1");
  std::ofstream(file, std::ios::trunc) << R"({"zeta":2,"omega":"new"})";
  EXPECT_EQ((read->Call<std::string, TApplicationArguments*>(nullptr, args.get())),
            R"([["who","in","later","zeta","Alpha","omega"],"script","file",2,3])");
}

// ---------------------------------------------------------------------------------------------
// Rights

// A saved record's available rights are Right objects with the labels, codes and effective codes
// of its class's rights; its access-list entry for a user root granted "c" and "w" and denied "d"
// names the user's own script object of her grantee class, and stays as it was read after the
// entry is revoked.
TEST_F(ScriptCommandsNode, RecordRightsAreSnapshotsOfTheClassesRightsAndTheAccessList) {
  const std::string user = Unique("ks-cmd-rights");
  AddUser(LogIn(), user, "rights secret");
  TSession& script = Script();
  const TRef<TUsers> users = script.GetUsers();
  TUser* grantee = users ? users->GetByName(user) : nullptr;
  ASSERT_NE(grantee, nullptr);
  const TRef<IDataClass> dataClass = ClassNamed(script, fClassName);
  ASSERT_TRUE(dataClass);
  std::string offered;
  TRightInfos* rights = dataClass->AvailableRights();
  ASSERT_TRUE(rights && rights->Count() > 0);
  for (int32_t i = 0; i < rights->Count(); ++i) {
    const TRightInfo* info = rights->Get(i);
    std::string codes;
    for (const std::string& code : info->EffectiveRights().ToArray()) codes += (codes.empty() ? "" : "+") + code;
    offered += info->Label() + "|" + info->Right() + "|" + codes + "\n";
  }
  const std::string granteeClass = grantee->GetDataClass()->GetJSName();
  ASSERT_FALSE(granteeClass.empty());

  const TRef<Tv8Function> run = Function(
      "(u) => { const r = new Doc(); r.title = 'rights'; r.save();\n"
      "  const offered = r.availableRights.map((x) => [x.name, x.code, x.effectiveCodes.join('+')].join('|') + '\\n');\n"
      "  const all = r.availableRights.every((x) => x instanceof Right);\n"
      "  r.grantRights(u, ['c', 'w'], ['d']);\n"
      "  const e = r.rights.find((x) => x.grantee === u);\n"
      "  if (!e) return 'no entry';\n"
      "  r.revokeRights(u);\n"
      "  return [offered.join(''), all, e instanceof __recordRight, e.grantee === u, e.grantee.constructor.name,\n"
      "          e.allowed.join('+'), e.denied.join('+'), e.allowed !== e.allowed,\n"
      "          r.rights.some((x) => x.grantee === u)].join(';'); }");
  EXPECT_EQ((run->Call<std::string, TGrantee*>(nullptr, grantee)),
            offered + ";true;true;true;" + granteeClass + ";c+w;d;true;false");
}

// ---------------------------------------------------------------------------------------------
// Localization

// In a session whose language has translations on the node: the translation, shared by two objects
// of one name (also one the session's table gets later), a text without translation unchanged, and
// the prelude's tagged template with its placeholders filled in; no report without logging. A
// session without language gives every text back unchanged.
TEST_F(ScriptCommandsNode, TranslationsOfTheSessionsLanguageAreSharedByTheObjectsOfOneName) {
  const std::string object = Unique("KsGreeter");
  {
    TSession& root = LogIn();
    Translate(root, "de-DE", object, "Hello", "Hallo");
    Translate(root, "de-DE", object, "Hello {0}, {1}!", "Hallo {1}, {0}!");
    Translate(root, "fr-FR", object, "Bye", "Salut");
  }
  const std::string code =
      "{ const a = new ObjectLocalization(" + QuotedJsString(object) + "), b = new ObjectLocalization(" +
      QuotedJsString(object) + ");\n"
      "  globalThis.__a = a; globalThis.__b = b;\n"
      "  [a.__('Hello'), b.__('Hello'), a.__('Bye'), a.__('Untranslated'), a.localize`Hello ${'Ann'}, ${'Bo'}!`,\n"
      "   new ObjectLocalization('KsNoSuchObject').__('Hello')].join('|') }";

  Environment().SetApplicationLanguage("de-DE");
  TSession& script = Script();
  ASSERT_EQ(script.GetLanguage(), "de-DE");
  EXPECT_EQ(Eval(code), "Hallo|Hallo|Bye|Untranslated|Hallo Bo, Ann!|Hello");
  const TRef<TLocalizations> table = script.GetLocalizations();
  ASSERT_TRUE(table);
  table->ForObject(object)->Set("Later", "Später");
  EXPECT_EQ(Eval("[__a.__('Later'), __b.__('Later')].join('|')"), "Später|Später");
  EXPECT_EQ(MissingReports(), std::vector<std::string>{});

  Environment().SetApplicationLanguage("");
  Script();
  ASSERT_EQ(fScript->GetLanguage(), "");
  EXPECT_EQ(Eval(code), "Hello|Hello|Bye|Untranslated|Hello Ann, Bo!|Hello");
}

// With localization logging on (a developer's session, whose language is "en-US"): each text
// without translation is reported once per object, as a warning naming the object and the text,
// whichever object of that name asks; another object's same text is reported again.
TEST_F(ScriptCommandsNode, AMissingTranslationIsReportedOncePerTextAndObject) {
  const std::string object = Unique("KsLogged"), other = Unique("KsOther");
  Translate(LogIn(), "en-US", object, "Known", "Known text");
  TSession& script = Script(true);
  ASSERT_TRUE(script.IsDeveloperMode());
  script.SetEnableLocalizationLogging(true);
  ASSERT_TRUE(script.EnableLocalizationLogging());
  EXPECT_EQ(Eval("{ const a = new ObjectLocalization(" + QuotedJsString(object) + ");\n"
                 "  [a.__('Known'), a.__('Missing'), a.__('Missing'), new ObjectLocalization(" +
                 QuotedJsString(object) + ").__('Missing'),\n"
                 "   a.__('Also missing'), new ObjectLocalization(" + QuotedJsString(other) +
                 ").__('Missing')].join('|') }"),
            "Known text|Missing|Missing|Missing|Also missing|Missing");
  const auto missing = [](const std::string& obj, const std::string& text) {
    return obj + " resource string '" + text +
           "' does not have translation. Double-click to add localization. Use Localization app to translate it.";
  };
  EXPECT_EQ(MissingReports(),
            (std::vector<std::string>{missing(object, "Missing"), missing(object, "Also missing"),
                                      missing(other, "Missing")}));
}

// ---------------------------------------------------------------------------------------------
// Declarations

// The developer's types file with a script over commands, arguments, rights and localization
// passes the strict checker; writing a Right's code or a translation's result as a number does not.
TEST_F(ScriptCommandsNode, InDeveloperModeTheseClassesPassTheStrictChecker) {
  TSession& script = Script(true);
  ASSERT_TRUE(script.IsDeveloperMode());
  const std::string types = script.CacheRootDir() + "@types/kestrova/types.d.ts";
  ASSERT_TRUE(fs::exists(types)) << types;
  const std::string tsc = KS_TSC;
  if (!fs::exists(tsc)) GTEST_SKIP() << "the type checker is not installed: " << tsc;
  const std::string source = fRoot.Path() + "/commands.ts";
  {
    std::ofstream out(source);
    out << "/// <reference path=\"" << types << "\" />\n"
        << "const c = new Command({ group: 'g', label: () => 'L', shortcut: '', icon: '', visible: true,\n"
        << "  enabled: () => true, checked: false } as CommandIntf);\n"
        << "const again: Command = new Command(c);\n"
        << "const label: string | (() => string) = again.label;\n"
        << "const args = new AppArguments();\n"
        << "args.who = 'world';\n"
        << "const who: any = args.WHO;\n"
        << "const texts = new ObjectLocalization('Greeter');\n"
        << "const hello: string = texts.__('Hello');\n"
        << "const right = new Right('Change', 'w', ['w']);\n"
        << "const codes: string[] = right.effectiveCodes;\n"
        << "// @ts-expect-error: a right's code only reads\n"
        << "right.code = 'x';\n"
        << "// @ts-expect-error: a translation is a text\n"
        << "const wrong: number = texts.__('Hello');\n"
        << "const entries: __recordRight[] = [];\n"
        << "const grantees = entries.map((e) => e.grantee);\n"
        << "export { label, who, hello, codes, wrong, grantees };\n";
  }
  const std::string out = fRoot.Path() + "/tsc.txt";
  EXPECT_EQ(StrictTypeCheck(tsc, source, out), 0) << Bytes(out).substr(0, 4000);
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_commands_node"); }
