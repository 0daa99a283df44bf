// Class and function templates at the C border: what a native callback may read and answer and
// for how long, the arguments beyond those passed, texts lent or copied, constructors that make
// no native object, objects made without their constructor (a script subclass's through its own
// constructor around the given native object), constants, exceptions thrown into native property
// reads, promises as results, and templates that are fixed once contexts exist.
#include <gmock/gmock.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "RuntimeFixture.h"

using namespace ksjs::test;
using ::testing::HasSubstr;

namespace {

// What the callbacks saw; one test at a time uses it.
struct Seen {
  v8_isolate iso = nullptr;
  v8_context ctx = nullptr;
  v8_callback_info kept = nullptr;  // an info kept beyond its callback
  std::vector<std::string> texts;
  std::vector<bool> lent;           // whether each text came without a copy to hand back
  int32_t count = -1, beyond = -1;
  void* self = nullptr;
  v8_value resolver = nullptr;
  void* made = nullptr;             // what the constructor gives
  int constructed = 0;
  v8_value wrapper = nullptr;       // the wrapper a keeping constructor answers with
  int freed = 0;
};
Seen seen;

std::string Text(const v8_arg_record& r, const char* data) { return data ? std::string(data, static_cast<size_t>(r._v8VSize)) : ""; }

// echo(a, b, c): reads its arguments as texts, and one beyond them as a number.
void Echo(v8_callback_info info, void*, void*) {
  seen.kept = info;
  seen.count = v8_function_argument_count(info);
  for (int32_t i = 0; i < seen.count; ++i) {
    char* text = nullptr;
    v8_arg_record r{V8_TYPE_STRING, &text, -1, nullptr};
    EXPECT_EQ(Taken(v8_function_argument_get(seen.iso, seen.ctx, info, i, &r)), "");
    seen.texts.push_back(Text(r, text));
    seen.lent.push_back(r._v8Data == nullptr);
    v8_value_clear_ex(seen.iso, seen.ctx, &r);
  }
  int32_t n = -1;
  v8_arg_record past{V8_TYPE_INT32, &n, -1, nullptr};
  EXPECT_EQ(Taken(v8_function_argument_get(seen.iso, seen.ctx, info, seen.count + 3, &past)), "");
  seen.beyond = n;
  double result = seen.count;
  v8_arg_record answer{V8_TYPE_DOUBLE, &result, -1, nullptr};
  EXPECT_EQ(Taken(v8_function_result_set(seen.iso, seen.ctx, info, &answer)), "");
}

// later(): a promise as the result, settled by the test afterwards.
void Later(v8_callback_info info, void*, void*) {
  char16_t* error = nullptr;
  seen.resolver = v8_function_result_promise_resolver(info, &error);
  EXPECT_EQ(Taken(error), "");
}

// A class whose constructor makes seen.made, whose method reports self and whose property throws.
void* Construct(v8_value, v8_callback_info, const char16_t*, void*, void*) {
  ++seen.constructed;
  return seen.made;
}
void Who(void* self, v8_callback_info info, void*, void*) {
  seen.self = self;
  bool yes = true;
  v8_arg_record answer{V8_TYPE_BOOLEAN, &yes, -1, nullptr};
  v8_function_result_set(seen.iso, seen.ctx, info, &answer);
}
void Broken(void*, v8_callback_info, void*, void*) {
  EXPECT_EQ(Taken(v8_throw_exception(seen.iso, seen.ctx, 3, u"the getter refuses")), "");
}
void Freed(void*) {}

// A constructor that gives no native object and answers with the wrapper of the one it stands
// for (seen.wrapper), as the binding does for a native object that scripts see already.
void* ConstructKept(v8_value, v8_callback_info info, const char16_t*, void*, void*) {
  ++seen.constructed;
  v8_arg_record answer{V8_TYPE_NATIVE_OBJECT, &seen.wrapper, -1, nullptr};
  EXPECT_EQ(Taken(v8_function_result_set(seen.iso, seen.ctx, info, &answer)), "");
  return nullptr;
}
void CountFreed(void*) { ++seen.freed; }

class JsRuntimeTemplates : public RuntimeTest {
protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    seen = Seen{};
    seen.iso = iso;
  }
  void TearDown() override {
    // Before the isolate goes, which takes what is left with it.
    for (v8_template t : templates) v8_class_template_free(t);
    v8_object_template_free(global);
    RuntimeTest::TearDown();
  }

