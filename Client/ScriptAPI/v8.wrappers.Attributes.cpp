// v8.wrappers.Attributes.cpp - the members of the script attribute classes that need more than one
// native call: the event members that store a handler or fire it, the commands, the members of
// the attribute kinds, the look-ups of "Attributes" by name or index, and the design-property
// lists of a form designer. The constructors and plain properties are bound in
// v8.wrappers.classes.cpp, which calls these.
#include <string>

#include "Client.Attributes.h"
#include "Client.Session.h"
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
  if (auto* function = TTypeHelper::VariantAsObject<Tv8Callable>(argument)) {
    const Variant before = HandlerValue((attribute->*get)());
    (attribute->*set)(function);
    return before;
  }
  Tv8Callable* handler = (attribute->*get)();
  if (!handler) return Variant();
  const TRef<IBaseInterface> target(static_cast<IUIAttribute*>(attribute));
  const TRef<E> made = context->NewEvent<E>();
  E* event = made.get();
  event->__AddRef();
  try {
    event->Target(target);
    if constexpr (std::is_base_of_v<Tv8JsAttributeButtonClickEvent, E>)
      if (withButton) event->Button(V2Str(argument));
    // A failing handler does not reach the caller, but it is not lost: it goes to the session's reports.
    TSession* session = dynamic_cast<TSession*>(handler->js_session());
    A::CallClick(
        handler, target, event, [event](const Variant&) { event->__Release(); },
        [event, session](TErrorData& record) {
          event->__Release();
          if (!session) return;
          record._kind = 2;
          session->Error(record);
        });
  } catch (...) {
    event->__Release();
    throw;
  }
  return Variant();
}

//! keyDown and change: the handler before, and the given function (none clears) stored.
Variant Exchange(A* attribute, const Variant& argument, TGetHandler get, TSetHandler set) {
  const Variant before = HandlerValue((attribute->*get)());
  (attribute->*set)(TTypeHelper::VariantAsObject<Tv8Callable>(argument));
  return before;
}

// ---- design properties

const char* const kEnd = "\r\n";

//! A row: key, value type, what it reads, and the default and choices when given.
std::string Row(const std::string& key, const char* type, const std::string& read, const std::string& rest = {}) {
  return "  new DesignProperty(\"" + key + "\", DesignPropertyValueType." + type + ", " + read +
         (rest.empty() ? std::string() : ", " + rest) + ")";
}

const char* const kYesNo = "[new DesignPropertyValue(true, \"Yes\"), new DesignPropertyValue(false, \"No\")]";
const char* const kVisibleCollapsed =
    "[new DesignPropertyValue(true, \"Visible\"), new DesignPropertyValue(false, \"Collapsed\")]";
const char* const kUnsetYesNo =
    "[new DesignPropertyValue(undefined, \"   \"), new DesignPropertyValue(true, \"Yes\"), new "
    "DesignPropertyValue(false, \"No\")]";
const char* const kUnsetVisibleCollapsed =
    "[new DesignPropertyValue(undefined, \"   \"), new DesignPropertyValue(true, \"Visible\"), new "
    "DesignPropertyValue(false, \"Collapsed\")]";
// The colour choices are the designer environment's; without them the row offers none.
const char* const kColors = "(typeof __colors === \"undefined\" ? undefined : __colors)";

std::string Lines(std::initializer_list<std::string> rows) {
  std::string text;
  for (const std::string& row : rows) text += (text.empty() ? "" : std::string(",") + kEnd) + row;
  return text;
}

std::string Plain(const std::string& key, const char* type = "String") { return Row(key, type, "obj." + key); }

