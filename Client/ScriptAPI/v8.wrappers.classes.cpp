// v8.wrappers.classes.cpp - the interim registration of the script API (RegisterScriptClasses,
// which the session's JSExportClasses runs): the classes and constants the prelude and a running
// application name, with the members built so far; a class whose members come with later work
// refuses to be constructed, saying so, and a class scripts never construct refuses with its own
// text (ConstructorRefusals, v8.wrappers.Frame.cpp).
#include "v8.wrappers.classes.h"

#include "Client.DataClass.h"
#include "Client.DataRecord.Grantees.h"
#include "Client.DataRecord.h"
#include "Client.DataRecords.h"
#include "Client.Localization.h"
#include "Client.Session.Context.h"
#include "Client.SystemGenerator.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Rtl.Format.h"
#include "Common.Utils.Variants.h"
#include "v8.Errors.h"

namespace kestrova {

void NotBuiltMember(const char* cls, const std::string& member) {
  throw Exception(std::string("The member ") + member + " of " + cls + " is not built yet.");
}

namespace {

//! A constructor that refuses: the class's members come with later work.
template <class T>
T* NotBuilt(const std::string& what) {
  throw Exception(what + " is not built yet.");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The session's members that the script API defines

TSystemGenerator* TSystemGeneratorJS::_new(Tv8Context* context, const std::string& name) {
  const TRef<TSystemGenerators> generators = ScriptSession(context).GetSystemGenerators();
  const TRef<IGenerator> found = generators ? generators->GetByName(name) : TRef<IGenerator>();
  auto* generator = dynamic_cast<TSystemGenerator*>(found.get());
  if (!generator)
    throw Exception(Format("Generator %s does not exist. If you have just created or modified this generator, please "
                           "restart the application.",
                           {Variant(name)}));
  return generator;
}

Variant TSystemGeneratorJS::_next_value(Tv8Context*, TSystemGenerator* self) { return self->NextValue(); }

void TSystemGeneratorJS::_reset(Tv8Context*, TSystemGenerator* self, int32_t start) { self->Reset(start); }

namespace {

//! The generators' script classes "Generator" and "Generators".
void RegisterGenerators(Tv8Engine* e) {
  e->AddClass<TSystemGenerator>("Generator")
      ->New<>([](Tv8Context* c, const std::string& className, void*) { return TSystemGeneratorJS::_new(c, className); })
      ->Function<Variant>("nextValue", &TSystemGeneratorJS::_next_value, "nextValue(): any")
      ->Function<void, int32_t>(
          "reset", [](Tv8Context* c, TSystemGenerator* s, const int32_t& v) { TSystemGeneratorJS::_reset(c, s, v); },
          "reset(start: number): void");
  e->AddClass<TSystemGenerators>("Generators")->New<>(Refused<TSystemGenerators>("Generators"));
}

}  // namespace

std::string RegisterScriptClasses(Tv8Engine* e, bool declarations) {

  e->AddClass<TKestrovaJS>("Kestrova")
      ->New<>(Refused<TKestrovaJS>("Kestrova"))
      ->StaticProperty<std::string>("rootDir",
                                    [](Tv8Context* c) {
                                      const std::string& root = Environment().AppsAndClassRootDir();
                                      if (!root.empty()) return root;
                                      const std::string& apps = ScriptSession(c).AppsRootDir();
                                      return apps.size() > 5 ? apps.substr(0, apps.size() - 5) : apps;
                                    })
      ->StaticProperty<bool>(
          "jsHighPriority", [](Tv8Context* c) { return c->HighPriority(); },
          [](Tv8Context* c, const bool& v) { c->HighPriority(v); })
      ->StaticProperty<bool>(
          "safeMode", [](Tv8Context*) { return TKestrovaJS::_safeMode; },
          [](Tv8Context*, const bool& v) { TKestrovaJS::_safeMode = v; })
      ->StaticFunction<bool, std::string, std::string, TRef<Tv8JsObject>>(
          "downloadDataClass", &TKestrovaJS::_download_data_class,
          "static downloadDataClass(className: string, referrer: string, descriptor: object): boolean")
      ->StaticFunction<bool, std::string, TRef<Tv8JsObject>>(
          "loadModule", &TKestrovaJS::_load_module, "static loadModule(path: string, target: object): boolean")
      ->StaticFunction<bool, std::string, std::string, std::string, std::string, TRef<Tv8JsObject>>(
          "downloadModule", &TKestrovaJS::_download_module,
          "static downloadModule(kind: string, protocol: string, request: string, referrer: string, descriptor: "
          "object): boolean")
      ->StaticFunction<void, Variant, Variant>(
          "logInfo", [](Tv8Context* c, const Variant& t, const Variant& h) { TKestrovaJS::_log(c, 0, t, h); },
          "static logInfo(text: any, clickHandler?: ()=>any): void")
      ->StaticFunction<void, Variant, Variant>(
          "logWarning", [](Tv8Context* c, const Variant& t, const Variant& h) { TKestrovaJS::_log(c, 1, t, h); },
          "static logWarning(text: any, clickHandler?: ()=>any): void")
      ->StaticFunction<void, Variant, Variant>(
          "logError", [](Tv8Context* c, const Variant& t, const Variant& h) { TKestrovaJS::_log(c, 2, t, h); },
          "static logError(text: any, clickHandler?: ()=>any): void")
      ->StaticFunction<TRef<Tv8Promise>, std::string, Variant>("openAI", &TKestrovaJS::_open_ai,
                                                               "static openAI(model: string, messages: any[]): any");

  // A second session of the script, and the stretch of code that works with it.
  e->AddClass<TSessionJS>("Session")
      ->New<std::string, std::string, std::string>(
          [](Tv8Context* c, const std::string&, void*, const std::string& system, const std::string& user,
             const std::string& password) { return TSessionJS::_new(c, system, user, password); },
          "constructor( system: string, user: string, password: string )")
      ->Property<bool>("isValid", [](Tv8Context*, TSessionJS* s) { return s->_valid(); }, {}, "readonly isValid: boolean");
  e->AddClass<TSessionContextJS>("SessionContext")
      ->New<TSessionJS*>(
          [](Tv8Context* c, const std::string&, void*, TSessionJS* const& session) {
            return TSessionContextJS::_new(c, session);
          },
          "constructor(session: Session)")
      ->Function<void>("close", [](Tv8Context*, TSessionContextJS* s) { s->_close(); }, "close(): void");

  e->AddClass<TDataClassJS>("__class")
      ->New<std::string, std::string, Variant, Variant>(
          [](Tv8Context* c, const std::string&, void*, const std::string& className, const std::string& jsName,
             const Variant& alias, const Variant& parent) {
            TDataClassJS* made = c->New<TDataClassJS>();
            made->fClassName = className;
            made->fJSName = jsName;
            made->fAlias = V2Str(alias);
            if (const TRef<IDataClasses> classes = ScriptSession(c).GetDataClasses())
              made->fDataClass = classes->GetByName(className);
            // The object a class's module makes for it alone (no alias, no parent) is the class's
            // own; alias copies and the lookup chains' objects are not.
            const auto absent = [](const Variant& v) { return v.IsEmpty() || v.IsNull(); };
            if (absent(alias) && absent(parent))
              if (auto* dataClass = dynamic_cast<TDataClass*>(made->fDataClass.get()))
                dataClass->SetJsClassInstance(made);
            return made;
          })
      ->Property<std::string>("classDatabaseName", [](Tv8Context*, TDataClassJS* s) { return s->fClassName; })
      ->Property<std::string>("className", [](Tv8Context*, TDataClassJS* s) { return s->fJSName; })
      ->Property<std::string>("classAlias", [](Tv8Context*, TDataClassJS* s) { return s->fAlias; })
      ->Property<std::string>("label", [](Tv8Context*, TDataClassJS* s) {
        return s->fDataClass ? s->fDataClass->GetLabel() : std::string();
      });

  e->AddClass<TQueryJS>("__query")->New<>(
      [](Tv8Context* c, const std::string&, void*) { return c->New<TQueryJS>(); });

  e->AddClass<TObjectLocalizationJS>("ObjectLocalization")
      ->New<std::string>([](Tv8Context* c, const std::string&, void*, const std::string& textObject) {
        TObjectLocalizationJS* made = c->New<TObjectLocalizationJS>();
        made->fTextObject = textObject;
        return made;
      })
      ->Function<std::string, std::string>("__", [](Tv8Context* c, TObjectLocalizationJS* s, const std::string& id) {
        const TRef<TLocalizations> all = ScriptSession(c).GetLocalizations();
        TObjectLocalization* texts = all ? all->ForObject(s->fTextObject) : nullptr;
        return texts ? texts->Get(id) : id;
      });

  // The record, list, application and grantee classes of data classes: scripts derive from them;
  // constructing grantees comes with their wrappers.
  ExportRecordClasses(e);
  TAppJS::Register(e);
  e->AddClass<TGrantee>("__grantee")->New<>(Refused<TGrantee>("__grantee"));
  e->AddClass<TGrantees>("__grantees")->New<>(Refused<TGrantees>("__grantees"));
  // The change log's classes, so that the module of a log class loads; its entries come with the
  // record wrappers.
  e->AddClass<TDataRecord>("__log")->New<>(
      [](Tv8Context*, const std::string&, void*) { return NotBuilt<TDataRecord>("Constructing change-log entries"); });
  e->AddClass<TDataRecords>("__logs")->New<>(Refused<TDataRecords>("__logs"));

  ExportFieldClass(e);
  // The user-interface model: the static "UI" with the main window's panes, "UISession",
  // "Command" and "DocumentFile" (v8.wrappers.UI.cpp).
  ExportUIClasses(e);
  for (const char* name : {"__file", "DocumentFiles", "Attributes", "Attribute", "AttributeSpace"}) {
    const std::string what = std::string("The script class ") + name;
    e->AddClass<TNotBuiltJS>(name)->New<>(
        [what](Tv8Context*, const std::string&, void*) { return NotBuilt<TNotBuiltJS>(what); });
  }
  // Classes of static members, or of objects the system alone makes: their members come with
  // later work, their constructors refuse as they always will.
  for (const char* name : {"OS", "Management", "__path", "UINavigationNodes", "Storages"})
    e->AddClass<TNotBuiltJS>(name)->New<>(Refused<TNotBuiltJS>(name));

  // Environment: the session's mode flags; its other members come with later work.
  auto* environment = e->AddClass<TEnvJS>("Environment")
                          ->New<>(Refused<TEnvJS>("Environment"))
                          ->StaticProperty<bool>("isCommandMode",
                                                 [](Tv8Context* c) { return ScriptSession(c).IsCommandMode(); })
                          ->StaticProperty<bool>("isIDE", [](Tv8Context* c) { return ScriptSession(c).IsIDEMode(); })
                          ->StaticProperty<bool>("isDeveloperMode",
                                                 [](Tv8Context* c) { return ScriptSession(c).IsDeveloperMode(); });
  for (const char* member : {"host", "user", "password", "logintoken", "systemId", "systemName", "systemVersion",
                             "exeName", "isDebuggerMode", "VSCode", "serverHasCommand", "language", "languages",
                             "isLightTheme", "isDarkTheme", "isSystemTheme", "workspace", "rootDir"}) {
    const std::string what = std::string("The member ") + member + " of Environment";
    environment->StaticProperty<Variant>(member,
                                         [what](Tv8Context*) -> Variant { throw Exception(what + " is not built yet."); });
  }
  RegisterGenerators(e);

  e->AddClass<TTimerJS>("Timer")
      ->New<int32_t, TRef<Tv8Function>>(
          [](Tv8Context* c, const std::string&, void*, const int32_t& interval, const TRef<Tv8Function>& callback) {
            return ::kestrova::New<TTimerJS>(&ScriptSession(c), interval, callback);
          },
          "constructor( interval: number, callback: ()=>any )")
      ->Function<void>("start", [](Tv8Context*, TTimerJS* s) { s->Start(); }, "start(): void")
      ->Function<void>("stop", [](Tv8Context*, TTimerJS* s) { s->Stop(); }, "stop(): void")
      ->Function<void>("clear", [](Tv8Context*, TTimerJS* s) { s->Clear(); }, "clear(): void");

  // The ad-hoc SQL functions, with the classes of their arguments (v8.wrappers.AdHocSQL.cpp).
  ExportAdHocSQLFunctions(e);

  // The scripts' transaction scope: the session's scope transaction, started by the constructor;
  // a scope that goes open (collected, or at the context's end) rolls it back.
  e->AddClass<TTransactionScopeJS>("TransactionScope")
      ->New<>([](Tv8Context* c, const std::string&, void*) {
        auto* scope = ::kestrova::New<TTransactionScopeJS>(&ScriptSession(c));
        scope->js_context(c);
        return scope;
      })
      ->Function<void>("commit", [](Tv8Context*, TTransactionScopeJS* s) { s->Commit(); }, "commit(): void")
      ->Function<void>("rollback", [](Tv8Context*, TTransactionScopeJS* s) { s->Rollback(); }, "rollback(): void");

  e->ExportClasses();
  if (!declarations) return {};
  // The checker reads the file alone: the language library without the browser's, and the types
  // the attribute values', the application events' and the browse options' types until their
  // wrappers bring their own; "UI.cursor" is declared a Cursor, the host's integer code, which no
  // script text declares.
  std::string text = "/// <reference no-default-lib=\"true\"/>\n/// <reference lib=\"es2022\" />\n"
                     "declare type AttributeValueArray = any[];\n"
                     "declare type AppEvent = any;\ndeclare type AppCloseEvent = any;\n"
                     "declare type AppMouseEvent = any;\ndeclare type AppKeyEvent = any;\n"
                     "declare type BrowseOptions = any;\ndeclare type Cursor = number;\n";
  for (const TClassTemplate<>* t : e->_classes) text += t->GenerateTypeDeclaration(false, true);
  return text;
}

// ---------------------------------------------------------------------------------------------
// The script-object forwarders of the classes above

void TTimerJS::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }
TDataClassJS::~TDataClassJS() {
  if (auto* dataClass = dynamic_cast<TDataClass*>(fDataClass.get()); dataClass && dataClass->JsClassInstance() == this)
    dataClass->SetJsClassInstance(nullptr);
}
void TDataClassJS::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }
void TClassFieldJS::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }
void TObjectLocalizationJS::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }

}  // namespace kestrova
