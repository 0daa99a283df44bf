// Common.Cache.h - the client's local-disk cache: clearing cache directories on request, a list
// of directories never to clear, and the "Cleaner" thread that, while the cache is enabled,
// removes aged entries of watched directories and retries files whose deletion failed before
// (the removal list "cache.ini", section "ForRemoval", in the working directory).
//
// Threads: the cleaner thread and the callers share the watch list and the removal list under
// the cleaner's lock. Disabling the cache or destroying it stops the cleaner and joins it, so
// the thread never outlives the cache it reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "Common.Classes.Base.h"
#include "Common.Export.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.StringList.h"

namespace kestrova {

class TCache;

//! The background cleaner of an enabled cache.
class KS_COMMON_API TWatchedCleaner : public TObject {
public:
  //! Lifetime value of a watch that means "the cleaner's Lifetime".
  static constexpr uint16_t kDefaultLifetime = 65535;

  //! Sets the defaults, watches the contents of the temporary directory and starts the thread.
  explicit TWatchedCleaner(TCache& cache);
  //! Stops the thread and joins it.
  ~TWatchedCleaner() override;

  //! Appends a watch on path (a trailing delimiter is added); contents: clear the entries and keep
  //! the directory, else clear the directory itself once it is old enough.
  void AddWatch(const std::string& path, bool contents, uint16_t lifetime);
  //! Removes the first watch whose path equals the given one (letter case ignored).
  void RemoveWatch(const std::string& path);
  //! Puts a file on the removal list, or takes it off.
  void MarkForRemoval(const std::string& path, bool mark);
  //! One pass over the watches from the last to the first, then over the removal list.
  void CleanUp(bool force);
  //! Asks the thread to end after its current step.
  void Terminate() { fTerminated = true; }
  bool Terminated() const { return fTerminated; }
  //! Waits for the thread to end.
  void Join();

  //! Nothing sets it, so it reads false.
  bool Active() const { return fActive; }
  int32_t CleanInterval() const { return fCleanInterval; }
  void SetCleanInterval(int32_t seconds) { fCleanInterval = seconds; }
  int32_t Lifetime() const { return fLifetime; }
  void SetLifetime(int32_t minutes) { fLifetime = minutes; }
  int32_t CleanFrequency() const { return fCleanFrequency; }
  //! The number of watches.
  int WatchCount();

private:
  friend class TCache;
  void Execute();
  void CleanUpLocked(bool force);
  bool ForceRemContentDirectories(const std::string& dir, bool ageCheck, TDateTime cutoff);

  TCache& fCache;
  //! Watched directories; the object slot holds the contents flag (low 16 bits) and the lifetime
  //! (high 16 bits).
  TStringList fWathces;
  bool fActive = false;
  std::atomic<int32_t> fCleanInterval{30};
  std::atomic<int32_t> fLifetime{30};
  int32_t fCleanFrequency = 500;
  std::atomic<bool> fTerminated{false};
  std::recursive_mutex fLock;
  std::thread fThread;
};

//! The process's cache of local files.
class KS_COMMON_API TCache : public TObject {
public:
  TCache();
  //! Stops the cleaner before the exclusion list goes.
  ~TCache() override;

  bool Enabled() const { return fEnabled; }
  //! Enabling starts the cleaner thread; disabling stops it and waits for it.
  void SetEnabled(bool value);
  //! Adds a directory that clearing must skip, unless it is there already (letter case ignored).
  void Exclude(const std::string& path);
  //! While the cleaner runs: puts the path on the removal list (markForRemoval) or appends a watch.
  void AddWatch(const std::string& path, bool markForRemoval, bool contents = true,
                uint16_t lifetime = TWatchedCleaner::kDefaultLifetime);
  //! While the cleaner runs: takes the path off the removal list or removes its first watch.
  void RemoveWatch(const std::string& path, bool markForRemoval);
  //! When enabled and the directory exists: ClearCacheDirectories(path, force).
  void DeleteData(const std::string& path, bool force);
  //! When enabled: one forced pass with no age limit, then ClearCacheDirectories(CacheRootDir, false).
  void Clear();
  //! Clears a directory tree; see the header comment of the implementation. False when anything stayed.
  bool ClearCacheDirectories(const std::string& dir, bool force);

  //! The running cleaner, or nullptr.
  TWatchedCleaner* Cleaner() const { return fWatchedCleaner.get(); }
  //! The removal list's file ("cache.ini" in the working directory).
  const std::string& RemovalListFile() const { return fRemovalListFile; }
  void SetRemovalListFile(const std::string& path) { fRemovalListFile = path; }

private:
  std::unique_ptr<TWatchedCleaner> fWatchedCleaner;
  TStringList fExcludes;
  bool fEnabled = false;
  std::string fRemovalListFile = "cache.ini";
};

//! True for 32 hexadecimal digits: the form of every identifier a node hands out.
KS_COMMON_API bool IsHexIdentifier(std::string_view text);

//! The folder a client session names its node by below its cache root: the node's identifier, "@"
//! and the address the session reached it at (a host and port as written to connect), or the
//! address alone when the identifier is none. The address keeps its letters, digits, "." and "-";
//! every other character becomes "_". One folder name, never a name the node chose for itself.
KS_COMMON_API std::string SessionNodeFolder(std::string_view systemID, std::string_view address);

//! The process's cache, created on the first call (again after CacheUninitialize).
KS_COMMON_API TCache& Cache();
//! Frees the process's cache (its cleaner stopped) and forgets it; references Cache gave out
//! before must not be used after it.
KS_COMMON_API void CacheUninitialize();

}  // namespace kestrova
