// Server.Messages.test.cpp - server messages on one node: which sessions a message reaches (any,
// a user, a group, a computer by name or address), the end of a session, a listener that fails,
// the server object's refusal while stopped; the peer list's redirects and the peer addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Common.Exception.h"
#include "Common.ServerMessage.h"
#include "FakeSessionParts.h"
#include "FakeksServer.h"
#include "Server.Messages.h"
#include "Server.Server.h"
#include "Server.Sessions.h"

namespace kestrova {
namespace {

// Writes "<session id>:<message text>" for every message its session is given, or raises.
class TRecordingListener : public TInterfacedObject, public IOnServerMessage {
public:
  TRecordingListener(std::vector<std::string>& seen, bool raises) : fSeen(seen), fRaises(raises) {}
  void IOnServerMessage_OnServerMessage(const TRef<ISession>& session, const TRef<IServerMessage>& msg) override {
    fSeen.push_back(std::to_string(session->ID()) + ":" + msg->Message());
    if (fRaises) throw Exception("the listener fails");
  }

private:
  std::vector<std::string>& fSeen;
  bool fRaises;
};

class Delivery : public ::testing::Test {
protected:
  // Sessions 1 to 5: alice (group sales) on ws1, bob (sales) on ws2, carol on ws3 from 10.0.0.3,
  // alice again on WS4, and one nobody logged in to.
  void SetUp() override {
    fServer->LockService = TRef<ILockService>(fLocks.get());
    Add(1, "alice", {"sales"}, "ws1", "127.0.0.1");
    Add(2, "bob", {"sales", "all"}, "ws2", "127.0.0.2");
    Add(3, "carol", {"all"}, "ws3", "10.0.0.3");
    Add(4, "alice", {"sales"}, "WS4", "127.0.0.4");
    Add(5, "", {}, "", "127.0.0.5");
  }

  void Add(int64_t id, const std::string& name, std::vector<std::string> groups, const std::string& computer,
           const std::string& address, bool raises = false) {
    TRef<IServerSession> session = fSessions->Add(id);
    dynamic_cast<TServerSession*>(session.get())
        ->AssignGrantee({.Name = name, .Computer = computer, .MemberOfNames = std::move(groups)});
    session->SetIPAddress(address);
    session->Subscribe(TRef<IInterface>(static_cast<IOnServerMessage*>(MakeRef<TRecordingListener>(fSeen, raises).get())));
  }
  TRef<IServerSession> Session(int64_t id) {
    for (int32_t i = 0; i < fSessions->Count(); ++i)
      if (fSessions->Get(i)->ID() == id) return fSessions->Get(i);
    return {};
  }
  std::vector<int64_t> Listed() {
    std::vector<int64_t> ids;
    for (int32_t i = 0; i < fSessions->Count(); ++i) ids.push_back(fSessions->Get(i)->ID());
    return ids;
  }
  std::vector<std::string> Deliver(int64_t caller, int64_t target, const std::string& grantee,
                                   const std::string& computer, uint32_t type = 100002) {
    fSeen.clear();
    DeliverServerMessage(*fSessions, Session(caller), target, grantee, computer,
                         TRef<IServerMessage>(MakeRef<TServerMessage>(type, "m").get()));
    return fSeen;
  }

