// JsRuntime.Values.cpp - engine values written into value records by type code, the handles
// the library gives out for objects, and their return.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "JsRuntime.Internal.h"

namespace ksjs {

namespace {

template <class T>
void Put(void* at, T value) {
  std::memcpy(at, &value, sizeof value);  // records are packed: storage may be unaligned
}

bool IsHandleCode(int32_t code) {
  return code == V8_TYPE_OBJECT || code == V8_TYPE_CLASS_CONSTRUCTOR || code == V8_TYPE_PROMISE ||
         code == V8_TYPE_PROMISE_RESOLVER || code == V8_TYPE_FUNCTION || code == V8_TYPE_MODULE_NAMESPACE ||
         code == V8_TYPE_ARRAY;
}

bool IsTextCode(int32_t code) {
  return code == V8_TYPE_PWCHAR || code == V8_TYPE_PCHAR || code == V8_TYPE_USTRING || code == V8_TYPE_STRING;
}

// What a handle of the code must hold; NULL when the value fits.
const char* HandleMismatch(int32_t code, v8::Local<v8::Value> value) {
  switch (code) {
    case V8_TYPE_OBJECT: return value->IsObject() ? nullptr : "an object";
    case V8_TYPE_CLASS_CONSTRUCTOR: return value->IsFunction() ? nullptr : "a class constructor";
    case V8_TYPE_PROMISE: return value->IsPromise() ? nullptr : "a promise";
    case V8_TYPE_FUNCTION: return value->IsFunction() ? nullptr : "a function";
    case V8_TYPE_MODULE_NAMESPACE: return value->IsModuleNamespaceObject() ? nullptr : "a module namespace";
    case V8_TYPE_ARRAY: return value->IsArray() ? nullptr : "an array";
    default: return "a promise resolver";  // resolvers are made by the library, never read from scripts
  }
}

char16_t* WriteHandle(v8_context_s* ctx, v8::Local<v8::Value> value, v8_arg_record* r) {
  if (value->IsNullOrUndefined()) {
    Put<void*>(r->_v8VPtr, nullptr);
    return nullptr;
  }
  if (const char* wanted = HandleMismatch(r->_v8VType, value))
    return ErrorText("v8_value_get: the value is not %s", wanted);
  auto* handle = new v8_value_s();
  handle->value.Reset(ctx->owner->isolate, value);
  handle->context = ctx;
  ctx->handles.insert(handle);
  Put<void*>(r->_v8VPtr, handle);
  r->_v8Data = handle;
  return nullptr;
}

char16_t* WriteText(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value> value,
                    v8_arg_record* r) {
  if (value->IsNullOrUndefined()) {
    Put<void*>(r->_v8VPtr, nullptr);
    r->_v8VSize = 0;
    return nullptr;
  }
  v8::Local<v8::String> text;
  if (!value->ToString(context).ToLocal(&text)) return ErrorText("v8_value_get: the value has no text form");
  void* copy;
  int32_t length;
  if (r->_v8VType == V8_TYPE_PWCHAR || r->_v8VType == V8_TYPE_USTRING) {
    length = text->Length();
    auto* units = static_cast<uint16_t*>(std::malloc((static_cast<size_t>(length) + 1) * sizeof(uint16_t)));
    if (!units) return ErrorText("v8_value_get: out of memory");
    text->Write(isolate, units, 0, length, v8::String::NO_NULL_TERMINATION);
    units[length] = 0;
    copy = units;
  } else {
    length = text->Utf8Length(isolate);
    auto* bytes = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (!bytes) return ErrorText("v8_value_get: out of memory");
    text->WriteUtf8(isolate, bytes, length + 1, nullptr, v8::String::REPLACE_INVALID_UTF8);
    copy = bytes;
  }
  Put<void*>(r->_v8VPtr, copy);
  r->_v8VSize = length;
  r->_v8Data = copy;
  return nullptr;
}

double DateMilliseconds(v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  double ms = value->IsDate() ? value.As<v8::Date>()->ValueOf() : value->NumberValue(context).FromMaybe(0);
  return std::isnan(ms) ? 0 : ms;  // undefined, null and invalid dates are "no date"
}

char16_t* WriteVariant(v8_context_s* ctx, v8::Local<v8::Context> context, v8::Local<v8::Value> value,
                       v8_arg_record* r) {
  v8::Isolate* isolate = ctx->owner->isolate;
  std::memset(r->_v8VPtr, 0, 8);
  int32_t code;
  if (value->IsNullOrUndefined()) {
    code = V8_TYPE_UNDEFINED;
  } else if (value->IsBoolean()) {
    code = V8_TYPE_BOOLEAN;
    Put<bool>(r->_v8VPtr, value->IsTrue());
  } else if (value->IsInt32()) {
    code = V8_TYPE_INT32;
    Put<int32_t>(r->_v8VPtr, value.As<v8::Int32>()->Value());
  } else if (value->IsNumber()) {
    code = V8_TYPE_DOUBLE;
    Put<double>(r->_v8VPtr, value.As<v8::Number>()->Value());
  } else if (value->IsBigInt()) {
    bool lossless = false;
    int64_t signedValue = value.As<v8::BigInt>()->Int64Value(&lossless);
    if (lossless) {
      code = V8_TYPE_INT64;
      Put<int64_t>(r->_v8VPtr, signedValue);
    } else {
      uint64_t unsignedValue = value.As<v8::BigInt>()->Uint64Value(&lossless);
      if (!lossless) return ErrorText("v8_value_get: the BigInt does not fit 64 bits");
      code = V8_TYPE_UINT64;
      Put<uint64_t>(r->_v8VPtr, unsignedValue);
    }
  } else if (value->IsDate()) {
    code = V8_TYPE_DATE;
    Put<double>(r->_v8VPtr, DateMilliseconds(context, value));
  } else if (value->IsString() || value->IsStringObject()) {
    code = V8_TYPE_USTRING;
  } else if (value->IsPromise()) {
    code = V8_TYPE_PROMISE;
  } else if (value->IsFunction()) {
    code = V8_TYPE_FUNCTION;
  } else if (value->IsArray()) {
    code = V8_TYPE_ARRAY;
  } else if (value->IsModuleNamespaceObject()) {
    code = V8_TYPE_MODULE_NAMESPACE;
  } else if (value->IsObject()) {
    code = V8_TYPE_OBJECT;
  } else {
    code = V8_TYPE_UNDEFINED;  // symbols have no native form
  }
  r->_v8VType = code;
  if (code == V8_TYPE_USTRING) return WriteText(isolate, context, value, r);
  if (IsHandleCode(code)) return WriteHandle(ctx, value, r);
  return nullptr;
}

}  // namespace

char16_t* WriteValue(v8_context_s* ctx, v8::Local<v8::Context> context, v8::Local<v8::Value> value,
                     v8_arg_record* r) {
  v8::Isolate* isolate = ctx->owner->isolate;
  const int32_t code = r->_v8VType;
  if (code == V8_TYPE_UNDEFINED) return nullptr;
  if (!r->_v8VPtr) return ErrorText("v8_value_get: the record for type code %d has no storage", code);
  if (value.IsEmpty()) value = v8::Undefined(isolate);
  v8::TryCatch caught(isolate);  // conversions may run script code (valueOf, toString)
  auto failed = [&]() -> char16_t* {
    std::u16string why = caught.HasCaught() ? SafeText(isolate, context, caught.Exception()) : u"conversion failed";
    return ErrorText("v8_value_get: %s", ToUtf8(why).c_str());
  };
  switch (code) {
    case V8_TYPE_BOOLEAN: Put<bool>(r->_v8VPtr, value->BooleanValue(isolate)); return nullptr;
    case V8_TYPE_INT8:
    case V8_TYPE_UINT8:
    case V8_TYPE_INT16:
    case V8_TYPE_UINT16:
    case V8_TYPE_INT32:
    case V8_TYPE_UINT32: {
      v8::Maybe<int32_t> n = value->Int32Value(context);
      if (n.IsNothing()) return failed();
      int32_t v = n.FromJust();
      if (code == V8_TYPE_INT8) Put<int8_t>(r->_v8VPtr, static_cast<int8_t>(v));
      if (code == V8_TYPE_UINT8) Put<uint8_t>(r->_v8VPtr, static_cast<uint8_t>(v));
      if (code == V8_TYPE_INT16) Put<int16_t>(r->_v8VPtr, static_cast<int16_t>(v));
      if (code == V8_TYPE_UINT16) Put<uint16_t>(r->_v8VPtr, static_cast<uint16_t>(v));
      if (code == V8_TYPE_INT32) Put<int32_t>(r->_v8VPtr, v);
      if (code == V8_TYPE_UINT32) Put<uint32_t>(r->_v8VPtr, static_cast<uint32_t>(v));
      return nullptr;
    }
    case V8_TYPE_INT64:
    case V8_TYPE_UINT64: {
      if (value->IsBigInt()) {
        if (code == V8_TYPE_INT64) Put<int64_t>(r->_v8VPtr, value.As<v8::BigInt>()->Int64Value());
        else Put<uint64_t>(r->_v8VPtr, value.As<v8::BigInt>()->Uint64Value());
        return nullptr;
      }
      v8::Maybe<int64_t> n = value->IntegerValue(context);
      if (n.IsNothing()) return failed();
      Put<int64_t>(r->_v8VPtr, n.FromJust());
      return nullptr;
    }
    case V8_TYPE_FLOAT:
    case V8_TYPE_DOUBLE: {
      v8::Maybe<double> n = value->NumberValue(context);
      if (n.IsNothing()) return failed();
      if (code == V8_TYPE_FLOAT) Put<float>(r->_v8VPtr, static_cast<float>(n.FromJust()));
      else Put<double>(r->_v8VPtr, n.FromJust());
      return nullptr;
    }
    case V8_TYPE_DATE: {
      double ms = DateMilliseconds(context, value);
      if (caught.HasCaught()) return failed();
      Put<double>(r->_v8VPtr, ms);
      return nullptr;
    }
    case V8_TYPE_PWCHAR:
    case V8_TYPE_PCHAR:
    case V8_TYPE_USTRING:
    case V8_TYPE_STRING: {
      char16_t* error = WriteText(isolate, context, value, r);
      return error && caught.HasCaught() ? (v8_error_clear(error), failed()) : error;
    }
    case V8_TYPE_VARIANT: {
      char16_t* error = WriteVariant(ctx, context, value, r);
      return error && caught.HasCaught() ? (v8_error_clear(error), failed()) : error;
    }
    case V8_TYPE_NATIVE_OBJECT:
    case V8_TYPE_INTERFACE:
    case V8_TYPE_ARRAY_BUFFER:
    case V8_TYPE_BYTES:
      return ErrorText("v8_value_get: type code %d is not supported by this runtime library yet", code);
    default:
      if (IsHandleCode(code)) return WriteHandle(ctx, value, r);
      if (code > V8_TYPE_ARRAY_OF)
        return ErrorText("v8_value_get: type code %d is not supported by this runtime library yet", code);
      return ErrorText("v8_value_get: unknown type code %d", code);
  }
}

}  // namespace ksjs

