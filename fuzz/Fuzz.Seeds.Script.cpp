// Fuzz.Seeds.Script.cpp - writes the seed corpus of the fuzz targets of script values, in the real
// context of a client session: the attribute reader's seeds are the writer's literals of natively
// built attributes (each entry alone, then all together, with the fixed functions as getters,
// values lists, fonts, margins and texts that would run if they were code), and a few inputs in
// the target's own form (getters that run while keys are read, an object holding itself, nesting
// beyond the reader's limit). Folders as fuzz.seeds makes them: seeds/<target>, work/<target>.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Client.Attributes.h"
#include "Client.Font.h"
#include "Client.Margins.h"
#include "Common.Rtl.DateTime.h"
#include "Fuzz.Script.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

fs::path gRoot;

// Creates both folders if they are absent. A second seed of the same name replaces the first, so
// names must differ within a target.
void Seed(const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(gRoot / "seeds" / target);
  fs::create_directories(gRoot / "work" / target);
  std::ofstream(gRoot / "seeds" / target / name, std::ios::binary) << bytes;
}

// Most seeds come from the table of named builders below: a builder fills an attribute and the
// attribute's own JavascriptCode() becomes the seed. The texts typed in by hand cover forms for
// which no attribute is built here.
void AttributeReaderSeeds(fuzz::TScriptSession& script) {
  using A = TUIAttribute;
  using D = TDataClassField::DataType;
  TSession& session = script.Session();
  // The parentheses make the source an expression; without them "function (a) {...}" would be read
  // as a declaration that lacks its name. The returned reference is a temporary that lives to the
  // end of the statement, so fn(0).get() is valid for the setter call it is passed to.
  const auto fn = [&](int n) {
    return TRef<Tv8Callable>(TTypeHelper::VariantAsObject<Tv8Callable>(script.Eval(std::string("(") + fuzz::kFunctions[n] + ")")));
  };
  // Sets the attribute's type along with the list, so the values passed have to suit that type.
  // Only the first entry gets an icon, which leaves lists of two with one entry of either sort;
  // the test for an empty list guards Get(0).
  const auto values = [&](A& a, D type, const std::vector<std::pair<Variant, std::string>>& items) {
    a.SetType(type);
    TRef<TUIAttributeValues> list = MakeRef<TUIAttributeValues>(session._js_context);
    for (const auto& [value, label] : items) list->Add(value, label);
    if (!items.empty()) list->Get(0)->SetIcon("icon0");
    a.SetPossibleValues(TRef<IUIAttributeValues>(list.get()));
  };
  const auto sides = [](A& a, Variant l, Variant t, Variant r, Variant b) {
    a.GetMargins()->SetLeft(l);
    a.GetMargins()->SetTop(t);
    a.GetMargins()->SetRight(r);
    a.GetMargins()->SetBottom(b);
  };
  // A date-time is whole days plus a fraction of a day, so the sum is 15 March 2024, 12:05:09. The
  // odd minutes and seconds show whether the written literal keeps more than the date.
  const Variant noon = Variant::FromDate(EncodeDate(2024, 3, 15) + EncodeTime(12, 5, 9, 0));
  // Holds what could end or alter a script literal: all three quote characters, a backslash, a
  // template insertion, CR LF, the line separators U+2028 and U+2029 as UTF-8, and a tail that
  // closes the string and the object before a comment sign. The last character lies outside the
  // 16-bit range and takes a surrogate pair in a script string.
  const std::string hostile = "a'b\\'c`d${trap()}e\r\nf\xE2\x80\xA8g\xE2\x80\xA9h\\'+trap()})//i\xF0\x9F\x98\x80";
  // The builders capture fn, values, sides, noon and hostile by reference, so the table must not
  // outlive this function. Their order matters for "all-together", where they run one after the
  // other on one attribute and a later setting replaces an earlier one.
  const std::vector<std::pair<const char*, std::function<void(A&)>>> entries = {
      {"name", [](A& a) { a.SetName("field.name"); }},
      {"hidden-label", [](A& a) { a.SetShowLabel(false); }},
      {"label-width", [](A& a) { a.SetLabelWidth(Variant(std::string("15ch"))); }},
      {"label-texts", [](A& a) { a.SetLabelStyled(Variant(true)); a.SetLabelSuffix(Variant(std::string(":"))); a.SetLabelRequiredText(Variant(std::string("*"))); a.SetLabelOptionalText(Variant(std::string("(optional)"))); }},
      {"type-currency", [](A& a) { a.SetType(D::dtCurrency); }},
      {"default-fraction", [](A& a) { a.SetType(D::dtDouble); a.SetDefaultValue(Variant(-2.75)); }},
      {"default-date", [&](A& a) { a.SetType(D::dtDateTime); a.SetDefaultValue(noon); }},
      {"flags", [](A& a) { a.SetEditorUnderlined(Variant(true)); a.SetStatus(Variant(false)); a.SetButtonsAlwaysVisible(Variant(true)); a.SetChangeOnTyping(Variant(false)); a.SetGridLines(Variant(true)); }},
      {"formats", [](A& a) { a.SetFormatDisplay("#,##0.00"); a.SetFormatEdit("0.00"); a.SetUndefinedText(Variant(std::string("(none)"))); }},
      {"states", [](A& a) { a.SetVisible(false); a.SetEnabled(false); a.SetReadOnly(true); }},
      {"state-getters", [&](A& a) { a.SetVisibleGetter(fn(0).get()); a.SetEnabledGetter(fn(4).get()); a.SetReadOnlyGetter(fn(3).get()); }},
      {"alignments-colours", [](A& a) { a.SetAlignment(EUIAlignment::Right); a.SetLabelAlignment(EUIAlignment::Left); a.SetBackground("clYellow"); a.SetForeground("#102030"); }},
      {"colour-getters", [&](A& a) { a.SetBackgroundGetter(fn(2).get()); a.SetForegroundGetter(fn(6).get()); }},
      {"sizes", [](A& a) { a.SetWidth(Variant(std::string("50%"))); a.SetHeight(Variant(int32_t{-30})); a.SetLabelWidth(Variant(12.25)); }},
      {"margins-equal", [&](A& a) { sides(a, Variant(int32_t{4}), Variant(int32_t{4}), Variant(int32_t{4}), Variant(int32_t{4})); }},
      {"margins-mixed", [&](A& a) { sides(a, Variant(int32_t{0}), Variant(std::string("2ch")), Variant(int32_t{8}), Variant(std::string("1.5%"))); }},
      {"subattributes-getter", [&](A& a) { a.SetSubAttributesGetter(fn(7).get()); a.SetExpanded(true); }},
      {"font", [](A& a) { a.GetFont()->SetName("Courier New"); a.GetFont()->SetSize(9); a.GetFont()->GetStyle()->SetItalic(true); a.GetFont()->GetStyle()->SetBold(true); }},
      {"values-integer", [&](A& a) { values(a, D::dtInteger, {{Variant(int32_t{1}), "one"}, {Variant(int32_t{-3}), ""}}); }},
      {"values-double", [&](A& a) { values(a, D::dtDouble, {{Variant(0.5), "half"}, {Variant(1e-7), "tiny"}}); }},
      {"values-date", [&](A& a) { values(a, D::dtDateTime, {{noon, "noon"}}); }},
      {"values-getter", [&](A& a) { a.SetPossibleValuesGetter(fn(8).get()); }},
      {"value-getter-setter", [&](A& a) { a.SetValueGetter(fn(1).get()); a.SetValueSetter(fn(5).get()); }},
      {"hostile-texts", [&](A& a) { a.SetName(hostile); a.SetLabel(hostile); a.SetHint(hostile); a.SetFormatDisplay(hostile); a.SetBackground(hostile); a.GetFont()->SetName(hostile); values(a, D::dtVarString, {{Variant(hostile), hostile}}); }},
  };
  // Each seed starts from a fresh attribute, so nothing set by one builder shows up in the next
  // seed.
  const auto write = [&](const std::string& name, const std::function<void(A&)>& build) {
    TRef<TUIAttribute> a = MakeRef<TUIAttribute>(session._js_context);
    build(*a);
    Seed("UI.AttributeReader", name, a->JavascriptCode());
  };
  for (const auto& [name, build] : entries) write(name, build);
  // rfind(prefix, 0) tests whether a name starts with the prefix. It leaves out the builders for
  // values lists and margins, which are set once below; "value-getter-setter" has no "values"
  // prefix and therefore takes part.
  write("all-together", [&](A& a) {
    for (const auto& [name, build] : entries)
      if (std::string(name).rfind("values", 0) != 0 && std::string(name).rfind("margins", 0) != 0 &&
          std::string(name) != "hidden-label" && std::string(name) != "hostile-texts")
        build(a);
    // Four different sides, so a mix-up of two of them would show in the text.
    sides(a, Variant(int32_t{1}), Variant(int32_t{2}), Variant(int32_t{3}), Variant(int32_t{4}));
    // The builders leave the type at date-time, the last of currency, double and date-time to be
    // set. This call turns it into integer, so the default set by "default-date" has to be
    // replaced as well: 10, which is also one of the listed values.
    values(a, D::dtInteger, {{Variant(int32_t{10}), "ten"}, {Variant(int32_t{20}), "twenty"}});
    a.SetDefaultValue(Variant(int32_t{10}));
  });

  // The kinds, nested three levels (a panel in a sheet page in a split) with sub-attributes and
  // hostile texts in every kind entry, and a list of each kind.
  {
    TObject* context = session._js_context;
    // The returned reference keeps the list alive after the local one is gone.
    const auto list = [&](const std::vector<TRef<TUIAttribute>>& items) {
      TRef<TUIAttributes> made = MakeRef<TUIAttributes>(context);
      for (const TRef<TUIAttribute>& item : items) made->Add(TRef<IAttribute>(item.get()));
      return TRef<IAttributes>(made.get());
    };
    TRef<TUIAttributeButton> button = MakeRef<TUIAttributeButton>(context);
    button->SetLabel(hostile);
    button->SetIcon(hostile);
    button->SetShortcut(hostile);
    TRef<TUIAttributeSpace> space = MakeRef<TUIAttributeSpace>(context);
    space->SetLabel("gap");
    std::vector<TRef<TUIAttribute>> images;
    // Runs one number past Icon, so the last image carries a kind above it. Odd kinds are made
    // transparent, even ones not.
    for (int kind = EUIImageKind::Binary; kind <= EUIImageKind::Icon + 1; ++kind) {
      TRef<TUIAttributeImage> image = MakeRef<TUIAttributeImage>(context, Variant(hostile));
      image->SetImageKind(kind);
      image->SetTransparent(kind % 2 == 1);
      // The vector's own reference keeps the image when the loop's reference ends.
      images.emplace_back(image.get());
    }
    TRef<TUIAttributePanel> panel = MakeRef<TUIAttributePanel>(context, "Main");
    panel->SetBorder(false);
    panel->SetBorderColor(hostile);
    panel->SetHeaderBackground(hostile);
    panel->GetFont()->SetSize(12);
    panel->GetMargins()->SetLeft(Variant(int32_t{2}));
    // The same children serve twice: inside the panel here and as a bare list in "kinds-list"
    // below.
    std::vector<TRef<TUIAttribute>> children{TRef<TUIAttribute>(button.get()), TRef<TUIAttribute>(space.get())};
    children.insert(children.end(), images.begin(), images.end());
    panel->SetAttributes(list(children));
    TRef<TUIAttribute> sub = MakeRef<TUIAttribute>(context);
    sub->SetName("sub");
    panel->SetSubAttributes(list({sub}));
    TRef<TUIAttributeSheet> sheet = MakeRef<TUIAttributeSheet>(context);
    sheet->SetActivePage(1);
    sheet->SetBorderColor(hostile);
    TRef<TUIAttribute> page = MakeRef<TUIAttribute>(context);
    page->SetName("page");
    sheet->SetAttributes(list({page, TRef<TUIAttribute>(panel.get())}));
    TRef<TUIAttributeHorizontalSplit> split = MakeRef<TUIAttributeHorizontalSplit>(context);
    split->SetAttributes(list({TRef<TUIAttribute>(sheet.get()), TRef<TUIAttribute>(MakeRef<TUIAttributeSpace>(context).get())}));
    Seed("UI.AttributeReader", "kinds-nested", split->JavascriptCode());
    // The helper returns the plain IAttributes interface, so JavascriptCode() is reached by a
    // cast. On a reference a failed cast throws std::bad_cast, which main reports. The temporary
    // list lives until the statement ends.
    Seed("UI.AttributeReader", "kinds-list", dynamic_cast<IUIAttributes&>(*list(children)).JavascriptCode());
  }
  // A value that is an object: as an image it has no text, so its written text names no image.
  Seed("UI.AttributeReader", "object-value", "{ name: 'n', type: AttributeValueType.Object, value: { v: 1 } }");
  Seed("UI.AttributeReader", "kinds-literals",
       "[ { kind: AttributeKind.Sheet, pages: [ { name: 'p' }, ^0 ], activePageIndex: ^0 }, "
       "{ kind: 4, icon: 'i' }, { kind: ImageKind.Url, imageKind: 9, image: 'x' }, new AttributeImage( { imageKind: "
       "ImageKind.Icon } ), new AttributeHorizontalSplit( [ { name: 'l' } ], [ { name: 'r' } ] ), "
       "new Attributes( [ { kind: 1, caption: 'c', attributes: [ { kind: 2.9 } ], subattributes: [ { name: 's' } ] } ] ) ]");

  // The target's own form: what no writer writes.
  Seed("UI.AttributeReader", "getters-while-read",
       "{ get name: 'n', get label: () => { throw new Error('thrown by a function of the input'); }, value: 12 }");
  Seed("UI.AttributeReader", "holds-itself", "{ name: 'loop', values: [ ^1 ], subattributes: ^0, options: { up: ^1 } }");
  // Puts unusual values where plain ones belong: a kind of -1 or the text '1', a Boolean label,
  // NaN, and 1e308 under the integer type, far beyond 64 bits.
  Seed("UI.AttributeReader", "kinds-and-types",
       "[ { kind: 7, name: 'k' }, { kind: -1 }, { kind: '1', label: true }, { type: 0, value: NaN }, "
       "{ type: AttributeValueType.Integer, value: 1e308, margins: 8 }, { label: 'False', margins: '8px' }, "
       "{ options: {}, font: { size: 12 }, doubleClick: @0, dblClick: @1 }, { value: @9, getValue: @10 } ]");
  // Seventy levels, each opening an object and an array and closing neither, so the text ends with
  // 140 brackets open. The first level reads { name: 'd0', values: [ and the last is named d69.
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "{ name: 'd" + std::to_string(i) + "', values: [ ";
  Seed("UI.AttributeReader", "nested-deep", deep);
  Seed("UI.AttributeReader", "constructors",
       "new Attribute( { name: `x`, values: [ new AttributeValue( 1, 'a', '' ), { value: null, label: \"\\u2028\" } ] } )");
}

}  // namespace

// Exit codes: 0 when the seeds are written, 1 after an exception, 2 for a wrong number of
// arguments.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz.seeds.script <folder>\n");
    return 2;
  }
  gRoot = fs::absolute(argv[1]);  // before the working folder moves
  try {
    // Declared inside the try block, so the context and the engine are gone before the handler
    // prints. The local script references of AttributeReaderSeeds are released on its return,
    // ahead of that. A refused login aborts in the constructor and does not reach the handler.
    fuzz::TScriptSession script("fuzz-seeds-script");
    AttributeReaderSeeds(script);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz.seeds.script: %s\n", e.what());
    return 1;
  }
  return 0;
}
