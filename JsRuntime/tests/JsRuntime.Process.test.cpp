// The process platform and isolates: start-up once per process, arguments and flags the
// runtime starts with, isolates per thread and the refusal of foreign threads.
#include <gmock/gmock.h>

#include <thread>

#include "RuntimeFixture.h"

using namespace ksjs::test;
using ::testing::HasSubstr;

// The index picks the record, 0 for the platform record up to 4 for the call context, so its order
// must agree with the checks below. Equal sizes show that both languages lay out as many bytes,
// not that each field sits at the same offset.
extern "C" size_t ks_c_record_size(int which);

TEST(JsRuntimeHeader, RecordsHaveTheSameSizeInC) {
  EXPECT_EQ(ks_c_record_size(0), sizeof(v8_platform_record));
  EXPECT_EQ(ks_c_record_size(1), sizeof(v8_arg_record));
  EXPECT_EQ(ks_c_record_size(2), sizeof(v8_stack_frame));
  EXPECT_EQ(ks_c_record_size(3), sizeof(v8_error_record));
  EXPECT_EQ(ks_c_record_size(4), sizeof(v8_call_context));
}

TEST(JsRuntimeProcess, StartsOnceAndWritesTheEngineVersion) {
  // StartRuntime makes the first start, so the v8_init below with a valid record is a second one
  // and is refused. The null record gets its own message although the runtime runs by then, so
  // that check comes before the one for a repeated start.
  const v8_platform_record& platform = StartRuntime();
  EXPECT_THAT(RuntimeVersion(platform), ::testing::MatchesRegex("10\\.2\\..+"));
  v8_platform_record again{};
  EXPECT_THAT(Taken(v8_init(&again)), HasSubstr("already started"));
  EXPECT_THAT(Taken(v8_init(nullptr)), HasSubstr("no platform record"));
}

// Holds only in a process of its own: after any test that calls StartRuntime, v8_isolate_new would
// find the runtime started and give an isolate.
TEST(JsRuntimeProcess, IsolatesNeedTheRuntime) {
  // This process never starts the runtime.
  char16_t* error = nullptr;
  EXPECT_EQ(v8_isolate_new(&error), nullptr);
  EXPECT_THAT(Taken(error), HasSubstr("v8_init has not run"));
}

class JsRuntimeScripts : public RuntimeTest {};

TEST_F(JsRuntimeScripts, RunInANodeEnvironmentWithTheApplicationArguments) {
  EXPECT_THAT(Eval("process.version"), ::testing::StartsWith("v18."));
  // The first entry, which Node fills with the executable's path, is cut off; the application's
  // arguments follow it directly, with no script path between them.
  EXPECT_EQ(Eval("JSON.stringify(process.argv.slice(1))"), "[\"-host\",\"localhost:8090\",\"-debug\"]");
  EXPECT_EQ(Eval("process.versions.v8"), RuntimeVersion(StartRuntime()));
  EXPECT_EQ(Eval("require('path').join('a', 'b')"), "a/b");
  EXPECT_EQ(Eval("typeof require('fs').readFileSync"), "function");
  EXPECT_EQ(Eval("typeof gc"), "function");
  EXPECT_EQ(Eval("process.execArgv.includes('--expose-gc')"), "true");
  // Node offers SourceTextModule only under --experimental-vm-modules, and lets scripts require
  // internal/url only under --expose-internals, so these two lines check flags as well as modules.
  EXPECT_EQ(Eval("typeof require('vm').SourceTextModule"), "function");
  EXPECT_EQ(Eval("typeof require('internal/url').fileURLToPath"), "function");
}

// Globals that later Node versions have by default and packages count on.
TEST_F(JsRuntimeScripts, WebCryptoAndCustomEventAreGlobals) {
  // The && passes the typeof on only if both names give the same object; otherwise the result is
  // "false".
  EXPECT_EQ(Eval("crypto === require('crypto').webcrypto && typeof crypto.subtle.digest"), "function");
  EXPECT_EQ(Eval("const a = crypto.getRandomValues(new Uint8Array(32)); a.length + ':' + a.some((b) => b !== 0)"),
            "32:true");
  EXPECT_EQ(Eval("/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(crypto.randomUUID())"
                 " && crypto.randomUUID() !== crypto.randomUUID()"),
            "true");
  EXPECT_EQ(Eval("new CustomEvent('ping', { detail: 7 }).detail"), "7");
}

class JsRuntimeShell : public RuntimeTest {
protected:
  void SetUp() override {
    ::setenv("NODE_OPTIONS", "--no-deprecation", 1);  // before the runtime starts in this process
    RuntimeTest::SetUp();
  }
};

TEST_F(JsRuntimeShell, NodeOptionsOfTheShellDoNotReachTheRuntime) {
  // With the option taken over, the property would be true. Comparing with true turns an unset
  // property into "false" as well.
  EXPECT_EQ(Eval("process.noDeprecation === true"), "false");
}

TEST_F(JsRuntimeScripts, AnotherThreadIsRefusedAndChangesNothing) {
  std::string eval, pump, free;
  // The thread only fills the strings, which are read after join. The script reports its refusal
  // through cc._error, the other two calls through their result.
  std::thread other([&] {
    v8_call_context cc = Call();
    v8_eval_script(&cc, nullptr, u"globalThis.touched = true", nullptr);
    eval = Taken(cc._error);
    pump = Taken(v8_process_messages(iso, ctx, 10));
    free = Taken(v8_context_free(iso, ctx));
  });
  other.join();
  EXPECT_THAT(eval, HasSubstr("cannot be used from thread"));
  EXPECT_THAT(pump, HasSubstr("cannot be used from thread"));
  EXPECT_THAT(free, HasSubstr("cannot be used from thread"));
  // Runs on the owning thread, and so also shows that the refused v8_context_free left the context
  // usable.
  EXPECT_EQ(Eval("typeof touched"), "undefined");
}

