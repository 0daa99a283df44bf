// Client.UI.Navigation.test.cpp - the navigation tree in a real context over the real runtime,
// with the recording host attached or not: the rebuild from an application list (missing parents
// and PARENT cycles under "Orphans", shown to administrators only; the host told once the tree is
// whole), the root and its failure, the development environment's single source, what a node
// announces, the lists' refusal of cycles, the launcher scripts byte for byte and with hostile
// values, and the script classes "UINavigation", "UINavigationNode" and "UINavigationNodes".
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Client.Application.Navigation.h"
#include "Client.Application.h"
#include "Client.Localization.h"
#include "Common.JS.h"
#include "DocumentFilesTestSupport.h"
#include "UIHostTestSupport.h"

namespace kestrova::test {
namespace {

//! One application row: identifier, name, parent identifier (empty: none), type, label.
struct TAppRow {
  TAppRow(std::string id, std::string name, std::string parent = {}, std::string type = "A", std::string label = {},
          int32_t flags = 0)
      : ID(std::move(id)), Name(std::move(name)), Parent(std::move(parent)), Type(std::move(type)),
        Label(std::move(label)), Flags(flags) {}
  std::string ID, Name, Parent, Type, Label;
  int32_t Flags;
};

//! The address a recorded argument holds.
int64_t Address(const Variant& recorded) { return V2Int64(recorded, 0); }

//! The tree below a node as text: "label(child,child)", a node without children as its label.
std::string Shape(TUINavigationNode* node) {
  std::string text = node->Text();
  TUINavigationNodes* nodes = node->NodesIfAny();
  if (!nodes || nodes->Count() == 0) return text;
  text += "(";
  for (int32_t i = 0; i < nodes->Count(); ++i) text += (i ? "," : "") + Shape(nodes->Get(i));
  return text + ")";
}

//! The nodes below a node.
size_t Below(TUINavigationNode* node) {
  size_t count = 0;
  if (TUINavigationNodes* nodes = node->NodesIfAny())
    for (int32_t i = 0; i < nodes->Count(); ++i) count += 1 + Below(nodes->Get(i));
  return count;
}

//! The file lists of the document-file tests.
struct TFileSets : DocumentFilesTest {
  using DocumentFilesTest::FileSet;
};

//! The recording host that also notes, at each NodeAdded, how many nodes the tree then holds.
class TTreeWatchingHost : public TRecordingUIHost {
public:
  std::function<size_t()> TreeSize;
  std::vector<size_t> SizesAtAdd;
  void NodeAdded(TUINavigationNode* parent, TUINavigationNode* node, TUINavigationNodes* list) override {
    TRecordingUIHost::NodeAdded(parent, node, list);
    SizesAtAdd.push_back(TreeSize ? TreeSize() : 0);
  }
};

class NavigationTest : public UITest {
protected:
  void SetUp() override {
    UITest::SetUp();
    fApps = dynamic_cast<TFakeDataClass*>(fClasses->GetByName("SYS$APP").get());
    ASSERT_NE(fApps, nullptr);
    for (const char* f : {"LABEL", "DESCRIPTION", "TYP", "ICON", "PARENT"}) fApps->AddField(f);
    fApps->AddField("FLAGS", TDataClassField::DataType::dtInteger);
    std::filesystem::copy_file(DefinitionFile("files.fields"), Environment().ApplicationDir() + "files.fields",
                               std::filesystem::copy_options::overwrite_existing);
    fWatching = MakeRef<TTreeWatchingHost>();
    fHost = TRef<TRecordingUIHost>(fWatching.get());
    WarmUp();
  }
  //! The first application list a session loads reads its localizations: done here, so that the
  //! reads the tests answer are the tree's own.
  void WarmUp() { fSession->GetLocalizations(); }
  void TearDown() override {
    fWatching = nullptr;
    fApps = nullptr;
    UITest::TearDown();
  }

  //! Logs in again (an administrator or not), keeping the test's classes.
  void Relogin(bool administrator) {
    fSession.reset();
    LogIn(administrator);
    fSession->SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(fClasses.get()));
    WarmUp();
  }

  //! Logs in again over a fake that also serves document files and their lists.
  void ReloginServingFiles(bool developer = false) {
    fSession.reset();
    fFiles = MakeRef<TFileServingSession>();
    fFiles->SystemName = fFake->SystemName;
    fFiles->Info = fFake->Info;
    fFiles->LoggedGrantee = fFake->LoggedGrantee;
    fReading = fFiles;
    fFake = fFiles;
    fApps->Flags |= TFakeDataClass::kDocumentClass;
    fApps->Granted = TRights("c,w,d,fa,x");
    // Developer mode is for members of the developers' group.
    Accept(UserSet(kUserID, "anna"),
           developer ? std::vector<std::string>{TSessionUser::kDevelopersGroupID} : std::vector<std::string>{});
    fSession = NewSession();
    EXPECT_TRUE(fSession->Login("node.example", "anna", "pw", "kes.trova.dk", developer));
    fSession->SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(fClasses.get()));
    WarmUp();
  }

  //! An application list loaded from the rows, as the node answers a list query.
  TRef<TApplications> Apps(const std::vector<TAppRow>& rows) {
    TRef<TData> data = MakeRef<TData>();
    for (const char* f : {"ID", "NAME", "PARENT", "TYP", "LABEL", "FLAGS"}) data->GetFields()->Add(f);
    for (size_t r = 0; r < rows.size(); ++r) {
      const auto i = static_cast<int32_t>(r);
      data->SetValue(i, 0, Variant(rows[r].ID));
      data->SetValue(i, 1, Variant(rows[r].Name));
      data->SetValue(i, 2, rows[r].Parent.empty() ? Variant::Null() : Variant(rows[r].Parent));
      data->SetValue(i, 3, Variant(rows[r].Type));
      data->SetValue(i, 4, Variant(rows[r].Label.empty() ? rows[r].Name : rows[r].Label));
      data->SetValue(i, 5, Variant(rows[r].Flags));
    }
    data->SetSource("MAIN");
    TRef<TApplications> list = MakeRef<TApplications>(fSession.get(), TRef<IDataClass>(fApps), false);
    list->Load(TRef<IData>(data.get()));
    return list;
  }
  //! The node answers the next list query (the root's look-up) with these rows.
  void Answer(const std::vector<TAppRow>& rows) {
    TRef<TData> data = MakeRef<TData>();
    for (const char* f : {"ID", "NAME", "PARENT", "TYP", "LABEL"}) data->GetFields()->Add(f);
    for (size_t r = 0; r < rows.size(); ++r) {
      const auto i = static_cast<int32_t>(r);
      data->SetValue(i, 0, Variant(rows[r].ID));
      data->SetValue(i, 1, Variant(rows[r].Name));
      data->SetValue(i, 2, Variant::Null());
      data->SetValue(i, 3, Variant(rows[r].Type));
      data->SetValue(i, 4, Variant(rows[r].Label.empty() ? rows[r].Name : rows[r].Label));
    }
    data->SetSource("MAIN");
    fReading->Answers.push_back({TRef<IData>(data.get())});
  }
  TUINavigation& Navigation() { return *TUINavigation::Of(&Manager()); }
  //! The navigation host calls of the kinds named, as texts.
  std::vector<std::string> NavigationCalls(const std::set<std::string>& methods) const {
    std::vector<std::string> texts;
    for (const TUIHostCall& call : fHost->Calls)
      if (methods.count(call.Method)) texts.push_back(call.Text());
    return texts;
  }

