// v8.wrappers.Query.test.cpp - the scripts' query builder in a real context over the real runtime,
// against queries that record what reaches them instead of sending it: the texts field objects,
// texts, records and aliases become (a class's own field, an aliased class, a field through a
// lookup, a field as a value, the sides of a join, orders and groups, lookup joins once per alias),
// the select list, the terminal calls, and the refusals, which leave what earlier calls built and
// send nothing.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Client.Session.ScriptHost.h"
#include "Common.ClassFields.h"
#include "Common.Data.h"
#include "Common.MainThread.h"
#include "Common.Query.Model.h"
#include "v8.Errors.h"
#include "FakeRecordingTransaction.h"
#include "ScriptContextTestSupport.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

//! A query that records its executions and answers a canned result instead of reading.
class TRecordingQuery : public TQuery {
public:
  using TQuery::TQuery;
  std::vector<std::string>* Log = nullptr;
  std::vector<TRef<IData>> Answer;
  bool ExistsAnswer = true;
  std::mutex* LogLock = nullptr;
  // Also on pool tasks (the asynchronous select).
  std::vector<TRef<IData>> ReadDataMany() override {
    std::lock_guard<std::mutex> hold(*LogLock);
    Log->push_back("ReadDataMany");
    return Answer;
  }
  void UpdateData() override { Log->push_back("UpdateData"); }
  void DeleteData() override { Log->push_back("DeleteData"); }
  bool Exists() override {
    Log->push_back("Exists");
    return ExistsAnswer;
  }
};

//! A transaction whose queries are recording queries on the class.
class TRecordingQueryTransaction : public TFakeRecordingTransaction {
public:
  using TFakeRecordingTransaction::TFakeRecordingTransaction;
  std::vector<TRef<TRecordingQuery>>* Made = nullptr;
  std::vector<std::string>* Log = nullptr;
  std::mutex* LogLock = nullptr;
  TRef<IData> Answer;
  TRef<IQuery> Query(const std::vector<TRef<IStorage>>& storages, const TRef<IDataClass>& dataClass,
                     const std::string& alias, bool security) override {
    TRef<TRecordingQuery> q = MakeRef<TRecordingQuery>(nullptr, storages, dataClass, alias, security);
    q->Log = Log;
    q->LogLock = LogLock;
    if (Answer) q->Answer = {Answer};
    Made->push_back(q);
    return TRef<IQuery>(q.get());
  }
};

//! The recording fake whose transactions make recording queries.
class TQuerySession : public TReadingSession {
public:
  using TReadingSession::TReadingSession;
  std::vector<TRef<TRecordingQuery>> Made;
  std::vector<std::string> Log;
  std::mutex LogLock;
  TRef<IData> Answer;
  TRef<ITransaction> AcquireTransaction() override {
    TRef<TRecordingQueryTransaction> t =
        MakeRef<TRecordingQueryTransaction>(static_cast<int64_t>(Acquired.size() + 1));
    t->Made = &Made;
    t->Log = &Log;
    t->LogLock = &LogLock;
    t->Answer = Answer;
    Acquired.push_back(TRef<TFakeRecordingTransaction>(t.get()));
    return TRef<ITransaction>(t.get());
  }
};

// The where tree as text: each condition "bind table.field op value", "[F]" for a field value,
// "[I]" ignoring case, brackets as "( ... )".
[[maybe_unused]] std::string Describe(TQueryWhere* node) {
  std::string text;
  for (int32_t i = 0; i < node->Count(); ++i) {
    TQueryWhere* child = node->Child(i);
    if (!text.empty()) text += " ";
    if (!child->Bind().empty()) text += child->Bind() + " ";
    if (child->GetHasExists()) {
      text += "exists";
    } else if (child->Field().empty()) {
      text += "(" + Describe(child) + ")";
    } else {
      text += (child->Table().empty() ? "" : child->Table() + ".") + child->Field() + " " +
              std::to_string(static_cast<int>(child->Condition())) + " " + V2Str(child->Value());
      if (child->IsValueFieldName()) text += " [F]";
      if (child->IsValueCaseInsensitive()) text += " [I]";
    }
  }
  return text;
}

// The from entries after the first: "join table alias", each predicate "bind left=right".
[[maybe_unused]] std::string Joins(TQuery* q) {
  std::string text;
  const TRef<IQueryFromsReader> froms = q->From();
  for (int32_t i = 1; i < froms->Count(); ++i) {
    const TRef<IQueryFromReader> f = froms->ByIndex(i);
    if (!text.empty()) text += "; ";
    text += f->JoinType() + " " + f->Table() + " " + f->Alias();
    if (const TRef<IQueryFromJoinOnReader> on = f->Join())
      for (int32_t p = 0; p < on->Count(); ++p) {
        const TRef<IQueryFromJoinOnPredicateReader> pr = on->Get(p);
        text += " " + (pr->Bind().empty() ? std::string() : pr->Bind() + " ") + pr->Left() + "=" + pr->Right();
      }
  }
  return text;
}

