// The query object model: joins and their predicates with the checks of On, where and having
// trees with bind words, brackets, exists nodes and relative dates, nodes that follow query
// parameters, conversion of condition and sort lists, select texts, value tables, the
// verifications, the execute-once rule and the executors' base messages, and the lifetimes of
// queries, sub-queries and nodes held elsewhere.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Common.Condition.h"
#include "Common.Parameters.h"
#include "Common.Query.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Sorting.h"
#include "TestConditionClock.h"
#include "TestErrorOf.h"

using namespace kestrova;
using kestrova::test::ErrorOf;
using kestrova::test::TFixedConditionClock;
using Flag = TConditionValue::Flag;

namespace {

//! An executor that counts what it is asked to run.
class TRecordingQuery : public TQuery {
public:
  using TQuery::TQuery;
  // Each override touches one counter, so a test can tell an operation that was refused (counter
  // unchanged) from one that reached its executor. The overrides also take the place of the base
  // methods, which end with "is not implemented".
  int Reads = 0;
  int Inserts = 0;
  int Updates = 0;
  int Deletes = 0;
  // An empty list is enough for a select to finish without error, so the tests look at the count
  // of reads and at the prepared query, not at rows.
  std::vector<TRef<IData>> ReadDataMany() override {
    ++Reads;
    return {};
  }
  void InsertData() override { ++Inserts; }
  void UpdateData() override { ++Updates; }
  void DeleteData() override { ++Deletes; }
};

// Makes a query whose from entry 0 is the given table. It has no storages, and the closing true is
// the security flag that a sub-query later takes over from its parent.
TRef<TQuery> TableQuery(const std::string& table, const std::string& alias = "") {
  return MakeRef<TQuery>(nullptr, std::vector<TRef<IStorage>>{}, table, alias, true);
}

// "bind:table.field op value" of each child of a node, brackets as "bind(...)".
std::string Tree(const TRef<IWhereReader>& node) {
  // Recurses into brackets and prints children in list order. A first child normally has an empty
  // bind word, so its text starts with a bare colon: A = 1 or (B like x) gives ":A equal 1 or:(:B
  // like x)".
  std::string text;
  for (int32_t i = 0; i < node->Count(); ++i) {
    TRef<IWhereReader> c = node->ByIndex(i);
    if (i) text += " ";
    text += c->Bind() + ":";
    // Asked before field and count, so an exists node prints as one word and its sub-query is not
    // entered. That keeps the recursion finite even where a query is its own sub-query.
    if (c->Exists()) {
      // A bracket is known by an empty field together with children. An empty bracket would fall
      // through to the last branch and print like a condition without a field.
      text += "exists";
    } else if (c->Field().empty() && c->Count() > 0) {
      text += "(" + Tree(c) + ")";
    } else {
      // An array prints as its element count, so a coIn pair of 1 and 2 shows as "[2]" whatever
      // its elements are. Null gets its own word, to stay apart from an empty string.
      const Variant v = c->Value();
      text += (c->Table().empty() ? "" : c->Table() + ".") + c->Field() + " " +
              ConditionOperatorToSerializationString(c->Condition()) + " " +
              (v.IsArray() ? "[" + std::to_string(v.ArrayCount()) + "]" : v.IsNull() ? "null" : VarToStr(v));
    }
  }
  return text;
}

// The local and UTC times lie one hour apart on the same day, so a result of 9:30 or 10:30 shows
// which of the two an operator reads, while both give the same date.
const TDateTime kNow = EncodeDateTime(2024, 3, 13, 10, 30, 0, 0);
const TDateTime kNowUTC = EncodeDateTime(2024, 3, 13, 9, 30, 0, 0);

}  // namespace

// ---- joins --------------------------------------------------------------------------------------

TEST(Query, JoinsCollectTheirPredicates) {
  TRef<TQuery> q = TableQuery("DOC");
  // On and AndOn go to the join opened last. The first predicate of a join has an empty bind word,
  // and AndOn stores "and". A side without a table part, such as the literal 'x', is accepted as
  // it stands.
  q->Join("PERSON", "p", "left outer join")->On("DOC.OWNER", "p.ID")->AndOn("p.KIND", "'x'");
  q->Join("ORG", "o", "inner join")->On("p.ORG", "o.ID");
  // A where condition ends the join-on list; the next On goes to the current join again.
  q->Where("o.NAME", coLike, Variant("A%"), {})->OrNotOn("o.X", "p.Y");

  TRef<IQueryFromsReader> from = q->From();
  // The main table takes entry 0 and the joins follow in call order, which is why the main entry
  // has neither a join list nor a join type.
  ASSERT_EQ(from->Count(), 3);
  EXPECT_FALSE(from->ByIndex(0)->Join());
  EXPECT_EQ(from->ByIndex(0)->JoinType(), "");
  TRef<IQueryFromJoinOnReader> person = from->ByIndex(1)->Join();
  ASSERT_EQ(person->Count(), 2);
  EXPECT_EQ(person->Get(0)->Bind() + "|" + person->Get(0)->Left() + "|" + person->Get(0)->Right(), "|DOC.OWNER|p.ID");
  EXPECT_EQ(person->Get(1)->Bind(), "and");
  TRef<IQueryFromJoinOnReader> org = from->ByIndex(2)->Join();
  ASSERT_EQ(org->Count(), 2);
  EXPECT_EQ(org->Get(0)->Left(), "p.ORG");
  // This is the predicate given after the where condition: it landed in the ORG join, the last one
  // opened, and its bind word is the two-word form.
  EXPECT_EQ(org->Get(1)->Bind() + "|" + org->Get(1)->Left(), "or not|o.X");
  EXPECT_EQ(from->ByIndex(2)->Alias(), "o");
  EXPECT_TRUE(q->HasJoins());

  // The concrete list hands out its entries as plain pointers, so the lookups can be compared by
  // identity. They ignore letter case: "person" finds PERSON and "O" finds the alias o.
  TQueryFroms* froms = q->FromsObject();
  EXPECT_EQ(froms->ByTable("person"), froms->Get(1));
  EXPECT_EQ(froms->ByAlias("O"), froms->Get(2));
  EXPECT_EQ(froms->ByAliasOrTable("doc"), froms->Get(0));
  EXPECT_EQ(froms->ByAliasOrTable("PERSON"), nullptr);  // it has an alias
  // Swapping changes positions in the list, so an index taken earlier now names another entry:
  // PERSON was at 1 and ORG is there afterwards.
  froms->Swap(1, 2);
  EXPECT_EQ(froms->Get(1)->Table(), "ORG");
}

