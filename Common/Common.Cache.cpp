// Common.Cache.cpp
//
// ClearCacheDirectories(dir, force) removes what it may of a tree: an excluded directory (as
// given or with a trailing "/") is left whole; a file goes when force is set or it is marked
// read-only (the process may not write it) or hidden (its name begins with "."); any other file
// stays, and so do the directories above it. Every file-system failure of the cleaner is
// swallowed: a pass never ends the thread.
#include "Common.Cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "Common.Environment.h"
#include "Common.Rtl.IniFile.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Process.h"

namespace kestrova {

namespace {

// Two removal policies share the small file helpers below. The cleaner thread wakes between
// passes, walks its watch list and then the removal list, deleting entries by age through
// ForceRemContentDirectories or handing a whole directory to TCache::ClearCacheDirectories, which
// judges by file marks and exclusions instead. TCache starts and stops that thread and forwards
// watch requests to it. The cleaner's lock is held for an entire pass, so a caller changing a
// watch or the removal list waits until the pass ends.
constexpr const char* kForRemoval = "ForRemoval";

struct TEntry {
  std::string Name;
  bool IsDir = false;
  TDateTime LastWrite = 0;
};

TDateTime LocalTimeOf(time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  TDateTime d;
  TryEncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, d);
  // The time becomes a fraction of a day: 18:00:00 is 64800 / 86400 = 0.75. A leap second counts
  // as 59, so the result never spills into the next minute.
  return d + (tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + (tm.tm_sec > 59 ? 59 : tm.tm_sec)) / 86400.0;
}

bool LastWriteTime(const std::string& path, TDateTime& t) {
  struct stat st;
  // lstat reads a link's own time, not its target's. On failure t is left untouched, so the caller
  // must supply a value.
  if (::lstat(path.c_str(), &st) != 0) return false;
  t = LocalTimeOf(st.st_mtim.tv_sec);
  return true;
}

// Every entry of a directory but "." and ".."; an unreadable directory lists nothing.
std::vector<TEntry> ListEntries(const std::string& dir) {
  // Entries are gathered before any is handled, so callers can delete files without disturbing a
  // listing in progress.
  std::vector<TEntry> out;
  ForEachDirectoryEntry(dir, [&](const TDirectoryEntry& e) {
    if (e.Known) out.push_back({e.Name, e.IsDirectory(), LocalTimeOf(e.ModifiedSec)});
    return true;
  });
  return out;
}

// The listing's read-only and hidden marks, as the platform gives them on Linux.
bool IsReadOnlyOrHidden(const std::string& dir, const std::string& name) {
  // The name must not be empty. A link whose target is gone also fails the access test and so
  // counts as read-only.
  return name.front() == '.' || ::access((WithDelimiter(dir) + name).c_str(), W_OK) != 0;
}

// Deleting a read-only file needs its write bit back first (the platform clears the attribute).
bool ClearReadOnlyAndDelete(const std::string& path) {
  struct stat st;
  // chmod follows links, so a link is skipped here; otherwise the permissions of its target would
  // change.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR))
    ::chmod(path.c_str(), st.st_mode | S_IWUSR);
  return ::unlink(path.c_str()) == 0;
}

bool ClearReadOnlyAndRemoveDir(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR)) ::chmod(path.c_str(), st.st_mode | S_IWUSR);
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // rmdir removes only an empty directory, so anything left inside gives false.
  return ::rmdir(p.c_str()) == 0;
}

// The slot carries a number, not an object, and must never be dereferenced. Contents with a
// lifetime of 30 gives 30 * 65536 + 1 = 1966081, which UnpackWatch splits again.
TObject* PackWatch(bool contents, uint16_t lifetime) {
  uintptr_t v = (static_cast<uintptr_t>(lifetime) << 16) | (contents ? 1u : 0u);
  return reinterpret_cast<TObject*>(v);
}

void UnpackWatch(TObject* slot, bool& contents, uint16_t& lifetime) {
  auto v = reinterpret_cast<uintptr_t>(slot);
  contents = (v & 0xFFFF) != 0;
  lifetime = static_cast<uint16_t>((v >> 16) & 0xFFFF);
}

}  // namespace

// ---- TWatchedCleaner ------------------------------------------------------------------------

TWatchedCleaner::TWatchedCleaner(TCache& cache) : fCache(cache) {
  // Added before the thread starts, so the first pass already covers it.
  AddWatch(Environment().TemporaryDir(), true, kDefaultLifetime);
  fThread = std::thread([this] { Execute(); });
}

TWatchedCleaner::~TWatchedCleaner() {
  Terminate();
  Join();
}

void TWatchedCleaner::Join() {
  if (fThread.joinable()) fThread.join();
}

void TWatchedCleaner::AddWatch(const std::string& path, bool contents, uint16_t lifetime) {
  std::lock_guard lock(fLock);
  fWathces.AddObject(WithDelimiter(path), PackWatch(contents, lifetime));
}

