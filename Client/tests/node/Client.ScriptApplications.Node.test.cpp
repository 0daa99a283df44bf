// Client.ScriptApplications.Node.test.cpp - the script classes of stored applications and their
// lists against a real node (kestrova.server in a private root with the built runner beside its
// copy, on the embedded SQLite or, with --driver=postgres, on a throwaway PostgreSQL cluster), the
// applications stored by root as "SYS$APP" documents with their "index.mjs", each script run in
// the context of a logged-in session:
// - a stored application a query reads is an App with its record's fields and grantees, its
//   instances made at once and by a promise, those made at once listed in the order they came and
//   anew on each read;
// - the name of a system application refused, the icon refusing null, the base stored unchecked
//   or as Null, and the single-instance bit set and cleared alone;
// - the handlers: the previous one answered, the mouse events removed without one, the double
//   click under one name, activate fired, and the close's promise settled by the close handler;
// - the node's runs of a stored application, at once and by a promise, and the reset of the
//   runners, which the node refuses to a plain user, with the run of an application she may not
//   execute;
// - an empty list of applications, nothing outside it;
// - in developer mode, a script subclassing App that passes the strict checker.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Client.Application.h"
#include "Client.Session.ScriptHost.h"
#include "ClientNode.h"
#include "Common.FileTransfer.h"
#include "Common.JS.h"
#include "Common.MainThread.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Utils.Variants.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

//! The program's working directory: a context makes the root of its login the working directory,
//! and the definition files are found from here.
const fs::path kStartDir = fs::current_path();

//! An application whose run greets the argument "who".
std::string Greeter(const std::string& className) {
  return "export class " + className + " extends App {\n  async run() { return 'hi ' + this.args.who; }\n}\n";
}

class ScriptApplicationsNode : public ClientNodeTest {
protected:
  void SetUp() override {
    ClientNodeTest::SetUp();
    fs::current_path(kStartDir);
    TKestrovaJS::_safeMode = false;
  }
  //! One script context per thread: the test's goes before the next test makes its own.
  void TearDown() override {
    for (const auto& session : fSessions)
      if (session->JSContextCreated()) session->JSContextDestroy();
    ClientNodeTest::TearDown();
    fs::current_path(kStartDir);
  }

  //! Root stores an application of that name with these further fields and its "index.mjs";
  //! its id.
  static std::string StoreApp(TSession& root, const std::string& name, const std::string& source,
                              const std::vector<std::pair<std::string, Variant>>& fields = {}) {
    NameAppClass(root);
    const std::string id = NewGuid();
    TRef<TFileTransfer> transfer = MakeRef<TFileTransfer>();
    TFileTransferItem* item = transfer->AddFile(NewGuid(), "index.mjs", GetHashString(source), "", NowUTC(), 0, "",
                                                static_cast<uint32_t>(source.size()), 1, "insert", "",
                                                TDocumentFileFlags(), "", "");
    item->fData = Base64Encode(source, 0);
    TRef<TParameters> attributes = MakeRef<TParameters>();
    attributes->Add("NAME", Variant(name));
    attributes->Add("LABEL", Variant(name + " label"));
    for (const auto& [field, value] : fields) attributes->Add(field, value);
    root.DocumentAdd(nullptr, root.GetApplicationDataClass(), id, TRef<IParameters>(attributes.get()),
                     TRef<IFileTransfer>(transfer.get()), true, nullptr);
    return id;
  }
  //! Engine, classes and context of the session, as the runner makes them.
  static TSession& StartScripts(TSession& session) {
    session.SetPreludeStepTimeout(30000);
    session.SetAppInstanceTimeout(30000);
    session.JSEngineCreate();
    session.JSExportClasses();
    session.JSContextCreate(false);
    if (!session.JSContextCreated()) throw std::runtime_error("no context");
    return session;
  }
  static std::string Eval(TSession& session, const std::string& code) {
    return JSEval<std::string>(session, "apps.js", code);
  }
  //! The script text of the application of that name as a query reads it.
  static std::string Read(const std::string& name) {
    return "App.where('NAME', WhereOperator.Equal, " + JSQuotedString(name) + ").select()[0]";
  }
  //! Pumps the session's context and the main thread's queue until the script's global "done"
  //! is set (at most 30 s); then the global "outcome".
  static std::string Settled(TSession& session) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Eval(session, "String(globalThis.done === true)") != "true" && std::chrono::steady_clock::now() < until) {
      session.JSContextProcessMessages(false);
      CheckSynchronize(10);
    }
    return Eval(session, "String(globalThis.done === true ? globalThis.outcome : 'pending')");
  }
  //! The application record of that id as the session reads it.
  static TRef<TApplication> Find(TSession& session, const std::string& id) {
    auto record = session.Get<TApplication>(session.GetApplicationDataClass(), false, id, nullptr);
    return TRef<TApplication>(record.get());
  }
};