  TFakeDataClass* fApps = nullptr;
  TRef<TTreeWatchingHost> fWatching;
  TRef<TFileServingSession> fFiles;
};

const TAppRow kRoot{"R0000000000000000000000000000001", "Root", ""};

//! A source with a proper subtree, a missing parent, a two-cycle with a child below it and an
//! application that is its own parent.
std::vector<TAppRow> MixedSource() {
  return {{"R0000000000000000000000000000001", "Root", ""},
          {"A1", "A", "R0000000000000000000000000000001"},
          {"B1", "B", "A1"},
          {"X1", "X", "Z-missing"},
          {"C1", "C", "C2"},
          {"C2", "D", "C1"},
          {"E1", "E", "C1"},
          {"S1", "S", "S1"}};
}

// ---------------------------------------------------------------------------------------------
// The rebuild

TEST_F(NavigationTest, MissingParentsAndParentCyclesLandUnderOrphansWhichOnlyAdministratorsSee) {
  const struct {
    bool Administrator;
    std::vector<TAppRow> Source;
    std::string Shape;
  } cases[] = {
      {true, MixedSource(), "Root(A(B),Orphans(X,C(E),D,S))"},
      {false, MixedSource(), "Root(A(B))"},
      // Nothing to collect: an administrator sees no empty orphans node.
      {true, {kRoot, {"A1", "A", kRoot.ID}, {"B1", "B", "A1"}}, "Root(A(B))"},
      // The cycle members' own order in the list decides nothing: each is on the cycle.
      {true, {{"C2", "D", "C1"}, {"C1", "C", "C2"}, kRoot}, "Root(Orphans(D,C))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Shape);
    Relogin(c.Administrator);
    Answer({kRoot});
    TUINavigation& navigation = Navigation();
    navigation.Source(Apps(c.Source).get());
    TUINavigationNode* root = navigation.Root();
    EXPECT_EQ(Shape(root), c.Shape);
    // Every search ends, whatever the stored links were, and finds each application once.
    for (const TAppRow& row : c.Source) {
      if (row.Parent.empty()) continue;
      const bool shown = c.Shape.find(row.Name) != std::string::npos;
      EXPECT_EQ(navigation.FindApps(row.Name).size(), shown ? 1u : 0u) << row.Name;
      if (TUINavigationNode* node = navigation.FindApp(row.Name)) {
        EXPECT_TRUE(node->IsChildOf("Root")) << row.Name;
        EXPECT_FALSE(node->IsChildOf(row.Name)) << row.Name;  // no node is its own ancestor
      }
    }
  }
  // The child of a cycle member hangs below it, under "Orphans".
  TUINavigationNode* e = Navigation().FindApp("E");
  ASSERT_EQ(e, nullptr);  // the last case has no E
  Relogin(true);
  Answer({kRoot});
  Navigation().Source(Apps(MixedSource()).get());
  e = Navigation().FindApp("E");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->IsChildOf("C"));
  EXPECT_TRUE(e->IsChildOf("Orphans"));
  EXPECT_FALSE(e->IsChildOf("D"));
}

TEST_F(NavigationTest, TheHostHearsOfTheTreeOnlyWhenItIsWholeParentsFirstThenOneSourceChanged) {
  Relogin(true);
  Attach({"navigation", "session"});
  Answer({kRoot});
  TUINavigation& navigation = Navigation();
  fWatching->TreeSize = [&] { return navigation.RootIfAny() ? Below(navigation.RootIfAny()) : 0; };
  const TRef<TApplications> source = Apps(MixedSource());
  navigation.Source(source.get());
  TUINavigationNode* root = navigation.Root();
  const size_t whole = Below(root);
  ASSERT_EQ(whole, 8u);  // A, B, Orphans, X, C, E, D, S
  ASSERT_EQ(fWatching->SizesAtAdd.size(), whole);
  for (size_t size : fWatching->SizesAtAdd) EXPECT_EQ(size, whole);
  // Each node once, with its own parent and list, after its parent; the source last.
  std::set<TUINavigationNode*> announced{root};
  size_t added = 0;
  for (size_t i = 0; i < fHost->Calls.size(); ++i) {
    const TUIHostCall& call = fHost->Calls[i];
    if (call.Method == "IUINavigationEvents.SourceChanged") {
      EXPECT_EQ(i, fHost->Calls.size() - 1) << "the source is announced last";
      EXPECT_EQ(Address(call.Args[0]), Address(TRecordingUIHost::Ptr(source.get())));
      continue;
    }
    // No node of the rebuild is told of before it is in the tree (the root got its application
    // when it was made).
    if (call.Method == "IUINavigationEvents.NodeChanged") {
      EXPECT_EQ(Address(call.Args[0]), Address(TRecordingUIHost::Ptr(root))) << call.Text();
    }
    if (call.Method != "IUINavigationEvents.NodeAdded") continue;
    ++added;
    auto* parent = reinterpret_cast<TUINavigationNode*>(static_cast<intptr_t>(Address(call.Args[0])));
    auto* node = reinterpret_cast<TUINavigationNode*>(static_cast<intptr_t>(Address(call.Args[1])));
    auto* list = reinterpret_cast<TUINavigationNodes*>(static_cast<intptr_t>(Address(call.Args[2])));
    EXPECT_TRUE(announced.count(parent)) << "a child before its parent: " << node->Text();
    EXPECT_EQ(node->Parent(), parent) << node->Text();
    EXPECT_EQ(node->Owner(), list) << node->Text();
    EXPECT_EQ(parent->NodesIfAny(), list) << node->Text();
    EXPECT_TRUE(announced.insert(node).second) << "announced twice: " << node->Text();
  }
  EXPECT_EQ(added, whole);
  EXPECT_EQ(NavigationCalls({"IUINavigationEvents.SourceChanged"}).size(), 1u);
}

