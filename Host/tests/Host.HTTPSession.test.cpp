// Host.HTTPSession.test.cpp - a session tried as a new user would, with curl over HTTP: root logs
// in with Basic authentication and the password of the node's first start, makes a data class and
// attaches it to the system storage, adds, reads, edits and deletes a record; a plain user without
// rights on the class is refused with a clear error, and the record stays as it was. A client that
// keeps its connection open and sends no cookie logs in once for all its requests with the same
// Authorization field, and is checked again after another field, a logout or a password change.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "Common.Data.h"
#include "Common.Parameters.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.Variant.h"
#include "Common.Utils.Crypto.h"
#include "HostNode.h"
#include "HostRecords.h"
#include "Socket.ClientConnection.h"

namespace kestrova {
namespace {

using DT = TDataClassField::DataType;

// A JSON object of text, flag and number members, in order.
class TBody {
public:
  TBody() { fWriter.StartObject(); }
  TBody& Text(const char* name, const std::string& value) {
    fWriter.Key(name);
    fWriter.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    return *this;
  }
  TBody& Flag(const char* name, bool value) {
    fWriter.Key(name);
    fWriter.Bool(value);
    return *this;
  }
  TBody& Number(const char* name, int value) {
    fWriter.Key(name);
    fWriter.Int(value);
    return *this;
  }
  std::string Done() {
    fWriter.EndObject();
    return fText.GetString();
  }

private:
  rapidjson::StringBuffer fText;
  rapidjson::Writer<rapidjson::StringBuffer> fWriter{fText};
};

// A parameter list in the text form that the node reads from "fields".
std::string FieldsText(const THostValues& values) {
  TRef<TParameters> list = MakeRef<TParameters>();
  for (const auto& [name, value] : values) list->Add(name, value);
  return list->ToString();
}

// One answer of the node: the HTTP status, the body, "success", the message of "error" and the
// result set of "data" (the binary form in Base64, as the node writes it).
struct TAnswer {
  std::string Status;
  std::string Body;
  bool Success = false;
  std::string Error;
  TRef<TData> Set;
  //! The value of the field in the set's only record; "(none)" without exactly one record.
  std::string Value(const char* field) const {
    if (!Set || Set->GetRecordsCount() != 1) return "(none)";
    return VarToStr(Set->GetValueByName(0, field));
  }
};

class HostHTTPSession : public ::testing::Test {
protected:
  void SetUp() override {
    fHttpPort = THostNode::FreePort();
    fNode = std::make_unique<THostNode>(THostOptions{.ExtraConfig = "HttpPort=" + std::to_string(fHttpPort) + "\n"});
    fNode->Start();
    // The passwords go to curl in files of the test's folder, never on a command line.
    std::ofstream(Credentials("root")) << "user = \"root:" << fNode->RootPassword() << "\"\n";
  }

  std::string Credentials(const std::string& user) const { return fNode->Folder() + "/" + user + ".curl"; }

  // POSTs the JSON body to the path as the user, the way a user of curl does.
  TAnswer Post(const std::string& user, const std::string& path, const std::string& body) {
    const std::string in = fNode->Folder() + "/request.json", out = fNode->Folder() + "/answer.json";
    std::ofstream(in, std::ios::binary) << body;
    TAnswer answer;
    answer.Status = ShellOutput("curl -sS --max-time 30 -K " + Credentials(user) +
                          " -H 'Content-Type: application/json' --data-binary @" + in + " -o " + out +
                          " -w '%{http_code}' http://127.0.0.1:" + std::to_string(fHttpPort) + path);
    answer.Body = FileText(out);
    rapidjson::Document json;
    json.Parse(answer.Body.c_str());
    if (json.HasParseError() || !json.IsObject()) return answer;
    answer.Success = json.HasMember("success") && json["success"].IsBool() && json["success"].GetBool();
    if (json.HasMember("data") && json["data"].IsString()) {
      TMemoryStream bytes(Base64Decode(json["data"].GetString()));
      answer.Set = MakeRef<TData>();
      answer.Set->LoadFromStream(&bytes, dsfBinary);
    }
    if (json.HasMember("error") && json["error"].IsString()) {
      // The error travels in its text form, whose line "Description=" holds the message.
      answer.Error = json["error"].GetString();
      if (const size_t at = answer.Error.find("Description="); at != std::string::npos) {
        answer.Error = answer.Error.substr(at + 12);
        answer.Error = answer.Error.substr(0, answer.Error.find("###"));
      }
    }
    return answer;
  }

