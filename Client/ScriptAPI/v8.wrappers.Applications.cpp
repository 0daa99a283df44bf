// v8.wrappers.Applications.cpp - the script classes of applications: the member rows' bindings of
// "__app" (TApplication: its construction by a script class, newInstance, the fields, icon and
// base, the running instances, the runs on the node, the events with the promise of a close, the
// key-value storages of its name) and "__apps" (TApplications), and the handlers of "AppArguments"
// (TApplicationArguments behind named properties); the constructor of "Command"; and the module
// download of the script object Kestrova (downloadModule, with its application lookup).
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string_view>

#include "Client.Application.h"
#include "Client.Application.Navigation.h"
#include "Client.Command.h"
#include "Client.DataRecord.Grantees.h"
#include "Client.DocumentFile.h"
#include "Client.Icons.h"
#include "Client.Session.h"
#include "Client.Session.Context.h"
#include "Common.Condition.h"
#include "Common.Exception.h"
#include "Common.JS.h"
#include "Common.MainThread.h"
#include "Common.Rtl.Format.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Text.h"
#include "v8.wrappers.KeyValueStorages.h"
#include "Common.Utils.Variants.h"
#include "v8.Errors.h"
#include "v8.wrappers.classes.h"
#include "v8.wrappers.table.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

// Strips every trailing "/" and "\", so "Apps/m//" becomes "Apps/m". A path made of delimiters
// alone comes back empty; the loop tests for empty first because back() on an empty string is
// undefined.
std::string WithoutTrailingDelimiters(std::string path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

// Splits at "/" alone; a path that uses only "\" has no directory here and gives an empty string.
// "Apps/m/index.js" gives "Apps/m", and so does "Apps/m/" with its trailing slash.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The dot counts only behind the last slash, so that a dotted folder is not taken for an
// extension: "lib.v2/util" has none, "lib/util.min" has one. ExistingModule relies on this to
// decide whether ".js" and ".mjs" may be appended.
bool HasExtension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

//! The module file or folder at the candidate: a file, a folder, or without extension the
//! candidate with ".js", then ".mjs" appended. Empty when none exists.
std::string ExistingModule(const std::string& candidate, bool folderFirst) {
  // The error_code overloads make a missing or unreadable path answer false instead of throwing,
  // so a failed probe simply leads to the next one. The code itself is not looked at.
  std::error_code ec;
  if (folderFirst && fs::is_directory(candidate, ec)) return WithoutTrailingDelimiters(candidate);
  if (fs::is_regular_file(candidate, ec)) return candidate;
  // For "m/util" with folderFirst false the order is the file "m/util", then "m/util.js", then
  // "m/util.mjs", then the folder "m/util". A file therefore wins over a folder of the same name.
  // "m/util.min" counts as having an extension and gets nothing appended.
  if (!HasExtension(candidate))
    for (const char* ext : {".js", ".mjs"})
      if (fs::is_regular_file(candidate + ext, ec)) return candidate + ext;
  if (!folderFirst && fs::is_directory(candidate, ec)) return WithoutTrailingDelimiters(candidate);
  return {};
}

// Started when a missing module is clicked: the module manager searches the registry for it.
const char* const kAddModuleHandler = R"JS((async () => {
  let manager = App.instances.find((i) => i.name === "System.Management.ModuleManager");
  if (!manager) {
    const node = ui.navigation.find("System.Management.ModuleManager");
    manager = await node.app.newInstanceAsync(new AppArguments());
    await manager.run();
  }
  await manager.search(${MODULE});
})
)JS";

