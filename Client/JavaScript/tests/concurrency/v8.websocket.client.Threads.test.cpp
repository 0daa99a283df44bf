// The WebSocket client's four threads at once on one client: two host threads write (one with
// WriteText, one with WriteTextSync and its sender threads) while the reader answers the pings of
// the websockets server of Python, the heartbeat beats, and the server closes. Every text must
// reach the server whole and in its writer's order, every ping its pong, and the close must come
// through once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/WebSocketClientTestSupport.h"

using namespace kestrova;
using namespace kestrova::test;
using namespace std::chrono_literals;

TEST(WebSocketClientThreads, TwoWritersThePingsTheHeartBeatAndTheServersClose) {
  TPythonWebSocketServer server;
  ASSERT_NE(server.Port(), 0) << server.Output();
  TClientEvents events;
  TWebSocketClient client;
  events.Attach(client);
  client.SetHeartBeatInterval(500);
  client.SetSyncReplyTimeout(20);
  client.Connect(server.URL("/threads"));
  ASSERT_TRUE(client.Upgraded());

  // Each writer numbers its texts from 0 and stops at the first that cannot be sent.
  std::atomic<int> sent[2] = {0, 0};
  auto writer = [&](int which) {
    const std::string name = which == 0 ? "plain" : "sync";
    for (int i = 0; i < 100000; ++i) {
      const std::string text = name + ":" + std::to_string(i) + ":" + std::string(static_cast<size_t>(i % 300), 'x');
      try {
        if (which == 0) client.WriteText(text);
        else client.WriteTextSync(text, [](const std::string&) { return false; });
      } catch (const Exception&) {
        return;
      }
      ++sent[which];
      if (!client.Connected()) return;
      std::this_thread::sleep_for(1ms);
    }
  };
  std::thread plain(writer, 0), sync(writer, 1);
  plain.join();
  sync.join();

  ASSERT_TRUE(events.WaitFor([&] { return events.disconnects > 0; }));
  const std::string report = server.WaitForLine("threads ");
  ASSERT_NE(report, "") << server.Output() << (events.errors.empty() ? "" : events.errors.front());
  EXPECT_TRUE(report.starts_with("threads pongs=40 ordered=True plain=")) << report;
  EXPECT_NE(report.find(",sync="), std::string::npos) << report;
  std::lock_guard guard(events.lock);
  EXPECT_EQ(events.pings.size(), 40u);
  EXPECT_EQ(events.disconnects, 1);
  EXPECT_GT(events.beats, 0);
  EXPECT_TRUE(events.errors.empty()) << events.errors.front();
  EXPECT_GT(sent[0], 0);
  EXPECT_GT(sent[1], 0);
}
