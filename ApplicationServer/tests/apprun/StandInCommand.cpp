// StandInCommand.cpp - a stand-in of the application runner kestrova.command for the tests of the
// node's application runs; never installed. It takes the runner's switches, reads and removes the
// hand-over file named after "-logintoken" ("@" + path), decodes the login token into user and
// password, and logs in to the node at "-host" over TLS, trusting the certificate the hand-over
// names. Then:
//   "-apprunner <channel>" first: serves the worker channel; each command is an application id,
//   its arguments a JSON object; the answer is the report below, the meta data "meta:" + the id.
//   "-app <name> -in <file>": one run; the report goes to the file named by "report", else to
//   "stand-in-<name>.json" in the user's own cache folder (the third writable path).
// The report is a JSON object: "pid", "user", "loginSuccess", "replaySuccess" (a second login
// with the same secret), "app", "args", "argv" (every argument), "handOverMode" (octal),
// "handOverGone".
// Members of the arguments steer it: "delay" (ms before the login), "sleep" (ms before the
// answer), "error" (answered as the application's error), "die" (ends without an answer),
// "report" (the file of a one-off run's report).
// A failed login is reported to the parent as the error "login failed: ..." (worker) or in the
// report (one-off). The stand-in asks to be killed when its parent dies, as the runner does.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.ProcessCommunication.h"
#include "Common.Rtl.Variant.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Variants.h"
#include "Socket.ClientConnection.h"
#include "Socket.RequestTable.h"

using namespace kestrova;

namespace {

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct TRun {
  std::vector<std::string> Argv;
  std::string Host, HandOver, Channel, App, In;
  std::string User, Certificate, LoginError;
  bool LoginSuccess = false;
  bool ReplaySuccess = false;
  std::string HandOverMode;
  bool HandOverGone = false;
  std::unique_ptr<TSocketClientConnection> Client;
};

void ReadHandOver(TRun& run, std::string& token) {
  struct stat st {};
  if (::stat(run.HandOver.c_str(), &st) == 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", st.st_mode & 0777);
    run.HandOverMode = mode;
  }
  std::ifstream file(run.HandOver);
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("logintoken=", 0) == 0) token = line.substr(11);
    if (line.rfind("certificate=", 0) == 0) run.Certificate = line.substr(12);
  }
  file.close();
  ::unlink(run.HandOver.c_str());
  run.HandOverGone = ::access(run.HandOver.c_str(), F_OK) != 0;
}

void LogIn(TRun& run) {
  std::string token;
  ReadHandOver(run, token);
  std::string user, password;
  if (!DecodeLoginToken(token, user, password, 1)) {
    run.LoginError = "the login token does not decode";
    return;
  }
  run.User = user;
  const size_t colon = run.Host.rfind(':');
  auto login = [&](std::unique_ptr<TSocketClientConnection>& client) {
    client = std::make_unique<TSocketClientConnection>();
    client->SetHost(run.Host.substr(0, colon));
    client->SetPort(static_cast<uint16_t>(std::stoi(run.Host.substr(colon + 1))));
    client->SetApplicationType("command");
    client->SetUsingSSL(true);
    client->SetTrustedCertificate(run.Certificate);
    client->Connect();
    TRef<TParameters> params = MakeRef<TParameters>(), results = MakeRef<TParameters>();
    params->Add("username", Variant(user));
    params->Add("password", Variant(CryptPassword(password)));
    params->Add("COMPUTER_NAME", Variant(std::string("stand-in")));
    params->Add("APP_TYP", Variant(std::string("command")));
    client->PostRequest(TRequests::Login, params.get(), results.get(), nullptr, false, 0, true);
    return V2Bool(results->Value("loginSuccess", Variant(false)));
  };
  try {
    run.LoginSuccess = login(run.Client);
    if (!run.LoginSuccess) run.LoginError = "the node refused the login of " + user;
    // The same secret once more, as someone who read it would try.
    std::unique_ptr<TSocketClientConnection> again;
    if (run.LoginSuccess) run.ReplaySuccess = login(again);
  } catch (const std::exception& e) {
    run.LoginError = e.what();
  }
}

