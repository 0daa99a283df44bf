// JsRuntime.Context.cpp - contexts (one Node.js environment each), their start-up script, the
// report of errors nobody else receives, and the message pump of the isolate's event loop.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "JsRuntime.Internal.h"

namespace ksjs {

namespace {

// Environment flags: the environment may change process state (process.chdir) but Node's own
// inspector agent is never started on it (no SIGUSR1, no --inspect port); the V8 inspector
// itself stays available to in-process sessions.
constexpr auto kEnvironmentFlags = node::EnvironmentFlags::kOwnsProcessState;

// Runs first in every environment, with Node's internal require. Uncaught exceptions and
// unhandled rejections of timers and callbacks go to the context's error callback instead of
// ending the process (rejections also when scripts listen to them); scripts get a public require
// like `node -e` gives them. The module bootstrap finds the setter of its import() handler under
// a registered symbol.
constexpr char kStartScript[] = R"js(
'use strict';
process.on('uncaughtException', (error) => report(error));
process.on('unhandledRejection', (reason) => report(reason));
globalThis.require = require('module').createRequire(process.cwd() + '/');
Object.defineProperty(globalThis, Symbol.for('kestrova.runtime.setDynamicImport'), { value: setDynamicImport });
)js";

void ReportUncaught(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* ctx = static_cast<v8_context_s*>(info.Data().As<v8::External>()->Value());
  v8::Isolate* isolate = info.GetIsolate();
  auto report = ErrorReport::FromException(isolate, isolate->GetCurrentContext(), info[0], {});
  ReportToContext(ctx, *report);
}

v8::MaybeLocal<v8::Value> Start(v8_context_s* ctx, const node::StartExecutionCallbackInfo& info) {
  v8::Isolate* isolate = ctx->owner->isolate;
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  ctx->internalRequire.Reset(isolate, info.native_require);
  v8::Local<v8::String> params[] = {V8String(isolate, "process"), V8String(isolate, "require"),
                                    V8String(isolate, "report"), V8String(isolate, "setDynamicImport")};
  v8::ScriptOrigin origin(isolate, V8String(isolate, "kestrova:runtime"));
  v8::ScriptCompiler::Source source(V8String(isolate, std::string_view(kStartScript)), origin);
  v8::Local<v8::Function> start;
  if (!v8::ScriptCompiler::CompileFunction(context, &source, 4, params).ToLocal(&start)) return {};
  v8::Local<v8::Function> report, setDynamicImport;
  if (!v8::Function::New(context, ReportUncaught, v8::External::New(isolate, ctx)).ToLocal(&report)) return {};
  if (!NewDynamicImportSetter(ctx, context).ToLocal(&setDynamicImport)) return {};
  v8::Local<v8::Value> args[] = {info.process_object, info.native_require, report, setDynamicImport};
  v8::MaybeLocal<v8::Value> started = start->Call(context, v8::Undefined(isolate), 4, args);
  // Node set its own hook while the environment loaded; every context's import() is ours.
  InstallDynamicImportHook(isolate);
  return started;
}

void OnProcessExit(v8_context_s* ctx, node::Environment* env, int code) {
  if (ctx->stopped) return;
  ctx->stopped = true;
  ctx->exitCode = code;
  auto report = ErrorReport::FromText(
      ToUtf16("process.exit(" + std::to_string(code) + ") was called: the script context has stopped"));
  ReportToContext(ctx, *report);
  node::Stop(env);
}

constexpr char kHeapLimitText[] = "Script heap limit reached: the script context has stopped";

// V8 calls this when the heap nears its limit; what it answers is the new limit. The script
// running now is ended and its context stopped as process.exit stops it, and the limit is raised
// so that the unwinding and the other contexts have room; it falls back to the initial one once
// the collector freed what the script held. Nothing here may allocate on the script heap, and no
// code of the host runs: the error callback hears of the stop when the library call ends.
size_t NearHeapLimit(void* data, size_t current, size_t initial) {
  auto* iso = static_cast<v8_isolate_s*>(data);
  v8::Isolate* isolate = iso->isolate;
  // The collector clears the current context while it runs; the entered one is the context whose
  // call or event loop runs the script.
  v8_context_s* ctx = ContextOf(isolate->GetEnteredOrMicrotaskContext());
  if (ctx && !ctx->stopped) {
    ctx->stopped = true;
    ctx->heapLimit = true;
    ctx->stopToReport = true;
    // Also ends the environment's event loop; the loops of its timers give up.
    if (ctx->env) node::Stop(ctx->env);
  }
  isolate->TerminateExecution();
  return current + std::max(initial / 2, size_t{16} << 20);
}

// Times the steps of a context's start into its record, one lap a step.
class StartClock {
public:
  explicit StartClock(double* laps) : fLaps(laps), fFrom(std::chrono::steady_clock::now()) {}
  void Lap() {
    const auto now = std::chrono::steady_clock::now();
    *fLaps++ = std::chrono::duration<double, std::milli>(now - fFrom).count();
    fFrom = now;
  }

private:
  double* fLaps;
  std::chrono::steady_clock::time_point fFrom;
};

// How many contexts are freed between two compactions of the isolate's weak lists.
constexpr int32_t kFreedPerCompaction = 16;

// The embedder data slot of a V8 context that names its context (above Node's own slots).
constexpr int kContextSlot = 64;

}  // namespace

