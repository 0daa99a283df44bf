// The DevTools server on a loopback port of its own: the discovery answers (through curl), the
// host the answers announce, the refusal of requests from outside the loopback interface, the
// WebSocket handshake, messages of every length form both ways with fragments, pings and
// closes, sessions kept apart, deactivation with its disconnect steps, and TLS.
#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/DevToolsTestSupport.h"
#include "v8.websocket.server.h"

using namespace kestrova;
using namespace kestrova::test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// The tests hand this to the server template as its debugger type. They tell debuggers apart by
// address, as in the comparison with &debugger and in the second instance used to show that
// sessions belong to one debugger.
struct TFakeDebugger {
  int fId = 0;
};

//! What the connection steps saw.
struct TSeen {
  // Guards the vectors below. The handlers fill them while the test thread sleeps in WaitFor, so
  // the two sides run on different threads.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int32_t> connected, upgraded, disconnected;
  std::vector<std::pair<int32_t, std::string>> messages;
  std::vector<TFakeDebugger*> debuggers;  // of the upgrade and disconnect steps

  // Gives up after five seconds and returns what done() says then; a condition that already holds
  // returns at once. done() runs with the lock held, so it may read the vectors directly but must
  // not lock again, because std::mutex is not recursive.
  template <class F>
  bool WaitFor(F done) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, 5s, done);
  }
};

class DevToolsServer : public ::testing::Test {
protected:
  // Port 0 lets the system pick a free port, so the number is known only after Activate and has to
  // be read back through BoundPort. The version, the port and the handlers are set before
  // Activate, so the first connection already finds them.
  void SetUp() override {
    server._defaultPort = 0;
    server._v8Version = "1.2.3";
    // The connect step returns the debugger for the connection, and the later steps receive that
    // pointer together with the same session id. That is how the tests can check that a session
    // keeps its debugger.
    server.SetHandlers(
        [this](int32_t id) {
          Note([&] { seen.connected.push_back(id); });
          return &debugger;
        },
        [this](TFakeDebugger* d, int32_t id) {
          Note([&] {
            seen.upgraded.push_back(id);
            seen.debuggers.push_back(d);
          });
        },
        [this](TFakeDebugger* d, int32_t id) {
          Note([&] {
            seen.disconnected.push_back(id);
            seen.debuggers.push_back(d);
          });
        },
        [this](TFakeDebugger*, int32_t id, const std::string& message) {
          Note([&] { seen.messages.emplace_back(id, message); });
        });
    server.Activate();
    port = server.BoundPort();
  }

  // Runs the change under the lock and wakes the waiters. The change is finished before this
  // returns, so the handlers' lambdas may capture their arguments by reference. Steps that record
  // an id and a debugger do so in one change, so a waiter never sees one without the other.
  template <class F>
  void Note(F change) {
    std::lock_guard guard(seen.lock);
    change();
    seen.changed.notify_all();
  }

  //! An upgraded client and the session id of its connection.
  std::pair<std::unique_ptr<TRawClient>, int32_t> Upgraded() {
    // The count is taken before connecting, so an earlier client's upgrade cannot satisfy the
    // wait: for a second client it is 1, and the wait ends when the size reaches 2.
    size_t before;
    {
      std::lock_guard guard(seen.lock);
      before = seen.upgraded.size();
    }
    auto client = std::make_unique<TRawClient>(port);
    EXPECT_THAT(client->Upgrade("/" + server._targetId), StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
    // The client can read the 101 answer before the upgrade step has been recorded, so the id is
    // fetched only after this wait.
    EXPECT_TRUE(seen.WaitFor([&] { return seen.upgraded.size() > before; }));
    std::lock_guard guard(seen.lock);
    // The newest id is this client's as long as the test opens its connections one after another.
    return {std::move(client), seen.upgraded.back()};
  }

  // Expected answers come from the server's own WebResponse, so comparisons made with it check the
  // choice of status, type and body. The header layout itself is pinned by a literal in the
  // discovery test.
  std::string Response(int status, const std::string& type, const std::string& body) {
    return TWebSocketServer::WebResponse(status, type, body);
  }

  // The host and port appear in three of the URLs, so one comparison shows whether they all follow
  // the announced host.
  std::string TargetList(const std::string& hostPort) {
    const std::string& id = server._targetId;
    return "[ {\r\n"
           "    \"id\": \"" + id + "\",\r\n"
           "    \"type\": \"node\",\r\n"
           "    \"description\": \"Kestrova runtime\",\r\n"
           "    \"url\": \"file://\",\r\n"
           "    \"devtoolsFrontendUrl\": \"devtools://devtools/bundled/js_app.html?experiments=true&v8only=true&ws=" + hostPort + "/" + id + "\",\r\n"
           "    \"devtoolsFrontendUrlCompat\": \"devtools://devtools/bundled/inspector.html?experiments=true&v8only=true&ws=" + hostPort + "/" + id + "\",\r\n"
           "    \"webSocketDebuggerUrl\": \"ws://" + hostPort + "/" + id + "\"\r\n"
           "} ]";
  }

  TSeen seen;
  TFakeDebugger debugger;
  // The handlers capture the fixture and use seen and debugger. Members are destroyed in reverse
  // order, so both must stay declared above the server to outlive it.
  Tv8DebuggerWebSocketServer<TFakeDebugger> server;  // last: it goes first
  uint16_t port = 0;
};

}  // namespace

