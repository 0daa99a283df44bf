// The HTTP interface over in-memory pipes: the session cookie on a TLS connection, the sweep of
// invalid web records' connections and of stale session tokens, a request code without a row,
// and the Basic-authentication functions.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "Common.Environment.h"
#include "Common.RequestConsts.h"
#include "Socket.Request.h"
#include "Socket.Server.HTTP.h"
#include "Socket.ServerConnection.h"
#include "TestConnections.h"
#include "TestTempDir.h"
#include "TestWebHost.h"

using namespace kestrova;
using kestrova::test::MakePipe;
using kestrova::test::TPipeConnection;
using kestrova::test::TTestWebRecord;

namespace {

class HTTPInterfaceUnit : public ::testing::Test {
protected:
  void SetUp() override {
    test::RegisterTestRequestTable();
    TEnvironmentOptions options;
    options.Root = fDir.Path();
    options.TempDir = fDir.Path() + "/tmp";
    ResetEnvironment(options);
  }
  void TearDown() override { ResetEnvironment({}); }

  // One request on a fresh pipe: what the interface answered, and whether it kept the pipe open.
  std::string Serve(THTTPInterface& http, const std::string& requestLine, const std::string& rest,
                    THTTPArrival arrival, bool* open = nullptr) {
    auto [server, client] = MakePipe();
    client->Write(rest);
    TSocketServerContext context(*server);
    const bool kept = http.OnExecuteHTTP(context, requestLine, arrival);
    if (open) *open = kept;
    fConnections.ReleaseContext(context, false);
    return server->Written();
  }

  test::TTempDir fDir{"http-unit"};
  TSocketServerConnections fConnections{nullptr, SocketServerConnectionClassOf<TTestWebRecord>()};
  TMIMETable fMIME;
};

TEST_F(HTTPInterfaceUnit, SessionCookieIsSecureOnTLS) {
  THTTPInterface http(fConnections, fMIME);
  bool open = false;
  const std::string secure = Serve(http, "GET /record/read HTTP/1.1", "Host: x\r\n\r\n", {443, true}, &open);
  EXPECT_NE(secure.find("; SameSite=Lax; HttpOnly; Secure\r\n"), std::string::npos) << secure;
  EXPECT_TRUE(open);
  const std::string plain = Serve(http, "GET /record/read HTTP/1.1", "Host: x\r\n\r\n", {80, false});
  EXPECT_NE(plain.find("; SameSite=Lax; HttpOnly\r\n"), std::string::npos) << plain;
  EXPECT_EQ(http.SessionTokenCount(), 2u);
}

TEST_F(HTTPInterfaceUnit, ConnectionCloseAndHTTP10KeepAlive) {
  THTTPInterface http(fConnections, fMIME);
  struct TCase {
    const char* Line;
    const char* Header;
    bool Open;
  };
  const TCase cases[] = {
      {"GET /record/read HTTP/1.1", "Host: x\r\nConnection: Close\r\n\r\n", false},
      {"GET /record/read HTTP/1.1", "Host: x\r\n\r\n", true},
      // Without the field a connection stays open, whatever the version.
      {"GET /record/read HTTP/1.0", "\r\n", true},
      {"GET /record/read HTTP/1.0", "Connection: upgrade\r\n\r\n", false},
      {"GET /record/read HTTP/1.0", "Connection: keep-alive\r\n\r\n", true},
  };
  for (const TCase& c : cases) {
    bool open = !c.Open;
    const std::string answer = Serve(http, c.Line, c.Header, {80, false}, &open);
    EXPECT_EQ(open, c.Open) << c.Line << " " << c.Header;
    EXPECT_NE(answer.find(c.Open ? "Connection: keep-alive\r\n" : "Connection: close\r\n"), std::string::npos);
  }
}

TEST_F(HTTPInterfaceUnit, HostFieldsAndFoldedLinesAsStrictAsTheStandard) {
  THTTPInterface http(fConnections, fMIME);
  struct TCase {
    const char* Line;
    const char* Header;
    bool Served;
  };
  const TCase cases[] = {
      {"GET /record/read HTTP/1.1", "Host: x\r\nHost: y\r\n\r\n", false},
      {"GET /record/read HTTP/1.1", "Host: x\r\nhost: x\r\n\r\n", false},
      {"GET /record/read HTTP/1.0", "Host: x\r\nHost: y\r\n\r\n", false},
      {"GET /record/read HTTP/1.1", "Host: a b\r\n\r\n", false},
      {"GET /record/read HTTP/1.1", "Host: a, b\r\n\r\n", false},
      {"GET /record/read HTTP/1.1", "Host: x:80a\r\n\r\n", false},
      {"GET /record/read HTTP/1.1", "Host: [::1\r\n\r\n", false},
      {"GET /record/read HTTP/1.1", "Host: x\r\nX-A: 1\r\n 2\r\n\r\n", false},
      {"GET /record/read HTTP/1.1", "Host: x\r\nX-A: 1\r\n\t2\r\n\r\n", false},
      {"GET /record/read HTTP/1.1", " Host: x\r\n\r\n", false},
      {"GET /record/read HTTP/1.1", "Host: node.example:8090\r\n\r\n", true},
      {"GET /record/read HTTP/1.1", "Host: [::1]:8090\r\n\r\n", true},
      {"GET /record/read HTTP/1.1", "Host: 192.0.2.1\r\n\r\n", true},
      {"GET /record/read HTTP/1.1", "Host: a%41.example\r\n\r\n", true},
      {"GET /record/read HTTP/1.0", "\r\n", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Line) + " | " + c.Header);
    test::WebCounters().Reset();
    bool open = true;
    const std::string answer = Serve(http, c.Line, c.Header, {80, false}, &open);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.Served ? "HTTP/1.1 200 OK" : "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(test::WebCounters().Requests, c.Served ? 1 : 0);
    EXPECT_EQ(open, c.Served);
  }
}

