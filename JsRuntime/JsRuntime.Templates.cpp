// JsRuntime.Templates.cpp - templates: object templates (the global template of an engine's
// contexts), class templates with their constructor, methods, properties, handlers and
// constants, function templates, their placing in a global template, and the V8 callbacks that
// hand each use of them to the native callbacks of their records.
#include <algorithm>
#include <cstring>

#include "JsRuntime.Internal.h"

using namespace ksjs;

namespace {

// ---------------------------------------------------------------------------------------------
// Calling the native side

void Throw(v8::Isolate* isolate, const std::string& text, bool type = false) {
  // Throwing only marks the exception as pending in V8; the C++ code runs on. Callers therefore
  // return to V8 soon after and make no further script calls.
  v8::Local<v8::String> message = V8String(isolate, text);
  isolate->ThrowException(type ? v8::Exception::TypeError(message) : v8::Exception::Error(message));
}

// The context a callback runs for; NULL after throwing why there is none.
v8_context_s* CallingContext(v8::Isolate* isolate, v8::Local<v8::Context> context) {
  // On null an exception is pending already, so the caller has nothing left to report.
  v8_context_s* ctx = ContextOf(context);
  if (!ctx) Throw(isolate, "The script context of this object was released");
  return ctx;
}

// Runs the native callback with its info active. A native callback fails the script call by
// throwing into it; an exception it lets out stops here.
template <class F>
void RunNative(v8::Isolate* isolate, v8_callback_info_s& info, F&& call) {
  // Both guards last exactly as long as the native call. The context is dereferenced here, so
  // CallInfo or HandlerInfo must have succeeded first.
  ActiveCallback active(&info);
  CallDepth depth(info.context->owner);
  try {
    call(info.context->data);
  } catch (...) {
    // A C++ exception must not unwind through V8's frames, so whatever its type it becomes a
    // script Error here.
    Throw(isolate, "A native callback failed without telling the script why");
  }
}

// The native object a class object carries; NULL after throwing a TypeError when it has none.
// Only objects of a class reach here (the signature or the instance template saw to it), and
// their field 0 is set from their creation on.
void* SelfOf(v8::Isolate* isolate, v8::Local<v8::Object> holder) {
  // Construct sets the field to null before it calls the native constructor. A method that is
  // called on the object during that time therefore gets the TypeError instead of a stray pointer.
  void* self = holder->GetAlignedPointerFromInternalField(0);
  if (!self) Throw(isolate, "Illegal invocation: the object has no native object", true);
  return self;
}

// The External carries the address of the caller's record, not a copy. Records must stay in place
// as long as any function or object made from their template can be called. The cast is unchecked,
// so each callback has to name the record type its registration function stored.
template <class R>
const R* RecordOf(v8::Local<v8::Value> data) {
  return static_cast<const R*>(data.As<v8::External>()->Value());
}

// A value handed to a setter: lent to the context for the callback's duration.
class LentValue {
public:
  // The handle given to native code is the address of fValue inside this object, and the context's
  // lent set knows it only while the object lives.
  LentValue(v8_context_s* ctx, v8::Isolate* isolate, v8::Local<v8::Value> value) : fContext(ctx) {
    fValue.value.Reset(isolate, value);
    fValue.context = ctx;
    ctx->lent.insert(&fValue);
  }
  // The set holds this object's own address, so a copy would carry a handle that was never
  // entered.
  LentValue(const LentValue&) = delete;
  LentValue& operator=(const LentValue&) = delete;
  // Native code must not keep the pointer: after the callback it is unregistered and its stack
  // storage is gone.
  ~LentValue() { fContext->lent.erase(&fValue); }
  v8_value Handle() { return &fValue; }

private:
  v8_context_s* fContext;
  v8_value_s fValue;
};

// The info of a call of a function, method or accessor; false when it cannot run (thrown).
bool CallInfo(const v8::FunctionCallbackInfo<v8::Value>& args, v8_callback_info_s& info) {
  // During a function call the current context is the one the function was made in, not
  // necessarily the caller's. The holder is the object that satisfied the signature; for a call
  // through an object that inherits from it, it can differ from the receiver.
  v8::Isolate* isolate = args.GetIsolate();
  info.v8context = isolate->GetCurrentContext();
  info.context = CallingContext(isolate, info.v8context);
  info.call = &args;
  info.self = args.Holder();
  return info.context != nullptr;
}

// The info of a handler call; handlers run in the context their object was made in.
bool HandlerInfo(v8::Isolate* isolate, v8::Local<v8::Object> holder, v8_callback_info_s& info) {
  // Unlike CallInfo this leaves info.call unset, since a handler has no argument list. An object
  // without a creation context falls back to the current one.
  if (!holder->GetCreationContext().ToLocal(&info.v8context)) info.v8context = isolate->GetCurrentContext();
  info.context = CallingContext(isolate, info.v8context);
  info.self = holder;
  return info.context != nullptr;
}

// ---------------------------------------------------------------------------------------------
// V8 callbacks

void GlobalFunction(const v8::FunctionCallbackInfo<v8::Value>& args) {
  // Serves function templates and static class methods alike, since neither has a native object to
  // pass.
  const auto* fd = RecordOf<v8_function_data>(args.Data());
  v8_callback_info_s info;
  // A record without a callback makes a function that returns undefined.
  if (!CallInfo(args, info) || !fd->_func) return;
  RunNative(args.GetIsolate(), info,
            [&](void* user) { reinterpret_cast<v8_function_callback>(fd->_func)(&info, user, fd->_data); });
  // When the native side gave no result the return value stays untouched, which scripts see as
  // undefined.
  if (info.hasResult) args.GetReturnValue().Set(info.result);
}

// Differs from GlobalFunction in passing the native object first, which needs a different callback
// type for the same _func field.
void Method(const v8::FunctionCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  const auto* fd = RecordOf<v8_function_data>(args.Data());
  v8_callback_info_s info;
  if (!CallInfo(args, info)) return;
  // Looked up before the callback is tested, so a call on an object without a native object throws
  // even when the record has no callback.
  void* self = SelfOf(isolate, info.self);
  if (!self || !fd->_func) return;
  RunNative(isolate, info,
            [&](void* user) { reinterpret_cast<v8_method_callback>(fd->_func)(self, &info, user, fd->_data); });
  if (info.hasResult) args.GetReturnValue().Set(info.result);
}

// The name of the class `new` named: a script subclass's own name, else the class's.
std::u16string ConstructedName(v8::Isolate* isolate, const v8::FunctionCallbackInfo<v8::Value>& args,
                               const v8_class_data* cd) {
  // For `class B extends A`, `new B()` arrives here through super() with B as new.target, so the
  // native constructor of A is told "B". An anonymous subclass has an empty name and falls through
  // to the name in the record.
  v8::Local<v8::Value> target = args.NewTarget();
  if (target->IsFunction()) {
    v8::Local<v8::Value> name = target.As<v8::Function>()->GetName();
    if (name->IsString() && name.As<v8::String>()->Length() > 0) return StringValue(isolate, name.As<v8::String>());
  }
  return std::u16string(cd->_name ? cd->_name : u"");
}

// Under a wrap's script constructor (v8_object_new) the object under construction takes the given
// native object, and the native constructor does not run: the native object exists already.
bool TakeWrapped(v8::Isolate* isolate, const v8::FunctionCallbackInfo<v8::Value>& args, const std::string& className) {
  // True means the construction is dealt with, by success or by a thrown error, and Construct must
  // stop. False lets the ordinary construction go on.
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8_context_s* ctx = CallingContext(isolate, context);
  Wrapping* wrap = ctx ? ctx->owner->wrapping : nullptr;
  // All three conditions are needed. Without a running wrap this is a plain `new`; once made is
  // filled the native object is taken, so a second `new` of the same class inside the script
  // constructor makes its own; and another new.target belongs to an unrelated construction that
  // happens during the wrap.
  if (!wrap || !wrap->made.IsEmpty() || wrap->target != args.NewTarget()) return false;
  v8::Local<v8::Object> self = args.This();
  // A failed attachment may have done part of its work, so it is undone before the error is
  // thrown.
  if (!AttachNative(isolate, context, self, wrap->native)) {
    DetachNative(isolate, context, self);
    Throw(isolate, "The native object of " + className + " cannot be attached");
    return true;
  }
  // Filling made both hands the object to the code that started the wrap and closes the wrap for
  // further constructions.
  wrap->made.Reset(isolate, self);
  return true;
}

// Runs for `new`, for super() of a script subclass and for wraps of existing native objects. An
// ordinary construction makes a handle for the new object, lets the native constructor answer with
// a native object, attaches it, and only then turns the handle into a wrapper the collector
// watches.
void Construct(const v8::FunctionCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  const auto* cd = RecordOf<v8_class_data>(args.Data());
  const std::string className = ToUtf8(cd->_name ? std::u16string_view(cd->_name) : std::u16string_view());
  if (!args.IsConstructCall())
    return Throw(isolate, "Class constructor " + className + " cannot be invoked without 'new'", true);
  // Comes before the test of _new: a class that scripts cannot construct can still have its
  // existing native objects wrapped.
  if (TakeWrapped(isolate, args, className)) return;
  if (!cd->_new) return Throw(isolate, "Illegal constructor: " + className + " cannot be made by scripts", true);
  v8_callback_info_s info;
  // Fails with the exception already thrown, before any handle exists that would need cleaning up.
  if (!CallInfo(args, info)) return;
  info.constructing = true;
  v8::Local<v8::Object> self = args.This();
  self->SetAlignedPointerInInternalField(0, nullptr);  // nothing is wrapped until the native object exists
  v8_context_s* ctx = info.context;
  // The handle of the object under construction: the library's, a wrapper once the native exists.
  v8_value_s* instance = NewHandle(ctx, self, false);
  const std::u16string name = ConstructedName(isolate, args, cd);
  void* native = nullptr;
  RunNative(isolate, info, [&](void* user) {
    native = reinterpret_cast<v8_constructor_callback>(cd->_new)(instance, &info, name.c_str(), user, cd->_data);
  });
  // Two cases share the cleanup: the native side gave no object, or it gave one that could not be
  // attached. Only the second throws here.
  if (!native || !AttachNative(isolate, info.v8context, self, native)) {
    if (native) Throw(isolate, "The native object of " + className + " cannot be attached");
    // The handle was passed to the native constructor but dies here, so native code that answers
    // null must not have kept it.
    ctx->handles.erase(instance);
    delete instance;
    // The attachment error is pending, so the answers of a constructor without a native object
    // below do not apply.
    if (native) return;
    // The constructor answered with the script object of a native object that scripts see
    // already, so that it keeps its one script object: V8 gives that object for `new` and
    // super(); when the collector took it in this call, the object under construction becomes it.
    if (info.revived) {
      // Here self, whose own handle was just deleted, takes over the identity of the collected
      // wrapper, so no other return value is set.
      if (!ReviveWrapper(isolate, info.v8context, info.revived, self))
        Throw(isolate, "The native object of " + className + " cannot be attached");
    } else if (info.hasResult && info.result->IsObject()) {
      // Only an object can replace the result of `new`, which is why other results are passed
      // over.
      args.GetReturnValue().Set(info.result);
    }
    // If the constructor gave neither a native object nor a script object, field 0 is still null,
    // and methods called on the new object throw the TypeError of SelfOf.
    return;
  }
  // Scripts hold the object from here on; when they let go the collector tells the native side.
  MakeWrapper(instance, native, cd->_free, true);
  KeepClassOf(instance, ClassOf(nullptr, cd), info.v8context, self, false);
}

// Needs no test of _get as Method does of _func: the accessor is installed only when the record
// has a getter.
void InstanceGetter(const v8::FunctionCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  const auto* pd = RecordOf<v8_property_data>(args.Data());
  v8_callback_info_s info;
  if (!CallInfo(args, info)) return;
  void* self = SelfOf(isolate, info.self);
  if (!self) return;
  RunNative(isolate, info,
            [&](void* user) { reinterpret_cast<v8_getter_callback>(pd->_get)(self, &info, user, pd->_data); });
  if (info.hasResult) args.GetReturnValue().Set(info.result);
}

// What the native setter returns through info is not used; the value of an assignment expression
// is the assigned value anyway.
void InstanceSetter(const v8::FunctionCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  const auto* pd = RecordOf<v8_property_data>(args.Data());
  v8_callback_info_s info;
  if (!CallInfo(args, info)) return;
  void* self = SelfOf(isolate, info.self);
  if (!self) return;
  // Made only once the native object is known, and declared before RunNative so that the handle
  // lasts through the callback. If a script calls the setter function without an argument, args[0]
  // is undefined.
  LentValue value(info.context, isolate, args[0]);
  RunNative(isolate, info, [&](void* user) {
    reinterpret_cast<v8_setter_callback>(pd->_set)(self, &info, value.Handle(), user, pd->_data);
  });
}

// Static accessors have no signature and the receiver is not looked at. The native getter
// therefore has the shape of a plain function callback, with no self.
void StaticGetter(const v8::FunctionCallbackInfo<v8::Value>& args) {
  const auto* pd = RecordOf<v8_property_data>(args.Data());
  v8_callback_info_s info;
  if (!CallInfo(args, info)) return;
  RunNative(args.GetIsolate(), info,
            [&](void* user) { reinterpret_cast<v8_function_callback>(pd->_get)(&info, user, pd->_data); });
  if (info.hasResult) args.GetReturnValue().Set(info.result);
}

// The callback type lacks the self argument of the instance setter although both sit in the same
// _set field, so a record must be registered with the function that fits its callbacks.
void StaticSetter(const v8::FunctionCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  const auto* pd = RecordOf<v8_property_data>(args.Data());
  v8_callback_info_s info;
  if (!CallInfo(args, info)) return;
  LentValue value(info.context, isolate, args[0]);
  RunNative(isolate, info, [&](void* user) {
    reinterpret_cast<v8_static_setter_callback>(pd->_set)(&info, value.Handle(), user, pd->_data);
  });
}

// Runs only for names the object and its prototypes lack, so a class's methods and properties
// cannot be hidden by native names.
void NamedGetter(v8::Local<v8::Name> property, const v8::PropertyCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  const auto* nd = RecordOf<v8_named_property_data>(args.Data());
  v8_callback_info_s info;
  if (!HandlerInfo(isolate, args.Holder(), info)) return;
  void* self = SelfOf(isolate, info.self);
  if (!self) return;
  // The cast to String holds because the handler is registered for strings only. The copy keeps
  // the characters in place while the callback uses c_str().
  const std::u16string name = StringValue(isolate, property.As<v8::String>());
  RunNative(isolate, info, [&](void* user) {
    reinterpret_cast<v8_named_getter_callback>(nd->_get)(self, name.c_str(), &info, user, nd->_data);
  });
  // Undefined answers nothing: the name then has no property, as for any other object.
  if (info.hasResult && !info.result->IsUndefined()) args.GetReturnValue().Set(info.result);
}

void NamedSetter(v8::Local<v8::Name> property, v8::Local<v8::Value> value,
                 const v8::PropertyCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  const auto* nd = RecordOf<v8_named_property_data>(args.Data());
  v8_callback_info_s info;
  if (!HandlerInfo(isolate, args.Holder(), info)) return;
  void* self = SelfOf(isolate, info.self);
  if (!self) return;
  const std::u16string name = StringValue(isolate, property.As<v8::String>());
  // The value goes to the native side as a lent handle, valid only until the callback returns.
  LentValue lent(info.context, isolate, value);
  RunNative(isolate, info, [&](void* user) {
    reinterpret_cast<v8_named_setter_callback>(nd->_set)(self, name.c_str(), &info, lent.Handle(), user, nd->_data);
  });
  args.GetReturnValue().Set(value);  // handled: no own property is made
}

// Reuses the method callback shape: the native side sets its list of names as the result.
void NamedEnumerator(const v8::PropertyCallbackInfo<v8::Array>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  const auto* nd = RecordOf<v8_named_property_data>(args.Data());
  v8_callback_info_s info;
  if (!HandlerInfo(isolate, args.Holder(), info)) return;
  void* self = SelfOf(isolate, info.self);
  if (!self) return;
  RunNative(isolate, info,
            [&](void* user) { reinterpret_cast<v8_method_callback>(nd->_enum)(self, &info, user, nd->_data); });
  // The engine accepts only an array here, so any other result is dropped and the object shows no
  // handler names.
  if (info.hasResult && info.result->IsArray()) args.GetReturnValue().Set(info.result.As<v8::Array>());
}

// Indices beyond int32 are no elements of a native list.
bool NativeIndex(uint32_t index) { return index <= static_cast<uint32_t>(INT32_MAX); }

// The element count the native side gives; -1 after a failure (thrown).
int32_t NativeLength(v8::Isolate* isolate, const v8_indexed_property_data* xd, v8_callback_info_s& info, void* self) {
  // The start value remains when the callback lets out a C++ exception, because the assignment is
  // then never reached. Callers treat every negative number as having no length.
  int32_t length = -1;
  RunNative(isolate, info, [&](void* user) {
    length = reinterpret_cast<v8_indexed_length_callback>(xd->_length)(self, &info, user, xd->_data);
  });
  return length;
}

void IndexedGetter(uint32_t index, const v8::PropertyCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  const auto* xd = RecordOf<v8_indexed_property_data>(args.Data());
  v8_callback_info_s info;
  // For index 2147483648, one above INT32_MAX, nothing is answered and the engine goes on as for
  // an object without a handler. The test also makes the casts to int32_t below lossless.
  if (!NativeIndex(index) || !HandlerInfo(isolate, args.Holder(), info)) return;
  void* self = SelfOf(isolate, info.self);
  if (!self) return;
  RunNative(isolate, info, [&](void* user) {
    reinterpret_cast<v8_indexed_getter_callback>(xd->_get)(self, static_cast<int32_t>(index), &info, user, xd->_data);
  });
  // Unlike NamedGetter this passes undefined on, so an element may hold undefined and the search
  // ends there.
  if (info.hasResult) args.GetReturnValue().Set(info.result);
}

void IndexedSetter(uint32_t index, v8::Local<v8::Value> value, const v8::PropertyCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  const auto* xd = RecordOf<v8_indexed_property_data>(args.Data());
  v8_callback_info_s info;
  if (!NativeIndex(index) || !HandlerInfo(isolate, args.Holder(), info)) return;
  void* self = SelfOf(isolate, info.self);
  if (!self) return;
  LentValue lent(info.context, isolate, value);
  RunNative(isolate, info, [&](void* user) {
    reinterpret_cast<v8_indexed_setter_callback>(xd->_set)(self, static_cast<int32_t>(index), &info, lent.Handle(),
                                                           user, xd->_data);
  });
  // Setting a return value is what tells V8 the store was handled. The early returns above set
  // none, which leaves the store to the engine.
  args.GetReturnValue().Set(value);
}

// The native delete callback has the same shape as the getter, hence the getter's type in the
// cast. A result it sets is ignored.
void IndexedDeleter(uint32_t index, const v8::PropertyCallbackInfo<v8::Boolean>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  const auto* xd = RecordOf<v8_indexed_property_data>(args.Data());
  v8_callback_info_s info;
  if (!NativeIndex(index) || !HandlerInfo(isolate, args.Holder(), info)) return;
  void* self = SelfOf(isolate, info.self);
  if (!self) return;
  RunNative(isolate, info, [&](void* user) {
    reinterpret_cast<v8_indexed_getter_callback>(xd->_delete)(self, static_cast<int32_t>(index), &info, user,
                                                              xd->_data);
  });
  // The script's `delete` gives true whatever the native side did, unless an exception is pending.
  args.GetReturnValue().Set(true);
}

// Answers whether an element exists, as for `in`, by asking the native side for the current length
// each time.
void IndexedQuery(uint32_t index, const v8::PropertyCallbackInfo<v8::Integer>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  const auto* xd = RecordOf<v8_indexed_property_data>(args.Data());
  v8_callback_info_s info;
  if (!NativeIndex(index) || !HandlerInfo(isolate, args.Holder(), info)) return;
  void* self = SelfOf(isolate, info.self);
  if (!self) return;
  // With length 3, index 2 gets the attributes None, meaning present without restrictions, while
  // index 3 gets no answer and counts as absent. The widening matters: compared as 32-bit values a
  // length of -1 would become 4294967295 and nearly every index would seem to exist.
  if (static_cast<int64_t>(index) < NativeLength(isolate, xd, info, self)) args.GetReturnValue().Set(v8::None);
}

// Lists the indices, not the values: a length of 3 gives [0, 1, 2].
void IndexedEnumerator(const v8::PropertyCallbackInfo<v8::Array>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  const auto* xd = RecordOf<v8_indexed_property_data>(args.Data());
  v8_callback_info_s info;
  if (!HandlerInfo(isolate, args.Holder(), info)) return;
  void* self = SelfOf(isolate, info.self);
  if (!self) return;
  const int32_t length = NativeLength(isolate, xd, info, self);
  // Must come before the array is made, since -1 is no count of elements. Returning without a
  // value adds no indices.
  if (length < 0) return;
  v8::Local<v8::Array> indices = v8::Array::New(isolate, length);
  for (int32_t i = 0; i < length; ++i)
    if (indices->Set(info.v8context, static_cast<uint32_t>(i), v8::Integer::New(isolate, i)).IsNothing()) return;
  args.GetReturnValue().Set(indices);
}

// This is the getter of an accessor property and not a handler, so it builds its info with
// CallInfo although it reads the indexed record.
void IndexedLength(const v8::FunctionCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  const auto* xd = RecordOf<v8_indexed_property_data>(args.Data());
  v8_callback_info_s info;
  if (!CallInfo(args, info)) return;
  void* self = SelfOf(isolate, info.self);
  if (!self) return;
  const int32_t length = NativeLength(isolate, xd, info, self);
  // Zero is a real answer; only a negative length leaves the property undefined.
  if (length >= 0) args.GetReturnValue().Set(length);
}

// ---------------------------------------------------------------------------------------------
// Templates

// Templates are freed by their isolate's thread; one freed elsewhere is left to the isolate.
void FreeTemplate(v8_template t) {
  // A null template is ignored. One offered by another thread stays in the owner's set, and
  // v8_isolate_free deletes it. The owner is read from the template itself, so the pointer must
  // not have been freed before.
  if (!t || t->owner->thread != CurrentThread()) return;
  // Taken out of the set first, so that freeing the isolate does not delete it a second time.
  t->owner->templates.erase(t);
  IsolateScope scope(t->owner);
  // The reference into the V8 heap is dropped while the isolate is held by the scope above.
  t->handle.Reset();
  delete t;
}

// Entering the template in the owner's set makes the isolate responsible for it if the caller
// never frees it. The caller must hold an isolate scope, because the handle passed in is a local
// one.
v8_template_s* NewTemplate(v8_isolate_s* iso, v8_template_s::Kind kind, v8::Local<v8::Template> handle) {
  auto* t = new v8_template_s();
  t->owner = iso;
  t->kind = kind;
  t->handle.Reset(iso->isolate, handle);
  iso->templates.insert(t);
  return t;
}

// A template handle is made by a library function; NULL and error text on failure.
v8_template Refuse(char16_t** error, char16_t* text) {
  // The text ends up either with the caller or cleared here, so no path leaks it.
  if (error) *error = text; else v8_error_clear(text);
  return nullptr;
}

// Why a class template cannot take a member now, or NULL.
char16_t* Editable(const char* function, v8_isolate iso, v8_template t) {
  // Checked first, since the owner, kind and frozen fields may be read only on the isolate's own
  // thread.
  if (char16_t* error = CheckIsolate(function, iso)) return error;
  if (!t || t->owner != iso || t->kind != v8_template_s::Kind::Class)
    return ErrorText("%s: the template is no class template of this isolate", function);
  // V8 treats a change to a function template that was already instantiated as a fatal error, so
  // the refusal has to come before V8 is called.
  if (t->frozen)
    return ErrorText("%s: the class cannot change any more (a context or an object was made from it)", function);
  return nullptr;
}

// The cast is valid only for templates of kind Class, which Editable and the check of the base in
// v8_class_template_inherit establish. The returned local needs an open isolate scope.
v8::Local<v8::FunctionTemplate> ClassHandle(v8_template t) {
  return t->handle.Get(t->owner->isolate).As<v8::FunctionTemplate>();
}

// Internal members stay callable but do not show up in for-in loops or Object.keys.
v8::PropertyAttribute Enumerability(bool internal) { return internal ? v8::DontEnum : v8::None; }

// A function's length from a record's count (packed: taken by value); -1 for any number is 0.
int Count(int32_t count) { return count > 0 ? count : 0; }

// A constant's value: primitives only, since no context exists when classes are registered.
char16_t* ConstantValue(v8::Isolate* isolate, const v8_arg_record* r, v8::Local<v8::Value>* out) {
  // On success out is set and null returned. The value is copied into V8 during the call, so the
  // record and its text are not needed afterwards.
  if (!r) return ErrorText("v8_class_template_const: no value record given");
  const int32_t code = r->_v8VType;
  // Handled before the storage test because undefined is the one type that needs no storage.
  if (code == V8_TYPE_UNDEFINED) {
    *out = v8::Undefined(isolate);
    return nullptr;
  }
  if (!r->_v8VPtr) return ErrorText("v8_class_template_const: the record of type code %d has no storage", code);
  auto take = [&](auto v) {
    // The argument only supplies the type: take(int16_t{}) copies two bytes over the zero it was
    // given. Copying instead of casting the pointer also works for storage that is not aligned for
    // the type.
    std::memcpy(&v, r->_v8VPtr, sizeof v);
    return v;
  };
  switch (code) {
    case V8_TYPE_BOOLEAN: *out = v8::Boolean::New(isolate, take(bool{})); return nullptr;
    case V8_TYPE_INT8: *out = v8::Integer::New(isolate, take(int8_t{})); return nullptr;
    case V8_TYPE_UINT8: *out = v8::Integer::New(isolate, take(uint8_t{})); return nullptr;
    case V8_TYPE_INT16: *out = v8::Integer::New(isolate, take(int16_t{})); return nullptr;
    case V8_TYPE_UINT16: *out = v8::Integer::New(isolate, take(uint16_t{})); return nullptr;
    case V8_TYPE_INT32: *out = v8::Integer::New(isolate, take(int32_t{})); return nullptr;
    // Needs the unsigned factory: 4294967295 passed as a signed 32-bit integer would arrive as -1.
    case V8_TYPE_UINT32: *out = v8::Integer::NewFromUnsigned(isolate, take(uint32_t{})); return nullptr;
    // 64-bit integers become BigInt because a Number is exact only up to 2^53; 9007199254740993
    // would turn into 9007199254740992. Scripts cannot mix such a constant with Numbers in
    // arithmetic: adding 1 throws a TypeError, adding 1n works.
    case V8_TYPE_INT64: *out = v8::BigInt::New(isolate, take(int64_t{})); return nullptr;
    case V8_TYPE_UINT64: *out = v8::BigInt::NewFromUnsigned(isolate, take(uint64_t{})); return nullptr;
    // The float is widened exactly, so 0.1f reads as 0.10000000149011612 in scripts.
    case V8_TYPE_FLOAT: *out = v8::Number::New(isolate, take(float{})); return nullptr;
    case V8_TYPE_DOUBLE: *out = v8::Number::New(isolate, take(double{})); return nullptr;
    case V8_TYPE_PWCHAR:
    case V8_TYPE_USTRING: {
      // The storage holds a pointer to the text, not the characters, so it is the pointer that is
      // copied out.
      const auto* text = take(static_cast<const char16_t*>(nullptr));
      // A sized text takes its count of UTF-16 units from the record and may contain zeros. A
      // negative size, or the unsized type, means the text runs to its terminator.
      const int length = code == V8_TYPE_USTRING && r->_v8VSize >= 0 ? r->_v8VSize : static_cast<int>(TextLength(text));
      v8::Local<v8::String> s;
      // A null text becomes the empty string whatever size the record gives. Making the string
      // fails when it is longer than V8 allows.
      if (!v8::String::NewFromTwoByte(isolate, reinterpret_cast<const uint16_t*>(text ? text : u""),
                                      v8::NewStringType::kInternalized, text ? length : 0)
               .ToLocal(&s))
        return ErrorText("v8_class_template_const: the text cannot be made");
      *out = s;
      return nullptr;
    }
    case V8_TYPE_PCHAR:
    case V8_TYPE_STRING: {
      const auto* text = take(static_cast<const char*>(nullptr));
      // The size counts UTF-8 bytes, not characters: "é" needs 2.
      const int length = code == V8_TYPE_STRING && r->_v8VSize >= 0 ? r->_v8VSize : static_cast<int>(text ? std::strlen(text) : 0);
      v8::Local<v8::String> s;
      if (!v8::String::NewFromUtf8(isolate, text ? text : "", v8::NewStringType::kInternalized, text ? length : 0)
               .ToLocal(&s))
        return ErrorText("v8_class_template_const: the text cannot be made");
      *out = s;
      return nullptr;
    }
    default:
      return ErrorText("v8_class_template_const: a class constant is a number, a Boolean or a text, not type code %d",
                       code);
  }
}

}  // namespace

