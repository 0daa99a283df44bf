// cRandom.cpp - the Mersenne Twister and the identifier base. Not locked: the state is
// process-wide and callers use it from one thread at a time.
#include "cRandom.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace kestrova {

namespace {

constexpr int N = 624;
constexpr int M = 397;
constexpr uint64_t kMatrixA = 0x9908B0DF;
constexpr uint64_t kUpperMask = 0x80000000;
constexpr uint64_t kLowerMask = 0x7FFFFFFF;
constexpr uint64_t kSeedStart = 0x4B53A7E1;  // any fixed value; mixed with the clock below

uint64_t mt[N];
int mti = N + 1;
bool gSeeded = false;
uint64_t GUIDBase[4];
bool gGUIDInit = false;

inline uint64_t Twist(uint64_t a, uint64_t b, uint64_t far) {
  uint64_t y = (a & kUpperMask) | (b & kLowerMask);
  return (y >> 1) ^ far ^ ((y & 1) ? kMatrixA : 0);
}

}  // namespace

uint64_t RandomSeed() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  uint64_t year = static_cast<uint64_t>(local.tm_year + 1900);
  uint64_t month = static_cast<uint64_t>(local.tm_mon + 1);
  uint64_t day = static_cast<uint64_t>(local.tm_mday);
  uint64_t hour = static_cast<uint64_t>(local.tm_hour);
  uint64_t minute = static_cast<uint64_t>(local.tm_min);
  uint64_t second = static_cast<uint64_t>(local.tm_sec);
  uint64_t msec = static_cast<uint64_t>(now.tv_nsec / 1000000);

  timespec mono{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  uint64_t ticks = static_cast<uint64_t>(mono.tv_sec) * 1000 + static_cast<uint64_t>(mono.tv_nsec / 1000000);

  uint64_t s = kSeedStart;
  s = year ^ s ^ (month << 16) ^ (day << 24);
  s = hour ^ s ^ (minute << 8) ^ (msec << 16) ^ (second << 24);
  // On a process's initial thread the thread id equals the process id: xor-ed side by side they
  // would cancel out, so the process id goes into the upper half.
  s = s ^ ticks ^ (static_cast<uint64_t>(::getpid()) << 32) ^ static_cast<uint64_t>(::syscall(SYS_gettid));
  return s;
}

void RandomUniformInit(uint64_t seed) {
  mt[0] = seed;
  for (int i = 1; i < N; ++i) mt[i] = mt[i - 1] * 69069;
  mti = N;
  gSeeded = true;
}

uint64_t RandomUniform() {
  if (!gSeeded) RandomUniformInit(RandomSeed());
  if (mti >= N) {
    int k = 0;
    for (; k < N - M; ++k) mt[k] = Twist(mt[k], mt[k + 1], mt[k + M]);
    for (; k < N - 1; ++k) mt[k] = Twist(mt[k], mt[k + 1], mt[k + M - N]);
    mt[N - 1] = Twist(mt[N - 1], mt[0], mt[M - 1]);
    mti = 0;
  }
  uint64_t y = mt[mti++];
  y ^= y >> 11;
  y ^= (y & 0x13a58ad) << 7;
  y ^= (y & 0x1df8c) << 15;
  y ^= y >> 18;
  return y;
}

void InitGUID() {
  GUIDBase[0] = RandomSeed();
  GUIDBase[1] = RandomUniform();
  GUIDBase[2] = RandomUniform();
  GUIDBase[3] = RandomUniform();
  gGUIDInit = true;
}

int32_t GenerateGUID32() {
  if (!gGUIDInit) InitGUID();
  int32_t result = static_cast<int32_t>(static_cast<uint32_t>(GUIDBase[3]));
  ++GUIDBase[3];
  return result;
}

}  // namespace kestrova
