// SlapdTestServer.cpp - writing the configuration and the entries, loading them with slapadd,
// running slapd in the foreground as a child of the test, and stopping it.
#include "SlapdTestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "LoopbackPort.h"
#include "TestTempDir.h"

namespace kestrova::test {

namespace {

// Runs a private OpenLDAP server for the tests, from configuration to removal. The constructor
// writes two LDIF files, loads them with slapadd while no server runs, picks a port and calls
// Start, which forks slapd and polls until it answers. Run is for tools that end by themselves and
// waits for them, while slapd stays a child whose process id is kept in fPid. That id is the state
// Start and Stop share: 0 means no server, which makes a repeated call of either one return at
// once. Modify needs a running server, since ldapmodify connects to it.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Draws 18 random bytes and maps each to a letter or digit, so the result can stand in an LDIF
// line without encoding.
std::string RandomPassword() {
  unsigned char bytes[18];
  std::ifstream random("/dev/urandom", std::ios::binary);
  if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes)) throw std::runtime_error("no /dev/urandom");
  static const char kDigits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string text;
  // A byte of 200 gives 200 % 62 = 14, the letter o.
  for (unsigned char b : bytes) text += kDigits[b % 62];
  return text;
}

// Replaces the file's content and leaves it readable and writable by its owner alone, since
// several of these files hold passwords.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc | std::ios::binary);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace

TSlapdTestServer::TSlapdTestServer(const std::string& entries, bool anonymousRead) : fManagerPassword(RandomPassword()) {
  std::string tmpl = "/tmp/ks-slapd-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  fFolder = tmpl;
  // From here on the folder exists, and a throwing constructor gets no destructor call, so the
  // handler below has to clean up.
  try {
    std::filesystem::create_directory(fFolder + "/config");
    // slapadd does not make its target folders: both must exist before it is run.
    std::filesystem::create_directory(fFolder + "/db");
    const std::string base = kBaseDn;
    // Passwords are only ever compared by a bind; reading needs a bound user unless anonymousRead.
    WriteFile(fFolder + "/config.ldif",
              "dn: cn=config\nobjectClass: olcGlobal\ncn: config\nolcPidFile: " + fFolder + "/slapd.pid\n\n"
              "dn: cn=module{0},cn=config\nobjectClass: olcModuleList\ncn: module{0}\n"
              "olcModulePath: /usr/lib/ldap\nolcModuleLoad: back_mdb\n\n"
              "dn: cn=schema,cn=config\nobjectClass: olcSchemaConfig\ncn: schema\n\n"
              "include: file:///etc/ldap/schema/core.ldif\n\n"
              "include: file:///etc/ldap/schema/cosine.ldif\n\n"
              "include: file:///etc/ldap/schema/inetorgperson.ldif\n\n"
              "dn: olcDatabase={-1}frontend,cn=config\nobjectClass: olcDatabaseConfig\n"
              "objectClass: olcFrontendConfig\nolcDatabase: {-1}frontend\n\n"
              "dn: olcDatabase={0}config,cn=config\nobjectClass: olcDatabaseConfig\nolcDatabase: {0}config\n"
              "olcAccess: {0}to * by * none\n\n"
              "dn: olcDatabase={1}mdb,cn=config\nobjectClass: olcDatabaseConfig\nobjectClass: olcMdbConfig\n"
              "olcDatabase: {1}mdb\nolcSuffix: " + base + "\nolcDbDirectory: " + fFolder + "/db\n"
              "olcRootDN: cn=manager," + base + "\nolcRootPW: " + fManagerPassword + "\n"
              "olcDbMaxSize: 16777216\n"
              "olcAccess: {0}to attrs=userPassword by anonymous auth by * none\n"
              "olcAccess: {1}to * by users read by anonymous " + (anonymousRead ? "read" : "auth") + "\n");
    // The parents come before their children, and the caller's entries last, after a blank line,
    // so that they can lie below the people and groups made here.
    WriteFile(fFolder + "/data.ldif",
              "dn: " + base + "\nobjectClass: dcObject\nobjectClass: organization\no: Kestrova\ndc: kestrova\n\n"
              "dn: ou=people," + base + "\nobjectClass: organizationalUnit\nou: people\n\n"
              "dn: ou=groups," + base + "\nobjectClass: organizationalUnit\nou: groups\n\n"
              "dn: " + kReaderDn + "\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\n"
              "cn: reader\nuserPassword: " + kReaderPassword + "\n\n" + entries + "\n");
    // Database 0 is the configuration itself. It must be loaded first, because the second call
    // finds database 1, its suffix and its folder in it.
    Run({KS_SLAPADD, "-n0", "-F", fFolder + "/config", "-l", fFolder + "/config.ldif"});
    Run({KS_SLAPADD, "-n1", "-F", fFolder + "/config", "-l", fFolder + "/data.ldif"});
    // ldapmodify takes the complete file as the password, so a line break at its end would make
    // the bind fail.
    WriteFile(fFolder + "/manager.pw", fManagerPassword);
    fPort = FreeLoopbackPort();
    Start();
  } catch (...) {
    // Does nothing when the failure came before slapd was forked, as fPid is still 0.
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(fFolder, ec);
    throw;
  }
}

