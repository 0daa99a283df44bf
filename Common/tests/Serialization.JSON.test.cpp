// The JSON form: the form's choice, the text byte for byte (numbers, escapes, pretty layout,
// variant wrappers, bare lists) and the reader (variants, malformed and truncated text).
#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.JSON.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.h"
#include "Common.Utils.Files.h"

using namespace kestrova;

namespace jsontest {

// Holds a text, a Variant and a second text, the smallest object that shows how strings and
// variants are written. The default constructor must stay, because TParameters::_Add and TNested
// create items with no arguments and the values arrive later through the published properties.
class TParameter : public TInterfacedObject {
public:
  KS_PUBLISHED(TParameter, TInterfacedObject)
  TParameter() = default;
  TParameter(std::string name, Variant value, std::string kind)
      : fName(std::move(name)), fValue(std::move(value)), fKind(std::move(kind)) {}
  std::string fName;
  Variant fValue;
  std::string fKind;
};

// The expected texts carry the keys in the order of these calls: name, value, kind. Swapping two
// lines or renaming a key changes nearly every byte-for-byte text that holds a TParameter.
KS_PUBLISH(TParameter, p) {
  p.Prop("name", &TParameter::fName);
  p.Prop("value", &TParameter::fValue);
  p.Prop("kind", &TParameter::fKind);
}

// A list that reaches the serializer through IListSerialization instead of published properties.
// The expected texts show it as a bare array, both as a property value and as the root of a
// document.
class TParameters : public TInterfacedObject, public IListSerialization {
public:
  // The vector's TRef owns the new item and the caller gets a plain pointer to it, so that pointer
  // lives only as long as the item stays in fItems. Reading a list fills it through this method.
  KS_PUBLISHED(TParameters, TInterfacedObject)
  TObject* _Add() override { return fItems.emplace_back(MakeRef<TParameter>()).get(); }
  // There is no range check: the index must be at least 0 and below Count().
  TObject* _Items(int32_t i) override { return fItems[static_cast<size_t>(i)].get(); }
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  void Clear() override { fItems.clear(); }
  bool _IsSimpleList() override { return true; }
  std::vector<TRef<TParameter>> fItems;
};

// Nothing is published, so the items come out through the list interface alone and no property
// stands beside them.
KS_PUBLISH(TParameters, p) {}

class TServerMessage : public TInterfacedObject {
  KS_PUBLISHED(TServerMessage, TInterfacedObject)
  int32_t f_type = 0;
  std::string f_message;
  // The list exists from construction on, because the property below is published read-only:
  // reading adds items to this list instead of putting another in its place.
  TRef<TParameters> f_params = MakeRef<TParameters>();
};

KS_PUBLISH(TServerMessage, p) {
  p.Prop("_type", &TServerMessage::f_type);
  p.Prop("_message", &TServerMessage::f_message);
  p.Prop("_params", &TServerMessage::f_params).ReadOnly();
}

// Combines a text, a double, a nested object and a nested list, so one object covers each layout
// the pretty form has to indent. As in TServerMessage, the two object members are created up front
// because they are published read-only.
class TNested : public TInterfacedObject {
  KS_PUBLISHED(TNested, TInterfacedObject)
  std::string fText;
  double fNumber = 0;
  TRef<TParameter> fParam = MakeRef<TParameter>();
  TRef<TParameters> fList = MakeRef<TParameters>();
};

KS_PUBLISH(TNested, p) {
  p.Prop("text", &TNested::fText);
  p.Prop("number", &TNested::fNumber);
  p.Prop("param", &TNested::fParam).ReadOnly();
  p.Prop("list", &TNested::fList).ReadOnly();
}

}  // namespace jsontest

using namespace jsontest;

namespace {
// Leaves out the two ignore options, so a text written with it keeps nulls and empty strings.
constexpr TSerializationOptions kRead = soJSON | soPreferText;
// Adds the two ignore options to kRead, so empty members such as a kind of "" drop out of the
// text.
constexpr TSerializationOptions kWrite = soJSON | soPreferText | soIgnoreDefaults | soIgnoreEmptyValues;

// Fills the message in place and returns the same object. Each call appends one more parameter, so
// call it once per message. The parameter's kind is left empty on purpose: it shows which options
// drop an empty member and which keep it.
TServerMessage& Message(TServerMessage& m) {
  m.f_type = 100002;
  m.f_message = "Record changed";
  m.f_params->fItems.push_back(MakeRef<TParameter>("id", Variant(int32_t(42)), ""));
  return m;
}

// The JSON text of one variant under the key "v".
std::string VariantText(const Variant& v, TSerializationOptions options = kRead) {
  TJSONSerializationContext ctx(options);
  // A null parent stands for the root object, so the result has the form {"v":...}.
  ctx.WriteElement(nullptr, "v", v, saValue);
  TStringStream out;
  ctx.Write(out, nullptr);
  return out.DataString();
}

// A variant read back from the JSON value text.
Variant ReadVariantText(const std::string& value) {
  TJSONSerializationContext ctx(kRead);
  // The value is wrapped in an object because a lone value such as 5 is refused as a document. The
  // text is pasted in unchanged, so a caller can pass malformed or oddly spaced JSON.
  TStringStream in("{\"v\":" + value + "}");
  ctx.Read(in, nullptr);
  Variant v;
  // The element is found even when its value can't be converted. In that case v keeps its initial
  // empty state, which callers check with IsEmpty(). The expectation is not fatal, so v is
  // returned in either case.
  EXPECT_NE(ctx.ReadElement(nullptr, 0, v), nullptr);
  return v;
}
}  // namespace

TEST(SerializationFrame, OptionsChooseTheForm) {
  // The numbers are sums of option bits. With neither 8 nor 16 set the form is JSON, as 0 and 263
  // (256 + 7) show. 8 alone gives the binary form, and 16 gives XML even beside 8 (24 = 16 + 8) or
  // beside the low bits (22 = 16 + 4 + 2).
  struct Case {
    TSerializationOptions options;
    std::string cls;
  } cases[] = {{0, "TJSONSerializationContext"},  {32, "TJSONSerializationContext"},
               {96, "TJSONSerializationContext"}, {8, "TBINSerializationContext"},
               {24, "TXMLSerializationContext"}, {22, "TXMLSerializationContext"},
               {39, "TJSONSerializationContext"}, {263, "TJSONSerializationContext"}};
  for (const auto& c : cases) EXPECT_EQ(TSerializationContext::GetClass(c.options).ClassName, c.cls) << c.options;
  // Of the 39 passed in, 32 chooses the form and the remaining 7 are the options this form reports
  // as supported, while Options() returns the full number.
  EXPECT_EQ(TJSONSerializationContext(39).SupportedOptions(), 7);
  EXPECT_EQ(TJSONSerializationContext(39).Options(), 39);
}

TEST(SerializationFrame, SignatureOnlyUnderSoSignature) {
  TParameter p("a", Variant(), "");
  EXPECT_EQ(ObjectToString(&p, 33), "{\"name\":\"a\",\"value\":null,\"kind\":\"\"}");
  // 161 is 33 + 128, and that one extra bit puts the signature object in front of the first
  // property.
  EXPECT_EQ(ObjectToString(&p, 161),
            "{\"signature\":{\"version\":\"4.0\",\"className\":\"TParameter\"},\"name\":\"a\",\"value\":null,\"kind\":\"\"}");
  EXPECT_THROW(ObjectToString(nullptr, 33), EArgumentException);
}