  uint16_t fHttpPort = 0;
  std::unique_ptr<THostNode> fNode;
};

constexpr const char* kClass = "KSNOTE";
constexpr const char* kRecord = "0000000000000000000000000000AB01";

TEST_F(HostHTTPSession, RootWorksARecordOfANewClassAndAPlainUserIsRefused) {
  // Root, with the password of the first start.
  TAnswer answer = Post("root", "/keepalive", "{}");
  ASSERT_EQ(answer.Status, "200") << answer.Body;
  ASSERT_TRUE(answer.Success) << answer.Body;

  // A data class of two fields, attached to the system storage with its table.
  answer = Post("root", "/dataclass/add",
                TBody()
                    .Text("ID", "000000000000000000000000000C1A55")
                    .Text("fields", FieldsText({{"BASE", Variant(std::string())},
                                                {"NAME", Variant(std::string(kClass))},
                                                {"LABEL", Variant(std::string("Notes"))},
                                                {"FLAGS", Variant(int32_t(0))}}))
                    .Text("definition", ClassDefinitionText(kClass, {{"TITLE", DT::dtVarString, 80}, {"PAGES", DT::dtInteger, 0}}))
                    .Done());
  // Until the node makes data classes there is nothing to work on.
  if (answer.Error.find("is not built yet") != std::string::npos) GTEST_SKIP() << answer.Error;
  ASSERT_TRUE(answer.Success) << answer.Body;
  answer = Post("root", "/classstorage/attach",
                TBody().Text("CLS", kClass).Text("STORAGE", "SYSTEM").Flag("CREATESCH", true).Flag("ACTV", true).Done());
  ASSERT_TRUE(answer.Success) << answer.Body;

  // Add, read, edit, read.
  const auto read = [&](const std::string& user) {
    return Post(user, "/record/get", TBody().Text("CLS", kClass).Text("ID", kRecord).Done());
  };
  answer = Post("root", "/record/add",
                TBody()
                    .Text("CLS", kClass)
                    .Text("ID", kRecord)
                    .Text("fields", FieldsText({{"TITLE", Variant(std::string("first title"))}, {"PAGES", Variant(int32_t(12))}}))
                    .Done());
  ASSERT_TRUE(answer.Success) << answer.Body;
  answer = read("root");
  ASSERT_TRUE(answer.Success) << answer.Body;
  EXPECT_EQ(answer.Value("TITLE"), "first title") << answer.Body;
  EXPECT_EQ(answer.Value("PAGES"), "12") << answer.Body;
  answer = Post("root", "/record/edit",
                TBody()
                    .Text("CLS", kClass)
                    .Text("ID", kRecord)
                    .Text("fields", FieldsText({{"TITLE", Variant(std::string("second title"))}}))
                    .Done());
  ASSERT_TRUE(answer.Success) << answer.Body;
  answer = read("root");
  EXPECT_EQ(answer.Value("TITLE"), "second title") << answer.Body;
  EXPECT_EQ(answer.Value("PAGES"), "12") << answer.Body;

  // A plain user, made by root, logs in and is refused every change of the record.
  const std::string clerk = "00000000000000000000000000C1E4C0";
  answer = Post("root", "/grantee/add", TBody().Text("ID", clerk).Text("NAME", "clerk").Text("LABEL", "Clerk").Number("TYP", 1).Done());
  ASSERT_TRUE(answer.Success) << answer.Body;
  answer = Post("root", "/grantee/password/reset", TBody().Text("ID", clerk).Text("PWD", CryptPassword("clerk-password")).Done());
  ASSERT_TRUE(answer.Success) << answer.Body;
  std::ofstream(Credentials("clerk")) << "user = \"clerk:clerk-password\"\n";
  answer = Post("clerk", "/keepalive", "{}");
  ASSERT_TRUE(answer.Success) << answer.Body;
  for (const std::string& path : {std::string("/record/edit"), std::string("/record/delete")}) {
    SCOPED_TRACE(path);
    answer = Post("clerk", path,
                  TBody()
                      .Text("CLS", kClass)
                      .Text("ID", kRecord)
                      .Text("fields", FieldsText({{"TITLE", Variant(std::string("clerk's title"))}}))
                      .Done());
    EXPECT_EQ(answer.Status, "200") << answer.Body;
    EXPECT_FALSE(answer.Success) << answer.Body;
    EXPECT_NE(answer.Body.find("ExceptionClass=EAccessDenied"), std::string::npos) << answer.Body;
    EXPECT_NE(answer.Error.find("right granted on Notes"), std::string::npos) << answer.Body;
  }
  answer = read("root");
  EXPECT_EQ(answer.Value("TITLE"), "second title") << answer.Body;

  // Root deletes it: it is gone.
  answer = Post("root", "/record/delete", TBody().Text("CLS", kClass).Text("ID", kRecord).Done());
  ASSERT_TRUE(answer.Success) << answer.Body;
  answer = read("root");
  EXPECT_TRUE(answer.Success) << answer.Body;
  ASSERT_TRUE(answer.Set) << answer.Body;
  EXPECT_EQ(answer.Set->GetRecordsCount(), 0) << answer.Body;
  EXPECT_EQ(fNode->Stop(), 0) << fNode->StandardError();
}


// One kept-open HTTP connection that never sends a cookie, as a script's client often does.
class TKeptOpenClient {
public:
  explicit TKeptOpenClient(uint16_t port) : fSocket(fContext) {
    fSocket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  // POSTs the body with the Authorization field (none when empty): the status.
  int Post(const std::string& authorization, const std::string& path, const std::string& body = "{}") {
    namespace http = boost::beast::http;
    http::request<http::string_body> request{http::verb::post, path, 11};
    request.set(http::field::host, "127.0.0.1");
    if (!authorization.empty()) request.set(http::field::authorization, authorization);
    request.set(http::field::content_type, "application/json");
    request.keep_alive(true);
    request.body() = body;
    request.prepare_payload();
    http::write(fSocket, request);
    http::response<http::string_body> response;
    http::read(fSocket, fBuffer, response);
    if (!response.keep_alive()) Closed = true;
    return response.result_int();
  }
  bool Closed = false;

private:
  boost::asio::io_context fContext;
  boost::asio::ip::tcp::socket fSocket;
  boost::beast::flat_buffer fBuffer;
};

std::string Basic(const std::string& user, const std::string& password) {
  return "Basic " + Base64Encode(user + ":" + password, 0);
}

class HostHTTPKeptOpen : public ::testing::Test {
protected:
  void SetUp() override {
    fHttpPort = THostNode::FreePort();
    fNode = std::make_unique<THostNode>(THostOptions{.ExtraConfig = "HttpPort=" + std::to_string(fHttpPort) + "\n"});
    std::filesystem::create_directories(fNode->Root() + "/var/log/kestrova");
    std::ofstream(fNode->Root() + "/var/log/kestrova/kestrova.server.log.cfg") << "[Log]\nLogLevel=[Error, Operation]\n";
    fNode->Start();
    fRoot = Basic("root", fNode->RootPassword());
    // A plain user made by root: her logins are counted in the node's log.
    TKeptOpenClient admin(fHttpPort);
    ASSERT_EQ(admin.Post(fRoot, "/grantee/add",
                         TBody().Text("ID", kClerk).Text("NAME", "clerk").Text("LABEL", "Clerk").Number("TYP", 1).Done()),
              200);
    SetClerkPassword("clerk-password");
  }

