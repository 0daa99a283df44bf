// Client.UI.Manager.cpp - the session's UI manager, its panes and the other sessions the host
// reports: each host call is made only while its interface is attached, else the default stands.
#include "Client.UI.Manager.h"

#include <algorithm>
#include <memory>

#include "Client.DocumentFile.h"
#include "Client.Session.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.MainThread.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Variants.h"
#include "v8.Eval.h"
#include "v8.Handles.h"
#include "v8.Values.h"

namespace kestrova {

namespace {

//! The window handle without a host: the low 32 bits set, the high clear.
constexpr uint64_t kNoWindow = 0xFFFFFFFFull;

// Only the import is awaited. The promise settles once run() has been called, so an error in the
// import, the constructor or the synchronous part of run() rejects it, while later work of the
// application does not delay it.
const char* const kFileProperties =
    "async (obj)=> {  let module = await import(\"kestrova:System.Internals.FilePropertiesApp\");  let app = new "
    "module.FilePropertiesApp(obj);  app.run();}";
const char* const kProperties =
    "async (obj)=> {  let module = await import(\"kestrova:System.Internals.PropertiesApp\");  let app = new "
    "module.PropertiesApp(obj);  app.run();}";
//! Settles with true once f(o) did: a promise fulfilled without a value reaches no callback.
const char* const kSettled = "(f, o) => Promise.resolve(f(o)).then(() => true)";

}  // namespace

// ---------------------------------------------------------------------------------------------
// The panes

TUIPane::TUIPane(TUIManager* manager) : Tv8Object(manager ? manager->Session() : nullptr), _UI(manager) {}
TUIPane::~TUIPane() = default;

// Asked anew for each call and not cached, so a host detached through Sync is out of reach at
// once. _UI is null after the manager has gone.
IUISessionEvents* TUIPane::Host() const noexcept { return _UI ? _UI->SessionEvents() : nullptr; }

bool TUIPane::ChangeVisible(bool flag) noexcept {
  if (flag == _Visible) return false;
  _Visible = flag;
  return true;
}

// The new state is stored before the host is looked up, so a change made without a host still
// counts. Repeating the same flag later is no change and makes no call.
void TUIPane::ChangeVisible(bool flag, void (IUISessionEvents::*tell)(bool)) {
  if (!ChangeVisible(flag)) return;
  if (IUISessionEvents* host = Host()) (host->*tell)(flag);
}

void TUIPane::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }

TUIMainView::~TUIMainView() = default;

void TUIMainView::LockUI() {
  if (IUISessionEvents* host = Host()) host->MainViewLockUI();
}

void TUIMainView::UnlockUI() {
  if (IUISessionEvents* host = Host()) host->MainViewUnlockUI();
}

TUIToolbar::~TUIToolbar() = default;

void TUIToolbar::Visible(bool flag) { ChangeVisible(flag, &IUISessionEvents::ToolbarVisible); }

TUIMainMenu::~TUIMainMenu() = default;

void TUIMainMenu::Visible(bool flag) { ChangeVisible(flag, &IUISessionEvents::MainMenuVisible); }

TUIMessages::~TUIMessages() = default;

void TUIMessages::Visible(bool flag) { ChangeVisible(flag, &IUISessionEvents::MessagesVisible); }

TUIStatusBar::~TUIStatusBar() = default;

// StatusBar takes a text besides the flag, so the overload with the member pointer does not fit
// and its steps are written out here.
void TUIStatusBar::Visible(bool flag) {
  if (!ChangeVisible(flag)) return;
  if (IUISessionEvents* host = Host()) host->StatusBar(flag, std::string());
}

// The text is not kept in the pane: without a host it is dropped.
void TUIStatusBar::Status(const std::string& text) {
  if (IUISessionEvents* host = Host()) host->StatusBar(Visible(), text);
}

// ---------------------------------------------------------------------------------------------
// TUISession

TUISession::TUISession(TUIManager* manager, uint64_t handle)
    : Tv8Object(manager ? manager->Session() : nullptr), _UI(manager), _session(handle) {
  // The list holds plain pointers and no references, so it does not keep a session object alive;
  // the destructor has to take the entry out again.
  if (_UI) _UI->fSessions.push_back(this);
}

TUISession::~TUISession() {
  // Skipped after the manager has gone, because its destructor nulls _UI first; otherwise this
  // would reach into a destroyed list.
  if (_UI) std::erase(_UI->fSessions, this);
}

void TUISession::SendMessage(const std::string& text) {
  if (IUISessionEvents* host = _UI ? _UI->SessionEvents() : nullptr) host->SendMessage(_session, text);
}

void TUISession::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }

// ---------------------------------------------------------------------------------------------
// TUIManager

TUINavigationModel::~TUINavigationModel() = default;

TUIManager::TUIManager(TSession* session) : Tv8Object(session), _Session(session) {}