//! The application of the name: the cache entry's, else the built navigation tree's, else the
//! first record of that name read with security checks off; kept in the entry.
TRef<TApplication> applicationCacheLookup(TSession& session, const std::string& name) {
  // A reference, not a copy: the assignments below must land in the session's own entry, or each
  // import would search again. A name that is not found leaves the entry empty, so the next import
  // of it repeats the whole search and can find an application added in between.
  TApplicationCacheEntry& entry = session.ApplicationCache(name);
  if (entry.Application) return entry.Application;
  if (TApplication* app = TUINavigation::BuiltApp(session, name)) {
    entry.Application = TRef<TApplication>(app);
    return entry.Application;
  }
  TRef<TApplications> list = MakeRef<TApplications>(&session, nullptr, false);
  list->SetDisableSecurity(true);
  list->GetCondition()->Where("NAME", coEqual, Variant(name), false);
  list->Open();
  // The reference is stored in the entry before the local list goes out of scope, so the
  // application outlives the list that read it. With several records of one name, the first in the
  // list's order is taken.
  if (list->Count() > 0) entry.Application = TRef<TApplication>(list->GetApp(0));
  return entry.Application;
}

// The descriptor is how the importing script learns what was found. It may be nil, as when
// DownloadModule calls, and then nothing is written. For "Apps/m/index.js" the "__dir" is
// "Apps/m"; when the found path is a folder, "__dir" is the folder above it.
void SetDescriptor(const TRef<Tv8JsObject>& descriptor, const std::string& path) {
  if (!descriptor) return;
  descriptor->Set<std::string>("__path", path);
  descriptor->Set<std::string>("__dir", DirectoryOf(path));
}

//! The arguments a script passed: an AppArguments object, or none (empty arguments).
TRef<TApplicationArguments> ArgumentsOf(Tv8Context* context, const TRef<TApplicationArguments>& args) {
  // Gives callers an object in either case, so that neither newInstance nor newInstanceAsync has
  // to deal with nil arguments.
  return args ? args : MakeRef<TApplicationArguments>(&ScriptSession(context));
}

constexpr const char* kIconRefused =
    "App.Icon property accepts either icon name or Icon object. Icon object is obtained via \"await "
    "Icon.Where().SelectAsync()\" query, or created using \"new Icon()\".";
constexpr const char* kBaseRefused =
    "App.Base property accepts base app name, base app class or base app object. App object is obtained via \"await "
    "App.Where().SelectAsync()\" query, or created using \"new App()\".";

//! The name of an application's script class: its descriptor's "__name" when it has one, else
//! the class's own name.
std::string ScriptClassName(Tv8Callable* cls) {
  // The descriptor comes first because its "__name" can differ from the identifier the class was
  // declared with. An anonymous class without a descriptor has an empty name, which _set_base then
  // refuses.
  const Variant descriptor = cls->Get<Variant>("__desc");
  if (auto* object = TTypeHelper::VariantAsObject<Tv8JsObject>(descriptor))
    return V2Str(object->Get<Variant>("__name"));
  return V2Str(cls->Get<Variant>("name"));
}

//! The message of a script error as its report's text holds it: an error object reads as its
//! name, ": " and its message ("Error: not yet"); any other thrown value as its text.
std::string ScriptErrorMessage(const std::string& text) {
  // "TypeError: x is undefined" splits at the first ": " into "TypeError" and "x is undefined",
  // and the second part is returned. "Cannot save: disk full" stays whole, since the part before
  // the colon does not end in "Error".
  const size_t colon = text.find(": ");
  if (colon == std::string::npos || !std::string_view(text).substr(0, colon).ends_with("Error")) return text;
  const std::string name = text.substr(0, colon);
  // Keeps sentences that merely end in the word from being cut: "Disk Error: full" has a space
  // before the colon part and stays whole. The parameter is unsigned char because isalnum is
  // undefined for negative values, which bytes of UTF-8 text can be where char is signed.
  const bool identifier = std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '$';
  });
  return identifier ? text.substr(colon + 2) : text;
}

}  // namespace

// Answers the icon's name rather than the icon object, or an empty value without an icon. The
// setter takes a name too, so a value read from one application can be assigned to another.
Variant TAppJS::_get_icon(Tv8Context*, TApplication* self) {
  TIcon* icon = self->GetIcon();
  return icon ? Variant(icon->Name()) : Variant();
}

