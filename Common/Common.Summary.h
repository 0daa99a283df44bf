// Common.Summary.h - the aggregates a view of records shows (module Common.Summary): items of
// data class, field, aggregate kind ("sum" unless set), position ("footer" unless set) and
// display format, keyed by their exact field name, with a modified flag, a change handler and a
// JSON text form (a bare array).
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

class TSummary;

//! One aggregate.
class KS_COMMON_API ISummaryItem : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The data class (or alias) of the field.
  virtual std::string GetDataClass() = 0;
  virtual void SetDataClass(const std::string& dataClass) = 0;
  virtual std::string GetField() = 0;
  //! Sets the field; an empty text is ignored.
  virtual void SetField(const std::string& field) = 0;
  //! The aggregate ("sum" unless set).
  virtual std::string GetKind() = 0;
  //! Sets the aggregate; an empty text is ignored.
  virtual void SetKind(const std::string& kind) = 0;
  //! Where the aggregate is shown ("footer" unless set).
  virtual std::string GetPosition() = 0;
  //! Sets the position; an empty text is ignored.
  virtual void SetPosition(const std::string& position) = 0;
  //! The display format.
  virtual std::string GetFormat() = 0;
  virtual void SetFormat(const std::string& format) = 0;
  //! Copies field, kind, position and format, keeping the data class (nil clears field, kind and
  //! format and sets the position "footer"), without marking anything modified.
  virtual void Assign(const TRef<ISummaryItem>& source) = 0;

protected:
  ~ISummaryItem() = default;
};

//! The aggregates.
class KS_COMMON_API ISummary : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! Sets the entry of that field (adding it when there is none) and returns it.
  virtual TRef<ISummaryItem> Add(const std::string& dataClass, const std::string& field, const std::string& kind,
                                 const std::string& position, const std::string& format) = 0;
  //! The same with an empty data class.
  virtual TRef<ISummaryItem> Add(const std::string& field, const std::string& kind, const std::string& position,
                                 const std::string& format) = 0;
  //! Removes all entries (the modified flag stays).
  virtual void Clear() = 0;
  //! Replaces the entries by source's, added one by one without their data classes (nil empties the list).
  virtual void Assign(const TRef<ISummary>& source) = 0;
  virtual int32_t Count() = 0;
  //! The entry at index (0 .. Count-1).
  virtual TRef<ISummaryItem> Get(int32_t index) = 0;
  //! The entry whose field equals field exactly, or nil.
  virtual TRef<ISummaryItem> Get(const std::string& field) = 0;
  virtual bool Exists(const std::string& field) = 0;
  virtual bool IsModified() = 0;
  //! Sets the modified flag; when set, calls the change handler.
  virtual void IsModified(bool flag) = 0;
  //! Replaces the entries by those of the JSON text; bad text raises and keeps the list as it was.
  virtual void FromString(const std::string& text) = 0;
  //! The JSON array of the entries ("{}" for an empty list).
  virtual std::string ToString() = 0;

protected:
  ~ISummary() = default;
};

//! One aggregate; published as dataClass, field, kind, position, format.
class KS_COMMON_API TSummaryItem : public TListItem<TSummary, ISummaryItem> {
  KS_PUBLISHED(TSummaryItem, Tv8Object)
  //! An entry of parent (nil: none) with kind "sum" and position "footer".
  explicit TSummaryItem(TSummary* parent = nullptr);
  ~TSummaryItem() override;

  std::string GetDataClass() override { return fDataClass; }
  void SetDataClass(const std::string& dataClass) override { Change(fDataClass, dataClass); }
  std::string GetField() override { return fField; }
  void SetField(const std::string& field) override;
  std::string GetKind() override { return fKind; }
  void SetKind(const std::string& kind) override;
  std::string GetPosition() override { return fPosition; }
  void SetPosition(const std::string& position) override;
  std::string GetFormat() override { return fFormat; }
  void SetFormat(const std::string& format) override { Change(fFormat, format); }
  void Assign(const TRef<ISummaryItem>& source) override;

private:
  std::string fDataClass;
  std::string fField;
  std::string fKind;
  std::string fPosition;
  std::string fFormat;
};

//! The aggregates; written as the bare JSON array of its entries.
class KS_COMMON_API TSummary : public TItemList<TSummary, TSummaryItem, ISummary> {
public:
  TSummary() = default;
  ~TSummary() override;

  TRef<ISummaryItem> Add(const std::string& dataClass, const std::string& field, const std::string& kind,
                         const std::string& position, const std::string& format) override;
  TRef<ISummaryItem> Add(const std::string& field, const std::string& kind, const std::string& position,
                         const std::string& format) override;
  void Assign(const TRef<ISummary>& source) override;
  TRef<ISummaryItem> Get(int32_t index) override { return TRef<ISummaryItem>(fList.GetObject(index)); }
  TRef<ISummaryItem> Get(const std::string& field) override { return TRef<ISummaryItem>(Find(field)); }
  bool Exists(const std::string& field) override { return Find(field) != nullptr; }
  void FromString(const std::string& text) override { ReadText(text); }
  std::string ToString() override { return WriteText(); }

  //! Adds an existing entry as it is (its parent stays what it was) and returns it.
  TRef<ISummaryItem> Append(TSummaryItem* item) { return TRef<ISummaryItem>(fList.AddSelf(item)); }

private:
  TSummaryItem* Find(const std::string& field) const;
};

}  // namespace kestrova