TEST(Query, OnChecksItsSides) {
  TRef<TQuery> q = TableQuery("DOC");
  EXPECT_EQ(ErrorOf([&] { q->On("DOC.A", "DOC.B"); }), "Query.on() can be called only after join(...)");
  q->Join("PERSON", "p", "inner join");
  // Both sides are unknown here, and the message names the left one because it is checked first.
  // In the next call the left side passes and the right one is named.
  EXPECT_EQ(ErrorOf([&] { q->On("x.ID", "y.ID"); }), "Query.on() field x.ID not found in any of joined classes");
  EXPECT_EQ(ErrorOf([&] { q->On("DOC.ID", "y.ID"); }), "Query.on() field y.ID not found in any of joined classes");
  // Without a table part on one side neither side is checked.
  EXPECT_EQ(ErrorOf([&] { q->On("ID", "nowhere.ID"); }), "no error");
  // The three refused calls before this left nothing behind: the single predicate is the one with
  // the side that has no table part.
  EXPECT_EQ(q->From()->ByIndex(1)->Join()->Count(), 1);
  // A predicate on the main table is refused.
  EXPECT_EQ(ErrorOf([&] { q->FromsObject()->Get(0)->JoinOn("a", "b", ""); }),
            "Query.on() can be called only after join(...)");
  // Table names compare without regard to letter case.
  EXPECT_EQ(ErrorOf([&] { q->On("doc.ID", "P.ID"); }), "no error");
}

// ---- where trees --------------------------------------------------------------------------------

TEST(Query, BindWordsAndTheirChecks) {
  TRef<TQuery> q = TableQuery("DOC");
  // The first condition of a list needs no bind word. From the second on one must have been given,
  // or the call throws and adds nothing, as the finished tree below shows with its single B.
  q->Where("A", coEqual, Variant(int32_t(1)), {});
  EXPECT_EQ(ErrorOf([&] { q->Where("B", coEqual, Variant(int32_t(2)), {}); }),
            "Query.where() is missing a bind and/or/andNot/orNot");
  EXPECT_EQ(ErrorOf([&] { q->OpenBracket(); }), "Query.openBracket is missing a bind and/or/andNot/orNot");
  // Not puts its own bind word on the condition, so it fits only a list that is still empty; later
  // conditions use AndNot or OrNot.
  EXPECT_EQ(ErrorOf([&] { q->Not("B", coEqual, Variant(int32_t(2)), {}); }),
            "Query.not can be only used for the first condition");
  // Once a bind word is given it stays for the conditions that follow.
  q->And()->Where("B", coEqual, Variant(int32_t(2)), {})->Where("C", coEqual, Variant(int32_t(3)), {});
  // These forms set the bind word and add the condition in one call.
  q->Or("D", coEqual, Variant(int32_t(4)), {})->AndNot("E", coEqual, Variant(int32_t(5)), {});
  q->OrNot("F", coEqual, Variant(int32_t(6)), {})->And("G", coEqual, Variant(int32_t(7)), {});
  // C carries "and" although no And() stands directly before it, because the word given before B
  // was still in force.
  EXPECT_EQ(Tree(q->Where()), ":A equal 1 and:B equal 2 and:C equal 3 or:D equal 4 and not:E equal 5 or not:F equal 6 "
                              "and:G equal 7");

  TRef<TQuery> negated = TableQuery("DOC");
  negated->Not("A", coEqual, Variant(int32_t(1)), {});
  EXPECT_EQ(Tree(negated->Where()), "not:A equal 1");
}

