// Client.UI.Events.cpp - the input records of the host and the script event objects.
#include "Client.UI.Events.h"

#include <memory>
#include <utility>

#include "Common.Exception.h"
#include "Common.Utils.Variants.h"
#include "v8.Eval.h"

namespace kestrova {

namespace {

// A null object gives an empty link instead of a failure, so a record made without an origin
// answers nil from Origin(), which tests the link before it asks for the target.
TRef<Tv8ObjectLink> LinkOf(Tv8Object* object) { return object ? object->Link() : TRef<Tv8ObjectLink>(); }

//! True while the handle still reaches its script object.
bool HasScriptObject(Tv8JsObject* object) {
  Tv8Context* context = object->js_context();
  // The context is tested before its _context is read, since either may be gone while the handle
  // is still held.
  return object->_js_instance && context && context->_context;
}

// The flag is only raised here, never lowered: a nil target writes undefined but leaves an earlier
// true standing. Clear lowers it, and at worst writes undefined once more.
void SetObject(Tv8JsObject* event, const char* name, Tv8Object* target, bool& flag) {
  if (target) {
    event->Set<Tv8Object*>(name, target);
    flag = true;
  } else {
    event->Set<Variant>(name, Variant());
  }
}

}  // namespace

TKeyEventArg TKeyEventArg::Create(Tv8Object* origin, uint16_t keyCode, const std::string& key, bool shift, bool alt,
                                  bool ctrl) {
  TKeyEventArg arg;
  arg.origin = LinkOf(origin);
  arg.keyCode = keyCode;
  arg.key = key;
  arg.shift = shift;
  arg.alt = alt;
  arg.ctrl = ctrl;
  return arg;
}

TMouseEventArg TMouseEventArg::Create(Tv8Object* origin, int32_t x, int32_t y, bool left, bool middle, bool right,
                                      bool shift, bool alt, bool ctrl) {
  TMouseEventArg arg;
  arg.origin = LinkOf(origin);
  arg.X = x;
  arg.Y = y;
  arg.left = left;
  arg.middle = middle;
  arg.right = right;
  arg.shift = shift;
  arg.alt = alt;
  arg.ctrl = ctrl;
  return arg;
}

// ---------------------------------------------------------------------------------------------

Tv8JsViewEvent::~Tv8JsViewEvent() = default;

void Tv8JsViewEvent::SetTarget(Tv8Object* target) { SetObject(this, "target", target, _hasTarget); }

void Tv8JsViewEvent::SetOriginalTarget(Tv8Object* target) {
  SetObject(this, "originalTarget", target, _hasOriginalTarget);
}

void Tv8JsViewEvent::Clear() {
  if (!HasScriptObject(this)) return;
  // Each flag drops after its write, so a Set that raises leaves it up for a later Clear.
  if (_hasTarget) {
    Set<Variant>("target", Variant());
    _hasTarget = false;
  }
  if (_hasOriginalTarget) {
    Set<Variant>("originalTarget", Variant());
    _hasOriginalTarget = false;
  }
}

Tv8JsViewDisposeEvent::~Tv8JsViewDisposeEvent() = default;
Tv8JsViewActivateEvent::~Tv8JsViewActivateEvent() = default;

Tv8JsViewCloseEvent::~Tv8JsViewCloseEvent() = default;

// A close has no input record, so the closing view serves as both targets. A result of "yes" fills
// "result" and "button"; a result of 5 fills "result" alone.
void Tv8JsViewCloseEvent::Fill(Tv8Object* target, const Variant& result) {
  SetTarget(target);
  SetOriginalTarget(target);
  if (VarHasValue(result)) Set<Variant>("result", result);
  if (result.IsString()) Set<std::string>("button", V2Str(result));
  Set<bool>("cancel", false);
}

// Reads the live property, so a "cancel" set after an await in the handler shows here, though not
// in the TViewEventAtReturn taken earlier.
bool Tv8JsViewCloseEvent::Cancel() { return Get<bool>("cancel"); }

Tv8JsViewKeyEvent::~Tv8JsViewKeyEvent() = default;

void Tv8JsViewKeyEvent::Fill(Tv8Object* target, const TKeyEventArg& arg) {
  SetTarget(target);
  // The origin comes from the record and may differ from the target; it becomes undefined when
  // that view has gone since the record was made.
  SetOriginalTarget(arg.Origin());
  Set<bool>("handled", false);
  Set<int32_t>("keyCode", arg.keyCode);
  Set<std::string>("key", arg.key);
  Set<bool>("shift", arg.shift);
  Set<bool>("alt", arg.alt);
  Set<bool>("ctrl", arg.ctrl);
}

bool Tv8JsViewKeyEvent::Handled() { return Get<bool>("handled"); }

Tv8JsViewMouseEvent::~Tv8JsViewMouseEvent() = default;

// The point is passed on unconverted, so the record must already hold coordinates of the view
// given as target.
void Tv8JsViewMouseEvent::Fill(Tv8Object* target, const TMouseEventArg& arg) {
  SetTarget(target);
  SetOriginalTarget(arg.Origin());
  Set<bool>("handled", false);
  Set<int32_t>("x", arg.X);
  Set<int32_t>("y", arg.Y);
  Set<bool>("left", arg.left);
  Set<bool>("middle", arg.middle);
  Set<bool>("right", arg.right);
  Set<bool>("shift", arg.shift);
  Set<bool>("alt", arg.alt);
  Set<bool>("ctrl", arg.ctrl);
}

bool Tv8JsViewMouseEvent::Handled() { return Get<bool>("handled"); }

Tv8JsViewDropEvent::~Tv8JsViewDropEvent() = default;

// This event derives from Tv8JsObject directly: it has no targets to clear, and
// CallViewEventHandler and ReleaseViewEvent do not accept it.
void Tv8JsViewDropEvent::Fill(const Variant& files, bool ctrl) {
  Set<Variant>("files", files);
  Set<bool>("ctrl", ctrl);
  Set<bool>("handled", false);
}

bool Tv8JsViewDropEvent::Handled() { return Get<bool>("handled"); }

// Wrapping the call in a promise lets plain and asynchronous handlers finish by one path. A
// handler that sets handled, awaits and then sets cancel returns Handled true and Cancel false
// here; done follows when the promise settles. On that path nothing here lowers InUse, so done has
// to lead to ReleaseViewEvent.
TViewEventAtReturn CallViewEventHandler(Tv8Context* context, const std::string& scriptName,
                                          const TRef<Tv8Function>& handler, Tv8Object* self,
                                          const TRef<Tv8JsViewEvent>& event,
                                          std::function<void(TErrorData* failure)> done) {
  // The flags are taken as the handler returns: the promise's continuations (an await in the
  // handler among them) may run before the call comes back here. A handler that throws at once
  // rejects like one whose promise fails later; a promise fulfilled without a value reaches the
  // success callback only inside an array.
  static const char* const kCall =
      "(h, self, e, at) => { const p = new Promise((r) => r(h.call(self, e)));"
      " at.handled = !!e.handled; at.cancel = !!e.cancel; return p.then((v) => [v]); }";
  if (!context || !context->_context) throw EAssertionFailed("Cannot create V8Event without JSContext!");
  event->InUse = true;
  event->MakeStrong();  // read again when the handler settles
  // Both callbacks and the catch below share this one holder, and whoever empties it first settles
  // the event. The captured reference keeps the event alive until then.
  auto finish = std::make_shared<std::function<void(TErrorData*)>>([event, done = std::move(done)](TErrorData* failure) {
    event->MakeWeak();
    done(failure);
  });
  TViewEventAtReturn atReturn;
  try {
    const TRef<Tv8Function> call = context->Eval<TRef<Tv8Function>>(scriptName, kCall);
    const TRef<Tv8JsObject> at = context->NewObject();
    call->Call<Variant, TRef<Tv8Function>, Tv8Object*, TRef<Tv8JsObject>, TRef<Tv8JsObject>>(
        nullptr, handler, self, TRef<Tv8JsObject>(event.get()), at,
        [finish](const Variant&) {
          // The holder is emptied before the call, so done cannot run a second time even if it
          // leads back here.
          if (*finish) std::exchange(*finish, nullptr)(nullptr);
        },
        [finish](TErrorData& record) {
          record._handled = true;
          if (*finish) std::exchange(*finish, nullptr)(&record);
        });
    atReturn.Handled = at->Get<bool>("handled");
    atReturn.Cancel = at->Get<bool>("cancel");
  } catch (...) {
    // Raised before the handler ran: the event goes, the caller hears the failure.
    if (*finish) {
      *finish = nullptr;
      // The holder was still full, so done has not run and now never will: the strong handle is
      // undone here, and the exception alone carries the failure. Had a callback come first, only
      // the rethrow would remain.
      event->MakeWeak();
      ReleaseViewEvent(event);
    }
    throw;
  }
  return atReturn;
}

// InUse drops before Clear, so the event counts as idle even when Clear raises. The parameter is a
// reference of its own, given up on return.
void ReleaseViewEvent(TRef<Tv8JsViewEvent> event) noexcept {
  if (!event) return;
  event->InUse = false;
  try {
    event->Clear();
  } catch (...) {
    // A context that is going takes its objects with it.
  }
}

bool IsScriptPromise(const Variant& value) noexcept {
  return TTypeHelper::VariantAsObject<Tv8Promise>(value) != nullptr;
}

}  // namespace kestrova
