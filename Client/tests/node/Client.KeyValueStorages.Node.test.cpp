// Client.KeyValueStorages.Node.test.cpp - the scripts' key-value storages against a real node
// (kestrova.server in a private root on a loopback port, on the embedded SQLite or, with
// --driver=postgres, on a throwaway PostgreSQL cluster), each script run in the context of a
// logged-in session over the real runtime:
// - the local and session storages' cases in one script (named properties and getItem, defaults,
//   an application's prefix, enumeration, two objects over one store, the key that is never
//   removed, a script object that comes back as itself, refused values, each clear's reach), the
//   values where the session's local settings and the settings file see them;
// - an application's session storage per node, user and application: the same user's next login
//   in the process reads its plain values, a script object is gone with its context, another user
//   sees nothing, and the session's own storage does not outlive its login;
// - the server storage: set in one session, read in a second, no clear, and a plain user reads of
//   "openai-auth" what the node answers her.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "Client.Application.h"
#include "Client.Session.Context.h"
#include "Client.Session.ScriptHost.h"
#include "Common.Condition.h"
#include "ClientNode.h"
#include "Common.Rtl.IniFile.h"
#include "Common.Settings.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

//! The program's working directory: a context makes the root of its login the working directory.
const fs::path kStartDir = fs::current_path();

class KeyValueStoragesNode : public ClientNodeTest {
protected:
  void SetUp() override {
    ClientNodeTest::SetUp();
    fs::current_path(kStartDir);
  }
  void TearDown() override {
    while (!fScripts.empty()) fScripts.pop_back();
    ClientNodeTest::TearDown();
    fs::current_path(kStartDir);
  }

  //! A session of the user (root without a name) with engine, classes and context.
  TSession& ScriptSessionOf(const std::string& user = {}, const std::string& password = {}) {
    auto session = std::make_unique<TSession>([] { return TRef<ISession>(Connection().get()); }, fSessionErrors);
    const bool root = user.empty();
    if (!session->Login(Address(), root ? "root" : user, root ? Node().RootPassword() : password,
                        std::string(EnvApplicationType::ApplicationCommand), false))
      throw std::runtime_error("the node refused " + (root ? std::string("root") : user));
    session->SetPreludeStepTimeout(30000);
    session->JSEngineCreate();
    // storedApp(name): the application record of that name as the session finds it to run it.
    GetJSEngine(*session)->Function<TRef<TApplication>, std::string>(
        "storedApp", [](Tv8Context* c, const std::string& name) {
          TRef<TApplications> list = MakeRef<TApplications>(&ScriptSession(c), nullptr, false);
          list->SetDisableSecurity(true);
          list->GetCondition()->Where("NAME", coEqual, Variant(name), false);
          list->Open();
          if (list->Count() == 0) throw Exception("no application " + name);
          return TRef<TApplication>(list->GetApp(0));
        });
    session->JSExportClasses();
    session->JSContextCreate(false);
    if (!session->JSContextCreated()) throw std::runtime_error("no context");
    fScripts.push_back(std::move(session));
    return *fScripts.back();
  }
  //! Logs the session out (its context goes) and lets it go.
  void End(TSession& session) {
    session.Logout();
    for (auto it = fScripts.begin(); it != fScripts.end(); ++it)
      if (it->get() == &session) {
        fScripts.erase(it);
        break;
      }
    fs::current_path(kStartDir);
  }
  static std::string Eval(TSession& session, const std::string& code) {
    return JSEval<std::string>(session, "test.js", code);
  }

  std::vector<std::unique_ptr<TSession>> fScripts;
};

