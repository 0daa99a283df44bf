// Persistent objects and collections: load and save through stream, file and text, the loading,
// saving and destroying state along the ownership chain, failed loads and saves, sorting by
// content and the enumerator.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common.Classes.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.h"
#include "TestTempDir.h"

using namespace kestrova;

namespace persisttest {

// What the items saw: the owner chain's state at the moments that matter.
struct TSeen {
  // Stays true once a setter has run during a load, until a test resets gSeen.
  bool loadingInSetter = false;
  bool savingInGetter = false;
  // Holds one entry per destroyed point, in the order of destruction, so its length also tells how
  // many points have gone.
  std::vector<bool> destroying;
};
// Shared by the tests in this file: points of earlier tests leave entries here too, so a test has
// to assign {} before the steps it wants to observe.
TSeen gSeen;

class TPoint : public TKSCollectionItem {
public:
  KS_PUBLISHED(TPoint, TKSCollectionItem)
  using TKSCollectionItem::TKSCollectionItem;
  // IsDestroying() is asked in the destructor body, before the base destructors run, so the item
  // can still reach its owner chain.
  ~TPoint() override { gSeen.destroying.push_back(IsDestroying()); }
  int32_t GetX() const {
    // The old value is or-ed in, so a later read outside a save cannot wipe out what an earlier
    // one saw.
    gSeen.savingInGetter = gSeen.savingInGetter || IsSaving();
    return fX;
  }
  void SetX(int32_t x) {
    gSeen.loadingInSetter = gSeen.loadingInSetter || IsLoading();
    fX = x;
  }
  // Copies the content but not the place in a collection. Sort, Set and the collection's Assign
  // depend on it: without an override, sorting by content ends in the EConvertError that the TBare
  // case expects.
  void Assign(TPersistent* source) override {
    auto* other = dynamic_cast<TPoint*>(source);
    if (!other) return TKSCollectionItem::Assign(source);
    fX = other->fX;
    fLabel = other->fLabel;
  }
  int32_t fX = 0;
  std::string fLabel;
};

// "x" goes through the getter and setter so that a load or save passes the probes in them; "label"
// is bound to the field directly and leaves no trace in gSeen.
KS_PUBLISH(TPoint, p) {
  p.Prop("x", &TPoint::GetX, &TPoint::SetX);
  p.Prop("label", &TPoint::fLabel);
}

using TPoints = TKSCollection<TPoint>;

// A persistent object that owns a collection of points.
class TShape : public TKSPersistent {
public:
  KS_PUBLISHED(TShape, TKSPersistent)
  explicit TShape(TObject* owner = nullptr) : TKSPersistent(owner), fPoints(std::make_unique<TPoints>(this)) {}
  ~TShape() override { fDestroying = true; }  // before the points go, so that they see it
  TPoints* GetPoints() const { return fPoints.get(); }
  std::string fName;
  int32_t fSize = 5;  // a default the parameterless construction sets
  // Built with the shape as owner, which is how the points find out that the shape is loading,
  // saving or being destroyed. As a member it is freed after the destructor body, when fDestroying
  // is already set.
  std::unique_ptr<TPoints> fPoints;
};

KS_PUBLISH(TShape, p) {
  p.Prop("name", &TShape::fName);
  p.Prop("size", &TShape::fSize);
  // Only a getter is given, so a load has to fill the collection the shape already holds and
  // cannot put another in its place.
  p.Prop("points", &TShape::GetPoints);
}

// An item class without Assign of its own.
class TBare : public TKSCollectionItem {
public:
  using TKSCollectionItem::TKSCollectionItem;
};

// Objects holding a value the JSON form refuses to write (a variant of the error type).
class TOdd : public TKSPersistent {
public:
  KS_PUBLISHED(TOdd, TKSPersistent)
  Variant fValue;
};

KS_PUBLISH(TOdd, p) { p.Prop("value", &TOdd::fValue); }

class TOddItem : public TPoint {
public:
  KS_PUBLISHED(TOddItem, TPoint)
  using TPoint::TPoint;
  // Every new item starts with the error variant, so a collection that holds one cannot be saved
  // as JSON.
  Variant fValue = Variant::FromError(1);
};

KS_PUBLISH(TOddItem, p) { p.Prop("odd", &TOddItem::fValue); }

// A collection that records its notifications: whether the item was whole, and the changes.
class TWatchedPoints : public TPoints {
public:
  std::vector<std::string> events;
  int updates = 0;

protected:
  void Notify(TCollectionItem* item, TCollectionNotification action) override {
    // During a base destructor the object's dynamic type is already the base type, so the cast to
    // TPoint gives null and the event gets the "(partial)" mark.
    const bool whole = dynamic_cast<TPoint*>(item) != nullptr;
    events.push_back(std::string(action == cnAdded ? "added" : action == cnRemoved ? "removed" : "extracted") +
                     (whole ? "" : "(partial)"));
  }
  // Counts calls whatever item is passed, so a test can tell one grouped update from one update
  // per item.
  void Update(TCollectionItem*) override { ++updates; }
};

// Writes the fields directly and not through SetX, so filling a collection never touches the flags
// in gSeen.
void AddPoint(TPoints& points, int32_t x, std::string label = {}) {
  TPoint* p = points.Add();
  p->fX = x;
  p->fLabel = std::move(label);
}

std::vector<int32_t> Xs(const TPoints& points) {
  std::vector<int32_t> xs;
  for (TPoint* p : points) xs.push_back(p->fX);
  return xs;
}

// The two ignore options keep the expected texts short: a point with x = 2 and an empty label is
// written as {"x":2}. Reading does without them.
constexpr TSerializationOptions kWrite = soJSON | soPreferText | soIgnoreDefaults | soIgnoreEmptyValues;
constexpr TSerializationOptions kRead = soJSON | soPreferText;

}  // namespace persisttest

