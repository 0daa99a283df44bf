// The JSON text form of queries: the written keys and what is left out, reading back (exists
// sub-queries, absent keys, keys with underscores), a query read back walked through its reader
// interfaces as an SQL writer walks it, and the checks of a query read from outside: names and
// words of the model only, no SQL texts, the security flag marked as the client's wish.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.Query.h"
#include "Common.Rtl.SysUtils.h"
#include "TestErrorOf.h"

using namespace kestrova;
using kestrova::test::ErrorOf;
using Flag = TConditionValue::Flag;

namespace {

// The query has no session and no storages, which the text form does not need. The last argument
// is the security flag; passing false instead leaves "security" out of the text.
TRef<TQuery> TableQuery(const std::string& table, const std::string& alias = "") {
  return MakeRef<TQuery>(nullptr, std::vector<TRef<IStorage>>{}, table, alias, true);
}

// Reads into a fresh query, so nothing from an earlier state can show in the result. An error from
// the checks passes through to the caller, which the tests of refused texts rely on.
TRef<TQuery> Read(const std::string& text) {
  TRef<TQuery> q = MakeRef<TQuery>();
  q->FromString(text, {});
  return q;
}

// The query of the text form's example.
TRef<TQuery> Example() {
  TRef<TQuery> q = TableQuery("DOC");
  q->Join("PERSON", "p", "left outer join")->On("DOC.OWNER", "p.ID");
  // The select texts are split into table, name and alias: "p.NAME as owner" becomes table p, name
  // NAME, alias owner.
  q->PrepareSelect(std::vector<std::string>{"DOC.NAME", "p.NAME as owner"});
  q->Where("DOC.NAME", coLike, Variant("A%"), {})->And("p.AGE", coGreaterThan, Variant(int32_t(30)), {});
  q->OrderBy("DOC.NAME", "asc")->Limit(10);
  return q;
}

// The comparison is byte for byte, so the order of the keys belongs to the expected result. The
// first condition has no "bind", since nothing stands before it to be joined to.
const char* const kExample =
    R"({"fields":[{"table":"DOC","name":"NAME"},{"table":"p","name":"NAME","alias":"owner"}],)"
    R"("limit":10,)"
    R"("from":[{"table":"DOC"},)"
    R"({"table":"PERSON","alias":"p","joinType":"left outer join","joinOn":[{"left":"DOC.OWNER","right":"p.ID"}]}],)"
    R"("where":[{"table":"DOC","field":"NAME","condition":"like","value":"A%"},)"
    R"({"bind":"and","table":"p","field":"AGE","condition":"greater than","value":30}],)"
    R"("order":[{"field":"DOC.NAME","sort":"asc"}],)"
    R"("security":true})";

// What an SQL writer visits, in its order, one line per node.
class TWalker {
public:
  // The lines gather in one member that is not cleared, so a walker serves for one walk.
  // Sub-queries therefore recurse into Query and do not come back through here.
  std::string Walk(const TRef<IQueryReader>& q) {
    Query(q, "");
    return fText;
  }

private:
  void Line(const std::string& indent, const std::string& text) { fText += indent + text + "\n"; }

