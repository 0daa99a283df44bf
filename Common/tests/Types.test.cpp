// Shared enumerations and their texts: fixed numbering, conversions both ways, special inputs.
#include <gtest/gtest.h>

#include "Common.Consts.h"
#include "Common.RequestConsts.h"
#include "Common.Resources.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Types.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Version.h"

using namespace kestrova;

using F = TDataClassField;
using DT = TDataClassField::DataType;
using K = TDataClassField::Kind;

// One row per operator drives both directions: the number, the text that is written, and the texts
// that read back to the same operator. A new operator needs a row here as well as a larger
// ConditionOperatorCount.
TEST(Types, AllConditionOperatorsWriteAndReadBack) {
  struct Case {
    TConditionOperator op;
    int value;
    const char* written;
    // Further spellings that only reading accepts; writing gives the text in "written" alone. For
    // example ">=" and "greater than or equal" both read as number 4, but 4 is written only as the
    // words.
    std::vector<const char*> alsoRead;
  } cases[] = {
      {coEqual, 0, "equal", {"=", "", "EQUAL"}},
      {coNotEqual, 1, "not equal", {"!=", "Not Equal"}},
      {coGreaterThan, 2, "greater than", {">"}},
      {coLessThan, 3, "less than", {"<"}},
      {coGreaterThanOrEqual, 4, "greater than or equal", {">="}},
      {coLessThanOrEqual, 5, "less than or equal", {"<="}},
      {coIsNull, 6, "null", {"is null", "IS NULL"}},
      {coIsNotNull, 7, "not null", {"is not null"}},
      {coIn, 8, "in", {"IN"}},
      {coBetween, 9, "between", {}},
      {coContaining, 10, "containing", {}},
      {coLike, 11, "like", {}},
      {coStartsWith, 12, "starts with", {}},
      {coEndsWith, 13, "ends with", {}},
      {coYesterday, 14, "yesterday", {}},
      {coToday, 15, "today", {}},
      {coTomorrow, 16, "tomorrow", {}},
      {coLastWeek, 17, "last week", {}},
      {coLastMonth, 18, "last month", {}},
      {coLastYear, 19, "last year", {}},
      {coThisWeek, 20, "this week", {}},
      {coThisMonth, 21, "this month", {}},
      {coThisYear, 22, "this year", {}},
      {coNextWeek, 23, "next week", {}},
      {coNextMonth, 24, "next month", {}},
      {coNextYear, 25, "next year", {}},
      {coOpenBracket, 26, "(", {}},
      {coCloseBracket, 27, ")", {}},
      {coLastNDays, 28, "last n days", {}},
      {coNextNDays, 29, "next n days", {}},
      {coUntilToday, 30, "until today", {}},
      {coFromToday, 31, "from today", {}},
      {coLoggedUser, 32, "user", {"current user", "CURRENT USER", "Current User"}},
      {coUntilNow, 33, "until now", {}},
      {coFromNow, 34, "from now", {"FROM NOW"}},
  };
  // The table has 35 rows, numbered 0 to 34. This stops the test when the rows and the count
  // disagree, so an operator added to the enumeration and its count cannot slip by unchecked.
  ASSERT_EQ(std::size(cases), size_t(ConditionOperatorCount));
  for (const auto& c : cases) {
    EXPECT_EQ(int(c.op), c.value);
    EXPECT_EQ(ConditionOperatorToSerializationString(c.op), c.written);
    EXPECT_EQ(SerializationStringToConditionOperator(c.written), c.op) << c.written;
    for (const char* form : c.alsoRead) EXPECT_EQ(SerializationStringToConditionOperator(form), c.op) << form;
    // Starts as the operator of the last row. A call that reports success without storing a result
    // would leave 34 here and fail the comparison for the rows before it.
    TConditionOperator found = coFromNow;
    EXPECT_TRUE(TrySerializationStringToConditionOperator(c.written, found)) << c.written;
    EXPECT_EQ(found, c.op) << c.written;
  }
  // The 35 values fit in one byte; a wider underlying type would fail here.
  EXPECT_EQ(sizeof(TConditionOperator), 1u);
}

