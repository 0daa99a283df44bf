// Common.Rtl.Variant.h - the one dynamically typed value of the system. It keeps the 16-bit
// type codes that travel in the serialized forms and script type codes: the low 12 bits are the
// base type, 0x2000 marks a one-dimensional array of that base type, 0x4000 a value by reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Export.h"
#include "Common.Rtl.DateTime.h"

namespace kestrova {

//! Variant type codes.
enum TVarType : uint16_t {
  varEmpty = 0x0000,
  varNull = 0x0001,
  varSmallint = 0x0002,
  varInteger = 0x0003,
  varSingle = 0x0004,
  varDouble = 0x0005,
  varCurrency = 0x0006,
  varDate = 0x0007,
  varOleStr = 0x0008,
  varDispatch = 0x0009,
  varError = 0x000A,
  varBoolean = 0x000B,
  varVariant = 0x000C,
  varUnknown = 0x000D,
  varShortInt = 0x0010,
  varByte = 0x0011,
  varWord = 0x0012,
  varUInt32 = 0x0013,
  varInt64 = 0x0014,
  varUInt64 = 0x0015,
  varObject = 0x0049,
  varString = 0x0100,
  varUString = 0x0102,
  varTypeMask = 0x0FFF,
  varArray = 0x2000,
  varByRef = 0x4000,
};
//! The first and last type codes of the script binding's native-object variants.
constexpr uint16_t varScriptFirst = 512;
constexpr uint16_t varScriptLast = 518;

//! Fixed point with four decimals, held as the value times 10000.
struct TCurrency {
  int64_t Scaled = 0;
  static TCurrency FromDouble(double d);
  double ToDouble() const { return static_cast<double>(Scaled) / 10000.0; }
};

class Variant;

// ---- tests of type codes (the one set: the members of Variant and the serializer use them) ---
//! 2, 3, 11 or 16 to 21.
constexpr bool VarTypeIsOrdinal(uint16_t type) {
  return type == varSmallint || type == varInteger || type == varBoolean || (type >= varShortInt && type <= varUInt64);
}
//! 4, 5 or 6.
constexpr bool VarTypeIsFloat(uint16_t type) { return type == varSingle || type == varDouble || type == varCurrency; }
constexpr bool VarTypeIsNumeric(uint16_t type) { return VarTypeIsOrdinal(type) || VarTypeIsFloat(type); }
//! 8, 256 or 258.
constexpr bool VarTypeIsStr(uint16_t type) { return type == varOleStr || type == varString || type == varUString; }

//! A one-dimensional variant array: element type, bounds and the elements. Byte arrays keep
//! their bytes packed.
struct KS_COMMON_API TVarArray {
  TVarArray() = default;
  //! A copy of the elements, with a count of its own.
  TVarArray(const TVarArray& other);
  TVarArray& operator=(const TVarArray&) = delete;

  uint16_t ElementType = varVariant;
  int32_t LowBound = 0;
  std::vector<Variant> Items;  // every element type but varByte
  std::string Bytes;           // varByte
  int32_t Count() const;

  //! Variants sharing this array; a write unshares it first (copy on write).
  std::atomic<int32_t> RefCount{1};
};

class KS_COMMON_API Variant {
public:
  //! An unassigned variant.
  Variant() noexcept = default;
  Variant(const Variant&);
  Variant(Variant&&) noexcept;
  Variant& operator=(const Variant&);
  Variant& operator=(Variant&&) noexcept;
  ~Variant();

  // ---- construction of each kind -----------------------------------------------------------
  Variant(bool v) noexcept : fType(varBoolean) { fV.b = v; }
  Variant(int32_t v) noexcept : fType(varInteger) { fV.i = v; }
  Variant(int64_t v) noexcept : fType(varInt64) { fV.i = v; }
  Variant(uint32_t v) noexcept : fType(varUInt32) { fV.u = v; }
  Variant(uint64_t v) noexcept : fType(varUInt64) { fV.u = v; }
  Variant(long long v) noexcept : fType(varInt64) { fV.i = v; }
  Variant(unsigned long long v) noexcept : fType(varUInt64) { fV.u = v; }
  Variant(double v) noexcept : fType(varDouble) { fV.d = v; }
  //! A UTF-16 string variant (varUString) of UTF-8 text.
  Variant(const char* text);
  Variant(std::string text);
  Variant(std::string_view text);

