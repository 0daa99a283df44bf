// Common.Serialization.Context.cpp - the form's choice, the converter registry, the option rules
// and the value texts (numbers, dates, hexadecimal, variant type names) every form shares.
#include "Common.Serialization.Context.h"

#include <algorithm>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "Common.Internal.Text.h"
#include "Common.Utils.Text.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"
#include "Common.Serialization.Properties.h"

namespace kestrova {

TSerializableCollection::~TSerializableCollection() = default;
TSerializationContext::~TSerializationContext() = default;

bool TSerializationContext::IgnoreEmpty() const {
  return (SupportedOptions() & Options() & soIgnoreEmptyValues) != 0;
}

bool TSerializationContext::IgnoreDefaults() const {
  return (SupportedOptions() & fOptions & soIgnoreDefaults) != 0;
}

// ---------------------------------------------------------------------------------------------
// Context classes

namespace {
// Each form registers its class while the library starts.
struct TContextClasses {
  TSerializationContextClass JSON, XML, Binary;
};
TContextClasses& ContextClasses() {
  static TContextClasses classes;
  return classes;
}

struct TConverterRegistry {
  // Modules register while they start, possibly on several threads of a process that loads
  // libraries late; readers take the shared side. Entries are never removed, and the map's
  // nodes do not move, so a function found stays valid after the lock is released.
  std::shared_mutex Lock;
  std::atomic<bool> Any{false};
  std::unordered_map<std::string, TEnumerationToStringFunc> ToText;
  std::unordered_map<std::string, TEnumerationFromStringFunc> FromText;
};
TConverterRegistry& Converters() {
  static auto* r = new TConverterRegistry();  // lives to process end: libraries unload in any order
  return *r;
}
}  // namespace

const TSerializationContextClass& TSerializationContext::GetClass(TSerializationOptions options) {
  auto& c = ContextClasses();
  const TSerializationContextClass& cls = (options & soXML) ? c.XML : (options & soBinary) ? c.Binary : c.JSON;
  // Only code that runs before the library has started could see this.
  if (!cls.Create) throw Exception("Serialization: no form is registered for the options " + std::to_string(options));
  return cls;
}

void TSerializationContext::RegisterClass(TSerializationOption form, const TSerializationContextClass& cls) {
  auto& c = ContextClasses();
  if (form == soXML) c.XML = cls;
  else if (form == soBinary) c.Binary = cls;
  else if (form == soJSON) c.JSON = cls;
  else throw EArgumentException("A serialization form is soJSON, soXML or soBinary");
}

void TSerializationContext::RegisterCustomEnumerationConverter(const TEnumTypeInfo& type,
                                                               TEnumerationToStringFunc toText,
                                                               TEnumerationFromStringFunc fromText) {
  auto& r = Converters();
  std::unique_lock lock(r.Lock);
  r.ToText.emplace(type.Name(), std::move(toText));  // a type already registered keeps its first pair
  r.FromText.emplace(type.Name(), std::move(fromText));
  r.Any = true;
}

const TEnumerationToStringFunc* TSerializationContext::FindEnumerationToString(const TEnumTypeInfo& type) {
  auto& r = Converters();
  if (!r.Any) return nullptr;  // the usual case, without a lock
  std::shared_lock lock(r.Lock);
  auto it = r.ToText.find(type.Name());
  return it == r.ToText.end() || !it->second ? nullptr : &it->second;
}

const TEnumerationFromStringFunc* TSerializationContext::FindEnumerationFromString(const TEnumTypeInfo& type) {
  auto& r = Converters();
  if (!r.Any) return nullptr;
  std::shared_lock lock(r.Lock);
  auto it = r.FromText.find(type.Name());
  return it == r.FromText.end() || !it->second ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------------------------
// Shared value texts

std::string_view VarTypeSerializationName(uint16_t type) {
  switch (type) {
    case varEmpty: return "empty";
    case varNull: return "null";
    case varSmallint: return "small";
    case varInteger: return "int";
    case varSingle: return "single";
    case varDouble: return "double";
    case varCurrency: return "currency";
    case varDate: return "date";
    case varOleStr:
    case varString:
    case varUString: return "string";
    case varBoolean: return "bool";
    case varVariant: return "variant";
    case varShortInt: return "short";
    case varByte: return "byte";
    case varWord: return "word";
    case varUInt32: return "uint32";
    case varInt64: return "int64";
    case varUInt64: return "uint64";
    default: return {};
  }
}

bool VarTypeFromSerializationName(std::string_view name, uint16_t& type) {
  static const struct {
    std::string_view name;
    uint16_t type;
  } kNames[] = {{"empty", varEmpty},   {"null", varNull},         {"small", varSmallint},     {"int", varInteger},
                {"single", varSingle}, {"double", varDouble},     {"currency", varCurrency},  {"date", varDate},
                {"string", varUString}, {"oleString", varOleStr}, {"ansiString", varString}, {"bool", varBoolean},
                {"variant", varVariant}, {"short", varShortInt},  {"byte", varByte},          {"word", varWord},
                {"uint32", varUInt32}, {"int64", varInt64},       {"uint64", varUInt64}};
  for (const auto& n : kNames) {
    if (n.name != name) continue;
    type = n.type;
    return true;
  }
  return false;
}

std::string BytesToHex(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<uint8_t>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 15];
  }
  return out;
}