TEST(Types, ConditionOperatorOutsideTheTableIsAnAssertionFailure) {
  // Near misses of accepted texts. " equal" shows that blanks are not trimmed, while "current" and
  // "n days" are pieces of "current user" and "last n days", so a text must match as a whole and
  // not in part.
  for (const char* bad : {"equals", "==", " equal", "current", "n days"}) {
    // The form for texts from outside answers "not found" and leaves the operator alone.
    TConditionOperator op = coLike;
    EXPECT_FALSE(TrySerializationStringToConditionOperator(bad, op)) << bad;
    EXPECT_EQ(op, coLike) << bad;
    try {
      SerializationStringToConditionOperator(bad);
      // Reached only when the call above did not throw. It records the failure without ending the
      // test, so the remaining texts are still tried.
      ADD_FAILURE() << bad;
    } catch (const EAssertionFailed& e) {
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test: the result is 0 if the message begins with "fix enum" and npos otherwise.
      EXPECT_EQ(e.Message().rfind("fix enum", 0), 0u) << e.Message();
    }
  }
  // 35 is the first number after coFromNow (34). It has no enumerator, hence the cast.
  EXPECT_THROW(ConditionOperatorToSerializationString(static_cast<TConditionOperator>(35)), EAssertionFailed);
}

// Each row ties a data type to its number, display text, variant type and script type. The way
// back exists only for the display text: several types share one variant type, as dtNumeric,
// dtFloat and dtDouble all give 5.
TEST(Types, AllDataTypesWithTextsVariantTypesAndScriptTypes) {
  struct Case {
    DT type;
    int value;
    const char* text;
    uint16_t varType;
    // The variant type when the second argument of DataTypeToVarType is true. Only dtBoolean
    // differs: 11 becomes 258, the number that the text types have in both columns.
    uint16_t varTypeAsText;
    const char* script;
  } cases[] = {
      {DT::dtSpec, 0, "Reserved", 0, 0, "AttributeRawType.Empty"},
      {DT::dtBoolean, 1, "Yes/No", 11, 258, "AttributeRawType.Boolean"},
      {DT::dtInteger, 2, "Whole number", 3, 3, "AttributeRawType.Integer"},
      {DT::dtLargeint, 3, "Large whole number", 20, 20, "AttributeRawType.Integer64"},
      {DT::dtNumeric, 4, "Decimal number", 5, 5, "AttributeRawType.Double"},
      {DT::dtCurrency, 5, "Currency", 6, 6, "AttributeRawType.Currency"},
      {DT::dtFloat, 6, "Floating-point numbers", 5, 5, "AttributeRawType.Double"},
      {DT::dtDouble, 7, "Floating-point numbers(double precision)", 5, 5, "AttributeRawType.Double"},
      {DT::dtFMTBcd, 8, "", 0, 0, "AttributeRawType.Empty"},
      {DT::dtDate, 9, "Date", 7, 7, "AttributeRawType.Date"},
      {DT::dtTime, 10, "Time", 7, 7, "AttributeRawType.Date"},
      {DT::dtDateTime, 11, "Date and time", 7, 7, "AttributeRawType.Date"},
      {DT::dtFixString, 12, "Fixed length text", 258, 258, "AttributeRawType.String"},
      {DT::dtVarString, 13, "Variable length text", 258, 258, "AttributeRawType.String"},
      {DT::dtPassword, 14, "Masked text", 258, 258, "AttributeRawType.String"},
      {DT::dtHyperLink, 15, "HyperLink", 258, 258, "AttributeRawType.String"},
      {DT::dtMemo, 16, "Large text", 258, 258, "AttributeRawType.String"},
      {DT::dtRichText, 17, "Large rich text", 258, 258, "AttributeRawType.String"},
      {DT::dtBlob, 18, "Binary", 0x2011, 0x2011, "AttributeRawType.ByteArray"},
      {DT::dtImage, 19, "Image", 0x2011, 0x2011, "AttributeRawType.ByteArray"},
      {DT::dtObject, 20, "Object", 73, 73, "AttributeRawType.Object"},
  };
  // 21 rows for the numbers 0 to 20; a type added to the enumeration and its count needs a row
  // before the loop runs at all.
  ASSERT_EQ(std::size(cases), size_t(F::DataTypeCount));
  for (const auto& c : cases) {
    // Many rows expect equal values, so a failed comparison alone would not tell which type it
    // belongs to. The trace adds the row's number to each message.
    SCOPED_TRACE(c.value);
    EXPECT_EQ(int(c.type), c.value);
    EXPECT_EQ(F::DataTypeToStr(c.type), c.text);
    // The overload for variants takes the type as a number and must agree with the one for the
    // enumeration.
    EXPECT_EQ(F::DataTypeToStr(Variant(int32_t(c.value))), c.text);
    EXPECT_EQ(F::DataTypeToVarType(c.type, false), c.varType);
    EXPECT_EQ(F::DataTypeToVarType(c.type, true), c.varTypeAsText);
    EXPECT_EQ(F::DataTypeToVarTypeJSText(c.type), c.script);
    // A row without a display text has no way back to its type, so reading is tried only for rows
    // that have one.
    if (*c.text) {
      EXPECT_EQ(F::StrToDataType(c.text), c.type);
      // Reading must ignore letter case over the whole text: "YES/NO" gives dtBoolean just as
      // "Yes/No" does. StrToKindType, tested further down, does not do this.
      EXPECT_EQ(F::StrToDataType(UnicodeUpperCase(c.text)), c.type);
    }
  }
  EXPECT_EQ(sizeof(DT), 1u);
}