TUIManager::~TUIManager() {
  // Switched off first, so that taking the navigation down below does not count as a change to
  // report.
  _NavigationEventsEnabled = false;
  // Nothing reaches the host from here on, in the order logout lets it go.
  _ViewEvents = nullptr;
  _SessionEvents = nullptr;
  _NavigationEvents = nullptr;
  // Parts a script or the host still holds behave as without host.
  for (TUIPane* pane : std::initializer_list<TUIPane*>{_MainView.get(), _Toolbar.get(), _MainMenu.get(),
                                                       _Messages.get(), _StatusBar.get()})
    if (pane) pane->_UI = nullptr;
  // These objects may outlive the manager. With _UI null their destructors leave the list alone
  // and SendMessage does nothing.
  for (TUISession* session : fSessions) session->_UI = nullptr;
  fSessions.clear();
  // Detached before the reference is dropped, since someone else may still hold the model and it
  // must not go on pointing at this manager.
  if (_Navigation) _Navigation->DetachFromManager();
  _Navigation = nullptr;
  _MainView = nullptr;
  _Toolbar = nullptr;
  _MainMenu = nullptr;
  _Messages = nullptr;
  _StatusBar = nullptr;
}

// Each Sync replaces the interface held before, and an empty reference detaches it. The current
// state of panes or navigation is not sent to the new host here.
void TUIManager::Sync(const TRef<IUINavigationEvents>& events) { _NavigationEvents = events; }
void TUIManager::Sync(const TRef<IUIViewEvents>& events) { _ViewEvents = events; }
void TUIManager::Sync(const TRef<IUISessionEvents>& events) { _SessionEvents = events; }

void TUIManager::Clear() {
  if (_Navigation) _Navigation->Clear();
}

void TUIManager::Navigation(const TRef<TUINavigationModel>& navigation) {
  // Without this test, setting the same model again would detach it from the manager that goes on
  // holding it.
  if (_Navigation == navigation) return;
  if (_Navigation) _Navigation->DetachFromManager();
  _Navigation = navigation;
}

// The interfaces go before Clear, so emptying the navigation makes no calls on the departing host.
// Panes and the navigation model stay, and a later Sync can attach another host.
void TUIManager::DetachHost() {
  Sync(TRef<IUIViewEvents>());
  Sync(TRef<IUISessionEvents>());
  Sync(TRef<IUINavigationEvents>());
  Clear();
}

// A pane is made at its first request and then kept in its slot, so callers get the same object
// until the manager goes. The returned pointer is borrowed from the slot.
template <class T>
T* TUIManager::Pane(TRef<T>& slot) {
  if (!slot) slot = MakeRef<T>(this);
  return slot.get();
}

TUIMainView* TUIManager::MainView() { return Pane(_MainView); }
TUIToolbar* TUIManager::Toolbar() { return Pane(_Toolbar); }
TUIMainMenu* TUIManager::MainMenu() { return Pane(_MainMenu); }
TUIMessages* TUIManager::Messages() { return Pane(_Messages); }
TUIStatusBar* TUIManager::StatusBar() { return Pane(_StatusBar); }

void TUIManager::LockUI() {
  if (_SessionEvents) _SessionEvents->LockUI();
}

void TUIManager::UnlockUI() {
  if (_SessionEvents) _SessionEvents->UnlockUI();
}

uint64_t TUIManager::HWND() { return _SessionEvents ? _SessionEvents->HWND() : kNoWindow; }

Variant TUIManager::Sessions() {
  // No host gives an empty value, which a caller can tell from the empty array of a host that
  // reports no sessions.
  if (!_SessionEvents) return Variant();
  const std::vector<uint64_t> handles = _SessionEvents->Sessions();
  // The bounds are inclusive: three handles give 0 to 2, and none gives 0 to -1, an array without
  // elements.
  Variant sessions = Variant::CreateArray(varVariant, 0, static_cast<int32_t>(handles.size()) - 1);
  // Every call makes new objects, even for a handle reported before; each enters fSessions through
  // its constructor.
  for (size_t i = 0; i < handles.size(); ++i)
    sessions.ArrayPut(static_cast<int32_t>(i), TTypeHelper::ObjectToVariant(New<TUISession>(this, handles[i])));
  return sessions;
}

int32_t TUIManager::Cursor() { return _ViewEvents ? _ViewEvents->GetCursor(nullptr) : 0; }

void TUIManager::Cursor(int32_t cursor) {
  if (_ViewEvents) _ViewEvents->SetCursor(nullptr, cursor);
}

// The dialog and printer methods below go through here, so without a host they all start from an
// empty value. The method name and argument order are the contract with the host's Call.
Variant TUIManager::Call(const std::string& method, const std::vector<Variant>& arguments) {
  return _ViewEvents ? _ViewEvents->Call(nullptr, method, arguments) : Variant();
}

