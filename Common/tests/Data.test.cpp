// The tabular result set: the grid (record counts, growth, look-up by name, search, append), the
// three stream forms byte for byte and read back with the types each keeps, bad input, and the
// value types that EnsureValueType restores.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "Common.Data.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.h"
#include "Common.Utils.Variants.h"

using namespace kestrova;

namespace {

using DT = TDataClassField::DataType;

// The whole message is compared, so a change of wording in the set fails the test. SetValue raises
// the same text, because a write past the last record has to raise the record count first.
constexpr char kFieldsError[] = "Cannot set Data.RecordsCount while Data.Fields are not initialized.";
// Raised by LoadFromStream when neither the stream's meta nor the list already in the set names a
// field.
constexpr char kEmptyFieldsError[] = "Data.Fields can not be empty. Initialize Fields or send Metadata.";

// A format other than binary and XML is called JSON here. The result also becomes the suffix of
// the parameterized test names, where googletest takes only letters, digits and underscores.
const char* FormName(TDataSerializationFormat f) {
  return f == dsfBinary ? "binary" : f == dsfXML ? "XML" : "JSON";
}

// The order of the names fixes the column indexes the tests use, and duplicates are kept as
// columns of their own. The set starts with no records; a first SetValue makes them.
TRef<TData> NewData(std::initializer_list<const char*> fields) {
  TRef<TData> data = MakeRef<TData>();
  for (const char* f : fields) data->GetFields()->Add(f);
  return data;
}

// Each call writes into a new stream, so the result holds the bytes of this one set and two
// results can be compared whole.
std::string Save(TData& data, TDataSerializationFormat format) {
  TMemoryStream out;
  data.SaveToStream(&out, format);
  return out.Bytes();
}

TRef<TData> Load(const std::string& bytes, TDataSerializationFormat format) {
  TRef<TData> data = MakeRef<TData>();
  TMemoryStream in;
  in.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Writing left the position at the end, and the set reads from the current position, so it has
  // to go back to the start.
  in.SetPosition(0);
  data->LoadFromStream(&in, format);
  return data;
}

// Turns pairs of upper-case hex digits into bytes, passing over blanks and line feeds so that the
// expected bytes can be laid out in groups. For example "4E" gives 4 * 16 + 14 = 78. A pair may be
// split by a blank, since the first digit waits in hi, and -1 there means that no digit is
// waiting.
std::string Hex(std::string_view hex) {
  std::string bytes;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\n') continue;
    int v = c <= '9' ? c - '0' : c - 'A' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      bytes += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  return bytes;
}

// Same type and value; dates within a millisecond (the text forms keep milliseconds).
::testing::AssertionResult SameValue(const Variant& expected, const Variant& actual) {
  // Two dates are judged by the tolerance alone: 1e-8 of a day is 0.864 ms, so a date that lost
  // less than that passes, and one that is a full millisecond off does not. If only one side is a
  // date, the pair goes to Identical and the types have to agree.
  if (expected.Type() == varDate && actual.Type() == varDate) {
    if (std::fabs(expected.RawDouble() - actual.RawDouble()) < 1e-8) return ::testing::AssertionSuccess();
  } else if (expected.Identical(actual)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "expected type " << expected.Type() << " \"" << V2Str(expected)
                                       << "\", got type " << actual.Type() << " \"" << V2Str(actual) << "\"";
}

// Gives the message of the platform exception that f raises, or "(no error)", so one EXPECT_EQ
// checks both that a call fails and how. An exception of another family is not caught here and
// fails the test by itself.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "(no error)";
}

}  // namespace

// ---- the grid -----------------------------------------------------------------------------------

TEST(Data, NoFieldsRefusesRecordsAndLeavesTheSetUnchanged) {
  TRef<TData> data = MakeRef<TData>();
  EXPECT_EQ(ErrorOf([&] { data->SetRecordsCount(1); }), kFieldsError);
  // Record 0 does not exist yet, so the write tries to grow the set to one record and meets the
  // same refusal as the direct call above.
  EXPECT_EQ(ErrorOf([&] { data->SetValue(0, 0, Variant(1)); }), kFieldsError);
  EXPECT_EQ(data->GetRecordsCount(), 0);
  EXPECT_EQ(data->GetValues(), nullptr);
  data->SetRecordsCount(0);  // the same count: nothing happens, nothing is raised
  // Not an error of the EBaseError family: a plain platform error.
  try {
    data->SetRecordsCount(3);
    FAIL();
  } catch (const Exception& e) {
    // The exception is caught by reference, so typeid gives its real class; one derived from
    // Exception would pass the catch but fail here.
    EXPECT_EQ(typeid(e), typeid(Exception));
  }
}

// Covers the three moves of the record count: staying the same, growing through a write past the
// end, and shrinking. Values in records that remain must survive all of them.
TEST(Data, RecordCountGrowsKeepsAndShrinks) {
  TRef<TData> data = NewData({"A", "B"});
  data->SetRecordsCount(2);
  data->SetValue(0, 0, Variant(10));
  data->SetValue(1, 1, Variant("x"));
  // Setting the count it already has must not clear or lay out the records anew.
  data->SetRecordsCount(2);
  EXPECT_EQ(data->GetValue(0, 0).RawInt(), 10);

  // Writing to record 5 of a set of two grows it to six; records 2 to 4, which nobody wrote, must
  // read as unassigned and not as leftovers.
  data->SetValue(5, 0, Variant(7));
  EXPECT_EQ(data->GetRecordsCount(), 6);
  for (int r = 2; r <= 4; ++r)
    for (int f = 0; f < 2; ++f) EXPECT_TRUE(data->GetValue(r, f).IsEmpty()) << r << "," << f;
  EXPECT_EQ(data->GetValue(5, 0).RawInt(), 7);
  EXPECT_TRUE(data->GetValue(5, 1).IsEmpty());
  EXPECT_EQ(data->GetValue(1, 1).RawString(), "x");
  EXPECT_TRUE(data->GetValue(6, 0).IsEmpty());  // at RecordsCount: unassigned

  // The cut drops record 1 with its "x", and reading there afterwards gives unassigned instead of
  // an error.
  data->SetRecordsCount(1);
  EXPECT_EQ(data->GetRecordsCount(), 1);
  EXPECT_TRUE(data->GetValue(1, 1).IsEmpty());
  EXPECT_EQ(data->GetValue(0, 0).RawInt(), 10);
}

