// The published-property walk: declaration, round trips of every kind, the ignore rules, initial
// values, containers, renaming and the class registry.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.JSON.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.h"
#include "Common.Utils.Files.h"

using namespace kestrova;

namespace walktest {

// The ordinals double as bit numbers in TAll::fColors: clRed is bit 0, clGreen bit 1 and clBlue
// bit 2, so a set of red and blue is 1 + 4 = 5. Reordering the values changes both the masks and
// the names written for them.
enum TColor { clRed, clGreen, clBlue };
KS_ENUM_TYPE(TColor, "clRed", "clGreen", "clBlue")

enum class TShape { shCircle, shSquare };
KS_ENUM_TYPE(TShape, "shCircle", "shSquare")

class TChild : public TInterfacedObject {
  // No access label is written in this class, yet the tests use the fields below from outside, so
  // they depend on the macro leaving the access public.
  KS_PUBLISHED(TChild, TInterfacedObject)
  std::string fName;
  int32_t fSize = 0;
};

// Keys are written in the order of these declarations, and the expected texts in the tests compare
// that order exactly. Moving a line here breaks them.
KS_PUBLISH(TChild, p) {
  p.Prop("name", &TChild::fName);
  p.Prop("size", &TChild::fSize);
}

// A list of children that the walk reaches through IListSerialization.
class TChildList : public TInterfacedObject, public IListSerialization, public ISerialization {
public:
  // A simple list is written as a bare array of its items. With simple set to false it becomes an
  // object that holds the array under key, followed by the published title.
  explicit TChildList(bool simple = true, std::string key = "items") : fSimple(simple), fKey(std::move(key)) {}
  KS_PUBLISHED(TChildList, TInterfacedObject)
  TObject* _Add() override { return fItems.emplace_back(MakeRef<TChild>()).get(); }
  // The pointer is borrowed, since fItems keeps the owning reference. The index is not checked, so
  // a caller has to stay within 0 and Count() - 1.
  TObject* _Items(int32_t i) override { return fItems[static_cast<size_t>(i)].get(); }
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  void Clear() override { fItems.clear(); }
  bool _IsSimpleList() override { return fSimple; }
  // Replaces just the name "items" and passes others such as "title" through. The direction flag
  // is ignored: with the default key the mapping changes nothing, and the test with another key
  // only writes.
  std::string _MapProperty(const std::string& name, bool) override { return name == "items" ? fKey : name; }
  TChild& Add(std::string name, int32_t size) {
    // The cast holds because _Add creates nothing but TChild objects.
    auto* c = static_cast<TChild*>(_Add());
    c->fName = std::move(name);
    c->fSize = size;
    return *c;
  }
  std::vector<TRef<TChild>> fItems;
  bool fSimple;
  std::string fKey;
  std::string fTitle;  // published only for the non-simple case
};

KS_PUBLISH(TChildList, p) { p.Prop("title", &TChildList::fTitle); }

// A platform-style collection, with or without published properties of its own.
class TChildCollection : public TObject, public TSerializableCollection {
public:
  int32_t CollectionCount() const override { return static_cast<int32_t>(fItems.size()); }
  TObject* CollectionItem(int32_t i) override { return fItems[static_cast<size_t>(i)].get(); }
  TObject* CollectionAdd() override { return fItems.emplace_back(MakeRef<TChild>()).get(); }
  void CollectionClear() override { fItems.clear(); }
  // Counts open updates instead of keeping a flag, so that a test can see after a read that begins
  // and ends were balanced: the value must be back at 0.
  void CollectionBeginUpdate() override { ++fUpdates; }
  void CollectionEndUpdate() override { --fUpdates; }
  std::vector<TRef<TChild>> fItems;
  int fUpdates = 0;
};

// One published property is enough to change the written form: the base class is a bare array,
// while this one is an object with "items" first and "caption" after it.
class TNamedCollection : public TChildCollection {
  KS_PUBLISHED(TNamedCollection, TChildCollection)
  std::string fCaption;
};

KS_PUBLISH(TNamedCollection, p) { p.Prop("caption", &TNamedCollection::fCaption); }

class TEmptyClass : public TObject {};

// Every kind the walk knows.
class TAll : public TInterfacedObject {
public:
  KS_PUBLISHED(TAll, TInterfacedObject)
  TAll() : fLines(std::make_unique<TStringList>()), fData(std::make_unique<TMemoryStream>()) {}
  // Starts at the same value that its declaration names as the default, so a new object already
  // counts as unchanged and "id" is left out under soIgnoreDefaults.
  int32_t fId = -1;
  uint32_t fCount = 0;
  char16_t fLetter = 0;
  bool fActive = false;
  TColor fColor = clRed;
  TShape fShape = TShape::shCircle;
  // A plain integer used as a set of TColor, whereas fShapes below carries its element type in its
  // own C++ type. Both set forms are covered this way.
  uint32_t fColors = 0;
  TSet<TShape, uint8_t> fShapes;
  TDateTime fCreated = 0, fDay = 0, fAt = 0;
  double fRatio = 0;
  std::string fAnsi, fWide, fName;
  Variant fValue;
  std::vector<int32_t> fNumbers;
  int64_t fBig = 0;
  uint64_t fUBig = 0;
  std::unique_ptr<TStringList> fLines;
  std::unique_ptr<TMemoryStream> fData;
  // The nested objects exist from construction on, so a read has something to fill. A null object
  // is not created by the walk, as the nullChild test shows.
  TRef<TChild> fChild = MakeRef<TChild>();
  TRef<TChildList> fList = MakeRef<TChildList>();
  TRef<IListSerialization> fIntfList{New<TChildList>()};
  std::string fFixed = "fixed";
  const std::string& GetFixed() const { return fFixed; }
};

KS_PUBLISH(TAll, p) {
  // The default works in both directions: a value of -1 is skipped under soIgnoreDefaults, and a
  // read that lacks the key puts -1 back instead of 0.
  p.Prop("id", &TAll::fId).Default(-1);
  p.Prop("count", &TAll::fCount);
  p.Prop("letter", &TAll::fLetter);
  p.Prop("active", &TAll::fActive);
  p.Prop("color", &TAll::fColor);
  p.Prop("shape", &TAll::fShape);
  // The element type has to be named here, because a uint32_t field says nothing about which
  // enumeration gives its bits their names.
  p.Set<TColor>("colors", &TAll::fColors);
  p.Prop("shapes", &TAll::fShapes);
  // These three fields share the type TDateTime, so the declaring method, not the field type,
  // tells a full time stamp from a day or a time of day.
  p.DateTime("created", &TAll::fCreated);
  p.Date("day", &TAll::fDay);
  p.Time("at", &TAll::fAt);
  p.Prop("ratio", &TAll::fRatio);
  p.AnsiString("ansi", &TAll::fAnsi);
  p.WideString("wide", &TAll::fWide);
  p.Prop("name", &TAll::fName);
  p.Prop("value", &TAll::fValue);
  p.Prop("numbers", &TAll::fNumbers);
  p.Prop("big", &TAll::fBig);
  p.Prop("ubig", &TAll::fUBig);
  p.Prop("lines", &TAll::fLines);
  p.Prop("data", &TAll::fData);
  p.Prop("child", &TAll::fChild);
  p.Prop("list", &TAll::fList);
  // Read-only applies to the reference, not to the contents: items in the text still fill the
  // existing list. When the key is absent the list keeps its items, unlike "list" above, which is
  // emptied.
  p.Prop("intfList", &TAll::fIntfList).ReadOnly();
  // With a getter and no setter, a value in the text is ignored and a missing key resets nothing.
  // The texts written with kWrite do not contain this property either.
  p.Prop("fixed", &TAll::GetFixed);
}

// Renames its keys as the query classes do: leading underscores stripped on the way out.
class TRenamed : public TInterfacedObject, public ISerialization {
public:
  KS_PUBLISHED(TRenamed, TInterfacedObject)
  std::string _MapProperty(const std::string& name, bool writing) override {
    // "__name" has its first other character at index 2, so "name" goes out. A name made of
    // underscores alone would give npos and make substr throw, so published names here need at
    // least one other character.
    if (writing) return name.substr(name.find_first_not_of('_'));
    // The way back: the key "name" found in the text becomes "__name", which is the name the
    // property was published under.
    return "__" + name;
  }
  std::string fName;
};

KS_PUBLISH(TRenamed, p) { p.Prop("__name", &TRenamed::fName); }

class TDerived : public TChild {
  KS_PUBLISHED(TDerived, TChild)
  bool fExtra = false;
  // Published read-only, so the collection has to exist before a read. The same goes for fNamed
  // and fEmpty, while fNull stays null on purpose to cover that case.
  std::unique_ptr<TChildCollection> fPlain = std::make_unique<TChildCollection>();
  std::unique_ptr<TNamedCollection> fNamed = std::make_unique<TNamedCollection>();
  TEmptyClass* fNothing = nullptr;
  TChild* fNull = nullptr;
  std::unique_ptr<TEmptyClass> fEmpty = std::make_unique<TEmptyClass>();
};

KS_PUBLISH(TDerived, p) {
  p.Prop("extra", &TDerived::fExtra);
  p.Prop("plain", &TDerived::fPlain).ReadOnly();
  p.Prop("named", &TDerived::fNamed).ReadOnly();
  p.Prop("empty", &TDerived::fEmpty).ReadOnly();
  p.Prop("nullChild", &TDerived::fNull).ReadOnly();
}

// Kept apart from the other enumerations because one test registers converters for it through
// static functions and does not take them back. Other tests should not count on its declared names
// appearing in a text.
enum TOper { opEqual, opLess };
KS_ENUM_TYPE(TOper, "opEqual", "opLess")

class TCond : public TObject {
  KS_PUBLISHED(TCond, TObject)
  TOper fOp = opEqual;
};

KS_PUBLISH(TCond, p) { p.Prop("op", &TCond::fOp); }

// More properties than one word of met bits holds, with names of every length the name compare
// takes apart (1 to 17 bytes), then p8 ... p71; odd ones declare a default.
class TWide : public TInterfacedObject {
  KS_PUBLISHED(TWide, TInterfacedObject)
  std::array<int32_t, 72> fValues{};
};

// Indexes 0 to 7 map to names of 1, 2, 3, 4, 7, 8, 9 and 17 bytes. From 8 on the name is "p" and
// the index, so "p7" and lower are no names at all.
std::string WideName(size_t i) {
  static const char* const kShort[] = {"a", "ab", "abc", "abcd", "abcdefg", "abcdefgh", "abcdefghi", "abcdefghijklmnopq"};
  return i < 8 ? kShort[i] : "p" + std::to_string(i);
}

KS_PUBLISH(TWide, p) {
  for (size_t i = 0; i < 72; ++i) {
    // There is no member pointer to a single array element, so each property goes through two
    // lambdas. They take i by value because they are called long after the loop has ended.
    auto decl = p.Prop(
        WideName(i), [i](TWide& o) { return o.fValues[i]; }, [i](TWide& o, int32_t v) { o.fValues[i] = v; });
    // Odd indexes get their negative as default, so p9 falls back to -9, while even ones declare
    // none and fall back to 0. The two outcomes differ for each index, which shows a mixed-up
    // default.
    if (i % 2) decl.Default(-static_cast<int32_t>(i));
  }
}


// The same values in fields the walk reaches directly, in fields of other C++ types of the same
// kinds, and behind methods; and a class whose published part sits behind another base.
class TFields : public TInterfacedObject {
public:
  KS_PUBLISHED(TFields, TInterfacedObject)
  int32_t fInt = -1;
  uint32_t fUInt = 0;
  int64_t fBig = 0;
  uint64_t fUBig = 0;
  bool fFlag = false;
  double fRatio = 0;
  TDateTime fWhen = 0;
  std::string fText;
  // The kinds' own types are wider than int16_t and float, so this field and fSingle need a
  // conversion and are not reached directly, unlike the fields above.
  int16_t fShort = 0;
  float fSingle = 0;
  std::string fHidden;
  const std::string& GetHidden() const { return fHidden; }
  // The prefix leaves a trace in the stored value, so a test can tell a write through this setter
  // from one straight into the field.
  void SetHidden(std::string v) { fHidden = "set:" + v; }
};

KS_PUBLISH(TFields, p) {
  p.Prop("int", &TFields::fInt).Default(-1);
  p.Prop("uint", &TFields::fUInt);
  p.Prop("big", &TFields::fBig);
  p.Prop("ubig", &TFields::fUBig);
  p.Prop("flag", &TFields::fFlag);
  p.Prop("ratio", &TFields::fRatio);
  p.DateTime("when", &TFields::fWhen);
  p.Prop("text", &TFields::fText);
  p.Prop("short", &TFields::fShort);
  p.Prop("single", &TFields::fSingle);
  p.Prop("hidden", &TFields::GetHidden, &TFields::SetHidden);
}

class TSideBase {
public:
  virtual ~TSideBase() = default;
  int64_t fSide[3] = {1, 2, 3};
};

// TSideBase is named first, so in the usual layouts the fields of TFields lie further from the
// start of a TBehind than from the start of a plain TFields. An offset taken from one class must
// not be used unadjusted for the other.
class TBehind : public TSideBase, public TFields {
  KS_PUBLISHED(TBehind, TFields)
  std::string fMore;
};

KS_PUBLISH(TBehind, p) { p.Prop("more", &TBehind::fMore); }

// A published field in a virtual base: its place differs between the class and its descendants.
class TVirtualHolder {
public:
  virtual ~TVirtualHolder() = default;
  int64_t fHeld = 0;
};

class TVirtualFields : public TInterfacedObject, public virtual TVirtualHolder {
  KS_PUBLISHED(TVirtualFields, TInterfacedObject)
};

// The expression has the type of a member pointer of TVirtualHolder, and C++ does not convert such
// a pointer to one of a class that inherits the holder virtually. Access therefore has to start
// from the object itself.
KS_PUBLISH(TVirtualFields, p) { p.Prop("held", &TVirtualFields::fHeld); }

class TVirtualMore : public TSideBase, public TVirtualFields {
  KS_PUBLISHED(TVirtualMore, TVirtualFields)
  std::string fPad = "pad";
};

KS_PUBLISH(TVirtualMore, p) { p.Prop("pad", &TVirtualMore::fPad); }

}  // namespace walktest

