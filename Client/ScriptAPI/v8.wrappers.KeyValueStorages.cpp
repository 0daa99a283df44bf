// v8.wrappers.KeyValueStorages.cpp - the scripts' key-value storages over the settings stores: the
// local storage over the program's settings file (plain scalars only; an application's clear
// keeps to its prefix, the unprefixed one keeps the program's own keys), the session storages in
// memory (the session's own, and the process's table of applications' storages per node, user
// and application, whose script objects go with their context) and the server storage.
#include "v8.wrappers.KeyValueStorages.h"

#include <algorithm>
#include <map>

#include "Client.Session.h"
#include "Client.Session.Context.h"
#include "Common.Exception.h"
#include "Common.Settings.h"
#include "v8.Binding.h"

namespace kestrova {

namespace {

const char* const kComponentsPositions = "UI.ComponentsPositions";

bool IsScriptValue(const Variant& value) noexcept {
  return !value.IsArray() && value.Type() >= varScriptFirst && value.Type() <= varScriptLast;
}

//! A script object in an in-memory store: held strongly (a script that drops every reference does
//! not lose the value) until the entry goes or its context ends.
class TStoredScriptValue : public TInterfacedObject {
public:
  explicit TStoredScriptValue(const Variant& value)
      : fValue(value), fHandle(TTypeHelper::VariantAsObject<Tv8JsObject>(value)) {
    if (fHandle) fHandle->MakeStrong();
  }
  ~TStoredScriptValue() override {
    // A handle whose context went is no longer held by anything in the runtime.
    if (fHandle && fHandle->js_context()) fHandle->MakeWeak();
  }
  //! The value as it was set; undefined once its context went.
  Variant Value() const { return Alive() ? fValue : Variant(); }
  bool Alive() const noexcept { return fHandle && fHandle->js_context(); }
  bool Of(Tv8Context* context) const noexcept { return !Alive() || fHandle->js_context() == context; }

private:
  Variant fValue;
  TRef<Tv8JsObject> fHandle;
};

TStoredScriptValue* StoredScriptValue(const Variant& value) noexcept {
  if (value.IsArray() || (value.Type() != varUnknown && value.Type() != varDispatch)) return nullptr;
  auto* base = dynamic_cast<IBaseInterface*>(value.RawInterface());
  return base ? dynamic_cast<TStoredScriptValue*>(base->_obj()) : nullptr;
}

//! Whether the value is one of the settings file's plain scalars (or null).
bool IsPlainScalar(const Variant& value) noexcept {
  if (value.IsArray()) return false;
  switch (value.BaseType()) {
    case varNull:
    case varOleStr:
    case varString:
    case varUString:
    case varBoolean:
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varInt64:
    case varByte:
    case varWord:
    case varUInt32:
    case varUInt64:
    case varSingle:
    case varDouble:
    case varCurrency:
    case varDate: return true;
    default: return false;
  }
}

void RequirePlainScalar(const char* storage, const std::string& key, const Variant& value) {
  if (!IsPlainScalar(value))
    throw Exception(std::string(storage) + " keeps only texts, numbers, Booleans, dates and null: the value for \"" +
                    key + "\" is none of them and was not stored.");
}

//! _AppSessionStorages: the in-memory stores of applications for the process, by node, user and
//! application name. Script thread only.
std::map<std::string, TRef<TSessionSettings>>& AppSessionStorages() {
  static std::map<std::string, TRef<TSessionSettings>> storages;
  return storages;
}

std::string AppSessionStorageKey(TSession& session, const std::string& name) {
  const TSessionUser* user = session.GetLoggedUser();
  // The unit separator appears in no address, identifier or name.
  return session.LoginHost() + '\x1f' + (user ? user->GetID() : std::string()) + '\x1f' + name;
}

//! Drops the entries of the store that hold a script object of the context (or of one gone).
void DropScriptValues(ISettingsStorage& store, Tv8Context* context) {
  for (const std::string& name : store.Identifiers())
    if (const TStoredScriptValue* held = StoredScriptValue(store.GetValue(name)); held && held->Of(context))
      store.DeleteValue(name);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// What the three share

TKeyValueStorageJS::TKeyValueStorageJS(TSession& session, TRef<ISettingsStorage> settings, std::string app)
    : Tv8Object(&session), _app(std::move(app)), _settings(std::move(settings)) {}

void TKeyValueStorageJS::SetItem(const std::string& key, const Variant& value) {
  if (_settings) _settings->SetValue(_app + key, value);
}

Variant TKeyValueStorageJS::GetItem(const std::string& key, const Variant& defaultValue) {
  return _settings ? _settings->ValueDefault(_app + key, defaultValue) : Variant();
}

void TKeyValueStorageJS::RemoveItem(const std::string& key) {
  if (_settings) _settings->DeleteValue(_app + key);
}

void TKeyValueStorageJS::Clear() {
  if (_settings) _settings->Clear();
}

std::vector<std::string> TKeyValueStorageJS::Names() {
  return _settings ? _settings->Identifiers() : std::vector<std::string>();
}

void TKeyValueStorageJS::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }

// ---------------------------------------------------------------------------------------------
// LocalStorage

TLocalStorageJS::TLocalStorageJS(TSession& session) : TKeyValueStorageJS(session, session.GetLocalSettings()) {}

TLocalStorageJS::TLocalStorageJS(TSession& session, const std::string& name)
    : TKeyValueStorageJS(session, session.GetLocalSettings(), name + ".") {}

const std::vector<std::string>& TLocalStorageJS::ProgramKeys() {
  static const std::vector<std::string> keys = {"Style", kComponentsPositions, "System.Dashboard.recentApps"};
  return keys;
}

void TLocalStorageJS::SetItem(const std::string& key, const Variant& value) {
  RequirePlainScalar("LocalStorage", key, value);
  TKeyValueStorageJS::SetItem(key, value);
}

Variant TLocalStorageJS::GetItem(const std::string& key, const Variant& defaultValue) {
  // The settings file reads an absent key as its default's text: the default itself is answered.
  if (!_settings || !_settings->ValueExists(_app + key)) return _settings ? defaultValue : Variant();
  return _settings->GetValue(_app + key);
}

void TLocalStorageJS::RemoveItem(const std::string& key) {
  if (key == kComponentsPositions) return;
  TKeyValueStorageJS::RemoveItem(key);
}

void TLocalStorageJS::Clear() {
  if (!_settings) return;
  const std::vector<std::string>& own = ProgramKeys();
  for (const std::string& name : _settings->Identifiers()) {
    const bool mine = _app.empty() ? std::find(own.begin(), own.end(), name) == own.end() : name.starts_with(_app);
    // The key alone: a nested section of the same name is the program's, not a script value.
    if (mine) _settings->SetValue(name, Variant::Null());
  }
}

// ---------------------------------------------------------------------------------------------
// SessionStorage

TSessionStorageJS::TSessionStorageJS(TSession& session) : TKeyValueStorageJS(session, session.GetSessionSettings()) {}

TSessionStorageJS::TSessionStorageJS(TSession& session, const std::string& name)
    : TKeyValueStorageJS(session, TRef<ISettingsStorage>()) {
  TRef<TSessionSettings>& store = AppSessionStorages()[AppSessionStorageKey(session, name)];
  if (!store) store = MakeRef<TSessionSettings>();
  _settings = TRef<ISettingsStorage>(store.get());
}

void TSessionStorageJS::SetItem(const std::string& key, const Variant& value) {
  if (!_settings) return;
  if (IsScriptValue(value)) {
    TRef<TStoredScriptValue> held = MakeRef<TStoredScriptValue>(value);
    _settings->SetValue(key, Variant::FromInterface(static_cast<IBaseInterface*>(held.get())));
    return;
  }
  _settings->SetValue(key, value);
}

Variant TSessionStorageJS::GetItem(const std::string& key, const Variant& defaultValue) {
  if (!_settings) return Variant();
  const Variant value = _settings->ValueDefault(key, defaultValue);
  const TStoredScriptValue* held = StoredScriptValue(value);
  return held ? held->Value() : value;
}

// ---------------------------------------------------------------------------------------------
// ServerStorage

TServerStorageJS::TServerStorageJS(TSession& session) : TKeyValueStorageJS(session, session.GetServerSettings()) {}

void TServerStorageJS::SetItem(const std::string& key, const Variant& value) {
  RequirePlainScalar("ServerStorage", key, value);
  TKeyValueStorageJS::SetItem(key, value);
}

// ---------------------------------------------------------------------------------------------

void ReleaseKeyValueStorages(TSession& session, Tv8Context* context) {
  for (auto& [key, store] : AppSessionStorages())
    if (store) DropScriptValues(*store, context);
  if (TRef<ISettingsStorage> own = session.GetSessionSettings()) DropScriptValues(*own, context);
}

}  // namespace kestrova
