// HTTP requests and answers: the body and URL parameters of a request (plain JSON, the internal
// format, refusals), the languages of "Accept-Language", the answer's header block, HEAD and
// status answers without a body, files by their MIME type and "If-Modified-Since", streams, the
// JSON answer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <memory>
#include <string>

#include "Common.Environment.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Common.Serialization.JSON.h"
#include "Socket.Request.HTTP.h"
#include "Socket.Server.h"
#include "TestConnections.h"
#include "TestErrorOf.h"
#include "TestTempDir.h"

using namespace kestrova;
using kestrova::test::ErrorOf;
using kestrova::test::MakePipe;

namespace {

class HTTPMapping : public ::testing::Test {
protected:
  void SetUp() override {
    test::RegisterTestRequestTable();
    TEnvironmentOptions options;
    options.Root = fDir.Path();
    options.TempDir = fDir.Path() + "/tmp";
    ResetEnvironment(options);
  }
  void TearDown() override { ResetEnvironment({}); }

  // A request as the HTTP interface leaves it before ReadData.
  std::unique_ptr<THTTPRequest> Request(const std::string& method, const std::string& path,
                                        const std::string& contentType = {}, const std::string& body = {},
                                        const std::string& query = {}) {
    auto request = std::make_unique<THTTPRequest>(nullptr);
    request->SetCommand(method);
    request->SetCommandType(HTTPCommandTypeOf(method));
    request->SetDocument(path);
    request->SetContentType(contentType);
    if (!body.empty()) request->SetPostStream(new TMemoryStream(body));
    request->DecodeAndSetParams(query);
    return request;
  }

  // Everything the answer wrote: header block and body.
  std::string Written(const std::function<void(THTTPResponse&)>& fill, THTTPRequest* request = nullptr) {
    auto [server, client] = MakePipe();
    THTTPResponse response(server.get(), request, &fMIME);
    fill(response);
    return server->Written();
  }

