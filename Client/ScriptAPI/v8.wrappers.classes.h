// v8.wrappers.classes.h - the native classes of the script API built so far and what every
// member shares (the frame: the session and transaction a member works with, the arrays of
// objects it hands back, the constructors that refuse; v8.wrappers.Frame.cpp): the script object
// Kestrova (the native half of the module loader, the user messages, the chat-completion call,
// the two flags; v8.wrappers.Kestrova.cpp), the second sessions of scripts ("Session",
// "SessionContext"; v8.wrappers.Sessions.cpp), the descriptor of a data class ("__class"), the
// query object ("__query"), a text object's translations ("ObjectLocalization"), the native
// libraries ("Library", "LibraryMethod"), the operating system ("OS"), and the marker of the
// classes whose members come with later work. Their registration is RegisterScriptClasses
// (v8.wrappers.classes.cpp).
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Client.Export.h"
#include "Common.Classes.Objects.h"
#include "Client.DataClass.h"
#include "Client.DataRecords.h"
#include "Common.Interfaces.DataClasses.h"

namespace kestrova {

class ITransaction;
class TSession;
class TThreadTimer;
class Tv8Context;
class Tv8ContextLink;
class TUINavigation;
class Tv8Function;
class Tv8JsObject;
class Tv8Promise;

// ---------------------------------------------------------------------------------------------
// The frame of every member (v8.wrappers.Frame.cpp)

//! The session a member works with: the head of the context's session stack (the script's own
//! session, or the one the latest open "SessionContext" pushed), as a TSession; raises when none.
KS_CLIENT_API TSession& ScriptSession(Tv8Context* context);
//! The transaction a member's server work runs in: that of the session's open transaction scope,
//! so that the scope's commit or rollback takes it along, else a new one of the session.
KS_CLIENT_API TRef<ITransaction> ScriptTransaction(TSession& session);

//! The objects of a list a member hands to a script, in order: a variant array of their
//! interfaces, which scripts see as an array of the objects' script objects; length 0 for an
//! empty list, never null.
template <class C>
Variant ObjectArray(const C& objects) {
  Variant list = Variant::CreateArray(varVariant, 0, static_cast<int32_t>(std::size(objects)) - 1);
  int32_t index = 0;
  for (const auto& object : objects) list.ArrayPut(index++, Variant::FromObject(&*object));
  return list;
}

//! The script classes whose constructor always refuses, with their messages ("%s": the name of
//! the class being constructed, which may be a script subclass's), for the classes registered.
KS_CLIENT_API const std::vector<std::pair<std::string, std::string>>& ConstructorRefusals();
//! Raises the refusal of the row of that script class for a construction of className: a
//! Tv8Exception of the refusal type, which scripts receive as a TypeError of that message.
[[noreturn]] KS_CLIENT_API void RefuseConstruction(const std::string& row, const std::string& className);
//! The constructor callback of a class of ConstructorRefusals: it always refuses.
template <class T>
auto Refused(std::string row) {
  return [row = std::move(row)](Tv8Context*, const std::string& className, void*) -> T* {
    RefuseConstruction(row, className);
  };
}

// ---------------------------------------------------------------------------------------------
// The script object Kestrova (v8.wrappers.Kestrova.cpp; the module download is in
// v8.wrappers.Applications.cpp)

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
  //! The messages to the user: the text (any value, as text) and the click handler (a function or
  //! undefined) reported through the session with kind 0, 1 or 2 and up to 5 script frames.
  static void _log(Tv8Context* context, int32_t kind, const Variant& text, const Variant& clickHandler);
  //! The chat-completion call: the promise of one POST of the model and the messages to the
  //! deployment's endpoint, with the administrator-only server setting "openai-auth" as its bearer
  //! token. Raises, before any connection, without an endpoint or without a token.
  static TRef<Tv8Promise> _open_ai(Tv8Context* context, const std::string& model, const Variant& messages);
  //! Gives the object its script object when it has none (Tv8ObjectHelper::EnsureV8Object).
  void EnsureV8Object();
};