TEST_F(HTTPInterfaceUnit, EveryAnswerSaysNosniffAndOverTLSStrictTransportSecurity) {
  const std::string nosniff = "\r\nX-Content-Type-Options: nosniff\r\n";
  const std::string hsts = "\r\nStrict-Transport-Security: max-age=31536000\r\n";
  THTTPInterface http(fConnections, fMIME);
  const std::string secure = Serve(http, "GET /record/read HTTP/1.1", "Host: x\r\n\r\n", {443, true});
  EXPECT_NE(secure.find(nosniff), std::string::npos) << secure;
  EXPECT_NE(secure.find(hsts), std::string::npos);
  const std::string plain = Serve(http, "GET /record/read HTTP/1.1", "Host: x\r\n\r\n", {80, false});
  EXPECT_NE(plain.find(nosniff), std::string::npos);
  EXPECT_EQ(plain.find("Strict-Transport-Security"), std::string::npos);
  // Refused before anything is processed: the fields are there too.
  const std::string refused = Serve(http, "GET /record/read HTTP/1.1", "\r\n", {443, true});
  EXPECT_EQ(refused.rfind("HTTP/1.1 400 ", 0), 0u);
  EXPECT_NE(refused.find(nosniff), std::string::npos);
  EXPECT_NE(refused.find(hsts), std::string::npos);

  // The configured fields say otherwise: a value of their own, or none at all.
  THTTPSettings settings;
  settings.WebResponseHeaders = {"Strict-Transport-Security: max-age=60", "x-content-type-options:", "X-Extra: 1"};
  THTTPInterface configured(fConnections, fMIME, settings);
  const std::string own = Serve(configured, "GET /record/read HTTP/1.1", "Host: x\r\n\r\n", {443, true});
  EXPECT_EQ(own.find("X-Content-Type-Options"), std::string::npos) << own;
  EXPECT_NE(own.find("\r\nStrict-Transport-Security: max-age=60\r\n"), std::string::npos);
  EXPECT_EQ(own.find(hsts), std::string::npos);
  EXPECT_NE(own.find("\r\nX-Extra: 1\r\n"), std::string::npos);
}

TEST_F(HTTPInterfaceUnit, SweepClosesInvalidWebConnectionsAndForgetsTheirTokens) {
  THTTPInterface http(fConnections, fMIME);
  Serve(http, "GET /record/read HTTP/1.1", "Host: x\r\n\r\n", {80, false});
  ASSERT_EQ(fConnections.GetCount(), 1);
  ASSERT_EQ(http.SessionTokenCount(), 1u);

  // A second web client whose record is attached to a live connection, then goes invalid.
  auto [server, client] = MakePipe();
  TSocketServerContext context(*server);
  client->Write("Host: x\r\n\r\n");
  ASSERT_TRUE(http.OnExecuteHTTP(context, "GET /record/read HTTP/1.1", {80, false}));
  TSocketServerConnection* record = context.GetData();
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->GetIsHTTP());
  EXPECT_EQ(record->GetComputer(), "Web");
  EXPECT_EQ(record->GetApplicationType(), "web");
  fConnections.ToArray().front()->SetNotValid();
  record->SetNotValid();

  http.CleanupInvalidHTMLConnections(nullptr);
  EXPECT_FALSE(server->Connected());
  EXPECT_EQ(http.SessionTokenCount(), 0u);
  fConnections.ReleaseContext(context, false);
}

