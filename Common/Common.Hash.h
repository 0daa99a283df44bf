// Common.Hash.h - two string-keyed hash maps: THashList (text to untyped pointer) and
// THashOfVariants (text to variant). The keys are spread over a fixed number of buckets, each an
// unbalanced binary search tree; hashing and key comparison are pluggable, so a map can match keys
// with or without regard to case. Each map also lists its keys in the order they were added.
//
// A map is used from one thread at a time. Callbacks of Iterate may change the values they are
// handed but must not add or remove entries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Export.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {

//! The error of the hash maps: a duplicate key, or a key that is not there to remove.
KS_DECLARE_RTL_ERROR(EHashList, Exception)

//! Hashes a key to a number that is never negative.
using THashFunc = std::function<int32_t(std::string_view key)>;
//! Orders two keys: below zero, zero (the same key) or above zero.
using TCompareFunc = std::function<int32_t(std::string_view a, std::string_view b)>;

//! h = 0; for each UTF-16 code unit c: h = (h rotated left by 26 bits) + (h xor c), in 32 bits;
//! the result with its top bit cleared (0 for an empty text).
KS_COMMON_API int32_t StrHash(std::string_view text);
//! StrHash of the text with its ASCII letters in lower case (the case TextCompare ignores).
KS_COMMON_API int32_t TextHash(std::string_view text);
//! Ordinal comparison by UTF-16 code units.
KS_COMMON_API int32_t StrCompare(std::string_view a, std::string_view b);
//! Comparison without regard to ASCII letter case.
KS_COMMON_API int32_t TextCompare(std::string_view a, std::string_view b);

//! One entry of a map: the key, the value and the children in the bucket's tree.
template <class V>
struct THashNodeOf {
  std::string Str;
  V Ptr{};
  THashNodeOf* Left = nullptr;
  THashNodeOf* Right = nullptr;
};
//! An entry of THashList.
using THashNode = THashNodeOf<void*>;

namespace detail {

inline bool SameHashValue(void* a, void* b) noexcept { return a == b; }
//! Variant equality: the same value (numbers across their types); values that do not compare differ.
KS_COMMON_API bool SameHashValue(const Variant& a, const Variant& b);

// The map over values of type V; THashList and THashOfVariants are its two instances.
template <class V>
class THashMap : public TObject {
public:
  using TNode = THashNodeOf<V>;
  //! Called with the user data, the key and the value (which it may change); false stops.
  using TIterateFunc = std::function<bool(void* userData, const std::string& key, V& value)>;

  THashMap(const THashMap&) = delete;
  THashMap& operator=(const THashMap&) = delete;
  //! Removes every entry.
  ~THashMap() override { Clear(); }