//! Where the chat-completion call goes: the deployment's settings of section "ChatCompletion" of
//! the secrets file ("Endpoint", the base address; "CAFile", certificates trusted besides the
//! system's; "Timeout", seconds, 120 by default).
struct KS_CLIENT_API TChatCompletionEndpoint {
  bool Secure = true;       //!< "https://"; "http://" only for a loopback address
  std::string Host;         //!< a name or an address (IPv6 without brackets)
  int32_t Port = 443;
  std::string Path;         //!< the base address's path and "/v1/chat/completions"
  std::string TrustedCAs;   //!< the PEM certificates TLS checks against (the system's and the CA file's)
  int32_t TimeoutMs = 120000;
  //! The endpoint of the deployment's settings; raises "The chat-completion endpoint is not
  //! configured" without one, and a clear error for an address, CA file or time-out it refuses.
  static TChatCompletionEndpoint FromSettings();
};

// ---------------------------------------------------------------------------------------------
// Session objects (v8.wrappers.Sessions.cpp)

//! The native side of "Session": a second client session of the script, a clone of the session
//! the script worked with logged in to the system given, owned and logged out when the object
//! goes. While the object lives the clone shares the context and the engine of its script.
class KS_CLIENT_API TSessionJS : public Tv8Object {
public:
  //! The clone logged in. A refused login raises nothing: the clone and its connection go at
  //! once, and the object holds no session (isValid is false). A login that raises (a connection
  //! failure) raises, and no object is made.
  TSessionJS(Tv8Context* context, const std::string& system, const std::string& user, const std::string& password);
  //! Logs the session out and frees it (it shares nothing with the script any more).
  ~TSessionJS() override;
  //! The constructor of the script class.
  static TSessionJS* _new(Tv8Context* context, const std::string& system, const std::string& user,
                          const std::string& password);
  //! isValid: the object holds a session with a logged user.
  bool _valid() const noexcept;

  Tv8Context* _context;                //!< the context that made it
  std::unique_ptr<TSession> _session;  //!< the clone, owned
};

//! The native side of "SessionContext": while open, its session is the head of the context's
//! session stack, so every member of the context works with it; it keeps its "Session" alive.
class KS_CLIENT_API TSessionContextJS : public Tv8Object {
public:
  //! Pushes the session of the Session object (which it holds while open).
  TSessionContextJS(Tv8Context* context, TSessionJS* session);
  //! Closes it when it is still open.
  ~TSessionContextJS() override;
  //! The constructor of the script class; raises without a Session object or over one whose
  //! login was refused.
  static TSessionContextJS* _new(Tv8Context* context, TSessionJS* session);
  //! close(): pops the session once; a closed context does nothing.
  void _close() noexcept;

  Tv8Context* _context;        //!< the context whose stack it pushed on
  TSession* _session;          //!< the pushed session, not owned; nil once closed

private:
  TRef<Tv8ContextLink> fLink;  //!< the context object, still there when its engine pops
  TRef<TSessionJS> fHolder;    //!< the Session while open
};

class TDataClassStorage;
class TDataClassStorages;
class TRemarks;
class TDataRecord;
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
  //! icon: the name of the application's icon, undefined without one. Set with a name (an icon of
  //! the session's list, or none: cleared) or an Icon object; anything else raises.
  static Variant _get_icon(Tv8Context* context, TApplication* self);
  static void _set_icon(Tv8Context* context, TApplication* self, const Variant& value);
  //! base: the base application, undefined without one. Set with null, undefined or "" (cleared),
  //! a name, an App object or an application's script class (its descriptor's name); anything
  //! else, or a class without a name, raises.
  static Variant _get_base(Tv8Context* context, TApplication* self);
  static void _set_base(Tv8Context* context, TApplication* self, const Variant& value);
  //! __runOnServer(id, name, arguments, wait) and its asynchronous twin: the node runs the
  //! application; its result text.
  static std::string _run_on_server(Tv8Context* context, const std::string& id, const std::string& name,
                                    const std::string& arguments, bool wait);
  //! close(handler) registers the close handler and gives the previous one; close() gives the
  //! promise of the close: true when the application closed, false when a close handler
  //! cancelled, rejected with the message of a handler (or of the close) that failed.
  static Variant _close(Tv8Context* context, TApplication* self, const TRef<Tv8Function>& handler);
};