TEST_F(KeyValueStoragesNode, TheLocalAndSessionStoragesAnswerAsScriptsExpect) {
  TSession& session = ScriptSessionOf();
  const std::string app = Unique("KvApp");
  // The program's own keys are there before the script, as the program left them.
  session.GetLocalSettings()->SetValue("Style", Variant("dark"));
  session.GetLocalSettings()->SetValue("System.Dashboard.recentApps", Variant("a;b"));
  const std::string result = Eval(session, R"JS((() => {
  const r = {};
  const app = new App(); app.name = ')JS" + app + R"JS(';
  const ls = new LocalStorage('any name');
  ls.setItem('kv.text', 'hello');
  r.namedAndGetItem = [ls['kv.text'], ls.getItem('kv.text')];
  r.missing = [ls.getItem('kv.none'), ls.getItem('kv.none', 7), ls['kv.none']];
  app.localStorage.setItem('key', 42);
  r.prefixed = [ls.getItem(app.name + '.key'), app.localStorage.getItem('key'), app.localStorage.key];
  const names = Object.keys(app.localStorage);
  r.enumerated = [names.includes(app.name + '.key'), names.includes('kv.text'), names.includes('key')];
  const a = new LocalStorage('one'), b = new LocalStorage('two');
  a.setItem('kv.shared', 'both');
  r.twoObjects = [a !== b, app.localStorage !== app.localStorage, b.getItem('kv.shared')];
  ls['kv.named'] = true;
  ls.setItem('kv.date', new Date(2020, 0, 2, 3, 4, 5));
  r.typed = [ls.getItem('kv.named'), ls.getItem('kv.date') instanceof Date && ls.getItem('kv.date').getMinutes()];
  ls.setItem('UI.ComponentsPositions', 'kept');
  ls.removeItem('UI.ComponentsPositions');
  ls.removeItem('kv.text');
  r.removed = [ls.getItem('UI.ComponentsPositions'), ls.getItem('kv.text')];
  r.refused = [];
  for (const bad of [{a: 1}, [1, 2], () => 1, undefined]) {
    try { ls.setItem('kv.bad', bad); r.refused.push('stored'); } catch (e) { r.refused.push(e.message); }
  }
  try { ls['kv.bad'] = {b: 2}; r.refused.push('stored'); } catch (e) { r.refused.push('named: ' + e.message); }
  r.refused.push(ls.getItem('kv.bad'));
  const o = {n: 1};
  new SessionStorage('x').setItem('obj', o);
  app.sessionStorage.setItem('obj', o);
  r.sameObject = [new SessionStorage('y').getItem('obj') === o, app.sessionStorage.getItem('obj') === o,
                  app.sessionStorage.obj === o, new SessionStorage('z').getItem('none', o) === o];
  app.localStorage.clear();
  r.appClear = [ls.getItem(app.name + '.key'), ls.getItem('kv.shared')];
  ls.clear();
  r.clear = [ls.getItem('Style'), ls.getItem('System.Dashboard.recentApps'), ls.getItem('UI.ComponentsPositions'),
             ls.getItem('kv.shared'), ls.getItem('kv.named')];
  return JSON.stringify(r);
})())JS");
  const std::string refusal = "LocalStorage keeps only texts, numbers, Booleans, dates and null: the value for "
                              "\\\"kv.bad\\\" is none of them and was not stored.";
  const std::string expected =
      "{\"namedAndGetItem\":[\"hello\",\"hello\"],\"missing\":[null,7,null],\"prefixed\":[42,42,42],"
      "\"enumerated\":[true,true,false],\"twoObjects\":[true,true,\"both\"],\"typed\":[true,4],"
      "\"removed\":[\"kept\",null],\"refused\":[\"" +
      refusal + "\",\"" + refusal + "\",\"" + refusal + "\",\"" + refusal + "\",\"named: " + refusal +
      "\",null],\"sameObject\":[true,true,true,true],\"appClear\":[null,\"both\"],"
      "\"clear\":[\"dark\",\"a;b\",\"kept\",null,null]}";
  EXPECT_EQ(result, expected);
  // JSON writes undefined in an array as null: the absent keys are undefined, not null.
  EXPECT_EQ(Eval(session, "String([new LocalStorage('').getItem('kv.none'), new LocalStorage('')['kv.none']])"), ",");

  // The session's local settings and the settings file see what the script wrote.
  Eval(session, "const app = new App(); app.name = '" + app + "'; app.localStorage.setItem('seen', 'yes'); ''");
  EXPECT_TRUE(session.GetLocalSettings()->GetValue(app + ".seen").Identical(Variant("yes")));
  auto* settings = dynamic_cast<TSettings*>(session.GetLocalSettings().get());
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(TMemIniFile(Environment().ApplicationName() + ".ini").ReadString(settings->Section(), app + ".seen", ""),
            "yes");
}