v8_context_s* ContextOf(v8::Local<v8::Context> context) noexcept {
  if (context.IsEmpty() || context->GetNumberOfEmbedderDataFields() <= kContextSlot) return nullptr;
  void* owner = context->GetAlignedPointerFromEmbedderData(kContextSlot);
  // A slot nobody set holds a tagged value, never an aligned pointer.
  if (reinterpret_cast<uintptr_t>(owner) & 1) return nullptr;
  return static_cast<v8_context_s*>(owner);
}

void SetContextOf(v8::Isolate*, v8::Local<v8::Context> context, v8_context_s* owner) {
  context->SetAlignedPointerInEmbedderData(kContextSlot, owner);
}

void FreezeTemplates(v8_isolate_s* iso) noexcept {
  for (v8_template_s* t : iso->templates)
    if (t->kind != v8_template_s::Kind::Object) t->frozen = true;
}

// After a stop, the termination V8 raised ends once no script is left on the stack, so the
// isolate can serve its other contexts (and the freeing of this one).
void EndTermination(v8::Isolate* isolate) {
  if (!isolate->IsExecutionTerminating()) return;
  if (v8::StackTrace::CurrentStackTrace(isolate, 1)->GetFrameCount() == 0) isolate->CancelTerminateExecution();
}

// Every context runs on an event loop of its own. Freeing an environment runs its loop while
// script execution is forbidden on the whole isolate: on a shared loop the timers, immediates and
// I/O callbacks of other contexts that fall due meanwhile would be refused, and Node's handling of
// that failure would stop those contexts. Loops of freed contexts serve new ones, so the isolate
// data Node keeps until the isolate goes grows with the contexts alive at once, not with all made.
ContextLoop* TakeLoop(v8_isolate_s* iso) {
  for (const std::unique_ptr<ContextLoop>& spare : iso->loops) {
    if (spare->inUse) continue;
    spare->inUse = true;
    return spare.get();
  }
  auto made = std::make_unique<ContextLoop>();
  if (int rc = uv_loop_init(&made->loop); rc != 0)
    throw std::runtime_error(std::string("the event loop cannot start: ") + uv_strerror(rc));
  made->data = node::CreateIsolateData(iso->isolate, &made->loop, TheRuntime().platform.get(), iso->allocator.get());
  made->inUse = true;
  iso->loops.push_back(std::move(made));
  return iso->loops.back().get();
}