void TAppJS::_set_icon(Tv8Context* context, TApplication* self, const Variant& value) {
  if (value.IsString()) {
    // A name no icon bears clears the icon.
    const TRef<TIcons> icons = ScriptSession(context).GetIcons();
    self->SetIcon(icons ? icons->GetByName(V2Str(value)) : nullptr);
    return;
  }
  // Anything that is neither a string nor an Icon object is refused with an error, null and
  // undefined included. To clear the icon a script assigns a name that no icon has.
  auto* icon = TTypeHelper::VariantAsObject<TIcon>(value);
  if (!icon) throw Tv8Exception(v8ErrorRefused, kIconRefused);
  self->SetIcon(icon);
}

Variant TAppJS::_get_base(Tv8Context*, TApplication* self) {
  const TRef<TApplication> base = self->GetBaseApp();
  return base ? Variant::FromObject(base.get()) : Variant();
}

// Accepts four forms, tested in this order: nothing (empty, null or "") clears the base, a string
// names it, an application object is set directly, and a script class is reduced to its name. The
// empty string must be caught before the general string case, or it would go to SetBase as a name.
void TAppJS::_set_base(Tv8Context*, TApplication* self, const Variant& value) {
  if (value.IsEmpty() || value.IsNull() || (value.IsString() && V2Str(value).empty())) {
    self->SetBaseApp(TRef<TApplication>());
    return;
  }
  if (value.IsString()) {
    self->SetBase(V2Str(value));
    return;
  }
  if (auto* app = TTypeHelper::VariantAsObject<TApplication>(value)) {
    self->SetBaseApp(TRef<TApplication>(app));
    return;
  }
  // A value that is not callable and a class without a name both end with an empty name here, so
  // one test refuses both and the present base stays untouched.
  auto* cls = TTypeHelper::VariantAsObject<Tv8Callable>(value);
  const std::string name = cls ? ScriptClassName(cls) : std::string();
  if (name.empty()) throw Tv8Exception(v8ErrorRefused, kBaseRefused);
  self->SetBase(name);
}

// The run's answer comes back through the result pointer; the script gets whatever AppRun has
// written there by the time it returns, or an empty string if it wrote nothing.
std::string TAppJS::_run_on_server(Tv8Context* context, const std::string& id, const std::string& name,
                                   const std::string& arguments, bool wait) {
  std::string result;
  ScriptSession(context).AppRun(id, name, arguments, std::string(), wait, &result, nullptr);
  return result;
}

