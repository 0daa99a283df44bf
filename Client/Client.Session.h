// Client.Session.h - module Client.Session: the client session TSession, the one object through
// which a client logs in, out and in again, learns about its server and reaches every server
// operation; beside it the logged user the login holds (TSessionUser) and the native side of the
// scripts' transaction scope (TTransactionScopeJS).
//
// Ownership: the session owns its connection (an ISession, one counted reference), the logged
// user and the cached lists, and, unless it is a clone, the script engine. Everything runs on the
// client's main thread and takes no lock; only IOnServerMessage_OnServerMessage may come from the
// thread on which the connection dispatches server messages, and it only forwards them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "Client.Export.h"
#include "Client.Interfaces.h"
#include "Client.Scripts.h"
#include "Common.Classes.Base.h"
#include "Common.Classes.Containers.h"
#include "Common.Classes.Objects.h"
#include "Common.Interfaces.Attributes.h"
#include "Common.Interfaces.Data.h"
#include "Common.Interfaces.DataClasses.h"
#include "Common.Interfaces.Grantees.h"
#include "Common.Interfaces.Messages.h"
#include "Common.Interfaces.Schema.h"
#include "Common.Interfaces.Sessions.h"
#include "Common.Interfaces.Settings.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Variant.h"
#include "Common.Types.h"

namespace kestrova {

class TApplication;
class TApplicationArguments;
class TApplicationCache;
class TCertificates;
class TConverters;
class TSigners;
struct TApplicationCacheEntry;
class TClassDefinition;
class TDataClass;
class TDataRecords;
class TDocumentFile;
class TPackage;
class TFileViewers;
class TGrantees;
class TGroups;
class TIcons;
class TOCRTemplates;
class TKSClientNotifier;
class TLinkDestinations;
class TNewFileTemplates;
class TLocalizations;
class TRecord;
class TRecords;
class TStream;
class TSystemGenerators;
class TStringList;
class TSession;
class TTransactionScopeJS;
class TUIManager;
class TUser;
class TUsers;

//! Makes the connection of a new session (the command-line runner builds a socket session).
using TSessionCreator = std::function<TRef<ISession>()>;

//! How CheckVersion and CheckServerVersion compare a version with the given one.
enum TDataRecordVersionCheckType : uint8_t {
  vctExact = 0,            //!< equal
  vctSmaller = 1,          //!< lower than the given one
  vctExactAndSmaller = 2,  //!< equal or lower
  vctGreater = 3,          //!< higher than the given one
  vctExactAndGreater = 4,  //!< equal or higher
};

//! What the session needs of a saved search's queries: their stored definition written to and
//! read from a stream, and emptying them. The saved-search records implement it.
class KS_CLIENT_API ISearchQueries {
public:
  //! Writes the stored definition.
  virtual void SaveToStream(TStream& stream) = 0;
  //! Replaces the queries by the definition read from the stream's position.
  virtual void LoadFromStream(TStream& stream) = 0;
  //! Removes every query.
  virtual void Clear() = 0;

protected:
  ~ISearchQueries() = default;
};

//! The logged-in user: the user record (TUser) the login loaded over the session's login grantee
//! class, with the user's row and the identifiers of the groups the user is a member of; made
//! without a record, it answers the few questions the session needs from the row.
class KS_CLIENT_API TSessionUser : public TInterfacedObject {
public:
  //! The administrators group.
  static constexpr const char* kAdministratorsGroupID = "0000000000000000000000000000000A";
  //! The developers group.
  static constexpr const char* kDevelopersGroupID = "0000000000000000000000000000000D";

  //! Takes row `row` of the user set and the member-of set (column "ID"; nil for none).
  TSessionUser(const TRef<IData>& user, int32_t row, const TRef<IData>& memberOf);
  //! The same over the user record loaded from row `row` of the user set; the record answers.
  TSessionUser(const TRef<IData>& user, int32_t row, const TRef<IData>& memberOf, const TRef<TUser>& record);
  ~TSessionUser() override;

  //! The user record; nil when made without one.
  TUser* GetUser() const noexcept { return fRecord.get(); }

  //! The user's identifier (column "ID").
  std::string GetID() const;
  //! The user's name (column "NAME").
  std::string GetName() const;
  //! The user's language (column "LANG"); empty when the row has none.
  std::string GetLanguage() const;
  //! True for a member of the group with that identifier (letter case ignored).
  bool IsMemberOfID(const std::string& groupID) const;
  //! The identifiers of the groups the login named the user a member of.
  const std::vector<std::string>& GroupIDs() const noexcept { return fGroupIDs; }
  //! A member of the administrators group, or the user named root (letter case ignored).
  bool IsAdministrator() const;
  //! The user's row set and its row.
  const TRef<IData>& GetData() const noexcept { return fUser; }
  int32_t GetRow() const noexcept { return fRow; }

private:
  TRef<IData> fUser;
  int32_t fRow;
  std::vector<std::string> fGroupIDs;
  TRef<TUser> fRecord;
};

//! The lists the session caches for the record classes (each built on first use by its getter),
//! in the order logout releases them.
enum class TSessionCache : uint8_t {
  Icons,
  Certs,
  Signers,
  Converters,
  OCRTemplates,
  FileViewers,
  SystemGenerators,
  NewFileTemplates,
  LinkDestinations,
  Localizations,
  ServerSettings,
  SessionSettings,
  DataClasses,
  Users,
  Grantees,
  Groups,
  Storages,
  DataClassStorages,
  // The built-in grantee class before the bootstrap class it is a record of.
  ChickenEggGrantee,
  ChickenEggDataClass,
  Count_
};

//! The one session object of a client.
class KS_CLIENT_API TSession : public TSessionBase, public IOnServerMessage {
public:
  //! The client's version, which CheckVersion compares and the server must support.
  static const std::string& ClientVersion();

  // ---- construction and lifetime