using namespace persisttest;

TEST(KSPersistent, LoadsAndSavesThroughStreamFileAndText) {
  test::TTempDir dir("persist");
  const std::string file = dir.Path() + "/shape.json";
  // The size appears because 4 differs from the default 5, and the second point has no "label" key
  // because its label is empty.
  const std::string expected = "{\"name\":\"square\",\"size\":4,\"points\":[{\"x\":1,\"label\":\"a\"},{\"x\":2}]}";
  // One row per way of saving and loading. The load of the "file" row ignores its text argument
  // and reads the file its own save wrote, so save has to run before load in each row.
  struct Channel {
    const char* name;
    std::function<std::string(TShape&)> save;
    std::function<void(TShape&, const std::string&)> load;
  } channels[] = {
      {"stream",
       [](TShape& s) {
         TStringStream out;
         s.SaveToStream(out, kWrite);
         return out.DataString();
       },
       [](TShape& s, const std::string& text) {
         TStringStream in(text);
         s.LoadFromStream(in, kRead);
       }},
      {"file",
       [&](TShape& s) {
         s.SaveToFile(file, kWrite);
         return test::ReadFile(file);
       },
       [&](TShape& s, const std::string&) { s.LoadFromFile(file, kRead); }},
      {"text", [](TShape& s) { return s.ToString(kWrite); },
       [](TShape& s, const std::string& text) { s.FromString(text, kRead); }},
  };
  for (const auto& c : channels) {
    TShape shape;
    shape.fName = "square";
    shape.fSize = 4;
    AddPoint(*shape.fPoints, 1, "a");
    AddPoint(*shape.fPoints, 2);
    const std::string text = c.save(shape);
    EXPECT_EQ(text, expected) << c.name;
    EXPECT_FALSE(shape.IsSaving()) << c.name;

    TShape back;
    // This point must be gone after the load: the expected {1, 2} shows that the items are
    // replaced, where appending would give {99, 1, 2}.
    AddPoint(*back.fPoints, 99);
    c.load(back, text);
    // A load that left its counter raised would make the object, and what it owns, report loading
    // from then on.
    EXPECT_FALSE(back.IsLoading()) << c.name;
    EXPECT_EQ(back.fName, "square") << c.name;
    EXPECT_EQ(back.fSize, 4) << c.name;
    EXPECT_EQ(Xs(*back.fPoints), (std::vector<int32_t>{1, 2})) << c.name;
    EXPECT_EQ(back.fPoints->Get(0)->fLabel, "a") << c.name;
  }
}