class TDocumentFile;
class TDocumentFiles;

//! The member of "DocumentFiles" that takes a file or a path (v8.wrappers.DocumentFiles.cpp).
class KS_CLIENT_API TDocumentFilesJS {
public:
  //! add(fileOrFilePath): a DocumentFile object is added as it is; the absolute path of an
  //! existing file the run may read adds a file of that file's name and content, of a missing
  //! one an empty file of its last element's name; any other text an empty file of that name;
  //! anything else raises.
  static TDocumentFile* _add(Tv8Context* context, TDocumentFiles* self, const Variant& fileOrPath);
};

//! The named-property handlers of "AppArguments".
class KS_CLIENT_API TAppArgumentsJS {
public:
  static Variant _get_value(Tv8Context* context, TApplicationArguments* self, const std::string& name);
  static void _set_value(Tv8Context* context, TApplicationArguments* self, const std::string& name,
                         const Variant& value);
  static std::vector<std::string> _enum_value(Tv8Context* context, TApplicationArguments* self);
};

class TCommand;

//! The constructor of "Command" (v8.wrappers.Applications.cpp).
class KS_CLIENT_API TCommandJS {
public:
  //! new Command(dict): the Command given back (without owner), or a command read from the
  //! dictionary's keys; any other value raises and makes nothing.
  static TCommand* _new(Tv8Context* context, const std::string& name, void* data, const Variant& dict);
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

// ---------------------------------------------------------------------------------------------
// Storages and the management (v8.wrappers.Storages.cpp)

class TRecords;

//! A new, empty list of the list's kind (its CreateRecords), given its script object so that it
//! outlives the call; the lists' "__clone".
KS_CLIENT_API TRecords* ScriptEmptyCopy(TRecords* list);

//! The native side of the static script class "Management"; never instantiated.
class KS_CLIENT_API TManagementJS : public Tv8Object {};

//! The members of "Storages" beyond the list's own operations.
class KS_CLIENT_API TStoragesJS {
public:
  //! A new, empty list of the same kind, session and owner, given its script object.
  static TDataClassStorages* _clone(TDataClassStorages* self);
};

//! The members of "Storage" beyond the record's own operations.
class KS_CLIENT_API TStorageJS {
public:
  //! The one-character type code as text (empty for none).
  static std::string _get_type(TDataClassStorage* self);
  //! The first character of the text as the type code; the storage refuses a change of a saved one.
  static void _set_type(TDataClassStorage* self, const std::string& type);
};

// ---------------------------------------------------------------------------------------------
// Grantees and notes (v8.wrappers.Grantees.cpp)

class TGrantee;
class TGrantees;
class TRemark;

//! The members of "__grantee" beyond the record's own.
class KS_CLIENT_API TGranteeJS {
public:
  //! A group name, or a grantee object standing for its name; anything else raises.
  static bool _is_member_of(Tv8Context* context, TGrantee* self, const Variant& group);
  //! Administrators only; nothing for a group; a directory user raises.
  static void _reset_password(Tv8Context* context, TGrantee* self, const std::string& newPassword);
  //! The built-in groups of the context's main session: made on first read after its login,
  //! labelled in that login's language, the same object until its context ends.
  static TGrantee* _get_everyone(Tv8Context* context);
  static TGrantee* _get_dev(Tv8Context* context);
  static TGrantee* _get_admin(Tv8Context* context);
  //! Lets the built-in groups of the session go (its context ends).
  static void ReleaseBuiltInGroups(TSession& session) noexcept;
};

//! The members of "__grantees" beyond the list's own.
class KS_CLIENT_API TGranteesJS {
public:
  //! A new, empty list of the same kind, given its script object.
  static TGrantees* _clone(TGrantees* self);
  //! A new grantee of the name and label, or the grantee object given added; anything else raises.
  static TGrantee* _add(Tv8Context* context, TGrantees* self, const Variant& nameOrGrantee, const Variant& label);
  //! What deleting a grantee from a list raises.
  [[noreturn]] static void _delete();
};

//! The members of "Notes" and the notes of "__record".
class KS_CLIENT_API TRemarksJS {
public:
  //! The record's notes read from the node, a list that holds its record.
  static TRemarks* _notes_of(TDataRecord* record);
  //! A new note of the text, saved at once; a refused save leaves the list as it was.
  static TRemark* _add(TRemarks* self, const std::string& text);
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

template <class T>
class TClassTemplate;
struct TScriptGlobalRow;

struct TScriptMemberRow;

// Native libraries (v8.wrappers.Library.cpp): a shared library beside the calling script, loaded
// by its plain file name, and its exported functions called through libffi with the C signature
// the script names.

//! The native side of "Library": one loaded shared library.
class KS_CLIENT_API TLibraryJS : public Tv8Object {
public:
  //! Keeps the handle dlopen gave for the path (shown in messages) and lists the library.
  TLibraryJS(void* handle, std::string path);
  //! Unlists the library, then Unload.
  ~TLibraryJS() override;

