// Evaluation and calls over a real runtime: synchronous results and failures, asynchronous
// completions after a pump, callbacks that fail, error details, calls by handle and by name, and
// a context released while an asynchronous result is still to come.
#include <gmock/gmock.h>

#include "support/V8TestSupport.h"

using namespace kestrova;
using namespace kestrova::test;
using ::testing::HasSubstr;

namespace {

// Lives as long as the callbacks that capture it, so it tells when an evaluation is freed.
class TProbe : public TInterfacedObject {
public:
  // The count is shared by all tests of the program, so SetUp sets it back to zero before each
  // one.
  static inline int live = 0;
  TProbe() { ++live; }
  ~TProbe() override { --live; }
};

// A native object scripts can see.
class TNote : public Tv8Object {};

// What the callbacks of one evaluation received.
struct TOutcome {
  std::vector<std::string> values;
  std::vector<TReceivedError> errors;
};

// An evaluation started through Start holds two probes, one for each callback. TProbe::live
// therefore reads 2 while one evaluation waits and 0 once its callbacks are gone.
class V8Eval : public TV8Test {
protected:
  void SetUp() override {
    TProbe::live = 0;
    TV8Test::SetUp();
  }
  // A success callback that records its text value while a probe lives in it.
  TSuccessCallback<std::string> Success(TOutcome& outcome) {
    // The local reference ends with this method, so the probe lives exactly as long as the closure
    // and its copies. Copies share the one probe and do not raise the count. The outcome is
    // captured by reference and must outlive the evaluation.
    TRef<TProbe> probe = MakeRef<TProbe>();
    return [&outcome, probe](std::string value) { outcome.values.push_back(std::move(value)); };
  }
  TErrorCallback Failure(TOutcome& outcome) {
    TRef<TProbe> probe = MakeRef<TProbe>();
    return [&outcome, probe](TErrorData& record) { outcome.errors.push_back(TReceivedError::Of(record)); };
  }
  // The returned string is what Eval gives during the call, which is empty here; the real result
  // arrives in the outcome.
  std::string Start(const std::string& code, TOutcome& outcome) {
    return context->Eval<std::string>("async.js", code, Success(outcome), Failure(outcome));
  }
};

}  // namespace

TEST_F(V8Eval, ASynchronousEvaluationGivesItsValueOrRaisesTheExactText) {
  EXPECT_EQ(Eval<int32_t>("6 * 7"), 42);
  // An Error object gives its name and message joined by a colon, while a thrown string, as in the
  // next check, gives its bare text.
  EXPECT_THAT([&] { Eval<int32_t>("throw new RangeError('bad value')"); },
              ::testing::ThrowsMessage<Exception>(::testing::StrEq("RangeError: bad value")));
  EXPECT_THAT([&] { Eval<void>("throw 'plain'"); }, ::testing::ThrowsMessage<Exception>(::testing::StrEq("plain")));
  EXPECT_TRUE(contextErrors.empty());  // a failure an evaluation receives is not the context's
}

TEST_F(V8Eval, AnAsynchronousEvaluationCompletesOnceAfterAPump) {
  TOutcome outcome;
  EXPECT_EQ(Start("new Promise(resolve => setTimeout(() => resolve('later'), 20))", outcome), "");
  EXPECT_TRUE(outcome.values.empty());
  EXPECT_EQ(TProbe::live, 2);  // the evaluation waits, with its callbacks
  PumpUntil(context, [&] { return !outcome.values.empty(); });
  // Further pumps would bring out a second delivery, which the comparison of the whole list would
  // then catch.
  for (int i = 0; i < 3; ++i) context->ProcessMessages(false);
  EXPECT_EQ(outcome.values, (std::vector<std::string>{"later"}));
  EXPECT_TRUE(outcome.errors.empty());
  EXPECT_EQ(TProbe::live, 0);  // freed once the callback returned

  // The value goes to the callback before Eval returns, so no pump is needed, yet the return value
  // stays empty as it does for a promise.
  EXPECT_EQ(Start("'at once'", outcome), "");  // a plain value completes during the call
  EXPECT_EQ(outcome.values.back(), "at once");
  EXPECT_EQ(TProbe::live, 0);
}

TEST_F(V8Eval, AnAsynchronousRejectionReachesTheErrorCallback) {
  TOutcome outcome;
  // The await suspends the function once, so the script yields a promise that is still pending and
  // the throw turns into a later rejection.
  Start("(async () => { await null; throw new TypeError('no'); })()", outcome);
  PumpUntil(context, [&] { return !outcome.errors.empty(); });
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_EQ(outcome.errors[0].Message, "TypeError: no");
  EXPECT_TRUE(outcome.values.empty());
  EXPECT_EQ(TProbe::live, 0);
}

