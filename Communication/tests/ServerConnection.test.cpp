// Server connection records: idle expiry by the list's clock, the lookups, the sweep of invalid
// records, what a record's end takes with it, and the server's side of the handshake with the
// identifiers it hands out and the proof it asks of a client that comes back.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "Socket.ConnectionInfo.h"
#include "Socket.ServerConnection.h"
#include "Socket.TCPConnection.h"
#include "TestConnections.h"

using namespace kestrova;
using kestrova::test::MakePipe;
using kestrova::test::TPipeConnection;

namespace {

constexpr TDateTime kSecond = 1.0 / 86400;

// A host's record: logged in once it has a user.
class TTestRecord : public TSocketServerConnection {
public:
  explicit TTestRecord(TSocketServerConnections* connections) : TSocketServerConnection(connections) {}
  bool IsAuthenticated() override { return !fUser.empty(); }
  std::string AuthenticatedUserName() override { return fUser; }
  std::string AuthenticatedPassword() override { return {}; }
  std::string fUser;
};

class ServerConnections : public ::testing::Test {
protected:
  ServerConnections() {
    fList.SetClock([this] { return fNow; });
  }
  TTestRecord* Add(const std::string& app = "desktop") { return static_cast<TTestRecord*>(fList.Add(app)); }

  // One handshake: the client's record goes out with the greeting, the server's side answers on
  // its own thread, and the client takes the answer.
  TSocketServerConnection* Handshake(TPipeConnection& client, TSocketServerContext& context, TConnectionInfo& request,
                                     TConnectionInfo& reply) {
    TSocketServerConnection* record = nullptr;
    std::exception_ptr failed;
    std::thread server([&] {
      try {
        char magic[8];
        context.Connection().ReadBuffer(magic, 8);
        record = AcceptConnectionInfo(context, fList);
      } catch (...) {
        failed = std::current_exception();
        context.Connection().Disconnect(true);
      }
    });
    try {
      ExchangeConnectionInfo(client, request, reply, "TSocketClientConnection");
    } catch (...) {
      server.join();
      throw;
    }
    server.join();
    if (failed) std::rethrow_exception(failed);
    return record;
  }

  TDateTime fNow = 45000.25;
  TSocketServerConnections fList{nullptr, SocketServerConnectionClassOf<TTestRecord>()};
};

}  // namespace

TEST_F(ServerConnections, ARecordExpiresAfterTheIdleTimeoutLessFiveSecondsAndStaysExpired) {
  const struct {
    int64_t minutes;
    int seconds;
    bool valid;
  } cases[] = {{15, 894, true}, {15, 895, false}, {1, 54, true}, {1, 55, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.minutes) + " min, " + std::to_string(c.seconds) + " s");
    fList.SetIdleConnectionTimeout(c.minutes);
    TTestRecord* record = Add();
    fNow += c.seconds * kSecond;
    EXPECT_EQ(record->IsValid(), c.valid);
  }
  fList.SetIdleConnectionTimeout(15);
  TTestRecord* record = Add();
  fNow += 900 * kSecond;
  EXPECT_FALSE(record->IsValid());
  record->ProcessRequest(nullptr, nullptr);
  EXPECT_DOUBLE_EQ(record->GetLastRequestAt(), fNow);
  EXPECT_FALSE(record->IsValid());  // activity does not bring an expired record back
  record->SetValid();
  EXPECT_TRUE(record->IsValid());
  record->SetNotValid();
  EXPECT_FALSE(record->IsValid());
}

TEST_F(ServerConnections, LookupsFindOnlyValidRecordsAndCountAsActivity) {
  TTestRecord* first = Add();
  TTestRecord* second = Add();
  EXPECT_NE(first->GetServerConnectionID(), 0);
  EXPECT_NE(first->GetServerConnectionID(), second->GetServerConnectionID());
  EXPECT_NE(first->GetClientConnectionID(), 0);

  fNow += 800 * kSecond;
  EXPECT_EQ(fList.GetByServerConnectionID(first->GetServerConnectionID()), first);
  fNow += 800 * kSecond;  // 1600 s after it was made, 800 s after it was found
  EXPECT_TRUE(first->IsValid());
  EXPECT_EQ(fList.GetByServerConnectionID(second->GetServerConnectionID()), nullptr);

  EXPECT_EQ(fList.GetByConnectionIDs(first->GetServerConnectionID(), first->GetClientConnectionID()), first);
  EXPECT_EQ(fList.GetByConnectionIDs(first->GetServerConnectionID(), first->GetClientConnectionID() + 1), nullptr);
  first->SetNotValid();
  EXPECT_EQ(fList.GetByServerConnectionID(first->GetServerConnectionID()), nullptr);
}

