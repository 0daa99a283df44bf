// Client.Attributes.test.cpp - the attribute model in a real context over the real runtime, read
// through the native interface with change handlers of the test: defaults and notifications,
// every setter's kind, computed properties and their conversion, values with the value setter and
// change handler, walks over the child lists, the refusal of cycles, copying, the host's entry
// points, possible values with their readers and checks, attribute commands, the lifetime of
// the script functions an attribute keeps, and the script members of a native attribute.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>
#include <vector>

#include "Client.Attributes.h"
#include "Client.Font.h"
#include "Client.Margins.h"
#include "UIHostTestSupport.h"
#include "v8.wrappers.classes.h"
#include "TestErrorOf.h"

namespace kestrova::test {
namespace {

// Fixture for the attribute tests. SetUp starts the runtime and gives scripts an empty
// globalThis.log. A test builds native attributes with New, turns script text into functions with
// Fn, makes objects visible to scripts with Publish and collects change kinds with Watch. Its
// assertions then compare two records: the kinds seen natively and the entries that script
// functions pushed into the log, which also shows the order of calls.
class AttributeTest : public UITest {
protected:
  // The base set-up and Start have to come first, because the Eval after them needs a running
  // script context. The script ends in an empty string so that its result is a plain text and not
  // the array.
  void SetUp() override {
    UITest::SetUp();
    Start();
    Eval("globalThis.log = []; ''");
  }
  // The default name suits tests that do not look at names. Tests on cycles, walks and parents
  // pass their own, since names turn up in error texts and in the recorded visiting order.
  TRef<TUIAttribute> New(const std::string& name = "A") {
    TRef<TUIAttribute> a = MakeRef<TUIAttribute>(fSession->_js_context);
    a->SetName(name);
    return a;
  }
  //! The function a script expression evaluates to.
  TRef<Tv8Callable> Fn(const std::string& code) {
    // The parentheses make the engine parse the text as an expression. Without them "function (x)
    // { ... }" would be read as a declaration and fail for want of a name. If the result is no
    // function the expectation fails but the test goes on, with an empty reference returned.
    TRef<Tv8Callable> f(TTypeHelper::VariantAsObject<Tv8Callable>(Value("(" + code + ")")));
    EXPECT_TRUE(f) << code;
    return f;
  }
  //! Records the kinds the attribute notifies.
  std::vector<int32_t>& Watch(TUIAttribute& a) {
    // A new vector per call keeps watchers apart, even several on one attribute. Its address
    // serves twice: as the place the handler writes to and as the first argument of OnChange,
    // under which the handler is registered.
    fKinds.emplace_back();
    std::vector<int32_t>* kinds = &fKinds.back();
    // The handler captures the pointer by value, so it does not depend on the local variable after
    // Watch returns. It records the kind alone and ignores both attribute arguments.
    a.OnChange(kinds, [kinds](const TRef<IAttribute>&, int32_t kind, const TRef<IAttribute>&) { kinds->push_back(kind); });
    return *kinds;
  }
  // JSON keeps texts, numbers, booleans and nested arrays apart, so an entry such as
  // ["set",true,true,"t"] can be compared exactly, and an untouched log reads as "[]".
  std::string Log() { return Eval("JSON.stringify(globalThis.log)"); }
  // Adding an attribute this way also makes the list the attribute's own, which Level, the parent
  // links and delete build on. Use Holds where an attribute must stay in the list it already has.
  TRef<TAttributes> List(const std::vector<TRef<TUIAttribute>>& items) {
    TRef<TAttributes> list = MakeRef<TAttributes>();
    for (const auto& item : items) list->Add(TRef<IAttribute>(item.get()));
    return list;
  }
  //! A list that holds the attributes without becoming their list (their own list stays).
  TRef<TAttributes> Holds(const std::vector<TRef<TUIAttribute>>& items) {
    TRef<TAttributes> list = MakeRef<TAttributes>();
    for (size_t i = 0; i < items.size(); ++i) {
      // The slot is first added with an empty value and then filled by position. The list starts
      // empty and grows by one per pass, so position i is the slot just added: slot0 at 0, slot1
      // at 1.
      list->Add("slot" + std::to_string(i), Variant());
      list->Set(static_cast<int32_t>(i), TRef<IAttribute>(items[i].get()));
    }
    return list;
  }
  //! Makes the object's script object a global of that name.
  void Publish(const std::string& name, Tv8Object* object) {
    // A small script function does the assignment, with the name and the object as its arguments.
    // A second Publish under the same name replaces the global, which the table tests use to give
    // each row a fresh object.
    JSEval<TRef<Tv8Function>>(*fSession, "t.js", "(n, o) => { globalThis[n] = o; }")
        ->Call<void, std::string, Variant>(nullptr, name, TTypeHelper::ObjectToVariant(object));
  }
  // Reads a script array through the same native reader that the tests check. A value that is no
  // list fails the expectation, and the reference stays empty.
  TRef<TUIAttributeValues> ValuesOf(const std::string& code) {
    TRef<TUIAttributeValues> list;
    EXPECT_TRUE(TUIAttributeValues::IsAttributeValuesObject(fSession.get(), Value(code), list)) << code;
    return list;
  }
  // Runs a collection and then pumps messages, because finalization callbacks run as later tasks
  // and not inside gc() itself. The condition is asked before each round and once more at the end,
  // so the helper stops as soon as it holds and gives up after 50 rounds.
  bool CollectUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 50 && !done(); ++i) {
      Eval("gc(); ''");
      fSession->JSContextProcessMessages(false);
    }
    return done();
  }

  // A std::list because its elements never move. The handlers keep raw pointers to these vectors
  // and the tests keep references, and a later Watch in the same test must not invalidate either,
  // as a growing std::vector could.
  std::list<std::vector<int32_t>> fKinds;
};

TEST_F(AttributeTest, ANewAttributeHasItsDefaultsAndMakesFontAndMarginsOnFirstReadSilently) {
  TRef<TUIAttribute> a = New();
  // The watcher is in place before the first read of font and margins, so a notification sent
  // while they are made would end up in kinds and fail the last check.
  std::vector<int32_t>& kinds = Watch(*a);
  EXPECT_EQ(a->GetKind(), 0);
  EXPECT_TRUE(a->GetVisible());
  EXPECT_TRUE(a->GetEnabled());
  EXPECT_FALSE(a->GetReadOnly());
  EXPECT_TRUE(a->GetShowLabel());
  EXPECT_EQ(a->GetAlignment(), -1);
  EXPECT_EQ(a->GetLabelAlignment(), -1);
  EXPECT_FALSE(a->GetExpanded());
  EXPECT_FALSE(a->HasHandlers());
  EXPECT_EQ(a->GetType(), TDataClassField::DataType::dtSpec);
  TUIFont* font = a->GetFont();
  TUIMargins* margins = a->GetMargins();
  ASSERT_TRUE(font && margins);
  // Reading again must give the same pointer. If a new object were made per read, changes to the
  // font or margins through an earlier pointer would be lost.
  EXPECT_EQ(a->GetFont(), font) << "kept";
  EXPECT_EQ(a->GetMargins(), margins);
  EXPECT_TRUE(kinds.empty());
}

TEST_F(AttributeTest, InvalidateSendsValueVisibleEnabledAndWithChildrenWalksTheChildThenTheSubList) {
  TRef<TUIAttribute> a = New("a"), child = New("child"), sub = New("sub"), grandchild = New("gc");
  std::vector<int32_t>& kinds = Watch(*a);
  a->Invalidate(false);
  // Exactly these three kinds in this order: 4 for the value, 10 for visible and 19 for enabled.
  EXPECT_EQ(kinds, std::vector<int32_t>({4, 10, 19}));
  // The tree is built so that both list types are met at two depths: a holds child in its
  // attributes and sub in its sub-attributes, and child holds grandchild in its own
  // sub-attributes.
  child->SetSubAttributes(TRef<IAttributes>(List({grandchild}).get()));
  a->SetAttributes(TRef<IAttributes>(List({child}).get()));
  a->SetSubAttributes(TRef<IAttributes>(List({sub}).get()));
  // A getter the walk must not call.
  a->SetSubAttributesGetter(Fn("() => { globalThis.log.push('getter'); return null; }").get());
  std::vector<std::string> order;
  // x is captured by value because the loop variable changes with each pass, while order is shared
  // by reference. An invalidated attribute sends three kinds, so the filter on 4 puts its name
  // into the order once.
  for (TUIAttribute* x : {a.get(), child.get(), sub.get(), grandchild.get()})
    x->OnChange(&order, [&order, x](const TRef<IAttribute>&, int32_t kind, const TRef<IAttribute>&) {
      if (kind == 4) order.push_back(x->GetName());
    });
  a->Invalidate(true);
  // The walk goes depth first: a itself, then child and what lies below child ("gc"), and then the
  // sub-attribute "sub".
  EXPECT_EQ(order, std::vector<std::string>({"a", "child", "gc", "sub"}));
  // An empty log shows that the walk used the stored sub-attribute list and did not ask the getter
  // for another one.
  EXPECT_EQ(Log(), "[]");
}

