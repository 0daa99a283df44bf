// Common.Log.cpp - log files, their roll-over and the process-wide log configuration.
#include "Common.Log.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>

#include "Common.Environment.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.IniFile.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Process.h"

namespace kestrova {

namespace {

// ---- process-wide settings -------------------------------------------------------------------

std::atomic<uint8_t> gLogLevel{TLogLevels{llError}.Bits()};
std::atomic<int32_t> gLogHistoryLevel{10};
std::atomic<bool> gLogBuffered{false};
std::atomic<bool> gIsConsole{false};

std::mutex gConfigLock;
std::atomic<bool> gConfigured{false};

// Configuration is read once, by the first log made or asked for.
void EnsureConfigured() {
  std::lock_guard lock(gConfigLock);
  if (gConfigured) return;
  TLog::LoadConfiguration();
}

// ---- the registry of named logs -----------------------------------------------------------------

// Never destroyed: logs that outlive static destruction still find it when they go.
std::mutex& LogsSync() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<std::string, TLog*>& Logs() {
  static auto* m = new std::map<std::string, TLog*>;
  return *m;
}

// ---- text ---------------------------------------------------------------------------------------

std::string ReplaceFirstIgnoreCase(std::string s, std::string_view from, std::string_view to) {
  for (size_t i = 0; i + from.size() <= s.size(); ++i) {
    if (!SameText(std::string_view(s).substr(i, from.size()), from)) continue;
    s.replace(i, from.size(), to);
    break;
  }
  return s;
}

// The current local time in a pattern.
std::string Stamp(const std::string& pattern) { return FormatDateTime(pattern, Now()); }

}  // namespace

// ---- level sets -----------------------------------------------------------------------------------

TLogLevels StrToLogLevels(const std::string& text) {
  std::string s(Trim(text));
  if (!s.empty() && s.front() == '[') s.erase(0, 1);
  if (!s.empty() && s.back() == ']') s.pop_back();
  static const std::pair<const char*, TLogLevel> kNames[] = {
      {"llError", llError}, {"llOperation", llOperation}, {"llInfo", llInfo}};
  uint8_t bits = 0;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    std::string name(Trim(std::string_view(s).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
    if (!name.empty()) {
      bool known = false;
      for (const auto& [n, level] : kNames) {
        if (!SameText(name, n)) continue;
        bits = static_cast<uint8_t>(bits | (1u << level));
        known = true;
      }
      if (!known) throw EConvertError("Invalid property element: " + name);
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return TLogLevels::FromBits(bits);
}

std::string LogLevelsToStr(TLogLevels levels) {
  static const char* kNames[] = {"llError", "llOperation", "llInfo"};
  std::string out = "[";
  for (int l = 0; l < 3; ++l) {
    if (!levels.Contains(static_cast<TLogLevel>(l))) continue;
    if (out.size() > 1) out += ",";
    out += kNames[l];
  }
  return out + "]";
}

// ---- process-wide settings --------------------------------------------------------------------------

TLogLevels TLog::LogLevel() { return TLogLevels::FromBits(gLogLevel.load()); }
void TLog::SetLogLevel(TLogLevels levels) { gLogLevel.store(levels.Bits()); }
int32_t TLog::LogHistoryLevel() { return gLogHistoryLevel.load(); }
void TLog::SetLogHistoryLevel(int32_t level) { gLogHistoryLevel.store(level); }
bool TLog::LogBuffered() { return gLogBuffered.load(); }
void TLog::SetLogBuffered(bool buffered) { gLogBuffered.store(buffered); }

std::string TLog::ConfigFileName() {
  const TKSEnvironment& env = Environment();
  return env.LogDir() + env.ApplicationName() + ".log.cfg";
}

void TLog::LoadConfiguration() {
  TLogLevels level{llError};
  int32_t history = 10;
  bool buffered = false;
  const std::string name = ConfigFileName();
  struct stat st;
  if (::stat(name.c_str(), &st) == 0) {
    TMemIniFile ini(name);
    std::string text = ini.ReadString("Log", "LogLevel", "[Error]");
    text = ReplaceFirstIgnoreCase(text, "Error", "llError");
    text = ReplaceFirstIgnoreCase(text, "Operation", "llOperation");
    text = ReplaceFirstIgnoreCase(text, "Info", "llInfo");
    level = StrToLogLevels(text);
    history = ini.ReadInteger("Log", "LogHistoryLevel", history);
    buffered = ini.ReadBool("Log", "Buffered", buffered);
  } else {
    // The comment keys (";...") show the reader the full level list and what buffering costs.
    TMemIniFile ini(name);
    ini.WriteString("Log", "LogLevel", "[Error]");
    ini.WriteString("Log", ";LogLevel", "[Error, Operation, Info]");
    ini.WriteInteger("Log", "LogHistoryLevel", 10);
    ini.WriteString("Log", ";Buffered",
                    "enable to increase server performance, but operations might not be logged after a crash");
    ini.WriteBool("Log", "Buffered", false);
    ini.UpdateFile();
  }
  SetLogLevel(level);
  SetLogHistoryLevel(history);
  SetLogBuffered(buffered);
  gConfigured.store(true);
}

bool IsConsole() { return gIsConsole.load(); }
void SetIsConsole(bool console) { gIsConsole.store(console); }

// ---- TLog ---------------------------------------------------------------------------------------------

TLog::TLog(const std::string& name) : fSessionName(name), fTimeFormat("dd/mm/yyyy hh:nn:ss.zzz") {
  EnsureConfigured();
  const TKSEnvironment& env = Environment();
  // A name from outside must not move the file out of the log folder or into a subfolder of it.
  const std::string fileName = env.ApplicationName() + (name.empty() ? "" : "@" + name) + ".log";
  std::string confined;
  if (fileName.find('/') != std::string::npos || !TryConfinePath(env.LogDir(), fileName, confined))
    throw EArgumentException("Invalid log name \"" + name + "\": its file would leave the log folder");
  fFileName = env.LogDir() + fileName;
  // Kept, so that a log that goes at program end never needs the environment again.
  fOldFilePrefix = env.ApplicationName() + (name.empty() ? "" : "@" + name) + "(";
  fList.reserve(50);
}

TLog::~TLog() {
  Save();
  if (fRegistered.load()) {
    std::lock_guard lock(LogsSync());
    auto it = Logs().find(fSessionName);
    if (it != Logs().end() && it->second == this) Logs().erase(it);
  }
  std::lock_guard lock(fSync);
  fList.clear();
}

int32_t TLog::_Release() {
  if (!fRegistered.load()) return __Release();
  // Releases of a registered log are serialized by the registry's lock, so the count read here
  // is the one the release sees; only a holder of a reference can add one, except a lookup by
  // name, which needs the lock too.
  std::unique_lock lock(LogsSync());
  if (GetRefCount() == 1) {
    auto it = Logs().find(fSessionName);
    if (it != Logs().end() && it->second == this) Logs().erase(it);
    fRegistered.store(false);
    lock.unlock();
  }
  return __Release();
}

std::string TLog::TimeFormat() const {
  std::lock_guard lock(fSync);
  return fTimeFormat;
}

void TLog::SetTimeFormat(const std::string& format) {
  std::lock_guard lock(fSync);
  fTimeFormat = format;
}

uint32_t TLog::TickCount() const { return TickCount32(); }

std::string TLog::FormatRecord(const std::string& text) const {
  std::string body;
  body.reserve(text.size() + 8);
  for (char c : text) {
    body += c;
    if (c == '\n') body += '\t';
  }
  return "[" + Stamp(TimeFormat()) + "] [" + std::to_string(CurrentThreadId()) + "] " + body;
}

void TLog::Queue(const std::string& text) {
  std::string record = FormatRecord(text);
  if (IsConsole()) Trace(FormatRecord(text));
  std::lock_guard lock(fSync);
  fList.push_back(std::move(record));
  fTextSize += static_cast<int64_t>(text.size());
  ++fLogCounter;
}

void TLog::AutoSave() {
  const uint32_t now = TickCount();
  if (!LogBuffered() || fLogCounter.load() > 50 || static_cast<uint32_t>(now - fLastLogAt.load()) > 5000) Save();
  fLastLogAt.store(now);
}

void TLog::Log(const std::string& text) {
  Queue(text);
  AutoSave();
}

void TLog::LogError(const std::string& error, const std::string& description) {
  if (!LogLevel().Contains(llError)) return;
  std::string text = "ERROR: " + error + "\n";
  if (!description.empty()) text += "DESCRIPTION: " + description + "\n";
  std::string record = FormatRecord(text);
  if (IsConsole()) Trace(FormatRecord(text));
  {
    std::lock_guard lock(fSync);
    fList.push_back(std::move(record));
  }
  Save();
}

void TLog::LogOperation(const std::string& text) {
  if (!LogLevel().Contains(llOperation)) return;
  Log(text);
}

void TLog::LogOperation(const std::string& format, const TVariantArray& args) {
  if (!LogLevel().Contains(llOperation)) return;
  Log(args.empty() ? format : Format(format, args));
}

void TLog::LogInfo(const std::string& text) {
  if (!LogLevel().Contains(llInfo)) return;
  Log(text);
}

void TLog::LogInfo(const std::string& format, const TVariantArray& args) {
  if (!LogLevel().Contains(llInfo)) return;
  Log(Format(format, args));
}

void TLog::Save() {
  // The batch is taken while holding the file lock, so batches reach the file in queue order.
  std::lock_guard saveLock(fSaveSync);
  std::vector<std::string> batch;
  {
    std::lock_guard lock(fSync);
    batch.swap(fList);
    fList.reserve(50);
  }
  if (batch.empty()) return;
  std::string data;
  for (const auto& r : batch) {
    data += r;
    data += '\n';
  }
  // Failures drop the batch silently: logging never raises, later batches try again.
  // Log lines may name users and hosts: the group may read them, others may not.
  int fd = ::open(fFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return;
  const char* p = data.data();
  size_t left = data.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  struct stat st;
  const bool sized = ok && ::fstat(fd, &st) == 0;
  fLogCounter.store(0);
  ::close(fd);
  if (sized && st.st_size > static_cast<off_t>(FileSize())) RollOver();
}

void TLog::RollOver() {
  const std::string dir = fFileName.substr(0, fFileName.rfind('/') + 1);
  const std::string base = dir + fOldFilePrefix + Stamp("dd.mm.yy-hh.nn");
  // A second roll-over within the same minute takes the next free name instead of replacing the
  // first old file: "(stamp)", "(stamp-2)", "(stamp-3)" ...
  for (int n = 1; n < 1000; ++n) {
    std::string target = base + (n == 1 ? "" : "-" + std::to_string(n)) + ").old.log";
    if (::renameat2(AT_FDCWD, fFileName.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return;
    // A file system without no-replace renames: test first (a race only costs that old file).
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) continue;
    if (::rename(fFileName.c_str(), target.c_str()) != 0) return;
    break;
  }
  CleanOldFiles();
}

void TLog::CleanOldFiles() const {
  const std::string dir = fFileName.substr(0, fFileName.rfind('/') + 1);
  const std::string prefix = fOldFilePrefix;
  static const std::string kSuffix = ").old.log";
  struct TOld {
    std::string Path;
    timespec Time;
  };
  std::vector<TOld> old;
  ForEachDirectoryEntry(dir, [&](const TDirectoryEntry& e) {
    const std::string& name = e.Name;
    if (name.size() < prefix.size() + kSuffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(kSuffix) || !e.IsRegular())
      return true;
    old.push_back(TOld{dir + name, timespec{e.ModifiedSec, e.ModifiedNsec}});
    return true;
  });
  if (old.size() <= 5) return;
  std::sort(old.begin(), old.end(), [](const TOld& a, const TOld& b) {
    if (a.Time.tv_sec != b.Time.tv_sec) return a.Time.tv_sec < b.Time.tv_sec;
    if (a.Time.tv_nsec != b.Time.tv_nsec) return a.Time.tv_nsec < b.Time.tv_nsec;
    return a.Path < b.Path;
  });
  for (size_t i = 0; i + 5 < old.size(); ++i) ::unlink(old[i].Path.c_str());
}

// ---- module functions ---------------------------------------------------------------------------------

namespace {
std::mutex gDefaultLogLock;
TRef<ILog>& DefaultLog() {
  static TRef<ILog> log;
  return log;
}
}  // namespace

TRef<ILog> Log() {
  std::lock_guard lock(gDefaultLogLock);
  TRef<ILog>& log = DefaultLog();
  if (!log) log = TRef<ILog>(New<TLog>(std::string()));
  return log;
}

TRef<ILog> Log(const std::string& name) {
  EnsureConfigured();
  std::lock_guard lock(LogsSync());
  auto it = Logs().find(name);
  if (it != Logs().end()) return TRef<ILog>(it->second);
  TLog* log = New<TLog>(name);
  TRef<ILog> ref(log);
  Logs()[name] = log;
  log->fRegistered.store(true);
  return ref;
}

}  // namespace kestrova
