// Common.Types.cpp
#include "Common.Types.h"

#include <climits>
#include <cmath>
#include <utility>

#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

using DT = TDataClassField::DataType;

// Turns the codes of data fields, condition operators, record states and similar enumerations into
// display or serialized texts and back. Many conversions index a constant table by the enum value,
// so the order of the rows is the mapping itself. Overloads taking a Variant reduce it to an
// integer or a text, often through IntegerValue, before they use the typed overload or the table.
// Reverse conversions search the tables or compare literals; several fall back to a default for
// unknown text, while the strict operator parser and the lookup type conversion assert.
constexpr const char* kKindTexts[] = {"Data", "Lookup", "Fixed lookup", "Auto generated", "Calculated"};

struct TDataTypeInfo {
  const char* Text;
  uint16_t VarType;
  const char* ScriptRawType;
};
constexpr uint16_t kText = varUString;
constexpr uint16_t kBytes = varArray | varByte;
// Indexed by DataType, so the rows must follow the enum's order. The row with the empty text holds
// the place of dtFMTBcd. A type added to the enum without a row here would leave a null Text,
// which must not be made into a std::string.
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

// The position is both the number FieldVisibleToStr takes and the VisibilityFlag that
// FieldVisibilityToStr tests.
constexpr const char* kVisibilityWords[] = {"Search", "Result", "Atribute"};

// Written is the form used for output and is also accepted as input. AlsoRead holds further
// accepted forms; slots not filled in are null.
struct TOperatorForms {
  const char* Written;
  const char* AlsoRead[2];
};
// Indexed by TConditionOperator. The empty alternative in the first row makes a missing operator
// read as "equal".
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
    // Floats and dates are checked by hand so that a fraction is refused instead of converted: 3.0
    // gives 3, while 2.5 gives false.
    if (v.IsFloat() || v.Type() == varDate) {
      double d = VarToDouble(v);
      // NaN fails the first test because it is unequal to itself, and infinity fails the second.
      // The limit lies just below 2^63 (about 9.22e18), beyond which the cast to int64_t would be
      // undefined.
      if (d != std::floor(d) || !(std::fabs(d) < 9.2e18)) return false;
      out = static_cast<int64_t>(d);
      return true;
    }
    // Texts arrive here too; one that is no number raises, and the handlers below turn the two
    // conversion errors into false. Other exceptions pass through.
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
  // The unsigned cast lets one comparison cover both ends: a negative value becomes a huge index
  // and gives the empty text.
  auto i = static_cast<size_t>(kind);
  return i < std::size(kKindTexts) ? kKindTexts[i] : "";
}

std::string TDataClassField::FieldKindToStr(const Variant& kind) {
  int64_t n;
  // The order matters: n is unset when IntegerValue fails, and the range is tested on the full 64
  // bits before the cast to Kind, so a large number cannot wrap into a valid kind.
  if (!IntegerValue(kind, n) || n < 0 || n >= static_cast<int64_t>(std::size(kKindTexts))) return {};
  return FieldKindToStr(static_cast<Kind>(n));
}

TDataClassField::Kind TDataClassField::StrToKindType(std::string_view text) {
  // Exact comparison, unlike StrToDataType: "Lookup" is found, but "lookup" falls through to Data.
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
  // The non-empty texts differ even without regard to case, so each of them leads back to the type
  // that DataTypeToStr wrote it for.
  for (size_t i = 0; i < std::size(kDataTypes); ++i)
    if (SameText(text, kDataTypes[i].Text)) return static_cast<DataType>(i);
  return DT::dtVarString;
}

uint16_t TDataClassField::DataTypeToVarType(DataType dataType, bool booleanAsText) {
  auto i = static_cast<size_t>(dataType);
  if (i >= std::size(kDataTypes)) return varEmpty;
  // Affects only dtBoolean, which then reports the text type in place of varBoolean; other types
  // ignore booleanAsText.
  if (dataType == DT::dtBoolean && booleanAsText) return kText;
  return kDataTypes[i].VarType;
}

std::string TDataClassField::DataTypeToVarTypeJSText(DataType dataType) {
  auto i = static_cast<size_t>(dataType);
  return i < std::size(kDataTypes) ? kDataTypes[i].ScriptRawType : "AttributeRawType.Empty";
}

