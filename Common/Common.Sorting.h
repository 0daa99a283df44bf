// Common.Sorting.h - the sort order (module Common.Sorting) that travels beside a condition when
// records are read: items of data class, field and direction, keyed by field name without regard
// to letter case, with a modified flag, a change handler and a JSON text form (a bare array).
#pragma once

#include <cstdint>
#include <string>

#include "Common.Classes.Base.h"
#include "Common.Classes.Containers.h"
#include "Common.Classes.Objects.h"
#include "Common.Export.h"
#include "Common.Interfaces.Base.h"
#include "Common.ItemList.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.h"

namespace kestrova {

class TSorting;

//! One sort entry.
class KS_COMMON_API ISortingItem : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The data class (or alias) of the field.
  virtual std::string GetDataClass() = 0;
  virtual void SetDataClass(const std::string& dataClass) = 0;
  virtual std::string GetField() = 0;
  virtual void SetField(const std::string& field) = 0;
  //! The direction: "asc" or "desc".
  virtual void SetSort(const std::string& sort) = 0;
  virtual std::string GetSort() = 0;
  //! Copies data class, field and sort (nil clears them), without marking anything modified.
  virtual void Assign(const TRef<ISortingItem>& source) = 0;

protected:
  ~ISortingItem() = default;
};

//! The sort order.
class KS_COMMON_API ISorting : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! Sets the entry of that field (adding it when there is none) and returns it.
  virtual TRef<ISortingItem> Add(const std::string& dataClass, const std::string& field, const std::string& sort) = 0;
  //! The same with an empty data class.
  virtual TRef<ISortingItem> Add(const std::string& field, const std::string& sort) = 0;
  //! Removes all entries (the modified flag stays).
  virtual void Clear() = 0;
  //! Replaces the entries by source's, added one by one (nil empties the list).
  virtual void Assign(const TRef<ISorting>& source) = 0;
  virtual int32_t Count() = 0;
  //! The entry at index (0 .. Count-1).
  virtual TRef<ISortingItem> Get(int32_t index) = 0;
  //! The entry whose field equals field (letter case ignored), or nil.
  virtual TRef<ISortingItem> Get(const std::string& field) = 0;
  virtual bool Exists(const std::string& field) = 0;
  virtual bool IsModified() = 0;
  //! Sets the modified flag; when set, calls the change handler.
  virtual void IsModified(bool flag) = 0;
  //! The JSON array of the entries ("{}" for an empty list).
  virtual std::string ToString() = 0;
  //! Replaces the entries by those of the JSON text; bad text raises and keeps the list as it was.
  virtual void FromString(const std::string& text) = 0;

protected:
  ~ISorting() = default;
};

//! One sort entry; published as dataClass, field, sort.
class KS_COMMON_API TSortingItem : public TListItem<TSorting, ISortingItem> {
  KS_PUBLISHED(TSortingItem, Tv8Object)
  //! An empty entry of parent (nil: none).
  explicit TSortingItem(TSorting* parent = nullptr) noexcept : TListItem(parent) {}
  ~TSortingItem() override;

  std::string GetDataClass() override { return fDataClass; }
  void SetDataClass(const std::string& dataClass) override { Change(fDataClass, dataClass); }
  std::string GetField() override { return fField; }
  void SetField(const std::string& field) override { Change(fField, field); }
  void SetSort(const std::string& sort) override { Change(fSort, sort); }
  std::string GetSort() override { return fSort; }
  void Assign(const TRef<ISortingItem>& source) override;

private:
  std::string fDataClass;
  std::string fField;
  std::string fSort;
};

//! The sort order; written as the bare JSON array of its entries.
class KS_COMMON_API TSorting : public TItemList<TSorting, TSortingItem, ISorting> {
public:
  TSorting() = default;
  ~TSorting() override;

  TRef<ISortingItem> Add(const std::string& dataClass, const std::string& field, const std::string& sort) override;
  TRef<ISortingItem> Add(const std::string& field, const std::string& sort) override;
  void Assign(const TRef<ISorting>& source) override;
  TRef<ISortingItem> Get(int32_t index) override { return TRef<ISortingItem>(fList.GetObject(index)); }
  TRef<ISortingItem> Get(const std::string& field) override { return TRef<ISortingItem>(Find(field)); }
  bool Exists(const std::string& field) override { return Find(field) != nullptr; }
  std::string ToString() override { return WriteText(); }
  void FromString(const std::string& text) override { ReadText(text); }

  //! Adds an existing entry as it is (its parent stays what it was) and returns it.
  TRef<ISortingItem> Append(TSortingItem* item) { return TRef<ISortingItem>(fList.AddSelf(item)); }

private:
  TSortingItem* Find(const std::string& field) const;
};

}  // namespace kestrova
