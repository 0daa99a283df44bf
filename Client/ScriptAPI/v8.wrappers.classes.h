// v8.wrappers.classes.h - the native classes of the script API built so far: the script object
// Kestrova (the native half of the module loader, the user messages, the two flags), the
// descriptor of a data class ("__class"), the query object ("__query"), a text object's
// translations ("ObjectLocalization"), and the marker of the classes whose members come with
// later work. Their registration is RegisterScriptClasses (v8.wrappers.classes.cpp).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Client.Export.h"
#include "Common.Classes.Objects.h"
#include "Client.DataClass.h"
#include "Client.DataRecords.h"
#include "Common.Interfaces.DataClasses.h"

namespace kestrova {

class TSession;
class TThreadTimer;
class Tv8Context;
class Tv8Function;
class Tv8JsObject;

//! The session of the context's session stack, as a TSession; raises when it is none.
KS_CLIENT_API TSession& ScriptSession(Tv8Context* context);

//! The native side of the static script class Kestrova; never instantiated.
class KS_CLIENT_API TKestrovaJS : public Tv8Object {
public:
  //! The process-wide safe-mode flag that scripts read and write.
  static bool _safeMode;
  //! Writes the module of the data class whose script name is className into its class folder
  //! ("class.mjs", encrypted outside developer mode) and fills the descriptor.
  static bool _download_data_class(Tv8Context* context, const std::string& className, const std::string& referrer,
                                   const TRef<Tv8JsObject>& descriptor);
  //! Serves a ".js"/".mjs" file of the root: an encrypted one decrypted (in every mode), a plain
  //! one as it is outside developer mode (Client.ModuleFiles); false leaves the load to the runtime.
  static bool _load_module(Tv8Context* context, const std::string& path, const TRef<Tv8JsObject>& target);
  //! Makes the module of a request available below the applications root: a relative request
  //! against the referrer's folder, a package request as the application record of its name with
  //! its files retrieved (v8.wrappers.Applications.cpp); false when there is none (reported).
  static bool _download_module(Tv8Context* context, const std::string& kind, const std::string& protocol,
                               const std::string& request, const std::string& referrer,
                               const TRef<Tv8JsObject>& descriptor);
  //! Gives the object its script object when it has none (Tv8ObjectHelper::EnsureV8Object).
  void EnsureV8Object();
};

class TSystemGenerator;
class TApplication;
class TApplicationArguments;
class Tv8Engine;

//! The members of the applications' script class "__app" that are more than one native call.
class KS_CLIENT_API TAppJS {
public:
  //! The constructor: an application of the session; an instance unless the class is "App".
  static TApplication* _new(Tv8Context* context, const std::string& name, void* data);
  //! newInstance(args) and newInstanceAsync(args).
  static TRef<TApplication> _instace_new(Tv8Context* context, TApplication* self,
                                         const TRef<TApplicationArguments>& args);
  static Variant _instace_new_async(Tv8Context* context, TApplication* self, const TRef<TApplicationArguments>& args);
  //! Registers "__app", "__apps" and "AppArguments" (after "__record" and "__records").
  static void Register(Tv8Engine* engine);
};

//! The named-property handlers of "AppArguments".
class KS_CLIENT_API TAppArgumentsJS {
public:
  static Variant _get_value(Tv8Context* context, TApplicationArguments* self, const std::string& name);
  static void _set_value(Tv8Context* context, TApplicationArguments* self, const std::string& name,
                         const Variant& value);
  static std::vector<std::string> _enum_value(Tv8Context* context, TApplicationArguments* self);
};

//! The members of the generators' script class "Generator".
class KS_CLIENT_API TSystemGeneratorJS {
public:
  //! The constructor: the session's generator of the constructed class's name; raises naming it
  //! when there is none.
  static TSystemGenerator* _new(Tv8Context* context, const std::string& name);
  //! nextValue(): the server's next value.
  static Variant _next_value(Tv8Context* context, TSystemGenerator* self);
  //! reset(start).
  static void _reset(Tv8Context* context, TSystemGenerator* self, int32_t start);
};

//! The native side of "Timer": calls a script function at an interval, on the script thread,
//! through a thread timer of its own. Made stopped; while it runs its script object is kept alive.
class KS_CLIENT_API TTimerJS : public Tv8Object {
public:
  //! A stopped timer of the session's context with the interval in milliseconds; the callback is
  //! held strongly until Clear. Raises, making no timer, without a callback.
  TTimerJS(TSession* session, int32_t interval, const TRef<Tv8Function>& callback);
  //! The pending-timers check, then Clear.
  ~TTimerJS() override;

