// Common.Rtl.SyncObjs.cpp - the plain reader/writer lock over a writer-first POSIX lock.
#include "Common.Rtl.SyncObjs.h"

#include <system_error>

namespace kestrova {

// Wraps one POSIX lock, fLock, which the constructor sets up and the other methods hand straight
// to the system.
TLightweightMREW::TLightweightMREW() {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  // The non-recursive kind is needed: glibc's plain prefer-writer kind still favours readers. A
  // thread must therefore not take a second read lock.
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  const int failed = pthread_rwlock_init(&fLock, &attributes);
  // Released before the throw, so failure does not leak the attributes.
  pthread_rwlockattr_destroy(&attributes);
  if (failed) throw std::system_error(failed, std::generic_category(), "pthread_rwlock_init");
}

TLightweightMREW::~TLightweightMREW() { pthread_rwlock_destroy(&fLock); }

void TLightweightMREW::lock() noexcept { pthread_rwlock_wrlock(&fLock); }
void TLightweightMREW::unlock() noexcept { pthread_rwlock_unlock(&fLock); }
void TLightweightMREW::lock_shared() noexcept { pthread_rwlock_rdlock(&fLock); }
void TLightweightMREW::unlock_shared() noexcept { pthread_rwlock_unlock(&fLock); }

}  // namespace kestrova
