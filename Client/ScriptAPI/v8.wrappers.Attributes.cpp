// v8.wrappers.Attributes.cpp - the member rows of the script attribute classes, one registration
// per row: the constructors with what their readers take, the plain and function-valued
// properties, the list setters, the event members that store a handler or fire it, the commands,
// the members of the attribute kinds, the look-ups of "Attributes" by name or index, and the
// design-property lists of a form designer.
#include <string>

#include "Client.Attributes.h"
#include "Client.DataClass.h"
#include "Client.Font.h"
#include "Client.Margins.h"
#include "Client.Session.h"
#include "Common.Exception.h"
#include "Common.JS.h"
#include "Common.Rtl.Format.h"
#include "Common.Utils.Variants.h"
#include "v8.Binding.h"
#include "v8.Errors.h"
#include "v8.wrappers.classes.h"
#include "v8.wrappers.table.h"

namespace kestrova {

namespace {

using T = TClassTemplate<void>;
using A = TUIAttribute;

// No handler becomes an empty Variant, which a script reads as undefined, so the null pointer
// never reaches ObjectToVariant.
Variant HandlerValue(Tv8Callable* function) { return function ? TTypeHelper::ObjectToVariant(function) : Variant(); }

// ---- firing

using TGetHandler = Tv8Callable* (A::*)();
using TSetHandler = void (A::*)(Tv8Callable*);

//! A function stores the handler and gives the one before; anything else fires the stored one
//! (when there is one) with an event of the kind, held by one extra reference until the call
//! reported its outcome. Neither the result nor a failure of the handler reaches the caller.
template <class E>
Variant StoreOrFire(Tv8Context* context, A* attribute, const Variant& argument, TGetHandler get, TSetHandler set,
                    bool withButton) {
  // The function test comes first: passing a function only stores it and never fires the handler
  // already there. Scripts therefore have one member for both uses, click(f) to store and click()
  // to fire.
  if (auto* function = TTypeHelper::VariantAsObject<Tv8Callable>(argument)) {
    // Read before the setter runs, because afterwards the attribute answers with the new handler.
    const Variant before = HandlerValue((attribute->*get)());
    (attribute->*set)(function);
    return before;
  }
  // From here on the argument is not a function, so the stored handler is to be fired.
  Tv8Callable* handler = (attribute->*get)();
  // Leaving here means no event object is made for an attribute nobody listens to.
  if (!handler) return Variant();
  // The reference keeps the attribute alive while the event is filled and the handler is called,
  // even if the handler drops the script's last hold on it.
  const TRef<IBaseInterface> target(static_cast<IUIAttribute*>(attribute));
  const TRef<E> made = context->NewEvent<E>();
  // The callbacks below capture this raw pointer, because the reference in made is gone once this
  // function returns and the outcome may be reported later than that.
  E* event = made.get();
  // This is the extra reference that the raw pointer lives on. Whoever adds a way out after this
  // line must release it there, or the event leaks.
  event->__AddRef();
  try {
    event->Target(target);
    // The compile-time test keeps the Button call out of the mouse-event instantiations, and
    // withButton decides at run time. For buttonClick("clear") the event carries the text "clear"
    // as its button.
    if constexpr (std::is_base_of_v<Tv8JsAttributeButtonClickEvent, E>)
      if (withButton) event->Button(V2Str(argument));
    // A failing handler does not reach the caller, but it is not lost: it goes to the session's reports.
    TSession* session = dynamic_cast<TSession*>(handler->js_session());
    // The handler gets the event and one of two callbacks reports how it went. The success
    // callback ignores the handler's result and just gives back the extra reference.
    A::CallClick(
        handler, target, event, [event](const Variant&) { event->__Release(); },
        [event, session](TErrorData& record) {
          // Released before the session test, so that the early return below does not keep the
          // event alive.
          event->__Release();
          // The cast above gives null when the handler's session is not a TSession; the error then
          // has no place to go and ends here.
          if (!session) return;
          record._kind = 2;
          session->Error(record);
        });
  } catch (...) {
    // Reached when filling the event or starting the call throws. The extra reference is dropped
    // and the exception goes on to the script that fired the event.
    event->__Release();
    throw;
  }
  // Firing gives undefined, whatever the handler returned, so a script cannot use click() to get
  // at the handler's result.
  return Variant();
}

//! keyDown and change: the handler before, and the given function (none clears) stored.
Variant Exchange(A* attribute, const Variant& argument, TGetHandler get, TSetHandler set) {
  // Taken before the store for the same reason as in StoreOrFire. Unlike there, an argument that
  // is no function turns into a null pointer and is stored: change(undefined) returns the current
  // handler and leaves none.
  const Variant before = HandlerValue((attribute->*get)());
  (attribute->*set)(TTypeHelper::VariantAsObject<Tv8Callable>(argument));
  return before;
}

// ---- design properties

const char* const kEnd = "\r\n";

//! A row: key, value type, what it reads, and the default and choices when given.
std::string Row(const std::string& key, const char* type, const std::string& read, const std::string& rest = {}) {
  // Builds one line of script source. Row("hint", "String", "obj.hint") gives new
  // DesignProperty("hint", DesignPropertyValueType.String, obj.hint). The parts go in as they
  // stand, with no quoting or escaping, so read and rest must already be valid script expressions.
  return "  new DesignProperty(\"" + key + "\", DesignPropertyValueType." + type + ", " + read +
         (rest.empty() ? std::string() : ", " + rest) + ")";
}

// The choice lists are script source too: each entry pairs the value to assign with the text to
// show. They follow the default in Row's rest argument, so callers write the default, a comma and
// then the list.
const char* const kYesNo = "[new DesignPropertyValue(true, \"Yes\"), new DesignPropertyValue(false, \"No\")]";
// Same two values as kYesNo under other captions, for members where true means that something is
// shown.
const char* const kVisibleCollapsed =
    "[new DesignPropertyValue(true, \"Visible\"), new DesignPropertyValue(false, \"Collapsed\")]";
// The leading undefined choice lets a designer put a member back to unset, which differs from
// choosing No. It suits members that are bound as Variant, where undefined can reach the setter.
const char* const kUnsetYesNo =
    "[new DesignPropertyValue(undefined, \"   \"), new DesignPropertyValue(true, \"Yes\"), new "
    "DesignPropertyValue(false, \"No\")]";
// The three-way form of kVisibleCollapsed, used for the grid lines, whose binding passes a Variant
// through and so can take undefined.
const char* const kUnsetVisibleCollapsed =
    "[new DesignPropertyValue(undefined, \"   \"), new DesignPropertyValue(true, \"Visible\"), new "
    "DesignPropertyValue(false, \"Collapsed\")]";
// The colour choices are the designer environment's; without them the row offers none.
const char* const kColors = "(typeof __colors === \"undefined\" ? undefined : __colors)";

// Joins rows with a comma and a line break between them and nothing after the last. A row may
// itself be several joined rows, which is how CommonRows is nested in other lists. An empty string
// after the first row would leave a bare comma in the array, so pass no empty rows.
std::string Lines(std::initializer_list<std::string> rows) {
  // Still empty at the first row, which is how the loop knows to leave out the separator there.
  std::string text;
  for (const std::string& row : rows) text += (text.empty() ? "" : std::string(",") + kEnd) + row;
  return text;
}

// For a member with no default and no choices to offer. The key serves as both the row's name and
// the property read, so it must be the script name of a member: Plain("width") reads obj.width.
std::string Plain(const std::string& key, const char* type = "String") { return Row(key, type, "obj." + key); }

// The rows shared by the attribute, panel, sheet and space lists. The result has no comma at
// either end, so it can stand at any place inside Lines.
std::string CommonRows(A* attribute) {
  // Every row reads its member through obj, the parameter of the arrow function that ListText
  // wraps around the rows.
  std::string text = Lines({Plain("hint"), Row("visible", "Boolean", "obj.visible", std::string("true, ") + kVisibleCollapsed),
                            Row("enabled", "Boolean", "obj.enabled", std::string("true, ") + kYesNo),
                            Row("readOnly", "Boolean", "obj.readOnly", std::string("true, ") + kYesNo),
                            Row("expanded", "Boolean", "obj.expanded",
                                "false, [new DesignPropertyValue(true, \"Expanded\"), new DesignPropertyValue(false, "
                                "\"Collapsed\")]"),
                            Row("background", "String", "obj.background", std::string("\"Transparent\", ") + kColors),
                            Row("foreground", "String", "obj.foreground", std::string("\"WindowText\", ") + kColors),
                            Plain("width"), Plain("height")});
  // The two format rows are offered for kind 0 alone. They come from a separate Lines call, so the
  // separator in front of them has to be added by hand.
  if (attribute->GetKind() == 0) text += std::string(",") + kEnd + Lines({Plain("formatDisplay"), Plain("formatEdit")});
  // Margins and font close the list for every kind, which is why they are joined after the
  // optional format rows and not in the first block.
  return text + "," + kEnd + Lines({Plain("margins", "Object"), Plain("font", "Object")});
}

// Turns rows into the source of an arrow function that returns an array. With no rows it would
// still be valid, giving an empty array.
std::string ListText(const std::string& rows) { return std::string("(obj)=>[") + kEnd + rows + kEnd + "]"; }

// Builds the list for a plain attribute. The text depends on the attribute only through
// CommonRows, which looks at its kind; the values themselves are read later, when the script runs.
std::string AttributeDesign(A* attribute) {
  // Shorthand for a three-way flag. unset("status", "false") gives a Boolean row reading
  // obj.status with default false and the choices blank, Yes and No.
  const auto unset = [](const std::string& key, const char* def) {
    return Row(key, "Boolean", "obj." + key, std::string(def) + ", " + kUnsetYesNo);
  };
  // The nested CommonRows text counts as one row here, although it holds several lines, because
  // Lines only puts separators between its arguments.
  return ListText(Lines({Plain("name"), Plain("label"), Plain("labelWidth"), unset("labelStyled", "false"),
                         Plain("labelSuffix"),
                         // Named after the member it shows, so that a designer's edit reaches it.
                         Plain("labelRequiredText"), Plain("labelOptionalText"),
                         unset("status", "false"), Plain("undefinedText"), unset("buttonsAlwaysVisible", "false"),
                         unset("changeOnTyping", "false"), unset("editorUnderlined", "true"), CommonRows(attribute)}));
}

// Shared by the panel and the sheet, as BindGridLines is on the binding side; keep the two in step
// when the member changes.
std::string GridLinesRow() {
  return Row("gridLines", "Boolean", "obj.gridLines", std::string("true, ") + kUnsetVisibleCollapsed);
}

// The label row is called caption, matching the name under which AttributePanelRow binds the
// label.
std::string PanelDesign(A* attribute) {
  // The common rows stand in the middle here, so that the panel's own header and border rows
  // follow them in the designer.
  return ListText(Lines({Plain("name"), Plain("caption"), CommonRows(attribute),
                         Row("header", "Boolean", "obj.header", std::string("true, ") + kVisibleCollapsed),
                         Row("headerBackground", "String", "obj.headerBackground", std::string("\"BtnFace\", ") + kColors),
                         Row("border", "Boolean", "obj.border", std::string("true, ") + kVisibleCollapsed),
                         Row("borderColor", "String", "obj.borderColor", std::string("\"BtnShadow\", ") + kColors),
                         GridLinesRow()}));
}

// A sheet has no caption row; its own additions are the active page, shown by index, and the grid
// lines.
std::string SheetDesign(A* attribute) {
  return ListText(Lines({Plain("name"), CommonRows(attribute), Plain("activePageIndex", "Integer"), GridLinesRow()}));
}

// The label row is called text here, the name AttributeSpaceRow gives to the label.
std::string SpaceDesign(A* attribute) { return ListText(Lines({Plain("name"), Plain("text"), CommonRows(attribute)})); }

// The parameter is unnamed since the rows are the same for every button; it stays in the signature
// to fit TDesignText.
std::string ButtonDesign(A*) {
  // Spelled out instead of taking CommonRows, because a button offers fewer members: no readOnly,
  // expanded, colour or format rows.
  return ListText(Lines({Plain("name"), Plain("caption"), Plain("hint"), Plain("icon"), Plain("shortcut"),
                         Row("visible", "Boolean", "obj.visible", std::string("true, ") + kVisibleCollapsed),
                         Row("enabled", "Boolean", "obj.enabled", std::string("true, ") + kYesNo), Plain("width"),
                         Plain("height"), Plain("margins", "Object"), Plain("font", "Object")}));
}

// Like ButtonDesign, a fixed list that does not look at the attribute.
std::string ImageDesign(A*) {
  // Collects the choices for the image kind, with the same rule as in Lines: still empty means no
  // separator yet.
  std::string kinds;
  // Each name yields a choice such as new DesignPropertyValue(ImageKind.Url, "Url", undefined,
  // "ImageKind.Url"). The undefined fills the icon's place, so that the last text lands in the
  // identifier, the fourth argument of that constructor.
  for (const char* kind : {"Binary", "Base64", "File", "Url", "Icon"})
    kinds += std::string(kinds.empty() ? "" : ", ") + "new DesignPropertyValue(ImageKind." + kind + ", \"" + kind +
             "\", undefined, \"ImageKind." + kind + "\")";
  // Two-way flags without a choice list; the row gives just the default false.
  const auto flag = [](const char* key) { return Row(key, "Boolean", std::string("obj.") + key, "false"); };
  // The default is written as ImageKind.Icon, a script expression, so the ImageKind names must
  // exist in the context where the list is evaluated.
  return ListText(Lines({Plain("name"), Row("kind", "Integer", "obj.imageKind", "ImageKind.Icon, [" + kinds + "]"),
                         Plain("image"), flag("proportional"), flag("stretch"), flag("transparent"), Plain("hint"),
                         Row("visible", "Boolean", "obj.visible", std::string("true, ") + kVisibleCollapsed),
                         Plain("width"), Plain("height"), Plain("margins", "Object")}));
}

using TDesignText = std::string (*)(A*);

//! The list of the text (the empty list outside developer mode), evaluated again on each call.
Variant DesignList(Tv8Context* context, A* attribute, TDesignText text, const char* scriptName) {
  const std::string source = ScriptSession(context).IsDeveloperMode() ? text(attribute) : std::string("(obj)=>[]");
  // Building and evaluating the source afresh means that a change of the attribute's kind shows in
  // the next list. The script name goes to the evaluation next to the source.
  const TRef<Tv8Function> list = context->Eval<TRef<Tv8Function>>(scriptName, source);
  // The attribute goes in as obj, the name that all row texts read from, and the resulting array
  // is handed back unchanged.
  return list->Call<Variant, Variant>(nullptr, TTypeHelper::ObjectToVariant(attribute));
}

// Registers __designProperties for a class. K must convert to TUIAttribute, because DesignList and
// the text functions take the base pointer.
template <class K>
void BindDesign(TClassTemplate<K>* t, const TScriptMemberRow& r, TDesignText text, const char* scriptName) {
  // The function pointer and the script name are captured by value, since the call comes long
  // after this registration. The name is kept as a bare pointer, so pass a string literal or other
  // text that lives as long as the binding.
  t->template Function<Variant>(
      r.Name, [text, scriptName](Tv8Context* c, K* s) { return DesignList(c, s, text, scriptName); }, r.Declaration,
      r.Async);
}

// ---- labels, lists

//! A label that doubles as the show-label switch, under the kind's own name: a text shows it,
//! anything else hides it, and a hidden label reads undefined.
template <class K>
void BindLabel(TClassTemplate<K>* t, const TScriptMemberRow& r) {
  // The member name comes from the row, so one pair of accessors serves label, caption and text.
  // The value stays a Variant because the setter has to tell a text from anything else.
  t->template Property<Variant>(
      r.Name, [](Tv8Context*, K* s) { return s->GetScriptLabel(); },
      [](Tv8Context*, K* s, const Variant& v) { s->SetScriptLabel(v); }, r.Declaration);
}

//! The grid-lines switch of a panel or a sheet.
template <class K>
void BindGridLines(TClassTemplate<K>* t, const TScriptMemberRow& r) {
  // A Variant and not a bool, so that undefined, the blank choice of the designer's row, gets
  // through to the setter.
  t->template Property<Variant>(
      r.Name, [](Tv8Context*, K* s) { return s->GetGridLines(); },
      [](Tv8Context*, K* s, const Variant& v) { s->SetGridLines(v); }, r.Declaration);
}

// The interface is turned back into its script object. A null list, or one whose object is no
// Tv8Object, reads as undefined.
Variant ListValue(const TRef<IAttributes>& list) {
  auto* object = list ? dynamic_cast<Tv8Object*>(list->_obj()) : nullptr;
  return object ? TTypeHelper::ObjectToVariant(object) : Variant();
}

// For index 7 the message reads "Attribute index 7 is out of bounds."
std::string OutOfBounds(int32_t index) { return Format("Attribute index %d is out of bounds.", {Variant(index)}); }

const char* const kUnsupported = "Unsupported parameter. Attribute can be accessed by index or name.";

//! What names an item: a text is a name (digits too), a number an index inside the list.
struct TItemKey {
  // Says which of the two other fields counts: Name when true, Index when false. The unused one
  // keeps its empty or zero value and must not be read as a key.
  bool ByName = false;
  std::string Name;
  int32_t Index = 0;
};

// Checks a script key once for delete, get and value, so that these three agree on what a key is.
// An index it returns lies inside the list at that moment; a name is not looked up here.
TItemKey KeyOf(TUIAttributes* list, const Variant& key) {
  // Tested before the number check, so "2" looks for an item named 2 and not for the third item.
  if (key.IsString()) return {true, V2Str(key), 0};
  // Booleans are refused explicitly, so that true cannot slip through as index 1. Undefined, null
  // and objects fail the number test and get the same message.
  if (VarIsBool(key) || !(key.IsOrdinal() || key.IsFloat())) throw Tv8Exception(v8ErrorRange, kUnsupported);
  const int32_t index = V2Int(key, 0);
  // In a list of three, 0 to 2 pass, while -1 and 3 raise a range error. The test uses the
  // converted integer, the same value that is returned.
  if (index < 0 || index >= list->Count()) throw Tv8Exception(v8ErrorRange, OutOfBounds(index));
  return {false, std::string(), index};
}

// A null item, or one with no attribute object behind it, reads as undefined instead of raising an
// error.
Variant AttributeValue(const TRef<IAttribute>& item) {
  TUIAttribute* object = item ? TUIAttribute::UIObjectOf(item) : nullptr;
  return object ? TTypeHelper::ObjectToVariant(object) : Variant();
}

// ---- constructors

// A constructor gives a new object or one that scripts see already: an object a reader made is
// copied into one the script object holds.
template <class C>
C* Constructed(Tv8Context* c, const TRef<C>& read) {
  // An object with a script instance is returned as it is, so the script keeps its identity:
  // passing an existing value object to the constructor gives that same object back.
  if (read->js_instance()) return read.get();
  // The copy is made with the context, and the object the reader built is let go when the
  // reference in the caller ends.
  C* made = ::kestrova::New<C>(c);
  made->Assign(TRef<IUIAttributeValue>(read.get()));
  return made;
}

// The value object behind a list's item, none for none.
TUIAttributeValue* ValueObject(const TRef<IUIAttributeValue>& value) {
  // The cast also gives null when the item is some other implementation of the interface, so
  // callers must be ready for null on a non-null item.
  return value ? dynamic_cast<TUIAttributeValue*>(value->_obj()) : nullptr;
}

// The function a script assigns to a function property: none for undefined and null; anything
// else that is no function is refused and the function kept stays.
Tv8Callable* AssignedFunction(const Variant& value, const char* member) {
  // Undefined and null are sorted out before the cast, because after it they could not be told
  // from a wrong type, which has to raise the error below.
  if (!VarHasValue(value)) return nullptr;
  auto* function = TTypeHelper::VariantAsObject<Tv8Callable>(value);
  if (!function) throw Tv8Exception(v8ErrorRefused, std::string("Attribute.") + member + " must be a function.");
  return function;
}

// An attribute list a script value wraps or a script array reads as; nil for anything else.
TRef<IAttributes> AssignedList(Tv8Context* context, const Variant& value) {
  // Filled by the reader through its last argument. For a script array this may be the only hold
  // on the list built from it, so the result takes its own reference before this one ends.
  TRef<TUIAttributes> list;
  if (!TUIAttributes::IsAttributesObject(&ScriptSession(context), value, list)) return nullptr;
  return TRef<IAttributes>(list.get());
}

// The object a member gives; while its script class is not built, reading the member says so
// instead of failing inside the engine.
Variant ScriptVisible(Tv8Context* c, Tv8Object* object, const char* member, const char* cls) {
  // A member without an object reads undefined, and the check for a script class does not apply.
  if (!object) return Variant();
  // An object that already has a script instance passes at once. Otherwise its class template must
  // be found; if not, reading font says "The script class Font is not built yet, so Attribute.font
  // cannot be read."
  if (!object->js_instance() && !c->_engine->FindClassTemplate(c, object))
    throw Exception(std::string("The script class ") + cls + " is not built yet, so Attribute." + member +
                    " cannot be read.");
  return TTypeHelper::ObjectToVariant(object);
}

// The kind the reader reads of the literal; nil when the reader does not take it.
template <class K>
TRef<K> ReadKind(Tv8Context* context, const Variant& dict) {
  // Nil is an ordinary answer here, not an error: each constructor decides for itself whether to
  // make a default object or refuse the arguments.
  TRef<K> read;
  if (!TUIAttribute::IsAttributeObject<K>(&ScriptSession(context), dict, read)) return nullptr;
  return read;
}

// The object itself becomes the new script object's (what the literal gave stays held, not copied).
template <class K>
K* HandOverKind(TRef<K>&& made) {
  // The downcast holds because the reference passed in was a K and the same object comes back.
  // After the call the caller's reference must not be used again, as it has been moved from.
  return static_cast<K*>(TUIAttribute::HandOver(TRef<TUIAttribute>(std::move(made))));
}

// A container's constructor: the dictionary read as the kind (else a new one, which takes the
// first argument as its children when it reads as a list and children apply), then the second
// argument as its children when it reads as a list.
template <class K>
K* NewContainer(Tv8Context* context, const Variant& first, const Variant& second, bool firstMayBeChildren) {
  // The dictionary reading is tried first. When it succeeds, the first argument is used up and is
  // not looked at again as a list of children.
  TRef<K> made = ReadKind<K>(context, first);
  if (!made) {
    // Arguments that cannot be read do not fail: the script gets an empty container of the kind.
    made = MakeRef<K>(context);
    if (firstMayBeChildren)
      if (const TRef<IAttributes> list = AssignedList(context, first)) made->SetAttributes(list);
  }
  // Comes last, so the second argument wins over children taken from the first: new
  // AttributeHorizontalSplit([a], [b]) ends with b. When it does not read as a list, the children
  // set before stay.
  if (const TRef<IAttributes> list = AssignedList(context, second)) made->SetAttributes(list);
  return HandOverKind(std::move(made));
}

// The item at an index as its script object; undefined outside the list.
Variant AttributeAt(TUIAttributes* list, int32_t index) {
  // Checked here so that the list's own Get is called with valid indices only. This is the quiet
  // counterpart of KeyOf, which raises an error for the same index.
  if (index < 0 || index >= list->Count()) return Variant();
  TUIAttribute* item = TUIAttribute::UIObjectOf(list->Get(index));
  return item ? TTypeHelper::ObjectToVariant(item) : Variant();
}

using R = TScriptMemberRow;
using K = TScriptMemberKind;

// Ends each row function. Coming here means the member table lists something that no branch
// handles, and failing the registration shows that at once, where a silently missing member would
// surface later in some script.
[[noreturn]] void NoRow(const R& r) {
  // The message carries class, name and declaration, for example "Attribute has no member row foo
  // (...)", which is enough to find the row.
  throw EAssertionFailed(std::string(r.Class) + " has no member row " + r.Name + " (" + r.Declaration + ")");
}

// ---- one member row per class

void AttributeValueRow(T* t, const R& r) {
  using V = TUIAttributeValue;
  // The table passes untyped templates; As gives the typed view, so that the lambdas below receive
  // a V pointer. The other row functions start the same way.
  auto* c = As<V>(t);
  const std::string_view name = r.Name;
  // Every branch registers one member and leaves. The trailing void() drops what the registration
  // returns, so that the expression fits a function returning void.
  if (r.Kind == K::Constructor)
    return c->New<Variant, std::string, std::string>(
               [](Tv8Context* context, const std::string&, void*, const Variant& valueOrDict, const std::string& label,
                  const std::string& icon) -> V* {
                 TRef<V> read;
                 // A dictionary is looked for only when neither label nor icon is given. With new
                 // AttributeValue(x, "One") the first argument is the value itself, even when x is
                 // an object the reader would accept.
                 if (label.empty() && icon.empty() &&
                     V::IsAttributeValueObject(&ScriptSession(context), valueOrDict, read))
                   return Constructed<V>(context, read);
                 // The first argument is taken as the plain value here, including the case of a
                 // lone argument that the reader turned down.
                 return ::kestrova::New<V>(context, valueOrDict, label, icon);
               },
               r.Declaration),
           void();
  // Unlike the attribute's own label, this is a plain text with no show or hide meaning, so
  // BindLabel is not used.
  if (name == "label")
    return c->Property<std::string>(
               r.Name, [](Tv8Context*, V* s) { return s->GetLabel(); },
               [](Tv8Context*, V* s, const std::string& v) { s->SetLabel(v); }, r.Declaration),
           void();
  if (name == "value")
    return c->Property<Variant>(
               r.Name, [](Tv8Context*, V* s) { return s->GetValue(); },
               [](Tv8Context*, V* s, const Variant& v) { s->SetValue(v); }, r.Declaration),
           void();
  if (name == "icon")
    return c->Property<std::string>(
               r.Name, [](Tv8Context*, V* s) { return s->GetIcon(); },
               [](Tv8Context*, V* s, const std::string& v) { s->SetIcon(v); }, r.Declaration),
           void();
  NoRow(r);
}

void DesignPropertyValueRow(T* t, const R& r) {
  using D = TUIDesignPropertyValue;
  auto* c = As<D>(t);
  const std::string_view name = r.Name;
  if (r.Kind == K::Constructor)
    return c->New<Variant, std::string, std::string, std::string>(
               [](Tv8Context* context, const std::string&, void*, const Variant& valueOrDict, const std::string& label,
                  const std::string& icon, const std::string& identifier) -> D* {
                 TRef<D> read;
                 // Tried whatever the other arguments are, unlike in AttributeValue: once the
                 // first argument reads as a design value, label, icon and identifier given beside
                 // it are ignored.
                 if (D::IsDesignPropertyValueObject(&ScriptSession(context), valueOrDict, read)) {
                   // Same rule as in Constructed: a value scripts already know keeps its identity,
                   // a freshly read one is copied into a new object.
                   if (read->js_instance()) return read.get();
                   D* made = ::kestrova::New<D>(context);
                   made->Assign(TRef<IUIAttributeValue>(read.get()));
                   return made;
                 }
                 return ::kestrova::New<D>(context, valueOrDict, label, icon, identifier);
               },
               r.Declaration),
           void();
  // The script expression that stands for the value. The image kinds in ImageDesign set it, for
  // instance to "ImageKind.File".
  if (name == "identifier")
    return c->Property<std::string>(
               r.Name, [](Tv8Context*, D* s) { return s->GetJSIdentifier(); },
               [](Tv8Context*, D* s, const std::string& v) { s->SetJSIdentifier(v); }, r.Declaration),
           void();
  NoRow(r);
}

void AttributeValuesRow(T* t, const R& r) {
  using L = TUIAttributeValues;
  using V = TUIAttributeValue;
  auto* c = As<L>(t);
  const std::string_view name = r.Name;
  switch (r.Kind) {
    case K::Constructor:
      return c->New<Variant>(
                 [](Tv8Context* context, const std::string&, void*, const Variant& values) -> L* {
                   TRef<L> read;
                   // Anything that does not read as a list, a missing argument included, gives an
                   // empty list and no error.
                   if (!L::IsAttributeValuesObject(&ScriptSession(context), values, read))
                     return ::kestrova::New<L>(context);
                   // A list that scripts already hold is returned itself, not copied, so both
                   // names then refer to one list.
                   if (read->js_instance()) return read.get();
                   // The items are the reader's own: the new list holds them as they are.
                   L* made = ::kestrova::New<L>(context);
                   // The loop keeps the order, and the items are shared between the two lists, not
                   // cloned.
                   for (int32_t i = 0; i < read->Count(); ++i) made->Add(read->Get(i));
                   return made;
                 },
                 r.Declaration),
             void();
    // The nullptr in the setter's place means that items cannot be replaced by index; append and
    // delete are the ways to change the list.
    case K::IndexedProperty:
      // Past the end reads undefined, as with a script array, and a delete there does nothing (a
      // negative index is a named property that never reaches the handler).
      return c->IndexedProperty<V*>(
                 [](Tv8Context*, L* s, int32_t index) -> V* {
                   return index < 0 || index >= s->Count() ? nullptr : ValueObject(s->Get(index));
                 },
                 nullptr, [](Tv8Context*, L* s) { return s->Count(); },
                 [](Tv8Context*, L* s, int32_t index) {
                   if (index >= 0 && index < s->Count()) s->Delete(index);
                 },
                 r.Declaration),
             void();
    // Such a row carries only a declaration and binds no code.
    case K::TypeDefine: return c->TypeDefine(r.Declaration), void();
    default: break;
  }
  // A null value is refused before it is wrapped in a reference, so the list never receives an
  // empty item from here.
  if (name == "append")
    return c->Function<V*, V*>(
               r.Name,
               [](Tv8Context*, L* s, V* const& value) -> V* {
                 if (!value) throw Tv8Exception(v8ErrorRefused, "append needs an AttributeValue");
                 // The result is built from what Add returns, not from the argument, so the script
                 // sees the item as the list gave it back.
                 return ValueObject(s->Add(TRef<IUIAttributeValue>(value)));
               },
               r.Declaration, r.Async),
           void();
  // Hands the script's value to the list as it is, with no range check here; the checked removal
  // by position is the one in the indexed property.
  if (name == "delete")
    return c->Function<void, Variant>(
               r.Name, [](Tv8Context*, L* s, const Variant& value) { s->Delete(value); }, r.Declaration, r.Async),
           void();
  // When nothing is found, ValueObject turns the null reference into a null object, so no separate
  // test is needed.
  if (name == "get")
    return c->Function<V*, Variant>(
               r.Name, [](Tv8Context*, L* s, const Variant& value) { return ValueObject(s->Find(value)); },
               r.Declaration, r.Async),
           void();
  if (name == "clear")
    return c->Function<void>(r.Name, [](Tv8Context*, L* s) { s->Clear(); }, r.Declaration, r.Async), void();
  NoRow(r);
}

void AttributeCommandRow(T* t, const R& r) {
  using M = TUIAttributeCommand;
  auto* c = As<M>(t);
  const std::string_view name = r.Name;
  if (r.Kind == K::Constructor)
    return c->New<Variant, std::string, std::string, Variant>(
               [](Tv8Context* context, const std::string&, void*, const Variant& labelOrDict, const std::string& icon,
                  const std::string& shortcut, const Variant& command) -> M* {
                 TSession& session = ScriptSession(context);
                 TRef<M> read;
                 // The first argument decides between two forms: a dictionary describing the whole
                 // command, or a label followed by icon, shortcut and function.
                 Tv8JsObject* dict = TTypeHelper::VariantAsObject<Tv8JsObject>(labelOrDict);
                 // The type is checked as well as the cast, so that only an ordinary object counts
                 // as a dictionary and other script objects take the second form.
                 if (dict && dict->_v8_type == V8_TYPE_OBJECT) {
                   // In this form icon, shortcut and command given as further arguments are not
                   // used.
                   read = M::Create(&session, nullptr, dict);
                 } else {
                   // In the label form the fourth argument must be a function. Without one the
                   // constructor refuses, so no command with nothing to run is created this way.
                   auto* function = TTypeHelper::VariantAsObject<Tv8Callable>(command);
                   if (!function)
                     throw Tv8Exception(v8ErrorRefused,
                                        "Cannot create AttributeCommand with these arguments. Use new "
                                        "AttributeCommand( labelOrDict, icon, command ) instead.");
                   read = M::Create(&session, nullptr, V2Str(labelOrDict), icon, shortcut, function);
                 }
                 // What was read is copied into a new object every time. There is no shortcut for
                 // existing objects as in Constructed, so each new AttributeCommand gives a
                 // distinct one.
                 M* made = ::kestrova::New<M>(context);
                 made->Assign(TRef<IUIAttributeCommand>(read.get()));
                 return made;
               },
               r.Declaration),
           void();
  using TText = std::string (M::*)();
  // The four texts differ just in name and getter, so a table replaces four equal branches. To add
  // another read-only text, add a pair here.
  const struct {
    const char* Name;
    TText Get;
  } texts[] = {{"name", &M::Name}, {"label", &M::Label}, {"icon", &M::Icon}, {"shortcut", &M::Shortcut}};
  for (const auto& text : texts)
    if (name == text.Name) {
      // Copied out because the lambda runs after this function and its local table are gone;
      // capturing a reference to the entry would dangle.
      const TText get = text.Get;
      // The empty braces leave out the setter, so a command's texts are fixed once it is
      // constructed.
      return c->Property<std::string>(r.Name, [get](Tv8Context*, M* s) { return (s->*get)(); }, {}, r.Declaration),
             void();
    }
  // Read-only like the texts. A command without a function reads undefined.
  if (name == "command")
    return c->Property<Variant>(
               r.Name,
               [](Tv8Context*, M* s) { return s->Command() ? TTypeHelper::ObjectToVariant(s->Command()) : Variant(); },
               {}, r.Declaration),
           void();
  NoRow(r);
}

// "Attribute": the plain properties over the getter and setter of their names, then the members
// with their own logic.
void AttributeRow(T* t, const R& r) {
  auto* c = As<A>(t);
  const std::string_view name = r.Name;
  switch (r.Kind) {
    case K::Constructor:
      // The reader sees a data-class field object given as "name" through this layer's class.
      A::SetFieldReader([](const Variant& value, A::TFieldBinding& out) {
        // Returning false tells the reader that the value is no field object, and leaves out
        // untouched.
        auto* field = TTypeHelper::VariantAsObject<TClassFieldJS>(value);
        if (!field) return false;
        // Both the name and the definition are handed over, so that the reader can use more than
        // the field's name.
        out.Name = field->_name;
        out.Definition = field->_field;
        return true;
      });
      return c->New<Variant, Variant>(
                 [](Tv8Context* context, const std::string&, void*, const Variant& dict, const Variant& sub) -> A* {
                   TRef<A> read;
                   // Unlike the list constructors, an argument that cannot be read is an error
                   // here, not an empty object.
                   if (!A::IsAttributeObject<A>(&ScriptSession(context), dict, read))
                     throw Tv8Exception(v8ErrorRefused, "new Attribute(...) cannot be called with these arguments.");
                   // Without a second argument, or with null, the sub-attributes from the
                   // dictionary stay. With one that does not read as a list, AssignedList gives
                   // nil and they are cleared.
                   if (!sub.IsEmpty() && !sub.IsNull()) read->SetSubAttributes(AssignedList(context, sub));
                   // The read attribute itself becomes the new script object's, so that what the
                   // literal gave (its font and margins objects, its lists) stays held, not copied.
                   return A::HandOver(std::move(read));
                 },
                 r.Declaration),
             void();
    case K::TypeDefine: return c->TypeDefine(r.Declaration), void();
    default: break;
  }
  // A plain property over the attribute's getter and setter of the member.
#define KS_PLAIN(text, type, Member)                                                                    \
  if (name == text)                                                                                     \
    return c->Property<type>(                                                                           \
               r.Name, [](Tv8Context*, A* s) -> type { return s->Get##Member(); },                      \
               [](Tv8Context*, A* s, const type& v) { s->Set##Member(v); }, r.Declaration),             \
           void()
  // Each line expands to a name test, a registration and a return. This one binds GetLabelWidth
  // and SetLabelWidth; the middle argument is the type that the script value is converted to.
  KS_PLAIN("labelWidth", Variant, LabelWidth);
  KS_PLAIN("labelAlignment", int32_t, LabelAlignment);
  // The members with a blank choice in AttributeDesign, such as this one, status and
  // editorUnderlined, are typed Variant, so that undefined arrives as undefined. With bool the
  // unset state would be lost.
  KS_PLAIN("labelStyled", Variant, LabelStyled);
  KS_PLAIN("labelSuffix", Variant, LabelSuffix);
  KS_PLAIN("labelRequiredText", Variant, LabelRequiredText);
  KS_PLAIN("labelOptionalText", Variant, LabelOptionalText);
  KS_PLAIN("status", Variant, Status);
  KS_PLAIN("editorUnderlined", Variant, EditorUnderlined);
  KS_PLAIN("undefinedText", Variant, UndefinedText);
  KS_PLAIN("buttonsAlwaysVisible", Variant, ButtonsAlwaysVisible);
  KS_PLAIN("changeOnTyping", Variant, ChangeOnTyping);
  KS_PLAIN("hint", std::string, Hint);
  KS_PLAIN("width", Variant, Width);
  KS_PLAIN("height", Variant, Height);
  // The next four flags have two states only, which matches the two-way choices their rows have in
  // CommonRows.
  KS_PLAIN("readOnly", bool, ReadOnly);
  KS_PLAIN("visible", bool, Visible);
  KS_PLAIN("enabled", bool, Enabled);
  KS_PLAIN("expanded", bool, Expanded);
  KS_PLAIN("background", std::string, Background);
  KS_PLAIN("foreground", std::string, Foreground);
  KS_PLAIN("alignment", int32_t, Alignment);
  KS_PLAIN("formatDisplay", std::string, FormatDisplay);
  KS_PLAIN("formatEdit", std::string, FormatEdit);
  KS_PLAIN("defaultValue", Variant, DefaultValue);
  KS_PLAIN("data", Variant, Data);
  KS_PLAIN("oldValue", Variant, OldValue);
  KS_PLAIN("value", Variant, Value);
#undef KS_PLAIN
  // The functions that compute a property or hear of a value change: a function, or none.
#define KS_FUNCTION(text, Accessor)                                                                     \
  if (name == text)                                                                                     \
    return c->Property<Variant>(                                                                        \
               r.Name, [](Tv8Context*, A* s) { return HandlerValue(s->Get##Accessor()); },             \
               [](Tv8Context*, A* s, const Variant& v) { s->Set##Accessor(AssignedFunction(v, text)); }, \
               r.Declaration),                                                                          \
           void()
  // The quoted name is used twice: to match the row and in the error text, so assigning 5 raises
  // "Attribute.getValue must be a function." Undefined or null removes the function.
  KS_FUNCTION("getValue", ValueGetter);
  KS_FUNCTION("setValue", ValueSetter);
  // Assigning to values below drops this function again, so a script that wants both must set
  // values first.
  KS_FUNCTION("getValues", PossibleValuesGetter);
  // The same holds for this getter and an assignment to subattributes.
  KS_FUNCTION("getSubattributes", SubAttributesGetter);
  KS_FUNCTION("getReadOnly", ReadOnlyGetter);
  KS_FUNCTION("getVisible", VisibleGetter);
  KS_FUNCTION("getEnabled", EnabledGetter);
  KS_FUNCTION("getBackground", BackgroundGetter);
  KS_FUNCTION("getForeground", ForegroundGetter);
#undef KS_FUNCTION
  // Without a setter: an attribute's kind is fixed by the class it was made as.
  if (name == "kind")
    return c->Property<int32_t>(r.Name, [](Tv8Context*, A* s) { return s->GetKind(); }, {}, r.Declaration), void();
  // Accepts a field object of a data class or anything that converts to text. Only the field's
  // name is taken here; its definition plays a part in the constructor's reader alone.
  if (name == "name")
    return c->Property<Variant>(
               r.Name, [](Tv8Context*, A* s) { return Variant(s->GetName()); },
               [](Tv8Context*, A* s, const Variant& v) {
                 // A data-class field names the record field the attribute edits.
                 if (auto* field = TTypeHelper::VariantAsObject<TClassFieldJS>(v)) s->SetName(field->_name);
                 else s->SetName(V2Str(v));
               },
               r.Declaration),
           void();
  if (name == "label") return BindLabel(c, r);
  if (name == "type")
    return c->Property<int32_t>(
               r.Name, [](Tv8Context*, A* s) { return static_cast<int32_t>(s->GetType()); },
               [](Tv8Context*, A* s, const int32_t& v) {
                 // Valid numbers run from 0 to DataTypeCount - 1. The check must come before the
                 // cast, since static_cast would accept any integer and hand on an enum value that
                 // names no type.
                 if (v < 0 || v >= TDataClassField::DataTypeCount)
                   throw Tv8Exception(v8ErrorRange, Format("%d is no AttributeValueType.", {Variant(v)}));
                 s->SetType(static_cast<TDataClassField::DataType>(v));
               },
               r.Declaration),
           void();
  if (name == "margins")
    return c->Property<Variant>(
               r.Name,
               [](Tv8Context* context, A* s) { return ScriptVisible(context, s->GetMargins(), "margins", "Margins"); },
               [](Tv8Context*, A* s, const Variant& v) {
                 // A Margins object is set as the attribute's margins. The other two forms below
                 // keep the existing object and change its sides.
                 if (auto* margins = TTypeHelper::VariantAsObject<TUIMargins>(v)) return s->SetMargins(margins);
                 TUIMargins* own = s->GetMargins();
                 Tv8JsObject* sides = TTypeHelper::VariantAsObject<Tv8JsObject>(v);
                 // Not a plain object, so the value stands for all four sides: margins = 4 sets
                 // left, top, right and bottom to 4.
                 if (!sides || sides->_v8_type != V8_TYPE_OBJECT) {
                   for (auto set :
                        {&TUIMargins::SetLeft, &TUIMargins::SetTop, &TUIMargins::SetRight, &TUIMargins::SetBottom})
                     (own->*set)(v);
                   return;
                 }
                 const struct {
                   const char* Key;
                   void (TUIMargins::*Set)(const Variant&);
                 } keys[] = {{"left", &TUIMargins::SetLeft},
                             {"top", &TUIMargins::SetTop},
                             {"right", &TUIMargins::SetRight},
                             {"bottom", &TUIMargins::SetBottom}};
                 // Sides that are missing, undefined or null are skipped: margins = {left: 8}
                 // changes the left side and keeps the other three.
                 for (const auto& key : keys)
                   if (const Variant side = sides->Get<Variant>(key.Key); VarHasValue(side)) (own->*key.Set)(side);
               },
               r.Declaration),
           void();
  if (name == "values")
    return c->Property<Variant>(
               r.Name,
               [](Tv8Context*, A* s) {
                 // The list is held for the length of the call, so that wrapping its object cannot
                 // race with its release.
                 const TRef<IUIAttributeValues> values = s->GetPossibleValues();
                 return values ? TTypeHelper::ObjectToVariant(values->_obj()) : Variant();
               },
               [](Tv8Context* context, A* s, const Variant& v) {
                 // Either way a values getter set before goes.
                 TRef<IUIAttributeValues> values;
                 // A script array or a list object both count as values here, as they do in the
                 // AttributeValues constructor. The getter is dropped before the new list is set.
                 if (TUIAttributeValues::IsAttributeValuesObject(&ScriptSession(context), v, values)) {
                   s->SetPossibleValuesGetter(nullptr);
                   s->SetPossibleValues(values);
                 } else {
                   // A value that is no list, undefined included, raises no error: it removes the
                   // fixed values and the getter together.
                   s->SetPossibleValues(nullptr);
                   s->SetPossibleValuesGetter(nullptr);
                 }
               },
               r.Declaration),
           void();
  if (name == "attributes")
    return c->Property<Variant>(
               r.Name,
               [](Tv8Context* context, A* s) {
                 // A missing list becomes a null object, which ScriptVisible reads as undefined.
                 const TRef<IAttributes> list = s->GetAttributes();
                 return ScriptVisible(context, list ? dynamic_cast<Tv8Object*>(list->_obj()) : nullptr, "attributes",
                                      "Attributes");
               },
               // Only an "Attributes" object sets the children; anything else, an array too, clears them.
               [](Tv8Context*, A* s, const Variant& v) {
                 s->SetAttributes(TRef<IAttributes>(TTypeHelper::VariantAsObject<TUIAttributes>(v)));
               },
               r.Declaration),
           void();
  // Static, so that the lambdas below can call it without capturing anything. The member name is
  // passed in to make the error text name the property the script actually read.
  static constexpr auto subAttributes = [](Tv8Context* context, A* s, const char* member) {
    const TRef<IAttributes> list = s->GetSubAttributes();
    return ScriptVisible(context, list ? dynamic_cast<Tv8Object*>(list->_obj()) : nullptr, member, "Attributes");
  };
  if (name == "subattributes")
    return c->Property<Variant>(
               r.Name, [](Tv8Context* context, A* s) { return subAttributes(context, s, "subattributes"); },
               // Either way a subattributes getter set before goes.
               [](Tv8Context* context, A* s, const Variant& v) {
                 // Read first, before anything is changed: if reading the value throws, both the
                 // old getter and the old list are still in place.
                 const TRef<IAttributes> list = AssignedList(context, v);
                 s->SetSubAttributesGetter(nullptr);
                 s->SetSubAttributes(list);
               },
               r.Declaration),
           void();
  // A second, read-only name for the sub-attributes; assignments go through subattributes.
  if (name == "children")
    return c->Property<Variant>(
               r.Name, [](Tv8Context* context, A* s) { return subAttributes(context, s, "children"); }, {},
               r.Declaration),
           void();
  if (name == "font")
    return c->Property<Variant>(
               r.Name, [](Tv8Context* context, A* s) { return ScriptVisible(context, s->GetFont(), "font", "Font"); },
               [](Tv8Context*, A* s, const Variant& v) {
                 // A Font object sets the font, undefined and null remove it, and anything else is
                 // refused. Unlike margins, a plain object is not read side by side into the
                 // existing font.
                 auto* font = TTypeHelper::VariantAsObject<TUIFont>(v);
                 if (!font && VarHasValue(v)) throw Tv8Exception(v8ErrorRefused, "Attribute.font must be a Font.");
                 s->SetFont(font);
               },
               r.Declaration),
           void();
  if (name == "parent")
    return c->Property<Variant>(
               r.Name,
               [](Tv8Context*, A* s) {
                 const TRef<IUIAttribute> parent = s->GetParentAttribute();
                 // The top attribute reads null here and not undefined, so a script walking up
                 // through parent can stop at null.
                 return parent ? TTypeHelper::ObjectToVariant(parent->_obj()) : Variant::Null();
               },
               {}, r.Declaration),
           void();
  if (name == "delete")
    return c->Function<void>(r.Name, [](Tv8Context*, A* s) { s->Delete(); }, r.Declaration, r.Async), void();
  // The flag says whether the children are to be invalidated as well and is passed on as given.
  if (name == "invalidate")
    return c->Function<void, bool>(
               r.Name, [](Tv8Context*, A* s, const bool& withChildren) { s->Invalidate(withChildren); },
               r.Declaration, r.Async),
           void();
  if (name == "click")
    return c->Function<Variant, Variant>(
               r.Name,
               [](Tv8Context* context, A* s, const Variant& v) {
                 // The false says that the argument is no button name; click("x") fires just as
                 // click() does.
                 return StoreOrFire<Tv8JsAttributeMouseEvent>(context, s, v, &A::GetClick, &A::SetClick, false);
               },
               r.Declaration, r.Async),
           void();
  // dblClick and doubleClick are one member under two names.
  if (name == "dblClick" || name == "doubleClick")
    return c->Function<Variant, Variant>(
               r.Name,
               [](Tv8Context* context, A* s, const Variant& v) {
                 return StoreOrFire<Tv8JsAttributeMouseEvent>(context, s, v, &A::GetDoubleClick, &A::SetDoubleClick,
                                                              false);
               },
               r.Declaration, r.Async),
           void();
  if (name == "buttonClick")
    return c->Function<Variant, Variant>(
               r.Name,
               [](Tv8Context* context, A* s, const Variant& v) {
                 // The one member whose argument reaches the handler: the text names the button
                 // that was pressed.
                 return StoreOrFire<Tv8JsAttributeButtonClickEvent>(context, s, v, &A::GetButtonClick,
                                                                    &A::SetButtonClick, true);
               },
               r.Declaration, r.Async),
           void();
  // Bound with the function form like click, but calling it never fires anything: each call
  // replaces the stored handler, with none if the argument is no function.
  if (name == "keyDown")
    return c->Function<Variant, Variant>(
               r.Name,
               [](Tv8Context*, A* s, const Variant& v) { return Exchange(s, v, &A::GetKeyDown, &A::SetKeyDown); },
               r.Declaration, r.Async),
           void();
  if (name == "change")
    return c->Function<Variant, Variant>(
               r.Name, [](Tv8Context*, A* s, const Variant& v) { return Exchange(s, v, &A::GetChange, &A::SetChange); },
               r.Declaration, r.Async),
           void();
  if (name == "commands")
    return c->Property<Variant>(
               r.Name,
               [](Tv8Context*, A* s) {
                 // A copy of the list, from which a new array is built on each read. A script that
                 // changes the array does not change the attribute's commands.
                 const TUIAttributeCommands commands = s->GetCommands();
                 // The bounds are inclusive: three commands give 0 to 2, and no commands give 0 to
                 // -1, an array without elements.
                 Variant array = Variant::CreateArray(varVariant, 0, static_cast<int32_t>(commands.size()) - 1);
                 for (size_t i = 0; i < commands.size(); ++i)
                   array.ArrayPut(static_cast<int32_t>(i),
                                  commands[i] ? TTypeHelper::ObjectToVariant(commands[i]->_obj()) : Variant());
                 return array;
               },
               {}, r.Declaration),
           void();
  if (name == "__designProperties") return BindDesign(c, r, &AttributeDesign, "__attribute.__DesignProperties.js");
  NoRow(r);
}

void AttributePanelRow(T* t, const R& r) {
  using P = TUIAttributePanel;
  auto* c = As<P>(t);
  const std::string_view name = r.Name;
  if (r.Kind == K::Constructor)
    return c->New<Variant, Variant>(
               [](Tv8Context* context, const std::string&, void*, const Variant& dict, const Variant& attributes) {
                 // The false keeps the first argument from being tried as a list, so a panel's
                 // children come from the dictionary or from the second argument.
                 return NewContainer<P>(context, dict, attributes, false);
               },
               r.Declaration),
           void();
  // The panel's show-label switch under its own name; a value that is no text hides the caption.
  if (name == "caption") return BindLabel(c, r);
  if (name == "header")
    return c->Property<bool>(
               r.Name, [](Tv8Context*, P* s) { return s->GetHeader(); },
               [](Tv8Context*, P* s, const bool& v) { s->SetHeader(v); }, r.Declaration),
           void();
  if (name == "border")
    return c->Property<bool>(
               r.Name, [](Tv8Context*, P* s) { return s->GetBorder(); },
               [](Tv8Context*, P* s, const bool& v) { s->SetBorder(v); }, r.Declaration),
           void();
  if (name == "headerBackground")
    return c->Property<std::string>(
               r.Name, [](Tv8Context*, P* s) { return s->GetHeaderBackground(); },
               [](Tv8Context*, P* s, const std::string& v) { s->SetHeaderBackground(v); }, r.Declaration),
           void();
  if (name == "borderColor")
    return c->Property<std::string>(
               r.Name, [](Tv8Context*, P* s) { return s->GetBorderColor(); },
               [](Tv8Context*, P* s, const std::string& v) { s->SetBorderColor(v); }, r.Declaration),
           void();
  if (name == "gridLines") return BindGridLines(c, r);
  if (name == "__designProperties") return BindDesign(c, r, &PanelDesign, "__attributePanel.__DesignProperties.js");
  NoRow(r);
}

void AttributeSplitRow(T* t, const R& r) {
  using H = TUIAttributeHorizontalSplit;
  // This class adds nothing but its constructor, so a row of another kind is a mistake in the
  // table.
  if (r.Kind != K::Constructor) NoRow(r);
  As<H>(t)->New<Variant, Variant>(
      [](Tv8Context* context, const std::string&, void*, const Variant& first, const Variant& attributes) {
        // The true allows the short form new AttributeHorizontalSplit([a, b]), with the children
        // as the first argument. A dictionary in that place is still recognised, since it is tried
        // first.
        return NewContainer<H>(context, first, attributes, true);
      },
      r.Declaration);
}

void AttributeSheetRow(T* t, const R& r) {
  using S = TUIAttributeSheet;
  auto* c = As<S>(t);
  const std::string_view name = r.Name;
  switch (r.Kind) {
    case K::Constructor:
      return c->New<Variant, Variant>(
                 [](Tv8Context* context, const std::string&, void*, const Variant& dict, const Variant& pages) {
                   return NewContainer<S>(context, dict, pages, false);
                 },
                 r.Declaration),
             void();
    case K::TypeDefine: return c->TypeDefine(r.Declaration), void();
    default: break;
  }
  // The pages are the sheet's attributes under another name, so a change through one property
  // shows in the other.
  if (name == "pages")
    return c->Property<Variant>(
               r.Name, [](Tv8Context*, S* s) { return ListValue(s->GetAttributes()); },
               [](Tv8Context*, S* s, const Variant& v) {
                 // As with attributes, the value must be an Attributes object; for an array or
                 // anything else the cast gives null and the pages are cleared.
                 s->SetAttributes(TRef<IAttributes>(TTypeHelper::VariantAsObject<TUIAttributes>(v)));
               },
               r.Declaration),
           void();
  // Read-only: a script switches pages by assigning activePageIndex. With no active page the value
  // is undefined.
  if (name == "activePage")
    return c->Property<Variant>(
               r.Name, [](Tv8Context*, S* s) { return AttributeValue(TRef<IAttribute>(s->ActivePage().get())); }, {},
               r.Declaration),
           void();
  if (name == "activePageIndex")
    return c->Property<int32_t>(
               r.Name, [](Tv8Context*, S* s) { return s->GetActivePage(); },
               [](Tv8Context*, S* s, const int32_t& v) { s->SetActivePage(v); }, r.Declaration),
           void();
  if (name == "gridLines") return BindGridLines(c, r);
  if (name == "__designProperties") return BindDesign(c, r, &SheetDesign, "__attributeSheet.__DesignProperties.js");
  NoRow(r);
}

void AttributeSpaceRow(T* t, const R& r) {
  using S = TUIAttributeSpace;
  auto* c = As<S>(t);
  const std::string_view name = r.Name;
  if (r.Kind == K::Constructor)
    return c->New<Variant>(
               [](Tv8Context* context, const std::string&, void*, const Variant& dict) {
                 // A readable dictionary gives the filled object; the next line covers the rest
                 // with an empty space, so this constructor does not refuse arguments.
                 if (TRef<S> read = ReadKind<S>(context, dict)) return HandOverKind(std::move(read));
                 return HandOverKind(MakeRef<S>(context));
               },
               r.Declaration),
           void();
  if (name == "text") return BindLabel(c, r);
  if (name == "__designProperties") return BindDesign(c, r, &SpaceDesign, "__attribute.__DesignProperties.js");
  NoRow(r);
}

void AttributeButtonRow(T* t, const R& r) {
  using B = TUIAttributeButton;
  auto* c = As<B>(t);
  const std::string_view name = r.Name;
  if (r.Kind == K::Constructor)
    return c->New<Variant>(
               [](Tv8Context* context, const std::string&, void*, const Variant& dict) {
                 // The same rule as for a space: without a readable dictionary the script gets an
                 // empty button to fill in later.
                 if (TRef<B> read = ReadKind<B>(context, dict)) return HandOverKind(std::move(read));
                 return HandOverKind(MakeRef<B>(context));
               },
               r.Declaration),
           void();
  if (name == "caption") return BindLabel(c, r);
  if (name == "icon")
    return c->Property<std::string>(
               r.Name, [](Tv8Context*, B* s) { return s->GetIcon(); },
               [](Tv8Context*, B* s, const std::string& v) { s->SetIcon(v); }, r.Declaration),
           void();
  if (name == "__designProperties") return BindDesign(c, r, &ButtonDesign, "__attributeButton.__DesignProperties.js");
  NoRow(r);
}

void AttributeImageRow(T* t, const R& r) {
  using I = TUIAttributeImage;
  auto* c = As<I>(t);
  const std::string_view name = r.Name;
  if (r.Kind == K::Constructor)
    return c->New<Variant>(
               [](Tv8Context* context, const std::string&, void*, const Variant& dict) {
                 if (TRef<I> read = ReadKind<I>(context, dict)) return HandOverKind(std::move(read));
                 // Unlike a space or a button, an image is not created empty: a missing or
                 // unreadable dictionary is refused.
                 throw Tv8Exception(v8ErrorRefused, "new AttributeImage(...) cannot be called with these arguments.");
               },
               r.Declaration),
           void();
  // Goes through the same accessors as the value property of Attribute, so for an image the
  // picture is its value.
  if (name == "image")
    return c->Property<Variant>(
               r.Name, [](Tv8Context*, I* s) { return s->GetValue(); },
               [](Tv8Context*, I* s, const Variant& v) { s->SetValue(v); }, r.Declaration),
           void();
  if (name == "imageKind")
    return c->Property<int32_t>(
               r.Name, [](Tv8Context*, I* s) { return s->GetImageKind(); },
               [](Tv8Context*, I* s, const int32_t& v) { s->SetImageKind(v); }, r.Declaration),
           void();
  // Here the table pairs each name with a getter and a setter, so the three flags can be written
  // as well as read.
  const struct {
    const char* Name;
    bool (I::*Get)();
    void (I::*Set)(bool);
  } flags[] = {{"proportional", &I::GetProportional, &I::SetProportional},
               {"stretch", &I::GetStretch, &I::SetStretch},
               {"transparent", &I::GetTransparent, &I::SetTransparent}};
  for (const auto& flag : flags)
    if (name == flag.Name) {
      // Copied for the same reason as in the command's table: the lambdas outlive both the loop
      // variable and the array.
      const auto get = flag.Get;
      const auto set = flag.Set;
      return c->Property<bool>(
                 r.Name, [get](Tv8Context*, I* s) { return (s->*get)(); },
                 [set](Tv8Context*, I* s, const bool& v) { (s->*set)(v); }, r.Declaration),
             void();
    }
  if (name == "__designProperties") return BindDesign(c, r, &ImageDesign, "__attributeImage.__DesignProperties.js");
  NoRow(r);
}

// "Attributes": append, the look-ups by name or index, clear, and the items by index.
void AttributesRow(T* t, const R& r) {
  using L = TUIAttributes;
  auto* c = As<L>(t);
  const std::string_view name = r.Name;
  switch (r.Kind) {
    case K::Constructor:
      return c->New<Variant>(
                 [](Tv8Context* context, const std::string&, void*, const Variant& attrs) {
                   TRef<L> read;
                   // Nothing readable means an empty list, so new Attributes() works and a wrong
                   // argument raises no error.
                   if (!L::IsAttributesObject(&ScriptSession(context), attrs, read)) read = MakeRef<L>(context);
                   // The list that was read is handed over itself, so its items are neither copied
                   // nor added again.
                   return L::HandOver(std::move(read));
                 },
                 r.Declaration),
             void();
    case K::IndexedProperty:
      // Outside the list an item reads undefined and a write or a delete there does nothing; the
      // native list sees valid indices only (a negative index is a named property that never
      // reaches the handler).
      return c->IndexedProperty<Variant>(
                 [](Tv8Context*, L* s, int32_t index) { return AttributeAt(s, index); },
                 [](Tv8Context*, L* s, int32_t index, const Variant& value) {
                   // This test comes before the one on the value, so a write past the end is
                   // ignored even when the value is no attribute. Writing at the index Count()
                   // does not append.
                   if (index < 0 || index >= s->Count()) return;
                   TUIAttribute* item = TTypeHelper::VariantAsObject<TUIAttribute>(value);
                   // An item cannot be emptied by assigning undefined or null; removing it takes a
                   // delete.
                   if (!item)
                     throw Tv8Exception(v8ErrorRefused, "Only an Attribute can replace an item of Attributes.");
                   s->Set(index, TRef<IAttribute>(item));
                 },
                 [](Tv8Context*, L* s) { return s->Count(); },
                 [](Tv8Context*, L* s, int32_t index) {
                   if (index >= 0 && index < s->Count()) s->Delete(index);
                 },
                 r.Declaration),
             void();
    default: break;
  }
  if (name == "append")
    return c->Function<Variant, Variant>(
               r.Name,
               [](Tv8Context*, L* s, const Variant& a) {
                 auto* item = TTypeHelper::VariantAsObject<TUIAttribute>(a);
                 if (!item) throw Tv8Exception(v8ErrorRefused, "Attributes.append needs an Attribute.");
                 s->Add(TRef<IAttribute>(item));
                 // The script's own value is returned, so the result of append is the very object
                 // passed in and calls can be built on it.
                 return a;
               },
               r.Declaration, r.Async),
           void();
  if (name == "delete")
    return c->Function<void, Variant>(
               r.Name,
               [](Tv8Context*, L* s, const Variant& key) {
                 // A bad index raises an error here: with three items, delete(5) on the method
                 // throws, while the delete operator on item 5 does nothing.
                 const TItemKey item = KeyOf(s, key);
                 if (item.ByName) s->Delete(item.Name);
                 else s->Delete(item.Index);
               },
               r.Declaration, r.Async),
           void();
  if (name == "get")
    return c->Function<Variant, Variant>(
               r.Name,
               [](Tv8Context*, L* s, const Variant& key) {
                 const TItemKey item = KeyOf(s, key);
                 // Gives the attribute object itself; a name for which the list returns no item
                 // reads undefined.
                 return AttributeValue(item.ByName ? s->Get(item.Name) : s->Get(item.Index));
               },
               r.Declaration, r.Async),
           void();
  if (name == "value")
    return c->Function<Variant, Variant>(
               r.Name,
               [](Tv8Context*, L* s, const Variant& key) {
                 const TItemKey item = KeyOf(s, key);
                 // Takes the same keys as get, but answers with what the list's Value gives for
                 // the item and not with the attribute object.
                 return item.ByName ? s->Value(item.Name) : s->Value(item.Index);
               },
               r.Declaration, r.Async),
           void();
  if (name == "clear")
    return c->Function<void>(r.Name, [](Tv8Context*, L* s) { s->Clear(); }, r.Declaration, r.Async), void();
  NoRow(r);
}

}  // namespace

// The entry point for the member table: each call registers exactly one member by picking the row
// function of the class and passing the row on. The template must be the one made for that class,
// because the row function casts it without a further check.
void AttributeMemberRow(TClassTemplate<void>* t, const TScriptMemberRow& r) {
  // A new attribute class needs an entry here besides its row function, or its first row fails
  // below.
  static const struct {
    const char* Class;
    void (*Row)(T*, const R&);
  } classes[] = {{"AttributeValue", &AttributeValueRow},
                 {"DesignPropertyValue", &DesignPropertyValueRow},
                 {"AttributeValues", &AttributeValuesRow},
                 {"Attribute", &AttributeRow},
                 {"AttributePanel", &AttributePanelRow},
                 {"AttributeHorizontalSplit", &AttributeSplitRow},
                 {"AttributeSheet", &AttributeSheetRow},
                 {"AttributeSpace", &AttributeSpaceRow},
                 {"AttributeButton", &AttributeButtonRow},
                 {"AttributeImage", &AttributeImageRow},
                 {"AttributeCommand", &AttributeCommandRow},
                 {"Attributes", &AttributesRow}};
  const std::string_view cls = r.Class;
  // Whole names are compared, so the order of the entries does not matter and "Attribute" does not
  // catch rows of "Attributes".
  for (const auto& entry : classes)
    if (cls == entry.Class) return entry.Row(t, r);
  // An unknown class stops the registration with an error, in the same spirit as NoRow does for an
  // unknown member.
  throw EAssertionFailed(std::string(r.Class) + " is no class of the attributes");
}

}  // namespace kestrova
