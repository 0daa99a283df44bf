// Common.Utils.Variants.h - the value side of the toolbox: tests of variants (what counts as "no
// value"), the V2* conversions with their fallbacks, and TVarUtils, which turns variants into
// bytes, texts, streams and arrays and back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Export.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {

class TStream;
class TMemoryStream;
class TStringList;

// ---- tests ------------------------------------------------------------------------------------

//! True for a Boolean; with allowText also for the texts "T", "F", "True", "False" (case ignored).
KS_COMMON_API bool VarIsBool(const Variant& v, bool allowText = false);
//! Base type date-time.
KS_COMMON_API bool VarIsDate(const Variant& v);
//! True only for a zero date (a date-time of 0 or -700000); null gives false.
KS_COMMON_API bool VarIsNullOrZeroDate(const Variant& v);
//! Null or unassigned.
KS_COMMON_API bool VarIsNullOrEmpty(const Variant& v);
//! Null, a zero date, clear (unassigned or a nil interface) or an empty text.
KS_COMMON_API bool VarIsNullOrClear(const Variant& v);
//! No value: null, a zero date, clear or an empty text.
KS_COMMON_API bool VarIsNullOrEmptyOrClear(const Variant& v);
//! Not VarIsNullOrEmptyOrClear.
KS_COMMON_API bool VarHasValue(const Variant& v);
//! High bound - low bound + 1 of the first dimension; raises EVariantError for no array.
KS_COMMON_API int32_t VarArrayElementCount(const Variant& v);
//! (type AND 0x0FFF) equals base.
KS_COMMON_API bool VarTypeIs(uint16_t type, uint16_t base);
KS_COMMON_API bool VarTypeIsArray(uint16_t type);
KS_COMMON_API bool VarTypeIsByRef(uint16_t type);
// VarTypeIsOrdinal, VarTypeIsFloat, VarTypeIsNumeric and VarTypeIsStr: Common.Rtl.Variant.h.
//! A new array of that element type with the bounds 0 .. length - 1.
KS_COMMON_API Variant VarCreateVector(uint16_t type, int32_t length);
//! The byte size of the value (times the element count for arrays); -1 for types without one.
KS_COMMON_API int32_t GetVarTypeSize(const Variant& v);

//! The platform's same-value comparison: numbers by value across their types, texts exactly, a
//! text and a number as numbers; raises EVariantError / EConvertError where values do not compare.
KS_COMMON_API bool VarSameValue(const Variant& a, const Variant& b);
//! The byte size of one element of a fixed-size type (1, 2, 4 or 8); -1 for types without one.
KS_COMMON_API int32_t VarTypeElementSize(uint16_t type);
//! The array's memory as stored: count x element size bytes, little-endian (Booleans 0 or 65535);
//! raises EVariantError for element types without a fixed size.
KS_COMMON_API std::string VarArrayMemory(const Variant& v);
//! An array of the element type from its memory: size / element size elements, bounds from 0.
KS_COMMON_API Variant VarArrayFromMemory(uint16_t elementType, std::string_view bytes);

//! True when the value slot holds something: a number other than 0, a non-empty text, an array,
//! an interface or an object (null and unassigned hold nothing).
KS_COMMON_API bool VarIsAssigned(const Variant& v);
//! A date variant equal to 0.
KS_COMMON_API bool VarIsZeroDate(const Variant& v);
//! A date variant equal to -700000, the no-date value.
KS_COMMON_API bool VarIsNullDate(const Variant& v);
//! An array with at least one element whose first element is an array.
KS_COMMON_API bool VarIsArrayOfArray(const Variant& v);
//! The type is an interface, an object or one of the script binding's object types (0x0009,
//! 0x000D, 0x0049, 0x0200 to 0x0206).
KS_COMMON_API bool VarIsObject(const Variant& v);
//! An array with at least one element whose first element passes VarIsObject.
KS_COMMON_API bool VarIsArrayOfObject(const Variant& v);
//! An array with at least one element whose first element is an interface (0x000D or 0x0009).
KS_COMMON_API bool VarIsArrayOfInterface(const Variant& v);
//! The base type (low 12 bits) is varVariant.
KS_COMMON_API bool VarTypeIsVariant(uint16_t type);