extern "C" v8_template v8_object_template_new(v8_isolate iso, int32_t internalFieldCount, char16_t** error) {
  if (char16_t* text = CheckIsolate("v8_object_template_new", iso)) return Refuse(error, text);
  // Zero is allowed and makes objects without internal fields.
  if (internalFieldCount < 0)
    return Refuse(error, ErrorText("v8_object_template_new: negative internal field count"));
  IsolateScope scope(iso);
  v8::Local<v8::ObjectTemplate> tmpl = v8::ObjectTemplate::New(iso->isolate);
  tmpl->SetInternalFieldCount(internalFieldCount);
  // Kind Object is what v8_global_add_class and v8_global_add_function demand of their global
  // template.
  return NewTemplate(iso, v8_template_s::Kind::Object, tmpl);
}

// Frees any kind of template, as FreeTemplate does not look at the kind.
extern "C" void v8_object_template_free(v8_template objectTemplate) { FreeTemplate(objectTemplate); }

extern "C" void v8_class_template_free(v8_template classTemplate) { FreeTemplate(classTemplate); }

extern "C" char16_t* v8_global_add_class(v8_isolate iso, v8_template global, const char16_t* name,
                                         v8_template classTemplate) {
  // The isolate check comes first because the owner comparisons below mean nothing for a null
  // isolate or one of another thread.
  if (char16_t* error = CheckIsolate("v8_global_add_class", iso)) return error;
  if (!global || global->owner != iso || global->kind != v8_template_s::Kind::Object)
    return ErrorText("v8_global_add_class: the global template is no object template of this isolate");
  if (!classTemplate || classTemplate->owner != iso || classTemplate->kind == v8_template_s::Kind::Object)
    return ErrorText("v8_global_add_class: the class has no class template of this isolate");
  if (TextLength(name) == 0) return ErrorText("v8_global_add_class: the class has no name");
  IsolateScope scope(iso);
  v8::Isolate* isolate = iso->isolate;
  // Each context made from the global template later gets its own constructor from this entry;
  // contexts that exist already do not change. The global name may differ from the name in the
  // class record, which is the one the constructor reports as its own.
  global->handle.Get(isolate).As<v8::ObjectTemplate>()->Set(V8String(isolate, name),
                                                            classTemplate->handle.Get(isolate));
  return nullptr;
}

