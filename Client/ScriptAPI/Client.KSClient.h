// Client.KSClient.h - module Client.KSClient: TKSClient, the one object through which a host
// program uses the client side: it owns one client session and forwards to it, and adds the
// delivery of server messages to the session's notifier on the main thread, the name-based record
// factories, the clearing of the logged user's document cache and the seeding of the system
// script modules below the applications root.
//
// Every operation belongs to the thread that made the facade (the main thread). Only the
// session's server-message event may come from the connection's thread; it only queues.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Client.Export.h"
#include "Client.Session.Context.h"
#include "Client.Session.h"
#include "Common.Classes.Base.h"
#include "Common.Exception.h"

namespace kestrova {

class ICommand;
class TApplicationArguments;
class TDataRecord;
class TDataRecords;
class TDocumentFile;
class TKSClientNotifier;
class TPackage;
class TSearch;
class IUIAttribute;
class IUIAttributeValues;
class IUIAttributes;
class TUIAttributeValues;
class TUIAttributes;
class TUIManager;

//! The client facade.
class KS_CLIENT_API TKSClient : public TObject {
public:
  //! The error class name of the facade's own errors.
  static constexpr const char* kClassName = "TKSClient";

  //! Makes the session from the creator (called once) and the error callback, and binds the
  //! session's client field and server-message event to this facade.
  TKSClient(TSessionCreator creator, TErrorCallback errorCallback);
  //! Takes a session made by the host (a test's own session class) with the error callback it
  //! was made with, and binds it the same way.
  TKSClient(std::unique_ptr<TSession> session, TErrorCallback errorCallback);
  //! Joins a module copy still running, then frees the session (which logs out). Deliveries still
  //! queued for this facade find it gone and do nothing.
  ~TKSClient() override;
  TKSClient(const TKSClient&) = delete;
  TKSClient& operator=(const TKSClient&) = delete;

  //! The session the facade owns.
  TSession& Session() const noexcept { return *fSession; }

  // ---- login and session state

  bool Login(const std::string& system, const std::string& user, const std::string& password,
             const std::string& applicationType, bool developerMode) {
    return fSession->Login(system, user, password, applicationType, developerMode);
  }
  //! Why the server refused the last login; empty after an accepted one.
  const std::string& LoginRefusal() const noexcept { return fSession->LoginRefusal(); }
  void Logout() { fSession->Logout(); }
  bool ReLogin() { return fSession->ReLogin(); }
  const std::string& LoginHost() const noexcept { return fSession->LoginHost(); }
  bool CheckVersion(int32_t major, int32_t minor, int32_t build, TDataRecordVersionCheckType checkType) {
    return fSession->CheckVersion(major, minor, build, checkType);
  }
  bool CheckServerVersion(int32_t major, int32_t minor, int32_t build, TDataRecordVersionCheckType checkType) {
    return fSession->CheckServerVersion(major, minor, build, checkType);
  }
  //! The facade's client version, "1.3.18".
  static std::string GetVersion();
  //! Reports through the error callback (kind 0 notice, 1 warning, 2 error).
  void Error(int32_t kind, const std::string& text, const Variant& handler = Variant(), int32_t callStackDepth = 0) {
    fSession->Error(kind, text, handler, callStackDepth);
  }
  std::string CheckForOpenedSessions() { return fSession->CheckForOpenedSessions(); }

  // ---- script host

  //! The session's engine (an existing context and engine go first), then its script classes.
  void JSEngineCreate();
  void JSEngineDestroy() { fSession->JSEngineDestroy(); }
  void JSContextCreate(bool debug) { fSession->JSContextCreate(debug); }
  void JSContextDestroy() { fSession->JSContextDestroy(); }
  void JSContextProcessMessages(bool highPriority) { fSession->JSContextProcessMessages(highPriority); }
  void JSDebuggerStart(int32_t waitTimeout) { fSession->JSDebuggerStart(waitTimeout); }
  void JSDebuggerStop() { fSession->JSDebuggerStop(); }
  bool JSDebuggerWaitForDebuggerClient() { return fSession->JSDebuggerWaitForDebuggerClient(); }
  void JSDebuggerWaitForDebuggerClientStop() { fSession->JSDebuggerWaitForDebuggerClientStop(); }
  bool JSDebuggerWaitingForDebuggerClient() { return fSession->JSDebuggerWaitingForDebuggerClient(); }
  void JSCheck() { fSession->JSCheck(); }
  int32_t JSObjectCount() { return fSession->JSObjectCount(); }
  template <class T>
  T JSEval(const std::string& fileName, const std::string& source, TSuccessCallback<T> success = {},
           TErrorCallback error = {}) {
    return ::kestrova::JSEval<T>(*fSession, fileName, source, std::move(success), std::move(error));
  }
  TRef<Tv8JsObject> NewV8jsObject() { return ::kestrova::NewV8jsObject(*fSession); }
  TRef<Tv8PromiseResolver> NewV8PromiseResolver() { return ::kestrova::NewV8PromiseResolver(*fSession); }

