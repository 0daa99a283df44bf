// Client.UI.Host.h - module Client.UI.Host, the host part of module Client.Application: the
// boundary between the user-interface model and the desktop client that renders it. The host
// implements the three interfaces below and attaches them to a session's UI manager
// (TUIManager::Sync); the model never draws anything, every visible effect is a call on one of
// them, and without them every call is skipped or answered by the model's default.
//
// The interfaces are counted (the manager holds one reference of each it is given) and carry no
// identifier: the model holds them in typed fields and never asks for them. Every call is made on
// the script (main) thread, and the host calls into the model only there. Texts are UTF-8 like
// every text of the system; an integer is in pixels unless said otherwise; a pointer argument
// that may be nil is one the model does not want (getters) or does not change (setters), and
// the host reads or writes only through the pointers it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Client.Export.h"
#include "Common.Interfaces.Base.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {

class TDataRecords;
class Tv8Object;
class TUIFont;
class TUINavigation;
class TUINavigationNode;
class TUINavigationNodes;
class TUIView;

//! A rectangle by its edges, in pixels.
struct TUIRectF {
  float Left = 0;
  float Top = 0;
  float Right = 0;
  float Bottom = 0;
};

//! A point, in pixels.
struct TUIPoint {
  int32_t X = 0;
  int32_t Y = 0;
};

//! The size a text takes, in pixels; -1 each when nothing measured it.
struct TUIExtent {
  int32_t Width = -1;
  int32_t Height = -1;
};

//! What the host calls when a view really closes, with the result the view was closed with.
using TUIViewCloseCallback = std::function<void(const Variant& result)>;

//! The host's side of views, and the generic named call of the manager's dialogs (view nil).
class KS_CLIENT_API IUIViewEvents : public virtual IInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The host makes its side of the view: the implementation object it keeps per view, and the
  //! visible, top-most and border flags it may change.
  virtual void CreateView(TUIView* view, TRef<IInterface>& implementation, bool& visible, bool& topMost,
                          bool& border) = 0;
  virtual void BeforeDestroyView(TUIView* view, IInterface* implementation) = 0;
  //! The last call for the view, which has forgotten the implementation object already.
  virtual void DestroyView(TUIView* view, IInterface* implementation) = 0;
  virtual void SetParent(TUIView* view, TUIView* parent) = 0;
  virtual std::string GetName(TUIView* view) = 0;
  virtual void SetName(TUIView* view, const std::string& name) = 0;
  virtual void SetCaption(TUIView* view, const std::string& caption) = 0;
  //! The alignment, as the values of the script class "Align".
  virtual int32_t GetAlign(TUIView* view) = 0;
  //! changed: the alignment differs from the host's current one.
  virtual void SetAlign(TUIView* view, int32_t align, bool changed) = 0;
  //! The view's cursor; the session window's for a nil view.
  virtual int32_t GetCursor(TUIView* view) = 0;
  virtual void SetCursor(TUIView* view, int32_t cursor) = 0;
  virtual void SetTabStop(TUIView* view, bool tabStop) = 0;
  virtual int32_t GetTabOrder(TUIView* view) = 0;
  virtual void SetTabOrder(TUIView* view, int32_t order) = 0;
  virtual void SetBounds(TUIView* view, float left, float top, float width, float height) = 0;
  virtual TUIRectF GetBounds(TUIView* view) = 0;
  virtual int32_t GetLeft(TUIView* view) = 0;
  virtual void SetLeft(TUIView* view, int32_t left) = 0;
  //! Also asked with a nil view, for a view without parent.
  virtual int32_t GetWidth(TUIView* view) = 0;
  virtual void SetWidth(TUIView* view, int32_t width) = 0;
  //! Also asked with a nil view, for a view without parent.
  virtual int32_t GetHeight(TUIView* view) = 0;
  virtual void SetHeight(TUIView* view, int32_t height) = 0;
  virtual int32_t GetTop(TUIView* view) = 0;
  virtual void SetTop(TUIView* view, int32_t top) = 0;
  virtual void GetMargins(TUIView* view, int32_t* left, int32_t* top, int32_t* right, int32_t* bottom) = 0;
  virtual void SetMargins(TUIView* view, const int32_t* left, const int32_t* top, const int32_t* right,
                          const int32_t* bottom) = 0;
  //! The size in points.
  virtual void GetFont(TUIView* view, std::string* name, int32_t* size, bool* bold, bool* italic, bool* underline,
                       bool* strikeout) = 0;
  virtual void SetFont(TUIView* view, const std::string* name, const int32_t* size, const bool* bold,
                       const bool* italic, const bool* underline, const bool* strikeout) = 0;
  virtual std::string GetForeground(TUIView* view) = 0;
  virtual void SetForeground(TUIView* view, const std::string& colour) = 0;
  virtual std::string GetBackground(TUIView* view) = 0;
  virtual void SetBackground(TUIView* view, const std::string& colour) = 0;
  virtual void SetVisible(TUIView* view, bool visible) = 0;
  virtual void SetBorder(TUIView* view, bool border) = 0;
  virtual void SetEnabled(TUIView* view, bool enabled) = 0;
  virtual std::string GetHint(TUIView* view) = 0;
  virtual void SetHint(TUIView* view, const std::string& hint) = 0;
  //! The average character width.
  virtual int32_t CharWidth(TUIView* view) = 0;
  virtual int32_t CharHeight(TUIView* view) = 0;
  //! The text's size in the font (nil: the view's).
  virtual TUIExtent GetTextExtent(TUIView* view, const std::string& text, TUIFont* font) = 0;
  virtual void Invalidate(TUIView* view) = 0;
  virtual void LockUI(TUIView* view) = 0;
  virtual void UnlockUI(TUIView* view) = 0;
  //! Shows a top-level view with the button captions; close is called when it really closes.
  virtual Variant Show(TUIView* view, const std::vector<std::string>& buttons, TUIViewCloseCallback close) = 0;
  virtual void Hide(TUIView* view) = 0;
  //! closed is true on entry; the host clears it to refuse or postpone the close.
  virtual void Close(TUIView* view, const Variant& result, bool& closed, TUIViewCloseCallback close) = 0;
  virtual void Focus(TUIView* view) = 0;
  //! The generic named call: the manager's dialogs (view nil, the method names of TUIManager) and
  //! the scripts' calls of a view; the arguments in order.
  virtual Variant Call(TUIView* view, const std::string& method, const std::vector<Variant>& arguments) = 0;
  //! A script handler of the event was set (a script function) or removed (nil).
  virtual void EventChanged(TUIView* view, const std::string& name, Tv8Object* handler) = 0;
  //! The view's native handle (asked only while the view has an implementation object).
  virtual uint64_t HWND(TUIView* view) = 0;
  virtual TUIPoint ClientToParent(TUIView* view, TUIView* parent, TUIPoint& point) = 0;
  //! The view's image data.
  virtual Variant Screenshot(TUIView* view) = 0;