TEST_F(V8Eval, ACompletionWithoutValueCallsNeitherCallbackAndStillFreesTheEvaluation) {
  TOutcome outcome;
  context->Eval<void>("async.js", "Promise.resolve()", [&outcome, probe = MakeRef<TProbe>()] { outcome.values.push_back(""); },
                      Failure(outcome));
  // Neither callback runs, so neither can signal the end. The probe count is the only sign that
  // the evaluation completed and was freed.
  PumpUntil(context, [&] { return TProbe::live == 0; });
  EXPECT_EQ(TProbe::live, 0);
  EXPECT_TRUE(outcome.values.empty());
  EXPECT_TRUE(outcome.errors.empty());
}

TEST_F(V8Eval, ASuccessCallbackThatThrowsBecomesOneErrorReport) {
  TOutcome outcome;
  // The exception does not escape from the pump: it is caught, prefixed and passed to the error
  // callback. So both callbacks can run for one evaluation, the error callback after the success
  // callback has failed.
  context->Eval<std::string>(
      "async.js", "Promise.resolve('v')", [](std::string) { throw Exception("boom"); }, Failure(outcome));
  PumpUntil(context, [&] { return !outcome.errors.empty(); });
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_EQ(outcome.errors[0].Kind, 2);
  EXPECT_EQ(outcome.errors[0].Message, "Error getting javascript evaluation result value: boom");
}

TEST_F(V8Eval, AnAsynchronousResultThatCannotBeConvertedFailsInsteadOfSucceedingEmpty) {
  TOutcome outcome;
  int successes = 0;
  // The promise itself succeeds, but 42 has to become a function handle before the success
  // callback can be called. That conversion fails, so only the error path runs.
  context->Eval<TRef<Tv8Function>>(
      "async.js", "Promise.resolve(42)", [&](TRef<Tv8Function>) { ++successes; }, Failure(outcome));
  PumpUntil(context, [&] { return !outcome.errors.empty(); });
  EXPECT_EQ(successes, 0);
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_THAT(outcome.errors[0].Message,
              HasSubstr("Error getting javascript evaluation result value: v8_value_get: the value is not a function"));
  ASSERT_EQ(contextErrors.size(), 1u);  // reported to the context as well
  EXPECT_THAT(contextErrors[0].Message, HasSubstr("the value is not a function"));
}

TEST_F(V8Eval, ErrorDetailsKeepACopyUnlessTheCallbackHandledTheRecord) {
  TSmartPointer<Tv8Eval<int32_t>> eval(New<Tv8Eval<int32_t>>(context));
  EXPECT_EQ(eval->Error(), "");
  EXPECT_EQ(eval->ErrorData(), nullptr);
  // A script's error raises its text as the binding's plain Exception.
  EXPECT_THAT([&] { eval->Run("app.js", "let a = 1;\n  throw new Error('kept')"); },
              ::testing::ThrowsMessage<Exception>(HasSubstr("Error: kept")));
  // The failed Run leaves a record behind, but an empty one: a non-null ErrorData alone does not
  // mean that there are details.
  ASSERT_NE(eval->ErrorData(), nullptr);  // without an error callback nothing is kept
  EXPECT_EQ(eval->Error(), "");

  int calls = 0;
  EXPECT_THAT(
      [&] {
        // The script declares b because a second top-level "let a" in the same context would fail
        // as a SyntaxError before reaching the throw.
        eval->Run("app.js", "let b = 1;\n  throw new Error('kept')", {}, [&](TErrorData& record) {
          ++calls;
          // The call stack can be read only during the callback, as the copy kept afterwards has
          // none.
          EXPECT_NE(record._call_stack, nullptr);
        });
      },
      ::testing::ThrowsMessage<Exception>(HasSubstr("Error: kept")));
  EXPECT_EQ(calls, 1);
  const TErrorData* kept = eval->ErrorData();
  EXPECT_EQ(eval->Error(), "Error: kept");
  EXPECT_EQ(Utf16ToUtf8(kept->_source_url), "app.js");
  EXPECT_EQ(Utf16ToUtf8(kept->_source_line), "  throw new Error('kept')");
  EXPECT_EQ(kept->_line, 2);
  EXPECT_EQ(kept->_column, 3);
  EXPECT_EQ(kept->_kind, 2);
  EXPECT_TRUE(kept->_own_data);
  EXPECT_EQ(kept->_call_stack, nullptr);  // frames are never kept

  // Marking the record as handled does not stop the exception. It only keeps the details from
  // being stored, and those of the previous run are gone too.
  EXPECT_THROW(eval->Run("app.js", "throw new Error('handled')", {}, [](TErrorData& record) { record._handled = true; }),
               Exception);
  EXPECT_EQ(eval->ErrorData()->_error, nullptr);
  EXPECT_EQ(eval->ErrorData()->_line, -1);
  EXPECT_EQ(eval->ErrorData()->_column, -1);
}

