// The context: a real Node.js environment, its release, the message pump with its high-priority
// requests, error reports, thrown exceptions, the session stack and tracked native objects.
#include <gmock/gmock.h>

#include <chrono>
#include <thread>
#include <utility>

#include "support/V8TestSupport.h"

using namespace kestrova;
using namespace kestrova::test;
using ::testing::HasSubstr;

namespace {

class V8Context : public ::testing::Test {
protected:
  // The callback captures the fixture and appends to errors, and the engine is given the address
  // of session. Both members therefore have to outlive the engine, which holds because TearDown
  // deletes it before the fixture's members are destroyed.
  void SetUp() override {
    SetProgramArguments({"kestrova.client.tests"});
    engine = new Tv8Engine(nullptr, nullptr, &session);
    context = engine->NewContext(true, [this](TErrorData& record) { errors.push_back(TReceivedError::Of(record)); });
  }
  void TearDown() override { delete engine; }

  TFakeClientSession session;
  Tv8Engine* engine = nullptr;
  // Owned by the engine: the tests release it but never delete it.
  Tv8Context* context = nullptr;
  std::vector<TReceivedError> errors;
};

// Counts its destruction into a shared log.
class TTracked : public Tv8Object {
public:
  // Keeps a reference to the log, so the object must die before the test body that declares the
  // log ends.
  TTracked(std::vector<std::string>& log, std::string name) : fLog(log), fName(std::move(name)) {}
  ~TTracked() override { fLog.push_back(fName); }

private:
  std::vector<std::string>& fLog;
  std::string fName;
};

}  // namespace

TEST_F(V8Context, ScriptsRunInARealNodeEnvironment) {
  EXPECT_THAT(EvalText(context, "process.version"), ::testing::StartsWith("v18."));
  EXPECT_EQ(EvalText(context, "require('path').basename('/a/b.js')"), "b.js");
  EXPECT_EQ(EvalText(context, "typeof require('crypto').createHash"), "function");
  EXPECT_EQ(EvalText(context, "typeof gc"), "function");
  EXPECT_TRUE(context->_developer_mode);
  EXPECT_EQ(context->Thread(), CurrentThreadId());
}

TEST_F(V8Context, ContextsGetIncreasingIds) {
  const int32_t next = Tv8Engine::NextContextId();
  Tv8Context* second = engine->NewContext(false, nullptr);
  // Only the difference is checked, because the id source is static and does not start afresh with
  // this engine.
  EXPECT_EQ(Tv8Engine::NextContextId(), next + 1);
  EXPECT_EQ(engine->_contexts.GetCount(), 2);
  EXPECT_EQ(EvalText(second, "'second'"), "second");
}

// Release empties the context but leaves its entry in the engine's list, so the pointer can still
// be used for a second release, for pumping and for a refused evaluation. The global set here must
// not show up in the next context.
TEST_F(V8Context, ReleasingTwiceIsHarmlessAndTheEngineKeepsTheObject) {
  EXPECT_EQ(EvalText(context, "globalThis.__unloadAllModules = () => { globalThis.unloaded = true }; 1"), "1");
  context->ReleaseContext();
  EXPECT_EQ(context->_context, nullptr);
  EXPECT_EQ(context->_tracked_objects, nullptr);
  context->ReleaseContext();
  EXPECT_EQ(engine->_contexts.GetCount(), 1);
  EXPECT_EQ(context->ObjectCount(), 0);
  context->ProcessMessages(false);  // the pump still serves the isolate
  // Evaluating in a released context gives an error text back instead of touching the null
  // _context.
  EXPECT_THAT(EvalText(context, "1"), HasSubstr("no context given"));
  Tv8Context* next = engine->NewContext(false, nullptr);
  EXPECT_EQ(EvalText(next, "typeof unloaded"), "undefined");
}

TEST_F(V8Context, ReleaseDropsTrackedObjectsLastAddedFirst) {
  std::vector<std::string> log;
  for (const char* name : {"first", "second"}) {
    auto* obj = New<TTracked>(log, name);
    obj->__AddRef();  // the reference its script object would hold
    context->_tracked_objects->Add(obj);
  }
  context->ReleaseContext();
  // Reverse order of adding: "second" was tracked last and goes first. Each name appears once, so
  // no object is destroyed twice.
  EXPECT_EQ(log, (std::vector<std::string>{"second", "first"}));
}