TEST(JSONForm, ServerMessageByteForByte) {
  TServerMessage m;
  Message(m);
  // 39 leaves out the parameter's empty kind, while 33 below writes it as "kind":"".
  EXPECT_EQ(ObjectToString(&m, 39),
            "{\"_type\":100002,\"_message\":\"Record changed\",\"_params\":[{\"name\":\"id\",\"value\":42}]}");
  EXPECT_EQ(ObjectToString(&m, 33), "{\"_type\":100002,\"_message\":\"Record changed\","
                                    "\"_params\":[{\"name\":\"id\",\"value\":42,\"kind\":\"\"}]}");
  TServerMessage back;
  // Written with 39 and read with 33: the reader accepts a text in which the empty members are
  // missing.
  StringToObject(ObjectToString(&m, 39), &back, 33);
  EXPECT_EQ(back.f_type, 100002);
  ASSERT_EQ(back.f_params->Count(), 1);
  // The value went in as a 32-bit 42 and comes back as a 64-bit one, because a JSON number doesn't
  // record the width of the integer it came from. Identical also compares the type, so the int64_t
  // matters here.
  EXPECT_TRUE(back.f_params->fItems[0]->fValue.Identical(Variant(int64_t(42))));
}

TEST(JSONForm, PrettyWithSignatureByteForByte) {
  TParameter p("count", Variant(int32_t(7)), "int");
  // 225 is 161 + 64: the signature as before, now with a line for each member, four spaces per
  // level and a space after each colon. No line feed follows the last brace.
  EXPECT_EQ(ObjectToString(&p, 225),
            "{\n"
            "    \"signature\": {\n"
            "        \"version\": \"4.0\",\n"
            "        \"className\": \"TParameter\"\n"
            "    },\n"
            "    \"name\": \"count\",\n"
            "    \"value\": 7,\n"
            "    \"kind\": \"int\"\n"
            "}");
}

TEST(JSONForm, PrettyLayoutOfNestedEmptyAndBareLists) {
  TNested n;
  // The number 0, the empty parameter and the empty list all disappear here, not just the empty
  // text. An object with nothing left still gets a line feed between its braces.
  EXPECT_EQ(ObjectToString(&n, soJSON | soPrettyJSON | soIgnoreEmptyValues), "{\n}");
  n.fText = "t";
  // Without the ignore option the same members appear. The double is written as a quoted text,
  // "0.0", and an empty list keeps its brackets on two lines.
  EXPECT_EQ(ObjectToString(&n, soJSON | soPrettyJSON),
            "{\n    \"text\": \"t\",\n    \"number\": \"0.0\",\n    \"param\": {\n        \"name\": \"\",\n"
            "        \"value\": null,\n        \"kind\": \"\"\n    },\n    \"list\": [\n    ]\n}");
  TParameters list;
  list.fItems.push_back(MakeRef<TParameter>("a", Variant(true), ""));
  // The bare array keeps its indentation and the line feed that stood before the root's brace.
  EXPECT_EQ(ObjectToString(&list, soJSON | soPrettyJSON | soIgnoreEmptyValues),
            "[\n        {\n            \"name\": \"a\",\n            \"value\": true\n        }\n    ]\n");
  // The compact form of a bare list has neither the extra indentation nor the trailing line feed
  // of the pretty one.
  EXPECT_EQ(ObjectToString(&list, kWrite), "[{\"name\":\"a\",\"value\":true}]");
}

// The texts keep 15 significant digits, rounded as printf's "%.14e" rounds them, whenever those
// read back as the same double; otherwise they are the shortest digits that do (at most 17).
// Compared digit for digit over values of every magnitude, subnormals included.
TEST(JSONForm, FloatNumberTextsRoundTo15DigitsWhenTheyReadBack) {
  // Brings a number text to a comparable form: its significant digits without sign, point or outer
  // zeros, and the decimal exponent of the first digit. "0.00125" starts with exponent 0 and
  // digits 000125; dropping three leading zeros gives 125 and -3, the same as for "1.25E-3".
  auto digitsOf = [](const std::string& text, int& exp) {
    std::string_view t = text;
    if (!t.empty() && t[0] == '-') t.remove_prefix(1);
    const size_t e = t.find('E');
    std::string_view mantissa = t.substr(0, e);
    const size_t dot = mantissa.find('.');
    std::string digits;
    for (char c : mantissa)
      if (c != '.') digits += c;
    exp = static_cast<int>(dot == std::string_view::npos ? mantissa.size() : dot) - 1;
    // A written exponent replaces the one derived from the point's position. The loop below then
    // must not lower it for leading zeros, hence its check for e.
    if (e != std::string_view::npos) exp = std::stoi(std::string(t.substr(e + 1)));
    while (digits.size() > 1 && digits[0] == '0') {
      digits.erase(0, 1);
      if (e == std::string_view::npos) --exp;
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    return digits;
  };
  // A fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 random(42);
  std::vector<double> values = {0.75, 1e-310, 4.9e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 0.1 + 0.2};
  for (int i = 0; i < 20000; ++i) {
    // Reading 64 random bits as a double spreads the values over all exponents, where a uniform
    // distribution would hardly produce small magnitudes. NaN, infinity and zero are filtered out.
    uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d) && d != 0) values.push_back(d);
    // Everyday amounts with up to three decimals, from -1000.000 to 999.999. Zero can occur here,
    // so the loop below skips it.
    values.push_back(static_cast<double>(static_cast<int64_t>(random() % 2000000) - 1000000) / 1000);
  }
  for (double v : values) {
    if (v == 0) continue;
    char reference[40];
    // A precision of 14 means one digit before the point and 14 after it, 15 in all. The loop
    // stops at the first precision whose text reads back as v. If 15 and 16 digits both fail, the
    // 17-digit text stays in the buffer, and 17 digits are enough for any double.
    for (int precision = 14; precision <= 16; ++precision) {
      std::snprintf(reference, sizeof reference, "%.*E", precision, v);
      if (std::strtod(reference, nullptr) == v) break;
    }
    int wantExp = 0, gotExp = 0;
    const std::string want = digitsOf(reference, wantExp);
    const std::string text = SerializationFloatToStr(v);
    double back = 0;
    ASSERT_TRUE(TrySerializationStrToFloat(text, back)) << text;
    EXPECT_EQ(back, v) << text << " does not read back as " << reference;
    // Digits and exponent are compared apart from the layout, because printf writes "1.0E-02"
    // where the serializer may choose the fixed form.
    EXPECT_EQ(digitsOf(text, gotExp), want) << text << " for " << reference;
    EXPECT_EQ(gotExp, wantExp) << text << " for " << reference;
    EXPECT_EQ(text[0] == '-', v < 0) << text;
  }
}

// Plain runs are skipped eight bytes at a time: every character that needs an escape is found
// wherever it stands in the run.
TEST(JSONForm, EscapesFoundAtEveryOffset) {
  // The second half of the table holds characters that must stay as they are. Most are direct
  // neighbours of the ones that need an escape: space follows 0x1F, ! and # surround the quotation
  // mark, [ and ] surround the backslash. A comparison that is off by one would catch them.
  const struct {
    const char* raw;
    const char* escaped;
  } specials[] = {{"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\x01", "\\u0001"}, {"\x1F", "\\u001F"},
                  {"\xC3\xA9", "\\u00E9"}, {"\x7F", "\x7F"}, {" ", " "}, {"!", "!"}, {"#", "#"}, {"[", "["}, {"]", "]"}};
  TJSONSerializationContext context(soJSON);
  for (const auto& special : specials) {
    // The plain characters add up to 20 at every step, so the special one moves through all
    // positions of an eight-byte piece, including the remainder at the end that is shorter than
    // eight.
    for (size_t at = 0; at <= 20; ++at) {
      const std::string before(at, 'a'), after(20 - at, 'b');
      const std::string text = context.VariantToJSON(Variant(before + special.raw + after));
      EXPECT_EQ(text, "\"" + before + special.escaped + after + "\"") << at;
    }
  }
}

