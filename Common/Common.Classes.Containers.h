// Common.Classes.Containers.h - owning pointers and the generic containers of the system: the
// plain list and dictionary, and on top of them lists and dictionaries with one fixed ownership
// rule each (free the objects, hold one count per object, hold interface references), and
// TSmartPointer<T> with its shared destroyer. The lock-taking lists are Common.Rtl.ThreadList.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Export.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

// ---------------------------------------------------------------------------------------------
// Function types

//! What happened to an item of a list or a value of a dictionary.
enum TCollectionNotification { cnAdded, cnRemoved, cnExtracted };

//! The change event of lists and dictionaries: the container, the item and what happened to it.
template <class T>
using TCollectionNotifyEvent = std::function<void(TObject* sender, const T& item, TCollectionNotification action)>;
//! Orders two items: negative, 0 or positive.
template <class T>
using TComparison = std::function<int32_t(const T& left, const T& right)>;
//! Tells two items equal.
template <class T>
using TEqualityComparison = std::function<bool(const T& left, const T& right)>;
//! A test of an item.
template <class T>
using TFuncIs = std::function<bool(const T& item)>;
//! An action on an item and its index.
template <class T>
using TFuncFor = std::function<void(const T& item, int32_t index)>;
//! A test of an interface item.
template <class T>
using IFuncIs = std::function<bool(const TRef<T>& item)>;
//! An action on an interface item.
template <class T>
using IFuncFor = std::function<void(const TRef<T>& item)>;

