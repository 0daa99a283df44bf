// HostNode.cpp - the node process of the tests.
#include "HostNode.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Variant.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Variants.h"
#include "Socket.ClientConnection.h"
#include "Socket.RequestTable.h"

// Runs a real server process for tests inside its own temporary folder and gives clients
// connections to it. Construction lays out the folder and chooses a port, Launch spawns the
// program with its output sent to files there, and Start polls those files until the node reports
// that it listens. Connect and ConnectAs use the port of the latest start, so they belong after
// Start. The process id, the exit flag and the wait status are shared by the methods, and Running
// is what refreshes them while the object lives. The destructor kills a node still running and
// removes the folder.
extern char** environ;

namespace kestrova {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error, so callers may poll for output
// that is not there yet.
std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Returns what the command writes to its standard output; its exit status is dropped, and a pipe
// that cannot be opened gives an empty string.
std::string ShellOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

namespace {

void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Folds a wait status into one number as shells do: a normal exit keeps its code, a death by
// signal gives 128 plus the signal, so SIGKILL (9) becomes 137.
int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string THostNode::BuiltProgram() { return KS_HOST_PROGRAM; }
std::string THostNode::BuiltTestHooksProgram() { return KS_HOST_TESTHOOKS_PROGRAM; }

// The address is zero-initialised, so the bind asks for port 0 and the kernel picks a free one,
// which getsockname then reads back. The socket is closed before the return, so the port is not
// reserved; Start deals with losing it.
uint16_t THostNode::FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

void THostNode::RegisterClientTables() {
  // The registrations go into process-wide tables, so the flag lets any number of tests call this
  // while the work is done once.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterRequestTable();
    EBaseError::RegisterException<EServerError>();
    EBaseError::RegisterException<ENotFoundError>();
    EBaseError::RegisterException<EAccessDenied>();
  });
}

THostNode::THostNode(THostOptions options) : fOptions(std::move(options)) {
  std::string pattern = "/tmp/ks-host-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  fFolder = pattern;
  for (const char* dir : {"/bin/drivers", "/data", "/home", "/root", "/tmp"}) fs::create_directories(fFolder + dir);
  // The program is copied, not linked: it finds its drivers and settings beside its own path.
  const fs::path built = BuiltProgram();
  // Only the program itself depends on TestHooks; the files around it are taken from the folder of
  // the normal build in both cases.
  fs::copy_file(fOptions.TestHooks ? fs::path(BuiltTestHooksProgram()) : built, Program());
  fs::permissions(Program(), fs::perms::owner_all);
  if (fs::exists(built.parent_path() / "server.ksc")) fs::copy_file(built.parent_path() / "server.ksc", fFolder + "/bin/server.ksc");
  // What a first start makes the system database from: the definition files and "dbinit".
  for (const auto& entry : fs::directory_iterator(built.parent_path()))
    if (entry.path().extension() == ".def" || entry.path().extension() == ".fields")
      fs::copy_file(entry.path(), fFolder + "/bin/" + entry.path().filename().string());
  if (fs::exists(built.parent_path() / "dbinit"))
    fs::copy(built.parent_path() / "dbinit", fFolder + "/bin/dbinit", fs::copy_options::recursive);
  // The runner application and the example a start stores when the runner's record is missing.
  if (fs::exists(built.parent_path() / "runner-app"))
    fs::copy(built.parent_path() / "runner-app", fFolder + "/bin/runner-app", fs::copy_options::recursive);
  // The application runner, where installed nodes find it: beside the program.
  if (fOptions.Command) {
    // Copied without an existence check, unlike the optional files above: a test that asks for the
    // runner fails here with an exception if it was not built.
    fs::copy_file(built.parent_path() / "kestrova.command", fFolder + "/bin/kestrova.command");
    fs::permissions(fFolder + "/bin/kestrova.command", fs::perms::owner_all);
  }
  for (const auto& entry : fs::directory_iterator(KS_DRIVERS_DIR))
    if (entry.path().extension() == ".so") fs::create_symlink(entry.path(), fFolder + "/bin/drivers/" + entry.path().filename().string());
  WriteText(fFolder + "/bin/drivers/kestrova.ini",
            fOptions.DataFolderSetting ? "[SQLite]\nDataFolder=" + DataFolder() + "\n" : std::string("[SQLite]\n"));
  // The port must be chosen before the configuration is written, since the file carries it.
  fPort = FreePort();
  if (fOptions.WriteConfig) WriteOwnConfig();
}