TEST(JSONForm, FloatNumberTexts) {
  // The table fixes where the layout changes. 0.00001 is still written out while 0.000001 becomes
  // 1E-6. At the upper end 123456789012345.0 is fixed and 1234567890123456.0 goes to exponent
  // form.
  struct Case {
    double value;
    const char* text;
  } cases[] = {{2.5, "2.5"},
               {3, "3.0"},
               {0, "0.0"},
               {-2, "-2.0"},
               {0.1, "0.1"},
               {1.0 / 3, "0.3333333333333333"},  // the 15-digit text would read back as another double
               {0.00001, "0.00001"},
               {0.000001, "1E-6"},
               {-1.5e-7, "-1.5E-7"},
               {123456789012345.0, "123456789012345.0"},
               {1234567890123456.0, "1.234567890123456E15"},  // 15 digits would not read back
               {123456789012345.6, "123456789012345.6"},
               {0.30000000000000004, "0.30000000000000004"},
               {-0.0, "-0.0"},
               {DBL_MAX, "1.7976931348623157E308"},
               {4.9406564584124654E-324, "4.94065645841247E-324"},  // 15 digits that read back stay
               {1e20, "1E20"}};  // no ".0" in exponent form: "1E20.0" would not read back
  for (const auto& c : cases) {
    EXPECT_EQ(SerializationFloatToStr(c.value), c.text);
    // Starts at a value that isn't in the table, so a conversion that reports success without
    // storing a result is noticed.
    double back = -1;
    ASSERT_TRUE(TrySerializationStrToFloat(SerializationFloatToStr(c.value), back)) << c.text;
    // The bytes are compared because == treats -0.0 and 0.0 as equal, and the sign of zero has to
    // survive.
    EXPECT_EQ(std::memcmp(&back, &c.value, sizeof back), 0) << c.text;
  }
  TNested n;
  // The same value once more through a whole object, where the number is a quoted text that the
  // property reader has to convert back.
  n.fNumber = 1e20;
  TNested back;
  StringToObject(ObjectToString(&n, kWrite), &back, kRead);
  EXPECT_EQ(back.fNumber, 1e20);
}

TEST(JSONForm, StringEscapesCompactAndPretty) {
  // The explicit length of 12 counts bytes: two for the accented letter, six single ones from the
  // tab to 0x7F and four for the character outside the 16-bit range.
  TParameter p(std::string("\xC3\xA9\t\"\\/\x01\x7F\xF0\x9F\x98\x80", 12), Variant(), "");
  EXPECT_EQ(ObjectToString(&p, kWrite), "{\"name\":\"\\u00E9\\t\\\"\\\\/\\u0001\x7F\\uD83D\\uDE00\"}");
  // The pretty form escapes the quotation mark, the backslash and the control characters (raw
  // ones would not read back); other characters stay as they are.
  EXPECT_EQ(ObjectToString(&p, kWrite | soPrettyJSON),
            "{\n    \"name\": \"\xC3\xA9\\t\\\"\\\\/\\u0001\x7F\xF0\x9F\x98\x80\"\n}");
  TParameter back;
  StringToObject(ObjectToString(&p, kWrite), &back, kRead);
  EXPECT_EQ(back.fName, p.fName);
  // The remaining short escapes, read back from the pretty form, where the accented letter stands
  // unescaped.
  p.fName = "\xC3\xA9\r\n\b\f\"";
  StringToObject(ObjectToString(&p, kWrite | soPrettyJSON), &back, kRead);
  EXPECT_EQ(back.fName, p.fName);
}

