// Client.Navigation.bench.cpp - the navigation tree's rebuild from an application list of 10,000
// applications (one root, 7,000 below their parents, 1,000 whose parent is missing and 2,000 on
// PARENT cycles, pairs and applications that are their own parent) with a host attached that
// takes every announcement (the tree before it let go of first), against loading that list alone
// from its result set, in the same run: aim at most 2x; the two in one beside them. Then FindApp of the name of the last node the search reaches, against a plain
// depth-first walk over the same nodes comparing the same names: aim at most 5x. The session runs
// over the recording fake of the common test support, logged out (no node, no script context).
//
// The benchmark fails only when the tree is wrong (its size, where the orphans went, a search's
// answer), never on a figure.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "Bench.h"
#include "Client.Application.Navigation.h"
#include "Client.Application.h"
#include "Client.Session.h"
#include "Client.UI.Host.h"
#include "Client.UI.Manager.h"
#include "Common.Data.h"
#include "Common.Environment.h"
#include "FakeDataClass.h"
#include "FakeRecordingSession.h"
#include "FakeStorage.h"

using namespace kestrova;

namespace {

constexpr int32_t kApps = 10000;
constexpr int32_t kMissing = 1000;
constexpr int32_t kOnCycles = 2000;
constexpr int kRounds = 7;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
  std::exit(1);
}

//! A session whose application class the benchmark gives.
class TBenchSession : public TSession {
public:
  using TSession::SetAppDataClass;
  using TSession::TSession;
};

//! The desktop host's navigation interface: takes every call, counts the added nodes.
class TCountingHost : public TInterfacedObject, public IUINavigationEvents {
public:
  int64_t Added = 0, Changed = 0, Sources = 0;
  void NodeAdded(TUINavigationNode*, TUINavigationNode*, TUINavigationNodes*) override { ++Added; }
  void NodeChanged(TUINavigationNode*) override { ++Changed; }
  void NodeRemoved(TUINavigationNode*, TUINavigationNode*, TUINavigationNodes*) override {}
  void ExpandNode(TUINavigationNode*, bool, bool) override {}
  bool IsExpanded(TUINavigationNode*) override { return false; }
  void ShowSearchBox(TUINavigation*, bool) override {}
  TUINavigationNode* GetFocused() override { return nullptr; }
  void SetFocused(TUINavigationNode*) override {}
  void SourceChanged(TDataRecords*) override { ++Sources; }
};

std::string Id(int32_t i) {
  char id[33];
  std::snprintf(id, sizeof id, "A%031d", i);
  return id;
}

//! The result set: row 0 the root; then, shuffled by a fixed stride, applications below an
//! earlier one, applications whose parent is not in the list, and cycles.
TRef<TData> Rows() {
  TRef<TData> data = MakeRef<TData>();
  for (const char* f : {"ID", "NAME", "PARENT", "TYP", "LABEL"}) data->GetFields()->Add(f);
  const int32_t placed = kApps - kMissing - kOnCycles;  // the root and the proper subtree
  for (int32_t i = 0; i < kApps; ++i) {
    Variant parent = Variant::Null();
    if (i > 0 && i < placed) {
      parent = Variant(Id((i * 7919) % i));  // an earlier application: the tree is proper
    } else if (i >= placed && i < placed + kMissing) {
      parent = Variant("M" + Id(i).substr(1));  // nobody has that identifier
    } else if (i >= placed + kMissing) {
      const int32_t k = i - placed - kMissing;
      // Pairs of applications naming each other, every tenth naming itself.
      const int32_t partner = k % 10 == 9 ? i : (k % 2 == 0 ? i + 1 : i - 1);
      parent = Variant(Id(partner < kApps ? partner : i));
    }
    data->SetValue(i, 0, Variant(Id(i)));
    data->SetValue(i, 1, Variant("Bench.App" + std::to_string(i)));
    data->SetValue(i, 2, parent);
    data->SetValue(i, 3, Variant(std::string("A")));
    data->SetValue(i, 4, Variant("App " + std::to_string(i)));
  }
  data->SetSource("MAIN");
  return data;
}

size_t Count(TUINavigationNode* node) {
  size_t count = 1;
  if (TUINavigationNodes* nodes = node->NodesIfAny())
    for (int32_t i = 0; i < nodes->Count(); ++i) count += Count(nodes->Get(i));
  return count;
}

//! The plain walk: depth first, this node first, comparing each application's name.
TUINavigationNode* Walk(TUINavigationNode* node, const std::string& name) {
  if (node->App() && node->App()->GetName() == name) return node;
  if (TUINavigationNodes* nodes = node->NodesIfAny())
    for (int32_t i = 0; i < nodes->Count(); ++i)
      if (TUINavigationNode* found = Walk(nodes->Get(i), name)) return found;
  return nullptr;
}

//! The node the depth-first order reaches last.
TUINavigationNode* Last(TUINavigationNode* node) {
  for (;;) {
    TUINavigationNodes* nodes = node->NodesIfAny();
    if (!nodes || nodes->Count() == 0) return node;
    node = nodes->Get(nodes->Count() - 1);
  }
}

}  // namespace

