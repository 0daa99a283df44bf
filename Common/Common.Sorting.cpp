// Common.Sorting.cpp - sort entries and the sort order.
#include "Common.Sorting.h"

#include "Common.Rtl.StringList.h"

namespace kestrova {

// Keeps a sort order with at most one entry per field when filled through Add, which looks the
// field up first and creates an entry only on a miss. Assigning a whole order runs through the
// same Add. Assigning a single item writes its strings directly, bypassing the setters' change
// tracking.
KS_PUBLISH(TSortingItem, p) {
  p.Prop("dataClass", &TSortingItem::GetDataClass, &TSortingItem::SetDataClass);
  p.Prop("field", &TSortingItem::GetField, &TSortingItem::SetField);
  p.Prop("sort", &TSortingItem::GetSort, &TSortingItem::SetSort);
}

TSortingItem::~TSortingItem() = default;

void TSortingItem::Assign(const TRef<ISortingItem>& source) {
  if (source.get() == static_cast<ISortingItem*>(this)) return;
  fDataClass = source ? source->GetDataClass() : std::string();
  fField = source ? source->GetField() : std::string();
  fSort = source ? source->GetSort() : std::string();
}

TSorting::~TSorting() { DetachItems(); }

TSortingItem* TSorting::Find(const std::string& field) const {
  for (TSortingItem* item : fList)
    if (SameText(item->GetField(), field)) return item;
  return nullptr;
}

TRef<ISortingItem> TSorting::Add(const std::string& dataClass, const std::string& field, const std::string& sort) {
  TSortingItem* item = Find(field);
  if (!item) item = NewItem();
  // A found entry keeps its position but takes the new spelling: "name" asc, then "NAME" desc,
  // leaves one entry, "NAME" desc.
  item->SetDataClass(dataClass);
  item->SetField(field);
  item->SetSort(sort);
  return TRef<ISortingItem>(item);
}

TRef<ISortingItem> TSorting::Add(const std::string& field, const std::string& sort) { return Add("", field, sort); }

void TSorting::Assign(const TRef<ISorting>& source) {
  // Must precede Clear, which would otherwise empty the source before it is read.
  if (source.get() == static_cast<ISorting*>(this)) return;
  Clear();
  if (!source) return;
  const int32_t count = source->Count();
  for (int32_t i = 0; i < count; ++i) {
    TRef<ISortingItem> item = source->Get(i);
    Add(item->GetDataClass(), item->GetField(), item->GetSort());
  }
}

}  // namespace kestrova