void FreeLoops(v8_isolate_s* iso) noexcept {
  for (std::unique_ptr<ContextLoop>& l : iso->loops) {
    node::FreeIsolateData(l->data);
    // Handles still closing get a few turns; a loop that will not close is left behind.
    int rc = uv_loop_close(&l->loop);
    for (int i = 0; i < 100 && rc == UV_EBUSY; ++i) {
      uv_run(&l->loop, UV_RUN_NOWAIT);
      rc = uv_loop_close(&l->loop);
    }
    if (rc == UV_EBUSY) static_cast<void>(l.release());
  }
  iso->loops.clear();
}

void GuardHeap(v8_isolate_s* iso) {
  iso->isolate->AddNearHeapLimitCallback(NearHeapLimit, iso);
  iso->isolate->AutomaticallyRestoreInitialHeapLimit();
}

std::u16string StoppedText(const v8_context_s* ctx) {
  if (ctx->heapLimit) return ToUtf16(kHeapLimitText);
  return ToUtf16("The script context has stopped: process.exit(" + std::to_string(ctx->exitCode) + ") was called");
}

void ReportStops(v8_isolate_s* iso) noexcept {
  // One at a time: an error callback may free contexts (when no call runs any more).
  for (;;) {
    auto it = std::find_if(iso->contexts.begin(), iso->contexts.end(), [](v8_context_s* c) { return c->stopToReport; });
    if (it == iso->contexts.end()) return;
    v8_context_s* ctx = *it;
    ctx->stopToReport = false;
    try {
      auto report = ErrorReport::FromText(ToUtf16(kHeapLimitText));
      ReportToContext(ctx, *report);
    } catch (...) {
      // Out of memory for the report itself: the evaluation's failure still says it.
    }
  }
}

void ReportToContext(v8_context_s* ctx, ErrorReport& report) noexcept {
  if (!ctx->onError) return;
  try {
    ctx->onError(report.Record(), ctx->data);
  } catch (...) {
    // A callback must not throw into the runtime; nothing is left to tell.
  }
}

}  // namespace ksjs

using namespace ksjs;

extern "C" v8_context v8_context_new(v8_isolate iso, int32_t id, v8_template global, v8_error_proc errorCallback,
                                     void* data, char16_t** error) {
  auto fail = [error](char16_t* text) -> v8_context {
    if (error) *error = text; else v8_error_clear(text);
    return nullptr;
  };
  if (char16_t* text = CheckIsolate("v8_context_new", iso)) return fail(text);
  if (global && (global->owner != iso || global->kind != v8_template_s::Kind::Object))
    return fail(ErrorText("v8_context_new: the global template is no object template of this isolate"));
  try {
    auto ctx = std::make_unique<v8_context_s>();
    ctx->owner = iso;
    ctx->id = id;
    ctx->onError = errorCallback;
    ctx->data = data;

    IsolateScope scope(iso);
    // What the isolate's earlier contexts compiled lazily joins the builtins' caches now.
    WarmBuiltinCaches(iso->isolate);
    ctx->loop = TakeLoop(iso);
    // A context that does not come to be leaves its loop to the next one.
    std::unique_ptr<ContextLoop, void (*)(ContextLoop*)> spare(ctx->loop, [](ContextLoop* l) { l->inUse = false; });
    ctx->eternalsAtStart = EternalCount(iso);
    v8::Isolate* isolate = iso->isolate;
    v8::Local<v8::ObjectTemplate> globalTemplate;
    if (global) globalTemplate = global->handle.Get(isolate).As<v8::ObjectTemplate>();
    // The global template may hold any of them: V8 instantiates them from now on.
    FreezeTemplates(iso);
    StartClock laps(ctx->startMs);
    v8::Local<v8::Context> context = node::NewContext(isolate, globalTemplate);
    laps.Lap();
    if (context.IsEmpty()) return fail(ErrorText("v8_context_new: V8 could not create the context"));
    v8::Context::Scope contextScope(context);
    ctx->context.Reset(isolate, context);
    SetContextOf(isolate, context, ctx.get());

    const Runtime& rt = TheRuntime();
    ctx->env = node::CreateEnvironment(ctx->loop->data, context, rt.args, rt.execArgs,
                                       static_cast<node::EnvironmentFlags::Flags>(kEnvironmentFlags));
    if (!ctx->env) {
      ctx->context.Reset();
      return fail(ErrorText("v8_context_new: Node.js could not create the environment"));
    }
    laps.Lap();
    v8_context_s* raw = ctx.get();
    node::SetProcessExitHandler(ctx->env, [raw](node::Environment* env, int code) { OnProcessExit(raw, env, code); });

    v8::TryCatch guard(isolate);
    v8::MaybeLocal<v8::Value> started =
        node::LoadEnvironment(ctx->env, [raw](const node::StartExecutionCallbackInfo& info) { return Start(raw, info); });
    if (started.IsEmpty()) {
      std::u16string why = guard.HasCaught() ? SafeText(isolate, context, guard.Exception()) : u"no reason given";
      SetContextOf(isolate, context, nullptr);
      node::FreeEnvironment(ctx->env);
      ctx->context.Reset();
      return fail(ErrorText("v8_context_new: the environment did not start: %s", ToUtf8(why).c_str()));
    }
    laps.Lap();
    iso->contexts.push_back(raw);
    static_cast<void>(spare.release());
    return ctx.release();
  } catch (const std::exception& e) {
    return fail(ErrorText("v8_context_new: %s", e.what()));
  }
}