std::string HexToBytes(std::string_view hex) {
  auto digit = [&](char c) -> int {
    const int v = HexDigitValue(c);
    if (v < 0) throw EConvertError("'" + std::string(hex.substr(0, 64)) + "' is not a valid hexadecimal text");
    return v;
  };
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(digit(hex[2 * i]) * 16 + digit(hex[2 * i + 1]));
  return out;
}

size_t internal::ISO8601Text(TDateTime value, char* out) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(value, y, mo, d, h, mi, s, ms);
  // A date within a millisecond of zero would be written as the zero date's text, which reads
  // back as the empty date: it is written one millisecond after it instead.
  if (value != 0 && y == 1899 && mo == 12 && d == 30 && h == 0 && mi == 0 && s == 0 && ms == 0) ms = 1;
  if (y < 0 || y > 9999) return static_cast<size_t>(std::snprintf(out, 48, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", y, mo, d, h, mi, s, ms));
  auto put = [&out](int v, int width, size_t at) {
    for (int i = width - 1; i >= 0; --i, v /= 10) out[at + static_cast<size_t>(i)] = static_cast<char>('0' + v % 10);
  };
  std::memcpy(out, "0000-00-00T00:00:00.000Z", 24);
  put(y, 4, 0);
  put(mo, 2, 5);
  put(d, 2, 8);
  put(h, 2, 11);
  put(mi, 2, 14);
  put(s, 2, 17);
  put(ms, 3, 20);
  return 24;
}

std::string DateTimeToISO8601(TDateTime value) {
  char buf[48];
  return std::string(buf, internal::ISO8601Text(value, buf));
}

namespace {
bool Digits(std::string_view s, size_t& i, size_t n, int& out) {
  if (i + n > s.size()) return false;
  out = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  i += n;
  return true;
}
}  // namespace

bool TryISO8601ToDateTime(std::string_view s, TDateTime& value) {
  size_t i = 0;
  int y, mo, d;
  if (!Digits(s, i, 4, y) || i >= s.size() || s[i++] != '-' || !Digits(s, i, 2, mo) || i >= s.size() ||
      s[i++] != '-' || !Digits(s, i, 2, d))
    return false;
  TDateTime date;
  if (!TryEncodeDate(y, mo, d, date)) return false;
  int h = 0, mi = 0, sec = 0;
  double frac = 0;
  if (i < s.size() && (s[i] == 'T' || s[i] == 't' || s[i] == ' ')) {
    ++i;
    if (!Digits(s, i, 2, h) || i >= s.size() || s[i++] != ':' || !Digits(s, i, 2, mi)) return false;
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!Digits(s, i, 2, sec)) return false;
      if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        ++i;
        double scale = 0.1;
        size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
          frac += (s[i] - '0') * scale;
          scale /= 10;
          ++i;
        }
        if (i == start) return false;
      }
    }
    if (h > 24 || mi > 59 || sec > 59 || (h == 24 && (mi || sec || frac > 0))) return false;
  }
  double offsetMinutes = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i++] == '-' ? -1 : 1;
    int oh, om = 0;
    if (!Digits(s, i, 2, oh)) return false;
    if (i < s.size() && s[i] == ':') ++i;
    if (i < s.size() && !Digits(s, i, 2, om)) return false;
    offsetMinutes = sign * (oh * 60 + om);
  }
  if (i != s.size()) return false;
  double ms = std::round(frac * 1000);
  double dayPart = ((h * 60.0 + mi) * 60.0 + sec) * 1000.0 + ms;
  // On a linear day count first (the offset may cross midnight), then in the platform's encoding,
  // where days before day zero count backwards with the time as a positive fraction.
  double linear = date + dayPart / MSecsPerDay - offsetMinutes / (24.0 * 60.0);
  double day = std::floor(linear);
  double time = linear - day;
  value = day >= 0 ? day + time : day - time;
  return true;
}

std::string SerializationFloatToStr(double v) {
  char out[48];
  return std::string(out, internal::SerializationFloatText(v, out));
}