TEST_F(V8Eval, FunctionsAreCalledByHandleAndByName) {
  TSmartPointer<Tv8Eval<std::string>> eval(New<Tv8Eval<std::string>>(context));
  // Strict mode matters here: in a sloppy function a missing receiver becomes the global object,
  // and typeof this would give "object" with or without one.
  TRef<Tv8Function> receiverOf = Function("(function () { 'use strict'; return this === undefined ? 'none' : typeof this })");
  EXPECT_EQ(eval->FunctionCall(nullptr, receiverOf.get()), "none");
  TRef<Tv8Function> pair = Function("(a, b) => a + '-' + b");
  EXPECT_EQ((eval->FunctionCall<std::string, int32_t>(nullptr, pair.get(), "x", 1)), "x-1");
  TRef<Tv8Function> count = Function("(...a) => String(a.length)");
  // A vector is spread into separate arguments: no elements give a length of 0 and three give 3,
  // where a single array argument would give 1 both times.
  EXPECT_EQ(eval->FunctionCall(nullptr, count.get(), std::vector<int32_t>{}), "0");
  EXPECT_EQ(eval->FunctionCall(nullptr, count.get(), std::vector<std::string>{"a", "b", "c"}), "3");

  engine->AddClass<TNote>("Note");
  TRef<TNote> note = context->New<TNote>();
  EXPECT_EQ(note->js_instance(), nullptr);
  // The name is looked up on the script object with its prototypes: TNote declares no toString, so
  // the one inherited from Object answers.
  EXPECT_EQ(eval->FunctionCall(note.get(), "toString"), "[object Object]");
  EXPECT_NE(note->js_instance(), nullptr);  // made for the call by name
  EXPECT_EQ(eval->FunctionCall(note.get(), receiverOf.get()), "object");
  EXPECT_THAT([&] { eval->FunctionCall(note.get(), "absent"); },
              ::testing::ThrowsMessage<Exception>(HasSubstr("the object has no method absent")));
}

// The context counts the script texts it evaluates, whatever their outcome; calls, reads, writes
// and compilations evaluate none.
TEST_F(V8Eval, TheContextCountsTheScriptTextsItEvaluates) {
  // Counting from a start value keeps the test independent of whatever was evaluated before it.
  const int64_t start = context->Evaluations();
  TRef<Tv8Function> twice = Function("(x) => x * 2");
  TRef<Tv8JsObject> object = Eval<TRef<Tv8JsObject>>("({a: 1})");
  EXPECT_EQ(context->Evaluations(), start + 2);
  TSmartPointer<Tv8Eval<int32_t>> eval(New<Tv8Eval<int32_t>>(context));
  EXPECT_EQ((eval->FunctionCall<int32_t>(nullptr, twice.get(), 4)), 8);
  object->Set<int32_t>("b", 2);
  EXPECT_EQ(object->Get<int32_t>("b"), 2);
  EXPECT_TRUE(eval->Compile("ok.js", "1 + 1"));
  EXPECT_EQ(context->Evaluations(), start + 2);
  EXPECT_THROW(Eval<void>("throw new Error('x')"), Exception);
  TOutcome outcome;
  Start("Promise.resolve('later')", outcome);
  // The script that threw and the asynchronous one add one each, the latter as soon as it starts
  // and not when its promise settles.
  EXPECT_EQ(context->Evaluations(), start + 4);
  // The callbacks refer to the local outcome, so the evaluation has to finish before the test body
  // ends.
  PumpUntil(context, [&] { return !outcome.values.empty(); });
}

