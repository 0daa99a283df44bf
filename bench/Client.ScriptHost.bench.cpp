// Client.ScriptHost.bench.cpp - the session's script host against a fake connection that answers a
// canned 10-row result set, so that the figures are the client's own cost.
//
// (a) 10,000 ad-hoc results in one context, each list dropped before the next, printed per 1,000:
//     time per result, the script heap after a full collection, resident memory, the engine's
//     classes (registered, and kept after removal) and the temporary classes' table; the reference,
//     in the same run, is the raw ISession.ExecuteSQL answer of the same rows. Aim: the last 1,000
//     cost at most 1.2 times the second 1,000; heap and memory within 2 MB between result 1,000 and
//     10,000; engine classes and table entries below 200. The resident memory is split: the
//     anonymous part (malloc, the script heap, stacks) is what a leak would grow; the file-backed
//     rest is pages of the program and its libraries, which code run the first time brings in
//     once. Each 10,000 ends with the mappings that changed: in the first, some 3 MB of libnode's
//     text (V8's optimizing compiler, whose code the pages' symbols name, first run some thousand
//     results in) and 0.15 MB anonymous; in a later 10,000 of the same process neither grows.
//     The rounds of 10,000 are the first argument (2 by default); the aim is the first round's.
//     The fake records every call; that record is emptied after each 1,000, so that its growth
//     is not counted.
// (b) 200 context rebuilds: rebuild time and resident memory, flat within 5 MB from rebuild 50 to
//     200; the prelude's time beside a bare NewContext of the same engine.
// (c) a script reading one field of every record of 1,000 results: the time per record, whose
//     script object is made on the first read.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Bench.Session.h"
#include "Bench.h"
#include "Client.Session.ScriptHost.h"
#include "Common.Data.h"
#include "Common.Environment.h"
#include "Common.NamedProperties.h"
#include "FakeRecordingSession.h"
#include "v8.wrappers.classes.h"

namespace {

using namespace kestrova;

double NowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 2;
  const std::string root = bench::UsePrivateRoot("scripthost");
  TRef<TFakeRecordingSession> fake = bench::FakeNode({bench::kAdministrators});
  std::vector<std::vector<Variant>> tenRows;
  for (int i = 0; i < 10; ++i)
    tenRows.push_back({Variant(int32_t(i)), Variant("row " + std::to_string(i)), Variant(1.5 * i)});
  fake->DataResult = bench::Rows({"N", "LABEL", "PRICE"}, tenRows);

  std::unique_ptr<bench::TBenchSession> logged = bench::LoggedIn(fake.get(), false);
  if (!logged) return 1;
  bench::TBenchSession& session = *logged;
  session.JSEngineCreate();
  session.JSExportClasses();
  session.JSContextCreate(false);
  Tv8Engine* engine = GetJSEngine(session);

