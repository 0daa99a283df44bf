// Server.AppRun.cpp - the runner's arguments, one-time tokens, hand-over files and the runs that do
// not wait.
#include "Server.AppRun.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "Common.Cache.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.ProcessCommunication.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Process.h"
#include "Common.Utils.Text.h"

namespace kestrova {

namespace {

// Prepares, starts and tracks the processes of the runner. The caller gets a one-time secret from
// the token store, which keeps only its hash, puts the login token into a hand-over file and
// builds the argument vector that names this file and the granted folders. For a run that does not
// wait it first acquires a slot, then gives slot and files to the start function, whose detached
// thread waits for the process and cleans up. The certificate path, the node's tokens and its run
// count are shared by the whole process, behind mutexes or atomics.
constexpr const char* kClassName = "TServerSession";
constexpr const char* kMethod = "ServerSession.AppRun";

[[noreturn]] void Fail(const std::string& message) { throw EServerError(kClassName, kMethod, 0, esError, message); }

// The folder of the runner: the server program's name inside its temporary folder replaced.
std::string RunnerTempDir(const std::string& tempDir, const std::string& applicationName) {
  // An empty name is ruled out first, since rfind would match it at the end and the runner's name
  // would be appended. The last occurrence is replaced: "/tmp/srv/srv/" with the name "srv" gives
  // "/tmp/srv/kestrova.command/".
  const size_t at = applicationName.empty() ? std::string::npos : tempDir.rfind(applicationName);
  if (at == std::string::npos) return tempDir;
  return tempDir.substr(0, at) + "kestrova.command" + tempDir.substr(at + applicationName.size());
}

void AddPaths(std::vector<std::string>& into, const char* name, const std::string& list) {
  if (list.empty()) return;
  // The switch is repeated for each path: "/a;/b" becomes name, "/a", name, "/b".
  for (const std::string& path : SplitString(list, U';')) into.insert(into.end(), {name, path});
}

// Two digits per byte, so the 24 random bytes of Issue give 48 characters. The unsigned loop
// variable keeps the shift and the index in range for bytes from 0x80 up; 0xA7 gives "A7".
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : bytes) text.insert(text.end(), {digits[c >> 4], digits[c & 15]});
  return text;
}

std::string SecretKey(const std::string& secret) { return GetHashString(secret); }

std::mutex gCertificateLock;
std::string gCertificate;
std::atomic<int32_t> gNodeRuns{0};

// The address the runner reaches the node at.
std::string RunnerHost(const TAppRunArgumentsInput& in) { return "127.0.0.1:" + std::to_string(in.Port); }

}  // namespace

std::string AppRunCacheFolder(const TAppRunArgumentsInput& in) {
  // A session refuses a login whose user has no identifier, so such a run could not log in.
  if (!IsHexIdentifier(in.GranteeID))
    Fail("The grantee identifier " + in.GranteeID + " cannot name a cache folder; the application is not run.");
  // The delimiter at the end keeps the "*" that AppRunArguments adds to what lies inside this
  // grantee's folder.
  return WithDelimiter(
      ConfinePath(in.CacheRootDir, SessionNodeFolder(in.SystemID, RunnerHost(in)) + "/" + in.GranteeID));
}

std::vector<std::string> AppRunArguments(const TAppRunArgumentsInput& in) {
  // The runner reads its own session's cache folder only, never the other users' below the root.
  const std::string ownCache = AppRunCacheFolder(in) + "*";
  const std::string runnerTemp = RunnerTempDir(in.TempDir, in.ApplicationName);
  std::vector<std::string> args = {"-host", RunnerHost(in), "-logintoken", in.LoginToken};
  if (!in.Langs.empty()) args.insert(args.end(), {"-langs", in.Langs});
  // No delimiter is put before the "*", so TempDir has to bring its own. When the server's name
  // does not occur in TempDir, both temporary patterns are equal and the pair is given twice.
  for (const std::string& path : {in.TempDir + "*", runnerTemp + "*", ownCache})
    args.insert(args.end(), {"-allow-fs-read", path});
  AddPaths(args, "-allow-fs-read", in.CommandReadAccess);
  for (const std::string& path : {in.TempDir + "*", runnerTemp + "*", ownCache})
    args.insert(args.end(), {"-allow-fs-write", path});
  AddPaths(args, "-allow-fs-write", in.CommandWriteAccess);
  if (in.OneOff) args.insert(args.end(), {"-app", in.AppName, "-in", in.ArgsFile});
  return args;
}

std::string AppRunLogLine(const std::string& prefix, const std::string& granteeName,
                          const std::vector<std::string>& arguments) {
  std::string line = prefix + granteeName;
  // The test of i keeps the look-back inside the vector for the first argument.
  for (size_t i = 0; i < arguments.size(); ++i)
    line += " " + (i > 0 && arguments[i - 1] == "-logintoken" ? std::string("****") : arguments[i]);
  return line;
}

// ---- TAppRunTokens --------------------------------------------------------------------------------

TAppRunTokens::TAppRunTokens(TClock clock) : fClock(std::move(clock)) {}

std::chrono::steady_clock::time_point TAppRunTokens::Now() const {
  return fClock ? fClock() : std::chrono::steady_clock::now();
}

// The caller holds fLock. An entry aged exactly 60 seconds is already expired. erase returns the
// following entry, so the walk goes on after a removal.
void TAppRunTokens::DropExpired(std::chrono::steady_clock::time_point now) {
  for (auto it = fEntries.begin(); it != fEntries.end();)
    it = now - it->second.IssuedAt >= cLifetime ? fEntries.erase(it) : std::next(it);
}

