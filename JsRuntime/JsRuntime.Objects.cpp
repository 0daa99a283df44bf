// JsRuntime.Objects.cpp - script objects made by the library, the native objects they wrap and
// the release of those when the collector or the end of the context discards their wrappers,
// weak and strong handles, sealing.
#include <algorithm>

#include "JsRuntime.Internal.h"

namespace ksjs {

namespace {

// The key of the native object on its script object; private, so scripts cannot see or change it.
v8::Local<v8::Private> NativeKey(v8::Isolate* isolate) {
  return v8::Private::ForApi(isolate, V8String(isolate, "kestrova.native"));
}

// First pass of the collector: only the handle may be touched. The native object is handed back
// when the library call in progress ends (ReleaseCollected), where its owner may run any code.
void OnWrapperCollected(const v8::WeakCallbackInfo<v8_value_s>& info) {
  v8_value_s* handle = info.GetParameter();
  handle->value.Reset();
  handle->context->owner->collected.push_back(handle);
}

void ArmWeak(v8_value_s* handle) {
  if (handle->native) {
    handle->value.SetWeak(handle, &OnWrapperCollected, v8::WeakCallbackType::kParameter);
  } else {
    handle->value.SetWeak();
  }
  handle->weak = true;
}

void Release(void* native, void (*release)(void*)) noexcept {
  if (!native || !release) return;
  try {
    release(native);
  } catch (...) {
    // The owner's release must not throw into the runtime; nothing is left to tell.
  }
}

}  // namespace

bool AttachNative(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Object> object, void* native) {
  if (object->InternalFieldCount() >= kClassInternalFields) object->SetAlignedPointerInInternalField(0, native);
  return object->SetPrivate(context, NativeKey(isolate), v8::External::New(isolate, native)).IsJust();
}

void DetachNative(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Object> object) {
  if (object->InternalFieldCount() >= kClassInternalFields) object->SetAlignedPointerInInternalField(0, nullptr);
  (void)object->DeletePrivate(context, NativeKey(isolate));
}

void MakeWrapper(v8_value_s* handle, void* native, void (*release)(void*), bool weak) {
  handle->native = native;
  handle->release = native ? release : nullptr;
  if (weak) ArmWeak(handle);
}

bool IsCollectedWrapper(v8_context_s* ctx, v8_value_s* handle) noexcept {
  return handle && ctx->handles.count(handle) != 0 && handle->value.IsEmpty() && handle->native;
}

bool ReviveWrapper(v8::Isolate* isolate, v8::Local<v8::Context> context, v8_value_s* handle,
                   v8::Local<v8::Object> object) {
  if (!AttachNative(isolate, context, object, handle->native)) return false;
  auto& collected = handle->context->owner->collected;
  collected.erase(std::remove(collected.begin(), collected.end(), handle), collected.end());
  handle->value.Reset(isolate, object);
  if (handle->weak) ArmWeak(handle);
  return true;
}

// The class template objects of a class are made from: the given one, else the nearest class of
// the base chain that has one (a class a script derived from a native class has none).
v8_template_s* ClassOf(v8_template_s* classTemplate, const v8_class_data* classData) {
  if (classTemplate) return classTemplate;
  for (const v8_class_data* c = classData; c; c = c->_base)
    if (c->_template) return c->_template;
  return nullptr;
}

void KeepClassOf(v8_value_s* handle, v8_template_s* klass, v8::Local<v8::Context> context,
                 v8::Local<v8::Object> object, bool ownPrototype) {
  handle->klass = klass;
  if (ownPrototype || !klass || klass->kind != v8_template_s::Kind::Class) return;
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Function> own;
  v8::Local<v8::Value> classPrototype;
  const v8::Local<v8::Value> prototype = object->GetPrototype();
  if (klass->handle.Get(isolate).As<v8::FunctionTemplate>()->GetFunction(context).ToLocal(&own) &&
      own->Get(context, V8String(isolate, "prototype")).ToLocal(&classPrototype) && classPrototype == prototype)
    return;
  handle->prototype.Reset(isolate, prototype);
  // Weak: a strong one is a root, and a prototype reaching back to its own wrapper (a temporary
  // class's constructor holds its class object) kept both for ever.
  handle->prototype.SetWeak();
}

char16_t* RenewWrapper(v8_context_s* ctx, v8::Local<v8::Context> context, v8_value_s* handle) {
  v8::Isolate* isolate = ctx->owner->isolate;
  v8::Local<v8::Object> made;
  if (!handle->klass->handle.Get(isolate).As<v8::FunctionTemplate>()->InstanceTemplate()->NewInstance(context).ToLocal(&made))
    return ErrorText("the script object of a native object cannot be made again");
  made->SetAlignedPointerInInternalField(0, nullptr);
  if (!handle->prototype.IsEmpty() && made->SetPrototype(context, handle->prototype.Get(isolate)).IsNothing())
    return ErrorText("the script object of a native object cannot take its prototype again");
  if (!ReviveWrapper(isolate, context, handle, made))
    return ErrorText("the native object cannot be attached to its new script object");
  return nullptr;
}

void* WrappedNative(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  if (!value->IsObject()) return nullptr;
  v8::Local<v8::Value> slot;
  if (!value.As<v8::Object>()->GetPrivate(context, NativeKey(isolate)).ToLocal(&slot) || !slot->IsExternal())
    return nullptr;
  return slot.As<v8::External>()->Value();
}

void ReleaseCollected(v8_isolate_s* iso) noexcept {
  while (!iso->collected.empty()) {
    v8_value_s* handle = iso->collected.back();
    iso->collected.pop_back();
    void* native = std::exchange(handle->native, nullptr);
    void (*release)(void*) = handle->release;
    handle->context->handles.erase(handle);
    delete handle;  // its value is already empty
    Release(native, release);
  }
}

void ReleaseWrappers(v8_context_s* ctx) noexcept {
  // What is to be released is taken first: the owners' code may call the library again.
  std::vector<std::pair<void*, void (*)(void*)>> natives;
  auto& collected = ctx->owner->collected;
  collected.erase(std::remove_if(collected.begin(), collected.end(),
                                 [ctx](v8_value_s* h) { return h->context == ctx; }),
                  collected.end());
  for (v8_value_s* handle : ctx->handles) {
    if (!handle->native) continue;
    natives.emplace_back(std::exchange(handle->native, nullptr), handle->release);
  }
  for (auto& [native, release] : natives) Release(native, release);
}

}  // namespace ksjs

