// Client.Navigation.Node.test.cpp - the navigation tree against a real node (kestrova.server in a
// private root, on the embedded SQLite or, with --driver=postgres, on a throwaway PostgreSQL
// cluster): root stores applications as "SYS$APP" documents with their "index.mjs", a tree built
// from the node's applications holds them under their stored parents (missing parents and cycles
// under "Orphans", which a plain user never sees), a double-clicked application is imported and
// run once however often it is clicked during the launch and enters the recent applications,
// stored labels and descriptions that look like code stay data, a failed launch is reported, a
// class name that is no script identifier refuses the launch, and a module import takes an
// application of the built tree without a read request.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Client.Application.Navigation.h"
#include "Client.Application.h"
#include "Client.Session.Context.h"
#include "ClientNode.h"
#include "ClientNodeFixture.h"
#include "Common.Condition.h"
#include "Common.FileTransfer.h"
#include "Common.JS.h"
#include "Common.MainThread.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Variants.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

const char* const kRecentApps = "System.Dashboard.recentApps";
//! A context makes the root of its login the working directory; the definition files lie in this one.
const std::filesystem::path kStartDir = std::filesystem::current_path();

//! Counts the record reads a connection sends.
class TReadCounter : public TInterfacedObject, public ISessionDiagnostics {
public:
  std::atomic<int> Reads{0};
  void MessageSent(TStream*, const std::string& name, const std::string&) override {
    if (name.find("/record/read") != std::string::npos) ++Reads;
  }
  void MessageReceived(TStream*, const std::string&, const std::string&) override {}
};

//! The desktop host's session interface, counting the main view's locks.
class TMainViewHost : public TInterfacedObject, public IUISessionEvents {
public:
  int Locks = 0, Unlocks = 0;
  uint64_t HWND() override { return 0; }
  std::vector<uint64_t> Sessions() override { return {}; }
  void SendMessage(uint64_t, const std::string&) override {}
  void LockUI() override {}
  void UnlockUI() override {}
  void NavigationLockUI() override {}
  void NavigationUnlockUI() override {}
  void MainViewLockUI() override { ++Locks; }
  void MainViewUnlockUI() override { ++Unlocks; }
  void NavigationVisible(bool) override {}
  void ToolbarVisible(bool) override {}
  void MainMenuVisible(bool) override {}
  void MessagesVisible(bool) override {}
  void StatusBar(bool, const std::string&) override {}
};

class NavigationNodeTest : public ClientNodeTest {
protected:
  void SetUp() override {
    std::filesystem::current_path(kStartDir);
    ClientNodeTest::SetUp();
    TKestrovaJS::_safeMode = false;
    fSessionErrors = [this](TErrorData& e) {
      fErrors.push_back(std::to_string(e._kind) + ": " + (e._error ? Utf16ToUtf8(e._error) : std::string()));
    };
  }

  //! Root stores an application record under that id, with "index.mjs" unless the source is
  //! empty, and the fields.
  static void Store(TSession& root, const std::string& id, const std::string& name, const std::string& source,
                    const std::vector<std::pair<std::string, Variant>>& fields) {
    NameAppClass(root);
    TRef<TFileTransfer> transfer = MakeRef<TFileTransfer>();
    if (!source.empty()) {
      TFileTransferItem* item = transfer->AddFile(NewGuid(), "index.mjs", GetHashString(source), "", NowUTC(), 0, "",
                                                  static_cast<uint32_t>(source.size()), 1, "insert", "",
                                                  TDocumentFileFlags(), "", "");
      item->fData = Base64Encode(source, 0);
    }
    TRef<TParameters> attributes = MakeRef<TParameters>();
    attributes->Add("NAME", Variant(name));
    attributes->Add("LABEL", Variant(name + " label"));
    for (const auto& [field, value] : fields) attributes->Add(field, value);
    root.DocumentAdd(nullptr, root.GetApplicationDataClass(), id, TRef<IParameters>(attributes.get()),
                     TRef<IFileTransfer>(transfer.get()), true, nullptr);
  }
  static Variant Text(const std::string& value) { return Variant(value); }

