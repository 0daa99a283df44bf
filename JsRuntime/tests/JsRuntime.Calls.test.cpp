// Calls into scripts: functions, methods and constructors with argument records, synchronously
// and asynchronously; property reads and writes; arrays; promise resolvers; and the calls a
// context refuses once it is freed or while a call into its isolate runs.
#include <gmock/gmock.h>

#include <cstring>

#include "RuntimeFixture.h"

using namespace ksjs::test;
using ::testing::HasSubstr;

namespace {

// A record of an int32 argument.
struct IntArg {
  int32_t value;
  // The record points at the value member beside it, so a copied IntArg would still refer to the
  // original's value. Keep it as a named local that outlives the call using its record.
  v8_arg_record record;
  explicit IntArg(int32_t v) : value(v), record{V8_TYPE_INT32, &value, -1, nullptr} {}
};

// A record of a UTF-8 text argument.
struct TextArg {
  const char* text;
  // The record takes the address of the text pointer, not of the characters, so it is one
  // indirection deeper than it looks. Result records of text have the same shape.
  v8_arg_record record;
  explicit TextArg(const char* t) : text(t), record{V8_TYPE_STRING, &text, -1, nullptr} {}
};

// A record of a handle argument.
struct HandleArg {
  v8_value handle;
  v8_arg_record record;
  // The default code fits plain objects. A handle of another kind needs its own code, as the array
  // and promise tests pass.
  explicit HandleArg(v8_value h, int32_t code = V8_TYPE_OBJECT) : handle(h), record{code, &handle, -1, nullptr} {}
};

// What the completions of one asynchronous call delivered.
struct Completion {
  int successes = 0;
  std::string value;
  std::vector<CopiedReport> errors;
  // Success needs both handles to read the delivered value, so they must be set before a call
  // starts; SetUp of the fixture does it.
  v8_isolate iso = nullptr;
  v8_context ctx = nullptr;
  std::string freeing;  // the text of freeing the context from inside the callback, when asked

  // Reads the value as text. A failed read still counts as a success of the call but leaves
  // "error: ..." in value, so a test comparing the value sees it.
  static void Success(v8_value value, void* data) {
    auto* c = static_cast<Completion*>(data);
    ++c->successes;
    char* text = nullptr;
    v8_arg_record r{V8_TYPE_STRING, &text, -1, nullptr};
    char16_t* error = v8_value_get(c->iso, c->ctx, nullptr, value, &r);
    c->value = error ? "error: " + Taken(error) : std::string(text ? text : "");
    // Cleared only after the text was copied into value, since text points at what the record
    // holds.
    v8_value_clear_ex(c->iso, c->ctx, &r);
  }
  static void FreeingSuccess(v8_value, void* data) {
    auto* c = static_cast<Completion*>(data);
    ++c->successes;
    // The refusal is kept for the test to check after the call has returned, because a callback
    // has no way to hand it back.
    c->freeing = Taken(v8_context_free(c->iso, c->ctx));
  }
  static void Error(v8_error_record* record, void* data) {
    // Copied, because the tests look at the reports after the callback has returned.
    static_cast<Completion*>(data)->errors.push_back(CopiedReport::Of(record));
  }
};

class JsRuntimeCalls : public RuntimeTest {
protected:
  Completion completion;
  void SetUp() override {
    RuntimeTest::SetUp();
    // Copied after the base set-up has run. A test that puts another context into ctx must also
    // change completion.ctx before it uses Success.
    completion.iso = iso;
    completion.ctx = ctx;
  }
  // The value of a property as text; a failure as "error: ...".
  std::string GetText(v8_value object, const char16_t* name, v8_call_context& cc) {
    // Starts as null, so a property that delivers no text, such as an absent one, reads as the
    // empty string.
    char* text = nullptr;
    v8_arg_record r{V8_TYPE_STRING, &text, -1, nullptr};
    char16_t* error = v8_object_get(&cc, object, name, &r);
    std::string out = error ? "error: " + Taken(error) : std::string(text ? text : "");
    v8_value_clear_ex(iso, ctx, &r);
    return out;
  }
};

}  // namespace

