// Common.Rtl.Format.cpp
#include "Common.Rtl.Format.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Internal.Text.h"

namespace kestrova {

namespace {

// The largest precision the float directives honour, as the platform's own conversion does.
constexpr int kMaxFloatPrecision = 18;

// Works through the format text once. Run copies the literal text and hands each directive to
// Directive, which reads its parts and lets Convert turn one argument into text. The methods share
// two cursors, fPos in the format and fArg in the arguments, so the order of the calls decides
// which argument is used. The object holds only views: the format and the arguments must outlive
// Run.
class TFormatter {
public:
  TFormatter(std::string_view fmt, std::span<const Variant> args) : fFmt(fmt), fArgs(args) {}

  std::string Run() {
    std::string out;
    out.reserve(fFmt.size() + 16);
    while (fPos < fFmt.size()) {
      size_t pct = fFmt.find('%', fPos);
      if (pct == std::string_view::npos) {
        out.append(fFmt.substr(fPos));
        break;
      }
      out.append(fFmt.substr(fPos, pct - fPos));
      fPos = pct + 1;
      // "%%" is recognised only when the two signs touch; in "%5%" the second sign reaches Convert
      // as a type and is refused. A lone "%" at the end of the text goes on to Directive, which
      // raises.
      if (fPos < fFmt.size() && fFmt[fPos] == '%') {
        out += '%';
        ++fPos;
        continue;
      }
      Directive(out);
    }
    return out;
  }

private:
  [[noreturn]] void Invalid() const {
    throw EConvertError("Format '" + std::string(fFmt) + "' invalid or incompatible with argument");
  }

  const Variant& NextArg() {
    // An index directive may have set fArg to any number, so the bound is checked here, at the
    // time of use.
    if (fArg >= fArgs.size()) throw EConvertError("No argument for format '" + std::string(fFmt) + "'");
    return fArgs[fArg++];
  }

  static bool IsInteger(const Variant& v) {
    switch (v.Type()) {
      case varSmallint:
      case varInteger:
      case varShortInt:
      case varByte:
      case varWord:
      case varUInt32:
      case varInt64:
      case varUInt64: return true;
      default: return false;
    }
  }

  // Integer variants are not widened: "%f" with an integer argument raises.
  static bool IsFloat(const Variant& v) {
    return v.Type() == varSingle || v.Type() == varDouble || v.Type() == varCurrency || v.Type() == varDate;
  }

  // A decimal number or "*" (its value from the next argument); nothing when neither is there.
  std::optional<int64_t> Number() {
    if (fPos < fFmt.size() && fFmt[fPos] == '*') {
      ++fPos;
      const Variant& v = NextArg();
      if (!IsInteger(v)) Invalid();
      // Unsigned values are capped while still unsigned, so a huge one becomes INT32_MAX and not a
      // negative number.
      if (v.Type() == varUInt64 || v.Type() == varUInt32) return static_cast<int64_t>(std::min<uint64_t>(v.RawUInt(), INT32_MAX));
      // The range is symmetric, so Directive can negate a negative width without overflow.
      return std::clamp<int64_t>(v.RawInt(), -INT32_MAX, INT32_MAX);
    }
    if (fPos >= fFmt.size() || fFmt[fPos] < '0' || fFmt[fPos] > '9') return std::nullopt;
    int64_t n = 0;
    while (fPos < fFmt.size() && fFmt[fPos] >= '0' && fFmt[fPos] <= '9') {
      n = n * 10 + (fFmt[fPos++] - '0');
      // Testing after each digit keeps n far below the limit of int64_t however many digits
      // follow. A written number that is too large raises, while one from "*" is clamped.
      if (n > INT32_MAX) Invalid();
    }
    return n;
  }

