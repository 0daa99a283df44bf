// A script calls a native method with two numbers and a text 10^6 times, once through a class
// template of the binding and once through a bare V8 function template with the same body, in
// the same context and the same run. Prints calls per second of both and their ratio, the cost of
// the binding's layer. Goal: ratio >= 0.5.
#include <algorithm>
#include <cstdio>
#include <string>

#include "Bench.h"
// Raw V8 and the context behind a runtime handle, for the bare method: the runtime library's
// private header (bench/CMakeLists.txt gives this benchmark its folder).
#include "JsRuntime.Internal.h"
#include "v8.Binding.h"

using namespace kestrova;

namespace {

constexpr int kCalls = 1000000;
constexpr int kRuns = 7;

// The native object scripts call.
class TAdder : public Tv8Object {};

// The body both methods share.
double Add(double a, double b, const std::string& text) { return a + b + static_cast<double>(text.size()); }

// The bare method: V8's own callback, converting its arguments itself.
void BareAdd(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  double a = info[0]->NumberValue(context).FromMaybe(0);
  double b = info[1]->NumberValue(context).FromMaybe(0);
  v8::String::Utf8Value text(isolate, info[2]);
  info.GetReturnValue().Set(Add(a, b, std::string(*text ? *text : "", static_cast<size_t>(text.length()))));
}

// Installs the bare method as globalThis.bare.add.
void InstallBare(Tv8Context* context) {
  ksjs::ContextScope scope(context->_context);
  v8::Isolate* isolate = context->_engine->_isolate->isolate;
  v8::Local<v8::Context> v8context = scope.Context();
  v8::Local<v8::Object> bare = v8::Object::New(isolate);
  v8::Local<v8::Function> add = v8::FunctionTemplate::New(isolate, BareAdd)->GetFunction(v8context).ToLocalChecked();
  bare->Set(v8context, v8::String::NewFromUtf8Literal(isolate, "add"), add).Check();
  v8context->Global()->Set(v8context, v8::String::NewFromUtf8Literal(isolate, "bare"), bare).Check();
}

std::string Loop(const std::string& receiver) {
  return "(() => { let s = 0; for (let i = 0; i < " + std::to_string(kCalls) + "; i++) s += " + receiver +
         ".add(i, 2, 'text'); return s; })()";
}

}  // namespace

int main() {
  auto* engine = new Tv8Engine(nullptr, nullptr, nullptr);
  engine->AddClass<TAdder>("Adder")
      ->New<>([](Tv8Context*, const std::string&, void*) { return New<TAdder>(); })
      ->Function<double, double, double, std::string>(
          "add", [](Tv8Context*, TAdder*, const double& a, const double& b, const std::string& text) {
            return Add(a, b, text);
          });
  engine->ExportClasses();
  Tv8Context* context = engine->NewContext(false, {});
  InstallBare(context);
  context->Eval<void>("bench.js", "globalThis.adder = new Adder()");

  double expected = 0;
  for (int i = 0; i < kCalls; ++i) expected += Add(i, 2, "text");
  double ours = 0, bare = 0, oursMs = 1e30, bareMs = 1e30;
  // Alternated, so that a busy machine slows both alike.
  for (int run = 0; run < kRuns; ++run) {
    oursMs = std::min(oursMs, bench::Best(1, [&] { ours = context->Eval<double>("bench.js", Loop("adder")); }));
    bareMs = std::min(bareMs, bench::Best(1, [&] { bare = context->Eval<double>("bench.js", Loop("bare")); }));
  }
  if (ours != expected || bare != expected) {
    std::printf("wrong sums: %.0f and %.0f, expected %.0f\n", ours, bare, expected);
    return 1;
  }
  const double oursRate = kCalls / (oursMs / 1000.0), bareRate = kCalls / (bareMs / 1000.0);
  std::printf("native method (2 numbers, 1 text), %d calls, best of %d runs\n", kCalls, kRuns);
  std::printf("  class template:    %10.0f calls/s (%.1f ms)\n", oursRate, oursMs);
  std::printf("  bare V8 template:  %10.0f calls/s (%.1f ms)\n", bareRate, bareMs);
  std::printf("  ratio: %.2f (goal >= 0.5)\n", oursRate / bareRate);
  engine->_contexts.Get(0)->ReleaseContext();
  delete engine;
  return 0;
}
