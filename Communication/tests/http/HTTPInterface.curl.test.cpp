// The HTTP interface on a loopback listener: session cookies and logins, OPTIONS, the Host
// check, the redirect to HTTPS, failed logins, keep-alive, files streamed in pieces, the caps on
// request line, header and body, forwarded addresses, the interface as the socket server's HTTP
// handler, and (over a plain socket, for what curl does not send) bodies without length,
// pipelined requests, chunked bodies and "Expect".
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Common.Environment.h"
#include "Socket.Server.HTTP.h"
#include "TestConnections.h"
#include "TestHTTPServer.h"
#include "TestTempDir.h"
#include "TestWebHost.h"

using namespace kestrova;
using kestrova::test::TTestHTTPServer;
using kestrova::test::WebCounters;

namespace {

// What curl printed (stdout) for the arguments; the answer's header is in it with "-i".
std::string Curl(const std::string& arguments) {
  const std::string command = std::string(KS_CURL) + " -s -S --max-time 20 " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string out;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The value of the first header field of the name in a curl -i output, or "(none)".
std::string Field(const std::string& answer, const std::string& name) {
  const std::regex pattern("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase);
  std::smatch match;
  const std::string header = answer.substr(0, answer.find("\r\n\r\n") + 2);
  return std::regex_search(header, match, pattern) ? match[1].str() : "(none)";
}

std::string Body(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The session token of a Set-Cookie field.
std::string Token(const std::string& answer) {
  std::smatch match;
  const std::string cookie = Field(answer, "Set-Cookie");
  return std::regex_search(cookie, match, std::regex("IDHTTPSESSIONID=([0-9a-f]*)")) ? match[1].str() : "";
}

// A plain TCP client of the listener.
class TRawClient {
public:
  explicit TRawClient(uint16_t port) {
    fFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "connect";
  }
  ~TRawClient() { ::close(fFd); }
  void Send(const std::string& bytes) { ASSERT_EQ(::send(fFd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  // What arrives until the text is in it, the peer closes or a second passes without data.
  std::string ReadUntil(const std::string& text) {
    while (fIn.find(text) == std::string::npos) {
      pollfd p{fFd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::recv(fFd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        fClosed = true;
        break;
      }
      fIn.append(buffer, static_cast<size_t>(n));
    }
    return fIn;
  }
  // Everything up to the peer's close.
  std::string ReadToClose() { return ReadUntil(std::string(1, '\0') + "never"); }
  bool Closed() const { return fClosed; }
  void Clear() { fIn.clear(); }

private:
  int fFd = -1;
  std::string fIn;
  bool fClosed = false;
};

class HTTPInterface : public ::testing::Test {
protected:
  void SetUp() override {
    test::RegisterTestRequestTable();
    TEnvironmentOptions options;
    options.Root = fDir.Path();
    options.TempDir = fDir.Path() + "/tmp";
    ResetEnvironment(options);
    WebCounters().Reset();
    test::SetWebFileRoot(fDir.Path());
  }
  void TearDown() override {
    test::SetWebFileRoot({});
    ResetEnvironment({});
  }
  std::string Jar() const { return fDir.Path() + "/cookies.txt"; }

  test::TTempDir fDir{"http-interface"};
};

TEST_F(HTTPInterface, AnonymousGetSetsTheSessionCookieThatKeepsTheLogin) {
  TTestHTTPServer server;
  const std::string first = Curl("-i -c " + Jar() + " '" + server.URL() + "/record/read?id=7'");
  EXPECT_EQ(StatusLine(first), "HTTP/1.1 200 OK");
  const std::string cookie = Field(first, "Set-Cookie");
  EXPECT_TRUE(std::regex_match(cookie, std::regex("IDHTTPSESSIONID=[0-9a-f]{32}; Path=/; SameSite=Lax; HttpOnly")))
      << cookie;
  EXPECT_EQ(Field(first, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(Body(first).find("\"user\": \"anonymous\""), std::string::npos) << Body(first);
  EXPECT_NE(Body(first).find("\"id\": \"7\""), std::string::npos);
  EXPECT_EQ(WebCounters().Logins, 1);

  const std::string second = Curl("-i -b " + Jar() + " '" + server.URL() + "/record/read'");
  EXPECT_EQ(StatusLine(second), "HTTP/1.1 200 OK");
  EXPECT_EQ(Token(second), Token(first));
  EXPECT_EQ(WebCounters().Logins, 1);
  EXPECT_EQ(WebCounters().Requests, 2);

  // A value the server did not issue finds no record: a new one is made, with a token of its own.
  const std::string forged = Curl("-i -b 'IDHTTPSESSIONID=1234' '" + server.URL() + "/record/read'");
  EXPECT_EQ(StatusLine(forged), "HTTP/1.1 200 OK");
  EXPECT_EQ(WebCounters().Logins, 2);
  EXPECT_NE(Token(forged), "1234");
  EXPECT_EQ(Token(forged).size(), 32u);
}

TEST_F(HTTPInterface, OtherCredentialsLogTheRecordInAgainUnderANewToken) {
  TTestHTTPServer server;
  const std::string anonymous = Curl("-i '" + server.URL() + "/record/read'");
  const std::string oldToken = Token(anonymous);
  const std::string alice =
      Curl("-i -u alice:wonderland -b 'IDHTTPSESSIONID=" + oldToken + "' '" + server.URL() + "/record/read'");
  EXPECT_EQ(StatusLine(alice), "HTTP/1.1 200 OK");
  EXPECT_NE(Body(alice).find("\"user\": \"alice\""), std::string::npos) << Body(alice);
  EXPECT_EQ(WebCounters().Logins, 2);
  EXPECT_EQ(server.Connections().GetCount(), 1);
  const std::string newToken = Token(alice);
  EXPECT_NE(newToken, oldToken);

  // The same credentials again need no login; the old token no longer reaches the login.
  Curl("-u alice:wonderland -b 'IDHTTPSESSIONID=" + newToken + "' '" + server.URL() + "/record/read'");
  EXPECT_EQ(WebCounters().Logins, 2);
  const std::string old = Curl("-i -b 'IDHTTPSESSIONID=" + oldToken + "' '" + server.URL() + "/record/read'");
  EXPECT_NE(Body(old).find("\"user\": \"anonymous\""), std::string::npos);
}

TEST_F(HTTPInterface, FailedLoginsAnswer401WithTheErrorAsJSON) {
  TTestHTTPServer server;
  const struct {
    std::string Credentials, Body;
  } cases[] = {{"-u alice:wrong", "\"" + std::string(kLoginFailedText) + "\""},
               {"-H 'Authorization: Bearer x'", "\"Unsupported authorization scheme.\""}};
  for (const auto& [credentials, body] : cases) {
    SCOPED_TRACE(credentials);
    const std::string answer = Curl("-i " + credentials + " '" + server.URL() + "/record/read'");
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(Body(answer), body);
    EXPECT_EQ(Field(answer, "Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(Field(answer, "Set-Cookie"), "(none)");
  }
  EXPECT_EQ(WebCounters().FailedLogins, 1);
  EXPECT_EQ(WebCounters().Requests, 0);
}

TEST_F(HTTPInterface, OptionsAsteriskAndTheHostCheck) {
  TTestHTTPServer server;
  const std::string options = Curl("-i -X OPTIONS --request-target '*' '" + server.URL() + "'");
  EXPECT_EQ(StatusLine(options), "HTTP/1.1 200 OK");
  EXPECT_EQ(Field(options, "Content-Length"), "0");
  EXPECT_EQ(Field(options, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Body(options), "");

  WebCounters().Reset();
  const std::string noHost = Curl("-i -H 'Host:' '" + server.URL() + "/record/read'");
  EXPECT_EQ(StatusLine(noHost), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(Field(noHost, "Connection"), "close");
  EXPECT_EQ(Body(noHost), "");
  EXPECT_EQ(WebCounters().Logins, 0);
  EXPECT_EQ(WebCounters().Requests, 0);
  // HTTP/1.0 has no Host to require.
  EXPECT_EQ(StatusLine(Curl("-i -0 -H 'Host:' '" + server.URL() + "/record/read'")), "HTTP/1.1 200 OK");
}

TEST_F(HTTPInterface, PlainHTTPPortRedirectsToTheConfiguredHTTPSHost) {
  THTTPSettings settings;
  settings.HTTPSPort = 8443;
  settings.CertificateSet = true;
  settings.HostName = "node.example";
  TTestHTTPServer server(settings, true);
  const std::string answer =
      Curl("-i -H 'Host: evil.example' '" + server.URL() + "/web/a%20b.txt?x=1&y=%2F'");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 302 Moved Temporarily");
  EXPECT_EQ(Field(answer, "Location"), "https://node.example:8443/web/a%20b.txt?x=1&y=%2F");
  // The body is JSON, as its type says.
  EXPECT_EQ(Field(answer, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(Body(answer), "\"302 Moved Temporarily\"");
  EXPECT_EQ(WebCounters().Logins, 0);
  EXPECT_EQ(WebCounters().Requests, 0);
}

TEST_F(HTTPInterface, SeveralRequestsOnOneKeptOpenConnection) {
  TTestHTTPServer server;
  const std::string out = Curl("-i '" + server.URL() + "/record/read?id=1' '" + server.URL() + "/record/read?id=2' '" +
                               server.URL() + "/keepalive?id=3'");
  EXPECT_EQ(server.Accepted(), 1);
  for (const char* id : {"\"id\": \"1\"", "\"id\": \"2\"", "\"id\": \"3\""}) EXPECT_NE(out.find(id), std::string::npos) << id;
  EXPECT_EQ(WebCounters().Requests, 3);
}

TEST_F(HTTPInterface, LargeFileIsStreamedInPiecesWithTheTypeOfItsExtension) {
  TTestHTTPServer server({}, false, "text/plain txt");
  const std::string path = fDir.Path() + "/big.txt";
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 48; ++i) out << block;
  }
  const std::string copy = fDir.Path() + "/copy.txt";
  const std::string result =
      Curl("-o " + copy + " -w '%{http_code} %{content_type} %{size_download}' '" + server.URL() + "/web/big.txt'");
  EXPECT_EQ(result, "200 text/plain " + std::to_string(48 << 20));
  EXPECT_TRUE(test::ReadFile(copy) == test::ReadFile(path));
  EXPECT_LE(server.LargestWrite(), size_t(65536));

  // A generated stream.
  const std::string module = Curl("-i '" + server.URL() + "/module/sales'");
  EXPECT_EQ(Field(module, "Content-Type"), "text/javascript");
  EXPECT_EQ(Body(module), "export const name = 'sales';\n");
}

TEST_F(HTTPInterface, RequestsPastACapAreAnsweredAndTheServerKeepsServing) {
  THTTPSettings settings;
  settings.MaxRequestLineSize = 512;
  settings.MaxHeaderSize = 4096;
  settings.MaxHeaderLines = 20;
  settings.MaxBodySize = 1024;
  TTestHTTPServer server(settings);
  const std::string url = server.URL() + "/record/add";
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' '" + url + "?q=" + std::string(600, 'x') + "'"), "414");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -H 'X-Big: " + std::string(5000, 'h') + "' '" + url + "'"), "431");
  std::string many;
  for (int i = 0; i < 25; ++i) many += " -H 'X-" + std::to_string(i) + ": 1'";
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}'" + many + " '" + url + "'"), "431");
  const std::string body = fDir.Path() + "/body.json";
  { std::ofstream(body) << "{\"a\": \"" << std::string(2000, 'b') << "\"}"; }
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' --data-binary @" + body + " '" +
                 url + "'"),
            "413");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' -H 'Transfer-Encoding: chunked' "
                 "--data-binary @" + body + " '" + url + "'"),
            "413");
  EXPECT_EQ(WebCounters().Requests, 0);
  const std::string fine = Curl("-i -H 'Content-Type: application/json' --data '{\"a\": 1, \"transactionId\": 5}' '" + url + "'");
  EXPECT_EQ(StatusLine(fine), "HTTP/1.1 200 OK");
  EXPECT_NE(Body(fine).find("\"a\": 1"), std::string::npos) << Body(fine);
  EXPECT_NE(Body(fine).find("\"transactionId\": 5"), std::string::npos);
  // A body that is no JSON object is an error of the request, answered as JSON text.
  const std::string bad = Curl("-i -H 'Content-Type: application/json' --data '[1]' '" + url + "'");
  EXPECT_EQ(StatusLine(bad), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(Body(bad), "\"The request body is not a JSON object\"");
}

TEST_F(HTTPInterface, ForwardedAddressOnlyFromTrustedProxies) {
  const std::string header = "-H 'X-Forwarded-For: 10.1.2.3, 192.0.2.7'";
  {
    TTestHTTPServer untrusted;
    EXPECT_NE(Curl(header + " '" + untrusted.URL() + "/record/read'").find("\"address\": \"127.0.0.1\""),
              std::string::npos);
  }
  THTTPSettings settings;
  settings.TrustedProxies = {"127.0.0.1"};
  TTestHTTPServer trusted(settings);
  EXPECT_NE(Curl(header + " '" + trusted.URL() + "/record/read'").find("\"address\": \"192.0.2.7\""), std::string::npos);
}

TEST_F(HTTPInterface, ClientsSharingASessionTakeTurns) {
  TTestHTTPServer server;
  const std::string token = Token(Curl("-i '" + server.URL() + "/record/read'"));
  ASSERT_EQ(token.size(), 32u);
  std::vector<std::thread> clients;
  std::vector<std::string> results(6);
  for (size_t i = 0; i < results.size(); ++i)
    clients.emplace_back([&, i] {
      std::string urls;
      for (int r = 0; r < 4; ++r) urls += " -o /dev/null '" + server.URL() + "/record/read?n=" + std::to_string(r) + "'";
      results[i] = Curl("-b 'IDHTTPSESSIONID=" + token + "' -w '%{http_code}'" + urls);
    });
  for (std::thread& t : clients) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, "200200200200");
  EXPECT_EQ(WebCounters().Logins, 1);
  EXPECT_EQ(WebCounters().Requests, 1 + 6 * 4);
  EXPECT_EQ(server.Connections().GetCount(), 1);
}

// Three free loopback ports (bound and let go).
std::vector<uint16_t> FreePorts(int count) {
  std::vector<int> sockets;
  std::vector<uint16_t> ports;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    sockets.push_back(fd);
    ports.push_back(ntohs(address.sin_port));
  }
  for (int fd : sockets) ::close(fd);
  return ports;
}

// The interface as the socket server's HTTP handler: TLS on the main and the HTTPS port (its
// self-signed certificate), plain HTTP redirected on the HTTP port.
TEST_F(HTTPInterface, ServesTheSocketServersConnections) {
  const std::vector<uint16_t> ports = FreePorts(3);
  TSocketServer server(SocketServerConnectionClassOf<test::TTestWebRecord>());
  TSocketServerSettings serverSettings = server.GetSettings();
  serverSettings.SelfSignedCertificateDir = fDir.Path() + "/certificate";
  server.SetSettings(serverSettings);
  server.SetPort(ports[0]);
  server.SetHttpPort(ports[1]);
  server.SetHTTPsPort(ports[2]);
  THTTPSettings settings;
  settings.HostName = "node.example";
  THTTPInterface http(server, settings);
  server.SetHTTPHandler(&http);
  server.Start();
  const std::string local = "127.0.0.1:";

  const std::string main = Curl("-i -k 'https://" + local + std::to_string(ports[0]) + "/record/read?id=1'");
  EXPECT_EQ(StatusLine(main), "HTTP/1.1 200 OK") << main;
  EXPECT_TRUE(std::regex_match(Field(main, "Set-Cookie"), std::regex("IDHTTPSESSIONID=[0-9a-f]{32}; .*; Secure")))
      << Field(main, "Set-Cookie");
  EXPECT_NE(Body(main).find("\"id\": \"1\""), std::string::npos);

  const std::string plain = Curl("-i 'http://" + local + std::to_string(ports[1]) + "/record/read?id=2'");
  EXPECT_EQ(StatusLine(plain), "HTTP/1.1 302 Moved Temporarily");
  EXPECT_EQ(Field(plain, "Location"), "https://node.example:" + std::to_string(ports[2]) + "/record/read?id=2");

  const std::string https = Curl("-i -k 'https://" + local + std::to_string(ports[2]) + "/record/read?id=3' 'https://" +
                                 local + std::to_string(ports[2]) + "/record/read?id=4'");
  EXPECT_NE(https.find("\"id\": \"3\""), std::string::npos) << https;
  EXPECT_NE(https.find("\"id\": \"4\""), std::string::npos);
  server.Stop();
  server.SetHTTPHandler(nullptr);
}

// The socket server tries each HTTP request on the I/O thread that read it: a quick one is served
// there, anything else (or one whose record is busy) on a worker.
TEST_F(HTTPInterface, QuickRequestsAreServedOnTheIOThreadOthersOnAWorker) {
  TSocketServer server(SocketServerConnectionClassOf<test::TTestWebRecord>());
  TSocketServerSettings serverSettings = server.GetSettings();
  serverSettings.AllowPlainTCP = true;
  server.SetSettings(serverSettings);
  server.SetPort(0);
  THTTPInterface http(server);
  server.SetHTTPHandler(&http);
  server.Start();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.GetBoundPort()) + "/record/read";
  auto value = [](const std::string& answer, const std::string& name) {
    std::smatch match;
    return std::regex_search(answer, match, std::regex("\"" + name + "\": \"([^\"]*)\"")) ? match[1].str() : "";
  };

  const std::string quick = Curl("-i -c " + Jar() + " '" + url + "?quick=1'");
  EXPECT_EQ(StatusLine(quick), "HTTP/1.1 200 OK") << quick;
  EXPECT_EQ(value(quick, "thread"), "Listener");
  const std::string slow = Curl("-i '" + url + "?id=2'");
  EXPECT_EQ(StatusLine(slow), "HTTP/1.1 200 OK");
  EXPECT_NE(value(slow, "thread"), "Listener");
  EXPECT_NE(value(slow, "thread"), "");
  EXPECT_NE(slow.find("\"id\": \"2\""), std::string::npos);
  EXPECT_EQ(WebCounters().Logins, 2);

  // The quick client's record is busy elsewhere: its next request waits for it on a worker.
  TSocketServerConnection* record =
      server.GetConnections().GetByServerConnectionID(std::stoll(value(quick, "record")));
  ASSERT_NE(record, nullptr);
  record->SyncLock();
  std::atomic<bool> answered{false};
  std::string busy;
  std::thread client([&] {
    busy = Curl("-i -b " + Jar() + " '" + url + "?quick=1'");
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(answered.load());
  record->SyncUnLock();
  client.join();
  EXPECT_EQ(StatusLine(busy), "HTTP/1.1 200 OK") << busy;
  EXPECT_EQ(value(busy, "record"), value(quick, "record"));
  EXPECT_NE(value(busy, "thread"), "Listener");
  EXPECT_EQ(WebCounters().Logins, 2);
  EXPECT_EQ(WebCounters().Requests, 3);
  server.Stop();
  server.SetHTTPHandler(nullptr);
}

// What curl does not send: a body without length, pipelined requests, a chunked body with a
// trailer, and a body that waits for "100 Continue".
TEST_F(HTTPInterface, PlainSocketFraming) {
  TTestHTTPServer server;
  {
    TRawClient client(server.Port());
    client.Send("POST /record/add HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n\r\n{\"a\": 1}");
    const std::string answer = client.ReadToClose();
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 411 Length required");
    EXPECT_TRUE(client.Closed());
  }
  {
    TRawClient client(server.Port());
    client.Send("GET /record/read?id=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /record/read?id=2 HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answers = client.ReadUntil("\"id\": \"2\"");
    const size_t one = answers.find("\"id\": \"1\"");
    const size_t two = answers.find("\"id\": \"2\"");
    EXPECT_NE(one, std::string::npos);
    EXPECT_NE(two, std::string::npos);
    EXPECT_LT(one, two);
  }
  {
    TRawClient client(server.Port());
    client.Send(
        "POST /record/add HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5;ext=1\r\n{\"a\":\r\n4\r\n \"b\"\r\n1\r\n}\r\n0\r\nAuthorization: Basic YWxpY2U6d29uZGVybGFuZA==\r\n\r\n");
    const std::string answer = client.ReadUntil("\n}");
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("\"a\": \"b\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"user\": \"anonymous\""), std::string::npos);
  }
  {
    TRawClient client(server.Port());
    client.Send("POST /record/add HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 8\r\n"
                "Expect: 100-continue\r\n\r\n");
    EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    client.Clear();
    client.Send("{\"a\": 2}");
    const std::string answer = client.ReadUntil("\n}");
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("\"a\": 2"), std::string::npos);

    client.Clear();
    client.Send("POST /record/add HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\nExpect: something\r\n\r\n");
    EXPECT_EQ(StatusLine(client.ReadToClose()), "HTTP/1.1 417 Expectation Failed");
  }
  {
    TRawClient client(server.Port());
    client.Send("GET /record/read HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n");
    EXPECT_EQ(StatusLine(client.ReadToClose()), "HTTP/1.1 400 Bad Request");
  }
  {
    // A method the server drops before the host sees it.
    TRawClient client(server.Port());
    client.Send("POST /record/add HTTP/1.1\r\nHost: x\r\nX-HTTP-Method: DELETE\r\nContent-Length: 0\r\n\r\n");
    const std::string answer = client.ReadUntil("\r\n\r\n200 OK");
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
  }
  EXPECT_EQ(WebCounters().Requests, 4);
}

}  // namespace
