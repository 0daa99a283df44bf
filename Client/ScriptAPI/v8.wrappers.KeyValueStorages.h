// v8.wrappers.KeyValueStorages.h - the scripts' key-value storages: "LocalStorage" (the program's
// settings file on this computer, an application's keys behind its name and "."),
// "SessionStorage" (in memory: the session's own, or an application's kept for the process per
// node, user and application) and "ServerStorage" (the node's settings). Each is a thin view over
// a settings store; its named properties read, write and list the store's values.
#pragma once

#include <string>
#include <vector>

#include "Client.Export.h"
#include "Common.Classes.Objects.h"
#include "Common.Interfaces.Settings.h"

namespace kestrova {

class TApplication;
class TSession;
class Tv8Context;

//! What the three storages share: the store (none: reads give undefined, writes do nothing) and
//! the key prefix (an application's local storage only).
class KS_CLIENT_API TKeyValueStorageJS : public Tv8Object {
public:
  //! setItem(key, value).
  virtual void SetItem(const std::string& key, const Variant& value);
  //! getItem(key, defaultValue): the stored value, or the default when the key is absent.
  virtual Variant GetItem(const std::string& key, const Variant& defaultValue);
  //! removeItem(key).
  virtual void RemoveItem(const std::string& key);
  //! clear().
  virtual void Clear();
  //! The names the store holds, as stored (with any prefix).
  std::vector<std::string> Names();
  //! The value a named property reads: undefined for an absent key.
  Variant NamedValue(const std::string& name) { return GetItem(name, Variant()); }
  //! Gives the object its script object when it has none (Tv8ObjectHelper::EnsureV8Object).
  void EnsureV8Object();

  std::string _app;                  //!< the key prefix: empty, or an application's name and "."
  TRef<ISettingsStorage> _settings;  //!< the store; nil for none

protected:
  //! Of the session's context.
  TKeyValueStorageJS(TSession& session, TRef<ISettingsStorage> settings, std::string app = {});
};

//! The native side of "LocalStorage": values in the program's settings file, shared by every
//! session and run of this computer's user. Only plain scalars are kept (texts, numbers,
//! Booleans, dates; null removes); anything else is refused and nothing is written.
class KS_CLIENT_API TLocalStorageJS : public TKeyValueStorageJS {
public:
  //! Over the session's local settings, without prefix.
  explicit TLocalStorageJS(TSession& session);
  //! Over the session's local settings with the keys of the application name: name and ".".
  TLocalStorageJS(TSession& session, const std::string& name);

  void SetItem(const std::string& key, const Variant& value) override;
  Variant GetItem(const std::string& key, const Variant& defaultValue) override;
  //! Every key but "UI.ComponentsPositions" (as given, letter case included).
  void RemoveItem(const std::string& key) override;
  //! An application's storage: the keys of its prefix. The unprefixed one: every key but the
  //! program's own (ProgramKeys).
  void Clear() override;

  //! The program's own keys of the section, which scripts' clear keeps.
  static const std::vector<std::string>& ProgramKeys();
};

//! The native side of "SessionStorage": values in memory, any script value as it was set. A
//! script object is held (kept alive) while it is stored and dropped when its context goes.
class KS_CLIENT_API TSessionStorageJS : public TKeyValueStorageJS {
public:
  //! Over the session's own in-memory settings.
  explicit TSessionStorageJS(TSession& session);
  //! Over the in-memory settings the process keeps for the application of that name for the
  //! session's node and user, made on first use.
  TSessionStorageJS(TSession& session, const std::string& name);

  void SetItem(const std::string& key, const Variant& value) override;
  Variant GetItem(const std::string& key, const Variant& defaultValue) override;
};

//! The native side of "ServerStorage": the node's settings, through the session (no clear).
class KS_CLIENT_API TServerStorageJS : public TKeyValueStorageJS {
public:
  explicit TServerStorageJS(TSession& session);

  //! Plain scalars only, as the local storage (the node keeps typed texts).
  void SetItem(const std::string& key, const Variant& value) override;
};

//! Lets go of the script objects of the context that the session's own session storage and every
//! application's session storage hold (their keys go; plain values stay). The context's end.
KS_CLIENT_API void ReleaseKeyValueStorages(TSession& session, Tv8Context* context);

}  // namespace kestrova
