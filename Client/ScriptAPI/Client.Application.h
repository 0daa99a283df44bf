// Client.Application.h - module Client.Application: IApplication and TApplication, the record of a
// stored application ("SYS$APP") and the native half of a running instance of it;
// IApplicationArguments and TApplicationArguments, the named arguments an instance is made with;
// TApplicationCacheEntry and TApplicationCache, the session's applications by name with their
// running instances; TApplications, the list of application records.
//
// Ownership: a session owns its cache; an entry holds its application record and its instances
// (each counted and made strong for the scripts while listed). An instance holds its event
// handlers strongly until it closes. Everything runs on the client's main (script) thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Client.Command.h"
#include "Client.DataRecord.h"
#include "Client.DataRecords.h"
#include "Client.Export.h"
#include "Client.UI.View.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {

class TApplications;
class TDocumentFile;
class TIcon;
class TSession;
class Tv8Function;
class Tv8JsObject;

class TApplication;
class TApplicationArguments;

//! The arguments an application instance is made with, as hosts and scripts read them.
class KS_CLIENT_API IApplicationArguments : public virtual IBaseInterface {
  KS_INTERFACE(IApplicationArguments, "{9510DFC8-2714-4E71-BD6F-25F444863DD4}")
  //! Every name, in order; a pending arguments file is read first.
  virtual std::vector<std::string> Names() = 0;
  //! The argument's value, unassigned when absent; a pending arguments file is read first.
  virtual Variant Value(const std::string& name) = 0;

protected:
  ~IApplicationArguments() = default;
};

//! An application record, or a running instance of it: what a host (the runner, the user
//! interface) asks of an application; TApplication documents each operation. The record and list
//! types in the signatures are the client's own.
class KS_CLIENT_API IApplication : public virtual IBaseInterface {
  KS_INTERFACE(IApplication, "{9510DFC8-2714-4E71-BD6F-25F828863FA4}")
  virtual std::string GetName() const = 0;
  virtual void SetName(const std::string& name) = 0;
  //! The script class name: the part of the name after its last ".".
  virtual std::string GetAppClassName() const = 0;
  virtual std::string GetLabel() const = 0;
  virtual void SetLabel(const std::string& value) = 0;
  virtual std::string GetDescription() const = 0;
  virtual void SetDescription(const std::string& value) = 0;
  virtual std::string GetUrl() const = 0;
  virtual void SetUrl(const std::string& value) = 0;
  virtual std::string GetCategory() const = 0;
  virtual void SetCategory(const std::string& value) = 0;
  virtual TIcon* GetIcon() = 0;
  virtual void SetIcon(TIcon* icon) = 0;
  virtual std::string GetIconName() const = 0;
  virtual void SetIconName(const std::string& name) = 0;
  virtual int32_t GetFlags() const = 0;
  virtual void SetFlags(int32_t flags) = 0;
  virtual std::string GetInfo() const = 0;
  virtual void SetInfo(const std::string& value) = 0;
  virtual std::string GetBase() const = 0;
  virtual void SetBase(const std::string& base) = 0;
  virtual TRef<TApplication> GetBaseApp() = 0;
  virtual void SetBaseApp(const TRef<TApplication>& app) = 0;
  virtual TRef<TApplication> GetParentApp() = 0;
  virtual void SetParentApp(const TRef<TApplication>& app) = 0;
  //! A new running instance, or nil.
  virtual TRef<TApplication> NewAppInstance(const TRef<TApplicationArguments>& args) = 0;
  //! The promise of a new running instance.
  virtual Variant NewAppInstanceAsync(const TRef<TApplicationArguments>& args) = 0;
  virtual TRef<TApplication> IDE() = 0;
  virtual void Run(TSuccessCallback<Variant> onSuccess, TErrorCallback onError) = 0;
  virtual void Compile() = 0;
  virtual void ForceClose() = 0;
  virtual Variant Call(const std::string& method, const std::vector<Variant>& params) = 0;
  virtual Variant Get(const std::string& name) = 0;
  virtual TCommandList Commands() = 0;
  virtual TCommandList InstanceCommands() = 0;
  virtual void MakeStrong() = 0;
  virtual void MakeWeak() = 0;
  virtual TApplications* Children() = 0;
  virtual TRef<Tv8Function> KeyDown(const TRef<Tv8Function>& handler) = 0;
  virtual bool KeyDown(const TRef<Tv8JsObject>& arg, TSuccessCallback<bool> onSuccess, TErrorCallback onError) = 0;
  virtual TRef<Tv8Function> Activate(const TRef<Tv8Function>& handler) = 0;
  virtual bool Activate(const Variant& origin, std::function<void()> onSuccess, TErrorCallback onError) = 0;
  virtual TRef<Tv8Function> Close(const TRef<Tv8Function>& handler) = 0;
  virtual bool Close(std::function<void()> onClose, std::function<void()> onDontClose) = 0;
  virtual TRef<Tv8Function> Click(const TRef<Tv8Function>& handler) = 0;
  virtual bool Click(const TRef<Tv8JsObject>& arg, std::function<void()> onSuccess, TErrorCallback onError) = 0;
  virtual TRef<Tv8Function> DblClick(const TRef<Tv8Function>& handler) = 0;
  virtual bool DblClick(const TRef<Tv8JsObject>& arg, std::function<void()> onSuccess, TErrorCallback onError) = 0;
  virtual TRef<Tv8Function> ContextMenu(const TRef<Tv8Function>& handler) = 0;
  virtual TCommandList ContextMenu(const TRef<Tv8JsObject>& arg) = 0;

protected:
  ~IApplication() = default;
};

