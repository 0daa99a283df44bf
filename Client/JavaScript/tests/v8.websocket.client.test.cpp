// The WebSocket client against servers on loopback ports: the websockets server of Python (ws and
// wss with a certificate made by openssl), the project's DevTools server, and scripted servers for
// what no real server sends (wrong handshake answers, frames it must refuse, a connection dropped
// in the middle of a frame). Texts of every length form both ways, pings, closes from either side,
// handshake failures reaching OnError, WriteTextSync, the heartbeat and the threads events use.
#include <gmock/gmock.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/WebSocketClientTestSupport.h"

using namespace kestrova;
using namespace kestrova::test;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const char kNotUpgraded[] = "URL is not from an valid websocket server, not a valid response header found";
const char kWrongAccept[] = "Unexpected return key on Sec-WebSocket-Accept in handshake";

class WebSocketClient : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(server.Port(), 0) << server.Output();
    events.Attach(client);
  }

  //! Waits until the client has seen this many texts.
  bool WaitForData(size_t count) {
    return events.WaitFor([&] { return events.data.size() >= count; });
  }
  bool WaitForDisconnect() {
    return events.WaitFor([&] { return events.disconnects > 0; });
  }

  TPythonWebSocketServer server;
  TClientEvents events;
  TWebSocketClient client;  // last: it goes first
};

std::chrono::milliseconds Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace

TEST_F(WebSocketClient, TextsOfEveryLengthFormReachTheServerAsTheyWereSent) {
  client.Connect(server.URL("/echo/doc?query=1#fragment"));
  ASSERT_TRUE(client.Upgraded());
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(server.WaitForLine("request "), "request /echo/doc host=127.0.0.1:" + std::to_string(server.Port()) +
                                                " agent=Kestrova.WebSocket");
  std::string utf8;
  for (int i = 0; i < 63; ++i) utf8 += "é";  // 126 bytes in 63 characters
  const std::vector<std::string> texts{std::string(125, 'a'), std::string(126, 'b'), std::string(65536, 'c'), utf8,
                                       "Grüße ✓ 😀"};
  for (const std::string& text : texts) client.WriteText(text);
  ASSERT_TRUE(WaitForData(texts.size()));
  EXPECT_EQ(events.data, texts);
  // The server counts characters: it read the UTF-8 bytes as sent.
  ASSERT_NE(server.WaitForLine("message 9"), "");
  const std::vector<std::string> lines = server.Lines();
  std::vector<std::string> lengths;
  for (const std::string& line : lines)
    if (line.starts_with("message ")) lengths.push_back(line);
  EXPECT_THAT(lengths, ElementsAre("message 125", "message 126", "message 65536", "message 63", "message 9"));
  // The handshake answer came line by line, each with its line end, on the caller of Connect.
  ASSERT_FALSE(events.handshakeLines.empty());
  EXPECT_EQ(events.handshakeLines[0], "HTTP/1.1 101 Switching Protocols\r\n");
  EXPECT_THAT(events.handshakeLines, ::testing::Contains("Upgrade: websocket\r\n"));
  for (const std::string& line : events.handshakeLines) EXPECT_TRUE(line.ends_with("\r\n")) << line;
  EXPECT_EQ(events.upgrades, 1);
  EXPECT_EQ(events.handshakeThread, std::this_thread::get_id());
  EXPECT_EQ(events.upgradeThread, std::this_thread::get_id());
  EXPECT_NE(events.dataThread, std::this_thread::get_id());
  EXPECT_THAT([&] { client.Connect(server.URL("/echo")); }, ::testing::ThrowsMessage<Exception>("Already connected"));
  EXPECT_TRUE(events.errors.empty());
}