// Table over the plain setters. In a row, Set with false gives the first state and with true a
// different one. Rows for properties that can also be computed name the getter's accessors as
// well, and the other rows leave those two functions empty.
TEST_F(AttributeTest, EachSetterSendsItsKindWhenTheValueDiffersAndClearsItsGetter) {
  using A = TUIAttribute;
  const Variant v1(std::string("x")), v2(std::string("y"));
  const struct {
    const char* Name;
    int32_t Kind;  // 0: none
    std::function<void(A&, bool second)> Set;
    std::function<Tv8Callable*(A&)> Getter;
    std::function<void(A&, Tv8Callable*)> SetGetter;
  } cases[] = {
      {"readOnly", 11, [](A& a, bool s) { a.SetReadOnly(s); }, [](A& a) { return a.GetReadOnlyGetter(); },
       [](A& a, Tv8Callable* f) { a.SetReadOnlyGetter(f); }},
      {"visible", 10, [](A& a, bool s) { a.SetVisible(!s); }, [](A& a) { return a.GetVisibleGetter(); },
       [](A& a, Tv8Callable* f) { a.SetVisibleGetter(f); }},
      {"enabled", 19, [](A& a, bool s) { a.SetEnabled(!s); }, [](A& a) { return a.GetEnabledGetter(); },
       [](A& a, Tv8Callable* f) { a.SetEnabledGetter(f); }},
      {"showLabel", 2, [](A& a, bool s) { a.SetShowLabel(!s); }, {}, {}},
      {"labelAlignment", 2, [](A& a, bool s) { a.SetLabelAlignment(s ? 1 : -1); }, {}, {}},
      {"labelStyled", 2, [&](A& a, bool s) { a.SetLabelStyled(s ? v2 : v1); }, {}, {}},
      {"labelSuffix", 2, [&](A& a, bool s) { a.SetLabelSuffix(s ? v2 : v1); }, {}, {}},
      {"labelRequiredText", 2, [&](A& a, bool s) { a.SetLabelRequiredText(s ? v2 : v1); }, {}, {}},
      {"labelOptionalText", 2, [&](A& a, bool s) { a.SetLabelOptionalText(s ? v2 : v1); }, {}, {}},
      {"status", 2, [&](A& a, bool s) { a.SetStatus(s ? v2 : v1); }, {}, {}},
      {"labelWidth", 21, [&](A& a, bool s) { a.SetLabelWidth(s ? v2 : v1); }, {}, {}},
      {"width", 21, [&](A& a, bool s) { a.SetWidth(s ? v2 : v1); }, {}, {}},
      {"height", 21, [&](A& a, bool s) { a.SetHeight(s ? v2 : v1); }, {}, {}},
      {"alignment", 18, [](A& a, bool s) { a.SetAlignment(s ? 2 : -1); }, {}, {}},
      {"expanded", 25, [](A& a, bool s) { a.SetExpanded(s); }, {}, {}},
      {"editorUnderlined", 26, [&](A& a, bool s) { a.SetEditorUnderlined(s ? v2 : v1); }, {}, {}},
      {"buttonsAlwaysVisible", 27, [&](A& a, bool s) { a.SetButtonsAlwaysVisible(s ? v2 : v1); }, {}, {}},
      {"lookupButtons", 27, [&](A& a, bool s) { a.SetLookupButtons(s ? v2 : v1); }, {}, {}},
      {"undefinedText", 28, [&](A& a, bool s) { a.SetUndefinedText(s ? v2 : v1); }, {}, {}},
      {"gridLines", 12, [&](A& a, bool s) { a.SetGridLines(s ? v2 : v1); }, {}, {}},
      {"background", 12, [](A& a, bool s) { a.SetBackground(s ? "red" : ""); },
       [](A& a) { return a.GetBackgroundGetter(); }, [](A& a, Tv8Callable* f) { a.SetBackgroundGetter(f); }},
      {"foreground", 13, [](A& a, bool s) { a.SetForeground(s ? "red" : ""); },
       [](A& a) { return a.GetForegroundGetter(); }, [](A& a, Tv8Callable* f) { a.SetForegroundGetter(f); }},
      {"hint", 14, [](A& a, bool s) { a.SetHint(s ? "h" : ""); }, {}, {}},
      {"data", 0, [&](A& a, bool s) { a.SetData(s ? v2 : v1); }, {}, {}},
      {"defaultValue", 0, [&](A& a, bool s) { a.SetDefaultValue(s ? v2 : v1); }, {}, {}},
      {"changeOnTyping", 0, [&](A& a, bool s) { a.SetChangeOnTyping(s ? v2 : v1); }, {}, {}},
      {"shortcut", 0, [](A& a, bool s) { a.SetShortcut(s ? "Ctrl+K" : ""); }, {}, {}},
      {"formatDisplay", 0, [](A& a, bool s) { a.SetFormatDisplay(s ? "0.00" : ""); }, {}, {}},
      {"formatEdit", 0, [](A& a, bool s) { a.SetFormatEdit(s ? "0.00" : ""); }, {}, {}},
  };
  // The getter's result matters for the comparison. In the readOnly row the stored value is false
  // while the getter would give 1, and setting false must still send nothing, so a setter compares
  // with the stored value and not with the computed one.
  const TRef<Tv8Callable> getter = Fn("() => 1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRef<A> a = New();
    // Done before Watch, so a change from the default to the first state is not recorded.
    c.Set(*a, false);  // the first state
    std::vector<int32_t>& kinds = Watch(*a);
    // Setting the getter happens under the watcher too, so the empty list checked below also
    // covers that installing a getter sends nothing.
    if (c.SetGetter) c.SetGetter(*a, getter.get());
    c.Set(*a, false);
    EXPECT_TRUE(kinds.empty()) << "equal: nothing sent";
    if (c.Getter) {
      EXPECT_EQ(c.Getter(*a), nullptr) << "the getter goes also for an equal value";
    }
    c.Set(*a, true);
    // The whole vector is compared, so a second notification or one of another kind fails the row
    // as well. Kind 0 expects an empty vector.
    EXPECT_EQ(kinds, c.Kind ? std::vector<int32_t>({c.Kind}) : std::vector<int32_t>());
  }
  // Texts compare with letter case; objects by identity.
  TRef<A> a = New();
  a->SetBackground("red");
  std::vector<int32_t>& kinds = Watch(*a);
  // "red" to "Red" counts as a change and gives the 12 in the result. The font and the margins are
  // each set twice, and the second call with the same object adds nothing, which leaves one 20 and
  // one 22.
  a->SetBackground("Red");
  TRef<TUIFont> font = MakeRef<TUIFont>(fSession->_js_context, nullptr);
  TRef<TUIMargins> margins = MakeRef<TUIMargins>(fSession->_js_context, nullptr);
  a->SetFont(font.get());
  a->SetFont(font.get());
  a->SetMargins(margins.get());
  a->SetMargins(margins.get());
  EXPECT_EQ(kinds, std::vector<int32_t>({12, 20, 22}));
}

TEST_F(AttributeTest, AValueChangeStoresMarksTheListCallsTheSetterSendsFourAndThenCallsTheChangeHandler) {
  TRef<TUIAttribute> a = New();
  TRef<TAttributes> list = List({a});
  std::vector<int32_t>& kinds = Watch(*a);
  // Registered under another address than the one Watch uses, so both handlers stay in place. It
  // writes into the script log, which puts the native notification in one sequence with the script
  // calls of the setter and the change handler.
  a->OnChange(&list, [&](const TRef<IAttribute>&, int32_t kind, const TRef<IAttribute>&) {
    if (kind == 4) Eval("globalThis.log.push('kind 4'); ''");
  });
  // The function looks up globalThis.a when it runs, so publishing the attribute after this line
  // is early enough. It checks that this and the first argument are the same script object as the
  // global.
  a->SetValueSetter(Fn("function (x, v) { globalThis.log.push(['set', this === x, x === globalThis.a, v]); }").get());
  Publish("a", a.get());
  a->SetChange(Fn("function (x, v) { globalThis.log.push(['change', this === x, v]); }").get());
  // Building the list and adding the attribute must not mark it, otherwise the check after
  // SetValue would prove nothing.
  EXPECT_FALSE(list->IsModified());
  a->SetValue(Variant(std::string("t")));
  EXPECT_EQ(V2Str(a->GetValue()), "t");
  EXPECT_TRUE(list->IsModified());
  // The log fixes the order of one change: the value setter runs first, then kind 4 is sent, and
  // the change handler comes last.
  EXPECT_EQ(Log(), R"([["set",true,true,"t"],"kind 4",["change",true,"t"]])");
  EXPECT_EQ(kinds, std::vector<int32_t>({4}));
  EXPECT_EQ(a->GetType(), TDataClassField::DataType::dtVarString);
  // The same text again passes none of these steps, so the count of kinds stays at 1.
  a->SetValue(Variant(std::string("t")));
  EXPECT_EQ(kinds.size(), 1u) << "equal: nothing";

  // The first value of an untyped attribute gives the type.
  const struct {
    Variant Value;
    TDataClassField::DataType Type;
  } typing[] = {{Variant(std::string("s")), TDataClassField::DataType::dtVarString},
                {Variant(int32_t{7}), TDataClassField::DataType::dtInteger},
                {Variant(true), TDataClassField::DataType::dtBoolean}};
  // A fresh attribute per row, because the type is taken from the first value of an attribute
  // whose type is still dtSpec.
  for (const auto& t : typing) {
    TRef<TUIAttribute> b = New();
    b->SetValue(t.Value);
    EXPECT_EQ(b->GetType(), t.Type);
  }
}

TEST_F(AttributeTest, AValueEqualToTheGettersDoesNothingAndAFailingSetterReachesOnError) {
  TRef<TUIAttribute> a = New();
  std::vector<int32_t>& kinds = Watch(*a);
  a->SetValueGetter(Fn("function (x) { globalThis.log.push('get'); return this === x ? 5 : -1; }").get());
  a->SetValueSetter(Fn("() => { globalThis.log.push('set'); }").get());
  EXPECT_EQ(V2Int(a->GetValue(), 0), 5);
  // The setter reads the current value through the getter first and finds 5 equal to 5. That read
  // is the second "get" in the log, after the one made by GetValue above.
  a->SetValue(Variant(int32_t{5}));
  EXPECT_EQ(Log(), R"(["get","get"])") << "no setter call";
  EXPECT_TRUE(kinds.empty());
  // The type would have become dtInteger had 5 been stored, so an unchanged dtSpec shows that the
  // value never reached the storage.
  EXPECT_TRUE(a->GetType() == TDataClassField::DataType::dtSpec) << "nothing stored";

  TRef<TUIAttribute> b = New();
  // The old value is stored before the throwing setter is installed, as this first SetValue would
  // fail otherwise.
  b->SetValue(Variant(std::string("old")));
  b->SetValueSetter(Fn("() => { throw new Error('setter broke'); }").get());
  std::string outcome = "none";
  // The outcome arrives through one of the two callbacks, possibly after pending messages have
  // run. That is why the loop below pumps until the text changes, with a limit of 200 so that a
  // missing callback fails the test and does not hang it.
  b->SetValueAsync(Variant(std::string("new")), [&](const Variant&) { outcome = "ok"; },
                   [&](TErrorData& e) { outcome = "error " + (e._error ? Utf16ToUtf8(e._error) : std::string()); });
  for (int i = 0; i < 200 && outcome == "none"; ++i) fSession->JSContextProcessMessages(false);
  EXPECT_NE(outcome.find("setter broke"), std::string::npos) << outcome;
  // The value is stored before the script setter is called and is not rolled back, so a caller
  // that gets an error must expect the new value to be in place.
  EXPECT_EQ(V2Str(b->GetValue()), "new") << "what was stored before the failing step stays";
  // Without callbacks the failure reaches the caller with the engine's text.
  EXPECT_NE(Raised([&] { b->SetValue(Variant(std::string("again"))); }).find("setter broke"), std::string::npos);
}