std::string TDataClassField::FieldVisibleToStr(const Variant& flag) {
  int64_t n;
  // The number is a single position, not a set of bits: 1 gives "Result" and 3 is out of range.
  if (!IntegerValue(flag, n) || n < 0 || n >= static_cast<int64_t>(std::size(kVisibilityWords))) return {};
  return kVisibilityWords[n];
}

std::string TDataClassField::FieldVisibilityToStr(Visibility visibility) {
  std::string out;
  for (size_t i = 0; i < std::size(kVisibilityWords); ++i) {
    if (!visibility.Contains(static_cast<VisibilityFlag>(i))) continue;
    // The words are joined by a bare comma in table order, without a space; an empty set gives an
    // empty text.
    if (!out.empty()) out += ',';
    out += kVisibilityWords[i];
  }
  return out;
}

std::string TDataClassField::FieldVisibilityToStr(const Variant& visibility) {
  int64_t n;
  if (!IntegerValue(visibility, n)) return {};
  // Here the number is a bit set, unlike in FieldVisibleToStr. Only its low eight bits are kept,
  // so 257 is read as 1.
  return FieldVisibilityToStr(Visibility::FromBits(static_cast<uint8_t>(n)));
}

// ---- condition operators --------------------------------------------------------------------

std::string ConditionOperatorToSerializationString(TConditionOperator op) {
  // Checked before indexing, since a value past the last operator has no row in the table.
  KS_ASSERT(op < ConditionOperatorCount, "fix enum");
  return kOperators[op].Written;
}

// Compares without regard to case and writes op only on a match, so the caller's value survives a
// false result.
bool TrySerializationStringToConditionOperator(std::string_view text, TConditionOperator& op) {
  for (int i = 0; i < ConditionOperatorCount; ++i) {
    const TOperatorForms& f = kOperators[i];
    bool match = SameText(text, f.Written);
    // The null test is needed because rows with fewer than two alternatives leave null slots,
    // which cannot be compared as text.
    for (const char* also : f.AlsoRead)
      if (also && SameText(text, also)) match = true;
    if (match) {
      op = static_cast<TConditionOperator>(i);
      return true;
    }
  }
  return false;
}