size_t internal::SerializationFloatText(double v, char* out) {
  auto literal = [out](std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return text.size();
  };
  if (std::isnan(v)) return literal("NAN");
  if (std::isinf(v)) return literal(v > 0 ? "INF" : "-INF");
  if (v == 0) return literal(std::signbit(v) ? "-0.0" : "0.0");
  // Zeros past the digits: the pieces below are copied in fixed lengths, and a copy that runs
  // past the digits brings zeros (the trailing ones of the integer part, the "0" of ".0").
  char digits[32];
  std::memset(digits, '0', sizeof digits);
  int exp;
  const auto n = static_cast<size_t>(internal::RoundTripDigits(v, digits, exp));

  char* o = out;
  *o = '-';
  o += v < 0;
  // Fixed notation while the integer part has at most 15 digits and the magnitude is >= 0.00001.
  if (exp <= 14 && exp >= 0) {
    const auto intDigits = static_cast<size_t>(exp) + 1;
    std::memcpy(o, digits, 16);
    o += intDigits;
    *o++ = '.';
    std::memcpy(o, digits + intDigits, 16);
    o += n > intDigits ? n - intDigits : 1;  // ".0" for a value without fraction
    return static_cast<size_t>(o - out);
  }
  if (exp < 0 && exp >= -5) {
    std::memcpy(o, "0.0000", 6);
    o += 1 - exp;
    std::memcpy(o, digits, 17);
    return static_cast<size_t>(o + n - out);
  }
  // Scientific notation takes no ".0": "1E20.0" would not read back as a number.
  *o++ = digits[0];
  if (n > 1) {
    *o++ = '.';
    std::memcpy(o, digits + 1, 16);
    o += n - 1;
  }
  *o++ = 'E';
  if (exp < 0) *o++ = '-';
  return static_cast<size_t>(std::to_chars(o, out + 48, exp < 0 ? -exp : exp).ptr - out);
}

void CheckDocumentSize(std::string_view form, int64_t size) {
  if (size <= kMaxDocumentSize) return;
  throw EMalformedInput("Serialization: the " + std::string(form) + " document of " + std::to_string(size) +
                            " bytes is larger than the cap of " + std::to_string(kMaxDocumentSize) + " bytes",
                        kMaxDocumentSize);
}

void SerializationNotAnInteger(std::string_view text) {
  throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

void SerializationUnsupportedVariant() { throw Exception("Serialization: Unsupported variant type"); }

void SerializationUnreadableVariant() { throw EMalformedInput("Serialization: Unsupported variant type"); }

namespace {
// A short decimal ("12345.75", "-0.5"), through ShortDecimalValue.
bool TryShortDecimal(std::string_view text, double& value) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool minus = *p == '-';
  p += minus;
  // The digits before the point and after it, each in a loop of its own; more than 15 could leave
  // the exact range (the sum wraps harmlessly before it is refused).
  uint64_t digits = 0;
  const char* const whole = p;
  for (unsigned d; p != end && (d = static_cast<unsigned char>(*p) - unsigned('0')) <= 9; ++p) digits = digits * 10 + d;
  ptrdiff_t count = p - whole, places = 0;
  if (p != end && *p == '.') {
    const char* const fraction = ++p;
    for (unsigned d; p != end && (d = static_cast<unsigned char>(*p) - unsigned('0')) <= 9; ++p)
      digits = digits * 10 + d;
    places = p - fraction;
    if (places == 0) return false;  // a point without any digit after it
    count += places;
  }
  if (p != end || count == 0 || count > internal::kShortDecimalDigits) return false;
  const double v = internal::ShortDecimalValue(digits, places);
  value = minus ? -v : v;
  return true;
}

// TrySerializationStrToFloat, also for the callers here (a call of the exported name would go
// through the symbol table).
inline bool TryStrToFloat(std::string_view text, double& value) {
  if (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '+' || text.back() == ' ' ||
                        text.back() == '\t')) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  }
  if (text.empty()) return false;
  if (TryShortDecimal(text, value)) return true;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  value = v;
  return true;
}
}  // namespace

int64_t SerializationTextToInt64(std::string_view text) {
  int64_t v;
  if (!internal::TryStrToInt64(text, v)) SerializationNotAnInteger(text);
  return v;
}

double SerializationTextToDouble(std::string_view text) {
  double d;
  if (!TryStrToFloat(text, d)) throw EConvertError("'" + std::string(text) + "' is not a valid floating point value");
  return d;
}

bool SerializationTextToBool(std::string_view text) {
  if (text.size() == 4 && SameText(text, "true")) return true;
  if (text.size() == 5 && SameText(text, "false")) return false;
  double d;
  if (TryStrToFloat(text, d)) return d != 0;
  throw EConvertError("'" + std::string(text) + "' is not a valid boolean value");
}

bool TrySerializationStrToFloat(std::string_view text, double& value) { return TryStrToFloat(text, value); }

}  // namespace kestrova