  //! Engine, classes and context, as the runner makes them.
  static void StartScripts(TSession& session) {
    session.SetPreludeStepTimeout(20000);
    session.SetAppInstanceTimeout(20000);
    session.JSEngineCreate();
    session.JSExportClasses();
    session.JSContextCreate(false);
  }
  //! Pumps the context and the main thread's queue until the script condition holds.
  static bool PumpUntil(TSession& session, const std::string& condition, int rounds = 600) {
    for (int i = 0; i < rounds; ++i) {
      if (JSEval<std::string>(session, "t.js", "String(Boolean(" + condition + "))") == "true") return true;
      session.JSContextProcessMessages(false);
      CheckSynchronize();
    }
    return false;
  }
  //! The session's tree rebuilt from the node's applications (those the condition selects).
  static TUINavigation& Tree(TSession& session, const std::string& onlyName = {}) {
    TRef<TApplications> list = MakeRef<TApplications>(&session, nullptr, false);
    if (!onlyName.empty()) list->GetCondition()->Where("NAME", coEqual, Variant(onlyName), false);
    list->Open();
    TUINavigation& navigation = *TUINavigation::Of(session.GetUIManager());
    navigation.Source(list.get());
    return navigation;
  }
  //! The identifier of the node's top-level applications' parent: a fresh top-level one.
  std::string Top(TSession& root) {
    const std::string id = NewGuid();
    Store(root, id, Unique("NavTop") + ".Folder", "", {{"TYP", Text("C")}});
    return id;
  }

  void TearDown() override {
    ClientNodeTest::TearDown();
    std::filesystem::current_path(kStartDir);
  }

  std::vector<std::string> fErrors;
};

TEST_F(NavigationNodeTest, TheTreeHoldsStoredApplicationsUnderTheirParentsAndAPlainUserSeesNoOrphans) {
  TSession& root = LogIn();
  const std::string top = Top(root);
  const std::string prefix = Unique("NavTree");
  const std::string folder = NewGuid(), child = NewGuid(), one = NewGuid(), two = NewGuid(), self = NewGuid();
  Store(root, folder, prefix + ".Folder", "", {{"TYP", Text("C")}, {"PARENT", Text(top)}});
  Store(root, child, prefix + ".Child", "export class Child extends App {}\n", {{"PARENT", Text(folder)}});
  // The node keeps a parent to an existing application: a cycle comes from edits.
  Store(root, one, prefix + ".One", "", {});
  Store(root, two, prefix + ".Two", "", {{"PARENT", Text(one)}});
  Store(root, self, prefix + ".Self", "", {});
  root.RecordEdit(nullptr, root.GetApplicationDataClass(), one, Values({{"PARENT", Text(two)}}), true, nullptr);
  root.RecordEdit(nullptr, root.GetApplicationDataClass(), self, Values({{"PARENT", Text(self)}}), true, nullptr);

  const std::string user = Unique("navuser");
  AddUser(root, user, "Nav-pw-1");
  const struct {
    bool Root;
  } who[] = {{true}, {false}};
  for (const auto& w : who) {
    SCOPED_TRACE(w.Root ? "root" : "plain user");
    TSession& session = w.Root ? LogIn() : LogIn(user, "Nav-pw-1");
    TUINavigation& navigation = Tree(session);
    TUINavigationNode* tree = navigation.Root();
    TUINavigationNode* childNode = navigation.FindApp(prefix + ".Child");
    ASSERT_NE(childNode, nullptr);
    ASSERT_NE(childNode->Parent(), nullptr);
    ASSERT_NE(childNode->Parent()->App(), nullptr);
    EXPECT_EQ(childNode->Parent()->App()->GetID(), folder);
    EXPECT_TRUE(childNode->IsChildOf(prefix + ".Folder"));
    // Every top-level application maps to the root: the folder hangs right below it.
    ASSERT_NE(navigation.FindApp(prefix + ".Folder"), nullptr);
    EXPECT_EQ(navigation.FindApp(prefix + ".Folder")->Parent(), tree);
    bool orphansShown = false;
    for (int32_t i = 0; i < tree->Nodes()->Count(); ++i) orphansShown |= tree->Nodes()->Get(i)->Text() == "Orphans";
    EXPECT_EQ(orphansShown, w.Root);
    for (const std::string& name : {prefix + ".One", prefix + ".Two", prefix + ".Self"}) {
      TUINavigationNode* node = navigation.FindApp(name);
      if (!w.Root) {
        EXPECT_EQ(node, nullptr) << name;
        continue;
      }
      ASSERT_NE(node, nullptr) << name;
      EXPECT_EQ(node->Parent()->Text(), "Orphans") << name;
      EXPECT_EQ(node->Parent()->Parent(), tree) << name;
    }
  }
}

