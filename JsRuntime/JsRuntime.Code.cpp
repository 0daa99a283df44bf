// JsRuntime.Code.cpp - compiling and running script text, calling functions, methods and
// constructors, reading and writing properties: synchronously or with the outcome reported
// through the call context's callbacks (a promise result is awaited).
#include <algorithm>
#include <functional>
#include <unordered_map>

#include "JsRuntime.Internal.h"

namespace ksjs {

//! An asynchronous evaluation whose promise has not settled yet; the context lists it until then.
struct PendingEval {
  uint64_t id = 0;
  v8_context_s* context = nullptr;
  v8_success_proc onSuccess = nullptr;
  v8_error_proc onError = nullptr;
  void* data = nullptr;
};

namespace {

// The promise reactions find their evaluation by an id that is never reused: a reaction that
// runs after its evaluation was completed otherwise (its context freed) finds nothing. They run
// on the isolate's thread only, so the map is the thread's.
thread_local std::unordered_map<uint64_t, PendingEval*> tPending;
thread_local uint64_t tNextPending = 0;

void SetError(v8_call_context* cc, char16_t* text) {
  v8_error_clear(cc->_error);
  cc->_error = text;
}

// The callbacks belong to the caller; whatever they raise stays on their side of the border.
void CallSuccess(v8_success_proc proc, v8_context_s* ctx, v8::Isolate* isolate, v8::Local<v8::Value> value,
                 void* data) noexcept {
  if (!proc) return;
  // An exception the callback throws into the script (a value it could not convert, say) was
  // reported by the callback; it must not become a rejection nobody handles.
  v8::TryCatch swallow(isolate);
  try {
    if (value.IsEmpty() || value->IsUndefined()) {
      proc(nullptr, data);
      return;
    }
    // The value is lent for the callback's duration: while it runs the library knows it.
    v8_value_s lent;
    lent.value.Reset(isolate, value);
    lent.context = ctx;
    ctx->lent.insert(&lent);
    try {
      proc(&lent, data);
    } catch (...) {
    }
    ctx->lent.erase(&lent);
  } catch (...) {
  }
}

void CallError(v8_error_proc proc, ErrorReport& report, void* data) noexcept {
  if (!proc) return;
  try {
    proc(report.Record(), data);
  } catch (...) {
  }
}

// The evaluation a reaction belongs to, taken off the lists; NULL when it was completed already.
std::unique_ptr<PendingEval> Detach(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto id = reinterpret_cast<uintptr_t>(info.Data().As<v8::External>()->Value());
  auto it = tPending.find(id);
  if (it == tPending.end()) return nullptr;
  std::unique_ptr<PendingEval> pending(it->second);
  tPending.erase(it);
  auto& list = pending->context->pending;
  list.erase(std::remove(list.begin(), list.end(), pending.get()), list.end());
  return pending;
}

void OnFulfilled(const v8::FunctionCallbackInfo<v8::Value>& info) {
  std::unique_ptr<PendingEval> p = Detach(info);
  if (p) CallSuccess(p->onSuccess, p->context, info.GetIsolate(), info[0], p->data);
}

void OnRejected(const v8::FunctionCallbackInfo<v8::Value>& info) {
  std::unique_ptr<PendingEval> p = Detach(info);
  if (!p) return;
  v8::Isolate* isolate = info.GetIsolate();
  auto report = ErrorReport::FromException(isolate, isolate->GetCurrentContext(), info[0], {});
  CallError(p->onError, *report, p->data);
}

// The outcome of an asynchronous evaluation: at once for a plain value, on settlement for a
// promise.
void Settle(v8_call_context* cc, v8_context_s* ctx, v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  v8::Isolate* isolate = ctx->owner->isolate;
  if (!value->IsPromise()) {
    CallSuccess(cc->_on_success, ctx, isolate, value, cc->_call_data);
    return;
  }
  auto pending = std::make_unique<PendingEval>();
  pending->context = ctx;
  pending->onSuccess = cc->_on_success;
  pending->onError = cc->_on_error;
  pending->data = cc->_call_data;
  pending->id = ++tNextPending;
  v8::Local<v8::External> data = v8::External::New(isolate, reinterpret_cast<void*>(uintptr_t{pending->id}));
  v8::Local<v8::Function> fulfilled, rejected;
  if (!v8::Function::New(context, OnFulfilled, data).ToLocal(&fulfilled) ||
      !v8::Function::New(context, OnRejected, data).ToLocal(&rejected) ||
      value.As<v8::Promise>()->Then(context, fulfilled, rejected).IsEmpty()) {
    auto report = ErrorReport::FromText(u"The evaluation's promise cannot be awaited");
    CallError(cc->_on_error, *report, cc->_call_data);
    return;
  }
  tPending.emplace(pending->id, pending.get());
  ctx->pending.push_back(pending.release());
}

// The failure of a compilation or run, through the channels the call context asks for; with
// text the synchronous text goes there instead of into _error.
void Fail(v8_call_context* cc, v8_context_s* ctx, v8::Local<v8::Context> context, v8::TryCatch& caught,
          char16_t** text = nullptr) {
  v8::Isolate* isolate = ctx->owner->isolate;
  std::unique_ptr<ErrorReport> report;
  if (Terminated(caught) || !caught.HasCaught()) {
    report = ErrorReport::FromText(ctx->stopped ? StoppedText(ctx) : std::u16string(u"Script execution was terminated"));
  } else {
    report = ErrorReport::FromException(isolate, context, caught.Exception(), caught.Message());
  }
  CallError(cc->_on_error, *report, cc->_call_data);
  if (text) {
    *text = NewText(std::u16string_view(report->Text()));
  } else if (!cc->_async) {
    SetError(cc, NewText(std::u16string_view(report->Text())));
  }
}

// What a call produces: true with the value, false when it threw; a text when it could not
// start (an unusable handle or record), which no callback hears of.
using Producer = std::function<bool(v8_context_s*, v8::Local<v8::Context>, v8::Local<v8::Value>&, char16_t*&)>;

// Runs one top-level call into the environment (ticks and promise jobs run when it ends) and
// delivers its outcome. With text (property reads) the call is synchronous and a failure text
// comes back there; canAsync false ignores _async.
void RunCall(const char* function, v8_call_context* cc, v8_arg_record* result, bool canAsync, const Producer& produce,
             char16_t** text = nullptr) {
  auto fail = [&](char16_t* error) {
    if (text) *text = error; else SetError(cc, error);
  };
  if (char16_t* error = CheckContext(function, cc->_isolate, cc->_context)) return fail(error);
  const bool async = canAsync && cc->_async;
  try {
    v8_context_s* ctx = cc->_context;
    CallDepth depth(ctx->owner);
    ContextScope scope(ctx);
    v8::Isolate* isolate = ctx->owner->isolate;
    v8::Local<v8::Context> context = scope.Context();
    {
      node::CallbackScope callbackScope(isolate, v8::Object::New(isolate), {0, 0});
      v8::TryCatch caught(isolate);
      v8::Local<v8::Value> value;
      char16_t* unusable = nullptr;
      if (produce(ctx, context, value, unusable)) {
        if (async) {
          Settle(cc, ctx, context, value);
        } else if (result) {
          if (char16_t* error = WriteValue(ctx, context, value, result)) fail(error);
        }
      } else if (unusable) {
        fail(unusable);
      } else if (async) {
        Fail(cc, ctx, context, caught);
      } else {
        char16_t* why = nullptr;
        Fail(cc, ctx, context, caught, &why);
        fail(why);
      }
    }
    EndTermination(isolate);
  } catch (const std::exception& e) {
    fail(ErrorText("%s: %s", function, e.what()));
  }
}

// The value of a handle that must hold an object, or NULL with the reason in error.
bool ObjectOf(const char* function, const char* what, v8_context_s* ctx, v8_value handle, v8::Local<v8::Object>* out,
              char16_t*& error) {
  v8::Local<v8::Value> value;
  if (!handle) {
    error = ErrorText("%s: no %s given", function, what);
    return false;
  }
  if ((error = HandleValue(function, ctx, handle, &value))) return false;
  if (!value->IsObject()) {
    error = ErrorText("%s: the %s is no object", function, what);
    return false;
  }
  *out = value.As<v8::Object>();
  return true;
}

// The arguments of a call from their records.
bool Arguments(const char* function, v8_context_s* ctx, v8::Local<v8::Context> context, int32_t argc,
               v8_arg_record* const* argv, std::vector<v8::Local<v8::Value>>& args, char16_t*& error) {
  if (argc < 0 || (argc > 0 && !argv)) {
    error = ErrorText("%s: %d arguments but no records given", function, argc);
    return false;
  }
  args.resize(static_cast<size_t>(argc));
  for (int32_t i = 0; i < argc; ++i) {
    char16_t* why = ReadValue(ctx, context, argv[i], &args[static_cast<size_t>(i)]);
    if (!why) continue;
    error = ErrorText("%s: argument %d: %s", function, i + 1, ToUtf8(std::u16string_view(why, TextLength(why))).c_str());
    v8_error_clear(why);
    return false;
  }
  return true;
}

bool Returned(v8::MaybeLocal<v8::Value> maybe, v8::Local<v8::Value>& value) { return maybe.ToLocal(&value); }

}  // namespace

void AbandonPending(v8_context_s* ctx) noexcept {
  while (!ctx->pending.empty()) {
    std::unique_ptr<PendingEval> p(ctx->pending.back());
    ctx->pending.pop_back();
    tPending.erase(p->id);
    try {
      auto report = ErrorReport::FromText(u"The script context was released before the evaluation completed");
      CallError(p->onError, *report, p->data);
    } catch (...) {
    }
  }
}

}  // namespace ksjs

