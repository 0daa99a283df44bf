// Variant tests, the V2* conversions with their fallbacks and TVarUtils.
#include <gtest/gtest.h>

#include <string>

#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.h"
#include "Common.Utils.Variants.h"

using namespace kestrova;

namespace {
// Adds nothing to TObject. The tests need just the address of a live object to put in a variant,
// and they declare it before the variants so that it outlives them.
struct TTestObject : TObject {};
}  // namespace

// Three expected columns serve five predicates. VarIsNullOrEmptyOrClear and VarIsNullOrClear must
// agree on each row, and VarHasValue must be their opposite. The rows fix where "no value" begins:
// empty text, date 0 and a nil interface have none, while integer 0 has one. VarIsNullOrEmpty is
// the narrow test, true just for the unassigned and the null variant.
TEST(VariantTests, NoValueTable) {
  TTestObject obj;
  struct Case {
    const char* what;
    Variant v;
    bool nullOrEmpty, zeroDate, noValue;
  } cases[] = {
      {"unassigned", Variant(), true, false, true},
      {"null", Variant::Null(), true, false, true},
      {"empty text", Variant(""), false, false, true},
      {"text", Variant("x"), false, false, false},
      {"date 0", Variant::FromDate(0), false, true, true},
      {"date -700000", Variant::FromDate(kEmptyDate), false, true, true},
      {"date 1.5", Variant::FromDate(1.5), false, false, false},
      {"integer 0", Variant(int32_t(0)), false, false, false},
      {"nil interface", Variant::FromScript(varUnknown, nullptr), false, false, true},
      {"object", Variant::FromObject(&obj), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(VarIsNullOrEmpty(c.v), c.nullOrEmpty);
    EXPECT_EQ(VarIsNullOrZeroDate(c.v), c.zeroDate);
    EXPECT_EQ(VarIsNullOrEmptyOrClear(c.v), c.noValue);
    EXPECT_EQ(VarIsNullOrClear(c.v), c.noValue);
    EXPECT_EQ(VarHasValue(c.v), !c.noValue);
  }
}

// Mixes tests that take a variant with tests that take a bare type code, where the varArray and
// varByRef flags may be combined with the element type.
TEST(VariantTests, TypeTests) {
  EXPECT_TRUE(VarIsBool(Variant(true)));
  EXPECT_FALSE(VarIsBool(Variant("True")));
  // With the second argument true, a text that spells a Boolean counts as one, whatever its case.
  // Without it the type alone decides, which is why "True" is refused above.
  for (const char* t : {"T", "f", "TRUE", "false"}) EXPECT_TRUE(VarIsBool(Variant(t), true)) << t;
  EXPECT_FALSE(VarIsBool(Variant("yes"), true));
  EXPECT_TRUE(VarIsDate(Variant::FromDate(2)));
  // The array flag is left out of the comparison, so an array of bytes matches the plain byte
  // type.
  EXPECT_TRUE(VarTypeIs(varArray | varByte, varByte));
  EXPECT_TRUE(VarTypeIsArray(varArray | varInteger));
  EXPECT_TRUE(VarTypeIsByRef(varByRef | varInteger));
  for (uint16_t t : {2, 3, 11, 16, 17, 18, 19, 20, 21}) EXPECT_TRUE(VarTypeIsOrdinal(t)) << t;
  // Code 7 is refused here and by VarTypeIsFloat below, so a type may be neither ordinal nor
  // float. Code 6 is a float though it is no ordinal.
  for (uint16_t t : {4, 5, 6, 7, 8}) EXPECT_FALSE(VarTypeIsOrdinal(t)) << t;
  EXPECT_TRUE(VarTypeIsFloat(6));
  EXPECT_FALSE(VarTypeIsFloat(7));
  EXPECT_TRUE(VarTypeIsNumeric(21));
  for (uint16_t t : {8, 256, 258}) EXPECT_TRUE(VarTypeIsStr(t)) << t;
  Variant v = VarCreateVector(varInteger, 3);
  EXPECT_EQ(v.ArrayLowBound(), 0);
  EXPECT_EQ(VarArrayElementCount(v), 3);
  // The size of an array is that of its whole data: 3 elements of 4 bytes give 12.
  EXPECT_EQ(GetVarTypeSize(v), 12);
}

// Sizes are in bytes, and for texts they depend on the string type. The text "\xC3\xA9z" is three
// UTF-8 bytes but two characters, counted as two UTF-16 units, so 4. The varString "ab" counts one
// byte per character, so 2. A byte array gives its length, and an unassigned variant gives -1
// rather than 0.
TEST(VariantTests, TypeSizes) {
  struct Case {
    Variant v;
    int32_t size;
  } cases[] = {{Variant::FromSmallint(1), 2}, {Variant(true), 2},          {Variant::FromWord(1), 2},
               {Variant(int32_t(1)), 4},      {Variant::FromSingle(1), 4}, {Variant(1.0), 8},
               {Variant::FromCurrency({1}), 8}, {Variant::FromDate(1), 8}, {Variant(int64_t(1)), 8},
               {Variant::FromByte(1), 1},     {Variant("\xC3\xA9z"), 4},   {Variant::FromString("ab", varString), 2},
               {Variant(), -1},               {Variant::FromBytes("abc"), 3}};
  for (const auto& c : cases) EXPECT_EQ(GetVarTypeSize(c.v), c.size) << c.v.Type();
}

// Each V2* function must return its fallback, and not raise, when the variant has no value or
// cannot be converted. Where the fallback could be mistaken for a converted value, a second check
// with another fallback tells them apart.
TEST(VariantConversions, V2Table) {
  TTestObject obj;
  // V2Str
  EXPECT_EQ(V2Str(Variant::Null()), "");
  EXPECT_EQ(V2Str(Variant()), "");
  EXPECT_EQ(V2Str(Variant("")), "");
  // Date 0 counts as no value, so it becomes empty text and not a formatted day.
  EXPECT_EQ(V2Str(Variant::FromDate(0)), "");
  EXPECT_EQ(V2Str(Variant::FromDate(1.5)), DateTimeToStr(1.5));
  EXPECT_EQ(V2Str(Variant::FromObject(&obj)), "");
  EXPECT_EQ(V2Str(Variant(int32_t(12))), "12");
  EXPECT_EQ(V2Str(Variant::Null(), "dflt"), "dflt");
  // The fallback is ignored once the value converts.
  EXPECT_EQ(V2Str(Variant(2.5), "dflt"), "2.5");
  EXPECT_EQ(V2Str(Variant::CreateArray(varInteger, 0, 0), "dflt"), "dflt");  // a conversion error
  EXPECT_EQ(V2Guid(Variant("0123")), "0123");
  EXPECT_EQ(V2Guid(Variant::Null()), "");

  // The fallback is -1 in each row. Fractions are cut towards zero (3.9 gives 3, -3.9 gives -3),
  // blanks around a number are accepted, and both "$1F" (1 * 16 + 15 = 31) and "0x10" (16) are
  // read as hexadecimal. Trailing letters, values beyond 32 bits, currencies and dates give the
  // fallback.
  struct IntCase {
    Variant v;
    int32_t expected;
  } ints[] = {{Variant("12x"), -1},         {Variant(3.9), 3},           {Variant(-3.9), -3},
              {Variant(true), -1},          {Variant::Null(), -1},       {Variant("$1F"), 31},
              {Variant("0x10"), 16},        {Variant(" 42 "), 42},       {Variant("99999999999"), -1},
              {Variant::FromCurrency({25000}), -1}, {Variant::FromDate(3), -1}, {Variant(int64_t(7)), 7},
              {Variant(1e20), -1}};
  for (const auto& c : ints) EXPECT_EQ(V2Int(c.v, -1), c.expected) << VarToStr(c.v);
  // The same text overflows V2Int above but fits in 64 bits, so here it converts.
  EXPECT_EQ(V2Int64(Variant("99999999999"), -1), 99999999999LL);
  EXPECT_EQ(V2Int64(Variant(-3.9), 0), -3);
  // A fallback of 5 shows that a Boolean is not converted to an integer. The row in the table
  // above cannot show it, because there the fallback equals the platform's -1 for true.
  EXPECT_EQ(V2Int64(Variant(true), 5), 5);

  EXPECT_DOUBLE_EQ(V2Float(Variant("2.5"), -1), 2.5);
  // A comma is no decimal separator, and the text is refused as a whole instead of being read up
  // to the comma as 2.
  EXPECT_DOUBLE_EQ(V2Float(Variant("2,5"), -1), -1);
  EXPECT_DOUBLE_EQ(V2Float(Variant(int32_t(3)), -1), 3);
  EXPECT_DOUBLE_EQ(V2Float(Variant(true), 0), -1);  // the platform's Boolean is -1
  // TCurrency holds ten-thousandths, so a scaled 25000 is 2.5. V2Float accepts currencies and
  // dates, which V2Int turns into its fallback.
  EXPECT_DOUBLE_EQ(V2Float(Variant::FromCurrency({25000}), 0), 2.5);
  EXPECT_DOUBLE_EQ(V2Float(Variant::FromDate(45000.5), 0), 45000.5);
  EXPECT_DOUBLE_EQ(V2Float(Variant::Null(), 7), 7);

  // In the rows that convert, the fallback is the opposite of the expected result, so a conversion
  // that silently fell back would be noticed. The text "1" is true, but the integer 1 is not read
  // as a Boolean and gives the fallback.
  struct BoolCase {
    Variant v;
    bool dflt, expected;
  } bools[] = {{Variant("t"), false, true},   {Variant("1"), false, true},      {Variant("0"), true, false},
               {Variant("F"), true, false},   {Variant("TRUE"), false, true},   {Variant("maybe"), true, true},
               {Variant(int32_t(1)), false, false}, {Variant(true), false, true}, {Variant(""), true, true},
               {Variant::Null(), true, true}};
  for (const auto& c : bools) EXPECT_EQ(V2Bool(c.v, c.dflt), c.expected) << VarToStr(c.v);

  // Date 0, unreadable text and null end in the same kEmptyDate, so callers have one value to test
  // for instead of two.
  EXPECT_EQ(V2DateTime(Variant::FromDate(0)), kEmptyDate);
  EXPECT_EQ(V2DateTime(Variant("no date")), kEmptyDate);
  EXPECT_EQ(V2DateTime(Variant::Null()), kEmptyDate);
  EXPECT_EQ(V2DateTime(Variant::FromDate(45000.25)), 45000.25);
  EXPECT_EQ(V2Date(Variant::FromDate(45000.25)), 45000.25);  // keeps the time of day
  EXPECT_EQ(V2DateTime(Variant("2024-03-05")), EncodeDate(2024, 3, 5));
}

// IsSame compares values and not types, so integer 1 equals 1.0. Text is case-sensitive, and null
// equals null but not an unassigned variant. Errors raised during the comparison are turned into
// "not the same".
TEST(VarUtils, SameValueComparisons) {
  EXPECT_TRUE(TVarUtils::IsSame(Variant(int32_t(1)), Variant(1.0)));
  EXPECT_TRUE(TVarUtils::IsSame(Variant("a"), Variant("a")));
  EXPECT_FALSE(TVarUtils::IsSame(Variant("a"), Variant("A")));
  EXPECT_TRUE(TVarUtils::IsSame(Variant::Null(), Variant::Null()));
  EXPECT_FALSE(TVarUtils::IsSame(Variant::Null(), Variant()));
  EXPECT_FALSE(TVarUtils::IsSame(Variant("x"), Variant(int32_t(1))));  // raises inside: false
  // IsSame compares byte arrays by length and content. The Simple variants below cannot, so they
  // suit scalar values.
  EXPECT_TRUE(TVarUtils::IsSame(Variant::FromBytes("abc"), Variant::FromBytes("abc")));
  EXPECT_FALSE(TVarUtils::IsSame(Variant::FromBytes("abc"), Variant::FromBytes("abd")));
  EXPECT_FALSE(TVarUtils::IsSame(Variant::FromBytes("ab"), Variant::FromBytes("abc")));
  EXPECT_TRUE(TVarUtils::IsNotSame(Variant(int32_t(1)), Variant(int32_t(2))));
  EXPECT_FALSE(TVarUtils::IsSameSimple(Variant::FromBytes("a"), Variant::FromBytes("a")));  // raises: false
  // This is the plain negation of IsSameSimple. Since comparing arrays fails inside and counts as
  // false, two equal arrays are reported as different.
  EXPECT_TRUE(TVarUtils::IsNotSameSimple(Variant::FromBytes("a"), Variant::FromBytes("a")));
  EXPECT_TRUE(TVarUtils::IsSameSimple(Variant(uint64_t(5)), Variant(int64_t(5))));
  // Both operands have the same 64 bits set, so comparing bit patterns would call them equal. The
  // signs must be taken into account.
  EXPECT_FALSE(TVarUtils::IsSameSimple(Variant(uint64_t(~0ull)), Variant(int64_t(-1))));
}

TEST(VarUtils, BytesStreamsAndTexts) {
  // A one-character text without the UTF-8 flag is two bytes (one UTF-16 code unit).
  Variant a = TVarUtils::StringToVariantArray("x", false);
  EXPECT_EQ(a.ArrayBytes(), std::string("x\0", 2));
  // With the UTF-8 flag the bytes go into the array unchanged.
  EXPECT_EQ(TVarUtils::StringToVariantArray("\xC3\xA9", true).ArrayBytes(), "\xC3\xA9");
  // Empty input gives an unassigned variant and not an array of length zero, so callers must test
  // IsEmpty before they ask for bounds.
  EXPECT_TRUE(TVarUtils::StringToVariantArray("", true).IsEmpty());
  // The overload without a flag keeps the bytes as they are: 2 for "ab", where passing false would
  // give 4.
  EXPECT_EQ(TVarUtils::StringToVariantArray(std::string_view("ab")).ArrayBytes(), "ab");
  EXPECT_TRUE(TVarUtils::BytesToVariantArray("").IsEmpty());
  EXPECT_EQ(TVarUtils::VariantArrayToBytes(TVarUtils::BytesToVariantArray("abc")), "abc");
  Variant ints = VarCreateVector(varInteger, 2);
  // Element 1 is left unset and must come out as zeros. Two 4-byte elements, low byte first, give
  // the eight bytes expected below.
  ints.ArrayPut(0, Variant(int32_t(1)));
  EXPECT_EQ(TVarUtils::VariantArrayToBytes(ints), std::string("\1\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(TVarUtils::VariantToString(Variant::FromBytes("h\xC3\xA9")), "h\xC3\xA9");
  EXPECT_EQ(TVarUtils::VariantToString(Variant::Null(), "d"), "d");
  EXPECT_EQ(TVarUtils::VariantToString(Variant(int32_t(5)), "d"), "5");
  // The string type decides the bytes: the default text type is written as UTF-16, two bytes per
  // character here, while varString keeps one byte each.
  EXPECT_EQ(TVarUtils::VariantBlobToArray(Variant("ab")).ArrayBytes(), std::string("a\0b\0", 4));
  EXPECT_EQ(TVarUtils::VariantBlobToArray(Variant::FromString("ab", varString)).ArrayBytes(), "ab");
  EXPECT_TRUE(TVarUtils::VariantBlobToArray(Variant(int32_t(1))).IsEmpty());
  EXPECT_TRUE(TVarUtils::VarCanBeBlob(Variant("x")));
  EXPECT_FALSE(TVarUtils::VarCanBeBlob(Variant(1.0)));

  TMemoryStream stream;
  TVarUtils::VariantToStream(Variant("t\xC3\xA9xt"), stream, true);
  EXPECT_EQ(stream.Bytes(), "t\xC3\xA9xt");
  // Called this way, the target stream is left at its start, ready to be read. The stream returned
  // by the next call stands at its end, position 3 after "xyz", so a reader has to move it back
  // first.
  EXPECT_EQ(stream.GetPosition(), 0);
  auto copied = TVarUtils::VariantToStream(Variant::FromBytes("xyz"), false);
  EXPECT_EQ(copied->Bytes(), "xyz");
  EXPECT_EQ(copied->GetPosition(), 3);
  EXPECT_EQ(TVarUtils::VariantToStream(Variant::Null(), true)->GetSize(), 0);
  EXPECT_EQ(TVarUtils::StreamToVariant(&stream).ArrayBytes(), "t\xC3\xA9xt");
  EXPECT_TRUE(TVarUtils::StreamToVariant(nullptr).IsEmpty());
  // This stream was already read by StreamToVariant above, yet the whole text comes back, so
  // callers need not rewind between the two calls.
  EXPECT_EQ(TVarUtils::StreamToVariantString(&stream, true).RawString(), "t\xC3\xA9xt");
  TMemoryStream empty;
  // The second argument decides what an empty stream means: null when true, an empty text when
  // false.
  EXPECT_TRUE(TVarUtils::StreamToVariantString(&empty, true).IsNull());
  EXPECT_TRUE(TVarUtils::StreamToVariantString(&empty, false).IsString());
}

TEST(VarUtils, StringArrays) {
  // The bounds 1 to 3 make sure that the conversions start at the low bound and do not assume 0.
  // The null in the middle must become "" and keep its place, or later items would move up.
  Variant mixed = Variant::CreateArray(varVariant, 1, 3);
  mixed.ArrayPut(1, Variant(int32_t(1)));
  mixed.ArrayPut(2, Variant::Null());
  mixed.ArrayPut(3, Variant("c"));
  EXPECT_EQ(TVarUtils::VariantToStringArray(mixed), (std::vector<std::string>{"1", "", "c"}));
  // A single value is treated as a list of one, and null as an empty list.
  EXPECT_EQ(TVarUtils::VariantToStringArray(Variant(2.5)), (std::vector<std::string>{"2.5"}));
  EXPECT_TRUE(TVarUtils::VariantToStringArray(Variant::Null()).empty());
  TStringList list;
  // The earlier item must be gone afterwards: VariantToStrings replaces the content of the list
  // and does not append to it.
  list.Add("old");
  TVarUtils::VariantToStrings(mixed, list);
  EXPECT_EQ(list.ToVector(), (std::vector<std::string>{"1", "", "c"}));
  EXPECT_EQ(TVarUtils::VariantToVariantArray(mixed).size(), 3u);
  // Unlike VariantToStringArray, this conversion does not wrap a single value, and the result is
  // empty.
  EXPECT_TRUE(TVarUtils::VariantToVariantArray(Variant(int32_t(1))).empty());
  Variant texts = TVarUtils::StringsToVariantArray(list);
  EXPECT_EQ(texts.Type(), varArray | varVariant);
  // The result is zero-based whatever the bounds of the source were, so three texts end at index
  // 2.
  EXPECT_EQ(texts.ArrayHighBound(), 2);
  EXPECT_EQ(texts.ArrayGet(2).RawString(), "c");
  // No texts still give a real array, with no elements, and not an unassigned variant.
  EXPECT_EQ(TVarUtils::StringArrayToVariantArray({}).ArrayCount(), 0);
  EXPECT_EQ(TVarUtils::GuidArrayToVariantArray({"a"}).ArrayGet(0).Type(), varUString);
}

// Writes an array to raw bytes and builds it again for each fixed-size element type. Element 0
// keeps its default and element 1 gets an extreme, negative or fractional value, so a wrong width,
// sign or offset shows in the comparison.
TEST(VarUtils, ArrayMemoryRoundTrip) {
  struct Case {
    uint16_t type;
    Variant item;
  } cases[] = {{varSmallint, Variant::FromSmallint(-2)}, {varInteger, Variant(int32_t(-3))},
               {varSingle, Variant::FromSingle(1.5f)},   {varDouble, Variant(2.25)},
               {varCurrency, Variant::FromCurrency({12345})}, {varDate, Variant::FromDate(45000.5)},
               {varBoolean, Variant(true)},              {varShortInt, Variant::FromShortInt(-4)},
               {varWord, Variant::FromWord(65000)},      {varUInt32, Variant(uint32_t(4000000000u))},
               {varInt64, Variant(int64_t(-5))},         {varUInt64, Variant(uint64_t(~0ull))}};
  for (const auto& c : cases) {
    Variant a = Variant::CreateArray(c.type, 0, 1);
    a.ArrayPut(1, c.item);
    const std::string memory = VarArrayMemory(a);
    EXPECT_EQ(static_cast<int32_t>(memory.size()), GetVarTypeSize(a)) << c.type;
    // No bounds are passed, so the element count has to come from the length of the memory: 8
    // bytes of varInteger are two elements.
    Variant back = VarArrayFromMemory(c.type, memory);
    EXPECT_TRUE(back.Identical(a)) << c.type;
  }
  EXPECT_EQ(VarArrayMemory(Variant::CreateArray(varBoolean, 0, 0)), std::string("\0\0", 2));
  // Texts have no fixed size per element, so such an array has no flat memory image, and an error
  // is raised.
  EXPECT_THROW(VarArrayMemory(Variant::CreateArray(varOleStr, 0, 0)), EVariantError);
}

TEST(VariantTests, AssignedObjectsArraysAndDates) {
  TTestObject obj;
  Variant arrays = Variant::CreateArray(varVariant, 0, 1);
  arrays.ArrayPut(0, Variant::CreateArray(varInteger, 0, 0));
  Variant objects = Variant::CreateArray(varVariant, 2, 2);  // the first element is at the low bound
  objects.ArrayPut(2, Variant::FromObject(&obj));
  Variant interfaces = Variant::CreateArray(varVariant, 0, 0);
  // A nil interface is enough to mark the array: the type of the element is examined, not whether
  // it points to something.
  interfaces.ArrayPut(0, Variant::FromScript(varUnknown, nullptr));
  Variant scripts = Variant::CreateArray(varVariant, 0, 0);
  scripts.ArrayPut(0, Variant::FromScript(512, nullptr));
  // A high bound below the low bound makes an array without elements.
  const Variant none = Variant::CreateArray(varVariant, 0, -1);
  // VarIsAssigned asks for a value other than zero, while VarIsObject asks for the type alone, so
  // a nil object is an object but not assigned. Arrays count as assigned even when empty. The
  // array predicates look at the elements, so the empty array matches none of them. 0.0 and -0.0
  // differ here although they compare equal as numbers, so a plain comparison with zero would
  // break the "-0.0" row.
  struct Case {
    const char* what;
    Variant v;
    bool assigned, object, arrayOfArray, arrayOfObject, arrayOfInterface;
  } cases[] = {
      {"unassigned", Variant(), false, false, false, false, false},
      {"null", Variant::Null(), false, false, false, false, false},
      {"0", Variant(int32_t(0)), false, false, false, false, false},
      {"7", Variant(int32_t(7)), true, false, false, false, false},
      {"0.0", Variant(0.0), false, false, false, false, false},
      {"-0.0", Variant(-0.0), true, false, false, false, false},
      {"false", Variant(false), false, false, false, false, false},
      {"empty text", Variant(""), false, false, false, false, false},
      {"text", Variant("x"), true, false, false, false, false},
      {"object", Variant::FromObject(&obj), true, true, false, false, false},
      {"nil object", Variant::FromObject(nullptr), false, true, false, false, false},
      {"nil interface", Variant::FromScript(varUnknown, nullptr), false, true, false, false, false},
      {"array of arrays", arrays, true, false, true, false, false},
      {"array of objects", objects, true, false, false, true, false},
      {"array of interfaces", interfaces, true, false, false, true, true},
      {"array of script objects", scripts, true, false, false, true, false},
      {"empty array", none, true, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(VarIsAssigned(c.v), c.assigned);
    EXPECT_EQ(VarIsObject(c.v), c.object);
    EXPECT_EQ(VarIsArrayOfArray(c.v), c.arrayOfArray);
    EXPECT_EQ(VarIsArrayOfObject(c.v), c.arrayOfObject);
    EXPECT_EQ(VarIsArrayOfInterface(c.v), c.arrayOfInterface);
  }
  EXPECT_TRUE(VarIsZeroDate(Variant::FromDate(0)));
  EXPECT_FALSE(VarIsZeroDate(Variant(0.0)));  // a number, not a date
  EXPECT_TRUE(VarIsNullDate(Variant::FromDate(-700000)));
  // The two "no date" values are kept apart here: 0 is the zero date and -700000 the null date.
  EXPECT_FALSE(VarIsNullDate(Variant::FromDate(0)));
  EXPECT_TRUE(VarTypeIsVariant(varVariant | varArray));
  EXPECT_FALSE(VarTypeIsVariant(varInteger));
}

TEST(VariantConversions, TextsDatesAndNumbersWithPatterns) {
  const TDateTime day = 45000.75;  // 15 March 2023, 18:00
  EXPECT_EQ(V2AnsiStr(Variant("abc")), "abc");
  EXPECT_EQ(V2AnsiStr(Variant::FromDate(0)), "");
  EXPECT_EQ(V2AnsiStr(Variant::Null()), "");
  EXPECT_EQ(V2DateTimeStr(Variant::FromDate(day), "yyyy-mm-dd hh:nn", "-"), "2023-03-15 18:00");
  // A date earlier than -700000 also counts as missing and gives the fallback, not a formatted
  // year.
  EXPECT_EQ(V2DateTimeStr(Variant::FromDate(-800000), "yyyy", "early"), "early");
  EXPECT_EQ(V2DateTimeStr(Variant(), "yyyy", "none"), "none");
  EXPECT_EQ(V2LocalDateTime(Variant::FromDate(day)), UniversalTimeToLocal(day));
  // The marker for a missing date must come back exactly. If it were shifted to local time like a
  // real date, later comparisons with it would fail.
  EXPECT_EQ(V2LocalDateTime(Variant::Null()), -700000);
  EXPECT_EQ(V2LocalDateTime(Variant("no date")), -700000);

  EXPECT_EQ(V2FloatStr(Variant("12"), "0.00"), "12.00");
  EXPECT_EQ(V2FloatStr(Variant("1.5"), "0.00"), "0.0");  // not a whole number
  // A floating-point variant is formatted with its fraction, while a text is accepted just when it
  // holds a whole number. The result for failures is "0.0" whatever pattern was asked for.
  EXPECT_EQ(V2FloatStr(Variant(2.345), "0.00"), "2.35");
  EXPECT_EQ(V2FloatStr(Variant(int32_t(-3)), "0.0"), "-3.0");
  EXPECT_EQ(V2FloatStr(Variant(), "0.00"), "0.0");
  EXPECT_EQ(V2FloatStr(Variant::FromDate(day), "0.00"), "0.0");  // a date is no number
  EXPECT_EQ(V2FloatWStr(Variant("7"), "#,##0.0"), "7.0");

  // Bool2V stores the texts "T" and "F" and not a Boolean variant. V2Bool reads both back.
  EXPECT_EQ(VarToStr(Bool2V(true)), "T");
  EXPECT_EQ(VarToStr(Bool2V(false)), "F");
  EXPECT_TRUE(Bool2V(true).IsString());

  // Day 25569 is 1 January 1970, where JavaScript time starts, and each day adds 86400000
  // milliseconds. Days 0 and -700000 mean "no date" and give 0 instead of a large negative number,
  // but a real day before 1970 stays negative, as the last check shows.
  EXPECT_EQ(ToJSDate(25569), 0);
  EXPECT_EQ(ToJSDate(25570), 86400000);
  EXPECT_EQ(ToJSDate(0), 0);
  EXPECT_EQ(ToJSDate(-700000), 0);
  EXPECT_EQ(ToJSDate(25569 + 1.4 / 86400000), 1);  // to the nearest millisecond
  EXPECT_EQ(ToJSDate(25569 + 1.6 / 86400000), 2);
  EXPECT_EQ(ToJSDate(25568), -86400000);
}

// These functions report failure through the returned code and pass the result through the last
// parameter. Callers must look at the code first, because the parameter keeps its former value
// after a failure.
TEST(VarUtils, LocaleFixedConversionsGiveStatusCodes) {
  int32_t i = 0;
  EXPECT_EQ(TVarUtils::VarI4FromStr(" 42", 0, i), S_OK);
  EXPECT_EQ(i, 42);
  EXPECT_EQ(TVarUtils::VarI4FromStr("4e", 0, i), TVarUtils::DISP_E_TYPEMISMATCH);
  // The text is a valid number but lies above 2147483647, so the code differs from the one for
  // unreadable text.
  EXPECT_EQ(TVarUtils::VarI4FromStr("3000000000", 0, i), TVarUtils::DISP_E_OVERFLOW);
  EXPECT_EQ(i, 42);  // untouched by a failure
  float f = 0;
  EXPECT_EQ(TVarUtils::VarR4FromStr("1.5", 0, f), S_OK);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(TVarUtils::VarR4FromStr("1e300", 0, f), TVarUtils::DISP_E_OVERFLOW);
  double d = 0;
  EXPECT_EQ(TVarUtils::VarR8FromStr("-2.25", 0, d), S_OK);
  EXPECT_EQ(d, -2.25);
  TDateTime dt = 0;
  EXPECT_EQ(TVarUtils::VarDateFromStr("2023-03-15", 0, dt), S_OK);
  EXPECT_EQ(dt, 45000);
  EXPECT_EQ(TVarUtils::VarDateFromStr("someday", 0, dt), TVarUtils::DISP_E_TYPEMISMATCH);
  TCurrency cy;
  EXPECT_EQ(TVarUtils::VarCyFromStr("12.3456", 0, cy), S_OK);
  // Four decimals fit exactly: 12.3456 * 10000 = 123456.
  EXPECT_EQ(cy.Scaled, 123456);
  bool b = false;
  EXPECT_EQ(TVarUtils::VarBoolFromStr("True", 0, b), S_OK);
  EXPECT_TRUE(b);
  EXPECT_EQ(TVarUtils::VarBoolFromStr("maybe", 0, b), TVarUtils::DISP_E_TYPEMISMATCH);
  std::string text = "old";
  EXPECT_EQ(TVarUtils::VarBstrFromBool(false, 0, text), S_OK);
  EXPECT_EQ(text, "False");
  EXPECT_EQ(TVarUtils::VarBstrFromCy(TCurrency{15000}, 0, text), S_OK);
  EXPECT_EQ(text, "1.5");
  EXPECT_EQ(TVarUtils::VarBstrFromDate(45000, 0, text), S_OK);
  // Compared with DateTimeToStr and not with a literal, so the check holds for whatever date
  // format that function uses.
  EXPECT_EQ(text, DateTimeToStr(45000));

  Variant out;
  EXPECT_EQ(TVarUtils::VariantChangeTypeEx(out, Variant("17"), 0, varInteger), S_OK);
  EXPECT_EQ(out.Type(), varInteger);
  EXPECT_EQ(out.RawInt(), 17);
  EXPECT_EQ(TVarUtils::VariantChangeTypeEx(out, Variant("x"), 0, varDouble), TVarUtils::DISP_E_TYPEMISMATCH);
  EXPECT_EQ(out.RawInt(), 17);  // untouched by a failure

  EXPECT_EQ(TVarUtils::VarCmp(Variant(int32_t(1)), Variant(2.5), 0), TVarUtils::VARCMP_LT);
  EXPECT_EQ(TVarUtils::VarCmp(Variant("b"), Variant("a"), 0), TVarUtils::VARCMP_GT);
  // Without flags, case matters, and lower-case text sorts after the same text in upper case.
  // NORM_IGNORECASE makes the two equal.
  EXPECT_EQ(TVarUtils::VarCmp(Variant("abc"), Variant("ABC"), 0), TVarUtils::VARCMP_GT);
  EXPECT_EQ(TVarUtils::VarCmp(Variant("abc"), Variant("ABC"), TVarUtils::NORM_IGNORECASE), TVarUtils::VARCMP_EQ);
  // Null has a result code of its own and is not ordered before or after other values.
  EXPECT_EQ(TVarUtils::VarCmp(Variant::Null(), Variant(1), 0), TVarUtils::VARCMP_NULL);
  EXPECT_EQ(TVarUtils::VarCmp(Variant("7"), Variant(int32_t(7)), 0), TVarUtils::VARCMP_EQ);
  // Errors come back through the same return value as the ordering, so a caller must check for
  // them before using the result as less, equal or greater. The text "7" above compares as a
  // number, but "x" cannot be converted.
  EXPECT_EQ(TVarUtils::VarCmp(Variant("x"), Variant(int32_t(7)), 0), TVarUtils::DISP_E_TYPEMISMATCH);
}