TEST(Query, BracketsNest) {
  TRef<TQuery> q = TableQuery("DOC");
  // Opens two levels. A goes into the outer bracket, then Or() supplies the bind word for the
  // inner one, and the OpenBracket form with arguments puts B in as the inner bracket's first
  // condition.
  q->OpenBracket()->Where("A", coEqual, Variant(int32_t(1)), {})->Or()->OpenBracket("B", coLike, Variant("x"), {});
  // C still joins B in the inner bracket. The two closes then step back one level each, to the
  // outer bracket and to the root.
  q->And("C", coEqual, Variant(int32_t(3)), {})->CloseBracket()->CloseBracket();
  // The root already holds a bracket, so the next one needs a bind word, just as a condition
  // would.
  q->And()->OpenBracket("D", coEqual, Variant(int32_t(4)), {})->CloseBracket();
  EXPECT_EQ(Tree(q->Where()), ":(:A equal 1 or:(:B like x and:C equal 3)) and:(:D equal 4)");
  // After as many closes as opens the builder stands on the root again, and one more close is an
  // error because the root has no parent.
  EXPECT_EQ(q->CurrentWhere(), q->WhereObject());
  EXPECT_EQ(ErrorOf([&] { q->CloseBracket(); }),
            "To Query.closeBracket in QueryWhere, you must call openBracket first");
  EXPECT_FALSE(q->Where()->IsSubWhere());
  EXPECT_TRUE(q->Where()->ByIndex(0)->IsSubWhere());

  // The node operations work the same way.
  TRef<IQueryWhere> root(q->WhereObject());
  // OpenBracket on a node returns the new bracket, so calls chained on it fill the bracket and not
  // the root. CloseBracket then returns the parent, which the next line checks by identity.
  TRef<IQueryWhere> bracket = root->Or()->OpenBracket();
  EXPECT_EQ(bracket->Where("E", coEqual, Variant(int32_t(5)), {})->CloseBracket().get(), root.get());
  EXPECT_EQ(ErrorOf([&] { root->CloseBracket(); }),
            "To Query.closeBracket in QueryWhere, you must call openBracket first");
}

TEST(Query, ConditionsSplitTheirFieldAndKeepTheirFlags) {
  TRef<TQuery> q = TableQuery("DOC");
  // The Field flag says that the value names a column, so "p.NAME" is read as a field and not as
  // text. Both flags must come through to the reader's questions unchanged.
  TConditionValue::Flags flags{Flag::CaseInsensitive, Flag::Field};
  q->Where("DOC.NAME", coEqual, Variant("p.NAME"), flags);
  TRef<IWhereReader> node = q->Where()->ByIndex(0);
  EXPECT_EQ(node->Table(), "DOC");
  EXPECT_EQ(node->Field(), "NAME");
  EXPECT_TRUE(node->IsValueCaseInsensitive());
  EXPECT_TRUE(node->IsValueFieldName());
  EXPECT_EQ(VarToStr(*node->PValue()), "p.NAME");

  std::string table, field;
  // The first dot divides table from field and the rest stays together: "a.b.c" gives a and b.c.
  // Without a dot the table is empty and the whole text is the field.
  TQueryWhere::SplitField("a.b.c", table, field);
  EXPECT_EQ(table + "|" + field, "a|b.c");
  TQueryWhere::SplitField("abc", table, field);
  EXPECT_EQ(table + "|" + field, "|abc");
}

TEST(Query, RelativeDatesStoreTheirPeriodAndHavingKeepsItsValue) {
  // The clock is fixed before the first condition is added, so the expected periods can be written
  // down as plain dates.
  TFixedConditionClock clock(kNow, kNowUTC);
  TRef<TQuery> q = TableQuery("DOC");
  // For a period operator the given value does not count: the node holds a two-element array from
  // the start of the day to the start of the next one, here 13 March to 14 March.
  q->Where("D", coToday, Variant("ignored"), {});
  q->And("D", coFromNow, Variant(), {});
  q->And("D", coUntilToday, Variant(), {});
  q->And("D", coLastNDays, Variant(int32_t(7)), {});
  q->Having("D", coToday, Variant("kept"), {});
  TRef<IWhereReader> where = q->Where();
  const Variant today = where->ByIndex(0)->Value();
  ASSERT_TRUE(today.IsArray());
  EXPECT_EQ(today.ArrayGet(0).RawDouble(), GetDateTimeLow(coToday, 0));
  EXPECT_EQ(today.ArrayGet(1).RawDouble(), EncodeDate(2024, 3, 14));
  // This operator stores a single moment and takes it from the UTC clock: 9:30, not the local
  // 10:30.
  EXPECT_EQ(where->ByIndex(1)->Value().RawDouble(), kNowUTC);
  // Also a single value and not a pair: the end of today, written as the start of 14 March.
  EXPECT_EQ(where->ByIndex(2)->Value().RawDouble(), EncodeDate(2024, 3, 14));
  const Variant lastDays = where->ByIndex(3)->Value();
  // Seven days back from 13 March is 6 March, and the upper end is the start of 14 March, so the
  // span covers today as well as the seven days before it.
  EXPECT_EQ(lastDays.ArrayGet(0).RawDouble(), EncodeDate(2024, 3, 6));
  EXPECT_EQ(lastDays.ArrayGet(1).RawDouble(), EncodeDate(2024, 3, 14));
  // The same operator in having leaves the value as given, unlike in where, where it was replaced
  // by the period.
  EXPECT_EQ(VarToStr(q->Having()->ByIndex(0)->Value()), "kept");
  EXPECT_TRUE(q->IsHavingStored());
}