using namespace walktest;

namespace {
// Also passed when writing, where it keeps zeros and empty values in the text that kWrite would
// drop.
constexpr TSerializationOptions kRead = soJSON | soPreferText;                                        // 33
constexpr TSerializationOptions kWrite = soJSON | soPreferText | soIgnoreDefaults | soIgnoreEmptyValues;  // 39

// Gives each property that can be set a value that is neither empty nor its default, so that
// kWrite has no reason to drop one. A property added to TAll needs a line here and a check in the
// round trip test.
TAll& Fill(TAll& a) {
  a.fId = 7;
  // Above 2147483647, so it is damaged if it passes through a signed 32-bit value. In the same way
  // fBig needs more than 32 bits and fUBig exceeds the largest int64_t.
  a.fCount = 4000000000u;
  a.fLetter = u'\u00E9';
  a.fActive = true;
  a.fColor = clBlue;
  a.fShape = TShape::shSquare;
  a.fColors = (1u << clRed) | (1u << clBlue);
  a.fShapes = {TShape::shSquare};
  a.fCreated = EncodeDateTime(2024, 3, 5, 14, 7, 9, 120);
  a.fDay = EncodeDate(2023, 12, 31);
  a.fAt = EncodeTime(8, 30, 0, 0);
  a.fRatio = 2.5;
  a.fAnsi = "ansi";
  a.fWide = "wide \xE2\x82\xAC";
  a.fName = "Record \"one\"";
  a.fValue = Variant(int64_t(42));
  a.fNumbers = {1, -2, 3};
  a.fBig = -9000000000LL;
  a.fUBig = 18000000000000000000ull;
  a.fLines->Add("first");
  a.fLines->Add("second");
  // The length is given because the data starts with a zero byte, at which a plain literal would
  // end and yield an empty string.
  a.fData->WriteString(std::string("\x00\x01\xFF", 3));
  a.fChild->fName = "kid";
  a.fChild->fSize = 3;
  a.fList->Add("a", 1);
  a.fList->Add("b", 2);
  static_cast<TChildList*>(a.fIntfList.get())->Add("c", 3);
  return a;
}
}  // namespace