TEST(JsRuntimeIsolates, EachThreadRunsItsOwnIsolate) {
  StartRuntime();
  // Makes, uses and frees an isolate wholly on the calling thread. Failures to make the isolate or
  // run the script end up as text in out, where the comparisons after the joins show them.
  auto run = [](const std::string& code, std::string& out) {
    char16_t* error = nullptr;
    v8_isolate iso = v8_isolate_new(&error);
    if (!iso) {
      out = "error: " + Taken(error);
      return;
    }
    v8_error_clear(v8_isolate_enter(iso));
    v8_context ctx = v8_context_new(iso, 1, nullptr, nullptr, nullptr, &error);
    v8_call_context cc{iso, ctx, false, nullptr, nullptr, nullptr, nullptr};
    char* text = nullptr;
    v8_arg_record r{V8_TYPE_STRING, &text, -1, nullptr};
    v8_eval_script(&cc, nullptr, U(code).c_str(), &r);
    // The text is copied before v8_value_clear_ex clears the record it was read through.
    out = cc._error ? Taken(cc._error) : std::string(text ? text : "");
    v8_value_clear_ex(iso, ctx, &r);
    v8_error_clear(v8_context_free(iso, ctx));
    v8_error_clear(v8_isolate_leave(iso));
    v8_error_clear(v8_isolate_free(iso));
  };
  std::string a, b;
  // The sum of 0 to 999999 is 999999 * 1000000 / 2 = 499999500000, which a double holds exactly;
  // the string mark makes + join the two. The long loop gives the other thread time to run
  // alongside.
  std::thread ta([&] { run("globalThis.mark = 'a'; let s = 0; for (let i = 0; i < 1e6; ++i) s += i; mark + s", a); });
  std::thread tb([&] { run("typeof mark", b); });
  ta.join();
  tb.join();
  EXPECT_EQ(a, "a499999500000");
  EXPECT_EQ(b, "undefined");
}

TEST(JsRuntimeIsolates, AFreedIsolateLeavesNothingToTheNextOne) {
  StartRuntime();
  std::vector<std::string> seen;
  for (int round = 0; round < 2; ++round) {
    char16_t* error = nullptr;
    v8_isolate iso = v8_isolate_new(&error);
    ASSERT_NE(iso, nullptr) << Taken(error);
    v8_context ctx = v8_context_new(iso, round + 1, nullptr, nullptr, nullptr, &error);
    ASSERT_NE(ctx, nullptr) << Taken(error);
    v8_call_context cc{iso, ctx, false, nullptr, nullptr, nullptr, nullptr};
    char* text = nullptr;
    v8_arg_record r{V8_TYPE_STRING, &text, -1, nullptr};
    v8_eval_script(&cc, nullptr, u"const before = typeof globalThis.kept; globalThis.kept = 1; before", &r);
    // A script that fails leaves its error text in the list, so the final comparison shows the
    // reason.
    seen.push_back(text ? text : Taken(cc._error));
    v8_value_clear_ex(iso, ctx, &r);
    // The context is left to the isolate, which frees it with itself.
    EXPECT_EQ(Taken(v8_isolate_free(iso)), "");
  }
  // A global surviving the first isolate would make the second entry "number".
  EXPECT_EQ(seen, (std::vector<std::string>{"undefined", "undefined"}));
}

// Entries are counted: the same thread may enter twice and then owes two leaves, while a leave
// without an entry is an error.
TEST(JsRuntimeIsolates, EnterAndLeaveMustPair) {
  StartRuntime();
  char16_t* error = nullptr;
  v8_isolate iso = v8_isolate_new(&error);
  ASSERT_NE(iso, nullptr);
  EXPECT_THAT(Taken(v8_isolate_leave(iso)), HasSubstr("not entered"));
  EXPECT_EQ(Taken(v8_isolate_enter(iso)), "");
  EXPECT_EQ(Taken(v8_isolate_enter(iso)), "");
  EXPECT_EQ(Taken(v8_isolate_leave(iso)), "");
  EXPECT_EQ(Taken(v8_isolate_leave(iso)), "");
  EXPECT_EQ(Taken(v8_isolate_free(iso)), "");
}

// Needs a process of its own, since no later test there could start the runtime again.
TEST(JsRuntimeProcess, CleanupWaitsForTheLastIsolateAndIsFinal) {
  StartRuntime();
  char16_t* error = nullptr;
  v8_isolate iso = v8_isolate_new(&error);
  ASSERT_NE(iso, nullptr);
  v8_cleanup();  // an isolate still lives: nothing happens
  // Making a context proves that the cleanup above left the runtime working. Freeing the isolate
  // then takes this context with it, and only the next v8_cleanup takes effect.
  v8_context ctx = v8_context_new(iso, 1, nullptr, nullptr, nullptr, &error);
  ASSERT_NE(ctx, nullptr) << Taken(error);
  EXPECT_EQ(Taken(v8_isolate_free(iso)), "");
  v8_cleanup();
  v8_platform_record again{};
  EXPECT_THAT(Taken(v8_init(&again)), HasSubstr("cannot be started again"));
  EXPECT_EQ(v8_isolate_new(&error), nullptr);
  v8_error_clear(error);
}
