// Client.UI.View.cpp - views: values and their host calls, relative sizes and layout, the tree,
// closing, the host's holds and destruction; the view-bound font, font style and margins.
#include "Client.UI.View.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "Client.Session.h"
#include "Client.UI.Manager.h"
#include "Common.Exception.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Variants.h"
#include "v8.Context.h"
#include "v8.Eval.h"
#include "v8.Handles.h"
#include "v8.Values.h"

namespace kestrova {

namespace {

// Views keep their own copy of what scripts set and pass it to the host through the manager's view
// interface, looked up anew on each use, so a view also works with no host attached. Parents own
// their children through the child list, while the link back is a plain pointer that is cut when
// either side goes. Mouse, key and activate events start at one view, run its script handler and
// climb to the parent and in the end to the application until something stops them. Closing asks
// the "close" handler first, then the host; destruction runs through DoOnDestroy, which can be
// entered more than once and hands the implementation back a single time. Fonts and margins are
// made on first use and talk to the same host through their view.
std::atomic<int64_t> gLiveViews{0};

//! Calls the handler with the view as this and the event, and settles with [its value]: a
//! promise fulfilled without a value reaches the binding's success callback only inside an array.
//! A handler that throws at once rejects the same way as one whose promise fails later.
const char* const kCallHandler = "(h, self, e) => new Promise((r) => r(h.call(self, e))).then((v) => [v])";
//! The same with the arguments of FireEvent.
const char* const kApplyHandler = "(h, self, a) => new Promise((r) => r(h.apply(self, a))).then((v) => [v])";

// Gives the error's text in UTF-8, or the word "failed" when there is no record or no text, so
// that a report never ends in nothing.
std::string FailureText(const TErrorData* failure) {
  return failure && failure->_error ? Utf16ToUtf8(failure->_error) : std::string("failed");
}

//! A handler's context while it can still run scripts.
Tv8Context* LiveContext(const TRef<Tv8Function>& handler) {
  // A handler can outlive its context. Callers treat nil here exactly like a missing handler, so
  // events pass on instead of entering a context that is gone.
  Tv8Context* context = handler ? handler->js_context() : nullptr;
  return context && context->_context ? context : nullptr;
}

//! A close callback called at most once, by whoever comes first.
struct TOnceClose {
  TUIViewCloseCallback Callback;
  bool Called = false;
  void operator()(const Variant& result) {
    if (Called) return;
    // Marked before the call, so a callback that closes the view again, or lets it go, cannot run
    // itself a second time.
    Called = true;
    if (Callback) Callback(result);
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// TUIView: construction and links

TUIView::TUIView(TObject* context, void* instance, TUIManager* manager)
    : Tv8Object(context, instance), _UI(manager ? manager->Link() : TRef<Tv8ObjectLink>()) {
  // The long constructor delegates to this one, so each view is counted once whichever constructor
  // made it; the destructor takes the count back.
  ++gLiveViews;
}

// The order matters: links, flags and class names are stored first, then the application learns of
// a topmost view and supplies its caption, then the parent takes its reference, and only then is
// the host asked to create the view. The host therefore sees a view whose parent, application and
// caption are in place. The parent's list keeps the native object, MakeStrong its script object.
TUIView::TUIView(TObject* context, void* instance, TUIManager* manager, const std::string& library,
                 const std::string& implementationClass, const std::string& scriptClass, Tv8Object* application,
                 TUIView* parent, bool topMost, bool visible)
    : TUIView(context, instance, manager) {
  _parent = parent;
  _topMost = topMost;
  _visible = visible;
  _view_implementation_library = library;
  _view_implementation_class = implementationClass;
  _view_js_class = scriptClass;
  _app = application ? application->Link() : TRef<Tv8ObjectLink>();
  _app_cache_register = topMost;
  if (topMost) {
    if (IUIViewApplication* app = ApplicationInterface()) {
      app->TopmostViewAdded(this);
      _caption = app->TopmostViewCaption();
    }
  }
  if (_parent) {
    _parent->_children.push_back(TRef<TUIView>(this));
    Tv8ObjectHelper::MakeStrong(this);
  }
  DoOnCreate();
}

// Goes through the same teardown as an explicit destruction, but with _destructing set, so that no
// new reference to the dying view is taken. Waiting close callbacks are answered after that, and
// the objects that may outlive the view lose their pointer to it before the members are released.
TUIView::~TUIView() {
  _destructing = true;
  try {
    DoOnDestroy();
  } catch (...) {
    // A destructor lets nothing out; DoOnDestroy reports what it can.
  }
  SettleCloseCallbacks();
  // Children that are still referenced elsewhere live on, so their plain pointer to this parent is
  // cut. A child that already has another parent keeps it.
  for (const TRef<TUIView>& child : _children)
    if (child->_parent == this) child->_parent = nullptr;
  // A script may still hold the font, its style or the margins. With _view cleared they find no
  // host and work on their stored values from then on.
  if (_font) {
    _font->_view = nullptr;
    if (auto* style = dynamic_cast<TUIViewFontStyle*>(_font->_style.get())) style->_view = nullptr;
  }
  if (_margins) _margins->_view = nullptr;
  _font = nullptr;
  _margins = nullptr;
  ClearChildren();
  RemoveHandlers();
  --gLiveViews;
}

int64_t TUIView::LiveViews() noexcept { return gLiveViews.load(); }

// The view holds only a link to the manager, so the answer turns nil when the manager goes. Host,
// CommandSession and ReportFailure build on this and must cope with nil on every call.
TUIManager* TUIView::Manager() const noexcept {
  return _UI ? dynamic_cast<TUIManager*>(_UI->Target()) : nullptr;
}

IUIViewEvents* TUIView::Host() const noexcept {
  TUIManager* manager = Manager();
  return manager ? manager->ViewEvents() : nullptr;
}

Tv8Object* TUIView::Application() const noexcept { return _app ? _app->Target() : nullptr; }

IUIViewApplication* TUIView::ApplicationInterface() const noexcept {
  return dynamic_cast<IUIViewApplication*>(Application());
}

// The host receives the flags by reference and may change them, so they travel in local copies and
// are stored back afterwards. Without a host the view keeps its own flags and has no
// implementation, which later makes DoOnDestroy skip the host steps and the dispose handler.
void TUIView::DoOnCreate() {
  IUIViewEvents* host = Host();
  if (!host) return;
  TRef<IInterface> implementation;
  bool visible = _visible, topMost = _topMost, border = _border;
  host->CreateView(this, implementation, visible, topMost, border);
  _view_implementation = implementation;
  _visible = visible;
  _topMost = topMost;
  _border = border;
}

void TUIView::EnsureV8Object() { Tv8ObjectHelper::EnsureV8Object(this); }

// ---------------------------------------------------------------------------------------------
// Properties

std::string TUIView::GetName() {
  IUIViewEvents* host = Host();
  return host ? host->GetName(this) : std::string();
}

void TUIView::SetName(const std::string& name) {
  if (IUIViewEvents* host = Host()) host->SetName(this, name);
}

void TUIView::SetCaption(const std::string& caption) {
  _caption = caption;
  if (IUIViewEvents* host = Host()) host->SetCaption(this, caption);
}

int32_t TUIView::GetAlign() {
  IUIViewEvents* host = Host();
  return host ? host->GetAlign(this) : alNone;
}

void TUIView::SetAlign(int32_t align) {
  IUIViewEvents* host = Host();
  if (!host) return;
  // Compared before the new value is sent, since afterwards the host would already answer the new
  // alignment. The bounds are read again only after a real change, because the alignment decides
  // which of them the host dictates.
  const bool changed = host->GetAlign(this) != align;
  host->SetAlign(this, align, changed);
  if (changed) UpdateBounds();
}

// A view without parent passes nil, so the host decides what the relative sizes of an outermost
// view are measured against. Without a host the answer is 0.
int32_t TUIView::ParentWidth() {
  IUIViewEvents* host = Host();
  return host ? host->GetWidth(_parent) : 0;
}

int32_t TUIView::ParentHeight() {
  IUIViewEvents* host = Host();
  return host ? host->GetHeight(_parent) : 0;
}

int32_t TUIView::CharWidth() {
  // -1 stands for not measured yet. Without a host it stays -1 and is also what the caller gets,
  // so a host attached later is still asked; once measured, the value is kept.
  if (_charWidth == -1)
    if (IUIViewEvents* host = Host()) _charWidth = host->CharWidth(this);
  return _charWidth;
}

int32_t TUIView::CharHeight() {
  if (_charHeight == -1)
    if (IUIViewEvents* host = Host()) _charHeight = host->CharHeight(this);
  return _charHeight;
}

// A size that was set comes back in the form TUISize keeps, so a relative one is not turned into
// pixels here. Only an unset one is answered by the host, or by 0 without a host. Top, width and
// height work alike.
Variant TUIView::GetLeft() {
  if (_left.IsSet()) return _left.Get();
  IUIViewEvents* host = Host();
  return Variant(host ? host->GetLeft(this) : 0);
}

Variant TUIView::GetTop() {
  if (_top.IsSet()) return _top.Get();
  IUIViewEvents* host = Host();
  return Variant(host ? host->GetTop(this) : 0);
}

Variant TUIView::GetWidth() {
  if (_width.IsSet()) return _width.Get();
  IUIViewEvents* host = Host();
  return Variant(host ? host->GetWidth(this) : 0);
}

Variant TUIView::GetHeight() {
  if (_height.IsSet()) return _height.Get();
  IUIViewEvents* host = Host();
  return Variant(host ? host->GetHeight(this) : 0);
}

// The value is stored even without a host. With one, it is resolved against the parent's width and
// the character width; vertical sizes use the parent's height and the character height instead.
void TUIView::SetLeft(const Variant& value) {
  _left.Set(value);
  if (IUIViewEvents* host = Host()) host->SetLeft(this, _left.Get(ParentWidth(), CharWidth(), 0));
}

void TUIView::SetTop(const Variant& value) {
  _top.Set(value);
  if (IUIViewEvents* host = Host()) host->SetTop(this, _top.Get(ParentHeight(), CharHeight(), 0));
}

void TUIView::SetWidth(const Variant& value) {
  _width.Set(value);
  if (IUIViewEvents* host = Host()) host->SetWidth(this, _width.Get(ParentWidth(), CharWidth(), 0));
}

void TUIView::SetHeight(const Variant& value) {
  _height.Set(value);
  if (IUIViewEvents* host = Host()) host->SetHeight(this, _height.Get(ParentHeight(), CharHeight(), 2));
}

// Stores four absolute values but sends them in a single host call, so the host is not led through
// half-changed bounds. The parent's extents are read once for both axes before the call.
void TUIView::SetBounds(float left, float top, float width, float height) {
  _left.Set(Variant(static_cast<double>(left)));
  _top.Set(Variant(static_cast<double>(top)));
  _width.Set(Variant(static_cast<double>(width)));
  _height.Set(Variant(static_cast<double>(height)));
  IUIViewEvents* host = Host();
  if (!host) return;
  const double parentWidth = ParentWidth(), parentHeight = ParentHeight();
  host->SetBounds(this, static_cast<float>(_left.GetF(parentWidth, CharWidth(), 0)),
                  static_cast<float>(_top.GetF(parentHeight, CharHeight(), 0)),
                  static_cast<float>(_width.GetF(parentWidth, CharWidth(), 0)),
                  static_cast<float>(_height.GetF(parentHeight, CharHeight(), 2.0)));
}

TUIRectF TUIView::GetBounds() {
  IUIViewEvents* host = Host();
  return host ? host->GetBounds(this) : TUIRectF{};
}

void TUIView::SetVisible(bool visible) {
  _visible = visible;
  if (IUIViewEvents* host = Host()) host->SetVisible(this, visible);
}

void TUIView::SetEnabled(bool enabled) {
  _enabled = enabled;
  if (IUIViewEvents* host = Host()) host->SetEnabled(this, enabled);
}

void TUIView::SetBorder(bool border) {
  _border = border;
  if (IUIViewEvents* host = Host()) host->SetBorder(this, border);
}

int32_t TUIView::GetCursor() {
  IUIViewEvents* host = Host();
  return host ? host->GetCursor(this) : 0;
}

void TUIView::SetCursor(int32_t cursor) {
  _cursor = cursor;
  if (IUIViewEvents* host = Host()) host->SetCursor(this, cursor);
}

void TUIView::SetTabStop(bool tabStop) {
  _tabstop = tabStop;
  if (IUIViewEvents* host = Host()) host->SetTabStop(this, tabStop);
}

int32_t TUIView::GetTabOrder() {
  IUIViewEvents* host = Host();
  return host ? host->GetTabOrder(this) : -1;
}

void TUIView::SetTabOrder(int32_t order) {
  if (IUIViewEvents* host = Host()) host->SetTabOrder(this, order);
}

std::string TUIView::GetBackground() {
  IUIViewEvents* host = Host();
  return host ? host->GetBackground(this) : std::string();
}

void TUIView::SetBackground(const std::string& colour) {
  if (IUIViewEvents* host = Host()) host->SetBackground(this, colour);
}

std::string TUIView::GetForeground() {
  IUIViewEvents* host = Host();
  return host ? host->GetForeground(this) : std::string();
}

void TUIView::SetForeground(const std::string& colour) {
  if (IUIViewEvents* host = Host()) host->SetForeground(this, colour);
}

std::string TUIView::GetHint() {
  IUIViewEvents* host = Host();
  return host ? host->GetHint(this) : std::string();
}

void TUIView::SetHint(const std::string& hint) {
  if (IUIViewEvents* host = Host()) host->SetHint(this, hint);
}

// Made on first request and then kept, so scripts that ask twice get the same object. The font
// points back at the view without holding it; the destructor cuts that pointer.
TUIViewFont* TUIView::GetFont() {
  if (!_font) _font = MakeRef<TUIViewFont>(nullptr, nullptr, this);
  return _font.get();
}

// The given font is copied value by value into the view's own font and is not kept. A nil font
// sets the defaults.
void TUIView::SetFont(TUIFont* font) { GetFont()->Assign(font); }

TUIViewMargins* TUIView::GetMargins() {
  if (!_margins) _margins = MakeRef<TUIViewMargins>(nullptr, nullptr, this);
  return _margins.get();
}

void TUIView::SetMargins(TUIMargins* margins) { GetMargins()->Assign(margins); }

uint64_t TUIView::HWND() {
  IUIViewEvents* host = Host();
  // Needs both the host and an implementation, so a view that was destroyed or never created
  // answers 4294967295, as the manager's own HWND does without a host.
  return host && _view_implementation ? host->HWND(this) : uint64_t{0xFFFFFFFFu};
}

// ---------------------------------------------------------------------------------------------
// Operations

Variant TUIView::Show(const std::vector<std::string>& buttons, TUIViewCloseCallback close, bool* takenCallback) {
  IUIViewEvents* host = Host();
  // Only an outermost view with a host is shown as a window, and only then is the close callback
  // handed on. In the other case the view is merely made visible, the callback is dropped without
  // a call, and takenCallback set to false tells the caller that no answer will come through it.
  if (!_parent && host) {
    _visible = true;
    if (takenCallback) *takenCallback = true;
    return host->Show(this, buttons, std::move(close));
  }
  if (takenCallback) *takenCallback = false;
  SetVisible(true);
  return Variant(true);
}

void TUIView::Hide() {
  IUIViewEvents* host = Host();
  // Mirrors Show: an outermost view is hidden by the host's Hide, a nested one or one without host
  // by its visible flag. Both ways leave _visible false.
  if (!_parent && host) {
    _visible = false;
    host->Hide(this);
    return;
  }
  SetVisible(false);
}

void TUIView::Focus() {
  if (IUIViewEvents* host = Host()) host->Focus(this);
}
void TUIView::LockUI() {
  if (IUIViewEvents* host = Host()) host->LockUI(this);
}
void TUIView::UnlockUI() {
  if (IUIViewEvents* host = Host()) host->UnlockUI(this);
}
void TUIView::Invalidate() {
  if (IUIViewEvents* host = Host()) host->Invalidate(this);
}

Variant TUIView::Call(const std::string& method, const std::vector<Variant>& arguments) {
  IUIViewEvents* host = Host();
  return host ? host->Call(this, method, arguments) : Variant();
}

TUIPoint TUIView::ClientToParent(TUIPoint point, TUIView* parent) {
  // Without an explicit target the direct parent is meant. With neither a target nor a host the
  // point comes back unchanged, which lets ToParent be called for an outermost view too.
  if (!parent) parent = _parent;
  IUIViewEvents* host = Host();
  return parent && host ? host->ClientToParent(this, parent, point) : point;
}

TUIExtent TUIView::GetTextExtent(const std::string& text, TUIFont* font) {
  IUIViewEvents* host = Host();
  return host ? host->GetTextExtent(this, text, font) : TUIExtent{};
}

Variant TUIView::Screenshot() {
  IUIViewEvents* host = Host();
  return host ? host->Screenshot(this) : Variant();
}

bool TUIView::IsDesignMode() {
  const TRef<IPageDesignerControl> designer = Supports<IPageDesignerControl>(_view_implementation.get());
  return designer && designer->DesignMode();
}

void TUIView::Info(const std::string& text, int32_t depth) {
  // The three report kinds are 0 for information, 1 for a warning and 2 for an error. Without an
  // application that takes view reports the text is dropped; ReportFailure is the one that falls
  // back to the session.
  if (IUIViewApplication* app = ApplicationInterface()) app->ViewReport(0, text, depth);
}
void TUIView::Warning(const std::string& text, int32_t depth) {
  if (IUIViewApplication* app = ApplicationInterface()) app->ViewReport(1, text, depth);
}
void TUIView::Error(const std::string& text, int32_t depth) {
  if (IUIViewApplication* app = ApplicationInterface()) app->ViewReport(2, text, depth);
}

// ---------------------------------------------------------------------------------------------
// The tree and the layout

void TUIView::SetParent(TUIView* parent) {
  if (parent == _parent) return;
  // The walk starts at the new parent itself, so it refuses the view as its own parent as well as
  // one of its descendants. A cycle would make every later walk up the parents endless. A nil
  // parent skips the loop.
  for (TUIView* ancestor = parent; ancestor; ancestor = ancestor->_parent)
    if (ancestor == this) throw Exception("A view cannot be placed inside itself or one of its children.");
  // Leaving the old parent's list may drop the last counted reference, so one is held until the
  // method ends.
  const TRef<TUIView> self(this);
  if (parent) {
    parent->_children.push_back(self);
    Tv8ObjectHelper::MakeStrong(this);
  }
  if (_parent) _parent->RemoveChild(this);
  _parent = parent;
  // A view that has no living application takes over that of its new parent; one that has its own
  // keeps it, so a tree may mix applications. OutermostOfApplication relies on this.
  if (!Application() && parent) _app = parent->_app;
  if (IUIViewEvents* host = Host()) host->SetParent(this, parent);
  // Percentages of the moved view refer to the new parent's extent, so the new parent lays out its
  // children again.
  if (parent) parent->Resize();
}

void TUIView::RemoveChild(TUIView* child) {
  const auto it = std::find_if(_children.begin(), _children.end(),
                               [child](const TRef<TUIView>& listed) { return listed.get() == child; });
  if (it == _children.end()) return;
  // Taken before the erase, because the list may hold the last reference and MakeWeak still needs
  // the child. The child's _parent is left alone: the callers set it themselves.
  const TRef<TUIView> held = *it;
  _children.erase(it);
  Tv8ObjectHelper::MakeWeak(child);
}

void TUIView::ClearChildren() {
  std::vector<TRef<TUIView>> children;
  // The list is emptied before a child is touched, so whatever runs while the children are let go
  // sees a view without children and cannot disturb the loop. The references drop together when
  // the method returns.
  children.swap(_children);
  for (const TRef<TUIView>& child : children) {
    if (child->_parent == this) child->_parent = nullptr;
    Tv8ObjectHelper::MakeWeak(child.get());
  }
}

// Refreshes the pixel values of this view and its margins from the host, then recomputes those
// sizes of the children that are percentages. Children whose size or margins changed are resized
// in turn, so a change runs down the tree only as far as it has an effect.
void TUIView::Resize() {
  IUIViewEvents* host = Host();
  if (!host) return;
  const TRef<TUIView> self(this);
  int32_t margins[4] = {0, 0, 0, 0};
  host->GetMargins(this, &margins[0], &margins[1], &margins[2], &margins[3]);
  TUIViewMargins* own = GetMargins();
  own->_Left().Pixels = margins[0];
  own->_Top().Pixels = margins[1];
  own->_Right().Pixels = margins[2];
  own->_Bottom().Pixels = margins[3];
  _left.Pixels = host->GetLeft(this);
  _top.Pixels = host->GetTop(this);
  _width.Pixels = host->GetWidth(this);
  _height.Pixels = host->GetHeight(this);
  // Set by the parent while it lays this view out. A Resize that arrives in between refreshes the
  // pixels but leaves the children to the single call the parent makes at the end.
  if (_resizeDisable) return;
  // Host calls may lead to changes of the tree, so the loop runs over a copy that also keeps each
  // child alive.
  const std::vector<TRef<TUIView>> children = _children;
  for (const TRef<TUIView>& child : children) {
    child->_resizeDisable = true;
    bool changed = false;
    const int32_t align = host->GetAlign(child.get());
    // Computes one percentage of this view's extent, sends it to the child and notes whether it
    // differs from before. The fraction is cut off, not rounded: 50 percent of a width of 333 is
    // 166.5 and gives 166.
    auto lay = [&](double percent, int32_t (IUIViewEvents::*get)(TUIView*),
                   void (IUIViewEvents::*set)(TUIView*, int32_t), int32_t (IUIViewEvents::*extent)(TUIView*)) {
      const int32_t old = (host->*get)(child.get());
      const int32_t now = RoundPixels(std::trunc((host->*extent)(this) * percent / 100));
      (host->*set)(child.get(), now);
      changed = changed || old != now;
    };
    // An aligned child is placed by the host, so a relative position counts only with alNone. A
    // relative width also counts for alLeft and alRight, a relative height for alTop and alBottom,
    // where that extent remains free; with alClient neither does.
    if (align == alNone && child->_left.Procentage != TUISize::Unset)
      lay(child->_left.Procentage, &IUIViewEvents::GetLeft, &IUIViewEvents::SetLeft, &IUIViewEvents::GetWidth);
    if (align == alNone && child->_top.Procentage != TUISize::Unset)
      lay(child->_top.Procentage, &IUIViewEvents::GetTop, &IUIViewEvents::SetTop, &IUIViewEvents::GetHeight);
    if ((align == alNone || align == alLeft || align == alRight) && child->_width.Procentage != TUISize::Unset)
      lay(child->_width.Procentage, &IUIViewEvents::GetWidth, &IUIViewEvents::SetWidth, &IUIViewEvents::GetWidth);
    if ((align == alNone || align == alTop || align == alBottom) && child->_height.Procentage != TUISize::Unset)
      lay(child->_height.Procentage, &IUIViewEvents::GetHeight, &IUIViewEvents::SetHeight,
          &IUIViewEvents::GetHeight);
    // Relative margins are applied only to aligned children that already have a margins object.
    // Sides are numbered left, top, right, bottom.
    if (align != alNone && child->_margins) {
      TUISize* sides[4] = {&child->_margins->_Left(), &child->_margins->_Top(), &child->_margins->_Right(),
                           &child->_margins->_Bottom()};
      for (int32_t side = 0; side < 4; ++side) {
        if (sides[side]->Procentage == TUISize::Unset) continue;
        int32_t old = 0;
        int32_t* read[4] = {nullptr, nullptr, nullptr, nullptr};
        // Only the side in question gets a pointer; the others stay nil, so the host reads and
        // writes that one side alone.
        read[side] = &old;
        host->GetMargins(child.get(), read[0], read[1], read[2], read[3]);
        // Even sides, left and right, are a share of this view's width, odd ones of its height. A
        // right margin (side 2) of 10 percent in a view 250 wide gives 25.
        const int32_t extent = side % 2 == 0 ? host->GetWidth(this) : host->GetHeight(this);
        const int32_t now = RoundPixels(std::trunc(extent * sides[side]->Procentage / 100));
        const int32_t* sent[4] = {nullptr, nullptr, nullptr, nullptr};
        sent[side] = &now;
        host->SetMargins(child.get(), sent[0], sent[1], sent[2], sent[3]);
        changed = changed || old != now;
      }
    }
    // Runs while the child's own layout is still disabled. Only after it is the flag taken back
    // and the child resized once, however many of its sizes changed.
    child->UpdateBounds();
    child->_resizeDisable = false;
    if (changed) child->Resize();
  }
}

// Takes over from the host the values it determines and spares the relative ones, which would
// otherwise turn into fixed pixels and no longer follow the parent. For example, an alLeft view
// with a width in percent keeps that width, but takes left, top and height from the host. With
// alNone the position is not read at all.
void TUIView::UpdateBounds() {
  IUIViewEvents* host = Host();
  if (!host) return;
  const int32_t align = host->GetAlign(this);
  if (align != alNone) {
    _left.Set(Variant(host->GetLeft(this)));
    _top.Set(Variant(host->GetTop(this)));
  }
  const bool widthRelative = _width.Characters != TUISize::Unset || _width.Procentage != TUISize::Unset;
  if (align == alTop || align == alBottom || align == alClient || !widthRelative)
    _width.Set(Variant(host->GetWidth(this)));
  const bool heightRelative = _height.Characters != TUISize::Unset || _height.Procentage != TUISize::Unset;
  if (align == alLeft || align == alRight || align == alClient || !heightRelative)
    _height.Set(Variant(host->GetHeight(this)));
}

// ---------------------------------------------------------------------------------------------
// Handlers

const char* TUIView::BuiltinEventName(TUIBuiltinEvent event) noexcept {
  // Indexed by the enumeration value, so the names must stay in the order of TUIBuiltinEvent. They
  // are also the keys under which the handlers are stored.
  static const char* const names[beBuiltinCount] = {"dispose",  "click",   "doubleClick", "contextMenu", "keyDown",
                                                    "close",    "activate", "mouseDown",  "mouseUp",     "mouseMove",
                                                    "focus",    "focusLost", "resize"};
  return event < beBuiltinCount ? names[event] : "";
}

TRef<Tv8Function> TUIView::SetEventHandler(const std::string& name, const TRef<Tv8Function>& handler) {
  TRef<Tv8Function> before;
  if (const auto it = _events.find(name); it != _events.end()) {
    // The old handler is made weak before the new one is made strong. Setting the same function
    // again therefore ends with it strong, and the reference in before keeps it alive for the
    // caller.
    before = it->second;
    _events.erase(it);
    if (before) before->MakeWeak();
  }
  if (handler) {
    handler->MakeStrong();
    _events[name] = handler;
  }
  // Told after the map is up to date, with nil for a removed handler, so a host that asks the view
  // back sees the new state.
  if (IUIViewEvents* host = Host()) host->EventChanged(this, name, handler.get());
  return before;
}

TRef<Tv8Function> TUIView::SetBuiltinHandler(TUIBuiltinEvent event, const TRef<Tv8Function>& handler) {
  // The flag lets BuiltinHandler answer without a map lookup when nothing is set. A handler stored
  // under the same name through SetEventHandler alone does not set it, so built-in events have to
  // be registered here to be found there.
  _builtinEventExists[event] = static_cast<bool>(handler);
  return SetEventHandler(BuiltinEventName(event), handler);
}

TRef<Tv8Function> TUIView::EventHandler(const std::string& name) const {
  const auto it = _events.find(name);
  return it == _events.end() ? TRef<Tv8Function>() : it->second;
}

TRef<Tv8Function> TUIView::BuiltinHandler(TUIBuiltinEvent event) const {
  if (!_builtinEventExists[event]) return {};
  TRef<Tv8Function> handler = EventHandler(BuiltinEventName(event));
  return LiveContext(handler) ? handler : TRef<Tv8Function>();
}

void TUIView::RemoveHandlers() {
  // The map is emptied first, so a lookup during the release finds no handler that is about to
  // become weak. The host is not told, unlike in SetEventHandler.
  std::map<std::string, TRef<Tv8Function>> events;
  events.swap(_events);
  for (bool& flag : _builtinEventExists) flag = false;
  for (auto& [name, handler] : events)
    if (handler) handler->MakeWeak();
}

void TUIView::ReportFailure(const std::string& what, const std::string& text) {
  const std::string message = "The " + what + " handler of the view " + _view_js_class + " failed: " + text;
  // The application is preferred, as it knows the view; the session is the fallback, reached
  // through the manager. With neither, the message is lost. DoOnDestroy has a variant of this that
  // works without the view.
  if (IUIViewApplication* app = ApplicationInterface()) {
    app->ViewReport(2, message, 0);
    return;
  }
  if (TUIManager* manager = Manager())
    if (TSession* session = manager->Session()) session->Error(2, message);
}

// ---------------------------------------------------------------------------------------------
// Firing

TViewEventAtReturn TUIView::CallHandler(const TRef<Tv8Function>& handler, const TRef<Tv8JsViewEvent>& event,
                                        std::function<void(TErrorData* failure)> done) {
  // The view is held until the handler finished.
  return CallViewEventHandler(LiveContext(handler), "__view.js", handler, this, event,
                              [self = TRef<TUIView>(this), done = std::move(done)](TErrorData* failure) {
                                done(failure);
                              });
}

// Has two modes. Without onSuccess the handler is called directly and its value is returned, a
// promise included. With onSuccess the method returns an unassigned value at once and the settled
// value comes through the callback. Without a live handler it returns unassigned and calls neither
// callback.
Variant TUIView::FireEvent(const std::string& name, const std::vector<Variant>& arguments,
                           TSuccessCallback<Variant> onSuccess, TErrorCallback onError) {
  const TRef<Tv8Function> handler = EventHandler(name);
  Tv8Context* context = LiveContext(handler);
  if (!context) return Variant();
  // The bounds run from 0 to size minus 1, so no arguments give the bounds 0 and -1, an empty
  // array, and the handler is applied with none.
  Variant args = Variant::CreateArray(varVariant, 0, static_cast<int32_t>(arguments.size()) - 1);
  for (size_t i = 0; i < arguments.size(); ++i) args.ArrayPut(static_cast<int32_t>(i), arguments[i]);
  if (!onSuccess) {
    const TRef<Tv8Function> apply = context->Eval<TRef<Tv8Function>>("__view.js", "(h, self, a) => h.apply(self, a)");
    return apply->Call<Variant, TRef<Tv8Function>, TUIView*, Variant>(nullptr, handler, this, args, {},
                                                                       std::move(onError));
  }
  const TRef<TUIView> self(this);
  const TRef<Tv8Function> apply = context->Eval<TRef<Tv8Function>>("__view.js", kApplyHandler);
  apply->Call<Variant, TRef<Tv8Function>, TUIView*, Variant>(
      nullptr, handler, this, args,
      [self, onSuccess](const Variant& settled) {
        // Takes the value out of the one-element array that kApplyHandler wraps around it; a
        // handler without a result thus still reaches onSuccess, with an unassigned value.
        onSuccess(settled.IsArray() && settled.ArrayCount() > 0 ? settled.ArrayGet(settled.ArrayLowBound())
                                                                : Variant());
      },
      [self, onError](TErrorData& record) {
        // Marks the error as dealt with even when the caller gave no onError, so it is not raised
        // again elsewhere.
        record._handled = true;
        if (onError) onError(record);
      });
  return Variant();
}

TMouseEventArg TUIView::ToParent(const TMouseEventArg& arg) {
  // Only the coordinates are converted, the rest of the event is copied, so each view up the chain
  // sees the position in its own client area.
  TMouseEventArg moved = arg;
  const TUIPoint point = ClientToParent({arg.X, arg.Y}, _parent);
  moved.X = point.X;
  moved.Y = point.Y;
  return moved;
}

// Mouse down, up and move each reuse one event object per view; click, double click and the others
// get a new one each time. The kept object is replaced when there is none, when it is still in
// use, or when the handler belongs to another context, since a script object cannot move between
// contexts.
TRef<Tv8JsViewMouseEvent> TUIView::MouseEventObject(TUIBuiltinEvent event, Tv8Context* context) {
  TRef<Tv8JsViewMouseEvent>* reused = event == beMouseDown ? &_mouseDownJsArg
                                      : event == beMouseUp ? &_mouseUpArgJs
                                      : event == beMouseMove ? &_mouseMoveArgJs
                                                             : nullptr;
  if (!reused) return NewViewEvent<Tv8JsViewMouseEvent>(context);
  // A handler still running keeps its own object: the next event gets a new one.
  if (!*reused || (*reused)->InUse || (*reused)->js_context() != context)
    *reused = NewViewEvent<Tv8JsViewMouseEvent>(context);
  return *reused;
}

bool TUIView::PassMouse(TUIBuiltinEvent event, const TMouseEventArg& arg, TSuccessCallback<> onSuccess,
                        TErrorCallback onError) {
  // The parent goes first, with converted coordinates. At the top only clicks and double clicks
  // are offered to the application; a mouse move nobody handled, for instance, ends here with
  // onSuccess and the result false. The parent is held because its handler may remove it from the
  // tree.
  if (_parent) {
    const TRef<TUIView> parent(_parent);
    return parent->FireMouse(event, ToParent(arg), std::move(onSuccess), std::move(onError));
  }
  if (event == beClick || event == beDoubleClick) {
    if (IUIViewApplication* app = ApplicationInterface())
      return app->ViewClick(event == beDoubleClick, arg, std::move(onSuccess), std::move(onError));
  }
  if (onSuccess) onSuccess();
  return false;
}

// Runs this view's handler or, without one, passes the event on at once. The return value tells
// only what was known when the call returned: a handler that awaits may settle later, and then the
// outcome shows in the callbacks alone.
bool TUIView::FireMouse(TUIBuiltinEvent event, const TMouseEventArg& arg, TSuccessCallback<> onSuccess,
                        TErrorCallback onError) {
  if (event == beMouseDown) _mouseDownArg = arg;
  const TRef<Tv8Function> handler = BuiltinHandler(event);
  if (!handler) return PassMouse(event, arg, std::move(onSuccess), std::move(onError));
  const TRef<Tv8JsViewMouseEvent> object = MouseEventObject(event, handler->js_context());
  object->Fill(this, arg);
  const TRef<TUIView> self(this);
  return CallHandler(handler, object, [self, object, event, arg, onSuccess, onError](TErrorData* failure) {
    // Read before the event object is released, because releasing clears it for the next use.
    const bool handled = !failure && object->Handled();
    ReleaseViewEvent(object);
    // A failing handler ends the chain: the error goes to onError and neither the parent nor the
    // application sees the event. Only a handler that finished without marking the event handled
    // lets it climb.
    if (failure) {
      if (onError) onError(*failure);
      return;
    }
    if (handled) {
      if (onSuccess) onSuccess();
      return;
    }
    self->PassMouse(event, arg, onSuccess, onError);
  }).Handled;
}

bool TUIView::Click(const TMouseEventArg& arg, TSuccessCallback<> onSuccess, TErrorCallback onError) {
  return FireMouse(beClick, arg, std::move(onSuccess), std::move(onError));
}
bool TUIView::DblClick(const TMouseEventArg& arg, TSuccessCallback<> onSuccess, TErrorCallback onError) {
  return FireMouse(beDoubleClick, arg, std::move(onSuccess), std::move(onError));
}
bool TUIView::MouseDown(const TMouseEventArg& arg, TSuccessCallback<> onSuccess, TErrorCallback onError) {
  return FireMouse(beMouseDown, arg, std::move(onSuccess), std::move(onError));
}
bool TUIView::MouseUp(const TMouseEventArg& arg, TSuccessCallback<> onSuccess, TErrorCallback onError) {
  return FireMouse(beMouseUp, arg, std::move(onSuccess), std::move(onError));
}
bool TUIView::MouseMove(const TMouseEventArg& arg, TSuccessCallback<> onSuccess, TErrorCallback onError) {
  return FireMouse(beMouseMove, arg, std::move(onSuccess), std::move(onError));
}

bool TUIView::PassKey(const TKeyEventArg& arg, TSuccessCallback<bool> onSuccess, TErrorCallback onError) {
  // Climbs through the parents' KeyDown. At the top the key counts as not handled, which onSuccess
  // receives as false; a view that handled it reports true. The application is not asked.
  if (_parent) {
    const TRef<TUIView> parent(_parent);
    return parent->KeyDown(arg, std::move(onSuccess), std::move(onError));
  }
  if (onSuccess) onSuccess(false);
  return false;
}

bool TUIView::KeyDown(const TKeyEventArg& arg, TSuccessCallback<bool> onSuccess, TErrorCallback onError) {
  const TRef<Tv8Function> handler = BuiltinHandler(beKeyDown);
  if (!handler) return PassKey(arg, std::move(onSuccess), std::move(onError));
  // Every key event has its own object, so a handler still waiting on an earlier key is not
  // disturbed by the next one.
  const TRef<Tv8JsViewKeyEvent> object = NewViewEvent<Tv8JsViewKeyEvent>(handler->js_context());
  object->Fill(this, arg);
  const TRef<TUIView> self(this);
  return CallHandler(handler, object, [self, object, arg, onSuccess, onError](TErrorData* failure) {
    const bool handled = !failure && object->Handled();
    ReleaseViewEvent(object);
    if (failure) {
      if (onError) onError(*failure);
      return;
    }
    if (handled) {
      if (onSuccess) onSuccess(true);
      return;
    }
    self->PassKey(arg, onSuccess, onError);
  }).Handled;
}

bool TUIView::PassActivate(TUIView* origin, TSuccessCallback<> onSuccess, TErrorCallback onError) {
  if (_parent) {
    const TRef<TUIView> parent(_parent);
    return parent->Activate(origin, std::move(onSuccess), std::move(onError));
  }
  if (IUIViewApplication* app = ApplicationInterface())
    return app->ViewActivate(origin, std::move(onSuccess), std::move(onError));
  if (onSuccess) onSuccess();
  return false;
}

// Climbs like a mouse event, but no handler can stop it by marking it handled; only a failure
// does. The target changes from view to view while origin stays the view where it began. The
// result does not depend on the handler, which may finish later.
bool TUIView::Activate(TUIView* origin, TSuccessCallback<> onSuccess, TErrorCallback onError) {
  const TRef<Tv8Function> handler = BuiltinHandler(beActivate);
  if (!handler) return PassActivate(origin, std::move(onSuccess), std::move(onError));
  const TRef<Tv8JsViewEvent> object = NewViewEvent<Tv8JsViewEvent>(handler->js_context());
  object->SetTarget(this);
  object->SetOriginalTarget(origin);
  const TRef<TUIView> self(this);
  // The origin may go while a handler awaits: the chain goes on without it then.
  const TRef<Tv8ObjectLink> originLink = origin ? origin->Link() : TRef<Tv8ObjectLink>();
  CallHandler(handler, object, [self, object, originLink, onSuccess, onError](TErrorData* failure) {
    ReleaseViewEvent(object);
    if (failure) {
      if (onError) onError(*failure);
      return;
    }
    self->PassActivate(dynamic_cast<TUIView*>(originLink ? originLink->Target() : nullptr), onSuccess, onError);
  });
  return false;
}

// For events that stay with this view: neither parent nor application is asked, and target and
// original target are the same. The completion either hands the failure to onError or calls
// finished, not both.
void TUIView::FireSimple(TUIBuiltinEvent event, std::function<void()> finished, TErrorCallback onError) {
  const TRef<Tv8Function> handler = BuiltinHandler(event);
  if (!handler) return;
  const TRef<Tv8JsViewEvent> object = NewViewEvent<Tv8JsViewEvent>(handler->js_context());
  object->SetTarget(this);
  object->SetOriginalTarget(this);
  CallHandler(handler, object, [object, finished, onError](TErrorData* failure) {
    ReleaseViewEvent(object);
    if (failure) {
      if (onError) onError(*failure);
      return;
    }
    finished();
  });
}

// Only fires the script event. The layout is done by the Resize without arguments, and neither
// calls the other.
bool TUIView::Resize(TUIView*, TSuccessCallback<> onSuccess, TErrorCallback onError) {
  FireSimple(beResize, [onSuccess] { if (onSuccess) onSuccess(); }, std::move(onError));
  return false;
}

bool TUIView::Focus(TSuccessCallback<bool> onSuccess, TErrorCallback onError) {
  FireSimple(beFocus, [onSuccess] { if (onSuccess) onSuccess(false); }, std::move(onError));
  return false;
}

bool TUIView::FocusLost(TSuccessCallback<bool> onSuccess, TErrorCallback onError) {
  FireSimple(beFocusLost, [onSuccess] { if (onSuccess) onSuccess(false); }, std::move(onError));
  return false;
}

TSessionBase* TUIView::CommandSession() const noexcept {
  TUIManager* manager = Manager();
  return manager ? manager->Session() : nullptr;
}

// True when no ancestor belongs to the same application, which makes each application contribute
// its menu commands once. If A and its child B belong to one application and C inside B to
// another, it is true for A and C and false for B. A view without application is never one.
bool TUIView::OutermostOfApplication() const noexcept {
  Tv8Object* app = Application();
  if (!app) return false;
  for (const TUIView* ancestor = _parent; ancestor; ancestor = ancestor->_parent)
    if (ancestor->Application() == app) return false;
  return true;
}

// Collects the commands from the inside out: those of this view's handler, then everything the
// parent collects, then those of the application if this is its outermost view. The handler runs
// synchronously, since the caller needs the list on return.
TCommandList TUIView::ContextMenu(const TMouseEventArg& arg) {
  const TRef<TUIView> self(this);
  TCommandList list;
  if (const TRef<Tv8Function> handler = BuiltinHandler(beContextMenu)) {
    const TRef<Tv8JsViewMouseEvent> object = NewViewEvent<Tv8JsViewMouseEvent>(handler->js_context());
    object->Fill(this, arg);
    Variant result;
    try {
      result = handler->Call<Variant, TRef<Tv8JsObject>>(this, TRef<Tv8JsObject>(object.get()));
    } catch (...) {
      ReleaseViewEvent(object);
      throw;
    }
    ReleaseViewEvent(object);
    // A promise has no commands yet when the list is needed, so it is refused with an error rather
    // than read as an empty menu. The event object has been released by then on either path.
    if (IsScriptPromise(result)) throw Exception("contextMenu handler cannot return a promise.");
    list = TCommand::FromArray(CommandSession(), this, result);
  }
  if (_parent) {
    const TRef<TUIView> parent(_parent);
    TCommandList inherited = parent->ContextMenu(ToParent(arg));
    list.insert(list.end(), inherited.begin(), inherited.end());
  }
  if (OutermostOfApplication()) {
    if (IUIViewApplication* app = ApplicationInterface()) {
      TCommandList own = app->ViewContextMenu(arg);
      list.insert(list.end(), own.begin(), own.end());
    }
  }
  return list;
}

TCommandList TUIView::Commands() {
  // Reads the property from the view's script object, so a script may define it as a plain value
  // or a getter. As with the context menu, a promise is refused.
  const Variant value = Tv8ObjectHelper::Get<Variant>(this, "commands");
  if (IsScriptPromise(value)) throw Exception("commands handler cannot return a promise.");
  return TCommand::FromArray(CommandSession(), this, value);
}

// ---------------------------------------------------------------------------------------------
// Closing

bool TUIView::Close(const Variant& result, TUIViewCloseCallback close, std::function<void()> notClosed) {
  const TRef<Tv8Function> handler = EventHandler("close");
  Tv8Context* context = LiveContext(handler);
  if (!context) {
    CloseInternal(result, std::move(close));
    return false;
  }
  const TRef<TUIView> self(this);
  TRef<Tv8JsViewCloseEvent> event;
  bool cancelledAtOnce = false;
  try {
    event = NewViewEvent<Tv8JsViewCloseEvent>(context);
    event->Fill(this, result);
    cancelledAtOnce = CallHandler(handler, event, [self, event, result, close, notClosed](TErrorData* failure) {
      // A failing handler refuses the close; whoever waits for an answer gets one.
      bool cancelled = true;
      if (failure) {
        self->ReportFailure("close", FailureText(failure));
      } else {
        cancelled = event->Cancel();
      }
      ReleaseViewEvent(event);
      if (cancelled) {
        if (notClosed) notClosed();
      } else {
        self->CloseInternal(result, close);
      }
    }).Cancel;
  } catch (const std::exception& e) {
    // Raised before the handler ran: a refused close as well.
    ReportFailure("close", e.what());
    ReleaseViewEvent(event);
    if (notClosed) notClosed();
    return false;
  }
  return cancelledAtOnce;
}

// Closes without asking the handler. One shared callback goes both to the host and to the pending
// list, and TOnceClose lets only the first of them through, so the caller is answered once with
// the host's result or, failing that, when the view goes.
void TUIView::CloseInternal(const Variant& result, TUIViewCloseCallback close) {
  const TRef<TUIView> self(this);
  auto once = std::make_shared<TOnceClose>();
  once->Callback = std::move(close);
  // Called at the latest, with an unassigned result, when the view goes.
  fPendingClose.push_back([once](const Variant& value) { (*once)(value); });
  // The host may set this to false to keep the view. Without a host it stays true, so the view
  // closes at once.
  bool closed = true;
  IUIViewEvents* host = Host();
  if (host) host->Close(this, result, closed, [once](const Variant& value) { (*once)(value); });
  // While the host still holds the view through AddRefUI, the teardown is left to the last
  // ReleaseUI. With a count of 0 nobody would do it later, so it happens here.
  if (closed && _UIRefCount.load() == 0) {
    DoOnDestroy();
    ClearChildren();
    // Without a host the view counts as closed now.
    if (!host) (*once)(result);
  }
}

void TUIView::SettleCloseCallbacks() {
  // Swapped out first, so a callback that starts another close adds to a fresh list instead of the
  // one being walked. Callbacks that were already answered do nothing here.
  std::vector<TUIViewCloseCallback> pending;
  pending.swap(fPendingClose);
  for (TUIViewCloseCallback& callback : pending) {
    try {
      callback(Variant());
    } catch (...) {
      // A callback's failure is its own; the view goes on.
    }
  }
}

// Takes two counts: the ordinary reference keeps the object alive, the UI count tells how many
// holds of the host are left. Each call needs its own ReleaseUI.
void TUIView::AddRefUI() {
  _AddRef();
  ++_UIRefCount;
}

void TUIView::ReleaseUI() {
  --_UIRefCount;
  // The hold being given back may be the last reference, so another is taken before _Release;
  // otherwise FreeUI would run on a deleted view.
  const TRef<TUIView> self(this);
  _Release();
  FreeUI();
}

// Does nothing while a UI hold remains. With the last one gone it tears the view down and answers
// waiting close callbacks, even if scripts or other code still reference the object.
void TUIView::FreeUI() {
  if (_UIRefCount.load() > 0) return;
  const TRef<TUIView> self(this);
  DoOnDestroy();
  ClearChildren();
  _app = nullptr;
  SettleCloseCallbacks();
}

// Takes the view apart in a fixed order: hide it, announce the end to the host, destroy the
// children, leave the application, run the dispose handler, give the implementation back, drop the
// handlers and leave the parent. A second run finds the implementation and the application link
// gone and skips their steps, which is what allows CloseInternal, FreeUI and the destructor each
// to call it.
void TUIView::DoOnDestroy() {
  // Leaving the lists may drop the last references; a view being destructed has none to take.
  TRef<TUIView> self;
  if (!_destructing) self = TRef<TUIView>(this);
  _destroying = true;
  IUIViewEvents* host = Host();
  if (host && _view_implementation) {
    host->SetVisible(this, false);
    host->BeforeDestroyView(this, _view_implementation.get());
  }
  // Each child removes itself from _children while it is destroyed, so a copy is walked. The last
  // child added goes first.
  const std::vector<TRef<TUIView>> children = _children;
  for (auto it = children.rbegin(); it != children.rend(); ++it) (*it)->DoOnDestroy();
  IUIViewApplication* app = ApplicationInterface();
  if (!_parent && app) app->TopmostViewRemoved(this);
  if (_app_cache_register && app) {
    // Reset before the call, so the application is told once even if it causes another run.
    _app_cache_register = false;
    app->TopmostViewUnregistered(this);
  }
  if (host && _view_implementation) {
    const TRef<Tv8Function> handler = EventHandler("dispose");
    if (Tv8Context* context = LiveContext(handler)) {
      try {
        const TRef<Tv8JsViewDisposeEvent> event = NewViewEvent<Tv8JsViewDisposeEvent>(context);
        // A view being destroyed is not handed to scripts: its script object may be going.
        if (!_destructing) {
          event->SetTarget(this);
          event->SetOriginalTarget(this);
        }
        const TRef<Tv8Function> call = context->Eval<TRef<Tv8Function>>("__view.js", kCallHandler);
        std::string scriptClass = _view_js_class;
        // The handler may settle after the view is gone, so the report holds links to the
        // application and the manager and a copy of the class name instead of the view. The links
        // answer nil if their object has gone too.
        TRef<Tv8ObjectLink> appLink = _app, uiLink = _UI;
        auto report = [appLink, uiLink, scriptClass](const std::string& text) {
          const std::string message = "The dispose handler of the view " + scriptClass + " failed: " + text;
          if (auto* owner = dynamic_cast<IUIViewApplication*>(appLink ? appLink->Target() : nullptr)) {
            owner->ViewReport(2, message, 0);
          } else if (auto* manager = dynamic_cast<TUIManager*>(uiLink ? uiLink->Target() : nullptr)) {
            if (TSession* session = manager->Session()) session->Error(2, message);
          }
        };
        // Called with nil as this when the view is already in its destructor; otherwise the view
        // itself is passed. The handler is not waited for: destruction goes on while a promise is
        // pending, and the callbacks keep only the event alive.
        call->Call<Variant, TRef<Tv8Function>, TUIView*, TRef<Tv8JsObject>>(
            nullptr, handler, _destructing ? nullptr : this, TRef<Tv8JsObject>(event.get()),
            [event](const Variant&) { ReleaseViewEvent(event); },
            [report, event](TErrorData& record) {
              record._handled = true;
              ReleaseViewEvent(event);
              report(FailureText(&record));
            });
      } catch (const std::exception& e) {
        ReportFailure("dispose", e.what());
      }
    }
    TRef<IInterface> implementation;
    // The member is emptied before the host is called, so a nested run started from DestroyView
    // sees no implementation and cannot destroy it twice.
    implementation.Swap(_view_implementation);
    host->DestroyView(this, implementation.get());
  }
  // Must come after the dispose event, which still looks its handler up in the map.
  RemoveHandlers();
  // Idle mouse-event objects were cleared when their handlers finished; a running one is
  // released by its own completion.
  _mouseDownJsArg = nullptr;
  _mouseUpArgJs = nullptr;
  _mouseMoveArgJs = nullptr;
  _app = nullptr;
  // In the destructor the parent's list cannot contain this view any more, as it would hold a
  // reference. Otherwise the link is cleared before RemoveChild, and self above keeps the view
  // alive if the list held the last reference.
  if (_parent && !_destructing) {
    TUIView* parent = _parent;
    _parent = nullptr;
    parent->RemoveChild(this);
  }
}

TUITopmostView::~TUITopmostView() = default;

// ---------------------------------------------------------------------------------------------
// TUIViewFontStyle, TUIViewFont

TUIViewFontStyle::TUIViewFontStyle(TObject* context, void* instance, TUIFont* font) noexcept
    : TUIFontStyle(context, instance, font) {
  // The style finds the view through its font. For a font that is not bound to a view it stays
  // nil, and the style then works on its stored flags only.
  auto* viewFont = dynamic_cast<TUIViewFont*>(font);
  _view = viewFont ? viewFont->View() : nullptr;
}

TUIViewFontStyle::~TUIViewFontStyle() = default;

IUIViewEvents* TUIViewFontStyle::Host() const noexcept { return _view ? _view->Host() : nullptr; }

// Asks the host for this one attribute, with nil for those not wanted, straight into the stored
// field. Without a host the field keeps what was last set or read, and that is the answer. The
// other getters differ only in the position of the pointer.
bool TUIViewFontStyle::GetBold() {
  if (IUIViewEvents* host = Host()) host->GetFont(_view, nullptr, nullptr, &_bold, nullptr, nullptr, nullptr);
  return _bold;
}
bool TUIViewFontStyle::GetItalic() {
  if (IUIViewEvents* host = Host()) host->GetFont(_view, nullptr, nullptr, nullptr, &_italic, nullptr, nullptr);
  return _italic;
}
bool TUIViewFontStyle::GetUnderline() {
  if (IUIViewEvents* host = Host()) host->GetFont(_view, nullptr, nullptr, nullptr, nullptr, &_underline, nullptr);
  return _underline;
}
bool TUIViewFontStyle::GetStrikeout() {
  if (IUIViewEvents* host = Host()) host->GetFont(_view, nullptr, nullptr, nullptr, nullptr, nullptr, &_strikeout);
  return _strikeout;
}
// Stored first, then sent alone; the nil pointers leave the other attributes of the host's font
// out of the call. Without a view or host the flag is merely kept.
void TUIViewFontStyle::SetBold(bool flag) {
  _bold = flag;
  if (IUIViewEvents* host = Host()) host->SetFont(_view, nullptr, nullptr, &_bold, nullptr, nullptr, nullptr);
}
void TUIViewFontStyle::SetItalic(bool flag) {
  _italic = flag;
  if (IUIViewEvents* host = Host()) host->SetFont(_view, nullptr, nullptr, nullptr, &_italic, nullptr, nullptr);
}
void TUIViewFontStyle::SetUnderline(bool flag) {
  _underline = flag;
  if (IUIViewEvents* host = Host()) host->SetFont(_view, nullptr, nullptr, nullptr, nullptr, &_underline, nullptr);
}
void TUIViewFontStyle::SetStrikeout(bool flag) {
  _strikeout = flag;
  if (IUIViewEvents* host = Host()) host->SetFont(_view, nullptr, nullptr, nullptr, nullptr, nullptr, &_strikeout);
}

TUIViewFont::TUIViewFont(TObject* context, void* instance, TUIView* view) : TUIFont(context, instance), _view(view) {
  // Made in the body, when _view is already set, because the style's constructor asks this font
  // for its view.
  _style = MakeRef<TUIViewFontStyle>(context, nullptr, this);
}

TUIViewFont::~TUIViewFont() = default;

IUIViewEvents* TUIViewFont::Host() const noexcept { return _view ? _view->Host() : nullptr; }

std::string TUIViewFont::GetName() {
  if (IUIViewEvents* host = Host()) host->GetFont(_view, &_name, nullptr, nullptr, nullptr, nullptr, nullptr);
  return _name;
}
int32_t TUIViewFont::GetSize() {
  if (IUIViewEvents* host = Host()) host->GetFont(_view, nullptr, &_size, nullptr, nullptr, nullptr, nullptr);
  return _size;
}
void TUIViewFont::SetName(const std::string& name) {
  _name = name;
  if (IUIViewEvents* host = Host()) host->SetFont(_view, &_name, nullptr, nullptr, nullptr, nullptr, nullptr);
}
void TUIViewFont::SetSize(int32_t size) {
  _size = size;
  if (IUIViewEvents* host = Host()) host->SetFont(_view, nullptr, &_size, nullptr, nullptr, nullptr, nullptr);
}

// Copies through the setters, so each value is stored and also reaches the host. A nil font gives
// the default name and size with the four flags off.
void TUIViewFont::Assign(TUIFont* font) {
  SetName(font ? font->NameField() : std::string(kDefaultFontName));
  SetSize(font ? font->SizeField() : kDefaultFontSize);
  TUIFontStyle* source = font ? font->StyleField() : nullptr;
  TUIFontStyle* own = GetStyle();
  // The qualified call picks the base class getter, so a source bound to another view is read from
  // its stored flag and its host is not asked. Name and size are taken from the fields for the
  // same effect.
  own->SetBold(source && source->TUIFontStyle::GetBold());
  own->SetItalic(source && source->TUIFontStyle::GetItalic());
  own->SetUnderline(source && source->TUIFontStyle::GetUnderline());
  own->SetStrikeout(source && source->TUIFontStyle::GetStrikeout());
}

// ---------------------------------------------------------------------------------------------
// TUIViewMargins

TUIViewMargins::TUIViewMargins(TObject* context, void* instance, TUIView* view) noexcept
    : TUIMargins(context, instance), _view(view) {}

TUIViewMargins::~TUIViewMargins() = default;

IUIViewEvents* TUIViewMargins::Host() const noexcept { return _view ? _view->Host() : nullptr; }

// A side that was set is returned as it was given; an unset one is asked from the host, with a
// pointer for that side alone. The index is 0 left, 1 top, 2 right, 3 bottom, the order of the
// host's parameters.
Variant TUIViewMargins::HostSide(const TUISize& side, int32_t which) {
  if (side.IsSet()) return side.Get();
  IUIViewEvents* host = Host();
  if (!host) return Variant(0);
  int32_t value = 0;
  int32_t* sides[4] = {nullptr, nullptr, nullptr, nullptr};
  sides[which] = &value;
  host->GetMargins(_view, sides[0], sides[1], sides[2], sides[3]);
  return Variant(value);
}

// Resolves one side to pixels and sends only that one. An even index is horizontal and uses the
// parent's width and the character width, an odd one the height: the bottom, 3, is measured
// against the parent's height.
void TUIViewMargins::SendSide(TUISize& side, int32_t which) {
  IUIViewEvents* host = Host();
  if (!host) return;
  const bool horizontal = which % 2 == 0;
  const int32_t parent = horizontal ? host->GetWidth(_view->Parent()) : host->GetHeight(_view->Parent());
  const int32_t value = side.Get(parent, horizontal ? _view->CharWidth() : _view->CharHeight(), 0);
  const int32_t* sides[4] = {nullptr, nullptr, nullptr, nullptr};
  sides[which] = &value;
  host->SetMargins(_view, sides[0], sides[1], sides[2], sides[3]);
}

Variant TUIViewMargins::GetLeft() { return HostSide(__left, 0); }
Variant TUIViewMargins::GetTop() { return HostSide(__top, 1); }
Variant TUIViewMargins::GetRight() { return HostSide(__right, 2); }
Variant TUIViewMargins::GetBottom() { return HostSide(__bottom, 3); }

void TUIViewMargins::SetLeft(const Variant& value) {
  // The base class stores the value first, as SendSide computes the pixels from the stored side.
  TUIMargins::SetLeft(value);
  SendSide(__left, 0);
}
void TUIViewMargins::SetTop(const Variant& value) {
  TUIMargins::SetTop(value);
  SendSide(__top, 1);
}
void TUIViewMargins::SetRight(const Variant& value) {
  TUIMargins::SetRight(value);
  SendSide(__right, 2);
}
void TUIViewMargins::SetBottom(const Variant& value) {
  TUIMargins::SetBottom(value);
  SendSide(__bottom, 3);
}

void TUIViewMargins::Assign(TUIMargins* margins) {
  // The base class takes over the sides; what follows sends them to the host in one call instead
  // of one per side.
  TUIMargins::Assign(margins);
  IUIViewEvents* host = Host();
  if (!host) return;
  const int32_t width = host->GetWidth(_view->Parent());
  const int32_t height = host->GetHeight(_view->Parent());
  TUISize* sides[4] = {&__left, &__top, &__right, &__bottom};
  int32_t values[4] = {0, 0, 0, 0};
  const int32_t* sent[4] = {nullptr, nullptr, nullptr, nullptr};
  for (int32_t i = 0; i < 4; ++i) {
    // An unset side is left as the host has it.
    if (!sides[i]->IsSet()) continue;
    const bool horizontal = i % 2 == 0;
    values[i] =
        sides[i]->Get(horizontal ? width : height, horizontal ? _view->CharWidth() : _view->CharHeight(), 0);
    // Points into values, which lives until the call below. With only left and bottom set, the
    // host gets pointers to values[0] and values[3] and nil for top and right.
    sent[i] = &values[i];
  }
  host->SetMargins(_view, sent[0], sent[1], sent[2], sent[3]);
}

}  // namespace kestrova