TEST(PublishedProperties, TableHoldsInheritedPropertiesFirstInOrder) {
  const TClassInfo* info = TDerived::StaticClassInfo().Parent();
  ASSERT_EQ(info, &TChild::StaticClassInfo());
  std::vector<std::string> names;
  for (auto* p : TDerived::StaticClassInfo().Properties()) names.push_back(p->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"name", "size", "extra", "plain", "named", "empty", "nullChild"}));
  // Property names are found regardless of letter case, in contrast to the class names in the next
  // test.
  EXPECT_EQ(TAll::StaticClassInfo().FindProperty("NAME")->Kind, TPropKind::pkString);
  EXPECT_EQ(TAll::StaticClassInfo().FindProperty("created")->Kind, TPropKind::pkDateTime);
  EXPECT_EQ(TAll::StaticClassInfo().FindProperty("count")->Kind, TPropKind::pkUInt32);
  EXPECT_FALSE(TAll::StaticClassInfo().FindProperty("fixed")->HasSetter);
  TRef<TDerived> d = MakeRef<TDerived>();
  // The pointer is passed as its base type to show that the class is found from the object and not
  // from the static type.
  EXPECT_EQ(GetClassInfo(static_cast<TObject*>(d.get())), &TDerived::StaticClassInfo());
}