// Runs the same script results through three boolean and two text properties. Truth follows the
// script's rules, so 0, the empty text, null and undefined are false. Texts are the script's own
// too, except that null and undefined give an empty text and not their names.
TEST_F(AttributeTest, ComputedPropertiesCallTheirGetterOnEveryReadConvertAsTheScriptAndCacheTheResult) {
  const struct {
    const char* Result;
    bool Truth;
    const char* Text;
  } cases[] = {{"true", true, "true"}, {"false", false, "false"}, {"1", true, "1"}, {"0", false, "0"},
               {"'x'", true, "x"},     {"''", false, ""},         {"null", false, ""}, {"undefined", false, ""},
               {"1.5", true, "1.5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Result);
    TRef<TUIAttribute> a = New();
    // The comma expression pushes an entry into the log and then yields the row's result, so the
    // length of the log counts the getter calls.
    const TRef<Tv8Callable> f = Fn(std::string("() => (globalThis.log.push(1), ") + c.Result + ")");
    a->SetVisibleGetter(f.get());
    a->SetReadOnlyGetter(f.get());
    a->SetEnabledGetter(f.get());
    a->SetBackgroundGetter(f.get());
    a->SetForegroundGetter(f.get());
    EXPECT_EQ(a->GetVisible(), c.Truth);
    EXPECT_EQ(a->GetReadOnly(), c.Truth);
    EXPECT_EQ(a->GetEnabled(), c.Truth);
    EXPECT_EQ(a->GetBackground(), c.Text);
    EXPECT_EQ(a->GetForeground(), c.Text);
    EXPECT_EQ(a->GetBackground(), c.Text);
    // Six reads were made: visible, readOnly, enabled, background twice and foreground once. The
    // second read of background calls the getter again, so the cached result does not stand in for
    // a call.
    EXPECT_EQ(Eval("String(globalThis.log.length)"), "6") << "one call per read";
    Eval("globalThis.log = []; ''");
    // Setting the plain property drops the getter: the cached result was stored.
    a->SetBackground("blue");
    EXPECT_EQ(a->GetBackground(), "blue");
    EXPECT_EQ(Eval("String(globalThis.log.length)"), "0");
  }
  TRef<TUIAttribute> a = New();
  a->SetVisibleGetter(Fn("() => { throw new Error('getter broke'); }").get());
  // An exception in a getter reaches the native caller of the read, even for a property whose
  // result is a plain bool.
  EXPECT_NE(Raised([&] { a->GetVisible(); }).find("getter broke"), std::string::npos);
}

TEST_F(AttributeTest, PromisesFromGettersAreRefusedAndAValuesGetterOfNoListLeavesNoValues) {
  TRef<TUIAttribute> a = New();
  // An async function gives a promise on each call, whatever it returns, so one function covers
  // the value getter, both CallGetter overloads and the values getter. The values getter has an
  // error text of its own.
  const TRef<Tv8Callable> promise = Fn("async () => 1");
  a->SetValueGetter(promise.get());
  EXPECT_EQ(Raised([&] { a->GetValue(); }), "Value getter cannot return a promise.");
  EXPECT_EQ(Raised([&] { TUIAttribute::CallGetter(promise.get(), TTypeHelper::ObjectToVariant(a.get())); }),
            "Value getter cannot return a promise.");
  EXPECT_EQ(Raised([&] { TUIAttribute::CallGetter(promise.get(), TRef<IBaseInterface>(a.get())); }),
            "Value getter cannot return a promise.");
  a->SetPossibleValuesGetter(promise.get());
  EXPECT_EQ(Raised([&] { a->GetPossibleValues(); }), "AttributeValues getter cannot return a promise.");
  // Setting a list drops the promise getter, otherwise the read in the next line would raise
  // again.
  a->SetPossibleValues(TRef<IUIAttributeValues>(MakeRef<TUIAttributeValues>(fSession->_js_context).get()));
  ASSERT_TRUE(a->GetPossibleValues());
  a->SetPossibleValuesGetter(Fn("() => 5").get());
  // A result that is no list does not fall back to the list set before: the attribute then has no
  // values.
  EXPECT_FALSE(a->GetPossibleValues());
  a->SetPossibleValuesGetter(Fn("function (x) { return this === x ? ['a', 'b'] : []; }").get());
  const TRef<IUIAttributeValues> read = a->GetPossibleValues();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Count(), 2);
  // A plain script array is turned into a values list, and that list is linked to the attribute as
  // its parent.
  EXPECT_EQ(read->GetParent().get(), static_cast<IUIAttribute*>(a.get()));
}

TEST_F(AttributeTest, LevelExpandAndHasHandlersFollowTheStoredLists) {
  TRef<TUIAttribute> top = New("top"), panel = New("panel"), inner = New("inner");
  // A reference to this list is kept because panel must first sit in a list that no attribute
  // owns. There its level is 0 and inner, one owner further down, has 1. Once top takes the list,
  // inner counts two owners, panel and top.
  TRef<TAttributes> topList = List({panel});
  panel->SetAttributes(TRef<IAttributes>(List({inner}).get()));
  EXPECT_EQ(panel->Level(), 0) << "a list without owner";
  EXPECT_EQ(inner->Level(), 1);
  top->SetAttributes(TRef<IAttributes>(topList.get()));
  EXPECT_EQ(inner->Level(), 2);
  EXPECT_EQ(inner->GetParentAttribute().get(), static_cast<IUIAttribute*>(panel.get()));

  TRef<TUIAttribute> lone = New();
  std::vector<int32_t>& kinds = Watch(*lone);
  // Without child lists the recursive call sends one notification, for the attribute itself.
  lone->Expand(true);
  EXPECT_TRUE(lone->GetExpanded());
  EXPECT_EQ(kinds, std::vector<int32_t>({25}));
  TRef<TUIAttribute> s1 = New(), s2 = New();
  lone->SetSubAttributes(TRef<IAttributes>(List({s1, s2}).get()));
  // The collapse before the second Expand puts the three attributes into a known state, as lone
  // was still expanded and Expand would not have changed it.
  lone->Collapse(true);
  EXPECT_FALSE(lone->GetExpanded() || s1->GetExpanded() || s2->GetExpanded());
  lone->Expand(true);
  EXPECT_TRUE(s1->GetExpanded() && s2->GetExpanded());

  const TRef<Tv8Callable> f = Fn("() => 1");
  // Each row sets a single source, which alone must make HasHandlers true. A new kind of script
  // function on an attribute belongs in this table, or an attribute that has just this one could
  // go unnoticed.
  const struct {
    const char* Source;
    std::function<void(TUIAttribute&)> Set;
  } sources[] = {
      {"readOnly getter", [&](TUIAttribute& a) { a.SetReadOnlyGetter(f.get()); }},
      {"visible getter", [&](TUIAttribute& a) { a.SetVisibleGetter(f.get()); }},
      {"enabled getter", [&](TUIAttribute& a) { a.SetEnabledGetter(f.get()); }},
      {"values getter", [&](TUIAttribute& a) { a.SetPossibleValuesGetter(f.get()); }},
      {"sub-attributes getter", [&](TUIAttribute& a) { a.SetSubAttributesGetter(f.get()); }},
      {"value getter", [&](TUIAttribute& a) { a.SetValueGetter(f.get()); }},
      {"value setter", [&](TUIAttribute& a) { a.SetValueSetter(f.get()); }},
      {"click", [&](TUIAttribute& a) { a.SetClick(f.get()); }},
      {"double click", [&](TUIAttribute& a) { a.SetDoubleClick(f.get()); }},
      {"button click", [&](TUIAttribute& a) { a.SetButtonClick(f.get()); }},
      {"key down", [&](TUIAttribute& a) { a.SetKeyDown(f.get()); }},
      {"change", [&](TUIAttribute& a) { a.SetChange(f.get()); }},
      {"background getter", [&](TUIAttribute& a) { a.SetBackgroundGetter(f.get()); }},
      {"foreground getter", [&](TUIAttribute& a) { a.SetForegroundGetter(f.get()); }},
      {"command",
       [&](TUIAttribute& a) {
         // The command has no function or text of its own, so its mere presence in the list counts
         // as a handler.
         a.SetCommands({TRef<IUIAttributeCommand>(MakeRef<TUIAttributeCommand>(fSession->_js_context).get())});
       }},
  };
  for (const auto& s : sources) {
    SCOPED_TRACE(s.Source);
    // Fresh attributes per row keep a source set in an earlier row from making a later one pass.
    TRef<TUIAttribute> own = New(), viaChild = New(), viaSub = New(), holder = New(), subHolder = New();
    s.Set(*own);
    EXPECT_TRUE(own->HasHandlers());
    s.Set(*viaChild);
    // The attribute with the source comes second, behind a plain one, so the search has to go on
    // past a first child that has nothing.
    holder->SetAttributes(TRef<IAttributes>(List({New(), viaChild}).get()));
    EXPECT_TRUE(holder->HasHandlers());
    s.Set(*viaSub);
    subHolder->SetSubAttributes(TRef<IAttributes>(List({viaSub}).get()));
    EXPECT_TRUE(subHolder->HasHandlers());
  }
  // The tree under top has levels and lists but none of the sources, which shows that child lists
  // by themselves do not count.
  EXPECT_FALSE(top->HasHandlers());
}

// A cycle would let walks such as Invalidate or HasHandlers run without end, so both list setters
// refuse it before they change anything. The three cases place the forbidden attribute directly in
// the list, one level up in the tree, or behind another attribute's sub-attributes.
TEST_F(AttributeTest, AListHoldingTheAttributeOrAnAncestorIsRefusedAndThePreviousListStays) {
  TRef<TUIAttribute> top = New("top"), child = New("child"), other = New("other"), wrapper = New("wrapper");
  top->SetAttributes(TRef<IAttributes>(List({child}).get()));
  // A list below the new one that reaches an ancestor counts as well.
  wrapper->SetSubAttributes(TRef<IAttributes>(Holds({top}).get()));
  const std::string refused =
      "Attribute `child` cannot hold an attribute list that contains the attribute itself or one of its parents.";
  // A valid list is set first, so the checks can tell "the old list stays" from "the attribute has
  // no list".
  TRef<TAttributes> previous = List({other});
  child->SetAttributes(TRef<IAttributes>(previous.get()));
  const struct {
    const char* Case;
    TRef<TAttributes> List;
  } cases[] = {{"itself", Holds({New("x"), child})}, {"its parent", Holds({top})}, {"below", Holds({wrapper})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Case);
    std::vector<int32_t>& kinds = Watch(*child);
    EXPECT_EQ(Raised([&] { child->SetAttributes(TRef<IAttributes>(c.List.get())); }), refused);
    EXPECT_EQ(child->GetAttributes().get(), static_cast<IAttributes*>(previous.get()));
    EXPECT_EQ(Raised([&] { child->SetSubAttributes(TRef<IAttributes>(c.List.get())); }), refused);
    EXPECT_FALSE(child->GetSubAttributes());
    // The refused list must not be linked to child either, since it would then report an owner
    // that does not hold it.
    EXPECT_EQ(c.List->Parent(), nullptr);
    EXPECT_TRUE(kinds.empty());
    // An empty handler under the same address ends this round's watching, so the next round starts
    // with its own vector alone.
    child->OnChange(&kinds, {});
  }
  // Child still lies in top's list, one owner deep. A refused call that had relinked anything on
  // the way would show up here.
  EXPECT_EQ(child->Level(), 1) << "the tree stays as it was";
  // An unrelated list is taken.
  child->SetSubAttributes(TRef<IAttributes>(Holds({New("y")}).get()));
  EXPECT_TRUE(child->GetSubAttributes());
}