  //! Runs the timer; raises once it was cleared.
  void Start();
  //! Stops the timer; it may start again.
  void Stop();
  //! Stops the timer for good and lets go of the callback; a second Clear only stops.
  void Clear();

  //! Lets ticks call their callbacks (the session, when it makes a context).
  static void EnableAll() noexcept { _enabled = true; }
  //! Lets no tick call its callback (the session, when its context goes).
  static void DisableAll() noexcept { _enabled = false; }
  //! Whether destroying a timer reports the timers scripts did not clear.
  static void ShowPendingTimersWarning(bool show) noexcept { _pendingTimersWarning = show; }
  //! The timers made and not cleared yet.
  static int32_t InstanceCount() noexcept { return _instanceCount; }
  //! Gives the object its script object when it has none (Tv8ObjectHelper::EnsureV8Object).
  void EnsureV8Object();

private:
  void OnTimer();

  std::unique_ptr<TThreadTimer> _timer;  //!< none after Clear
  TRef<Tv8Function> _func;               //!< none after Clear
  TSession* fSession;
  bool fStrong = false;                  //!< whether this timer made its script object strong

  static bool _enabled;
  static int32_t _instanceCount;
  static bool _pendingTimersWarning;
};

class Tv8Engine;

//! Registers every script class, global function and constant with the engine (before any context)
//! and makes the engine's class table; with declarations, gives the registration's TypeScript
//! declarations for the type-declaration file, else nothing.
KS_CLIENT_API std::string RegisterScriptClasses(Tv8Engine* engine, bool declarations);
//! Lets the script API's state of the session's context go (the timers go quiet, the temporary
//! data classes' script classes leave the engine); the context's end (v8.wrappers.AdHocSQL.cpp).
KS_CLIENT_API void ReleaseScriptAPI(TSession& session);
//! The read-only result list of an ad-hoc statement's result set over a temporary data class with
//! its own script class; the empty pointer for no result set (v8.wrappers.AdHocSQL.cpp).
KS_CLIENT_API TSmartPointer<TDataRecords> AdHocResultList(TSession& session, const TRef<IData>& data);
//! Makes the named module available below "node_modules" of the application root, as the script
//! object's module download does (v8.wrappers.Applications.cpp).
KS_CLIENT_API void DownloadModule(TSession& session, const std::string& name);

//! Registers "__record" and "__records", the record and record-list classes that the script
//! classes of data classes derive from (v8.wrappers.Records.cpp).
KS_CLIENT_API void ExportRecordClasses(Tv8Engine* engine);
//! Registers the global functions executeSQL and executeSQLProcedure and the classes of their
//! arguments, "Parameter" and "Storage" (v8.wrappers.AdHocSQL.cpp).
KS_CLIENT_API void ExportAdHocSQLFunctions(Tv8Engine* engine);
//! Registers "__field", the field objects of data classes (v8.wrappers.Fields.cpp).
KS_CLIENT_API void ExportFieldClass(Tv8Engine* engine);

class TClassField;

//! A Boolean answer of a field definition as "__field" and "__record_field" show it.
struct TFieldFlag {
  const char* Name;
  bool (*Flag)(const TClassField&);
};
//! isLookup, isStaticLookup, isCalculated, isOverridden, isAutoGenerated and isOptional.
KS_CLIENT_API const std::vector<TFieldFlag>& FieldFlags();

//! The native side of "__class": the descriptor of a data class in scripts.
class KS_CLIENT_API TDataClassJS : public Tv8Object {
public:
  std::string fClassName;   //!< the database name ("CLS")
  std::string fJSName;      //!< the script name
  std::string fAlias;       //!< the alias in queries, empty when none
  TRef<IDataClass> fDataClass;  //!< the session's class of that name; nil for a class it lacks
  //! Tells the class it has no script object any more when this was it.
  ~TDataClassJS() override;
  //! Gives the object its script object when it has none (Tv8ObjectHelper::EnsureV8Object).
  void EnsureV8Object();
};

class TClassField;

//! The native side of "__field": a field of a data class as scripts name it in queries, reached
//! from its class's descriptor, perhaps through lookup fields (its parents), whose native objects
//! it holds.
class KS_CLIENT_API TClassFieldJS : public Tv8Object {
public:
  TClassFieldJS(TDataClassJS* dataClass, TClassField* field, int32_t fieldIndex, std::string source, std::string name,
                std::string jsName, TClassFieldJS* parent);
  ~TClassFieldJS() override;