// With a host the value is shown as a dialog and the kind is unused. Without one it becomes a
// session error of that kind, and without a session it is dropped.
void TUIManager::Alert(const Variant& value, int32_t kindWithoutHost) {
  if (_ViewEvents) {
    Call("alert", {value});
  } else if (_Session) {
    _Session->Error(kindWithoutHost, V2Str(value));
  }
}

bool TUIManager::Confirm(const std::string& question) {
  // Anything but a clear yes counts as no: a missing host answers false without a call, and false
  // is also the default for the conversion.
  return _ViewEvents && V2Bool(Call("confirm", {Variant(question)}), false);
}

Variant TUIManager::Prompt(const std::string& text, const std::string& defaultInput) {
  return Call("prompt", {Variant(text), Variant(defaultInput)});
}

Variant TUIManager::Browse(TBrowseOptions* options) {
  return Call("browse", {TTypeHelper::ObjectToVariant(options)});
}

Variant TUIManager::ToastNotify(const Variant& title, const Variant& text, const Variant& launch,
                                const Variant& image) {
  return Call("toastNotify", {title, text, launch, image});
}

Variant TUIManager::Printers() { return Call("printers", {}); }

std::string TUIManager::SelectPrinter() { return V2Str(Call("selectPrinter", {})); }

std::string TUIManager::GetDefaultPrinter() { return V2Str(Call("getDefaultPrinter", {})); }

void TUIManager::SetDefaultPrinter(const std::string& name) { Call("setDefaultPrinter", {Variant(name)}); }

void TUIManager::ShowObjectProperties(TRecord* record) {
  if (!record || !_Session) return;
  // The cast decides by the record's actual class, so classes derived from TDocumentFile get the
  // file application too.
  const char* text = dynamic_cast<TDocumentFile*>(record) ? kFileProperties : kProperties;
  const TRef<Tv8Object> made =
      _Session->ScriptHost().EvalFunction(Environment().AppsRootDir() + "_showProperties.js", text);
  auto* show = dynamic_cast<Tv8Callable*>(made.get());
  if (!show) return;
  // No script holds either function: each is kept strong until the call took it, since the
  // evaluation of the second and the hand-over of the record may collect.
  const struct TStrongWhileCalled {
    // A guard rather than paired calls, so the function turns weak again on every way out,
    // including the exceptions thrown below.
    Tv8Callable* Function;
    explicit TStrongWhileCalled(Tv8Callable* function) : Function(function) { Function->MakeStrong(); }
    ~TStrongWhileCalled() { Function->MakeWeak(); }
  } keptShow(show);
  // The function is asynchronous (the import): its outcome is waited for, so that what it raises
  // reaches the caller; the application's run, which it does not await, goes on by itself.
  struct TOutcome {
    bool Settled = false;
    std::string Error;
  };
  // Shared with the callbacks because they can outlive this call: after a timeout the promise may
  // still settle, and it then writes to this block and not to a stack frame that is gone.
  auto outcome = std::make_shared<TOutcome>();
  const TRef<Tv8Function> settled = show->js_context()->Eval<TRef<Tv8Function>>("__showProperties.js", kSettled);
  const TStrongWhileCalled keptSettled(settled.get());
  settled->Call<Variant, TRef<Tv8Callable>, Variant>(
      nullptr, TRef<Tv8Callable>(show), TTypeHelper::ObjectToVariant(record),
      [outcome](const Variant&) { outcome->Settled = true; },
      [outcome](TErrorData& failure) {
        outcome->Settled = true;
        // A failure without a text is stored as "failed", since an empty Error would read as
        // success at the end.
        outcome->Error = failure._error ? Utf16ToUtf8(failure._error) : "failed";
        failure._handled = true;
      });
  // Taken from the monotonic clock, so setting the system time does not stretch or cut the wait. A
  // start at 1000 with a timeout of 5000 ends at 6000.
  const int64_t deadline = MonotonicMs() + _Session->AppInstanceTimeout();
  // The promise settles on this same thread, so blocking would wait in vain: each pass handles the
  // context's messages and the calls queued for the main thread. Other scripts may therefore run
  // before this method returns.
  while (!outcome->Settled && MonotonicMs() < deadline) {
    _Session->JSContextProcessMessages(false);
    CheckSynchronize();
  }
  // Tests the outcome and not the clock, so a result that arrives in the last pass counts even if
  // the deadline has passed by then.
  if (!outcome->Settled)
    throw Exception("The properties application did not start within " +
                    std::to_string(_Session->AppInstanceTimeout()) + " ms");
  // The callback only stored the text; raising it here sends the exception to the caller instead
  // of through the script engine.
  if (!outcome->Error.empty()) throw Exception(outcome->Error);
}

void TUIManager::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }

}  // namespace kestrova
