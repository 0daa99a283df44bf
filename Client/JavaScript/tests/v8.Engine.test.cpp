// The engine: the platform started once per process with the program's arguments, one engine
// per thread, destruction on the creating thread, and the class and function registry.
#include <gmock/gmock.h>

#include <future>
#include <thread>

#include "support/V8TestSupport.h"

namespace {
// Set by the test whose refused destruction leaves an isolate (and the platform threads' work
// for it) to a thread that never frees it; that process ends without a leak check.
bool gIsolateLeftOnPurpose = false;
}  // namespace

// The leak checker of the sanitizer build asks this at exit.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() { return gIsolateLeftOnPurpose ? 1 : 0; }

using namespace kestrova;
using namespace kestrova::test;
using ::testing::HasSubstr;

namespace {

// Two unrelated native classes without content. The registry tells them apart by their C++ type,
// which is what the lookups by typeid and by template argument need.
class TWidget : public Tv8Object {};
class TGadget : public Tv8Object {};

// Raised by the call, with its message.
template <class F>
std::string ErrorOf(F call) {
  // Anything not derived from std::exception passes through and fails the test by itself.
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  // A call that raises nothing gives this text instead of an empty one, so a failed HasSubstr
  // shows plainly that the expected error did not come.
  return "no error";
}

// The fixture makes no engine. Creating and deleting one is what these tests are about, and a
// thread can have just one at a time, so each test does both itself.
class V8Engine : public ::testing::Test {
protected:
  // The arguments must be in place before the first engine, because that is when the platform
  // reads them. The first entry is the program's name and is not passed on: four entries here give
  // an _argc of 3.
  void SetUp() override { SetProgramArguments({"kestrova.client.tests", "-host", "localhost:8090", "-debug"}); }
  TFakeClientSession session;
};

}  // namespace

TEST_F(V8Engine, TheFirstEngineStartsThePlatformWithTheProgramsArguments) {
  // Neither callback is needed here, and the session is passed by address, so it has to live as
  // long as the engine. The fixture's member does.
  auto* engine = new Tv8Engine(nullptr, nullptr, &session);
  const Tv8Platform* platform = v8_platform();
  // Asserted rather than expected, since the next lines read _argv up to index 2.
  ASSERT_EQ(platform->_argc, 3);
  EXPECT_STREQ(platform->_argv[0], "-host");
  EXPECT_STREQ(platform->_argv[2], "-debug");
  EXPECT_THAT(Tv8Engine::Version(), ::testing::MatchesRegex("10\\.2\\..+"));
  Tv8Context* context = engine->NewContext(false, nullptr);
  // slice(1) drops the first entry of process.argv, which stands before the program's own
  // arguments.
  EXPECT_EQ(EvalText(context, "JSON.stringify(process.argv.slice(1))"), "[\"-host\",\"localhost:8090\",\"-debug\"]");
  EXPECT_EQ(EvalText(context, "process.versions.v8"), Tv8Engine::Version());
  delete engine;
}

// This needs a process in which no engine was made before: the platform keeps the arguments of its
// first start, so after a test with three of them _argc would stay 3.
TEST_F(V8Engine, AProgramWithoutArgumentsStartsThePlatformWithNone) {
  SetProgramArguments({"kestrova.client.tests"});
  auto* engine = new Tv8Engine(nullptr, nullptr, &session);
  EXPECT_EQ(v8_platform()->_argc, 0);
  // The one entry left is the leading one that Node.js puts before the arguments.
  EXPECT_EQ(EvalText(engine->NewContext(false, nullptr), "process.argv.length"), "1");
  delete engine;
}