// Fixes the layout that callers of GetValues rely on: the value of record r and field f lies at r
// * fields + f. With three fields, record 2 field 1 is element 7 and record 3 field 2 is element
// 11.
TEST(Data, ValuesLieRowByRowInOneArray) {
  TRef<TData> data = NewData({"A", "B", "C"});
  data->SetRecordsCount(4);
  Variant* values = data->GetValues();
  ASSERT_NE(values, nullptr);
  for (int i = 0; i < 12; ++i) values[i] = Variant(i);
  EXPECT_EQ(data->GetValue(2, 1).RawInt(), 7);
  EXPECT_EQ(data->GetValue(3, 2).RawInt(), 11);
  // After GetValues has handed out the array, SetValue must write into that same array: record 1
  // field 0 is element 3, seen through the pointer taken earlier.
  data->SetValue(1, 0, Variant(100));
  EXPECT_EQ(values[3].RawInt(), 100);
}

// Reading and searching outside the grid is mild and gives unassigned or -1, while writing there
// raises. Only a record index past the end is allowed in a write, since that grows the set.
TEST(Data, IndexesOutsideTheGrid) {
  TRef<TData> data = NewData({"A"});
  data->SetRecordsCount(1);
  EXPECT_TRUE(data->GetValue(-1, 0).IsEmpty());
  EXPECT_TRUE(data->GetValue(0, 1).IsEmpty());
  EXPECT_THROW(data->SetValue(0, 1, Variant(1)), EListError);
  EXPECT_THROW(data->SetValue(-1, 0, Variant(1)), EListError);
  // Both indexes are off the grid here. The field has to be checked before the set grows for
  // record 9, or the failed call would leave ten records behind, which the count below would show.
  EXPECT_THROW(data->SetValue(9, -1, Variant(1)), EListError);
  EXPECT_EQ(data->GetRecordsCount(), 1);  // a refused write does not grow the set
  EXPECT_EQ(data->Find(3, Variant(1)), -1);
  EXPECT_THROW(data->SetRecordsCount(-1), EArgumentException);
}

TEST(Data, LookUpByNameIgnoresCaseAndTakesTheFirstOfDuplicates) {
  TRef<TData> data = NewData({"ID", "NAME", "A", "x", "a"});
  data->SetValueByName(0, "name", Variant("n"));
  EXPECT_EQ(data->GetValueByName(0, "Name").RawString(), "n");
  EXPECT_EQ(data->GetValue(0, 1).RawString(), "n");

  // Columns 2 and 4 are "A" and "a", the same name once case is ignored. A write by name reaches
  // both of them, while a read by name takes the first.
  data->SetValueByName(0, "a", Variant(1));
  EXPECT_EQ(data->GetValue(0, 2).RawInt(), 1);
  EXPECT_EQ(data->GetValue(0, 4).RawInt(), 1);
  // Changing column 4 alone makes the two duplicates differ, so the 1 read by name below can only
  // come from column 2.
  data->SetValue(0, 4, Variant(2));
  EXPECT_EQ(data->GetValueByName(0, "A").RawInt(), 1);

  EXPECT_TRUE(data->GetValueByName(0, "missing").IsEmpty());
  data->SetValueByName(0, "missing", Variant(3));  // nothing
  EXPECT_EQ(data->IndexOfField("X"), 3);
  EXPECT_EQ(data->IndexOfField("missing"), -1);
}

// Looking up a name must see a change made directly in the field list, with no call to the set in
// between. A look-up comes before and after the changes, so an index remembered from an earlier
// one would show as a wrong answer.
TEST(Data, LookUpFollowsChangesOfTheFieldList) {
  TRef<TData> data = NewData({"A", "B"});
  EXPECT_EQ(data->IndexOfField("b"), 1);
  data->GetFields()->Put(1, "C");
  EXPECT_EQ(data->IndexOfField("b"), -1);
  EXPECT_EQ(data->IndexOfField("c"), 1);
  // The list is now c, A, C, so the look-up has to move from the old match to the new first one at
  // 0.
  data->GetFields()->Insert(0, "c");
  EXPECT_EQ(data->IndexOfField("C"), 0);
  // Swapping the ends gives C, A, c: the name is still found at 0, though by the other of the two
  // entries, and A stays at 1.
  data->GetFields()->Exchange(0, 2);
  EXPECT_EQ(data->IndexOfField("C"), 0);
  EXPECT_EQ(data->IndexOfField("A"), 1);
  TStringList other;
  other.Add("Z");
  data->GetFields()->Assign(other);
  EXPECT_EQ(data->IndexOfField("z"), 0);
  EXPECT_EQ(data->IndexOfField("a"), -1);
}

// The names are looked up in another case than they were added in, over enough fields that a
// look-up mistake tied to the size of the list can show. Field500 differs from a present name only
// in its last digits and must not match.
TEST(Data, LookUpOverManyFields) {
  TRef<TData> data = MakeRef<TData>();
  for (int i = 0; i < 500; ++i) data->GetFields()->Add("Field" + std::to_string(i));
  for (int i = 0; i < 500; ++i) ASSERT_EQ(data->IndexOfField("FIELD" + std::to_string(i)), i);
  EXPECT_EQ(data->IndexOfField("Field500"), -1);
}

TEST(Data, FieldsAddedWhileRecordsExistKeepTheValuesInPlace) {
  TRef<TData> data = NewData({"A", "B"});
  // The write makes records 0 and 1 in a grid two fields wide, where this value lies at position 1
  // * 2 + 1 = 3.
  data->SetValue(1, 1, Variant(5));
  // With three fields the same cell belongs at position 1 * 3 + 1 = 4, so the values have to be
  // moved for the wider rows; left in place, the 5 would turn up in record 1 field 0.
  data->GetFields()->Add("C");
  EXPECT_EQ(data->GetValue(1, 1).RawInt(), 5);
  data->SetValue(1, 2, Variant(6));
  EXPECT_EQ(data->GetValue(1, 2).RawInt(), 6);
  EXPECT_TRUE(data->GetValue(0, 2).IsEmpty());
  // The last column goes first, so the second index still means "B". Only "A" is left, and reading
  // the dropped field gives unassigned while the number of records stays.
  data->GetFields()->Delete(2);
  data->GetFields()->Delete(1);
  EXPECT_TRUE(data->GetValue(1, 1).IsEmpty());
  EXPECT_EQ(data->GetRecordsCount(), 2);
}

