// Compiling and running code: synchronous failures through both channels, and the completions
// of asynchronous evaluations.
#include <gmock/gmock.h>

#include "RuntimeFixture.h"

using namespace ksjs::test;
using ::testing::HasSubstr;

namespace {

// What the completions of one evaluation delivered.
struct Outcome {
  int successes = 0;
  // Tells a completion without a value from one whose text is empty, as value is an empty string
  // in both cases.
  bool gotValue = false;
  std::string value;
  std::vector<CopiedReport> errors;
  v8_isolate iso = nullptr;
  v8_context ctx = nullptr;

  static void Success(v8_value value, void* data) {
    auto* o = static_cast<Outcome*>(data);
    ++o->successes;
    o->gotValue = value != nullptr;
    // An undefined result arrives as a null value, so there is nothing to read; the completion has
    // already been counted.
    if (!value) return;
    char* text = nullptr;
    v8_arg_record r{V8_TYPE_STRING, &text, -1, nullptr};
    char16_t* error = v8_value_get(o->iso, o->ctx, nullptr, value, &r);
    // A failed read is kept as "error: ..." text, so it shows up where a test compares the value.
    o->value = error ? "error: " + Taken(error) : std::string(text ? text : "");
    v8_value_clear_ex(o->iso, o->ctx, &r);
  }
  static void Error(v8_error_record* record, void* data) {
    static_cast<Outcome*>(data)->errors.push_back(CopiedReport::Of(record));
  }
};

class JsRuntimeCode : public RuntimeTest {
protected:
  Outcome outcome;
  void SetUp() override {
    RuntimeTest::SetUp();
    // Success reads the value through these copies, so they have to be in place before Start is
    // called.
    outcome.iso = iso;
    outcome.ctx = ctx;
  }
  // Starts an asynchronous evaluation; the start's own failure text.
  std::string Start(const std::string& code) {
    // What the script does, even a throw, lands in outcome. The returned text is for failures to
    // start and is empty otherwise.
    v8_call_context cc = Call(&Outcome::Success, &Outcome::Error, &outcome);
    // There is no result record, since the value goes to Success. The converted source is a
    // temporary that lives until this call returns.
    v8_eval_script(&cc, u"async.js", U(code).c_str(), nullptr);
    return Taken(cc._error);
  }
};

}  // namespace

TEST_F(JsRuntimeCode, AThrownErrorIsReportedAsRecordAndAsText) {
  v8_call_context cc = Call(nullptr, &Outcome::Error, &outcome);
  v8_eval_script(&cc, u"app.js", u"let a = 1;\nfunction f() { throw new RangeError(\"x\"); }\nf();", nullptr);
  EXPECT_EQ(Taken(cc._error), "RangeError: x");
  ASSERT_EQ(outcome.errors.size(), 1u);
  // A reference into the vector, valid only as long as no further report is added.
  const CopiedReport& r = outcome.errors[0];
  EXPECT_EQ(r.kind, 2);
  EXPECT_EQ(r.text, "RangeError: x");
  EXPECT_EQ(r.url, "app.js");
  EXPECT_EQ(r.lineNo, 2);
  EXPECT_EQ(r.line, "function f() { throw new RangeError(\"x\"); }");
  // An assertion that stops the test, because the lines below index into the frames.
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frameFunctions[0], "f");
  EXPECT_EQ(r.frames[0]._frame, 0);
  EXPECT_EQ(r.frames[1]._line, 3);
  EXPECT_EQ(r.frames[1]._frame, 1);
  EXPECT_TRUE(sink.reports.empty());  // the context's callback is for errors nobody receives
}

TEST_F(JsRuntimeCode, FailuresOfEveryKindRaiseTheirText) {
  // A thrown string is its own text, while errors read as name and message. An object without a
  // prototype has no toString, so it gets the fixed text "[object]".
  const std::pair<const char*, const char*> cases[] = {
      {"throw 'plain text'", "plain text"},
      {"null.x", "TypeError: Cannot read properties of null (reading 'x')"},
      {"(", "SyntaxError: Unexpected end of input"},
      {"throw Object.create(null)", "[object]"},
      {"missing()", "ReferenceError: missing is not defined"},
  };
  for (const auto& [code, text] : cases) {
    // Made anew for each case, so no text of an earlier case can be mistaken for this one's.
    v8_call_context cc = Call();
    v8_eval_script(&cc, u"app.js", U(code).c_str(), nullptr);
    EXPECT_EQ(Taken(cc._error), text) << code;
  }
  EXPECT_EQ(Eval("'the context still runs'"), "the context still runs");
}

TEST_F(JsRuntimeCode, AThrownValueThatIsNoErrorStillHasItsPlace) {
  v8_call_context cc = Call(nullptr, &Outcome::Error, &outcome);
  v8_eval_script(&cc, u"app.js", u"\n\n  throw 42;", nullptr);
  EXPECT_EQ(Taken(cc._error), "42");
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_EQ(outcome.errors[0].lineNo, 3);
  EXPECT_EQ(outcome.errors[0].column, 3);
}