std::string CommonRows(A* attribute) {
  std::string text = Lines({Plain("hint"), Row("visible", "Boolean", "obj.visible", std::string("true, ") + kVisibleCollapsed),
                            Row("enabled", "Boolean", "obj.enabled", std::string("true, ") + kYesNo),
                            Row("readOnly", "Boolean", "obj.readOnly", std::string("false, ") + kYesNo),
                            Row("expanded", "Boolean", "obj.expanded",
                                "false, [new DesignPropertyValue(true, \"Expanded\"), new DesignPropertyValue(false, "
                                "\"Collapsed\")]"),
                            Row("background", "String", "obj.background", std::string("\"Transparent\", ") + kColors),
                            Row("foreground", "String", "obj.foreground", std::string("\"WindowText\", ") + kColors),
                            Plain("width"), Plain("height")});
  if (attribute->GetKind() == 0) text += std::string(",") + kEnd + Lines({Plain("formatDisplay"), Plain("formatEdit")});
  return text + "," + kEnd + Lines({Plain("margins", "Object"), Plain("font", "Object")});
}

std::string ListText(const std::string& rows) { return std::string("(obj)=>[") + kEnd + rows + kEnd + "]"; }

std::string AttributeDesign(A* attribute) {
  const auto unset = [](const std::string& key, const char* def) {
    return Row(key, "Boolean", "obj." + key, std::string(def) + ", " + kUnsetYesNo);
  };
  return ListText(Lines({Plain("name"), Plain("label"), Plain("labelWidth"), unset("labelStyled", "false"),
                         Plain("labelSuffix"),
                         // The required mark is the attribute's required text.
                         Row("requiredMark", "String", "obj.labelRequiredText"), Plain("labelOptionalText"),
                         unset("status", "false"), Plain("undefinedText"), unset("buttonsAlwaysVisible", "false"),
                         unset("changeOnTyping", "false"), unset("editorUnderlined", "true"), CommonRows(attribute)}));
}

std::string GridLinesRow() {
  return Row("gridLines", "Boolean", "obj.gridLines", std::string("true, ") + kUnsetVisibleCollapsed);
}

std::string PanelDesign(A* attribute) {
  return ListText(Lines({Plain("name"), Plain("caption"), CommonRows(attribute),
                         Row("header", "Boolean", "obj.header", std::string("true, ") + kVisibleCollapsed),
                         Row("headerBackground", "String", "obj.headerBackground", std::string("\"BtnFace\", ") + kColors),
                         Row("border", "Boolean", "obj.border", std::string("true, ") + kVisibleCollapsed),
                         Row("borderColor", "String", "obj.borderColor", std::string("\"BtnShadow\", ") + kColors),
                         GridLinesRow()}));
}

std::string SheetDesign(A* attribute) {
  return ListText(Lines({Plain("name"), CommonRows(attribute), Plain("activePageIndex", "Integer"), GridLinesRow()}));
}

std::string SpaceDesign(A* attribute) { return ListText(Lines({Plain("name"), Plain("text"), CommonRows(attribute)})); }

std::string ButtonDesign(A*) {
  return ListText(Lines({Plain("name"), Plain("caption"), Plain("hint"), Plain("icon"), Plain("shortcut"),
                         Row("visible", "Boolean", "obj.visible", std::string("true, ") + kVisibleCollapsed),
                         Row("enabled", "Boolean", "obj.enabled", std::string("true, ") + kYesNo), Plain("width"),
                         Plain("height"), Plain("margins", "Object"), Plain("font", "Object")}));
}

std::string ImageDesign(A*) {
  std::string kinds;
  for (const char* kind : {"Binary", "Base64", "File", "Url", "Icon"})
    kinds += std::string(kinds.empty() ? "" : ", ") + "new DesignPropertyValue(ImageKind." + kind + ", \"" + kind +
             "\", undefined, \"ImageKind." + kind + "\")";
  const auto flag = [](const char* key) { return Row(key, "Boolean", std::string("obj.") + key, "false"); };
  return ListText(Lines({Plain("name"), Row("kind", "Integer", "obj.imageKind", "ImageKind.Icon, [" + kinds + "]"),
                         Plain("image"), flag("proportional"), flag("stretch"), flag("transparent"), Plain("hint"),
                         Row("visible", "Boolean", "obj.visible", std::string("true, ") + kVisibleCollapsed),
                         Plain("width"), Plain("height"), Plain("margins", "Object")}));
}

