// The lock-taking lists: ownership of what they drop, counted hand-outs, the lock's re-entrance
// and its release on errors, and readers and writers on several threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Common.Classes.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.ThreadList.h"

using namespace kestrova;

namespace {

// Plain objects that record, in order, which of them were freed (single-threaded tests only).
std::vector<int> gFreed;

// The destructor appends the id to gFreed, so a test can check the order of frees as well as their
// number. Objects freed by earlier steps leave ids there too, hence the clearing before each
// measurement.
struct TPlain {
  explicit TPlain(int id = 0) : Id(id) {}
  ~TPlain() { gFreed.push_back(Id); }
  int Id;
};

class ILabelled : public virtual IBaseInterface {
  KS_INTERFACE(ILabelled, "{2E1A8C44-1D0B-4F3C-9A57-5C0FFEE0153A}")
  virtual int Id() = 0;

protected:
  // Protected and not virtual: outside code cannot delete an object through ILabelled, so its life
  // is governed by reference counts.
  ~ILabelled() = default;
};

// Counted objects that count their destructions (safe from any thread).
std::atomic<int> gGone{0};

// The id is fixed at construction, so several threads may call Id() without a lock as long as each
// holds the item alive.
class TItem : public TInterfacedObject, public ILabelled {
public:
  explicit TItem(int id = 0) : fId(id) {}
  ~TItem() override { ++gGone; }
  int Id() override { return fId; }

private:
  int fId;
};

// A counted object without ILabelled.
class TOther : public TInterfacedObject {};

// The TRefs hold counts of their own, so the ids can be read after the list's lock is gone, even
// if the list has dropped the items meanwhile.
std::vector<int> Ids(const std::vector<TRef<TItem>>& items) {
  std::vector<int> ids;
  for (const TRef<TItem>& item : items) ids.push_back(item->Id());
  return ids;
}

// Each new object goes straight into the list, which then holds its single count. Dropping it
// there destroys it unless a hand-out still holds it.
void Fill(TThreadInterfacedObjectList<TItem>& list, std::initializer_list<int> ids) {
  for (int id : ids) list.Add(New<TItem>(id));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TThreadObjectList

TEST(TThreadObjectList, FreesWhatItDropsOnlyWhenItOwnsTheObjects) {
  // Each case gets a fresh list of 1, 2, 3. The order of the frees is part of the expectation:
  // Clear and the predicate form of Delete work from the back, so deleting everything but 2 gives
  // 3, then 1.
  struct Case {
    const char* name;
    std::function<void(TThreadObjectList<TPlain>&)> drop;
    std::vector<int> freedWhenOwner;  // ids 1, 2, 3 are in the list
  } cases[] = {
      {"Remove", [](auto& l) { EXPECT_EQ(l.Remove(l.Get(0)), 0); }, {1}},
      {"Delete(index)", [](auto& l) { l.Delete(1); }, {2}},
      {"Delete(predicate)", [](auto& l) { l.Delete([](TPlain* const& p) { return p->Id != 2; }); }, {3, 1}},
      {"Clear", [](auto& l) { l.Clear(); }, {3, 2, 1}},
      {"Set another", [](auto& l) { l.Set(2, new TPlain(9)); }, {3}},
      {"Set the same", [](auto& l) { l.Set(1, l.Get(1)); }, {}},
      {"Remove an absent one",
       [](auto& l) {
         // Raw storage gives an address that is surely not in the list. No TPlain is constructed
         // in it, so no destructor adds an id to gFreed.
         alignas(TPlain) unsigned char elsewhere[sizeof(TPlain)];  // compared by address only
         EXPECT_EQ(l.Remove(reinterpret_cast<TPlain*>(elsewhere)), -1);
         EXPECT_EQ(l.GetCount(), 3);
       },
       {}},
  };
  for (bool owner : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (owner ? " (owner)" : " (not owner)"));
      std::set<TPlain*> ours;  // what the test frees itself
      {
        TThreadObjectList<TPlain> list(owner);
        for (int id : {1, 2, 3}) ours.insert(list.AddSelf(new TPlain(id)));
        // Comes after the filling and right before the drop, because the previous round's own
        // deletes have left ids here.
        gFreed.clear();
        c.drop(list);
        EXPECT_EQ(gFreed, owner ? c.freedWhenOwner : std::vector<int>{});
        if (owner) {
          // An owning list has freed these objects or will free them at the end of the block, so
          // deleting them here would free them twice.
          ours.clear();
        } else {
          // Picks up objects the case itself created. After "Set another" the list holds 1, 2 and
          // 9 while ours still has the replaced 3, so the set ends with four objects and no
          // duplicates.
          for (TPlain* p : list.ToArray()) ours.insert(p);
          // Even emptying the whole list frees nothing when it is not the owner.
          list.Clear();
          EXPECT_EQ(gFreed, std::vector<int>{});
        }
      }
      for (TPlain* p : ours) delete p;
    }
  }
}

