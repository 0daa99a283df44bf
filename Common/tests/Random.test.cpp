// The random generator, the identifier counter and the machine's hardware addresses.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <set>
#include <vector>

#include "Common.Random.h"
#include "Common.SystemInfo.h"

using namespace kestrova;
namespace fs = std::filesystem;

// Values worked out by hand from the generator's definition (64-bit words, no reduction).
TEST(Random, SeededSequenceIsTheTwisterOnWideWords) {
  // The index is the zero-based position of a draw after seeding. The rows must stay in ascending
  // order, because the loop below only moves forward through the sequence.
  struct Case {
    int index;
    uint64_t value;
  } cases[] = {{0, 0x03194e5db55a4705ull},
               {1, 0xf024704a0d928cd2ull},
               {623, 0x32d8bcc2e2ad58f5ull},
               {624, 0xfa3c1b6f3c8af9afull},  // first word after the second regeneration
               {625, 0x7bda1cec72f6f103ull}};
  RandomUniformInit(4357);
  int next = 0;
  for (const Case& c : cases) {
    uint64_t v = 0;
    // Discards the words between two cases and keeps the last one drawn. After index 1, next is 2,
    // so the case for index 623 draws 622 words and compares the last. A repeated or smaller index
    // would draw nothing and leave v at 0.
    while (next <= c.index) {
      v = RandomUniform();
      ++next;
    }
    EXPECT_EQ(v, c.value) << "word " << c.index;
  }
  // Seeding again restarts the sequence, so these words depend on the seed 1 and not on the 626
  // words drawn above.
  RandomUniformInit(1);
  EXPECT_EQ(RandomUniform(), 0xdd8a53cea9ae3c36ull);
  EXPECT_EQ(RandomUniform(), 0xac51439420ec761aull);
}

TEST(Random, GUID32CountsUpByOne) {
  int32_t first = GenerateGUID32();
  // The first value is whatever the counter has reached, so only the steps from it are checked.
  // The sum is formed in unsigned arithmetic, where passing the largest int32_t wraps instead of
  // overflowing.
  for (int i = 1; i <= 1000; ++i) EXPECT_EQ(GenerateGUID32(), static_cast<int32_t>(static_cast<uint32_t>(first) + i));
}

namespace {

constexpr uint64_t kSeed = 20240611;

// The first n draws (low 32 bits of the words) after seeding with kSeed.
std::vector<uint32_t> Draws(int n) {
  // Seeds the one generator that the tests share. It is left n words further on, so a caller that
  // wants the same words again must seed again.
  RandomUniformInit(kSeed);
  std::vector<uint32_t> out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint32_t>(RandomUniform()));
  return out;
}

// How many draws the call took: the word that follows it tells.
int DrawsTaken(const std::function<void()>& call) {
  // The reference comes first, since taking it moves the generator. After the second seeding the
  // call uses up k words, and the next word then equals reference[k], which gives k. A call may
  // take at most 31 words; beyond that no entry is expected to match and the result is -1.
  std::vector<uint32_t> reference = Draws(32);
  RandomUniformInit(kSeed);
  call();
  uint32_t next = static_cast<uint32_t>(RandomUniform());
  for (int i = 0; i < 32; ++i)
    if (reference[i] == next) return i;
  return -1;
}

std::string Hex8(uint32_t v) {
  // Eight digits and the terminating zero.
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

}  // namespace