  //! Copies each system script module (a folder of the program's "node_modules") that the
  //! applications root's "node_modules" lacks, on one worker thread that calls progress with each
  //! module's name before its copy and done after the last; each copy goes into a hidden sibling
  //! renamed into place when whole, so a module is there whole or not at all; such siblings that a
  //! killed process left (no running copy holds their lock) are removed first. A source root that
  //! is missing raises EInOutError before the thread starts; an error in the thread ends the
  //! copying, is reported through the error callback (kind 2) and done is not called.
  void JSInitSystemModules(std::function<void(const std::string&)> progress, std::function<void()> done);
  //! Waits for the module copy that JSInitSystemModules started, if any.
  void JSInitSystemModulesWait();

  // ---- records, lists and factories

  //! The record of that identifier of the class of that name in the logged user's classes; the
  //! empty pointer when the node holds none. EClientError without a login or for an unknown class.
  template <class T>
  TSmartPointer<T> Get(const std::string& dataClassName, const std::string& id, bool searchArchive,
                       const TRef<ITransaction>& transaction) {
    return fSession->Get<T>(ClassForGet(dataClassName), searchArchive, id, transaction);
  }
  template <class T>
  TSmartPointer<T> Get(const TRef<IDataClass>& dataClass, const std::string& id, bool searchArchive,
                       const TRef<ITransaction>& transaction) {
    return fSession->Get<T>(dataClass, searchArchive, id, transaction);
  }
  template <class T>
  TSmartPointer<T> Get(const TRef<IStorage>& storage, const std::string& id, const TRef<ITransaction>& transaction) {
    return fSession->Get<T>(storage, id, transaction);
  }
  //! A new record of the class of that name; EClientError without a login or for an unknown class.
  template <class T>
  requires std::is_base_of_v<TRecord, T> &&
      (!std::is_base_of_v<TRecords, T>)TSmartPointer<T> New(const std::string& dataClassName,
                                                            const TRef<ITransaction>& transaction) {
    return fSession->New<T>(ClassForNewRecord(dataClassName), transaction);
  }
  //! A new list of the class of that name; EClientError without a login or for an unknown class.
  template <class T>
  requires std::is_base_of_v<TRecords, T> TSmartPointer<T> New(const std::string& dataClassName, bool searchArchive,
                                                               const TRef<ITransaction>& transaction) {
    return fSession->New<T>(ClassForNewList(dataClassName), searchArchive, transaction);
  }
  template <class T>
  requires std::is_base_of_v<TRecord, T> &&
      (!std::is_base_of_v<TRecords, T>)TSmartPointer<T> New(const TRef<IDataClass>& dataClass,
                                                            const TRef<ITransaction>& transaction) {
    return fSession->New<T>(dataClass, transaction);
  }
  template <class T>
  requires std::is_base_of_v<TRecords, T> TSmartPointer<T> New(const TRef<IDataClass>& dataClass, bool searchArchive,
                                                               const TRef<ITransaction>& transaction) {
    return fSession->New<T>(dataClass, searchArchive, transaction);
  }

  //! The session's application arguments of a JSON text (an object, or an array of name/value
  //! objects).
  TRef<TApplicationArguments> NewApplicationArguments(const std::string& paramsAsJson);
  //! One argument per name/text pair (an empty text is a bare switch).
  TRef<TApplicationArguments> NewApplicationArguments(const std::vector<std::pair<std::string, std::string>>& params);
  //! One argument per name/value pair (an unassigned or empty-text value is a bare switch).
  TRef<TApplicationArguments> NewApplicationArguments(const std::vector<std::pair<std::string, Variant>>& params);
  //! Every running application instance of the session.
  std::vector<TRef<TApplication>> ApplicationInstances();