TEST(KSPersistent, XMLAndBinaryFormsRoundTrip) {
  for (TSerializationOptions form : {TSerializationOptions(soXML), TSerializationOptions(soBinary)}) {
    TShape shape;
    shape.fName = "square";
    AddPoint(*shape.fPoints, 7, "a");
    TMemoryStream stream;
    shape.SaveToStream(stream, form);
    // Saving leaves the position behind the written data, so without going back to 0 the load
    // would find nothing to read.
    stream.SetPosition(0);
    TShape back;
    back.LoadFromStream(stream, form);
    EXPECT_EQ(back.fName, "square") << form;
    EXPECT_EQ(Xs(*back.fPoints), std::vector<int32_t>{7}) << form;
  }
}

TEST(KSPersistent, OwnedObjectsKnowWhileTheOwnerLoadsAndSaves) {
  TShape shape;
  AddPoint(*shape.fPoints, 1);
  // Reset only after the point was added, so that what follows comes from ToString alone.
  gSeen = {};
  const std::string text = shape.ToString(kWrite);
  EXPECT_TRUE(gSeen.savingInGetter);
  // The item has no save of its own open; its answer comes from the shape and turns false again
  // when the shape's save ends.
  EXPECT_FALSE(shape.fPoints->Get(0)->IsSaving());

  gSeen = {};
  TStringStream in(text);
  shape.LoadFromStream(in, kRead);
  EXPECT_TRUE(gSeen.loadingInSetter);
  // Both steps down the chain are asked, the collection and its item, since each could hold on to
  // a state of its own.
  EXPECT_FALSE(shape.fPoints->IsLoading());
  EXPECT_FALSE(shape.fPoints->Get(0)->IsLoading());

  // Code that changes a point outside a load is not loading.
  gSeen = {};
  shape.fPoints->Get(0)->SetX(3);
  EXPECT_FALSE(gSeen.loadingInSetter);
}

TEST(KSPersistent, StateCountersNestAndFollowTheChain) {
  TShape owner;
  TShape child(&owner);
  EXPECT_EQ(child.Parent(), &owner);
  // The counter goes 1, 2, 1, 0 over these calls. A plain flag would be cleared by the first
  // SetLoading(false) and fail the check that follows it.
  owner.SetLoading(true);
  owner.SetLoading(true);
  owner.SetLoading(false);
  EXPECT_TRUE(child.IsLoading());  // one load still open
  owner.SetLoading(false);
  EXPECT_FALSE(child.IsLoading());

  // A free-standing item asks its owner; an owner that is no persistent object counts for nothing.
  TPoint free(static_cast<TObject*>(&owner));
  EXPECT_EQ(free.Parent(), &owner);
  owner.SetLoading(true);
  EXPECT_TRUE(free.IsLoading());
  owner.SetLoading(false);
  TStringStream other;
  // The stream is a TObject but no TPersistent, so the climb to the owner has to end there without
  // an error.
  TPoint orphan(static_cast<TObject*>(&other));
  EXPECT_FALSE(orphan.IsLoading());

  // An item in a collection answers with the collection's state.
  TPoints points(&owner);
  TPoint* item = points.Add();
  EXPECT_EQ(item->Parent(), &points);
  // Set on the collection itself, not on its owner, so the item's answer must come from its direct
  // parent.
  points.SetIsLoading(true);
  EXPECT_TRUE(item->IsLoading());
  points.SetIsLoading(false);
  EXPECT_FALSE(item->IsLoading());
}

TEST(KSPersistent, ConstructionWithAnOwnerKeepsTheDefaults) {
  TShape owner;
  TShape child(&owner);
  // The constructor that takes an owner must still run the member initialisers; 5 is the initial
  // value of fSize.
  EXPECT_EQ(child.fSize, 5);
  EXPECT_EQ(child.Parent(), &owner);
  EXPECT_FALSE(child.IsLoading() || child.IsSaving() || child.IsDestroying());
}