// Lists refer back to their owner, and they can outlive it because others may hold references to
// them. The attribute therefore has to clear the link when a list is replaced and when it is
// destroyed itself, or Parent and Owner would point to a dead object.
TEST_F(AttributeTest, ReplacedListsAndTheListsOfADeadAttributeLoseTheirOwnerLink) {
  TRef<TUIAttribute> a = New();
  TRef<TAttributes> first = List({}), second = List({}), sub = List({});
  TRef<TUIAttributeValues> values = MakeRef<TUIAttributeValues>(fSession->_js_context);
  a->SetAttributes(TRef<IAttributes>(first.get()));
  a->SetSubAttributes(TRef<IAttributes>(sub.get()));
  a->SetType(TDataClassField::DataType::dtVarString);
  a->SetPossibleValues(TRef<IUIAttributeValues>(values.get()));
  EXPECT_EQ(first->Parent(), a.get());
  a->SetAttributes(TRef<IAttributes>(second.get()));
  EXPECT_EQ(first->Parent(), nullptr);
  EXPECT_EQ(second->Parent(), a.get());
  EXPECT_EQ(values->Owner(), a.get());
  // Drops the last reference, so the attribute is destroyed here while the test still holds the
  // lists.
  a = nullptr;
  EXPECT_EQ(second->Parent(), nullptr);
  EXPECT_EQ(sub->Parent(), nullptr);
  EXPECT_EQ(values->Owner(), nullptr);
  values->Clear();  // no owner to tell
}

// Fills many of the source's properties, copies it and checks three groups: plain values are
// equal, script functions are the same objects, and font, margins, values, children and commands
// are equal in content but are new objects.
TEST_F(AttributeTest, AssignCopiesTheListIntoNewObjectsSharesFunctionsAndSendsOnlyTheValuesListsFifteen) {
  TRef<TUIAttribute> source = New("src");
  // The type is set before the values list, which is checked against it when it is set. Both
  // entries are texts and fit dtVarString.
  source->SetType(TDataClassField::DataType::dtVarString);
  source->SetLabel("Label");
  source->SetValue(Variant(std::string("v")));
  source->SetReadOnly(true);
  source->SetVisible(false);
  source->SetExpanded(true);
  source->SetHint("hint");
  source->SetBackground("red");
  source->SetWidth(Variant(int32_t{40}));
  source->SetAlignment(2);
  source->SetShortcut("Ctrl+A");
  source->SetFormatEdit("0.0");
  // One function serves as click handler, foreground getter and command, so identity with f is
  // enough to show that functions are shared and not copied.
  const TRef<Tv8Callable> f = Fn("() => 'c'");
  source->SetClick(f.get());
  source->SetForegroundGetter(f.get());
  source->GetFont()->SetName("Mono");
  source->GetMargins()->SetLeft(Variant(int32_t{3}));
  source->SetPossibleValues(TRef<IUIAttributeValues>(ValuesOf("[{ value: 'a', label: 'A' }, 'b']").get()));
  source->SetAttributes(TRef<IAttributes>(List({New("child")}).get()));
  source->SetCommands({TRef<IUIAttributeCommand>(
      TUIAttributeCommand::Create(fSession.get(), nullptr, "Run", "icon", "F5", f.get()).get())});

  TRef<TUIAttribute> copy = New("copy");
  // The watcher is on the copy before Assign, so it would catch a notification from a property
  // copied through its normal setter. Label, value, visibility and the rest must arrive silently.
  std::vector<int32_t>& kinds = Watch(*copy);
  copy->Assign(TRef<IAttribute>(source.get()));
  // The values list's clearing (15, once), then the copied child list's addition (7).
  EXPECT_EQ(kinds, std::vector<int32_t>({15, 7}));
  EXPECT_EQ(copy->GetName(), "src");
  EXPECT_EQ(copy->GetLabel(), "Label");
  EXPECT_EQ(V2Str(copy->GetValue()), "v");
  EXPECT_TRUE(copy->GetReadOnly());
  EXPECT_FALSE(copy->GetVisible());
  EXPECT_TRUE(copy->GetExpanded());
  EXPECT_EQ(copy->GetHint(), "hint");
  EXPECT_EQ(copy->GetBackground(), "red");
  EXPECT_EQ(V2Int(copy->GetWidth(), 0), 40);
  EXPECT_EQ(copy->GetAlignment(), 2);
  EXPECT_EQ(copy->GetShortcut(), "Ctrl+A");
  EXPECT_EQ(copy->GetFormatEdit(), "0.0");
  EXPECT_EQ(copy->GetClick(), f.get()) << "shared";
  EXPECT_EQ(copy->GetForegroundGetter(), f.get());
  EXPECT_NE(copy->GetFont(), source->GetFont());
  EXPECT_EQ(copy->GetFont()->GetName(), "Mono");
  EXPECT_NE(copy->GetMargins(), source->GetMargins());
  EXPECT_EQ(V2Int(copy->GetMargins()->GetLeft(), 0), 3);
  const TRef<IUIAttributeValues> values = copy->GetPossibleValues();
  ASSERT_TRUE(values);
  EXPECT_NE(values.get(), source->GetPossibleValues().get());
  EXPECT_EQ(values->Count(), 2);
  // The copied list has to name the copy as its parent. A link to the source would send later
  // changes of the copy's values to the wrong attribute.
  EXPECT_EQ(values->GetParent().get(), static_cast<IUIAttribute*>(copy.get()));
  EXPECT_NE(values->Get(0).get(), source->GetPossibleValues()->Get(0).get());
  const TRef<IAttributes> children = copy->GetAttributes();
  ASSERT_TRUE(children);
  EXPECT_NE(children.get(), source->GetAttributes().get());
  ASSERT_EQ(children->Count(), 1);
  EXPECT_EQ(children->Get(0)->GetName(), "child");
  // The children are copied in depth: the new list holds a new attribute of the same name and not
  // the source's child, which can be in one list of its own at a time.
  EXPECT_NE(children->Get(0).get(), source->GetAttributes()->Get(0).get());
  EXPECT_EQ(children->GetParent().get(), static_cast<IAttribute*>(copy.get()));
  const TUIAttributeCommands commands = copy->GetCommands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_NE(commands[0].get(), source->GetCommands()[0].get());
  // The three texts are joined so that one comparison covers them: "Run", "icon" and "F5" give
  // "RuniconF5".
  EXPECT_EQ(commands[0]->Label() + commands[0]->Icon() + commands[0]->Shortcut(), "RuniconF5");
  EXPECT_EQ(commands[0]->Command(), f.get());
}

// The static entry points come in two forms, one taking the target as a script value and one as an
// interface. Both must lead to the same script object as this, and the calls that take callbacks
// must report success and failure through them.
TEST_F(AttributeTest, TheHostsEntryPointsPassThisTheTargetAndTheEventAndReportBothOutcomes) {
  TRef<TUIAttribute> a = New("host");
  const Variant target = TTypeHelper::ObjectToVariant(a.get());
  const TRef<IBaseInterface> targetIntf(a.get());
  Publish("host", a.get());
  const TRef<Tv8Callable> getter = Fn("function (x) { return [this === x, x === globalThis.host].join(); }");
  EXPECT_EQ(V2Str(TUIAttribute::CallGetter(getter.get(), target)), "true,true");
  EXPECT_EQ(V2Str(TUIAttribute::CallGetter(getter.get(), targetIntf)), "true,true");
  // Strict mode matters here. In a sloppy function an undefined this is replaced by the global
  // object, and the check could not see what was really passed.
  EXPECT_EQ(V2Str(TUIAttribute::CallGetter(Fn("function (x) { 'use strict'; return String(this) + ',' + x; }").get(),
                                            Variant(int32_t{3}))),
            "undefined,3")
      << "a target that wraps no object gives undefined as this";
  const TRef<Tv8JsObject> event = Tv8JsObject::New(static_cast<Tv8Context*>(fSession->_js_context));
  event->Set<std::string>("kind", "mouse");
  // Runs one call and turns its outcome into a text: "ok " with the result, "error " with the
  // message, or "none" if neither callback came within 200 rounds of messages.
  const auto run = [&](const std::function<void(TSuccessCallback<Variant>, TErrorCallback)>& call) {
    std::string outcome = "none";
    call([&](const Variant& v) { outcome = "ok " + V2Str(v); },
         [&](TErrorData& e) { outcome = "error " + (e._error ? Utf16ToUtf8(e._error) : std::string()); });
    for (int i = 0; i < 200 && outcome == "none"; ++i) fSession->JSContextProcessMessages(false);
    return outcome;
  };
  // Joins whether this is the first argument with the second argument, or with its kind if that is
  // an object. The value 9 gives "true,9" and the event gives "true,mouse", so one function serves
  // both setter and click.
  const TRef<Tv8Callable> two = Fn("function (x, y) { return [this === x, typeof y === 'object' ? y.kind : y].join(); }");
  const TRef<Tv8Callable> one =
      Fn("function (e) { return [this === globalThis.host, e.kind, arguments.length].join(); }");
  const TRef<Tv8Callable> broken = Fn("() => { throw new Error('handler broke'); }");
  EXPECT_EQ(run([&](auto s, auto e) { TUIAttribute::CallSetter(two.get(), target, Variant(int32_t{9}), s, e); }),
            "ok true,9");
  EXPECT_EQ(run([&](auto s, auto e) { TUIAttribute::CallSetter(two.get(), targetIntf, Variant(int32_t{9}), s, e); }),
            "ok true,9");
  EXPECT_EQ(run([&](auto s, auto e) { TUIAttribute::CallClick(two.get(), target, event.get(), s, e); }),
            "ok true,mouse");
  // The interface form passes the event as the sole argument, which the length of 1 confirms,
  // while the script-value form above passes the target first and the event second. Handlers must
  // be written for the form that calls them.
  EXPECT_EQ(run([&](auto s, auto e) { TUIAttribute::CallClick(one.get(), targetIntf, event.get(), s, e); }),
            "ok true,mouse,1");
  EXPECT_EQ(run([&](auto s, auto e) { TUIAttribute::CallKeyDown(one.get(), targetIntf, event.get(), s, e); }),
            "ok true,mouse,1");
  EXPECT_EQ(run([&](auto s, auto e) { TUIAttribute::CallClick(broken.get(), targetIntf, event.get(), s, e); }),
            "error Error: handler broke");
  EXPECT_EQ(run([&](auto s, auto e) { TUIAttribute::CallSetter(broken.get(), target, Variant(), s, e); }),
            "error Error: handler broke");
  // A function that gives nothing still reaches the success callback.
  EXPECT_EQ(run([&](auto s, auto e) { TUIAttribute::CallSetter(Fn("() => {}").get(), target, Variant(), s, e); }),
            "ok ");
}