TEST(Data, LargeGridsKeepTheirValuesWhileGrowingAndShrinking) {
  // 30,000 records of 4 fields grow the grid past the size from which it is mapped in huge pages.
  TRef<TData> data = NewData({"A", "B", "C", "D"});
  // One text is written in each record, moving one column on from record to record, so each column
  // holds both texts and unassigned cells. The set grows by one record per write, from nothing to
  // 30,000.
  for (int r = 0; r < 30000; ++r) data->SetValue(r, r % 4, Variant("value " + std::to_string(r)));
  ASSERT_EQ(data->GetRecordsCount(), 30000);
  // The step of 997 samples 31 records, and as 997 leaves 1 when divided by 4, the samples go
  // through the four columns in turn.
  for (int r = 0; r < 30000; r += 997) {
    EXPECT_EQ(data->GetValue(r, r % 4).RawString(), "value " + std::to_string(r)) << r;
    EXPECT_TRUE(data->GetValue(r, (r + 1) % 4).IsEmpty()) << r;
  }
  data->GetFields()->Add("E");  // laid out again, values kept in place
  EXPECT_EQ(data->GetValue(29999, 3).RawString(), "value 29999");
  // Shrinking from 30,000 records to three must still keep the start of the grid; record 2 had its
  // text in column 2.
  data->SetRecordsCount(3);
  EXPECT_EQ(data->GetValue(2, 2).RawString(), "value 2");
}

// The grid keeps short texts in the row and longer ones in a block of the set: texts of every
// length overwritten again and again (the block is laid out anew once most of it is waste),
// columns dropped, records cut and sets appended keep every value.
TEST(Data, TextsAndValuesAsideSurviveOverwritesReshapingAndAppends) {
  TRef<TData> data = NewData({"A", "B", "C"});
  // Builds a text whose length and letter depend on the cell and the round, so a value left from
  // another round or cell is noticed. Lengths jump by 700 with the round: text(19, 1, 59) has 785
  // % 40 = 25 plus 2 * 700 letters, then "59", 1427 bytes in all. Rounds divisible by three give
  // short texts, so cells keep changing between short and long.
  auto text = [](int r, int f, int round) {
    return std::string(static_cast<size_t>((r * 7 + f * 3 + round * 11) % 40 + (round % 3) * 700), char('a' + (r + round) % 26)) +
           std::to_string(round);
  };
  // An array of two integers stands for values that are neither numbers nor texts. Only element 1
  // is set; the checks compare the whole array with Identical.
  Variant ints = Variant::CreateArray(varInteger, 0, 1);
  ints.ArrayPut(1, Variant(int32_t(9)));
  // Later rounds overwrite the same 150 cells, leaving the storage of the earlier long texts
  // unused. Column 2 gets the array in each fifth record, so arrays and texts lie side by side
  // while this goes on.
  for (int round = 0; round < 60; ++round)
    for (int r = 0; r < 50; ++r)
      for (int f = 0; f < 3; ++f) data->SetValue(r, f, f == 2 && r % 5 == 0 ? ints : Variant(text(r, f, round)));
  // Only the last round, 59, may be visible, in the cells with texts and in those with the array.
  for (int r = 0; r < 50; ++r)
    for (int f = 0; f < 3; ++f) {
      if (f == 2 && r % 5 == 0) EXPECT_TRUE(data->GetValue(r, f).Identical(ints)) << r;
      else EXPECT_EQ(data->GetValue(r, f).RawString(), text(r, f, 59)) << r << "," << f;
    }

  data->GetFields()->Delete(2);  // the values aside in the dropped column go
  data->SetRecordsCount(20);
  EXPECT_EQ(data->GetValue(19, 1).RawString(), text(19, 1, 59));
  // An integer replaces a long text here, so the cell changes its kind and not just its content.
  data->SetValue(3, 0, Variant(int64_t(-5)));
  data->SetValue(4, 0, Variant::FromString(std::string(13, 'i'), varString));  // the longest text in the row
  data->SetValue(5, 0, Variant::FromString(std::string(14, 'b'), varOleStr));  // the shortest in the block

  // The field names differ from those of the first set on purpose: records are appended by
  // position.
  TRef<TData> other = NewData({"X", "Y"});
  other->SetValue(0, 0, Variant(std::string(5000, 'z')));
  other->SetValue(1, 1, ints);
  data->Append(TRef<IData>(other.get()));
  other->SetValue(0, 0, Variant("changed"));  // the copy is the set's own
  // 20 records and the 2 appended ones. The checks that follow look at the copies first and then
  // at the older records, which the growth must not have disturbed.
  ASSERT_EQ(data->GetRecordsCount(), 22);
  EXPECT_EQ(data->GetValue(20, 0).RawString(), std::string(5000, 'z'));
  EXPECT_TRUE(data->GetValue(21, 1).Identical(ints));
  EXPECT_TRUE(data->GetValue(3, 0).Identical(Variant(int64_t(-5))));
  EXPECT_TRUE(data->GetValue(4, 0).Identical(Variant::FromString(std::string(13, 'i'), varString)));
  EXPECT_TRUE(data->GetValue(5, 0).Identical(Variant::FromString(std::string(14, 'b'), varOleStr)));
  EXPECT_EQ(data->GetValue(19, 0).RawString(), text(19, 0, 59));
}

TEST(Data, FindComparesValuesAndByteArrays) {
  TRef<TData> data = NewData({"ID", "BLOB"});
  data->SetValue(0, 0, Variant(1));
  // Record 0 holds another byte array of the same length, so the search has to compare the bytes
  // themselves and not just type and size.
  data->SetValue(0, 1, Variant::FromBytes("\x01\x02"));
  data->SetValue(1, 0, Variant(int64_t(2)));
  data->SetValue(1, 1, Variant::FromBytes("\x0A\x1B"));
  data->SetValue(2, 0, Variant("3"));
  EXPECT_EQ(data->Find("blob", Variant::FromBytes("\x0A\x1B")), 1);
  // Differs from the stored bytes in the last one only. Record 2 has no value in this column and
  // must be passed over without an error.
  EXPECT_EQ(data->Find(1, Variant::FromBytes("\x0A\x1C")), -1);
  EXPECT_EQ(data->Find("ID", Variant(2)), 1);  // same value across integer types
  EXPECT_EQ(data->Find("ID", Variant(3)), 2);  // a text and a number compare as numbers
  EXPECT_EQ(data->Find("nope", Variant(1)), -1);
}

