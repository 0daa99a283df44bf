// Client.ScriptAPI.Environment.Node.test.cpp - the script class "Environment" against a real node
// (kestrova.server in a private root with the built runner beside its copy, on the embedded SQLite
// or, with --driver=postgres, a throwaway PostgreSQL cluster), read by scripts of a logged-in
// session's context:
// - the login, the server and the session: host, user, system id, name and version, language, the
//   languages ICU knows (made without evaluating script text), the theme of the local setting
//   "Style", the session's arguments, the calling script's location, the runner beside the node
//   (and a node without one), and the runner's own context: command mode, the caller's login, its
//   folders and its switches;
// - the server's sessions and locks: empty for a plain user, whose forced unlock is refused; an
//   administrator's lists hold every session with its ten keys and a record a second session
//   locked, named "name (label)", whose "unlock" function releases it on the node; a plain user's
//   forced unlock asked of the node past the script's check keeps the lock;
// - the key-value storage handed out anew on every read, over one store that a new LocalStorage
//   of any name reads and writes too;
// - the login's password and token, which no script reads: empty in a desktop session and in the
//   runner the node starts, which logs in by token.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Client.Application.h"
#include "Client.Session.Context.h"
#include "Client.Session.ScriptHost.h"
#include "ClientNode.h"
#include "Common.Interfaces.Settings.h"
#include "Common.JS.h"
#include "Common.RecordLockInfo.h"
#include "Common.Types.h"
#include "Common.UserStatistics.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

//! The program's working directory: a context makes the root of its login the working directory,
//! and the definition files are found from here.
const std::filesystem::path kStartDir = std::filesystem::current_path();

class EnvironmentNodeTest : public ClientNodeTest {
protected:
  void SetUp() override {
    ClientNodeTest::SetUp();
    std::filesystem::current_path(kStartDir);
  }
  //! One script context per thread: the test's goes before the next test makes its own.
  void TearDown() override {
    for (const auto& session : fSessions)
      if (session->JSContextCreated()) session->JSContextDestroy();
    ClientNodeTest::TearDown();
    std::filesystem::current_path(kStartDir);
  }
  static void StartScripts(TSession& session) {
    session.SetPreludeStepTimeout(20000);
    session.SetAppInstanceTimeout(20000);
    session.JSEngineCreate();
    session.JSExportClasses();
    session.JSContextCreate(false);
  }
  static std::string Eval(TSession& session, const std::string& code, const std::string& script = "env.js") {
    return JSEval<std::string>(session, script, code);
  }
  //! The expression's value as a text, or "threw: " and the message of what it threw.
  static std::string Outcome(TSession& session, const std::string& expression, const std::string& script = "env.js") {
    return Eval(session, "try { String(" + expression + ") } catch (e) { 'threw: ' + e.message }", script);
  }
  //! A lock of the record of the class (its id), as a session asks the node for it.
  static TRef<IRecordLockInfos> Lock(const std::string& cls, const std::string& id) {
    TRef<TRecordLockInfos> locks = MakeRef<TRecordLockInfos>();
    const TRef<IRecordLockInfo> lock = locks->Add();
    lock->SetCls(cls);
    lock->SetID(id);
    return TRef<IRecordLockInfos>(locks.get());
  }
  //! Whether the node lists a lock of the record, as root reads the list.
  static bool Locked(TSession& root, const std::string& id) {
    const TRef<IRecordLockInfos> locks = root.GetLockedRecords();
    for (int32_t i = 0; locks && i < locks->Count(); ++i)
      if (locks->Get(i)->GetID() == id) return true;
    return false;
  }
};

