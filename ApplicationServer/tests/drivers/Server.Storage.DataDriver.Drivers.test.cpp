// Server.Storage.DataDriver.Drivers.test.cpp - the SQL the engine writes, run on a real driver
// (the backend of the executable: SQLite or PostgreSQL): tables made by the engine's own DDL and
// read back, one table of queries with the rows each must give, writes through the key forms,
// the spelling of the columns a client sees, sequences, procedures, collected schema failures and
// the data storage lending the driver's instances.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Query.Schema.h"
#include "Common.Query.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.StringList.h"
#include "DriverTest.h"
#include "FakeDataClass.h"
#include "../QueryTestHelpers.h"
#include "Server.Storage.DataDriver.Transaction.h"
#include "Server.Storage.DataStorage.h"

namespace kestrova {
namespace {

using DT = TDataClassField::DataType;
using Flag = TConditionValue::Flag;

using querytest::Array;
using querytest::On;

// The rows of a result set, each as its values joined by "|" (an unassigned value as "-").
std::vector<std::string> Rows(const TRef<IData>& data) {
  // An order of c1 with a count of 2 becomes "c1|2". A null result set gives no rows, the same as
  // an empty one, so a test that cares about the difference has to check the data itself.
  std::vector<std::string> rows;
  for (int32_t r = 0, n = data ? data->GetRecordsCount() : 0; r < n; ++r) {
    std::string row;
    for (int32_t f = 0; f < data->GetFieldsCount(); ++f) {
      const Variant v = data->GetValue(r, f);
      row += (f ? "|" : "") + (v.IsEmpty() || v.IsNull() ? std::string("-") : VarToStr(v));
    }
    rows.push_back(row);
  }
  return rows;
}

// The data classes of the tests: customers, and their orders.
struct TShop {
  TRef<TFakeDataClass> Customer = MakeRef<TFakeDataClass>("CUSTOMER");
  TRef<TFakeDataClass> Orders = MakeRef<TFakeDataClass>("ORDERS");
  // No ID is added here because the fake class brings its own, as the field list
  // "ID,Name,City,Rank" in a later test shows. CUSTOMER has names in mixed case on purpose: they
  // reveal a database that folds names, which names in capitals alone would show less clearly.
  TShop() {
    Customer->AddField("Name")->SetSize(50);
    Customer->AddField("City")->SetSize(50);
    Customer->AddField("Rank", DT::dtInteger);
    Orders->AddField("CUSTOMER")->SetSize(10);
    Orders->AddField("TOTAL", DT::dtInteger);
    Orders->AddField("DISCOUNT", DT::dtInteger);
    Orders->AddField("DAY", DT::dtDate);
  }
};

// The schemas the engine creates the tables from.
void CustomerTable(const TRef<ISchemaTable>& t) {
  // The key is a variable text of 10 characters here, which allows short ids such as "c1". A table
  // made from the class itself gets a fixed key of 32 characters instead, so rows written for one
  // kind of table do not suit the other.
  t->AddField("ID", DT::dtVarString, 10, 0, true, Variant());
  t->AddField("Name", DT::dtVarString, 50, 0, true, Variant("nobody"));
  t->AddField("City", DT::dtVarString, 50, 0, false, Variant());
  // The default 0 applies when no value is given. An explicit null, as MakeShop writes for c4,
  // stays null.
  t->AddField("Rank", DT::dtInteger, 0, 0, false, Variant(0));
  t->AddIndex("IX_CUSTOMER_City", false, {"City", "Name"});
  t->AddConstraint("PK_CUSTOMER", "CUSTOMER", "ID", true, false, false, "", "", scrUpdateNoAction, scrDeleteNoAction);
}
void OrdersTable(const TRef<ISchemaTable>& t) {
  t->AddField("ID", DT::dtVarString, 10, 0, true, Variant());
  t->AddField("CUSTOMER", DT::dtVarString, 10, 0, false, Variant());
  t->AddField("TOTAL", DT::dtInteger, 0, 0, false, Variant());
  t->AddField("DISCOUNT", DT::dtInteger, 0, 0, false, Variant());
  t->AddField("DAY", DT::dtDate, 0, 0, false, Variant());
  t->AddConstraint("PK_ORDERS", "ORDERS", "ID", true, false, false, "", "", scrUpdateNoAction, scrDeleteNoAction);
  // The foreign key refers to CUSTOMER, so that table has to be created first. Deleting a customer
  // also deletes its orders, which matters when a test that removes customers goes on to count
  // orders.
  t->AddConstraint("FK_ORDERS_CUSTOMER", "ORDERS", "CUSTOMER", false, true, false, "CUSTOMER", "ID", scrUpdateNoAction,
                   scrDeleteCascade);
}

// Everything a schema table says, one line per column, index and constraint.
std::vector<std::string> Describe(TSchemaTable* t) {
  // The lines are compared by position, so two tables agree only if their columns, indexes and
  // constraints also come in the same order.
  std::vector<std::string> lines{"table " + t->TableName()};
  for (int32_t i = 0; i < t->FieldsObject()->Count(); ++i) {
    TSchemaField* f = t->FieldsObject()->Get(i);
    const Variant d = f->Default();
    // A column without a default gets no "default" part, while Rank gets "default 0", so losing a
    // default of zero is noticed. The type is written as its enumeration number.
    lines.push_back("column " + f->Name() + " " + std::to_string(static_cast<int>(f->DataType())) + " " +
                    std::to_string(f->Size()) + "," + std::to_string(f->Scale()) + (f->IsMust() ? " must" : "") +
                    (d.IsEmpty() ? "" : " default " + VarToStr(d)));
  }
  for (int32_t i = 0; i < t->IndicesObject()->Count(); ++i) {
    TSchemaIndex* x = t->IndicesObject()->Get(i);
    std::string columns;
    for (const std::string& c : x->Fields()) columns += (columns.empty() ? "" : ",") + c;
    lines.push_back("index " + x->Name() + (x->IsUnique() ? " unique " : " ") + columns);
  }
  for (int32_t i = 0; i < t->ConstraintsObject()->Count(); ++i) {
    TSchemaConstraint* c = t->ConstraintsObject()->Get(i);
    // The update and delete rules end the line as two numbers side by side, so a cascade that was
    // lost on the way shows as a difference.
    lines.push_back("constraint " + c->Name() + " " + c->TableName() + "(" + c->FieldName() + ")" +
                    (c->IsPrimaryKey() ? " primary" : "") + (c->IsForeignKey() ? " foreign" : "") +
                    (c->IsUniqueKey() ? " unique" : "") + " " + c->RefTableName() + "(" + c->RefFieldName() + ") " +
                    std::to_string(c->UpdateRule()) + std::to_string(c->DeleteRule()));
  }
  return lines;
}

class EngineSQL : public ::testing::Test {
protected:
  void SetUp() override {
    fBackend = test::MakeBackend();
    fDriver = fBackend->Open();
    // A fatal check in SetUp keeps the test body from running, so a backend that did not open
    // gives its own error text and not a chain of failed statements.
    ASSERT_TRUE(fDriver->Valid()) << fDriver->Error();
  }

