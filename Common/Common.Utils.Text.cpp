// Common.Utils.Text.cpp
#include "Common.Utils.Text.h"

#include <openssl/rand.h>

#include "Common.Rtl.Format.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Unicode.h"

namespace kestrova {

namespace {
constexpr char kPathDelim = '/';

// The text with its first character mapped, the rest as it is or lower-cased.
std::string MapFirstChar(std::string_view text, bool restLower, char32_t (*map)(char32_t) noexcept) {
  std::string s = restLower ? UnicodeLowerCase(text) : std::string(text);
  if (s.empty()) return s;
  size_t pos = 0;
  char32_t first = NextCodePoint(s, pos);
  return Utf8Char(map(first)) + s.substr(pos);
}
}  // namespace

TSysCharSet MakeCharSet(std::u32string_view chars) {
  TSysCharSet set;
  for (char32_t c : chars)
    if (c < 256) set.set(c);
  return set;
}

// ---- identifiers ----------------------------------------------------------------------------

std::string NewGuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw Exception("The random number generator failed");
  // A random (version 4, RFC 4122 variant) GUID.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  uint32_t d1 = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  int32_t d2 = b[4] << 8 | b[5];
  int32_t d3 = b[6] << 8 | b[7];
  return Format("%.8x%.4x%.4x%.2x%.2x%.2x%.2x%.2x%.2x%.2x%.2x",
                {d1, d2, d3, b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]});
}

std::string NewUnicodeGuid() { return NewGuid(); }

std::string IncrementHex(std::string_view hex) {
  std::u16string units = Utf8ToUtf16(hex);
  if (units.size() != 32) throw Exception("Input must be a 32-character hexadecimal string.");
  unsigned char bytes[16];
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexDigitValue(units[2 * i]);
    int lo = HexDigitValue(units[2 * i + 1]);
    if (hi < 0 || lo < 0)
      throw EConvertError("'$" + Utf16ToUtf8(units.substr(2 * i, 2)) + "' is not a valid integer value");
    bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  for (size_t i = 16; i-- > 0;)
    if (++bytes[i] != 0) break;  // no carry further
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

// ---- text functions -------------------------------------------------------------------------

std::string UpperCaseFirstChar(std::string_view text, bool restLower) {
  return MapFirstChar(text, restLower, &UnicodeUpperChar);
}

std::string LowerCaseFirstChar(std::string_view text, bool restLower) {
  return MapFirstChar(text, restLower, &UnicodeLowerChar);
}

std::string StringReplaceChars(std::string_view text, char32_t ch, const TSysCharSet& set) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    size_t at = pos;
    char32_t c = NextCodePoint(text, pos);
    if (c < 256 && set.test(c))
      AppendUtf8(out, ch);
    else
      out.append(text.substr(at, pos - at));  // malformed bytes pass through unchanged
  }
  return out;
}

std::string AdjustForFileSystem(std::string_view text, const TSysCharSet& extra) {
  static const TSysCharSet builtIn = [] {
    TSysCharSet s = MakeCharSet(U"\"*:<>?|");
    for (unsigned c = 0; c < 32; ++c) s.set(c);
    return s;
  }();
  std::string s = StringReplaceChars(text, U'_', builtIn | extra);
  for (char& c : s)
    if (c == '/') c = kPathDelim;
  // Trim as the platform does: blanks and control characters (codes up to 32) at both ends.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

std::string AdjustForJavaScript(std::string_view text, const TSysCharSet& /*extra*/) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = NextCodePoint(text, pos);
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (ok && !(out.empty() && c >= '0' && c <= '9'))
      out += static_cast<char>(c);
    else
      out.append(Utf16Units(c), '_');  // one per UTF-16 code unit
  }
  return out;
}

std::vector<std::string> SplitString(std::string_view text, char32_t separator) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  const std::string sep = Utf8Char(separator);
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) break;
    parts.emplace_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

std::string SeparateLeft(std::string_view text, std::string_view separator) {
  size_t at = text.find(separator);
  return std::string(at == std::string_view::npos ? text : text.substr(0, at));
}

std::string SeparateRight(std::string_view text, std::string_view separator) {
  size_t at = text.find(separator);
  return std::string(at == std::string_view::npos ? text : text.substr(at + separator.size()));
}

std::string TrimEx(std::string_view text, std::u32string_view chars) {
  auto isTrimmed = [&](char32_t c) { return chars.find(c) != std::u32string_view::npos; };
  size_t b = 0;
  while (b < text.size()) {
    size_t next = b;
    if (!isTrimmed(NextCodePoint(text, next))) break;
    b = next;
  }
  // The end: walk the remaining characters, remembering where the last kept one ends.
  size_t e = b;
  for (size_t pos = b; pos < text.size();)
    if (!isTrimmed(NextCodePoint(text, pos))) e = pos;
  return std::string(text.substr(b, e - b));
}

bool AnsiSameText(std::string_view a, std::string_view b) { return UnicodeSameText(a, b); }

// ---- script literals ------------------------------------------------------------------------

std::string DoubleQuotedStr(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string QuotedJsString(std::string_view text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A line terminator inside a quoted literal is a syntax error: it is written as its escape.
    if (c == '\n' || c == '\r') {
      out += c == '\n' ? "\\n" : "\\r";
      continue;
    }
    std::string_view rest = text.substr(i);
    if (rest.starts_with("\u2028") || rest.starts_with("\u2029")) {
      out += rest[2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string QuotedJsLiterals(std::string_view text) {
  std::string out = "`";
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' || c == '`' || (c == '$' && i + 1 < text.size() && text[i + 1] == '{')) out += '\\';
    out += c;
  }
  return out + "`";
}

TDateTime FromJSDate(double ms) { return ms == 0 ? 0.0 : ms / 86400000.0 + UnixDateDelta; }

}  // namespace kestrova
