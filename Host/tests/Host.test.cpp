// Host.test.cpp - the program kestrova.server as a user meets it: its options, a first start with
// nothing set up (what it logs, the certificate it makes and keeps), the native handshake and an
// answer for every row of the request table, HTTP answers in JSON, the instance's configuration,
// the failures that end it, and its stop on SIGTERM and SIGINT (a second signal, SIGPIPE).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "Common.Exception.h"
#include "Common.NamedProperties.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Variant.h"
#include "Common.Utils.Crypto.h"
#include "HostNode.h"
#include "Socket.ClientConnection.h"
#include "Socket.Request.h"
#include "Socket.RequestTable.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

class Host : public ::testing::Test {
protected:
  static void SetUpTestSuite() { THostNode::RegisterClientTables(); }
};

void Post(TSocketClientConnection& client, int32_t code) { client.PostRequest(code, nullptr, nullptr, nullptr, false, 0, true); }

TEST_F(Host, HelpNamesTheOptionsAndAnUnknownOptionIsRefused) {
  THostNode help({.Arguments = {"--help"}});
  EXPECT_EQ(help.Run(), 0);
  for (const char* option : {"--instance NAME", "--root DIR", "--scramble-password", "--help"})
    EXPECT_NE(help.StandardOutput().find(option), std::string::npos) << help.StandardOutput();

  THostNode unknown({.Arguments = {"--password", "x"}});
  EXPECT_EQ(unknown.Run(), 2);
  EXPECT_NE(unknown.StandardError().find("Unknown option --password"), std::string::npos) << unknown.StandardError();
}

TEST_F(Host, ScramblePasswordPrintsTheSettingsFormOfTheStandardInputAndNeverTheClearOne) {
  const std::string key = "0123456789abcdef0123456789abcdef", iv = "fedcba9876543210",
                    clear = "the r\xc3\xb4le's p@ss;w0rd";
  auto withSecrets = [&](THostOptions options) {
    auto node = std::make_unique<THostNode>(std::move(options));
    std::filesystem::create_directories(node->Root() + "/etc/kestrova");
    std::ofstream(node->Root() + "/etc/kestrova/secrets.ini") << "[Password]\nKey=" << key << "\nIV=" << iv << "\n";
    return node;
  };
  auto scramble = withSecrets({.Arguments = {"--scramble-password"}, .StandardInput = clear + "\n"});
  ASSERT_EQ(scramble->Run(), 0) << scramble->StandardError();
  std::string printed = scramble->StandardOutput();
  ASSERT_FALSE(printed.empty());
  ASSERT_EQ(printed.back(), '\n');
  printed.pop_back();
  EXPECT_EQ(printed.find_first_of("\r\n"), std::string::npos) << "one line, as a setting holds it";
  EXPECT_EQ(Decrypt(printed, key, iv), clear);
  for (const std::string& text : {scramble->StandardOutput(), scramble->StandardError(), scramble->LogText()})
    EXPECT_EQ(text.find(clear), std::string::npos) << text;

  // Nothing to scramble, or another run besides it, is refused.
  auto empty = withSecrets({.Arguments = {"--scramble-password"}, .StandardInput = "\n"});
  EXPECT_EQ(empty->Run(), 2);
  EXPECT_NE(empty->StandardError().find("the password on standard input is empty"), std::string::npos)
      << empty->StandardError();
  EXPECT_EQ(empty->StandardOutput(), "");
  auto both = withSecrets({.Arguments = {"--scramble-password", "--init-db", "dbinit"}, .StandardInput = clear + "\n"});
  EXPECT_EQ(both->Run(), 2);
  EXPECT_NE(both->StandardError().find("--scramble-password goes alone"), std::string::npos) << both->StandardError();
}