using namespace ksjs;

extern "C" bool v8_compile(v8_call_context* cc, const char16_t* scriptName, const char16_t* code) {
  if (!cc) return false;
  if (char16_t* error = CheckContext("v8_compile", cc->_isolate, cc->_context)) {
    SetError(cc, error);
    return false;
  }
  try {
    v8_context_s* ctx = cc->_context;
    CallDepth depth(ctx->owner);
    ContextScope scope(ctx);
    v8::Isolate* isolate = ctx->owner->isolate;
    v8::TryCatch caught(isolate);
    v8::ScriptOrigin origin(isolate, V8String(isolate, scriptName));
    v8::ScriptCompiler::Source source(V8String(isolate, code), origin);
    if (!v8::ScriptCompiler::CompileUnboundScript(isolate, &source).IsEmpty()) return true;
    if (cc->_on_error && caught.HasCaught()) {
      auto report = ErrorReport::FromException(isolate, scope.Context(), caught.Exception(), caught.Message());
      CallError(cc->_on_error, *report, cc->_call_data);
    }
    return false;
  } catch (const std::exception& e) {
    SetError(cc, ErrorText("v8_compile: %s", e.what()));
    return false;
  }
}

extern "C" void v8_eval_script(v8_call_context* cc, const char16_t* scriptName, const char16_t* code,
                               v8_arg_record* result) {
  if (!cc) return;
  RunCall("v8_eval_script", cc, result, true,
          [&](v8_context_s* ctx, v8::Local<v8::Context> context, v8::Local<v8::Value>& value, char16_t*&) {
            v8::Isolate* isolate = ctx->owner->isolate;
            v8::ScriptOrigin origin(isolate, V8String(isolate, scriptName));
            v8::ScriptCompiler::Source source(V8String(isolate, code), origin);
            v8::Local<v8::Script> script;
            return v8::ScriptCompiler::Compile(context, &source).ToLocal(&script) &&
                   Returned(script->Run(context), value);
          });
}

