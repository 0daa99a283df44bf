// Value records read into engine values, the byte and element codes in both directions, and the
// objects the library makes: weak and strong handles, sealing, and wrappers of native objects
// whose owners hear when the engine discards them.
#include <gmock/gmock.h>

#include <cstring>

#include "RuntimeFixture.h"

using namespace ksjs::test;
using ::testing::HasSubstr;

namespace {

// How a script sees a value: its kind and its content.
constexpr char kDescribe[] = R"js((x) => {
  const item = (e) => e instanceof Date ? 'Date ' + e.getTime() : typeof e + ' ' + String(e);
  if (x === undefined) return 'undefined';
  if (x instanceof ArrayBuffer) return 'ArrayBuffer ' + Array.from(new Uint8Array(x)).join(',');
  if (ArrayBuffer.isView(x)) return x.constructor.name + ' ' + Array.from(x).join(',');
  if (Array.isArray(x)) return 'Array ' + x.map(item).join(',');
  return item(x);
})js";

// Storage of a record being written: the value's bytes.
struct Written {
  // Bounds what a case can hold: the factories below copy into these 64 bytes without checking the
  // size.
  uint8_t bytes[64] = {};
  v8_arg_record record{};
  template <class T>
  static Written Of(int32_t code, T value, int32_t size = -1) {
    // For text, T is a pointer and the pointer itself is copied, not the characters, so the text
    // must outlive the record. A size of -1 means no length is given and the text runs to its
    // terminator.
    Written w;
    std::memcpy(w.bytes, &value, sizeof value);
    w.record = {code, w.bytes, size, nullptr};
    return w;
  }
  // Copies the elements themselves. bytes is the amount to copy and count is what the record
  // reports: two int32 values are 8 bytes with a count of 2.
  static Written Data(int32_t code, const void* data, size_t bytes, int32_t count) {
    Written w;
    std::memcpy(w.bytes, data, bytes);
    w.record = {code, w.bytes, count, nullptr};
    return w;
  }
};

// Fixture that sends records into scripts with Describe and gets them out with Read and
// ReadElements. Values that were read stay valid until TearDown.
class JsRuntimeObjects : public RuntimeTest {
protected:
  // If the library refuses the record, the failure text is returned in place of the description,
  // so a comparison with the expected text shows the reason.
  std::string Describe(Written w) {
    v8_value describe = HandleOf(kDescribe);
    std::string out = CallText(describe, {&w.record});
    Drop(describe, V8_TYPE_FUNCTION);
    return out;
  }
  // Reads the value of code into a record of type; the library's text on failure.
  std::string Read(const std::string& code, int32_t type, void*& data, int32_t& size) {
    v8_call_context cc = Call();
    data = nullptr;
    // The record's storage is the caller's own pointer variable, which the library fills with the
    // address of the data.
    v8_arg_record r{type, &data, -1, nullptr};
    v8_eval_script(&cc, nullptr, U(code).c_str(), &r);
    size = r._v8VSize;
    if (cc._error) return "error: " + TakenError(cc);
    // Remembered for TearDown, since the caller goes on using the data after this returns. A
    // failed read leaves before this line and is not kept.
    kept.push_back(r);
    return "";
  }
  template <class T>
  std::vector<T> ReadElements(const std::string& code, int32_t type) {
    void* data;
    int32_t size;
    EXPECT_EQ(Read(code, type, data, size), "") << code;
    // A negative size counts as no elements, so a value without data gives an empty vector rather
    // than a huge allocation.
    std::vector<T> out(static_cast<size_t>(std::max(size, 0)));
    if (size > 0) std::memcpy(out.data(), data, out.size() * sizeof(T));
    return out;
  }
  void TearDown() override {
    // Has to come before the base class's TearDown, while the isolate and the context can still be
    // used to release the values.
    for (v8_arg_record& r : kept) v8_value_clear_ex(iso, ctx, &r);
    RuntimeTest::TearDown();
  }
  std::vector<v8_arg_record> kept;
};