TEST_F(NavigationNodeTest, ADoubleClickedApplicationRunsOnceAndEntersTheRecentApplications) {
  TSession& root = LogIn();
  const std::string top = Top(root);
  const std::string name = Unique("NavRun") + ".Launched";
  Store(root, NewGuid(), name,
        "globalThis.__launchedImported = (globalThis.__launchedImported || 0) + 1;\n"
        "export class Launched extends App {\n  async run() {\n    globalThis.__runs = (globalThis.__runs || 0) + 1;\n"
        "    await new Promise((resolve) => { globalThis.__release = resolve; });\n  }\n}\n",
        {{"TYP", Text("A")}, {"PARENT", Text(top)}});
  const std::string user = Unique("navrunner");
  AddUser(root, user, "Nav-pw-2");
  TSession& session = LogIn(user, "Nav-pw-2");
  StartScripts(session);
  TRef<TMainViewHost> host = MakeRef<TMainViewHost>();
  session.GetUIManager()->Sync(TRef<IUISessionEvents>(host.get()));
  session.GetLocalSettings()->SetValue(kRecentApps, Variant(std::string("Old.A#_#" + name + "#_#Old.B")));
  TUINavigationNode* node = Tree(session).FindApp(name);
  ASSERT_NE(node, nullptr);
  // A second double click while the launch runs (its run awaits the test) does nothing.
  node->DblClick();
  ASSERT_TRUE(PumpUntil(session, "globalThis.__runs === 1"));
  EXPECT_TRUE(node->RunningApp());
  node->DblClick();
  for (int i = 0; i < 50; ++i) session.JSContextProcessMessages(false);
  EXPECT_EQ(JSEval<std::string>(session, "t.js", "String(globalThis.__runs)"), "1");
  EXPECT_EQ(JSEval<std::string>(session, "t.js", "String(globalThis.__launchedImported)"), "1");
  // The launcher's lock reached the main view and was undone.
  EXPECT_EQ(host->Locks, 1);
  EXPECT_EQ(host->Unlocks, 1);
  // The end of the run ends the launch: the flag is cleared and the name comes first.
  JSEval<void>(session, "t.js", "globalThis.__release()");
  for (int i = 0; i < 600 && node->RunningApp(); ++i) {
    session.JSContextProcessMessages(false);
    CheckSynchronize();
  }
  EXPECT_FALSE(node->RunningApp());
  EXPECT_EQ(V2Str(session.GetLocalSettings()->ValueDefault(kRecentApps, Variant(std::string()))),
            name + "#_#Old.A#_#Old.B");
  // Once it has ended the next double click launches again.
  node->DblClick();
  ASSERT_TRUE(PumpUntil(session, "globalThis.__runs === 2"));
  JSEval<void>(session, "t.js", "globalThis.__release()");
  EXPECT_EQ(fErrors, std::vector<std::string>{});
}

