// The three forms side by side: one class with every property kind the walk knows, written and
// read back in JSON, XML and the binary form with the option sets the system uses, and broken
// input of each form leaving the object as it was.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.Variant.h"
#include "Common.Serialization.Binary.h"
#include "Common.Serialization.JSON.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.h"
#include "Common.Serialization.XML.h"
#include "Common.Utils.Files.h"

using namespace kestrova;

namespace formstest {

enum TTone { toSoft, toLoud, toMuted };
KS_ENUM_TYPE(TTone, "toSoft", "toLoud", "toMuted")

class TPart : public TInterfacedObject {
  KS_PUBLISHED(TPart, TInterfacedObject)
  std::string fName;
  int32_t fSize = 0;
};

KS_PUBLISH(TPart, p) {
  p.Prop("name", &TPart::fName);
  p.Prop("size", &TPart::fSize);
}

// Serves twice in TEvery: held by its class in fList and through its interface in fIntfList.
class TPartList : public TInterfacedObject, public IListSerialization {
public:
  KS_PUBLISHED(TPartList, TInterfacedObject)
  TObject* _Add() override { return fItems.emplace_back(MakeRef<TPart>()).get(); }
  TObject* _Items(int32_t i) override { return fItems[static_cast<size_t>(i)].get(); }
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  void Clear() override { fItems.clear(); }
  bool _IsSimpleList() override { return true; }
  std::vector<TRef<TPart>> fItems;
};

KS_PUBLISH(TPartList, p) {}

// Offers its items through TSerializableCollection instead of IListSerialization. It is a plain
// TObject without reference counting, hence the unique_ptr that holds it in TEvery.
class TPartCollection : public TObject, public TSerializableCollection {
public:
  int32_t CollectionCount() const override { return static_cast<int32_t>(fItems.size()); }
  TObject* CollectionItem(int32_t i) override { return fItems[static_cast<size_t>(i)].get(); }
  TObject* CollectionAdd() override { return fItems.emplace_back(MakeRef<TPart>()).get(); }
  void CollectionClear() override { fItems.clear(); }
  std::vector<TRef<TPart>> fItems;
};

// Every kind the walk carries.
class TEvery : public TInterfacedObject {
  KS_PUBLISHED(TEvery, TInterfacedObject)
  int32_t fInt = 0;
  uint32_t fUInt = 0;
  char16_t fChar = 0;
  bool fFlag = false;
  TTone fTone = toSoft;
  TSet<TTone, uint8_t> fTones;
  // A set of TTone kept as a plain number, one bit for each ordinal: toLoud, ordinal 1, is the
  // value 2.
  uint32_t fToneBits = 0;
  int64_t fInt64 = 0;
  uint64_t fUInt64 = 0;
  double fFloat = 0;
  TDateTime fStamp = kEmptyDate, fDay = kEmptyDate, fTime = kEmptyDate;
  std::string fAnsi, fWide, fText;
  // The "empty" row writes these initial values as they stand, so Null and the empty dates must
  // survive each form as well.
  Variant fValue = Variant::Null();
  std::vector<int32_t> fNumbers;
  std::vector<std::string> fWords;
  TRef<TPart> fPart = MakeRef<TPart>();
  std::unique_ptr<TPartCollection> fCollection = std::make_unique<TPartCollection>();
  TRef<TPartList> fList = MakeRef<TPartList>();
  TRef<IListSerialization> fIntfList{New<TPartList>()};
  std::unique_ptr<TStringList> fLines = std::make_unique<TStringList>();
  std::unique_ptr<TMemoryStream> fData = std::make_unique<TMemoryStream>();

