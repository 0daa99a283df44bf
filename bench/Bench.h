// Bench.h - the timing helper the benchmarks share: the best of several runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

namespace kestrova::bench {

//! The best of runs calls of run, in milliseconds.
inline double Best(int runs, const std::function<void()>& run) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    auto end = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(end - start).count());
  }
  return best;
}

}  // namespace kestrova::bench
