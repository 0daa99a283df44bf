// Drivers.Conformance.test.cpp - what the engine relies on of every data-storage driver, run
// against each real driver (the backend of the test executable) through TDataDriver: values of
// every kind, statement shapes, transactions, DDL, schemas, sequences, the statements the engine
// writes, the dialect's operator templates, and two instances used from two threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <thread>

#include "Common.Exception.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.Unicode.h"
#include "DriverTest.h"

namespace kestrova::test {
namespace {

using driver::PWideChar;

// The fixture of the conformance tests: googletest makes a new fixture object for each test, so
// each has its own backend and its own first driver instance. KS_PARENT and KS_CHILD are created
// by two tests and dropped by neither, so the tests rely on a backend that starts without their
// tables. A test that needs a second view of the data opens another instance through fBackend.
class Conformance : public ::testing::Test {
protected:
  // The fatal assertion here keeps googletest from running the test body, so the bodies may use
  // fDriver and Syntax() without testing them again.
  void SetUp() override {
    fBackend = MakeBackend();
    fDriver = fBackend->Open();
    ASSERT_TRUE(fDriver->Valid()) << fDriver->Error();
  }

  const driver::TDriverSyntax& Syntax() const { return *fDriver->Syntax(); }
  // Both placeholders are offered for any type; the zero defaults serve the types that are written
  // without a size, so Type(t.Integer) and Type(t.Numeric, 10, 2) go the same way.
  std::string Type(PWideChar t, int size = 0, int scale = 0) const {
    return Fill(t, {{"${SIZE}", std::to_string(size)}, {"${SCALE}", std::to_string(scale)}});
  }
  std::string Q(const std::string& name) const { return Quote(*fDriver, name); }
  // The create statement the engine writes: the template, then the column list.
  std::string Create(const std::string& table, const std::string& columns) const {
    // The column text is put between the parentheses as it stands: the caller separates the
    // columns and writes their constraints, and leaves no comma after the last one.
    return Fill(Syntax().Table.Create, {{"${TABLE}", Q(table)}}) + " (\n" + columns + ")\n";
  }
  // ASSERT_EQ needs a function without a result, and on failure it leaves this function alone: the
  // test counts as failed, yet goes on with the line after the call.
  static void Ok(TSession& s, const std::string& sql, const TParams& params = {}) {
    TRows r = s.Exec(sql, params);
    ASSERT_EQ(r.Error, "") << sql;
  }
  static void OkDDL(TSession& s, const std::string& sql) { ASSERT_EQ(s.DDL(sql), "") << sql; }
  // Counts over a new instance rather than fDriver, so what it sees is what other connections see:
  // rows of a transaction still open on fDriver are not counted. The table and the condition are
  // put into the SQL text as they are.
  int64_t Count(const std::string& table, const std::string& where = "") {
    TSession s(fBackend->Open());
    TRows r = s.Exec("select count(*) from " + table + (where.empty() ? "" : " where " + where));
    // A fatal assertion cannot stand in a function that returns a value. So the failure is noted
    // here and the -1 below makes the comparison at the caller fail too, as no expected count is
    // negative.
    EXPECT_EQ(r.Error, "");
    return r.Rows.empty() ? -1 : r.Rows[0][0].AsInt();
  }

