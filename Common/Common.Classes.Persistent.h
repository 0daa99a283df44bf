// Common.Classes.Persistent.h - persistent objects and collections: the platform's assignable
// object, collection and collection item, and on top of them TKSPersistent, TKSCollectionBase,
// TKSCollectionItem and the typed TKSCollection<T>, which load and save their published
// properties through the serializer and tell everything they own when they are being loaded,
// saved or destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Classes.Containers.h"
#include "Common.Export.h"
#include "Common.Serialization.h"

namespace kestrova {

class TStream;
class TMemoryStream;
class TPersistent;
class TCollection;
class TCollectionItem;
class TKSCollectionBase;

// ---------------------------------------------------------------------------------------------
// The platform's assignable object, collection and collection item

//! An object whose content can be copied from another by Assign.
class KS_COMMON_API TPersistent : public TObject {
public:
  ~TPersistent() override;
  //! Copies the content of source; the base hands the work to source's AssignTo.
  virtual void Assign(TPersistent* source);

protected:
  //! Copies this object's content into dest; the base raises EConvertError
  //! "Cannot assign a <this class> to a <dest class>".
  virtual void AssignTo(TPersistent* dest);
  //! Raises EConvertError "Cannot assign a <source class or nil> to a <this class>".
  [[noreturn]] void AssignError(TPersistent* source);
};

//! The class reference of collection items: the item constructor, which makes an item in the
//! given collection (or in none for nullptr).
struct TCollectionItemClass {
  TCollectionItem* (*Create)(TCollection* collection) = nullptr;
};

//! The class reference of T, a collection item class with a constructor from a collection.
template <class T>
const TCollectionItemClass& CollectionItemClassOf() {
  static const TCollectionItemClass cls{[](TCollection* collection) -> TCollectionItem* { return new T(collection); }};
  return cls;
}

//! One item of a TCollection; the collection owns and frees it. Freeing an item takes it out of
//! its collection; TCollection::Delete does it while the item is still whole, so prefer it.
class KS_COMMON_API TCollectionItem : public TPersistent {
public:
  //! An item appended to the collection (none for nullptr). It joins without a notification:
  //! TCollection::Add reports it once the whole item is built.
  explicit TCollectionItem(TCollection* collection);
  TCollectionItem(const TCollectionItem&) = delete;
  TCollectionItem& operator=(const TCollectionItem&) = delete;
  ~TCollectionItem() override;

  //! The collection holding the item, or nullptr.
  TCollection* Collection() const noexcept { return fCollection; }
  //! Moves the item to the end of another collection (nullptr: into none).
  virtual void SetCollection(TCollection* value);
  //! The item's position in its collection, -1 when it is in none.
  int32_t Index() const;
  //! Moves the item to another position in its collection.
  virtual void SetIndex(int32_t value);
  //! The name the item shows; the class name unless a descendant says otherwise.
  virtual std::string GetDisplayName() const;
  //! Sets the shown name; the base only reports the change to the collection.
  virtual void SetDisplayName(const std::string& value);
  //! The number the collection gave the item when it joined (unique within the collection).
  int32_t ID() const noexcept { return fID; }

protected:
  //! Reports a change of this item (allItems: of the whole collection) to the collection.
  void Changed(bool allItems);

private:
  friend class TCollection;
  friend class TKSCollectionBase;  // stashes items away while a read runs
  TCollection* fCollection = nullptr;
  int32_t fID = 0;
};

//! An owning list of items of one item class, with change notification and update suspension.
class KS_COMMON_API TCollection : public TPersistent {
public:
  //! An empty collection of that item class.
  explicit TCollection(const TCollectionItemClass& itemClass);
  TCollection(const TCollection&) = delete;
  TCollection& operator=(const TCollection&) = delete;
  //! Frees the items.
  ~TCollection() override;

  //! A new item of the item class, appended.
  TCollectionItem* Add();
  //! A new item of the item class, moved to index (0 .. Count).
  TCollectionItem* Insert(int32_t index);
  //! Frees the item at index.
  void Delete(int32_t index);
  //! Frees every item.
  void Clear();
  //! The number of items.
  int32_t Count() const noexcept { return static_cast<int32_t>(fItems.size()); }
  //! The item at index; raises EListError "List index out of bounds (<index>)" outside 0 .. Count-1.
  TCollectionItem* GetItem(int32_t index) const;
  //! The stored item at index takes over the content of value (Assign).
  void SetItem(int32_t index, TCollectionItem* value);
  //! The item with that ID, or nullptr.
  TCollectionItem* FindItemID(int32_t id) const;
  //! Room for count items.
  void SetCapacity(int32_t count);
  //! The class of the items the collection makes.
  const TCollectionItemClass& ItemClass() const noexcept { return fItemClass; }
  //! Suspends change notification until the matching EndUpdate.
  virtual void BeginUpdate();
  //! Resumes it; the last one reports a change of the whole collection.
  virtual void EndUpdate();
  //! The depth of BeginUpdate calls.
  int32_t UpdateCount() const noexcept { return fUpdateCount; }
  //! From another collection: the items are replaced by new ones assigned one by one from its items.
  void Assign(TPersistent* source) override;

protected:
  //! An item joined (cnAdded), is about to be freed (cnRemoved) or left for another collection (cnExtracted).
  virtual void Notify(TCollectionItem* item, TCollectionNotification action);
  //! Called for a change of item, or of the whole collection when item is nullptr, while no update is suspended.
  virtual void Update(TCollectionItem* item);
  //! Reports a change of the whole collection unless updates are suspended.
  void Changed();