  // Query and Node call each other: a condition tree may hold a sub-query, which has a condition
  // tree of its own. The second argument is the text put before each line and grows with the
  // depth, so the output shows the nesting.
  void Query(const TRef<IQueryReader>& q, const std::string& in) {
    if (!q->Sql()->GetSelect().empty()) Line(in, "sql " + q->Sql()->GetSelect());
    Line(in, std::string("select") + (q->Distinct() ? " distinct" : "") + " limit " + std::to_string(q->Limit()) +
                 " offset " + std::to_string(q->Offset()) + " key " + q->KeyField());
    TRef<IQuerySelectFieldsReader> fields = q->Fields();
    for (int32_t i = 0; i < fields->Count(); ++i) {
      TRef<IQuerySelectFieldReader> f = fields->ByIndex(i);
      Line(in, " field " + f->Aggregate() + "(" + f->Table() + "." + f->Name() + ") as " + f->Alias());
    }
    TRef<IQueryFromsReader> froms = q->From();
    for (int32_t i = 0; i < froms->Count(); ++i) {
      TRef<IQueryFromReader> f = froms->ByIndex(i);
      Line(in, " from " + f->JoinType() + " " + f->Table() + " " + f->Alias());
      TRef<IQueryFromJoinOnReader> on = f->Join();
      // The join list is tested before it is counted, because a from entry may have none. The test
      // sits in the loop condition, so such an entry just prints no "on" lines.
      for (int32_t k = 0; on && k < on->Count(); ++k)
        Line(in, "  on " + on->Get(k)->Bind() + " " + on->Get(k)->Left() + "=" + on->Get(k)->Right());
    }
    // The word "where" goes into the prefix, not on a line of its own, so it stands before all
    // lines below this tree, those of an exists sub-query included.
    Node(q->Where(), in + " where");
    TRef<IQueryGroupByReader> group = q->GroupBy();
    for (int32_t i = 0; i < group->Count(); ++i) Line(in, " group " + group->ByIndex(i)->Field());
    Node(q->Having(), in + " having");
    TRef<IQueryOrderByReader> order = q->OrderBy();
    for (int32_t i = 0; i < order->Count(); ++i) Line(in, " order " + order->ByIndex(i)->Field() + " " + order->ByIndex(i)->Sort());
    TRef<IQueryTablesReader> tables = q->Tables();
    for (int32_t i = 0; i < tables->Count(); ++i) {
      TRef<IQueryTableReader> t = tables->ByIndex(i);
      Line(in, " table " + t->Table() + " " + t->Alias());
      TRef<IQueryValuesReader> values = t->Values();
      // PValue gives a pointer to the stored value, so the value is read in place.
      for (int32_t k = 0; k < values->Count(); ++k)
        Line(in, "  value " + values->ByIndex(k)->Name() + "=" + VarToStr(*values->ByIndex(k)->PValue()));
    }
  }

  // Prints the children of the node, not the node itself. A group's own bind word is printed by
  // the call that meets it as a child, and the root of a tree stays unprinted.
  void Node(const TRef<IWhereReader>& node, const std::string& in) {
    for (int32_t i = 0; i < node->Count(); ++i) {
      TRef<IWhereReader> c = node->ByIndex(i);
      std::string text = "[" + c->Bind() + "]";
      // The kind of a node is settled by the order of the tests: first an exists sub-query, then a
      // group with children, and what remains is a plain comparison. Each of the first two ends
      // with continue, so its empty field and value are not printed as a comparison.
      if (TRef<IQueryReader> sub = c->Exists()) {
        Line(in, text + " exists");
        Query(sub, in + "   ");
        continue;
      }
      if (c->Count() > 0) {
        Line(in, text + " (");
        // Only the prefix of the children is deepened; the closing bracket returns to the level of
        // the opening one.
        Node(c, in + "  ");
        Line(in, ")");
        continue;
      }
      // The array test comes first because an array is shown by its ends: 1, 5, 9 gives [1..9]. A
      // null value prints as "null" and a value that was not set as "-", so the two can be told
      // apart in the expected texts.
      const Variant v = c->Value();
      text += " " + c->Table() + "." + c->Field() + " " + ConditionOperatorToSerializationString(c->Condition()) + " " +
              (v.IsArray() ? "[" + VarToStr(v.ArrayGet(0)) + ".." + VarToStr(v.ArrayGet(v.ArrayHighBound())) + "]"
                           : v.IsNull() ? "null" : v.IsEmpty() ? "-" : VarToStr(v));
      if (c->IsValueCaseInsensitive()) text += " ci";
      if (c->IsValueFieldName()) text += " field";
      Line(in, text);
    }
  }

  std::string fText;
};

// A new walker for each call keeps the texts of two queries apart when a test compares them.
std::string Walk(const TRef<TQuery>& q) { return TWalker().Walk(TRef<IQueryReader>(q.get())); }

}  // namespace

// ---- writing -----------------------------------------------------------------------------------

