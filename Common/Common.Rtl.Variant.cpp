// Common.Rtl.Variant.cpp - storage, arrays and the platform conversions of variants.
#include "Common.Rtl.Variant.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "Common.Internal.Text.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

// Declared with the object model, which the variant stands on.
Variant TInterfacedObject::AsVariant() { return Variant::FromInterface(static_cast<IBaseInterface*>(this)); }
Variant TObjectImplements::AsVariant() { return Variant::FromInterface(static_cast<IBaseInterface*>(this)); }

// Rounds to the nearest ten-thousandth, halves away from zero: 1.23456 scales to 12345.6 and is
// held as 12346, that is 1.2346.
TCurrency TCurrency::FromDouble(double d) { return TCurrency{static_cast<int64_t>(std::llround(d * 10000.0))}; }

int32_t TVarArray::Count() const {
  return static_cast<int32_t>(ElementType == varByte ? Bytes.size() : Items.size());
}

// RefCount is not copied and starts at 1, for the variant that will own the copy. Copying Items
// gives interfaces and nested arrays one more count each.
TVarArray::TVarArray(const TVarArray& o)
    : ElementType(o.ElementType), LowBound(o.LowBound), Items(o.Items), Bytes(o.Bytes) {}

// ---- lifetime ---------------------------------------------------------------------------------

void Variant::AddRefs() noexcept {
  if (IsArray()) {
    if (fV.arr) fV.arr->RefCount.fetch_add(1, std::memory_order_relaxed);
  } else if (HoldsInterface() && fV.intf) {
    fV.intf->_AddRef();
  }
}