TEST(TThreadObjectList, DetachHandsTheObjectBackWithoutFreeing) {
  gFreed.clear();
  TPlain* a;
  {
    TThreadObjectList<TPlain> list(true);
    a = list.AddSelf(new TPlain(1));
    EXPECT_EQ(list.Add(new TPlain(2)), 1);
    // Returns the position the object had. The second call finds nothing and returns -1, so
    // ownership passes to the caller once.
    EXPECT_EQ(list.Detach(a), 0);
    EXPECT_EQ(list.Detach(a), -1);
    EXPECT_EQ(list.GetCount(), 1);
    EXPECT_TRUE(gFreed.empty());
  }
  // The list's destruction frees 2, which it still owned. The detached 1 is left for the test to
  // delete.
  EXPECT_EQ(gFreed, std::vector<int>{2});
  delete a;
}

TEST(TThreadObjectList, PositionsSearchesAndOrder) {
  gFreed.clear();
  TThreadObjectList<TPlain> list(true);
  EXPECT_EQ(list.Find([](TPlain* const&) { return true; }), nullptr);
  for (int id : {5, 3, 8}) list.Add(new TPlain(id));
  // Inserting at 1 pushes the later items back: 5, 3, 8 becomes 5, 4, 3, 8.
  TPlain* four = list.InsertSelf(1, new TPlain(4));
  EXPECT_EQ(list.IndexOf(four), 1);
  EXPECT_TRUE(list.Exists(four));
  // The search runs from the front, so 5 is found although 8 matches too.
  EXPECT_EQ(list.Find([](TPlain* const& p) { return p->Id > 4; })->Id, 5);
  EXPECT_EQ(list.First()->Id, 5);
  EXPECT_EQ(list.Last()->Id, 8);
  std::vector<int> seen;
  list.ForEach([&](TPlain* const& p, int32_t index) {
    EXPECT_EQ(index, static_cast<int32_t>(seen.size()));
    seen.push_back(p->Id);
  });
  EXPECT_EQ(seen, (std::vector<int>{5, 4, 3, 8}));
  // Sorting gives 3, 4, 5, 8. Exchange(0, 3) swaps the ends to 8, 4, 5, 3, and Move(0, 1) then
  // puts 8 behind 4: 4, 8, 5, 3.
  list.Sort([](TPlain* const& a, TPlain* const& b) { return a->Id - b->Id; });
  list.Exchange(0, 3);
  list.Move(0, 1);
  seen.clear();
  for (TPlain* p : list.ToArray()) seen.push_back(p->Id);
  EXPECT_EQ(seen, (std::vector<int>{4, 8, 5, 3}));
  EXPECT_EQ(list.InternalIndexOf([](TPlain* const& p) { return p->Id == 5; }), 2);
  EXPECT_EQ(list.InternalIndexOf([](TPlain* const& p) { return p->Id == 6; }), -1);
  // Four items make 3 the last valid index.
  EXPECT_THROW(list.Get(4), EArgumentOutOfRangeException);
  // Reordering must not pass through the freeing that Set and Delete do.
  EXPECT_TRUE(gFreed.empty());
}

TEST(TThreadObjectList, SortCallsNoComparisonForFewerThanTwoItems) {
  TThreadObjectList<TPlain> list(true);
  int calls = 0;
  auto compare = [&](TPlain* const& a, TPlain* const& b) {
    ++calls;
    return a->Id - b->Id;
  };
  list.Sort(compare);
  EXPECT_EQ(calls, 0);
  list.Add(new TPlain(1));
  list.Sort(compare);
  EXPECT_EQ(list.GetCount(), 1);
  EXPECT_EQ(list.First()->Id, 1);
  gFreed.clear();
}

// ---------------------------------------------------------------------------------------------
// TThreadInterfacedObjectList

