// The connection records from several threads at once: records made, found, attached, released
// and swept by many connection threads; a handshake that comes back to a record waits while a
// request holds it; the record lock released by another thread, and the record freed as soon as
// it is seen free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Socket.ConnectionInfo.h"
#include "Socket.ServerConnection.h"
#include "Socket.TCPConnection.h"
#include "TestConnections.h"

using namespace kestrova;
using kestrova::test::MakePipe;

namespace {

class TTestRecord : public TSocketServerConnection {
public:
  explicit TTestRecord(TSocketServerConnections* connections) : TSocketServerConnection(connections) {}
  bool IsAuthenticated() override { return fLoggedIn.load(); }
  std::string AuthenticatedUserName() override { return "user"; }
  std::string AuthenticatedPassword() override { return {}; }
  std::atomic<bool> fLoggedIn{false};
};

}  // namespace

TEST(ServerConnectionThreads, ManyConnectionThreadsShareTheListSafely) {
  TSocketServerConnections list(nullptr, SocketServerConnectionClassOf<TTestRecord>());
  constexpr int kThreads = 8, kRounds = 300;
  std::atomic<int> kept{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto [a, b] = MakePipe();
      TSocketServerContext context(*a);
      for (int i = 0; i < kRounds; ++i) {
        // A connection's life: a record made and attached, found again, worked on under its
        // lock, then released; every third one logs in and stays, every fifth expires.
        auto* record = static_cast<TTestRecord*>(list.Add("desktop"));
        list.Attach(record, context);
        const int64_t sid = record->GetServerConnectionID(), cid = record->GetClientConnectionID();
        EXPECT_EQ(list.GetByConnectionIDs(sid, cid), record);
        record->SyncLock();
        record->ProcessRequest(nullptr, nullptr);
        record->SetComputer("pc-" + std::to_string(t));
        if (i % 3 == 0) record->fLoggedIn = true;
        if (i % 5 == 0) record->SetNotValid();
        record->SyncUnLock();
        if (i % 7 == 0) record->RenewConnectionIDs();
        list.ReleaseContext(context, false);
        if (i % 3 == 0 && i % 5 != 0) ++kept;
      }
    });
  }
  // Readers walk the records meanwhile, as the server's listings do.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      list.ForEach([](TSocketServerConnection* record, int32_t) {
        (void)record->GetComputer();
        (void)record->IsValid();
      });
      (void)list.GetByServerConnectionID(12345);
    }
  });
  for (auto& thread : threads) thread.join();
  done = true;
  reader.join();

  // One more Add sweeps the expired ones; what stays is what logged in and did not expire.
  list.Add("web");
  EXPECT_EQ(list.GetCount(), kept.load() + 1);
  std::set<int64_t> ids;
  for (TSocketServerConnection* record : list.ToArray()) ids.insert(record->GetServerConnectionID());
  EXPECT_EQ(static_cast<int>(ids.size()), list.GetCount());
}

TEST(ServerConnectionThreads, AHandshakeThatReattachesARecordWaitsForTheRequestHoldingIt) {
  TSocketServerConnections list(nullptr, SocketServerConnectionClassOf<TTestRecord>());
  auto* record = static_cast<TTestRecord*>(list.Add("desktop"));
  record->fLoggedIn = true;
  record->SyncLock();  // a request in progress on the record

  auto [client, server] = MakePipe();
  TSocketServerContext context(*server);
  TConnectionInfo again;
  again.fReason = crReconnect;
  again.fServerConnectionID = record->GetServerConnectionID();
  again.fClientConnectionID = record->GetClientConnectionID();
  client->Write(std::string(kKestrovaMagic) + again.ToString());
  std::atomic<bool> answered{false};
  std::thread handshake([&] {
    char magic[8];
    server->ReadBuffer(magic, 8);
    EXPECT_EQ(AcceptConnectionInfo(context, list), record);
    answered = true;
  });
  client->SetReadTimeout(100);
  EXPECT_EQ(client->ReadJSONText(kMaxConnectionInfoSize), "");  // no answer while the request runs
  EXPECT_FALSE(answered);
  record->SyncUnLock();
  client->SetReadTimeout(5000);
  TConnectionInfo reply;
  reply.FromString(client->ReadJSONText(kMaxConnectionInfoSize));
  handshake.join();
  EXPECT_EQ(reply.fServerConnectionID, record->GetServerConnectionID());
  EXPECT_EQ(context.GetData(), record);
}

TEST(ServerConnectionThreads, AnotherThreadMayReleaseARecordsLock) {
  TSocketServerConnections list(nullptr, SocketServerConnectionClassOf<TTestRecord>());
  TSocketServerConnection* record = list.Add("desktop");
  record->SyncLock();
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    record->SyncLock();  // waits for the holder, or for whoever releases it
    entered = true;
    record->SyncUnLock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered);
  std::thread stopper([&] {
    // As the server does when it stops: every record invalid and its lock released.
    record->SetNotValid();
    record->SyncUnLock();
  });
  stopper.join();
  waiter.join();
  EXPECT_TRUE(entered);
  EXPECT_FALSE(record->SyncLocked());
  record->SyncUnLock();  // a lock not held is left alone
  EXPECT_FALSE(record->SyncLocked());
}

// A record whose lock is seen free may be freed at once (a closing connection drops it so): the
// thread that released the lock must be done with the record by then.
TEST(ServerConnectionThreads, ARecordSeenUnlockedMayBeFreedAtOnce) {
  for (int round = 0; round < 200; ++round) {
    auto* record = new TTestRecord(nullptr);
    record->SyncLock();
    std::thread releaser([record] { record->SyncUnLock(); });
    while (record->SyncLocked()) std::this_thread::yield();
    delete record;
    releaser.join();
  }
}