extern "C" char16_t* v8_context_free(v8_isolate iso, v8_context ctx) {
  if (!ctx) return nullptr;
  if (char16_t* error = CheckIsolate("v8_context_free", iso)) return error;
  auto it = std::find(iso->contexts.begin(), iso->contexts.end(), ctx);
  if (it == iso->contexts.end()) return ErrorText("v8_context_free: the context does not belong to the isolate");
  // A callback of a call still running (on this context or another of the isolate) must not
  // pull the environment from under that call.
  if (iso->depth > 0)
    return ErrorText("v8_context_free: a context cannot be freed while a call into its isolate runs");
  // From here on the context refuses calls, also from the callbacks below.
  iso->contexts.erase(it);
  CallDepth depth(iso);

  FreeDebuggers(ctx);
  AbandonPending(ctx);
  ReleaseWrappers(ctx);
  {
    IsolateScope scope(iso);
    v8::Isolate* isolate = iso->isolate;
    // Wrappers the collector took while their owners were told above are forgotten with the rest.
    std::erase_if(iso->collected, [ctx](v8_value_s* h) { return ctx->handles.count(h) != 0; });
    for (v8_value_s* handle : ctx->handles) delete handle;
    ctx->handles.clear();
    ctx->internalRequire.Reset();
    v8::Local<v8::Context> context = ctx->context.Get(isolate);
    while (ctx->entered > 0) {
      context->Exit();
      --ctx->entered;
    }
    EndTermination(isolate);
    // The builtins this context compiled first hold, while it still lives, what it compiled since.
    WarmBuiltinCaches(isolate);
    // Functions of the context that other contexts still hold find no context from now on.
    SetContextOf(isolate, context, nullptr);
    // The second pass of the collector's weak callbacks waits for a task: for a vm context that
    // the last collection took, Node's inspector of the environment hears of it there, and once
    // the environment went, that inspector is freed memory.
    TheRuntime().platform->FlushForegroundTasks(isolate);
    node::FreeEnvironment(ctx->env);
    ctx->loop->inUse = false;
    ctx->context.Reset();
    SweepEternals(iso);
    // Each context adds its builtins' scripts, read from the shared code cache, to the script
    // list; the slots the collector cleared go now and then (the compaction walks the heap).
    if (++iso->freedSinceCompaction >= kFreedPerCompaction) {
      iso->freedSinceCompaction = 0;
      CompactWeakLists(iso);
    }
  }
  delete ctx;
  return nullptr;
}

