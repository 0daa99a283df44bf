// Server.Sessions.Concurrency.test.cpp - the admission of requests from many threads: sessions
// acquired, used and released while the clock runs on so that sweeps remove idle sessions, while
// listeners come and go and server messages are delivered to every listed session. In the end the
// list is empty and every session went once, dropping its record locks.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Common.ServerMessage.h"
#include "FakeServerServices.h"
#include "FakeSessionDeps.h"
#include "FakeksServer.h"
#include "Server.Sessions.h"

namespace kestrova {
namespace {

class TCounter : public TInterfacedObject, public IOnServerMessage {
public:
  explicit TCounter(std::atomic<int>& count) : fCount(count) {}
  void IOnServerMessage_OnServerMessage(const TRef<ISession>& session, const TRef<IServerMessage>&) override {
    if (session) ++fCount;
  }

private:
  std::atomic<int>& fCount;
};

TEST(SessionAdmissionConcurrency, AcquireReleaseExpireAndDeliverFromManyThreads) {
  TRef<TFakeksServer> server = MakeRef<TFakeksServer>();
  server->Configuration->fSessionTimeout = 2;
  TRef<TFakeLockService> locks = MakeRef<TFakeLockService>();
  server->LockService = TRef<ILockService>(locks.get());
  TFakeSessionDeps fake;
  fake.Now = EncodeDateTime(2024, 1, 1, 0, 0, 0, 0);
  std::atomic<int> created{0};
  auto parts = std::make_shared<TServerSessionDeps>(*fake.Deps());
  parts->CreateTransactions = [&created, inner = parts->CreateTransactions] {
    ++created;
    return inner();
  };
  TRef<TServerSessions> sessions = MakeRef<TServerSessions>(server.get(), parts);

  constexpr int kAcquirers = 4;
  constexpr int kRounds = 400;
  std::atomic<int> running{kAcquirers};
  std::atomic<int> delivered{0};
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kAcquirers; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      TRef<IInterface> listener(static_cast<IOnServerMessage*>(MakeRef<TCounter>(delivered).get()));
      for (int round = 0; round < kRounds; ++round) {
        const int64_t id = 1 + static_cast<int64_t>(random() % 6);
        const std::string grantee = random() % 2 ? "alice" : "";
        TRef<IServerSession> session = AcquireSession(*sessions, id, grantee, "pc", "");
        session->BeginRequest();
        if (session->ID() != id || session->GetGranteesReferenceCount() < 1) ++faults;
        session->Subscribe(listener);
        std::this_thread::yield();
        session->Unsubscribe(listener);
        session->EndRequest();
        ReleaseSession(sessions.get(), session);
      }
      --running;
    });
  }
  // The clock runs a minute on now and then, so that later acquisitions sweep idle sessions.
  threads.emplace_back([&] {
    while (running.load() > 0) {
      fake.Now = fake.Now.load() + 1.0 / (24 * 60);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Server messages to every listed session, under the list's reader side.
  threads.emplace_back([&] {
    const TRef<IServerMessage> message(MakeRef<TServerMessage>(100002, "note").get());
    while (running.load() > 0) {
      sessions->Lock(true);
      for (int32_t i = 0; i < sessions->Count(); ++i) sessions->Get(i)->DispatchServerMessage(message);
      sessions->Unlock(true);
    }
  });
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(sessions->Count(), 0);
  sessions = nullptr;
  // Every session went once, with nobody holding it, and dropped its locks.
  const std::vector<int64_t> unlocked = locks->Unlocked();
  EXPECT_EQ(static_cast<int>(unlocked.size()), created.load());
  EXPECT_GE(created.load(), 6);
  for (int64_t id : unlocked) EXPECT_TRUE(id >= 1 && id <= 6) << id;
}

}  // namespace
}  // namespace kestrova