// ---------------------------------------------------------------------------------------------
// The application and its instances

// A stored application read by a query is an App of its record: its id, its creator, modifier and
// owner as the grantees' script objects, its dates as the record holds them, the class name after
// the last dot, its cache folder and no views. newInstance gives a running instance of its module's
// class, newInstanceAsync a promise of one, and __instances lists those newInstance made in the
// order they came, a new array on each read.
TEST_F(ScriptApplicationsNode, AStoredApplicationAQueryReadsIsAnAppOfItsRecordAndMakesItsInstances) {
  TSession& root = LogIn();
  const std::string name = Unique("KsApps") + ".B.Hello";
  const std::string id = StoreApp(root, name, Greeter("Hello"));
  TSession& session = StartScripts(LogIn());
  // Changed and saved by the script, so that the node names its modifier.
  EXPECT_EQ(Eval(session, "const a = " + Read(name) + "; a.label = 'changed'; a.save(); a.label"), "changed");
  const TRef<TApplication> record = Find(session, id);
  ASSERT_TRUE(record);

  const TRef<Tv8Function> read = JSEval<TRef<Tv8Function>>(
      session, "apps.js",
      "(created, modified, path) => { const a = " + Read(name) + ";\n"
      "  globalThis.app = a;\n"
      "  const named = (g) => g instanceof __grantee ? g.constructor.name + ':' + String(g.getField('ID').value).trim()\n"
      "                                              : String(g);\n"
      "  return JSON.stringify([a instanceof App, a instanceof __app, a.id, a.name, a.className, a.label,\n"
      "    [a.creator, a.modifier, a.owner].map(named),\n"
      "    a.createdOn instanceof Date && a.createdOn.getTime() === created.getTime(),\n"
      "    a.modifiedOn instanceof Date && a.modifiedOn.getTime() === modified.getTime(),\n"
      "    a.path === path, a.views]); }");
  // The grantees are the session's users, of their generated class.
  const auto grantee = [&](const std::string& granteeID) {
    const TRef<TUsers> users = session.GetUsers();
    TGrantee* g = users ? users->GetGranteeByID(granteeID) : nullptr;
    return g ? g->GetDataClass()->GetJSName() + ":" + granteeID : std::string("none");
  };
  ASSERT_NE(grantee(record->GetModifierID()), "none");
  const std::string expected = "[true,true,\"" + id + "\",\"" + name + "\",\"Hello\",\"changed\",[\"" +
                               grantee(record->GetCreatorID()) + "\",\"" + grantee(record->GetModifierID()) +
                               "\",\"" + grantee(record->GetOwnerID()) + "\"],true,true,true,[]]";
  EXPECT_EQ((read->Call<std::string, Tv8DateTime, Tv8DateTime, std::string>(
                nullptr, Tv8DateTime(record->GetCreationDate()), Tv8DateTime(record->GetModificationDate()),
                record->CacheDir())),
            expected);

  // Two instances made at once and one by a promise, each of the module's class and running; the
  // two that newInstance made are listed, in the order they came, in a new array on each read.
  Eval(session,
       "globalThis.done = false;\n"
       "const instance = (who) => { const args = new AppArguments(); args.who = who; return args; };\n"
       "globalThis.first = app.newInstance(instance('first'));\n"
       "globalThis.second = app.newInstance(instance('second'));\n"
       "const promised = app.newInstanceAsync(instance('third'));\n"
       "promised.then(async (third) => {\n"
       "  const listed = __app.__instances;\n"
       "  globalThis.outcome = JSON.stringify([promised instanceof Promise,\n"
       "    [first, second, third].map((i) => i instanceof App && i !== app && i.constructor.name),\n"
       "    [await first.run(), await second.run(), await third.run()], second !== first, third !== second,\n"
       "    Array.isArray(listed), listed.length, listed[0] === first, listed[1] === second,\n"
       "    __app.__instances !== listed]);\n"
       "  globalThis.done = true;\n"
       "}, (e) => { globalThis.outcome = 'rejected: ' + e.message; globalThis.done = true; }); ''");
  EXPECT_EQ(Settled(session),
            "[true,[\"Hello\",\"Hello\",\"Hello\"],[\"hi first\",\"hi second\",\"hi third\"],true,true,true,2,"
            "true,true,true]");
  const auto running = session.ApplicationInstances();
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running[0]->GetName(), name);
}

