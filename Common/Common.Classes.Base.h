// Common.Classes.Base.h - the object model every module builds on: interface identity,
// the one intrusive reference type TRef<T>, the counted base TInterfacedObject, the
// uncounted TObjectImplements, the re-entrant reader/writer lock and the scope guard.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "Common.Export.h"

namespace kestrova {

class Variant;
class TClassInfo;
template <class T>
class TSmartPointer;

//! HRESULT-style result codes of QueryInterface.
using HRESULT = int32_t;
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);

//! An interface identity, written "{8-4-4-4-12}" in hexadecimal.
struct KS_COMMON_API TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};

  //! Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional); raises EConvertError otherwise.
  static TGUID Parse(std::string_view text);
  //! The braced upper-case text form.
  std::string ToString() const;
  bool operator==(const TGUID& other) const noexcept;
  bool IsEmpty() const noexcept;
};

//! The root object class: a virtual destructor and the class name.
class KS_COMMON_API TObject {
public:
  virtual ~TObject();
  //! The class name without namespace ("TInterfacedObject").
  virtual std::string ClassName() const;
  //! The published properties of the object's class (KS_PUBLISHED declares them); nullptr: none.
  virtual const TClassInfo* ClassInfo() const;
  //! The object, when it is a T, in a new owning pointer (Common.Classes.Containers.h).
  template <class T>
  TSmartPointer<T> AsPtr();
  //! The same as AsPtr<T>.
  template <class T>
  TSmartPointer<T> AsSmartPointer();
};

//! A change notification: called with the object that changed.
using TNotifyEvent = std::function<void(TObject* sender)>;

//! The base interface: identity query and the two counting operations.
class KS_COMMON_API IInterface {
public:
  //! 0 and a counted pointer to the interface when implemented, else E_NOINTERFACE and nullptr.
  virtual HRESULT QueryInterface(const TGUID& iid, void** obj) = 0;
  virtual int32_t _AddRef() = 0;
  virtual int32_t _Release() = 0;
  static const TGUID& IID();

protected:
  ~IInterface() = default;
};

//! Casts an IInterface to interface I; used by the interface registry.
template <class I>
void* InterfaceCast(IInterface* intf) {
  return static_cast<void*>(dynamic_cast<I*>(intf));
}
using TInterfaceCaster = void* (*)(IInterface*);

//! Registers the caster of an interface identity; called by KS_INTERFACE.
KS_COMMON_API bool RegisterInterface(const TGUID& iid, TInterfaceCaster caster);
//! The caster registered for an identity, or nullptr.
KS_COMMON_API TInterfaceCaster FindInterfaceCaster(const TGUID& iid);

}  // namespace kestrova

//! Declares the identity of an interface inside its class body and registers it for QueryInterface.
#define KS_INTERFACE(I, guid)                                                               \
public:                                                                                    \
  static const ::kestrova::TGUID& IID() {                                                  \
    static const ::kestrova::TGUID id = ::kestrova::TGUID::Parse(guid);                    \
    return id;                                                                             \
  }                                                                                        \
                                                                                           \
private:                                                                                   \
  static inline const bool _iid_registered = ::kestrova::RegisterInterface(IID(), &::kestrova::InterfaceCast<I>); \
                                                                                           \
public:

namespace kestrova {

//! The one intrusive reference to counted objects and interfaces: each non-empty TRef holds one count.
template <class T>
class TRef {
public:
  TRef() noexcept = default;
  TRef(std::nullptr_t) noexcept {}
  //! Takes a count on p.
  TRef(T* p) noexcept : fPtr(p) {
    if (fPtr) fPtr->_AddRef();
  }
  TRef(const TRef& other) noexcept : TRef(other.fPtr) {}
  TRef(TRef&& other) noexcept : fPtr(std::exchange(other.fPtr, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  TRef(const TRef<U>& other) noexcept : TRef(static_cast<T*>(other.get())) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  TRef(TRef<U>&& other) noexcept : fPtr(other.Detach()) {}
  ~TRef() { Reset(); }

  TRef& operator=(const TRef& other) noexcept {
    TRef(other).Swap(*this);
    return *this;
  }
  TRef& operator=(TRef&& other) noexcept {
    TRef(std::move(other)).Swap(*this);
    return *this;
  }
  TRef& operator=(T* p) noexcept {
    TRef(p).Swap(*this);
    return *this;
  }
  TRef& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }

  //! Adopts a count the caller already holds.
  static TRef Adopt(T* p) noexcept {
    TRef r;
    r.fPtr = p;
    return r;
  }
  //! Gives up the held count to the caller.
  T* Detach() noexcept { return std::exchange(fPtr, nullptr); }
  //! Drops the held count (the object goes when it was the last).
  void Reset() noexcept {
    if (T* p = std::exchange(fPtr, nullptr)) p->_Release();
  }
  void Swap(TRef& other) noexcept { std::swap(fPtr, other.fPtr); }

  T* get() const noexcept { return fPtr; }
  T* operator->() const noexcept { return fPtr; }
  T& operator*() const noexcept { return *fPtr; }
  explicit operator bool() const noexcept { return fPtr != nullptr; }

  template <class U>
  bool operator==(const TRef<U>& other) const noexcept {
    return fPtr == other.get();
  }
  bool operator==(const T* p) const noexcept { return fPtr == p; }
  bool operator==(std::nullptr_t) const noexcept { return fPtr == nullptr; }

private:
  T* fPtr = nullptr;
};

//! The interface I of an object or interface, or an empty reference (dynamic cast, one count).
template <class I, class T>
TRef<I> Supports(T* p) {
  if (!p) return {};
  return TRef<I>(dynamic_cast<I*>(p));
}
template <class I, class T>
TRef<I> Supports(const TRef<T>& p) {
  return Supports<I>(p.get());
}

//! The parent of most interfaces of the system: reaches the object behind an interface.
class KS_COMMON_API IBaseInterface : public virtual IInterface {
  KS_INTERFACE(IBaseInterface, "{1787FC5F-1111-BBBB-BBBB-9C143C8136BB}")
  //! The implementing object.
  virtual TObject* _obj() = 0;

protected:
  ~IBaseInterface() = default;
};

class TInterfacedObject;
template <class T, class... A>
T* New(A&&... args);

//! The reference-counted base object. Create counted objects with New<T>(...) (plain new does not
//! compile): the count is 1 while constructors run, so references they take and drop never
//! destroy the object, and 0 once New returns.
class KS_COMMON_API TInterfacedObject : public TObject, public virtual IBaseInterface {
public:
  static constexpr int32_t kDestroying = static_cast<int32_t>(0x80000000u);

  TInterfacedObject() noexcept = default;
  TInterfacedObject(const TInterfacedObject&) = delete;
  TInterfacedObject& operator=(const TInterfacedObject&) = delete;
  ~TInterfacedObject() override;

  HRESULT QueryInterface(const TGUID& iid, void** obj) override;
  int32_t _AddRef() override { return __AddRef(); }
  int32_t _Release() override { return __Release(); }
  TObject* _obj() override { return this; }

