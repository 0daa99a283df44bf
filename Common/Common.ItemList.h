// Common.ItemList.h - module Common.ItemList: what the sort, group and summary lists share. A list
// holds one count on each of its items, keeps a modified flag with a change handler and travels
// as a bare JSON array; each item reports its changes to the list it names as its parent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Common.Classes.Base.h"
#include "Common.Classes.Containers.h"
#include "Common.Classes.Objects.h"
#include "Common.Serialization.h"
#include "Common.Utils.Files.h"

namespace kestrova {

class TStream;

template <class Derived, class TItem, class IList>
class TItemList;

//! An item of a list of type TList that implements IItem; the parent may be nil.
template <class TList, class IItem>
class TListItem : public Tv8Object, public IItem {
public:
  //! An item reporting to parent (nil: to nobody).
  explicit TListItem(TList* parent) noexcept : fParent(parent) {}
  //! The list the item reports its changes to, or nil.
  TList* Parent() const noexcept { return fParent; }

protected:
  template <class, class, class>
  friend class TItemList;

  //! Marks the parent list modified.
  void Modified() {
    if (fParent) fParent->IsModified(true);
  }
  //! Stores value into field when it differs (letter case counts) and reports the change.
  void Change(std::string& field, const std::string& value) {
    if (field == value) return;
    field = value;
    Modified();
  }

  TList* fParent;
};

//! The list side: Derived is the list class, TItem its item class, IList the list interface.
template <class Derived, class TItem, class IList>
class TItemList : public Tv8Object, public IListSerialization, public IList {
public:
  //! The number of items.
  int32_t Count() override { return fList.GetCount(); }
  //! Removes all items; the modified flag stays.
  void Clear() override {
    DetachItems();
    fList.Clear();
  }
  bool IsModified() override { return fIsModified; }
  //! Stores the flag; when it is set, calls the change handler with the list.
  void IsModified(bool flag) override {
    fIsModified = flag;
    if (flag && fOnChange) fOnChange(this);
  }
  //! The handler called when the modified flag is set.
  void SetOnChange(TNotifyEvent handler) { fOnChange = std::move(handler); }
  //! The item object at index (0 .. Count-1).
  TItem* Item(int32_t index) const { return fList.GetObject(index); }

  //! Appends a new item whose parent is the list, without marking the list modified.
  TObject* _Add() override { return NewItem(); }
  TObject* _Items(int32_t index) override { return fList.GetObject(index); }
  bool _IsSimpleList() override { return true; }

protected:
  //! A new item of this list, appended.
  TItem* NewItem() { return fList.AddSelf(New<TItem>(static_cast<Derived*>(this))); }
  //! The JSON array of the items ("{}" for none).
  std::string WriteText() { return ObjectToString(this, kSimpleListWriteOptions); }
  //! Writes the same text into the stream.
  void WriteStream(TStream& stream) { ObjectToStream(this, stream, kSimpleListWriteOptions); }
  //! Replaces the items by those of the text; bad text raises and keeps the list as it was.
  void ReadText(std::string_view text) {
    TRef<Derived> read = MakeRef<Derived>();
    StringToObject(text, read.get(), kSimpleListReadOptions);
    TakeItems(*read);
  }
  //! The same from the stream's position.
  void ReadStream(TStream& stream) {
    TRef<Derived> read = MakeRef<Derived>();
    StreamToObject(stream, read.get(), kSimpleListReadOptions);
    TakeItems(*read);
  }

  //! Items held elsewhere outlive the list: they must not report to it any more. The list classes
  //! call it in their destructors, while the list is still whole.
  void DetachItems() {
    for (TItem* item : fList)
      if (item->fParent == static_cast<Derived*>(this)) item->fParent = nullptr;
  }

  TInterfacedObjectList<TItem> fList;
  bool fIsModified = false;
  TNotifyEvent fOnChange;

private:
  // The items of a list that was read become this list's; its modified flag is reported once.
  void TakeItems(TItemList& read) {
    Clear();
    for (TItem* item : read.fList) {
      item->fParent = static_cast<Derived*>(this);
      fList.Add(item);
    }
    read.fList.Clear();
    if (read.fIsModified) IsModified(true);
  }
};

}  // namespace kestrova
