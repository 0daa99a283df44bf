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
  // No reference is held while `fill` runs or on success. A TRef taken and dropped here would
  // bring the count back to zero and free the object before the binding saw it.
  try {
    fill(object);
  } catch (...) {
    // Taking a reference and letting it go is what frees the object. The rethrow then carries the
    // setter's own exception on to the script.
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
  // The script "/app/views/main.js" gives "/app/views", without the closing slash.
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

//! The value as a plain script object (no array, function or native object), nil otherwise.
Tv8JsObject* PlainObject(const Variant& value) {
  auto* object = TTypeHelper::VariantAsObject<Tv8JsObject>(value);
  // The cast alone is not enough, since arrays and functions are script objects too; the type tag
  // has to be exactly that of a plain object.
  return object && object->_v8_type == V8_TYPE_OBJECT ? object : nullptr;
}

//! left, top, width and height of the view's rectangle: rounded half to even, or as floats.
Variant Bounds(Tv8Context* context, TUIView* view, bool integers) {
  // The rectangle is read once, so the four numbers belong together. Position and size are rounded
  // separately: a left edge of 1.5 and a right edge of 3 give left 2 and width 2 as integers,
  // although the far edge lies at 3.
  const TUIRectF r = view->GetBounds();
  const TRef<Tv8JsObject> bounds = context->NewObject();
  const struct {
    const char* Key;
    float Value;
  } sides[] = {{"left", r.Left}, {"top", r.Top}, {"width", r.Right - r.Left}, {"height", r.Bottom - r.Top}};
  // nearbyint follows the current rounding mode, which by default takes halves to the even
  // neighbour: 2.5 becomes 2 and 3.5 becomes 4.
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
  // Null, a number, an array or a native object ends here without an exception, and the view keeps
  // its place.
  if (!bounds) return;
  // For `bounds` the binding converts to int32_t before the value becomes a float, so no fraction
  // reaches the view; `boundsF` keeps fractions as far as a float can hold them.
  const auto read = [bounds, integers](const char* key) {
    return integers ? static_cast<float>(bounds->Get<int32_t>(key)) : static_cast<float>(bounds->Get<double>(key));
  };
  // All four are read before the view is touched, so a getter that throws on "height" leaves the
  // rectangle as it was. No key is skipped when it is missing, unlike in SetMargins.
  const float left = read("left"), top = read("top"), width = read("width"), height = read("height");
  view->SetBounds(left, top, width, height);
}

//! A "Margins" object is handed to the view; a plain object sets the sides it has a value for;
//! anything else (a number, a size text) sets all four.
void SetMargins(TUIView* view, const Variant& value) {
  // Tested first, because a "Margins" object replaces the view's margins as a whole, while the
  // other forms below change the sides of the object the view already has.
  if (auto* margins = TTypeHelper::VariantAsObject<TUIMargins>(value)) return view->SetMargins(margins);
  TUIMargins* own = view->GetMargins();
  // Both loops below walk this table, so the sides are set in the same order whichever form the
  // script used. A call through a member pointer keeps virtual dispatch, so an overriding setter
  // is the one that runs.
  const struct {
    const char* Key;
    void (TUIMargins::*Set)(const Variant&);
  } sides[] = {{"left", &TUIMargins::SetLeft},
               {"top", &TUIMargins::SetTop},
               {"right", &TUIMargins::SetRight},
               {"bottom", &TUIMargins::SetBottom}};
  // With { left: 5 } only the left side changes and the other three stay, whereas the plain value
  // 5 goes past this block and is set on all four.
  if (Tv8JsObject* object = PlainObject(value)) {
    for (const auto& side : sides)
      if (const Variant v = object->Get<Variant>(side.Key); VarHasValue(v)) (own->*side.Set)(v);
    return;
  }
  for (const auto& side : sides) (own->*side.Set)(value);
}

//! The promise of a modal show or an asynchronous host call, settled once: by the close callback's value, with undefined when
//! Show did not take the callback (no host, a parent view), or rejected when the queued Show
//! raised; never once its context went.
class TModalShow {
public:
  // Held strongly until settled: the show waits on the host, and a collection meanwhile would
  // take the resolver nothing else holds.
  explicit TModalShow(TRef<Tv8PromiseResolver> resolver) : fResolver(std::move(resolver)) { fResolver->MakeStrong(); }
  // The state is shared through a shared_ptr instead: two copies would each hold the resolver and
  // could each try to settle it.
  TModalShow(const TModalShow&) = delete;
  TModalShow& operator=(const TModalShow&) = delete;
  // Settling has emptied fResolver, so the strong hold is not given up twice. A state that goes
  // unsettled only gives up the hold and leaves the promise pending.
  ~TModalShow() {
    if (Live()) fResolver->MakeWeak();
  }
  void Resolve(const Variant& value) {
    if (Tv8PromiseResolver* r = Live()) {
      // fResolver is emptied before the script engine is entered, so a second Resolve or Reject,
      // even one made during this call, finds nothing live and does nothing. `keep` holds the
      // object until MakeWeak has run.
      const TRef<Tv8PromiseResolver> keep = std::move(fResolver);
      r->Resolve<Variant>(value);
      r->MakeWeak();
    }
  }
  void Reject(const std::string& message) {
    // Same order as in Resolve. If the close callback has already settled the promise and Show
    // raises afterwards, the rejection ends at this test.
    if (Tv8PromiseResolver* r = Live()) {
      const TRef<Tv8PromiseResolver> keep = std::move(fResolver);
      r->Reject(message);
      r->MakeWeak();
    }
  }

private:
  // Gives the resolver only while it can still be used: it is not settled yet, and its context is
  // still there. The check is made at each use because the context may end while a show is
  // waiting.
  Tv8PromiseResolver* Live() const {
    if (!fResolver) return nullptr;
    Tv8Context* context = fResolver->js_context();
    return context && context->_context ? fResolver.get() : nullptr;
  }
  TRef<Tv8PromiseResolver> fResolver;
};

// Returns the promise at once and shows the view later from the queue. The queued task and the
// close callback share one TModalShow, and the last of them to go frees it.
TRef<Tv8Promise> ShowModal(Tv8Context* context, TUIView* view, const std::vector<std::string>& buttons) {
  const TRef<Tv8PromiseResolver> resolver = context->NewPromiseResolver();
  auto state = std::make_shared<TModalShow>(resolver);
  // Shown once the calling script has returned.
  Queue([view = TRef<TUIView>(view), buttons, state] {
    // By now the calling script has returned and could not catch anything, so a std::exception
    // becomes the promise's rejection instead of leaving the queued task.
    try {
      bool taken = false;
      // The callback holds its own share of the state and so may run long after this task has
      // ended. `taken` is a local and is only good until the task returns.
      view->Show(buttons, [state](const Variant& result) { state->Resolve(result); }, &taken);
      // Without this the promise would stay pending for good when nobody kept the callback. If the
      // callback already ran inside Show, the state is settled and this call has no effect.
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
// The closing 0 of each entry agrees with what the Margins constructor gives a side that was left
// out; change both together.
const char* const kMarginsDesign =
    "(obj)=>[\n"
    "  new DesignProperty(\"left\", DesignPropertyValueType.String, obj.left, 0),\n"
    "  new DesignProperty(\"top\", DesignPropertyValueType.String, obj.top, 0),\n"
    "  new DesignProperty(\"right\", DesignPropertyValueType.String, obj.right, 0),\n"
    "  new DesignProperty(\"bottom\", DesignPropertyValueType.String, obj.bottom, 0)\n"
    "]";
// These are the script's member names, so the last one is `strikethrough`, although the native
// accessors behind it are called Strikeout.
const char* const kFontStyleDesign =
    "(obj)=>[\n"
    "  new DesignProperty(\"bold\", DesignPropertyValueType.Boolean, obj.bold, false),\n"
    "  new DesignProperty(\"italic\", DesignPropertyValueType.Boolean, obj.italic, false),\n"
    "  new DesignProperty(\"underline\", DesignPropertyValueType.Boolean, obj.underline, false),\n"
    "  new DesignProperty(\"strikethrough\", DesignPropertyValueType.Boolean, obj.strikethrough, false)\n"
    "]";

//! The font list's text; the default name is the project's, byte for byte, since hosts compare it.
std::string FontDesign() {
  // Put together at run time because two defaults come from native constants. The name goes
  // through JSQuotedString since it lands in script source, where a bare quote would end the
  // literal; the size is written as digits.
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
  // The text is an expression, so this gives the arrow function itself and builds nothing yet.
  // DesignProperty, Align and the other names in it are looked up when the function is called, so
  // the context has to know them by then.
  const TRef<Tv8Function> list = context->Eval<TRef<Tv8Function>>(scriptName, text);
  return list->Call<TRef<TV8Array>, Variant>(nullptr, TTypeHelper::ObjectToVariant(object));
}

// The font-name choices live with the context that asked for them: kept by its global object
// under a symbol, so that they go with it and a later context makes its own.
const char* const kFontsKey = "globalThis[Symbol.for('kestrova.designFonts')]";

// Answers the list this context already keeps, or builds it once and stores it. The caller gets a
// bare pointer and has to take its own reference if it wants to hold the list.
TUIAttributeValues* FontChoices(Tv8Context* context) {
  // Symbol.for gives the same symbol for the same key each time, so this finds what the function
  // below defined. On the first call the value is undefined, the cast gives nothing, and the list
  // is built.
  const Variant kept = context->Eval<Variant>("__view.font.__fonts.js", kFontsKey);
  if (auto* fonts = TTypeHelper::VariantAsObject<TUIAttributeValues>(kept)) return fonts;
  const TRef<TUIAttributeValues> fonts(context->New<TUIAttributeValues>());
  const auto add = [&](const std::string& value, const std::string& label) {
    fonts->Add(TRef<IUIAttributeValue>(
        ::kestrova::New<TUIDesignPropertyValue>(context, Variant(value), label, std::string(), std::string())));
  };
  // The empty name comes first in the list, ahead of the session's fonts, and stands for the
  // parent's font.
  add(std::string(), "Default(Parent Font)");
  // A session without a font list leaves the entry above as the only choice.
  if (TStringList* names = ScriptSession(context).AvailableFonts())
    for (int32_t i = 0; i < names->Count(); ++i) {
      std::string name = names->Get(i);
      // Leading '@' characters are cut off: "@Arial" becomes "Arial", a name without one stays
      // whole, and a name of nothing but '@' becomes empty.
      const size_t first = name.find_first_not_of('@');
      name = first == std::string::npos ? std::string() : name.substr(first);
      add(name, name);
    }
  // The key has to be the one in kFontsKey, or the list would be built anew on each call. The
  // property is not writable or enumerable, so a plain assignment does not replace it, but
  // `configurable` still lets it be redefined or deleted.
  const TRef<Tv8Function> keep = context->Eval<TRef<Tv8Function>>(
      "__view.font.__fonts.js", std::string("(fonts) => { Object.defineProperty(") +
                                    "globalThis, Symbol.for('kestrova.designFonts'), { value: fonts, "
                                    "configurable: true }); }");
  keep->Call<Variant, Variant>(nullptr, TTypeHelper::ObjectToVariant(fonts.get()));
  // The local reference ends with this return; from here the property on the global object keeps
  // the list.
  return fonts.get();
}

//! The host interfaces are not thread-safe: the call is made on the main thread once the calling
//! script returned, and only the waiting for it is asynchronous.
TRef<Tv8Promise> CallAsync(Tv8Context* context, TUIView* view, const std::string& method,
                           const std::vector<Variant>& params) {
  // Works as ShowModal does, with TModalShow settling the promise. The task holds copies of the
  // method name and the parameters, because the caller's own are gone when the queue runs, and a
  // reference that keeps the view.
  const TRef<Tv8PromiseResolver> resolver = context->NewPromiseResolver();
  auto state = std::make_shared<TModalShow>(resolver);
  Queue([view = TRef<TUIView>(view), method, params, state] {
    try {
      // Call gives its result directly, so there is no later callback to wait for: the promise is
      // settled before this task ends.
      state->Resolve(view->Call(method, params));
    } catch (const std::exception& e) {
      state->Reject(e.what());
    }
  });
  return resolver->GetPromise();
}

Variant ApplicationOf(TUIView* view) {
  Tv8Object* app = view->Application();
  // A view without an application answers null here, not undefined.
  return app ? Variant::FromObject(app) : Variant::Null();
}

}  // namespace

// ---- View and TopmostView: one registration per member row

namespace {

using TViewBuiltin = std::pair<const char*, TUIBuiltinEvent>;
// The handler members and their events; click, dblClick and doubleClick answer undefined on a
// removal, the others the handler they removed.
const TViewBuiltin kViewHandlers[] = {
    {"click", beClick},         {"dblClick", beDoubleClick}, {"doubleClick", beDoubleClick},
    {"contextMenu", beContextMenu}, {"mouseDown", beMouseDown}, {"mouseUp", beMouseUp},
    {"mouseMove", beMouseMove}, {"keyDown", beKeyDown},      {"resize", beResize},
    {"focusLost", beFocusLost}, {"close", beClose},
};

}  // namespace

// Runs once per table row while the class is being registered; the lambdas run later, at each
// script access, with the view as `s`. They capture plain values such as the event or a flag,
// never the row. The constructor is recognised by the row's kind, so it is tested before the
// names.
void ViewMemberRow(TClassTemplate<void>* t, const TScriptMemberRow& r) {
  using V = TUIView;
  using F = TRef<Tv8Function>;
  using S = std::vector<std::string>;
  using A = std::vector<Variant>;
  auto* view = As<V>(t);
  const std::string_view name = r.Name;
// A plain property over the view's getter and setter of the member.
#define KS_VIEW_PROPERTY(Type, Member)                                                          \
  view->Property<Type>(                                                                        \
      r.Name, [](Tv8Context*, V* s) -> Type { return s->Get##Member(); },                      \
      [](Tv8Context*, V* s, const Type& v) { s->Set##Member(v); }, r.Declaration)
  if (r.Kind == TScriptMemberKind::Constructor) {
    view->New<std::string, std::string, Variant>(
        [](Tv8Context* c, const std::string& className, void*, const std::string& library,
           const std::string& implementation, const Variant& owner) {
          // The owner may be a view or an application. A parent view lends its application;
          // otherwise the owner itself is tried as one. Any other value leaves both null and
          // raises nothing here, while TopmostView refuses it.
          V* parent = TTypeHelper::VariantAsObject<V>(owner);
          Tv8Object* app = parent ? parent->Application() : TTypeHelper::VariantAsObject<TApplication>(owner);
          // A relative library lies beside the calling script.
          std::string path = library;
          // An empty library stays empty and a rooted path is taken as it stands. "lib/a.so" named
          // by the script "/app/main.js" is combined with "/app".
          if (!path.empty() && path.front() != '/') path = TPathHelper::SmartCombine(ScriptDirectory(c), path);
          return ::kestrova::New<V>(c, nullptr, &Manager(c), path, implementation, className, app, parent, false, true);
        },
        r.Declaration);
  } else if (name == "app" || name == "application") {
    view->Property<Variant>(r.Name, [](Tv8Context*, V* s) { return ApplicationOf(s); }, {}, r.Declaration);
  } else if (name == "parent") {
    // A view without a parent view answers its application, and null if it has neither. The setter
    // accepts views only, so an application read here cannot be assigned back.
    view->Property<Variant>(
        r.Name,
        [](Tv8Context*, V* s) { return s->Parent() ? Variant::FromObject(s->Parent()) : ApplicationOf(s); },
        [](Tv8Context*, V* s, const Variant& v) {
          V* parent = TTypeHelper::VariantAsObject<V>(v);
          // Null and undefined pass this test and reach SetParent as nullptr. Any other value that
          // is no view raises before the view has been changed.
          if (!parent && VarHasValue(v))
            throw Tv8Exception(v8ErrorRefused, "View.parent property can only accept View object!");
          s->SetParent(parent);
        },
        r.Declaration);
  } else if (name == "hwnd") {
    view->Property<double>(r.Name, [](Tv8Context*, V* s) { return static_cast<double>(s->HWND()); }, {}, r.Declaration);
  } else if (name == "children") {
    view->Property<Variant>(r.Name, [](Tv8Context*, V* s) { return ObjectArray(s->Children()); }, {}, r.Declaration);
  } else if (name == "name") {
    // The macro's second argument is pasted behind Get and Set, so `Name` calls GetName and
    // SetName. Each member registered this way needs both accessors, with the type named first.
    KS_VIEW_PROPERTY(std::string, Name);
  } else if (name == "caption") {
    KS_VIEW_PROPERTY(std::string, Caption);
  } else if (name == "background") {
    KS_VIEW_PROPERTY(std::string, Background);
  } else if (name == "foreground") {
    KS_VIEW_PROPERTY(std::string, Foreground);
  } else if (name == "hint") {
    KS_VIEW_PROPERTY(std::string, Hint);
  } else if (name == "align") {
    KS_VIEW_PROPERTY(int32_t, Align);
  } else if (name == "cursor") {
    KS_VIEW_PROPERTY(int32_t, Cursor);
  } else if (name == "tabOrder") {
    KS_VIEW_PROPERTY(int32_t, TabOrder);
  } else if (name == "left") {
    // The four sides are Variants and not numbers, so a size given as text reaches the view as the
    // script wrote it, whereas `bounds` and `boundsF` work with numbers alone.
    KS_VIEW_PROPERTY(Variant, Left);
  } else if (name == "top") {
    KS_VIEW_PROPERTY(Variant, Top);
  } else if (name == "width") {
    KS_VIEW_PROPERTY(Variant, Width);
  } else if (name == "height") {
    KS_VIEW_PROPERTY(Variant, Height);
  } else if (name == "visible") {
    KS_VIEW_PROPERTY(bool, Visible);
  } else if (name == "enabled") {
    KS_VIEW_PROPERTY(bool, Enabled);
  } else if (name == "border") {
    KS_VIEW_PROPERTY(bool, Border);
  } else if (name == "tabStop") {
    KS_VIEW_PROPERTY(bool, TabStop);
  } else if (name == "bounds" || name == "boundsF") {
    // Both names share one registration. The flag is worked out here and captured by value, so
    // getter and setter of a name agree on integers or floats.
    const bool integers = name == "bounds";
    view->Property<Variant>(
        r.Name, [integers](Tv8Context* c, V* s) { return Bounds(c, s, integers); },
        [integers](Tv8Context*, V* s, const Variant& v) { SetBounds(s, v, integers); }, r.Declaration);
  } else if (name == "margins") {
    view->Property<Variant>(
        r.Name, [](Tv8Context*, V* s) { return TTypeHelper::ObjectToVariant(s->GetMargins()); },
        [](Tv8Context*, V* s, const Variant& v) { SetMargins(s, v); }, r.Declaration);
  } else if (name == "font") {
    view->Property<Variant>(
        r.Name, [](Tv8Context*, V* s) { return TTypeHelper::ObjectToVariant(s->GetFont()); },
        [](Tv8Context* c, V* s, const Variant& v) {
          TRef<TUIFont> font;
          // IsFontObject fills `font` when the value can be read as one. A value that cannot
          // raises, except null and undefined, which go on to SetFont.
          if (!TUIFont::IsFontObject(&ScriptSession(c), v, font) && VarHasValue(v))
            throw Tv8Exception(v8ErrorRefused, "View.font accepts a Font object or a font literal.");
          s->SetFont(font.get());
        },
        r.Declaration);
  } else if (name == "disposed") {
    view->Property<bool>(r.Name, [](Tv8Context*, V* s) { return s->Disposed(); }, {}, r.Declaration);
  } else if (name == "invalidate") {
    view->Function<void>(r.Name, [](Tv8Context*, V* s) { s->Invalidate(); }, r.Declaration);
  } else if (name == "show") {
    // The empty braces mean that no close callback is given, so the script gets Show's own result;
    // showModal is the form that waits for the close through a promise.
    view->Function<Variant, TOpenArray<std::string>>(
        r.Name, [](Tv8Context*, V* s, const S& buttons) { return s->Show(buttons, {}); }, r.Declaration);
  } else if (name == "showModal") {
    view->Function<TRef<Tv8Promise>, TOpenArray<std::string>>(
        r.Name, [](Tv8Context* c, V* s, const S& buttons) { return ShowModal(c, s, buttons); }, r.Declaration);
  } else if (name == "hide") {
    view->Function<void>(r.Name, [](Tv8Context*, V* s) { s->Hide(); }, r.Declaration);
  } else if (name == "lock") {
    view->Function<void>(r.Name, [](Tv8Context*, V* s) { s->LockUI(); }, r.Declaration);
  } else if (name == "unlock") {
    view->Function<void>(r.Name, [](Tv8Context*, V* s) { s->UnlockUI(); }, r.Declaration);
  } else if (name == "call") {
    view->Function<Variant, std::string, TOpenArray<Variant>>(
        r.Name, [](Tv8Context*, V* s, const std::string& method, const A& params) { return s->Call(method, params); },
        r.Declaration);
  } else if (name == "callAsync") {
    // The promise is made here, not by the binding's pool thread: see CallAsync.
    view->Function<TRef<Tv8Promise>, std::string, TOpenArray<Variant>>(
        r.Name,
        [](Tv8Context* c, V* s, const std::string& method, const A& params) { return CallAsync(c, s, method, params); },
        r.Declaration);
  } else if (name == "event") {
    view->Function<F, std::string, F>(
        r.Name, [](Tv8Context*, V* s, const std::string& event, const F& h) { return s->Event(event, h); },
        r.Declaration);
  } else if (name == "activate") {
    view->Function<Variant, Variant>(
        r.Name,
        [](Tv8Context*, V* s, const Variant& value) -> Variant {
          // Only a function is a handler: any other value activates the view.
          if (Tv8Function* handler = TTypeHelper::VariantAsObject<Tv8Function>(value))
            return TTypeHelper::ObjectToVariant(s->SetBuiltinHandler(beActivate, F(handler)).get());
          s->Activate(s, {}, {});
          return Variant();
        },
        r.Declaration);
  } else if (name == "focus") {
    view->Function<F, F>(
        r.Name,
        [](Tv8Context*, V* s, const F& h) {
          // With a function this installs the handler and answers the one it replaced, and the
          // focus does not move. Without one the view takes the focus and the answer is empty.
          if (h) return s->SetBuiltinHandler(beFocus, h);
          s->Focus();
          return F();
        },
        r.Declaration);
  } else if (name == "dispose") {
    view->Function<Variant, Variant>(
        r.Name,
        [](Tv8Context*, V* s, const Variant& value) -> Variant {
          // A function only installs the dispose handler, and nothing is closed. Any other value,
          // or none, queues the close and answers undefined before it has happened. The queued
          // task holds its own reference, so the view lasts until then even if the script lets go
          // of it.
          if (Tv8Function* handler = TTypeHelper::VariantAsObject<Tv8Function>(value))
            return TTypeHelper::ObjectToVariant(s->SetBuiltinHandler(beDispose, F(handler)).get());
          // Closed once the calling script has returned.
          Queue([keep = TRef<V>(s)] { keep->Close(Variant(), {}, {}); });
          return Variant();
        },
        r.Declaration);
  } else if (name == "measureText") {
    view->Function<TRef<Tv8JsObject>, std::string, Variant>(
        r.Name,
        [](Tv8Context* c, V* s, const std::string& measured, const Variant& fontValue) {
          TRef<TUIFont> font;
          // A value that is no font raises nothing here, unlike the `font` setter: the text is
          // measured with nullptr for the font. The reset makes sure of that whatever the failed
          // read left behind.
          if (!TUIFont::IsFontObject(&ScriptSession(c), fontValue, font)) font = nullptr;
          const TUIExtent extent = s->GetTextExtent(measured, font.get());
          const TRef<Tv8JsObject> result = c->NewObject();
          result->Set<int32_t>("width", extent.Width);
          result->Set<int32_t>("height", extent.Height);
          return result;
        },
        r.Declaration);
  } else if (name == "clientToParent") {
    view->Function<TRef<Tv8JsObject>, int32_t, int32_t, Variant>(
        r.Name,
        [](Tv8Context* c, V* s, const int32_t& x, const int32_t& y, const Variant& parent) {
          // A third argument that is no view becomes nullptr, the same as passing no parent.
          const TUIPoint point = s->ClientToParent(TUIPoint{x, y}, TTypeHelper::VariantAsObject<V>(parent));
          const TRef<Tv8JsObject> result = c->NewObject();
          result->Set<int32_t>("x", point.X);
          result->Set<int32_t>("y", point.Y);
          return result;
        },
        r.Declaration);
  } else if (name == "screenshot") {
    view->Function<Variant>(r.Name, [](Tv8Context*, V* s) { return s->Screenshot(); }, r.Declaration);
  } else if (name == "__designProperties") {
    // Outside developer mode the text yields an empty array, so the caller gets a list it can walk
    // in both cases.
    view->Function<TRef<TV8Array>>(r.Name, [](Tv8Context* c, V* s) {
      return DesignProperties(c, s, ScriptSession(c).IsDeveloperMode() ? kViewDesign : "(obj)=>[]",
                              "__view.__DesignProperties.js");
    });
  } else {
    // The names not handled above are looked up in the handler table, whose members differ only in
    // their event and in what a removal answers. A name missing there too reaches the throw below
    // the loop.
    for (const auto& handler : kViewHandlers) {
      if (name != handler.first) continue;
      // dblClick and doubleClick lead to the same event, so a handler set through one name
      // replaces a handler set through the other.
      const auto event = handler.second;
      const bool answersRemoved = name != "click" && name != "dblClick" && name != "doubleClick";
      view->Function<F, F>(
          r.Name,
          [event, answersRemoved](Tv8Context*, V* s, const F& h) {
            // A null `h` removes the handler. Setting one answers the handler it replaced for all
            // names; keyDown(null) answers the removed handler, while click(null) answers an empty
            // reference because answersRemoved is false.
            const F before = s->SetBuiltinHandler(event, h);
            return h || answersRemoved ? before : F();
          },
          r.Declaration);
      return;
    }
    throw Tv8Exception(v8ErrorRefused, std::string("View has no member ") + r.Name + ".");
  }
#undef KS_VIEW_PROPERTY
}

void TopmostViewMemberRow(TClassTemplate<void>* t, const TScriptMemberRow& r) {
  // The row's name and kind are not looked at: whatever row arrives registers the constructor, so
  // the table must give this class no other kind of row.
  As<TUITopmostView>(t)->New<std::string, Variant>(
      [](Tv8Context* c, const std::string& className, void*, const std::string& implementation, const Variant& owner) {
        auto* app = TTypeHelper::VariantAsObject<TApplication>(owner);
        // Checked before anything is made, so a refused call leaves no half-built view. The
        // message shows className, the class being constructed, because a derived class that does
        // not pass `app` on to super() ends here.
        if (!app)
          throw Tv8Exception(v8ErrorRefused,
                             className +
                                 " (TopmostView) object cannot be created without application as parameter. If you "
                                 "have created a custom Page or View, please check if your constructor is correct "
                                 "like: constructor( app ) { super(app); ... }!");
        // There is no library and no parent view, and the last two flags are the reverse of those
        // that the View constructor passes.
        return ::kestrova::New<TUITopmostView>(c, nullptr, &Manager(c), std::string(), implementation, className, app,
                                               nullptr, true, false);
      },
      r.Declaration);
}

// ---- Margins, Font, FontStyle

void MarginsMemberRow(TClassTemplate<void>* t, const TScriptMemberRow& r) {
  using M = TUIMargins;
  auto* margins = As<M>(t);
  const std::string_view name = r.Name;
  if (r.Kind == TScriptMemberKind::Constructor) {
    margins->New<Variant, Variant, Variant, Variant>(
        [](Tv8Context* c, const std::string&, void*, const Variant& left, const Variant& top, const Variant& right,
           const Variant& bottom) {
          // If one of the setters raises, Filled frees the new object and passes the exception on.
          return Filled(::kestrova::New<M>(c, nullptr), [&](M* m) {
            // A side left out or null becomes the integer 0, so new Margins(4) gives 4, 0, 0, 0.
            // Assigning 4 to a view's `margins` sets all four sides instead.
            const auto side = [](const Variant& v) { return VarIsNullOrClear(v) ? Variant(int32_t(0)) : v; };
            m->SetLeft(side(left));
            m->SetTop(side(top));
            m->SetRight(side(right));
            m->SetBottom(side(bottom));
          });
        },
        r.Declaration);
    return;
  }
  if (name == "__designProperties") {
    margins->Function<TRef<TV8Array>>(r.Name, [](Tv8Context* c, M* s) {
      return DesignProperties(c, s, kMarginsDesign, "__view.margins.__DesignProperties.js");
    });
    return;
  }
  // Pairs each script name with its two accessors, so the registration below is written once for
  // the four sides.
  const struct {
    const char* Name;
    Variant (M::*Get)();
    void (M::*Set)(const Variant&);
  } sides[] = {{"left", &M::GetLeft, &M::SetLeft},
               {"top", &M::GetTop, &M::SetTop},
               {"right", &M::GetRight, &M::SetRight},
               {"bottom", &M::GetBottom, &M::SetBottom}};
  for (const auto& side : sides) {
    if (name != side.Name) continue;
    // The pointers are copied into locals for the lambdas to capture: the table lives on this
    // function's stack and is gone when a script reads the property.
    const auto get = side.Get;
    const auto set = side.Set;
    margins->Property<Variant>(
        r.Name, [get](Tv8Context*, M* s) { return (s->*get)(); },
        [set](Tv8Context*, M* s, const Variant& v) { (s->*set)(v); }, r.Declaration);
    return;
  }
  throw Tv8Exception(v8ErrorRefused, std::string("Margins has no member ") + r.Name + ".");
}

void FontMemberRow(TClassTemplate<void>* t, const TScriptMemberRow& r) {
  using F = TUIFont;
  auto* font = As<F>(t);
  const std::string_view name = r.Name;
  if (r.Kind == TScriptMemberKind::Constructor) {
    font->New<Variant, Variant, Variant, Variant>(
        [](Tv8Context* c, const std::string&, void*, const Variant& fontName, const Variant& size, const Variant&,
           const Variant& style) {
          // A font has no colour: the third argument is taken and dropped. What is left out keeps
          // the font's default.
          return Filled(::kestrova::New<F>(c, nullptr), [&](F* f) {
            if (!VarIsNullOrEmpty(fontName)) f->SetName(V2Str(fontName));
            // The fallback covers a size that is given but cannot be read as an integer. In new
            // Font("Arial") the size is missing, so SetSize is not called at all.
            if (!VarIsNullOrEmpty(size)) f->SetSize(V2Int(size, kDefaultFontSize));
            TRef<TUIFontStyle> read;
            // A third kind of outcome is silent: a style that cannot be read is left out here,
            // whereas assigning the same value to `style` raises.
            if (TUIFontStyle::IsFontStyleObject(&ScriptSession(c), style, read)) f->SetStyle(read.get());
          });
        },
        r.Declaration);
  } else if (name == "__designProperties") {
    font->Function<TRef<TV8Array>>(r.Name, [](Tv8Context* c, F* s) {
      // The evaluated text builds the entries without choices for the name. They are attached
      // natively below to the entry at index 0, so "name" has to stay first in FontDesign's text.
      const TRef<TV8Array> list = DesignProperties(c, s, FontDesign(), "__view.font.__DesignProperties.js");
      // The name's choices: the parent's font, then the session's fonts.
      if (list && list->Count() > 0)
        if (auto* first = TTypeHelper::VariantAsObject<TUIAttribute>(list->Get<Variant>(0)))
          first->SetPossibleValues(TRef<IUIAttributeValues>(FontChoices(c)));
      // A list that is empty, or whose first entry is no TUIAttribute, is answered as it came.
      return list;
    });
  } else if (name == "name") {
    font->Property<std::string>(
        r.Name, [](Tv8Context*, F* s) { return s->GetName(); },
        [](Tv8Context*, F* s, const std::string& v) { s->SetName(v); }, r.Declaration);
  } else if (name == "size") {
    font->Property<int32_t>(
        r.Name, [](Tv8Context*, F* s) { return s->GetSize(); },
        [](Tv8Context*, F* s, const int32_t& v) { s->SetSize(v); }, r.Declaration);
  } else if (name == "style") {
    font->Property<Variant>(
        r.Name, [](Tv8Context*, F* s) { return TTypeHelper::ObjectToVariant(s->GetStyle()); },
        [](Tv8Context* c, F* s, const Variant& v) {
          TRef<TUIFontStyle> style;
          // The same rule as for View.font: an unreadable value raises before the font is changed,
          // while null and undefined go on to SetStyle.
          if (!TUIFontStyle::IsFontStyleObject(&ScriptSession(c), v, style) && VarHasValue(v))
            throw Tv8Exception(v8ErrorRefused, "Font.style accepts a FontStyle object or a style literal.");
          s->SetStyle(style.get());
        },
        r.Declaration);
  } else {
    throw Tv8Exception(v8ErrorRefused, std::string("Font has no member ") + r.Name + ".");
  }
}

void FontStyleMemberRow(TClassTemplate<void>* t, const TScriptMemberRow& r) {
  using S = TUIFontStyle;
  auto* style = As<S>(t);
  const std::string_view name = r.Name;
  if (r.Kind == TScriptMemberKind::Constructor) {
    // The flags are told apart by position alone: new FontStyle(false, true, false, false) is
    // italic.
    style->New<bool, bool, bool, bool>(
        [](Tv8Context* c, const std::string&, void*, const bool& bold, const bool& italic, const bool& underline,
           const bool& strikethrough) {
          return Filled(::kestrova::New<S>(c, nullptr, nullptr), [&](S* s) {
            s->SetBold(bold);
            s->SetItalic(italic);
            s->SetUnderline(underline);
            s->SetStrikeout(strikethrough);
          });
        },
        r.Declaration);
    return;
  }
  if (name == "__designProperties") {
    style->Function<TRef<TV8Array>>(r.Name, [](Tv8Context* c, S* s) {
      return DesignProperties(c, s, kFontStyleDesign, "__view.font.style.__DesignProperties.js");
    });
    return;
  }
  // The last row is where the script's name `strikethrough` meets the native Strikeout accessors;
  // the constructor above makes the same match by position.
  const struct {
    const char* Name;
    bool (S::*Get)();
    void (S::*Set)(bool);
  } flags[] = {{"bold", &S::GetBold, &S::SetBold},
               {"italic", &S::GetItalic, &S::SetItalic},
               {"underline", &S::GetUnderline, &S::SetUnderline},
               {"strikethrough", &S::GetStrikeout, &S::SetStrikeout}};
  for (const auto& flag : flags) {
    if (name != flag.Name) continue;
    // Copied for the same reason as in MarginsMemberRow: the lambdas outlive this local table.
    const auto get = flag.Get;
    const auto set = flag.Set;
    style->Property<bool>(
        r.Name, [get](Tv8Context*, S* s) { return (s->*get)(); }, [set](Tv8Context*, S* s, const bool& v) { (s->*set)(v); },
        r.Declaration);
    return;
  }
  // Reached when the row is neither the constructor, the design list nor one of the four flags, so
  // a new member in the table needs its code here too.
  throw Tv8Exception(v8ErrorRefused, std::string("FontStyle has no member ") + r.Name + ".");
}

}  // namespace kestrova