// Rewrites the whole file, so Start can call it again after a port change. ExtraConfig follows the
// [Server] keys directly: bare keys in it extend that section, and other settings need their own
// section header.
void THostNode::WriteOwnConfig() {
  WriteText(ConfigFile(), "[Server]\nPort=" + std::to_string(fPort) + "\nBindAddress=127.0.0.1\n" + fOptions.ExtraConfig);
}

THostNode::~THostNode() {
  // Running also reaps a child that has already ended, so the kill and the blocking wait below
  // only concern one that has not been collected.
  if (Running()) {
    ::kill(fPid, SIGKILL);
    int status = 0;
    ::waitpid(fPid, &status, 0);
  }
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(fFolder, ec);
}

// The instance option may be a path or a file name, of which only the stem counts: "x/second.ksc"
// gives etc/kestrova/second.ksc under the root, and no instance gives server.ksc.
std::string THostNode::ConfigFile() const {
  return Root() + "/etc/kestrova/" + (fOptions.Instance.empty() ? std::string("server") : fs::path(fOptions.Instance).stem().string()) + ".ksc";
}

std::string THostNode::LogText() const { return FileText(LogFile()); }
std::string THostNode::StandardOutput() const { return FileText(fFolder + "/stdout.txt"); }
std::string THostNode::StandardError() const { return FileText(fFolder + "/stderr.txt"); }

void THostNode::Launch() {
  // fExited is set only by Running, so a child that has ended counts as running here until Running
  // or WaitForExit has noticed it.
  if (fPid > 0 && !fExited) throw std::runtime_error("the node runs already");
  std::vector<std::string> args = {Program(), "--root", Root()};
  if (!fOptions.Instance.empty()) args.insert(args.end(), {"--instance", fOptions.Instance});
  args.insert(args.end(), fOptions.Arguments.begin(), fOptions.Arguments.end());
  // These pointers refer into the strings of args, as envp does into env below, so neither vector
  // of strings may change before the spawn.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  // The inherited HOME is left out so that the one appended below is the only one; TMPDIR is
  // replaced the same way, but only with PrivateTemp.
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("HOME=", 0) != 0 && !(fOptions.PrivateTemp && std::string(*e).rfind("TMPDIR=", 0) == 0))
      env.emplace_back(*e);
  env.push_back("HOME=" + fFolder + "/home");
  if (fOptions.PrivateTemp) env.push_back("TMPDIR=" + fFolder + "/tmp");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string in = fOptions.StandardInput.empty() ? std::string("/dev/null") : fFolder + "/stdin.txt";
  if (!fOptions.StandardInput.empty()) WriteText(in, fOptions.StandardInput);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
  const std::string out = fFolder + "/stdout.txt", err = fFolder + "/stderr.txt";
  // Truncating matters for relaunches: Start searches these files for messages, and text left by
  // an earlier run would be taken for the new one's.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The child starts with the default dispositions and no blocked signal, whatever the test's.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Without these flags the mask and the default set given above would be ignored.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int rc = ::posix_spawn(&fPid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself, so it is rc and not errno that is turned into
  // text.
  if (rc != 0) throw std::runtime_error("cannot start " + Program() + ": " + std::strerror(rc));
  fExited = false;
}