TEST(Data, AppendCopiesRecordsByPosition) {
  TRef<TData> a = NewData({"A", "B"});
  for (int r = 0; r < 3; ++r) a->SetValue(r, 0, Variant(r));
  TRef<TData> b = NewData({"X", "Y"});
  b->SetValue(0, 1, Variant("b0"));
  b->SetValue(1, 0, Variant(41));
  TRef<IData> result = a->Append(TRef<IData>(b.get()));
  // Append gives back the set it was called on, not a new one. The comparison is made between
  // IData pointers, since the interface part of an object need not lie at the object's own
  // address.
  EXPECT_EQ(result.get(), static_cast<IData*>(a.get()));
  ASSERT_EQ(a->GetRecordsCount(), 5);
  EXPECT_EQ(a->GetValue(2, 0).RawInt(), 2);
  EXPECT_EQ(a->GetValue(3, 1).RawString(), "b0");
  // Record 1 of b became record 3 + 1 = 4, and its value under "X" landed in "A", since only the
  // position counts.
  EXPECT_EQ(a->GetValue(4, 0).RawInt(), 41);
  EXPECT_TRUE(a->GetValue(4, 1).IsEmpty());

  // Appending a set of fewer fields leaves the other columns unassigned; appending itself doubles.
  TRef<TData> narrow = NewData({"A"});
  narrow->SetValue(0, 0, Variant(9));
  a->Append(TRef<IData>(narrow.get()));
  EXPECT_EQ(a->GetValue(5, 0).RawInt(), 9);
  EXPECT_TRUE(a->GetValue(5, 1).IsEmpty());
  // Source and target are the same set here, so the number of records to copy has to be settled
  // before the set grows: 6 become 12, with no end if the count were read anew while copying.
  a->Append(TRef<IData>(a.get()));
  ASSERT_EQ(a->GetRecordsCount(), 12);
  // Record 9 is the copy of record 9 - 6 = 3, which itself came from b.
  EXPECT_EQ(a->GetValue(9, 1).RawString(), "b0");
}

// The interface and the object reference must reach one and the same set, so what is written
// through one is read through the other.
TEST(Data, IsReachedThroughItsInterface) {
  TRef<TData> data = NewData({"A"});
  TRef<IData> intf = Supports<IData>(data.get());
  ASSERT_TRUE(intf);
  intf->SetValue(0, 0, Variant(1));
  EXPECT_EQ(data->GetValue(0, 0).RawInt(), 1);
  intf->SetSource("select 1");
  EXPECT_EQ(data->GetSource(), "select 1");
  EXPECT_EQ(data->ClassName(), "TData");
}

// ---- the stream forms ---------------------------------------------------------------------------

TEST(DataStream, BinaryWorkedExampleIsExactly123Bytes) {
  TRef<TData> data = NewData({"ID"});
  data->SetValue(0, 0, Variant(5));
  const std::string expected = Hex(
      "03 00 00 00 34 2E 30"
      "05 00 00 00 54 44 61 74 61"
      "00 04 00 00 00 6D 65 74 61 00 00 00 00"
      "02 06 00 00 00 73 6F 75 72 63 65 00 00 00 00"
      "02 06 00 00 00 66 69 65 6C 64 73 0C 20 0C 00 01 00 00 00"
      "02 06 00 00 00 66 69 65 6C 64 30 02 01 02 00 00 00 49 00 44 00"
      "01"
      "00 07 00 00 00 72 65 63 6F 72 64 73 01 00 00 00"
      "00 02 00 00 00 72 30"
      "02 02 00 00 00 56 30 03 00 05 00 00 00"
      "01"
      "01");
  // The length is asserted first, so a digit lost in the literal stops the test here and is not
  // mistaken for a change in the written form.
  ASSERT_EQ(expected.size(), 123u);
  EXPECT_EQ(Save(*data, dsfBinary), expected);
  // Reading starts from the literal and not from the bytes just saved, so a writer and a reader
  // that changed together would still be caught.
  TRef<TData> back = Load(expected, dsfBinary);
  ASSERT_EQ(back->GetFieldsCount(), 1);
  EXPECT_EQ(back->GetFields()->Get(0), "ID");
  EXPECT_TRUE(SameValue(Variant(5), back->GetValue(0, 0)));
}

TEST(DataStream, JSONWorkedExampleIsExact) {
  TRef<TData> data = NewData({"ID"});
  data->SetValue(0, 0, Variant(5));
  const std::string text = Save(*data, dsfJson);
  EXPECT_EQ(text, R"({"meta":{"fields":["ID"]},"records":[{"ID":5}]})");
  TRef<TData> back = Load(text, dsfJson);
  EXPECT_EQ(back->GetFields()->CommaText(), "ID");
  // JSON keeps no integer width: the 32-bit 5 comes back as a 64-bit one, and SameValue compares
  // types too.
  EXPECT_TRUE(SameValue(Variant(int64_t(5)), back->GetValue(0, 0)));
  EXPECT_EQ(back->GetSource(), "");
}

TEST(DataStream, JSONUsesTheSimpleVariantForm) {
  TRef<TData> data = NewData({"I", "D", "C", "S", "B", "T", "Z", "X", "N", "E"});
  data->SetSource("from \"q\"");
  // One value per field, in field order. The currency is given in ten-thousandths, so 30000 is the
  // 3.0 of the expected text.
  const Variant row[] = {Variant(-3),
                         Variant(2.5),
                         Variant::FromCurrency(TCurrency{30000}),
                         Variant("a\"b\xC3\xA9"),
                         Variant(true),
                         Variant::FromDate(EncodeDateTime(2024, 3, 5, 14, 7, 9, 120)),
                         Variant::FromDate(0),
                         Variant::FromBytes("\x0A\x1B"),
                         Variant::Null(),
                         Variant()};
  for (int f = 0; f < 10; ++f) data->SetValue(0, f, row[f]);
  data->SetRecordsCount(2);  // a record of unassigned values only
  // Numbers with a fraction, dates and bytes are written as quoted texts, the zero date as null,
  // and null and unassigned values leave no key at all, which is why "N" and "E" are missing and
  // the second record is {}. The two UTF-8 bytes C3 A9 are written as one escape.
  EXPECT_EQ(Save(*data, dsfJson),
            R"({"meta":{"source":"from \"q\"","fields":["I","D","C","S","B","T","Z","X","N","E"]},)"
            R"("records":[{"I":-3,"D":"2.5","C":"3.0","S":"a\"b\u00E9","B":true,)"
            R"("T":"2024-03-05T14:07:09.120Z","Z":null,"X":"0A1B"},{}]})");
}