TEST_F(V8Context, AnObjectTheRuntimeDiscardsIsUnboundAndReleased) {
  std::vector<std::string> log;
  auto* obj = New<TTracked>(log, "bound");
  obj->__AddRef();
  // Address 1 is merely non-null. The callback may compare or clear this field but must not read
  // through it.
  obj->_js_instance = reinterpret_cast<void*>(0x1);
  obj->_js_context = context;
  obj->_js_track = true;
  obj->js_invoke_get([](Tv8Object*, const std::string&) { return Variant(); });
  context->_tracked_objects->Add(obj);
  // Called directly, so the test does not depend on when the garbage collector runs.
  TClassTemplate<>::ObjectFreeCallback(obj);
  EXPECT_EQ(log, (std::vector<std::string>{"bound"}));
  // The object must leave the tracking list as it dies. A stale entry would be released again when
  // the engine goes in TearDown.
  EXPECT_EQ(context->_tracked_objects->Count(), 0);
  TClassTemplate<>::ObjectFreeCallback(nullptr);
}

// Requests are counted, not switched: two requests and one release leave one open, so the priority
// stays high until the second release.
TEST_F(V8Context, HighPriorityRequestsMakeThePumpWaitLong) {
  context->HighPriority(true);
  context->HighPriority(true);
  context->HighPriority(false);
  EXPECT_TRUE(context->HighPriority());
  EXPECT_EQ(EvalText(context, "globalThis.fired = 0; setTimeout(() => fired++, 500); 'set'"), "set");
  context->ProcessMessages(false);  // waits up to 1000 ms: the timer falls due within
  EXPECT_EQ(EvalText(context, "fired"), "1");

  context->HighPriority(false);
  EXPECT_FALSE(context->HighPriority());
  // The 500 ms delay lies between the two pump times: too long for the 10 ms pass, short enough
  // for the 1000 ms one. Changing any of the three can make the checks below meaningless.
  EXPECT_EQ(EvalText(context, "setTimeout(() => fired++, 500); 'again'"), "again");
  context->ProcessMessages(false);  // 10 ms only
  EXPECT_EQ(EvalText(context, "fired"), "1");
  context->ProcessMessages(true);  // a waiting pump takes 1000 ms
  EXPECT_EQ(EvalText(context, "fired"), "2");
}

// The count stops at zero. If it fell to -1, the request that follows would only bring it back to
// 0 and the priority would stay low.
TEST_F(V8Context, AReleaseWithoutARequestDoesNotCancelTheNextRequest) {
  context->HighPriority(false);
  context->HighPriority(true);
  EXPECT_TRUE(context->HighPriority());
}

TEST_F(V8Context, AnUncaughtScriptErrorReachesTheErrorCallback) {
  EXPECT_EQ(EvalText(context,
                     "function check(n) {\n  if (n > 2) throw new RangeError('too big: ' + n);\n}\n"
                     "setTimeout(() => check(3), 0); 'armed'",
                     "file:///apps/check.js"),
            "armed");
  // The throw happens in a timer, after EvalText has returned 'armed'. No native caller is left to
  // receive it, so the callback is the only way to learn of it.
  PumpUntil(context, [&] { return !errors.empty(); });
  ASSERT_EQ(errors.size(), 1u);
  const TReceivedError& e = errors[0];
  EXPECT_EQ(e.Kind, 2);
  EXPECT_EQ(e.Message, "RangeError: too big: 3");
  EXPECT_EQ(e.Url, "file:///apps/check.js");
  EXPECT_EQ(e.Line, 2);
  // Columns count from 1: two spaces, "if (n > 2) " up to column 13, "throw " up to 19, so 20 is
  // the "new" where the error is created, not the "throw".
  EXPECT_EQ(e.Column, 20);
  EXPECT_EQ(e.SourceLine, "  if (n > 2) throw new RangeError('too big: ' + n);");
  ASSERT_GE(e.FrameLines.size(), 2u);
  EXPECT_EQ(e.FrameFunctions[0], "check");
  EXPECT_EQ(e.FrameLines[0], 2);
  EXPECT_EQ(e.FrameLines[1], 4);
}

TEST_F(V8Context, ANativeErrorOutsideScriptsHasNoPlace) {
  context->Error(v8ErrorRefused, "the operation is not allowed");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Kind, 2);
  EXPECT_EQ(errors[0].Message, "the operation is not allowed");
  EXPECT_EQ(errors[0].Url, "");
  EXPECT_EQ(errors[0].Line, -1);
  EXPECT_EQ(errors[0].Column, -1);
  EXPECT_FALSE(errors[0].HasCallStack);

  Tv8ErrorData record;
  record._kind = 1;
  // A record built by the caller keeps its own kind, here 1, where the overload taking a code and
  // a text reported 2.
  context->Error(record);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1].Kind, 1);

  // Without a callback both overloads drop the report quietly, so the count stays at two.
  context->_error_callback = nullptr;
  context->Error(v8ErrorPlain, "nobody listens");
  context->Error(record);
  EXPECT_EQ(errors.size(), 2u);
}