TEST(QueryText, TheExampleIsWrittenByteForByteAndReadsBackEqual) {
  TRef<TQuery> q = Example();
  EXPECT_EQ(q->ToString(), kExample);
  TRef<TQuery> back = Read(kExample);
  EXPECT_EQ(back->ToString(), kExample);
  // Equal texts cannot reveal something that the writer leaves out and the reader gets wrong.
  // Walking both queries through the reader interfaces compares what an SQL writer would see.
  EXPECT_EQ(Walk(back), Walk(q));
  // The interface dispatches to the same text operations.
  TRef<IQuery> intf(back.get());
  // The call goes through the interface type, on the same object that the reference above holds.
  EXPECT_EQ(intf->ToString(), kExample);

  // A bracket after Or(), a group entry and a having condition.
  q->Or()->OpenBracket("DOC.A", coEqual, Variant(int32_t(1)), {Flag::CaseInsensitive})->CloseBracket();
  // The name "CNT" has no dot, so the condition gets no table and the "table" key is left out of
  // the text below.
  q->GroupBy("p.AGE")->Having("CNT", coGreaterThan, Variant(int32_t(1)), {});
  const std::string text = q->ToString();
  // The word from Or() belongs to the bracket and not to the condition in it, which is the first
  // in its group and has no "bind". The closing square bracket in the pattern shows that the group
  // is the last entry of the where list.
  EXPECT_NE(text.find(R"({"items":[{"table":"DOC","field":"A","value":1,"flags":"[CaseInsensitive]"}],"bind":"or"}])"),
            std::string::npos)
      << text;
  // Having is written as one object with "items", while where is written as a plain list. The
  // group key comes directly before it, and the comma at the end shows that more follows.
  EXPECT_NE(text.find(R"("group":[{"field":"p.AGE"}],"having":{"items":[{"field":"CNT","condition":"greater than","value":1}]},)"),
            std::string::npos)
      << text;
  EXPECT_EQ(Read(text)->ToString(), text);
}

TEST(QueryText, EmptyAndDefaultValuesAreLeftOut) {
  // Security is on in a new query and is written when true, so an empty query still has this key.
  // With the flag off, as in the next check, nothing but the table remains.
  EXPECT_EQ(MakeRef<TQuery>()->ToString(), R"({"security":true})");
  EXPECT_EQ(MakeRef<TQuery>(nullptr, std::vector<TRef<IStorage>>{}, "T", "", false)->ToString(),
            R"({"from":[{"table":"T"}]})");

  TRef<TQuery> q = TableQuery("T");
  // An alias equal to its name is not written; one that differs only in letter case is.
  q->PrepareSelect(std::vector<std::string>{"T.A as A", "T.B as b", "T.C"});
  // coEqual is the default condition, so the expected text has no "condition" key and reading must
  // put the operator back.
  q->Where("T.A", coEqual, Variant("x"), {});
  q->Offset(5);
  const std::string text = q->ToString();
  EXPECT_EQ(text,
            R"({"fields":[{"table":"T","name":"A"},{"table":"T","name":"B","alias":"b"},{"table":"T","name":"C"}],)"
            R"("offset":5,"from":[{"table":"T"}],"where":[{"table":"T","field":"A","value":"x"}],"security":true})");
  TRef<TQuery> back = Read(text);
  EXPECT_EQ(back->Where()->ByIndex(0)->Condition(), coEqual);
  // The alias A was dropped in writing because it equals the name, so it comes back empty and not
  // as "A".
  EXPECT_EQ(back->Fields()->ByIndex(0)->Alias(), "");
  EXPECT_EQ(back->Offset(), 5);
  // An absent "having" must not leave behind a condition tree that counts as stored.
  EXPECT_FALSE(back->IsHavingStored());

  // The SQL texts of a class defined by SQL travel under "sql".
  TRef<TQuery> custom = MakeRef<TQuery>();
  // This direction is for writing. The same key in a text that is read is refused, as the checks
  // further down show, so there is no trip back here.
  custom->Sql()->SetSelect("select 1");
  EXPECT_EQ(custom->ToString(), R"({"sql":{"Select":"select 1"},"security":true})");
}

