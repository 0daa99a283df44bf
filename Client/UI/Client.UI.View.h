// Client.UI.View.h - module Client.UI.View, the view part of module Client.Application: TUIView,
// one window or control a script application builds, and TUITopmostView, a top-level window of
// its application; the view-bound font, font style and margins, whose values live in the host.
//
// A view keeps what scripts set (caption, sizes in their units, flags, handlers), sends every
// visible change to the desktop host through the manager's IUIViewEvents, keeps its tree of
// children, lays out children with relative sizes and runs the close and destruction sequence.
// Without a host (the command-line runner) every getter answers its default and every setter only
// stores; a view then never gets an implementation object, so that it reads as disposed.
//
// Ownership: a view holds its children (their script objects strong while listed), its font and
// margins; it points at its manager, its application and its parent without holding them, and
// never follows those links once their target is gone. Everything runs on the script (main)
// thread; the host's holds (AddRefUI) are counted atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Client.Command.h"
#include "Client.Export.h"
#include "Client.Font.h"
#include "Client.Margins.h"
#include "Client.Size.h"
#include "Client.UI.Events.h"
#include "Client.UI.Host.h"
#include "Common.Classes.Objects.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {

class TUIManager;
class TUIView;
class Tv8Function;

//! The built-in events, each with its flag: the firing operations run only handlers registered
//! through their own setters (a handler stored through Event alone is announced but not fired).
enum TUIBuiltinEvent : uint8_t {
  beDispose,
  beClick,
  beDoubleClick,
  beContextMenu,
  beKeyDown,
  beClose,
  beActivate,
  beMouseDown,
  beMouseUp,
  beMouseMove,
  beFocus,
  beFocusLost,
  beResize,
  beBuiltinCount
};

//! The script alignment values ("Align").
enum TUIAlign : int32_t { alNone = 0, alTop = 1, alBottom = 2, alLeft = 3, alRight = 4, alClient = 5 };

//! What a view asks of the application instance it belongs to (the script side's applications
//! implement it; not counted: the view reaches it through the object's link).
class KS_CLIENT_API IUIViewApplication {
public:
  //! A top-most view joins the instance's list, and the instance its cache entry's running
  //! instances (listed once).
  virtual void TopmostViewAdded(TUIView* view) = 0;
  //! The view leaves the instance's list (nothing when it is not listed).
  virtual void TopmostViewRemoved(TUIView* view) = 0;
  //! A top-most view's registration in the cache ends: the instance leaves its running instances
  //! once no registered top-most view is left.
  virtual void TopmostViewUnregistered(TUIView* view) = 0;
  //! The caption of a new top-most view: the application's label, else its cache record's.
  virtual std::string TopmostViewCaption() = 0;
  //! A report of the view (kind 0 information, 1 warning, 2 error) through the application.
  virtual void ViewReport(int32_t kind, const std::string& text, int32_t depth) = 0;
  //! A click or double click no view handled (doubleClick: the double click); the application's
  //! handler's "handled", False without one (onSuccess called at once then).
  virtual bool ViewClick(bool doubleClick, const TMouseEventArg& arg, TSuccessCallback<> onSuccess,
                         TErrorCallback onError) = 0;
  //! An activation that reached the application, started at the origin view.
  virtual bool ViewActivate(TUIView* origin, TSuccessCallback<> onSuccess, TErrorCallback onError) = 0;
  //! The application's context-menu commands for a point of one of its views.
  virtual TCommandList ViewContextMenu(const TMouseEventArg& arg) = 0;

protected:
  ~IUIViewApplication() = default;
};

class TUIViewFont;
class TUIViewMargins;

//! A view of the user-interface model.
class KS_CLIENT_API TUIView : public Tv8Object {
public:
  //! A view bound to the script instance (either may be nil), visible, without application,
  //! parent or host side.
  TUIView(TObject* context, void* instance, TUIManager* manager);
  //! The first constructor, then the creation: a top-most view joins its application, a view with
  //! a parent its parent's children, and the host makes its side (CreateView).
  TUIView(TObject* context, void* instance, TUIManager* manager, const std::string& library,
          const std::string& implementationClass, const std::string& scriptClass, Tv8Object* application,
          TUIView* parent, bool topMost, bool visible);
  //! Destroys the host side (a failing dispose handler is reported, never let out) and lets the
  //! children, font and margins go.
  ~TUIView() override;

  // ---- links

