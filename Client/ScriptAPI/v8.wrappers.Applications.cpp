// v8.wrappers.Applications.cpp - the script classes of applications: "__app" (TApplication: its
// construction by a script class, newInstance, the fields and events), "__apps" (TApplications)
// and the handlers of "AppArguments" (TApplicationArguments behind named properties); the
// constructor of "Command"; and the module download of the script object Kestrova (downloadModule,
// with its application lookup).
#include <filesystem>
#include <memory>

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

std::string WithoutTrailingDelimiters(std::string path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool HasExtension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

//! The module file or folder at the candidate: a file, a folder, or without extension the
//! candidate with ".js", then ".mjs" appended. Empty when none exists.
std::string ExistingModule(const std::string& candidate, bool folderFirst) {
  std::error_code ec;
  if (folderFirst && fs::is_directory(candidate, ec)) return WithoutTrailingDelimiters(candidate);
  if (fs::is_regular_file(candidate, ec)) return candidate;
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
  if (list->Count() > 0) entry.Application = TRef<TApplication>(list->GetApp(0));
  return entry.Application;
}

void SetDescriptor(const TRef<Tv8JsObject>& descriptor, const std::string& path) {
  if (!descriptor) return;
  descriptor->Set<std::string>("__path", path);
  descriptor->Set<std::string>("__dir", DirectoryOf(path));
}

//! The arguments a script passed: an AppArguments object, or none (empty arguments).
TRef<TApplicationArguments> ArgumentsOf(Tv8Context* context, const TRef<TApplicationArguments>& args) {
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
  const Variant descriptor = cls->Get<Variant>("__desc");
  if (auto* object = TTypeHelper::VariantAsObject<Tv8JsObject>(descriptor))
    return V2Str(object->Get<Variant>("__name"));
  return V2Str(cls->Get<Variant>("name"));
}

}  // namespace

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
  auto* icon = TTypeHelper::VariantAsObject<TIcon>(value);
  if (!icon) throw Tv8Exception(v8ErrorRefused, kIconRefused);
  self->SetIcon(icon);
}

Variant TAppJS::_get_base(Tv8Context*, TApplication* self) {
  const TRef<TApplication> base = self->GetBaseApp();
  return base ? Variant::FromObject(base.get()) : Variant();
}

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
  auto* cls = TTypeHelper::VariantAsObject<Tv8Callable>(value);
  const std::string name = cls ? ScriptClassName(cls) : std::string();
  if (name.empty()) throw Tv8Exception(v8ErrorRefused, kBaseRefused);
  self->SetBase(name);
}

std::string TAppJS::_run_on_server(Tv8Context* context, const std::string& id, const std::string& name,
                                   const std::string& arguments, bool wait) {
  std::string result;
  ScriptSession(context).AppRun(id, name, arguments, std::string(), wait, &result, nullptr);
  return result;
}

