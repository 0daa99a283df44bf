// Server.Storage.DataDriver.Schema.test.cpp - schema reading and DDL on the fake driver: the
// statements of create, alter, drop and delete with their order, quoting and alignment, the
// collection of failures into one ESchemaError, the DDL script, the tables SchemaRead reads and
// the spelling it restores.
#include <gtest/gtest.h>

#include <cstring>

#include "Common.Exception.h"
#include "Common.Query.Schema.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Unicode.h"
#include "FakeDataClass.h"
#include "FakeDriverTest.h"

namespace kestrova {
namespace {

using DT = TDataClassField::DataType;

// Fixture of the schema tests. A test fills the create, alter, drop or delete list of fSchema,
// hands it to fTransaction through Reader(), and compares what fFake recorded with the expected
// statements. gtest builds a new fixture object for each test, so no list, syntax or recorded call
// carries over to the next one.
class SchemaDDL : public ::testing::Test {
protected:
  void SetUp() override {
    fFake.State().Syntax = test::TestSyntax();
    fTransaction = fFake.Transaction();
    fSchema = MakeRef<TSchema>(TRef<IDataClass>(fClass.get()));
  }
  // Wraps the object that fSchema holds at the moment of the call, so a test may put a new TSchema
  // into fSchema and the next Reader() follows it, as the retype test does.
  TRef<ISchemaReader> Reader() { return TRef<ISchemaReader>(fSchema.get()); }
  // Holds the statements in the order they were sent and counts failed ones too. It keeps growing
  // over several Schema calls until a test clears State().Calls.
  std::vector<std::string> Statements() { return fFake.Statements(); }
  // Runs f and returns a copy of the ESchemaError it throws. Another exception type passes through
  // and fails the test in gtest. When nothing is thrown, ADD_FAILURE records that and the function
  // still returns an empty error. FAIL could not stand here, because it returns without a value.
  template <class F>
  ESchemaError SchemaErrorOf(F&& f) {
    try {
      f();
    } catch (const ESchemaError& e) {
      return e;
    }
    ADD_FAILURE() << "no ESchemaError";
    return ESchemaError("", "", 0, esError, "");
  }