  // Reads the parts in their fixed order: index, "-", width, precision, type. The first number is
  // ambiguous until the next character is seen: in "%1:-8s" the 1 is followed by ":" and is an
  // index, while in "%8s" the 8 is already the width.
  void Directive(std::string& out) {
    bool left = false;
    std::optional<int64_t> width = Number();
    if (fPos < fFmt.size() && fFmt[fPos] == ':') {
      if (!width || *width < 0) Invalid();
      // Moves the shared argument cursor, so later directives go on from here: "%1:s %s" takes
      // arguments 1 and 2, counted from 0.
      fArg = static_cast<size_t>(*width);
      ++fPos;
      width.reset();
    }
    // Without a width so far, either no number was there or it was the index; only then may "-"
    // and a width still follow.
    if (!width) {
      if (fPos < fFmt.size() && fFmt[fPos] == '-') {
        left = true;
        ++fPos;
      }
      width = Number();
    }
    if (width && *width < 0) {  // a negative "*" width pads on the right
      left = true;
      width = -*width;
    }
    int64_t prec = -1;  // none
    if (fPos < fFmt.size() && fFmt[fPos] == '.') {
      ++fPos;
      std::optional<int64_t> p = Number();
      prec = !p ? 0 : *p < 0 ? -1 : *p;  // "." alone is 0; a negative "*" precision is none
    }
    if (fPos >= fFmt.size()) Invalid();
    char type = fFmt[fPos++];
    // The "*" arguments have been taken by now, so the value comes after them: "%*.*f" with 8, 2
    // and 3.14159 gives "3.14" behind four blanks.
    std::string text = Convert(type, NextArg(), prec);
    // The width counts UTF-16 units, not the bytes of the text, so text outside ASCII is padded by
    // its unit count.
    size_t len = Utf16Length(text);
    if (width && static_cast<size_t>(*width) > len) {
      std::string pad(static_cast<size_t>(*width) - len, ' ');
      text = left ? text + pad : pad + text;
    }
    out += text;
  }

  // The unsigned view of an integer argument: 32-bit kinds wrap at 2^32, 64-bit ones at 2^64.
  static uint64_t Unsigned(const Variant& v) {
    switch (v.Type()) {
      case varInt64: return static_cast<uint64_t>(v.RawInt());
      case varUInt64: return v.RawUInt();
      case varByte:
      case varWord:
      case varUInt32: return v.RawUInt();
      // The other signed kinds are all widened to 32 bits: -1 gives 4294967295, or "ffffffff" with
      // x, even when it is a 16-bit value.
      default: return static_cast<uint32_t>(v.RawInt());
    }
  }

  // Takes digits without a sign; the caller puts the minus in front afterwards, so -5 with
  // precision 3 gives "-005".
  static std::string ZeroPad(std::string digits, int64_t prec) {
    if (prec > 0 && static_cast<size_t>(prec) > digits.size()) digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
    return digits;
  }

  static double FloatOf(const Variant& v) {
    // A currency variant holds its amount as an integer in ten-thousandths: 12345 stands for
    // 1.2345.
    return v.Type() == varCurrency ? static_cast<double>(v.RawInt()) / 10000.0 : v.RawDouble();
  }

  // The decimal digits of a magnitude as the platform rounds them: the 17 significant digits
  // of the double first, then half away from zero at the place asked for (so 2.5 gives "3" and
  // 0.125 with two decimals "0.13"). Value = 0.Digits * 10^Exp.
  struct TDecimal {
    std::string Digits;
    int Exp = 0;
  };

  // The magnitude must be finite and without a sign, as the digits are taken from fixed places of
  // the printed text. 1234.5 prints as "1.2345000000000000e+03" and gives the digits 12345
  // followed by zeros, with Exp 4. Zero gives seventeen zeros and Exp 1.
  static TDecimal ToDecimal(double magnitude) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.16e", magnitude);  // "d.dddddddddddddddde+xx"
    TDecimal x;
    x.Digits = std::string(1, buf[0]) + std::string(buf + 2, 16);
    x.Exp = std::atoi(std::strchr(buf, 'e') + 1) + 1;
    return x;
  }

  // Keeps the first n digits, rounding the rest away; n <= 0 leaves no digit (or a carried "1").
  static void RoundTo(TDecimal& x, int n) {
    if (n >= static_cast<int>(x.Digits.size())) return;
    // With n = 0 the first digit alone decides: 0.5 without decimals becomes a carried "1". With n
    // below 0 the value is under a tenth of the last place and can't round up.
    bool up = n >= 0 && x.Digits[static_cast<size_t>(n)] >= '5';
    x.Digits.resize(static_cast<size_t>(std::max(n, 0)));
    if (!up) return;
    for (size_t i = x.Digits.size(); i-- > 0;) {
      if (x.Digits[i] != '9') {
        ++x.Digits[i];
        return;
      }
      x.Digits[i] = '0';
    }
    // All kept digits were 9 and are now 0, so the number grows by one place: 9.99 to one decimal
    // keeps "99", turns it into "100" and raises Exp from 1 to 2, which reads 10.0.
    x.Digits.insert(0, 1, '1');
    ++x.Exp;
  }