  //! Calls the creator once for the connection and continues as the next constructor; the
  //! creator stays for Clone. A creator that gives no session raises EClientError.
  TSession(TSessionCreator creator, TErrorCallback errorCallback);
  //! A session over the connection: subscribes to its server messages; logged out, not a clone.
  TSession(const TRef<ISession>& session, TErrorCallback errorCallback);
  //! Logs out, unsubscribes from the connection's messages and releases it; a session that is no
  //! clone then clears the cache. Nothing raises out of it.
  ~TSession() override;
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  //! A new session over a fresh connection of the creator, with the same error callback, client,
  //! engine (shared, not owned), developer mode and creator; a clone, not logged in. Raises
  //! EClientError for a session made without a creator.
  std::unique_ptr<TSession> Clone();
  //! True for a session made by Clone.
  bool IsClone() const noexcept { return fIsClone; }

  // ---- login

  //! Logs out, then logs in: true once the server accepted the user and the session is set up,
  //! false when the server refused the login (LoginRefusal says why). Errors of the connection,
  //! of the version check and of the setup raise; a login that fails after the server accepted it
  //! logs out there first.
  bool Login(const std::string& system, const std::string& user, const std::string& password,
             const std::string& clientKind, bool developerMode);
  //! Releases the logged user, the cached lists and the script engine, logs the user out on the
  //! server when one was logged in and forgets the server information and the password.
  void Logout();
  //! Logs out and in again with the stored system, user, password, client kind and developer
  //! mode; the result of that login, which a logout the node could not be told of does not stop.
  bool ReLogin();
  //! The system of the last login.
  const std::string& LoginHost() const noexcept { return fLoggedSystem; }
  //! The password of the login, while logged in; empty otherwise.
  std::string LoginPassword() const;
  //! Why the server refused the last login (its one text for an unknown user and a wrong
  //! password); empty after a login it accepted and before any.
  const std::string& LoginRefusal() const noexcept { return fLoginRefusal; }
  //! True while a user is logged in.
  bool IsLoggedIn() const noexcept { return fLoggedUser != nullptr; }

  // ---- versions and server information

  //! Compares the client's version with the given one.
  bool CheckVersion(int32_t major, int32_t minor, int32_t release, TDataRecordVersionCheckType checkType);
  //! Compares the server's version with the given one; false when the server's is not three numbers.
  bool CheckServerVersion(int32_t major, int32_t minor, int32_t release, TDataRecordVersionCheckType checkType);
  //! True when the server's major and minor version are the client's.
  bool CheckServerSupportSilent();
  //! Raises EClientError (method "CheckServerSupport", -1, esError) when CheckServerSupportSilent is false.
  void CheckServerSupport();
  //! The server information, fetched from the connection on first use and kept until logout.
  TRef<INamedProperties> GetServerInfo();
  //! "serverVersion", empty when absent.
  std::string GetServerInfoVersion();
  //! "serverHost", empty when absent.
  std::string GetServerHost();
  //! "serverHasCommand", false when absent.
  bool GetServerHasCommand();
  //! "systemId", empty when absent.
  std::string GetSystemId();
  //! "systemName"; "Kestrova" when absent or empty. A display text, never part of a path.
  std::string GetSystemName();
  //! "SystemVersion", empty when absent.
  std::string GetSystemVersion();
  //! The server's clock.
  TDateTime GetServerTime();
  //! The system text the connection logged in with.
  std::string GetSystem();

  // ---- the logged user and the connection

  //! The logged user; nil while logged out.
  TSessionUser* GetLoggedUser() const noexcept { return fLoggedUser.get(); }
  //! The class the session's grantee lists and records stand over: "SYS$GRANTEE" of the session's
  //! class list once that is loaded, else (and when the list lacks it) the built-in grantee class.
  //! A class handed in by SetGranteeDataClass stands in for both, and a clone takes it over.
  TRef<IDataClass> GetGranteeDataClass();
  void SetGranteeDataClass(const TRef<IDataClass>& dataClass) { fGranteeDataClass = dataClass; }
  //! The built-in grantee class (made once a login, from "$grantee.def"), which the logged user's
  //! record stands over; the class handed in when there is one.
  TRef<IDataClass> GetLoginGranteeDataClass();
  //! The logged user when an administrator, else nil.
  TSessionUser* GetAdministrationUser() const noexcept;
  //! The session language, set at login.
  const std::string& GetLanguage() const noexcept { return fLanguage; }
  //! The developer mode the last login decided.
  bool IsDeveloperMode() const noexcept { return fIsDeveloperMode; }

  // ---- the host's mode flags and fonts (set through the facade)

  //! Set by the command-line runner; scripts read it as Environment.isCommandMode.
  bool IsCommandMode() const noexcept { return fIsCommandMode; }
  void SetIsCommandMode(bool value) noexcept { fIsCommandMode = value; }
  //! Set by a development host; scripts read it as Environment.isIDE.
  bool IsIDEMode() const noexcept { return fIsIDEMode; }
  void SetIsIDEMode(bool value) noexcept { fIsIDEMode = value; }
  //! The font names the desktop host hands over, held for it and not owned; nil until then.
  TStringList* AvailableFonts() const noexcept { return fAvailableFonts; }
  void SetAvailableFonts(TStringList* fonts) noexcept { fAvailableFonts = fonts; }

  //! The error callback the session was made with.
  const TErrorCallback& ErrorCallback() const noexcept { return fErrorCallback; }
  //! The client kind the connection recorded for its logged grantee; empty without one.
  std::string GetApplicationType();
  //! True when the connection says it runs over TLS.
  bool IsSecureConnection();
  //! The connection.
  const TRef<ISession>& GetOp() const noexcept { return fOp; }
  //! The facade that owns the session (not owned).
  TObject* GetClient() const noexcept { return fClient; }
  void SetClient(TObject* client) noexcept { fClient = client; }