using TDesignText = std::string (*)(A*);

//! The list of the text (the empty list outside developer mode), evaluated again on each call.
Variant DesignList(Tv8Context* context, A* attribute, TDesignText text, const char* scriptName) {
  const std::string source = ScriptSession(context).IsDeveloperMode() ? text(attribute) : std::string("(obj)=>[]");
  const TRef<Tv8Function> list = context->Eval<TRef<Tv8Function>>(scriptName, source);
  return list->Call<Variant, Variant>(nullptr, TTypeHelper::ObjectToVariant(attribute));
}

template <class K>
void BindDesign(TClassTemplate<K>* t, TDesignText text, const char* scriptName) {
  t->template Function<Variant>("__designProperties", [text, scriptName](Tv8Context* c, K* s) {
    return DesignList(c, s, text, scriptName);
  });
}

// ---- labels, lists

//! A label that doubles as the show-label switch, under the kind's own name.
template <class K>
void BindLabel(TClassTemplate<K>* t, const char* name) {
  t->template Property<Variant>(
      name, [](Tv8Context*, K* s) { return s->GetScriptLabel(); },
      [](Tv8Context*, K* s, const Variant& v) { s->SetScriptLabel(v); }, std::string(name) + ": string");
}

Variant ListValue(const TRef<IAttributes>& list) {
  auto* object = list ? dynamic_cast<Tv8Object*>(list->_obj()) : nullptr;
  return object ? TTypeHelper::ObjectToVariant(object) : Variant();
}

std::string OutOfBounds(int32_t index) { return Format("Attribute index %d is out of bounds.", {Variant(index)}); }

const char* const kUnsupported = "Unsupported parameter. Attribute can be accessed by index or name.";

//! What names an item: a text is a name (digits too), a number an index inside the list.
struct TItemKey {
  bool ByName = false;
  std::string Name;
  int32_t Index = 0;
};

TItemKey KeyOf(TUIAttributes* list, const Variant& key) {
  if (key.IsString()) return {true, V2Str(key), 0};
  if (VarIsBool(key) || !(key.IsOrdinal() || key.IsFloat())) throw Tv8Exception(v8ErrorRange, kUnsupported);
  const int32_t index = V2Int(key, 0);
  if (index < 0 || index >= list->Count()) throw Tv8Exception(v8ErrorRange, OutOfBounds(index));
  return {false, std::string(), index};
}

Variant AttributeValue(const TRef<IAttribute>& item) {
  TUIAttribute* object = item ? TUIAttribute::UIObjectOf(item) : nullptr;
  return object ? TTypeHelper::ObjectToVariant(object) : Variant();
}

}  // namespace

