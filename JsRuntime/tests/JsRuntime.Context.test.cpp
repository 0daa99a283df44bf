// Contexts: Node.js environments on an isolate, the message pump, and the reports of errors
// that no evaluation receives.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <v8-profiler.h>

#include <chrono>
#include <thread>

#include "JsRuntime.Internal.h"
#include "RuntimeFixture.h"

using namespace ksjs::test;
using ::testing::HasSubstr;

namespace {

class JsRuntimeContext : public RuntimeTest {
protected:
  // Milliseconds one pump with the given wait took.
  double TimedPump(int32_t waitMs) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Taken(v8_process_messages(iso, ctx, waitMs)), "");
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }

  // The text the source gives in a context of a new isolate on a thread of its own.
  static std::string EvalOnAnotherThread(const std::string& source) {
    std::string result;
    std::thread other([&] {
      char16_t* error = nullptr;
      v8_isolate otherIso = v8_isolate_new(&error);
      if (!otherIso) {
        result = "error: " + Taken(error);
        return;
      }
      v8_error_clear(v8_isolate_enter(otherIso));
      v8_context c = v8_context_new(otherIso, 1, nullptr, nullptr, nullptr, &error);
      v8_call_context cc{otherIso, c, false, nullptr, nullptr, nullptr, nullptr};
      char* text = nullptr;
      v8_arg_record r{V8_TYPE_STRING, &text, -1, nullptr};
      v8_eval_script(&cc, nullptr, U(source).c_str(), &r);
      result = cc._error ? "error: " + Taken(cc._error) : std::string(text ? text : "");
      v8_value_clear_ex(otherIso, c, &r);
      v8_error_clear(v8_context_free(otherIso, c));
      v8_error_clear(v8_isolate_leave(otherIso));
      v8_error_clear(v8_isolate_free(otherIso));
    });
    other.join();
    return result;
  }
};

}  // namespace

TEST_F(JsRuntimeContext, ContextsOnOneIsolateFollowEachOtherCleanly) {
  EXPECT_EQ(Eval("globalThis.first = 1; setInterval(() => {}, 1000); 'ok'"), "ok");
  EXPECT_EQ(Taken(v8_context_free(iso, ctx)), "");  // with a live interval
  ctx = NewContext();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(Eval("typeof first"), "undefined");
  EXPECT_EQ(Eval("require('os').EOL === '\\n'"), "true");
}