//! The named arguments an application instance is made with. Names compare without regard to
//! case and keep the order in which they first came. An argument "in" naming an existing file
//! makes that file an arguments file, whose JSON is merged in at the first read and again at a
//! read after its text changed.
class KS_CLIENT_API TApplicationArguments : public Tv8Object, public IApplicationArguments {
public:
  using TPairs = std::vector<std::pair<std::string, std::string>>;
  using TVariantPairs = std::vector<std::pair<std::string, Variant>>;

  //! Empty arguments of the session (not counted: the session outlives them).
  explicit TApplicationArguments(TSession* session);
  //! One argument per pair: an empty text is the Boolean True (a bare switch); a pair named "in"
  //! (exactly) whose text names an existing file sets the arguments file.
  TApplicationArguments(TSession* session, const TPairs& params);
  //! The same with values: an unassigned or empty-text value is True, any other kept as it is.
  TApplicationArguments(TSession* session, const TVariantPairs& params);
  ~TApplicationArguments() override;
  //! Gives the object its script object when it has none (Tv8ObjectHelper::EnsureV8Object).
  void EnsureV8Object();

  //! The arguments of a host's JSON text (an object of arguments, or an array of name/value
  //! objects), merged through the session's script context; EClientError for text of another
  //! shape, so that an application never runs without the arguments it was asked with.
  static TRef<TApplicationArguments> FromJSON(TSession* session, const std::string& json);

  //! Every name, in order; the arguments file is read first.
  std::vector<std::string> Names() override;
  //! The argument's value, unassigned when absent; the arguments file is read first.
  Variant Value(const std::string& name) override;
  //! Adds the argument or replaces its value (the arguments file is not read).
  void Value(const std::string& name, const Variant& value);
  //! Merges a JSON object's properties, or an array's name/value elements, through the session's
  //! script context; text that is no JSON adds nothing.
  void AddArgumentFromJSON(const std::string& json);
  //! Merges the arguments file when it exists and its text is not the one merged last (a
  //! vanished one is tried again later).
  void ProcessArgsFile();
  //! The arguments file, empty when none.
  const std::string& ArgsFile() const noexcept { return fArgsFile; }

private:
  void Put(const std::string& name, const Variant& value);

  TSession* fSession;
  std::vector<std::pair<std::string, Variant>> fValues;
  std::string fArgsFile;
  std::optional<std::string> fArgsText;  //!< the file's text merged last
};

//! The record of a stored application, and, when made by its script class (other than the
//! generic "App"), a running instance of it.
class KS_CLIENT_API TApplication : public TDataRecord, public IApplication, public IUIViewApplication {
public:
  //! The record of the class (the session's application class when nil), owned by the list.
  TApplication(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records);
  //! The script construction: a record without list; an instance unless the class name is "App".
  TApplication(TSessionBase* session, const TRef<IDataClass>& dataClass, const std::string& appClassName);
  ~TApplication() override;

  // ---- kind

