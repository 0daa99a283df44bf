// Common.Internal.JSONPull.h - a JSON reader that is pulled token by token (private to the common
// library): the JSON form reads members and items with it as the walk asks for them, without a
// tree. It refuses exactly what the form's tree parser (RapidJSON) refuses, at the same byte and
// with the same words, so that a text fails alike whichever way it is read.
#pragma once

#include <emmintrin.h>
#include <rapidjson/error/error.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::internal {

//! The kinds of JSON values.
enum class TJSONPullKind : uint8_t { Null, False, True, Number, String, Object, Array };

//! One value as the parser met it: a scalar is read whole (Text is a number's text as written or a
//! string's decoded UTF-8); a container is left at its bracket (Start) for Open or Skip.
struct TJSONPullValue {
  TJSONPullKind Kind = TJSONPullKind::Null;
  //! How far the parser summed a number's digits as it read them.
  enum class TShape : uint8_t {
    Other,    //!< not at all: convert its text
    Integer,  //!< at most 18 digits, no fraction or exponent: the value is in Integer
    Decimal,  //!< at most 15 digits with a fraction, no exponent: the value is in Decimal
  } Shape = TShape::Other;
  std::string_view Text;
  const char* Start = nullptr;
  union {
    int64_t Integer = 0;
    double Decimal;  //!< the correctly rounded value, as a conversion of the text gives it
  };
  bool IsContainer() const { return Kind == TJSONPullKind::Object || Kind == TJSONPullKind::Array; }
};

//! A decimal digit, as JSON numbers hold them.
inline bool IsJSONDigit(char c) { return c >= '0' && c <= '9'; }

class TJSONPullParser {
public:
  //! The text ends at a NUL character: text[size] must be one (a std::string's). offset is where
  //! the text begins in the document, for the offsets that errors name; maxDepth caps the nesting.
  TJSONPullParser(const char* text, size_t size, size_t offset, int maxDepth);

  //! The next value (blanks before it skipped).
  TJSONPullValue Value() {
    TJSONPullValue v;
    Value(v);
    return v;
  }
  //! The same into v, field by field (a value built whole and copied stalls on the copy).
  void Value(TJSONPullValue& v) {
    const char* p = fPos;
    ValueAt(p, v);
    fPos = p;
  }
  //! The key of the next member and its colon (blanks skipped), at the start of a member.
  std::string_view Key() {
    const char* p = fPos;
    const std::string_view key = KeyAt(p);
    fPos = p;
    return key;
  }
  //! After a member or item: true when a comma follows (read), false at the container's end (its
  //! bracket read); raises otherwise.
  bool Next(bool object) {
    const char* p = fPos;
    const bool more = NextAt(p, object);
    fPos = p;
    return more;
  }
  //! The next member (its key) or item of an open container and its value, after the separator
  //! unless it is the first; false at the container's end. The position stays in a register
  //! meanwhile: kept in the parser, every store the caller makes would make it load it again.
  [[gnu::always_inline]] bool Member(bool object, bool first, std::string_view& key, TJSONPullValue& v) {
    const char* p = fPos;
    if (!first && !NextAt(p, object)) {
      fPos = p;
      return false;
    }
    if (object) key = KeyAt(p);
    ValueAt(p, v);
    fPos = p;
    return true;
  }
  //! Opens the container the value left at its bracket; false when it is empty (its end read).
  bool Open(const TJSONPullValue& container);
  //! Skips a value whole; the values it holds (not itself) are added to count.
  void Skip(const TJSONPullValue& value, uint32_t& count);
  //! After the top value: only blanks may follow.
  void End();