TEST(JSONForm, VariantValuesAndWrappers) {
  const TDateTime dt = EncodeDateTime(2024, 3, 5, 14, 7, 9, 120);
  // The bounds are inclusive, so 0 to 2 makes three elements.
  Variant ints = Variant::CreateArray(varInteger, 0, 2);
  for (int32_t i = 0; i < 3; ++i) ints.ArrayPut(i, Variant(i + 1));
  Variant texts = Variant::CreateArray(varOleStr, 0, 1);
  texts.ArrayPut(0, Variant("a"));
  texts.ArrayPut(1, Variant("b"));
  Variant mixed = Variant::CreateArray(varVariant, 0, 1);
  mixed.ArrayPut(0, Variant(int32_t(1)));
  mixed.ArrayPut(1, Variant("x"));
  // The texts show what each type needs in order to be told apart later. Integers, Booleans and
  // null stand as plain JSON, doubles and currency as quoted texts, and dates and arrays in a
  // wrapper that names their type. soSimpleVariant drops the wrapper and leaves the bare value.
  // Currency counts in ten-thousandths, so 25000 is 2.5. An integer array is the hex of its bytes,
  // four per element with the lowest first: 1 is 01000000.
  struct Case {
    Variant value;
    TSerializationOptions options;
    const char* text;
  } cases[] = {
      {Variant(3.0), kRead, "{\"v\":\"3.0\"}"},
      {Variant(int32_t(3)), kRead, "{\"v\":3}"},
      {Variant(), kRead, "{\"v\":null}"},
      {Variant::Null(), kRead, "{\"v\":null}"},
      {Variant(true), kRead, "{\"v\":true}"},
      {Variant(uint64_t(18000000000000000000ull)), kRead, "{\"v\":18000000000000000000}"},
      {Variant::FromCurrency({25000}), kRead, "{\"v\":\"2.5\"}"},
      {Variant::FromDate(dt), kRead, "{\"v\":{\"type\":\"date\",\"value\":\"2024-03-05T14:07:09.120Z\"}}"},
      {Variant::FromDate(dt), kRead | soSimpleVariant, "{\"v\":\"2024-03-05T14:07:09.120Z\"}"},
      {Variant::FromDate(kEmptyDate), kRead, "{\"v\":null}"},
      {ints, kRead, "{\"v\":{\"kind\":\"array\",\"type\":\"int\",\"value\":\"010000000200000003000000\"}}"},
      {ints, kRead | soSimpleVariant, "{\"v\":\"010000000200000003000000\"}"},
      {texts, kRead, "{\"v\":{\"kind\":\"array\",\"type\":\"string\",\"value\":[\"a\",\"b\"]}}"},
      {mixed, kRead, "{\"v\":{\"kind\":\"array\",\"type\":\"variant\",\"value\":[1,\"x\"]}}"},
      {Variant::FromBytes(std::string("\x0A\x1B", 2)), kRead, "{\"v\":{\"kind\":\"array\",\"type\":\"byte\",\"value\":\"0A1B\"}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(VariantText(c.value, c.options), c.text);
}

TEST(JSONForm, VariantsReadBack) {
  EXPECT_TRUE(ReadVariantText("\"3.0\"").Identical(Variant("3.0")));  // floats come back as texts
  EXPECT_TRUE(ReadVariantText("3").Identical(Variant(int64_t(3))));
  // The value decides the type, not the spelling: 3.0 and 1e2 have no fraction left and become
  // 64-bit integers, while 2.5 becomes a double.
  EXPECT_TRUE(ReadVariantText("3.0").Identical(Variant(int64_t(3))));
  EXPECT_TRUE(ReadVariantText("2.5").Identical(Variant(2.5)));
  EXPECT_TRUE(ReadVariantText("1e2").Identical(Variant(int64_t(100))));
  // 18000000000000000000 is above the largest signed 64-bit value, about 9.22e18, so it comes back
  // unsigned.
  EXPECT_TRUE(ReadVariantText("18000000000000000000").Identical(Variant(uint64_t(18000000000000000000ull))));
  EXPECT_TRUE(ReadVariantText("null").IsNull());
  EXPECT_TRUE(ReadVariantText("false").Identical(Variant(false)));
  // The offset is taken into account: 16:07 at +02:00 is 14:07 UTC, the time expected below. The
  // comparison allows 1e-9 days, under a tenth of a millisecond, for rounding in the date's
  // double.
  Variant date = ReadVariantText("{\"type\":\"date\",\"value\":\"2024-03-05T16:07:09.120+02:00\"}");
  EXPECT_EQ(date.Type(), varDate);
  EXPECT_NEAR(date.RawDouble(), EncodeDateTime(2024, 3, 5, 14, 7, 9, 120), 1e-9);
  // Without the wrapper nothing marks the text as a date, so it stays a string. This is the price
  // of writing with soSimpleVariant.
  EXPECT_TRUE(ReadVariantText("\"2024-03-05T14:07:09.120Z\"").IsString());
  Variant ints = ReadVariantText("{\"kind\":\"array\",\"type\":\"int\",\"value\":\"010000000200000003000000\"}");
  ASSERT_EQ(ints.Type(), varArray | varInteger);
  ASSERT_EQ(ints.ArrayCount(), 3);
  EXPECT_EQ(ints.ArrayGet(2).RawInt(), 3);
  // A wrapper without a type is accepted, and its two texts give a string array. A bare array of
  // mixed scalars, below, gives an array of variants.
  Variant texts = ReadVariantText("{\"kind\":\"array\",\"value\":[\"a\",\"b\"]}");
  ASSERT_EQ(texts.Type(), varArray | varOleStr);
  EXPECT_EQ(texts.ArrayGet(1).RawString(), "b");
  Variant plain = ReadVariantText("[1,\"x\",true]");
  ASSERT_EQ(plain.Type(), varArray | varVariant);
  EXPECT_TRUE(plain.ArrayGet(0).Identical(Variant(int64_t(1))));
  // An array that contains an object has no variant form, so its JSON text is returned as a
  // string. The same holds for an object that is no wrapper, and the text is written anew in
  // compact form: the space in [1, 2] is gone.
  EXPECT_TRUE(ReadVariantText("[{\"a\":1},2]").Identical(Variant("[{\"a\":1},2]")));
  EXPECT_TRUE(ReadVariantText("{\"a\":[1, 2]}").Identical(Variant("{\"a\":[1,2]}")));
  EXPECT_TRUE(ReadVariantText("{\"type\":\"small\",\"value\":\"12\"}").Identical(Variant::FromSmallint(12)));
  EXPECT_TRUE(ReadVariantText("{\"type\":\"bool\",\"value\":\"True\"}").Identical(Variant(true)));
  EXPECT_TRUE(ReadVariantText("{\"type\":\"date\",\"value\":\"no date\"}").IsEmpty());  // left unchanged
  EXPECT_TRUE(ReadVariantText("{\"type\":\"int\",\"value\":{}}").IsEmpty());
  // An unknown type name raises an error, unlike a value that doesn't fit a known type, which just
  // leaves the variant empty.
  EXPECT_THROW(ReadVariantText("{\"type\":\"decimal\",\"value\":\"1\"}"), EMalformedInput);
  EXPECT_THROW(ReadVariantText("{\"kind\":\"array\",\"type\":\"nope\",\"value\":\"\"}"), EMalformedInput);
}

TEST(JSONForm, UnsupportedVariantsFailAndLeaveTheDocument) {
  TJSONSerializationContext ctx(kRead);
  ctx.WriteElement(nullptr, "a", int32_t(1), saValue);
  try {
    // The failed element must leave no trace: the final text below has neither its key nor a stray
    // comma between "a" and "obj".
    ctx.WriteElement(nullptr, "e", Variant::FromError(5), saValue);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Serialization: Unsupported variant type");
  }
  TRef<TParameter> p = MakeRef<TParameter>("n", Variant(), "");
  Variant nested = Variant::CreateArray(varVariant, 0, 0);
  // An interface is accepted as the value of an element, where it is written as its object, but
  // not as an item inside a variant array.
  nested.ArrayPut(0, p->AsVariant());
  try {
    ctx.WriteElement(nullptr, "n", nested, saValue);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Serialization: Unsupported nested variant IUnknown type");
  }
  // An interface at the top of an element is its object.
  ctx.WriteElement(nullptr, "obj", p->AsVariant(), saValue);
  TStringStream out;
  ctx.Write(out, nullptr);
  EXPECT_EQ(out.DataString(), "{\"a\":1,\"obj\":{\"name\":\"n\",\"value\":null,\"kind\":\"\"}}");
}

TEST(JSONForm, MembersKeepOrderAndDuplicateKeysAreRead) {
  TParameter p;
  StringToObject("{\"kind\":\"k\",\"name\":\"first\",\"name\":\"second\"}", &p, kRead);
  // Both pairs are applied in text order, so the later one wins. The order of the keys need not
  // match the order in which the properties are published.
  EXPECT_EQ(p.fName, "second");
  EXPECT_EQ(p.fKind, "k");
  TJSONSerializationContext ctx(kRead);
  TStringStream in("{\"b\":1,\"a\":2,\"b\":3}");
  ctx.Read(in, nullptr);
  TSerializationChildElementInfo info;
  std::string keys;
  // GetChildElementInfo returns null past the last pair, which ends the loop. Duplicate keys count
  // as pairs of their own, so the walk sees b, a, b.
  for (int32_t i = 0; ctx.GetChildElementInfo(nullptr, i, info); ++i) keys += info.Name;
  EXPECT_EQ(keys, "bab");
}

TEST(JSONForm, MalformedTextRaisesAndLeavesTheObjectAlone) {
  // Positions count bytes from zero. The truncated text is 24 bytes long, so "byte 24" is its end,
  // and the trailing comma's error points at the brace in byte 14. A lone 5 is valid JSON but no
  // object, so it has a message without a position.
  struct Case {
    const char* text;
    const char* what;
  } cases[] = {
      {"{\"name\":\"new\",\"kind\":\"k\"", "byte 24"},  // truncated
      {"{\"name\":\"new\",}", "byte 14"},
      {"{name:1}", "byte 1"},
      {"{} trailing", "byte 3"},
      {"5", "no JSON object"},
      {"{\"name\":\"\xFF\"}", "byte 9"},
  };
  for (const auto& c : cases) {
    TParameter p("old", Variant(int32_t(1)), "kind");
    try {
      StringToObject(c.text, &p, kRead);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const Exception& e) {
      EXPECT_NE(e.Message().find("Serialization: Malformed JSON"), std::string::npos) << e.Message();
      EXPECT_NE(e.Message().find(c.what), std::string::npos) << e.Message();
    }
    // The first two texts hold a complete new name before the mistake, yet the object keeps its
    // old one: no property is set until the text has been read to its end.
    EXPECT_EQ(p.fName, "old");
    EXPECT_EQ(p.fKind, "kind");
  }
  // An empty text is an empty document.
  TParameter p("old", Variant(), "kind");
  // In contrast to a malformed text, an empty one counts as read, and the name that it doesn't
  // mention is reset to its default.
  StringToObject("  ", &p, kRead);
  EXPECT_EQ(p.fName, "");
}

TEST(JSONForm, NULCharactersAreRefusedWhereTheyStand) {
  using namespace std::string_literals;
  // The s suffix keeps the characters after the NUL. As plain C strings these texts would end
  // there and the reader would never see it.
  const std::pair<std::string, const char*> cases[] = {
      {"{\"name\":\"a\0b\"}"s, "byte 10"},  // inside a string
      {"{\"name\":\0}"s, "byte 8"},         // in place of a value
      {"{}\0{\"name\":\"x\"}"s, "byte 2"},  // after the document
  };
  for (const auto& [text, at] : cases) {
    TParameter p("old", Variant(), "kind");
    try {
      StringToObject(text, &p, kRead);
      ADD_FAILURE() << "no error at " << at;
    } catch (const Exception& e) {
      EXPECT_NE(e.Message().find(std::string(at) + ": a NUL character in the text"), std::string::npos) << e.Message();
    }
    EXPECT_EQ(p.fName, "old");
  }
}

TEST(JSONForm, NestingIsCapped) {
  TParameter p;
  // The root object takes one level itself. With the limit of 512, 512 brackets inside it make 513
  // levels and are refused, while the 511 of the second text make exactly 512 and pass.
  std::string deep = "{\"name\":" + std::string(kJSONMaxDepth, '[') + std::string(kJSONMaxDepth, ']') + "}";
  try {
    StringToObject(deep, &p, kRead);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find("nested deeper than 512"), std::string::npos) << e.Message();
  }
  std::string fits = "{\"name\":" + std::string(kJSONMaxDepth - 1, '[') + std::string(kJSONMaxDepth - 1, ']') + "}";
  EXPECT_NO_THROW(StringToObject(fits, &p, kRead));
}

TEST(JSONForm, BareListFromAFileStream) {
  const std::string path = (std::filesystem::temp_directory_path() / "ks-json-bare-list.json").string();
  TFileHelper::WriteAllTextEx(path, "[{\"name\":\"a\"},{\"name\":\"b\"}]");
  TParameters list;
  {
    // The inner block destroys the stream before the file is removed, since some systems refuse to
    // delete a file that is still open.
    TFileStream file(path, fmOpenRead);
    StreamToObject(file, &list, kRead);
  }
  std::filesystem::remove(path);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.fItems[1]->fName, "b");
  // A memory stream is wrapped only for a bare list: an object reads a top-level array as an error.
  TParameter p;
  EXPECT_THROW(StringToObject("[1]", &p, kRead), EMalformedInput);
}