// Finds the file behind an import. True means that a path was found and written to the descriptor;
// false means that nothing was found; an exception means that the request was refused. A request
// starting with "." is resolved on disk next to the importing module; any other is read as an
// application's name with an optional path behind it, and the application's files are brought in
// before they are searched.
bool TKestrovaJS::_download_module(Tv8Context* context, const std::string&, const std::string& protocol,
                                   const std::string& request, const std::string& referrer,
                                   const TRef<Tv8JsObject>& descriptor) {
  TSession& session = ScriptSession(context);
  const std::string& appsRoot = session.AppsRootDir();

  // A relative request: against the importing module's folder.
  if (request.starts_with(".")) {
    std::error_code ec;
    // The referrer may be a module file or a folder: a folder is the base itself, a file stands
    // for the folder that holds it. Taking the parent of a folder would resolve the request one
    // level too high.
    const std::string base =
        fs::is_directory(referrer, ec) ? WithoutTrailingDelimiters(referrer) : DirectoryOf(referrer);
    std::string rest = request;
    if (!rest.starts_with("../")) {
      // Drops the leading dots, then the slashes: "./lib/util" becomes "/lib/util" and then
      // "lib/util". A request starting with "../" skips this step, since its dots are needed to
      // climb from the base. "." and "./" end up empty and are answered with false below.
      rest.erase(0, rest.find_first_not_of('.') == std::string::npos ? rest.size() : rest.find_first_not_of('.'));
      rest.erase(0, rest.find_first_not_of('/') == std::string::npos ? rest.size() : rest.find_first_not_of('/'));
    }
    if (rest.empty()) return false;
    const std::string found = ExistingModule(base + "/" + rest, false);
    if (found.empty()) return false;
    SetDescriptor(descriptor, found);
    return true;
  }

  // A package request: only from modules of the system, by whole components ("Apps-x" beside
  // "Apps" is outside).
  if (!PathIsWithin(appsRoot, referrer) && !PathIsWithin(session.ClassRootDir(), referrer))
    throw Exception(Format("Cannot import %s. Refferer is outside of the system bounds.", {Variant(request)}));

  // Splits the request into application name and inner path. "tools/fp/map" gives "tools" and
  // "fp/map". With the "module:" protocol a scope belongs to the name, so the second slash is the
  // cut: "@scope/pkg/sub" gives "@scope/pkg" and "sub", while "@scope/pkg" has no second slash and
  // is a name as a whole.
  size_t cut = request.find('/');
  if (protocol == "module:" && request.starts_with("@") && cut != std::string::npos) cut = request.find('/', cut + 1);
  const std::string name = cut == std::string::npos ? request : request.substr(0, cut);
  const std::string rest = cut == std::string::npos ? std::string() : request.substr(cut + 1);

  // A request starting with "/" has an empty name; it skips the lookup, so no cache entry is asked
  // for under an empty name, and is then reported like an unknown module.
  const TRef<TApplication> app = name.empty() ? TRef<TApplication>() : applicationCacheLookup(session, name);
  if (!app) {
    const std::string message = Format(
        "Cannot import %s. Module %s does not exist in the system. Double-click to find the module in NPM "
        "registry.",
        {Variant(name), Variant(name)});
    Variant handler;
    try {
      // Evaluating the text only yields the async function, which is kept as the message's action
      // and does not run here. The name is put in as a quoted literal, because it comes from the
      // import and could hold quotes of its own.
      handler = JSEval<Variant>(session, appsRoot + "__addModule.js",
                                ReplaceAll(kAddModuleHandler, "${MODULE}", JSQuotedString(name)));
    } catch (const std::exception&) {
      // The message goes without its action.
    }
    session.Error(2, message, handler, 0);
    return false;
  }

  // Has to come before the search below: ExistingModule looks at the disk alone and would miss
  // files that have not been brought there yet.
  app->RetrieveWorkingCopies();

  // The folder of the module below the applications root (node_modules for a module); a rest
  // after the name must stay inside it.
  const std::string folder = app->CacheDir();
  std::string candidate;
  if (rest.empty()) {
    // Without an inner path the main file is the module. An application without a main file falls
    // back to its files' folder, which ExistingModule then returns without trailing delimiters.
    TDocumentFile* main = app->Main();
    candidate = main ? main->Path() : app->FilesCacheDir();
  } else {
    std::string confined;
    // Backslashes become slashes before the check, so that it judges the same separators that
    // HasExtension and DirectoryOf go by afterwards. The search continues with the path the check
    // handed back, not with the text of the request.
    if (!TryConfinePath(folder, ReplaceAll(rest, "\\", "/"), confined))
      throw Exception(
          Format("Cannot import %s. The path leaves the folder of module %s.", {Variant(request), Variant(name)}));
    candidate = confined;
  }
  const std::string found = ExistingModule(candidate, false);
  if (found.empty()) return false;
  SetDescriptor(descriptor, found);
  if (descriptor) {
    // The application's own data describes the import only when the whole module was asked for.
    // "tools" gets class, id, name, label and description; "tools/fp" gets "__name" as "tools" and
    // the others as empty strings, so a script does not take an inner file for the application's
    // class.
    const bool whole = rest.empty();
    descriptor->Set<std::string>("__class", whole ? app->GetAppClassName() : std::string());
    descriptor->Set<std::string>("__id", whole ? app->GetID() : std::string());
    descriptor->Set<std::string>("__name", whole ? app->GetName() : name);
    descriptor->Set<std::string>("__label", whole ? app->GetLabel() : std::string());
    descriptor->Set<std::string>("__desc", whole ? app->GetDescription() : std::string());
  }
  return true;
}

