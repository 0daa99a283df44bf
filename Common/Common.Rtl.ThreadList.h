// Common.Rtl.ThreadList.h - the lock-taking lists that registries read and changed by many
// threads build on: TThreadObjectList<T> (plain objects, optionally owned and freed),
// TThreadInterfacedObjectList<T> (one count held on each item) and TThreadInterfaceList<T>
// (interface references). Each wraps the plain list of the same ownership rule
// (Common.Classes.Containers.h) behind one re-entrant reader/writer lock.
//
// Locking: an operation that reads items holds read access for its own duration, one that changes
// the list or its items' membership write access; both are given back when a predicate, action or
// comparison raises. Predicates, actions and comparisons run under the lock: they may call the
// list again on the same thread (the writer may write again, readers may read again), but one that
// runs under read access must not change the list. A caller that needs several operations as one
// step holds Lock(false) around them. List, PList, begin/end, InternalIndexOf and the notify
// accessors take no lock.
//
// Lifetimes: Find, First, Last and Get of the interfaced-object list, and its ToArray and Filter,
// hand out counted references, so their items survive a concurrent removal. GetObject, and the
// object list's Find, First, Last, Get and ToArray, hand out plain pointers whose validity the
// caller secures (by holding Lock(true) across the use, or by the objects' own lifetime).
//
// Index checks: an index outside 0 .. Count-1 raises EArgumentOutOfRangeException, as the plain
// lists do; TThreadInterfaceList<T>::Delete(index) ignores it instead.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Classes.Containers.h"
#include "Common.Export.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

namespace detail {

// A plain owning list L of items TItem behind a lock, with the operations the three lists share.
template <class L, class TItem>
class TLockedList : public TObject {
public:
  template <class... A>
  explicit TLockedList(A&&... args) : fItems(std::forward<A>(args)...) {}

  //! Lock(true) takes read access, Lock(false) write access, for callers that combine operations.
  void Lock(bool read) {
    if (read) {
      fLock.BeginRead();
    } else {
      fLock.BeginWrite();
    }
  }
  //! Gives back the access Lock took.
  void Unlock(bool read) {
    if (read) {
      fLock.EndRead();
    } else {
      fLock.EndWrite();
    }
  }

  //! Runs f under read access if no other thread writes the list now; false at once, without
  //! running f, when one does.
  template <class F>
  bool TryRead(F&& f) const {
    if (!fLock.TryBeginRead()) return false;
    try {
      f(static_cast<const L&>(fItems));
    } catch (...) {
      fLock.EndRead();
      throw;
    }
    fLock.EndRead();
    return true;
  }

  //! Empties the list under write access, by the plain list's rule.
  virtual void Clear() {
    Write([](L& l) { l.Clear(); });
  }
  //! Inserts at an index between 0 and Count.
  void Insert(int32_t index, const TItem& item) {
    Write([&](L& l) { l.Insert(index, item); });
  }
  //! Inserts at an index and returns the item.
  TItem InsertSelf(int32_t index, const TItem& item) {
    Insert(index, item);
    return item;
  }
  //! Removes the items the predicate accepts, by the plain list's rule.
  void Delete(const TFuncIs<TItem>& predicate) {
    Write([&](L& l) { l.Delete(predicate); });
  }
  //! Removes the item (by identity) by the plain list's rule; its former index or -1.
  int32_t Remove(const TItem& item) {
    return Write([&](L& l) { return l.Remove(item); });
  }
  //! The index of the item (by identity), or -1.
  int32_t IndexOf(const TItem& item) const {
    return Read([&](const L& l) { return l.IndexOf(item); });
  }
  //! True when the item is in the list.
  bool Exists(const TItem& item) const { return IndexOf(item) >= 0; }
  //! Exchanges two items.
  void Exchange(int32_t i, int32_t j) {
    Write([&](L& l) { l.Exchange(i, j); });
  }
  //! Moves an item to another index, shifting the items between.
  void Move(int32_t from, int32_t to) {
    Write([&](L& l) { l.Move(from, to); });
  }
  //! Sorts with the comparison (quicksort, not stable); an empty list is left alone.
  void Sort(const TComparison<TItem>& compare) {
    Write([&](L& l) { l.Sort(compare); });
  }
  //! The number of items.
  int32_t GetCount() const {
    return Read([](const L& l) { return l.GetCount(); });
  }
  //! The index of the first item the predicate accepts, or -1; takes no lock (for callers that
  //! hold Lock themselves).
  int32_t InternalIndexOf(const TFuncIs<TItem>& predicate) const { return fItems.InternalIndexOf(predicate); }