// Freeing an environment closes its handles on an event loop, with script execution forbidden on
// the whole isolate. Work of another context that is due by then must wait for the pump, not be
// run into that refusal (which stopped the context as if its script had failed fatally).
TEST_F(JsRuntimeContext, FreeingAContextLeavesTheDueWorkOfAnotherToThePump) {
  struct Case {
    const char* what;
    const char* arm;    // leaves work due in ctx
    const char* after;  // holds once the pump ran that work
  };
  const Case cases[] = {
      {"interval", "setInterval(() => { done++ }, 1)", "done >= 3"},  // it keeps its schedule
      {"immediate", "setImmediate(() => { done++ })", "done === 1"},
      {"file system request", "require('fs').stat('/', () => { done++ })", "done === 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Eval(std::string("globalThis.done = 0; ") + c.arm + "; 'armed'"), "armed");
    v8_context doomed = NewContext();
    ASSERT_NE(doomed, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the timer is due, the request done
    EXPECT_EQ(Taken(v8_context_free(iso, doomed)), "");
    EXPECT_EQ(Eval("'alive'"), "alive");
    PumpUntil([&] { return Eval(c.after) == "true"; });
    EXPECT_EQ(Eval(c.after), "true");
    EXPECT_TRUE(sink.reports.empty()) << sink.reports.front().text;
    sink.reports.clear();
    EXPECT_EQ(Taken(v8_context_free(iso, ctx)), "");
    ctx = NewContext();
    ASSERT_NE(ctx, nullptr);
  }
  // The loops of freed contexts (with the data Node keeps on them) serve the next ones.
  EXPECT_EQ(iso->loops.size(), 2u);
}

TEST_F(JsRuntimeContext, AGlobalTemplateMakesTheGlobalObject) {
  char16_t* error = nullptr;
  v8_template global = v8_object_template_new(iso, 0, &error);
  ASSERT_NE(global, nullptr) << Taken(error);
  EXPECT_EQ(Taken(v8_context_free(iso, ctx)), "");
  ctx = NewContext(global);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(Eval("typeof process.version"), "string");
  v8_object_template_free(global);
  EXPECT_EQ(v8_object_template_new(iso, -1, &error), nullptr);
  EXPECT_THAT(Taken(error), HasSubstr("negative"));
}

TEST_F(JsRuntimeContext, ThePumpRunsTimersThatFallDueWithinItsTime) {
  EXPECT_EQ(Eval("globalThis.fired = 0; setTimeout(() => { fired = 1 }, 500); 'set'"), "set");
  EXPECT_LT(TimedPump(10), 400);
  EXPECT_EQ(Eval("fired"), "0");
  double took = TimedPump(3000);
  EXPECT_EQ(Eval("fired"), "1");
  EXPECT_LT(took, 2500);  // nothing left to wait for once the timer ran
}

TEST_F(JsRuntimeContext, ThePumpReturnsAtOnceWhenNothingCanFallDue) {
  EXPECT_LT(TimedPump(5000), 1000);
  EXPECT_EQ(Eval("setTimeout(() => {}, 100).unref(); 'unref'"), "unref");
  EXPECT_LT(TimedPump(5000), 1000);
}

TEST_F(JsRuntimeContext, ThePumpWaitsNoLongerThanItIsGiven) {
  EXPECT_EQ(Eval("setInterval(() => {}, 5); 'busy'"), "busy");
  double took = TimedPump(200);
  EXPECT_GE(took, 190);
  EXPECT_LT(took, 1500);
}

TEST_F(JsRuntimeContext, PromiseJobsAndTicksRunWithEvaluationsAndThePump) {
  EXPECT_EQ(Eval("globalThis.order = []; Promise.resolve().then(() => order.push('job'));"
                 "process.nextTick(() => order.push('tick')); order.push('sync'); 'queued'"),
            "queued");
  EXPECT_EQ(Eval("order.join()"), "sync,tick,job");
  EXPECT_EQ(Eval("setTimeout(() => Promise.resolve().then(() => order.push('late')), 0); 'x'"), "x");
  PumpUntil([&] { return Eval("order.length") == "4"; });
  EXPECT_EQ(Eval("order.join()"), "sync,tick,job,late");
}

TEST_F(JsRuntimeContext, AnUncaughtExceptionReachesTheErrorCallbackWithItsStack) {
  EXPECT_EQ(Eval("function outer() {\n  inner();\n}\nfunction inner() {\n  throw new RangeError('x');\n}\n"
                 "setTimeout(outer, 0); 'armed'",
                 "app.js"),
            "armed");
  PumpUntil([&] { return !sink.reports.empty(); });
  ASSERT_EQ(sink.reports.size(), 1u);
  const CopiedReport& r = sink.reports[0];
  EXPECT_EQ(r.kind, 2);
  EXPECT_EQ(r.text, "RangeError: x");
  EXPECT_EQ(r.url, "app.js");
  EXPECT_EQ(r.lineNo, 5);
  EXPECT_EQ(r.column, 9);
  EXPECT_EQ(r.line, "  throw new RangeError('x');");
  EXPECT_FALSE(r.ownData);
  ASSERT_GE(r.frames.size(), 2u);
  EXPECT_EQ(r.frameFunctions[0], "inner");
  EXPECT_EQ(r.frames[0]._line, 5);
  EXPECT_EQ(r.frameFunctions[1], "outer");
  EXPECT_EQ(r.frames[1]._line, 2);
  EXPECT_EQ(r.frameUrls[1], "app.js");
  EXPECT_EQ(r.frameLines[1], "  inner();");
  EXPECT_EQ(Eval("'still running'"), "still running");
}

TEST_F(JsRuntimeContext, AnUnhandledRejectionReachesTheErrorCallback) {
  EXPECT_EQ(Eval("Promise.reject(new TypeError('nobody listens')); 'ok'", "app.js"), "ok");
  PumpUntil([&] { return !sink.reports.empty(); });
  ASSERT_EQ(sink.reports.size(), 1u);
  EXPECT_EQ(sink.reports[0].text, "TypeError: nobody listens");
  EXPECT_EQ(sink.reports[0].url, "app.js");
}

TEST_F(JsRuntimeContext, AnErrorOfATickAfterAnEvaluationReachesTheErrorCallback) {
  EXPECT_EQ(Eval("process.nextTick(() => { throw new Error('in a tick') }); 'done'"), "done");
  ASSERT_EQ(sink.reports.size(), 1u);  // ticks run when the evaluation ends
  EXPECT_EQ(sink.reports[0].text, "Error: in a tick");
  EXPECT_EQ(Eval("'next'"), "next");
}

TEST_F(JsRuntimeContext, ProcessExitStopsTheContextNotTheProgram) {
  v8_call_context cc = Call();
  v8_eval_script(&cc, nullptr, u"process.exit(3); 'not reached'", nullptr);
  EXPECT_THAT(Taken(cc._error), HasSubstr("process.exit(3) was called"));
  ASSERT_EQ(sink.reports.size(), 1u);
  EXPECT_THAT(sink.reports[0].text, HasSubstr("process.exit(3) was called: the script context has stopped"));
  EXPECT_THAT(Eval("1"), HasSubstr("the context has stopped"));
  EXPECT_EQ(Taken(v8_process_messages(iso, ctx, 10)), "");
  EXPECT_EQ(Taken(v8_context_free(iso, ctx)), "");
  ctx = NewContext();  // the isolate serves the next context
  EXPECT_EQ(Eval("'alive'"), "alive");
}

TEST_F(JsRuntimeContext, ProcessExitFromATimerStopsTheContext) {
  EXPECT_EQ(Eval("setTimeout(() => process.exit(0), 0); 'armed'"), "armed");
  PumpUntil([&] { return !sink.reports.empty(); });
  ASSERT_EQ(sink.reports.size(), 1u);
  EXPECT_THAT(sink.reports[0].text, HasSubstr("process.exit(0) was called"));
  EXPECT_THAT(Eval("1"), HasSubstr("has stopped"));
}

// Scripts that reach many of Node's bindings: each environment sets their templates again.
constexpr char kManyBindings[] =
    "{ const fs = require('fs'); fs.readFileSync('/proc/self/stat'); fs.promises.stat('/'); }"
    "require('vm').runInNewContext('1 + 1'); require('zlib').gzipSync('abc');"
    "new TextDecoder('latin1').decode(new Uint8Array([65])); new (require('worker_threads').MessageChannel)().port1.close();"
    "require('stream').Readable.from(['a']).read(); require('crypto').createHash('sha256').update('x').digest('hex');"
    "require('net').createServer().listen(0, '127.0.0.1').close(); 'ok'";

// Makes n contexts one after the other, each reaching the bindings above before it is freed.
class JsRuntimeBindingCycles : public JsRuntimeContext {
protected:
  void CycleReachingManyBindings(int n) {
    for (int i = 0; i < n; ++i) {
      v8_context c = NewContext();
      ASSERT_NE(c, nullptr);
      ASSERT_EQ(EvalIn(c, kManyBindings), "ok");
      ASSERT_EQ(Taken(v8_context_free(iso, c)), "");
    }
  }
};

// The templates Node makes anew for every environment (kept by eternal handles) go with the
// freed context, while those of a context alive, and the ones Node's isolate data keeps for the
// next environment, stay usable.
TEST_F(JsRuntimeBindingCycles, FreedContextsLeaveNoTemplatesBehind) {
  auto templates = [&] {
    v8::Locker locker(iso->isolate);
    v8::Isolate::Scope scope(iso->isolate);
    v8::HandleScope handles(iso->isolate);
    const v8::HeapSnapshot* snapshot = iso->isolate->GetHeapProfiler()->TakeHeapSnapshot();
    int count = 0;
    for (int i = 0; i < snapshot->GetNodesCount(); ++i) {
      v8::String::Utf8Value name(iso->isolate, snapshot->GetNode(i)->GetName());
      if (std::string_view(*name) == "system / FunctionTemplateInfo") ++count;
    }
    const_cast<v8::HeapSnapshot*>(snapshot)->Delete();
    return count;
  };
  auto cycle = [&](int n) { CycleReachingManyBindings(n); };
  EXPECT_EQ(Eval(kManyBindings), "ok");
  // Alongside a context that lives on: what the others set stays while it lives.
  cycle(3);
  EXPECT_EQ(Eval(kManyBindings), "ok");
  EXPECT_EQ(Taken(v8_context_free(iso, ctx)), "");
  ctx = nullptr;
  cycle(3);
  const int before = templates();
  cycle(12);
  EXPECT_EQ(templates(), before);
  ctx = NewContext();
  EXPECT_EQ(Eval(kManyBindings), "ok");
}

// V8 never reuses an eternal slot: every environment's templates took new ones, and the table
// grew by them for the isolate's life. Once no context lives, the slots Node's isolate data still
// names move down and the next environments take the freed ones again: each time the last context
// went the table is as long as after the first ones (one set more for a second event loop's
// isolate data), and the moved templates serve every later context
// (each cycle reaches the bindings again), also one that lives beside others made and freed.
TEST_F(JsRuntimeBindingCycles, FreedContextsGiveTheirEternalSlotsBack) {
  ASSERT_NE(iso->eternals, nullptr);
  // The table's first field is its count of slots given out.
  auto slots = [&] { return *static_cast<const int32_t*>(iso->eternals); };
  EXPECT_EQ(Taken(v8_context_free(iso, ctx)), "");
  ctx = nullptr;
  auto cycle = [&](int n) { CycleReachingManyBindings(n); };
  cycle(3);
  const int32_t before = slots();
  cycle(64);
  EXPECT_EQ(slots(), before);
  // Beside a live context nothing moves: the table grows past a block, which goes again after.
  ctx = NewContext();
  cycle(24);
  EXPECT_GT(slots() - before, 256);
  EXPECT_EQ(Eval(kManyBindings), "ok");
  EXPECT_EQ(Taken(v8_context_free(iso, ctx)), "");
  ctx = nullptr;
  cycle(16);
  // The second context's event loop, spare now, keeps its own isolate data with its own set.
  const int32_t twoSets = slots();
  EXPECT_LE(twoSets - before, before - iso->eternalsBase);
  cycle(16);
  EXPECT_EQ(slots(), twoSets);
  ctx = NewContext();
  EXPECT_EQ(Eval(kManyBindings), "ok");
}

// Every environment compiles Node's built-in modules; they come from one code cache of the
// process. A later context, on this isolate or on another thread's, compiles none of them from
// source (the modules a context required after its start included), and they work there.
TEST_F(JsRuntimeContext, LaterContextsCompileNodesBuiltinsFromTheSharedCache) {
  // libnode constructs its builtin loaders through the runtime's constructor.
  Dl_info found{};
  ASSERT_NE(::dladdr(::dlsym(RTLD_DEFAULT, "_ZN4node8builtins13BuiltinLoaderC1Ev"), &found), 0);
  EXPECT_THAT(found.dli_fname, HasSubstr("kestrova.jsruntime"));
  const std::string usage =
      "const zlib = require('zlib'); const back = zlib.gunzipSync(zlib.gzipSync('kestrova')).toString();"
      "const u = require('internal/test/binding').internalBinding('builtins').getCacheUsage();"
      "[[...u.compiledWithCache].length > 30, [...u.compiledWithoutCache].join(','),"
      " [...u.compiledWithCache].includes('zlib'), back, typeof crypto.randomUUID()].join(' ')";
  EXPECT_EQ(Eval("require('internal/test/binding'); require('zlib').deflateSync('x').length > 0"), "true");
  v8_context second = NewContext();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(EvalIn(second, usage), "true  true kestrova string");
  EXPECT_EQ(Taken(v8_context_free(iso, second)), "");

  EXPECT_EQ(EvalOnAnotherThread(usage), "true  true kestrova string");
}

// The builtins' caches are made when a module is first compiled, before it ran, and so held none
// of the functions V8 compiles only when they are first called: every context compiled those
// again. Once an earlier context ran them, later contexts get them compiled from the cache, on
// this isolate (while the earlier one lives and after it went) and on another thread's. V8 tells
// of a function whether it is compiled yet (its status is 1, "a function", while it is not).
class JsRuntimeWarmCaches : public JsRuntimeContext {
protected:
  void SetUp() override {
    v8::V8::SetFlagsFromString("--allow-natives-syntax");
    JsRuntimeContext::SetUp();
  }
};

TEST_F(JsRuntimeWarmCaches, FunctionsOfBuiltinsAnEarlierContextRanArriveCompiled) {
  // Two functions the start of a context never calls, and their results.
  const std::string compiled =
      "(() => { const p = require('path'), u = require('util');"
      " return [p.relative, u.inspect].map((f) => %GetOptimizationStatus(f) !== 1).join(' '); })()";
  const std::string results = "require('path').relative('/a/b', '/a/c') + ' ' + require('util').inspect({ a: 1 })";
  EXPECT_EQ(Eval(compiled), "false false");
  EXPECT_EQ(Eval(results), "../c { a: 1 }");
  EXPECT_EQ(Eval(compiled), "true true");

  v8_context second = NewContext();  // while the first lives
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(EvalIn(second, compiled), "true true");
  EXPECT_EQ(EvalIn(second, results), "../c { a: 1 }");
  EXPECT_EQ(Taken(v8_context_free(iso, second)), "");
  EXPECT_EQ(Taken(v8_context_free(iso, ctx)), "");
  ctx = NewContext();  // after both went
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(Eval(compiled), "true true");

  EXPECT_EQ(EvalOnAnotherThread(compiled + " + ' ' + " + results), "true true ../c { a: 1 }");
}

// The contexts of an isolate share the builtins' compiled scripts: a builtin's functions come
// from one script, whichever context compiled it first and whether that one still lives, while
// each context keeps its own module objects; other isolates read them from caches. Errors thrown in a builtin name the lines of its
// module's source, as Node's own compilation gives them.
TEST_F(JsRuntimeWarmCaches, ContextsOfAnIsolateShareTheBuiltinsScripts) {
  // The script of a builtin function each context got at its start and one required later.
  const std::string ids = "[require('path').relative, require('zlib').gzipSync].map((f) => %FunctionGetScriptId(f)).join(' ')";
  // The line of the validator's throw, and whether the source's line there holds it.
  const std::string thrown = R"js((() => { try { require('path').relative(1, 'b'); } catch (e) {
    const [, line] = /\(node:internal\/validators:(\d+):\d+\)/.exec(e.stack);
    const src = process.binding('natives')['internal/validators'];
    return e.code + ' ' + src.split('\n')[line - 1].includes('throw new ERR_INVALID_ARG_TYPE'); } })())js";
  // Another thread's isolate, before this one started or freed another context, reads the
  // builtins from the caches made as this context compiled them.
  EXPECT_EQ(Eval("require('internal/test/binding') && 'required'"), "required");
  EXPECT_EQ(EvalOnAnotherThread("[...require('internal/test/binding').internalBinding('builtins')"
                                ".getCacheUsage().compiledWithoutCache].join(',')"),
            "");
  const std::string first = Eval(ids);
  EXPECT_EQ(Eval(thrown), "ERR_INVALID_ARG_TYPE true");
  v8_context second = NewContext();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(EvalIn(second, ids), first);
  EXPECT_EQ(EvalIn(second, thrown), "ERR_INVALID_ARG_TYPE true");
  // Module objects stay each context's own.
  EXPECT_EQ(EvalIn(second, "require('path').kestrova = 1; require('zlib').gunzipSync(require('zlib').gzipSync('k')) + ''"), "k");
  EXPECT_EQ(Eval("typeof require('path').kestrova"), "undefined");
  EXPECT_EQ(Taken(v8_context_free(iso, ctx)), "");
  ctx = nullptr;
  EXPECT_EQ(EvalIn(second, ids), first);
  EXPECT_EQ(Taken(v8_context_free(iso, second)), "");
  ctx = NewContext();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(Eval(ids), first);
  EXPECT_EQ(Eval(thrown), "ERR_INVALID_ARG_TYPE true");
  EXPECT_EQ(EvalOnAnotherThread(thrown), "ERR_INVALID_ARG_TYPE true");
}