TEST_F(JsRuntimeCalls, FunctionsGetTheirReceiverAndArgumentsInOrder) {
  // With the receiver the sum is 100 + 1 * 10 + 2 = 112. Without one, base is not found and counts
  // as 0, which leaves 12; swapped arguments would give 21. With no arguments, undefined * 10
  // makes the sum NaN.
  v8_value add = HandleOf("(function (a, b) { return (this && this.base || 0) + a * 10 + b })");
  v8_value receiver = HandleOf("({ base: 100 })", V8_TYPE_OBJECT);
  IntArg a(1), b(2);
  EXPECT_EQ(CallText(add, {&a.record, &b.record}, receiver), "112");
  EXPECT_EQ(CallText(add, {&a.record, &b.record}), "12");  // no receiver: undefined
  EXPECT_EQ(CallText(add, {}), "NaN");
  // An object handle that cannot be called and a null handle are told apart by their texts.
  EXPECT_THAT(CallText(receiver, {}), HasSubstr("the function is no function"));
  EXPECT_THAT(CallText(nullptr, {}), HasSubstr("no function given"));
}

TEST_F(JsRuntimeCalls, MethodsAreCalledByNameOnTheirObject) {
  // The result 3 * 4 = 12 needs factor from this, so it also shows that the object itself is the
  // receiver.
  v8_value object = HandleOf("({ factor: 3, times(x) { return this.factor * x } })", V8_TYPE_OBJECT);
  IntArg four(4);
  v8_arg_record* args[] = {&four.record};
  char* text = nullptr;
  v8_arg_record r{V8_TYPE_STRING, &text, -1, nullptr};
  v8_call_context cc = Call(nullptr, &Completion::Error, &completion);
  v8_object_function_call(&cc, object, u"times", &r, 1, args);
  ASSERT_EQ(Field(cc._error), nullptr);
  EXPECT_EQ(std::string(text), "12");
  v8_value_clear_ex(iso, ctx, &r);

  // The call takes no result record here, as only its failure matters.
  v8_object_function_call(&cc, object, u"missing", nullptr, 0, nullptr);
  EXPECT_EQ(TakenError(cc), "TypeError: the object has no method missing");
  ASSERT_EQ(completion.errors.size(), 1u);  // a script failure: the error callback hears of it
  v8_object_function_call(&cc, nullptr, u"times", nullptr, 0, nullptr);
  EXPECT_THAT(TakenError(cc), HasSubstr("no receiver given"));
  EXPECT_EQ(completion.errors.size(), 1u);  // an unusable receiver is no script failure
}

TEST_F(JsRuntimeCalls, ConstructorsAreCalledWithNew) {
  // A class constructor throws when it is called without new, so getting an object back shows how
  // it was called.
  v8_value pair = HandleOf("(class Pair { constructor(a, b) { this.text = a + '/' + b } })");
  TextArg left("l"), right("r");
  v8_arg_record* args[] = {&left.record, &right.record};
  v8_value made = nullptr;
  // This result is a handle rather than a copy: made is used by GetText below, so the record is
  // cleared only after that.
  v8_arg_record r{V8_TYPE_OBJECT, &made, -1, nullptr};
  v8_call_context cc = Call();
  v8_constructor_call(&cc, pair, &r, 2, args);
  ASSERT_EQ(Field(cc._error), nullptr);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(GetText(made, u"text", cc), "l/r");
  v8_value_clear_ex(iso, ctx, &r);

  // An arrow function can be called but never constructed, so a callable handle is not enough
  // here.
  v8_value plain = HandleOf("() => 1");
  v8_constructor_call(&cc, plain, nullptr, 0, nullptr);
  EXPECT_THAT(TakenError(cc), HasSubstr("is not a constructor"));
}

TEST_F(JsRuntimeCalls, AnAsynchronousCallAwaitsThePromiseItGives) {
  // The promise settles only when the 20 ms timer runs, which takes the pump. So there is no
  // success right after the call, and 21 * 2 = 42 arrives during PumpUntil.
  v8_value later = HandleOf("(x) => new Promise(resolve => setTimeout(() => resolve(x * 2), 20))");
  IntArg x(21);
  v8_arg_record* args[] = {&x.record};
  v8_call_context cc = Call(&Completion::Success, &Completion::Error, &completion);
  v8_function_call(&cc, nullptr, later, nullptr, 1, args);
  ASSERT_EQ(Field(cc._error), nullptr);
  EXPECT_EQ(completion.successes, 0);
  PumpUntil([&] { return completion.successes > 0; });
  EXPECT_EQ(completion.successes, 1);
  EXPECT_EQ(completion.value, "42");

  // An argument the library cannot use fails the start: text only, no completion.
  Drop(later, V8_TYPE_FUNCTION);
  // The variable still holds the old handle after the drop, and that stale handle is what gets
  // refused. The count stays at the 1 of the first call.
  v8_function_call(&cc, nullptr, later, nullptr, 1, args);
  EXPECT_THAT(TakenError(cc), HasSubstr("not one of this context"));
  EXPECT_EQ(completion.successes, 1);
  EXPECT_TRUE(completion.errors.empty());
}