  //! The manager, nil once it went.
  TUIManager* Manager() const noexcept;
  //! The view interface, nil without manager or host.
  IUIViewEvents* Host() const noexcept;
  //! The application as its object and as the view's interface; nil when none or gone.
  Tv8Object* Application() const noexcept;
  IUIViewApplication* ApplicationInterface() const noexcept;
  TUIView* Parent() const noexcept { return _parent; }
  const std::vector<TRef<TUIView>>& Children() const noexcept { return _children; }
  bool TopMost() const noexcept { return _topMost; }
  IInterface* Implementation() const noexcept { return _view_implementation.get(); }
  const std::string& ScriptClass() const noexcept { return _view_js_class; }
  const std::string& ImplementationClass() const noexcept { return _view_implementation_class; }
  const std::string& ImplementationLibrary() const noexcept { return _view_implementation_library; }

  // ---- properties

  std::string GetName();
  void SetName(const std::string& name);
  const std::string& GetCaption() const noexcept { return _caption; }
  void SetCaption(const std::string& caption);
  int32_t GetAlign();
  void SetAlign(int32_t align);
  //! A size in its own unit; unset, the host's pixels (0 without host).
  Variant GetLeft();
  Variant GetTop();
  Variant GetWidth();
  Variant GetHeight();
  //! Stores the size (an invalid one raises the size warning and changes nothing) and sends its
  //! pixels: percent of the parent's extent, characters times the character size (+2 for heights).
  void SetLeft(const Variant& value);
  void SetTop(const Variant& value);
  void SetWidth(const Variant& value);
  void SetHeight(const Variant& value);
  TUISize& LeftSize() noexcept { return _left; }
  TUISize& TopSize() noexcept { return _top; }
  TUISize& WidthSize() noexcept { return _width; }
  TUISize& HeightSize() noexcept { return _height; }
  //! Stores the four as pixels and sends one SetBounds.
  void SetBounds(float left, float top, float width, float height);
  //! The host's bounds; zero without host.
  TUIRectF GetBounds();
  bool GetVisible() const noexcept { return _visible; }
  void SetVisible(bool visible);
  bool GetEnabled() const noexcept { return _enabled; }
  void SetEnabled(bool enabled);
  bool GetBorder() const noexcept { return _border; }
  void SetBorder(bool border);
  int32_t GetCursor();
  void SetCursor(int32_t cursor);
  bool GetTabStop() const noexcept { return _tabstop; }
  void SetTabStop(bool tabStop);
  //! -1 without host.
  int32_t GetTabOrder();
  void SetTabOrder(int32_t order);
  std::string GetBackground();
  void SetBackground(const std::string& colour);
  std::string GetForeground();
  void SetForeground(const std::string& colour);
  std::string GetHint();
  void SetHint(const std::string& hint);
  //! The view's font and margins, made on first request.
  TUIViewFont* GetFont();
  void SetFont(TUIFont* font);
  TUIViewMargins* GetMargins();
  void SetMargins(TUIMargins* margins);
  //! The character size, asked of the host once (-1 until then and without host).
  int32_t CharWidth();
  int32_t CharHeight();
  //! The host's handle while the view has an implementation object, else 4294967295.
  uint64_t HWND();
  bool Disposed() const noexcept { return !_view_implementation; }

  // ---- operations

  //! A view without parent with a host: visible and the host's Show, which takes the callback.
  //! Otherwise visible through the setter, True, and takenCallback (when given) false: the caller
  //! settles its own wait.
  Variant Show(const std::vector<std::string>& buttons, TUIViewCloseCallback close, bool* takenCallback = nullptr);
  void Hide();
  void Focus();
  void LockUI();
  void UnlockUI();
  void Invalidate();
  //! The host's generic call; unassigned without host.
  Variant Call(const std::string& method, const std::vector<Variant>& arguments);
  TUIPoint ClientToParent(TUIPoint point, TUIView* parent);
  TUIExtent GetTextExtent(const std::string& text, TUIFont* font);
  Variant Screenshot();
  bool IsDesignMode();
  void Info(const std::string& text, int32_t depth = 1);
  void Warning(const std::string& text, int32_t depth = 1);
  void Error(const std::string& text, int32_t depth = 1);

  //! Moves the view below the new parent (nil: none): appended there before it leaves the old
  //! one, the host told, the new parent laid out. The view itself or one of its descendants
  //! raises and changes nothing.
  void SetParent(TUIView* parent);
  //! Lays out the children whose sizes are relative (with a host).
  void Resize();
  //! Takes back the host's values as the alignment decides.
  void UpdateBounds();