TEST_F(V8Eval, AnAsynchronousCallGivesTheEmptyValueAndDeliversLater) {
  TRef<Tv8Function> later = Function("(x) => new Promise(r => setTimeout(() => r(x * 2), 10))");
  std::vector<int32_t> got;
  // With a success callback the call does not wait: it returns 0, the empty int32_t, and 21 * 2 =
  // 42 arrives once the timer has fired.
  EXPECT_EQ((later->Call<int32_t, int32_t>(nullptr, 21, [&](int32_t v) { got.push_back(v); })), 0);
  PumpUntil(context, [&] { return !got.empty(); });
  EXPECT_EQ(got, (std::vector<int32_t>{42}));
}

TEST_F(V8Eval, ConstructorCallsAndCompilationsNeverCallTheStoredCallbacks) {
  TSmartPointer<Tv8Eval<TRef<Tv8JsObject>>> eval(New<Tv8Eval<TRef<Tv8JsObject>>>(context));
  int calls = 0;
  // This run leaves an error callback stored in the evaluation and calls it once. The count must
  // stay at 1 through the constructor calls and compilations that follow, although two of them
  // fail.
  EXPECT_THAT([&] { eval->Run("a.js", "throw 1", {}, [&](TErrorData&) { ++calls; }); },
              ::testing::ThrowsMessage<Exception>(::testing::StrEq("1")));
  EXPECT_EQ(calls, 1);
  TRef<Tv8ClassConstructor> point =
      Eval<TRef<Tv8ClassConstructor>>("(class Point { constructor() { this.x = 3 } })");
  TRef<Tv8JsObject> made = eval->ConstructorCall(point.get());
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Get<int32_t>("x"), 3);
  // An arrow function is callable but can never be constructed, so the failure comes from the
  // language and not from a faulty script.
  TRef<Tv8Function> arrow = Function("() => 1");
  EXPECT_THAT([&] { eval->ConstructorCall(arrow.get()); },
              ::testing::ThrowsMessage<Exception>(HasSubstr("is not a constructor")));
  EXPECT_TRUE(eval->Compile("ok.js", "globalThis.never = 1"));
  // A syntax error makes Compile return false instead of raising, and a successful Compile runs
  // nothing, which is why never stays undefined.
  EXPECT_FALSE(eval->Compile("bad.js", "let = ;"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Eval<std::string>("typeof never"), "undefined");
}

TEST_F(V8Eval, ReleasingTheContextBeforeAnAsynchronousResultCompletesItOnceWithAnError) {
  TOutcome outcome;
  // The timer is set for a minute and the second promise never settles, so only the release can
  // complete the two evaluations.
  EXPECT_EQ(Start("new Promise(resolve => setTimeout(() => resolve('too late'), 60000))", outcome), "");
  TRef<Tv8Function> pending = Function("() => new Promise(() => {})");
  pending->Call<std::string>(nullptr, Success(outcome), Failure(outcome));
  EXPECT_EQ(TProbe::live, 4);
  context->ReleaseContext();
  // Both errors are there without a pump: ReleaseContext completes the waiting evaluations before
  // it returns.
  ASSERT_EQ(outcome.errors.size(), 2u);
  for (const TReceivedError& e : outcome.errors)
    EXPECT_EQ(e.Message, "The script context was released before the evaluation completed");
  EXPECT_TRUE(outcome.values.empty());
  EXPECT_EQ(TProbe::live, 0);  // both evaluations freed, with their callbacks
  pending = nullptr;

  // Nothing of the released context is touched: not by a new evaluation, not when the engine
  // frees the context object afterwards.
  EXPECT_THAT([&] { Start("1", outcome); }, ::testing::ThrowsMessage<Exception>(HasSubstr("released")));
  EXPECT_EQ(TProbe::live, 0);
  delete engine;
  // The fixture shares this pointer, so it must not be left pointing to the deleted engine.
  engine = nullptr;
  EXPECT_EQ(outcome.errors.size(), 2u);
}

TEST_F(V8Eval, AContextCannotBeReleasedFromInsideOneOfItsCallbacks) {
  TOutcome outcome;
  // A plain value completes during Eval, so this callback runs inside a call into the isolate. The
  // refusal is raised in the callback and comes back as an error report, like any other exception
  // thrown there.
  context->Eval<std::string>("async.js", "'value'", [this](std::string) { context->ReleaseContext(); }, Failure(outcome));
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_THAT(outcome.errors[0].Message, HasSubstr("cannot be freed while a call into its isolate runs"));
  EXPECT_NE(context->_context, nullptr);  // it stays, and keeps working
  EXPECT_EQ(Eval<std::string>("'still here'"), "still here");
  // The same call succeeds now that no script call is in progress.
  context->ReleaseContext();
  EXPECT_EQ(context->_context, nullptr);
}