TEST_F(ServerConnections, AddRemovesTheInvalidRecordsNobodyUsesBeforeItAppends) {
  auto [a, b] = MakePipe();
  TSocketServerContext context(*a);
  TTestRecord* idle = Add();
  TTestRecord* attached = Add();
  TTestRecord* locked = Add();
  TTestRecord* valid = Add();
  fList.Attach(attached, context);
  locked->SyncLock();
  idle->SetNotValid();
  attached->SetNotValid();
  locked->SetNotValid();
  TTestRecord* added = Add("web");
  EXPECT_EQ(fList.ToArray(), (std::vector<TSocketServerConnection*>{attached, locked, valid, added}));
  EXPECT_EQ(added->GetApplicationType(), "web");
  locked->SyncUnLock();
}

TEST_F(ServerConnections, AWebRecordNobodyCameBackForExpiresSoon) {
  fList.SetUnusedRecordTimeout(60);
  const struct {
    bool http;
    bool foundAgain;
    int seconds;
    bool valid;
  } cases[] = {{true, false, 59, true},  {true, false, 60, false}, {true, true, 600, true},
               {false, false, 600, true}, {true, true, 895, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.http) + " " + std::to_string(c.foundAgain) + " " + std::to_string(c.seconds));
    TTestRecord* record = Add();
    record->SetIsHTTP(c.http);
    if (c.foundAgain) {
      ASSERT_EQ(fList.GetByServerConnectionID(record->GetServerConnectionID()), record);
    }
    EXPECT_EQ(record->GetUsed(), c.foundAgain);
    fNow += c.seconds * kSecond;
    EXPECT_EQ(record->IsValid(), c.valid);
  }
}

TEST_F(ServerConnections, BeyondTheCapTheOldestUnusedWebRecordNobodyHoldsGoes) {
  auto [a, b] = MakePipe();
  TSocketServerContext context(*a);
  fList.SetMaxUnusedRecords(2);
  auto web = [&] {
    fList.Lock(false);
    TTestRecord* record = Add("web");
    record->SetIsHTTP(true);
    fList.WatchUnused(record);
    fList.Unlock(false);
    return record;
  };
  TTestRecord* attached = web();
  fList.Attach(attached, context);
  TTestRecord* foundAgain = web();
  ASSERT_EQ(fList.GetByServerConnectionID(foundAgain->GetServerConnectionID()), foundAgain);
  TTestRecord* plain = web();
  const int64_t plainID = plain->GetServerConnectionID();
  TTestRecord* fourth = web();  // the attached and the found one stay: a third unused one is the cap
  EXPECT_EQ(fList.ToArray(), (std::vector<TSocketServerConnection*>{attached, foundAgain, plain, fourth}));
  TTestRecord* fifth = web();  // plain is the oldest nobody holds or found again
  EXPECT_EQ(fList.ToArray(), (std::vector<TSocketServerConnection*>{attached, foundAgain, fourth, fifth}));
  EXPECT_EQ(fList.GetByServerConnectionID(plainID), nullptr);
  fList.ReleaseContext(context, false);
}

TEST_F(ServerConnections, WebRecordsOfOneKeptOpenConnectionBeyondTheCapGoOldestFirstInOneBatch) {
  // One connection whose every request names no record, as a load generator's: each request's
  // record takes the connection over from the one before.
  auto [a, b] = MakePipe();
  TSocketServerContext context(*a);
  fList.SetMaxUnusedRecords(32);
  std::vector<TSocketServerConnection*> made;
  for (int i = 0; i < 32; ++i) {
    made.push_back(fList.AddWeb("192.0.2.7", context));
    EXPECT_EQ(fList.CountNow(), fList.GetCount());
  }
  EXPECT_EQ(context.GetData(), made.back());
  EXPECT_TRUE(made.back()->GetIsHTTP());
  EXPECT_EQ(made.back()->GetComputer(), "Web");
  EXPECT_EQ(made.back()->GetApplicationType(), "web");
  EXPECT_EQ(made.back()->GetIPAddress(), "192.0.2.7");
  EXPECT_EQ(made.back()->GetScktContext(), &context);
  // The second oldest was found again by a later request: it is no longer an unused one.
  ASSERT_EQ(fList.GetByServerConnectionID(made[1]->GetServerConnectionID()), made[1]);
  std::vector<int64_t> ids;
  for (TSocketServerConnection* record : made) ids.push_back(record->GetServerConnectionID());

  // One beyond the cap: the watch goes down to 30 of them, the oldest first; the one found again
  // leaves the watch and stays.
  made.push_back(fList.AddWeb("192.0.2.7", context));
  std::vector<TSocketServerConnection*> expected{made[1]};
  expected.insert(expected.end(), made.begin() + 3, made.end());
  EXPECT_EQ(fList.ToArray(), expected);
  EXPECT_EQ(fList.CountNow(), fList.GetCount());
  for (int i : {0, 2}) EXPECT_EQ(fList.GetByServerConnectionID(ids[static_cast<size_t>(i)]), nullptr) << i;
  // The next ones stay until the cap is passed again.
  made.push_back(fList.AddWeb("192.0.2.7", context));
  EXPECT_EQ(fList.GetCount(), static_cast<int32_t>(expected.size()) + 1);
  fList.ReleaseContext(context, false);
  EXPECT_EQ(fList.CountNow(), fList.GetCount());
}

