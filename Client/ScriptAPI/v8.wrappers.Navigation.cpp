// v8.wrappers.Navigation.cpp - the script classes of the navigation tree: "UINavigation" (the
// member "navigation" of "UI"), "UINavigationNode" and "UINavigationNodes". Beside the tree's own
// operations they hold the searches by application name, application class, application object
// or comparer, the node list's add and remove by name, application or node (adding an application
// moves its record under the list's application), and the icons by name. No script makes one of
// them with new.
#include "Client.Application.Navigation.h"
#include "Client.Application.h"
#include "Client.DocumentFile.h"
#include "Client.Icons.h"
#include "Client.Session.h"
#include "Common.Exception.h"
#include "Common.Utils.Variants.h"
#include "v8.Binding.h"
#include "v8.Handles.h"
#include "v8.wrappers.classes.h"
#include "v8.wrappers.table.h"

namespace kestrova {

namespace {

using N = TUINavigationNode;

Variant ObjectOrNull(Tv8Object* object) { return object ? Variant::FromObject(object) : Variant::Null(); }

const char* const kFindFirst = "ui.navigation.find( appOrClassOrComparer ) called with incorect parameter. ";
const char* const kFindLast = " must be text, application class, application object or comparer function.";
const char* const kChildFirst = "node.isChildOf( appNameOrClass ) called with incorect parameter. ";
const char* const kChildLast = " must be text, application class or application object.";
const char* const kIconRefused =
    "NavigationNode.Icon property accepts either icon name or Icon object. Icon object is obtained via "
    "\"await Icon.where().selectAsync()\" query, or created using \"new Icon()\".";
const char* const kAddRefused = "Nodes.add(nameOrAppOrFile) can be called only with app/file object or text.";
const char* const kRemoveRefused = "Nodes.remove(nameOrAppOrFile) can be called only with app object or text.";

[[noreturn]] void Refuse(const char* first, const char* parameter, const char* last) {
  throw Tv8Exception(v8ErrorRefused, std::string(first) + "\"" + parameter + "\"" + last);
}

//! What a search argument names: an application name, or a comparer (find and findAll only).
struct TSearch {
  std::string Name;
  TRef<Tv8Callable> Comparer;
};

//! The value as a script class (a class constructor), nil for anything else; the runtime hands
//! classes over as functions, so that a function's own source tells a class from a comparer.
Tv8Callable* ScriptClass(const Variant& value) {
  if (auto* cls = TTypeHelper::VariantAsObject<Tv8ClassConstructor>(value)) return cls;
  auto* function = TTypeHelper::VariantAsObject<Tv8Function>(value);
  if (!function) return nullptr;
  if (!Tv8ObjectHelper::FunctionExists(function, "toString")) return nullptr;
  const std::string source = Tv8ObjectHelper::Call<std::string, Variant>(function, "toString", {});
  return source.size() > 5 && source.starts_with("class") && (source[5] == ' ' || source[5] == '{') ? function
                                                                                                   : nullptr;
}

//! The application name of a text, a script class (its "__desc" object's "__name", else its
//! own name) or an application object; with comparers allowed, a function is the comparer. The
//! errors name the parameter as the member declares it.
TSearch SearchOf(const Variant& value, bool comparers) {
  const char* first = comparers ? kFindFirst : kChildFirst;
  const char* last = comparers ? kFindLast : kChildLast;
  const char* classParameter = comparers ? "appNameOrClassOrComparer" : "appNameOrClass";
  const char* parameter = comparers ? "appOrClassOrComparer" : "appNameOrClass";
  if (value.IsString()) return {V2Str(value), {}};
  if (auto* cls = ScriptClass(value)) {
    std::string name;
    const Variant descriptor = cls->Get<Variant>("__desc");
    if (auto* object = TTypeHelper::VariantAsObject<Tv8JsObject>(descriptor))
      name = V2Str(object->Get<Variant>("__name"));
    else
      name = V2Str(cls->Get<Variant>("name"));
    if (name.empty()) Refuse(first, classParameter, last);
    return {name, {}};
  }
  if (auto* app = TTypeHelper::VariantAsObject<TApplication>(value)) return {app->GetName(), {}};
  if (comparers)
    if (auto* function = TTypeHelper::VariantAsObject<Tv8Function>(value)) return {{}, TRef<Tv8Callable>(function)};
  Refuse(first, parameter, last);
}

//! The node test of a comparer: called with no receiver and the node, its result as a Boolean.
std::function<bool(N*)> Test(const TRef<Tv8Callable>& comparer) {
  return [comparer](N* node) {
    return V2Bool(comparer->CallAsFunction<Variant, Variant>(nullptr, Variant::FromObject(node)), false);
  };
}

Variant Find(N* from, const Variant& argument) {
  const TSearch search = SearchOf(argument, true);
  N* found = search.Comparer ? from->FindApp(Test(search.Comparer)) : from->FindApp(search.Name);
  return found ? Variant::FromObject(found) : Variant();
}

Variant FindAll(N* from, const Variant& argument) {
  const TSearch search = SearchOf(argument, true);
  return ObjectArray(search.Comparer ? from->FindApps(Test(search.Comparer)) : from->FindApps(search.Name));
}

//! The icon of that name in the session's icon list, nil when none bears it.
TIcon* IconNamed(Tv8Context* context, const std::string& name) {
  const TRef<TIcons> icons = ScriptSession(context).GetIcons();
  return icons ? icons->GetByName(name) : nullptr;
}

std::string IconName(TIcon* icon) { return icon ? icon->Name() : std::string(); }

//! True when a "PARENT" value names a parent (not null, unassigned, cleared or empty).
bool HasParent(const Variant& parent) { return VarHasValue(parent) && !V2Str(parent).empty(); }

//! nodes.add: a text makes a node of that text; an application first moves under the application
//! of the list's node (its record saved unless someone edits it) and then leaves any node it had;
//! a failed save puts "PARENT" back and changes nothing in the tree.
N* AddNode(TUINavigationNodes* list, const Variant& value) {
  if (value.IsString()) {
    const TRef<N> node = MakeRef<N>(list->Navigation(), list);
    node->Text(V2Str(value));
    list->Add(node.get());
    return node.get();
  }
  auto* app = TTypeHelper::VariantAsObject<TApplication>(value);
  if (!app) throw Tv8Exception(v8ErrorRefused, kAddRefused);
  N* parentNode = list->ParentNode();
  if (TApplication* parentApp = parentNode ? parentNode->App() : nullptr) {
    const Variant parent = app->GetValueByName("PARENT");
    // The node that shows the application elsewhere goes only once the move is saved.
    N* shown = nullptr;
    if (HasParent(parent) && list->Navigation())
      if (N* found = list->Navigation()->FindApp(app->GetName()); found && !found->IsRoot()) shown = found;
    const std::string parentID = parentApp->GetID();
    if (!HasParent(parent) || V2Str(parent) != parentID) {
      const bool editing = app->IsEditing();
      app->SetValueByName("PARENT", Variant(parentID));
      if (!editing) {
        try {
          app->Save();
        } catch (...) {
          // The record keeps its parent, the tree its node.
          app->SetValueByName("PARENT", parent);
          if (app->IsEditing()) app->Cancel();
          throw;
        }
      }
    }
    if (shown) {
      const TRef<N> keep(shown);
      shown->App(nullptr, false);
      shown->Delete();
    }
  }
  return list->Add(app, nullptr);
}

//! nodes.remove: below the list's node only; the node named by a text or an application, or the
//! node given, leaves the list.
void RemoveNode(TUINavigationNodes* list, const Variant& value) {
  N* parentNode = list->ParentNode();
  if (!parentNode) return;
  if (value.IsString()) {
    if (N* node = parentNode->FindApp(V2Str(value))) list->Delete(node);
    return;
  }
  if (auto* app = TTypeHelper::VariantAsObject<TApplication>(value)) {
    if (N* node = parentNode->FindApp(app->GetName())) list->Delete(node);
    return;
  }
  if (auto* node = TTypeHelper::VariantAsObject<N>(value)) {
    list->Delete(node);
    return;
  }
  throw Tv8Exception(v8ErrorRefused, kRemoveRefused);
}

//! click, dblClick and doubleClick: with an argument the handler is set and the previous one
//! returned; without one the event fires and undefined comes back. The runtime reads null as
//! undefined, so that the count of arguments tells them apart: null or undefined given removes
//! the handler.
template <Variant (N::*Set)(const Variant&), Variant (N::*Fire)()>
Variant HandlerOrFire(N* node, const std::vector<Variant>& arguments) {
  if (!arguments.empty()) return (node->*Set)(arguments.front());
  (node->*Fire)();
  return Variant();
}

}  // namespace

TUINavigation* ScriptNavigation(Tv8Context* context) {
  return TUINavigation::Of(ScriptSession(context).GetUIManager());
}

void BindUINavigationChain(TClassTemplate<void>* classTemplate) {
  using V = TUINavigation;
  auto* t =
      As<V>(classTemplate)
          ->New<>(Refused<V>("UINavigation"))
          ->Property<Variant>(
              "source", [](Tv8Context*, V* s) { return ObjectOrNull(s->Source()); },
              [](Tv8Context*, V* s, const Variant& v) {
                auto* list = TTypeHelper::VariantAsObject<TApplications>(v);
                if (!list && VarHasValue(v)) throw Exception("UINavigation.source accepts an application list only.");
                s->Source(list);
              },
              "source: any")
          ->Function<void>("show", [](Tv8Context*, V* s) { s->Show(); }, "show(): void")
          ->Function<void>("hide", [](Tv8Context*, V* s) { s->Hide(); }, "hide(): void")
          ->Property<Variant>(
              "focused", [](Tv8Context*, V* s) { return ObjectOrNull(s->Focused()); },
              [](Tv8Context*, V* s, const Variant& v) { s->Focused(TTypeHelper::VariantAsObject<N>(v)); },
              "focused: UINavigationNode")
          ->Property<N*>("root", [](Tv8Context*, V* s) { return s->Root(); }, {}, "root: UINavigationNode")
          ->Property<bool>(
              "searchBox", [](Tv8Context*, V* s) { return s->ShowSearchBox(); },
              [](Tv8Context*, V* s, const bool& v) { s->ShowSearchBox(v); }, "searchBox: boolean")
          ->Property<bool>(
              "visible", [](Tv8Context*, V* s) { return s->Visible(); },
              [](Tv8Context*, V* s, const bool& v) { s->Visible(v); }, "visible: boolean")
          ->Function<void>("lock", [](Tv8Context*, V* s) { s->LockUI(); }, "lock(): void")
          ->Function<void>("unlock", [](Tv8Context*, V* s) { s->UnlockUI(); }, "unlock(): void");
  t->Function<Variant, Variant>(
       "find", [](Tv8Context*, V* s, const Variant& what) { return Find(s->Root(), what); },
       "find( appOrClassOrComparer: string|__app|__class ): UINavigationNode");
  t->Function<Variant, Variant>(
      "findAll", [](Tv8Context*, V* s, const Variant& what) { return FindAll(s->Root(), what); },
      "findAll( appOrClassOrComparer: string|__app|__class|((n: UINavigationNode)=>Boolean) ): UINavigationNode[]");
}

void BindUINavigationNodeChain(TClassTemplate<void>* classTemplate) {
  auto* t =
      As<N>(classTemplate)
          ->New<>(Refused<N>("UINavigationNode"))
          ->Function<void, TOpenArray<Variant>>(
              "expand",
              [](Tv8Context*, N* s, const std::vector<Variant>& a) {
                s->Expand(!a.empty() && V2Bool(a.front(), false), true);
              },
              "expand( recursive?: boolean | false ): void")
          ->Function<void, TOpenArray<Variant>>(
              "collapse",
              [](Tv8Context*, N* s, const std::vector<Variant>& a) {
                s->Collapse(!a.empty() && V2Bool(a.front(), false), true);
              },
              "collapse( recursive?: boolean | false ): void")
          ->Property<bool>(
              "expanded", [](Tv8Context*, N* s) { return s->Expanded(); },
              [](Tv8Context*, N* s, const bool& v) { v ? s->Expand(false, true) : s->Collapse(false, true); },
              "expanded: boolean")
          ->Function<void>("focus", [](Tv8Context*, N* s) { s->Focus(); }, "focus(): void")
          ->Property<bool>("focused", [](Tv8Context*, N* s) { return s->Focused(); }, {}, "readonly focused: boolean")
          ->Function<Variant, TOpenArray<Variant>>(
              "click",
              [](Tv8Context*, N* s, const std::vector<Variant>& a) { return HandlerOrFire<&N::Click, &N::Click>(s, a); },
              "click( handler: (()=> any) ): any")
          ->Function<Variant, TOpenArray<Variant>>(
              "dblClick",
              [](Tv8Context*, N* s, const std::vector<Variant>& a) {
                return HandlerOrFire<&N::DblClick, &N::DblClick>(s, a);
              },
              "dblClick( handler: (()=> any) ): any")
          ->Function<Variant, TOpenArray<Variant>>(
              "doubleClick",
              [](Tv8Context*, N* s, const std::vector<Variant>& a) {
                return HandlerOrFire<&N::DblClick, &N::DblClick>(s, a);
              },
              "doubleClick( handler: (()=> any) ): any")
          ->Function<Variant, Variant>(
              "contextMenu", [](Tv8Context*, N* s, const Variant& handler) { return s->ContextMenu(handler); },
              "contextMenu( handler: (()=> any) ): any")
          ->Property<TUINavigationNodes*>(
              "nodes", [](Tv8Context*, N* s) { return s->Nodes(); }, {}, "readonly nodes: UINavigationNodes")
          ->Property<Variant>(
              "parent", [](Tv8Context*, N* s) { return ObjectOrNull(s->Parent()); }, {},
              "readonly parent: UINavigationNode")
          ->Property<Variant>(
              "app", [](Tv8Context*, N* s) { return ObjectOrNull(s->App()); },
              [](Tv8Context*, N* s, const Variant& v) {
                auto* app = TTypeHelper::VariantAsObject<TApplication>(v);
                if (!app && VarHasValue(v)) throw Exception("UINavigationNode.app accepts an App only.");
                s->App(app, false);
              },
              "app: App")
          ->Property<Variant>(
              "file", [](Tv8Context*, N* s) { return ObjectOrNull(s->File()); },
              [](Tv8Context*, N* s, const Variant& v) {
                auto* file = TTypeHelper::VariantAsObject<TDocumentFile>(v);
                if (!file && VarHasValue(v)) throw Exception("UINavigationNode.file accepts a DocumentFile only.");
                s->File(file);
              },
              "file: DocumentFile")
          ->Property<std::string>(
              "text", [](Tv8Context*, N* s) { return s->Text(); },
              [](Tv8Context*, N* s, const std::string& v) { s->Text(v); }, "text: string")
          ->Function<void>("delete", [](Tv8Context*, N* s) { s->Delete(); }, "delete(): void")
          ->Function<void>("remove", [](Tv8Context*, N* s) { s->Remove(); }, "remove(): void");
  t->Property<Variant>(
      "icon", [](Tv8Context*, N* s) { return Variant(IconName(s->Icon())); },
      [](Tv8Context* c, N* s, const Variant& value) {
        if (value.IsString()) return s->Icon(IconNamed(c, V2Str(value)));
        auto* icon = TTypeHelper::VariantAsObject<TIcon>(value);
        if (!icon) throw Tv8Exception(v8ErrorRefused, kIconRefused);
        s->Icon(icon);
      },
      "icon: string | __record");
  t->Property<std::string>(
      "stateIcon", [](Tv8Context*, N* s) { return IconName(s->StateIcon()); },
      [](Tv8Context* c, N* s, const std::string& name) { s->StateIcon(IconNamed(c, name)); }, "stateIcon: string");
  t->Property<std::string>(
      "overlayIcon", [](Tv8Context*, N* s) { return IconName(s->OverlayIcon()); },
      [](Tv8Context* c, N* s, const std::string& name) { s->OverlayIcon(IconNamed(c, name)); },
      "overlayIcon: string");
  t->Function<Variant, Variant>(
      "find", [](Tv8Context*, N* s, const Variant& what) { return Find(s, what); },
      "find( appOrClassOrComparer: string|__app|__class|((n: UINavigationNode)=>Boolean) ): UINavigationNode");
  t->Function<Variant, Variant>(
      "findAll", [](Tv8Context*, N* s, const Variant& what) { return FindAll(s, what); },
      "findAll( appOrClassOrComparer: string|__app|__class|((n: UINavigationNode)=>Boolean) ): UINavigationNode[]");
  t->Function<bool, Variant>(
      "isChildOf", [](Tv8Context*, N* s, const Variant& what) { return s->IsChildOf(SearchOf(what, false).Name); },
      "isChildOf( appOrClass: string|__app|__class ): boolean");
  t->TypeDefine("click(): void");
  t->TypeDefine("dblClick(): void");
  t->TypeDefine("doubleClick(): void");
}

void BindUINavigationNodesChain(TClassTemplate<void>* classTemplate) {
  using L = TUINavigationNodes;
  auto* t = As<L>(classTemplate)
                ->New<>(Refused<L>("UINavigationNodes"))
                ->Function<void, N*>(
                    "append", [](Tv8Context*, L* s, N* const& node) { s->Append(node); },
                    "append( node: UINavigationNode ): void")
                ->Function<void>("clear", [](Tv8Context*, L* s) { s->Clear(); }, "clear(): void")
                ->IndexedProperty<Variant>(
                    [](Tv8Context*, L* s, int32_t index) {
                      N* node = s->Get(index);
                      return node ? Variant::FromObject(node) : Variant();
                    },
                    nullptr, [](Tv8Context*, L* s) { return s->Count(); }, nullptr, "readonly length: number");
  t->Function<N*, Variant>(
      "add", [](Tv8Context*, L* s, const Variant& what) { return AddNode(s, what); },
      "add( nameOrApp: string | App ): UINavigationNode");
  t->Function<void, Variant>(
      "remove", [](Tv8Context*, L* s, const Variant& what) { RemoveNode(s, what); },
      "remove( nameOrAppOrNode: string | App | UINavigationNode ): void");
  t->TypeDefine("[Symbol.iterator](): Iterator<UINavigationNode>");
}

}  // namespace kestrova