TSlapdTestServer::~TSlapdTestServer() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(fFolder, ec);
}

std::string TSlapdTestServer::Uri() const { return "ldap://127.0.0.1:" + std::to_string(fPort) + "/"; }

// For the name ann this gives uid=ann,ou=people,dc=kestrova,dc=test.
std::string TSlapdTestServer::UserDn(const std::string& name) {
  return "uid=" + name + ",ou=people," + std::string(kBaseDn);
}

std::string TSlapdTestServer::GroupDn(const std::string& name) {
  return "cn=" + name + ",ou=groups," + std::string(kBaseDn);
}

// Runs a tool to its end, with its output in a log that each call starts afresh, and throws that
// output when the tool fails.
void TSlapdTestServer::Run(const std::vector<std::string>& command) const {
  const std::string log = fFolder + "/command.log";
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execv does not search PATH, so command[0] has to be the path of the program.
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A tool killed by a signal has not exited in the sense of WIFEXITED and counts as failed too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(command[0] + " failed (" + std::to_string(status) + "):\n" + ReadFile(log));
}

void TSlapdTestServer::Modify(const std::string& ldif) const {
  WriteFile(fFolder + "/change.ldif", ldif);
  // The manager's password goes by a file, never on a command line.
  Run({KS_LDAPMODIFY, "-x", "-H", Uri(), "-D", "cn=manager," + std::string(kBaseDn), "-y",
       fFolder + "/manager.pw", "-f", fFolder + "/change.ldif"});
}

void TSlapdTestServer::Start() {
  if (fPid) return;
  const std::string log = fFolder + "/slapd.log";
  const std::string listen = "ldap://127.0.0.1:" + std::to_string(fPort) + "/";
  const std::string config = fFolder + "/config";
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Appended to, unlike command.log, so the output of earlier runs survives a Stop and Start.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    // -d keeps slapd in the foreground, a child of the test, so that it can be waited for.
    execl(KS_SLAPD, "slapd", "-d", "0", "-h", listen.c_str(), "-F", config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Set before the wait, so that Stop can find the child when the deadline passes.
  fPid = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // An open port alone could belong to another process, and the pid file alone does not show that
  // connections are accepted.
  while (!(std::filesystem::exists(fFolder + "/slapd.pid") && Accepts(fPort))) {
    int status = 0;
    // With WNOHANG the result is 0 while the child runs; its own id means that it has ended and is
    // now reaped.
    if (waitpid(fPid, &status, WNOHANG) == fPid) {
      // The system may give a reaped id to another process, so Stop must not signal it any more.
      fPid = 0;
      throw std::runtime_error("slapd ended at its start:\n" + ReadFile(log));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      Stop();
      throw std::runtime_error("slapd did not start:\n" + ReadFile(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void TSlapdTestServer::Stop() {
  if (!fPid) return;
  // Stopped by the PID it wrote; it is our own child, so its end can be waited for.
  pid_t pid = fPid;
  std::ifstream pidFile(fFolder + "/slapd.pid");
  pid_t written = 0;
  // The number in the file counts only when it is our child's; a missing file or a foreign number
  // leaves fPid as the target.
  if (pidFile >> written && written == fPid) pid = written;
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  // Reaping the child is what proves its end, so the port and the database files are free when
  // Stop returns.
  while (waitpid(fPid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // SIGKILL cannot be caught, so the blocking wait that follows will end.
      kill(fPid, SIGKILL);
      waitpid(fPid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Lets Start run the server again; fPort and the folder are kept for that.
  fPid = 0;
}

}  // namespace kestrova::test