  //! The items; descendants that stash items away while a read runs reach them here.
  std::vector<TCollectionItem*> fItems;

private:
  friend class TCollectionItem;
  void InsertItem(TCollectionItem* item, bool notify);
  void FreeItem(TCollectionItem* item);
  void RemoveItem(TCollectionItem* item, TCollectionNotification action);
  void ItemChanged(TCollectionItem* item);

  const TCollectionItemClass& fItemClass;
  int32_t fNextID = 0;
  TCollectionItem* fFreeing = nullptr;  // the item FreeItem has taken out and is destroying
  int32_t fUpdateCount = 0;
};

// ---------------------------------------------------------------------------------------------
// The system's persistent objects

//! An object that loads and saves its published properties (KS_PUBLISHED) and knows, with
//! everything it owns, whether it is being loaded, saved or destroyed.
class KS_COMMON_API TKSPersistent : public TPersistent {
public:
  //! No owner, not loading, saving or destroying.
  TKSPersistent() noexcept = default;
  //! Owned by owner, whose state the object shares (any object, or nullptr).
  explicit TKSPersistent(TObject* owner) noexcept : fParent(owner) {}
  ~TKSPersistent() override;

  //! Reads the object from the stream in the form the options choose.
  virtual void LoadFromStream(TStream& stream, TSerializationOptions options);
  //! Writes the object into the stream in the form the options choose.
  virtual void SaveToStream(TStream& stream, TSerializationOptions options);
  //! A new memory stream the object saved itself into, positioned after the written data.
  //! (A descendant that overrides the stream form brings this one back with a using-declaration.)
  TSmartPointer<TMemoryStream> SaveToStream(TSerializationOptions options);
  //! Reads the object from the file through LoadFromStream.
  virtual void LoadFromFile(const std::string& fileName, TSerializationOptions options);
  //! Writes the object into the file through SaveToStream; the file is replaced only once the
  //! whole document is written, so a failed save leaves an existing file as it was.
  virtual void SaveToFile(const std::string& fileName, TSerializationOptions options);
  //! Reads the object from a text.
  virtual void FromString(const std::string& text, TSerializationOptions options);
  //! The object as a text.
  virtual std::string ToString(TSerializationOptions options);

  //! Counts a load started (true) or ended (false) from outside the load operations.
  void SetLoading(bool flag) noexcept { fLoading += flag ? 1 : -1; }
  //! True while the object or an owner up its chain is being loaded.
  bool IsLoading() const;
  //! True while the object or an owner up its chain is being saved.
  bool IsSaving() const;
  //! True once the destruction of the object or of an owner up its chain has begun.
  bool IsDestroying() const;
  //! The owner, or nullptr.
  TObject* Parent() const noexcept { return fParent; }

protected:
  TObject* fParent = nullptr;
  int32_t fLoading = 0;
  int32_t fSaving = 0;
  //! Set when destruction begins, never cleared. A descendant whose destructor frees objects that
  //! ask IsDestroying sets it first, as its own destructor body runs before this class's.
  bool fDestroying = false;
};

//! An item of a TKSCollectionBase, or a free-standing item owned by another object.
class KS_COMMON_API TKSCollectionItem : public TCollectionItem {
public:
  //! An item appended to the collection (none for nullptr).
  explicit TKSCollectionItem(TCollection* collection) : TCollectionItem(collection) {}
  //! An item in no collection, owned by owner.
  explicit TKSCollectionItem(TObject* owner) : TCollectionItem(nullptr), fParent(owner) {}
  ~TKSCollectionItem() override;

