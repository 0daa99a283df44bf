// Host.LoginDelays.test.cpp - the delays of failed logins by their counts, on a clock of the test's:
// how they grow and where they stop, what counts against a user name and against an address,
// what a success clears, the quiet spell after which a count is forgotten, and the bound of the
// counts kept.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Host.LoginDelays.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

class LoginDelays : public ::testing::Test {
protected:
  std::chrono::steady_clock::time_point fNow = std::chrono::steady_clock::time_point{} + 1h;
  TLoginDelays fDelays{[this] { return fNow; }};
};

TEST_F(LoginDelays, TheDelayGrowsFromTheThirdFailureOnAndStopsAtTheLimit) {
  const struct {
    int32_t Failures, Limit, Delay;
  } cases[] = {{1, 800, 0},   {2, 800, 0},    {3, 800, 200},     {4, 800, 400},      {5, 800, 800},
               {6, 800, 800}, {40, 800, 800}, {9, 30000, 12800}, {11, 30000, 30000}, {1000, 30000, 30000},
               {5, 0, 0},     {5, -1, 0},     {3, 150, 150}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Failures) + " failures, limit " + std::to_string(c.Limit));
    EXPECT_EQ(TLoginDelays::DelayOf(c.Failures, c.Limit), c.Delay);
  }
  std::vector<int32_t> delays;
  for (int i = 0; i < 6; ++i) delays.push_back(fDelays.Failed("clerk", "192.0.2.1", 800));
  EXPECT_EQ(delays, (std::vector<int32_t>{0, 0, 200, 400, 800, 800}));
}

TEST_F(LoginDelays, FailuresCountAgainstTheNameAndTheAddressAndASuccessClearsTheName) {
  // One name from many addresses: the name's count decides (letter case ignored).
  EXPECT_EQ(fDelays.Failed("Clerk", "192.0.2.1", 800), 0);
  EXPECT_EQ(fDelays.Failed("clerk", "192.0.2.2", 800), 0);
  EXPECT_EQ(fDelays.Failed("CLERK", "192.0.2.3", 800), 200);
  // Many names from one address: the address's count decides.
  EXPECT_EQ(fDelays.Failed("a", "198.51.100.7", 800), 0);
  EXPECT_EQ(fDelays.Failed("b", "198.51.100.7", 800), 0);
  EXPECT_EQ(fDelays.Failed("c", "198.51.100.7", 800), 200);
  // A success clears its name's count: the next failure of the name from a fresh address is free.
  fDelays.Succeeded("clerk");
  EXPECT_EQ(fDelays.Failed("clerk", "203.0.113.9", 800), 0);
  // The address's count stays: another login succeeding from it does not let a spray go on.
  fDelays.Succeeded("c");
  EXPECT_EQ(fDelays.Failed("d", "198.51.100.7", 800), 400);
  // The anonymous login has no password to guess: it is never counted nor delayed.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fDelays.Failed("anonymous", "192.0.2.200", 800), 0);
  EXPECT_EQ(fDelays.Failed("e", "192.0.2.200", 800), 0);
}

TEST_F(LoginDelays, ACountIsForgottenAfterAQuietSpellAndTheCountsKeptAreBounded) {
  for (int i = 0; i < 4; ++i) fDelays.Failed("clerk", "192.0.2.1", 800);
  fNow += TLoginDelays::kQuietSpell - 1s;
  EXPECT_EQ(fDelays.Failed("clerk", "192.0.2.1", 800), 800);
  fNow += TLoginDelays::kQuietSpell;
  EXPECT_EQ(fDelays.Failed("clerk", "192.0.2.1", 800), 0);

  // A name and an address that change with every failure: the table stays within its bound,
  // and the counts of the latest failures are kept.
  for (size_t i = 0; i < TLoginDelays::kMaxCounts; ++i) {
    fNow += 1ms;
    fDelays.Failed("spray" + std::to_string(i), "10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256),
                   800);
  }
  EXPECT_LE(fDelays.Count(), TLoginDelays::kMaxCounts + 2);
  fNow += 1ms;
  fDelays.Failed("kept", "192.0.2.50", 800);
  fDelays.Failed("kept", "192.0.2.51", 800);
  EXPECT_EQ(fDelays.Failed("kept", "192.0.2.52", 800), 200);
}

}  // namespace
}  // namespace kestrova