  //! Loads the library of a plain file name from the calling script's folder: "<name>.so", else
  //! "<name>.x64.so"; raises "Library ... does not exists!" for any other name and when neither loads.
  static TLibraryJS* Load(Tv8Context* context, const std::string& libpath);
  //! Frees the module once; its methods fail from then on.
  void Unload();
  //! Unload of every library alive (the session, at the end of destroying its context).
  static void UnloadAll();

  bool IsLoaded() const noexcept { return _lib != 0; }
  void* Handle() const noexcept { return reinterpret_cast<void*>(_lib); }
  const std::string& Path() const noexcept { return fPath; }
  //! The method bound as a plain script function forwarding to its __call, or undefined when the
  //! library exports no function of that name.
  Variant GetMethod(Tv8Context* context, const std::string& name, const std::string& callingConvention,
                    const std::string& resultType, const std::vector<std::string>& argTypes);

  uint64_t _lib = 0;  //!< the module handle; 0 once unloaded

private:
  std::string fPath;
};

//! The native side of "LibraryMethod": one exported function with its signature.
class KS_CLIENT_API TLibraryMethodJS : public Tv8Object {
public:
  //! The native type of a type name and the script-side variant code of its conversion.
  struct TTypeInfo {
    int32_t Native = 0;     //!< the native kind (v8.wrappers.Library.cpp); 0 for void
    uint16_t VarType = 0;   //!< the variant code; bit 14 a pointer form, bit 13 an array form
    bool IsByRef() const noexcept { return (VarType & 0x4000) != 0; }
    bool IsArray() const noexcept { return (VarType & 0x2000) != 0; }
  };

  TLibraryMethodJS(TLibraryJS* library, void* method, std::string callingConvention, TTypeInfo resultType,
                   std::vector<TTypeInfo> argTypes);

  //! The type of a type name: "const" dropped, compared without regard to case; raises the
  //! unsupported-type assertion naming the type as given.
  static TTypeInfo get_type(const std::string& name);
  //! The calling convention a name selects ("stdcall" for any name not known).
  static std::string CallingConvention(const std::string& name);

  //! Converts the arguments to the declared types and calls the function; raises when the library
  //! was unloaded, never entering it.
  Variant Call(const std::vector<Variant>& args);