  test::TTempDir fDir{"http-mapping"};
  TMIMETable fMIME;
};

std::string Header(const std::string& answer) { return answer.substr(0, answer.find("\r\n\r\n") + 4); }
std::string Body(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

TEST_F(HTTPMapping, PlainJSONBodyBecomesParametersWhereTheRowAsksForIt) {
  auto request = Request("POST", "/record/add", "application/json; charset=utf-8", R"({"a": 1, "transactionId": 5})");
  request->ReadData();
  EXPECT_EQ(request->GetRequestID(), TRequests::RecordAdd);
  EXPECT_EQ(request->GetTransactionID(), 5);
  EXPECT_FALSE(request->GetInternalFormat());
  ASSERT_EQ(request->GetParams()->Count(), 1);
  EXPECT_EQ(V2Int(request->GetParams()->Value("a")), 1);

  // "/app/x" is the wildcard row without the option: the body stays a body.
  auto app = Request("POST", "/app/x", "application/json", R"({"a": 1, "transactionId": 5})");
  app->ReadData();
  EXPECT_EQ(app->GetRequestID(), TRequests::AppAny);
  EXPECT_EQ(app->GetRequestQuery(), "x");
  EXPECT_EQ(app->GetParams()->Count(), 0);
  EXPECT_EQ(app->GetTransactionID(), 0);
}

TEST_F(HTTPMapping, BodyMembersKeepTheirJSONValues) {
  auto request = Request("PUT", "/record/add", "Application/JSON",
                         R"({"text": "a \"b\"", "big": 12345678901234, "list": [1, 2], "none": null, "TRANSACTIONID": -3})");
  request->ReadData();
  EXPECT_EQ(request->GetTransactionID(), -3);
  TParameters* params = request->GetParams();
  EXPECT_EQ(V2Str(params->Value("text")), "a \"b\"");
  EXPECT_EQ(V2Int64(params->Value("big")), 12345678901234);
  EXPECT_EQ(VarArrayElementCount(params->Value("list")), 2);
  EXPECT_TRUE(params->Exists("none"));
  EXPECT_FALSE(params->Exists("transactionId"));
}

TEST_F(HTTPMapping, InternalFormatIsReadAsTheRequestObject) {
  auto empty = Request("POST", "/record/read", "application/json", R"({"params": [], "tid": 9})");
  empty->ReadData();
  EXPECT_TRUE(empty->GetInternalFormat());
  EXPECT_EQ(empty->GetTransactionID(), 9);
  EXPECT_EQ(empty->GetParams()->Count(), 0);

  auto full = Request("POST", "/record/read", "application/json",
                      R"({"tid": 4, "cid": 11, "sid": 12, "Params": [{"name": "id", "value": "x1"}]})");
  full->ReadData();
  EXPECT_TRUE(full->GetInternalFormat());
  EXPECT_EQ(full->GetClientConnectionID(), 11);
  EXPECT_EQ(full->GetServerConnectionID(), 12);
  EXPECT_EQ(V2Str(full->GetParams()->Value("id")), "x1");
}

TEST_F(HTTPMapping, BodiesThatAreNoJSONObjectAreRefused) {
  struct TCase {
    const char* Body;
    const char* Fault;
  };
  const TCase cases[] = {
      {"[1, 2]", "not a JSON object"},
      {"\"text\"", "not a JSON object"},
      {"{\"a\": 1", "no valid JSON"},
      {"{\"a\": 1} {", "no valid JSON"},
      {"{\"a\": 1, \"transactionId\": 1.5}", "not a valid integer"},
      {"{\"a\": 1, \"transactionId\": \"7\"}", "not a valid integer"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Body);
    auto request = Request("POST", "/record/add", "application/json", c.Body);
    EXPECT_NE(ErrorOf([&] { request->ReadData(); }).find(c.Fault), std::string::npos);
    EXPECT_THROW(request->ReadData(), EMalformedInput);
  }
  std::string deep(600, '[');
  auto nested = Request("POST", "/record/add", "application/json", "{\"a\": " + deep);
  EXPECT_NE(ErrorOf([&] { nested->ReadData(); }).find("deeper"), std::string::npos);
  EXPECT_THROW(nested->ReadData(), EMalformedInput);

  // Values of a kind the parameters cannot take, in either form, are bad input as well, and the
  // request keeps nothing of them.
  for (const char* body : {R"({"a": 1, "b": {"value": "1", "type": "nonsense"}})", R"({"transactionId": 3, "a": 1e999})",
                           R"({"params": [], "tid": "x"})", R"({"params": [{"name": "a", "value": {"value": "1", "type": "?"}}]})",
                           "\xEF\xBB\xBF{}", "{\"a\": \"\xFF\"}"}) {
    SCOPED_TRACE(body);
    auto request = Request("POST", "/record/add", "application/json", body, "q=1");
    EXPECT_THROW(request->ReadData(), EMalformedInput);
    EXPECT_EQ(request->GetParams()->Count(), 0);
    EXPECT_EQ(request->GetTransactionID(), 0);
  }
}

// A body member reads as the same value as that value in the parameter list's JSON form.
TEST_F(HTTPMapping, BodyMembersReadAsTheParameterListReadsTheirValues) {
  const char* values[] = {"1", "-0", "1.0", "1.50", "2e3", "-12345678901234", "18446744073709551615",
                          "0.1", "\"t\\u00e9xt\"", "null", "true", "false", "[]", "[1, \"a\", null]",
                          "[[1], {\"b\": 2}]", "{}", "{\"x\": [1, 2]}",
                          R"({"value": "5", "type": "int64"})", R"({"kind": "array", "type": "int64", "value": "0100000002000000"})",
                          R"({"value": "2024-01-02T03:04:05.000Z", "type": "date"})"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    auto request = Request("POST", "/record/add", "application/json", std::string("{\"v\": ") + value + ", \"w\": 0}");
    ASSERT_NO_THROW(request->ReadData()) << ErrorOf([&] { request->ReadData(); });
    ASSERT_EQ(request->GetParams()->Count(), 2);
    TRef<TParameters> list = MakeRef<TParameters>();
    list->FromString(std::string(R"([{"name": "v", "value": )") + value + "}]");
    const Variant& got = *request->GetParams()->PValue("v");
    const Variant& expected = *list->PValue("v");
    EXPECT_EQ(got.Type(), expected.Type());
    EXPECT_EQ(VariantToString(got, kJSONTextOptions), VariantToString(expected, kJSONTextOptions));
  }
  // Members of the same name stay apart, in their order.
  auto twice = Request("POST", "/record/add", "application/json", R"({"a": 1, "A": 2, "a": 3})");
  twice->ReadData();
  ASSERT_EQ(twice->GetParams()->Count(), 3);
  EXPECT_EQ(twice->GetParams()->Parameter(1)->IParameter_GetName(), "A");
  EXPECT_EQ(V2Int(twice->GetParams()->Value(2)), 3);
}

TEST_F(HTTPMapping, BodyParametersWinOverURLParameters) {
  auto request = Request("POST", "/record/read", "application/json", R"({"id": "body"})", "id=7&flag&x=a+b%21");
  request->ReadData();
  TParameters* params = request->GetParams();
  EXPECT_EQ(V2Str(params->Value("id")), "body");
  ASSERT_TRUE(params->Exists("flag"));
  EXPECT_FALSE(VarIsAssigned(params->Value("flag")));
  EXPECT_EQ(V2Str(params->Value("x")), "a b!");
  // GET bodies and other media types are never decoded.
  auto get = Request("GET", "/record/read", "application/json", R"({"id": "body"})", "id=7");
  get->ReadData();
  EXPECT_EQ(V2Str(get->GetParams()->Value("id")), "7");
}

TEST_F(HTTPMapping, AcceptLanguagesBestFirst) {
  struct TCase {
    const char* Header;
    const char* Languages;
  };
  const TCase cases[] = {
      {"de-CH, en;q=0.8, fr;q=0.9", "de-ch,fr,en"},
      {"en;q=abc, fr;q=0.5", "en,fr"},
      {" it ;q= 0.5 ,ES;q=0.7", "es,it"},
      {"", ""},
  };
  for (const TCase& c : cases) {
    THTTPRequest request(nullptr);
    if (*c.Header) request.RawHeaders().Add("Accept-Language", c.Header);
    EXPECT_EQ(request.GetAcceptLanguages(), c.Languages) << c.Header;
  }
}

TEST_F(HTTPMapping, RequestCodeWithoutRowIsRefused) {
  THTTPRequest request(nullptr);
  request.SetRequestID(424242);
  EXPECT_EQ(ErrorOf([&] { request.GetRequest(); }), "Unrecoginzed THTTPRequest.Request");
  request.SetDocument("/record/add");
  EXPECT_EQ(request.GetRequest(), "/record/add");
}

TEST_F(HTTPMapping, JSONAnswerWithoutResultsIsTheEmptyPrettyObject) {
  auto request = Request("GET", "/record/read");
  const std::string answer = Written(
      [&](THTTPResponse& r) {
        r.WriteData(request.get());
        r.WriteContent();
      },
      request.get());
  EXPECT_EQ(Body(answer), "{\n\n}");
  EXPECT_NE(Header(answer).find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(Header(answer).find("Content-Length: 4\r\n"), std::string::npos);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(HTTPMapping, HeaderBlockCarriesCookiesRedirectsAndChallenges) {
  const std::string answer = Written([](THTTPResponse& r) {
    THTTPCookie cookie{"IDHTTPSESSIONID", "abc", "/", "", "Lax", true, true};
    r.AddCookie(cookie);
    r.SetCloseConnection(false);
    r.CustomHeaders().Add("X-Frame-Options", "DENY");
    r.Redirect("https://node:8443/a%20b?x=1");
    r.WriteContent();
  });
  const std::string header = Header(answer);
  EXPECT_EQ(header.rfind("HTTP/1.1 302 Moved Temporarily\r\n", 0), 0u);
  EXPECT_NE(header.find("\r\nSet-Cookie: IDHTTPSESSIONID=abc; Path=/; SameSite=Lax; HttpOnly; Secure\r\n"),
            std::string::npos);
  EXPECT_NE(header.find("\r\nLocation: https://node:8443/a%20b?x=1\r\n"), std::string::npos);
  EXPECT_NE(header.find("\r\nConnection: keep-alive\r\n"), std::string::npos);
  EXPECT_NE(header.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos);
  EXPECT_NE(header.find("\r\nServer: Kestrova\r\n"), std::string::npos);
  EXPECT_NE(header.find("\r\nDate: "), std::string::npos);
  // The default body is a JSON string, as its type says, and counted, so a kept-open connection
  // knows where the answer ends.
  EXPECT_EQ(Body(answer), "\"302 Moved Temporarily\"");
  EXPECT_NE(header.find("Content-Length: 23\r\n"), std::string::npos);
  EXPECT_NE(header.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);

  const std::string challenge = Written([](THTTPResponse& r) {
    r.SetAuthRealm("Kestrova");
    r.WriteContent();
  });
  EXPECT_EQ(challenge.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u);
  EXPECT_NE(challenge.find("\r\nWWW-Authenticate: Basic realm=\"Kestrova\"\r\n"), std::string::npos);
  EXPECT_EQ(Body(challenge), "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>");

  // A value cannot end its field early and smuggle another one in.
  const std::string smuggled = Written([](THTTPResponse& r) {
    r.SetLocation("/a\r\nSet-Cookie: evil=1");
    r.WriteHeader();
  });
  EXPECT_EQ(smuggled.find("\r\nSet-Cookie: evil"), std::string::npos);

  EXPECT_EQ(ErrorOf([&] {
              Written([](THTTPResponse& r) {
                r.WriteHeader();
                r.WriteHeader();
              });
            }),
            "Header has already been written.");
}

TEST_F(HTTPMapping, StatusCodesAndTheirPhrases) {
  THTTPResponse response(nullptr, nullptr, nullptr);
  EXPECT_FALSE(response.GetCloseConnection());
  response.SetResponseNo(431);
  EXPECT_EQ(response.GetResponseText(), "Request Header Fields Too Large");
  response.SetResponseNo(299);
  EXPECT_EQ(response.GetResponseText(), "Unknown Response Code");
  EXPECT_FALSE(response.GetCloseConnection());
  response.SetResponseNo(404);
  EXPECT_TRUE(response.GetCloseConnection());
}

TEST_F(HTTPMapping, AnswersWithoutBody) {
  auto head = Request("HEAD", "/record/read");
  const std::string headAnswer = Written(
      [](THTTPResponse& r) {
        r.SetContentText("{\"a\": 1}");
        r.WriteContent();
      },
      head.get());
  EXPECT_NE(headAnswer.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(Body(headAnswer), "");

  const std::string notModified = Written([](THTTPResponse& r) {
    r.SetResponseNo(304);
    r.WriteContent();
  });
  EXPECT_NE(notModified.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(Body(notModified), "");
}

TEST_F(HTTPMapping, FilesGoOutWithTheirTypeAndModificationTime) {
  const std::string path = fDir.Path() + "/picture.PNG";
  { std::ofstream(path, std::ios::binary) << std::string(200000, 'p'); }
  const int64_t mtime = 1700000000;
  utimbuf times{mtime, mtime};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
  fMIME.LoadText("image/png png");

  auto request = Request("GET", "/web/picture.PNG");
  auto serve = [&](const std::string& since) {
    request->RawHeaders().Set("If-Modified-Since", since);
    return Written(
        [&](THTTPResponse& r) {
          r.GetData()->Add(nullptr, false, false, path, "PNG", "", true);
          r.WriteData(request.get());
          if (!r.HeaderHasBeenWritten()) r.WriteContent();
        },
        request.get());
  };
  const std::string served = serve("");
  EXPECT_EQ(served.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(served.find("Content-Type: image/png\r\n"), std::string::npos);
  EXPECT_NE(served.find("Content-Length: 200000\r\n"), std::string::npos);
  EXPECT_NE(served.find("Last-Modified: " + DateTimeToHTTPDate(UnixToDateTime(mtime)) + "\r\n"), std::string::npos);
  EXPECT_EQ(Body(served), std::string(200000, 'p'));

  // Within two seconds of the file's time the client's copy is current.
  const std::string oneSecond = serve(DateTimeToHTTPDate(UnixToDateTime(mtime + 1)));
  EXPECT_EQ(oneSecond.rfind("HTTP/1.1 304 Not Modified\r\n", 0), 0u);
  EXPECT_EQ(Body(oneSecond), "");
  const std::string rfc850 = serve("Tuesday, 14-Nov-23 22:13:20 GMT");
  EXPECT_EQ(rfc850.rfind("HTTP/1.1 304", 0), 0u);
  const std::string threeSeconds = serve(DateTimeToHTTPDate(UnixToDateTime(mtime - 3)));
  EXPECT_EQ(threeSeconds.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(Body(threeSeconds).size(), 200000u);

  // A file that went away is not found (and ends the connection); a served stream keeps its type.
  std::remove(path.c_str());
  const std::string gone = Written(
      [&](THTTPResponse& r) {
        r.SmartServeFile(request.get(), path);
        EXPECT_TRUE(r.GetCloseConnection());
        r.WriteContent();
      },
      request.get());
  EXPECT_EQ(gone.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  // Nor is a folder or a FIFO in its place, which is not waited on for a writer.
  for (const bool fifo : {false, true}) {
    ASSERT_EQ(fifo ? ::mkfifo(path.c_str(), 0600) : ::mkdir(path.c_str(), 0700), 0);
    const std::string other = Written(
        [&](THTTPResponse& r) {
          EXPECT_FALSE(r.TryServeFile(request.get(), path));
          EXPECT_FALSE(r.HeaderHasBeenWritten());
          r.SmartServeFile(request.get(), path);
          r.WriteContent();
        },
        request.get());
    EXPECT_EQ(other.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << fifo;
    ASSERT_EQ(fifo ? std::remove(path.c_str()) : ::rmdir(path.c_str()), 0);
  }

  const std::string stream = Written(
      [&](THTTPResponse& r) {
        r.GetData()->Add(new TMemoryStream("console.log(1);"), false, true, "", "js", "", true);
        fMIME.LoadText("text/javascript js");
        r.WriteData(request.get());
      },
      request.get());
  EXPECT_NE(stream.find("Content-Type: text/javascript\r\n"), std::string::npos);
  EXPECT_EQ(Body(stream), "console.log(1);");
}

TEST_F(HTTPMapping, HTTPDatesReadInEveryForm) {
  const TDateTime expected = EncodeDateTime(1994, 11, 6, 8, 49, 37, 0);
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    TDateTime value = 0;
    ASSERT_TRUE(TryHTTPDateToDateTime(text, value)) << text;
    EXPECT_NEAR(value, expected, 1e-9) << text;
  }
  TDateTime value = 0;
  EXPECT_FALSE(TryHTTPDateToDateTime("yesterday", value));
  EXPECT_EQ(DateTimeToHTTPDate(expected), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST_F(HTTPMapping, QuotedTextsCannotBecomeMarkup) {
  EXPECT_EQ(HTTPQuotedText("/<script>\"x\"\n"), "\"/\\u003cscript\\u003e\\\"x\\\"\\n\"");
  EXPECT_EQ(HTTPQuotedText(std::string("a\xff", 2)), "\"a\xEF\xBF\xBD\"");
  EXPECT_EQ(URLEncodePath("/a b/ü?#"), "/a%20b/%C3%BC%3F%23");
  EXPECT_EQ(URLDecode("%41%2x+%", false), "A%2x+%");
}

TEST_F(HTTPMapping, SystemMIMEFilesAreReadFromTheirDistributionPaths) {
  testing::internal::CaptureStdout();
  TMIMETable table;
  table.LoadSystemFiles();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "Loading MIME: /etc/mime.types\nLoading MIME: /etc/htdig/mime.types\n"
            "Loading MIME: /usr/share/webmin/mime.types\n");
  table.LoadText("image/x-test xtest\n");
  EXPECT_EQ(table.GetFileMIMEType(".XTEST"), "image/x-test");
}

}  // namespace