TEST_F(JsRuntimeCode, CompileTellsValidCodeWithoutRunningIt) {
  v8_call_context cc = Call(nullptr, &Outcome::Error, &outcome);
  EXPECT_TRUE(v8_compile(&cc, u"a.js", u"globalThis.ran = true"));
  EXPECT_EQ(Eval("typeof ran"), "undefined");
  EXPECT_FALSE(v8_compile(&cc, u"b.js", u"let = ;"));
  // Unlike an evaluation, a failed compile leaves the error text unset: the failure shows in the
  // returned false and in the error callback.
  EXPECT_EQ(Field(cc._error), nullptr);
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_THAT(outcome.errors[0].text, HasSubstr("SyntaxError"));
  EXPECT_EQ(outcome.errors[0].url, "b.js");
}

TEST_F(JsRuntimeCode, AnAsynchronousPlainValueCompletesAtOnce) {
  EXPECT_EQ(Start("6 * 7"), "");
  // Nothing is pumped before this check, so the completion must have arrived before Start
  // returned.
  EXPECT_EQ(outcome.successes, 1);
  EXPECT_EQ(outcome.value, "42");
  EXPECT_TRUE(outcome.errors.empty());
}

TEST_F(JsRuntimeCode, AnAsynchronousUndefinedCompletesWithoutValue) {
  EXPECT_EQ(Start("undefined"), "");
  EXPECT_EQ(outcome.successes, 1);
  EXPECT_FALSE(outcome.gotValue);
}

TEST_F(JsRuntimeCode, AnAsynchronousPromiseCompletesWhenItSettles) {
  EXPECT_EQ(Start("new Promise(resolve => setTimeout(() => resolve('later'), 50))"), "");
  // The timer needs the pump to run, so the promise is still pending here.
  EXPECT_EQ(outcome.successes, 0);
  PumpUntil([&] { return outcome.successes > 0; });
  EXPECT_EQ(outcome.successes, 1);
  EXPECT_EQ(outcome.value, "later");
  EXPECT_TRUE(outcome.errors.empty());
}

TEST_F(JsRuntimeCode, AnAsynchronousRejectionCompletesWithItsError) {
  // The await moves the throw into a later promise job, so the evaluation first gets a pending
  // promise and hears of the error as its rejection.
  EXPECT_EQ(Start("(async () => { await null; throw new TypeError('no'); })()"), "");
  PumpUntil([&] { return !outcome.errors.empty(); });
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_EQ(outcome.errors[0].text, "TypeError: no");
  EXPECT_EQ(outcome.successes, 0);
  EXPECT_TRUE(sink.reports.empty());  // the rejection was handled: it reached the evaluation
}

TEST_F(JsRuntimeCode, AnAsynchronousFailureCompletesOnceWithoutText) {
  // The script throws before it gives any value. The error goes to the callback alone, whereas a
  // synchronous evaluation also returns it as text.
  EXPECT_EQ(Start("throw new Error('at once')"), "");
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_EQ(outcome.errors[0].text, "Error: at once");
  EXPECT_EQ(outcome.successes, 0);
}

TEST_F(JsRuntimeCode, FreeingTheContextCompletesWhatStillWaits) {
  // This promise never settles, so only freeing the context can complete the evaluation.
  EXPECT_EQ(Start("new Promise(() => {})"), "");
  EXPECT_EQ(Taken(v8_context_free(iso, ctx)), "");
  // Nothing after this may take the freed handle for a live context. The copy in outcome.ctx
  // stays, but Error does not read it.
  ctx = nullptr;
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_EQ(outcome.errors[0].text, "The script context was released before the evaluation completed");
}

TEST_F(JsRuntimeCode, AStartThatFailsOnlyWritesTheText) {
  v8_call_context cc = Call(&Outcome::Success, &Outcome::Error, &outcome);
  // Both callbacks are set, yet neither may be called: without a context the evaluation never
  // starts.
  cc._context = nullptr;
  v8_eval_script(&cc, nullptr, u"1", nullptr);
  EXPECT_THAT(Taken(cc._error), HasSubstr("no context given"));
  EXPECT_EQ(outcome.successes, 0);
  EXPECT_TRUE(outcome.errors.empty());
}

TEST_F(JsRuntimeCode, ANewFailureReplacesTheTextOfTheLast) {
  v8_call_context cc = Call();
  v8_eval_script(&cc, nullptr, u"throw 'first'", nullptr);
  // The first text is still in the call context when this call starts, so its failure has to
  // replace that text, not add to it.
  v8_eval_script(&cc, nullptr, u"throw 'second'", nullptr);
  EXPECT_EQ(Taken(cc._error), "second");
}