TEST(JSONForm, ElementConversions) {
  TJSONSerializationContext ctx(kRead);
  // Each pair is addressed below by its position, 0 to 6, so adding or moving one shifts the
  // indexes of the reads that follow.
  TStringStream in("{\"i\":\"12\",\"u\":4294967297,\"b\":1,\"h\":\"0A1B\",\"c\":\"\\u00E9x\",\"bad\":\"0G\",\"d\":\"x\"}");
  ctx.Read(in, nullptr);
  int32_t i = 0;
  EXPECT_NE(ctx.ReadElement(nullptr, 0, i), nullptr);
  EXPECT_EQ(i, 12);
  uint32_t u = 0;
  ctx.ReadElement(nullptr, 1, u);
  // 4294967297 is 2^32 + 1, which leaves 1. Reading the same value into a signed 32-bit variable
  // raises an error instead of cutting it down.
  EXPECT_EQ(u, 1u);  // the low 32 bits
  EXPECT_THROW(ctx.ReadElement(nullptr, 1, i), EConvertError);
  bool b = true;
  ctx.ReadElement(nullptr, 2, b);
  EXPECT_TRUE(b);  // only true and false are Booleans: left unchanged
  std::string bytes;
  ctx.ReadBufferElement(nullptr, 3, bytes);
  EXPECT_EQ(bytes, std::string("\x0A\x1B", 2));
  char16_t wc = 0;
  ctx.ReadElement(nullptr, 4, wc);
  // A text longer than one character gives its first one.
  EXPECT_EQ(wc, u'\u00E9');
  EXPECT_THROW(ctx.ReadBufferElement(nullptr, 5, bytes), EConvertError);
  TDateTime d = 1;
  ctx.ReadDateTimeElement(nullptr, 6, d);
  // A text that is no date sets the empty date and replaces the initial 1. A variant wrapper of
  // type date behaves differently and leaves its target alone.
  EXPECT_EQ(d, kEmptyDate);
  EXPECT_EQ(ctx.ReadElement(nullptr, 7, i), nullptr);
  int32_t count = -1;
  EXPECT_NE(ctx.ReadListBegin(nullptr, "i", count), nullptr);
  // The key exists but its value is a text, so the element is returned with zero items. Null is
  // returned only when the key isn't found, as in the next check.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ctx.ReadListBegin(nullptr, "I", count), nullptr);  // list keys match exactly
}

TEST(JSONForm, SafeNodeChildren) {
  TJSONSerializationContext ctx(kRead);
  TStringStream in("{\"a\":1,\"list\":[5,6],\"o\":{\"x\":\"y\"}}");
  ctx.Read(in, nullptr);
  TSerializationChildElementInfo info;
  TSerializationElement a = ctx.GetSafeNodeChild(nullptr, 0);  // the root object's first pair
  ASSERT_NE(a, nullptr);
  ctx.GetElementInfo(a, info);
  EXPECT_EQ(info.Name, "a");
  // For a pair, asking for the child or for the child's value yields the same handle.
  EXPECT_EQ(ctx.GetSafeNodeChildValue(nullptr, 0), a);
  TSerializationElement o = ctx.GetSafeNodeChild(nullptr, 2);
  ASSERT_NE(o, nullptr);
  TSerializationElement x = ctx.GetSafeNodeChild(o, 0);
  ASSERT_NE(x, nullptr);
  std::string text;
  // Reads by position inside the nested object, with its handle as the parent in place of null for
  // the root.
  ctx.ReadStringElement(o, 0, text);
  EXPECT_EQ(text, "y");
  EXPECT_EQ(ctx.GetSafeNodeChild(nullptr, 3), nullptr);   // past the last pair
  EXPECT_EQ(ctx.GetSafeNodeChild(nullptr, -1), nullptr);
  EXPECT_EQ(ctx.GetSafeNodeChild(o, 1), nullptr);
  TSerializationElement list = ctx.GetSafeNodeChild(nullptr, 1);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(ctx.GetSafeNodeChild(list, 0), nullptr);  // an array has items, no pairs
  EXPECT_EQ(ctx.GetSafeNodeChildValue(a, 0), nullptr);  // a number has neither
}

