// Host.Border.test.cpp - what a node answers at its border, natively and over HTTP: an error answer
// names the module that raised it by its file name alone, a parameter that cannot be read as its
// type is refused while the forms clients send are read, each case of HTTP's 401 says what it is,
// and repeated failed logins are answered later and later while other users' logins are served at
// their normal speed.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Interfaces.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.Variant.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Variants.h"
#include "Host.LoginDelays.h"
#include "HostNode.h"
#include "HostRecords.h"
#include "Socket.ClientConnection.h"
#include "Socket.Request.h"
#include "Socket.ServerConnection.h"
#include "SystemRows.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using TParams = std::vector<std::pair<std::string, Variant>>;

constexpr const char* kClass = "BORDERREC";
constexpr const char* kClassID = "B0DE0000000000000000000000000001";
const std::string kClerkID = "B0DE0000000000000000000000000002";
constexpr const char* kClerkPassword = "clerk-password";

using test::AskNode;
using test::TSystemAnswer;

bool Login(TSocketClientConnection& client, const std::string& user, const std::string& password) {
  const TSystemAnswer answer = AskNode(client, TRequests::Login,
                                       {{"username", Variant(user)},
                                        {"password", Variant(CryptPassword(password))},
                                        {"COMPUTER_NAME", Variant("border")},
                                        {"COMPUTER_UID", Variant("BORDER-" + user)},
                                        {"APP_TYP", Variant("test")}});
  if (!answer.Success) throw std::runtime_error("the login of " + user + " failed: " + answer.Error);
  return V2Bool(answer.Results->Value("loginSuccess", Variant(false)));
}

// One HTTP answer: the status, the body, and of a JSON object its "success", "error" and the
// record count of "data".
struct THTTP {
  std::string Status, Body, Error;
  bool Success = false;
  int32_t Records = -1;
};

class HostBorder : public ::testing::Test {
protected:
  static void SetUpTestSuite() { THostNode::RegisterClientTables(); }

  void Start(const std::string& extra = {}) {
    fHttpPort = THostNode::FreePort();
    fNode = std::make_unique<THostNode>(
        THostOptions{.ExtraConfig = "HttpPort=" + std::to_string(fHttpPort) + "\n" + extra});
    fNode->Start();
    // Passwords go to curl in files, never on a command line.
    std::ofstream(Credentials("root")) << "user = \"root:" << fNode->RootPassword() << "\"\n";
    fRoot = fNode->ConnectAsRoot();
  }
  void TearDown() override {
    fRoot.reset();
    if (fNode) {
      EXPECT_EQ(fNode->Stop(), 0) << fNode->StandardError();
    }
  }

  std::string Credentials(const std::string& name) const { return fNode->Folder() + "/" + name + ".curl"; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(fHttpPort) + path; }

  // curl with the options (a request body, if any, is posted as JSON).
  THTTP Curl(const std::string& options, const std::string& path, const std::string& body = {}) {
    const std::string in = fNode->Folder() + "/request.json", out = fNode->Folder() + "/answer.json";
    std::string command = "curl -sS --max-time 60 " + options + " -o " + out + " -w '%{http_code}' ";
    if (!body.empty()) {
      std::ofstream(in, std::ios::binary) << body;
      command += "-H 'Content-Type: application/json' --data-binary @" + in + " ";
    }
    THTTP answer;
    answer.Status = ShellOutput(command + "'" + URL(path) + "'");
    answer.Body = FileText(out);
    rapidjson::Document json;
    json.Parse(answer.Body.c_str());
    if (json.HasParseError() || !json.IsObject()) return answer;
    answer.Success = json.HasMember("success") && json["success"].IsBool() && json["success"].GetBool();
    if (json.HasMember("error") && json["error"].IsString()) answer.Error = json["error"].GetString();
    if (json.HasMember("data") && json["data"].IsString()) {
      TMemoryStream bytes(Base64Decode(json["data"].GetString()));
      TRef<TData> set = MakeRef<TData>();
      set->LoadFromStream(&bytes, dsfBinary);
      answer.Records = set->GetRecordsCount();
    }
    return answer;
  }

