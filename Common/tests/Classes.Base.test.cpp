// Counting protocol, interface queries, the re-entrant lock and the scope guard.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"

using namespace kestrova;

namespace {

class ITestThing : public virtual IBaseInterface {
  KS_INTERFACE(ITestThing, "{5A1C0E10-2222-4444-8888-000000000001}")
  virtual int Value() = 0;

protected:
  // Protected, so outside code cannot delete through an interface pointer; an object goes away
  // through its count or through Free.
  ~ITestThing() = default;
};
class IOtherThing : public virtual IBaseInterface {
  KS_INTERFACE(IOtherThing, "{5A1C0E10-2222-4444-8888-000000000002}")
  virtual int Other() = 0;

protected:
  ~IOtherThing() = default;
};

// Atomic because the concurrent test may run a destructor on any of its threads. The tests that
// read it reset it to 0 first.
std::atomic<int> gDestroyed{0};

class TThing : public TInterfacedObject, public ITestThing {
public:
  TThing() = default;
  ~TThing() override { ++gDestroyed; }
  int Value() override { return 7; }
};

// The hold takes one count and gives it back on return. On an object with count 0 that is 0, 1, 0,
// which would normally be a last release.
void TakeAndDrop(IInterface* intf) { TRef<IInterface> hold(intf); }

class TSelfReferencing : public TInterfacedObject, public ITestThing {
public:
  // The count would fall back to 0 while the object is still being built, so the object must be
  // protected from releases until construction is over.
  TSelfReferencing() { TakeAndDrop(static_cast<ITestThing*>(this)); }
  ~TSelfReferencing() override {
    // References taken and dropped in the destructor never destroy a second time.
    TakeAndDrop(static_cast<ITestThing*>(this));
    ++gDestroyed;
  }
  int Value() override { return 1; }
};

// Notes in BeforeDestruction what a destroy notification would see: the most derived class's
// virtual operation, the destroying mark, and a reference taken and dropped there.
struct TGoingNotes {
  int Calls = 0;
  int ValueSeen = 0;
  bool MarkedSeen = false;
  // Starts at -1 so that a notification that never ran cannot be mistaken for one that saw 0
  // destroyed objects.
  int DestroyedBefore = -1;
};

class TNotifyingBase : public TInterfacedObject, public ITestThing {
public:
  explicit TNotifyingBase(TGoingNotes& notes) : fNotes(notes) {}
  ~TNotifyingBase() override { ++gDestroyed; }

protected:
  void BeforeDestruction() noexcept override {
    ++fNotes.Calls;
    // This must reach the most derived override, which works because no destructor has started
    // yet. From ~TNotifyingBase it could not: the derived part would be gone, and this class
    // leaves Value() pure.
    fNotes.ValueSeen = Value();
    fNotes.MarkedSeen = IsMarkedDestroying();
    fNotes.DestroyedBefore = gDestroyed;
    TakeAndDrop(static_cast<ITestThing*>(this));
  }

private:
  // A reference, so the notes have to outlive the object; the test declares them before creating
  // it and reads them after it is gone.
  TGoingNotes& fNotes;
};

class TNotifyingDerived : public TNotifyingBase {
public:
  using TNotifyingBase::TNotifyingBase;
  int Value() override { return 42; }
};

class TUncounted : public TObjectImplements, public ITestThing {
public:
  int Value() override { return 3; }
};

}  // namespace

TEST(ObjectModel, FreshObjectHasCountZeroAndCanBeFreed) {
  gDestroyed = 0;
  TThing* t = New<TThing>();
  EXPECT_EQ(t->GetRefCount(), 0);
  t->Free();
  EXPECT_EQ(gDestroyed, 1);
}

TEST(ObjectModel, LastReleaseDestroysOnce) {
  gDestroyed = 0;
  {
    TRef<ITestThing> a(New<TThing>());
    TRef<ITestThing> b = a;
    // a and b hold one count each. They are dropped at the closing brace, and the second drop
    // destroys the object.
    EXPECT_EQ(static_cast<TThing*>(a->_obj())->GetRefCount(), 2);
  }
  EXPECT_EQ(gDestroyed, 1);
}

TEST(ObjectModel, FreeWithReferencesRaisesInvalidPointer) {
  gDestroyed = 0;
  TThing* t = New<TThing>();
  TRef<ITestThing> r(t);
  // The refused Free leaves the object and its count of 1 intact, so clearing r is still the
  // release that destroys it.
  EXPECT_THROW(t->Free(), EInvalidPointer);
  r = nullptr;
  EXPECT_EQ(gDestroyed, 1);
}

TEST(ObjectModel, ConstructorTakingSelfReferenceDoesNotDestroy) {
  gDestroyed = 0;
  TSelfReferencing* s = New<TSelfReferencing>();
  EXPECT_EQ(gDestroyed, 0);
  // The count ends where a fresh object's does, so the first holder below makes it 1 and dropping
  // that holder destroys.
  EXPECT_EQ(s->GetRefCount(), 0);
  { TRef<ITestThing> r(s); }
  EXPECT_EQ(gDestroyed, 1);
}

