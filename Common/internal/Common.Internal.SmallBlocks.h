// Common.Internal.SmallBlocks.h - the small-block pool behind New<T>: per-thread free lists of
// 16-byte size classes over slabs, with central lists that carry batches between threads.
#pragma once

#include <cstddef>

#include "Common.Export.h"

namespace kestrova::internal {

// Under a sanitizer counted objects stay on the plain heap, where a use after free is caught.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KS_OBJECTS_ON_PLAIN_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KS_OBJECTS_ON_PLAIN_HEAP 1
#endif
#endif

#ifdef KS_OBJECTS_ON_PLAIN_HEAP
//! Whether New<T> takes its objects from this pool (not in the sanitizer builds).
inline constexpr bool kSmallBlocksForObjects = false;
#else
inline constexpr bool kSmallBlocksForObjects = true;
#endif

//! The step between size classes, and the alignment of every block.
inline constexpr std::size_t kSmallBlockGranule = 16;
//! The largest size the pool serves; larger sizes go to ::operator new.
inline constexpr std::size_t kSmallBlockLimit = 256;
//! The number of size classes.
inline constexpr std::size_t kSmallBlockClasses = kSmallBlockLimit / kSmallBlockGranule;
//! The bytes of one slab taken from ::operator new.
inline constexpr std::size_t kSmallBlockSlabBytes = 64 * 1024;

//! A block of at least size bytes, 16-byte aligned; raises std::bad_alloc when memory runs out.
KS_COMMON_API void* SmallBlockAllocate(std::size_t size);
//! Returns a block of SmallBlockAllocate, from any thread, with the size it was asked for; nullptr is ignored.
KS_COMMON_API void SmallBlockFree(void* p, std::size_t size) noexcept;

//! What the pool holds now, for tests and diagnostics.
struct TSmallBlockStats {
  //! Slabs taken from ::operator new since the process started (they are never given back).
  std::size_t Slabs = 0;
  //! Free blocks in the central lists, all classes.
  std::size_t CentralBlocks = 0;
  //! Free blocks in the calling thread's own lists, all classes.
  std::size_t ThreadBlocks = 0;
};
//! A snapshot of the pool's counters (central figures taken under their locks, one class at a time).
KS_COMMON_API TSmallBlockStats SmallBlockStats();

//! The blocks of one class that move between a thread and the central list at a time.
KS_COMMON_API std::size_t SmallBlockBatch(std::size_t size) noexcept;

}  // namespace kestrova::internal