// Neither direction throws. A text that names no type reads as dtVarString, so a caller cannot
// tell it from a real "Variable length text"; a number outside the enumeration gives an empty
// text, variant type 0 and the script type for empty.
TEST(Types, DataTypeSpecialInputs) {
  EXPECT_EQ(F::StrToDataType("WHOLE NUMBER"), DT::dtInteger);
  EXPECT_EQ(F::StrToDataType("reserved"), DT::dtSpec);
  EXPECT_EQ(F::StrToDataType(""), DT::dtVarString);
  EXPECT_EQ(F::StrToDataType("no such type"), DT::dtVarString);
  // 21 is the first number after dtObject (20).
  EXPECT_EQ(F::DataTypeToStr(static_cast<DT>(21)), "");
  EXPECT_EQ(F::DataTypeToStr(Variant()), "");
  EXPECT_EQ(F::DataTypeToStr(Variant::Null()), "");
  EXPECT_EQ(F::DataTypeToStr(Variant(int32_t(-1))), "");
  // A variant holding text is converted to a number first: "2" becomes 2, which is dtInteger. The
  // next line shows that a text which is no number gives an empty result instead of a conversion
  // error.
  EXPECT_EQ(F::DataTypeToStr(Variant("2")), "Whole number");
  EXPECT_EQ(F::DataTypeToStr(Variant("abc")), "");
  EXPECT_EQ(F::DataTypeToVarType(static_cast<DT>(99), false), 0);
  EXPECT_EQ(F::DataTypeToVarTypeJSText(static_cast<DT>(99)), "AttributeRawType.Empty");
}