TEST(TThreadInterfacedObjectList, DetachKeepsTheItemWithOneCountRemoveDestroysIt) {
  // The counter is shared by the tests, so each one starts it anew.
  gGone = 0;
  TThreadInterfacedObjectList<TItem> list;
  TItem* kept = list.AddSelf(New<TItem>(1));
  TItem* dropped = list.AddSelf(New<TItem>(2));
  // The list took over the count that New created. The pointer from AddSelf carries none of its
  // own and is good only while the list holds the item.
  EXPECT_EQ(kept->GetRefCount(), 1);

  EXPECT_EQ(list.Detach(kept), 0);
  EXPECT_EQ(gGone, 0);
  EXPECT_EQ(kept->GetRefCount(), 1);  // the list's count is now the caller's
  EXPECT_EQ(list.Detach(kept), -1);
  // Remove must not release an item it does not find, or it would take the count that now belongs
  // to the caller.
  EXPECT_EQ(list.Remove(kept), -1);
  EXPECT_EQ(list.GetCount(), 1);

  EXPECT_EQ(list.Remove(dropped), 0);
  EXPECT_EQ(gGone, 1);
  EXPECT_EQ(list.GetCount(), 0);

  // Gives up the count received from Detach. It is the last one, so the item is destroyed here and
  // gGone goes from 1 to 2.
  ReleaseAndNil(kept);
  EXPECT_EQ(gGone, 2);
}

TEST(TThreadInterfacedObjectList, ReleasesOnEveryWayOut) {
  // gone counts the items destroyed by the call, left those still listed. Replacing one of three
  // gives 1 and 3, since the new item takes the slot. Setting the same object again must not
  // release it away, so it gives 0 and 3.
  struct Case {
    const char* name;
    std::function<void(TThreadInterfacedObjectList<TItem>&)> drop;
    int gone;  // of the three items 1, 2, 3
    int left;
  } cases[] = {
      {"Delete(index)", [](auto& l) { l.Delete(0); }, 1, 2},
      {"Delete(predicate)", [](auto& l) { l.Delete([](TItem* const& i) { return i->Id() != 2; }); }, 2, 1},
      {"Delete(everything)", [](auto& l) { l.Delete([](TItem* const&) { return true; }); }, 3, 0},
      {"Clear", [](auto& l) { l.Clear(); }, 3, 0},
      {"SetObject another", [](auto& l) { l.SetObject(1, New<TItem>(9)); }, 1, 3},
      {"SetObject the same", [](auto& l) { l.SetObject(1, l.GetObject(1)); }, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      TThreadInterfacedObjectList<TItem> list;
      Fill(list, {1, 2, 3});
      gGone = 0;
      c.drop(list);
      EXPECT_EQ(gGone, c.gone);
      EXPECT_EQ(list.GetCount(), c.left);
      // Reset while the list still lives, so that the check after the block counts just what the
      // destructor releases.
      gGone = 0;
    }
    EXPECT_EQ(gGone, c.left);  // the destruction releases what stayed
  }
}

TEST(TThreadInterfacedObjectList, HandOutsHoldCountsOfTheirOwn) {
  gGone = 0;
  TThreadInterfacedObjectList<TItem> list;
  // An empty list, like a search without a match, hands out an unassigned pointer instead of
  // raising.
  TSmartPointer<TItem> none = list.Find([](TItem* const&) { return true; });
  EXPECT_FALSE(none.Assigned());
  EXPECT_EQ(static_cast<TItem*>(none), nullptr);

  Fill(list, {1, 2, 3});
  TSmartPointer<TItem> found = list.Find([](TItem* const& i) { return i->Id() == 2; });
  TSmartPointer<TItem> first = list.First();
  TSmartPointer<TItem> last = list.Last();
  TSmartPointer<TItem> got = list.Get(1);
  std::vector<TRef<TItem>> all = list.ToArray();
  list.Clear();
  EXPECT_EQ(gGone, 0);  // every item is still held by a hand-out
  EXPECT_EQ(found->Id(), 2);
  EXPECT_EQ(first->Id(), 1);
  EXPECT_EQ(last->Id(), 3);
  EXPECT_EQ(got.get(), found.get());
  EXPECT_EQ(Ids(all), (std::vector<int>{1, 2, 3}));
  // Item 2 is now held by found and got, items 1 and 3 by first and last. Releasing both holders
  // of 2 destroys that one alone, so gGone becomes 1.
  all.clear();
  found.Release();
  got.Release();
  EXPECT_EQ(gGone, 1);
  EXPECT_THROW(list.Get(0), EArgumentOutOfRangeException);
}