// The entry for native code, with the applications root standing in as the referrer. The result is
// not passed on: an unknown application shows as the error reported to the session, and a path
// that leaves the module's folder throws. A context must exist, because the import works through
// the context's session.
void DownloadModule(TSession& session, const std::string& name) {
  Tv8Context* context = GetJSContext(session);
  if (!context) throw EAssertionFailed("Cannot download module " + name + " without JSContext!");
  TKestrovaJS::_download_module(context, "require", "module:", name, session.AppsRootDir(), TRef<Tv8JsObject>());
}

// ---------------------------------------------------------------------------------------------
// The classes

TApplication* TAppJS::_new(Tv8Context* context, const std::string& name, void*) {
  TSession& session = ScriptSession(context);
  // Checked before the object is made, so a session whose application class is not loaded gets a
  // clear error in the constructor and no half-built application.
  if (!session.GetApplicationDataClass())
    throw EAssertionFailed("Cannot create SYS$APP record object because Data Class cannot be found.");
  auto* app = ::kestrova::New<TApplication>(&session, TRef<IDataClass>(), name);
  app->js_context(context);
  // The defaults go to an object made as "App" itself; one constructed under any other class name
  // does not get them here.
  if (name == "App") app->InitDefaultValues();
  return app;
}

TRef<TApplication> TAppJS::_instace_new(Tv8Context* context, TApplication* self,
                                        const TRef<TApplicationArguments>& args) {
  return self->NewAppInstance(ArgumentsOf(context, args));
}

Variant TAppJS::_instace_new_async(Tv8Context* context, TApplication* self, const TRef<TApplicationArguments>& args) {
  return self->NewAppInstanceAsync(ArgumentsOf(context, args));
}

Variant TAppArgumentsJS::_get_value(Tv8Context*, TApplicationArguments* self, const std::string& name) {
  return self->Value(name);
}

// Together with the getter and the enumeration this lets scripts treat the arguments like a plain
// object: args.mode = "edit" arrives here with the name "mode".
void TAppArgumentsJS::_set_value(Tv8Context*, TApplicationArguments* self, const std::string& name,
                                 const Variant& value) {
  self->Value(name, value);
}

std::vector<std::string> TAppArgumentsJS::_enum_value(Tv8Context*, TApplicationArguments* self) {
  return self->Names();
}

// Works in two ways. With a handler it registers it and answers the one it replaced, or an empty
// value; nothing is closed by that call. Without one it starts the close and answers a promise:
// true when closed, false when the close was called off, rejected when it failed.
Variant TAppJS::_close(Tv8Context* context, TApplication* self, const TRef<Tv8Function>& handler) {
  if (handler) {
    const TRef<Tv8Function> previous = self->Close(handler);
    return previous ? Variant::FromScript(516, static_cast<IBaseInterface*>(previous.get())) : Variant();
  }
  // Without a handler: a promise of whether the application closed, settled once by whichever
  // callback comes first; the resolver goes then.
  TRef<Tv8PromiseResolver> resolver = context->NewPromiseResolver();
  // The callbacks may come long after this method has returned, so the script side of the resolver
  // is held strongly until one of them settles the promise. Each settling path makes it weak
  // again; leaving that out would keep the object alive.
  resolver->MakeStrong();
  // Shared rather than captured by value, because resolve and reject are copied into several
  // callbacks and all the copies must see the same flag. exchange sets it and returns the old
  // value, so the first caller gets false and goes on, and later ones get true and return.
  auto settled = std::make_shared<bool>(false);
  auto resolve = [resolver, settled](bool closed) {
    if (std::exchange(*settled, true)) return;
    resolver->Resolve<bool>(closed);
    resolver->MakeWeak();
  };
  auto reject = [resolver, settled](const std::string& message) {
    if (std::exchange(*settled, true)) return;
    resolver->Reject(message);
    resolver->MakeWeak();
  };
  try {
    // The failure text loses its error name before the rejection: "Error: not yet" rejects with
    // "not yet", so that the name is not repeated when the script gets the message as an error.
    self->Close([resolve] { resolve(true); }, [resolve] { resolve(false); },
                [reject](const std::string& failure) { reject(ScriptErrorMessage(failure)); });
  } catch (const std::exception& failure) {
    // An exception thrown by Close itself becomes a rejection as well, so a script has one place
    // to handle failures. If a callback settled the promise before the throw, the flag makes this
    // call do nothing.
    reject(failure.what());
  }
  // Fetching the promise after the close is fine even if a callback has already run: a settled
  // promise still reaches handlers attached later, and the local reference keeps the resolver
  // alive up to here.
  const TRef<Tv8Promise> promise = resolver->GetPromise();
  return Variant::FromScript(514, static_cast<IBaseInterface*>(promise.get()));
}