[[maybe_unused]] std::string Orders(TQuery* q) {
  std::string text;
  const TRef<IQueryOrderByReader> o = q->OrderBy();
  for (int32_t i = 0; i < o->Count(); ++i) text += (i ? ", " : "") + o->ByIndex(i)->Field() + " " + o->ByIndex(i)->Sort();
  const TRef<IQueryGroupByReader> g = q->GroupBy();
  for (int32_t i = 0; i < g->Count(); ++i) text += std::string(text.empty() ? "" : "; ") + "group " + g->ByIndex(i)->Field();
  return text;
}

[[maybe_unused]] std::string Selected(TQuery* q) {
  std::string text;
  const TRef<IQuerySelectFieldsReader> s = q->Fields();
  for (int32_t i = 0; i < s->Count(); ++i) {
    const TRef<IQuerySelectFieldReader> f = s->ByIndex(i);
    text += (i ? ", " : "") + f->Table() + "." + f->Name() + (f->Alias().empty() ? "" : " as " + f->Alias()) +
            (f->Aggregate().empty() ? "" : " " + f->Aggregate());
  }
  return text;
}

TRef<IData> ResultRows(const std::vector<std::string>& columns, const std::vector<std::vector<Variant>>& rows) {
  TRef<TData> data = MakeRef<TData>();
  for (const std::string& c : columns) data->GetFields()->Add(c);
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < rows[r].size(); ++c)
      data->SetValue(static_cast<int32_t>(r), static_cast<int32_t>(c), rows[r][c]);
  return data;
}

class QueryBuilderTest : public ScriptContextTest {
protected:
  void SetUp() override {
    ScriptContextTest::SetUp();
    fQueries = MakeRef<TQuerySession>();
    fQueries->SystemName = fReading->SystemName;
    fQueries->Info = fReading->Info;
    fQueries->LoggedGrantee = fReading->LoggedGrantee;
    fReading = fQueries;
    fFake = fQueries;
    LogIn();
    fEgg = TDataClass::CreateChickenEggDataClass(fSession.get());
    fSession->SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(fClasses.get()));
    Class("SYS$APP", "App");
    fCust = Class("SYS$CUST", "Cust");                                              // ID 0, NAME 1
    fOrd = Class("SYS$ORD", "Ord");                                                 // ID 0, NAME 1
    fOrd->AddField("QTY", TDataClassField::DataType::dtInteger)->SetJavaScriptName("qty");  // 2
    fOrd->AddLookup("CUST", TRef<IDataClass>(fCust.get()))->SetJavaScriptName("cust");      // 3
    fOrd->AddLookup("SHIP", TRef<IDataClass>(fCust.get()))->SetJavaScriptName("ship");      // 4
    fOrd->AddLookup("TAG", TRef<IDataClass>(fCust.get()))->SetMust(true);                  // 5, required
    fOrd->Reset();
    Start();
    // Field objects with the sources the test names, as the generated classes make them.
    Eval(R"JS(
      globalThis.oName = new __Field(Ord.dataClass, 1, 'SYS$ORD', 'NAME', 'name');
      globalThis.oQty = new __Field(Ord.dataClass, 2, 'SYS$ORD', 'QTY', 'qty');
      globalThis.oCust = new __Field(Ord.dataClass, 3, 'SYS$ORD', 'CUST', 'cust');
      globalThis.oShip = new __Field(Ord.dataClass, 4, 'SYS$ORD', 'SHIP', 'ship');
      globalThis.custName = new __Field(Cust.dataClass, 1, 'SYS$CUST', 'NAME', 'name', oCust);
      globalThis.shipName = new __Field(Cust.dataClass, 1, 'SYS$CUST', 'NAME', 'name', oShip);
      globalThis.cName = new __Field(Cust.dataClass, 1, 'SYS$CUST', 'NAME', 'name');
      globalThis.A = Ord.dataClass.as('A');
      globalThis.aName = new __Field(A, 1, 'SYS$ORD', 'NAME', 'name');
      ''
    )JS");
    fQueries->Calls.clear();
  }
  std::string Eval(const std::string& code) { return JSEval<std::string>(*fSession, "query.js", code); }
  //! The message a script call throws; empty when it throws none.
  std::string Thrown(const std::string& code) {
    return Eval("(() => { try { " + code + "; return ''; } catch (e) { return String(e && e.message ? e.message : e); } })()");
  }
  TRecordingQuery* Last() { return fQueries->Made.empty() ? nullptr : fQueries->Made.back().get(); }

  TRef<TQuerySession> fQueries;
  TRef<TFakeDataClass> fCust, fOrd;
};