TEST_F(HTTPInterfaceUnit, PathWithoutRowIsAnUnknownRequest) {
  TRequestMappings::InitMappings({TRequestMapping::Create(TRequests::Login, "/login", {rmoDecodeBodyToParams})});
  THTTPInterface http(fConnections, fMIME);
  const std::string answer = Serve(http, "GET /<b>x%3C/b%3E HTTP/1.1", "Host: x\r\n\r\n", {80, false});
  EXPECT_EQ(answer.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u);
  EXPECT_NE(answer.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "\"/\\u003cb\\u003ex\\u003c/b\\u003e is unknown request\"");
  EXPECT_EQ(fConnections.GetCount(), 0);
}

TEST_F(HTTPInterfaceUnit, KeptOpenConnectionWaitsOnlyWhileItsRecordIsValid) {
  THTTPSettings settings;
  settings.ReadTimeout = 20;
  THTTPInterface http(fConnections, fMIME, settings);
  auto [server, client] = MakePipe();
  TSocketServerContext context(*server);
  client->Write("Host: x\r\n\r\n");
  ASSERT_TRUE(http.OnExecuteHTTP(context, "GET /record/read HTTP/1.1", {80, false}));
  TSocketServerConnection* record = context.GetData();
  ASSERT_NE(record, nullptr);
  std::thread invalidate([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    record->SetNotValid();
  });
  // Waits in rounds of the read time-out until the record goes invalid, then closes.
  EXPECT_FALSE(http.OnExecuteHTTP(context, std::string(), {80, false}));
  invalidate.join();
  EXPECT_FALSE(server->Connected());
  fConnections.ReleaseContext(context, false);
}

TEST_F(HTTPInterfaceUnit, FirstBytesOfTheRequestLineReadOnFromTheConnection) {
  THTTPInterface http(fConnections, fMIME);
  auto [server, client] = MakePipe();
  // What a socket server read to tell the protocol, then the rest of two requests.
  client->Write("ord/read?id=4 HTTP/1.1\r\nHost: x\r\n\r\nGET /keepalive HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  TSocketServerContext context(*server);
  http.ServeConnection(context, "GET /rec", {80, false}, false);
  fConnections.ReleaseContext(context, false);
  const std::string answers = server->Written();
  EXPECT_NE(answers.find("\"request\": 109"), std::string::npos) << answers;
  EXPECT_NE(answers.find("\"id\": \"4\""), std::string::npos);
  EXPECT_NE(answers.find("\"request\": 220"), std::string::npos);
  EXPECT_FALSE(server->Connected());
}

TEST_F(HTTPInterfaceUnit, LoggedRequestLinesHideThePasswords) {
  EXPECT_EQ(HTTPRequestLineForLog("GET /login?username=bob&password=s3cret&NewPassWord=x&pw HTTP/1.1"),
            "GET /login?username=bob&password=****&NewPassWord=****&pw HTTP/1.1");
  EXPECT_EQ(HTTPRequestLineForLog("GET /record/read?id=1 HTTP/1.1"), "GET /record/read?id=1 HTTP/1.1");
  EXPECT_EQ(HTTPRequestLineForLog("GET /login?pass%77ord=x HTTP/1.1"), "GET /login?pass%77ord=**** HTTP/1.1");
}

TEST_F(HTTPInterfaceUnit, BasicAuthentication) {
  const std::string field = CreateBasicAuthentication("Basic", "alice", "won:der");
  EXPECT_EQ(field, "Basic YWxpY2U6d29uOmRlcg==");
  std::string user = "u", password = "p";
  EXPECT_TRUE(ParseBasicAuthentication("bAsIc", field.substr(6), user, password));
  EXPECT_EQ(user, "alice");
  EXPECT_EQ(password, "won:der");
  user = "u";
  EXPECT_FALSE(ParseBasicAuthentication("Digest", "x", user, password));
  EXPECT_EQ(user, "u");
}

}  // namespace

TEST_F(HTTPInterfaceUnit, CookielessRequestsLeaveABoundedNumberOfRecordsAndTokens) {
  // A load generator sends no cookie: every request makes a record and a token, and neither may
  // pile up however many come (the unused ones beyond the cap go, their tokens after them).
  constexpr int kRequests = 100000, kPerConnection = 1000;
  fConnections.SetMaxUnusedRecords(500);
  THTTPInterface http(fConnections, fMIME);
  test::WebCounters().Reset();
  int32_t mostRecords = 0;
  size_t mostTokens = 0;
  for (int served = 0; served < kRequests;) {
    auto [server, client] = MakePipe();
    TSocketServerContext context(*server);
    for (int i = 0; i < kPerConnection; ++i, ++served) {
      client->Write("Host: x\r\n\r\n");
      ASSERT_TRUE(http.OnExecuteHTTP(context, "GET /record/read HTTP/1.1", {80, false}));
      mostRecords = std::max(mostRecords, fConnections.GetCount());
      mostTokens = std::max(mostTokens, http.SessionTokenCount());
    }
    fConnections.ReleaseContext(context, false);
  }
  EXPECT_EQ(test::WebCounters().Requests, kRequests);
  EXPECT_LE(mostRecords, 500 + 1);
  EXPECT_LE(mostTokens, size_t(2 * (500 + 1) + 1024 + 1));
}