// Each derived value: its result from the reference draws, and how many draws it took.
TEST(Random, DerivedValuesTakeTheirDrawsFromTheGenerator) {
  const std::vector<uint32_t> d = Draws(8);
  // The draws column pins the cost as well as the result. One word gives eight hex digits, so
  // eight digits cost one draw and nine cost two, while a bound or length of zero costs none.
  struct Case {
    const char* name;
    std::function<void()> call;  // checks its own result
    int draws;
  } cases[] = {
      {"RandomUniform(0)", [] { EXPECT_EQ(RandomUniform(0), 0); }, 0},
      {"RandomUniform(10)", [&] { EXPECT_EQ(RandomUniform(10), static_cast<int32_t>(d[0] % 10)); }, 1},
      {"RandomUniform(-5)", [&] { EXPECT_EQ(RandomUniform(-5), static_cast<int32_t>(d[0] % 5)); }, 1},
      {"RandomBoolean", [&] { EXPECT_EQ(RandomBoolean(), (d[0] & 1) == 1); }, 1},
      {"RandomByte", [&] { EXPECT_EQ(RandomByte(), d[0] & 0xFF); }, 1},
      {"RandomFloat", [&] { EXPECT_EQ(RandomFloat(), d[0] / 4294967295.0L); }, 1},
      {"RandomInt64()", [&] { EXPECT_EQ(RandomInt64(), static_cast<int64_t>(uint64_t{d[1]} << 32 | d[0])); }, 2},
      {"RandomInt64(0)", [] { EXPECT_EQ(RandomInt64(0), 0); }, 0},
      {"RandomInt64(-1000)",
       [&] {
         // The first draw is the low half and the second the high half. Swapping them would give
         // another number from the same two words.
         int64_t v = static_cast<int64_t>(uint64_t{d[1]} << 32 | d[0]);
         // The negation is done in unsigned arithmetic because the magnitude of INT64_MIN, 2^63,
         // does not fit in int64_t.
         uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
         EXPECT_EQ(RandomInt64(-1000), static_cast<int64_t>(magnitude % 1000));
       },
       2},
      {"RandomHex(0)", [] { EXPECT_EQ(RandomHex(0), ""); }, 0},
      {"RandomHex(-3)", [] { EXPECT_EQ(RandomHex(-3), ""); }, 0},
      {"RandomHex(5)", [&] { EXPECT_EQ(RandomHex(5), Hex8(d[0]).substr(0, 5)); }, 1},
      {"RandomHex(8)", [&] { EXPECT_EQ(RandomHex(8), Hex8(d[0])); }, 1},
      {"RandomHex(9)", [&] { EXPECT_EQ(RandomHex(9), Hex8(d[0]) + Hex8(d[1]).substr(0, 1)); }, 2},
      {"RandomPseudoWord(0)", [] { EXPECT_EQ(RandomPseudoWord(0), ""); }, 0},
      {"RandomPseudoWord(3)",
       [&] {
         std::string expected;
         // Each letter takes two draws: the parity of the first picks vowels or consonants, the
         // second picks the letter within that group. Letter 2 uses d[4] and d[5], hence six draws
         // for three letters.
         for (int i = 0; i < 3; ++i)
           expected += d[2 * i] % 2 == 0 ? "AEIOUY"[d[2 * i + 1] % 6] : "BCDFGHJKLMNPQRSTVWXZ"[d[2 * i + 1] % 20];
         EXPECT_EQ(RandomPseudoWord(3), expected);
       },
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DrawsTaken(c.call), c.draws);
  }
}

TEST(Random, BoundedValuesStayInTheirRanges) {
  RandomUniformInit(1);
  for (int i = 0; i < 2000; ++i) {
    int32_t a = RandomUniform(-5);
    EXPECT_TRUE(a >= 0 && a <= 4) << a;
    // The extreme bound: INT64_MIN has no positive counterpart in int64_t, yet the result must
    // still not be negative.
    int64_t b = RandomInt64(INT64_MIN);
    EXPECT_GE(b, 0);
    long double f = RandomFloat();
    // Both ends belong to the range, because the word is divided by 4294967295: 0 gives 0 and
    // 0xFFFFFFFF gives exactly 1.
    EXPECT_TRUE(f >= 0 && f <= 1);
    for (char ch : RandomPseudoWord(4)) EXPECT_NE(std::string("AEIOUYBCDFGHJKLMNPQRSTVWXZ").find(ch), std::string::npos);
    for (char ch : RandomHex(3)) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(ch)) && !std::islower(ch));
  }
}

// The polar method from the reference draws: the first call returns b * m and keeps a * m, which
// the second call returns without drawing.
TEST(Random, NormalDeviatesComeInPairsAndTheSecondDrawsNothing) {
  const std::vector<uint32_t> d = Draws(32);
  size_t used = 0;
  long double a, b, s;
  // Points outside the unit circle are thrown away together with their two words, so used ends at
  // the index of the first word that the generator has not yet consumed.
  do {
    a = 2 * (d[used] / 4294967295.0L) - 1;
    b = 2 * (d[used + 1] / 4294967295.0L) - 1;
    s = a * a + b * b;
    used += 2;
  } while (s >= 1);
  long double m = std::sqrt(-2 * std::log(s) / s);

  // Taking the reference left the generator 32 words ahead, so it has to go back to the seed.
  RandomUniformInit(kSeed);
  long double first = RandomNormalF();
  long double second = RandomNormalF();
  EXPECT_NEAR(static_cast<double>(first), static_cast<double>(b * m), 1e-12);
  EXPECT_NEAR(static_cast<double>(second), static_cast<double>(a * m), 1e-12);
  EXPECT_EQ(static_cast<uint32_t>(RandomUniform()), d[used]);  // the second call drew nothing
}