TEST(DataStream, EmptySourceIsLeftOutOfTheTextForms) {
  for (auto format : {dsfJson, dsfXML}) {
    TRef<TData> data = NewData({"A"});
    data->SetValue(0, 0, Variant("v"));
    const std::string text = Save(*data, format);
    // The whole output is searched, so neither the field name nor the value may contain the word.
    EXPECT_EQ(text.find("source"), std::string::npos) << FormName(format);
    TRef<TData> back = Load(text, format);
    EXPECT_EQ(back->GetFields()->CommaText(), "A");
    EXPECT_EQ(V2Str(back->GetValue(0, 0)), "v");
  }
}

// One set of every value kind, read back in each form: the binary form keeps every type (single
// and currency come back as double), the text forms keep what EnsureValueType restores from the
// field types.
struct TColumn {
  const char* Name;
  // Passed to EnsureValueType after reading a text form. The binary branch uses it only to tell
  // the currency column.
  DT Type;
  Variant Value;
  uint16_t BinaryType;  // the type the binary form gives back
};

class DataRoundTrip : public ::testing::TestWithParam<TDataSerializationFormat> {
protected:
  // Built anew on each call, so a test cannot change the values of another. The blob is made with
  // an explicit length of 3, because it begins with a zero byte, at which a plain C string would
  // end.
  static std::vector<TColumn> Columns() {
    return {
        {"Int", DT::dtInteger, Variant(-42), varInteger},
        {"Big", DT::dtLargeint, Variant(int64_t(1) << 40), varInt64},
        {"Dbl", DT::dtDouble, Variant(1234.5625), varDouble},
        {"Cur", DT::dtCurrency, Variant::FromCurrency(TCurrency{123456}), varDouble},
        {"When", DT::dtDateTime, Variant::FromDate(EncodeDateTime(2023, 12, 31, 23, 59, 58, 7)), varDate},
        {"Flag", DT::dtBoolean, Variant(false), varBoolean},
        {"Text", DT::dtVarString, Variant("k\xC3\xB6nig <&> \"q\"\n\ttab"), varUString},
        {"Blob", DT::dtBlob, Variant::FromBytes(std::string("\x00\xFF\x10", 3)), varArray | varByte},
        {"Nul", DT::dtVarString, Variant::Null(), varNull},
        {"Empty", DT::dtInteger, Variant(), varEmpty},
    };
  }
};

// Writes three equal records of all the columns, loads them and judges the values by the form:
// binary values must have their type at once, while those of the text forms are first put through
// EnsureValueType, as code that knows the field types would do.
TEST_P(DataRoundTrip, ReadsBackEqualWithTheTypesTheFormKeeps) {
  const TDataSerializationFormat format = GetParam();
  const std::vector<TColumn> columns = Columns();
  TRef<TData> data = MakeRef<TData>();
  for (const auto& c : columns) data->GetFields()->Add(c.Name);
  data->SetSource("source text");
  for (int r = 0; r < 3; ++r)
    for (size_t f = 0; f < columns.size(); ++f) data->SetValue(r, static_cast<int32_t>(f), columns[f].Value);

  const std::string bytes = Save(*data, format);
  TRef<TData> back = Load(bytes, format);
  EXPECT_EQ(back->GetSource(), "source text");
  ASSERT_EQ(back->GetFields()->Text(), data->GetFields()->Text());
  ASSERT_EQ(back->GetRecordsCount(), 3);
  for (int r = 0; r < 3; ++r) {
    for (size_t f = 0; f < columns.size(); ++f) {
      const TColumn& c = columns[f];
      Variant v = back->GetValue(r, static_cast<int32_t>(f));
      if (format == dsfBinary) {
        EXPECT_EQ(v.Type(), c.BinaryType) << c.Name;
        // The binary form gives a currency back as double, so the expected value is converted the
        // same way: 123456 ten-thousandths become 12.3456.
        Variant expected = c.Type == DT::dtCurrency ? Variant(c.Value.RawCurrency().ToDouble()) : c.Value;
        EXPECT_TRUE(SameValue(expected, v)) << c.Name;
        continue;
      }
      // The text forms leave null and unassigned values out: they come back unassigned.
      if (VarIsNullOrEmpty(c.Value)) {
        EXPECT_TRUE(v.IsEmpty()) << c.Name;
        continue;
      }
      // Converts v in place, which is why v is a copy of the value and not the cell itself.
      TData::EnsureValueType(v, c.Type, false);
      EXPECT_TRUE(SameValue(c.Value, v)) << FormName(format) << " " << c.Name;
    }
  }
}

// One run for each of the three forms, so a failure names the form, as in Forms/DataRoundTrip.
INSTANTIATE_TEST_SUITE_P(Forms, DataRoundTrip, ::testing::Values(dsfBinary, dsfXML, dsfJson),
                         [](const auto& test) { return std::string(FormName(test.param)); });

// Looks at the values as JSON leaves them, before EnsureValueType: whole numbers and Booleans have
// types of their own in JSON, while fractions, dates and bytes arrive as texts.
TEST(DataStream, JSONGivesTextsForFloatsAndDatesAndInt64ForWholeNumbers) {
  TRef<TData> data = NewData({"I", "D", "T", "X", "B"});
  data->SetValue(0, 0, Variant(7));
  data->SetValue(0, 1, Variant(0.5));
  data->SetValue(0, 2, Variant::FromDate(EncodeDateTime(2024, 1, 31, 10, 0, 0, 0)));
  data->SetValue(0, 3, Variant::FromBytes("\xAB"));
  data->SetValue(0, 4, Variant(true));
  TRef<TData> back = Load(Save(*data, dsfJson), dsfJson);
  EXPECT_EQ(back->GetValue(0, 0).Type(), varInt64);
  EXPECT_EQ(back->GetValue(0, 1).RawString(), "0.5");
  EXPECT_EQ(back->GetValue(0, 2).RawString(), "2024-01-31T10:00:00.000Z");
  EXPECT_EQ(back->GetValue(0, 3).RawString(), "AB");
  EXPECT_EQ(back->GetValue(0, 4).Type(), varBoolean);
}