TEST(TThreadInterfacedObjectList, FilterAndInterfaceArrays) {
  TThreadInterfacedObjectList<TItem> list;
  Fill(list, {1, 2, 3, 4});
  EXPECT_EQ(Ids(list.Filter([](TItem* const& i) { return i->Id() % 2 == 0; })), (std::vector<int>{2, 4}));

  // Every item is asked for the interface, and the result keeps the list's order.
  std::vector<TRef<ILabelled>> labelled = list.ToArray<ILabelled>();
  ASSERT_EQ(labelled.size(), 4u);
  EXPECT_EQ(labelled[3]->Id(), 4);
  // Here the predicate receives the interface, not the item's class.
  std::vector<TRef<ILabelled>> odd = list.Filter<ILabelled>([](const TRef<ILabelled>& l) { return l->Id() % 2 == 1; });
  ASSERT_EQ(odd.size(), 2u);
  EXPECT_EQ(odd[0]->Id(), 1);
  EXPECT_EQ(odd[1]->Id(), 3);

  // Caught by hand because the message is checked too, which EXPECT_THROW cannot do.
  try {
    list.Filter(nullptr);
    ADD_FAILURE() << "a missing predicate passed";
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(e.Message().find("Assertion failure"), std::string::npos) << e.Message();
  }
  EXPECT_THROW(list.Filter<ILabelled>(nullptr), EAssertionFailed);

  // One item that lacks the interface makes the whole conversion raise. It is not skipped, so a
  // caller never gets a shorter array than the list without noticing.
  TThreadInterfacedObjectList<TInterfacedObject> mixed;
  mixed.Add(New<TItem>(1));
  mixed.Add(New<TOther>());
  EXPECT_THROW(mixed.ToArray<ILabelled>(), EIntfCastError);
}

// ---------------------------------------------------------------------------------------------
// The lock

TEST(TThreadLists, CallbacksMayCallTheListAgainOnTheSameThread) {
  TThreadInterfacedObjectList<TItem> list;
  Fill(list, {1, 2, 3});
  int counted = 0;
  // Each of the three visits adds the count 3, which makes 9. IndexOf and GetCount take the lock
  // again while ForEach holds it.
  list.ForEach([&](TItem* const& item, int32_t) { counted += list.IndexOf(item) >= 0 ? list.GetCount() : 0; });
  EXPECT_EQ(counted, 9);  // read inside read

  // False asks for write access, and Unlock must be given the same value. The calls in between
  // take the lock again on this thread and would block forever if it were not re-entrant.
  list.Lock(false);
  list.Delete([&](TItem* const& item) { return list.Exists(item) && item->Id() == 2; });  // read inside write
  list.Add(New<TItem>(4));                                                                // write inside write
  list.Unlock(false);
  EXPECT_EQ(Ids(list.ToArray()), (std::vector<int>{1, 3, 4}));
}

TEST(TThreadLists, ALockHeldForWritingKeepsOtherThreadsOut) {
  TThreadInterfaceList<ILabelled> list;
  list.Lock(false);
  list.Add(TRef<ILabelled>(New<TItem>(1)));
  list.Add(TRef<ILabelled>(New<TItem>(2)));
  // No count can be -1, so the value shows that the reader has not come through yet.
  std::atomic<int> seen{-1};
  std::thread reader([&] { seen = list.GetCount(); });
  // Gives the reader time to reach the lock. If it starts later than that the test still passes,
  // so a slow machine causes no false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(seen, -1);  // waits for the writer
  // Done before the lock is given back: the reader must see 1, and seeing 2 would mean it got in
  // during the change.
  list.Delete(0);
  list.Unlock(false);
  reader.join();
  EXPECT_EQ(seen, 1);
}

TEST(TThreadLists, ACallbackThatRaisesGivesTheLockBack) {
  TThreadInterfacedObjectList<TItem> list;
  Fill(list, {1, 2});
  // The return type is spelled out because a lambda that just throws would be deduced as void and
  // would not fit as a predicate.
  auto raise = [](TItem* const&) -> bool { throw std::runtime_error("predicate failed"); };
  EXPECT_THROW(list.Find(raise), std::runtime_error);
  EXPECT_THROW(list.Delete(raise), std::runtime_error);
  // Needs the two items put in above: with fewer, Sort makes no comparison and nothing would be
  // thrown.
  EXPECT_THROW(list.Sort([](TItem* const&, TItem* const&) -> int32_t { throw std::runtime_error("compare failed"); }),
               std::runtime_error);
  // Another thread can write: neither the read nor the write access was kept.
  std::thread writer([&] { list.Add(New<TItem>(3)); });
  // This thread could enter a lock it still held, so a second thread has to try. A lock that was
  // kept would show as a hang here, not as a failed comparison.
  writer.join();
  EXPECT_EQ(list.GetCount(), 3);
}