TEST_F(NavigationNodeTest, StoredTextsThatLookLikeCodeStayDataAndABadClassNameIsRefusedAndReported) {
  TSession& root = LogIn();
  const std::string top = Top(root);
  const std::string label = "\", __x: globalThis.__trap(), __y: \"` ${globalThis.__trap()} \\ \n\xE2\x80\xA8 end";
  const std::string description = "\"); globalThis.__trap(); (\"";
  const std::string name = Unique("NavData") + ".Quoted";
  Store(root, NewGuid(), name, "export class Quoted extends App {\n  async run() { globalThis.__quotedRan = 1; }\n}\n",
        {{"TYP", Text("A")}, {"PARENT", Text(top)}, {"LABEL", Text(label)}, {"DESCRIPTION", Text(description)}});
  const std::string failing = Unique("NavFail") + ".Failing";
  Store(root, NewGuid(), failing,
        "export class Failing extends App {\n  async run() { await null; throw new Error('failed on purpose'); }\n}\n",
        {{"TYP", Text("A")}, {"PARENT", Text(top)}});
  const std::string bad = Unique("NavBad") + ".Not-An-Identifier";
  Store(root, NewGuid(), bad, "export const x = 1;\n", {{"TYP", Text("A")}, {"PARENT", Text(top)}});

  TSession& session = LogIn();
  StartScripts(session);
  JSEval<void>(session, "t.js", "globalThis.__trapped = 0; globalThis.__trap = () => { globalThis.__trapped++; }");
  TUINavigation& navigation = Tree(session);
  TUINavigationNode* quoted = navigation.FindApp(name);
  ASSERT_NE(quoted, nullptr);
  EXPECT_EQ(quoted->Text(), label);
  quoted->DblClick();
  ASSERT_TRUE(PumpUntil(session, "globalThis.__quotedRan === 1"));
  EXPECT_EQ(JSEval<std::string>(session, "t.js", "String(__trapped)"), "0");
  EXPECT_EQ(JSEval<std::string>(session, "t.js",
                                "String(App.__descs.findLast(d => d.__name === " + JSQuotedString(name) +
                                    ")?.__label === " + JSQuotedString(label) + ")"),
            "true");
  EXPECT_EQ(JSEval<std::string>(session, "t.js",
                                "String(App.__descs.findLast(d => d.__name === " + JSQuotedString(name) +
                                    ")?.__desc === " + JSQuotedString(description) + ")"),
            "true");

  // A launch that fails ends the launch too, and is reported naming the application.
  TUINavigationNode* failed = navigation.FindApp(failing);
  ASSERT_NE(failed, nullptr);
  failed->DblClick();
  for (int i = 0; i < 600 && failed->RunningApp(); ++i) {
    session.JSContextProcessMessages(false);
    CheckSynchronize();
  }
  EXPECT_FALSE(failed->RunningApp());
  // (A failure within the launcher's first turn is also reported by the runtime as a rejection
  // nobody had handled yet: the launch's own report is the one naming the application.)
  ASSERT_FALSE(fErrors.empty());
  EXPECT_EQ(fErrors.back().rfind("2: Application " + failing + " could not be run", 0), 0u) << fErrors.back();
  EXPECT_NE(fErrors.back().find("failed on purpose"), std::string::npos) << fErrors.back();

  TUINavigationNode* refused = navigation.FindApp(bad);
  ASSERT_NE(refused, nullptr);
  try {
    refused->DblClick();
    ADD_FAILURE() << "launched";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
  }
  EXPECT_FALSE(refused->RunningApp());
}

TEST_F(NavigationNodeTest, AModuleImportTakesAnApplicationOfTheBuiltTreeWithoutAReadRequest) {
  TSession& root = LogIn();
  const std::string top = Top(root);
  const std::string inTree = Unique("NavTree") + ".Held";
  const std::string outside = Unique("NavOut") + ".Other";
  Store(root, NewGuid(), inTree, "globalThis.__held = 1;\nexport class Held extends App {}\n",
        {{"TYP", Text("A")}, {"PARENT", Text(top)}});
  Store(root, NewGuid(), outside, "globalThis.__other = 1;\nexport class Other extends App {}\n",
        {{"TYP", Text("A")}, {"PARENT", Text(top)}});

  TRef<TClientSession> connection;
  TSession& session = LogIn({}, {}, &connection);
  StartScripts(session);
  // The tree holds the one application only.
  TUINavigation& navigation = Tree(session, inTree);
  ASSERT_NE(navigation.FindApp(inTree), nullptr);
  ASSERT_EQ(navigation.FindApp(outside), nullptr);
  TRef<TReadCounter> counter = MakeRef<TReadCounter>();
  connection->SetDiagnostics(TRef<ISessionDiagnostics>(counter.get()));
  JSEval<void>(session, session.AppsRootDir() + "t.js",
               "import(" + JSQuotedString("kestrova:" + inTree) +
                   ").then(() => {}, (e) => { globalThis.__why = String(e?.message); })");
  ASSERT_TRUE(PumpUntil(session, "globalThis.__held === 1"))
      << JSEval<std::string>(session, "t.js", "String(globalThis.__why)") << ::testing::PrintToString(fErrors);
  EXPECT_EQ(counter->Reads.load(), 0);
  EXPECT_EQ(session.ApplicationCache(inTree).Application.get(), navigation.FindApp(inTree)->App());
  JSEval<void>(session, session.AppsRootDir() + "t.js",
               "import(" + JSQuotedString("kestrova:" + outside) + ").then(() => {}, () => {})");
  ASSERT_TRUE(PumpUntil(session, "globalThis.__other === 1"));
  EXPECT_GE(counter->Reads.load(), 1);
  connection->SetDiagnostics(TRef<ISessionDiagnostics>());
}