#ifndef KS_QUERY_CONCURRENCY_ONLY
TEST_F(QueryBuilderTest, TheTextsThatReachTheQuery) {
  struct TCase {
    const char* Code;
    const char* Where;
    const char* Joins;
    const char* Orders;
  };
  const TCase cases[] = {
      // A field of the query's own class: source and name.
      {"Ord.dataClass.where(oName, WhereOperator.Equal, 'x')", "SYS$ORD.NAME 0 x", "", ""},
      // A text field passes unchanged, dotted or not.
      {"Ord.dataClass.where('NAME', 1, 'x')", "NAME 1 x", "", ""},
      {"Ord.dataClass.where('SYS$ORD.NAME', 0, 'x', true)", "SYS$ORD.NAME 0 x [I]", "", ""},
      // The same field of the class object aliased A.
      {"Ord.dataClass.where(aName, 0, 'x')", "A_SYS$ORD.NAME 0 x", "", ""},
      // A field through the lookup CUST: the root, the lookup's name, the field's source; the
      // lookup's join is added once, "left outer join" for a lookup that is not required.
      {"Ord.dataClass.where(custName, 0, 'x').and.where(custName, 1, 'y')",
       "SYS$ORD_CUST_SYS$CUST.NAME 0 x and SYS$ORD_CUST_SYS$CUST.NAME 1 y", "left outer join SYS$CUST SYS$ORD_CUST_SYS$CUST SYS$ORD.CUST=SYS$ORD_CUST_SYS$CUST.ID", ""},
      // A second lookup of the same class gets its own join.
      {"Ord.dataClass.where(custName, 0, 'x').or.where(shipName, 0, 'y')",
       "SYS$ORD_CUST_SYS$CUST.NAME 0 x or SYS$ORD_SHIP_SYS$CUST.NAME 0 y",
       "left outer join SYS$CUST SYS$ORD_CUST_SYS$CUST SYS$ORD.CUST=SYS$ORD_CUST_SYS$CUST.ID; left outer join SYS$CUST "
       "SYS$ORD_SHIP_SYS$CUST SYS$ORD.SHIP=SYS$ORD_SHIP_SYS$CUST.ID",
       ""},
      // A field object as the value: its qualified text, flagged as a field.
      {"Ord.dataClass.where(oName, 0, oQty)", "SYS$ORD.NAME 0 SYS$ORD.QTY [F]", "", ""},
      // Brackets and negation.
      {"Ord.dataClass.openBracket.where(oName, 0, 'a').or.where(oName, 0, 'b').closeBracket.andNot.where(oQty, 2, 3)",
       "(SYS$ORD.NAME 0 a or SYS$ORD.NAME 0 b) and not SYS$ORD.QTY 2 3", "", ""},
      // A joined class is named by its alias, or by its name without one; text sides of on pass
      // as "." and the text.
      {"Ord.dataClass.join(Cust).on(oCust, cName)", "", "inner join SYS$CUST SYS$CUST_SYS$CUST SYS$ORD.CUST=SYS$CUST_SYS$CUST.NAME",
       ""},
      {"Ord.dataClass.joinLeft(A).on('ID', 'ID').andOn(oName, aName)", "",
       "left outer join SYS$ORD A_SYS$ORD .ID=.ID and SYS$ORD.NAME=A_SYS$ORD.NAME", ""},
      // orderBy without an order sorts ascending; a field of a class at level 0 orders by its qualified text.
      {"Ord.dataClass.orderBy(oName).orderBy('QTY', SortOrder.Desc).orderBy(custName, 'none')", "",
       "left outer join SYS$CUST SYS$ORD_CUST_SYS$CUST SYS$ORD.CUST=SYS$ORD_CUST_SYS$CUST.ID",
       "SYS$ORD.NAME asc, QTY desc, SYS$ORD_CUST_SYS$CUST.NAME none"},
      {"Ord.dataClass.groupBy(oName).groupBy('QTY')", "", "", "group SYS$ORD.NAME; group QTY"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Code);
    const size_t before = fQueries->Made.size();
    EXPECT_EQ(Thrown(c.Code), "");
    ASSERT_EQ(fQueries->Made.size(), before + 1) << "one query per start";
    TRecordingQuery* q = Last();
    EXPECT_EQ(Describe(q->WhereObject()), c.Where);
    EXPECT_EQ(Joins(q), c.Joins);
    EXPECT_EQ(Orders(q), c.Orders);
  }
  // Nothing was sent: the builder only builds.
  EXPECT_TRUE(fQueries->Log.empty());
}

