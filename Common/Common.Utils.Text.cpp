// Common.Utils.Text.cpp
#include "Common.Utils.Text.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include "Common.Internal.Text.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Types.Transliteration.h"

namespace kestrova {

namespace {
// Changes, splits, quotes and tests UTF-8 text, and makes and increments 32-digit hex identifiers.
// Functions that look at characters walk the text with NextCodePoint, which moves a byte position
// on; several keep the old position as well, so that a character they leave alone is copied with
// its original bytes. A TSysCharSet covers the characters below 256, so code tests c < 256 before
// asking it. Positions reported to callers count UTF-16 code units from 1, not bytes. The
// functions share no changing state; their static tables are constant.
constexpr char kPathDelim = '/';

// The text with its first character mapped, the rest as it is or lower-cased.
std::string MapFirstChar(std::string_view text, bool restLower, char32_t (*map)(char32_t) noexcept) {
  // Lower-casing covers the whole text and comes before the first character is mapped, so the
  // mapping has the last word: "hELLO" with restLower and the upper-case map gives "Hello".
  std::string s = restLower ? UnicodeLowerCase(text) : std::string(text);
  if (s.empty()) return s;
  size_t pos = 0;
  // Moves pos past the first character, which may take several bytes, so that substr(pos) starts
  // at the second one.
  char32_t first = NextCodePoint(s, pos);
  return Utf8Char(map(first)) + s.substr(pos);
}
}  // namespace

TSysCharSet MakeCharSet(std::u32string_view chars) {
  TSysCharSet set;
  for (char32_t c : chars)
    if (c < 256) set.set(c);
  // Characters from 256 up have no place in the set and are dropped without an error.
  return set;
}

// ---- identifiers ----------------------------------------------------------------------------

std::string NewGuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw Exception("The random number generator failed");
  // A random (version 4, RFC 4122 variant) GUID.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits become 10, so the 17th digit of the text is 8, 9, a or b; the line above
  // makes the 13th digit 4.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // The bytes in order as lower-case hex digits; written directly, since every condition item and
  // log row of a request draws one.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(32, '0');
  for (size_t i = 0; i < sizeof b; ++i) {
    // The high four bits come first: a byte 0x4F is written as "4f".
    text[2 * i] = kDigits[b[i] >> 4];
    text[2 * i + 1] = kDigits[b[i] & 0x0F];
  }
  return text;
}

std::string NewUnicodeGuid() { return NewGuid(); }

std::string IncrementHex(std::string_view hex) {
  std::u16string units = Utf8ToUtf16(hex);
  // The length is counted in UTF-16 units, which lets the loop below take two units per byte
  // without a bounds check.
  if (units.size() != 32) throw Exception("Input must be a 32-character hexadecimal string.");
  unsigned char bytes[16];
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexDigitValue(units[2 * i]);
    int lo = HexDigitValue(units[2 * i + 1]);
    if (hi < 0 || lo < 0)
      throw EConvertError("'$" + Utf16ToUtf8(units.substr(2 * i, 2)) + "' is not a valid integer value");
    bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  // Adds one to a 128-bit number with its highest byte first. A byte that wraps to 0 carries into
  // the one before it: an ending "00ff" becomes "0100". Thirty-two f digits wrap around to all
  // zeros.
  for (size_t i = 16; i-- > 0;)
    if (++bytes[i] != 0) break;  // no carry further
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  // The result has lower-case digits, whatever the case of the input.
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
    // Remembers where the character starts, so that its own bytes can be copied when it is kept.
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
  // Built once, on the first call: the listed punctuation and the control characters 0 to 31. The
  // slash is not among them, so a path keeps its directories: "a:b/c?" gives "a_b/c_".
  static const TSysCharSet builtIn = [] {
    TSysCharSet s = MakeCharSet(U"\"*:<>?|");
    for (unsigned c = 0; c < 32; ++c) s.set(c);
    return s;
  }();
  // The caller's characters add to the built-in ones and cannot take them away. Trimming comes
  // after this step, so a tab at either end has already become "_" and is kept.
  std::string s = StringReplaceChars(text, U'_', builtIn | extra);
  for (char& c : s)
    if (c == '/') c = kPathDelim;
  return std::string(Trim(s));
}