  //! The script path: the parents' script names and this field's (its alias, when it has one)
  //! joined by ".".
  std::string FullNameJS() const;
  //! The descriptor of the class the path starts from.
  TDataClassJS* RootDataClassJS() const;
  //! The name in generated SQL: the alias, else the parent's name, "_" and this field's name.
  std::string sql_AliasOrName() const;
  //! Gives the object its script object when it has none (Tv8ObjectHelper::EnsureV8Object).
  void EnsureV8Object();

  TClassField* _field;                 //!< nil for the all-fields object
  int32_t _fieldIndex;
  TRef<TDataClassJS> _jsDataClass;
  std::string _source, _name, _jsName, _alias, _aggregate;
  TRef<TClassFieldJS> _jsParentField;  //!< nil for a field of the class itself
};

class TDataRecord;

//! The native side of "__record_field": one field of one record, as getField hands it out.
class KS_CLIENT_API TDataRecordFieldJS : public Tv8Object {
public:
  TDataRecordFieldJS(TDataRecord* record, int32_t fieldIndex);
  ~TDataRecordFieldJS() override;

  TRef<TDataRecord> _record;
  int32_t _fieldIndex;
  TClassField* _field;  //!< the record's field definition at the index
};

//! The native side of "__query".
class KS_CLIENT_API TQueryJS : public Tv8Object {};

//! The native side of "ObjectLocalization": the translations of one text object.
class KS_CLIENT_API TObjectLocalizationJS : public Tv8Object {
public:
  std::string fTextObject;  //!< the text object
  //! Gives the object its script object when it has none (Tv8ObjectHelper::EnsureV8Object).
  void EnsureV8Object();
};

//! The native side of the script classes whose members come with later work: constructing one
//! raises saying so.
class KS_CLIENT_API TNotBuiltJS : public Tv8Object {};

//! The native side of the static script class Environment (the session's host and mode); never
//! instantiated.
class KS_CLIENT_API TEnvJS : public Tv8Object {};

//! The in-memory data class of one ad-hoc SQL result, named "__anonymous_" and its number. The
//! numbers of the process start at 10000; a number is free again only once its class is gone and
//! its script classes left the context, and the lowest free one is taken.
class KS_CLIENT_API TTemporaryDataClass : public TDataClass {
public:
  //! Takes the lowest free number (removing from the context the unused classes it meets on the
  //! way), enters the class in the table and counts one creation; named after its number.
  TTemporaryDataClass(TSession* session, const TRef<IDataClass>& classOfClasses);
  //! Marks its number unused; it is free once the class's script classes left the context.
  ~TTemporaryDataClass() override;

  int32_t Number() const noexcept { return fNumber; }
  //! Marks the class unused (its result list went).
  void FlagAsUnused() noexcept;
  //! Removes the engine classes of the script name and the script name with "s".
  static void RemoveFromContext(TSession& session, int32_t number);
  static void RemoveUnusedFromContext(TSession& session);
  static void RemoveAllFromContext(TSession& session);
  //! The number of temporary classes made by the process.
  static int32_t CreationCount() noexcept;
  //! The garbage-collection frequency: every 50th creation collects first.
  static constexpr int32_t kGCFrequency = 50;

private:
  int32_t fNumber;
};

//! The read-only result list of a temporary class; its destruction marks the class unused.
class KS_CLIENT_API TTemporaryDataClassDataRecords : public TDataRecords {
public:
  TTemporaryDataClassDataRecords(TSession* session, const TRef<TTemporaryDataClass>& dataClass);
  ~TTemporaryDataClassDataRecords() override;

private:
  TTemporaryDataClass* fTemporaryClass;  //!< held by the list's class reference
};

}  // namespace kestrova