TEST_F(AttributeTest, TheScriptLabelHidesForANonTextAndIsUndefinedWhileHidden) {
  TRef<TUIAttribute> a = New();
  std::vector<int32_t>& kinds = Watch(*a);
  // The script's label is one member over two native properties, the label text and ShowLabel. A
  // text sets both, and anything else hides the label, after which the member reads as empty.
  a->SetScriptLabel(Variant(std::string("Name")));
  EXPECT_EQ(V2Str(a->GetScriptLabel()), "Name");
  a->SetScriptLabel(Variant(false));
  EXPECT_FALSE(a->GetShowLabel());
  EXPECT_TRUE(a->GetScriptLabel().IsEmpty());
  a->SetScriptLabel(Variant(std::string("Again")));
  EXPECT_TRUE(a->GetShowLabel());
  EXPECT_EQ(V2Str(a->GetScriptLabel()), "Again");
  EXPECT_FALSE(kinds.empty());
  TRef<IUIAttribute> out;
  EXPECT_TRUE(TUIAttribute::IsAttributeObjectExplicit(TTypeHelper::ObjectToVariant(a.get()), out));
  EXPECT_EQ(out.get(), static_cast<IUIAttribute*>(a.get()));
  // An object that merely looks like an attribute is refused. The out reference still holds the
  // attribute from the call before, so the check after this one shows that a refusal also resets
  // it.
  EXPECT_FALSE(TUIAttribute::IsAttributeObjectExplicit(Value("({ name: 'x' })"), out));
  EXPECT_FALSE(out);
}

// An attribute must hold its script functions strongly, because a script usually keeps no other
// reference to them, and must let go of them when they are replaced or when it dies. A
// finalization registry reports which functions were collected.
TEST_F(AttributeTest, FunctionsAreStrongWhileHeldAndCollectedOnceReleased) {
  // The registry does not keep the functions alive, and the tags it reports are plain texts. make
  // returns a new function on each call, with nothing else referring to it.
  Eval("globalThis.collected = []; globalThis.registry = new FinalizationRegistry((k) => collected.push(k));"
       "globalThis.make = (tag) => { const f = () => 1; registry.register(f, tag); return f; }; ''");
  // Sorted before joining, because the order in which finalizers run is not defined.
  const auto collected = [&] { return Eval("globalThis.collected.slice().sort().join()"); };
  TRef<TUIAttribute> a = New();
  {
    a->SetVisibleGetter(Fn("make('visible')").get());
    a->SetClick(Fn("make('click')").get());
    a->SetValueSetter(Fn("make('setter')").get());
  }
  // A fixed number of rounds, since this part waits for something that must not happen. It gives a
  // function that is held too weakly five chances to be collected.
  for (int i = 0; i < 5; ++i) {
    Eval("gc(); ''");
    fSession->JSContextProcessMessages(false);
  }
  EXPECT_EQ(collected(), "") << "held";
  a->SetVisible(true);  // drops the getter
  a->SetClick(nullptr);
  // The setter is missing from the expected text because the attribute still holds it. It follows
  // once the attribute itself is gone.
  EXPECT_TRUE(CollectUntil([&] { return collected() == "click,visible"; })) << collected();
  a = nullptr;
  EXPECT_TRUE(CollectUntil([&] { return collected() == "click,setter,visible"; })) << collected();
}

TEST_F(AttributeTest, ACommandsFunctionsAreStrongWhileItLivesAndCollectedAfter) {
  // The object with the two functions is created inside make and not kept, so after reading, the
  // command is what keeps command and enabled alive.
  Eval("globalThis.collected = []; globalThis.registry = new FinalizationRegistry((k) => collected.push(k));"
       "globalThis.make = () => { const o = { label: 'L', command() {}, enabled() { return true; } };"
       "  registry.register(o.command, 'command'); registry.register(o.enabled, 'enabled'); return [o]; }; ''");
  const auto collected = [&] { return Eval("globalThis.collected.slice().sort().join()"); };
  TUIAttributeCommands commands = TUIAttributeCommand::From(fSession.get(), nullptr, Value("make()"));
  ASSERT_EQ(commands.size(), 1u);
  TRef<TUIAttribute> a = New();
  a->SetCommands(commands);
  // Drops the test's own references to the commands, so that in the rounds below the attribute is
  // the one holder left.
  commands.clear();
  for (int i = 0; i < 5; ++i) {
    Eval("gc(); ''");
    fSession->JSContextProcessMessages(false);
  }
  EXPECT_EQ(collected(), "") << "held by the attribute's command";
  a = nullptr;
  EXPECT_TRUE(CollectUntil([&] { return collected() == "command,enabled"; })) << collected();
}

// ---------------------------------------------------------------------------------------------
// Values

TEST_F(AttributeTest, ValuesAreReadFromTextsNumbersAndObjectsAsTheirConstructorsSay) {
  TRef<TUIAttributeValue> v;
  ASSERT_TRUE(TUIAttributeValue::IsAttributeValueObject(fSession.get(), Value("'A'"), v));
  EXPECT_EQ(V2Str(v->GetValue()) + "|" + v->GetLabel() + "|" + v->GetIcon(), "A||");
  // A bare number is refused by the reader, although the constructor below accepts it. The
  // difference decides what a list keeps: numbers in a script array are skipped.
  EXPECT_FALSE(TUIAttributeValue::IsAttributeValueObject(fSession.get(), Value("5"), v)) << "a number is no literal";
  // The constructor with no label takes the number as it is.
  TUIAttributeValue five(fSession->_js_context, Value("5"), "", "");
  EXPECT_EQ(V2Int(five.GetValue(), 0), 5);
  ASSERT_TRUE(TUIAttributeValue::IsAttributeValueObject(fSession.get(), Value("({ value: 1, label: 'One' })"), v));
  // The value keeps its script type when the object is read, so 1 is a number here. The
  // constructor form further down, with a separate label, turns the same 1 into the text "1".
  EXPECT_TRUE(v->GetValue().IsOrdinal());
  EXPECT_EQ(V2Int(v->GetValue(), 0), 1);
  EXPECT_EQ(v->GetLabel(), "One");
  TUIAttributeValue text(fSession->_js_context, Value("({ value: 1 })"), "separate", "");
  EXPECT_TRUE(text.GetValue().IsString());
  EXPECT_EQ(V2Str(text.GetValue()), "1");
  EXPECT_EQ(text.GetLabel(), "") << "the object's label";
  // An object without a value member is no attribute value, even if it has a label.
  EXPECT_FALSE(TUIAttributeValue::IsAttributeValueObject(fSession.get(), Value("({ label: 'x' })"), v));

  TRef<TUIAttributeValues> list = ValuesOf("[5, 'a', { value: 2 }]");
  ASSERT_TRUE(list);
  // Three entries are given and two remain: 5 is skipped without an error, while 'a' and the
  // object are taken.
  EXPECT_EQ(list->Count(), 2);
  EXPECT_FALSE(list->Find(Variant(int32_t{7})));
  EXPECT_TRUE(list->Find(Variant(int32_t{2})));
  EXPECT_FALSE(MakeRef<TUIAttributeValues>(fSession->_js_context)->Find(Variant(int32_t{2})));
  TRef<TUIAttributeValues> wrapped;
  EXPECT_TRUE(TUIAttributeValues::IsAttributeValuesObject(fSession.get(), TTypeHelper::ObjectToVariant(list.get()),
                                                          wrapped));
  // A script value that already wraps a native list gives that very list and not a copy, so
  // changes made through either are seen by both.
  EXPECT_EQ(wrapped.get(), list.get());
  EXPECT_FALSE(TUIAttributeValues::IsAttributeValuesObject(fSession.get(), Value("5"), wrapped));

  TRef<TUIDesignPropertyValue> d;
  EXPECT_FALSE(TUIDesignPropertyValue::IsDesignPropertyValueObject(fSession.get(), Value("({ value: 1 })"), d));
  EXPECT_FALSE(TUIDesignPropertyValue::IsDesignPropertyValueObject(fSession.get(), Value("'t'"), d));
  // A design property value needs its identifier: the same kind of object without one was refused
  // above, as was a bare text.
  ASSERT_TRUE(TUIDesignPropertyValue::IsDesignPropertyValueObject(
      fSession.get(), Value("({ value: 1, label: 'L', identifier: 'Alignment.Left' })"), d));
  EXPECT_EQ(d->GetJSIdentifier(), "Alignment.Left");
  TRef<TUIAttributeValues> holder = MakeRef<TUIAttributeValues>(fSession->_js_context);
  holder->Add(TRef<IUIAttributeValue>(d.get()));
  TRef<TUIAttributeValues> copy = MakeRef<TUIAttributeValues>(fSession->_js_context);
  copy->Assign(TRef<IUIAttributeValues>(holder.get()));
  ASSERT_EQ(copy->Count(), 1);
  // Assign makes its own value objects from value, label and icon data, so the derived class and
  // its identifier do not survive a copy, while the label does.
  EXPECT_EQ(dynamic_cast<TUIDesignPropertyValue*>(copy->Get(0)->_obj()), nullptr) << "a plain value";
  EXPECT_EQ(copy->Get(0)->GetLabel(), "L");
}

