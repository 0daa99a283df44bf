// JsRuntime.Promises.cpp - promise resolvers made for native code, their promises, and their
// settlement with a value record or an error message.
#include "JsRuntime.Internal.h"

using namespace ksjs;

namespace {

// No handle: the reason goes to the caller's error argument.
v8_value Refuse(char16_t** error, char16_t* text) {
  // Without an error argument nobody could release the text later, so it is cleared here.
  if (error) *error = text; else v8_error_clear(text);
  return nullptr;
}

// Writes the resolver to out and returns null on success; on failure out stays untouched and the
// returned text passes to the caller. The result is a local handle, so the caller must have its
// scope open, as Settle does.
char16_t* ResolverOf(const char* function, v8_context_s* ctx, v8_value handle, v8::Local<v8::Promise::Resolver>* out) {
  v8::Local<v8::Value> value;
  if (!handle) return ErrorText("%s: no resolver given", function);
  if (char16_t* error = HandleValue(function, ctx, handle, &value)) return error;
  // A resolver is a promise to the engine; only the library makes them, so any promise will do.
  if (!value->IsPromise()) return ErrorText("%s: the handle holds no promise resolver", function);
  *out = value.As<v8::Promise::Resolver>();
  return nullptr;
}

// Settles through the resolver; its reactions run when the callback scope closes.
template <class F>
char16_t* Settle(const char* function, v8_isolate iso, v8_context ctx, v8_value resolver, bool release, F settle) {
  // A refused context returns before release is looked at, so after this error the resolver handle
  // still belongs to the caller.
  if (char16_t* error = CheckContext(function, iso, ctx)) return error;
  char16_t* error = nullptr;
  try {
    CallDepth depth(iso);
    ContextScope scope(ctx);
    v8::Isolate* isolate = iso->isolate;
    {
      // Closing this scope, when it is the outermost one, drains Node's tick queue and the
      // microtasks. It ends before the resolver is deleted below.
      node::CallbackScope callbackScope(isolate, v8::Object::New(isolate), {0, 0});
      // Destroyed before the callback scope, so it sees failures of the settlement itself and not
      // what the reactions throw later.
      v8::TryCatch caught(isolate);
      v8::Local<v8::Promise::Resolver> target;
      error = ResolverOf(function, ctx, resolver, &target);
      // The callable returns false either with its own text in error or with an exception pending
      // in V8. The second look at error, made after the call, tells the two apart and keeps the
      // more exact text.
      if (!error && !settle(scope.Context(), target, error) && !error)
        error = ErrorText("%s: %s", function, ToUtf8(SafeText(isolate, scope.Context(), caught.Exception())).c_str());
    }
    EndTermination(isolate);
  } catch (const std::exception& e) {
    if (!error) error = ErrorText("%s: %s", function, e.what());
  }
  // Runs after success and failure alike, so a caller that passed release must not use the handle
  // again. The lookup keeps a handle that is unknown, or that a reaction removed meanwhile, from
  // being deleted twice.
  if (release && resolver && ctx->handles.count(resolver)) {
    ctx->handles.erase(resolver);
    IsolateScope scope(iso);
    delete resolver;
  }
  return error;
}

}  // namespace

extern "C" v8_value v8_promise_resolver_new(v8_isolate iso, v8_context ctx, char16_t** error) {
  if (char16_t* text = CheckContext("v8_promise_resolver_new", iso, ctx)) return Refuse(error, text);
  try {
    CallDepth depth(iso);
    ContextScope scope(ctx);
    v8::Local<v8::Promise::Resolver> resolver;
    if (!v8::Promise::Resolver::New(scope.Context()).ToLocal(&resolver))
      return Refuse(error, ErrorText("v8_promise_resolver_new: V8 could not make a resolver"));
    return NewHandle(ctx, resolver);
  } catch (const std::exception& e) {
    return Refuse(error, ErrorText("v8_promise_resolver_new: %s", e.what()));
  }
}

// The resolver stays usable afterwards, and the promise gets a handle of its own to be released
// separately.
extern "C" v8_value v8_promise_resolver_get(v8_isolate iso, v8_context ctx, v8_value resolver, char16_t** error) {
  if (char16_t* text = CheckContext("v8_promise_resolver_get", iso, ctx)) return Refuse(error, text);
  try {
    CallDepth depth(iso);
    ContextScope scope(ctx);
    v8::Local<v8::Promise::Resolver> target;
    if (char16_t* text = ResolverOf("v8_promise_resolver_get", ctx, resolver, &target)) return Refuse(error, text);
    return NewHandle(ctx, target->GetPromise());
  } catch (const std::exception& e) {
    return Refuse(error, ErrorText("v8_promise_resolver_get: %s", e.what()));
  }
}

extern "C" char16_t* v8_promise_resolve(v8_isolate iso, v8_context ctx, v8_value resolver, const v8_arg_record* value,
                                        bool release) {
  // Settling a promise that is no longer pending does nothing in V8 and still counts as success.
  return Settle("v8_promise_resolve", iso, ctx, resolver, release,
                [&](v8::Local<v8::Context> context, v8::Local<v8::Promise::Resolver> target, char16_t*& error) {
                  v8::Local<v8::Value> result;
                  if (char16_t* why = ReadValue(ctx, context, value, &result)) {
                    // The reason is copied into a new text with the function's name, so the first
                    // text must be cleared.
                    error = ErrorText("v8_promise_resolve: %s", ToUtf8(std::u16string_view(why, TextLength(why))).c_str());
                    v8_error_clear(why);
                    return false;
                  }
                  // A promise or thenable as value is followed, so the promise may stay pending
                  // after this call.
                  return target->Resolve(context, result).IsJust();
                });
}

extern "C" char16_t* v8_promise_reject(v8_isolate iso, v8_context ctx, v8_value resolver, const char16_t* message,
                                       bool release) {
  return Settle("v8_promise_reject", iso, ctx, resolver, release,
                [&](v8::Local<v8::Context> context, v8::Local<v8::Promise::Resolver> target, char16_t*&) {
                  // Scripts receive an Error object whose message is the given text, not the bare
                  // string.
                  v8::Local<v8::Value> reason = v8::Exception::Error(V8String(iso->isolate, message));
                  return target->Reject(context, reason).IsJust();
                });
}