// ---- conversions with fallbacks (they never raise) --------------------------------------------

//! Empty for no value and for references, else the text conversion.
KS_COMMON_API std::string V2Str(const Variant& v);
//! The default for no value, else the text conversion.
KS_COMMON_API std::string V2Str(const Variant& v, const std::string& defaultValue);
//! Empty for no value, else the text conversion.
KS_COMMON_API std::string V2Guid(const Variant& v);
//! -700000 for no value or a value that is no date, else the date-time (time of day kept).
KS_COMMON_API TDateTime V2DateTime(const Variant& v);
KS_COMMON_API TDateTime V2Date(const Variant& v);
//! Texts parsed with the decimal separator, numbers, currency and dates as numbers, else the default.
KS_COMMON_API double V2Float(const Variant& v, double defaultValue = 0);
//! Integer types, floats truncated toward zero, texts parsed (decimal, "$" or 0x), else the default.
KS_COMMON_API int32_t V2Int(const Variant& v, int32_t defaultValue = 0);
KS_COMMON_API int64_t V2Int64(const Variant& v, int64_t defaultValue = 0);
//! Booleans, texts by the text-to-Boolean rule or "T"/"F"; every other type gives the default.
KS_COMMON_API bool V2Bool(const Variant& v, bool defaultValue = false);
//! Empty for a blank variant (null, unassigned, clear, an empty text, a zero date), else the
//! 8-bit text (the system's 8-bit texts are UTF-8).
KS_COMMON_API std::string V2AnsiStr(const Variant& v);
//! -700000 for a blank variant or one that is no date; else the date-time, taken as UTC, in local time.
KS_COMMON_API TDateTime V2LocalDateTime(const Variant& v);
//! The date-time formatted by the pattern (FormatDateTime) when it lies after -700000; the
//! default for a blank variant and for earlier dates.
KS_COMMON_API std::string V2DateTimeStr(const Variant& v, std::string_view format, const std::string& defaultValue);
//! The number formatted by the pattern (FormatFloat); "0.0" for a blank variant and for one that
//! is neither a number nor a text that reads as a whole number.
KS_COMMON_API std::string V2FloatStr(const Variant& v, std::string_view format);
//! The same (the system's wide texts are UTF-8 too).
KS_COMMON_API std::string V2FloatWStr(const Variant& v, std::string_view format);
//! The string variant "T" for true, "F" for false.
KS_COMMON_API Variant Bool2V(bool b);
//! Milliseconds since 1 January 1970 of a date-time, rounded to the nearest (ties to even); 0 for
//! 0 and for -700000.
KS_COMMON_API int64_t ToJSDate(TDateTime dateTime);

