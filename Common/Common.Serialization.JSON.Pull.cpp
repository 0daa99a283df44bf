// Common.Serialization.JSON.Pull.cpp - the JSON reader that is pulled token by token. Its checks
// and their order follow RapidJSON's reader (the form's tree parser), so that an error names the
// same byte and fault either way: NUL ends the text, a string refuses raw control characters and
// bad escapes, a number refuses what RapidJSON's range checks refuse.
#include <rapidjson/error/en.h>

#include <cstring>

#include "Common.Internal.JSONPull.h"
#include "Common.Internal.Text.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova::internal {

namespace {

// Gives -1 for NUL and the closing quote too, so a caller that stops at the first negative result
// cannot run past the end of the text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Appends cp as one to four UTF-8 bytes and advances the caller's pointer past them; 0x20AC
// becomes E2 82 AC. It checks neither room nor range, so the caller provides for both.
void PutUtf8(char*& out, uint32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// RapidJSON refuses a number as too big by the arithmetic of its conversion (an integer part
// beyond about 308 digits, a positive exponent beyond 308 less the fraction digits it used), even
// when it hands the number on as text. The same arithmetic, on a number already known to be
// well formed.
bool TooBigForRapidJSON(const char* s) {
  const bool minus = *s == '-';
  if (minus) ++s;
  unsigned i = 0;
  uint64_t i64 = 0;
  bool use64bit = false;
  int significandDigit = 0;
  if (*s == '0') {
    ++s;
  } else {
    i = static_cast<unsigned>(*s++ - '0');
    // These are the 32-bit bounds without their last digit, and last is that digit. At 4294967296,
    // i is 429496729 and the next digit '6' exceeds '5', so the count moves to 64 bits before i
    // can wrap.
    const unsigned limit = minus ? 214748364u : 429496729u;
    const char last = minus ? '8' : '5';
    while (IsJSONDigit(*s)) {
      if (i >= limit && (i != limit || *s > last)) {
        i64 = i;
        use64bit = true;
        break;
      }
      i = i * 10 + static_cast<unsigned>(*s++ - '0');
      ++significandDigit;
    }
  }
  bool useDouble = false;
  double d = 0;
  if (use64bit) {
    // The same split for 64 bits: 18446744073709551615 still fits as an integer, or
    // 9223372036854775808 after a minus. One more than either goes on as a double.
    const uint64_t limit = minus ? 0x0CCCCCCCCCCCCCCCull : 0x1999999999999999ull;
    const char last = minus ? '8' : '5';
    while (IsJSONDigit(*s)) {
      if (i64 >= limit && (i64 != limit || *s > last)) {
        d = static_cast<double>(i64);
        useDouble = true;
        break;
      }
      i64 = i64 * 10 + static_cast<unsigned>(*s++ - '0');
      ++significandDigit;
    }
  }
  if (useDouble) {
    while (IsJSONDigit(*s)) {
      // Tested before the multiplication, so d stays finite. A 1 with 308 zeros passes, since d is
      // about 1e307 at the last digit; a 2 with 308 zeros is refused.
      if (d >= 1.7976931348623157e307) return true;
      d = d * 10 + (*s++ - '0');
    }
  }
  int64_t expFrac = 0;
  if (*s == '.') {
    ++s;
    if (!useDouble) {
      if (!use64bit) i64 = i;
      // Fraction digits go into the integer until it exceeds 2^53 - 1, and each one used lowers
      // expFrac.
      while (IsJSONDigit(*s) && i64 <= 0x1FFFFFFFFFFFFFull) {
        i64 = i64 * 10 + static_cast<unsigned>(*s++ - '0');
        --expFrac;
        if (i64 != 0) ++significandDigit;
      }
      d = static_cast<double>(i64);
    }
    while (IsJSONDigit(*s)) {
      // Once 17 significant digits are counted, further ones are passed over and leave expFrac
      // alone, so they do not move the exponent bound below.
      if (significandDigit < 17) {
        d = d * 10.0 + (*s++ - '0');
        --expFrac;
        if (d > 0.0) ++significandDigit;
      } else {
        ++s;
      }
    }
  }
  if (*s != 'e' && *s != 'E') return false;
  ++s;
  if (*s == '-') return false;  // negative exponents are never refused
  if (*s == '+') ++s;
  // expFrac is zero or negative, so each fraction digit used raises the bound by one: for 1.5e309
  // the bound is 309 and the number passes, while 1.5e310 is refused.
  const int64_t maxExp = 308 - expFrac;
  int64_t exp = *s++ - '0';
  while (IsJSONDigit(*s)) {
    exp = exp * 10 + (*s++ - '0');
    // Leaving at the first excess also keeps exp from overflowing on a very long exponent.
    if (exp > maxExp) return true;
  }
  return false;
}
}  // namespace

std::string JSONTooDeepText(int maxDepth) {
  return "objects and arrays nested deeper than " + std::to_string(maxDepth) + " levels";
}

// The text must have a NUL at text + size: the scanning loops stop at that character and do not
// compare with fEnd. It must also outlive the parser's use, since number texts are returned as
// views into it.
TJSONPullParser::TJSONPullParser(const char* text, size_t size, size_t offset, int maxDepth)
    : fText(text), fEnd(text + size), fPos(text), fOffset(offset), fMaxDepth(maxDepth) {}

void FailJSONUtf8(size_t offset) {
  throw EMalformedInput("Serialization: Malformed JSON at byte " + std::to_string(offset) + ": invalid UTF-8",
                        static_cast<int64_t>(offset));
}

void TJSONPullParser::CheckUtf8(const char* first, const char* end) const {
  if (const size_t bad = FindInvalidUtf8({first, static_cast<size_t>(end - first)}); bad != std::string_view::npos)
    FailJSONUtf8(OffsetOf(first + bad));
}

void TJSONPullParser::Fail(const char* at, std::string_view what) const {
  // A text that is no UTF-8 says so first, wherever its syntax fails: the tree parser checks the
  // encoding of the whole text before it reads any of it.
  CheckUtf8(fText, fEnd);
  const size_t offset = OffsetOf(at);
  // A NUL before fEnd is part of the input and gets its own message; the one at fEnd is the
  // terminator, where the caller's message stands.
  const std::string why = at < fEnd && *at == '\0' ? std::string("a NUL character in the text") : std::string(what);
  throw EMalformedInput("Serialization: Malformed JSON at byte " + std::to_string(offset) + ": " + why,
                        static_cast<int64_t>(offset));
}

void TJSONPullParser::Fail(const char* at, rapidjson::ParseErrorCode code) const {
  Fail(at, rapidjson::GetParseError_En(code));
}

void TJSONPullParser::OtherValue(TJSONPullValue& v) {
  switch (*fPos) {
    case 'n':
      Literal("null");
      v.Kind = TJSONPullKind::Null;
      return;
    case 't':
      Literal("true");
      v.Kind = TJSONPullKind::True;
      return;
    case 'f':
      Literal("false");
      v.Kind = TJSONPullKind::False;
      return;
    default: Fail(fPos, rapidjson::kParseErrorValueInvalid);  // where RapidJSON's number reader stops
  }
}

// The caller has already matched the first letter. A mismatch is reported at the first wrong
// character, byte 3 of "nulx"; what follows a complete word is not looked at here.
void TJSONPullParser::Literal(std::string_view word) {
  ++fPos;
  for (size_t k = 1; k < word.size(); ++k, ++fPos)
    if (*fPos != word[k]) Fail(fPos, rapidjson::kParseErrorValueInvalid);
}

// Takes the first character after the opening quote and leaves fPos behind the closing one. The
// returned view points into a buffer held by fDecoded, not into the text.
std::string_view TJSONPullParser::DecodeString(const char* first) {
  // Decoded text is never longer than its escaped form.
  const char* close = first;
  while (*close != '"' && *close != '\0') close += *close == '\\' && close[1] != '\0' ? 2 : 1;
  // Checking the whole raw string first lets an encoding error in it win over a bad escape that
  // stands earlier.
  CheckUtf8(first, close);
  auto& room = fDecoded.emplace_back(new char[static_cast<size_t>(close - first) + 4]);
  char* out = room.get();
  const char* p = first;
  for (;;) {
    const char c = *p;
    if (c == '"') {
      fPos = p + 1;
      return {room.get(), static_cast<size_t>(out - room.get())};
    }
    if (c == '\\') {
      const char* escape = p;  // errors of an escape name its backslash
      const char e = p[1];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: Fail(escape, rapidjson::kParseErrorStringEscapeInvalid);
      }
      if (e != 'u') {
        *out++ = plain;
        p += 2;
        continue;
      }
      p += 2;
      // Reads four digits at p and moves p past them; the second half of a surrogate pair uses it
      // again.
      auto hex4 = [&] {
        uint32_t cp = 0;
        for (int k = 0; k < 4; ++k, ++p) {
          const int h = HexValue(*p);
          if (h < 0) Fail(escape, rapidjson::kParseErrorStringUnicodeEscapeInvalidHex);
          cp = cp * 16 + static_cast<uint32_t>(h);
        }
        return cp;
      };
      uint32_t cp = hex4();
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (p[0] != '\\' || p[1] != 'u') Fail(escape, rapidjson::kParseErrorStringUnicodeSurrogateInvalid);
        p += 2;
        const uint32_t low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) Fail(escape, rapidjson::kParseErrorStringUnicodeSurrogateInvalid);
        cp = (((cp - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
      }
      PutUtf8(out, cp);
      continue;
    }
    // Without the unsigned cast, bytes from 0x80 up would count as control characters where char
    // is signed.
    if (static_cast<unsigned char>(c) < 0x20)
      Fail(p, c == '\0' ? rapidjson::kParseErrorStringMissQuotationMark : rapidjson::kParseErrorStringEscapeInvalid);
    *out++ = c;
    ++p;
  }
}

// Finishes a number whose integer digits end at p, with sum holding their value. slow asks for the
// range check at the end; the result is the number's text, sign included.
std::string_view TJSONPullParser::NumberRest(const char* start, const char* p, bool slow, TJSONPullValue& v,
                                             uint64_t sum) {
  v.Shape = TJSONPullValue::TShape::Other;
  if (*p == '.') {
    const char* const fraction = ++p;
    if (!IsJSONDigit(*p)) Fail(p, rapidjson::kParseErrorNumberMissFraction);
    // Steps back because the loop increments before it tests, so the first fraction digit enters
    // sum as well.
    --p;
    while (IsJSONDigit(*++p)) sum = sum * 10 + static_cast<uint64_t>(*p - '0');
    const bool minus = *start == '-';
    // Counts digits without sign and point. For -12.50 that is 6 - 1 - 1 = 4, with sum 1250 and
    // two fraction digits. A longer number may have wrapped sum, but then sum is not used.
    if (const ptrdiff_t count = p - start - minus - 1;
        count <= kShortDecimalDigits && *p != 'e' && *p != 'E' && !slow) {
      const double d = ShortDecimalValue(sum, p - fraction);
      v.Decimal = minus ? -d : d;
      v.Shape = TJSONPullValue::TShape::Decimal;
    }
  }
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+') {
      ++p;
      // Only an exponent without a minus can make a number too big, so a negative one leaves slow
      // as it was.
      slow = true;
    } else if (*p == '-') {
      ++p;
    } else {
      slow = true;
    }
    if (!IsJSONDigit(*p)) Fail(p, rapidjson::kParseErrorNumberMissExponent);
    while (IsJSONDigit(*++p)) {}
  }
  // Comes after the syntax checks because TooBigForRapidJSON assumes a well-formed number.
  if (slow && TooBigForRapidJSON(start)) Fail(start, rapidjson::kParseErrorNumberTooBig);
  fPos = p;
  return {start, static_cast<size_t>(p - start)};
}

