// Attributes: change kinds with their second attribute, typing by value, the read-only state and
// the modified flag, handler registration, list operations with their range errors, copies of
// the same class, parent links that never outlive a list, and the JSON forms of attribute lists
// and change-log attributes (bad text leaves the list as it was).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common.Attributes.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.SysUtils.h"

using namespace kestrova;
using DT = TDataClassField::DataType;

namespace {

// One notification as a handler saw it.
struct TSeen {
  // Read while the handler runs, so a rename is recorded under the new name: SetName("abd") on
  // "abc" gives {"abd", 1, ""}.
  std::string Name;   // the attribute that raised it
  // What happened: 1 to 4 are a changed name, label, type and value; 5 and 6 are told to an
  // attribute added to or deleted from a list, 7 and 8 to the parent of that list, which gets the
  // child as the second attribute.
  int32_t Kind;
  std::string Other;  // the second attribute, "" for nil
  // Lets a test compare whole vectors, so that a missing, extra or misplaced notification fails as
  // well as a wrong one.
  bool operator==(const TSeen&) const = default;
};

// Records what an attribute's handlers and a list's handlers are told.
struct TRecorder {
  // Shared by all attributes this recorder watches, so it also shows the order of notifications
  // between them.
  std::vector<TSeen> Seen;
  int ListChanges = 0;

  // The recorder's own address is the key: one recorder can watch several attributes, but the same
  // one only once, as a second handler under a key raises. The handler holds this, so nothing
  // watched may report after the recorder is gone.
  void Watch(const TRef<IAttribute>& attribute) {
    attribute->OnChange(this, [this](const TRef<IAttribute>& a, int32_t kind, const TRef<IAttribute>& other) {
      Seen.push_back({a->GetName(), kind, other ? other->GetName() : std::string()});
    });
  }
  // List handlers get the list but no kind, so there is only a number to keep.
  void Watch(TAttributes& list) {
    list.OnChange(this, [this](const TRef<IAttributes>&) { ++ListChanges; });
  }
};

// A derived attribute, as the user-interface model makes them.
class TTestUIAttribute : public TAttribute {
public:
  // Returns a new object of the derived class, so a copy made through Create keeps its class; the
  // test of Assign looks for that with dynamic_cast.
  TRef<TAttribute> Create() override { return MakeRef<TTestUIAttribute>(); }
};

// Catches Exception and its descendants only; anything else leaves the helper and fails the test.
// When nothing is raised, the text returned matches no expected message, so a missing exception
// shows up as a plain mismatch.
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

}  // namespace

// ---- one attribute ----------------------------------------------------------------------------

TEST(Attribute, ConstructorTypesByValueUnlessGiven) {
  // Without a value there is nothing to take a type from, and dtSpec marks the attribute as still
  // untyped.
  EXPECT_EQ(MakeRef<TAttribute>()->GetType(), DT::dtSpec);
  EXPECT_EQ(MakeRef<TAttribute>("a", Variant(5))->GetType(), DT::dtInteger);
  // A type that is given wins over the one of the value: the integer 5 would make dtInteger by
  // itself.
  EXPECT_EQ(MakeRef<TAttribute>("a", Variant(5), DT::dtMemo)->GetType(), DT::dtMemo);
  TRef<TAttribute> a = MakeRef<TAttribute>("a", Variant("x"));
  EXPECT_EQ(a->GetName(), "a");
  EXPECT_EQ(VarToStr(a->GetValue()), "x");
  // The first value does not count as a change, so no old value is set.
  EXPECT_TRUE(a->GetOldValue().IsEmpty());
  EXPECT_FALSE(a->GetParent());
}