int main() {
  bench::TStep rebuild, load;
  TEnvironmentOptions options;
  options.Root = std::filesystem::temp_directory_path().string() + "/ks-bench-navigation-" + std::to_string(::getpid());
  options.HomeDir = options.Root + "/home";
  options.TempDir = options.Root + "/tmp";
  std::filesystem::create_directories(options.HomeDir);
  std::filesystem::create_directories(options.TempDir);
  ResetEnvironment(options);

  TRef<TFakeDataClass> apps = MakeRef<TFakeDataClass>("SYS$APP", "App");
  for (const char* f : {"ID", "NAME", "PARENT", "TYP", "LABEL"}) apps->AddField(f);
  apps->PrimaryStorage = MakeRef<TFakeStorage>("S1", "MAIN", 'W');
  apps->WorkingStorages = MakeRef<TFakeStorages>(std::vector<TRef<IStorage>>{apps->PrimaryStorage});
  TRef<TFakeRecordingSession> fake = MakeRef<TFakeRecordingSession>();
  TBenchSession session(TRef<ISession>(fake.get()), nullptr);
  session.SetAppDataClass(TRef<IDataClass>(apps.get()));
  // The root's look-up reads the first row.
  TRef<TData> rootRow = MakeRef<TData>();
  for (const char* f : {"ID", "NAME", "PARENT", "TYP", "LABEL"}) rootRow->GetFields()->Add(f);
  rootRow->SetValue(0, 0, Variant(Id(0)));
  rootRow->SetValue(0, 1, Variant(std::string("Bench.App0")));
  rootRow->SetValue(0, 2, Variant::Null());
  rootRow->SetValue(0, 3, Variant(std::string("A")));
  rootRow->SetValue(0, 4, Variant(std::string("App 0")));
  rootRow->SetSource("MAIN");
  fake->DataSetsResult = {TRef<IData>(rootRow.get())};

  TRef<TCountingHost> host = MakeRef<TCountingHost>();
  TUIManager* manager = session.GetUIManager();
  manager->Sync(TRef<IUINavigationEvents>(host.get()));
  TUINavigation& navigation = *TUINavigation::Of(manager);

  const TRef<TData> rows = Rows();
  const auto loaded = [&] {
    TRef<TApplications> list = MakeRef<TApplications>(&session, TRef<IDataClass>(apps.get()), false);
    list->Load(TRef<IData>(rows.get()));
    if (list->Count() != kApps) Fail("the list holds " + std::to_string(list->Count()) + " applications");
    return list;
  };
  const TRef<TApplications> kept = loaded();  // the first load also reads what a session reads once
  // The rebuild from the loaded list (the tree before it let go of first) against the load.
  bench::BestInTurns(
      kRounds, [&] { navigation.Source(kept.get()); }, [&] { loaded(); }, rebuild, load);
  // Both in one, as a new source arrives.
  const double both = bench::Best(kRounds, [&] { navigation.Source(loaded().get()); });

  // Logged out, the session has no administrator: the orphans node is left out, and the tree
  // holds the root and the applications that reach it.
  TUINavigationNode* root = navigation.Root();
  const size_t size = Count(root);
  const size_t expected = static_cast<size_t>(kApps - kMissing - kOnCycles);
  if (size != expected) Fail("the tree holds " + std::to_string(size) + " nodes, not " + std::to_string(expected));
  if (host->Added != static_cast<int64_t>(expected - 1) * (kRounds * 2) || host->Sources != kRounds * 2)
    Fail("the host was told of " + std::to_string(host->Added) + " nodes and " + std::to_string(host->Sources) +
         " sources");

  TUINavigationNode* last = Last(root);
  const std::string name = last->App()->GetName();
  TUINavigationNode* found = nullptr;
  TUINavigationNode* walked = nullptr;
  bench::TStep find, walk;
  bench::BestInTurns(
      kRounds * 3, [&] { found = navigation.FindApp(name); }, [&] { walked = Walk(root, name); }, find, walk);
  if (found != last || walked != last) Fail("the searches did not find the last node");
  if (navigation.FindApp(std::string("Bench.App") + std::to_string(kApps - 1)) != nullptr)
    Fail("an application on a cycle was found in the tree");

  std::printf("navigation rebuild of %d applications (%d missing parents, %d on cycles), host attached\n", kApps,
              kMissing, kOnCycles);
  std::printf("  load the list alone:         %9.2f ms\n", load.Ms);
  std::printf("  rebuild from the list:       %9.2f ms  ratio %.2f (aim <= 2.00)\n", rebuild.Ms, rebuild.Ms / load.Ms);
  std::printf("  load and rebuild:            %9.2f ms  ratio %.2f\n", both, both / load.Ms);
  std::printf("FindApp of the last of %zu nodes against a plain walk\n", size);
  std::printf("  plain walk:                  %9.3f ms\n", walk.Ms);
  std::printf("  FindApp:                     %9.3f ms  ratio %.2f (aim <= 5.00)\n", find.Ms, find.Ms / walk.Ms);
  std::error_code ec;
  std::filesystem::remove_all(options.Root, ec);
  return 0;
}