TEST(Query, ConditionsFollowTheirParameter) {
  TFixedConditionClock clock(kNow, kNowUTC);
  // The parameter is held outside the inner block, so it outlives the query and can be asked
  // afterwards whether anyone still subscribes.
  TRef<TQueryParameter> p = MakeRef<TQueryParameter>("Size", coEqual, Variant(int32_t(5)));
  {
    TRef<TQuery> q = TableQuery("DOC");
    q->Parameters()->Add(TRef<IQueryParameter>(p.get()));
    EXPECT_EQ(q->Parameters()->ByName("SIZE").get(), static_cast<IQueryParameter*>(p.get()));
    // The condition is given the parameter through AsVariant and not a plain 5, so the node reads
    // 5 now and 7 after the change below.
    q->Where("SIZE", coEqual, p->AsVariant(), {});
    TRef<IWhereReader> node = q->Where()->ByIndex(0);
    EXPECT_EQ(VarToInt64(node->Value()), 5);
    p->Value(Variant(int32_t(7)));
    EXPECT_EQ(VarToInt64(node->Value()), 7);
    p->Operator(coGreaterThan);
    EXPECT_EQ(node->Condition(), coGreaterThan);
    // A period operator keeps a period whatever value the parameter takes.
    p->Operator(coToday);
    // The 9 does not show while the operator is coToday, but it is not lost: once the operator
    // goes to coLike the node gives 9 again.
    p->Value(Variant(int32_t(9)));
    ASSERT_TRUE(node->Value().IsArray());
    EXPECT_EQ(node->Value().ArrayGet(0).RawDouble(), EncodeDate(2024, 3, 13));
    p->Operator(coLike);
    EXPECT_EQ(VarToInt64(node->Value()), 9);
    // Four changes of value or operator and still one subscription: a change must not make the
    // node subscribe again.
    EXPECT_EQ(p->SubscriberCount(), 1);
  }
  // The query is gone: so is its node's subscription.
  EXPECT_EQ(p->SubscriberCount(), 0);
  // A value change after the query is destroyed must not call into the freed node.
  p->Value(Variant(int32_t(1)));

  int calls = 0;
  // The address of calls serves as the key of the subscription, and a second handler under the
  // same key throws. The handler adds up the kind numbers, so the 5 expected below is a sum of
  // kinds and not a number of calls.
  p->OnChange(&calls, [&](const TRef<IQueryParameter>&, int32_t kind) { calls += kind; });
  EXPECT_THROW(p->OnChange(&calls, [](const TRef<IQueryParameter>&, int32_t) {}), EListError);
  p->Operator(coLike);  // unchanged: no call
  p->Operator(coIn);
  p->Value(Variant());
  EXPECT_EQ(calls, 5);
  p->OnChange(&calls, nullptr);
  p->Value(Variant());
  EXPECT_EQ(calls, 5);
}

TEST(Query, ExistsSubQueries) {
  TRef<TQuery> q = TableQuery("DOC");
  EXPECT_EQ(ErrorOf([&] { q->WhereExists(nullptr); }),
            "Incorect subQuery parameter! Where.exists( subQuery ) cannot be called with unassigned parameter.");
  {
    TRef<TQuery> sub = TableQuery("LINK");
    // The local reference ends with this block, which leaves the node's counted reference to keep
    // the sub-query alive.
    q->WhereExists(TRef<IQuery>(sub.get()));
  }
  TQueryWhere* node = q->WhereObject()->Child(0);
  ASSERT_NE(node->ExistsQuery(), nullptr);
  EXPECT_TRUE(node->IsExistsOwner());
  EXPECT_EQ(node->ExistsQuery()->FromsObject()->Get(0)->Table(), "LINK");  // kept alive by the node
  EXPECT_TRUE(node->GetHasExists());
  EXPECT_EQ(node->Exists()->From()->ByIndex(0)->Table(), "LINK");

  // The query itself would close a cycle of counts: it is held uncounted, and still goes.
  q->Or()->WhereExists(TRef<IQuery>(q.get()));
  EXPECT_FALSE(q->WhereObject()->Child(1)->IsExistsOwner());
  EXPECT_EQ(Tree(q->Where()), ":exists or:exists");

  // A node made to hold a sub-query gets an empty one of its query, with its security flag.
  TRef<TQuery> open = MakeRef<TQuery>(nullptr, std::vector<TRef<IStorage>>{}, "DOC", "", false);
  // The node first points at q. After SetHasExists(true) its sub-query has open as its parent, so
  // it no longer is q.
  TQueryWhere* e = open->WhereObject()->AddExists(TRef<IQuery>(q.get()));
  e->SetHasExists(true);
  EXPECT_EQ(e->ExistsQuery()->ParentQuery(), open.get());
  EXPECT_FALSE(e->ExistsQuery()->Security());
  EXPECT_TRUE(e->ExistsQuery()->IsSubQuery());
  // Passing false does not take the sub-query away: the node still reports one on the next line.
  e->SetHasExists(false);
  EXPECT_TRUE(e->GetHasExists());
  // A counted reference is needed, because releasing open also releases the node that held the
  // sub-query. The parent link must then be cleared and not left pointing at a destroyed query.
  TRef<TQuery> held(e->ExistsQuery());
  open = nullptr;
  EXPECT_FALSE(held->IsSubQuery());  // its parent query is gone
}

TEST(Query, ConditionListsBecomeWhereNodes) {
  // Builds A or (B and not (C) or D) as a condition list. The last argument of Where is the
  // case-insensitive mark, set on A alone, so the conversion can be seen to carry it per
  // condition.
  TRef<TCondition> condition = MakeRef<TCondition>();
  condition->Where("A", coLike, Variant("x%"), true);
  TRef<ICondition> outer = condition->Or()->OpenBracket();
  outer->Where("B", coEqual, Variant(int32_t(1)), false);
  // The bounds are 0 and 1, both included, so the array has the two elements that the tree prints
  // as "[2]".
  Variant pair = Variant::CreateArray(varVariant, 0, 1);
  pair.ArrayPut(0, Variant(int32_t(1)));
  pair.ArrayPut(1, Variant(int32_t(2)));
  outer->AndNot()->OpenBracket()->Where("C", coIn, pair, false);
  // outer still names the middle bracket, whatever the chained calls before returned, so D becomes
  // a sibling of the bracket around C.
  outer->Or()->Where("D", coIsNull, Variant(), false);
  // A reference mark in the list turns into the field-name flag of the where node, checked below.
  condition->Get(0)->SetReference(true);

  TRef<TQuery> q = TableQuery("DOC");
  q->Where(TRef<ICondition>(condition.get()));
  EXPECT_EQ(Tree(q->Where()), ":A like x% or:(:B equal 1 and not:(:C in [2]) or:D null null)");
  TRef<IWhereReader> a = q->Where()->ByIndex(0);
  EXPECT_TRUE(a->IsValueCaseInsensitive());
  EXPECT_TRUE(a->IsValueFieldName());
  EXPECT_FALSE(q->Where()->ByIndex(1)->ByIndex(0)->IsValueCaseInsensitive());
  // An empty list adds nothing and needs no bind word, although the where list is already filled.
  q->Where(TRef<ICondition>());
  EXPECT_EQ(q->Where()->Count(), 2);
}

