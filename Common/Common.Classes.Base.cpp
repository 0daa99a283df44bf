// Common.Classes.Base.cpp - counting protocol, interface registry and the re-entrant lock.
#include "Common.Classes.Base.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <typeinfo>
#include <vector>

#include "Common.Internal.SmallBlocks.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

// ---------------------------------------------------------------------------------------------
// TGUID

TGUID TGUID::Parse(std::string_view text) {
  std::string_view t = text;
  // Braces are optional but must come as a pair: 38 characters with both become 36, and everything
  // else of another length is refused below.
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  // Never returns; the TGUID result type only allows "return fail()" in one statement. The message
  // quotes the text as passed in, braces included.
  auto fail = [&]() -> TGUID { throw EConvertError("'" + std::string(text) + "' is not a valid GUID value"); };
  if (t.size() != 36) return fail();
  std::string hex;
  for (size_t i = 0; i < t.size(); ++i) {
    // Dashes split the text into 8-4-4-4-12 digits. After the loop hex holds exactly 32 digits, so
    // byte(0) to byte(15) stay in range.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash) {
      if (t[i] != '-') return fail();
      continue;
    }
    if (HexDigitValue(t[i]) < 0) return fail();
    hex += t[i];
  }
  // Joins two digits into one byte: "C0" gives 12 * 16 + 0 = 192.
  auto byte = [&](size_t i) { return static_cast<uint8_t>(HexDigitValue(hex[2 * i]) * 16 + HexDigitValue(hex[2 * i + 1])); };
  TGUID g;
  // The first digits become the highest bits on any host byte order, so ToString prints the digits
  // in the order they were read.
  g.D1 = (uint32_t(byte(0)) << 24) | (uint32_t(byte(1)) << 16) | (uint32_t(byte(2)) << 8) | byte(3);
  g.D2 = static_cast<uint16_t>((byte(4) << 8) | byte(5));
  g.D3 = static_cast<uint16_t>((byte(6) << 8) | byte(7));
  for (int i = 0; i < 8; ++i) g.D4[i] = byte(8 + i);
  return g;
}

std::string TGUID::ToString() const {
  // The text has 38 characters, 39 with the terminator, and Parse accepts it again.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", D1, D2, D3, D4[0], D4[1],
                D4[2], D4[3], D4[4], D4[5], D4[6], D4[7]);
  return buf;
}

bool TGUID::operator==(const TGUID& o) const noexcept {
  if (D1 != o.D1 || D2 != o.D2 || D3 != o.D3) return false;
  for (int i = 0; i < 8; ++i)
    if (D4[i] != o.D4[i]) return false;
  return true;
}

bool TGUID::IsEmpty() const noexcept { return *this == TGUID{}; }

// ---------------------------------------------------------------------------------------------
// Interface registry. Entries are added during static initialization of every library that
// declares interfaces, so the table is created on first use.

namespace {
struct TRegistryEntry {
  TGUID iid;
  TInterfaceCaster caster;
};
// A local static exists as soon as the first caller needs it, whatever the order of static
// initialization.
std::mutex& RegistryLock() {
  static std::mutex m;
  return m;
}
std::vector<TRegistryEntry>& Registry() {
  static auto* r = new std::vector<TRegistryEntry>();  // lives to process end: libraries unload in any order
  return *r;
}
}  // namespace

// The first caster registered for an id stays; a repeated registration is ignored. The result is
// true either way, so that a constant can be initialized with the call.
bool RegisterInterface(const TGUID& iid, TInterfaceCaster caster) {
  std::lock_guard lock(RegistryLock());
  for (auto& e : Registry())
    if (e.iid == iid) return true;
  Registry().push_back({iid, caster});
  return true;
}

// Hands out the caster itself, so the lock is no longer held when the caller runs it.
TInterfaceCaster FindInterfaceCaster(const TGUID& iid) {
  std::lock_guard lock(RegistryLock());
  for (auto& e : Registry())
    if (e.iid == iid) return e.caster;
  return nullptr;
}

const TGUID& IInterface::IID() {
  static const TGUID id = TGUID::Parse("{00000000-0000-0000-C000-000000000046}");
  return id;
}

