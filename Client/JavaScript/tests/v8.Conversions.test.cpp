// Values crossing both ways with a real runtime: numbers of every width, 64-bit integers as
// BigInt, currency, texts beyond ASCII, the date rules, no value, nested arrays, bytes and typed
// arrays, wrapped native objects.
#include <gmock/gmock.h>

#include "Common.Rtl.DateTime.h"
#include "Common.Utils.Variants.h"
#include "support/V8TestSupport.h"

using namespace kestrova;
using namespace kestrova::test;
using ::testing::HasSubstr;

namespace {

// How a script sees a value: its kind and content (texts also with their UTF-16 length).
constexpr char kDescribe[] = R"js((x) => {
  const item = (e) => e instanceof Date ? 'Date ' + e.getTime()
                    : typeof e === 'string' ? 'string ' + e + ' (' + e.length + ')'
                    : Array.isArray(e) ? '[' + e.map(item).join(',') + ']'
                    : typeof e + ' ' + String(e);
  if (x instanceof ArrayBuffer) return 'ArrayBuffer ' + Array.from(new Uint8Array(x)).join(',');
  if (ArrayBuffer.isView(x)) return x.constructor.name + ' ' + Array.from(x).join(',');
  return item(x);
})js";

// Eight bytes in UTF-8 but five UTF-16 units: h, é, a space and a surrogate pair. A length of 5
// seen by a script therefore shows that the text was decoded, not copied byte by byte.
const std::string kText = "h\xC3\xA9 \xF0\x9F\x98\x80";  // é and a character beyond the BMP

// Crosses as its underlying number, so a script's 1 becomes Green.
enum class TColour : uint8_t { Red, Green };

class V8Conversions : public TV8Test {
protected:
  // The function lives in the runtime that the base fixture sets up, so it is made after the
  // base's SetUp and dropped before its TearDown.
  void SetUp() override {
    TV8Test::SetUp();
    describe = Function(kDescribe);
  }
  void TearDown() override {
    describe = nullptr;
    TV8Test::TearDown();
  }
  // Callers mostly name T outright, because T selects the conversion under test. A plain literal
  // would be deduced as int or double and the narrower widths would go untested.
  template <class T>
  std::string Seen(const T& value) {
    return describe->Call<std::string, T>(nullptr, value);
  }
  TRef<Tv8Function> describe;
};

// A native object scripts can see, counting its destruction.
class TNote : public Tv8Object {
public:
  // Constructions minus destructions, for derived classes as well. Being static it carries over
  // between tests, so an object leaked by one test would upset the zero check in another.
  static inline int live = 0;
  std::string Text;
  explicit TNote(std::string text = {}) : Text(std::move(text)) { ++live; }
  ~TNote() override { --live; }
};

}  // namespace

TEST_F(V8Conversions, NativeValuesReachScriptsAsTheirKinds) {
  EXPECT_EQ(Seen<bool>(true), "boolean true");
  EXPECT_EQ(Seen<int8_t>(-5), "number -5");
  // Values above the signed range show that signedness is kept: read as signed, 250 would arrive
  // as -6 and 4000000000 as -294967296.
  EXPECT_EQ(Seen<uint8_t>(250), "number 250");
  EXPECT_EQ(Seen<int16_t>(-300), "number -300");
  EXPECT_EQ(Seen<uint16_t>(65000), "number 65000");
  EXPECT_EQ(Seen<int32_t>(-70000), "number -70000");
  EXPECT_EQ(Seen<uint32_t>(4000000000u), "number 4000000000");
  // 64-bit integers become BigInt because a script number is exact only up to 2^53.
  EXPECT_EQ(Seen<int64_t>(-(int64_t{1} << 62)), "bigint -4611686018427387904");
  EXPECT_EQ(Seen<uint64_t>(UINT64_MAX), "bigint 18446744073709551615");
  // 1.5 is exact in binary, so widening a float to a script number adds no stray digits; 0.1f
  // would show them.
  EXPECT_EQ(Seen<float>(1.5f), "number 1.5");
  EXPECT_EQ(Seen<double>(0.1), "number 0.1");
  EXPECT_EQ(Seen<std::string>(kText), "string " + kText + " (5)");
  EXPECT_EQ(Seen<std::u16string>(Utf8ToUtf16(kText)), "string " + kText + " (5)");
  EXPECT_EQ(Seen<const char*>("plain"), "string plain (5)");
  // Zero stands for no date and becomes Date 0, as does a value too far back to be a date. Other
  // values count days from 30 December 1899: 1970 begins at 25569, so 25570.5 is 1.5 days later,
  // or 129600000 ms.
  EXPECT_EQ(Seen<Tv8DateTime>(0), "Date 0");
  EXPECT_EQ(Seen<Tv8DateTime>(-700000), "Date 0");
  EXPECT_EQ(Seen<Tv8DateTime>(25570.5), "Date 129600000");
  // Vectors of numbers become typed arrays, while booleans and texts become ordinary arrays.
  // TBytes arrives as a bare ArrayBuffer, without a view.
  EXPECT_EQ(Seen<std::vector<int32_t>>({1, -2}), "Int32Array 1,-2");
  EXPECT_EQ(Seen<std::vector<bool>>({true, false}), "[boolean true,boolean false]");
  EXPECT_EQ(Seen<std::vector<std::string>>({"a", kText}), "[string a (1),string " + kText + " (5)]");
  EXPECT_EQ((Seen<std::array<double, 2>>({0.5, 2})), "Float64Array 0.5,2");
  EXPECT_EQ(Seen<TBytes>({1, 2, 255}), "ArrayBuffer 1,2,255");
  EXPECT_EQ(Seen<TRef<Tv8JsObject>>(nullptr), "undefined undefined");
}