  // Each call gives a new transaction on the same driver. Statements that belong together must
  // share one variable, as two calls never give the same transaction.
  TRef<TTransaction> Transaction() { return MakeRef<TTransaction>(fDriver); }

  // The two tables made by the engine and filled through its insert statements.
  void MakeShop() {
    TRef<TSchema> schema = MakeRef<TSchema>(TRef<IDataClass>(fShop.Customer.get()));
    // CUSTOMER comes before ORDERS because the foreign key of the second table needs the first one
    // to exist.
    CustomerTable(schema->AddCreateTable("CUSTOMER"));
    OrdersTable(schema->AddCreateTable("ORDERS"));
    Transaction()->SchemaCreate(TRef<ISchemaReader>(schema.get()));
    TRef<TTransaction> t = Transaction();
    t->Start();
    // The values take the engine's own way from parameters to statements, so the test data already
    // exercises the insert code. One query can give several statements, and all of them run in the
    // open transaction t.
    auto insert = [&](const std::string& table, std::vector<TParameterRec> values) {
      TRef<TQuery> q = On(table, "");
      q->ProcessParameters(values, true);
      for (const TSQL& sql : t->InsertDataSQL(TRef<IQueryReader>(q.get()), true))
        t->ExecuteSQL(sql.SQL, sql.Params, sql.AdditionalParams);
    };
    insert("CUSTOMER", {{"ID", "c1"}, {"Name", "Anna"}, {"City", "Bern"}, {"Rank", 3}});
    insert("CUSTOMER", {{"ID", "c2"}, {"Name", "bob"}, {"City", "Zürich"}, {"Rank", 1}});
    // The null city is the row for the null tests, and it is shown as "-" when read.
    insert("CUSTOMER", {{"ID", "c3"}, {"Name", "Carla"}, {"City", Variant::Null()}, {"Rank", 2}});
    // The city "bern" differs from Anna's "Bern" in case alone, which separates exact comparisons
    // from those that ignore case. The null rank has to drop out of comparisons with numbers, also
    // of negated ones.
    insert("CUSTOMER", {{"ID", "c4"}, {"Name", "Dora"}, {"City", "bern"}, {"Rank", Variant::Null()}});
    auto order = [&](const char* id, const char* customer, int total, int discount, TDateTime day) {
      insert("ORDERS", {{"ID", id},
                        {"CUSTOMER", customer},
                        {"TOTAL", total},
                        {"DISCOUNT", discount},
                        {"DAY", Variant::FromDate(day)}});
    };
    // The amounts are chosen so that each condition picks a known part: o2 alone has a discount
    // above its total (300 against 250), o2 and o4 reach 250, and o1 and o3 fall in January.
    // Customer c4 has no order, so it disappears from inner joins and groups.
    order("o1", "c1", 100, 10, EncodeDate(2024, 1, 5));
    order("o2", "c1", 250, 300, EncodeDate(2024, 2, 10));
    order("o3", "c2", 40, 0, EncodeDate(2024, 1, 20));
    order("o4", "c3", 500, 50, EncodeDate(2024, 3, 1));
    t->Commit();
  }

