// Values written into value records by type code: numbers, dates, texts, the variant form that
// reports what it found, and the handles given out for objects.
#include <gmock/gmock.h>

#include <cmath>
#include <cstring>

#include "RuntimeFixture.h"

using namespace ksjs::test;
using ::testing::HasSubstr;

namespace {

// Checks how the value of an evaluated script is written into a caller's eight bytes of storage
// under the type code its record asks for. Read runs the script through v8_eval_script and returns
// the failure text, empty on success; ReadAs builds on it for fixed-size values and copies them
// out of the storage. The tests of texts and handles keep the record as well, because its _v8Data
// holds what v8_value_clear_ex hands back. RuntimeTest makes a new isolate and context for each
// test, so handle counts do not carry over.
class JsRuntimeValues : public RuntimeTest {
protected:
  // Runs code and writes its value into a record of the code over eight bytes of storage.
  std::string Read(const std::string& code, int32_t typeCode, uint8_t (&storage)[8], v8_arg_record& r) {
    // The 0xAB filler exposes bytes that a call leaves unwritten: a bool read back as a full
    // uint64_t equals 1 only if the other seven bytes were cleared.
    std::memset(storage, 0xAB, sizeof storage);
    // Size -1 and null data are starting values, so a size of 0 or a pointer found later was put
    // there by the call.
    r = {typeCode, storage, -1, nullptr};
    v8_call_context cc = Call();
    v8_eval_script(&cc, nullptr, U(code).c_str(), &r);
    return Taken(cc._error);
  }
  template <class T>
  T ReadAs(const std::string& code, int32_t typeCode) {
    uint8_t storage[8];
    v8_arg_record r;
    EXPECT_EQ(Read(code, typeCode, storage, r), "") << code;
    T value;
    // The byte array need not be aligned for T, hence the copy. T may take at most eight bytes,
    // and r is dropped without a clear, so this suits values that own nothing.
    std::memcpy(&value, storage, sizeof value);
    return value;
  }
};

}  // namespace

TEST_F(JsRuntimeValues, NumbersAreWrittenInTheWidthOfTheirCode) {
  EXPECT_EQ(ReadAs<bool>("'non-empty'", V8_TYPE_BOOLEAN), true);
  EXPECT_EQ(ReadAs<bool>("0", V8_TYPE_BOOLEAN), false);
  EXPECT_EQ(ReadAs<int8_t>("-1", V8_TYPE_INT8), -1);
  // Integers wrap to the low bits of their width: 257 is 256 + 1 and leaves 1, while -32769 ends
  // in the 16 bits 0x7FFF, which is 32767.
  EXPECT_EQ(ReadAs<uint8_t>("257", V8_TYPE_UINT8), 1);
  EXPECT_EQ(ReadAs<int16_t>("-32769", V8_TYPE_INT16), 32767);
  EXPECT_EQ(ReadAs<uint16_t>("65537", V8_TYPE_UINT16), 1);
  EXPECT_EQ(ReadAs<int32_t>("2 ** 31", V8_TYPE_INT32), INT32_MIN);
  EXPECT_EQ(ReadAs<int32_t>("'12'", V8_TYPE_INT32), 12);
  EXPECT_EQ(ReadAs<uint32_t>("-1", V8_TYPE_UINT32), UINT32_MAX);
  EXPECT_EQ(ReadAs<int64_t>("2n ** 62n", V8_TYPE_INT64), int64_t{1} << 62);
  EXPECT_EQ(ReadAs<int64_t>("2 ** 40", V8_TYPE_INT64), int64_t{1} << 40);
  // This needs a BigInt, because a double cannot hold 2^64 - 1 exactly.
  EXPECT_EQ(ReadAs<uint64_t>("2n ** 64n - 1n", V8_TYPE_UINT64), UINT64_MAX);
  EXPECT_EQ(ReadAs<float>("1.5", V8_TYPE_FLOAT), 1.5f);
  EXPECT_EQ(ReadAs<double>("0.1", V8_TYPE_DOUBLE), 0.1);
  EXPECT_TRUE(std::isnan(ReadAs<double>("undefined", V8_TYPE_DOUBLE)));
}

TEST_F(JsRuntimeValues, DatesAreMillisecondsAndNoDateIsZero) {
  EXPECT_EQ(ReadAs<double>("new Date(Date.UTC(2024, 0, 2, 3, 4, 5, 6))", V8_TYPE_DATE), 1704164645006.0);
  EXPECT_EQ(ReadAs<double>("new Date(0)", V8_TYPE_DATE), 0.0);
  // An invalid date holds NaN in script; it is written as 0.0, the same value as the epoch in the
  // line above.
  EXPECT_EQ(ReadAs<double>("new Date('not a date')", V8_TYPE_DATE), 0.0);
  EXPECT_EQ(ReadAs<double>("null", V8_TYPE_DATE), 0.0);
}