TEST_F(V8Conversions, VariantsReachScriptsAsTheirKinds) {
  // Empty, null and a script variant holding no object all arrive as undefined, never as null.
  // Currency is held in ten-thousandths, so 15000 is 1.5.
  const std::pair<Variant, std::string> cases[] = {
      {Variant(), "undefined undefined"},
      {Variant::Null(), "undefined undefined"},
      {Variant(true), "boolean true"},
      {Variant::FromSmallint(-3), "number -3"},
      {Variant::FromByte(200), "number 200"},
      {Variant(int32_t{7}), "number 7"},
      {Variant(int64_t{-9}), "bigint -9"},
      {Variant(uint64_t{9}), "bigint 9"},
      {Variant::FromSingle(0.25f), "number 0.25"},
      {Variant(2.5), "number 2.5"},
      {Variant::FromCurrency(TCurrency{15000}), "number 1.5"},
      {Variant::FromDate(0), "Date 0"},
      {Variant::FromDate(-700000), "Date 0"},
      {Variant::FromDate(25570.5), "Date 129600000"},
      {Variant(kText), "string " + kText + " (5)"},
      {Variant::FromString(kText, varOleStr), "string " + kText + " (5)"},
      {Variant::FromBytes(std::string("\x01\x02", 2)), "ArrayBuffer 1,2"},
      {Variant::FromScript(516, nullptr), "undefined undefined"},
  };
  for (const auto& [value, seen] : cases) EXPECT_EQ(Seen(value), seen) << seen;

  // The arguments are the lowest and highest index. Native index 1 becomes script index 0, with no
  // gap in front.
  Variant nested = Variant::CreateArray(varVariant, 1, 2);  // from its low bound up
  Variant inner = Variant::CreateArray(varVariant, 0, 1);
  inner.ArrayPut(0, Variant("x"));
  inner.ArrayPut(1, Variant(3.5));
  nested.ArrayPut(1, Variant(int32_t{1}));
  nested.ArrayPut(2, inner);
  EXPECT_EQ(Seen(nested), "[number 1,[string x (1),number 3.5]]");
  // A variant type without a script counterpart raises instead of quietly turning into undefined.
  EXPECT_THAT([&] { Seen(Variant::FromError(5)); },
              ::testing::ThrowsMessage<EAssertionFailed>(HasSubstr("Not supported variant type")));
}

