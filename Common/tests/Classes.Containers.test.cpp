// Ownership and search rules of the owning lists, dictionaries and smart pointers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Common.Classes.h"
#include "Common.Rtl.SysUtils.h"

using namespace kestrova;

namespace {

// Records which plain objects were freed, in order.
std::vector<int> gFreed;

// Has no reference count, so an instance goes only by delete or by leaving its scope, and either
// way its Id lands in gFreed. The default id of 0 lets TSmartPointer::Make() build one without
// arguments.
struct TPlain {
  explicit TPlain(int id = 0) : Id(id) {}
  ~TPlain() { gFreed.push_back(Id); }
  int Id;
};

// Counted objects report their end twice: here as a number, and in gCountedOrder as the sequence
// of their ids.
std::atomic<int> gCountedGone{0};
std::vector<int> gCountedOrder;

class IThing : public virtual IBaseInterface {
  KS_INTERFACE(IThing, "{7B3D2E10-5555-4444-8888-00000000C0DE}")
  virtual int Id() = 0;

protected:
  // Protected and non-virtual, so code cannot delete through an IThing pointer; a TThing has to go
  // through its reference count.
  ~IThing() = default;
};

// The destructor writes to globals, so a test can tell that the last count went without touching
// the destroyed object.
class TThing : public TInterfacedObject, public IThing {
public:
  explicit TThing(int id = 0) : fId(id) {}
  ~TThing() override {
    ++gCountedGone;
    gCountedOrder.push_back(fId);
  }
  int Id() override { return fId; }

private:
  int fId;
};

// The records are globals shared by the tests here, and objects destroyed at the end of one test
// still add entries. A test that reads the records must call this first.
void ResetTracking() {
  gFreed.clear();
  gCountedGone = 0;
  gCountedOrder.clear();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TObjectList

TEST(TObjectList, OwningListFreesOnEveryRemovalButDetach) {
  // One way of taking an item out: act performs it on a list holding just that item, freed says
  // whether an owning list must free the item, and left is the count afterwards.
  struct Case {
    const char* name;
    std::function<void(TObjectList<TPlain>&, TPlain*)> act;
    bool freed;
    int32_t left;
  };
  // "Set other" is the one case with an item left, because slot 0 stays in place and now holds
  // nil.
  const Case cases[] = {
      {"Remove", [](auto& l, TPlain* p) { EXPECT_EQ(l.Remove(p), 0); }, true, 0},
      {"Delete", [](auto& l, TPlain*) { l.Delete(0); }, true, 0},
      {"Clear", [](auto& l, TPlain*) { l.Clear(); }, true, 0},
      {"Set other", [](auto& l, TPlain*) { l.Set(0, nullptr); }, true, 1},
      {"Delete predicate", [](auto& l, TPlain*) { l.Delete([](TPlain* const& p) { return p->Id == 1; }); }, true, 0},
      {"Detach", [](auto& l, TPlain* p) { EXPECT_EQ(l.Detach(p), 0); }, false, 0},
  };
  for (bool owns : {true, false}) {
    for (const Case& c : cases) {
      ResetTracking();
      TPlain* item = new TPlain(1);
      {
        TObjectList<TPlain> list(owns);
        list.Add(item);
        c.act(list, item);
        EXPECT_EQ(list.GetCount(), c.left) << c.name;
        // The && binds tighter than the ?:, so one free is expected only when the list owns and
        // the case frees. Detach on an owning list gives 0, and so does Delete on a non-owning
        // one.
        EXPECT_EQ(gFreed.size(), owns && c.freed ? 1u : 0u) << c.name << " owns=" << owns;
      }
      // Runs after the list's scope has closed, so a free by the list's destructor would be on
      // record too. An empty record means that the item is still ours to delete.
      if (gFreed.empty()) delete item;
    }
  }
  // Destruction of an owning list frees what it holds; of a non-owning one nothing.
  ResetTracking();
  { TObjectList<TPlain> list(true); list.Add(new TPlain(5)); }
  EXPECT_EQ(gFreed, std::vector<int>{5});
  ResetTracking();
  // Lives on the stack, so a list that wrongly deleted it would corrupt memory. Its own destructor
  // logs 6 only at the end of the test, after the check below.
  TPlain kept(6);
  { TObjectList<TPlain> list(false); list.Add(&kept); }
  EXPECT_TRUE(gFreed.empty());
}

TEST(TObjectList, SetOfTheStoredItemChangesNothing) {
  ResetTracking();
  TObjectList<TPlain> list(true);
  TPlain* item = list.AddSelf(new TPlain(1));
  // Set on an owning list frees the item it replaces. Here the old and new pointers are equal, and
  // freeing would leave the slot pointing at a dead object.
  list.Set(0, item);
  EXPECT_TRUE(gFreed.empty());
  EXPECT_EQ(list.Get(0), item);
}

TEST(TObjectList, ClearAndPredicateDeleteFreeFromTheLast) {
  ResetTracking();
  TObjectList<TPlain> list(true);
  for (int id : {1, 2, 3, 4, 5}) list.Add(new TPlain(id));
  list.Delete([](TPlain* const& p) { return p->Id % 2 == 1; });  // three match
  // Of 1 to 5 the odd ids match and are freed from the highest index down, which leaves 2 and 4 in
  // their old order.
  EXPECT_EQ(gFreed, (std::vector<int>{5, 3, 1}));
  ASSERT_EQ(list.GetCount(), 2);
  EXPECT_EQ(list.Get(0)->Id, 2);
  gFreed.clear();
  list.Add(nullptr);  // a nil item is never freed
  list.Clear();
  // The list held 2, 4, nil. Walking from the back skips the nil, then frees 4 and 2.
  EXPECT_EQ(gFreed, (std::vector<int>{4, 2}));
}

TEST(TObjectList, SearchAndWalk) {
  ResetTracking();
  TObjectList<TPlain> list(true);
  TPlain* a = list.AddSelf(new TPlain(1));
  // Inserting at 0 pushes the first item to index 1, so the order from here on is b (Id 2), a (Id
  // 1).
  TPlain* b = list.InsertSelf(0, new TPlain(2));
  EXPECT_EQ(list.IndexOf(a), 1);
  EXPECT_TRUE(list.Exists(b));
  EXPECT_EQ(list.IndexOf(nullptr), -1);
  EXPECT_EQ(list.Find([](TPlain* const& p) { return p->Id == 1; }), a);
  // A search without a match answers nil rather than throwing, unlike an index out of range.
  EXPECT_EQ(list.Find([](TPlain* const& p) { return p->Id == 9; }), nullptr);
  std::vector<std::pair<int, int>> seen;
  list.ForEach([&](TPlain* const& p, int32_t i) { seen.emplace_back(p->Id, i); });
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{2, 0}, {1, 1}}));
  EXPECT_EQ(list.First(), b);
  EXPECT_EQ(list.Last(), a);
  EXPECT_EQ(list.ToArray(), (std::vector<TPlain*>{b, a}));
  EXPECT_EQ(list.PList()->size(), 2u);
  TPlain absent(3);
  // Ownership covers stored items only: a pointer that is not in the list gives -1 and is not
  // freed, which matters here because absent is on the stack.
  EXPECT_EQ(list.Remove(&absent), -1);
  EXPECT_TRUE(gFreed.empty());
}