TEST_F(WebSocketClient, PingsAreAnsweredWithTheirPayloadBeforeOnPing) {
  // Inside OnPing the server has its pong already.
  std::vector<std::string> seenInOnPing;
  events.onPing = [&](const std::string& text) {
    seenInOnPing.push_back(server.WaitForLine(text.empty() ? "pong empty" : "pong " + text, 5s));
  };
  client.Connect(server.URL("/ping"));
  ASSERT_TRUE(events.WaitFor([&] { return events.pings.size() == 2; }));
  EXPECT_THAT(events.pings, ElementsAre("abc", ""));
  EXPECT_THAT(seenInOnPing, ElementsAre("pong abc", "pong empty"));
  EXPECT_NE(events.pingThread, std::this_thread::get_id());
  // The connection goes on; a ping is no data.
  client.WriteText("after the pings");
  ASSERT_TRUE(WaitForData(1));
  EXPECT_THAT(events.data, ElementsAre("after the pings"));
  EXPECT_EQ(events.dataThread, events.pingThread);  // both on the reader
}

TEST_F(WebSocketClient, TheServersCloseIsAnsweredWithTheClientsOwn) {
  client.Connect(server.URL("/close"));
  ASSERT_TRUE(WaitForDisconnect());
  // The server got a close frame back (without a status code: 1005), not a dropped connection (1006).
  EXPECT_EQ(server.WaitForLine("closed "), "closed 1005");
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(events.disconnects, 1);
  EXPECT_NE(events.disconnectThread, std::this_thread::get_id());
  EXPECT_TRUE(events.data.empty());
  EXPECT_TRUE(events.errors.empty());
  // A new connection of the same client starts afresh.
  client.Connect(server.URL("/echo"));
  EXPECT_TRUE(client.Upgraded());
  client.WriteText("again");
  ASSERT_TRUE(WaitForData(1));
}

TEST_F(WebSocketClient, CloseSendsACloseFrameAndDisconnectsOnce) {
  client.Connect(server.URL("/echo"));
  ASSERT_TRUE(client.Upgraded());
  client.Close();
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(server.WaitForLine("ended "), "ended 1005");
  client.Close();  // not connected: nothing
  std::this_thread::sleep_for(300ms);  // the reader's answer to the server's close frame, were it to count
  EXPECT_EQ(events.disconnects, 1);
  EXPECT_EQ(events.disconnectThread, std::this_thread::get_id());
  EXPECT_TRUE(events.errors.empty());
  EXPECT_THAT([&] { client.WriteText("too late"); }, ::testing::ThrowsMessage<Exception>("Not Connected"));
}