  //! Asks the view to close. Without a "close" handler it closes (CloseInternal) and answers
  //! False; with one the handler decides through the event's "cancel" (also after an await): a
  //! cancel calls notClosed, a failing handler is reported (kind 2) and calls notClosed too.
  //! Answers the cancel set by the time the handler returned.
  bool Close(const Variant& result, TUIViewCloseCallback close, std::function<void()> notClosed);
  //! Closes: the host may refuse (clearing its flag); closed and not held, the host side goes.
  //! The close callback is called once: by the host when there is one, else once the view closed
  //! (or, at the latest, when it is destroyed).
  void CloseInternal(const Variant& result, TUIViewCloseCallback close);
  void AddRefUI();
  void ReleaseUI();
  //! Without holds left: the host side goes, the children and the application are let go.
  void FreeUI();
  //! Destroys the host side (repeatable: later runs find nothing to destroy).
  void DoOnDestroy();

  // ---- handlers

  //! Sets (nil: removes) the handler of the event, kept strong while set, and tells the host
  //! (EventChanged); the handler before. A built-in name's flag is left as it is.
  TRef<Tv8Function> SetEventHandler(const std::string& name, const TRef<Tv8Function>& handler);
  TRef<Tv8Function> EventHandler(const std::string& name) const;
  //! The same as Event (name, handler) and Event (name).
  TRef<Tv8Function> Event(const std::string& name, const TRef<Tv8Function>& handler) {
    return SetEventHandler(name, handler);
  }
  TRef<Tv8Function> Event(const std::string& name) const { return EventHandler(name); }
  bool EventExists(const std::string& name) const { return static_cast<bool>(EventHandler(name)); }
  //! The built-in setters: the event's flag set for a handler, cleared for nil, then Event.
  TRef<Tv8Function> SetBuiltinHandler(TUIBuiltinEvent event, const TRef<Tv8Function>& handler);
  bool BuiltinEventExists(TUIBuiltinEvent event) const noexcept { return _builtinEventExists[event]; }
  //! The event name of a built-in event.
  static const char* BuiltinEventName(TUIBuiltinEvent event) noexcept;

  // ---- firing (the host's; the callbacks are optional)

  //! Calls the named handler with the view as this. With a success callback the outcome goes to
  //! the callbacks once the handler finished (the view held until then) and unassigned is
  //! answered; without, the handler's value (a failure also reaches onError, when given).
  Variant FireEvent(const std::string& name, const std::vector<Variant>& arguments, TSuccessCallback<Variant> onSuccess,
                    TErrorCallback onError);
  //! A mouse event: with a handler its "handled" as the handler left it on return; what is not
  //! handled, once the handler finished, travels to the parent (the point translated,
  //! ClientToParent), else, for clicks and double clicks, to the application, else ends with
  //! onSuccess. A failing handler reaches onError and nothing travels.
  bool Click(const TMouseEventArg& arg, TSuccessCallback<> onSuccess, TErrorCallback onError);
  bool DblClick(const TMouseEventArg& arg, TSuccessCallback<> onSuccess, TErrorCallback onError);
  bool MouseDown(const TMouseEventArg& arg, TSuccessCallback<> onSuccess, TErrorCallback onError);
  bool MouseUp(const TMouseEventArg& arg, TSuccessCallback<> onSuccess, TErrorCallback onError);
  bool MouseMove(const TMouseEventArg& arg, TSuccessCallback<> onSuccess, TErrorCallback onError);
  //! A key: as the mouse events, without the application step; onSuccess gets the handled flag
  //! (False when nobody handled it).
  bool KeyDown(const TKeyEventArg& arg, TSuccessCallback<bool> onSuccess, TErrorCallback onError);
  //! Runs every activate handler from this view up to the application; False with a handler.
  bool Activate(TUIView* origin, TSuccessCallback<> onSuccess, TErrorCallback onError);
  //! False; with a handler onSuccess once it finished, without one no callback at all.
  bool Resize(TUIView* view, TSuccessCallback<> onSuccess, TErrorCallback onError);
  //! False; with a handler onSuccess(False) once it finished, without one no callback at all.
  bool Focus(TSuccessCallback<bool> onSuccess, TErrorCallback onError);
  bool FocusLost(TSuccessCallback<bool> onSuccess, TErrorCallback onError);
  //! The commands of the "contextMenu" handler's answer, then the parent's for the translated
  //! point, then the application's once (by the outermost view of that application). A handler
  //! answering a promise raises "contextMenu handler cannot return a promise.".
  TCommandList ContextMenu(const TMouseEventArg& arg);
  //! The commands of the script property "commands"; a promise raises "commands handler cannot
  //! return a promise.".
  TCommandList Commands();
  //! The record of the last mouse-down.
  const TMouseEventArg& LastMouseDown() const noexcept { return _mouseDownArg; }

