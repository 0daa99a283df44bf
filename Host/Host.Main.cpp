// Host.Main.cpp - the program kestrova.server: its options, the server object of one instance, the
// socket server with the host's connection records, and an ordered stop on SIGINT or SIGTERM.
//
// Signals: SIGINT and SIGTERM only write to a pipe that the main thread waits on; the main thread
// then stops the socket server (no new connections, requests in flight given a bounded time,
// records invalidated, connections closed), then the server object, and returns 0. A second
// signal during the stop ends the process at once with exit code 3. SIGPIPE is ignored: a peer
// that goes away is the socket server's to notice.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Rtl.StringList.h"
#include "Common.Utils.Crypto.h"
#include "Host.Installation.h"
#include "Host.Requests.h"
#include "Host.ServerConnection.h"
#include "Server.Server.h"
#include "Socket.RequestTable.h"
#include "Socket.Server.HTTP.h"
#include "Socket.Server.h"
#ifdef KS_HOST_TEST_HOOKS
#include "HostTestHookHandlers.h"
#endif

namespace kestrova {
namespace {

// How long requests in flight may take to finish once a stop began.
constexpr auto kStopGrace = std::chrono::seconds(10);

int gSignalPipe[2] = {-1, -1};
std::atomic<int> gSignals{0};

extern "C" void OnStopSignal(int signal) {
  if (gSignals.fetch_add(1) > 0) {
    static const char message[] = "kestrova.server: a second signal during the stop; ending at once.\n";
    ssize_t ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
    (void)ignored;
    ::_exit(3);
  }
  const unsigned char byte = static_cast<unsigned char>(signal);
  ssize_t ignored = ::write(gSignalPipe[1], &byte, 1);
  (void)ignored;
}

void InstallSignals() {
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) throw EOSError(std::string("Cannot make the signal pipe: ") + std::strerror(errno));
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

// Blocks until SIGINT or SIGTERM; the signal's number.
int WaitForStopSignal() {
  unsigned char byte = 0;
  for (;;) {
    const ssize_t n = ::read(gSignalPipe[0], &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return SIGTERM;
  }
}

const char kHelp[] =
    "Usage: kestrova.server [--instance NAME] [--root DIR] [--root-password-stdin]\n"
    "       kestrova.server --init-db DIR [--overwrite] [--instance NAME] [--root DIR] [--root-password-stdin]\n"
    "       kestrova.server --change-password USER [--instance NAME] [--root DIR]\n"
    "       kestrova.server --export DIR [TABLE ...] [--instance NAME] [--root DIR]\n"
    "       kestrova.server --export-system [--instance NAME] [--root DIR]\n"
    "       kestrova.server --init-archive DIR [--instance NAME] [--root DIR]\n"
    "       kestrova.server --scramble-password [--root DIR]\n"
    "\n"
    "Runs one Kestrova server node in the foreground until SIGINT (Ctrl-C) or SIGTERM. A node without\n"
    "its system database creates it first from the folder dbinit beside the program; root's new\n"
    "password is shown once and kept in root.password in the node's data folder.\n"
    "\n"
    "  --init-db DIR    creates the system database from the folder DIR (relative to the program's\n"
    "                   folder), or, for DIR \"dbinit\", brings an existing one up to this version;\n"
    "                   then ends (exit code 0, or 1 when the run met errors)\n"
    "  --overwrite      with --init-db dbinit: rows that exist are updated from the update folders\n"
    "  --change-password USER\n"
    "                   changes the password of the database user USER; the current and the new\n"
    "                   password are read from the terminal, or as two lines of standard input\n"
    "  --export DIR [TABLE ...]\n"
    "                   writes the system database to the folder DIR (relative to the program's\n"
    "                   folder): every table, or the system tables and data classes named (with the\n"
    "                   rows the classes keep in their base classes), and the archived files of the\n"
    "                   document classes; the folder holds the stored credentials and is the user's\n"
    "                   alone\n"
    "  --export-system  writes the system records and the system archive into the installation\n"
    "                   folder dbinit beside the program, without passwords\n"
    "  --init-archive DIR\n"
    "                   fills the node's archive from the export folder DIR\n"
    "                   The three run only while no node serves the same system database (the lock\n"
    "                   file node-*.lock of the data folder tells) and end with exit code 0, or 1\n"
    "                   after an error\n"
    "  --scramble-password\n"
    "                   reads a password from standard input (without echo on a terminal) and prints\n"
    "                   it scrambled with the [Password] key of secrets.ini, as the settings hold the\n"
    "                   passwords of [Server] (DataStoragePassword, FileStoragePassword, PeerPassword);\n"
    "                   the clear password is neither shown nor logged\n"
    "  --root-password-stdin\n"
    "                   a creation gives root the password of the first line of standard input\n"
    "  --instance NAME  the node's instance: its configuration is NAME.ksc (without it server.ksc),\n"
    "                   sought in /etc/kestrova/ and then beside the program; \"embedded\" makes an\n"
    "                   embedded node\n"
    "  --root DIR       the installation root: /etc/kestrova/, /var/log/kestrova/, /var/run/kestrova/\n"
    "                   and the default data folder /var/lib/kestrova/ are taken below DIR (for tests\n"
    "                   and relocated installations)\n"
    "  --help, -h       prints this text\n"
    "\n"
    "The node listens on the port of its configuration (8090 by default) for the native protocol and\n"
    "HTTP, on the address of \"BindAddress\" (all addresses when absent). Without certificate files it\n"
    "makes a self-signed certificate on its first start and keeps it. Passwords are never given on the\n"
    "command line.\n";

struct TOptions {
  std::string Instance;
  std::string Root;
  std::string InitDB;
  bool Overwrite = false;
  std::string ChangePasswordUser;
  std::string Export;
  std::vector<std::string> ExportTables;
  bool ExportSystem = false;
  std::string InitArchive;
  bool RootPasswordFromStdin = false;
  bool ScramblePassword = false;
  bool Help = false;
  std::string CommandPath;
};

// The options; raises EArgumentException for one it does not know or a value that is missing.
TOptions ReadOptions(int argc, char** argv) {
  TOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const std::string& name) -> std::string {
      if (arg.starts_with(name + "=")) return arg.substr(name.size() + 1);
      if (i + 1 >= argc) throw EArgumentException("The option " + name + " needs a value; see --help.");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      options.Help = true;
    } else if (arg == "--instance" || arg.starts_with("--instance=")) {
      options.Instance = value("--instance");
    } else if (arg == "--init-db" || arg.starts_with("--init-db=")) {
      options.InitDB = value("--init-db");
      if (options.InitDB.empty()) throw EArgumentException("The option --init-db needs a folder.");
    } else if (arg == "--overwrite") {
      options.Overwrite = true;
    } else if (arg == "--change-password" || arg.starts_with("--change-password=")) {
      options.ChangePasswordUser = value("--change-password");
      if (options.ChangePasswordUser.empty()) throw EArgumentException("The option --change-password needs a user name.");
    } else if (arg == "--export" || arg.starts_with("--export=")) {
      options.Export = value("--export");
      if (options.Export.empty()) throw EArgumentException("The option --export needs a folder.");
      // The tables follow the folder, up to the next option.
      while (i + 1 < argc && !std::string(argv[i + 1]).starts_with("-")) options.ExportTables.emplace_back(argv[++i]);
    } else if (arg == "--export-system") {
      options.ExportSystem = true;
    } else if (arg == "--init-archive" || arg.starts_with("--init-archive=")) {
      options.InitArchive = value("--init-archive");
      if (options.InitArchive.empty()) throw EArgumentException("The option --init-archive needs a folder.");
    } else if (arg == "--root-password-stdin") {
      options.RootPasswordFromStdin = true;
    } else if (arg == "--scramble-password") {
      options.ScramblePassword = true;
#ifdef KS_HOST_TEST_HOOKS
    } else if (arg == "--command-path" || arg.starts_with("--command-path=")) {
      // The test build alone runs a stand-in of the application runner.
      options.CommandPath = value("--command-path");
#endif
    } else if (arg == "--root" || arg.starts_with("--root=")) {
      options.Root = value("--root");
      if (options.Root.empty() || options.Root[0] != '/') throw EArgumentException("The option --root needs an absolute folder.");
    } else {
      throw EArgumentException("Unknown option " + arg + "; see --help.");
    }
  }
  const int runs = !options.InitDB.empty() + !options.ChangePasswordUser.empty() + !options.Export.empty() +
                   options.ExportSystem + !options.InitArchive.empty();
  if (!options.InitDB.empty() && !options.ChangePasswordUser.empty())
    throw EArgumentException("The options --init-db and --change-password do not go together.");
  if (runs > 1)
    throw EArgumentException("Only one of --init-db, --change-password, --export, --export-system and --init-archive goes at a time.");
  if (options.RootPasswordFromStdin && runs > 0 && options.InitDB.empty() && options.ChangePasswordUser.empty())
    throw EArgumentException("The option --root-password-stdin goes only with --init-db or a start.");
  if (options.Overwrite && options.InitDB.empty()) throw EArgumentException("The option --overwrite needs --init-db.");
  if (options.RootPasswordFromStdin && !options.ChangePasswordUser.empty())
    throw EArgumentException("The options --root-password-stdin and --change-password do not go together.");
  if (options.ScramblePassword && (runs > 0 || options.RootPasswordFromStdin || options.Overwrite))
    throw EArgumentException("The option --scramble-password goes alone (with --root at most).");
  return options;
}

int Fail(const std::string& what, const std::exception& error);

// One line of standard input without its line end; from a terminal without echo, after the
// prompt. Raises EArgumentException when the input ends first.
std::string ReadSecret(const std::string& prompt) {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (terminal) {
    std::cerr << prompt << std::flush;
    ::tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  const bool read = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << std::endl;
  }
  if (!read) throw EArgumentException("Standard input ended before " + prompt);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// --scramble-password: the scrambled form of the password on standard input, on one line. Nothing
// is logged, and the clear password is never written anywhere.
int ScramblePassword() {
  std::string clear;
  try {
    clear = ReadSecret("The password to scramble: ");
  } catch (const std::exception& e) {
    std::cerr << "kestrova.server: " << e.what() << std::endl;
    return 2;
  }
  if (clear.empty()) {
    std::cerr << "kestrova.server: the password on standard input is empty; there is nothing to scramble." << std::endl;
    return 2;
  }
  std::string scrambled;
  try {
    scrambled = CryptPassword(clear);
  } catch (const std::exception& e) {
    std::cerr << "kestrova.server: the password could not be scrambled: " << e.what() << std::endl;
    return 1;
  }
  // A settings value is one line: the Base64 text without its line breaks.
  std::erase_if(scrambled, [](char c) { return c == '\r' || c == '\n'; });
  std::cout << scrambled << std::endl;
  return 0;
}

// The administrative runs that end the program: --init-db and --change-password.
int RunAdministration(const TOptions& options, const std::string& rootPassword) {
  try {
    TKSServer server(options.Instance);
    if (!options.InitDB.empty()) {
      if (options.RootPasswordFromStdin) server.SetRootPassword(rootPassword);
      return server.InitDB(options.InitDB, options.Overwrite) ? 0 : 1;
    }
    const std::string current = ReadSecret("Current password of " + options.ChangePasswordUser + ": ");
    const std::string next = ReadSecret("New password: ");
    if (::isatty(STDIN_FILENO) == 1 && ReadSecret("The new password again: ") != next) {
      std::cerr << "kestrova.server: the two new passwords differ; nothing is changed." << std::endl;
      return 1;
    }
    if (!server.ChangeUserPassword(options.ChangePasswordUser, current, next)) return 1;
    std::cout << "The password of " << options.ChangePasswordUser << " is changed." << std::endl;
    return 0;
  } catch (const std::exception& e) {
    return Fail(options.InitDB.empty() ? "the password change failed" : "the database creation failed", e);
  }
}

// The lock of one system database in the node's data folder: a serving node holds it shared, so
// that nodes on one database may run side by side; the export and the archive seeding take it
// exclusively and refuse to run while any node holds it (and a node does not start during them).
// The kernel drops the lock with its process, however that ends.
class TNodeLock {
public:
  //! The lock file of the system database the server's configuration names.
  static std::string FileOf(TKSServer& server) {
    server.ReadConfig();
    IksServerConfiguration& config = server.Configuration();
    std::string name = config.DataStorageName();
    if (SameText(config.DataStorageDriver(), "kestrova.sqlite") && (name.empty() || name[0] != '/')) name = NodeDataDir() + name;
    const std::string database = config.DataStorageDriver() + "\n" + config.DataStorageHost() + "\n" + name;
    return NodeDataDir() + "node-" + GetHashString(database).substr(0, 16) + ".lock";
  }
  //! Takes the lock; false when another process holds it in a way that excludes this one.
  bool Take(const std::string& file, bool exclusive) {
    fFile = file;
    fFd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fFd < 0) throw EOSError("Cannot open the lock file " + file + ": " + std::strerror(errno));
    return ::flock(fFd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
  }
  ~TNodeLock() {
    if (fFd >= 0) ::close(fFd);
  }
  const std::string& File() const noexcept { return fFile; }

private:
  int fFd = -1;
  std::string fFile;
};

// The export runs and the archive seeding, which end the program; refused while a node serves.
int RunExport(const TOptions& options) {
  try {
    TKSServer server(options.Instance);
    TNodeLock lock;
    if (!lock.Take(TNodeLock::FileOf(server), true)) {
      std::cerr << "kestrova.server: a node serves this system database (it holds " << lock.File()
                << "), or another administrative run does; stop it first." << std::endl;
      return 1;
    }
    if (!options.InitArchive.empty()) return server.InitArchive(options.InitArchive) ? 0 : 1;
    if (options.ExportSystem)
      server.ExportSystemDBAndArchive();
    else
      server.ExportDB(options.Export, options.ExportTables);
    std::cout << (options.ExportSystem ? "Exporting the system records done." : "Exporting database done.") << std::endl;
    return 0;
  } catch (const std::exception& e) {
    return Fail(options.InitArchive.empty() ? "the export failed" : "the archive seeding failed", e);
  }
}

// A line of the host's own in the log; never a secret in it.
void Note(const std::string& text) { Log()->Log(MaskPasswordsInConfigText(text)); }

// The failure that ends the program: on standard error and in the log.
int Fail(const std::string& what, const std::exception& error) {
  std::string detail;
  if (auto* base = dynamic_cast<const EBaseError*>(&error)) detail = base->Description();
  std::cerr << "kestrova.server: " << what << ": " << error.what() << std::endl;
  try {
    Log()->LogError("kestrova.server: " + what + ": " + error.what(), detail == error.what() ? "" : detail);
  } catch (...) {
    // The log itself may be what failed.
  }
  return 1;
}

// The socket server's settings from the node's configuration.
void Configure(TSocketServer& socket, IksServerConfiguration& config) {
  socket.SetPort(config.Port());
  socket.SetHttpPort(config.HttpPort());
  socket.SetHTTPsPort(config.HttpsPort());
  socket.SetCert(config.Cert());
  socket.SetCertKey(config.CertKey());
  socket.SetCertPassword(config.CertPassword());
  socket.SetRootCert(config.RootCert());
  std::vector<std::string> headers;
  const TStringList& lines = config.WebResponseHeaders();
  for (int i = 0; i < lines.Count(); ++i) headers.push_back(lines.Names(i) + ":" + lines.ValueFromIndex(i));
  socket.SetWebResponseHeaders(headers);
  TSocketServerSettings settings = socket.GetSettings();
  settings.BindAddress = config.BindAddress();
  socket.SetSettings(settings);
}

// The threads of the process now.
int ThreadCount() {
  int count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++count;
  return count;
}

// Stops accepting, gives the requests in flight their time, then closes everything.
void StopSocketServer(TSocketServer& socket) {
  socket.Pause();
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (TKSServerConnection::RequestsInFlight() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (TKSServerConnection::RequestsInFlight() > 0)
    Log()->LogError("kestrova.server: requests still in flight after the stop's grace time", "");
  socket.Stop();
}

int Run(int argc, char** argv) {
  TOptions options;
  try {
    options = ReadOptions(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "kestrova.server: " << e.what() << std::endl;
    return 2;
  }
  if (options.Help) {
    std::cout << kHelp;
    return 0;
  }
  if (!options.Root.empty() || !options.CommandPath.empty()) {
    TEnvironmentOptions environment;
    environment.Root = options.Root;
    environment.CommandPath = options.CommandPath;
    ResetEnvironment(environment);
  }
  if (options.ScramblePassword) return ScramblePassword();
  SetIsConsole(true);

  std::string rootPassword;
  if (options.RootPasswordFromStdin) {
    try {
      rootPassword = ReadSecret("The password of root: ");
    } catch (const std::exception& e) {
      std::cerr << "kestrova.server: " << e.what() << std::endl;
      return 2;
    }
  }
  if (!options.InitDB.empty() || !options.ChangePasswordUser.empty()) return RunAdministration(options, rootPassword);
  if (!options.Export.empty() || options.ExportSystem || !options.InitArchive.empty()) return RunExport(options);

  try {
    InstallSignals();
  } catch (const std::exception& e) {
    return Fail("cannot start", e);
  }

  // Held until the server object is gone, whichever way the program ends.
  TNodeLock lock;
  std::unique_ptr<TKSServer> server;
  try {
    server = std::make_unique<TKSServer>(options.Instance);
    if (!lock.Take(TNodeLock::FileOf(*server), false))
      throw EServerError("kestrova.server", "Start", 0, esError,
                         "An export or an archive seeding runs on this system database (it holds " + lock.File() +
                             "); start the node once it has ended.");
    Note("kestrova.server: starting the instance \"" + (options.Instance.empty() ? std::string("server") : options.Instance) +
         "\"; log " + dynamic_cast<TLog*>(Log().get())->FileName());
    if (options.RootPasswordFromStdin) server->SetRootPassword(rootPassword);
    EnsureFileSecrets();
    server->EnsureSystemDatabase();
  } catch (const std::exception& e) {
    return Fail("the system database is not ready", e);
  }
  try {
    server->Start();
  } catch (const std::exception& e) {
    return Fail("the node did not start", e);
  }
  InstallRunnerApplications(*server);
  const std::string config = server->ConfigFileName();
  Note("kestrova.server: configuration " +
       (config.empty() ? "file " + server->ConfigFileNameOfInstance() + " not found; the built-in values apply" : config));
  Note("kestrova.server: data folder " + NodeDataDir() + ", archive " +
       ArchiveRootDir(server->GetConfiguration()->FileStorageHost()));

  // A table that registers a code twice ends the start.
#ifdef KS_HOST_TEST_HOOKS
  TRequestHandlers handlers;
#endif
  try {
#ifdef KS_HOST_TEST_HOOKS
    // The test build answers its hooks besides the table.
    RegisterRequestTableWithTestHooks();
    handlers = RequestHandlers();
    AddTestHookHandlers(handlers);
    Note("kestrova.server: a test build, answering its test hooks");
    TKSServerConnection::SetRequestHandlers(&handlers);
#else
    RegisterRequestTable();
    TKSServerConnection::SetRequestHandlers(&RequestHandlers());
#endif
  } catch (const std::exception& e) {
    const int code = Fail("the request table is not valid", e);
    server->Stop();
    return code;
  }
  TKSServerConnection::SetServer(server.get());
  TKSServerConnection::SetQuickReads(&QuickReadStorages);
  auto socket = std::make_unique<TSocketServer>(SocketServerConnectionClassOf<TKSServerConnection>());
  THTTPInterface http(*socket);
  socket->SetHTTPHandler(&http);
  try {
    Configure(*socket, *server->GetConfiguration());
    socket->Start();
  } catch (const std::exception& e) {
    const int code = Fail("the socket server did not start", e);
    socket.reset();
    server->Stop();
    return code;
  }
  std::string ports;
  for (uint16_t port : socket->GetBoundPorts()) ports += (ports.empty() ? "" : ", ") + std::to_string(port);
  server->SetServingCertificate(socket->GetServingCertificate());
  const std::string address = server->GetConfiguration()->BindAddress();
  Note("kestrova.server: listening on " + (address.empty() ? std::string("all addresses") : address) + ", port " +
       ports + "; certificate " + socket->GetServingCertificate());

  // Old records move to the archive storages now and then once a day, until the stop.
  server->StartDailyArchival();

  const int signal = WaitForStopSignal();
  Note(std::string("kestrova.server: ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + " received; stopping");
  try {
    StopSocketServer(*socket);
    socket.reset();
    TKSServerConnection::SetServer(nullptr);
    server->Stop();
    server.reset();
  } catch (const std::exception& e) {
    return Fail("the stop failed", e);
  }
  const int threads = ThreadCount();
  if (threads > 1) Log()->LogError("kestrova.server: " + std::to_string(threads - 1) + " other threads still run after the stop", "");
  Note("kestrova.server: stopped");
  return 0;
}

}  // namespace
}  // namespace kestrova

int main(int argc, char** argv) { return kestrova::Run(argc, argv); }