TEST_F(WebSocketClient, HandshakeAnswersThatAreNoUpgradeReachOnErrorAndClose) {
  // What a server answers and the error it makes; each script waits for the client to close.
  struct Case {
    const char* what;
    std::string answer;  // sent after the request; the script then waits for the end
    std::string error;
    int32_t handshakeTimeout = 10000, readTimeout = 0;
  } cases[] = {
      {"wrong accept",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       kWrongAccept},
      {"no accept", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", kWrongAccept},
      {"kept alive", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n\r\n",
       kNotUpgraded},
      {"server error", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", "503 Service Unavailable"},
      {"never ends", "HTTP/1.1 101 Switching Protocols\r\nX-Slow: 1", "Websocket not connected or timeout'X-Slow: 1'",
       500},
      {"never ends, read time-out", "HTTP/1.1 101 Switching Protocols\r\nX-Slow: 1",
       "Websocket not connected or timeout'X-Slow: 1'", 10000, 400},
      {"over 8 KiB", "HTTP/1.1 101 Switching Protocols\r\n" + std::string(9000, 'x') + "\r\n\r\n",
       "The WebSocket server's handshake answer is longer than 8192 bytes"},
  };
  for (const Case& c : cases) {
    bool ended = false;
    {
      TScriptedServer scripted([&](TScriptedPeer& peer) {
        peer.ReadRequest();
        peer.Send(c.answer);
        ended = peer.WaitForEnd();
      });
      TWebSocketClient one;
      TClientEvents seen;
      seen.Attach(one);
      one.SetHandshakeTimeout(c.handshakeTimeout);
      one.SetReadTimeout(c.readTimeout);
      const auto start = std::chrono::steady_clock::now();
      one.Connect(scripted.URL());
      EXPECT_THAT(seen.errors, ElementsAre(c.error)) << c.what;
      EXPECT_LT(Since(start), 5s) << c.what;
      EXPECT_FALSE(one.Upgraded()) << c.what;
      EXPECT_FALSE(one.Connected()) << c.what;
      EXPECT_EQ(seen.upgrades, 0) << c.what;
      EXPECT_EQ(seen.disconnects, 1) << c.what;
    }
    EXPECT_TRUE(ended) << c.what << ": the client did not close";
  }

  // A server that ends the connection in the middle of its answer.
  TScriptedServer cut([](TScriptedPeer& peer) {
    peer.ReadRequest();
    peer.Send("HTTP/1.1 101 Swi");
  });
  TWebSocketClient one;
  TClientEvents seen;
  seen.Attach(one);
  one.Connect(cut.URL());
  EXPECT_THAT(seen.errors, ElementsAre("Websocket not connected or timeout'HTTP/1.1 101 Swi'"));
  EXPECT_FALSE(one.Connected());
}

TEST_F(WebSocketClient, ANotFoundAnswerOfARealServerGivesItsStatus) {
  client.Connect(server.URL("/missing"));
  EXPECT_THAT(events.errors, ElementsAre("404 Not Found"));
  EXPECT_FALSE(client.Upgraded());
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(events.disconnects, 1);
  EXPECT_EQ(events.handshakeLines.at(0), "HTTP/1.1 404 Not Found\r\n");
}

TEST_F(WebSocketClient, AnErrorHandlerMayKeepTheConnection) {
  bool ended = false;
  {
    TScriptedServer scripted([&](TScriptedPeer& peer) {
      peer.ReadRequest();
      peer.Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
      ended = peer.WaitForEnd();
    });
    events.forceDisconnect = false;
    client.Connect(scripted.URL());
    EXPECT_THAT(events.errors, ElementsAre(kWrongAccept));
    EXPECT_TRUE(client.Connected());
    EXPECT_EQ(events.disconnects, 0);
    client.Close();
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(events.disconnects, 1);
  }
  EXPECT_TRUE(ended);
}

TEST_F(WebSocketClient, BadFramesFromAServerEndTheConnectionWithAClearError) {
  struct Case {
    const char* what;
    std::string frames;
    std::string error;
    bool dropAfter;  // the server ends the connection after its frames
    size_t maxFrame = kWebSocketMaxMessage;
    std::vector<std::string> data = {};  // what the client took before
  } cases[] = {
      {"length 2^63", std::string("\x81\x7F\x80\x00\x00\x00\x00\x00\x00\x00", 10),
       "WebSocket: a frame length has its highest bit set", false},
      {"length 2^62", std::string("\x82\x7F\x40\x00\x00\x00\x00\x00\x00\x00", 10),
       "WebSocket: a frame of 4611686018427387904 bytes is longer than the 16777216 bytes allowed", false},
      {"over the cap, from the head alone", std::string("\x81\x7E\x03\xE9", 4),
       "WebSocket: a frame of 1001 bytes is longer than the 1000 bytes allowed", false, 1000},
      {"masked", WebSocketMaskedFrame(TWebSocketOpcode::Text, "hidden", "\x01\x02\x03\x04"),
       "WebSocket: a server frame is masked", false},
      {"fragment", "\x01\x03" "abc", "WebSocket: fragmented messages are not taken", false},
      {"dropped in a frame", std::string("\x81\x64", 2) + "only ten b",
       "The WebSocket server ended the connection in the middle of a frame", true},
      {"dropped after a frame", WebSocketFrame(TWebSocketOpcode::Text, "whole"), "The WebSocket server ended the connection",
       true, kWebSocketMaxMessage, {"whole"}},
  };
  for (const Case& c : cases) {
    TWebSocketEvent fromClient;
    bool gotFrame = false, ended = false;
    {
      TScriptedServer scripted([&](TScriptedPeer& peer) {
        peer.Upgrade();
        peer.Send(c.frames);
        if (c.dropAfter) return;
        gotFrame = peer.ReadFrame(fromClient);
        ended = peer.WaitForEnd();
      });
      TWebSocketClient one;
      TClientEvents seen;
      seen.Attach(one);
      one.SetMaxFrameSize(c.maxFrame);
      one.Connect(scripted.URL());
      EXPECT_TRUE(one.Upgraded()) << c.what;
      ASSERT_TRUE(seen.WaitFor([&] { return seen.disconnects > 0; })) << c.what;
      EXPECT_THAT(seen.errors, ElementsAre(c.error)) << c.what;
      EXPECT_FALSE(one.Connected()) << c.what;
      EXPECT_EQ(seen.data, c.data) << c.what;
    }
    if (c.dropAfter) continue;
    // Over a stream that still carries it, the client closes with a close frame without status.
    ASSERT_TRUE(gotFrame) << c.what;
    EXPECT_EQ(fromClient.fKind, TWebSocketEvent::Kind::Close) << c.what;
    EXPECT_EQ(fromClient.fCloseCode, kWebSocketCloseNoStatus) << c.what;
    EXPECT_TRUE(ended) << c.what;
  }
}

TEST_F(WebSocketClient, EmptyFramesAndTheOtherKindsAreTakenAsTheyCome) {
  std::vector<TWebSocketEvent> fromClient;
  {
    TScriptedServer scripted([&](TScriptedPeer& peer) {
      peer.Upgrade();
      peer.Send(WebSocketFrame(TWebSocketOpcode::Text, "") + WebSocketFrame(TWebSocketOpcode::Pong, "") +
                WebSocketFrame(TWebSocketOpcode::Ping, "") + WebSocketFrame(TWebSocketOpcode::Binary, "\x01\xE9") +
                WebSocketFrame(TWebSocketOpcode::Pong, "p") + WebSocketFrame(TWebSocketOpcode::Close, ""));
      for (TWebSocketEvent e; peer.ReadFrame(e);) fromClient.push_back(e);
    });
    client.Connect(scripted.URL());
    ASSERT_TRUE(WaitForDisconnect());
  }
  // Empty data frames report nothing; an empty ping is answered and reported; binary frames and
  // pongs are data; an empty close frame is a close.
  EXPECT_THAT(events.pings, ElementsAre(""));
  EXPECT_THAT(events.data, ElementsAre(std::string("\x01\xE9"), "p"));
  ASSERT_EQ(fromClient.size(), 2u);
  EXPECT_EQ(fromClient[0].fKind, TWebSocketEvent::Kind::Pong);
  EXPECT_EQ(fromClient[0].fPayload, "");
  EXPECT_EQ(fromClient[1].fKind, TWebSocketEvent::Kind::Close);
  EXPECT_EQ(events.disconnects, 1);
  EXPECT_TRUE(events.errors.empty());
}

TEST_F(WebSocketClient, WriteTextSyncWaitsForTheMatchingReplyOrItsBound) {
  client.Connect(server.URL("/echo"));
  ASSERT_TRUE(client.Upgraded());
  auto start = std::chrono::steady_clock::now();
  client.WriteTextSync("second", [](const std::string& reply) { return reply == "second"; });
  EXPECT_LT(Since(start), 5s);  // the reply, not the 30 s bound
  EXPECT_THAT(events.data, ::testing::Contains("second"));

  // Nothing matches: the bound ends the wait, and the predicate is not called afterwards.
  client.SetSyncReplyTimeout(600);
  int asked = 0;
  start = std::chrono::steady_clock::now();
  client.WriteTextSync("third", [&](const std::string&) {
    ++asked;
    return false;
  });
  const auto waited = Since(start);
  EXPECT_GE(waited, 600ms);
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(asked, 1);
  const size_t before = events.data.size();
  client.WriteText("fourth");
  ASSERT_TRUE(WaitForData(before + 1));
  EXPECT_EQ(asked, 1);

  // A wait ends with its connection.
  client.SetSyncReplyTimeout(30000);
  std::thread closer([&] {
    std::this_thread::sleep_for(300ms);
    client.Close();
  });
  start = std::chrono::steady_clock::now();
  client.WriteTextSync("fifth", [](const std::string&) { return false; });
  EXPECT_LT(Since(start), 5s);
  closer.join();
  // A text that cannot be sent is an error of the caller's.
  EXPECT_THAT([&] { client.WriteTextSync("nowhere", [](const std::string&) { return true; }); },
              ::testing::ThrowsMessage<Exception>("Not Connected"));
}

TEST_F(WebSocketClient, TheReaderCannotWaitForItsOwnReplies) {
  client.SetOnDataEvent([&](TObject*, const std::string&) {
    client.WriteTextSync("from the reader", [](const std::string&) { return true; });
  });
  client.Connect(server.URL("/echo"));
  client.WriteText("go");
  ASSERT_TRUE(WaitForDisconnect());
  EXPECT_THAT(events.errors, ElementsAre("WriteTextSync cannot wait for a reply on the thread that reads the replies"));
}

TEST_F(WebSocketClient, AReadTimeOutEndsAQuietConnection) {
  client.SetReadTimeout(400);
  client.Connect(server.URL("/echo"));
  ASSERT_TRUE(client.Upgraded());
  ASSERT_TRUE(WaitForDisconnect());
  EXPECT_THAT(events.errors, ElementsAre("Read timed out."));
  EXPECT_FALSE(client.Connected());
}

TEST_F(WebSocketClient, TheHeartBeatStepsBy500MillisecondsAndEndsAtZero) {
  client.SetHeartBeatInterval(1200);
  const auto start = std::chrono::steady_clock::now();
  client.Connect(server.URL("/echo"));
  ASSERT_TRUE(events.WaitFor([&] { return events.beats >= 3; }));
  // 1200 ms rounded up to the next step: 1500 ms between beats, never less.
  std::vector<std::chrono::steady_clock::time_point> times;
  {
    std::lock_guard guard(events.lock);
    times = events.beatTimes;
  }
  EXPECT_GE(times[0] - start, 1450ms);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_GE(times[i] - times[i - 1], 1450ms) << i;
    EXPECT_LT(times[i] - times[i - 1], 3000ms) << i;
  }
  EXPECT_NE(events.beatThread, std::this_thread::get_id());
  // 0 ends the heartbeat of the connection: a later interval does not bring it back.
  client.SetHeartBeatInterval(0);
  std::this_thread::sleep_for(600ms);
  const int beats = events.beats;
  client.SetHeartBeatInterval(500);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(events.beats, beats);
  EXPECT_TRUE(client.Connected());  // the heartbeat sends nothing and closes nothing

  // A failure of the heartbeat handler goes to OnError and closes.
  client.Close();
  client.SetOnHeartBeatTimer([](TObject*) { throw Exception("the beat failed"); });
  client.Connect(server.URL("/echo"));
  ASSERT_TRUE(events.WaitFor([&] { return events.disconnects == 2; }));
  EXPECT_THAT(events.errors, ElementsAre("the beat failed"));
}

TEST_F(WebSocketClient, SecureConnectionsCheckTheCertificateUnlessTold) {
  TTestCertificate certificate;
  TPythonWebSocketServer secure(0, certificate.fCertificate, certificate.fKey);
  ASSERT_NE(secure.Port(), 0) << secure.Output();

  // Not trusted by the system's store: the TLS layer's error, raised to the caller.
  client.SetAutoCreateHandler(true);
  EXPECT_THAT([&] { client.Connect(secure.URL("/echo", true, "localhost")); },
              ::testing::ThrowsMessage<Exception>(HasSubstr("certificate verify failed")));
  EXPECT_FALSE(client.Connected());
  ASSERT_NE(client.GetIOHandler(), nullptr);  // created by the client, and its own

  // Trusted: the name must match too ("localhost" is in it, the address is not).
  ::setenv("SSL_CERT_FILE", certificate.fCertificate.c_str(), 1);
  EXPECT_THROW(client.Connect(secure.URL("/echo", true, "127.0.0.1")), Exception);
  client.Connect(secure.URL("/echo", true, "localhost"));
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(client.Upgraded());
  client.WriteText("over TLS");
  ASSERT_TRUE(WaitForData(1));
  EXPECT_THAT(events.data, ElementsAre("over TLS"));
  client.Close();

  // The check turned off: a handler of the host's.
  TWebSocketTLSHandler handler;
  handler.SetVerifyServerCertificate(false);
  TWebSocketClient other;
  other.SetIOHandler(&handler);
  other.Connect(secure.URL("/echo", true, "127.0.0.1"));
  EXPECT_TRUE(other.Upgraded());
  other.Close();
  EXPECT_EQ(other.GetIOHandler(), &handler);

  // Without a handler the URL is refused before a connection is made.
  TWebSocketClient bare;
  EXPECT_THAT([&] { bare.Connect(secure.URL("/refused", true, "localhost")); },
              ::testing::ThrowsMessage<Exception>("Please, inform a TIdSSLIOHandlerSocketOpenSSL descendant"));
  other.Connect(secure.URL("/after", true, "127.0.0.1"));
  EXPECT_NE(secure.WaitForLine("request /after"), "");
  for (const std::string& line : secure.Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("/refused")));
}

