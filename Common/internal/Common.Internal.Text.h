// Common.Internal.Text.h - small text helpers private to the common library (not exported): the
// check of UTF-8 input, the platform's integer parsing and the digits of number texts.
#pragma once

#include <emmintrin.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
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

// Decimal digits from a table of pairs, in 32-bit pieces of at most eight digits, written where
// they go (the standard conversion is no faster and needs its length first).
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
inline void PutPair(char* p, uint32_t v) { std::memcpy(p, kDigitPairs + v * 2, 2); }
inline void PutFour(char* p, uint32_t v) {
  PutPair(p, v / 100);
  PutPair(p + 2, v % 100);
}
inline void PutEight(char* p, uint32_t v) {
  PutFour(p, v / 10000);
  PutFour(p + 4, v % 10000);
}
// v below 10^4, without leading zeros.
inline char* PutSmall(char* p, uint32_t v) {
  if (v >= 1000) {
    PutFour(p, v);
    return p + 4;
  }
  if (v >= 100) {
    *p = static_cast<char>('0' + v / 100);
    PutPair(p + 1, v % 100);
    return p + 3;
  }
  if (v >= 10) {
    PutPair(p, v);
    return p + 2;
  }
  *p = static_cast<char>('0' + v);
  return p + 1;
}

// v below 10^8, without leading zeros.
inline char* PutShort(char* p, uint32_t v) {
  if (v < 10000) return PutSmall(p, v);
  p = PutSmall(p, v / 10000);
  PutFour(p, v % 10000);
  return p + 4;
}

//! Writes the decimal digits of v at p (at most 20 bytes); returns the end.
inline char* PutDecimal(char* p, uint64_t v) {
  constexpr uint64_t k8 = 100000000, k16 = k8 * k8;
  if (v < k8) return PutShort(p, static_cast<uint32_t>(v));
  if (v < k16) {
    p = PutShort(p, static_cast<uint32_t>(v / k8));
    PutEight(p, static_cast<uint32_t>(v % k8));
    return p + 8;
  }
  p = PutShort(p, static_cast<uint32_t>(v / k16));
  const uint64_t rest = v % k16;
  PutEight(p, static_cast<uint32_t>(rest / k8));
  PutEight(p + 8, static_cast<uint32_t>(rest % k8));
  return p + 16;
}

//! The same for a signed value, with a minus before the digits of a negative one.
inline char* PutDecimal(char* p, int64_t v) {
  if (v >= 0) return PutDecimal(p, static_cast<uint64_t>(v));
  *p = '-';
  return PutDecimal(p + 1, uint64_t(0) - static_cast<uint64_t>(v));
}

//! The most digits, before and after the point together, that ShortDecimalValue takes.
inline constexpr ptrdiff_t kShortDecimalDigits = 15;
//! The value of a decimal of at most kShortDecimalDigits digits: digits is their value as an
//! integer, places how many of them stand after the point. Both it and the power of ten are exact
//! doubles, so the division rounds once, as the exact decimal would.
inline double ShortDecimalValue(uint64_t digits, ptrdiff_t places) {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  static_assert(std::size(kPowers) == kShortDecimalDigits + 1);
  return static_cast<double>(digits) / kPowers[places];
}

// True when the eight bytes are all decimal digits; a carry out of one byte only comes from a
// byte that fails the test itself.
inline bool AreEightDigits(uint64_t chunk) {
  return ((chunk & 0xF0F0F0F0F0F0F0F0ull) | (((chunk + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) ==
         0x3333333333333333ull;
}
// The value of eight decimal digits, the first one in the lowest byte (as they lie in memory).
inline uint32_t EightDigitsValue(uint64_t chunk) {
  chunk -= 0x3030303030303030ull;
  chunk = chunk * 10 + (chunk >> 8);  // pairs in every other byte
  chunk = (((chunk & 0x000000FF000000FFull) * 0x000F424000000064ull) +
           (((chunk >> 16) & 0x000000FF000000FFull) * 0x0000271000000001ull)) >> 32;
  return static_cast<uint32_t>(chunk);
}

//! The value of the decimal digits from p to end (at most 19 of them, so that it cannot overflow);
//! false at the first other byte. Eight digits are taken at a time.
inline bool TryDecimalDigits(const char* p, const char* end, uint64_t& value) {
  static constexpr uint64_t kTens[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
  const char* const begin = p;
  uint64_t v = 0;
  for (; end - p >= 8; p += 8) {
    uint64_t chunk;
    std::memcpy(&chunk, p, 8);
    if (!AreEightDigits(chunk)) return false;
    v = v * 100000000 + EightDigitsValue(chunk);
  }
  if (const auto rest = static_cast<unsigned>(end - p); rest > 0 && end - begin >= 8) {
    // The last eight bytes, with those already taken turned into leading zeros.
    uint64_t chunk;
    std::memcpy(&chunk, end - 8, 8);
    chunk = (chunk & (~uint64_t(0) << (8 * (8 - rest)))) | (0x3030303030303030ull >> (8 * rest));
    if (!AreEightDigits(chunk)) return false;
    v = v * kTens[rest] + EightDigitsValue(chunk);
  } else {
    for (; p < end; ++p) {
      const unsigned digit = static_cast<unsigned char>(*p) - unsigned('0');
      if (digit > 9) return false;
      v = v * 10 + digit;
    }
  }
  value = v;
  return true;
}

//! TryStrToInt64 for what its usual path leaves: blanks, a plus, hexadecimal, 19 digits and more.
inline bool TryStrToInt64Other(std::string_view s, int64_t& value) {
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

//! The platform's integer parsing: blanks around, an optional sign, decimal digits or hexadecimal
//! after "$" or "0x"; false when the text is no integer or leaves the 64-bit range.
inline bool TryStrToInt64(std::string_view s, int64_t& value) {
  // The usual text: up to 18 decimal digits, perhaps after a minus, nothing around them.
  const char* p = s.data();
  const char* const end = p + s.size();
  const bool minus = p != end && *p == '-';
  p += minus;
  uint64_t u;
  if (end - p >= 1 && end - p <= 18 && TryDecimalDigits(p, end, u)) {
    value = minus ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
    return true;
  }
  return TryStrToInt64Other(s, value);
}

//! Unsigned decimal parsing of the full 64-bit range (an optional "+").
inline bool TryStrToUInt64(std::string_view s, uint64_t& value) {
  // The usual text: up to 19 digits, nothing around them.
  if (!s.empty() && s.size() <= 19 && TryDecimalDigits(s.data(), s.data() + s.size(), value)) return true;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace kestrova::internal