// ---- select, order, group -----------------------------------------------------------------------

TEST(Query, SelectTextsSplitIntoTableNameAndAlias) {
  struct TCase {
    const char* text;
    const char* table;
    const char* name;
    const char* alias;
  };
  // The alias is split off at "as" in either letter case, with extra spaces dropped, and the first
  // dot of what stands before it divides table from name. So "NAME as x.y" keeps x.y as its alias
  // and has no table.
  const TCase cases[] = {
      {"DOC.NAME", "DOC", "NAME", ""},
      {"p.NAME as owner", "p", "NAME", "owner"},
      {"p.NAME  AS  owner ", "p", "NAME", "owner"},
      {"a.b.c", "a", "b.c", ""},
      {"COUNT(*) as n", "", "COUNT(*)", "n"},
      {"NAME", "", "NAME", ""},
      {"NAME as x.y", "", "NAME", "x.y"},
  };
  for (const TCase& c : cases) {
    std::string table, name, alias;
    TQuerySelectField::SplitField(c.text, table, name, alias);
    EXPECT_EQ(table + "|" + name + "|" + alias, std::string(c.table) + "|" + c.name + "|" + c.alias) << c.text;
  }

  TRef<TQuery> q = TableQuery("DOC");
  // PrepareSelect fills the field list without running the query, and calls add up: two texts and
  // one record make the three fields.
  q->PrepareSelect(std::vector<std::string>{"DOC.NAME", "p.NAME as owner"});
  q->PrepareSelect(std::vector<TQuerySelect>{{nullptr, "DOC", "SIZE", "total", "total", "sum"}});
  TRef<IQuerySelectFieldsReader> fields = q->Fields();
  ASSERT_EQ(fields->Count(), 3);
  EXPECT_EQ(fields->ByIndex(1)->Alias(), "owner");
  EXPECT_EQ(fields->ByIndex(2)->Aggregate(), "sum");
  // ByName needs table and field name and ignores letter case. An alias does not count as a name,
  // so "owner" is not found this way, while ByAlias finds it.
  EXPECT_EQ(q->FieldsObject()->ByName("p", "name"), q->FieldsObject()->Get(1));
  EXPECT_EQ(q->FieldsObject()->ByName("DOC", "owner"), nullptr);
  EXPECT_EQ(q->FieldsObject()->ByAlias("OWNER"), q->FieldsObject()->Get(1));
  EXPECT_EQ(q->FieldsObject()->ByAlias("total"), q->FieldsObject()->Get(2));
  EXPECT_EQ(q->FieldsObject()->ByAlias("name"), nullptr);  // a field name is no alias
}

TEST(Query, AnAggregateSendsItsAliasAlsoWhenItIsTheFieldsName) {
  // Without it the node wrote count(A1.QTY) unnamed and a script read its QTY column as null.
  TRef<TQuery> q = TableQuery("ORD");
  // QTY and CCODE both have an alias equal to their name; they differ in the aggregate, which
  // decides whether the alias is written.
  q->PrepareSelect(std::vector<TQuerySelect>{{nullptr, "ORD", "QTY", "QTY", "QTY", "count"},
                                             {nullptr, "ORD", "CCODE", "CCODE", "CCODE", ""},
                                             {nullptr, "ORD", "SUM", "total", "total", "sum"}});
  TRef<TQuery> back = TableQuery("ORD");
  // The second query is filled from the text alone, so what it reports as alias is what ToString
  // really wrote.
  back->FromString(q->ToString(), {});
  TRef<IQuerySelectFieldsReader> fields = back->Fields();
  ASSERT_EQ(fields->Count(), 3);
  EXPECT_EQ(fields->ByIndex(0)->Alias(), "QTY");
  EXPECT_EQ(fields->ByIndex(1)->Alias(), "");  // a plain column is named by itself
  EXPECT_EQ(fields->ByIndex(2)->Alias(), "total");
}