TEST(QueryText, ReadingFollowsTheText) {
  TRef<TQuery> q = MakeRef<TQuery>();
  // The flag has to be true beforehand, or the false found after reading would prove nothing.
  ASSERT_TRUE(q->Security());
  // Absent keys give empty values, so a text without "security" clears the flag; keys that keep
  // the properties' underscores, and unknown keys, are passed over.
  q->FromString(R"({"__limit":5,"limit":3,"bogus":{"a":[1]}})", {});
  EXPECT_FALSE(q->Security());
  // The text holds both "__limit" with 5 and "limit" with 3, so the 3 shows which key was taken.
  EXPECT_EQ(q->Limit(), 3);

  // Values of value tables keep their types.
  const char* tables =
      R"({"tables":[{"table":"T","alias":"t","values":[{"name":"A","value":1},{"name":"B","value":"x"},)"
      R"({"name":"C","value":null},{"name":"D","value":true}]}]})";
  TRef<TQuery> values = Read(tables);
  // Writing the values again proves that the number, the text, the null and the boolean each kept
  // their type. The null is written as a value and not left out like a value that was not set.
  EXPECT_EQ(values->ToString(), tables);
  TRef<IQueryValuesReader> read = values->Tables()->ByIndex(0)->Values();
  // The column is stored as "C" and asked for as "c", so the search by name ignores letter case.
  EXPECT_TRUE(read->ByName("c")->Value().IsNull());
  EXPECT_EQ(VarToInt64(read->ByName("A")->Value()), 1);
  EXPECT_TRUE(VarToBool(read->ByName("D")->Value()));
}

TEST(QueryText, ExistsSubQueriesTravelInsideTheirNode) {
  TRef<TQuery> q = TableQuery("DOC");
  // The sub-query has its security flag off, so its part of the text has no "security" key and the
  // flag must be off again after reading.
  TRef<TQuery> sub = MakeRef<TQuery>(nullptr, std::vector<TRef<IStorage>>{}, "LINK", "l", false);
  // The Field flag makes "DOC.ID" the name of a column of the outer query instead of a text to
  // compare with.
  sub->Where("l.DOC", coEqual, Variant("DOC.ID"), {Flag::Field});
  // And() without a condition just sets the bind word for what comes next, so the exists node is
  // the one that gets "and".
  q->Where("DOC.A", coEqual, Variant(int32_t(1)), {})->And()->WhereExists(TRef<IQuery>(sub.get()));
  const std::string text = q->ToString();
  // "hasExists" must be written before "exists": reading it creates the sub-query that the second
  // key is then read into.
  EXPECT_NE(text.find(R"({"bind":"and","hasExists":true,"exists":{"from":[{"table":"LINK","alias":"l"}],)"),
            std::string::npos)
      << text;

  TRef<TQuery> back = Read(text);
  // Child 0 is the comparison on DOC.A, child 1 the exists node. The pointer belongs to the query
  // read back.
  TQueryWhere* node = back->WhereObject()->Child(1);
  // An ASSERT ends the test here, since the lines below go through the sub-query and need it to be
  // there.
  ASSERT_TRUE(node->GetHasExists());
  // The text has no word about the parent. Reading has to link the sub-query to the query around
  // it.
  EXPECT_EQ(node->ExistsQuery()->ParentQuery(), back.get());
  EXPECT_FALSE(node->ExistsQuery()->Security());
  EXPECT_EQ(back->ToString(), text);

  // "exists" before "hasExists" finds no sub-query to read into: it is lost.
  TRef<TQuery> lost = Read(R"({"where":[{"exists":{"from":[{"table":"X"}]},"hasExists":true}]})");
  ASSERT_TRUE(lost->WhereObject()->Child(0)->GetHasExists());
  // The later "hasExists" still creates a sub-query, so the node looks complete, but the table X
  // is gone from it.
  EXPECT_EQ(lost->WhereObject()->Child(0)->ExistsQuery()->From()->Count(), 0);

  // A query among its own sub-queries would be written without end.
  TRef<TQuery> self = TableQuery("DOC");
  self->WhereExists(TRef<IQuery>(self.get()));
  // Writing must notice the loop and stop with an error before it recurses. The message also
  // covers a query held further down, by a sub-query of a sub-query.
  EXPECT_EQ(ErrorOf([&] { self->ToString(); }),
            "Query.toString: an exists sub-query holds the query itself or a query that encloses it");
}