TConditionOperator SerializationStringToConditionOperator(std::string_view text) {
  TConditionOperator op = coEqual;
  // Unknown text counts as a programming error here. Text that may legitimately be unknown belongs
  // in the Try form, which reports false.
  if (!TrySerializationStringToConditionOperator(text, op)) AssertionFailed("fix enum", __FILE__, __LINE__);
  return op;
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

// Compares the written form, not a parsed value: letter case is ignored, but the same GUID with
// and without dashes counts as different.
bool IsGuidEqual(std::string_view a, std::string_view b) { return SameText(a, b); }

bool IsGuidEmpty(std::string_view text) { return text.empty() || text == "00000000000000000000000000000000"; }

bool IsGuidInvalid(std::string_view text) { return text == "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"; }

bool IsArchIDEmpty(std::string_view text) { return text.empty(); }

// ---- display texts of enumerations ------------------------------------------------------------

namespace {

// Parallel to kOperators and to the names in KsEnumTypeInfo, so a new operator needs an entry at
// the same position in all three. The two empty texts belong to the brackets.
constexpr const char* kConditionOperatorTexts[ConditionOperatorCount] = {
    "=",           "<>",          ">",           "<",           ">=",         "<=",          "No Value",
    "Has Value",   "In",          "Between",     "Contains",    "Like",       "Starts With", "Ends With",
    "Yesterday",   "Today",       "Tomorrow",    "Last Week",   "Last Month", "LastYear",    "This Week",
    "This Month",  "This Year",   "Next Week",   "Next Month",  "Next Year",  "",            "",
    "Last N Days", "Next N Days", "Until Today", "From Today", "Current User", "Until Now", "From Now",
};

constexpr const char* kDependencyTexts[] = {"Lookup", "Details", "Base Class", "Derived class"};
constexpr const char* kReplicationTexts[] = {"No replication", "On the fly", "Scheduled(not imlemented)"};
constexpr const char* kFileConvertTexts[] = {"No transformation", "To PDF", "To TIFF", "To JPEG"};

// The text at index n of a table, or the empty text outside it.
template <size_t N>
std::string TextAt(const char* const (&table)[N], int64_t n) {
  // Both bounds are tested in 64 bits before indexing, so callers may pass an unchecked number.
  return n >= 0 && n < static_cast<int64_t>(N) ? std::string(table[n]) : std::string();
}

// The index of the table text equal to text (exactly, or without regard to case), or -1.
template <size_t N>
int IndexOfText(const char* const (&table)[N], std::string_view text, bool ignoreCase) {
  for (size_t i = 0; i < N; ++i)
    if (ignoreCase ? SameText(text, table[i]) : text == table[i]) return static_cast<int>(i);
  return -1;
}

}  // namespace

// An empty code means unsorted, whereas an unknown code gives an empty text.
std::string SortToStr(std::string_view code) {
  if (code.empty()) return "Unsorted";
  if (SameText(code, "asc")) return "Ascending";
  if (SameText(code, "desc")) return "Descending";
  return {};
}

// A variant that is no string gives an empty text, so null differs from an empty string, which
// gives "Unsorted".
std::string SortToStr(const Variant& code) { return code.IsString() ? SortToStr(code.RawString()) : std::string(); }

std::string StrToSort(std::string_view text) { return text == "Descending" ? "desc" : "asc"; }

std::string StorageTypeToStr(const Variant& code) {
  if (VarIsNullOrClear(code)) return {};
  std::string text = V2Str(code);
  // Only the first character decides, so "Backup" works as well as "B". The empty test keeps an
  // empty text from reaching the default branch.
  return text.empty() ? std::string() : StorageTypeToStr(text[0]);
}

TStorageType StrToStorageTypeToStr(std::string_view text) {
  if (text == "Archive") return 'A';
  if (text == "Backup") return 'B';
  return 'W';
}

std::string WhereBindToStr(const Variant& bind) {
  if (VarIsNullOrClear(bind)) return {};
  static constexpr const char* kBinds[][2] = {
      {"and", "And"}, {"or", "Or"}, {"and not", "And Not"}, {"or not", "Or Not"}, {"not", "Not"}};
  std::string text = V2Str(bind);
  // Whole texts are compared, so "and" cannot match the start of "and not" and the row order is
  // free. "AND NOT" gives "And Not".
  for (const auto& b : kBinds)
    if (SameText(text, b[0])) return b[1];
  return {};
}

std::string ConditionOperatorToStr(const Variant& op) {
  int64_t n;
  if (VarIsNullOrClear(op) || !IntegerValue(op, n)) return {};
  return TextAt(kConditionOperatorTexts, n);
}

std::string GranteeTypeToStr(int16_t type) {
  switch (type) {
    case 1: return "User";
    case 2: return "Group";
    default: return {};
  }
}

std::string GranteeTypeToStr(const Variant& type) {
  int64_t n;
  // The range test prevents wrapping in the cast: 65537 would otherwise become 1 and read as
  // "User".
  if (VarIsNullOrClear(type) || !IntegerValue(type, n) || n < INT16_MIN || n > INT16_MAX) return {};
  return GranteeTypeToStr(static_cast<int16_t>(n));
}

std::string FieldLookUpTypeToStr(std::string_view code) {
  // An unset code returns before the comparisons, so it does not reach the assertion that unknown
  // codes trigger.
  if (code.empty()) return {};
  if (SameText(code, "list")) return "List";
  if (SameText(code, "search")) return "Search";
  if (SameText(code, "master")) return "Master";
  KS_ASSERT(false, "fix enum");
  return {};  // not reached
}

std::string FieldLookUpTypeToStr(const Variant& code) {
  return code.IsString() ? FieldLookUpTypeToStr(code.RawString()) : std::string();
}

std::string RecordStatusToStr(uint16_t status) {
  if (status == 0) return "Available";
  static constexpr std::pair<uint16_t, const char*> kFlags[] = {{1, "Checked-out"}, {4, "Trashed"}, {8, "Finalized"}};
  std::string out;
  // Tests each flag in table order: 5 is 1 + 4 and gives "Checked-out, Trashed". Bits without a
  // row are ignored, so 2 alone gives an empty text.
  for (const auto& [flag, text] : kFlags) {
    if ((status & flag) == 0) continue;
    if (!out.empty()) out += ", ";
    out += text;
  }
  return out;
}

std::string RecordStatusToStr(const Variant& status) {
  // Bypasses IntegerValue, so a text that is no number raises to the caller instead of giving an
  // empty text.
  return RecordStatusToStr(static_cast<uint16_t>(VarToInt64(status)));
}

uint16_t StrToRecordStatus(std::string_view text) {
  uint16_t status = 0;
  // Searches for each word anywhere in the text, so order and separators do not matter: "Trashed,
  // Checked-out" gives 5. Case does matter, and a text with none of the words, such as
  // "Available", gives 0.
  if (text.find("Checked-out") != std::string_view::npos) status |= 1;
  if (text.find("Trashed") != std::string_view::npos) status |= 4;
  if (text.find("Finalized") != std::string_view::npos) status |= 8;
  return status;
}

std::string ClassDependencyTypeToStr(TDataClassTypes::DependencyType type) {
  return TextAt(kDependencyTexts, static_cast<int64_t>(type));
}

std::string ClassDependencyTypeToStr(const Variant& type) { return TextAt(kDependencyTexts, VarToInt64(type)); }

TDataClassTypes::DependencyType StrToClassDependencyType(std::string_view text) {
  // Ignores case; an unknown text comes back as -1 and is mapped to the first type, "Lookup".
  int i = IndexOfText(kDependencyTexts, text, true);
  return static_cast<TDataClassTypes::DependencyType>(i < 0 ? 0 : i);
}

std::string ReplicationTypeToStr(TReplicationType type) {
  return TextAt(kReplicationTexts, static_cast<int64_t>(type));
}

std::string ReplicationTypeToStr(const Variant& type) {
  int64_t n;
  if (VarIsNullOrClear(type) || !IntegerValue(type, n)) return {};
  return TextAt(kReplicationTexts, n);
}

TReplicationType StrToReplicationType(std::string_view text) {
  // Case counts here, unlike for dependency and file conversion types: "on the fly" is not found
  // and gives the first type.
  int i = IndexOfText(kReplicationTexts, text, false);
  return static_cast<TReplicationType>(i < 0 ? 0 : i);
}

std::string FileConvertTypeToStr(TFileConvertType type) {
  // A type outside the PDF to JPG range reads as "No transformation", not as an empty text.
  return type >= fctPDF && type <= fctJPG ? kFileConvertTexts[type] : kFileConvertTexts[fctNone];
}

std::string FileConvertTypeToStr(const Variant& type) {
  int64_t n = VarToInt64(type);
  return n >= fctPDF && n <= fctJPG ? kFileConvertTexts[n] : kFileConvertTexts[fctNone];
}

TFileConvertType StrToFileConvertType(std::string_view text) {
  int i = IndexOfText(kFileConvertTexts, text, true);
  return static_cast<TFileConvertType>(i < 0 ? 0 : i);
}

TParameterRec Parameter(std::string name, Variant value) { return TParameterRec{std::move(name), std::move(value)}; }

void StringArrayAdd(TStringArray& array, std::string text) { array.push_back(std::move(text)); }

PStringArray StringArrayAdd(PStringArray array, std::string text) {
  // With a null array the text is dropped and null is returned; otherwise the same pointer comes
  // back, so calls can be nested.
  if (array) array->push_back(std::move(text));
  return array;
}

std::string StringArrayJoin(const TStringArray& array, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < array.size(); ++i) {
    // The separator depends on the position, not on the content, so empty elements keep their
    // place: "a", "" and "b" joined by "," give "a,,b".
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

// The unnamed pointer only selects the overload by its type; its value is not used.
const TEnumTypeInfo& KsEnumTypeInfo(TConditionOperator*) {
  // Built once, on the first call, and shared afterwards, so the returned reference stays valid
  // between calls. The names are listed in enum order.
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
