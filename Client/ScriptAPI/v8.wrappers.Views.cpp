// v8.wrappers.Views.cpp - the script classes of views: "View" and "TopmostView" over the view
// model, with the conversions of bounds and margins, the modal show that settles its promise in
// every case, the deferred dispose, text measuring and point conversion; "Margins", "Font" and
// "FontStyle" over their native classes, whose virtual members let a view's own margins and font
// reach the host; and the design-property lists a form designer reads of all five.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Client.Application.h"
#include "Client.Attributes.h"
#include "Client.Font.h"
#include "Client.Margins.h"
#include "Client.Session.h"
#include "Client.UI.Manager.h"
#include "Client.UI.View.h"
#include "Common.Rtl.StringList.h"
#include "Common.Exception.h"
#include "Common.JS.h"
#include "Common.MainThread.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Variants.h"
#include "v8.Binding.h"
#include "v8.Handles.h"
#include "v8.wrappers.classes.h"
#include "v8.wrappers.table.h"

namespace kestrova {

namespace {

//! A new object of a constructor callback, filled; one whose filling raised is freed (a new
//! object has no reference until the binding takes one).
template <class T, class F>
T* Filled(T* object, F&& fill) {
  try {
    fill(object);
  } catch (...) {
    const TRef<T> drop(object);
    throw;
  }
  return object;
}

//! The manager of the calling context's session, made on first use.
TUIManager& Manager(Tv8Context* context) { return *ScriptSession(context).GetUIManager(); }

//! The directory of the running script, empty when it has none.
std::string ScriptDirectory(Tv8Context* context) {
  const std::string path = context->CurrentScriptPath();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

//! The value as a plain script object (no array, function or native object), nil otherwise.
Tv8JsObject* PlainObject(const Variant& value) {
  auto* object = TTypeHelper::VariantAsObject<Tv8JsObject>(value);
  return object && object->_v8_type == V8_TYPE_OBJECT ? object : nullptr;
}

//! left, top, width and height of the view's rectangle: rounded half to even, or as floats.
Variant Bounds(Tv8Context* context, TUIView* view, bool integers) {
  const TUIRectF r = view->GetBounds();
  const TRef<Tv8JsObject> bounds = context->NewObject();
  const struct {
    const char* Key;
    float Value;
  } sides[] = {{"left", r.Left}, {"top", r.Top}, {"width", r.Right - r.Left}, {"height", r.Bottom - r.Top}};
  for (const auto& side : sides)
    if (integers)
      bounds->Set<int32_t>(side.Key, static_cast<int32_t>(std::nearbyint(static_cast<double>(side.Value))));
    else
      bounds->Set<double>(side.Key, static_cast<double>(side.Value));
  return TTypeHelper::ObjectToVariant(bounds.get());
}

//! All four from a plain object in one call (width and height, not the far edges); any other
//! value changes nothing.
void SetBounds(TUIView* view, const Variant& value, bool integers) {
  Tv8JsObject* bounds = PlainObject(value);
  if (!bounds) return;
  const auto read = [bounds, integers](const char* key) {
    return integers ? static_cast<float>(bounds->Get<int32_t>(key)) : static_cast<float>(bounds->Get<double>(key));
  };
  const float left = read("left"), top = read("top"), width = read("width"), height = read("height");
  view->SetBounds(left, top, width, height);
}

//! A "Margins" object is handed to the view; a plain object sets the sides it has a value for;
//! anything else (a number, a size text) sets all four.
void SetMargins(TUIView* view, const Variant& value) {
  if (auto* margins = TTypeHelper::VariantAsObject<TUIMargins>(value)) return view->SetMargins(margins);
  TUIMargins* own = view->GetMargins();
  const struct {
    const char* Key;
    void (TUIMargins::*Set)(const Variant&);
  } sides[] = {{"left", &TUIMargins::SetLeft},
               {"top", &TUIMargins::SetTop},
               {"right", &TUIMargins::SetRight},
               {"bottom", &TUIMargins::SetBottom}};
  if (Tv8JsObject* object = PlainObject(value)) {
    for (const auto& side : sides)
      if (const Variant v = object->Get<Variant>(side.Key); VarHasValue(v)) (own->*side.Set)(v);
    return;
  }
  for (const auto& side : sides) (own->*side.Set)(value);
}

//! The promise of a modal show, settled once: by the close callback's value, with undefined when
//! Show did not take the callback (no host, a parent view), or rejected when the queued Show
//! raised; never once its context went.
class TModalShow {
public:
  // Held strongly until settled: the show waits on the host, and a collection meanwhile would
  // take the resolver nothing else holds.
  explicit TModalShow(TRef<Tv8PromiseResolver> resolver) : fResolver(std::move(resolver)) { fResolver->MakeStrong(); }
  TModalShow(const TModalShow&) = delete;
  TModalShow& operator=(const TModalShow&) = delete;
  ~TModalShow() {
    if (Live()) fResolver->MakeWeak();
  }
  void Resolve(const Variant& value) {
    if (Tv8PromiseResolver* r = Live()) {
      const TRef<Tv8PromiseResolver> keep = std::move(fResolver);
      r->Resolve<Variant>(value);
      r->MakeWeak();
    }
  }
  void Reject(const std::string& message) {
    if (Tv8PromiseResolver* r = Live()) {
      const TRef<Tv8PromiseResolver> keep = std::move(fResolver);
      r->Reject(message);
      r->MakeWeak();
    }
  }

private:
  Tv8PromiseResolver* Live() const {
    if (!fResolver) return nullptr;
    Tv8Context* context = fResolver->js_context();
    return context && context->_context ? fResolver.get() : nullptr;
  }
  TRef<Tv8PromiseResolver> fResolver;
};

TRef<Tv8Promise> ShowModal(Tv8Context* context, TUIView* view, const std::vector<std::string>& buttons) {
  const TRef<Tv8PromiseResolver> resolver = context->NewPromiseResolver();
  auto state = std::make_shared<TModalShow>(resolver);
  // Shown once the calling script has returned.
  Queue([view = TRef<TUIView>(view), buttons, state] {
    try {
      bool taken = false;
      view->Show(buttons, [state](const Variant& result) { state->Resolve(result); }, &taken);
      if (!taken) state->Resolve(Variant());
    } catch (const std::exception& e) {
      state->Reject(e.what());
    }
  });
  return resolver->GetPromise();
}

// The design-property texts: an arrow function of the object giving its list.
const char* const kViewDesign =
    "(obj)=>[\n"
    "  new DesignProperty(\"name\", DesignPropertyValueType.String, obj.name),\n"
    "  new DesignProperty(\"visible\", DesignPropertyValueType.Boolean, obj.visible, true, [new "
    "DesignPropertyValue(true, \"Visible\"), new DesignPropertyValue(false, \"Collapsed\")]),\n"
    "  new DesignProperty(\"align\", DesignPropertyValueType.Integer, obj.align, Align.None, [new "
    "DesignPropertyValue(Align.None, \"None\", undefined, \"Align.None\"), new DesignPropertyValue(Align.Left, "
    "\"Left\", undefined, \"Align.Left\"), new DesignPropertyValue(Align.Top, \"Top\", undefined, \"Align.Top\"), new "
    "DesignPropertyValue(Align.Right, \"Right\", undefined, \"Align.Right\"), new DesignPropertyValue(Align.Bottom, "
    "\"Bottom\", undefined, \"Align.Bottom\"), new DesignPropertyValue(Align.Client, \"Client\", undefined, "
    "\"Align.Client\")]),\n"
    "  new DesignProperty(\"left\", DesignPropertyValueType.String, obj.left),\n"
    "  new DesignProperty(\"top\", DesignPropertyValueType.String, obj.top),\n"
    "  new DesignProperty(\"width\", DesignPropertyValueType.String, obj.width),\n"
    "  new DesignProperty(\"height\", DesignPropertyValueType.String, obj.height),\n"
    "  new DesignProperty(\"margins\", DesignPropertyValueType.Object, obj.margins),\n"
    "  new DesignProperty(\"font\", DesignPropertyValueType.Object, obj.font),\n"
    "  new DesignProperty(\"hint\", DesignPropertyValueType.String, obj.hint),\n"
    "  new DesignProperty(\"tabStop\", DesignPropertyValueType.Boolean, obj.tabStop, true),\n"
    "  new DesignProperty(\"tabOrder\", DesignPropertyValueType.Integer, obj.tabOrder, 0)\n"
    "]";
const char* const kMarginsDesign =
    "(obj)=>[\n"
    "  new DesignProperty(\"left\", DesignPropertyValueType.String, obj.left, 0),\n"
    "  new DesignProperty(\"top\", DesignPropertyValueType.String, obj.top, 0),\n"
    "  new DesignProperty(\"right\", DesignPropertyValueType.String, obj.right, 0),\n"
    "  new DesignProperty(\"bottom\", DesignPropertyValueType.String, obj.bottom, 0)\n"
    "]";
const char* const kFontStyleDesign =
    "(obj)=>[\n"
    "  new DesignProperty(\"bold\", DesignPropertyValueType.Boolean, obj.bold, false),\n"
    "  new DesignProperty(\"italic\", DesignPropertyValueType.Boolean, obj.italic, false),\n"
    "  new DesignProperty(\"underline\", DesignPropertyValueType.Boolean, obj.underline, false),\n"
    "  new DesignProperty(\"strikethrough\", DesignPropertyValueType.Boolean, obj.strikethrough, false)\n"
    "]";

//! The font list's text; the default name is the project's, byte for byte, since hosts compare it.
std::string FontDesign() {
  return std::string("(obj)=>[\n  new DesignProperty(\"name\", DesignPropertyValueType.String, obj.name, ") +
         JSQuotedString(kDefaultFontName) +
         "),\n"
         "  new DesignProperty(\"size\", DesignPropertyValueType.Integer, obj.size, " +
         std::to_string(kDefaultFontSize) +
         "),\n"
         "  new DesignProperty(\"style\", DesignPropertyValueType.Object, obj.style)\n"
         "]";
}

//! The text evaluated again on each call, its function called with the object alone.
TRef<TV8Array> DesignProperties(Tv8Context* context, Tv8Object* object, const std::string& text,
                                const std::string& scriptName) {
  const TRef<Tv8Function> list = context->Eval<TRef<Tv8Function>>(scriptName, text);
  return list->Call<TRef<TV8Array>, Variant>(nullptr, TTypeHelper::ObjectToVariant(object));
}

// The font-name choices live with the context that asked for them: kept by its global object
// under a symbol, so that they go with it and a later context makes its own.
const char* const kFontsKey = "globalThis[Symbol.for('kestrova.designFonts')]";

TUIAttributeValues* FontChoices(Tv8Context* context) {
  const Variant kept = context->Eval<Variant>("__view.font.__fonts.js", kFontsKey);
  if (auto* fonts = TTypeHelper::VariantAsObject<TUIAttributeValues>(kept)) return fonts;
  const TRef<TUIAttributeValues> fonts(context->New<TUIAttributeValues>());
  const auto add = [&](const std::string& value, const std::string& label) {
    fonts->Add(TRef<IUIAttributeValue>(
        ::kestrova::New<TUIDesignPropertyValue>(context, Variant(value), label, std::string(), std::string())));
  };
  add(std::string(), "Default(Parent Font)");
  if (TStringList* names = ScriptSession(context).AvailableFonts())
    for (int32_t i = 0; i < names->Count(); ++i) {
      std::string name = names->Get(i);
      const size_t first = name.find_first_not_of('@');
      name = first == std::string::npos ? std::string() : name.substr(first);
      add(name, name);
    }
  const TRef<Tv8Function> keep = context->Eval<TRef<Tv8Function>>(
      "__view.font.__fonts.js", std::string("(fonts) => { Object.defineProperty(") +
                                    "globalThis, Symbol.for('kestrova.designFonts'), { value: fonts, "
                                    "configurable: true }); }");
  keep->Call<Variant, Variant>(nullptr, TTypeHelper::ObjectToVariant(fonts.get()));
  return fonts.get();
}

//! The plain properties of "View" (and so of "TopmostView"), so that handlers see their view; the
//! view wrappers bring the rest.
template <class T>
TClassTemplate<T>* ViewProperties(TClassTemplate<T>* view) {
  using V = TUIView;
  return view
      ->template Property<std::string>(
          "name", [](Tv8Context*, T* s) { return s->GetName(); },
          [](Tv8Context*, T* s, const std::string& v) { s->SetName(v); }, "name: string")
      ->template Property<std::string>(
          "caption", [](Tv8Context*, T* s) { return s->GetCaption(); },
          [](Tv8Context*, T* s, const std::string& v) { s->SetCaption(v); }, "caption: string")
      ->template Property<int32_t>(
          "align", [](Tv8Context*, T* s) { return s->GetAlign(); },
          [](Tv8Context*, T* s, const int32_t& v) { s->SetAlign(v); }, "align: Align")
      ->template Property<Variant>(
          "left", [](Tv8Context*, T* s) { return s->GetLeft(); },
          [](Tv8Context*, T* s, const Variant& v) { s->SetLeft(v); }, "left: number | string")
      ->template Property<Variant>(
          "top", [](Tv8Context*, T* s) { return s->GetTop(); },
          [](Tv8Context*, T* s, const Variant& v) { s->SetTop(v); }, "top: number | string")
      ->template Property<Variant>(
          "width", [](Tv8Context*, T* s) { return s->GetWidth(); },
          [](Tv8Context*, T* s, const Variant& v) { s->SetWidth(v); }, "width: number | string")
      ->template Property<Variant>(
          "height", [](Tv8Context*, T* s) { return s->GetHeight(); },
          [](Tv8Context*, T* s, const Variant& v) { s->SetHeight(v); }, "height: number | string")
      ->template Property<bool>(
          "visible", [](Tv8Context*, T* s) { return s->GetVisible(); },
          [](Tv8Context*, T* s, const bool& v) { s->SetVisible(v); }, "visible: boolean")
      ->template Property<bool>(
          "enabled", [](Tv8Context*, T* s) { return s->GetEnabled(); },
          [](Tv8Context*, T* s, const bool& v) { s->SetEnabled(v); }, "enabled: boolean")
      ->template Property<bool>(
          "border", [](Tv8Context*, T* s) { return s->GetBorder(); },
          [](Tv8Context*, T* s, const bool& v) { s->SetBorder(v); }, "border: boolean")
      ->template Property<std::string>(
          "background", [](Tv8Context*, T* s) { return s->GetBackground(); },
          [](Tv8Context*, T* s, const std::string& v) { s->SetBackground(v); }, "background: string")
      ->template Property<std::string>(
          "foreground", [](Tv8Context*, T* s) { return s->GetForeground(); },
          [](Tv8Context*, T* s, const std::string& v) { s->SetForeground(v); }, "foreground: string")
      ->template Property<std::string>(
          "hint", [](Tv8Context*, T* s) { return s->GetHint(); },
          [](Tv8Context*, T* s, const std::string& v) { s->SetHint(v); }, "hint: string")
      ->template Property<int32_t>(
          "cursor", [](Tv8Context*, T* s) { return s->GetCursor(); },
          [](Tv8Context*, T* s, const int32_t& v) { s->SetCursor(v); }, "cursor: Cursor")
      ->template Property<bool>(
          "tabStop", [](Tv8Context*, T* s) { return s->GetTabStop(); },
          [](Tv8Context*, T* s, const bool& v) { s->SetTabStop(v); }, "tabStop: boolean")
      ->template Property<int32_t>(
          "tabOrder", [](Tv8Context*, T* s) { return s->GetTabOrder(); },
          [](Tv8Context*, T* s, const int32_t& v) { s->SetTabOrder(v); }, "tabOrder: number")
      ->template Property<Variant>(
          "parent",
          [](Tv8Context*, T* s) {
            if (V* parent = s->Parent()) return Variant::FromObject(parent);
            Tv8Object* app = s->Application();
            return app ? Variant::FromObject(app) : Variant::Null();
          },
          [](Tv8Context*, T* s, const Variant& v) {
            V* parent = TTypeHelper::VariantAsObject<V>(v);
            if (!parent && VarHasValue(v)) throw Tv8Exception(v8ErrorRefused, "View.parent property can only accept View object!");
            s->SetParent(parent);
          },
          "parent: View")
      ->template Property<Variant>(
          "app",
          [](Tv8Context*, T* s) {
            Tv8Object* app = s->Application();
            return app ? Variant::FromObject(app) : Variant::Null();
          },
          {}, "readonly app: App")
      ->template Property<Variant>(
          "application",
          [](Tv8Context*, T* s) {
            Tv8Object* app = s->Application();
            return app ? Variant::FromObject(app) : Variant::Null();
          },
          {}, "readonly application: App")
      ->template Property<Variant>(
          "children", [](Tv8Context*, T* s) { return ObjectArray(s->Children()); }, {}, "readonly children: View[]")
      ->template Property<double>(
          "hwnd", [](Tv8Context*, T* s) { return static_cast<double>(s->HWND()); }, {}, "readonly hwnd: number")
      ->template Property<bool>(
          "disposed", [](Tv8Context*, T* s) { return s->Disposed(); }, {}, "readonly disposed: boolean")
      ->template Property<Variant>(
          "font", [](Tv8Context*, T* s) { return TTypeHelper::ObjectToVariant(s->GetFont()); },
          [](Tv8Context* c, T* s, const Variant& v) {
            TRef<TUIFont> font;
            if (!TUIFont::IsFontObject(&ScriptSession(c), v, font) && VarHasValue(v))
              throw Tv8Exception(v8ErrorRefused, "View.font accepts a Font object or a font literal.");
            s->SetFont(font.get());
          },
          "font: Font")
      ->template Property<Variant>(
          "bounds", [](Tv8Context* c, T* s) { return Bounds(c, s, true); },
          [](Tv8Context*, T* s, const Variant& v) { SetBounds(s, v, true); }, "bounds: any")
      ->template Property<Variant>(
          "boundsF", [](Tv8Context* c, T* s) { return Bounds(c, s, false); },
          [](Tv8Context*, T* s, const Variant& v) { SetBounds(s, v, false); }, "boundsF: any /*bounds of floats*/")
      ->template Property<Variant>(
          "margins", [](Tv8Context*, T* s) { return TTypeHelper::ObjectToVariant(s->GetMargins()); },
          [](Tv8Context*, T* s, const Variant& v) { SetMargins(s, v); }, "get margins(): Margins")
      // A setter has no result type.
      ->TypeDefine("set margins(m: Margins | MarginsIntf | number | string)");
}

//! The event members of "View": a function sets the handler and answers the one before; without
//! one activate fires an activation from the view, focus focuses it, the others remove theirs.
template <class T>
TClassTemplate<T>* ViewEvents(TClassTemplate<T>* view) {
  using F = TRef<Tv8Function>;
  struct TSetter {
    const char* Name;
    TUIBuiltinEvent Event;
    const char* Declaration;
    const char* Plain;  //!< the no-argument form, when declared
  };
  static const TSetter setters[] = {
      {"click", beClick, "click( handler: (e: ViewMouseEvent)=> any ): any", "click(): void"},
      {"dblClick", beDoubleClick, "dblClick( handler: (e: ViewMouseEvent)=> any ): any", "dblClick(): void"},
      {"doubleClick", beDoubleClick, "doubleClick( handler: (e: ViewMouseEvent)=> any ): any", "doubleClick(): void"},
      {"contextMenu", beContextMenu, "contextMenu( handler: (e: ViewMouseEvent)=>any ): any", nullptr},
      {"mouseDown", beMouseDown, "mouseDown( handler: (e: ViewMouseEvent)=> any ): any", nullptr},
      {"mouseUp", beMouseUp, "mouseUp( handler: (e: ViewMouseEvent)=> any ): any", nullptr},
      {"mouseMove", beMouseMove, "mouseMove( handler: (e: ViewMouseEvent)=> any ): any", nullptr},
      {"keyDown", beKeyDown, "keyDown( handler: (e: ViewKeyEvent)=> any ): any", nullptr},
      {"resize", beResize, "resize( handler: (e: ViewEvent)=> any ): any", nullptr},
      {"focusLost", beFocusLost, "focusLost(handler: (e: ViewEvent)=> any): any", nullptr},
      {"close", beClose, "close( handler: (e: ViewCloseEvent)=> boolean ): any", nullptr},
  };
  for (const TSetter& setter : setters) {
    const TUIBuiltinEvent event = setter.Event;
    view->template Function<F, F>(
        setter.Name,
        [event](Tv8Context*, T* s, const F& h) {
          // A removal answers undefined.
          const F before = s->SetBuiltinHandler(event, h);
          return h ? before : F();
        },
        setter.Declaration);
    if (setter.Plain) view->TypeDefine(setter.Plain);
  }
  return view
      ->template Function<Variant, Variant>(
          "activate",
          [](Tv8Context*, T* s, const Variant& value) -> Variant {
            // Only a function is a handler: any other value activates the view.
            if (Tv8Function* handler = TTypeHelper::VariantAsObject<Tv8Function>(value)) {
              const F before = s->SetBuiltinHandler(beActivate, F(handler));
              return TTypeHelper::ObjectToVariant(before.get());
            }
            s->Activate(s, {}, {});
            return Variant();
          },
          "activate( handler: (e: ViewEvent)=> any ): any")
      ->TypeDefine("activate(): void")
      ->template Function<F, F>(
          "focus",
          [](Tv8Context*, T* s, const F& h) {
            if (h) return s->SetBuiltinHandler(beFocus, h);
            s->Focus();
            return F();
          },
          "focus(handler: (e: ViewEvent)=> any): any")
      ->TypeDefine("focus(): void")
      ->template Function<Variant, Variant>(
          "dispose",
          [](Tv8Context*, T* s, const Variant& value) -> Variant {
            if (Tv8Function* handler = TTypeHelper::VariantAsObject<Tv8Function>(value)) {
              const F before = s->SetBuiltinHandler(beDispose, F(handler));
              return TTypeHelper::ObjectToVariant(before.get());
            }
            // Closed once the calling script has returned.
            Queue([view = TRef<TUIView>(s)] { view->Close(Variant(), {}, {}); });
            return Variant();
          },
          "dispose( handler: (e: ViewEvent)=>any ): any")
      ->TypeDefine("dispose( result: any ): void")
      ->template Function<F, std::string, F>(
          "event", [](Tv8Context*, T* s, const std::string& name, const F& h) { return s->Event(name, h); },
          "event( name: string, handler: (...params: any[])=>any ): any");
}

//! The members of "View" that are one call of the view, and the modal show, the text measure,
//! the point conversion and the design properties.
template <class T>
TClassTemplate<T>* ViewOperations(TClassTemplate<T>* view) {
  using S = std::vector<std::string>;
  using A = std::vector<Variant>;
  return view->template Function<void>("invalidate", [](Tv8Context*, T* s) { s->Invalidate(); }, "invalidate(): void")
      ->template Function<Variant, TOpenArray<std::string>>(
          "show", [](Tv8Context*, T* s, const S& buttons) { return s->Show(buttons, {}); },
          "show( ...buttons: string[] ): any")
      ->template Function<void>("hide", [](Tv8Context*, T* s) { s->Hide(); }, "hide(): void")
      ->template Function<void>("lock", [](Tv8Context*, T* s) { s->LockUI(); }, "lock(): void")
      ->template Function<void>("unlock", [](Tv8Context*, T* s) { s->UnlockUI(); }, "unlock(): void")
      ->template Function<Variant, std::string, TOpenArray<Variant>>(
          "call", [](Tv8Context*, T* s, const std::string& method, const A& params) { return s->Call(method, params); },
          "call( method: string, ...params: any[]): any")
      ->template Function<Variant, std::string, TOpenArray<Variant>>(
          "callAsync",
          [](Tv8Context*, T* s, const std::string& method, const A& params) { return s->Call(method, params); },
          "callAsync( method: string, ...params: any[]): Promise<any>", true)
      ->template Function<Variant>("screenshot", [](Tv8Context*, T* s) { return s->Screenshot(); },
                                   "screenshot(): ArrayBuffer")
      ->template Function<TRef<Tv8Promise>, TOpenArray<std::string>>(
          "showModal", [](Tv8Context* c, T* s, const S& buttons) { return ShowModal(c, s, buttons); },
          "showModal( ...buttons: string[] ): Promise<any>")
      ->template Function<TRef<Tv8JsObject>, std::string, Variant>(
          "measureText",
          [](Tv8Context* c, T* s, const std::string& text, const Variant& fontValue) {
            TRef<TUIFont> font;
            if (!TUIFont::IsFontObject(&ScriptSession(c), fontValue, font)) font = nullptr;
            const TUIExtent extent = s->GetTextExtent(text, font.get());
            const TRef<Tv8JsObject> size = c->NewObject();
            size->Set<int32_t>("width", extent.Width);
            size->Set<int32_t>("height", extent.Height);
            return size;
          },
          "measureText( text: string, font?: Font | FontIntf): { width: number; height: number; }")
      ->template Function<TRef<Tv8JsObject>, int32_t, int32_t, Variant>(
          "clientToParent",
          [](Tv8Context* c, T* s, const int32_t& x, const int32_t& y, const Variant& parent) {
            const TUIPoint point = s->ClientToParent(TUIPoint{x, y}, TTypeHelper::VariantAsObject<TUIView>(parent));
            const TRef<Tv8JsObject> result = c->NewObject();
            result->Set<int32_t>("x", point.X);
            result->Set<int32_t>("y", point.Y);
            return result;
          },
          "clientToParent(x: number, y: number, parent?: View): any")
      ->template Function<TRef<TV8Array>>(
          "__designProperties",
          [](Tv8Context* c, T* s) {
            return DesignProperties(c, s, ScriptSession(c).IsDeveloperMode() ? kViewDesign : "(obj)=>[]",
                                    "__view.__DesignProperties.js");
          });
}

}  // namespace

// Views: "View" (implementation library, implementation class, owner: an application, or a view
// that becomes the parent and gives its application) and "TopmostView" (implementation class,
// application; its base "View" comes from the table), with their plain properties.
void BindViewChain(TClassTemplate<void>* classTemplate) {
  ViewOperations(ViewEvents(ViewProperties(As<TUIView>(classTemplate)
                     ->New<std::string, std::string, Variant>(
                         [](Tv8Context* c, const std::string& className, void*, const std::string& library,
                            const std::string& implementation, const Variant& owner) {
                           TUIView* parent = TTypeHelper::VariantAsObject<TUIView>(owner);
                           Tv8Object* app =
                               parent ? parent->Application() : TTypeHelper::VariantAsObject<TApplication>(owner);
                           // A relative library lies beside the calling script.
                           std::string path = library;
                           if (!path.empty() && path.front() != '/')
                             path = TPathHelper::SmartCombine(ScriptDirectory(c), path);
                           return ::kestrova::New<TUIView>(c, nullptr, &Manager(c), path, implementation, className,
                                                           app, parent, false, true);
                         },
                         "constructor(implementationLibrary?: string, implementationClass?: string, owner?: App | "
                         "View)"))));
}

void BindTopmostViewChain(TClassTemplate<void>* classTemplate) {
  As<TUITopmostView>(classTemplate)
      ->New<std::string, Variant>(
          [](Tv8Context* c, const std::string& className, void*, const std::string& implementation,
             const Variant& owner) {
            auto* app = TTypeHelper::VariantAsObject<TApplication>(owner);
            if (!app)
              throw Tv8Exception(v8ErrorRefused, className +
                              " (TopmostView) object cannot be created without application as parameter. If you have "
                              "created a custom Page or View, please check if your constructor is correct like: "
                              "constructor( app ) { super(app); ... }!");
            return ::kestrova::New<TUITopmostView>(c, nullptr, &Manager(c), std::string(), implementation, className,
                                                   app, nullptr, true, false);
          },
          "constructor(implementationClass?: string, app?: App)");
}


// ---- Margins, Font, FontStyle

void BindMarginsChain(TClassTemplate<void>* classTemplate) {
  using M = TUIMargins;
  auto* t = As<M>(classTemplate)->New<Variant, Variant, Variant, Variant>(
      [](Tv8Context* c, const std::string&, void*, const Variant& left, const Variant& top, const Variant& right,
         const Variant& bottom) {
        return Filled(::kestrova::New<M>(c, nullptr), [&](M* margins) {
          const auto side = [](const Variant& v) { return VarIsNullOrClear(v) ? Variant(int32_t(0)) : v; };
          margins->SetLeft(side(left));
          margins->SetTop(side(top));
          margins->SetRight(side(right));
          margins->SetBottom(side(bottom));
        });
      },
      "constructor( left: number | string, top: number | string, right: number | string, bottom: number | string ) ");
  const struct {
    const char* Name;
    Variant (M::*Get)();
    void (M::*Set)(const Variant&);
  } sides[] = {{"left", &M::GetLeft, &M::SetLeft},
               {"top", &M::GetTop, &M::SetTop},
               {"right", &M::GetRight, &M::SetRight},
               {"bottom", &M::GetBottom, &M::SetBottom}};
  for (const auto& side : sides) {
    const auto get = side.Get;
    const auto set = side.Set;
    t->Property<Variant>(
        side.Name, [get](Tv8Context*, M* s) { return (s->*get)(); },
        [set](Tv8Context*, M* s, const Variant& v) { (s->*set)(v); }, std::string(side.Name) + ": number | string");
  }
  t->Function<TRef<TV8Array>>("__designProperties", [](Tv8Context* c, M* s) {
    return DesignProperties(c, s, kMarginsDesign, "__view.margins.__DesignProperties.js");
  });
}

void BindFontChain(TClassTemplate<void>* classTemplate) {
  using F = TUIFont;
  As<F>(classTemplate)
      ->New<Variant, Variant, Variant, Variant>(
          [](Tv8Context* c, const std::string&, void*, const Variant& name, const Variant& size, const Variant&,
             const Variant& style) {
            // A font has no colour: the third argument is taken and dropped. What is left out
            // keeps the font's default.
            return Filled(::kestrova::New<F>(c, nullptr), [&](F* font) {
              if (!VarIsNullOrEmpty(name)) font->SetName(V2Str(name));
              if (!VarIsNullOrEmpty(size)) font->SetSize(V2Int(size, kDefaultFontSize));
              TRef<TUIFontStyle> read;
              if (TUIFontStyle::IsFontStyleObject(&ScriptSession(c), style, read)) font->SetStyle(read.get());
            });
          },
          "constructor( name: string, size: number, color: string, style: FontStyle )")
      ->Property<std::string>(
          "name", [](Tv8Context*, F* s) { return s->GetName(); },
          [](Tv8Context*, F* s, const std::string& v) { s->SetName(v); }, "name: string")
      ->Property<int32_t>(
          "size", [](Tv8Context*, F* s) { return s->GetSize(); },
          [](Tv8Context*, F* s, const int32_t& v) { s->SetSize(v); }, "size: number")
      ->Property<Variant>(
          "style", [](Tv8Context*, F* s) { return TTypeHelper::ObjectToVariant(s->GetStyle()); },
          [](Tv8Context* c, F* s, const Variant& v) {
            TRef<TUIFontStyle> style;
            if (!TUIFontStyle::IsFontStyleObject(&ScriptSession(c), v, style) && VarHasValue(v))
              throw Tv8Exception(v8ErrorRefused, "Font.style accepts a FontStyle object or a style literal.");
            s->SetStyle(style.get());
          },
          "style: FontStyle ")
      ->Function<TRef<TV8Array>>("__designProperties", [](Tv8Context* c, F* s) {
        const TRef<TV8Array> list = DesignProperties(c, s, FontDesign(), "__view.font.__DesignProperties.js");
        // The name's choices: the parent's font, then the session's fonts.
        if (list && list->Count() > 0)
          if (auto* name = TTypeHelper::VariantAsObject<TUIAttribute>(list->Get<Variant>(0)))
            name->SetPossibleValues(TRef<IUIAttributeValues>(FontChoices(c)));
        return list;
      });
}

void BindFontStyleChain(TClassTemplate<void>* classTemplate) {
  using S = TUIFontStyle;
  auto* t = As<S>(classTemplate)
                ->New<bool, bool, bool, bool>(
                    [](Tv8Context* c, const std::string&, void*, const bool& bold, const bool& italic,
                       const bool& underline, const bool& strikethrough) {
                      return Filled(::kestrova::New<S>(c, nullptr, nullptr), [&](S* style) {
                        style->SetBold(bold);
                        style->SetItalic(italic);
                        style->SetUnderline(underline);
                        style->SetStrikeout(strikethrough);
                      });
                    },
                    "constructor( bold: boolean, italic: boolean, underline: boolean, strikethrough: boolean )");
  const struct {
    const char* Name;
    bool (S::*Get)();
    void (S::*Set)(bool);
  } flags[] = {{"bold", &S::GetBold, &S::SetBold},
               {"italic", &S::GetItalic, &S::SetItalic},
               {"underline", &S::GetUnderline, &S::SetUnderline},
               {"strikethrough", &S::GetStrikeout, &S::SetStrikeout}};
  for (const auto& flag : flags) {
    const auto get = flag.Get;
    const auto set = flag.Set;
    t->Property<bool>(
        flag.Name, [get](Tv8Context*, S* s) { return (s->*get)(); },
        [set](Tv8Context*, S* s, const bool& v) { (s->*set)(v); }, std::string(flag.Name) + ": boolean");
  }
  t->Function<TRef<TV8Array>>("__designProperties", [](Tv8Context* c, S* s) {
    return DesignProperties(c, s, kFontStyleDesign, "__view.font.style.__DesignProperties.js");
  });
}

}  // namespace kestrova