  TRef<TRecord> CreateRecord() override;
  //! "APP".
  std::string ObjectType() override;
  //! A source that is no application raises "<class> cannot be assigned to TApplication".
  void Assign(TRecord* source) override;
  //! Type "M": "node_modules/<name>/" below the applications root; else the name's dotted parts
  //! as folders; each confined below the root.
  std::string CacheDir() override;
  std::string FilesCacheDir() override;

  //! True for the ids reserved for the system's own applications.
  static bool IsSystemApplicationID(const std::string& id);
  bool IsSystemApplication() const { return IsSystemApplicationID(GetID()); }
  //! True for a running instance.
  bool IsAppInstance() const noexcept { return fIsAppInstance; }
  //! When the instance was made (milliseconds tick); 0 for a plain record.
  uint32_t InstanceCreationTime() const noexcept { return fInstanceCreationTime; }

  // ---- fields (a field the class lacks reads empty)

  std::string GetName() const override;
  //! Refuses system applications (esWarning) and moves the cache folder below the root.
  void SetName(const std::string& name) override;
  //! The part after the last "."; the whole name without one.
  std::string GetAppClassName() const override;
  std::string GetLabel() const override;
  void SetLabel(const std::string& value) override;
  std::string GetDescription() const override;
  void SetDescription(const std::string& value) override;
  std::string GetUrl() const override;
  void SetUrl(const std::string& value) override;
  std::string GetCategory() const override;
  void SetCategory(const std::string& value) override;
  std::string GetIconName() const override;
  //! Drops the cached icon; an empty name stores no value.
  void SetIconName(const std::string& name) override;
  int32_t GetFlags() const override;
  void SetFlags(int32_t flags) override;
  std::string GetInfo() const override;
  void SetInfo(const std::string& value) override;
  std::string GetBase() const override;
  //! Drops the cached base application.
  void SetBase(const std::string& base) override;
  std::string GetType() const;
  void SetType(const std::string& type);
  //! The icon "ICON" names, else that of the type, else "application"; kept.
  TIcon* GetIcon() override;
  void SetIcon(TIcon* icon) override;
  //! The application "BASE" names (none for "" and "App"), read once.
  TRef<TApplication> GetBaseApp() override;
  void SetBaseApp(const TRef<TApplication>& app) override;
  //! The application "PARENT" points at, nil when none.
  TRef<TApplication> GetParentApp() override;
  void SetParentApp(const TRef<TApplication>& app) override;
  //! The applications whose "PARENT" is this one, opened on first use.
  TApplications* Children() override;

  // ---- files

  //! The first of "index.mjs", "index.js", "package.json" among the files; nil without.
  TDocumentFile* Main();
  //! "index.html", or nil.
  TDocumentFile* MainHtml();
  //! Retrieves every file into its working copy as an import does: outside developer mode the
  //! scripts (".js", ".mjs") only encrypted; a copy that fails its real stored hash is not kept.
  void RetrieveWorkingCopies();

  // ---- instances

  //! A new running instance made by the application's module with the arguments; the launch
  //! promise is waited for (pumping the context) within NewAppInstanceTimeout of the session, and
  //! its rejection raised. Registers this record in the session's application cache first.
  TRef<TApplication> NewAppInstance(const TRef<TApplicationArguments>& args) override;
  //! The same without waiting: a variant holding the promise of the instance.
  Variant NewAppInstanceAsync(const TRef<TApplicationArguments>& args) override;
  //! Calls the instance's "run" after the right "x"; the outcome goes to the callbacks.
  void Run(TSuccessCallback<Variant> onSuccess, TErrorCallback onError) override;
  //! The instance's script property "ide".
  TRef<TApplication> IDE() override;
  //! Retrieves the files and starts the module's loading.
  void Compile() override;
  //! The commands of the application class's "commands" (no this-object); none without a main
  //! file or for types other than "A" and "C".
  TCommandList Commands() override;
  //! The commands of the running instance's "commands" (no this-object).
  TCommandList InstanceCommands() override;
  //! Calls a script method of the instance.
  Variant Call(const std::string& method, const std::vector<Variant>& params) override;
  //! A script property of the instance.
  Variant Get(const std::string& name) override;
  void MakeStrong() override;
  void MakeWeak() override;

  // ---- events

  //! The handler of the event, nil when none.
  TRef<Tv8Function> Event(const std::string& name) const;
  //! Sets (or, for nil, removes) the handler; the previous one (nil: none).
  TRef<Tv8Function> Event(const std::string& name, const TRef<Tv8Function>& handler);
  bool EventExists(const std::string& name) const;
  //! Calls the handler with the application's script object as this; unassigned without one.
  Variant FireEvent(const std::string& name, const std::vector<Variant>& params,
                    TSuccessCallback<Variant> onSuccess = {}, TErrorCallback onError = {});