TEST(DataStream, DatesWithinAMillisecondOfZeroSurviveEveryForm) {
  // A date counts in days, so one millisecond is 1 / 86,400,000 of it.
  const double ms = 1.0 / 86400000.0;
  for (TDataSerializationFormat format : {dsfBinary, dsfXML, dsfJson}) {
    // Rounded to whole milliseconds, the first four of these would become zero, which the text
    // forms write as an empty date. They are expected as 1 ms instead, the negative ones too, so
    // the value is still a date when read back.
    for (double date : {1e-12, -1e-12, 0.4 * ms, -0.4 * ms, 0.9 * ms}) {
      SCOPED_TRACE(std::string(FormName(format)) + " " + std::to_string(date / ms) + " ms");
      TRef<TData> data = NewData({"D"});
      data->SetValue(0, 0, Variant::FromDate(date));
      const std::string first = Save(*data, format);
      TRef<TData> back = Load(first, format);
      Variant value = back->GetValue(0, 0);
      // Turns the text of the two text forms into a date; the binary form has given a date
      // already, which stays as it is.
      TData::EnsureValueType(value, TDataClassField::DataType::dtDateTime, false);
      ASSERT_EQ(value.Type(), varDate);
      if (format == dsfBinary) EXPECT_EQ(value.RawDouble(), date);
      else EXPECT_EQ(DateTimeToISO8601(value.RawDouble()), "1899-12-30T00:00:00.001Z");
      // Read back it is still a date, which the next write keeps.
      EXPECT_EQ(Save(*back, format), first);
    }
  }
  // The zero date itself stays the empty date.
  EXPECT_EQ(DateTimeToISO8601(0), "1899-12-30T00:00:00.000Z");
  // Beyond the first millisecond the usual rounding holds: 1.6 ms become 2 ms.
  EXPECT_EQ(DateTimeToISO8601(1.0 / 86400000.0 * 1.6), "1899-12-30T00:00:00.002Z");
}

TEST(DataStream, JSONRecordsMissingFieldsAndUnknownKeys) {
  // The first record has its keys in lower case and out of order and lacks B, the second has a key
  // that is no field, and the third is empty but still counts as a record.
  const std::string text =
      R"({"meta":{"source":"s","fields":["A","B","C"]},"records":[{"c":3,"a":1},{"Z":9,"B":"b"},{}]})";
  TRef<TData> data = Load(text, dsfJson);
  ASSERT_EQ(data->GetRecordsCount(), 3);
  EXPECT_EQ(data->GetSource(), "s");
  EXPECT_EQ(data->GetValue(0, 0).RawInt(), 1);
  EXPECT_TRUE(data->GetValue(0, 1).IsEmpty());
  EXPECT_EQ(data->GetValue(0, 2).RawInt(), 3);
  EXPECT_TRUE(data->GetValue(1, 0).IsEmpty());
  EXPECT_EQ(data->GetValue(1, 1).RawString(), "b");  // the unknown key Z is passed over
  for (int f = 0; f < 3; ++f) EXPECT_TRUE(data->GetValue(2, f).IsEmpty());
}

TEST(DataStream, BinaryKeepsNullsAndReadsValuesByPosition) {
  TRef<TData> data = NewData({"A", "B"});
  for (int r = 0; r < 3; ++r) {
    // A null in the middle record shows that it takes up its place: were it left out, the text
    // after it would be read into column A.
    data->SetValue(r, 0, r == 1 ? Variant::Null() : Variant(r));
    data->SetValue(r, 1, Variant("t" + std::to_string(r)));
  }
  std::string bytes = Save(*data, dsfBinary);
  // Rename every value key: the reader does not look at them.
  for (size_t at = 0; (at = bytes.find("V0", at)) != std::string::npos;) bytes.replace(at, 2, "Q7");
  // The new keys are as long as the old ones, so the lengths stored in front of them remain right.
  // The search may go on from the same position, since the replaced key no longer matches.
  for (size_t at = 0; (at = bytes.find("V1", at)) != std::string::npos;) bytes.replace(at, 2, "Q8");
  TRef<TData> back = Load(bytes, dsfBinary);
  ASSERT_EQ(back->GetRecordsCount(), 3);
  for (int r = 0; r < 3; ++r) {
    EXPECT_TRUE(SameValue(data->GetValue(r, 0), back->GetValue(r, 0))) << r;
    EXPECT_TRUE(SameValue(data->GetValue(r, 1), back->GetValue(r, 1))) << r;
  }
  EXPECT_TRUE(back->GetValue(1, 0).IsNull());
}

TEST(DataStream, WithoutMetaThePresetFieldListIsKept) {
  const std::string text = R"({"records":[{"X":1},{"y":2}]})";
  // The stream below brings no field list, so these names decide which keys are read; "y" finds
  // "Y" whatever its case.
  TRef<TData> data = NewData({"X", "Y"});
  TStringStream in(text);
  data->LoadFromStream(&in, dsfJson);
  ASSERT_EQ(data->GetRecordsCount(), 2);
  EXPECT_EQ(data->GetFields()->CommaText(), "X,Y");
  EXPECT_EQ(data->GetValue(1, 1).RawInt(), 2);

  TRef<TData> bare = MakeRef<TData>();
  TStringStream again(text);
  EXPECT_EQ(ErrorOf([&] { bare->LoadFromStream(&again, dsfJson); }), kEmptyFieldsError);
  EXPECT_EQ(bare->GetRecordsCount(), 0);
  // A meta without a field list is no better; the set stays as it was, Source too.
  TStringStream noFields(R"({"meta":{"source":"s"},"records":[{"X":1}]})");
  EXPECT_EQ(ErrorOf([&] { bare->LoadFromStream(&noFields, dsfJson); }), kEmptyFieldsError);
  // The meta did carry a Source, so it must not be taken over before the field list has been found
  // good.
  EXPECT_EQ(bare->GetSource(), "");
  EXPECT_EQ(bare->GetRecordsCount(), 0);
}

TEST(DataStream, FieldsGivenAsCommaText) {
  // The quotes keep the blank inside "full name", while the blank after the comma is not part of
  // the name.
  TStringStream in(R"({"meta":{"fields":"ID, \"full name\",Age"},"records":[{"full name":"n","age":3}]})");
  TRef<TData> data = MakeRef<TData>();
  data->LoadFromStream(&in, dsfJson);
  ASSERT_EQ(data->GetFieldsCount(), 3);
  EXPECT_EQ(data->GetFields()->Get(0), "ID");
  EXPECT_EQ(data->GetFields()->Get(1), "full name");
  EXPECT_EQ(data->GetFields()->Get(2), "Age");
  EXPECT_EQ(data->GetValueByName(0, "FULL NAME").RawString(), "n");
  EXPECT_EQ(data->GetValue(0, 2).RawInt(), 3);
}