TEST(Query, OrderGroupLimitOffset) {
  TRef<TSorting> sorting = MakeRef<TSorting>();
  sorting->Add("DOC", "DT", "desc");
  sorting->Add("NAME", "asc");
  TRef<TQuery> q = TableQuery("DOC");
  // One entry from the text, two from the sorting and none from the empty reference make the three
  // below. Directions are kept as written, "ASC" and "desc" alike.
  q->OrderBy("DOC.NAME", "ASC")->OrderBy(TRef<ISorting>(sorting.get()))->OrderBy(TRef<ISorting>());
  q->GroupBy("p.AGE")->Limit(10)->Offset(20);
  TRef<IQueryOrderByReader> order = q->OrderBy();
  ASSERT_EQ(order->Count(), 3);
  EXPECT_EQ(order->ByIndex(0)->Sort(), "ASC");
  EXPECT_EQ(order->ByIndex(1)->Field() + " " + order->ByIndex(1)->Sort(), "DT desc");
  // The grouping field keeps its table part in the one text.
  EXPECT_EQ(q->GroupBy()->ByIndex(0)->Field(), "p.AGE");
  EXPECT_EQ(q->Limit(), 10);
  EXPECT_EQ(q->Offset(), 20);
  // No key field was set, so this is the default.
  EXPECT_EQ(q->KeyField(), "ID");
  EXPECT_TRUE(q->IsOrderByStored() && q->IsGroupByStored());
  EXPECT_FALSE(q->IsWhereStored() || q->IsHavingStored());
}

// ---- value tables and execution -----------------------------------------------------------------

TEST(Query, ValueListsWithAndWithoutUniqueNames) {
  TRef<TQueryValues> values = MakeRef<TQueryValues>(nullptr);
  // With true a name is unique regardless of letter case: the next line finds A and sets its value
  // from 1 to 2, and the entry keeps its first spelling.
  values->Add("A", Variant(int32_t(1)), true);
  values->Add("a", Variant(int32_t(2)), true);
  ASSERT_EQ(values->Count(), 1);
  EXPECT_EQ(VarToInt64(values->ByName("A")->Value()), 2);
  // With false the entry is appended even if the name exists, which gives A=2, A=3, B=4.
  values->Add("A", Variant(int32_t(3)), false);
  values->Add("B", Variant(int32_t(4)), false);
  EXPECT_EQ(values->Count(), 3);
  // Insert moves an existing name to the place, or puts a new entry there.
  values->Insert(0, "b", Variant(int32_t(5)), true);
  // B moved from the end to the front with its spelling kept and its value changed from 4 to 5;
  // both A entries moved down and the count stayed three.
  EXPECT_EQ(values->Get(0)->Name() + values->Get(1)->Name() + values->Get(2)->Name(), "BAA");
  EXPECT_EQ(VarToInt64(values->Get(0)->Value()), 5);
  values->Insert(1, "ID", Variant("k"), false);
  EXPECT_EQ(values->Get(1)->Name(), "ID");
  EXPECT_FALSE(values->ByName("none"));
}

TEST(Query, ExecutingOperationsRunOnce) {
  TRef<TRecordingQuery> q = MakeRef<TRecordingQuery>(nullptr, std::vector<TRef<IStorage>>{}, "DOC", "d", true);
  // Select prepares the fields and runs at once, and from then on the query counts as executed.
  q->Select(std::vector<std::string>{"d.NAME"});
  EXPECT_EQ(q->Reads, 1);
  EXPECT_TRUE(q->IsExecuted());
  const std::string once =
      "A Query object can be executed only once. To execute it again you need to create a new Query";
  // One flag guards reading and writing alike, so after a select an insert or a delete is refused
  // too.
  EXPECT_EQ(ErrorOf([&] { q->Select(std::vector<std::string>{"d.NAME"}); }), once);
  EXPECT_EQ(ErrorOf([&] { q->SelectDistinct(std::vector<std::string>{}); }), once);
  EXPECT_EQ(ErrorOf([&] { q->Insert(std::vector<TParameterRec>{}); }), once);
  EXPECT_EQ(ErrorOf([&] { q->Delete(); }), once);
  EXPECT_EQ(q->Reads, 1);
  // The refusal comes before any change: no second field was added, and SelectDistinct did not set
  // its flag.
  EXPECT_EQ(q->Fields()->Count(), 1);
  EXPECT_FALSE(q->Distinct());
  // SQLs looks at no flag; without a data class it refuses each time alike.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(ErrorOf([&] { q->SQLs(); }), "Query.SQLs can be called only on data class Query");

  TRef<TRecordingQuery> distinct = MakeRef<TRecordingQuery>(nullptr, std::vector<TRef<IStorage>>{}, "DOC", "", true);
  distinct->SelectDistinct(std::vector<TQuerySelect>{{nullptr, "DOC", "NAME", "", "", ""}});
  EXPECT_TRUE(distinct->Distinct());
  EXPECT_EQ(distinct->Reads, 1);

  // A run that fails leaves the query spent: preparing it again would add to it twice.
  TRef<TQuery> plain = TableQuery("DOC");
  EXPECT_EQ(ErrorOf([&] { plain->Select(std::vector<std::string>{"NAME"}); }),
            "TQuery.ReadDataMany is not implemented in TQuery");
  EXPECT_EQ(ErrorOf([&] { plain->Select(std::vector<std::string>{"NAME"}); }), once);
  // One field shows that the second call stopped before preparing, although the first had failed
  // while reading.
  EXPECT_EQ(plain->Fields()->Count(), 1);
}

TEST(Query, BaseExecutorsNameTheClass) {
  TRef<TRecordingQuery> q = MakeRef<TRecordingQuery>();
  // These are base methods that the recording class does not override. The message starts with
  // TQuery as the method's home and ends with the actual class of the object.
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"ReadSQLs", [&] { q->ReadSQLs(); }}, {"ReadData", [&] { q->ReadData(); }},
      {"Exists", [&] { q->Exists(); }},
  };
  for (const auto& [name, call] : calls)
    EXPECT_EQ(ErrorOf(call), std::string("TQuery.") + name + " is not implemented in TRecordingQuery");
  // The recorder overrides these four, so their base messages can be seen only on a plain TQuery.
  TRef<TQuery> base = MakeRef<TQuery>();
  EXPECT_EQ(ErrorOf([&] { base->UpdateData(); }), "TQuery.UpdateData is not implemented in TQuery");
  EXPECT_EQ(ErrorOf([&] { base->InsertData(); }), "TQuery.InsertData is not implemented in TQuery");
  EXPECT_EQ(ErrorOf([&] { base->DeleteData(); }), "TQuery.DeleteData is not implemented in TQuery");
  EXPECT_EQ(ErrorOf([&] { base->ReadDataMany(); }), "TQuery.ReadDataMany is not implemented in TQuery");
}