  // ---- the built-in setters (a handler sets the flag, nil clears it; the handler before)

  TRef<Tv8Function> Click(const TRef<Tv8Function>& handler) { return SetBuiltinHandler(beClick, handler); }
  TRef<Tv8Function> DblClick(const TRef<Tv8Function>& handler) { return SetBuiltinHandler(beDoubleClick, handler); }
  TRef<Tv8Function> ContextMenu(const TRef<Tv8Function>& handler) {
    return SetBuiltinHandler(beContextMenu, handler);
  }
  TRef<Tv8Function> KeyDown(const TRef<Tv8Function>& handler) { return SetBuiltinHandler(beKeyDown, handler); }
  TRef<Tv8Function> Close(const TRef<Tv8Function>& handler) { return SetBuiltinHandler(beClose, handler); }
  TRef<Tv8Function> Activate(const TRef<Tv8Function>& handler) { return SetBuiltinHandler(beActivate, handler); }
  TRef<Tv8Function> MouseDown(const TRef<Tv8Function>& handler) { return SetBuiltinHandler(beMouseDown, handler); }
  TRef<Tv8Function> MouseUp(const TRef<Tv8Function>& handler) { return SetBuiltinHandler(beMouseUp, handler); }
  TRef<Tv8Function> MouseMove(const TRef<Tv8Function>& handler) { return SetBuiltinHandler(beMouseMove, handler); }
  TRef<Tv8Function> Focus(const TRef<Tv8Function>& handler) { return SetBuiltinHandler(beFocus, handler); }
  TRef<Tv8Function> FocusLost(const TRef<Tv8Function>& handler) { return SetBuiltinHandler(beFocusLost, handler); }
  TRef<Tv8Function> Resize(const TRef<Tv8Function>& handler) { return SetBuiltinHandler(beResize, handler); }
  //! Anything but a function counts as none.
  TRef<Tv8Function> Dispose(const TRef<Tv8Function>& handler) { return SetBuiltinHandler(beDispose, handler); }

  //! Gives the object its script object when it has none (Tv8ObjectHelper::EnsureV8Object).
  void EnsureV8Object();
  //! The views alive in the process (for the lifetime checks).
  static int64_t LiveViews() noexcept;

private:
  friend class TUIManager;
  void DoOnCreate();
  //! The parent's extent as the host reports it (the top-level one for none).
  int32_t ParentWidth();
  int32_t ParentHeight();
  void RemoveChild(TUIView* child);
  void ClearChildren();
  //! Reports a failure of a handler (kind 2) through the application or the session.
  void ReportFailure(const std::string& what, const std::string& text);
  //! Calls the pending close callbacks with an unassigned result.
  void SettleCloseCallbacks();
  void RemoveHandlers();
  //! Runs the handler with this view as this and the event; done gets nil once it fulfilled, or
  //! the failure's record. The view and the event are held until then. The event's flags as the
  //! handler returned.
  TViewEventAtReturn CallHandler(const TRef<Tv8Function>& handler, const TRef<Tv8JsViewEvent>& event,
                   std::function<void(TErrorData* failure)> done);
  //! The handler of a built-in event whose flag is set, with a live context; nil otherwise.
  TRef<Tv8Function> BuiltinHandler(TUIBuiltinEvent event) const;
  //! The mouse-event object of a firing: reused for mouse down, up and move while idle.
  TRef<Tv8JsViewMouseEvent> MouseEventObject(TUIBuiltinEvent event, Tv8Context* context);
  bool FireMouse(TUIBuiltinEvent event, const TMouseEventArg& arg, TSuccessCallback<> onSuccess,
                 TErrorCallback onError);
  //! What nobody handled here goes on: to the parent, else (clicks) the application, else done.
  bool PassMouse(TUIBuiltinEvent event, const TMouseEventArg& arg, TSuccessCallback<> onSuccess,
                 TErrorCallback onError);
  bool PassKey(const TKeyEventArg& arg, TSuccessCallback<bool> onSuccess, TErrorCallback onError);
  bool PassActivate(TUIView* origin, TSuccessCallback<> onSuccess, TErrorCallback onError);
  //! Resize, focus and focusLost: the handler's completion only.
  void FireSimple(TUIBuiltinEvent event, std::function<void()> finished, TErrorCallback onError);
  TMouseEventArg ToParent(const TMouseEventArg& arg);
  //! The session commands are read with.
  TSessionBase* CommandSession() const noexcept;
  //! The application's context-menu commands come once, from the outermost view of it.
  bool OutermostOfApplication() const noexcept;

