// Common.Serialization.Properties.cpp - class information, the class registry and the walk over
// published properties that drives any format context through its element operations.
#include "Common.Serialization.Properties.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <typeinfo>
#include <mutex>
#include <unordered_map>

#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

// ---------------------------------------------------------------------------------------------
// Enumeration names

TEnumTypeInfo::TEnumTypeInfo(std::string name, std::vector<std::string> names)
    : fName(std::move(name)), fNames(std::move(names)) {}

const std::string& TEnumTypeInfo::NameOf(int64_t ordinal) const {
  if (ordinal < 0 || ordinal >= static_cast<int64_t>(fNames.size()))
    throw EConvertError("Invalid value " + std::to_string(ordinal) + " of enumeration " + fName);
  return fNames[static_cast<size_t>(ordinal)];
}

int64_t TEnumTypeInfo::ValueOf(std::string_view name) const {
  for (size_t i = 0; i < fNames.size(); ++i)
    if (SameText(fNames[i], name)) return static_cast<int64_t>(i);
  return -1;
}

std::string TEnumTypeInfo::SetToString(uint64_t bits) const {
  std::string out = "[";
  for (size_t i = 0; i < fNames.size() && i < 64; ++i) {
    if (!(bits & (uint64_t(1) << i))) continue;
    if (out.size() > 1) out += ',';
    out += fNames[i];
  }
  out += ']';
  return out;
}

uint64_t TEnumTypeInfo::StringToSet(std::string_view text) const {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  std::string_view t = trim(text);
  if (!t.empty() && t.front() == '[') t.remove_prefix(1);
  if (!t.empty() && t.back() == ']') t.remove_suffix(1);
  uint64_t bits = 0;
  while (!t.empty()) {
    size_t comma = t.find(',');
    std::string_view item = trim(t.substr(0, comma));
    t = comma == std::string_view::npos ? std::string_view() : t.substr(comma + 1);
    if (item.empty()) continue;
    int64_t v = ValueOf(item);
    if (v < 0 || v >= 64) throw EConvertError("Invalid property element: " + std::string(item));
    bits |= uint64_t(1) << v;
  }
  return bits;
}

// ---------------------------------------------------------------------------------------------
// Properties and classes

TPropInfo::~TPropInfo() = default;

void TPropInfo::NoAccess(const char* what) const {
  throw Exception("Property " + Name + " is not " + what + " property");
}

int64_t TPropInfo::GetOrdinal(TObject*) const { NoAccess("an ordinal"); }
void TPropInfo::SetOrdinal(TObject*, int64_t) const { NoAccess("an ordinal"); }
double TPropInfo::GetFloat(TObject*) const { NoAccess("a floating-point"); }
void TPropInfo::SetFloat(TObject*, double) const { NoAccess("a floating-point"); }
std::string TPropInfo::GetString(TObject*) const { NoAccess("a text"); }
const std::string* TPropInfo::PeekString(TObject*) const { return nullptr; }
void TPropInfo::SetString(TObject*, std::string) const { NoAccess("a text"); }
Variant TPropInfo::GetVariant(TObject*) const { NoAccess("a variant"); }
void TPropInfo::SetVariant(TObject*, const Variant&) const { NoAccess("a variant"); }
TObject* TPropInfo::GetObject(TObject*) const { NoAccess("an object"); }
TRef<IInterface> TPropInfo::GetInterface(TObject*) const { NoAccess("an interface"); }

void prop_detail::NotAnArray(const std::string& property) {
  throw EConvertError("Property " + property + " expects a variant array");
}

TClassInfo::TClassInfo(std::string className, const TClassInfo* parent, TObject* (*create)())
    : fClassName(std::move(className)), fParent(parent), fCreate(create) {
  if (fParent) fProperties = fParent->fProperties;
}

TClassInfo::~TClassInfo() = default;

void TClassInfo::AddProperty(std::unique_ptr<TPropInfo> prop) {
  fProperties.push_back(prop.get());
  fOwn.push_back(std::move(prop));
}