// Counts the native objects whose script objects the engine discarded.
struct Releases {
  // Static because the release callback receives nothing but the native pointer. The list outlives
  // a single test, so a test that uses it must clear it first.
  static inline std::vector<void*> released;
  static void Release(void* native) { released.push_back(native); }
  static v8_class_data Class() {
    v8_class_data data{};
    data._free = &Release;
    data._flags = 1;
    return data;
  }
};

}  // namespace

TEST_F(JsRuntimeObjects, RecordsBecomeTheScriptValuesOfTheirCodes) {
  // Five UTF-16 units: h, é, a space and the two surrogates of the emoji. The case with length 2
  // therefore reads "hé".
  const char16_t units[] = u"h\u00e9 \U0001F600";
  const char16_t* unitsPtr = units;
  // Five bytes, since é takes two in UTF-8. Lengths of UTF-8 text count bytes, so length 3 ends
  // before the é and reads "caf".
  const char* utf8 = "caf\xC3\xA9";
  const uint8_t bytes[] = {1, 2, 255};
  const int32_t ints[] = {1, -2};
  const double doubles[] = {0.5, 2};
  const int64_t bigs[] = {-1, 2};
  const bool flags[] = {true, false};
  const double dates[] = {0, 1000};
  // The expected texts pin the mapping: 64-bit integers become bigint and smaller ones number;
  // booleans and dates have no typed array, so their elements arrive in a plain Array; a null text
  // is an empty string, but a null handle is undefined.
  const struct {
    const char* name;
    Written written;
    const char* seen;
  } cases[] = {
      {"undefined", Written::Of<int32_t>(V8_TYPE_UNDEFINED, 0), "undefined"},
      {"bool", Written::Of<bool>(V8_TYPE_BOOLEAN, true), "boolean true"},
      {"int8", Written::Of<int8_t>(V8_TYPE_INT8, -5), "number -5"},
      {"uint8", Written::Of<uint8_t>(V8_TYPE_UINT8, 250), "number 250"},
      {"int16", Written::Of<int16_t>(V8_TYPE_INT16, -300), "number -300"},
      {"uint16", Written::Of<uint16_t>(V8_TYPE_UINT16, 65000), "number 65000"},
      {"int32", Written::Of<int32_t>(V8_TYPE_INT32, -70000), "number -70000"},
      {"uint32", Written::Of<uint32_t>(V8_TYPE_UINT32, 4000000000u), "number 4000000000"},
      {"int64", Written::Of<int64_t>(V8_TYPE_INT64, -(int64_t{1} << 62)), "bigint -4611686018427387904"},
      {"uint64", Written::Of<uint64_t>(V8_TYPE_UINT64, UINT64_MAX), "bigint 18446744073709551615"},
      {"float", Written::Of<float>(V8_TYPE_FLOAT, 1.5f), "number 1.5"},
      {"double", Written::Of<double>(V8_TYPE_DOUBLE, 0.1), "number 0.1"},
      {"date", Written::Of<double>(V8_TYPE_DATE, 86400000.0), "Date 86400000"},
      {"utf-16 pointer", Written::Of(V8_TYPE_PWCHAR, unitsPtr), "string h\xC3\xA9 \xF0\x9F\x98\x80"},
      {"utf-8 pointer", Written::Of(V8_TYPE_PCHAR, utf8), "string caf\xC3\xA9"},
      {"utf-16 with length", Written::Of(V8_TYPE_USTRING, unitsPtr, 2), "string h\xC3\xA9"},
      {"utf-16 terminated", Written::Of(V8_TYPE_USTRING, unitsPtr), "string h\xC3\xA9 \xF0\x9F\x98\x80"},
      {"utf-8 with length", Written::Of(V8_TYPE_STRING, utf8, 3), "string caf"},
      {"no text", Written::Of(V8_TYPE_STRING, static_cast<const char*>(nullptr)), "string "},
      {"array buffer", Written::Data(V8_TYPE_ARRAY_BUFFER, bytes, 3, 3), "ArrayBuffer 1,2,255"},
      {"byte view", Written::Data(V8_TYPE_BYTES, bytes, 3, 3), "Uint8Array 1,2,255"},
      {"no bytes", Written::Data(V8_TYPE_ARRAY_BUFFER, bytes, 0, 0), "ArrayBuffer "},
      {"int32 elements", Written::Data(V8_TYPE_ARRAY_OF + V8_TYPE_INT32, ints, sizeof ints, 2), "Int32Array 1,-2"},
      {"double elements", Written::Data(V8_TYPE_ARRAY_OF + V8_TYPE_DOUBLE, doubles, sizeof doubles, 2),
       "Float64Array 0.5,2"},
      {"int64 elements", Written::Data(V8_TYPE_ARRAY_OF + V8_TYPE_INT64, bigs, sizeof bigs, 2), "BigInt64Array -1,2"},
      {"bool elements", Written::Data(V8_TYPE_ARRAY_OF + V8_TYPE_BOOLEAN, flags, sizeof flags, 2),
       "Array boolean true,boolean false"},
      {"date elements", Written::Data(V8_TYPE_ARRAY_OF + V8_TYPE_DATE, dates, sizeof dates, 2), "Array Date 0,Date 1000"},
      {"no handle", Written::Of<void*>(V8_TYPE_OBJECT, nullptr), "undefined"},
      {"no native object", Written::Of<void*>(V8_TYPE_NATIVE_OBJECT, nullptr), "undefined"},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(c.written), c.seen) << c.name;
}

