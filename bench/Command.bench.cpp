// Command.bench.cpp - kestrova.command on a real node on loopback (started once, the built runner
// beside its copy of the program): (a) the wall time of one cold run of the runner on
// "Examples.Hello" (process start to exit: login, engine, context, instance, run, result file,
// logout) against the node program on PATH running the same module's run() and writing the same
// result file, 20 of each taken in turns, medians, a second round with the working copies cached,
// with the medians of the runner's phases from the record its log keeps at the level Info and
// of the node's password check (PBKDF2, timed in this process beside each run), and the run
// without that check against node; (b) 200 waiting application runs through one worker against 200 instance runs of the same
// application in process on the facade. Aims: (a) at most 3 times node, (b) at most 1.5 times.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Client.Application.h"
#include "Client.KSClient.h"
#include "Common.Environment.h"
#include "Common.MainThread.h"
#include "Common.Utils.Text.h"
#include "HostNode.h"
#include "Session.Socket.h"
#include "Socket.ClientConnection.h"

using namespace kestrova;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double TimedShell(const std::string& command) {
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  const double took = Ms(Clock::now() - start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("  (failed: %s)\n", command.c_str());
  return took;
}

//! Removes the runner's cache folders of the node (below the home folder, named after the node's
//! address), so that the next run retrieves its working copies again.
void RemoveWorkingCopies(uint16_t port) {
  const char* home = std::getenv("HOME");
  const std::string suffix = "@127.0.0.1_" + std::to_string(port);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(home ? home : "/root", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      fs::remove_all(entry.path(), ec);
  }
}

//! The size of a file (0 when it cannot be read).
uintmax_t SizeOf(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

//! The phases of the runner's run from the info record its log got past the offset ("Run phases:
//! login 1.2 ms, ..., in all 9.9 ms"), in their order; empty when that run wrote none, so that a
//! run without one never counts an earlier run's.
std::vector<std::pair<std::string, double>> LastPhases(const std::string& logFile, uintmax_t offset) {
  std::ifstream in(logFile);
  if (SizeOf(logFile) >= offset) in.seekg(static_cast<std::streamoff>(offset));
  std::string line, last;
  while (std::getline(in, line))
    if (line.find("Run phases:") != std::string::npos) last = line;
  std::vector<std::pair<std::string, double>> phases;
  if (last.empty()) return phases;
  std::stringstream items(last.substr(last.find("Run phases:") + 11));
  std::string item;
  while (std::getline(items, item, ',')) {
    const size_t ms = item.rfind(" ms");
    const size_t number = ms == std::string::npos ? ms : item.rfind(' ', ms - 1);
    if (number == std::string::npos) continue;
    const size_t name = item.find_first_not_of(' ');
    phases.emplace_back(item.substr(name, number - name), std::atof(item.c_str() + number + 1));
  }
  return phases;
}

std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main() {
  THostOptions options;
  options.Command = true;
  THostNode node(options);
  node.Start();
  const std::string work = node.Folder() + "/bench";
  fs::create_directories(work);
  const std::string pw = work + "/root.pw";
  std::ofstream(pw) << node.RootPassword() << "\n";
  ::chmod(pw.c_str(), 0600);
  std::ofstream(work + "/args.json") << "{\"who\":\"world\"}";
  const std::string runner = std::string(KS_BUILD_DIR) + "/kestrova.command";
  const std::string run = "'" + runner + "' -root '" + node.Root() + "' -host 127.0.0.1:" + std::to_string(node.Port()) +
                          " -user root -password @" + pw + " -certificate '" + node.CertificateFile() +
                          "' -app Examples.Hello -in " + work + "/args.json -out " + work + "/result.txt >/dev/null 2>&1";
  // The node program runs the same module with a stand-in of the App base class and writes the
  // same result file.
  std::ofstream(work + "/hello.mjs")
      << "import { writeFileSync, readFileSync } from 'node:fs';\n"
         "globalThis.App = class App { constructor(args) { this.args = args; } };\n"
         "const { Hello } = await import('" KS_SOURCE_DIR "/Command/runner-app/Examples.Hello/index.mjs');\n"
         "const args = JSON.parse(readFileSync(process.argv[2], 'utf8'));\n"
         "const result = await new Hello(args).run();\n"
         "writeFileSync(process.argv[3], '\\ufeff' + result);\n";
  const std::string plain = "node " + work + "/hello.mjs " + work + "/args.json " + work + "/node.txt >/dev/null 2>&1";

  // The runner writes the times of its phases as an info record: the log level says so.
  const std::string logDir = node.Root() + "/var/log/kestrova/";
  fs::create_directories(logDir);
  std::ofstream(logDir + "kestrova.command.log.cfg") << "[Log]\nLogLevel=[Error, Info]\nLogHistoryLevel=10\nBuffered=0\n";
  const std::string runnerLog = logDir + "kestrova.command.log";

  std::printf("bench.Command: kestrova.server of this build (client version %s), %u cores, load %s\n",
              TKSClient::GetVersion().c_str(), std::thread::hardware_concurrency(), Load().c_str());
  for (int round = 0; round < 2; ++round) {
    std::vector<double> ours, theirs, checks;
    std::vector<std::string> phaseNames;
    std::vector<std::vector<double>> phaseTimes;
    for (int i = 0; i < 20; ++i) {
      // The first round's runs start with no working copy: each takes a cache folder of its own.
      if (round == 0) RemoveWorkingCopies(node.Port());
      const uintmax_t logged = SizeOf(runnerLog);
      ours.push_back(TimedShell(run));
      // Before the program's main and after its end: loading, linking, static set-up, exit.
      std::vector<std::pair<std::string, double>> phases = LastPhases(runnerLog, logged);
      if (!phases.empty()) phases.emplace_back("outside main", ours.back() - phases.back().second);
      for (size_t p = 0; p < phases.size(); ++p) {
        if (p == phaseNames.size()) {
          phaseNames.push_back(phases[p].first);
          phaseTimes.emplace_back();
        }
        if (phaseNames[p] == phases[p].first) phaseTimes[p].push_back(phases[p].second);
      }
      theirs.push_back(TimedShell(plain));
      // What the node's check of the login's password costs under the same load: the derivation
      // its stored hashes take (PBKDF2-HMAC-SHA-256 over 600,000 iterations, Server.PasswordHash),
      // here in this process (the engine's library cannot be loaded beside the client's).
      unsigned char digest[32];
      const auto checkStart = std::chrono::steady_clock::now();
      PKCS5_PBKDF2_HMAC("bench", 5, reinterpret_cast<const unsigned char*>("twelve bytes"), 12, 600000, EVP_sha256(),
                        sizeof digest, digest);
      checks.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - checkStart).count());
    }
    const double a = Median(ours), b = Median(theirs);
    std::printf("  (a) %s: kestrova.command %.1f ms (%.1f..%.1f), node %.1f ms (%.1f..%.1f), ratio %.2f (aim %s)\n",
                round == 0 ? "first round" : "working copies cached", a, *std::min_element(ours.begin(), ours.end()),
                *std::max_element(ours.begin(), ours.end()), b, *std::min_element(theirs.begin(), theirs.end()),
                *std::max_element(theirs.begin(), theirs.end()), b > 0 ? a / b : 0, round == 0 ? "<= 3" : "<= 2");
    std::printf("      phases of kestrova.command, medians:");
    for (size_t p = 0; p < phaseNames.size(); ++p)
      std::printf("%s %s %.1f ms", p == 0 ? "" : ",", phaseNames[p].c_str(), Median(phaseTimes[p]));
    std::printf("%s\n", phaseNames.empty() ? " (none in the runner's log)" : "");
    const double check = Median(checks);
    std::printf("      the login's password check (PBKDF2-HMAC-SHA-256, 600,000 iterations) %.1f ms (%.0f%% of the run); "
                "without it kestrova.command %.1f ms, ratio %.2f\n",
                check, a > 0 ? 100 * check / a : 0, a - check, b > 0 ? (a - check) / b : 0);
  }

  // (b) 200 waiting runs through one worker against 200 instance runs in process.
  TEnvironmentOptions env;
  env.Root = node.Root();
  ResetEnvironment(env);
  TKSClient client(
      [&] {
        TRef<TClientSession> s = MakeRef<TClientSession>();
        s->SetTrustedCertificate(node.CertificateFile());
        return TRef<ISession>(s.get());
      },
      TErrorCallback());
  if (!client.Login("127.0.0.1:" + std::to_string(node.Port()), "root", node.RootPassword(), "kes.trova.cmd", false)) {
    std::printf("  (b) the login failed\n");
    return 1;
  }
  std::string result, meta;
  client.Session().AppRun("", "Examples.Hello", "{}", "", true, &result, nullptr);  // the worker starts
  auto start = Clock::now();
  for (int i = 0; i < 200; ++i) client.Session().AppRun("", "Examples.Hello", "{\"who\":\"b\"}", "", true, &result, nullptr);
  const double worker = Ms(Clock::now() - start);
  client.JSEngineCreate();
  client.JSContextCreate(false);
  TSmartPointer<TApplication> app =
      client.Get<TApplication>("SYS$APP", "00000000000000000000000000100001", false, nullptr);
  start = Clock::now();
  for (int i = 0; app && i < 200; ++i) {
    TRef<TApplication> instance = app->NewAppInstance(client.NewApplicationArguments("{\"who\":\"b\"}"));
    bool done = false;
    instance->MakeStrong();
    instance->Run([&](const Variant&) { done = true; }, [&](TErrorData&) { done = true; });
    while (!done) {
      client.JSContextProcessMessages(true);
      CheckSynchronize(0);
    }
    instance->MakeWeak();
    instance->Close(std::function<void()>(), std::function<void()>());
  }
  const double inProcess = Ms(Clock::now() - start);
  std::printf("  (b) 200 runs: through one worker %.0f ms (%.2f ms each), in process %.0f ms (%.2f ms each), ratio %.2f "
              "(aim <= 1.5)\n",
              worker, worker / 200, inProcess, inProcess / 200, inProcess > 0 ? worker / inProcess : 0);
  std::printf("  load after: %s\n", Load().c_str());
  app = {};
  client.Logout();
  node.Stop();
  return 0;
}