TEST_F(V8Conversions, WideElementVariantArraysArriveWithAllTheirBytes) {
  Variant numbers = VarCreateVector(varInteger, 3);
  for (int32_t i = 0; i < 3; ++i) numbers.ArrayPut(i, Variant(int32_t{i + 1}));
  // The count is of bytes, not of elements: all three 4-byte numbers arrive.
  EXPECT_EQ(Seen(numbers), "ArrayBuffer 1,0,0,0,2,0,0,0,3,0,0,0");
  // Unlike a std::vector, a variant array of numbers arrives without its element type, so the
  // script has to choose the matching view itself.
  TRef<Tv8Function> asInts = Function("(b) => Array.from(new Int32Array(b)).join(',')");
  EXPECT_EQ((asInts->Call<std::string, Variant>(nullptr, numbers)), "1,2,3");
  Variant doubles = VarCreateVector(varDouble, 2);
  doubles.ArrayPut(0, Variant(1.5));
  doubles.ArrayPut(1, Variant(-2.0));
  TRef<Tv8Function> asDoubles = Function("(b) => Array.from(new Float64Array(b)).join(',')");
  EXPECT_EQ((asDoubles->Call<std::string, Variant>(nullptr, doubles)), "1.5,-2");
}

TEST_F(V8Conversions, ScriptValuesReachNativeCodeAsTheTypeAskedFor) {
  EXPECT_EQ(Eval<int8_t>("-5"), -5);
  EXPECT_EQ(Eval<uint8_t>("250"), 250);
  EXPECT_EQ(Eval<int16_t>("-300"), -300);
  EXPECT_EQ(Eval<uint16_t>("65000"), 65000);
  // Script values are converted by the language's own rules, not refused for having another type:
  // the text '12' gives 12, and any non-empty text is true.
  EXPECT_EQ(Eval<int32_t>("'12'"), 12);
  EXPECT_EQ(Eval<uint32_t>("4000000000"), 4000000000u);
  EXPECT_EQ(Eval<int64_t>("-(2n ** 62n)"), -(int64_t{1} << 62));
  EXPECT_EQ(Eval<uint64_t>("2n ** 64n - 1n"), UINT64_MAX);
  EXPECT_EQ(Eval<double>("0.1"), 0.1);
  EXPECT_EQ(Eval<bool>("'yes'"), true);
  EXPECT_EQ(Eval<TColour>("1"), TColour::Green);
  EXPECT_EQ(Eval<std::string>("'h\\u00e9 \\u{1F600}'"), kText);
  EXPECT_EQ(Eval<std::u16string>("'h\\u00e9 \\u{1F600}'"), Utf8ToUtf16(kText));
  // Date 0 comes back as the native zero, matching the way out. The price is that midnight UTC on
  // 1 January 1970 cannot be told from no date.
  EXPECT_EQ(Eval<Tv8DateTime>("new Date(0)").Value, 0);  // 1899-12-30, not 1970-01-01
  EXPECT_EQ(Eval<Tv8DateTime>("new Date(129600000)").Value, 25570.5);
  // Each element is converted separately: 2.9 is cut to 2, not rounded, and '3' is parsed.
  EXPECT_EQ(Eval<std::vector<int32_t>>("[1, 2.9, '3']"), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(Eval<std::vector<std::string>>("['a', 'h\\u00e9 \\u{1F600}']"), (std::vector<std::string>{"a", kText}));
  EXPECT_EQ(Eval<TBytes>("new Uint8Array([1, 2, 3]).buffer"), (TBytes{1, 2, 3}));
  // The bytes are taken in memory order, low byte first: 258 is 0x0102 and gives 2, 1.
  EXPECT_EQ(Eval<TBytes>("new Int16Array([1, 258])"), (TBytes{1, 0, 2, 1}));
  // A small Buffer is usually a window into a larger shared pool. Getting exactly two bytes shows
  // that the view's offset and length are respected, not the whole underlying buffer.
  EXPECT_EQ(Eval<TBytes>("Buffer.from('hi')"), (TBytes{'h', 'i'}));
}

TEST_F(V8Conversions, DatesBefore1900KeepTheirTimeOfDayBothWays) {
  // Before 30 December 1899 a date-time counts the days back and the time forward: -1.25 is the
  // 29th at 06:00, where milliseconds running straight on would make it the 28th at 18:00.
  const struct {
    // For negative values the fraction is added as time, not subtracted: -1.75 is day -1, the
    // 29th, plus 0.75 of a day, 18:00. In the same way 1 January 1800 minus 0.25 is 06:00 on that
    // very day, not 18:00 the day before.
    TDateTime Native;
    const char* Script;
  } cases[] = {
      {-1.25, "Date.UTC(1899, 11, 29, 6)"},
      {-1.75, "Date.UTC(1899, 11, 29, 18)"},
      {-1, "Date.UTC(1899, 11, 29)"},
      {EncodeDate(1800, 1, 1) - 0.25, "Date.UTC(1800, 0, 1, 6)"},
      {25570.5, "Date.UTC(1970, 0, 2, 12)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Script);
    EXPECT_EQ(Seen<Tv8DateTime>(c.Native), "Date " + Eval<std::string>("String(" + std::string(c.Script) + ")"));
    EXPECT_EQ(Eval<Tv8DateTime>("new Date(" + std::string(c.Script) + ")").Value, c.Native);
  }
  // Decoding into calendar fields checks the value independently of the table, where both
  // directions could share the same mistake.
  int year, month, day, hour, minute, second, msec;
  DecodeDateTime(Eval<Tv8DateTime>("new Date(Date.UTC(1800, 0, 1, 6, 30))").Value, year, month, day, hour, minute,
                 second, msec);
  EXPECT_EQ(std::vector<int>({year, month, day, hour, minute}), std::vector<int>({1800, 1, 1, 6, 30}));
}

TEST_F(V8Conversions, ScriptValuesReachVariantsAsTheirKinds) {
  // Numbers are typed by value: whole -42 gives varInteger, 1.5 varDouble. A BigInt is varInt64
  // while it fits; 2n ** 63n is one past the largest signed value and becomes varUInt64. Functions
  // and promises are objects too, yet get type numbers of their own rather than the 512 of a plain
  // object.
  const std::pair<const char*, uint16_t> types[] = {
      {"undefined", varEmpty}, {"null", varEmpty},       {"true", varBoolean},      {"-42", varInteger},
      {"1.5", varDouble},      {"12n", varInt64},        {"2n ** 63n", varUInt64},  {"'x'", varUString},
      {"new Date(5)", varDate}, {"({})", 512},            {"() => 1", 516},          {"Promise.resolve()", 514},
      {"[1]", varArray | varVariant},                    {"new Uint8Array(2).buffer", varArray | varByte},
      {"new Float64Array(2)", varArray | varDouble},      {"Buffer.from('ab')", varArray | varByte},
  };
  for (const auto& [code, type] : types) EXPECT_EQ(Eval<Variant>(code).Type(), type) << code;

  Variant nested = Eval<Variant>("[1, [2, 3], 'x']");
  ASSERT_TRUE(nested.IsArray());
  // Arrays made from script values start at index 0, and an inner array becomes a variant array
  // inside its element.
  EXPECT_EQ(nested.ArrayLowBound(), 0);
  EXPECT_EQ(nested.ArrayCount(), 3);
  EXPECT_EQ(nested.ArrayGet(0).RawInt(), 1);
  Variant inner = nested.ArrayGet(1);
  ASSERT_EQ(inner.Type(), varArray | varVariant);
  EXPECT_EQ(inner.ArrayGet(1).RawInt(), 3);
  EXPECT_EQ(nested.ArrayGet(2).RawString(), "x");
  EXPECT_EQ(Eval<Variant>("new Date(0)").RawDouble(), 0);
  EXPECT_EQ(Eval<Variant>("new Uint8Array([7, 8]).buffer").ArrayBytes(), std::string("\x07\x08", 2));
  Variant doubles = Eval<Variant>("new Float64Array([0.5, 4])");
  EXPECT_EQ(doubles.ArrayGet(1).RawDouble(), 4);
  EXPECT_EQ(Eval<Variant>("'h\\u00e9 \\u{1F600}'").RawString(), kText);
}

TEST_F(V8Conversions, AConversionThatFailsRaisesTheLibrarysText) {
  // An exception thrown by script code during the conversion surfaces as a native exception
  // carrying the script's message.
  EXPECT_THAT([&] { Eval<int32_t>("({ valueOf() { throw new Error('no number') } })"); },
              ::testing::ThrowsMessage<Exception>(HasSubstr("Error: no number")));
  EXPECT_THAT([&] { Eval<TRef<Tv8Function>>("42"); }, ::testing::ThrowsMessage<Exception>(HasSubstr("not a function")));
  // Only buffers and their views count as bytes; an ordinary array of numbers is not converted
  // element by element.
  EXPECT_THAT([&] { Eval<TBytes>("[1, 2]"); }, ::testing::ThrowsMessage<Exception>(HasSubstr("no ArrayBuffer")));
}

TEST_F(V8Conversions, AnArrayHoldingItselfOrNestedTooDeepIsRefusedNotFollowed) {
  // Levels count the innermost [1] as the first, so the loop wraps it levels - 1 times.
  const auto nestedArray = [](int levels) {
    return "(() => { let a = [1]; for (let i = 1; i < " + std::to_string(levels) + "; ++i) a = [a]; return a; })()";
  };
  const auto refused = ::testing::ThrowsMessage<Exception>(HasSubstr("nested more than 64 levels deep"));
  // An array containing itself has no bottom, so the depth limit is what ends the descent.
  EXPECT_THAT([&] { Eval<Variant>("(() => { const a = [1]; a.push(a); return a; })()"); }, refused);
  EXPECT_THAT([&] { Eval<Variant>(nestedArray(65)); }, refused);
  // The refusal leaves nothing behind: the deepest allowed array converts whole afterwards.
  Variant deepest = Eval<Variant>(nestedArray(64));
  // 63 steps down from the outermost of 64 arrays reach the innermost, whose only element is 1.
  for (int i = 1; i < 64; ++i) deepest = deepest.ArrayGet(0);
  EXPECT_EQ(deepest.ArrayGet(0).RawInt(), 1);
}

TEST_F(V8Conversions, ANativeObjectIsWrappedOnceAndComesBackItself) {
  // Deliberately not registered: only its ancestor TNote is.
  class TNotes : public TNote {};
  engine->AddClass<TNote>("Note");
  {
    TRef<TNote> note = MakeRef<TNote>("first");
    // Returning its argument unchanged, this function sends each value through both conversions in
    // a single call.
    TRef<Tv8Function> same = Function("(o) => o");
    TRef<TNote> back = same->Call<TRef<TNote>, TRef<TNote>>(nullptr, note);
    EXPECT_EQ(back.get(), note.get());
    EXPECT_NE(note->js_instance(), nullptr);
    EXPECT_EQ(note->js_class_template(), engine->GetClass("Note"));
    void* instance = note->js_instance();
    EXPECT_EQ((same->Call<TRef<TNote>, TRef<TNote>>(nullptr, note)).get(), note.get());
    // A second crossing must reuse the same script object; otherwise one native object would have
    // two identities in scripts.
    EXPECT_EQ(note->js_instance(), instance);  // wrapped once
    Variant asVariant = same->Call<Variant, TRef<TNote>>(nullptr, note);
    EXPECT_EQ(asVariant.Type(), varUnknown);
    EXPECT_EQ(TTypeHelper::VariantAsObject<TNote>(asVariant), note.get());
    EXPECT_EQ((same->Call<TRef<IInvokable>, TRef<TNote>>(nullptr, note)).get(), static_cast<IInvokable*>(note.get()));
    // A null reference survives the round trip: it goes out as undefined and comes back as null.
    EXPECT_EQ((same->Call<TRef<TNote>, TRef<TNote>>(nullptr, nullptr)), nullptr);
    // A subclass is found through its ancestor's registration.
    TRef<TNotes> derived = MakeRef<TNotes>();
    EXPECT_EQ((same->Call<TRef<TNote>, TRef<TNotes>>(nullptr, derived)).get(), derived.get());
  }
  // The script objects held the only references left: collecting them frees the natives.
  EXPECT_EQ(Eval<int32_t>("gc(); 0"), 0);
  EXPECT_EQ(TNote::live, 0);
}

// TNote is never registered with this test's engine, so there is no template to wrap it with. The
// message gives the C++ class name, not the script name "Note" that the previous test registers.
TEST_F(V8Conversions, AnUnpublishedNativeObjectCannotReachScripts) {
  TRef<TNote> note = MakeRef<TNote>();
  TRef<Tv8Function> same = Function("(o) => o");
  EXPECT_THAT([&] { (same->Call<void, TRef<TNote>>(nullptr, note)); },
              ::testing::ThrowsMessage<EAssertionFailed>(HasSubstr("TNote class is not published to javascript environment.")));
}