  // A fresh context from the global template with the registered functions and classes.
  void Restart() {
    EXPECT_EQ(Taken(v8_context_free(iso, ctx)), "");
    ctx = NewContext(global);
    seen.ctx = ctx;
  }
  v8_template Function(const char16_t* name, void* callback, int32_t args = 0) {
    auto& f = functions.emplace_back();
    f = {};
    f._name = name;
    f._func = callback;
    f._args_count = args;
    char16_t* error = nullptr;
    v8_template t = v8_function_template_new(iso, &f, &error);
    EXPECT_EQ(Taken(error), "");
    EXPECT_EQ(Taken(v8_global_add_function(iso, Global(), name, t)), "");
    templates.push_back(t);
    return t;
  }

  // Gives the class the method "who" and makes it a global of that name in later contexts.
  void AddWhoAndGlobal(v8_template klass, const char16_t* globalName) {
    v8_function_data& who = functions.emplace_back();
    who = {};
    who._name = u"who";
    who._func = reinterpret_cast<void*>(&Who);
    EXPECT_EQ(Taken(v8_class_template_method(iso, klass, &who, false)), "");
    EXPECT_EQ(Taken(v8_global_add_class(iso, Global(), globalName, klass)), "");
  }

  v8_template Class(const char16_t* name) {
    v8_class_data& d = classes.emplace_back();
    d = {};
    d._name = name;
    d._new = reinterpret_cast<void*>(&Construct);
    d._free = &Freed;
    char16_t* error = nullptr;
    v8_template t = v8_class_template_new(iso, &d, &error);
    EXPECT_EQ(Taken(error), "");
    d._template = t;
    templates.push_back(t);
    return t;
  }
  v8_template Global() {
    if (!global) global = v8_object_template_new(iso, 0, nullptr);
    return global;
  }

  v8_template global = nullptr;
  std::vector<v8_template> templates;
  // Records stay put while their templates live (deques never move their elements).
  std::deque<v8_function_data> functions;
  std::deque<v8_class_data> classes;
  std::deque<v8_property_data> properties;
};

}  // namespace

TEST_F(JsRuntimeTemplates, ACallbacksInformationServesOnlyWhileItRuns) {
  Function(u"echo", reinterpret_cast<void*>(&Echo), 3);
  Restart();
  const std::string wide(300, 'w'), wider(600, 'x');
  EXPECT_EQ(Eval("String(echo('short', '" + wide + "', '" + wide + "', '" + wider + "'))"), "4");
  ASSERT_EQ(seen.texts.size(), 4u);
  EXPECT_EQ(seen.texts[0], "short");
  EXPECT_EQ(seen.texts[1], wide);
  EXPECT_EQ(seen.texts[2], wide);
  EXPECT_EQ(seen.texts[3], wider);
  // Short texts are lent for the call; what does not fit any more is a copy of its own.
  EXPECT_THAT(seen.lent, ::testing::ElementsAre(true, true, false, false));
  EXPECT_EQ(seen.beyond, 0);  // beyond the arguments: undefined, read as a number
  EXPECT_EQ(Eval("String([echo.length, echo.name])"), "3,echo");

  // The kept information is refused (and never touched) once its callback returned.
  int32_t n = 0;
  v8_arg_record r{V8_TYPE_INT32, &n, -1, nullptr};
  EXPECT_THAT(Taken(v8_function_argument_get(iso, ctx, seen.kept, 0, &r)), HasSubstr("not that of a running callback"));
  EXPECT_THAT(Taken(v8_function_result_set(iso, ctx, seen.kept, &r)), HasSubstr("not that of a running callback"));
  EXPECT_EQ(v8_function_argument_count(seen.kept), 0);
  char16_t* error = nullptr;
  EXPECT_EQ(v8_function_result_promise_resolver(seen.kept, &error), nullptr);
  EXPECT_THAT(Taken(error), HasSubstr("not that of a running callback"));
}

