// v8.wrappers.FileSystemPolicy.cpp - the file-system policy of a confined run: its entries from
// the command line, the resolution of the paths it compares, and the process's one policy.
#include "v8.wrappers.FileSystemPolicy.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>

#include "Common.Exception.h"
#include "Common.Utils.Process.h"
#include "Common.Utils.Text.h"
#include "v8.Errors.h"

namespace kestrova {

namespace {

constexpr const char* kReadSwitch = "-allow-fs-read";
constexpr const char* kWriteSwitch = "-allow-fs-write";
//! As many links as the system follows in one path before it gives up (ELOOP).
constexpr int kMaxLinks = 40;

//! The parts of a path between its "/" separators, empty ones left out.
std::deque<std::string> Parts(const std::string& path) {
  std::deque<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t end = std::min(path.find('/', at), path.size());
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string path;
  for (const std::string& part : parts) path += "/" + part;
  return path.empty() ? "/" : path;
}

//! The target of a link, or false when the path is none (or cannot be read as one).
bool LinkTarget(const std::string& path, std::string& target) {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (length < 0 || length >= static_cast<ssize_t>(sizeof buffer)) return false;
  target.assign(buffer, static_cast<size_t>(length));
  return true;
}

[[noreturn]] void Refuse(const std::string& path, const char* access) {
  throw Tv8Exception(v8ErrorRefused,
                     std::string("No ") + access + " access to \"" + path + "\" is granted to this run");
}

}  // namespace

std::string TFileSystemPolicy::Resolve(const std::string& path) {
  std::error_code ec;
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    const std::filesystem::path current = std::filesystem::current_path(ec);
    absolute = (ec ? std::string("/") : current.string()) + "/" + absolute;
  }
  // Resolved as the system walks a path: a link's target takes its place before the parts after
  // it, so that a ".." after a link leaves the link's target, not the link. The parts of the
  // resolved prefix exist; below the first one that does not, the rest is taken as it stands.
  std::deque<std::string> rest = Parts(absolute);
  std::vector<std::string> resolved;
  size_t existing = 0;  // how many parts of resolved exist, links resolved
  int links = 0;
  while (!rest.empty()) {
    const std::string part = std::move(rest.front());
    rest.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (!resolved.empty()) resolved.pop_back();
      existing = std::min(existing, resolved.size());
      continue;
    }
    if (existing < resolved.size()) {
      resolved.push_back(part);
      continue;
    }
    const std::string candidate = Joined(resolved) + (resolved.empty() ? "" : "/") + part;
    struct stat info {};
    if (::lstat(candidate.c_str(), &info) != 0) {
      resolved.push_back(part);
      continue;
    }
    std::string target;
    if (S_ISLNK(info.st_mode) && LinkTarget(candidate, target)) {
      // A loop of links names nothing: no entry holds it.
      if (++links > kMaxLinks) return {};
      std::deque<std::string> parts = Parts(target);
      rest.insert(rest.begin(), parts.begin(), parts.end());
      if (!target.empty() && target[0] == '/') {
        resolved.clear();
        existing = 0;
      }
      continue;
    }
    resolved.push_back(part);
    existing = resolved.size();
  }
  return Joined(resolved);
}

std::vector<TFileSystemPolicy::TEntry> TFileSystemPolicy::Entries(const std::vector<std::string>& texts) {
  std::vector<TEntry> entries;
  for (std::string text : texts) {
    const bool below = text.ends_with("*");
    if (below) text.pop_back();
    // An empty value grants nothing (it still confines the run).
    if (text.empty() && !below) continue;
    std::string resolved = Resolve(text.empty() ? std::string("/") : text);
    if (!resolved.empty()) entries.push_back({std::move(resolved), below});
  }
  return entries;
}

bool TFileSystemPolicy::Within(const std::vector<TEntry>& entries, const std::string& resolved) {
  if (resolved.empty()) return false;
  for (const TEntry& entry : entries) {
    if (resolved == entry.Path) return true;
    if (!entry.Below) continue;
    // Whole components: "/srv/apps-x" is not below "/srv/apps".
    if (entry.Path == "/" || (resolved.size() > entry.Path.size() && resolved.starts_with(entry.Path) &&
                              resolved[entry.Path.size()] == '/'))
      return true;
  }
  return false;
}

TFileSystemPolicy::TFileSystemPolicy(const std::vector<std::string>& readable, const std::vector<std::string>& writable)
    : fReadable(Entries(readable)), fWritable(Entries(writable)), fConfined(true) {}

TFileSystemPolicy TFileSystemPolicy::FromArguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> readable, writable;
  bool confined = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const bool read = AnsiSameText(arguments[i], kReadSwitch);
    if (!read && !AnsiSameText(arguments[i], kWriteSwitch)) continue;
    confined = true;
    // A switch without its value confines the run and grants nothing.
    if (i + 1 >= arguments.size()) break;
    (read ? readable : writable).push_back(arguments[++i]);
  }
  return confined ? TFileSystemPolicy(readable, writable) : TFileSystemPolicy();
}

TFileSystemPolicy TFileSystemPolicy::FromCommandLine() {
  std::vector<std::string> arguments;
  for (int i = 1; i <= ParamCount(); ++i) arguments.push_back(ParamStr(i));
  return FromArguments(arguments);
}

bool TFileSystemPolicy::CanRead(const std::string& path) const {
  if (!fConfined) return true;
  const std::string resolved = Resolve(path);
  return Within(fReadable, resolved) || Within(fWritable, resolved);
}

bool TFileSystemPolicy::CanWrite(const std::string& path) const {
  return !fConfined || Within(fWritable, Resolve(path));
}

bool TFileSystemPolicy::CanRunCode(const std::string& path) const {
  if (!fConfined) return true;
  const std::string resolved = Resolve(path);
  return Within(fReadable, resolved) && !Within(fWritable, resolved);
}

std::string TFileSystemPolicy::CheckRead(const std::string& path) const {
  if (!fConfined) return path;
  if (!CanRead(path)) Refuse(path, "read");
  return Resolve(path);
}

std::string TFileSystemPolicy::CheckWrite(const std::string& path) const {
  if (!fConfined) return path;
  if (!CanWrite(path)) Refuse(path, "write");
  return Resolve(path);
}

std::string TFileSystemPolicy::CheckRunCode(const std::string& path) const {
  if (!fConfined) return path;
  if (!CanRunCode(path))
    throw Tv8Exception(v8ErrorRefused, "\"" + path +
                                           "\" may not run in this run: code must lie in a folder granted for reading "
                                           "and in none granted for writing");
  return Resolve(path);
}

// ---------------------------------------------------------------------------------------------
// The process's policy

namespace {

std::mutex gPolicyLock;
// Set once and never freed: members on any thread read it without a lock.
std::atomic<const TFileSystemPolicy*> gPolicy{nullptr};

}  // namespace

const TFileSystemPolicy& FileSystemPolicy() noexcept {
  static const TFileSystemPolicy unconfined;
  const TFileSystemPolicy* policy = gPolicy.load(std::memory_order_acquire);
  return policy ? *policy : unconfined;
}

void SetFileSystemPolicy(const TFileSystemPolicy& policy) {
  std::lock_guard lock(gPolicyLock);
  if (gPolicy.load(std::memory_order_relaxed))
    throw EAssertionFailed("The file-system policy of the process is set once, before its first script context");
  gPolicy.store(new TFileSystemPolicy(policy), std::memory_order_release);
}

}  // namespace kestrova
