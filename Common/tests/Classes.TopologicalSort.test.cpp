// Dependency sorts: dependencies first, equal orders in insertion order, cycles refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common.Classes.h"
#include "Common.Rtl.SysUtils.h"

using namespace kestrova;

namespace {

struct TItem {
  std::string Key;
  // Tells apart two items with the same key, so a test can see which of them the sort has kept.
  int Version = 0;
  bool operator==(const TItem& o) const { return Key == o.Key && Version == o.Version; }
};

TTopologicalSort<TItem> MakeSort() {
  // Nodes are matched by Key alone, so a dependency can be given with just a key, and {"A", 2}
  // counts as the same node as {"A", 1}.
  return TTopologicalSort<TItem>([](const TItem& a, const TItem& b) { return a.Key == b.Key; });
}

std::string Keys(const std::vector<TItem>& items) {
  std::string s;
  for (const TItem& i : items) s += i.Key;
  return s;
}

}  // namespace

TEST(TTopologicalSort, DependenciesComeFirst) {
  struct Case {
    const char* nodes;
    std::vector<std::pair<char, char>> deps;  // (node, depends on)
    const char* expected;
  };
  // Several orders would satisfy the dependencies, and the cases pin down one. With A needing B
  // and C needing D, "DBAC" has both free nodes first, and D before B although B was added
  // earlier.
  const Case cases[] = {
      {"ABC", {}, "ABC"},                              // no dependencies: insertion order
      {"ABC", {{'A', 'B'}, {'B', 'C'}}, "CBA"},         // a chain
      {"ABCD", {{'A', 'B'}, {'C', 'D'}}, "DBAC"},       // equal orders keep insertion order
      {"ABE", {{'A', 'B'}}, "EBA"},                     // a free node is placed in the first round
      {"ABCD", {{'A', 'B'}, {'A', 'C'}, {'B', 'D'}, {'C', 'D'}}, "DCBA"},  // a diamond
      {"AB", {{'A', 'A'}, {'B', 'A'}}, "AB"},           // a dependency on itself is ignored
  };
  for (const Case& c : cases) {
    auto sort = MakeSort();
    // All nodes go in before the first dependency, because a dependency on a node not yet added is
    // refused.
    for (const char* n = c.nodes; *n; ++n) sort.AddNode({std::string(1, *n)});
    for (auto [node, on] : c.deps) sort.AddDependency({std::string(1, node)}, {std::string(1, on)});
    std::vector<TItem> out;
    sort.Sort(out);
    EXPECT_EQ(Keys(out), c.expected) << c.nodes;
    // Asked after Sort, so sorting must not use up the nodes or their dependencies.
    EXPECT_TRUE(sort.CanBeSorted());
  }
}

TEST(TTopologicalSort, CycleFailsAndAppendsNothing) {
  auto sort = MakeSort();
  sort.AddNode({"A"});
  sort.AddNode({"B"});
  sort.AddNode({"C"});
  sort.AddDependency({"A"}, {"B"});
  sort.AddDependency({"B"}, {"A"});
  // The list starts with an entry of its own, so the test can see both that nothing is added and
  // that nothing is cleared.
  std::vector<TItem> out{{"X"}};
  try {
    sort.Sort(out);
    FAIL() << "a cycle must fail";
  } catch (const EAssertionFailed& e) {
    const std::string prefix = "Cycle (circular dependency) detected, cannot sort further. Dependencies left:\r\n";
    // Only the start of the message is compared; the listing of the remaining dependencies that
    // follows is left open.
    EXPECT_EQ(e.Message().substr(0, prefix.size()), prefix);
  }
  EXPECT_FALSE(sort.CanBeSorted());
  // C takes no part in the cycle and could have been placed, yet it is not appended either: the
  // result is all or nothing.
  EXPECT_EQ(Keys(out), "X");
}

TEST(TTopologicalSort, UnknownNodeInDependencyIsAnAssertionFailure) {
  auto sort = MakeSort();
  sort.AddNode({"A"});
  try {
    sort.AddDependency({"A"}, {"Z"});
    FAIL();
  } catch (const EAssertionFailed& e) {
    // rfind with position 0 can match only at the start, so this is a prefix test. The wording has
    // to stay exactly as the sort writes it.
    EXPECT_EQ(e.Message().rfind("First add node and than its dependencies", 0), 0u);
  }
}