// ---------------------------------------------------------------------------------------------
// TThreadInterfaceList

TEST(TThreadInterfaceList, IndexOutsideTheListIsIgnoredOnDelete) {
  TThreadInterfaceList<ILabelled> list;
  EXPECT_EQ(list.Add(TRef<ILabelled>(New<TItem>(1))), 0);
  EXPECT_EQ(list.Add(TRef<ILabelled>(New<TItem>(2))), 1);
  // Both ends are tried, -1 and 2 with two items listed. Delete passes over them silently.
  list.Delete(-1);
  list.Delete(list.GetCount());
  EXPECT_EQ(list.GetCount(), 2);
  list.Delete(0);
  // The second item has moved up into the freed position.
  EXPECT_EQ(list.Get(0)->Id(), 2);
}

TEST(TThreadInterfaceList, FilterKeepsOrderAndNeedsAPredicate) {
  TThreadInterfaceList<ILabelled> list;
  for (int id : {1, 2, 3, 4}) list.Add(TRef<ILabelled>(New<TItem>(id)));
  auto even = list.Filter([](const TRef<ILabelled>& t) { return t->Id() % 2 == 0; });
  ASSERT_EQ(even.size(), 2u);
  EXPECT_EQ(even[0]->Id(), 2);
  EXPECT_EQ(even[1]->Id(), 4);
  // The predicate is matched against the list itself, so id 3 is at index 2 whatever Filter
  // returned.
  EXPECT_EQ(list.InternalIndexOf([](const TRef<ILabelled>& t) { return t->Id() == 3; }), 2);
  EXPECT_THROW(list.Filter(nullptr), EAssertionFailed);
}

// ---------------------------------------------------------------------------------------------
// Several threads at once

// Writers add, remove and detach their own items while readers search, snapshot, walk and
// filter, and use what they were handed after the lock is gone. At the end exactly the items
// that were neither removed nor detached are listed, and every item is destroyed exactly once.
// (Readers are let in while others read, so that a reader may read again: a stream of readers
// that never pauses would keep the writers waiting.)
TEST(TThreadLists, ReadersAndWritersOnSeveralThreadsKeepTheInterfacedListConsistent) {
  constexpr int kWriters = 4, kReaders = 4, kPerWriter = 300;
  gGone = 0;
  std::set<int> expected;
  {
    TThreadInterfacedObjectList<TItem> list;
    std::atomic<int> writersLeft{kWriters};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        // Plain pointers without counts. They stay good because each writer alone takes out its
        // own items, and a pointer is not used again once its item has been removed.
        std::vector<TItem*> mine;
        for (int i = 0; i < kPerWriter; ++i) {
          // The factor keeps the writers' ids apart, since i stays below 300: writer 2 makes 20000
          // to 20299.
          mine.push_back(New<TItem>(w * 10000 + i));
          // Adding at the back and inserting at the front keeps shifting the others' positions.
          // That is why items are later taken out by object and not by index.
          if (i % 2) {
            list.Add(mine.back());
          } else {
            list.Insert(0, mine.back());
          }
        }
        for (int i = 0; i < kPerWriter; ++i) {
          // Of each writer's 300 items, 100 are removed, 100 detached and 100 left in the list.
          if (i % 3 == 0) {
            EXPECT_GE(list.Remove(mine[i]), 0);
          } else if (i % 3 == 1) {
            EXPECT_GE(list.Detach(mine[i]), 0);
            ReleaseAndNil(mine[i]);  // the list's count was handed to us
          }
        }
        --writersLeft;
      });
    }
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&, r] {
        int64_t sink = 0;
        // One operation a round, a bounded number of rounds: readers overlap the writers without
        // keeping them out for long (slow under the thread sanitizer).
        for (int round = 0; round < 400 && writersLeft > 0; ++round) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          // Adding r starts the readers at different operations, so different kinds of reading
          // overlap.
          switch ((round + r) % 6) {
            case 0: {
              // The hand-out may be empty, so it is tested first. If a writer removes the item
              // right after the search, the pointer's own count keeps it alive for the read.
              TSmartPointer<TItem> found = list.Find([r](TItem* const& i) { return i->Id() % 7 == r; });
              if (found) sink += found->Id();
              break;
            }
            case 1:
              for (const TRef<TItem>& item : list.ToArray()) sink += item->Id();
              break;
            case 2:
              for (const TRef<TItem>& item : list.Filter([](TItem* const& i) { return i->Id() % 2 == 0; }))
                sink += item->Id();
              break;
            // These are plain pointers without counts, good only inside the callback while the
            // list holds its lock.
            case 3: list.ForEach([&](TItem* const& item, int32_t) { sink += item->Id(); }); break;
            case 4:
              for (const TRef<ILabelled>& l : list.ToArray<ILabelled>()) sink += l->Id();
              break;
            default:
              if (list.GetCount() > 0) {
                // The count and this call lock separately, so writers may change the list in
                // between. The pointer is therefore tested before use.
                TSmartPointer<TItem> first = list.First();
                sink += first ? first->Id() : 0;
              }
          }
        }
        // Ids are not negative, so neither is their sum. The check also puts the values read to
        // use.
        EXPECT_GE(sink, 0);
      });
    }
    for (std::thread& t : threads) t.join();
    for (int w = 0; w < kWriters; ++w)
      for (int i = 0; i < kPerWriter; ++i)
        if (i % 3 == 2) expected.insert(w * 10000 + i);
    std::vector<int> ids = Ids(list.ToArray());
    EXPECT_EQ(std::set<int>(ids.begin(), ids.end()), expected);
    // The set above would hide an item listed twice, while the plain count shows it.
    EXPECT_EQ(ids.size(), expected.size());
    // The readers' hand-outs ended with their threads, so nothing but the list holds items now. Of
    // 1200 created, 400 are still listed and 800 must be gone.
    EXPECT_EQ(gGone, kWriters * kPerWriter - static_cast<int>(expected.size()));
  }
  EXPECT_EQ(gGone, kWriters * kPerWriter);
}

