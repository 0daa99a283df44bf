// Client.Session.ScriptHost.cpp - the session's script host: the engine and context life, the
// prelude every context evaluates before any application runs, the cleanup script at its end,
// the pump, the debugger hooks, the reports that name the running script's place and the check of
// the optional scanner module; the script classes the prelude names are those the script API
// registers (v8.wrappers.classes). Also the library's script side that the model reaches through
// Client.Scripts: the script objects of native objects and a new session's host.
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "Client.Application.h"
#include "Client.DataClass.h"
#include "Client.DataRecord.h"
#include "Client.DataRecord.Grantees.h"
#include "Client.DataRecord.Versions.h"
#include "Client.DataRecords.h"
#include "Client.DocumentFile.h"
#include "Client.DocumentFiles.h"
#include "Common.Query.Model.h"
#include "Client.Icons.h"
#include "Client.SystemGenerator.h"
#include "Client.Session.ScriptHost.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Interfaces.Generators.h"
#include "Common.JS.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Process.h"
#include "Common.Utils.h"
#include "v8.wrappers.classes.h"

namespace kestrova {

namespace {

constexpr const char* kClassName = "TSession";

//! Appends a line and a line break.
void Line(std::string& text, const std::string& line) {
  text += line;
  text += '\n';
}

//! Creates every folder of relative below root (which exists), each private to the user.
void MakePrivateFolders(const std::string& root, const std::string& relative) {
  // Each part is appended straight to the path, so root has to end with a separator. With root
  // "/c/" and relative "@types/kestrova" the turns make "/c/@types" and then "/c/@types/kestrova".
  std::string path = root;
  for (const std::string& part : SplitString(relative, U'/')) {
    if (part.empty()) continue;
    path += part;
    // The first folder that cannot be made ends the loop with an error naming it; the folders made
    // before it stay.
    if (!EnsurePrivateDir(path))
      throw EClientError(kClassName, "JSEngineCreate", -1, esError, "Cannot create the folder %s", {Variant(path)});
    path += '/';
  }
}

// The base script: the classes over the native script classes, the global functions and the
// iterators the prelude adds before any class module loads.
const char* const kBaseClasses = R"JS(class __Class extends __class {
  #all = undefined;
  get all() {
    if (!this.#all) this.#all = new __Field(this, -1, "", "*", "All");
    return this.#all;
  }
  join(dataClass) { return this.__join(__queryGetClassSafe(dataClass)); }
  joinLeft(dataClass) { return this.__joinLeft(__queryGetClassSafe(dataClass)); }
  joinRight(dataClass) { return this.__joinRight(__queryGetClassSafe(dataClass)); }
  joinFull(dataClass) { return this.__joinFull(__queryGetClassSafe(dataClass)); }
}
class __Field extends __field {
  as(alias) {
    return new __Field(this.dataClass, this.fieldIndex, this.fieldSource, this.fieldDatabaseName, this.fieldName, this.fieldParent, alias);
  }
}
class __LookupField extends __Field {
}
)JS";

// Table C: the static query forwarders of records, applications and grantees.
const char* const kQueryForwarders = R"JS(  static get all() { return this.dataClass.all; }
  static as(alias) { return this.dataClass.as(alias); }
  static join(dataClass) { return this.dataClass.join(dataClass); }
  static joinLeft(dataClass) { return this.dataClass.joinLeft(dataClass); }
  static joinRight(dataClass) { return this.dataClass.joinRight(dataClass); }
  static joinFull(dataClass) { return this.dataClass.joinFull(dataClass); }
  static joinOn(leftField, rightField) { return this.dataClass.joinOn(leftField, rightField); }
  static query() { return this.dataClass.query(); }
  static where(field, op, value = undefined, case_ins = false) { return this.dataClass.where(field, op, value, case_ins); }
  static whereExists(subQry) { return this.dataClass.whereExists(subQry); }
  static having(field, op, value = undefined, case_ins = false) { return this.dataClass.having(field, op, value, case_ins); }
  static orderBy(field, order = SortOrder.Asc) { return this.dataClass.orderBy(field, order); }
  static groupBy(field) { return this.dataClass.groupBy(field); }
  static limit(limit) { return this.dataClass.limit(limit); }
  static offset(offset) { return this.dataClass.offset(offset); }
  static select(...fields) { return this.dataClass.select(...fields); }
  static selectAsync(...fields) { return this.dataClass.selectAsync(...fields); }
  static selectDistinct(...fields) { return this.dataClass.selectDistinct(...fields); }
  static selectDistinctAsync(...fields) { return this.dataClass.selectDistinctAsync(...fields); }
  static get openBracket() { return this.dataClass.openBracket; }
)JS";

// Spliced into the bodies of __Record and __App by RunPrelude. search looks for its mask on the
// class itself, edit goes from the instance through this.class, so both settings are static
// members. Without the setting a plain string is thrown, not an Error: a handler gets no stack
// from it.
const char* const kSearchAndEdit = R"JS(  static async search(qry) {
    if (this.searchApp) return await new this.searchApp(this, qry).run();
    throw `Cannot show search mask for data class ${this.dataClass.classDatabaseName} because 'searchApp' property is not set!`;
  }
  async edit() {
    if (this.class.editorApp) return await new this.class.editorApp(this).run();
    throw `Cannot show edit mask for data class ${this.dataClass.classDatabaseName} because 'editorApp' property is not set!`;
  }
)JS";

// getClassFields sees only the class's own property names, not inherited ones. Reading a static
// getter may throw, so each read has its own try and a failed one drops out in the filter. A
// __LookupField passes too, since it extends __Field.
const char* const kRecordMembers = R"JS(  static getClassFields() {
    return Object.getOwnPropertyNames(this).map((n) => { try { return this[n]; } catch (e) { return undefined; } })
      .filter((v) => v instanceof __Field);
  }
  static checkRight(right) { return this.dataClass.checkRight(right); }
  static get attributesLayout() { return this.dataClass.attributesLayout; }
  get attributesLayout() { return this.class.attributesLayout; }
  static get localization() { return this.dataClass.localization; }
  get localization() { return this.class.localization; }
)JS";

