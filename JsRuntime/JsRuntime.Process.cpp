// JsRuntime.Process.cpp - the process platform (Node.js and V8 started once, shut down at
// program end) and isolates with their event loops.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "JsRuntime.Internal.h"

namespace ksjs {

namespace {

std::mutex gRuntimeLock;

// Flags of the runtime itself. --expose-gc gives scripts gc(); the module system that the
// contexts' bootstrap builds needs Node's internal modules and the vm module's source modules.
// Packages written for later Node versions expect the globals those versions have by default
// and Node 18 keeps behind flags: web crypto (uuid, nanoid's browser code) and CustomEvent.
// Every context reads Node's builtins from code caches this process made in memory
// (JsRuntime.Builtins.cpp); V8 10.2 checksums each cache it reads, a few percent of a context's
// start that guards against nothing a cache that never left the process can suffer.
const char* const kRuntimeFlags[] = {"--expose-gc", "--expose-internals", "--experimental-vm-modules",
                                     "--experimental-global-webcrypto", "--experimental-global-customevent",
                                     "--no-verify-snapshot-checksum"};

std::string ProgramPath() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "kestrova";
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

uint64_t CurrentThread() noexcept {
  static thread_local uint64_t id = static_cast<uint64_t>(::syscall(SYS_gettid));
  return id;
}

Runtime& TheRuntime() {
  // Never destroyed: v8_cleanup runs from other libraries' finalisation at program end.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

char16_t* CheckIsolate(const char* function, v8_isolate_s* isolate) noexcept {
  if (!isolate) return ErrorText("%s: no isolate given", function);
  if (isolate->thread != CurrentThread())
    return ErrorText("%s: the isolate belongs to thread %llu and cannot be used from thread %llu", function,
                     static_cast<unsigned long long>(isolate->thread),
                     static_cast<unsigned long long>(CurrentThread()));
  return nullptr;
}

char16_t* CheckContext(const char* function, v8_isolate_s* isolate, v8_context_s* context) noexcept {
  if (char16_t* error = CheckIsolate(function, isolate)) return error;
  if (!context) return ErrorText("%s: no context given", function);
  // Looked up before it is touched: a context already freed is refused, not dereferenced.
  if (std::find(isolate->contexts.begin(), isolate->contexts.end(), context) == isolate->contexts.end())
    return ErrorText("%s: the context does not belong to the isolate or was freed", function);
  if (context->stopped && context->heapLimit)
    return ErrorText("%s: the context has stopped: its script reached the heap limit", function);
  if (context->stopped)
    return ErrorText("%s: the context has stopped: process.exit(%d) was called", function, context->exitCode);
  return nullptr;
}

}  // namespace ksjs

using namespace ksjs;

// ---------------------------------------------------------------------------------------------
// Process

extern "C" char16_t* v8_init(v8_platform_record* platform) {
  try {
    if (!platform) return ErrorText("v8_init: no platform record given");
    std::lock_guard lock(gRuntimeLock);
    Runtime& rt = TheRuntime();
    if (rt.disposed) return ErrorText("v8_init: the runtime cannot be started again after v8_cleanup");
    if (rt.initialized) return ErrorText("v8_init: the runtime is already started");
    if (platform->_argc < 0 || (platform->_argc > 0 && !platform->_argv))
      return ErrorText("v8_init: the platform record has no argument array for %d arguments", platform->_argc);

    rt.programPath = ProgramPath();
    std::vector<std::string> nodeArgs{rt.programPath};
    for (const char* flag : kRuntimeFlags) nodeArgs.emplace_back(flag);

    // The host owns signals, standard streams and resource limits; NODE_OPTIONS of the user's
    // shell (an --inspect, say) must not reach an embedded runtime.
    using F = node::ProcessInitializationFlags::Flags;
    auto flags = static_cast<F>(F::kNoInitializeV8 | F::kNoInitializeNodeV8Platform | F::kNoStdioInitialization |
                                F::kNoDefaultSignalHandling | F::kNoAdjustResourceLimits | F::kNoUseLargePages |
                                F::kNoPrintHelpOrVersionOutput | F::kDisableNodeOptionsEnv);
    std::unique_ptr<node::InitializationResult> init = node::InitializeOncePerProcess(nodeArgs, flags);
    if (init->early_return() || init->exit_code() != 0) {
      std::string errors;
      for (const std::string& e : init->errors()) errors += (errors.empty() ? "" : "; ") + e;
      return ErrorText("v8_init: Node.js did not start: %s", errors.c_str());
    }
    rt.execArgs = init->exec_args();
    rt.args = {rt.programPath};
    for (int32_t i = 0; i < platform->_argc; ++i) rt.args.emplace_back(platform->_argv[i] ? platform->_argv[i] : "");

    rt.platform = node::MultiIsolatePlatform::Create(4);
    v8::V8::InitializePlatform(rt.platform.get());
    v8::V8::Initialize();
    rt.initialized = true;

    std::memset(platform->_version, 0, sizeof platform->_version);
    std::strncpy(platform->_version, v8::V8::GetVersion(), sizeof platform->_version - 1);
    return nullptr;
  } catch (const std::exception& e) {
    return ErrorText("v8_init: %s", e.what());
  }
}

extern "C" void v8_cleanup(void) {
  std::lock_guard lock(gRuntimeLock);
  Runtime& rt = TheRuntime();
  if (!rt.initialized || rt.liveIsolates > 0) return;
  v8::V8::Dispose();
  v8::V8::DisposePlatform();
  rt.platform.reset();
  node::TearDownOncePerProcess();
  rt.initialized = false;
  rt.disposed = true;
}

// ---------------------------------------------------------------------------------------------
// Isolates

extern "C" v8_isolate v8_isolate_new(char16_t** error) {
  auto fail = [error](char16_t* text) -> v8_isolate {
    if (error) *error = text; else v8_error_clear(text);
    return nullptr;
  };
  try {
    Runtime& rt = TheRuntime();
    {
      std::lock_guard lock(gRuntimeLock);
      if (!rt.initialized) return fail(ErrorText("v8_isolate_new: v8_init has not run"));
      ++rt.liveIsolates;
    }
    auto iso = std::make_unique<v8_isolate_s>();
    iso->thread = CurrentThread();
    if (int rc = uv_loop_init(&iso->loop); rc != 0) {
      std::lock_guard lock(gRuntimeLock);
      --rt.liveIsolates;
      return fail(ErrorText("v8_isolate_new: the event loop cannot start: %s", uv_strerror(rc)));
    }
    iso->allocator = node::ArrayBufferAllocator::Create();
    iso->isolate = node::NewIsolate(iso->allocator, &iso->loop, rt.platform.get());
    if (!iso->isolate) {
      uv_loop_close(&iso->loop);
      std::lock_guard lock(gRuntimeLock);
      --rt.liveIsolates;
      return fail(ErrorText("v8_isolate_new: V8 could not create an isolate"));
    }
    {
      v8::Locker locker(iso->isolate);
      v8::Isolate::Scope scope(iso->isolate);
      // Error objects keep a detailed stack, so reports can list frames with their sources.
      iso->isolate->SetCaptureStackTraceForUncaughtExceptions(true, 64, v8::StackTrace::kDetailed);
      GuardHeap(iso.get());
      AdoptBuiltins(iso->isolate);
      FindEternals(iso.get());
      FindHeap(iso.get());
    }
    return iso.release();
  } catch (const std::exception& e) {
    return fail(ErrorText("v8_isolate_new: %s", e.what()));
  }
}

extern "C" char16_t* v8_isolate_free(v8_isolate iso) {
  if (!iso) return nullptr;
  if (char16_t* error = CheckIsolate("v8_isolate_free", iso)) return error;
  if (iso->depth > 0) return ErrorText("v8_isolate_free: an isolate cannot be freed while a call into it runs");
  // Contexts and templates left over go first: nothing may outlive the heap it points into.
  while (!iso->contexts.empty()) v8_error_clear(v8_context_free(iso, iso->contexts.back()));
  for (v8_template_s* t : iso->templates) {
    t->handle.Reset();
    delete t;
  }
  iso->templates.clear();
  while (!iso->entered.empty()) v8_error_clear(v8_isolate_leave(iso));

  Runtime& rt = TheRuntime();
  v8::Isolate* isolate = iso->isolate;
  {
    v8::Locker locker(isolate);
    v8::Isolate::Scope scope(isolate);
    // No function of the isolate may be left in the builtins' list when it goes.
    WarmBuiltinCaches(isolate);
    ForgetBuiltins(isolate);
    FreeLoops(iso);
  }
  bool finished = false;
  rt.platform->AddIsolateFinishedCallback(isolate, [](void* done) { *static_cast<bool*>(done) = true; }, &finished);
  rt.platform->UnregisterIsolate(isolate);
  isolate->Dispose();
  while (!finished) uv_run(&iso->loop, UV_RUN_ONCE);
  // Handles still closing get a few turns; a loop that will not close is left behind.
  for (int i = 0; i < 100 && uv_loop_close(&iso->loop) == UV_EBUSY; ++i) uv_run(&iso->loop, UV_RUN_NOWAIT);
  delete iso;
  std::lock_guard lock(gRuntimeLock);
  --rt.liveIsolates;
  return nullptr;
}

extern "C" char16_t* v8_isolate_enter(v8_isolate iso) {
  if (char16_t* error = CheckIsolate("v8_isolate_enter", iso)) return error;
  iso->entered.push_back(std::make_unique<v8::Locker>(iso->isolate));
  iso->isolate->Enter();
  return nullptr;
}

extern "C" char16_t* v8_isolate_leave(v8_isolate iso) {
  if (char16_t* error = CheckIsolate("v8_isolate_leave", iso)) return error;
  if (iso->entered.empty()) return ErrorText("v8_isolate_leave: the isolate was not entered");
  iso->isolate->Exit();
  iso->entered.pop_back();
  return nullptr;
}
