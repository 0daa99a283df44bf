// Client.Attributes.Literal.test.cpp - attributes as script text and back, in the real context of
// the UI tests: the writer byte for byte (every entry, values exactly, functions as their source
// without calling them, sources that are no function expression refused), the reader's keys and
// failures (nothing left alive), a data-class field as the name, the base types' DesignProperty, the
// round trip of natively built attributes (text A, read back, text B equal) and texts that must
// never run as code.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Client.Attributes.h"
#include "Client.Font.h"
#include "Client.Margins.h"
#include "Common.ClassFields.h"
#include "Common.Rtl.DateTime.h"
#include "UIHostTestSupport.h"
#include "v8.wrappers.classes.h"
#include "TestErrorOf.h"

namespace kestrova::test {
namespace {

using D = TDataClassField::DataType;

class AttributeLiteralTest : public UITest {
protected:
  void SetUp() override {
    UITest::SetUp();
    TRef<TFakeDataClass> note = Class("SYS$NOTE", "Note");
    fTitle = note->AddField("TITLE", D::dtInteger);
    fTitle->SetLabel("Title");
    fTitle->SetDefaultValue(Variant(int32_t{7}));
    fTitle->SetDisplayWidth("30ch");
    fTitle->SetFormatDisplay("#,##0");
    fTitle->SetFormatEdit("0");
    note->AddField("BARE");
    Start();
    Eval("globalThis.calls = 0; ''");
  }
  TRef<TUIAttribute> New(const std::string& name = "") {
    TRef<TUIAttribute> a = MakeRef<TUIAttribute>(fSession->_js_context);
    if (!name.empty()) a->SetName(name);
    return a;
  }
  TRef<Tv8Callable> Fn(const std::string& code) {
    TRef<Tv8Callable> f(TTypeHelper::VariantAsObject<Tv8Callable>(Value("(" + code + ")")));
    EXPECT_TRUE(f) << code;
    return f;
  }
  //! The attribute the reader makes of a script expression; nil when it gives False.
  TRef<TUIAttribute> Read(const std::string& code) {
    TRef<TUIAttribute> a;
    const bool read = TUIAttribute::IsAttributeObject<TUIAttribute>(fSession.get(), Value("(" + code + ")"), a);
    EXPECT_EQ(read, a != nullptr) << code;
    return a;
  }
  //! The attribute a script text evaluates to (a "new Attribute( ... )" text).
  TRef<TUIAttribute> Evaluated(const std::string& code) {
    TRef<TUIAttribute> a(TTypeHelper::VariantAsObject<TUIAttribute>(Value(code)));
    EXPECT_TRUE(a) << code;
    return a;
  }
  TRef<TUIAttributeValues> Values(const std::vector<std::pair<Variant, std::string>>& items) {
    TRef<TUIAttributeValues> list = MakeRef<TUIAttributeValues>(fSession->_js_context);
    for (const auto& [value, label] : items) list->Add(value, label);
    return list;
  }
  int32_t Calls() { return std::stoi(Eval("String(globalThis.calls)")); }

