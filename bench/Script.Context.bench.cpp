// Script contexts of one engine, made, used for one line and released, 5000 times (or the count
// given as the first argument; 0 gives the start figures alone). Every 500 cycles it prints the
// script heap after a full collection, the resident memory, what of it malloc hands out, V8's
// global handles, native contexts (live and detached) and compiled code, the median times of
// NewContext, the evaluation and ReleaseContext, and of NewContext and ReleaseContext also the
// thread's CPU time (a busy machine's other work stretches the clock, less the CPU time) beside
// the machine's load; then each against cycle 500, the reference of the same run.
// Goal: heap and resident memory within 1 MB of cycle 500's, release time flat.
//
// Then the start of a context beside what plain node on the machine needs, in the same run, to
// start a vm context and a worker thread (new Worker to its first message), also in the CPU time
// of the thread (a busy machine's other work disturbs it less than the clock) and by step of its
// start as the runtime timed them. Goal: a context starts in at most 20 ms.
#include <malloc.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Bench.h"
// Raw V8 and the isolate behind a runtime handle, for the heap statistics: the runtime library's
// private header (bench/CMakeLists.txt gives this benchmark its folder).
#include "JsRuntime.Internal.h"
#include "v8.Binding.h"

using namespace kestrova;

namespace {

constexpr int kWindow = 500;
constexpr int kStarts = 15;

double Ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

constexpr double kMiB = 1024.0 * 1024.0;

// The script heap after a full collection: in use and its parts that could grow with the cycles.
struct THeap {
  double UsedMiB = 0, GlobalHandlesKiB = 0, CodeMiB = 0;
  size_t NativeContexts = 0, DetachedContexts = 0;
};

THeap HeapAfterCollection(Tv8Engine* engine) {
  v8::Isolate* isolate = engine->_isolate->isolate;
  v8::Locker locker(isolate);
  v8::Isolate::Scope scope(isolate);
  isolate->LowMemoryNotification();
  v8::HeapStatistics heap;
  isolate->GetHeapStatistics(&heap);
  v8::HeapCodeStatistics code;
  isolate->GetHeapCodeAndMetadataStatistics(&code);
  return {static_cast<double>(heap.used_heap_size()) / kMiB,
          static_cast<double>(heap.used_global_handles_size()) / 1024.0,
          static_cast<double>(code.code_and_metadata_size() + code.bytecode_and_metadata_size()) / kMiB,
          heap.number_of_native_contexts(), heap.number_of_detached_contexts()};
}

// What malloc has handed out and not had back, in MiB.
double MallocInUseMiB() { return static_cast<double>(::mallinfo2().uordblks) / kMiB; }

double Load() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The CPU time this thread has used, in ms.
double ThreadCpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// One window of cycles: the memory at its end and the median times of its cycles (medians, so
// that a moment of load on a shared machine does not count as a trend).
struct TWindow {
  int Cycle = 0;
  THeap Heap;
  double ResidentMiB = 0, MallocMiB = 0, NewMs = 0, NewCpuMs = 0, EvalMs = 0, ReleaseMs = 0, ReleaseCpuMs = 0,
         Load = 0;
};

// What plain node needs for a vm context and for a worker thread, median and best of kStarts, in ms.
bool NodeStarts(double& vmMedian, double& vmBest, double& workerMedian, double& workerBest) {
  const std::string script =
      "const vm = require('vm'); const { Worker } = require('worker_threads');"
      "const now = () => Number(process.hrtime.bigint()) / 1e6; const vms = [], workers = [];"
      "(async () => { for (let i = 0; i < " + std::to_string(kStarts) + "; i++) {"
      "  let t = now(); vm.runInContext('1 + 1', vm.createContext({})); vms.push(now() - t);"
      "  t = now(); const w = new Worker('require(\"worker_threads\").parentPort.postMessage(1)', { eval: true });"
      "  await new Promise((done) => w.once('message', done)); workers.push(now() - t); await w.terminate(); }"
      "  const s = (a) => a.sort((x, y) => x - y); s(vms); s(workers);"
      "  console.log([vms[vms.length >> 1], vms[0], workers[workers.length >> 1], workers[0]].join(' ')); })();";
  char file[] = "/tmp/kestrova-bench-XXXXXX.js";
  const int fd = ::mkstemps(file, 3);
  if (fd < 0) return false;
  const bool written = ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  ::close(fd);
  const std::string command = std::string(KS_NODE) + " " + file;
  FILE* pipe = written ? ::popen(command.c_str(), "r") : nullptr;
  int read = pipe ? std::fscanf(pipe, "%lf %lf %lf %lf", &vmMedian, &vmBest, &workerMedian, &workerBest) : 0;
  const bool ran = pipe && ::pclose(pipe) == 0 && read == 4;
  ::unlink(file);
  return ran;
}

}  // namespace

