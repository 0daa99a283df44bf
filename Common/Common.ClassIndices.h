// Common.ClassIndices.h - the indices of a data class: TClassIndex (name, field names, unique
// flag, the table it belongs to) and the list TClassIndices that a class definition owns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Common.Classes.Persistent.h"
#include "Common.Export.h"
#include "Common.Rtl.StringList.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.h"

namespace kestrova {

//! One index of a data class.
class KS_COMMON_API TClassIndex : public TKSCollectionItem {
  KS_PUBLISHED(TClassIndex, TKSCollectionItem)
  //! A new index without fields, appended to collection (or to none).
  explicit TClassIndex(TCollection* collection);
  ~TClassIndex() override;

  const std::string& GetName() const noexcept { return fName; }
  void SetName(const std::string& name) { fName = name; }
  bool GetUnique() const noexcept { return fUnique; }
  void SetUnique(bool unique) { fUnique = unique; }
  //! The table the index is on (not stored).
  const std::string& GetTableName() const noexcept { return fTableName; }
  void SetTableName(const std::string& name) { fTableName = name; }
  //! The field names.
  TStringList& GetFields() const noexcept { return *fFields; }
  //! Takes over the lines of list.
  void SetFields(const TStringList& list) { fFields->Assign(list); }
  //! The field names as comma text (names with blanks or commas quoted).
  std::string GetFieldsText() const { return fFields->CommaText(); }
  void SetFieldsText(const std::string& text) { fFields->SetCommaText(text); }
  //! From another index: name, unique flag and field names (not the table name).
  void Assign(TPersistent* source) override;
  //! Raises Exception when the index has no name or no field.
  virtual void Verify();

private:
  std::unique_ptr<TStringList> fFields;
  std::string fName;
  std::string fTableName;
  bool fUnique = false;
};

//! The indices of a data class; owned by its class definition.
class KS_COMMON_API TClassIndices : public TKSCollection<TClassIndex> {
public:
  //! An empty list owned by owner (or nullptr).
  explicit TClassIndices(TObject* owner = nullptr) : TKSCollection<TClassIndex>(owner) {}
  ~TClassIndices() override;

  //! A new index on the list's table.
  TClassIndex* Add();
  //! Deletes the first index of that name (letter case ignored); nothing when none.
  void Delete(const std::string& name);
  using TKSCollection<TClassIndex>::Delete;
  //! The index of that name (letter case ignored), or nullptr.
  TClassIndex* GetByName(std::string_view name) const;
  const std::string& GetTableName() const noexcept { return fTableName; }
  //! Stores the table name and sets it on every index.
  void SetTableName(const std::string& name);
  //! Verify of every index in order.
  virtual void Verify();
  //! The items assigned one by one, then the table name (on every index) when source is an index list.
  void Assign(TPersistent* source) override;

private:
  std::string fTableName;
};

}  // namespace kestrova