// Scripts search the tree of stored applications by name, application, class and comparer, fire
// and store handlers, and move an application under another node: the move is saved (a second
// session reads it) unless someone edits the record, and the application leaves its old node.
TEST_F(NavigationNodeTest, ScriptsSearchTheStoredTreeAndMoveApplicationsThatASecondSessionReadsBack) {
  TSession& root = LogIn();
  const std::string top = Top(root);
  const std::string prefix = Unique("NavScript");
  const std::string rootApp = prefix + ".Root", a = prefix + ".A", b = prefix + ".B", mover = prefix + ".Mover",
                    edited = prefix + ".Edited";
  const std::string rootID = NewGuid(), aID = NewGuid(), bID = NewGuid(), moverID = NewGuid(), editedID = NewGuid();
  Store(root, rootID, rootApp, "", {{"TYP", Text("C")}, {"PARENT", Text(top)}});
  Store(root, aID, a, "", {{"TYP", Text("C")}, {"PARENT", Text(rootID)}});
  Store(root, bID, b, "", {{"TYP", Text("C")}, {"PARENT", Text(rootID)}});
  Store(root, moverID, mover, "", {{"PARENT", Text(bID)}});
  Store(root, editedID, edited, "", {{"PARENT", Text(bID)}});

  TSession& session = LogIn();
  StartScripts(session);
  TUINavigation& navigation = Tree(session);
  TUINavigationNode* rootNode = navigation.FindApp(rootApp);
  ASSERT_NE(rootNode, nullptr);
  std::string children;
  for (int32_t i = 0; i < rootNode->Nodes()->Count(); ++i)
    children += (i ? "," : "") + rootNode->Nodes()->Get(i)->App()->GetName();
  const auto run = [&](const std::string& code) {
    return JSEval<std::string>(session, session.AppsRootDir() + "nav.js",
                               "(() => { const n = UI.navigation; const R = " + JSQuotedString(rootApp) +
                                   ", A = " + JSQuotedString(a) + ", B = " + JSQuotedString(b) +
                                   ", M = " + JSQuotedString(mover) + ", E = " + JSQuotedString(edited) + ";\n" +
                                   code + "\n})()");
  };
  // One node, whichever way it is asked for; the children in order, nothing past them.
  EXPECT_EQ(run("const byName = n.find(R); class K {}; K.__desc = { __name: R };"
                "const l = byName.nodes;"
                "return JSON.stringify([byName === n.find(byName.app), byName === n.find(K),"
                "  byName === n.find(x => x.app !== undefined && x.app.name === R), byName === n.root.find(R),"
                "  n.findAll('no such application').length, n.findAll(byName.app).length,"
                "  [...Array(l.length).keys()].map(i => l[i].app.name).join(), String(l[l.length]), String(l[-1])]);"),
            "[true,true,true,true,0,1," + JSQuotedString(children) + ",\"undefined\",\"undefined\"]");
  const std::string findFirst = "ui.navigation.find( appOrClassOrComparer ) called with incorect parameter. ";
  const std::string findLast = " must be text, application class, application object or comparer function.";
  EXPECT_EQ(run("try { n.find(5); return 'found'; } catch (e) { return e.message; }"),
            findFirst + "\"appOrClassOrComparer\"" + findLast);
  EXPECT_EQ(run("class K {}; K.__desc = { __name: '' }; try { n.find(K); return 'found'; } catch (e) { return e.message; }"),
            findFirst + "\"appNameOrClassOrComparer\"" + findLast);
  EXPECT_EQ(run("try { n.find(A).isChildOf(() => 1); return 'answered'; } catch (e) { return e.message; }"),
            "node.isChildOf( appNameOrClass ) called with incorect parameter. \"appNameOrClass\" must be text, "
            "application class or application object.");
  EXPECT_EQ(run("let hits = 0; const x = n.find(A); x.click(() => { hits++; }); x.click(); const before = x.click(null);"
                "x.click(); x.stateIcon = 'nope'; return [hits, typeof before, JSON.stringify(x.stateIcon),"
                "  n.find(A).isChildOf(R), n.find(M).isChildOf(B)].join();"),
            "1,function,\"\",true,true");

  // The mover goes under A: saved, and gone from B. The edited record moves in the tree, unsaved.
  TApplication* editing = navigation.FindApp(edited)->App();
  ASSERT_NE(editing, nullptr);
  editing->Edit();
  EXPECT_EQ(run("const to = n.find(A).nodes; const moved = to.add(n.find(M).app); const kept = to.add(n.find(E).app);"
                "return [moved.parent.app.name === A, n.findAll(M).length, kept.parent.app.name === A,"
                "  n.findAll(E).length, n.find(B).nodes.length].join();"),
            "true,1,true,1,0");
  EXPECT_EQ(V2Str(editing->GetValueByName("PARENT")), aID);
  EXPECT_TRUE(editing->IsEditing());
  TSession& second = LogIn();
  TRef<TApplications> stored = MakeRef<TApplications>(&second, nullptr, false);
  stored->GetCondition()->Where("NAME", coEqual, Variant(mover), false);
  stored->Open();
  ASSERT_EQ(stored->Count(), 1);
  EXPECT_EQ(V2Str(stored->GetApp(0)->GetValueByName("PARENT")), aID);
  TRef<TApplications> untouched = MakeRef<TApplications>(&second, nullptr, false);
  untouched->GetCondition()->Where("NAME", coEqual, Variant(edited), false);
  untouched->Open();
  ASSERT_EQ(untouched->Count(), 1);
  EXPECT_EQ(V2Str(untouched->GetApp(0)->GetValueByName("PARENT")), bID);
  editing->Cancel();
  EXPECT_EQ(fErrors, std::vector<std::string>{});
}

