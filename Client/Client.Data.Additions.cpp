// Client.Data.Additions.cpp - the batch and copy operations on a record's values, and merging and
// sorting record lists by one field: what host programs that load the client library use, beside
// the record model of Client.Data.cpp.
#include <algorithm>
#include <cstdint>

#include "Client.Data.h"
#include "Common.Exception.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

//! Numbers of every kind, Booleans and dates compare as numbers.
bool IsNumber(const Variant& v) { return v.IsOrdinal() || v.IsFloat() || v.BaseType() == varDate; }

//! The comparison of one field's values: texts (when the first value is one) without regard to
//! case, numbers and dates by value, null and unassigned values before every other value (so the
//! order stays a consistent one), anything else by its text.
int CompareFieldValues(const Variant& a, const Variant& b) {
  const bool aNull = VarIsNullOrEmpty(a);
  const bool bNull = VarIsNullOrEmpty(b);
  if (aNull || bNull) return aNull == bNull ? 0 : (aNull ? -1 : 1);
  if (a.IsString()) return std::clamp(CompareText(VarToStr(a), VarToStr(b)), -1, 1);
  if (IsNumber(a) && IsNumber(b)) {
    if (a.IsOrdinal() && b.IsOrdinal()) {
      const int64_t x = VarToInt64(a), y = VarToInt64(b);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    const double x = VarToDouble(a), y = VarToDouble(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.IsArray() || b.IsArray()) return 0;
  const std::string x = VarToStr(a), y = VarToStr(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TRecord

void TRecord::CopyValues(TRecord* source) {
  if (!source || source == this) return;
  const size_t count = std::min(fValues.size(), source->fValues.size());
  for (size_t i = 0; i < count; ++i) {
    fValues[i] = source->fValues[i];
    fOldValues[i] = source->fOldValues[i];
    fValueChanged[i] = source->fValueChanged[i];
  }
}

void TRecord::InternalSetValueByName(const std::string& name, const Variant& value, bool notify) {
  InternalSetValueByIndex(IndexOfName(name, "InternalSetValueByName"), value, notify);
}

Variant TRecord::GetOldValueByIndex(int32_t index) const {
  CheckIndex(index, "GetOldValueByIndex");
  return fOldValues[static_cast<size_t>(index)];
}

void TRecord::SetOldValueByIndex(int32_t index, const Variant& value) {
  CheckIndex(index, "SetOldValueByIndex");
  if (fReadOnly) return;
  fOldValues[static_cast<size_t>(index)] = value;
}

void TRecord::SetValuesByIndex(const std::vector<int32_t>& indices, const std::vector<Variant>& values) {
  if (fReadOnly) return;
  if (indices.size() != values.size())
    throw EClientError(ClassName(), "SetValuesByIndex", -1, esError,
                       "TRecord.SetValuesByIndex() must have the same number of indices and values.");
  for (int32_t index : indices) CheckIndex(index, "SetValuesByIndex");
  // The hooks and subscribers may drop the last reference to the record or its list.
  TRef<TRecord> self(this);
  TRef<IRecordOwner> list(fRecords);
  std::vector<bool> changed(indices.size(), false);
  bool any = false;
  for (size_t k = 0; k < indices.size(); ++k) {
    const auto i = static_cast<size_t>(indices[k]);
    if (TVarUtils::IsSame(fValues[i], values[k])) continue;
    BeforeDataChange(indices[k], FieldName(indices[k]));
    if (fAutoEdit && !IsEditing()) Edit();
    if (IsEditing() && !fValueChanged[i]) {
      fOldValues[i] = fValues[i];
      fValueChanged[i] = true;
    }
    fValues[i] = values[k];
    if (IsEditing() && fStatus == usUnmodified) SetStatus(usModified);
    changed[k] = true;
    any = true;
  }
  if (!any) return;
  CalcFieldsSafe();
  for (size_t k = 0; k < indices.size(); ++k)
    if (changed[k]) AfterDataChange(indices[k], FieldName(indices[k]));
}

// ---------------------------------------------------------------------------------------------
// TRecords

void TRecords::InternalAdd(const TRef<TRecord>& record) {
  if (record) fList.push_back(record);
}

void TRecords::Merge(TRecords* source, bool copy, bool lockEvents) {
  const std::string key = KeyField();
  KS_ASSERT(!key.empty(), "Merge function is not allowed on TRecords decendent without KeyField  override");
  if (!source) return;
  TRef<TRecords> self(this);
  // The source's records as they stand now: merging a list into itself must not see what it adds.
  const std::vector<TRef<TRecord>> incoming = source->fList;
  if (lockEvents) LockEvents_();
  try {
    for (const TRef<TRecord>& record : incoming) {
      if (FindRecord(key, record->GetValueByName(key), false)) continue;
      if (!copy) {
        InternalAdd(record);
        continue;
      }
      TRef<TRecord> made = CreateRecord();
      made->Assign(record.get());
      made->SetRecords(this);
      InternalAdd(made);
    }
  } catch (...) {
    if (lockEvents) UnlockEvents();
    throw;
  }
  if (lockEvents) UnlockEvents();
}

void TRecords::Sort(const std::string& fieldName, const std::string& order, bool notify) {
  const int direction = SameText(order, "asc") ? 1 : (SameText(order, "desc") ? -1 : 0);
  Sort(
      [&](TRecord* a, TRecord* b) {
        const int result = CompareFieldValues(a->GetValueByName(fieldName), b->GetValueByName(fieldName));
        return direction * result;
      },
      notify);
}

}  // namespace kestrova