// The text streams out as the elements come; operations that reach back into what was written
// (a write into a container the walk has moved past, a delete of an earlier member, questions
// about a value, reads) get the document as it stands, and the elements handed out before keep
// naming their places. Each case writes the same document in both text forms.
TEST(JSONForm, WritesThatReachBackGiveTheDocumentAsWritten) {
  struct TCase {
    const char* What;
    std::function<void(TJSONSerializationContext&)> Write;
    const char* Compact;
    const char* Pretty;
  };
  const TCase cases[] = {
      {"a write into a block after a member beside it",
       [](TJSONSerializationContext& c) {
         // Handles are kept while the writing moves on to other members. After "b" has been
         // written, "y" must still land in "a", the text "s" in the first list item, and a second,
         // empty item must follow that one.
         TSerializationElement a = c.WriteBlockBegin(nullptr, "a", 0, saClass);
         c.WriteElement(a, "x", int32_t(1), saValue);
         TSerializationElement list = c.WriteListBegin(nullptr, "l", 0, saList);
         TSerializationElement item = c.WriteListElementBegin(list, "l", 0, saCollectionItem);
         c.WriteElement(nullptr, "b", true, saValue);
         c.WriteElement(a, "y", int32_t(2), saValue);
         c.WriteStringElement(item, "s", "t", saValue);
         c.WriteListElementBegin(list, "l", 1, saCollectionItem);
       },
       R"({"a":{"x":1,"y":2},"l":[{"s":"t"},{}],"b":true})",
       "{\n    \"a\": {\n        \"x\": 1,\n        \"y\": 2\n    },\n    \"l\": [\n        {\n            \"s\": \"t\"\n"
       "        },\n        {\n        }\n    ],\n    \"b\": true\n}"},
      {"deletes: the member just written, an earlier one, the last of two, one that is not there",
       [](TJSONSerializationContext& c) {
         // Two members share the key "d". The last four calls remove the block just written, then
         // one in the middle, then the second "d" only, and the missing key changes nothing. What
         // remains is d = 1, followed by z.
         c.WriteElement(nullptr, "d", int32_t(1), saValue);
         TSerializationElement e = c.WriteBlockBegin(nullptr, "e", 0, saClass);
         c.WriteElement(e, "in", int32_t(0), saValue);
         c.WriteElement(nullptr, "d", int32_t(2), saValue);
         c.WriteBlockBegin(nullptr, "gone", 0, saClass);
         c.DeleteBlock(nullptr, "gone");
         c.DeleteBlock(nullptr, "e");
         c.DeleteBlock(nullptr, "d");
         c.DeleteBlock(nullptr, "none");
         c.WriteElement(nullptr, "z", int32_t(3), saValue);
       },
       R"({"d":1,"z":3})", "{\n    \"d\": 1,\n    \"z\": 3\n}"},
      {"questions about values and reads while writing",
       [](TJSONSerializationContext& c) {
         TSerializationElement v = c.WriteElement(nullptr, "v", int32_t(5), saValue);
         Variant array = Variant::CreateArray(varVariant, 0, 0);
         array.ArrayPut(0, Variant(int32_t(7)));
         TSerializationElement w = c.WriteElement(nullptr, "w", array, saValue);
         // Empty means without children, not without a value: the 5 counts as empty, while the
         // array's wrapper with its three pairs doesn't.
         EXPECT_TRUE(c.IsElementEmpty(v));
         EXPECT_FALSE(c.IsElementEmpty(w));
         TSerializationChildElementInfo info;
         // A fatal assertion leaves only this lambda, so the comparison of the texts still runs
         // afterwards.
         ASSERT_NE(c.GetChildElementInfo(nullptr, 1, info), nullptr);
         EXPECT_EQ(info.Name, "w");
         EXPECT_EQ(info.Count, 3);  // the wrapper: kind, type and value
         int32_t i = 0;
         c.ReadElement(nullptr, 0, i);
         EXPECT_EQ(i, 5);
         c.WriteElement(nullptr, "after", int32_t(6), saValue);
       },
       R"({"v":5,"w":{"kind":"array","type":"variant","value":[7]},"after":6})",
       "{\n    \"v\": 5,\n    \"w\": {\n        \"kind\": \"array\",\n        \"type\": \"variant\",\n        \"value\": [\n"
       "            7\n        ]\n    },\n    \"after\": 6\n}"},
      {"a failed value inside a nested block leaves the block as it was",
       [](TJSONSerializationContext& c) {
         TSerializationElement b = c.WriteBlockBegin(nullptr, "b", 0, saClass);
         c.WriteElement(b, "ok", int32_t(1), saValue);
         Variant bad = Variant::CreateArray(varVariant, 0, 1);
         // The first item is valid on purpose. By the time the second fails, the key, the wrapper
         // and the 1 may already be written, and all of it has to be taken back without closing
         // block "b", which gets another member next.
         bad.ArrayPut(0, Variant(int32_t(1)));
         bad.ArrayPut(1, Variant::FromError(2));
         EXPECT_THROW(c.WriteElement(b, "bad", bad, saValue), Exception);
         c.WriteElement(b, "next", int32_t(2), saValue);
       },
       R"({"b":{"ok":1,"next":2}})", "{\n    \"b\": {\n        \"ok\": 1,\n        \"next\": 2\n    }\n}"},
  };
  for (const TCase& c : cases) {
    for (const bool pretty : {false, true}) {
      TJSONSerializationContext ctx(pretty ? soJSON | soPrettyJSON : soJSON);
      c.Write(ctx);
      TStringStream out;
      ctx.Write(out, nullptr);
      EXPECT_EQ(out.DataString(), pretty ? c.Pretty : c.Compact) << c.What << (pretty ? " (pretty)" : "");
      // Written again, the document is the same.
      TStringStream again;
      ctx.Write(again, nullptr);
      EXPECT_EQ(again.DataString(), out.DataString()) << c.What;
    }
  }
}

