// Client.UI.Events.h - module Client.UI.Events, the events part of module Client.Application: the
// input records the desktop host passes to a view's firing operations (TKeyEventArg,
// TMouseEventArg) and the script event objects handlers receive (Tv8JsViewEvent and its kin).
//
// An event object is a plain script object made in the handler's script context and filled by
// name; the model reads back what a handler may change ("handled", "cancel"). Its owner releases
// it once the handler has finished, by success or failure: Clear first, then the reference goes,
// so that an event a script kept never keeps its views alive. Everything runs on the script
// (main) thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Client.Export.h"
#include "Common.Classes.Objects.h"
#include "Common.Rtl.Variant.h"
#include "v8.Handles.h"

namespace kestrova {

//! A key as the host reports it. The origin is the view where the key event began; it is not
//! held (a record may outlive its view: the origin then reads nil).
struct KS_CLIENT_API TKeyEventArg {
  TRef<Tv8ObjectLink> origin;
  uint16_t keyCode = 0;
  std::string key;
  bool shift = false;
  bool alt = false;
  bool ctrl = false;

  static TKeyEventArg Create(Tv8Object* origin, uint16_t keyCode, const std::string& key, bool shift, bool alt,
                             bool ctrl);
  //! The origin, nil when none or gone.
  Tv8Object* Origin() const noexcept { return origin ? origin->Target() : nullptr; }
};

//! A mouse event as the host reports it, the point in the coordinates of the view receiving it.
struct KS_CLIENT_API TMouseEventArg {
  TRef<Tv8ObjectLink> origin;
  int32_t X = 0;
  int32_t Y = 0;
  bool left = false;
  bool middle = false;
  bool right = false;
  bool shift = false;
  bool alt = false;
  bool ctrl = false;

  static TMouseEventArg Create(Tv8Object* origin, int32_t x, int32_t y, bool left, bool middle, bool right,
                               bool shift, bool alt, bool ctrl);
  Tv8Object* Origin() const noexcept { return origin ? origin->Target() : nullptr; }
};

//! The event of activate, resize, focus and focusLost: "target" and "originalTarget".
class KS_CLIENT_API Tv8JsViewEvent : public Tv8JsObject {
public:
  using Tv8JsObject::Tv8JsObject;
  ~Tv8JsViewEvent() override;
  //! Sets "target" (an object: remembered for Clear; nil: undefined).
  void SetTarget(Tv8Object* target);
  void SetOriginalTarget(Tv8Object* target);
  //! Sets "target" and "originalTarget" back to undefined where they were set, while the object
  //! still has its script object in a live context.
  virtual void Clear();
  //! True from the firing until the handler finished (a reused object is refilled only when
  //! idle).
  bool InUse = false;

  bool _hasTarget = false;
  bool _hasOriginalTarget = false;
};

//! The event of dispose.
class KS_CLIENT_API Tv8JsViewDisposeEvent : public Tv8JsViewEvent {
public:
  using Tv8JsViewEvent::Tv8JsViewEvent;
  ~Tv8JsViewDisposeEvent() override;
};

//! Declared for hosts; views do not use it.
class KS_CLIENT_API Tv8JsViewActivateEvent : public Tv8JsViewEvent {
public:
  using Tv8JsViewEvent::Tv8JsViewEvent;
  ~Tv8JsViewActivateEvent() override;
};

//! The event of close: "result" (when it has a value), "button" (when it is a text) and "cancel",
//! read back.
class KS_CLIENT_API Tv8JsViewCloseEvent : public Tv8JsViewEvent {
public:
  using Tv8JsViewEvent::Tv8JsViewEvent;
  ~Tv8JsViewCloseEvent() override;
  void Fill(Tv8Object* target, const Variant& result);
  bool Cancel();
};

//! The event of keyDown: "handled" (read back), "keyCode", "key", "shift", "alt", "ctrl".
class KS_CLIENT_API Tv8JsViewKeyEvent : public Tv8JsViewEvent {
public:
  using Tv8JsViewEvent::Tv8JsViewEvent;
  ~Tv8JsViewKeyEvent() override;
  //! target, the record's origin as "originalTarget" and the record's values; "handled" False.
  void Fill(Tv8Object* target, const TKeyEventArg& arg);
  bool Handled();
};

//! The event of click, doubleClick, contextMenu, mouseDown, mouseUp and mouseMove: "handled"
//! (read back), "x", "y", "left", "middle", "right", "shift", "alt", "ctrl".
class KS_CLIENT_API Tv8JsViewMouseEvent : public Tv8JsViewEvent {
public:
  using Tv8JsViewEvent::Tv8JsViewEvent;
  ~Tv8JsViewMouseEvent() override;
  void Fill(Tv8Object* target, const TMouseEventArg& arg);
  bool Handled();
};

//! Dropped files, for the host: "files", "ctrl" and "handled" (set and read back).
class KS_CLIENT_API Tv8JsViewDropEvent : public Tv8JsObject {
public:
  using Tv8JsObject::Tv8JsObject;
  ~Tv8JsViewDropEvent() override;
  void Fill(const Variant& files, bool ctrl);
  bool Handled();
};

//! A new event object of class T in the context; EAssertionFailed without a live context.
template <class T>
TRef<T> NewViewEvent(Tv8Context* context) {
  if (!context || !context->_context) throw EAssertionFailed("Cannot create V8Event without JSContext!");
  return context->template NewEvent<T>();
}

//! What an event held when its handler returned, before any await of the handler resumed: what
//! the firing operations answer.
struct TViewEventAtReturn {
  bool Handled = false;
  bool Cancel = false;
};

//! Calls the handler with self as this and the event as its one argument. done runs once, when
//! the handler finished (nil) or failed (the failure's record, marked handled); the event is
//! strong and marked in use until then. A call that cannot be made raises, the event released.
KS_CLIENT_API TViewEventAtReturn CallViewEventHandler(Tv8Context* context, const std::string& scriptName,
                                                      const TRef<Tv8Function>& handler, Tv8Object* self,
                                                      const TRef<Tv8JsViewEvent>& event,
                                                      std::function<void(TErrorData* failure)> done);

//! The release of an event object once its handler finished: cleared, then dropped.
KS_CLIENT_API void ReleaseViewEvent(TRef<Tv8JsViewEvent> event) noexcept;

//! True when the value holds a script promise.
KS_CLIENT_API bool IsScriptPromise(const Variant& value) noexcept;

}  // namespace kestrova