  std::unique_ptr<TBackend> fBackend;  // declared first: the database outlives the drivers
  TRef<TDataDriver> fDriver;
};

// ---- values -------------------------------------------------------------------------------------

enum class TExpect { Int, Currency, Double, Date, Time, DateTime, Bool, Text, Bytes, Null };

// One value to bind, the column it goes through and what must come back. Kind says which field
// holds the expectation: Int for integers, the scaled currency and Booleans (0 or 1), Double for
// floating point, Stamp for the three date and time kinds, Text for texts and bytes; a null needs
// none.
struct TValueCase {
  TValueCase(std::string label, std::string column, TParam value, TExpect kind)
      : Label(std::move(label)), Column(std::move(column)), Value(std::move(value)), Kind(kind) {}
  // The With functions work on a temporary and hand the same object on as an rvalue, so a case can
  // be built and moved into the vector in one expression. The reference must be used up within
  // that expression, for the temporary dies at its end.
  TValueCase&& WithInt(int64_t v) && { Int = v; return std::move(*this); }
  TValueCase&& WithDouble(double v) && { Double = v; return std::move(*this); }
  TValueCase&& WithText(std::string v) && { Text = std::move(v); return std::move(*this); }
  // The fields are filled by position, so the argument order must stay that of TDateTimeStamp.
  // Left-out time parts are midnight; for a plain time the three date parts are passed as 0 and
  // not compared.
  TValueCase&& WithStamp(uint16_t y, uint16_t m, uint16_t d, uint16_t h = 0, uint16_t mi = 0, uint16_t sec = 0,
                         uint16_t ms = 0) && {
    Stamp = {y, m, d, h, mi, sec, ms};
    return std::move(*this);
  }
  std::string Label;
  std::string Column;
  TParam Value;
  TExpect Kind;
  int64_t Int = 0;
  double Double = 0;
  driver::TDateTimeStamp Stamp{};
  std::string Text;
};

// Returns by value, so the case is moved out of the temporary that WithInt refers to before that
// temporary ends.
TValueCase IntCase(std::string label, std::string column, TParam p, int64_t v) {
  return TValueCase(std::move(label), std::move(column), std::move(p), TExpect::Int).WithInt(v);
}

// Appends whole chunks until the size reaches 1048576 bytes, so no multi-byte character is cut in
// two. With 53 bytes of UTF-8 a chunk, 19785 chunks give 1048605 bytes. The result is the same at
// each call, which lets a test build the bound and the expected value separately.
std::string Megabyte() {
  std::string s;
  const std::string chunk = "abcdefghijklmnopqrstuvwxyz ÄÖÜ ß 😀 0123456789\n";
  while (s.size() < 1024 * 1024) s += chunk;
  return s;
}

std::string BytesWithNul() {
  // The explicit length is needed: without it the constructor would stop at the first byte, a
  // zero, and give an empty string. The eight bytes are 00, 01, FF, 00 and the four letters.
  std::string b("\0\x01\xff\0tail", 8);
  // Adds all byte values in turn: 273 full rounds of 256 and then the values 0 to 111. With the
  // eight bytes before them that makes 70008, more than a 16-bit length can count.
  for (int i = 0; i < 70000; ++i) b += static_cast<char>(i % 256);
  return b;
}

::testing::AssertionResult Matches(const TValueCase& c, const TCell& v) {
  // Builds a failure that begins with the label of the case, since the cases share one assertion
  // in the loop that runs them.
  auto fail = [&](const std::string& what) { return ::testing::AssertionFailure() << c.Label << ": " << what; };
  // Compares the halves asked for and lets the others pass: a date ignores the time fields, a time
  // ignores the date fields, and a date-time needs both, down to the millisecond.
  auto sameStamp = [&](bool date, bool time) {
    const auto& a = v.Stamp;
    const auto& e = c.Stamp;
    return (!date || (a.Year == e.Year && a.Month == e.Month && a.Day == e.Day)) &&
           (!time || (a.Hour == e.Hour && a.Minute == e.Minute && a.Second == e.Second &&
                      a.Milliseconds == e.Milliseconds));
  };
  // The type of the cell is tested before its value, so a driver that returns the right number
  // under the wrong type fails as well. A case that meets no failure breaks out to the success at
  // the end.
  switch (c.Kind) {
    case TExpect::Int:
      if (!v.IsInteger()) return fail("type " + std::to_string(v.Type) + " is no integer");
      if (v.AsInt() != c.Int) return fail(std::to_string(v.AsInt()) + " != " + std::to_string(c.Int));
      break;
    case TExpect::Currency:
      if (v.Type != driver::dvtCurrency) return fail("type " + std::to_string(v.Type) + " is no currency");
      // Currency is compared as its scaled integer, which is exact; going through a double could
      // hide a wrong last digit.
      if (v.Int != c.Int) return fail(std::to_string(v.Int) + " != " + std::to_string(c.Int));
      break;
    case TExpect::Double:
      // Either floating-point type will do, but the value must be equal to the last bit. For the
      // Float case the expectation is 0.1f widened to double, which is not the double 0.1, so a
      // driver that went through decimal text of the float would be found out.
      if (v.Type != driver::dvtDouble && v.Type != driver::dvtFloat) return fail("type " + std::to_string(v.Type));
      if (v.Double != c.Double) return fail(std::to_string(v.Double) + " != " + std::to_string(c.Double));
      break;
    case TExpect::Date:
      if (v.Type != driver::dvtDate || !sameStamp(true, false)) return fail("not the date");
      break;
    case TExpect::Time:
      if (v.Type != driver::dvtTime || !sameStamp(false, true)) return fail("not the time");
      break;
    case TExpect::DateTime:
      if (v.Type != driver::dvtDateTime || !sameStamp(true, true)) return fail("not the date-time");
      break;
    case TExpect::Bool:
      if (v.Type != driver::dvtBool || v.Int != c.Int) return fail("not the Boolean");
      break;
    case TExpect::Text:
      if (!v.IsText()) return fail("type " + std::to_string(v.Type) + " is no text");
      // The message gives the length received and not the text, since one of the cases is a
      // megabyte long.
      if (v.Text != c.Text) return fail("text differs (" + std::to_string(v.Text.size()) + " bytes)");
      break;
    case TExpect::Bytes:
      if (v.Type != driver::dvtBytes) return fail("type " + std::to_string(v.Type) + " is no bytes");
      if (v.Text != c.Text) return fail("bytes differ (" + std::to_string(v.Text.size()) + " bytes)");
      break;
    case TExpect::Null:
      if (!v.IsNull()) return fail("not null, type " + std::to_string(v.Type));
      break;
  }
  return ::testing::AssertionSuccess();
}

// One table has a column for each kind. Each case inserts a row of its own, numbered by its place
// in the list, with just its column filled, and reads that column back by the number; the columns
// not named must therefore accept null.
TEST_F(Conformance, EveryValueKindRoundTripsThroughAParameterAndBackFromARow) {
  const auto& t = Syntax().Types;
  TSession s(fDriver);
  OkDDL(s, Create("KS_VALUES", " ID " + Type(t.Integer) + " NOT NULL,\n I " + Type(t.Integer) + ",\n L " +
                                   Type(t.Largeint) + ",\n C " + Type(t.Currency) + ",\n F " + Type(t.Float) +
                                   ",\n D " + Type(t.Double) + ",\n DA " + Type(t.Date) + ",\n TI " + Type(t.Time) +
                                   ",\n DT " + Type(t.DateTime) + ",\n B " + Type(t.Boolean) + ",\n S " +
                                   Type(t.VarString, 200) + ",\n M " + Type(t.Clob) + ",\n BL " + Type(t.Blob)));

  // The bytes lie as in a GUID record on a little-endian machine: the first three groups are
  // reversed, the last eight bytes are in order. So 33 22 11 00 reads as 00112233, 55 44 as 4455
  // and 77 66 as 6677, as the expected text of the GUID case shows.
  const uint8_t guid[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                            0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  const std::string unicode = "Grüße, Ελληνικά, 日本語";
  // These characters lie beyond the first 65536 code points and take two UTF-16 units each, and
  // the family is three of them tied by joiners. A conversion that went unit by unit would damage
  // them.
  const std::string emoji = "emoji 😀👍🏽 and a family 👨‍👩‍👧";
  std::vector<TValueCase> cases;
  cases.push_back(IntCase("Int8", "I", TParam::Int8("V", -128), -128));
  cases.push_back(IntCase("Int16", "I", TParam::Int16("V", -32768), -32768));
  cases.push_back(IntCase("Int32 min", "I", TParam::Int32("V", INT32_MIN), INT32_MIN));
  cases.push_back(IntCase("Int32 max", "I", TParam::Int32("V", INT32_MAX), INT32_MAX));
  cases.push_back(IntCase("UInt8", "I", TParam::UInt8("V", 255), 255));
  cases.push_back(IntCase("UInt16", "I", TParam::UInt16("V", 65535), 65535));
  // 4294967295 is more than a signed 32-bit column can hold, so this case uses the Largeint
  // column, while the largest UInt8 and UInt16 above still fit the Integer one.
  cases.push_back(IntCase("UInt32", "L", TParam::UInt32("V", 4294967295u), 4294967295LL));
  cases.push_back(IntCase("Int64 min", "L", TParam::Int64("V", INT64_MIN), INT64_MIN));
  cases.push_back(IntCase("Int64 max", "L", TParam::Int64("V", INT64_MAX), INT64_MAX));
  // The unsigned parameter stops at the largest signed value, for both the expected field and the
  // comparison are signed 64-bit.
  cases.push_back(IntCase("UInt64", "L", TParam::UInt64("V", uint64_t(INT64_MAX)), INT64_MAX));
  for (int64_t scaled : {int64_t(1234567891234), int64_t(-1), int64_t(0), int64_t(50000)})
    cases.push_back(TValueCase("Currency " + std::to_string(scaled), "C", TParam::Currency("V", scaled),
                               TExpect::Currency)
                        .WithInt(scaled));
  // 0.1 has no exact binary form, and -1.5e300 is far beyond the range of a float, so the column
  // must keep full double precision. The label is rounded by std::to_string; the comparison uses d
  // itself.
  for (double d : {3.141592653589793, -1.5e300, 0.1})
    cases.push_back(TValueCase("Double " + std::to_string(d), "D", TParam::Double("V", d), TExpect::Double).WithDouble(d));
  cases.push_back(TValueCase("Float", "F", TParam::Float("V", 0.1f), TExpect::Double).WithDouble(double(0.1f)));
  cases.push_back(TValueCase("Date leap day", "DA", TParam::Date("V", 2024, 2, 29), TExpect::Date).WithStamp(2024, 2, 29));
  cases.push_back(TValueCase("Date 1900", "DA", TParam::Date("V", 1900, 1, 1), TExpect::Date).WithStamp(1900, 1, 1));
  cases.push_back(TValueCase("Date 9999", "DA", TParam::Date("V", 9999, 12, 31), TExpect::Date).WithStamp(9999, 12, 31));
  cases.push_back(TValueCase("Time midnight", "TI", TParam::Time("V", 0, 0, 0, 0), TExpect::Time).WithStamp(0, 0, 0));
  cases.push_back(TValueCase("Time last ms", "TI", TParam::Time("V", 23, 59, 59, 999), TExpect::Time)
                      .WithStamp(0, 0, 0, 23, 59, 59, 999));
  cases.push_back(
      TValueCase("Time", "TI", TParam::Time("V", 12, 34, 56, 789), TExpect::Time).WithStamp(0, 0, 0, 12, 34, 56, 789));
  cases.push_back(TValueCase("DateTime", "DT", TParam::DateTime("V", 2024, 2, 29, 23, 59, 59, 999), TExpect::DateTime)
                      .WithStamp(2024, 2, 29, 23, 59, 59, 999));
  // At midnight the time part is all zeros, yet the cell must still be of the date-time type:
  // Matches does not accept a plain date here.
  cases.push_back(TValueCase("DateTime midnight", "DT", TParam::DateTime("V", 1970, 1, 1, 0, 0, 0, 0), TExpect::DateTime)
                      .WithStamp(1970, 1, 1));
  cases.push_back(TValueCase("DateTime 1899", "DT", TParam::DateTime("V", 1899, 12, 30, 12, 0, 0, 0), TExpect::DateTime)
                      .WithStamp(1899, 12, 30, 12));
  // The engine sends its "no date" values (0 and -700000) as null, and an empty variant unassigned.
  cases.push_back(TValueCase("DateTime null marker", "DT", TParam::Null("V"), TExpect::Null));
  cases.push_back(TValueCase("DateTime unassigned", "DT", TParam::Unassigned("V"), TExpect::Null));
  cases.push_back(TValueCase("Bool true", "B", TParam::Bool("V", true), TExpect::Bool).WithInt(1));
  cases.push_back(TValueCase("Bool false", "B", TParam::Bool("V", false), TExpect::Bool).WithInt(0));
  // Empty is not null: this case wants a text of length 0, while the null text case further down,
  // in the same column, wants a null. The empty blob is tested against a null blob in the same
  // way.
  cases.push_back(TValueCase("empty text", "S", TParam::Text("V", ""), TExpect::Text).WithText(""));
  cases.push_back(TValueCase("UTF-8 text", "S", TParam::Text("V", unicode), TExpect::Text).WithText(unicode));
  // The same text as in the case before, bound as UTF-16 instead of UTF-8; both must read back as
  // the same UTF-8 bytes.
  cases.push_back(TValueCase("UTF-16 text", "S", TParam::Wide16("V", unicode), TExpect::Text).WithText(unicode));
  cases.push_back(TValueCase("emoji", "S", TParam::Wide16("V", emoji), TExpect::Text).WithText(emoji));
  cases.push_back(TValueCase("1 MB text", "M", TParam::Text("V", Megabyte()), TExpect::Text).WithText(Megabyte()));
  cases.push_back(
      TValueCase("blob with NUL", "BL", TParam::Blob("V", BytesWithNul()), TExpect::Bytes).WithText(BytesWithNul()));
  cases.push_back(TValueCase("empty blob", "BL", TParam::Blob("V", ""), TExpect::Bytes).WithText(""));
  cases.push_back(TValueCase("GUID", "S", TParam::Guid("V", guid), TExpect::Text)
                      .WithText("{00112233-4455-6677-8899-AABBCCDDEEFF}"));
  cases.push_back(TValueCase("null integer", "I", TParam::Null("V"), TExpect::Null));
  cases.push_back(TValueCase("null text", "S", TParam::Null("V"), TExpect::Null));
  cases.push_back(TValueCase("null blob", "BL", TParam::Null("V"), TExpect::Null));

  for (size_t i = 0; i < cases.size(); ++i) {
    const TValueCase& c = cases[i];
    TParams insert{TParam::Int32("ID", static_cast<int32_t>(i)), c.Value};
    TRows written = s.Exec("insert into KS_VALUES (ID, " + c.Column + ") values (:ID, :V)", insert);
    // A failed insert is noted with its label, and the size check after the select then ends the
    // test because the row is not there. A value that comes back wrong does not end it, so one run
    // reports all such cases.
    EXPECT_EQ(written.Error, "") << c.Label;
    TRows read = s.Exec("select " + c.Column + " from KS_VALUES where ID = :ID", {TParam::Int32("ID", int32_t(i))});
    ASSERT_EQ(read.Error, "") << c.Label;
    ASSERT_EQ(read.Rows.size(), 1u) << c.Label;
    EXPECT_TRUE(Matches(c, read.Rows[0][0]));
  }
}

// ---- statements ---------------------------------------------------------------------------------

TEST_F(Conformance, StatementsWithNoColumnsNoRowsAndThreeRowsOfTwoColumns) {
  TSession s(fDriver);
  TRows created = s.Exec(Create("KS_SHAPES", " ID " + Type(Syntax().Types.Integer) + ",\n NAME " +
                                                 Type(Syntax().Types.VarString, 20)));
  EXPECT_EQ(created.Error, "");
  // A statement without columns has no result at all. The select further down that finds no row
  // does have one, with its columns described, and HasResult is what tells the two apart.
  EXPECT_EQ(created.FieldCount, 0);
  EXPECT_FALSE(created.HasResult);
  for (int i = 1; i <= 3; ++i)
    Ok(s, "insert into KS_SHAPES (ID, NAME) values (:ID, :NAME)",
       {TParam::Int32("ID", i), TParam::Text("NAME", "row " + std::to_string(i))});

  TRows none = s.Exec("select ID, NAME from KS_SHAPES where ID < 0");
  EXPECT_EQ(none.Error, "");
  EXPECT_TRUE(none.HasResult);
  EXPECT_EQ(none.FieldCount, 2);
  EXPECT_EQ(none.Fetched, 0);
  // The column names must be known before a row is fetched, for here there is none to take them
  // from.
  EXPECT_EQ(none.Columns, (std::vector<std::string>{"ID", "NAME"}));

  TRows three = s.Exec("select ID, NAME from KS_SHAPES order by ID");
  ASSERT_EQ(three.Error, "");
  EXPECT_EQ(three.Fetched, 3);
  EXPECT_EQ(three.ReadCalls, 3);
  ASSERT_EQ(three.Rows.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(three.Rows[i][0].AsInt(), i + 1);
    EXPECT_EQ(three.Rows[i][1].Text, "row " + std::to_string(i + 1));
  }

  // Text without a statement in it counts as success without a result, and must leave no error on
  // the session either.
  for (const char* empty : {"", "   \n\t", "-- nothing but a comment"}) {
    TRows r = s.Exec(empty);
    EXPECT_EQ(r.Error, "") << '"' << empty << '"';
    EXPECT_FALSE(r.HasResult);
    EXPECT_EQ(s.Error(), "");
  }
}

TEST_F(Conformance, ManyDatesInOneStatementKeepTheirValues) {
  // Values that travel as short texts: each must stay where it was bound while more are bound.
  TSession s(fDriver);
  OkDDL(s, Create("KS_DAYS", " ID " + Type(Syntax().Types.Integer) + ",\n DAY " + Type(Syntax().Types.Date)));
  TParams params;
  std::string in;
  for (int i = 1; i <= 9; ++i) {
    Ok(s, "insert into KS_DAYS (ID, DAY) values (:ID, :DAY)",
       {TParam::Int32("ID", i), TParam::Date("DAY", 2024, 1, static_cast<uint16_t>(i))});
    // Collects the parameters D1 to D9 next to the list ":D1, :D2, ... :D9", so that one statement
    // binds nine dates at once.
    params.push_back(TParam::Date("D" + std::to_string(i), 2024, 1, static_cast<uint16_t>(i)));
    in += (i > 1 ? ", :D" : ":D") + std::to_string(i);
  }
  TRows rows = s.Exec("select ID from KS_DAYS where DAY in (" + in + ") order by ID", params);
  ASSERT_EQ(rows.Error, "");
  // If the bound texts shared one buffer, all nine parameters would hold the last date,
  // 2024-01-09, and row 9 alone would be found.
  EXPECT_EQ(rows.Rows.size(), 9u);
}

TEST_F(Conformance, ParametersAreFoundByNameOutsideLiteralsAndComments) {
  TSession s(fDriver);
  // P is the one parameter given. Had the driver taken the name in the literal, the one in the
  // block comment or the one in the line comment for a parameter, the statement would fail for
  // want of a value, as the :MISSING statement below does. :P and :p are served by the same value.
  TRows r = s.Exec("select ':NOTPARAM' as A, :P as B, :p as C /* :X */ -- :Y\n", {TParam::Int32("P", 7)});
  ASSERT_EQ(r.Error, "");
  ASSERT_EQ(r.Rows.size(), 1u);
  EXPECT_EQ(r.Rows[0][0].Text, ":NOTPARAM");
  EXPECT_EQ(r.Rows[0][1].AsInt(), 7);
  EXPECT_EQ(r.Rows[0][2].AsInt(), 7);  // names ignore letter case

  // Parameters in any order; a missing one is an error, not a silent null.
  r = s.Exec("select :B as B, :A as A", {TParam::Int32("A", 1), TParam::Int32("B", 2)});
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(r.Rows[0][0].AsInt(), 2);
  EXPECT_EQ(r.Rows[0][1].AsInt(), 1);
  r = s.Exec("select :MISSING as M", {TParam::Int32("A", 1)});
  // The message has to name the parameter, so that the reader of a long statement can find it.
  EXPECT_NE(r.Error.find("MISSING"), std::string::npos) << r.Error;
}

TEST_F(Conformance, AnErrorLeavesTheTransactionUsableUntilALaterSuccessClearsIt) {
  TSession s(fDriver);
  OkDDL(s, Create("KS_T", " ID " + Type(Syntax().Types.Integer) + " NOT NULL,\n NAME " +
                              Type(Syntax().Types.VarString, 20)));
  OkDDL(s, Fill(Syntax().Table.AddPrimaryKeyConstraint,
                {{"${TABLE}", "KS_T"}, {"${CONSTRAINT}", "PK_KS_T"}, {"${COLUMNS}", "ID"}}));
  ASSERT_NE(s.Start(), 0) << s.Error();
  Ok(s, "insert into KS_T (ID, NAME) values (:ID, :NAME)", {TParam::Int32("ID", 1), TParam::Text("NAME", "one")});

  // The second row with ID 1 breaks the primary key. The statement must fail on its own, without
  // ending the transaction started above.
  TRows duplicate =
      s.Exec("insert into KS_T (ID, NAME) values (:ID, :NAME)", {TParam::Int32("ID", 1), TParam::Text("NAME", "dup")});
  EXPECT_NE(duplicate.Error, "");
  // The session keeps the text of the last failure: it is still there after the call, the syntax
  // error replaces it, and the successful count further down clears it.
  EXPECT_EQ(s.Error(), duplicate.Error);
  TRows syntax = s.Exec("selec nothing");
  EXPECT_NE(syntax.Error, "");
  EXPECT_NE(s.Error(), "");

  TRows count = s.Exec("select count(*) from KS_T");
  ASSERT_EQ(count.Error, "");
  EXPECT_EQ(s.Error(), "");
  // Row 1 is still there, so neither failure rolled the transaction back, and the duplicate left
  // nothing behind.
  EXPECT_EQ(count.Rows[0][0].AsInt(), 1);
  Ok(s, "insert into KS_T (ID, NAME) values (:ID, :NAME)", {TParam::Int32("ID", 2), TParam::Text("NAME", "two")});
  ASSERT_TRUE(s.Phase1()) << s.Error();
  ASSERT_TRUE(s.Phase2()) << s.Error();
  EXPECT_EQ(Count("KS_T"), 2);
}

// Goes through the four ends of a transaction on one session: committed, rolled back at once,
// rolled back after phase one, and committed again. Count looks on from another instance after
// each.
TEST_F(Conformance, CommitRollbackAndRollbackAfterPhaseOne) {
  TSession s(fDriver);
  OkDDL(s, Create("KS_TX", " ID " + Type(Syntax().Types.Integer)));
  auto insert = [&](int id) { Ok(s, "insert into KS_TX (ID) values (:ID)", {TParam::Int32("ID", id)}); };

  ASSERT_NE(s.Start(), 0) << s.Error();
  insert(1);
  EXPECT_EQ(Count("KS_TX"), 0);  // not visible before the commit
  ASSERT_TRUE(s.Phase1()) << s.Error();
  ASSERT_TRUE(s.Phase2()) << s.Error();
  EXPECT_EQ(Count("KS_TX", "ID = 1"), 1);

  ASSERT_NE(s.Start(), 0) << s.Error();
  insert(2);
  ASSERT_TRUE(s.Rollback()) << s.Error();
  EXPECT_EQ(Count("KS_TX", "ID = 2"), 0);

  ASSERT_NE(s.Start(), 0) << s.Error();
  insert(3);
  // Phase one has succeeded here and the rollback must still undo the insert: until phase two
  // runs, nothing is final.
  ASSERT_TRUE(s.Phase1()) << s.Error();
  ASSERT_TRUE(s.Rollback()) << s.Error();
  EXPECT_EQ(Count("KS_TX", "ID = 3"), 0);

  // The handle goes on working after all of that.
  ASSERT_NE(s.Start(), 0) << s.Error();
  insert(4);
  ASSERT_TRUE(s.Phase1()) << s.Error();
  ASSERT_TRUE(s.Phase2()) << s.Error();
  // Rows 1 and 4 were committed, rows 2 and 3 rolled back.
  EXPECT_EQ(Count("KS_TX"), 2);
}

TEST_F(Conformance, ATransactionFreedUnfinishedLeavesNothing) {
  {
    TSession s(fDriver);
    OkDDL(s, Create("KS_FREE", " ID " + Type(Syntax().Types.Integer)));
  }
  // Runs the same check with the transaction left open before phase one and after it, since a
  // driver may have more to undo in the second state.
  for (bool phase1 : {false, true}) {
    {
      // The session lives in a block of its own, so it is destroyed with its transaction
      // unfinished before the count below looks at the table.
      TSession s(fDriver);
      ASSERT_NE(s.Start(), 0) << s.Error();
      Ok(s, "insert into KS_FREE (ID) values (:ID)", {TParam::Int32("ID", 1)});
      if (phase1) {
        ASSERT_TRUE(s.Phase1()) << s.Error();
      }
    }
    EXPECT_EQ(Count("KS_FREE"), 0) << "phase 1: " << phase1;
    TSession again(fDriver);  // the instance is free for the next transaction
    ASSERT_NE(again.Start(), 0) << again.Error();
    ASSERT_TRUE(again.Rollback());
  }
}

// ---- prepared transactions under the engine's global ids -----------------------------------------

// The ids prepared under the prefix, as another instance lists them.
std::vector<std::string> PreparedIds(TBackend& backend, const std::string& prefix) {
  // Asks over a new instance, so an id is found only if it is kept outside the connection that
  // prepared it. The list is sorted because the driver promises no order.
  TSession s(backend.Open());
  TRows r = s.Prepared(prefix);
  EXPECT_EQ(r.Error, "");
  std::vector<std::string> ids;
  for (const auto& row : r.Rows) ids.push_back(row.at(0).Text);
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST_F(Conformance, APreparedTransactionOutlivesItsHandleAndItsInstanceUntilItsIdEndsIt) {
  ASSERT_TRUE(fDriver->CanPrepare());
  {
    TSession s(fDriver);
    OkDDL(s, Create("KS_P", " ID " + Type(Syntax().Types.Integer) + " NOT NULL PRIMARY KEY"));
  }
  // Prepared on a handle of an instance that goes, then ended from another instance by its id.
  auto prepare = [&](int id, const std::string& gid) {
    // The instance is opened in this call and given up at its end, so nothing of the connection is
    // left when the id is ended later from another one.
    TSession s(fBackend->Open());
    ASSERT_NE(s.StartDistributed(), 0) << s.Error();
    Ok(s, "insert into KS_P (ID) values (:ID)", {TParam::Int32("ID", id)});
    ASSERT_TRUE(s.Prepare(gid)) << s.Error();
  };
  prepare(1, "ks_conf_1");
  // The first transaction is still prepared and not ended at this point. It must not keep the
  // second one from writing, and neither row may show in the count that follows.
  prepare(2, "ks_conf_2");
  EXPECT_EQ(Count("KS_P"), 0);
  EXPECT_EQ(PreparedIds(*fBackend, "ks_conf_"), (std::vector<std::string>{"ks_conf_1", "ks_conf_2"}));
  EXPECT_TRUE(PreparedIds(*fBackend, "ks_other_").empty());
  {
    TSession s(fBackend->Open());
    ASSERT_TRUE(s.CommitPrepared("ks_conf_1")) << s.Error();
    ASSERT_TRUE(s.RollbackPrepared("ks_conf_2")) << s.Error();
    // Nothing is prepared under them any more: that is done already.
    ASSERT_TRUE(s.CommitPrepared("ks_conf_1")) << s.Error();
    ASSERT_TRUE(s.RollbackPrepared("ks_conf_2")) << s.Error();
    ASSERT_TRUE(s.CommitPrepared("ks_conf_9")) << s.Error();
  }
  EXPECT_EQ(Count("KS_P"), 1);
  EXPECT_EQ(Count("KS_P", "ID = 1"), 1);
  EXPECT_TRUE(PreparedIds(*fBackend, "ks_conf_").empty());

  // Prepared and ended on its own handle, either way; the handle goes on working.
  TSession s(fDriver);
  // Id 3 is committed by phase two and id 4 rolled back, both on the handle that prepared them, so
  // together with row 1 from above the table ends with two rows.
  for (int id : {3, 4}) {
    ASSERT_NE(s.StartDistributed(), 0) << s.Error();
    Ok(s, "insert into KS_P (ID) values (:ID)", {TParam::Int32("ID", id)});
    ASSERT_TRUE(s.Prepare("ks_conf_" + std::to_string(id))) << s.Error();
    ASSERT_TRUE(id == 3 ? s.Phase2() : s.Rollback()) << s.Error();
  }
  EXPECT_EQ(Count("KS_P"), 2);
  EXPECT_EQ(Count("KS_P", "ID = 3"), 1);
  EXPECT_TRUE(PreparedIds(*fBackend, "ks_conf_").empty());
  ASSERT_NE(s.Start(), 0) << s.Error();
  // Phase two is called without phase one, on a transaction that changed nothing, and must succeed
  // as well.
  ASSERT_TRUE(s.Phase2()) << s.Error();
}

TEST_F(Conformance, APrepareFailsWhereTheCommitWouldAndOnIdsThatAreNoIds) {
  TSession s(fDriver);
  OkDDL(s, Create("KS_PARENT", " ID " + Type(Syntax().Types.Integer) + " NOT NULL PRIMARY KEY"));
  OkDDL(s, Create("KS_CHILD", " ID " + Type(Syntax().Types.Integer) + " NOT NULL PRIMARY KEY,\n PARENT " +
                                  Type(Syntax().Types.Integer) +
                                  " REFERENCES KS_PARENT (ID) DEFERRABLE INITIALLY DEFERRED"));
  ASSERT_NE(s.StartDistributed(), 0) << s.Error();
  // There is no parent 7. The insert passes because the foreign key is declared deferred, so the
  // prepare is the first step that can refuse it.
  Ok(s, "insert into KS_CHILD (ID, PARENT) values (1, 7)");  // checked at the commit
  EXPECT_FALSE(s.Prepare("ks_conf_fk"));
  // Lower-casing first leaves the spelling of the message to the database; it just has to speak of
  // the foreign key.
  EXPECT_NE(UnicodeLowerCase(s.Error()).find("foreign key"), std::string::npos) << s.Error();
  s.Rollback();
  EXPECT_TRUE(PreparedIds(*fBackend, "ks_").empty());
  EXPECT_EQ(Count("KS_CHILD"), 0);

  // An empty id, one that would close a quoted literal and drop a table, one with a dot, and one
  // with a letter outside ASCII (two bytes of UTF-8). All must be turned down before they reach a
  // statement or a file name.
  for (const char* bad : {"", "ks_'; drop table KS_PARENT; --", "ks_a.b", "ks_\xc3\xa4"}) {
    ASSERT_NE(s.StartDistributed(), 0) << s.Error();
    EXPECT_FALSE(s.Prepare(bad)) << bad;
    // rfind with position 0 can match only at the start of the text, so this asks whether the
    // message begins with these words.
    EXPECT_EQ(s.Error().rfind("Not a global transaction id", 0), 0u) << s.Error();
    EXPECT_FALSE(s.CommitPrepared(bad));
    ASSERT_TRUE(s.Rollback()) << s.Error();
    // Asked again after the rollback: inside the open transaction the call would fail for that
    // reason alone, so this one shows that it is the id that is refused.
    EXPECT_FALSE(s.CommitPrepared(bad));
    EXPECT_FALSE(s.RollbackPrepared(bad));
  }
  // Count gives 0 for an empty table but -1 when the query fails, so this also shows that the
  // table still exists after the id with the DROP in it.
  EXPECT_EQ(Count("KS_PARENT"), 0);
  // An id is ended only on a handle outside a transaction.
  ASSERT_NE(s.StartDistributed(), 0) << s.Error();
  EXPECT_FALSE(s.CommitPrepared("ks_conf_1"));
  EXPECT_EQ(s.Error(), "The transaction of this handle is open");
  ASSERT_TRUE(s.Rollback()) << s.Error();
}

TEST_F(Conformance, DDLRunsOnAnUnstartedHandle) {
  TSession s(fDriver);
  EXPECT_EQ(s.DDL(Create("KS_DDL", " A " + Type(Syntax().Types.Integer))), "");
  EXPECT_EQ(Count("KS_DDL"), 0);  // committed on its own: another instance sees the table
  EXPECT_NE(s.DDL("CREATE TABLE KS_DDL (A INTEGER)"), "");  // it exists
  EXPECT_EQ(s.DDL("DROP TABLE KS_DDL"), "");
  EXPECT_EQ(s.Error(), "");
  EXPECT_EQ(s.DDL(""), "");  // an empty template is a no-op
}

TEST_F(Conformance, ACachedStatementSeesColumnsAddedLater) {
  TSession s(fDriver);
  OkDDL(s, Create("KS_GROW", " ID " + Type(Syntax().Types.Integer)));
  Ok(s, "insert into KS_GROW (ID) values (:ID)", {TParam::Int32("ID", 1)});
  // The same text runs before and after the change, so a driver that caches statements meets its
  // prepared one again. In the SQLite driver that is what TPrepared::Prepared is for: a new
  // preparation tells it to read the columns again.
  const std::string select = "select * from KS_GROW where ID = :ID";
  TRows before = s.Exec(select, {TParam::Int32("ID", 1)});
  ASSERT_EQ(before.Error, "");
  EXPECT_EQ(before.FieldCount, 1);
  OkDDL(s, Fill(Syntax().Table.AddColumn,
                {{"${TABLE}", Q("KS_GROW")}, {"${COLUMN}", Q("EXTRA") + "\t" + Type(Syntax().Types.Integer)}}));
  TRows after = s.Exec(select, {TParam::Int32("ID", 1)});
  ASSERT_EQ(after.Error, "");
  EXPECT_EQ(after.FieldCount, 2);
  ASSERT_EQ(after.Rows.size(), 1u);
  EXPECT_TRUE(after.Rows[0][1].IsNull());
}

// ---- schemas ------------------------------------------------------------------------------------

TEST_F(Conformance, GetSchemaDescribesFieldsIndicesUniqueAndForeignKeys) {
  const auto& t = Syntax().Types;
  const auto& tpl = Syntax().Table;
  TSession s(fDriver);
  OkDDL(s, Create("KS_PARENT", " ID " + Type(t.Integer) + " NOT NULL,\n CODE " + Type(t.VarString, 20)));
  OkDDL(s, Fill(tpl.AddPrimaryKeyConstraint, {{"${TABLE}", "KS_PARENT"}, {"${CONSTRAINT}", "PK_PARENT"}, {"${COLUMNS}", "ID"}}));
  OkDDL(s, Fill(tpl.AddUniqueConstraint, {{"${TABLE}", "KS_PARENT"}, {"${CONSTRAINT}", "UQ_PARENT_CODE"}, {"${COLUMNS}", "CODE"}}));
  OkDDL(s, Create("KS_CHILD", " ID " + Type(t.Integer) + " NOT NULL,\n PARENT " + Type(t.Integer) + ",\n NAME " +
                                  Type(t.VarString, 50) + " DEFAULT 'none' NOT NULL,\n AMOUNT " + Type(t.Numeric, 10, 2) +
                                  ",\n FLAG " + Type(t.Boolean) + " DEFAULT 'T',\n CREATED " + Type(t.DateTime) +
                                  ",\n NOTE " + Type(t.Clob) + ",\n DATA " + Type(t.Blob) + ",\n QTY " +
                                  Type(t.Largeint) + " DEFAULT 12"));
  OkDDL(s, Fill(tpl.AddPrimaryKeyConstraint, {{"${TABLE}", "KS_CHILD"}, {"${CONSTRAINT}", "PK_CHILD"}, {"${COLUMNS}", "ID"}}));
  // The delete rule is put after the filled template, so the template has to end where such a
  // clause may follow.
  OkDDL(s, Fill(tpl.AddForeignKeyConstraint, {{"${TABLE}", "KS_CHILD"},
                                               {"${CONSTRAINT}", "FK_CHILD_PARENT"},
                                               {"${COLUMNS}", "PARENT"},
                                               {"${REFTABLE}", "KS_PARENT"},
                                               {"${REFCOLUMNS}", "ID"}}) +
               " ON DELETE CASCADE");
  OkDDL(s, Fill(tpl.CreateIndex, {{"${INDEX}", "IX_CHILD_NAME"}, {"${TABLE}", "KS_CHILD"}, {"${COLUMNS}", "NAME"}}));
  OkDDL(s, Fill(tpl.CreateUniqueIndex, {{"${INDEX}", "UX_CHILD_PN"}, {"${TABLE}", "KS_CHILD"}, {"${COLUMNS}", "PARENT,NAME"}}));

  TSchemaInfo child = s.Schema("KS_CHILD");
  ASSERT_TRUE(child.Exists) << s.Error();
  ASSERT_EQ(child.Fields.size(), 9u);
  struct TFieldCase {
    const char* Name;
    uint8_t Type;
    int32_t Size, Scale;
    bool Nullable;
  };
  // In the order of the create statement, since the fields are compared by position. Size and
  // scale are expected for the text column (50) and the numeric one (10 and 2) and are 0 for the
  // rest; ID and NAME are the two that refuse null.
  const TFieldCase fields[] = {{"ID", 2, 0, 0, false},      {"PARENT", 2, 0, 0, true},   {"NAME", 13, 50, 0, false},
                               {"AMOUNT", 4, 10, 2, true},  {"FLAG", 1, 0, 0, true},     {"CREATED", 11, 0, 0, true},
                               {"NOTE", 16, 0, 0, true},    {"DATA", 18, 0, 0, true},    {"QTY", 3, 0, 0, true}};
  for (size_t i = 0; i < std::size(fields); ++i) {
    const auto& f = child.Fields[i];
    SCOPED_TRACE(fields[i].Name);
    EXPECT_TRUE(SameText(f.Name, fields[i].Name)) << f.Name;
    EXPECT_EQ(f.Type, fields[i].Type);
    EXPECT_EQ(f.Size, fields[i].Size);
    EXPECT_EQ(f.Scale, fields[i].Scale);
    EXPECT_EQ(f.Nullable, fields[i].Nullable);
  }
  // A default comes back as a typed value, not as SQL text: 'none' loses its quotes, and 12 on the
  // Largeint column is a 64-bit integer. For FLAG it is enough that there is a default, since
  // databases may describe a Boolean one differently; PARENT has none and must say so.
  EXPECT_EQ(child.Field("NAME")->DefaultType, driver::dvarOleStr);
  EXPECT_EQ(child.Field("NAME")->Default.Text, "none");
  EXPECT_EQ(child.Field("QTY")->DefaultType, driver::dvarInt64);
  EXPECT_EQ(child.Field("QTY")->Default.Int, 12);
  EXPECT_NE(child.Field("FLAG")->DefaultType, driver::dvarEmpty);
  EXPECT_EQ(child.Field("PARENT")->DefaultType, driver::dvarEmpty);

  // Two, although the table has a primary key as well: an index that the database keeps for a
  // constraint must not be listed here.
  ASSERT_EQ(child.Indices.size(), 2u);
  std::set<std::string> indices;
  // Folds each index into one text, such as "UX_CHILD_PN:PARENT,NAME:u", and compares them as a
  // set, so the order of the indices does not matter while the order of the columns within one
  // does.
  for (const auto& i : child.Indices) indices.insert(UnicodeUpperCase(i.Name) + ":" + UnicodeUpperCase(i.Fields) + ":" + (i.Unique ? "u" : ""));
  EXPECT_EQ(indices, (std::set<std::string>{"IX_CHILD_NAME:NAME:", "UX_CHILD_PN:PARENT,NAME:u"}));

  // The primary key and the foreign key. The unique index made by CREATE INDEX belongs to the
  // indices and is not repeated as a constraint.
  ASSERT_EQ(child.Constraints.size(), 2u);
  for (const auto& c : child.Constraints) {
    EXPECT_TRUE(SameText(c.Table, "KS_CHILD"));
    if (c.Primary) {
      EXPECT_TRUE(SameText(c.Name, "PK_CHILD")) << c.Name;
      EXPECT_TRUE(SameText(c.Fields, "ID"));
    } else {
      ASSERT_TRUE(c.Foreign);
      EXPECT_TRUE(SameText(c.Name, "FK_CHILD_PARENT")) << c.Name;
      EXPECT_TRUE(SameText(c.Fields, "PARENT"));
      EXPECT_TRUE(SameText(c.RefTable, "KS_PARENT"));
      EXPECT_TRUE(SameText(c.RefFields, "ID"));
      EXPECT_EQ(c.DeleteRule, 1);  // cascade
      EXPECT_EQ(c.UpdateRule, 0);  // no action
    }
  }

  TSchemaInfo parent = s.Schema("ks_parent");  // names ignore letter case
  ASSERT_TRUE(parent.Exists);
  // Stays false if no unique constraint is reported, so the check after the loop covers both its
  // presence and its name and column.
  bool unique = false;
  for (const auto& c : parent.Constraints)
    if (c.Unique) unique = SameText(c.Name, "UQ_PARENT_CODE") && SameText(c.Fields, "CODE");
  EXPECT_TRUE(unique);
  // A table that does not exist is an answer and not a failure: the session must hold no error
  // afterwards.
  EXPECT_FALSE(s.Schema("KS_MISSING").Exists);
  EXPECT_EQ(s.Error(), "");

  // The foreign key is enforced, with its rule.
  Ok(s, "insert into KS_PARENT (ID, CODE) values (1, 'a')");
  Ok(s, "insert into KS_CHILD (ID, PARENT) values (1, 1)");
  // Parent 99 does not exist, so this insert must fail. Deleting parent 1 then takes its child
  // along, which leaves KS_CHILD empty.
  EXPECT_NE(s.Exec("insert into KS_CHILD (ID, PARENT) values (2, 99)").Error, "");
  Ok(s, "delete from KS_PARENT where ID = 1");
  EXPECT_EQ(Count("KS_CHILD"), 0);
}

TEST_F(Conformance, TheAlterTemplatesBehaveAsTheSchemaWriterExpects) {
  const auto& t = Syntax().Types;
  const auto& tpl = Syntax().Table;
  TSession s(fDriver);
  OkDDL(s, Create("KS_ALTER", " ID " + Type(t.Integer) + " NOT NULL,\n NAME " + Type(t.VarString, 20)));
  OkDDL(s, Fill(tpl.CreateIndex, {{"${INDEX}", "IX_ALTER_NAME"}, {"${TABLE}", "KS_ALTER"}, {"${COLUMNS}", "NAME"}}));
  Ok(s, "insert into KS_ALTER (ID, NAME) values (1, null)");
  Ok(s, "insert into KS_ALTER (ID, NAME) values (2, 'x')");
  // The writer fills the column's type in as well: the nullability statements restate it.
  const std::string nameType = Type(t.VarString, 20);
  // Fills in all the placeholders of the four column statements at once. The definition is that of
  // NAME even when another column is named, which does not matter for NOPE, as those statements
  // are to fail.
  auto column = [&](PWideChar statement, const std::string& name, const std::string& value = "") {
    return s.DDL(Fill(statement, {{"${TABLE}", Q("KS_ALTER")},
                                  {"${COLUMN}", Q(name)},
                                  {"${COLUMN_DEFINITION}", nameType},
                                  {"${VALUE}", value}}));
  };
  // Gives "<null>" for a row that is not there as well as for a null, so a comparison with it
  // relies on the insert before having succeeded.
  auto name = [&](int id) {
    TRows r = s.Exec("select NAME from KS_ALTER where ID = :ID", {TParam::Int32("ID", id)});
    return r.Rows.empty() || r.Rows[0][0].IsNull() ? std::string("<null>") : r.Rows[0][0].Text;
  };

  // The value is SQL text, hence the inner quotes. A new default is for later inserts: row 3 gets
  // it, while row 1 keeps its null.
  EXPECT_EQ(column(tpl.SetDefault, "NAME", "'dflt'"), "");
  Ok(s, "insert into KS_ALTER (ID) values (3)");
  EXPECT_EQ(name(3), "dflt");

  // The refusal must leave the table as it was; where the driver rebuilds the table for this, as
  // the SQLite one does, the failed rebuild has to be undone. The update below removes the null,
  // and the same statement then succeeds.
  EXPECT_NE(column(tpl.DropNullable, "NAME"), "");  // row 1 holds a null
  Ok(s, "UPDATE KS_ALTER SET NAME = 'dflt' WHERE NAME IS NULL");
  EXPECT_EQ(column(tpl.DropNullable, "NAME"), "");
  EXPECT_NE(s.Exec("insert into KS_ALTER (ID, NAME) values (4, null)").Error, "");
  EXPECT_EQ(column(tpl.DropNullable, "NAME"), "");  // already so: nothing changes, nothing fails

  EXPECT_EQ(column(tpl.SetNullable, "NAME"), "");
  Ok(s, "insert into KS_ALTER (ID, NAME) values (5, null)");
  EXPECT_EQ(column(tpl.DropDefault, "NAME"), "");
  Ok(s, "insert into KS_ALTER (ID) values (6)");
  EXPECT_EQ(name(6), "<null>");

  // A column that does not exist fails the nullability statements; the writer then adds it.
  EXPECT_NE(column(tpl.SetNullable, "NOPE"), "");
  EXPECT_NE(column(tpl.DropNullable, "NOPE"), "");
  EXPECT_NE(column(tpl.SetDefault, "NOPE", "0"), "");
  // With a default the NOT NULL column can be added although the table has rows: they all take the
  // 0. The MUST column below offers no value for them and is refused.
  EXPECT_EQ(s.DDL(Fill(tpl.AddColumn, {{"${TABLE}", Q("KS_ALTER")},
                                       {"${COLUMN}", Q("NOPE") + "\t" + Type(t.Integer) + " DEFAULT 0 NOT NULL"}})),
            "");
  // A must-column without default cannot be added to a table with rows.
  EXPECT_NE(s.DDL(Fill(tpl.AddColumn, {{"${TABLE}", Q("KS_ALTER")},
                                       {"${COLUMN}", Q("MUST") + "\t" + Type(t.Integer) + " NOT NULL"}})),
            "");

  TRows rows = s.Exec("select ID, NAME, NOPE from KS_ALTER order by ID");
  ASSERT_EQ(rows.Error, "");
  // The rows are 1, 2, 3, 5 and 6, as the insert of 4 was refused. So the last one checked below,
  // at place 4, is row 6 with the default 0 in NOPE.
  ASSERT_EQ(rows.Rows.size(), 5u);  // every row survived the changes
  EXPECT_EQ(rows.Rows[0][1].Text, "dflt");
  EXPECT_EQ(rows.Rows[1][1].Text, "x");
  EXPECT_EQ(rows.Rows[4][2].AsInt(), 0);

  TSchemaInfo schema = s.Schema("KS_ALTER");
  ASSERT_NE(schema.Field("NOPE"), nullptr);
  EXPECT_FALSE(schema.Field("NOPE")->Nullable);
  EXPECT_TRUE(schema.Field("NAME")->Nullable);
  ASSERT_EQ(schema.Indices.size(), 1u);  // the index came through
  EXPECT_TRUE(SameText(schema.Indices[0].Name, "IX_ALTER_NAME"));

  EXPECT_EQ(s.DDL(Fill(tpl.AddUniqueConstraint, {{"${TABLE}", "KS_ALTER"}, {"${CONSTRAINT}", "UQ_ALTER_ID"}, {"${COLUMNS}", "ID"}})), "");
  // ID 1 is taken, so the insert fails while the constraint stands. The same insert succeeds once
  // it is dropped, which shows that the drop took effect.
  EXPECT_NE(s.Exec("insert into KS_ALTER (ID, NAME) values (1, 'again')").Error, "");
  EXPECT_EQ(s.DDL(Fill(tpl.DropConstraint, {{"${TABLE}", Q("KS_ALTER")}, {"${CONSTRAINT}", "UQ_ALTER_ID"}})), "");
  Ok(s, "insert into KS_ALTER (ID, NAME) values (1, 'again')");
  // The constraint is gone by now, and dropping it again must be reported as an error rather than
  // passed over.
  EXPECT_NE(s.DDL(Fill(tpl.DropConstraint, {{"${TABLE}", Q("KS_ALTER")}, {"${CONSTRAINT}", "UQ_ALTER_ID"}})), "");
  EXPECT_EQ(s.DDL(Fill(tpl.DropIndex, {{"${TABLE}", Q("KS_ALTER")}, {"${INDEX}", "IX_ALTER_NAME"}})), "");
  EXPECT_EQ(s.DDL(Fill(tpl.DropColumn, {{"${TABLE}", Q("KS_ALTER")}, {"${COLUMN}", Q("NOPE")}})), "");
  EXPECT_EQ(s.Schema("KS_ALTER").Field("NOPE"), nullptr);
}

// ---- sequences ----------------------------------------------------------------------------------

TEST_F(Conformance, SequencesAreCreatedAdvancedAlteredAndDropped) {
  const auto& seq = Syntax().Sequence;
  TSession s(fDriver);
  // Fills the four names that the sequence templates may use and adds the values of the one
  // statement, so a template can take what its dialect needs.
  auto run = [&](PWideChar tpl, const std::vector<std::pair<std::string, std::string>>& more = {}) {
    std::vector<std::pair<std::string, std::string>> values{{"${DATABASE}", fDriver->DatabaseName()},
                                                            {"${SEQUENCE}", Q("KS_SEQ")},
                                                            {"${USER}", fDriver->UserName()},
                                                            {"${HOST}", fDriver->HostName()}};
    values.insert(values.end(), more.begin(), more.end());
    return s.DDL(Fill(tpl, values));
  };
  auto next = [&] {
    // The value has to come as a 64-bit integer, whatever its size; RawInt then reads it without a
    // conversion.
    Variant v = fDriver->NextSequenceValue("KS_SEQ");
    EXPECT_EQ(v.Type(), varInt64);
    return v.RawInt();
  };
  ASSERT_EQ(run(seq.Create), "");
  ASSERT_EQ(run(seq.Grant), "");
  EXPECT_EQ(next(), 1);
  EXPECT_EQ(next(), 2);
  ASSERT_EQ(run(seq.AlterStart, {{"${START}", "100"}}), "");
  ASSERT_EQ(run(seq.AlterIncrement, {{"${INCREMENT}", "5"}}), "");
  // The new start is itself the next value given out, not the one before it: 100 comes first and
  // then, with the increment of 5, 105.
  EXPECT_EQ(next(), 100);
  EXPECT_EQ(next(), 105);
  ASSERT_EQ(run(seq.Drop), "");
  // For a dropped sequence the driver throws, unlike the session calls, which hand their error
  // back as text.
  EXPECT_THROW(fDriver->NextSequenceValue("KS_SEQ"), EServerError);
}

// ---- the statements the engine writes -----------------------------------------------------------

TEST_F(Conformance, TheEnginesAliasedUpdatesDeletesAndPagingRunAsWritten) {
  TSession s(fDriver);
  OkDDL(s, Create("KS_FORMS", " ID " + Type(Syntax().Types.Integer) + ",\n NAME " + Type(Syntax().Types.VarString, 20)));
  for (int i = 1; i <= 5; ++i)
    Ok(s, "insert into KS_FORMS (ID, NAME) values (:ID, :NAME)",
       {TParam::Int32("ID", i), TParam::Text("NAME", "n" + std::to_string(i))});

  // The direct update and delete forms: the table with its short alias, no AS.
  Ok(s, "update KS_FORMS A1 \n   set NAME=:P1\nwhere A1.ID = :P0", {TParam::Int32("P0", 2), TParam::Text("P1", "two")});
  Ok(s, "delete from KS_FORMS A0 \nwhere A0.ID = :P0", {TParam::Int32("P0", 5)});
  // The sub-select update form.
  Ok(s, "\tupdate KS_FORMS U1 \n\t   set NAME=:NAME\nwhere ID in \n(select A1.ID\n\tfrom KS_FORMS A1 \n\twhere A1.NAME = :P0)",
     {TParam::Text("P0", "n3"), TParam::Text("NAME", "three")});

  const std::string select = "select\n *\nfrom KS_FORMS A1 \norder by A1.ID asc ";
  // An offset without a limit, which SQLite's own grammar does not have, so its driver must make
  // the statement fit. Rows 1 to 4 are left after the delete; skipping two leaves 3 and 4.
  TRows offsetOnly = s.Exec(select + "\noffset 2");
  ASSERT_EQ(offsetOnly.Error, "");
  ASSERT_EQ(offsetOnly.Rows.size(), 2u);
  EXPECT_EQ(offsetOnly.Rows[0][0].AsInt(), 3);
  EXPECT_EQ(offsetOnly.Rows[0][1].Text, "three");
  // One row after skipping one is row 2, which the first update renamed to "two".
  TRows page = s.Exec(select + "\nlimit 1\noffset 1");
  ASSERT_EQ(page.Error, "");
  ASSERT_EQ(page.Rows.size(), 1u);
  EXPECT_EQ(page.Rows[0][1].Text, "two");
  TRows limited = s.Exec(select + "\nlimit 3");
  EXPECT_EQ(limited.Rows.size(), 3u);
  EXPECT_EQ(Count("KS_FORMS"), 4);
}

TEST_F(Conformance, OperatorTemplatesMatchExactlyAndFoldCaseBeyondAscii) {
  TSession s(fDriver);
  OkDDL(s, Create("KS_OPS", " ID " + Type(Syntax().Types.Integer) + ",\n NAME " + Type(Syntax().Types.VarString, 50)));
  // The place in this list plus one is the ID that the expected sets below refer to: "ärger" is 2
  // and "snake_case" is 5.
  const char* names[] = {"Ärger im Büro", "ärger", "STRASSE", "Kaffee 50% off", "snake_case"};
  for (int i = 0; i < 5; ++i)
    Ok(s, "insert into KS_OPS (ID, NAME) values (:ID, :NAME)", {TParam::Int32("ID", i + 1), TParam::Text("NAME", names[i])});
  const auto& op = Syntax().Operators;
  struct TCase {
    PWideChar Template;
    std::string Value;
    std::set<int64_t> Ids;
  };
  // The plain operators must match letter case and the insensitive ones must fold Ä and ü, not
  // just ASCII letters. The % and _ of a searched value stand for themselves: "50%" finds row 4
  // alone and "_" row 5 alone. In the last two templates, written with like, they are wildcards as
  // usual. An empty ending fits all five rows.
  const TCase cases[] = {{op.Containing, "rger", {1, 2}},
                         {op.Containing, "ÄRGER", {}},
                         {op.ContainingCaseInsensitive, "ÄRGER", {1, 2}},
                         {op.Containing, "50%", {4}},
                         {op.Containing, "_", {5}},
                         {op.StartsWith, "Ä", {1}},
                         {op.StartsWithCaseInsensitive, "ä", {1, 2}},
                         {op.EndsWith, "Büro", {1}},
                         {op.EndsWithCaseInsensitive, "BÜRO", {1}},
                         {op.EndsWith, "", {1, 2, 3, 4, 5}},
                         {u"lower(${FIELD}) = lower(:${PAR})", "ÄRGER", {2}},
                         {u"${FIELD} like :${PAR}", "strasse", {}},  // like is case-sensitive everywhere
                         {u"lower(${FIELD}) like lower(:${PAR})", "%ÄRGER%", {1, 2}}};
  for (const TCase& c : cases) {
    std::string condition = Fill(c.Template, {{"${PAR}", "P0"}, {"${FIELD}", "A1.NAME"}});
    TRows r = s.Exec("select A1.ID from KS_OPS A1 where " + condition, {TParam::Text("P0", c.Value)});
    ASSERT_EQ(r.Error, "") << condition;
    // The statement has no order, so the ids are compared as a set.
    std::set<int64_t> ids;
    for (const auto& row : r.Rows) ids.insert(row[0].AsInt());
    EXPECT_EQ(ids, c.Ids) << condition << " with '" << c.Value << "'";
  }
}

// ---- concurrency --------------------------------------------------------------------------------

TEST_F(Conformance, TwoInstancesWorkFromTwoThreadsAtOnce) {
  {
    TSession s(fDriver);
    OkDDL(s, Create("KS_THREADS", " T " + Type(Syntax().Types.Integer) + ",\n N " + Type(Syntax().Types.Integer)));
  }
  // One instance for each thread: they share the database, not a connection, so what is tested is
  // how two writers wait for each other.
  TRef<TDataDriver> drivers[2] = {fBackend->Open(), fBackend->Open()};
  // Each thread writes its own element and the main thread reads both after the joins, so no lock
  // is needed. Collecting texts also keeps the assertions on the main thread.
  std::string errors[2];
  auto work = [&](int t) {
    TSession s(drivers[t]);
    // Stops after the first round that failed. Within a round the steps still run to the end, so
    // the text kept is that of the last step that failed.
    for (int n = 0; n < 100 && errors[t].empty(); ++n) {
      if (!s.Start()) errors[t] = "start: " + s.Error();
      TRows r = s.Exec("insert into KS_THREADS (T, N) values (:T, :N)", {TParam::Int32("T", t), TParam::Int32("N", n)});
      if (!r.Error.empty()) errors[t] = "insert: " + r.Error;
      TRows c = s.Exec("select count(*) from KS_THREADS where T = :T", {TParam::Int32("T", t)});
      // The count runs inside the open transaction, so it includes the row just inserted: n + 1 of
      // this thread's rows. It filters by T, since the other thread's rows may or may not be
      // committed by then.
      if (c.Rows.empty() || c.Rows[0][0].AsInt() != n + 1) errors[t] = "its own rows are not all seen";
      if (!s.Phase1() || !s.Phase2()) errors[t] = "commit: " + s.Error();
    }
  };
  std::thread a(work, 0), b(work, 1);
  // Both joins must come before the checks: the threads use drivers and errors by reference.
  a.join();
  b.join();
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  // Two threads with 100 committed rows each; a commit lost on either side would show here.
  EXPECT_EQ(Count("KS_THREADS"), 200);
}

}  // namespace
}  // namespace kestrova::test