TEST_F(V8Engine, AThreadMayMakeANewEngineAfterTheLastIsDestroyed) {
  auto* first = new Tv8Engine(nullptr, nullptr, &session);
  EXPECT_EQ(EvalText(first->NewContext(false, nullptr), "globalThis.left = 'behind'"), "behind");
  // Deleting the engine frees the thread for the next one. The context is not deleted separately
  // here or in the other tests.
  delete first;
  SetProgramArguments({"kestrova.client.tests", "changed"});  // the platform is not started again
  auto* second = new Tv8Engine(nullptr, nullptr, &session);
  // Still the three arguments from SetUp; a new start would have given 1.
  EXPECT_EQ(v8_platform()->_argc, 3);
  // The new engine's context has a global object of its own. typeof is used because reading an
  // undeclared name would throw.
  EXPECT_EQ(EvalText(second->NewContext(false, nullptr), "typeof left"), "undefined");
  delete second;
}

TEST_F(V8Engine, ASecondEngineOnTheSameThreadIsRefusedAndTheFirstGoesOn) {
  auto* engine = new Tv8Engine(nullptr, nullptr, &session);
  Tv8Context* context = engine->NewContext(false, nullptr);
  // The constructor throws, so the destructor of second never runs. Whatever the constructor did
  // before the refusal it must undo itself, and the working first engine and the later new one
  // show that it left nothing behind.
  EXPECT_THAT(ErrorOf([&] { Tv8Engine second(nullptr, nullptr, &session); }),
              HasSubstr("v8 supports multiple contexts per thread, but node.js does not!!!"));
  EXPECT_EQ(EvalText(context, "'still here'"), "still here");
  delete engine;
  auto* again = new Tv8Engine(nullptr, nullptr, &session);  // the refusal left the map as it was
  delete again;
}

TEST_F(V8Engine, DestroyingOnAnotherThreadIsRefusedAndTheIsolateStaysWithItsThread) {
  gIsolateLeftOnPurpose = true;
  // made hands the engine to this thread. destroyed keeps the owner alive until the deletion has
  // been tried, because its second attempt has to happen on the same thread as the first.
  std::promise<Tv8Engine*> made;
  std::promise<void> destroyed;
  std::string retry;
  std::thread owner([&] {
    auto* engine = new Tv8Engine(nullptr, nullptr, &session);
    engine->NewContext(false, nullptr);
    made.set_value(engine);
    destroyed.get_future().wait();
    // Runs after the refused deletion: the engine is still entered for this thread, so a new one
    // is refused as well.
    retry = ErrorOf([&] { Tv8Engine next(nullptr, nullptr, &session); });
  });
  Tv8Engine* engine = made.get_future().get();
  // The error leaves a destructor, which works only because that destructor is allowed to throw;
  // otherwise the program would terminate. The pointer is not used again afterwards.
  EXPECT_THAT(ErrorOf([&] { delete engine; }), HasSubstr("v8Engine must be destroyed in the same thread it was created."));
  destroyed.set_value();
  // retry is written by the other thread without a lock, so it may be read only after the join.
  owner.join();
  EXPECT_THAT(retry, HasSubstr("v8 supports multiple contexts per thread"));
  auto* mine = new Tv8Engine(nullptr, nullptr, &session);  // this thread has none yet
  EXPECT_EQ(EvalText(mine->NewContext(false, nullptr), "1 + 1"), "2");
  delete mine;
}

TEST_F(V8Engine, EnginesOnTwoThreadsRunSideBySide) {
  std::string a, b;
  // The whole life of the engine stays on the calling thread, with a session of its own. Each
  // thread writes to a different string, so no lock is needed.
  auto run = [&](const std::string& code, std::string& out) {
    TFakeClientSession own;
    auto* engine = new Tv8Engine(nullptr, nullptr, &own);
    out = EvalText(engine->NewContext(false, nullptr), code);
    delete engine;
  };
  // The long loop gives the two engines time to overlap. The result joins the name and the
  // counter: "a" and 1000000 make "a1000000".
  std::thread ta([&] { run("globalThis.who = 'a'; let n = 0; for (let i = 0; i < 1e6; ++i) n++; who + n", a); });
  // A global set in the other engine must not be visible here.
  std::thread tb([&] { run("typeof who", b); });
  ta.join();
  tb.join();
  EXPECT_EQ(a, "a1000000");
  EXPECT_EQ(b, "undefined");
}