// Scalars written into the innermost container go straight into the text; once the document is a
// tree they go through the general path. Both give the same bytes: keys and strings of every
// length around the copy's piece sizes with a character that needs an escape at the start, the
// middle and the end, items of a list, and integers at the edges of their digit counts.
TEST(JSONForm, ScalarsWrittenAtOnceEqualTheGeneralPath) {
  // 41 lengths, 8 special texts and 3 positions make 984 strings. Some are equal, for example the
  // three for an empty special text, so the document contains duplicate keys and can only be
  // checked by position.
  std::vector<std::string> texts;
  const char* specials[] = {"", "\"", "\\", "\n", "\x1F", "\x7F", "\xC3\xA9", " "};
  for (size_t length = 0; length <= 40; ++length) {
    for (const char* special : specials) {
      for (size_t at : {size_t(0), length / 2, length}) {
        std::string s(length, 'k');
        s.insert(std::min(at, s.size()), special);
        texts.push_back(s);
      }
    }
  }
  std::vector<int64_t> signedValues = {0, -1, INT64_MIN, INT64_MAX, INT32_MIN, INT32_MAX};
  std::vector<uint64_t> unsignedValues = {UINT64_MAX, UINT32_MAX};
  // Each power of ten is taken with its neighbours, such as 99, 100 and 101, since the number of
  // digits changes there. The last step makes p 10^19, which still fits in 64 unsigned bits, so
  // the loop ends without wrapping around. The largest v, 10^18 + 1, also fits a signed integer.
  for (uint64_t p = 1; p <= 1000000000000000000ull; p *= 10) {
    for (uint64_t v : {p - 1, p, p + 1}) {
      unsignedValues.push_back(v);
      signedValues.push_back(static_cast<int64_t>(v));
      signedValues.push_back(-static_cast<int64_t>(v));
    }
  }
  // Both contexts run the same calls, so a difference in the texts can only come from the path
  // taken. The order matters to the reading part below: texts first, then the signed and the
  // unsigned numbers.
  auto write = [&](TJSONSerializationContext& c) {
    for (const std::string& s : texts) c.WriteStringElement(nullptr, s, s, saValue);
    for (int64_t v : signedValues) {
      c.WriteElement(nullptr, "i64", v, saValue);
      // Values in the 32-bit range are written a second time through the other overload, so they
      // take up two positions in the document.
      if (v >= INT32_MIN && v <= INT32_MAX) c.WriteElement(nullptr, "i32", static_cast<int32_t>(v), saValue);
    }
    for (uint64_t v : unsignedValues) {
      c.WriteElement(nullptr, "u64", v, saValue);
      if (v <= UINT32_MAX) c.WriteElement(nullptr, "u32", static_cast<uint32_t>(v), saValue);
    }
    c.WriteElement(nullptr, "t", true, saValue);
    c.WriteElement(nullptr, "f", false, saValue);
    c.WriteElement(nullptr, "d", 0.75, saValue);
    c.WriteDateTimeElement(nullptr, "dt", 45000.5, saValue);
    TSerializationElement list = c.WriteListBegin(nullptr, "list", 0, saList);
    for (const std::string& s : texts) c.WriteStringElement(list, "ignored", s, saValue);
    c.WriteElement(list, "ignored", int32_t(-7), saValue);
  };
  TJSONSerializationContext streamed(soJSON);
  write(streamed);
  TJSONSerializationContext tree(soJSON);
  // A question about a value builds the tree; the value is taken out again.
  ASSERT_TRUE(tree.IsElementEmpty(tree.WriteElement(nullptr, "x", int32_t(0), saValue)));
  // Without this the tree's document would have one member more than the streamed one.
  tree.DeleteBlock(nullptr, "x");
  write(tree);
  TStringStream a, b;
  streamed.Write(a, nullptr);
  tree.Write(b, nullptr);
  ASSERT_EQ(a.DataString(), b.DataString());

  // And the text reads back as what was written.
  TJSONSerializationContext back(kRead);
  back.Read(a, nullptr);
  TSerializationChildElementInfo info;
  std::string value;
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_NE(back.GetChildElementInfo(nullptr, static_cast<int32_t>(i), info), nullptr);
    EXPECT_EQ(info.Name, texts[i]);
    back.ReadStringElement(nullptr, static_cast<int32_t>(i), value);
    EXPECT_EQ(value, texts[i]);
  }
  // The numbers start right behind the texts. Each value that was also written as 32 bits has a
  // second pair, and the extra ++index steps over it. Both conditions must stay the same as in the
  // write lambda.
  int32_t index = static_cast<int32_t>(texts.size());
  for (int64_t v : signedValues) {
    int64_t got = 0;
    back.ReadElement(nullptr, index++, got);
    EXPECT_EQ(got, v);
    if (v >= INT32_MIN && v <= INT32_MAX) ++index;
  }
  for (uint64_t v : unsignedValues) {
    uint64_t got = 0;
    back.ReadElement(nullptr, index++, got);
    EXPECT_EQ(got, v);
    if (v <= UINT32_MAX) ++index;
  }
}

namespace {
// The significant digits (no trailing zeros) and the decimal exponent of a number text, fixed or
// with an exponent ("E" or "e").
std::string DigitsOf(std::string_view text, int& exp) {
  // The same normal form as the digitsOf lambda above, for texts with either case of the exponent
  // letter: to_chars writes a small e, the serializer a capital one. The sign is dropped and
  // checked by the caller.
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  const size_t e = text.find_first_of("Ee");
  const std::string_view mantissa = text.substr(0, e);
  const size_t dot = mantissa.find('.');
  exp = static_cast<int>(dot == std::string_view::npos ? mantissa.size() : dot) - 1;
  if (e != std::string_view::npos) exp = std::stoi(std::string(text.substr(e + 1)));
  std::string all;
  for (char c : mantissa)
    if (c != '.') all += c;
  size_t first = 0;
  while (first + 1 < all.size() && all[first] == '0') ++first;
  // Only a fixed text needs the correction. "0.00125" has three leading zeros, so 0 becomes -3.
  // With a written exponent the value is already that of the first digit.
  if (e == std::string_view::npos) exp -= static_cast<int>(first);
  size_t last = all.size();
  while (last > first + 1 && all[last - 1] == '0') --last;
  return all.substr(first, last - first);
}

// The digits of the number texts as a rule: the 15-digit rounding when it reads back as the same
// double, else the shortest digits that do.
std::string RuleDigits(double v, int& exp) {
  char text[64];
  // 14 digits after the point plus the one before it make 15.
  char* end = std::to_chars(text, text + sizeof text, v, std::chars_format::scientific, 14).ptr;
  double back = 0;
  std::from_chars(text, end, back, std::chars_format::scientific);
  // For 1/3 the 15 digits read back as another double, so the shortest form with 16 digits is
  // used. For DBL_MAX the 15 digits round up to 1.79769313486232e308, beyond the range of a
  // double, so reading them can't return v and the shortest form is taken as well.
  if (back != v) end = std::to_chars(text, text + sizeof text, v, std::chars_format::scientific).ptr;
  return DigitsOf({text, static_cast<size_t>(end - text)}, exp);
}
}  // namespace

// The number texts keep the rule's digits for every kind of double: random bit patterns, the
// subnormal range and its border, powers of two and ten and their neighbours, decimals of 15 to
// 17 digits and their neighbours, amounts with few decimals, the largest values.
TEST(JSONForm, FloatDigitsFollowTheRuleForEdgeAndRandomDoubles) {
  std::mt19937_64 random(7);
  std::vector<double> values;
  // Adds the value and the next double on either side. At the ends of the range a neighbour can be
  // zero or infinity, and the checking loop skips both.
  auto withNeighbours = [&](double v) {
    values.push_back(v);
    values.push_back(std::nextafter(v, 0.0));
    values.push_back(std::nextafter(v, HUGE_VAL));
  };
  for (int i = 0; i < 100000; ++i) {
    const uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
  }
  for (int i = 0; i < 3000; ++i) {
    // Keeping only the lower 52 bits clears the sign and the exponent field, which is what makes a
    // double subnormal.
    const uint64_t bits = random() & ((uint64_t(1) << 52) - 1);  // subnormal
    double d;
    std::memcpy(&d, &bits, sizeof d);
    values.push_back(d);
    // Multiples of 2^-1074, the smallest positive double: the 3000 lowest values, which have very
    // few significant bits.
    values.push_back(std::ldexp(static_cast<double>(i + 1), -1074));
  }
  // The lower neighbour of DBL_MIN is the largest subnormal, so both sides of the border are
  // covered.
  withNeighbours(DBL_MIN);
  withNeighbours(DBL_MAX);
  // At a power of two the doubles below lie half as far apart as those above, so the range of
  // texts that read back as the value is lopsided.
  for (int e = -1074; e <= 1023; ++e) withNeighbours(std::ldexp(1.0, e));
  // 1e-323 is the lowest power of ten that doesn't round to zero as a double, and 1e308 the
  // highest that is finite.
  for (int e = -323; e <= 308; ++e) {
    char power[16];
    std::snprintf(power, sizeof power, "1e%d", e);
    withNeighbours(std::strtod(power, nullptr));
  }
  for (int digits = 15; digits <= 17; ++digits) {
    for (int i = 0; i < 3000; ++i) {
      // The first digit is 1 to 9, so the text really has the wanted number of significant digits.
      // The exponent runs from -300 to 299 and stays clear of overflow.
      std::string text = std::to_string(1 + random() % 9) + ".";
      for (int k = 1; k < digits; ++k) text += static_cast<char>('0' + random() % 10);
      text += 'e';
      text += std::to_string(static_cast<int>(random() % 600) - 300);
      withNeighbours(std::strtod(text.c_str(), nullptr));
    }
  }
  for (int i = 0; i < 20000; ++i) {
    values.push_back(static_cast<double>(i) / 100);
    values.push_back(i * 0.25 + 0.5);
    values.push_back(static_cast<double>(random() % 100000000) / 1000);
  }
  for (double v : values) {
    if (v == 0 || !std::isfinite(v)) continue;
    for (double signed_ : {v, -v}) {
      int wantExp = 0, gotExp = 0;
      // The expected digits come from the absolute value, so both signs share them, and the sign
      // has its own check below. The assertions are fatal, because a broken rule would otherwise
      // report a failure for hundreds of thousands of values.
      const std::string want = RuleDigits(std::fabs(signed_), wantExp);
      const std::string text = SerializationFloatToStr(signed_);
      ASSERT_EQ(DigitsOf(text, gotExp), want) << text;
      ASSERT_EQ(gotExp, wantExp) << text;
      ASSERT_EQ(text[0] == '-', signed_ < 0) << text;
    }
  }
}

