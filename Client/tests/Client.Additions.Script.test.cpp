// Client.Additions.Script.test.cpp - the script-object forwarders in a real context over the real
// runtime: each object bound to the session's context gets its script object of the class the
// context picks for it, once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Client.Application.h"
#include "Client.Session.ScriptHost.h"
#include "ScriptContextTestSupport.h"
#include "v8.Handles.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

// Each test body starts with a session whose engine, exported classes and context exist, because
// the whole sequence runs in SetUp.
class ForwardersInAContextTest : public ScriptContextTest {
protected:
  void SetUp() override {
    ScriptContextTest::SetUp();
    fSession->SetPreludeStepTimeout(5000);
    fSession->JSEngineCreate();
    fSession->JSExportClasses();
    // The context comes last: the engine is created first, and the script classes are exported
    // before the context is made.
    fSession->JSContextCreate(false);
    // A fatal failure in SetUp makes gtest skip the test body, so the body can use the context
    // without checking it.
    ASSERT_TRUE(fSession->JSContextCreated());
  }
};

TEST_F(ForwardersInAContextTest, EachObjectOfTheContextGetsItsScriptObjectOnce) {
  Tv8Context* context = GetJSContext(*fSession);
  struct TCase {
    const char* Name;
    std::function<TRef<Tv8Object>()> Make;
    std::function<void(Tv8Object*)> Ensure;
  };
  // Puts the context on objects that are constructed without a session. The arguments and the
  // timer are constructed with the session instead and do not pass through here.
  const auto bound = [context](TRef<Tv8Object> object) {
    object->js_context(context);
    return object;
  };
  // Make and Ensure of one row must name the same class, since the static_cast in Ensure is
  // unchecked. The cast makes the call go to that class's own EnsureV8Object.
  const std::vector<TCase> cases = {
      {"TDataClassJS", [&] { return bound(TRef<Tv8Object>(MakeRef<TDataClassJS>().get())); },
       [](Tv8Object* o) { static_cast<TDataClassJS*>(o)->EnsureV8Object(); }},
      {"TObjectLocalizationJS", [&] { return bound(TRef<Tv8Object>(MakeRef<TObjectLocalizationJS>().get())); },
       [](Tv8Object* o) { static_cast<TObjectLocalizationJS*>(o)->EnsureV8Object(); }},
      {"TClassFieldJS",
       [&] {
         TRef<TDataClassJS> owner = MakeRef<TDataClassJS>();
         owner->js_context(context);
         return bound(TRef<Tv8Object>(MakeRef<TClassFieldJS>(owner.get(), nullptr, -1, "", "", "", nullptr).get()));
       },
       [](Tv8Object* o) { static_cast<TClassFieldJS*>(o)->EnsureV8Object(); }},
      {"TKestrovaJS", [&] { return bound(TRef<Tv8Object>(MakeRef<TKestrovaJS>().get())); },
       [](Tv8Object* o) { static_cast<TKestrovaJS*>(o)->EnsureV8Object(); }},
      {"TApplicationArguments", [&] { return TRef<Tv8Object>(MakeRef<TApplicationArguments>(fSession.get()).get()); },
       [](Tv8Object* o) { static_cast<TApplicationArguments*>(o)->EnsureV8Object(); }},
      {"TTimerJS",
       [&] {
         // The timer needs a script function, so its callback is evaluated in the session's
         // context first.
         TRef<Tv8Function> callback = JSEval<TRef<Tv8Function>>(*fSession, "t.js", "() => {}");
         return TRef<Tv8Object>(MakeRef<TTimerJS>(fSession.get(), 1000, callback).get());
       },
       [](Tv8Object* o) {
         auto* timer = static_cast<TTimerJS*>(o);
         timer->EnsureV8Object();
         // Clearing stops the 1000 ms timer from staying pending after the case. Ensure runs twice
         // for each case, so Clear does too.
         timer->Clear();
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRef<Tv8Object> object = c.Make();
    // The object must start without a script object, or the checks below would not show that
    // Ensure made one.
    ASSERT_EQ(object->js_instance(), nullptr);
    c.Ensure(object.get());
    void* made = object->js_instance();
    EXPECT_NE(made, nullptr);
    EXPECT_NE(object->js_class_template(), nullptr);
    c.Ensure(object.get());
    EXPECT_EQ(object->js_instance(), made) << "a second call keeps the script object";
  }
  // A handle is a script object already.
  TRef<Tv8JsObject> handle = Tv8JsObject::New(context);
  // New already gave the handle its instance, so EnsureV8Object has to leave this pointer
  // unchanged.
  void* own = handle->js_instance();
  handle->EnsureV8Object();
  EXPECT_EQ(handle->js_instance(), own);
}

}  // namespace
}  // namespace kestrova::test