TEST_F(HTTPInterfaceUnit, CookielessStaticFilesLeaveNoRecordAndNoCookie) {
  // A static file needs no session state: the cookieless, anonymous requests of one kept-open
  // connection share one record, logged in once, named by no cookie and gone with the
  // connection; a login, a cookie or another request still gets a lasting record and its cookie.
  std::ofstream(fDir.Path() + "/a.txt") << "abc";
  test::SetWebFileRoot(fDir.Path());
  THTTPInterface http(fConnections, fMIME);
  test::WebCounters().Reset();
  auto serveOn = [&](TSocketServerContext& context, TPipeConnection& server, TPipeConnection& client,
                     const std::string& line, const std::string& fields) {
    const size_t before = server.Written().size();
    client.Write("Host: x\r\n" + fields + "\r\n");
    EXPECT_TRUE(http.OnExecuteHTTP(context, line, {80, false}));
    return server.Written().substr(before);
  };
  {
    auto [server, client] = MakePipe();
    TSocketServerContext context(*server);
    TSocketServerConnection* passing = nullptr;
    for (int i = 0; i < 3; ++i) {
      const std::string answer = serveOn(context, *server, *client, "GET /web/a.txt HTTP/1.1", "");
      EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
      EXPECT_EQ(answer.substr(answer.size() - 5), "\r\nabc");
      EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos) << answer;
      if (i == 0) passing = context.GetData();
      EXPECT_EQ(context.GetData(), passing);
    }
    ASSERT_NE(passing, nullptr);
    EXPECT_TRUE(passing->GetPassing());
    EXPECT_EQ(fConnections.GetCount(), 1);
    EXPECT_EQ(http.SessionTokenCount(), 0u);
    EXPECT_EQ(test::WebCounters().Logins, 1);
    fConnections.ReleaseContext(context, false);
    EXPECT_EQ(fConnections.GetCount(), 0);
  }
  struct TCase {
    const char* Line;
    const char* Fields;
    bool Cookie;
  };
  const TCase cases[] = {
      {"GET /record/read HTTP/1.1", "", true},
      {"GET /web/a.txt HTTP/1.1", "Authorization: Basic YWxpY2U6d29uZGVybGFuZA==\r\n", true},
      {"GET /web/a.txt HTTP/1.1", "", false},
  };
  for (const TCase& c : cases) {
    auto [server, client] = MakePipe();
    TSocketServerContext context(*server);
    const int32_t before = fConnections.GetCount();
    const std::string answer = serveOn(context, *server, *client, c.Line, c.Fields);
    EXPECT_EQ(answer.find("Set-Cookie: IDHTTPSESSIONID=") != std::string::npos, c.Cookie) << c.Line << answer;
    ASSERT_NE(context.GetData(), nullptr);
    EXPECT_EQ(context.GetData()->GetPassing(), !c.Cookie) << c.Line << c.Fields;
    fConnections.ReleaseContext(context, false);
    EXPECT_EQ(fConnections.GetCount(), before + (c.Cookie ? 1 : 0)) << c.Line << c.Fields;
  }
  // A static file asked for with the cookie of a lasting record is served by that record.
  const int32_t records = fConnections.GetCount();
  const size_t tokens = http.SessionTokenCount();
  auto [server, client] = MakePipe();
  TSocketServerContext context(*server);
  const std::string first = Serve(http, "GET /record/read HTTP/1.1", "Host: x\r\n\r\n", {80, false});
  ASSERT_NE(first.find("IDHTTPSESSIONID="), std::string::npos);
  const size_t from = first.find("IDHTTPSESSIONID=") + 16;
  const std::string token = first.substr(from, first.find(';', from) - from);
  const std::string answer =
      serveOn(context, *server, *client, "GET /web/a.txt HTTP/1.1", "Cookie: IDHTTPSESSIONID=" + token + "\r\n");
  EXPECT_NE(answer.find("Set-Cookie: IDHTTPSESSIONID=" + token + ";"), std::string::npos) << answer;
  ASSERT_NE(context.GetData(), nullptr);
  EXPECT_FALSE(context.GetData()->GetPassing());
  fConnections.ReleaseContext(context, false);
  EXPECT_EQ(fConnections.GetCount(), records + 1);
  EXPECT_EQ(http.SessionTokenCount(), tokens + 1);
}