// __findDesc walks the descriptors from the last to the first, so the one added latest wins when
// two carry the same class name. Arguments that are already a string go to the server unchanged,
// others as JSON. An answer that parses as JSON is returned parsed, any other as its text: "42"
// becomes the number 42, while "done" stays "done".
const char* const kAppMembers = R"JS(  static __descs = [];
  static __commands = [];
  static __findDesc(cls) {
    for (let i = __App.__descs.length - 1; i >= 0; --i)
      if (__App.__descs[i].__class == cls.name) return __App.__descs[i];
    return undefined;
  }
  constructor(args) {
    super();
    this.args = args;
    let desc = this.constructor.__desc;
    if (!desc) desc = __App.__findDesc(this.constructor);
    // The fields by their database names: the application class need not give them script names.
    if (desc)
      for (const [field, value] of [["ID", desc.__id], ["NAME", desc.__name], ["LABEL", desc.__label],
                                    ["DESCRIPTION", desc.__desc]]) {
        const f = this.getField(field);
        if (f) this.__isetV(f.index, value, AttributeRawType.String);
      }
  }
  static get singleInstance() { return false; }
  static get commands() { return this.__commands; }
  static set commands(value) { this.__commands = value; }
  get commands() { return []; }
  static get label() { return this.dataClass.classLabel; }
  static checkRight(right) { return this.dataClass.checkRight(right); }
  static get attributesLayout() { return this.dataClass.attributesLayout; }
  get attributesLayout() { return this.class.attributesLayout; }
  static get localization() { return this.dataClass.localization; }
  get localization() { return this.class.localization; }
  static get instances() { return (__app.__instances ?? []).filter((i) => i instanceof this); }
  static __parseResult(result) {
    try { return JSON.parse(result); } catch (e) { return result; }
  }
  static runOnServer(appArgs, wait = true) {
    const args = typeof appArgs === "string" ? appArgs : JSON.stringify(appArgs);
    const desc = this.__desc ?? __App.__findDesc(this);
    return __App.__parseResult(this.__runOnServer(desc?.__id, desc?.__name, args, wait));
  }
  static async runOnServerAsync(appArgs, wait = true) {
    const args = typeof appArgs === "string" ? appArgs : JSON.stringify(appArgs);
    const desc = this.__desc ?? __App.__findDesc(this);
    return __App.__parseResult(await this.__runOnServerAsync(desc?.__id, desc?.__name, args, wait));
  }
)JS";

// Takes the place of both kRecordMembers and kSearchAndEdit for grantees: search works as it does
// for records, but edit throws whatever the class has set as its editorApp.
const char* const kGranteeMembers = R"JS(  static get availableRights() { return this.dataClass.availableRights; }
  static get maximumRight() { return this.dataClass.maximumRight; }
  static get rights() { return this.dataClass.rights; }
  static checkRight(right) { return this.dataClass.checkRight(right); }
  static grantRights(grantee, allow, deny) { return this.dataClass.grantRights(grantee, allow, deny); }
  static revokeRights(grantee) { return this.dataClass.revokeRights(grantee); }
  get displayName() { return this.label ? this.name + " (" + this.label + ") " : this.name; }
  static async search(qry) {
    if (this.searchApp) return await new this.searchApp(this, qry).run();
    throw `Cannot show search mask for data class ${this.dataClass.classDatabaseName} because 'searchApp' property is not set!`;
  }
  async edit() {
    throw `Cannot show edit mask for data class ${this.dataClass.classDatabaseName}. Use 'Users and Groups' app to add or change a user!`;
  }
)JS";

// The last brace closes class __Query, whose opening line RunPrelude writes by hand. A member
// added after that brace would fall outside the class and break the whole base script.
const char* const kQueryJoins = R"JS(  join(dataClass) { return this.__join(__queryGetClassSafe(dataClass)); }
  joinLeft(dataClass) { return this.__joinLeft(__queryGetClassSafe(dataClass)); }
  joinRight(dataClass) { return this.__joinRight(__queryGetClassSafe(dataClass)); }
  joinFull(dataClass) { return this.__joinFull(__queryGetClassSafe(dataClass)); }
}
)JS";

// executePriorityBlock lowers the flag on every way out: a flag left raised would make every
// pump wait 1000 ms for the rest of the context's life.
const char* const kGlobals = R"JS(class HTTPResponse {
  constructor(headers, data) {
    this.headers = headers;
    this.data = data;
  }
  header(key) {
    const wanted = String(key).toLowerCase();
    for (const name of Object.keys(this.headers ?? {}))
      if (name.toLowerCase() === wanted) return this.headers[name];
    return "";
  }
}
function alert(text) { ui.alert(text); }
function confirm(text) { return ui.confirm(text); }
function prompt(text, defaultInput) { return ui.prompt(text, defaultInput); }
function toastNotify(title, text, launch, image) { return ui.toastNotify(title, text, launch, image); }
function localize(literals, ...values) { return App.localization.localize(literals, ...values); }
function executePriorityBlock(funcWithoutUICalls) {
  kestrova.jsHighPriority = true;
  let result;
  try {
    result = funcWithoutUICalls();
  } catch (e) {
    kestrova.jsHighPriority = false;
    throw e;
  }
  if (result instanceof Promise)
    return result.then((value) => { kestrova.jsHighPriority = false; return value; },
                       (reason) => { kestrova.jsHighPriority = false; throw reason; });
  kestrova.jsHighPriority = false;
  return result;
}
Array.prototype.first = function () { return this?.[0]; };
for (const __list of [UINavigationNodes, Storages, Generators, AttributeValues, Notes, __record_array, __record_row,
                      __record_data]) {
  __list.prototype[Symbol.iterator] = function () {
    let index = 0;
    return { next: () => index < this.length ? { value: this[index++], done: false } : { value: undefined, done: true } };
  };
}
ObjectLocalization.prototype.localize = function (literals, ...values) {
  let text = "";
  for (let i = 0; i < literals.length; ++i) {
    text += literals[i];
    if (i < values.length) text += "{" + i + "}";
  }
  text = this.__(text);
  for (let i = 0; i < values.length; ++i) text = text.replace("{" + i + "}", values[i]);
  return text;
};
)JS";

// Evaluated after the base script because L and i18n take the value of localize at once. Functions
// of the base script such as alert name ui and kestrova earlier, but look them up only when
// called. The three storages and generators are set to undefined again by the cleanup script of
// ContextDestroy, so they have to stay assignable.
const char* const kAliases = R"JS(var kz = Kestrova, kestrova = Kestrova, __kz = Kestrova;
var os = OS;
var env = Environment;
class IO {
  static get file() { return __file; }
  static get File() { return __file; }
  static get path() { return __path; }
  static get Path() { return __path; }
}
var io = IO;
var management = Management;
var ui = UI;
var localStorage = env.localStorage, sessionStorage = env.sessionStorage, serverStorage = env.serverStorage;
var L = localize, i18n = localize;
var generators = {};
)JS";

// Written by hand beside kAliases and the scripts of steps 11 and 12, which make Converter, Signer
// and Container. Nothing derives one text from the other, so an alias that is added or renamed has
// to be changed in both.
const char* const kAliasDeclarations = R"TS(declare var kz: typeof Kestrova;
declare var kestrova: typeof Kestrova;
declare var __kz: typeof Kestrova;
declare var os: typeof OS;
declare var env: typeof Environment;
declare class IO {
  static readonly file: typeof __file;
  static readonly File: typeof __file;
  static readonly path: typeof __path;
  static readonly Path: typeof __path;
}
declare var io: typeof IO;
declare var management: typeof Management;
declare var ui: typeof UI;
declare var localStorage: any;
declare var sessionStorage: any;
declare var serverStorage: any;
declare var L: typeof localize;
declare var i18n: typeof localize;
declare var generators: any;
declare class Container extends App {}
declare class Converter extends App {}
declare class Signer extends App {}
)TS";

