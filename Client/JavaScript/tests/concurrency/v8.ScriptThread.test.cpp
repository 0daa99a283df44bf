// The script thread. Debug and sanitizer builds end the program with the thread rule when an
// engine call comes from another thread: here the pool work of an asynchronous member that
// reaches for its context, its receiver's script object, the registry or the pump. Asynchronous
// members whose pool work touches no engine run clean under the same check, many calls at once,
// in every build but ThreadSanitizer's, which cannot follow the runtime library's own threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Common.MainThread.h"
#include "support/V8TestSupport.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

class TProbe : public Tv8Object {
public:
  int32_t N = 7;
};

class TLate : public Tv8Object {};

//! One engine call that pool work must not make, and the entry point the check names for it.
struct TPoolTouch {
  const char* Name;
  const char* Reported;  //!< a regular expression of the entry point in the report
  void (*Touch)(Tv8Context* context, TProbe* self);
};

const TPoolTouch kTouches[] = {
    {"an evaluation", "An evaluation or call into scripts",
     [](Tv8Context* c, TProbe*) { c->Eval<int32_t>("pool.js", "1"); }},
    {"a property read of the receiver's script object", "An evaluation or call into scripts",
     [](Tv8Context*, TProbe* self) { Tv8ObjectHelper::Get<int32_t>(self, "n"); }},
    {"a new script object", "A script object handle", [](Tv8Context* c, TProbe*) { c->NewObject(); }},
    {"a promise resolver", "A script object handle", [](Tv8Context* c, TProbe*) { c->NewPromiseResolver(); }},
    {"the script object of a new native object", "TClassTemplate::NewV8AndWrap",
     [](Tv8Context* c, TProbe*) { Tv8ObjectHelper::EnsureV8Object(c->New<TProbe>()); }},
    {"a class registration", "Tv8Engine::AddClass",
     [](Tv8Context* c, TProbe*) { c->_engine->AddClass<TLate>("Late"); }},
    {"a global function", "Tv8Engine::Function",
     [](Tv8Context* c, TProbe*) { c->_engine->Function<int32_t>("late", [](Tv8Context*) { return 1; }); }},
    {"a new context", "Tv8Engine::NewContext", [](Tv8Context* c, TProbe*) { c->_engine->NewContext(false, {}); }},
    {"the message pump", "Tv8Context::ProcessMessages", [](Tv8Context* c, TProbe*) { c->ProcessMessages(false); }},
    {"a script exception", "Tv8Context::ThrowException",
     [](Tv8Context* c, TProbe*) { c->ThrowException(v8ErrorPlain, "from the pool", false); }},
};

class V8ScriptThread : public TV8RegistryTest {
protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // The runtime library is not instrumented: ThreadSanitizer reports the platform's own threads.
    GTEST_SKIP() << "the runtime library's threads are beyond ThreadSanitizer";
#endif
    TV8RegistryTest::SetUp();
    while (CheckSynchronize(0)) {
    }
    engine->AddClass<TProbe>("Probe")
        ->New<>([](Tv8Context*, const std::string&, void*) { return New<TProbe>(); })
        ->Property<int32_t>("n", [](Tv8Context*, TProbe* p) { return p->N; })
        // Each of these does its work on a pool task.
        ->Function<void, int32_t>(
            "touchAsync",
            [](Tv8Context* c, TProbe* p, const int32_t& which) { kTouches[which].Touch(c, p); }, "", true)
        ->Function<double, double, double>(
            "sumAsync",
            [this](Tv8Context*, TProbe* p, const double& a, const double& b) {
              NotePoolThread();
              return a + b + p->N;
            },
            "", true)
        ->Function<int32_t, std::string>(
            "failAsync",
            [this](Tv8Context*, TProbe*, const std::string& why) -> int32_t {
              NotePoolThread();
              throw Exception(why);
            },
            "", true)
        ->StaticFunction<TRef<TProbe>, int32_t>(
            "makeAsync",
            [this](Tv8Context*, const int32_t& n) {
              NotePoolThread();
              TRef<TProbe> made = MakeRef<TProbe>();  // a native object alone: wrapped on the script thread
              made->N = n;
              return made;
            },
            "", true);
    Start();
    Run("globalThis.probe = new Probe(); globalThis.settled = []");
  }

  void NotePoolThread() {
    std::lock_guard lock(fLock);
    fPoolThreads.insert(CurrentThreadId());
  }

  // Processes the main thread's queue until the script has seen count outcomes (10 s at most).
  int32_t SettleUntil(int32_t count) {
    int32_t seen = 0;
    for (int i = 0; i < 1000; ++i) {
      while (CheckSynchronize(0)) {
      }
      seen = context->Eval<int32_t>("test.js", "settled.length");
      if (seen >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen;
  }

  std::mutex fLock;
  std::set<uint64_t> fPoolThreads;
};

TEST_F(V8ScriptThread, PoolWorkThatCallsTheEngineEndsTheProgramWithTheThreadRule) {
  if (!v8detail::kScriptThreadChecked) GTEST_SKIP() << "checked in debug and sanitizer builds only";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (size_t i = 0; i < std::size(kTouches); ++i) {
    SCOPED_TRACE(kTouches[i].Name);
    const std::string report = std::string(kTouches[i].Reported) +
                               ".* was called on thread [0-9]+, but the script engine belongs to thread [0-9]+: "
                               "handles, script calls, templates and contexts are used only on the script thread";
    EXPECT_DEATH(
        {
          Run("probe.touchAsync(" + std::to_string(i) + ").then(() => settled.push('done'), "
              "e => settled.push(e.message))");
          SettleUntil(1);  // the pool work aborts before anything settles
        },
        report);
  }
}

TEST_F(V8ScriptThread, AsynchronousMembersWhosePoolWorkTouchesNoEngineRunClean) {
  constexpr int kCalls = 200;
  Run("for (let i = 0; i < " + std::to_string(kCalls) + "; i++) {\n"
      "  const p = i % 3 === 0 ? probe.sumAsync(i, 1).then(v => 'sum ' + v)\n"
      "          : i % 3 === 1 ? Probe.makeAsync(i).then(o => (o instanceof Probe) + ' ' + o.n)\n"
      "          : probe.failAsync('refused ' + i).then(v => 'resolved ' + v, e => e.message);\n"
      "  p.then(text => settled.push(i + ': ' + text));\n"
      "}");
  ASSERT_EQ(SettleUntil(kCalls), kCalls);
  std::set<std::string> expected, seen;
  for (int i = 0; i < kCalls; ++i) {
    const std::string n = std::to_string(i);
    expected.insert(n + ": " + (i % 3 == 0 ? "sum " + std::to_string(i + 1 + 7)
                                : i % 3 == 1 ? "true " + n
                                             : "refused " + n));
  }
  const int32_t count = context->Eval<int32_t>("test.js", "settled.length");
  for (int32_t i = 0; i < count; ++i)
    seen.insert(context->Eval<std::string>("test.js", "settled[" + std::to_string(i) + "]"));
  EXPECT_EQ(seen, expected);
  {
    std::lock_guard lock(fLock);
    EXPECT_FALSE(fPoolThreads.empty());
    EXPECT_EQ(fPoolThreads.count(CurrentThreadId()), 0u);  // the work ran on pool tasks
  }
  // Each failure reached the host once, on the script thread.
  EXPECT_EQ(contextErrors.size(), static_cast<size_t>(kCalls / 3));
}

}  // namespace
