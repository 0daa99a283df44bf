// Client.ScriptClasses.Node.test.cpp - the script classes of a fresh node's system classes in a
// client's script context (kestrova.server in a private root on a loopback port, its storages on
// the embedded SQLite or, with --driver=postgres, on a throwaway PostgreSQL cluster):
// - every system class has a script name that can name a class, its stored definition carries the
//   same one, and no two share one;
// - a logged-in session's context imports and initializes every system class with no report of a
//   missing script name, and a class root adds below SYS$DATA gets a module that imports;
// - a plain user's context, with no grant of his own, does the same for the classes he sees;
// - in developer mode the declaration file of such a context passes the type checker.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Client.Session.ScriptHost.h"
#include "ClientNode.h"
#include "Common.ClassFields.h"
#include "Common.JS.h"
#include "Common.Rtl.Unicode.h"
#include "FakeDataClass.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;
using DT = TDataClassField::DataType;

class ScriptClassesNode : public ClientNodeTest {
protected:
  void SetUp() override {
    ClientNodeTest::SetUp();
    // A context makes the root of its login the working directory; the root goes with the test.
    fs::current_path("/");
    fSessionErrors = [this](TErrorData& record) {
      fReports.emplace_back(int32_t(record._kind), record._error ? Utf16ToUtf8(record._error) : std::string());
    };
  }
  void TearDown() override {
    ClientNodeTest::TearDown();
    fs::current_path("/");
  }

  //! Root adds a class below SYS$DATA with a text field and a lookup of a grantee, both with
  //! script names; its name (its script name is "Review" and the same number).
  std::string AddDerivedClass(TSession& root) {
    const std::string name = Unique("KS_REVIEWS");
    TClassDefinition definition;
    definition.SetJavaScriptName("Review" + name.substr(std::string("KS_REVIEWS").size()));
    TClassField* title = TFakeDataClass::AddField(*definition.GetFields(), "TITLE");
    title->SetSize(64);
    title->SetJavaScriptName("title");
    TClassField* reviewer = TFakeDataClass::AddField(*definition.GetFields(), "REVIEWER", DT::dtFixString);
    reviewer->SetSize(32);
    reviewer->SetJavaScriptName("reviewer");
    reviewer->SetKind(TDataClassField::Kind::LookUp);
    reviewer->GetLookUp()->SetDataClass("SYS$GRANTEE");
    reviewer->GetLookUp()->SetKeyField("ID");
    TClassField* shown = TFakeDataClass::AddField(*reviewer->GetLookUp()->GetFields(), "NAME");
    shown->SetSize(64);
    shown->SetJavaScriptName("name");
    AddClass(root, name, 0, definition);
    return name;
  }

  //! A session with its engine, the script classes registered and a context, as the facade
  //! makes them.
  TSession& LogInWithContext(bool developer, const std::string& user = {}, const std::string& password = {}) {
    fDeveloperLogIn = developer;
    TSession& session = LogIn(user, password);
    session.SetPreludeStepTimeout(30000);
    session.JSEngineCreate();
    session.JSExportClasses();
    session.JSContextCreate(false);
    return session;
  }

  //! Every warning and error but those naming a part that is not built yet (a class without a
  //! script name is warned of, kind 1).
  std::vector<std::string> Problems() const {
    std::vector<std::string> texts;
    for (const auto& [kind, text] : fReports)
      if (kind > 0 && text.find("not built yet") == std::string::npos) texts.push_back(text);
    return texts;
  }

  //! The outcome of importing the class's module in the context: the answer of probe, called
  //! with the module and the script name, or the failure.
  static std::string Import(TSession& session, const std::string& jsClass, const std::string& probe) {
    JSEval<std::string>(session, "import.js", "globalThis.__probe = 'pending';\nimport('class:" + jsClass +
                                                 "').then((m) => { globalThis.__probe = (" + probe + ")(m, '" +
                                                 jsClass +
                                                 "'); }).catch((e) => { globalThis.__probe = 'failed: ' + e; });\n''");
    for (int i = 0; i < 400 && JSEval<std::string>(session, "probe.js", "globalThis.__probe") == "pending"; ++i)
      session.JSContextProcessMessages(false);
    return JSEval<std::string>(session, "probe.js", "String(globalThis.__probe)");
  }

  std::vector<std::pair<int32_t, std::string>> fReports;
};

TEST_F(ScriptClassesNode, EverySystemClassHasAScriptNameThatItsDefinitionCarriesToo) {
  TSession& root = LogIn();
  // The names the client's own code and scripts name.
  const std::vector<std::pair<std::string, std::string>> named = {
      {"SYS$APP", "App"},   {"SYS$CLASS", "DataClass"}, {"SYS$GRANTEE", "Grantee"}, {"SYS$LOCAL", "Localization"},
      {"SYS$ICON", "Icon"}, {"SYS$CERT", "Certificate"}, {"SYS$VERSION", "DocumentVersion"}};
  for (const auto& [name, js] : named) {
    TRef<IDataClass> dataClass = ClassNamed(root, name);
    ASSERT_TRUE(dataClass) << name;
    EXPECT_EQ(dataClass->GetJSName(), js) << name;
  }
  TRef<IDataClasses> classes = root.GetDataClasses();
  std::set<std::string> seen;
  int32_t system = 0;
  for (int32_t i = 0; i < classes->Count(); ++i) {
    TRef<IDataClass> dataClass = classes->Get(i);
    if (!dataClass->IsSystemClass()) continue;
    SCOPED_TRACE(dataClass->GetName());
    ++system;
    const std::string js = dataClass->GetJSName();
    EXPECT_TRUE(JSIsBindingName(js)) << js;
    EXPECT_TRUE(seen.insert(js).second) << js << " names two classes";
    ASSERT_TRUE(dataClass->GetDefinition());
    EXPECT_EQ(dataClass->GetDefinition()->GetJavaScriptName(), js);
  }
  EXPECT_EQ(system, 14);
}