TEST_F(JsRuntimeObjects, RecordsTheLibraryCannotReadFailTheCallBeforeItRuns) {
  // Counts how often the function below really runs; it must still be 0 at the end, because a bad
  // argument has to stop the call before any script code.
  EXPECT_EQ(Eval("globalThis.calls = 0; 'ready'"), "ready");
  v8_value count = HandleOf("() => ++calls");
  // Becomes a stale handle on the next line; the last case passes it to show that it is recognised
  // as unknown to the context.
  v8_value handedBack = HandleOf("({})", V8_TYPE_OBJECT);
  Drop(handedBack);  // after the handle above was made, so that one cannot reuse its memory
  const struct {
    Written written;
    const char* why;
  } cases[] = {
      {Written::Of<int32_t>(V8_TYPE_VARIANT, 1), "must name the code of its value"},
      {Written::Data(V8_TYPE_ARRAY_OF + V8_TYPE_USTRING, "", 0, 0), "travel as an array handle"},
      {Written::Of<int32_t>(77, 1), "unknown type code 77"},
      {Written::Data(V8_TYPE_ARRAY_BUFFER, "", 0, -1), "no data for its count"},
      {Written::Of(V8_TYPE_OBJECT, handedBack), "not one of this context"},
  };
  for (const auto& c : cases) {
    // The cases are const, while the call takes a pointer to a record it may write to, so it gets
    // a copy.
    Written w = c.written;
    EXPECT_THAT(CallText(count, {&w.record}), HasSubstr(c.why));
  }
  v8_arg_record noStorage{V8_TYPE_INT32, nullptr, -1, nullptr};
  // The text counts arguments from 1 and gives the type as its number: V8_TYPE_INT32 is 6.
  EXPECT_THAT(CallText(count, {&noStorage}), HasSubstr("argument 1: the record for type code 6 has no storage"));
  EXPECT_EQ(Eval("calls"), "0");
}