TEST_F(EnvironmentNodeTest, TheLoginTheServerAndTheSessionAreReadFromTheSession) {
  TSession& root = LogIn();
  StartScripts(root);
  const std::string id = root.GetLoggedUser()->GetID();
  ASSERT_FALSE(id.empty());
  const struct {
    std::string Expression;
    std::string Expected;
  } cases[] = {
      {"Environment.host", root.LoginHost()},
      {"Environment.host.startsWith('127.0.0.1')", "true"},
      {"Environment.user instanceof __grantee", "true"},
      {"Environment.user.getField('ID').value", id},
      {"Environment.user.getField('NAME').value", "root"},
      {"Environment.user.isAdministrator", "true"},
      {"Environment.systemId", root.GetSystemId()},
      {"/^[0-9A-F]{32}$/i.test(Environment.systemId)", "true"},
      {"Environment.systemName", root.GetSystemName()},
      {"Environment.systemVersion", "1.3.18"},
      {"Environment.language", root.GetLanguage()},
      {"Environment.serverHasCommand", "true"},
      {"Environment.isDebuggerMode", "false"},
      {"Environment.rootAppDir + '/' === " + JSQuotedString(root.AppsRootDir()), "true"},
      {"Environment.rootClassDir + '/' === " + JSQuotedString(root.ClassRootDir()), "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Expression);
    EXPECT_EQ(Outcome(root, c.Expression), c.Expected);
  }
  EXPECT_FALSE(root.GetSystemName().empty());
}

TEST_F(EnvironmentNodeTest, TheLanguagesAreLocaleNamesWithTheirEnglishNames) {
  TSession& root = LogIn();
  StartScripts(root);
  EXPECT_EQ(
      Eval(root,
           "const all = Environment.languages;\n"
           "const bad = all.filter(l => { try { return Intl.getCanonicalLocales(l.code).length !== 1 || !l.name; }"
           " catch (e) { return true; } });\n"
           "JSON.stringify([all.length > 100, bad.slice(0, 3), all.find(l => l.code === 'en-US'),\n"
           "  all.find(l => l.code === 'de-DE'), Environment.languages !== all])"),
      "[true,[],{\"code\":\"en-US\",\"name\":\"English (United States)\"},"
      "{\"code\":\"de-DE\",\"name\":\"German (Germany)\"},true]");
}

// The list is made natively: reading it evaluates no script text in the context, so no language
// name is ever pasted into code.
TEST_F(EnvironmentNodeTest, TheLanguagesAreMadeWithoutEvaluatingScriptText) {
  TSession& root = LogIn();
  StartScripts(root);
  Tv8Context* context = GetJSContext(root);
  ASSERT_NE(context, nullptr);
  // One evaluation is the test's own; the read adds none, however often it runs.
  const auto evaluationsOf = [&](const std::string& code) {
    const int64_t before = context->Evaluations();
    const std::string value = Eval(root, code);
    return std::make_pair(context->Evaluations() - before, value);
  };
  EXPECT_EQ(evaluationsOf("'none'"), std::make_pair(int64_t{1}, std::string("none")));
  const auto [evaluations, value] = evaluationsOf(
      "const l = Environment.languages, m = Environment.languages;\n"
      "JSON.stringify([l.length === m.length, l.length > 100, l.every(x => Object.keys(x).join() === 'code,name' &&\n"
      "  typeof x.code === 'string' && typeof x.name === 'string' && x.name.length > 0)])");
  EXPECT_EQ(evaluations, 1);
  EXPECT_EQ(value, "[true,true,true]");
}

TEST_F(EnvironmentNodeTest, TheThemeFollowsTheLocalSettingStyle) {
  TSession& root = LogIn();
  StartScripts(root);
  const TRef<ISettingsStorage> settings = root.GetLocalSettings();
  const struct {
    const char* Style;     // none: the setting absent
    const char* Expected;  // light, dark, system
  } cases[] = {{nullptr, "true,false,false"},
               {"Dark", "false,true,false"},
               {"Auto", "true,false,true"},
               {"Light", "true,false,false"},
               {"dark", "true,false,false"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Style ? c.Style : "absent");
    if (c.Style) settings->SetValue("Style", Variant(std::string(c.Style)));
    else settings->DeleteValue("Style");
    EXPECT_EQ(Eval(root, "[Environment.isLightTheme, Environment.isDarkTheme, Environment.isSystemTheme].join()"),
              c.Expected);
  }
  settings->DeleteValue("Style");
}

// The runner the node starts for a session: its context is of the command kind, logged in as the
// caller without developer mode, in its own folder below the node's home, and its arguments are
// the runner's switches.
TEST_F(EnvironmentNodeTest, TheRunnersContextIsACommandContextOfTheCallersLogin) {
  TSession& root = LogIn();
  const std::string prefix = Unique("Env");
  const std::string app = prefix + ".InRunner";
  StoreApplication(root, app,
                   "export class InRunner extends App {\n"
                   "  async run() {\n"
                   "    const e = Environment;\n"
                   "    return JSON.stringify({command: e.isCommandMode, ide: e.isIDE, developer: e.isDeveloperMode,\n"
                   "      host: e.host, user: e.user.getField('NAME').value, systemId: e.systemId,\n"
                   "      systemName: e.systemName, systemVersion: e.systemVersion,\n"
                   "      args: [Object.keys(e.args).includes('apprunner'), e.args.host],\n"
                   "      folders: [e.rootDir === e.workspace + '/', e.workspace.endsWith('/'), e.rootAppDir === e.workspace + "
                   "'/Apps',\n"
                   "        e.path === e.scriptPath, e.dir === e.scriptDir, e.path === e.scriptDir + '/index.mjs',\n"
                   "        e.scriptDir === e.rootAppDir + '/' + " + JSQuotedString(prefix + "/InRunner") + "],\n"
                   "      workspace: e.workspace.split('/').slice(-2).join('/')});\n"
                   "  }\n}\n");
  StartScripts(root);
  std::string folder = root.GetSystemId() + "@" + root.LoginHost() + "/" + root.GetLoggedUser()->GetID();
  std::replace(folder.begin(), folder.end(), ':', '_');
  EXPECT_EQ(Outcome(root, "runAppOnServer('', " + JSQuotedString(app) + ", '{}', true)"),
            "{\"command\":true,\"ide\":false,\"developer\":false,\"host\":" + JSQuotedString(root.LoginHost()) +
                ",\"user\":\"root\",\"systemId\":" + JSQuotedString(root.GetSystemId()) +
                ",\"systemName\":" + JSQuotedString(root.GetSystemName()) +
                ",\"systemVersion\":\"1.3.18\",\"args\":[true," + JSQuotedString(root.LoginHost()) +
                "],\"folders\":[true,false,true,true,true,true,true],\"workspace\":" + JSQuotedString(folder) + "}");
}

// The arguments are the session's own object: what the host gives it, and what is added to it
// later, scripts read on every read.
TEST_F(EnvironmentNodeTest, TheArgumentsAreTheSessions) {
  TSession& root = LogIn();
  StartScripts(root);
  TRef<TApplicationArguments> args =
      MakeRef<TApplicationArguments>(&root, TApplicationArguments::TPairs{{"who", "world"}, {"bare", ""}});
  root.SetApplicationArguments(args);
  EXPECT_EQ(Eval(root, "JSON.stringify([Environment.args instanceof AppArguments, Object.keys(Environment.args), "
                       "Environment.args.who, Environment.args.bare])"),
            "[true,[\"who\",\"bare\"],\"world\",true]");
  args->Value("later", Variant(int32_t{7}));
  EXPECT_EQ(Eval(root, "String(Environment.args.later)"), "7");
}

TEST_F(EnvironmentNodeTest, TheCallingScriptsLocationAndAScriptWithoutAFileName) {
  TSession& root = LogIn();
  StartScripts(root);
  const std::string script = root.AppsRootDir() + "Some/App/index.js";
  const std::string dir = root.AppsRootDir() + "Some/App";
  for (const char* member : {"scriptPath", "path"})
    EXPECT_EQ(Outcome(root, std::string("Environment.") + member, script), script);
  for (const char* member : {"scriptDir", "dir"})
    EXPECT_EQ(Outcome(root, std::string("Environment.") + member, script), dir);
  // Without a file name: the path is empty, its directory an argument error.
  for (const char* member : {"scriptPath", "path"})
    EXPECT_EQ(Outcome(root, std::string("Environment.") + member, ""), "");
  for (const char* member : {"scriptDir", "dir"}) {
    const std::string outcome = Outcome(root, std::string("Environment.") + member, "");
    EXPECT_EQ(outcome.rfind("threw: ", 0), 0u) << outcome;
    EXPECT_NE(outcome.find("mpty file name"), std::string::npos) << outcome;
  }
}

TEST_F(EnvironmentNodeTest, ANodeWithoutARunnerSaysSo) {
  THostNode bare;  // no runner beside it
  bare.Start();
  TSession session(TRef<ISession>(MakeRef<TClientSession>().get()), nullptr);
  dynamic_cast<TClientSession*>(session.GetOp().get())->SetTrustedCertificate(bare.CertificateFile());
  ASSERT_TRUE(session.Login("127.0.0.1:" + std::to_string(bare.Port()), "root", bare.RootPassword(),
                            std::string(EnvApplicationType::ApplicationCommand), false));
  StartScripts(session);
  EXPECT_EQ(Outcome(session, "Environment.serverHasCommand"), "false");
  session.JSContextDestroy();
  session.Logout();
  bare.Stop();
}

TEST_F(EnvironmentNodeTest, APlainUserSeesNoSessionsOrLocksAndMayNotForceAnUnlock) {
  TSession& root = LogIn();
  const std::string app = Unique("Env") + ".Held";
  const std::string id = StoreApplication(root, app, "export class Held extends App {}\n");
  TSession& holder = LogIn();
  ASSERT_TRUE(holder.RecordsLock(Lock(root.GetApplicationDataClass()->GetID(), id)));
  ASSERT_TRUE(Locked(root, id));
  const std::string user = Unique("envplain");
  AddUser(root, user, "Plain-pw-1");
  TSession& plain = LogIn(user, "Plain-pw-1");
  StartScripts(plain);
  EXPECT_EQ(Eval(plain, "JSON.stringify([Environment.loggedUsers, Environment.lockedRecords])"), "[[],[]]");
  EXPECT_EQ(Outcome(plain, "Environment.unlockRecord(" + JSQuotedString(id) + ")"),
            "threw: Forced unlocking of records is reserved for administrators only!");
  EXPECT_EQ(Eval(plain, "try { Environment.unlockRecord('x') } catch (e) { e.constructor.name }"), "TypeError");
  EXPECT_EQ(Outcome(plain, "Environment.user.getField('NAME').value"), user);
  EXPECT_EQ(Outcome(plain, "Environment.user.isAdministrator"), "false");
  EXPECT_TRUE(Locked(root, id)) << "the refused unlock released the lock";
  // The script's check is a courtesy: asked past it, the node keeps another user's lock too.
  try {
    plain.RecordsUnlock(true, Lock(root.GetApplicationDataClass()->GetID(), id));
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(Locked(root, id)) << "the node let a plain user force the unlock";
}

TEST_F(EnvironmentNodeTest, AnAdministratorListsTheSessionsAndLocksAndUnlocksARecordOnTheNode) {
  TSession& root = LogIn();
  const std::string app = Unique("Env") + ".Locked";
  const std::string id = StoreApplication(root, app, "export class Locked extends App {}\n");
  const std::string user = Unique("envholder");
  AddUser(root, user, "Holder-pw-1");
  // The holder is an administrator of a second session: root's second login.
  TSession& holder = LogIn();
  ASSERT_TRUE(holder.RecordsLock(Lock(root.GetApplicationDataClass()->GetID(), id)));
  ASSERT_TRUE(Locked(root, id));
  TSession& other = LogIn(user, "Holder-pw-1");
  (void)other;
  TUser* known = root.GetUsers()->GetByName("root");
  ASSERT_NE(known, nullptr);
  StartScripts(root);
  const std::string find = "Environment.lockedRecords.find(r => r.id === " + JSQuotedString(id) + ")";
  EXPECT_EQ(Eval(root, "const l = " + find +
                           ";\n"
                           "JSON.stringify(l && [l.dataclass, l.lockUser, typeof l.unlock, typeof l.lockTime, "
                           "l.lockTime.length > 0, String(l.unlock)])"),
            "[" + JSQuotedString(root.GetApplicationDataClass()->GetID()) + "," +
                JSQuotedString(known->GetName() + " (" + known->GetLabel() + ")") +
                ",\"function\",\"string\",true,\"()=> env.unlockRecord(" + std::string("\\\"") + id + "\\\")\"]");
  // The plain user's session is listed with its values.
  EXPECT_EQ(Eval(root, "const u = Environment.loggedUsers.find(s => s.name === " + JSQuotedString(user) +
                           ");\n"
                           "JSON.stringify(u && [u.label, typeof u.id, u.lastLoginAt instanceof Date, "
                           "typeof u.bytesSent, Number(u.sid) > 0])"),
            "[" + JSQuotedString(user + " label") + ",\"string\",true,\"number\",true]");
  // Every session's entry has the ten keys, each of its kind (the 64-bit session id a BigInt), and
  // the node's sessions are all there.
  const TRef<ILoggedUsers> sessions = root.GetLoggedUsers();
  ASSERT_TRUE(sessions);
  EXPECT_EQ(Eval(root,
                 "const kinds = {sid: 'bigint', id: 'string', name: 'string', label: 'string', computer: 'string',\n"
                 "  ipAddress: 'string', lastLoginAt: 'Date', lastRequestAt: 'Date', bytesSent: 'number',\n"
                 "  bytesReceived: 'number'};\n"
                 "const all = Environment.loggedUsers;\n"
                 "const odd = all.filter(u => Object.keys(u).join() !== Object.keys(kinds).join() ||\n"
                 "  Object.keys(kinds).some(k => kinds[k] === 'Date' ? !(u[k] instanceof Date) : typeof u[k] !== kinds[k]));\n"
                 "JSON.stringify([all.length, odd.length, all.some(u => u.name === 'root')])"),
            "[" + std::to_string(sessions->Count()) + ",0,true]");
  EXPECT_EQ(Outcome(root, find + ".unlock()"), "undefined");
  EXPECT_FALSE(Locked(root, id)) << "the node still holds the lock";
  EXPECT_EQ(Outcome(root, find), "undefined");
  // Free on the node: another session takes it.
  TSession& next = LogIn();
  EXPECT_TRUE(next.RecordsLock(Lock(root.GetApplicationDataClass()->GetID(), id)));
}

TEST_F(EnvironmentNodeTest, TheLocalStorageIsANewObjectOnEveryReadOverOneStore) {
  TSession& root = LogIn();
  StartScripts(root);
  EXPECT_EQ(Eval(root,
                 "const a = Environment.localStorage, b = Environment.localStorage;\n"
                 "a.setItem('envKey', 'one');\n"
                 "JSON.stringify([a !== b, a instanceof LocalStorage, b.getItem('envKey'), "
                 "Environment.localStorage.getItem('envKey')])"),
            "[true,true,\"one\",\"one\"]");
  // A store made by new, under any name, is the same store, by method and by name.
  EXPECT_EQ(Eval(root,
                 "const made = new LocalStorage('any');\n"
                 "made.envNamed = 'two';\n"
                 "Environment.localStorage.setItem('envThird', 3);\n"
                 "JSON.stringify([made.getItem('envKey'), made['envKey'], Environment.localStorage.envNamed,\n"
                 "  Environment.localStorage.getItem('envNamed'), made.envThird, Object.keys(made).includes('envThird')])"),
            "[\"one\",\"one\",\"two\",\"two\",3,true]");
  EXPECT_TRUE(root.GetLocalSettings()->GetValue("envNamed").Identical(Variant(std::string("two"))));
  for (const char* key : {"envKey", "envNamed", "envThird"}) root.GetLocalSettings()->DeleteValue(key);
  EXPECT_EQ(Eval(root,
                 "JSON.stringify([Environment.serverStorage instanceof ServerStorage, "
                 "Environment.sessionStorage instanceof SessionStorage, "
                 "Environment.serverStorage !== Environment.serverStorage])"),
            "[true,true,true]");
}

TEST_F(EnvironmentNodeTest, NoScriptReadsTheLoginsPasswordOrToken) {
  // A desktop session logged in with a password.
  TRef<TClientSession> connection = Connection();
  auto desktop = std::make_unique<TSession>(TRef<ISession>(connection.get()), fSessionErrors);
  ASSERT_TRUE(desktop->Login(Address(), "root", Node().RootPassword(),
                             std::string(EnvApplicationType::ApplicationDesktop), false));
  fSessions.push_back(std::move(desktop));
  TSession& session = *fSessions.back();
  ASSERT_FALSE(session.LoginPassword().empty());
  const std::string app = Unique("Env") + ".Secrets";
  StoreApplication(session, app,
                   "export class Secrets extends App {\n"
                   "  async run() { return JSON.stringify([Environment.password, Environment.logintoken, "
                   "Environment.user.getField('NAME').value]); }\n}\n");
  StartScripts(session);
  EXPECT_EQ(Eval(session, "JSON.stringify([Environment.password, Environment.logintoken])"), "[\"\",\"\"]");
  // The runner the node starts logs in by a token of the caller.
  EXPECT_EQ(Outcome(session, "runAppOnServer('', " + JSQuotedString(app) + ", '{}', true)"), "[\"\",\"\",\"root\"]");
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) {
  kestrova::test::gNodeWithCommand = true;
  return kestrova::test::ClientNodeMain(argc, argv, "ks_client_environment");
}
