// The binary form: the bytes of the worked examples, variant payloads, the cases the layout
// leaves to us (empty dates, interface variants, elements that cannot be placed), and the reader
// on truncated, forged and misplaced input.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"
#include "Common.Serialization.Binary.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.h"
#include "Common.Utils.Files.h"

using namespace kestrova;

namespace bintest {

class TParameter : public TInterfacedObject {
  KS_PUBLISHED(TParameter, TInterfacedObject)
  std::string fName;
  Variant fValue;
  std::string fKind;
};

// Elements are written in the order of these calls. WorkedExampleByteForByte spells out name,
// value, kind, and VariantPayloads looks for the key "kind" right behind the value's payload, so a
// new order breaks both.
KS_PUBLISH(TParameter, p) {
  p.Prop("name", &TParameter::fName);
  p.Prop("value", &TParameter::fValue);
  p.Prop("kind", &TParameter::fKind);
}

// The list owns its items through TRef. _Add hands out a raw pointer that outlives growth of the
// vector, since the item itself sits on the heap; Clear ends it unless another TRef holds the
// item.
class TParameters : public TInterfacedObject, public IListSerialization {
public:
  KS_PUBLISHED(TParameters, TInterfacedObject)
  TObject* _Add() override { return fItems.emplace_back(MakeRef<TParameter>()).get(); }
  // Callers keep i from 0 to Count() - 1; the cast just suits the vector's index type.
  TObject* _Items(int32_t i) override { return fItems[static_cast<size_t>(i)].get(); }
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  void Clear() override { fItems.clear(); }
  bool _IsSimpleList() override { return true; }
  std::vector<TRef<TParameter>> fItems;
};

// No properties of its own: in the worked example the "items" block follows the signature
// directly.
KS_PUBLISH(TParameters, p) {}

enum TLevel { lvLow, lvMid, lvHigh };
// The names stand in the order of the enumerators. A set is written as text made of them, so
// {lvLow, lvHigh} becomes "[lvLow,lvHigh]", while a single value goes out as its ordinal.
KS_ENUM_TYPE(TLevel, "lvLow", "lvMid", "lvHigh")

class TRecord : public TInterfacedObject {
  KS_PUBLISHED(TRecord, TInterfacedObject)
  std::string fName;
  int32_t fCount = 0;
  TLevel fLevel = lvLow;
  TSet<TLevel, uint8_t> fLevels;
  TDateTime fWhen = 0;
  Variant fValue;
  // Made up front, so that Fill can set a name through it and the reader has an object to read
  // into.
  TRef<TParameter> fInner = MakeRef<TParameter>();
  // Not owned, and null unless a test points it at a local object; a null one is written as an
  // empty block.
  TParameter* fNothing = nullptr;
  TRef<TParameters> fParams = MakeRef<TParameters>();
  std::unique_ptr<TStringList> fLines = std::make_unique<TStringList>();
  std::unique_ptr<TMemoryStream> fData = std::make_unique<TMemoryStream>();
  int32_t fLast = 0;
};

// The truncation test counts these properties: twelve of them give twelve cuts that read without
// error. Adding one here changes that number, and "last" has to stay at the end, as its value
// shows whether the data was complete.
KS_PUBLISH(TRecord, p) {
  p.Prop("name", &TRecord::fName);
  p.Prop("count", &TRecord::fCount).Default(-1);
  p.Prop("level", &TRecord::fLevel);
  p.Prop("levels", &TRecord::fLevels);
  p.DateTime("when", &TRecord::fWhen);
  p.Prop("value", &TRecord::fValue);
  p.Prop("inner", &TRecord::fInner);
  p.Prop("nothing", &TRecord::fNothing);
  p.Prop("params", &TRecord::fParams);
  p.Prop("lines", &TRecord::fLines);
  p.Prop("data", &TRecord::fData);
  p.Prop("last", &TRecord::fLast);
}

// The object of an interface variant (a name of its own: the registry finds classes by name).
class TBinNested : public TInterfacedObject {
  KS_PUBLISHED(TBinNested, TInterfacedObject)
  std::string fName;
  Variant fValue;
};

KS_PUBLISH(TBinNested, p) {
  p.Prop("name", &TBinNested::fName);
  p.Prop("value", &TBinNested::fValue);
}

// A counted class that is not published: it cannot be made again by name.
class TUnregistered : public TInterfacedObject {};

}  // namespace bintest