TEST_F(KeyValueStoragesNode, AnApplicationsSessionStorageIsKeptPerNodeUserAndApplication) {
  TSession& root = LogIn();
  const std::string user = Unique("ks-kv-user");
  AddUser(root, user, "kv secret");
  const std::string app = Unique("KvSession");
  StoreApplication(root, app, "export class KvSession extends App {}\n");
  // The script's statements in a function of its own with the stored application as app.
  const auto withApp = [&app](const std::string& body) {
    return "(() => { const app = storedApp('" + app + "'); " + body + " })()";
  };

  TSession& first = ScriptSessionOf();
  Eval(first, withApp("app.sessionStorage.setItem('plain', 'p'); app.sessionStorage.setItem('obj', {a: 1}); "
                      "new SessionStorage('').setItem('own', 'x'); return '';"));
  EXPECT_EQ(Eval(first, withApp("return String(app.sessionStorage.getItem('obj').a);")), "1");
  End(first);

  TSession& again = ScriptSessionOf();
  EXPECT_EQ(Eval(again, withApp("return JSON.stringify([app.sessionStorage.getItem('plain'), "
                                "String(app.sessionStorage.getItem('obj')), Object.keys(app.sessionStorage), "
                                "String(new SessionStorage('').getItem('own'))]);")),
            "[\"p\",\"undefined\",[\"plain\"],\"undefined\"]");
  // removeItem takes one key, clear every key of the storage.
  EXPECT_EQ(Eval(again, withApp("const s = app.sessionStorage; s.setItem('gone', 'g'); s.removeItem('gone'); "
                                "const kept = Object.keys(s); s.clear(); "
                                "return JSON.stringify([kept, Object.keys(s), String(s.getItem('plain'))]);")),
            "[[\"plain\"],[],\"undefined\"]");
  // Another application's storage of the same user is its own.
  EXPECT_EQ(Eval(again, "const other = new App(); other.name = '" + app + "x'; String(other.sessionStorage.plain)"),
            "undefined");
  End(again);

  TSession& other = ScriptSessionOf(user, "kv secret");
  EXPECT_EQ(Eval(other, withApp("return JSON.stringify([String(app.sessionStorage.getItem('plain')), "
                                "Object.keys(app.sessionStorage)]);")),
            "[\"undefined\",[]]");
}

TEST_F(KeyValueStoragesNode, TheServerStorageIsTheNodesAndHasNoClear) {
  TSession& root = LogIn();
  const std::string user = Unique("ks-kv-plain");
  AddUser(root, user, "plain secret");
  const std::string key = Unique("kv-node-");
  root.GetServerSettings()->SetValue("openai-auth", Variant("sk-kv-token"));

  TSession& writer = ScriptSessionOf();
  EXPECT_EQ(Eval(writer, "const s = new ServerStorage('any'); s.setItem('" + key + "', 'v1'); s['" + key +
                             "n'] = 5; JSON.stringify(['clear' in s, typeof s.clear, s.getItem('" + key + "'), "
                             "String(s.getItem('" + key + "missing')), s.getItem('" + key + "missing', 'd')])"),
            "[false,\"undefined\",\"v1\",\"undefined\",\"d\"]");
  EXPECT_EQ(Eval(writer, "try { new ServerStorage('').setItem('" + key + "o', {a: 1}); 'stored' } catch (e) { e.message }"),
            "ServerStorage keeps only texts, numbers, Booleans, dates and null: the value for \"" + key +
                "o\" is none of them and was not stored.");
  End(writer);

  TSession& reader = ScriptSessionOf();
  EXPECT_EQ(Eval(reader, "const s = new ServerStorage(''); JSON.stringify([s.getItem('" + key + "'), s['" + key +
                             "n'], String(s.getItem('" + key + "o')), s.getItem('openai-auth')])"),
            "[\"v1\",5,\"undefined\",\"sk-kv-token\"]");
  Eval(reader, "new ServerStorage('').removeItem('" + key + "n'); ''");
  EXPECT_FALSE(root.GetServerSettings()->ValueExists(key + "n")) << "the removal reached the node";
  End(reader);

  // A plain user reads what the node answers her: nothing of the administrators' setting.
  TSession& plain = ScriptSessionOf(user, "plain secret");
  const Variant answered = plain.GetServerSettings()->GetValue("openai-auth");
  EXPECT_TRUE(answered.IsEmpty()) << "the node gives a plain user the token";
  EXPECT_EQ(Eval(plain, "const s = new ServerStorage(''); JSON.stringify([String(s.getItem('openai-auth')), "
                        "s.getItem('" + key + "')])"),
            "[\"undefined\",\"v1\"]");
  root.GetServerSettings()->DeleteValue("openai-auth");
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_keyvalue"); }
