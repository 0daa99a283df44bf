// Common.Internal.Names.h - the comparison of property names private to the serializer (not
// exported), inline beside the serializer that uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "Common.Rtl.SysUtils.h"

namespace kestrova::internal {

//! The letter-case comparison of SameName, for two names of n bytes that differ in their bytes.
[[gnu::noinline]] inline bool SameNameIgnoringCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i] && AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

//! SameText for a property name, inline: names are short and mostly come in the same case, and a
//! call of SameText would go through the symbol table.
[[gnu::always_inline]] inline bool SameName(std::string_view propName, std::string_view name) {
  const size_t n = name.size();
  if (propName.size() != n) return false;
  const char* a = propName.data();
  const char* b = name.data();
  // The same bytes first, in two loads per side that may overlap (never past either end).
  auto differ = [a, b]<class T>(size_t at, T) {
    T x, y;
    std::memcpy(&x, a + at, sizeof x);
    std::memcpy(&y, b + at, sizeof y);
    return x ^ y;
  };
  bool same;
  if (n >= 8) {
    size_t i = 0;
    while (i + 8 < n && !differ(i, uint64_t())) i += 8;
    same = i + 8 >= n && !differ(n - 8, uint64_t());
  } else if (n >= 4) {
    same = !(differ(0, uint32_t()) | differ(n - 4, uint32_t()));
  } else if (n >= 2) {
    same = !(differ(0, uint16_t()) | differ(n - 2, uint16_t()));
  } else {
    same = n == 0 || a[0] == b[0];
  }
  return same || SameNameIgnoringCase(a, b, n);
}

}  // namespace kestrova::internal