  TRef<Tv8ObjectLink> _UI;   //!< the manager, not held
  TRef<Tv8ObjectLink> _app;  //!< the application, not held
  bool _app_cache_register = false;
  TUIView* _parent = nullptr;  //!< not counted; cleared by the parent when it goes
  bool _topMost = false;
  std::string _caption;
  std::string _view_implementation_library;
  TRef<IInterface> _view_implementation;
  std::string _view_implementation_class;
  std::string _view_js_class;
  std::vector<TRef<TUIView>> _children;
  TUISize _left, _top, _width, _height;
  TRef<TUIViewFont> _font;
  TRef<TUIViewMargins> _margins;
  bool _visible = true;
  bool _tabstop = true;
  bool _enabled = true;
  bool _border = true;
  int32_t _cursor = 0;
  bool _resizeDisable = false;
  int32_t _charWidth = -1;
  int32_t _charHeight = -1;
  std::map<std::string, TRef<Tv8Function>> _events;
  bool _builtinEventExists[beBuiltinCount] = {};
  bool _destroying = false;
  bool _destructing = false;
  TMouseEventArg _mouseDownArg;
  TRef<Tv8JsViewMouseEvent> _mouseDownJsArg, _mouseUpArgJs, _mouseMoveArgJs;
  std::atomic<int32_t> _UIRefCount{0};
  //! Close callbacks taken without a host, called when the view closed or goes.
  std::vector<TUIViewCloseCallback> fPendingClose;
};

//! A top-level window of its application; it has its own script class.
class KS_CLIENT_API TUITopmostView : public TUIView {
public:
  using TUIView::TUIView;
  ~TUITopmostView() override;
};

//! A view's font style: read from and sent to the host flag by flag.
class KS_CLIENT_API TUIViewFontStyle : public TUIFontStyle {
public:
  //! The view is the font's when the font is a view font.
  TUIViewFontStyle(TObject* context, void* instance, TUIFont* font) noexcept;
  ~TUIViewFontStyle() override;
  bool GetBold() override;
  bool GetItalic() override;
  bool GetUnderline() override;
  bool GetStrikeout() override;
  void SetBold(bool flag) override;
  void SetItalic(bool flag) override;
  void SetStrikeout(bool flag) override;
  void SetUnderline(bool flag) override;

private:
  friend class TUIView;
  IUIViewEvents* Host() const noexcept;
  TUIView* _view;  //!< not counted; cleared when the view goes
};

//! A view's font: read from and sent to the host value by value.
class KS_CLIENT_API TUIViewFont : public TUIFont {
public:
  TUIViewFont(TObject* context, void* instance, TUIView* view);
  ~TUIViewFont() override;
  std::string GetName() override;
  int32_t GetSize() override;
  void SetName(const std::string& name) override;
  void SetSize(int32_t size) override;
  //! As TUIFont::Assign, every value sent; the view-bound style stays.
  void Assign(TUIFont* font);
  TUIView* View() const noexcept { return _view; }

private:
  friend class TUIView;
  IUIViewEvents* Host() const noexcept;
  TUIView* _view;  //!< not counted; cleared when the view goes
};

//! A view's margins: an unset side read from the host, every change sent in pixels.
class KS_CLIENT_API TUIViewMargins : public TUIMargins {
public:
  TUIViewMargins(TObject* context, void* instance, TUIView* view) noexcept;
  ~TUIViewMargins() override;
  Variant GetBottom() override;
  Variant GetLeft() override;
  Variant GetRight() override;
  Variant GetTop() override;
  void SetBottom(const Variant& value) override;
  void SetLeft(const Variant& value) override;
  void SetRight(const Variant& value) override;
  void SetTop(const Variant& value) override;
  //! Copies the sides and sends them in one call; an unset side is sent as unchanged (no pointer).
  void Assign(TUIMargins* margins) override;

private:
  friend class TUIView;
  IUIViewEvents* Host() const noexcept;
  //! Asks the host for an unset side.
  Variant HostSide(const TUISize& side, int32_t which);
  //! Sends one side in pixels.
  void SendSide(TUISize& side, int32_t which);
  TUIView* _view;  //!< not counted; cleared when the view goes
};

}  // namespace kestrova