extern "C" v8_template v8_class_template_new(v8_isolate iso, v8_class_data* classData, char16_t** error) {
  if (char16_t* text = CheckIsolate("v8_class_template_new", iso)) return Refuse(error, text);
  if (!classData) return Refuse(error, ErrorText("v8_class_template_new: no class data given"));
  IsolateScope scope(iso);
  v8::Isolate* isolate = iso->isolate;
  // The template stores the address of classData, and Construct reads the record again on every
  // call. Its argument count becomes the constructor's length property.
  v8::Local<v8::FunctionTemplate> ft =
      v8::FunctionTemplate::New(isolate, Construct, v8::External::New(isolate, classData), {},
                                Count(classData->_new_args_count), v8::ConstructorBehavior::kAllow);
  ft->SetClassName(V8String(isolate, classData->_name));
  // Scripts cannot assign another object to the constructor's prototype property.
  ft->ReadOnlyPrototype();
  // Field 0 holds the native pointer that SelfOf reads, so instances need their fields before any
  // callback can see them.
  ft->InstanceTemplate()->SetInternalFieldCount(kClassInternalFields);
  return NewTemplate(iso, v8_template_s::Kind::Class, ft);
}

extern "C" char16_t* v8_class_template_inherit(v8_isolate iso, v8_template classTemplate, v8_template base) {
  // Only the inheriting class must still be open to change; the base may already be in use.
  if (char16_t* error = Editable("v8_class_template_inherit", iso, classTemplate)) return error;
  if (!base || base->owner != iso || base->kind != v8_template_s::Kind::Class)
    return ErrorText("v8_class_template_inherit: the base is no class template of this isolate");
  // The walk starts at the base itself, which also catches a class given as its own base. If B
  // inherits A, asking A to inherit B visits B, then A, and is refused. Because every link passes
  // this test the chain has an end.
  for (v8_template_s* t = base; t; t = t->base)
    if (t == classTemplate) return ErrorText("v8_class_template_inherit: a class cannot inherit itself");
  if (classTemplate->base) return ErrorText("v8_class_template_inherit: the class inherits another class already");
  IsolateScope scope(iso);
  // Besides linking the prototypes this lets objects of the derived class pass the signatures of
  // the base's methods and accessors.
  ClassHandle(classTemplate)->Inherit(ClassHandle(base));
  // A plain pointer that later walks follow, so the base record has to stay allocated while
  // classes derived from it are still being linked.
  classTemplate->base = base;
  return nullptr;
}