extern "C" void v8_function_call(v8_call_context* cc, v8_value receiver, v8_value function, v8_arg_record* result,
                                 int32_t argc, v8_arg_record* const* argv) {
  if (!cc) return;
  RunCall("v8_function_call", cc, result, true,
          [&](v8_context_s* ctx, v8::Local<v8::Context> context, v8::Local<v8::Value>& value, char16_t*& error) {
            v8::Local<v8::Object> callee, self;
            v8::Local<v8::Value> thisValue = v8::Undefined(ctx->owner->isolate);
            std::vector<v8::Local<v8::Value>> args;
            if (!ObjectOf("v8_function_call", "function", ctx, function, &callee, error)) return false;
            if (!callee->IsFunction()) {
              error = ErrorText("v8_function_call: the function is no function");
              return false;
            }
            if (receiver) {
              if (!ObjectOf("v8_function_call", "receiver", ctx, receiver, &self, error)) return false;
              thisValue = self;
            }
            if (!Arguments("v8_function_call", ctx, context, argc, argv, args, error)) return false;
            return Returned(callee.As<v8::Function>()->Call(context, thisValue, argc, args.data()), value);
          });
}

extern "C" void v8_object_function_call(v8_call_context* cc, v8_value receiver, const char16_t* name,
                                        v8_arg_record* result, int32_t argc, v8_arg_record* const* argv) {
  if (!cc) return;
  RunCall("v8_object_function_call", cc, result, true,
          [&](v8_context_s* ctx, v8::Local<v8::Context> context, v8::Local<v8::Value>& value, char16_t*& error) {
            v8::Isolate* isolate = ctx->owner->isolate;
            v8::Local<v8::Object> self;
            v8::Local<v8::Value> method;
            std::vector<v8::Local<v8::Value>> args;
            if (!ObjectOf("v8_object_function_call", "receiver", ctx, receiver, &self, error)) return false;
            if (!Arguments("v8_object_function_call", ctx, context, argc, argv, args, error)) return false;
            v8::Local<v8::String> key = V8String(isolate, name);
            if (!self->Get(context, key).ToLocal(&method)) return false;
            if (!method->IsFunction()) {
              isolate->ThrowException(
                  v8::Exception::TypeError(V8String(isolate, "the object has no method " + ToUtf8(StringValue(isolate, key)))));
              return false;
            }
            return Returned(method.As<v8::Function>()->Call(context, self, argc, args.data()), value);
          });
}

