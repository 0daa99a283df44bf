// FailingNew.cpp - the replaced global operator new of FailingNew.h: malloc, or a failure while
// this thread's countdown has run out.
#include "FailingNew.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace kestrova::test {

namespace {

// Replaces the global operator new and delete so that a test can make its own thread run out of
// memory at a chosen allocation. The throwing forms go through AllocateOrThrow and the nothrow
// forms straight to Allocate, which asks FailNow before it touches the heap. Both variables are
// thread_local, so a countdown set by one thread leaves the allocations of the others alone.
thread_local long tCountdown = -1;  // -1: never fail; 0: fail now and on
thread_local bool tFailed = false;

// With a countdown of 2, two allocations pass (2 to 1, 1 to 0) and the third fails; the countdown
// then stays at 0, so later ones fail too.
bool FailNow() noexcept {
  if (tCountdown < 0) return false;
  if (tCountdown > 0) {
    --tCountdown;
    return false;
  }
  tFailed = true;
  return true;
}

void* Allocate(std::size_t n, std::size_t alignment) noexcept {
  if (FailNow()) return nullptr;
  // malloc(0) may return null, which AllocateOrThrow would take for a failure.
  if (n == 0) n = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(n);
  // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes at 64 become 163 /
  // 64 * 64 = 128.
  return std::aligned_alloc(alignment, (n + alignment - 1) / alignment * alignment);
}

void* AllocateOrThrow(std::size_t n, std::size_t alignment) {
  void* p = Allocate(n, alignment);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void FailAllocationsAfter(long n) noexcept {
  tFailed = false;
  // A negative n becomes 0, since a negative countdown would mean never failing.
  tCountdown = n < 0 ? 0 : n;
}

bool StopFailing() noexcept {
  tCountdown = -1;
  return tFailed;
}

}  // namespace kestrova::test

using kestrova::test::Allocate;
using kestrova::test::AllocateOrThrow;

void* operator new(std::size_t n) { return AllocateOrThrow(n, 0); }
void* operator new[](std::size_t n) { return AllocateOrThrow(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return AllocateOrThrow(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return AllocateOrThrow(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<std::size_t>(a));
}
// free takes back memory of both malloc and aligned_alloc, so the delete forms need no
// distinction.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