TEST_F(ScriptClassesNode, AContextImportsAndInitializesEverySystemClassAndADerivedClassImports) {
  TSession& session = LogInWithContext(false);
  ASSERT_TRUE(session.JSContextCreated());
  EXPECT_EQ(Problems(), std::vector<std::string>{});

  TRef<IDataClasses> classes = session.GetDataClasses();
  for (int32_t i = 0; i < classes->Count(); ++i) {
    TRef<IDataClass> dataClass = classes->Get(i);
    if (!dataClass->IsSystemClass()) continue;
    const std::string js = dataClass->GetJSName();
    SCOPED_TRACE(js);
    // Defined by step 10 with its list class, the system variant that step 13 initialized.
    EXPECT_EQ(JSEval<std::string>(session, "probe.js", "[typeof globalThis." + js + ", typeof globalThis." + js +
                                                          "s, typeof " + js + ".__initialize, " + js +
                                                          ".dataClass.classDatabaseName].join()"),
              "function,function,function," + dataClass->GetName());
  }
  // The classes below SYS$DATA have it as their base and root.
  EXPECT_EQ(JSEval<std::string>(session, "probe.js",
                                        "[Object.getPrototypeOf(App) === __App, "
                                        "Object.getPrototypeOf(Viewer) === SystemRecord, "
                                        "Viewer.baseClass === SystemRecord, "
                                        "Viewer.rootClass === SystemRecord, "
                                        "SystemRecord.rootClass === SystemRecord].join()"),
            "true,true,true,true,true");

  // A class root adds through the session gets a module below SYS$DATA that looks a grantee up.
  fReports.clear();
  const std::string name = AddDerivedClass(session);
  TRef<IDataClass> added = ClassNamed(session, name);
  ASSERT_TRUE(added);
  const std::string js = added->GetJSName();
  EXPECT_EQ(Import(session, js,
                   "(m, n) => [typeof m[n], typeof m[n + 's'], Object.getPrototypeOf(m[n]) === SystemRecord, "
                   "m[n].rootClass === SystemRecord, m[n].dataClass.classDatabaseName, "
                   // The field accessors; a field descriptor itself needs the script API's fields.
                   "['title', 'reviewer'].map((f) => typeof Object.getOwnPropertyDescriptor(m[n].prototype, f).set), "
                   // The lookup of a grantee has the grantee's lookup-field class.
                   "Object.getOwnPropertyDescriptor(m[n + '__Class'].prototype, 'reviewer').get.toString()"
                   ".includes('new Grantee__LookupField(')].join()"),
            "function,function,true,true," + name + ",function,function,true");
  EXPECT_EQ(Problems(), std::vector<std::string>{});
}

TEST_F(ScriptClassesNode, APlainUsersContextImportsAndInitializesEverySystemClassOfAFreshNode) {
  const std::string name = Unique("ks-script-user");
  AddUser(LogIn(), name, "script secret");
  TSession& session = LogInWithContext(false, name, "script secret");
  ASSERT_TRUE(session.JSContextCreated());
  EXPECT_EQ(Problems(), std::vector<std::string>{});
  // The classes a plain user's list holds with no grant of his own, the versions' among them.
  TRef<IDataClasses> classes = session.GetDataClasses();
  for (const char* className : {"SYS$CLASS", "SYS$DATA", "SYS$GRANTEE", "SYS$VERSION"}) {
    SCOPED_TRACE(className);
    TRef<IDataClass> dataClass = classes->GetByName(className);
    ASSERT_TRUE(dataClass);
    const std::string js = dataClass->GetJSName();
    EXPECT_EQ(JSEval<std::string>(session, "probe.js", "[typeof globalThis." + js + ", typeof globalThis." + js +
                                                          "s, " + js + ".dataClass.classDatabaseName].join()"),
              "function,function," + std::string(className));
  }
  EXPECT_EQ(JSEval<std::string>(session, "probe.js", "String(DocumentVersion.rootClass === SystemRecord)"), "true");
}

TEST_F(ScriptClassesNode, InDeveloperModeTheDeclarationsOfTheSystemAndADerivedClassPassTheTypeChecker) {
  const std::string name = AddDerivedClass(LogIn());
  TSession& session = LogInWithContext(true);
  ASSERT_TRUE(session.IsDeveloperMode());
  ASSERT_TRUE(session.JSContextCreated());
  EXPECT_EQ(Problems(), std::vector<std::string>{});
  const std::string path = session.CacheRootDir() + "@types/kestrova/types.d.ts";
  const std::string text = FileText(path);
  for (const std::string& module : std::vector<std::string>{"SystemRecord", "App", "Grantee", "OCRTemplate",
                                                            ClassNamed(session, name)->GetJSName()})
    EXPECT_NE(text.find("declare module \"class:" + module + "\""), std::string::npos) << module;
  // The script API's own classes and members are declared with their texts, so the checker sees them.
  for (const char* declaration : {"class Session", "constructor( system: string, user: string, password: string )",
                                  "readonly isValid: boolean", "class SessionContext", "constructor(session: Session)",
                                  "close(): void", "static openAI(model: string, messages: any[]): any"})
    EXPECT_NE(text.find(declaration), std::string::npos) << declaration;
  const std::string tsc = KS_TSC;
  if (!fs::exists(tsc)) GTEST_SKIP() << "the type checker is not installed: " << tsc;
  const std::string out = fRoot.Path() + "/tsc.txt";
  const std::string command = "node '" + tsc + "' --noEmit --strict '" + path + "' > '" + out + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << FileText(out).substr(0, 4000);
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_scriptclasses"); }
