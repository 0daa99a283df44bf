// JsRuntime.Modules.cpp - import() of a context's code. Node answers import() only for code it
// compiled itself (its vm scripts and modules, its CommonJS files); scripts evaluated through
// this library would be refused. The isolate's hook therefore goes to the handler the module
// bootstrap of the context installed, which resolves, loads and evaluates in the context's own
// thread.
#include "JsRuntime.Internal.h"

namespace ksjs {

namespace {

void SetDynamicImport(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* ctx = static_cast<v8_context_s*>(info.Data().As<v8::External>()->Value());
  v8::Isolate* isolate = info.GetIsolate();
  if (info.Length() < 1 || !info[0]->IsFunction()) {
    isolate->ThrowException(v8::Exception::TypeError(V8String(isolate, "the import handler must be a function")));
    return;
  }
  ctx->dynamicImport.Reset(isolate, info[0].As<v8::Function>());
  InstallDynamicImportHook(isolate);
}

v8::MaybeLocal<v8::Promise> ImportDynamically(v8::Local<v8::Context> context, v8::Local<v8::Data>,
                                              v8::Local<v8::Value> resourceName, v8::Local<v8::String> specifier,
                                              v8::Local<v8::FixedArray>) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::EscapableHandleScope scope(isolate);
  v8::Local<v8::Promise::Resolver> resolver;
  if (!v8::Promise::Resolver::New(context).ToLocal(&resolver)) return {};
  v8_context_s* ctx = ContextOf(context);
  if (!ctx || ctx->dynamicImport.IsEmpty()) {
    std::string text = "Cannot import \"" + ToUtf8(SafeText(isolate, context, specifier)) +
                       "\": the script context has no module loader";
    if (resolver->Reject(context, v8::Exception::TypeError(V8String(isolate, text))).IsNothing()) return {};
    return scope.Escape(resolver->GetPromise());
  }
  v8::TryCatch caught(isolate);
  v8::Local<v8::Value> args[] = {specifier, resourceName.IsEmpty() ? v8::Undefined(isolate).As<v8::Value>() : resourceName};
  v8::Local<v8::Value> result;
  if (ctx->dynamicImport.Get(isolate)->Call(context, v8::Undefined(isolate), 2, args).ToLocal(&result)) {
    if (resolver->Resolve(context, result).IsNothing()) return {};
  } else if (caught.HasCaught() && !Terminated(caught)) {
    if (resolver->Reject(context, caught.Exception()).IsNothing()) return {};
  } else {
    caught.ReThrow();  // termination goes on
    return {};
  }
  return scope.Escape(resolver->GetPromise());
}

}  // namespace

v8::MaybeLocal<v8::Function> NewDynamicImportSetter(v8_context_s* ctx, v8::Local<v8::Context> context) {
  return v8::Function::New(context, SetDynamicImport, v8::External::New(context->GetIsolate(), ctx));
}

void InstallDynamicImportHook(v8::Isolate* isolate) { isolate->SetHostImportModuleDynamicallyCallback(ImportDynamically); }

}  // namespace ksjs