  // The data-record forms of Get and New: the ones by class name make the facade's checks.
  TSmartPointer<TDataRecord> NewDataRecord(const TRef<IDataClass>& dataClass, const TRef<ITransaction>& transaction);
  TSmartPointer<TDataRecord> NewDataRecord(const std::string& dataClassName, const TRef<ITransaction>& transaction);
  TSmartPointer<TDataRecords> NewDataRecords(const TRef<IDataClass>& dataClass, bool searchArchive,
                                             const TRef<ITransaction>& transaction);
  TSmartPointer<TDataRecords> NewDataRecords(const std::string& dataClassName, bool searchArchive,
                                             const TRef<ITransaction>& transaction);
  TSmartPointer<TDataRecord> GetDataRecord(const TRef<IDataClass>& dataClass, const std::string& id,
                                           bool searchArchive, const TRef<ITransaction>& transaction);
  TSmartPointer<TDataRecord> GetDataRecord(const std::string& dataClassName, const std::string& id,
                                           bool searchArchive, const TRef<ITransaction>& transaction);
  TSmartPointer<TDataRecord> GetDataRecord(const TRef<IStorage>& storage, const std::string& id,
                                           const TRef<ITransaction>& transaction);
  //! One list over the first record's class holding the records; the empty pointer for none.
  TSmartPointer<TDataRecords> FromArray(const std::vector<TRef<TDataRecord>>& records);
  //! A new saved search of the logged user; EClientError without a logged user record.
  TRef<TSearch> CreateSearch();
  //! A new empty package of the session.
  TRef<TPackage> NewPackage();
  //! A new document file of the session that belongs to no record and no list.
  TRef<TDocumentFile> NewFile();
  TRef<ITransaction> AcquireTransaction();
  TRef<ITransactions> Transactions();
  //! Administrators only: nil, with nothing sent, for anyone else.
  TRef<IRecordLockInfos> GetLockedRecords();
  //! Administrators only: nil, with nothing sent, for anyone else.
  TRef<ILoggedUsers> GetLoggedUsers();

  //! Removes the fetched (read-only) files of the logged user's document cache: the folder of
  //! every class that is no system class, and of "SYS$CERT", each named as the documents name
  //! it and confined below the cache root. Writable files stay with the folders above them,
  //! emptied folders go. Nothing without a login; failures leave things in place.
  void ClearCache();

  // ---- server messages

  //! Queues the message's delivery to the session's notifier on the main thread and returns at
  //! once, whatever thread calls it: type 100001 the connection ended by the server, 100002 a
  //! notification, any other nothing.
  void OnServerMessage(const TRef<IServerMessage>& message);

  // ---- properties

  const TErrorCallback& ErrorCallback() const noexcept { return fErrorCallback; }
  bool IsLoggedUser() const noexcept { return fSession->IsLoggedIn(); }
  //! True while the logged user is root or a member of the administrators group.
  bool IsLoggedAdministrator() const noexcept { return fSession->GetAdministrationUser() != nullptr; }
  TSessionUser* LoggedUser() const noexcept { return fSession->GetLoggedUser(); }
  TSessionUser* AdministrationUser() const noexcept { return fSession->GetAdministrationUser(); }
  std::string System() { return fSession->GetSystem(); }
  std::string SystemId() { return fSession->GetSystemId(); }
  std::string SystemName() { return fSession->GetSystemName(); }
  std::string SystemVersion() { return fSession->GetSystemVersion(); }
  const std::string& Language() const noexcept { return fSession->GetLanguage(); }
  std::string ApplicationType() { return fSession->GetApplicationType(); }
  TRef<INamedProperties> ServerInfo();
  std::string ServerInfoVersion() { return fSession->GetServerInfoVersion(); }
  std::string ServerHost() { return fSession->GetServerHost(); }
  TDateTime ServerTime() { return fSession->GetServerTime(); }
  bool ServerHasCommand() { return fSession->GetServerHasCommand(); }
  bool IsDeveloperMode() const noexcept { return fSession->IsDeveloperMode(); }
  bool IsSecureConnection() { return fSession->IsSecureConnection(); }
  bool EnableLocalizationLogging() const noexcept { return fSession->EnableLocalizationLogging(); }
  void SetEnableLocalizationLogging(bool value) { fSession->SetEnableLocalizationLogging(value); }
  TRef<TApplicationArguments> ApplicationArguments() const;
  TRef<ISettingsStorage> SessionSettings() { return fSession->GetSessionSettings(); }
  TRef<ISettingsStorage> LocalSettings() { return fSession->GetLocalSettings(); }
  TRef<ISettingsStorage> ServerSettings() { return fSession->GetServerSettings(); }
  TRef<IStorages> Storages() { return fSession->GetStorages(); }
  // The session's cached lists, each made on first use (nil while its system class is missing).
  TRef<TSystemGenerators> SystemGenerators();
  TRef<TIcons> Icons();
  TRef<TCertificates> Certificates();
  TRef<TSigners> Signers();
  TRef<TConverters> Converters();
  TRef<TFileViewers> FileViewers();
  TRef<TNewFileTemplates> NewFileTemplates();
  TRef<TLinkDestinations> LinkDestinations();
  TRef<TLocalizations> Localizations();
  TRef<TGrantees> Grantees();
  TRef<TGroups> Groups();
  TRef<TUsers> Users();
  TRef<ISessionDiagnostics> Diagnostics();
  void SetDiagnostics(const TRef<ISessionDiagnostics>& diagnostics);
  TKSClientNotifier* Notifier() const noexcept { return fSession->GetNotifier(); }
  //! The session's command-mode flag, set by the command-line runner; scripts read it.
  bool IsCommandMode() const noexcept { return fSession->IsCommandMode(); }
  void SetIsCommandMode(bool value) noexcept { fSession->SetIsCommandMode(value); }
  //! The session's flag of a development host.
  bool IsIDEMode() const noexcept { return fSession->IsIDEMode(); }
  void SetIsIDEMode(bool value) noexcept { fSession->SetIsIDEMode(value); }
  //! The host's font names, held by the session and not owned.
  TStringList* AvailableFonts() const noexcept { return fSession->AvailableFonts(); }
  void SetAvailableFonts(TStringList* fonts) noexcept { fSession->SetAvailableFonts(fonts); }