TEST(Query, InsertUpdateAndDeleteFillTheValueTables) {
  TRef<TRecordingQuery> insert = MakeRef<TRecordingQuery>(nullptr, std::vector<TRef<IStorage>>{}, "DOC", "d", true);
  TRef<TParameters> values = MakeRef<TParameters>();
  values->Add("NAME", Variant("x"));
  values->Add("SIZE", Variant(int32_t(3)));
  // Insert turns the parameters into one table entry for the current from entry, with its alias,
  // before the executor is called.
  insert->Insert(TRef<IParameters>(values.get()));
  EXPECT_EQ(insert->Inserts, 1);
  TRef<IQueryTablesReader> tables = insert->Tables();
  ASSERT_EQ(tables->Count(), 1);
  EXPECT_EQ(tables->ByIndex(0)->Table() + "/" + tables->ByIndex(0)->Alias(), "DOC/d");
  TRef<IQueryValuesReader> columns = tables->ByIndex(0)->Values();
  ASSERT_EQ(columns->Count(), 2);
  EXPECT_EQ(VarToInt64(columns->ByName("size")->Value()), 3);

  TRef<TRecordingQuery> update = MakeRef<TRecordingQuery>(nullptr, std::vector<TRef<IStorage>>{}, "DOC", "", true);
  update->Join("PERSON", "p", "inner join");  // values go to the current from entry
  // AGE is given twice on purpose: both entries stay, so this path adds values without making
  // names unique.
  update->Update(std::vector<TParameterRec>{{"AGE", Variant(int32_t(40))}, {"AGE", Variant(int32_t(41))}});
  EXPECT_EQ(update->Updates, 1);
  EXPECT_EQ(update->Tables()->ByIndex(0)->Table(), "PERSON");
  EXPECT_EQ(update->Tables()->ByIndex(0)->Values()->Count(), 2);

  TRef<TRecordingQuery> del = MakeRef<TRecordingQuery>(nullptr, std::vector<TRef<IStorage>>{}, "DOC", "", true);
  del->Join("PERSON", "p", "inner join")->Join("ORG", "", "inner join");
  del->Delete();
  EXPECT_EQ(del->Deletes, 1);
  TRef<IQueryTablesReader> deleted = del->Tables();
  ASSERT_EQ(deleted->Count(), 3);
  // Delete lists the tables in the reverse of the from order: the last join first and the main
  // table last.
  EXPECT_EQ(deleted->ByIndex(0)->Table() + deleted->ByIndex(1)->Table() + deleted->ByIndex(2)->Table(),
            "ORGPERSONDOC");

  // A query made without arguments has no from entry, so the insert fails while its values are
  // being filled and the executor is not reached.
  TRef<TRecordingQuery> none = MakeRef<TRecordingQuery>();
  EXPECT_EQ(ErrorOf([&] { none->Insert(std::vector<TParameterRec>{{"A", Variant()}}); }),
            "Query.values(...) need a table: the query has none to write to");
  EXPECT_EQ(none->Inserts, 0);
}

TEST(Query, VerificationsNameWhatIsMissing) {
  TRef<TQuery> q = TableQuery("DOC");
  // OWNER has no table part, so On accepts the pair unchecked. That lets the unknown z.ID in for
  // VerifyJoins to find.
  q->Join("PERSON", "p", "inner join")->On("OWNER", "z.ID");
  // Where does not look the table up when a condition is added. VerifyWhere does so later and goes
  // into brackets: x.A lies on the root and y.B in a bracket, while p.C passes because p is a
  // joined alias.
  q->Where("x.A", coEqual, Variant(int32_t(1)), {})->And()->OpenBracket("y.B", coEqual, Variant(int32_t(2)), {});
  q->And("p.C", coEqual, Variant(int32_t(3)), {});
  // Unknown where fields are gathered into one sentence, whereas VerifySelect writes a line of its
  // own for each field.
  EXPECT_EQ(ErrorOf([&] { q->VerifyWhere(); }), "Query.where(...) field(s) x.A, y.B are not found in any of joined classes.");
  EXPECT_EQ(ErrorOf([&] { q->VerifyJoins(); }),
            "JoinOn(...) join field z.ID is not found in any of joined class. If this is a lookup field, please add it "
            "to Select() statement.\r\n");
  q->PrepareSelect(std::vector<std::string>{"w.NAME", "DOC.NAME", "v.SIZE"});
  EXPECT_EQ(ErrorOf([&] { q->VerifySelect(); }),
            "Query.select(...) field w.NAME is not found in any of joined classes.\r\n"
            "Query.select(...) field v.SIZE is not found in any of joined classes.\r\n");

  // Preparing select records verifies when asked to; a failure keeps what was added.
  TRef<TQuery> checked = TableQuery("DOC");
  checked->VerifyQuery(true);
  EXPECT_EQ(ErrorOf([&] { checked->PrepareSelect(std::vector<TQuerySelect>{{nullptr, "u", "NAME", "", "", ""}}); }),
            "Query.select(...) field u.NAME is not found in any of joined classes.\r\n");
  EXPECT_EQ(checked->Fields()->Count(), 1);
  TRef<TQuery> valid = TableQuery("DOC");
  valid->VerifyQuery(true);
  // "doc" matches DOC regardless of letter case, and a record without a table has nothing to look
  // up, so both pass.
  valid->PrepareSelect(std::vector<TQuerySelect>{{nullptr, "doc", "NAME", "", "", ""}, {nullptr, "", "N", "", "", ""}});
  EXPECT_EQ(valid->Fields()->Count(), 2);
}

