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
#include "Common.Utils.Text.h"
#include "UIHostTestSupport.h"
#include "v8.wrappers.classes.h"
#include "TestErrorOf.h"

namespace kestrova::test {
namespace {

using D = TDataClassField::DataType;

// The fixture gives each test a started session with one data class, Note: its title field carries
// a label, default, width and formats for an attribute to inherit, its bare field only a script
// name. Attributes come into being natively through New, Fn and Values, or from script through
// Read (the reader called directly) and Evaluated (a complete expression, mostly a constructor
// call). The script global calls is the shared witness that a function was or was not run; tests
// set it to 0 and ask Calls afterwards.
class AttributeLiteralTest : public UITest {
protected:
  void SetUp() override {
    UITest::SetUp();
    TRef<TFakeDataClass> note = Class("SYS$NOTE", "Note");
    fTitle = note->AddField("TITLE", D::dtInteger);
    fTitle->SetJavaScriptName("title");
    fTitle->SetLabel("Title");
    // Stored as a number, yet an attribute bound to this field gets the text "7" as its default;
    // the binding test depends on this being an integer here.
    fTitle->SetDefaultValue(Variant(int32_t{7}));
    fTitle->SetDisplayWidth("30ch");
    fTitle->SetFormatDisplay("#,##0");
    fTitle->SetFormatEdit("0");
    note->AddField("BARE")->SetJavaScriptName("bare");
    Start();
    // calls sits on globalThis so that functions made in later, separate scripts can increment it
    // by its bare name. The closing '' makes the script's result a text, which is what Eval hands
    // back.
    Eval("globalThis.calls = 0; ''");
  }
  // Makes the attribute natively, bypassing the reader. This matters for the label: a native one
  // shows an empty label and writes "label: ``", while one read without a label key hides it and
  // writes "label: false". With an empty name SetName is not called and the writer leaves the name
  // entry out.
  TRef<TUIAttribute> New(const std::string& name = "") {
    TRef<TUIAttribute> a = MakeRef<TUIAttribute>(fSession->_js_context);
    if (!name.empty()) a->SetName(name);
    return a;
  }
  TRef<Tv8Callable> Fn(const std::string& code) {
    // The parentheses force an expression, so that "function (a) { ... }" or "class K { ... }"
    // yields a value and is not parsed as a declaration. The check below does not stop the test:
    // on failure a null ref is returned and the caller goes on with it.
    TRef<Tv8Callable> f(TTypeHelper::VariantAsObject<Tv8Callable>(Value("(" + code + ")")));
    EXPECT_TRUE(f) << code;
    return f;
  }
  //! The attribute the reader makes of a script expression; nil when it gives False.
  TRef<TUIAttribute> Read(const std::string& code) {
    TRef<TUIAttribute> a;
    // Without the parentheses "{ name: 'n' }" would be parsed as a block with a label in it, not
    // as an object.
    const bool read = TUIAttribute::IsAttributeObject<TUIAttribute>(fSession.get(), Value("(" + code + ")"), a);
    // The Boolean and the out parameter must tell the same story for each text read, so this is
    // checked here once for all callers.
    EXPECT_EQ(read, a != nullptr) << code;
    return a;
  }
  //! The attribute a script text evaluates to (a "new Attribute( ... )" text).
  TRef<TUIAttribute> Evaluated(const std::string& code) {
    // The text is evaluated as it stands, so it passes through the script constructor and not
    // straight into the reader as in Read.
    TRef<TUIAttribute> a(TTypeHelper::VariantAsObject<TUIAttribute>(Value(code)));
    EXPECT_TRUE(a) << code;
    return a;
  }
  // Each pair is a value and its label. The icon stays empty and is written as '' in third place;
  // a test that needs one sets it on the item afterwards.
  TRef<TUIAttributeValues> Values(const std::vector<std::pair<Variant, std::string>>& items) {
    TRef<TUIAttributeValues> list = MakeRef<TUIAttributeValues>(fSession->_js_context);
    for (const auto& [value, label] : items) list->Add(value, label);
    return list;
  }
  // Eval gives text, hence the way through String and back; std::stoi throws if calls no longer
  // holds a number.
  int32_t Calls() { return std::stoi(Eval("String(globalThis.calls)")); }