namespace {
// The constant exists for its initializer, which registers IInterface at load time.
const bool kIInterfaceRegistered = RegisterInterface(IInterface::IID(), &InterfaceCast<IInterface>);

// The result is cleared first, so a failed query leaves nullptr. An unknown id and an object
// lacking the interface both give E_NOINTERFACE. On success the caller owns one reference.
HRESULT QueryByRegistry(IInterface* self, const TGUID& iid, void** obj) {
  *obj = nullptr;
  TInterfaceCaster caster = FindInterfaceCaster(iid);
  void* p = caster ? caster(self) : nullptr;
  if (!p) return E_NOINTERFACE;
  self->_AddRef();
  *obj = p;
  return S_OK;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// TObject

TObject::~TObject() = default;

// typeid looks at the running type, so derived classes report their own name without an override.
std::string TObject::ClassName() const { return ClassNameOf(typeid(*this)); }

const TClassInfo* TObject::ClassInfo() const { return nullptr; }

// ---------------------------------------------------------------------------------------------
// TInterfacedObject

TInterfacedObject::~TInterfacedObject() = default;

// Must choose the allocator by the same constant as operator delete, or a block would go back to
// the wrong heap.
void* TInterfacedObject::Allocate(std::size_t size) {
  if constexpr (internal::kSmallBlocksForObjects) return internal::SmallBlockAllocate(size);
  return ::operator new(size);
}

void TInterfacedObject::operator delete(void* p, std::size_t size) noexcept {
  if constexpr (internal::kSmallBlocksForObjects) return internal::SmallBlockFree(p, size);
  ::operator delete(p);
}

HRESULT TInterfacedObject::QueryInterface(const TGUID& iid, void** obj) {
  return QueryByRegistry(static_cast<IBaseInterface*>(this), iid, obj);
}

// Sets the bit without losing counts changed by other threads: a failed exchange reloads cur and
// the loop tries again.
void TInterfacedObject::__MarkDestroying(TInterfacedObject* obj) noexcept {
  int32_t cur = obj->fRefCount.load(std::memory_order_acquire);
  while (!obj->fRefCount.compare_exchange_weak(cur, cur | kDestroying, std::memory_order_acq_rel)) {
  }
}

void TInterfacedObject::DestroyOnce() noexcept {
  // Mark destruction so that references the destructor takes and drops never destroy twice.
  __MarkDestroying(this);
  // Called before delete, while the object is still whole.
  BeforeDestruction();
  delete this;
}

// Only the thread that takes the count from 1 to 0 destroys. With the mark set, a temporary
// reference goes from kDestroying + 1 back to kDestroying, so before is not 1. The result comes
// from the local, since the object may be gone by then.
int32_t TInterfacedObject::__Release() noexcept {
  int32_t before = fRefCount.fetch_sub(1, std::memory_order_acq_rel);
  if (before == 1) DestroyOnce();
  return before - 1;
}

// For objects nobody holds a reference to; a count other than 0 raises instead of leaving
// references dangling.
void TInterfacedObject::Free() {
  if (GetRefCount() != 0) throw EInvalidPointer("Invalid pointer operation");
  __MarkDestroying(this);
  BeforeDestruction();
  delete this;
}


// ---------------------------------------------------------------------------------------------
// TObjectImplements

TObjectImplements::~TObjectImplements() = default;

HRESULT TObjectImplements::QueryInterface(const TGUID& iid, void** obj) {
  return QueryByRegistry(static_cast<IBaseInterface*>(this), iid, obj);
}


// ---------------------------------------------------------------------------------------------
// TRecursiveLightweightMREW

uint64_t CurrentThreadId() noexcept { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

TRecursiveLightweightMREW::~TRecursiveLightweightMREW() = default;

namespace {
// Whether the calling thread holds the write lock. No thread's id is 0, so a lock that no writer
// holds is told without asking the system for the caller's id (a system call every read).
bool HeldForWriteHere(const std::atomic<uint64_t>& writer) noexcept {
  // Only the thread itself stores its own id, so a match cannot appear or vanish through other
  // threads during the test.
  const uint64_t holder = writer.load(std::memory_order_acquire);
  return holder != 0 && holder == CurrentThreadId();
}
}  // namespace

void TRecursiveLightweightMREW::BeginRead() {
  // The writer already has exclusive access, and asking for a shared lock on top would block it on
  // itself. A read begun while writing must end before the last EndWrite, as EndRead makes the
  // same test to know whether a shared lock was taken.
  if (HeldForWriteHere(fWriteThread)) return;
  fRWLock.lock_shared();
}

bool TRecursiveLightweightMREW::TryBeginRead() {
  if (HeldForWriteHere(fWriteThread)) return true;
  return fRWLock.try_lock_shared();
}

void TRecursiveLightweightMREW::EndRead() {
  if (HeldForWriteHere(fWriteThread)) return;
  fRWLock.unlock_shared();
}

void TRecursiveLightweightMREW::BeginWrite() {
  uint64_t self = CurrentThreadId();
  if (fWriteThread.load(std::memory_order_acquire) == self) {
    // The count needs no atomic, because it is touched only by the thread holding the write lock.
    ++fWriteCount;
    return;
  }
  fRWLock.lock();
  fWriteThread.store(self, std::memory_order_release);
  fWriteCount = 1;
}

void TRecursiveLightweightMREW::EndWrite() {
  if (fWriteThread.load(std::memory_order_acquire) != CurrentThreadId())
    throw Exception("Cannot call LightweightMREWEx.EndWrite() before BeginWrite()");
  // After two BeginWrite calls the first EndWrite goes from 2 to 1 and keeps the lock. The id is
  // cleared before unlocking; afterwards it could wipe out the id of the next writer.
  if (--fWriteCount == 0) {
    fWriteThread.store(0, std::memory_order_release);
    fRWLock.unlock();
  }
}

// ---------------------------------------------------------------------------------------------
// TSafe

TSafe::TSafe(const std::function<void()>& init, std::function<void()> finalize) : _finalize(std::move(finalize)) {
  // If init throws, the object never comes into being and finalize is not run.
  if (init) init();
}

TSafe::~TSafe() {
  if (_finalize) {
    // Emptied before the call, so the finalizer can run only once.
    auto finalize = std::move(_finalize);
    _finalize = nullptr;
    finalize();
  }
}

TRef<ISafe> TSafe::New(const std::function<void()>& init, std::function<void()> finalize) {
  // The namespace is needed because a plain New would find the members of TSafe. The finalizer
  // runs when the last reference is dropped.
  return TRef<ISafe>(kestrova::New<TSafe>(init, std::move(finalize)));
}

// The nullptr becomes an empty function, which the constructor skips.
TRef<ISafe> TSafe::New(std::function<void()> finalize) { return New(nullptr, std::move(finalize)); }

}  // namespace kestrova