  //! Atomic increment; the new count.
  int32_t __AddRef() noexcept { return fRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
  //! Takes a count only while someone else holds one and the object is not being destroyed;
  //! false otherwise. For holders of a plain pointer that the object's destructor clears under a
  //! lock the holder also takes around this call (a weak reference).
  bool TryAddRef() noexcept {
    int32_t count = fRefCount.load(std::memory_order_relaxed);
    while (count > 0)
      if (fRefCount.compare_exchange_weak(count, count + 1, std::memory_order_acquire, std::memory_order_relaxed))
        return true;
    return false;
  }
  //! Atomic decrement; destroys the object when the count was exactly 1. The count before, minus 1.
  int32_t __Release() noexcept;
  //! The number of references.
  int32_t GetRefCount() const noexcept { return fRefCount.load(std::memory_order_relaxed) & 0x7FFFFFFF; }
  //! A variant of type varUnknown holding the object's base interface (one count).
  Variant AsVariant();
  //! Frees an object directly (marked as being destroyed first); raises EInvalidPointer when it
  //! still has references.
  void Free();

  static void* operator new(std::size_t) = delete;

  //! Takes a count on the object the variable holds; nil is ignored.
  template <class T>
  static void AddRef(T* obj) noexcept {
    if (obj) obj->__AddRef();
  }
  //! Sets the variable to nil, then drops one count (destroying the object when it was the last).
  template <class T>
  static void ReleaseAndNil(T*& obj) noexcept {
    if (T* p = std::exchange(obj, nullptr)) p->__Release();
  }
  //! Marks the object as being destroyed: sets the count's top bit (bit 31) in one atomic step,
  //! retried until no other thread changed the count in between. References taken and dropped
  //! from then on never destroy it (again).
  static void __MarkDestroying(TInterfacedObject* obj) noexcept;
  //! True once the object is marked as being destroyed.
  bool IsMarkedDestroying() const noexcept { return (fRefCount.load(std::memory_order_acquire) & kDestroying) != 0; }

protected:
  //! Ends construction: the count drops from 1 to 0 (New calls it).
  void AfterConstruction() noexcept { fRefCount.fetch_sub(1, std::memory_order_release); }
  //! Runs once when the object goes (its last release, or Free), before any destructor: the object
  //! is still whole, so virtual operations reach the most derived class. It is already marked as
  //! being destroyed, so references taken here do not keep it. Must not raise.
  virtual void BeforeDestruction() noexcept {}
  //! Allocation for New only: small objects come from a per-thread pool of size classes.
  static void* Allocate(std::size_t size);
  //! Frees what Allocate gave; size is the one asked for (a virtual destructor passes the most-derived size).
  static void operator delete(void* p, std::size_t size) noexcept;

private:
  template <class T, class... A>
  friend T* New(A&&... args);
  void DestroyOnce() noexcept;

  std::atomic<int32_t> fRefCount{1};
};

//! Creates a counted object: count 1 while its constructors run, 0 when it is returned.
template <class T, class... A>
T* New(A&&... args) {
  static_assert(std::is_base_of_v<TInterfacedObject, T>, "New<T> creates TInterfacedObject descendants");
  void* mem = TInterfacedObject::Allocate(sizeof(T));
  T* obj;
  try {
    obj = ::new (mem) T(std::forward<A>(args)...);
  } catch (...) {
    TInterfacedObject::operator delete(mem, sizeof(T));
    throw;
  }
  obj->AfterConstruction();
  return obj;
}

//! New<T>(...) held in a TRef.
template <class T, class... A>
TRef<T> MakeRef(A&&... args) {
  return TRef<T>(New<T>(std::forward<A>(args)...));
}

//! The free form of TInterfacedObject::ReleaseAndNil.
template <class T>
void ReleaseAndNil(T*& obj) noexcept {
  TInterfacedObject::ReleaseAndNil(obj);
}

//! Takes a count on the counted object (nil is ignored) and returns it.
template <class T>
T* AddRef(T* obj) noexcept {
  TInterfacedObject::AddRef(obj);
  return obj;
}

//! Hands out interfaces but counts nothing: its owner controls its lifetime.
class KS_COMMON_API TObjectImplements : public TObject, public virtual IBaseInterface {
public:
  ~TObjectImplements() override;
  HRESULT QueryInterface(const TGUID& iid, void** obj) override;
  int32_t _AddRef() override { return -1; }
  int32_t _Release() override { return -1; }
  TObject* _obj() override { return this; }
  //! A variant of type varUnknown holding the object's base interface.
  Variant AsVariant();
};

//! The calling thread's kernel thread id.
KS_COMMON_API uint64_t CurrentThreadId() noexcept;

//! Re-entrant reader/writer lock: the writing thread may write again and read without locking.
class KS_COMMON_API TRecursiveLightweightMREW : public TObject {
public:
  TRecursiveLightweightMREW() = default;
  ~TRecursiveLightweightMREW() override;
  void BeginRead();
  //! Read access if no other thread writes now (always for the writing thread); false at once,
  //! holding nothing, when one does. A true answer is ended by EndRead.
  bool TryBeginRead();
  void EndRead();
  void BeginWrite();
  //! Raises "Cannot call LightweightMREWEx.EndWrite() before BeginWrite()" on a thread that does not write.
  void EndWrite();

private:
  std::shared_mutex fRWLock;
  std::atomic<uint64_t> fWriteThread{0};
  int32_t fWriteCount = 0;
};

//! Holds read access on a TRecursiveLightweightMREW for one scope.
class TReadGuard {
public:
  explicit TReadGuard(TRecursiveLightweightMREW& lock) : fLock(lock) { fLock.BeginRead(); }
  ~TReadGuard() { fLock.EndRead(); }
  TReadGuard(const TReadGuard&) = delete;
  TReadGuard& operator=(const TReadGuard&) = delete;

private:
  TRecursiveLightweightMREW& fLock;
};

//! Holds write access on a TRecursiveLightweightMREW for one scope.
class TWriteGuard {
public:
  explicit TWriteGuard(TRecursiveLightweightMREW& lock) : fLock(lock) { fLock.BeginWrite(); }
  ~TWriteGuard() { fLock.EndWrite(); }
  TWriteGuard(const TWriteGuard&) = delete;
  TWriteGuard& operator=(const TWriteGuard&) = delete;

private:
  TRecursiveLightweightMREW& fLock;
};

//! The scope guard's interface.
class KS_COMMON_API ISafe : public virtual IInterface {
public:
  virtual void Tick() = 0;

protected:
  ~ISafe() = default;
};

//! Scope guard: runs init at once and finalize when the last ISafe reference goes.
class KS_COMMON_API TSafe : public TInterfacedObject, public ISafe {
public:
  TSafe(const std::function<void()>& init, std::function<void()> finalize);
  ~TSafe() override;
  void Tick() override {}
  static TRef<ISafe> New(const std::function<void()>& init, std::function<void()> finalize);
  static TRef<ISafe> New(std::function<void()> finalize);

private:
  std::function<void()> _finalize;
};

}  // namespace kestrova