TEST_F(AttributeTest, AValuesListGuardsAddInReadOnlyStateTellsItsOwnerAndChecksTypes) {
  TRef<TUIAttribute> a = New("N");
  // The type comes before the list, and the null value in the list must not count as a mismatch
  // with dtInteger.
  a->SetType(TDataClassField::DataType::dtInteger);
  TRef<TUIAttributeValues> list = ValuesOf("[{ value: 1, label: 'one' }, { value: null, label: 'none' }]");
  a->SetPossibleValues(TRef<IUIAttributeValues>(list.get()));
  std::vector<int32_t>& kinds = Watch(*a);
  list->Clear();
  list->Clear();
  EXPECT_EQ(kinds, std::vector<int32_t>({15, 15})) << "also when empty";
  list->Add(Variant(int32_t{3}), "three");
  list->Add(Variant(int32_t{4}), "four");
  // Read-only stops additions but not removals: the deletes below still work on the list.
  list->SetReadOnly(true);
  EXPECT_EQ(Raised([&] { list->Add(Variant(int32_t{5}), "five"); }),
            "Cannot add new value, AttributeValues list is in ReadOnly state");
  // Delete is overloaded. With a Variant it looks for an item by its value, and with a plain
  // integer, as in Delete(0) below, it removes by position.
  list->Delete(Variant(int32_t{3}));
  list->Delete(Variant(int32_t{99}));
  EXPECT_EQ(list->Count(), 1);
  list->Delete(0);
  // Six notifications are accounted for: two clears, two additions, and the two deletes that
  // removed an item. The refused addition and the delete of 99, which is not in the list, add
  // none.
  EXPECT_EQ(kinds.size(), 6u);
  // The list is empty by now, so removing by position raises, unlike removing by a value that is
  // not there.
  EXPECT_NE(Raised([&] { list->Delete(0); }), "");

  // The Error column is read merely as empty or not: empty means the list must pass. The full
  // message is put together below, where an expected dtInteger is paired with Double and anything
  // else with DateTime, so a row with another pair of types needs that expression extended.
  const struct {
    const char* Values;
    TDataClassField::DataType Type;
    const char* Error;
  } checks[] = {
      {"[{ value: 1.5, label: 'L' }]", TDataClassField::DataType::dtInteger, "Double"},
      {"[{ value: null, label: 'L' }, { value: 2, label: 'two' }]", TDataClassField::DataType::dtInteger, ""},
      {"[{ value: new Date(2020, 1, 1), label: 'D' }]", TDataClassField::DataType::dtDate, "DateTime"},
      {"[{ value: new Date(2020, 1, 1), label: 'D' }]", TDataClassField::DataType::dtDateTime, ""},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.Values);
    TRef<TUIAttributeValues> values = ValuesOf(c.Values);
    const std::string raised = Raised([&] { values->CheckValuesType("N", c.Type); });
    if (!*c.Error) {
      EXPECT_EQ(raised, "");
      continue;
    }
    const std::string label = values->Get(0)->GetLabel();
    EXPECT_EQ(raised, "AttributeValue `" + label + "` type is invalid. Attribute `N` expects type `" +
                          TDataClassField::DataTypeToStr(c.Type) + "`, actual AttributeValue type is `" +
                          TDataClassField::DataTypeToStr(c.Type == TDataClassField::DataType::dtInteger
                                                             ? TDataClassField::DataType::dtDouble
                                                             : TDataClassField::DataType::dtDateTime) +
                          "`.");
  }
  // A refused list leaves the attribute's list and getter as they were, and sends nothing.
  TRef<TUIAttributeValues> kept = ValuesOf("[{ value: 1, label: 'one' }]");
  a->SetPossibleValues(TRef<IUIAttributeValues>(kept.get()));
  // Setting the accepted list sends a notification of its own, which must not be mistaken for one
  // from the refused list.
  kinds.clear();
  TRef<TUIAttributeValues> bad = ValuesOf("[{ value: 'x', label: 'X' }]");
  EXPECT_NE(Raised([&] { a->SetPossibleValues(TRef<IUIAttributeValues>(bad.get())); }), "");
  EXPECT_EQ(a->GetPossibleValues().get(), static_cast<IUIAttributeValues*>(kept.get()));
  EXPECT_EQ(bad->Owner(), nullptr);
  EXPECT_TRUE(kinds.empty());
}

// ---------------------------------------------------------------------------------------------
// Commands

TEST_F(AttributeTest, CommandsAreReadFromObjectsWithTheirRules) {
  TRef<TUIAttribute> owner = New("owner"), stranger = New("stranger");
  Publish("owner", owner.get());
  Publish("stranger", stranger.get());
  // Reads commands with owner as the this-object for functions that are called during reading and
  // later.
  const auto read = [&](const std::string& code) {
    return TUIAttributeCommand::From(fSession.get(), owner.get(), Value(code));
  };
  // A label without a command function is an error, but an object with neither gives a command
  // that does nothing when executed, as do objects whose label is empty.
  EXPECT_EQ(Raised([&] { read("[{ label: 'x' }]"); }), "AttributeCommand.command property must be a function!");
  TUIAttributeCommands none = read("[{}]");
  ASSERT_EQ(none.size(), 1u);
  ASSERT_TRUE(none[0]);
  none[0]->Execute(TRef<IBaseInterface>(owner.get()));  // nothing to run
  EXPECT_EQ(Raised([&] { read("({})"); }),
            "commans handler must return array of { name?: <text>, label: <text>, icon: <icon>, command: <function> "
            "} objects.");
  EXPECT_TRUE(read("null").empty());
  const TUIAttributeCommands mixed = read("[1, { label: '' }, 'x']");
  ASSERT_EQ(mixed.size(), 3u);
  // Entries that are no objects leave an empty reference in their place, so positions match the
  // script array. Code that walks the result has to check each entry for null.
  EXPECT_EQ(std::vector<bool>({!!mixed[0], !!mixed[1], !!mixed[2]}), std::vector<bool>({false, true, false}));

  const TUIAttributeCommands made = read(
      "[{ name() { log.push(this === globalThis.owner); return 'n'; }, label() { log.push('l'); return 'L'; },"
      "   icon: () => 'i', shortcut: 7,"
      "   command(t) { log.push(['run', this === globalThis.owner, t === globalThis.stranger]); },"
      "   enabled(t) { log.push('asked'); return t === globalThis.owner; } }]");
  ASSERT_EQ(made.size(), 1u);
  IUIAttributeCommand& c = *made[0];
  // Name, label and icon come from functions and the shortcut from the number 7, which is read as
  // text. Reading the members here and finding a single entry per function in the log shows that
  // the functions ran once and their results were kept.
  EXPECT_EQ(c.Name() + c.Label() + c.Icon() + c.Shortcut(), "nLi7");
  EXPECT_EQ(Log(), R"([true,"l"])") << "called once, this the owner";
  Eval("globalThis.log = []; ''");
  EXPECT_TRUE(c.IsEnabled(TRef<IBaseInterface>(owner.get())));
  EXPECT_FALSE(c.IsEnabled(TRef<IBaseInterface>(stranger.get())));
  // Unlike the texts, enabled is asked anew on each call, because its answer depends on the
  // target: true for owner and false for stranger.
  EXPECT_EQ(Log(), R"(["asked","asked"])");
  std::string outcome = "none";
  c.Execute(TRef<IBaseInterface>(stranger.get()), [&](const Variant&) { outcome = "ok"; },
            [&](TErrorData&) { outcome = "error"; });
  for (int i = 0; i < 200 && outcome == "none"; ++i) fSession->JSContextProcessMessages(false);
  EXPECT_EQ(outcome, "ok");
  // The command gets the target as its argument and the owner as this, so the two are different
  // objects here. The "asked" entries are those of the IsEnabled calls, as Execute adds none.
  EXPECT_EQ(Log(), R"(["asked","asked",["run",true,true]])");
  const TUIAttributeCommands fixed = read("[{ enabled: false }, { enabled: true }]");
  // A fixed boolean in place of a function needs no target, so null is enough.
  EXPECT_FALSE(fixed[0]->IsEnabled(nullptr));
  EXPECT_TRUE(fixed[1]->IsEnabled(nullptr));
}

TEST_F(AttributeTest, ACommandsFailingExecuteIsReportedAndItsThisIsNotFollowedOnceGone) {
  TRef<TUIAttribute> first = New("first"), second = New("second");
  Publish("second", second.get());
  // Strict mode keeps an undefined this visible. The function writes its log entry before it
  // throws, so the entry is there even though the run fails.
  const TRef<Tv8Callable> f = Fn(
      "function () { 'use strict'; log.push(this === undefined ? 'none' : this === globalThis.second ? 'second' : '?');"
      "  throw new Error('run broke'); }");
  TRef<TUIAttributeCommand> c = TUIAttributeCommand::Create(fSession.get(), first.get(), "L", "", "", f.get());
  EXPECT_EQ(c->ThisObject(), first.get());
  c->SetThis(second.get());
  EXPECT_EQ(c->ThisObject(), second.get());
  fReports.clear();
  c->Execute(nullptr);
  // Without callbacks there is no outcome to wait for, so a fixed number of rounds is pumped
  // before the log and the reports are read.
  for (int i = 0; i < 50; ++i) fSession->JSContextProcessMessages(false);
  EXPECT_EQ(Log(), R"(["second"])");
  bool reported = false;
  // With no error callback given, the failure shows up among the fixture's reports, as kind 2 with
  // the script's error text.
  for (const TReport& r : fReports) reported = reported || (r.Kind == 2 && r.Text.find("run broke") != std::string::npos);
  EXPECT_TRUE(reported) << "a failing command is not dropped";
  // Once the this-object is gone the function gets undefined.
  Eval("globalThis.second = null; globalThis.log = []; ''");
  // The link is taken while the object lives and does not keep it alive, so the test can watch it
  // go. That it goes while the command still exists shows that the command does not own its
  // this-object.
  const TRef<Tv8ObjectLink> link = second->Link();
  second = nullptr;
  ASSERT_TRUE(CollectUntil([&] { return link->Target() == nullptr; })) << "its script object went";
  // The error callback is given so that the expected throw ends there. The call itself must still
  // happen, with undefined as this, and not be skipped or follow the old pointer.
  c->Execute(nullptr, {}, [](TErrorData&) {});
  for (int i = 0; i < 50; ++i) fSession->JSContextProcessMessages(false);
  EXPECT_EQ(Log(), R"(["none"])");
}

// ---------------------------------------------------------------------------------------------
// The script classes' constructors