  // Goes from the interface back to the class to reach fItems. The result is dereferenced
  // unchecked, which holds as long as fIntfList contains a TPartList, as its initializer makes it.
  TPartList& IntfList() { return *dynamic_cast<TPartList*>(fIntfList.get()); }
};

KS_PUBLISH(TEvery, p) {
  p.Prop("int", &TEvery::fInt).Default(0);
  p.Prop("uint", &TEvery::fUInt);
  p.Prop("char", &TEvery::fChar);
  p.Prop("flag", &TEvery::fFlag);
  p.Prop("tone", &TEvery::fTone);
  p.Prop("tones", &TEvery::fTones);
  // The enumeration is named here because a uint32_t member does not tell which names its bits
  // stand for.
  p.Set<TTone>("toneBits", &TEvery::fToneBits);
  p.Prop("int64", &TEvery::fInt64);
  p.Prop("uint64", &TEvery::fUInt64);
  p.Prop("float", &TEvery::fFloat);
  // stamp, day and time share the member type TDateTime, so the kind of each has to come from the
  // call. The same goes for ansi, wide and text, which are all std::string.
  p.DateTime("stamp", &TEvery::fStamp);
  p.Date("day", &TEvery::fDay);
  p.Time("time", &TEvery::fTime);
  p.AnsiString("ansi", &TEvery::fAnsi);
  p.WideString("wide", &TEvery::fWide);
  p.Prop("text", &TEvery::fText);
  p.Prop("value", &TEvery::fValue);
  p.Prop("numbers", &TEvery::fNumbers);
  p.Prop("words", &TEvery::fWords);
  p.Prop("part", &TEvery::fPart);
  // ReadOnly does not keep the contents out of the data: ExpectEqual expects the items of this
  // property, and of the other read-only ones below, to come back.
  p.Prop("collection", &TEvery::fCollection).ReadOnly();
  p.Prop("list", &TEvery::fList);
  p.Prop("intfList", &TEvery::fIntfList).ReadOnly();
  p.Prop("lines", &TEvery::fLines).ReadOnly();
  p.Prop("data", &TEvery::fData).ReadOnly();
}

}  // namespace formstest

using namespace formstest;

namespace {

// Works on the bare vector, so one helper fills the collection, the list and the list behind the
// interface.
void AddPart(std::vector<TRef<TPart>>& items, std::string name, int32_t size) {
  auto& p = items.emplace_back(MakeRef<TPart>());
  p->fName = std::move(name);
  p->fSize = size;
}

// Values that every form carries unchanged (types included).
void Typical(TEvery& e) {
  e.fInt = -42;
  // Above 2147483647, so a trip through a signed 32-bit number would change it.
  e.fUInt = 4000000000u;
  e.fChar = u'\u00E9';
  e.fFlag = true;
  e.fTone = toLoud;
  e.fTones = {toSoft, toMuted};
  e.fToneBits = 1u << toLoud;
  e.fInt64 = -1234567890123LL;
  e.fUInt64 = 1234567890123ULL;
  e.fFloat = 1234.5678;
  e.fStamp = EncodeDateTime(2024, 3, 5, 14, 7, 9, 120);
  e.fDay = EncodeDate(2023, 12, 31);
  e.fTime = EncodeTime(8, 30, 15, 0);
  e.fAnsi = "plain";
  e.fWide = "wide \xE2\x82\xAC";
  e.fText = "text";
  // The explicit int64_t fixes the variant's type, which Identical compares along with the value.
  e.fValue = Variant(int64_t(42));
  e.fNumbers = {1, -2, 3};
  e.fWords = {"a", "b c"};
  e.fPart->fName = "part";
  e.fPart->fSize = 3;
  AddPart(e.fCollection->fItems, "c0", 1);
  AddPart(e.fCollection->fItems, "c1", 2);
  AddPart(e.fList->fItems, "l0", 5);
  AddPart(e.IntfList().fItems, "i0", 7);
  e.fLines->Add("first line");
  e.fLines->Add("second");
  e.fData->WriteString(std::string("\x00\x01\x7F\x80\xFF", 5));
  // WriteString leaves the position behind the fifth byte. The round-trip test expects position 0
  // once the object has been written.
  e.fData->SetPosition(0);
}

// Builds on Typical, so what is not set here keeps its typical value, and the two lines added at
// the end become the third and fourth.
void Extreme(TEvery& e) {
  Typical(e);
  e.fInt = INT32_MIN;
  e.fUInt = UINT32_MAX;
  e.fChar = u'\uFFFD';
  e.fTone = toMuted;
  e.fTones = {toSoft, toLoud, toMuted};
  // Bits 1, 2 and 4 together: all three tones, the same set as fTones above.
  e.fToneBits = 7;
  e.fInt64 = INT64_MIN;
  // 18446744073709551615 does not fit a signed 64-bit number, so the forms must treat it as
  // unsigned.
  e.fUInt64 = UINT64_MAX;
  e.fFloat = -1.5E-7;
  e.fStamp = EncodeDateTime(1899, 12, 29, 23, 59, 59, 999);  // before day zero
  // These characters have a meaning of their own in XML, and the double quote in JSON as well, so
  // they must be escaped on writing.
  e.fAnsi = "<&>\"'";
  // The first character lies outside the 16-bit range and takes two UTF-16 units. An XML parser
  // turns a bare carriage return into a line feed, so that one survives only if written as a
  // character reference.
  e.fWide = "\xF0\x9F\x98\x80 \r\n\t";
  // Nothing but blanks: a reader that drops white space between tags would return an empty text.
  e.fText = "  ";
  Variant inner = Variant::CreateArray(varOleStr, 0, 1);
  inner.ArrayPut(0, Variant::FromString("x", varOleStr));
  inner.ArrayPut(1, Variant::FromString("", varOleStr));
  // Five elements of different types, the last an array itself, so that nesting and the type of
  // each element are both put to the test.
  Variant v = Variant::CreateArray(varVariant, 0, 4);
  v.ArrayPut(0, Variant(int64_t(-1)));
  v.ArrayPut(1, Variant("s"));
  v.ArrayPut(2, Variant(false));
  v.ArrayPut(3, Variant::Null());
  v.ArrayPut(4, inner);
  e.fValue = v;
  e.fNumbers = {INT32_MAX};
  e.fLines->Add("");
  e.fLines->Add("<x>");
}

void IntegerArray(TEvery& e) {
  Typical(e);
  Variant v = Variant::CreateArray(varInteger, 0, 2);
  // Gives -1, 999 and 1999.
  for (int32_t i = 0; i < 3; ++i) v.ArrayPut(i, Variant(i * 1000 - 1));
  e.fValue = v;
}

void StringValue(TEvery& e) {
  Typical(e);
  e.fValue = Variant("a text value");
  e.fList->fItems.clear();  // an empty list among filled ones
}

void Empty(TEvery&) {}

// Makes texts such as "c0:1", so that lists are compared by content; comparing the references
// would compare different objects.
std::vector<std::string> PartNames(const std::vector<TRef<TPart>>& items) {
  std::vector<std::string> out;
  for (const auto& p : items) out.push_back(p->fName + ":" + std::to_string(p->fSize));
  return out;
}

std::vector<std::string> LinesOf(TStringList& l) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < l.Count(); ++i) out.push_back(l.Get(i));
  return out;
}

