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
    else name = V2Str(cls->Get<Variant>("name"));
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

namespace {

void NavigationRow(TClassTemplate<void>* t, const TScriptMemberRow& r) {
  using V = TUINavigation;
  const std::string_view name = r.Name;
  auto* nav = As<V>(t);
  if (r.Kind == TScriptMemberKind::Constructor) return nav->New<>(Refused<V>(r.Class), r.Declaration), void();
  if (name == "source")
    return nav->Property<Variant>(
               r.Name, [](Tv8Context*, V* s) { return ObjectOrNull(s->Source()); },
               [](Tv8Context*, V* s, const Variant& v) {
                 auto* list = TTypeHelper::VariantAsObject<TApplications>(v);
                 if (!list && VarHasValue(v)) throw Exception("UINavigation.source accepts an application list only.");
                 s->Source(list);
               },
               r.Declaration),
           void();
  if (name == "show")
    return nav->Function<void>(
               r.Name, [](Tv8Context*, V* s) { s->Show(); }, r.Declaration, r.Async),
           void();
  if (name == "hide")
    return nav->Function<void>(
               r.Name, [](Tv8Context*, V* s) { s->Hide(); }, r.Declaration, r.Async),
           void();
  if (name == "focused")
    return nav->Property<Variant>(
               r.Name, [](Tv8Context*, V* s) { return ObjectOrNull(s->Focused()); },
               [](Tv8Context*, V* s, const Variant& v) { s->Focused(TTypeHelper::VariantAsObject<N>(v)); },
               r.Declaration),
           void();
  if (name == "root")
    return nav->Property<N*>(
               r.Name, [](Tv8Context*, V* s) { return s->Root(); }, {}, r.Declaration),
           void();
  if (name == "searchBox")
    return nav->Property<bool>(
               r.Name, [](Tv8Context*, V* s) { return s->ShowSearchBox(); },
               [](Tv8Context*, V* s, const bool& v) { s->ShowSearchBox(v); }, r.Declaration),
           void();
  if (name == "visible")
    return nav->Property<bool>(
               r.Name, [](Tv8Context*, V* s) { return s->Visible(); },
               [](Tv8Context*, V* s, const bool& v) { s->Visible(v); }, r.Declaration),
           void();
  if (name == "lock")
    return nav->Function<void>(
               r.Name, [](Tv8Context*, V* s) { s->LockUI(); }, r.Declaration, r.Async),
           void();
  if (name == "unlock")
    return nav->Function<void>(
               r.Name, [](Tv8Context*, V* s) { s->UnlockUI(); }, r.Declaration, r.Async),
           void();
  if (name == "find")
    return nav->Function<Variant, Variant>(
               r.Name, [](Tv8Context*, V* s, const Variant& what) { return Find(s->Root(), what); }, r.Declaration,
               r.Async),
           void();
  if (name == "findAll")
    return nav->Function<Variant, Variant>(
               r.Name, [](Tv8Context*, V* s, const Variant& what) { return FindAll(s->Root(), what); }, r.Declaration,
               r.Async),
           void();
  throw EAssertionFailed(std::string(r.Class) + " has no member row " + r.Name);
}

void NodeRow(TClassTemplate<void>* t, const TScriptMemberRow& r) {
  const std::string_view name = r.Name;
  auto* node = As<N>(t);
  using A = TOpenArray<Variant>;
  using Args = std::vector<Variant>;
  switch (r.Kind) {
    case TScriptMemberKind::Constructor: return node->New<>(Refused<N>(r.Class), r.Declaration), void();
    case TScriptMemberKind::TypeDefine: return node->TypeDefine(r.Declaration), void();
    default: break;
  }
  if (name == "expand" || name == "collapse") {
    const bool expand = name == "expand";
    return node->Function<void, A>(
               r.Name,
               [expand](Tv8Context*, N* s, const Args& a) {
                 const bool recursive = !a.empty() && V2Bool(a.front(), false);
                 expand ? s->Expand(recursive, true) : s->Collapse(recursive, true);
               },
               r.Declaration, r.Async),
           void();
  }
  if (name == "expanded")
    return node->Property<bool>(
               r.Name, [](Tv8Context*, N* s) { return s->Expanded(); },
               [](Tv8Context*, N* s, const bool& v) { v ? s->Expand(false, true) : s->Collapse(false, true); },
               r.Declaration),
           void();
  if (name == "focus")
    return node->Function<void>(
               r.Name, [](Tv8Context*, N* s) { s->Focus(); }, r.Declaration, r.Async),
           void();
  if (name == "focused")
    return node->Property<bool>(
               r.Name, [](Tv8Context*, N* s) { return s->Focused(); }, {}, r.Declaration),
           void();
  if (name == "click")
    return node->Function<Variant, A>(
               r.Name, [](Tv8Context*, N* s, const Args& a) { return HandlerOrFire<&N::Click, &N::Click>(s, a); },
               r.Declaration, r.Async),
           void();
  if (name == "dblClick" || name == "doubleClick")
    return node->Function<Variant, A>(
               r.Name, [](Tv8Context*, N* s, const Args& a) { return HandlerOrFire<&N::DblClick, &N::DblClick>(s, a); },
               r.Declaration, r.Async),
           void();
  if (name == "contextMenu")
    return node->Function<Variant, Variant>(
               r.Name, [](Tv8Context*, N* s, const Variant& handler) { return s->ContextMenu(handler); }, r.Declaration,
               r.Async),
           void();
  if (name == "nodes")
    return node->Property<TUINavigationNodes*>(
               r.Name, [](Tv8Context*, N* s) { return s->Nodes(); }, {}, r.Declaration),
           void();
  if (name == "parent")
    return node->Property<Variant>(
               r.Name, [](Tv8Context*, N* s) { return ObjectOrNull(s->Parent()); }, {}, r.Declaration),
           void();
  if (name == "app")
    return node->Property<Variant>(
               r.Name, [](Tv8Context*, N* s) { return ObjectOrNull(s->App()); },
               [](Tv8Context*, N* s, const Variant& v) {
                 auto* app = TTypeHelper::VariantAsObject<TApplication>(v);
                 if (!app && VarHasValue(v)) throw Exception("UINavigationNode.app accepts an App only.");
                 s->App(app, false);
               },
               r.Declaration),
           void();
  if (name == "file")
    return node->Property<Variant>(
               r.Name, [](Tv8Context*, N* s) { return ObjectOrNull(s->File()); },
               [](Tv8Context*, N* s, const Variant& v) {
                 auto* file = TTypeHelper::VariantAsObject<TDocumentFile>(v);
                 if (!file && VarHasValue(v)) throw Exception("UINavigationNode.file accepts a DocumentFile only.");
                 s->File(file);
               },
               r.Declaration),
           void();
  if (name == "text")
    return node->Property<std::string>(
               r.Name, [](Tv8Context*, N* s) { return s->Text(); },
               [](Tv8Context*, N* s, const std::string& v) { s->Text(v); }, r.Declaration),
           void();
  if (name == "delete")
    return node->Function<void>(
               r.Name, [](Tv8Context*, N* s) { s->Delete(); }, r.Declaration, r.Async),
           void();
  if (name == "remove")
    return node->Function<void>(
               r.Name, [](Tv8Context*, N* s) { s->Remove(); }, r.Declaration, r.Async),
           void();
  if (name == "icon")
    return node->Property<Variant>(
               r.Name, [](Tv8Context*, N* s) { return Variant(IconName(s->Icon())); },
               [](Tv8Context* c, N* s, const Variant& value) {
                 if (value.IsString()) return s->Icon(IconNamed(c, V2Str(value)));
                 auto* icon = TTypeHelper::VariantAsObject<TIcon>(value);
                 if (!icon) throw Tv8Exception(v8ErrorRefused, kIconRefused);
                 s->Icon(icon);
               },
               r.Declaration),
           void();
  if (name == "stateIcon")
    return node->Property<std::string>(
               r.Name, [](Tv8Context*, N* s) { return IconName(s->StateIcon()); },
               [](Tv8Context* c, N* s, const std::string& icon) { s->StateIcon(IconNamed(c, icon)); }, r.Declaration),
           void();
  if (name == "overlayIcon")
    return node->Property<std::string>(
               r.Name, [](Tv8Context*, N* s) { return IconName(s->OverlayIcon()); },
               [](Tv8Context* c, N* s, const std::string& icon) { s->OverlayIcon(IconNamed(c, icon)); }, r.Declaration),
           void();
  if (name == "find")
    return node->Function<Variant, Variant>(
               r.Name, [](Tv8Context*, N* s, const Variant& what) { return Find(s, what); }, r.Declaration, r.Async),
           void();
  if (name == "findAll")
    return node->Function<Variant, Variant>(
               r.Name, [](Tv8Context*, N* s, const Variant& what) { return FindAll(s, what); }, r.Declaration, r.Async),
           void();
  if (name == "isChildOf")
    return node->Function<bool, Variant>(
               r.Name, [](Tv8Context*, N* s, const Variant& what) { return s->IsChildOf(SearchOf(what, false).Name); },
               r.Declaration, r.Async),
           void();
  throw EAssertionFailed(std::string(r.Class) + " has no member row " + r.Name);
}

void NodesRow(TClassTemplate<void>* t, const TScriptMemberRow& r) {
  using L = TUINavigationNodes;
  const std::string_view name = r.Name;
  auto* list = As<L>(t);
  switch (r.Kind) {
    case TScriptMemberKind::Constructor: return list->New<>(Refused<L>(r.Class), r.Declaration), void();
    case TScriptMemberKind::TypeDefine: return list->TypeDefine(r.Declaration), void();
    case TScriptMemberKind::IndexedProperty:
      // Past the end no node, which scripts read as undefined (the binding hands them no null, and
      // a negative index is a named property that never reaches the handler).
      return list->IndexedProperty<Variant>(
                 [](Tv8Context*, L* s, int32_t index) {
                   N* node = index >= 0 && index < s->Count() ? s->Get(index) : nullptr;
                   return ObjectOrNull(node);
                 },
                 nullptr, [](Tv8Context*, L* s) { return s->Count(); }, nullptr, r.Declaration),
             void();
    default: break;
  }
  if (name == "append")
    return list->Function<void, N*>(
               r.Name, [](Tv8Context*, L* s, N* const& node) { s->Append(node); }, r.Declaration, r.Async),
           void();
  if (name == "clear")
    return list->Function<void>(
               r.Name, [](Tv8Context*, L* s) { s->Clear(); }, r.Declaration, r.Async),
           void();
  if (name == "add")
    return list->Function<N*, Variant>(
               r.Name, [](Tv8Context*, L* s, const Variant& what) { return AddNode(s, what); }, r.Declaration, r.Async),
           void();
  if (name == "remove")
    return list->Function<void, Variant>(
               r.Name, [](Tv8Context*, L* s, const Variant& what) { RemoveNode(s, what); }, r.Declaration, r.Async),
           void();
  throw EAssertionFailed(std::string(r.Class) + " has no member row " + r.Name);
}

}  // namespace

void NavigationMemberRow(TClassTemplate<void>* t, const TScriptMemberRow& r) {
  const std::string_view cls = r.Class;
  if (cls == "UINavigation") return NavigationRow(t, r);
  if (cls == "UINavigationNode") return NodeRow(t, r);
  if (cls == "UINavigationNodes") return NodesRow(t, r);
  throw EAssertionFailed(std::string(r.Class) + " is no class of the navigation tree");
}

}  // namespace kestrova
