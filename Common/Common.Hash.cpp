// Common.Hash.cpp - the hash and compare functions, variant equality and the ready-made
// iteration callbacks of the hash maps.
#include "Common.Hash.h"

#include <cstdlib>

#include "Common.Classes.Containers.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

EHashList::~EHashList() = default;
THashList::~THashList() = default;
THashOfVariants::~THashOfVariants() = default;

int32_t StrHash(std::string_view text) {
  uint32_t h = 0;
  auto step = [&](char16_t c) { h = ((h << 26) | (h >> 6)) + (h ^ c); };
  for (size_t pos = 0; pos < text.size();) {
    char32_t cp = NextCodePoint(text, pos);
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      step(static_cast<char16_t>(0xD800 + (cp >> 10)));
      step(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      step(static_cast<char16_t>(cp));
    }
  }
  return static_cast<int32_t>(h & 0x7FFFFFFF);
}

int32_t TextHash(std::string_view text) {
  return StrHash(LowerAscii(text));
}

int32_t StrCompare(std::string_view a, std::string_view b) {
  // Code points order UTF-8 bytes; UTF-16 code units differ from them only where a character
  // above U+FFFF (a surrogate, D800-DFFF) meets one from U+E000 to U+FFFF.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t x = NextCodePoint(a, i), y = NextCodePoint(b, j);
    if (x == y) continue;
    auto unit = [](char32_t cp) -> uint32_t { return cp > 0xFFFF ? 0xD800 + ((cp - 0x10000) >> 10) : cp; };
    uint32_t ux = unit(x), uy = unit(y);
    if (ux == uy) return x < y ? -1 : 1;  // the same high surrogate: the low ones order as the code points
    return ux < uy ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

int32_t TextCompare(std::string_view a, std::string_view b) { return CompareText(a, b); }

namespace detail {
bool SameHashValue(const Variant& a, const Variant& b) { return TVarUtils::IsSameSimple(a, b); }
}  // namespace detail

bool Iterate_FreeObjects(void*, const std::string&, void*& value) {
  detail::FreeObject(static_cast<TObject*>(value));
  value = nullptr;
  return true;
}

bool Iterate_Dispose(void*, const std::string&, void*& value) {
  std::free(value);
  value = nullptr;
  return true;
}

bool Iterate_FreeMem(void* userData, const std::string& key, void*& value) { return Iterate_Dispose(userData, key, value); }

}  // namespace kestrova