TEST(ObjectModel, ConcurrentReleasesDestroyExactlyOnce) {
  for (int round = 0; round < 50; ++round) {
    gDestroyed = 0;
    TThing* t = New<TThing>();
    constexpr int kThreads = 8;
    // All eight counts are taken before a thread starts. Taken inside the threads, an early
    // release could reach 0 while others still need the object.
    for (int i = 0; i < kThreads; ++i) TInterfacedObject::AddRef(t);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&] {
        // Threads spin until all are started, so that the releases overlap as much as possible.
        while (!go) {
        }
        // ReleaseAndNil writes nil into its argument. Each thread needs its own copy, as t is
        // captured by reference and shared.
        TThing* mine = t;
        ReleaseAndNil(mine);
      });
    go = true;
    for (auto& th : threads) th.join();
    ASSERT_EQ(gDestroyed, 1);
  }
}

TEST(ObjectModel, ReleaseAndNil) {
  gDestroyed = 0;
  TThing* none = nullptr;
  ReleaseAndNil(none);  // nil: nothing
  TThing* t = New<TThing>();
  TInterfacedObject::AddRef(t);
  TInterfacedObject::AddRef(t);
  // A second variable, so that t stays usable after var is set to nil. The count goes from 2 to 1
  // and the object lives on.
  TThing* var = t;
  ReleaseAndNil(var);
  EXPECT_EQ(var, nullptr);
  EXPECT_EQ(t->GetRefCount(), 1);
  EXPECT_EQ(gDestroyed, 0);
  ReleaseAndNil(t);
  EXPECT_EQ(gDestroyed, 1);
}

TEST(ObjectModel, QueryInterface) {
  TRef<ITestThing> t(New<TThing>());
  // Starts as a non-null dummy, to prove that a failed query sets the result to nil and does not
  // leave it untouched.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(t->QueryInterface(IOtherThing::IID(), &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(t->QueryInterface(ITestThing::IID(), &out), S_OK);
  // A successful query has already added a count for the caller. Adopt takes that one over without
  // adding another; a plain TRef would leave one too many.
  auto got = TRef<ITestThing>::Adopt(static_cast<ITestThing*>(out));
  EXPECT_EQ(got->Value(), 7);
  EXPECT_EQ(t->QueryInterface(IBaseInterface::IID(), &out), S_OK);
  // The temporary is dropped at once, which gives back the count from the query.
  TRef<IBaseInterface>::Adopt(static_cast<IBaseInterface*>(out));
  EXPECT_FALSE(Supports<IOtherThing>(t));
  EXPECT_TRUE(Supports<IBaseInterface>(t));
  EXPECT_EQ(t->_obj()->ClassName(), "TThing");
}

TEST(ObjectModel, ObjectImplementsCountsNothing) {
  // Lives on the stack, so a release that deleted it would be fatal. Both counting calls answer
  // -1, and the TRef below leaves the object alone.
  TUncounted u;
  EXPECT_EQ(u._AddRef(), -1);
  EXPECT_EQ(u._Release(), -1);
  { TRef<ITestThing> r(&u); }
  EXPECT_EQ(u.Value(), 3);  // still alive
}

TEST(ObjectModel, AsVariantHoldsOneCount) {
  gDestroyed = 0;
  TThing* t = New<TThing>();
  {
    Variant v = t->AsVariant();
    EXPECT_EQ(v.Type(), varUnknown);
    // The variant's count is the only one, so the end of v destroys the object.
    EXPECT_EQ(t->GetRefCount(), 1);
  }
  EXPECT_EQ(gDestroyed, 1);
}

TEST(RecursiveMREW, WriterReentersWriteAndRead) {
  TRecursiveLightweightMREW lock;
  lock.BeginWrite();
  lock.BeginWrite();
  // The writing thread may also read inside its own write lock. Two BeginWrite calls need two
  // EndWrite calls before the lock is free.
  lock.BeginRead();
  lock.EndRead();
  lock.EndWrite();
  lock.EndWrite();
  try {
    lock.EndWrite();
    FAIL() << "third EndWrite must raise";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Cannot call LightweightMREWEx.EndWrite() before BeginWrite()");
  }
  // The lock is free: another thread can write.
  std::thread other([&] {
    // Would block, and the join with it, if the refused third EndWrite had left the lock held or
    // its depth wrong.
    lock.BeginWrite();
    lock.EndWrite();
  });
  other.join();
}