  //! The storage of the items (no lock).
  std::vector<TItem>& List() noexcept { return fItems.List(); }
  //! The address of the storage (no lock).
  std::vector<TItem>* PList() noexcept { return &fItems.List(); }
  //! Iteration over the storage (no lock: callers hold Lock(true) while they enumerate).
  auto begin() const noexcept { return fItems.begin(); }
  auto end() const noexcept { return fItems.end(); }
  //! The change event of the inner list (no lock).
  const TCollectionNotifyEvent<TItem>& GetOnNotify() const noexcept { return fItems.GetOnNotify(); }
  //! Sets the change event of the inner list (no lock).
  void SetOnNotify(TCollectionNotifyEvent<TItem> handler) { fItems.SetOnNotify(std::move(handler)); }

protected:
  ~TLockedList() override = default;

  template <class F>
  auto Read(F&& f) const {
    TReadGuard guard(fLock);
    return f(static_cast<const L&>(fItems));
  }
  template <class F>
  auto Write(F&& f) {
    TWriteGuard guard(fLock);
    return f(fItems);
  }

  // Declared before the items: the items go first when the list is destroyed.
  mutable TRecursiveLightweightMREW fLock;
  L fItems;
};

// The operations the two object lists share beyond those.
template <class L, class T>
class TLockedObjectList : public TLockedList<L, T*> {
public:
  using TItem = T*;
  using TLockedList<L, T*>::TLockedList;
  using TLockedList<L, T*>::Delete;

  //! Appends (the interfaced-object list takes a count first); the index of the new item.
  int32_t Add(T* item) {
    return this->Write([&](L& l) {
      l.Add(item);
      return l.GetCount() - 1;
    });
  }
  //! Appends and returns the item.
  T* AddSelf(T* item) {
    Add(item);
    return item;
  }
  //! Removes the item at an index and frees it (owning object list) or releases it.
  void Delete(int32_t index) {
    this->Write([&](L& l) { l.Delete(index); });
  }
  //! Removes the item without freeing or releasing it (the caller takes over the list's count);
  //! its former index or -1.
  int32_t Detach(T* item) {
    return this->Write([&](L& l) { return l.Detach(item); });
  }
  //! Calls the action with each item and its index, index 0 first.
  void ForEach(const TFuncFor<T*>& action) const {
    this->Read([&](const L& l) { l.ForEach(action); });
  }

protected:
  ~TLockedObjectList() override = default;
};

}  // namespace detail

//! TObjectList<T> behind its own re-entrant lock: a list of plain objects that frees them when
//! it owns them.
template <class T>
class KS_COMMON_API TThreadObjectList : public detail::TLockedObjectList<TObjectList<T>, T> {
  using L = TObjectList<T>;

public:
  //! An empty list; objectOwner decides whether the objects the list drops are freed.
  explicit TThreadObjectList(bool objectOwner) : detail::TLockedObjectList<L, T>(objectOwner) {}
  ~TThreadObjectList() override = default;

  //! The first item, from the front, that the predicate accepts, else nil.
  T* Find(const TFuncIs<T*>& predicate) const {
    return this->Read([&](const L& l) { return l.Find(predicate); });
  }
  //! A snapshot of the items.
  std::vector<T*> ToArray() const {
    return this->Read([](const L& l) { return l.ToArray(); });
  }
  //! The first item.
  T* First() const {
    return this->Read([](const L& l) { return l.First(); });
  }
  //! The last item.
  T* Last() const {
    return this->Read([](const L& l) { return l.Last(); });
  }
  //! The item at an index.
  T* Get(int32_t index) const {
    return this->Read([&](const L& l) { return l.Get(index); });
  }
  //! Stores an item at an index; a different stored item is freed when the list owns it, the
  //! item already stored there changes nothing.
  void Set(int32_t index, T* item) {
    this->Write([&](L& l) { l.Set(index, item); });
  }
};

//! TInterfacedObjectList<T> behind its own re-entrant lock: a list of counted objects that holds
//! one count on each item.
template <class T>
class KS_COMMON_API TThreadInterfacedObjectList : public detail::TLockedObjectList<TInterfacedObjectList<T>, T> {
  using L = TInterfacedObjectList<T>;

public:
  TThreadInterfacedObjectList() = default;
  ~TThreadInterfacedObjectList() override = default;