TEST_F(JsRuntimeTemplates, APromiseResultIsHeldUntilTheNativeSideSettlesIt) {
  Function(u"later", reinterpret_cast<void*>(&Later));
  Restart();
  EXPECT_EQ(Eval("globalThis.state = 'pending'; later().then(v => state = 'got ' + v); String(state)"), "pending");
  ASSERT_NE(seen.resolver, nullptr);
  Eval("gc()");  // nothing but the library holds the promise and what waits for it
  int32_t value = 7;
  v8_arg_record r{V8_TYPE_INT32, &value, -1, nullptr};
  EXPECT_EQ(Taken(v8_promise_resolve(iso, ctx, seen.resolver, &r, true)), "");
  EXPECT_EQ(Eval("state"), "got 7");
}

TEST_F(JsRuntimeTemplates, ObjectsOfAClassAreMadeWithoutItsConstructorAndServeItsMembers) {
  v8_template klass = Class(u"Thing");
  AddWhoAndGlobal(klass, u"Thing");
  Restart();
  int native = 1;
  v8_value made = v8_object_new(iso, ctx, klass, nullptr, &native, &classes.back(), V8_OBJECT_STRONG, nullptr);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(seen.constructed, 0);
  v8_value check = HandleOf("(o) => [o instanceof Thing, o.who()].join()");
  v8_arg_record object{V8_TYPE_OBJECT, &made, -1, nullptr};
  EXPECT_EQ(CallText(check, {&object}), "true,true");
  EXPECT_EQ(seen.self, &native);

  // A script subclass: no template of its own, its base's through the class data, the
  // prototype of its constructor.
  v8_value sub = HandleOf("globalThis.Sub = class Sub extends Thing { get extra() { return 'sub' } }", V8_TYPE_FUNCTION);
  v8_class_data derived = classes.back();
  derived._template = nullptr;
  derived._base = &classes.back();
  int other = 2;
  v8_value derivedObject = v8_object_new(iso, ctx, nullptr, sub, &other, &derived, V8_OBJECT_STRONG, nullptr);
  ASSERT_NE(derivedObject, nullptr);
  v8_value describe = HandleOf("(o) => [o instanceof Sub, o.extra, o.who()].join()");
  v8_arg_record second{V8_TYPE_OBJECT, &derivedObject, -1, nullptr};
  EXPECT_EQ(CallText(describe, {&second}), "true,sub,true");
  EXPECT_EQ(seen.self, &other);
  EXPECT_EQ(seen.constructed, 0);

  // A constructor that makes no native object leaves an object whose members refuse it.
  seen.made = nullptr;
  EXPECT_EQ(Eval("(() => { const t = new Thing(); try { t.who() } catch (e) { return e.constructor.name + ': ' + e.message } })()"),
            "TypeError: Illegal invocation: the object has no native object");
  EXPECT_EQ(seen.constructed, 1);
}

TEST_F(JsRuntimeTemplates, AConstructorAnsweringWithAWrapperKeepsOneScriptObjectForItsNativeObject) {
  v8_template klass = Class(u"Kept");
  classes.back()._new = reinterpret_cast<void*>(&ConstructKept);
  classes.back()._free = &CountFreed;
  AddWhoAndGlobal(klass, u"Kept");
  Restart();
  int native = 1;
  seen.wrapper = v8_object_new(iso, ctx, klass, nullptr, &native, &classes.back(), 0, nullptr);  // weak
  ASSERT_NE(seen.wrapper, nullptr);

  // While scripts hold it, `new` gives that very object, also through a subclass's super().
  v8_value check = HandleOf(
      "(o) => { globalThis.held = o; class Sub extends Kept {}; "
      "return [new Kept() === o, new Kept() === o, new Sub() === o, o.who()].join() }");
  v8_arg_record object{V8_TYPE_OBJECT, &seen.wrapper, -1, nullptr};
  EXPECT_EQ(CallText(check, {&object}), "true,true,true,true");
  EXPECT_EQ(seen.constructed, 3);

  // Taken by the collector in the same call, before its native object was handed back: the
  // object under construction becomes its wrapper, and the native object is not released.
  seen.self = nullptr;
  EXPECT_EQ(Eval("globalThis.held = undefined; gc(); globalThis.again = new Kept(); "
                 "[again instanceof Kept, again.who()].join()"),
            "true,true");
  EXPECT_EQ(seen.self, &native);
  EXPECT_EQ(seen.freed, 0);
  EXPECT_EQ(Eval("String(new Kept() === again)"), "true");

  // Released once, when scripts let go of the object that took the wrapper over.
  EXPECT_EQ(Eval("globalThis.again = undefined; gc(); 'dropped'"), "dropped");
  EXPECT_EQ(seen.freed, 1);
}