  const std::string& GetCallingConvention() const noexcept { return _call_conv; }

private:
  TRef<TLibraryJS> _lib;
  void* _method;
  std::string _call_conv;
  TTypeInfo _result_type;
  std::vector<TTypeInfo> _args_types;
};

//! The member rows' bindings of "Library" and "LibraryMethod" (v8.wrappers.classes.cpp).
KS_CLIENT_API void LibraryNewRow(TClassTemplate<void>* t, const TScriptMemberRow& row);
KS_CLIENT_API void LibraryGetMethodRow(TClassTemplate<void>* t, const TScriptMemberRow& row);
KS_CLIENT_API void LibraryMethodNewRow(TClassTemplate<void>* t, const TScriptMemberRow& row);
KS_CLIENT_API void LibraryMethodCallRow(TClassTemplate<void>* t, const TScriptMemberRow& row);

// The operating system (v8.wrappers.OS.cpp): programs, system errors, printers; the same file
// binds the members of "Environment" beyond its mode flags.

//! The native side of the static script class "OS"; never instantiated.
class KS_CLIENT_API TOSJS : public Tv8Object {
public:
  //! Starts the program (its path as given, never searched along PATH) with the arguments as its
  //! argument vector and an empty environment, no shell; 0 when it started, else the error number.
  //! The child is reaped in the background; the call does not wait for it.
  static int32_t Exec(const std::string& program, const std::vector<std::string>& args);
  //! The same, started from the path start (the program taken from the calling script's folder);
  //! the program text stays the first argument.
  static int32_t Exec(const std::string& start, const std::string& program, const std::vector<std::string>& args);
  //! The error number of the last failed start of this thread (0 when none failed).
  static int32_t LastError() noexcept;
  //! The system's message text for an error number.
  static std::string ErrorMessage(int32_t code);
};

//! The member rows' bindings of "OS" and of "Environment" (v8.wrappers.classes.cpp): one for each
//! class, binding the member the row names.
KS_CLIENT_API void OSMemberRow(TClassTemplate<void>* t, const TScriptMemberRow& row);
KS_CLIENT_API void EnvironmentMemberRow(TClassTemplate<void>* t, const TScriptMemberRow& row);
//! The member rows' bindings of "__app" and "__apps" (v8.wrappers.Applications.cpp), one for each
//! class, binding the member the row names (the constructor and the indexed access by kind).
KS_CLIENT_API void AppMemberRow(TClassTemplate<void>* t, const TScriptMemberRow& row);
KS_CLIENT_API void AppsMemberRow(TClassTemplate<void>* t, const TScriptMemberRow& row);

//! The session's user of the identifier (with orGroup, else its group), as records name their
//! creator, modifier and owner; null for none (v8.wrappers.Records.cpp).
KS_CLIENT_API TGrantee* GranteeOf(TDataRecord* record, const std::string& id, bool orGroup);

// The chains that families still bind whole, one function per class, until their member rows
// come: each takes its class's template (of the native class of its class row) and begins with
// the constructor. "__record_field", "__record" and "__records" (the record and record-list
// classes that the script classes of data classes derive from; v8.wrappers.Records.cpp),
// "__field" (v8.wrappers.Fields.cpp), "Parameter" (v8.wrappers.AdHocSQL.cpp), and the
// user-interface model's "UI", "UISession", the panes (v8.wrappers.UI.cpp), "DocumentFile" and
// "DocumentFiles" (v8.wrappers.DocumentFiles.cpp).
KS_CLIENT_API void BindRecordFieldChain(TClassTemplate<void>* classTemplate);
KS_CLIENT_API void BindRecordChain(TClassTemplate<void>* classTemplate);
KS_CLIENT_API void BindRecordsChain(TClassTemplate<void>* classTemplate);
KS_CLIENT_API void BindDataRowChain(TClassTemplate<void>* classTemplate);
KS_CLIENT_API void BindDataChain(TClassTemplate<void>* classTemplate);
KS_CLIENT_API void BindRecordsArrayChain(TClassTemplate<void>* classTemplate);
KS_CLIENT_API void BindLogChain(TClassTemplate<void>* classTemplate);
KS_CLIENT_API void BindFieldChain(TClassTemplate<void>* classTemplate);
KS_CLIENT_API void BindParameterChain(TClassTemplate<void>* classTemplate);
//! One member row of the static class UI.
KS_CLIENT_API void UIMemberRow(TClassTemplate<void>* t, const TScriptMemberRow& row);
//! One member row of UISession, UIMainView, UIToolbar, UIMainMenu, UIMessages or UIStatus.
KS_CLIENT_API void UIPaneMemberRow(TClassTemplate<void>* t, const TScriptMemberRow& row);
// The navigation tree (v8.wrappers.Navigation.cpp).
//! One member row of UINavigation, UINavigationNode or UINavigationNodes.
KS_CLIENT_API void NavigationMemberRow(TClassTemplate<void>* t, const TScriptMemberRow& row);
//! The navigation of the calling context's session, made on first use.
KS_CLIENT_API TUINavigation* ScriptNavigation(Tv8Context* context);
// Views, margins and fonts (v8.wrappers.Views.cpp): each registers the one member its row names.
KS_CLIENT_API void ViewMemberRow(TClassTemplate<void>* t, const TScriptMemberRow& row);
KS_CLIENT_API void TopmostViewMemberRow(TClassTemplate<void>* t, const TScriptMemberRow& row);
KS_CLIENT_API void MarginsMemberRow(TClassTemplate<void>* t, const TScriptMemberRow& row);
KS_CLIENT_API void FontMemberRow(TClassTemplate<void>* t, const TScriptMemberRow& row);
KS_CLIENT_API void FontStyleMemberRow(TClassTemplate<void>* t, const TScriptMemberRow& row);
// The attributes, their values, commands and lists (v8.wrappers.Attributes.cpp).
//! One member row of a class of the attributes family (AttributeValue to Attributes).
KS_CLIENT_API void AttributeMemberRow(TClassTemplate<void>* t, const TScriptMemberRow& row);
KS_CLIENT_API void BindDocumentFileChain(TClassTemplate<void>* classTemplate);
KS_CLIENT_API void BindDocumentFilesChain(TClassTemplate<void>* classTemplate);
//! The natives of the seven global script functions (v8.wrappers.AdHocSQL.cpp), each over the
//! calling context's session; no instances.
struct KS_CLIENT_API TQueryGlobalJS {
  //! The read-only result list of a temporary class; nil (null) without a result set.
  static TDataRecords* _execute_sql(Tv8Context* context, const Variant& storages, const std::string& sql,
                                    const std::vector<Variant>& parameters);
  static TDataRecords* _execute_sql_proc(Tv8Context* context, const Variant& storages, const std::string& procedure,
                                         const std::vector<Variant>& parameters);
  //! A notification (type 100002) to the sessions of the user or group on the computer; an empty
  //! text stands for all.
  static void _send_message(Tv8Context* context, const std::string& message, const std::string& userOrGroup,
                            const std::string& computer);
  static void _end_session(Tv8Context* context, int64_t sessionID);
  //! The application's result text, empty when the node gives none.
  static std::string _run_app_on_server(Tv8Context* context, const std::string& id, const std::string& name,
                                        const std::string& args, bool wait);
  static void _restart_server(Tv8Context* context);
  static void _scheduler_recheck(Tv8Context* context);
};
//! The global functions' registrations (v8.wrappers.AdHocSQL.cpp).
KS_CLIENT_API void BindExecuteSQL(Tv8Engine* engine, const TScriptGlobalRow& row);
KS_CLIENT_API void BindExecuteSQLProcedure(Tv8Engine* engine, const TScriptGlobalRow& row);
KS_CLIENT_API void BindSendMessage(Tv8Engine* engine, const TScriptGlobalRow& row);
KS_CLIENT_API void BindRestartServer(Tv8Engine* engine, const TScriptGlobalRow& row);
KS_CLIENT_API void BindEndSession(Tv8Engine* engine, const TScriptGlobalRow& row);
KS_CLIENT_API void BindRunAppOnServer(Tv8Engine* engine, const TScriptGlobalRow& row);
KS_CLIENT_API void BindSchedulerCheck(Tv8Engine* engine, const TScriptGlobalRow& row);
//! What a member over a part that is not there yet raises: "The member <member> of <cls> is not
//! built yet.".
[[noreturn]] KS_CLIENT_API void NotBuiltMember(const char* cls, const std::string& member);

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
  TRef<TDataClassJS> fParent;   //!< the descriptor this one is an alias copy of; nil for the class's own
  //! Tells the class it has no script object any more when this was it.
  ~TDataClassJS() override;
  //! The alias in generated SQL (empty when none).
  const std::string& sql_Alias() const noexcept { return fAlias; }
  //! The alias when there is one, else the database name.
  const std::string& sql_AliasOrName() const noexcept { return fAlias.empty() ? fClassName : fAlias; }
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
  //! The path of database names: the parents' and this field's (its alias, when it has one)
  //! joined by "_".
  std::string FullName() const;
  //! The column name in generated SQL: the parent's sql_AliasOrName, "_" and this field's name;
  //! this field's name without a parent.
  std::string sql_Name() const;
  //! The name in generated SQL: the alias, else sql_Name.
  std::string sql_AliasOrName() const;
  //! The database names of the path, joined by "_", aliases left out.
  std::string sql_FieldPath() const;
  //! The source of the path's first field, after its class's prefix: the class's alias or, with
  //! useName, its alias or name, and "_" when that is not empty.
  std::string sql_SourceRoot(bool useName) const;
  //! sql_SourceRoot, and with a parent "_", the parent's sql_FieldPath, "_" and this field's source.
  std::string sql_Source(bool useName) const;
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

class TGrantee;

// The rights members of records (v8.wrappers.Records.cpp), over a record's security: "__record"'s
// and those of "__class" over its class's own record. A record without a security (or none at all)
// gives empty lists and changes nothing.
//! The access-list entries of grantees that are the session's users or groups, as "__recordRight"s.
KS_CLIENT_API Variant RecordRightsOf(Tv8Context* context, TDataRecord* record);
//! The rights the security offers, as "Right"s.
KS_CLIENT_API Variant AvailableRightsOf(Tv8Context* context, TDataRecord* record);
//! The codes of the security's maximum rights.
KS_CLIENT_API std::vector<std::string> MaximumRightsOf(TDataRecord* record);
//! Grants and denies (each a rights text or an array of them) the grantee; raises the security's
//! refusal.
KS_CLIENT_API void GrantRecordRights(TDataRecord* record, TGrantee* grantee, const Variant& allow,
                                     const Variant& deny);
//! Drops the grantee's entry; raises the security's refusal.
KS_CLIENT_API void RevokeRecordRights(TDataRecord* record, TGrantee* grantee);

//! The native side of "Right": a right a data class offers, as scripts see it.
class KS_CLIENT_API TRightJS : public Tv8Object {
public:
  std::string _name;                         //!< the right's label
  std::string _code;                         //!< its code (or group name)
  std::vector<std::string> _effective_codes; //!< the codes it grants
};

//! The native side of "__recordRight": what one grantee is allowed and denied on a record.
class KS_CLIENT_API TDataRecordRightJS : public Tv8Object {
public:
  ~TDataRecordRightJS() override;
  TRef<TGrantee> _grantee;
  std::vector<std::string> _allowed, _denied;
};

class TData;

//! The native side of "__record_row": one row of a result set, which it holds.
class KS_CLIENT_API TDataRowJS : public Tv8Object {
public:
  TDataRowJS(TData* data, int32_t recordIndex);
  ~TDataRowJS() override;
  TRef<TData> fData;
  int32_t fRecordIndex;
};

class TQuery;
//! The chain of "__query", over the transaction's query (v8.wrappers.Query.cpp).
KS_CLIENT_API void BindQueryChain(TClassTemplate<void>* classTemplate);
//! The members of "__class" that start a query over the class (v8.wrappers.Query.cpp).
KS_CLIENT_API void BindClassQueryMembers(TClassTemplate<void>* classTemplate);
//! The chains of the carriers of query parts (v8.wrappers.Query.cpp).
KS_CLIENT_API void BindQueryParameterChain(TClassTemplate<void>* classTemplate);
KS_CLIENT_API void BindSortingChain(TClassTemplate<void>* classTemplate);
KS_CLIENT_API void BindGroupingChain(TClassTemplate<void>* classTemplate);
KS_CLIENT_API void BindSummaryChain(TClassTemplate<void>* classTemplate);
KS_CLIENT_API void BindFilterChain(TClassTemplate<void>* classTemplate);
//! The operator and order constants of scripts are the prelude's: these records only refuse to be
//! made (they are no script classes).
struct KS_CLIENT_API TConditionOperatorJS {
  [[noreturn]] static TConditionOperatorJS* _new();
};
struct KS_CLIENT_API TSortingOrderJS {
  [[noreturn]] static TSortingOrderJS* _new();
};
//! Adds to the query, outermost first, the joins the lookup fields of the field's path need.
KS_CLIENT_API void EnsureLookupJoins(TQuery* query, const TClassFieldJS* field);
//! A new list of the class, of the native kind of list its records have (v8.wrappers.Records.cpp).
KS_CLIENT_API TDataRecords* NewRecordsOf(TSession& session, const TRef<IDataClass>& dataClass);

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

//! The in-memory data class of a result no stored class carries: an ad-hoc SQL result, named
//! "__anonymous_" and its number, or a select's aliased or combined result, renamed by its
//! creator. The numbers of the process start at 10000; a number is free again only once its class
//! is gone and its script classes left the context, and the lowest free one is taken.
class KS_CLIENT_API TTemporaryDataClass : public TDataClass {
public:
  //! Takes the lowest free number (removing from the context the unused classes it meets on the
  //! way), enters the class in the table and counts one creation; named after its number.
  TTemporaryDataClass(TSession* session, const TRef<IDataClass>& classOfClasses);
  //! Marks its number unused; it is free once the class's script classes left the context.
  ~TTemporaryDataClass() override;