void ExpectEqual(TEvery& a, TEvery& b, const std::string& where) {
  EXPECT_EQ(a.fInt, b.fInt) << where;
  EXPECT_EQ(a.fUInt, b.fUInt) << where;
  EXPECT_EQ(a.fChar, b.fChar) << where;
  EXPECT_EQ(a.fFlag, b.fFlag) << where;
  EXPECT_EQ(a.fTone, b.fTone) << where;
  EXPECT_EQ(a.fTones, b.fTones) << where;
  EXPECT_EQ(a.fToneBits, b.fToneBits) << where;
  EXPECT_EQ(a.fInt64, b.fInt64) << where;
  EXPECT_EQ(a.fUInt64, b.fUInt64) << where;
  // Exact, without tolerance, but 0.0 and -0.0 count as equal here; the test of doubles below
  // compares the bytes for that reason.
  EXPECT_EQ(a.fFloat, b.fFloat) << where;
  EXPECT_EQ(a.fStamp, b.fStamp) << where;
  EXPECT_EQ(a.fDay, b.fDay) << where;
  EXPECT_EQ(a.fTime, b.fTime) << where;
  EXPECT_EQ(a.fAnsi, b.fAnsi) << where;
  EXPECT_EQ(a.fWide, b.fWide) << where;
  EXPECT_EQ(a.fText, b.fText) << where;
  EXPECT_TRUE(a.fValue.Identical(b.fValue)) << where << ": value of type " << b.fValue.Type();
  EXPECT_EQ(a.fNumbers, b.fNumbers) << where;
  EXPECT_EQ(a.fWords, b.fWords) << where;
  EXPECT_EQ(a.fPart->fName, b.fPart->fName) << where;
  EXPECT_EQ(a.fPart->fSize, b.fPart->fSize) << where;
  EXPECT_EQ(PartNames(a.fCollection->fItems), PartNames(b.fCollection->fItems)) << where;
  EXPECT_EQ(PartNames(a.fList->fItems), PartNames(b.fList->fItems)) << where;
  EXPECT_EQ(PartNames(a.IntfList().fItems), PartNames(b.IntfList().fItems)) << where;
  EXPECT_EQ(LinesOf(*a.fLines), LinesOf(*b.fLines)) << where;
  EXPECT_EQ(a.fData->Bytes(), b.fData->Bytes()) << where;
}