  //! The directories of this session's login (each ending with "/"; empty before the first):
  //! the cache root, the application root and the class root. A session that is no clone also
  //! puts them into the process's environment; a clone keeps them to itself.
  const std::string& CacheRootDir() const noexcept { return fCacheRootDir; }
  const std::string& AppsRootDir() const noexcept { return fAppsRootDir; }
  const std::string& ClassRootDir() const noexcept { return fClassRootDir; }

  // ---- localization logging

  bool EnableLocalizationLogging() const noexcept { return fEnableLocalizationLogging; }
  //! While logged in the flag becomes value and developer mode; while logged out it is stored as it is.
  void SetEnableLocalizationLogging(bool value);

  // ---- errors and server messages

  //! Reports an error or notice (kind 0 information, 1 warning, 2 error) to the error callback;
  //! with a kind other than 0, a depth above 0 and a script context, up to depth script frames
  //! locate it. Never raises; without a callback the report is dropped.
  void Error(int32_t kind, const std::string& text, const Variant& actionHandler = Variant(), int32_t depth = 0);
  //! Hands a report to the error callback when one is set; never raises.
  void Error(TErrorData& record);
  //! Forwards the message to the server-message receiver when one is set.
  void IOnServerMessage_OnServerMessage(const TRef<ISession>& session, const TRef<IServerMessage>& msg) override;
  //! The receiver of server messages (the facade sets it).
  void SetOnServerMessage(TServerMessageEvent handler) { fOnServerMessage = std::move(handler); }
  //! The notifier hosts subscribe to (made with the session, freed with it).
  TKSClientNotifier* GetNotifier() const noexcept { return fNotifier.get(); }

  // ---- the script host (IScriptHost of Client.Scripts, which the library's script side implements)
  //
  // The session owns one engine (unless it is a clone, which shares its creator's) and, while
  // scripts run, one context on it, both bound to the main thread. JSContextCreate evaluates the
  // prelude and returns once its asynchronous steps have settled; every call first destroys the
  // context before, so it rebuilds the script world after the data classes changed. The typed
  // evaluation JSEval, the factories of script-bound objects and the engine and context themselves
  // are the script side's, over the session (ScriptAPI/: Client.Session.Context,
  // Client.Session.ScriptHost).

  //! The session's script host (made with the session).
  IScriptHost& ScriptHost() const noexcept { return *fScriptHost; }
  //! Destroys any engine, makes "node_modules" below the application root (and "@types/kestrova"
  //! below the cache root in developer mode), all private to the user, and creates the engine.
  void JSEngineCreate() { fScriptHost->EngineCreate(); }
  //! JSContextDestroy, then a clone forgets the engine and any other session frees it.
  void JSEngineDestroy() { fScriptHost->EngineDestroy(); }
  //! Registers the script classes with the engine (before any context); in developer mode writes
  //! the type-declaration file anew. EAssertionFailed once a context exists.
  void JSExportClasses() { fScriptHost->ExportClasses(); }
  //! Destroys the context there was, creates one and evaluates the prelude in its fourteen steps.
  void JSContextCreate(bool debug) { fScriptHost->ContextCreate(debug); }
  //! The cleanup script, then (not for a clone) the release of the context's classes and of the
  //! context itself; the session forgets the context.
  void JSContextDestroy() { fScriptHost->ContextDestroy(); }
  //! True while a context exists.
  bool JSContextCreated() const noexcept { return _js_context != nullptr; }
  //! Pumps the runtime once: up to 1000 ms when wait is set or a priority block runs, else 10 ms.
  void JSContextProcessMessages(bool wait) { fScriptHost->ProcessMessages(wait); }
  //! Removes the engine's classes of that script name, which scripts of the context registered.
  void JSRemoveClass(const std::string& name) { fScriptHost->RemoveClass(name); }
  //! The context's count of tracked script-bound objects (0 without a context).
  int32_t JSObjectCount() { return fScriptHost->ObjectCount(); }
  void JSDebuggerStart(int32_t timeout) { fScriptHost->DebuggerStart(timeout); }
  void JSDebuggerStop() { fScriptHost->DebuggerStop(); }
  bool JSDebuggerWaitForDebuggerClient() { return fScriptHost->DebuggerWaitForClient(); }
  void JSDebuggerWaitForDebuggerClientStop() { fScriptHost->DebuggerWaitForClientStop(); }
  bool JSDebuggerWaitingForDebuggerClient() { return fScriptHost->DebuggerWaitingForClient(); }
  //! Evaluates the generator module of the session's generators as "$generators.js" in the
  //! context (nothing without one); a generator name that is no identifier is reported and left
  //! out, a failure is reported.
  void EvalGenerators() { fScriptHost->EvalGenerators(); }
  //! Checks the desktop client's optional scanner module "node-twain" below the application root.
  void JSCheck() { fScriptHost->Check(); }
  //! The longest time JSContextCreate waits for each asynchronous prelude step (ms).
  int32_t PreludeStepTimeout() const noexcept { return fPreludeStepTimeout; }
  void SetPreludeStepTimeout(int32_t ms) noexcept { fPreludeStepTimeout = ms; }

  // ---- applications (defined with the applications, ScriptAPI/Client.Application.cpp, but for
  // the cache's emptying and the application class)
  //
  // The session owns one application cache; it is emptied at every login and logout and when the
  // context goes, so that no entry of an earlier login, node or user is ever answered.

  //! Empties the application cache (its instances made weak); never raises.
  void ClearApplicationCache() noexcept;
  //! The cache.
  TApplicationCache& GetApplicationCache();
  //! The cache's entry of the application name (made on first use).
  TApplicationCacheEntry& ApplicationCache(const std::string& name);
  //! The running instances of the application name.
  std::vector<TRef<TApplication>> ApplicationInstances(const std::string& name);
  //! Every running instance, oldest first.
  std::vector<TRef<TApplication>> ApplicationInstances();
  //! The data class of the applications ("SYS$APP" of GetDataClasses), nil without one
  //! (Client.Session.Lists.cpp).
  TRef<IDataClass> GetApplicationDataClass();
  //! The arguments the context was made with (the process's switches), nil without a context.
  TRef<TApplicationArguments> ApplicationArguments() const noexcept;
  void SetApplicationArguments(const TRef<TApplicationArguments>& args);
  //! The longest time NewAppInstance waits for its instance (ms).
  int32_t AppInstanceTimeout() const noexcept { return fAppInstanceTimeout; }
  void SetAppInstanceTimeout(int32_t ms) noexcept { fAppInstanceTimeout = ms; }

