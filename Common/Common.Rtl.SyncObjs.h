// Common.Rtl.SyncObjs.h - TLightweightMREW, the run-time layer's plain reader/writer lock: many
// readers or one writer, not re-entrant. A writer that waits is let in before readers that come
// after it, so that a stream of overlapping readers never holds writers back (glibc's default
// reader/writer lock lets readers overtake a waiting writer for ever). Its operations carry the
// standard names, so that std::unique_lock and std::shared_lock hold it.
#pragma once

#include <pthread.h>

#include "Common.Export.h"

namespace kestrova {

//! Many readers or one writer; waiting writers go first; not re-entrant.
class KS_COMMON_API TLightweightMREW {
public:
  //! Raises std::system_error when the system has no lock to give.
  TLightweightMREW();
  ~TLightweightMREW();
  TLightweightMREW(const TLightweightMREW&) = delete;
  TLightweightMREW& operator=(const TLightweightMREW&) = delete;

  //! Takes write access (BeginWrite).
  void lock() noexcept;
  void unlock() noexcept;
  //! Takes read access (BeginRead).
  void lock_shared() noexcept;
  void unlock_shared() noexcept;

private:
  pthread_rwlock_t fLock;
};

}  // namespace kestrova