extern "C" char16_t* v8_class_template_method(v8_isolate iso, v8_template classTemplate, const v8_function_data* method,
                                              bool internal) {
  if (char16_t* error = Editable("v8_class_template_method", iso, classTemplate)) return error;
  if (!method || TextLength(method->_name) == 0) return ErrorText("v8_class_template_method: the method has no name");
  IsolateScope scope(iso);
  v8::Isolate* isolate = iso->isolate;
  v8::Local<v8::FunctionTemplate> cls = ClassHandle(classTemplate);
  // The signature refuses receivers that are no objects of the class, before the native side sees them.
  v8::Local<v8::FunctionTemplate> ft = v8::FunctionTemplate::New(
      isolate, Method, v8::External::New(isolate, const_cast<v8_function_data*>(method)), v8::Signature::New(isolate, cls),
      Count(method->_args_count), v8::ConstructorBehavior::kThrow);
  // Set on the prototype, so instances and derived classes share one function per context. Calling
  // it with `new` throws.
  cls->PrototypeTemplate()->Set(V8String(isolate, method->_name), ft, Enumerability(internal));
  return nullptr;
}

extern "C" char16_t* v8_class_template_static_method(v8_isolate iso, v8_template classTemplate,
                                                     const v8_function_data* method, bool internal) {
  if (char16_t* error = Editable("v8_class_template_static_method", iso, classTemplate)) return error;
  if (!method || TextLength(method->_name) == 0)
    return ErrorText("v8_class_template_static_method: the method has no name");
  IsolateScope scope(iso);
  v8::Isolate* isolate = iso->isolate;
  // The empty signature accepts any receiver, so a static method also works when a script has
  // taken it off its class and calls it alone.
  v8::Local<v8::FunctionTemplate> ft =
      v8::FunctionTemplate::New(isolate, GlobalFunction, v8::External::New(isolate, const_cast<v8_function_data*>(method)),
                                {}, Count(method->_args_count), v8::ConstructorBehavior::kThrow);
  // Goes on the constructor function itself and not on its prototype, so instances do not see it.
  ClassHandle(classTemplate)->Set(V8String(isolate, method->_name), ft, Enumerability(internal));
  return nullptr;
}