// Reading a kind falls back to Data and is strict about letter case, so "Lookup" gives LookUp but
// "lookup" gives Data. Writing is as lenient as for data types: a number or variant that names no
// kind gives an empty text.
TEST(Types, FieldKindsWithTextsAndSpecialInputs) {
  struct Case {
    K kind;
    int value;
    const char* text;
  } cases[] = {{K::Data, 0, "Data"},
               {K::LookUp, 1, "Lookup"},
               {K::StaticLookUp, 2, "Fixed lookup"},
               {K::AutoGenerated, 3, "Auto generated"},
               {K::Calculated, 4, "Calculated"}};
  for (const auto& c : cases) {
    EXPECT_EQ(int(c.kind), c.value);
    EXPECT_EQ(F::FieldKindToStr(c.kind), c.text);
    EXPECT_EQ(F::FieldKindToStr(Variant(int32_t(c.value))), c.text);
    EXPECT_EQ(F::StrToKindType(c.text), c.kind);
  }
  EXPECT_EQ(F::StrToKindType("lookup"), K::Data);  // letter case counts
  EXPECT_EQ(F::StrToKindType("CALCULATED"), K::Data);
  EXPECT_EQ(F::StrToKindType(""), K::Data);
  EXPECT_EQ(F::FieldKindToStr(static_cast<K>(5)), "");
  // Filled with 1 before it is cleared, so that a value left behind would show up as "Lookup"
  // instead of the empty text.
  Variant cleared(int32_t(1));
  cleared.Clear();
  EXPECT_EQ(F::FieldKindToStr(cleared), "");
  EXPECT_EQ(F::FieldKindToStr(Variant::Null()), "");
  // The width of the integer in the variant does not matter: a 64-bit 3 names the same kind as a
  // 32-bit one.
  EXPECT_EQ(F::FieldKindToStr(Variant(int64_t(3))), "Auto generated");
}

// Two functions with similar names take different numbers. FieldVisibleToStr takes the number of a
// single flag, while FieldVisibilityToStr takes a whole set, or its bits as a number. The same 2
// therefore means the third flag to the first function and only the second flag, "Result", to the
// other.
TEST(Types, Visibility) {
  using V = F::VisibilityFlag;
  EXPECT_EQ(F::FieldVisibleToStr(Variant(int32_t(0))), "Search");
  EXPECT_EQ(F::FieldVisibleToStr(Variant(int32_t(1))), "Result");
  EXPECT_EQ(F::FieldVisibleToStr(Variant(int32_t(2))), "Atribute");
  EXPECT_EQ(F::FieldVisibleToStr(Variant(int32_t(3))), "");
  EXPECT_EQ(F::FieldVisibleToStr(Variant()), "");
  // A fraction names no flag. If 0.5 were cut to 0, this would give "Search".
  EXPECT_EQ(F::FieldVisibleToStr(Variant(0.5)), "");
  EXPECT_EQ(F::FieldVisibilityToStr(F::Visibility{}), "");
  // The texts come out in the order of the flag numbers, not in the order in which the set was
  // written down.
  EXPECT_EQ(F::FieldVisibilityToStr(F::Visibility{V::inAttribute, V::inSearch, V::inResult}), "Search,Result,Atribute");
  EXPECT_EQ(F::FieldVisibilityToStr(F::Visibility{V::inSearch, V::inAttribute}), "Search,Atribute");
  EXPECT_EQ(F::FieldVisibilityToStr(F::Visibility{V::inResult}), "Result");
  // 6 is binary 110: bit 0 is clear, so "Search" is missing, and bits 1 and 2 give the second and
  // third texts.
  EXPECT_EQ(F::FieldVisibilityToStr(Variant(int32_t(6))), "Result,Atribute");
  EXPECT_EQ(F::FieldVisibilityToStr(Variant::Null()), "");
}

