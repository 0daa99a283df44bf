// Bench.h - the timing and memory helpers the benchmarks share: the best of several runs, ours
// and the reference taken in turns so that both see the same machine, the peak resident memory
// of each step, and clients on threads of their own bounded by a count and a time.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

//! The anonymous part of the resident memory, in MiB (/proc/self/smaps_rollup): what the process
//! wrote itself (heaps, stacks, the script heap). The rest of the resident memory is pages of the
//! program and its libraries, which code run the first time brings in once.
inline double AnonymousMemoryMiB() {
  double kb = 0;
  if (FILE* f = std::fopen("/proc/self/smaps_rollup", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "Anonymous:", 10) == 0) kb = std::atof(line + 10);
    std::fclose(f);
  }
  return kb / 1024.0;
}

//! The resident memory of one kind of mapping in KiB: all of it, and the part the process wrote
//! (anonymous; a library's private pages it wrote count here, its pages read from disk do not).
struct TResident {
  double RssKiB = 0, AnonymousKiB = 0;
};

//! The resident memory now by mapping (/proc/self/smaps), mappings of one name added up: a file by
//! its path and permissions ("libnode.so.108 r-xp"), the unnamed ones as "[anonymous]".
inline std::map<std::string, TResident> ResidentByMapping() {
  std::map<std::string, TResident> out;
  FILE* f = std::fopen("/proc/self/smaps", "r");
  if (!f) return out;
  char line[4096];
  TResident* current = nullptr;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long from = 0, to = 0;
    char perms[8] = {};
    int pathAt = 0;
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &from, &to, perms, &pathAt) == 3 && pathAt > 0) {
      std::string path(line + pathAt);
      while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
      if (path.empty()) path = "[anonymous]";
      else if (path[0] == '/') path = path.substr(path.rfind('/') + 1) + " " + perms;
      current = &out[path];
      continue;
    }
    if (!current) continue;
    if (std::strncmp(line, "Rss:", 4) == 0) current->RssKiB += std::atof(line + 4);
    else if (std::strncmp(line, "Anonymous:", 10) == 0) current->AnonymousKiB += std::atof(line + 10);
  }
  std::fclose(f);
  return out;
}

//! The mappings whose resident memory changed by at least minKiB from before to after, largest
//! change first, one line each with the change of the file-backed and of the anonymous part.
inline void PrintResidentChange(const std::map<std::string, TResident>& before,
                                const std::map<std::string, TResident>& after, double minKiB) {
  std::map<std::string, TResident> change;
  for (const auto& [name, r] : after) change[name] = r;
  for (const auto& [name, r] : before) {
    change[name].RssKiB -= r.RssKiB;
    change[name].AnonymousKiB -= r.AnonymousKiB;
  }
  std::vector<std::pair<std::string, TResident>> shown;
  TResident total;
  for (const auto& [name, r] : change) {
    total.RssKiB += r.RssKiB;
    total.AnonymousKiB += r.AnonymousKiB;
    if (std::abs(r.RssKiB) >= minKiB || std::abs(r.AnonymousKiB) >= minKiB) shown.emplace_back(name, r);
  }
  std::sort(shown.begin(), shown.end(),
            [](const auto& a, const auto& b) { return std::abs(a.second.RssKiB) > std::abs(b.second.RssKiB); });
  std::printf("    %-36s %10s %10s %10s\n", "mapping", "RSS KiB", "file KiB", "anon KiB");
  for (const auto& [name, r] : shown)
    std::printf("    %-36s %+10.0f %+10.0f %+10.0f\n", name.c_str(), r.RssKiB, r.RssKiB - r.AnonymousKiB,
                r.AnonymousKiB);
  std::printf("    %-36s %+10.0f %+10.0f %+10.0f\n", "all mappings", total.RssKiB, total.RssKiB - total.AnonymousKiB,
              total.AnonymousKiB);
}

//! The bytes malloc hands out now, over every arena, in MiB.
inline double MallocInUseMiB() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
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

//! A step of clients: operations per second over the step, the latency at p50 and p99 in
//! milliseconds, and how many operations ran.
struct TFigures {
  double PerSecond = 0, P50 = 0, P99 = 0;
  size_t Count = 0;
};

//! Runs op(client, i) on one thread per client until each has done perClient or seconds are up;
//! the clients start together, so the rate is of all of them at once.
inline TFigures RunClients(int clients, int perClient, double seconds,
                           const std::function<void(int client, int i)>& op) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  Clock::time_point stop;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      std::vector<double>& mine = latencies[static_cast<size_t>(c)];
      mine.reserve(static_cast<size_t>(std::max(0, perClient)));
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < perClient && Clock::now() < stop; ++i) {
        const auto start = Clock::now();
        op(c, i);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    });
  while (ready.load() < clients) std::this_thread::yield();
  const auto began = Clock::now();
  // Written before go is set, so every thread sees it once it starts.
  stop = began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go.store(true);
  for (std::thread& t : threads) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - began).count();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  TFigures figures;
  figures.Count = all.size();
  figures.PerSecond = static_cast<double>(all.size()) / took;
  if (!all.empty()) {
    figures.P50 = all[all.size() / 2];
    figures.P99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return figures;
}

//! One step's line: what (left in a column of width), the clients, the rate, p50, p99, the count.
inline void PrintFigures(const char* what, int width, int clients, const TFigures& f) {
  std::printf("  %-*s %2d client%s %9.0f /s   p50 %7.3f ms   p99 %7.3f ms   (%zu)\n", width, what, clients,
              clients == 1 ? " " : "s", f.PerSecond, f.P50, f.P99, f.Count);
}

//! The CPU time of a process (all its threads, seconds) and how often its threads were switched
//! out, waiting or preempted: per request, the work and the hand-overs between threads it costs.
struct TProcessUsage {
  double CPU = 0;
  int64_t Switches = 0;
};

inline TProcessUsage ProcessUsage(pid_t pid) {
  TProcessUsage usage;
  const std::string dir = "/proc/" + std::to_string(pid);
  {
    std::ifstream stat(dir + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis: state is the third, utime the 14th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
    usage.CPU = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        usage.Switches += std::strtoll(line.c_str() + line.find(':') + 1, nullptr, 10);
  }
  return usage;
}

//! The same of this process, its threads that have ended included (whose switches /proc no
//! longer lists).
inline TProcessUsage SelfUsage() {
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  TProcessUsage usage;
  usage.CPU = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
              static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
  usage.Switches = self.ru_nvcsw + self.ru_nivcsw;
  return usage;
}

}  // namespace kestrova::bench
