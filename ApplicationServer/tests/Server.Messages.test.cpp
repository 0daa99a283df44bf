// Server.Messages.test.cpp - server messages on one node: which sessions a message reaches (any,
// a user, a group, a computer by name or address), the end of a session, a listener that fails,
// the server object's refusal while stopped, who may say a message was propagated; the peer
// list's redirects, the peer addresses, and the queues of the messages forwarded to the peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"

#include "Common.Exception.h"
#include "Common.ServerMessage.h"
#include "Common.Types.h"
#include "FakeSessionDeps.h"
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
  TFakeSessionDeps fFake;
  TRef<TServerSessions> fSessions = MakeRef<TServerSessions>(fServer.get(), fFake.Deps());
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

// A server object that records what its sessions post.
class TPostRecordingServer : public TFakeksServer {
public:
  void ProcessServerMessage(const TRef<IServerSession>&, int64_t target, const std::string&, const std::string&,
                            const TRef<IServerMessage>& message, bool propagated) override {
    Posts.push_back(std::to_string(target) + ":" + std::to_string(message->Type()) + (propagated ? ":propagated" : ""));
  }
  std::vector<std::string> Posts;
};

TEST(PostServerMessage, OnlyThePeerAccountAsAServerNodeSaysAMessageWasPropagated) {
  TRef<TPostRecordingServer> server = MakeRef<TPostRecordingServer>();
  server->Configuration->fPeerUserName = "peer";
  server->LockService = TRef<ILockService>(MakeRef<TFakeLockService>().get());
  TFakeSessionDeps fake;
  const std::string kServerKind(EnvApplicationType::ApplicationServer);
  const struct {
    const char* Name;
    std::string Kind;
    std::vector<std::string> Groups;
    bool Propagated;
    uint32_t Type;
    int64_t Target;
    const char* Expected;  // the post, or "refused"
  } cases[] = {
      // The peer account of a server node forwards what its node checked, the end of a session too.
      {"peer", kServerKind, {}, true, kEndSessionMessageType, 9, "9:100001:propagated"},
      {"PEER", kServerKind, {}, true, 100002, -1, "-1:100002:propagated"},
      // Not forwarded: the peer account is a plain user with its own checks.
      {"peer", kServerKind, {}, false, kEndSessionMessageType, 9, "refused"},
      {"peer", kServerKind, {}, false, 100002, -1, "-1:100002"},
      // The same account as another client kind, or another user, is not a peer node.
      {"peer", "kes.trova.cmd", {}, true, 100002, -1, "-1:100002"},
      {"peer", "kes.trova.cmd", {}, true, kEndSessionMessageType, 9, "refused"},
      {"mallory", kServerKind, {}, true, 100002, 9, "refused"},
      {"server", kServerKind, {}, true, 100002, -1, "-1:100002"},
      // An administrator may end another session; his "propagated" still counts for nothing.
      {"alice", "kes.trova.dk", {"admin"}, true, kEndSessionMessageType, 9, "9:100001"},
  };
  for (const auto& c : cases) {
    server->Posts.clear();
    TRef<TServerSession> session = MakeRef<TServerSession>(server.get(), 7, fake.Deps());
    session->AssignGrantee({.Name = c.Name, .ApplicationType = c.Kind, .MemberOfNames = c.Groups});
    std::string got;
    try {
      session->PostServerMessage(c.Target, "", "", TRef<IServerMessage>(MakeRef<TServerMessage>(c.Type, "m").get()),
                                 c.Propagated);
      got = server->Posts.empty() ? "nothing" : server->Posts.front();
    } catch (const EAccessDenied&) {
      got = "refused";
    }
    EXPECT_EQ(got, c.Expected) << c.Name << " " << c.Kind << " " << c.Propagated;
  }
  // Without a peer account nobody forwards.
  server->Configuration->fPeerUserName.clear();
  server->Posts.clear();
  TRef<TServerSession> session = MakeRef<TServerSession>(server.get(), 7, fake.Deps());
  session->AssignGrantee({.Name = "", .ApplicationType = kServerKind});
  session->PostServerMessage(-1, "", "", TRef<IServerMessage>(MakeRef<TServerMessage>(100002, "m").get()), true);
  EXPECT_EQ(server->Posts, std::vector<std::string>{"-1:100002"});
}

