// Common.Internal.Binary.h - the element encoding of the binary form, shared by its context and
// by the result set's record codec (private to the common library): little-endian numbers, texts
// with their counts, element heads and variant elements.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Rtl.Variant.h"
#include "Common.Serialization.Binary.h"

namespace kestrova::internal {

// One element being assembled, in a buffer the context keeps so that its room is reused. The
// buffer only grows; the parts are stored through a cursor, a fixed-size one without a call.
class TOut {
public:
  explicit TOut(std::string& buffer) : fBuffer(buffer) {}
  //! Appends to the bytes of buffer beyond used, growing it by its own size but at most step
  //! bytes at a time (the bytes added are filled at once, while the caches hold them; a small
  //! result, one record read by id, fills a few KiB instead of a whole step); Finish cuts it to
  //! what was written.
  TOut(std::string& buffer, size_t used, size_t step) : fBuffer(buffer), fUsed(used), fStep(step) {}
  void Finish() { fBuffer.resize(fUsed); }
  //! Room for the next n bytes, to be filled by the caller.
  char* Room(size_t n) {
    if (fBuffer.size() - fUsed < n) Grow(n);
    char* p = fBuffer.data() + fUsed;
    fUsed += n;
    return p;
  }
  TOut& operator+=(char c) {
    *Room(1) = c;
    return *this;
  }
  TOut& operator+=(std::string_view bytes) {
    if (!bytes.empty()) std::memcpy(Room(bytes.size()), bytes.data(), bytes.size());
    return *this;
  }
  const char* data() const { return fBuffer.data(); }
  size_t size() const { return fUsed; }
  //! Starts again at the beginning of the buffer (its room kept).
  void Clear() { fUsed = 0; }
  //! Gives back the last n bytes of room taken.
  void Unroom(size_t n) { fUsed -= n; }

private:
  [[gnu::noinline]] void Grow(size_t n) {
    constexpr size_t kLeast = 4096;
    const size_t size = fBuffer.size();
    fBuffer.resize(std::max(fStep ? size + std::min(fStep, std::max(size, kLeast)) : 2 * size, fUsed + n + 256));
  }

  std::string& fBuffer;
  size_t fUsed = 0;
  size_t fStep = 0;
};

template <class T>
void Put(TOut& out, T v) {
  std::memcpy(out.Room(sizeof(T)), &v, sizeof(T));  // x86-64 is little-endian, as the form stores numbers
}

inline int32_t CountOf(size_t n) {
  if (n > static_cast<size_t>(INT32_MAX)) throw Exception("Serialization: a value of more than 2 GB cannot be written");
  return static_cast<int32_t>(n);
}

inline void PutShortString(TOut& out, std::string_view bytes) {
  Put<int32_t>(out, CountOf(bytes.size()));
  out += bytes;
}

//! Widens the leading ASCII bytes of n bytes into little-endian UTF-16 units at dst (room for 2n
//! bytes), sixteen at a time; the number of bytes widened.
inline size_t WidenAscii(const char* src, size_t n, char* dst) {
  size_t i = 0;
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    if (_mm_movemask_epi8(v)) break;  // a byte above 0x7F
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i), _mm_unpacklo_epi8(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i + 16), _mm_unpackhi_epi8(v, zero));
  }
  if (i + 8 <= n) {
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i));
    if (!(_mm_movemask_epi8(v) & 0xFF)) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i), _mm_unpacklo_epi8(v, zero));
      i += 8;
    }
  }
  for (; i < n && static_cast<unsigned char>(src[i]) < 0x80; ++i) {
    dst[2 * i] = src[i];
    dst[2 * i + 1] = 0;
  }
  return i;
}

//! A text as its count of UTF-16 units and the units (little-endian): ASCII widened, the rest
//! converted code point by code point as Utf8ToUtf16 converts it (no unit more than bytes).
inline void PutUtf16(TOut& out, std::string_view text) {
  const size_t n = text.size();
  CountOf(2 * n);
  char* count = out.Room(4 + 2 * n);
  char* units = count + 4;
  size_t pos = WidenAscii(text.data(), n, units);
  size_t written = pos;
  auto unit = [&](uint32_t u) {
    units[2 * written] = static_cast<char>(u & 0xFF);
    units[2 * written + 1] = static_cast<char>(u >> 8);
    ++written;
  };
  while (pos < n) {
    char32_t cp = NextCodePoint(text, pos);
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  const auto units32 = static_cast<int32_t>(written);
  std::memcpy(count, &units32, sizeof units32);
  out.Unroom(2 * (n - written));
}

inline void PutHead(TOut& out, TElementType type, std::string_view name) {
  out += static_cast<char>(type);
  PutShortString(out, name);
}

//! Appends a value element holding the variant, as the binary form writes every variant (options
//! choose the form of an object behind an interface; depth counts nested variant arrays).
void PutVariantElement(TOut& out, std::string_view name, const Variant& v, TSerializationOptions options, int depth);

//! Little-endian UTF-16 bytes as UTF-8.
std::string Utf16BytesToUtf8(std::string_view bytes);

}  // namespace kestrova::internal
