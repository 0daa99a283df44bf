// Common.SmallBlocks.cpp - the small-block pool: thread-private free lists and bump regions for
// the fast path, mutex-protected central lists of batches between threads, slabs kept for good.
#include "Common.Internal.SmallBlocks.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <type_traits>

namespace kestrova::internal {

namespace {

// A free block. Next links the lists and batches; NextBatch, in the first block of a central
// batch only, links the batches. Both fit the smallest class.
struct TFreeBlock {
  TFreeBlock* Next;
  TFreeBlock* NextBatch;
};
static_assert(sizeof(TFreeBlock) <= kSmallBlockGranule);
static_assert(kSmallBlockLimit % kSmallBlockGranule == 0);
static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= kSmallBlockGranule, "slabs must come 16-byte aligned");

// A batch is about 4 KiB of blocks, never fewer than 16: small classes move many blocks per
// lock, large ones do not hoard memory in a thread.
constexpr std::size_t kBatchBytes = 4096;
constexpr std::size_t kMinBatch = 16;
// The slab's first granule links the slab list; blocks start after it, still 16-byte aligned.
constexpr std::size_t kSlabHeader = kSmallBlockGranule;

constexpr std::size_t ClassBytes(std::size_t c) noexcept { return (c + 1) * kSmallBlockGranule; }
constexpr std::size_t ClassOf(std::size_t size) noexcept { return size ? (size - 1) / kSmallBlockGranule : 0; }

constexpr std::array<uint32_t, kSmallBlockClasses> kBatch = [] {
  std::array<uint32_t, kSmallBlockClasses> b{};
  for (std::size_t c = 0; c < kSmallBlockClasses; ++c) {
    std::size_t n = kBatchBytes / ClassBytes(c);
    b[c] = static_cast<uint32_t>(n < kMinBatch ? kMinBatch : n);
  }
  return b;
}();
// A thread keeps at most two batches per class: one more free moves a batch out.
constexpr uint32_t CapOf(std::size_t c) noexcept { return 2 * kBatch[c]; }

enum : uint8_t { kUnused = 0, kActive = 1, kGone = 2 };

// Per thread. Trivially destructible and constant-initialized, so the fast path reaches it with
// no initialization check; the guard below hands it back when the thread ends.
struct TThreadCache {
  TFreeBlock* Head[kSmallBlockClasses];
  uint32_t Count[kSmallBlockClasses];
  char* BumpPos;
  char* BumpEnd;
  uint8_t State;
};
static_assert(std::is_trivially_destructible_v<TThreadCache>);
constinit thread_local TThreadCache tCache{};

// A bump region left over by a thread that ended, kept in its own first granule.
struct TSpare {
  TSpare* Next;
  char* End;
};

// Full batches come from threads past their cap; loose blocks from threads that ended (their
// lists' rest) and from frees after a thread's guard ran.
struct alignas(64) TCentralClass {
  std::mutex Lock;
  TFreeBlock* Batches = nullptr;
  TFreeBlock* Loose = nullptr;
  std::size_t BatchCount = 0;
  std::size_t LooseCount = 0;
  // Read without the lock so that an empty class costs no locking; exact under the lock.
  std::atomic<bool> Any{false};
};

// Slabs are never given back to the system: memory stays at the peak of live blocks plus the
// threads' caps. They stay linked from here so that leak checkers see them as held.
struct TSlabs {
  std::mutex Lock;
  char* Last = nullptr;
  std::size_t Count = 0;
  TSpare* Spares = nullptr;
};

struct TPool {
  TCentralClass Classes[kSmallBlockClasses];
  TSlabs Slabs;
};

// Never destroyed: objects are freed during static destruction and thread exit in any order.
union TPoolHolder {
  constexpr TPoolHolder() : Pool() {}
  ~TPoolHolder() {}
  TPool Pool;
};
constinit TPoolHolder gHolder;

TCentralClass& Central(std::size_t c) noexcept { return gHolder.Pool.Classes[c]; }

void PutSpare(char* pos, char* end) noexcept {
  TSlabs& s = gHolder.Pool.Slabs;
  auto* r = reinterpret_cast<TSpare*>(pos);
  r->End = end;
  std::lock_guard lock(s.Lock);
  r->Next = s.Spares;
  s.Spares = r;
}

// A fresh bump region: a spare one when there is one (it may be small), else a new slab.
void TakeRegion(char*& pos, char*& end) {
  TSlabs& s = gHolder.Pool.Slabs;
  {
    std::lock_guard lock(s.Lock);
    if (TSpare* r = s.Spares) {
      s.Spares = r->Next;
      pos = reinterpret_cast<char*>(r);
      end = r->End;
      return;
    }
  }
  char* slab = static_cast<char*>(::operator new(kSmallBlockSlabBytes));
  {
    std::lock_guard lock(s.Lock);
    *reinterpret_cast<char**>(slab) = s.Last;
    s.Last = slab;
    ++s.Count;
  }
  pos = slab + kSlabHeader;
  end = slab + kSmallBlockSlabBytes;
}

void FreeLoose(TFreeBlock* first, TFreeBlock* last, std::size_t n, std::size_t c) noexcept {
  TCentralClass& k = Central(c);
  std::lock_guard lock(k.Lock);
  last->Next = k.Loose;
  k.Loose = first;
  k.LooseCount += n;
  k.Any.store(true, std::memory_order_relaxed);
}

// Moves the first batch of the thread's list to the central list.
void FlushBatch(TThreadCache& t, std::size_t c) noexcept {
  const uint32_t n = kBatch[c];
  TFreeBlock* first = t.Head[c];
  TFreeBlock* last = first;
  for (uint32_t i = 1; i < n; ++i) last = last->Next;
  t.Head[c] = last->Next;
  t.Count[c] -= n;
  last->Next = nullptr;
  TCentralClass& k = Central(c);
  std::lock_guard lock(k.Lock);
  first->NextBatch = k.Batches;
  k.Batches = first;
  ++k.BatchCount;
  k.Any.store(true, std::memory_order_relaxed);
}

// Gives the thread a central batch (or all loose blocks) when its list is empty.
bool Refill(TThreadCache& t, std::size_t c) noexcept {
  TCentralClass& k = Central(c);
  if (!k.Any.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(k.Lock);
  if (TFreeBlock* b = k.Batches) {
    k.Batches = b->NextBatch;
    --k.BatchCount;
    t.Head[c] = b;
    t.Count[c] = kBatch[c];
  } else if (k.Loose) {
    t.Head[c] = k.Loose;
    t.Count[c] = static_cast<uint32_t>(k.LooseCount);
    k.Loose = nullptr;
    k.LooseCount = 0;
  } else {
    return false;
  }
  k.Any.store(k.Batches || k.Loose, std::memory_order_relaxed);
  return true;
}

void PushOwn(TThreadCache& t, TFreeBlock* b, std::size_t c) noexcept {
  b->Next = t.Head[c];
  t.Head[c] = b;
  ++t.Count[c];
}

// Hands the thread's lists and bump region back; later calls on the thread go to the central lists.
void ReleaseThread(TThreadCache& t) noexcept {
  t.State = kGone;
  for (std::size_t c = 0; c < kSmallBlockClasses; ++c) {
    while (t.Count[c] >= kBatch[c]) FlushBatch(t, c);
    if (TFreeBlock* first = t.Head[c]) {
      TFreeBlock* last = first;
      while (last->Next) last = last->Next;
      FreeLoose(first, last, t.Count[c], c);
    }
    t.Head[c] = nullptr;
    t.Count[c] = 0;
  }
  if (t.BumpPos != t.BumpEnd) PutSpare(t.BumpPos, t.BumpEnd);
  t.BumpPos = t.BumpEnd = nullptr;
}

struct TThreadGuard {
  ~TThreadGuard() { ReleaseThread(tCache); }
};

// Registers the thread's exit guard; runs once per thread, on its first slow path.
void Activate(TThreadCache& t) {
  static thread_local TThreadGuard guard;
  (void)guard;
  t.State = kActive;
}

void* CarveOwn(TThreadCache& t, std::size_t c) {
  const std::size_t bytes = ClassBytes(c);
  while (static_cast<std::size_t>(t.BumpEnd - t.BumpPos) < bytes) {
    // The rest of a region is a multiple of the granule smaller than this class: a block of its own class.
    if (std::size_t rest = static_cast<std::size_t>(t.BumpEnd - t.BumpPos))
      PushOwn(t, reinterpret_cast<TFreeBlock*>(t.BumpPos), ClassOf(rest));
    t.BumpPos = t.BumpEnd = nullptr;
    TakeRegion(t.BumpPos, t.BumpEnd);
  }
  void* p = t.BumpPos;
  t.BumpPos += bytes;
  return p;
}

// After the thread's guard ran: one block from the central lists, else from a region of its own.
void* AllocateGone(std::size_t c) {
  TCentralClass& k = Central(c);
  {
    std::lock_guard lock(k.Lock);
    TFreeBlock* b = k.Loose;
    if (b) {
      k.Loose = b->Next;
      --k.LooseCount;
    } else if ((b = k.Batches)) {
      k.Batches = b->NextBatch;
      --k.BatchCount;
      k.Loose = b->Next;
      k.LooseCount = kBatch[c] - 1;
    }
    k.Any.store(k.Batches || k.Loose, std::memory_order_relaxed);
    if (b) return b;
  }
  const std::size_t bytes = ClassBytes(c);
  char* pos = nullptr;
  char* end = nullptr;
  for (;;) {
    TakeRegion(pos, end);
    if (static_cast<std::size_t>(end - pos) >= bytes) break;
    auto* small = reinterpret_cast<TFreeBlock*>(pos);
    FreeLoose(small, small, 1, ClassOf(static_cast<std::size_t>(end - pos)));
  }
  if (pos + bytes != end) PutSpare(pos + bytes, end);
  return pos;
}

[[gnu::noinline]] void* AllocateSlow(std::size_t c) {
  TThreadCache& t = tCache;
  if (t.State == kGone) return AllocateGone(c);
  if (t.State == kUnused) Activate(t);
  if (Refill(t, c)) {
    TFreeBlock* b = t.Head[c];
    t.Head[c] = b->Next;
    --t.Count[c];
    return b;
  }
  return CarveOwn(t, c);
}

[[gnu::noinline]] void FreeSlow(TFreeBlock* b, std::size_t c) noexcept {
  TThreadCache& t = tCache;
  if (t.State == kGone) {
    FreeLoose(b, b, 1, c);
    return;
  }
  if (t.State == kUnused) Activate(t);
  PushOwn(t, b, c);
}

}  // namespace

void* SmallBlockAllocate(std::size_t size) {
  if (size > kSmallBlockLimit) return ::operator new(size);
  const std::size_t c = ClassOf(size);
  TThreadCache& t = tCache;
  if (TFreeBlock* b = t.Head[c]) [[likely]] {
    t.Head[c] = b->Next;
    --t.Count[c];
    return b;
  }
  return AllocateSlow(c);
}

void SmallBlockFree(void* p, std::size_t size) noexcept {
  if (!p) return;
  if (size > kSmallBlockLimit) {
    ::operator delete(p);
    return;
  }
  const std::size_t c = ClassOf(size);
  auto* b = static_cast<TFreeBlock*>(p);
  TThreadCache& t = tCache;
  if (t.State != kActive) [[unlikely]] {
    FreeSlow(b, c);
    return;
  }
  b->Next = t.Head[c];
  t.Head[c] = b;
  if (++t.Count[c] > CapOf(c)) [[unlikely]]
    FlushBatch(t, c);
}

TSmallBlockStats SmallBlockStats() {
  TSmallBlockStats s;
  for (std::size_t c = 0; c < kSmallBlockClasses; ++c) {
    TCentralClass& k = Central(c);
    std::lock_guard lock(k.Lock);
    s.CentralBlocks += k.BatchCount * kBatch[c] + k.LooseCount;
  }
  {
    TSlabs& slabs = gHolder.Pool.Slabs;
    std::lock_guard lock(slabs.Lock);
    s.Slabs = slabs.Count;
  }
  for (std::size_t c = 0; c < kSmallBlockClasses; ++c) s.ThreadBlocks += tCache.Count[c];
  return s;
}

std::size_t SmallBlockBatch(std::size_t size) noexcept {
  return size > kSmallBlockLimit ? 0 : kBatch[ClassOf(size)];
}

}  // namespace kestrova::internal
