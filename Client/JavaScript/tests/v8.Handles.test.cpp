// Object handles over a real runtime: strong and weak holding, properties and calls through
// handles and native objects, promise resolvers, arrays, events, handle variants, the strong
// dictionary, and handles that outlive their context or engine.
#include <gmock/gmock.h>

#include "support/V8TestSupport.h"

using namespace kestrova;
using namespace kestrova::test;
using ::testing::HasSubstr;

namespace {

// A native object scripts can see.
class TNote : public Tv8Object {
public:
  std::string Text;
};

// A script event object.
class TClickEvent : public Tv8JsObject {
public:
  using Tv8JsObject::Tv8JsObject;
};

// Part of the message of the exception that a weak handle throws once its script object is gone;
// the rest of the text is left unchecked.
const auto kCollected = HasSubstr("garbage collected");

class V8Handles : public TV8Test {
protected:
  // Runs a full collection inside the call, so the very next line can assert what became of a weak
  // object. It relies on the runtime offering gc() as a global.
  void Collect() { Eval<void>("gc()"); }
  // Registers TNote; its script objects are left unsealed so scripts may add members.
  void PublishNote() { engine->AddClass<TNote>("Note")->_sealable = false; }
};

}  // namespace

// The strong counter goes 0, 1, 2 with the two MakeStrong calls, then 1, then 0. The object must
// survive a collection at 2 and at 1 and be taken at 0.
TEST_F(V8Handles, AWeakHandlesObjectIsCollectedAndAStrongOnesIsNot) {
  TRef<Tv8JsObject> object = context->NewObject();
  object->Set<int32_t>("answer", 42);
  object->MakeStrong();
  object->MakeStrong();
  Collect();
  EXPECT_EQ(object->Get<int32_t>("answer"), 42);
  object->MakeWeak();
  Collect();
  EXPECT_EQ(object->Get<int32_t>("answer"), 42);  // two holders need two releases
  object->MakeWeak();
  // The counter stops at 0. If it fell to -1, a later MakeStrong would only bring it back to 0 and
  // leave the object weak.
  object->MakeWeak();  // without a holder: nothing
  EXPECT_EQ(object->js_strong_counter(), 0);
  Collect();
  EXPECT_THAT([&] { object->Get<int32_t>("answer"); }, ::testing::ThrowsMessage<Exception>(kCollected));
}

TEST_F(V8Handles, AStrongHolderBeforeTheScriptObjectExistsMakesItStrongFromTheStart) {
  PublishNote();
  TRef<TNote> note = MakeRef<TNote>();
  // A native object made with MakeRef knows no context; the helper needs one to build the script
  // object on first use.
  note->js_context(context);
  // There is no script object to hold yet, so the request has to be remembered and applied when
  // Set creates it.
  Tv8ObjectHelper::MakeStrong(note.get());
  Tv8ObjectHelper::Set<std::string>(note.get(), "tag", "kept");  // the script object is made now
  Collect();
  EXPECT_EQ(Tv8ObjectHelper::Get<std::string>(note.get(), "tag"), "kept");
  // Gives up the only strong hold. The native reference in note does not keep the script object
  // alive by itself.
  Tv8ObjectHelper::MakeWeak(note.get());
  Collect();
  EXPECT_EQ(note->js_instance(), nullptr);  // the collector took it and told the native object
  // Only note is left as an owner, so the dead script object no longer holds a reference to the
  // native one.
  EXPECT_EQ(note->GetRefCount(), 1);
  EXPECT_EQ(Tv8ObjectHelper::Get<std::string>(note.get(), "tag"), "");  // a new script object
}