// Spot checks of single members. Inserting or removing a member before a checked one shifts its
// number and fails here; members added behind it go unnoticed.
TEST(Types, FixedNumberingOfTheOtherEnumerations) {
  EXPECT_EQ(int(dsfJS), 3);
  EXPECT_EQ(int(abtArchiveTypes), 2);
  EXPECT_EQ(int(ffNonRetrievable), 4);
  EXPECT_EQ(int(scrUpdateRestrict), 4);
  EXPECT_EQ(int(scrDeleteSetNull), 2);
  EXPECT_EQ(int(TConditionValue::Flag::Field), 1);
  EXPECT_EQ(int(dssStopping), 3);
  EXPECT_EQ(int(TDataClassTypes::DependencyType::DerivedClassDependency), 3);
  EXPECT_EQ(int(TDataClassTypes::DependencyRelation::ClassesDependOnMe), 1);
  EXPECT_EQ(int(TReplicationType::ScheduledReplication), 2);
  EXPECT_EQ(int(fctJPG), 3);
  EXPECT_EQ(int(vaUTF8String), 20);
  EXPECT_EQ(int(vaBlob), 28);
  EXPECT_EQ(int(F::MaskKind::RegularExpressions), 1);
  EXPECT_EQ(sizeof(TConditionValue::Flags), 1u);
  EXPECT_EQ(sizeof(TDocumentFileFlags), 1u);
  // Each member of a set takes the bit of its own number. These two hold bits 1 and 2, so the set
  // is 2 + 4 = 6.
  EXPECT_EQ((TDocumentFileFlags{ffCompressed, ffEncrypted}.ToBits()), 6);
  TConditionOperators ops{coFromNow, coEqual};
  EXPECT_TRUE(ops.Contains(coFromNow));
  EXPECT_FALSE(ops.Contains(coIn));
  // coFromNow is number 34 and coEqual is 0, so bits 34 and 0 are set. The 1 is widened before the
  // shift because a 32-bit integer has no bit 34; the set itself needs more than 32 bits for the
  // same reason.
  EXPECT_EQ(ops.ToBits(), (uint64_t(1) << 34) | 1);
}

TEST(Types, RecordsAndConstants) {
  EXPECT_EQ(NullDate, -700000.0);
  EXPECT_EQ(EnvApplicationType::ApplicationCommand, "kes.trova.cmd");
  EXPECT_EQ(EnvApplicationType::ApplicationDesktop, "kes.trova.dk");
  EXPECT_EQ(StorageTypeToStr('W'), "Working");
  EXPECT_EQ(StorageTypeToStr('A'), "Archive");
  EXPECT_EQ(StorageTypeToStr('B'), "Backup");
  EXPECT_EQ(StorageTypeToStr('X'), "W");
  EXPECT_EQ(StorageTypeToStr('w'), "W");
  // Identifiers compare without regard to letter case. The pair on the next line differs in the
  // last digit alone, so the comparison must run to the end.
  EXPECT_TRUE(IsGuidEqual("0123456789abcdef0123456789abcdef", "0123456789ABCDEF0123456789ABCDEF"));
  EXPECT_FALSE(IsGuidEqual("0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcde0"));
  TParameterRec p{"ID", Variant(int32_t(5))};
  EXPECT_EQ(p.Value.RawInt(), 5);
  EXPECT_EQ(KSVersion, "1.3.18");
  // The three numbers must be raised together with the text above: 1 * 10000 + 3 * 100 + 18 =
  // 10318.
  EXPECT_EQ(KSVersionMajor * 10000 + KSVersionMinor * 100 + KSVersionBuild, 10318);
  EXPECT_EQ(resJSName, "Javascript Name");
  EXPECT_EQ(resDocumentVersionDate, "Version created");
  EXPECT_EQ(resZipNoPassword, "Archive requires password!");
  EXPECT_EQ(TRequests::RecordAdd, 100);
  EXPECT_EQ(TRequests::Login, 201);
  EXPECT_EQ(TRequests::Keepalive, 220);
  EXPECT_EQ(TRequests::AppAny, 10052);
}