  void SetClerkPassword(const std::string& password) {
    TKeptOpenClient admin(fHttpPort);
    ASSERT_EQ(admin.Post(fRoot, "/grantee/password/reset",
                         TBody().Text("ID", kClerk).Text("PWD", CryptPassword(password)).Done()),
              200);
  }

  // The clerk's logins that checked her password so far (a reused result writes no line).
  size_t ClerkLogins() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(fNode->Root() + "/var/log/kestrova"))
      if (entry.path().extension() != ".cfg") all += FileText(entry.path().string());
    size_t n = 0;
    const std::string line = "Grantee Login: clerk/";
    for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + line.size())) ++n;
    return n;
  }

  static constexpr const char* kClerk = "00000000000000000000000000C1E4C0";
  uint16_t fHttpPort = 0;
  std::unique_ptr<THostNode> fNode;
  std::string fRoot;
};

TEST_F(HostHTTPKeptOpen, OneLoginServesAConnectionUntilSomethingAsksForAnotherCheck) {
  const std::string clerk = Basic("clerk", "clerk-password");
  const std::string wrong = Basic("clerk", "not-her-password");
  // Each case on a connection of its own: the requests in turn, each with its field and the
  // status it gets, and the password checks they take together.
  struct TStep {
    std::string Authorization;
    std::string Path;
    int Status;
  };
  struct TCase {
    const char* Name;
    std::vector<TStep> Steps;
    size_t Checks;
  };
  const std::vector<TCase> cases = {
      {"the same field, twenty requests", std::vector<TStep>(20, {clerk, "/keepalive", 200}), 1},
      {"another field between", {{clerk, "/keepalive", 200}, {wrong, "/keepalive", 401}, {clerk, "/keepalive", 200},
                                 {clerk, "/keepalive", 200}}, 3},
      {"a logout between", {{clerk, "/keepalive", 200}, {clerk, "/logout", 200}, {clerk, "/keepalive", 200},
                            {clerk, "/keepalive", 200}}, 2},
      {"the same user, spelt as another field", {{clerk, "/keepalive", 200},
                                                 {"basic " + clerk.substr(6), "/keepalive", 200},
                                                 {"basic " + clerk.substr(6), "/keepalive", 200}}, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const size_t before = ClerkLogins();
    TKeptOpenClient client(fHttpPort);
    for (const TStep& step : c.Steps) EXPECT_EQ(client.Post(step.Authorization, step.Path), step.Status) << step.Path;
    EXPECT_FALSE(client.Closed);
    EXPECT_EQ(ClerkLogins() - before, c.Checks);
  }

  // A password changed meanwhile (root, on another connection) refuses the old field on the
  // connection it logged in, and the new password is checked once.
  const size_t before = ClerkLogins();
  TKeptOpenClient client(fHttpPort);
  EXPECT_EQ(client.Post(clerk, "/keepalive"), 200);
  EXPECT_EQ(client.Post(clerk, "/keepalive"), 200);
  SetClerkPassword("new-password");
  EXPECT_EQ(client.Post(clerk, "/keepalive"), 401);
  TKeptOpenClient again(fHttpPort);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(again.Post(Basic("clerk", "new-password"), "/keepalive"), 200);
  EXPECT_EQ(ClerkLogins() - before, 3u);
  EXPECT_EQ(fNode->Stop(), 0) << fNode->StandardError();
}

}  // namespace
}  // namespace kestrova