extern "C" char16_t* v8_class_template_property(v8_isolate iso, v8_template classTemplate,
                                                const v8_property_data* property, bool internal) {
  if (char16_t* error = Editable("v8_class_template_property", iso, classTemplate)) return error;
  if (!property || TextLength(property->_name) == 0)
    return ErrorText("v8_class_template_property: the property has no name");
  IsolateScope scope(iso);
  v8::Isolate* isolate = iso->isolate;
  v8::Local<v8::FunctionTemplate> cls = ClassHandle(classTemplate);
  v8::Local<v8::External> data = v8::External::New(isolate, const_cast<v8_property_data*>(property));
  v8::Local<v8::Signature> signature = v8::Signature::New(isolate, cls);
  // A callback missing from the record leaves its side empty. Without a setter the property is
  // read-only: an assignment throws in strict mode and is ignored otherwise.
  v8::Local<v8::FunctionTemplate> getter, setter;
  if (property->_get)
    getter = v8::FunctionTemplate::New(isolate, InstanceGetter, data, signature, 0, v8::ConstructorBehavior::kThrow);
  if (property->_set)
    setter = v8::FunctionTemplate::New(isolate, InstanceSetter, data, signature, 1, v8::ConstructorBehavior::kThrow);
  cls->PrototypeTemplate()->SetAccessorProperty(V8String(isolate, property->_name), getter, setter,
                                                Enumerability(internal));
  // Remembered so that an indexed handler registered later does not put its own length over a
  // property of that name.
  classTemplate->members.insert(std::u16string(property->_name));
  return nullptr;
}

