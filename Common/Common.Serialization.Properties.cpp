// Common.Serialization.Properties.cpp - enumeration names, property and class information and the
// class registry.
#include "Common.Serialization.Properties.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <typeinfo>
#include <mutex>
#include <unordered_map>

#include "Common.Internal.Names.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

// ---------------------------------------------------------------------------------------------
// Enumeration names

TEnumTypeInfo::TEnumTypeInfo(std::string name, std::vector<std::string> names)
    : fName(std::move(name)), fNames(std::move(names)) {}

// The returned reference points into fNames, so it stays valid only as long as this type
// information does.
const std::string& TEnumTypeInfo::NameOf(int64_t ordinal) const {
  if (ordinal < 0 || ordinal >= static_cast<int64_t>(fNames.size()))
    throw EConvertError("Invalid value " + std::to_string(ordinal) + " of enumeration " + fName);
  return fNames[static_cast<size_t>(ordinal)];
}

// Scans in ordinal order, so if two names differ only in letter case the lower ordinal wins. An
// unknown name gives -1 rather than an exception; StringToSet turns that into an error.
int64_t TEnumTypeInfo::ValueOf(std::string_view name) const {
  for (size_t i = 0; i < fNames.size(); ++i)
    if (SameText(fNames[i], name)) return static_cast<int64_t>(i);
  return -1;
}

// With names a, b, c and bits 5 (binary 101), members 0 and 2 are present and the result is
// "[a,c]". A bit with no name is left out silently.
std::string TEnumTypeInfo::SetToString(uint64_t bits) const {
  std::string out = "[";
  // The limit of 64 keeps the shift below within the width of the mask.
  for (size_t i = 0; i < fNames.size() && i < 64; ++i) {
    if (!(bits & (uint64_t(1) << i))) continue;
    // A length above 1 means something already follows the opening bracket, so a comma is due.
    if (out.size() > 1) out += ',';
    out += fNames[i];
  }
  out += ']';
  return out;
}

// Inverse of SetToString, but more lenient: with names a, b, c the text "[b, C]" gives 2 | 4 = 6.
// A repeated name sets the same bit again and changes nothing.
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
    // Without a comma, find gives npos and substr takes all the remaining text as the last item.
    std::string_view item = trim(t.substr(0, comma));
    t = comma == std::string_view::npos ? std::string_view() : t.substr(comma + 1);
    // Skips the gaps in texts such as "a,,b" or "[ ]", so they raise no error.
    if (item.empty()) continue;
    int64_t v = ValueOf(item);
    // An ordinal of 64 or more has no bit in the mask, so a known name can be refused here too.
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

// FieldOffset caches this -1, so the search runs once and the property is then reached through its
// getter and setter.
std::ptrdiff_t TPropInfo::FindFieldOffset(TObject*) const { return -1; }
int64_t TPropInfo::GetOrdinal(TObject*) const { NoAccess("an ordinal"); }
void TPropInfo::SetOrdinal(TObject*, int64_t) const { NoAccess("an ordinal"); }
double TPropInfo::GetFloat(TObject*) const { NoAccess("a floating-point"); }
void TPropInfo::SetFloat(TObject*, double) const { NoAccess("a floating-point"); }
std::string TPropInfo::GetString(TObject*) const { NoAccess("a text"); }
// Returns nullptr instead of raising, since callers use it as a probe before GetString.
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
  // Copies the parent's list as it stands now: inherited properties keep their parent's indexes,
  // and any added to the parent later do not appear here. The pointers still belong to the parent,
  // which must outlive this object.
  if (fParent) fProperties = fParent->fProperties;
}

TClassInfo::~TClassInfo() = default;

void TClassInfo::AddProperty(std::unique_ptr<TPropInfo> prop) {
  // The raw pointer is taken before the move; it stays valid because the property itself does not
  // move when fOwn grows.
  fProperties.push_back(prop.get());
  fOwn.push_back(std::move(prop));
}

int32_t TClassInfo::IndexOfProperty(std::string_view name, int32_t* hint) const {
  const TPropInfo* const* props = fProperties.data();
  const size_t n = fProperties.size();
  if (hint) {
    // Negative hints become large here and fail the bound.
    if (const auto h = static_cast<size_t>(*hint); h < n && internal::SameName(props[h]->Name, name)) return (*hint)++;
  }
  // Reached when the hint misses. The scan restarts at 0, so keys in any order are found; a match
  // at index 4 sets the hint to 5, while a complete miss leaves it unchanged.
  for (size_t i = 0; i < n; ++i) {
    if (!internal::SameName(props[i]->Name, name)) continue;
    if (hint) *hint = static_cast<int32_t>(i) + 1;
    return static_cast<int32_t>(i);
  }
  return -1;
}

const TPropInfo* TClassInfo::FindProperty(std::string_view name) const {
  int32_t i = IndexOfProperty(name);
  return i < 0 ? nullptr : fProperties[static_cast<size_t>(i)];
}

bool TClassInfo::InheritsFrom(const TClassInfo* info) const {
  // Starts at the class itself and compares addresses, not names, so a null info gives false.
  for (const TClassInfo* c = this; c; c = c->fParent)
    if (c == info) return true;
  return false;
}

namespace {
struct TClassRegistry {
  std::mutex Lock;
  // Holds plain pointers, so a registered TClassInfo must outlive every lookup.
  std::unordered_map<std::string, const TClassInfo*> ByName;
};
TClassRegistry& ClassRegistry() {
  // Created on first use, so classes can register during static initialization in any order.
  static auto* r = new TClassRegistry();  // lives to process end: libraries unload in any order
  return *r;
}
}  // namespace

bool RegisterClassInfo(const TClassInfo& info) {
  auto& r = ClassRegistry();
  std::lock_guard lock(r.Lock);
  // emplace leaves an existing entry alone. The result is true even then; it only lets KS_PUBLISH
  // run the call as a static initializer.
  r.ByName.emplace(info.ClassName(), &info);
  return true;
}

const TClassInfo* FindClassInfo(std::string_view className) {
  auto& r = ClassRegistry();
  std::lock_guard lock(r.Lock);
  auto it = r.ByName.find(std::string(className));
  return it == r.ByName.end() ? nullptr : it->second;
}

}  // namespace kestrova
