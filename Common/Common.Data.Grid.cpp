// Common.Data.Grid.cpp - TData's grid: values by position and by name through the packed cells and
// the field look-up, the record count, the variant grid of GetValues, finding and appending.
#include "Common.Data.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <typeinfo>
#include <vector>

#include "Common.Internal.Binary.h"
#include "Common.Internal.DataGrid.h"
#include "Common.Internal.JSON.h"
#include "Common.Internal.Text.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Serialization.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

[[noreturn]] void FieldsNotInitialized() {
  throw Exception("Cannot set Data.RecordsCount while Data.Fields are not initialized.");
}

}  // namespace

// Names longer than kMaxElementName are cut to at most that many bytes and never inside a UTF-8
// character: while the first byte left out is a continuation byte (10xxxxxx), the cut moves back.
// If the limit falls between the two bytes of one character, the cut drops back by one and the
// whole character goes. The result is a view into fieldName and lives no longer than it.
std::string_view DataElementName(std::string_view fieldName) {
  if (fieldName.size() <= kMaxElementName) return fieldName;
  size_t cut = kMaxElementName;
  while (cut > 0 && (static_cast<uint8_t>(fieldName[cut]) & 0xC0) == 0x80) --cut;
  return fieldName.substr(0, cut);
}


// The set

TData::TData()
    : fGrid(std::make_unique<TGrid>()), fFields(std::make_unique<TStringList>()), fIndex(std::make_unique<TFieldIndex>()) {}

TData::~TData() = default;

// The index is rebuilt lazily, when the field list's change stamp differs from the one it was
// built at. The reference is to the one shared index, so a later rebuild changes what it shows.
const TData::TFieldIndex& TData::FieldIndex() {
  if (fIndex->Stamp != fFields->ChangeStamp()) fIndex->Build(*fFields);
  return *fIndex;
}

// Names of one key are equal unless one of them is longer than an element name.
bool TData::IsFieldNamed(int32_t field, std::string_view fieldName) const {
  const std::string& name = fFields->Get(field);
  // Two short names pass without being compared, so this is valid only for a field reached through
  // the index chain of the same key. Called with an arbitrary field it would answer true wrongly.
  return (name.size() <= kMaxElementName && fieldName.size() <= kMaxElementName) || SameText(name, fieldName);
}

int32_t TData::IndexOfField(std::string_view fieldName) {
  const TFieldIndex& index = FieldIndex();
  int32_t f = index.Find(DataElementName(fieldName));
  while (f >= 0 && !IsFieldNamed(f, fieldName)) f = index.Next[static_cast<size_t>(f)];
  return f;
}

int32_t TData::FindElementName(std::string_view name, int32_t expected) {
  return FieldIndex().FindElement(name, expected);
}

// The variant grid of GetValues goes back into cells: the record count or the fields change, or
// the set is loaded.
void TData::PackView() {
  TGrid& g = *fGrid;
  if (!g.Viewing) return;
  const size_t cells = g.View.size();
  // From here the cells hold the data again, one for each view entry at the same position.
  g.Viewing = false;
  g.Cells.Resize(cells);
  for (size_t i = 0; i < cells; ++i) g.Set(g.Cells[i], g.View[i]);
  // Swapping with an empty vector gives the memory back, and any pointer GetValues handed out dies
  // with it.
  std::vector<Variant, TGridAllocator<Variant>>().swap(g.View);
}

