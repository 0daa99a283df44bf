// Common.Rtl.Unicode.cpp
#include "Common.Rtl.Unicode.h"

#include "Common.Internal.Text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace kestrova {

// Decodes and encodes UTF-8 by hand and leaves case mapping to ICU. NextCodePoint is the decoder
// behind the conversions to UTF-16 and UTF-32 and both counters; it moves pos on by at least one
// byte per call, so their loops end on malformed text too. It reads the byte at pos unchecked, so
// pos must be below the text's size. AppendUtf8 is its counterpart for encoding.
char32_t NextCodePoint(std::string_view s, size_t& pos) noexcept {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t len;
  char32_t cp;
  // The smallest value that needs len bytes: C0 80 decodes to 0, below 0x80, and is refused as
  // overlong.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacementChar;
  }
  // Must come before the loop, since byte() checks no bounds.
  if (pos + len > s.size()) {
    ++pos;
    return kReplacementChar;
  }
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = byte(pos + k);
    if ((b & 0xC0) != 0x80) {
      // Skips the lead byte alone, so the byte that broke the sequence is decoded afresh: E2 41
      // gives U+FFFD, then 'A'.
      ++pos;
      return kReplacementChar;
    }
    // Six bits per continuation byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values beyond Unicode are not characters.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kReplacementChar;
  }
  pos += len;
  return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
  // Replaced before the length is chosen, so such values come out as the three bytes EF BF BD.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Utf8Char(char32_t cp) {
  std::string s;
  AppendUtf8(s, cp);
  return s;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  // No sequence gives more units than it has bytes (four bytes give a pair, a byte that begins
  // nothing one replacement): the text is written into its full length and cut after. The
  // engine converts every statement and parameter name it hands a driver, mostly ASCII.
  std::u16string out(text.size(), u'\0');
  size_t n = 0;
  for (size_t pos = 0; pos < text.size();) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out[n++] = static_cast<char16_t>(b);
      ++pos;
      continue;
    }
    char32_t cp = NextCodePoint(text, pos);
    if (cp > 0xFFFF) {
      // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200, give
      // DE00.
      cp -= 0x10000;
      out[n++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      out[n++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out[n++] = static_cast<char16_t>(cp);
    }
  }
  out.resize(n);
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  // A starting size that fits ASCII; other text can take up to three bytes per unit and grows the
  // string.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      // Steps over the low half; the loop's own increment passes the high one.
      ++i;
      continue;
    }
    AppendUtf8(out, u);  // a lone surrogate comes out as U+FFFD
  }
  return out;
}

std::u32string Utf8ToUtf32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) out += NextCodePoint(text, pos);
  return out;
}

size_t FindInvalidUtf8(std::string_view text) noexcept { return internal::FindInvalidUtf8(text); }

size_t Utf16Length(std::string_view text) noexcept {
  size_t n = 0;
  // A malformed byte counts as one unit, which keeps the result equal to the length of
  // Utf8ToUtf16's output.
  for (size_t pos = 0; pos < text.size();) n += Utf16Units(NextCodePoint(text, pos));
  return n;
}

size_t CodePointCount(std::string_view text) noexcept {
  size_t n = 0;
  for (size_t pos = 0; pos < text.size(); ++n) NextCodePoint(text, pos);
  return n;
}

namespace {
icu::UnicodeString ToIcu(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string FromIcu(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}
}  // namespace

// The root locale keeps the result independent of the user's language. Full mapping can change the
// length: "ß" becomes "SS".
std::string UnicodeUpperCase(std::string_view text) { return FromIcu(ToIcu(text).toUpper(icu::Locale::getRoot())); }

std::string UnicodeLowerCase(std::string_view text) { return FromIcu(ToIcu(text).toLower(icu::Locale::getRoot())); }

// One code point in, one out, so "ß" stays as it is here.
char32_t UnicodeUpperChar(char32_t cp) noexcept { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(cp))); }

char32_t UnicodeLowerChar(char32_t cp) noexcept { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))); }

bool UnicodeSameText(std::string_view a, std::string_view b) {
  // Full folding makes "straße" equal "STRASSE"; nothing is normalized, so a precomposed "é"
  // differs from "e" plus a combining accent.
  return ToIcu(a).caseCompare(ToIcu(b), U_FOLD_CASE_DEFAULT) == 0;
}

}  // namespace kestrova
