// JsRuntime.Callbacks.cpp - what a native callback of a template reads and answers while it
// runs: its arguments, its receiver, the value a setter receives, the result of the call or
// access, a promise as the result, and the names of a named enumeration.
#include <algorithm>
#include <cstring>

#include "JsRuntime.Internal.h"

namespace ksjs {

namespace {

// The innermost callback running on this thread; each names the one it interrupted (a callback
// may run script code that runs another). Read on every argument: a plain pointer in the fast
// thread-local model (the library is linked, never loaded later).
[[gnu::tls_model("initial-exec")]] thread_local v8_callback_info_s* tInnermost = nullptr;

}  // namespace

bool InCallback() noexcept { return tInnermost != nullptr; }

ActiveCallback::ActiveCallback(v8_callback_info_s* info) : fInfo(info) {
  info->outer = tInnermost;
  tInnermost = info;
}

ActiveCallback::~ActiveCallback() { tInnermost = fInfo->outer; }

}  // namespace ksjs

using namespace ksjs;

namespace {

// Why an info cannot be used now, or NULL: it must be a running callback's (never dereferenced
// before it is found) and of the context and isolate given.
bool IsActive(v8_callback_info info) noexcept {
  // Compared, never dereferenced, until it is found among the running ones.
  for (v8_callback_info_s* running = tInnermost; running; running = running->outer)
    if (running == info) return true;
  return false;
}

char16_t* CheckInfo(const char* function, v8_isolate iso, v8_context ctx, v8_callback_info info) {
  if (!IsActive(info)) return ErrorText("%s: the callback information is not that of a running callback", function);
  if (info->context != ctx || !ctx || ctx->owner != iso)
    return ErrorText("%s: the callback information is of another context", function);
  return nullptr;
}

// Writes a value of the running callback into a record; the info is checked already. What the
// conversion makes lives in the handle scope of the library's callback.
char16_t* Write(const char* function, v8_context ctx, v8_callback_info info, v8::Local<v8::Value> value,
                v8_arg_record* record) {
  if (!record) return ErrorText("%s: no record given", function);
  if (value.IsEmpty()) value = v8::Undefined(ctx->owner->isolate);
  try {
    return WriteValue(ctx, info->v8context, value, record, &info->scratch);
  } catch (const std::exception& e) {
    return ErrorText("%s: %s", function, e.what());
  }
}

char16_t* Answer(const char* function, v8_isolate iso, v8_context ctx, v8_callback_info info,
                 const v8_arg_record* record) {
  if (char16_t* error = CheckInfo(function, iso, ctx, info)) return error;
  // A constructor may answer with the wrapper of the native object it gives even when the
  // collector took that wrapper's object in this call: the object under construction takes its
  // place (see Construct), so the native object keeps its one wrapper.
  if (info->constructing && record &&
      (record->_v8VType == V8_TYPE_NATIVE_OBJECT || record->_v8VType == V8_TYPE_INTERFACE ||
       record->_v8VType == V8_TYPE_OBJECT) && record->_v8VPtr) {
    v8_value_s* handle = nullptr;
    std::memcpy(&handle, record->_v8VPtr, sizeof handle);  // records are packed
    if (IsCollectedWrapper(ctx, handle)) {
      info->revived = handle;
      info->hasResult = false;
      return nullptr;
    }
  }
  info->revived = nullptr;
  // The result outlives this call: it is made in the scope of the library's callback.
  v8::Local<v8::Value> value;
  if (char16_t* why = ReadValue(ctx, info->v8context, record, &value)) {
    char16_t* error = ErrorText("%s: %s", function, ToUtf8(std::u16string_view(why, TextLength(why))).c_str());
    v8_error_clear(why);
    return error;
  }
  info->result = value;
  info->hasResult = true;
  return nullptr;
}

}  // namespace

extern "C" int32_t v8_function_argument_count(v8_callback_info info) {
  if (!IsActive(info) || !info->call) return 0;
  return info->call->Length();
}

