// Class templates over a real runtime: a native class seen through its constructor, properties,
// methods, static members, constants and handlers; native failures as script errors; receivers
// of other classes refused; open argument lists; wrapping, sealing and the strong count; script
// subclasses of native classes (derived-class registration and `extends`); inheritance between
// native classes; the registry's lookups and the removal of classes.
#include <gmock/gmock.h>

#include <map>

#include "support/V8TestSupport.h"

using namespace kestrova;
using namespace kestrova::test;
using ::testing::HasSubstr;

namespace {

// A native class scripts see as Point.
class TPoint : public Tv8Object {
public:
  TPoint(double x = 0, double y = 0) : X(x), Y(y) {}
  ~TPoint() override { ++Destroyed; }
  double X, Y;
  std::map<std::string, double> Extra;  // what the named handler shows
  static inline int Destroyed = 0;
};

// A native subclass, seen as Point3 (a subclass of Point).
class TPoint3 : public TPoint {
public:
  TPoint3(double x, double y, double z) : TPoint(x, y), Z(z) {}
  double Z;
};

// A native class of its own, seen as Shape.
class TShape : public Tv8Object {};

template <class F>
std::string ErrorOf(F call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

class V8Classes : public TV8RegistryTest {
protected:
  void SetUp() override {
    TV8RegistryTest::SetUp();
    TPoint::Destroyed = 0;
  }

  // Point with one member of every kind; counts what reaches the native side.
  TClassTemplate<TPoint>* RegisterPoint() {
    return engine->AddClass<TPoint>("Point")
        ->New<double, double>(
            [this](Tv8Context*, const std::string& name, void*, const double& x, const double& y) {
              constructedAs = name;
              if (x < 0) throw Exception("a point needs coordinates of at least 0");
              return New<TPoint>(x, y);
            },
            "constructor(x: number, y: number)")
        ->Property<double>(
            "x", [](Tv8Context*, TPoint* p) { return p->X; },
            [this](Tv8Context*, TPoint* p, const double& v) {
              ++writes;
              p->X = v;
            },
            "x: number")
        ->Property<double>("y", [](Tv8Context*, TPoint* p) { return p->Y; }, nullptr, "readonly y: number")
        ->Property<double>("broken", [](Tv8Context*, TPoint*) -> double { throw Exception("the getter broke"); })
        ->Property<int32_t>("__id", [](Tv8Context*, TPoint*) { return 7; })
        ->Function<double>("sum", [this](Tv8Context*, TPoint* p) {
          ++calls;
          return p->X + p->Y;
        })
        ->Function<void, double>("scale", [](Tv8Context*, TPoint* p, const double& f) {
          p->X *= f;
          p->Y *= f;
        })
        ->Function<TPoint*>("self", [](Tv8Context*, TPoint* p) { return p; })
        ->Function<double>("fail", [](Tv8Context*, TPoint*) -> double { throw Exception("the method failed"); })
        ->Function<int32_t>("__secret", [](Tv8Context*, TPoint*) { return 42; })
        ->StaticFunction<TPoint*, double>("diagonal", [](Tv8Context*, const double& v) { return New<TPoint>(v, v); })
        ->StaticProperty<int32_t>(
            "count", [this](Tv8Context*) { return count; }, [this](Tv8Context*, const int32_t& v) { count = v; })
        ->Const<int32_t>("DIM", 2)
        ->Const<std::string>("KIND", "point")
        ->NamedProperty<Variant>(
            [](Tv8Context*, TPoint* p, const std::string& name) {
              auto it = p->Extra.find(name);
              return it == p->Extra.end() ? Variant() : Variant(it->second);
            },
            [](Tv8Context*, TPoint* p, const std::string& name, const Variant& v) { p->Extra[name] = VarToDouble(v); },
            [](Tv8Context*, TPoint* p) {
              std::vector<std::string> names;
              for (const auto& [name, value] : p->Extra) names.push_back(name);
              return names;
            })
        ->IndexedProperty<double>([](Tv8Context*, TPoint* p, int32_t i) { return i == 0 ? p->X : i == 1 ? p->Y : 0; },
                                  [](Tv8Context*, TPoint* p, int32_t i, const double& v) { (i == 0 ? p->X : p->Y) = v; },
                                  [](Tv8Context*, TPoint*) { return 2; },
                                  [](Tv8Context*, TPoint* p, int32_t i) { (i == 0 ? p->X : p->Y) = 0; });
  }

  TClassTemplate<TShape>* RegisterShape() {
    return engine->AddClass<TShape>("Shape")->New<>([](Tv8Context*, const std::string&, void*) {
      return New<TShape>();
    });
  }

  void Collect() { Run("gc()"); }

  std::string constructedAs;
  int calls = 0, writes = 0, count = 0;
};

}  // namespace

TEST_F(V8Classes, ANativeClassAnswersThroughEveryKindOfMember) {
  RegisterPoint();
  Start();
  EXPECT_EQ(Run("String(new Point(1, 2).sum())"), "3");
  Run("globalThis.p = new Point(1, 2)");
  const std::pair<const char*, const char*> cases[] = {
      {"p.x = 5; String(p.x)", "5"},                                  // property, both ways
      {"String(p.y)", "2"},                                           // read-only property
      {"p.scale(2); String([p.x, p.y, typeof p.scale(1)])", "10,4,undefined"},  // a void method
      {"String(p.self() === p)", "true"},                             // the same native, the same script object
      {"String(Point.diagonal(4).sum())", "8"},                       // a static method making a native object
      {"Point.count = 3; String(Point.count)", "3"},                  // a static property
      {"String([Point.DIM, p.DIM, Point.KIND])", "2,2,point"},       // constants, on the class and its objects
      {"p.label = 6; String([p.label, 'label' in p, 'other' in p])", "6,true,false"},  // the named handler
      {"String([p[0], p[1], p.length, Array.from(p)])", "10,4,2,10,4"},  // the indexed handler
      {"p[1] = 9; delete p[0]; String([p[0], p[1]])", "0,9"},
      {"String(Object.keys(p))", "0,1,label"},
      {"String([p instanceof Point, p.constructor.name, Object.getPrototypeOf(p) === Point.prototype])", "true,Point,true"},
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(Run(code), expected) << code;
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(contextErrors.empty());
}

TEST_F(V8Classes, ANativeFailureReachesTheScriptAsAnErrorWithItsText) {
  RegisterPoint();
  Start();
  Run("globalThis.p = new Point(1, 2)");
  EXPECT_EQ(Thrown("return p.fail()"), "Error: the method failed");
  EXPECT_EQ(Thrown("return p.broken"), "Error: the getter broke");
  EXPECT_EQ(Thrown("return new Point(-1, 0)"), "Error: a point needs coordinates of at least 0");
  EXPECT_EQ(TPoint::Destroyed, 0);  // the failing constructor made no object
  // A value that does not convert fails before the native side is called.
  EXPECT_THAT(Thrown("return p.scale(Symbol('s'))"), HasSubstr("Error: "));
  // Later code runs normally, and the host heard nothing: the script got the error.
  EXPECT_EQ(Run("String(p.sum())"), "3");
  EXPECT_TRUE(contextErrors.empty());
}

TEST_F(V8Classes, AReceiverOfAnotherClassIsRefusedBeforeTheNativeSideSeesIt) {
  RegisterPoint();
  RegisterShape();
  Start();
  const char* refused[] = {
      "return Point.prototype.sum.call({})",
      "return Point.prototype.sum.call(new Shape())",
      "return Point.prototype.sum.call(Object.create(new Point(1, 2)))",
      "return Object.getOwnPropertyDescriptor(Point.prototype, 'x').get.call({})",
      "return Object.getOwnPropertyDescriptor(Point.prototype, 'x').set.call(new Shape(), 1)",
  };
  for (const char* code : refused) EXPECT_EQ(Thrown(code), "TypeError: Illegal invocation") << code;
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(Thrown("return Point(1, 2)"), "TypeError: Class constructor Point cannot be invoked without 'new'");
  EXPECT_THAT(Thrown("return new (new Point(1, 2).sum)()"), HasSubstr("is not a constructor"));  // methods are no classes
}

TEST_F(V8Classes, AClassHasOneConstructorAndItsMembersFollowIt) {
  auto* shape = engine->AddClass<TShape>("Shape");
  EXPECT_THAT(ErrorOf([&] { shape->Function<int32_t>("area", [](Tv8Context*, TShape*) { return 1; }); }),
              HasSubstr("The method area of class Shape cannot be registered before its constructor"));
  EXPECT_EQ(shape->_functions.GetCount(), 0);
  shape->New<>([](Tv8Context*, const std::string&, void*) { return New<TShape>(); });
  EXPECT_THAT(ErrorOf([&] { shape->New<>([](Tv8Context*, const std::string&, void*) { return New<TShape>(); }); }),
              HasSubstr("Exposed object can have only one constructor"));
  // The registration function of script subclasses came with the constructor.
  ASSERT_TRUE(shape->_derived_registration);
  EXPECT_EQ(shape->_derived_registration->_name, "__register_class_derived_from_Shape");
  Start();
  EXPECT_EQ(Run("typeof __register_class_derived_from_Shape + ' ' + typeof new Shape()"), "function object");
}

TEST_F(V8Classes, TheRecordsTellTheRuntimeLibraryWhatEachMemberTakesAndGives) {
  auto* point = RegisterPoint();
  EXPECT_EQ(point->_class_data._new_args_count, 2);
  EXPECT_EQ(point->_class_data._new_args_types[0], V8_TYPE_DOUBLE);
  EXPECT_EQ(point->_class_data._flags, 1);
  EXPECT_EQ(point->_class_data._data, point->_constructor.get());
  TClassFunctionTemplate<>* self = point->GetFunction("self");
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->_func_data._result_type, V8_TYPE_NATIVE_OBJECT);
  EXPECT_EQ(self->_func_data._result_type_template, point);  // the engine's class of the result
  EXPECT_EQ(self->_func_data._args_count, 0);
  TClassStaticFunctionTemplate<>* diagonal = point->GetStaticFunction("diagonal");
  ASSERT_NE(diagonal, nullptr);
  EXPECT_EQ(diagonal->_func_data._args_count, 1);
  EXPECT_EQ(diagonal->_func_data._args_types[0], V8_TYPE_DOUBLE);
  EXPECT_NE(point->GetProperty("x"), nullptr);
  EXPECT_NE(point->GetStaticProperty("count"), nullptr);
  EXPECT_EQ(point->GetFunction("Sum"), nullptr);  // names are case-sensitive
  EXPECT_EQ(point->GetProperty("sum"), nullptr);  // each list by itself
  EXPECT_EQ(point->_named_properties.GetCount(), 1);
  EXPECT_EQ(point->_indexed_properties.GetCount(), 1);
}

TEST_F(V8Classes, OpenArgumentListsCollectTheRemainingArguments) {
  engine->AddClass<TShape>("Bag")
      ->New<TOpenArray<std::string>>([this](Tv8Context*, const std::string&, void*, const std::vector<std::string>& all) {
        constructedAs = std::to_string(all.size());
        return New<TShape>();
      })
      ->Function<std::string, std::string, TOpenArray<int32_t>>(
          "tag", [](Tv8Context*, TShape*, const std::string& tag, const std::vector<int32_t>& rest) {
            std::string out = "[" + tag + "]";
            for (int32_t n : rest) out += " " + std::to_string(n);
            return out;
          })
      ->Function<int32_t, TOpenArray<Variant>>(
          "count", [](Tv8Context*, TShape*, const std::vector<Variant>& all) { return static_cast<int32_t>(all.size()); })
      ->StaticFunction<std::string, std::string, int32_t, bool, TOpenArray<std::string>>(
          "join", [](Tv8Context*, const std::string& a, const int32_t& b, const bool& c, const std::vector<std::string>& rest) {
            std::string out = a + "/" + std::to_string(b) + "/" + (c ? "yes" : "no");
            for (const std::string& r : rest) out += "/" + r;
            return out;
          });
  Start();
  Run("globalThis.bag = new Bag('a', 'b', 'c')");
  EXPECT_EQ(constructedAs, "3");
  const std::pair<const char*, const char*> cases[] = {
      {"bag.tag()", "[]"},                 // no arguments: empty fixed parameter, empty array
      {"bag.tag('t')", "[t]"},
      {"bag.tag('t', 1, 2)", "[t] 1 2"},    // one fixed, an array of two
      {"String(bag.count())", "0"},
      {"String(bag.count(1, 'x', {}, null))", "4"},
      {"Bag.join('a', 2, true)", "a/2/yes"},
      {"Bag.join('a', 2, false, 'd', 'e', 'f')", "a/2/no/d/e/f"},
      {"Bag.join('a')", "a/0/no"},          // fewer than the fixed ones: the rest read as undefined
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(Run(code), expected) << code;
  EXPECT_EQ(Run("String([Bag.prototype.tag.length, Bag.join.length, Bag.length])"), "0,0,0");
}

TEST_F(V8Classes, InternalMembersAreNotListedAndReadOnlyPropertiesIgnoreWrites) {
  RegisterPoint();
  Start();
  Run("globalThis.p = new Point(1, 2)");
  EXPECT_EQ(Run("String([p.__secret(), p.__id])"), "42,7");  // internal, yet callable
  EXPECT_EQ(Run("const names = []; for (const k in Point.prototype) names.push(k); String(names.filter(n => n.startsWith('__')))"),
            "");
  EXPECT_EQ(Run("const seen = []; for (const k in Point.prototype) seen.push(k); String(['sum', 'x'].every(n => seen.includes(n)))"),
            "true");
  // A property without a setter: a sloppy write is ignored, a strict one throws; the native side
  // hears of neither.
  EXPECT_EQ(Run("p.y = 9; String(p.y)"), "2");
  EXPECT_THAT(Thrown("'use strict'; p.y = 9"), HasSubstr("TypeError: "));
  EXPECT_EQ(writes, 0);
}

TEST_F(V8Classes, HandlersAnswerOnlyForNamesTheObjectLacksAndKeepTheClassUnsealed) {
  auto* point = RegisterPoint();
  EXPECT_FALSE(point->_sealable);
  auto* quiet = engine->AddClass<TShape>("Quiet")
                    ->New<>([](Tv8Context*, const std::string&, void*) { return New<TShape>(); })
                    ->Sealable(true)
                    ->NamedProperty<std::string>(nullptr, nullptr, [](Tv8Context*, TShape*) { return std::vector<std::string>(); });
  EXPECT_FALSE(quiet->_sealable);  // a handler clears an earlier Sealable(true) ...
  quiet->Sealable(true);
  EXPECT_TRUE(quiet->_sealable);   // ... and a later one sets it again
  quiet->Sealable(false);
  Start();
  Run("globalThis.p = new Point(1, 2); p.sum = 'shadow'; p.free = 1");
  // Names of the prototype come first: the write of one made an ordinary property, the handler
  // took only the other.
  TPoint* native = context->Eval<TPoint*>("test.js", "p");
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(native->Extra.count("sum"), 0u);
  EXPECT_EQ(native->Extra.count("free"), 1u);
  EXPECT_EQ(Run("String([typeof Point.prototype.sum, p.sum, p.free])"), "function,shadow,1");
  // An enumerator that gives no names lists none; without a getter or setter the engine answers.
  EXPECT_EQ(Run("const q = new Quiet(); q.extra = 1; String([JSON.stringify(Object.keys(q)), q.extra, q.missing])"),
            "[\"extra\"],1,");
}

TEST_F(V8Classes, WrappingFollowsTheStrongCountAndSealsSealableClassesInDeveloperMode) {
  RegisterPoint();
  RegisterShape();
  Start();
  TRef<TPoint> weak = MakeRef<TPoint>(1, 1), strong = MakeRef<TPoint>(2, 2);
  TRef<TShape> shape = MakeRef<TShape>();
  for (Tv8Object* o : {static_cast<Tv8Object*>(weak.get()), static_cast<Tv8Object*>(strong.get()),
                       static_cast<Tv8Object*>(shape.get())})
    o->js_context(context);
  Tv8ObjectHelper::MakeStrong(strong.get());
  for (Tv8Object* o : {static_cast<Tv8Object*>(weak.get()), static_cast<Tv8Object*>(strong.get()),
                       static_cast<Tv8Object*>(shape.get())})
    Tv8ObjectHelper::EnsureV8Object(o);
  EXPECT_EQ(weak->GetRefCount(), 2);  // one reference is the script object's
  EXPECT_EQ(weak->js_class_template(), engine->GetClass("Point"));
  TRef<Tv8Function> isSealed = context->Eval<TRef<Tv8Function>>("test.js", "(o) => Object.isSealed(o)");
  EXPECT_TRUE((isSealed->Call<bool, TRef<Tv8Object>>(nullptr, TRef<Tv8Object>(shape))));   // sealable class, developer mode
  EXPECT_FALSE((isSealed->Call<bool, TRef<Tv8Object>>(nullptr, TRef<Tv8Object>(weak))));   // a class with handlers never
  // Flags 2 (weak) and 10 (strong): the collector takes only the weak script object, and with it
  // the reference it held.
  isSealed = nullptr;
  Collect();
  EXPECT_EQ(weak->js_instance(), nullptr);
  EXPECT_EQ(weak->GetRefCount(), 1);
  EXPECT_NE(strong->js_instance(), nullptr);
  EXPECT_EQ(strong->GetRefCount(), 2);
  Tv8ObjectHelper::MakeWeak(strong.get());
  Collect();
  EXPECT_EQ(strong->js_instance(), nullptr);
  EXPECT_EQ(strong->GetRefCount(), 1);
}

TEST_F(V8Classes, AnObjectAScriptConstructsIsBoundButNeitherClassedNorSealed) {
  RegisterShape();
  Start();
  Run("globalThis.s = new Shape(); globalThis.sealedNow = Object.isSealed(s)");
  EXPECT_EQ(Run("String(sealedNow)"), "false");
  TShape* made = context->Eval<TShape*>("test.js", "s");
  ASSERT_NE(made, nullptr);
  EXPECT_NE(made->js_instance(), nullptr);
  EXPECT_EQ(made->js_class_template(), nullptr);
  EXPECT_TRUE(static_cast<bool>(made->_js_invoke_get));
  EXPECT_TRUE(static_cast<bool>(made->_js_invoke_call));
  EXPECT_EQ(made->GetRefCount(), 1);  // the script object's
  // The hooks reach the script object: native code reads what the script added.
  Run("s.note = 'from script'");
  EXPECT_EQ(made->IInvokable_Get(u"note").RawString(), "from script");
}

TEST_F(V8Classes, ScriptSubclassesOfANativeClassWrapItsNativeObjects) {
  RegisterPoint();
  std::vector<std::string> registered;
  onRegister = [&](Tv8Context* c, const std::string& name, TClassTemplate<>* t) {
    EXPECT_EQ(c, context);
    EXPECT_EQ(t, engine->GetClass(name));
    registered.push_back(name);
  };
  Start();
  Run("class MyPoint extends Point { get kind() { return 'mine ' + this.sum(); } }\n"
      "__register_class_derived_from_Point('', 'MyPoint', MyPoint);\n"
      "globalThis.MyPoint = MyPoint");
  EXPECT_THAT(registered, ::testing::ElementsAre("MyPoint"));
  TClassTemplate<>* mine = engine->GetClass("MyPoint");
  TClassTemplate<>* point = engine->GetClass("Point");
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->_class_data._template, nullptr);
  EXPECT_EQ(mine->_class_data._base, &point->_class_data);
  EXPECT_EQ(mine->_class_data._id, point->_class_data._id);
  EXPECT_NE(mine->_class_data._constructor, nullptr);
  EXPECT_EQ(engine->GetClass(typeid(TPoint)), point);  // the native class still finds the first class
  EXPECT_EQ(engine->_classes.GetCount(), 2);

  // The resolve callback picks the subclass: the script sees a MyPoint with the native's members.
  onResolve = [&](Tv8Context*, Tv8Object*) { return mine; };
  {
    TRef<TPoint> native = MakeRef<TPoint>(3, 4);
    native->js_context(context);
    TRef<Tv8Function> show =
        context->Eval<TRef<Tv8Function>>("test.js", "(p) => [p instanceof MyPoint, p instanceof Point, p.kind].join()");
    EXPECT_EQ((show->Call<std::string, TRef<TPoint>>(nullptr, native)), "true,true,mine 7");
  }
  // Collecting the script object releases the native object exactly once.
  EXPECT_EQ(TPoint::Destroyed, 0);
  Run("gc()");
  EXPECT_EQ(TPoint::Destroyed, 1);
  Run("gc()");
  EXPECT_EQ(TPoint::Destroyed, 1);

  // A base name nobody has, like an empty one, derives from the class whose function was called;
  // a known one derives from that class.
  Run("__register_class_derived_from_Point('Nobody', 'Stray', class extends Point {});\n"
      "__register_class_derived_from_Point('MyPoint', 'Deeper', class extends MyPoint {})");
  EXPECT_EQ(engine->GetClass("Stray")->_class_data._base, &point->_class_data);
  EXPECT_EQ(engine->GetClass("Deeper")->_class_data._base, &mine->_class_data);
  // A failure inside the registration is the script's.
  EXPECT_THAT(Thrown("__register_class_derived_from_Point('', 'Bad', 5)"), HasSubstr("Error: "));
  EXPECT_EQ(engine->GetClass("Bad"), nullptr);

  // Releasing the context drops the script constructors the classes kept.
  context->ReleaseContext();
  EXPECT_EQ(mine->_class_data._constructor, nullptr);
  EXPECT_FALSE(mine->_js_class_constructor);
}

// The collector may take a script object while a native call runs, and the native side hears of
// it only when the call ends: handed out again within that call, the native object gets a new
// script object of its class (the script subclass's, for one the subclass wraps).
TEST_F(V8Classes, AScriptObjectTheCollectorTookDuringACallIsMadeAgainWhenHandedOut) {
  TRef<TPoint> kept;
  RegisterPoint()->StaticFunction<TPoint*>("collectedThenKept", [&](Tv8Context* c) {
    EXPECT_EQ(c->Eval<int32_t>("test.js", "gc(); 0"), 0);
    return kept.get();
  });
  Start();
  Run("class MyPoint extends Point { get kind() { return 'mine'; } }\n"
      "__register_class_derived_from_Point('', 'MyPoint', MyPoint);\n"
      "globalThis.MyPoint = MyPoint");
  TClassTemplate<>* mine = engine->GetClass("MyPoint");
  ASSERT_NE(mine, nullptr);
  for (const bool subclass : {false, true}) {
    SCOPED_TRACE(subclass ? "script subclass" : "native class");
    onResolve = [&](Tv8Context*, Tv8Object*) { return subclass ? mine : nullptr; };
    kept = MakeRef<TPoint>(3, 4);
    kept->js_context(context);
    // Its script object is made here and held by no script afterwards.
    TRef<Tv8Function> touch = context->Eval<TRef<Tv8Function>>("test.js", "(p) => p.x");
    EXPECT_EQ((touch->Call<double, TRef<TPoint>>(nullptr, kept)), 3);
    EXPECT_EQ(context->Eval<std::string>("test.js",
                                         "{ const p = Point.collectedThenKept(); p.x = 5; "
                                         "[p.sum(), p instanceof MyPoint, p === Point.collectedThenKept()].join() }"),
              subclass ? "9,true,true" : "9,false,true");
    EXPECT_EQ(kept->X, 5);
    EXPECT_EQ(TPoint::Destroyed, subclass ? 1 : 0);
    kept = nullptr;
    Run("gc()");
    EXPECT_EQ(TPoint::Destroyed, subclass ? 2 : 1);  // released once, by its last script object
  }
}

TEST_F(V8Classes, AScriptSubclassConstructsThroughTheNativeConstructorUnderItsOwnName) {
  RegisterPoint();
  Start();
  EXPECT_EQ(Run("class Named extends Point { twice() { return 2 * this.sum(); } }\n"
                "(() => { const n = new Named(1, 2); return String([n.twice(), n instanceof Point, n.x]); })()"),
            "6,true,1");
  EXPECT_EQ(constructedAs, "Named");
  Run("new Point(0, 0)");
  EXPECT_EQ(constructedAs, "Point");
  Run("gc()");
  EXPECT_EQ(TPoint::Destroyed, 2);
}

TEST_F(V8Classes, AFunctionOnlyNativeCodeHoldsOutlivesACollectionWhileItsArgumentsAreConverted) {
  RegisterPoint();
  Start();
  // Wrapping the argument collects: the function, which no script holds, must still be called.
  onResolve = [&](Tv8Context* c, Tv8Object*) -> TClassTemplate<>* {
    c->Eval<int32_t>("test.js", "gc(); 0");
    return nullptr;
  };
  TRef<Tv8Function> x = context->Eval<TRef<Tv8Function>>("test.js", "(p) => p.x");
  TRef<TPoint> point = MakeRef<TPoint>(3, 4);
  point->js_context(context);
  EXPECT_EQ((x->Call<double, TRef<TPoint>>(nullptr, point)), 3);
}

TEST_F(V8Classes, AScriptSubclassThatHoldsItsOwnInstanceGoesWithIt) {
  // The instance's prototype leads to the class, the class to the instance: a cycle the collector
  // takes unless the native side holds a part of it strongly (as a temporary class and its
  // records did, a query result at a time).
  RegisterPoint();
  Start();
  Run("{ class Held extends Point { }; Held.last = new Held(1, 2); Held.last.self = Held; }");
  Run("{ const kept = new (class Kept extends Point { })(3, 4); globalThis.kept = kept; }");
  Run("gc()");
  EXPECT_EQ(TPoint::Destroyed, 1);
  EXPECT_EQ(Run("String([kept.sum(), kept.constructor.name])"), "7,Kept");
}

TEST_F(V8Classes, AnInheritingClassServesTheMembersOfItsBase) {
  auto* point = RegisterPoint();
  RegisterShape();
  engine->AddClass<TPoint3>("Point3")
      ->New<double, double, double>([](Tv8Context*, const std::string&, void*, const double& x, const double& y,
                                       const double& z) { return New<TPoint3>(x, y, z); })
      ->Inherits(point)
      ->Property<double>("z", [](Tv8Context*, TPoint3* p) { return p->Z; });
  EXPECT_EQ(engine->GetClass("Point3")->_class_data._base, &point->_class_data);
  Start();
  EXPECT_EQ(Run("const q = new Point3(1, 2, 3); String([q.sum(), q.z, q.x, q instanceof Point, q.DIM])"),
            "3,3,1,true,2");
  EXPECT_EQ(Thrown("return Object.getOwnPropertyDescriptor(Point3.prototype, 'z').get.call(new Point(1, 1))"),
            "TypeError: Illegal invocation");
}

TEST_F(V8Classes, AScriptSubclassDerivesOnlyFromClassesThatTakeItsNativeObjects) {
  auto* point = RegisterPoint();
  RegisterShape();
  engine->AddClass<TPoint3>("Point3")
      ->New<double, double, double>([](Tv8Context*, const std::string&, void*, const double& x, const double& y,
                                       const double& z) { return New<TPoint3>(x, y, z); })
      ->Inherits(point);
  Start();
  // Natives of Point made from Shape would reach Shape's members as something they are not.
  EXPECT_THAT(Thrown("class Wrong extends Shape {}; return __register_class_derived_from_Point('Shape', 'Wrong', Wrong)"),
              HasSubstr("Error: Class Wrong cannot derive from Shape: its objects are TPoint"));
  EXPECT_THAT(Thrown("class Down extends Point3 {}; return __register_class_derived_from_Point('Point3', 'Down', Down)"),
              HasSubstr("cannot derive from Point3"));
  EXPECT_EQ(engine->GetClass("Wrong"), nullptr);
  EXPECT_EQ(engine->GetClass("Down"), nullptr);
  // A native subclass may show its objects through a script subclass of its native base, also
  // through a script subclass of that.
  Run("class Up extends Point {}; __register_class_derived_from_Point3('Point', 'Up', Up);\n"
      "class Mine extends Point {}; __register_class_derived_from_Point('', 'Mine', Mine);\n"
      "__register_class_derived_from_Point3('Mine', 'Further', class extends Mine {})");
  ASSERT_NE(engine->GetClass("Up"), nullptr);
  EXPECT_EQ(engine->GetClass("Up")->_class_data._base, &point->_class_data);
  ASSERT_NE(engine->GetClass("Further"), nullptr);
  EXPECT_EQ(engine->GetClass("Further")->_class_data._base, &engine->GetClass("Mine")->_class_data);
}

TEST_F(V8Classes, ANativeObjectOfAnotherClassIsNotShownAsTheClass) {
  RegisterPoint();
  Start();
  TRef<TShape> shape = MakeRef<TShape>();
  EXPECT_THAT(ErrorOf([&] { engine->GetClass("Point")->NewV8AndWrap(context, shape.get(), false, true); }),
              HasSubstr("TShape cannot be shown to scripts as Point"));
  EXPECT_EQ(shape->js_instance(), nullptr);
  EXPECT_EQ(shape->GetRefCount(), 1);
}

TEST_F(V8Classes, ARemovedClassStaysCallableForTheObjectsScriptsHold) {
  RegisterPoint();
  Start();
  Run("globalThis.kept = new Point(2, 3); class Sub extends Point {};\n"
      "__register_class_derived_from_Point('', 'Sub', Sub); __register_class_derived_from_Point('Sub', 'SubSub', class extends Sub {})");
  TClassTemplate<>* point = engine->GetClass("Point");
  engine->RemoveClass("Point");
  EXPECT_EQ(engine->GetClass("Point"), nullptr);
  EXPECT_EQ(engine->_removed_classes.GetCount(), 1);
  EXPECT_EQ(Run("String(kept.sum())"), "5");  // its members' records are still there
  // A class that derived from a removed class derives from what is left.
  engine->RemoveClass("Sub");
  EXPECT_EQ(engine->_removed_classes.GetCount(), 1);  // no runtime template: freed
  EXPECT_EQ(engine->GetClass("SubSub")->_class_data._base, &point->_class_data);
}