TEST(PublishedProperties, RegistryCreatesByClassName) {
  const TClassInfo* info = FindClassInfo("TChild");
  ASSERT_NE(info, nullptr);
  TRef<TChild> c(static_cast<TChild*>(info->CreateInstance()));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ClassName(), "TChild");
  EXPECT_EQ(FindClassInfo("tchild"), nullptr);  // persisted class names compare exactly
  EXPECT_EQ(FindClassInfo("TChildCollectionNoSuch"), nullptr);
}

TEST(PublishedProperties, EveryKindRoundTripsIntoAnExistingObject) {
  TAll source;
  Fill(source);
  // The first round writes all values, the second leaves out defaults and empty ones. As Fill
  // leaves neither behind, both texts must restore the same object.
  for (TSerializationOptions writeOptions : {kRead, kWrite}) {
    SCOPED_TRACE(writeOptions);
    std::string text = ObjectToString(&source, writeOptions);
    TAll target;
    StringToObject(text, &target, kRead);
    EXPECT_EQ(target.fId, 7);
    EXPECT_EQ(target.fCount, 4000000000u);
    EXPECT_EQ(target.fLetter, u'\u00E9');
    EXPECT_TRUE(target.fActive);
    EXPECT_EQ(target.fColor, clBlue);
    EXPECT_EQ(target.fShape, TShape::shSquare);
    EXPECT_EQ(target.fColors, source.fColors);
    EXPECT_EQ(target.fShapes, source.fShapes);
    EXPECT_EQ(target.fCreated, source.fCreated);
    EXPECT_EQ(target.fDay, source.fDay);
    EXPECT_EQ(target.fAt, source.fAt);
    EXPECT_EQ(target.fRatio, 2.5);
    EXPECT_EQ(target.fAnsi, "ansi");
    EXPECT_EQ(target.fWide, source.fWide);
    EXPECT_EQ(target.fName, source.fName);
    EXPECT_TRUE(target.fValue.Identical(Variant(int64_t(42))));
    EXPECT_EQ(target.fNumbers, source.fNumbers);
    EXPECT_EQ(target.fBig, source.fBig);
    EXPECT_EQ(target.fUBig, source.fUBig);
    EXPECT_EQ(target.fLines->ToVector(), source.fLines->ToVector());
    EXPECT_EQ(target.fData->Bytes(), source.fData->Bytes());
    // After a read the stream stands at its start, so its user can read the data without seeking
    // first.
    EXPECT_EQ(target.fData->GetPosition(), 0);
    EXPECT_EQ(target.fChild->fName, "kid");
    EXPECT_EQ(target.fChild->fSize, 3);
    ASSERT_EQ(target.fList->Count(), 2);
    EXPECT_EQ(target.fList->fItems[1]->fName, "b");
    ASSERT_EQ(target.fIntfList->Count(), 1);
    EXPECT_EQ(static_cast<TChild*>(target.fIntfList->_Items(0))->fSize, 3);
  }
}