TEST_F(JsRuntimeCalls, PropertiesAreReadAndWrittenWithFailuresAsText) {
  // Both accessors throw from script code, so the failures below come from running the property's
  // code and not from a bad handle or name.
  v8_value object = HandleOf("({ get broken() { throw new Error('no value') }, set locked(v) { throw new "
                             "TypeError('read-only') } })",
                             V8_TYPE_OBJECT);
  v8_call_context cc = Call(nullptr, &Completion::Error, &completion);
  TextArg value("written");
  v8_object_set(&cc, object, u"plain", &value.record);
  ASSERT_EQ(Field(cc._error), nullptr);
  EXPECT_EQ(GetText(object, u"plain", cc), "written");
  EXPECT_EQ(GetText(object, u"absent", cc), "");

  EXPECT_EQ(GetText(object, u"broken", cc), "error: Error: no value");
  EXPECT_EQ(Field(cc._error), nullptr);  // a read reports through its returned text
  v8_object_set(&cc, object, u"locked", &value.record);
  EXPECT_EQ(TakenError(cc), "TypeError: read-only");
  // One report is from reading broken and one from writing locked. Reading the absent property
  // gave empty text and no report.
  ASSERT_EQ(completion.errors.size(), 2u);
  EXPECT_EQ(completion.errors[0].text, "Error: no value");

  cc._async = true;  // property access is always synchronous
  EXPECT_EQ(GetText(object, u"plain", cc), "written");
}

TEST_F(JsRuntimeCalls, ArraysAreMadeReadAndWrittenByIndex) {
  char16_t* error = nullptr;
  v8_value array = v8_array_new(iso, ctx, 2, &error);
  ASSERT_NE(array, nullptr) << Taken(error);
  IntArg seven(7);
  TextArg word("word");
  EXPECT_EQ(Taken(v8_array_set(iso, ctx, array, 0, &seven.record)), "");
  // The array was made with length 2, so writing index 2 makes its length 3 and leaves index 1 as
  // a hole.
  EXPECT_EQ(Taken(v8_array_set(iso, ctx, array, 2, &word.record)), "");  // grows
  int32_t length = 0;
  EXPECT_EQ(Taken(v8_array_length(iso, ctx, array, &length)), "");
  EXPECT_EQ(length, 3);
  // Array.from turns the hole at index 1 into undefined, and String makes that visible as text. A
  // plain join would give an empty piece there instead.
  v8_value join = HandleOf("(a) => Array.from(a, String).join('|')");
  HandleArg arg(array, V8_TYPE_ARRAY);
  EXPECT_EQ(CallText(join, {&arg.record}), "7|undefined|word");

  int32_t back = 0;
  v8_arg_record r{V8_TYPE_INT32, &back, -1, nullptr};
  EXPECT_EQ(Taken(v8_array_get(iso, ctx, array, 0, &r)), "");
  EXPECT_EQ(back, 7);
  EXPECT_THAT(Taken(v8_array_get(iso, ctx, array, -1, &r)), HasSubstr("negative index"));
  // A live handle of the right context, but of the wrong kind: the call checks what the handle
  // holds.
  v8_value object = HandleOf("({})", V8_TYPE_OBJECT);
  EXPECT_THAT(Taken(v8_array_length(iso, ctx, object, &length)), HasSubstr("holds no array"));
  EXPECT_THAT(Taken(v8_array_set(iso, ctx, array, 0, nullptr)), HasSubstr("no value record"));
}