  int32_t Number() const noexcept { return fNumber; }
  //! Names the class (its definition too) before its script class is generated; the table keeps
  //! the script name, by which the class leaves the context again.
  void SetNames(const std::string& name, const std::string& jsName);
  //! Names the class after a select's alias: the bare alias while no other class of the table has
  //! that name or script name, else the alias, "_" and the class's number, so that Get and
  //! RemoveFromContext act on this class alone.
  void NameAfterAlias(const std::string& alias);
  //! Generates the class's script class from its names and fields and evaluates it in the
  //! session's context; the generator's errors go to the session's error reporting.
  void EvaluateScriptClass(TSession& session);
  //! Marks the class unused (its result list went).
  void FlagAsUnused() noexcept;
  //! Removes the engine classes of the number's script name and the script name with "s".
  static void RemoveFromContext(TSession& session, int32_t number);
  static void RemoveUnusedFromContext(TSession& session);
  static void RemoveAllFromContext(TSession& session);
  //! The number of temporary classes made by the process.
  static int32_t CreationCount() noexcept;
  //! What every creator runs before it constructs a class: on every 50th creation (the first of
  //! the process too) a collection, the unused classes out of the context, and a collection again.
  static void CollectionCheck(TSession& session);
  //! The living temporary class of that name (the text its generated script class passes to
  //! "__class", exact comparison), also one out of the context; nil when none has it.
  static TTemporaryDataClass* Get(const std::string& name) noexcept;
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