int main(int argc, char** argv) {
  // 0 cycles: the start figures alone.
  const int asked = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int cycles = asked > 0 ? std::max(asked, kWindow) : 0;
  auto* engine = new Tv8Engine(nullptr, nullptr, nullptr);
  engine->ExportClasses();

  std::printf("script contexts made, used and released: %d cycles in one engine\n", cycles);
  std::printf("  %6s %8s %8s %8s %8s %5s %7s %17s %8s %14s %5s\n", "cycle", "heap MiB", "resident", "malloc",
              "globals", "ctxs", "code", "new ms (CPU)", "eval ms", "release (CPU)", "load");
  std::printf("  %6s %8s %8s %8s %8s %5s %7s\n", "", "", "MiB", "MiB", "KiB", "det.", "MiB");
  std::vector<TWindow> windows;
  std::vector<double> news, newsCpu, evals, releases, releasesCpu;
  for (int i = 1; i <= cycles; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = ThreadCpuMs();
    Tv8Context* context = engine->NewContext(false, {});
    auto t1 = std::chrono::steady_clock::now();
    double c1 = ThreadCpuMs();
    if (context->Eval<int32_t>("cycle.js", "6 * 7") != 42) {
      std::printf("wrong result at cycle %d\n", i);
      return 1;
    }
    auto t2 = std::chrono::steady_clock::now();
    double c2 = ThreadCpuMs();
    context->ReleaseContext();
    auto t3 = std::chrono::steady_clock::now();
    double c3 = ThreadCpuMs();
    news.push_back(Ms(t0, t1));
    newsCpu.push_back(c1 - c0);
    evals.push_back(Ms(t1, t2));
    releases.push_back(Ms(t2, t3));
    releasesCpu.push_back(c3 - c2);
    if (i % kWindow != 0) continue;
    TWindow w{i,
              HeapAfterCollection(engine),
              bench::MemoryMiB(),
              MallocInUseMiB(),
              Median(news),
              Median(newsCpu),
              Median(evals),
              Median(releases),
              Median(releasesCpu),
              Load()};
    std::printf("  %6d %8.2f %8.2f %8.2f %8.1f %2zu/%-2zu %7.2f %9.2f (%5.2f) %8.3f %6.2f (%5.2f) %5.1f\n", w.Cycle,
                w.Heap.UsedMiB, w.ResidentMiB, w.MallocMiB, w.Heap.GlobalHandlesKiB, w.Heap.NativeContexts,
                w.Heap.DetachedContexts, w.Heap.CodeMiB, w.NewMs, w.NewCpuMs, w.EvalMs, w.ReleaseMs, w.ReleaseCpuMs,
                w.Load);
    std::fflush(stdout);
    windows.push_back(w);
    for (auto* v : {&news, &newsCpu, &evals, &releases, &releasesCpu}) v->clear();
  }
  if (!windows.empty()) {
    const TWindow& first = windows.front();
    const TWindow& last = windows.back();
    std::printf("  from cycle %d to %d: heap %+.2f MiB, resident %+.2f MiB, malloc %+.2f MiB (goal: within 1 MiB)\n",
                first.Cycle, last.Cycle, last.Heap.UsedMiB - first.Heap.UsedMiB, last.ResidentMiB - first.ResidentMiB,
                last.MallocMiB - first.MallocMiB);
    std::printf("  release time at cycle %d against cycle %d: ratio %.2f, in CPU time %.2f (goal: flat, 1.0)\n",
                last.Cycle, first.Cycle, last.ReleaseMs / first.ReleaseMs, last.ReleaseCpuMs / first.ReleaseCpuMs);
    std::printf("  start time at cycle %d against cycle %d: ratio %.2f, in CPU time %.2f\n", last.Cycle, first.Cycle,
                last.NewMs / first.NewMs, last.NewCpuMs / first.NewCpuMs);
    // What stays by design: the engine owns the record of every context it made, released or not,
    // so that native objects that name a released context never meet freed memory.
    std::printf("  kept by the engine per released context: its record of %zu bytes and its link\n",
                sizeof(Tv8Context));
    // The runtime's contexts alone, without the engine's records: what malloc keeps per cycle.
    const int bare = cycles / 5;
    double before = 0;
    for (int i = 0; i <= bare; ++i) {
      if (i == bare / 5) {
        HeapAfterCollection(engine);
        before = MallocInUseMiB();
      }
      char16_t* error = nullptr;
      v8_context c = v8_context_new(engine->_isolate, 0, engine->_global_template, nullptr, nullptr, &error);
      if (!c) {
        std::printf("v8_context_new failed\n");
        return 1;
      }
      v8_error_clear(v8_context_free(engine->_isolate, c));
    }
    HeapAfterCollection(engine);
    std::printf("  the runtime's contexts alone, %d cycles after %d: malloc %+.0f bytes a cycle\n", bare - bare / 5,
                bare / 5, (MallocInUseMiB() - before) * kMiB / (bare - bare / 5));
    // V8's table of eternal handles, when the runtime found it: its first field is its count.
    const void* eternals = engine->_isolate->eternals;
    std::printf("  eternal handles of the isolate: %d\n", eternals ? *static_cast<const int32_t*>(eternals) : -1);
  }

  // The start of a context: the runtime's environment alone, then with the module bootstrap, each
  // also in the thread's CPU time (which other work on a busy machine disturbs less), and the
  // steps of NewContext's environment as the runtime timed them.
  std::vector<double> environments, contexts, environmentsCpu, contextsCpu;
  std::vector<double> steps[4];
  for (int i = 0; i < kStarts; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = ThreadCpuMs();
    char16_t* error = nullptr;
    v8_context bare = v8_context_new(engine->_isolate, 0, engine->_global_template, nullptr, nullptr, &error);
    auto t1 = std::chrono::steady_clock::now();
    double c1 = ThreadCpuMs();
    if (!bare) {
      std::printf("v8_context_new failed\n");
      return 1;
    }
    v8_error_clear(v8_context_free(engine->_isolate, bare));
    environments.push_back(Ms(t0, t1));
    environmentsCpu.push_back(c1 - c0);
    t0 = std::chrono::steady_clock::now();
    c0 = ThreadCpuMs();
    Tv8Context* context = engine->NewContext(false, {});
    t1 = std::chrono::steady_clock::now();
    c1 = ThreadCpuMs();
    const double* laps = context->_context->startMs;
    for (int s = 0; s < 3; ++s) steps[s].push_back(laps[s]);
    steps[3].push_back(Ms(t0, t1) - laps[0] - laps[1] - laps[2]);
    context->ReleaseContext();
    contexts.push_back(Ms(t0, t1));
    contextsCpu.push_back(c1 - c0);
  }
  double vmMedian = 0, vmBest = 0, workerMedian = 0, workerBest = 0;
  const bool node = NodeStarts(vmMedian, vmBest, workerMedian, workerBest);
  auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  std::printf("start of a context, median (best) of %d, ms; CPU time of the thread beside\n", kStarts);
  std::printf("  NewContext:                        %7.1f (%.1f)   CPU %5.1f (%.1f)\n", Median(contexts),
              best(contexts), Median(contextsCpu), best(contextsCpu));
  std::printf("  of it the Node environment:        %7.1f (%.1f)   CPU %5.1f (%.1f)\n", Median(environments),
              best(environments), Median(environmentsCpu), best(environmentsCpu));
  const char* stepNames[4] = {"its per-context scripts", "Node's bootstrap", "its pre-execution, start script",
                              "the module bootstrap and the rest"};
  for (int s = 0; s < 4; ++s) std::printf("    %-32s %7.1f (%.1f)\n", stepNames[s], Median(steps[s]), best(steps[s]));
  if (node) {
    std::printf("  plain node, a vm context:          %7.1f (%.1f)\n", vmMedian, vmBest);
    std::printf("  plain node, a worker thread:       %7.1f (%.1f)\n", workerMedian, workerBest);
    std::printf("  ratio NewContext / worker thread: %.2f; goal: NewContext <= 20 ms\n", Median(contexts) / workerMedian);
  } else {
    std::printf("  plain node did not run (%s)\n", KS_NODE);
  }
  delete engine;
  return 0;
}