TEST(PublishedProperties, FieldsReadDirectlyInEveryForm) {
  TBehind source;
  source.fInt = -7;
  source.fUInt = 4000000000u;
  source.fBig = -9000000000LL;
  source.fUBig = 18000000000000000000ull;
  source.fFlag = true;
  // 0.1 has no exact binary form, so the equality below holds only if the text carries enough
  // digits to give back the same double.
  source.fRatio = 0.1;
  source.fWhen = EncodeDateTime(2024, 3, 5, 14, 7, 9, 120);
  source.fText = "a text longer than the short-string room";
  source.fShort = -300;
  source.fSingle = 1.5f;
  // Assigned past the setter, so the text carries "h". The read then adds the prefix once, giving
  // "set:h".
  source.fHidden = "h";
  source.fMore = "more";
  for (TSerializationOptions options : {kRead, TSerializationOptions(soJSON), TSerializationOptions(soBinary),
                                        TSerializationOptions(soXML)}) {
    SCOPED_TRACE(options);
    const std::string text = ObjectToString(&source, options);
    TBehind target;
    StringToObject(text, &target, options);
    EXPECT_EQ(target.fInt, -7);
    EXPECT_EQ(target.fUInt, 4000000000u);
    EXPECT_EQ(target.fBig, -9000000000LL);
    EXPECT_EQ(target.fUBig, 18000000000000000000ull);
    EXPECT_TRUE(target.fFlag);
    EXPECT_EQ(target.fRatio, 0.1);
    EXPECT_EQ(target.fWhen, source.fWhen);
    EXPECT_EQ(target.fText, source.fText);
    EXPECT_EQ(target.fShort, -300);
    EXPECT_EQ(target.fSingle, 1.5f);
    EXPECT_EQ(target.fHidden, "set:h");  // through the setter, which marks what it stores
    EXPECT_EQ(target.fMore, "more");
    EXPECT_EQ(target.fSide[2], 3);  // the other base untouched
    // The published part alone, at a different distance from the object's start (the binary form
    // cannot pass over the key it lacks).
    if (options == soBinary) continue;
    TFields plain;
    StringToObject(text, &plain, options);
    EXPECT_EQ(plain.fBig, -9000000000LL);
    EXPECT_EQ(plain.fText, source.fText);
  }
  // Only plain fields of the kinds' own types are reached directly.
  std::map<std::string, bool> direct;
  // An offset of 0 or more means the walk may go straight to the field in this object, and a
  // negative one means it uses the accessors. The object is needed because the offset depends on
  // its actual class.
  for (const TPropInfo* prop : TBehind::StaticClassInfo().Properties()) direct[prop->Name] = prop->FieldOffset(&source) >= 0;
  const std::map<std::string, bool> expected = {{"int", true},    {"uint", true},   {"big", true},     {"ubig", true},
                                                {"flag", true},   {"ratio", true},  {"when", true},    {"text", true},
                                                {"short", false}, {"single", false}, {"hidden", false}, {"more", true}};
  EXPECT_EQ(direct, expected);

  TVirtualFields first;
  first.fHeld = 5;
  TVirtualMore second;
  second.fHeld = 6;
  // The place of a virtual base is not fixed for the class, so no direct offset is offered. The
  // two reads after this show that the value still arrives in objects of different layout.
  EXPECT_LT(TVirtualFields::StaticClassInfo().Properties()[0]->FieldOffset(&first), 0);
  StringToObject(ObjectToString(&second, kRead), &first, kRead);
  StringToObject("{\"held\":7}", &second, kRead);
  EXPECT_EQ(first.fHeld, 6);
  EXPECT_EQ(second.fHeld, 7);
}