TEST_F(V8Handles, FunctionHandlesAreCallableWithVariantsAndGiveOleValues) {
  // The function reports its receiver as text: typeof this is 'function' when it is called on
  // itself and 'object' when a sloppy call falls back to the global.
  TRef<Tv8Function> f = Function("(function (a, b) { return typeof this + ':' + a + '-' + b })");
  Variant result = f->Call2(Variant("x"), Variant(int32_t{1}));
  EXPECT_EQ(result.Type(), varOleStr);
  EXPECT_EQ(result.RawString(), "function:x-1");  // the function itself is the receiver
  EXPECT_EQ(f->Call0().RawString(), "function:undefined-undefined");
  EXPECT_EQ(f->Call(TVariantArray{Variant(2.5), Variant(true)}).RawString(), "function:2.5-true");
  TRef<Tv8Function> make = Function("() => ({})");
  EXPECT_EQ(make->Call0().Type(), varUnknown);  // a handle variant becomes an unknown interface
  TRef<ICallable> callable = Supports<ICallable>(f.get());
  ASSERT_TRUE(callable);
  EXPECT_EQ(callable->Call1(Variant("y")).RawString(), "function:y-undefined");
  // The typed Call takes an explicit receiver first. Passing nullptr differs from Call0 to Call2,
  // where the function itself is the receiver.
  EXPECT_EQ((f->Call<std::string, std::string, int32_t>(nullptr, "p", 3)), "object:p-3");  // sloppy: the global
}

TEST_F(V8Handles, AHandleVariantCastToAnUnknownInterfaceIsTheSameHandle) {
  Variant handle = Eval<Variant>("({ kind: 'plain' })");
  ASSERT_EQ(handle.Type(), 512);
  Variant unknown = Tv8CustomVariantType::CastTo(handle, varUnknown);
  EXPECT_EQ(unknown.Type(), varUnknown);
  // Comparing pointers shows that the cast makes no second wrapper: both variants lead to one
  // Tv8JsObject.
  Tv8JsObject* object = TTypeHelper::VariantAsObject<Tv8JsObject>(handle);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(TTypeHelper::VariantAsObject<Tv8JsObject>(unknown), object);
  EXPECT_EQ(object->Get<std::string>("kind"), "plain");
}

TEST_F(V8Handles, PropertiesAndMethodsAreReachedThroughHandles) {
  TRef<Tv8JsObject> object = Eval<TRef<Tv8JsObject>>("({ n: 2, twice(x) { return this.n * x }, note: 'a' })");
  // The handle is made strong on the next line because nothing in the script refers to this
  // object.
  object->MakeStrong();
  EXPECT_EQ(object->Get<int32_t>("n"), 2);
  object->Set<std::string>("note", "b");
  EXPECT_EQ(object->Get<std::string>("note"), "b");
  EXPECT_TRUE(object->FunctionExists("twice"));
  EXPECT_FALSE(object->FunctionExists("note"));
  EXPECT_FALSE(object->FunctionExists("absent"));
  // The method computes this.n * x, here 2 * 21 = 42, which comes out right only if the object is
  // passed as the receiver.
  EXPECT_EQ((Tv8ObjectHelper::Call<int32_t, int32_t>(object.get(), "twice", {21})), 42);
  object->Seal();
  // The write is dropped without an exception, so the read below is what shows it: a missing
  // property arrives as an empty variant.
  object->Set<int32_t>("added", 1);  // a sealed object takes no new properties
  EXPECT_EQ(object->Get<Variant>("added").Type(), varEmpty);
  EXPECT_EQ(object->js_session(), &session);
}