extern "C" char16_t* v8_context_enter(v8_isolate iso, v8_context ctx) {
  if (char16_t* error = CheckContext("v8_context_enter", iso, ctx)) return error;
  IsolateScope scope(iso);
  ctx->context.Get(iso->isolate)->Enter();
  ++ctx->entered;
  return nullptr;
}

extern "C" char16_t* v8_context_leave(v8_isolate iso, v8_context ctx) {
  if (char16_t* error = CheckIsolate("v8_context_leave", iso)) return error;
  if (!ctx || std::find(iso->contexts.begin(), iso->contexts.end(), ctx) == iso->contexts.end())
    return ErrorText("v8_context_leave: the context does not belong to the isolate or was freed");
  if (ctx->entered == 0) return ErrorText("v8_context_leave: the context was not entered");
  IsolateScope scope(iso);
  ctx->context.Get(iso->isolate)->Exit();
  --ctx->entered;
  return nullptr;
}

extern "C" char16_t* v8_process_messages(v8_isolate iso, v8_context ctx, int32_t waitMs) {
  if (char16_t* error = CheckIsolate("v8_process_messages", iso)) return error;
  if (ctx && std::find(iso->contexts.begin(), iso->contexts.end(), ctx) == iso->contexts.end())
    return ErrorText("v8_process_messages: the context does not belong to the isolate or was freed");
  const uint64_t deadline = uv_hrtime() + static_cast<uint64_t>(std::max(waitMs, 0)) * 1000000u;
  CallDepth depth(iso);
  IsolateScope scope(iso);
  v8::Isolate* isolate = iso->isolate;
  std::vector<pollfd> fds;
  for (;;) {
    uv_run(&iso->loop, UV_RUN_NOWAIT);
    // By index: a callback may make a context, and with it a loop.
    for (size_t i = 0; i < iso->loops.size(); ++i) uv_run(&iso->loops[i]->loop, UV_RUN_NOWAIT);
    TheRuntime().platform->FlushForegroundTasks(isolate);
    DispatchDebuggers(iso);
    ReportStops(iso);
    if (ctx && !ctx->stopped) {
      // Closing a callback scope runs what the event loop left queued: process.nextTick
      // callbacks and promise jobs, with Node's handling of unhandled rejections.
      v8::Local<v8::Context> context = ctx->context.Get(isolate);
      v8::Context::Scope contextScope(context);
      {
        node::CallbackScope drain(isolate, v8::Object::New(isolate), {0, 0});
      }
      // Inside a call (a native member that waits for a promise) Node leaves that queue to the
      // outermost scope, which has not ended: the promise jobs run here, or the wait never ends.
      if (iso->depth > 1) isolate->PerformMicrotaskCheckpoint();
    }
    EndTermination(isolate);
    const uint64_t now = uv_hrtime();
    int timeout = now < deadline ? static_cast<int>((deadline - now + 999999u) / 1000000u) : 0;
    // The isolate's own loop is always watched: work queued from other threads wakes it.
    fds.assign(1, pollfd{uv_backend_fd(&iso->loop), POLLIN, 0});
    WatchDebuggers(iso, fds);
    bool alive = false;
    auto watch = [&](uv_loop_t* loop) {
      if (!uv_loop_alive(loop)) return false;
      alive = true;
      int due = uv_backend_timeout(loop);
      if (due >= 0 && due < timeout) timeout = due;
      return true;
    };
    watch(&iso->loop);
    for (const std::unique_ptr<ContextLoop>& l : iso->loops)
      if (watch(&l->loop)) fds.push_back(pollfd{uv_backend_fd(&l->loop), POLLIN, 0});
    if (!alive || now >= deadline) break;
    ::poll(fds.data(), fds.size(), timeout);
  }
  return nullptr;
}