TEST_F(DevToolsServer, DiscoveryRequestsGetTheAnswersOfTheTable) {
  const std::string json = "application/json; charset=UTF-8", text = "text/plain; charset=UTF-8";
  const std::string here = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string path, answer;
  } cases[] = {
      {"/json/version", Response(200, json, "{\r\n  \"Browser\": \"Kestrova/v1.2.3, V8 1.2.3\",\r\n  \"Protocol-Version\": \"1.1\"\r\n}\r\n")},
      {"/json/list", Response(200, json, TargetList(here))},
      {"/json", Response(200, json, TargetList(here))},
      {"/json/activate/" + server._targetId, Response(200, text, "Target activated")},
      {"/json/close/" + server._targetId, Response(200, text, "Target is closing")},
      {"/json/new?about:blank", "HTTP/1.0 501 Not Implemented\r\nCache-Control: no-cache\r\n\r\n"},
      {"/json/protocol", "HTTP/1.0 501 Not Implemented\r\nCache-Control: no-cache\r\n\r\n"},
      {"/favicon.ico", "HTTP/1.0 404 Not Found\r\nCache-Control: no-cache\r\n\r\n"},
  };
  // The comparison is for equality, so it covers the status line, headers and body together,
  // including that the 501 and 404 answers carry no content headers.
  for (const Case& c : cases) EXPECT_EQ(Curl(port, c.path), c.answer) << c.path;
  EXPECT_THAT(Response(200, json, "{}"), StartsWith("HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n"
                                                    "Content-Length: 2\r\nCache-Control: no-cache\r\n\r\n"));
  EXPECT_EQ(TWebSocketServer::SetResponseNo(299), "Unknown Response Code");
  EXPECT_EQ(TWebSocketServer::SetResponseNo(431), "Request Header Fields Too Large");
}

TEST_F(DevToolsServer, TheAnswersAnnounceTheHostOfTheLastRequestThatNamedOne) {
  // Port 9333 is not the listener's, so finding it in the answer shows that the URLs follow the
  // Host header. The requests in this test build on each other, and their order matters.
  EXPECT_THAT(Curl(port, "/json/list", "-H 'Host: localhost:9333'"), HasSubstr(TargetList("localhost:9333")));
  EXPECT_EQ(server.Announced(), std::make_pair(std::string("localhost"), 9333));
  // A request without a host keeps what the last one announced.
  TRawClient bare(port);
  // HTTP/1.0 does not require a Host header, which makes this a valid request that names no host.
  bare.Send("GET /json/list HTTP/1.0\r\n\r\n");
  EXPECT_THAT(bare.ReadToEnd(), HasSubstr(TargetList("localhost:9333")));
  // A host without a port announces the listener's.
  EXPECT_THAT(Curl(port, "/json/list", "-H 'Host: localhost'"), HasSubstr(TargetList("localhost:" + std::to_string(port))));
  EXPECT_THAT(Curl(port, "/json/list", "-H 'Host: [::1]:9444'"), HasSubstr(TargetList("[::1]:9444")));
}