  // ---- the user-interface model (defined with it, UI/Client.Session.UI.cpp)
  //
  // The session holds its UI manager through ISessionUI: logout asks it to let the desktop host
  // go after the grantees were made weak and before the application cache and the engine go, then
  // releases it first of its objects.

  //! The session's UI manager, made on the first call and kept until logout; never nil.
  TUIManager* GetUIManager();

  // ---- cached lists and settings objects (Client.Session.Lists.cpp)
  //
  // Each list is made by its getter on first use and opened at once, then kept, also when empty,
  // until logout releases it. A list whose first open fails is not kept: the error reaches the
  // caller and the next call tries again. The getters of optional system classes answer nil,
  // making nothing, while the session's data classes hold no such class.

  //! The data classes of the logged user: the kept list, read once and its metadata brought up to
  //! date; a failed read keeps none, so the next call reads again.
  TRef<IDataClasses> GetDataClasses();
  //! The bootstrap class that describes data classes (the class of classes from "$class.def");
  //! made on first use, not opened.
  TRef<TDataClass> GetChickenEggDataClass();
  //! Every grantee, every group and every user, each list made strong for the scripts.
  TRef<TGrantees> GetGrantees();
  TRef<TGroups> GetGroups();
  TRef<TUsers> GetUsers();
  //! The icons sorted by "NAME", their cache folder kept from cache cleaning; nil while there is
  //! no class "SYS$ICON".
  TRef<TIcons> GetIcons();
  //! The certificates of the logged user and of the groups the login named her a member of, their
  //! cache folder kept from cache cleaning; nil while there is no class "SYS$CERT".
  TRef<TCertificates> GetCertificates();
  //! The signer applications (parent TSigners::kParentID), their folder kept from cache cleaning;
  //! nil while there is no application class "SYS$APP" (defined with the applications,
  //! ScriptAPI/Client.Session.Applications.cpp, as the two members after it).
  TRef<TSigners> GetSigners();
  //! The converter applications (parent TConverters::kParentID) whatever the user's rights on
  //! them (security checks off), read-only, their folder kept from cache cleaning; nil while there
  //! is no application class.
  TRef<TConverters> GetConverters();
  //! Every OCR template (TOCRTemplates of "SYS$OCR"), its cache folder kept from cache cleaning;
  //! nil while there is no class "SYS$OCR".
  TRef<TOCRTemplates> GetOCRTemplates();
  //! The localization records of the session's language (the first language of the "langs"
  //! switch that has any, while the user has none), sorted by text object; nil while the session
  //! has no language.
  TRef<TLocalizations> GetLocalizations();
  //! Puts a user or group record that the cached user or group list lacks by name into that list
  //! as saved, on the client only: nothing reaches the node, and a list not read yet is not read
  //! for it. Record security grants to grantees the session may not have read yet.
  void RememberGrantee(const TRef<IGrantee>& grantee);
  //! The server's sequence generators (TSystemGenerators), read once.
  TRef<TSystemGenerators> GetSystemGenerators();
  //! Every storage: the management list (TDataClassStorages without attachment mode), opened.
  TRef<IStorages> GetStorages();
  //! Every attachment of a storage to a class: the attachment list, opened. A slot holding another
  //! storage list (a test's) answers that list.
  TRef<IStorages> GetDataClassStorages();
  //! After an attach, detach or update of one of the class's attachments: the attachment list is
  //! dropped (read again on next use) and the class's working and archive lists with it, those of
  //! the class object given and of the session's class list's object of that class.
  void ForgetClassStorages(const TRef<IDataClass>& dataClass);
  //! Name/value pairs that last as long as the login.
  TRef<ISettingsStorage> GetSessionSettings();
  //! The process's local settings.
  TRef<ISettingsStorage> GetLocalSettings();
  //! The node's settings (TServerSettings), made on first use.
  TRef<ISettingsStorage> GetServerSettings();

  //! The viewers, security checks off, their cache folder kept from cache cleaning; nil while
  //! there is no class "SYS$VIEWER".
  TRef<TFileViewers> GetFileViewers();
  //! The new-file templates sorted by "TYP", their cache folder kept from cache cleaning; nil
  //! while there is no class "SYS$NEWFILE".
  TRef<TNewFileTemplates> GetNewFileTemplates();
  //! Every link destination, sorted by "NAME"; nil while there is no class "SYS$LINKDEST".
  TRef<TLinkDestinations> GetLinkDestinations();

  // ---- factories (Client.Session.Lists.cpp)

  //! A new package of the session (mode not set, no entries; defined with the applications).
  TRef<TPackage> NewPackage();
  //! A new document file of the session that belongs to no record and no list.
  TRef<TDocumentFile> NewFile();

  // ---- typed record factories (Client.Session.Lists.cpp)