void Variant::ReleaseRefs() noexcept {
  if (IsArray()) {
    // fetch_sub returns the count before the subtraction, so 1 means this was the last owner. The
    // acquire-release order makes what other threads did with the array visible before the delete.
    if (fV.arr && fV.arr->RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete fV.arr;
  } else if (HoldsInterface() && fV.intf) {
    fV.intf->_Release();
  }
}

Variant::Variant(const Variant& o) : fType(o.fType), fV(o.fV), fStr(o.fStr) { AddRefs(); }

// The counts travel with the slot, so none are taken. The source must then become empty, or its
// destructor would give back a count that now belongs here.
Variant::Variant(Variant&& o) noexcept : fType(o.fType), fV(o.fV), fStr(std::move(o.fStr)) {
  o.fType = varEmpty;
  o.fV.i = 0;
}

Variant& Variant::operator=(const Variant& o) {
  // Through a copy: o may live inside this variant's own array.
  if (this != &o) *this = Variant(o);
  return *this;
}

Variant& Variant::operator=(Variant&& o) noexcept {
  if (this != &o) {
    // Must run before fType is overwritten: ReleaseRefs reads the type code to tell whether the
    // slot holds an array, an interface or plain data.
    ReleaseRefs();
    fType = o.fType;
    fV = o.fV;
    fStr = std::move(o.fStr);
    o.fType = varEmpty;
    o.fV.i = 0;
  }
  return *this;
}

Variant::~Variant() { ReleaseRefs(); }

void Variant::Clear() noexcept {
  ReleaseRefs();
  fType = varEmpty;
  fV.i = 0;
  fStr.clear();
}

Variant::Variant(const char* text) : Variant(std::string(text ? text : "")) {}
Variant::Variant(std::string text) : fType(varUString), fStr(std::move(text)) {}
Variant::Variant(std::string_view text) : fType(varUString), fStr(text) {}

// ---- named constructors -------------------------------------------------------------------------

Variant Variant::Null() {
  Variant v;
  v.fType = varNull;
  return v;
}

// Field picks the signed or unsigned view of the slot, so the value widens with the right sign:
// Smallint -1 reads back as -1 through RawInt, Word 65535 as 65535 through RawUInt.
#define KS_VARIANT_INT(Name, Ctype, Code, Field) \
  Variant Variant::Name(Ctype x) {               \
    Variant v;                                   \
    v.fType = Code;                              \
    v.fV.Field = x;                              \
    return v;                                    \
  }
KS_VARIANT_INT(FromSmallint, int16_t, varSmallint, i)
KS_VARIANT_INT(FromShortInt, int8_t, varShortInt, i)
KS_VARIANT_INT(FromByte, uint8_t, varByte, u)
KS_VARIANT_INT(FromWord, uint16_t, varWord, u)
KS_VARIANT_INT(FromError, int32_t, varError, i)
#undef KS_VARIANT_INT

Variant Variant::FromSingle(float x) {
  Variant v;
  v.fType = varSingle;
  v.fV.d = x;
  return v;
}

Variant Variant::FromCurrency(TCurrency c) {
  Variant v;
  v.fType = varCurrency;
  v.fV.i = c.Scaled;
  return v;
}

Variant Variant::FromDate(TDateTime d) {
  Variant v;
  v.fType = varDate;
  v.fV.d = d;
  return v;
}

Variant Variant::FromString(std::string text, uint16_t kind) {
  Variant v(std::move(text));
  v.fType = kind;
  return v;
}

Variant Variant::FromInterface(IInterface* intf, uint16_t kind) {
  Variant v;
  if (!intf) return v;
  v.fType = kind;
  v.fV.intf = intf;
  // This count belongs to the variant, and ReleaseRefs gives it back only when kind is a type that
  // HoldsInterface accepts.
  intf->_AddRef();
  return v;
}

Variant Variant::FromObject(TObject* obj) {
  Variant v;
  v.fType = varObject;
  v.fV.obj = obj;
  return v;
}

Variant Variant::FromScript(uint16_t kind, IInterface* intf) {
  Variant v;
  v.fType = kind;
  v.fV.intf = intf;
  // Unlike in FromInterface, a null pointer keeps the kind. A code that HoldsInterface rejects,
  // such as 600, also stays, but with a zero slot and no count.
  if (v.HoldsInterface()) {
    if (intf) intf->_AddRef();
  } else {
    v.fV.i = 0;  // not a script type: nothing to hold
  }
  return v;
}

Variant Variant::CreateArray(uint16_t elementType, int32_t low, int32_t high) {
  if (high < low - 1) throw EVariantError("Variant array bounds error");
  Variant v;
  v.fType = static_cast<uint16_t>(varArray | (elementType & varTypeMask));
  // The unique_ptr frees the array if sizing or filling throws. Until release hands it over, v has
  // the array type with a null pointer, which ReleaseRefs accepts.
  auto a = std::make_unique<TVarArray>();
  a->ElementType = elementType & varTypeMask;
  a->LowBound = low;
  size_t n = static_cast<size_t>(high - low + 1);
  if (a->ElementType == varByte)
    a->Bytes.assign(n, '\0');
  else
    a->Items.resize(n);
  // Typed arrays start with typed zeros, as the platform's do.
  if (a->ElementType != varVariant && a->ElementType != varByte) {
    // Only the type code is set: the zero slot and empty text then read as 0, False, a null
    // interface or an empty string. Elements of varVariant arrays stay unassigned.
    Variant zero;
    zero.fType = a->ElementType;
    for (auto& item : a->Items) item = zero;
  }
  v.fV.arr = a.release();
  return v;
}

Variant Variant::FromBytes(std::string_view bytes) {
  // Five bytes give the bounds 0 .. 4, and no bytes give 0 .. -1, an empty array. The new array
  // has one owner, so it can be filled directly.
  Variant v = CreateArray(varByte, 0, static_cast<int32_t>(bytes.size()) - 1);
  v.fV.arr->Bytes.assign(bytes.data(), bytes.size());
  return v;
}

// ---- type tests -----------------------------------------------------------------------------------

bool Variant::IsString() const noexcept { return VarTypeIsStr(fType); }
bool Variant::IsOrdinal() const noexcept { return VarTypeIsOrdinal(fType); }
bool Variant::IsFloat() const noexcept { return VarTypeIsFloat(fType); }

// ---- arrays ---------------------------------------------------------------------------------------

const TVarArray& Variant::ArrayData() const {
  if (!IsArray() || !fV.arr) throw EVariantError("Variant is not an array");
  return *fV.arr;
}

// ArrayPut and ArrayBytesForWrite write through this. The copy is made before the old count is
// given back, so if copying throws, the variant still holds the shared array. ReleaseRefs leaves
// fType alone, so storing the new pointer completes the switch.
TVarArray& Variant::MutableArray() {
  ArrayData();
  if (fV.arr->RefCount.load(std::memory_order_acquire) > 1) {
    TVarArray* own = new TVarArray(*fV.arr);
    ReleaseRefs();
    fV.arr = own;
  }
  return *fV.arr;
}

int32_t Variant::ArrayLowBound() const { return ArrayData().LowBound; }
int32_t Variant::ArrayHighBound() const { return ArrayData().LowBound + ArrayData().Count() - 1; }
int32_t Variant::ArrayCount() const { return ArrayData().Count(); }
uint16_t Variant::ArrayElementType() const { return ArrayData().ElementType; }

Variant Variant::ArrayGet(int32_t index) const {
  const TVarArray& a = ArrayData();
  // The 64-bit subtraction cannot overflow, however far the index is from the low bound. Index 3
  // with low bound 1 gives position 2.
  int64_t at = int64_t(index) - a.LowBound;
  if (at < 0 || at >= a.Count()) throw EVariantError("Variant or safe array index out of bounds");
  // The cast through uint8_t keeps bytes above 127 positive where char is signed: 0xFF comes back
  // as 255.
  if (a.ElementType == varByte) return FromByte(static_cast<uint8_t>(a.Bytes[static_cast<size_t>(at)]));
  return a.Items[static_cast<size_t>(at)];
}

namespace {
// Shared by ArrayPut and VarAsType. The narrow integer targets keep the low bits of the 64-bit
// value, so 300 becomes 44 as varByte. Type codes without a case, such as varUnknown, return the
// value as it is; VarAsType rejects those codes beforehand, ArrayPut does not.
Variant ConvertTo(const Variant& v, uint16_t type) {
  if (type == varVariant || v.Type() == type) return v;
  switch (type) {
    case varSmallint: return Variant::FromSmallint(static_cast<int16_t>(VarToInt64(v)));
    case varInteger: return Variant(static_cast<int32_t>(VarToInt64(v)));
    case varShortInt: return Variant::FromShortInt(static_cast<int8_t>(VarToInt64(v)));
    case varByte: return Variant::FromByte(static_cast<uint8_t>(VarToInt64(v)));
    case varWord: return Variant::FromWord(static_cast<uint16_t>(VarToInt64(v)));
    case varUInt32: return Variant(static_cast<uint32_t>(VarToInt64(v)));
    case varInt64: return Variant(VarToInt64(v));
    case varUInt64: return Variant(static_cast<uint64_t>(VarToInt64(v)));
    case varSingle: return Variant::FromSingle(static_cast<float>(VarToDouble(v)));
    case varDouble: return Variant(VarToDouble(v));
    case varCurrency: return Variant::FromCurrency(TCurrency::FromDouble(VarToDouble(v)));
    case varDate: return Variant::FromDate(VarToDateTime(v));
    case varBoolean: return Variant(VarToBool(v));
    case varOleStr:
    case varString:
    case varUString: return Variant::FromString(VarToStr(v), type);
    default: return v;
  }
}
}  // namespace

void Variant::ArrayPut(int32_t index, const Variant& value) {
  // Unshares first, so other variants holding the array keep their elements. If the index or the
  // conversion below fails, the old element stays in place.
  TVarArray& a = MutableArray();
  int64_t at = int64_t(index) - a.LowBound;
  if (at < 0 || at >= a.Count()) throw EVariantError("Variant or safe array index out of bounds");
  if (a.ElementType == varByte) {
    a.Bytes[static_cast<size_t>(at)] = static_cast<char>(static_cast<uint8_t>(VarToInt64(value)));
    return;
  }
  a.Items[static_cast<size_t>(at)] = ConvertTo(value, a.ElementType);
}

const std::string& Variant::ArrayBytes() const {
  const TVarArray& a = ArrayData();
  if (a.ElementType != varByte) throw EVariantError("Variant is not a byte array");
  return a.Bytes;
}

std::string& Variant::ArrayBytesForWrite() {
  // The returned reference points into this variant's array. Finish writing before the variant is
  // copied, since the copy would share the bytes and see later writes.
  TVarArray& a = MutableArray();
  if (a.ElementType != varByte) throw EVariantError("Variant is not a byte array");
  return a.Bytes;
}

bool Variant::Identical(const Variant& o) const {
  if (fType != o.fType) return false;
  if (IsArray()) {
    const TVarArray& a = ArrayData();
    const TVarArray& b = o.ArrayData();
    if (a.LowBound != b.LowBound || a.ElementType != b.ElementType || a.Bytes != b.Bytes ||
        a.Items.size() != b.Items.size())
      return false;
    for (size_t i = 0; i < a.Items.size(); ++i)
      if (!a.Items[i].Identical(b.Items[i])) return false;
    return true;
  }
  switch (fType) {
    case varEmpty:
    case varNull: return true;
    case varSingle:
    case varDouble:
    // NaN is not equal to itself, so two NaNs are matched explicitly; otherwise a NaN that
    // survived a round trip would count as changed.
    case varDate: return fV.d == o.fV.d || (std::isnan(fV.d) && std::isnan(o.fV.d));
    case varBoolean: return fV.b == o.fV.b;
    case varOleStr:
    case varString:
    case varUString: return fStr == o.fStr;
    case varObject: return fV.obj == o.fV.obj;
    default:
      return fV.i == o.fV.i;  // ordinals, and interfaces by identity
  }
}

// ---- platform conversions -------------------------------------------------------------------

namespace {
[[noreturn]] void CannotConvert(const Variant& v, const char* to) {
  throw EVariantError("Could not convert variant of type (" + std::to_string(v.Type()) + ") into type (" + to + ")");
}

// Succeeds only when the whole trimmed text is a number in range: "12x" stops at the x and 1e400
// sets ERANGE, so both fail. A failed call may still have written to out.
bool ParseDouble(std::string_view text, double& out) {
  std::string s(TrimChars(text, kSpaceTab));
  // strtod would consume nothing of an empty text and leave end on the terminator, which the last
  // test would accept as 0.
  if (s.empty()) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but never resets it, so an old ERANGE would make a good
  // number fail.
  errno = 0;
  out = std::strtod(s.c_str(), &end);
  return *end == '\0' && errno != ERANGE;
}

}  // namespace

// A value that already has the type comes back as it is, even an array or interface. Null becomes
// empty text for the string types but raises for numbers, Booleans and dates, because the
// converters have no case for it.
Variant VarAsType(const Variant& v, uint16_t type) {
  if (v.Type() == type) return v;
  switch (type) {
    case varEmpty: return Variant();
    case varNull: return Variant::Null();
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varUInt32:
    case varInt64:
    case varUInt64:
    case varSingle:
    case varDouble:
    case varCurrency:
    case varDate:
    case varBoolean:
    case varOleStr:
    case varString:
    case varUString: return ConvertTo(v, type);
    default: CannotConvert(v, std::to_string(type).c_str());
  }
}

std::string VarToStr(const Variant& v) {
  switch (v.Type()) {
    case varEmpty:
    case varNull: return {};
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varInt64:
    case varError: return std::to_string(v.RawInt());
    case varByte:
    case varWord:
    case varUInt32:
    case varUInt64: return std::to_string(v.RawUInt());
    case varSingle: return FloatToStrG(v.RawDouble(), 7);
    case varDouble: return FloatToStrG(v.RawDouble(), 15);
    case varCurrency: {
      int64_t c = v.RawInt();
      std::string s = FloatToStrG(static_cast<double>(c) / 10000.0, 19);
      return s;
    }
    case varDate: return DateTimeToStr(v.RawDouble());
    case varBoolean: return v.RawBool() ? "True" : "False";
    case varOleStr:
    case varString:
    case varUString: return v.RawString();
    default: CannotConvert(v, "String");
  }
}

int64_t VarToInt64(const Variant& v) {
  switch (v.Type()) {
    case varEmpty: return 0;
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varInt64:
    case varError: return v.RawInt();
    case varByte:
    case varWord:
    case varUInt32:
    case varUInt64: return static_cast<int64_t>(v.RawUInt());
    case varSingle:
    case varDouble:
    case varDate: {
      double d = v.RawDouble();
      // The negated comparison makes NaN fail too. The limit lies just below 2^63, about 9.22e18,
      // which keeps the cast in range.
      if (!(std::fabs(d) < 9.2e18)) CannotConvert(v, "Int64");
      // In the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
      return static_cast<int64_t>(std::nearbyint(d));
    }
    case varCurrency: return static_cast<int64_t>(std::nearbyint(static_cast<double>(v.RawInt()) / 10000.0));
    case varBoolean: return v.RawBool() ? -1 : 0;
    case varOleStr:
    case varString:
    case varUString: {
      int64_t r;
      // Tried first so that long integers keep all their digits: 9007199254740993 would turn into
      // 9007199254740992 in a double. A text such as "2.6" falls through to ParseDouble and gives
      // 3.
      if (internal::TryStrToInt64(v.RawString(), r)) return r;
      double d;
      if (ParseDouble(v.RawString(), d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(std::nearbyint(d));
      throw EConvertError("'" + v.RawString() + "' is not a valid integer value");
    }
    default: CannotConvert(v, "Int64");
  }
}

double VarToDouble(const Variant& v) {
  switch (v.Type()) {
    case varEmpty: return 0;
    case varSingle:
    case varDouble:
    case varDate: return v.RawDouble();
    case varCurrency: return static_cast<double>(v.RawInt()) / 10000.0;
    case varBoolean: return v.RawBool() ? -1 : 0;
    case varByte:
    case varWord:
    case varUInt32:
    case varUInt64: return static_cast<double>(v.RawUInt());
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varInt64:
    case varError: return static_cast<double>(v.RawInt());
    case varOleStr:
    case varString:
    case varUString: {
      double d;
      if (ParseDouble(v.RawString(), d)) return d;
      throw EConvertError("'" + v.RawString() + "' is not a valid floating point value");
    }
    default: CannotConvert(v, "Double");
  }
}

bool VarToBool(const Variant& v) {
  switch (v.Type()) {
    case varEmpty: return false;
    case varBoolean: return v.RawBool();
    case varOleStr:
    case varString:
    case varUString: {
      std::string s(TrimChars(v.RawString(), kSpaceTab));
      if (strcasecmp(s.c_str(), "true") == 0) return true;
      if (strcasecmp(s.c_str(), "false") == 0) return false;
      double d;
      if (ParseDouble(s, d)) return d != 0;
      throw EConvertError("'" + v.RawString() + "' is not a valid boolean value");
    }
    default:
      // varError is not among these types, so it raises here although VarToDouble would take it.
      // Null, arrays and interfaces raise as well.
      if (v.IsOrdinal() || v.IsFloat() || v.Type() == varDate) return VarToDouble(v) != 0;
      CannotConvert(v, "Boolean");
  }
}

TDateTime VarToDateTime(const Variant& v) {
  if (v.IsString()) {
    TDateTime d;
    // The date parser goes first, so a text that both parsers accept is read as a date.
    if (TryStrToDateTime(v.RawString(), d)) return d;
    double f;
    if (ParseDouble(v.RawString(), f)) return f;
    throw EConvertError("Could not convert variant of type (UnicodeString) into type (Date)");
  }
  if (v.IsOrdinal() || v.IsFloat() || v.Type() == varDate || v.IsEmpty()) return VarToDouble(v);
  CannotConvert(v, "Date");
}

}  // namespace kestrova
// With a 32-byte std::string the sum is 8 for the padded type code, 8 for the slot and 32 for the
// text. A new member would normally stop the build here.
static_assert(sizeof(kestrova::Variant) == 48, "a variant is 48 bytes: result grids hold millions");