  //! Adds an entry and appends its key to Keys; raises EHashList "Duplicate hash list entry: <key>"
  //! when the key is there already (the map is left as it was).
  void Add(const std::string& key, V value) {
    TNode** link = Locate(key);
    if (*link) throw EHashList("Duplicate hash list entry: " + key);
    auto* node = new TNode{key, std::move(value)};
    try {
      fKeys.Add(key);
    } catch (...) {
      delete node;
      throw;
    }
    *link = node;
    ++fCount;
  }
  //! Removes the entry and returns its value; raises EHashList "Tried to remove invalid node:
  //! <key>" when there is none.
  V Remove(const std::string& key) {
    TNode** link = Locate(key);
    if (!*link) throw EHashList("Tried to remove invalid node: " + key);
    V value = std::move((*link)->Ptr);
    Unlink(link);
    return value;
  }
  //! Removes every entry whose value equals the given one.
  void RemoveData(const V& value) {
    // Collected bucket by bucket in pre-order and unlinked later-found first: unlinking an entry
    // only moves entries below it, so the links found before it stay valid.
    std::vector<TNode**> links;
    for (TNode*& root : fBuckets)
      PreOrder(&root, [&](TNode** link) {
        if (SameHashValue((*link)->Ptr, value)) links.push_back(link);
        return true;
      });
    for (auto it = links.rbegin(); it != links.rend(); ++it) Unlink(*it);
  }
  //! True when an entry has the key.
  bool Has(const std::string& key) const { return *Locate(key) != nullptr; }
  //! True and the value when the key is there; false, value untouched, otherwise.
  bool Find(const std::string& key, V& value) const {
    TNode* node = *Locate(key);
    if (!node) return false;
    value = node->Ptr;
    return true;
  }
  //! True and the key of the first entry, in iteration order, whose value equals the given one.
  bool FindData(const V& value, std::string& key) const {
    bool found = false;
    auto& self = const_cast<THashMap&>(*this);
    for (TNode*& root : self.fBuckets) {
      self.PreOrder(&root, [&](TNode** link) {
        if (!SameHashValue((*link)->Ptr, value)) return true;
        key = (*link)->Str;
        found = true;
        return false;
      });
      if (found) break;
    }
    return found;
  }
  //! The value under the key (given as a variant and converted to text); an empty value (a null
  //! pointer, an unassigned variant) when it is missing.
  V GetData(const Variant& key) const {
    TNode* node = *Locate(VarToStr(key));
    return node ? node->Ptr : V{};
  }
  //! Replaces the value under the key, or creates the entry (without adding its key to Keys).
  void SetData(const Variant& key, V value) {
    const std::string text = VarToStr(key);
    TNode** link = Locate(text);
    if (*link) {
      (*link)->Ptr = std::move(value);
      return;
    }
    *link = new TNode{text, std::move(value)};
    ++fCount;
  }
  //! Removes every entry; Count becomes 0.
  void Clear() {
    for (TNode*& root : fBuckets) {
      // Post-order without recursion: a bucket's tree may be as deep as it has entries.
      std::vector<TNode*> pending{root};
      while (!pending.empty()) {
        TNode* node = pending.back();
        pending.pop_back();
        if (!node) continue;
        pending.push_back(node->Left);
        pending.push_back(node->Right);
        delete node;
      }
      root = nullptr;
    }
    fKeys.Clear();  // every listed key belonged to an entry that is gone
    fCount = 0;
  }
  //! Sets the bucket count. The entries move to the buckets of the new count; a count of 0 (every
  //! key operation then fails with EDivByZero) is taken only by an empty map, and a negative one
  //! is refused with EArgumentOutOfRangeException.
  void SetHashSize(int32_t size) {
    if (size < 0) throw EArgumentOutOfRangeException("Hash size must not be negative");
    if (size == static_cast<int32_t>(fBuckets.size())) return;
    if (size == 0 && fCount > 0) throw EDivByZero("Division by zero");
    std::vector<TNode*> nodes;
    for (TNode*& root : fBuckets)
      PreOrder(&root, [&](TNode** link) {
        nodes.push_back(*link);
        return true;
      });
    fBuckets.assign(static_cast<size_t>(size), nullptr);
    for (TNode* node : nodes) {
      node->Left = node->Right = nullptr;
      *Locate(node->Str) = node;
    }
  }
  //! Calls func with every entry (buckets in order, each tree in pre-order: the entry, its left
  //! subtree, its right subtree); false as soon as a call returned false, true otherwise.
  bool Iterate(void* userData, const TIterateFunc& func) {
    bool goOn = true;
    for (TNode*& root : fBuckets) {
      PreOrder(&root, [&](TNode** link) { return goOn = func(userData, (*link)->Str, (*link)->Ptr); });
      if (!goOn) break;
    }
    return goOn;
  }
  //! Iterate with a method of an object.
  template <class C>
  bool IterateMethod(void* userData, C* object, bool (C::*method)(void*, const std::string&, V&)) {
    return Iterate(userData, [&](void* data, const std::string& key, V& value) { return (object->*method)(data, key, value); });
  }

