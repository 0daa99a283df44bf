// Common.Rtl.SysUtils.cpp - key functions of the run-time error classes, number texts,
// hexadecimal digits and the shared small helpers.
#include "Common.Rtl.SysUtils.h"

#include <cxxabi.h>
#include <sys/mman.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "Common.Internal.Text.h"

namespace kestrova {

namespace {

std::string DemangledClassName(const std::type_info& type) {
  const char* mangled = type.name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // Only the class's own name: no namespaces, no template arguments' namespaces.
  size_t angle = name.find('<');
  size_t cut = name.rfind("::", angle == std::string::npos ? std::string::npos : angle);
  if (cut != std::string::npos) name = name.substr(cut + 2);
  return name;
}

}  // namespace

std::string ClassNameOf(const std::type_info& type) {
  // Each thread keeps the names it made: a result set names its class whenever it is written, and
  // demangling it each time was a tenth of writing one. A thread meets few classes, each once.
  // Kept by their mangled names, not their type_info, which a library unloaded later would free.
  thread_local std::vector<std::pair<std::string, std::string>> names;
  const char* mangled = type.name();
  for (const auto& [known, name] : names)
    if (std::strcmp(known.c_str(), mangled) == 0) return name;
  std::string name = DemangledClassName(type);
  if (names.size() < 64) names.emplace_back(mangled, name);
  return name;
}

// ---- large blocks ---------------------------------------------------------------------------

namespace {
constexpr size_t kHugePage = size_t(2) << 20;
// Below this a block reuses heap memory; above it the heap would map fresh 4 KiB pages anyway.
constexpr size_t kMappedBlock = size_t(4) << 20;

size_t MappedLength(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }
}  // namespace

void* AllocateLargeBlock(size_t bytes, bool zeroed) {
  if (bytes < kMappedBlock) {
    void* block = ::operator new(bytes);
    if (zeroed) std::memset(block, 0, bytes);
    return block;
  }
  // Map one huge page more than needed and give back the unaligned ends, so that the block starts
  // on a huge-page boundary.
  const size_t length = MappedLength(bytes);
  void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto base = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (base + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  if (aligned > base) ::munmap(raw, aligned - base);
  if (const uintptr_t tail = base + kHugePage - aligned) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);  // a hint: without huge pages it fails harmlessly
  return reinterpret_cast<void*>(aligned);
}

void FreeLargeBlock(void* memory, size_t bytes) noexcept {
  if (!memory) return;
  if (bytes < kMappedBlock) {
    ::operator delete(memory);
    return;
  }
  ::munmap(memory, MappedLength(bytes));
}

int HexDigitValue(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a') + 10;
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A') + 10;
  return -1;
}

// ---- number texts ---------------------------------------------------------------------------

namespace {
// The significant digits and decimal exponent of a scientific text "[-]d.ddde[+-]xx".
int ScientificDigits(const char* p, const char* end, char* digits, int& exp) {
  if (*p == '-') ++p;
  int n = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9' && n < internal::kMaxRoundTripDigits) digits[n++] = *p;
  exp = 0;
  if (p < end) std::from_chars(p + 1 + (p[1] == '+'), end, exp);
  while (n > 1 && digits[n - 1] == '0') --n;
  return n;
}
}  // namespace

namespace {
// The digits of a value that is exactly a decimal of at most 15 significant digits (whole numbers,
// amounts, halves and quarters ...), found without a conversion. They are the shortest that read
// back: other decimals of at most 15 digits lie at least 1e-16 of the value away from it, while a
// normal double reads back from anything within 2^-53 (1.1e-16) of it.
bool ExactDecimalDigits(double a, char* digits, int& exp, int& n) {
  uint64_t bits;
  std::memcpy(&bits, &a, sizeof bits);
  const int biased = static_cast<int>(bits >> 52) & 0x7FF;
  if (biased == 0 || biased == 0x7FF) return false;  // subnormal, infinite or not a number
  uint64_t m = (bits & ((uint64_t(1) << 52) - 1)) | (uint64_t(1) << 52);
  int e = biased - 1075;  // a = m * 2^e
  const int zeros = __builtin_ctzll(m);
  m >>= zeros;
  e += zeros;
  constexpr uint64_t kLimit = 1000000000000000;  // 10^15
  uint64_t value;  // a = value * 10^-places
  int places = 0;
  if (e >= 0) {
    // Compared before the shift: m << e may not fit 64 bits (2^64 + 4096 would give 4096).
    if (e >= 50 || m > ((kLimit - 1) >> e)) return false;
    value = m << e;
  } else {
    places = -e;
    if (places > 21) return false;
    unsigned __int128 v = m;
    for (int i = 0; i < places && v < kLimit; ++i) v *= 5;
    if (v >= kLimit) return false;
    value = static_cast<uint64_t>(v);
  }
  // Below 10^15: at most 15 digits, written where they go.
  const auto length = static_cast<int>(internal::PutDecimal(digits, value) - digits);
  int count = length;
  while (count > 1 && digits[count - 1] == '0') --count;
  n = count;
  exp = length - 1 - places;
  return true;
}
}  // namespace

int internal::RoundTripDigits(double value, char* digits, int& exp) {
  const double a = std::fabs(value);
  int exact;
  if (ExactDecimalDigits(a, digits, exp, exact)) return exact;
  char text[48];
  // A normal double reads back from anything in its rounding interval, which is narrower than
  // the spacing of 15-digit decimals (at most 2^-52 of the value against at least 10^-15): it
  // holds at most one of them. So when the 15-digit rounding reads back, the shortest digits
  // are that decimal without its trailing zeros, and when it does not, the rule wants them.
  if (a >= DBL_MIN) {
    char* end = std::to_chars(text, text + sizeof text, a, std::chars_format::scientific).ptr;
    return ScientificDigits(text, end, digits, exp);
  }
  // A subnormal keeps its 15-digit rounding whenever that reads back, though fewer digits may.
  char* end = std::to_chars(text, text + sizeof text, a, std::chars_format::scientific, 14).ptr;
  double back = 0;
  auto parsed = std::from_chars(text, end, back, std::chars_format::scientific);
  if (parsed.ec != std::errc() || back != a) end = std::to_chars(text, text + sizeof text, a, std::chars_format::scientific).ptr;
  return ScientificDigits(text, end, digits, exp);
}

std::string FloatToStrExact(double d) {
  if (std::isnan(d) || std::isinf(d)) return FloatToStrG(d, 15);
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char digits[internal::kMaxRoundTripDigits];
  int exp;
  const int n = internal::RoundTripDigits(d, digits, exp);
  std::string out;
  if (std::signbit(d)) out += '-';
  // Fixed notation as the general format with as many digits of precision as there are digits.
  if (exp >= -5 + 1 && exp < std::max(n, 15)) {
    if (exp >= 0) {
      for (int i = 0; i <= exp; ++i) out += i < n ? digits[i] : '0';
      if (n > exp + 1) {
        out += '.';
        out.append(digits + exp + 1, static_cast<size_t>(n - exp - 1));
      }
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out.append(digits, static_cast<size_t>(n));
    }
    return out;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, static_cast<size_t>(n - 1));
  }
  out += 'E';
  out += std::to_string(exp);
  return out;
}