  static Variant Null();
  static Variant FromSmallint(int16_t v);
  static Variant FromShortInt(int8_t v);
  static Variant FromByte(uint8_t v);
  static Variant FromWord(uint16_t v);
  static Variant FromSingle(float v);
  static Variant FromCurrency(TCurrency v);
  static Variant FromDate(TDateTime v);
  static Variant FromError(int32_t code);
  //! A string of the given kind (varOleStr, varString, varUString); varString keeps bytes as given.
  static Variant FromString(std::string text, uint16_t kind = varUString);
  //! varUnknown (or varDispatch) holding one count on the interface; nil gives an unassigned variant.
  static Variant FromInterface(IInterface* intf, uint16_t kind = varUnknown);
  //! varObject: a plain object reference (no count).
  static Variant FromObject(TObject* obj);
  //! One of the script binding's types (512-518) holding an interface.
  static Variant FromScript(uint16_t kind, IInterface* intf);
  //! A one-dimensional array of the element type with the bounds low .. high (high = low - 1: none).
  static Variant CreateArray(uint16_t elementType, int32_t low, int32_t high);
  //! A byte array with low bound 0 holding the bytes.
  static Variant FromBytes(std::string_view bytes);

  // ---- type ---------------------------------------------------------------------------------
  uint16_t Type() const noexcept { return fType; }
  uint16_t BaseType() const noexcept { return fType & varTypeMask; }
  bool IsEmpty() const noexcept { return fType == varEmpty; }
  bool IsNull() const noexcept { return fType == varNull; }
  bool IsArray() const noexcept { return (fType & varArray) != 0; }
  bool IsString() const noexcept;
  bool IsOrdinal() const noexcept;
  bool IsFloat() const noexcept;
  //! Clears to unassigned.
  void Clear() noexcept;

  // ---- raw values (no conversion: the caller has checked the type) ---------------------------
  int64_t RawInt() const noexcept { return fV.i; }
  uint64_t RawUInt() const noexcept { return fV.u; }
  double RawDouble() const noexcept { return fV.d; }
  bool RawBool() const noexcept { return fV.b; }
  TCurrency RawCurrency() const noexcept { return TCurrency{fV.i}; }
  //! The text of a string variant (UTF-8; bytes for varString).
  const std::string& RawString() const noexcept { return fStr; }
  IInterface* RawInterface() const noexcept { return HoldsInterface() ? fV.intf : nullptr; }
  TObject* RawObject() const noexcept { return fV.obj; }

  // ---- arrays -------------------------------------------------------------------------------
  int32_t ArrayLowBound() const;
  int32_t ArrayHighBound() const;
  int32_t ArrayCount() const;
  uint16_t ArrayElementType() const;
  //! The element at an index between the bounds.
  Variant ArrayGet(int32_t index) const;
  //! Stores an element, converted to the element type.
  void ArrayPut(int32_t index, const Variant& value);
  //! The array itself (read-only); raises EVariantError when this is no array.
  const TVarArray& ArrayData() const;
  //! The packed bytes of a byte array.
  const std::string& ArrayBytes() const;
  //! Writable bytes of a byte array (the array is unshared first).
  std::string& ArrayBytesForWrite();

  // ---- comparison ---------------------------------------------------------------------------
  //! The same type code and the same value (arrays element by element); for round-trip checks.
  bool Identical(const Variant& other) const;

private:
  TVarArray& MutableArray();
  //! The types whose value slot holds a counted interface (possibly nil).
  bool HoldsInterface() const noexcept {
    return !IsArray() && (fType == varUnknown || fType == varDispatch || (fType >= varScriptFirst && fType <= varScriptLast));
  }
  //! Takes the counts the value slot needs after a bitwise copy; drops them before it is cleared.
  void AddRefs() noexcept;
  void ReleaseRefs() noexcept;

  // 48 bytes: the grids of result sets hold millions of these. Interfaces and arrays live in the
  // value slot, told apart by the type code, with their counts taken by hand.
  uint16_t fType = varEmpty;
  union {
    int64_t i;
    uint64_t u;
    double d;
    bool b;
    TObject* obj;
    IInterface* intf;
    TVarArray* arr;
  } fV{};
  std::string fStr;
};

using TVariantArray = std::vector<Variant>;

// ---- the platform's conversions ------------------------------------------------------------
//! The text of a variant: numbers in their shortest exact form, Booleans "True"/"False", dates by
//! DateTimeToStr, empty and null as empty text; raises EVariantError for arrays and references.
KS_COMMON_API std::string VarToStr(const Variant& v);
//! A 64-bit integer: ordinals as they are, floats rounded to nearest, Booleans -1/0, texts
//! parsed; raises EVariantError / EConvertError when impossible.
KS_COMMON_API int64_t VarToInt64(const Variant& v);
//! A double: numbers and dates as they are, Booleans -1/0, texts parsed; raises when impossible.
KS_COMMON_API double VarToDouble(const Variant& v);
//! A Boolean: numbers are true when not 0, texts "True"/"False" or a number; raises when impossible.
KS_COMMON_API bool VarToBool(const Variant& v);
//! A date-time: dates and numbers as days, texts parsed; raises when impossible.
KS_COMMON_API TDateTime VarToDateTime(const Variant& v);
//! The platform's variant type change: the value converted to the scalar type code by the
//! conversions above; raises EVariantError / EConvertError when impossible or for other codes.
KS_COMMON_API Variant VarAsType(const Variant& v, uint16_t type);

}  // namespace kestrova