bool TKestrovaJS::_download_module(Tv8Context* context, const std::string&, const std::string& protocol,
                                   const std::string& request, const std::string& referrer,
                                   const TRef<Tv8JsObject>& descriptor) {
  TSession& session = ScriptSession(context);
  const std::string& appsRoot = session.AppsRootDir();

  // A relative request: against the importing module's folder.
  if (request.starts_with(".")) {
    std::error_code ec;
    const std::string base =
        fs::is_directory(referrer, ec) ? WithoutTrailingDelimiters(referrer) : DirectoryOf(referrer);
    std::string rest = request;
    if (!rest.starts_with("../")) {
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

  size_t cut = request.find('/');
  if (protocol == "module:" && request.starts_with("@") && cut != std::string::npos) cut = request.find('/', cut + 1);
  const std::string name = cut == std::string::npos ? request : request.substr(0, cut);
  const std::string rest = cut == std::string::npos ? std::string() : request.substr(cut + 1);

  const TRef<TApplication> app = name.empty() ? TRef<TApplication>() : applicationCacheLookup(session, name);
  if (!app) {
    const std::string message = Format(
        "Cannot import %s. Module %s does not exist in the system. Double-click to find the module in NPM "
        "registry.",
        {Variant(name), Variant(name)});
    Variant handler;
    try {
      handler = JSEval<Variant>(session, appsRoot + "__addModule.js",
                                ReplaceAll(kAddModuleHandler, "${MODULE}", JSQuotedString(name)));
    } catch (const std::exception&) {
      // The message goes without its action.
    }
    session.Error(2, message, handler, 0);
    return false;
  }

  app->RetrieveWorkingCopies();

  // The folder of the module below the applications root (node_modules for a module); a rest
  // after the name must stay inside it.
  const std::string folder = app->CacheDir();
  std::string candidate;
  if (rest.empty()) {
    TDocumentFile* main = app->Main();
    candidate = main ? main->Path() : app->FilesCacheDir();
  } else {
    std::string confined;
    if (!TryConfinePath(folder, ReplaceAll(rest, "\\", "/"), confined))
      throw Exception(
          Format("Cannot import %s. The path leaves the folder of module %s.", {Variant(request), Variant(name)}));
    candidate = confined;
  }
  const std::string found = ExistingModule(candidate, false);
  if (found.empty()) return false;
  SetDescriptor(descriptor, found);
  if (descriptor) {
    const bool whole = rest.empty();
    descriptor->Set<std::string>("__class", whole ? app->GetAppClassName() : std::string());
    descriptor->Set<std::string>("__id", whole ? app->GetID() : std::string());
    descriptor->Set<std::string>("__name", whole ? app->GetName() : name);
    descriptor->Set<std::string>("__label", whole ? app->GetLabel() : std::string());
    descriptor->Set<std::string>("__desc", whole ? app->GetDescription() : std::string());
  }
  return true;
}

void DownloadModule(TSession& session, const std::string& name) {
  Tv8Context* context = GetJSContext(session);
  if (!context) throw EAssertionFailed("Cannot download module " + name + " without JSContext!");
  TKestrovaJS::_download_module(context, "require", "module:", name, session.AppsRootDir(), TRef<Tv8JsObject>());
}

// ---------------------------------------------------------------------------------------------
// The classes

TApplication* TAppJS::_new(Tv8Context* context, const std::string& name, void*) {
  TSession& session = ScriptSession(context);
  if (!session.GetApplicationDataClass())
    throw EAssertionFailed("Cannot create SYS$APP record object because Data Class cannot be found.");
  auto* app = ::kestrova::New<TApplication>(&session, TRef<IDataClass>(), name);
  app->js_context(context);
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

void TAppArgumentsJS::_set_value(Tv8Context*, TApplicationArguments* self, const std::string& name,
                                 const Variant& value) {
  self->Value(name, value);
}

std::vector<std::string> TAppArgumentsJS::_enum_value(Tv8Context*, TApplicationArguments* self) {
  return self->Names();
}

void BindAppChain(TClassTemplate<void>* classTemplate) {
  using F = TRef<Tv8Function>;
  TClassTemplate<TDataRecord>* record = classTemplate->_engine->GetClass<TDataRecord>("__record");
  TClassTemplate<TApplication>* app = As<TApplication>(classTemplate)->New<>(&TAppJS::_new);
  if (record) app->Inherits(record);
  app->Function<TRef<TApplication>, TRef<TApplicationArguments>>("newInstance", &TAppJS::_instace_new,
                                                                 "newInstance(args: AppArguments): App")
      ->Function<Variant, TRef<TApplicationArguments>>("newInstanceAsync", &TAppJS::_instace_new_async,
                                                       "newInstanceAsync(args: AppArguments): Promise<App>")
      ->Property<std::string>(
          "id", [](Tv8Context*, TApplication* s) { return s->GetID(); }, {}, "readonly id: string")
      ->Property<std::string>(
          "name", [](Tv8Context*, TApplication* s) { return s->GetName(); },
          [](Tv8Context*, TApplication* s, const std::string& v) { s->SetName(v); }, "name: string")
      ->Property<std::string>(
          "className", [](Tv8Context*, TApplication* s) { return s->GetAppClassName(); }, {},
          "readonly className: string")
      ->Property<std::string>(
          "label", [](Tv8Context*, TApplication* s) { return s->GetLabel(); },
          [](Tv8Context*, TApplication* s, const std::string& v) { s->SetLabel(v); }, "label: string")
      ->Property<Variant>("icon", &TAppJS::_get_icon, &TAppJS::_set_icon, "icon: string")
      ->Property<Variant>("base", &TAppJS::_get_base, &TAppJS::_set_base, "get base(): App")
      ->TypeDefine("set base(b: App | string)")
      ->Property<bool>(
          "isSingleInstance", [](Tv8Context*, TApplication* s) { return (s->GetFlags() & 16) != 0; },
          [](Tv8Context*, TApplication* s, const bool& v) {
            s->SetFlags(v ? s->GetFlags() | 16 : s->GetFlags() & ~16);
          },
          "isSingleInstance: boolean")
      ->Property<std::string>(
          "path", [](Tv8Context*, TApplication* s) { return s->CacheDir(); }, {}, "readonly path: string")
      // The application's own key-value storages: a new object over its store on every read.
      ->Property<TRef<TLocalStorageJS>>(
          "localStorage",
          [](Tv8Context* c, TApplication* s) { return MakeRef<TLocalStorageJS>(ScriptSession(c), s->GetName()); }, {},
          "readonly localStorage: LocalStorage")
      ->Property<TRef<TSessionStorageJS>>(
          "sessionStorage",
          [](Tv8Context* c, TApplication* s) { return MakeRef<TSessionStorageJS>(ScriptSession(c), s->GetName()); },
          {}, "readonly sessionStorage: SessionStorage")
      ->Property<TApplications*>(
          "children", [](Tv8Context*, TApplication* s) { return s->Children(); }, {}, "readonly children: __apps")
      ->Property<Variant>(
          "views", [](Tv8Context*, TApplication* s) { return ObjectArray(s->TopmostViews()); }, {},
          "readonly views: View[]")
      ->StaticProperty<Variant>("__instances",
                                [](Tv8Context* c) { return ObjectArray(ScriptSession(c).ApplicationInstances()); })
      ->StaticFunction<std::string, std::string, std::string, std::string, bool>("__runOnServer",
                                                                                 &TAppJS::_run_on_server, "", false)
      ->StaticFunction<std::string, std::string, std::string, std::string, bool>("__runOnServerAsync",
                                                                                 &TAppJS::_run_on_server, "", true)
      ->StaticFunction<void>(
          "resetServerAppRunners", [](Tv8Context* c) { ScriptSession(c).ResetAppRunners(); },
          "resetServerAppRunners(): any", false)
      ->Function<void, std::string>("onServerMessage", [](Tv8Context*, TApplication*, const std::string&) {})
      ->Function<void, std::string>("onNotification", [](Tv8Context*, TApplication*, const std::string&) {})
      ->Function<F, std::string, F>(
          "event", [](Tv8Context*, TApplication* s, const std::string& n, const F& h) { return s->Event(n, h); },
          "event( name: string, handler: ()=>any ): any ")
      ->Function<F, F>(
          "activate",
          [](Tv8Context*, TApplication* s, const F& h) {
            if (h) return s->Activate(h);
            s->Activate(Variant(), {}, {});
            return F();
          },
          "activate( handler: (e: AppEvent)=> any ): any")
      ->TypeDefine("activate(): void")
      ->Function<Variant, F>(
          "close",
          [](Tv8Context* c, TApplication* s, const F& h) -> Variant {
            if (h) {
              const F previous = s->Close(h);
              return previous ? Variant::FromScript(516, static_cast<IBaseInterface*>(previous.get())) : Variant();
            }
            // Without a handler: a promise of whether the application closed.
            TRef<Tv8PromiseResolver> resolver = c->NewPromiseResolver();
            resolver->MakeStrong();
            // Settled once, by whichever callback comes first; the resolver goes then.
            auto settled = std::make_shared<bool>(false);
            auto settle = [resolver, settled](bool closed) {
              if (*settled) return;
              *settled = true;
              resolver->Resolve<bool>(closed);
              resolver->MakeWeak();
            };
            try {
              s->Close([settle] { settle(true); }, [settle] { settle(false); });
            } catch (const std::exception& failure) {
              if (!*settled) {
                *settled = true;
                resolver->Reject(failure.what());
                resolver->MakeWeak();
              }
            }
            const TRef<Tv8Promise> promise = resolver->GetPromise();
            return Variant::FromScript(514, static_cast<IBaseInterface*>(promise.get()));
          },
          "close( handler: (e: AppCloseEvent)=> any ): any")
      ->TypeDefine("close(): Promise<boolean>")
      ->Function<F, F>(
          "click", [](Tv8Context*, TApplication* s, const F& h) { return s->Click(h); },
          "click( handler: (e: AppMouseEvent)=> any ): any")
      ->TypeDefine("click(): void")
      ->Function<F, F>(
          "dblClick", [](Tv8Context*, TApplication* s, const F& h) { return s->DblClick(h); },
          "dblClick( handler: (e: AppMouseEvent)=> any ): any")
      ->TypeDefine("dblClick(): void")
      ->Function<F, F>(
          "doubleClick", [](Tv8Context*, TApplication* s, const F& h) { return s->DblClick(h); },
          "doubleClick( handler: (e: AppMouseEvent)=> any ): any")
      ->TypeDefine("doubleClick(): void")
      ->Function<F, F>(
          "contextMenu", [](Tv8Context*, TApplication* s, const F& h) { return s->ContextMenu(h); },
          "contextMenu( handler: (e: AppMouseEvent)=> any ): any")
      ->Function<F, F>(
          "keyDown", [](Tv8Context*, TApplication* s, const F& h) { return s->KeyDown(h); },
          "keyDown( handler: (e: AppKeyEvent)=> any ): any");

}

void BindAppsChain(TClassTemplate<void>* classTemplate) {
  TClassTemplate<TDataRecords>* records = classTemplate->_engine->GetClass<TDataRecords>("__records");
  TClassTemplate<TApplications>* apps =
      As<TApplications>(classTemplate)->New<>([](Tv8Context* c, const std::string&, void*) {
        TSession& session = ScriptSession(c);
        const TRef<IDataClass> dataClass = session.GetApplicationDataClass();
        if (!dataClass)
          throw EAssertionFailed(
              "Cannot create SYS$APP record object because Data Class cannot be found. Data Class index is incorect. "
              "Please, check JavaScript generation.!");
        auto* list = ::kestrova::New<TApplications>(&session, dataClass, false);
        list->js_context(c);
        return list;
      });
  if (records) apps->Inherits(records);
  // Outside the list: undefined.
  apps->IndexedProperty<Variant>(
      [](Tv8Context*, TApplications* s, int32_t index) {
        return index >= 0 && index < s->Count() ? Variant::FromObject(s->Get<TDataRecord>(index)) : Variant();
      },
      nullptr, [](Tv8Context*, TApplications* s) { return s->Count(); }, nullptr);
}

TCommand* TCommandJS::_new(Tv8Context* context, const std::string&, void*, const Variant& dict) {
  TRef<TCommand> command = TCommand::From(&ScriptSession(context), nullptr, dict);
  if (!command)
    throw Tv8Exception(v8ErrorRefused,
                       "new Command(dict) can be called only with a Command object or a command dictionary.");
  // A command read here has no other holder: kept until its script object took its reference.
  // One given back is its own script object's already.
  Queue([keep = command] {});
  return command.get();
}

}  // namespace kestrova