  // ---- the user-interface model

  //! The commands of a script array (TCommand::FromArray with the session and no this-object;
  //! Client.Command of UI/).
  std::vector<TRef<ICommand>> AsCommandArray(const Variant& commands);
  //! The session's UI manager (made on first use; the same until logout; Client.UI.Manager of UI/).
  TUIManager* UIManager();
  //! A script array read as possible values, or the list a value wraps (TUIAttributeValues::
  //! IsAttributeValuesObject with the session; Client.Attributes of UI/).
  bool IsAttributeValuesObject(const Variant& value, TRef<TUIAttributeValues>& attributeValues);
  bool IsAttributeValuesObject(const Variant& value, TRef<IUIAttributeValues>& attributeValues);
  //! The attribute a value wraps, False for anything else (TUIAttribute::IsAttributeObjectExplicit).
  bool IsAttributeObjectExplicit(const Variant& value, TRef<IUIAttribute>& attribute);
  //! A script array read as an attribute list (attributes of any kind, data-class fields as plain
  //! attributes), or the list a value wraps (TUIAttributes::IsAttributesObject with the session).
  bool IsAttributesObject(const Variant& value, TRef<TUIAttributes>& attributes);
  bool IsAttributesObject(const Variant& value, TRef<IUIAttributes>& attributes);
  //! The list a value wraps; False for anything else, arrays included.
  bool IsAttributesObjectExplicit(const Variant& value, TRef<IUIAttributes>& attributes);
  //! The process cache's switch; writing it starts or stops the cache cleaner.
  static bool EnableCache();
  static void SetEnableCache(bool value);
  //! An object the host parks on the facade; nothing in the system reads it.
  const TRef<IInterface>& TrayGuardian() const noexcept { return fTrayGuardian; }
  void SetTrayGuardian(const TRef<IInterface>& value) { fTrayGuardian = value; }
  //! The identifier and name of the system the client belongs to: the empty text, since the
  //! client has no system of its own.
  std::string GetSistemId() const { return {}; }
  std::string GetSistemName() const { return {}; }

private:
  void Bind();
  TRef<IDataClass> LoggedClass(const std::string& name, const char* noUserMethod, const char* noUserText,
                               const char* noClassMethod);
  TRef<IDataClass> ClassForGet(const std::string& name);
  TRef<IDataClass> ClassForNewRecord(const std::string& name);
  TRef<IDataClass> ClassForNewList(const std::string& name);
  //! Runs on the main thread: hands the message to the notifier of the session.
  void Deliver(const TRef<IServerMessage>& message);
  //! Queues a delivery that runs only while the facade behind the token lives.
  static void QueueDelivery(const std::weak_ptr<TKSClient*>& token, const TRef<IServerMessage>& message);

  std::unique_ptr<TSession> fSession;
  TErrorCallback fErrorCallback;
  TRef<IInterface> fTrayGuardian;
  //! Lives exactly as long as the facade: queued deliveries hold it weakly.
  std::shared_ptr<TKSClient*> fAlive;
  //! Read by other threads; never changed after construction.
  const std::weak_ptr<TKSClient*> fAliveToken;
  std::thread fModulesThread;
};

}  // namespace kestrova