  // The fixed and grouped forms: a value that rounds to zero has no minus sign.
  static std::string Fixed(double d, int prec, bool grouped) {
    TDecimal x = ToDecimal(std::fabs(d));
    // Exp digits stand before the point, so Exp + prec is the count to keep: 1234.5 with two
    // decimals keeps six.
    RoundTo(x, x.Exp + prec);
    // Places outside the stored digits read as 0. That supplies the zeros after the point in 0.05,
    // where the index starts below zero, and those past the last digit held.
    auto digit = [&](int i) { return i >= 0 && i < static_cast<int>(x.Digits.size()) ? x.Digits[static_cast<size_t>(i)] : '0'; };
    std::string intPart;
    for (int i = 0; i < x.Exp; ++i) intPart += digit(i);
    if (intPart.empty()) intPart = "0";
    std::string s;
    for (size_t i = 0; i < intPart.size(); ++i) {
      // A comma goes before a digit when the count of digits from it to the end is a multiple of
      // three: 1234 becomes "1,234".
      if (grouped && i > 0 && (intPart.size() - i) % 3 == 0) s += ',';
      s += intPart[i];
    }
    if (prec > 0) {
      s += '.';
      for (int i = 0; i < prec; ++i) s += digit(x.Exp + i);
    }
    // The sign is decided on the finished text, after rounding: -0.004 with two decimals is
    // "0.00".
    bool neg = std::signbit(d) && s.find_first_not_of("0.,") != std::string::npos;
    return neg ? "-" + s : s;
  }

  // "-d.dddE+ddd" with prec significant digits and at least three exponent digits.
  static std::string Scientific(double d, int prec) {
    TDecimal x = ToDecimal(std::fabs(d));
    bool zero = x.Digits.find_first_not_of('0') == std::string::npos;
    RoundTo(x, prec);
    // Cuts the extra digit a carry leaves, and fills with zeros when more digits are wanted than
    // there are. 999.96 with four digits becomes "10000" with Exp 4, is cut to "1000" and reads
    // "1.000E+003".
    x.Digits.resize(static_cast<size_t>(prec), '0');
    int exp = zero ? 0 : x.Exp - 1;
    std::string s = std::signbit(d) && !zero ? "-" : "";
    s += x.Digits[0];
    if (prec > 1) s += "." + x.Digits.substr(1);
    std::string e = std::to_string(exp < 0 ? -exp : exp);
    if (e.size() < 3) e.insert(0, 3 - e.size(), '0');
    return s + "E" + (exp < 0 ? "-" : "+") + e;
  }

  // Returns true with the finished text for NaN and the infinities, which must not reach
  // ToDecimal: their printed form has no exponent to find. Precision and the money sign don't
  // apply to them, but Directive still pads them to the width.
  static bool Special(double d, std::string& text) {
    if (std::isnan(d)) return text = "NAN", true;
    if (std::isinf(d)) return text = d > 0 ? "INF" : "-INF", true;
    return false;
  }

  // The case of the type letter matters only for x and X. An unknown letter raises, but only after
  // its argument has been taken, so a missing argument is reported first.
  std::string Convert(char type, const Variant& v, int64_t prec) {
    switch (type) {
      case 'd':
      case 'D': {
        if (!IsInteger(v)) Invalid();
        if (v.Type() == varUInt64 || v.Type() == varUInt32) return ZeroPad(std::to_string(v.RawUInt()), prec);
        int64_t n = v.RawInt();
        // Negating in unsigned arithmetic also covers the lowest 64-bit value, whose magnitude
        // 9223372036854775808 has no signed form.
        uint64_t mag = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
        return (n < 0 ? "-" : "") + ZeroPad(std::to_string(mag), prec);
      }
      case 'u':
      case 'U':
        if (!IsInteger(v)) Invalid();
        return ZeroPad(std::to_string(Unsigned(v)), prec);
      case 'x':
      case 'X': {
        if (!IsInteger(v)) Invalid();
        char buf[24];
        std::snprintf(buf, sizeof buf, type == 'x' ? "%llx" : "%llX", static_cast<unsigned long long>(Unsigned(v)));
        return ZeroPad(buf, prec);
      }
      case 's':
      case 'S': {
        if (v.IsArray()) Invalid();
        std::string s;
        try {
          s = VarToStr(v);
        } catch (const EVariantError&) {
          // A variant that can't be converted is reported as a format error, so the caller sees
          // EConvertError here and not EVariantError.
          Invalid();
        }
        // Precision 0, also written as "." alone, gives an empty text; only a missing or negative
        // precision leaves the text whole.
        return prec >= 0 ? TruncateUtf16(s, static_cast<size_t>(prec)) : s;
      }
      case 'f':
      case 'F':
      case 'n':
      case 'N':
      case 'm':
      case 'M':
      case 'e':
      case 'E':
      case 'g':
      case 'G': return ConvertFloat(static_cast<char>(type | 0x20), v, prec);
      case 'p':
      case 'P': {
        const void* p;
        switch (v.Type()) {
          // An empty variant counts as the null pointer and prints as sixteen zeros.
          case varEmpty: p = nullptr; break;
          case varObject: p = v.RawObject(); break;
          case varUnknown:
          case varDispatch: p = v.RawInterface(); break;
          default:
            if (v.Type() < varScriptFirst || v.Type() > varScriptLast) Invalid();
            p = v.RawInterface();
        }
        char buf[24];
        std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
        return buf;
      }
      default: Invalid();
    }
  }