TEST_F(JsRuntimeObjects, BytesAndElementsAreReadFromEveryKindOfBuffer) {
  EXPECT_EQ(ReadElements<uint8_t>("new Uint8Array([1, 2, 3]).buffer", V8_TYPE_ARRAY_BUFFER),
            (std::vector<uint8_t>{1, 2, 3}));
  // Bytes come in memory order, low byte first: 1 gives 1, 0 and 258 (0x0102) gives 2, 1.
  EXPECT_EQ(ReadElements<uint8_t>("new Uint16Array([1, 258])", V8_TYPE_BYTES), (std::vector<uint8_t>{1, 0, 2, 1}));
  // A view that starts at offset 1 yields its own two bytes, not the whole buffer of three.
  EXPECT_EQ(ReadElements<uint8_t>("new DataView(new Uint8Array([9, 8, 7]).buffer, 1)", V8_TYPE_ARRAY_BUFFER),
            (std::vector<uint8_t>{8, 7}));
  EXPECT_EQ(ReadElements<uint8_t>("Buffer.from('hi')", V8_TYPE_BYTES), (std::vector<uint8_t>{'h', 'i'}));
  // Elements are converted one by one as numbers: 2.7 loses its fraction and the string '3'
  // becomes 3.
  EXPECT_EQ(ReadElements<int32_t>("[1, 2.7, '3']", V8_TYPE_ARRAY_OF + V8_TYPE_INT32), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(ReadElements<int32_t>("new Int32Array([7, -8])", V8_TYPE_ARRAY_OF + V8_TYPE_INT32),
            (std::vector<int32_t>{7, -8}));
  // A typed array of another element type is converted, not copied bytewise, and fractions are cut
  // toward zero: -2.5 gives -2.
  EXPECT_EQ(ReadElements<int32_t>("new Float64Array([1.5, -2.5])", V8_TYPE_ARRAY_OF + V8_TYPE_INT32),
            (std::vector<int32_t>{1, -2}));
  // Dates are read as milliseconds since the epoch, and a plain number in the array is taken as
  // such a value.
  EXPECT_EQ(ReadElements<double>("[new Date(5), 7]", V8_TYPE_ARRAY_OF + V8_TYPE_DATE), (std::vector<double>{5, 7}));
  // 2^64 - 1 does not fit a double exactly, so this passes only if the bigint is read without a
  // detour through number.
  EXPECT_EQ(ReadElements<uint64_t>("[2n ** 64n - 1n]", V8_TYPE_ARRAY_OF + V8_TYPE_UINT64),
            (std::vector<uint64_t>{UINT64_MAX}));
  // null is not an error here: Read must succeed, and no bytes come back.
  EXPECT_TRUE(ReadElements<uint8_t>("null", V8_TYPE_ARRAY_BUFFER).empty());

  // Elements of other codes come as a handle of the array with its length.
  void* data;
  int32_t size;
  ASSERT_EQ(Read("['a', 'b']", V8_TYPE_ARRAY_OF + V8_TYPE_USTRING, data, size), "");
  EXPECT_EQ(size, 2);
  // Just the array's handle counts; the buffers and elements read above are not handles.
  EXPECT_EQ(v8_object_count(iso, ctx), 1);
  char16_t* text = nullptr;
  v8_arg_record item{V8_TYPE_USTRING, &text, -1, nullptr};
  // Indexes count from 0, so 1 is the second element.
  ASSERT_EQ(Taken(v8_array_get(iso, ctx, static_cast<v8_value>(data), 1, &item)), "");
  EXPECT_EQ(A(text), "b");
  // This record was not filled through Read, so TearDown does not know it and it is cleared here.
  v8_value_clear_ex(iso, ctx, &item);
}

TEST_F(JsRuntimeObjects, AVariantReportsBuffersTypedArraysAndArraysWithTheirCount) {
  const struct {
    const char* code;
    // The code the library must write into the record in place of V8_TYPE_VARIANT. A DataView has
    // no element type and is reported as bytes; a clamped array shares the code of uint8.
    int32_t found;
    // Counts elements where there is an element type: the Float64Array gives 3, not 24. For the
    // buffer and the DataView it is bytes.
    int32_t size;
  } cases[] = {
      {"new Uint8Array([1, 2]).buffer", V8_TYPE_ARRAY_BUFFER, 2},
      {"new DataView(new ArrayBuffer(3))", V8_TYPE_BYTES, 3},
      {"new Float64Array([1.5, 2, 3])", V8_TYPE_ARRAY_OF + V8_TYPE_DOUBLE, 3},
      {"Buffer.from('abcd')", V8_TYPE_ARRAY_OF + V8_TYPE_UINT8, 4},
      {"new Uint8ClampedArray(1)", V8_TYPE_ARRAY_OF + V8_TYPE_UINT8, 1},
      {"new BigUint64Array(2)", V8_TYPE_ARRAY_OF + V8_TYPE_UINT64, 2},
      {"[1, 2, 3]", V8_TYPE_ARRAY, 3},  // a handle, with the array's length
  };
  for (const auto& c : cases) {
    // Receives the pointer to the data or, for the plain array, the handle; both fit in 8 bytes.
    uint8_t storage[8];
    v8_arg_record r{V8_TYPE_VARIANT, storage, -1, nullptr};
    v8_call_context cc = Call();
    v8_eval_script(&cc, nullptr, U(c.code).c_str(), &r);
    ASSERT_EQ(TakenError(cc), "") << c.code;
    EXPECT_EQ(r._v8VType, c.found) << c.code;
    EXPECT_EQ(r._v8VSize, c.size) << c.code;
    void* data;
    std::memcpy(&data, storage, sizeof data);
    // The record carries the same pointer in _v8Data, and clearing resets that field.
    EXPECT_EQ(Field(r._v8Data), data) << c.code;
    v8_value_clear_ex(iso, ctx, &r);
    EXPECT_EQ(Field(r._v8Data), nullptr);
  }
}

TEST_F(JsRuntimeObjects, AHandleIsWeakUntilMadeStrong) {
  // Three ways to hold an object: weak by default, strong from the start through the flag, and
  // weak first but made strong before the collection.
  v8_value plain = v8_object_new(iso, ctx, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
  v8_value strong = v8_object_new(iso, ctx, nullptr, nullptr, nullptr, nullptr, V8_OBJECT_STRONG, nullptr);
  v8_value later = v8_object_new(iso, ctx, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(Taken(v8_object_make_weak(iso, ctx, later, false)), "");
  v8_value identity = HandleOf("(o) => typeof o");
  EXPECT_EQ(Taken(v8_object_make_weak(iso, ctx, identity, false)), "");  // it must outlive the collections
  EXPECT_EQ(Eval("gc(); 'collected'"), "collected");

  // The record points at the variable that holds the handle, so it can be aimed at another handle
  // later by changing _v8VPtr.
  v8_arg_record record{V8_TYPE_OBJECT, &plain, -1, nullptr};
  // A collected object leaves its handle usable enough to be recognised: the call fails with a
  // text that names the cause.
  EXPECT_THAT(CallText(identity, {&record}), HasSubstr("garbage collected"));
  for (v8_value alive : {strong, later}) {
    record._v8VPtr = &alive;
    EXPECT_EQ(CallText(identity, {&record}), "object");
  }
  // Making a handle strong cannot bring back an object that is already gone.
  EXPECT_THAT(Taken(v8_object_make_weak(iso, ctx, plain, false)), HasSubstr("garbage collected"));

  // Strength can be taken back: once weak again, the object goes with the next collection.
  EXPECT_EQ(Taken(v8_object_make_weak(iso, ctx, later, true)), "");
  EXPECT_EQ(Eval("gc(); 'again'"), "again");
  record._v8VPtr = &later;
  EXPECT_THAT(CallText(identity, {&record}), HasSubstr("garbage collected"));
  // The four are plain, strong, later and identity; two of them have lost their objects by now.
  EXPECT_EQ(v8_object_count(iso, ctx), 4);  // collected or not, handles count until handed back
}

TEST_F(JsRuntimeObjects, AnObjectTakesTheConstructorsPrototypeAndCanBeSealed) {
  v8_value point = HandleOf("(class Point { where() { return 'here' } })");
  // No template is passed, only the constructor, whose prototype the new object takes.
  v8_value made = v8_object_new(iso, ctx, nullptr, point, nullptr, nullptr, V8_OBJECT_STRONG, nullptr);
  ASSERT_NE(made, nullptr);
  // Called with the class, it returns the function that does the checking. That keeps Point in the
  // closure, so check later needs the object alone.
  v8_value inspect = HandleOf("(Point) => (o) => [o instanceof Point, o.where(), Object.isSealed(o)].join(' ')",
                              V8_TYPE_FUNCTION);
  v8_arg_record ctor{V8_TYPE_FUNCTION, &point, -1, nullptr};
  v8_call_context cc = Call();
  v8_value check = nullptr;
  v8_arg_record result{V8_TYPE_FUNCTION, &check, -1, nullptr};
  v8_arg_record* args[] = {&ctor};
  v8_function_call(&cc, nullptr, inspect, &result, 1, args);
  ASSERT_EQ(TakenError(cc), "");
  v8_arg_record object{V8_TYPE_OBJECT, &made, -1, nullptr};
  // The parts are instanceof, the inherited method's answer and whether the object is sealed;
  // after the seal call only the last may change.
  EXPECT_EQ(CallText(check, {&object}), "true here false");
  EXPECT_EQ(Taken(v8_object_seal(iso, ctx, made)), "");
  EXPECT_EQ(CallText(check, {&object}), "true here true");

  char16_t* error = nullptr;
  v8_template objectTemplate = v8_object_template_new(iso, 0, nullptr);
  // An object template is refused where a class template is expected: no object is made and the
  // reason goes to error.
  EXPECT_EQ(v8_object_new(iso, ctx, objectTemplate, nullptr, nullptr, nullptr, 0, &error), nullptr);
  EXPECT_THAT(Taken(error), HasSubstr("no class template of this isolate"));
  v8_object_template_free(objectTemplate);
}

TEST_F(JsRuntimeObjects, AWrapperGivesItsNativeObjectBackAndTellsWhenItGoes) {
  // The list is static and may hold entries from earlier use, which would upset the exact
  // comparisons below.
  Releases::released.clear();
  // Two plain ints serve as native objects, because the test compares nothing but their addresses.
  int collectable = 1, held = 2;
  v8_class_data data = Releases::Class();
  v8_value weak = v8_object_new(iso, ctx, nullptr, nullptr, &collectable, &data, 2, nullptr);
  v8_value strong = v8_object_new(iso, ctx, nullptr, nullptr, &held, &data, 2 | V8_OBJECT_STRONG, nullptr);
  ASSERT_NE(weak, nullptr);

  // Scripts get the script object; reading it back as a native object gives the pointer.
  v8_value same = HandleOf("(o) => o");
  // Both wrappers go through the same round trip, as collecting or holding the object must make no
  // difference to the pointer that comes back.
  for (auto [handle, native] : {std::pair{weak, static_cast<void*>(&collectable)}, std::pair{strong, static_cast<void*>(&held)}}) {
    v8_arg_record argument{V8_TYPE_NATIVE_OBJECT, &handle, -1, nullptr};
    v8_call_context cc = Call();
    void* back = nullptr;
    // Asks for the native pointer by its type code, while the variant further down leaves it to
    // the library to recognise the wrapper and report V8_TYPE_NATIVE_OBJECT.
    v8_arg_record result{V8_TYPE_INTERFACE, &back, -1, nullptr};
    v8_arg_record* args[] = {&argument};
    v8_function_call(&cc, nullptr, same, &result, 1, args);
    ASSERT_EQ(TakenError(cc), "");
    EXPECT_EQ(back, native);
    uint8_t slot[8];
    v8_arg_record variant{V8_TYPE_VARIANT, slot, -1, nullptr};
    v8_function_call(&cc, nullptr, same, &variant, 1, args);
    EXPECT_EQ(variant._v8VType, V8_TYPE_NATIVE_OBJECT);
    std::memcpy(&back, slot, sizeof back);
    EXPECT_EQ(back, native);
  }
  // Passing wrappers into scripts and reading them back must not count as discarding them.
  EXPECT_TRUE(Releases::released.empty());

  // A handed-back wrapper stays the library's; the collector takes the weak one.
  v8_arg_record drop{V8_TYPE_OBJECT, nullptr, -1, weak};
  // The handle to give back stands in the record's last field, _v8Data; the storage pointer can
  // stay null.
  v8_value_clear_ex(iso, ctx, &drop);
  EXPECT_EQ(Eval("gc(); 'swept'"), "swept");
  // The exact list also shows that the strong wrapper survived the same collection.
  EXPECT_EQ(Releases::released, (std::vector<void*>{&collectable}));

  // The strong one goes with the context, once.
  EXPECT_EQ(Taken(v8_context_free(iso, ctx)), "");
  // TearDown still works with ctx, so a new context takes the place of the freed one.
  ctx = NewContext();
  // Freeing the context adds held once and does not report collectable a second time.
  EXPECT_EQ(Releases::released, (std::vector<void*>{&collectable, &held}));
}