TEST(TThreadLists, ReadersAndWritersOnSeveralThreadsKeepTheOwningObjectListConsistent) {
  // Refers to a counter owned by the test, which is declared outside the list's block and so still
  // exists when the list frees its last objects. It is atomic because several writers cause frees
  // at once.
  struct TCounted {
    explicit TCounted(int id, std::atomic<int>& freed) : Id(id), Freed(freed) {}
    ~TCounted() { ++Freed; }
    int Id;
    std::atomic<int>& Freed;
  };
  constexpr int kWriters = 3, kPerWriter = 300;
  std::atomic<int> freed{0};
  {
    TThreadObjectList<TCounted> list(true);
    std::atomic<bool> done{false};
    std::thread sorter([&] {
      while (!done) {
        // The ids are small and not negative, at most 2299, so the subtraction cannot overflow.
        list.Sort([](TCounted* const& a, TCounted* const& b) { return a->Id - b->Id; });
        int64_t sum = 0;
        list.ForEach([&](TCounted* const& c, int32_t) { sum += c->Id; });  // dereferenced under the read lock
        EXPECT_GE(sum, 0);
      }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kPerWriter; ++i) {
          // The list owns the object from here on. Using c afterwards is sound because no other
          // thread takes it out, and the sorter just moves it.
          TCounted* c = list.AddSelf(new TCounted(w * 1000 + i, freed));
          if (i % 2) {
            EXPECT_GE(list.Remove(c), 0);  // freed by the list
          }
        }
      });
    }
    for (std::thread& t : writers) t.join();
    // Set after the writers have been joined, so the sorting goes on for as long as they change
    // the list.
    done = true;
    sorter.join();
    // Each writer removes its 150 odd items, so of 900 objects 450 stay and 450 are freed.
    EXPECT_EQ(list.GetCount(), kWriters * kPerWriter / 2);
    EXPECT_EQ(freed, kWriters * kPerWriter / 2);
    std::vector<TCounted*> sorted = list.ToArray();
    // Items may have been added after the sorter's last pass, so the order is made anew before it
    // is checked.
    list.Sort([](TCounted* const& a, TCounted* const& b) { return a->Id - b->Id; });
    sorted = list.ToArray();
    // Strictly ascending also means that no object is listed twice.
    for (size_t i = 1; i < sorted.size(); ++i) EXPECT_LT(sorted[i - 1]->Id, sorted[i]->Id);
  }
  // The list's destruction frees the remaining 450. A higher total would mean that an object was
  // freed twice.
  EXPECT_EQ(freed, kWriters * kPerWriter);
}
