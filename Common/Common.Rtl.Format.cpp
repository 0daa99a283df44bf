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

#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Internal.Text.h"

namespace kestrova {

namespace {

// The largest precision the float directives honour, as the platform's own conversion does.
constexpr int kMaxFloatPrecision = 18;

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

  static bool IsFloat(const Variant& v) {
    return v.Type() == varSingle || v.Type() == varDouble || v.Type() == varCurrency || v.Type() == varDate;
  }

  // A decimal number or "*" (its value from the next argument); nothing when neither is there.
  std::optional<int64_t> Number() {
    if (fPos < fFmt.size() && fFmt[fPos] == '*') {
      ++fPos;
      const Variant& v = NextArg();
      if (!IsInteger(v)) Invalid();
      if (v.Type() == varUInt64 || v.Type() == varUInt32) return static_cast<int64_t>(std::min<uint64_t>(v.RawUInt(), INT32_MAX));
      return std::clamp<int64_t>(v.RawInt(), -INT32_MAX, INT32_MAX);
    }
    if (fPos >= fFmt.size() || fFmt[fPos] < '0' || fFmt[fPos] > '9') return std::nullopt;
    int64_t n = 0;
    while (fPos < fFmt.size() && fFmt[fPos] >= '0' && fFmt[fPos] <= '9') {
      n = n * 10 + (fFmt[fPos++] - '0');
      if (n > INT32_MAX) Invalid();
    }
    return n;
  }

  void Directive(std::string& out) {
    bool left = false;
    std::optional<int64_t> width = Number();
    if (fPos < fFmt.size() && fFmt[fPos] == ':') {
      if (!width || *width < 0) Invalid();
      fArg = static_cast<size_t>(*width);
      ++fPos;
      width.reset();
    }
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
    std::string text = Convert(type, NextArg(), prec);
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
      default: return static_cast<uint32_t>(v.RawInt());
    }
  }

  static std::string ZeroPad(std::string digits, int64_t prec) {
    if (prec > 0 && static_cast<size_t>(prec) > digits.size()) digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
    return digits;
  }

  static double FloatOf(const Variant& v) {
    return v.Type() == varCurrency ? static_cast<double>(v.RawInt()) / 10000.0 : v.RawDouble();
  }

  // The decimal digits of a magnitude as the platform rounds them: the 17 significant digits
  // of the double first, then half away from zero at the place asked for (so 2.5 gives "3" and
  // 0.125 with two decimals "0.13"). Value = 0.Digits * 10^Exp.
  struct TDecimal {
    std::string Digits;
    int Exp = 0;
  };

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
    x.Digits.insert(0, 1, '1');
    ++x.Exp;
  }

  // The fixed and grouped forms: a value that rounds to zero has no minus sign.
  static std::string Fixed(double d, int prec, bool grouped) {
    TDecimal x = ToDecimal(std::fabs(d));
    RoundTo(x, x.Exp + prec);
    auto digit = [&](int i) { return i >= 0 && i < static_cast<int>(x.Digits.size()) ? x.Digits[static_cast<size_t>(i)] : '0'; };
    std::string intPart;
    for (int i = 0; i < x.Exp; ++i) intPart += digit(i);
    if (intPart.empty()) intPart = "0";
    std::string s;
    for (size_t i = 0; i < intPart.size(); ++i) {
      if (grouped && i > 0 && (intPart.size() - i) % 3 == 0) s += ',';
      s += intPart[i];
    }
    if (prec > 0) {
      s += '.';
      for (int i = 0; i < prec; ++i) s += digit(x.Exp + i);
    }
    bool neg = std::signbit(d) && s.find_first_not_of("0.,") != std::string::npos;
    return neg ? "-" + s : s;
  }

  // "-d.dddE+ddd" with prec significant digits and at least three exponent digits.
  static std::string Scientific(double d, int prec) {
    TDecimal x = ToDecimal(std::fabs(d));
    bool zero = x.Digits.find_first_not_of('0') == std::string::npos;
    RoundTo(x, prec);
    x.Digits.resize(static_cast<size_t>(prec), '0');
    int exp = zero ? 0 : x.Exp - 1;
    std::string s = std::signbit(d) && !zero ? "-" : "";
    s += x.Digits[0];
    if (prec > 1) s += "." + x.Digits.substr(1);
    std::string e = std::to_string(exp < 0 ? -exp : exp);
    if (e.size() < 3) e.insert(0, 3 - e.size(), '0');
    return s + "E" + (exp < 0 ? "-" : "+") + e;
  }

  static bool Special(double d, std::string& text) {
    if (std::isnan(d)) return text = "NAN", true;
    if (std::isinf(d)) return text = d > 0 ? "INF" : "-INF", true;
    return false;
  }

  std::string Convert(char type, const Variant& v, int64_t prec) {
    switch (type) {
      case 'd':
      case 'D': {
        if (!IsInteger(v)) Invalid();
        if (v.Type() == varUInt64 || v.Type() == varUInt32) return ZeroPad(std::to_string(v.RawUInt()), prec);
        int64_t n = v.RawInt();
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
          Invalid();
        }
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
    int p = static_cast<int>(prec < 0 ? (general ? 15 : 2) : std::min<int64_t>(prec, kMaxFloatPrecision));
    switch (type) {
      case 'f': return Fixed(d, p, false);
      case 'n': return Fixed(d, p, true);
      case 'm': {
        std::string g = Fixed(d, p, true);
        return g[0] == '-' ? "-$" + g.substr(1) : "$" + g;
      }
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

std::string Format(std::string_view fmt, std::initializer_list<Variant> args) {
  return TFormatter(fmt, std::span<const Variant>(args.begin(), args.size())).Run();
}

std::string Format(std::string_view fmt, const std::vector<Variant>& args) {
  return TFormatter(fmt, std::span<const Variant>(args)).Run();
}

}  // namespace kestrova