// Binds one row of the member table per call. The row supplies name, declaration and the async
// mark, this chain supplies the code, chosen by name; the constructor is told by its kind. A new
// row needs a branch here, and a renamed one needs its branch renamed with it.
void AppMemberRow(TClassTemplate<void>* t, const TScriptMemberRow& r) {
  using F = TRef<Tv8Function>;
  using A = TApplication;
  auto* app = As<A>(t);
  const std::string_view name = r.Name;
  // The fixed events without a handler: the mark cleared, the entry removed, nothing answered.
  const auto removing = [](TRef<Tv8Function> (A::*set)(const F&)) {
    return [set](Tv8Context*, A* s, const F& h) {
      // The setter is called even with an empty handler, since that call is what removes the old
      // one. The member pointer is captured by value, so click and dblClick share this code and
      // each keeps its own setter.
      const F previous = (s->*set)(h);
      return h ? previous : F();
    };
  };
  if (r.Kind == TScriptMemberKind::Constructor) {
    app->New<>(&TAppJS::_new, r.Declaration);
  } else if (name == "newInstance") {
    app->Function<TRef<A>, TRef<TApplicationArguments>>(r.Name, &TAppJS::_instace_new, r.Declaration, r.Async);
  } else if (name == "newInstanceAsync") {
    app->Function<Variant, TRef<TApplicationArguments>>(r.Name, &TAppJS::_instace_new_async, r.Declaration, r.Async);
  } else if (name == "id") {
    app->Property<std::string>(r.Name, [](Tv8Context*, A* s) { return s->GetID(); }, {}, r.Declaration);
  } else if (name == "creator" || name == "modifier") {
    // Decided once while binding and captured by value: the getter runs after this call has
    // returned, when a reference to the local flag would dangle.
    const bool creator = name == "creator";
    app->Property<TGrantee*>(
        r.Name,
        [creator](Tv8Context*, A* s) { return GranteeOf(s, creator ? s->GetCreatorID() : s->GetModifierID(), false); },
        {}, r.Declaration);
  } else if (name == "createdOn" || name == "modifiedOn") {
    const bool created = name == "createdOn";
    app->Property<Tv8DateTime>(
        r.Name,
        [created](Tv8Context*, A* s) {
          return Tv8DateTime(created ? s->GetCreationDate() : s->GetModificationDate());
        },
        {}, r.Declaration);
  } else if (name == "owner") {
    // Assigning null, or assigning on a record whose field list lacks "OUSR", changes nothing and
    // raises nothing. Otherwise the owner's ID is stored, not the object.
    app->Property<TGrantee*>(
        r.Name, [](Tv8Context*, A* s) { return GranteeOf(s, s->GetOwnerID(), true); },
        [](Tv8Context*, A* s, TGrantee* const& owner) {
          const int32_t at = s->IndexOfField("OUSR");
          if (owner && at >= 0) s->SetValueByIndex(at, Variant(owner->GetID()));
        },
        r.Declaration);
  } else if (name == "name") {
    app->Property<std::string>(
        r.Name, [](Tv8Context*, A* s) { return s->GetName(); },
        [](Tv8Context*, A* s, const std::string& v) { s->SetName(v); }, r.Declaration);
  } else if (name == "className") {
    app->Property<std::string>(r.Name, [](Tv8Context*, A* s) { return s->GetAppClassName(); }, {}, r.Declaration);
  } else if (name == "label") {
    app->Property<std::string>(
        r.Name, [](Tv8Context*, A* s) { return s->GetLabel(); },
        [](Tv8Context*, A* s, const std::string& v) { s->SetLabel(v); }, r.Declaration);
  } else if (name == "icon") {
    app->Property<Variant>(r.Name, &TAppJS::_get_icon, &TAppJS::_set_icon, r.Declaration);
  } else if (name == "base") {
    app->Property<Variant>(r.Name, &TAppJS::_get_base, &TAppJS::_set_base, r.Declaration);
  } else if (name == "isSingleInstance") {
    // Bit 4 alone; the other flags stay.
    app->Property<bool>(
        r.Name, [](Tv8Context*, A* s) { return (s->GetFlags() & 16) != 0; },
        [](Tv8Context*, A* s, const bool& v) { s->SetFlags(v ? s->GetFlags() | 16 : s->GetFlags() & ~16); },
        r.Declaration);
  } else if (name == "children") {
    app->Property<TApplications*>(r.Name, [](Tv8Context*, A* s) { return s->Children(); }, {}, r.Declaration);
  } else if (name == "path") {
    app->Property<std::string>(r.Name, [](Tv8Context*, A* s) { return s->CacheDir(); }, {}, r.Declaration);
  } else if (name == "views") {
    app->Property<Variant>(r.Name, [](Tv8Context*, A* s) { return ObjectArray(s->TopmostViews()); }, {},
                           r.Declaration);
  } else if (name == "__instances") {
    // A static property has no application to work on, so its getter takes the context alone and
    // lists the instances of that context's session.
    app->StaticProperty<Variant>(
        r.Name, [](Tv8Context* c) { return ObjectArray(ScriptSession(c).ApplicationInstances()); }, {},
        r.Declaration);
  } else if (name == "__runOnServer" || name == "__runOnServerAsync") {
    // Both names share one function; whether a script gets the string or a promise for it depends
    // on the row's async mark, not on this code.
    app->StaticFunction<std::string, std::string, std::string, std::string, bool>(r.Name, &TAppJS::_run_on_server,
                                                                                 r.Declaration, r.Async);
  } else if (name == "resetServerAppRunners") {
    // The node decides who may: administrators and developers.
    app->StaticFunction<void>(
        r.Name, [](Tv8Context* c) { ScriptSession(c).ResetAppRunners(); }, r.Declaration, r.Async);
  } else if (name == "onServerMessage" || name == "onNotification") {
    // Defaults that application classes override.
    app->Function<void, std::string>(
        r.Name, [](Tv8Context*, A*, const std::string&) {}, r.Declaration, r.Async);
  } else if (name == "event") {
    app->Function<F, std::string, F>(
        r.Name, [](Tv8Context*, A* s, const std::string& n, const F& h) { return s->Event(n, h); }, r.Declaration,
        r.Async);
  } else if (name == "activate") {
    // Without a handler the event fires.
    app->Function<F, F>(
        r.Name,
        [](Tv8Context*, A* s, const F& h) {
          // With a handler this only registers it and hands back what Activate answers; the event
          // does not fire in that case. The bare call below fires it and answers an empty
          // function.
          if (h) return s->Activate(h);
          s->Activate(Variant(), {}, {});
          return F();
        },
        r.Declaration, r.Async);
  } else if (name == "close") {
    app->Function<Variant, F>(r.Name, &TAppJS::_close, r.Declaration, r.Async);
  } else if (name == "click") {
    app->Function<F, F>(r.Name, removing(&A::Click), r.Declaration, r.Async);
  } else if (name == "dblClick" || name == "doubleClick") {
    // Two names for one event: a handler set through doubleClick replaces one set through
    // dblClick, as both end in the same setter.
    app->Function<F, F>(r.Name, removing(&A::DblClick), r.Declaration, r.Async);
  } else if (name == "contextMenu") {
    // Unlike click, the answer of the setter is passed through even when the handler is empty.
    // keyDown does the same.
    app->Function<F, F>(
        r.Name, [](Tv8Context*, A* s, const F& h) { return s->ContextMenu(h); }, r.Declaration, r.Async);
  } else if (name == "keyDown") {
    app->Function<F, F>(
        r.Name, [](Tv8Context*, A* s, const F& h) { return s->KeyDown(h); }, r.Declaration, r.Async);
  } else if (name == "localStorage") {
    // The application's own key-value storages: a new object over its store on every read.
    app->Property<TRef<TLocalStorageJS>>(
        r.Name, [](Tv8Context* c, A* s) { return MakeRef<TLocalStorageJS>(ScriptSession(c), s->GetName()); }, {},
        r.Declaration);
  } else if (name == "sessionStorage") {
    // The store is chosen by the application's name at the moment of the read, so after a rename
    // the next read goes by the new name.
    app->Property<TRef<TSessionStorageJS>>(
        r.Name, [](Tv8Context* c, A* s) { return MakeRef<TSessionStorageJS>(ScriptSession(c), s->GetName()); }, {},
        r.Declaration);
  } else {
    // Thrown while the class is being bound, so a table row without a branch shows up at once and
    // not as a member missing from some script later.
    throw EAssertionFailed("__app has no member " + std::string(name));
  }
}