// Sends of the forwarder, recorded per peer; a peer named "down" fails, and "slow" waits until
// released.
class TRecordingSend {
public:
  TPeerSend Send() {
    return [this](const std::string& host, const TForwardedMessage& message) {
      std::unique_lock<std::mutex> lock(fLock);
      if (host == "slow") {
        fEntered = true;
        fReleased.notify_all();
        fReleased.wait(lock, [&] { return fRelease; });
      }
      if (host == "down") throw EServerError("TServerMessagePropagator", "Connect", 0, esError, "Server 'down' is not available!");
      fSent[host].push_back(message.Message);
    };
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(fLock);
      fRelease = true;
    }
    fReleased.notify_all();
  }
  // Waits until "slow" has a message in hand.
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(fLock);
    fReleased.wait(lock, [&] { return fEntered; });
  }
  std::vector<std::string> Sent(const std::string& host) {
    std::lock_guard<std::mutex> lock(fLock);
    return fSent[host];
  }

private:
  std::mutex fLock;
  std::condition_variable fReleased;
  bool fRelease = false;
  bool fEntered = false;
  std::map<std::string, std::vector<std::string>> fSent;
};

TForwardedMessage Forwarded(const std::string& text) { return {-1, "", "", text}; }

TEST(Forwarding, EachPeerGetsTheMessagesInOrderAndOneThatFailsIsLoggedWhileTheOthersGetThem) {
  TRecordingSend sends;
  test::TLogCapture log;
  TServerMessageForwarder forwarder({"a", "down", "b"}, 10, sends.Send());
  for (const char* text : {"1", "2", "3"}) forwarder.Forward(Forwarded(text));
  ASSERT_TRUE(forwarder.WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(sends.Sent("a"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(sends.Sent("b"), (std::vector<std::string>{"1", "2", "3"}));
  forwarder.Stop();
  EXPECT_EQ(log.CountStartingWith("ERROR: Server 'down' is not available!\nDESCRIPTION: Error propagating server message to worker nodes."), 3);
}

TEST(Forwarding, AFullQueueDropsTheMessageWithAnErrorLineAndAStopEndsEveryThread) {
  TRecordingSend sends;
  test::TLogCapture log;
  {
    TServerMessageForwarder forwarder({"slow", "b"}, 2, sends.Send());
    // The first is in hand at "slow", two wait, the fourth finds its queue full; "b" gets each
    // meanwhile.
    forwarder.Forward(Forwarded("1"));
    sends.WaitEntered();
    for (const char* text : {"2", "3", "4"}) {
      forwarder.Forward(Forwarded(text));
      for (int i = 0; i < 2000; ++i) {
        const std::vector<std::string> sent = sends.Sent("b");
        if (!sent.empty() && sent.back() == text) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    EXPECT_EQ(sends.Sent("b"), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_TRUE(sends.Sent("slow").empty());
    ASSERT_TRUE(forwarder.WaitIdle(std::chrono::milliseconds(1)) == false);
    sends.Release();
    ASSERT_TRUE(forwarder.WaitIdle(std::chrono::seconds(10)));
    EXPECT_EQ(sends.Sent("slow"), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(sends.Sent("b"), (std::vector<std::string>{"1", "2", "3", "4"}));
  }
  EXPECT_EQ(log.CountStartingWith("ERROR: The server message for the peer node \"slow\" is dropped: 2 messages wait for it already"), 1);
  // Stopped, it takes nothing more and its threads are gone (the destructor joined them).
  TServerMessageForwarder stopped({"a"}, 2, sends.Send());
  stopped.Stop();
  stopped.Forward(Forwarded("late"));
  EXPECT_TRUE(stopped.WaitIdle(std::chrono::milliseconds(1)));
  EXPECT_TRUE(sends.Sent("a").empty());
}

}  // namespace
}  // namespace kestrova