TEST(Random, IdentifiersStepBothHalvesInOppositeDirections) {
  int64_t first = GenerateGUID64();
  int64_t second = GenerateGUID64();
  auto high = [](int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32); };
  auto low = [](int64_t v) { return static_cast<uint32_t>(v); };
  // As 32-bit halves, 5 and 9 are followed by 6 and 8. The unsigned casts let either half wrap
  // without carrying into the other.
  EXPECT_EQ(high(second), high(first) + 1);
  EXPECT_EQ(low(second), low(first) - 1);

  TGUID128 before = GenerateGUID128();
  TGUID128 after = GenerateGUID128();
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  EXPECT_EQ(after[2], before[2] + 1);
  EXPECT_EQ(after[3], before[3] - 1);
  // No identifier may be generated between second and before, or this step would be larger than
  // one.
  EXPECT_EQ(static_cast<uint32_t>(before[2]), high(second) + 1);  // one base for both widths
  EXPECT_EQ(static_cast<uint32_t>(before[3]), low(second) - 1);

  // Each word in at least eight upper-case digits, more when it needs them.
  EXPECT_EQ(GUID128ToHex({255, 0, 0x123456789ABCull, 0xFFFFFFFFFFFFFFFFull}),
            "000000FF" "00000000" "123456789ABC" "FFFFFFFFFFFFFFFF");
}

TEST(Random, SecretIdentifiersAreNonNegativeAndUnrelated) {
  std::set<int64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    int64_t id = GenerateSecretID64();
    EXPECT_GE(id, 0);
    seen.insert(id);
  }
  // A set drops duplicates, so a single repeated identifier would make it smaller than 1000.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Random, ProcessesStartedTogetherSeedDifferently) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uint64_t s = RandomSeed();
    ssize_t n = write(fds[1], &s, sizeof s);
    // Leaves the child at once, without running the exit handlers inherited from the test process
    // or going on to the remaining tests.
    _exit(n == sizeof s ? 0 : 1);
  }
  uint64_t mine = RandomSeed();
  uint64_t theirs = 0;
  // Blocks until the child has written its eight bytes, so no other synchronisation is needed.
  ASSERT_EQ(read(fds[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  int status = 0;
  waitpid(child, &status, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_NE(mine, theirs);
}

TEST(SystemInfo, OnlyEth0ToEth3AreListedInOrder) {
  // The process number keeps runs that happen side by side out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("ks-net-" + std::to_string(getpid()));
  fs::remove_all(dir);
  auto put = [&](const std::string& name, const std::string& text) {
    fs::create_directories(dir / name);
    std::ofstream(dir / name / "address") << text;
  };
  put("eth1", "02:00:00:00:00:01\n");
  put("eth3", "02:00:00:00:00:03\n");
  put("eth4", "02:00:00:00:00:04\n");
  put("wlan0", "02:00:00:00:00:99\n");
  fs::create_directories(dir / "eth2");  // an interface without an address file
  // The list has no gap for eth2, leaves out eth4 and wlan0, and gives the addresses without the
  // line break that the files end with.
  EXPECT_EQ(GetMACAddresses(dir.string() + "/"), (std::vector<std::string>{"02:00:00:00:00:01", "02:00:00:00:00:03"}));
  fs::remove_all(dir);
  // With the directory gone the result is an empty list, not an error.
  EXPECT_TRUE(GetMACAddresses(dir.string() + "/").empty());
}

TEST(SystemInfo, ThisMachineListsItsEthInterfaces) {
  // Only the length of this list matters: the entries are placeholders, one for each address file
  // found. A machine without such interfaces expects an empty list.
  std::vector<std::string> expected;
  for (int n = 0; n < 4; ++n)
    if (fs::exists("/sys/class/net/eth" + std::to_string(n) + "/address")) expected.push_back("eth");
  std::vector<std::string> got = GetMACAddresses();
  ASSERT_EQ(got.size(), expected.size());
  for (const std::string& a : got) EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{2}(:[0-9a-f]{2}){5}"))) << a;
}