// A field list changed while records exist gets the grid laid out again, values kept by record
// and field position.
void TData::FitGridToFields() {
  // fWidth is the width the cells are laid out for and may lag behind the field list, which
  // callers can edit through GetFields. Only the count is compared, so renaming a field leaves the
  // cells as they are.
  const int32_t width = fFields->Count();
  if (width == fWidth) return;
  if (fRecordCount == 0) {
    fWidth = width;
    return;
  }
  const int64_t cells = int64_t(fRecordCount) * width;
  if (cells > std::numeric_limits<int32_t>::max())
    throw EArgumentException("Data: " + std::to_string(fRecordCount) + " records of " + std::to_string(width) +
                             " fields exceed the size of one set");
  // The size check comes first, so a set that would be too large throws with the grid still
  // untouched.
  PackView();
  TGrid& g = *fGrid;
  TCellBlock laid;
  laid.Resize(static_cast<size_t>(cells));
  const int32_t keep = std::min(width, fWidth);
  for (int32_t r = 0; r < fRecordCount; ++r) {
    for (int32_t f = 0; f < fWidth; ++f) {
      TCell& from = g.Cells[size_t(r) * size_t(fWidth) + size_t(f)];
      // Kept cells move bit for bit and must not be released, since the copy now refers to
      // whatever the old cell did; only cells of dropped fields are released. Going from 3 fields
      // to 2, record 1 field 0 moves from cell 3 to cell 2, and cells 2 and 5 of a two-record set
      // are released.
      if (f < keep) std::memcpy(static_cast<void*>(&laid[size_t(r) * size_t(width) + size_t(f)]), &from, sizeof from);
      else g.Release(from);
    }
  }
  g.Cells.Swap(laid);
  fWidth = width;
}

void TData::ResetGrid() {
  fGrid->Clear();
  fRecordCount = 0;
  fWidth = fFields->Count();
}

// The bound is the laid-out width, so FitGridToFields has to run before this check.
void TData::CheckFieldIndex(int32_t field) const {
  if (field < 0 || field >= fWidth) throw EListError("Data field index out of bounds (" + std::to_string(field) + ")");
}

// Returns the values record after record, or null when there are no records or fields. While the
// view is on, it is the only copy of the data, so writes through the pointer are seen by GetValue
// and Find.
Variant* TData::GetValues() {
  FitGridToFields();
  if (fRecordCount <= 0 || fWidth <= 0) return nullptr;
  TGrid& g = *fGrid;
  if (!g.Viewing) {
    const size_t cells = g.Cells.size();
    g.View.resize(cells);
    for (size_t i = 0; i < cells; ++i) g.View[i] = g.Value(g.Cells[i]);
    // The cell stores are freed only after every value has been read out of them.
    g.Cells.Free();
    g.Block.Free();
    g.Garbage = 0;
    std::vector<Variant>().swap(g.Boxes);
    std::vector<uint32_t>().swap(g.FreeBoxes);
    g.Viewing = true;
  }
  return g.View.data();
}

Variant TData::GetValue(int32_t record, int32_t field) {
  FitGridToFields();
  // Reading out of range gives an empty Variant, where SetValue throws or adds records.
  if (record < 0 || record >= fRecordCount || field < 0 || field >= fWidth) return {};
  const size_t i = size_t(record) * size_t(fWidth) + size_t(field);
  return fGrid->Viewing ? fGrid->View[i] : fGrid->Value(fGrid->Cells[i]);
}

void TData::SetValue(int32_t record, int32_t field, const Variant& value) {
  FitGridToFields();
  if (record >= fRecordCount && fWidth == 0) FieldsNotInitialized();
  CheckFieldIndex(field);
  if (record < 0) throw EListError("Data record index out of bounds (" + std::to_string(record) + ")");
  // Writing past the end grows the set: record 5 in a set of 2 makes 6 records. This may also pack
  // the view, so Viewing is tested only afterwards.
  if (record >= fRecordCount) SetRecordsCount(record + 1);
  const size_t i = size_t(record) * size_t(fWidth) + size_t(field);
  TGrid& g = *fGrid;
  if (g.Viewing) {
    g.View[i] = value;
    return;
  }
  g.Set(g.Cells[i], value);
  g.CompactIfWasteful();
}

Variant TData::GetValueByName(int32_t record, const std::string& fieldName) {
  const int32_t f = IndexOfField(fieldName);
  return f < 0 ? Variant() : GetValue(record, f);
}