TEST_F(V8Engine, ANewEngineHoldsExactlyItsCreatingSession) {
  auto* engine = new Tv8Engine(nullptr, nullptr, &session);
  ASSERT_EQ(engine->_session_stack.Count(), 1);
  EXPECT_EQ(engine->_session_stack.Get(0), &session);
  delete engine;
}

TEST_F(V8Engine, TheRegistryKeepsTheFirstTemplateOfANameAndOfANativeClass) {
  auto* engine = new Tv8Engine(nullptr, nullptr, &session);
  // Registering a name again is no error: it makes another template with the next index, while
  // lookups by name and by native class keep giving the first. An empty name is replaced by that
  // of the native class.
  TClassTemplate<TWidget>* widget = engine->AddClass<TWidget>("Widget");
  TClassTemplate<TWidget>* again = engine->AddClass<TWidget>("Widget");
  TClassTemplate<TGadget>* gadget = engine->AddClass<TGadget>("");
  EXPECT_EQ(widget->_index, 0);
  EXPECT_EQ(again->_index, 1);
  EXPECT_EQ(gadget->_name, "TGadget");
  EXPECT_EQ(gadget->_impl_name, "TGadget");
  EXPECT_EQ(engine->GetClass("Widget"), widget);
  EXPECT_EQ(engine->GetClass<TWidget>("Widget"), widget);
  // The typed lookup also compares the native class: "Widget" exists, but for TWidget, so asking
  // for TGadget gives null and not a wrongly cast template.
  EXPECT_EQ(engine->GetClass<TGadget>("Widget"), nullptr);
  EXPECT_EQ(engine->GetClass("Unknown"), nullptr);
  EXPECT_EQ(engine->GetClass(typeid(TWidget)), widget);
  EXPECT_EQ(engine->GetClass(typeid(TBrowseOptions)), nullptr);
  EXPECT_EQ(engine->_classes_cache_c.at(typeid(TWidget)), widget);

  // The ids are compared with each other and not with fixed values; what matters is that each new
  // class gets the next one.
  const int32_t ids[] = {widget->_class_data._id, again->_class_data._id, gadget->_class_data._id};
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_EQ(ids[2], ids[1] + 1);
  EXPECT_EQ(widget->_class_data._context_id, Tv8Engine::NextContextId());
  EXPECT_EQ(widget->_class_data._flags, 1);
  EXPECT_EQ(std::u16string(widget->_class_data._name), u"Widget");

  // Both templates named Widget go, leaving one of three, and the lookup by native class forgets
  // them too. widget and again must not be used from here on.
  engine->RemoveClass("Widget");
  EXPECT_EQ(engine->_classes.GetCount(), 1);
  EXPECT_EQ(engine->GetClass("Widget"), nullptr);
  EXPECT_EQ(engine->GetClass(typeid(TWidget)), nullptr);
  engine->RemoveClass("Unknown");
  EXPECT_EQ(engine->_classes.GetCount(), 1);
  delete engine;
}

TEST_F(V8Engine, RemovingAClassLeavesNoLookupToAFreedTemplate) {
  auto* engine = new Tv8Engine(nullptr, nullptr, &session);
  // One script name for two native classes, and a class registered without a name.
  engine->AddClass<TWidget>("Shared");
  // A lookup by name finds the first template alone, so a removal that cleared just that one's
  // entries would leave TGadget pointing to a freed template.
  engine->AddClass<TGadget>("Shared");
  engine->AddClass<TBrowseOptions>("");
  engine->RemoveClass("Shared");
  engine->RemoveClass("TBrowseOptions");
  EXPECT_EQ(engine->_classes.GetCount(), 0);
  EXPECT_TRUE(engine->_classes_cache_c.empty());
  EXPECT_TRUE(engine->_classes_cache_n.empty());
  auto widget = MakeRef<TWidget>();
  // A leftover entry in the caches would come to light here as a pointer to a removed template
  // instead of null.
  EXPECT_EQ(engine->FindClassTemplate(nullptr, widget.get()), nullptr);
  delete engine;
}