int32_t TClassInfo::IndexOfProperty(std::string_view name, int32_t* hint) const {
  const int32_t n = PropertyCount();
  auto same = [&](const std::string& propName) {
    return propName.size() == name.size() &&
           (std::memcmp(propName.data(), name.data(), name.size()) == 0 || SameText(propName, name));
  };
  if (hint && *hint >= 0 && *hint < n && same(fProperties[static_cast<size_t>(*hint)]->Name)) return (*hint)++;
  for (int32_t i = 0; i < n; ++i) {
    if (!same(fProperties[static_cast<size_t>(i)]->Name)) continue;
    if (hint) *hint = i + 1;
    return i;
  }
  return -1;
}

const TPropInfo* TClassInfo::FindProperty(std::string_view name) const {
  int32_t i = IndexOfProperty(name);
  return i < 0 ? nullptr : fProperties[static_cast<size_t>(i)];
}

bool TClassInfo::InheritsFrom(const TClassInfo* info) const {
  for (const TClassInfo* c = this; c; c = c->fParent)
    if (c == info) return true;
  return false;
}

namespace {
struct TClassRegistry {
  std::mutex Lock;
  std::unordered_map<std::string, const TClassInfo*> ByName;
};
TClassRegistry& ClassRegistry() {
  static auto* r = new TClassRegistry();  // lives to process end: libraries unload in any order
  return *r;
}
}  // namespace

bool RegisterClassInfo(const TClassInfo& info) {
  auto& r = ClassRegistry();
  std::lock_guard lock(r.Lock);
  r.ByName.emplace(info.ClassName(), &info);
  return true;
}

