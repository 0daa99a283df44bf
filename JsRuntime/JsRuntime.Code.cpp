// JsRuntime.Code.cpp - compiling and running script text, synchronously or with the outcome
// reported through the call context's callbacks (a promise result is awaited).
#include <algorithm>

#include "JsRuntime.Internal.h"

namespace ksjs {

//! An asynchronous evaluation whose promise has not settled yet; the context lists it until then.
struct PendingEval {
  v8_context_s* context = nullptr;
  v8_success_proc onSuccess = nullptr;
  v8_error_proc onError = nullptr;
  void* data = nullptr;
};

namespace {

void SetError(v8_call_context* cc, char16_t* text) {
  v8_error_clear(cc->_error);
  cc->_error = text;
}

// The callbacks belong to the caller; whatever they raise stays on their side of the border.
void CallSuccess(v8_success_proc proc, v8_context_s* ctx, v8::Isolate* isolate, v8::Local<v8::Value> value,
                 void* data) noexcept {
  if (!proc) return;
  try {
    if (value.IsEmpty() || value->IsUndefined()) {
      proc(nullptr, data);
      return;
    }
    v8_value_s lent;
    lent.value.Reset(isolate, value);
    lent.context = ctx;
    proc(&lent, data);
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

PendingEval* Detach(PendingEval* pending) {
  auto& list = pending->context->pending;
  list.erase(std::remove(list.begin(), list.end(), pending), list.end());
  return pending;
}

void OnFulfilled(const v8::FunctionCallbackInfo<v8::Value>& info) {
  std::unique_ptr<PendingEval> p(Detach(static_cast<PendingEval*>(info.Data().As<v8::External>()->Value())));
  CallSuccess(p->onSuccess, p->context, info.GetIsolate(), info[0], p->data);
}

void OnRejected(const v8::FunctionCallbackInfo<v8::Value>& info) {
  std::unique_ptr<PendingEval> p(Detach(static_cast<PendingEval*>(info.Data().As<v8::External>()->Value())));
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
  v8::Local<v8::External> data = v8::External::New(isolate, pending.get());
  v8::Local<v8::Function> fulfilled, rejected;
  if (!v8::Function::New(context, OnFulfilled, data).ToLocal(&fulfilled) ||
      !v8::Function::New(context, OnRejected, data).ToLocal(&rejected) ||
      value.As<v8::Promise>()->Then(context, fulfilled, rejected).IsEmpty()) {
    auto report = ErrorReport::FromText(u"The evaluation's promise cannot be awaited");
    CallError(cc->_on_error, *report, cc->_call_data);
    return;
  }
  ctx->pending.push_back(pending.release());
}

// The failure of a compilation or run, through the channels the call context asks for.
void Fail(v8_call_context* cc, v8_context_s* ctx, v8::Local<v8::Context> context, v8::TryCatch& caught) {
  v8::Isolate* isolate = ctx->owner->isolate;
  std::unique_ptr<ErrorReport> report;
  if (caught.HasTerminated() || !caught.HasCaught()) {
    report = ErrorReport::FromText(
        ctx->stopped ? ToUtf16("The script context has stopped: process.exit(" + std::to_string(ctx->exitCode) +
                               ") was called")
                     : std::u16string(u"Script execution was terminated"));
  } else {
    report = ErrorReport::FromException(isolate, context, caught.Exception(), caught.Message());
  }
  CallError(cc->_on_error, *report, cc->_call_data);
  if (!cc->_async) SetError(cc, NewText(std::u16string_view(report->Text())));
}

}  // namespace

void AbandonPending(v8_context_s* ctx) noexcept {
  while (!ctx->pending.empty()) {
    std::unique_ptr<PendingEval> p(ctx->pending.back());
    ctx->pending.pop_back();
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
  if (char16_t* error = CheckContext("v8_eval_script", cc->_isolate, cc->_context)) {
    SetError(cc, error);
    return;
  }
  try {
    v8_context_s* ctx = cc->_context;
    ContextScope scope(ctx);
    v8::Isolate* isolate = ctx->owner->isolate;
    v8::Local<v8::Context> context = scope.Context();
    {
      // A top-level call into the environment: when it ends, ticks and promise jobs run.
      node::CallbackScope callbackScope(isolate, v8::Object::New(isolate), {0, 0});
      v8::TryCatch caught(isolate);
      v8::ScriptOrigin origin(isolate, V8String(isolate, scriptName));
      v8::ScriptCompiler::Source source(V8String(isolate, code), origin);
      v8::Local<v8::Script> script;
      v8::Local<v8::Value> value;
      if (!v8::ScriptCompiler::Compile(context, &source).ToLocal(&script) || !script->Run(context).ToLocal(&value)) {
        Fail(cc, ctx, context, caught);
      } else if (cc->_async) {
        Settle(cc, ctx, context, value);
      } else if (result) {
        if (char16_t* error = WriteValue(ctx, context, value, result)) SetError(cc, error);
      }
    }
    EndTermination(isolate);
  } catch (const std::exception& e) {
    SetError(cc, ErrorText("v8_eval_script: %s", e.what()));
  }
}