TEST(KSPersistent, ItemsSeeTheDestructionOfTheirOwners) {
  gSeen = {};
  {
    auto shape = std::make_unique<TShape>();
    AddPoint(*shape->fPoints, 1);
    AddPoint(*shape->fPoints, 2);
    shape->fPoints->Delete(0);  // one item freed on its own: nothing is being destroyed
    // Delete(0) destroys one point while the shape lives, which adds the first entry, false.
    EXPECT_EQ(gSeen.destroying, std::vector<bool>{false});
  }
  // Freeing the shape sets fDestroying first and then frees the collection, so the remaining point
  // adds true. Two points give two entries.
  EXPECT_EQ(gSeen.destroying, (std::vector<bool>{false, true}));
}

TEST(KSPersistent, FailedLoadsAndSavesRestoreTheCountersAndTheFile) {
  test::TTempDir dir("persist");
  TShape shape;
  // The file cannot even be opened, yet the loading state has to be back to false once the
  // exception has left the call.
  EXPECT_THROW(shape.LoadFromFile(dir.Path() + "/missing.json", kRead), EFOpenError);
  EXPECT_FALSE(shape.IsLoading());
  // The text breaks off after the key, so the parser fails in the middle of the load, with the
  // loading state already open.
  EXPECT_THROW(shape.FromString("{\"name\":", kRead), EMalformedInput);
  EXPECT_FALSE(shape.IsLoading());

  // A value the form cannot write: the error reaches the caller and the file keeps its content.
  const std::string file = dir.Path() + "/keep.json";
  TOdd odd;
  odd.fValue = Variant(int32_t(1));
  odd.SaveToFile(file, kWrite);
  // An assertion that stops the test, because the last check compares the file with exactly this
  // content.
  ASSERT_EQ(test::ReadFile(file), "{\"value\":1}");
  odd.fValue = Variant::FromError(1);
  EXPECT_THROW(odd.SaveToFile(file, kWrite), Exception);
  EXPECT_FALSE(odd.IsSaving());
  // Still the first content: a save that emptied the file before producing its text would leave it
  // empty or cut short here.
  EXPECT_EQ(test::ReadFile(file), "{\"value\":1}");
}

TEST(KSCollection, LoadFromAnEmptyStreamKeepsTheItems) {
  TPoints points;
  AddPoint(points, 1);
  AddPoint(points, 2);
  TMemoryStream empty;
  // An empty stream is neither an error nor an empty list: the call returns and both items stay.
  // The next load has data and replaces them.
  points.LoadFromStream(empty, kRead);
  EXPECT_EQ(Xs(points), (std::vector<int32_t>{1, 2}));

  TStringStream data("[{\"x\":7},{\"x\":8},{\"x\":9}]");
  points.LoadFromStream(data, kRead);
  EXPECT_EQ(Xs(points), (std::vector<int32_t>{7, 8, 9}));
  EXPECT_FALSE(points.IsLoading());
  EXPECT_EQ(points.ToString(kWrite), "[{\"x\":7},{\"x\":8},{\"x\":9}]");
  EXPECT_FALSE(points.IsEmpty());
}

TEST(KSCollection, BadInputRaisesAndKeepsTheFormerItems) {
  const char* bad[] = {
      "[{\"x\":7},{\"x\":",          // truncated
      "[{\"x\":7},{\"x\":\"seven\"}]",  // the second item's number is no number
  };
  // Both texts start with a good item, x = 7. It must not show up afterwards, so the new items may
  // take the place of the old ones only when the whole text has been read.
  for (const char* text : bad) {
    TPoints points;
    AddPoint(points, 1, "one");
    AddPoint(points, 2);
    TPoint* first = points.Get(0);
    TStringStream in(text);
    EXPECT_THROW(points.LoadFromStream(in, kRead), EMalformedInput) << text;
    EXPECT_EQ(Xs(points), (std::vector<int32_t>{1, 2})) << text;
    // The same object and not an equal copy: pointers that callers hold to items survive a failed
    // load.
    EXPECT_EQ(points.Get(0), first) << text;
    EXPECT_EQ(first->Collection(), &points) << text;
    EXPECT_EQ(first->Index(), 0) << text;
    EXPECT_EQ(first->fLabel, "one") << text;
    EXPECT_FALSE(points.IsLoading()) << text;
    EXPECT_THROW(points.FromString(text, kRead), EMalformedInput) << text;
    EXPECT_EQ(Xs(points), (std::vector<int32_t>{1, 2})) << text;
  }
}

