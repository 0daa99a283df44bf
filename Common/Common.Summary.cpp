// Common.Summary.cpp - aggregates and their list.
#include "Common.Summary.h"

namespace kestrova {

namespace {
// Keeps a list of aggregates keyed by exact field name. Add looks the field up, reuses the entry
// it finds or creates one, then passes the values through the item's setters, so a second Add of
// the same field updates the first entry. The setters store through Change, while an item's own
// Assign writes its members directly. Copying a whole list clears the target and sends each source
// entry through the same Add, so source entries with equal fields merge into one.
constexpr const char* kDefaultKind = "sum";
constexpr const char* kDefaultPosition = "footer";
}  // namespace

KS_PUBLISH(TSummaryItem, p) {
  p.Prop("dataClass", &TSummaryItem::GetDataClass, &TSummaryItem::SetDataClass);
  p.Prop("field", &TSummaryItem::GetField, &TSummaryItem::SetField);
  p.Prop("kind", &TSummaryItem::GetKind, &TSummaryItem::SetKind);
  p.Prop("position", &TSummaryItem::GetPosition, &TSummaryItem::SetPosition);
  p.Prop("format", &TSummaryItem::GetFormat, &TSummaryItem::SetFormat);
}

TSummaryItem::TSummaryItem(TSummary* parent) : TListItem(parent), fKind(kDefaultKind), fPosition(kDefaultPosition) {}

TSummaryItem::~TSummaryItem() = default;

// An empty field, kind or position leaves the stored one: Add passes empty texts for "unchanged".
void TSummaryItem::SetField(const std::string& field) {
  // A new entry added with an empty field therefore keeps its empty field.
  if (!field.empty()) Change(fField, field);
}

void TSummaryItem::SetKind(const std::string& kind) {
  if (!kind.empty()) Change(fKind, kind);
}

void TSummaryItem::SetPosition(const std::string& position) {
  if (!position.empty()) Change(fPosition, position);
}

void TSummaryItem::Assign(const TRef<ISummaryItem>& source) {
  if (source.get() == static_cast<ISummaryItem*>(this)) return;
  if (!source) {
    fField.clear();
    fKind.clear();
    fFormat.clear();
    fPosition = kDefaultPosition;
    return;
  }
  fField = source->GetField();
  fKind = source->GetKind();
  fPosition = source->GetPosition();
  fFormat = source->GetFormat();
}

TSummary::~TSummary() { DetachItems(); }

TSummaryItem* TSummary::Find(const std::string& field) const {
  for (TSummaryItem* item : fList)
    if (item->GetField() == field) return item;
  return nullptr;
}

TRef<ISummaryItem> TSummary::Add(const std::string& dataClass, const std::string& field, const std::string& kind,
                                 const std::string& position, const std::string& format) {
  TSummaryItem* item = Find(field);
  if (!item) item = NewItem();
  // Data class and format are stored even when empty, so updating an entry through the shorter Add
  // clears its data class.
  item->SetDataClass(dataClass);
  item->SetField(field);
  item->SetKind(kind);
  item->SetPosition(position);
  item->SetFormat(format);
  return TRef<ISummaryItem>(item);
}

TRef<ISummaryItem> TSummary::Add(const std::string& field, const std::string& kind, const std::string& position,
                                 const std::string& format) {
  return Add("", field, kind, position, format);
}

void TSummary::Assign(const TRef<ISummary>& source) {
  // Must come before Clear, which would otherwise empty the source as well.
  if (source.get() == static_cast<ISummary*>(this)) return;
  Clear();
  // Tested after Clear, so that nil leaves an empty list.
  if (!source) return;
  const int32_t count = source->Count();
  for (int32_t i = 0; i < count; ++i) {
    TRef<ISummaryItem> item = source->Get(i);
    Add(item->GetField(), item->GetKind(), item->GetPosition(), item->GetFormat());
  }
}

}  // namespace kestrova