  //! In a collection: the collection's state; in none: the owner's.
  bool IsLoading() const;
  bool IsSaving() const;
  bool IsDestroying() const;
  //! The owner when one was given, else the collection.
  TObject* Parent() const noexcept;

protected:
  TObject* fParent = nullptr;
};

//! A collection that loads and saves as a whole. It answers the base interface but counts nothing
//! (_AddRef and _Release give -1).
class KS_COMMON_API TKSCollectionBase : public TCollection,
                                        public virtual IBaseInterface,
                                        public TSerializableCollection {
public:
  //! An empty collection of that item class, owned by owner (any object, or nullptr).
  TKSCollectionBase(const TCollectionItemClass& itemClass, TObject* owner);
  //! Marks the collection as being destroyed, then frees the items.
  ~TKSCollectionBase() override;

  HRESULT QueryInterface(const TGUID& iid, void** obj) override;
  int32_t _AddRef() override { return -1; }
  int32_t _Release() override { return -1; }
  TObject* _obj() override { return this; }

  //! Replaces the items by those read from the stream; an empty stream changes nothing. Bad input
  //! raises and leaves the former items in place.
  virtual void LoadFromStream(TStream& stream, TSerializationOptions options);
  //! Writes the collection into the stream.
  virtual void SaveToStream(TStream& stream, TSerializationOptions options);
  //! A new memory stream the collection saved itself into, positioned after the written data.
  TSmartPointer<TMemoryStream> SaveToStream(TSerializationOptions options);
  //! Reads the collection from a text; bad input raises and leaves the former items in place.
  virtual void FromString(const std::string& text, TSerializationOptions options);
  //! The collection as a text.
  virtual std::string ToString(TSerializationOptions options);
  //! Reads the collection from the file through LoadFromStream.
  void LoadFromFile(const std::string& fileName, TSerializationOptions options);
  //! Writes the collection into the file through SaveToStream; a failed save leaves the file alone.
  void SaveToFile(const std::string& fileName, TSerializationOptions options);

  //! True while the collection or an owner up its chain is being loaded.
  bool IsLoading() const;
  //! Counts a load started (true) or ended (false).
  void SetIsLoading(bool flag) noexcept { fLoading += flag ? 1 : -1; }
  bool IsSaving() const;
  bool IsDestroying() const;
  //! True when the collection has no items.
  bool IsEmpty() const noexcept { return Count() == 0; }
  //! The owner, or nullptr.
  TObject* Parent() const noexcept { return fParent; }

  // The walk's view of the collection.
  int32_t CollectionCount() const override { return Count(); }
  TObject* CollectionItem(int32_t index) override { return GetItem(index); }
  TObject* CollectionAdd() override { return Add(); }
  void CollectionClear() override { Clear(); }
  void CollectionBeginUpdate() override { BeginUpdate(); }
  void CollectionEndUpdate() override { EndUpdate(); }
  void CollectionSetCapacity(int32_t count) override { SetCapacity(count); }

protected:
  TObject* fParent = nullptr;
  int32_t fLoading = 0;
  int32_t fSaving = 0;
  bool fDestroying = false;

private:
  // Runs a read with the items stashed away: they come back when the read fails and are freed
  // when it succeeds.
  template <class F>
  void ReadKeepingItemsOnFailure(const F& read);
};

template <class T>
class TKSCollection;

//! Walks a TKSCollection<T> from the first item; the count is read again at every step.
template <class T>
class TCollectionEnumerator : public TObject {
public:
  //! Before the first item.
  explicit TCollectionEnumerator(const TKSCollection<T>* collection) noexcept : fCollection(collection) {}
  //! Steps to the next item; false past the last.
  bool MoveNext() { return ++fIndex < fCollection->Count(); }
  //! The item at the current step.
  T* Current() const { return fCollection->Get(fIndex); }

private:
  int32_t fIndex = -1;
  const TKSCollection<T>* fCollection;
};

//! A TKSCollectionBase of items of class T (a TKSCollectionItem descendant with a constructor
//! from a collection).
template <class T>
class TKSCollection : public TKSCollectionBase {
public:
  //! An empty collection owned by owner.
  explicit TKSCollection(TObject* owner = nullptr) : TKSCollectionBase(CollectionItemClassOf<T>(), owner) {}

  //! The item at index, typed.
  T* Get(int32_t index) const { return static_cast<T*>(GetItem(index)); }
  T* operator[](int32_t index) const { return Get(index); }
  //! The stored item at index takes over the content of item.
  void Set(int32_t index, T* item) { SetItem(index, item); }
  //! A new item, appended.
  T* Add() { return static_cast<T*>(TCollection::Add()); }
  //! Orders the items' contents ascending by the comparison (exchange sort, not stable). The item
  //! objects stay where they are: only their contents move, by Assign through a temporary item.
  void Sort(const TComparison<T*>& comparison) {
    std::unique_ptr<TCollectionItem> temp(ItemClass().Create(nullptr));
    const int32_t count = Count();
    for (int32_t i = 0; i < count; ++i) {
      for (int32_t j = i + 1; j < count; ++j) {
        if (comparison(Get(i), Get(j)) <= 0) continue;
        temp->Assign(Get(i));
        Get(i)->Assign(Get(j));
        Get(j)->Assign(temp.get());
      }
    }
  }
  //! An enumerator over the items.
  TCollectionEnumerator<T> GetEnumerator() const { return TCollectionEnumerator<T>(this); }

  //! Range-for over the items, through the enumerator.
  class iterator {
  public:
    explicit iterator(const TKSCollection* c) : fEnum(c), fMore(fEnum.MoveNext()) {}
    T* operator*() const { return fEnum.Current(); }
    iterator& operator++() {
      fMore = fEnum.MoveNext();
      return *this;
    }
    bool operator!=(std::nullptr_t) const { return fMore; }

  private:
    TCollectionEnumerator<T> fEnum;
    bool fMore;
  };
  iterator begin() const { return iterator(this); }
  std::nullptr_t end() const { return nullptr; }
};

}  // namespace kestrova