TEST_F(DevToolsServer, RequestsThatDoNotComeFromTheLoopbackInterfaceAreRefused) {
  // A foreign host name gives 403, while a port that is no number or exceeds 65535 gives 400. The
  // name 127.0.0.1.example.com starts like a loopback address but is a different host, so
  // comparing only the beginning would let it through. LOCALHOST passes because host names ignore
  // case.
  struct Case {
    std::string options;
    std::string statusLine;
  } cases[] = {
      {"-H 'Host: example.com'", "HTTP/1.0 403 Forbidden"},
      {"-H 'Host: 127.0.0.1.example.com:80'", "HTTP/1.0 403 Forbidden"},
      {"-H 'Host: localhost:abc'", "HTTP/1.0 400 Bad Request"},
      {"-H 'Host: localhost:99999'", "HTTP/1.0 400 Bad Request"},
      {"-H 'Origin: https://example.com'", "HTTP/1.0 403 Forbidden"},
      {"-H 'Origin: devtools://devtools'", "HTTP/1.0 200 OK"},
      {"-H 'Host: LOCALHOST:9222'", "HTTP/1.0 200 OK"},
      {"-H 'X-Filler: " + std::string(9000, 'x') + "'", "HTTP/1.0 431 Request Header Fields Too Large"},
      {"-d 'a body'", "HTTP/1.0 400 Bad Request"},
  };
  for (const Case& c : cases) EXPECT_THAT(Curl(port, "/json/version", c.options), StartsWith(c.statusLine)) << c.options;
  // A refused request announces nothing.
  EXPECT_NE(server.Announced().first, "example.com");

  // A WebSocket must name the target and may come only from a DevTools front end.
  TRawClient wrongPath(port);
  EXPECT_THAT(wrongPath.Upgrade("/b92494cf-8aeb-42b5-8f3b-fbf715fab555"), StartsWith("HTTP/1.0 404 Not Found"));
  TRawClient webPage(port);
  // The path is the right one here, so the 403 can come only from the origin.
  EXPECT_THAT(webPage.Upgrade("/" + server._targetId, "Origin: http://example.com\r\n"), StartsWith("HTTP/1.0 403 Forbidden"));
  // This has to be checked before the front end below connects, since that handshake succeeds and
  // is recorded.
  EXPECT_TRUE(seen.upgraded.empty());
  TRawClient frontEnd(port);
  EXPECT_THAT(frontEnd.Upgrade("/" + server._targetId, "Origin: devtools://devtools\r\n"),
              StartsWith("HTTP/1.1 101 Switching Protocols"));
  // The target id is random per server.
  EXPECT_NE(server._targetId, Tv8DebuggerWebSocketServer<TFakeDebugger>()._targetId);
  // The pattern is that of a version 4 UUID: the third group starts with the version digit 4, and
  // the fourth with 8, 9, a or b, which hold the variant bits.
  EXPECT_THAT(server._targetId, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

TEST_F(DevToolsServer, TheUpgradeAnswersWithTheAcceptValueOfTheKey) {
  TRawClient client(port);
  // The accept value is the base64 form of a SHA-1 over the client's key and the GUID fixed by the
  // protocol. The literal therefore matches only while Upgrade sends the same key.
  EXPECT_EQ(client.Upgrade("/" + server._targetId),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  ASSERT_TRUE(seen.WaitFor([&] { return seen.upgraded.size() == 1; }));
  EXPECT_EQ(seen.connected.back(), seen.upgraded.back());
  EXPECT_EQ(seen.debuggers.back(), &debugger);
  // "Upgrade" without a key is a discovery request.
  TRawClient noKey(port);
  noKey.Send("GET /json/version HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  EXPECT_THAT(noKey.ReadToEnd(), StartsWith("HTTP/1.0 200 OK\r\n"));
  // The count is still 1, so the request without a key did not run the upgrade step.
  EXPECT_EQ(seen.upgraded.size(), 1u);
}

TEST_F(DevToolsServer, MessagesOfEveryLengthFormArriveWhole) {
  auto [client, id] = Upgraded();
  std::vector<std::string> sent;
  for (size_t n : {size_t{125}, size_t{200}, size_t{70000}}) {
    // The letter comes from the number of messages so far, giving runs of a, b and c, so a swapped
    // or mixed-up message would show.
    sent.push_back(std::string(n, static_cast<char>('a' + sent.size())));
    client->Send(ClientFrame(0x81, sent.back()));
  }
  // A fragmented message with a ping between its fragments; the pong comes back at once.
  client->Send(ClientFrame(0x01, "{\"id\":1,") + ClientFrame(0x89, "between") + ClientFrame(0x80, "\"method\":\"x\"}"));
  sent.push_back("{\"id\":1,\"method\":\"x\"}");
  TServerFrame pong = client->ReadFrame();
  EXPECT_EQ(pong.first, 0x8A);
  EXPECT_EQ(pong.payload, "between");
  // Four messages are the three above plus the joined one; the ping is answered but not passed to
  // the message handler.
  ASSERT_TRUE(seen.WaitFor([&] { return seen.messages.size() == 4; }));
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(seen.messages[i].first, id);
    EXPECT_EQ(seen.messages[i].second, sent[i]) << i;
  }
}

TEST_F(DevToolsServer, TheServerWritesEveryLengthForm) {
  auto [client, id] = Upgraded();
  // Had this been delivered, the first ReadFrame below would return it in place of the 125-byte
  // message.
  server.SendMessage(&debugger, id + 1000, "for nobody");  // no such session: dropped
  struct Case {
    size_t length;
    // Up to 125 the byte is the length itself; 126 announces a 16-bit length after it and 127 a
    // 64-bit one.
    uint8_t lengthByte;
  } cases[] = {{125, 125}, {200, 126}, {70000, 127}};
  for (const Case& c : cases) {
    const std::string message(c.length, 'm');
    server.SendMessage(&debugger, id, message);
    TServerFrame frame = client->ReadFrame();
    EXPECT_EQ(frame.first, 0x81) << c.length;
    EXPECT_EQ(frame.lengthByte, c.lengthByte) << c.length;
    EXPECT_EQ(frame.payload, message) << c.length;
  }
}

TEST_F(DevToolsServer, CloseFramesAndRefusedFramesEndTheConnection) {
  {
    auto [client, id] = Upgraded();
    client->Send(ClientFrame(0x88, std::string("\x03\xE8", 2) + "bye"));
    TServerFrame close = client->ReadFrame();
    EXPECT_EQ(close.first, 0x88);
    // The answer repeats status 1000, which is 0x03E8, and leaves out the reason "bye".
    EXPECT_EQ(close.payload, std::string("\x03\xE8", 2));
    EXPECT_EQ(client->ReadToEnd(), "");
    // The init capture copies the id, because before C++20 a lambda cannot capture a structured
    // binding.
    ASSERT_TRUE(seen.WaitFor([&, id = id] { return !seen.disconnected.empty() && seen.disconnected.back() == id; }));
  }
  struct Case {
    std::string what, frame;
    uint16_t code;
  } cases[] = {{"over the cap", ClientFrame(0x81, std::string(1001, 'x')), 1009},
               {"unmasked", ClientFrame(0x81, "hi", false), 1002},
               {"binary", ClientFrame(0x82, "\x01"), 1003}};
  server._maxMessage = 1000;  // connections made from now on
  for (const Case& c : cases) {
    // Each case needs a new client, since the refused frame ends its connection.
    auto [client, id] = Upgraded();
    client->Send(c.frame);
    TServerFrame close = client->ReadFrame();
    EXPECT_EQ(close.first, 0x88) << c.what;
    ASSERT_GE(close.payload.size(), 2u) << c.what;
    // The status is sent high byte first: 1009 arrives as 0x03 0xF1, and 3 * 256 + 241 gives 1009.
    // Without the casts a signed char would turn 0xF1 negative and spoil the result.
    EXPECT_EQ(static_cast<uint8_t>(close.payload[0]) << 8 | static_cast<uint8_t>(close.payload[1]), c.code) << c.what;
    EXPECT_THAT(close.payload.substr(2), HasSubstr("WebSocket: ")) << c.what;
    EXPECT_EQ(client->ReadToEnd(), "") << c.what;
    EXPECT_TRUE(seen.WaitFor([&, id = id] { return !seen.disconnected.empty() && seen.disconnected.back() == id; }));
  }
  EXPECT_TRUE(seen.messages.empty());
}

TEST_F(DevToolsServer, TwoClientsHaveSessionsOfTheirOwn) {
  auto [first, firstId] = Upgraded();
  auto [second, secondId] = Upgraded();
  EXPECT_GT(secondId, firstId);
  // Sent in the opposite order to the connections, so the right text on each client shows routing
  // by session id.
  server.SendMessage(&debugger, secondId, "to the second");
  server.SendMessage(&debugger, firstId, "to the first");
  EXPECT_EQ(first->ReadFrame().payload, "to the first");
  EXPECT_EQ(second->ReadFrame().payload, "to the second");
  first->Send(ClientFrame(0x81, "from the first"));
  second->Send(ClientFrame(0x81, "from the second"));
  ASSERT_TRUE(seen.WaitFor([&] { return seen.messages.size() == 2; }));
  // The messages travel over separate connections and may arrive in either order, so each is
  // matched by its id and not by its position.
  for (auto& [id, text] : seen.messages) EXPECT_EQ(text, id == firstId ? "from the first" : "from the second");
  // Another debugger's session of the same number hears nothing.
  TFakeDebugger other;
  // If the id alone chose the session, the client would read this text first and the check for
  // "yours" would fail.
  server.SendMessage(&other, firstId, "not for you");
  server.SendMessage(&debugger, firstId, "yours");
  EXPECT_EQ(first->ReadFrame().payload, "yours");
}

TEST_F(DevToolsServer, DeactivationClosesTheConnectionsAfterTheirDisconnectSteps) {
  auto [client, id] = Upgraded();
  server.Deactivate();
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.BoundPort(), 0);
  {
    std::lock_guard guard(seen.lock);
    // There is deliberately no WaitFor here: the steps must have finished by the time Deactivate
    // returns.
    EXPECT_EQ(seen.disconnected, std::vector<int32_t>{id});  // before Deactivate returned
  }
  EXPECT_EQ(client->ReadToEnd(), "");
  EXPECT_THROW(TRawClient{port}, std::runtime_error);

  server.Activate();
  // The default port is still 0, so the new listener may get another number.
  port = server.BoundPort();
  EXPECT_THAT(Curl(port, "/json/version"), StartsWith("HTTP/1.0 200 OK"));
  // A port that is taken cannot be had.
  Tv8DebuggerWebSocketServer<TFakeDebugger> second;
  second._defaultPort = port;
  EXPECT_THROW(second.Activate(), EOSError);
  EXPECT_FALSE(second.Active());
}

TEST_F(DevToolsServer, TlsServesTheSameAnswers) {
  char pattern[] = "/tmp/kestrova-devtools-XXXXXX";
  // mkdtemp replaces the X characters in place, which is why the pattern is a writable array.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  ASSERT_EQ(Capture("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + dir +
                    "/key.pem -out " + dir + "/cert.pem")
                .status,
            0);
  // The error names the files it could not use.
  EXPECT_THAT([&] { server.InitSSL(dir + "/missing.pem", dir + "/key.pem"); },
              ::testing::ThrowsMessage<Exception>(HasSubstr("the certificate " + dir + "/missing.pem with the key " + dir + "/key.pem")));
  // A failed InitSSL leaves the running listener as it was, on the same port.
  EXPECT_THAT(Curl(port, "/json/version"), StartsWith("HTTP/1.0 200 OK"));  // still plain
  server.InitSSL(dir + "/cert.pem", dir + "/key.pem");
  // The port is read again because the listener may have changed with the switch to TLS.
  port = server.BoundPort();
  // The certificate is self-signed, so curl needs -k to accept it.
  const std::string answer =
      Capture("curl -s -i -k --max-time 10 https://127.0.0.1:" + std::to_string(port) + "/json/version").output;
  EXPECT_THAT(answer, StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("Kestrova/v1.2.3"));
  EXPECT_THAT(Curl(port, "/json/version"), Not(HasSubstr("200 OK")));  // plain HTTP is no longer served
  std::filesystem::remove_all(dir);
}

TEST_F(DevToolsServer, ChildProcessesKeepNeitherTheListenerNorTheConnections) {
  auto [client, id] = Upgraded();
  // Forked while the server listens and has a connection; it lives on after the server stops.
  std::thread child([] { Capture("sleep 3"); });
  // Gives the thread time to start the child while the listener and the connection are both open;
  // otherwise there would be nothing to inherit.
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  server.Deactivate();
  EXPECT_EQ(client->ReadToEnd(), "");
  // The child has more than two seconds left to sleep at the start of the measurement. If it held
  // a copy of the connection, the client would see the end only when the child exits, beyond this
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // the child did not keep it open
  Tv8DebuggerWebSocketServer<TFakeDebugger> next;
  next._defaultPort = port;
  EXPECT_NO_THROW(next.Activate());  // nor the port
  next.Deactivate();
  // The thread must be joined before its object is destroyed, or the program would terminate.
  child.join();
}
