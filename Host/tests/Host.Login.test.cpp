// Host.Login.test.cpp - the login, the logout and the end of a session on a node made by its first
// start: root logs in natively with the password root.password holds and over HTTP with Basic
// authentication, a refused login leaves nobody logged in on the connection, a second identical
// login reuses the first's result, and a logout forgets the user.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Common.Data.h"
#include "Common.Interfaces.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.Variant.h"
#include "Common.Utils.Crypto.h"
#include "HostNode.h"
#include "Socket.ClientConnection.h"
#include "Socket.Request.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

class HostLogin : public ::testing::Test {
protected:
  static void SetUpTestSuite() { THostNode::RegisterClientTables(); }
};

// Every log file the node wrote, concatenated (a login moves the session's records to a log of
// its own user).
std::string AllLogs(const THostNode& node) {
  std::string all;
  for (const auto& entry : fs::directory_iterator(node.Root() + "/var/log/kestrova")) {
    if (entry.path().extension() == ".cfg") continue;
    std::ifstream file(entry.path());
    std::stringstream text;
    text << file.rdbuf();
    all += text.str();
  }
  return all;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A login request on the connection: its results and its result sets.
struct TLogin {
  bool Success = false;
  int64_t SessionID = 0;
  std::vector<TRef<TData>> Sets;
};

TLogin Login(TSocketClientConnection& client, const std::string& user, const std::string& password) {
  TSocketRequest request(client.TCPSocket(), nullptr);
  TSocketResponse response(client.TCPSocket(), nullptr);
  request.SetRequestID(TRequests::Login);
  request.AddParam("username", Variant(user));
  request.AddParam("password", Variant(CryptPassword(password)));
  request.AddParam("COMPUTER_NAME", Variant(std::string("computer-1")));
  request.AddParam("COMPUTER_UID", Variant(std::string("uid-1")));
  request.AddParam("APP_TYP", Variant(std::string("test")));
  client.PostRequest(&request, &response, true, false);
  TLogin login;
  login.Success = VarToBool(response.Result("loginSuccess"));
  login.SessionID = VarToInt64(response.Result("sid", Variant(int64_t(0))));
  for (int32_t i = 0; i < response.GetData()->Count(); ++i) {
    TRef<TData> set = MakeRef<TData>();
    TStream* stream = response.GetData()->Get(i)->GetStream();
    stream->SetPosition(0);
    set->LoadFromStream(stream, dsfBinary);
    login.Sets.push_back(set);
  }
  return login;
}

// The message of the error a request raises; empty when it succeeds.
std::string Refusal(TSocketClientConnection& client, int32_t code) {
  try {
    client.PostRequest(code, nullptr, nullptr, nullptr, false, 0, true);
    return {};
  } catch (const EBaseError& e) {
    return e.Message();
  }
}

TEST_F(HostLogin, RootLogsInWithTheFirstStartsPasswordAndARefusedLoginLeavesNobodyLoggedIn) {
  THostNode node;
  // The node logs its operations too.
  fs::create_directories(node.Root() + "/var/log/kestrova");
  std::ofstream(node.Root() + "/var/log/kestrova/kestrova.server.log.cfg") << "[Log]\nLogLevel=[Error, Operation]\n";
  node.Start();
  auto client = node.Connect();
  // Before a login nobody may restart.
  EXPECT_NE(Refusal(*client, TRequests::Restart), "");

  TLogin root = Login(*client, "root", node.RootPassword());
  ASSERT_TRUE(root.Success);
  EXPECT_NE(root.SessionID, 0);
  ASSERT_GE(root.Sets.size(), 2u);
  ASSERT_EQ(root.Sets[0]->GetRecordsCount(), 1);
  EXPECT_EQ(VarToStr(root.Sets[0]->GetValueByName(0, "NAME")), "root");
  std::vector<std::string> groups;
  for (int32_t i = 0; i < root.Sets[1]->GetRecordsCount(); ++i)
    groups.push_back(VarToStr(root.Sets[1]->GetValueByName(i, "NAME")));
  EXPECT_NE(std::find(groups.begin(), groups.end(), "admin"), groups.end());
  EXPECT_EQ(Refusal(*client, TRequests::Restart), "");

  // The same login again reuses the result: one line of the log for both.
  TLogin again = Login(*client, "root", node.RootPassword());
  EXPECT_TRUE(again.Success);
  EXPECT_EQ(again.SessionID, root.SessionID);

  // A wrong password is refused, and the connection's requests run for nobody again.
  TLogin wrong = Login(*client, "root", "not the password");
  EXPECT_FALSE(wrong.Success);
  EXPECT_EQ(wrong.SessionID, 0);
  EXPECT_TRUE(wrong.Sets.empty());
  EXPECT_NE(Refusal(*client, TRequests::Restart), "");
  EXPECT_FALSE(Login(*client, "nobody", "x").Success);

  // Logged in again, then out: the logout forgets the user.
  ASSERT_TRUE(Login(*client, "root", node.RootPassword()).Success);
  EXPECT_EQ(Refusal(*client, TRequests::Restart), "");
  EXPECT_EQ(Refusal(*client, TRequests::Logout), "");
  EXPECT_NE(Refusal(*client, TRequests::Restart), "");
  client.reset();
  ASSERT_EQ(node.Stop(), 0);

  const std::string logs = AllLogs(node);
  // The first login, the refused ones and the login after them; the reused one writes nothing.
  EXPECT_EQ(Count(logs, "Grantee Login: root/"), 3u) << logs;
  EXPECT_EQ(Count(logs, "Grantee Login: nobody/"), 1u) << logs;
  EXPECT_EQ(Count(logs, node.RootPassword()), 0u);
}

TEST_F(HostLogin, HTTPBasicAuthenticationLogsInWithTheClearPassword) {
  THostNode node;
  node.Start();
  const std::string credentials = node.Folder() + "/curl.conf";
  const std::string wrong = node.Folder() + "/wrong.conf";
  {
    // Passwords go to curl in files, never on a command line.
    std::ofstream(credentials) << "user = \"root:" << node.RootPassword() << "\"\n";
    std::ofstream(wrong) << "user = \"root:not-the-password\"\n";
  }
  const std::string url = "https://127.0.0.1:" + std::to_string(node.Port());
  const std::string curl = "curl -sS --max-time 20 --cacert " + node.CertificateFile() + " -o /dev/null -w '%{http_code}' ";
  EXPECT_EQ(ShellOutput(curl + "-K " + credentials + " " + url + "/keepalive"), "200");
  EXPECT_EQ(ShellOutput(curl + "-K " + credentials + " " + url + "/restart"), "200");
  EXPECT_EQ(ShellOutput(curl + "-K " + wrong + " " + url + "/keepalive"), "401");
  // Without credentials and with the anonymous login off, nothing is served.
  EXPECT_EQ(ShellOutput(curl + url + "/keepalive"), "401");
  EXPECT_EQ(node.Stop(), 0);
}

}  // namespace
}  // namespace kestrova
