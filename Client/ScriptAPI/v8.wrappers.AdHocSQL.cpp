// v8.wrappers.AdHocSQL.cpp - ad-hoc SQL results: the temporary data classes of their result lists
// (numbers, the table of the process, their removal from the script context) and the session's
// ExecuteSQL and ExecuteSQLProcedure, which turn a result set into a read-only record list of a
// temporary class with its own script class.
#include <map>
#include <string>

#include "Client.DataRecord.Grantees.h"
#include "Client.Session.ScriptHost.h"
#include "Common.Attributes.h"
#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Exception.h"
#include "Common.JS.h"
#include "Common.Utils.Variants.h"
#include "v8.wrappers.classes.h"

namespace kestrova {

namespace {

//! One number in use: its class while it lives, whether it is unused, and whether its script
//! classes may still be in the context.
struct TTemporaryEntry {
  TTemporaryDataClass* Class = nullptr;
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
  Table().Entries[fNumber] = TTemporaryEntry{this, false, true};
  ++Table().Creations;
  TClassDefinition definition;
  SetDefinition(&definition);
  const std::string name = ScriptNameOf(fNumber);
  SetName(name);
  SetJSName(name);
  GetDefinition()->SetName(name);
}

TTemporaryDataClass::~TTemporaryDataClass() {
  auto it = Table().Entries.find(fNumber);
  if (it == Table().Entries.end()) return;
  it->second.Class = nullptr;
  it->second.Unused = true;
  // Free once no script class of the number is left in a context.
  if (!it->second.InContext) Table().Entries.erase(it);
}

void TTemporaryDataClass::FlagAsUnused() noexcept {
  auto it = Table().Entries.find(fNumber);
  if (it != Table().Entries.end()) it->second.Unused = true;
}

void TTemporaryDataClass::RemoveFromContext(TSession& session, int32_t number) {
  auto it = Table().Entries.find(number);
  if (it == Table().Entries.end()) return;
  session.JSRemoveClass(ScriptNameOf(number));
  session.JSRemoveClass(ScriptNameOf(number) + "s");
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

TTemporaryDataClassDataRecords::TTemporaryDataClassDataRecords(TSession* session,
                                                               const TRef<TTemporaryDataClass>& dataClass)
    : TDataRecords(session, TRef<IDataClass>(dataClass.get()), TRights()), fTemporaryClass(dataClass.get()) {}

TTemporaryDataClassDataRecords::~TTemporaryDataClassDataRecords() {
  if (fTemporaryClass) fTemporaryClass->FlagAsUnused();
}

// ---------------------------------------------------------------------------------------------
// The session's ad-hoc SQL

void TSession::JSReleaseScriptAPI() {
  // The timers made in the context go quiet, and those scripts did not clear are reported.
  TTimerJS::ShowPendingTimersWarning(true);
  TTimerJS::DisableAll();
  TTemporaryDataClass::RemoveAllFromContext(*this);
}

TSmartPointer<TDataRecords> TSession::ExecuteSQL(const std::vector<TRef<IStorage>>& storages, const std::string& sql,
                                                 const TRef<IParameters>& parameters,
                                                 const TRef<ITransaction>& transaction) {
  CheckSqlRight();
  return AdHocResult(fOp->ExecuteSQL(transaction, storages, sql, parameters));
}

TSmartPointer<TDataRecords> TSession::ExecuteSQLProcedure(const std::vector<TRef<IStorage>>& storages,
                                                          const std::string& procedure,
                                                          const TRef<IParameters>& parameters,
                                                          const TRef<ITransaction>& transaction) {
  CheckSqlRight();
  return AdHocResult(fOp->ExecuteSQLProcedure(transaction, storages, procedure, parameters));
}

void TSession::CheckSqlRight() {
  if (!fLoggedUser) throw EClientError("TSession", "ExecuteSQL", -1, esError, "No user is logged in");
  if (TUser* user = fLoggedUser->GetUser()) {
    user->CheckRight("sql", true);
    return;
  }
  // Without the user's record the client cannot tell; the node checks again in any case.
  if (!fLoggedUser->IsAdministrator())
    throw EAccessDenied("TSession", "ExecuteSQL", -1, esError, "The logged user may not run ad-hoc SQL");
}

TSmartPointer<TDataRecords> TSession::AdHocResult(const TRef<IData>& data) {
  if (!data) return {};
  Tv8Context* context = RequireJSContext("Cannot create a temporary data class without JSContext!");
  if (TTemporaryDataClass::CreationCount() % TTemporaryDataClass::kGCFrequency == 0) {
    context->ThreadSafeEval<void>("", "gc()");
    TTemporaryDataClass::RemoveUnusedFromContext(*this);
    context->ThreadSafeEval<void>("", "gc()");
  }
  TRef<TTemporaryDataClass> dataClass =
      MakeRef<TTemporaryDataClass>(this, TRef<IDataClass>(GetChickenEggDataClass().get()));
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
  const std::string js = dataClass->GetJSName();
  const std::string text = JSGenerate_Class(
      TRef<IDataClass>(dataClass.get()), false, false, true, false, false, "",
      [this](int32_t kind, const std::string& message, const Variant& action, int32_t depth) {
        Error(kind, message, action, depth);
      });
  context->ThreadSafeEval<void>(fClassRootDir + js, "{" + text + "}");
  TRef<TTemporaryDataClassDataRecords> list = MakeRef<TTemporaryDataClassDataRecords>(this, dataClass);
  list->Load(data);
  list->SetReadOnly(true);
  list->SetOpened(true);
  return TSmartPointer<TDataRecords>(list.get());
}

}  // namespace kestrova
