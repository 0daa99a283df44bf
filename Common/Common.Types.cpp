// Common.Types.cpp
#include "Common.Types.h"

#include <cmath>

#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.h"

namespace kestrova {

namespace {

using DT = TDataClassField::DataType;

constexpr const char* kKindTexts[] = {"Data", "Lookup", "Fixed lookup", "Auto generated", "Calculated"};

struct TDataTypeInfo {
  const char* Text;
  uint16_t VarType;
  const char* ScriptRawType;
};
constexpr uint16_t kText = varUString;
constexpr uint16_t kBytes = varArray | varByte;
constexpr TDataTypeInfo kDataTypes[TDataClassField::DataTypeCount] = {
    {"Reserved", varEmpty, "AttributeRawType.Empty"},
    {"Yes/No", varBoolean, "AttributeRawType.Boolean"},
    {"Whole number", varInteger, "AttributeRawType.Integer"},
    {"Large whole number", varInt64, "AttributeRawType.Integer64"},
    {"Decimal number", varDouble, "AttributeRawType.Double"},
    {"Currency", varCurrency, "AttributeRawType.Currency"},
    {"Floating-point numbers", varDouble, "AttributeRawType.Double"},
    {"Floating-point numbers(double precision)", varDouble, "AttributeRawType.Double"},
    {"", varEmpty, "AttributeRawType.Empty"},
    {"Date", varDate, "AttributeRawType.Date"},
    {"Time", varDate, "AttributeRawType.Date"},
    {"Date and time", varDate, "AttributeRawType.Date"},
    {"Fixed length text", kText, "AttributeRawType.String"},
    {"Variable length text", kText, "AttributeRawType.String"},
    {"Masked text", kText, "AttributeRawType.String"},
    {"HyperLink", kText, "AttributeRawType.String"},
    {"Large text", kText, "AttributeRawType.String"},
    {"Large rich text", kText, "AttributeRawType.String"},
    {"Binary", kBytes, "AttributeRawType.ByteArray"},
    {"Image", kBytes, "AttributeRawType.ByteArray"},
    {"Object", varObject, "AttributeRawType.Object"},
};

constexpr const char* kVisibilityWords[] = {"Search", "Result", "Atribute"};

struct TOperatorForms {
  const char* Written;
  const char* AlsoRead[2];
};
constexpr TOperatorForms kOperators[ConditionOperatorCount] = {
    {"equal", {"=", ""}},
    {"not equal", {"!="}},
    {"greater than", {">"}},
    {"less than", {"<"}},
    {"greater than or equal", {">="}},
    {"less than or equal", {"<="}},
    {"null", {"is null"}},
    {"not null", {"is not null"}},
    {"in", {}},
    {"between", {}},
    {"containing", {}},
    {"like", {}},
    {"starts with", {}},
    {"ends with", {}},
    {"yesterday", {}},
    {"today", {}},
    {"tomorrow", {}},
    {"last week", {}},
    {"last month", {}},
    {"last year", {}},
    {"this week", {}},
    {"this month", {}},
    {"this year", {}},
    {"next week", {}},
    {"next month", {}},
    {"next year", {}},
    {"(", {}},
    {")", {}},
    {"last n days", {}},
    {"next n days", {}},
    {"until today", {}},
    {"from today", {}},
    {"user", {"current user"}},
    {"until now", {}},
    {"from now", {}},
};

// The integer value of a variant as these conversions read it; false for an empty or null
// variant and for one that holds no whole number (a text that is no number, a fraction ...).
bool IntegerValue(const Variant& v, int64_t& out) {
  if (v.IsEmpty() || v.IsNull() || v.IsArray()) return false;
  try {
    if (v.IsFloat() || v.Type() == varDate) {
      double d = VarToDouble(v);
      if (d != std::floor(d) || !(std::fabs(d) < 9.2e18)) return false;
      out = static_cast<int64_t>(d);
      return true;
    }
    out = VarToInt64(v);
    return true;
  } catch (const EConvertError&) {
    return false;
  } catch (const EVariantError&) {
    return false;
  }
}

}  // namespace

// ---- TDataClassField ------------------------------------------------------------------------

std::string TDataClassField::FieldKindToStr(Kind kind) {
  auto i = static_cast<size_t>(kind);
  return i < std::size(kKindTexts) ? kKindTexts[i] : "";
}

std::string TDataClassField::FieldKindToStr(const Variant& kind) {
  int64_t n;
  if (!IntegerValue(kind, n) || n < 0 || n >= static_cast<int64_t>(std::size(kKindTexts))) return {};
  return FieldKindToStr(static_cast<Kind>(n));
}

TDataClassField::Kind TDataClassField::StrToKindType(std::string_view text) {
  for (size_t i = 0; i < std::size(kKindTexts); ++i)
    if (text == kKindTexts[i]) return static_cast<Kind>(i);
  return Kind::Data;
}

std::string TDataClassField::DataTypeToStr(DataType dataType) {
  auto i = static_cast<size_t>(dataType);
  return i < std::size(kDataTypes) ? kDataTypes[i].Text : "";
}

std::string TDataClassField::DataTypeToStr(const Variant& dataType) {
  int64_t n;
  if (!IntegerValue(dataType, n) || n < 0 || n >= DataTypeCount) return {};
  return DataTypeToStr(static_cast<DataType>(n));
}

TDataClassField::DataType TDataClassField::StrToDataType(std::string_view text) {
  // dtFMTBcd has no text, so the empty text is no match and gives the default.
  if (text.empty()) return DT::dtVarString;
  for (size_t i = 0; i < std::size(kDataTypes); ++i)
    if (SameText(text, kDataTypes[i].Text)) return static_cast<DataType>(i);
  return DT::dtVarString;
}

uint16_t TDataClassField::DataTypeToVarType(DataType dataType, bool booleanAsText) {
  auto i = static_cast<size_t>(dataType);
  if (i >= std::size(kDataTypes)) return varEmpty;
  if (dataType == DT::dtBoolean && booleanAsText) return kText;
  return kDataTypes[i].VarType;
}

std::string TDataClassField::DataTypeToVarTypeJSText(DataType dataType) {
  auto i = static_cast<size_t>(dataType);
  return i < std::size(kDataTypes) ? kDataTypes[i].ScriptRawType : "AttributeRawType.Empty";
}

std::string TDataClassField::FieldVisibleToStr(const Variant& flag) {
  int64_t n;
  if (!IntegerValue(flag, n) || n < 0 || n >= static_cast<int64_t>(std::size(kVisibilityWords))) return {};
  return kVisibilityWords[n];
}

std::string TDataClassField::FieldVisibilityToStr(Visibility visibility) {
  std::string out;
  for (size_t i = 0; i < std::size(kVisibilityWords); ++i) {
    if (!visibility.Contains(static_cast<VisibilityFlag>(i))) continue;
    if (!out.empty()) out += ',';
    out += kVisibilityWords[i];
  }
  return out;
}

std::string TDataClassField::FieldVisibilityToStr(const Variant& visibility) {
  int64_t n;
  if (!IntegerValue(visibility, n)) return {};
  return FieldVisibilityToStr(Visibility::FromBits(static_cast<uint8_t>(n)));
}

// ---- condition operators --------------------------------------------------------------------

std::string ConditionOperatorToSerializationString(TConditionOperator op) {
  KS_ASSERT(op < ConditionOperatorCount, "fix enum");
  return kOperators[op].Written;
}

TConditionOperator SerializationStringToConditionOperator(std::string_view text) {
  for (int i = 0; i < ConditionOperatorCount; ++i) {
    const TOperatorForms& f = kOperators[i];
    bool match = SameText(text, f.Written);
    for (const char* also : f.AlsoRead)
      if (also && SameText(text, also)) match = true;
    if (match) return static_cast<TConditionOperator>(i);
  }
  KS_ASSERT(false, "fix enum");
  return coEqual;  // not reached
}

// ---- records and helpers --------------------------------------------------------------------

std::string StorageTypeToStr(TStorageType code) {
  switch (code) {
    case 'W': return "Working";
    case 'A': return "Archive";
    case 'B': return "Backup";
    default: return "W";
  }
}

bool IsGuidEqual(std::string_view a, std::string_view b) { return SameText(a, b); }

void StringArrayAdd(TStringArray& array, std::string text) { array.push_back(std::move(text)); }

PStringArray StringArrayAdd(PStringArray array, std::string text) {
  if (array) array->push_back(std::move(text));
  return array;
}

std::string StringArrayJoin(const TStringArray& array, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < array.size(); ++i) {
    if (i) out += separator;
    out += array[i];
  }
  return out;
}

