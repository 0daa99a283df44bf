// FakeDriverTest.cpp - the shared helpers of the driver transaction tests.
#include "FakeDriverTest.h"

#include "Common.Rtl.Unicode.h"

namespace kestrova::test {

// Builds a fresh list by converting each recorded UTF-16 text to UTF-8, so the result stays usable
// after the state is reset. It reads the state directly, without the library lock that Locked
// takes, so no other thread should be calling the driver meanwhile.
std::vector<std::string> TFakeDriver::Statements() const {
  std::vector<std::string> texts;
  for (const TFakeCall& call : fState->Calls) texts.push_back(Utf16ToUtf8(call.Text));
  return texts;
}

// The text members point at string literals, so the returned copy stays valid for the whole run.
driver::TDriverSyntax TestSyntax() {
  driver::TDriverSyntax s{};
  // The paging clauses take a printf-style number, unlike the named placeholders below: a limit of
  // 10 reads "first 10".
  s.SelectLimit = u"first %d";
  s.SelectOffset = u"skip %d";
  s.Table.Grant = u"GRANT ALL ON ${TABLE} TO ${USER}@${HOST}";
  s.Table.Create = u"CREATE TABLE ${TABLE}";
  s.Table.Drop = u"DROP TABLE ${TABLE}";
  s.Table.AddColumn = u"ALTER TABLE ${TABLE} ADD ${COLUMN}";
  s.Table.DropColumn = u"ALTER TABLE ${TABLE} DROP ${COLUMN}";
  s.Table.AddPrimaryKeyConstraint = u"ALTER TABLE ${TABLE} ADD CONSTRAINT ${CONSTRAINT} PRIMARY KEY (${COLUMNS})";
  s.Table.AddForeignKeyConstraint =
      u"ALTER TABLE ${TABLE} ADD CONSTRAINT ${CONSTRAINT} FOREIGN KEY (${COLUMNS}) REFERENCES ${REFTABLE} (${REFCOLUMNS})";
  s.Table.AddUniqueConstraint = u"ALTER TABLE ${TABLE} ADD CONSTRAINT ${CONSTRAINT} UNIQUE (${COLUMNS})";
  s.Table.DropConstraint = u"ALTER TABLE ${TABLE} DROP CONSTRAINT ${CONSTRAINT}";
  s.Table.CreateUniqueIndex = u"CREATE UNIQUE INDEX ${INDEX} ON ${TABLE} (${COLUMNS})";
  s.Table.CreateIndex = u"CREATE INDEX ${INDEX} ON ${TABLE} (${COLUMNS})";
  s.Table.DropIndex = u"DROP INDEX ${INDEX}";
  s.Table.SetDefault = u"ALTER TABLE ${TABLE} ALTER ${COLUMN} SET DEFAULT ${VALUE}";
  s.Table.DropDefault = u"ALTER TABLE ${TABLE} ALTER ${COLUMN} DROP DEFAULT";
  s.Table.SetNullable = u"ALTER TABLE ${TABLE} ALTER ${COLUMN} DROP NOT NULL";
  s.Table.DropNullable = u"ALTER TABLE ${TABLE} ALTER ${COLUMN} SET NOT NULL";
  // Filled by position: all entries are texts, so two swapped ones would still compile and only
  // show up as wrong column types.
  s.Types = {u"CHAR(${SIZE})", u"VARCHAR(${SIZE})", u"INTEGER", u"BIGINT", u"NUMERIC(${SIZE},${SCALE})",
             u"NUMERIC(18,4)", u"FLOAT", u"DOUBLE", u"DATE", u"TIME", u"TIMESTAMP", u"BOOLEAN", u"TEXT", u"BLOB"};
  s.Formats = {u"yyyy-mm-dd", u"hh:nn:ss", u"yyyy-mm-dd hh:nn:ss"};
  // The third entry stays null; sqltext::Template reads a null template as empty text.
  s.Sequence = {u"CREATE SEQUENCE ${SEQUENCE}", u"ALTER SEQUENCE ${SEQUENCE} RESTART WITH ${START}", nullptr,
                u"DROP SEQUENCE ${SEQUENCE}", u"GRANT USAGE ON ${SEQUENCE} TO ${USER}"};
  // Pairs of contains, begins with and ends with, each first as written and then with both sides
  // lowered. The colon stands outside the placeholder, so FIELD "NAME" and PAR "P1" give
  // "instr(NAME, :P1) > 0".
  s.Operators = {u"instr(${FIELD}, :${PAR}) > 0",
                 u"instr(lower(${FIELD}), lower(:${PAR})) > 0",
                 u"${FIELD} like :${PAR} || '%'",
                 u"lower(${FIELD}) like lower(:${PAR}) || '%'",
                 u"${FIELD} like '%' || :${PAR}",
                 u"lower(${FIELD}) like '%' || lower(:${PAR})"};
  s.QuotedChar = u'"';
  s.MergeSupport = 0;
  return s;
}

driver::TValue NullValue() {
  driver::TValue v{};
  v.Type = driver::dvtNull;
  return v;
}

// The type tag and the As member that is set must agree, here and in the helpers below.
driver::TValue Int32Value(int32_t x) {
  driver::TValue v{};
  v.Type = driver::dvtInt32;
  v.AsInt32 = x;
  return v;
}

driver::TValue Int64Value(int64_t x) {
  driver::TValue v{};
  v.Type = driver::dvtInt64;
  v.AsInt64 = x;
  return v;
}

driver::TValue DoubleValue(double x) {
  driver::TValue v{};
  v.Type = driver::dvtDouble;
  v.AsDouble = x;
  return v;
}

driver::TValue Utf8Value(const char* text) {
  driver::TValue v{};
  v.Type = driver::dvtAnsiString;
  // Counts bytes without the closing zero, so "é" in UTF-8 has size 2; text must not be null.
  v.AsAnsiString.Size = static_cast<uint32_t>(std::char_traits<char>::length(text));
  v.AsAnsiString.Data = text;
  return v;
}

driver::TValue WideValue(const char16_t* text) {
  driver::TValue v{};
  v.Type = driver::dvtWideString;
  // Counts UTF-16 units, not bytes: u"é" has size 1, a character outside the basic plane 2.
  v.AsWideString.Size = static_cast<uint32_t>(std::char_traits<char16_t>::length(text));
  v.AsWideString.Data = text;
  return v;
}

driver::TValue DateTimeValue(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint16_t ms) {
  driver::TValue v{};
  v.Type = driver::dvtDateTime;
  // Filled by position from year down to milliseconds and not range-checked, so 30 February passes
  // through unchanged.
  v.AsDateTime = {y, mo, d, h, mi, s, ms};
  return v;
}

}  // namespace kestrova::test