void THostNode::Start() {
  Launch();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The free port was only free when it was chosen: a test process beside this one may take it
  // first, and then the node is started again on another.
  int portTaken = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) {
      const std::string output = StandardOutput() + StandardError();
      // The counter moves only on a port clash and allows four relaunches, five attempts in all,
      // within the one 60 second deadline. Without WriteConfig the port is not this class's to
      // change, so a clash is reported like any other early end.
      if (fOptions.WriteConfig && output.find("Address already in use") != std::string::npos && ++portTaken < 5) {
        fPort = FreePort();
        WriteOwnConfig();
        Launch();
        continue;
      }
      // fStatus is valid here because the Running call above has just collected the child.
      throw std::runtime_error("kestrova.server ended with " + std::to_string(ExitCodeOf(fStatus)) +
                               " before it listened:\n" + output);
    }
    if (StandardOutput().find("kestrova.server: listening on") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("kestrova.server did not listen within 60 s:\n" + StandardOutput() + StandardError());
}

// For invocations that end by themselves: it does not wait for the node to listen. If the bound
// passes, the exception leaves the process running until a later Stop or the destructor.
int THostNode::Run(std::chrono::milliseconds bound) {
  Launch();
  return WaitForExit(bound);
}

void THostNode::Signal(int signal) const {
  if (fPid > 0) ::kill(fPid, signal);
}

bool THostNode::Running() {
  if (fPid <= 0 || fExited) return false;
  // WNOHANG makes this a poll that yields 0 while the child lives. A child can be collected only
  // once, so its status is kept in fStatus and fExited prevents a second wait.
  const pid_t done = ::waitpid(fPid, &fStatus, WNOHANG);
  if (done == fPid) fExited = true;
  return !fExited;
}

int THostNode::WaitForExit(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error("kestrova.server still runs after " + std::to_string(bound.count()) + " ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ExitCodeOf(fStatus);
}

// Returns the node's own code if it handles the signal and exits; if SIGTERM (15) kills it
// outright, the result is 143.
int THostNode::Stop(int signal, std::chrono::milliseconds bound) {
  Signal(signal);
  return WaitForExit(bound);
}

// The result is connected but not logged in. The node's certificate is set as trusted before
// Connect.
std::unique_ptr<TSocketClientConnection> THostNode::Connect() const {
  auto client = std::make_unique<TSocketClientConnection>();
  client->SetHost("127.0.0.1");
  client->SetPort(fPort);
  client->SetApplicationType("test");
  client->SetUsingSSL(true);
  client->SetTrustedCertificate(CertificateFile());
  client->Connect();
  return client;
}

// Takes the first line without its newline; a missing file and an empty line both throw. The file
// name is appended to DataFolder() with no separator, so that path has to end in a slash.
std::string THostNode::RootPassword() const {
  std::ifstream file(DataFolder() + "root.password");
  std::string password;
  if (!std::getline(file, password) || password.empty())
    throw std::runtime_error("the node left no root password in " + DataFolder() + "root.password");
  return password;
}

std::unique_ptr<TSocketClientConnection> THostNode::ConnectAs(const std::string& userName,
                                                              const std::string& password) const {
  std::unique_ptr<TSocketClientConnection> client = Connect();
  TRef<TParameters> params = MakeRef<TParameters>(), results = MakeRef<TParameters>();
  // A client sends the password scrambled.
  params->Add("username", Variant(userName));
  params->Add("password", Variant(CryptPassword(password)));
  params->Add("COMPUTER_NAME", Variant(std::string("test")));
  params->Add("COMPUTER_UID", Variant(std::string("TEST-COMPUTER")));
  params->Add("APP_TYP", Variant(std::string("test")));
  client->PostRequest(TRequests::Login, params.get(), results.get(), nullptr, false, 0, true);
  // A reply without loginSuccess counts as a refusal, because the default is false. The throw also
  // releases the connection through its unique_ptr.
  if (!V2Bool(results->Value("loginSuccess", Variant(false))))
    throw std::runtime_error("the node refused the login of " + userName);
  return client;
}

}  // namespace kestrova