protected:
  ~IUIViewEvents() = default;
};

//! The host's main window: its handle, the other client sessions on the computer, and the
//! visibility and locking of the main panes.
class KS_CLIENT_API IUISessionEvents : public virtual IInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The main window's native handle.
  virtual uint64_t HWND() = 0;
  //! The handles of the client sessions open on this computer.
  virtual std::vector<uint64_t> Sessions() = 0;
  virtual void SendMessage(uint64_t session, const std::string& text) = 0;
  virtual void LockUI() = 0;
  virtual void UnlockUI() = 0;
  virtual void NavigationLockUI() = 0;
  virtual void NavigationUnlockUI() = 0;
  virtual void MainViewLockUI() = 0;
  virtual void MainViewUnlockUI() = 0;
  virtual void NavigationVisible(bool visible) = 0;
  virtual void ToolbarVisible(bool visible) = 0;
  virtual void MainMenuVisible(bool visible) = 0;
  virtual void MessagesVisible(bool visible) = 0;
  //! The status bar's visibility and text: a visibility change comes with an empty text, a text
  //! with the bar's current visibility.
  virtual void StatusBar(bool visible, const std::string& text) = 0;

protected:
  ~IUISessionEvents() = default;
};

//! The host's navigation tree. The model calls all but GetFocused and SetFocused only while the
//! manager lets navigation events through (not while the tree is rebuilt or the manager goes).
class KS_CLIENT_API IUINavigationEvents : public virtual IInterface {
  KS_INTERFACE_WITHOUT_ID
  //! A node list gained a node (parent nil: the root; list nil for the root).
  virtual void NodeAdded(TUINavigationNode* parent, TUINavigationNode* node, TUINavigationNodes* list) = 0;
  virtual void NodeChanged(TUINavigationNode* node) = 0;
  virtual void NodeRemoved(TUINavigationNode* parent, TUINavigationNode* node, TUINavigationNodes* list) = 0;
  virtual void ExpandNode(TUINavigationNode* node, bool expand, bool recursive) = 0;
  virtual bool IsExpanded(TUINavigationNode* node) = 0;
  virtual void ShowSearchBox(TUINavigation* navigation, bool show) = 0;
  //! The focused node, nil when none.
  virtual TUINavigationNode* GetFocused() = 0;
  virtual void SetFocused(TUINavigationNode* node) = 0;
  //! The tree was rebuilt from that application list.
  virtual void SourceChanged(TDataRecords* applications) = 0;

protected:
  ~IUINavigationEvents() = default;
};

//! Implemented, when at all, by the host's implementation object of a view: the model asks it
//! whether the view is being designed.
class KS_CLIENT_API IPageDesignerControl : public virtual IInterface {
  KS_INTERFACE(IPageDesignerControl, "{455184A0-3882-4239-BD31-364CAACA7300}")
  virtual bool DesignMode() = 0;

protected:
  ~IPageDesignerControl() = default;
};

}  // namespace kestrova
