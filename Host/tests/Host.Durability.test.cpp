// Host.Durability.test.cpp - no add the node answered is lost when it dies: clients add records
// with known ids, each noting the adds the node answered with success, the node is killed with
// SIGKILL at a random moment of that load, started again, and every noted id is read back. A few
// rounds on one node, each bounded in count and time.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Rtl.Variant.h"
#include "HostNode.h"
#include "HostRecords.h"
#include "Socket.ClientConnection.h"

namespace kestrova {
namespace {

using DT = TDataClassField::DataType;

constexpr const char* kClass = "KSDURABLE";
constexpr int kClients = 6;
constexpr int kRounds = 3;
// The bound of one client's adds in a round.
constexpr int kAddsPerClient = 3000;

class HostDurability : public ::testing::Test {
protected:
  static void SetUpTestSuite() { THostNode::RegisterClientTables(); }
};

TEST_F(HostDurability, NoAnsweredAddIsLostWhenTheNodeIsKilled) {
  THostNode node;
  node.Start();
  try {
    auto admin = node.ConnectAsRoot();
    AddDataClass(*admin, "0000000000000000000000000D0AB1E0", kClass,
                 ClassDefinitionText(kClass, {{"TITLE", DT::dtVarString, 60}, {"AMOUNT", DT::dtInteger, 0}}), "SYSTEM");
  } catch (const EBaseError& e) {
    // Until the node makes data classes there is nothing to add records to.
    if (e.Message().find("is not built yet") != std::string::npos) GTEST_SKIP() << e.Message();
    throw;
  }
  std::mt19937 random(std::random_device{}());
  std::vector<std::string> answered;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<TSocketClientConnection>> clients;
    for (int c = 0; c < kClients; ++c) clients.push_back(node.ConnectAsRoot());
    std::mutex lock;
    std::vector<std::string> noted;
    std::atomic<int> count{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c)
      threads.emplace_back([&, c] {
        for (int i = 0; i < kAddsPerClient; ++i) {
          const std::string id = RecordID(static_cast<uint32_t>(round), static_cast<uint32_t>(c), static_cast<uint64_t>(i));
          try {
            AddRecord(*clients[c], kClass, id, {{"TITLE", Variant(id)}, {"AMOUNT", Variant(int32_t(i))}});
          } catch (const std::exception&) {
            // The node is gone: what it did not answer is not noted.
            return;
          }
          std::lock_guard<std::mutex> hold(lock);
          noted.push_back(id);
          ++count;
        }
      });
    // A random moment of the load: once between 20 and 600 adds were answered, and up to 50 ms on.
    const int target = std::uniform_int_distribution<int>(20, 600)(random);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count.load() < target && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 50)(random)));
    node.Signal(SIGKILL);
    for (std::thread& t : threads) t.join();
    clients.clear();
    EXPECT_EQ(node.WaitForExit(), 128 + SIGKILL);
    ASSERT_GE(count.load(), target) << "the adds did not reach the moment of the kill in time";
    answered.insert(answered.end(), noted.begin(), noted.end());

    node.Start();
    auto reader = node.ConnectAsRoot();
    size_t missing = 0;
    for (const std::string& id : answered) {
      TRef<TData> found = ReadRecord(*reader, kClass, id);
      if (found->GetRecordsCount() == 1 && VarToStr(found->GetValueByName(0, "TITLE")) == id) continue;
      ++missing;
      ADD_FAILURE() << "the answered add of " << id << " is lost";
      if (missing > 10) break;
    }
  }
  EXPECT_EQ(node.Stop(), 0) << node.StandardError();
}

}  // namespace
}  // namespace kestrova
