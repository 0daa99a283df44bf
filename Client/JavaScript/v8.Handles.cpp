// v8.Handles.cpp - module v8, object handles: the helper's access to a native object's script
// object, the handle classes and the variant conversions of handles.
#include "v8.Handles.h"

#include "v8.Engine.h"
#include "v8.Eval.h"

namespace kestrova {

namespace {

// The context of a handle or native object that can still reach the runtime library, else nil.
Tv8Context* LiveContextOf(const Tv8Object* object) noexcept {
  // Two states end a context's use here: js_context gives nil when none can be reached, and a
  // context that still exists but was released has a nil _context. Callers may dereference _engine
  // and _context only after both tests pass.
  Tv8Context* context = Tv8ObjectHelper::js_context(object);
  return context && context->_context ? context : nullptr;
}

void MakeWeakOrStrong(Tv8Object* object, bool weak) {
  Tv8Context* context = LiveContextOf(object);
  if (!context) return;  // the library dropped the script object with its context
  v8CheckError(v8_object_make_weak(context->_engine->_isolate, context->_context,
                                   static_cast<v8_value>(object->_js_instance), weak));
}

// Unlike LiveContextOf, which lets its callers give up quietly, this fails loudly. The assertion
// comes first because the thread check already dereferences the context. The context is returned
// so that a call can check and use it in one expression.
Tv8Context* RequireLive(Tv8Context* context) {
  KS_ASSERT(context && context->_context, "The script context was released");
  context->_engine->CheckScriptThread("A script object handle (Tv8JsObject and its family)");
  return context;
}

}  // namespace

// The code picks the C++ class and is also passed on to the object. A code without a case of its
// own gives a plain Tv8JsObject that still carries that code, which its destructor later hands to
// the library.
Tv8JsObject* NewHandleObject(Tv8Context* context, void* handle, int32_t code) {
  switch (code) {
    case V8_TYPE_CLASS_CONSTRUCTOR: return ::kestrova::New<Tv8ClassConstructor>(context, handle, code);
    case V8_TYPE_PROMISE: return ::kestrova::New<Tv8Promise>(context, handle, code);
    case V8_TYPE_PROMISE_RESOLVER: return ::kestrova::New<Tv8PromiseResolver>(context, handle, code);
    case V8_TYPE_FUNCTION: return ::kestrova::New<Tv8Function>(context, handle, code);
    case V8_TYPE_MODULE_NAMESPACE: return ::kestrova::New<Tv8ModuleNamespace>(context, handle, code);
    case V8_TYPE_ARRAY: return ::kestrova::New<TV8Array>(context, handle, code);
    default: return ::kestrova::New<Tv8JsObject>(context, handle, code);
  }
}

// ---------------------------------------------------------------------------------------------
// Tv8ObjectHelper

Tv8Context* Tv8ObjectHelper::js_context(const Tv8Object* object) noexcept {
  if (!object) return nullptr;
  // A handle must answer through its link, which goes nil with the context object. The pointer
  // stored in the base class must not be used for it, as casting a pointer to a freed context
  // would be undefined behaviour.
  if (auto* handle = dynamic_cast<const Tv8JsObject*>(object)) return handle->js_context();
  return dynamic_cast<Tv8Context*>(object->_js_context);
}

TSessionBase* Tv8ObjectHelper::js_session(const Tv8Object* object) {
  Tv8Context* context = js_context(object);
  return context ? context->Session() : nullptr;
}

void Tv8ObjectHelper::EnsureV8Object(Tv8Object* object) {
  // An object that already has an instance returns before the context is looked up, so repeated
  // calls are cheap and cannot fail on a missing context.
  if (!object || object->_js_instance) return;
  Tv8Context* context = js_context(object);
  KS_ASSERT(context, object->ClassName() +
                         " instance does not have JS equivalent and no class template or js context, therefore js "
                         "calls are not possible");
  auto* chosen = static_cast<TClassTemplate<>*>(object->_js_class_template);
  // The resolved class is stored on the object, so the context is asked only once. A class set
  // beforehand takes precedence over the context's choice.
  if (!chosen) {
    chosen = context->GetClassTemplate(object, nullptr);
    object->_js_class_template = chosen;
  }
  KS_ASSERT(chosen, object->ClassName() + " class is not published to javascript environment.");
  chosen->NewV8AndWrap(context, object, object->_js_strong_counter > 0, true);
}

bool Tv8ObjectHelper::FunctionExists(Tv8Object* object, const std::string& name) {
  // The value is read as a variant and its type compared with the one variant type that stands for
  // V8_TYPE_FUNCTION; a value of any other variant type gives false.
  return Get<Variant>(object, name).Type() == TTypeHelper::GetVariantType(V8_TYPE_FUNCTION);
}

void Tv8ObjectHelper::MakeStrong(Tv8Object* object) {
  if (!object) return;
  // Raised before the script object exists, the count makes it strong from its creation.
  if (object->_js_strong_counter == 0 && object->_js_instance) MakeWeakOrStrong(object, false);
  // Only the step from 0 to 1 reaches the library; later holders just raise the count. The count
  // goes up after the library call, so it stays at 0 if that call raises an error.
  ++object->_js_strong_counter;
}

void Tv8ObjectHelper::MakeWeak(Tv8Object* object) {
  // Surplus calls are ignored, so the count never drops below zero here. After two MakeStrong
  // calls, the first MakeWeak goes from 2 to 1 without a library call, the second reaches 0 and
  // weakens the object, and a third returns at this line.
  if (!object || object->_js_strong_counter <= 0) return;
  if (--object->_js_strong_counter == 0 && object->_js_instance) MakeWeakOrStrong(object, true);
}

void Tv8ObjectHelper::Seal(Tv8Object* object) {
  if (!object || !object->_js_instance) return;
  Tv8Context* context = LiveContextOf(object);
  if (!context) return;
  v8CheckError(v8_object_seal(context->_engine->_isolate, context->_context, static_cast<v8_value>(object->_js_instance)));
}

// ---------------------------------------------------------------------------------------------
// Tv8JsObject

Tv8JsObject::Tv8JsObject(Tv8Context* context, void* handle, int32_t typeCode)
    : Tv8Object(context, handle), _v8_type(typeCode), _link(context ? context->_link : nullptr) {}

Tv8JsObject::~Tv8JsObject() {
  // The member is emptied first, so nothing that runs later in the destruction can find the handle
  // and use it again. The local copy is then the only one left to give back.
  void* handle = std::exchange(_js_instance, nullptr);
  Tv8Context* context = _link ? _link->Live() : nullptr;
  if (!handle || !context) return;  // released or freed: the library dropped the handle with it
  // The record describes the handle to the library with the same type code it was made with, which
  // is why _v8_type has to stay unchanged for the life of the object.
  v8_arg_record record{_v8_type, nullptr, -1, handle};
  v8_value_clear_ex(context->_engine->_isolate, context->_context, &record);
}

TRef<Tv8JsObject> Tv8JsObject::New(Tv8Context* context) {
  RequireLive(context);
  // The error pointer starts as nil because it is checked after the call in either case. The check
  // comes before MakeRef, so a reported error leaves no handle object behind.
  char16_t* error = nullptr;
  void* handle = v8_object_new(context->_engine->_isolate, context->_context, nullptr, nullptr, nullptr, nullptr, 0, &error);
  v8CheckError(error);
  return MakeRef<Tv8JsObject>(context, handle, V8_TYPE_OBJECT);
}

bool Tv8JsObject::FunctionExists(const std::string& name) { return Tv8ObjectHelper::FunctionExists(this, name); }

void Tv8JsObject::MakeStrong() { Tv8ObjectHelper::MakeStrong(this); }

void Tv8JsObject::MakeWeak() { Tv8ObjectHelper::MakeWeak(this); }

void Tv8JsObject::Seal() { Tv8ObjectHelper::Seal(this); }

// This can still return a context that was released but not yet freed. Code that goes on to call
// the library must therefore also test _context, as LiveContextOf and RequireLive do.
Tv8Context* Tv8JsObject::js_context() const noexcept { return _link ? _link->_context : nullptr; }

TSessionBase* Tv8JsObject::js_session() const { return Tv8ObjectHelper::js_session(this); }

// ---------------------------------------------------------------------------------------------
// The handle classes

Tv8Promise::~Tv8Promise() = default;
Tv8ModuleNamespace::~Tv8ModuleNamespace() = default;
Tv8Function::~Tv8Function() = default;
Tv8ClassConstructor::~Tv8ClassConstructor() = default;
TV8Array::~TV8Array() = default;
Tv8PromiseResolver::~Tv8PromiseResolver() = default;

TRef<Tv8PromiseResolver> Tv8PromiseResolver::New(Tv8Context* context) {
  RequireLive(context);
  char16_t* error = nullptr;
  void* handle = v8_promise_resolver_new(context->_engine->_isolate, context->_context, &error);
  v8CheckError(error);
  return MakeRef<Tv8PromiseResolver>(context, handle, V8_TYPE_PROMISE_RESOLVER);
}

// Nothing is cached: each call asks the library again and wraps the answer in a new Tv8Promise,
// which gives back its own handle when destroyed.
TRef<Tv8Promise> Tv8PromiseResolver::GetPromise() {
  Tv8Context* context = RequireLive(js_context());
  char16_t* error = nullptr;
  void* handle = v8_promise_resolver_get(context->_engine->_isolate, context->_context,
                                         static_cast<v8_value>(_js_instance), &error);
  v8CheckError(error);
  return MakeRef<Tv8Promise>(context, handle, V8_TYPE_PROMISE);
}

void Tv8PromiseResolver::Reject(const std::string& message) {
  Tv8Context* context = RequireLive(js_context());
  // The converted text needs a named variable, since the library receives a bare pointer into it
  // that must stay valid during the call.
  const std::u16string text = Utf8ToUtf16(message);
  v8CheckError(v8_promise_reject(context->_engine->_isolate, context->_context, static_cast<v8_value>(_js_instance),
                                 text.c_str(), false));
}

Tv8Callable::~Tv8Callable() = default;

// The argument count is known only at run time here, so the call goes through an evaluation object
// with the whole array. Call0 to Call5 have fixed counts and use the CallAsFunction template
// instead.
Variant Tv8Callable::Call(const TVariantArray& args) {
  TSmartPointer<Tv8Eval<Variant>> eval(::kestrova::New<Tv8Eval<Variant>>(RequireLive(js_context())));
  return Tv8CustomVariantType::ToOle(eval->FunctionCall(this, this, args));
}

Variant Tv8Callable::Call0() { return Tv8CustomVariantType::ToOle(CallAsFunction<Variant>(this)); }

Variant Tv8Callable::Call1(const Variant& a1) {
  // The first template argument is the result type and the rest are the argument types, so Call5
  // lists six. They must be spelled out: the parameter pack is followed by the callbacks, so the
  // compiler cannot deduce it and would take a1 for the success callback.
  return Tv8CustomVariantType::ToOle(CallAsFunction<Variant, Variant>(this, a1));
}

Variant Tv8Callable::Call2(const Variant& a1, const Variant& a2) {
  return Tv8CustomVariantType::ToOle(CallAsFunction<Variant, Variant, Variant>(this, a1, a2));
}

Variant Tv8Callable::Call3(const Variant& a1, const Variant& a2, const Variant& a3) {
  return Tv8CustomVariantType::ToOle(CallAsFunction<Variant, Variant, Variant, Variant>(this, a1, a2, a3));
}

Variant Tv8Callable::Call4(const Variant& a1, const Variant& a2, const Variant& a3, const Variant& a4) {
  return Tv8CustomVariantType::ToOle(CallAsFunction<Variant, Variant, Variant, Variant, Variant>(this, a1, a2, a3, a4));
}

Variant Tv8Callable::Call5(const Variant& a1, const Variant& a2, const Variant& a3, const Variant& a4,
                           const Variant& a5) {
  return Tv8CustomVariantType::ToOle(
      CallAsFunction<Variant, Variant, Variant, Variant, Variant, Variant>(this, a1, a2, a3, a4, a5));
}

TRef<TV8Array> TV8Array::New(Tv8Context* context, int32_t typeCode, int32_t length) {
  RequireLive(context);
  char16_t* error = nullptr;
  void* handle = v8_array_new(context->_engine->_isolate, context->_context, length, &error);
  v8CheckError(error);
  // The handle records the caller's type code, not a fixed V8_TYPE_ARRAY, so the destructor clears
  // it under that same code.
  return MakeRef<TV8Array>(context, handle, typeCode);
}

int32_t TV8Array::Count() {
  Tv8Context* context = RequireLive(js_context());
  // The length is asked from the library on every call, so changes made by scripts in between are
  // seen.
  int32_t length = 0;
  v8CheckError(v8_array_length(context->_engine->_isolate, context->_context, static_cast<v8_value>(_js_instance), &length));
  return length;
}

// ---------------------------------------------------------------------------------------------
// Tv8CustomVariantType

uint16_t Tv8CustomVariantType::OlePromotion(uint16_t type) noexcept {
  if (type == varOleStr || type == varString || type == varUString) return varOleStr;
  if (type >= varScriptFirst && type <= varScriptLast) return varUnknown;
  return type;
}

// A null variant does not count as clear; CastTo tests the two states separately for the same
// reason.
bool Tv8CustomVariantType::IsClear(const Variant& v) noexcept { return v.IsEmpty(); }

Variant Tv8CustomVariantType::CastTo(const Variant& source, uint16_t type) {
  // Empty and null pass through whatever type is asked for, so a null requested as varOleStr stays
  // null, and callers cannot rely on the result having the requested type.
  if (source.IsEmpty() || source.IsNull() || source.Type() == type) return Copy(source);
  const bool holdsInterface = source.Type() == varUnknown || source.Type() == varDispatch ||
                              (source.Type() >= varScriptFirst && source.Type() <= varScriptLast);
  // Between interface types the pointer is kept and only the variant's type changes. This must
  // come before VarAsType, which would otherwise be given the script handle types too.
  if ((type == varUnknown || type == varDispatch) && holdsInterface)
    return Variant::FromInterface(source.RawInterface(), type);
  return VarAsType(source, type);
}

void Tv8CustomVariantType::Clear(Variant& v) noexcept { v.Clear(); }

Variant Tv8CustomVariantType::Copy(const Variant& source) { return source; }

Variant Tv8CustomVariantType::ToOle(const Variant& v) {
  const uint16_t promoted = OlePromotion(v.Type());
  // Types that need no promotion leave here, varOleStr included. A varUString goes on to be
  // rebuilt as varOleStr, while a script handle is promoted to varUnknown and reaches the
  // interface branch of CastTo.
  if (promoted == v.Type()) return v;
  if (promoted == varOleStr) return Variant::FromString(v.RawString(), varOleStr);
  return CastTo(v, promoted);
}

}  // namespace kestrova