void TWatchedCleaner::RemoveWatch(const std::string& path) {
  std::lock_guard lock(fLock);
  for (int i = 0; i < fWathces.Count(); ++i)
    if (SameText(fWathces[i], path)) {
      fWathces.Delete(i);
      return;
    }
}

int TWatchedCleaner::WatchCount() {
  std::lock_guard lock(fLock);
  return fWathces.Count();
}

void TWatchedCleaner::MarkForRemoval(const std::string& path, bool mark) {
  std::lock_guard lock(fLock);
  // The file is loaded, changed and written back under the lock; otherwise a pass rewriting the
  // same file could undo this change.
  TMemIniFile ini(fCache.RemovalListFile());
  if (mark)
    ini.WriteString(kForRemoval, path, DateTimeToStr(Now()));
  else
    ini.DeleteKey(kForRemoval, path);
  ini.UpdateFile();
}

void TWatchedCleaner::Execute() {
  SetThreadName("Cleaner");
  while (!fTerminated) {
    try {
      CleanUp(false);
    } catch (...) {
      // a pass never ends the thread
    }
    int64_t waited = 0;
    // The wait is cut into short sleeps so that termination is noticed early: 30 s at 500 ms makes
    // 60 steps. The interval is read again at each step, so a new one applies to the wait in
    // progress.
    while (!fTerminated && waited < int64_t(fCleanInterval) * 1000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(fCleanFrequency));
      waited += fCleanFrequency;
    }
  }
}

void TWatchedCleaner::CleanUp(bool force) {
  std::lock_guard lock(fLock);
  CleanUpLocked(force);
}

// The caller must hold fLock. The watches are walked backwards because deleting entry i then
// shifts only entries already visited.
void TWatchedCleaner::CleanUpLocked(bool force) {
  for (int i = fWathces.Count() - 1; i >= 0; --i) {
    std::string dir = fWathces[i];
    bool contents;
    uint16_t watchLifetime;
    UnpackWatch(fWathces.GetObject(i), contents, watchLifetime);
    int32_t lifetime = watchLifetime == kDefaultLifetime ? fLifetime.load() : watchLifetime;
    // Lifetime is in minutes and a day has 1440: with 30, a pass at 12:00 has its cutoff at 11:30,
    // so an entry written at 11:29 goes and one written at 11:45 stays.
    TDateTime cutoff = Now() - lifetime / 1440.0;
    // A lifetime of 0 means no age limit, just as a forced pass does.
    bool ageLimit = !force && lifetime != 0;

    if (contents) {
      for (const TEntry& e : ListEntries(dir)) {
        if (!force && fTerminated) return;  // the removal list waits for the next pass
        // A directory is judged here by its own time; if it is old enough, the files inside are
        // still checked one by one.
        if (ageLimit && e.LastWrite > cutoff) continue;
        std::string path = dir + e.Name;
        if (e.IsDir)
          ForceRemContentDirectories(path, ageLimit, cutoff);
        else
          ClearReadOnlyAndDelete(path);
      }
      continue;
    }
    try {
      TDateTime written;
      // A directory that cannot be examined counts as old, so the watch of one that has vanished
      // reaches the check below and is dropped.
      if (!LastWriteTime(dir, written)) written = 0;
      if (!ageLimit || written <= cutoff) {
        // Even a forced pass clears without force here, so an ordinary file keeps the directory
        // and its watch.
        fCache.ClearCacheDirectories(dir, false);
        if (!DirectoryExists(dir)) fWathces.Delete(i);
      }
    } catch (...) {
    }
  }

  TMemIniFile ini(fCache.RemovalListFile());
  for (const std::string& path : ini.ReadSection(kForRemoval)) {
    ClearReadOnlyAndDelete(path);
    // A path is struck off once nothing exists there, whoever deleted it; one that is still
    // present is tried again next pass.
    if (!FileOrLinkExists(path)) ini.DeleteKey(kForRemoval, path);
  }
  ini.UpdateFile();
}

// Unlike ClearCacheDirectories, this deletes ordinary files too and does not consult the
// exclusions. False means that a file too young to go was found.
bool TWatchedCleaner::ForceRemContentDirectories(const std::string& dir, bool ageCheck, TDateTime cutoff) {
  bool result = true;
  std::string base = WithDelimiter(dir);
  for (const TEntry& e : ListEntries(dir)) {
    if (e.IsDir) {
      // After a young file is found, later subdirectories are not entered, though files at this
      // level are still checked.
      if (result) result = ForceRemContentDirectories(base + e.Name, ageCheck, cutoff);
      continue;
    }
    if (!ageCheck || e.LastWrite <= cutoff)
      ClearReadOnlyAndDelete(base + e.Name);
    else
      result = false;
  }
  if (result) ClearReadOnlyAndRemoveDir(dir);
  return result;
}