  //! The number of entries.
  int32_t Count() const noexcept { return fCount; }
  //! The keys in the order they were added (matching without regard to case, duplicates allowed).
  const TStringList& Keys() const noexcept { return fKeys; }

protected:
  THashMap(int32_t size, TCompareFunc compare, THashFunc hash)
      : fHash(hash ? std::move(hash) : THashFunc(StrHash)), fCompare(compare ? std::move(compare) : TCompareFunc(StrCompare)) {
    SetHashSize(size);
  }

private:
  size_t Bucket(std::string_view key) const {
    if (fBuckets.empty()) throw EDivByZero("Division by zero");
    const auto n = static_cast<int64_t>(fBuckets.size());
    return static_cast<size_t>((static_cast<int64_t>(fHash(key)) % n + n) % n);  // also for a hash below 0
  }
  // The link (root or child slot) that holds the key, or where an entry for it is to be hung.
  TNode** Locate(std::string_view key) const {
    auto& buckets = const_cast<std::vector<TNode*>&>(fBuckets);
    TNode** link = &buckets[Bucket(key)];
    while (*link) {
      const int32_t c = fCompare(key, (*link)->Str);
      if (c == 0) break;
      link = c < 0 ? &(*link)->Left : &(*link)->Right;
    }
    return link;
  }
  // Visits the links of a tree in pre-order while visit returns true; false when it stopped.
  template <class F>
  bool PreOrder(TNode** root, F&& visit) {
    std::vector<TNode**> pending{root};
    while (!pending.empty()) {
      TNode** link = pending.back();
      pending.pop_back();
      if (!*link) continue;
      if (!visit(link)) return false;
      pending.push_back(&(*link)->Right);
      pending.push_back(&(*link)->Left);
    }
    return true;
  }
  // Takes the entry out of its tree: alternately its successor (the leftmost entry of its right
  // subtree, else its left child) and its predecessor (the rightmost of its left subtree, else its
  // right child) takes its place and both its subtrees.
  void Unlink(TNode** link) {
    TNode* node = *link;
    const bool usePredecessor = fDeleting;
    fDeleting = !fDeleting;
    TNode* replacement;
    if (!usePredecessor) {
      if (node->Right) {
        TNode** r = &node->Right;
        while ((*r)->Left) r = &(*r)->Left;
        replacement = *r;
        *r = replacement->Right;
        replacement->Left = node->Left;
        replacement->Right = node->Right;
      } else {
        replacement = node->Left;
      }
    } else {
      if (node->Left) {
        TNode** l = &node->Left;
        while ((*l)->Right) l = &(*l)->Right;
        replacement = *l;
        *l = replacement->Left;
        replacement->Left = node->Left;
        replacement->Right = node->Right;
      } else {
        replacement = node->Right;
      }
    }
    *link = replacement;
    --fCount;
    Release(node);
  }
  // Frees an entry and drops its key from Keys: the first listed key equal to it exactly (Keys
  // itself matches without regard to case, which would drop another key of a case-sensitive map).
  void Release(TNode* node) {
    for (int i = 0; i < fKeys.Count(); ++i) {
      if (fKeys[i] != node->Str) continue;
      fKeys.Delete(i);
      break;
    }
    delete node;
  }

  THashFunc fHash;
  TCompareFunc fCompare;
  std::vector<TNode*> fBuckets;
  int32_t fCount = 0;
  TStringList fKeys;
  bool fDeleting = false;
};

}  // namespace detail

//! Text keys to untyped pointers (the map does not own what they point to; see Iterate_FreeObjects).
class KS_COMMON_API THashList : public detail::THashMap<void*> {
public:
  //! A map with size buckets, StrHash and StrCompare.
  explicit THashList(int32_t size) : THashMap(size, nullptr, nullptr) {}
  //! A map with size buckets and the given functions (an empty one stands for the default).
  THashList(int32_t size, TCompareFunc compare, THashFunc hash) : THashMap(size, std::move(compare), std::move(hash)) {}
  ~THashList() override;
};

//! Text keys to variants.
class KS_COMMON_API THashOfVariants : public detail::THashMap<Variant> {
public:
  //! A map with size buckets, StrHash and StrCompare.
  explicit THashOfVariants(int32_t size) : THashMap(size, nullptr, nullptr) {}
  //! A map with size buckets and the given functions (an empty one stands for the default).
  THashOfVariants(int32_t size, TCompareFunc compare, THashFunc hash)
      : THashMap(size, std::move(compare), std::move(hash)) {}
  ~THashOfVariants() override;
};

//! An iteration callback of THashList.
using TIterateFunc = THashList::TIterateFunc;

//! Frees the value as an object (TObject; a counted one through Free) and clears it; goes on.
KS_COMMON_API bool Iterate_FreeObjects(void* userData, const std::string& key, void*& value);
//! Releases the value as a memory block of malloc and clears it; goes on.
KS_COMMON_API bool Iterate_Dispose(void* userData, const std::string& key, void*& value);
//! The same as Iterate_Dispose.
KS_COMMON_API bool Iterate_FreeMem(void* userData, const std::string& key, void*& value);

}  // namespace kestrova