TEST_F(V8Handles, NativeObjectsAreReachedThroughTheirScriptObjects) {
  // Two conditions are checked one after the other: first a context is missing, then, with a
  // context set, the class is still unregistered. PublishNote must therefore come after both
  // checks.
  TRef<TNote> loose = MakeRef<TNote>();
  EXPECT_THAT([&] { Tv8ObjectHelper::Get<int32_t>(loose.get(), "x"); },
              ::testing::ThrowsMessage<EAssertionFailed>(HasSubstr(
                  "TNote instance does not have JS equivalent and no class template or js context, therefore js calls "
                  "are not possible")));
  loose->js_context(context);
  EXPECT_THAT([&] { Tv8ObjectHelper::Get<int32_t>(loose.get(), "x"); },
              ::testing::ThrowsMessage<EAssertionFailed>(HasSubstr("TNote class is not published to javascript environment.")));

  PublishNote();
  TRef<TNote> note = context->New<TNote>();
  // Adds a text, a function and a reference to the object itself from script. This works because
  // PublishNote leaves the objects unsealed.
  Function("(o) => { o.label = 'L'; o.greet = (n) => 'hello ' + n; o.me = o }")->Call<void, TRef<TNote>>(nullptr, note);
  TRef<IInvokable> invokable = Supports<IInvokable>(note.get());
  Variant label = invokable->IInvokable_Get(u"label");
  EXPECT_EQ(label.Type(), varOleStr);
  EXPECT_EQ(label.RawString(), "L");
  EXPECT_EQ(invokable->IInvokable_Call1(u"greet", Variant("you")).RawString(), "hello you");
  // The property holds a script object, so it comes back as an interface, just as an object
  // returned from Call0 does.
  EXPECT_EQ(invokable->IInvokable_Get(u"me").Type(), varUnknown);
  EXPECT_EQ(Tv8ObjectHelper::js_session(note.get()), &session);
}

TEST_F(V8Handles, AResolverSettlesThePromiseScriptsWaitFor) {
  TRef<Tv8PromiseResolver> resolver = context->NewPromiseResolver();
  TRef<Tv8Promise> promise = resolver->GetPromise();
  // Both reactions are attached before the promise is settled, and they leave their outcome in
  // globals that Eval can read afterwards.
  Function("(p) => { p.then(v => globalThis.got = v, e => globalThis.why = e.message) }")
      ->Call<void, TRef<Tv8Promise>>(nullptr, promise);
  resolver->Resolve<std::string>("done");
  EXPECT_EQ(Eval<std::string>("got"), "done");  // its reactions ran before Resolve returned

  TRef<Tv8PromiseResolver> failing = context->NewPromiseResolver();
  Function("(p) => { p.catch(e => globalThis.why = e.message) }")->Call<void, TRef<Tv8Promise>>(nullptr, failing->GetPromise());
  failing->Reject("it failed");
  EXPECT_EQ(Eval<std::string>("why"), "it failed");

  // The one-shot resolver of a call: settled with no value, its handle handed back.
  void* oneShot = v8_promise_resolver_new(engine->_isolate, context->_context, nullptr);
  // Wraps the raw promise of the resolver in a handle so it can be passed to a script function
  // like the other two.
  TRef<Tv8Promise> third = MakeRef<Tv8Promise>(
      context, v8_promise_resolver_get(engine->_isolate, context->_context, static_cast<v8_value>(oneShot), nullptr),
      V8_TYPE_PROMISE);
  Function("(p) => { p.then(v => globalThis.empty = v === undefined) }")->Call<void, TRef<Tv8Promise>>(nullptr, third);
  // Counted after the promise handle exists and has been used, so that the drop of one below can
  // only be the resolver's own handle.
  const int32_t handles = context->ObjectCount();
  TArg<void> none;
  TClassTemplate<>* noClass = nullptr;
  none.function_promise_resolve(context, static_cast<v8_value>(oneShot), V8_TYPE_UNDEFINED, noClass, true);
  EXPECT_TRUE(Eval<bool>("empty"));
  EXPECT_EQ(context->ObjectCount(), handles - 1);
}

TEST_F(V8Handles, ArraysCountAndGiveTheirElements) {
  TRef<TV8Array> array = Eval<TRef<TV8Array>>("[10, 'x', [1, 2]]");
  ASSERT_TRUE(array);
  array->MakeStrong();
  EXPECT_EQ(array->Count(), 3);
  EXPECT_EQ(array->Get<int32_t>(0), 10);
  EXPECT_EQ(array->Get<std::string>(1), "x");
  EXPECT_EQ(array->Get<TRef<TV8Array>>(2)->Count(), 2);
  // Index 5 lies past the end of three elements; it reads as empty instead of throwing.
  EXPECT_EQ(array->Get<Variant>(5).Type(), varEmpty);
  // The length given counts at once, although no element has been set.
  TRef<TV8Array> made = TV8Array::New(context, V8_TYPE_ARRAY, 4);
  EXPECT_EQ(made->Count(), 4);
  EXPECT_EQ(made->_v8_type, V8_TYPE_ARRAY);
}