TEST_F(NavigationTest, TheRootNeedsAnApplicationWithoutParentAndAFailedLookUpLeavesNone) {
  TUINavigation& navigation = Navigation();
  Answer({});
  const size_t before = fReading->Reads.size();
  try {
    navigation.Root();
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Init (root) Application is missing. Client cannot be initializaed!"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(navigation.RootIfAny(), nullptr);
  // The look-up asks for the applications without parent.
  ASSERT_EQ(fReading->Reads.size(), before + 1) ;
  EXPECT_NE(fReading->Reads.back().Condition, nullptr);
  // Once one exists the next call succeeds, and later calls keep that root.
  Answer({kRoot});
  TUINavigationNode* root = navigation.Root();
  ASSERT_NE(root, nullptr);
  ASSERT_NE(root->App(), nullptr);
  EXPECT_EQ(root->App()->GetName(), "Root");
  const size_t reads = fReading->Reads.size();
  EXPECT_EQ(navigation.Root(), root);
  EXPECT_EQ(fReading->Reads.size(), reads);
  // The root keeps its application: a plain App refuses the change.
  try {
    root->App(Apps({{"A1", "A", kRoot.ID}})->GetApp(0), false);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot change the Root Application!"), std::string::npos) << e.what();
  }
  EXPECT_EQ(root->App()->GetName(), "Root");
}

TEST_F(NavigationTest, AnIDESourceOfOneApplicationBecomesTheRootExpandedAndFocusedWithoutSourceChanged) {
  fSession->SetIsIDEMode(true);
  Attach({"navigation", "session"});
  Answer({kRoot});
  TUINavigation& navigation = Navigation();
  navigation.Source(Apps({{"W1", "Work", kRoot.ID}}).get());
  TUINavigationNode* root = navigation.Root();
  ASSERT_NE(root->App(), nullptr);
  EXPECT_EQ(root->App()->GetName(), "Work");
  // The placeholder child was replaced by the application's files (it has none here).
  EXPECT_EQ(Shape(root), "Work");
  const std::vector<std::string> calls =
      NavigationCalls({"IUINavigationEvents.NodeAdded", "IUINavigationEvents.NodeRemoved",
                       "IUINavigationEvents.ExpandNode", "IUINavigationEvents.SetFocused",
                       "IUINavigationEvents.SourceChanged"});
  const std::string r = Shown(TRecordingUIHost::Ptr(root));
  ASSERT_EQ(calls.size(), 5u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[0], "IUINavigationEvents.NodeAdded(nil, " + r + ", nil)");  // the root, in IDE mode
  EXPECT_EQ(calls[1].rfind("IUINavigationEvents.NodeAdded(" + r + ", ", 0), 0u);
  EXPECT_EQ(calls[2].rfind("IUINavigationEvents.NodeRemoved(" + r + ", ", 0), 0u);
  EXPECT_EQ(calls[3], "IUINavigationEvents.ExpandNode(" + r + ", true, true)");
  EXPECT_EQ(calls[4], "IUINavigationEvents.SetFocused(" + r + ")");
}

TEST_F(NavigationTest, AnIDEExpansionShowsTheFilesOnceAndFetchesTheFolderContentBetweenLocks) {
  ReloginServingFiles();
  fSession->SetIsIDEMode(true);
  Attach({"navigation", "session"});
  Answer({kRoot});
  TUINavigation& navigation = Navigation();
  const TRef<TApplications> source = Apps({{"W1", "Work", kRoot.ID}});
  TApplication* work = source->GetApp(0);
  // The stored files: a module, a folder, and a file without a short name.
  fFiles->Stored["ARCH-CONTENT"] = "content";
  fFiles->FileSets.push_back(TFileSets::FileSet(
      {TFileRow("index.mjs", "ARCH-INDEX"), TFileRow("lib", "", 1), TFileRow("", "ARCH-CONTENT")}));
  // What the working folder holds beside them, two of them the stored ones again.
  const std::string folder = work->FilesCacheDir();
  std::filesystem::create_directories(folder + "extra");
  std::filesystem::create_directories(folder + "lib");
  WriteBytes(folder + "loose.txt", "x");
  WriteBytes(folder + "index.mjs", "export {}");
  fHost->Calls.clear();
  navigation.Source(source.get());
  TUINavigationNode* root = navigation.Root();
  EXPECT_EQ(Shape(root), "Work(index.mjs,lib(...),extra(...),loose.txt)");
  // The content without a short name got no node; its retrieval ran while the whole window was
  // locked (whether it fetched anything is the file's own business: its copy is the folder).
  const std::vector<std::string> locks =
      NavigationCalls({"IUISessionEvents.LockUI", "IUISessionEvents.UnlockUI"});
  EXPECT_EQ(locks, (std::vector<std::string>{"IUISessionEvents.LockUI()", "IUISessionEvents.UnlockUI()"}));
  EXPECT_EQ(NavigationCalls({"IUINavigationEvents.SourceChanged"}).size(), 0u);
  // A second expansion adds nothing.
  fHost->Calls.clear();
  root->Expand(false, true);
  EXPECT_EQ(Shape(root), "Work(index.mjs,lib(...),extra(...),loose.txt)");
  EXPECT_EQ(NavigationCalls({"IUINavigationEvents.NodeAdded"}).size(), 0u);
  EXPECT_EQ(NavigationCalls({"IUISessionEvents.LockUI"}).size(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Nodes and lists

TEST_F(NavigationTest, ANodeAnnouncesOnlyRealChangesAndThePaneLockReachesTheHost) {
  Start();
  Answer({kRoot});
  TUINavigation& navigation = Navigation();
  navigation.Source(Apps({kRoot, {"A1", "A", kRoot.ID}}).get());
  Attach({"navigation", "session"});
  // Counted: the host's detach below clears the tree.
  const TRef<TUINavigationNode> a(navigation.FindApp("A"));
  ASSERT_NE(a.get(), nullptr);
  fHost->Calls.clear();
  a->Text("A");
  a->Icon(a->Icon());
  a->StateIcon(nullptr);
  a->OverlayIcon(nullptr);
  EXPECT_TRUE(fHost->Calls.empty()) << ::testing::PrintToString(fHost->Texts());
  a->Text("Renamed");
  const std::string node = Shown(TRecordingUIHost::Ptr(a.get()));
  EXPECT_EQ(fHost->Texts(), std::vector<std::string>{"IUINavigationEvents.NodeChanged(" + node + ")"});
  fHost->Calls.clear();
  Eval("UI.navigation.lock(); UI.navigation.unlock(); ''");
  EXPECT_EQ(fHost->Texts(), (std::vector<std::string>{"IUISessionEvents.NavigationLockUI()",
                                                      "IUISessionEvents.NavigationUnlockUI()"}));
  // Without a host nothing is called and nothing fails.
  Manager().DetachHost();
  fHost->Calls.clear();
  navigation.LockUI();
  a->Text("Again");
  EXPECT_TRUE(fHost->Calls.empty());
}

// What a script does to the pane and its nodes reaches the host: the pane shown and hidden (a
// visibility it already has asks nothing), the search box kept and shown or hidden, a node folded
// and unfolded with or without its children, focused, and read as focused when the host says so;
// nodes of text added, removed, appended again and deleted, and a list cleared.
TEST_F(NavigationTest, WhatAScriptDoesToThePaneAndItsNodesReachesTheHost) {
  Start();
  Answer({kRoot});
  TUINavigation& navigation = Navigation();
  navigation.Source(Apps({kRoot, {"A1", "A", kRoot.ID}, {"B1", "B", "A1"}}).get());
  Attach({"navigation", "session"});
  const TRef<TUINavigationNode> a(navigation.FindApp("A"));
  ASSERT_NE(a.get(), nullptr);
  fHost->Focused = a.get();
  const std::string n = Shown(TRecordingUIHost::Ptr(&navigation)), node = Shown(TRecordingUIHost::Ptr(a.get()));
  const std::string visible = "IUISessionEvents.NavigationVisible(";
  const struct {
    const char* Script;
    const char* Result;
    std::vector<std::string> Calls;
  } cases[] = {
      {"const v = UI.navigation; v.show(); String(v.visible)", "true", {visible + "true)"}},
      {"const v = UI.navigation; v.visible = true; String(v.visible)", "true", {}},
      {"const v = UI.navigation; v.hide(); String(v.visible)", "false", {visible + "false)"}},
      {"const v = UI.navigation; v.visible = true; v.visible = false; String(v.visible)", "false",
       {visible + "true)", visible + "false)"}},
      {"UI.navigation.searchBox = true; String(UI.navigation.searchBox)", "true",
       {"IUINavigationEvents.ShowSearchBox(" + n + ", true)"}},
      {"UI.navigation.searchBox = false; String(UI.navigation.searchBox)", "false",
       {"IUINavigationEvents.ShowSearchBox(" + n + ", false)"}},
      {"UI.navigation.find('A').collapse(); ''", "", {"IUINavigationEvents.ExpandNode(" + node + ", false, false)"}},
      {"UI.navigation.find('A').collapse(true); ''", "",
       {"IUINavigationEvents.ExpandNode(" + node + ", false, true)"}},
      {"UI.navigation.find('A').expand(true); ''", "", {"IUINavigationEvents.ExpandNode(" + node + ", true, true)"}},
      {"const x = UI.navigation.find('A'); x.focus(); [x.focused, UI.navigation.find('B').focused, x.file].join()",
       "true,false,", {"IUINavigationEvents.SetFocused(" + node + ")"}},
      // append leaves the node's owner as it is (none after its removal), so its delete then
      // removes it from nowhere; a node add made is deleted from its list.
      {"const l = UI.navigation.find('A').nodes, t = l.add('T'), before = l.length; t.remove();"
       "const removed = l.length; l.append(t); const appended = l.length; t.delete(); const kept = l.length;"
       "l.add('U').delete(); [before, removed, appended, kept, l.length].join()",
       "2,1,2,2,2", {}},
      {"const l = UI.navigation.find('A').nodes; l.clear(); [l.length, UI.navigation.findAll('B').length].join()",
       "0,0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Script);
    fHost->Calls.clear();
    EXPECT_EQ(Eval("{ " + std::string(c.Script) + " }"), c.Result);
    EXPECT_EQ(NavigationCalls({"IUISessionEvents.NavigationVisible", "IUINavigationEvents.ShowSearchBox",
                               "IUINavigationEvents.ExpandNode", "IUINavigationEvents.SetFocused"}),
              c.Calls);
  }
  EXPECT_FALSE(navigation.ShowSearchBox());
  EXPECT_EQ(a->Nodes()->Count(), 0);
}

TEST_F(NavigationTest, AListRefusesItsOwnNodeAndEveryAncestorOfIt) {
  Answer({kRoot});
  TUINavigation& navigation = Navigation();
  navigation.Source(Apps({kRoot, {"A1", "A", kRoot.ID}, {"B1", "B", "A1"}, {"C1", "C", "B1"}}).get());
  TUINavigationNode* root = navigation.Root();
  TUINavigationNode* a = navigation.FindApp("A");
  TUINavigationNode* c = navigation.FindApp("C");
  const std::string before = Shape(root);
  const struct {
    const char* What;
    std::function<void()> Insert;
  } refused[] = {
      {"root below itself", [&] { root->Nodes()->Append(root); }},
      {"A below itself", [&] { a->Nodes()->Add(a); }},
      {"root below C", [&] { c->Nodes()->Add(root); }},
      {"A below C", [&] { c->Nodes()->Append(a); }},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.What);
    try {
      r.Insert();
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("cannot be added below itself or one of its descendants"),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(Shape(root), before);
  }
  EXPECT_EQ(before, "Root(A(B(C)))");
}

// ---------------------------------------------------------------------------------------------
// The launchers

//! Lines joined as the launchers are: CR LF, but LF alone after the line at pushLine.
std::string Lines(const std::vector<std::string>& lines, size_t pushLine = SIZE_MAX) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? (i == pushLine + 1 ? "\n" : "\r\n") : "") + lines[i];
  return text;
}

//! The runner class lines of the two web launchers, with plain values filled in.
std::vector<std::string> RunnerLines(const std::string& first, const std::string& constructorIndent) {
  return {first,
          "(async ()=>{",
          "  class HelloRunner extends App {",
          constructorIndent + "constructor(args) {",
          "        super();",
          "        class Page extends PageView {",
          "            constructor(app) {",
          "               super(app);",
          "               this.appView = new FileView(this);",
          "               this.appView.align = Align.Client;",
          "               this.appView.kind = \".html\";",
          "            }",
          "        }",
          "        this.pageView = new Page(this);",
          "    }",
          "    run(url) {",
          "        this.pageView.appView.source = url;",
          "    }",
          "  }",
          "  App.__descs.push({ __dir: \"\", __path: \"\", __class: \"HelloRunner\", __id: \"ID-1\", __name: "
          "\"HelloRunner\", __label: \"Hello app\", __desc: \"Says hello\", __time: new Date() });"};
}

TNavigationLaunch PlainLaunch(TNavigationLaunch::TKind kind) {
  TNavigationLaunch launch;
  launch.Kind = kind;
  launch.AppClass = "Hello";
  launch.App = "Test.Hello";
  launch.Label = "Hello app";
  launch.Description = "Says hello";
  launch.ID = "ID-1";
  launch.Url = "/web/Hello";
  launch.LastWrite = "2025-03-04T05:06:07.000Z";
  return launch;
}

TEST_F(NavigationTest, EachLauncherIsTheFixedScriptByteForByteForPlainValues) {
  const std::vector<std::string> reload = {
      "  let desc = App.__descs.findLast(d => d.__name == \"Test.Hello\");",
      "  if(desc && desc.__time < new Date(\"2025-03-04T05:06:07.000Z\"))",
      "     unrequire(\"kestrova:Test.Hello\");"};
  const auto defaultLauncher = [&](bool withReload, bool singleInstance) {
    std::vector<std::string> lines = {"//default Node.DblClick handler implementation", "(async ()=>{"};
    if (withReload) {
      lines.insert(lines.end(), reload.begin(), reload.end());
      lines[3] += " ";  // the default launcher's reload test ends with a blank
    }
    for (const char* l : {"  const {Hello} = await import(\"kestrova:Test.Hello\");", "  if( !Hello ) {",
                          "    ui.messages.addWarning(\"Cannot start app Test.Hello. Hello class does not exist in "
                          "app:Test.Hello\");",
                          "    return;", "  }"})
      lines.emplace_back(l);
    if (singleInstance)
      for (const char* l : {"  let view = Hello.instances[0]?.views[0];", "  if (view) {", "    view.show();",
                            "    return;", "  }"})
        lines.emplace_back(l);
    for (const char* l : {"  ui.view.lock();", "  try {", "    var app = new Hello();", "  }", "  finally {",
                          "    ui.view.unlock();", "  }", "  if (app.run)", "    await app.run();", "})()"})
      lines.emplace_back(l);
    return Lines(lines);
  };
  std::vector<std::string> html = RunnerLines("//WEB app Node.DblClick handler implementation", "     ");
  const size_t htmlPush = html.size() - 1;
  for (const char* l : {"  let app = App.instances.find(a => a.id === \"ID-1\");  ", "  if (app && app.views)",
                        "      app.views[0].show();", "  else", "     app = new HelloRunner();", "  if (app.run)",
                        "      app.run(\"/web/Hello\");", "})()"})
    html.emplace_back(l);
  std::vector<std::string> web = RunnerLines("//js WEB app Node.DblClick handler implementation", "    ");
  const size_t webPush = web.size() - 1;
  for (const char* l : {"", "  let url = \"\";", "  const path = require(\"path\");",
                        "  const fs = require(\"fs/promises\");"})
    web.emplace_back(l);
  web.insert(web.end(), reload.begin(), reload.end());
  for (const char* l :
       {"  const {Hello} = await import(\"kestrova:Test.Hello\");", "  if( !Hello ) {",
        "      ui.messages.addWarning(\"Cannot start app Test.Hello. Hello class does not exist in app:Test.Hello\");",
        "      return false;", "  }", "  let app = new Hello();", "  if (!app.run) ",
        "      ui.messages.addWarning(\"Javascript WEB app Test.Hello must have run() method that returns either html "
        "content or an absolute file path containing desired content (with appropriate file extension).\");",
        "  var res = await app.run();", "  if (res instanceof HTTPResponse) {",
        "    url = env.getTempFile(res.header(\"Content-Type\").startsWith(\"text/html\") ? \".html\" : \".txt\");",
        "    await fs.writeFile(url, res.data, \"utf8\");", "  }",
        "  else if (typeof res === \"string\" || res instanceof String) {", "    if (path.isAbsolute(res)) {",
        "       url = res;", "    }", "    else {", "      url = env.getTempFile(\".html\");",
        "      await fs.writeFile(url, res, \"utf8\");", "    }", "  }", "",
        "  let runner = App.instances.find( a => a.id === \"ID-1\" );", "  if (runner && runner.views)",
        "      runner.views[0].show();", "  else", "     runner = new HelloRunner();", "  if (runner.run)",
        "      runner.run(url);", "})()"})
    web.emplace_back(l);

  const struct {
    const char* What;
    TNavigationLaunch::TKind Kind;
    bool Reload, SingleInstance;
    std::string Expected;
  } cases[] = {
      {"default", TNavigationLaunch::lkDefault, false, false, defaultLauncher(false, false)},
      {"default, developer", TNavigationLaunch::lkDefault, true, false, defaultLauncher(true, false)},
      {"default, single instance", TNavigationLaunch::lkDefault, false, true, defaultLauncher(false, true)},
      {"default, both", TNavigationLaunch::lkDefault, true, true, defaultLauncher(true, true)},
      {"html", TNavigationLaunch::lkHtml, true, true, Lines(html, htmlPush)},
      {"web script, developer", TNavigationLaunch::lkWebScript, true, false, Lines(web, webPush)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TNavigationLaunch launch = PlainLaunch(c.Kind);
    launch.Reload = c.Reload;
    launch.SingleInstance = c.SingleInstance;
    EXPECT_EQ(launch.Script(), c.Expected);
  }
  // Only the push line ends with a line feed alone.
  const std::string script = PlainLaunch(TNavigationLaunch::lkHtml).Script();
  size_t bare = 0;
  for (size_t i = 0; i < script.size(); ++i) bare += script[i] == '\n' && (i == 0 || script[i - 1] != '\r');
  EXPECT_EQ(bare, 1u);
}

TEST_F(NavigationTest, LauncherValuesStayDataAndAClassNameThatIsNoIdentifierIsRefused) {
  Start();
  const std::vector<std::string> hostile = {
      "\", __x: __trap(), __y: \"", "back\\slash \\\" end", "tick ` ${__trap()} `", "line\nfeed",
      "sep\xE2\x80\xA8" "arator", "\"); __trap(); (\"", "</script>'"};
  const std::string prepare =
      "globalThis.__trapped = 0; globalThis.__trap = () => { globalThis.__trapped++; };"
      "globalThis.FakeApp = class FakeApp { constructor() { } };"
      "FakeApp.__descs = []; FakeApp.instances = [];"
      "globalThis.FakePage = class { constructor(app) { } };"
      "globalThis.FakeFileView = class { constructor(v) { } set source(url) { globalThis.__url = url; } }; '';";
  Eval(prepare);
  for (const std::string& value : hostile) {
    SCOPED_TRACE(value);
    TNavigationLaunch launch = PlainLaunch(TNavigationLaunch::lkHtml);
    launch.Label = value;
    launch.Description = value + "!";
    launch.ID = value + "#";
    launch.Url = value + "/url";
    // The launcher runs with its classes replaced by the test's own.
    Eval("FakeApp.__descs = []; globalThis.__url = undefined; "
         "globalThis.__run = (function(App, PageView, FileView, Align) { return eval(" +
         JSQuotedString(launch.Script()) + "); })(FakeApp, FakePage, FakeFileView, { Client: 5 }); ''");
    for (int i = 0; i < 50; ++i) fSession->JSContextProcessMessages(false);
    EXPECT_EQ(Eval("String(__trapped)"), "0");
    EXPECT_EQ(Value("FakeApp.__descs[0].__label").IsString() ? V2Str(Value("FakeApp.__descs[0].__label")) : "-",
              value);
    EXPECT_EQ(V2Str(Value("FakeApp.__descs[0].__desc")), value + "!");
    EXPECT_EQ(V2Str(Value("FakeApp.__descs[0].__id")), value + "#");
    EXPECT_EQ(V2Str(Value("String(__url)")), value + "/url");
  }
  // The default launcher carries the name into the import specifier, never into code.
  for (const std::string& value : hostile) {
    TNavigationLaunch launch = PlainLaunch(TNavigationLaunch::lkDefault);
    launch.App = value;
    launch.Reload = true;
    launch.LastWrite = value;
    Eval("globalThis.__run = (function(App) { return eval(" + JSQuotedString(launch.Script()) +
         ").catch(() => 0); })(FakeApp); ''");
    for (int i = 0; i < 50; ++i) fSession->JSContextProcessMessages(false);
    EXPECT_EQ(Eval("String(__trapped)"), "0") << value;
  }
  for (const char* cls : {"Not-Ident", "a b", "x;__trap()", "", "1abc", "${x}"}) {
    TNavigationLaunch launch = PlainLaunch(TNavigationLaunch::lkDefault);
    launch.AppClass = cls;
    launch.App = "Bad.App";
    try {
      launch.Script();
      ADD_FAILURE() << "accepted " << cls;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("Bad.App"), std::string::npos) << e.what();
    }
  }
}

TEST_F(NavigationTest, ALaunchTakesItsLinesFromTheFlagsTheModeAndTheLocalMainFile) {
  const struct {
    const char* Name;
    int32_t Flags;
    bool Developer, Local;
    TNavigationLaunch::TKind Kind;
    bool SingleInstance, Reload;
  } cases[] = {
      {"Tools.Work", 0, false, true, TNavigationLaunch::lkDefault, false, false},
      {"Tools.Work", 16, false, true, TNavigationLaunch::lkDefault, true, false},
      {"Tools.Work", 16 | 1, true, true, TNavigationLaunch::lkDefault, true, true},
      {"Tools.Work", 0, true, false, TNavigationLaunch::lkDefault, false, false},
      {"WEB.Shop", 0, true, true, TNavigationLaunch::lkWebScript, false, true},
      {"web", 0, false, false, TNavigationLaunch::lkWebScript, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + (c.Developer ? " developer" : "") + (c.Local ? " local" : ""));
    ReloginServingFiles(c.Developer);
    Answer({kRoot});
    TUINavigation& navigation = Navigation();
    const TRef<TApplications> list = Apps({{"W1", c.Name, kRoot.ID, "A", "Label", c.Flags}});
    TApplication* app = list->GetApp(0);
    fFiles->FileSets.push_back(TFileSets::FileSet({TFileRow("index.mjs", "ARCH-INDEX")}));
    const std::string folder = app->FilesCacheDir();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (c.Local) WriteBytes(folder + "index.mjs", "export {}");
    const TRef<TUINavigationNode> node = MakeRef<TUINavigationNode>(&navigation, nullptr);
    node->App(app, true);
    const TNavigationLaunch launch = node->Launcher();
    EXPECT_EQ(launch.Kind, c.Kind);
    EXPECT_EQ(launch.SingleInstance, c.SingleInstance);
    EXPECT_EQ(launch.Reload, c.Reload);
    EXPECT_EQ(launch.LastWrite.empty(), !c.Local);
    EXPECT_EQ(launch.App, c.Name);
    EXPECT_EQ(launch.ScriptName, folder + "__run." + c.Name + ".js");
  }
  // An application without main file cannot be launched.
  ReloginServingFiles();
  Answer({kRoot});
  const TRef<TApplications> list = Apps({{"N1", "Tools.Empty", kRoot.ID}});
  fFiles->FileSets.push_back(TFileSets::FileSet({}));
  const TRef<TUINavigationNode> node = MakeRef<TUINavigationNode>(&Navigation(), nullptr);
  node->App(list->GetApp(0), true);
  try {
    node->DblClick();
    ADD_FAILURE() << "launched";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Application is missing index file and cannot be run!"), std::string::npos);
  }
  EXPECT_FALSE(node->RunningApp());
}

TEST_F(NavigationTest, TheMainFileIsNeverDeletedAndAContextMenuHandlerMayNotBeAsync) {
  ReloginServingFiles();
  Start();
  Answer({kRoot});
  TUINavigation& navigation = Navigation();
  const TRef<TApplications> list = Apps({kRoot, {"W1", "Tools.Work", kRoot.ID}});
  TApplication* app = list->GetApp(1);
  fFiles->FileSets.push_back(TFileSets::FileSet({TFileRow("index.mjs", "ARCH-INDEX")}));
  navigation.Source(list.get());
  TUINavigationNode* work = navigation.FindApp("Tools.Work");
  ASSERT_NE(work, nullptr);
  ASSERT_NE(app->Main(), nullptr);
  TUINavigationNode* index = work->Nodes()->Add(app, app->Main());
  try {
    index->Delete();
    ADD_FAILURE() << "deleted";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot delete app's index.(m)js file!"), std::string::npos) << e.what();
  }
  EXPECT_EQ(index->Owner(), work->Nodes());  // the node stays
  EXPECT_EQ(app->Files()->Count(), 1);

  // A handler's promise is refused; a handler's plain list becomes the commands.
  Eval("globalThis.__work = UI.navigation.find('Tools.Work'); ''");
  Eval("__work.contextMenu(async () => [{ label: 'later', command() {} }]); ''");
  try {
    work->ContextMenu();
    ADD_FAILURE() << "built";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Context menu handler cannot return a promise."), std::string::npos)
        << e.what();
  }
  Eval("__work.contextMenu(function () { return [{ label: this.text + ' one', command() {} }]; }); ''");
  const TCommandList commands = work->ContextMenu();
  ASSERT_EQ(commands.size(), 1u);
  ASSERT_TRUE(commands[0]);
  EXPECT_EQ(commands[0]->Label(), "Tools.Work one");
}

TEST_F(NavigationTest, TheRecentApplicationsHoldSixNamesNewestFirstEachOnce) {
  const struct {
    const char* Setting;
    const char* Launched;
    const char* After;
  } cases[] = {
      {"", "A", "A"},
      {"B#_#C", "A", "A#_#B#_#C"},
      {"B#_#A#_#C", "A", "A#_#B#_#C"},
      {"A", "A", "A"},
      {"A#_#B#_#A", "A", "A#_#B"},
      {"B#_#C#_#D#_#E#_#F#_#G#_#H", "A", "A#_#B#_#C#_#D#_#E#_#F"},
      {"B#_#C#_#D#_#E#_#F#_#A", "A", "A#_#B#_#C#_#D#_#E#_#F"},
      {"B#_##_#C", "A", "A#_#B#_#C"},
      {"a#_#B", "A", "A#_#a#_#B"},  // names compare exactly
  };
  for (const auto& c : cases)
    EXPECT_EQ(TNavigationLaunch::RecentApps(c.Setting, c.Launched), c.After) << c.Setting << " + " << c.Launched;
}

// ---------------------------------------------------------------------------------------------
// The script classes

TEST_F(NavigationTest, ScriptsSearchTheTreeByNameClassApplicationOrComparer) {
  Relogin(true);
  Start();
  Answer({kRoot});
  Navigation().Source(Apps(MixedSource()).get());
  const struct {
    const char* Code;
    const char* Result;
  } cases[] = {
      {"UI.navigation.root.text", "Root"},
      {"UI.navigation.find('B').text", "B"},
      {"String(UI.navigation.find('nothing'))", "undefined"},
      {"UI.navigation.findAll('nothing').length", "0"},
      {"UI.navigation.find(class B {}).text", "B"},
      {"(() => { class K {}; K.__desc = { __name: 'E' }; return UI.navigation.find(K).text; })()", "E"},
      {"UI.navigation.findAll(n => n.text.length === 1).map(n => n.text).join()", "A,B,X,C,E,D,S"},
      {"UI.navigation.find(n => n.text === 'D').parent.text", "Orphans"},
      {"UI.navigation.find('A').findAll('B').length", "1"},
      {"UI.navigation.find('A').find('X') === undefined", "true"},
      {"UI.navigation.findAll(UI.navigation.find('C').app).map(n => n.text).join()", "C"},
      {"UI.navigation.find('E').isChildOf('C')", "true"},
      {"UI.navigation.find('E').isChildOf(UI.navigation.find('A').app)", "false"},
      {"UI.navigation.find('B').isChildOf(class A {})", "true"},
      {"(() => { const n = UI.navigation.root.nodes; let t = []; for (let i = 0; i < n.length; i++) t.push(n[i].text); "
       "return t.join(); })()",
       "A,Orphans"},
      {"String(UI.navigation.root.nodes[7])", "undefined"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval("String(" + std::string(c.Code) + ")"), c.Result) << c.Code;
  const std::string findFirst = "ui.navigation.find( appOrClassOrComparer ) called with incorect parameter. ";
  const std::string findLast = " must be text, application class, application object or comparer function.";
  const std::string childFirst = "node.isChildOf( appNameOrClass ) called with incorect parameter. ";
  const std::string childLast = " must be text, application class or application object.";
  const struct {
    const char* Code;
    std::string Message;
  } errors[] = {
      {"UI.navigation.find(5)", findFirst + "\"appOrClassOrComparer\"" + findLast},
      {"UI.navigation.root.findAll({})", findFirst + "\"appOrClassOrComparer\"" + findLast},
      {"(() => { class K {}; K.__desc = { __name: '' }; return UI.navigation.find(K); })()",
       findFirst + "\"appNameOrClassOrComparer\"" + findLast},
      {"UI.navigation.root.isChildOf(() => true)", childFirst + "\"appNameOrClass\"" + childLast},
      {"UI.navigation.root.icon = 5", "NavigationNode.Icon property accepts either icon name or Icon object. Icon "
                                      "object is obtained via \"await Icon.where().selectAsync()\" query, or created "
                                      "using \"new Icon()\"."},
      {"UI.navigation.find('A').nodes.add(5)",
       "Nodes.add(nameOrAppOrFile) can be called only with app/file object or text."},
      {"UI.navigation.find('A').nodes.remove(5)",
       "Nodes.remove(nameOrAppOrFile) can be called only with app object or text."},
      {"new UINavigation()", "Cannot create UINavigation object. Use ui.navigation instead."},
      {"new UINavigationNode()", "Cannot create UINavigationNode object. Use ui.navigation.node instead."},
      {"new UINavigationNodes()", "Cannot create UINavigationNodes object. Use ui.navigation.node.nodes instead."},
  };
  for (const auto& e : errors)
    EXPECT_EQ(Eval(std::string("try { ") + e.Code + "; 'no error' } catch (e) { (e instanceof TypeError ? '' : "
                   "'other: ') + e.message }"),
              e.Message)
        << e.Code;
  // remove finds the node by name anywhere below the list's node, and a name not found is no
  // error.
  EXPECT_EQ(Eval("UI.navigation.root.nodes.remove('nothing'); UI.navigation.root.nodes.remove('Orphans'); "
                 "[UI.navigation.root.nodes.length, String(UI.navigation.find('X'))].join()"),
            "1,undefined");
  EXPECT_EQ(ScriptErrors(), std::vector<std::string>{});
}

TEST_F(NavigationTest, AddingAnApplicationMovesItsRecordUnderTheListsApplicationAndDropsItsOldNode) {
  Relogin(true);
  Start();
  Answer({kRoot});
  const TRef<TApplications> source = Apps(MixedSource());
  Navigation().Source(source.get());
  // X's parent is missing: it hangs under "Orphans". Someone edits its record.
  TApplication* x = source->GetByName("X");
  ASSERT_NE(x, nullptr);
  x->Edit();
  fReading->Calls.clear();
  EXPECT_EQ(Eval("const added = UI.navigation.find('A').nodes.add(UI.navigation.find('X').app);"
                 "[added.text, added.parent.text, UI.navigation.findAll('X').length].join()"),
            "X,A,1");
  EXPECT_EQ(V2Str(x->GetValueByName("PARENT")), "A1");
  // A record being edited is left for its editor to save.
  EXPECT_TRUE(x->IsEditing());
  for (const auto& call : fReading->Calls) EXPECT_EQ(call.Operation.find("Record"), std::string::npos) << call.Operation;
  // An application already below the list's application keeps its record as it is.
  TApplication* b = source->GetByName("B");
  EXPECT_EQ(Eval("UI.navigation.find('A').nodes.add(UI.navigation.find('B').app).parent.text"), "A");
  EXPECT_EQ(V2Str(b->GetValueByName("PARENT")), "A1");
  EXPECT_FALSE(b->IsEditing());
  EXPECT_EQ(ScriptErrors(), std::vector<std::string>{});
}

TEST_F(NavigationTest, AMoveIsSavedBeforeTheOldNodeGoesAndAFailedSaveChangesNothing) {
  Relogin(true);
  Start();
  Answer({kRoot});
  const TRef<TApplications> source = Apps(MixedSource());
  Navigation().Source(source.get());
  TApplication* x = source->GetByName("X");
  ASSERT_NE(x, nullptr);
  const std::string before = Shape(Navigation().Root());
  // The node refuses the save: the error reaches the script, "PARENT" is back, the tree as it was.
  for (const char* operation : {"RecordEdit", "DocumentEdit"})
    fReading->Failures[operation] = std::make_exception_ptr(Exception("refused on purpose"));
  EXPECT_EQ(Eval("try { UI.navigation.find('A').nodes.add(UI.navigation.find('X').app); 'added' } "
                 "catch (e) { e.message }"),
            "refused on purpose");
  EXPECT_EQ(V2Str(x->GetValueByName("PARENT")), "Z-missing");
  EXPECT_FALSE(x->IsEditing());
  EXPECT_EQ(Shape(Navigation().Root()), before);
  // Saved, the application moves: one node, under A.
  fReading->Failures.clear();
  fReading->Calls.clear();
  EXPECT_EQ(Eval("const moved = UI.navigation.find('A').nodes.add(UI.navigation.find('X').app);"
                 "[moved.parent.text, UI.navigation.findAll('X').length].join()"),
            "A,1");
  EXPECT_EQ(fReading->CountOf("RecordEdit") + fReading->CountOf("DocumentEdit"), 1);
  EXPECT_EQ(V2Str(x->GetValueByName("PARENT")), "A1");
  EXPECT_EQ(Shape(Navigation().Root()), "Root(A(B,X),Orphans(C(E),D,S))");
  EXPECT_EQ(ScriptErrors(), std::vector<std::string>{});
}

TEST_F(NavigationTest, ALooseListIgnoresRemoveWhateverItIsGivenAndItsIndicesStayInside) {
  Start();
  Answer({kRoot});
  Navigation().Source(Apps({kRoot, {"A1", "A", kRoot.ID}}).get());
  // A list without a node above it.
  const TRef<TUINavigationNodes> loose = MakeRef<TUINavigationNodes>(&Navigation(), nullptr);
  loose->Add(MakeRef<TUINavigationNode>(&Navigation(), loose.get()).get());
  const TRef<Tv8Function> use = JSEval<TRef<Tv8Function>>(
      *fSession, "test.js",
      "(l) => { l.remove(5); l.remove({}); l.remove('A'); l.remove(UI.navigation.find('A').app);"
      "  return [l.length, String(l[1]), String(l[-1]), String(l[2147483647]), typeof l[0]].join(); }");
  EXPECT_EQ((use->Call<std::string, TUINavigationNodes*>(nullptr, loose.get())), "1,undefined,undefined,undefined,object");
  EXPECT_NE(Navigation().FindApp("A"), nullptr);
  EXPECT_EQ(ScriptErrors(), std::vector<std::string>{});
}

TEST_F(NavigationTest, ScriptsSetOrFireHandlersAndEditTheTreeThroughItsLists) {
  Start();
  Answer({kRoot});
  Navigation().Source(Apps({kRoot, {"A1", "A", kRoot.ID}, {"B1", "B", "A1"}}).get());
  Attach({"navigation"});
  // click without argument fires (with the node as this) and answers undefined; with a
  // function it sets and answers the previous handler; null removes it.
  EXPECT_EQ(Eval("globalThis.__clicks = []; const a = UI.navigation.find('A');"
                 "const first = a.click(function () { __clicks.push(this.text); return 'r'; });"
                 "const fired = a.click(); const again = a.click(function () { __clicks.push('second'); });"
                 "a.click(); const previous = a.click(null); a.click();"
                 "[String(first), String(fired), typeof again, typeof previous, __clicks.join()].join('|')"),
            "undefined|undefined|function|function|A,second");
  EXPECT_EQ(Eval("globalThis.__dbl = 0; const b = UI.navigation.find('B'); b.doubleClick(() => { __dbl++; });"
                 "b.dblClick(); b.doubleClick(); String(__dbl)"),
            "2");
  // A text makes a plain node; an application already below the list's application keeps its
  // record unsaved and gains a node; remove takes nodes by name, application or node.
  fHost->Calls.clear();
  EXPECT_EQ(Eval("const list = UI.navigation.find('A').nodes; const t = list.add('Plain');"
                 "[t.text, t.parent.text, list.length, String(t.app)].join()"),
            "Plain,A,2,undefined");
  EXPECT_EQ(NavigationCalls({"IUINavigationEvents.NodeAdded"}).size(), 1u);
  EXPECT_EQ(Eval("UI.navigation.find('A').nodes.remove('B'); const l = UI.navigation.find('A').nodes;"
                 "const n = l[0]; l.remove(n); [l.length, String(UI.navigation.find('B'))].join()"),
            "0,undefined");
  EXPECT_EQ(NavigationCalls({"IUINavigationEvents.NodeRemoved"}).size(), 2u);
  // Icons by name: a name no icon bears clears the icon and reads as empty text.
  EXPECT_EQ(Eval("const r = UI.navigation.root; r.stateIcon = 'no such icon'; "
                 "[JSON.stringify(r.stateIcon), JSON.stringify(r.overlayIcon)].join()"),
            "\"\",\"\"");
  // A node's app setter never changes the root's application.
  EXPECT_EQ(Eval("try { UI.navigation.root.app = UI.navigation.find('A').app; 'changed' } catch (e) { e.message }"),
            "Cannot change the Root Application!");
  EXPECT_EQ(Eval("UI.navigation.root.text"), "Root");
  EXPECT_EQ(ScriptErrors(), std::vector<std::string>{});
}

TEST_F(NavigationTest, ScriptsReadTheNodesDefaultsSwapHandlersAndHaveBadValuesRefused) {
  Start();
  Answer({kRoot});
  Navigation().Source(Apps({kRoot, {"A1", "A", kRoot.ID}}).get());
  const struct {
    const char* Code;
    const char* Result;
  } cases[] = {
      {"String(UI.navigation.focused == null)", "true"},
      {"String(UI.navigation.find('A').expanded)", "false"},
      // Each handler set answers the one it replaced.
      {"(() => { const n = UI.navigation.find('A'); const f = () => 1, g = () => 2;"
       " const first = n.click(f); const second = n.click(g); return [String(first), second === f].join(); })()",
       "undefined,true"},
      {"(() => { const n = UI.navigation.find('A'); const h = () => 1; n.contextMenu(h);"
       " const back = n.contextMenu(); return [back === h, n.contextMenu() == null].join(); })()",
       "true,true"},
      {"(() => { const n = UI.navigation.find('A'); n.icon = 'no such icon'; return JSON.stringify(n.icon); })()",
       "\"\""},
      {"try { UI.navigation.find('A').icon = 5; 'set' } catch (e) { e.message }",
       "NavigationNode.Icon property accepts either icon name or Icon object. Icon object is obtained via "
       "\"await Icon.where().selectAsync()\" query, or created using \"new Icon()\"."},
      {"(() => { const l = UI.navigation.root.nodes; const before = l.length; l.remove('nobody');"
       " return [l.length === before, UI.navigation.find('A') !== undefined].join(); })()",
       "true,true"},
      {"try { UI.navigation.root.nodes.remove(5); 'removed' } catch (e) { e.message }",
       "Nodes.remove(nameOrAppOrFile) can be called only with app object or text."},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.Code), c.Result) << c.Code;
  EXPECT_EQ(ScriptErrors(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrova::test