std::string AdjustForJavaScript(std::string_view text, const TSysCharSet& /*extra*/) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = NextCodePoint(text, pos);
    // Only ASCII letters, digits and "_" pass; other letters allowed in JavaScript names are
    // replaced too.
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    // An identifier cannot begin with a digit, so a digit is refused while out is still empty:
    // "1a-b2" gives "_a_b2". An empty text stays empty.
    if (ok && !(out.empty() && c >= '0' && c <= '9'))
      out += static_cast<char>(c);
    else
      out.append(Utf16Units(c), '_');  // one per UTF-16 code unit
  }
  return out;
}

std::vector<std::string> SplitString(std::string_view text, char32_t separator) {
  std::vector<std::string> parts;
  // An empty text gives no parts at all, not one empty part.
  if (text.empty()) return parts;
  const std::string sep = Utf8Char(separator);
  size_t start = 0;
  for (;;) {
    // A search by bytes is enough, because the UTF-8 form of one character cannot match in the
    // middle of another.
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) break;
    parts.emplace_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  // What follows the last separator is always a part, even when empty: "a,,b," gives "a", "", "b"
  // and "".
  parts.emplace_back(text.substr(start));
  return parts;
}

std::string SeparateLeft(std::string_view text, std::string_view separator) {
  // Cuts at the first separator: "a=b=c" gives "a" here and "b=c" from SeparateRight. Both return
  // the whole text when there is no separator.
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
    // Decodes into next, so b stays at the start of the first character to be kept.
    if (!isTrimmed(NextCodePoint(text, next))) break;
    b = next;
  }
  // The end: walk the remaining characters, remembering where the last kept one ends.
  size_t e = b;
  // UTF-8 is decoded forwards, so the end is found without stepping back. Trimming "x" from
  // "xaxbx" starts at b = 1; e becomes 2 after "a" and 4 after "b", which leaves "axb". When
  // nothing is kept, e stays equal to b and the result is empty.
  for (size_t pos = b; pos < text.size();)
    if (!isTrimmed(NextCodePoint(text, pos))) e = pos;
  return std::string(text.substr(b, e - b));
}

bool AnsiSameText(std::string_view a, std::string_view b) { return UnicodeSameText(a, b); }

// ---- script literals ------------------------------------------------------------------------

std::string DoubleQuotedStr(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string QuotedJsString(std::string_view text, char quote) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(1, quote);
  out.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    // A line terminator inside a quoted literal is a syntax error: it is written as its escape.
    switch (c) {
      // The continue statements go on with the next byte of the loop, past the tests below.
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // Only the quote that delimits the literal is escaped; the other kind stays as it is.
    if (c == quote) {
      out += '\\';
      out += c;
      continue;
    }
    if (u < 0x20 || u == 0x7f) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
      continue;
    }
    const std::string_view rest = text.substr(i);
    // JavaScript before ES2019 also counted these two separators as line terminators in a string.
    // Their UTF-8 forms differ in the third byte alone, A8 or A9; skipping two bytes here and one
    // in the loop header passes over all three.
    if (rest.starts_with("\u2028") || rest.starts_with("\u2029")) {
      out += rest[2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    // Inside an HTML script element the characters "</script" would end the script, even within a
    // literal. The escape "\/" reads back as "/", so the value of the string does not change.
    if (rest.starts_with("</")) {
      out += "<\\/";
      ++i;
      continue;
    }
    // Bytes of other multi-byte characters arrive here one by one and pass unchanged.
    out += c;
  }
  return out + quote;
}

std::string QuotedJsLiterals(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "`";
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    // A template turns CR and CR LF into LF: a CR is written as its escape to come back as CR.
    if (c == '\r') {
      out += "\\r";
      continue;
    }
    // Line feeds and tabs read back as themselves; other control characters (a NUL ends the
    // source text for some readers) are written as escapes.
    if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7f) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
      continue;
    }
    // A "$" has a meaning only before "{", so "$5 ${x}" becomes "$5 \${x}" with the first sign
    // untouched. The length test keeps a "$" at the very end from looking past the text.
    if (c == '\\' || c == '`' || (c == '$' && i + 1 < text.size() && text[i + 1] == '{')) out += '\\';
    out += c;
  }
  return out + "`";
}

