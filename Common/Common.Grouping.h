// Common.Grouping.h - the grouping fields (module Common.Grouping) that a client gives a view of
// records: items keyed by their exact field name, with a modified flag, a change handler and a
// JSON text form (a bare array) carried in streams.
#pragma once

#include <cstdint>
#include <string>

#include "Common.Classes.Base.h"
#include "Common.Export.h"
#include "Common.Interfaces.Base.h"
#include "Common.ItemList.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.h"

namespace kestrova {

class TStream;
class TGrouping;

//! One grouping field.
class KS_COMMON_API IGroupingItem : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The data class (or alias) of the field.
  virtual std::string GetDataClass() = 0;
  virtual void SetDataClass(const std::string& dataClass) = 0;
  virtual void SetFieldName(const std::string& fieldName) = 0;
  virtual std::string GetFieldName() = 0;
  //! Copies the field name (nil clears it), without marking anything modified.
  virtual void Assign(const TRef<IGroupingItem>& source) = 0;

protected:
  ~IGroupingItem() = default;
};

//! The grouping fields.
class KS_COMMON_API IGrouping : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! Sets the entry of that field (adding it when there is none), marks the list modified and
  //! returns the entry.
  virtual TRef<IGroupingItem> Add(const std::string& field) = 0;
  //! Replaces the entries by source's field names and takes its modified flag (nil empties the list).
  virtual void Assign(const TRef<IGrouping>& source) = 0;
  //! Removes all entries (the modified flag stays).
  virtual void Clear() = 0;
  virtual int32_t Count() = 0;
  //! The entry at index (0 .. Count-1).
  virtual TRef<IGroupingItem> Get(int32_t index) = 0;
  //! The entry whose field name equals field exactly, or nil.
  virtual TRef<IGroupingItem> Get(const std::string& field) = 0;
  virtual bool Exists(const std::string& field) = 0;
  virtual bool IsModified() = 0;
  //! Sets the modified flag; when set, calls the change handler.
  virtual void IsModified(bool flag) = 0;
  //! Replaces the entries by those of the JSON text (UTF-8) from the stream's position; bad text
  //! raises and keeps the list as it was.
  virtual void LoadFromStream(TStream* stream) = 0;
  //! Writes the JSON array of the entries as UTF-8 at the stream's position.
  virtual void SaveToStream(TStream* stream) = 0;

protected:
  ~IGrouping() = default;
};

//! One grouping field; published as dataClass, field.
class KS_COMMON_API TGroupingItem : public TListItem<TGrouping, IGroupingItem> {
  KS_PUBLISHED(TGroupingItem, Tv8Object)
  //! An empty entry of parent (nil: none).
  explicit TGroupingItem(TGrouping* parent = nullptr) noexcept : TListItem(parent) {}
  ~TGroupingItem() override;

  std::string GetDataClass() override { return fDataClass; }
  void SetDataClass(const std::string& dataClass) override { Change(fDataClass, dataClass); }
  void SetFieldName(const std::string& fieldName) override { Change(fFieldName, fieldName); }
  std::string GetFieldName() override { return fFieldName; }
  void Assign(const TRef<IGroupingItem>& source) override;

private:
  std::string fDataClass;
  std::string fFieldName;
};

//! The grouping fields; written as the bare JSON array of its entries.
class KS_COMMON_API TGrouping : public TItemList<TGrouping, TGroupingItem, IGrouping> {
public:
  TGrouping() = default;
  ~TGrouping() override;

  TRef<IGroupingItem> Add(const std::string& field) override;
  void Assign(const TRef<IGrouping>& source) override;
  TRef<IGroupingItem> Get(int32_t index) override { return TRef<IGroupingItem>(fList.GetObject(index)); }
  TRef<IGroupingItem> Get(const std::string& field) override { return TRef<IGroupingItem>(Find(field)); }
  bool Exists(const std::string& field) override { return Find(field) != nullptr; }
  void LoadFromStream(TStream* stream) override;
  void SaveToStream(TStream* stream) override;

  //! Adds an existing entry as it is (its parent stays what it was) and returns it.
  TRef<IGroupingItem> Append(TGroupingItem* item) { return TRef<IGroupingItem>(fList.AddSelf(item)); }

private:
  TGroupingItem* Find(const std::string& field) const;
};

}  // namespace kestrova