std::string Report(const TRun& run, const std::string& app, const std::string& args) {
  std::string argv;
  for (const std::string& a : run.Argv) argv += (argv.empty() ? "" : ",") + Quoted(a);
  return "{\"pid\":" + std::to_string(::getpid()) + ",\"user\":" + Quoted(run.User) +
         ",\"loginSuccess\":" + (run.LoginSuccess ? "true" : "false") +
         ",\"replaySuccess\":" + (run.ReplaySuccess ? "true" : "false") + ",\"loginError\":" + Quoted(run.LoginError) +
         ",\"app\":" + Quoted(app) + ",\"args\":" + Quoted(args) + ",\"argv\":[" + argv + "]" +
         ",\"handOverMode\":" + Quoted(run.HandOverMode) + ",\"handOverGone\":" + (run.HandOverGone ? "true" : "false") +
         "}";
}

int64_t Member(const rapidjson::Document& doc, const char* name) {
  return doc.IsObject() && doc.HasMember(name) && doc[name].IsInt64() ? doc[name].GetInt64() : 0;
}

std::string MemberText(const rapidjson::Document& doc, const char* name) {
  return doc.IsObject() && doc.HasMember(name) && doc[name].IsString() ? doc[name].GetString() : std::string();
}

void Sleep(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  TRun run;
  for (int i = 1; i < argc; ++i) run.Argv.emplace_back(argv[i]);
  int first = 1;
  if (argc > 2 && std::string(argv[1]) == "-apprunner") {
    run.Channel = argv[2];
    first = 3;
  }
  for (int i = first; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "-host") run.Host = value;
    if (name == "-logintoken") run.HandOver = value.rfind('@', 0) == 0 ? value.substr(1) : std::string();
    if (name == "-app") run.App = value;
    if (name == "-in") run.In = value;
  }
  RegisterRequestTable();
  EBaseError::RegisterException<EServerError>();

  if (run.Channel.empty()) {
    std::ifstream in(run.In);
    std::stringstream text;
    text << in.rdbuf();
    rapidjson::Document doc;
    doc.Parse(text.str().c_str());
    Sleep(Member(doc, "delay"));
    LogIn(run);
    std::string report = MemberText(doc, "report");
    if (report.empty()) {
      // Without a place named, the report goes to the user's own cache folder, the third writable path.
      int writable = 0;
      for (size_t i = 0; i + 1 < run.Argv.size() && report.empty(); ++i)
        if (run.Argv[i] == "-allow-fs-write" && ++writable == 3) report = run.Argv[i + 1];
      if (report.size() < 2) return 2;
      report.pop_back();
      std::error_code ec;
      std::filesystem::create_directories(report, ec);
      report += "stand-in-" + run.App + ".json";
    }
    const std::string part = report + ".part";
    std::ofstream(part) << Report(run, run.App, text.str());
    std::rename(part.c_str(), report.c_str());
    return run.LoginSuccess ? 0 : 1;
  }

  TProcessCommunicatorListener listener(run.Channel);
  LogIn(run);
  if (!run.LoginSuccess) {
    listener.SendError("login failed: " + run.LoginError);
    return 1;
  }
  listener.OnCommand([&](const std::string& command, const std::string& args, std::string* result, std::string* meta,
                         std::string* error) {
    rapidjson::Document doc;
    doc.Parse(args.c_str());
    if (doc.IsObject() && doc.HasMember("die")) _exit(3);
    Sleep(Member(doc, "sleep"));
    if (const std::string text = MemberText(doc, "error"); !text.empty()) {
      if (error) *error = text;
      return;
    }
    if (result) *result = Report(run, command, args);
    if (meta) *meta = "meta:" + command;
  });
  return 0;
}