  // Declared first and therefore destroyed last: fTransaction lets go of its handle while the fake
  // driver it came from still exists.
  test::TFakeDriver fFake;
  TRef<TTransaction> fTransaction;
  // Initialized in the declaration, so the class is there before SetUp builds fSchema on it.
  TRef<TFakeDataClass> fClass = MakeRef<TFakeDataClass>("CUSTOMER");
  TRef<TSchema> fSchema;
};

// A customer table: two columns, an index and three keys, the foreign key first.
void FillCustomer(const TRef<ISchemaTable>& t) {
  // The fifth argument makes the column mandatory and comes out as NOT NULL. The empty Variant
  // means no DEFAULT clause.
  t->AddField("ID", DT::dtVarString, 32, 0, true, Variant());
  // The apostrophe in the default is deliberate: in the statement it has to appear doubled, as
  // 'it''s'.
  t->AddField("NAME", DT::dtVarString, 50, 0, false, Variant("it's"));
  t->AddIndex("IX_CUSTOMER_NAME", false, {"NAME"});
  // The three flags stand for primary, foreign and unique, in that order. The foreign key goes in
  // first so that a creation which merely followed the list would be noticed. A NoAction rule
  // writes no clause, so of the two rules ON DELETE CASCADE alone shows up.
  t->AddConstraint("FK_CUSTOMER_BASE", "CUSTOMER", "ID", false, true, false, "BASE", "ID", scrUpdateNoAction,
                   scrDeleteCascade);
  t->AddConstraint("PK_CUSTOMER", "CUSTOMER", "ID", true, false, false, "", "", scrUpdateNoAction, scrDeleteNoAction);
  t->AddConstraint("UK_CUSTOMER_NAME", "CUSTOMER", "NAME", false, false, true, "", "", scrUpdateCascade,
                   scrDeleteNoAction);
}

// The types line up one blank after the longest quoted name: "NAME" takes 6 characters and "ID"
// takes 4, so ID is followed by 3 blanks and NAME by 1. The text ends with a line break, which
// shows again in the collected error messages.
const char* const kCreate = "CREATE TABLE \"CUSTOMER\" (\n \"ID\"   VARCHAR(32) NOT NULL,\n \"NAME\" VARCHAR(50) DEFAULT 'it''s')\n";
// Table, key and column are written bare in the key statements, while CREATE TABLE quotes them.
// That is why such names have to pass the plain-name check tested further down.
const char* const kPrimary = "ALTER TABLE CUSTOMER ADD CONSTRAINT PK_CUSTOMER PRIMARY KEY (ID)";
const char* const kUnique = "ALTER TABLE CUSTOMER ADD CONSTRAINT UK_CUSTOMER_NAME UNIQUE (NAME) ON UPDATE CASCADE";
const char* const kForeign =
    "ALTER TABLE CUSTOMER ADD CONSTRAINT FK_CUSTOMER_BASE FOREIGN KEY (ID) REFERENCES BASE (ID) ON DELETE CASCADE";

// The expected order is table, grant, index, keys. The keys were listed as foreign, primary,
// unique and are sent as primary, unique, foreign, so that a foreign key comes after the keys it
// could refer to.
TEST_F(SchemaDDL, CreateAlignsTheTypesAndCreatesKeysPrimaryFirst) {
  FillCustomer(fSchema->AddCreateTable("CUSTOMER"));
  fTransaction->SchemaCreate(Reader());
  const std::vector<std::string> expected = {kCreate, "GRANT ALL ON \"CUSTOMER\" TO dbuser@dbhost",
                                             "CREATE INDEX IX_CUSTOMER_NAME ON CUSTOMER (NAME)", kPrimary, kUnique,
                                             kForeign};
  EXPECT_EQ(Statements(), expected);
  EXPECT_EQ(fFake.State().StartCalls, 0);  // DDL runs on the handle, unstarted
}

// A failing statement does not stop the run. CUSTOMER gives 6 statements and ORDERS gives 2, its
// CREATE and its GRANT, which makes the 8 counted at the end, the two failed ones included.
TEST_F(SchemaDDL, EveryFailureIsCollectedIntoOneSchemaError) {
  FillCustomer(fSchema->AddCreateTable("CUSTOMER"));
  fSchema->AddCreateTable("ORDERS")->AddField("ID", DT::dtInteger, 0, 0, true, Variant());
  // The second pattern contains the opening parenthesis so that it hits the CREATE of ORDERS but
  // not its GRANT, where the quoted name is followed by TO.
  fFake.State().FailDDLContaining = {u"UK_CUSTOMER_NAME", u"\"ORDERS\" ("};
  ESchemaError e = SchemaErrorOf([&] { fTransaction->SchemaCreate(Reader()); });
  // An entry is the statement, \r\n, the driver's text and a closing \n. The CREATE text already
  // ends with a line break of its own, which explains the \n\r\n in the middle and the double \n
  // at the end of the second entry.
  EXPECT_EQ(e.Message(), std::string("Error executing DDL: ") + kUnique + "\r\ncannot run " + kUnique +
                             "\nError executing DDL: CREATE TABLE \"ORDERS\" (\n \"ID\" INTEGER NOT NULL)\n\r\n"
                             "cannot run CREATE TABLE \"ORDERS\" (\n \"ID\" INTEGER NOT NULL)\n\n");
  EXPECT_EQ(e.Class_(), "Server.Storage.DataDriver.Transaction");
  EXPECT_EQ(e.Method(), "SchemaCreate");
  EXPECT_EQ(e.ErrorCode(), "-1");
  // The other statements ran.
  EXPECT_EQ(Statements().size(), 8u);
}

// The same unsupported column is treated in two ways. SchemaCreate gives up with a plain
// EServerError, because a table lacking one of its columns is of no use. SchemaAlter notes the
// failure and goes on with the next column.
TEST_F(SchemaDDL, AColumnTheDialectCannotWriteEndsACreateButNotAnAlter) {
  TRef<ISchemaTable> t = fSchema->AddCreateTable("A");
  t->AddField("X", DT::dtObject, 0, 0, false, Variant());
  fSchema->AddCreateTable("B")->AddField("Y", DT::dtInteger, 0, 0, false, Variant());
  // SchemaErrorOf does not fit here, since the error is not a collected one. Its message therefore
  // lacks the closing line break that the same text has in the alteration below.
  try {
    fTransaction->SchemaCreate(Reader());
    ADD_FAILURE() << "created";
  } catch (const EServerError& e) {
    EXPECT_EQ(e.Message(), "Data Driver: field X data type is not supported.");
  }
  // B could have been written, but it stands after A in the list, and the failure of A ends the
  // whole call before a statement is sent.
  EXPECT_TRUE(Statements().empty());

  // The create list still holds A and B. SchemaAlter reads the alter list, so they have no effect
  // on the rest of the test.
  TRef<ISchemaTable> a = fSchema->AddAlterTable("A");
  a->AddField("X", DT::dtSpec, 0, 0, false, Variant());
  a->AddField("Y", DT::dtInteger, 0, 0, false, Variant());
  ESchemaError e = SchemaErrorOf([&] { fTransaction->SchemaAlter(Reader()); });
  EXPECT_EQ(e.Message(), "Data Driver: field X data type is not supported.\n");
  EXPECT_FALSE(Statements().empty());  // Y was altered
}

// A column is altered in steps: first its default, then its nullability. For a mandatory column
// with a default, the UPDATE fills the empty rows before SET NOT NULL, which a database would
// refuse while nulls remain.
TEST_F(SchemaDDL, AlterSetsDefaultsFillsNullsAndAddsWhatIsMissing) {
  TRef<ISchemaTable> t = fSchema->AddAlterTable("CUSTOMER");
  t->AddField("NOTE", DT::dtMemo, 0, 0, false, Variant());
  t->AddField("COUNT", DT::dtInteger, 0, 0, true, Variant(0));
  // SchemaAlter is called without a catch here, so the test would fail if the rejected DROP
  // DEFAULT were reported. The statement is still sent and appears in the expected list.
  fFake.State().FailDDLContaining = {u"DROP DEFAULT"};  // ignored
  fTransaction->SchemaAlter(Reader());
  std::vector<std::string> expected = {
      "ALTER TABLE \"CUSTOMER\" ALTER \"NOTE\" DROP DEFAULT",
      "ALTER TABLE \"CUSTOMER\" ALTER \"NOTE\" DROP NOT NULL",
      "ALTER TABLE \"CUSTOMER\" ALTER \"COUNT\" SET DEFAULT 0",
      "UPDATE CUSTOMER SET COUNT = 0 WHERE COUNT IS NULL",
      "ALTER TABLE \"CUSTOMER\" ALTER \"COUNT\" SET NOT NULL",
  };
  EXPECT_EQ(Statements(), expected);

  // A column that is not there yet: the fill fails and the column is added whole.
  fFake.State().Calls.clear();
  // The pattern matches every statement that names COUNT, the final ADD included. The failed
  // UPDATE is taken as the sign that the column is missing: SET NOT NULL is skipped and ADD with
  // the full definition follows.
  fFake.State().FailDDLContaining = {u"COUNT"};
  ESchemaError e = SchemaErrorOf([&] { fTransaction->SchemaAlter(Reader()); });
  // In ADD the name and the type are separated by a tab, not by the aligned blanks of CREATE
  // TABLE. The DefaultLiterals test searches for that tab.
  expected = {"ALTER TABLE \"CUSTOMER\" ALTER \"NOTE\" DROP DEFAULT", "ALTER TABLE \"CUSTOMER\" ALTER \"NOTE\" DROP NOT NULL",
              "ALTER TABLE \"CUSTOMER\" ALTER \"COUNT\" SET DEFAULT 0",
              "UPDATE CUSTOMER SET COUNT = 0 WHERE COUNT IS NULL",
              "ALTER TABLE \"CUSTOMER\" ADD \"COUNT\"\tINTEGER DEFAULT 0 NOT NULL"};
  EXPECT_EQ(Statements(), expected);
  EXPECT_NE(e.Message().find("ADD \"COUNT\""), std::string::npos);  // only the add counts as a failure
}

// Unlike SchemaCreate, SchemaAlter does not sort the keys: the foreign key was listed first and is
// sent first.
TEST_F(SchemaDDL, AlterWritesKeysInListOrder) {
  TRef<ISchemaTable> t = fSchema->AddAlterTable("CUSTOMER");
  t->AddConstraint("FK_CUSTOMER_BASE", "CUSTOMER", "ID", false, true, false, "BASE", "ID", scrUpdateNoAction,
                   scrDeleteCascade);
  t->AddConstraint("PK_CUSTOMER", "CUSTOMER", "ID", true, false, false, "", "", scrUpdateNoAction, scrDeleteNoAction);
  // With all three flags false the constraint has no kind that could be written. It adds a line to
  // the collected error and sends no statement, while the two keys before it run normally.
  t->AddConstraint("CK_ODD", "CUSTOMER", "ID", false, false, false, "", "", scrUpdateNoAction, scrDeleteNoAction);
  ESchemaError e = SchemaErrorOf([&] { fTransaction->SchemaAlter(Reader()); });
  EXPECT_EQ(e.Message(), "Constraint CK_ODD is of unsupported type\n");
  EXPECT_EQ(Statements(), (std::vector<std::string>{kForeign, kPrimary}));
}

// Checks how defaults turn into SQL literals by adding one column per case to a single altered
// table and cutting the literals out of the script. Nothing is run on the driver.
TEST_F(SchemaDDL, DefaultLiterals) {
  struct TCase {
    DT Type;
    Variant Default;
    std::string Literal;
  };
  // The text "now" as the default of a date column becomes the current UTC date as a fixed
  // literal, so the expected value has to be computed when the test runs.
  const std::string today = FormatDateTime("yyyy-mm-dd", NowUTC());
  // A boolean is written as 'T' or 'F' whether the default arrives as a boolean, a text or a
  // number. An empty Literal stands for a column without a DEFAULT clause, which is what Null
  // gives.
  const std::vector<TCase> cases = {
      {DT::dtBoolean, Variant(true), "'T'"},
      {DT::dtBoolean, Variant("F"), "'F'"},
      {DT::dtBoolean, Variant(1), "'T'"},
      {DT::dtInteger, Variant(-12), "-12"},
      {DT::dtDouble, Variant(2.5), "2.5"},
      {DT::dtVarString, Variant("a'b"), "'a''b'"},
      {DT::dtDate, Variant("now"), "'" + today + "'"},
      {DT::dtDateTime, Variant::FromDate(EncodeDateTime(2024, 1, 2, 3, 4, 5, 0)), "'2024-01-02 03:04:05'"},
      {DT::dtTime, Variant::FromDate(EncodeTime(13, 14, 15, 0)), "'13:14:15'"},
      {DT::dtVarString, Variant::Null(), ""},
  };
  TRef<ISchemaTable> t = fSchema->AddAlterTable("T");
  for (size_t i = 0; i < cases.size(); ++i)
    t->AddField("F" + std::to_string(i), cases[i].Type, 10, 0, false, cases[i].Default);
  const std::string script = fTransaction->SchemaDDL(Reader());
  for (size_t i = 0; i < cases.size(); ++i) {
    // The closing quote and the tab belong to the search text, so it finds the column definition
    // in the ADD line and no longer name that merely begins the same way.
    const std::string column = "\"F" + std::to_string(i) + "\"\t";
    const size_t at = script.find(column);
    // Has to be an ASSERT: substr with npos as its start would throw.
    ASSERT_NE(at, std::string::npos) << i;
    const std::string line = script.substr(at, script.find('\n', at) - at);
    const size_t def = line.find(" DEFAULT ");
    // " DEFAULT " has 9 characters and the line ends with a semicolon, so 10 characters are taken
    // off. For F3 the line is "F3", a tab and INTEGER DEFAULT -12; with def at 12 and a size of
    // 25, which leaves 25 - 12 - 10 = 3 characters: -12.
    EXPECT_EQ(def == std::string::npos ? std::string() : line.substr(def + 9, line.size() - def - 10), cases[i].Literal)
        << line;
  }
}

// What depends on a column goes before the column: constraint, index, then the field itself.
// SchemaDelete likewise drops the indices of a table before the table. The two calls read
// different lists, and their statements add up in one record.
TEST_F(SchemaDDL, DropAndDeleteStatements) {
  TRef<ISchemaTable> drop = fSchema->AddDropTable("CUSTOMER");
  drop->AddConstraint("UK_CUSTOMER_NAME", "CUSTOMER", "NAME", false, false, true, "", "", scrUpdateNoAction,
                      scrDeleteNoAction);
  drop->AddIndex("IX_CUSTOMER_NAME", false, {"NAME"});
  drop->AddField("NAME", DT::dtVarString, 50, 0, false, Variant());
  fTransaction->SchemaDrop(Reader());
  TRef<ISchemaTable> gone = fSchema->AddDeleteTable("ORDERS");
  gone->AddIndex("IX_ORDERS_DATE", false, {"DAY"});
  fTransaction->SchemaDelete(Reader());
  const std::vector<std::string> expected = {"ALTER TABLE \"CUSTOMER\" DROP CONSTRAINT UK_CUSTOMER_NAME",
                                             "DROP INDEX IX_CUSTOMER_NAME", "ALTER TABLE \"CUSTOMER\" DROP \"NAME\"",
                                             "DROP INDEX IX_ORDERS_DATE", "DROP TABLE \"ORDERS\""};
  EXPECT_EQ(Statements(), expected);
}

// SchemaDDL returns as text what the drop, create and alter lists call for, with a blank line
// between the parts. CUSTOMER may stand in the drop and the create list at once, because the lists
// are separate.
TEST_F(SchemaDDL, TheScriptHoldsDropsCreatesAndAlterationsInThatOrder) {
  TRef<ISchemaTable> drop = fSchema->AddDropTable("CUSTOMER");
  drop->AddIndex("IX_OLD", false, {"OLD"});
  drop->AddField("OLD", DT::dtInteger, 0, 0, false, Variant());
  FillCustomer(fSchema->AddCreateTable("CUSTOMER"));
  TRef<ISchemaTable> alter = fSchema->AddAlterTable("ORDERS");
  alter->AddField("TOTAL", DT::dtNumeric, 12, 2, false, Variant());
  // The second argument asks for a unique index, and the columns keep the order given here:
  // (TOTAL,ID).
  alter->AddIndex("IX_ORDERS_TOTAL", true, {"TOTAL", "ID"});
  fSchema->AddDeleteTable("GONE");  // not part of the script
  // The layout differs from the statements that are run: parentheses on their own lines, two
  // blanks of indentation, a semicolon at the end. The keys stand in list order, foreign key
  // first, whereas SchemaCreate sends the primary key first.
  EXPECT_EQ(fTransaction->SchemaDDL(Reader()),
            "DROP INDEX IX_OLD\n\n"
            "ALTER TABLE \"CUSTOMER\" DROP \"OLD\"\n\n"
            "CREATE TABLE \"CUSTOMER\"\n(\n  \"ID\"   VARCHAR(32) NOT NULL,\n  \"NAME\" VARCHAR(50) DEFAULT 'it''s'\n);\n"
            "GRANT ALL ON \"CUSTOMER\" TO dbuser@dbhost;\n"
            "CREATE INDEX IX_CUSTOMER_NAME ON CUSTOMER (NAME);\n" +
                std::string(kForeign) + ";\n" + kPrimary + ";\n" + kUnique +
                ";\n\n"
                "ALTER TABLE \"ORDERS\" ADD \"TOTAL\"\tNUMERIC(12,2);\n\n"
                "CREATE UNIQUE INDEX IX_ORDERS_TOTAL ON ORDERS (TOTAL,ID);\n\n");
  // Producing the script leaves the database alone: no statement has reached the driver.
  EXPECT_TRUE(Statements().empty());
}

// A changed type is described by naming the column twice, with its old type in the drop list and
// its new type in the alter list. The syntax templates of the dialect decide whether the drop
// takes place.
TEST_F(SchemaDDL, AColumnThatChangesItsTypeIsAlteredInPlaceWhereTheDialectCan) {
  // Builds a new schema on every call, so that the lists hold the column once, and clears the
  // recorded calls, so that the result shows this run alone. The new schema stays in fSchema for
  // the SchemaDDL call at the end.
  auto retype = [&] {
    fSchema = MakeRef<TSchema>(TRef<IDataClass>(fClass.get()));
    fSchema->AddDropTable("CUSTOMER")->AddField("CODE", DT::dtVarString, 10, 0, false, Variant());
    fSchema->AddAlterTable("CUSTOMER")->AddField("CODE", DT::dtVarString, 40, 0, false, Variant());
    fFake.State().Calls.clear();
    fTransaction->SchemaDrop(Reader());
    fTransaction->SchemaAlter(Reader());
    return Statements();
  };
  // Without a way to restate the type, the column is dropped and added again.
  std::vector<std::string> statements = retype();
  EXPECT_EQ(statements.front(), "ALTER TABLE \"CUSTOMER\" DROP \"CODE\"");
  // A dialect whose nullability statements restate the type keeps the column and its data.
  fFake.State().Syntax.Table.SetNullable = u"ALTER TABLE ${TABLE} ALTER ${COLUMN} TYPE ${COLUMN_DEFINITION} NULL";
  // What matters is ${COLUMN_DEFINITION} in the two nullability templates: it is replaced by the
  // type, here VARCHAR(40), so the nullability statement changes the type as well.
  fFake.State().Syntax.Table.DropNullable = u"ALTER TABLE ${TABLE} ALTER ${COLUMN} TYPE ${COLUMN_DEFINITION} NOT NULL";
  statements = retype();
  // SchemaDrop has sent nothing this time: it leaves out a column that the alter list restates.
  // Dropping it would have lost the data in it.
  EXPECT_EQ(statements, (std::vector<std::string>{"ALTER TABLE \"CUSTOMER\" ALTER \"CODE\" DROP DEFAULT",
                                                  "ALTER TABLE \"CUSTOMER\" ALTER \"CODE\" TYPE VARCHAR(40) NULL"}));
  // The script contains the type change alone, without the DROP DEFAULT that SchemaAlter sends
  // first.
  EXPECT_EQ(fTransaction->SchemaDDL(Reader()), "ALTER TABLE \"CUSTOMER\" ALTER \"CODE\" TYPE VARCHAR(40) NULL;\n\n");
}

TEST_F(SchemaDDL, NamesWrittenBareMustBePlainNames) {
  TRef<ISchemaTable> t = fSchema->AddAlterTable("CUSTOMER");
  // Index names are written without quotes, so a semicolon in one would end the statement and
  // start another. The name is refused and the index is never sent.
  t->AddIndex("IX; DROP TABLE X", false, {"NAME"});
  ESchemaError e = SchemaErrorOf([&] { fTransaction->SchemaAlter(Reader()); });
  EXPECT_NE(e.Message().find("\"IX; DROP TABLE X\" is refused"), std::string::npos) << e.Message();
  EXPECT_TRUE(Statements().empty());
  // Quoted names may hold anything; the quote character is doubled.
  fSchema->AddCreateTable("A \"B\"")->AddField("C D", DT::dtInteger, 0, 0, false, Variant());
  // The refused index is still in the alter list, but SchemaCreate reads the create list and is
  // not affected by it.
  fTransaction->SchemaCreate(Reader());
  EXPECT_EQ(Statements().front(), "CREATE TABLE \"A \"\"B\"\"\" (\n \"C D\" INTEGER)\n");
}

TEST_F(SchemaDDL, ReservedWordsOfSQLAreRefusedQuotedOrBare) {
  // Quoted here, a name would be bare on another driver: it is refused before anything runs.
  auto created = [&](const char* table, const char* column) {
    // Uses a schema of its own for each call, so a refused table does not remain in a list and
    // fail the following calls.
    TRef<TSchema> schema = MakeRef<TSchema>(TRef<IDataClass>(fClass.get()));
    schema->AddCreateTable(table)->AddField(column, DT::dtInteger, 0, 0, false, Variant());
    try {
      fTransaction->SchemaCreate(TRef<ISchemaReader>(schema.get()));
    } catch (const EServerError& e) {
      return e.Message();
    }
    // Written as std::string because both returns of the lambda must have the same type.
    return std::string("created");
  };
  // The comparison ignores case and covers the whole name: Order and user are refused, while
  // ORDERS and USER_ID pass. The message repeats the name as given and the reserved word in
  // capitals.
  EXPECT_EQ(created("Order", "ID"), "Data Driver: the table name \"Order\" is refused: ORDER is a reserved word of SQL");
  EXPECT_EQ(created("ORDERS", "user"), "Data Driver: the column name \"user\" is refused: USER is a reserved word of SQL");
  EXPECT_TRUE(Statements().empty());
  // Bare names of indices are collected as every failure of an alteration is.
  fSchema->AddAlterTable("CUSTOMER")->AddIndex("Index", false, {"NAME"});
  ESchemaError e = SchemaErrorOf([&] { fTransaction->SchemaAlter(Reader()); });
  EXPECT_NE(e.Message().find("INDEX is a reserved word of SQL"), std::string::npos) << e.Message();
  EXPECT_TRUE(Statements().empty());
  // And sequences.
  try {
    // A sequence is created by a direct call and not from a schema list, so the refusal arrives as
    // a plain EServerError and is not collected.
    fTransaction->SequenceAdd("limit");
    ADD_FAILURE() << "a sequence named limit";
  } catch (const EServerError& s) {
    EXPECT_EQ(s.Message(), "Data Driver: the sequence name \"limit\" is refused: LIMIT is a reserved word of SQL");
  }
  EXPECT_EQ(created("ORDERS", "USER_ID"), "created");
}

TEST_F(SchemaDDL, WithoutADDLEntryEveryStatementReportsIt) {
  // The transaction below is declared after this driver and so is freed before it.
  test::TFakeDriver noDDL("kestrova.fakenoddl");
  noDDL.State().Syntax = test::TestSyntax();
  TRef<TTransaction> t = noDDL.Transaction();
  TRef<TSchema> s = MakeRef<TSchema>(TRef<IDataClass>(fClass.get()));
  s->AddDeleteTable("A");
  s->AddDeleteTable("B");
  ESchemaError e = SchemaErrorOf([&] { t->SchemaDelete(TRef<ISchemaReader>(s.get())); });
  // One line for each of the two tables: the missing entry is reported per statement and does not
  // end the loop at A.
  EXPECT_EQ(e.Message(), "Storage main.db does not support DDL\nStorage main.db does not support DDL\n");
}

// ---- reading ------------------------------------------------------------------------------------

driver::TDriverTableField Field(const char16_t* name, DT type, int32_t size, bool nullable) {
  // Zeroing the record also terminates the name, because the copy below leaves out the terminating
  // zero. The length is counted in characters and doubled, as a char16_t takes two bytes.
  driver::TDriverTableField f{};
  std::memcpy(f.Name, name, std::char_traits<char16_t>::length(name) * 2);
  f.Type = static_cast<uint8_t>(type);
  f.Size = size;
  f.Nullable = nullable ? 1 : 0;
  f.DefaultValue.VType = driver::dvarEmpty;
  return f;
}

// The fake driver reports its names in lower case, as a database may. SchemaRead has to find the
// matching names in the class and in the lists of the schema and take over their spelling.
TEST_F(SchemaDDL, ReadTakesTheTablesOfTheClassWithTheClassesSpelling) {
  fClass->AddField("Name");
  test::TFakeTable table;
  table.Fields = {Field(u"id", DT::dtVarString, 32, false), Field(u"name", DT::dtVarString, 50, true)};
  // Gives the second column the integer default 3, to see a driver value arrive as the default of
  // the field that was read.
  table.Fields[1].DefaultValue.VType = driver::dvarInteger;
  table.Fields[1].DefaultValue.VInteger = 3;
  driver::TDriverTableIndex index{};
  std::memcpy(index.Name, u"ix_customer_name", 16 * 2);
  // The driver reports the columns of an index as one text separated by commas; reading splits it
  // into the two names Name and ID, in that order.
  std::memcpy(index.Fields, u"name,id", 7 * 2);
  index.IsUnique = 1;
  table.Indices = {index};
  driver::TDriverTableConstraint key{};
  std::memcpy(key.Name, u"pk_customer", 11 * 2);
  std::memcpy(key.TableName, u"customer", 8 * 2);
  std::memcpy(key.FieldName, u"id", 2 * 2);
  key.IsPrimaryKey = 1;
  // Rule 1 of the driver has to come back as scrDeleteCascade. The update rule stays 0 from the
  // initialization.
  key.DeleteRule = 1;
  table.Constraints = {key};
  fFake.State().Schemas[u"CUSTOMER"] = table;
  // The schema's own lists give the spelling of what the class does not name.
  fSchema->AddCreateTable("CUSTOMER")->AddIndex("IX_CUSTOMER_Name", true, {"Name", "ID"});
  // The names given here are what the key should be called after reading; the driver reports it as
  // pk_customer.
  fSchema->AddCreateTable("CUSTOMER")->AddConstraint("PK_CUSTOMER", "CUSTOMER", "ID", true, false, false, "", "",
                                                     scrUpdateNoAction, scrDeleteCascade);

  fTransaction->SchemaRead(TRef<ISchema>(fSchema.get()));
  EXPECT_TRUE(fSchema->IsSupported());
  EXPECT_EQ(fFake.State().SchemaTables, std::vector<std::u16string>{u"CUSTOMER"});
  // The description belongs to the driver and has to be handed back to it, exactly once per
  // successful read.
  EXPECT_EQ(fFake.State().FreeSchemaCalls, 1);
  TSchemaTable* read = fSchema->TablesObject()->ByName("CUSTOMER");
  ASSERT_NE(read, nullptr);
  ASSERT_EQ(read->FieldsObject()->Count(), 2);
  EXPECT_EQ(read->FieldsObject()->Get(0)->Name(), "ID");
  EXPECT_TRUE(read->FieldsObject()->Get(0)->IsMust());
  EXPECT_EQ(read->FieldsObject()->Get(1)->Name(), "Name");
  EXPECT_EQ(read->FieldsObject()->Get(1)->Default().RawInt(), 3);
  // The mixed case proves that the name comes from the schema's list: plain conversion to capitals
  // would have given IX_CUSTOMER_NAME.
  EXPECT_EQ(read->IndicesObject()->Get(0)->Name(), "IX_CUSTOMER_Name");
  EXPECT_EQ(read->IndicesObject()->Get(0)->Fields(), (std::vector<std::string>{"Name", "ID"}));
  TSchemaConstraint* c = read->ConstraintsObject()->Get(0);
  EXPECT_EQ(c->Name(), "PK_CUSTOMER");
  EXPECT_EQ(c->TableName(), "CUSTOMER");
  EXPECT_EQ(c->DeleteRule(), scrDeleteCascade);
}

// A document class without a base has three tables: its own and the ones with the suffixes $V and
// $F. A class derived from it adds just its own table, so the two reads ask for 3 + 1 = 4 tables.
TEST_F(SchemaDDL, ReadOfDocumentClassesAndOfADriverThatCannot) {
  TRef<TFakeDataClass> document = MakeRef<TFakeDataClass>("DOC", "", TFakeDataClass::kDocumentClass);
  TRef<TFakeDataClass> derived = MakeRef<TFakeDataClass>("INVOICE", "", TFakeDataClass::kDocumentClass);
  derived->SetBaseClass(TRef<IDataClass>(document.get()));
  TRef<TSchema> own = MakeRef<TSchema>(TRef<IDataClass>(document.get()));
  fTransaction->SchemaRead(TRef<ISchema>(own.get()));
  TRef<TSchema> inherited = MakeRef<TSchema>(TRef<IDataClass>(derived.get()));
  fTransaction->SchemaRead(TRef<ISchema>(inherited.get()));
  EXPECT_EQ(fFake.State().SchemaTables, (std::vector<std::u16string>{u"DOC", u"DOC$V", u"DOC$F", u"INVOICE"}));

  // Without its flags the driver no longer offers schema reading. SchemaRead then raises no error
  // but marks the schema as not supported, and the count of GetSchema calls stays at 4.
  fFake.State().Flags = 0;
  TRef<TTransaction> cannot = fFake.Transaction();
  cannot->SchemaRead(TRef<ISchema>(fSchema.get()));
  EXPECT_FALSE(fSchema->IsSupported());
  EXPECT_EQ(fFake.State().GetSchemaCalls, 4);
}

}  // namespace
}  // namespace kestrova