TEST(KSCollection, FileRoundTripAndAFailedSaveLeavesTheFile) {
  test::TTempDir dir("persist");
  const std::string file = dir.Path() + "/points.json";
  TPoints points;
  AddPoint(points, 1);
  points.SaveToFile(file, kWrite);
  EXPECT_EQ(test::ReadFile(file), "[{\"x\":1}]");
  TPoints back;
  back.LoadFromFile(file, kRead);
  EXPECT_EQ(Xs(back), std::vector<int32_t>{1});

  // A save that fails leaves the file as it was.
  TOddItem* odd = new TOddItem(&points);
  (void)odd;
  // The odd item joined the collection through its constructor argument, so the save meets one
  // writable item and then one that JSON refuses.
  EXPECT_THROW(points.SaveToFile(file, kWrite), Exception);
  EXPECT_FALSE(points.IsSaving());
  EXPECT_EQ(test::ReadFile(file), "[{\"x\":1}]");
}

TEST(KSCollection, SortSwapsContentsOnly) {
  TPoints points;
  AddPoint(points, 3, "c");
  AddPoint(points, 1, "a");
  AddPoint(points, 2, "b");
  // Remembers which object stands at which index, to be compared after the sort.
  std::vector<TPoint*> objects{points.Get(0), points.Get(1), points.Get(2)};
  // The comparison returns a negative, zero or positive number; the difference serves because the
  // values are small and cannot overflow.
  points.Sort([](TPoint* const& l, TPoint* const& r) { return l->fX - r->fX; });
  EXPECT_EQ(Xs(points), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(points.Get(0)->fLabel, "a");
  EXPECT_EQ(points.Get(2)->fLabel, "c");
  // The objects keep their indexes while their contents move: index 0 held x = 3 and now holds x =
  // 1 in the same object.
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(points.Get(i), objects[static_cast<size_t>(i)]);

  // Items that cannot be assigned cannot be sorted by content.
  TKSCollection<TBare> bare;
  bare.Add();
  bare.Add();
  try {
    // Always answering 1 puts the left item after the right one, which forces an exchange and with
    // it the call to Assign that fails.
    bare.Sort([](TBare* const&, TBare* const&) { return 1; });
    FAIL() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a TBare to a TBare");
  }
}

TEST(KSCollection, SetAssignsAndTheEnumeratorWalksTheItems) {
  TPoints points;
  TCollectionEnumerator<TPoint> none = points.GetEnumerator();
  // On an empty collection the first MoveNext() is already false, so Current() must not be asked.
  EXPECT_FALSE(none.MoveNext());
  int visited = 0;
  for ([[maybe_unused]] TPoint* p : points) ++visited;
  EXPECT_EQ(visited, 0);

  AddPoint(points, 1);
  AddPoint(points, 2);
  TPoint source(static_cast<TObject*>(nullptr));
  source.fX = 5;
  // Copies the content of source into the item at index 1. The source is a local object outside
  // the collection and must not become its property.
  points.Set(1, &source);
  EXPECT_EQ(Xs(points), (std::vector<int32_t>{1, 5}));
  EXPECT_NE(points.Get(1), &source);

  // The count is read at every step: an item added on the way is visited too.
  TCollectionEnumerator<TPoint> e = points.GetEnumerator();
  std::vector<int32_t> xs;
  while (e.MoveNext()) {
    xs.push_back(e.Current()->fX);
    // The size check adds the point in the first round only; adding in every round would keep the
    // loop running for ever.
    if (xs.size() == 1) AddPoint(points, 9);
  }
  EXPECT_EQ(xs, (std::vector<int32_t>{1, 5, 9}));
  // Three items are in the list by now, so 2 is the last valid index.
  EXPECT_THROW(points.Get(3), EListError);
}

TEST(KSCollection, AssignCopiesItemByItem) {
  TPoints a, b;
  AddPoint(a, 1, "x");
  AddPoint(a, 2, "y");
  AddPoint(b, 7);
  // The target had one item, 7, and ends up with copies of both source items; its former content
  // does not remain.
  b.Assign(&a);
  EXPECT_EQ(Xs(b), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(b.Get(1)->fLabel, "y");
  EXPECT_NE(b.Get(0), a.Get(0));
  TShape notACollection;
  // A shape is persistent but no collection, so there are no items to copy and the conversion
  // error is raised.
  EXPECT_THROW(b.Assign(&notACollection), EConvertError);
}

TEST(KSCollection, AnswersTheBaseInterfaceWithoutCounting) {
  TPoints points;
  // The answer -1 says that references are not counted: holding an interface does not keep the
  // collection alive, and releasing it does not free it.
  EXPECT_EQ(points._AddRef(), -1);
  EXPECT_EQ(points._Release(), -1);
  void* obj = nullptr;
  EXPECT_EQ(points.QueryInterface(IBaseInterface::IID(), &obj), S_OK);
  EXPECT_EQ(static_cast<IBaseInterface*>(obj)->_obj(), &points);
}

TEST(KSCollection, NotificationsSeeWholeItemsAndReadsReportOneChange) {
  TWatchedPoints points;
  points.Add();
  points.Add();
  points.Delete(0);
  // All three are reported without "(partial)": the item is complete when it is added, and Delete
  // reports it before its destructor has begun.
  EXPECT_EQ(points.events, (std::vector<std::string>{"added", "added", "removed"}));
  TPoints other;
  points.Get(0)->SetCollection(&other);
  // Moving an item to another collection differs from removing it: the old collection says
  // "extracted" because the object lives on.
  EXPECT_EQ(points.events.back(), "extracted");
  EXPECT_EQ(other.Count(), 1);

  points.events.clear();
  points.updates = 0;
  // The collection is empty here, as of two added items one was deleted and one moved, so the load
  // reports three additions and no removal.
  points.FromString("[{\"x\":1},{\"x\":2},{\"x\":3}]", kRead);
  EXPECT_EQ(points.Count(), 3);
  EXPECT_EQ(points.updates, 1);  // the reader suspends updates while it fills the collection
  EXPECT_EQ(points.events, (std::vector<std::string>{"added", "added", "added"}));
}

// Items leave by Delete, by Clear (last first) and by being destroyed directly; each way reports
// the item once and leaves the others in their order.
TEST(KSCollection, EveryWayOutRemovesTheItemOnce) {
  TWatchedPoints points;
  for (int32_t x = 0; x < 5; ++x) AddPoint(points, x);
  points.Delete(1);
  // After Delete(1) the values are 0, 2, 3, 4, so index 2 is the item with x = 3, and 0, 2, 4
  // remain.
  delete points.Get(2);  // x = 3, through its destructor
  EXPECT_EQ(Xs(points), (std::vector<int32_t>{0, 2, 4}));
  // a directly destroyed item is reported from its base destructor, no longer whole
  EXPECT_EQ(std::vector<std::string>(points.events.end() - 2, points.events.end()),
            (std::vector<std::string>{"removed", "removed(partial)"}));

  points.events.clear();
  points.updates = 0;
  points.Clear();
  EXPECT_EQ(points.Count(), 0);
  EXPECT_EQ(points.events, (std::vector<std::string>{"removed", "removed", "removed"}));
  // Clear reports three removals but only one update.
  EXPECT_EQ(points.updates, 1);
}

TEST(KSPersistent, SaveToStreamHandsOutANewStreamAfterItsData) {
  TShape shape;
  shape.fName = "tri";
  AddPoint(*shape.GetPoints(), 3, "c");
  // Without a stream argument the call makes the stream itself and hands it out in a smart
  // pointer.
  TSmartPointer<TMemoryStream> saved = shape.SaveToStream(kWrite);
  ASSERT_TRUE(saved.Assigned());
  EXPECT_EQ(saved->Bytes(), shape.ToString(kWrite));
  // The position is at the end, so a caller that wants to read the data has to set it back to 0
  // first.
  EXPECT_EQ(saved->GetPosition(), saved->GetSize());

  TSmartPointer<TMemoryStream> points = shape.GetPoints()->SaveToStream(kWrite);
  EXPECT_EQ(points->Bytes(), "[{\"x\":3,\"label\":\"c\"}]");
  EXPECT_EQ(points->GetPosition(), points->GetSize());
}