TEST_F(JsRuntimeValues, TextsAreCopiesTheRecordHandsBack) {
  uint8_t storage[8];
  v8_arg_record r;
  ASSERT_EQ(Read("'h\\u00e9llo \\u{1F600}'", V8_TYPE_USTRING, storage, r), "");
  const char16_t* units;
  std::memcpy(&units, storage, sizeof units);
  // The size counts UTF-16 units, not characters: the emoji takes a surrogate pair, so this text
  // has 8 units.
  EXPECT_EQ(std::u16string(units, static_cast<size_t>(r._v8VSize)), U("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_EQ(units[r._v8VSize], 0);
  EXPECT_EQ(Field(r._v8Data), units);
  v8_value_clear_ex(iso, ctx, &r);
  EXPECT_EQ(Field(r._v8Data), nullptr);

  ASSERT_EQ(Read("'h\\u00e9llo'", V8_TYPE_STRING, storage, r), "");
  const char* bytes;
  std::memcpy(&bytes, storage, sizeof bytes);
  // Here the size counts UTF-8 bytes: 6 for five letters, since the accented one takes two.
  EXPECT_EQ(std::string(bytes, static_cast<size_t>(r._v8VSize)), "h\xC3\xA9llo");
  v8_value_clear_ex(iso, ctx, &r);

  ASSERT_EQ(Read("42", V8_TYPE_PWCHAR, storage, r), "");
  std::memcpy(&units, storage, sizeof units);
  EXPECT_EQ(A(units), "42");
  v8_value_clear_ex(iso, ctx, &r);

  // Neither value becomes the word "undefined" or "null". The text pointer is null and there is
  // nothing to hand back, so the loop needs no clear.
  for (const char* nothing : {"undefined", "null"}) {
    ASSERT_EQ(Read(nothing, V8_TYPE_PCHAR, storage, r), "");
    std::memcpy(&bytes, storage, sizeof bytes);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(r._v8VSize, 0);
    EXPECT_EQ(Field(r._v8Data), nullptr);
  }
}

TEST_F(JsRuntimeValues, AVariantReportsTheCodeItFound) {
  struct Case {
    const char* code;
    int32_t found;
  };
  // Numbers outside 32 bits, such as 2 ** 40, come back as doubles. A BigInt is INT64 while it
  // fits, and 2n ** 63n, one past INT64_MAX, becomes UINT64.
  const Case cases[] = {
      {"undefined", V8_TYPE_UNDEFINED}, {"null", V8_TYPE_UNDEFINED},  {"true", V8_TYPE_BOOLEAN},
      {"-42", V8_TYPE_INT32},           {"1.5", V8_TYPE_DOUBLE},      {"2 ** 40", V8_TYPE_DOUBLE},
      {"12n", V8_TYPE_INT64},           {"2n ** 63n", V8_TYPE_UINT64}, {"new Date(5)", V8_TYPE_DATE},
      {"'x'", V8_TYPE_USTRING},         {"({})", V8_TYPE_OBJECT},     {"[1, 2]", V8_TYPE_ARRAY},
      {"() => 1", V8_TYPE_FUNCTION},    {"(class A {})", V8_TYPE_FUNCTION}, {"Promise.resolve()", V8_TYPE_PROMISE},
      {"Symbol('s')", V8_TYPE_UNDEFINED},
  };
  for (const Case& c : cases) {
    uint8_t storage[8];
    v8_arg_record r;
    ASSERT_EQ(Read(c.code, V8_TYPE_VARIANT, storage, r), "") << c.code;
    EXPECT_EQ(r._v8VType, c.found) << c.code;
    v8_value_clear_ex(iso, ctx, &r);
  }
  EXPECT_EQ(v8_object_count(iso, ctx), 0);
  EXPECT_EQ(ReadAs<int32_t>("-42", V8_TYPE_VARIANT), -42);
  EXPECT_EQ(ReadAs<uint64_t>("true", V8_TYPE_VARIANT), 1u);  // the rest of the slot is zeroed
  EXPECT_EQ(ReadAs<double>("new Date(5)", V8_TYPE_VARIANT), 5.0);
  // The script itself can hold 2^64; only the eight-byte slot cannot, as the refusal below shows.
  EXPECT_EQ(Eval("2n ** 64n"), "18446744073709551616");
  uint8_t storage[8];
  v8_arg_record r;
  EXPECT_THAT(Read("2n ** 64n", V8_TYPE_VARIANT, storage, r), HasSubstr("does not fit 64 bits"));
}

TEST_F(JsRuntimeValues, HandlesAreCountedUntilHandedBack) {
  uint8_t storage[8];
  v8_arg_record r;
  ASSERT_EQ(Read("({answer: 42})", V8_TYPE_OBJECT, storage, r), "");
  v8_value handle;
  std::memcpy(&handle, storage, sizeof handle);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Field(r._v8Data), handle);
  EXPECT_EQ(v8_object_count(iso, ctx), 1);

  // The handle reads back as the object it holds.
  v8_arg_record again{V8_TYPE_VARIANT, storage, -1, nullptr};
  ASSERT_EQ(Taken(v8_value_get(iso, ctx, nullptr, handle, &again)), "");
  EXPECT_EQ(again._v8VType, V8_TYPE_OBJECT);
  // Reading the same object again counts a second handle, so each record has to be cleared for
  // itself.
  EXPECT_EQ(v8_object_count(iso, ctx), 2);
  v8_value_clear_ex(iso, ctx, &again);

  // Copied before the clear, so the copy still carries the handle after r has given it back.
  v8_arg_record copy = r;
  v8_value_clear_ex(iso, ctx, &r);
  EXPECT_EQ(v8_object_count(iso, ctx), 0);
  v8_value_clear_ex(iso, ctx, &copy);  // a second hand-back is ignored
  EXPECT_EQ(v8_object_count(iso, ctx), 0);

  for (const char* nothing : {"undefined", "null"}) {
    // Under a handle code, undefined and null succeed with a null handle, whereas the number 1
    // read as an object is refused.
    ASSERT_EQ(Read(nothing, V8_TYPE_FUNCTION, storage, r), "");
    EXPECT_EQ(Field(r._v8Data), nullptr);
  }
  ASSERT_EQ(Read("({})", V8_TYPE_OBJECT, storage, r), "");
  EXPECT_EQ(v8_object_count(iso, ctx), 1);  // freeing the context releases what is left
}

TEST_F(JsRuntimeValues, AValueOfAnotherKindIsRefused) {
  const std::pair<const char*, int32_t> cases[] = {
      {"({})", V8_TYPE_FUNCTION},      {"1", V8_TYPE_OBJECT},  {"({})", V8_TYPE_ARRAY},
      {"({})", V8_TYPE_PROMISE},       {"({})", V8_TYPE_MODULE_NAMESPACE},
      {"({})", V8_TYPE_PROMISE_RESOLVER},
  };
  for (const auto& [code, type] : cases) {
    uint8_t storage[8];
    v8_arg_record r;
    EXPECT_THAT(Read(code, type, storage, r), HasSubstr("the value is not")) << code << " as " << type;
  }
  // A refused read must leave no handle behind.
  EXPECT_EQ(v8_object_count(iso, ctx), 0);
}

TEST_F(JsRuntimeValues, ConversionsThatThrowOrAreUnknownFail) {
  uint8_t storage[8];
  v8_arg_record r;
  // The script itself succeeds here; the error is thrown while its value is converted, and arrives
  // through the same _error.
  EXPECT_THAT(Read("({ valueOf() { throw new Error('no number') } })", V8_TYPE_INT32, storage, r),
              HasSubstr("Error: no number"));
  EXPECT_THAT(Read("({ toString() { throw new Error('no text') } })", V8_TYPE_USTRING, storage, r),
              HasSubstr("Error: no text"));
  EXPECT_THAT(Read("1", 77, storage, r), HasSubstr("unknown type code 77"));
  const std::pair<int32_t, const char*> wrongKinds[] = {
      {V8_TYPE_NATIVE_OBJECT, "no script object of a native object"},
      {V8_TYPE_INTERFACE, "no script object of a native object"},
      {V8_TYPE_ARRAY_BUFFER, "no ArrayBuffer, typed array or DataView"},
      {V8_TYPE_BYTES, "no ArrayBuffer, typed array or DataView"},
      {V8_TYPE_ARRAY_OF + V8_TYPE_INT32, "not an array"},
      {V8_TYPE_ARRAY_OF + V8_TYPE_USTRING, "not an array"},
  };
  for (const auto& [code, why] : wrongKinds) EXPECT_THAT(Read("1", code, storage, r), HasSubstr(why)) << code;
  EXPECT_THAT(Read("[{ valueOf() { throw new Error('bad element') } }]", V8_TYPE_ARRAY_OF + V8_TYPE_INT32, storage, r),
              HasSubstr("Error: bad element"));
  // Read always supplies storage, so the record without any is built by hand.
  r = {V8_TYPE_INT32, nullptr, -1, nullptr};
  v8_call_context cc = Call();
  v8_eval_script(&cc, nullptr, u"1", &r);
  EXPECT_THAT(Taken(cc._error), HasSubstr("has no storage"));
}
