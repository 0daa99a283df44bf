// Server.Service.Settings.Concurrency.test.cpp - the node's settings read by many threads while
// others change them, on SQLite: every read is a whole state the table was in (each name once,
// no value older than one the reader saw before), readers share the sets they are handed, and the
// rows of secrets never reach a plain user.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Common.Rtl.Stream.h"
#include "NodeDatabase.h"
#include "Server.Service.Settings.h"

namespace kestrova::test {
namespace {

constexpr int kReaders = 8;
constexpr int kWriters = 2;
constexpr int kWritesPerWriter = 150;

TEST(SettingsConcurrency, EveryReadIsOneWholeStateOfTheTable) {
  TNodeDatabase node;
  node.CreateSystemTables();
  TRef<TSettingsService> service = MakeRef<TSettingsService>(node.Server.get(), TRef<IServerSession>(node.Root.get()));
  for (int w = 0; w < kWriters; ++w) service->SettingsUpdate("w" + std::to_string(w), "0");
  service->SettingsUpdate("mail-password", "hidden");
  TRef<IServerSession> root(node.Root.get());
  TRef<IServerSession> alice(node.Session(5, "alice").get());

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::atomic<int> writersRunning{kWriters};
  std::atomic<int> readersReading{0};
  std::atomic<int> faults{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // The writes begin once every reader has read: on a slow build they could end before a
      // reader got its turn, and then nothing read beside a write.
      while (readersReading.load() < kReaders && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      for (int i = 1; i <= kWritesPerWriter && std::chrono::steady_clock::now() < deadline; ++i) {
        try {
          service->SettingsUpdate("w" + std::to_string(w), std::to_string(i));
        } catch (const std::exception&) {
          ++faults;
        }
      }
      --writersRunning;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::map<std::string, int> seen;
      const TRef<IServerSession>& asking = r % 2 ? root : alice;
      int mine = 0;
      while (writersRunning.load() > 0 || mine < 2) {
        TRef<IData> data = service->SettingsRead(asking);
        std::map<std::string, int> count;
        for (int32_t i = 0; i < data->GetRecordsCount(); ++i) {
          const std::string name = VarToStr(data->GetValueByName(i, "NAME"));
          ++count[name];
          if (name.size() != 2 || name[0] != 'w') continue;
          const int value = std::stoi(VarToStr(data->GetValueByName(i, "VAL")));
          if (value < seen[name]) ++faults;  // a state older than one seen before
          seen[name] = value;
        }
        for (int w = 0; w < kWriters; ++w)
          if (count["w" + std::to_string(w)] != 1) ++faults;
        if (count.count("mail-password") != (asking == root ? 1u : 0u)) ++faults;
        // What the node sends a client: the whole set in its wire form.
        TMemoryStream out;
        data->SaveToStream(&out, dsfJson);
        ++reads;
        if (++mine == 1) ++readersReading;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(reads.load(), kReaders);
  TRef<IData> last = service->SettingsRead(root);
  for (int w = 0; w < kWriters; ++w) {
    const int32_t row = last->Find("NAME", Variant("w" + std::to_string(w)));
    ASSERT_GE(row, 0);
    EXPECT_GT(std::stoi(VarToStr(last->GetValueByName(row, "VAL"))), 0);
  }
}

}  // namespace
}  // namespace kestrova::test
