// Lock and unlock of one record by each of 16 threads at once, with 100 and with 100,000 locks of
// another session held in the node's lock table, measured in turns in the same run. Aim: the
// request costs at most 4 times as much with 100,000 locks held as with 100 (ratio <= 4).
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Bench.h"
#include "Common.RecordLockInfo.h"
#include "Common.Rtl.DateTime.h"
#include "Server.Service.Lock.h"

using namespace kestrova;

namespace {

constexpr int kThreads = 16;
constexpr int kRequestsPerThread = 20000;
constexpr int kRuns = 7;

std::string RecordID(const char* prefix, int index) {
  char text[33];
  std::snprintf(text, sizeof text, "%s%028x", prefix, index);
  return text;
}

// A table holding count locks of session 1.
void Fill(TRecordLockTable& table, int count, TDateTime now) {
  TRef<TRecordLockInfos> request = MakeRef<TRecordLockInfos>();
  for (int i = 0; i < count; ++i) request->Add()->SetID(RecordID("aaaa", i));
  table.Lock(1, "holder", "PC", "10.0.0.1", *request, now);
}

// Every thread locks and unlocks a record of its own, again and again.
void Run(TRecordLockTable& table, TDateTime now, int& failures) {
  std::vector<std::thread> threads;
  std::vector<int> failed(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string id = RecordID("bbbb", t);
      const std::string user = "user" + std::to_string(t);
      for (int i = 0; i < kRequestsPerThread; ++i) {
        TRef<TRecordLockInfos> lock = MakeRef<TRecordLockInfos>();
        lock->Add()->SetID(id);
        if (!table.Lock(100 + t, user, "PC", "10.0.0.2", *lock, now)) ++failed[t];
        TRef<TRecordLockInfos> unlock = MakeRef<TRecordLockInfos>();
        unlock->Add()->SetID(id);
        if (!table.Unlock(100 + t, user, false, *unlock, now)) ++failed[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int f : failed) failures += f;
}

}  // namespace

int main() {
  const TDateTime now = EncodeDateTime(2024, 3, 5, 9, 0, 0, 0);
  TRecordLockTable few, many;
  Fill(few, 100, now);
  Fill(many, 100000, now);

  int failures = 0;
  bench::TStep withFew, withMany;
  bench::BestInTurns(
      kRuns, [&] { Run(few, now, failures); }, [&] { Run(many, now, failures); }, withFew, withMany);

  const double requests = 2.0 * kThreads * kRequestsPerThread;
  std::printf("Record locks: lock and unlock of one record, %d threads x %d (best of %d runs in turns)\n", kThreads,
              kRequestsPerThread, kRuns);
  std::printf("  with 100 locks held     %8.2f ms  %6.2f us a request\n", withFew.Ms, withFew.Ms * 1000 / requests);
  std::printf("  with 100,000 locks held %8.2f ms  %6.2f us a request\n", withMany.Ms, withMany.Ms * 1000 / requests);
  std::printf("  ratio %.2f (aim <= 4.00)\n", withMany.Ms / withFew.Ms);
  const bool ok = failures == 0 && few.Count() == 100 && many.Count() == 100000;
  if (!ok) std::printf("  %d requests refused\n", failures);
  return ok ? 0 : 1;
}
