// The random generator, the identifier counter and the machine's hardware addresses.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "Common.SystemInfo.h"
#include "cRandom.h"

using namespace kestrova;
namespace fs = std::filesystem;

// Values worked out by hand from the generator's definition (64-bit words, no reduction).
TEST(Random, SeededSequenceIsTheTwisterOnWideWords) {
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
    while (next <= c.index) {
      v = RandomUniform();
      ++next;
    }
    EXPECT_EQ(v, c.value) << "word " << c.index;
  }
  RandomUniformInit(1);
  EXPECT_EQ(RandomUniform(), 0xdd8a53cea9ae3c36ull);
  EXPECT_EQ(RandomUniform(), 0xac51439420ec761aull);
}

TEST(Random, GUID32CountsUpByOne) {
  int32_t first = GenerateGUID32();
  for (int i = 1; i <= 1000; ++i) EXPECT_EQ(GenerateGUID32(), static_cast<int32_t>(static_cast<uint32_t>(first) + i));
}

TEST(Random, ProcessesStartedTogetherSeedDifferently) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uint64_t s = RandomSeed();
    ssize_t n = write(fds[1], &s, sizeof s);
    _exit(n == sizeof s ? 0 : 1);
  }
  uint64_t mine = RandomSeed();
  uint64_t theirs = 0;
  ASSERT_EQ(read(fds[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  int status = 0;
  waitpid(child, &status, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_NE(mine, theirs);
}

TEST(SystemInfo, OnlyEth0ToEth3AreListedInOrder) {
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
  EXPECT_EQ(GetMACAddresses(dir.string() + "/"), (std::vector<std::string>{"02:00:00:00:00:01", "02:00:00:00:00:03"}));
  fs::remove_all(dir);
  EXPECT_TRUE(GetMACAddresses(dir.string() + "/").empty());
}

TEST(SystemInfo, ThisMachineListsItsEthInterfaces) {
  std::vector<std::string> expected;
  for (int n = 0; n < 4; ++n)
    if (fs::exists("/sys/class/net/eth" + std::to_string(n) + "/address")) expected.push_back("eth");
  std::vector<std::string> got = GetMACAddresses();
  ASSERT_EQ(got.size(), expected.size());
  for (const std::string& a : got) EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{2}(:[0-9a-f]{2}){5}"))) << a;
}