TEST(TTopologicalSort, AddingANodeTwiceReplacesItsItemAndSortAppends) {
  auto sort = MakeSort();
  // Room for eight with only two nodes used: the spare places must not appear in the result.
  sort.ReserveNodes(8);
  sort.AddNode({"A", 1});
  sort.AddNode({"B", 1});
  // Matches the first node by key, so its item becomes version 2 and no third node is made. The
  // result is X, B, A, with the new version at index 2.
  sort.AddNode({"A", 2});
  sort.AddDependency({"A"}, {"B"});
  std::vector<TItem> out{{"X"}};
  sort.Sort(out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(Keys(out), "XBA");
  EXPECT_EQ(out[2].Version, 2);
}

TEST(TTopologicalSort, ManyNodesGrowTheArray) {
  TTopologicalSort<int> sort([](const int& a, const int& b) { return a == b; });
  for (int i = 0; i < 100; ++i) sort.AddNode(i);
  // Node 99 needs nothing and comes first, then 98, down to 0, which is why position i holds 99 -
  // i.
  for (int i = 0; i < 99; ++i) sort.AddDependency(i, i + 1);  // each needs the next
  // Sort also fills a TList, not only a std::vector.
  TList<int> out;
  sort.Sort(out);
  ASSERT_EQ(out.Count(), 100);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(out.Get(i), 99 - i);
}

TEST(TNamedTopologicalSort, NamesFindNodesExactly) {
  TNamedTopologicalSort<std::string> sort;
  EXPECT_TRUE(sort.AddNode("Base", "base"));
  EXPECT_TRUE(sort.AddNode("derived", "derived"));
  EXPECT_TRUE(sort.AddNode("Derived", "Derived"));  // letter case counts
  // False says that the name was known, but the item is replaced all the same: the result holds
  // "derived2".
  EXPECT_FALSE(sort.AddNode("derived", "derived2"));
  sort.AddDependency("derived", "Base");
  sort.AddDependency("Base", "Base");  // ignored
  std::vector<std::string> out;
  sort.Sort(out);
  EXPECT_EQ(out, (std::vector<std::string>{"Derived", "base", "derived2"}));
}

TEST(TNamedTopologicalSort, SameItemTwiceAndItemsAlreadyListedAppendOnce) {
  TNamedTopologicalSort<int> sort;
  sort.AddNode("one", 1);
  sort.AddNode("uno", 1);
  sort.AddNode("two", 2);
  sort.AddNode("three", 3);
  // 3 is in the list beforehand and keeps its place, and the item 1, known under two names, is
  // appended once. That gives 3, 1, 2.
  std::vector<int> out{3};
  sort.Sort(out);
  EXPECT_EQ(out, (std::vector<int>{3, 1, 2}));
}

TEST(TNamedTopologicalSort, UnknownNamesAreTracedAndIgnored) {
  TNamedTopologicalSort<int> sort;
  sort.AddNode("a", 1);
  // Unknown names raise nothing here, unlike in TTopologicalSort; the only sign is a line on
  // standard output, so that is captured.
  testing::internal::CaptureStdout();
  sort.AddDependency("a", "ghost");
  sort.AddDependency("nobody", "a");
  std::string traced = testing::internal::GetCapturedStdout();
  EXPECT_EQ(traced,
            "NamedTopologicalSort error: ghost node noes not exist\n"
            "NamedTopologicalSort error: nobody node noes not exist\n");
  std::vector<int> out;
  sort.Sort(out);
  EXPECT_EQ(out, std::vector<int>{1});
}

TEST(TNamedTopologicalSort, CycleRaisesAPlainError) {
  TNamedTopologicalSort<int> sort;
  sort.AddNode("a", 1);
  sort.AddNode("b", 2);
  sort.AddDependency("a", "b");
  sort.AddDependency("b", "a");
  std::vector<int> out{9};
  try {
    sort.Sort(out);
    // The assertion handler stands before the one for Exception, because handlers are tried in
    // order and the general one would swallow both kinds.
    FAIL();
  } catch (const EAssertionFailed&) {
    FAIL() << "not an assertion failure";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Cycle (circular dependency) detected, cannot sort further!");
  }
  EXPECT_FALSE(sort.CanBeSorted());
  EXPECT_EQ(out, std::vector<int>{9});
}
