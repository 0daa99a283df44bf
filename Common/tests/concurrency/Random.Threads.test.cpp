// The random generator and the identifier base drawn from several threads at once: no identifier
// twice, no torn value, no step lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "Common.Random.h"

using namespace kestrova;

// Every 64- and 128-bit identifier takes one step of the shared base: together the threads' high
// halves form one run without gaps or repeats, and each low half mirrors its high half.
TEST(RandomThreads, IdentifiersFromSeveralThreadsAreDistinctAndWhole) {
  constexpr int kThreads = 6, kPerThread = 3000;
  std::vector<std::vector<uint64_t>> seen(kThreads);  // (high << 32 | low) per identifier
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint64_t>& mine = seen[t];
      for (int i = 0; i < kPerThread; ++i) {
        if (i % 3 == 0) {
          TGUID128 g = GenerateGUID128();
          mine.push_back(uint64_t{static_cast<uint32_t>(g[2])} << 32 | static_cast<uint32_t>(g[3]));
        } else {
          mine.push_back(static_cast<uint64_t>(GenerateGUID64()));
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();

  // Offsets of each identifier's step from one of them (the halves may wrap at 2^32).
  const uint32_t high0 = static_cast<uint32_t>(seen[0][0] >> 32), low0 = static_cast<uint32_t>(seen[0][0]);
  std::vector<int32_t> offsets;
  for (const auto& mine : seen) {
    int32_t previous = INT32_MIN;
    for (uint64_t id : mine) {
      const auto offset = static_cast<int32_t>(static_cast<uint32_t>(id >> 32) - high0);
      EXPECT_EQ(static_cast<uint32_t>(id), low0 - static_cast<uint32_t>(offset)) << "a torn identifier";
      EXPECT_GT(offset, previous) << "a thread saw the base go back";
      previous = offset;
      offsets.push_back(offset);
    }
  }
  ASSERT_EQ(offsets.size(), size_t{kThreads} * kPerThread);
  std::sort(offsets.begin(), offsets.end());
  for (size_t i = 1; i < offsets.size(); ++i) ASSERT_EQ(offsets[i], offsets[i - 1] + 1) << "a step lost or taken twice";
}

TEST(RandomThreads, CountersAndDrawsFromSeveralThreads) {
  constexpr int kThreads = 6, kPerThread = 2000;
  std::vector<std::vector<int32_t>> counters(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        counters[t].push_back(GenerateGUID32());
        // Draws of every kind share the generator with the other threads.
        EXPECT_EQ(RandomHex(9).size(), 9u);
        EXPECT_LT(RandomUniform(7), 7);
        (void)RandomNormalF();
        (void)RandomInt64(1000);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::set<int32_t> distinct;
  for (const auto& mine : counters) distinct.insert(mine.begin(), mine.end());
  EXPECT_EQ(distinct.size(), size_t{kThreads} * kPerThread);
}