  TRef<Tv8Function> KeyDown(const TRef<Tv8Function>& handler) override;
  //! Without handler: onSuccess(false) at once and false; else the event's "handled".
  bool KeyDown(const TRef<Tv8JsObject>& arg, TSuccessCallback<bool> onSuccess, TErrorCallback onError) override;
  TRef<Tv8Function> Click(const TRef<Tv8Function>& handler) override;
  bool Click(const TRef<Tv8JsObject>& arg, std::function<void()> onSuccess, TErrorCallback onError) override;
  TRef<Tv8Function> DblClick(const TRef<Tv8Function>& handler) override;
  bool DblClick(const TRef<Tv8JsObject>& arg, std::function<void()> onSuccess, TErrorCallback onError) override;
  TRef<Tv8Function> Activate(const TRef<Tv8Function>& handler) override;
  //! The origin, when it holds a view, is the event's "originalTarget"; False.
  bool Activate(const Variant& origin, std::function<void()> onSuccess, TErrorCallback onError) override;
  TRef<Tv8Function> ContextMenu(const TRef<Tv8Function>& handler) override;
  //! Without handler none; else the commands of the handler's answer (no this-object).
  TCommandList ContextMenu(const TRef<Tv8JsObject>& arg) override;
  TRef<Tv8Function> Close(const TRef<Tv8Function>& handler) override;
  //! Without handler: closes at once (onClose) and false. With one: the event's "cancel" as read
  //! right after the handler started; when it settles, onDontClose when cancelled, else closes.
  //! A handler that fails is reported (kind 2) and counts as a refused close.
  bool Close(std::function<void()> onClose, std::function<void()> onDontClose) override;
  //! The same, a handler that fails giving its message to onFailure instead (not reported, the
  //! close refused): a script closing the application hears why.
  bool Close(std::function<void()> onClose, std::function<void()> onDontClose,
             std::function<void(const std::string& message)> onFailure);
  //! Closes without asking.
  void ForceClose() override;
  //! True with no top-most views or a visible one; otherwise reports "All application's top-most
  //! views are invisible! To make Page/Dialog view visible call Show() method." (kind 2) and False.
  bool CheckVisibleTopMostViews();
  //! The instance's top-most views in the order they came (made on first use); each held, its
  //! script object strong, while listed.
  std::vector<TRef<TUIView>>& TopmostViews();

  // ---- IUIViewApplication
  void TopmostViewAdded(TUIView* view) override;
  void TopmostViewRemoved(TUIView* view) override;
  void TopmostViewUnregistered(TUIView* view) override;
  std::string TopmostViewCaption() override;
  void ViewReport(int32_t kind, const std::string& text, int32_t depth) override;
  bool ViewClick(bool doubleClick, const TMouseEventArg& arg, TSuccessCallback<> onSuccess,
                 TErrorCallback onError) override;
  bool ViewActivate(TUIView* origin, TSuccessCallback<> onSuccess, TErrorCallback onError) override;
  TCommandList ViewContextMenu(const TMouseEventArg& arg) override;

  //! The folder helper scripts are named in: the cache folder, else the applications root.
  std::string ScriptDir();
  //! Reports through the session (kinds 0, 1, 2).
  void Info_(const std::string& text, int32_t callStackSize);
  void Warning(const std::string& text, int32_t callStackSize);
  void Error(const std::string& text, int32_t callStackSize);

protected:
  void BeforeDelete(bool& proceed, bool& keepAsDeleted) override;

  // ---- for the applications that the session calls by contract (signers, converters)