TEST(Types, StringArrays) {
  TStringArray a;
  StringArrayAdd(a, "One");
  StringArrayAdd(a, "two");
  EXPECT_EQ(StringArrayCount(a), 2);
  EXPECT_EQ(StringArrayJoin(a, ", "), "One, two");
  EXPECT_EQ(StringArrayJoin(TStringArray{}, ","), "");
  // The last argument tells whether letter case is ignored: "one" finds "One" only when it is
  // true.
  EXPECT_FALSE(StringArrayContains(a, "one", false));
  EXPECT_TRUE(StringArrayContains(a, "one", true));
  EXPECT_TRUE(StringArrayContains(a, "One", false));
  EXPECT_FALSE(StringArrayContains(a, "three", true));
  // The pointer forms accept null as an array without items. Adding to it creates nothing and
  // returns null, so the item is dropped and the caller must own an array beforehand.
  PStringArray nil = nullptr;
  EXPECT_EQ(StringArrayAdd(nil, "x"), nullptr);
  EXPECT_EQ(StringArrayCount(nil), 0);
  EXPECT_EQ(StringArrayJoin(nil, ","), "");
  // Adding returns the pointer it was given and changes the caller's array in place, which the
  // joined text on the next line confirms.
  EXPECT_EQ(StringArrayAdd(&a, "3"), &a);
  EXPECT_EQ(StringArrayJoin(&a, "|"), "One|two|3");
}