TEST(QueryText, AQueryReadBackIsWalkedAsAnSqlWriterWalksIt) {
  // The keys stand in the order in which they are written, because the same text is expected back
  // below. It joins in one query a group with its own bind word, an exists node under "and not", a
  // quoted join operand and a value table.
  const char* text =
      R"({"fields":[{"table":"d","name":"NAME"},{"table":"d","name":"SIZE","alias":"total","aggr":"SUM"}],)"
      R"("distinct":true,"limit":5,"offset":10,)"
      R"("from":[{"table":"DOC","alias":"d"},{"table":"PERSON","alias":"p","joinType":"inner join",)"
      R"("joinOn":[{"left":"d.OWNER","right":"p.ID"},{"bind":"and","left":"p.KIND","right":"'o''k'"}]}],)"
      R"("tables":[{"table":"DOC","alias":"d","values":[{"name":"NAME","value":"n"}]}],)"
      R"("where":[{"table":"d","field":"NAME","condition":"like","value":"A%","flags":"[CaseInsensitive]"},)"
      R"({"items":[{"table":"p","field":"NAME","value":"d.NAME","flags":"[Field]"},)"
      R"({"bind":"or","table":"p","field":"AGE","condition":"null"}],"bind":"and"},)"
      R"({"bind":"and not","hasExists":true,"exists":{"from":[{"table":"LINK","alias":"l"}],)"
      R"("where":[{"table":"l","field":"DOC","value":"d.ID","flags":"[Field]"}],"security":true}}],)"
      R"("order":[{"field":"d.NAME","sort":"desc"}],"group":[{"field":"d.NAME"}],)"
      R"("having":{"items":[{"field":"total","condition":"greater than","value":100}]},"security":true})";
  TRef<TQuery> q = Read(text);
  // The walk prints group and having before order, though the text has them the other way round.
  // The key field ID and the zero limit of the sub-query are not in the text; they are the values
  // of a query without those keys. ".total" has an empty table before the dot, and "null -" is the
  // operator null with no value set.
  EXPECT_EQ(Walk(q),
            "select distinct limit 5 offset 10 key ID\n"
            " field (d.NAME) as \n"
            " field SUM(d.SIZE) as total\n"
            " from  DOC d\n"
            " from inner join PERSON p\n"
            "  on  d.OWNER=p.ID\n"
            "  on and p.KIND='o''k'\n"
            " where[] d.NAME like A% ci\n"
            " where[and] (\n"
            " where  [] p.NAME equal d.NAME field\n"
            " where  [or] p.AGE null -\n"
            " where)\n"
            " where[and not] exists\n"
            " where   select limit 0 offset 0 key ID\n"
            " where    from  LINK l\n"
            " where    where[] l.DOC equal d.ID field\n"
            " group d.NAME\n"
            " having[] .total greater than 100\n"
            " order d.NAME desc\n"
            " table DOC d\n"
            "  value NAME=n\n");
  // Together with the walk this shows that nothing in the text was lost or added by reading it.
  EXPECT_EQ(q->ToString(), text);
  // A query read back serves for execution: the builder positions are not restored.
  EXPECT_EQ(q->CurrentWhere(), q->WhereObject());
  // Reading fills the query but does not run it.
  EXPECT_FALSE(q->IsExecuted());
}

// ---- the checks of a query read from outside -----------------------------------------------------

