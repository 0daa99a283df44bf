// Common.ClassIndices.cpp - class indices and their list.
#include "Common.ClassIndices.h"

#include "Common.Rtl.SysUtils.h"

namespace kestrova {

// Keeps the index definitions of a data class as collection items whose field names are stored as
// one comma text. The list holds the table name and hands it down to its items when one is added,
// when the name changes and after an assignment. The table name is not published, so an index gets
// it from its list or from SetTableName.
KS_PUBLISH(TClassIndex, p) {
  p.Prop("name", &TClassIndex::fName);
  p.Prop("fieldsText", &TClassIndex::GetFieldsText, &TClassIndex::SetFieldsText);
  p.Prop("unique", &TClassIndex::fUnique);
}

TClassIndex::TClassIndex(TCollection* collection)
    : TKSCollectionItem(collection), fFields(std::make_unique<TStringList>()) {}

TClassIndex::~TClassIndex() = default;

void TClassIndex::Assign(TPersistent* source) {
  auto* other = dynamic_cast<TClassIndex*>(source);
  if (!other) {
    TKSCollectionItem::Assign(source);
    return;
  }
  // Nothing to copy from itself, and the field list is never assigned to itself.
  if (other == this) return;
  fName = other->fName;
  fUnique = other->fUnique;
  fFields->Assign(*other->fFields);
}

void TClassIndex::Verify() {
  if (fName.empty()) throw Exception("Index must have name!");
  if (fFields->Count() == 0) throw Exception("Index must be created on at least one field!");
}

TClassIndices::~TClassIndices() = default;

TClassIndex* TClassIndices::Add() {
  TClassIndex* index = TKSCollection<TClassIndex>::Add();
  index->SetTableName(fTableName);
  return index;
}

void TClassIndices::Delete(const std::string& name) {
  for (int32_t i = 0; i < Count(); ++i) {
    if (SameText(Get(i)->GetName(), name)) {
      // Returns at once, since the deletion shifts the later items; a second index of that name
      // stays.
      TCollection::Delete(i);
      return;
    }
  }
}

TClassIndex* TClassIndices::GetByName(std::string_view name) const {
  for (TClassIndex* index : *this)
    if (SameText(index->GetName(), name)) return index;
  return nullptr;
}

void TClassIndices::SetTableName(const std::string& name) {
  fTableName = name;
  for (TClassIndex* index : *this) index->SetTableName(name);
}

void TClassIndices::Verify() {
  for (TClassIndex* index : *this) index->Verify();
}

void TClassIndices::Assign(TPersistent* source) {
  TKSCollection<TClassIndex>::Assign(source);
  // Must follow the base Assign, because TClassIndex::Assign leaves the table name out.
  if (auto* other = dynamic_cast<TClassIndices*>(source)) SetTableName(other->fTableName);
}

}  // namespace kestrova