TEST(DataStream, LoadingReplacesAnEarlierShape) {
  TRef<TData> data = NewData({"OLD", "OLDER", "OLDEST"});
  // Ten records of three fields are more than the stream brings, so anything left of the old shape
  // would show in the counts below.
  data->SetRecordsCount(10);
  TStringStream in(R"({"meta":{"fields":["N"]},"records":[{"N":1}]})");
  data->LoadFromStream(&in, dsfJson);
  ASSERT_EQ(data->GetRecordsCount(), 1);
  ASSERT_EQ(data->GetFieldsCount(), 1);
  EXPECT_EQ(data->GetValue(0, 0).RawInt(), 1);
  TStringStream none(R"({"meta":{"fields":["N"]}})");
  // A stream without records is valid: the set ends up empty and does not keep the record loaded
  // before.
  data->LoadFromStream(&none, dsfJson);
  EXPECT_EQ(data->GetRecordsCount(), 0);
}

TEST(DataStream, LongFieldNamesAreCutToElementNames) {
  std::string longName(250, 'a');
  longName += "\xC3\xA9\xC3\xA9\xC3\xA9zz";  // crosses 255 bytes inside a character
  // The 250 letters and two characters of two bytes make 254 bytes. The third character would take
  // bytes 255 and 256, so the cut falls in front of it and not inside.
  EXPECT_EQ(DataElementName(longName).size(), 254u);
  TRef<TData> data = MakeRef<TData>();
  data->GetFields()->Add(longName);
  data->SetValue(0, 0, Variant(1));
  const std::string text = Save(*data, dsfJson);
  // The record's key is the cut name, with both remaining characters escaped.
  EXPECT_NE(text.find("\"" + std::string(250, 'a') + "\\u00E9\\u00E9\":1"), std::string::npos);
  TRef<TData> back = Load(text, dsfJson);
  // The field list carries the name in full, and the reader finds the value by cutting that name
  // the same way. The cut form is only a key in the stream, not a field name, so the last check
  // finds nothing under it.
  EXPECT_EQ(back->GetFields()->Get(0), longName);
  EXPECT_EQ(back->GetValueByName(0, longName).RawInt(), 1);
  EXPECT_TRUE(back->GetValueByName(0, std::string(DataElementName(longName))).IsEmpty());
}

TEST(DataStream, XMLReadsBackFieldNamesThatAreNoXMLNames) {
  // Column labels as SQL gives them, each with the element name the XML form writes for it.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"ID", "ID"},                                     // names stay as they are
      {"naïve", "naïve"},
      {"a:b.c-1", "a:b.c-1"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // U+1F600 may begin a name
      {"count(*)", "count_x0028__x002A__x0029_"},
      {"105", "_x0031_05"},
      {"`mount", "_x0060_mount"},
      {"", "_x_"},
      {"a b", "a_x0020_b"},
      {"a_x0020_b", "a_x005F_x0020_b"},  // what reads as an escape is escaped itself
      {"_x_", "_x005F_x_"},
      {"-x", "_x002D_x"},
      {"\xC3\x97", "_x00D7_"},                          // U+00D7 is in no name
      {"\xF3\xB0\x80\x80", "_xDB80__xDC00_"},         // nor U+F0000
      {std::string(300, 'N') + "(", std::string(255, 'N')},  // cut to 255 bytes first
  };
  TRef<TData> data = MakeRef<TData>();
  for (const auto& [name, element] : names) data->GetFields()->Add(name);
  // The value is the column's own number, so two names mixed up in reading give a wrong number and
  // not just a missing one.
  for (int32_t j = 0; j < data->GetFieldsCount(); ++j) data->SetValue(0, j, Variant(j));
  const std::string xml = Save(*data, dsfXML);
  // Only what may not stand at its place is escaped: "105" loses its first digit to an escape but
  // keeps "05", which may follow. A character beyond U+FFFF gives two escapes, one for each UTF-16
  // half. The long name loses its bracket to the cut before escaping, so none is needed.
  for (const auto& [name, element] : names)
    EXPECT_NE(xml.find("<" + element + " type=\"int\">"), std::string::npos) << element << "\n" << xml;

  TRef<TData> back = Load(xml, dsfXML);
  ASSERT_EQ(back->GetFieldsCount(), data->GetFieldsCount());
  for (int32_t j = 0; j < back->GetFieldsCount(); ++j) {
    EXPECT_EQ(back->GetFields()->Get(j), data->GetFields()->Get(j));
    EXPECT_EQ(VarToStr(back->GetValue(0, j)), std::to_string(j)) << data->GetFields()->Get(j);
  }
  // Writing the loaded set again must give the same text, so nothing is escaped twice.
  EXPECT_EQ(Save(*back, dsfXML), xml);

  // A name that holds what reads as an escape, written as it stands, is still found.
  const std::string unescaped =
      R"(<?xml version="1.0"?><object><meta><fields kind="array" type="variant"><field0>A_x0020_B</field0>)"
      R"(</fields></meta><records><r0><A_x0020_B type="int">5</A_x0020_B></r0></records></object>)";
  EXPECT_EQ(VarToStr(Load(unescaped, dsfXML)->GetValue(0, 0)), "5");
}

TEST(DataStream, ScriptFormatIsRefusedAndNothingIsWritten) {
  TRef<TData> data = NewData({"A"});
  TMemoryStream out;
  // The refusal has to come before the first byte is written, which the size of the stream shows.
  EXPECT_EQ(ErrorOf([&] { data->SaveToStream(&out, dsfJS); }), "TData.Save(dsfJS) is not supported.");
  EXPECT_EQ(out.GetSize(), 0);
  EXPECT_EQ(ErrorOf([&] { data->LoadFromStream(&out, dsfJS); }), "TData.Load(dsfJS) is not supported.");
}

TEST(DataStream, MalformedJSONRaisesAndReadsNoRecords) {
  // The first text breaks off after a complete record, the second is no JSON at all, and the third
  // ends inside the meta.
  for (const char* text : {R"({"meta":{"fields":["A"]},"records":[{"A":1},)", "not json", R"({"meta":)"}) {
    TRef<TData> data = MakeRef<TData>();
    TStringStream in(text);
    EXPECT_THROW(data->LoadFromStream(&in, dsfJson), EMalformedInput) << text;
    // The complete record of the first text must not stay in the set either.
    EXPECT_EQ(data->GetRecordsCount(), 0) << text;
  }
}