TEST_F(JsRuntimeTemplates, AGivenNativeObjectOfAScriptSubclassIsMadeThroughTheSubclasssConstructor) {
  v8_template klass = Class(u"Thing");
  AddWhoAndGlobal(klass, u"Thing");
  Restart();
  v8_class_data derived = classes.back();
  derived._template = nullptr;
  derived._base = &classes.back();
  derived._free = &CountFreed;

  // The subclass's private fields and its constructor's work exist as after `new`; the native
  // class's constructor does not run, for the native object is given.
  v8_value sub = HandleOf("globalThis.runs = 0; globalThis.Sub = class Sub extends Thing { "
                          "#get_n = () => this.n; #runs = ++globalThis.runs; "
                          "constructor(arg = 'default') { super(); this.n = arg; } "
                          "get n2() { return this.#get_n() + '/' + this.#runs } }",
                          V8_TYPE_FUNCTION);
  int native = 2;
  char16_t* error = nullptr;
  v8_value made = v8_object_new(iso, ctx, nullptr, sub, &native, &derived, V8_OBJECT_STRONG, &error);
  ASSERT_NE(made, nullptr) << Taken(error);
  v8_value describe = HandleOf("(o) => [o instanceof Sub, o.n2, o.who()].join()");
  v8_arg_record object{V8_TYPE_OBJECT, &made, -1, nullptr};
  EXPECT_EQ(CallText(describe, {&object}), "true,default/1,true");
  EXPECT_EQ(seen.self, &native);
  EXPECT_EQ(seen.constructed, 0);
  // `new` is as it was: the native constructor makes the native object.
  int fresh = 3;
  seen.made = &fresh;
  EXPECT_EQ(Eval("(() => { const s = new Sub('x'); return [s.n2, s.who()].join() })()"), "x/2,true");
  EXPECT_EQ(seen.self, &fresh);
  EXPECT_EQ(seen.constructed, 1);

  // A subclass whose construction fails wraps nothing: the call says why, the native object stays
  // the caller's, and no script object that outlives the failure keeps it.
  struct {
    const char* Name;
    const char* Class;
    const char* Error;
    const char* Kept;  // what the object under construction, kept by the script, answers then
  } failing[] = {
      {"throws before super()", "class extends Thing { constructor() { throw new Error('refused early') } }",
       "refused early", "none"},
      {"a field initializer throws", "class extends Thing { #x = (() => { globalThis.kept = this; "
                                     "throw new Error('refused late') })() }",
       "refused late", "Illegal invocation: the object has no native object"},
      {"gives another object", "class extends Thing { constructor() { super(); globalThis.kept = this; return {}; } }",
       "did not make the object its native class's constructor took",
       "Illegal invocation: the object has no native object"},
  };
  for (const auto& c : failing) {
    Eval("globalThis.kept = undefined; ''");
    v8_value bad = HandleOf((std::string("(") + c.Class + ")").c_str(), V8_TYPE_FUNCTION);
    int other = 4;
    error = nullptr;
    EXPECT_EQ(v8_object_new(iso, ctx, nullptr, bad, &other, &derived, V8_OBJECT_STRONG, &error), nullptr) << c.Name;
    EXPECT_THAT(Taken(error), HasSubstr(c.Error)) << c.Name;
    EXPECT_EQ(Eval("(() => { try { return String(globalThis.kept?.who() ?? 'none') } catch (e) { return e.message } })()"),
              c.Kept)
        << c.Name;
  }
  EXPECT_EQ(seen.freed, 0);
}

