// Client.Search.QueryItems.cpp - query items from script values.
#include "Client.Search.QueryItems.h"

#include <optional>
#include <string>
#include <vector>

#include "Common.Grouping.h"
#include "Common.Sorting.h"
#include "Common.Summary.h"
#include "Common.Utils.Variants.h"
#include "v8.Eval.h"
#include "v8.Handles.h"
#include "v8.Values.h"
#include "v8.wrappers.classes.h"

namespace kestrova {

namespace {

//! What a script object says of an item: its data class and field, and the texts of the further
//! properties (nullptr where one holds no text).
struct TScriptItem {
  std::string DataClass;
  std::string Field;
  std::vector<std::optional<std::string>> Further;
};

//! Reads "field" and the further properties (all before anything is decided); false when the value
//! is no script object or "field" names no field.
bool ReadScriptItem(const Variant& value, const std::vector<const char*>& further, TScriptItem& out) {
  Tv8JsObject* object = TTypeHelper::VariantAsObject<Tv8JsObject>(value);
  if (!object) return false;
  const Variant field = object->Get<Variant>("field");
  std::vector<Variant> values;
  for (const char* name : further) values.push_back(object->Get<Variant>(name));
  if (!VarHasValue(field)) return false;
  if (VarTypeIsStr(field.Type())) {
    out.Field = VarToStr(field);
  } else if (TClassFieldJS* jsField = TTypeHelper::VariantAsObject<TClassFieldJS>(field)) {
    TDataClassJS* root = jsField->RootDataClassJS();
    if (root) out.DataClass = root->fDataClass ? root->fDataClass->GetName() : root->fClassName;
    out.Field = jsField->sql_AliasOrName();
  } else {
    return false;
  }
  for (const Variant& v : values)
    out.Further.push_back(VarTypeIsStr(v.Type()) ? std::optional<std::string>(VarToStr(v)) : std::nullopt);
  return true;
}

//! The text of a further property, or the default when it holds none.
std::string TextOr(const TScriptItem& item, size_t index, const std::string& fallback) {
  return item.Further[index] ? *item.Further[index] : fallback;
}

}  // namespace

bool TSortingItemHelper::IsSortingItem(const Variant& value, TRef<TSortingItem>& item) {
  item = nullptr;
  if (TSortingItem* native = TTypeHelper::VariantAsObject<TSortingItem>(value)) {
    item = TRef<TSortingItem>(native);
    return true;
  }
  TScriptItem read;
  if (!ReadScriptItem(value, {"sorting"}, read)) return false;
  item = MakeRef<TSortingItem>(nullptr);
  item->SetDataClass(read.DataClass);
  item->SetField(read.Field);
  item->SetSort(TextOr(read, 0, "asc"));
  return true;
}

bool TGroupingItemHelper::IsGroupingItem(const Variant& value, TRef<TGroupingItem>& item) {
  item = nullptr;
  if (TGroupingItem* native = TTypeHelper::VariantAsObject<TGroupingItem>(value)) {
    item = TRef<TGroupingItem>(native);
    return true;
  }
  TScriptItem read;
  if (!ReadScriptItem(value, {}, read)) return false;
  item = MakeRef<TGroupingItem>(nullptr);
  item->SetDataClass(read.DataClass);
  item->SetFieldName(read.Field);
  return true;
}

bool TSummaryItemHelper::IsSummaryItem(const Variant& value, TRef<TSummaryItem>& item) {
  item = nullptr;
  if (TSummaryItem* native = TTypeHelper::VariantAsObject<TSummaryItem>(value)) {
    item = TRef<TSummaryItem>(native);
    return true;
  }
  TScriptItem read;
  if (!ReadScriptItem(value, {"kind", "position", "format"}, read)) return false;
  item = MakeRef<TSummaryItem>(nullptr);
  item->SetDataClass(read.DataClass);
  item->SetField(read.Field);
  item->SetKind(TextOr(read, 0, "sum"));
  item->SetPosition(TextOr(read, 1, "footer"));
  if (read.Further[2]) item->SetFormat(*read.Further[2]);
  return true;
}

}  // namespace kestrova
