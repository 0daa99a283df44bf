// Common.Internal.Text.h - small text helpers private to the common library (not exported): the
// check of UTF-8 input, the platform's integer parsing and the digits of number texts.
#pragma once

#include <emmintrin.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "Common.Rtl.Unicode.h"

namespace kestrova::internal {

//! The most significant digits a double needs to read back as itself.
inline constexpr int kMaxRoundTripDigits = 17;
//! The significant decimal digits of a finite, non-zero double (sign ignored) that read back as
//! it: the 15-digit rounding when it does, else the shortest digits (at most 17); no trailing
//! zeros. exp is the decimal exponent of the first digit. Returns the number of digits.
int RoundTripDigits(double value, char* digits, int& exp);

//! SerializationFloatToStr into out (room for 48 bytes); the length.
size_t SerializationFloatText(double value, char* out);
//! DateTimeToISO8601 into out (room for 48 bytes); the length.
size_t ISO8601Text(double value, char* out);

//! The offset of the first byte that does not begin a valid UTF-8 sequence, or npos. ASCII runs
//! are skipped sixteen bytes at a time.
inline size_t FindInvalidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (i + 16 <= s.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      if (_mm_movemask_epi8(v) == 0) {
        i += 16;
        continue;
      }
    }
    if (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t at = i;
    const bool replacement = s.substr(i, 3) == "\xEF\xBF\xBD";
    if (NextCodePoint(s, i) == kReplacementChar && !replacement) return at;
  }
  return std::string_view::npos;
}

//! The platform's integer parsing: blanks around, an optional sign, decimal digits or hexadecimal
//! after "$" or "0x"; false when the text is no integer or leaves the 64-bit range.
inline bool TryStrToInt64(std::string_view s, int64_t& value) {
  // The usual text: up to 18 decimal digits, perhaps after a minus, nothing around them.
  if (!s.empty() && s.size() <= 19) {
    const bool minus = s[0] == '-';
    size_t i = minus ? 1 : 0;
    if (i < s.size() && s.size() - i <= 18) {
      int64_t v = 0;
      for (; i < s.size(); ++i) {
        const unsigned digit = static_cast<unsigned char>(s[i]) - unsigned('0');
        if (digit > 9) break;
        v = v * 10 + static_cast<int64_t>(digit);
      }
      if (i == s.size()) {
        value = minus ? -v : v;
        return true;
      }
    }
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (!s.empty() && s.front() == '$') {
    base = 16;
    s.remove_prefix(1);
  } else if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  uint64_t u = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), u, base);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  if (base == 16) {
    value = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
    return true;
  }
  if (neg ? u > 9223372036854775808ull : u > 9223372036854775807ull) return false;
  value = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

//! Unsigned decimal parsing of the full 64-bit range (an optional "+").
inline bool TryStrToUInt64(std::string_view s, uint64_t& value) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace kestrova::internal
