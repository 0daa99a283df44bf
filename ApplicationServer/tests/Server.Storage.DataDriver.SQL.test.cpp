// Server.Storage.DataDriver.SQL.test.cpp - the SQL texts the driver transaction writes for
// queries of the query model: selects with paging, aliases and where trees, inserts, updates and
// deletes in their direct and sub-select forms, parameter names, the names it refuses (reserved
// words of SQL among them), and the spelling of the columns of "select *".
#include <gtest/gtest.h>

#include <functional>

#include "Common.ClassDefinition.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Query.h"
#include "Common.Rtl.StringList.h"
#include "FakeDataClass.h"
#include "QueryTestHelpers.h"
#include "FakeDriverTest.h"

namespace kestrova {
namespace {

using Flag = TConditionValue::Flag;
using Flags = TConditionValue::Flags;

using querytest::Array;
using querytest::On;

// The parameters of a statement as "name=value" texts, in list order.
std::vector<std::string> Bound(const TRef<IParameters>& params) {
  // A null list gives the same empty result as a list without entries, so a statement with no
  // parameters can be compared with {}. An unassigned value becomes "<unassigned>", which keeps it
  // apart from an empty text. The order of the list is kept, so a comparison also fails when the
  // right parameters come in another order.
  std::vector<std::string> out;
  for (int32_t i = 0, n = params ? params->Count() : 0; i < n; ++i) {
    TRef<IParameter> p = params->Get(i);
    const Variant v = p->IParameter_GetValue();
    out.push_back(p->IParameter_GetName() + "=" + (v.IsEmpty() ? "<unassigned>" : VarToStr(v)));
  }
  return out;
}

// Base of the tests here. GoogleTest builds a new fixture for each test, so a change to the
// dialect or to the fake columns ends with the test that made it.
class QuerySQL : public ::testing::Test {
protected:
  void SetUp() override {
    // The dialect is reset before the transaction is taken. Tests still change it afterwards
    // through Syntax() and expect the next statement to follow the change, so the transaction has
    // to read it while writing a statement, not once at the start.
    fFake.State().Syntax = test::TestSyntax();
    fTransaction = fFake.Transaction();
  }
  driver::TDriverSyntax& Syntax() { return fFake.State().Syntax; }
  // Wraps the same query object in its reader interface; nothing is run against a database. Each
  // call writes the text anew, so a test may change the dialect between two calls.
  TSQL Select(const TRef<TQuery>& q) { return fTransaction->ReadDataSQL(TRef<IQueryReader>(q.get()), true); }