TEST_F(AttributeTest, TheScriptConstructorsOfValuesListsAndCommandsReadTheirArgumentsAsTheirReadersDo) {
  // Each Code is a function body that the loop wraps in a function called at once, so const names
  // do not clash between rows. Rows that expect an exception catch it in the script and return its
  // class and message as text.
  const struct {
    const char* Code;
    const char* Expected;
  } cases[] = {
      {"const v = new AttributeValue('A'); return [v.value, v.label, v.icon].join('|')", "A||"},
      {"return typeof new AttributeValue(5).value", "number"},
      {"const v = new AttributeValue({ value: 1, label: 'One' }); return typeof v.value + ' ' + v.label", "number One"},
      {"const v = new AttributeValue({ value: 1 }, 'separate'); return typeof v.value + ' ' + v.value + ' [' + v.label + ']'",
       "string 1 []"},
      {"const v = new AttributeValue(2, 'Two', 'i'); return [v.value, v.label, v.icon].join('|')", "2|Two|i"},
      {"const d = new DesignPropertyValue({ value: 1, label: 'L', identifier: 'Alignment.Left' });"
       "return [d.value, d.label, d.identifier, d instanceof AttributeValue].join('|')",
       "1|L|Alignment.Left|true"},
      {"const c = new AttributeCommand('Run', 'i', 'F5', () => 1); return [c.label, c.icon, c.shortcut, c.name, typeof c.command].join('|')",
       "Run|i|F5||function"},
      {"const c = new AttributeCommand({ name: 'n', label: 'L', command() {} }); return c.name + c.label", "nL"},
      {"try { new AttributeCommand('Run', 'i', 'F5'); return 'made' } catch (e) { return e.constructor.name + ': ' + e.message }",
       "TypeError: Cannot create AttributeCommand with these arguments. Use new AttributeCommand( labelOrDict, icon, "
       "command ) instead."},
      {"try { new AttributeCommand({ label: 'x' }); return 'made' } catch (e) { return e.message }",
       "AttributeCommand.command property must be a function!"},
      {"const a = new Attribute({ name: 'a', hint: 'h' }); return [a instanceof Attribute, a.name, a.hint].join('|')",
       "true|a|h"},
      {"try { new Attribute({ other: 1 }); return 'made' } catch (e) { return e.constructor.name + ': ' + e.message }",
       "TypeError: new Attribute(...) cannot be called with these arguments."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code);
    EXPECT_EQ(Eval(std::string("(() => { ") + c.Code + " })()"), c.Expected);
  }
  // The Variant stays in a local variable so that the script object, and with it the native
  // pointer taken from it, remains alive for the checks.
  const Variant list = Value("new AttributeValues([5, 'a', { value: 2 }])");
  TUIAttributeValues* values = TTypeHelper::VariantAsObject<TUIAttributeValues>(list);
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(values->Count(), 2);
  TUIAttributeValues* empty = TTypeHelper::VariantAsObject<TUIAttributeValues>(Value("new AttributeValues(7)"));
  ASSERT_NE(empty, nullptr);
  // An argument that is no array gives an empty list and raises nothing.
  EXPECT_EQ(empty->Count(), 0);
}

