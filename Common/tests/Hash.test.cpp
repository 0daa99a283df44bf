// The hash maps: key matching with and without case, the keys list, the bucket trees' unlinking
// and iteration order, removal by value, resizing and the ready-made callbacks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Common.Hash.h"
#include "Common.Rtl.SysUtils.h"

using namespace kestrova;

namespace {

// The keys in iteration order.
std::vector<std::string> Walk(THashList& map) {
  std::vector<std::string> keys;
  map.Iterate(nullptr, [&](void*, const std::string& key, void*&) {
    keys.push_back(key);
    return true;
  });
  return keys;
}

std::vector<std::string> KeysOf(const THashList& map) { return map.Keys().ToVector(); }

void* P(intptr_t n) { return reinterpret_cast<void*>(n); }

}  // namespace

TEST(Hash, HashAndCompareFunctions) {
  struct Case {
    const char* text;
    int32_t hash;
  } cases[] = {{"", 0},          {"a", 97},           {"ab", 67108868},         {"Kestrova", 122704131},
               {"čaj", 1959788831}, {"\U0001F600x", 1808796171}};  // the emoji counts as two code units
  for (const Case& c : cases) EXPECT_EQ(StrHash(c.text), c.hash) << c.text;
  EXPECT_EQ(TextHash("KESTROVA"), StrHash("kestrova"));
  EXPECT_LT(StrCompare("ABC", "abc"), 0);
  EXPECT_EQ(TextCompare("ABC", "abc"), 0);
  EXPECT_GT(StrCompare("b", "abc"), 0);
  EXPECT_LT(StrCompare("ab", "abc"), 0);
  // By UTF-16 code units: a character above U+FFFF (a surrogate pair) sorts before U+FFFD.
  EXPECT_LT(StrCompare("\U0001F600", "\uFFFD"), 0);
}

TEST(Hash, KeysMatchByTheMapsFunctions) {
  THashList exact(16);
  exact.Add("abc", P(1));
  EXPECT_FALSE(exact.Has("ABC"));
  THashList text(16, TextCompare, TextHash);
  text.Add("abc", P(1));
  void* found = nullptr;
  EXPECT_TRUE(text.Find("ABC", found));
  EXPECT_EQ(found, P(1));
  try {
    text.Add("ABC", P(2));
    ADD_FAILURE() << "a duplicate passed";
  } catch (const EHashList& e) {
    EXPECT_EQ(e.Message(), "Duplicate hash list entry: ABC");
  }
  EXPECT_EQ(text.Count(), 1);
  EXPECT_EQ(KeysOf(text), std::vector<std::string>{"abc"});
  EXPECT_EQ(text.GetData("Abc"), P(1));
  found = P(7);
  EXPECT_FALSE(text.Find("abd", found));
  EXPECT_EQ(found, P(7));  // untouched
}

TEST(Hash, KeysListAndTheDataProperty) {
  THashList map(8);
  for (const char* k : {"one", "two", "three"}) map.Add(k, P(1));
  EXPECT_EQ(map.Remove("one"), P(1));  // the first key added
  EXPECT_EQ(KeysOf(map), (std::vector<std::string>{"two", "three"}));
  try {
    map.Remove("one");
    ADD_FAILURE() << "a missing key was removed";
  } catch (const EHashList& e) {
    EXPECT_EQ(e.Message(), "Tried to remove invalid node: one");
  }

  THashList empty(8);
  empty.SetData("x", P(5));
  EXPECT_EQ(empty.Count(), 1);
  EXPECT_TRUE(empty.Has("x"));
  EXPECT_TRUE(empty.Keys().IsEmpty());  // an entry made through the property is not listed
  empty.SetData(Variant(int32_t(12)), P(6));  // the key as the variant's text
  EXPECT_EQ(empty.GetData("12"), P(6));
  EXPECT_EQ(empty.GetData("missing"), nullptr);
  empty.SetData("x", P(8));
  EXPECT_EQ(empty.Count(), 2);
  EXPECT_EQ(empty.GetData("x"), P(8));

  // In a map that tells "a" from "A", removing one takes the same key off the list, not the other.
  THashList exact(8);
  exact.Add("a", P(1));
  exact.Add("A", P(2));
  exact.Remove("A");
  EXPECT_EQ(KeysOf(exact), std::vector<std::string>{"a"});
}

TEST(Hash, IterationOrderAndUnlinkingBySuccessorThenPredecessor) {
  THashList map(1);  // one bucket: one tree
  EXPECT_TRUE(map.Iterate(nullptr, [](void*, const std::string&, void*&) -> bool {
    ADD_FAILURE() << "called for an empty map";
    return true;
  }));
  for (const char* k : {"d", "b", "f", "a", "c", "e", "g"}) map.Add(k, P(1));
  EXPECT_EQ(Walk(map), (std::vector<std::string>{"d", "b", "a", "c", "f", "e", "g"}));  // pre-order
  map.Remove("d");  // the leftmost entry of its right subtree takes its place
  EXPECT_EQ(Walk(map), (std::vector<std::string>{"e", "b", "a", "c", "f", "g"}));
  map.Remove("e");  // now the rightmost entry of its left subtree
  EXPECT_EQ(Walk(map), (std::vector<std::string>{"c", "b", "a", "f", "g"}));
  for (const char* k : {"a", "b", "c", "f", "g"}) EXPECT_TRUE(map.Has(k)) << k;

  int calls = 0;
  EXPECT_FALSE(map.Iterate(nullptr, [&](void*, const std::string&, void*& value) {
    value = P(9);
    return ++calls < 2;  // the second call stops it
  }));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(map.GetData("c"), P(9));
  EXPECT_EQ(map.GetData("b"), P(9));
  EXPECT_EQ(map.GetData("a"), P(1));
}