//! Variants as bytes, streams, texts and arrays.
class KS_COMMON_API TVarUtils {
public:
  //! Arrays: equal counts and equal first count bytes of their data; else VarSameValue (false on error).
  static bool IsSame(const Variant& a, const Variant& b);
  static bool IsNotSame(const Variant& a, const Variant& b) { return !IsSame(a, b); }
  //! VarSameValue; false on an error.
  static bool IsSameSimple(const Variant& a, const Variant& b);
  //! Not VarSameValue; true on an error.
  static bool IsNotSameSimple(const Variant& a, const Variant& b);
  //! Arrays: their first high-bound + 1 bytes; texts as UTF-8; 8-bit texts as stored; else nothing.
  static void VariantToStream(const Variant& v, TStream& stream, bool rewind);
  //! The same into a new memory stream.
  static std::unique_ptr<TMemoryStream> VariantToStream(const Variant& v, bool rewind);
  //! A text or a one-dimensional array.
  static bool VarCanBeBlob(const Variant& v);
  //! Arrays copied; texts as byte arrays of their bytes (UTF-16 texts two bytes per unit); else empty.
  static Variant VariantBlobToArray(const Variant& v);
  //! One text per element (V2Str), one for a scalar, none for null or unassigned.
  static std::vector<std::string> VariantToStringArray(const Variant& v);
  //! Clears the list and adds the texts of VariantToStringArray.
  static TStringList& VariantToStrings(const Variant& v, TStringList& list);
  //! A copy of each element of an array; a scalar gives none.
  static TVariantArray VariantToVariantArray(const Variant& v);
  //! A byte array of the bytes; none gives an unassigned variant.
  static Variant BytesToVariantArray(std::string_view bytes);
  //! GetVarTypeSize(v) bytes of the array's data; empty when that size is not positive.
  static std::string VariantArrayToBytes(const Variant& v);
  static std::string VariantArrayToAnsiString(const Variant& v);
  static std::string VariantArrayToUtf8String(const Variant& v);
  //! The file's bytes as a byte array.
  static Variant FileToVariant(const std::string& path);
  //! A byte array of the whole stream (from position 0); no stream gives unassigned, a read error empty.
  static Variant StreamToVariant(TStream* stream);
  //! The whole stream as UTF-8 text; null for an empty stream when nullIfEmpty.
  static Variant StreamToVariantString(TStream* stream, bool nullIfEmpty);
  //! A byte array of the UTF-8 bytes (utf8) or the UTF-16 little-endian code units; empty text: unassigned.
  static Variant StringToVariantArray(std::string_view text, bool utf8);
  //! A byte array of an 8-bit text's bytes; empty text: unassigned.
  static Variant StringToVariantArray(std::string_view ansiText);
  //! Arrays of variants holding string variants, bounds 0 .. count - 1.
  static Variant StringArrayToVariantArray(const std::vector<std::string>& texts);
  static Variant GuidArrayToVariantArray(const std::vector<std::string>& texts);
  static Variant StringsToVariantArray(const TStringList& list);
  //! Arrays as their bytes decoded as UTF-8, no value the default, else the text; an error the default.
  static std::string VariantToString(const Variant& v, const std::string& defaultValue = {});
  static std::string VariantToUtf8String(const Variant& v, const std::string& defaultValue = {});
  static std::string VariantToAnsiString(const Variant& v, const std::string& defaultValue = {});

  // ---- locale-fixed conversions with status codes ----------------------------------------------
  // The platform routines of these names take a locale; here it is always the class's own (the
  // user's default, 1024), and the text forms are the process's fixed ones (FormatSettings).
  // Each returns S_OK, DISP_E_TYPEMISMATCH for a value that does not convert or DISP_E_OVERFLOW
  // for one outside the target's range; text outputs are cleared first.

  //! The locale every conversion below stands for.
  static constexpr uint32_t _locale = 1024;
  //! A value does not convert to the type asked for.
  static constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
  //! A value lies outside the range of the type asked for.
  static constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000Au);
  //! VarCmp's results: less, equal, greater, and a null operand.
  static constexpr HRESULT VARCMP_LT = 0, VARCMP_EQ = 1, VARCMP_GT = 2, VARCMP_NULL = 3;
  //! VarCmp's flag that compares texts without regard to case.
  static constexpr uint32_t NORM_IGNORECASE = 1;

  //! dest = source converted to the scalar type varType (flags are not used).
  static HRESULT VariantChangeTypeEx(Variant& dest, const Variant& source, uint16_t flags, uint16_t varType);
  //! VARCMP_LT, VARCMP_EQ or VARCMP_GT; VARCMP_NULL when either is null; texts with each other as
  //! texts (NORM_IGNORECASE in flags ignores case), anything else as numbers.
  static HRESULT VarCmp(const Variant& left, const Variant& right, uint32_t flags);
  static HRESULT VarI4FromStr(std::string_view text, uint32_t flags, int32_t& out);
  static HRESULT VarR4FromStr(std::string_view text, uint32_t flags, float& out);
  static HRESULT VarR8FromStr(std::string_view text, uint32_t flags, double& out);
  static HRESULT VarDateFromStr(std::string_view text, uint32_t flags, TDateTime& out);
  static HRESULT VarCyFromStr(std::string_view text, uint32_t flags, TCurrency& out);
  static HRESULT VarBoolFromStr(std::string_view text, uint32_t flags, bool& out);
  static HRESULT VarBstrFromCy(TCurrency value, uint32_t flags, std::string& out);
  static HRESULT VarBstrFromDate(TDateTime value, uint32_t flags, std::string& out);
  static HRESULT VarBstrFromBool(bool value, uint32_t flags, std::string& out);
};

}  // namespace kestrova