void TData::SetValueByName(int32_t record, const std::string& fieldName, const Variant& value) {
  // Every field matching the name is written, while GetValueByName reads just the first match; an
  // unknown name is silently ignored.
  for (int32_t f = IndexOfField(fieldName); f >= 0; f = fIndex->Next[static_cast<size_t>(f)]) {
    if (IsFieldNamed(f, fieldName)) SetValue(record, f, value);
  }
}

void TData::SetRecordsCount(int32_t count) {
  if (count == fRecordCount) return;
  if (fFields->Count() == 0) FieldsNotInitialized();
  if (count < 0) throw EArgumentException("Data.RecordsCount can not be negative (" + std::to_string(count) + ")");
  FitGridToFields();
  const int64_t cells = int64_t(count) * fWidth;
  if (cells > std::numeric_limits<int32_t>::max())
    throw EArgumentException("Data: " + std::to_string(count) + " records of " + std::to_string(fWidth) +
                             " fields exceed the size of one set");
  PackView();
  TGrid& g = *fGrid;
  // When shrinking, cells past the new end are released before Resize drops them: from 5 records
  // to 3 with 4 fields, cells 12 to 19. When growing, the loop does nothing.
  for (size_t i = static_cast<size_t>(cells); i < g.Cells.size(); ++i) g.Release(g.Cells[i]);
  g.Cells.Resize(static_cast<size_t>(cells));
  fRecordCount = count;
  g.CompactIfWasteful();
}

int32_t TData::GetFieldsCount() { return fFields->Count(); }
TStringList* TData::GetFields() { return fFields.get(); }
int32_t TData::GetRecordsCount() { return fRecordCount; }
std::string TData::GetSource() { return fSource; }
void TData::SetSource(const std::string& source) { fSource = source; }

int32_t TData::Find(int32_t field, const Variant& value) {
  FitGridToFields();
  if (field < 0 || field >= fWidth) return -1;
  const TGrid& g = *fGrid;
  for (int32_t r = 0; r < fRecordCount; ++r) {
    const size_t i = size_t(r) * size_t(fWidth) + size_t(field);
    if (TVarUtils::IsSame(g.Viewing ? g.View[i] : g.Value(g.Cells[i]), value)) return r;
  }
  return -1;
}

int32_t TData::Find(const std::string& fieldName, const Variant& value) {
  const int32_t f = IndexOfField(fieldName);
  return f < 0 ? -1 : Find(f, value);
}

TRef<IData> TData::Append(const TRef<IData>& other) {
  TRef<IData> self(static_cast<IData*>(this));
  if (!other) return self;
  auto* data = dynamic_cast<TData*>(other->_obj());
  if (data) data->FitGridToFields();
  const int32_t n = fRecordCount;
  // Taken before the set grows, so appending a set to itself copies just its original records.
  const int32_t m = other->GetRecordsCount();
  if (int64_t(n) + m > std::numeric_limits<int32_t>::max())
    throw EArgumentException("Data: appending " + std::to_string(m) + " records exceeds the size of one set");
  SetRecordsCount(n + m);
  TGrid& g = *fGrid;
  // Another set of the same width is copied cell by cell; any other IData value by value.
  if (data && data != this && data->fWidth == fWidth && !data->fGrid->Viewing) {
    const size_t cells = size_t(m) * size_t(fWidth);
    for (size_t i = 0; i < cells; ++i)
      g.CopyFrom(*data->fGrid, data->fGrid->Cells[i], g.Cells[size_t(n) * size_t(fWidth) + i]);
    return self;
  }
  // Fields are matched by position, not by name: extra fields of the other set are dropped, and
  // those a narrower TData lacks come back empty from GetValue. A set appended to itself or one in
  // view mode also takes this path.
  for (int32_t i = 0; i < m; ++i)
    for (int32_t j = 0; j < fWidth; ++j) g.Set(g.Cells[size_t(n + i) * size_t(fWidth) + size_t(j)], other->GetValue(i, j));
  return self;
}

// ---------------------------------------------------------------------------------------------
}  // namespace kestrova