TEST(TObjectList, IndexErrorsLoseNothing) {
  ResetTracking();
  TObjectList<TPlain> list(true);
  list.Add(new TPlain(1));
  try {
    // With one item stored, index 0 is the only valid one, so 1 is the nearest value that must
    // fail.
    list.Delete(1);
    FAIL();
  } catch (const EArgumentOutOfRangeException& e) {
    EXPECT_STREQ(e.what(), "Argument out of range");
  }
  EXPECT_THROW(list.Get(-1), EArgumentOutOfRangeException);
  // Inserting at 2 would leave a gap behind the single item, so it is refused and the count stays
  // at 1.
  EXPECT_THROW(list.Insert(2, nullptr), EArgumentOutOfRangeException);
  EXPECT_EQ(list.GetCount(), 1);
  EXPECT_TRUE(gFreed.empty());
  TObjectList<TPlain> empty(true);
  // First on an empty list counts as an index error; it does not answer nil.
  EXPECT_THROW(empty.First(), EArgumentOutOfRangeException);
}

TEST(TObjectList, OnNotifyReportsAddedRemovedExtracted) {
  TObjectList<TPlain> list(false);
  TPlain a(1), b(2);
  std::string log;
  list.SetOnNotify([&](TObject*, TPlain* const& item, TCollectionNotification action) {
    // The action picks a letter by its index in the literal: 0 is A, 1 is R and 3 is X, used for
    // anything that is neither added nor removed.
    log += std::to_string(item->Id) + "AR X"[action == cnAdded ? 0 : action == cnRemoved ? 1 : 3];
  });
  list.Add(&a);
  list.Add(&b);
  list.Detach(&a);
  list.Set(0, &a);
  list.Delete(0);
  // The two adds give 1A2A and Detach gives 1X. Set replaces b with a and reports the removal
  // before the addition, 2R1A, and the final Delete gives 1R.
  EXPECT_EQ(log, "1A2A1X2R1A1R");
  // The handler captures log by reference, and log is destroyed before the list because it was
  // declared later. Dropping the handler rules out a late call into a dead string.
  list.SetOnNotify(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Sorting (all lists share it)

TEST(ListSort, EmptyOneAndManyItems) {
  TList<int> list;
  // The list's comparers are three-way: negative, zero or positive, not the true or false that
  // std::sort expects.
  auto asc = [](const int& a, const int& b) { return a < b ? -1 : a > b ? 1 : 0; };
  list.Sort(asc);
  EXPECT_EQ(list.Count(), 0);
  list.Add(3);
  list.Sort(asc);
  EXPECT_EQ(list.ToArray(), std::vector<int>{3});

  // The fixed seed yields the same numbers on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  std::vector<int> values;
  // 500 draws from only 50 possible values guarantee many duplicates, which exercises the handling
  // of equal items.
  for (int i = 0; i < 500; ++i) values.push_back(static_cast<int>(rng() % 50));
  for (int v : values) list.Add(v);
  list.Sort(asc);
  // The list still holds the 3 added earlier, so the expected values need it as well: 501 in
  // total.
  values.push_back(3);
  std::sort(values.begin(), values.end());
  EXPECT_EQ(list.ToArray(), values);
}

TEST(ListSort, EqualItemsMayChangeOrder) {
  // The middle item is the pivot: with two equal items they are exchanged.
  TObjectList<TPlain> list(false);
  TPlain a(1), b(1), c(0);
  list.Add(&a);
  list.Add(&b);
  // Subtraction is fine for these small ids; with values far apart it could overflow int and give
  // the wrong sign.
  auto byId = [](TPlain* const& x, TPlain* const& y) { return x->Id - y->Id; };
  list.Sort(byId);
  // Both ids are 1, so the comparer returns 0, and yet the two come out swapped. Callers must not
  // count on a stable sort.
  EXPECT_EQ(list.ToArray(), (std::vector<TPlain*>{&b, &a}));
  list.Add(&c);
  list.Sort(byId);
  EXPECT_EQ(list.First(), &c);
}

// ---------------------------------------------------------------------------------------------
// TInterfacedObjectList

TEST(TInterfacedObjectList, HoldsOneCountPerItem) {
  ResetTracking();
  TInterfacedObjectList<TThing> list;
  // New hands out an object with count 0, so the 1 checked next is the list's own.
  TThing* gone = list.AddSelf(New<TThing>(1));
  EXPECT_EQ(gone->GetRefCount(), 1);
  list.Remove(gone);
  EXPECT_EQ(gCountedGone, 1);  // no other reference: destroyed

  TThing* kept = New<TThing>(2);
  list.Add(kept);
  EXPECT_EQ(list.Detach(kept), 0);
  EXPECT_EQ(kept->GetRefCount(), 1);  // the list's count passed to us
  EXPECT_EQ(gCountedGone, 1);
  // Detach left the count with us, so without this release the object would leak.
  ReleaseAndNil(kept);
  EXPECT_EQ(gCountedGone, 2);
}

TEST(TInterfacedObjectList, SetObjectExtractAndClearOrder) {
  ResetTracking();
  TInterfacedObjectList<TThing> list;
  for (int id : {1, 2, 3}) list.Add(New<TThing>(id));
  TRef<IThing> mine(New<TThing>(4));
  // The list takes TThing pointers while the reference is typed as IThing. The static_cast holds
  // because the object behind it was created as a TThing.
  TThing* four = static_cast<TThing*>(mine.get());
  list.SetObject(0, four);  // releases 1, takes a count on 4
  EXPECT_EQ(gCountedOrder, std::vector<int>{1});
  EXPECT_EQ(four->GetRefCount(), 2);
  list.SetObject(0, four);  // the same item again keeps one count
  EXPECT_EQ(four->GetRefCount(), 2);
  EXPECT_EQ(list.ExtractAt(0), four);  // we hold our own reference, so it lives
  // ExtractAt gives up the list's count, 2 down to 1, whereas Detach passes that count to the
  // caller. Without a reference of our own the returned pointer would be dead.
  EXPECT_EQ(four->GetRefCount(), 1);
  list.Insert(0, four);
  EXPECT_EQ(four->GetRefCount(), 2);
  gCountedOrder.clear();
  // Leaves the list with the last count on 4; otherwise Clear would not destroy it and its id
  // would be missing below.
  mine = nullptr;
  list.Clear();
  // The list stood at 4, 2, 3, and Clear releases from the back.
  EXPECT_EQ(gCountedOrder, (std::vector<int>{3, 2, 4}));
}

TEST(TInterfacedObjectList, PredicateDeleteReleasesEveryMatch) {
  ResetTracking();
  TInterfacedObjectList<TThing> list;
  for (int id : {1, 2, 3, 4}) list.Add(New<TThing>(id));
  list.Delete([](TThing* const& t) { return t->Id() > 1; });
  // Three items match and are released from the back, the same direction as in TObjectList.
  EXPECT_EQ(gCountedOrder, (std::vector<int>{4, 3, 2}));
  EXPECT_EQ(list.GetCount(), 1);
}

// ---------------------------------------------------------------------------------------------
// TInterfaceList

TEST(TInterfaceList, PredicateDeleteRemovesOnlyTheFirst) {
  ResetTracking();
  TInterfaceList<IThing> list;
  for (int id : {1, 2, 3}) list.Add(TRef<IThing>(New<TThing>(id)));
  // Ids 2 and 3 both match, but only 2 goes. The same call on a TInterfacedObjectList removes all
  // matches, so the two lists are not interchangeable here.
  list.Delete([](const TRef<IThing>& t) { return t->Id() >= 2; });
  ASSERT_EQ(list.GetCount(), 2);
  EXPECT_EQ(list.Get(0)->Id(), 1);
  EXPECT_EQ(list.Get(1)->Id(), 3);
  EXPECT_EQ(gCountedOrder, std::vector<int>{2});
}

TEST(TInterfaceList, FindGivesANewReferenceAndRemoveDropsTheList) {
  ResetTracking();
  TInterfaceList<IThing> list;
  list.Add(TRef<IThing>(New<TThing>(1)));
  TRef<IThing> found = list.Find([](const TRef<IThing>& t) { return t->Id() == 1; });
  ASSERT_TRUE(found);
  EXPECT_FALSE(list.Find([](const TRef<IThing>& t) { return t->Id() == 2; }));
  EXPECT_EQ(list.Remove(found), 0);
  EXPECT_EQ(gCountedGone, 0);  // we still hold it
  // The first Remove took the entry out, so a second one finds nothing, even though the object
  // itself is still alive.
  EXPECT_EQ(list.Remove(found), -1);
  found = nullptr;
  EXPECT_EQ(gCountedGone, 1);
  int walked = 0;
  list.ForEach([&](const TRef<IThing>&) { ++walked; });
  EXPECT_EQ(walked, 0);
}

// ---------------------------------------------------------------------------------------------
// Dictionaries

TEST(TObjectDictionary, OwningDictionaryFreesReplacedAndRemovedValues) {
  ResetTracking();
  {
    TObjectDictionary<std::string, TPlain> dict(true);
    dict.Add("a", new TPlain(1));
    dict.AddOrSetValue("a", new TPlain(2));
    EXPECT_EQ(gFreed, std::vector<int>{1});
    dict.AddOrSetValue("a", dict.GetItem("a"));  // the stored value again: no change
    EXPECT_EQ(gFreed, std::vector<int>{1});
    dict.Remove("a");
    EXPECT_EQ(gFreed, (std::vector<int>{1, 2}));
    dict.Add("b", new TPlain(3));
    auto pair = dict.ExtractPair("b");  // extraction never frees
    EXPECT_EQ(gFreed.size(), 2u);
    // The extracted value belongs to us now, and this delete is what puts 3 into the record.
    delete pair.second;
    dict.Add("c", new TPlain(4));
    // Add refuses a key that is already present and leaves the stored value alone: 4 is still
    // there to be freed at the end.
    EXPECT_THROW(dict.Add("c", nullptr), EListError);
    EXPECT_THROW(dict.GetItem("zz"), EListError);
    // A nil value may be stored, and destruction skips it, so it adds nothing to the final record.
    dict.Add("nil", nullptr);
  }
  EXPECT_EQ(gFreed, (std::vector<int>{1, 2, 3, 4}));  // destruction frees what is left
}

TEST(TObjectDictionary, DetachRemovesEveryKeyOfTheValueWithoutFreeing) {
  ResetTracking();
  TObjectDictionary<int, TPlain> dict(true);
  TPlain* shared = new TPlain(1);
  dict.Add(1, shared);
  // One object under two keys of an owning dictionary: removing just one key would free it while
  // the other still points at it. Detach drops both keys at once.
  dict.Add(2, shared);
  dict.Add(3, new TPlain(3));
  dict.Detach(shared);
  EXPECT_FALSE(dict.ContainsKey(1));
  EXPECT_FALSE(dict.ContainsKey(2));
  EXPECT_TRUE(dict.ContainsKey(3));
  EXPECT_TRUE(gFreed.empty());
  delete shared;
  dict.Remove(3);  // detaching ended: removals free again
  EXPECT_EQ(gFreed, (std::vector<int>{1, 3}));
}

TEST(TObjectDictionary, NonOwningDictionaryNeverFrees) {
  ResetTracking();
  // Declared outside the inner scope, so they outlive the dictionary and log nothing before the
  // final check.
  TPlain a(1), b(2);
  {
    TObjectDictionary<int, TPlain> dict(false);
    dict.Add(1, &a);
    dict.AddOrSetValue(1, &b);
    dict.Add(2, &a);
    dict.Remove(2);
  }
  EXPECT_TRUE(gFreed.empty());
}

TEST(TInterfacedObjectDictionary, CountsItsValues) {
  ResetTracking();
  TInterfacedObjectDictionary<std::string, TThing> dict;
  TThing* a = New<TThing>(1);
  dict.Add("a", a);
  EXPECT_EQ(a->GetRefCount(), 1);
  dict.AddOrSetValue("a", a);  // the same value: still one count
  EXPECT_EQ(a->GetRefCount(), 1);
  dict.AddOrSetValue("a", New<TThing>(2));
  // Replacing a value releases the old one, and the dictionary held its only count.
  EXPECT_EQ(gCountedOrder, std::vector<int>{1});
  auto pair = dict.ExtractPair("a");  // the dictionary's count passes to us
  EXPECT_EQ(pair.second->GetRefCount(), 1);
  ReleaseAndNil(pair.second);
  EXPECT_EQ(gCountedOrder, (std::vector<int>{1, 2}));
  dict.Add("c", New<TThing>(3));
  dict.Clear();
  EXPECT_EQ(gCountedGone, 3);
}

// ---------------------------------------------------------------------------------------------
// TSmartPointer

TEST(TSmartPointer, OrdinaryObjectGoesWithTheLastCopy) {
  ResetTracking();
  {
    TSmartPointer<TPlain> p(new TPlain(1));
    {
      TSmartPointer<TPlain> copy = p;
      EXPECT_TRUE(copy.Assigned());
      EXPECT_EQ(copy->Id, 1);
    }
    EXPECT_TRUE(gFreed.empty());
    p = p.get();  // storing the owned object again keeps it
    EXPECT_TRUE(gFreed.empty());
  }
  EXPECT_EQ(gFreed, std::vector<int>{1});
}

TEST(TSmartPointer, CountedObjectLivesByItsCount) {
  ResetTracking();
  {
    TSmartPointer<TThing> p(New<TThing>(1));  // fresh, count 0
    TSmartPointer<TThing> copy = p;
    // Each smart pointer adds its own count to a counted object, here two.
    EXPECT_EQ(p->GetRefCount(), 2);
  }
  EXPECT_EQ(gCountedGone, 1);

  TRef<IThing> other(New<TThing>(2));
  {
    TSmartPointer<TThing> p(static_cast<TThing*>(other.get()));
    // One count belongs to the interface reference and one to the smart pointer, which does not
    // take over the existing count.
    EXPECT_EQ(p->GetRefCount(), 2);
  }
  EXPECT_EQ(gCountedGone, 1);  // the interface still holds it
  EXPECT_EQ(other->Id(), 2);
}

TEST(TSmartPointer, ReleaseDetachAttach) {
  ResetTracking();
  TSmartPointer<TPlain> empty;
  empty.Release();
  EXPECT_FALSE(empty.Assigned());
  EXPECT_TRUE(!empty);

  TSmartPointer<TPlain> p(new TPlain(1));
  TSmartPointer<TPlain> copy = p;
  // p and copy share ownership, so Detach must end it for both. If only p were emptied,
  // copy.Release() would free an object that is now ours.
  TPlain* mine = p.Detach();
  EXPECT_FALSE(p.Assigned());
  EXPECT_EQ(p.get(), nullptr);
  copy.Release();  // the shared holder no longer frees it
  EXPECT_TRUE(gFreed.empty());
  delete mine;

  TSmartPointer<TThing> c(New<TThing>(2));
  TThing* counted = c.Detach();
  // Detaching a counted object hands over its count instead of dropping it, so someone must
  // release it later; here Attach takes it on.
  EXPECT_EQ(counted->GetRefCount(), 1);
  EXPECT_EQ(gCountedGone, 0);
  TSmartPointer<TThing> adopted;
  adopted.Attach(counted);  // takes over our count
  EXPECT_EQ(counted->GetRefCount(), 1);
  EXPECT_TRUE(adopted == counted);
  adopted.Release();
  EXPECT_EQ(gCountedGone, 1);
}

TEST(TSmartPointer, MakeAndAsPtr) {
  ResetTracking();
  {
    auto plain = TSmartPointer<TPlain>::Make();
    auto counted = TSmartPointer<TThing>::Make();
    EXPECT_EQ(counted->GetRefCount(), 1);
    TObject* asObject = New<TThing>(3);
    // The object starts at 0 and the smart pointer brings it to 1, although it was reached through
    // a plain TObject pointer.
    TSmartPointer<TThing> viaObject = asObject->AsPtr<TThing>();
    EXPECT_EQ(viaObject->GetRefCount(), 1);
    TSmartPointer<TObject> generic(static_cast<TObject*>(New<TThing>(4)));  // still counted
    // The static type is TObject, so counting has to be detected from the actual object. If it
    // were treated as a plain one, its count would not be 1.
    EXPECT_EQ(dynamic_cast<TThing*>(generic.get())->GetRefCount(), 1);
  }
  EXPECT_EQ(gFreed, std::vector<int>{0});
  // One from Make and those with ids 3 and 4. The single 0 in gFreed is the default id of the
  // TPlain from Make.
  EXPECT_EQ(gCountedGone, 3);
}