using namespace ksjs;

extern "C" char16_t* v8_value_get(v8_isolate iso, v8_context ctx, const void* reserved, v8_value value,
                                  v8_arg_record* record) {
  (void)reserved;
  if (char16_t* error = CheckContext("v8_value_get", iso, ctx)) return error;
  if (!record) return ErrorText("v8_value_get: no record given");
  if (value && value->context != ctx) return ErrorText("v8_value_get: the value belongs to another context");
  try {
    ContextScope scope(ctx);
    v8::Local<v8::Value> v = value ? value->value.Get(iso->isolate) : v8::Local<v8::Value>();
    return WriteValue(ctx, scope.Context(), v, record);
  } catch (const std::exception& e) {
    return ErrorText("v8_value_get: %s", e.what());
  }
}

extern "C" void v8_value_clear_ex(v8_isolate iso, v8_context ctx, v8_arg_record* record) {
  if (!record || !record->_v8Data) return;
  const int32_t code = record->_v8VType;
  if (IsTextCode(code)) {
    std::free(record->_v8Data);
  } else if (IsHandleCode(code)) {
    // Only handles this context still lists are released, so a second clear does no harm.
    auto* handle = static_cast<v8_value_s*>(record->_v8Data);
    if (!iso || !ctx || ctx->owner != iso || iso->thread != CurrentThread() || !ctx->handles.erase(handle)) return;
    IsolateScope scope(iso);
    delete handle;
  }
  record->_v8Data = nullptr;
}

extern "C" int32_t v8_object_count(v8_isolate iso, v8_context ctx) {
  if (char16_t* error = CheckIsolate("v8_object_count", iso)) {
    v8_error_clear(error);
    return 0;
  }
  if (!ctx || ctx->owner != iso) return 0;
  return static_cast<int32_t>(ctx->handles.size());
}
