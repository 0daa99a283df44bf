// Common.Utils.Process.cpp
#include "Common.Utils.Process.h"

#include <dlfcn.h>
#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "Common.Rtl.StringList.h"

namespace kestrova {

namespace {
// Serves the process's arguments, user, host, thread and module names, and small output helpers.
// The switch searches read the arguments through ParamCount and ParamStr, which take them from
// Args. That vector is built once under gArgsLock, either by SetCommandLine or from /proc on first
// use, so a program that supplies its own arguments should do so before it asks for them. Thread
// naming looks up its function through a shared library handle kept in atomics. The module queries
// compare the file that holds this code with the running executable.
std::mutex gArgsLock;
std::vector<std::string>* gArgs = nullptr;

const std::vector<std::string>& Args() {
  std::lock_guard lock(gArgsLock);
  // A non-null pointer means the arguments are known, even when the vector is empty, so a failed
  // read of /proc is not repeated. The vector is never deleted and so stays usable while static
  // objects are destroyed.
  if (!gArgs) {
    gArgs = new std::vector<std::string>();
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t i = 0;
    while (i < all.size()) {
      // The kernel ends each argument with a NUL. "prog\0-x\0" gives "prog" (i = 0, end = 4), then
      // "-x" (i = 5, end = 7), and i = 8 ends the loop. Two NULs in a row give an empty argument,
      // which keeps its place.
      size_t end = all.find('\0', i);
      if (end == std::string::npos) end = all.size();
      gArgs->push_back(all.substr(i, end - i));
      i = end + 1;
    }
  }
  return *gArgs;
}
}  // namespace

void SetCommandLine(std::vector<std::string> args) {
  std::lock_guard lock(gArgsLock);
  if (!gArgs) gArgs = new std::vector<std::string>();
  *gArgs = std::move(args);
}

void SetCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  SetCommandLine(std::move(args));
}

int ParamCount() {
  const auto& a = Args();
  // The program path is not counted; an empty vector gives 0 instead of -1.
  return a.empty() ? 0 : static_cast<int>(a.size()) - 1;
}

std::string ParamStr(int index) {
  const auto& a = Args();
  if (index < 0 || index >= static_cast<int>(a.size())) return {};
  return a[static_cast<size_t>(index)];
}

bool FindCmdLineSwitch(const std::string& name, std::string& value) {
  for (int i = 1; i <= ParamCount(); ++i) {
    std::string p = ParamStr(i);
    if (p.size() > 1 && p[0] == '-' && SameText(std::string_view(p).substr(1), name)) {
      // The first match wins. For "prog -out -v" a search for "out" gives "-v", while "v" is the
      // last argument and gives an empty value.
      value = i < ParamCount() ? ParamStr(i + 1) : std::string();
      return true;
    }
  }
  value.clear();
  return false;
}

bool FindCmdLineSwitch(const std::string& name) {
  std::string ignored;
  return FindCmdLineSwitch(name, ignored);
}

std::vector<std::pair<std::string, std::string>> CmdLineSwitches() {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 1; i <= ParamCount(); ++i) {
    std::string p = ParamStr(i);
    // A lone "-" passes this test and is listed with an empty name and value, since
    // FindCmdLineSwitch wants at least one character after the dash.
    if (p.empty() || p[0] != '-') continue;
    std::string name = p.substr(1);
    std::string value;
    FindCmdLineSwitch(name, value);
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

std::string GetLocalUserName() {
  // A USER that is set but empty counts as missing.
  if (const char* u = std::getenv("USER"); u && *u) return u;
  struct passwd pw;
  struct passwd* res = nullptr;
  char buf[4096];
  // The strings of pw lie in buf, so the name is copied into the result before buf goes away.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res) return res->pw_name;
  return {};
}

std::string GetLocalComputerName() {
  char buf[256] = {};
  if (gethostname(buf, 255) != 0) return {};
  // gethostname may leave a cut name without its terminator.
  buf[255] = '\0';
  return buf;
}

namespace {
std::atomic<void*> gPThreadLib{nullptr};
using TSetName = int (*)(pthread_t, const char*);
std::atomic<TSetName> gSetName{nullptr};
std::atomic<bool> gSetNameLooked{false};

struct TPThreadLibCloser {
  ~TPThreadLibCloser() {
    // The exchange takes the handle out before closing it, so it is closed once.
    if (void* h = gPThreadLib.exchange(nullptr)) dlclose(h);
  }
} gCloser;
}  // namespace

void* GetPThreadLib() {
  void* h = gPThreadLib.load();
  if (h) return h;
  void* mine = dlopen("libpthread.so.0", RTLD_LAZY);
  void* expected = nullptr;
  // Threads may open the library at the same time, but one handle is kept: a loser closes its own
  // and returns the winner's, which the failed exchange has put in expected. After a failed dlopen
  // the stored value stays null and a later call tries again.
  if (!gPThreadLib.compare_exchange_strong(expected, mine)) {
    if (mine) dlclose(mine);  // another thread won the race
    return expected;
  }
  return mine;
}

void SetThreadName(const std::string& name) {
  if (!gSetNameLooked.load()) {
    if (void* lib = GetPThreadLib()) gSetName = reinterpret_cast<TSetName>(dlsym(lib, "pthread_setname_np"));
    // Set after gSetName, so a thread that sees true also sees the looked-up pointer. A failed
    // lookup is remembered too, and naming then does nothing.
    gSetNameLooked = true;
  }
  // Linux allows 16 bytes with the terminator and rejects a longer name outright, hence the cut to
  // 15.
  if (TSetName fn = gSetName.load()) fn(pthread_self(), name.substr(0, 15).c_str());
}

std::string GetThreadName() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

namespace {
std::string ExecutablePath() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  // readlink writes no terminator, so the string is built from the returned length.
  return n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
}

// An address inside this library's code. It has internal linkage, so neither the program nor
// another library can stand in for it (a vtable or an exported function could be copied or
// given a canonical address in the program).
void ModuleAnchor() {}
}  // namespace

const std::string& CommonModuleFileName() {
  // Worked out once, on the first call; later calls return the same string.
  static const std::string name = [] {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<const void*>(&ModuleAnchor), &info) || !info.dli_fname || !*info.dli_fname)
      return ExecutablePath();
    char resolved[4096];
    // Links are resolved because /proc/self/exe also gives a resolved path, and
    // UsesRuntimePackages compares the two as text.
    return realpath(info.dli_fname, resolved) ? std::string(resolved) : std::string(info.dli_fname);
  }();
  return name;
}

bool UsesRuntimePackages() { return CommonModuleFileName() != ExecutablePath(); }

void Trace(const std::string& text) {
  std::string line = text + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(1, p, left);
    if (n < 0) {
      // A signal interrupted the write before it moved a byte, so it is tried again; another error
      // drops the rest of the text silently.
      if (errno == EINTR) continue;
      return;
    }
    // write may take part of the buffer; the loop goes on with what is left.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void NewLine(std::string& builder, std::string_view text) {
  // "a" then "b" gives "a\nb", and so does "a\n" then "b"; an empty builder gets no leading line
  // feed.
  if (!builder.empty() && builder.back() != '\n') builder += '\n';
  builder += text;
}

bool IsBigendianMachine() noexcept {
  const uint16_t probe = 0x0102;
  unsigned char first;
  // Copies the byte at the lowest address: 0x01 when the high byte comes first, 0x02 when the low
  // one does.
  std::memcpy(&first, &probe, 1);
  return first == 0x01;
}

}  // namespace kestrova
