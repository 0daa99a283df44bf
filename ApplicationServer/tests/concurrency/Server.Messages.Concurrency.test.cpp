// Server.Messages.Concurrency.test.cpp - server messages under many threads: posters deliver to
// every session while others subscribe and unsubscribe listeners and end sessions, and messages
// are forwarded from many threads to the peers' queues while the forwarder stops. Each listener
// counts what it got; nothing is lost for a session that stays, and nothing deadlocks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Common.ServerMessage.h"
#include "FakeSessionDeps.h"
#include "FakeksServer.h"
#include "Server.Messages.h"
#include "Server.Sessions.h"

namespace kestrova {
namespace {

class TCountingListener : public TInterfacedObject, public IOnServerMessage {
public:
  void IOnServerMessage_OnServerMessage(const TRef<ISession>&, const TRef<IServerMessage>&) override { ++Count; }
  std::atomic<int> Count{0};
};

TEST(MessagesConcurrency, PostersSubscribersAndEndedSessionsRunTogether) {
  TRef<TFakeksServer> server = MakeRef<TFakeksServer>();
  server->LockService = TRef<ILockService>(MakeRef<TFakeLockService>().get());
  TFakeSessionDeps fake;
  TRef<TServerSessions> sessions = MakeRef<TServerSessions>(server.get(), fake.Deps());
  // Sessions 1 to 8 stay and count; 100 and up come and go.
  std::vector<TRef<TCountingListener>> stayers;
  sessions->Lock(false);
  for (int64_t id = 1; id <= 8; ++id) {
    TRef<IServerSession> session = sessions->Add(id);
    stayers.push_back(MakeRef<TCountingListener>());
    session->Subscribe(TRef<IInterface>(static_cast<IOnServerMessage*>(stayers.back().get())));
  }
  sessions->Unlock(false);

  constexpr int kPosters = 4, kPosts = 300;
  std::vector<std::thread> threads;
  for (int p = 0; p < kPosters; ++p)
    threads.emplace_back([&] {
      for (int i = 0; i < kPosts; ++i)
        DeliverServerMessage(*sessions, nullptr, -1, "", "", TRef<IServerMessage>(MakeRef<TServerMessage>(100002, "m").get()));
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      const int64_t id = 100 + i;
      sessions->Lock(false);
      TRef<IServerSession> session = sessions->Add(id);
      sessions->Unlock(false);
      TRef<TCountingListener> listener = MakeRef<TCountingListener>();
      TRef<IInterface> subscribed(static_cast<IOnServerMessage*>(listener.get()));
      session->Subscribe(subscribed);
      if (i % 2 == 0) session->Unsubscribe(subscribed);
      // Half end by a message, the rest leave the list directly.
      if (i % 3 == 0)
        DeliverServerMessage(*sessions, nullptr, id, "", "",
                             TRef<IServerMessage>(MakeRef<TServerMessage>(kEndSessionMessageType, "end").get()));
      else {
        sessions->Lock(false);
        sessions->Remove(session);
        sessions->Unlock(false);
      }
    }
  });
  for (std::thread& t : threads) t.join();
  for (const TRef<TCountingListener>& listener : stayers) EXPECT_EQ(listener->Count.load(), kPosters * kPosts);
  EXPECT_EQ(sessions->Count(), 8);
}

TEST(MessagesConcurrency, ForwardingFromManyThreadsReachesEveryPeerAndNothingAfterTheStop) {
  std::atomic<int> sent{0};
  TServerMessageForwarder forwarder({"a", "b", "c"}, 2000, [&](const std::string&, const TForwardedMessage&) { ++sent; });
  auto forwardFromThreads = [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) forwarder.Forward({-1, "", "", "{}"});
      });
    return threads;
  };
  for (std::thread& t : forwardFromThreads()) t.join();
  ASSERT_TRUE(forwarder.WaitIdle(std::chrono::seconds(30)));
  EXPECT_EQ(sent.load(), 3 * 6 * 200);

  // Forwarded while the forwarder stops: whatever was posted, nothing is once Stop returned.
  std::vector<std::thread> late = forwardFromThreads();
  forwarder.Stop();
  const int afterStop = sent.load();
  for (std::thread& t : late) t.join();
  EXPECT_EQ(sent.load(), afterStop);
  EXPECT_TRUE(forwarder.WaitIdle(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace kestrova
