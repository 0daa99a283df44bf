// Common.Random.cpp - the Mersenne Twister, the values drawn from it and the identifier base.
// One lock guards the generator, the identifier base and the cached normal deviate; the public
// functions take it once and call the unlocked steps below.
#include "Common.Random.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Common.Utils.Crypto.h"

namespace kestrova {

namespace {

// State size and middle offset of the generator. N - M is 227, the index at which the refill in
// NextWord has to wrap its far reference back to the start of mt.
constexpr int N = 624;
constexpr int M = 397;
constexpr uint64_t kMatrixA = 0x9908B0DF;
constexpr uint64_t kUpperMask = 0x80000000;
constexpr uint64_t kLowerMask = 0x7FFFFFFF;
constexpr uint64_t kSeedStart = 0x4B53A7E1;  // any fixed value; mixed with the clock below

std::mutex gLock;
uint64_t mt[N];
// Any value of N or more makes NextWord refill the table before it hands out a word. Whether a
// seed is still needed is decided by gSeeded, not by this index.
int mti = N + 1;
bool gSeeded = false;
TGUID128 GUIDBase{};
bool GUIDInit = false;
long double gNormalCache = 0;
bool gNormalCached = false;

// The masks take bit 31 of one word and bits 0 to 30 of the next, so anything above bit 31 in a or
// b is dropped. Higher bits survive only through far.
inline uint64_t Twist(uint64_t a, uint64_t b, uint64_t far) {
  uint64_t y = (a & kUpperMask) | (b & kLowerMask);
  return (y >> 1) ^ far ^ ((y & 1) ? kMatrixA : 0);
}

// ---- the unlocked steps: callers hold gLock ----------------------------------------------------

void SeedLocked(uint64_t seed) {
  mt[0] = seed;
  // The product is kept to 64 bits, not cut to 32. The extra bits reach the output through the
  // right shifts in NextWord, so a narrower element type would change the sequence for a given
  // seed.
  for (int i = 1; i < N; ++i) mt[i] = mt[i - 1] * 69069;
  mti = N;
  gSeeded = true;
}

uint64_t NextWord() {
  if (!gSeeded) SeedLocked(RandomSeed());
  if (mti >= N) {
    int k = 0;
    // The refill works in place and in ascending order. From k = 227 on, the far word is one
    // already renewed in this pass (mt[0] for k = 227), and the last word pairs with the new
    // mt[0].
    for (; k < N - M; ++k) mt[k] = Twist(mt[k], mt[k + 1], mt[k + M]);
    for (; k < N - 1; ++k) mt[k] = Twist(mt[k], mt[k + 1], mt[k + M - N]);
    mt[N - 1] = Twist(mt[N - 1], mt[0], mt[M - 1]);
    mti = 0;
  }
  uint64_t y = mt[mti++];
  y ^= y >> 11;
  // The mask is applied before the shift: 0x13a58ad moved left by 7 is 0x9D2C5680, so this term
  // stays within 32 bits.
  y ^= (y & 0x13a58ad) << 7;
  y ^= (y & 0x1df8c) << 15;
  y ^= y >> 18;
  return y;
}

// One draw: the low 32 bits of the next word.
uint32_t Draw() { return static_cast<uint32_t>(NextWord()); }

int32_t DrawBelow(int32_t range) {
  if (range == 0) return 0;
  // The remainder of a signed division of a non-negative number: 0 .. |range| - 1.
  return static_cast<int32_t>(static_cast<int64_t>(Draw()) % static_cast<int64_t>(range));
}

// The divisor is the largest draw, 4294967295, so both 0 and exactly 1 can come out.
long double DrawFloat() { return static_cast<long double>(Draw()) / 4294967295.0L; }

// RandomSeed takes no lock, so it may be called here with gLock held. The public Random functions
// may not, since std::mutex is not recursive.
void InitGUIDLocked() {
  GUIDBase[0] = RandomSeed();
  GUIDBase[1] = NextWord();
  GUIDBase[2] = NextWord();
  GUIDBase[3] = NextWord();
  GUIDInit = true;
}

// Word 2 is changed only here and on initialisation, so it keeps successive 64-bit and 128-bit
// identifiers apart even when GenerateGUID32 has moved word 3. Both words wrap as unsigned values.
void StepGUIDLocked() {
  ++GUIDBase[2];
  --GUIDBase[3];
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
  std::lock_guard guard(gLock);
  SeedLocked(seed);
}

uint64_t RandomUniform() {
  std::lock_guard guard(gLock);
  return NextWord();
}

// A range of zero returns before the lock and uses up no draw, so the sequence is left where it
// was.
int32_t RandomUniform(int32_t range) {
  if (range == 0) return 0;
  std::lock_guard guard(gLock);
  return DrawBelow(range);
}

bool RandomBoolean() {
  std::lock_guard guard(gLock);
  return (Draw() & 1) != 0;
}

uint8_t RandomByte() {
  std::lock_guard guard(gLock);
  return static_cast<uint8_t>(Draw());
}

long double RandomFloat() {
  std::lock_guard guard(gLock);
  return DrawFloat();
}

int64_t RandomInt64() {
  std::lock_guard guard(gLock);
  // Two separate statements fix the order, low half first. Within one expression the order of the
  // two draws would be unspecified and the result could differ between builds.
  uint64_t low = Draw();
  uint64_t high = Draw();
  return static_cast<int64_t>((high << 32) | low);
}

int64_t RandomInt64(int64_t range) {
  if (range == 0) return 0;
  // This call takes gLock itself, so the lock must not be held here. The sign is then dropped on
  // both sides: -7 with range -3 gives 7 % 3 = 1.
  int64_t v = RandomInt64();
  // Magnitudes in unsigned arithmetic: the smallest 64-bit value has no positive counterpart.
  uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  uint64_t divisor = range < 0 ? 0 - static_cast<uint64_t>(range) : static_cast<uint64_t>(range);
  return static_cast<int64_t>(magnitude % divisor);
}

std::string RandomHex(int32_t count) {
  if (count < 1) return {};
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(static_cast<size_t>(count) + 8);
  std::lock_guard guard(gLock);
  // Each draw adds eight digits, highest first, so the string can overshoot by up to seven, which
  // the reserve allows for. A count of 10 takes two draws, 16 digits, and is cut back to 10.
  while (static_cast<int32_t>(out.size()) < count) {
    uint32_t word = Draw();
    for (int shift = 28; shift >= 0; shift -= 4) out += kDigits[(word >> shift) & 0xF];
  }
  out.resize(static_cast<size_t>(count));
  return out;
}

std::string RandomPseudoWord(int32_t count) {
  if (count < 1) return {};
  static const char kVowels[] = "AEIOUY";
  static const char kConsonants[] = "BCDFGHJKLMNPQRSTVWXZ";
  std::string out(static_cast<size_t>(count), ' ');
  std::lock_guard guard(gLock);
  // Each letter costs two draws, the first choosing the set and the second the letter. The limits
  // 6 and 20 must match the lengths of the two strings.
  for (char& c : out) c = DrawBelow(2) == 0 ? kVowels[DrawBelow(6)] : kConsonants[DrawBelow(20)];
  return out;
}

long double RandomNormalF() {
  std::lock_guard guard(gLock);
  if (gNormalCached) {
    gNormalCached = false;
    return gNormalCache;
  }
  // Polar method: points are drawn in the square from -1 to 1 until one falls inside the unit
  // circle. Each accepted point yields two normal deviates, one returned and one kept for the next
  // call. With a = b = 0.5, s is 0.5, m is about 1.665 and both deviates are about 0.833.
  long double a, b, s;
  do {
    a = 2 * DrawFloat() - 1;
    b = 2 * DrawFloat() - 1;
    s = a * a + b * b;
  } while (s >= 1);
  long double m = std::sqrt(-2 * std::log(s) / s);
  gNormalCache = a * m;
  gNormalCached = true;
  return b * m;
}

void InitGUID() {
  std::lock_guard guard(gLock);
  InitGUIDLocked();
}

int32_t GenerateGUID32() {
  std::lock_guard guard(gLock);
  if (!GUIDInit) InitGUIDLocked();
  int32_t result = static_cast<int32_t>(static_cast<uint32_t>(GUIDBase[3]));
  ++GUIDBase[3];
  return result;
}

int64_t GenerateGUID64() {
  std::lock_guard guard(gLock);
  if (!GUIDInit) InitGUIDLocked();
  // Only the low 32 bits of each word are used. Words ending in 5 and 9 give 0x0000000500000009,
  // and the next call gives 0x0000000600000008.
  uint64_t high = static_cast<uint32_t>(GUIDBase[2]);
  uint64_t low = static_cast<uint32_t>(GUIDBase[3]);
  StepGUIDLocked();
  return static_cast<int64_t>((high << 32) | low);
}

TGUID128 GenerateGUID128() {
  std::lock_guard guard(gLock);
  if (!GUIDInit) InitGUIDLocked();
  TGUID128 result = GUIDBase;
  StepGUIDLocked();
  return result;
}

std::string GUID128ToHex(const TGUID128& guid) {
  std::string out;
  char buf[20];
  for (uint64_t word : guid) {
    // Eight is a minimum width: 0x1F prints as 0000001F, while a larger word takes up to 16
    // digits, which buf holds along with the terminator.
    int n = std::snprintf(buf, sizeof buf, "%08llX", static_cast<unsigned long long>(word));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The bytes come from RandomBytes, not from the generator above, so RandomUniformInit has no
// influence on them. The copy needs all eight bytes present, and clearing the top bit keeps the
// result from being negative.
int64_t GenerateSecretID64() {
  std::string bytes = RandomBytes(sizeof(uint64_t));
  uint64_t v;
  std::memcpy(&v, bytes.data(), sizeof v);
  return static_cast<int64_t>(v & 0x7FFFFFFFFFFFFFFFull);
}

}  // namespace kestrova