TEST(QueryText, OutsideTextsHoldNamesAndWordsOfTheModelOnly) {
  // One row holds a text to read and the whole message expected for it, so a changed wording in
  // the checks has to be changed here as well.
  struct TCase {
    const char* text;
    const char* error;
  };
  // The rows share a pattern: one wrong token in an otherwise plausible query, so the message
  // shows which check stopped it. Group and order fields may be dotted, but "d..N" has an empty
  // part. The operand "'a' or 'b'" starts and ends with a quote, yet its inner quotes are not
  // doubled. A field-name value of 7 is no text and is reported as "". The unknown condition fails
  // while its word is converted, so its message has another form.
  const TCase refused[] = {
      {R"({"from":[{"table":"DOC; drop table X"}]})",
       R"(Query text refused: the table "DOC; drop table X" is not a name of letters, digits, "_" and "$")"},
      {R"({"from":[{"table":"DOC","alias":"d d"}]})",
       R"(Query text refused: the table alias "d d" is not a name of letters, digits, "_" and "$")"},
      {R"({"from":[{"table":"DOC"},{"table":"P","joinType":"cross join"}]})",
       R"(Query text refused: the join type "cross join" is none of "inner join", "left outer join", "right outer join" and "full join")"},
      {R"({"from":[{"table":"DOC"},{"table":"P","joinType":"inner join","joinOn":[{"left":"DOC.ID","right":"1=1) or (1"}]}]})",
       R"(Query text refused: the join operand "1=1) or (1" is neither a field name nor a quoted text)"},
      {R"({"from":[{"table":"DOC"},{"table":"P","joinType":"inner join","joinOn":[{"left":"DOC.ID","right":"'a' or 'b'"}]}]})",
       R"(Query text refused: the join operand "'a' or 'b'" is neither a field name nor a quoted text)"},
      {R"({"from":[{"table":"DOC"},{"table":"P","joinType":"inner join","joinOn":[{"bind":"xor","left":"DOC.ID","right":"P.ID"}]}]})",
       R"(Query text refused: the bind word "xor" is none of "and", "and not", "or", "or not" and "not")"},
      {R"({"fields":[{"name":"NAME)--"}]})",
       R"(Query text refused: the select field "NAME)--" is not a name of letters, digits, "_" and "$")"},
      {R"({"fields":[{"table":"d","name":"N","alias":"x y"}]})",
       R"(Query text refused: the select alias "x y" is not a name of letters, digits, "_" and "$")"},
      {R"({"fields":[{"name":"N","aggr":"pg_sleep"}]})",
       R"(Query text refused: the aggregate "pg_sleep" is none of "COUNT", "MAX", "MIN", "AVG" and "SUM")"},
      {R"({"where":[{"table":"d","field":"N ame","value":1}]})",
       R"(Query text refused: the condition field "N ame" is not a name of letters, digits, "_" and "$")"},
      {R"({"where":[{"items":[{"table":"d.x","field":"N"}]}]})",
       R"(Query text refused: the condition table "d.x" is not a name of letters, digits, "_" and "$")"},
      {R"({"where":[{"field":"N","value":"1; delete","flags":"[Field]"}]})",
       R"(Query text refused: the field-name value "1; delete" is not a field name)"},
      {R"({"where":[{"field":"N","value":7,"flags":"[Field]"}]})",
       R"(Query text refused: the field-name value "" is not a field name)"},
      {R"({"where":[{"hasExists":true,"exists":{"from":[{"table":"LINK"}],"order":[{"field":"ID","sort":"desc;"}]}}]})",
       R"(Query text refused: the sort order "desc;" is none of "asc", "desc" and "none")"},
      {R"({"having":{"items":[{"bind":"or 1=1","field":"N"}]}})",
       R"(Query text refused: the bind word "or 1=1" is none of "and", "and not", "or", "or not" and "not")"},
      {R"({"having":{"table":"x y","items":[]}})",
       R"(Query text refused: the condition table "x y" is not a name of letters, digits, "_" and "$")"},
      {R"({"group":[{"field":"d..N"}]})",
       R"(Query text refused: the group field "d..N" is not a name of letters, digits, "_" and "$" joined by ".")"},
      {R"({"order":[{"field":"N-1"}]})",
       R"(Query text refused: the order field "N-1" is not a name of letters, digits, "_" and "$" joined by ".")"},
      {R"({"tables":[{"table":"T","values":[{"name":"A=1,B","value":1}]}]})",
       R"(Query text refused: the value column "A=1,B" is not a name of letters, digits, "_" and "$")"},
      {R"({"sql":{"Select":"select * from SYS$GRANTEE"}})",
       R"(Query text refused: the SQL text "select * from SYS$GRANTEE" is not accepted: a query read from outside carries no SQL texts)"},
      {R"({"sql":{"Delete":["delete from X"]}})",
       R"(Query text refused: the SQL text "delete from X" is not accepted: a query read from outside carries no SQL texts)"},
      {R"({"where":[{"field":"N","condition":"sounds like"}]})", R"(Unknown condition operator "sounds like")"},
  };
  // The text is added to a failure because the loop otherwise gives no hint which row went wrong.
  for (const TCase& c : refused) EXPECT_EQ(ErrorOf([&] { Read(c.text); }), c.error) << c.text;

  // What the model itself builds passes: a quoted text with a doubled quote, "*", dotted names,
  // names with "$", words in any letter case.
  const char* accepted =
      R"({"fields":[{"name":"*"},{"table":"SYS$ACL","name":"ID","aggr":"count"}],)"
      R"("from":[{"table":"DOC"},{"table":"V_RIGHTS","joinType":"Inner Join",)"
      R"("joinOn":[{"left":"V_RIGHTS.ID","right":"DOC.ID"},{"bind":"and","left":"V_RIGHTS.GRANTEE","right":"'o''neil'"}]}],)"
      R"("where":[{"field":"N","value":"it's; any text","flags":"[CaseInsensitive]"}],)"
      R"("order":[{"field":"DOC.N","sort":"DESC"}],"security":true})";
  // The query must also write the same text again, so "Inner Join", "count" and "DESC" are
  // accepted and kept in the letter case they came in. The value with a quote and a semicolon
  // passes because it has no Field flag and is plain data.
  EXPECT_EQ(Read(accepted)->ToString(), accepted);

  // A long token is cut in the error.
  const std::string longName(300, 'x');
  // The token is 301 characters long, 300 times x and then the minus that makes it invalid. The
  // message keeps the first 64 and adds three dots, so the minus itself is not shown.
  EXPECT_EQ(ErrorOf([&] { Read(R"({"from":[{"table":")" + longName + R"(-"}]})"); }),
            "Query text refused: the table \"" + std::string(64, 'x') +
                "...\" is not a name of letters, digits, \"_\" and \"$\"");
}