TEST(DataStream, TruncatedOrCorruptBinaryRaises) {
  TRef<TData> data = NewData({"A", "B"});
  for (int r = 0; r < 4; ++r) {
    data->SetValue(r, 0, Variant(r));
    data->SetValue(r, 1, Variant("text " + std::to_string(r)));
  }
  const std::string bytes = Save(*data, dsfBinary);
  // Cut at every length after the meta block: each read raises, none crashes or loops.
  // (Only the very last byte, the end of the list, is not needed to read every record.)
  const size_t records = bytes.find("records") - 4;
  // The longest cut keeps all but two bytes, since n + 1 has to stay below the size.
  for (size_t n = records; n + 1 < bytes.size(); ++n)
    EXPECT_THROW(Load(bytes.substr(0, n), dsfBinary), EMalformedInput) << "cut at " << n;
  // A set that fails to load keeps what it held: its shape, records and Source.
  TRef<TData> kept = NewData({"K"});
  kept->SetSource("kept");
  kept->SetValue(1, 0, Variant(9));
  // The saved bytes hold fields, Source and records together, so one comparison after each failed
  // load covers the whole state.
  const std::string before = Save(*kept, dsfBinary);
  // Three places where reading fails differently far on: before the first record, somewhere among
  // the records, and two bytes before the end.
  for (size_t n : {records, bytes.size() / 2 + 3, bytes.size() - 2}) {
    TMemoryStream cut(bytes.substr(0, n));
    EXPECT_THROW(kept->LoadFromStream(&cut, dsfBinary), EMalformedInput) << "cut at " << n;
    EXPECT_EQ(Save(*kept, dsfBinary), before) << "cut at " << n;
  }

  // A record count the stream cannot hold is refused before anything is allocated for it.
  std::string huge = bytes;
  // The record count follows directly after the seven letters of the name.
  const size_t countAt = bytes.find("records") + 7;
  // The largest signed 32-bit count. The length is given for the literal so that exactly four
  // bytes are replaced and the rest of the stream stays in place.
  huge.replace(countAt, 4, std::string("\xFF\xFF\xFF\x7F", 4));
  EXPECT_THROW(Load(huge, dsfBinary), EMalformedInput);
  // The same four bytes now read as -1 when taken as signed, which must be refused just as well.
  huge.replace(countAt, 4, std::string("\xFF\xFF\xFF\xFF", 4));
  EXPECT_THROW(Load(huge, dsfBinary), EMalformedInput);
}

TEST(DataStream, AFailedWriteLeavesTheStreamAsItWas) {
  TRef<TData> data = NewData({"A"});
  // The first record can be written, so the failure comes only at the second one, when output for
  // the set may already exist.
  data->SetValue(0, 0, Variant(1));
  data->SetValue(1, 0, Variant::FromError(3));  // a value no form can write
  for (auto format : {dsfBinary, dsfXML, dsfJson}) {
    TMemoryStream out;
    out.WriteBuffer("keep", 4);
    EXPECT_EQ(ErrorOf([&] { data->SaveToStream(&out, format); }), "Serialization: Unsupported variant type")
        << FormName(format);
    // Only the four bytes from before may be there, with no beginning of a set after them.
    EXPECT_EQ(out.Bytes(), "keep") << FormName(format);
  }
}

// ---- value types ----------------------------------------------------------------------------------

TEST(DataValueType, EnsureValueTypeRestoresFieldTypes) {
  struct TCase {
    const char* What;
    Variant In;
    DT Type;
    Variant Expected;
  };
  // Some results are worth tracing. 12:00 at +02:00 is 10:00 UTC. 86,400,000 ms is one day after
  // the start of 1970, yet 0 gives the zero date and not 1970. Of "ff0" only the full pair counts,
  // so one byte results; "01zz02" has room for three, and those from the bad pair on stay zero. A
  // text that is no date becomes unassigned.
  const TCase cases[] = {
      {"ISO text to date (UTC)", Variant("2024-01-31T10:00:00.000Z"), DT::dtDate,
       Variant::FromDate(EncodeDateTime(2024, 1, 31, 10, 0, 0, 0))},
      {"ISO text with offset", Variant("2024-01-31T12:00:00+02:00"), DT::dtDateTime,
       Variant::FromDate(EncodeDateTime(2024, 1, 31, 10, 0, 0, 0))},
      {"no date text", Variant("yesterday"), DT::dtDate, Variant()},
      {"0 ms", Variant(0), DT::dtDateTime, Variant::FromDate(0)},
      {"script ms", Variant(int64_t(86400000)), DT::dtTime, Variant::FromDate(EncodeDate(1970, 1, 2))},
      {"date stays", Variant::FromDate(45000.5), DT::dtDate, Variant::FromDate(45000.5)},
      {"byte array of hex", Variant("0A1B"), DT::dtBlob, Variant::FromBytes("\x0A\x1B")},
      {"lower-case hex, odd digit", Variant("ff0"), DT::dtImage, Variant::FromBytes("\xFF")},
      {"empty hex", Variant(""), DT::dtBlob, Variant::FromBytes("")},
      {"bad hex stops", Variant("01zz02"), DT::dtBlob, Variant::FromBytes(std::string("\x01\x00\x00", 3))},
      {"text to Boolean", Variant("True"), DT::dtBoolean, Variant(true)},
      {"other text to Boolean", Variant("maybe"), DT::dtBoolean, Variant(false)},
      {"integer to Boolean", Variant(int64_t(2)), DT::dtBoolean, Variant(true)},
      {"int64 to integer", Variant(int64_t(12)), DT::dtInteger, Variant(12)},
      {"text to double", Variant("2.5"), DT::dtFloat, Variant(2.5)},
      {"text to currency", Variant("3.0"), DT::dtCurrency, Variant::FromCurrency(TCurrency{30000})},
      {"integer to text", Variant(int64_t(5)), DT::dtMemo, Variant("5")},
      {"null stays", Variant::Null(), DT::dtInteger, Variant::Null()},
      {"unassigned stays", Variant(), DT::dtDate, Variant()},
      {"dtSpec leaves values", Variant("x"), DT::dtSpec, Variant("x")},
  };
  for (const auto& c : cases) {
    // The conversion changes its argument, so it works on a copy and leaves the table as it is.
    Variant v = c.In;
    TData::EnsureValueType(v, c.Type, false);
    EXPECT_TRUE(SameValue(c.Expected, v)) << c.What;
  }
  Variant flag(true);
  // With true as the last argument a Boolean field gets a text instead of a Boolean.
  TData::EnsureValueType(flag, DT::dtBoolean, true);
  EXPECT_EQ(flag.Type(), varUString);
  Variant notANumber("abc");
  // Unlike a text that is no date, one that is no number raises.
  EXPECT_THROW(TData::EnsureValueType(notANumber, DT::dtInteger, false), EConvertError);
}
