// v8.wrappers.UI.cpp - the script classes of the user-interface model built so far: the static
// facade "UI" over the session's UI manager, "UISession", the main window's panes ("UIMainView",
// "UIToolbar", "UIMainMenu", "UIMessages", "UIStatus") and "Command". No script makes one of
// them with new; the members whose wrappers come with later work say they are not built yet.
#include "Client.Application.h"
#include "Client.Application.Navigation.h"
#include "Client.Command.h"
#include "Client.Session.h"
#include "Client.UI.Manager.h"
#include "Client.UI.View.h"
#include "Common.Exception.h"
#include "Common.MainThread.h"
#include "Common.Utils.Variants.h"
#include "v8.Binding.h"
#include "v8.wrappers.classes.h"
#include "v8.wrappers.table.h"

namespace kestrova {

namespace {

//! The manager of the calling context's session, made on first use.
TUIManager& Manager(Tv8Context* context) { return *ScriptSession(context).GetUIManager(); }

//! show, hide and visible of a pane whose visibility reaches the host.
template <class T>
TClassTemplate<T>* PaneVisibility(TClassTemplate<T>* pane) {
  return pane->template Function<void>("show", [](Tv8Context*, T* s) { s->Visible(true); }, "show(): void")
      ->template Function<void>("hide", [](Tv8Context*, T* s) { s->Visible(false); }, "hide(): void")
      ->template Property<bool>(
          "visible", [](Tv8Context*, T* s) { return s->Visible(); }, [](Tv8Context*, T* s, const bool& v) { s->Visible(v); },
          "visible: boolean");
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
            if (!parent && VarHasValue(v)) throw Exception("View.parent property can only accept View object!");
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
          "disposed", [](Tv8Context*, T* s) { return s->Disposed(); }, {}, "readonly disposed: boolean");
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

}  // namespace

void BindUIChain(TClassTemplate<void>* classTemplate) {
  auto* ui = As<TUIManager>(classTemplate)
                 ->New<>(Refused<TUIManager>("UI"))
                 ->StaticProperty<double>(
                     "hwnd", [](Tv8Context* c) { return static_cast<double>(Manager(c).HWND()); }, {},
                     "static readonly hwnd: number")
                 ->StaticProperty<TUIMainMenu*>(
                     "menu", [](Tv8Context* c) { return Manager(c).MainMenu(); }, {}, "static readonly menu: UIMainMenu")
                 ->StaticProperty<TUIMainView*>(
                     "view", [](Tv8Context* c) { return Manager(c).MainView(); }, {}, "static readonly view: UIMainView")
                 ->StaticProperty<TUIToolbar*>(
                     "toolbar", [](Tv8Context* c) { return Manager(c).Toolbar(); }, {},
                     "static readonly toolbar: UIToolbar")
                 ->StaticProperty<TUIMessages*>(
                     "messages", [](Tv8Context* c) { return Manager(c).Messages(); }, {},
                     "static readonly messages: UIMessages")
                 ->StaticProperty<TUIStatusBar*>(
                     "status", [](Tv8Context* c) { return Manager(c).StatusBar(); }, {},
                     "static readonly status: UIStatus")
                 ->StaticFunction<void>("lock", [](Tv8Context* c) { Manager(c).LockUI(); }, "static lock(): void")
                 ->StaticFunction<void>("unlock", [](Tv8Context* c) { Manager(c).UnlockUI(); }, "static unlock(): void")
                 ->StaticProperty<int32_t>(
                     "cursor", [](Tv8Context* c) { return Manager(c).Cursor(); },
                     [](Tv8Context* c, const int32_t& v) { Manager(c).Cursor(v); }, "static cursor: Cursor")
                 ->StaticProperty<Variant>(
                     "sessions", [](Tv8Context* c) { return Manager(c).Sessions(); }, {},
                     "static readonly sessions: UISession[]")
                 ->StaticFunction<void, Variant>(
                     "alert", [](Tv8Context* c, const Variant& v) { Manager(c).Alert(v); }, "static alert( txt: string ): void")
                 ->StaticFunction<bool, Variant>(
                     "confirm", [](Tv8Context* c, const Variant& q) { return Manager(c).Confirm(V2Str(q)); },
                     "static confirm( question: string ): boolean")
                 ->StaticFunction<Variant, Variant, Variant>(
                     "prompt",
                     [](Tv8Context* c, const Variant& text, const Variant& input) {
                       return Manager(c).Prompt(V2Str(text), V2Str(input));
                     },
                     "static prompt( text: string, defaultInput?: string ): any");
  ui->StaticProperty<TUINavigation*>(
      "navigation", [](Tv8Context* c) { return ScriptNavigation(c); }, {}, "static readonly navigation: UINavigation");
  // The members whose wrappers come with later work (the icons, the storages, the file dialog
  // and the notifications).
  for (const char* member : {"icons", "localStorage", "sessionStorage", "serverStorage"}) {
    const std::string name = member;
    ui->StaticProperty<Variant>(name, [name](Tv8Context*) -> Variant { NotBuiltMember("UI", name); });
  }
  // Declared already, so that scripts calling them type-check; browse answers undefined when
  // cancelled.
  const struct {
    const char* Name;
    const char* Declaration;
  } pending[] = {{"browse", "static browse( options?: BrowseOptions ): string[] | undefined"},
                 {"toastNotify", "static toastNotify( title: string, text: string, launch?: string, image?: string ): any"}};
  for (const auto& member : pending) {
    const std::string name = member.Name;
    ui->StaticFunction<void, TOpenArray<Variant>>(
        name, [name](Tv8Context*, const std::vector<Variant>&) { NotBuiltMember("UI", name); }, member.Declaration);
  }
}

void BindUISessionChain(TClassTemplate<void>* classTemplate) {
  As<TUISession>(classTemplate)
      ->New<>(Refused<TUISession>("UISession"))
      ->Function<void, std::string>(
          "sendMessage", [](Tv8Context*, TUISession* s, const std::string& text) { s->SendMessage(text); },
          "sendMessage(msg: string): void /*to comunicate with active application sessions on this PC. This will "
          "trigger StartApp.onMessage(msg) as response.*/");
}

void BindUIMainViewChain(TClassTemplate<void>* classTemplate) {
  As<TUIMainView>(classTemplate)
      ->New<>(Refused<TUIMainView>("UIMainView"))
      ->Function<void>("lock", [](Tv8Context*, TUIMainView* s) { s->LockUI(); }, "lock(): void")
      ->Function<void>("unlock", [](Tv8Context*, TUIMainView* s) { s->UnlockUI(); }, "unlock(): void");
}

void BindUIToolbarChain(TClassTemplate<void>* classTemplate) {
  PaneVisibility(As<TUIToolbar>(classTemplate)->New<>(Refused<TUIToolbar>("UIToolbar")));
}

void BindUIMainMenuChain(TClassTemplate<void>* classTemplate) {
  PaneVisibility(As<TUIMainMenu>(classTemplate)->New<>(Refused<TUIMainMenu>("UIMainMenu")));
}

void BindUIMessagesChain(TClassTemplate<void>* classTemplate) {
  auto* messages = PaneVisibility(As<TUIMessages>(classTemplate)->New<>(Refused<TUIMessages>("UIMessages")));
  for (const char* member : {"addInfo", "addWarning", "addError"}) {
    const std::string name = member;
    messages->Function<void, TOpenArray<Variant>>(
        name, [name](Tv8Context*, TUIMessages*, const std::vector<Variant>&) { NotBuiltMember("UIMessages", name); },
        name + "(text: any, clickHandler?: ()=>any): void");
  }
}

void BindUIStatusChain(TClassTemplate<void>* classTemplate) {
  PaneVisibility(As<TUIStatusBar>(classTemplate)
                     ->New<>(Refused<TUIStatusBar>("UIStatus"))
                     ->Function<void, std::string>(
                         "text", [](Tv8Context*, TUIStatusBar* s, const std::string& text) { s->Status(text); },
                         "text( status: string ): void"));
}

// Views: "View" (implementation library, implementation class, owner: an application, or a view
// that becomes the parent and gives its application) and "TopmostView" (implementation class,
// application; its base "View" comes from the table), with their plain properties.
void BindViewChain(TClassTemplate<void>* classTemplate) {
  ViewEvents(ViewProperties(As<TUIView>(classTemplate)
                     ->New<std::string, std::string, Variant>(
                         [](Tv8Context* c, const std::string& className, void*, const std::string& library,
                            const std::string& implementation, const Variant& owner) {
                           TUIView* parent = TTypeHelper::VariantAsObject<TUIView>(owner);
                           Tv8Object* app =
                               parent ? parent->Application() : TTypeHelper::VariantAsObject<TApplication>(owner);
                           return ::kestrova::New<TUIView>(c, nullptr, &Manager(c), library, implementation, className,
                                                           app, parent, false, true);
                         },
                         "constructor(implementationLibrary?: string, implementationClass?: string, owner?: App | "
                         "View)")));
}

void BindTopmostViewChain(TClassTemplate<void>* classTemplate) {
  As<TUITopmostView>(classTemplate)
      ->New<std::string, Variant>(
          [](Tv8Context* c, const std::string& className, void*, const std::string& implementation,
             const Variant& owner) {
            auto* app = TTypeHelper::VariantAsObject<TApplication>(owner);
            if (!app)
              throw Exception(className +
                              " (TopmostView) object cannot be created without application as parameter. If you have "
                              "created a custom Page or View, please check if your constructor is correct like: "
                              "constructor( app ) { super(app); ... }!");
            return ::kestrova::New<TUITopmostView>(c, nullptr, &Manager(c), std::string(), implementation, className,
                                                   app, nullptr, true, false);
          },
          "constructor(implementationClass?: string, app?: App)");
}

// Commands reach scripts from native code; making one with new comes with its wrapper.
void BindCommandChain(TClassTemplate<void>* classTemplate) {
  As<TCommand>(classTemplate)
      ->New<>([](Tv8Context*, const std::string&, void*) -> TCommand* {
        throw Exception("Constructing commands in scripts is not built yet.");
      })
      ->Property<std::string>("group", [](Tv8Context*, TCommand* s) { return s->Group(); }, {}, "group: string")
      ->Property<std::string>(
          "label", [](Tv8Context*, TCommand* s) { return s->Label(); }, {}, "label: string | (()=>string)")
      ->Property<std::string>("shortcut", [](Tv8Context*, TCommand* s) { return s->Shortcut(); }, {},
                              "shortcut: string")
      ->Property<std::string>(
          "icon", [](Tv8Context*, TCommand* s) { return s->Icon() ? s->Icon()->Name() : std::string(); }, {},
          "icon: string")
      ->Property<bool>(
          "visible", [](Tv8Context*, TCommand* s) { return s->IsVisible(); }, {}, "visible: boolean | (()=>boolean)")
      ->Property<bool>(
          "enabled", [](Tv8Context*, TCommand* s) { return s->IsEnabled(); }, {}, "enabled: boolean | (()=>boolean)")
      ->Property<bool>(
          "checked", [](Tv8Context*, TCommand* s) { return s->IsChecked(); }, {}, "checked: boolean | (()=>boolean)");
}

}  // namespace kestrova