  test::TFakeDriver fFake;
  TRef<TTransaction> fTransaction;
};

// ---- selects --------------------------------------------------------------------------------------

TEST_F(QuerySQL, APlainQueryOnAnAliasedTable) {
  // The caller's alias C is replaced by a short one, A1. The parameter list exists even when it is
  // empty, while the additional list is null, and callers can tell the two apart. The space that
  // ends the text belongs to the from entry and is compared too.
  TSQL sql = Select(On("CUSTOMER", "C"));
  EXPECT_EQ(sql.SQL, "select\n *\nfrom CUSTOMER A1 ");
  EXPECT_EQ(sql.Params->Count(), 0);
  EXPECT_FALSE(sql.AdditionalParams);
}

// The numbers follow the from entries: O becomes A1, CUSTOMER A2 and R A3. Replacing R first would
// find "R." at the end of "CUSTOMER." and turn CUSTOMER.NAME into CUSTOMEA3.NAME, hence the order
// by length.
TEST_F(QuerySQL, ShortAliasesFollowTheOrderOfAdditionAndTheLongestAliasIsReplacedFirst) {
  TRef<TQuery> q = On("ORDERS", "O");
  q->Join("CUSTOMERS", "CUSTOMER", "inner join")->On("CUSTOMER.ID", "O.CUSTOMER_ID");
  q->Join("REGIONS", "R", "left outer join")->On("R.ID", "CUSTOMER.REGION_ID");
  q->PrepareSelect(std::vector<std::string>{"O.ID", "CUSTOMER.NAME", "R.NAME as REGION"});
  // "R." inside "CUSTOMER." is not the alias R.
  EXPECT_EQ(Select(q).SQL,
            "select\n A1.ID,\n A2.NAME,\n A3.NAME as REGION\nfrom ORDERS A1 \n"
            "inner join CUSTOMERS A2 on (A2.ID=A1.CUSTOMER_ID) \n"
            "left outer join REGIONS A3 on (A3.ID=A2.REGION_ID) ");
}

TEST_F(QuerySQL, AWhereTreeWithAGroup) {
  TRef<TQuery> q = On("T", "A");
  // And() without arguments only sets the word that links the next part, here the bracket.
  // OpenBracket carries the first condition of the group, and the conditions added later stay
  // inside until CloseBracket. The null check binds nothing, so the two values take P0 and P1 and
  // no number is left out.
  q->Where("A.ID", coEqual, Variant(int32_t(5)), {})->And()->OpenBracket("A.N", coLike, Variant("x%"), {});
  q->Or("A.N", coIsNull, Variant(), {})->CloseBracket();
  TSQL sql = Select(q);
  EXPECT_EQ(sql.SQL, "select\n *\nfrom T A1 \nwhere A1.ID = :P0\nand (A1.N like :P1\nor A1.N is null) ");
  EXPECT_EQ(Bound(sql.Params), (std::vector<std::string>{"P0=5", "P1=x%"}));
}

// One row for each way a condition is written. Each row gives the where text and the values bound
// with it, since either can be wrong while the other is right.
TEST_F(QuerySQL, ConditionForms) {
  struct TCase {
    const char* Name;
    TConditionOperator Op;
    Variant Value;
    Flags ValueFlags;
    std::string Where;
    std::vector<std::string> Params;
  };
  // For "between" the upper bound is P0 and the lower one P1, so the pair a, m gives "between :P1
  // AND :P0" with P1=a and P0=m; a single value leaves both bounds unassigned. CaseInsensitive
  // wraps texts only: in the list 1, "b" the number stays :P0 and the text becomes lower(:P1), and
  // an equality with the number 5 has no lower() at all. A value flagged Field is written as a
  // column, A.Y becoming A1.Y, and binds nothing.
  const std::vector<TCase> cases = {
      {"in a list", coIn, Array({3, 4, 5}), {}, "where  A1.X in (:P0, :P1, :P2) ", {"P0=3", "P1=4", "P2=5"}},
      {"in a lowered list", coIn, Array({1, "b"}), {Flag::CaseInsensitive}, "where lower(A1.X) in (:P0, lower(:P1)) ",
       {"P0=1", "P1=b"}},
      {"in one value", coIn, Variant(7), {}, "where  A1.X in (:P0) ", {"P0=7"}},
      {"between one value", coBetween, Variant(7), {}, "where A1.X between :P1 AND :P0",
       {"P0=<unassigned>", "P1=<unassigned>"}},
      {"between a pair", coBetween, Array({"a", "m"}), {Flag::CaseInsensitive},
       "where lower(A1.X) between lower(:P1) AND lower(:P0)", {"P0=m", "P1=a"}},
      {"insensitive number", coEqual, Variant(5), {Flag::CaseInsensitive}, "where A1.X = :P0", {"P0=5"}},
      {"insensitive text", coNotEqual, Variant("Ab"), {Flag::CaseInsensitive}, "where lower(A1.X) <> lower(:P0)",
       {"P0=Ab"}},
      {"a field for a value", coGreaterThan, Variant("A.Y"), {Flag::Field}, "where A1.X > A1.Y", {}},
      {"like", coLike, Variant("a%"), {Flag::CaseInsensitive}, "where lower(A1.X) like lower(:P0)", {"P0=a%"}},
      {"containing", coContaining, Variant("b"), {}, "where instr(A1.X, :P0) > 0", {"P0=b"}},
      {"ends with", coEndsWith, Variant("z"), {Flag::CaseInsensitive}, "where lower(A1.X) like '%' || lower(:P0)",
       {"P0=z"}},
      {"not null", coIsNotNull, Variant(), {}, "where A1.X is not null", {}},
      {"logged user", coLoggedUser, Variant("u1"), {}, "where A1.X = :P0", {"P0=u1"}},
  };
  // A new query for each row makes the numbering start at P0 again, and the row's name in the
  // message tells which form failed.
  for (const TCase& c : cases) {
    TRef<TQuery> q = On("T", "A");
    q->Where("A.X", c.Op, c.Value, c.ValueFlags);
    TSQL sql = Select(q);
    EXPECT_EQ(sql.SQL, "select\n *\nfrom T A1 \n" + c.Where) << c.Name;
    EXPECT_EQ(Bound(sql.Params), c.Params) << c.Name;
  }
}

// The operator needs no value from the caller, as the driver works out both bounds. The interval
// is half open: the lower bound P1 is included and the upper bound P0 is not, so a time at the
// very start of the next day falls outside.
TEST_F(QuerySQL, PeriodsBindTheirTwoBounds) {
  TRef<TQuery> q = On("T", "A");
  q->Where("A.D", coToday, Variant(), {});
  TSQL sql = Select(q);
  EXPECT_EQ(sql.SQL, "select\n *\nfrom T A1 \nwhere A1.D >= :P1 AND A1.D < :P0");
  ASSERT_EQ(sql.Params->Count(), 2);
  // Dates are counted in days, so a whole day is a distance of 1.0. Comparing the distance rather
  // than the bounds keeps the test independent of the day it runs on.
  EXPECT_DOUBLE_EQ(sql.Params->Value("P0").RawDouble() - sql.Params->Value("P1").RawDouble(), 1.0);
}

// The inner query takes its aliases from a series of its own, W1 onwards, so they can't clash with
// A1 outside. C.ID inside it still means the outer table and becomes A1.ID. The outer conditions
// are numbered first: the name gets P1 and the inner total P2, although the total stands earlier
// in the text. The list follows the numbers, not the text.
TEST_F(QuerySQL, AnExistsSubQuerySharesTheParameterNumbering) {
  TRef<TQuery> sub = On("ORDERS", "O");
  sub->Where("O.CUSTOMER", coEqual, Variant("C.ID"), {Flag::Field})->And("O.TOTAL", coGreaterThan, Variant(100), {});
  TRef<TQuery> q = On("CUSTOMER", "C");
  q->Where("C.ACTIVE", coEqual, Variant(true), {})->And()->WhereExists(TRef<IQuery>(sub.get()));
  q->And("C.NAME", coStartsWith, Variant("A"), {});
  TSQL sql = Select(q);
  EXPECT_EQ(sql.SQL,
            "select\n *\nfrom CUSTOMER A1 \nwhere A1.ACTIVE = :P0\nand exists ( select * \nfrom ORDERS W1 \n"
            "where W1.CUSTOMER = A1.ID\nand W1.TOTAL > :P2 ) \nand A1.NAME like :P1 || '%'");
  EXPECT_EQ(Bound(sql.Params), (std::vector<std::string>{"P0=True", "P1=A", "P2=100"}));
}

TEST_F(QuerySQL, ParameterNamesOfTwoFieldsNeverCollide) {
  // Field ID1 with counter 0 and field ID with counter 10 were both "P_ID10".
  TRef<TQuery> q = On("T", "");
  q->Where("ID1", coEqual, Variant(100), {});
  // Nine fillers move the counter on, so that ID is the condition with counter 10 after ID1 with
  // counter 0. Together that makes 11 parameters; a collision would leave fewer in the list or
  // give one field the other's value.
  for (int i = 1; i < 10; ++i) q->And("X", coEqual, Variant(i), {});
  q->And("ID", coEqual, Variant(200), {});
  TSQL sql = Select(q);
  ASSERT_EQ(sql.Params->Count(), 11);
  // Takes the parameter name out of the text right after the colon and looks up its value. The
  // test thus checks what each field is compared with and needs no knowledge of how the names are
  // numbered.
  auto valueAfter = [&](const std::string& head) {
    const size_t at = sql.SQL.find(head);
    EXPECT_NE(at, std::string::npos) << head;
    // The name runs up to the first character that is neither letter nor digit, here the line
    // break or the end of the text. The cast matters because isalnum is undefined for negative
    // char values.
    size_t end = at + head.size();
    while (end < sql.SQL.size() && isalnum(static_cast<unsigned char>(sql.SQL[end]))) ++end;
    return sql.Params->Value(sql.SQL.substr(at + head.size(), end - at - head.size())).RawInt();
  };
  EXPECT_EQ(valueAfter("\nwhere ID1 = :"), 100);
  EXPECT_EQ(valueAfter("\nand ID = :"), 200);
}

// The paging clause can stand after the word select or at the end of the statement, depending on
// which templates the dialect fills. The number replaces the %d of the template.
TEST_F(QuerySQL, PagingUsesTheTemplatesTheDialectHas) {
  TRef<TQuery> q = On("T", "A");
  q->Limit(10)->Offset(20);
  EXPECT_EQ(Select(q).SQL, "select first 10 skip 20\n *\nfrom T A1 ");
  // A dialect with the paging clauses at the end only.
  Syntax().SelectLimit = nullptr;
  Syntax().SelectOffset = u"";
  Syntax().WhereLimit = u"limit %d";
  Syntax().WhereOffset = u"offset %d";
  TRef<TQuery> limited = On("T", "A");
  // Only a limit is set, so the offset template adds nothing. The limit has to come after the
  // order by, because it cuts the sorted rows.
  limited->Where("A.X", coEqual, Variant(1), {})->OrderBy("A.X", "desc")->Limit(10);
  EXPECT_EQ(Select(limited).SQL, "select\n *\nfrom T A1 \nwhere A1.X = :P0\norder by A1.X desc \nlimit 10");
}

TEST_F(QuerySQL, OrderEntriesWithoutADirectionAreLeftOut) {
  TRef<TQuery> q = On("T", "A");
  // An entry counts only with a real direction: A.Z with "none" is dropped like A.X, and the two
  // that remain keep the order in which they were added, without a stray comma.
  q->OrderBy("A.X", "")->OrderBy("A.Y", "desc")->OrderBy("A.Z", "none")->OrderBy("A.W", "asc");
  EXPECT_EQ(Select(q).SQL, "select\n *\nfrom T A1 \norder by A1.Y desc, A1.W asc ");
  TRef<TQuery> unsorted = On("T", "A");
  // When no sort entry is left, the words "order by" go as well; an empty clause would be a syntax
  // error.
  unsorted->OrderBy("A.X", "")->GroupBy("A.X")->GroupBy("A.Y");
  EXPECT_EQ(Select(unsorted).SQL, "select\n *\nfrom T A1 \ngroup by A1.X, A1.Y");
}

TEST_F(QuerySQL, AClassDefinedBySQLKeepsItsOwnSelect) {
  TRef<TQuery> q = On("T", "A");
  // The colon inside the quoted 'a:b' is text and must not be taken for a parameter. The query's
  // own condition is still added after the class's select and is numbered from P0.
  q->Sql()->SetSelect("select * from V where K = 'a:b'");
  q->Where("A.X", coEqual, Variant(1), {});
  // Without from entries there are no aliases to shorten.
  EXPECT_EQ(Select(q).SQL, "select * from V where K = 'a:b'\n\nwhere A.X = :P0");
}

TEST_F(QuerySQL, NamesThatAreNoNamesNeverReachTheText) {
  // Passes only if writing the statement throws EServerError with the expected method and message.
  // ADD_FAILURE records a statement that was written by mistake and lets the remaining cases run.
  auto refused = [&](const TRef<TQuery>& q, const char* what) {
    try {
      Select(q);
      ADD_FAILURE() << what << ": written";
    } catch (const EServerError& e) {
      EXPECT_EQ(e.Method(), "DataStorage.ReadDataSQL") << what;
      EXPECT_NE(e.Message().find("Query refused"), std::string::npos) << e.Message();
    }
  };
  // Each case puts more than a name into another place where the query model takes one: table,
  // alias, condition field, field used as a value, sort direction, join operand and select entry.
  // These parts are written into the text and can't be bound as parameters, so they have to be
  // checked as names.
  refused(On("T; DROP TABLE U", ""), "table");
  refused(On("T", "A B"), "alias");
  TRef<TQuery> field = On("T", "A");
  field->Where("A.X=1 or 1", coEqual, Variant(1), {});
  refused(field, "condition field");
  TRef<TQuery> value = On("T", "A");
  value->Where("A.X", coEqual, Variant("A.Y or 1=1"), {Flag::Field});
  refused(value, "field-name value");
  TRef<TQuery> sort = On("T", "A");
  sort->OrderBy("A.X", "desc, (select 1)");
  refused(sort, "sort order");
  TRef<TQuery> join = On("T", "A");
  join->Join("U", "B", "inner join")->On("B.ID", "A.ID) or (1=1");
  refused(join, "join operand");
  TRef<TQuery> select = On("T", "A");
  select->PrepareSelect(std::vector<std::string>{"A.X, (select PWD from USERS)"});
  refused(select, "select field");
  // A quoted text is a join operand; the alias inside it is left alone.
  TRef<TQuery> literal = On("T", "A");
  literal->Join("U", "B", "inner join")->On("B.ID", "A.ID");
  // Entry 0 is the table T and entry 1 the join with U. JoinOn adds a second condition to that
  // entry, so the result is one bracket: A2.ID=A1.ID and A2.KIND='A.x'.
  literal->FromsObject()->Get(1)->JoinOn("B.KIND", "'A.x'", "and");  // as the row-security joins do
  EXPECT_EQ(Select(literal).SQL, "select\n *\nfrom T A1 \ninner join U A2 on (A2.ID=A1.ID and A2.KIND='A.x') ");
}

TEST_F(QuerySQL, NamesThatAreReservedWordsOfSQLAreRefusedWhereverTheyStand) {
  using TBuild = std::function<void(TQuery&)>;
  // Where names the place for the failure message, Make builds the query, and Word is the reserved
  // word as the message must spell it, in capitals however the query wrote it.
  struct TCase {
    const char* Where;
    std::function<TRef<TQuery>()> Make;
    const char* Word;
  };
  auto on = [](const char* table, const char* alias, TBuild build = {}) {
    // The copy capture is needed because the returned function runs long after this call has
    // ended; references to the arguments would dangle by then.
    return [=] {
      TRef<TQuery> q = On(table, alias);
      // A row without a build step leaves the function empty, and calling an empty std::function
      // throws std::bad_function_call.
      if (build) build(*q);
      return q;
    };
  };
  const std::vector<TCase> cases = {
      {"table", on("Order", "A"), "ORDER"},
      {"table alias", on("T", "user"), "USER"},
      {"select field", on("T", "A", [](TQuery& q) { q.PrepareSelect(std::vector<std::string>{"A.Group"}); }), "GROUP"},
      {"select alias",
       on("T", "A", [](TQuery& q) { q.PrepareSelect(std::vector<std::string>{"A.X as LIMIT"}); }), "LIMIT"},
      {"condition field", on("T", "A", [](TQuery& q) { q.Where("A.end", coEqual, Variant(1), {}); }), "END"},
      {"field-name value",
       on("T", "A", [](TQuery& q) { q.Where("A.X", coEqual, Variant("A.Default"), {Flag::Field}); }), "DEFAULT"},
      {"group field", on("T", "A", [](TQuery& q) { q.GroupBy("A.OFFSET"); }), "OFFSET"},
      {"order field", on("T", "A", [](TQuery& q) { q.OrderBy("A.Values", "asc"); }), "VALUES"},
      {"join operand",
       on("T", "A", [](TQuery& q) { q.Join("U", "B", "inner join")->On("B.ID", "A.Select"); }), "SELECT"},
  };
  // The message has to name the word itself, so a refusal for another reason doesn't pass.
  // Checking the method also shows that the name was stopped when the text was written, not
  // earlier when the query was built.
  for (const TCase& c : cases) {
    try {
      Select(c.Make());
      ADD_FAILURE() << c.Where << ": written";
    } catch (const EServerError& e) {
      EXPECT_EQ(e.Method(), "DataStorage.ReadDataSQL") << c.Where;
      EXPECT_NE(e.Message().find(std::string(c.Word) + ", a reserved word of SQL"), std::string::npos)
          << c.Where << ": " << e.Message();
    }
  }
  TRef<TQuery> insert = On("T", "");
  // Column names of an insert go through the same check, in another method of the transaction;
  // "Index" is refused there in mixed case too.
  insert->ProcessParameters({{"ID", "a"}, {"Index", 1}}, true);
  EXPECT_THROW(fTransaction->InsertDataSQL(TRef<IQueryReader>(insert.get()), true), EServerError);
  // Names that only hold such a word are names like any other; so is an aggregate.
  TRef<TQuery> plain = On("ORDERS", "A");
  // The namespace is written out because the fixture's own Select hides the function of that name.
  // ORDERS, USER_ID, Grouped and SELECTION each contain a reserved word, yet only a whole name
  // counts.
  plain->PrepareSelect(std::vector<TQuerySelect>{kestrova::Select(nullptr, "A", "USER_ID", "Grouped", "", "count")});
  plain->Where("A.SELECTION", coEqual, Variant(1), {});
  EXPECT_EQ(Select(plain).SQL,
            "select\n count(A1.USER_ID)  as Grouped\nfrom ORDERS A1 \nwhere A1.SELECTION = :P0");
  // The lookup ignores case and returns the word in capitals, the form that the messages quote.
  EXPECT_EQ(SqlReservedWord("oRdEr"), "ORDER");
  EXPECT_EQ(SqlReservedWord("ORDERS"), "");
  EXPECT_EQ(SqlReservedWord(""), "");
}

TEST_F(QuerySQL, ValuesOfPasswordColumnsAreMarkedForTheLog) {
  TRef<TQuery> q = On("SYS$GRANTEE", "G");
  // PWD is added first but gets P1, and NAME gets P0. Numbers don't follow the order of adding, so
  // the two are fetched by name here. Only the kind of the parameter marks the secret; the
  // statement text is the same as for other columns.
  q->Where("G.PWD", coEqual, Variant("secret"), {})->And("G.NAME", coEqual, Variant("u"), {});
  TSQL sql = Select(q);
  EXPECT_EQ(sql.Params->Get("P1")->IParameter_GetKind(), kSecretParameterKind);
  EXPECT_EQ(sql.Params->Get("P0")->IParameter_GetKind(), "");
}

// ---- bare names of a class made of several tables ----------------------------------------------

// A class NOTE below a root class DATA: its select joins both tables, each with an ID, so a bare
// name is written with the table that holds its field.
class ClassOfTwoTables : public QuerySQL {
protected:
  void SetUp() override {
    // This override replaces the base version, so it has to call it; otherwise there would be no
    // dialect and no transaction.
    QuerySQL::SetUp();
    fData->AddField("ID");
    fData->AddField("CLS");
    fData->AddField("CDAT");
    fData->AddField("MDAT");
    fNote->AddField("TITLE");
    // The base class makes the driver put DATA before NOTE and join them on ID. ID, CLS, CDAT and
    // MDAT are declared only on DATA, so their bare names belong to A1, and TITLE belongs to A2.
    fNote->SetBaseClass(TRef<IDataClass>(fData.get()));
  }
  // Builds the query from the data class instead of a table name. That is what gives the driver
  // the field lists to look bare names up in; a query made with On has none.
  TRef<TQuery> Notes(const std::string& alias = "") {
    return MakeRef<TQuery>(nullptr, std::vector<TRef<IStorage>>{}, TRef<IDataClass>(fNote.get()), alias, false);
  }