// Takes no internal flag, so static properties are always enumerable. The name is not entered in
// members, because that set guards names on the prototype and this one sits on the constructor.
extern "C" char16_t* v8_class_template_static_property(v8_isolate iso, v8_template classTemplate,
                                                       const v8_property_data* property) {
  if (char16_t* error = Editable("v8_class_template_static_property", iso, classTemplate)) return error;
  if (!property || TextLength(property->_name) == 0)
    return ErrorText("v8_class_template_static_property: the property has no name");
  IsolateScope scope(iso);
  v8::Isolate* isolate = iso->isolate;
  v8::Local<v8::External> data = v8::External::New(isolate, const_cast<v8_property_data*>(property));
  v8::Local<v8::FunctionTemplate> getter, setter;
  if (property->_get)
    getter = v8::FunctionTemplate::New(isolate, StaticGetter, data, {}, 0, v8::ConstructorBehavior::kThrow);
  if (property->_set)
    setter = v8::FunctionTemplate::New(isolate, StaticSetter, data, {}, 1, v8::ConstructorBehavior::kThrow);
  ClassHandle(classTemplate)->SetAccessorProperty(V8String(isolate, property->_name), getter, setter);
  return nullptr;
}

extern "C" char16_t* v8_class_template_named_property(v8_isolate iso, v8_template classTemplate,
                                                      const v8_named_property_data* handler) {
  if (char16_t* error = Editable("v8_class_template_named_property", iso, classTemplate)) return error;
  if (!handler) return ErrorText("v8_class_template_named_property: no handler record given");
  // V8 keeps one named handler per instance template, so a second registration would silently
  // replace the first.
  if (classTemplate->named) return ErrorText("v8_class_template_named_property: the class has a named handler already");
  IsolateScope scope(iso);
  v8::Isolate* isolate = iso->isolate;
  // Only names the object and its prototypes do not have reach the handler, and never symbols;
  // a missing native callback leaves that access to the engine.
  v8::NamedPropertyHandlerConfiguration config(
      handler->_get ? NamedGetter : nullptr, handler->_set ? NamedSetter : nullptr, nullptr, nullptr,
      handler->_enum ? NamedEnumerator : nullptr, v8::External::New(isolate, const_cast<v8_named_property_data*>(handler)),
      static_cast<v8::PropertyHandlerFlags>(static_cast<int>(v8::PropertyHandlerFlags::kNonMasking) |
                                            static_cast<int>(v8::PropertyHandlerFlags::kOnlyInterceptStrings)));
  // Set on the instance template, so the handler acts on objects of the class and not on the
  // constructor or the prototype.
  ClassHandle(classTemplate)->InstanceTemplate()->SetHandler(config);
  classTemplate->named = true;
  return nullptr;
}