  //! A new record of class T (a data record) of the data class, with the transaction handed in
  //! and its default values; EAssertionFailed "Cannot create TDataRecord with no Data Class
  //! specitied!" for a nil class.
  template <class T>
    requires std::is_base_of_v<TRecord, T> && (!std::is_base_of_v<TRecords, T>)
  TSmartPointer<T> New(const TRef<IDataClass>& dataClass, const TRef<ITransaction>& transaction) {
    CheckRecordClass(dataClass, "Cannot create TDataRecord with no Data Class specitied!");
    TSmartPointer<T> record(MakeRef<T>(this, dataClass, nullptr).get());
    record->SetTransaction(transaction);
    record->InitDefaultValues();
    return record;
  }
  //! New of the data class of that name in GetDataClasses (an unknown name is a nil class).
  template <class T>
    requires std::is_base_of_v<TRecord, T> && (!std::is_base_of_v<TRecords, T>)
  TSmartPointer<T> New(const std::string& dataClassName, const TRef<ITransaction>& transaction) {
    return New<T>(DataClassByName(dataClassName), transaction);
  }
  //! A new list of class T over the data class (its virtual constructor's flag passed on), with the
  //! transaction handed in; EClientError ("CreateRecords", -1, esError) "Cannot create
  //! TDataRecords with unknown Data Class!" for a nil class.
  template <class T>
    requires std::is_base_of_v<TRecords, T>
  TSmartPointer<T> New(const TRef<IDataClass>& dataClass, bool flag, const TRef<ITransaction>& transaction) {
    CheckListClass(dataClass);
    TSmartPointer<T> list(MakeRef<T>(this, dataClass, flag).get());
    list->SetTransaction(transaction);
    return list;
  }
  //! The record of that identifier read from the node (the class's storages, the archives too
  //! when asked) as a new T loaded from its row; the empty pointer when the node holds none.
  //! EAssertionFailed "Cannot call GetDataRecord with no Data Class specitied!" for a nil class.
  template <class T>
  TSmartPointer<T> Get(const TRef<IDataClass>& dataClass, bool includeArchive, const std::string& id,
                       const TRef<ITransaction>& transaction) {
    CheckRecordClass(dataClass, "Cannot call GetDataRecord with no Data Class specitied!");
    const TRef<IData> data = fOp->RecordRead(transaction, dataClass, includeArchive, id);
    if (!data || data->GetRecordsCount() == 0) return {};
    TSmartPointer<T> record = New<T>(dataClass, transaction);
    record->Load(data, 0);
    return record;
  }
  //! The record of that identifier read from the storage, as a new T of the data class its row
  //! names (column "CLS"); the empty pointer when the storage holds none.
  template <class T>
  TSmartPointer<T> Get(const TRef<IStorage>& storage, const std::string& id, const TRef<ITransaction>& transaction) {
    const TRef<IData> data = fOp->RecordRead(transaction, storage, id);
    if (!data || data->GetRecordsCount() == 0) return {};
    TSmartPointer<T> record = New<T>(RowDataClassName(data), transaction);
    record->Load(data, 0);
    return record;
  }
  //! A new list of class TList over the first record's data class holding the records in order
  //! (appended as they are, owned by the list); the empty pointer for no records.
  template <class TList, class TItem>
  TSmartPointer<TList> FromArray(const std::vector<TRef<TItem>>& records) {
    if (records.empty()) return {};
    TSmartPointer<TList> list(MakeRef<TList>(this, records.front()->GetDataClass(), false).get());
    for (const TRef<TItem>& record : records) list->Append(TRef<TRecord>(record.get()), false, false, true);
    return list;
  }

  // ---- ad-hoc SQL (the result lists are the script side's, IScriptHost::AdHocResult)

  //! After the logged user's right "sql" (EAccessDenied, nothing sent, without it) the statement's
  //! result set as a read-only, opened list of a temporary data class with its own script class;
  //! the empty pointer when the server answers no result set. Needs a script context.
  TSmartPointer<TDataRecords> ExecuteSQL(const std::vector<TRef<IStorage>>& storages, const std::string& sql,
                                         const TRef<IParameters>& parameters, const TRef<ITransaction>& transaction);
  //! The same for a stored procedure.
  TSmartPointer<TDataRecords> ExecuteSQLProcedure(const std::vector<TRef<IStorage>>& storages,
                                                  const std::string& procedure, const TRef<IParameters>& parameters,
                                                  const TRef<ITransaction>& transaction);

  // ---- the scripts' transaction scope

  //! The transaction of the open transaction scope, nil when none is open; script calls that take
  //! the current transaction use it.
  const TRef<ITransaction>& GetScopeTransaction() const noexcept { return fScopeTransaction; }

  // ---- server operations: records and documents (a nil transaction is passed on as nil)