std::string StringArrayJoin(const TStringArray* array, std::string_view separator) {
  return array ? StringArrayJoin(*array, separator) : std::string();
}

bool StringArrayContains(const TStringArray& array, std::string_view text, bool ignoreCase) {
  for (const std::string& s : array)
    if (ignoreCase ? SameText(s, text) : s == text) return true;
  return false;
}

const TEnumTypeInfo& KsEnumTypeInfo(TConditionOperator*) {
  static const TEnumTypeInfo info(
      "TConditionOperator",
      {"coEqual",     "coNotEqual",  "coGreaterThan", "coLessThan",    "coGreaterThanOrEqual", "coLessThanOrEqual",
       "coIsNull",    "coIsNotNull", "coIn",          "coBetween",     "coContaining",         "coLike",
       "coStartsWith", "coEndsWith", "coYesterday",   "coToday",       "coTomorrow",           "coLastWeek",
       "coLastMonth", "coLastYear",  "coThisWeek",    "coThisMonth",   "coThisYear",           "coNextWeek",
       "coNextMonth", "coNextYear",  "coOpenBracket", "coCloseBracket", "coLastNDays",         "coNextNDays",
       "coUntilToday", "coFromToday", "coLoggedUser", "coUntilNow",    "coFromNow"});
  return info;
}

const TEnumTypeInfo& KsEnumTypeInfo(TDocumentFileFlag*) {
  static const TEnumTypeInfo info("TDocumentFileFlag", {"ffFolder", "ffCompressed", "ffEncrypted", "ffSigned", "ffNonRetrievable"});
  return info;
}

}  // namespace kestrova