using namespace ksjs;

namespace {


// Objects of the class exist from now on: neither it nor a class it inherits may change.
void Freeze(v8_template_s* t) {
  for (; t; t = t->base) t->frozen = true;
}

}  // namespace

extern "C" v8_value v8_object_new(v8_isolate iso, v8_context ctx, v8_template classTemplate, v8_value constructor,
                                  void* object, const v8_class_data* classData, int32_t flags, char16_t** error) {
  auto fail = [error](char16_t* text) -> v8_value {
    if (error) *error = text; else v8_error_clear(text);
    return nullptr;
  };
  if (char16_t* text = CheckContext("v8_object_new", iso, ctx)) return fail(text);
  if (classTemplate && (classTemplate->owner != iso || classTemplate->kind != v8_template_s::Kind::Class))
    return fail(ErrorText("v8_object_new: the template is no class template of this isolate"));
  v8_template_s* klass = ClassOf(classTemplate, classData);
  if (klass && (klass->owner != iso || klass->kind != v8_template_s::Kind::Class))
    return fail(ErrorText("v8_object_new: the base class has no class template of this isolate"));
  try {
    CallDepth depth(iso);
    ContextScope scope(ctx);
    v8::Isolate* isolate = iso->isolate;
    v8::Local<v8::Context> context = scope.Context();
    v8::TryCatch caught(isolate);
    auto thrown = [&]() { return ErrorText("v8_object_new: %s", ToUtf8(SafeText(isolate, context, caught.Exception())).c_str()); };
    v8::Local<v8::Object> made;
    v8::Local<v8::Value> prototype, ctorValue;
    if (constructor) {
      if (char16_t* text = HandleValue("v8_object_new", ctx, constructor, &ctorValue)) return fail(text);
      if (!ctorValue->IsFunction()) return fail(ErrorText("v8_object_new: the constructor is no function"));
      if (!(klass && object)) {
        if (!ctorValue.As<v8::Object>()->Get(context, V8String(isolate, "prototype")).ToLocal(&prototype))
          return fail(thrown());
        if (!prototype->IsObject()) prototype = v8::Null(isolate);
      }
    }
    if (klass && object && constructor) {
      // A script subclass: its constructor runs as for `new`, so that the object gets the
      // class's instance fields, and the native constructor under it takes the given object.
      Freeze(klass);
      for (Wrapping* w = iso->wrapping; w; w = w->outer)
        if (w->native == object) return fail(ErrorText("v8_object_new: the native object is being wrapped already"));
      Wrapping wrap;
      wrap.target = ctorValue;
      wrap.native = object;
      wrap.outer = iso->wrapping;
      v8::MaybeLocal<v8::Object> result;
      {
        struct Innermost {
          v8_isolate_s* iso;
          ~Innermost() { iso->wrapping = iso->wrapping->outer; }
        } innermost{iso};
        iso->wrapping = &wrap;
        result = ctorValue.As<v8::Function>()->NewInstance(context, 0, nullptr);
      }
      const bool took = !wrap.made.IsEmpty();
      v8::Local<v8::Object> taken = took ? wrap.made.Get(isolate) : v8::Local<v8::Object>();
      wrap.made.Reset();
      if (!result.ToLocal(&made) || !took || made != taken) {
        // Nothing may keep the native object that is not its wrapper.
        if (took) DetachNative(isolate, context, taken);
        if (caught.HasCaught()) return fail(thrown());
        return fail(ErrorText("v8_object_new: the constructor of the class did not make the object its native "
                              "class's constructor took"));
      }
    } else if (klass) {
      // An object of the class without running its constructor: the native object is given.
      Freeze(klass);
      v8::Local<v8::FunctionTemplate> ft = klass->handle.Get(isolate).As<v8::FunctionTemplate>();
      if (!ft->InstanceTemplate()->NewInstance(context).ToLocal(&made)) return fail(thrown());
      made->SetAlignedPointerInInternalField(0, nullptr);
      if (!prototype.IsEmpty() && made->SetPrototype(context, prototype).IsNothing()) return fail(thrown());
    } else if (!prototype.IsEmpty()) {
      made = v8::Object::New(isolate, prototype, nullptr, nullptr, 0);
    } else {
      made = v8::Object::New(isolate);
    }
    if (object && !AttachNative(isolate, context, made, object))
      return fail(ErrorText("v8_object_new: the native object cannot be attached"));
    v8_value_s* handle = NewHandle(ctx, made, false);
    MakeWrapper(handle, object, classData ? classData->_free : nullptr, false);
    // Without a script constructor the object has its class's own prototype: nothing to look up.
    if (object) KeepClassOf(handle, klass, context, made, !constructor);
    if (!(flags & V8_OBJECT_STRONG)) ArmWeak(handle);
    return handle;
  } catch (const std::exception& e) {
    return fail(ErrorText("v8_object_new: %s", e.what()));
  }
}