TEST_F(AttributeTest, TheScriptListOfValuesAppendsFindsDeletesAndReadsByPosition) {
  // Positions outside the list, -1 included, read as undefined. Iteration goes by position over
  // the live list: when 'b' is deleted while 'a' is being visited, position 1 holds 'c' next,
  // hence "a,c". The log is not reset between these rows, so a further row that writes to it would
  // also see the entries of the row before.
  const struct {
    const char* Code;
    const char* Expected;
  } cases[] = {
      {"const l = new AttributeValues([]); const v = new AttributeValue(1, 'One');"
       "return [l.append(v) === v, l.length, l[0] === v].join('|')",
       "true|1|true"},
      {"const l = new AttributeValues(['a', 'b', { value: 3, label: 'C' }]); return [l.length, l[1].value, l[2].label].join('|')",
       "3|b|C"},
      {"const l = new AttributeValues(['a', 'b']); return [l[2] === undefined, l[-1] === undefined].join('|')",
       "true|true"},
      {"const l = new AttributeValues(['a', 'b', { value: 3 }]); return [l.get('b').value, l.get(3) === l[2], l.get('x') == null].join('|')",
       "b|true|true"},
      {"const l = new AttributeValues(['a', 'b', { value: 3 }]); l.delete('b'); l.delete('x'); return [l.length, l[1].value].join('|')",
       "2|3"},
      {"const l = new AttributeValues(['a', 'b', { value: 3 }]); delete l[0]; return [l.length, l[0].value].join('|')", "2|b"},
      {"const l = new AttributeValues(['a', 'b']); l.clear(); l.clear(); return l.length", "0"},
      // for...of and spreading go through the items in order, reading the list as it is then.
      {"const l = new AttributeValues(['a', 'b', { value: 3 }]); const seen = []; for (const v of l) seen.push(v.value);"
       "return seen.join()",
       "a,b,3"},
      {"const l = new AttributeValues(['a', 'b', 'c']); const seen = [];"
       "for (const v of l) { if (v.value === 'a') l.delete('b'); seen.push(v.value) } return seen.join()",
       "a,c"},
      {"const l = new AttributeValues(['a']); return [[...l][0] === l[0], [...new AttributeValues([])].length].join('|')",
       "true|0"},
      {"const l = new AttributeValues([]); for (const v of [null, 5, 'a']) try { l.append(v) } catch (e) { log.push(e.constructor.name) }"
       "return log.join('|') + ' ' + l.length",
       "TypeError|Error|Error 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code);
    EXPECT_EQ(Eval(std::string("(() => { ") + c.Code + " })()"), c.Expected);
  }
  // A read-only list refuses an append from a script and keeps its items.
  const Variant list = Value("globalThis.ro = new AttributeValues(['a']); globalThis.ro");
  TUIAttributeValues* values = TTypeHelper::VariantAsObject<TUIAttributeValues>(list);
  ASSERT_NE(values, nullptr);
  values->SetReadOnly(true);
  EXPECT_EQ(Eval("(() => { try { ro.append(new AttributeValue('b')); return 'added' } catch (e) { return e.message } })()"),
            "Cannot add new value, AttributeValues list is in ReadOnly state");
  EXPECT_EQ(values->Count(), 1);
}

TEST_F(AttributeTest, ScriptsReadAndWriteTheMembersOfANativeAttributeThroughItsGettersAndSetters) {
  // Joins left, top, right and bottom. The rows use it to show that one number sets all four sides
  // ("4 4 4 4"), and that with an object a missing side and an undefined one both read 0: left 1
  // and top '2px' give "1 2px 0 0".
  const auto margins = [](TUIAttribute& a) {
    TUIMargins* m = a.GetMargins();
    return V2Str(m->GetLeft()) + " " + V2Str(m->GetTop()) + " " + V2Str(m->GetRight()) + " " + V2Str(m->GetBottom());
  };
  // A row checks three things: what the script reads back, the exact kinds sent, and optionally
  // what native code then reads. In the row that sets the type, a values list and then the number
  // 5, the kinds 3, 15, 15 stand for the type, the new list and its removal. A type taken from a
  // first value sends no 3, as the row expecting "x 13" shows.
  const struct {
    const char* Code;  // a function body over the global a
    const char* Expected;
    std::vector<int32_t> Kinds;
    std::function<std::string(TUIAttribute&)> Native;  // what the native side then reads
    const char* NativeExpected = "";
  } cases[] = {
      {"return a.kind", "0", {}, {}},
      {"a.name = 'Other'; return a.name", "Other", {1}, [](TUIAttribute& x) { return x.GetName(); }, "Other"},
      {"a.name = 'a'; return a.name", "a", {}, {}},  // letter case alone is no change
      {"a.labelWidth = 120; return a.labelWidth", "120", {21}, [](TUIAttribute& x) { return V2Str(x.GetLabelWidth()); }, "120"},
      {"a.labelAlignment = Alignment.Right; return a.labelAlignment", "1", {2}, {}},
      {"a.labelStyled = true; return a.labelStyled", "true", {2}, {}},
      {"a.labelSuffix = ':'; return a.labelSuffix", ":", {2}, {}},
      {"a.labelRequiredText = '*'; return a.labelRequiredText", "*", {2}, {}},
      {"a.labelOptionalText = '(optional)'; return a.labelOptionalText", "(optional)", {2}, {}},
      {"a.status = true; return a.status", "true", {2}, {}},
      {"a.editorUnderlined = true; return a.editorUnderlined", "true", {26}, {}},
      {"a.undefinedText = '-'; return a.undefinedText", "-", {28}, {}},
      {"a.buttonsAlwaysVisible = true; return a.buttonsAlwaysVisible", "true", {27}, {}},
      {"a.changeOnTyping = true; return a.changeOnTyping", "true", {}, {}},
      {"a.hint = 'Help'; a.hint = 'Help'; return a.hint", "Help", {14}, {}},
      {"a.width = '10em'; a.height = 30; return [a.width, a.height].join()", "10em,30", {21, 21}, {}},
      {"a.readOnly = true; return a.readOnly", "true", {11}, [](TUIAttribute& x) { return std::to_string(x.GetReadOnly()); }, "1"},
      {"a.visible = false; return a.visible", "false", {10}, {}},
      {"a.enabled = false; return a.enabled", "false", {19}, {}},
      {"a.expanded = true; return a.expanded", "true", {25}, {}},
      {"a.background = 'red'; a.background = 'Red'; return a.background", "Red", {12, 12}, {}},
      {"a.foreground = 'blue'; return a.foreground", "blue", {13}, {}},
      {"a.alignment = Alignment.Center; return a.alignment", "2", {18}, {}},
      {"a.formatDisplay = '0.00'; a.formatEdit = '0.0'; return a.formatDisplay + ' ' + a.formatEdit", "0.00 0.0", {},
       [](TUIAttribute& x) { return x.GetFormatDisplay() + " " + x.GetFormatEdit(); }, "0.00 0.0"},
      {"a.defaultValue = 7; return typeof a.defaultValue + ' ' + a.defaultValue", "number 7", {}, {}},
      {"const d = { x: 1 }; a.data = d; return String(a.data === d)", "true", {}, {}},
      {"a.type = AttributeValueType.Integer; return a.type", "2", {3},
       [](TUIAttribute& x) { return std::to_string(static_cast<int>(x.GetType())); }, "2"},
      {"try { a.type = 21 } catch (e) { return e.constructor.name + ': ' + e.message + ' ' + a.type }",
       "RangeError: 21 is no AttributeValueType. 0", {}, {}},
      {"a.oldValue = 3; return a.oldValue", "3", {}, [](TUIAttribute& x) { return V2Str(x.GetOldValue()); }, "3"},
      // The first value gives the type (String); the same value again changes nothing.
      {"a.value = 'x'; a.value = 'x'; return a.value + ' ' + a.type", "x 13", {4},
       [](TUIAttribute& x) { return V2Str(x.GetValue()); }, "x"},
      {"a.getValue = (x) => x.name + '!'; return a.value", "a!", {}, {}},
      {"a.setValue = function (x, v) { log.push([this === a, x === a, v].join()) }; a.value = 5; return log.join()",
       "true,true,5", {4}, {}},
      {"a.getValues = () => new AttributeValues(['p', 'q']); return a.values.length", "2", {},
       [](TUIAttribute& x) { return std::to_string(x.GetPossibleValues()->Count()); }, "2"},
      {"const f = () => null; a.getSubattributes = f; return String(a.getSubattributes === f)", "true", {},
       [](TUIAttribute& x) { return std::to_string(x.GetSubAttributesGetter() != nullptr); }, "1"},
      {"a.getReadOnly = () => 1; a.getVisible = () => 0; a.getEnabled = () => '';"
       "return [a.readOnly, a.visible, a.enabled].join()",
       "true,false,false", {}, {}},
      {"a.getBackground = () => 'Red'; a.getForeground = () => null; return a.background + '|' + a.foreground", "Red|",
       {}, {}},
      // Setting the plain property drops its getter.
      {"a.getVisible = () => false; a.visible = true; return typeof a.getVisible + ' ' + a.visible", "undefined true",
       {}, {}},
      {"const f = () => 1; a.getValue = f; try { a.getValue = 5 } catch (e) { log.push(e.constructor.name + ': ' + e.message) }"
       "a.setValue = f; a.setValue = null; return log.join() + ' ' + (a.getValue === f) + ' ' + typeof a.setValue",
       "TypeError: Attribute.getValue must be a function. true undefined", {}, {}},
      {"a.margins = 4; return ''", "", {}, margins, "4 4 4 4"},
      {"a.margins = { left: 1, top: '2px', bottom: undefined }; return ''", "", {}, margins, "1 2px 0 0"},
      {"a.type = AttributeValueType.String; a.values = ['a', { value: 'b', label: 'Two' }];"
       "return a.values.length + ' ' + a.values[1].label",
       "2 Two", {3, 15},
       [](TUIAttribute& x) { return std::to_string(x.GetPossibleValues()->Count()); }, "2"},
      {"a.type = AttributeValueType.String; a.getValues = () => ['x']; a.values = new AttributeValues(['y']);"
       "return typeof a.getValues + ' ' + a.values[0].value",
       "undefined y", {3, 15}, {}},
      {"a.type = AttributeValueType.String; a.values = ['a']; a.values = 5; return String(a.values)", "undefined",
       {3, 15, 15}, {}},
      // A list the type refuses raises and the attribute keeps its values.
      {"a.type = AttributeValueType.Integer; a.values = [{ value: 1 }];"
       "try { a.values = [{ value: 'x', label: 'X' }] } catch (e) { log.push(e.message) } return log.join() + ' ' + a.values.length",
       "AttributeValue `X` type is invalid. Attribute `a` expects type `Whole number`, actual AttributeValue type is "
       "`Variable length text`. 1",
       {3, 15}, {}},
      // A list read from a script array (any kind, field objects as plain attributes); the array
      // itself set as attributes clears them.
      {"a.attributes = new Attributes([new Attribute({ name: 'x' }), 5, new AttributePanel({ caption: 'P' })]);"
       "return a.attributes.length + ' ' + a.attributes[1].kind + ' ' + a.attributes[0].parent.name",
       "2 1 a", {16}, [](TUIAttribute& x) { return std::to_string(x.GetAttributes()->Count()); }, "2"},
      {"a.attributes = null; a.subattributes = undefined; return [a.attributes, a.subattributes, a.children].join('|')",
       "||", {}, {}},
      {"return String(a.parent)", "undefined", {}, {}},
      {"a.invalidate(); return ''", "", {4, 10, 19}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code);
    // Each row starts from a new attribute with its defaults, published over the previous one, so
    // rows can be added or moved freely.
    TRef<TUIAttribute> a = New("a");
    std::vector<int32_t>& kinds = Watch(*a);
    Publish("a", a.get());
    Eval("globalThis.log = []; ''");
    EXPECT_EQ(Eval(std::string("(() => { ") + c.Code + " })()"), c.Expected);
    // An exact comparison, so a row that expects no kinds also proves that its members change
    // silently.
    EXPECT_EQ(kinds, c.Kinds);
    if (c.Native) {
      EXPECT_EQ(c.Native(*a), c.NativeExpected) << "the native read";
    }
  }
}

TEST_F(AttributeTest, ScriptsReachTheParentDeleteAndInvalidateAndAreToldWhichListAndStyleClassesAreNotBuilt) {
  TRef<TUIAttribute> panel = New("panel"), a = New("a"), sub = New("sub"), other = New("other");
  TRef<TAttributes> content = List({a, other});
  panel->SetAttributes(TRef<IAttributes>(content.get()));
  a->SetSubAttributes(TRef<IAttributes>(List({sub}).get()));
  Publish("a", a.get());
  Publish("panel", panel.get());
  Publish("sub", sub.get());
  // The parent is the attribute that owns the list, for attributes and sub-attributes alike. Panel
  // lies in no list and gives undefined.
  EXPECT_EQ(Eval("[a.parent === panel, sub.parent === a, String(panel.parent)].join()"), "true,true,undefined");
  // The lists, font and margins are there; their script classes come later and reading says so.
  const struct {
    // Reading raises when a list is really stored, since an attribute without lists reads
    // undefined. For that reason the loop reads attributes from panel, and the other two members
    // from a, which has sub-attributes.
    const char* Member;
    const char* Class;
  } unbuilt[] = {{"attributes", "Attributes"}, {"subattributes", "Attributes"}, {"children", "Attributes"}};
  for (const auto& u : unbuilt) {
    SCOPED_TRACE(u.Member);
    const std::string owner = std::string(u.Member) == "attributes" ? "panel" : "a";
    EXPECT_EQ(Eval("(() => { try { " + owner + "." + u.Member + "; return 'read' } catch (e) { return e.message } })()"),
              std::string("The script class ") + u.Class + " is not built yet, so Attribute." + u.Member +
                  " cannot be read.");
  }
  // The font and margins read as their classes' objects, the same on every read.
  EXPECT_EQ(Eval("[a.font instanceof Font, a.font === a.font, a.margins instanceof Margins].join()"), "true,true,true");
  // invalidate: without an argument the attribute alone, with true its stored lists too.
  std::vector<int32_t>& kinds = Watch(*a);
  std::vector<int32_t>& subKinds = Watch(*sub);
  Eval("a.invalidate(); ''");
  EXPECT_EQ(kinds, std::vector<int32_t>({4, 10, 19}));
  EXPECT_TRUE(subKinds.empty());
  // Cleared so that the second call is compared by itself. The vector of sub needs no clearing, as
  // it was just found empty.
  kinds.clear();
  Eval("a.invalidate(true); ''");
  EXPECT_EQ(kinds, std::vector<int32_t>({4, 10, 19}));
  EXPECT_EQ(subKinds, std::vector<int32_t>({4, 10, 19}));
  // delete takes the attribute out of its list (6 to it, 8 to the list's owner).
  std::vector<int32_t>& panelKinds = Watch(*panel);
  kinds.clear();
  Eval("a.delete(); ''");
  EXPECT_EQ(content->Count(), 1);
  EXPECT_EQ(content->Get(0).get(), static_cast<IAttribute*>(other.get()));
  EXPECT_EQ(kinds, std::vector<int32_t>({6}));
  EXPECT_EQ(panelKinds, std::vector<int32_t>({8}));
  // A removed attribute has lost its list and so its parent. The repeated delete below must
  // therefore neither raise nor touch the item that remains.
  EXPECT_EQ(Eval("String(a.parent)"), "undefined");
  Eval("a.delete(); ''");  // outside any list: nothing
  EXPECT_EQ(content->Count(), 1);
}

TEST_F(AttributeTest, TheScriptMemberLabelShowsTheLabelForATextAndHidesItForAnythingElse) {
  TRef<TUIAttribute> a = New("a");
  std::vector<int32_t>& kinds = Watch(*a);
  Publish("a", a.get());
  // The steps build on one another on the same attribute, so their order matters. A step sends one
  // 2 when the text or the visibility changes and two when both do. 'Name' comes first with one,
  // as the label is already shown, and going to false sends two: the text becomes "false" and the
  // label is hidden.
  const struct {
    const char* Code;
    const char* Read;  // what the script then reads
    bool Shown;
    const char* Text;  // the label text kept
    std::vector<int32_t> Kinds;
  } steps[] = {
      {"a.label = 'Name'", "Name", true, "Name", {2}},
      {"a.label = 'Name'", "Name", true, "Name", {}},
      {"a.label = false", "undefined", false, "false", {2, 2}},
      {"a.label = 'Again'", "Again", true, "Again", {2, 2}},
      {"a.label = 5", "undefined", false, "5", {2, 2}},
      {"a.label = ''", "", true, "", {2, 2}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.Code);
    kinds.clear();
    EXPECT_EQ(Eval(std::string(s.Code) + "; String(a.label)"), s.Read);
    EXPECT_EQ(a->GetShowLabel(), s.Shown);
    EXPECT_EQ(a->GetLabel(), s.Text);
    EXPECT_EQ(kinds, s.Kinds);
  }
  // The steps above read through String(), which cannot tell a real undefined from the text
  // "undefined". This check on the type can.
  EXPECT_EQ(Eval("a.label = false; typeof a.label"), "undefined");
}

// An attribute that edits a record field is named by the field's descriptor.
TEST_F(AttributeTest, ANameGivenAsADataClassFieldIsTheFieldsName) {
  TRef<TUIAttribute> a = New("a");
  std::vector<int32_t>& kinds = Watch(*a);
  // The descriptor gets two different texts, "TITLE" and "title", so that the result shows which
  // one the attribute takes as its name.
  const TRef<TClassFieldJS> field = MakeRef<TClassFieldJS>(nullptr, nullptr, 3, "", "TITLE", "title", nullptr);
  Publish("a", a.get());
  Publish("field", field.get());
  EXPECT_EQ(Eval("a.name = field; a.name"), "TITLE");
  EXPECT_EQ(a->GetName(), "TITLE");
  // One change of name, sent once, the same as for a name given as text.
  EXPECT_EQ(kinds, std::vector<int32_t>({1}));
}

}  // namespace
}  // namespace kestrova::test
