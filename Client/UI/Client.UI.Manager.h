// Client.UI.Manager.h - module Client.UI.Manager, the session part of module Client.Application:
// TUIManager, the per-session facade of the user-interface model that scripts see as the static
// class "UI" (the host's interfaces, the global dialogs, cursor and locking, the main panes);
// TUISession, another client session on the same computer as the host reports it; the five panes
// of the main window (TUIMainView, TUIToolbar, TUIMainMenu, TUIMessages, TUIStatusBar).
//
// Without a host every operation answers the default README.md lists and none raises for want of
// one: the command-line runner attaches none. Ownership: the session holds its manager (made by
// TSession::GetUIManager, released at logout after the host was detached); the manager holds the
// host's interfaces and one reference of each pane it made. Panes and UI sessions point back at
// their manager without holding it; the manager cuts those links when it goes, and a part without
// manager behaves as without host. Everything runs on the script (main) thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Client.Export.h"
#include "Client.Interfaces.h"
#include "Client.UI.Host.h"
#include "Common.Classes.Objects.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {

class TRecord;
class TSession;
class TUIManager;

//! What the panes share: the manager that made them and the visibility flag (true at creation).
class KS_CLIENT_API TUIPane : public Tv8Object {
public:
  explicit TUIPane(TUIManager* manager);
  ~TUIPane() override;

  //! The manager, nil once it went.
  TUIManager* Manager() const noexcept { return _UI; }
  bool Visible() const noexcept { return _Visible; }
  //! Gives the object its script object when it has none (Tv8ObjectHelper::EnsureV8Object).
  void EnsureV8Object();

protected:
  //! The host's session interface, nil without manager or interface.
  IUISessionEvents* Host() const noexcept;
  //! Stores the flag; true when it changed.
  bool ChangeVisible(bool flag) noexcept;
  //! Stores the flag and, when it changed, tells the host through its member.
  void ChangeVisible(bool flag, void (IUISessionEvents::*tell)(bool));

private:
  friend class TUIManager;
  TUIManager* _UI;  //!< not counted
  bool _Visible = true;
};

//! The main view; it keeps the flag but has no visibility of its own.
class KS_CLIENT_API TUIMainView : public TUIPane {
public:
  using TUIPane::TUIPane;
  ~TUIMainView() override;
  void LockUI();
  void UnlockUI();
};

//! The toolbar; a change of visibility reaches the host.
class KS_CLIENT_API TUIToolbar : public TUIPane {
public:
  using TUIPane::TUIPane;
  ~TUIToolbar() override;
  using TUIPane::Visible;
  void Visible(bool flag);
};

//! The main menu; a change of visibility reaches the host.
class KS_CLIENT_API TUIMainMenu : public TUIPane {
public:
  using TUIPane::TUIPane;
  ~TUIMainMenu() override;
  using TUIPane::Visible;
  void Visible(bool flag);
};

//! The messages pane; a change of visibility reaches the host (the messages themselves go to the
//! session's reports).
class KS_CLIENT_API TUIMessages : public TUIPane {
public:
  using TUIPane::TUIPane;
  ~TUIMessages() override;
  using TUIPane::Visible;
  void Visible(bool flag);
};

//! The status bar: a change of visibility reaches the host with an empty text, a text with the
//! current visibility.
class KS_CLIENT_API TUIStatusBar : public TUIPane {
public:
  using TUIPane::TUIPane;
  ~TUIStatusBar() override;
  using TUIPane::Visible;
  void Visible(bool flag);
  //! Shows the text; it is not stored.
  void Status(const std::string& text);
};

//! Another client session on this computer, by the host's handle.
class KS_CLIENT_API TUISession : public Tv8Object {
public:
  TUISession(TUIManager* manager, uint64_t handle);
  ~TUISession() override;

  uint64_t Handle() const noexcept { return _session; }
  //! The manager, nil once it went.
  TUIManager* Manager() const noexcept { return _UI; }
  //! Asks the host to deliver the text to that session; nothing without manager or host.
  void SendMessage(const std::string& text);
  //! Gives the object its script object when it has none (Tv8ObjectHelper::EnsureV8Object).
  void EnsureV8Object();

private:
  friend class TUIManager;
  TUIManager* _UI;  //!< not counted
  uint64_t _session;
};

//! The navigation tree as the manager holds it (the script API's TUINavigation, which stands on
//! the applications above this layer): cleared at logout, cut off when the manager goes.
class KS_CLIENT_API TUINavigationModel : public Tv8Object {
public:
  using Tv8Object::Tv8Object;
  ~TUINavigationModel() override;
  //! Drops the tree and its source.
  virtual void Clear() = 0;
  //! The manager goes: nothing of the tree reaches it or the host from then on.
  virtual void DetachFromManager() = 0;
};

//! The session's user-interface manager.
class KS_CLIENT_API TUIManager : public Tv8Object, public ISessionUI {
public:
  //! A manager of the session (not counted); it makes no part.
  explicit TUIManager(TSession* session);
  //! Lets the host go (view, session, navigation), cuts the links of its panes and UI sessions and
  //! releases the panes (main view, toolbar, main menu, messages, status bar).
  ~TUIManager() override;