extern "C" char16_t* v8_class_template_indexed_property(v8_isolate iso, v8_template classTemplate,
                                                        const v8_indexed_property_data* handler) {
  if (char16_t* error = Editable("v8_class_template_indexed_property", iso, classTemplate)) return error;
  // Query, enumerator, length and deleter are installed in every case and call these two callbacks
  // without testing them. The getter and setter are optional and are left out when absent.
  if (!handler || !handler->_length || !handler->_delete)
    return ErrorText("v8_class_template_indexed_property: an indexed handler needs its length and delete callbacks");
  if (classTemplate->indexed)
    return ErrorText("v8_class_template_indexed_property: the class has an indexed handler already");
  IsolateScope scope(iso);
  v8::Isolate* isolate = iso->isolate;
  v8::Local<v8::FunctionTemplate> cls = ClassHandle(classTemplate);
  v8::Local<v8::External> data = v8::External::New(isolate, const_cast<v8_indexed_property_data*>(handler));
  v8::IndexedPropertyHandlerConfiguration config(handler->_get ? IndexedGetter : nullptr,
                                                 handler->_set ? IndexedSetter : nullptr, IndexedQuery, IndexedDeleter,
                                                 IndexedEnumerator, data);
  cls->InstanceTemplate()->SetHandler(config);
  // The element count, as arrays give it; a property of that name registered before wins.
  if (!classTemplate->members.count(u"length")) {
    // Shares the External of the handler, so IndexedLength asks the same record for the count. The
    // signature keeps it from running on foreign receivers.
    v8::Local<v8::FunctionTemplate> length = v8::FunctionTemplate::New(
        isolate, IndexedLength, data, v8::Signature::New(isolate, cls), 0, v8::ConstructorBehavior::kThrow);
    // Without a setter scripts cannot change the length, and DontEnum keeps it out of for-in loops
    // next to the indices.
    cls->PrototypeTemplate()->SetAccessorProperty(V8String(isolate, "length"), length, {}, v8::DontEnum);
    classTemplate->members.insert(u"length");
  }
  classTemplate->indexed = true;
  return nullptr;
}