TEST_F(Host, AFirstStartLogsWhereThingsAreAndMakesACertificateThatTheNextStartKeeps) {
  THostNode node;
  node.Start();
  const std::string log = node.LogText();
  EXPECT_NE(log.find("kestrova.server: configuration " + node.ConfigFile()), std::string::npos) << log;
  EXPECT_NE(log.find("log " + node.LogFile()), std::string::npos) << log;
  EXPECT_NE(log.find("data folder " + node.DataFolder()), std::string::npos) << log;
  EXPECT_NE(log.find("certificate " + node.CertificateFile()), std::string::npos) << log;
  EXPECT_NE(log.find("Server configuration:"), std::string::npos) << log;
  // Every part of the node is built: no step of the start is skipped.
  EXPECT_EQ(log.find("is not built yet; the step is skipped."), std::string::npos) << log;
  struct stat key {};
  ASSERT_EQ(::stat(node.KeyFile().c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  const std::string certificate = FileText(node.CertificateFile());
  ASSERT_NE(certificate.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NO_THROW(Post(*node.Connect(), TRequests::Keepalive));
  ASSERT_EQ(node.Stop(), 0);

  node.Start();
  EXPECT_EQ(FileText(node.CertificateFile()), certificate);
  EXPECT_NO_THROW(Post(*node.Connect(), TRequests::Keepalive));
  EXPECT_EQ(node.Stop(), 0);
}

// What a row answers: its results, or the message of its error.
struct TAnswer {
  bool Success = false;
  std::string Error;
  TRef<TParameters> Results = MakeRef<TParameters>();
};

TAnswer Ask(TSocketClientConnection& client, int32_t code, TParameters* params = nullptr) {
  TAnswer answer;
  try {
    client.PostRequest(code, params, answer.Results.get(), nullptr, false, 0, true);
    answer.Success = true;
  } catch (const EBaseError& e) {
    answer.Error = e.Message();
  }
  return answer;
}

// What every row must answer, natively and over HTTP, for root and without parameters: no row
// falls through to the record's "not served" answer.
void ExpectRowAnswer(int32_t code, const std::string& path, bool success, const std::string& error) {
  SCOPED_TRACE(std::to_string(code) + " " + path);
  EXPECT_EQ(error.find("is not served by this node yet"), std::string::npos) << error;
  // No request takes the node or the connection down.
  EXPECT_EQ(error.find("is not available"), std::string::npos) << error;
  switch (code) {
    case TRequests::Keepalive:
    case TRequests::SessionsRead:
    case TRequests::SchedulerCheck:
    case TRequests::Restart:
    case TRequests::LicenseServerInfo:
    case TRequests::TransactionStart:
      EXPECT_TRUE(success) << error;
      break;
    case TRequests::MailCheck:
    case TRequests::MailSend:
    case TRequests::StatsLogs:
    case TRequests::ModuleAny:
      EXPECT_FALSE(success);
      EXPECT_EQ(error, "Request " + std::to_string(code) + " (" + path + ") is not supported by this server");
      break;
    case TRequests::TransactionCommit:
    case TRequests::TransactionRollback:
      EXPECT_FALSE(success);
      EXPECT_EQ(error, "Transaction 0 does not exist");
      break;
    default:
      // Answered by its operation, or refused for what it lacks (a parameter, a right, a part of
      // the node not built yet) with an error that says so.
      if (!success) {
        EXPECT_FALSE(error.empty());
      }
  }
}

TEST_F(Host, EveryRowOfTheRequestTableIsAnsweredByItsOperation) {
  THostNode node;
  node.Start();
  auto client = node.ConnectAsRoot();
  EXPECT_NE(client->ServerConnectionID(), 0);
  EXPECT_EQ(RequestTable().size(), 114u);
  for (const TRequestMapping& row : RequestTable()) {
    // The login and the logout have tests of their own; here they would change who asks.
    if (row.ID == TRequests::Login || row.ID == TRequests::Logout) continue;
    const TAnswer answer = Ask(*client, row.ID);
    ExpectRowAnswer(row.ID, row.Name, answer.Success, answer.Error);
    if (row.ID == TRequests::SessionsRead) {
      EXPECT_EQ(VarToStr(answer.Results->Value("openedSessions")), "");
    }
    if (row.ID == TRequests::LicenseServerInfo) {
      TRef<TNamedProperties> info = MakeRef<TNamedProperties>();
      info->FromString(VarToStr(answer.Results->Value("systemInfo")));
      ASSERT_EQ(info->Count(), 7);
      const char* names[] = {"systemId", "systemName", "SystemVersion", "serverVersion",
                             "serverHost", "serverTime", "serverHasCommand"};
      for (int32_t i = 0; i < 7; ++i) EXPECT_EQ(info->Get(i)->GetName(), names[i]);
      EXPECT_EQ(VarToStr(info->Get("serverVersion")->GetValue()), "1.3.18");
      EXPECT_FALSE(VarToStr(info->Get("systemId")->GetValue()).empty());
    }
  }
  // The connection survived every answer.
  EXPECT_TRUE(Ask(*client, TRequests::Keepalive).Success);
  client.reset();
  EXPECT_EQ(node.Stop(), 0) << node.StandardError();
}

TEST_F(Host, ARequestFindsOnlyItsOwnSessionsTransaction) {
  THostNode node;
  node.Start();
  auto first = node.ConnectAsRoot();
  auto second = node.ConnectAsRoot();
  const auto start = [](TSocketClientConnection& client, int64_t asked) {
    TRef<TParameters> params = MakeRef<TParameters>(), results = MakeRef<TParameters>();
    params->Add("transactionId", Variant(asked));
    client.PostRequest(TRequests::TransactionStart, params.get(), results.get(), nullptr, false, asked, true);
    return VarToInt64(results->Value("transactionId"));
  };
  const auto end = [](TSocketClientConnection& client, int32_t code, int64_t id) -> std::string {
    try {
      client.PostRequest(code, nullptr, nullptr, nullptr, false, id, true);
      return {};
    } catch (const EBaseError& e) {
      return e.Message();
    }
  };
  const int64_t mine = start(*first, 0);
  EXPECT_NE(mine, 0);
  // Another session neither ends it nor takes it over: it gets a transaction of its own.
  EXPECT_EQ(end(*second, TRequests::TransactionCommit, mine), "Transaction " + std::to_string(mine) + " does not exist");
  EXPECT_EQ(end(*second, TRequests::TransactionRollback, mine), "Transaction " + std::to_string(mine) + " does not exist");
  const int64_t theirs = start(*second, mine);
  EXPECT_NE(theirs, mine);
  // Asking for the one it holds gives it back; its end ends it, and then it is gone.
  EXPECT_EQ(start(*first, mine), mine);
  EXPECT_EQ(end(*first, TRequests::TransactionCommit, mine), "");
  EXPECT_EQ(end(*first, TRequests::TransactionRollback, mine), "Transaction " + std::to_string(mine) + " does not exist");
  EXPECT_EQ(end(*second, TRequests::TransactionRollback, theirs), "");
  first.reset();
  second.reset();
  EXPECT_EQ(node.Stop(), 0);
}

TEST_F(Host, EveryRowOfTheRequestTableIsAnsweredOverHTTP) {
  THostNode node;
  node.Start();
  const std::string body = node.Folder() + "/body.json";
  const std::string credentials = node.Folder() + "/curl.conf";
  {
    // The password goes to curl in a file of the test's folder, never on a command line.
    std::ofstream conf(credentials);
    conf << "user = \"root:" << node.RootPassword() << "\"\n";
  }
  // The answer's "success" and "error" as two lines.
  const std::string read = "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                           "print(d.get(\"success\")); print(d.get(\"error\", \"\"))' " + body;
  for (const TRequestMapping& row : RequestTable()) {
    if (row.ID == TRequests::Login || row.ID == TRequests::Logout) continue;
    std::string path = row.Name;
    if (path.size() > 1 && path.back() == '*') path.back() = 'x';
    if (path == "/x") path = "/index.html";
    ShellOutput("curl -sS --max-time 20 --cacert " + node.CertificateFile() + " -K " + credentials + " -o " + body +
          " https://127.0.0.1:" + std::to_string(node.Port()) + path);
    const std::string answer = ShellOutput(read);
    const size_t line = answer.find('\n');
    ASSERT_NE(line, std::string::npos) << row.Name << ": " << FileText(body);
    std::string error = answer.substr(line + 1);
    if (!error.empty() && error.back() == '\n') error.pop_back();
    // The error travels in its text form, whose line "Description=" holds the message.
    if (const size_t message = error.find("Description="); message != std::string::npos) {
      error = error.substr(message + 12);
      error = error.substr(0, error.find("###"));
    }
    ExpectRowAnswer(row.ID, row.Name, answer.substr(0, line) == "True", error);
  }
  EXPECT_EQ(node.Stop(), 0);
}

TEST_F(Host, HTTPGetsJSONOnThePlainAndTheTLSPorts) {
  const uint16_t http = THostNode::FreePort();
  uint16_t https = THostNode::FreePort();
  while (https == http) https = THostNode::FreePort();
  THostNode node({.ExtraConfig = "HttpPort=" + std::to_string(http) + "\nHttpsPort=" + std::to_string(https) + "\n"});
  node.Start();
  EXPECT_NE(node.LogText().find("port " + std::to_string(node.Port()) + ", " + std::to_string(http) + ", " +
                                std::to_string(https) + ";"),
            std::string::npos)
      << node.LogText();
  const std::string body = node.Folder() + "/body.json";
  const std::string json = "python3 -c 'import json,sys; json.load(open(sys.argv[1])); print(\"json\")' " + body;
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(http) + "/keepalive",
                                 "https://127.0.0.1:" + std::to_string(node.Port()) + "/record/read",
                                 "https://127.0.0.1:" + std::to_string(https) + "/search/read",
                                 "http://127.0.0.1:" + std::to_string(http) + "/no/such/path"}) {
    SCOPED_TRACE(url);
    const std::string status = ShellOutput("curl -sS --max-time 20 --cacert " + node.CertificateFile() + " -o " + body +
                                     " -w '%{http_code} %{content_type}' " + url);
    // The plain port sends a client on to the HTTPS port; there every request needs a login.
    EXPECT_EQ(status.substr(0, 4), url.rfind("http:", 0) == 0 ? "302 " : "401 ") << status;
    EXPECT_NE(status.find("application/json"), std::string::npos) << status;
    EXPECT_EQ(FileText(body).find("<"), std::string::npos) << FileText(body);
    EXPECT_EQ(ShellOutput(json), "json\n") << FileText(body);
  }
  EXPECT_EQ(node.Stop(), 0);
}

TEST_F(Host, TheInstanceSelectsItsConfiguration) {
  THostNode node({.Instance = "node7"});
  node.Start();
  EXPECT_NE(node.ConfigFile().find("/etc/kestrova/node7.ksc"), std::string::npos);
  EXPECT_NE(node.LogText().find("kestrova.server: configuration " + node.ConfigFile()), std::string::npos);
  EXPECT_NO_THROW(Post(*node.Connect(), TRequests::Keepalive));
  EXPECT_EQ(node.Stop(), 0);
}

TEST_F(Host, TheBuildInstallsAConfigurationOfTheSectionAloneBesideTheProgram) {
  const std::string program = THostNode::BuiltProgram();
  EXPECT_EQ(FileText(program.substr(0, program.rfind('/')) + "/server.ksc"), "[Server]\n");
}

TEST_F(Host, FailuresOfTheStartEndTheProgramWithTheMessage) {
  const struct {
    const char* Config;
    const char* Message;
  } cases[] = {
      {"Name=../elsewhere\n", "cannot name a folder"},
      {"Cert=/nonexistent/cert.pem\nCertKey=/nonexistent/key.pem\n", "/nonexistent/cert.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Config);
    THostNode node({.ExtraConfig = c.Config});
    EXPECT_EQ(node.Run(), 1);
    EXPECT_NE(node.StandardError().find(c.Message), std::string::npos) << node.StandardError();
    EXPECT_NE(node.LogText().find(c.Message), std::string::npos) << node.LogText();
  }
}

TEST_F(Host, SIGTERMAndSIGINTStopTheNodeInOrder) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    THostNode node;
    node.Start();
    auto client = node.Connect();
    Post(*client, TRequests::Keepalive);
    // SIGPIPE does not end it.
    node.Signal(SIGPIPE);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(node.Running());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(node.Stop(signal), 0) << node.StandardError();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    const std::string log = node.LogText();
    EXPECT_NE(log.find(signal == SIGTERM ? "SIGTERM received; stopping" : "SIGINT received; stopping"), std::string::npos) << log;
    EXPECT_NE(log.find("kestrova.server: stopped"), std::string::npos) << log;
    EXPECT_EQ(log.find("threads still run after the stop"), std::string::npos) << log;
    // The connection is gone with the node.
    EXPECT_THROW(Post(*client, TRequests::Keepalive), Exception);
  }
}

TEST_F(Host, ASecondSignalDuringTheStopEndsTheProcessAtOnce) {
  THostNode node;
  node.Start();
  auto client = node.Connect();
  // Two different signals: a second of the same kind could merge with the first while pending.
  node.Signal(SIGTERM);
  node.Signal(SIGINT);
  EXPECT_EQ(node.WaitForExit(15s), 3);
  EXPECT_NE(node.StandardError().find("a second signal during the stop"), std::string::npos) << node.StandardError();
}

}  // namespace
}  // namespace kestrova