TEST(QueryText, RefusedOrMalformedTextsLeaveTheQueryAsItWas) {
  TRef<TQuery> q = Example();
  const std::string before = q->ToString();
  // This text is sound JSON with a table name that is refused, while the next one breaks off in
  // the middle. Both must raise the same type of error, and both must do so before the query is
  // changed.
  EXPECT_THROW(q->FromString(R"({"from":[{"table":"a b"}]})", {}), EMalformedInput);
  EXPECT_THROW(q->FromString(R"({"from":[{"table":"DOC"}],)", {}), EMalformedInput);
  EXPECT_EQ(q->ToString(), before);
  // The mark for a query from outside is set by a reading that succeeds, so the failed attempts
  // leave it off.
  EXPECT_FALSE(q->IsSecurityFromOutside());

  // A text that passes replaces everything the text form holds.
  q->FromString(R"({"from":[{"table":"OTHER"}]})", {});
  // The fields, conditions, order and limit of the example are gone although the new text does not
  // mention them. Security is off too, because its key is absent.
  EXPECT_EQ(q->ToString(), R"({"from":[{"table":"OTHER"}]})");
}

TEST(QueryText, SecurityReadFromOutsideIsTheClientsWish) {
  TRef<TQuery> built = TableQuery("DOC");
  EXPECT_FALSE(built->IsSecurityFromOutside());
  // The argument tells whether the caller is an administrator. A query built in code keeps its own
  // flag, here on.
  EXPECT_TRUE(built->EffectiveSecurity(false));

  // A client asks to skip row security, in the query and in its sub-query.
  TRef<TQuery> q = Read(R"({"from":[{"table":"DOC"}],"where":[{"hasExists":true,"exists":{"from":[{"table":"L"}]}}]})");
  EXPECT_FALSE(q->Security());
  EXPECT_TRUE(q->IsSecurityFromOutside());
  // The missing key reads as security off, but for a query from outside that is a request and not
  // a decision: without an administrator the result stays on.
  EXPECT_TRUE(q->EffectiveSecurity(false));
  EXPECT_FALSE(q->EffectiveSecurity(true));  // honoured for an administrator only
  TQuery* sub = q->WhereObject()->Child(0)->ExistsQuery();
  // The sub-query carries its own mark. If reading marked just the outermost query, the false flag
  // inside would be taken at its word.
  EXPECT_TRUE(sub->IsSecurityFromOutside());
  EXPECT_TRUE(sub->EffectiveSecurity(false));

  // Asking for security is always honoured.
  TRef<TQuery> secured = Read(R"({"security":true})");
  // The true argument allows security to be skipped but does not switch it off: the flag in the
  // text decides.
  EXPECT_TRUE(secured->EffectiveSecurity(true));

  // The storages are those of the executing side.
  TRef<TQuery> withStorages = MakeRef<TQuery>();
  // The storages come from the argument, since the text has no key for them. Null references are
  // enough here because just their number is compared.
  withStorages->FromString("{}", std::vector<TRef<IStorage>>{nullptr, nullptr});
  EXPECT_EQ(withStorages->Storages().size(), 2u);
}