// Each context reads the builtins' scripts from that cache, and V8 lists every script it reads so
// for good; the lists are compacted as contexts go, so freed contexts leave no heap behind.
TEST_F(JsRuntimeContext, ContextsStartedFromTheSharedCacheLeaveNoHeapBehind) {
  EXPECT_EQ(Taken(v8_context_free(iso, ctx)), "");
  ctx = nullptr;
  auto heapAfterCollection = [&] {
    v8::Locker locker(iso->isolate);
    v8::Isolate::Scope scope(iso->isolate);
    iso->isolate->LowMemoryNotification();
    v8::HeapStatistics heap;
    iso->isolate->GetHeapStatistics(&heap);
    return static_cast<double>(heap.used_heap_size());
  };
  auto cycle = [&](int n) {
    for (int i = 0; i < n; ++i) {
      v8_context c = NewContext();
      ASSERT_NE(c, nullptr);
      ASSERT_EQ(Taken(v8_context_free(iso, c)), "");
    }
  };
  cycle(32);
  const double before = heapAfterCollection();
  cycle(64);
  // Some 870 bytes a context stayed before the compaction: 55 KB for these 64.
  EXPECT_LT(heapAfterCollection() - before, 16.0 * 1024);
  ctx = NewContext();
}

// A heap small enough for a script to reach its limit at once; V8 reads the flag for each isolate
// it makes.
class JsRuntimeHeapLimit : public JsRuntimeContext {
protected:
  void SetUp() override {
    v8::V8::SetFlagsFromString("--max-old-space-size=48");
    JsRuntimeContext::SetUp();
  }
};