extern "C" void v8_constructor_call(v8_call_context* cc, v8_value constructor, v8_arg_record* result, int32_t argc,
                                    v8_arg_record* const* argv) {
  if (!cc) return;
  RunCall("v8_constructor_call", cc, result, true,
          [&](v8_context_s* ctx, v8::Local<v8::Context> context, v8::Local<v8::Value>& value, char16_t*& error) {
            v8::Local<v8::Object> callee;
            std::vector<v8::Local<v8::Value>> args;
            if (!ObjectOf("v8_constructor_call", "constructor", ctx, constructor, &callee, error)) return false;
            if (!callee->IsFunction()) {
              error = ErrorText("v8_constructor_call: the constructor is no function");
              return false;
            }
            if (!Arguments("v8_constructor_call", ctx, context, argc, argv, args, error)) return false;
            v8::Local<v8::Object> made;
            if (!callee.As<v8::Function>()->NewInstance(context, argc, args.data()).ToLocal(&made)) return false;
            value = made;
            return true;
          });
}

extern "C" char16_t* v8_object_get(v8_call_context* cc, v8_value object, const char16_t* name, v8_arg_record* result) {
  if (!cc) return ErrorText("v8_object_get: no call context given");
  char16_t* text = nullptr;
  RunCall(
      "v8_object_get", cc, result, false,
      [&](v8_context_s* ctx, v8::Local<v8::Context> context, v8::Local<v8::Value>& value, char16_t*& error) {
        v8::Local<v8::Object> self;
        if (!ObjectOf("v8_object_get", "object", ctx, object, &self, error)) return false;
        return Returned(self->Get(context, V8String(ctx->owner->isolate, name)), value);
      },
      &text);
  return text;
}

extern "C" void v8_object_set(v8_call_context* cc, v8_value object, const char16_t* name, const v8_arg_record* value) {
  if (!cc) return;
  RunCall("v8_object_set", cc, nullptr, false,
          [&](v8_context_s* ctx, v8::Local<v8::Context> context, v8::Local<v8::Value>& done, char16_t*& error) {
            v8::Local<v8::Object> self;
            v8::Local<v8::Value> item;
            if (!ObjectOf("v8_object_set", "object", ctx, object, &self, error)) return false;
            if (char16_t* why = ReadValue(ctx, context, value, &item)) {
              error = ErrorText("v8_object_set: %s", ToUtf8(std::u16string_view(why, TextLength(why))).c_str());
              v8_error_clear(why);
              return false;
            }
            v8::Maybe<bool> stored = self->Set(context, V8String(ctx->owner->isolate, name), item);
            if (stored.IsNothing()) return false;
            done = v8::Undefined(ctx->owner->isolate);
            return true;
          });
}