// A delete takes the last member of that key. The text of a container just written is cut off
// only while nothing was written after it; otherwise the tree finds the member.
TEST(JSONForm, DeleteTakesTheLastMemberOfTheKey) {
  struct TCase {
    const char* What;
    std::function<void(TJSONSerializationContext&)> Write;
    const char* Compact;
  };
  // The cases differ in what stands behind the deleted member. In the first it is the scalar "b"
  // that goes, although a block of the same key was written earlier. In the third the parent block
  // stays open after its inner block is taken back and accepts "y". In the last, each call removes
  // one of two equal blocks.
  const TCase cases[] = {
      {"a scalar of the same key after the block",
       [](TJSONSerializationContext& c) {
         TSerializationElement b = c.WriteBlockBegin(nullptr, "b", 0, saClass);
         c.WriteElement(b, "x", int32_t(1), saValue);
         c.WriteElement(nullptr, "b", int32_t(2), saValue);
         c.DeleteBlock(nullptr, "b");
       },
       R"({"b":{"x":1}})"},
      {"a scalar of another key after the block",
       [](TJSONSerializationContext& c) {
         c.WriteBlockBegin(nullptr, "b", 0, saClass);
         c.WriteElement(nullptr, "s", int32_t(2), saValue);
         c.DeleteBlock(nullptr, "b");
       },
       R"({"s":2})"},
      {"a nested block taken back, then its parent written on",
       [](TJSONSerializationContext& c) {
         TSerializationElement b = c.WriteBlockBegin(nullptr, "b", 0, saClass);
         c.WriteBlockBegin(b, "inner", 0, saClass);
         c.DeleteBlock(b, "inner");
         c.WriteElement(b, "y", int32_t(3), saValue);
         c.WriteBlockBegin(nullptr, "gone", 0, saClass);
         c.DeleteBlock(nullptr, "gone");
       },
       R"({"b":{"y":3}})"},
      {"the block taken back twice",
       [](TJSONSerializationContext& c) {
         c.WriteBlockBegin(nullptr, "b", 0, saClass);
         c.WriteBlockBegin(nullptr, "b", 0, saClass);
         c.DeleteBlock(nullptr, "b");
         c.DeleteBlock(nullptr, "b");
         c.WriteElement(nullptr, "z", true, saValue);
       },
       R"({"z":true})"},
  };
  for (const TCase& c : cases) {
    TJSONSerializationContext ctx(soJSON);
    c.Write(ctx);
    TStringStream out;
    ctx.Write(out, nullptr);
    EXPECT_EQ(out.DataString(), c.Compact) << c.What;
  }
}

// A thread's contexts take the documents its earlier contexts gave back: whatever the earlier one
// left behind (a refused text, a read given up half way, a large document, two alive at once),
// the next one writes and reads as a context on a thread that never had one.
TEST(JSONForm, AContextAfterAnyEarlierOneWorksAsTheFirstOfItsThread) {
  TNested nested;
  nested.fText = "t\u00e9xt \"quoted\"";
  nested.fNumber = 2.5;
  nested.fParam->fName = "p";
  nested.fParam->fValue = Variant(int32_t(7));
  for (int i = 0; i < 3; ++i)
    nested.fList->fItems.push_back(MakeRef<TParameter>("n" + std::to_string(i), Variant(i * 1.5), "k"));
  TServerMessage message;
  Message(message);

  // What every check does: writes in both layouts and reads the compact text back.
  const auto results = [&] {
    std::vector<std::string> out;
    for (TSerializationOptions options : {kWrite, static_cast<TSerializationOptions>(kWrite | soPrettyJSON)}) {
      out.push_back(ObjectToString(&nested, options));
      out.push_back(ObjectToString(&message, options));
    }
    TNested read;
    StringToObject(out[0], &read, kRead);
    out.push_back(ObjectToString(&read, kWrite));
    out.push_back(VariantText(Variant(std::string("a\tb"))));
    {
      // Beside one alive: the thread's other document, if it has one.
      TJSONSerializationContext alive(kRead);
      out.push_back(VariantText(Variant(int32_t(-3))));
    }
    return out;
  };
  std::vector<std::string> first;
  // Runs on a new thread, so these reference texts come from contexts that had no predecessor
  // there. The main thread may already have run other tests.
  std::thread([&] { first = results(); }).join();
  ASSERT_EQ(first.size(), 7u);
  // The round trip must reproduce the text, even though the list's doubles come back as strings:
  // the string "1.5" is written with the same quotes as the double 1.5.
  EXPECT_EQ(first[4], first[0]);

  const std::string compact = first[0];
  const std::function<void()> leftovers[] = {
      [&] {
        TNested p;
        // Half of the compact text stops in the middle of the document, so the read fails while
        // containers are still open.
        EXPECT_THROW(StringToObject(compact.substr(0, compact.size() / 2), &p, kRead), Exception);
      },
      [&] {
        // A pulled read that stops after its first member.
        TJSONSerializationContext ctx(kRead);
        TStringStream in(compact);
        ctx.ReadForWalk(in, nullptr);
        std::string text;
        EXPECT_NE(ctx.ReadStringElement(nullptr, 0, text), nullptr);
      },
      [&] {
        TNested large;
        for (int i = 0; i < 20000; ++i)
          large.fList->fItems.push_back(MakeRef<TParameter>(std::string(40, 'x'), Variant(i), ""));
        const std::string text = ObjectToString(&large, kWrite | soPrettyJSON);
        TNested back;
        StringToObject(text, &back, kRead);
        EXPECT_EQ(back.fList->fItems.size(), 20000u);
      },
      [&] {
        // Two at once, half written, gone in the order they came.
        auto a = std::make_unique<TJSONSerializationContext>(kWrite);
        auto b = std::make_unique<TJSONSerializationContext>(kWrite);
        a->WriteElement(nullptr, "a", Variant(int32_t(1)), saValue);
        b->WriteElement(nullptr, "b", Variant(std::string("two")), saValue);
        a.reset();
        b.reset();
      },
  };
  // All leftovers run one after the other on one thread, and the full set of results is compared
  // after each. Every round therefore also carries what the earlier rounds left behind, and a
  // thread per leftover would lose that.
  std::thread([&] {
    for (const auto& leave : leftovers) {
      leave();
      EXPECT_EQ(results(), first);
    }
  }).join();
}