// Divides by the milliseconds of a day and moves the start from 1970 to that of TDateTime:
// 86400000 gives UnixDateDelta + 1. Zero stays 0.0 instead of becoming the first day of 1970.
TDateTime FromJSDate(double ms) { return ms == 0 ? 0.0 : ms / 86400000.0 + UnixDateDelta; }

// ---- text tests ------------------------------------------------------------------------------

namespace {
// The position (from 1, in UTF-16 code units) of the first character at or after start for
// which wanted(in set) holds; -1 when none.
int32_t IndexOfCharWhere(std::string_view text, const TSysCharSet& set, int32_t start, bool inSet) {
  // A start below 1 counts as 1. The walk still begins at the first character, since the UTF-16
  // position has to be counted from there.
  const int32_t from = std::max(start, 1);
  int32_t position = 1;
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = NextCodePoint(text, pos);
    // A character from 256 up counts as outside the set, so StrIndexOfCharNot can stop at it and
    // StrIndexOfChar cannot.
    if (position >= from && (c < 256 && set.test(c)) == inSet) return position;
    // A character beyond U+FFFF counts as two: in "a", such a character and "b", the "b" is at
    // position 4.
    position += static_cast<int32_t>(Utf16Units(c));
  }
  return -1;
}
}  // namespace

int32_t StrIndexOfChar(std::string_view text, const TSysCharSet& set, int32_t start) {
  return IndexOfCharWhere(text, set, start, true);
}

int32_t StrIndexOfCharNot(std::string_view text, const TSysCharSet& set, int32_t start) {
  return IndexOfCharWhere(text, set, start, false);
}

int64_t HexToInt(std::string_view text) {
  uint64_t value = 0;
  // from_chars accepts no "0x", sign or leading blank, and stops at the first character that is no
  // hex digit; the test of end below turns such a stop into an error. A value beyond 64 bits fails
  // through ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    throw EConvertError("'x" + std::string(text) + "' is not a valid integer value");
  // The 64 bits are kept as they are, so sixteen F digits give -1.
  return static_cast<int64_t>(value);
}

bool IsNumber(std::string_view text) {
  int64_t v;
  // The value is parsed in 64 bits so that the 32-bit limits can be tested: "2147483647" passes
  // and "2147483648" does not. v is read only after a successful parse.
  return internal::TryStrToInt64(text, v) && v >= INT32_MIN && v <= INT32_MAX;
}

bool IsPositiveNumber(std::string_view text) {
  int64_t v;
  // Zero passes as well.
  return internal::TryStrToInt64(text, v) && v >= 0 && v <= INT32_MAX;
}

