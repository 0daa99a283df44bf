// Common.Utils.Variants.cpp - variant tests, the V2* conversions and TVarUtils.
#include "Common.Utils.Variants.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "Common.Internal.Text.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.h"

namespace kestrova {

namespace {
// The flag bits are masked off first, so an array of interfaces or objects counts as a reference
// here, unlike in VarIsObject. Both ends of the script type range belong to it.
bool IsReference(uint16_t t) {
  t &= varTypeMask;
  return t == varDispatch || t == varUnknown || t == varObject || (t >= varScriptFirst && t <= varScriptLast);
}

// Empty, or an interface variant holding no interface. A varObject variant with a null pointer is
// not clear by this test, although VarIsAssigned reports it as unassigned.
bool IsClear(const Variant& v) {
  if (v.IsEmpty()) return true;
  return (v.Type() == varUnknown || v.Type() == varDispatch) && !v.RawInterface();
}

// Two stored values mean "no date": 0 and kEmptyDate. VarIsZeroDate and VarIsNullDate tell them
// apart; the conversions below treat both as missing.
bool IsZeroDate(const Variant& v) {
  return v.Type() == varDate && (v.RawDouble() == 0 || v.RawDouble() == kEmptyDate);
}

// The size of one element of a fixed-size type; -1 when the type has none.
int32_t ElementSize(uint16_t type) {
  // Array and by-reference flags are masked off, so an array's type gives the size of its element.
  // Text types fall through to -1, since their length varies.
  switch (type & varTypeMask) {
    case varSmallint:
    case varBoolean:
    case varWord: return 2;
    case varInteger:
    case varSingle:
    case varError:
    case varUInt32: return 4;
    case varDouble:
    case varCurrency:
    case varDate:
    case varDispatch:
    case varUnknown:
    case varInt64:
    case varUInt64: return 8;
    case varShortInt:
    case varByte: return 1;
    default: return ((type & varTypeMask) >= varScriptFirst && (type & varTypeMask) <= varScriptLast) ? 8 : -1;
  }
}

// Appends the value's raw bytes to out: the uint16_t value 1 becomes the bytes 01 00.
template <class T>
void PutLE(std::string& out, T value) {
  char buf[sizeof(T)];
  std::memcpy(buf, &value, sizeof(T));  // x86-64 is little-endian, as the forms store it
  out.append(buf, sizeof(T));
}

// The copy through memcpy allows p to be unaligned. The caller must make sure that sizeof(T) bytes
// can be read at p.
template <class T>
T GetLE(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// The result tells whether the text was understood; the truth value goes to value, which stays
// untouched when the result is false. Numbers count as well: "0" is false and "2.5" is true.
bool TextIsTrue(std::string_view s, bool& value) {
  if (SameText(s, "true")) {
    value = true;
    return true;
  }
  if (SameText(s, "false")) {
    value = false;
    return true;
  }
  double d;
  if (TrySerializationStrToFloat(s, d)) {
    value = d != 0;
    return true;
  }
  return false;
}

// Two bytes per UTF-16 code unit, low byte first, with no byte order mark or terminator: "A"
// becomes 41 00. A character outside the basic plane takes four bytes.
std::string Utf16LEBytes(std::string_view text) {
  std::u16string units = Utf8ToUtf16(text);
  std::string out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) PutLE<uint16_t>(out, u);
  return out;
}
}  // namespace

// ---- tests ------------------------------------------------------------------------------------

bool VarIsBool(const Variant& v, bool allowText) {
  // Text that is a number does not pass: "1" is no boolean here, although V2Bool reads it as true.
  if (v.Type() == varBoolean) return true;
  if (!allowText || !v.IsString()) return false;
  const std::string& s = v.RawString();
  return SameText(s, "T") || SameText(s, "F") || SameText(s, "True") || SameText(s, "False");
}

// BaseType gives the element type for an array, so an array of dates passes too.
bool VarIsDate(const Variant& v) { return v.BaseType() == varDate; }
bool VarIsNullOrZeroDate(const Variant& v) { return IsZeroDate(v); }
bool VarIsNullOrEmpty(const Variant& v) { return v.IsNull() || v.IsEmpty(); }

// The common "no value" test of the conversions: Null, Empty, an interface variant without an
// interface, both empty dates and the empty text. The number 0 and the boolean false do count as
// values.
bool VarIsNullOrClear(const Variant& v) {
  return v.IsNull() || IsZeroDate(v) || IsClear(v) || (v.IsString() && v.RawString().empty());
}

bool VarIsNullOrEmptyOrClear(const Variant& v) { return VarIsNullOrClear(v); }
bool VarHasValue(const Variant& v) { return !VarIsNullOrEmptyOrClear(v); }

// Both bounds are inclusive, so an empty array with bounds 0 and -1 gives 0.
int32_t VarArrayElementCount(const Variant& v) { return v.ArrayHighBound() - v.ArrayLowBound() + 1; }

bool VarTypeIs(uint16_t type, uint16_t base) { return (type & varTypeMask) == base; }
bool VarTypeIsArray(uint16_t type) { return (type & varArray) != 0; }
bool VarTypeIsByRef(uint16_t type) { return (type & varByRef) != 0; }


// A length of 0 asks for the bounds 0 and -1, the form of an empty array used throughout this
// code.
Variant VarCreateVector(uint16_t type, int32_t length) { return Variant::CreateArray(type, 0, length - 1); }

// The size in bytes. The text "ab" takes 4 as varOleStr or varUString, counted in UTF-16, but 2 as
// varString. Arrays of text give 0, and an array of three elements without a fixed size gives -3,
// so callers must test for a result of 0 or less, as VariantArrayToBytes does.
int32_t GetVarTypeSize(const Variant& v) {
  int32_t size;
  switch (v.BaseType()) {
    case varOleStr:
    case varUString: size = v.IsArray() ? 0 : static_cast<int32_t>(Utf8ToUtf16(v.RawString()).size() * 2); break;
    case varString: size = v.IsArray() ? 0 : static_cast<int32_t>(v.RawString().size()); break;
    default: size = ElementSize(v.BaseType());
  }
  if (v.IsArray()) size *= VarArrayElementCount(v);
  return size;
}

// The order of the tests matters: missing values, arrays, text and references are settled before
// the numeric comparisons, which could not handle them. A text against a number ends in
// VarToDouble, so text that is no number can raise; IsSameSimple and IsNotSameSimple turn that
// into a result.
bool VarSameValue(const Variant& a, const Variant& b) {
  const bool aNone = a.IsEmpty() || a.IsNull(), bNone = b.IsEmpty() || b.IsNull();
  // Empty equals Empty and Null equals Null, but Empty and Null differ from each other and from
  // every other value.
  if (aNone || bNone) return a.Type() == b.Type();
  if (a.IsArray() || b.IsArray()) throw EVariantError("Invalid variant operation");
  if (a.IsString() && b.IsString()) return a.RawString() == b.RawString();
  if (IsReference(a.Type()) || IsReference(b.Type())) {
    // Objects and interfaces are compared by identity, not by content. An object equals no other
    // kind of variant; the type test comes first, so RawObject is read from both sides when both
    // are objects.
    if (a.Type() == varObject || b.Type() == varObject) return a.Type() == b.Type() && a.RawObject() == b.RawObject();
    return a.RawInterface() == b.RawInterface();
  }
  // Booleans are left out so that a boolean against a number goes through VarToDouble at the end.
  const auto isInt = [](const Variant& v) { return v.IsOrdinal() && v.Type() != varBoolean; };
  if (isInt(a) && isInt(b)) {
    // Comparing as 64-bit integers keeps neighbours apart that a double would merge, such as
    // 9007199254740992 and 9007199254740993.
    if (a.Type() != varUInt64 && b.Type() != varUInt64) return a.RawInt() == b.RawInt();
    // Beyond the signed range only an unsigned value can be equal.
    auto unsignedValue = [](const Variant& v, uint64_t& u) {
      // A negative signed value has the same bits as a large unsigned one: -1 would otherwise
      // equal 18446744073709551615.
      if (v.Type() != varUInt64 && v.RawInt() < 0) return false;
      u = v.RawUInt();
      return true;
    };
    uint64_t ua, ub;
    return unsignedValue(a, ua) && unsignedValue(b, ub) && ua == ub;
  }
  return VarToDouble(a) == VarToDouble(b);
}

// Differs from ElementSize for references: they give -1 here instead of 8, because a pointer is
// not data that can be stored.
int32_t VarTypeElementSize(uint16_t type) {
  const uint16_t t = type & varTypeMask;
  return IsReference(t) ? -1 : ElementSize(t);
}

// Builds a packed little-endian copy of the elements, without bounds or type; VarArrayFromMemory
// needs the element type to read it back.
std::string VarArrayMemory(const Variant& v) {
  const TVarArray& a = v.ArrayData();
  // Byte arrays keep their data in Bytes and not in Items, so they have to leave before the loop
  // over Items.
  if (a.ElementType == varByte) return a.Bytes;
  const int32_t size = ElementSize(a.ElementType);
  // References need their own test: ElementSize gives 8 for them, which would let pointer values
  // through as data.
  if (size <= 0 || IsReference(a.ElementType)) throw EVariantError("Variant array of type " + std::to_string(a.ElementType) + " has no fixed-size memory");
  std::string out;
  out.reserve(a.Items.size() * static_cast<size_t>(size));
  for (const Variant& item : a.Items) {
    switch (a.ElementType) {
      case varSmallint: PutLE<int16_t>(out, static_cast<int16_t>(item.RawInt())); break;
      case varInteger:
      case varError: PutLE<int32_t>(out, static_cast<int32_t>(item.RawInt())); break;
      case varSingle: PutLE<float>(out, static_cast<float>(item.RawDouble())); break;
      case varDouble:
      case varDate: PutLE<double>(out, item.RawDouble()); break;
      case varCurrency: PutLE<int64_t>(out, item.RawCurrency().Scaled); break;
      // True is written as the 16-bit value -1, both bytes FF; VarArrayFromMemory accepts any
      // nonzero value as true.
      case varBoolean: PutLE<uint16_t>(out, item.RawBool() ? 0xFFFF : 0); break;
      case varShortInt: PutLE<int8_t>(out, static_cast<int8_t>(item.RawInt())); break;
      case varWord: PutLE<uint16_t>(out, static_cast<uint16_t>(item.RawUInt())); break;
      case varUInt32: PutLE<uint32_t>(out, static_cast<uint32_t>(item.RawUInt())); break;
      case varInt64: PutLE<int64_t>(out, item.RawInt()); break;
      case varUInt64: PutLE<uint64_t>(out, item.RawUInt()); break;
      default: throw EVariantError("Variant array of type " + std::to_string(a.ElementType) + " has no fixed-size memory");
    }
  }
  return out;
}

// The reverse of VarArrayMemory. The array starts at index 0, so another low bound of the original
// array is not restored.
Variant VarArrayFromMemory(uint16_t elementType, std::string_view bytes) {
  const uint16_t et = elementType & varTypeMask;
  const int32_t size = ElementSize(et);
  if (size <= 0 || IsReference(et)) throw EVariantError("Variant array of type " + std::to_string(et) + " has no fixed-size memory");
  // Bytes at the end that do not fill an element are ignored: 10 bytes of varInteger give two
  // elements and the last two bytes are dropped. This also keeps each GetLE below within the
  // input.
  const auto count = static_cast<int32_t>(bytes.size() / static_cast<size_t>(size));
  if (et == varByte) return Variant::FromBytes(bytes);
  Variant a = Variant::CreateArray(et, 0, count - 1);
  for (int32_t i = 0; i < count; ++i) {
    const char* p = bytes.data() + static_cast<size_t>(i) * static_cast<size_t>(size);
    Variant item;
    switch (et) {
      case varSmallint: item = Variant::FromSmallint(GetLE<int16_t>(p)); break;
      case varInteger: item = Variant(GetLE<int32_t>(p)); break;
      case varError: item = Variant::FromError(GetLE<int32_t>(p)); break;
      case varSingle: item = Variant::FromSingle(GetLE<float>(p)); break;
      case varDouble: item = Variant(GetLE<double>(p)); break;
      case varDate: item = Variant::FromDate(GetLE<double>(p)); break;
      case varCurrency: item = Variant::FromCurrency(TCurrency{GetLE<int64_t>(p)}); break;
      case varBoolean: item = Variant(GetLE<uint16_t>(p) != 0); break;
      case varShortInt: item = Variant::FromShortInt(GetLE<int8_t>(p)); break;
      case varWord: item = Variant::FromWord(GetLE<uint16_t>(p)); break;
      case varUInt32: item = Variant(GetLE<uint32_t>(p)); break;
      case varInt64: item = Variant(GetLE<int64_t>(p)); break;
      case varUInt64: item = Variant(GetLE<uint64_t>(p)); break;
      default: break;
    }
    a.ArrayPut(i, item);
  }
  return a;
}

// ---- conversions ------------------------------------------------------------------------------

std::string V2Str(const Variant& v) {
  // References give an empty text without a conversion attempt, and a failing conversion does the
  // same, so callers cannot tell a failure from an empty value.
  if (VarIsNullOrEmptyOrClear(v) || IsReference(v.Type())) return {};
  try {
    return VarToStr(v);
  } catch (...) {
    return {};
  }
}

std::string V2Str(const Variant& v, const std::string& defaultValue) {
  // References are not filtered out here as in the form without a default; VarToStr decides about
  // them, and an exception from it gives the default.
  if (VarIsNullOrEmptyOrClear(v)) return defaultValue;
  try {
    return VarToStr(v);
  } catch (...) {
    return defaultValue;
  }
}

// Passing the empty default selects the two-argument V2Str, so the handling of references is that
// of the second form.
std::string V2Guid(const Variant& v) { return V2Str(v, std::string()); }

TDateTime V2DateTime(const Variant& v) {
  // Date 0 counts as missing too, so it comes back as kEmptyDate and not as 0.
  if (VarIsNullOrEmptyOrClear(v)) return kEmptyDate;
  try {
    return VarToDateTime(v);
  } catch (...) {
    return kEmptyDate;
  }
}

// The time of day is kept; the value is not cut to a whole day.
TDateTime V2Date(const Variant& v) { return V2DateTime(v); }

// Text is read by the serialization parser. Null, arrays and references give the default, and so
// does an exception, since the empty handler falls through to the last return.
double V2Float(const Variant& v, double defaultValue) {
  try {
    if (v.IsString()) {
      double d;
      return TrySerializationStrToFloat(v.RawString(), d) ? d : defaultValue;
    }
    if (v.IsArray()) return defaultValue;
    if (v.IsOrdinal() || v.IsFloat() || v.Type() == varDate) return VarToDouble(v);
  } catch (...) {
  }
  return defaultValue;
}

namespace {
// Shared by V2Int and V2Int64. Types without a case, among them varBoolean, varDate, varCurrency
// and varUInt64, give the default.
template <class T>
T IntFallback(const Variant& v, T defaultValue) {
  try {
    switch (v.Type()) {
      case varShortInt:
      case varWord:
      case varUInt32:
      case varSmallint:
      case varByte:
      case varInteger:
      case varInt64: return static_cast<T>(VarToInt64(v));
      case varSingle:
      case varDouble: {
        // Fractions are cut towards zero: 2.9 gives 2 and -2.9 gives -2.
        double d = std::trunc(v.RawDouble());
        // Written as a negated "within range" test because NaN fails both comparisons and so ends
        // at the default too.
        if (!(d >= static_cast<double>(std::numeric_limits<T>::min()) &&
              d <= static_cast<double>(std::numeric_limits<T>::max())))
          return defaultValue;
        return static_cast<T>(d);
      }
      case varOleStr:
      case varString:
      case varUString: {
        int64_t i;
        // Text must be a whole number: "2.9" gives the default, although the double 2.9 gives 2.
        if (!internal::TryStrToInt64(v.RawString(), i)) return defaultValue;
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return defaultValue;
        return static_cast<T>(i);
      }
      default: return defaultValue;
    }
  } catch (...) {
    return defaultValue;
  }
}
}  // namespace

int32_t V2Int(const Variant& v, int32_t defaultValue) { return IntFallback<int32_t>(v, defaultValue); }
int64_t V2Int64(const Variant& v, int64_t defaultValue) { return IntFallback<int64_t>(v, defaultValue); }

// A numeric variant gives the default even when it is 1, whereas the text "1" is true through
// TextIsTrue. "T" and "F" are the forms that Bool2V writes.
bool V2Bool(const Variant& v, bool defaultValue) {
  if (v.Type() == varBoolean) return v.RawBool();
  if (!v.IsString()) return defaultValue;
  const std::string& s = v.RawString();
  bool b;
  if (TextIsTrue(s, b)) return b;
  if (SameText(s, "T")) return true;
  if (SameText(s, "F")) return false;
  return defaultValue;
}

std::string V2AnsiStr(const Variant& v) { return VarIsNullOrClear(v) ? std::string() : V2Str(v); }

TDateTime V2LocalDateTime(const Variant& v) {
  if (VarIsNullOrClear(v)) return kEmptyDate;
  const TDateTime utc = V2DateTime(v);
  // The stored value is taken as UTC. kEmptyDate must not be shifted by the time zone, or later
  // comparisons with it would no longer match.
  return utc == kEmptyDate ? kEmptyDate : UniversalTimeToLocal(utc);
}

std::string V2DateTimeStr(const Variant& v, std::string_view format, const std::string& defaultValue) {
  if (VarIsNullOrClear(v)) return defaultValue;
  const TDateTime dt = V2DateTime(v);
  // Besides kEmptyDate itself, dates before it give the default too.
  return dt > kEmptyDate ? FormatDateTime(format, dt) : defaultValue;
}

// The fallback "0.0" is fixed and does not follow the format. Text is formatted when it reads as a
// whole number, such as "12"; other text gives the fallback.
std::string V2FloatStr(const Variant& v, std::string_view format) {
  if (VarIsNullOrClear(v) || v.IsArray()) return "0.0";
  if (VarTypeIsNumeric(v.Type())) return FormatFloat(format, VarToDouble(v));
  int64_t whole;
  if (v.IsString() && internal::TryStrToInt64(v.RawString(), whole)) return FormatFloat(format, static_cast<double>(whole));
  return "0.0";
}

std::string V2FloatWStr(const Variant& v, std::string_view format) { return V2FloatStr(v, format); }

// The boolean is stored as text, which V2Bool reads back and VarIsBool recognises when allowText
// is set.
Variant Bool2V(bool b) { return Variant(b ? "T" : "F"); }

int64_t ToJSDate(TDateTime dateTime) {
  // Both "no date" values become 0, which is also the script time of 1970-01-01, so the two cannot
  // be told apart afterwards.
  if (dateTime == 0 || dateTime == kEmptyDate) return 0;
  // Days since 1970 times the milliseconds of a day: one and a half days after 1970-01-01 gives
  // 129600000. Rounding removes the small error that a fraction of a day has as a double; a plain
  // cast could come out one millisecond short.
  return static_cast<int64_t>(std::nearbyint((dateTime - UnixDateDelta) * MSecsPerDay));
}

// ---- more tests -------------------------------------------------------------------------------

bool VarIsAssigned(const Variant& v) {
  // Stricter than VarHasValue: 0, false and the empty text are unassigned here. An array counts as
  // assigned even without elements.
  if (v.IsArray()) return true;
  switch (v.Type()) {
    case varEmpty:
    case varNull: return false;
    case varOleStr:
    case varString:
    case varUString: return !v.RawString().empty();
    case varSingle:
    case varDouble:
    // Negative zero compares equal to 0 but has its sign bit set, and it counts as assigned.
    case varDate: return v.RawDouble() != 0 || std::signbit(v.RawDouble());
    case varBoolean: return v.RawBool();
    case varDispatch:
    case varUnknown: return v.RawInterface() != nullptr;
    case varObject: return v.RawObject() != nullptr;
    default:
      if (v.Type() >= varScriptFirst && v.Type() <= varScriptLast) return v.RawInterface() != nullptr;
      return v.RawUInt() != 0;
  }
}

bool VarIsZeroDate(const Variant& v) { return v.Type() == varDate && v.RawDouble() == 0; }

bool VarIsNullDate(const Variant& v) { return v.Type() == varDate && v.RawDouble() == kEmptyDate; }

namespace {
// The first element (at the low bound) of a non-empty array.
bool FirstElement(const Variant& v, Variant& first) {
  // When the result is false, first keeps its old value. The count is checked before the access
  // because an empty array has no element at its low bound.
  if (!v.IsArray() || v.ArrayCount() < 1) return false;
  first = v.ArrayGet(v.ArrayLowBound());
  return true;
}
}  // namespace

// The first element decides for the whole array; later elements are not looked at, and an empty
// array gives false. VarIsArrayOfObject and VarIsArrayOfInterface work the same way.
bool VarIsArrayOfArray(const Variant& v) {
  Variant first;
  return FirstElement(v, first) && first.IsArray();
}

bool VarIsObject(const Variant& v) {
  // The type is compared with its flag bits, so an array of objects is not an object itself.
  const uint16_t t = v.Type();
  return t == varDispatch || t == varUnknown || t == varObject || (t >= varScriptFirst && t <= varScriptLast);
}

bool VarIsArrayOfObject(const Variant& v) {
  Variant first;
  return FirstElement(v, first) && VarIsObject(first);
}

bool VarIsArrayOfInterface(const Variant& v) {
  Variant first;
  // Narrower than VarIsArrayOfObject: varObject and the script types do not count as interfaces.
  return FirstElement(v, first) && (first.Type() == varUnknown || first.Type() == varDispatch);
}

bool VarTypeIsVariant(uint16_t type) { return (type & varTypeMask) == varVariant; }

// ---- TVarUtils --------------------------------------------------------------------------------

bool TVarUtils::IsSame(const Variant& a, const Variant& b) {
  try {
    if (a.IsArray() && b.IsArray()) {
      const int32_t count = VarArrayElementCount(a);
      if (count != VarArrayElementCount(b)) return false;
      const std::string ma = VarArrayMemory(a), mb = VarArrayMemory(b);
      const auto n = static_cast<size_t>(count);
      return ma.size() >= n && mb.size() >= n && std::memcmp(ma.data(), mb.data(), n) == 0;
    }
    // An array against a single value lands here too; VarSameValue raises for it, and the handler
    // turns that into "not the same".
    return VarSameValue(a, b);
  } catch (...) {
    return false;
  }
}

bool TVarUtils::IsSameSimple(const Variant& a, const Variant& b) {
  try {
    return VarSameValue(a, b);
  } catch (...) {
    return false;
  }
}

// Values that cannot be compared count as different, so the result is the opposite of IsSameSimple
// in the failing case as well.
bool TVarUtils::IsNotSameSimple(const Variant& a, const Variant& b) {
  try {
    return !VarSameValue(a, b);
  } catch (...) {
    return true;
  }
}

void TVarUtils::VariantToStream(const Variant& v, TStream& stream, bool rewind) {
  // Returns before the rewind, so for Empty and Null the stream keeps its position.
  if (v.IsEmpty() || v.IsNull()) return;
  if (v.IsArray()) {
    const std::string memory = VarArrayMemory(v);
    const auto n = std::min(memory.size(), static_cast<size_t>(v.ArrayHighBound() + 1));
    stream.WriteBuffer(memory.data(), static_cast<int64_t>(n));
  } else if (v.IsString()) {
    stream.WriteString(v.RawString());
  }
  if (rewind) stream.SetPosition(0);
}

// The caller owns the stream. It is empty, not null, when the variant is Empty or Null.
std::unique_ptr<TMemoryStream> TVarUtils::VariantToStream(const Variant& v, bool rewind) {
  auto stream = std::make_unique<TMemoryStream>();
  VariantToStream(v, *stream, rewind);
  return stream;
}

bool TVarUtils::VarCanBeBlob(const Variant& v) { return v.IsString() || v.IsArray(); }

// The bytes depend on the text type: "A" as varString gives the single byte 41, as another text
// type the UTF-16 bytes 41 00. An array is passed on as it is, whatever its element type.
Variant TVarUtils::VariantBlobToArray(const Variant& v) {
  if (v.IsArray()) return v;
  if (!v.IsString() || v.RawString().empty()) return Variant();
  if (v.Type() == varString) return Variant::FromBytes(v.RawString());
  return Variant::FromBytes(Utf16LEBytes(v.RawString()));
}

std::vector<std::string> TVarUtils::VariantToStringArray(const Variant& v) {
  if (v.IsEmpty() || v.IsNull()) return {};
  // A single value becomes a list of one. Array elements that cannot be converted become empty
  // texts, so the positions still match the array.
  if (!v.IsArray()) return {V2Str(v)};
  std::vector<std::string> out;
  for (int32_t i = v.ArrayLowBound(); i <= v.ArrayHighBound(); ++i) out.push_back(V2Str(v.ArrayGet(i)));
  return out;
}

TStringList& TVarUtils::VariantToStrings(const Variant& v, TStringList& list) {
  list.Clear();
  for (auto& s : VariantToStringArray(v)) list.Add(std::move(s));
  return list;
}

// A single value gives an empty result here; it is not wrapped as in VariantToStringArray.
TVariantArray TVarUtils::VariantToVariantArray(const Variant& v) {
  TVariantArray out;
  if (!v.IsArray()) return out;
  for (int32_t i = v.ArrayLowBound(); i <= v.ArrayHighBound(); ++i) out.push_back(v.ArrayGet(i));
  return out;
}

Variant TVarUtils::BytesToVariantArray(std::string_view bytes) {
  return bytes.empty() ? Variant() : Variant::FromBytes(bytes);
}

std::string TVarUtils::VariantArrayToBytes(const Variant& v) {
  const int32_t size = GetVarTypeSize(v);
  // Catches empty arrays and, through the negative size, arrays whose elements have no fixed size,
  // for which VarArrayMemory would raise.
  if (size <= 0) return {};
  std::string memory = VarArrayMemory(v);
  memory.resize(std::min(memory.size(), static_cast<size_t>(size)));
  return memory;
}

std::string TVarUtils::VariantArrayToAnsiString(const Variant& v) { return VariantArrayToBytes(v); }
std::string TVarUtils::VariantArrayToUtf8String(const Variant& v) { return VariantArrayToBytes(v); }

Variant TVarUtils::FileToVariant(const std::string& path) {
  // Opened outside the handler in StreamToVariant: an exception while opening reaches the caller,
  // whereas a failed read gives Empty.
  TFileStream file(path, fmOpenRead);
  return StreamToVariant(&file);
}

Variant TVarUtils::StreamToVariant(TStream* stream) {
  if (!stream) return Variant();
  try {
    return Variant::FromBytes(stream->ReadAll());
  } catch (...) {
    return Variant();
  }
}

// A missing stream counts as size 0, giving Null or the empty text depending on nullIfEmpty. Read
// errors are not caught here, unlike in StreamToVariant.
Variant TVarUtils::StreamToVariantString(TStream* stream, bool nullIfEmpty) {
  const int64_t size = stream ? stream->GetSize() : 0;
  if (nullIfEmpty && size == 0) return Variant::Null();
  return Variant(stream ? stream->ReadAll() : std::string());
}

Variant TVarUtils::StringToVariantArray(std::string_view text, bool utf8) {
  if (text.empty()) return Variant();
  // With utf8 the bytes are taken unchanged, otherwise the text is stored as UTF-16, two bytes per
  // code unit.
  return Variant::FromBytes(utf8 ? std::string(text) : Utf16LEBytes(text));
}

Variant TVarUtils::StringToVariantArray(std::string_view ansiText) {
  return ansiText.empty() ? Variant() : Variant::FromBytes(ansiText);
}

namespace {
Variant TextsToVariantArray(const std::vector<std::string>& texts) {
  // The size is cast to a signed type before 1 is subtracted, so an empty list gives the high
  // bound -1.
  Variant a = Variant::CreateArray(varVariant, 0, static_cast<int32_t>(texts.size()) - 1);
  for (size_t i = 0; i < texts.size(); ++i) a.ArrayPut(static_cast<int32_t>(i), Variant(texts[i]));
  return a;
}
}  // namespace

Variant TVarUtils::StringArrayToVariantArray(const std::vector<std::string>& texts) { return TextsToVariantArray(texts); }
Variant TVarUtils::GuidArrayToVariantArray(const std::vector<std::string>& texts) { return TextsToVariantArray(texts); }
Variant TVarUtils::StringsToVariantArray(const TStringList& list) { return TextsToVariantArray(list.ToVector()); }

std::string TVarUtils::VariantToString(const Variant& v, const std::string& defaultValue) {
  try {
    // Arrays go first and give their raw bytes. An empty array therefore gives an empty text and
    // not the default, while an array of references raises and ends at the default.
    if (v.IsArray()) return VariantArrayToBytes(v);
    if (VarIsNullOrEmptyOrClear(v)) return defaultValue;
    return VarToStr(v);
  } catch (...) {
    return defaultValue;
  }
}

std::string TVarUtils::VariantToUtf8String(const Variant& v, const std::string& defaultValue) {
  return VariantToString(v, defaultValue);
}

std::string TVarUtils::VariantToAnsiString(const Variant& v, const std::string& defaultValue) {
  return VariantToString(v, defaultValue);
}

// ---- TVarUtils: locale-fixed conversions with status codes -------------------------------------

namespace {
// Runs a conversion; its errors become the status codes of the platform routines.
template <class F>
HRESULT Status(F&& convert) {
  try {
    convert();
    return S_OK;
  } catch (const EConvertError&) {
    return TVarUtils::DISP_E_TYPEMISMATCH;
  } catch (const EVariantError&) {
    return TVarUtils::DISP_E_TYPEMISMATCH;
  }
}
}  // namespace

HRESULT TVarUtils::VariantChangeTypeEx(Variant& dest, const Variant& source, uint16_t, uint16_t varType) {
  // Empty and Null are set directly without VarAsType, whatever the source holds.
  if (varType == varEmpty || varType == varNull) {
    dest = varType == varNull ? Variant::Null() : Variant();
    return S_OK;
  }
  Variant converted;
  HRESULT hr = Status([&] { converted = VarAsType(source, varType); });
  // The result is moved over after success, so dest keeps its value on failure and may be the same
  // variant as source.
  if (hr == S_OK) dest = std::move(converted);
  return hr;
}

HRESULT TVarUtils::VarCmp(const Variant& left, const Variant& right, uint32_t flags) {
  // One Null is enough, and two Nulls do not compare as equal but give VARCMP_NULL too.
  if (left.IsNull() || right.IsNull()) return VARCMP_NULL;
  if (left.IsString() && right.IsString()) {
    int c = (flags & NORM_IGNORECASE) ? CompareText(left.RawString(), right.RawString())
                                      : left.RawString().compare(right.RawString());
    return c < 0 ? VARCMP_LT : c > 0 ? VARCMP_GT : VARCMP_EQ;
  }
  // Anything but two texts is compared as doubles, so a text against a number compares by numeric
  // value.
  double a = 0, b = 0;
  HRESULT hr = Status([&] {
    a = VarToDouble(left);
    b = VarToDouble(right);
  });
  if (hr != S_OK) return hr;
  return a < b ? VARCMP_LT : a > b ? VARCMP_GT : VARCMP_EQ;
}

HRESULT TVarUtils::VarI4FromStr(std::string_view text, uint32_t, int32_t& out) {
  int64_t v = 0;
  HRESULT hr = Status([&] { v = VarToInt64(Variant(text)); });
  if (hr != S_OK) return hr;
  // Reading as 64 bits first separates the two failures: "3000000000" is an overflow, while text
  // that is no number is a type mismatch. In both cases out stays unchanged.
  if (v < INT32_MIN || v > INT32_MAX) return DISP_E_OVERFLOW;
  out = static_cast<int32_t>(v);
  return S_OK;
}

HRESULT TVarUtils::VarR4FromStr(std::string_view text, uint32_t, float& out) {
  double v = 0;
  HRESULT hr = Status([&] { v = VarToDouble(Variant(text)); });
  if (hr != S_OK) return hr;
  // Infinities are passed on; a finite value beyond the float range, such as 1e39, is an overflow.
  if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
  out = static_cast<float>(v);
  return S_OK;
}

HRESULT TVarUtils::VarR8FromStr(std::string_view text, uint32_t, double& out) {
  return Status([&] { out = VarToDouble(Variant(text)); });
}

HRESULT TVarUtils::VarDateFromStr(std::string_view text, uint32_t, TDateTime& out) {
  TDateTime dt;
  if (!TryStrToDateTime(text, dt)) return DISP_E_TYPEMISMATCH;
  out = dt;
  return S_OK;
}

HRESULT TVarUtils::VarCyFromStr(std::string_view text, uint32_t, TCurrency& out) {
  double v = 0;
  HRESULT hr = Status([&] { v = VarToDouble(Variant(text)); });
  if (hr != S_OK) return hr;
  // A currency is a 64-bit integer scaled by 10000, so its limit is 9223372036854775807 / 10000,
  // about 922337203685477.58. The negated comparison also rejects NaN and the infinities.
  if (!(std::fabs(v) < 922337203685477.0)) return DISP_E_OVERFLOW;
  out = TCurrency::FromDouble(v);
  return S_OK;
}

HRESULT TVarUtils::VarBoolFromStr(std::string_view text, uint32_t, bool& out) {
  return Status([&] { out = VarToBool(Variant(text)); });
}

HRESULT TVarUtils::VarBstrFromCy(TCurrency value, uint32_t, std::string& out) {
  // The conversions to text clear out first, so a failure leaves it empty, whereas those from text
  // leave out as it was.
  out.clear();
  return Status([&] { out = VarToStr(Variant::FromCurrency(value)); });
}

HRESULT TVarUtils::VarBstrFromDate(TDateTime value, uint32_t, std::string& out) {
  out.clear();
  return Status([&] { out = VarToStr(Variant::FromDate(value)); });
}

HRESULT TVarUtils::VarBstrFromBool(bool value, uint32_t, std::string& out) {
  out.clear();
  out = VarToStr(Variant(value));
  return S_OK;
}

}  // namespace kestrova