  // The rows of the query's select, in its own transaction.
  std::vector<std::string> Read(const TRef<TQuery>& q) {
    // The transaction is not started for a read; the select runs on it directly.
    TRef<TTransaction> t = Transaction();
    TSQL sql = t->ReadDataSQL(TRef<IQueryReader>(q.get()), true);
    return Rows(t->ExecuteSQL(sql.SQL, sql.Params, sql.AdditionalParams));
  }
  std::vector<std::string> Ids(const std::string& table) {
    TRef<TQuery> q = On(table, "X");
    q->PrepareSelect(std::vector<std::string>{"X.ID"});
    q->OrderBy("X.ID", "asc");
    return Read(q);
  }
  // Runs the statements of a write in one transaction.
  void Write(const std::vector<TSQL>& sqls) {
    // The statements were written by another transaction object and are only run here. If one of
    // them throws, the commit is not reached and the exception goes on to the test.
    TRef<TTransaction> t = Transaction();
    t->Start();
    for (const TSQL& sql : sqls) t->ExecuteSQL(sql.SQL, sql.Params, sql.AdditionalParams);
    t->Commit();
  }

  // Members are destroyed in reverse order, so the driver is released before the backend that
  // opened it. Swapping the two declarations would turn that round.
  std::unique_ptr<test::TBackend> fBackend;
  TRef<TDataDriver> fDriver;
  TShop fShop;
};

// ---- queries -------------------------------------------------------------------------------------

TEST_F(EngineSQL, TheTableOfQueriesGivesTheExpectedRows) {
  MakeShop();
  using TBuild = std::function<void(TQuery&)>;
  struct TCase {
    const char* Name;
    TBuild Build;
    std::vector<std::string> Rows;
  };
  // Wraps a condition between a select of the key and an order by the key, which makes the row
  // order fixed and the expected lists comparable. The condition is captured by copy because the
  // returned function is stored in the table and outlives the parameter.
  auto customers = [](const TBuild& build) {
    return [build](TQuery& q) {
      q.PrepareSelect(std::vector<std::string>{"C.ID"});
      build(q);
      q.OrderBy("C.ID", "asc");
    };
  };
  // The expected rows follow from the data in MakeShop. Between 2 and 3 includes both ends and
  // gives c3 and c1. "Not equal 1" leaves out c4 as well as c2, since a comparison with null is
  // not true in SQL; for the same reason the negated "less than 3" gives c1 alone.
  const std::vector<TCase> cases = {
      {"all", customers([](TQuery&) {}), {"c1", "c2", "c3", "c4"}},
      {"equal", customers([](TQuery& q) { q.Where("C.Name", coEqual, Variant("bob"), {}); }), {"c2"}},
      {"equal ignoring case",
       customers([](TQuery& q) { q.Where("C.City", coEqual, Variant("BERN"), {Flag::CaseInsensitive}); }),
       {"c1", "c4"}},
      {"in", customers([](TQuery& q) { q.Where("C.ID", coIn, Array({"c1", "c3"}), {}); }), {"c1", "c3"}},
      {"between", customers([](TQuery& q) { q.Where("C.Rank", coBetween, Array({2, 3}), {}); }), {"c1", "c3"}},
      {"like", customers([](TQuery& q) { q.Where("C.Name", coLike, Variant("%a"), {}); }), {"c1", "c3", "c4"}},
      {"like ignoring case",
       customers([](TQuery& q) { q.Where("C.Name", coLike, Variant("B%"), {Flag::CaseInsensitive}); }),
       {"c2"}},
      {"containing", customers([](TQuery& q) { q.Where("C.Name", coContaining, Variant("ar"), {}); }), {"c3"}},
      {"containing ignoring case",
       customers([](TQuery& q) { q.Where("C.Name", coContaining, Variant("AN"), {Flag::CaseInsensitive}); }),
       {"c1"}},
      {"starts with", customers([](TQuery& q) { q.Where("C.Name", coStartsWith, Variant("D"), {}); }), {"c4"}},
      {"starts with ignoring case",
       customers([](TQuery& q) { q.Where("C.Name", coStartsWith, Variant("B"), {Flag::CaseInsensitive}); }),
       {"c2"}},
      {"ends with", customers([](TQuery& q) { q.Where("C.Name", coEndsWith, Variant("la"), {}); }), {"c3"}},
      {"ends with ignoring case",
       customers([](TQuery& q) { q.Where("C.Name", coEndsWith, Variant("NA"), {Flag::CaseInsensitive}); }),
       {"c1"}},
      {"is null", customers([](TQuery& q) { q.Where("C.City", coIsNull, Variant(), {}); }), {"c3"}},
      {"is not null", customers([](TQuery& q) { q.Where("C.City", coIsNotNull, Variant(), {}); }), {"c1", "c2", "c4"}},
      {"not equal", customers([](TQuery& q) { q.Where("C.Rank", coNotEqual, Variant(1), {}); }), {"c1", "c3"}},
      {"a group",
       customers([](TQuery& q) {
         // The bracket opens with its first condition and is closed after the second one, giving
         // rank >= 2 and (city = Bern or city is null). Anna passes with 3 and Bern, Carla with 2
         // and no city.
         q.Where("C.Rank", coGreaterThanOrEqual, Variant(2), {})->And()->OpenBracket("C.City", coEqual, Variant("Bern"), {});
         q.Or("C.City", coIsNull, Variant(), {})->CloseBracket();
       }),
       {"c1", "c3"}},
      {"not", customers([](TQuery& q) { q.Not("C.Rank", coLessThan, Variant(3), {}); }), {"c1"}},
      {"exists",
       customers([](TQuery& q) {
         // The Field flag makes "C.ID" a column of the outer query; without it the value would be
         // compared as plain text. Orders of at least 250 are o2 and o4, which belong to c1 and
         // c3.
         TRef<TQuery> sub = On("ORDERS", "O");
         sub->Where("O.CUSTOMER", coEqual, Variant("C.ID"), {Flag::Field})
             ->And("O.TOTAL", coGreaterThanOrEqual, Variant(250), {});
         q.WhereExists(TRef<IQuery>(sub.get()));
       }),
       {"c1", "c3"}},
      {"paging",
       customers([](TQuery& q) {
         // One row is skipped and the next two are taken, so c1 and c4 fall away. This depends on
         // the order by that the wrapper adds afterwards.
         q.Limit(2);
         q.Offset(1);
       }),
       {"c2", "c3"}},
  };
  for (const TCase& c : cases) {
    TRef<TQuery> q = On("CUSTOMER", "C");
    c.Build(*q);
    // An exception is caught for each case on its own, so a statement the database rejects is
    // reported under its name and the remaining cases still run.
    try {
      EXPECT_EQ(Read(q), c.Rows) << c.Name;
    } catch (const Exception& e) {
      ADD_FAILURE() << c.Name << ": " << e.Message();
    }
  }

  // Orders: joins, fields compared with fields, dates, groups.
  TRef<TQuery> joined = On("ORDERS", "O");
  // Ignoring case, "bern" matches both c1 and c4, but c4 has no orders and the inner join drops
  // it. Anna's two orders remain, in descending order.
  joined->Join("CUSTOMER", "C", "inner join")->On("C.ID", "O.CUSTOMER");
  joined->PrepareSelect(std::vector<std::string>{"O.ID", "C.Name"});
  joined->Where("C.City", coEqual, Variant("bern"), {Flag::CaseInsensitive})->OrderBy("O.ID", "desc");
  EXPECT_EQ(Read(joined), (std::vector<std::string>{"o2|Anna", "o1|Anna"}));

  TRef<TQuery> fields = On("ORDERS", "O");
  fields->PrepareSelect(std::vector<std::string>{"O.ID"});
  // The right side is a column again because of the Field flag, so each order's discount is
  // compared with its own total.
  fields->Where("O.DISCOUNT", coGreaterThan, Variant("O.TOTAL"), {Flag::Field});
  EXPECT_EQ(Read(fields), (std::vector<std::string>{"o2"}));

  TRef<TQuery> january = On("ORDERS", "O");
  january->PrepareSelect(std::vector<std::string>{"O.ID"});
  january->Where("O.DAY", coBetween,
                 Array({Variant::FromDate(EncodeDate(2024, 1, 1)), Variant::FromDate(EncodeDate(2024, 1, 31))}), {});
  january->OrderBy("O.ID", "asc");
  EXPECT_EQ(Read(january), (std::vector<std::string>{"o1", "o3"}));

  TRef<TQuery> grouped = On("ORDERS", "O");
  // The second column counts the order ids and is named N. Customers without orders give no group,
  // because the query reads ORDERS alone.
  grouped->PrepareSelect(std::vector<TQuerySelect>{Select(nullptr, "O", "CUSTOMER", "", "", ""),
                                                   Select(nullptr, "O", "ID", "N", "", "count")});
  grouped->GroupBy("O.CUSTOMER")->OrderBy("O.CUSTOMER", "asc");
  EXPECT_EQ(Read(grouped), (std::vector<std::string>{"c1|2", "c2|1", "c3|1"}));
}

TEST_F(EngineSQL, WritesThroughTheKeysAndDirectly) {
  MakeShop();
  // Direct: on the key.
  TRef<TQuery> rank = On("CUSTOMER", "C");
  rank->Where("C.ID", coEqual, Variant("c2"), {});
  // The new value hangs on the table entry with the alias C, and the same alias in the condition
  // ties the two together.
  rank->TablesObject()->Add("CUSTOMER", "C")->AddValue("Rank", Variant(9), false);
  Write(Transaction()->UpdateDataSQL(TRef<IQueryReader>(rank.get()), true));
  // Through the keys: orders of customers in Bern.
  TRef<TQuery> discount = On("ORDERS", "O");
  // The condition is on the joined customer, not on a column of ORDERS, so the orders to change
  // must first be found by their keys. The comparison is exact and matches "Bern" of c1 but not
  // "bern" of c4, which makes o1 and o2 the rows that change.
  discount->Join("CUSTOMER", "C", "inner join")->On("C.ID", "O.CUSTOMER");
  discount->Where("C.City", coEqual, Variant("Bern"), {});
  discount->TablesObject()->Add("ORDERS", "O")->AddValue("DISCOUNT", Variant(1), false);
  Write(Transaction()->UpdateDataSQL(TRef<IQueryReader>(discount.get()), true));

  TRef<TQuery> check = On("ORDERS", "O");
  check->PrepareSelect(std::vector<std::string>{"O.ID", "O.DISCOUNT"});
  check->OrderBy("O.ID", "asc");
  EXPECT_EQ(Read(check), (std::vector<std::string>{"o1|1", "o2|1", "o3|0", "o4|50"}));
  TRef<TQuery> ranks = On("CUSTOMER", "C");
  ranks->PrepareSelect(std::vector<std::string>{"C.ID", "C.Rank"});
  ranks->Where("C.ID", coEqual, Variant("c2"), {});
  EXPECT_EQ(Read(ranks), (std::vector<std::string>{"c2|9"}));

  // Deletes: through the keys, then directly.
  TRef<TQuery> carla = On("ORDERS", "O");
  carla->Join("CUSTOMER", "C", "inner join")->On("C.ID", "O.CUSTOMER");
  carla->Where("C.Name", coEqual, Variant("Carla"), {});
  // The table is added without any value, since a delete needs to know just which of the joined
  // tables loses rows. Carla's order o4 goes, while Carla herself is still there in the last check
  // of this test.
  carla->TablesObject()->Add("ORDERS", "O");
  Write(Transaction()->DeleteDataSQL(TRef<IQueryReader>(carla.get()), true));
  EXPECT_EQ(Ids("ORDERS"), (std::vector<std::string>{"o1", "o2", "o3"}));
  TRef<TQuery> dora = On("CUSTOMER", "C");
  dora->Where("C.ID", coEqual, Variant("c4"), {});
  dora->TablesObject()->Add("CUSTOMER", "C");
  Write(Transaction()->DeleteDataSQL(TRef<IQueryReader>(dora.get()), true));
  EXPECT_EQ(Ids("CUSTOMER"), (std::vector<std::string>{"c1", "c2", "c3"}));
}

TEST_F(EngineSQL, RecordsCarryTheFieldNamesAsTheDataClassSpellsThem) {
  MakeShop();
  // No select list is prepared and no alias is given, so the query falls back on the fields of the
  // data class, and the condition names the table itself.
  TRef<TQuery> q = MakeRef<TQuery>(nullptr, std::vector<TRef<IStorage>>{}, TRef<IDataClass>(fShop.Customer.get()), "",
                                   false);
  q->Where("CUSTOMER.ID", coEqual, Variant("c1"), {});
  TRef<TTransaction> t = Transaction();
  TSQL sql = t->ReadDataSQL(TRef<IQueryReader>(q.get()), true);
  TRef<IData> data = t->ExecuteSQL(sql.SQL, sql.Params, sql.AdditionalParams);
  ASSERT_TRUE(data);
  // PostgreSQL turns unquoted names into lower case, so the column names of a result cannot be
  // taken for granted. The client must see the spelling of the data class on either backend.
  EXPECT_EQ(data->GetFields()->CommaText(), "ID,Name,City,Rank");
  EXPECT_EQ(Rows(data), (std::vector<std::string>{"c1|Anna|Bern|3"}));
}

// ---- schemas --------------------------------------------------------------------------------------

TEST_F(EngineSQL, ATableMadeByTheEnginesDDLReadsBackAsTheSchemaThatMadeIt) {
  TRef<TSchema> made = MakeRef<TSchema>(TRef<IDataClass>(fShop.Customer.get()));
  CustomerTable(made->AddCreateTable("CUSTOMER"));
  Transaction()->SchemaCreate(TRef<ISchemaReader>(made.get()));

  // Read into the schema that made it, as a schema is read before it is verified: a database
  // that folds names hands them back in its own case, the schema's spelling restores them.
  Transaction()->SchemaRead(TRef<ISchema>(made.get()));
  ASSERT_TRUE(made->IsSupported());
  ASSERT_EQ(made->TablesObject()->Count(), 1);
  // One schema object holds both sides: TablesObject has what was read from the database,
  // TablesCreateObject what was asked for.
  EXPECT_EQ(Describe(made->TablesObject()->Get(0)), Describe(made->TablesCreateObject()->Get(0)));
  // A schema of its own still gets the columns as the class spells them.
  TRef<TSchema> read = MakeRef<TSchema>(TRef<IDataClass>(fShop.Customer.get()));
  Transaction()->SchemaRead(TRef<ISchema>(read.get()));
  TSchemaFields* columns = read->TablesObject()->Get(0)->FieldsObject();
  ASSERT_EQ(columns->Count(), 4);
  EXPECT_EQ(columns->Get(0)->Name() + "," + columns->Get(1)->Name() + "," + columns->Get(3)->Name(), "ID,Name,Rank");
}

// A schema of a data class whose reads and writes go through a driver transaction.
class TTransactionSchema : public TSchema {
public:
  TTransactionSchema(const TRef<IDataClass>& c, TRef<TTransaction> t) : TSchema(c), fTransaction(std::move(t)) {}
  // Wraps the object itself in a counted reference for the length of the call, so an instance must
  // already be owned by a TRef, as MakeRef gives it.
  void Read() override { fTransaction->SchemaRead(TRef<ISchema>(this)); }
  void Write() override {
    TRef<ISchemaReader> self(this);
    // The order counts. A column of a new type is listed both as one to drop and as one to add, so
    // the drop has to be handed over before SchemaAlter adds the column.
    fTransaction->SchemaDrop(self);
    fTransaction->SchemaDelete(self);
    fTransaction->SchemaCreate(self);
    fTransaction->SchemaAlter(self);
  }

private:
  TRef<TTransaction> fTransaction;
};

// Asks for every kind named here at once: tables, the three kinds of keys, and indexes. A kind
// left out would be neither created nor altered by the tests that pass this set.
const TSchemaKinds kEveryKind{sdkTable, sdkPrimaryKeys, sdkForeignKeys, sdkUniqueKeys, sdkIndices};

TEST_F(EngineSQL, VerifyingTheSchemaOfAClassAgainstItsOwnTablesFindsNothing) {
  TRef<IDataClass> customer(fShop.Customer.get());
  TRef<TTransactionSchema> made = MakeRef<TTransactionSchema>(customer, Transaction());
  // The schema is derived from the data class here, not from CustomerTable, so both sides of the
  // comparison have the same source.
  made->Schema_Create(kEveryKind);
  made->Write();
  // Verification runs on a new schema object that knows nothing of the one that created the table.
  // What it compares therefore has to come from the database.
  TRef<ISchemaVerifies> findings = MakeRef<TTransactionSchema>(customer, Transaction())->Verify();
  ASSERT_TRUE(findings);
  EXPECT_EQ(findings->Count(), 0) << findings->Description();
}

TEST_F(EngineSQL, AClassFieldThatGrowsIsAlteredThroughItsVerificationAndKeepsItsData) {
  TRef<IDataClass> customer(fShop.Customer.get());
  {
    TRef<TTransactionSchema> made = MakeRef<TTransactionSchema>(customer, Transaction());
    made->Schema_Create(kEveryKind);
    made->Write();
  }
  // The class's own key is a fixed text of 32 characters (a record identifier).
  const std::string id = "0000000000000000000000000000C001";
  TRef<TQuery> insert = On("CUSTOMER", "");
  insert->ProcessParameters({{"ID", id}, {"Name", "Anna"}, {"City", "Bern"}, {"Rank", 3}}, true);
  Write(Transaction()->InsertDataSQL(TRef<IQueryReader>(insert.get()), true));

  // The class's City grows from 50 to 60 characters: the verification finds the column's type
  // changed, and the difference it calls for is written.
  TClassField* city = fShop.Customer->Definition().GetFields()->ByName("City");
  ASSERT_TRUE(city);
  city->SetSize(60);
  fShop.Customer->Reset();
  TRef<TTransactionSchema> change = MakeRef<TTransactionSchema>(customer, Transaction());
  TRef<ISchemaVerifies> findings = change->Verify();
  ASSERT_TRUE(findings);
  ASSERT_EQ(findings->Count(), 1) << findings->Description();
  EXPECT_EQ(findings->ByIndex(0)->Kind(), mdvMismatchedFieldType) << findings->Description();
  // The difference is worked out on the same schema object that made the findings, and it reaches
  // the table with the Write that follows.
  change->Difference(findings, kEveryKind, false);
  change->Write();

  // Another new schema reads the table once more, so the result is judged by the database's state
  // and not by what the changing schema remembers.
  TRef<TTransactionSchema> after = MakeRef<TTransactionSchema>(customer, Transaction());
  findings = after->Verify();
  ASSERT_TRUE(findings);
  EXPECT_EQ(findings->Count(), 0) << findings->Description();
  TSchemaFields* columns = after->TablesObject()->Get(0)->FieldsObject();
  ASSERT_EQ(columns->Count(), 4);
  EXPECT_EQ(columns->Get(2)->Name(), "City");  // in its place, not added at the end
  EXPECT_EQ(columns->Get(2)->Size(), 60);
  TRef<TQuery> q = On("CUSTOMER", "C");
  q->PrepareSelect(std::vector<std::string>{"C.ID", "C.City"});
  EXPECT_EQ(Read(q), (std::vector<std::string>{id + "|Bern"}));
}

TEST_F(EngineSQL, AColumnThatChangesItsTypeKeepsItsData) {
  MakeShop();
  // What a verification asks for a column of another type: drop it and add it again.
  TRef<TSchema> change = MakeRef<TSchema>(TRef<IDataClass>(fShop.Customer.get()));
  // The drop list and the alter list both name City, first with the old size of 50 and then with
  // the new one of 80.
  change->AddDropTable("CUSTOMER")->AddField("City", DT::dtVarString, 50, 0, false, Variant());
  change->AddAlterTable("CUSTOMER")->AddField("City", DT::dtVarString, 80, 0, false, Variant());
  TRef<ISchemaReader> reader(change.get());
  // Both calls get the same reader, and the drop comes first. Since the values must survive, the
  // pair has to work as a change of type: a plain drop followed by a plain add would leave an
  // empty column at the end of the table.
  Transaction()->SchemaDrop(reader);
  Transaction()->SchemaAlter(reader);
  TRef<TSchema> read = MakeRef<TSchema>(TRef<IDataClass>(fShop.Customer.get()));
  Transaction()->SchemaRead(TRef<ISchema>(read.get()));
  TSchemaFields* columns = read->TablesObject()->Get(0)->FieldsObject();
  ASSERT_EQ(columns->Count(), 4);
  EXPECT_EQ(columns->Get(2)->Name(), "City");  // in its place, not added at the end
  EXPECT_EQ(columns->Get(2)->Size(), 80);
  TRef<TQuery> q = On("CUSTOMER", "C");
  q->PrepareSelect(std::vector<std::string>{"C.City"});
  q->OrderBy("C.ID", "asc");
  // The values are ordered by customer id, so the third one is Carla's null. It has to stay null
  // and not become an empty text.
  EXPECT_EQ(Read(q), (std::vector<std::string>{"Bern", "Zürich", "-", "bern"}));
}

TEST_F(EngineSQL, TwoFailingStatementsGiveOneSchemaErrorWithBoth) {
  TRef<TSchema> schema = MakeRef<TSchema>(TRef<IDataClass>(fShop.Customer.get()));
  CustomerTable(schema->AddCreateTable("CUSTOMER"));
  OrdersTable(schema->AddCreateTable("ORDERS"));
  Transaction()->SchemaCreate(TRef<ISchemaReader>(schema.get()));
  try {
    Transaction()->SchemaCreate(TRef<ISchemaReader>(schema.get()));  // both exist now
    FAIL() << "created twice";
  } catch (const ESchemaError& e) {
    const std::string& text = e.Message();
    // The search for the second failure starts one character after the first match, so the same
    // passage cannot be found twice. Stopping at the first failed statement would leave one match
    // only.
    const size_t customer = text.find("Error executing DDL: CREATE TABLE");
    ASSERT_NE(customer, std::string::npos) << text;
    EXPECT_NE(text.find("Error executing DDL: CREATE TABLE", customer + 1), std::string::npos) << text;
    EXPECT_EQ(e.ErrorCode(), "-1");
  }
}

// ---- names --------------------------------------------------------------------------------------

// Every keyword of the database, and the words any database reserves, as the name of a class and
// of its field: refused on every driver with the word named when it is a reserved word of SQL,
// else made, written, read, changed, deleted and read back as a schema like any other name. A
// word missing from the engine's list would fail here on the database that reserves it.
TEST_F(EngineSQL, AClassNamedLikeAReservedWordIsRefusedOnEveryDriverAndLikeAnyOtherKeywordSaves) {
  // The set merges the database's own keywords with the fixed words below, so a word found in both
  // is tested once.
  std::set<std::string> words;
  for (const std::string& w : fBackend->Keywords()) words.insert(w);
  // With a short or empty list the loop would pass while proving next to nothing, so the test ends
  // here in that case.
  ASSERT_GT(words.size(), 100u) << "the database gave no keywords";
  for (const char* w : {"USER", "ORDER", "END", "DEFAULT", "GROUP", "LIMIT", "OFFSET", "SELECT", "VALUES"}) {
    // The function returns the word itself when it is reserved and an empty text when it is not.
    // The loop below uses that to choose between its two branches.
    EXPECT_EQ(SqlReservedWord(w), w);
    words.insert(w);
  }
  int refused = 0, saved = 0;
  for (const std::string& word : words) {
    const std::string& table = word;
    const std::string& field = word;
    TRef<TFakeDataClass> dataClass = MakeRef<TFakeDataClass>(table);
    dataClass->AddField(field, DT::dtInteger);
    TRef<TSchema> schema = MakeRef<TSchema>(TRef<IDataClass>(dataClass.get()));
    TRef<ISchemaTable> t = schema->AddCreateTable(table);
    t->AddField("ID", DT::dtVarString, 10, 0, true, Variant());
    t->AddField(field, DT::dtInteger, 0, 0, false, Variant());
    t->AddIndex("IX_" + table, false, {field});
    t->AddConstraint("PK_" + table, table, "ID", true, false, false, "", "", scrUpdateNoAction, scrDeleteNoAction);
    // Builds a new query at each call, with the word as table and as column in the select list,
    // the condition and the order.
    auto query = [&] {
      TRef<TQuery> q = On(table, "T");
      q->PrepareSelect(std::vector<std::string>{"T.ID", "T." + field});
      q->Where("T." + field, coGreaterThanOrEqual, Variant(0), {})->OrderBy("T." + field, "asc");
      return q;
    };
    if (!SqlReservedWord(word).empty()) {
      ++refused;
      try {
        Transaction()->SchemaCreate(TRef<ISchemaReader>(schema.get()));
        ADD_FAILURE() << word << ": a table was made";
      } catch (const EServerError& e) {
        // The message has to name the word, so that whoever picked the name for a class learns
        // which one to change.
        EXPECT_NE(e.Message().find(word + " is a reserved word of SQL"), std::string::npos) << e.Message();
      }
      EXPECT_THROW(Read(query()), EServerError) << word;
      // Reading the schema is allowed for a reserved name, and finding no table proves that the
      // refusal came before anything was created.
      TRef<TSchema> read = MakeRef<TSchema>(TRef<IDataClass>(dataClass.get()));
      Transaction()->SchemaRead(TRef<ISchema>(read.get()));
      EXPECT_EQ(read->TablesObject()->Count(), 0) << word << ": a table exists";
      continue;
    }
    ++saved;
    // An exception is recorded with its word and the loop goes on, so one run shows every word
    // that throws.
    try {
      Transaction()->SchemaCreate(TRef<ISchemaReader>(schema.get()));
      TRef<TQuery> insert = On(table, "");
      // The column's value is followed through the whole cycle: 1 is inserted, the update finds it
      // by 1 and makes it 2, and the delete finds it by 2. A statement that silently changed
      // nothing would show in the next read.
      insert->ProcessParameters({{"ID", "a"}, {field, 1}}, true);
      Write(Transaction()->InsertDataSQL(TRef<IQueryReader>(insert.get()), true));
      EXPECT_EQ(Read(query()), std::vector<std::string>{"a|1"}) << word;
      TRef<TQuery> update = On(table, "T");
      update->Where("T." + field, coEqual, Variant(1), {});
      update->TablesObject()->Add(table, "T")->AddValue(field, Variant(2), false);
      Write(Transaction()->UpdateDataSQL(TRef<IQueryReader>(update.get()), true));
      EXPECT_EQ(Read(query()), std::vector<std::string>{"a|2"}) << word;
      // Read into the schema that made it, as a schema is read before it is verified.
      Transaction()->SchemaRead(TRef<ISchema>(schema.get()));
      ASSERT_EQ(schema->TablesObject()->Count(), 1) << word;
      EXPECT_EQ(Describe(schema->TablesObject()->Get(0)), Describe(schema->TablesCreateObject()->Get(0))) << word;
      TRef<TQuery> remove = On(table, "T");
      remove->Where("T." + field, coEqual, Variant(2), {});
      remove->TablesObject()->Add(table, "T");
      Write(Transaction()->DeleteDataSQL(TRef<IQueryReader>(remove.get()), true));
      EXPECT_EQ(Read(query()), std::vector<std::string>{}) << word;
      // The table is removed by a separate schema that lists nothing but this deletion, so the
      // database does not fill up with one table per word.
      TRef<TSchema> drop = MakeRef<TSchema>(TRef<IDataClass>(dataClass.get()));
      drop->AddDeleteTable(table);
      Transaction()->SchemaDelete(TRef<ISchemaReader>(drop.get()));
    } catch (const Exception& e) {
      ADD_FAILURE() << word << ": " << e.Message();
    }
  }
  // Both counters must have moved, otherwise one of the two branches was never tested.
  EXPECT_GT(refused, 0);
  EXPECT_GT(saved, 0);
}

// ---- sequences, procedures, the pool ------------------------------------------------------------

TEST_F(EngineSQL, SequencesAreMadeMovedAndDropped) {
  TRef<TTransaction> t = Transaction();
  t->SequenceAdd("ORDERNO");
  // The sequence is set to 100 with a step of 5. The first number drawn is 100 itself, not 105,
  // and the next one adds the step.
  t->SequenceAlter("ORDERNO", 100, 5);
  EXPECT_EQ(VarToInt64(fDriver->NextSequenceValue("ORDERNO")), 100);
  EXPECT_EQ(VarToInt64(fDriver->NextSequenceValue("ORDERNO")), 105);
  t->SequenceDrop("ORDERNO");
  // A dropped sequence must give an error; it is not created again on demand.
  EXPECT_THROW(fDriver->NextSequenceValue("ORDERNO"), EServerError);
}

TEST_F(EngineSQL, ProcedureOutputsComeBackIntoTheParameters) {
  if (fBackend->Kind() != "PostgreSQL") {
    EXPECT_THROW(Transaction()->ExecuteProcedure("NONE", nullptr), EServerError);  // SQLite has no procedures
    return;
  }
  TRef<TTransaction> setup = Transaction();
  // The procedure doubles its first argument into the second, which PostgreSQL hands back because
  // it is declared INOUT.
  setup->ExecuteDDL("CREATE PROCEDURE twice(IN a integer, INOUT b integer) LANGUAGE plpgsql AS $$ BEGIN b := a * 2; END $$",
                    nullptr);
  TRef<IParameters> params(MakeRef<TParameters>());
  params->Add("a", Variant(21));
  // The direction "inout" marks b as a parameter to be written back. Its 0 is replaced by 21 * 2 =
  // 42 in the same parameter object the caller holds, while a keeps its 21.
  params->Add("b", Variant(0), "inout");
  Transaction()->ExecuteProcedure("twice", params);
  EXPECT_EQ(VarToInt64(params->Value("b")), 42);
  EXPECT_EQ(VarToInt64(params->Value("a")), 21);
}

TEST_F(EngineSQL, TheDataStorageLendsInstancesOfTheDriver) {
  // The instances the pool makes are the backend's own.
  TRef<TDataStorage> storage = MakeRef<TDataStorage>();
  storage->SetName("main");
  storage->SetDriverFactory([this](int32_t, std::function<void()> release) {
    // The probe is opened just to learn the database, host and user of the backend. The instance
    // handed to the pool is a separate one, because it must carry the pool's release procedure,
    // which the backend's own driver does not get.
    TRef<TDataDriver> probe = fBackend->Open();
    // The backend's settings with the pool's release procedure.
    return TRef<IDataDriver>(MakeRef<TDataDriver>(test::DriverPath(fBackend->Kind() == "SQLite" ? "kestrova.sqlite"
                                                                                                 : "kestrova.postgresql"),
                                                  probe->DatabaseName(), probe->HostName(), probe->UserName(), "",
                                                  "UTF8", true, 2, "", std::move(release))
                                 .get());
  });
  storage->SetPoolSize(2);
  // The sequence is made on the test's own driver and drawn from the pool at the end, which shows
  // that the pool's instances work on the same database.
  Transaction()->SequenceAdd("POOLSEQ");
  storage->LoadDrivers();
  ASSERT_TRUE(storage->Loaded());
  EXPECT_EQ(storage->Kind(), fBackend->Kind());
  {
    TRef<IDataDriverTransaction> t = storage->AcquireTransaction(nullptr);
    t->Start();
    EXPECT_EQ(Rows(t->ExecuteSQL("select 42 as A", nullptr)), std::vector<std::string>{"42"});
    // The started transaction holds one of the two instances, so one is left. The commit gives it
    // back although t is still in scope, so code that goes on using t after a commit must not
    // count on having the same instance.
    EXPECT_EQ(storage->FreeCount(), 1);
    t->Commit();
    EXPECT_EQ(storage->FreeCount(), 2);  // back in the pool at the commit
  }
  // A sequence that was added and never altered starts at 1.
  EXPECT_EQ(VarToInt64(storage->NextSequenceValue("POOLSEQ")), 1);
}

}  // namespace
}  // namespace kestrova
