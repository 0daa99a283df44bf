// Bench.h - the timing and memory helpers the benchmarks share: the best of several runs, ours
// and the reference taken in turns so that both see the same machine, and the peak resident
// memory of each step.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

namespace kestrova::bench {

//! Starts a new peak of resident memory (Linux: /proc/self/clear_refs); false where it cannot.
inline bool ResetPeakMemory() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return false;
  const bool done = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return done;
}

//! The peak resident memory since the last reset (or the start), in MiB (getrusage).
inline double PeakMemoryMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

//! The resident memory now, in MiB.
inline double MemoryMiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

//! One step: its best time in milliseconds and the peak resident memory while it ran.
struct TStep {
  double Ms = 1e30;
  double PeakMiB = 0;
};

inline double TimeOnce(const std::function<void()>& run) {
  auto start = std::chrono::steady_clock::now();
  run();
  auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(end - start).count();
}

//! The best of runs calls of run, in milliseconds.
inline double Best(int runs, const std::function<void()>& run) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) best = std::min(best, TimeOnce(run));
  return best;
}

//! Ours and the reference in turns, runs times each: the best of each, each with its peak memory.
inline void BestInTurns(int runs, const std::function<void()>& ours, const std::function<void()>& reference,
                        TStep& oursStep, TStep& referenceStep) {
  double oursPeak = 0, referencePeak = 0;
  for (int i = 0; i < runs; ++i) {
    ResetPeakMemory();
    oursStep.Ms = std::min(oursStep.Ms, TimeOnce(ours));
    oursPeak = std::max(oursPeak, PeakMemoryMiB());
    ResetPeakMemory();
    referenceStep.Ms = std::min(referenceStep.Ms, TimeOnce(reference));
    referencePeak = std::max(referencePeak, PeakMemoryMiB());
  }
  oursStep.PeakMiB = oursPeak;
  referenceStep.PeakMiB = referencePeak;
}

}  // namespace kestrova::bench