  std::vector<TRef<IData>> RecordsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       const TRef<IStorage>& storage, bool includeArchive,
                                       const TRef<ICondition>& condition, const TRef<ISorting>& sorting,
                                       int32_t maxRecordCount, bool checkSecurity);
  void RecordAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                 const TRef<IParameters>& attributes, const TRef<ILogAttributes>& changeLog);
  void RecordEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                  const TRef<IParameters>& attributes, bool unlock, const TRef<ILogAttributes>& changeLog);
  void RecordDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                    bool unlock, const TRef<ILogAttributes>& changeLog);
  void RecordReplace(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                     const std::string& newID, bool takeOverDetails);
  void RecordMarkAsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                        TDateTime accessDate);
  void RecordFinalize(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id);
  void DocumentAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                   const TRef<IParameters>& attributes, const TRef<IFileTransfer>& fileTransfer, bool checkIn,
                   const TRef<ILogAttributes>& changeLog);
  void DocumentEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                    const std::string& versionID, const TRef<IParameters>& attributes,
                    const TRef<IFileTransfer>& fileTransfer, bool checkIn, bool unlock,
                    const TRef<ILogAttributes>& changeLog);
  void DocumentDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                      bool unlock, const TRef<ILogAttributes>& changeLog);
  void DocumentCheckIn(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                       const std::string& workingVersionID, int32_t major, int32_t minor, const std::string& comment);
  TRef<IData> DocumentCheckOut(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                               const std::string& id, const std::string& versionID, const std::string& workingVersionID,
                               const std::string& displayLabel);
  void DocumentUndoCheckOut(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const std::string& id, const std::string& workingVersionID);
  void DocumentFinalize(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                        const TStringList& versionIDs);
  void DocumentPack(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                    const TStringList& versionIDs);
  std::vector<TRef<IData>> DocumentVersionsRead(const TRef<ITransaction>& transaction,
                                                const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                const std::string& id);
  TRef<IData> FilesRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                        const TRef<IStorage>& storage, const std::string& versionID);
  TRef<IData> FileVersionsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                               const TRef<IStorage>& storage, const std::string& fileID);
  void FileRetrieve(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                    const TRef<IStorage>& storage, const std::string& archiveID, std::string& filePath,
                    bool retrieveFileExt, std::string& fileExt, bool retrieveFileFlags, TDocumentFileFlags& fileFlags);
  //! The same, with the hash of the bytes where the connection computes it while they arrive.
  std::optional<std::string> FileRetrieveHashed(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                                const TRef<IStorage>& storage, const std::string& archiveID,
                                                std::string& filePath, bool retrieveFileExt, std::string& fileExt,
                                                bool retrieveFileFlags, TDocumentFileFlags& fileFlags);
  TRef<IData> RemarksRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                          const TRef<IStorage>& storage, const std::string& recordID);
  void RemarkAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& recordID,
                 TDateTime date, const std::string& text);
  void RemarkDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                    const std::string& recordID, TDateTime date);

  // ---- locks

  bool RecordsLock(const TRef<IRecordLockInfos>& lockInfos);
  bool RecordsUnlock(bool force, const TRef<IRecordLockInfos>& lockInfos);

  // ---- data classes

  //! The definition goes written by its SaveToStream, layout and script as UTF-8 text streams; a
  //! nil transaction is replaced by a newly acquired one.
  void DataClassAdd(const TRef<ITransaction>& transaction, const std::string& classID,
                    const TRef<IParameters>& attributes, TClassDefinition* definition, const std::string& layout,
                    const std::string& script, const TRef<IFileTransfer>& fileTransfer,
                    const TRef<ILogAttributes>& changeLog);
  //! As DataClassAdd.
  void DataClassEdit(const TRef<ITransaction>& transaction, const std::string& classID, const std::string& versionID,
                     const TRef<IParameters>& attributes, TClassDefinition* definition, const std::string& layout,
                     const std::string& script, const TRef<IFileTransfer>& fileTransfer, bool unlock,
                     const TRef<ILogAttributes>& changeLog);
  //! A nil transaction is replaced by a newly acquired one.
  void DataClassDelete(const TRef<ITransaction>& transaction, const std::string& classID, const std::string& className,
                       const TRef<ILogAttributes>& changeLog);
  //! A nil transaction is replaced by a newly acquired one.
  TRef<IClassMetadatas> DataClassGetMetadata(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                             TDateTime modifiedAfter);
  //! The definition goes as its text form; a nil transaction is replaced by a newly acquired one.
  void DataClassSetMetadata(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            TClassDefinition* definition, const std::string& layout, const std::string& script);
  //! The script goes as a UTF-8 text stream; the transaction is passed as it is, nil included.
  void DataClassSaveScript(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                           const std::string& script);
  //! Always runs in a newly acquired transaction.
  TRef<IData> DataClassDependencysRead(const TRef<IDataClass>& dataClass, TDataClassTypes::DependencyRelation relation);
  //! Always runs in a newly acquired transaction.
  void DataClassDependencyEdit(const std::string& label, const std::string& jsName, const TRef<IDataClass>& dataClass,
                               const std::string& fieldName, const TRef<IDataClass>& refDataClass,
                               const std::string& refFieldName, TDataClassTypes::DependencyType type,
                               TDataClassTypes::DependencyRelation relation, int32_t position);

  // ---- storages and schemas

  //! All storages (the connection is asked with an empty class name).
  TRef<IData> StoragesRead();
  //! The storages of a data class (asked by the class's name).
  TRef<IData> StoragesRead(const TRef<IDataClass>& dataClass);
  //! Every storage, attached or not: the connection is asked without a class name.
  TRef<IData> StoragesReadAll();
  void StorageAdd(const TStorageRow& storage);
  void StorageEdit(const TStorageRow& storage);
  void StorageDelete(const std::string& id);
  bool StorageTestDataStorageConnection(const std::string& storageID);
  bool StorageTestFileStorageConnection(const std::string& storageID);
  bool StorageBackupDataStorage(const std::string& storageID, const std::string& path);
  bool StorageBackupFileStorage(const std::string& storageID, const std::string& path);
  TRef<ISchemaVerifies> DataClassStorageAttach(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                               bool createSchema, bool active, std::vector<std::string>* messages);
  bool DataClassStorageDetach(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage, bool deleteSchema,
                              std::vector<std::string>* messages);
  TRef<ISchemaVerifies> DataClassStorageCreate(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                               TSchemaKinds kinds, std::vector<std::string>* messages);
  std::string DataClassStorageCreateDDL(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                        TSchemaKinds kinds);
  std::string DataClassStorageAlterDDL(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                       TSchemaKinds kinds);
  void DataClassStorageUpdate(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage, bool active);
  TRef<ISchemaVerifies> DataClassSchemaAlter(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                             const std::vector<std::string>& fields,
                                             const std::vector<std::string>& indices,
                                             std::vector<std::string>* messages);
  TRef<ISchemaVerifies> DataClassSchemaDrop(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                            const std::vector<std::string>& fields,
                                            const std::vector<std::string>& indices,
                                            std::vector<std::string>* messages);
  TRef<ISchemaVerifies> DataClassSchemaRebuild(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                               const std::vector<std::string>& fields,
                                               const std::vector<std::string>& indices,
                                               std::vector<std::string>* messages);
  TRef<ISchemaVerifies> DataClassStorageVerify(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage);
  void DataClassDocumentSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage);
  void DataClassAccessSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage);

  // ---- saved searches and sequence generators

  TRef<IData> SearchesRead(const std::string& granteeID);
  //! The queries go written by their SaveToStream.
  void SearchAdd(const std::string& searchID, const TRef<IParameters>& attributes, ISearchQueries& queries);
  //! The queries go written by their SaveToStream.
  void SearchEdit(const std::string& searchID, const TRef<IParameters>& attributes, ISearchQueries& queries);
  void SearchDelete(const std::string& searchID);
  //! An empty definition clears the queries; otherwise they are loaded from it.
  void SearchGetDefinition(const std::string& searchID, ISearchQueries& queries);
  //! The written queries, or nothing for nil.
  void SearchSetDefinition(const std::string& searchID, ISearchQueries* queries);
  TRef<IData> GeneratorsRead();
  void GeneratorAdd(const std::string& id, const std::string& name, const std::string& code, int32_t start,
                    int32_t increment);
  void GeneratorEdit(const std::string& id, const std::string& name, const std::string& code, int32_t start,
                     int32_t increment, bool forceUpdate);
  void GeneratorDelete(const std::string& id, const std::string& name);
  Variant GeneratorNextValue(const std::string& name);

  // ---- grantees, rights and settings

  TRef<IData> GranteesRead();
  TRef<IData> GranteesRead(uint16_t granteeType);
  void GranteeAdd(const std::string& id, const std::string& name, const std::string& label,
                  const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                  const std::string& description, const std::string& occupation, const std::string& title,
                  const std::string& email, int32_t lockingPeriod);
  void GranteeEdit(const std::string& id, const std::string& name, const std::string& label,
                   const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                   const std::string& description, const std::string& occupation, const std::string& title,
                   const std::string& email, int32_t lockingPeriod);
  void GranteeDelete(const std::string& id);
  //! The members of the grantee (asked by its identifier and distinguished name).
  TRef<IData> GranteeMembersRead(const TRef<IGrantee>& grantee);
  //! The groups the grantee is a member of (asked by its identifier and distinguished name).
  TRef<IData> GranteeMemberOfRead(const TRef<IGrantee>& grantee);
  void GranteeRelationAdd(const std::string& granteeID, const std::string& parentID);
  void GranteeRelationDelete(const std::string& granteeID, const std::string& parentID);
  std::vector<TRef<IData>> GranteeLogin(const std::string& system, const std::string& user, const std::string& password,
                                        const std::string& computer, const std::string& computerUID,
                                        const std::string& clientKind);
  //! Both passwords go scrambled; once the node accepted the logged user's own, ReLogin gives it.
  void GranteeChangePassword(const std::string& id, const std::string& password, const std::string& oldPassword);
  //! Administrators only (EClientError "ResetPassword", esWarning otherwise, nothing sent); the
  //! password goes scrambled. The server checks again. As GranteeChangePassword for one's own.
  void GranteeResetPassword(const std::string& id, const std::string& password);
  void GranteeChangeLanguage(const std::string& id, const std::string& language);
  std::string RightsOnObjectRead(const TRef<IDataClass>& dataClass, const std::string& objectID);
  void RightsOnObjectGrant(const TRef<IDataClass>& dataClass, const std::string& objectID, const std::string& granteeID,
                           const std::string& acl);
  void RightsOnObjectRevoke(const TRef<IDataClass>& dataClass, const std::string& objectID,
                            const std::string& granteeID, const std::string& acl);
  TRef<IData> SettingsRead();
  void SettingsUpdate(const std::string& name, const std::string& value);
  void SettingsDelete(const std::string& name);

  // ---- server, sessions and applications

  TRef<ITransactions> Transactions();
  TRef<ITransaction> AcquireTransaction();
  //! Administrators only: nil, with nothing sent, for anyone else.
  TRef<IRecordLockInfos> GetLockedRecords();
  //! Administrators only: nil, with nothing sent, for anyone else.
  TRef<ILoggedUsers> GetLoggedUsers();
  void PostServerMessage(int64_t sessionID, const std::string& user, const std::string& computer,
                         const TRef<IServerMessage>& message, bool propagate);
  void EndSession(int64_t sessionID);
  std::string CheckForOpenedSessions();
  void AppRun(const std::string& appID, const std::string& appName, const std::string& args, const std::string& langs,
              bool wait, std::string* result, std::string* meta);
  void ResetAppRunners();
  void ServerRestart();
  void SchedulerRecheck();
  TRef<ISessionDiagnostics> GetDiagnostics();
  void SetDiagnostics(const TRef<ISessionDiagnostics>& diagnostics);