  std::string ConvertFloat(char type, const Variant& v, int64_t prec) {
    if (!IsFloat(v)) Invalid();
    double d = FloatOf(v);
    std::string text;
    if (Special(d, text)) return text;
    bool general = type == 'e' || type == 'g';
    // Without a precision, e and g take 15 significant digits and the others two decimals. The cap
    // applies to the precision alone; the width is not limited by it.
    int p = static_cast<int>(prec < 0 ? (general ? 15 : 2) : std::min<int64_t>(prec, kMaxFloatPrecision));
    switch (type) {
      case 'f': return Fixed(d, p, false);
      case 'n': return Fixed(d, p, true);
      case 'm': {
        std::string g = Fixed(d, p, true);
        return g[0] == '-' ? "-$" + g.substr(1) : "$" + g;
      }
      // For e and g the precision counts significant digits, so 0 is raised to 1.
      case 'e': return Scientific(d, std::max(p, 1));
      default: return FloatToStrG(d, std::max(p, 1));
    }
  }

  // At most n UTF-16 code units, never half of a surrogate pair.
  static std::string TruncateUtf16(const std::string& s, size_t n) {
    size_t units = 0;
    size_t pos = 0;
    while (pos < s.size()) {
      size_t at = pos;
      size_t u = Utf16Units(NextCodePoint(s, pos));
      if (units + u > n) return s.substr(0, at);
      units += u;
    }
    return s;
  }

  std::string_view fFmt;
  std::span<const Variant> fArgs;
  size_t fPos = 0;
  size_t fArg = 0;
};

}  // namespace

// The list's elements live until the call returns, and the formatter is gone by then, so its span
// stays valid.
std::string Format(std::string_view fmt, std::initializer_list<Variant> args) {
  return TFormatter(fmt, std::span<const Variant>(args.begin(), args.size())).Run();
}

std::string Format(std::string_view fmt, const std::vector<Variant>& args) {
  return TFormatter(fmt, std::span<const Variant>(args)).Run();
}

// ---- FormatFloat --------------------------------------------------------------------------------