  // The clerk, a plain user with a password.
  void AddClerk() {
    ASSERT_TRUE(AskNode(*fRoot, TRequests::GranteeAdd,
                        {{"ID", Variant(kClerkID)},
                         {"NAME", Variant("clerk")},
                         {"LABEL", Variant("Clerk")},
                         {"TYP", Variant(int32_t{1})}})
                    .Success);
    ASSERT_TRUE(AskNode(*fRoot, TRequests::GranteePasswordReset,
                        {{"ID", Variant(kClerkID)}, {"PWD", Variant(CryptPassword(kClerkPassword))}})
                    .Success);
  }

  uint16_t fHttpPort = 0;
  std::unique_ptr<THostNode> fNode;
  std::unique_ptr<TSocketClientConnection> fRoot;
};

// The value of the "Module" line of an error's text form; "(none)" without one.
std::string ModuleLine(const std::string& text) {
  const size_t at = text.find("Module=");
  if (at == std::string::npos) return "(none)";
  return text.substr(at + 7, text.find("###", at) - at - 7);
}

TEST_F(HostBorder, AnErrorAnswerNamesItsModuleByTheFileNameAlone) {
  Start();
  // A failed request, a refusal before a login and a malformed request, natively.
  const TSystemAnswer failed = AskNode(*fRoot, TRequests::RecordRead, {{"CLS", Variant("NOSUCHCLASS")}});
  ASSERT_FALSE(failed.Success);
  EXPECT_EQ(failed.Error, "Data class NOSUCHCLASS does not exist");
  EXPECT_EQ(failed.Module, "kestrova.common.so");
  auto stranger = fNode->Connect();
  const TSystemAnswer refused = AskNode(*stranger, TRequests::SettingsRead);
  ASSERT_TRUE(refused.Denied);
  EXPECT_EQ(refused.Module, "kestrova.common.so");
  const TSystemAnswer malformed = AskNode(*fRoot, TRequests::GranteeRead, {{"TYP", Variant("x")}});
  ASSERT_FALSE(malformed.Success);
  EXPECT_EQ(malformed.Error, "The request " + std::to_string(TRequests::GranteeRead) +
                                 " is malformed: The parameter \"TYP\" must be an integer");
  EXPECT_EQ(malformed.Module, "kestrova.common.so");

  // The same over HTTP, in the answer's JSON.
  const THTTP web = Curl("-K " + Credentials("root"), "/record/read", R"({"CLS":"NOSUCHCLASS"})");
  EXPECT_EQ(web.Status, "200");
  EXPECT_FALSE(web.Success);
  EXPECT_NE(web.Error.find("Description=Data class NOSUCHCLASS does not exist"), std::string::npos) << web.Body;
  EXPECT_EQ(ModuleLine(web.Error), "kestrova.common.so") << web.Body;
  EXPECT_EQ(web.Body.find(fNode->Folder()), std::string::npos) << web.Body;
}