TEST(RecursiveMREW, TryBeginReadRefusesAtOnceOnlyWhileAnotherThreadWrites) {
  TRecursiveLightweightMREW lock;
  // Free, and beside another reader.
  ASSERT_TRUE(lock.TryBeginRead());
  std::thread reader([&] {
    EXPECT_TRUE(lock.TryBeginRead());
    lock.EndRead();
  });
  reader.join();
  lock.EndRead();
  // The writer itself reads; another thread is refused without waiting.
  lock.BeginWrite();
  EXPECT_TRUE(lock.TryBeginRead());
  lock.EndRead();
  // Starts as true, so the false expected below can only come from the refused call.
  bool other = true;
  std::thread refused([&] { other = lock.TryBeginRead(); });
  refused.join();
  EXPECT_FALSE(other);
  lock.EndWrite();
  // A refusal held nothing: the lock is free for a writer again.
  std::thread writer([&] {
    lock.BeginWrite();
    lock.EndWrite();
  });
  writer.join();
}

TEST(RecursiveMREW, ReadersShareWritersExclude) {
  TRecursiveLightweightMREW lock;
  // A plain int on purpose: the lock is its sole protection. Four threads adding 2000 each make
  // 8000, and a lost update would leave less.
  int shared = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        lock.BeginWrite();
        ++shared;
        lock.EndWrite();
        lock.BeginRead();
        (void)shared;
        lock.EndRead();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared, 8000);
}

TEST(Safe, InitAtOnceFinalizeOnceAtLastRelease) {
  int init = 0, fin = 0;
  {
    // The first action runs before New returns; the second waits for the last holder, here copy,
    // at the closing brace.
    TRef<ISafe> s = TSafe::New([&] { ++init; }, [&] { ++fin; });
    EXPECT_EQ(init, 1);
    TRef<ISafe> copy = s;
    s = nullptr;
    EXPECT_EQ(fin, 0);
  }
  EXPECT_EQ(fin, 1);
}

TEST(ObjectModel, AddRefAndMarkingAsDestroying) {
  gDestroyed = 0;
  TThing* t = New<TThing>();
  // The free function returns its argument, so it can be used inside an expression, and it passes
  // nil through.
  EXPECT_EQ(AddRef(t), t);
  EXPECT_EQ(t->GetRefCount(), 1);
  EXPECT_EQ(AddRef(static_cast<TThing*>(nullptr)), nullptr);
  EXPECT_FALSE(t->IsMarkedDestroying());
  TInterfacedObject::__MarkDestroying(t);
  EXPECT_TRUE(t->IsMarkedDestroying());
  EXPECT_EQ(t->GetRefCount(), 1);  // the count itself is kept
  // From 1 the count goes to 2, back to 1 and then to 0. Marking leaves the counting itself
  // working and takes away just the destruction at 0, so Free has to finish the object.
  t->__AddRef();
  t->__Release();
  t->__Release();  // back to 0, but a marked object is not destroyed by a release
  EXPECT_EQ(gDestroyed, 0);
  t->Free();
  EXPECT_EQ(gDestroyed, 1);
}

TEST(ObjectModel, TryAddRefTakesACountOnlyFromALivingHeldObject) {
  gDestroyed = 0;
  TThing* t = New<TThing>();
  // Unlike AddRef, this refuses at count 0 and leaves the count there, so it cannot become the
  // first holder.
  EXPECT_FALSE(t->TryAddRef());  // nobody holds it yet
  EXPECT_EQ(t->GetRefCount(), 0);
  {
    TRef<ITestThing> held(t);
    ASSERT_TRUE(t->TryAddRef());
    EXPECT_EQ(t->GetRefCount(), 2);
    // Gives back the count from TryAddRef by hand; held releases only its own.
    t->__Release();
    TInterfacedObject::__MarkDestroying(t);
    EXPECT_FALSE(t->TryAddRef());  // being destroyed: no new count
    EXPECT_EQ(t->GetRefCount(), 1);
  }
  EXPECT_EQ(gDestroyed, 0);  // marked: the release does not destroy
  t->Free();
  EXPECT_EQ(gDestroyed, 1);
}

TEST(ObjectModel, BeforeDestructionSeesTheWholeObjectOnce) {
  // By the last release, and by Free of an object nobody holds.
  for (bool byFree : {false, true}) {
    SCOPED_TRACE(byFree ? "Free" : "last release");
    gDestroyed = 0;
    // Declared inside the loop, so Calls starts at 0 for both ways of destroying.
    TGoingNotes notes;
    TNotifyingDerived* t = New<TNotifyingDerived>(notes);
    if (byFree) {
      t->Free();
    } else {
      // The sole holder leaves scope right away, and its release goes from 1 to 0 and destroys the
      // object.
      TRef<ITestThing> held(t);
    }
    EXPECT_EQ(notes.Calls, 1);
    EXPECT_EQ(notes.ValueSeen, 42);  // the derived class is still there
    EXPECT_EQ(notes.DestroyedBefore, 0);
    EXPECT_TRUE(notes.MarkedSeen);
    EXPECT_EQ(gDestroyed, 1);  // the reference taken there destroyed nothing a second time
  }
}