  //! The first item, from the front, that the predicate accepts, in a pointer holding a count of
  //! its own; empty when none.
  TSmartPointer<T> Find(const TFuncIs<T*>& predicate) const {
    return this->Read([&](const L& l) { return TSmartPointer<T>(l.Find(predicate)); });
  }
  //! A snapshot of the items, each with a count of its own.
  std::vector<TRef<T>> ToArray() const {
    return this->Read([](const L& l) { return std::vector<TRef<T>>(l.begin(), l.end()); });
  }
  //! The interface I of each item, in order; raises EIntfCastError for an item without it.
  template <class I>
  std::vector<TRef<I>> ToArray() const {
    return this->Read([](const L& l) {
      std::vector<TRef<I>> out;
      out.reserve(static_cast<size_t>(l.GetCount()));
      for (T* item : l) out.push_back(Query<I>(item));
      return out;
    });
  }
  //! The items the predicate accepts, in order, each with a count of its own; a missing
  //! predicate fails the assertion.
  std::vector<TRef<T>> Filter(const TFuncIs<T*>& predicate) const {
    KS_ASSERT(static_cast<bool>(predicate), "Assertion failure");
    return this->Read([&](const L& l) {
      std::vector<TRef<T>> out;
      for (T* item : l)
        if (predicate(item)) out.emplace_back(item);
      return out;
    });
  }
  //! The interfaces I of the items, in order, kept where the predicate accepts them; a missing
  //! predicate fails the assertion, an item without I raises EIntfCastError.
  template <class I>
  std::vector<TRef<I>> Filter(const IFuncIs<I>& predicate) const {
    KS_ASSERT(static_cast<bool>(predicate), "Assertion failure");
    return this->Read([&](const L& l) {
      std::vector<TRef<I>> out;
      for (T* item : l) {
        TRef<I> intf = Query<I>(item);
        if (predicate(intf)) out.push_back(std::move(intf));
      }
      return out;
    });
  }
  //! The first item, with a count of its own.
  TSmartPointer<T> First() const {
    return this->Read([](const L& l) { return TSmartPointer<T>(l.First()); });
  }
  //! The last item, with a count of its own.
  TSmartPointer<T> Last() const {
    return this->Read([](const L& l) { return TSmartPointer<T>(l.Last()); });
  }
  //! The item at an index, with a count of its own.
  TSmartPointer<T> Get(int32_t index) const {
    return this->Read([&](const L& l) { return TSmartPointer<T>(l.GetObject(index)); });
  }
  //! The item at an index, without a count.
  T* GetObject(int32_t index) const {
    return this->Read([&](const L& l) { return l.GetObject(index); });
  }
  //! Takes a count on the item, stores it and releases the former item (the item already stored
  //! there changes nothing).
  void SetObject(int32_t index, T* item) {
    this->Write([&](L& l) { l.SetObject(index, item); });
  }
  //! Removes the item at an index, releases it and returns it (see TInterfacedObjectList).
  T* ExtractAt(int32_t index) {
    return this->Write([&](L& l) { return l.ExtractAt(index); });
  }

private:
  // The item's interface I by I's identity, with a count.
  template <class I>
  static TRef<I> Query(T* item) {
    void* p = nullptr;
    if (item->QueryInterface(I::IID(), &p) != S_OK || !p) throw EIntfCastError("Interface not supported");
    return TRef<I>::Adopt(static_cast<I*>(p));
  }
};

//! TInterfaceList<T> behind its own re-entrant lock: a list of interface references.
template <class T>
class KS_COMMON_API TThreadInterfaceList : public detail::TLockedList<TInterfaceList<T>, TRef<T>> {
  using L = TInterfaceList<T>;

public:
  using TItem = TRef<T>;
  using detail::TLockedList<L, TRef<T>>::Delete;

  TThreadInterfaceList() = default;
  ~TThreadInterfaceList() override = default;

  //! Appends; the index of the new item.
  int32_t Add(const TRef<T>& item) {
    return this->Write([&](L& l) {
      l.Add(item);
      return l.GetCount() - 1;
    });
  }
  //! Appends and returns the item.
  TRef<T> AddSelf(const TRef<T>& item) {
    Add(item);
    return item;
  }
  //! Removes the item at an index; an index outside 0 .. Count-1 is ignored.
  void Delete(int32_t index) {
    this->Write([&](L& l) {
      if (index >= 0 && index < l.GetCount()) l.Delete(index);
    });
  }
  //! The first item, from the front, that the predicate accepts, else nil.
  TRef<T> Find(const IFuncIs<T>& predicate) const {
    return this->Read([&](const L& l) { return l.Find(predicate); });
  }
  //! Calls the action with each item, from the front.
  void ForEach(const IFuncFor<T>& action) const {
    this->Read([&](const L& l) { l.ForEach(action); });
  }
  //! The items the predicate accepts, in order; a missing predicate fails the assertion.
  std::vector<TRef<T>> Filter(const IFuncIs<T>& predicate) const {
    KS_ASSERT(static_cast<bool>(predicate), "Filter needs a predicate");
    return this->Read([&](const L& l) {
      std::vector<TRef<T>> result;
      for (const TRef<T>& item : l)
        if (predicate(item)) result.push_back(item);
      return result;
    });
  }
  //! A snapshot of the items.
  std::vector<TRef<T>> ToArray() const {
    return this->Read([](const L& l) { return l.ToArray(); });
  }
  //! The first item.
  TRef<T> First() const {
    return this->Read([](const L& l) { return l.First(); });
  }
  //! The last item.
  TRef<T> Last() const {
    return this->Read([](const L& l) { return l.Last(); });
  }
  //! The item at an index.
  TRef<T> Get(int32_t index) const {
    return this->Read([&](const L& l) { return l.Get(index); });
  }
  //! Stores an item at an index.
  void Set(int32_t index, const TRef<T>& item) {
    this->Write([&](L& l) { l.Set(index, item); });
  }
};

}  // namespace kestrova