TEST(PublishedProperties, TextOfEveryKind) {
  TAll a;
  Fill(a);
  // Some forms need care. The integers are four bytes each, lowest byte first, so -2 is FEFFFFFF.
  // A time alone carries 1899-12-30, the day zero of TDateTime. Ratio is quoted text, while the
  // 64-bit integers are bare numbers.
  EXPECT_EQ(ObjectToString(&a, kWrite),
            "{\"id\":7,\"count\":4000000000,\"letter\":\"\\u00E9\",\"active\":true,\"color\":\"clBlue\","
            "\"shape\":\"shSquare\",\"colors\":\"[clRed,clBlue]\",\"shapes\":\"[shSquare]\",\"created\":\"2024-03-05T14:07:09.120Z\","
            "\"day\":\"2023-12-31T00:00:00.000Z\",\"at\":\"1899-12-30T08:30:00.000Z\",\"ratio\":\"2.5\","
            "\"ansi\":\"ansi\",\"wide\":\"wide \\u20AC\",\"name\":\"Record \\\"one\\\"\",\"value\":42,"
            "\"numbers\":{\"kind\":\"array\",\"type\":\"int\",\"value\":\"01000000FEFFFFFF03000000\"},"
            "\"big\":-9000000000,\"ubig\":18000000000000000000,\"lines\":{\"item0\":\"first\",\"item1\":\"second\"},"
            "\"data\":\"0001FF\",\"child\":{\"name\":\"kid\",\"size\":3},"
            "\"list\":[{\"name\":\"a\",\"size\":1},{\"name\":\"b\",\"size\":2}],"
            "\"intfList\":[{\"name\":\"c\",\"size\":3}]}");
}

TEST(PublishedProperties, AbsentKeysGiveInitialValues) {
  TAll a;
  Fill(a);
  // An empty object still counts as a full read: each settable property without a key is reset, so
  // old values do not leak into the result.
  StringToObject("{}", &a, kRead);
  EXPECT_EQ(a.fId, -1);  // its declared default
  EXPECT_EQ(a.fCount, 0u);
  EXPECT_FALSE(a.fActive);
  EXPECT_EQ(a.fColor, clRed);
  EXPECT_EQ(a.fColors, 0u);
  EXPECT_EQ(a.fCreated, kEmptyDate);
  EXPECT_EQ(a.fDay, kEmptyDate);
  EXPECT_EQ(a.fRatio, 0);
  EXPECT_EQ(a.fName, "");
  EXPECT_TRUE(a.fValue.IsEmpty());
  EXPECT_EQ(a.fNumbers.size(), 3u);  // dynamic arrays are not reset
  EXPECT_EQ(a.fFixed, "fixed");      // no setter: left as it is
  EXPECT_EQ(a.fLines->Count(), 0);
  EXPECT_EQ(a.fData->GetSize(), 0);
  EXPECT_EQ(a.fChild->fName, "");  // nested objects get initial values too
  EXPECT_EQ(a.fList->Count(), 0);
  EXPECT_EQ(a.fIntfList->Count(), 1);  // read-only: keeps its items
}

TEST(PublishedProperties, IgnoreDefaultsAndIgnoreEmpty) {
  TAll a;  // fId holds its default -1, fCount 0 without a default
  const std::string withDefaults = ObjectToString(&a, soJSON | soIgnoreDefaults);
  EXPECT_EQ(withDefaults.find("\"id\""), std::string::npos);
  EXPECT_NE(withDefaults.find("\"count\":0"), std::string::npos);  // no default: written
  EXPECT_EQ(ObjectToString(&a, kRead).find("\"created\""), std::string::npos);  // a date of 0 never is
  // Under ignore empty nothing is left: zeros, empty texts and lists, and the child whose
  // properties were all skipped (its block is deleted again).
  EXPECT_EQ(ObjectToString(&a, kWrite), "{}");
  a.fId = 0;
  // A declared default takes precedence over the rule for empty values. If 0 were dropped as empty
  // here, reading the text back would give -1.
  EXPECT_EQ(ObjectToString(&a, kWrite), "{\"id\":0}");  // 0 differs from the default -1
}

TEST(PublishedProperties, KeysMatchIgnoringCaseAndUnknownKeysAreIgnored) {
  TChild c;
  StringToObject("{\"NAME\":\"upper\",\"Size\":5,\"other\":1}", &c, kRead);
  EXPECT_EQ(c.fName, "upper");
  EXPECT_EQ(c.fSize, 5);
}

TEST(PublishedProperties, WideClassesAndNamesOfEveryLength) {
  TWide w;
  // Values from 1000 up occur neither in the text nor among the defaults, so a property that was
  // neither read nor reset stands out.
  for (size_t i = 0; i < w.fValues.size(); ++i) w.fValues[i] = 1000 + static_cast<int32_t>(i);
  // Out of order, on both sides of the 64th, in other letter cases; keys that differ from a name
  // in one byte only are no name.
  StringToObject("{\"p70\":70,\"ABCDEFGHIJKLMNOPQ\":7,\"p63\":63,\"A\":100,\"abcdefgH\":5,\"P64\":64,\"aB\":1,"
                 "\"abcdefghijklmnopx\":99,\"abcX\":98,\"abcdefgi\":97,\"p9\":9,\"p7\":96,\"p\":95}",
                 &w, kRead);
  const std::map<size_t, int32_t> given = {{70, 70}, {7, 7}, {63, 63}, {0, 100}, {5, 5}, {64, 64}, {1, 1}, {9, 9}};
  for (size_t i = 0; i < w.fValues.size(); ++i) {
    const auto it = given.find(i);
    const int32_t initial = i % 2 ? -static_cast<int32_t>(i) : 0;
    EXPECT_EQ(w.fValues[i], it != given.end() ? it->second : initial) << WideName(i);
  }
}

