// Host.Sessions.test.cpp - the sessions a real kestrova.server process serves requests in, seen
// through the test build's hooks: a request before a login runs in a session without grantee, the
// record's next request after a login finds the logged-in session and another record never does,
// and a record the socket server drops releases its session.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Utils.Variants.h"
#include "HostNode.h"
#include "HostTestHooks.h"
#include "Socket.ClientConnection.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// What the session hook answers, as texts.
struct TSeen {
  std::string Session, RecordSession, Grantee, ComputerUID, IPAddress;
  int32_t Holders = 0, InFlight = 0;
  bool Security = false;
  TDateTime LastRequestAt = 0;
  std::vector<std::string> Listed;
};

TSeen Look(TSocketClientConnection& client) {
  TRef<TParameters> results = MakeRef<TParameters>();
  client.PostRequest(TTestHookRequests::Session, nullptr, results.get(), nullptr, false, 0, true);
  TSeen seen;
  seen.Session = V2Str(results->Value("session"));
  seen.RecordSession = V2Str(results->Value("recordSession"));
  seen.Grantee = V2Str(results->Value("grantee"));
  seen.ComputerUID = V2Str(results->Value("computerUID"));
  seen.IPAddress = V2Str(results->Value("ipAddress"));
  seen.Holders = V2Int(results->Value("holders"));
  seen.InFlight = V2Int(results->Value("inFlight"));
  seen.Security = V2Bool(results->Value("security"));
  seen.LastRequestAt = V2DateTime(results->Value("lastRequestAt"));
  std::stringstream listed(V2Str(results->Value("listed")));
  for (std::string id; std::getline(listed, id, ',');) seen.Listed.push_back(id);
  return seen;
}

void Login(TSocketClientConnection& client, const std::string& user, const std::string& computerUID) {
  TRef<TParameters> params = MakeRef<TParameters>();
  params->Add("username", Variant(user));
  params->Add("password", Variant(std::string("secret")));
  params->Add("COMPUTER_NAME", Variant(std::string("pc-") + user));
  params->Add("COMPUTER_UID", Variant(computerUID));
  TRef<TParameters> results = MakeRef<TParameters>();
  client.PostRequest(TTestHookRequests::Login, params.get(), results.get(), nullptr, false, 0, true);
  ASSERT_TRUE(V2Bool(results->Value("loginSuccess")));
}

bool Listed(const TSeen& seen, const std::string& session) {
  for (const std::string& id : seen.Listed)
    if (id == session) return true;
  return false;
}

class HostSessions : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    RegisterRequestTableWithTestHooks();
    EBaseError::RegisterException<EServerError>();
  }
  void SetUp() override { fNode.Start(); }
  void TearDown() override { EXPECT_EQ(fNode.Stop(), 0) << fNode.StandardError(); }

  THostNode fNode{{.TestHooks = true}};
};

TEST_F(HostSessions, ARequestBeforeALoginRunsInASessionOfTheRecordWithoutGrantee) {
  auto client = fNode.Connect();
  const TDateTime before = NowUTC();
  const TSeen first = Look(*client);
  EXPECT_EQ(first.Grantee, "");
  EXPECT_EQ(first.Session, first.RecordSession);
  EXPECT_NE(first.Session, "0");
  // The record's hold and the request's own acquisition.
  EXPECT_EQ(first.Holders, 2);
  EXPECT_EQ(first.InFlight, 1);
  EXPECT_EQ(first.IPAddress, "127.0.0.1");
  EXPECT_TRUE(first.Security);
  EXPECT_GE(first.LastRequestAt, before - 1.0 / 86400);
  EXPECT_LE(first.LastRequestAt, NowUTC() + 1.0 / 86400);
  EXPECT_TRUE(Listed(first, first.Session));
  // The session id is no wire identifier of the record.
  EXPECT_NE(first.Session, std::to_string(client->ServerConnectionID()));
  const TSeen second = Look(*client);
  EXPECT_EQ(second.Session, first.Session);
  EXPECT_EQ(second.Holders, 2);
  EXPECT_GE(second.LastRequestAt, first.LastRequestAt);
}

TEST_F(HostSessions, AfterALoginTheRecordFindsTheLoggedInSessionAndAnotherRecordNever) {
  auto alice = fNode.Connect();
  const TSeen anonymous = Look(*alice);
  Login(*alice, "alice", "UID-A");
  const TSeen logged = Look(*alice);
  EXPECT_EQ(logged.Session, anonymous.Session);
  EXPECT_EQ(logged.Grantee, "alice");
  EXPECT_EQ(logged.ComputerUID, "UID-A");
  // The session outlived the request that logged it in: the record still holds it.
  EXPECT_EQ(logged.Holders, 2);

  auto other = fNode.Connect();
  const TSeen stranger = Look(*other);
  EXPECT_NE(stranger.Session, logged.Session);
  EXPECT_EQ(stranger.Grantee, "");
  // The same login on another record makes that record's own session its grantee's.
  Login(*other, "alice", "UID-A");
  const TSeen twin = Look(*other);
  EXPECT_EQ(twin.Session, stranger.Session);
  EXPECT_EQ(twin.Grantee, "alice");
  EXPECT_TRUE(Listed(twin, logged.Session));
  EXPECT_TRUE(Listed(twin, twin.Session));
  EXPECT_EQ(Look(*alice).Session, logged.Session);
}

TEST_F(HostSessions, ARecordTheSocketServerDropsReleasesItsSession) {
  auto leaving = fNode.Connect();
  const std::string gone = Look(*leaving).Session;
  auto staying = fNode.Connect();
  ASSERT_TRUE(Listed(Look(*staying), gone));
  // A record without a login is dropped when its connection ends.
  leaving->Disconnect();
  leaving.reset();
  TSeen seen;
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    seen = Look(*staying);
    if (!Listed(seen, gone)) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(Listed(seen, gone));
  EXPECT_TRUE(Listed(seen, seen.Session));
}

}  // namespace
}  // namespace kestrova