  //! The position (a value left at its bracket is there).
  const char* Position() const { return fPos; }
  //! The document offset of a position.
  size_t OffsetOf(const char* at) const { return fOffset + static_cast<size_t>(at - fText); }
  //! Raises EMalformedInput at the position: for a NUL character inside the text, that it is one.
  [[noreturn]] void Fail(const char* at, std::string_view what) const;
  [[noreturn]] void Fail(const char* at, rapidjson::ParseErrorCode code) const;

private:
  static void SkipBlanksAt(const char*& p) {
    while (static_cast<unsigned char>(*p) <= ' ' && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  }
  void SkipBlanks() { SkipBlanksAt(fPos); }
  [[gnu::always_inline]] void ValueAt(const char*& p, TJSONPullValue& v) {
    SkipBlanksAt(p);
    v.Start = p;
    switch (*p) {
      case '"':
        v.Kind = TJSONPullKind::String;
        v.Text = StringAt(p);
        return;
      case '{': v.Kind = TJSONPullKind::Object; return;
      case '[': v.Kind = TJSONPullKind::Array; return;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        v.Kind = TJSONPullKind::Number;
        v.Text = NumberAt(p, v);
        return;
      default:
        fPos = p;
        OtherValue(v);
        p = fPos;
    }
  }
  [[gnu::always_inline]] std::string_view KeyAt(const char*& p) {
    SkipBlanksAt(p);
    if (*p != '"') [[unlikely]]
      Fail(p, rapidjson::kParseErrorObjectMissName);
    const std::string_view key = StringAt(p);
    SkipBlanksAt(p);
    if (*p != ':') [[unlikely]]
      Fail(p, rapidjson::kParseErrorObjectMissColon);
    ++p;
    return key;
  }
  [[gnu::always_inline]] bool NextAt(const char*& p, bool object) {
    SkipBlanksAt(p);
    if (*p == ',') {
      ++p;
      return true;
    }
    if (*p != (object ? '}' : ']')) [[unlikely]] {
      fPos = p;
      NotAnEnd(object);
    }
    ++p;
    --fDepth;
    return false;
  }
  // The string at p (its quotation mark): the run up to the first quotation mark, backslash or
  // control character is found 16 bytes at a time (the text's closing NUL may be among them);
  // the usual string ends there.
  // Its bytes are checked as UTF-8 on the way: outside strings the parser takes ASCII alone, so a
  // text read to its end was checked whole.
  [[gnu::always_inline]] std::string_view StringAt(const char*& p) {
    const char* first = p + 1;
    const char* q = first;
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
    unsigned high = 0;  // bytes of 0x80 and above met
    for (;;) {
      if (q + 16 > fEnd + 1) {
        unsigned bytes = 0;
        for (; *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20; ++q) bytes |= static_cast<unsigned char>(*q);
        high |= bytes & 0x80;
        break;
      }
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                        _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
      const unsigned highs = static_cast<unsigned>(_mm_movemask_epi8(v));
      if (const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop))) {
        const unsigned at = static_cast<unsigned>(__builtin_ctz(mask));
        high |= highs & ((1u << at) - 1);
        q += at;
        break;
      }
      high |= highs;
      q += 16;
    }
    if (*q != '"') [[unlikely]] {
      const std::string_view decoded = DecodeString(first);
      p = fPos;
      return decoded;
    }
    if (high) [[unlikely]]
      CheckUtf8(first, q);
    p = q + 1;
    return {first, static_cast<size_t>(q - first)};
  }
  // A number as RapidJSON reads it: a minus, 0 or digits from 1, a fraction, an exponent; the
  // rare long or exponent forms are checked against its range out of line. The digits are summed
  // as they are passed, so that the usual number needs no second look (v's Shape).
  [[gnu::always_inline]] std::string_view NumberAt(const char*& at, TJSONPullValue& v) {
    const char* start = at;
    const char* p = at;
    const bool minus = *p == '-';
    p += minus;
    uint64_t sum = 0;  // wraps past 19 digits, when it is not used
    const char* const digits = p;
    if (*p == '0') {
      ++p;
    } else if (*p >= '1' && *p <= '9') {
      sum = static_cast<uint64_t>(*p - '0');
      while (IsJSONDigit(*++p)) sum = sum * 10 + static_cast<uint64_t>(*p - '0');
      if (p - digits > 300) [[unlikely]] {
        v.Shape = TJSONPullValue::TShape::Other;
        return NumberRestAt(at, start, p, true, v, 0);
      }
    } else {
      Fail(p, rapidjson::kParseErrorValueInvalid);
    }
    if (*p == '.' || *p == 'e' || *p == 'E') return NumberRestAt(at, start, p, false, v, sum);
    v.Shape = p - digits <= 18 ? TJSONPullValue::TShape::Integer : TJSONPullValue::TShape::Other;
    v.Integer = static_cast<int64_t>(minus ? 0 - sum : sum);  // negated unsigned: a long sum wraps, unused
    at = p;
    return {start, static_cast<size_t>(p - start)};
  }
  std::string_view NumberRestAt(const char*& at, const char* start, const char* p, bool slow, TJSONPullValue& v,
                                uint64_t sum) {
    const std::string_view number = NumberRest(start, p, slow, v, sum);
    at = fPos;
    return number;
  }
  // From the fraction or exponent at p on; sum is that of the digits before it.
  std::string_view NumberRest(const char* start, const char* p, bool slow, TJSONPullValue& v, uint64_t sum);
  std::string_view DecodeString(const char* first);
  // Raises the encoding's error at the first byte from first to end that begins no valid UTF-8 sequence.
  void CheckUtf8(const char* first, const char* end) const;
  void OtherValue(TJSONPullValue& v);
  void Literal(std::string_view word);
  void Enter(const char* afterBracket);
  [[noreturn]] void NotAnEnd(bool object) const;

  const char* fText;
  const char* fEnd;
  const char* fPos;
  size_t fOffset;
  int fMaxDepth;
  int fDepth = 0;
  // Strings with escapes, decoded: they stay where they are until the parser goes.
  std::vector<std::unique_ptr<char[]>> fDecoded;
  std::vector<bool> fSkipStack;
};

//! The words of the tree parser for objects and arrays nested too deep, and for a top value of the
//! wrong kind.
std::string JSONTooDeepText(int maxDepth);
inline constexpr std::string_view kJSONNotAnObjectText = "the text is no JSON object";
//! Raises the error of a JSON text that is no UTF-8, at the document offset of its first bad byte.
[[noreturn]] void FailJSONUtf8(size_t offset);

}  // namespace kestrova::internal