TEST_F(V8Context, AnExceptionNeedsAScriptToThrowInto) {
  // The report goes out first. Only then does the missing script turn the call into a native
  // exception.
  EXPECT_THAT([&] { context->ThrowException(v8ErrorRange, "index out of range", true); },
              ::testing::ThrowsMessage<Exception>(HasSubstr("no script is running")));
  ASSERT_EQ(errors.size(), 1u);  // the report is made all the same
  EXPECT_EQ(errors[0].Message, "index out of range");
}

TEST_F(V8Context, NoScriptRunsBetweenEvaluations) {
  EXPECT_EQ(context->CurrentScriptURL(), "");
  EXPECT_EQ(context->CurrentScriptPath(), "");
  EXPECT_TRUE(context->GetStackFrames(5).empty());
  EXPECT_TRUE(context->GetStackFrames(0).empty());
}

TEST_F(V8Context, TheSessionStackGivesTheCurrentSession) {
  TFakeClientSession other("other");
  EXPECT_EQ(context->Session(), &session);
  context->SessionStackPush(&other);
  EXPECT_EQ(context->Session(), &other);
  context->SessionStackPush(&session);
  // The first occurrence counts from the newest entry. The stack, oldest first, is session, other,
  // session; dropping the newest leaves other current. Dropping the oldest would leave session
  // current instead.
  context->SessionStackPop(&session);  // the first occurrence
  EXPECT_EQ(context->Session(), &other);
  context->SessionStackPop(&other);
  EXPECT_EQ(context->Session(), &session);
  context->SessionStackPop(&session);
  // The session given to the engine is an ordinary entry too. Once it is popped the stack is
  // empty, and asking for the current session raises instead of returning null.
  EXPECT_THROW(context->Session(), EArgumentOutOfRangeException);
}

TEST_F(V8Context, NewObjectsAreBoundToTheContextWithoutEngineObject) {
  TRef<TBrowseOptions> options(context->New<TBrowseOptions>());
  EXPECT_EQ(options->_js_context, context);
  // Creation sets only the context. The script object and the class template stay null until the
  // object is first handed to a script.
  EXPECT_EQ(options->js_instance(), nullptr);
  EXPECT_EQ(options->js_class_template(), nullptr);
  // The one reference is the TRef's own; the context holds none.
  EXPECT_EQ(options->GetRefCount(), 1);
}

TEST_F(V8Context, AClassTemplateIsChosenForANativeObject) {
  class TRecord : public Tv8Object {};
  class TOther : public Tv8Object {};
  TClassTemplate<TRecord>* record = engine->AddClass<TRecord>("Record");
  TClassTemplate<TOther>* fallback = engine->AddClass<TOther>("Other");
  auto r = MakeRef<TRecord>();
  auto unknown = MakeRef<TBrowseOptions>();
  EXPECT_EQ(context->GetClassTemplate(r.get(), fallback), record);
  // TBrowseOptions was not registered, so the lookup hands back the caller's fallback. With a null
  // fallback, as in the last check, a failed lookup gives null.
  EXPECT_EQ(context->GetClassTemplate(unknown.get(), fallback), fallback);
  EXPECT_EQ(context->GetClass<TRecord>("Record"), record);
  context->RemoveClass("Record");
  EXPECT_EQ(context->GetClassTemplate(r.get(), nullptr), nullptr);
}

TEST_F(V8Context, ReleasingAStoppedContextDoesNotRaise) {
  // The call stops the script and comes back as an error text; the test process itself goes on.
  EXPECT_THAT(EvalText(context, "process.exit(4)"), HasSubstr("process.exit(4) was called"));
  ASSERT_EQ(errors.size(), 1u);  // the stop was reported
  EXPECT_NO_THROW(context->ReleaseContext());
  EXPECT_EQ(context->_context, nullptr);
  // Still one: releasing the stopped context must not report the stop again.
  EXPECT_EQ(errors.size(), 1u);
}

// The second context's interval is due when the engine frees the first: it must neither run
// while that freeing forbids script execution nor stop its context, whose release then follows.
TEST_F(V8Context, TheEngineReleasesContextsLeftLive) {
  Tv8Context* live =
      engine->NewContext(false, [this](TErrorData& record) { errors.push_back(TReceivedError::Of(record)); });
  EXPECT_EQ(EvalText(live, "setInterval(() => {}, 1); 'live'"), "live");
  // Twenty times the interval's 1 ms, so the timer is surely due when the engine is deleted.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The member is cleared before the delete, so TearDown cannot delete the same engine again if
  // the test ends early.
  Tv8Engine* going = std::exchange(engine, nullptr);
  EXPECT_NO_THROW(delete going);  // releases both contexts before the isolate goes
  EXPECT_TRUE(errors.empty()) << errors.front().Message;
  // A new engine must be able to start after the old one is gone; TearDown deletes this one.
  engine = new Tv8Engine(nullptr, nullptr, &session);
}