const TClassInfo* FindClassInfo(std::string_view className) {
  auto& r = ClassRegistry();
  std::lock_guard lock(r.Lock);
  auto it = r.ByName.find(std::string(className));
  return it == r.ByName.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------------
// The walk

namespace {
bool IsOrdinalKind(TPropKind k) {
  switch (k) {
    case TPropKind::pkInteger:
    case TPropKind::pkUInt32:
    case TPropKind::pkChar:
    case TPropKind::pkBoolean:
    case TPropKind::pkEnumeration:
    case TPropKind::pkSet:
    case TPropKind::pkInt64:
    case TPropKind::pkUInt64: return true;
    default: return false;
  }
}

bool IsReferenceKind(TPropKind k) { return k == TPropKind::pkObject || k == TPropKind::pkInterface; }

bool IsEmptyDate(double d) { return d == 0 || d == kEmptyDate; }

// A list's capacity is only a hint; a count read from outside input must not reserve memory it
// does not back with items.
constexpr int32_t kMaxCapacityHint = 65536;

// dynamic_cast across shared libraries compares type names; the walk asks the same few questions
// of every item of a list, so the answer (an offset) is kept per dynamic type.
constexpr ptrdiff_t kNoOffset = PTRDIFF_MIN;
template <class T>
T* As(TObject* o) {
  if (!o) return nullptr;
  struct TEntry {
    const std::type_info* Type;
    ptrdiff_t Offset;
  };
  thread_local TEntry cache[4] = {};
  thread_local unsigned next = 0;
  const std::type_info* type = &typeid(*o);
  for (const TEntry& e : cache) {
    if (e.Type != type) continue;
    return e.Offset == kNoOffset ? nullptr : reinterpret_cast<T*>(reinterpret_cast<char*>(o) + e.Offset);
  }
  T* p = dynamic_cast<T*>(o);
  cache[next++ & 3] = {type, p ? reinterpret_cast<char*>(p) - reinterpret_cast<char*>(o) : kNoOffset};
  return p;
}

// Suspends a collection's updates for one read, also when the read fails.
struct TUpdateGuard {
  TSerializableCollection* c;
  explicit TUpdateGuard(TSerializableCollection* col) : c(col) { c->CollectionBeginUpdate(); }
  ~TUpdateGuard() { c->CollectionEndUpdate(); }
};
}  // namespace

std::string TrimShortRight(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return std::string(text);
}

bool TSerializationContext::IgnoreEmpty() const {
  return (SupportedOptions() & Options() & soIgnoreEmptyValues) != 0;
}

bool TSerializationContext::IgnoreDefaults() const {
  return (SupportedOptions() & fOptions & soIgnoreDefaults) != 0;
}

std::string TSerializationContext::ListKey(TObject* object) {
  if (auto* ser = As<ISerialization>(object)) return ser->_MapProperty(std::string(kListKey), true);
  return std::string(kListKey);
}

bool TSerializationContext::IsSimpleArray(TObject* object) {
  if (!object) return false;
  if (auto* list = As<IListSerialization>(object); list && list->_IsSimpleList()) return true;
  return !HasPublishedProperties(object);
}

void TSerializationContext::WriteObject(TSerializationElement parent, TObject* object) {
  if (!object) return;
  auto* list = As<IListSerialization>(object);
  if (list) {
    WriteList(parent, list, ListKey(object));
  } else if (auto* collection = As<TSerializableCollection>(object)) {
    WriteCollection(parent, collection, ListKey(object));
  }
  if (!list || !list->_IsSimpleList()) WriteProperties(parent, object);
}

namespace {
// Writes count items under the key: a list element, one item element per item, each item's content.
template <class ItemAt>
TSerializationElement WriteItems(TSerializationContext& ctx, TSerializationElement parent, std::string_view key,
                                 int32_t count, TSerializationAtributes listAttr, ItemAt itemAt) {
  TSerializationElement list = ctx.WriteListBegin(parent, key, count, listAttr);
  const std::string itemName = TrimShortRight(key, 's');
  for (int32_t i = 0; i < count; ++i) {
    TSerializationElement item = ctx.WriteListElementBegin(list, itemName, i, saCollectionItem);
    ctx.WriteObject(item, itemAt(i));
    ctx.WriteListElementEnd(item);
  }
  ctx.WriteListEnd(list);
  return list;
}

// Reads the items of the list under the key into new items; false when there is no such list.
template <class AddItem, class OnCount>
bool ReadItems(TSerializationContext& ctx, TSerializationElement parent, std::string_view key, AddItem addItem,
               OnCount onCount) {
  int32_t count = 0;
  TSerializationElement list = ctx.ReadListBegin(parent, key, count);
  if (!list) return false;
  onCount(count);
  for (int32_t i = 0; i < count; ++i) {
    TSerializationElement element = ctx.ReadListElementBegin(list, i);
    // No form finds a later item once one is missing; stopping here keeps a forged count cheap.
    if (!element) break;
    ctx.ReadObject(element, addItem());
    ctx.ReadListElementEnd(list);
  }
  ctx.ReadListEnd(parent);
  return true;
}
}  // namespace

TSerializationElement TSerializationContext::WriteCollection(TSerializationElement parent,
                                                             TSerializableCollection* collection,
                                                             std::string_view key) {
  const int32_t count = collection ? collection->CollectionCount() : 0;
  if (IgnoreEmpty() && count == 0) return nullptr;
  return WriteItems(*this, parent, key, count, saCollection, [&](int32_t i) { return collection->CollectionItem(i); });
}

TSerializationElement TSerializationContext::WriteList(TSerializationElement parent, IListSerialization* list,
                                                       std::string_view key) {
  const int32_t count = list ? list->Count() : 0;
  if (IgnoreEmpty() && count == 0) return nullptr;
  return WriteItems(*this, parent, key, count, saCollection, [&](int32_t i) { return list->_Items(i); });
}

void TSerializationContext::WriteProperties(TSerializationElement parent, TObject* object) {
  const TClassInfo* info = GetClassInfo(object);
  if (!info) return;
  ISerialization* renaming = As<ISerialization>(object);
  for (const TPropInfo* prop : info->Properties())
    if (prop->IsStored(object)) WriteProperty(parent, object, renaming, *prop);
}

void TSerializationContext::WriteProperty(TSerializationElement parent, TObject* object, ISerialization* renaming,
                                          const TPropInfo& prop) {
  const TPropKind kind = prop.Kind;
  if (!prop.HasGetter) return;
  if (!prop.HasSetter && !IsReferenceKind(kind)) return;
  if (!prop.IsStored(object)) return;
  std::string mapped;
  auto key = [&]() -> std::string_view {
    if (!renaming) return prop.Name;
    mapped = renaming->_MapProperty(prop.Name, true);
    return mapped;
  };
  const bool ignoreEmpty = IgnoreEmpty();

  if (IsOrdinalKind(kind)) {
    const int64_t v = prop.GetOrdinal(object);
    if (IgnoreDefaults() && prop.HasDefault() && v == prop.Default) return;
    if (ignoreEmpty && !prop.KeepEmpty && v == 0 && (!prop.HasDefault() || prop.Default == 0)) return;
    switch (kind) {
      case TPropKind::pkInteger: WriteElement(parent, key(), static_cast<int32_t>(v), saValue); return;
      case TPropKind::pkUInt32: WriteElement(parent, key(), static_cast<uint32_t>(v), saValue); return;
      case TPropKind::pkChar: WriteElement(parent, key(), static_cast<char16_t>(v), saValue); return;
      case TPropKind::pkBoolean: WriteElement(parent, key(), v != 0, saValue); return;
      case TPropKind::pkInt64: WriteElement(parent, key(), v, saValue); return;
      case TPropKind::pkUInt64: WriteElement(parent, key(), static_cast<uint64_t>(v), saValue); return;
      case TPropKind::pkSet: WriteStringElement(parent, key(), prop.TypeInfo->SetToString(static_cast<uint64_t>(v)), saValue); return;
      case TPropKind::pkEnumeration:
        if (auto* toText = FindEnumerationToString(*prop.TypeInfo))
          WriteStringElement(parent, key(), (*toText)(v), saValue);
        else if (SupportedOptions() & soPreferText)
          WriteStringElement(parent, key(), prop.TypeInfo->NameOf(v), saValue);
        else
          WriteElement(parent, key(), v, saValue);
        return;
      default: return;
    }
  }

  switch (kind) {
    case TPropKind::pkDateTime:
    case TPropKind::pkDate:
    case TPropKind::pkTime: {
      const double d = prop.GetFloat(object);
      if (IsEmptyDate(d)) return;  // whatever the options
      WriteDateTimeElement(parent, key(), d, saValue);
      return;
    }
    case TPropKind::pkFloat: {
      const double d = prop.GetFloat(object);
      if (ignoreEmpty && d == 0 && !std::signbit(d)) return;  // -0.0 is a value: its sign travels
      WriteElement(parent, key(), d, saValue);
      return;
    }
    case TPropKind::pkAnsiString:
    case TPropKind::pkWideString:
    case TPropKind::pkString: {
      std::string copy;
      const std::string* held = prop.PeekString(object);
      if (!held) held = &(copy = prop.GetString(object));
      const std::string& s = *held;
      if (ignoreEmpty && s.empty()) return;
      if (kind == TPropKind::pkAnsiString) WriteAnsiStringElement(parent, key(), s, saValue);
      else if (kind == TPropKind::pkWideString) WriteWideStringElement(parent, key(), s, saValue);
      else WriteStringElement(parent, key(), s, saValue);
      return;
    }
    case TPropKind::pkVariant: {
      const Variant v = prop.GetVariant(object);
      if (ignoreEmpty && v.IsEmpty()) return;
      WriteElement(parent, key(), v, saValue);
      return;
    }
    case TPropKind::pkDynArray: {
      const Variant v = prop.GetVariant(object);
      if (ignoreEmpty && (!v.IsArray() || v.ArrayCount() == 0)) return;
      WriteElement(parent, key(), v, saValue);
      return;
    }
    case TPropKind::pkObject: WriteObjectProperty(parent, key(), prop.GetObject(object)); return;
    case TPropKind::pkInterface: WriteInterfaceProperty(parent, key(), prop.GetInterface(object).get()); return;
    default: return;
  }
}

void TSerializationContext::WriteObjectProperty(TSerializationElement parent, std::string_view key, TObject* value) {
  const bool ignoreEmpty = IgnoreEmpty();
  if (auto* stream = As<TStream>(value)) {
    const int64_t size = stream->GetSize();
    if (ignoreEmpty && size == 0) return;
    if (size == 0) {
      WriteStringElement(parent, key, {}, saValue);
      return;
    }
    const std::string bytes = stream->ReadAll();
    stream->SetPosition(0);
    WriteBufferElement(parent, key, bytes.data(), static_cast<int64_t>(bytes.size()), saValue);
    return;
  }
  if (auto* lines = As<TStringList>(value)) {
    if (ignoreEmpty && lines->Count() == 0) return;
    TSerializationElement block = WriteBlockBegin(parent, key, lines->Count(), saClass);
    for (int32_t j = 0; j < lines->Count(); ++j)
      WriteStringElement(block, "item" + std::to_string(j), lines->Get(j), saValue);
    WriteBlockEnd(block, key);
    return;
  }
  // A null stream or string list cannot be told from any other null object: it is written as one.
  WritePropertyObject(parent, key, value);
}

TSerializationElement TSerializationContext::WritePropertyObject(TSerializationElement parent, std::string_view key,
                                                                 TObject* object) {
  const bool ignoreEmpty = IgnoreEmpty();
  auto* list = As<IListSerialization>(object);
  auto* collection = list ? nullptr : As<TSerializableCollection>(object);
  if (ignoreEmpty) {
    if (!object) return nullptr;
    if (collection && collection->CollectionCount() == 0) return nullptr;
    if (!collection && !list && !HasPublishedProperties(object)) return nullptr;
  }
  TSerializationElement element;
  if (list && list->_IsSimpleList()) {
    element = WriteList(parent, list, key);
  } else if (!collection || HasPublishedProperties(object)) {
    element = WriteBlockBegin(parent, key, 1, saClass);
    WriteObject(element, object);
    WriteBlockEnd(element, key);
  } else {
    element = WriteCollection(parent, collection, key);
  }
  if (ignoreEmpty && element && IsElementEmpty(element)) {
    DeleteBlock(parent, key);
    return nullptr;
  }
  return element;
}

void TSerializationContext::WriteInterfaceProperty(TSerializationElement parent, std::string_view key,
                                                   IInterface* intf) {
  auto* list = intf ? dynamic_cast<IListSerialization*>(intf) : nullptr;
  if (!list) return;
  const bool ignoreEmpty = IgnoreEmpty();
  const int32_t count = list->Count();
  if (ignoreEmpty && count == 0) return;
  TSerializationElement element;
  if (list->_IsSimpleList()) {
    element = WriteItems(*this, parent, key, count, saList, [&](int32_t i) { return list->_Items(i); });
  } else {
    element = WriteBlockBegin(parent, key, 1, saClass);
    WriteObject(element, dynamic_cast<TObject*>(list));
    WriteBlockEnd(element, key);
  }
  if (ignoreEmpty && element && IsElementEmpty(element)) DeleteBlock(parent, key);
}

void TSerializationContext::ReadObject(TSerializationElement parent, TObject* object) {
  if (!object) return;
  if (auto* list = As<IListSerialization>(object)) {
    ReadList(parent, list, ListKey(object));
  } else if (auto* collection = As<TSerializableCollection>(object)) {
    ReadCollection(parent, collection, ListKey(object));
  }
  ReadProperties(parent, object);
}

void TSerializationContext::ReadCollection(TSerializationElement parent, TSerializableCollection* collection,
                                           std::string_view key) {
  TUpdateGuard guard(collection);
  collection->CollectionClear();
  ReadItems(
      *this, parent, key, [&] { return collection->CollectionAdd(); },
      [&](int32_t count) { collection->CollectionSetCapacity(std::min(count, kMaxCapacityHint)); });
}

void TSerializationContext::ReadList(TSerializationElement parent, IListSerialization* list, std::string_view key) {
  list->Clear();
  ReadItems(
      *this, parent, key, [&] { return list->_Add(); }, [](int32_t) {});
}

void TSerializationContext::ReadProperties(TSerializationElement parent, TObject* object) {
  const TClassInfo* info = GetClassInfo(object);
  ISerialization* renaming = As<ISerialization>(object);
  const int32_t n = info ? info->PropertyCount() : 0;
  // The met list: a bit per property, on the stack for the usual small classes.
  uint64_t metSmall = 0;
  std::vector<bool> metLarge(n > 64 ? static_cast<size_t>(n) : 0);
  auto setMet = [&](int32_t i) {
    if (n > 64) metLarge[static_cast<size_t>(i)] = true;
    else metSmall |= uint64_t(1) << i;
  };
  auto isMet = [&](int32_t i) { return n > 64 ? bool(metLarge[static_cast<size_t>(i)]) : (metSmall >> i) & 1; };

  if (!info) return;  // every key would be ignored and no property reset

  TSerializationChildElementInfo child;
  int32_t hint = 0;
  for (int32_t index = 0;; ++index) {
    TSerializationElement element = GetChildElementInfo(parent, index, child);
    if (!element) break;
    int32_t at = renaming ? info->IndexOfProperty(renaming->_MapProperty(child.Name, false), &hint)
                          : info->IndexOfProperty(child.Name, &hint);
    if (at >= 0) {
      setMet(at);
      const TPropInfo& prop = *info->Properties()[static_cast<size_t>(at)];
      if (prop.HasGetter && (prop.HasSetter || IsReferenceKind(prop.Kind)))
        ReadProperty(parent, index, element, child, object, prop);
    }
    ReadChildElementDone(parent, element, child);
  }
  for (int32_t i = 0; i < n; ++i) {
    if (isMet(i)) continue;
    const TPropInfo& prop = *info->Properties()[static_cast<size_t>(i)];
    if (prop.HasSetter && prop.IsStored(object)) InitializeProperty(object, prop);
  }
}

void TSerializationContext::ReadProperty(TSerializationElement parent, int32_t index, TSerializationElement child,
                                         const TSerializationChildElementInfo& info, TObject* object,
                                         const TPropInfo& prop) {
  // Out-values start from the property's own value, so that a value the form leaves unchanged
  // (a Boolean key holding a number in JSON) leaves the property unchanged.
  switch (prop.Kind) {
    case TPropKind::pkInteger: {
      int32_t v = static_cast<int32_t>(prop.GetOrdinal(object));
      if (ReadElement(parent, index, v)) prop.SetOrdinal(object, v);
      return;
    }
    case TPropKind::pkUInt32: {
      uint32_t v = static_cast<uint32_t>(prop.GetOrdinal(object));
      if (ReadElement(parent, index, v)) prop.SetOrdinal(object, v);
      return;
    }
    case TPropKind::pkChar: {
      char16_t v = static_cast<char16_t>(prop.GetOrdinal(object));
      if (ReadElement(parent, index, v)) prop.SetOrdinal(object, v);
      return;
    }
    case TPropKind::pkBoolean: {
      bool v = prop.GetOrdinal(object) != 0;
      if (ReadElement(parent, index, v)) prop.SetOrdinal(object, v ? 1 : 0);
      return;
    }
    case TPropKind::pkEnumeration: {
      if (auto* fromText = FindEnumerationFromString(*prop.TypeInfo)) {
        std::string s;
        if (ReadStringElement(parent, index, s)) prop.SetOrdinal(object, (*fromText)(s));
      } else if (SupportedOptions() & soPreferText) {
        std::string s;
        if (!ReadStringElement(parent, index, s)) return;
        int64_t v = prop.TypeInfo->ValueOf(s);
        if (v < 0) throw EConvertError("Invalid property element: " + s);
        prop.SetOrdinal(object, v);
      } else {
        int64_t v = prop.GetOrdinal(object);
        if (ReadElement(parent, index, v)) prop.SetOrdinal(object, v);
      }
      return;
    }
    case TPropKind::pkSet: {
      std::string s;
      if (ReadStringElement(parent, index, s))
        prop.SetOrdinal(object, static_cast<int64_t>(prop.TypeInfo->StringToSet(s)));
      return;
    }
    case TPropKind::pkInt64: {
      int64_t v = prop.GetOrdinal(object);
      if (ReadElement(parent, index, v)) prop.SetOrdinal(object, v);
      return;
    }
    case TPropKind::pkUInt64: {
      uint64_t v = static_cast<uint64_t>(prop.GetOrdinal(object));
      if (ReadElement(parent, index, v)) prop.SetOrdinal(object, static_cast<int64_t>(v));
      return;
    }
    case TPropKind::pkDateTime:
    case TPropKind::pkDate:
    case TPropKind::pkTime: {
      TDateTime v = prop.GetFloat(object);
      if (ReadDateTimeElement(parent, index, v)) prop.SetFloat(object, v);
      return;
    }
    case TPropKind::pkFloat: {
      double v = prop.GetFloat(object);
      if (ReadElement(parent, index, v)) prop.SetFloat(object, v);
      return;
    }
    case TPropKind::pkAnsiString: {
      std::string s;
      if (ReadAnsiStringElement(parent, index, s)) prop.SetString(object, std::move(s));
      return;
    }
    case TPropKind::pkWideString: {
      std::string s;
      if (ReadWideStringElement(parent, index, s)) prop.SetString(object, std::move(s));
      return;
    }
    case TPropKind::pkString: {
      std::string s;
      if (ReadStringElement(parent, index, s)) prop.SetString(object, std::move(s));
      return;
    }
    case TPropKind::pkVariant:
    case TPropKind::pkDynArray: {
      Variant v;
      if (ReadElement(parent, index, v)) prop.SetVariant(object, v);
      return;
    }
    case TPropKind::pkObject: break;
    case TPropKind::pkInterface: {
      TRef<IInterface> intf = prop.GetInterface(object);
      auto* list = intf ? dynamic_cast<IListSerialization*>(intf.get()) : nullptr;
      if (!list) return;
      if (list->_IsSimpleList()) {
        ReadList(parent, list, info.Name);
        return;
      }
      // The list's own published properties are read as well: they were written beside its items.
      if (!ReadBlockBegin(child)) return;  // no nested object where one was written
      ReadObject(child, dynamic_cast<TObject*>(list));
      ReadBlockEnd(child);
      return;
    }
  }

  TObject* value = prop.GetObject(object);
  if (!value) return;  // the walk never creates objects
  if (auto* stream = As<TStream>(value)) {
    std::string bytes;
    if (!ReadBufferElement(parent, index, bytes)) return;
    stream->SetPosition(0);
    if (!bytes.empty()) stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    // Old bytes past the new content would otherwise stay behind it.
    stream->SetSize(static_cast<int64_t>(bytes.size()));
    stream->SetPosition(0);
    return;
  }
  if (auto* lines = As<TStringList>(value)) {
    TSerializationElement block = ReadBlockBegin(child);
    if (!block) return;
    std::string line;
    for (int32_t k = 0; ReadStringElement(block, k, line); ++k) lines->Add(std::move(line));
    ReadBlockEnd(child);
    return;
  }
  auto* list = As<IListSerialization>(value);
  if (list && list->_IsSimpleList()) {
    ReadList(parent, list, info.Name);
    return;
  }
  auto* collection = list ? nullptr : As<TSerializableCollection>(value);
  if (!collection || HasPublishedProperties(value)) {
    if (!ReadBlockBegin(child)) return;  // no nested object where one was written
    ReadObject(child, value);
    ReadBlockEnd(child);
    return;
  }
  ReadCollection(parent, collection, info.Name);
}

void TSerializationContext::InitializeProperty(TObject* object, const TPropInfo& prop) {
  const TPropKind kind = prop.Kind;
  if (IsOrdinalKind(kind)) {
    prop.SetOrdinal(object, prop.HasDefault() ? prop.Default : 0);
    return;
  }
  switch (kind) {
    case TPropKind::pkDateTime:
    case TPropKind::pkDate:
    case TPropKind::pkTime: prop.SetFloat(object, kEmptyDate); return;
    case TPropKind::pkFloat: prop.SetFloat(object, 0); return;
    case TPropKind::pkAnsiString:
    case TPropKind::pkWideString:
    case TPropKind::pkString: prop.SetString(object, {}); return;
    case TPropKind::pkVariant: prop.SetVariant(object, Variant()); return;
    case TPropKind::pkDynArray: return;
    case TPropKind::pkInterface: {
      TRef<IInterface> intf = prop.GetInterface(object);
      if (auto* list = intf ? dynamic_cast<IListSerialization*>(intf.get()) : nullptr) list->Clear();
      return;
    }
    case TPropKind::pkObject: {
      TObject* value = prop.GetObject(object);
      if (!value) return;
      if (auto* lines = As<TStringList>(value)) lines->Clear();
      else if (auto* stream = As<TStream>(value)) stream->SetSize(0);
      else if (auto* collection = As<TSerializableCollection>(value)) collection->CollectionClear();
      // A list absent from the input is one that was written empty: its old items must go.
      else if (auto* list = As<IListSerialization>(value)) list->Clear();
      InitializeProperties(value);
      return;
    }
    default: return;
  }
}

namespace internal {
// Empties every string list among the object properties of the object and of the objects they
// hold, read-only ones included (the walk fills those in place and adds to them).
void EmptyStringLists(TObject* object) {
  const TClassInfo* info = GetClassInfo(object);
  if (!info) return;
  for (const TPropInfo* prop : info->Properties()) {
    if (prop->Kind != TPropKind::pkObject || !prop->HasGetter) continue;
    TObject* value = prop->GetObject(object);
    if (auto* lines = As<TStringList>(value)) lines->Clear();
    else if (value) EmptyStringLists(value);
  }
}
}  // namespace internal

void TSerializationContext::InitializeProperties(TObject* object) {
  const TClassInfo* info = GetClassInfo(object);
  if (!info) return;
  for (const TPropInfo* prop : info->Properties())
    if (prop->HasSetter && prop->IsStored(object)) InitializeProperty(object, *prop);
}

}  // namespace kestrova