  // A raw pointer to the field that AddField returned; the fixture does not release it.
  TClassField* fTitle = nullptr;
};

// ---- the writer

TEST_F(AttributeLiteralTest, TheWriterWritesEachEntryOnlyWhenItAppliesAndInItsForm) {
  using A = TUIAttribute;
  // Each row changes a fresh attribute, and an empty Expected means the writer leaves the setting
  // out. Four equal non-zero numbers as margins shrink to "margins: 4", one differing side brings
  // back the object with all four, and four zeros write nothing. A width of 0.5 is dropped like 0
  // while 1.5 is written. The texts "t" and "FALSE" count as Booleans, the number 1 and the text
  // "yes" do not. Script months count from 0, so 15 March 2024 becomes new Date(2024, 2, 15).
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
    // A new attribute for each row keeps one row's settings out of the next row's text.
    TRef<TUIAttribute> a = New();
    c.Set(*a);
    // The comma belongs to the expected entries, so a row that expects none also checks that no
    // separator trails after "label: ``".
    const std::string entries = std::string("label: ``") + (*c.Expected ? ", " : "") + c.Expected;
    EXPECT_EQ(a->JavascriptProperites(), entries);
    // The full text is the property list in a fixed wrapper, so both calls are checked against the
    // same entries.
    EXPECT_EQ(a->JavascriptCode(), "new Attribute( { " + entries + " } )");
  }
  // A hidden label is written as false and its text is dropped: "kept" does not appear in the
  // script and would not survive a round trip.
  TRef<TUIAttribute> hidden = New();
  hidden->SetShowLabel(false);
  hidden->SetLabel("kept");
  EXPECT_EQ(hidden->JavascriptCode(), "new Attribute( { label: false } )");
}

// Runs through the data types by number and compares the name written for each. The mapping loses
// detail: the types 2, 3 and 4 all write Integer, and 6 and 7 both write Double.
TEST_F(AttributeLiteralTest, TheTypeEntryFollowsTheDataType) {
  // The position is the numeric value of the data type, and nullptr stands for a type that writes
  // no type entry. If DataTypeCount grows and this list does not, the new last type gets nullptr
  // and is expected to write nothing; more entries than DataTypeCount do not compile.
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

// Values are checked as arguments of a constructor call, first alone and then in lists, whose line
// breaks and indentation depend on how deep the owning attribute sits.
TEST_F(AttributeLiteralTest, ValuesAreWrittenExactlyAndListsIndentByTheirOwnersLevel) {
  // A date at midnight takes the three-argument form; any time of day adds hours, minutes and
  // seconds. Milliseconds are cut off: 1.500 seconds is written as 1. The 64-bit number
  // 9007199254740993 is 2^53 + 1, which a script number cannot hold, but the text still carries
  // every digit. Null and an empty variant stay apart as null and undefined.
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
  // The empty label must still be written as '', because the arguments go by position and 'ok'
  // would otherwise become the label.
  const TRef<TUIAttributeValue> icon = MakeRef<TUIAttributeValue>(fSession->_js_context, Variant(int32_t{1}), "", "ok");
  EXPECT_EQ(icon->JavascriptCode(), "new AttributeValue( 1, '', 'ok' )");

  // A list that belongs to no attribute counts as the outermost level: items are indented by 2 and
  // the closing bracket stands at the start of the line.
  TRef<TUIAttributeValues> loose = Values({{Variant(int32_t{1}), "one"}, {Variant(int32_t{2}), "two"}});
  EXPECT_EQ(loose->JavascriptCode(), "[\n  new AttributeValue( 1, 'one', '' ), \n  new AttributeValue( 2, 'two', '' )\n]");
  // An empty list gives an empty text and not "[]", so whoever embeds it has to leave out its
  // entry.
  EXPECT_EQ(MakeRef<TUIAttributeValues>(fSession->_js_context)->JavascriptCode(), "");

  // At level 1 (the child of a top attribute) items are indented by 4 and the bracket by 2.
  TRef<TUIAttribute> top = New("top"), child = New("child");
  // The children go into a list of the common model. That is enough for the indentation checked
  // here, which needs the child to have a parent and not a particular kind of list.
  TRef<TAttributes> children = MakeRef<TAttributes>();
  children->Add(TRef<IAttribute>(child.get()));
  // Placing the child below top is what raises its level to 1, so this has to come before its text
  // is asked for.
  top->SetAttributes(TRef<IAttributes>(children.get()));
  child->SetType(D::dtInteger);
  child->SetPossibleValues(TRef<IUIAttributeValues>(Values({{Variant(int32_t{1}), "one"}}).get()));
  EXPECT_EQ(child->GetPossibleValues()->JavascriptCode(), "[\n    new AttributeValue( 1, 'one', '' )\n  ]");
  // The list's text goes into the values entry unchanged, so the indentation it chose must already
  // suit the attribute's level.
  EXPECT_EQ(child->JavascriptProperites(),
            "name: 'child', label: ``, type: AttributeValueType.Integer, values: [\n    new AttributeValue( 1, 'one', '' )\n  ]");

  // An object has no literal: saying so beats writing 0.
  const TRef<TUIAttributeValue> object = MakeRef<TUIAttributeValue>(fSession->_js_context, Variant(), "O", "");
  // The script object is put in after construction, over the empty value given above. The error
  // names the item by its label, O, since the value itself has no text to show.
  object->SetValue(Value("({a: 1})"));
  EXPECT_EQ(ErrorOf([&] { object->JavascriptCode(); }), "AttributeValue `O` holds a value that has no script literal.");
}

// Functions of nine entries are written in one go, with three things watched: the text, the script
// counter for calls, and the change notifications. The second half takes functions whose source is
// no expression and expects an error that names the entry.
TEST_F(AttributeLiteralTest, FunctionsAreWrittenAsTheirSourceWithoutBeingCalledAndFontAndMarginsAreMadeSilently) {
  TRef<TUIAttribute> a = New("f");
  std::vector<int32_t> kinds;
  // Records each change notification. The address of kinds serves as the listener's key.
  a->OnChange(&kinds, [&kinds](const TRef<IAttribute>&, int32_t kind, const TRef<IAttribute>&) { kinds.push_back(kind); });
  const struct {
    const char* Key;
    void (TUIAttribute::*Set)(Tv8Callable*);
    // The sources cover the forms that can stand as an expression: arrows with and without
    // parentheses, plain, named, async and generator functions. They must come back character for
    // character, the comment inside the last one included.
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
  // The ref returned by Fn ends with the statement, so the text written later depends on the
  // attribute keeping its own hold on the function.
  for (const auto& g : getters) ((*a).*g.Set)(Fn(g.Source).get());
  // The order is the writer's own and not that of the setters: expanded stands between
  // subattributes and values although it is set last. A changed order in the writer breaks this
  // text without changing its meaning.
  expected += std::string(", visible: ") + getters[0].Source + ", enabled: " + getters[1].Source +
              ", readOnly: " + getters[2].Source + ", background: " + getters[3].Source + ", foreground: " +
              getters[4].Source + ", subattributes: " + getters[5].Source + ", expanded: true, values: " +
              getters[6].Source + ", value: " + getters[7].Source + ", setValue: " + getters[8].Source;
  // Expanded is written here because there is a sub-attribute getter; set alone on an attribute it
  // writes nothing.
  a->SetExpanded(true);
  // The setters above may have notified. Clearing now leaves just what the writing itself causes.
  kinds.clear();
  EXPECT_EQ(a->JavascriptProperites(), expected);
  EXPECT_EQ(Calls(), 0) << "no getter called";
  EXPECT_TRUE(kinds.empty()) << "the font and margins made without notification";
  // Asked after the check of kinds, so that a notification found there can only come from the
  // writing and not from these two calls.
  EXPECT_TRUE(a->GetFont() && a->GetMargins());

  // A native or bound function and a method have no source that reads back as themselves.
  const struct {
    // The script key of the entry, which appears in the expected error, so it has to match the key
    // the writer uses for that setter.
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
  // All functions are made before the counter is reset. Evaluating class K runs its static block
  // and raises calls to 1; if it were made inside the loop below, the final check for 0 would fail
  // although the writer called nothing.
  std::vector<TRef<Tv8Callable>> functions;
  for (const auto& r : refused) functions.push_back(Fn(r.Function));
  Eval("calls = 0; ''");  // the class's static block ran once, when the class was made
  for (size_t i = 0; i < std::size(refused); ++i) {
    const auto& r = refused[i];
    SCOPED_TRACE(r.Function);
    TRef<TUIAttribute> b = New();
    ((*b).*r.Set)(functions[i].get());
    // The writer raises for the whole attribute and does not silently drop the entry, since the
    // resulting script would describe a different attribute.
    EXPECT_EQ(ErrorOf([&] { b->JavascriptCode(); }),
              std::string("Attribute.") + r.Key +
                  " cannot be written as script text: its function is no function expression (a native or bound "
                  "function, or a method).");
  }
  // Covers all refused functions at once: finding out that one has no usable source must not run
  // it either.
  EXPECT_EQ(Calls(), 0);
  // A function whose toString lies is written as its own source.
  TRef<TUIAttribute> liar = New();
  // Object.assign gives the function its own toString property. A writer that asked the function
  // for its text would emit calls++ here; the expected text is the real source.
  liar->SetVisibleGetter(Fn("Object.assign(() => true, { toString: () => 'calls++' })").get());
  EXPECT_EQ(liar->JavascriptProperites(), "label: ``, visible: () => true");
}

TEST_F(AttributeLiteralTest, AStoredSubAttributeListIsWrittenAsItsLiteralAndAPlainListIsRefused) {
  TRef<TUIAttribute> a = New("a"), sub = New("sub");
  TRef<TUIAttributes> list = MakeRef<TUIAttributes>(fSession->_js_context);
  // The list is attached while empty and filled later through the local ref. The second text shows
  // the new item, so the attribute holds this very list and not a copy of its content.
  a->SetSubAttributes(TRef<IAttributes>(list.get()));
  EXPECT_EQ(a->JavascriptProperites(), "name: 'a', label: ``") << "an empty list writes nothing";
  list->Add(TRef<IAttribute>(sub.get()));
  // With a stored list that has an item, expanded is written too, just as it is with a getter.
  a->SetExpanded(true);
  EXPECT_EQ(a->JavascriptProperites(),
            "name: 'a', label: ``, subattributes: [\n  new Attribute( { name: 'sub', label: `` } )\n], expanded: true")
      << "the list of a top-level attribute indents by 2";
  // A list of the common model holds attributes that need not have script text.
  TRef<TUIAttribute> b = New("b");
  TRef<TAttributes> plain = MakeRef<TAttributes>();
  b->SetSubAttributes(TRef<IAttributes>(plain.get()));
  // The item is a full UI attribute that could be written. What leads to the refusal is the type
  // of the list holding it, and the error names the owner, b.
  plain->Add(TRef<IAttribute>(New("in plain").get()));
  EXPECT_EQ(ErrorOf([&] { b->JavascriptCode(); }),
            "Attribute `b` holds a sub-attribute list that is no attribute list, which has no script text.");
}

// ---- the reader

TEST_F(AttributeLiteralTest, ALiteralWithoutAKeyThatDescribesAnAttributeIsNoneAndMakesNothing) {
  // LiveCount also includes attributes that were alive before, so the checks compare with this
  // starting value and not with 0.
  const int32_t live = TUIAttribute::LiveCount();
  // A key holding undefined counts as absent. The long row puts the merely refining keys together
  // to show that no number of them adds up to an attribute. The last rows are numbers, texts, a
  // function and an array, whose content is not looked into.
  const char* const refused[] = {
      "{}",
      "{ label: undefined, name: undefined }",
      "{ kind: 0, width: 5, height: 5, defaultValue: 1, data: 1, format: 'f', formatDisplay: 'f', formatEdit: 'f', "
      "commands: [], expanded: true, gridLines: true, status: true, labelStyled: true, labelSuffix: ':', "
      "labelRequiredText: '*', labelOptionalText: '-', editorUnderlined: true, undefinedText: '?', "
      "changeOnTyping: true, lookupButtons: true, buttonsAlwaysVisible: true, other: 1 }",
      "5", "'text'", "null", "undefined", "true", "function named() {}", "[{ name: 'in an array' }]",
  };
  for (const char* code : refused) {
    SCOPED_TRACE(code);
    // The ref returned by Read is gone at the end of this statement, so an attribute made and
    // handed out would no longer show in the count below, but it would fail here.
    EXPECT_FALSE(Read(code));
    EXPECT_EQ(TUIAttribute::LiveCount(), live);
  }
  TRef<TUIAttribute> options = Read("{ options: { any: 1 } }");
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->GetOptions());
  // Exactly one more is alive, so the reader made no second attribute on the way.
  EXPECT_EQ(TUIAttribute::LiveCount(), live + 1);
  // Any key marked as describing an attribute is enough.
  for (const char* key : {"name", "label", "labelWidth", "labelAlignment", "caption", "text", "value", "getValue",
                          "setValue", "type", "values", "click", "doubleClick", "buttonClick", "keyDown", "change",
                          "readOnly", "visible", "enabled", "hint", "alignment", "background", "foreground", "font",
                          "margins", "activePageIndex", "pages", "border", "borderColor", "header",
                          "headerBackground", "options"}) {
    SCOPED_TRACE(key);
    // The value is 0 even for keys such as click or font, which want a function or an object.
    // Presence of the key decides, and an unsuitable value must not raise.
    EXPECT_TRUE(Read(std::string("{ ") + key + ": 0 }"));
  }
  // The interface form hands out the same and clears its out parameter on False.
  TRef<IUIAttribute> through(options.get());
  // through still holds the attribute from above at this point, so the next check proves that a
  // refusal clears the ref and does not merely leave it alone.
  EXPECT_FALSE(TUIAttribute::IsAttributeObject(fSession.get(), Value("({})"), through));
  EXPECT_FALSE(through);
  EXPECT_TRUE(TUIAttribute::IsAttributeObject(fSession.get(), Value("({ name: 'i' })"), through));
  EXPECT_EQ(through->GetName(), "i");
}

// The number in kind is checked before an attribute exists, which the live count proves.
TEST_F(AttributeLiteralTest, TheKindChoosesTheClassAndAnInvalidOneRaisesBeforeAnythingIsMade) {
  const int32_t live = TUIAttribute::LiveCount();
  // -1.5 is refused here while -0.5 is accepted below, which fits cutting the fraction off: -1.5
  // becomes -1, outside the range, and -0.5 becomes 0. NaN and Infinity are refused in the same
  // way as numbers out of range.
  for (const char* kind : {"-1", "7", "-1.5", "NaN", "Infinity"}) {
    SCOPED_TRACE(kind);
    TRef<TUIAttribute> a;
    EXPECT_EQ(ErrorOf([&] {
                // The literal has a name and would qualify as an attribute, so the error can only
                // come from its kind.
                TUIAttribute::IsAttributeObject<TUIAttribute>(fSession.get(), Value(std::string("({ name: 'k', kind: ") + kind + " })"), a);
              }),
              "Attribute's 'kind' property type is invalid.");
    EXPECT_FALSE(a);
    EXPECT_EQ(TUIAttribute::LiveCount(), live);
  }
  // The text '1' and true are accepted as well, and like 0 and 0.9 they lead to a Field attribute.
  for (const char* kind : {"'1'", "0", "0.9", "-0.5", "true"}) {
    SCOPED_TRACE(kind);
    TRef<TUIAttribute> a = Read(std::string("{ name: 'k', kind: ") + kind + " }");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->GetKind(), EUIAttributeKind::Field);
  }
  EXPECT_EQ(TUIAttribute::LiveCount(), live);
}

// A table of literals, each with a check on the attribute read from it, covering fallbacks between
// keys, values of unexpected types and entries that influence each other.
TEST_F(AttributeLiteralTest, TheReaderConvertsEachKeyAsItsRowSays) {
  using A = TUIAttribute;
  // Kept as globals so that the literals below can name them.
  Eval("globalThis.f1 = () => 1; globalThis.f2 = () => 2; ''");
  // f1 answers 1 and f2 answers 2: a function kept is told by its answer.
  const auto same = [](Tv8Callable* a, const char* name) {
    // Calls the kept function and compares its answer. A null function gives false at once; an
    // answer that is no number becomes 0, which matches neither 1 nor 2.
    return a && V2Int(a->CallAsFunction<Variant>(nullptr), 0) == (std::string(name) == "f1" ? 1 : 2);
  };
  // Label rules seen here: true, and the text 'False', show an empty label; another text is shown
  // as it is; the number 5 is stored as "5" but hidden; no label key also hides it. For the type,
  // an explicit non-zero type wins; with type 0 or none it follows the value (12 gives integer) or
  // the list of values (1.5 and 2 give double), and with nothing to go by it is dtVarString.
  const struct {
    // Just the object literal; Read puts the parentheses round it.
    const char* Code;
    // In the checks, format fills both formats and formatDisplay then overrides its own half. A
    // single number sets all four margins, a text such as '8px' sets none, and null counts as 0. A
    // font object without usable keys leaves the default font, but one with only a size leaves the
    // font name empty. The qualified call TAttribute::GetValue bypasses an override in the UI
    // class and looks at the stored value itself.
    std::function<void(A&)> Check;
  } cases[] = {
      {"{ name: 'n', doubleClick: f1, get dblClick() { calls++; return f2; } }",
       [&](A& a) { EXPECT_TRUE(same(a.GetDoubleClick(), "f1")); EXPECT_EQ(Calls(), 0) << "dblClick not read"; }},
      {"{ name: 'n', dblClick: f2 }", [&](A& a) { EXPECT_TRUE(same(a.GetDoubleClick(), "f2")); }},
      {"{ label: true }", [](A& a) { EXPECT_TRUE(a.GetShowLabel()); EXPECT_EQ(a.GetLabel(), ""); }},
      {"{ label: 'False' }", [](A& a) { EXPECT_TRUE(a.GetShowLabel()); EXPECT_EQ(a.GetLabel(), ""); }},
      {"{ label: 5 }", [](A& a) { EXPECT_FALSE(a.GetShowLabel()); EXPECT_EQ(a.GetLabel(), "5"); }},
      {"{ name: 'n' }", [](A& a) { EXPECT_FALSE(a.GetShowLabel()); EXPECT_EQ(a.GetLabel(), ""); }},
      {"{ label: 'Text', caption: 'C' }", [](A& a) { EXPECT_TRUE(a.GetShowLabel()); EXPECT_EQ(a.GetLabel(), "Text") << "a field has no caption"; }},
      {"{ value: f1 }", [&](A& a) { EXPECT_TRUE(same(a.GetValueGetter(), "f1")); EXPECT_TRUE(TTypeHelper::VariantAsObject<Tv8Callable>(a.TAttribute::GetValue())) << "also stored"; }},
      {"{ value: f1, getValue: f2 }", [&](A& a) { EXPECT_TRUE(same(a.GetValueGetter(), "f2")); }},
      {"{ value: 12 }", [](A& a) { EXPECT_EQ(a.GetType(), D::dtInteger); EXPECT_EQ(V2Int(a.GetValue(), 0), 12); }},
      {"{ value: 'x', type: 0 }", [](A& a) { EXPECT_EQ(a.GetType(), TAttribute::TypeFromVariant(Variant(std::string("x")))); }},
      {"{ value: 12, type: AttributeValueType.Double }", [](A& a) { EXPECT_EQ(a.GetType(), D::dtDouble); }},
      {"{ name: 'n' }", [](A& a) { EXPECT_EQ(a.GetType(), D::dtVarString); EXPECT_TRUE(a.GetValue().IsEmpty()); }},
      {"{ values: [{ value: 1.5, label: 'a' }, { value: 2, label: 'b' }] }",
       [](A& a) { EXPECT_EQ(a.GetType(), D::dtDouble); ASSERT_TRUE(a.GetPossibleValues()); EXPECT_EQ(a.GetPossibleValues()->Count(), 2); }},
      {"{ values: f1 }", [&](A& a) { EXPECT_TRUE(same(a.GetPossibleValuesGetter(), "f1")); }},
      {"{ margins: 8 }", [](A& a) { for (const Variant& side : {a.GetMargins()->GetLeft(), a.GetMargins()->GetTop(), a.GetMargins()->GetRight(), a.GetMargins()->GetBottom()}) EXPECT_EQ(V2Int(side, 0), 8); }},
      {"{ margins: '8px' }", [](A& a) { EXPECT_EQ(a.JavascriptProperites(), "label: false") << "no margins"; }},
      {"{ margins: { left: 5, top: null } }", [](A& a) { EXPECT_EQ(V2Int(a.GetMargins()->GetLeft(), 0), 5); EXPECT_EQ(V2Int(a.GetMargins()->GetTop(), -1), 0); }},
      {"{ font: {} }", [](A& a) { EXPECT_EQ(a.GetFont()->GetName(), kDefaultFontName) << "no font read"; }},
      {"{ font: { size: 12 } }", [](A& a) { EXPECT_EQ(a.GetFont()->GetName(), ""); EXPECT_EQ(a.GetFont()->GetSize(), 12); }},
      {"{ readOnly: true, visible: 'F', enabled: f1, expanded: 'true' }",
       [&](A& a) { EXPECT_TRUE(a.GetReadOnly()); EXPECT_FALSE(a.GetVisible()); EXPECT_TRUE(same(a.GetEnabledGetter(), "f1")); EXPECT_TRUE(a.GetExpanded()); }},
      {"{ name: 'n', format: 'F' }", [](A& a) { EXPECT_EQ(a.GetFormatDisplay(), "F"); EXPECT_EQ(a.GetFormatEdit(), "F"); }},
      {"{ name: 'n', format: 'F', formatDisplay: 'D' }", [](A& a) { EXPECT_EQ(a.GetFormatDisplay(), "D"); EXPECT_EQ(a.GetFormatEdit(), "F"); }},
      {"{ hint: 7, alignment: 2, labelAlignment: 1, background: 'Red', foreground: f2, labelWidth: '3ch', width: 1.5 }",
       [&](A& a) { EXPECT_EQ(a.GetHint(), "7"); EXPECT_EQ(a.GetAlignment(), 2); EXPECT_EQ(a.GetLabelAlignment(), 1);
                   EXPECT_EQ(a.GetBackground(), "Red"); EXPECT_TRUE(same(a.GetForegroundGetter(), "f2"));
                   // The width is compared as a double because an integer comparison could hide a
                   // lost fraction.
                   EXPECT_EQ(V2Str(a.GetLabelWidth()), "3ch"); EXPECT_EQ(VarToDouble(a.GetWidth()), 1.5); }},
      {"{ name: 'n', click: f1, buttonClick: f2, keyDown: f1, change: f2, setValue: f1 }",
       [&](A& a) { EXPECT_TRUE(same(a.GetClick(), "f1")); EXPECT_TRUE(same(a.GetButtonClick(), "f2")); EXPECT_TRUE(same(a.GetKeyDown(), "f1"));
                   EXPECT_TRUE(same(a.GetChange(), "f2")); EXPECT_TRUE(same(a.GetValueSetter(), "f1")); }},
      {"{ name: 'n', commands: [{ label: 'Go', command: f1 }, 5] }", [](A& a) { ASSERT_EQ(a.GetCommands().size(), 2u); EXPECT_EQ(a.GetCommands()[0]->Label(), "Go"); }},
      {"{ name: 'n', data: { x: 1 }, defaultValue: 3 }", [](A& a) { EXPECT_TRUE(TTypeHelper::VariantAsObject<Tv8JsObject>(a.GetData())); EXPECT_EQ(V2Int(a.GetDefaultValue(), 0), 3); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code);
    // Set back for each row, so that the row with the counting dblClick getter sees only its own
    // calls.
    Eval("calls = 0; ''");
    std::vector<int32_t> kinds;
    TRef<TUIAttribute> a = Read(c.Code);
    ASSERT_TRUE(a);
    a->OnChange(&kinds, [&kinds](const TRef<IAttribute>&, int32_t kind, const TRef<IAttribute>&) { kinds.push_back(kind); });
    c.Check(*a);
  }
}

// Here name is a field object of the data class and not a text. The reader then takes the field's
// definition as the base, and entries given in the literal replace the inherited ones one by one.
TEST_F(AttributeLiteralTest, ADataClassFieldAsNameBindsTheAttributeToItsDefinition) {
  using A = TUIAttribute;
  const struct {
    const char* Code;
    std::function<void(A&)> Check;
  } cases[] = {
      {"{ name: Note.dataClass.title }",
       [](A& a) {
         // The attribute gets the field's own name and not the script name, title, by which the
         // literal reached it.
         EXPECT_EQ(a.GetName(), "TITLE");
         EXPECT_TRUE(a.GetShowLabel());
         EXPECT_EQ(a.GetLabel(), "Title");
         // Shown puts quotes round text, so "\"7\"" proves a text; the number 7 would appear
         // without quotes, like the 0 expected further down.
         EXPECT_EQ(Shown(a.GetDefaultValue()), "\"7\"") << "as text";
         EXPECT_EQ(Shown(a.GetWidth()), "\"30ch\"");
         EXPECT_TRUE(a.GetHeight().IsEmpty()) << "an empty display height";
         EXPECT_EQ(a.GetType(), D::dtInteger);
         EXPECT_EQ(a.GetFormatDisplay(), "#,##0");
         EXPECT_EQ(a.GetFormatEdit(), "0");
       }},
      {"{ name: Note.dataClass.title, label: true, type: 5, width: 8, formatDisplay: 'D' }",
       [](A& a) {
         // label: true only asks for the label to be shown, so its text still comes from the
         // field; a text in its place, as in the next row, replaces it.
         EXPECT_EQ(a.GetLabel(), "Title");
         // The literal gives the type as a bare number, 5, which beats the field's integer type.
         EXPECT_EQ(a.GetType(), D::dtCurrency);
         EXPECT_EQ(V2Int(a.GetWidth(), 0), 8);
         EXPECT_EQ(a.GetFormatDisplay(), "D");
         // Only formatDisplay was given, so the edit format stays the field's "0".
         EXPECT_EQ(a.GetFormatEdit(), "0");
       }},
      {"{ name: Note.dataClass.title, label: 'Own', defaultValue: 0, format: 'F' }",
       [](A& a) {
         EXPECT_EQ(a.GetLabel(), "Own");
         // A default of 0 is a given value and not a missing one: it replaces the inherited "7"
         // and keeps its number type.
         EXPECT_EQ(Shown(a.GetDefaultValue()), "0");
         EXPECT_EQ(a.GetFormatDisplay(), "F");
         // format replaces both inherited formats, unlike formatDisplay in the row above.
         EXPECT_EQ(a.GetFormatEdit(), "F");
       }},
      {"{ name: Note.dataClass.bare }",
       [](A& a) {
         EXPECT_EQ(a.GetName(), "BARE");
         EXPECT_EQ(a.GetType(), D::dtVarString);
         // A field without a default yields an empty text here, not an undefined value.
         EXPECT_EQ(Shown(a.GetDefaultValue()), "\"\"");
         EXPECT_TRUE(a.GetWidth().IsEmpty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code);
    TRef<TUIAttribute> a = Read(c.Code);
    ASSERT_TRUE(a);
    c.Check(*a);
  }
}

// The same reader is reached through the script constructor, where a refusal turns into an
// exception, and through DesignProperty, which takes its parts by position.
TEST_F(AttributeLiteralTest, TheScriptConstructorReadsItsLiteralAndDesignPropertiesAreBuiltThroughIt) {
  EXPECT_EQ(Eval("const a = new Attribute({ name: 'a', label: 'A', hint: 'h' }); "
                 "[a instanceof Attribute, a.name, a.label, a.hint, a.kind].join()"),
            "true,a,A,h,0");
  TRef<TUIAttribute> a = Evaluated("new Attribute({ name: 'same' })");
  Eval("globalThis.calls = 0; ''");
  // Seen from native code the message carries the error's class in front; script code reading
  // e.message, as in the next check, gets it without "TypeError: ".
  EXPECT_EQ(ErrorOf([&] { Value("new Attribute({})"); }), "TypeError: new Attribute(...) cannot be called with these arguments.");
  EXPECT_EQ(Eval("try { new Attribute(5); 'made' } catch (e) { e.message }"),
            "new Attribute(...) cannot be called with these arguments.");
  EXPECT_EQ(Eval("const b = new Attribute({ name: 'b' }); new Attribute(b) === b"), "true") << "an attribute given is itself";
  // The second argument holds the sub-attributes. Plain literals in it become attributes, and each
  // gets the new attribute as its parent.
  EXPECT_EQ(Eval("const c = new Attribute({ name: 'c' }, [{ name: 's1' }, { name: 's2' }]); "
                 "[c.subattributes.length, c.subattributes[1].name, c.subattributes[0].parent === c].join()"),
            "2,s2,true");
  // null as second argument is accepted and means no sub-attributes; it is not an error.
  EXPECT_EQ(Eval("String(new Attribute({ name: 'd' }, null).subattributes)"), "undefined");
  // The attribute the reader made is the script object's own: what the literal gave is held.
  EXPECT_EQ(Eval("const l = new AttributeValues([{ value: 'a', label: 'A' }]); const e = new Attribute({ name: 'e', values: l }); "
                 "l.append(new AttributeValue('b', 'B')); [e.values === l, e.values.length, e.type].join()"),
            "true,2,13");

  // The arguments are name, type, value, default and possible values, in this order; the name
  // doubles as the visible label, as the checks below show.
  TRef<TUIAttribute> p = Evaluated(
      "new DesignProperty('n', AttributeValueType.Integer, 5, 0, [new AttributeValue(1, 'one'), new AttributeValue(2, 'two')])");
  EXPECT_EQ(p->GetName(), "n");
  EXPECT_EQ(p->GetLabel(), "n");
  EXPECT_TRUE(p->GetShowLabel());
  EXPECT_EQ(p->GetType(), D::dtInteger);
  EXPECT_EQ(V2Int(p->GetValue(), -1), 5);
  EXPECT_EQ(V2Int(p->GetDefaultValue(), -1), 0);
  ASSERT_TRUE(p->GetPossibleValues());
  EXPECT_EQ(p->GetPossibleValues()->Count(), 2);
  // An empty list of possible values must not make the constructor fail.
  EXPECT_EQ(Eval("new DesignProperty('n', AttributeValueType.Integer, 5, 0, []) instanceof Attribute"), "true");
}

// Each literal has a name and so qualifies, but then fails at a different depth: in its own
// getter, in a list item, in the margins, in the font or in a command. The attribute begun by then
// has to be released each time.
TEST_F(AttributeLiteralTest, AFailureWhileReadingLeavesNoResultAndNothingAlive) {
  Eval("globalThis.boom = () => { throw new Error('boom'); }; ''");
  const struct {
    const char* Code;
    // The exact message expected. An empty text or nullptr only demands that some error occurs,
    // without fixing its wording.
    const char* Error;
  } cases[] = {
      {"{ name: 'n', get hint() { return boom(); } }", "Error: boom"},
      {"{ name: 'n', values: [{ get value() { return boom(); } }] }", "Error: boom"},
      {"{ name: 'n', margins: { left: 'wide' } }", ""},
      {"{ name: 'n', font: { get size() { return boom(); } } }", "Error: boom"},
      {"{ name: 'n', commands: [{ label: 'no function' }] }", "AttributeCommand.command property must be a function!"},
      {"{ name: 'n', commands: 5 }", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code);
    // Taken anew for each row, so that an attribute left over by one row is not reported again by
    // the rows after it.
    const int32_t live = TUIAttribute::LiveCount();
    TRef<TUIAttribute> a;
    const std::string error = ErrorOf([&] {
      TUIAttribute::IsAttributeObject<TUIAttribute>(fSession.get(), Value(std::string("(") + c.Code + ")"), a);
    });
    // ErrorOf answers "no error" when nothing was thrown, so this check fails if the literal was
    // accepted.
    EXPECT_NE(error, "no error");
    if (c.Error && *c.Error) {
      EXPECT_EQ(error, c.Error);
    }
    EXPECT_FALSE(a);
    EXPECT_EQ(TUIAttribute::LiveCount(), live) << "the half-read attribute went";
  }
  const int32_t live = TUIAttribute::LiveCount();
  // The message itself begins with "Error: " because the error crossed native code on its way from
  // the getter back to the script, where it was wrapped again.
  EXPECT_EQ(Eval("try { new Attribute({ name: 'n', get enabled() { return boom(); } }); 'made' } catch (e) { e.message }"), "Error: boom");
  EXPECT_EQ(TUIAttribute::LiveCount(), live);
}

TEST_F(AttributeLiteralTest, ALiteralHoldingItselfOrNestedTooDeepIsRefused) {
  // Each script frame the error passes on its way out names it an Error once more.
  Eval("globalThis.why = (e) => e.message.replace(/^(Error: )+/, ''); ''");
  // A getter that reads the literal holding it again recursed until the stack ran out.
  EXPECT_EQ(Eval("const o = { name: 'n', get label() { new Attribute(o); return 'x'; } }; "
                 "try { new Attribute(o); 'made' } catch (e) { why(e) }"),
            "Attribute contains the object that holds it.");
  // deep(n) builds one literal at a time: reading its label constructs the next lower one inside
  // the getter, until n is 0. So deep(63) nests the literals 63 down to 0, which makes 64 levels,
  // and deep(64) makes 65.
  Eval("globalThis.deep = (n) => ({ name: 'n' + n, get label() { if (n > 0) new Attribute(deep(n - 1)); return 'x'; } }); ''");
#if !defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer the frames of 64 levels of getters outgrow the engine's own stack limit
  // first (a RangeError, no crash): the bound of the guard shows in the real build.
  EXPECT_EQ(Eval("new Attribute(deep(63)).name"), "n63") << "64 levels";
  // why strips the "Error: " that each level put in front on the way out, so the message can be
  // compared without counting levels.
  EXPECT_EQ(Eval("try { new Attribute(deep(64)); 'made' } catch (e) { why(e) }"),
            "Attribute is nested more than 64 levels deep.");
#endif
  // Nests four levels after the two refused attempts. If a failure left its levels counted or its
  // object marked as being read, this would be refused as well.
  EXPECT_EQ(Eval("new Attribute(deep(3)).label"), "x") << "the guard is left clean";
}

// ---- the round trip

namespace {

//! What the writer writes of an attribute, read through the model (functions as their source).
std::string Described(TUIAttribute& a, const std::function<std::string(Tv8Callable*)>& source) {
  std::string text;
  const auto put = [&text](const std::string& key, const std::string& value) { text += key + "=" + value + "\n"; };
  // A value that is not Boolean-like becomes "-", since the writer omits it and the attribute read
  // back has none.
  const auto bool_like = [](const Variant& v) { return VarIsBool(v, true) ? std::string(V2Bool(v, false) ? "true" : "false") : std::string("-"); };
  // Compares by text, so a number and the same digits as text look alike here; the default value
  // below uses Shown directly and keeps them apart.
  const auto has = [](const Variant& v) { return VarHasValue(v) ? Shown(Variant(V2Str(v))) : std::string("-"); };
  put("name", a.GetName());
  put("label", a.GetShowLabel() ? "shown " + a.GetLabel() : "hidden");
  put("labelWidth", Shown(a.GetLabelWidth()));
  put("labelStyled", bool_like(a.GetLabelStyled()));
  put("labelSuffix", has(a.GetLabelSuffix()));
  put("labelRequiredText", has(a.GetLabelRequiredText()));
  put("labelOptionalText", has(a.GetLabelOptionalText()));
  put("defaultValue", VarHasValue(a.GetDefaultValue()) ? Shown(a.GetDefaultValue()) : "-");
  put("flags", bool_like(a.GetEditorUnderlined()) + bool_like(a.GetStatus()) + bool_like(a.GetButtonsAlwaysVisible()) +
                   bool_like(a.GetChangeOnTyping()) + bool_like(a.GetGridLines()));
  put("undefinedText", has(a.GetUndefinedText()));
  put("formats", a.GetFormatDisplay() + "|" + a.GetFormatEdit());
  // If there is a getter, its source is compared and GetVisible is not asked, so describing an
  // attribute cannot add to the calls counter. The other properties with getters follow the same
  // pattern.
  put("visible", a.GetVisibleGetter() ? source(a.GetVisibleGetter()) : std::string(a.GetVisible() ? "true" : "false"));
  put("enabled", a.GetEnabledGetter() ? source(a.GetEnabledGetter()) : std::string(a.GetEnabled() ? "true" : "false"));
  put("readOnly", a.GetReadOnlyGetter() ? source(a.GetReadOnlyGetter()) : std::string(a.GetReadOnly() ? "true" : "false"));
  put("hint", a.GetHint());
  // A number outside 0 to 2 has no name the writer could use and is shown as "-".
  put("alignment", a.GetAlignment() >= 0 && a.GetAlignment() <= 2 ? std::to_string(a.GetAlignment()) : "-");
  // The range ends at 1 here because a centred label writes no entry.
  put("labelAlignment", a.GetLabelAlignment() >= 0 && a.GetLabelAlignment() <= 1 ? std::to_string(a.GetLabelAlignment()) : "-");
  // The default colour in any letter case counts as not set, matching the writer, which omits it.
  put("background", a.GetBackgroundGetter() ? source(a.GetBackgroundGetter())
                    : AnsiSameText(a.GetBackground(), "Transparent") ? "" : a.GetBackground());
  put("foreground", a.GetForegroundGetter() ? source(a.GetForegroundGetter())
                    : AnsiSameText(a.GetForeground(), "WindowText") ? "" : a.GetForeground());
  put("width", Shown(a.GetWidth()));
  put("height", Shown(a.GetHeight()));
  TUIMargins* m = a.GetMargins();
  put("margins", Shown(m->GetLeft()) + " " + Shown(m->GetTop()) + " " + Shown(m->GetRight()) + " " + Shown(m->GetBottom()));
  // Expanded is compared only together with a getter, because alone it is not written. A stored
  // sub-attribute list is not described: it shows as "-".
  put("subattributes", a.GetSubAttributesGetter() ? source(a.GetSubAttributesGetter()) + (a.GetExpanded() ? " expanded" : "") : "-");
  TUIFont* f = a.GetFont();
  TUIFontStyle* st = f->GetStyle();
  // The default name and size appear as empty. Without this a font of size 14 alone would differ
  // after the round trip: the native one has the default name, while the one read from "{ size: 14
  // }" has an empty name.
  put("font", (AnsiSameText(f->GetName(), kDefaultFontName) ? std::string() : f->GetName()) + "|" +
                  (f->GetSize() == kDefaultFontSize ? std::string() : std::to_string(f->GetSize())) + "|" +
                  std::to_string(st->GetBold()) + std::to_string(st->GetItalic()) + std::to_string(st->GetUnderline()) +
                  std::to_string(st->GetStrikeout()));
  std::string values = "-";
  if (a.GetPossibleValuesGetter()) {
    values = source(a.GetPossibleValuesGetter());
  } else if (TRef<IUIAttributeValues> list = a.GetPossibleValues()) {
    // Starts from nothing, so an existing but empty list gives an empty text and stays distinct
    // from "-", which stands for no list.
    values.clear();
    for (int32_t i = 0; i < list->Count(); ++i)
      values += Shown(list->Get(i)->GetValue()) + "/" + list->Get(i)->GetLabel() + "/" + list->Get(i)->GetIcon() + ";";
  }
  put("values", values);
  // A plain stored value shows as "-"; only the source of a getter is compared.
  put("value", a.GetValueGetter() ? source(a.GetValueGetter()) : "-");
  put("setValue", a.GetValueSetter() ? source(a.GetValueSetter()) : "-");
  return text;
}

}  // namespace

// Each entry is written, read back and written again, first alone and then combined with others.
// Equal texts alone would also result if the writer lost a property both times, so the properties
// are compared through Described as well.
TEST_F(AttributeLiteralTest, EveryEntryAloneAndAllTogetherComeBackAsTheSameTextAndProperties) {
  using A = TUIAttribute;
  // Held by a global: a function only native code keeps may be collected between its calls.
  const TRef<Tv8Function> sourceOf =
      JSEval<TRef<Tv8Function>>(*fSession, "t.js", "globalThis.__sourceOf = (f) => Function.prototype.toString.call(f)");
  // Calls the toString of Function.prototype in script, so the source comes from the engine and
  // not from a property the function itself might carry.
  const auto source = [&](Tv8Callable* f) {
    return sourceOf->Call<std::string, TRef<Tv8Callable>>(nullptr, TRef<Tv8Callable>(f));
  };
  Eval("globalThis.calls = 0; ''");
  const auto fn = [this](const char* code) { return Fn(code); };
  const auto sides = [](A& a, Variant l, Variant t, Variant r, Variant b) {
    a.GetMargins()->SetLeft(l); a.GetMargins()->SetTop(t); a.GetMargins()->SetRight(r); a.GetMargins()->SetBottom(b);
  };
  const auto values = [this](A& a, D type, const std::vector<std::pair<Variant, std::string>>& items) {
    a.SetType(type);
    TRef<TUIAttributeValues> list = Values(items);
    // One icon is enough to cover the third constructor argument; the other items keep ''. Get(0)
    // needs an item, hence the check for an empty list.
    if (!items.empty()) list->Get(0)->SetIcon("icon0");
    a.SetPossibleValues(TRef<IUIAttributeValues>(list.get()));
  };
  // Whole seconds on purpose: the writer drops milliseconds, so a time with some would come back
  // as a different value.
  const Variant noon = Variant::FromDate(EncodeDate(2024, 3, 15) + EncodeTime(12, 5, 9, 0));
  // A time of exactly 0:00 leads to the short form, new Date(1999, 11, 31), so the two dates cover
  // both spellings.
  const Variant midnight = Variant::FromDate(EncodeDate(1999, 12, 31));
  // The names do more than label failures: the combined build at the end chooses its entries by
  // words in them, so renaming one can move it in or out.
  const std::vector<std::pair<const char*, std::function<void(A&)>>> entries = {
      {"name", [](A& a) { a.SetName("field.name"); }},
      {"label", [](A& a) { a.SetLabel("The label"); }},
      {"hidden label", [](A& a) { a.SetShowLabel(false); }},
      {"label width", [](A& a) { a.SetLabelWidth(Variant(int32_t{120})); }},
      {"label width text", [](A& a) { a.SetLabelWidth(Variant(std::string("15ch"))); }},
      {"label styled", [](A& a) { a.SetLabelStyled(Variant(true)); }},
      {"label texts", [](A& a) { a.SetLabelSuffix(Variant(std::string(":"))); a.SetLabelRequiredText(Variant(std::string("*"))); a.SetLabelOptionalText(Variant(std::string("(optional)"))); }},
      {"type Boolean", [](A& a) { a.SetType(D::dtBoolean); }},
      {"type Currency", [](A& a) { a.SetType(D::dtCurrency); }},
      {"type Time", [](A& a) { a.SetType(D::dtTime); }},
      {"type Memo", [](A& a) { a.SetType(D::dtMemo); }},
      {"type Object", [](A& a) { a.SetType(D::dtObject); }},
      {"default text", [](A& a) { a.SetDefaultValue(Variant(std::string("none"))); }},
      {"default fraction", [](A& a) { a.SetType(D::dtDouble); a.SetDefaultValue(Variant(-2.75)); }},
      {"default Boolean", [](A& a) { a.SetType(D::dtBoolean); a.SetDefaultValue(Variant(false)); }},
      {"default date", [&](A& a) { a.SetType(D::dtDateTime); a.SetDefaultValue(noon); }},
      {"flags", [](A& a) { a.SetEditorUnderlined(Variant(true)); a.SetStatus(Variant(false)); a.SetButtonsAlwaysVisible(Variant(true)); a.SetChangeOnTyping(Variant(false)); a.SetGridLines(Variant(true)); }},
      {"undefined text", [](A& a) { a.SetUndefinedText(Variant(std::string("(none)"))); }},
      {"formats", [](A& a) { a.SetFormatDisplay("#,##0.00"); a.SetFormatEdit("0.00"); }},
      {"states", [](A& a) { a.SetVisible(false); a.SetEnabled(false); a.SetReadOnly(true); }},
      {"state getters", [&](A& a) { a.SetVisibleGetter(fn("(a) => { calls++; return a.name !== ''; }").get()); a.SetEnabledGetter(fn("function enabled(a) { calls++; return true; }").get()); a.SetReadOnlyGetter(fn("a => (calls++, false)").get()); }},
      {"hint", [](A& a) { a.SetHint("Type a number"); }},
      {"alignment", [](A& a) { a.SetAlignment(EUIAlignment::Right); }},
      {"label alignment", [](A& a) { a.SetLabelAlignment(EUIAlignment::Left); }},
      {"colours", [](A& a) { a.SetBackground("clYellow"); a.SetForeground("#102030"); }},
      {"colour getters", [&](A& a) { a.SetBackgroundGetter(fn("() => (calls++, 'Red')").get()); a.SetForegroundGetter(fn("async () => { calls++; }").get()); }},
      {"sizes", [](A& a) { a.SetWidth(Variant(std::string("50%"))); a.SetHeight(Variant(int32_t{-30})); }},
      {"fractional width", [](A& a) { a.SetWidth(Variant(12.25)); }},
      {"equal margins", [&](A& a) { sides(a, Variant(int32_t{4}), Variant(int32_t{4}), Variant(int32_t{4}), Variant(int32_t{4})); }},
      {"mixed margins", [&](A& a) { sides(a, Variant(int32_t{0}), Variant(std::string("2ch")), Variant(int32_t{8}), Variant(std::string("1.5%"))); }},
      {"equal text margins", [&](A& a) { sides(a, Variant(std::string("10%")), Variant(std::string("10%")), Variant(std::string("10%")), Variant(std::string("10%"))); }},
      {"sub-attributes getter", [&](A& a) { a.SetSubAttributesGetter(fn("() => { calls++; return null; }").get()); a.SetExpanded(true); }},
      {"font", [](A& a) { a.GetFont()->SetName("Courier New"); a.GetFont()->SetSize(9); a.GetFont()->GetStyle()->SetItalic(true); a.GetFont()->GetStyle()->SetStrikeout(true); }},
      {"font size", [](A& a) { a.GetFont()->SetSize(14); }},
      {"integer values", [&](A& a) { values(a, D::dtInteger, {{Variant(int32_t{1}), "one"}, {Variant(int32_t{2}), "two"}, {Variant(int32_t{-3}), ""}}); }},
      {"double values", [&](A& a) { values(a, D::dtDouble, {{Variant(0.5), "half"}, {Variant(1e-7), "tiny"}}); }},
      {"text values", [&](A& a) { values(a, D::dtVarString, {{Variant(std::string("a")), "A"}, {Variant(std::string("b")), "B"}}); }},
      {"date values", [&](A& a) { values(a, D::dtDateTime, {{noon, "noon"}, {midnight, "midnight"}}); }},
      {"Boolean values", [&](A& a) { values(a, D::dtBoolean, {{Variant(true), "yes"}, {Variant(false), "no"}}); }},
      {"values getter", [&](A& a) { a.SetPossibleValuesGetter(fn("(a) => { calls++; return []; }").get()); }},
      {"value getter and setter", [&](A& a) { a.SetValueGetter(fn("(a) => { calls++; return 1; }").get()); a.SetValueSetter(fn("function (a, v) { calls++; }").get()); }},
  };
  const auto check = [&](const std::string& what, const std::function<void(A&)>& build) {
    SCOPED_TRACE(what);
    TRef<TUIAttribute> a = New();
    build(*a);
    const std::string textA = a->JavascriptCode();
    TRef<TUIAttribute> b = Evaluated(textA);
    // Inside a lambda this leaves only the current check, and the loop goes on with the next
    // entry.
    ASSERT_TRUE(b);
    EXPECT_EQ(b->JavascriptCode(), textA);
    EXPECT_EQ(Described(*b, source), Described(*a, source));
  };
  for (const auto& [what, build] : entries) check(what, build);
  // Entries that would replace each other are left out by name, and the hidden label too, because
  // it would drop the label's text. Margins, type, values and default are then set once below.
  // Where an entry with getters follows one with plain values, as with the states and the colours,
  // both are applied.
  check("all together", [&](A& a) {
    for (const auto& [what, build] : entries)
      if (std::string(what) != "hidden label" && std::string(what).find("values") == std::string::npos &&
          std::string(what).find("margins") == std::string::npos && std::string(what).find("default") == std::string::npos &&
          std::string(what).find("type") == std::string::npos)
        build(a);
    sides(a, Variant(int32_t{1}), Variant(int32_t{2}), Variant(int32_t{3}), Variant(int32_t{4}));
    // A plain list is used here, which is why the values getter is among the entries left out: the
    // description prefers a getter to a list.
    values(a, D::dtInteger, {{Variant(int32_t{10}), "ten"}, {Variant(int32_t{20}), "twenty"}});
    a.SetDefaultValue(Variant(int32_t{10}));
  });
  // The counter is not reset between the checks, so this one comparison covers all entries and the
  // combination.
  EXPECT_EQ(Calls(), 0) << "neither writing nor reading called a getter";
}

// ---- texts never run

TEST_F(AttributeLiteralTest, NoTextTheWriterEmitsRunsAsCodeAndEachComesBackByteForByte) {
  Eval("globalThis.trapped = 0; globalThis.trap = () => { trapped++; return ''; }; ''");
  using A = TUIAttribute;
  const std::string hostile[] = {
      "'", "\\'", "`", "${trap()}", "\r", "\n", "\r\n", "\xE2\x80\xA8", "\xE2\x80\xA9", std::string(1, '\0'),
      "\xF0\x9F\x98\x80", "'+trap()+'", "\\'+trap()})//", "`+trap()+`", "\\`+trap()+\\`", "'); trap(); ('",
      "</script><script>trap()</script>", "\\", "\\u0041", "$", "${", "\t\x01\x1f\x7f",
  };
  const struct {
    const char* Name;
    // Set and Get must address the same property, because the loop compares what Get returns with
    // what was given to Set.
    std::function<void(A&, const std::string&)> Set;
    std::function<std::string(A&)> Get;
  } texts[] = {
      {"name", [](A& a, const std::string& t) { a.SetName(t); }, [](A& a) { return a.GetName(); }},
      {"label", [](A& a, const std::string& t) { a.SetLabel(t); }, [](A& a) { return a.GetLabel(); }},
      {"label suffix", [](A& a, const std::string& t) { a.SetLabelSuffix(Variant(t)); }, [](A& a) { return V2Str(a.GetLabelSuffix()); }},
      {"required text", [](A& a, const std::string& t) { a.SetLabelRequiredText(Variant(t)); }, [](A& a) { return V2Str(a.GetLabelRequiredText()); }},
      {"optional text", [](A& a, const std::string& t) { a.SetLabelOptionalText(Variant(t)); }, [](A& a) { return V2Str(a.GetLabelOptionalText()); }},
      {"undefined text", [](A& a, const std::string& t) { a.SetUndefinedText(Variant(t)); }, [](A& a) { return V2Str(a.GetUndefinedText()); }},
      {"default value", [](A& a, const std::string& t) { a.SetDefaultValue(Variant(t)); }, [](A& a) { return V2Str(a.GetDefaultValue()); }},
      {"display format", [](A& a, const std::string& t) { a.SetFormatDisplay(t); }, [](A& a) { return a.GetFormatDisplay(); }},
      {"edit format", [](A& a, const std::string& t) { a.SetFormatEdit(t); }, [](A& a) { return a.GetFormatEdit(); }},
      {"hint", [](A& a, const std::string& t) { a.SetHint(t); }, [](A& a) { return a.GetHint(); }},
      {"background", [](A& a, const std::string& t) { a.SetBackground(t); }, [](A& a) { return a.GetBackground(); }},
      {"foreground", [](A& a, const std::string& t) { a.SetForeground(t); }, [](A& a) { return a.GetForeground(); }},
      {"label width", [](A& a, const std::string& t) { a.SetLabelWidth(Variant(t)); }, [](A& a) { return V2Str(a.GetLabelWidth()); }},
      {"width", [](A& a, const std::string& t) { a.SetWidth(Variant(t)); }, [](A& a) { return V2Str(a.GetWidth()); }},
      {"height", [](A& a, const std::string& t) { a.SetHeight(Variant(t)); }, [](A& a) { return V2Str(a.GetHeight()); }},
      {"font name", [](A& a, const std::string& t) { a.GetFont()->SetName(t); }, [](A& a) { return a.GetFont()->GetName(); }},
      {"value's text", [this](A& a, const std::string& t) { a.SetPossibleValues(TRef<IUIAttributeValues>(Values({{Variant(t), "L"}}).get())); },
       [](A& a) { return V2Str(a.GetPossibleValues()->Get(0)->GetValue()); }},
      {"value's label", [this](A& a, const std::string& t) { a.SetPossibleValues(TRef<IUIAttributeValues>(Values({{Variant(std::string("v")), t}}).get())); },
       [](A& a) { return a.GetPossibleValues()->Get(0)->GetLabel(); }},
      {"value's icon", [this](A& a, const std::string& t) { TRef<TUIAttributeValues> list = Values({{Variant(std::string("v")), "L"}}); list->Get(0)->SetIcon(t); a.SetPossibleValues(TRef<IUIAttributeValues>(list.get())); },
       [](A& a) { return a.GetPossibleValues()->Get(0)->GetIcon(); }},
  };
  for (const auto& text : texts)
    for (const std::string& h : hostile) {
      // The letters on both sides expose a loss at either end, such as a trimmed line break, and
      // keep the text from being blank.
      const std::string original = "a" + h + "b";
      SCOPED_TRACE(std::string(text.Name) + ": " + original);
      TRef<TUIAttribute> a = New("n");
      a->SetType(D::dtVarString);
      text.Set(*a, original);
      const std::string written = a->JavascriptCode();
      TRef<TUIAttribute> b;
      // Evaluating inside ErrorOf turns a syntax error into a message, so the failure below can
      // show the written script that caused it.
      const std::string error = ErrorOf([&] { b = Evaluated(written); });
      ASSERT_EQ(error, "no error") << written;
      ASSERT_TRUE(b);
      // Checked right after each evaluation, while the written text that would have run the trap
      // is still at hand.
      EXPECT_EQ(Eval("String(trapped)"), "0") << written;
      // Comparing the model with the original catches a writer and reader that agree on a wrong
      // text, which the comparison of the two scripts below would not notice.
      EXPECT_EQ(text.Get(*b), original) << written;
      EXPECT_EQ(b->JavascriptCode(), written);
    }
  // Plain texts keep the bytes of the plain forms.
  TRef<TUIAttribute> plain = New("plain name");
  // Fixes the plain spelling: name and formats in single quotes, label and hint in backticks, with
  // no escapes when none are needed.
  plain->SetLabel("Plain label");
  plain->SetHint("a hint");
  plain->SetFormatDisplay("0.00");
  EXPECT_EQ(plain->JavascriptCode(),
            "new Attribute( { name: 'plain name', label: `Plain label`, formatDisplay: '0.00', hint: `a hint` } )");
}

}  // namespace
}  // namespace kestrova::test