  TRef<TFakeksServer> fServer = MakeRef<TFakeksServer>();
  TRef<TFakeLockService> fLocks = MakeRef<TFakeLockService>();
  TFakeSessionParts fFake;
  TRef<TServerSessions> fSessions = MakeRef<TServerSessions>(fServer.get(), fFake.Parts());
  std::vector<std::string> fSeen;
};

using Seen = std::vector<std::string>;

TEST_F(Delivery, TheTargetsSelectTheSessionsAndThePosterNeverGetsItsOwn) {
  const struct {
    int64_t Caller, Target;
    const char* Grantee;
    const char* Computer;
    Seen Expected;
  } cases[] = {
      // Anyone: every session but the poster's, in the list's order.
      {1, -1, "", "", {"2:m", "3:m", "4:m", "5:m"}},
      // A user, letter case ignored, on every computer he is logged in on.
      {3, -1, "ALICE", "", {"1:m", "4:m"}},
      // A group reaches its members; the poster's own session stays out.
      {1, -1, "sales", "", {"2:m", "4:m"}},
      {5, -1, "all", "", {"2:m", "3:m"}},
      // The computer by the grantee's computer name (any case) or by the session's address.
      {1, -1, "", "ws4", {"4:m"}},
      {1, -1, "", "10.0.0.3", {"3:m"}},
      {1, -1, "alice", "10.0.0.3", {}},
      // One session by its id, which must also match the rest.
      {1, 3, "", "", {"3:m"}},
      {1, 3, "bob", "", {}},
      {1, 9, "", "", {}},
      // The node itself posts: no session is the poster.
      {0, -1, "alice", "", {"1:m", "4:m"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Deliver(c.Caller, c.Target, c.Grantee, c.Computer), c.Expected) << c.Grantee << c.Computer << c.Target;
  EXPECT_EQ(Listed(), (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

TEST_F(Delivery, AnEndSessionMessageReachesItsSessionAndThenRemovesIt) {
  EXPECT_EQ(Deliver(1, 3, "", "", kEndSessionMessageType), Seen{"3:m"});
  EXPECT_EQ(Listed(), (std::vector<int64_t>{1, 2, 4, 5}));
  // Posted with one's own id it reaches nobody and ends nothing.
  EXPECT_EQ(Deliver(2, 2, "", "", kEndSessionMessageType), Seen{});
  EXPECT_EQ(Listed(), (std::vector<int64_t>{1, 2, 4, 5}));
  // Addressed to anyone it ends nothing either.
  EXPECT_EQ(Deliver(1, -1, "bob", "", kEndSessionMessageType), Seen{"2:m"});
  EXPECT_EQ(Listed(), (std::vector<int64_t>{1, 2, 4, 5}));
  // Another message type for an id removes nothing.
  EXPECT_EQ(Deliver(1, 4, "", "", 100002), Seen{"4:m"});
  EXPECT_EQ(Listed(), (std::vector<int64_t>{1, 2, 4, 5}));
}

TEST_F(Delivery, AListenerThatFailsKeepsTheMessageFromNobodyElseNorFromTheEndOfItsSession) {
  Add(6, "dave", {}, "ws6", "127.0.0.6", true);
  Add(7, "dave", {}, "ws7", "127.0.0.7");
  EXPECT_EQ(Deliver(1, -1, "dave", ""), (Seen{"6:m", "7:m"}));
  EXPECT_EQ(Deliver(1, 6, "", "", kEndSessionMessageType), Seen{"6:m"});
  EXPECT_EQ(Listed(), (std::vector<int64_t>{1, 2, 3, 4, 5, 7}));
}

TEST(ServerMessages, AStoppedNodeRefusesAMessageAndHasNoPeerToRedirectTo) {
  TKSServer server("node");
  try {
    server.ProcessServerMessage(nullptr, -1, "", "", TRef<IServerMessage>(MakeRef<TServerMessage>(1, "m").get()), false);
    ADD_FAILURE() << "a stopped node took the message";
  } catch (const EServerError& e) {
    EXPECT_NE(e.Message().find("no session list"), std::string::npos) << e.Message();
  }
  EXPECT_EQ(server.LoadBalancingRedirect(), "");
  server.LoadBalancingNodes().Refill("a:1;b:2");
  EXPECT_EQ(server.LoadBalancingRedirect(), "a:1");
  EXPECT_EQ(server.LoadBalancingRedirect(), "b:2");
}

TEST(LoadBalancing, RedirectsGoToTheLeastLoadedPeerInTheSettingsOrder) {
  const struct {
    const char* Setting;
    std::vector<std::string> Hosts;
    std::vector<std::string> Redirects;
  } cases[] = {
      {"a;b;c", {"a", "b", "c"}, {"a", "b", "c", "a", "b", "c"}},
      // The empty item is a peer of its own, whose turn gives the empty text.
      {"a;;b", {"a", "", "b"}, {"a", "", "b", "a"}},
      {"", {}, {"", ""}},
      {";", {"", ""}, {"", ""}},
      // Nothing is trimmed.
      {" a ;b", {" a ", "b"}, {" a ", "b"}},
  };
  for (const auto& c : cases) {
    TLoadBalancingNodes nodes;
    nodes.Refill(c.Setting);
    EXPECT_EQ(nodes.Hosts(), c.Hosts) << c.Setting;
    std::vector<std::string> redirects;
    for (size_t i = 0; i < c.Redirects.size(); ++i) redirects.push_back(nodes.Redirect());
    EXPECT_EQ(redirects, c.Redirects) << c.Setting;
  }
}

TEST(LoadBalancing, ARefillStartsTheLoadsAgainFromNothing) {
  TLoadBalancingNodes nodes;
  nodes.Refill("a;b");
  EXPECT_EQ(nodes.Redirect(), "a");
  nodes.Refill("b;c");
  EXPECT_EQ(nodes.Hosts(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(nodes.Redirect(), "b");
  EXPECT_EQ(nodes.Redirect(), "c");
  nodes.Refill("");
  EXPECT_EQ(nodes.Count(), 0);
  EXPECT_EQ(nodes.Redirect(), "");
}

TEST(PeerAddress, AnAddressWithoutAPortMeans8090) {
  const struct {
    const char* Address;
    const char* Host;
    uint16_t Port;
  } good[] = {
      {"peer", "peer", 8090},        {"peer:9001", "peer", 9001},   {"127.0.0.1:1", "127.0.0.1", 1},
      {"[::1]:65535", "::1", 65535}, {"[::1]", "::1", 8090},        {"node.example.org", "node.example.org", 8090},
  };
  for (const auto& c : good) {
    const TPeerAddress address = ParsePeerAddress(c.Address);
    EXPECT_EQ(address.Host, c.Host) << c.Address;
    EXPECT_EQ(address.Port, c.Port) << c.Address;
  }
  for (const char* bad : {"", ":9000", "peer:", "peer:0", "peer:65536", "peer:90x", "peer:-1", "[::1", "[::1]x", "[]:80",
                          "[::1]:", "peer:9000:1"}) {
    EXPECT_THROW(ParsePeerAddress(bad), EServerError) << bad;
  }
}

}  // namespace
}  // namespace kestrova