// The members of "Attribute" with their own logic: the event members, the commands and the
// design properties.
void BindAttributeEvents(TClassTemplate<TUIAttribute>* c) {
  c->Function<Variant, Variant>(
      "click",
      [](Tv8Context* context, A* s, const Variant& v) {
        return StoreOrFire<Tv8JsAttributeMouseEvent>(context, s, v, &A::GetClick, &A::SetClick, false);
      },
      "click( handler: (e: AttributeMouseEvent)=> any ): any");
  for (const char* name : {"dblClick", "doubleClick"})
    c->Function<Variant, Variant>(
        name,
        [](Tv8Context* context, A* s, const Variant& v) {
          return StoreOrFire<Tv8JsAttributeMouseEvent>(context, s, v, &A::GetDoubleClick, &A::SetDoubleClick, false);
        },
        std::string(name) + "( handler: (e: AttributeMouseEvent)=> any ): any");
  c->Function<Variant, Variant>(
      "buttonClick",
      [](Tv8Context* context, A* s, const Variant& v) {
        return StoreOrFire<Tv8JsAttributeButtonClickEvent>(context, s, v, &A::GetButtonClick, &A::SetButtonClick,
                                                           true);
      },
      "buttonClick( handler: (e: AttributeMouseEvent)=> any ): any");
  c->Function<Variant, Variant>(
      "keyDown", [](Tv8Context*, A* s, const Variant& v) { return Exchange(s, v, &A::GetKeyDown, &A::SetKeyDown); },
      "keyDown( handler: (e: AttributeKeyEvent)=> any ): any");
  c->Function<Variant, Variant>(
      "change", [](Tv8Context*, A* s, const Variant& v) { return Exchange(s, v, &A::GetChange, &A::SetChange); },
      "change( handler: (attr: any, value: any)=>any ): any");
  c->Property<Variant>(
      "commands",
      [](Tv8Context*, A* s) {
        const TUIAttributeCommands commands = s->GetCommands();
        Variant array = Variant::CreateArray(varVariant, 0, static_cast<int32_t>(commands.size()) - 1);
        for (size_t i = 0; i < commands.size(); ++i)
          array.ArrayPut(static_cast<int32_t>(i),
                         commands[i] ? TTypeHelper::ObjectToVariant(commands[i]->_obj()) : Variant());
        return array;
      },
      {}, "readonly commands: AttributeCommand[]");
  BindDesign(c, &AttributeDesign, "__attribute.__DesignProperties.js");
  c->TypeDefine("click(): void");
  c->TypeDefine("dblClick(): void");
  c->TypeDefine("doubleClick(): void");
  c->TypeDefine("buttonClick( button: string ): void");
}

void BindAttributePanelMembers(TClassTemplate<TUIAttributePanel>* t) {
  using P = TUIAttributePanel;
  BindLabel(t, "caption");
  t->Property<bool>(
      "header", [](Tv8Context*, P* s) { return s->GetHeader(); },
      [](Tv8Context*, P* s, const bool& v) { s->SetHeader(v); }, "header: boolean");
  t->Property<bool>(
      "border", [](Tv8Context*, P* s) { return s->GetBorder(); },
      [](Tv8Context*, P* s, const bool& v) { s->SetBorder(v); }, "border: boolean");
  t->Property<std::string>(
      "headerBackground", [](Tv8Context*, P* s) { return s->GetHeaderBackground(); },
      [](Tv8Context*, P* s, const std::string& v) { s->SetHeaderBackground(v); }, "headerBackground: string");
  t->Property<std::string>(
      "borderColor", [](Tv8Context*, P* s) { return s->GetBorderColor(); },
      [](Tv8Context*, P* s, const std::string& v) { s->SetBorderColor(v); }, "borderColor: string");
  t->Property<Variant>(
      "gridLines", [](Tv8Context*, P* s) { return s->GetGridLines(); },
      [](Tv8Context*, P* s, const Variant& v) { s->SetGridLines(v); }, "gridLines: boolean");
  BindDesign(t, &PanelDesign, "__attributePanel.__DesignProperties.js");
}

void BindAttributeSheetMembers(TClassTemplate<TUIAttributeSheet>* t) {
  using S = TUIAttributeSheet;
  t->Property<Variant>(
      "pages", [](Tv8Context*, S* s) { return ListValue(s->GetAttributes()); },
      [](Tv8Context*, S* s, const Variant& v) {
        s->SetAttributes(TRef<IAttributes>(TTypeHelper::VariantAsObject<TUIAttributes>(v)));
      },
      "get pages(): Attributes");
  t->Property<Variant>(
      "activePage", [](Tv8Context*, S* s) { return AttributeValue(TRef<IAttribute>(s->ActivePage().get())); }, {},
      "readonly activePage: Attribute");
  t->Property<int32_t>(
      "activePageIndex", [](Tv8Context*, S* s) { return s->GetActivePage(); },
      [](Tv8Context*, S* s, const int32_t& v) { s->SetActivePage(v); }, "activePageIndex: number");
  t->Property<Variant>(
      "gridLines", [](Tv8Context*, S* s) { return s->GetGridLines(); },
      [](Tv8Context*, S* s, const Variant& v) { s->SetGridLines(v); }, "gridLines: boolean");
  BindDesign(t, &SheetDesign, "__attributeSheet.__DesignProperties.js");
  t->TypeDefine("set pages(m: Attributes | AttributeArray)");
}