// ---- TCache ---------------------------------------------------------------------------------

TCache::TCache() { fExcludes.CaseSensitive = false; }

// Members are destroyed in reverse order of declaration, which would free the exclusions and the
// list's file name while the thread could still read them; hence the explicit reset.
TCache::~TCache() { fWatchedCleaner.reset(); }

void TCache::SetEnabled(bool value) {
  // Enabling twice keeps the running cleaner and its watches. Disabling discards the watches,
  // while the removal list survives in its file.
  if (value == fEnabled) return;
  fEnabled = value;
  if (value) {
    fWatchedCleaner = std::make_unique<TWatchedCleaner>(*this);
    return;
  }
  // The thread polls termination every CleanFrequency ms; joining waits at most one step
  // and the file operation in progress.
  fWatchedCleaner.reset();
}

void TCache::Exclude(const std::string& path) {
  if (fExcludes.IndexOf(path) < 0) fExcludes.Add(path);
}

void TCache::AddWatch(const std::string& path, bool markForRemoval, bool contents, uint16_t lifetime) {
  // Without a running cleaner the request is dropped, not kept for later.
  if (!fWatchedCleaner) return;
  if (markForRemoval)
    fWatchedCleaner->MarkForRemoval(path, true);
  else
    fWatchedCleaner->AddWatch(path, contents, lifetime);
}

void TCache::RemoveWatch(const std::string& path, bool markForRemoval) {
  if (!fWatchedCleaner) return;
  if (markForRemoval)
    fWatchedCleaner->MarkForRemoval(path, false);
  else
    fWatchedCleaner->RemoveWatch(path);
}

void TCache::DeleteData(const std::string& path, bool force) {
  if (fEnabled && DirectoryExists(path)) ClearCacheDirectories(path, force);
}

void TCache::Clear() {
  if (!fEnabled) return;
  if (TWatchedCleaner* c = fWatchedCleaner.get()) {
    std::lock_guard lock(c->fLock);
    int32_t lifetime = c->fLifetime.exchange(0);
    try {
      c->CleanUpLocked(true);
    } catch (...) {
    }
    // Restored after the catch, so an exception in the pass cannot leave the lifetime at 0.
    c->fLifetime = lifetime;
  }
  ClearCacheDirectories(Environment().CacheRootDir(), false);
}

bool TCache::ClearCacheDirectories(const std::string& dir, bool force) {
  KS_ASSERT(!dir.empty(), "Dir path is empty in ClearCacheDirectories");
  // The recursion repeats this test at each level, and the false returned for an excluded
  // directory keeps its parents from being removed.
  if (fExcludes.IndexOf(dir) >= 0 || fExcludes.IndexOf(WithDelimiter(dir)) >= 0) return false;
  bool result = true;
  std::string base = WithDelimiter(dir);
  for (const TEntry& e : ListEntries(dir)) {
    if (e.IsDir) {
      if (result) result = ClearCacheDirectories(base + e.Name, force);
      continue;
    }
    // The deletion stands before "&& result" so that it is attempted even after an earlier
    // failure; the other order would skip it.
    if (force || IsReadOnlyOrHidden(dir, e.Name))
      result = ClearReadOnlyAndDelete(base + e.Name) && result;
    else
      result = false;
  }
  if (result) result = ClearReadOnlyAndRemoveDir(dir);
  return result;
}

namespace {
std::mutex gCacheSync;
std::unique_ptr<TCache>& CacheSlot() {
  // Built on first use, so the slot does not depend on the initialization order of other globals.
  static std::unique_ptr<TCache> cache;
  return cache;
}
}  // namespace

TCache& Cache() {
  std::lock_guard guard(gCacheSync);
  std::unique_ptr<TCache>& cache = CacheSlot();
  if (!cache) cache = std::make_unique<TCache>();
  return *cache;
}

void CacheUninitialize() {
  std::unique_ptr<TCache> cache;
  {
    std::lock_guard guard(gCacheSync);
    // The swap leaves the slot empty, so a later Cache() call creates a new cache.
    cache.swap(CacheSlot());
  }
  // Freed outside the lock: stopping the cleaner waits for its thread.
}

bool IsHexIdentifier(std::string_view text) {
  // The cast keeps bytes above 127 from becoming negative where char is signed.
  return text.size() == 32 && std::all_of(text.begin(), text.end(),
                                          [](char c) { return HexDigitValue(static_cast<unsigned char>(c)) >= 0; });
}

std::string SessionNodeFolder(std::string_view systemID, std::string_view address) {
  std::string safe(address);
  for (char& c : safe) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!keep) c = '_';
  }
  // "node-1:8080" becomes "node-1_8080", preceded by the identifier and "@" when that is valid. An
  // "@" in the address is replaced too, so the result holds at most one.
  return IsHexIdentifier(systemID) ? std::string(systemID) + "@" + safe : safe;
}

}  // namespace kestrova