TEST(PublishedProperties, ReadOnlyPlainPropertiesAreIgnoredAndNullObjectsStayNull) {
  TAll a;
  StringToObject("{\"fixed\":\"changed\"}", &a, kRead);
  EXPECT_EQ(a.fFixed, "fixed");
  TDerived d;
  StringToObject("{\"nullChild\":{\"name\":\"x\"}}", &d, kRead);
  EXPECT_EQ(d.fNull, nullptr);
}

TEST(PublishedProperties, ContainersAsProperties) {
  TDerived d;
  d.fName = "d";
  d.fPlain->CollectionAdd();
  static_cast<TChild*>(d.fPlain->CollectionItem(0))->fName = "p";
  d.fNamed->fCaption = "cap";
  d.fNamed->CollectionAdd();
  // A collection without properties is its list; one with properties a nested object with "items".
  const std::string text = ObjectToString(&d, kWrite);
  // The item in "named" has nothing but empty values yet stays as {}, because dropping it would
  // change the number of items. A nested object that comes out empty, such as "empty", is dropped.
  EXPECT_EQ(text, "{\"name\":\"d\",\"plain\":[{\"name\":\"p\"}],\"named\":{\"items\":[{}],\"caption\":\"cap\"}}");
  TDerived back;
  // Two items are put in beforehand, and one is expected after the read, so the collection has to
  // be cleared before it is filled and not appended to.
  back.fPlain->CollectionAdd();
  back.fPlain->CollectionAdd();
  StringToObject(text, &back, kRead);
  ASSERT_EQ(back.fPlain->CollectionCount(), 1);
  EXPECT_EQ(static_cast<TChild*>(back.fPlain->CollectionItem(0))->fName, "p");
  EXPECT_EQ(back.fPlain->fUpdates, 0);
  EXPECT_EQ(back.fNamed->fCaption, "cap");
  EXPECT_EQ(back.fNamed->CollectionCount(), 1);
  // Without ignore empty a null object is an empty nested object and an empty class one too.
  EXPECT_NE(ObjectToString(&d, kRead).find("\"empty\":{},\"nullChild\":{}"), std::string::npos);
}

TEST(PublishedProperties, SimpleListAtTheRootIsItsItems) {
  TChildList list;
  EXPECT_EQ(ObjectToString(&list, kRead), "[]");
  // An empty list at the root gives "[]" when empty values are kept and "{}" when they are
  // ignored, so a reader of such texts must accept both.
  EXPECT_EQ(ObjectToString(&list, kWrite), "{}");
  list.Add("a", 1);
  EXPECT_EQ(ObjectToString(&list, kWrite), "[{\"name\":\"a\",\"size\":1}]");
  TChildList back;
  StringToObject("[{\"name\":\"x\"},{\"name\":\"y\",\"size\":2}]", &back, kRead);
  ASSERT_EQ(back.Count(), 2);
  EXPECT_EQ(back.fItems[1]->fSize, 2);
  EXPECT_EQ(back.fItems[0]->fSize, 0);
}

TEST(PublishedProperties, RenamedListKeyAndItemNames) {
  TChildList list(false, "address");
  list.fTitle = "t";
  list.Add("a", 1);
  EXPECT_EQ(ObjectToString(&list, kWrite), "{\"address\":[{\"name\":\"a\",\"size\":1}],\"title\":\"t\"}");
  EXPECT_EQ(TrimShortRight("items", 's'), "item");
  // The whole run of trailing characters goes, not just one: "address" loses both and becomes
  // "addre", and a text made up of that character alone becomes empty.
  EXPECT_EQ(TrimShortRight("address", 's'), "addre");
  EXPECT_EQ(TrimShortRight("ss", 's'), "");
}

TEST(PublishedProperties, MapPropertyRenamesKeysBothWays) {
  TRenamed r;
  r.fName = "n";
  const std::string text = ObjectToString(&r, kWrite);
  EXPECT_EQ(text, "{\"name\":\"n\"}");
  TRenamed back;
  StringToObject(text, &back, kRead);
  EXPECT_EQ(back.fName, "n");
}

