// The DevTools server under load from several threads: clients that talk at once, a thread that
// answers them the way the inspector does (SendMessage from a thread of its own), a thread that
// sends to sessions that come and go, and a deactivation while all of them still run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "support/DevToolsTestSupport.h"
#include "v8.websocket.server.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

struct TFakeDebugger {};

constexpr int kClients = 8;
constexpr int kMessages = 100;

}  // namespace

TEST(DevToolsServerThreads, ClientsTalkWhileOtherThreadsSendAndTheServerStops) {
  TFakeDebugger debugger;
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<std::pair<int32_t, std::string>> inbox;
  std::atomic<int> upgraded{0}, disconnected{0};
  std::atomic<bool> stop{false};

  Tv8DebuggerWebSocketServer<TFakeDebugger> server;
  server._defaultPort = 0;
  server.SetHandlers([&](int32_t) { return &debugger; }, [&](TFakeDebugger*, int32_t) { ++upgraded; },
                     [&](TFakeDebugger*, int32_t) { ++disconnected; },
                     [&](TFakeDebugger*, int32_t id, const std::string& message) {
                       std::lock_guard guard(lock);
                       inbox.emplace_back(id, message);
                       arrived.notify_one();
                     });
  server.Activate();
  const uint16_t port = server.BoundPort();

  // Answers every message from a thread of its own, as the inspector does.
  std::thread answerer([&] {
    for (;;) {
      std::unique_lock guard(lock);
      arrived.wait(guard, [&] { return !inbox.empty() || stop; });
      if (inbox.empty()) return;
      auto [id, message] = inbox.front();
      inbox.pop_front();
      guard.unlock();
      server.SendMessage(&debugger, id, "echo:" + message);
    }
  });
  // Sends to sessions that may or may not exist, all the time.
  std::thread stray([&] {
    for (int32_t i = 0; !stop; ++i) {
      server.SendMessage(&debugger, i % 64, "stray");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  std::atomic<int> completed{0};
  std::vector<std::unique_ptr<TRawClient>> kept(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto client = std::make_unique<TRawClient>(port);
      if (client->Upgrade("/" + server._targetId).rfind("HTTP/1.1 101", 0) != 0) return;
      int echoes = 0;
      for (int n = 0; n < kMessages; ++n) {
        const std::string message = "c" + std::to_string(c) + "-" + std::to_string(n);
        client->Send(ClientFrame(0x81, message));
        // Stray messages may come between the echoes; every echo comes, in order.
        for (;;) {
          TServerFrame frame = client->ReadFrame();
          if (frame.first == 0) return;
          if (frame.payload == "stray") continue;
          if (frame.payload == "echo:" + message) ++echoes;
          break;
        }
      }
      if (echoes == kMessages) ++completed;
      if (c % 2 == 0) client->Send(ClientFrame(0x88, std::string("\x03\xE8", 2)));
      kept[c] = std::move(client);  // the others stay open until the server stops
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(completed, kClients);
  EXPECT_EQ(upgraded, kClients);

  server.Deactivate();  // with the stray sender still at work
  EXPECT_EQ(disconnected, kClients);
  stop = true;
  arrived.notify_all();
  answerer.join();
  stray.join();
}