std::string FloatToStrG(double d, int precision) {
  if (std::isnan(d)) return "NAN";
  if (std::isinf(d)) return d > 0 ? "INF" : "-INF";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*G", precision, d);
  std::string s = buf;
  // "1E+20" -> "1E20", "1E-05" -> "1E-5"
  size_t e = s.find('E');
  if (e != std::string::npos) {
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    s = mant + "E" + (neg ? "-" : "") + exp;
  }
  return s;
}


Exception::~Exception() = default;

void RaiseAsOwnError(const std::exception_ptr& error, const std::string& reader) {
  try {
    std::rethrow_exception(error);
  } catch (const EConvertError& e) {
    throw EMalformedInput(e.Message());
  } catch (const EVariantError& e) {
    throw EMalformedInput(e.Message());
  } catch (const Exception&) {
    throw;
  } catch (const std::exception& e) {
    throw EMalformedInput(reader + ": the input cannot be read (" + e.what() + ")");
  }
}

std::string Exception::ClassName() const { return ClassNameOf(typeid(*this)); }

#define KS_DEFINE_RTL_ERROR(Name) Name::~Name() = default;
KS_DEFINE_RTL_ERROR(EInvalidPointer)
KS_DEFINE_RTL_ERROR(EAssertionFailed)
KS_DEFINE_RTL_ERROR(EConvertError)
KS_DEFINE_RTL_ERROR(EMalformedInput)
KS_DEFINE_RTL_ERROR(EListError)
KS_DEFINE_RTL_ERROR(EArgumentException)
KS_DEFINE_RTL_ERROR(EArgumentOutOfRangeException)
KS_DEFINE_RTL_ERROR(EStreamError)
KS_DEFINE_RTL_ERROR(EReadError)
KS_DEFINE_RTL_ERROR(EWriteError)
KS_DEFINE_RTL_ERROR(EFOpenError)
KS_DEFINE_RTL_ERROR(EFCreateError)
KS_DEFINE_RTL_ERROR(EZCompressionError)
KS_DEFINE_RTL_ERROR(EZDecompressionError)
KS_DEFINE_RTL_ERROR(EOSError)
KS_DEFINE_RTL_ERROR(EVariantError)
KS_DEFINE_RTL_ERROR(ENotImplemented)
KS_DEFINE_RTL_ERROR(EAbort)
KS_DEFINE_RTL_ERROR(EInvalidCast)
KS_DEFINE_RTL_ERROR(EIntfCastError)
KS_DEFINE_RTL_ERROR(EDivByZero)

void AssertionFailed(const std::string& message, const char* file, int line) {
  throw EAssertionFailed(message + " (" + file + ", line " + std::to_string(line) + ")");
}

// ---- trimming --------------------------------------------------------------------------------

std::string_view Trim(std::string_view text) noexcept {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return text.substr(b, e - b);
}

std::string_view TrimChars(std::string_view text, std::string_view chars) noexcept {
  const size_t b = text.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  return text.substr(b, text.find_last_not_of(chars) - b + 1);
}

std::string_view TrimRightChars(std::string_view text, std::string_view chars) noexcept {
  const size_t e = text.find_last_not_of(chars);
  return e == std::string_view::npos ? std::string_view() : text.substr(0, e + 1);
}

// ---- ASCII letter case -----------------------------------------------------------------------

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(AsciiLower(c));
  return out;
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(AsciiUpper(c));
  return out;
}

int CompareText(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int ca = AsciiLower(a[i]);
    int cb = AsciiLower(b[i]);
    if (ca != cb) return ca - cb;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

bool StartsText(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

bool EndsText(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && SameText(text.substr(text.size() - suffix.size()), suffix);
}

// ---- the monotonic clock -------------------------------------------------------------------

int64_t MonotonicMs() noexcept {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---- replacing -------------------------------------------------------------------------------

std::string ReplaceAll(std::string text, std::string_view what, std::string_view with) {
  if (what.empty()) return text;
  size_t hit = text.find(what);
  if (hit == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (; hit != std::string::npos; hit = text.find(what, at)) {
    out.append(text, at, hit - at).append(with);
    at = hit + what.size();
  }
  return out.append(text, at, std::string::npos);
}

}  // namespace kestrova