// ---- identities and lifetimes -------------------------------------------------------------------

TEST(Query, InterfaceIdentities) {
  TRef<TQuery> q = TableQuery("DOC");
  void* out = nullptr;
  // A successful QueryInterface hands over a counted reference. The temporary made by Adopt takes
  // it and releases it at the end of the statement; without that the count would stay one too high
  // and the object would never be freed.
  EXPECT_EQ(q->WhereObject()->QueryInterface(IQueryWhere::IID(), &out), S_OK);
  TRef<IQueryWhere>::Adopt(static_cast<IQueryWhere*>(out));
  EXPECT_EQ(q->WhereObject()->QueryInterface(IOnServerMessage::IID(), &out), E_NOINTERFACE);
  EXPECT_EQ(q->WhereObject()->QueryInterface(IQuery::IID(), &out), E_NOINTERFACE);
  EXPECT_EQ(q->QueryInterface(IQueryReader::IID(), &out), S_OK);
  TRef<IQueryReader>::Adopt(static_cast<IQueryReader*>(out));
  // Query and where node are separate objects, so neither answers for the other's interface.
  EXPECT_EQ(q->QueryInterface(IQueryWhere::IID(), &out), E_NOINTERFACE);
}

TEST(Query, RootWhereNodeCanHoldItsQuery) {
  TRef<IQueryWhere> root;
  {
    TRef<TQuery> q = TableQuery("DOC");
    root = TRef<IQueryWhere>(q->WhereObject());
    // A node otherwise does not keep its query alive. After this call the root does, so the
    // reference held outside the block is enough for both. The root of the having tree is refused.
    q->WhereObject()->TakeQueryOwnership();
    q->WhereObject()->TakeQueryOwnership();  // a second time changes nothing
    EXPECT_EQ(ErrorOf([&] { q->HavingObject()->TakeQueryOwnership(); }),
              "TQueryWhere.TakeQueryOwnership is possible only on the root where node of a query");
  }
  // The query lives on through its root node.
  auto* node = static_cast<TQueryWhere*>(root.get());
  ASSERT_NE(node->Query(), nullptr);
  root->Where("A", coEqual, Variant(int32_t(1)), {});
  // The condition was added through the node, and the query sees it, so both still work on the
  // same list.
  EXPECT_TRUE(node->Query()->IsWhereStored());
  EXPECT_EQ(node->Query()->FromsObject()->Get(0)->Table(), "DOC");
}

TEST(Query, EmptiedListsLeaveNoBuilderPositionBehind) {
  TRef<TQuery> q = TableQuery("DOC");
  q->Join("PERSON", "p", "inner join")->On("DOC.OWNER", "p.ID");
  // The bracket is left open, so the builder stands on a child node that Clear removes. Its
  // position must go back to the root, or the next condition would land in a removed node.
  q->OpenBracket("A", coEqual, Variant(int32_t(1)), {});
  q->WhereObject()->Clear();
  EXPECT_EQ(q->CurrentWhere(), q->WhereObject());
  // No bind word is needed, because the list is empty again.
  q->Where("B", coEqual, Variant(int32_t(2)), {});
  EXPECT_EQ(q->Where()->Count(), 1);
  // This removes the main table and the join that On was adding to, so On has to answer as if no
  // join had been made.
  q->FromsObject()->Clear();
  EXPECT_EQ(ErrorOf([&] { q->On("x", "y"); }), "Query.on() can be called only after join(...)");
}

TEST(Query, NodesAndListsOutliveTheirQuery) {
  TRef<IWhereReader> kept;
  TRef<IQueryGroupByReader> group;
  TRef<IQueryFromsReader> froms;
  {
    TRef<TQuery> q = TableQuery("DOC");
    q->OpenBracket("A", coEqual, Variant(int32_t(1)), {});
    // A counted reference to a bracket that is still open. It keeps the node alive after the query
    // and the root above it are gone.
    kept = q->Where()->ByIndex(0);
    group = q->GroupBy();
    froms = q->From();
  }
  // Emptying a list the query has gone from touches no query.
  static_cast<TQueryFroms*>(froms.get())->Clear();
  EXPECT_EQ(froms->Count(), 0);
  auto* node = static_cast<TQueryWhere*>(kept.get());
  // Links upwards are cleared when their target goes: the node reports no query and, without a
  // parent, is no longer a sub-node.
  EXPECT_EQ(node->Query(), nullptr);
  EXPECT_FALSE(kept->IsSubWhere());
  // The node can still be built on alone. It holds A already and takes B without a bind word.
  node->Where("B", coEqual, Variant(int32_t(2)), {});
  EXPECT_EQ(kept->Count(), 2);
  // With the query gone there is nothing to return for chaining, so the result is empty.
  EXPECT_FALSE(static_cast<TQueryGroupBy*>(group.get())->GroupBy("X"));
}