// The script that allocates without bound is ended and its context stopped as process.exit stops
// it; the program, the isolate and its other contexts go on.
TEST_F(JsRuntimeHeapLimit, AScriptThatExhaustsTheHeapStopsItsContextNotTheProgram) {
  constexpr char kGrow[] = "const kept = []; for (;;) kept.push(new Array(10000).fill(kept.length));";
  auto collect = [&] {
    v8::Locker locker(iso->isolate);
    v8::Isolate::Scope scope(iso->isolate);
    iso->isolate->LowMemoryNotification();
    v8::HeapStatistics heap;
    iso->isolate->GetHeapStatistics(&heap);
    return heap.heap_size_limit();
  };
  // What a freed context held can wait for the second pass of the weak callbacks, a platform
  // task; the isolate's next turn runs it, and the collection after it frees that memory.
  auto heapLimit = [&] {
    collect();
    EXPECT_EQ(Taken(v8_process_messages(iso, ctx, 0)), "");
    return collect();
  };
  const size_t initialLimit = heapLimit();
  struct Case {
    const char* what;
    std::string code;  // runs in the doomed context
    bool failsAtOnce;  // the evaluation itself reaches the limit
  };
  const Case cases[] = {
      {"evaluation", kGrow, true},
      {"timer", std::string("setTimeout(() => { ") + kGrow + " }, 0); 'armed'", false},
      {"held by the global object", "globalThis.kept = []; for (;;) kept.push({ n: kept.length, s: 'x' + kept.length });",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReportSink doomedSink;
    char16_t* error = nullptr;
    v8_context doomed = v8_context_new(iso, 2, nullptr, &ReportSink::Receive, &doomedSink, &error);
    ASSERT_NE(doomed, nullptr) << Taken(error);
    const std::string outcome = EvalIn(doomed, c.code);
    if (c.failsAtOnce) {
      EXPECT_EQ(outcome, "error: Script heap limit reached: the script context has stopped");
    } else {
      EXPECT_EQ(outcome, "armed");
      PumpUntil([&] { return !doomedSink.reports.empty(); });
    }
    ASSERT_EQ(doomedSink.reports.size(), 1u);
    EXPECT_EQ(doomedSink.reports[0].text, "Script heap limit reached: the script context has stopped");
    EXPECT_EQ(EvalIn(doomed, "1"), "error: v8_eval_script: the context has stopped: its script reached the heap limit");
    // The other context runs and allocates, also before the stopped one is freed.
    EXPECT_EQ(Eval("new Array(1e6).fill(7).reduce((a, b) => a + b, 0)"), "7000000");
    EXPECT_EQ(Taken(v8_context_free(iso, doomed)), "");
    EXPECT_EQ(Eval("'still here'"), "still here");
  }
  EXPECT_TRUE(sink.reports.empty());
  // The limit was raised for the unwinding and is back once the memory was collected; the guard
  // holds for the next script too.
  EXPECT_EQ(heapLimit(), initialLimit);
  EXPECT_EQ(Eval(kGrow), "error: Script heap limit reached: the script context has stopped");
}

TEST_F(JsRuntimeContext, EnterAndLeaveMustPair) {
  EXPECT_THAT(Taken(v8_context_leave(iso, ctx)), HasSubstr("not entered"));
  EXPECT_EQ(Taken(v8_context_enter(iso, ctx)), "");
  EXPECT_EQ(Eval("'inside'"), "inside");
  EXPECT_EQ(Taken(v8_context_leave(iso, ctx)), "");
  EXPECT_EQ(Taken(v8_context_enter(iso, ctx)), "");  // freeing leaves what was entered
}

TEST_F(JsRuntimeContext, AContextOfAnotherIsolateIsRefused) {
  char16_t* error = nullptr;
  v8_isolate other = v8_isolate_new(&error);
  ASSERT_NE(other, nullptr);
  EXPECT_THAT(Taken(v8_context_free(other, ctx)), HasSubstr("does not belong"));
  EXPECT_THAT(Taken(v8_process_messages(other, ctx, 0)), HasSubstr("does not belong"));
  EXPECT_EQ(Taken(v8_isolate_free(other)), "");
  EXPECT_EQ(Eval("'mine'"), "mine");
}