TEST(WebSocketClientWithDevTools, TheDevToolsServerTalksToTheClient) {
  // What the server's handlers note; it outlives the server, whose thread runs them.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> messages;
  int32_t session = 0;
  bool disconnected = false;
  Tv8DebuggerWebSocketServer<int> devtools;
  devtools._defaultPort = 0;
  devtools._maxMessage = 100000;
  devtools.SetHandlers([](int32_t) { return nullptr; },
                       [&](int*, int32_t id) {
                         std::lock_guard guard(lock);
                         session = id;
                         changed.notify_all();
                       },
                       [&](int*, int32_t) {
                         std::lock_guard guard(lock);
                         disconnected = true;
                         changed.notify_all();
                       },
                       [&](int*, int32_t, const std::string& message) {
                         std::lock_guard guard(lock);
                         messages.push_back(message);
                         changed.notify_all();
                       });
  devtools.Activate();
  const std::string base = "ws://127.0.0.1:" + std::to_string(devtools.BoundPort()) + "/";
  TWebSocketClient client;
  TClientEvents events;
  events.Attach(client);

  // Another path than the target's: an HTTP/1.0 404, which is no upgrade.
  client.Connect(base + "not-the-target");
  EXPECT_THAT(events.errors, ElementsAre(kNotUpgraded));
  EXPECT_EQ(events.disconnects, 1);
  events.errors.clear();

  client.Connect(base + devtools._targetId);
  ASSERT_TRUE(client.Upgraded());
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, 5s, [&] { return session != 0; }));
  }
  client.WriteText(R"({"id":1,"method":"Runtime.enable"})");
  client.WriteText(std::string(70000, 'm'));
  devtools.SendMessage(nullptr, session, std::string(70000, 's'));
  devtools.SendMessage(nullptr, session, "short");
  ASSERT_TRUE(events.WaitFor([&] { return events.data.size() == 2; }));
  EXPECT_THAT(events.data, ElementsAre(std::string(70000, 's'), "short"));
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, 5s, [&] { return messages.size() == 2; }));
    EXPECT_EQ(messages[0], R"({"id":1,"method":"Runtime.enable"})");
    EXPECT_EQ(messages[1], std::string(70000, 'm'));
  }
  client.Close();
  {
    std::unique_lock guard(lock);
    EXPECT_TRUE(changed.wait_for(guard, 5s, [&] { return disconnected; }));
  }
  EXPECT_EQ(events.disconnects, 2);

  // A text over the server's cap: the server closes, the client answers and disconnects.
  client.Connect(base + devtools._targetId);
  ASSERT_TRUE(client.Upgraded());
  client.WriteText(std::string(100001, 'x'));
  ASSERT_TRUE(events.WaitFor([&] { return events.disconnects == 3; }));
  EXPECT_FALSE(client.Connected());
  EXPECT_TRUE(events.errors.empty());
}

TEST(WebSocketClientLifetime, AHandlerMayDestroyItsClient) {
  TPythonWebSocketServer server;
  ASSERT_NE(server.Port(), 0) << server.Output();
  std::mutex lock;
  std::condition_variable changed;
  bool gone = false;
  auto* client = new TWebSocketClient;
  client->SetOnDataEvent([&](TObject* sender, const std::string&) {
    delete static_cast<TWebSocketClient*>(sender);
    std::lock_guard guard(lock);
    gone = true;
    changed.notify_all();
  });
  client->SetOnDisconnected([](TObject*) { ADD_FAILURE() << "no event after the client went"; });
  client->Connect(server.URL("/echo"));
  client->WriteText("delete me");
  std::unique_lock guard(lock);
  EXPECT_TRUE(changed.wait_for(guard, 5s, [&] { return gone; }));
  EXPECT_EQ(server.WaitForLine("ended "), "ended 1006");  // dropped without a close frame
}