TEST_F(V8Handles, AnEventObjectIsAPlainScriptObjectOfItsNativeClass) {
  TRef<TClickEvent> click = context->NewEvent<TClickEvent>();
  click->Set<int32_t>("x", 5);
  EXPECT_EQ(click->_v8_type, V8_TYPE_OBJECT);
  // The native object passed as the argument reaches the script with the property set above: 5 * 2
  // = 10.
  EXPECT_EQ((Function("(e) => e.x * 2")->Call<int32_t, TRef<TClickEvent>>(nullptr, click)), 10);
}

TEST_F(V8Handles, TheStrongDictionaryKeepsItsValuesScriptObjectsAlive) {
  Tv8StrongObjectDictionary<std::string, Tv8JsObject> values;
  TRef<Tv8JsObject> kept = context->NewObject();
  kept->Set<int32_t>("n", 1);
  // Add takes both a reference (1 to 2) and a strong hold (0 to 1), so the entry keeps the native
  // handle and its script object alive.
  values.Add("a", kept.get());
  EXPECT_EQ(kept->GetRefCount(), 2);
  EXPECT_EQ(kept->js_strong_counter(), 1);
  Collect();
  EXPECT_EQ(kept->Get<int32_t>("n"), 1);

  TRef<Tv8JsObject> extracted = context->NewObject();
  values.Add("b", extracted.get());
  // The value comes out as a raw pointer that still carries the dictionary's reference and strong
  // hold; both now belong to the caller.
  auto [key, value] = values.ExtractPair("b");
  EXPECT_EQ(value->js_strong_counter(), 1);  // extracting changes neither
  // Adopt takes over the reference without adding one, and MakeWeak returns the strong hold. The
  // temporary drops the reference at the end of the statement.
  TRef<Tv8JsObject>::Adopt(value)->MakeWeak();

  // Removing, unlike extracting, returns both the reference and the strong hold, so the next
  // collection takes the object.
  values.Remove("a");
  EXPECT_EQ(kept->GetRefCount(), 1);
  EXPECT_EQ(kept->js_strong_counter(), 0);
  Collect();
  EXPECT_THAT([&] { kept->Get<int32_t>("n"); }, ::testing::ThrowsMessage<Exception>(kCollected));
}

TEST_F(V8Handles, HandlesThatOutliveTheirContextOrEngineTouchNothing) {
  TRef<Tv8JsObject> afterRelease = context->NewObject();
  TRef<Tv8Function> function = Function("() => 1");
  context->ReleaseContext();
  // A released context still exists as an object until its engine is deleted, so the handle keeps
  // pointing to it.
  EXPECT_EQ(afterRelease->js_context(), context);
  EXPECT_THAT([&] { afterRelease->Get<int32_t>("x"); }, ::testing::ThrowsMessage<Exception>(HasSubstr("released")));
  EXPECT_THAT([&] { function->Call0(); }, ::testing::ThrowsMessage<Exception>(HasSubstr("released")));
  afterRelease->MakeStrong();  // counted, but the library is not asked
  afterRelease = nullptr;

  // A fresh context is needed for the second half: the first is already released, and this one is
  // still live when the engine goes.
  Tv8Context* second = engine->NewContext(false, nullptr);
  TRef<Tv8JsObject> afterEngine = second->NewObject();
  delete engine;  // releases and frees the context, then the isolate
  // Clears the fixture's member, which would otherwise point to freed memory.
  engine = nullptr;
  // Deleting the engine clears the pointer in the surviving handle, whereas a mere release left it
  // set.
  EXPECT_EQ(afterEngine->js_context(), nullptr);
  afterEngine = nullptr;  // gives nothing back to a freed library context
  // This handle went through both stages: its context was released first and then freed with the
  // engine.
  function = nullptr;
}