TEST_F(QueryBuilderTest, TheSelectListAndTheTerminalCalls) {
  fQueries->Answer = ResultRows({"ID", "NAME"}, {{Variant(std::string("K1")), Variant(std::string("one"))}});
  struct TCase {
    const char* Code;
    const char* Selected;
    const char* Joins;
  };
  const TCase cases[] = {
      {"Ord.dataClass.select(oName, oQty.COUNT)", "SYS$ORD.NAME as NAME, SYS$ORD.QTY as QTY COUNT", ""},
      // The alias of a field goes into the select list (as(alias) keeps it).
      {"Ord.dataClass.select(oName.as('N'))", "SYS$ORD.NAME as N", ""},
      {"Ord.dataClass.select(custName)", "SYS$ORD_CUST_SYS$CUST.NAME as CUST_NAME",
       "left outer join SYS$CUST SYS$ORD_CUST_SYS$CUST SYS$ORD.CUST=SYS$ORD_CUST_SYS$CUST.ID"},
      {"Ord.dataClass.where(new __Field(Cust.dataClass, 1, 'SYS$CUST', 'NAME', 'name', new __Field(Ord.dataClass, 5, "
       "'SYS$ORD', 'TAG', 'tag')), 0, 'x').select(oName)",
       "SYS$ORD.NAME as NAME", "inner join SYS$CUST SYS$ORD_TAG_SYS$CUST SYS$ORD.TAG=SYS$ORD_TAG_SYS$CUST.ID"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Code);
    fQueries->Log.clear();
    EXPECT_EQ(Thrown(c.Code), "");
    TRecordingQuery* q = Last();
    ASSERT_NE(q, nullptr);
    EXPECT_NE(Selected(q).find(c.Selected), std::string::npos) << Selected(q);
    EXPECT_EQ(Joins(q), c.Joins);
    EXPECT_EQ(fQueries->Log, std::vector<std::string>{"ReadDataMany"});
  }
  // The plain select gives the class's own list with the rows read.
  EXPECT_EQ(Eval("const l = Ord.select(); String(l.length) + ' ' + (l instanceof Ords)"), "1 true");
  // A second select of an executed query reads again; exists is one read of its own.
  fQueries->Log.clear();
  EXPECT_EQ(Eval("globalThis.q2 = Ord.where(oName, 0, 'x'); q2.select(); q2.select(); String(q2.exists())"),
            "true");
  EXPECT_EQ(fQueries->Log, (std::vector<std::string>{"ReadDataMany", "ReadDataMany", "Exists"}));
  // update and values: the named columns, a record on a lookup field gives its key.
  fQueries->Log.clear();
  EXPECT_EQ(Thrown("Ord.where(oName, 0, 'x').update(oQty, 'NAME').values(4, 'four')"), "");
  EXPECT_EQ(fQueries->Log, std::vector<std::string>{"UpdateData"});
  // delete with a condition, with only a limit.
  fQueries->Log.clear();
  EXPECT_EQ(Thrown("Ord.where(oName, 0, 'x').delete()"), "");
  EXPECT_EQ(Thrown("Ord.limit(1).delete()"), "");
  EXPECT_EQ(fQueries->Log, (std::vector<std::string>{"DeleteData", "DeleteData"}));
}

// A select under aliases gives a writable list of a class below the query's class, its fields under
// their aliases; one of fields of two classes a read-only list of a class of the selected columns.
// Each class is found by the name its generated class passes, and two live results of one class
// alias have a class each.
TEST_F(QueryBuilderTest, AliasedAndCombinedSelectsGiveTemporaryClassesNamedForThem) {
  struct TCase {
    const char* Code;
    std::vector<std::string> Columns;
    std::vector<Variant> Row;
    const char* Name;    // the class's name, "#" for its number
    const char* JSName;  // its script name
    bool ReadOnly;
    const char* Values;  // the first record, as a script expression of "l"
    const char* Expected;
  };
  const auto text = [](const char* t) { return Variant(std::string(t)); };
  const TCase cases[] = {
      // An aliased field: the list's class derives from the query's, the field goes by its alias.
      {"Ord.select(oName.as('N'), oQty)", {"ID", "N", "QTY"}, {text("K1"), text("one"), Variant(int32_t(3))},
       "SYS$ORD_aliased_#", "Ord_aliased_#", false, "[l instanceof Ords, l[0].N, l[0].QTY].join()", "true,one,3"},
      // The class under an alias: the bare alias names the class; the fields keep their names (NAME
      // has no script name of its own).
      {"A.select()", {"ID", "NAME"}, {text("K1"), text("one")}, "A", "A", false,
       "[l instanceof Ords, l[0].getField('NAME').value].join()", "true,one"},
      // A second live result of the same alias is named with its number.
      {"A.select()", {"ID", "NAME"}, {text("K2"), text("two")}, "A_#", "A_#", false,
       "[l instanceof Ords, l[0].getField('NAME').value].join()", "true,two"},
      // Fields of two joined classes: a column a select entry names gets a field named by the
      // entry's alias and by the column in script; a column no entry names gets none.
      {"Ord.dataClass.join(Cust).on(oCust, cName).select(oQty, cName)", {"QTY", "NAME", "EXTRA"},
       {Variant(int32_t(3)), text("c1"), text("x")}, "SYS$ORD_anonymous_#", "Ord_anonymous_#", true,
       "[l instanceof Ords, l[0].qTY, l[0].nAME, 'eXTRA' in l[0], 'EXTRA' in l[0]].join()", "false,3,c1,false,false"},
  };
  Eval("globalThis.kept = []; ''");
  std::vector<TTemporaryDataClass*> madeClasses;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Code);
    fQueries->Answer = ResultRows(c.Columns, {c.Row});
    EXPECT_EQ(Thrown(std::string("globalThis.l = ") + c.Code + "; kept.push(l)"), "");
    auto* list = TTypeHelper::VariantAsObject<TDataRecords>(JSEval<Variant>(*fSession, "query.js", "l"));
    ASSERT_NE(list, nullptr);
    auto* made = dynamic_cast<TTemporaryDataClass*>(list->GetDataClass().get());
    ASSERT_NE(made, nullptr) << "a list of a temporary class";
    const std::string number = std::to_string(made->Number());
    const auto numbered = [&number](std::string name) {
      if (const size_t at = name.find('#'); at != std::string::npos) name.replace(at, 1, number);
      return name;
    };
    EXPECT_EQ(made->GetName(), numbered(c.Name));
    EXPECT_EQ(made->GetJSName(), numbered(c.JSName));
    EXPECT_EQ(TTemporaryDataClass::Get(made->GetName()), made);
    EXPECT_EQ(list->ReadOnly(), c.ReadOnly);
    EXPECT_EQ(Eval("l.constructor.name"), numbered(c.JSName) + "s");
    EXPECT_EQ(Eval(std::string("String(") + c.Values + ")"), c.Expected);
    madeClasses.push_back(made);
  }
  ASSERT_EQ(madeClasses.size(), 4u);
  // The aliases renamed the temporary class's fields, not those of the class it derives from.
  EXPECT_EQ(fOrd->GetNormalizedFields()->ByName("N"), nullptr);
  ASSERT_NE(fOrd->GetNormalizedFields()->ByName("QTY"), nullptr);
  EXPECT_EQ(fOrd->GetNormalizedFields()->ByName("QTY")->GetJavaScriptName(), "qty");
  // The older of the two results under "A" leaves the context alone: the newer keeps its classes.
  const std::string older = madeClasses[1]->GetJSName(), newer = madeClasses[2]->GetJSName();
  TTemporaryDataClass::RemoveFromContext(*fSession, madeClasses[1]->Number());
  EXPECT_EQ(JSGetClassTemplate(*fSession, older), nullptr);
  EXPECT_EQ(JSGetClassTemplate(*fSession, older + "s"), nullptr);
  EXPECT_NE(JSGetClassTemplate(*fSession, newer), nullptr);
  EXPECT_NE(JSGetClassTemplate(*fSession, newer + "s"), nullptr);
  EXPECT_EQ(TTemporaryDataClass::Get(older), madeClasses[1]);
  EXPECT_EQ(TTemporaryDataClass::Get(newer), madeClasses[2]);
  EXPECT_EQ(Eval("String(kept[2][0].getField('NAME').value)"), "two");
}