TEST_F(JsRuntimeTemplates, ConstantsArePrimitivesOnTheClassAndItsObjects) {
  v8_template klass = Class(u"Limits");
  int32_t most = 10;
  double half = 0.5;
  const char* unit = "mm";
  bool on = true;
  double when = 0;
  v8_arg_record values[] = {{V8_TYPE_INT32, &most, -1, nullptr},
                            {V8_TYPE_DOUBLE, &half, -1, nullptr},
                            {V8_TYPE_STRING, &unit, -1, nullptr},
                            {V8_TYPE_BOOLEAN, &on, -1, nullptr}};
  const char16_t* names[] = {u"MOST", u"HALF", u"UNIT", u"ON"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Taken(v8_class_template_const(iso, klass, names[i], &values[i])), "");
  v8_arg_record date{V8_TYPE_DATE, &when, -1, nullptr};
  EXPECT_THAT(Taken(v8_class_template_const(iso, klass, u"WHEN", &date)), HasSubstr("a number, a Boolean or a text"));
  EXPECT_EQ(Taken(v8_global_add_class(iso, Global(), u"Limits", klass)), "");
  seen.made = &most;
  Restart();
  EXPECT_EQ(Eval("const l = new Limits(); Limits.MOST = 1; String([Limits.MOST, Limits.HALF, Limits.UNIT, l.ON, l.MOST])"),
            "10,0.5,mm,true,10");
}

TEST_F(JsRuntimeTemplates, AThrowIntoANativePropertyReadComesBackAsItsText) {
  v8_template klass = Class(u"Guarded");
  v8_property_data& p = properties.emplace_back();
  p = {};
  p._name = u"secret";
  p._get = reinterpret_cast<void*>(&Broken);
  EXPECT_EQ(Taken(v8_class_template_property(iso, klass, &p, false)), "");
  Restart();
  int native = 1;
  v8_value made = v8_object_new(iso, ctx, klass, nullptr, &native, &classes.back(), V8_OBJECT_STRONG, nullptr);
  v8_call_context cc = Call();
  int32_t out = 0;
  v8_arg_record result{V8_TYPE_INT32, &out, -1, nullptr};
  // No script runs: the callback still throws into the reader, which gets the text.
  EXPECT_THAT(Taken(v8_object_get(&cc, made, u"secret", &result)), HasSubstr("TypeError: the getter refuses"));
}

TEST_F(JsRuntimeTemplates, AClassIsFixedOnceAContextOrAnObjectWasMadeFromIt) {
  v8_template before = Class(u"Before");
  Restart();
  v8_function_data& late = functions.emplace_back();
  late = {};
  late._name = u"late";
  late._func = reinterpret_cast<void*>(&Who);
  EXPECT_THAT(Taken(v8_class_template_method(iso, before, &late, false)), HasSubstr("cannot change any more"));
  // One made after the context is open to changes until an object is made from it.
  v8_template after = Class(u"After");
  EXPECT_EQ(Taken(v8_class_template_method(iso, after, &late, false)), "");
  int native = 1;
  v8_value made = v8_object_new(iso, ctx, after, nullptr, &native, &classes.back(), 0, nullptr);
  ASSERT_NE(made, nullptr);
  EXPECT_THAT(Taken(v8_class_template_static_method(iso, after, &late, false)), HasSubstr("cannot change any more"));
  EXPECT_THAT(Taken(v8_class_template_inherit(iso, after, after)), HasSubstr("cannot change any more"));
  // Templates of the wrong kind are refused too.
  EXPECT_THAT(Taken(v8_class_template_method(iso, Global(), &late, false)), HasSubstr("no class template"));
  EXPECT_EQ(v8_object_new(iso, ctx, Global(), nullptr, nullptr, nullptr, 0, nullptr), nullptr);
}