TEST_F(JsRuntimeCalls, AResolverSettlesItsPromiseAndItsReactionsRunAtOnce) {
  char16_t* error = nullptr;
  v8_value resolver = v8_promise_resolver_new(iso, ctx, &error);
  ASSERT_NE(resolver, nullptr) << Taken(error);
  v8_value promise = v8_promise_resolver_get(iso, ctx, resolver, &error);
  ASSERT_NE(promise, nullptr) << Taken(error);
  // The reaction stores its value in a global, so a later Eval can tell whether it ran. Nothing
  // pumps in between, so it has to run within the resolve call.
  v8_value watch = HandleOf("(p) => { p.then(v => globalThis.got = v); return 'watching' }");
  HandleArg arg(promise, V8_TYPE_PROMISE);
  EXPECT_EQ(CallText(watch, {&arg.record}), "watching");
  TextArg done("done");
  // Taken after the test has made its handles for this part, so that the only change left to see
  // is the resolver's own handle going.
  const int32_t before = v8_object_count(iso, ctx);
  // The last argument true gives the resolver's handle up with this call, so resolver must not be
  // used afterwards. The second resolver gets false because it is used again after its rejection.
  EXPECT_EQ(Taken(v8_promise_resolve(iso, ctx, resolver, &done.record, true)), "");
  EXPECT_EQ(Eval("got"), "done");
  EXPECT_EQ(v8_object_count(iso, ctx), before - 1);  // released: the one-shot resolver's handle went

  v8_value second = v8_promise_resolver_new(iso, ctx, nullptr);
  v8_value rejected = v8_promise_resolver_get(iso, ctx, second, nullptr);
  // Reads e.message, so the test passes only if the text given to the reject call arrives as the
  // message of an object, not as a bare string.
  v8_value catcher = HandleOf("(p) => { p.catch(e => globalThis.why = e.message); return 'catching' }");
  HandleArg other(rejected, V8_TYPE_PROMISE);
  EXPECT_EQ(CallText(catcher, {&other.record}), "catching");
  EXPECT_EQ(Taken(v8_promise_reject(iso, ctx, second, u"it failed", false)), "");
  EXPECT_EQ(Eval("why"), "it failed");
  EXPECT_EQ(Taken(v8_promise_resolve(iso, ctx, second, &done.record, false)), "");  // settled: no effect
  EXPECT_EQ(Eval("why"), "it failed");
  // The handle is live but holds a function, so it is refused by kind.
  EXPECT_THAT(Taken(v8_promise_resolve(iso, ctx, watch, &done.record, false)), HasSubstr("no promise resolver"));
}

TEST_F(JsRuntimeCalls, AContextIsNotFreedUnderARunningCall) {
  v8_call_context cc = Call(&Completion::FreeingSuccess, &Completion::Error, &completion);
  // A plain value completes at once, so FreeingSuccess runs inside this call. If the free went
  // through there, the call would go on in a context that no longer exists.
  v8_eval_script(&cc, nullptr, u"'value'", nullptr);
  ASSERT_EQ(completion.successes, 1);
  EXPECT_THAT(completion.freeing, HasSubstr("cannot be freed while a call into its isolate runs"));
  EXPECT_EQ(Eval("'the context still works'"), "the context still works");
}

TEST_F(JsRuntimeCalls, AFreedContextIsRefusedWithoutBeingTouched) {
  v8_value object = HandleOf("({})", V8_TYPE_OBJECT);
  char* text = nullptr;
  // Declared outside the block because it outlives the context: it is filled while the context
  // lives and cleared at the end of the test.
  v8_arg_record leftover{V8_TYPE_STRING, nullptr, -1, nullptr};
  {
    v8_call_context cc = Call();
    leftover._v8VPtr = &text;
    v8_eval_script(&cc, nullptr, u"'kept past the context'", &leftover);
  }
  v8_context freed = ctx;
  ctx = NewContext();  // made first, so it cannot take the freed one's place in memory
  EXPECT_EQ(Taken(v8_context_free(iso, freed)), "");

  v8_call_context cc = Call();
  // Everything else in the call context belongs to the new context, so the freed handle is the
  // only reason for a refusal.
  cc._context = freed;
  v8_eval_script(&cc, nullptr, u"1", nullptr);
  EXPECT_THAT(TakenError(cc), HasSubstr("does not belong to the isolate or was freed"));
  EXPECT_THAT(Taken(v8_object_seal(iso, freed, object)), HasSubstr("was freed"));
  // Built by hand to look like a result record still holding an object handle from before the
  // free. Clearing it must empty the record without following the handle.
  v8_arg_record handle{V8_TYPE_OBJECT, nullptr, -1, object};
  v8_value_clear_ex(iso, freed, &handle);  // ignored: the handle went with its context
  EXPECT_EQ(Field(handle._v8Data), nullptr);
  v8_value_clear_ex(iso, freed, &leftover);  // a copy needs no context: it is freed
  EXPECT_EQ(Field(leftover._v8Data), nullptr);
}