  // ---- the host

  //! Replace the host interface of that kind (the new one is held, the old one released); nil
  //! detaches.
  void Sync(const TRef<IUINavigationEvents>& events);
  void Sync(const TRef<IUIViewEvents>& events);
  void Sync(const TRef<IUISessionEvents>& events);
  IUIViewEvents* ViewEvents() const noexcept { return _ViewEvents.get(); }
  IUISessionEvents* SessionEvents() const noexcept { return _SessionEvents.get(); }
  IUINavigationEvents* NavigationEvents() const noexcept { return _NavigationEvents.get(); }
  //! False while the manager goes: no navigation event reaches the host then.
  bool NavigationEventsEnabled() const noexcept { return _NavigationEventsEnabled; }
  //! Turned off while the navigation tree is rebuilt, so that the host sees the tree once whole.
  void NavigationEventsEnabled(bool flag) noexcept { _NavigationEventsEnabled = flag; }
  //! Clears the navigation tree, when there is one.
  void Clear();
  //! The navigation tree, nil until one was given (TUINavigation::Of makes it).
  TUINavigationModel* Navigation() const noexcept { return _Navigation.get(); }
  //! Holds the tree (the one before is detached and let go).
  void Navigation(const TRef<TUINavigationModel>& navigation);
  //! The session's logout: view, session and navigation interface detached in that order, then
  //! Clear.
  void DetachHost() override;
  TSession* Session() const noexcept { return _Session; }

  // ---- the panes, each made on first request and kept; no new reference

  TUIMainView* MainView();
  TUIToolbar* Toolbar();
  TUIMainMenu* MainMenu();
  TUIMessages* Messages();
  TUIStatusBar* StatusBar();

  // ---- the main window (the session interface)

  void LockUI();
  void UnlockUI();
  //! The main window's handle; 4294967295 without a host (the low 32 bits set, not a 64-bit -1).
  uint64_t HWND();
  //! A variant array of new UI sessions, one per handle the host reports (new ones on each call);
  //! unassigned without a host.
  Variant Sessions();

  // ---- the cursor and the dialogs (the view interface, no view)

  //! The session window's cursor; 0 without a host.
  int32_t Cursor();
  void Cursor(int32_t cursor);
  //! "alert" with the value. Without a host the value's text is reported to the session with the
  //! kind given (a notice unless the caller says otherwise), so that a headless run keeps it.
  void Alert(const Variant& value, int32_t kindWithoutHost = 0);
  //! "confirm" with the question; the answer as V2Bool with default false; false without a host.
  bool Confirm(const std::string& question);
  //! "prompt" with both texts (an omitted default input is the empty text); the host's answer as
  //! it is.
  Variant Prompt(const std::string& text, const std::string& defaultInput);
  //! "browse" with the options object, whose fields the host reads; its answer as it is.
  Variant Browse(TBrowseOptions* options);
  //! "toastNotify" with the four values; the host's answer as it is.
  Variant ToastNotify(const Variant& title, const Variant& text, const Variant& launch, const Variant& image);
  //! "printers"; the host's answer as it is.
  Variant Printers();
  //! "selectPrinter" and "getDefaultPrinter": the host's answer as a text, empty without a host.
  std::string SelectPrinter();
  std::string GetDefaultPrinter();
  //! "setDefaultPrinter" with the name.
  void SetDefaultPrinter(const std::string& name);

  //! For the host: runs the properties application of the record, a document file's
  //! ("System.Internals.FilePropertiesApp") or any other record's ("System.Internals.PropertiesApp"),
  //! made with the record and run; nothing for nil. What the script raises, also a failing import,
  //! reaches the caller; the application's own run is not waited for.
  void ShowObjectProperties(TRecord* record);

  //! Gives the object its script object when it has none (Tv8ObjectHelper::EnsureV8Object).
  void EnsureV8Object();

private:
  friend class TUISession;
  //! The generic call with no view; unassigned without the view interface.
  Variant Call(const std::string& method, const std::vector<Variant>& arguments);
  template <class T>
  T* Pane(TRef<T>& slot);

  TSession* _Session;  //!< not counted
  TRef<IUINavigationEvents> _NavigationEvents;
  bool _NavigationEventsEnabled = true;
  TRef<IUIViewEvents> _ViewEvents;
  TRef<IUISessionEvents> _SessionEvents;
  TRef<TUIToolbar> _Toolbar;
  TRef<TUIMainView> _MainView;
  TRef<TUIMainMenu> _MainMenu;
  TRef<TUIMessages> _Messages;
  TRef<TUIStatusBar> _StatusBar;
  TRef<TUINavigationModel> _Navigation;
  //! The UI sessions it made that still live (not counted; each forgets itself when it goes).
  std::vector<TUISession*> fSessions;
};

}  // namespace kestrova