protected:
  //! The cached list in a slot, nil before its getter made it.
  const TRef<TInterfacedObject>& Cached(TSessionCache slot) const noexcept { return fCache[static_cast<size_t>(slot)]; }
  //! Puts a list into its slot (the list getters do, on first use).
  void SetCached(TSessionCache slot, TRef<TInterfacedObject> list) {
    fCache[static_cast<size_t>(slot)] = std::move(list);
  }
  //! The data class of the applications, nil before its getter found it.
  const TRef<IDataClass>& AppDataClass() const noexcept { return fAppDataClass; }
  void SetAppDataClass(const TRef<IDataClass>& dataClass) { fAppDataClass = dataClass; }

private:
  friend class TTransactionScopeJS;
  // Classes and dependencies look related classes and storages up in the cached lists.
  friend class TDataClass;
  friend class TDataClassDependency;

  //! The connection as a client session over a network, nil when it is none.
  TRef<IClientSession> ClientConnection();
  //! The connection's reason for a refused login, else a text saying the server refused it.
  std::string RefusalOfLogin();

  //! The list in the slot, else the one make creates (and opens): kept only once make returned.
  //! A slot that holds an object of another kind raises EClientError naming the getter.
  template <class T, class Make>
  TRef<T> CachedList(TSessionCache slot, const char* getter, Make&& make) {
    if (const TRef<TInterfacedObject>& kept = Cached(slot)) return TRef<T>(KeptAs<T>(kept.get(), getter));
    TRef<T> list = make();
    SetCached(slot, TRef<TInterfacedObject>(list.get()));
    return list;
  }
  //! The kept object as T; EClientError naming the getter when it is of another kind.
  template <class T>
  T* KeptAs(TInterfacedObject* kept, const char* getter) const {
    T* typed = dynamic_cast<T*>(kept);
    if (!typed) SlotHoldsAnotherKind(getter);
    return typed;
  }
  [[noreturn]] void SlotHoldsAnotherKind(const char* getter) const;
  //! Keeps a list's cache folder from cache cleaning (the lists whose files must outlive a clean).
  static void KeepFromCacheCleaning(TRecords& list);
  //! The storage list in the slot, else a new one of that mode, opened and then kept.
  TRef<IStorages> StorageList(TSessionCache slot, const char* getter, bool attachments);
  //! The class of that name in GetDataClasses, nil when there is none.
  TRef<IDataClass> DataClassByName(const std::string& name);
  //! The text of column "CLS" of row 0.
  static std::string RowDataClassName(const TRef<IData>& data);
  //! EAssertionFailed with the message for a nil class.
  static void CheckRecordClass(const TRef<IDataClass>& dataClass, const char* message);
  //! EClientError "CreateRecords" for a nil class.
  void CheckListClass(const TRef<IDataClass>& dataClass) const;
  //! Makes the logged user, then the user, group and grantee lists (records, then list) weak for
  //! the scripts, as logout does before the engine goes.
  void MakeCachedGranteesWeak() noexcept;

  //! Logout; when the server accepted a login that then failed, the grantee is logged out there
  //! even though the session holds no user yet.
  void LogoutAfterFailedLogin() noexcept;
  //! The logged user of the login's user set (row 0) and member-of set: a TUser loaded from them
  //! and made strong for the scripts when the session has a grantee class, else their rows.
  TRef<TSessionUser> MakeLoggedUser(const TRef<IData>& user, const TRef<IData>& memberOf);
  //! Lets the logged user go (logout made its record weak before).
  void ReleaseLoggedUser() noexcept;
  //! Steps of the login once the server accepted the user.
  void SetUpLogin(const std::vector<TRef<IData>>& sets, const std::string& clientKind, bool developerMode);
  //! Chooses, confines and creates the login's directories.
  void SetUpDirectories(const std::string& userID, const std::string& clientKind);
  //! EAccessDenied unless the logged user has the right "sql".
  void CheckSqlRight();
  //! Releases the logged user and every cached list in their order.
  void ReleaseLists() noexcept;
  //! The transaction argument, or a newly acquired transaction when it is nil.
  TRef<ITransaction> TransactionOrNew(const TRef<ITransaction>& transaction);
  //! True when a user is logged in and is an administrator.
  bool IsAdministrator() const noexcept;
  //! After a password of that grantee was accepted: the logged user's own is kept for ReLogin.
  void KeepOwnPassword(const std::string& id, const std::string& password);
  //! A scope ended: forgets the scope transaction when it is that one and it is finished.
  void ScopeEnded(const TRef<ITransaction>& transaction) noexcept;

  TRef<ISession> fOp;
  TSessionCreator fSessionCreator;
  TErrorCallback fErrorCallback;
  //! Made with the session by the library's script side; it lives as long as the session.
  std::unique_ptr<IScriptHost> fScriptHost;
  int32_t fPreludeStepTimeout = 30000;
  int32_t fAppInstanceTimeout = 60000;
  //! Made and freed by Client.Application, which the session's own files need not include.
  std::unique_ptr<TApplicationCache, void (*)(TApplicationCache*)> fApplicationCache{nullptr, nullptr};
  TRef<Tv8Object> fApplicationArguments;  //!< a TApplicationArguments
  TRef<ITransaction> fScopeTransaction;
  TRef<ISessionUI> fUIManager;  //!< a TUIManager, made by GetUIManager
  bool fIsClone = false;
  std::array<TRef<TInterfacedObject>, static_cast<size_t>(TSessionCache::Count_)> fCache;
  TRef<IDataClass> fAppDataClass;
  TRef<IDataClass> fGranteeDataClass;
  TRef<TSessionUser> fLoggedUser;
  std::string fLoggedUserName;
  std::string fLoggedUserPassword;  //!< for ReLogin; never logged
  std::string fLoginRefusal;
  std::string fLoggedSystem;
  TObject* fClient = nullptr;
  TRef<INamedProperties> fServerInfo;
  TServerMessageEvent fOnServerMessage;
  std::unique_ptr<TKSClientNotifier> fNotifier;
  std::string fLanguage;
  bool fIsDeveloperMode = false;
  bool fEnableLocalizationLogging = false;
  std::string fCacheRootDir;
  std::string fAppsRootDir;
  std::string fClassRootDir;
  //! The scopes alive on this session, told when the session goes.
  std::vector<TTransactionScopeJS*> fScopes;
  // The host's mode flags and fonts.
  bool fIsCommandMode = false;
  bool fIsIDEMode = false;
  TStringList* fAvailableFonts = nullptr;
};

//! The native side of the script class TransactionScope: on creation it takes the session's
//! scope transaction (acquiring one when none is open) and starts it; Commit and Rollback end
//! it. A scope that goes while its transaction is still open rolls it back. When the last start
//! of the shared transaction is matched, the session forgets it as its scope transaction.
class KS_CLIENT_API TTransactionScopeJS : public Tv8Object {
public:
  //! A scope on the session (bound to its current script context, when it has one).
  explicit TTransactionScopeJS(TSession* session);
  //! Rolls back a transaction still open; reports a failure through the session, never raises.
  ~TTransactionScopeJS() override;

  //! Commits the transaction and lets go of it; nothing when it was already ended.
  void Commit();
  //! Rolls the transaction back and lets go of it; nothing when it was already ended.
  void Rollback();

  //! The transaction while the scope is open, nil once ended.
  TRef<ITransaction> fTransaction;

private:
  friend class TSession;
  void End(bool commit);

  TSession* fSession;  //!< not owned; cleared when the session goes first
};

}  // namespace kestrova