bool IsAlphaNumeric(std::string_view text) noexcept {
  // An empty text passes. Bytes of non-ASCII letters fail, as the ranges cover ASCII alone.
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

std::string WideTrimEx(std::string_view text, std::u16string_view chars, int32_t high) {
  std::u32string trimmed;
  // high is the last index used, as in an array bound: 1 takes the first two characters and -1
  // takes none, which leaves the text untrimmed. A high beyond the end is cut to the size of
  // chars.
  for (int32_t i = 0; i <= high && i < static_cast<int32_t>(chars.size()); ++i) trimmed += chars[static_cast<size_t>(i)];
  return TrimEx(text, trimmed);
}

// Touches the apostrophe alone: "it's" becomes "it\'s", and Js2NativeEcsape turns it back. Other
// backslashes stay as they are.
std::string Native2JsEcsape(std::string_view text) { return ReplaceAll(std::string(text), "'", "\\'"); }

std::string Js2NativeEcsape(std::string_view text) { return ReplaceAll(std::string(text), "\\'", "'"); }

// ---- characters and transliteration ----------------------------------------------------------

int32_t WideCountChar(char16_t ch, std::string_view text) {
  int32_t n = 0;
  for (size_t pos = 0; pos < text.size();)
    if (NextCodePoint(text, pos) == ch) ++n;
  return n;
}

void WideReplaceChar(char16_t ch, std::string_view replacement, std::string& text) {
  // Without a match the text is left as it is and nothing is allocated.
  if (text.find(Utf8Char(ch)) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    size_t at = pos;
    if (NextCodePoint(text, pos) == ch) {
      out.append(replacement);
    } else {
      out.append(text, at, pos - at);
    }
  }
  // text is not changed before this point, so replacement may be a view into it while out is being
  // built.
  text.swap(out);
}

namespace {
// The second test rules out characters without case, such as digits, which are their own
// upper-case form.
bool IsLatinCapital(char16_t c) { return UnicodeUpperChar(c) == c && UnicodeLowerChar(c) != c; }
}  // namespace

std::string CyrillicToLatin(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    size_t at = pos;
    char32_t c = NextCodePoint(text, pos);
    // Stays null for a character the table does not hold; its bytes are then copied unchanged.
    const TCyrillicToLatinRow* row = nullptr;
    for (const TCyrillicToLatinRow& r : TCyrillicToLatinChars) {
      if (r.Cyrillic != c) continue;
      // A digraph letter has two rows: the one whose letters share the first one's case.
      if (r.Latin2 == 0 || IsLatinCapital(r.Latin1) == IsLatinCapital(r.Latin2)) {
        row = &r;
        break;
      }
    }
    if (!row) {
      out.append(text, at, pos - at);
      continue;
    }
    AppendUtf8(out, row->Latin1);
    if (row->Latin2) AppendUtf8(out, row->Latin2);
  }
  return out;
}

std::string LatinToCyrillic(std::string_view text) {
  // Decoded up front so that the loop can look one character ahead by index.
  const std::u32string chars = Utf8ToUtf32(text);
  std::string out;
  out.reserve(text.size() * 2);
  for (size_t i = 0; i < chars.size();) {
    const char32_t c = chars[i];
    const bool digraphStart = c == U'L' || c == U'l' || c == U'N' || c == U'n' || c == U'D' || c == U'd';
    // Zero when c starts no digraph or ends the text; it then matches the rows with an empty
    // Latin2, which are the single letters.
    const char32_t next = digraphStart && i + 1 < chars.size() ? chars[i + 1] : 0;
    const TCyrillicToLatinRow* row = nullptr;
    for (const TCyrillicToLatinRow& r : TCyrillicToLatinChars)
      if (r.Latin1 == c && r.Latin2 == next) {
        row = &r;
        break;
      }
    // Taken from the pair search alone, before the fallback below can set row, so a fallback match
    // moves on by one character and the next one is converted in its own right.
    size_t consumed = row && row->Latin2 ? 2 : 1;
    if (!row) {
      // The letter could start a digraph but the next one does not complete it. The first row with
      // this Latin1 is taken whatever its Latin2, so the order of the table decides the result.
      for (const TCyrillicToLatinRow& r : TCyrillicToLatinChars)
        if (r.Latin1 == c) {
          row = &r;
          break;
        }
    }
    // A character without a row is written back unchanged.
    AppendUtf8(out, row ? row->Cyrillic : c);
    i += consumed;
  }
  return out;
}

}  // namespace kestrova