// Every display-text conversion as one table: the call, and the text it must give.
TEST(Types, DisplayTextsOfEnumerations) {
  using D = TDataClassTypes::DependencyType;
  // Several of these functions are overloaded for numbers, enumerations or texts, and a Variant
  // object selects the overload for variants.
  const Variant null = Variant::Null();
  // The calls run while the table is being built, before the first comparison. One that throws
  // would end the test with no row compared, so throwing inputs belong in
  // DisplayTextsRefuseWhatTheyCannotName.
  struct Case {
    const char* call;
    std::string got;
    std::string expected;
  } cases[] = {
      {"SortToStr(\"\")", SortToStr(""), "Unsorted"},
      {"SortToStr(\"ASC\")", SortToStr("ASC"), "Ascending"},
      {"SortToStr(\"Desc\")", SortToStr("Desc"), "Descending"},
      {"SortToStr(\"up\")", SortToStr("up"), ""},
      {"SortToStr(variant \"desc\")", SortToStr(Variant("desc")), "Descending"},
      {"SortToStr(variant 1)", SortToStr(Variant(1)), ""},
      {"StrToSort(\"Descending\")", StrToSort("Descending"), "desc"},
      {"StrToSort(\"descending\")", StrToSort("descending"), "asc"},
      {"StorageTypeToStr(variant \"A\")", StorageTypeToStr(Variant("A")), "Archive"},
      {"StorageTypeToStr(variant \"B\")", StorageTypeToStr(Variant("B")), "Backup"},
      {"StorageTypeToStr(null)", StorageTypeToStr(null), ""},
      {"StorageTypeToStr(variant \"\")", StorageTypeToStr(Variant("")), ""},
      {"StrToStorageTypeToStr(\"Backup\")", std::string(1, StrToStorageTypeToStr("Backup")), "B"},
      {"StrToStorageTypeToStr(\"Archive\")", std::string(1, StrToStorageTypeToStr("Archive")), "A"},
      {"StrToStorageTypeToStr(\"backup\")", std::string(1, StrToStorageTypeToStr("backup")), "W"},
      {"WhereBindToStr(\"AND NOT\")", WhereBindToStr(Variant("AND NOT")), "And Not"},
      {"WhereBindToStr(\"or\")", WhereBindToStr(Variant("or")), "Or"},
      {"WhereBindToStr(\"not\")", WhereBindToStr(Variant("not")), "Not"},
      {"WhereBindToStr(\"xor\")", WhereBindToStr(Variant("xor")), ""},
      {"WhereBindToStr(null)", WhereBindToStr(null), ""},
      {"ConditionOperatorToStr(0)", ConditionOperatorToStr(0), "="},
      {"ConditionOperatorToStr(6)", ConditionOperatorToStr(6), "No Value"},
      {"ConditionOperatorToStr(19)", ConditionOperatorToStr(19), "LastYear"},
      {"ConditionOperatorToStr(26)", ConditionOperatorToStr(26), ""},
      {"ConditionOperatorToStr(27)", ConditionOperatorToStr(27), ""},
      {"ConditionOperatorToStr(32)", ConditionOperatorToStr(32), "Current User"},
      {"ConditionOperatorToStr(34)", ConditionOperatorToStr(34), "From Now"},
      {"ConditionOperatorToStr(35)", ConditionOperatorToStr(35), ""},
      {"ConditionOperatorToStr(null)", ConditionOperatorToStr(null), ""},
      {"GranteeTypeToStr(1)", GranteeTypeToStr(1), "User"},
      {"GranteeTypeToStr(2)", GranteeTypeToStr(2), "Group"},
      {"GranteeTypeToStr(3)", GranteeTypeToStr(3), ""},
      {"GranteeTypeToStr(variant 2)", GranteeTypeToStr(Variant(2)), "Group"},
      {"GranteeTypeToStr(null)", GranteeTypeToStr(null), ""},
      {"FieldLookUpTypeToStr(\"LIST\")", FieldLookUpTypeToStr("LIST"), "List"},
      {"FieldLookUpTypeToStr(\"master\")", FieldLookUpTypeToStr("master"), "Master"},
      {"FieldLookUpTypeToStr(\"\")", FieldLookUpTypeToStr(""), ""},
      {"FieldLookUpTypeToStr(variant \"search\")", FieldLookUpTypeToStr(Variant("search")), "Search"},
      {"FieldLookUpTypeToStr(variant 1)", FieldLookUpTypeToStr(Variant(1)), ""},
      {"RecordStatusToStr(0)", RecordStatusToStr(0), "Available"},
      {"RecordStatusToStr(5)", RecordStatusToStr(5), "Checked-out, Trashed"},
      {"RecordStatusToStr(13)", RecordStatusToStr(13), "Checked-out, Trashed, Finalized"},
      {"RecordStatusToStr(2)", RecordStatusToStr(2), ""},
      {"RecordStatusToStr(variant 8)", RecordStatusToStr(Variant(8)), "Finalized"},
      {"ClassDependencyTypeToStr(Base)", ClassDependencyTypeToStr(D::BaseClassDependency), "Base Class"},
      {"ClassDependencyTypeToStr(variant 3)", ClassDependencyTypeToStr(Variant(3)), "Derived class"},
      {"ClassDependencyTypeToStr(variant 4)", ClassDependencyTypeToStr(Variant(4)), ""},
      {"ReplicationTypeToStr(OnTheFly)", ReplicationTypeToStr(TReplicationType::OnTheFlyReplication), "On the fly"},
      {"ReplicationTypeToStr(variant 2)", ReplicationTypeToStr(Variant(2)), "Scheduled(not imlemented)"},
      {"ReplicationTypeToStr(variant 3)", ReplicationTypeToStr(Variant(3)), ""},
      {"ReplicationTypeToStr(null)", ReplicationTypeToStr(null), ""},
      {"FileConvertTypeToStr(fctTIFF)", FileConvertTypeToStr(fctTIFF), "To TIFF"},
      {"FileConvertTypeToStr(variant 3)", FileConvertTypeToStr(Variant(3)), "To JPEG"},
      {"FileConvertTypeToStr(variant 7)", FileConvertTypeToStr(Variant(7)), "No transformation"},
      {"FileConvertTypeToStr(fctNone)", FileConvertTypeToStr(fctNone), "No transformation"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.call;

  // Each text goes to all four readers, not just the one it is meant for. A row thus also checks
  // that the other readers answer 0 for a text they do not know.
  struct Back {
    const char* text;
    int status, dependency, replication, convert;
  } backs[] = {
      {"Finalized, Trashed", 12, 0, 0, 0},
      {"Checked-out", 1, 0, 0, 0},
      {"checked-out", 0, 0, 0, 0},
      {"details", 0, 1, 0, 0},
      {"Base Class", 0, 2, 0, 0},
      {"On the fly", 0, 0, 1, 0},
      {"on the fly", 0, 0, 0, 0},
      {"Scheduled(not imlemented)", 0, 0, 2, 0},
      {"to pdf", 0, 0, 0, 1},
      {"To JPEG", 0, 0, 0, 3},
  };
  for (const Back& b : backs) {
    SCOPED_TRACE(b.text);
    // Record states are bits that add up: "Finalized, Trashed" is 8 + 4 = 12. The order of the
    // names is free when reading, although RecordStatusToStr puts Trashed before Finalized.
    EXPECT_EQ(StrToRecordStatus(b.text), b.status);
    EXPECT_EQ(static_cast<int>(StrToClassDependencyType(b.text)), b.dependency);
    // Letter case counts here: "On the fly" gives 1 and "on the fly" gives 0. StrToRecordStatus
    // treats "Checked-out" and "checked-out" the same way.
    EXPECT_EQ(static_cast<int>(StrToReplicationType(b.text)), b.replication);
    EXPECT_EQ(static_cast<int>(StrToFileConvertType(b.text)), b.convert);
  }
}

TEST(Types, DisplayTextsRefuseWhatTheyCannotName) {
  try {
    FieldLookUpTypeToStr("tree");
    ADD_FAILURE() << "an unknown lookup type passed";
  } catch (const EAssertionFailed& e) {
    // Looks for the phrase anywhere in the message, not only at its start as the test for
    // condition operators does.
    EXPECT_NE(e.Message().find("fix enum"), std::string::npos) << e.Message();
  }
  // These read the variant as a number without a blank test.
  EXPECT_THROW(ClassDependencyTypeToStr(Variant::Null()), EVariantError);
  // The error type tells the cause: a text that is no number raises EConvertError, a null variant
  // EVariantError. DataTypeToStr behaves differently and answers both with an empty text.
  EXPECT_THROW(FileConvertTypeToStr(Variant("pdf")), EConvertError);
  EXPECT_THROW(RecordStatusToStr(Variant::Null()), EVariantError);
}

TEST(Types, ReservedIdentifiersAndParameterRecords) {
  EXPECT_TRUE(IsGuidEmpty(""));
  EXPECT_TRUE(IsGuidEmpty("00000000000000000000000000000000"));
  EXPECT_FALSE(IsGuidEmpty("0"));
  EXPECT_FALSE(IsGuidEmpty("00000000000000000000000000000001"));
  EXPECT_TRUE(IsGuidInvalid("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"));
  // Unlike IsGuidEqual, this test respects letter case, so only the form in capitals is
  // recognised.
  EXPECT_FALSE(IsGuidInvalid("ffffffffffffffffffffffffffffffff"));
  EXPECT_FALSE(IsGuidInvalid(""));
  EXPECT_TRUE(IsArchIDEmpty(""));
  // A blank counts as content; nothing is trimmed before the test.
  EXPECT_FALSE(IsArchIDEmpty(" "));
  const std::string empty;
  // An empty identifier must still give a pointer to a terminated text and never null. The string
  // is a named variable so that it outlives the pointer taken from it.
  ASSERT_NE(GuidToPChar(empty), nullptr);
  EXPECT_STREQ(GuidToPChar(empty), "");

  std::string name = "storage";
  Variant value("main");
  TParameterRec rec = Parameter(name, value);
  // Both sources are changed after the record was made. The record must keep "storage" and "main",
  // which shows that it holds copies and that callers may reuse their variables.
  name = "changed";
  value = Variant(1);
  EXPECT_EQ(rec.Name, "storage");
  EXPECT_EQ(VarToStr(rec.Value), "main");
}