extern "C" char16_t* v8_object_make_weak(v8_isolate iso, v8_context ctx, v8_value object, bool weak) {
  if (char16_t* error = CheckContext("v8_object_make_weak", iso, ctx)) return error;
  IsolateScope scope(iso);
  v8::Local<v8::Value> value;
  if (!object) return ErrorText("v8_object_make_weak: no object given");
  if (char16_t* error = HandleValue("v8_object_make_weak", ctx, object, &value)) return error;
  if (!value->IsObject()) return ErrorText("v8_object_make_weak: the handle holds no object");
  if (weak == object->weak) return nullptr;
  if (weak) {
    ArmWeak(object);
  } else {
    object->value.ClearWeak();
    object->weak = false;
  }
  return nullptr;
}

extern "C" char16_t* v8_object_seal(v8_isolate iso, v8_context ctx, v8_value object) {
  if (char16_t* error = CheckContext("v8_object_seal", iso, ctx)) return error;
  CallDepth depth(iso);
  ContextScope scope(ctx);
  v8::Local<v8::Value> value;
  if (!object) return ErrorText("v8_object_seal: no object given");
  if (char16_t* error = HandleValue("v8_object_seal", ctx, object, &value)) return error;
  if (!value->IsObject()) return ErrorText("v8_object_seal: the handle holds no object");
  v8::TryCatch caught(iso->isolate);
  if (value.As<v8::Object>()->SetIntegrityLevel(scope.Context(), v8::IntegrityLevel::kSealed).IsNothing())
    return ErrorText("v8_object_seal: %s",
                     ToUtf8(SafeText(iso->isolate, scope.Context(), caught.Exception())).c_str());
  return nullptr;
}