TEST_F(HostBorder, AParameterOfTheWrongTypeIsRefusedAndEveryFormAClientSendsIsRead) {
  Start();
  AddDataClass(*fRoot, kClassID, kClass,
               ClassDefinitionText(kClass, {{"TITLE", TDataClassField::DataType::dtVarString, 40}}), "SYSTEM");
  for (int i = 1; i <= 3; ++i) AddRecord(*fRoot, kClass, RecordID(0xB0DE, 1, i), {{"TITLE", Variant("record")}});

  const std::string notAnInteger = "The parameter \"maxRecordsCount\" must be an integer";
  const std::string notAFlag = "The parameter \"security\" must be a Boolean (true or false)";
  // Natively: each case's parameters besides the class, and the refusal or the records read.
  const struct {
    const char* Name;
    TParams Params;
    std::string Refusal;
    int32_t Records;
  } native[] = {
      {"a word for a count", {{"maxRecordsCount", Variant("lots")}}, notAnInteger, 0},
      {"a list for a count", {{"maxRecordsCount", TVarUtils::StringArrayToVariantArray({"1", "2"})}}, notAnInteger, 0},
      {"a count past 32 bits",
       {{"maxRecordsCount", Variant(int64_t{1} << 40)}},
       "The parameter \"maxRecordsCount\" must be an integer of 32 bits",
       0},
      {"a Boolean for a count", {{"maxRecordsCount", Variant(true)}}, notAnInteger, 0},
      {"a word for a flag", {{"security", Variant("notabool")}}, notAFlag, 0},
      {"no count", {}, "", 3},
      {"a count", {{"maxRecordsCount", Variant(int32_t{2})}}, "", 2},
      {"a count as text", {{"maxRecordsCount", Variant("2")}}, "", 2},
      {"a null count", {{"maxRecordsCount", Variant::Null()}}, "", 3},
      {"a flag", {{"security", Variant(false)}}, "", 3},
      {"a flag as text", {{"security", Variant("true")}, {"includeArchive", Variant("F")}}, "", 3},
      {"a flag as a number", {{"security", Variant(int32_t{1})}}, "", 3},
  };
  for (const auto& c : native) {
    SCOPED_TRACE(std::string("natively: ") + c.Name);
    TParams params{{"CLS", Variant(kClass)}};
    params.insert(params.end(), c.Params.begin(), c.Params.end());
    const TSystemAnswer answer = AskNode(*fRoot, TRequests::RecordRead, params);
    if (!c.Refusal.empty()) {
      EXPECT_FALSE(answer.Success);
      EXPECT_EQ(answer.Error, "The request " + std::to_string(TRequests::RecordRead) + " is malformed: " + c.Refusal);
      continue;
    }
    ASSERT_TRUE(answer.Success) << answer.Error;
    ASSERT_EQ(answer.Sets.size(), 1u);
    EXPECT_EQ(answer.Sets[0]->GetRecordsCount(), c.Records);
  }

  // Over HTTP, in a JSON body and in the query.
  const struct {
    const char* Name;
    std::string Path, Body, Refusal;
    int32_t Records;
  } web[] = {
      {"a word for a count", "/record/read", R"({"CLS":"BORDERREC","maxRecordsCount":"lots"})", notAnInteger, 0},
      {"an object for a count", "/record/read", R"({"CLS":"BORDERREC","maxRecordsCount":{"x":[1,2]}})", notAnInteger,
       0},
      {"a word for a flag", "/record/read", R"({"CLS":"BORDERREC","security":"notabool"})", notAFlag, 0},
      {"a word for a count in the query", "/record/read?CLS=BORDERREC&maxRecordsCount=lots", "", notAnInteger, 0},
      {"a count", "/record/read", R"({"CLS":"BORDERREC","maxRecordsCount":2})", "", 2},
      {"a flag", "/record/read", R"({"CLS":"BORDERREC","security":false})", "", 3},
      {"a count and a flag in the query", "/record/read?CLS=BORDERREC&maxRecordsCount=1&security=true", "", "", 1},
  };
  for (const auto& c : web) {
    SCOPED_TRACE(std::string("over HTTP: ") + c.Name);
    const THTTP answer = Curl("-K " + Credentials("root"), c.Path, c.Body);
    EXPECT_EQ(answer.Status, "200");
    if (!c.Refusal.empty()) {
      EXPECT_FALSE(answer.Success) << answer.Body;
      EXPECT_NE(answer.Error.find("Description=The request " + std::to_string(TRequests::RecordRead) +
                                  " is malformed: " + c.Refusal + "###"),
                std::string::npos)
          << answer.Body;
      continue;
    }
    EXPECT_TRUE(answer.Success) << answer.Body;
    EXPECT_EQ(answer.Records, c.Records) << answer.Body;
  }
}