TEST_F(ServerConnections, ALargeListIsSweptOnceASecondOrWhenItHasDoubled) {
  std::vector<TTestRecord*> records;
  for (int i = 0; i < 100; ++i) records.push_back(Add());
  const int32_t afterSweep = fList.GetCount();  // the last addition that swept left 100
  for (TTestRecord* record : records) record->SetNotValid();
  Add();
  EXPECT_EQ(fList.GetCount(), afterSweep + 1);  // not due: the invalid ones wait
  fNow += 1.5 * kSecond;
  Add();
  EXPECT_EQ(fList.GetCount(), 1 + 1);
  // Doubling is due without the clock.
  for (int i = 0; i < 100; ++i) Add()->SetNotValid();
  EXPECT_LT(fList.GetCount(), 100);
}

TEST_F(ServerConnections, ANewRecordIsNativeAndItsIdentifiersCanBeRenewed) {
  TTestRecord* record = Add();
  EXPECT_TRUE(record->IsValid());
  EXPECT_FALSE(record->GetIsHTTP());
  EXPECT_EQ(record->GetDataSerializationFormat(), dsfBinary);
  EXPECT_NE(record->GetConnectionInfo(), nullptr);
  EXPECT_EQ(record->GetConnections(), &fList);
  record->SetIsHTTP(true);
  EXPECT_EQ(record->GetDataSerializationFormat(), dsfJson);
  record->SetIsHTTP(false);
  EXPECT_EQ(record->GetDataSerializationFormat(), dsfBinary);

  const int64_t sid = record->GetServerConnectionID(), cid = record->GetClientConnectionID();
  record->RenewConnectionIDs();
  EXPECT_NE(record->GetServerConnectionID(), sid);
  EXPECT_NE(record->GetClientConnectionID(), cid);
  EXPECT_EQ(fList.GetByConnectionIDs(sid, cid), nullptr);
  EXPECT_EQ(fList.GetByConnectionIDs(record->GetServerConnectionID(), record->GetClientConnectionID()), record);
}

TEST_F(ServerConnections, TheEndOfAConnectionDropsTheRecordsThatCannotBeResumed) {
  auto [a, b] = MakePipe();
  TSocketServerContext first(*a), second(*b);
  TTestRecord* anonymous = Add();
  TTestRecord* loggedIn = Add();
  loggedIn->fUser = "alice";
  fList.Attach(anonymous, first);
  fList.ReleaseContext(first, false);
  EXPECT_EQ(first.GetData(), nullptr);
  EXPECT_EQ(fList.IndexOf(anonymous), -1);

  fList.Attach(loggedIn, first);
  fList.ReleaseContext(first, false);
  EXPECT_EQ(fList.IndexOf(loggedIn), 0);  // kept for a reconnect
  EXPECT_EQ(loggedIn->GetScktContext(), nullptr);

  // A record another connection took over stays with it.
  fList.Attach(loggedIn, first);
  fList.Attach(loggedIn, second);
  EXPECT_EQ(first.GetData(), nullptr);
  fList.ReleaseContext(first, true);
  EXPECT_EQ(fList.IndexOf(loggedIn), 0);
  EXPECT_EQ(second.GetData(), loggedIn);

  // When the server stops, a logged-in record goes too; freed, it leaves no pointer behind.
  fList.ReleaseContext(second, true);
  EXPECT_EQ(fList.GetCount(), 0);
  TTestRecord* last = Add();
  fList.Attach(last, first);
  fList.Remove(last);
  EXPECT_EQ(first.GetData(), nullptr);
}