extern "C" char16_t* v8_function_argument_get(v8_isolate iso, v8_context ctx, v8_callback_info info, int32_t index,
                                              v8_arg_record* record) {
  if (char16_t* error = CheckInfo("v8_function_argument_get", iso, ctx, info)) return error;
  if (index < 0) return ErrorText("v8_function_argument_get: negative index %d", index);
  v8::Local<v8::Value> value;
  if (info->call && index < info->call->Length()) value = (*info->call)[index];
  return Write("v8_function_argument_get", ctx, info, value, record);
}

extern "C" char16_t* v8_function_this_get(v8_isolate iso, v8_context ctx, v8_callback_info info,
                                          v8_arg_record* record) {
  if (char16_t* error = CheckInfo("v8_function_this_get", iso, ctx, info)) return error;
  return Write("v8_function_this_get", ctx, info, info->call ? info->call->This() : info->self, record);
}

extern "C" char16_t* v8_property_this_get(v8_isolate iso, v8_context ctx, v8_callback_info info,
                                          v8_arg_record* record) {
  if (char16_t* error = CheckInfo("v8_property_this_get", iso, ctx, info)) return error;
  return Write("v8_property_this_get", ctx, info, info->self, record);
}

extern "C" char16_t* v8_property_value_get(v8_isolate iso, v8_context ctx, v8_callback_info info, v8_value value,
                                           v8_arg_record* record) {
  if (char16_t* error = CheckInfo("v8_property_value_get", iso, ctx, info)) return error;
  v8::Local<v8::Value> item;
  if (value) {
    if (char16_t* error = HandleValue("v8_property_value_get", ctx, value, &item)) return error;
  }
  return Write("v8_property_value_get", ctx, info, item, record);
}

extern "C" char16_t* v8_function_result_set(v8_isolate iso, v8_context ctx, v8_callback_info info,
                                            const v8_arg_record* record) {
  return Answer("v8_function_result_set", iso, ctx, info, record);
}

extern "C" char16_t* v8_property_value_set(v8_isolate iso, v8_context ctx, v8_callback_info info,
                                           const v8_arg_record* record) {
  return Answer("v8_property_value_set", iso, ctx, info, record);
}

extern "C" v8_value v8_function_result_promise_resolver(v8_callback_info info, char16_t** error) {
  auto fail = [error](char16_t* text) -> v8_value {
    if (error) *error = text; else v8_error_clear(text);
    return nullptr;
  };
  if (!IsActive(info))
    return fail(ErrorText("v8_function_result_promise_resolver: the callback information is not that of a running callback"));
  v8_context_s* ctx = info->context;
  v8::Local<v8::Promise::Resolver> resolver;
  if (!v8::Promise::Resolver::New(info->v8context).ToLocal(&resolver))
    return fail(ErrorText("v8_function_result_promise_resolver: V8 could not make a resolver"));
  info->result = resolver->GetPromise();
  info->hasResult = true;
  // Strong: nothing else may hold the promise (or what awaits it) until the native side settles it.
  return NewHandle(ctx, resolver, false);
}

extern "C" char16_t* v8_property_enums_set(v8_isolate iso, v8_context ctx, v8_callback_info info,
                                           const char16_t* const* names, int32_t count) {
  if (char16_t* error = CheckInfo("v8_property_enums_set", iso, ctx, info)) return error;
  if (count < 0 || (count > 0 && !names)) return ErrorText("v8_property_enums_set: %d names but no list given", count);
  v8::Isolate* isolate = iso->isolate;
  v8::Local<v8::Array> list = v8::Array::New(isolate, count);
  for (int32_t i = 0; i < count; ++i) {
    if (!names[i]) return ErrorText("v8_property_enums_set: name %d is missing", i);
    if (list->Set(info->v8context, static_cast<uint32_t>(i), V8String(isolate, names[i])).IsNothing())
      return ErrorText("v8_property_enums_set: name %d cannot be stored", i);
  }
  info->result = list;
  info->hasResult = true;
  return nullptr;
}
