// v8.wrappers.UI.cpp - the script classes of the user-interface model built so far: the static
// facade "UI" over the session's UI manager, "UISession", the main window's panes ("UIMainView",
// "UIToolbar", "UIMainMenu", "UIMessages", "UIStatus") and "Command". No script makes one of
// them with new; the members whose wrappers come with later work say they are not built yet.
#include "Client.Command.h"
#include "Client.DocumentFile.h"
#include "Client.Session.h"
#include "Client.UI.Manager.h"
#include "Common.Exception.h"
#include "Common.Utils.Variants.h"
#include "v8.Binding.h"
#include "v8.wrappers.classes.h"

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

}  // namespace

void ExportUIClasses(Tv8Engine* e) {
  auto* ui = e->AddClass<TUIManager>("UI")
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
  // The members whose wrappers come with later work (the navigation tree, the icons, the
  // storages, the file dialog and the notifications).
  for (const char* member : {"navigation", "icons", "localStorage", "sessionStorage", "serverStorage"}) {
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

  e->AddClass<TUISession>("UISession")
      ->New<>(Refused<TUISession>("UISession"))
      ->Function<void, std::string>(
          "sendMessage", [](Tv8Context*, TUISession* s, const std::string& text) { s->SendMessage(text); },
          "sendMessage(msg: string): void /*to comunicate with active application sessions on this PC. This will "
          "trigger StartApp.onMessage(msg) as response.*/");

  e->AddClass<TUIMainView>("UIMainView")
      ->New<>(Refused<TUIMainView>("UIMainView"))
      ->Function<void>("lock", [](Tv8Context*, TUIMainView* s) { s->LockUI(); }, "lock(): void")
      ->Function<void>("unlock", [](Tv8Context*, TUIMainView* s) { s->UnlockUI(); }, "unlock(): void");
  PaneVisibility(e->AddClass<TUIToolbar>("UIToolbar")->New<>(Refused<TUIToolbar>("UIToolbar")));
  PaneVisibility(e->AddClass<TUIMainMenu>("UIMainMenu")->New<>(Refused<TUIMainMenu>("UIMainMenu")));
  auto* messages =
      PaneVisibility(e->AddClass<TUIMessages>("UIMessages")->New<>(Refused<TUIMessages>("UIMessages")));
  for (const char* member : {"addInfo", "addWarning", "addError"}) {
    const std::string name = member;
    messages->Function<void, TOpenArray<Variant>>(
        name, [name](Tv8Context*, TUIMessages*, const std::vector<Variant>&) { NotBuiltMember("UIMessages", name); },
        name + "(text: any, clickHandler?: ()=>any): void");
  }
  PaneVisibility(e->AddClass<TUIStatusBar>("UIStatus")
                     ->New<>(Refused<TUIStatusBar>("UIStatus"))
                     ->Function<void, std::string>(
                         "text", [](Tv8Context*, TUIStatusBar* s, const std::string& text) { s->Status(text); },
                         "text( status: string ): void"));

  // Commands reach scripts from native code; making one with new comes with its wrapper.
  e->AddClass<TCommand>("Command")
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

  // Document files reach scripts (a file's commands run with it as this, the properties
  // application is made with it); their members come with their wrappers.
  e->AddClass<TDocumentFile>("DocumentFile")->New<>([](Tv8Context*, const std::string&, void*) -> TDocumentFile* {
    throw Exception("Constructing document files in scripts is not built yet.");
  });
}

}  // namespace kestrova
