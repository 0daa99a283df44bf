// Common.Grouping.cpp - grouping fields and their list.
#include "Common.Grouping.h"

#include "Common.Rtl.SysUtils.h"

namespace kestrova {

// Publishes the entry's two properties and implements the list's lookup, adding and copying, where
// Assign rebuilds the list through Add, and Add through Find.
KS_PUBLISH(TGroupingItem, p) {
  p.Prop("dataClass", &TGroupingItem::GetDataClass, &TGroupingItem::SetDataClass);
  p.Prop("field", &TGroupingItem::GetFieldName, &TGroupingItem::SetFieldName);
}

TGroupingItem::~TGroupingItem() = default;

void TGroupingItem::Assign(const TRef<IGroupingItem>& source) {
  if (source.get() == static_cast<IGroupingItem*>(this)) return;
  // Writes the field directly, not through SetFieldName, and leaves the data class alone.
  fFieldName = source ? source->GetFieldName() : std::string();
}

TGrouping::~TGrouping() { DetachItems(); }

TGroupingItem* TGrouping::Find(const std::string& field) const {
  for (TGroupingItem* item : fList)
    if (item->GetFieldName() == field) return item;
  return nullptr;
}

TRef<IGroupingItem> TGrouping::Add(const std::string& field) {
  TGroupingItem* item = Find(field);
  // A known name reuses its entry: adding "a", "b", "a" to an empty list leaves two.
  if (!item) item = NewItem();
  item->SetFieldName(field);
  IsModified(true);
  return TRef<IGroupingItem>(item);
}

void TGrouping::Assign(const TRef<IGrouping>& source) {
  // Without this check, Clear would empty the source before it is read.
  if (source.get() == static_cast<IGrouping*>(this)) return;
  Clear();
  if (!source) return;
  const int32_t count = source->Count();
  for (int32_t i = 0; i < count; ++i) Add(source->Get(i)->GetFieldName());
  // Must come last, since each Add above has set the flag.
  IsModified(source->IsModified());
}

void TGrouping::LoadFromStream(TStream* stream) {
  if (!stream) throw EArgumentException("TGrouping.LoadFromStream needs a stream");
  ReadStream(*stream);
}

void TGrouping::SaveToStream(TStream* stream) {
  if (!stream) throw EArgumentException("TGrouping.SaveToStream needs a stream");
  WriteStream(*stream);
}

}  // namespace kestrova