void BindAttributeSpaceMembers(TClassTemplate<TUIAttributeSpace>* t) {
  BindLabel(t, "text");
  BindDesign(t, &SpaceDesign, "__attribute.__DesignProperties.js");
}

void BindAttributeButtonMembers(TClassTemplate<TUIAttributeButton>* t) {
  using B = TUIAttributeButton;
  BindLabel(t, "caption");
  t->Property<std::string>(
      "icon", [](Tv8Context*, B* s) { return s->GetIcon(); },
      [](Tv8Context*, B* s, const std::string& v) { s->SetIcon(v); }, "icon: string");
  BindDesign(t, &ButtonDesign, "__attributeButton.__DesignProperties.js");
}

void BindAttributeImageMembers(TClassTemplate<TUIAttributeImage>* t) {
  using I = TUIAttributeImage;
  t->Property<Variant>(
      "image", [](Tv8Context*, I* s) { return s->GetValue(); },
      [](Tv8Context*, I* s, const Variant& v) { s->SetValue(v); }, "image: any");
  t->Property<int32_t>(
      "imageKind", [](Tv8Context*, I* s) { return s->GetImageKind(); },
      [](Tv8Context*, I* s, const int32_t& v) { s->SetImageKind(v); }, "imageKind: ImageKind");
  const struct {
    const char* Name;
    bool (I::*Get)();
    void (I::*Set)(bool);
  } flags[] = {{"proportional", &I::GetProportional, &I::SetProportional},
               {"stretch", &I::GetStretch, &I::SetStretch},
               {"transparent", &I::GetTransparent, &I::SetTransparent}};
  for (const auto& flag : flags) {
    const auto get = flag.Get;
    const auto set = flag.Set;
    t->Property<bool>(
        flag.Name, [get](Tv8Context*, I* s) { return (s->*get)(); },
        [set](Tv8Context*, I* s, const bool& v) { (s->*set)(v); }, std::string(flag.Name) + ": boolean");
  }
  BindDesign(t, &ImageDesign, "__attributeImage.__DesignProperties.js");
}

// "Attributes": append, the look-ups by name or index, clear.
void BindAttributesMembers(TClassTemplate<TUIAttributes>* t) {
  using L = TUIAttributes;
  t->Function<Variant, Variant>(
      "append",
      [](Tv8Context*, L* s, const Variant& a) {
        auto* item = TTypeHelper::VariantAsObject<TUIAttribute>(a);
        if (!item) throw Tv8Exception(v8ErrorRefused, "Attributes.append needs an Attribute.");
        s->Add(TRef<IAttribute>(item));
        return a;
      },
      "append( a: Attribute ): Attribute");
  t->Function<void, Variant>(
      "delete",
      [](Tv8Context*, L* s, const Variant& key) {
        const TItemKey item = KeyOf(s, key);
        if (item.ByName) s->Delete(item.Name);
        else s->Delete(item.Index);
      },
      "delete( index: number ): void");
  t->Function<Variant, Variant>(
      "get",
      [](Tv8Context*, L* s, const Variant& key) {
        const TItemKey item = KeyOf(s, key);
        return AttributeValue(item.ByName ? s->Get(item.Name) : s->Get(item.Index));
      },
      "get( indexOrName: number | string ): Attribute");
  t->Function<Variant, Variant>(
      "value",
      [](Tv8Context*, L* s, const Variant& key) {
        const TItemKey item = KeyOf(s, key);
        return item.ByName ? s->Value(item.Name) : s->Value(item.Index);
      },
      "value( indexOrName: number | string ): any");
  t->Function<void>("clear", [](Tv8Context*, L* s) { s->Clear(); }, "clear(): void");
}

}  // namespace kestrova