TEST_F(QueryBuilderTest, RefusalsLeaveWhatWasBuiltAndSendNothing) {
  struct TCase {
    const char* Code;
    const char* Message;
  };
  const TCase cases[] = {
      {"q.where(oName, 0, 'y')", "Query.where() is missing a bind and/or/andNot/orNot"},
      {"q.join(Ord)",
       "Invalid join parameter! When joining the same data class multiple times you must use alias!\r\nFor example: "
       "MyClass.join( MyClass.as('MyAlias') ).on( MyClass.field1, MyClass.as('MyAlias').field2 )"},
      {"q.and.where(12, 0, 'y')",
       "Invalid field parameter! Select.Where( field, operator, value, caseInsensitive = false  ) can be called with "
       "the field parameter as data class field object!"},
      {"q.and.where(oName, 0, Ord.dataClass)",
       "Query.where() invalid lookup field value! Passed object is not a record, data class field or query parameter."},
      {"q.having(12, 0, 'y')",
       "Invalid field parameter! Select.Having( field, operator, value, caseInsensitive = false  ) can be called with "
       "the field parameter as data class field object!"},
      {"q.whereExists(12)",
       "Invalid WhereExists() parameter! Select.WhereExists( sub-query ) must be called with another query as "
       "parameter. NOTE: sub-query does not have Select, Delete or update clause!"},
      {"q.orderBy(12)",
       "Invalid field parameter! Select.OrderBy( field, order = Asc ) can be called with the field parameter as data "
       "class field object!"},
      {"q.groupBy(12)",
       "Invalid field parameter! Select.GroupBy( field ) can be called with the field parameter as data class field "
       "object!"},
      {"q.join(Cust).on(12, cName)",
       "Invalid leftField parameter! Query.on( leftField, rightField ) can be called with the leftField  parameter as "
       "data class field object!"},
      {"q.join(Cust).on(cName, 12)",
       "Invalid rightField parameter! Query.on( leftField, rightField ) can be called with the rightField  parameter "
       "as data class field object!"},
      {"q.select('NAME')",
       "Invalid ...fields parameter! Select( ...fields ) can be called with ...fields as open list of data class "
       "field objects!"},
      {"q.update(oName, 3)",
       "Invalid field1 parameter! Update( <table or data class>, ...field1 ) can be called with ...fields as open "
       "list of strings/data class field objects!"},
      {"q.values(1)", "Values(...) method can be called only afeter Insert(...) or Update(...)!"},
      {"q.update(oName, oQty).values(1)",
       "Number of passed parameters in Values(...) must correspond to the number of fields passed in Update(...)"},
      {"q.join(Cust).delete()", "Cannot call Delete() on query with data classes joins."},
      // The script edge: names and orders that are no names.
      {"q.and.where('NAME; drop table X', 0, 'y')", "Invalid field name \"NAME; drop table X\""},
      {"q.orderBy(oName, 'asc; drop table X')", "Invalid sort order \"asc; drop table X\""},
      {"q.join(Cust).on('ID) or (1=1', cName)", "Invalid field name \"ID) or (1=1\""},
      {"q.update('NAME=1, ACL').values(1)", "Invalid field name \"NAME=1, ACL\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Code);
    fQueries->Log.clear();
    const std::string thrown = Thrown("globalThis.q = Ord.where(oName, 0, 'x'); " + std::string(c.Code));
    EXPECT_NE(thrown.find(c.Message), std::string::npos) << thrown;
    // The condition before the refused call stays; nothing ran.
    EXPECT_EQ(Describe(Last()->WhereObject()), "SYS$ORD.NAME 0 x");
    EXPECT_TRUE(fQueries->Log.empty());
  }
  // delete needs a real condition or a limit: none, only an order or an offset, empty brackets,
  // a lone negation do not do.
  for (const char* code : {"Ord.query().delete()", "Ord.orderBy(oName).delete()", "Ord.offset(3).delete()",
                           "Ord.dataClass.openBracket.closeBracket.delete()", "Ord.dataClass.not.delete()",
                           "Ord.limit(0).delete()"}) {
    SCOPED_TRACE(code);
    fQueries->Log.clear();
    EXPECT_EQ(Thrown(code), "Delete() is not allowed on queries without condition or limit!");
    EXPECT_TRUE(fQueries->Log.empty());
  }
  // A limit goes on to the rights check: without "d" the class's refusal.
  fOrd->Granted = TRights("c,w");
  fQueries->Log.clear();
  EXPECT_NE(Thrown("Ord.limit(1).delete()"), "");
  EXPECT_TRUE(fQueries->Log.empty());
  // values needs "w" of the class: without it the class's refusal and no update.
  fOrd->Granted = TRights("c,d");
  fQueries->Log.clear();
  EXPECT_NE(Thrown("Ord.where(oName, 0, 'x').update(oQty).values(1)"), "");
  EXPECT_TRUE(fQueries->Log.empty());
  // values twice: the update ran once, the second is refused and runs nothing.
  fOrd->Granted = TRights("c,w,d");
  fQueries->Log.clear();
  EXPECT_EQ(Thrown("globalThis.u = Ord.where(oName, 0, 'x').update(oQty); u.values(1)"), "");
  EXPECT_EQ(Thrown("u.values(2)"), "Values(...) cannot be called twice; create a new query");
  EXPECT_EQ(fQueries->Log, std::vector<std::string>{"UpdateData"});
  // A second delete of an executed query fails in the query.
  EXPECT_EQ(Thrown("globalThis.d = Ord.where(oName, 0, 'x'); d.delete()"), "");
  EXPECT_EQ(Thrown("d.delete()"),
            "A Query object can be executed only once. To execute it again you need to create a new Query");
  // A query object cannot be made on its own.
  EXPECT_EQ(Thrown("new __query()"),
            "Cannot create Query object on its own. Use SomeClass.query() or SomeClass.select() method instead.");
  EXPECT_EQ(fQueries->CountOf("ExecuteSQL"), 0);
}

TEST_F(QueryBuilderTest, QueryParametersJoinTheQueryAndTheCarriersKeepTheirParts) {
  // A QueryParameter value takes the operator, the class and the field, and joins the query's
  // parameters; the condition follows the parameter itself.
  EXPECT_EQ(Eval("globalThis.p = new QueryParameter('Name', 'x'); globalThis.pq = Ord.where(oName, 7, p); "
                 "[p.name, p.operator, pq.parameters.length, pq.parameters[0] === p].join(' ')"),
            "Name 7 1 true");
  TRecordingQuery* q = Last();
  ASSERT_NE(q->WhereObject()->Child(0)->QueryParameter(), nullptr);
  EXPECT_EQ(q->WhereObject()->Child(0)->QueryParameter()->Field(), fOrd->GetNormalizedFields()->Get(1));
  EXPECT_EQ(q->WhereObject()->Child(0)->QueryParameter()->DataClass().get(), static_cast<IDataClass*>(fOrd.get()));
  // In having the class stays unset.
  EXPECT_EQ(Eval("globalThis.h = new QueryParameter('Q', 1); Ord.having(oQty, 2, h); String(h.operator)"), "2");
  EXPECT_EQ(Last()->Parameters()->Count(), 1);
  EXPECT_EQ(Last()->Parameters()->ByIndex(0)->DataClass().get(), nullptr);
  // A parameter with a text field is refused.
  EXPECT_NE(Thrown("Ord.where('NAME', 0, new QueryParameter('N', 1))")
                .find("QueryParameter is valid as Value parameter cannot be used with textual field!"),
            std::string::npos);
  struct TCase {
    const char* Code;
    const char* Expected;
  };
  const TCase cases[] = {
      // From a dictionary the operator comes from its key; from a name and a value it is Equal.
      {"const p = new QueryParameter({name: 'N', value: 3, operator: WhereOperator.GreaterThan}); return [p.name, p.value, "
       "p.operator].join(' ')",
       "N 3 2"},
      {"const p = new QueryParameter('N', 3); return [p.name, p.value, p.operator].join(' ')", "N 3 0"},
      {"const p = new QueryParameter(custName); p.value = 5; return [p.name, p.value].join(' ')", "CUST/NAME 5"},
      {"const s = new Sorting(oName, 'desc'); return [s.field, s.sorting].join(' ')", "NAME desc"},
      {"const s = new Sorting('QTY'); return [s.field, s.sorting].join(' ')", "QTY asc"},
      {"const s = new Sorting(custName); return [s.field, s.sorting].join(' ')", "CUST_NAME asc"},
      {"const s = new Sorting({field: 'QTY', sorting: 'desc'}, 'asc'); return [s.field, s.sorting].join(' ')", "QTY desc"},
      {"return new Grouping(oName.as('G')).field", "G"},
      {"const s = new Summary(oQty, 'max'); return [s.field, s.kind, s.position, s.format].join(' ')", "QTY max footer "},
      {"const s = new Summary('QTY', 'avg', 'group', '0.00'); return [s.field, s.kind, s.position, s.format].join(' ')",
       "QTY avg group 0.00"},
      {"const f = new Filter(oName, WhereOperator.NotEqual, 'x'); return [f.field, f.operator, f.value].join(' ')",
       "NAME 1 x"},
      {"const f = new Filter({field: 'QTY', operator: 2, value: 4}); return [f.field, f.operator, f.value].join(' ')",
       "QTY 2 4"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Code);
    EXPECT_EQ(Eval("(() => { " + std::string(c.Code) + " })()"), c.Expected);
  }
  const TCase refusals[] = {
      {"new Sorting(12)",
       "Invalid ...field parameter! Sort( field, sorting ) can be called with field as data class field object or "
       "name string!"},
      {"new Grouping(12)",
       "Invalid ...field parameter! group( field ) can be called with field as data class field object or name "
       "string!"},
      {"new Summary(12)",
       "Invalid field parameter! Summary( field, kind, position ) can be called with field as data class field "
       "object or name string!"},
      {"new Filter(12)",
       "new Filter(field, operator, value) is called with unsupported \"field\" value. Use data class field object "
       "or field name for \"field\" parameter."},
  };
  for (const TCase& c : refusals) {
    SCOPED_TRACE(c.Code);
    EXPECT_EQ(Thrown(c.Code), c.Expected);
  }
  // The operator and order records only refuse.
  const std::pair<std::function<void()>, const char*> natives[] = {
      {[] { TConditionOperatorJS::_new(); }, "Cannot create WhereOperator on its own."},
      {[] { TSortingOrderJS::_new(); }, "Cannot create SortOrder on its own."},
  };
  for (const auto& [call, message] : natives) {
    try {
      call();
      ADD_FAILURE() << "made";
    } catch (const Tv8Exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
    }
  }
}

TEST_F(QueryBuilderTest, TheAsynchronousSelectSettlesWithTheRowsOfSelect) {
  fQueries->Answer = ResultRows({"ID", "NAME"}, {{Variant(std::string("K1")), Variant(std::string("one"))},
                                                 {Variant(std::string("K2")), Variant(std::string("two"))}});
  Eval("globalThis.out = 'pending'; Ord.where(oName, 0, 'x').selectAsync().then((l) => { globalThis.out = "
       "String(l.length) + ' ' + (l instanceof Ords); }, (e) => { globalThis.out = 'rejected: ' + e.message; }); ''");
  for (int i = 0; i < 1000 && Eval("globalThis.out") == "pending"; ++i) {
    CheckSynchronize(10);
    fSession->JSContextProcessMessages(false);
  }
  EXPECT_EQ(Eval("globalThis.out"), "2 true");
  EXPECT_EQ(fQueries->Log, std::vector<std::string>{"ReadDataMany"});
}

TEST_F(QueryBuilderTest, ARecordValueOfALookupFieldComparesWithItsKey) {
  EXPECT_EQ(Thrown("globalThis.rec = new Cust()"), "");
  auto* record = TTypeHelper::VariantAsObject<TDataRecord>(JSEval<Variant>(*fSession, "query.js", "rec"));
  ASSERT_NE(record, nullptr);
  const std::string key = V2Str(record->GetValueByName("ID"));
  ASSERT_FALSE(key.empty());
  // On a lookup field the record's key value, in where and in values.
  EXPECT_EQ(Thrown("Ord.dataClass.where(oCust, 0, rec)"), "");
  EXPECT_EQ(Describe(Last()->WhereObject()), "SYS$ORD.CUST 0 " + key);
  fQueries->Log.clear();
  EXPECT_EQ(Thrown("Ord.where(oName, 0, 'x').update(oCust).values(rec)"), "");
  EXPECT_EQ(fQueries->Log, std::vector<std::string>{"UpdateData"});
  // On a plain field the record is refused, and nothing runs.
  fQueries->Log.clear();
  EXPECT_EQ(Thrown("Ord.dataClass.where(oName, 0, rec)"),
            "Data record is valid as Value parameter only for lookup field! Query.where( field, operator, value, "
            "caseInsensitive = false ) can be called with value parameter as text or record!");
  EXPECT_EQ(Thrown("Ord.where(oName, 0, 'x').update(oQty).values(rec)"),
            "Record can be used as parameter in Values(...) only for lookup fields!");
  EXPECT_TRUE(fQueries->Log.empty());
}

#endif

// Fifty asynchronous selects of a join at once, with ad-hoc statements on the script thread between
// them: the pool tasks only read, every temporary class is made on the script thread, so every
// promise settles with its own columns and no number of the registry is given twice.
TEST_F(QueryBuilderTest, FiftyAsynchronousJoinsSettleWithTheirOwnColumns) {
  constexpr int kSelects = 50;
  fGranteeClass->Granted = TRights("sql");
  fReading->DataResult = ResultRows({"N"}, {{Variant(std::string("sql"))}});
  Eval("globalThis.settled = []; globalThis.lists = []; globalThis.sqls = []; ''");
  for (int i = 0; i < kSelects; ++i) {
    // Each read answers a value of its own under the selected column's alias.
    const std::string value = "v" + std::to_string(i);
    fQueries->Answer = ResultRows({"NAME"}, {{Variant(value)}});
    Eval("Ord.dataClass.join(Cust).on(oCust, cName).selectAsync(oName, cName).then((l) => { lists.push(l); "
         "settled.push(l[0].nAME === '" + value + "' ? 'ok' : 'wrong ' + l[0].nAME + ' for " + value +
         "'); }, (e) => settled.push('rejected: ' + e.message)); sqls.push(executeSQL([], 'select 1')); ''");
    CheckSynchronize(0);
  }
  for (int i = 0; i < 2000 && Eval("String(settled.length)") != std::to_string(kSelects); ++i) {
    CheckSynchronize(10);
    fSession->JSContextProcessMessages(false);
  }
  EXPECT_EQ(Eval("String(settled.length)"), std::to_string(kSelects));
  EXPECT_EQ(Eval("settled.filter((s) => s !== 'ok').join('; ')"), "");
  // Every live list has a class of its own.
  EXPECT_EQ(Eval("String(new Set([...lists, ...sqls].map((l) => l.constructor.name)).size)"),
            std::to_string(2 * kSelects));
  EXPECT_EQ(static_cast<int>(fQueries->Log.size()), kSelects);
}

// The other asynchronous starts, fifty at once in turn: the descriptor's selectDistinctAsync and
// the class's static forwarders, with synchronous selects on the script thread between them; each
// settles with the rows of its own read.
TEST_F(QueryBuilderTest, FiftyAsynchronousSelectsOfEveryStartSettleWithTheirOwnRows) {
  constexpr int kSelects = 50;
  const char* starts[] = {"Ord.dataClass.where(oName, 0, 'x').selectDistinctAsync(oName)", "Ord.selectAsync(oName)",
                          "Ord.selectDistinctAsync(oName)"};
  Eval("globalThis.settled = []; globalThis.counts = []; globalThis.nameOf = (r) => r.getField('NAME').value; ''");
  for (int i = 0; i < kSelects; ++i) {
    const std::string value = "v" + std::to_string(i);
    fQueries->Answer = ResultRows({"ID", "NAME"}, {{Variant("K" + std::to_string(i)), Variant(value)}});
    Eval(std::string(starts[i % 3]) + ".then((l) => settled.push(l.length === 1 && nameOf(l[0]) === '" + value +
         "' ? 'ok' : 'wrong ' + (l.length ? nameOf(l[0]) : 'none') + ' for " + value +
         "'), (e) => settled.push('rejected: ' + e.message)); ''");
    fQueries->Answer = ResultRows({"ID", "NAME"}, {{Variant(std::string("S")), Variant(std::string("sync"))}});
    Eval("counts.push(nameOf(Ord.where(oName, 0, 'y').select()[0])); ''");
    CheckSynchronize(0);
  }
  for (int i = 0; i < 2000 && Eval("String(settled.length)") != std::to_string(kSelects); ++i) {
    CheckSynchronize(10);
    fSession->JSContextProcessMessages(false);
  }
  EXPECT_EQ(Eval("String(settled.length)"), std::to_string(kSelects));
  EXPECT_EQ(Eval("settled.filter((s) => s !== 'ok').join('; ')"), "");
  EXPECT_EQ(Eval("counts.filter((c) => c !== 'sync').join()"), "");
  EXPECT_EQ(static_cast<int>(fQueries->Log.size()), 2 * kSelects);
}
}  // namespace
}  // namespace kestrova::test