// Text for the type checker only, which RunPrelude adds in developer mode. None of it is
// evaluated: a member declared here exists in a running script only if the base script or the
// native registration makes it.
const char* const kBaseDeclarations = R"TS(declare class __Class extends __class {}
declare class __Field extends __field {
  as(alias: string): __Field;
}
declare class __LookupField extends __Field {}
declare class __Record extends __record {
  static getClassFields(): __Field[];
  static readonly attributesLayout: any;
  readonly attributesLayout: any;
  static readonly localization: ObjectLocalization;
  readonly localization: ObjectLocalization;
  commands?: any[];
  static checkRight( right: string ): boolean;
  edit(): boolean;
}
declare class __Records extends __records {}
declare class __App extends __app {
  constructor(args?: any);
  static commands: any[];
  readonly commands: any[];
  args: any;
  static readonly label: string;
  static instances(): App[];
  static runOnServer(appArgs: any, wait?: boolean): string;
  static runOnServerAsync(appArgs: any, wait?: boolean): Promise<string>;
}
declare class __Apps extends __apps {}
declare class __Grantee extends __grantee {
  static readonly availableRights: any;
  static readonly maximumRight: any;
  static readonly rights: any;
  readonly displayName: string;
}
declare class __Grantees extends __grantees {}
declare class HTTPResponse {
  constructor(headers: any, data: any);
  headers: any;
  data: any;
  header(key: string): string;
}
declare function unrequire(module: string): void;
declare function alert(text: string): void;
declare function confirm(text: string): boolean;
declare function prompt(text: string, defaultInput?: string): string;
declare function toastNotify(title: string, text: string, launch?: string, image?: string): void;
declare function localize(literals: TemplateStringsArray, ...values: any[]): string;
declare function executePriorityBlock(funcWithoutUICalls: () => any): any;
declare function debugBreak(): void;
declare function executeSQL( storages: Storage[], sql: string, ...params: Parameter[] ): __Records;
declare function executeSQLProcedure( storages: Storage[], proc: string, ...params: Parameter[] ): __Records;
declare function restartServer(): void;
declare function sendMessage( msg: string, userOrGroup?: string | "" /*all*/, computer?: string | "" /*all*/ ): void;
declare function runAppOnServer(id: string, name: string, appArgs: string, wait: boolean): string;
declare function schedulerCheck(): void;
)TS";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Engine

TSessionScriptHost::TSessionScriptHost(TSession& session) noexcept : fSession(session) {}

// Ends neither the context nor the engine. EngineDestroy does both and has to run before the host
// goes, as the callbacks given to the engine point at this host.
TSessionScriptHost::~TSessionScriptHost() = default;

// First of three calls that bring a session's scripts to life: EngineCreate, then ExportClasses,
// then ContextCreate. The later two raise EAssertionFailed when there is no engine.
void TSessionScriptHost::EngineCreate() {
  // Makes a second call a restart: the old context and engine go first, and with them the
  // registered classes, so ExportClasses has to follow again.
  EngineDestroy();
  // A folder set on the session wins; the environment's is used only when the session's is empty.
  // The same holds for the cache root.
  const std::string appsRoot = fSession.AppsRootDir().empty() ? Environment().AppsRootDir() : fSession.AppsRootDir();
  const std::string cacheRoot =
      fSession.CacheRootDir().empty() ? Environment().CacheRootDir() : fSession.CacheRootDir();
  // The error is dropped because MakePrivateFolders follows directly and raises with the folder's
  // path when it cannot make its own folder below the root.
  std::error_code ignored;
  std::filesystem::create_directories(appsRoot, ignored);
  MakePrivateFolders(appsRoot, "node_modules");
  // The cache folder made here holds types.d.ts, which is written only in developer mode.
  if (fSession.IsDeveloperMode()) {
    std::filesystem::create_directories(cacheRoot, ignored);
    MakePrivateFolders(cacheRoot, "@types/kestrova");
  }
  // Both callbacks capture this host, so the engine must not outlive it. The first lets the engine
  // ask which template a native object gets.
  fEngine = new Tv8Engine(
      [this](Tv8Context* context, Tv8Object* object) { return ResolveObjectsJsClassTemplate(context, object); },
      // Every class that derived-class registration makes in a context is named here, so that the
      // context's end removes it from the engine again.
      [this](Tv8Context*, const std::string& name, TClassTemplate<>*) { fContextClasses.insert(name); }, &fSession);
}

// The context goes first because its end still removes classes from the engine. Calling this
// without a context or an engine does no harm: ContextDestroy returns early and the rest only
// clears.
void TSessionScriptHost::EngineDestroy() {
  ContextDestroy();
  // A clone runs on an engine lent to it through ShareEngine and just forgets the pointer.
  // Deleting it would take the engine away from the session that made it.
  if (!fSession.IsClone()) delete fEngine;
  fEngine = nullptr;
  fRegistrationDeclarations.clear();
}

// Borrows the engine without taking it over. The session of this host has to be a clone, since
// EngineDestroy deletes the engine for every other session and it would then be deleted twice. The
// cast is unchecked: the argument has to be a TSessionScriptHost.
void TSessionScriptHost::ShareEngine(IScriptHost& of) {
  fEngine = static_cast<TSessionScriptHost&>(of).fEngine;
}

// Allowed only between EngineCreate and ContextCreate; either wrong order raises. The declarations
// it gets back are kept, because every later write of the type file starts with them.
void TSessionScriptHost::ExportClasses() {
  if (!fEngine) throw EAssertionFailed("Cannot export classes to JS without JSEngine!");
  if (fSession._js_context) throw EAssertionFailed("Cannot export classes to JS after Context is created.");
  fRegistrationDeclarations = RegisterScriptClasses(fEngine, fSession.IsDeveloperMode());
  // Writes the file with the native classes alone, so that it exists before any context does.
  // RunPrelude later replaces it with the full text.
  if (fSession.IsDeveloperMode()) WriteTypeDeclarations("");
}

namespace {

//! The kinds of data-class objects resolution tells apart, in the order it tries them: the
//! native class, whether the list's template is meant, and the head of the assertion text.
struct TDataKind {
  bool (*Is)(TObject*);
  // True when the template is that of the list: the lookup then appends "s" to the class's script
  // name and uses the cache of the lists.
  bool List;
  const char* Head;
};
// Holds for derived classes as well, so more than one row of a table can match an object; the
// first match decides. As a plain function it can be stored in the tables by its address.
template <class C>
bool Is(TObject* object) {
  return dynamic_cast<C*>(object) != nullptr;
}
// Rows with the same List value lead to the same lookup and differ only in the error text. A more
// special class therefore stands before a general one to be named correctly, such as TLogChange
// before TDataRecord.
const TDataKind kDataKinds[] = {
    {&Is<TApplication>, false, "TApplication"}, {&Is<TApplications>, true, "TApplications"},
    {&Is<TGrantee>, false, "TGrantee"},         {&Is<TGrantees>, true, "TGrantees"},
    {&Is<TLogChange>, false, "TLogChange"},     {&Is<TDataRecord>, false, "DataRecord"},
    {&Is<TLogChanges>, true, "TLogChanges"},    {&Is<TDataRecords>, true, "DataRecords"},
};

//! The fixed kinds: the native class the cache is kept under and the name looked up.
struct TFixedKind {
  bool (*Is)(TObject*);
  // The key is the class of the row, not the object's own class: objects of classes derived from
  // TQuery share the one entry of TQuery.
  std::type_index Key;
  const char* Name;
};
// These names do not depend on a data class. "__Query" is the script class that the base script
// registers over the native one, so queries made in native code come to scripts with the members
// added there.
const TFixedKind kFixedKinds[] = {
    {&Is<TQuery>, typeid(TQuery), "__Query"},
    {&Is<TDocumentFile>, typeid(TDocumentFile), "DocumentFile"},
    {&Is<TDocumentFiles>, typeid(TDocumentFiles), "DocumentFiles"},
};

// A record is asked before a list; an object that is neither gives nil, which the caller answers
// with a nil template.
TRef<IDataClass> DataClassOf(TObject* object) {
  if (auto* record = dynamic_cast<TDataRecord*>(object)) return record->GetDataClass();
  if (auto* list = dynamic_cast<TDataRecords*>(object)) return list->GetDataClass();
  return {};
}

}  // namespace