TEST_F(V8Engine, ANativeObjectFindsTheNearestRegisteredClass) {
  // TLeaf is never registered, so its lookup has to climb: TMiddle is one step up and TBase two.
  class TBase : public Tv8Object {};
  class TMiddle : public TBase {};
  class TLeaf : public TMiddle {};
  // Declared before the engine because the callback reads it by reference. While it is null the
  // callback has no answer and the engine searches the base classes itself.
  TClassTemplate<>* chosen = nullptr;
  auto* engine = new Tv8Engine([&](Tv8Context*, Tv8Object*) { return chosen; }, nullptr, &session);
  TClassTemplate<TBase>* base = engine->AddClass<TBase>("Base");
  TClassTemplate<TMiddle>* middle = engine->AddClass<TMiddle>("Middle");
  auto leaf = MakeRef<TLeaf>();
  auto plain = MakeRef<TBase>();
  auto other = MakeRef<TWidget>();
  EXPECT_EQ(engine->FindClassTemplate(nullptr, leaf.get()), middle);
  EXPECT_EQ(engine->FindClassTemplate(nullptr, plain.get()), base);
  EXPECT_EQ(engine->FindClassTemplate(nullptr, other.get()), nullptr);
  chosen = base;  // the resolve callback has the first say
  // The same object gave middle a moment ago, so an earlier result must not be reused before the
  // callback has been asked.
  EXPECT_EQ(engine->FindClassTemplate(nullptr, leaf.get()), base);
  delete engine;
}

TEST_F(V8Engine, AFunctionDescriptionWithoutFunctionIsADeclarationOnlyEntry) {
  auto* engine = new Tv8Engine(nullptr, nullptr, &session);
  EXPECT_EQ(engine->GetFunction("executeSQL"), nullptr);
  Tv8Engine& chained = engine->FunctionDescription("executeSQL", "executeSQL(sql: string): void");
  EXPECT_EQ(&chained, engine);
  TFunctionTemplate<>* f = engine->GetFunction("executeSQL");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->_desc, "executeSQL(sql: string): void");
  // Without a runtime template there is nothing a script could call; the entry serves the
  // declarations alone.
  EXPECT_EQ(f->_v8_template, nullptr);
  EXPECT_EQ(std::u16string(f->_func_data._name), u"executeSQL");
  EXPECT_EQ(f->_func_data._data, f);
  // A second description changes the entry in place: the count stays 1, and f, fetched before,
  // shows the new text.
  engine->FunctionDescription("executeSQL", "executeSQL(sql: string, storage?: string): void");
  EXPECT_EQ(engine->_functions.GetCount(), 1);
  EXPECT_EQ(f->_desc, "executeSQL(sql: string, storage?: string): void");
  delete engine;
}

TEST_F(V8Engine, ExportingNeedsAClassTemplateOfTheRuntime) {
  auto* engine = new Tv8Engine(nullptr, nullptr, &session);
  // With no classes registered there is nothing to refuse, and the flag records the export as
  // done.
  engine->ExportClasses();
  EXPECT_TRUE(engine->_templates_added_to_globals);
  engine->AddClass<TWidget>("Widget");  // no constructor yet, so no runtime class template
  // Reset by hand so that the next call starts as if nothing had been exported yet.
  engine->_templates_added_to_globals = false;
  EXPECT_THAT(ErrorOf([&] { engine->ExportClasses(); }), HasSubstr("Class Widget cannot be exported"));
  // A failed export must not count as done, so the flag stays false after the error.
  EXPECT_FALSE(engine->_templates_added_to_globals);
  delete engine;
}