  // (a) ad-hoc results, in rounds of 10,000: the aim is the first round's; a later round shows
  // whether what grew in the first keeps growing (a leak) or came once (code paged in).
  std::printf("(a) %d x 10,000 ad-hoc results of 10 rows, per 1,000:\n", rounds);
  std::printf("%8s %12s %12s %10s %9s %9s %9s %10s %8s %9s %7s\n", "results", "us/result", "raw us/res", "heap MB",
              "RSS MB", "anon MB", "file MB", "malloc MB", "handles", "classes", "removed");
  double second = 0, last = 0, heap1000 = 0, heapEnd = 0, rss1000 = 0, rssEnd = 0, anon1000 = 0, anonEnd = 0;
  double malloc1000 = 0, mallocEnd = 0;
  size_t maxClasses = 0;
  std::map<std::string, bench::TResident> mappings1000;
  for (int block = 1; block <= 10 * rounds; ++block) {
    const double start = NowMs();
    for (int i = 0; i < 1000; ++i) {
      TSmartPointer<TDataRecords> list = session.ExecuteSQL({}, "select", nullptr, nullptr);
      if (!list.Assigned()) return 2;
    }
    const double ours = (NowMs() - start) * 1000.0 / 1000.0;
    const double rawStart = NowMs();
    for (int i = 0; i < 1000; ++i) fake->ExecuteSQL(nullptr, {}, "select", nullptr);
    const double raw = (NowMs() - rawStart) * 1000.0 / 1000.0;
    fake->Calls.clear();
    fake->Calls.shrink_to_fit();
    JSEval<void>(session, "bench.js", "gc()");
    const double heap = JSEval<double>(session, "bench.js", "process.memoryUsage().heapUsed") / (1024.0 * 1024.0);
    const double rss = bench::MemoryMiB();
    const double anon = bench::AnonymousMemoryMiB();
    const double malloced = bench::MallocInUseMiB();
    const int32_t handles = v8_object_count(engine->_isolate, GetJSContext(session)->_context);
    const size_t classes = static_cast<size_t>(engine->_classes.GetCount());
    const size_t removed = static_cast<size_t>(engine->_removed_classes.GetCount());
    maxClasses = std::max(maxClasses, classes + removed);
    std::printf("%8d %12.1f %12.2f %10.2f %9.1f %9.1f %9.1f %10.2f %8d %9zu %7zu\n", block * 1000, ours, raw, heap, rss,
                anon, rss - anon, malloced, handles, classes, removed);
    const int inRound = (block - 1) % 10 + 1;
    if (inRound == 1) {
      heap1000 = heap, rss1000 = rss, anon1000 = anon, malloc1000 = malloced;
      mappings1000 = bench::ResidentByMapping();
    }
    if (inRound == 2) second = ours;
    if (inRound != 10) continue;
    last = ours, heapEnd = heap, rssEnd = rss, anonEnd = anon, mallocEnd = malloced;
    const int first = block - 9;
    std::printf("results %d to %d: last/second 1,000: %.2f (aim <= 1.2); heap drift %.2f MB, RSS drift %.2f MB (aim "
                "within 2), of it anonymous %.2f MB (malloc %.2f MB) and file-backed %.2f MB; engine classes at most "
                "%zu (aim < 200)\n",
                first * 1000, block * 1000, second > 0 ? last / second : 0.0, heapEnd - heap1000, rssEnd - rss1000,
                anonEnd - anon1000, mallocEnd - malloc1000, (rssEnd - anonEnd) - (rss1000 - anon1000), maxClasses);
    std::printf("  mappings that changed by 64 KiB or more from result %d to %d:\n", first * 1000, block * 1000);
    bench::PrintResidentChange(mappings1000, bench::ResidentByMapping(), 64);
  }

  // (c) scripts reaching the records of results: each record read gets its script object then,
  // made through its class's constructor.
  {
    const TRef<Tv8Function> sum = JSEval<TRef<Tv8Function>>(session,
        "bench.js", "(l) => { let s = 0; for (let i = 0; i < l.length; i++) s += l[i].getField('N').value; return s; }");
    sum->MakeStrong();  // kept across the collections between rounds
    double wrapped = 0;
    for (int round = 0; round < 3; ++round) {
      std::vector<TSmartPointer<TDataRecords>> lists;
      for (int i = 0; i < 1000; ++i) lists.push_back(session.ExecuteSQL({}, "select", nullptr, nullptr));
      const double start = NowMs();
      for (const auto& list : lists)
        if (sum->Call<double, TDataRecords*>(nullptr, list.get()) != 45) return 3;
      const double us = (NowMs() - start) * 1000.0 / 10000.0;
      wrapped = round == 0 ? us : std::min(wrapped, us);
      lists.clear();
      JSEval<void>(session, "bench.js", "gc()");
    }
    std::printf("(c) a script reading one field of each record of 1,000 results of 10 rows: %.2f us per record, best "
                "of 3\n",
                wrapped);
  }

  // (b) context rebuilds.
  std::printf("(b) 200 context rebuilds:\n");
  double rss50 = 0, rss200 = 0, rebuildMs = 0;
  for (int i = 1; i <= 200; ++i) {
    const double start = NowMs();
    session.JSContextCreate(false);
    rebuildMs += NowMs() - start;
    if (i % 50 == 0) {
      const double rss = bench::MemoryMiB();
      std::printf("  rebuild %3d: %.2f ms each, RSS %.1f MB, engine classes %d + %d removed\n", i, rebuildMs / 50.0, rss,
                  engine->_classes.GetCount(), engine->_removed_classes.GetCount());
      rebuildMs = 0;
      if (i == 50) rss50 = rss;
      if (i == 200) rss200 = rss;
    }
  }
  session.JSContextDestroy();
  const double bare = bench::Best(20, [engine] {
    Tv8Context* context = engine->NewContext(false, {});
    context->ReleaseContext();
  });
  const double prelude = bench::Best(20, [&session] { session.JSContextCreate(false); });
  std::printf("RSS drift 50 -> 200: %.2f MB (aim within 5); prelude %.2f ms beside a bare NewContext %.2f ms\n",
              rss200 - rss50, prelude, bare);
  session.Logout();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