// What the name, icon, base and single-instance flag take and refuse, each seen on the record: a
// system application keeps its name; null is no icon name; a base is stored as its text unchecked
// and Null for null, also when no base application was read before; the single-instance bit is set
// and cleared alone.
TEST_F(ScriptApplicationsNode, TheNameIconBaseAndFlagTakeWhatTheyMayAndRefuseTheRest) {
  TSession& root = LogIn();
  const std::string name = Unique("KsApps") + ".Flags";
  const std::string id = StoreApp(root, name, Greeter("Flags"), {{"FLAGS", Variant(int32_t(3))}});
  TSession& session = StartScripts(LogIn());
  const TRef<TApplication> record = Find(session, id);
  ASSERT_TRUE(record);
  JSEval<TRef<Tv8Function>>(session, "apps.js", "(a) => { globalThis.app = a; }")
      ->Call<void, TApplication*>(nullptr, record.get());
  const std::string system = "System.Internals.Container";
  const std::string iconText =
      "App.Icon property accepts either icon name or Icon object. Icon object is obtained via \"await "
      "Icon.Where().SelectAsync()\" query, or created using \"new Icon()\".";
  const auto base = [&] {
    const Variant value = record->GetValueByName("BASE");
    return value.IsNull() ? std::string("Null") : V2Str(value);
  };
  const auto flags = [&] { return std::to_string(record->GetFlags()); };
  const struct {
    const char* Case;
    std::string Statement;
    std::string Outcome;  // "taken", or the message the script caught
    std::function<std::string()> Field;
    std::string Value;
  } cases[] = {
      {"a system application's name", "const c = " + Read(system) + "; c.name = 'Renamed'; c.name",
       "You cannot rename system application " + system +
           " because it is necessary for the proper functioning of the system.",
       [&] { return Eval(session, "String(" + Read(system) + ".name)"); }, system},
      {"null for the icon", "app.icon = null", iconText, [&] { return record->GetIconName(); }, ""},
      {"a base that names nothing", "app.base = 'Nowhere.Base'", "taken", base, "Nowhere.Base"},
      {"null for that base", "app.base = null", "taken", base, "Null"},
      {"the single instance set", "app.isSingleInstance = true; String(app.isSingleInstance)", "taken", flags, "19"},
      {"the single instance cleared", "app.isSingleInstance = false; String(app.isSingleInstance)", "taken", flags,
       "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Case);
    EXPECT_EQ(Eval(session, "(() => { try { " + c.Statement + "; return 'taken'; } catch (e) { return e.message; } })()"),
              c.Outcome);
    EXPECT_EQ(c.Field(), c.Value);
  }
  EXPECT_EQ(Eval(session, "String([app.isSingleInstance, app.base])"), "false,");
}

// ---------------------------------------------------------------------------------------------
// Handlers

// Each registration answers the handler it replaced: click without one removes it and answers
// undefined, dblClick and doubleClick share the event "doubleClick", event without one removes its
// entry and answers it, activate without one fires the handler with the instance as this and
// target.
TEST_F(ScriptApplicationsNode, TheHandlersAnswerTheOnesTheyReplacedAndActivateFires) {
  TSession& root = LogIn();
  const std::string name = Unique("KsApps") + ".Handled";
  StoreApp(root, name, Greeter("Handled"));
  TSession& session = StartScripts(LogIn());
  EXPECT_EQ(Eval(session,
                 "const i = " + Read(name) + ".newInstance(new AppArguments());\n"
                 "const f = () => 'f', g = () => 'g', h = () => 'h';\n"
                 "const t = [];\n"
                 "t.push(i.click(f) === undefined, i.click() === undefined, i.click(g) === undefined, i.click(h) === g);\n"
                 "t.push(i.dblClick(f) === undefined, i.doubleClick(g) === f, i.doubleClick() === undefined,\n"
                 "       i.dblClick(h) === undefined);\n"
                 "t.push(i.event('x', h) === undefined, i.event('x') === h, i.event('x', f) === undefined);\n"
                 "t.push(i.contextMenu(f) === undefined, i.contextMenu() === f, i.keyDown(g) === undefined,\n"
                 "       i.keyDown(h) === g);\n"
                 "const fired = [];\n"
                 "t.push(i.activate(function (e) { fired.push(this === i, e.target === i); }) === undefined);\n"
                 "t.push(i.activate() === undefined, fired.join());\n"
                 "t.join()"),
            "true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true");
}

// close() answers a promise: false when the close handler cancels, rejected with the message of a
// handler that throws, true when the application closed, after which it is no longer running.
TEST_F(ScriptApplicationsNode, ClosingFromAScriptSettlesItsPromiseByTheCloseHandler) {
  TSession& root = LogIn();
  const std::string name = Unique("KsApps") + ".Closing";
  StoreApp(root, name, Greeter("Closing"));
  TSession& session = StartScripts(LogIn());
  Eval(session, "globalThis.i = " + Read(name) + ".newInstance(new AppArguments()); ''");
  const struct {
    const char* Case;
    const char* Handler;
    const char* Outcome;
    size_t Running;
  } cases[] = {
      {"cancelled", "(e) => { e.cancel = true; }", "resolved false", 1},
      {"a handler that throws", "() => { throw new Error('not yet'); }", "rejected not yet", 1},
      {"an awaited cancel", "async (e) => { await null; e.cancel = true; }", "resolved false", 1},
      {"closed", "(e) => { e.cancel = false; }", "resolved true", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Case);
    Eval(session, std::string("globalThis.done = false; i.close(") + c.Handler + ");\n"
                  "{ const p = i.close();\n"
                  "p.then((v) => { globalThis.outcome = 'resolved ' + v; globalThis.done = true; },\n"
                  "       (e) => { globalThis.outcome = 'rejected ' + (e?.message ?? e); globalThis.done = true; });\n"
                  "String(p instanceof Promise) }");
    EXPECT_EQ(Settled(session), c.Outcome);
    EXPECT_EQ(session.ApplicationInstances().size(), c.Running);
  }
}

// ---------------------------------------------------------------------------------------------
// Runs on the node

// The node runs a stored application for the script and hands back its result, also through the
// promise of the asynchronous form; an administrator's reset of the runners is done.
TEST_F(ScriptApplicationsNode, TheNodeRunsAStoredApplicationForAScriptAndResetsItsRunners) {
  TSession& root = LogIn();
  const std::string name = Unique("KsApps") + ".Remote";
  const std::string id = StoreApp(root, name, Greeter("Remote"));
  StartScripts(root);
  EXPECT_EQ(Eval(root, "App.__runOnServer(" + JSQuotedString(id) + ", " + JSQuotedString(name) +
                           ", '{\"who\":\"x\"}', true)"),
            "hi x");
  Eval(root, "globalThis.done = false;\n"
             "App.__runOnServerAsync('', " + JSQuotedString(name) + ", '{\"who\":\"y\"}', true).then(\n"
             "  (r) => { globalThis.outcome = r; globalThis.done = true; },\n"
             "  (e) => { globalThis.outcome = 'rejected ' + e.message; globalThis.done = true; }); ''");
  EXPECT_EQ(Settled(root), "hi y");
  EXPECT_EQ(Eval(root, "String(App.resetServerAppRunners())"), "undefined");
  // The runners start again for the next run.
  EXPECT_EQ(Eval(root, "App.__runOnServer('', " + JSQuotedString(name) + ", '{\"who\":\"z\"}', true)"), "hi z");
}

// A plain user's script reaches the node with the reset of the runners and the run of an
// application she may not execute, which the node refuses: the client checks neither.
TEST_F(ScriptApplicationsNode, APlainUsersResetAndRunAreRefusedByTheNode) {
  TSession& root = LogIn();
  const std::string user = Unique("ks-apps-plain");
  const std::string userID = AddUser(root, user, "Plain-pw-1");
  const std::string name = Unique("KsApps") + ".NotHers";
  StoreApp(root, name, Greeter("NotHers"));
  // She may not run applications: "x" denied on their class.
  auto* apps = dynamic_cast<TDataClass*>(ClassNamed(root, "SYS$APP").get());
  ASSERT_NE(apps, nullptr);
  Security(root, *apps)->GrantRights(TRef<IGrantee>(Grantee(root, userID, user).get()), TRights::None, TRights("x"));
  TSession& plain = StartScripts(LogIn(user, "Plain-pw-1"));
  const std::string run = "App.__runOnServer('', " + JSQuotedString(name) + ", '{\"who\":\"x\"}', true)";
  EXPECT_EQ(Eval(plain, "try { App.resetServerAppRunners(); 'done' } catch (e) { e.message }"),
            "Only administrators and developers can reset the application runners.");
  EXPECT_EQ(Eval(plain, "try { " + run + " } catch (e) { 'threw: ' + e.message }"),
            "threw: You do not have 'Execute' right granted on " + apps->GetLabel());
  // The node answers the promise of the asynchronous run with the same refusal.
  Eval(plain, "globalThis.done = false;\n"
              "App.__runOnServerAsync('', " + JSQuotedString(name) + ", '{}', true).then(\n"
              "  (r) => { globalThis.outcome = 'ran: ' + r; globalThis.done = true; },\n"
              "  (e) => { globalThis.outcome = 'rejected: ' + e.message; globalThis.done = true; }); ''");
  EXPECT_EQ(Settled(plain), "rejected: You do not have 'Execute' right granted on " + apps->GetLabel());
}

// ---------------------------------------------------------------------------------------------
// Lists

// A new list of applications is empty, of the application class (what it adds is an App), and
// answers nothing outside it (undefined: the binding hands no null to scripts).
TEST_F(ScriptApplicationsNode, ANewListOfApplicationsIsEmptyAndAnswersNothingOutsideIt) {
  TSession& session = StartScripts(LogIn());
  EXPECT_EQ(Eval(session, "const l = new __apps();\n"
                          "const t = [l instanceof __records, l.length, l[-1] == null, l[0] == null];\n"
                          "const a = l.add();\n"
                          "t.push(a instanceof App, l.length, l[0] === a, l[-1] == null, l[l.length] == null);\n"
                          "t.join()"),
            "true,0,true,true,true,1,true,true,true");
}

// ---------------------------------------------------------------------------------------------
// Declarations

// In developer mode a script subclassing App passes the strict checker over the developer's types
// file: run declared, base, icon and click set, args read, and close's promise of a Boolean.
TEST_F(ScriptApplicationsNode, InDeveloperModeAScriptSubclassingAppPassesTheStrictChecker) {
  NameAppClass(LogIn());
  fDeveloperLogIn = true;
  TSession& session = StartScripts(LogIn());
  ASSERT_TRUE(session.IsDeveloperMode());
  const std::string types = session.CacheRootDir() + "@types/kestrova/types.d.ts";
  ASSERT_TRUE(fs::exists(types)) << types;
  const std::string tsc = KS_TSC;
  if (!fs::exists(tsc)) GTEST_SKIP() << "the type checker is not installed: " << tsc;
  const std::string script = fRoot.Path() + "/hello.ts";
  {
    std::ofstream out(script);
    out << "/// <reference path=\"" << types << "\" />\n"
        << "export class Hello extends App {\n"
        << "  async run(): Promise<string> {\n"
        << "    this.base = 'Examples.Base';\n"
        << "    this.icon = 'gear';\n"
        << "    this.click((e: AppMouseEvent) => { e.handled = true; });\n"
        << "    this.click();\n"
        << "    const closed: Promise<boolean> = this.close();\n"
        << "    const base: App = this.base;\n"
        << "    const who: string = this.args.who;\n"
        << "    // @ts-expect-error: a base is an application or its name\n"
        << "    this.base = 5;\n"
        << "    return 'hi ' + who + (await closed) + base.name;\n"
        << "  }\n"
        << "}\n";
  }
  const std::string out = fRoot.Path() + "/tsc.txt";
  std::string text;
  {
    const int status = StrictTypeCheck(tsc, script, out);
    std::ifstream in(out);
    text.assign(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(status, 0) << text.substr(0, 4000);
  }
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) {
  kestrova::test::gNodeWithCommand = true;
  return kestrova::test::ClientNodeMain(argc, argv, "ks_client_script_apps");
}