TEST(Hash, RemoveDataTakesEveryEntryWithTheValue) {
  THashList map(1);
  for (const char* k : {"m", "f", "t", "c", "h", "p", "w", "a", "e"}) map.Add(k, P(1));
  for (const char* k : {"f", "w", "e"}) map.SetData(k, P(2));  // three entries at different depths
  std::string key;
  EXPECT_TRUE(map.FindData(P(2), key));
  EXPECT_EQ(key, "f");  // the first in iteration order
  map.RemoveData(P(2));
  EXPECT_EQ(map.Count(), 6);
  for (const char* k : {"m", "t", "c", "h", "p", "a"}) EXPECT_TRUE(map.Has(k)) << k;
  for (const char* k : {"f", "w", "e"}) EXPECT_FALSE(map.Has(k)) << k;
  EXPECT_FALSE(map.FindData(P(2), key));
  map.RemoveData(P(3));  // nothing holds it
  EXPECT_EQ(map.Count(), 6);
}

TEST(Hash, ResizingKeepsTheEntriesAndNoBucketsFailEveryLookUp) {
  THashList map(2);
  for (int i = 0; i < 50; ++i) map.Add("k" + std::to_string(i), P(i + 1));
  map.SetHashSize(97);
  EXPECT_EQ(map.Count(), 50);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(map.GetData("k" + std::to_string(i)), P(i + 1));
  EXPECT_THROW(map.SetHashSize(0), EDivByZero);  // it would lose them
  EXPECT_THROW(map.SetHashSize(-1), EArgumentOutOfRangeException);
  EXPECT_EQ(map.GetData("k7"), P(8));

  THashList none(0);
  EXPECT_THROW(none.Has("x"), EDivByZero);
  EXPECT_THROW(none.Add("x", P(1)), EDivByZero);
  EXPECT_TRUE(none.Iterate(nullptr, [](void*, const std::string&, void*&) { return false; }));
  none.SetHashSize(4);
  none.Add("x", P(1));
  EXPECT_TRUE(none.Has("x"));
}

TEST(Hash, ClearEmptiesMapAndKeysAndCustomHashesBelowZeroStillFindABucket) {
  THashList map(3);
  for (const char* k : {"a", "b", "c", "d"}) map.Add(k, P(1));
  map.SetData("e", P(2));
  map.Clear();
  EXPECT_EQ(map.Count(), 0);
  EXPECT_TRUE(map.Keys().IsEmpty());
  EXPECT_FALSE(map.Has("e"));
  map.Add("a", P(3));  // usable again
  EXPECT_EQ(map.GetData("a"), P(3));

  THashList odd(7, nullptr, [](std::string_view key) { return -static_cast<int32_t>(key.size()) - 1; });
  odd.Add("abc", P(1));
  EXPECT_TRUE(odd.Has("abc"));
}

TEST(Hash, ReadyMadeCallbacksFreeTheValues) {
  static int freed = 0;
  struct TOwned : TObject {
    ~TOwned() override { ++freed; }
  };
  THashList objects(8);
  objects.Add("a", new TOwned);
  objects.Add("b", new TOwned);
  EXPECT_TRUE(objects.Iterate(nullptr, Iterate_FreeObjects));
  EXPECT_EQ(freed, 2);
  EXPECT_EQ(objects.GetData("a"), nullptr);

  THashList blocks(8);
  blocks.Add("a", std::malloc(16));
  blocks.Add("b", std::malloc(32));
  EXPECT_TRUE(blocks.Iterate(nullptr, Iterate_FreeMem));
  blocks.Add("c", std::malloc(8));
  EXPECT_TRUE(blocks.Iterate(nullptr, Iterate_Dispose));
  EXPECT_EQ(blocks.GetData("c"), nullptr);  // the sanitizer build would report a leak otherwise
}

TEST(Hash, VariantValues) {
  THashOfVariants map(8, TextCompare, TextHash);
  map.Add("n", Variant(int32_t(1)));
  map.Add("m", Variant(int64_t(1)));  // the same value in another type
  map.Add("s", Variant("1.5"));
  map.Add("t", Variant("x"));
  EXPECT_TRUE(map.GetData("missing").IsEmpty());
  std::string key;
  EXPECT_TRUE(map.FindData(Variant(1.5), key));
  EXPECT_EQ(key, "s");
  map.RemoveData(Variant(1.0));
  EXPECT_EQ(map.Count(), 2);
  EXPECT_FALSE(map.Has("N"));
  EXPECT_FALSE(map.Has("m"));
  EXPECT_EQ(map.Keys().ToVector(), (std::vector<std::string>{"s", "t"}));
  Variant v;
  EXPECT_TRUE(map.Find("T", v));
  EXPECT_EQ(VarToStr(v), "x");
  EXPECT_EQ(VarToStr(map.Remove("t")), "x");
}