TEST(PublishedProperties, ConversionFailuresLeaveTheObjectAsItWas) {
  TAll a;
  a.fName = "before";
  // "name" converts before "color" fails, so this checks that a value already accepted is taken
  // back too.
  EXPECT_THROW(StringToObject("{\"name\":\"set\",\"color\":\"clPurple\",\"ratio\":\"1.5\"}", &a, kRead), EMalformedInput);
  EXPECT_EQ(a.fName, "before");  // nothing of a failed read stays behind
  EXPECT_EQ(a.fRatio, 0);
  EXPECT_THROW(StringToObject("{\"id\":\"seven\"}", &a, kRead), EMalformedInput);
  EXPECT_THROW(StringToObject("{\"colors\":\"[clRed,clPink]\"}", &a, kRead), EMalformedInput);
  StringToObject("{\"colors\":\"clGreen, clBlue\"}", &a, kRead);  // brackets optional
  // Bits 1 and 2, so 2 + 4 = 6. The blank after the comma in the text does not matter.
  EXPECT_EQ(a.fColors, (1u << clGreen) | (1u << clBlue));
}

TEST(PublishedProperties, AnotherClassFillsOnlyCommonKeys) {
  TChild c;
  c.fName = "c";
  c.fSize = 9;
  TAll a;
  Fill(a);
  // The text comes from another class and is written with soSignature, yet the read is not
  // refused. "size" is no property of TAll and is ignored, and "id" is missing and so falls back
  // to its default.
  StringToObject(ObjectToString(&c, kRead | soSignature), &a, kRead);
  EXPECT_EQ(a.fName, "c");
  EXPECT_EQ(a.fId, -1);
}

TEST(PublishedProperties, CustomEnumerationConverterIsConsultedAndFirstPairStays) {
  const TEnumTypeInfo& info = EnumTypeInfo<TOper>();
  TSerializationContext::RegisterCustomEnumerationConverter(
      info, [](int64_t v) { return v ? std::string("<") : std::string("="); },
      [](const std::string& s) -> int64_t { return s == "<" ? 1 : 0; });
  // A second pair for the same type is accepted without an error but has no effect: the text below
  // shows "<", not "second".
  TSerializationContext::RegisterCustomEnumerationConverter(
      info, [](int64_t) { return std::string("second"); }, [](const std::string&) -> int64_t { return 0; });
  TCond c;
  c.fOp = opLess;
  EXPECT_EQ(ObjectToString(&c, kRead), "{\"op\":\"<\"}");
  TCond back;
  StringToObject("{\"op\":\"<\"}", &back, kRead);
  EXPECT_EQ(back.fOp, opLess);
  EXPECT_EQ(TSerializationContext::FindEnumerationToString(EnumTypeInfo<TColor>()), nullptr);
  EXPECT_EQ(TSerializationContext::CustomEnumerationToString(EnumTypeInfo<TColor>()), nullptr);
  EXPECT_EQ(TSerializationContext::CustomEnumerationFromString(EnumTypeInfo<TColor>()), nullptr);
  const TEnumerationToStringFunc* toText = TSerializationContext::CustomEnumerationToString(info);
  const TEnumerationFromStringFunc* fromText = TSerializationContext::CustomEnumerationFromString(info);
  ASSERT_NE(toText, nullptr);
  ASSERT_NE(fromText, nullptr);
  EXPECT_EQ((*toText)(1), "<");
  EXPECT_EQ((*fromText)("<"), 1);
}

// Libraries loaded late register their converters while other threads already serialize.
TEST(PublishedProperties, ConvertersRegisterAndAreFoundFromManyThreadsAtOnce) {
  constexpr int kTypes = 400;
  // Held by pointer so that each type info keeps its address while the vector grows. The objects
  // must outlive the threads, which get references to them.
  std::vector<std::unique_ptr<TEnumTypeInfo>> types;
  for (int i = 0; i < kTypes; ++i)
    types.push_back(std::make_unique<TEnumTypeInfo>("TConcurrent" + std::to_string(i), std::vector<std::string>{"a"}));
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop variable changes while the thread starts. Thread t registers
    // types t, t + 4, t + 8 and so on, so each of the four handles 100 types and none is
    // registered twice.
    threads.emplace_back([&, t] {
      for (int i = t; i < kTypes; i += 4)
        TSerializationContext::RegisterCustomEnumerationConverter(
            *types[static_cast<size_t>(i)], [i](int64_t) { return std::to_string(i); },
            [](const std::string&) { return int64_t(0); });
    });
    // Runs against the registering threads, so a null result is expected for types not registered
    // yet. A function that was found is called at once, while others are still being added, and
    // must stay usable.
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round)
        for (const auto& type : types)
          if (const auto* f = TSerializationContext::FindEnumerationToString(*type)) found += (*f)(0).empty() ? 0 : 1;
    });
  }
  // All threads are joined before the checks, so from here on each type must be found, and the
  // captured number proves that it got its own converter.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kTypes; ++i) {
    const auto* f = TSerializationContext::FindEnumerationToString(*types[static_cast<size_t>(i)]);
    ASSERT_NE(f, nullptr) << i;
    EXPECT_EQ((*f)(0), std::to_string(i));
  }
  EXPECT_GT(found.load(), 0);
}