  //! The launch text of the template: "{SPEC}" becomes the escaped literal "kestrova:<name>" and
  //! "{APPCLASS}" the class name, each checked first (EClientError naming the method otherwise,
  //! nothing evaluated).
  std::string Launcher(const char* body, const char* method = "NewAppInstance") const;
  //! The directory of the main file's working copy ("/" at its end).
  std::string MainDir();
  //! Evaluates text whose value is a promise of [value] and waits for it (pumping the context,
  //! within the session's AppInstanceTimeout); its rejection raises. The value inside.
  Variant AwaitValue(const std::string& scriptName, const std::string& text, const std::string& what);

private:
  std::string Text(const char* field) const;
  void PutText(const char* field, const std::string& value, bool emptyAsUnassigned = false);
  TSession& Session() const;
  //! Registers this record in the session's application cache entry of its name.
  void Register();
  void RequireInstance() const;
  TRef<Tv8Function> SetBuiltin(TUIBuiltinEvent event, const char* name, const TRef<Tv8Function>& handler);
  //! A new event object of class T with the application as "target" and "originalTarget", the
  //! values of a host's plain object (when given) copied in first.
  template <class T>
  TRef<T> NewEventObject(const TRef<Tv8JsObject>& from);
  //! Fires the "contextMenu" handler synchronously with the event and releases it.
  TCommandList ContextMenuOf(const TRef<Tv8JsViewMouseEvent>& event);
  //! Closes the top-most views from the last to the first (by force through FreeUI, otherwise
  //! through Close, each once the one after it closed), then ends the handlers, leaves the cache
  //! entry and calls the callback.
  void CloseInternal(bool force, const std::function<void()>& callback);
  //! What closing ends with once no top-most view is left.
  void FinishClose(const std::function<void()>& callback);

  bool fIsAppInstance = false;
  uint32_t fInstanceCreationTime = 0;
  TRef<TIcon> fIcon;
  TRef<TApplication> fBaseApp;
  TRef<TApplications> fChildren;
  std::unique_ptr<std::map<std::string, TRef<Tv8Function>>> fEvents;
  bool fBuiltinEventExists[beBuiltinCount] = {};  // of the views' built-in events, six used
  std::unique_ptr<std::vector<TRef<TUIView>>> fTopmostViews;
  //! The instance finished closing: its last view leaving lets it leave the running instances.
  bool fClosed = false;
};

//! An application and its running instances.
struct KS_CLIENT_API TApplicationCacheEntry {
  TApplicationCacheEntry();
  ~TApplicationCacheEntry();
  TApplicationCacheEntry(const TApplicationCacheEntry&) = delete;
  TApplicationCacheEntry& operator=(const TApplicationCacheEntry&) = delete;

  //! Adds an instance once, making it strong.
  void AddInstance(const TRef<TApplication>& instance);
  //! Removes an instance, making it weak.
  void RemoveInstance(TApplication* instance);

  TRef<TApplication> Application;  //!< last registered under the name
  std::vector<TRef<TApplication>> Instances;
};

//! The session's applications by name (exact, case-sensitive).
class KS_CLIENT_API TApplicationCache {
public:
  TApplicationCache();
  ~TApplicationCache();
  //! The entry of the name, made on first use; EAssertionFailed for an empty name.
  TApplicationCacheEntry& Get(const std::string& name);
  //! The entry whose application's cache folder is the longest prefix of the path (exactly); nil.
  TApplicationCacheEntry* Find(const std::string& nameReferer);
  //! Removes every entry (their instances made weak).
  void Clear();
  //! Every instance once, oldest first.
  std::vector<TRef<TApplication>> ApplicationInstances() const;
  size_t Count() const noexcept { return fDict.size(); }

private:
  std::map<std::string, std::shared_ptr<TApplicationCacheEntry>> fDict;
};

//! The records of "SYS$APP", with labels localized on load.
class KS_CLIENT_API TApplications : public TDataRecords {
public:
  //! A list of the class, or of the session's application class when nil.
  TApplications(TSessionBase* session, const TRef<IDataClass>& dataClass, bool searchArchive);
  ~TApplications() override;

  TRef<TRecords> CreateRecords() override;
  TRef<TRecord> CreateRecord() override;
  //! "APP".
  std::string ObjectType() override;
  //! A source that is no application list raises "<class> cannot be assigned to TApplications".
  void Assign(TRecords* other) override;
  //! The applications root.
  std::string CacheDir() override;
  //! Loads, then puts the localized label on the records of types "A", "C" and "W".
  void Load(const TRef<IData>& data) override;

  TApplication* GetApp(int32_t index) const { return Get<TApplication>(index); }
  //! The first loaded record of that id (exact), nil; the list is not opened.
  TApplication* GetAppByID(const std::string& id) const;
  //! The first loaded record of that name (exact), nil; the list is not opened.
  TApplication* GetByName(const std::string& name) const;

  TApplication* fParent = nullptr;  //!< the application whose children the list holds
};

}  // namespace kestrova