  // Both classes are created with the fixture, before SetUp fills them, and stay alive as long as
  // the queries of the test use them.
  TRef<TFakeDataClass> fData = MakeRef<TFakeDataClass>("DATA");
  TRef<TFakeDataClass> fNote = MakeRef<TFakeDataClass>("NOTE");
};

TEST_F(ClassOfTwoTables, ABareNameTakesTheTableOfItsField) {
  const std::string from = "select\n *\nfrom DATA A1 \ninner join NOTE A2 on (A1.ID=A2.ID) ";
  struct TCase {
    const char* Name;
    std::function<void(TQuery&)> Build;
    std::string Rest;
  };
  // The lookup ignores case but the text keeps the caller's spelling: "title" becomes A2.title. A
  // name found in no field, such as ACL, is left bare and is no error, so it is up to the database
  // to know it. A qualified name is not looked up at all; only its table changes to the short
  // alias, as in NOTE.ID to A2.ID. Values flagged Field, brackets and sort entries follow the same
  // rules.
  const std::vector<TCase> cases = {
      {"the key", [](TQuery& q) { q.Where("ID", coEqual, Variant("a"), {}); }, "\nwhere A1.ID = :P0"},
      {"a name both tables could hold", [](TQuery& q) { q.Where("CLS", coEqual, Variant("c"), {}); },
       "\nwhere A1.CLS = :P0"},
      {"a field of the class's own table, spelled otherwise",
       [](TQuery& q) { q.Where("title", coLike, Variant("t%"), {}); }, "\nwhere A2.title like :P0"},
      {"a qualified name stays as written",
       [](TQuery& q) { q.Where("NOTE.ID", coEqual, Variant("a"), {})->And("DATA.CLS", coIsNull, Variant(), {}); },
       "\nwhere A2.ID = :P0\nand A1.CLS is null"},
      {"a name no field has stays bare", [](TQuery& q) { q.Where("ACL", coIsNotNull, Variant(), {}); },
       "\nwhere ACL is not null"},
      {"a field for a value", [](TQuery& q) { q.Where("CDAT", coLessThan, Variant("MDAT"), {Flag::Field}); },
       "\nwhere A1.CDAT < A1.MDAT"},
      {"inside a bracket",
       [](TQuery& q) {
         // Both conditions use ID, and each gets its own table prefix and its own number, P0 and
         // P1. The first condition binds nothing and uses up no number.
         q.Where("TITLE", coIsNotNull, Variant(), {})->And()->OpenBracket("ID", coEqual, Variant("a"), {});
         q.Or("ID", coEqual, Variant("b"), {})->CloseBracket();
       },
       "\nwhere A2.TITLE is not null\nand (A1.ID = :P0\nor A1.ID = :P1) "},
      {"sorting", [](TQuery& q) { q.OrderBy("MDAT", "desc")->OrderBy("TITLE", "asc")->OrderBy("NOTE.ID", "asc"); },
       "\norder by A1.MDAT desc, A2.TITLE asc, A2.ID asc "},
  };
  for (const TCase& c : cases) {
    TRef<TQuery> q = Notes();
    c.Build(*q);
    EXPECT_EQ(Select(q).SQL, from + c.Rest) << c.Name;
  }
}

TEST_F(ClassOfTwoTables, ASummaryGroupsAndCountsByTheTablesOfItsFields) {
  TRef<TQuery> q = Notes("d");
  // MDAT is a column of DATA and here also the name given to count(ID). The two meanings clash in
  // having and order by, which this test is about.
  q->PrepareSelect(std::vector<TQuerySelect>{kestrova::Select(nullptr, "", "CLS", "", "", ""),
                                             kestrova::Select(nullptr, "", "ID", "MDAT", "", "count")});
  q->Where("TITLE", coIsNotNull, Variant(), {})->GroupBy("CLS");
  // MDAT here is the count of the result, not the column.
  q->Having("MDAT", coLessThan, Variant(9), {});
  // Sorting follows the count as well, so the name stays bare. With the prefix it would read
  // A1.MDAT, a column that is not in the group by. CLS in the group by is no result name of its
  // own and does get A1.
  q->OrderBy("MDAT", "desc");
  EXPECT_EQ(Select(q).SQL,
            "select\n A1.CLS,\n count(A1.ID)  as MDAT\nfrom DATA A1 \ninner join NOTE A2 on (A1.ID=A2.ID) "
            "\nwhere A2.TITLE is not null\ngroup by A1.CLS\nhaving MDAT < :P0\norder by MDAT desc ");
}

TEST_F(ClassOfTwoTables, WhereTheNamesAreNotInDoubtTheyStayBare) {
  // A class of one table.
  TRef<TQuery> data = MakeRef<TQuery>(nullptr, std::vector<TRef<IStorage>>{}, TRef<IDataClass>(fData.get()), "", false);
  // With one table in the from clause a bare ID can only mean that table, so no prefix is added,
  // although the query is built on a class.
  data->Where("ID", coEqual, Variant("a"), {})->OrderBy("MDAT", "asc");
  EXPECT_EQ(Select(data).SQL, "select\n *\nfrom DATA A1 \nwhere ID = :P0\norder by MDAT asc ");
  // A class with its own select.
  TRef<TQuery> own = Notes();
  // The tables behind a class's own select are unknown to the driver, so a prefix such as A1 would
  // point to an alias that the text doesn't have.
  own->Sql()->SetSelect("select * from V");
  own->Where("ID", coEqual, Variant("a"), {});
  EXPECT_EQ(Select(own).SQL, "select * from V\n\nwhere ID = :P0");
  // A query on tables, not on a class.
  TRef<TQuery> tables = On("DATA", "");
  tables->Join("NOTE", "", "inner join")->On("DATA.ID", "NOTE.ID");
  tables->Where("TITLE", coEqual, Variant("t"), {});
  EXPECT_EQ(Select(tables).SQL, "select\n *\nfrom DATA A1 \ninner join NOTE A2 on (A1.ID=A2.ID) \nwhere TITLE = :P0");
  // Updates and deletes on the key write one statement per table, whose names are its own.
  TRef<TQuery> update = Notes();
  update->Where("ID", coEqual, Variant("a"), {});
  // Only NOTE is registered as a table to write, so there is one statement. The condition on the
  // key can be used on NOTE directly, without a key select and without aliases.
  update->TablesObject()->Add("NOTE", "")->AddValue("TITLE", Variant("t"), false);
  std::vector<TSQL> sqls = fTransaction->UpdateDataSQL(TRef<IQueryReader>(update.get()), true);
  ASSERT_EQ(sqls.size(), 1u);
  EXPECT_EQ(sqls[0].SQL, "update NOTE\n   set TITLE=:P1\nwhere ID = :P0");
}

TEST_F(ClassOfTwoTables, TheKeysOfAnUpdateOrDeleteAreSelectedWithQualifiedNames) {
  TRef<TQuery> q = Notes();
  // Neither condition is on the key, so the rows have to be found through the joined select first.
  // The two tables registered below decide which deletes follow.
  q->Where("TITLE", coEqual, Variant("t"), {})->And("CLS", coEqual, Variant("c"), {});
  q->TablesObject()->Add("DATA", "");
  q->TablesObject()->Add("NOTE", "");
  std::vector<TSQL> sqls = fTransaction->DeleteDataSQL(TRef<IQueryReader>(q.get()), true);
  // Four statements for two tables: create the key table, one delete for each table, then drop it.
  // The name of the key table varies, so only the text from " as " on is compared here.
  ASSERT_EQ(sqls.size(), 4u);
  EXPECT_EQ(sqls[0].SQL.substr(sqls[0].SQL.find(" as ")),
            " as select A1.ID\n\tfrom DATA A1 \n\tinner join NOTE A2 on (A1.ID=A2.ID) \n\twhere A2.TITLE = :P1\n\tand "
            "A1.CLS = :P0");
}

// The key select of a class's tables joins them all: the first delete would leave the later ones no
// rows to find (a where-delete of a class below SYS$DATA left its SYS$DATA rows behind), so the keys
// are kept in a temporary table first. A delete without a condition takes only the class's own rows,
// where it emptied the base tables of every class, and a limit or an offset reaches the key select.
TEST_F(ClassOfTwoTables, ADeleteOfTheClassesTablesKeepsTheKeysOfItsRowsFirst) {
  // The limit is moved to the end of the statement, so that the expected key select shows it in
  // its own line after the order by.
  Syntax().WhereLimit = u"limit %d";
  Syntax().SelectLimit = nullptr;
  const std::string from = "select A1.ID\n\tfrom DATA A1 \n\tinner join NOTE A2 on (A1.ID=A2.ID) ";
  struct TCase {
    const char* Name;
    std::function<void(TQuery&)> Build;
    std::string KeySelect;
  };
  // The three rows differ only in the tail of the key select. The limit must stand there and not
  // in the deletes: there it picks one key, and both tables then lose the rows of that same key.
  const std::vector<TCase> cases = {
      {"a condition", [](TQuery& q) { q.Where("TITLE", coEqual, Variant("t"), {}); }, from + "\n\twhere A2.TITLE = :P0"},
      {"no condition", [](TQuery&) {}, from},
      {"a limit alone", [](TQuery& q) { q.OrderBy("TITLE", "asc")->Limit(1); },
       from + "\n\torder by A2.TITLE asc \n\tlimit 1"},
  };
  for (const TCase& c : cases) {
    TRef<TQuery> q = Notes();
    c.Build(*q);
    q->TablesObject()->Add("DATA", "");
    q->TablesObject()->Add("NOTE", "");
    const std::vector<TSQL> sqls = fTransaction->DeleteDataSQL(TRef<IQueryReader>(q.get()), true);
    ASSERT_EQ(sqls.size(), 4u) << c.Name;
    const std::string create = sqls[0].SQL;
    // rfind with start 0 tests for a prefix. It is an assertion because the next step cuts the
    // name out at a fixed position and needs this beginning to be there.
    ASSERT_EQ(create.rfind("create temporary table KS_DELETE_KEYS_", 0), 0u) << c.Name;
    // "create temporary table " has 23 characters, so the name starts at 23 and ends at the next
    // space. For KS_DELETE_KEYS_7 that space is at 39, which gives 39 - 23 = 16 characters.
    const std::string held = create.substr(23, create.find(' ', 23) - 23);
    EXPECT_EQ(create, "create temporary table " + held + " as " + c.KeySelect) << c.Name;
    // Both deletes read the keys from the same table, so the second still finds them after the
    // first has removed the DATA rows that the join needs. The drop has to be the last statement.
    EXPECT_EQ(sqls[1].SQL, "delete from DATA where ID in ( select ID from " + held + " )") << c.Name;
    EXPECT_EQ(sqls[2].SQL, "delete from NOTE where ID in ( select ID from " + held + " )") << c.Name;
    EXPECT_EQ(sqls[3].SQL, "drop table " + held) << c.Name;
  }
  // One table with a limit: its keys are selected in the statement itself.
  TRef<TQuery> single = On("T", "A");
  // With a single table no later delete depends on the rows, so no key table is needed. The limit
  // still rules out the direct form, and the key select goes into the statement.
  single->Limit(2);
  single->TablesObject()->Add("T", "A");
  const std::vector<TSQL> sqls = fTransaction->DeleteDataSQL(TRef<IQueryReader>(single.get()), true);
  ASSERT_EQ(sqls.size(), 1u);
  EXPECT_EQ(sqls[0].SQL, "delete from T where ID in ( select A1.ID\n\tfrom T A1 \n\tlimit 2 )");
}

TEST_F(ClassOfTwoTables, AnExistsSubQueryOnTheClassQualifiesWithItsOwnTables) {
  TRef<TQuery> sub = Notes();
  // CLS is looked up in the tables of the inner class and becomes W1.CLS, while O.KIND carries the
  // outer alias and becomes A1.KIND. Mixing up the two series would compare the inner table with
  // itself.
  sub->Where("CLS", coEqual, Variant("O.KIND"), {Flag::Field});
  TRef<TQuery> q = On("ORDERS", "O");
  q->WhereExists(TRef<IQuery>(sub.get()));
  EXPECT_EQ(Select(q).SQL,
            "select\n *\nfrom ORDERS A1 \nwhere exists ( select * \nfrom DATA W1 \ninner join NOTE W2 on "
            "(W1.ID=W2.ID) \nwhere W1.CLS = A1.KIND ) ");
}

// A joined class of two tables comes as its top table without a condition, then its own table;
// PostgreSQL refuses a join without a condition, so the two are written as one nested join that
// the join's condition follows, for every kind of join.
TEST_F(ClassOfTwoTables, AJoinedClassNestsItsTablesBeforeTheConditionOfTheJoin) {
  // The loop variable is a std::string, not a const char*, so the expected text can be put
  // together with +.
  for (const std::string kind : {"inner join", "left outer join", "full join"}) {
    TRef<TQuery> q = On("ORDERS", "O");
    // The tables of a joined class are addressed by alias and table name, N_DATA and N_NOTE. They
    // take the next short aliases in from order, A2 for DATA and A3 for NOTE. The link between the
    // two stays inside the bracket and the condition of the join follows it.
    q->Join(TRef<IDataClass>(fNote.get()), "N", kind)->On("N_NOTE.TITLE", "O.NAME")->On("N_DATA.CLS", "O.KIND", "and");
    EXPECT_EQ(Select(q).SQL, "select\n *\nfrom ORDERS A1 \n" + kind +
                                 " ( DATA A2 \ninner join NOTE A3 on (A2.ID=A3.ID) ) on (A3.TITLE=A1.NAME and "
                                 "A2.CLS=A1.KIND) ")
        << kind;
  }
  // A condition that starts negated nests too, its negation kept (PostgreSQL refused the flat form).
  TRef<TQuery> negated = On("ORDERS", "O");
  // The third argument "not" negates this first condition; it has to move out of the nested part
  // together with its operand.
  negated->Join(TRef<IDataClass>(fNote.get()), "N", "inner join")->On("N_NOTE.TITLE", "O.NAME", "not");
  EXPECT_EQ(Select(negated).SQL, "select\n *\nfrom ORDERS A1 \ninner join ( DATA A2 \ninner join NOTE A3 on "
                                 "(A2.ID=A3.ID) ) on (not A3.TITLE=A1.NAME) ");
  // With no condition of the join's own, or one bound by "or", the entries stay as they were.
  TRef<TQuery> bare = On("ORDERS", "O");
  bare->Join(TRef<IDataClass>(fNote.get()), "N", "inner join");
  EXPECT_EQ(Select(bare).SQL,
            "select\n *\nfrom ORDERS A1 \ninner join DATA A2 \ninner join NOTE A3 on (A2.ID=A3.ID) ");
  TRef<TQuery> either = On("ORDERS", "O");
  // An "or" can't be moved outside the bracket: "A2.ID=A3.ID or A3.TITLE=A1.NAME" would turn into
  // two conditions that must both hold, and other rows would be found.
  either->Join(TRef<IDataClass>(fNote.get()), "N", "inner join")->On("N_NOTE.TITLE", "O.NAME", "or");
  EXPECT_EQ(Select(either).SQL, "select\n *\nfrom ORDERS A1 \ninner join DATA A2 \ninner join NOTE A3 on "
                                "(A2.ID=A3.ID or A3.TITLE=A1.NAME) ");
}

// ---- insert, update, delete -----------------------------------------------------------------------

TEST_F(QuerySQL, InsertOneStatementPerTable) {
  TRef<TQuery> q = On("T", "");
  // Parameters of an insert carry the column names instead of numbers, so the list reads A=1, B=x
  // in column order.
  q->ProcessParameters({{"A", Variant(1)}, {"B", Variant("x")}}, true);
  std::vector<TSQL> sqls = fTransaction->InsertDataSQL(TRef<IQueryReader>(q.get()), true);
  ASSERT_EQ(sqls.size(), 1u);
  EXPECT_EQ(sqls[0].SQL, "insert into T\n( A,  B )\nvalues \n( :A, :B )");
  EXPECT_EQ(Bound(sqls[0].Params), (std::vector<std::string>{"A=1", "B=x"}));

  TRef<TQuery> two = On("T1", "");
  // One statement is written for each registered table, in the order they were added. Each has a
  // list of its own that holds only its own columns.
  two->TablesObject()->Add("T1", "")->AddValue("A", Variant(1), false);
  two->TablesObject()->Add("T2", "")->AddValue("B", Variant(2), false);
  sqls = fTransaction->InsertDataSQL(TRef<IQueryReader>(two.get()), true);
  ASSERT_EQ(sqls.size(), 2u);
  EXPECT_EQ(sqls[1].SQL, "insert into T2\n( B )\nvalues \n( :B )");
  EXPECT_EQ(Bound(sqls[0].Params), (std::vector<std::string>{"A=1"}));
  EXPECT_EQ(Bound(sqls[1].Params), (std::vector<std::string>{"B=2"}));
}

// The text of an insert is written once for a table and its columns: a later insert of the same
// names takes that text with its own values, and any other names (another order, another spelling,
// a secret column, a refused name) are written and checked as the first time.
TEST_F(QuerySQL, AnInsertOfTheSameColumnsAgainTakesItsTextWithItsOwnValues) {
  // Builds a new query for each call, so a repeated text can't come from a query object that was
  // used before. ASSERT macros need a function that returns void, hence EXPECT here and the check
  // for an empty result before the first entry is taken.
  const auto insert = [&](const std::vector<std::pair<const char*, Variant>>& values) {
    TRef<TQuery> q = On("SHAPES", "");
    TQueryTable* table = q->TablesObject()->Add("SHAPES", "");
    for (const auto& [name, value] : values) table->AddValue(name, value, false);
    std::vector<TSQL> sqls = fTransaction->InsertDataSQL(TRef<IQueryReader>(q.get()), true);
    EXPECT_EQ(sqls.size(), 1u);
    return sqls.empty() ? TSQL{} : sqls[0];
  };
  const TSQL first = insert({{"SIDES", Variant(3)}, {"NAME", Variant("triangle")}});
  const TSQL again = insert({{"SIDES", Variant(4)}, {"NAME", Variant("square")}});
  EXPECT_EQ(again.SQL, first.SQL);
  EXPECT_EQ(Bound(again.Params), (std::vector<std::string>{"SIDES=4", "NAME=square"}));
  // The text may be shared but the list may not: with one common list the second insert would
  // change the values of the first, 3 and triangle, before it is run.
  EXPECT_NE(first.Params.get(), again.Params.get());

  struct TCase {
    std::vector<std::pair<const char*, Variant>> Values;
    const char* SQL;
  } cases[] = {
      {{{"NAME", Variant("circle")}, {"SIDES", Variant(0)}}, "insert into SHAPES\n( NAME,  SIDES )\nvalues \n( :NAME, :SIDES )"},
      {{{"Sides", Variant(5)}, {"NAME", Variant("pentagon")}}, "insert into SHAPES\n( Sides,  NAME )\nvalues \n( :Sides, :NAME )"},
      {{{"SIDES", Variant(6)}}, "insert into SHAPES\n( SIDES )\nvalues \n( :SIDES )"},
  };
  // The first round writes each text and the second asks for it again. Running through the whole
  // table in between shows that the texts of similar column sets are not mixed up, such as SIDES,
  // NAME and NAME, SIDES.
  for (int round = 0; round < 2; ++round)
    for (const TCase& c : cases) {
      const TSQL sql = insert(c.Values);
      EXPECT_EQ(sql.SQL, c.SQL);
      ASSERT_EQ(sql.Params->Count(), static_cast<int32_t>(c.Values.size()));
      // Values are compared by position, as the k-th parameter has to belong to the k-th column. A
      // text taken for another column order would show up here as swapped values.
      for (size_t k = 0; k < c.Values.size(); ++k)
        EXPECT_EQ(VarToStr(sql.Params->Value(static_cast<int32_t>(k))), VarToStr(c.Values[k].second)) << c.SQL;
    }

  // A secret column stays secret however often its text is taken; a refused name is refused each time.
  for (int round = 0; round < 2; ++round) {
    // The mark sits on the parameter, and each insert gets new parameters. It therefore has to be
    // set again when the text is reused, or the password would lose its mark from the second
    // insert on.
    const TSQL secret = insert({{"NAME", Variant("lock")}, {"PWD", Variant("s3cret")}});
    ASSERT_EQ(secret.Params->Count(), 2);
    EXPECT_EQ(secret.Params->Get(0)->IParameter_GetKind(), "");
    EXPECT_EQ(secret.Params->Get(1)->IParameter_GetKind(), kSecretParameterKind);
    try {
      // The second round shows that a refused set of names is not remembered as a valid text.
      insert({{"NAME", Variant("n")}, {"Index", Variant(1)}});
      ADD_FAILURE() << "a reserved column name was written";
    } catch (const EServerError& e) {
      EXPECT_NE(e.Message().find("INDEX, a reserved word of SQL"), std::string::npos) << e.Message();
    }
  }
}

TEST_F(QuerySQL, AClassWithItsOwnStatementsSharesOneParameterList) {
  TRef<TQuery> q = On("T1", "");
  // The statements are used as given, one result for each. The driver can't tell which value
  // belongs to which of them, so the values of both tables go into one list, and each result
  // refers to that same list. Changing a value through one statement changes it for the other.
  q->Sql()->SetUpdate({"update X set A = :A", "update Y set B = :B"});
  q->TablesObject()->Add("T1", "")->AddValue("A", Variant(1), false);
  q->TablesObject()->Add("T2", "")->AddValue("B", Variant(2), false);
  std::vector<TSQL> sqls = fTransaction->UpdateDataSQL(TRef<IQueryReader>(q.get()), true);
  ASSERT_EQ(sqls.size(), 2u);
  EXPECT_EQ(sqls[0].SQL, "update X set A = :A");
  EXPECT_EQ(sqls[0].Params.get(), sqls[1].Params.get());
  EXPECT_EQ(Bound(sqls[1].Params), (std::vector<std::string>{"A=1", "B=2"}));
}

TEST_F(QuerySQL, UpdateOnTheKeyIsDirect) {
  TRef<TQuery> q = On("T", "A");
  // The only condition is on ID of the table to be written, so it can stand in the update itself
  // and the values and the key share one list. The numbers don't follow the text: NAME is set from
  // P1, CITY from P0, and the key is P2.
  q->Where("A.ID", coEqual, Variant(5), {});
  TQueryTable* table = q->TablesObject()->Add("T", "A");
  table->AddValue("NAME", Variant("n"), false);
  table->AddValue("CITY", Variant("c"), false);
  std::vector<TSQL> sqls = fTransaction->UpdateDataSQL(TRef<IQueryReader>(q.get()), true);
  ASSERT_EQ(sqls.size(), 1u);
  EXPECT_EQ(sqls[0].SQL, "update T A1 \n   set NAME=:P1,\n       CITY=:P0\nwhere A1.ID = :P2");
  EXPECT_EQ(Bound(sqls[0].Params), (std::vector<std::string>{"P0=c", "P1=n", "P2=5"}));
  EXPECT_FALSE(sqls[0].AdditionalParams);
}

TEST_F(QuerySQL, UpdateThroughAJoinSelectsTheKeys) {
  // Returns a new query each time, so both dialect forms start from the same state.
  auto query = [] {
    TRef<TQuery> q = On("ORDERS", "O");
    q->Join("CUSTOMERS", "C", "inner join")->On("C.ID", "O.CUSTOMER");
    q->Where("C.CITY", coEqual, Variant("Bern"), {});
    q->TablesObject()->Add("ORDERS", "O")->AddValue("STATE", Variant("late"), false);
    return q;
  };
  const std::string keys =
      "select A1.ID\n\tfrom ORDERS A1 \n\tinner join CUSTOMERS A2 on (A2.ID=A1.CUSTOMER) \n\twhere A2.CITY = :P0";
  TRef<TQuery> q = query();
  std::vector<TSQL> sqls = fTransaction->UpdateDataSQL(TRef<IQueryReader>(q.get()), true);
  ASSERT_EQ(sqls.size(), 1u);
  // The condition needs a second table, so the rows are chosen by their keys. The values to set
  // move to the additional list under their column names, while the values of the key select stay
  // numbered in the main list; :STATE and :P0 come from different lists.
  EXPECT_EQ(sqls[0].SQL, "\tupdate ORDERS U1 \n\t   set STATE=:STATE\nwhere ID in \n(" + keys + ")");
  EXPECT_EQ(Bound(sqls[0].Params), (std::vector<std::string>{"P0=Bern"}));
  EXPECT_EQ(Bound(sqls[0].AdditionalParams), (std::vector<std::string>{"STATE=late"}));

  // A dialect with merge takes the same key select as source S and matches it with target T on ID.
  // The set part and its parameter keep their form.
  Syntax().MergeSupport = 1;
  TRef<TQuery> merged = query();
  sqls = fTransaction->UpdateDataSQL(TRef<IQueryReader>(merged.get()), true);
  ASSERT_EQ(sqls.size(), 1u);
  EXPECT_EQ(sqls[0].SQL, "merge into ORDERS T\nusing ( " + keys +
                             " ) S \non (T.ID = S.ID)\nwhen matched then\n\tupdate    set STATE=:STATE");
}

TEST_F(QuerySQL, DeleteDirectAndThroughTheKeys) {
  TRef<TQuery> q = On("T", "A");
  q->Where("A.ID", coEqual, Variant(5), {});
  q->TablesObject()->Add("T", "A");
  // A condition on the key is valid for each registered table that shares the key, so it is
  // repeated for T_LOG with the alias A0. Both statements use one parameter list, because they
  // have the same condition.
  q->TablesObject()->Add("T_LOG", "A");
  std::vector<TSQL> sqls = fTransaction->DeleteDataSQL(TRef<IQueryReader>(q.get()), true);
  ASSERT_EQ(sqls.size(), 2u);
  EXPECT_EQ(sqls[0].SQL, "delete from T A0 \nwhere A0.ID = :P0");
  EXPECT_EQ(sqls[1].SQL, "delete from T_LOG A0 \nwhere A0.ID = :P0");
  EXPECT_EQ(sqls[0].Params.get(), sqls[1].Params.get());
  EXPECT_EQ(Bound(sqls[0].Params), (std::vector<std::string>{"P0=5"}));

  TRef<TQuery> joined = On("ORDERS", "O");
  joined->Join("CUSTOMERS", "C", "inner join")->On("C.ID", "O.CUSTOMER");
  joined->Where("C.CITY", coEqual, Variant("Bern"), {});
  // Only ORDERS is registered, so the joined CUSTOMERS serves to find the rows and loses none. For
  // one table the key select can stand inside the delete.
  joined->TablesObject()->Add("ORDERS", "O");
  sqls = fTransaction->DeleteDataSQL(TRef<IQueryReader>(joined.get()), true);
  ASSERT_EQ(sqls.size(), 1u);
  EXPECT_EQ(sqls[0].SQL,
            "delete from ORDERS where ID in ( select A1.ID\n\tfrom ORDERS A1 \n\tinner join CUSTOMERS A2 on "
            "(A2.ID=A1.CUSTOMER) \n\twhere A2.CITY = :P0 )");
}

TEST_F(QuerySQL, ReadSQLsGivesEveryStatement) {
  TRef<TQuery> q = On("T", "A");
  q->Where("A.ID", coEqual, Variant(5), {});
  q->TablesObject()->Add("T", "A")->AddValue("N", Variant(1), false);
  // Gives the four kinds of statement for one query at once. One registered table with one value
  // is enough for an insert, an update and a delete, each list holding one entry.
  TSQLs sqls = fTransaction->ReadSQLs(TRef<IQueryReader>(q.get()), true);
  EXPECT_EQ(sqls.Select.SQL, "select\n *\nfrom T A1 \nwhere A1.ID = :P0");
  ASSERT_EQ(sqls.Insert.size(), 1u);
  ASSERT_EQ(sqls.Update.size(), 1u);
  ASSERT_EQ(sqls.Delete.size(), 1u);
  EXPECT_EQ(sqls.Delete[0].SQL, "delete from T A0 \nwhere A0.ID = :P0");
}

// ---- the spelling of "select *" -------------------------------------------------------------------

TEST_F(QuerySQL, ColumnsOfSelectStarTakeTheSpellingOfTheDataClass) {
  TRef<TFakeDataClass> customer = MakeRef<TFakeDataClass>("CUSTOMER");
  customer->AddField("Name");
  customer->AddField("eMail");
  TRef<TQuery> q = MakeRef<TQuery>(nullptr, std::vector<TRef<IStorage>>{}, TRef<IDataClass>(customer.get()), "", false);
  // The statement has to be written by the transaction first, since it is this text that is later
  // recognised as a select on the class.
  TSQL sql = Select(q);
  // The fake driver reports its columns in small letters. Name and eMail are matched without
  // regard to case and take the spelling of the class; id comes back as ID although the test adds
  // no such field, and other, which the class doesn't have, stays as it is.
  fFake.State().Columns = {u"id", u"name", u"email", u"other"};
  fTransaction->Start();
  TRef<IData> data = fTransaction->ExecuteSQL(sql.SQL, sql.Params, sql.AdditionalParams);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->GetFields()->CommaText(), "ID,Name,eMail,other");
  // Statements the engine did not write keep the names the database gives.
  data = fTransaction->ExecuteSQL("select * from CUSTOMER", nullptr);
  EXPECT_EQ(data->GetFields()->CommaText(), "id,name,email,other");
}

}  // namespace
}  // namespace kestrova