// Finds the script class for a native object as it enters a script. Records and lists are resolved
// by the script name of their data class, queries and files by a fixed name. Nil means that
// nothing here applies: no engine, no object, no data class or another kind of object. A name that
// applies but is unknown to the engine raises.
TClassTemplate<void>* TSessionScriptHost::ResolveObjectsJsClassTemplate(Tv8Context*, TObject* object) {
  if (!fEngine || !object) return nullptr;
  for (const TDataKind& kind : kDataKinds) {
    if (!kind.Is(object)) continue;
    const TRef<IDataClass> dataClass = DataClassOf(object);
    if (!dataClass) return nullptr;
    // One data class has two templates, one for its records and one for its lists, so the same key
    // needs two caches. An entry also holds the class by count: its address, which is the key,
    // cannot pass to another class while the entry stands.
    auto& cache = kind.List ? fListTemplates : fRecordTemplates;
    if (const auto it = cache.find(dataClass.get()); it != cache.end()) return it->second.second;
    // For a class with the script name Invoice a record looks up "Invoice" and a list "Invoices".
    // Step 10 of the prelude and the end of the context form the list's name in the same way; the
    // three have to agree.
    const std::string name = dataClass->GetJSName() + (kind.List ? "s" : "");
    TClassTemplate<void>* found = fEngine->GetClass(name);
    // A failed lookup is not kept: the next object of that class looks up again.
    if (!found)
      throw EAssertionFailed(std::string(kind.Head) + " v8 Class template for data class " + dataClass->GetJSName() +
                             " is not found!");
    // A temporary class's templates leave the engine when its results go, and holding the class
    // would keep its number: it looks up each time.
    if (!dynamic_cast<TTemporaryDataClass*>(dataClass.get()))
      cache.emplace(dataClass.get(), std::make_pair(dataClass, found));
    return found;
  }
  for (const TFixedKind& kind : kFixedKinds) {
    if (!kind.Is(object)) continue;
    // An entry, even an empty one, answers until the context ends.
    if (const auto it = fClassTemplatesCache.find(kind.Key); it != fClassTemplatesCache.end()) return it->second;
    // Looked up once per kind and context: the entry stored next answers from then on.
    TClassTemplate<void>* found = fEngine->GetClass(kind.Name);
    fClassTemplatesCache.emplace(kind.Key, found);
    if (!found) throw EAssertionFailed(std::string(kind.Name) + " v8 Class template is not found!");
    return found;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Context

bool TSessionScriptHost::EvalPreludeStep(const std::string& scriptName, const std::string& code) {
  // Callers make sure that there is a context: RunPrelude runs right after it is made, while
  // EvalGenerators and ContextDestroy test for it first.
  Tv8Context* context = GetJSContext(fSession);
  try {
    context->Eval<void>(scriptName, code);
    return true;
  } catch (const std::exception& e) {
    // A failed step is reported under its script name and answered with false instead of an
    // exception, so the steps after it still run and the session keeps its context.
    fSession.Error(2, scriptName + ": " + e.what());
    return false;
  }
}

// The code has to be one expression that gives a promise, such as "(async ()=> {...})()", because
// it is put in parentheses and followed by ".then". A semicolon at its end would make it a syntax
// error.
bool TSessionScriptHost::EvalPreludeStepAndWait(const std::string& scriptName, const std::string& code) {
  // An evaluation without callbacks answers the promise of the step at once: the next step would
  // run before the imports settled. The outcome is waited for, within the step's time.
  struct TOutcome {
    bool Settled = false;
    // Empty stands for success. That is why a rejection without a text is stored as "failed"
    // below: it would otherwise pass for a fulfilled promise.
    std::string Error;
  };
  // Shared with both callbacks, which can still run after this method gave up waiting and
  // returned. A local variable would be gone by then.
  auto outcome = std::make_shared<TOutcome>();
  Tv8Context* context = GetJSContext(fSession);
  try {
    // A promise fulfilled without a value completes with no callback: the wait needs one.
    context->Eval<Variant>(
        scriptName, "(" + code + ").then(() => true)", [outcome](const Variant&) { outcome->Settled = true; },
        [outcome](TErrorData& record) {
          outcome->Settled = true;
          outcome->Error = record._error ? Utf16ToUtf8(record._error) : "failed";
          // Marked as handled because this method reports the failure itself, under the name of
          // the step.
          record._handled = true;
        });
  } catch (const std::exception& e) {
    // Reached when the evaluation itself fails, for example on a syntax error; there is then no
    // promise to wait for.
    fSession.Error(2, scriptName + ": " + e.what());
    return false;
  }
  // The loop has to pump the context itself, as the promise can settle only while its messages are
  // processed. It pumps without waiting, so the time is checked after every turn; one long turn
  // can still overrun the limit. The monotonic clock keeps a change of the system time out of it.
  const int64_t deadline = MonotonicMs() + fSession.PreludeStepTimeout();
  while (!outcome->Settled && MonotonicMs() < deadline) context->ProcessMessages(false);
  // Giving up does not cancel the script. It may still settle later, which then only changes an
  // outcome that nobody reads.
  if (!outcome->Settled) {
    fSession.Error(2, scriptName + ": did not settle within " + std::to_string(fSession.PreludeStepTimeout()) + " ms");
    return false;
  }
  if (!outcome->Error.empty()) {
    fSession.Error(2, scriptName + ": " + outcome->Error);
    return false;
  }
  return true;
}

// The one place that decides which data classes take part in the prelude and its cleanup, in the
// order of the session's list. Only step 10 asks for reports, so a class with a bad name is
// reported once per context and not again at initialization and cleanup.
std::vector<TRef<IDataClass>> TSessionScriptHost::ScriptClasses(bool systemOnly, bool report) {
  std::vector<TRef<IDataClass>> classes;
  const TRef<IDataClasses> list = fSession.GetDataClasses();
  // Without a class list the answer is empty, and the snippets built from it come out without
  // classes but still valid.
  if (!list) return classes;
  for (int32_t i = 0; i < list->Count(); ++i) {
    TRef<IDataClass> dataClass = list->Get(i);
    if (!dataClass) continue;
    const std::string js = dataClass->GetJSName();
    // Script names come from the server and are spliced into the snippets: only identifiers are.
    if (js.empty() || !JSIsBindingName(js)) {
      if (report) {
        fSession.Error(1, js.empty() ? "Data class doesn't have JSName defined: " + dataClass->GetName()
                            : "Data class " + dataClass->GetName() + " has a JSName that is no script identifier",
              Variant(), 5);
      }
      continue;
    }
    // Tested after the name, so that an unusable name is reported for a class that is not a system
    // class too.
    if (systemOnly && !dataClass->IsSystemClass()) continue;
    classes.push_back(dataClass);
  }
  return classes;
}

// Replaces the session's context and runs the prelude in it. Failing prelude steps are reported,
// not raised: when this returns, a context exists but not every class need have loaded.
void TSessionScriptHost::ContextCreate(bool debug) {
  if (!fEngine) throw EAssertionFailed("Cannot create JSContext without JSEngine!");
  ContextDestroy();
  // Has to follow ContextDestroy, whose release of the script API silences the timers; without
  // this call those of the new context would stay silent.
  TTimerJS::EnableAll();
  // Stored before anything is evaluated, as every prelude step reaches the context through the
  // session.
  fSession._js_context = fEngine->NewContext(fSession.IsDeveloperMode(), fSession.ErrorCallback());
  // Step 4: every command-line switch becomes an application argument.
  fSession.SetApplicationArguments(MakeRef<TApplicationArguments>(&fSession, CmdLineSwitches()));
  // Comes before the prelude, so that its scripts already run under the debugger.
  if (debug) {
    fSession.Error(0, "Debugging...");
    DebuggerStart(0);
  }
  RunPrelude();
}

// Builds the script world in a fixed order, as each step uses names made before it: base classes,
// aliases, modules of the system classes, converter and signer, container, initialization,
// generators. A step that fails is reported and the next one runs all the same. In developer mode
// the matching type declarations gather along the way and are written at the end.
void TSessionScriptHost::RunPrelude() {
  const bool dev = fSession.IsDeveloperMode();
  const std::string& apps = fSession.AppsRootDir();
  std::string declarations;

  // Step 7: the base script.
  std::string base, baseTypes;
  JSGenerate_BaseTypes(base, baseTypes, dev);
  if (dev) declarations += baseTypes + kBaseDeclarations;
  // The generated text comes first and the script classes are appended to it; all of it goes to
  // the engine as a single script below.
  base += kBaseClasses;
  // The member texts are pieces of a class body and make sense only between this opening line and
  // the closing brace. The list class gets no class of its own: __Records is another name for the
  // native one.
  Line(base, std::string("class __Record extends __record {\n") + kRecordMembers + kQueryForwarders + kSearchAndEdit +
                 "}\nvar __Records = __records;");
  // A class declaration makes no global property: the loader hands its descriptors to
  // globalThis.__App, so the class is put there.
  Line(base, std::string("class __App extends __app {\n") + kAppMembers + kQueryForwarders + kSearchAndEdit +
                 "}\nglobalThis.__App = __App;\nvar __Apps = __apps;");
  // kSearchAndEdit is left out here because kGranteeMembers brings its own search and edit.
  Line(base, std::string("class __Grantee extends __grantee {\n") + kGranteeMembers + kQueryForwarders +
                 "}\nvar __Grantees = __grantees;");
  // Opened here and closed by the last brace of kQueryJoins, so whatever is added between the two
  // lands in the class body.
  base += "class __Query extends __query {\n";
  // Sealing makes a misspelled property show up during development: in strict code, which includes
  // modules and class bodies, assigning an unknown name to a query then throws instead of silently
  // adding it. A subclass cannot add fields of its own after super() for the same reason.
  if (dev) base += "  constructor() {\n    super();\n    Object.seal(this);\n  }\n";
  base += kQueryJoins;
  base += kGlobals;
  base += JSGenerate_ClassArrayManipulationMethods("__grantees", "", "", {});
  base += JSGenerate_ClassArrayManipulationMethods("__records", "", "", {});
  base += JSGenerate_ClassArrayManipulationMethods("__apps", "children", "", {});
  base += JSGenerate_ClassArrayManipulationMethods("DocumentFiles", "files", "", {});
  base += JSGenerate_ClassArrayManipulationMethods("Storages", "", "", {});
  base += JSGenerate_ClassArrayManipulationMethods("Attributes", "attributes", "subattributes", {});
  // The registrations stand at the end because they take the finished classes. From here on the
  // engine knows these names: step 8 looks up three of them, and native queries resolve to
  // "__Query".
  Line(base, "__register_class_derived_from___class(\"\", \"__Class\", __Class);");
  Line(base, "__register_class_derived_from___record(\"\", \"__Record\", __Record);");
  Line(base, "__register_class_derived_from___app(\"\", \"__App\", __App);");
  Line(base, "__register_class_derived_from___grantee(\"\", \"__Grantee\", __Grantee);");
  Line(base, "__register_class_derived_from___query(\"\", \"__Query\", __Query);");
  // A syntax error in any one of the pieces stops the whole script, so none of the classes exist
  // and the steps that build on them fail and report as well.
  EvalPreludeStep(apps + "$classesBase.mjs", base);

  // Step 8: declarations of the members the base script added.
  fEngine->FunctionDescription("debugBreak", "function debugBreak(): void");
  for (const char* cls : {"__Class", "__Record", "__Query"}) {
    TClassTemplate<>* t = fEngine->GetClass(cls);
    // The class is absent when the base script failed; that was already reported, so it is just
    // passed over.
    if (!t) continue;
    for (const char* join : {"join", "joinLeft", "joinRight", "joinFull"})
      t->SetFunctionDescription(join, std::string(join) + "( dataClass: any /*__class*/, alias?: string | ' ): __Query");
    if (std::string(cls) == "__Query") {
      t->SetFunctionDescription("insert", "insert( ...fields: (string|__field)[] ): __Query");
      t->SetFunctionDescription("update", "update( ...fields: (string|__field)[] ): __Query");
    }
  }

  // Step 9: the aliases.
  EvalPreludeStep(apps + "__classesBase2.js", kAliases);
  if (dev) declarations += kAliasDeclarations;

  // Step 10: the modules of the system classes.
  std::string imports = "(async ()=> {\n";
  const TRef<IDataClasses> all = fSession.GetDataClasses();
  // Goes over all classes with a usable script name, since developer mode declares types for each
  // of them; only the system classes are imported here.
  for (const TRef<IDataClass>& dataClass : ScriptClasses(false, true)) {
    const std::string js = dataClass->GetJSName();
    if (dataClass->IsSystemClass()) {
      // For the script name Invoice this gives: let {Invoice,Invoices} = await
      // import("class:Invoice"), followed by globalThis.Invoice = Invoice and the same for
      // Invoices. The let names live only inside the function, so the copies on globalThis are
      // what other scripts see.
      const std::string lines = "  let {" + js + "," + js + "s} = await import(" + JSQuotedString("class:" + js) +
                                ");\n  globalThis." + js + " = " + js + ";\n  globalThis." + js + "s = " + js + "s;\n";
      // Without a try around it, the first import that fails ends the function: the classes after
      // it are not imported, and the failure is reported once by the wait below.
      if (!dev) {
        imports += lines;
      } else {
        // In developer mode a class whose script is broken must not cost the others. The error is
        // logged, the failed module is dropped with unrequire and the import is repeated with
        // safeMode on, which the next class's lines switch off again. The same lines can stand
        // twice because each let is confined to its own block.
        imports += "  try {\n  kestrova.safeMode = false;\n" + lines + "  } catch (e) {\n" +
                   "  const msg = " + JSQuotedString("Data class " + js + " script is invalid and will not be loaded!") +
                   " + \"\\r\\n\\r\\n\" + (e.stack ?? e.toString());\n  Kestrova.logError(msg);\n  unrequire(" +
                   JSQuotedString("class:" + js) + ");\n  Kestrova.safeMode = true;\n" + lines + "  }\n";
      }
    }
    if (dev) {
      std::string extra;
      // The icon class gets one static text member per icon in the declarations, with the name
      // turned into a form that script accepts. Without an icon list there are simply none.
      if (dataClass->GetName() == "SYS$ICON") {
        if (const TRef<TIcons> icons = fSession.GetIcons())
          for (int32_t i = 0; i < icons->Count(); ++i)
            extra += "  static readonly " + AdjustForJavaScript(icons->GetIcon(i)->Name()) + ": string;\n";
      }
      declarations += JSGenerate_ClassTypeDefines(
          dataClass, extra, [this](int32_t kind, const std::string& message, const Variant& data, int32_t depth) {
            fSession.Error(kind, message, data, depth);
          });
    }
  }
  imports += "})()";
  // Waited for because the later steps use what it sets: step 13 calls __initialize on these
  // globals by their bare names.
  EvalPreludeStepAndWait(fSession.ClassRootDir() + "$classesInit.js", imports);

  // Step 11: converters and signers.
  EvalPreludeStep(apps + "__classesBase3.js",
                  "class Converter extends App {\n  static get commands() { return []; }\n}\n"
                  "class Signer extends App {\n  static get commands() { return []; }\n}\n");

  // Step 12: the container application.
  EvalPreludeStepAndWait(apps + "classesBase4.js",
                         "(async ()=> {\n  const { Container } = await import(\"kestrova:System.Internals.Container\");\n"
                         "  globalThis.Container = Container;\n})()");

  // Step 13: the initialization of the system classes.
  std::string init = "(async ()=> {\n";
  // Asks for no report, as step 10 has already named the classes that are left out.
  for (const TRef<IDataClass>& dataClass : ScriptClasses(true, false)) {
    const std::string js = dataClass->GetJSName();
    // As with the imports, the first failure here ends the initialization of the classes after it,
    // while in developer mode each class is caught alone and its message is shown to the user.
    if (!dev) {
      init += "  await " + js + ".__initialize();\n";
    } else {
      init += "  try {\n    await " + js + ".__initialize();\n  } catch (e) {\n    const msg = " +
              JSQuotedString("Data class " + js + " initialization failed!") +
              " + \"\\r\\n\\r\\n\" + (e.stack ?? e.toString());\n    ui.messages.addError(msg);\n    ui.alert(msg);\n  }\n";
    }
  }
  init += "})()";
  // The generators' script runs only after the classes are initialized or their time is up.
  EvalPreludeStepAndWait(fSession.CacheRootDir() + "__classesPostInit.js", init);

  // Step 14: the generators.
  EvalGenerators();

  // Written last, when the text is complete; it replaces what ExportClasses wrote.
  if (dev) WriteTypeDeclarations(declarations);
}

namespace {

//! The generators whose names can name script classes, as the generator module takes them.
class TGeneratorSelection : public TInterfacedObject, public IGenerators {
public:
  std::vector<TRef<IGenerator>> List;
  int32_t Count() override { return static_cast<int32_t>(List.size()); }
  // The checked access raises std::out_of_range for an index outside the list; a negative one
  // turns into a huge value and ends the same way.
  TRef<IGenerator> Get(int32_t index) override { return List.at(static_cast<size_t>(index)); }
  // The first match in list order wins and nil stands for none; GetByName works alike.
  TRef<IGenerator> GetByID(const std::string& id) override {
    for (const TRef<IGenerator>& g : List)
      if (g->GetID() == id) return g;
    return {};
  }
  TRef<IGenerator> GetByName(const std::string& name) override {
    for (const TRef<IGenerator>& g : List)
      if (g->GetName() == name) return g;
    return {};
  }
};

}  // namespace

// Filters the generators, lets the generator module make one script of them and evaluates it. All
// names share that script, so a single one that is no identifier would spoil it for the rest.
void TSessionScriptHost::EvalGenerators() {
  if (!GetJSContext(fSession)) return;
  const std::string scriptName = fSession.AppsRootDir() + "$generators.js";
  std::string text;
  try {
    const TRef<TSystemGenerators> generators = fSession.GetSystemGenerators();
    TRef<TGeneratorSelection> usable = MakeRef<TGeneratorSelection>();
    // The list is tested in the loop's condition: a nil list gives no turns, and the text is then
    // made for an empty selection.
    for (int32_t i = 0; generators && i < generators->Count(); ++i) {
      TRef<IGenerator> generator = generators->Get(i);
      if (!generator) continue;
      // One stored name that cannot name a class must not stop every client's context.
      if (!JSIsBindingName(generator->GetName())) {
        fSession.Error(
            1, "The generator " + JSQuotedString(generator->GetName()) + " cannot name a script class: left out",
            Variant(), 5);
        continue;
      }
      usable->List.push_back(generator);
    }
    text = JSGenerate_Generators(TRef<IGenerators>(usable.get()));
  } catch (const std::exception& e) {
    fSession.Error(2, scriptName + ": " + e.what());
    // Leaves before the evaluation, so that a half-finished text is not run. The session goes on
    // without its generators.
    return;
  }
  EvalPreludeStep(scriptName, text);
}

// Puts the stored registration text in front each time, so a later call replaces the whole file
// and does not add to it. A failure is only reported, since the file serves the type checker and
// not the running session.
void TSessionScriptHost::WriteTypeDeclarations(const std::string& contextDeclarations) {
  // Written whole, through a fresh file and one rename: a start that stops half way leaves the
  // old file, never half a file that the type checker then reads.
  const std::string path = fSession.CacheRootDir() + "@types/kestrova/types.d.ts";
  try {
    // The mode 0600 lets only the file's owner read and write it.
    ReplaceFileContent(path, fRegistrationDeclarations + contextDeclarations, 0600);
  } catch (const std::exception& e) {
    fSession.Error(2, "The type-declaration file " + path + " cannot be written: " + e.what());
  }
}

// Takes the context down in the reverse sense of its making: debugger, cleanup script, application
// cache, native classes, engine entries, and only then the context itself. Every step before the
// release may still call into it. A second call finds no context and does next to nothing.
void TSessionScriptHost::ContextDestroy() {
  DebuggerStop();
  Tv8Context* context = GetJSContext(fSession);
  // Also covers a stored context of another class, for which the cast gives nil: the pointer is
  // cleared all the same.
  if (!context) {
    fSession._js_context = nullptr;
    return;
  }
  // The cleanup script: each system class is uninitialized on its own, so that one failing does
  // not keep the others' globals; the first failure is reported after all ran.
  std::string cleanup = "sessionStorage = undefined;\nlocalStorage = undefined;\nserverStorage = undefined;\n"
                        "generators = undefined;\nglobalThis.Container = undefined;\n{\nconst __errors = [];\n";
  // Kept outside the try because the list is used twice, for the cleanup script and for removing
  // the classes from the engine. When it cannot be read it stays empty, and the script still
  // clears the storages and generators.
  std::vector<TRef<IDataClass>> system;
  try {
    system = ScriptClasses(true, false);
  } catch (const std::exception& e) {
    fSession.Error(2, std::string("The data classes of the cleanup cannot be read: ") + e.what());
  }
  // Runs backwards because step 13 initialized forwards: classes initialized as A, B, C are
  // uninitialized as C, B, A, so a class can still use the ones before it.
  for (auto it = system.rbegin(); it != system.rend(); ++it) {
    const std::string js = (*it)->GetJSName();
    // Reads through globalThis because a class that failed to load has no such name: as a property
    // it gives undefined, while the bare name would throw a ReferenceError.
    cleanup += "try {\n  if (globalThis." + js + " !== undefined) {\n    globalThis." + js +
               ".__uninitialize();\n    globalThis." + js + " = undefined;\n  }\n  if (globalThis." + js +
               "s !== undefined) globalThis." + js + "s = undefined;\n} catch (e) { __errors.push(e); }\n";
  }
  // Thrown at the end on purpose: EvalPreludeStep catches it and reports it under the script's
  // name. Failures after the first are not reported.
  cleanup += "if (__errors.length) throw __errors[0];\n}\n";
  EvalPreludeStep(fSession.CacheRootDir() + "__classesBase.cleanup.js", cleanup);
  // The instances of the cache go weak while their context still lives.
  fSession.ClearApplicationCache();
  // Drops the arguments that ContextCreate set for this context.
  fSession.SetApplicationArguments(nullptr);
  // Everything in this block changes the engine, the native classes or the libraries, which a
  // clone shares with the session it came from. A clone therefore stops here and only forgets its
  // context.
  if (!fSession.IsClone()) {
    // The timers go quiet; the temporary data classes and every class registered in this context
    // leave the engine.
    ReleaseScriptAPI(fSession);
    // Each class's script object lets go of what it holds for its class, first to last.
    try {
      // Takes all classes, not only the system's, since any of them may have been used by scripts.
      // The inner try lets the rest go on when one class fails, the outer one covers reading the
      // list.
      for (const TRef<IDataClass>& dataClass : ScriptClasses(false, false))
        if (auto* own = dynamic_cast<TDataClass*>(dataClass.get())) {
          try {
            own->UninitClass();
          } catch (const std::exception& e) {
            fSession.Error(2, "Data class " + own->GetName() + " cannot be uninitialized: " + e.what());
          }
        }
    } catch (const std::exception& e) {
      fSession.Error(2, std::string("The data classes of the cleanup cannot be read: ") + e.what());
    }
    // Uses the list read before the cleanup script, so exactly the classes whose globals were
    // cleared leave the engine, each under its record and its list name.
    for (const TRef<IDataClass>& dataClass : system) {
      fEngine->RemoveClass(dataClass->GetJSName());
      fEngine->RemoveClass(dataClass->GetJSName() + "s");
    }
    // Calls the engine directly: the host's own RemoveClass also erases the name from
    // fContextClasses, which must not happen while the loop walks over that set.
    for (const std::string& name : fContextClasses) fEngine->RemoveClass(name);
    fContextClasses.clear();
    // The templates found point at classes that may have left the engine with the context.
    fRecordTemplates.clear();
    fListTemplates.clear();
    // Forgets the empty answers too, so the next context looks up its fixed kinds again.
    fClassTemplatesCache.clear();
    context->ReleaseContext();
    // Last: a library method that native code still holds then fails instead of calling in.
    TLibraryJS::UnloadAll();
  }
  // Reached by clones as well, which drop the pointer without having released the context.
  fSession._js_context = nullptr;
}

// Without a context it returns at once even when asked to wait, so a loop around it gets no pause
// from it.
void TSessionScriptHost::ProcessMessages(bool wait) {
  if (Tv8Context* context = GetJSContext(fSession)) context->ProcessMessages(wait);
}

// Asks the engine, not the context, so it can be true before a context exists.
bool TSessionScriptHost::HasClass(const std::string& name) { return fEngine && fEngine->GetClass(name); }

// Also takes the name off the list of the context's classes, so the end of the context does not
// try to remove it a second time.
void TSessionScriptHost::RemoveClass(const std::string& name) {
  if (fEngine) fEngine->RemoveClass(name);
  fContextClasses.erase(name);
}

int32_t TSessionScriptHost::ObjectCount() {
  Tv8Context* context = GetJSContext(fSession);
  return context ? context->ObjectCount() : 0;
}

// ---------------------------------------------------------------------------------------------
// Debugger

void TSessionScriptHost::DebuggerStart(int32_t timeout) {
  // Without a context nothing starts and the debugger stays as it was; the methods below treat a
  // nil debugger as no client.
  if (Tv8Context* context = GetJSContext(fSession)) fDebugger = context->DebuggerStart(timeout);
}

// Clears the pointer in every case, but only a session that is no clone really stops the debugger.
void TSessionScriptHost::DebuggerStop() {
  Tv8Context* context = GetJSContext(fSession);
  if (context && !fSession.IsClone()) context->DebuggerStop();
  fDebugger = nullptr;
}

bool TSessionScriptHost::DebuggerWaitForClient() {
  // Without a debugger the answer is false at once, with no waiting.
  return fDebugger ? fDebugger->WaitForDebuggerClient() : false;
}

void TSessionScriptHost::DebuggerWaitForClientStop() {
  if (fDebugger) fDebugger->WaitForDebuggerClientStop();
}

bool TSessionScriptHost::DebuggerWaitingForClient() {
  return fDebugger ? fDebugger->WaitingForDebuggerClient() : false;
}

// ---------------------------------------------------------------------------------------------
// Evaluation, reports and ad-hoc SQL

void TSessionScriptHost::Eval(const std::string& name, const std::string& source) {
  // Raises EAssertionFailed without a context and lets script errors through to the caller, unlike
  // the prelude steps, which report them.
  JSEval<void>(fSession, name, source);
}

// Hands the function out as a plain script object. Scripts().CallFunction takes it back and checks
// that it is a function.
TRef<Tv8Object> TSessionScriptHost::EvalFunction(const std::string& name, const std::string& source) {
  // Native code calls the function and no script holds it: it stays strong while its handle
  // lives, else a collection before the call finds it gone.
  TRef<Tv8Function> function = JSEval<TRef<Tv8Function>>(fSession, name, source);
  if (function) function->MakeStrong();
  return TRef<Tv8Object>(function.get());
}

// Leaves the object's handle as the evaluation made it, with no MakeStrong as in EvalFunction. A
// caller that keeps the object while no script holds it can ask for that through
// Scripts().MakeStrong.
TRef<Tv8Object> TSessionScriptHost::EvalObject(const std::string& name, const std::string& source) {
  return TRef<Tv8Object>(JSEval<TRef<Tv8JsObject>>(fSession, name, source).get());
}

namespace {

// A report's action runs when its reader takes it, later, and no script holds it meanwhile: the
// handle of a script value stays strong while the report keeps it.
void HoldAction(const Variant& action) {
  // Only a script value needs holding; an empty action or any other value is passed over.
  if (auto* value = TTypeHelper::VariantAsObject<Tv8JsObject>(action)) value->MakeStrong();
}

}  // namespace

// Sends a message to the session's error handling with the place in the running script. The top
// frame gives the place and all frames the call stack. Kind 0 or a depth of 0 skips the frames, so
// such a message carries no place.
void TSessionScriptHost::Report(int32_t kind, const std::string& text, const Variant& actionHandler, int32_t depth) {
  try {
    // Declared before the record, which points into it: locals are destroyed in reverse order, so
    // the frames outlive the record.
    std::vector<Tv8StackFrameInfo> frames;
    if (kind != 0 && depth > 0) {
      if (Tv8Context* context = GetJSContext(fSession)) frames = context->GetStackFrames(depth);
    }
    Tv8ErrorData record;
    if (!frames.empty()) {
      // Copies the whole place into the record, so it has to come before the fields set one by one
      // below.
      record = frames[0];
      record._call_stack = frames.data();
      record._call_stack_size = static_cast<int32_t>(frames.size());
    }
    std::u16string message = Utf8ToUtf16(text);
    record._kind = kind;
    record._error = message.data();
    HoldAction(actionHandler);
    record._action_handler.Set(actionHandler);
    fSession.Error(record);
    // The record only borrows the text and the frames. The message is declared after the record
    // and so is destroyed first; clearing the pointers keeps the record from ending with an
    // address that is no longer valid.
    record._error = nullptr;
    record._call_stack = nullptr;
    record._call_stack_size = 0;
  } catch (...) {
    // A report never fails its reporter.
  }
}

// Reports through the context instead of the session and gathers no frames itself. Without a
// context it falls back to Report with depth 0. While there is a context, an exception from here
// reaches the caller, which Report prevents.
void TSessionScriptHost::ReportInContext(int32_t kind, const std::string& text, const Variant& actionHandler) {
  Tv8Context* context = GetJSContext(fSession);
  if (!context) return Report(kind, text, actionHandler, 0);
  Tv8ErrorData record;
  std::u16string message = Utf8ToUtf16(text);
  record._kind = kind;
  record._error = message.data();
  HoldAction(actionHandler);
  record._action_handler.Set(actionHandler);
  context->Error(record);
  // Cleared for the same reason as in Report: the text is destroyed before the record that points
  // at it.
  record._error = nullptr;
}

TSmartPointer<TDataRecords> TSessionScriptHost::AdHocResult(const TRef<IData>& data) {
  return AdHocResultList(fSession, data);
}

// ---------------------------------------------------------------------------------------------
// The scanner module check

void TSessionScriptHost::Check() {
  // A failed download is reported but does not end the check, since a copy from an earlier run may
  // already lie in the folder.
  try {
    DownloadModule(fSession, "node-twain");
  } catch (const std::exception& e) {
    fSession.Error(1, std::string("node-twain module could not be downloaded: ") + e.what());
  }
  // The path is built with the platform's separators (a Windows path taken as written is never
  // found here).
  const std::string header = fSession.AppsRootDir() + "node_modules/node-twain/src/TwainSDK.h";
  // With an error code the test does not throw: a path that cannot be examined counts as missing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(header, ec)) {
    fSession.Error(2, "node-twain module is missing", Variant(), 5);
    return;
  }
  std::ifstream in(header, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // A plain text search: one occurrence of the call's name with its bracket is enough, wherever it
  // stands in the header.
  if (text.str().find("closeDataSource(") == std::string::npos) {
    fSession.Error(2,
          "node-twain module is not patched. Please, publish 'closeDataSource()' method to "
          "node_modules\\node-twain\\src\\TwainSDK.h",
          Variant(), 5);
  }
}

// ---------------------------------------------------------------------------------------------
// The host over a session

TSessionScriptHost& ScriptHostOf(const TSession& session) noexcept {
  // The cast is unchecked and relies on sessions getting their host from NewScriptHost below,
  // which makes exactly this class.
  return static_cast<TSessionScriptHost&>(session.ScriptHost());
}

Tv8Engine* GetJSEngine(const TSession& session) noexcept { return ScriptHostOf(session).Engine(); }

// Nil can mean that there is no engine or that the engine has no class of that name.
TClassTemplate<void>* JSGetClassTemplate(const TSession& session, const std::string& name) {
  Tv8Engine* engine = GetJSEngine(session);
  return engine ? engine->GetClass(name) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// The library's script side

namespace {

// Passes the model's calls on to the script objects, so that the model needs only the IScripts
// interface and not the script classes themselves. It keeps no state.
class TScripts final : public IScripts {
public:
  void MakeStrong(Tv8Object& object) override { Tv8ObjectHelper::MakeStrong(&object); }
  void MakeWeak(Tv8Object& object) override { Tv8ObjectHelper::MakeWeak(&object); }
  Variant Get(Tv8Object& object, const std::string& name) override {
    return Tv8ObjectHelper::Get<Variant>(&object, name);
  }
  void Set(Tv8Object& object, const std::string& name, const Variant& value) override {
    Tv8ObjectHelper::Set<Variant>(&object, name, value);
  }
  TRef<Tv8Object> Function(Tv8Object& object, const std::string& name) override {
    // Asks first, so that a missing function is answered with nil and Get is not tried for it.
    if (!Tv8ObjectHelper::FunctionExists(&object, name)) return {};
    return TRef<Tv8Object>(Tv8ObjectHelper::Get<TRef<Tv8Function>>(&object, name).get());
  }
  // Passes the arguments on as one list, so their number is not bound to the cases that
  // CallFunction spells out.
  Variant Call(Tv8Object& object, const std::string& method, const std::vector<Variant>& arguments) override {
    return Tv8ObjectHelper::Call<Variant, Variant>(&object, method, arguments);
  }
  Variant CallFunction(Tv8Object& function, Tv8Object* self, const std::vector<Variant>& a,
                       TSuccessCallback<Variant> success, TErrorCallback error) override {
    // The model holds functions as plain script objects, the way EvalFunction returns them, so the
    // real class is checked here before the call.
    auto* f = dynamic_cast<Tv8Function*>(&function);
    if (!f) throw EAssertionFailed("The object called is no script function");
    // The number of arguments is part of the template call, fixed when the code is compiled, so
    // each number needs its own case. Four or more raise below; they are not cut down to three.
    switch (a.size()) {
      case 0:
        return f->Call<Variant>(self, std::move(success), std::move(error));
      case 1:
        return f->Call<Variant, Variant>(self, a[0], std::move(success), std::move(error));
      case 2:
        return f->Call<Variant, Variant, Variant>(self, a[0], a[1], std::move(success), std::move(error));
      case 3:
        return f->Call<Variant, Variant, Variant, Variant>(self, a[0], a[1], a[2], std::move(success),
                                                           std::move(error));
    }
    throw EAssertionFailed("A script function is called with three arguments at the most");
  }
  TObject* ObjectOf(const Variant& value) override { return TTypeHelper::VariantAsObject<TObject>(value); }
  // The new host has neither engine nor context. It needs EngineCreate, or ShareEngine for a
  // clone, before scripts can run.
  std::unique_ptr<IScriptHost> NewScriptHost(TSession& session) override {
    return std::make_unique<TSessionScriptHost>(session);
  }
};

}  // namespace

// Made at the first call and shared by all sessions, which works because the object has no state.
// The language guarantees that it is made once even if threads arrive together.
IScripts& Scripts() {
  static TScripts scripts;
  return scripts;
}

}  // namespace kestrova