namespace {

// |value| as decimal digits: value = 0.Digits x 10^Exponent (no digits: zero).
struct TDecimalDigits {
  std::string Digits;
  int Exponent = 0;
  bool IsZero() const { return Digits.empty(); }
};

// The value must be finite; FormatFloat turns NaN and the infinities away beforehand. The sign is
// dropped, so callers look at the value itself for it. 1234.5 gives the digits "12345" and
// Exponent 4.
TDecimalDigits DecimalDigits(double value) {
  TDecimalDigits d;
  if (value == 0) return d;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.17e", std::fabs(value));  // 18 significant digits: d.ddd...e+XX
  const char* p = buf;
  d.Digits.push_back(*p++);
  if (*p == '.') ++p;
  while (*p && *p != 'e') d.Digits.push_back(*p++);
  d.Exponent = std::atoi(p + 1) + 1;
  while (!d.Digits.empty() && d.Digits.back() == '0') d.Digits.pop_back();
  return d;
}

// Keeps decimals digits after the point, rounding half away from zero.
void RoundDecimals(TDecimalDigits& d, int decimals) {
  if (d.IsZero()) return;
  const int keep = d.Exponent + decimals;
  // The value is below a tenth of the last place kept, as 0.04 without decimals, so it is zero
  // whatever its digits are.
  if (keep < 0) {
    d = {};
    return;
  }
  if (keep >= static_cast<int>(d.Digits.size())) return;
  const bool up = d.Digits[static_cast<size_t>(keep)] >= '5';
  d.Digits.resize(static_cast<size_t>(keep));
  if (up) {
    int i = keep - 1;
    while (i >= 0 && d.Digits[static_cast<size_t>(i)] == '9') d.Digits[static_cast<size_t>(i--)] = '0';
    // The carry ran through all kept digits: 9.96 to one decimal goes from "99" to "100" with
    // Exponent 2, and the zeros are then stripped to "1", which still reads 10.
    if (i < 0) {
      d.Digits.insert(d.Digits.begin(), '1');
      ++d.Exponent;
    } else {
      ++d.Digits[static_cast<size_t>(i)];
    }
  }
  while (!d.Digits.empty() && d.Digits.back() == '0') d.Digits.pop_back();
  // Nothing left means zero, and its exponent must be cleared too, as FormatSection takes the
  // number of integer digits from it.
  if (d.Digits.empty()) d = {};
}

// The digit at a position counted from the first integer digit (exponent - 1 is the last one).
char DigitAt(const TDecimalDigits& d, int index) {
  if (index < 0 || index >= static_cast<int>(d.Digits.size())) return '0';
  return d.Digits[static_cast<size_t>(index)];
}

// The sections of a pattern, split at ";" outside quotes.
std::vector<std::string_view> PatternSections(std::string_view format) {
  std::vector<std::string_view> out;
  size_t start = 0;
  char quote = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ';') {
      out.push_back(format.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(format.substr(start));
  return out;
}

struct TPattern {
  int IntPlaceholders = 0;
  int MinIntDigits = 0;  // placeholders from the first integer 0 to the point
  int Decimals = 0;      // decimal placeholders
  int MinDecimals = 0;   // up to the last decimal 0
  bool Thousands = false;
  bool Scientific = false;
  int ExponentDigits = 0;
};

// Collects the counts that FormatSection needs before it can write its first character. "#,##0.00"
// gives four integer placeholders, one least integer digit, two decimals of which both are always
// written, and grouping.
TPattern ReadPattern(std::string_view section) {
  TPattern p;
  bool afterPoint = false;
  int firstIntZero = -1;
  for (size_t i = 0; i < section.size(); ++i) {
    char c = section[i];
    if (c == '"' || c == '\'') {
      size_t end = section.find(c, i + 1);
      // An unclosed quote runs to the end of the section, which ends the loop.
      i = end == std::string_view::npos ? section.size() : end;
      continue;
    }
    // After the exponent sign, zeros belong to the exponent and must not count as decimals.
    if (p.Scientific) {
      if (c == '0') ++p.ExponentDigits;
      continue;
    }
    if (c == '0' || c == '#') {
      if (afterPoint) {
        ++p.Decimals;
        if (c == '0') p.MinDecimals = p.Decimals;
      } else {
        if (c == '0' && firstIntZero < 0) firstIntZero = p.IntPlaceholders;
        ++p.IntPlaceholders;
      }
    } else if (c == '.') {
      afterPoint = true;
    } else if (c == ',' && !afterPoint) {
      p.Thousands = true;
    } else if ((c == 'E' || c == 'e') && i + 1 < section.size() && (section[i + 1] == '+' || section[i + 1] == '-')) {
      p.Scientific = true;
      ++i;
    }
  }
  // Every integer placeholder from the first 0 on demands a digit, even a later "#": "#0#" needs
  // two.
  p.MinIntDigits = firstIntZero < 0 ? 0 : p.IntPlaceholders - firstIntZero;
  return p;
}

// Works in two passes: it rounds and lays out the digits by the pattern's counts, then walks the
// section again and puts them among the literals. withSign is false for the negative and zero
// sections, which show the sign in their own way.
std::string FormatSection(std::string_view section, double value, bool withSign) {
  const TPattern p = ReadPattern(section);
  TDecimalDigits d = DecimalDigits(value);
  int exponent = 0;
  if (p.Scientific) {
    const int intDigits = std::max(1, p.IntPlaceholders);
    if (!d.IsZero()) {
      // The exponent takes what is left after the integer placeholders have their digits: 12345 by
      // "0.00E+00" has five integer digits, one goes before the point, and the result is
      // "1.23E+04".
      exponent = d.Exponent - intDigits;
      d.Exponent = intDigits;
      RoundDecimals(d, p.Decimals);
      // 9.996 with two decimals rounds to 10.00; moving the point back gives "1.00E+01".
      if (d.Exponent > intDigits) {  // rounded up to one digit more
        ++exponent;
        d.Exponent = intDigits;
      }
    }
  } else {
    RoundDecimals(d, p.Decimals);
  }

  std::string integer;
  for (int i = 0; i < d.Exponent; ++i) integer += DigitAt(d, i);
  if (d.IsZero()) integer.clear();
  // Padding comes before grouping, so the added zeros are grouped as well: 12 by "0,000" gives
  // "0,012".
  if (static_cast<int>(integer.size()) < p.MinIntDigits) integer.insert(0, p.MinIntDigits - integer.size(), '0');
  if (p.Thousands && integer.size() > 3) {
    std::string grouped;
    for (size_t i = 0; i < integer.size(); ++i) {
      if (i > 0 && (integer.size() - i) % 3 == 0) grouped += ',';
      grouped += integer[i];
    }
    integer = grouped;
  }
  std::string fraction;
  for (int j = 0; j < p.Decimals; ++j) fraction += DigitAt(d, d.Exponent + j);
  while (static_cast<int>(fraction.size()) > p.MinDecimals && fraction.back() == '0') fraction.pop_back();

  std::string out;
  // The minus goes before everything, literals included, and is left out when the value has
  // rounded to zero.
  if (withSign && value < 0 && !d.IsZero()) out += '-';
  bool integerWritten = false;
  bool afterPoint = false;
  size_t decimalIndex = 0;
  // The first integer placeholder writes the whole integer part and the later ones nothing, so a
  // number with more digits than placeholders loses none. A literal between placeholders therefore
  // follows all the digits: 12 by "0-0" gives "12-".
  auto writeInteger = [&] {
    if (!integerWritten) out += integer;
    integerWritten = true;
  };
  for (size_t i = 0; i < section.size(); ++i) {
    char c = section[i];
    if (c == '"' || c == '\'') {
      size_t end = section.find(c, i + 1);
      if (end == std::string_view::npos) end = section.size();
      out.append(section.substr(i + 1, end - i - 1));
      i = end;
      continue;
    }
    if ((c == '0' || c == '#') && !afterPoint) {
      writeInteger();
    } else if ((c == '0' || c == '#') && afterPoint) {
      if (decimalIndex < fraction.size()) out += fraction[decimalIndex];
      ++decimalIndex;
    } else if (c == '.' && !afterPoint) {
      // The point writes the integer part even without a placeholder before it: 12.5 by ".00"
      // gives "12.50".
      writeInteger();
      afterPoint = true;
      if (!fraction.empty()) out += FormatSettings().DecimalSeparator;
    } else if (c == ',' && !afterPoint) {
      // grouping is done with the digits
    } else if ((c == 'E' || c == 'e') && i + 1 < section.size() && (section[i + 1] == '+' || section[i + 1] == '-')) {
      writeInteger();
      out += c;
      // A negative exponent shows its minus under "E+" and "E-" alike; the pattern's sign only
      // decides about the plus.
      if (exponent < 0) {
        out += '-';
      } else if (section[i + 1] == '+') {
        out += '+';
      }
      std::string digits = std::to_string(exponent < 0 ? -exponent : exponent);
      size_t zeros = 0;
      size_t j = i + 2;
      while (j < section.size() && section[j] == '0') ++zeros, ++j;
      if (digits.size() < zeros) digits.insert(0, zeros - digits.size(), '0');
      out += digits;
      // Continues after the exponent's zeros, which would otherwise be taken for placeholders
      // again.
      i = j - 1;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// The section is chosen by the value before rounding: -0.001 by "0.00;(0.00)" gives "(0.00)", and
// a third section would not be used for it.
std::string FormatFloat(std::string_view format, double value) {
  if (format.empty() || std::isnan(value) || std::isinf(value)) return FloatToStrG(value, 15);
  std::vector<std::string_view> sections = PatternSections(format);
  if (value < 0 && sections.size() >= 2 && !sections[1].empty()) return FormatSection(sections[1], value, false);
  if (value == 0 && sections.size() >= 3 && !sections[2].empty()) return FormatSection(sections[2], value, false);
  // Reached with an empty first section, as in ";(0)" for a positive value, which then has no
  // pattern of its own.
  if (sections[0].empty()) return FloatToStrG(value, 15);
  return FormatSection(sections[0], value, true);
}

}  // namespace kestrova