void AppsMemberRow(TClassTemplate<void>* t, const TScriptMemberRow& r) {
  // Handles two kinds of row, the constructor and the indexed access that makes list[0] work; a
  // row of any other kind raises.
  auto* apps = As<TApplications>(t);
  if (r.Kind == TScriptMemberKind::Constructor) {
    apps->New<>(
        [](Tv8Context* c, const std::string&, void*) {
          TSession& session = ScriptSession(c);
          // The list cannot do without its data class, so the class is fetched and tested before
          // the list is made.
          const TRef<IDataClass> dataClass = session.GetApplicationDataClass();
          if (!dataClass)
            throw EAssertionFailed(
                "Cannot create SYS$APP record object because Data Class cannot be found. Data Class index is "
                "incorect. Please, check JavaScript generation.!");
          auto* list = ::kestrova::New<TApplications>(&session, dataClass, false);
          list->js_context(c);
          return list;
        },
        r.Declaration);
  } else if (r.Kind == TScriptMemberKind::IndexedProperty) {
    // Outside the list nothing, which scripts read as undefined (the binding hands no null to
    // scripts, and a negative index is a named property that never reaches the handler).
    apps->IndexedProperty<Variant>(
        [](Tv8Context*, TApplications* s, int32_t index) {
          return index >= 0 && index < s->Count() ? Variant::FromObject(s->Get<TDataRecord>(index)) : Variant();
        },
        nullptr, [](Tv8Context*, TApplications* s) { return s->Count(); }, nullptr, r.Declaration);
  } else {
    throw EAssertionFailed("__apps has no member row of kind " + std::to_string(static_cast<int>(r.Kind)));
  }
}

TCommand* TCommandJS::_new(Tv8Context* context, const std::string&, void*, const Variant& dict) {
  // From takes either a Command, which it gives back, or a dictionary, from which it builds a new
  // one. Nil means the value was neither, and the script gets an error.
  TRef<TCommand> command = TCommand::From(&ScriptSession(context), nullptr, dict);
  if (!command)
    throw Tv8Exception(v8ErrorRefused,
                       "new Command(dict) can be called only with a Command object or a command dictionary.");
  // A command read here has no other holder: kept until its script object took its reference.
  // One given back is its own script object's already.
  Queue([keep = command] {});
  // Returns a bare pointer while the local reference ends with this method; for a newly built
  // command the reference held by the queued function is what bridges the gap.
  return command.get();
}

}  // namespace kestrova