// A script hands the tree a list a query read: the tree is built by "PARENT" over the stored
// records, the root keeps its application, and an application already under a node stays once.
TEST_F(NavigationNodeTest, AScriptBuildsTheTreeFromAQueryKeepsTheRootsApplicationAndAddsAnApplicationOnce) {
  TSession& root = LogIn();
  const std::string top = Top(root);
  const std::string prefix = Unique("NavSource");
  const std::string a = prefix + ".A", b = prefix + ".B", child = prefix + ".Child";
  const std::string aID = NewGuid(), bID = NewGuid(), childID = NewGuid();
  Store(root, aID, a, "", {{"TYP", Text("C")}, {"PARENT", Text(top)}});
  Store(root, bID, b, "", {{"TYP", Text("C")}, {"PARENT", Text(aID)}});
  Store(root, childID, child, "", {{"PARENT", Text(bID)}});

  TSession& session = LogIn();
  StartScripts(session);
  const auto run = [&](const std::string& code) {
    return JSEval<std::string>(session, session.AppsRootDir() + "nav.js",
                               "(() => { const n = UI.navigation; const A = " + JSQuotedString(a) +
                                   ", B = " + JSQuotedString(b) + ", C = " + JSQuotedString(child) + ";\n" + code +
                                   "\n})()");
  };
  EXPECT_EQ(run("n.source = App.where('NAME', WhereOperator.NotEqual, '').select();"
                "return [n.find(B).parent.app.name === A, n.find(C).parent.app.name === B,"
                "  n.find(C).isChildOf(A), n.root.app !== undefined, n.find(B).expanded].join();"),
            "true,true,true,true,false");
  EXPECT_EQ(run("try { n.root.app = n.find(A).app; return 'changed'; } catch (e) { return e.message; }"),
            "Cannot change the Root Application!");
  // The child already under B: its first node goes before the new one, and its record keeps B.
  EXPECT_EQ(run("const l = n.find(B).nodes; const before = l.length; const again = l.add(n.find(C).app);"
                "return [l.length === before, n.findAll(C).length, again.parent.app.name === B].join();"),
            "true,1,true");
  EXPECT_EQ(run("const t = n.find(A).nodes.add('Plain'); return [t.text, String(t.app), t.parent.app.name === A].join();"),
            "Plain,undefined,true");
  EXPECT_EQ(fErrors, std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_navigation"); }