TEST(Attribute, TypeFromVariant) {
  struct TCase {
    Variant Value;
    DT Expected;
  };
  // A typed null is enough for the script variants: the expected type follows from the variant's
  // own type, not from an object behind it.
  IInterface* none = nullptr;
  // An unsigned 32-bit value goes to dtLargeint because its upper half does not fit a signed
  // 32-bit integer. Single and double keep separate types, and empty, null and array variants have
  // no field type and give dtSpec.
  const TCase cases[] = {
      {Variant::FromSmallint(1), DT::dtInteger},  {Variant(int32_t(1)), DT::dtInteger},
      {Variant::FromShortInt(1), DT::dtInteger},  {Variant::FromByte(1), DT::dtInteger},
      {Variant::FromWord(1), DT::dtInteger},      {Variant(uint32_t(1)), DT::dtLargeint},
      {Variant(int64_t(1)), DT::dtLargeint},      {Variant(uint64_t(1)), DT::dtLargeint},
      {Variant::FromSingle(1), DT::dtFloat},      {Variant(1.5), DT::dtDouble},
      {Variant::FromCurrency({10000}), DT::dtCurrency}, {Variant::FromDate(45000), DT::dtDateTime},
      {Variant::FromString("s", varOleStr), DT::dtVarString}, {Variant::FromString("s", varString), DT::dtVarString},
      {Variant("s"), DT::dtVarString},            {Variant(true), DT::dtBoolean},
      {Variant::FromObject(nullptr), DT::dtObject}, {Variant::FromScript(512, none), DT::dtObject},
      {Variant::FromScript(518, none), DT::dtObject}, {Variant(), DT::dtSpec},
      {Variant::Null(), DT::dtSpec},              {Variant::CreateArray(varInteger, 0, 1), DT::dtSpec},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(TAttribute::TypeFromVariant(c.Value), c.Expected) << "variant type " << c.Value.Type();
  // The rows above hold null objects only; this one checks a variant with a live object.
  TRef<TAttribute> object = MakeRef<TAttribute>();
  EXPECT_EQ(TAttribute::TypeFromVariant(object->AsVariant()), DT::dtObject);
}

TEST(Attribute, SettersReportKindsOneToFourOnlyOnChange) {
  TRef<TAttribute> a = MakeRef<TAttribute>("abc", Variant(1));
  TRecorder r;
  r.Watch(TRef<IAttribute>(a));

  a->SetName("ABC");  // letter case alone: ignored
  EXPECT_EQ(a->GetName(), "abc");
  a->SetName("abd");
  a->SetLabel("Label");
  a->SetLabel("Label");
  a->SetLabel("label");  // labels compare with case
  // The constructor already took dtInteger from Variant(1), so this call changes nothing.
  a->SetType(DT::dtInteger);  // already integer
  a->SetType(DT::dtLargeint);
  a->SetValue(Variant(1));  // the same value
  a->SetValue(Variant(2));
  a->SetOldValue(Variant(7));  // never reported

  // Ten setter calls leave five entries. All carry "abd" because the rename came first, and the
  // one ignored before it left no entry.
  const std::vector<TSeen> expected = {
      {"abd", 1, ""}, {"abd", 2, ""}, {"abd", 2, ""}, {"abd", 3, ""}, {"abd", 4, ""}};
  EXPECT_EQ(r.Seen, expected);
  EXPECT_EQ(VarToInt64(a->GetOldValue()), 7);
}

TEST(Attribute, UntypedAttributeTakesTypeOfFirstValueAndKeepsIt) {
  TRef<TAttribute> a = MakeRef<TAttribute>();
  a->SetValue(Variant(42));
  EXPECT_EQ(a->GetType(), DT::dtInteger);
  // Only dtSpec gives way to the type of a value. After 42 made it dtInteger, a text no longer
  // changes the declared type.
  a->SetValue(Variant("text"));
  EXPECT_EQ(a->GetType(), DT::dtInteger);
}

TEST(Attribute, HandlerRegistration) {
  TRef<TAttribute> a = MakeRef<TAttribute>("a", Variant());
  int first = 0, second = 0;
  // Only the addresses of these two matter, as distinct keys; their values are not used.
  int keyA = 0, keyB = 0;
  a->OnChange(&keyA, [&](const TRef<IAttribute>&, int32_t, const TRef<IAttribute>&) { ++first; });
  a->OnChange(&keyB, [&](const TRef<IAttribute>&, int32_t, const TRef<IAttribute>&) { ++second; });
  try {
    // FAIL returns from the test and does not throw, so the catch below sees only what OnChange
    // raised.
    a->OnChange(&keyA, [](const TRef<IAttribute>&, int32_t, const TRef<IAttribute>&) {});
    FAIL() << "a second handler under the same key was accepted";
  } catch (const EListError& e) {
    EXPECT_STREQ(e.what(), "Duplicates not allowed");
  }
  a->SetName("b");
  // A null handler removes the one under that key. The rename to "b" reaches both handlers and the
  // one to "c" only the second, hence 1 and 2; the refused duplicate has not displaced the first
  // handler.
  a->OnChange(&keyA, nullptr);
  a->SetName("c");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
}

TEST(Attribute, HandlerErrorPropagatesAndLaterHandlersAreSkipped) {
  TRef<TAttribute> a = MakeRef<TAttribute>("a", Variant());
  int calls = 0;
  int key = 0;
  // Both handlers count and throw alike, so one call is the right result whichever of them is told
  // first.
  a->OnChange(&key, [&](const TRef<IAttribute>&, int32_t, const TRef<IAttribute>&) {
    ++calls;
    throw Exception("handler failed");
  });
  int key2 = 0;
  a->OnChange(&key2, [&](const TRef<IAttribute>&, int32_t, const TRef<IAttribute>&) {
    ++calls;
    throw Exception("handler failed");
  });
  EXPECT_EQ(MessageOf([&] { a->SetValue(Variant(1)); }), "handler failed");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(VarToInt64(a->GetValue()), 1);  // stored before it was reported
}

TEST(Attribute, HandlerMayRemoveItselfWhileCalled) {
  TRef<TAttribute> a = MakeRef<TAttribute>("a", Variant());
  int calls = 0;
  int key = 0;
  a->OnChange(&key, [&](const TRef<IAttribute>& self, int32_t, const TRef<IAttribute>&) {
    ++calls;
    // The handler is removed from inside its own call, while the attribute is still notifying. The
    // second SetValue shows that the removal took effect.
    self->OnChange(&key, nullptr);
  });
  a->SetValue(Variant(1));
  a->SetValue(Variant(2));
  EXPECT_EQ(calls, 1);
}

TEST(Attribute, AssignCopiesWithoutNotificationAndNilResets) {
  // The integer 3 is given dtDouble on purpose: a copy that derived its type from the value would
  // end up with dtInteger and fail below.
  TRef<TAttribute> source = MakeRef<TAttribute>("src", Variant(3), DT::dtDouble);
  source->SetLabel("Source");
  source->SetOldValue(Variant(2));
  TRef<TAttribute> target = MakeRef<TAttribute>();
  TRecorder r;
  r.Watch(TRef<IAttribute>(target));
  target->Assign(TRef<IAttribute>(source));
  EXPECT_TRUE(r.Seen.empty());
  EXPECT_EQ(target->GetName(), "src");
  EXPECT_EQ(target->GetLabel(), "Source");
  EXPECT_EQ(target->GetType(), DT::dtDouble);
  EXPECT_EQ(VarToInt64(target->GetValue()), 3);
  EXPECT_EQ(VarToInt64(target->GetOldValue()), 2);

  // Assigning nil brings back the state of a default-constructed attribute, the untyped dtSpec
  // included, and is as silent as a copy.
  target->Assign(nullptr);
  EXPECT_EQ(target->GetType(), DT::dtSpec);
  EXPECT_EQ(target->GetName(), "");
  EXPECT_EQ(target->GetLabel(), "");
  EXPECT_TRUE(target->GetValue().IsEmpty());
  EXPECT_TRUE(target->GetOldValue().IsEmpty());
  EXPECT_TRUE(r.Seen.empty());
}

TEST(Attribute, InterfaceQueriesReachTheObject) {
  TRef<TAttribute> a = MakeRef<TAttribute>("a", Variant());
  void* p = nullptr;
  ASSERT_EQ(a->QueryInterface(IAttribute::IID(), &p), 0);
  // QueryInterface has already counted the reference it puts into p. Adopt takes that one over;
  // counting again would keep the attribute alive for good.
  TRef<IAttribute> intf = TRef<IAttribute>::Adopt(static_cast<IAttribute*>(p));
  EXPECT_EQ(intf->_obj(), static_cast<TObject*>(a.get()));
  EXPECT_EQ(TAttribute::ObjectOf(intf), a.get());
}

// ---- the list -----------------------------------------------------------------------------------

TEST(Attributes, AddAndDeleteReportKindsFiveToEight) {
  TRef<TAttribute> owner = MakeRef<TAttribute>("owner", Variant());
  TRef<TAttributes> list = MakeRef<TAttributes>();
  // With a parent set, the list's additions and deletions are also reported on that attribute, as
  // kinds 7 and 8.
  list->SetParent(owner.get());
  TRecorder r;
  r.Watch(TRef<IAttribute>(owner));
  r.Watch(*list);

  TRef<TAttribute> child = MakeRef<TAttribute>("child", Variant(1));
  r.Watch(TRef<IAttribute>(child));
  TRef<IAttribute> added = list->Add(TRef<IAttribute>(child));
  EXPECT_EQ(added.get(), static_cast<IAttribute*>(child.get()));
  EXPECT_EQ(child->GetParent().get(), static_cast<IAttributes*>(list.get()));
  EXPECT_EQ(list->GetParent().get(), static_cast<IAttribute*>(owner.get()));
  // The child is told first, then the owner with the child as second attribute. The list's own
  // handlers are counted apart, once per operation.
  const std::vector<TSeen> afterAdd = {{"child", 5, ""}, {"owner", 7, "child"}};
  EXPECT_EQ(r.Seen, afterAdd);
  EXPECT_EQ(r.ListChanges, 1);

  // Only the recorded notifications start afresh; ListChanges runs on, so the deletion brings it
  // from 1 to 2.
  r.Seen.clear();
  list->Delete(std::string("CHILD"));
  const std::vector<TSeen> afterDelete = {{"child", 6, ""}, {"owner", 8, "child"}};
  EXPECT_EQ(r.Seen, afterDelete);
  EXPECT_EQ(r.ListChanges, 2);
  EXPECT_EQ(list->Count(), 0);
  EXPECT_FALSE(child->GetParent());  // it left the list
  // This is a second reference to the child and has to go before the count can show that only the
  // test's own is left.
  added = nullptr;
  EXPECT_EQ(child->GetRefCount(), 1);  // the list's reference is gone
}

TEST(Attributes, ValueChangeMarksListModified) {
  TRef<TAttributes> list = MakeRef<TAttributes>();
  TRecorder r;
  r.Watch(*list);
  TRef<IAttribute> a = list->Add("a", Variant(1));
  EXPECT_FALSE(list->IsModified());  // adding alone does not
  // The starting point for the checks below, which ask only how many reports each SetValue adds.
  const int afterAdd = r.ListChanges;

  a->SetValue(Variant(1));
  EXPECT_FALSE(list->IsModified());
  EXPECT_EQ(r.ListChanges, afterAdd);

  a->SetValue(Variant(2));
  EXPECT_TRUE(list->IsModified());
  EXPECT_EQ(r.ListChanges, afterAdd + 1);

  list->IsModified(false);
  EXPECT_FALSE(list->IsModified());
  EXPECT_EQ(r.ListChanges, afterAdd + 1);  // clearing the flag is not reported
}

TEST(Attributes, ReadOnlyRefusesNewAttributesWithTheText) {
  TRef<TAttributes> list = MakeRef<TAttributes>();
  // Has to come before SetReadOnly, which would refuse it.
  list->Add("existing", Variant(1));
  list->SetReadOnly(true);
  EXPECT_TRUE(list->GetReadOnly());

  // This check uses the constant and the next one the literal text, so a change of the constant's
  // wording is noticed too.
  EXPECT_EQ(MessageOf([&] { list->Add("new", Variant(1)); }), kAttributesReadOnlyMessage);
  EXPECT_EQ(MessageOf([&] { list->Add(TRef<IAttribute>(MakeRef<TAttribute>("n", Variant()))); }),
            "Cannot add attribute, Attributes list is in ReadOnly state");
  // AddOrUpdate and Set by name create the attribute when the name is missing, so they are refused
  // in the same way as Add.
  EXPECT_EQ(MessageOf([&] { list->AddOrUpdate("new", Variant(1), Variant()); }), kAttributesReadOnlyMessage);
  EXPECT_EQ(MessageOf([&] { list->Set(std::string("new"), Variant(1)); }), kAttributesReadOnlyMessage);
  EXPECT_EQ(list->Count(), 1);

  // Existing attributes still change, and deleting is allowed.
  TRef<IAttribute> updated = list->AddOrUpdate("EXISTING", Variant(5), Variant(1));
  EXPECT_EQ(VarToInt64(updated->GetValue()), 5);
  EXPECT_EQ(VarToInt64(updated->GetOldValue()), 1);
  list->Delete(0);
  EXPECT_EQ(list->Count(), 0);
}

TEST(Attributes, AddOrUpdateAndSet) {
  TRef<TAttributes> list = MakeRef<TAttributes>();
  TRef<IAttribute> a = list->AddOrUpdate("a", Variant(1), Variant(0));
  EXPECT_EQ(list->Count(), 1);
  EXPECT_EQ(VarToInt64(a->GetOldValue()), 0);
  // Comparing the pointers shows that "A" found the attribute "a" and updated it in place, without
  // a second entry or a new object.
  EXPECT_EQ(list->AddOrUpdate("A", Variant(2), Variant(1)).get(), a.get());
  EXPECT_EQ(VarToInt64(list->Value("a")), 2);

  list->Set(std::string("b"), Variant("x"));
  EXPECT_EQ(list->Count(), 2);
  list->Set(1, Variant("y"));
  EXPECT_EQ(VarToStr(list->Value("B")), "y");
  // Value answers an unknown name or position with an empty variant, where Get raises for a
  // position outside the list.
  EXPECT_TRUE(list->Value("none").IsEmpty());
  EXPECT_TRUE(list->Value(5).IsEmpty());
  EXPECT_EQ(VarToStr(list->Value(1)), "y");
}

TEST(Attributes, LookupsCompareNamesWithoutCase) {
  TRef<TAttributes> list = MakeRef<TAttributes>();
  TRef<IAttribute> first = list->Add("Name", Variant(1));
  // Add accepts a name that is already there. A lookup by name then finds the first in list order,
  // so this one is reached by position or reference only.
  TRef<IAttribute> second = list->Add("NAME", Variant(2));
  EXPECT_EQ(list->IndexOf("name"), 0);
  EXPECT_EQ(list->Get("name").get(), first.get());
  EXPECT_EQ(list->IndexOf(second), 1);
  EXPECT_EQ(list->IndexOf(TRef<IAttribute>()), -1);
  // A lookup by reference compares identity: another attribute with an equal name is not in the
  // list.
  EXPECT_EQ(list->IndexOf(TRef<IAttribute>(MakeRef<TAttribute>("Name", Variant()))), -1);
  EXPECT_EQ(list->IndexOf("other"), -1);
  EXPECT_FALSE(list->Get("other"));

  list->Delete(std::string("name"));  // only the first of the two
  ASSERT_EQ(list->Count(), 1);
  EXPECT_EQ(list->Get(0).get(), second.get());
}

TEST(Attributes, PositionsOutsideTheListRaiseAndChangeNothing) {
  TRef<TAttributes> list = MakeRef<TAttributes>();
  list->Add("a", Variant(1));
  list->Add("b", Variant(2));
  TRef<IAttribute> foreign = MakeRef<TAttribute>("x", Variant());
  // All actions run on the same list of two, one after the other, so each must leave it intact for
  // the next. Position 2 is the first one past the end.
  const std::vector<std::function<void()>> actions = {
      [&] { list->Get(2); },
      [&] { list->Get(-1); },
      [&] { list->Delete(2); },
      [&] { list->Set(2, Variant(1)); },
      [&] { list->Set(-1, foreign); },
      [&] { list->Swap(0, 2); },
      [&] { list->Swap(list->Get(0), foreign); },
  };
  for (size_t i = 0; i < actions.size(); ++i) {
    EXPECT_THROW(actions[i](), EArgumentOutOfRangeException) << "action " << i;
    // ASSERT, because the lookups below would raise themselves if an entry were missing.
    ASSERT_EQ(list->Count(), 2);
    EXPECT_EQ(list->Get(0)->GetName(), "a");
    EXPECT_EQ(list->Get(1)->GetName(), "b");
    EXPECT_FALSE(list->IsModified());
  }
}

TEST(Attributes, SwapDetachAndReplaceRaiseNoAttributeNotification) {
  TRef<TAttributes> list = MakeRef<TAttributes>();
  TRef<IAttribute> a = list->Add("a", Variant(1));
  TRef<IAttribute> b = list->Add("b", Variant(2));
  TRecorder r;
  r.Watch(a);
  r.Watch(b);

  list->Swap(0, 1);
  EXPECT_EQ(list->Get(0).get(), b.get());
  // Swapping by reference undoes the swap by position, so a is in front again for the replacement
  // further down.
  list->Swap(a, b);
  EXPECT_EQ(list->Get(0).get(), a.get());

  list->Detach(b);
  EXPECT_EQ(list->Count(), 1);
  EXPECT_FALSE(b->GetParent());
  EXPECT_EQ(b->GetName(), "b");  // the caller's reference keeps it

  TRef<IAttribute> c = MakeRef<TAttribute>("c", Variant(3));
  list->Set(0, c);
  EXPECT_EQ(list->Get(0).get(), c.get());
  EXPECT_FALSE(c->GetParent());  // replacing does not link
  EXPECT_FALSE(a->GetParent());  // the replaced one left
  // Detaching and replacing stay silent, where Delete would report kind 6 to the attribute that
  // leaves.
  EXPECT_TRUE(r.Seen.empty());
}

TEST(Attributes, EmptyClearsEveryValueThroughSetValue) {
  TRef<TAttributes> list = MakeRef<TAttributes>();
  TRef<IAttribute> a = list->Add("a", Variant(1));
  TRef<IAttribute> b = list->Add("b", Variant());
  TRecorder r;
  r.Watch(a);
  r.Watch(b);
  // Empty takes the values and keeps the attributes, so the count stays 2; Clear is the one that
  // removes the entries.
  list->Empty();
  EXPECT_TRUE(a->GetValue().IsEmpty());
  const std::vector<TSeen> expected = {{"a", 4, ""}};  // b had no value to lose
  EXPECT_EQ(r.Seen, expected);
  EXPECT_TRUE(list->IsModified());
  EXPECT_EQ(list->Count(), 2);
}

TEST(Attributes, ClearDropsReferencesAndLinks) {
  TRef<TAttributes> list = MakeRef<TAttributes>();
  TRef<IAttribute> a = list->Add("a", Variant(1));
  TRecorder r;
  r.Watch(a);
  r.Watch(*list);
  list->Clear();
  EXPECT_EQ(list->Count(), 0);
  EXPECT_FALSE(a->GetParent());
  EXPECT_TRUE(r.Seen.empty());
  // One report for the whole list and, unlike Delete, none to the attributes that leave.
  EXPECT_EQ(r.ListChanges, 1);
  EXPECT_EQ(static_cast<TAttribute*>(a->_obj())->GetRefCount(), 1);
}

TEST(Attributes, AttributeOutlivingItsListHasNoParent) {
  // Declared outside the block, so that the attribute is still held when the list goes at its end.
  TRef<IAttribute> kept;
  {
    TRef<TAttributes> list = MakeRef<TAttributes>();
    kept = list->Add("a", Variant(1));
  }
  EXPECT_FALSE(kept->GetParent());
  kept->SetValue(Variant(2));  // would reach the freed list if the link stayed
  EXPECT_EQ(VarToInt64(kept->GetValue()), 2);
}

TEST(Attributes, SameAttributeTwiceKeepsItsLinkUntilTheLastEntryLeaves) {
  TRef<TAttributes> list = MakeRef<TAttributes>();
  TRef<IAttribute> a = MakeRef<TAttribute>("a", Variant());
  list->Add(a);
  list->Add(a);
  // Removes one of the two entries. Dropping the parent link here already would leave an attribute
  // in the list that no longer reports to it.
  list->Delete(a);
  EXPECT_EQ(list->Count(), 1);
  EXPECT_TRUE(a->GetParent());
  list->Delete(a);
  EXPECT_FALSE(a->GetParent());
}

TEST(Attributes, NilOrForeignAttributeIsRefused) {
  TRef<TAttributes> list = MakeRef<TAttributes>();
  EXPECT_THROW(list->Add(TRef<IAttribute>()), EArgumentException);
  EXPECT_EQ(list->Count(), 0);
}

TEST(Attributes, AssignMakesCopiesOfTheSameClassesAndFlags) {
  TRef<TAttributes> source = MakeRef<TAttributes>();
  TRef<TAttribute> ui = MakeRef<TTestUIAttribute>();
  ui->SetName("ui");
  ui->SetLabel("UI");
  ui->SetValue(Variant(7));
  source->Add(TRef<IAttribute>(ui));
  source->Add("plain", Variant("p"));
  source->IsModified(true);
  // Comes last, since a read-only source would refuse the attributes added above.
  source->SetReadOnly(true);

  TRef<TAttributes> copy = MakeRef<TAttributes>();
  copy->Add("old", Variant());
  copy->Assign(TRef<IAttributes>(source));
  ASSERT_EQ(copy->Count(), 2);
  TRef<IAttribute> first = copy->Get(0);
  // The copy holds attributes of its own, so a later change in one list does not show in the
  // other.
  EXPECT_NE(first.get(), static_cast<IAttribute*>(ui.get()));
  EXPECT_NE(dynamic_cast<TTestUIAttribute*>(first->_obj()), nullptr);
  EXPECT_EQ(dynamic_cast<TTestUIAttribute*>(copy->Get(1)->_obj()), nullptr);
  EXPECT_EQ(first->GetLabel(), "UI");
  EXPECT_EQ(VarToInt64(first->GetValue()), 7);
  EXPECT_EQ(first->GetParent().get(), static_cast<IAttributes*>(copy.get()));
  EXPECT_TRUE(copy->IsModified());
  // The state is copied too, although the copy could take no attributes once it was read-only.
  EXPECT_TRUE(copy->GetReadOnly());

  // A list whose flag is clear clears it again.
  TRef<TAttributes> clean = MakeRef<TAttributes>();
  clean->Add("x", Variant(1));
  // The copy took over the read-only state from source, and with it the next Assign would be
  // refused.
  copy->SetReadOnly(false);
  copy->Assign(TRef<IAttributes>(clean));
  EXPECT_FALSE(copy->IsModified());
  EXPECT_EQ(copy->Count(), 1);
}

TEST(Attributes, AssignIntoReadOnlyListRefusesBeforeLosingItsAttributes) {
  TRef<TAttributes> target = MakeRef<TAttributes>();
  target->Add("mine", Variant(1));
  target->SetReadOnly(true);
  TRef<TAttributes> source = MakeRef<TAttributes>();
  source->Add("theirs", Variant(2));
  // Refusing after the list had been cleared would lose "mine"; the checks below make sure that
  // the refusal comes first.
  EXPECT_EQ(MessageOf([&] { target->Assign(TRef<IAttributes>(source)); }), kAttributesReadOnlyMessage);
  ASSERT_EQ(target->Count(), 1);
  EXPECT_EQ(target->Get(0)->GetName(), "mine");
}

// ---- JSON form ----------------------------------------------------------------------------------

TEST(AttributesJSON, ToStringWritesArrayOfStoredProperties) {
  TRef<TAttributes> list = MakeRef<TAttributes>();
  // An empty list is written as an empty object, not as an empty array.
  EXPECT_EQ(list->ToString(), "{}");
  TRef<IAttribute> a = list->AddOrUpdate("count", Variant(3), Variant(2));
  a->SetLabel("Count");  // not stored
  list->Add("title", Variant("T\xC3\xA9"));
  list->Add("none", Variant());
  EXPECT_EQ(list->ToString(),
            "[{\"name\":\"count\",\"value\":3,\"oldValue\":2},{\"name\":\"title\",\"value\":\"T\\u00E9\"},"
            "{\"name\":\"none\"}]");
}

TEST(AttributesJSON, FromStringReadsBackAndRaisesTheUsualNotifications) {
  TRef<TAttributes> source = MakeRef<TAttributes>();
  source->AddOrUpdate("count", Variant(3), Variant(2));
  source->Add("when", Variant::FromDate(EncodeDateTime(2024, 3, 5, 14, 7, 9, 120)));
  source->Add("flag", Variant(true));
  const std::string text = source->ToString();

  TRef<TAttributes> list = MakeRef<TAttributes>();
  // Added before the recorder watches, so it is not counted; it must be gone after FromString,
  // which replaces the content.
  list->Add("previous", Variant(1));
  TRecorder r;
  r.Watch(*list);
  list->FromString(text);
  ASSERT_EQ(list->Count(), 3);
  EXPECT_EQ(list->IndexOf("previous"), -1);
  EXPECT_EQ(VarToInt64(list->Value("count")), 3);
  EXPECT_EQ(VarToInt64(list->Get("count")->GetOldValue()), 2);
  // The type is not part of the text, so it is taken anew from the value read, and the 32-bit 3
  // comes back as dtLargeint.
  EXPECT_EQ(list->Get("count")->GetType(), DT::dtLargeint);  // JSON numbers read as 64-bit
  const Variant when = list->Value("when");
  EXPECT_EQ(when.Type(), varDate);
  EXPECT_DOUBLE_EQ(VarToDouble(when), EncodeDateTime(2024, 3, 5, 14, 7, 9, 120));
  EXPECT_TRUE(VarToBool(list->Value("flag")));
  EXPECT_TRUE(list->IsModified());
  // Three additions report at least three times; the test leaves the exact number of further
  // reports open.
  EXPECT_GT(r.ListChanges, 3);
  EXPECT_EQ(list->ToString(), text);
  EXPECT_EQ(list->Get(0)->GetParent().get(), static_cast<IAttributes*>(list.get()));
}

TEST(AttributesJSON, BadTextRaisesAndKeepsTheList) {
  TRef<TAttributes> list = MakeRef<TAttributes>();
  list->Add("kept", Variant(1));
  TRecorder r;
  r.Watch(*list);
  const std::string bad[] = {
      "[{\"name\":\"a\",\"value\":1},",                                // truncated
      "[{\"name\":\"a\",\"value\":{\"type\":\"nonsense\",\"value\":\"1\"}}]",  // unknown variant type
      "42",                                                           // no list
  };
  for (const std::string& text : bad) {
    EXPECT_THROW(list->FromString(text), EMalformedInput) << text;
    ASSERT_EQ(list->Count(), 1) << text;
    EXPECT_EQ(list->Get(0)->GetName(), "kept");
  }
  // No report at all means that the text is refused before the list is touched, not that the list
  // is put back afterwards.
  EXPECT_EQ(r.ListChanges, 0);
  EXPECT_FALSE(list->IsModified());
}

TEST(AttributesJSON, ReadOnlyListRefusesTextWithAttributes) {
  TRef<TAttributes> list = MakeRef<TAttributes>();
  list->Add("kept", Variant(1));
  list->SetReadOnly(true);
  EXPECT_EQ(MessageOf([&] { list->FromString("[{\"name\":\"a\"}]"); }), kAttributesReadOnlyMessage);
  EXPECT_EQ(list->Count(), 1);
}

TEST(LogAttributesJSON, ObjectFormAndSimpleForm) {
  TRef<TLogAttributes> log = MakeRef<TLogAttributes>();
  log->SetMasterLogID("m1");
  log->SetLogID("l1");
  log->SetLogLabel("Edited");
  log->AddOrUpdate("a", Variant(1), Variant(0));

  // The object form wraps the attributes as "items" and adds the three log texts; the simple form
  // below is the bare array and leaves them out.
  EXPECT_EQ(log->ToString(),
            "{\"items\":[{\"name\":\"a\",\"value\":1,\"oldValue\":0}],\"masterLogID\":\"m1\",\"logID\":\"l1\","
            "\"logLabel\":\"Edited\"}");
  EXPECT_EQ(log->ToString(false), log->ToString());
  EXPECT_EQ(log->ToString(true), "[{\"name\":\"a\",\"value\":1,\"oldValue\":0}]");
  EXPECT_FALSE(log->_IsSimpleList());  // back to the object form

  TRef<TLogAttributes> empty = MakeRef<TLogAttributes>();
  // With no attributes and no log texts both forms come down to the same "{}".
  EXPECT_EQ(empty->ToString(), "{}");
  EXPECT_EQ(empty->ToString(true), "{}");
}

TEST(LogAttributesJSON, ReadsBothForms) {
  TRef<TLogAttributes> source = MakeRef<TLogAttributes>();
  source->SetMasterLogID("m1");
  source->SetLogID("l1");
  source->SetLogLabel("Edited");
  source->AddOrUpdate("a", Variant("x"), Variant("w"));

  TRef<TLogAttributes> log = MakeRef<TLogAttributes>();
  log->FromString(source->ToString(false), false);
  EXPECT_EQ(log->GetMasterLogID(), "m1");
  EXPECT_EQ(log->GetLogID(), "l1");
  EXPECT_EQ(log->GetLogLabel(), "Edited");
  ASSERT_EQ(log->Count(), 1);
  EXPECT_EQ(VarToStr(log->Get(0)->GetOldValue()), "w");

  // The simple form brings only attributes. They replace the earlier one, so the count is 2 and
  // not 3.
  log->FromString("[{\"name\":\"b\",\"value\":2},{\"name\":\"c\"}]", true);
  ASSERT_EQ(log->Count(), 2);
  EXPECT_EQ(log->Get(1)->GetName(), "c");
  EXPECT_FALSE(log->_IsSimpleList());

  // The list form where the object form is asked for is refused, and the list stays as it was.
  EXPECT_THROW(log->FromString("[{\"name\":\"z\"}]", false), EMalformedInput);
  EXPECT_EQ(log->Count(), 2);
  // The choice of form holds for one call and must be undone on the way out of a failed one as
  // well.
  EXPECT_FALSE(log->_IsSimpleList());
}

TEST(LogAttributes, InterfaceAndCopies) {
  TRef<TLogAttributes> log = MakeRef<TLogAttributes>();
  log->Add("a", Variant(1));
  TRef<ILogAttributes> intf(log.get());
  intf->SetLogID("id");
  EXPECT_EQ(intf->GetLogID(), "id");
  EXPECT_EQ(intf->Count(), 1);
  // Create is declared to return a plain list, so the cast is needed to show that the object made
  // is again a log list.
  TRef<TAttributes> made = log->Create();
  EXPECT_NE(dynamic_cast<TLogAttributes*>(made.get()), nullptr);
  void* p = nullptr;
  // Asking for the base interface must still lead to the same log object, as _obj shows below.
  ASSERT_EQ(log->QueryInterface(IAttributes::IID(), &p), 0);
  TRef<IAttributes> asList = TRef<IAttributes>::Adopt(static_cast<IAttributes*>(p));
  EXPECT_EQ(asList->_obj(), static_cast<TObject*>(log.get()));
}