namespace detail {

[[noreturn]] inline void RaiseArgumentOutOfRange() { throw EArgumentOutOfRangeException("Argument out of range"); }

// The counted object behind obj, or nil when obj is an ordinary object.
template <class T>
TInterfacedObject* AsCounted(T* obj) noexcept {
  if constexpr (std::is_base_of_v<TInterfacedObject, T>) {
    return obj;
  } else if constexpr (std::is_polymorphic_v<T>) {
    return dynamic_cast<TInterfacedObject*>(obj);
  } else {
    return nullptr;
  }
}

// Frees an object: a counted one through Free (which refuses while references remain).
template <class T>
void FreeObject(T* obj) {
  if (!obj) return;
  if constexpr (std::is_polymorphic_v<T>) {
    if (TInterfacedObject* counted = AsCounted(obj)) {
      counted->Free();
      return;
    }
  }
  if constexpr (!std::is_base_of_v<TInterfacedObject, T>) delete obj;
}

// Quicksort, not stable; the pivot is the item in the middle when a range is entered.
template <class T, class C>
void QuickSort(std::vector<T>& items, const C& compare, int32_t L, int32_t R) {
  int32_t I;
  do {
    I = L;
    int32_t J = R;
    const T pivot = items[(static_cast<uint32_t>(L) + static_cast<uint32_t>(R)) >> 1];
    do {
      while (compare(items[I], pivot) < 0) ++I;
      while (compare(items[J], pivot) > 0) --J;
      if (I <= J) {
        if (I != J) std::swap(items[I], items[J]);
        ++I;
        --J;
      }
    } while (I <= J);
    if (L < J) QuickSort(items, compare, L, J);
    L = I;
  } while (I < R);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// TList<T>: the plain list every owning list wraps

//! An ordered list with index checks and a change event.
template <class T>
class KS_COMMON_API TList : public TObject {
public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;

  TList() = default;
  TList(const TList&) = delete;
  TList& operator=(const TList&) = delete;
  ~TList() override { Clear(); }

  //! The number of items.
  int32_t Count() const noexcept { return static_cast<int32_t>(fItems.size()); }
  //! The item at an index; raises EArgumentOutOfRangeException outside 0 .. Count-1.
  const T& Get(int32_t index) const {
    CheckIndex(index);
    return fItems[static_cast<size_t>(index)];
  }
  //! Replaces the item at an index (the old one is reported removed, the new one added).
  void Set(int32_t index, T item) {
    CheckIndex(index);
    T old = std::exchange(fItems[static_cast<size_t>(index)], std::move(item));
    Notify(old, cnRemoved);
    Notify(fItems[static_cast<size_t>(index)], cnAdded);
  }
  //! Appends; the index of the new item.
  int32_t Add(T item) {
    fItems.push_back(std::move(item));
    Notify(fItems.back(), cnAdded);
    return Count() - 1;
  }
  //! Inserts at an index between 0 and Count.
  void Insert(int32_t index, T item) {
    if (index < 0 || index > Count()) detail::RaiseArgumentOutOfRange();
    auto it = fItems.insert(fItems.begin() + index, std::move(item));
    Notify(*it, cnAdded);
  }
  //! Removes the item at an index.
  void Delete(int32_t index) {
    T old = Take(index);
    Notify(old, cnRemoved);
  }
  //! Removes the item at an index and returns it, reported as extracted.
  T ExtractAt(int32_t index) {
    T old = Take(index);
    Notify(old, cnExtracted);
    return old;
  }
  //! Removes the first equal item; its former index or -1.
  int32_t Remove(const T& item) {
    int32_t index = IndexOf(item);
    if (index >= 0) Delete(index);
    return index;
  }
  //! Empties the list; each former item is reported removed, from the first to the last.
  void Clear() {
    std::vector<T> old;
    old.swap(fItems);
    for (const T& item : old) Notify(item, cnRemoved);
  }
  //! The index of the first equal item, or -1.
  int32_t IndexOf(const T& item) const {
    for (size_t i = 0; i < fItems.size(); ++i)
      if (fItems[i] == item) return static_cast<int32_t>(i);
    return -1;
  }
  //! True when an equal item is in the list.
  bool Contains(const T& item) const { return IndexOf(item) >= 0; }
  //! Exchanges two items.
  void Exchange(int32_t i, int32_t j) {
    CheckIndex(i);
    CheckIndex(j);
    std::swap(fItems[static_cast<size_t>(i)], fItems[static_cast<size_t>(j)]);
  }
  //! Moves the item at one index to another, shifting the items between.
  void Move(int32_t from, int32_t to) {
    if (from == to) return;
    CheckIndex(from);
    CheckIndex(to);
    auto first = fItems.begin();
    if (from < to) {
      std::rotate(first + from, first + from + 1, first + to + 1);
    } else {
      std::rotate(first + to, first + from, first + from + 1);
    }
  }
  //! The first item; raises on an empty list.
  const T& First() const { return Get(0); }
  //! The last item; raises on an empty list.
  const T& Last() const { return Get(Count() - 1); }
  //! Sorts with the comparison (not stable).
  void Sort(const TComparison<T>& compare) {
    if (fItems.empty()) return;
    detail::QuickSort(fItems, compare, 0, Count() - 1);
  }
  //! A copy of the items.
  std::vector<T> ToArray() const { return fItems; }
  //! The storage of the items; changes made through it bypass the change event.
  std::vector<T>& List() noexcept { return fItems; }
  const std::vector<T>& List() const noexcept { return fItems; }

  const_iterator begin() const noexcept { return fItems.begin(); }
  const_iterator end() const noexcept { return fItems.end(); }

  //! The change event.
  const TCollectionNotifyEvent<T>& GetOnNotify() const noexcept { return fOnNotify; }
  //! Sets the change event.
  void SetOnNotify(TCollectionNotifyEvent<T> handler) { fOnNotify = std::move(handler); }

protected:
  //! Reports a change to the event.
  virtual void Notify(const T& item, TCollectionNotification action) {
    if (fOnNotify) fOnNotify(this, item, action);
  }

private:
  void CheckIndex(int32_t index) const {
    if (index < 0 || index >= Count()) detail::RaiseArgumentOutOfRange();
  }
  T Take(int32_t index) {
    CheckIndex(index);
    T old = std::move(fItems[static_cast<size_t>(index)]);
    fItems.erase(fItems.begin() + index);
    return old;
  }

  std::vector<T> fItems;
  TCollectionNotifyEvent<T> fOnNotify;
};

// ---------------------------------------------------------------------------------------------
// Owning lists

namespace detail {

// What the owning lists share: a private plain list and the operations that neither add nor
// remove items.
template <class TItem>
class TWrappedList : public TObject {
public:
  using value_type = TItem;

  TWrappedList() = default;
  TWrappedList(const TWrappedList&) = delete;
  TWrappedList& operator=(const TWrappedList&) = delete;

  //! The index of the item, or -1.
  int32_t IndexOf(const TItem& item) const { return fList.IndexOf(item); }
  //! True when the item is in the list.
  bool Exists(const TItem& item) const { return IndexOf(item) >= 0; }
  //! The first item, from the front, that the predicate accepts, else nil.
  TItem Find(const TFuncIs<TItem>& predicate) const {
    for (const TItem& item : fList)
      if (predicate(item)) return item;
    return TItem{};
  }
  //! The index of the first item, from the front, that the predicate accepts, else -1.
  int32_t InternalIndexOf(const TFuncIs<TItem>& predicate) const {
    for (int32_t i = 0; i < fList.Count(); ++i)
      if (predicate(fList.Get(i))) return i;
    return -1;
  }
  //! Exchanges two items.
  void Exchange(int32_t i, int32_t j) { fList.Exchange(i, j); }
  //! Moves an item to another index.
  void Move(int32_t from, int32_t to) { fList.Move(from, to); }
  //! Sorts with the comparison (not stable).
  void Sort(const TComparison<TItem>& compare) { fList.Sort(compare); }
  //! A copy of the items (no counts taken on counted objects).
  std::vector<TItem> ToArray() const { return fList.ToArray(); }
  //! The first item.
  TItem First() const { return fList.First(); }
  //! The last item.
  TItem Last() const { return fList.Last(); }
  //! The storage of the items.
  std::vector<TItem>& List() noexcept { return fList.List(); }
  //! The number of items.
  int32_t GetCount() const noexcept { return fList.Count(); }
  //! Iteration from the front.
  auto begin() const noexcept { return fList.begin(); }
  auto end() const noexcept { return fList.end(); }
  //! The change event.
  const TCollectionNotifyEvent<TItem>& GetOnNotify() const noexcept { return fList.GetOnNotify(); }
  //! Sets the change event.
  void SetOnNotify(TCollectionNotifyEvent<TItem> handler) { fList.SetOnNotify(std::move(handler)); }

protected:
  ~TWrappedList() override = default;

  // Calls the action with each item and its index, over the count at the start of the walk.
  template <class F>
  void Walk(const F& action) const {
    int32_t count = fList.Count();
    for (int32_t i = 0; i < count; ++i) action(fList.Get(i), i);
  }

  TList<TItem> fList;
};

}  // namespace detail

namespace detail {

// The rules the two object lists share. Derived says what holding an item means:
// TakeItem(item) when it comes in, UndoTake(item) when it could not be stored after all, and
// DropItem(item) when it leaves the list for good.
template <class Derived, class T>
class TPointerList : public TWrappedList<T*> {
public:
  //! Empties the list, then drops the former items from the last to the first.
  virtual void Clear() { ClearItems(); }
  //! Appends.
  void Add(T* item) {
    Derived::TakeItem(item);
    try {
      this->fList.Add(item);
    } catch (...) {
      Derived::UndoTake(item);
      throw;
    }
  }
  //! Appends and returns the item.
  T* AddSelf(T* item) {
    Add(item);
    return item;
  }
  //! Inserts at an index.
  void Insert(int32_t index, T* item) {
    this->fList.Insert(index, item);
    Derived::TakeItem(item);
  }
  //! Inserts at an index and returns the item.
  T* InsertSelf(int32_t index, T* item) {
    Insert(index, item);
    return item;
  }
  //! Removes the item at an index, then drops it.
  void Delete(int32_t index) {
    T* item = this->fList.Get(index);
    this->fList.Delete(index);
    Self().DropItem(item);
  }
  //! Removes and drops every item the predicate accepts, walking from the last to the first.
  void Delete(const TFuncIs<T*>& predicate) {
    for (int32_t i = this->fList.Count() - 1; i >= 0; --i)
      if (predicate(this->fList.Get(i))) Delete(i);
  }
  //! Removes and drops the item; its former index or -1.
  int32_t Remove(T* item) {
    int32_t index = this->fList.IndexOf(item);
    if (index >= 0) Delete(index);
    return index;
  }
  //! Removes the item without dropping it; its former index or -1.
  int32_t Detach(T* item) {
    int32_t index = this->fList.IndexOf(item);
    if (index >= 0) this->fList.ExtractAt(index);
    return index;
  }
  //! Calls the action with each item and its index, from the front, over the count at the start.
  void ForEach(const TFuncFor<T*>& action) const { this->Walk(action); }
  //! The address of the storage.
  std::vector<T*>* PList() noexcept { return &this->fList.List(); }

protected:
  void ClearItems() {
    std::vector<T*> old = this->fList.ToArray();
    this->fList.Clear();
    for (auto it = old.rbegin(); it != old.rend(); ++it) Self().DropItem(*it);
  }
  // Stores a different item at an index, then drops the former one.
  void Store(int32_t index, T* item) {
    T* old = this->fList.Get(index);
    if (old == item) return;
    Derived::TakeItem(item);
    try {
      this->fList.Set(index, item);
    } catch (...) {
      Derived::UndoTake(item);
      throw;
    }
    Self().DropItem(old);
  }

private:
  Derived& Self() noexcept { return static_cast<Derived&>(*this); }
};

}  // namespace detail

//! A list of objects that frees its objects when it owns them (a nil item is never freed).
template <class T>
class KS_COMMON_API TObjectList : public detail::TPointerList<TObjectList<T>, T> {
  friend class detail::TPointerList<TObjectList<T>, T>;

public:
  using TItem = T*;

  //! An empty list; ownsObjects decides whether removed items are freed.
  explicit TObjectList(bool ownsObjects) noexcept : fOwnsObjects(ownsObjects) {}
  ~TObjectList() override { this->ClearItems(); }

  //! The item at an index.
  T* Get(int32_t index) const { return this->fList.Get(index); }
  //! Stores an item at an index; a different stored item is freed.
  void Set(int32_t index, T* item) { this->Store(index, item); }

private:
  static void TakeItem(T*) noexcept {}
  static void UndoTake(T*) noexcept {}
  void DropItem(T* item) {
    if (fOwnsObjects && item) detail::FreeObject(item);
  }

  bool fOwnsObjects;
};

//! A list of counted objects that holds one count on each item.
template <class T>
class KS_COMMON_API TInterfacedObjectList : public detail::TPointerList<TInterfacedObjectList<T>, T> {
  static_assert(std::is_base_of_v<TInterfacedObject, T>, "TInterfacedObjectList holds TInterfacedObject descendants");
  friend class detail::TPointerList<TInterfacedObjectList<T>, T>;

public:
  using TItem = T*;

  TInterfacedObjectList() = default;
  ~TInterfacedObjectList() override { this->ClearItems(); }

  //! Removes the item at an index, releases it and returns it: without a reference of the
  //! caller's own the returned object is already destroyed.
  T* ExtractAt(int32_t index) {
    T* item = this->fList.ExtractAt(index);
    DropItem(item);
    return item;
  }
  //! The item at an index.
  T* GetObject(int32_t index) const { return this->fList.Get(index); }
  //! Takes a count on the item, stores it at the index and releases the former item.
  void SetObject(int32_t index, T* item) { this->Store(index, item); }

private:
  static void TakeItem(T* item) noexcept { TInterfacedObject::AddRef(item); }
  static void UndoTake(T* item) noexcept { DropItem(item); }
  static void DropItem(T* item) noexcept { TInterfacedObject::ReleaseAndNil(item); }
};

//! A list of interface references.
template <class T>
class KS_COMMON_API TInterfaceList : public detail::TWrappedList<TRef<T>> {
public:
  using TItem = TRef<T>;

  TInterfaceList() = default;
  ~TInterfaceList() override = default;

  //! Empties the list (references dropped).
  void Clear() { this->fList.Clear(); }
  //! Appends.
  void Add(const TRef<T>& item) { this->fList.Add(item); }
  //! Appends and returns the item.
  TRef<T> AddSelf(const TRef<T>& item) {
    Add(item);
    return item;
  }
  //! Inserts at an index.
  void Insert(int32_t index, const TRef<T>& item) { this->fList.Insert(index, item); }
  //! Inserts at an index and returns the item.
  TRef<T> InsertSelf(int32_t index, const TRef<T>& item) {
    Insert(index, item);
    return item;
  }
  //! Removes the item at an index.
  void Delete(int32_t index) { this->fList.Delete(index); }
  //! Removes the first item, from the front, that the predicate accepts.
  void Delete(const IFuncIs<T>& predicate) {
    for (int32_t i = 0; i < this->fList.Count(); ++i) {
      if (!predicate(this->fList.Get(i))) continue;
      this->fList.Delete(i);
      return;
    }
  }
  //! Removes the item; its former index or -1.
  int32_t Remove(const TRef<T>& item) { return this->fList.Remove(item); }
  //! Calls the action with each item, from the front, over the count at the start.
  void ForEach(const IFuncFor<T>& action) const {
    // Each call gets a reference of its own: the action may remove the item.
    this->Walk([&](const TRef<T>& item, int32_t) { action(TRef<T>(item)); });
  }
  //! The item at an index.
  TRef<T> Get(int32_t index) const { return this->fList.Get(index); }
  //! Stores an item at an index.
  void Set(int32_t index, const TRef<T>& item) { this->fList.Set(index, item); }
};

// ---------------------------------------------------------------------------------------------
// Dictionaries

//! A dictionary of keys to values with a value change event.
template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class KS_COMMON_API TDictionary : public TObject {
  using TMap = std::unordered_map<K, V, Hash, KeyEqual>;

public:
  using const_iterator = typename TMap::const_iterator;

  TDictionary() = default;
  TDictionary(const TDictionary&) = delete;
  TDictionary& operator=(const TDictionary&) = delete;
  //! Descendants that act on removals clear in their own destructor.
  ~TDictionary() override { Clear(); }

  //! The number of pairs.
  int32_t Count() const noexcept { return static_cast<int32_t>(fItems.size()); }
  //! Adds a pair; raises EListError "Duplicates not allowed" when the key exists.
  void Add(const K& key, V value) {
    auto [it, added] = fItems.try_emplace(key, std::move(value));
    if (!added) throw EListError("Duplicates not allowed");
    ValueNotify(it->second, cnAdded);
  }
  //! Adds a pair or replaces the value of an existing key (the old value is reported removed).
  void AddOrSetValue(const K& key, V value) {
    auto it = fItems.find(key);
    if (it == fItems.end()) {
      Add(key, std::move(value));
      return;
    }
    Replace(it, std::move(value));
  }
  //! The value of a key; raises EListError "Item not found" when absent.
  const V& GetItem(const K& key) const {
    auto it = fItems.find(key);
    if (it == fItems.end()) throw EListError("Item not found");
    return it->second;
  }
  //! Replaces the value of an existing key; raises EListError "Item not found" when absent.
  void SetItem(const K& key, V value) {
    auto it = fItems.find(key);
    if (it == fItems.end()) throw EListError("Item not found");
    Replace(it, std::move(value));
  }
  //! Removes a key; nothing when absent.
  void Remove(const K& key) {
    auto it = fItems.find(key);
    if (it == fItems.end()) return;
    V old = std::move(it->second);
    fItems.erase(it);
    ValueNotify(old, cnRemoved);
  }
  //! Removes a key and returns the pair, reported as extracted; the key and an empty value
  //! when absent.
  std::pair<K, V> ExtractPair(const K& key) {
    auto it = fItems.find(key);
    if (it == fItems.end()) return {key, V{}};
    std::pair<K, V> pair(it->first, std::move(it->second));
    fItems.erase(it);
    ValueNotify(pair.second, cnExtracted);
    return pair;
  }
  //! Removes every pair; each value is reported removed.
  void Clear() {
    TMap old;
    old.swap(fItems);
    for (auto& [key, value] : old) ValueNotify(value, cnRemoved);
  }
  //! The value of a key into value; false when absent.
  bool TryGetValue(const K& key, V& value) const {
    auto it = fItems.find(key);
    if (it == fItems.end()) return false;
    value = it->second;
    return true;
  }
  //! True when the key exists.
  bool ContainsKey(const K& key) const { return fItems.find(key) != fItems.end(); }
  //! True when some key has an equal value.
  bool ContainsValue(const V& value) const {
    for (const auto& pair : fItems)
      if (pair.second == value) return true;
    return false;
  }
  //! The keys, in iteration order.
  std::vector<K> Keys() const {
    std::vector<K> keys;
    keys.reserve(fItems.size());
    for (const auto& pair : fItems) keys.push_back(pair.first);
    return keys;
  }
  //! The values, in iteration order.
  std::vector<V> Values() const {
    std::vector<V> values;
    values.reserve(fItems.size());
    for (const auto& pair : fItems) values.push_back(pair.second);
    return values;
  }
  const_iterator begin() const noexcept { return fItems.begin(); }
  const_iterator end() const noexcept { return fItems.end(); }

  //! The value change event.
  const TCollectionNotifyEvent<V>& GetOnValueNotify() const noexcept { return fOnValueNotify; }
  //! Sets the value change event.
  void SetOnValueNotify(TCollectionNotifyEvent<V> handler) { fOnValueNotify = std::move(handler); }

protected:
  //! Reports a value change to the event.
  virtual void ValueNotify(const V& value, TCollectionNotification action) {
    if (fOnValueNotify) fOnValueNotify(this, value, action);
  }

private:
  void Replace(typename TMap::iterator it, V value) {
    // Storing the value already stored is no change: reporting it removed would free or
    // release a value that stays in the dictionary.
    if (it->second == value) return;
    V old = std::exchange(it->second, std::move(value));
    ValueNotify(old, cnRemoved);
    ValueNotify(it->second, cnAdded);
  }

  TMap fItems;
  TCollectionNotifyEvent<V> fOnValueNotify;
};

//! A dictionary of objects that frees its values when it owns them: on removal, on replacement
//! under an existing key, on clearing and on destruction; extraction and Detach never free.
template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class KS_COMMON_API TObjectDictionary : public TDictionary<K, V*, Hash, KeyEqual> {
public:
  //! An empty dictionary; ownsValues decides whether removed values are freed.
  explicit TObjectDictionary(bool ownsValues) noexcept : fOwnsValues(ownsValues) {}
  ~TObjectDictionary() override { this->Clear(); }

  //! Removes every key whose value is the given object, without freeing it.
  void Detach(V* value) {
    std::vector<K> keys;
    for (const auto& pair : *this)
      if (pair.second == value) keys.push_back(pair.first);
    fDetaching = true;
    try {
      for (const K& key : keys) this->Remove(key);
    } catch (...) {
      fDetaching = false;
      throw;
    }
    fDetaching = false;
  }

protected:
  void ValueNotify(V* const& value, TCollectionNotification action) override {
    TDictionary<K, V*, Hash, KeyEqual>::ValueNotify(value, action);
    if (fOwnsValues && !fDetaching && value && action == cnRemoved) detail::FreeObject(value);
  }

private:
  bool fOwnsValues;
  bool fDetaching = false;
};

//! A dictionary of counted objects that holds one count on each stored value.
template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class KS_COMMON_API TInterfacedObjectDictionary : public TDictionary<K, V*, Hash, KeyEqual> {
  static_assert(std::is_base_of_v<TInterfacedObject, V>,
                "TInterfacedObjectDictionary holds TInterfacedObject descendants");

public:
  TInterfacedObjectDictionary() = default;
  ~TInterfacedObjectDictionary() override { this->Clear(); }

protected:
  void ValueNotify(V* const& value, TCollectionNotification action) override {
    TDictionary<K, V*, Hash, KeyEqual>::ValueNotify(value, action);
    if (!value) return;
    if (action == cnAdded) {
      value->__AddRef();
    } else if (action == cnRemoved) {
      value->__Release();
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Owning pointers

//! The holder that frees an ordinary object when the last TSmartPointer sharing it goes.
template <class T>
class KS_COMMON_API TSmartPointerDestroyer : public TInterfacedObject {
public:
  //! Takes over the object.
  explicit TSmartPointerDestroyer(T* obj) noexcept : fObj(obj) {}
  ~TSmartPointerDestroyer() override {
    if (T* obj = std::exchange(fObj, nullptr)) detail::FreeObject(obj);
  }
  //! Stops owning the object; it is not freed.
  void Forget() noexcept { fObj = nullptr; }

private:
  T* fObj;
};

//! An owning pointer, copied by assignment; copies share one holder. For a counted object the
//! holder is the object itself (each copy one count); for any other object a destroyer, which
//! frees the object when the last copy goes.
template <class T>
class TSmartPointer {
public:
  TSmartPointer() noexcept = default;
  TSmartPointer(std::nullptr_t) noexcept {}
  //! Owns the object (a counted object gets one count).
  TSmartPointer(T* obj) { From(obj); }
  TSmartPointer& operator=(T* obj) {
    From(obj);
    return *this;
  }

  //! A new T made with its parameterless constructor, in a new pointer.
  static TSmartPointer Make() {
    if constexpr (std::is_base_of_v<TInterfacedObject, T>) {
      return TSmartPointer(New<T>());
    } else {
      return TSmartPointer(new T());
    }
  }

  //! Owns the object; the previous holder reference is dropped.
  void From(T* obj) { Assign(obj, false); }
  //! Like From, but a counted object's count that the caller holds is taken over.
  void Attach(T* obj) { Assign(obj, true); }
  //! Returns the object and stops owning it: nothing frees it any more. A counted object keeps
  //! one count, which the caller drops with ReleaseAndNil; an ordinary object is the caller's to
  //! free. Other copies still point at the object but no longer free it either.
  T* Detach() noexcept {
    T* obj = std::exchange(_obj, nullptr);
    if (!_intf) return obj;
    if (auto* destroyer = dynamic_cast<TSmartPointerDestroyer<T>*>(_intf.get())) {
      destroyer->Forget();
      _intf.Reset();
    } else {
      _intf.Detach();
    }
    return obj;
  }
  //! Forgets the object and drops the holder reference (freeing the object when it was the last).
  void Release() noexcept {
    _obj = nullptr;
    _intf.Reset();
  }

  //! The object.
  T* get() const noexcept { return _obj; }
  operator T*() const noexcept { return _obj; }
  T* operator->() const noexcept { return _obj; }
  //! True when a holder is set.
  bool Assigned() const noexcept { return static_cast<bool>(_intf); }
  explicit operator bool() const noexcept { return _obj != nullptr; }
  bool operator!() const noexcept { return _obj == nullptr; }
  bool operator==(T* other) const noexcept { return _obj == other; }

  T* _obj = nullptr;       //!< the owned object, or nil
  TRef<IInterface> _intf;  //!< the holder that keeps the object alive

private:
  void Assign(T* obj, bool adopt) {
    if (obj && obj == _obj && _intf) {
      // Already owned here: dropping the holder first would free the object being stored.
      if (adopt && detail::AsCounted(obj)) detail::AsCounted(obj)->__Release();
      return;
    }
    TRef<IInterface> holder;
    if (TInterfacedObject* counted = detail::AsCounted(obj)) {
      IInterface* intf = static_cast<IBaseInterface*>(counted);
      holder = adopt ? TRef<IInterface>::Adopt(intf) : TRef<IInterface>(intf);
    } else if (obj) {
      holder = TRef<IInterface>(static_cast<IBaseInterface*>(New<TSmartPointerDestroyer<T>>(obj)));
    }
    _obj = obj;
    _intf = std::move(holder);
  }
};

template <class T>
TSmartPointer<T> TObject::AsPtr() {
  return TSmartPointer<T>(dynamic_cast<T*>(this));
}

template <class T>
TSmartPointer<T> TObject::AsSmartPointer() {
  return AsPtr<T>();
}

}  // namespace kestrova