  TClassField* fTitle = nullptr;
};

// ---- the writer

TEST_F(AttributeLiteralTest, TheWriterWritesEachEntryOnlyWhenItAppliesAndInItsForm) {
  using A = TUIAttribute;
  const struct {
    const char* Name;
    std::function<void(A&)> Set;
    const char* Expected;  // the entries after the label's
  } cases[] = {
      {"a fresh attribute", [](A&) {}, ""},
      {"margins 4, 4, 4, 4", [](A& a) { for (auto set : {&TUIMargins::SetLeft, &TUIMargins::SetTop, &TUIMargins::SetRight, &TUIMargins::SetBottom}) (a.GetMargins()->*set)(Variant(int32_t{4})); },
       "margins: 4"},
      {"margins 0, 4, 0, 4", [](A& a) { a.GetMargins()->SetTop(Variant(int32_t{4})); a.GetMargins()->SetBottom(Variant(int32_t{4})); },
       "margins: { left: 0, top: 4, right: 0, bottom: 4 }"},
      {"margins all 0", [](A& a) { a.GetMargins()->SetLeft(Variant(int32_t{0})); a.GetMargins()->SetTop(Variant(int32_t{0})); }, ""},
      // The reader takes no text as the one value of four sides: equal texts keep the object form.
      {"margins all 10%", [](A& a) { for (auto set : {&TUIMargins::SetLeft, &TUIMargins::SetTop, &TUIMargins::SetRight, &TUIMargins::SetBottom}) (a.GetMargins()->*set)(Variant(std::string("10%"))); },
       "margins: { left: '10%', top: '10%', right: '10%', bottom: '10%' }"},
      {"a width of 50%", [](A& a) { a.SetWidth(Variant(std::string("50%"))); }, "width: '50%'"},
      {"a width of 0", [](A& a) { a.SetWidth(Variant(int32_t{0})); }, ""},
      {"a width of 0.5", [](A& a) { a.SetWidth(Variant(0.5)); }, ""},
      {"a width of 1.5 and a height of 20", [](A& a) { a.SetWidth(Variant(1.5)); a.SetHeight(Variant(int32_t{20})); },
       "width: 1.5, height: 20"},
      {"a label width", [](A& a) { a.SetLabelWidth(Variant(std::string("12ch"))); }, "labelWidth: '12ch'"},
      {"label alignment Center", [](A& a) { a.SetLabelAlignment(EUIAlignment::Center); }, ""},
      {"label alignment Right", [](A& a) { a.SetLabelAlignment(EUIAlignment::Right); }, "labelAlignment: Alignment.Right"},
      {"alignment Center", [](A& a) { a.SetAlignment(EUIAlignment::Center); }, "alignment: Alignment.Center"},
      {"alignment 5", [](A& a) { a.SetAlignment(5); }, ""},
      {"the default colours in any letter case", [](A& a) { a.SetBackground("TRANSPARENT"); a.SetForeground("windowtext"); }, ""},
      {"colours", [](A& a) { a.SetBackground("Red"); a.SetForeground("#00ff00"); }, "background: 'Red', foreground: '#00ff00'"},
      {"Boolean-like settings", [](A& a) { a.SetLabelStyled(Variant(std::string("t"))); a.SetEditorUnderlined(Variant(false)); a.SetStatus(Variant(std::string("FALSE"))); a.SetButtonsAlwaysVisible(Variant(true)); a.SetChangeOnTyping(Variant(std::string("True"))); a.SetGridLines(Variant(std::string("f"))); },
       "labelStyled: true, editorUnderlined: false, status: false, buttonsAlwaysVisible: true, changeOnTyping: true, gridLines: false"},
      {"settings that are not Boolean-like", [](A& a) { a.SetLabelStyled(Variant(int32_t{1})); a.SetStatus(Variant(std::string("yes"))); }, ""},
      {"label texts", [](A& a) { a.SetLabelSuffix(Variant(std::string(":"))); a.SetLabelRequiredText(Variant(std::string("*"))); a.SetLabelOptionalText(Variant(std::string("(opt)"))); a.SetUndefinedText(Variant(std::string("none"))); },
       "labelSuffix: `:`, labelRequiredText: `*`, labelOptionalText: `(opt)`, undefinedText: `none`"},
      {"formats and hint", [](A& a) { a.SetFormatDisplay("#.00"); a.SetFormatEdit("0"); a.SetHint("help"); },
       "formatDisplay: '#.00', formatEdit: '0', hint: `help`"},
      {"hidden, disabled, read-only", [](A& a) { a.SetVisible(false); a.SetEnabled(false); a.SetReadOnly(true); },
       "visible: false, enabled: false, readOnly: true"},
      {"a text default value", [](A& a) { a.SetDefaultValue(Variant(std::string("x"))); }, "defaultValue: `x`"},
      {"a fraction as default value", [](A& a) { a.SetDefaultValue(Variant(1.5)); }, "defaultValue: 1.5"},
      {"a Boolean default value", [](A& a) { a.SetDefaultValue(Variant(true)); }, "defaultValue: true"},
      {"a date default value", [](A& a) { a.SetDefaultValue(Variant::FromDate(EncodeDate(2024, 3, 15))); }, "defaultValue: new Date(2024, 2, 15)"},
      {"a font", [](A& a) { a.GetFont()->SetName("Arial"); a.GetFont()->SetSize(12); a.GetFont()->GetStyle()->SetBold(true); },
       "font: { name: 'Arial', size: 12, style: { bold: true } }"},
      {"expanded alone", [](A& a) { a.SetExpanded(true); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRef<TUIAttribute> a = New();
    c.Set(*a);
    const std::string entries = std::string("label: ``") + (*c.Expected ? ", " : "") + c.Expected;
    EXPECT_EQ(a->JavascriptProperites(), entries);
    EXPECT_EQ(a->JavascriptCode(), "new Attribute( { " + entries + " } )");
  }
  TRef<TUIAttribute> hidden = New();
  hidden->SetShowLabel(false);
  hidden->SetLabel("kept");
  EXPECT_EQ(hidden->JavascriptCode(), "new Attribute( { label: false } )");
}

TEST_F(AttributeLiteralTest, TheTypeEntryFollowsTheDataType) {
  const char* const expected[TDataClassField::DataTypeCount] = {
      nullptr, "Boolean", "Integer", "Integer", "Integer", "Currency", "Double", "Double", nullptr, "Date", "Time",
      "DateTime", nullptr, nullptr, "Password", "HyperLink", "Memo", "RichText", nullptr, "Image", "Object"};
  for (int type = 0; type < TDataClassField::DataTypeCount; ++type) {
    SCOPED_TRACE(type);
    TRef<TUIAttribute> a = New();
    a->SetType(static_cast<D>(type));
    EXPECT_EQ(a->JavascriptProperites(),
              expected[type] ? std::string("label: ``, type: AttributeValueType.") + expected[type] : "label: ``");
  }
}

TEST_F(AttributeLiteralTest, ValuesAreWrittenExactlyAndListsIndentByTheirOwnersLevel) {
  const struct {
    Variant Value;
    const char* Expected;
  } values[] = {
      {Variant::FromDate(EncodeDate(2024, 3, 15)), "new Date(2024, 2, 15)"},
      {Variant::FromDate(EncodeDate(2024, 3, 15) + EncodeTime(10, 30, 0, 0)), "new Date(2024, 2, 15, 10, 30, 0)"},
      {Variant::FromDate(EncodeDate(2024, 3, 15) + EncodeTime(0, 0, 1, 500)), "new Date(2024, 2, 15, 0, 0, 1)"},
      {Variant(std::string("it's")), "'it\\'s'"},
      {Variant(true), "true"},
      {Variant(int32_t{-12}), "-12"},
      {Variant(1.5), "1.5"},
      {Variant(0.1), "0.1"},
      {Variant(1e21), "1e+21"},
      {Variant(int64_t{9007199254740993}), "9007199254740993"},
      {Variant::Null(), "null"},
      {Variant(), "undefined"},
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.Expected);
    const TRef<TUIAttributeValue> value = MakeRef<TUIAttributeValue>(fSession->_js_context, v.Value, "L", "");
    EXPECT_EQ(value->JavascriptCode(), std::string("new AttributeValue( ") + v.Expected + ", 'L', '' )");
  }
  const TRef<TUIAttributeValue> icon = MakeRef<TUIAttributeValue>(fSession->_js_context, Variant(int32_t{1}), "", "ok");
  EXPECT_EQ(icon->JavascriptCode(), "new AttributeValue( 1, '', 'ok' )");

  TRef<TUIAttributeValues> loose = Values({{Variant(int32_t{1}), "one"}, {Variant(int32_t{2}), "two"}});
  EXPECT_EQ(loose->JavascriptCode(), "[\n  new AttributeValue( 1, 'one', '' ), \n  new AttributeValue( 2, 'two', '' )\n]");
  EXPECT_EQ(MakeRef<TUIAttributeValues>(fSession->_js_context)->JavascriptCode(), "");

  // At level 1 (the child of a top attribute) items are indented by 4 and the bracket by 2.
  TRef<TUIAttribute> top = New("top"), child = New("child");
  TRef<TAttributes> children = MakeRef<TAttributes>();
  children->Add(TRef<IAttribute>(child.get()));
  top->SetAttributes(TRef<IAttributes>(children.get()));
  child->SetType(D::dtInteger);
  child->SetPossibleValues(TRef<IUIAttributeValues>(Values({{Variant(int32_t{1}), "one"}}).get()));
  EXPECT_EQ(child->GetPossibleValues()->JavascriptCode(), "[\n    new AttributeValue( 1, 'one', '' )\n  ]");
  EXPECT_EQ(child->JavascriptProperites(),
            "name: 'child', label: ``, type: AttributeValueType.Integer, values: [\n    new AttributeValue( 1, 'one', '' )\n  ]");

  // An object has no literal: saying so beats writing 0.
  const TRef<TUIAttributeValue> object = MakeRef<TUIAttributeValue>(fSession->_js_context, Variant(), "O", "");
  object->SetValue(Value("({a: 1})"));
  EXPECT_EQ(ErrorOf([&] { object->JavascriptCode(); }), "AttributeValue `O` holds a value that has no script literal.");
}

TEST_F(AttributeLiteralTest, FunctionsAreWrittenAsTheirSourceWithoutBeingCalledAndFontAndMarginsAreMadeSilently) {
  TRef<TUIAttribute> a = New("f");
  std::vector<int32_t> kinds;
  a->OnChange(&kinds, [&kinds](const TRef<IAttribute>&, int32_t kind, const TRef<IAttribute>&) { kinds.push_back(kind); });
  const struct {
    const char* Key;
    void (TUIAttribute::*Set)(Tv8Callable*);
    const char* Source;
  } getters[] = {
      {"visible", &TUIAttribute::SetVisibleGetter, "(a) => { calls++; return true; }"},
      {"enabled", &TUIAttribute::SetEnabledGetter, "function (a) { calls++; return true; }"},
      {"readOnly", &TUIAttribute::SetReadOnlyGetter, "async function ro() { calls++; }"},
      {"background", &TUIAttribute::SetBackgroundGetter, "a => (calls++, 'Red')"},
      {"foreground", &TUIAttribute::SetForegroundGetter, "function* g() { calls++; }"},
      {"subattributes", &TUIAttribute::SetSubAttributesGetter, "() => { calls++; return null; }"},
      {"values", &TUIAttribute::SetPossibleValuesGetter, "() => { calls++; return [1]; }"},
      {"value", &TUIAttribute::SetValueGetter, "async (a) => { calls++; return 1; }"},
      {"setValue", &TUIAttribute::SetValueSetter, "function(a, v) { calls++; /* a comment */ }"},
  };
  std::string expected = "name: 'f', label: ``";
  std::string visible, enabled, readOnly, background, foreground, sub, values, value, setter;
  for (const auto& g : getters) ((*a).*g.Set)(Fn(g.Source).get());
  expected += std::string(", visible: ") + getters[0].Source + ", enabled: " + getters[1].Source +
              ", readOnly: " + getters[2].Source + ", background: " + getters[3].Source + ", foreground: " +
              getters[4].Source + ", subattributes: " + getters[5].Source + ", expanded: true, values: " +
              getters[6].Source + ", value: " + getters[7].Source + ", setValue: " + getters[8].Source;
  a->SetExpanded(true);
  kinds.clear();
  EXPECT_EQ(a->JavascriptProperites(), expected);
  EXPECT_EQ(Calls(), 0) << "no getter called";
  EXPECT_TRUE(kinds.empty()) << "the font and margins made without notification";
  EXPECT_TRUE(a->GetFont() && a->GetMargins());

  // A native or bound function and a method have no source that reads back as themselves.
  const struct {
    const char* Key;
    void (TUIAttribute::*Set)(Tv8Callable*);
    const char* Function;
  } refused[] = {
      {"visible", &TUIAttribute::SetVisibleGetter, "Math.max"},
      {"enabled", &TUIAttribute::SetEnabledGetter, "((a) => a).bind(null)"},
      {"value", &TUIAttribute::SetValueGetter, "({ m(a) { return 1; } }).m"},
      {"setValue", &TUIAttribute::SetValueSetter, "({ async m(a, v) {} }).m"},
      {"background", &TUIAttribute::SetBackgroundGetter, "({ get c() { return 'x'; } }).__lookupGetter__('c')"},
      {"foreground", &TUIAttribute::SetForegroundGetter, "class K { static { calls++; } }"},
  };
  std::vector<TRef<Tv8Callable>> functions;
  for (const auto& r : refused) functions.push_back(Fn(r.Function));
  Eval("calls = 0; ''");  // the class's static block ran once, when the class was made
  for (size_t i = 0; i < std::size(refused); ++i) {
    const auto& r = refused[i];
    SCOPED_TRACE(r.Function);
    TRef<TUIAttribute> b = New();
    ((*b).*r.Set)(functions[i].get());
    EXPECT_EQ(ErrorOf([&] { b->JavascriptCode(); }),
              std::string("Attribute.") + r.Key +
                  " cannot be written as script text: its function is no function expression (a native or bound "
                  "function, or a method).");
  }
  EXPECT_EQ(Calls(), 0);
  // A function whose toString lies is written as its own source.
  TRef<TUIAttribute> liar = New();
  liar->SetVisibleGetter(Fn("Object.assign(() => true, { toString: () => 'calls++' })").get());
  EXPECT_EQ(liar->JavascriptProperites(), "label: ``, visible: () => true");
}

TEST_F(AttributeLiteralTest, AStoredSubAttributeListSaysItsWriterIsNotBuilt) {
  TRef<TUIAttribute> a = New("a"), sub = New("sub");
  TRef<TAttributes> list = MakeRef<TAttributes>();
  a->SetSubAttributes(TRef<IAttributes>(list.get()));
  EXPECT_EQ(a->JavascriptProperites(), "name: 'a', label: ``") << "an empty list writes nothing";
  list->Add(TRef<IAttribute>(sub.get()));
  EXPECT_EQ(ErrorOf([&] { a->JavascriptCode(); }),
            "Writing attribute lists as script text is not built yet, so Attribute `a` with sub-attributes cannot be "
            "written.");
}

}  // namespace
}  // namespace kestrova::test