using namespace bintest;

namespace {
constexpr TSerializationOptions kBin = soBinary;  // 8

// Turns hex text into bytes, two digits at a time: "2A 00" gives 0x2A and 0x00. Blanks and
// newlines may stand between pairs but not inside one, and the digits must come in full pairs.
std::string Bytes(const char* hex) {
  std::string out;
  for (const char* p = hex; *p;) {
    if (*p == ' ' || *p == '\n') {
      ++p;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
    p += 2;
  }
  return out;
}

// The count is copied in the byte order of the machine, and the expected bytes have the lowest
// byte first, so the tests presume a little-endian host. Str("4.0") gives 03 00 00 00 34 2E 30. It
// suits keys and the signature, which take one byte per character; the text of a string property
// goes through U16 or is spelled out.
std::string Str(std::string_view s) {  // a string of the form: count, bytes
  std::string out(4, '\0');
  const auto n = static_cast<int32_t>(s.size());
  std::memcpy(out.data(), &n, 4);
  return out + std::string(s);
}

std::string U16(std::string_view ascii) {  // UTF-16 code units of ASCII text
  std::string out;
  // The braces matter: they build a string of two characters, c and a zero byte. With parentheses
  // the same arguments would mean c copies of the zero byte.
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

std::string Write(TObject* o) { return ObjectToString(o, kBin); }

void Read(const std::string& bytes, TObject* o) { StringToObject(bytes, o, kBin); }

// Gives the message of the exception f throws, or "no error" if it returns. What is not a
// std::exception passes through and fails the test by itself.
std::string ExceptionText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Input the reader refuses: the error names what is wrong and the object stays as it was.
struct TRefusal {
  std::string bytes;
  // A part of the expected message, looked up with find, so a case can leave out the byte
  // position.
  const char* what;
};

template <size_t N>
void ExpectRefused(const TRefusal (&cases)[N]) {
  for (const TRefusal& c : cases) {
    // A fresh record for each case, so that what one input leaves behind cannot hide or cause a
    // failure in the next.
    TRecord r;
    // A reader that assigned the name, or reset the object, before it met the fault would lose
    // this marker.
    r.fName = "before";
    const std::string error = ExceptionText([&] { Read(c.bytes, &r); });
    EXPECT_NE(error.find(c.what), std::string::npos) << error;
    EXPECT_EQ(r.fName, "before");
  }
}

// Sets every published member except fNothing. Lists, lines and data are appended to, so r must be
// fresh: a second call would leave two items in fParams.
TRecord& Fill(TRecord& r) {
  // Three bytes here in UTF-8, but two UTF-16 units in the binary form, so the text has to be
  // converted both ways.
  r.fName = "r\xC3\xA9";
  r.fCount = 5;
  r.fLevel = lvHigh;
  r.fLevels = {lvLow, lvHigh};
  r.fWhen = EncodeDateTime(2024, 3, 5, 14, 7, 9, 120);
  r.fValue = Variant(int64_t(-9));
  r.fInner->fName = "in";
  auto* p = static_cast<TParameter*>(r.fParams->_Add());
  p->fName = "p";
  p->fValue = Variant("v");
  r.fLines->Add("one");
  r.fLines->Add("two");
  // The length is given because the data starts with a zero byte; as a plain C string it would be
  // empty.
  r.fData->WriteString(std::string("\x00\x01\xFF", 3));
  r.fLast = 77;
  return r;
}

void ExpectFilled(TRecord& r) {
  EXPECT_EQ(r.fName, "r\xC3\xA9");
  EXPECT_EQ(r.fCount, 5);
  EXPECT_EQ(r.fLevel, lvHigh);
  EXPECT_EQ(r.fLevels, (TSet<TLevel, uint8_t>{lvLow, lvHigh}));
  EXPECT_EQ(r.fWhen, EncodeDateTime(2024, 3, 5, 14, 7, 9, 120));
  EXPECT_TRUE(r.fValue.Identical(Variant(int64_t(-9))));
  EXPECT_EQ(r.fInner->fName, "in");
  // Stops before fItems[0] is touched on an empty list. ASSERT leaves just this function; the
  // calling test goes on.
  ASSERT_EQ(r.fParams->Count(), 1);
  EXPECT_EQ(r.fParams->fItems[0]->fName, "p");
  EXPECT_EQ(r.fLines->Count(), 2);
  EXPECT_EQ(r.fData->Bytes(), std::string("\x00\x01\xFF", 3));
  EXPECT_EQ(r.fLast, 77);
}
}  // namespace

TEST(BinaryForm, WorkedExampleByteForByte) {
  TParameter p;
  p.fName = "id";
  p.fValue = Variant(int32_t(42));
  // Three value elements, each 02, the key, then the value. The text "id" counts 2 units and takes
  // 4 bytes; the variant is its type 03 00 and then 42 as 2A 00 00 00; the empty kind is a bare
  // count of 0.
  const std::string param = Bytes(
      "02 04 00 00 00 6E 61 6D 65 02 00 00 00 69 00 64 00"
      "02 05 00 00 00 76 61 6C 75 65 03 00 2A 00 00 00"
      "02 04 00 00 00 6B 69 6E 64 00 00 00 00");
  const std::string bytes = Write(&p);
  // The signature takes 4+3 bytes for the version and 4+10 for the class name, together 21. The
  // elements take 17, 16 and 13, together 46, which makes 67.
  EXPECT_EQ(bytes.size(), 67u);
  EXPECT_EQ(bytes, Bytes("03 00 00 00 34 2E 30 0A 00 00 00 54 50 61 72 61 6D 65 74 65 72") + param);

  TParameters list;
  list._Add();
  list.fItems[0]->fName = "id";
  list.fItems[0]->fValue = Variant(int32_t(42));
  // Markers are added as char values, because a literal "\0" would append nothing. The two closing
  // 01 bytes end item0 and then the list.
  EXPECT_EQ(Write(&list), Str("4.0") + Str("TParameters") + '\0' + Str("items") + Bytes("01 00 00 00") + '\0' +
                              Str("item0") + param + "\x01\x01");

  TParameter back;
  // A leftover value, to show that an empty text in the data replaces it instead of being skipped.
  back.fKind = "old";
  Read(bytes, &back);
  EXPECT_EQ(back.fName, "id");
  EXPECT_TRUE(back.fValue.Identical(Variant(int32_t(42))));
  EXPECT_EQ(back.fKind, "");
  TParameters backList;
  Read(Write(&list), &backList);
  ASSERT_EQ(backList.Count(), 1);
  EXPECT_EQ(backList.fItems[0]->fName, "id");
}

TEST(BinaryForm, EveryPropertyIsWrittenAndReadBack) {
  TRecord r, back;
  Fill(r);
  const std::string bytes = Write(&r);
  // Enumerations as 64-bit numbers, sets as their text.
  EXPECT_NE(bytes.find(Str("level") + Bytes("02 00 00 00 00 00 00 00")), std::string::npos);
  // The count 0E is 14, the number of characters in "[lvLow,lvHigh]"; each of them takes two
  // bytes.
  EXPECT_NE(bytes.find(Str("levels") + Bytes("0E 00 00 00") + U16("[lvLow,lvHigh]")), std::string::npos);
  // Defaults and empty texts are written too: kind "" of the nested parameter.
  EXPECT_NE(bytes.find(Str("kind") + Bytes("00 00 00 00")), std::string::npos);
  Read(bytes, &back);
  ExpectFilled(back);
}

TEST(BinaryForm, VariantPayloads) {
  struct Case {
    Variant value;
    std::string payload;  // after 02 and the key
    // Differs from value where the form does not keep the exact type: an unsigned 7 returns as
    // int64_t, a single 1.5 as a double, and an array of varUString as one of varOleStr.
    Variant readBack;
  };
  // The arguments are the first and last index, not a length: 0 and 2 make three elements.
  Variant ints = Variant::CreateArray(varInteger, 0, 2);
  for (int32_t i = 0; i < 3; ++i) ints.ArrayPut(i, Variant(i + 1));
  Variant names = Variant::CreateArray(varUString, 0, 1);
  names.ArrayPut(0, Variant("a"));
  names.ArrayPut(1, Variant("b"));
  Variant oleNames = Variant::CreateArray(varOleStr, 0, 1);
  oleNames.ArrayPut(0, Variant::FromString("a", varOleStr));
  oleNames.ArrayPut(1, Variant::FromString("b", varOleStr));
  // Types are 16-bit words, low byte first. An array has its type with the array bit 0x2000 and
  // then the element type alone: 03 20 03 00 for integers, 02 21 02 01 for varUString. Integers
  // follow as a count and packed values, strings as named elements value0 and value1. A single is
  // widened to the 8 bytes of a double, and true becomes four FF bytes.
  Case cases[] = {
      {ints, Bytes("03 20 03 00 03 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00"), ints},
      {names, Bytes("02 21 02 01 02 00 00 00") + '\2' + Str("value0") + Bytes("01 00 00 00 61 00") + '\2' + Str("value1") +
                  Bytes("01 00 00 00 62 00"),
       oleNames},
      {Variant(uint32_t(7)), Bytes("13 00 07 00 00 00 00 00 00 00"), Variant(int64_t(7))},
      {Variant(true), Bytes("0B 00 FF FF FF FF"), Variant(true)},
      {Variant::FromByte(200), Bytes("11 00 C8 00 00 00"), Variant::FromByte(200)},
      {Variant::FromSingle(1.5f), Bytes("04 00 00 00 00 00 00 00 F8 3F"), Variant(1.5)},
      {Variant::Null(), Bytes("01 00"), Variant::Null()},
      {Variant::FromString("ab", varString), Bytes("00 01 02 00 00 00 61 62"), Variant::FromString("ab", varString)},
      // Dates without value take their 8 bytes like any other and read back as they were.
      {Variant::FromDate(0), Bytes("07 00 00 00 00 00 00 00 00 00"), Variant::FromDate(0)},
      {Variant::FromDate(kEmptyDate), Bytes("07 00 00 00 00 00 C0 5C 25 C1"), Variant::FromDate(kEmptyDate)},
  };
  for (const Case& c : cases) {
    TParameter p, back;
    p.fValue = c.value;
    const std::string bytes = Write(&p);
    // The marker and key of the next property are part of the search, which pins the end of the
    // payload too: a stray byte behind it would fail.
    EXPECT_NE(bytes.find(Str("value") + c.payload + '\2' + Str("kind")), std::string::npos)
        << "type " << c.value.Type();
    Read(bytes, &back);
    EXPECT_TRUE(back.fValue.Identical(c.readBack)) << "type " << c.value.Type() << " read as " << back.fValue.Type();
  }
}

TEST(BinaryForm, InterfaceVariantsCarryTheirObject) {
  TRef<TBinNested> inner = MakeRef<TBinNested>();
  inner->fName = "nested";
  inner->fValue = Variant(int32_t(3));
  TParameter p, back;
  p.fValue = Variant::FromInterface(inner.get());
  Read(Write(&p), &back);
  ASSERT_EQ(back.fValue.Type(), varUnknown);
  auto* object = dynamic_cast<TBinNested*>(back.fValue.RawInterface());
  ASSERT_NE(object, nullptr);
  // Reading makes a new object from the class name and its properties; it must not hand back the
  // one that was written.
  EXPECT_NE(object, inner.get());
  EXPECT_EQ(object->fName, "nested");
  EXPECT_TRUE(object->fValue.Identical(Variant(int32_t(3))));

  // An object that could not be made again is refused when written.
  TRef<TUnregistered> stranger = MakeRef<TUnregistered>();
  p.fValue = Variant::FromInterface(stranger.get());
  EXPECT_EQ(ExceptionText([&] { Write(&p); }), "Serialization: Unsupported variant type");
}

TEST(BinaryForm, UnknownVariantTypesFail) {
  TParameter p;
  p.fValue = Variant::FromError(3);
  EXPECT_EQ(ExceptionText([&] { Write(&p); }), "Serialization: Unsupported variant type");
  // Put together by hand, because the writer refuses this type and so cannot supply the input for
  // the reader's side.
  const std::string bytes = Str("4.0") + Str("TParameter") + '\2' + Str("value") + Bytes("0A 00 03 00 00 00");
  EXPECT_EQ(ExceptionText([&] { Read(bytes, &p); }), "Serialization: Unsupported variant type");
}

TEST(BinaryForm, TruncatedDataRaisesAndLeavesTheObjectAsItWas) {
  TRecord full;
  const std::string bytes = Write(&Fill(full));
  int errors = 0, complete = 0;
  // Tries every proper prefix, from no bytes at all to one byte short of the whole.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    TRecord r;
    Fill(r);
    r.fName = "before";
    const std::string error = ExceptionText([&] { Read(bytes.substr(0, cut), &r); });
    if (error == "no error") {
      // Only a cut between two elements of the object itself: what follows gets initial values.
      ++complete;
      // Fill had set 77. The element "last" is missing after any such cut, so its property must
      // have gone back to 0.
      EXPECT_EQ(r.fLast, 0) << "cut at " << cut;
      continue;
    }
    ++errors;
    EXPECT_NE(error.find("Serialization: Malformed binary data at byte "), std::string::npos) << cut << ": " << error;
    EXPECT_EQ(r.fName, "before") << cut;
    // Undoes the marker, so that ExpectFilled can check the remaining members against what Fill
    // gave them.
    r.fName = "r\xC3\xA9";
    ExpectFilled(r);
  }
  // One cut after the signature and eleven after the elements "name" to "data". The cut behind
  // "last" is the whole text, which the loop does not reach.
  EXPECT_EQ(complete, 12);  // after the signature and after each top-level element but the last
  EXPECT_GT(errors, 0);
}

TEST(BinaryForm, StreamEndingBetweenElementsGivesInitialValues) {
  TParameter p, back;
  p.fName = "id";
  p.fKind = "k";
  const std::string bytes = Write(&p);
  back.fKind = "old";
  // find gives the start of the key's count; one byte less also drops the 02 marker before it, so
  // the data ends exactly behind the element "name".
  Read(bytes.substr(0, bytes.find(Str("value")) - 1), &back);
  EXPECT_EQ(back.fName, "id");
  EXPECT_EQ(back.fKind, "");
}

TEST(BinaryForm, ForgedCountsAreRefusedBeforeAnythingIsAllocated) {
  const std::string sig = Str("4.0") + Str("TRecord");
  // 2147483647, the largest 32-bit count. Each case puts it at another place that holds a count:
  // text, key, list, array, data and class name.
  const std::string huge = Bytes("FF FF FF 7F");
  TRefusal cases[] = {
      {sig + '\2' + Str("name") + huge, "a count of 2147483647 beyond the end of the data"},
      {sig + '\2' + huge + "name", "a count of 2147483647 beyond the end of the data"},
      {sig + '\2' + Str("name") + Bytes("FE FF FF FF"), "a negative count"},
      {sig + '\0' + Str("params") + huge + '\0' + Str("param0") + "\1\1", "a list count of 2147483647"},
      {sig + '\2' + Str("value") + Bytes("03 20 03 00") + huge, "a count of 2147483647 beyond the end"},
      {sig + '\2' + Str("value") + Bytes("0C 20 0C 00") + huge, "a count of 2147483647 beyond the end"},
      {sig + '\2' + Str("data") + huge + "abc", "a count of 2147483647 beyond the end"},
      {Str("4.0") + huge, "a count of 2147483647 beyond the end"},
  };
  ExpectRefused(cases);
}

TEST(BinaryForm, ElementsThatCannotBePlacedRaise) {
  // The signature takes 4+3 and 4+7 bytes, so the first element starts at byte 18, the position
  // the first message names.
  const std::string sig = Str("4.0") + Str("TRecord");
  TRefusal cases[] = {
      // No property of that name: a value carries no length and cannot be passed over.
      {sig + '\2' + Str("nope") + Bytes("01 00 00 00"), "binary element \"nope\" at byte 18 does not fit"},
      // A nested object where the property is a value.
      {sig + '\0' + Str("count") + Bytes("01 00 00 00") + '\2' + Str("x") + Bytes("01 00 00 00") + "\1",
       "binary element \"count\""},
      // A value where a nested object was expected.
      {sig + '\2' + Str("inner") + Bytes("01 00 00 00"), "binary element \"inner\""},
      // A nested object whose block does not end where its properties do.
      {sig + '\0' + Str("inner") + Bytes("01 00 00 00") + '\2' + Str("nope") + Bytes("01 00 00 00") + "\1",
       "binary element \"nope\""},
      // A block that is never closed.
      {sig + '\0' + Str("inner") + Bytes("01 00 00 00"), "the data ends inside a block"},
      {sig + '\7', "an element type 7"},
  };
  ExpectRefused(cases);
  // An empty block can be passed over: a null object, read where the object is null too.
  TRecord r;
  Read(Write(&r), &r);
  EXPECT_EQ(r.fNothing, nullptr);
  // A filled one cannot.
  TRecord filled;
  TParameter nested;
  filled.fNothing = &nested;
  // The block of "nothing" now holds the elements of nested, and r.fNothing is null, so there is
  // no object to take them.
  EXPECT_NE(ExceptionText([&] { Read(Write(&filled), &r); }).find("binary element \"nothing\""), std::string::npos);
}

TEST(BinaryForm, ContextReadsElementsInOrder) {
  TMemoryStream stream;
  TBINSerializationContext ctx(kBin);
  ctx.Prepare(stream, nullptr);
  TSerializationElement list = ctx.WriteListBegin(nullptr, "rows", 2, saCollection);
  ctx.WriteElement(list, "a", int64_t(-1), saValue);
  ctx.WriteBufferElement(list, "b", "\x0A\x1B", 2, saValue);
  ctx.WriteListEnd(list);
  // Writing and reading share this stream; without going back to the start the reads would begin
  // behind the last byte.
  stream.SetPosition(0);
  TSerializationChildElementInfo info;
  // Looks ahead without consuming: ReadListBegin below still finds the same list. The reads pass a
  // null parent throughout, as the position in the stream decides what comes next.
  ASSERT_NE(ctx.GetChildElementInfo(nullptr, 0, info), nullptr);
  EXPECT_EQ(info.Name, "rows");
  EXPECT_EQ(info.Count, 2);
  EXPECT_FALSE(ctx.IsElementEmpty(nullptr));
  int32_t count = 0;
  ASSERT_NE(ctx.ReadListBegin(nullptr, "other", count), nullptr);  // the name is not compared
  EXPECT_EQ(count, 2);
  int64_t a = 0;
  std::string b;
  EXPECT_EQ(ctx.ReadBlockBegin(nullptr), nullptr);  // a value is next: nothing consumed
  ASSERT_NE(ctx.ReadElement(nullptr, 0, a), nullptr);
  EXPECT_EQ(a, -1);
  ASSERT_NE(ctx.ReadBufferElement(nullptr, 1, b), nullptr);
  EXPECT_EQ(b, "\x0A\x1B");
  // The end of the list is reported but not taken, so ReadListEnd still has to be called before
  // the data counts as finished.
  EXPECT_EQ(ctx.GetChildElementInfo(nullptr, 2, info), nullptr);  // the list ends
  EXPECT_NO_THROW(ctx.ReadListEnd(nullptr));
  EXPECT_EQ(ctx.GetChildElementInfo(nullptr, 0, info), nullptr);  // the end of the data
  EXPECT_TRUE(ctx.IsElementEmpty(nullptr));
}