void TJSONPullParser::Enter(const char* afterBracket) {
  // Tested before the increment and before the closing bracket is looked for, so even an empty
  // container one level too deep is refused.
  if (fDepth >= fMaxDepth) Fail(afterBracket, JSONTooDeepText(fMaxDepth));
  ++fDepth;
}

// True leaves fPos at the first member or item with the depth raised. False means an empty
// container, already consumed and the depth restored, so Next must not be called for it.
bool TJSONPullParser::Open(const TJSONPullValue& container) {
  const bool object = container.Kind == TJSONPullKind::Object;
  fPos = container.Start + 1;
  Enter(fPos);
  SkipBlanks();
  if (*fPos == (object ? '}' : ']')) {
    ++fPos;
    --fDepth;
    return false;
  }
  return true;
}

void TJSONPullParser::NotAnEnd(bool object) const {
  Fail(fPos, object ? rapidjson::kParseErrorObjectMissCommaOrCurlyBracket
                    : rapidjson::kParseErrorArrayMissCommaOrSquareBracket);
}

// Passes over a container without recursion and adds the number of values inside it, at all
// levels, to count: {"a":1,"b":[2,3]} adds 4. A plain value needs nothing, as its text is already
// consumed.
void TJSONPullParser::Skip(const TJSONPullValue& value, uint32_t& count) {
  if (!value.IsContainer() || !Open(value)) return;
  // The containers being skipped, innermost last (true: an object); at the start of a member or
  // item of the innermost one.
  const size_t bottom = fSkipStack.size();
  fSkipStack.push_back(value.Kind == TJSONPullKind::Object);
  for (;;) {
    if (fSkipStack.back()) Key();
    const TJSONPullValue v = Value();
    ++count;
    if (v.IsContainer() && Open(v)) {
      fSkipStack.push_back(v.Kind == TJSONPullKind::Object);
      continue;
    }
    // One value may end several containers, so each one that closes is popped and its parent asked
    // next. The test against bottom must precede the next back(), which could otherwise meet an
    // empty stack or an entry from before this call.
    while (!Next(fSkipStack.back())) {
      fSkipStack.pop_back();
      if (fSkipStack.size() == bottom) return;
    }
  }
}

// Only blanks may follow the root value. Stopping at a NUL is not enough: it must be the one at
// fEnd, or the rest of the input would be dropped silently.
void TJSONPullParser::End() {
  SkipBlanks();
  if (*fPos != '\0') Fail(fPos, rapidjson::kParseErrorDocumentRootNotSingular);
  if (fPos < fEnd) Fail(fPos, "a NUL character in the text");
}

}  // namespace kestrova::internal