// The plain secret leaves only as the return value. Clearing expired entries here too keeps
// secrets that are not redeemed from piling up.
std::string TAppRunTokens::Issue(const std::string& granteeName) {
  const std::string secret = Hex(RandomBytes(24));
  const auto now = Now();
  std::lock_guard<std::mutex> lock(fLock);
  DropExpired(now);
  fEntries[SecretKey(secret)] = {granteeName, now};
  return secret;
}

bool TAppRunTokens::Redeem(const std::string& granteeName, const std::string& secret) {
  if (secret.empty()) return false;
  const std::string key = SecretKey(secret);
  const auto now = Now();
  // Lookup and erase happen under one lock, so of two logins that show the same secret at the same
  // time at most one succeeds.
  std::lock_guard<std::mutex> lock(fLock);
  DropExpired(now);
  auto it = fEntries.find(key);
  if (it == fEntries.end()) return false;
  // A secret shown with another grantee's name is spent all the same: it was seen by someone else.
  const bool same = SameText(it->second.GranteeName, granteeName);
  fEntries.erase(it);
  return same;
}

TAppRunTokens& TAppRunTokens::Node() {
  static TAppRunTokens tokens;
  return tokens;
}

// ---- hand-over --------------------------------------------------------------------------------------

void SetAppRunCertificate(const std::string& path) {
  std::lock_guard<std::mutex> lock(gCertificateLock);
  gCertificate = path;
}

std::string AppRunCertificate() {
  std::lock_guard<std::mutex> lock(gCertificateLock);
  return gCertificate;
}

std::string WriteAppRunFile(const std::string& extension, const std::string& text) {
  const std::string path = TemporaryFile(extension);
  // O_EXCL makes the call fail when the name is already taken, even by a symbolic link, and
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) Fail("The file " + path + " of an application run cannot be created: " + std::strerror(errno));
  size_t done = 0;
  // write may take only part of the text, so the loop goes on from done; an interrupted call is
  // repeated, and another failure leaves done short of the size.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // A partly written file is removed, so the caller gets either a complete file or an exception.
  if (done != text.size()) {
    ::unlink(path.c_str());
    Fail("The file " + path + " of an application run could not be written.");
  }
  return path;
}

std::string WriteAppRunHandOver(const std::string& loginToken, const std::string& certificate,
                                const std::string& root, const std::string& home, const std::string& temp) {
  // The scrambled token is Base64 in lines; its decoding skips the line breaks, so one line holds it.
  std::string token;
  // "YWJj", a line break and "ZGVm" become "YWJjZGVm"; a break left inside would end the
  // "logintoken=" line early.
  for (char c : loginToken)
    if (c != '\r' && c != '\n') token += c;
  return WriteAppRunFile(".token", "logintoken=" + token + "\ncertificate=" + certificate + "\n" +
                                       (root.empty() ? std::string() : "root=" + root + "\n") +
                                       (home.empty() ? std::string() : "home=" + home + "\n") +
                                       (temp.empty() ? std::string() : "temp=" + temp + "\n"));
}

// ---- runs that do not wait --------------------------------------------------------------------------

std::unique_ptr<TAppRunSlot> TAppRunSlot::TryAcquire(const std::shared_ptr<std::atomic<int32_t>>& sessionRuns,
                                                     int32_t perSession, int32_t perNode) {
  // Counting first and checking the previous value lets no two threads take the last place. With a
  // bound of 2, the previous values 0 and 1 pass; 2 is refused and the count taken back.
  if (sessionRuns->fetch_add(1) >= perSession) {
    sessionRuns->fetch_sub(1);
    return nullptr;
  }
  if (gNodeRuns.fetch_add(1) >= perNode) {
    // The session's count was already raised, so a refusal by the node undoes both.
    gNodeRuns.fetch_sub(1);
    sessionRuns->fetch_sub(1);
    return nullptr;
  }
  return std::unique_ptr<TAppRunSlot>(new TAppRunSlot(sessionRuns));
}

// The counter is held by shared pointer, so a run that outlasts its session still has a valid one
// to lower.
TAppRunSlot::~TAppRunSlot() {
  gNodeRuns.fetch_sub(1);
  fSessionRuns->fetch_sub(1);
}

int32_t TAppRunSlot::NodeRuns() { return gNodeRuns.load(); }

pid_t StartOneOffAppRun(const std::string& program, const std::vector<std::string>& arguments,
                        std::vector<std::string> filesToRemove, std::unique_ptr<TAppRunSlot> slot) {
  auto removeFiles = [](const std::vector<std::string>& files) {
    for (const std::string& file : files) ::unlink(file.c_str());
  };
  pid_t pid = 0;
  try {
    pid = TProcessCommunicator::RunProcess(program, arguments);
  } catch (...) {
    removeFiles(filesToRemove);
    throw;
  }
  // The thread owns copies or moved values of all it uses, since it runs on after this function
  // has returned.
  std::thread([pid, files = std::move(filesToRemove), slot = std::move(slot), removeFiles]() mutable {
    SetThreadName("App Runner");
    int status = 0;
    // Only an interrupted wait is repeated; another error ends the loop, so the cleanup is still
    // reached.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    removeFiles(files);
    slot.reset();
  }).detach();
  return pid;
}

}  // namespace kestrova