TEST_F(ServerConnections, AHandshakeMakesARecordWhoseIdentifiersTheServerChose) {
  auto [client, server] = MakePipe();
  server->SetPeerIP("10.1.2.3");
  TSocketServerContext context(*server);
  TConnectionInfo request, reply;
  request.fApp = "desktop";
  request.fClientConnectionID = 77;
  request.fComputer = "pc-7";
  request.fMACAddress = "00:11:22:33:44:55";
  request.fOS = "Linux";
  request.fIPAddress = "192.168.0.5";
  TSocketServerConnection* record = Handshake(*client, context, request, reply);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(context.GetData(), record);
  EXPECT_EQ(record->GetScktContext(), &context);
  EXPECT_EQ(reply.fServerConnectionID, record->GetServerConnectionID());
  EXPECT_EQ(reply.fClientConnectionID, record->GetClientConnectionID());
  EXPECT_NE(reply.fClientConnectionID, 77);
  EXPECT_DOUBLE_EQ(reply.fLastConnected, fNow);
  EXPECT_EQ(record->GetApplicationType(), "desktop");
  EXPECT_EQ(record->GetIPAddress(), "10.1.2.3");  // the peer's address, not the one the client names
  EXPECT_EQ(record->GetComputer(), "pc-7");
  EXPECT_EQ(record->GetMACAddress(), "00:11:22:33:44:55");
  EXPECT_EQ(record->GetOS(), "Linux");
  EXPECT_FALSE(record->GetIsHTTP());
  EXPECT_FALSE(record->SyncLocked());
}

TEST_F(ServerConnections, AClientComesBackToItsRecordOnlyWithBothIdentifiers) {
  auto [firstClient, firstServer] = MakePipe();
  TSocketServerContext firstContext(*firstServer);
  TConnectionInfo request, reply;
  request.fApp = "desktop";
  auto* record = static_cast<TTestRecord*>(Handshake(*firstClient, firstContext, request, reply));
  record->fUser = "alice";  // logged in: it stays when a connection ends
  const int64_t sid = reply.fServerConnectionID, cid = reply.fClientConnectionID;

  const struct {
    const char* what;
    int64_t sid, cid;
    bool same;
  } cases[] = {
      {"both identifiers", sid, cid, true},
      {"the record's identifier with another client's", sid, cid ^ 1, false},
      {"an identifier the server never gave", 4242, cid, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [client, server] = MakePipe();
    TSocketServerContext context(*server);
    TConnectionInfo again, answer;
    again.fApp = "desktop";
    again.fReason = crReconnect;
    again.fServerConnectionID = c.sid;
    again.fClientConnectionID = c.cid;
    TSocketServerConnection* found = Handshake(*client, context, again, answer);
    EXPECT_EQ(found == record, c.same);
    if (c.same) {
      EXPECT_EQ(answer.fServerConnectionID, sid);
      EXPECT_EQ(firstContext.GetData(), nullptr);  // the record left its old connection
    } else {
      // A new record, under identifiers of the server's own: nothing offered is taken over.
      EXPECT_NE(answer.fServerConnectionID, c.sid);
      EXPECT_NE(answer.fClientConnectionID, c.cid);
      EXPECT_EQ(answer.fServerConnectionID, found->GetServerConnectionID());
    }
    fList.ReleaseContext(context, false);
  }
}

TEST_F(ServerConnections, AClientRecordThatIsNoRecordFailsTheHandshake) {
  auto [client, server] = MakePipe();
  TSocketServerContext context(*server);
  client->Write("KESTrOVa{\"clientConnectionID\":\"many\"}");
  char magic[8];
  server->ReadBuffer(magic, 8);
  EXPECT_THROW(AcceptConnectionInfo(context, fList), EMalformedInput);
  EXPECT_EQ(fList.GetCount(), 0);
  server->SetReadTimeout(20);
  EXPECT_THROW(AcceptConnectionInfo(context, fList), EIdReadTimeout);
}

TEST_F(ServerConnections, AScopedLockReleasesTheRecordOnceWhicheverWayItsScopeEnds) {
  TTestRecord* record = Add();
  try {
    TScopedSyncLock lock(*record);
    EXPECT_TRUE(record->SyncLocked());
    throw std::runtime_error("a failure half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(record->SyncLocked());

  // Released early, the guard does not release again the lock another holder took since.
  {
    TScopedSyncLock lock(*record);
    lock.Unlock();
    EXPECT_FALSE(record->SyncLocked());
    record->SyncLock();
  }
  EXPECT_TRUE(record->SyncLocked());
  record->SyncUnLock();

  // A moved guard hands its lock over: the one it came from holds nothing.
  TScopedSyncLock outer;
  {
    TScopedSyncLock inner(*record);
    outer = std::move(inner);
    EXPECT_FALSE(inner);
  }
  EXPECT_TRUE(record->SyncLocked());
  EXPECT_EQ(outer.Record(), record);
  outer = TScopedSyncLock();
  EXPECT_FALSE(record->SyncLocked());
}