TEST_F(HostBorder, EachCaseOfHTTPs401SaysWhatItIs) {
  Start();
  std::ofstream(Credentials("wrong")) << "user = \"root:not-the-password\"\n";
  std::ofstream(Credentials("nobody")) << "user = \"nobody:not-the-password\"\n";
  const struct {
    const char* Name;
    std::string Options, Status, Body;
  } cases[] = {
      {"without credentials (the anonymous login is off)", "", "401", "\"" + std::string(kLoginNeededText) + "\""},
      {"a wrong password", "-K " + Credentials("wrong"), "401", "\"" + std::string(kLoginFailedText) + "\""},
      {"a user the node does not know", "-K " + Credentials("nobody"), "401",
       "\"" + std::string(kLoginFailedText) + "\""},
      {"another scheme", "-H 'Authorization: Bearer abc'", "401", "\"Unsupported authorization scheme.\""},
      {"root's credentials", "-K " + Credentials("root"), "200", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const THTTP answer = Curl(c.Options, "/settings/read");
    EXPECT_EQ(answer.Status, c.Status);
    if (!c.Body.empty()) {
      EXPECT_EQ(answer.Body, c.Body);
    } else {
      EXPECT_TRUE(answer.Success) << answer.Body;
    }
  }
}

TEST_F(HostBorder, RepeatedFailedLoginsAreAnsweredLaterAndLaterWhileOtherLoginsAreServedAtOnce) {
  constexpr int32_t kLimit = 800;
  Start("LoginDelayLimit=" + std::to_string(kLimit) + "\n");
  AddClerk();
  auto timed = [](auto&& call) {
    const auto start = TClock::now();
    call();
    return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start);
  };
  // The clerk's login on a connection of its own, as it takes on this machine: a session's login
  // again would reuse its result, a new session's checks the password.
  auto clerkLogin = [&] {
    auto clerk = fNode->Connect();
    return timed([&] { EXPECT_TRUE(Login(*clerk, "clerk", kClerkPassword)); });
  };
  std::chrono::milliseconds normal{0};
  for (int i = 0; i < 3; ++i) normal = std::max(normal, clerkLogin());

  // Twenty wrong passwords for root in a row on one connection; meanwhile the clerk logs in again
  // and again from the same address.
  constexpr int kFailures = 20;
  std::vector<std::chrono::milliseconds> failures;
  std::atomic<bool> done{false};
  std::thread storm([&] {
    auto wrong = fNode->Connect();
    for (int i = 0; i < kFailures; ++i)
      failures.push_back(timed([&] { EXPECT_FALSE(Login(*wrong, "root", "not the password")); }));
    done = true;
  });
  std::vector<std::chrono::milliseconds> others;
  while (!done) others.push_back(clerkLogin());
  storm.join();

  ASSERT_EQ(failures.size(), size_t{kFailures});
  std::string shown;
  for (const std::chrono::milliseconds took : failures) shown += " " + std::to_string(took.count());
  std::printf("[ delays   ] a login alone %lld ms; the failures (ms):%s; %zu other logins meanwhile\n",
              static_cast<long long>(normal.count()), shown.c_str(), others.size());
  for (int i = 0; i < kFailures; ++i) {
    SCOPED_TRACE("failure " + std::to_string(i + 1));
    const std::chrono::milliseconds delay{TLoginDelays::DelayOf(i + 1, kLimit)};
    EXPECT_GE(failures[static_cast<size_t>(i)], delay);
    // Bounded: the delay, the password check and the machine's noise.
    EXPECT_LT(failures[static_cast<size_t>(i)], delay + normal * 4 + 1000ms);
  }
  // Noise only adds time, so the first failures' smallest is what an early failure took.
  const std::chrono::milliseconds early = *std::min_element(failures.begin(), failures.begin() + 3);
  EXPECT_GE(failures.back() - early, std::chrono::milliseconds(kLimit / 2));
  // The other user's logins were never held back: each took about what it takes alone, with the
  // machine's noise (the failures' password checks run beside them; under AddressSanitizer on a
  // loaded machine one took 3.3 s beside 0.97 s alone, another 5.1 s beside 1.3 s).
  ASSERT_GE(others.size(), 5u);
  for (const std::chrono::milliseconds took : others)
    EXPECT_LT(took, normal * 4 + 1000ms) << "normal " << normal.count() << " ms";

  // Over HTTP the same address's next failure is held back too, and root's own login is not.
  std::ofstream(Credentials("wrong")) << "user = \"root:not-the-password\"\n";
  EXPECT_GE(timed([&] { EXPECT_EQ(Curl("-K " + Credentials("wrong"), "/keepalive").Status, "401"); }),
            std::chrono::milliseconds(kLimit));
  EXPECT_LT(timed([&] { EXPECT_EQ(Curl("-K " + Credentials("root"), "/keepalive").Status, "200"); }),
            normal * 3 + 1000ms);
}

}  // namespace
}  // namespace kestrova