struct TForm {
  const char* Name;
  // Kept apart because some forms are read with other options than they are written with, such as
  // 39 and 33.
  TSerializationOptions Write, Read;
};

// The option sets the system writes and reads each form with.
const TForm kForms[] = {
    {"JSON 33", 33, 33}, {"JSON 39", 39, 33}, {"XML 16", 16, 16}, {"XML 22", 22, 16}, {"XML 23", 23, 17}, {"binary 8", 8, 8},
};

struct TRow {
  const char* Name;
  void (*Fill)(TEvery&);
};

const TRow kRows[] = {
    {"typical", Typical}, {"extreme", Extreme}, {"integer array", IntegerArray}, {"string value", StringValue},
    {"empty", Empty},
};

}  // namespace

TEST(SerializationForms, EveryKindReadsBackEqualInEveryForm) {
  for (const TRow& row : kRows) {
    for (const TForm& form : kForms) {
      // New objects for each pair of row and form: the fill functions append to lists, and back
      // must start from its initial values.
      TEvery original, back;
      row.Fill(original);
      const std::string where = std::string(row.Name) + " in " + form.Name;
      std::string text;
      ASSERT_NO_THROW(text = ObjectToString(&original, form.Write)) << where;
      ASSERT_NO_THROW(StringToObject(text, &back, form.Read)) << where << "\n" << text;
      ExpectEqual(original, back, where);
      EXPECT_EQ(original.fData->GetPosition(), 0) << where;  // the written stream is put back at its start
    }
  }
}

TEST(SerializationForms, BrokenInputOfEveryFormLeavesTheObjectAsItWas) {
  for (const TForm& form : kForms) {
    TEvery source, target, expected;
    // Source and target are filled differently, so a value taken over from the broken text would
    // show in the comparison.
    Extreme(source);
    Typical(target);
    // A second object filled the same way stands for the state before the read, as the target may
    // have been changed by it.
    Typical(expected);
    const std::string text = ObjectToString(&source, form.Write);
    // The last byte missing: an unclosed object or root element, or a value cut short.
    std::string error;
    try {
      StringToObject(text.substr(0, text.size() - 1), &target, form.Read);
    } catch (const std::exception& e) {
      // If nothing is thrown, error stays empty and the check below fails, so a broken text that
      // reads without complaint is caught too.
      error = e.what();
    }
    EXPECT_NE(error.find("Serialization: Malformed"), std::string::npos) << form.Name << ": " << error;
    ExpectEqual(expected, target, std::string("broken ") + form.Name);
  }
}

TEST(SerializationForms, EveryFiniteDoubleReadsBackBitForBitInEveryForm) {
  const double kValues[] = {0.30000000000000004, -0.0, 0.0, DBL_MAX, -DBL_MAX, DBL_MIN, DBL_TRUE_MIN,
                            -DBL_TRUE_MIN, 2.2250738585072009E-308 /* largest subnormal */, 9007199254740992.0 /* 2^53 */,
                            9007199254740994.0, 0.1, 1.0 / 3, 2.5, 1E20, 1E-5, 123456789012345.67, 5E-324 * 3,
                            -1.5E-7, 4.35, 1E300 * 1.7};
  for (double value : kValues) {
    for (const TForm& form : kForms) {
      TEvery original, back;
      original.fFloat = value;
      // Not among the tested values: if the property were left out or skipped, for 0.0 say, the 99
      // would remain and the comparison would fail.
      back.fFloat = 99;
      const std::string where = std::to_string(value) + " in " + form.Name;
      std::string text;
      ASSERT_NO_THROW(text = ObjectToString(&original, form.Write)) << where;
      ASSERT_NO_THROW(StringToObject(text, &back, form.Read)) << where << "\n" << text;
      // Compares the eight bytes, so the sign of -0.0 counts. The text is printed as well, because
      // std::to_string shows six decimals and the smallest values all look like zero in the label.
      EXPECT_EQ(std::memcmp(&value, &back.fFloat, sizeof value), 0) << where << ": " << back.fFloat << "\n" << text;
    }
  }
}