extern "C" char16_t* v8_class_template_const(v8_isolate iso, v8_template classTemplate, const char16_t* name,
                                             const v8_arg_record* value) {
  if (char16_t* error = Editable("v8_class_template_const", iso, classTemplate)) return error;
  if (TextLength(name) == 0) return ErrorText("v8_class_template_const: the constant has no name");
  IsolateScope scope(iso);
  v8::Isolate* isolate = iso->isolate;
  v8::Local<v8::Value> constant;
  // A value that cannot be converted returns before anything is set, so the class is never left
  // with half a constant.
  if (char16_t* error = ConstantValue(isolate, value, &constant)) return error;
  const auto attributes = static_cast<v8::PropertyAttribute>(v8::ReadOnly | v8::DontDelete);
  v8::Local<v8::FunctionTemplate> cls = ClassHandle(classTemplate);
  // Set on the constructor and on the prototype, so scripts can read it both from the class and
  // from an instance. It can be neither overwritten nor deleted but does appear in enumerations.
  cls->Set(V8String(isolate, name), constant, attributes);
  cls->PrototypeTemplate()->Set(V8String(isolate, name), constant, attributes);
  return nullptr;
}

extern "C" v8_template v8_function_template_new(v8_isolate iso, const v8_function_data* function, char16_t** error) {
  if (char16_t* text = CheckIsolate("v8_function_template_new", iso)) return Refuse(error, text);
  if (!function) return Refuse(error, ErrorText("v8_function_template_new: no function record given"));
  IsolateScope scope(iso);
  v8::Isolate* isolate = iso->isolate;
  // The template keeps the record's address, so the record must outlive the functions made from
  // it. Using such a function with `new` throws.
  v8::Local<v8::FunctionTemplate> ft =
      v8::FunctionTemplate::New(isolate, GlobalFunction, v8::External::New(isolate, const_cast<v8_function_data*>(function)),
                                {}, Count(function->_args_count), v8::ConstructorBehavior::kThrow);
  // The name is optional here; it only sets what the function reports as its name, while
  // v8_global_add_function decides what scripts call it by.
  if (TextLength(function->_name) > 0) ft->SetClassName(V8String(isolate, function->_name));
  return NewTemplate(iso, v8_template_s::Kind::Function, ft);
}

extern "C" char16_t* v8_global_add_function(v8_isolate iso, v8_template global, const char16_t* name,
                                            v8_template functionTemplate) {
  if (char16_t* error = CheckIsolate("v8_global_add_function", iso)) return error;
  if (!global || global->owner != iso || global->kind != v8_template_s::Kind::Object)
    return ErrorText("v8_global_add_function: the global template is no object template of this isolate");
  // Unlike the global template, which must be of kind Object, this one must come from
  // v8_function_template_new; class templates are refused.
  if (!functionTemplate || functionTemplate->owner != iso || functionTemplate->kind != v8_template_s::Kind::Function)
    return ErrorText("v8_global_add_function: the function has no function template of this isolate");
  if (TextLength(name) == 0) return ErrorText("v8_global_add_function: the function has no name");
  IsolateScope scope(iso);
  v8::Isolate* isolate = iso->isolate;
  // Takes effect only for contexts made from the global template after this call.
  global->handle.Get(isolate).As<v8::ObjectTemplate>()->Set(V8String(isolate, name),
                                                            functionTemplate->handle.Get(isolate));
  return nullptr;
}
