// v8.wrappers.AdHocSQL.cpp - results no stored class carries: the temporary data classes of their
// result lists (numbers, names, the table of the process, their removal from the script context),
// the session's ExecuteSQL and ExecuteSQLProcedure, which turn a result set into a read-only record
// list of a temporary class with its own script class, and the global script functions.
#include <map>
#include <string>

#include "Client.DataRecord.Grantees.h"
#include "Client.Session.Context.h"
#include "Common.Attributes.h"
#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Exception.h"
#include "Common.JS.h"
#include "Common.Utils.Variants.h"
#include "Client.Storage.h"
#include "Common.Parameters.h"
#include "Common.ServerMessage.h"
#include "v8.Handles.h"
#include "v8.wrappers.KeyValueStorages.h"
#include "v8.wrappers.classes.h"
#include "v8.wrappers.table.h"

namespace kestrova {

namespace {

//! One number in use: its class while it lives, its names (the script name outlives the class
//! while its script classes may still be in the context), whether it is unused, and whether its
//! script classes may still be in the context.
struct TTemporaryEntry {
  TTemporaryDataClass* Class = nullptr;
  std::string Name;
  std::string JSName;
  bool Unused = false;
  bool InContext = true;
};

struct TTemporaryTable {
  std::map<int32_t, TTemporaryEntry> Entries;
  int32_t Counter = 10000;
  int32_t Creations = 0;
};

TTemporaryTable& Table() {
  static TTemporaryTable table;
  return table;
}

//! The server message type a client reads as a notification.
constexpr uint32_t kNotificationMessage = 100002;

std::string ScriptNameOf(int32_t number) { return "__anonymous_" + std::to_string(number); }

//! The lowest free number; unused classes met on the way leave the context, which may free theirs.
int32_t TakeNumber(TSession& session) {
  TTemporaryTable& table = Table();
  for (int32_t n = 10000; n < table.Counter; ++n) {
    auto it = table.Entries.find(n);
    if (it == table.Entries.end()) return n;
    if (!it->second.Unused) continue;
    TTemporaryDataClass::RemoveFromContext(session, n);
    if (!table.Entries.count(n)) return n;
  }
  return table.Counter++;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Temporary data classes

TTemporaryDataClass::TTemporaryDataClass(TSession* session, const TRef<IDataClass>& classOfClasses)
    : TDataClass(session, classOfClasses, nullptr), fNumber(TakeNumber(*session)) {
  Table().Entries[fNumber] = TTemporaryEntry{this, {}, {}, false, true};
  ++Table().Creations;
  TClassDefinition definition;
  SetDefinition(&definition);
  const std::string name = ScriptNameOf(fNumber);
  SetNames(name, name);
}

void TTemporaryDataClass::SetNames(const std::string& name, const std::string& jsName) {
  SetName(name);
  SetJSName(jsName);
  GetDefinition()->SetName(name);
  TTemporaryEntry& entry = Table().Entries[fNumber];
  entry.Name = name;
  entry.JSName = jsName;
}

void TTemporaryDataClass::NameAfterAlias(const std::string& alias) {
  bool taken = false;
  for (const auto& [number, entry] : Table().Entries)
    if (number != fNumber && (entry.Name == alias || entry.JSName == alias)) taken = true;
  const std::string name = taken ? alias + "_" + std::to_string(fNumber) : alias;
  SetNames(name, name);
}

TTemporaryDataClass::~TTemporaryDataClass() {
  auto it = Table().Entries.find(fNumber);
  if (it == Table().Entries.end()) return;
  it->second.Class = nullptr;
  it->second.Unused = true;
  // Free once no script class of the number is left in a context.
  if (!it->second.InContext) Table().Entries.erase(it);
}

TTemporaryDataClass* TTemporaryDataClass::Get(const std::string& name) noexcept {
  for (const auto& [number, entry] : Table().Entries)
    if (entry.Class && entry.Name == name) return entry.Class;
  return nullptr;
}

void TTemporaryDataClass::FlagAsUnused() noexcept {
  auto it = Table().Entries.find(fNumber);
  if (it != Table().Entries.end()) it->second.Unused = true;
}

void TTemporaryDataClass::RemoveFromContext(TSession& session, int32_t number) {
  auto it = Table().Entries.find(number);
  if (it == Table().Entries.end()) return;
  session.JSRemoveClass(it->second.JSName);
  session.JSRemoveClass(it->second.JSName + "s");
  it->second.InContext = false;
  if (!it->second.Class) Table().Entries.erase(it);
}

void TTemporaryDataClass::RemoveUnusedFromContext(TSession& session) {
  std::vector<int32_t> unused;
  for (const auto& [number, entry] : Table().Entries)
    if (entry.Unused) unused.push_back(number);
  for (int32_t number : unused) RemoveFromContext(session, number);
}

void TTemporaryDataClass::RemoveAllFromContext(TSession& session) {
  std::vector<int32_t> all;
  for (const auto& [number, entry] : Table().Entries) all.push_back(number);
  for (int32_t number : all) RemoveFromContext(session, number);
}

int32_t TTemporaryDataClass::CreationCount() noexcept { return Table().Creations; }

void TTemporaryDataClass::CollectionCheck(TSession& session) {
  if (CreationCount() % kGCFrequency != 0) return;
  Tv8Context* context = RequireJSContext(session, "Cannot create a temporary data class without JSContext!");
  context->ThreadSafeEval<void>("", "gc()");
  RemoveUnusedFromContext(session);
  context->ThreadSafeEval<void>("", "gc()");
}

void TTemporaryDataClass::EvaluateScriptClass(TSession& session) {
  Tv8Context* context = RequireJSContext(session, "Cannot create a temporary data class without JSContext!");
  const std::string text = JSGenerate_Class(
      TRef<IDataClass>(this), false, false, true, false, false, "",
      [&session](int32_t kind, const std::string& message, const Variant& action, int32_t depth) {
        session.Error(kind, message, action, depth);
      });
  context->ThreadSafeEval<void>(session.ClassRootDir() + GetJSName(), "{" + text + "}");
}

TTemporaryDataClassDataRecords::TTemporaryDataClassDataRecords(TSession* session,
                                                               const TRef<TTemporaryDataClass>& dataClass)
    : TDataRecords(session, TRef<IDataClass>(dataClass.get()), TRights()), fTemporaryClass(dataClass.get()) {}

TTemporaryDataClassDataRecords::~TTemporaryDataClassDataRecords() {
  if (fTemporaryClass) fTemporaryClass->FlagAsUnused();
}

// ---------------------------------------------------------------------------------------------
// The session's ad-hoc SQL results and the script API's state of a context

void ReleaseScriptAPI(TSession& session) {
  // The timers made in the context go quiet, and those scripts did not clear are reported.
  TTimerJS::ShowPendingTimersWarning(true);
  TTimerJS::DisableAll();
  TTemporaryDataClass::RemoveAllFromContext(session);
  // The key-value storages hold no script object past its context.
  ReleaseKeyValueStorages(session, GetJSContext(session));
  // The built-in groups are made again in the next context.
  TGranteeJS::ReleaseBuiltInGroups(session);
}

TSmartPointer<TDataRecords> AdHocResultList(TSession& session, const TRef<IData>& data) {
  if (!data) return {};
  // Refused before a class is made.
  RequireJSContext(session, "Cannot create a temporary data class without JSContext!");
  TTemporaryDataClass::CollectionCheck(session);
  TRef<TTemporaryDataClass> dataClass =
      MakeRef<TTemporaryDataClass>(&session, TRef<IDataClass>(session.GetChickenEggDataClass().get()));
  // The result's columns, typed by their first value.
  TClassFields* fields = dataClass->GetDefinition()->GetFields();
  const TStringList* columns = data->GetFields();
  for (int32_t c = 0; columns && c < columns->Count(); ++c) {
    Variant sample;
    for (int32_t r = 0; r < data->GetRecordsCount() && !VarHasValue(sample); ++r) sample = data->GetValue(r, c);
    TClassField* field = fields->Add();
    field->SetName((*columns)[c]);
    field->SetJavaScriptName((*columns)[c]);
    field->SetDataType(VarHasValue(sample) ? TAttribute::TypeFromVariant(sample) : TDataClassField::DataType::dtVarString);
  }
  dataClass->EvaluateScriptClass(session);
  TRef<TTemporaryDataClassDataRecords> list = MakeRef<TTemporaryDataClassDataRecords>(&session, dataClass);
  // Read-only before the load: a record takes its list's read-only mark when it is made.
  list->SetReadOnly(true);
  list->Load(data);
  list->SetOpened(true);
  return TSmartPointer<TDataRecords>(list.get());
}

// ---------------------------------------------------------------------------------------------
// The scripts' ad-hoc SQL functions and the classes of their arguments

namespace {

// The storages of the first argument: the storage objects of an array, in order (other elements
// skipped); none for anything else.
std::vector<TRef<IStorage>> StoragesOf(const Variant& value) {
  std::vector<TRef<IStorage>> storages;
  auto take = [&storages](const Variant& element) {
    if (TRef<IStorage> storage = TTypeHelper::VariantAsInterface<IStorage>(element)) storages.push_back(storage);
  };
  if (value.IsArray()) {
    for (int32_t i = value.ArrayLowBound(), n = i + value.ArrayCount(); i < n; ++i) take(value.ArrayGet(i));
  } else if (TV8Array* array = TTypeHelper::VariantAsObject<TV8Array>(value)) {
    for (int32_t i = 0, n = array->Count(); i < n; ++i) take(array->Get<Variant>(i));
  }
  return storages;
}

// A copy of each Parameter argument, in order; the script's objects stay as they are.
TRef<IParameters> ParametersOf(const std::vector<Variant>& arguments) {
  TRef<TParameters> list = MakeRef<TParameters>();
  for (const Variant& argument : arguments)
    if (TParameter* parameter = TTypeHelper::VariantAsObject<TParameter>(argument))
      list->Add(parameter->IParameter_GetName(), parameter->IParameter_GetValue());
  return TRef<IParameters>(list.get());
}

using TAdHocCall = TSmartPointer<TDataRecords> (TSession::*)(const std::vector<TRef<IStorage>>&, const std::string&,
                                                             const TRef<IParameters>&, const TRef<ITransaction>&);

// The result list as a script object (null for no result set): wrapped before the call's own
// hold on it goes.
TDataRecords* RunAdHoc(Tv8Context* context, TAdHocCall call, const Variant& storages, const std::string& text,
                       const std::vector<Variant>& parameters) {
  TSession& session = ScriptSession(context);
  const TSmartPointer<TDataRecords> list =
      (session.*call)(StoragesOf(storages), text, ParametersOf(parameters), ScriptTransaction(session));
  if (!list.get()) return nullptr;
  Tv8ObjectHelper::EnsureV8Object(list.get());
  return list.get();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The global functions: each forwards to one operation of the calling context's session, whose
// node checks the rights and answers; a refusal reaches the script as the node's error.

TDataRecords* TQueryGlobalJS::_execute_sql(Tv8Context* c, const Variant& storages, const std::string& sql,
                                           const std::vector<Variant>& parameters) {
  return RunAdHoc(c, &TSession::ExecuteSQL, storages, sql, parameters);
}

TDataRecords* TQueryGlobalJS::_execute_sql_proc(Tv8Context* c, const Variant& storages, const std::string& procedure,
                                                const std::vector<Variant>& parameters) {
  return RunAdHoc(c, &TSession::ExecuteSQLProcedure, storages, procedure, parameters);
}

void TQueryGlobalJS::_send_message(Tv8Context* c, const std::string& message, const std::string& userOrGroup,
                                   const std::string& computer) {
  // Every session of the user or group on the computer; an empty filter stands for all.
  ScriptSession(c).PostServerMessage(-1, userOrGroup, computer,
                                     TRef<IServerMessage>(MakeRef<TServerMessage>(kNotificationMessage, message).get()),
                                     false);
}

void TQueryGlobalJS::_end_session(Tv8Context* c, int64_t sessionID) { ScriptSession(c).EndSession(sessionID); }

std::string TQueryGlobalJS::_run_app_on_server(Tv8Context* c, const std::string& id, const std::string& name,
                                               const std::string& args, bool wait) {
  std::string result;
  ScriptSession(c).AppRun(id, name, args, "", wait, &result, nullptr);
  return result;
}

void TQueryGlobalJS::_restart_server(Tv8Context* c) { ScriptSession(c).ServerRestart(); }

void TQueryGlobalJS::_scheduler_recheck(Tv8Context* c) { ScriptSession(c).SchedulerRecheck(); }

void BindExecuteSQL(Tv8Engine* e, const TScriptGlobalRow& row) {
  e->Function<TDataRecords*, Variant, std::string, TOpenArray<Variant>>(row.Name, &TQueryGlobalJS::_execute_sql);
}

void BindExecuteSQLProcedure(Tv8Engine* e, const TScriptGlobalRow& row) {
  e->Function<TDataRecords*, Variant, std::string, TOpenArray<Variant>>(row.Name,
                                                                        &TQueryGlobalJS::_execute_sql_proc);
}

void BindSendMessage(Tv8Engine* e, const TScriptGlobalRow& row) {
  e->Function<void, std::string, std::string, std::string>(row.Name, &TQueryGlobalJS::_send_message);
}

void BindRestartServer(Tv8Engine* e, const TScriptGlobalRow& row) {
  e->Function<void>(row.Name, &TQueryGlobalJS::_restart_server);
}

void BindEndSession(Tv8Engine* e, const TScriptGlobalRow& row) {
  e->Function<void, int64_t>(row.Name, &TQueryGlobalJS::_end_session);
}

void BindRunAppOnServer(Tv8Engine* e, const TScriptGlobalRow& row) {
  e->Function<std::string, std::string, std::string, std::string, bool>(row.Name,
                                                                        &TQueryGlobalJS::_run_app_on_server);
}

void BindSchedulerCheck(Tv8Engine* e, const TScriptGlobalRow& row) {
  e->Function<void>(row.Name, &TQueryGlobalJS::_scheduler_recheck);
}

void BindParameterChain(TClassTemplate<void>* classTemplate) {
  As<TParameter>(classTemplate)
      ->New<std::string, Variant>(
          [](Tv8Context* c, const std::string&, void*, const std::string& name, const Variant& value) {
            TParameter* made = ::kestrova::New<TParameter>();
            made->IParameter_SetName(name);
            made->IParameter_SetValue(value);
            made->js_context(c);
            return made;
          },
          "constructor(name: string, value: any)")
      ->Property<std::string>(
          "name", [](Tv8Context*, TParameter* s) { return s->IParameter_GetName(); },
          [](Tv8Context*, TParameter* s, const std::string& v) { s->IParameter_SetName(v); }, "name: string")
      ->Property<Variant>(
          "value", [](Tv8Context*, TParameter* s) { return s->IParameter_GetValue(); },
          [](Tv8Context*, TParameter* s, const Variant& v) { s->IParameter_SetValue(v); }, "value: any");
}

}  // namespace kestrova
