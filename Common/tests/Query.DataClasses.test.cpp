// Queries on data classes: the from entries of class hierarchies with their aliases, the
// row-security and access-log joins (of joined classes too), lookup joins and the select lists of
// lookups and whole classes, the value tables of inserts and updates, the columns and tables that
// SQLs prepares, the storages of a class, classes defined by SQL texts and memory classes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.Parameters.h"
#include "Common.Query.h"
#include "Common.Rtl.SysUtils.h"
#include "FakeDataClass.h"
#include "FakeGrantee.h"
#include "FakeSession.h"
#include "FakeStorage.h"
#include "TestErrorOf.h"

using namespace kestrova;
using kestrova::test::ErrorOf;
using Kind = TDataClassField::Kind;

namespace {

using TStorages = std::vector<TRef<IStorage>>;

// An executor whose statements are the ones it was given.
class TStatementQuery : public TQuery {
public:
  using TQuery::TQuery;
  // Counts the calls of ReadSQLs, so a test can tell whether SQLs runs it again or answers from a
  // stored result.
  int Runs = 0;
  TSQLs ReadSQLs() override {
    ++Runs;
    TSQLs sqls;
    sqls.SelectSQL("select");
    return sqls;
  }
  // Both writers do nothing, so Insert and Update end after filling the value tables and running
  // any verification, and the tests can read those tables without a database.
  void InsertData() override {}
  void UpdateData() override {}
};

// A session whose grantee has an identifier that needs quoting.
TRef<ISession> SessionOf(const std::string& granteeID) {
  // The temporaries end with this statement, so the code relies on TRef taking its own share in an
  // object when it is built from the raw pointer.
  return TRef<ISession>(MakeRef<TFakeSession>(1, TRef<ISessionGrantee>(MakeRef<TFakeGrantee>(granteeID, "ann").get())).get());
}

// "table alias joinType [bind left=right ...]" of every from entry, separated by " | ".
std::string Froms(const TRef<IQueryReader>& q) {
  std::string text;
  TRef<IQueryFromsReader> froms = q->From();
  for (int32_t i = 0; i < froms->Count(); ++i) {
    TRef<IQueryFromReader> f = froms->ByIndex(i);
    if (i) text += " | ";
    text += f->Table();
    // Alias, join type and predicates are printed only when present, so a root entry reads as just
    // "C1" and an aliased one as "C1 d_C1".
    if (!f->Alias().empty()) text += " " + f->Alias();
    if (!f->JoinType().empty()) text += " (" + f->JoinType() + ")";
    // A null reader skips the loop and a reader without predicates prints nothing, so an entry
    // joined without any condition ends after its join type, as in "PEOPLE (inner join)".
    if (TRef<IQueryFromJoinOnReader> on = f->Join())
      for (int32_t k = 0; k < on->Count(); ++k) {
        TRef<IQueryFromJoinOnPredicateReader> p = on->Get(k);
        // The first predicate of an entry has no bind word and follows the join type directly;
        // later ones carry theirs, as in "p_C1.ID=p_C2.ID and DOC.OWNER=p_C2.ID".
        text += " " + (p->Bind().empty() ? std::string() : p->Bind() + " ") + p->Left() + "=" + p->Right();
      }
  }
  return text;
}

// "source.name as alias" of select records.
std::string Selects(const std::vector<TQuerySelect>& list) {
  std::string text;
  for (const TQuerySelect& s : list) {
    if (!text.empty()) text += ", ";
    text += s.FieldSource + "." + s.FieldName + " as " + s.FieldAlias;
    // The script alias is added in brackets only when one is set, which keeps the expected texts
    // short: "x_ORDERS.NUM as a_NUM [a_num]".
    if (!s.FieldAliasJS.empty()) text += " [" + s.FieldAliasJS + "]";
  }
  return text;
}

// "table alias: name=value ..." of every value table, separated by " | ".
std::string Tables(const TRef<IQueryReader>& q) {
  std::string text;
  TRef<IQueryTablesReader> tables = q->Tables();
  for (int32_t i = 0; i < tables->Count(); ++i) {
    TRef<IQueryTableReader> t = tables->ByIndex(i);
    if (i) text += " | ";
    text += t->Table() + (t->Alias().empty() ? "" : " " + t->Alias()) + ":";
    TRef<IQueryValuesReader> values = t->Values();
    for (int32_t k = 0; k < values->Count(); ++k) {
      const Variant v = values->ByIndex(k)->Value();
      // An empty variant prints the bare name. This tells a column still waiting for its value
      // ("NUM") from one already filled ("SIZE=4").
      text += " " + values->ByIndex(k)->Name() + (v.IsEmpty() ? "" : "=" + VarToStr(v));
    }
  }
  return text;
}

TRef<IQueryReader> Reader(const TRef<TQuery>& q) { return TRef<IQueryReader>(q.get()); }

// C1 <- C2 <- C3: each class adds one field.
struct THierarchy {
  TRef<TFakeDataClass> C1 = MakeRef<TFakeDataClass>("C1", "Base");
  TRef<TFakeDataClass> C2 = MakeRef<TFakeDataClass>("C2", "Middle");
  TRef<TFakeDataClass> C3 = MakeRef<TFakeDataClass>("C3", "Leaf");
  THierarchy() {
    // Only C1 declares ID, yet the expected joins use C2.ID and C3.ID too: every table of the
    // hierarchy is keyed by the same ID.
    C1->AddField("ID", TDataClassField::DataType::dtFixString);
    C1->AddField("NAME");
    C2->SetBaseClass(TRef<IDataClass>(C1.get()));
    C2->AddField("SIZE", TDataClassField::DataType::dtInteger);
    C3->SetBaseClass(TRef<IDataClass>(C2.get()));
    C3->AddField("COLOR");
  }
};

}  // namespace

// ---- from entries ------------------------------------------------------------------------------

TEST(QueryDataClasses, HierarchiesGiveOneEntryPerClass) {
  THierarchy h;
  // The last argument switches row security on. C1 has no security flag, so nothing is joined for
  // it, and the null session is never needed for a grantee.
  TRef<TQuery> plain = MakeRef<TQuery>(nullptr, TStorages{}, TRef<IDataClass>(h.C1.get()), "", true);
  EXPECT_EQ(Froms(Reader(plain)), "C1");
  TRef<TQuery> aliased = MakeRef<TQuery>(nullptr, TStorages{}, TRef<IDataClass>(h.C1.get()), "d", true);
  // The alias is a prefix and not the whole name: "d" and table C1 give d_C1, which keeps the
  // tables of one hierarchy apart under a single alias.
  EXPECT_EQ(Froms(Reader(aliased)), "C1 d_C1");

  // Each table is joined to the one directly above it, so C3 is tied to d_C2.ID and not to the
  // root d_C1.ID.
  TRef<TQuery> three = MakeRef<TQuery>(nullptr, TStorages{}, TRef<IDataClass>(h.C3.get()), "d", true);
  EXPECT_EQ(Froms(Reader(three)),
            "C1 d_C1 | C2 d_C2 (inner join) d_C1.ID=d_C2.ID | C3 d_C3 (inner join) d_C2.ID=d_C3.ID");
  // The root data class is the class handed to the constructor, here the leaf C3, although the
  // first from entry belongs to C1.
  EXPECT_EQ(three->RootDataClass().get(), static_cast<IDataClass*>(h.C3.get()));
  TRef<TQuery> unaliased = MakeRef<TQuery>(nullptr, TStorages{}, TRef<IDataClass>(h.C2.get()), "", true);
  EXPECT_EQ(Froms(Reader(unaliased)), "C1 | C2 (inner join) C1.ID=C2.ID");
  // On attaches to the class's own entry, the last of its hierarchy.
  unaliased->Join("LINK", "l", "inner join")->On("C2.ID", "l.DOC");
  EXPECT_EQ(Froms(Reader(unaliased)), "C1 | C2 (inner join) C1.ID=C2.ID | LINK l (inner join) C2.ID=l.DOC");
}

TEST(QueryDataClasses, JoinedClassesAddTheirHierarchy) {
  THierarchy h;
  TRef<TQuery> q = MakeRef<TQuery>(nullptr, TStorages{}, "DOC", "", true);
  q->Join(TRef<IDataClass>(h.C2.get()), "p", "left outer join")->On("DOC.OWNER", "p_C2.ID");
  // The predicate follows the hierarchy's ID join with "and": without it the SQL would not read.
  EXPECT_EQ(Froms(Reader(q)),
            "DOC | C1 p_C1 (left outer join) | C2 p_C2 (inner join) p_C1.ID=p_C2.ID and DOC.OWNER=p_C2.ID");
  EXPECT_TRUE(q->HasJoins());
  ASSERT_EQ(q->DataClasses().size(), 1u);
  // The root is the plain table DOC, so C2 is the query's only data class and this does not count
  // as a join between data classes. The query rooted on DOCS in a later test, with classes joined
  // to it, gives true.
  EXPECT_FALSE(q->HasDataClasssJoins());
  EXPECT_EQ(ErrorOf([&] { q->Join(TRef<IDataClass>(), "", "inner join"); }), "Query.join() needs a data class");
}

// ---- row security and access log ---------------------------------------------------------------

TEST(QueryDataClasses, SecurityAndAccessJoins) {
  struct TCase {
    int32_t flags;
    bool security;
    const char* froms;
  };
  // Flag and switch work together. With kHasSecurity, security on gives an inner join to V_RIGHTS,
  // which drops rows the grantee has no right to; security off gives a left outer join to SYS$ACL,
  // which keeps them. The access log is also an outer join, so documents without a log row stay in
  // the result. Without flags the switch adds nothing.
  const TCase cases[] = {
      {0, true, "DOCS d_DOCS"},
      {TFakeDataClass::kHasSecurity, true,
       "DOCS d_DOCS | V_RIGHTS (inner join) V_RIGHTS.ID=d_DOCS.ID and V_RIGHTS.GRANTEE='o''neil'"},
      {TFakeDataClass::kHasSecurity, false, "DOCS d_DOCS | SYS$ACL (left outer join) SYS$ACL.ID=d_DOCS.ID"},
      {TFakeDataClass::kMonitoredUserAccess, false,
       "DOCS d_DOCS | DOCS$A (left outer join) DOCS$A.ID=d_DOCS.ID and DOCS$A.ACSUSR='o''neil'"},
  };
  for (const TCase& c : cases) {
    TRef<TFakeDataClass> docs = MakeRef<TFakeDataClass>("DOCS", "Documents", c.flags);
    // The quote in the grantee must be doubled inside the SQL literal, o'neil becoming 'o''neil';
    // otherwise the literal would end after the o.
    TRef<TQuery> q = MakeRef<TQuery>(SessionOf("o'neil"), TStorages{}, TRef<IDataClass>(docs.get()), "d", c.security);
    EXPECT_EQ(Froms(Reader(q)), c.froms) << c.flags << " " << c.security;
  }

  // The security join keys on the topmost table of the hierarchy; without a logged grantee no
  // row matches.
  THierarchy h;
  // The flag is set on C2 only, the class the query is on; C1 stays without it and still supplies
  // the key of the security join.
  h.C2->Flags = TFakeDataClass::kHasSecurity;
  TRef<TQuery> derived = MakeRef<TQuery>(nullptr, TStorages{}, TRef<IDataClass>(h.C2.get()), "", true);
  EXPECT_EQ(Froms(Reader(derived)),
            "C1 | C2 (inner join) C1.ID=C2.ID | V_RIGHTS (inner join) V_RIGHTS.ID=C1.ID and V_RIGHTS.GRANTEE=''");
}

TEST(QueryDataClasses, JoinedSecuredClassesGetTheirOwnRowSecurity) {
  TRef<TFakeDataClass> docs = MakeRef<TFakeDataClass>("DOCS", "Documents", TFakeDataClass::kHasSecurity);
  TRef<TFakeDataClass> people = MakeRef<TFakeDataClass>("PEOPLE", "People", TFakeDataClass::kHasSecurity);
  TRef<TFakeDataClass> open = MakeRef<TFakeDataClass>("TAGS", "Tags");
  TRef<TQuery> q = MakeRef<TQuery>(SessionOf("g1"), TStorages{}, TRef<IDataClass>(docs.get()), "", true);
  // The rights entry of the joined class is added after its own entry, yet the On that follows
  // must still reach PEOPLE. The expected text shows DOCS.OWNER=p_PEOPLE.ID there and not among
  // the predicates of p_PEOPLE_V_RIGHTS.
  q->Join(TRef<IDataClass>(people.get()), "p", "inner join")->On("DOCS.OWNER", "p_PEOPLE.ID");
  // The same class again, now without an alias. The rights alias is built from the name its entry
  // goes by, giving p_PEOPLE_V_RIGHTS and PEOPLE_V_RIGHTS, so the three uses of V_RIGHTS in this
  // query stay distinct.
  q->Join(TRef<IDataClass>(people.get()), "", "inner join");
  // TAGS has no security flag, so its entry comes alone even though the query has row security on.
  q->Join(TRef<IDataClass>(open.get()), "t", "inner join");
  EXPECT_EQ(Froms(Reader(q)),
            "DOCS | V_RIGHTS (inner join) V_RIGHTS.ID=DOCS.ID and V_RIGHTS.GRANTEE='g1'"
            " | PEOPLE p_PEOPLE (inner join) DOCS.OWNER=p_PEOPLE.ID"
            " | V_RIGHTS p_PEOPLE_V_RIGHTS (inner join) p_PEOPLE_V_RIGHTS.ID=p_PEOPLE.ID and "
            "p_PEOPLE_V_RIGHTS.GRANTEE='g1'"
            " | PEOPLE (inner join)"
            " | V_RIGHTS PEOPLE_V_RIGHTS (inner join) PEOPLE_V_RIGHTS.ID=PEOPLE.ID and PEOPLE_V_RIGHTS.GRANTEE='g1'"
            " | TAGS t_TAGS (inner join)");
  EXPECT_TRUE(q->HasDataClasssJoins());

  // Without row security a joined class adds nothing beyond its entries.
  TRef<TQuery> admin = MakeRef<TQuery>(SessionOf("g1"), TStorages{}, TRef<IDataClass>(docs.get()), "", false);
  // With security off the root still gets its SYS$ACL entry, but the secured joined class gets
  // neither that nor V_RIGHTS.
  admin->Join(TRef<IDataClass>(people.get()), "p", "inner join");
  EXPECT_EQ(Froms(Reader(admin)), "DOCS | SYS$ACL (left outer join) SYS$ACL.ID=DOCS.ID | PEOPLE p_PEOPLE (inner join)");

  // A sub-query on a secured class that an exists node tests carries its own row security.
  TRef<TQuery> sub = MakeRef<TQuery>(SessionOf("g1"), TStorages{}, TRef<IDataClass>(people.get()), "s", true);
  q->WhereExists(TRef<IQuery>(sub.get()));
  // The exists node is the first where node, as the outer query had no conditions before. Reading
  // the from entries back through it shows that the sub-query kept its own security join.
  EXPECT_EQ(Froms(q->Where()->ByIndex(0)->Exists()),
            "PEOPLE s_PEOPLE | V_RIGHTS (inner join) V_RIGHTS.ID=s_PEOPLE.ID and V_RIGHTS.GRANTEE='g1'");
}

// ---- classes of other kinds --------------------------------------------------------------------

TEST(QueryDataClasses, MemoryClassesAreRefused) {
  TRef<TFakeDataClass> memory = MakeRef<TFakeDataClass>("MEM", "Scratch", TFakeDataClass::kMemoryClass);
  // The message puts the class's caption first and its name in parentheses, the reverse of the
  // constructor's argument order.
  const std::string refused = "Scratch (MEM) is a memory data class. Query methods do not support memory data classes.";
  EXPECT_EQ(ErrorOf([&] { MakeRef<TQuery>(nullptr, TStorages{}, TRef<IDataClass>(memory.get()), "", true); }), refused);
  TRef<TQuery> q = MakeRef<TQuery>(nullptr, TStorages{}, "DOC", "", true);
  EXPECT_EQ(ErrorOf([&] { q->Join(TRef<IDataClass>(memory.get()), "", "inner join"); }), refused);
  // The refused join must leave the query as it was: DOC is still the only from entry, so the
  // class has to be checked before any entry is added.
  EXPECT_EQ(q->From()->Count(), 1);
  EXPECT_EQ(ErrorOf([&] { MakeRef<TQuery>(nullptr, TStorages{}, TRef<IDataClass>(), "", true); }),
            "A query on a data class needs a data class");
}

TEST(QueryDataClasses, ClassesDefinedBySqlCarryTheirTexts) {
  TRef<TFakeDataClass> custom = MakeRef<TFakeDataClass>("REPORT", "Report", TFakeDataClass::kCustomClass | TFakeDataClass::kHasSecurity);
  TClassDefinitionSQLs* own = custom->Definition().GetSQL();
  own->SetSelect("select * from R");
  own->SetInsert({"insert into R"});
  TRef<TQuery> q = MakeRef<TQuery>(SessionOf("g"), TStorages{}, TRef<IDataClass>(custom.get()), "r", true);
  // A class defined by SQL texts gives no from entries at all, and its security flag adds no
  // V_RIGHTS join either, though row security is on.
  EXPECT_EQ(q->From()->Count(), 0);
  TClassDefinitionSQLs* sql = Reader(q)->Sql();
  EXPECT_EQ(sql->GetSelect(), "select * from R");
  ASSERT_EQ(sql->GetInsert().size(), 1u);
  own->SetSelect("changed");  // a copy
  // The pointer was taken before the class's text changed, so this reads the query's own texts and
  // shows that later edits of the definition do not reach an existing query.
  EXPECT_EQ(sql->GetSelect(), "select * from R");
  // A query without a data class still returns a texts object, with an empty select, so callers
  // need no null check here.
  EXPECT_EQ(Reader(MakeRef<TQuery>())->Sql()->GetSelect(), "");
}

TEST(QueryDataClasses, StoragesOfAClass) {
  TRef<TFakeDataClass> docs = MakeRef<TFakeDataClass>("DOCS");
  TRef<IStorage> primary(MakeRef<TFakeStorage>("1", "main").get());
  docs->PrimaryStorage = primary;
  docs->ArchiveStorages = TRef<IStorages>(MakeRef<TFakeStorages>(TStorages{
      TRef<IStorage>(MakeRef<TFakeStorage>("2", "old", 'A').get()),
      TRef<IStorage>(MakeRef<TFakeStorage>("3", "older", 'A').get())}).get());
  // Each name is followed by a space, which is why the expected texts end in one and an empty list
  // gives an empty text.
  auto names = [](const TStorages& storages) {
    std::string text;
    for (const TRef<IStorage>& s : storages) text += s->GetName() + " ";
    return text;
  };
  // The first flag after the alias adds the archive storages behind the primary one. The temporary
  // query lives until the end of the full expression, so the list is still valid while names reads
  // it.
  EXPECT_EQ(names(MakeRef<TQuery>(nullptr, TRef<IDataClass>(docs.get()), "", true, true)->Storages()), "main old older ");
  EXPECT_EQ(names(MakeRef<TQuery>(nullptr, TRef<IDataClass>(docs.get()), "", false, true)->Storages()), "main ");
  docs->PrimaryStorage = nullptr;
  // Without a primary storage the list is empty instead of holding a null entry, which names would
  // dereference.
  EXPECT_EQ(names(MakeRef<TQuery>(nullptr, TRef<IDataClass>(docs.get()), "", false, true)->Storages()), "");
}

// ---- lookups ---------------------------------------------------------------------------------------

namespace {

// ORDERS.OWNER looks up PERSON, which derives from PARTY; ORDERS.CITY is a lookup not by reference.
struct TLookups {
  TRef<TFakeDataClass> Party = MakeRef<TFakeDataClass>("PARTY");
  TRef<TFakeDataClass> Person = MakeRef<TFakeDataClass>("PERSON");
  TRef<TFakeDataClass> Country = MakeRef<TFakeDataClass>("COUNTRY");
  TRef<TFakeDataClass> Orders = MakeRef<TFakeDataClass>("ORDERS");
  // Owner and City point to fields inside the definition of Orders and are valid only as long as
  // that class lives, so the struct has to outlive their use.
  TClassField* Owner;
  TClassField* City;
  TLookups() {
    Party->AddField("ID", TDataClassField::DataType::dtFixString);
    Party->AddField("NAME");
    Person->SetBaseClass(TRef<IDataClass>(Party.get()));
    Person->AddField("EMAIL");
    // Country has no fields yet at this point. The lookup refers to the class object, so the ID
    // and CODE added below are seen when the joins are built.
    Person->AddLookup("HOME", TRef<IDataClass>(Country.get()));
    Country->AddField("ID", TDataClassField::DataType::dtFixString);
    Country->AddField("CODE");
    Orders->AddField("ID", TDataClassField::DataType::dtFixString);
    Orders->AddField("NUM", TDataClassField::DataType::dtInteger);
    Owner = Orders->AddLookup("OWNER", TRef<IDataClass>(Person.get()));
    // These are the fields shown along with the lookup. They are separate from the fields of
    // Person itself and decide what is selected through OWNER.
    TClassFields& shown = *Owner->GetLookUp()->GetFields();
    TFakeDataClass::AddField(shown, "EMAIL");
    TFakeDataClass::AddField(shown, "NAME")->SetSource("PARTY");  // kept in the base class's table
    // A shown field can be a lookup too. This second level needs one more join, whose alias
    // carries the whole path: ORDERS_OWNER_PERSON_HOME_COUNTRY.
    TClassField* home = TFakeDataClass::AddLookup(shown, "HOME", TRef<IDataClass>(Country.get()));
    TFakeDataClass::AddField(*home->GetLookUp()->GetFields(), "CODE");
    City = Orders->AddLookup("CITY", TRef<IDataClass>(Country.get()));
    City->GetLookUp()->SetByReference(false);
    TFakeDataClass::AddField(*City->GetLookUp()->GetFields(), "CODE");
    // Calculated fields have no stored column, so TOTAL must be absent from both the select lists
    // and the prepared columns expected below.
    Orders->AddField("TOTAL", TDataClassField::DataType::dtDouble)->SetKind(Kind::Calculated);
  }
};

}  // namespace

TEST(QueryDataClasses, LookupJoinsAreAddedOnce) {
  TLookups l;
  TRef<TQuery> q = MakeRef<TQuery>(nullptr, TStorages{}, TRef<IDataClass>(l.Orders.get()), "", true);
  const std::vector<TQuerySelect> owner{Select(l.Owner, "ORDERS", "OWNER", "OWNER", "owner", "")};
  q->PrepareSelect(owner);
  // Join aliases are made of the source table, the lookup field and the class: ORDERS, OWNER and
  // PARTY give ORDERS_OWNER_PARTY. PERSON derives from PARTY, so OWNER is matched against PARTY.ID
  // first and PERSON follows by ID. The alias of PERSON is then the source for its HOME lookup.
  const std::string expected =
      "ORDERS"
      " | PARTY ORDERS_OWNER_PARTY (left outer join) ORDERS.OWNER=ORDERS_OWNER_PARTY.ID"
      " | PERSON ORDERS_OWNER_PERSON (left outer join) ORDERS_OWNER_PARTY.ID=ORDERS_OWNER_PERSON.ID"
      " | COUNTRY ORDERS_OWNER_PERSON_HOME_COUNTRY (left outer join) "
      "ORDERS_OWNER_PERSON.HOME=ORDERS_OWNER_PERSON_HOME_COUNTRY.ID";
  EXPECT_EQ(Froms(Reader(q)), expected);
  q->PrepareSelect(owner);
  EXPECT_EQ(Froms(Reader(q)), expected);
  // The list holds one field and was prepared twice: the field count is 2, while the joins stand
  // only once.
  EXPECT_EQ(q->Fields()->Count(), 2);

  // A mandatory lookup is joined by an inner join; one not by reference joins nothing.
  l.Owner->SetMust(true);
  // A fresh query is needed because q already holds the outer joins for this lookup.
  TRef<TQuery> must = MakeRef<TQuery>(nullptr, TStorages{}, TRef<IDataClass>(l.Orders.get()), "o", true);
  must->PrepareSelect(std::vector<TQuerySelect>{Select(l.Owner, "o_ORDERS", "OWNER", "OWNER", "", ""),
                                                Select(l.City, "o_ORDERS", "CITY", "CITY", "", "")});
  // The join type is chosen for each lookup: OWNER is mandatory, so both PARTY and PERSON become
  // inner joins, while the nested HOME is optional and remains a left outer join. CITY adds no
  // entry.
  EXPECT_EQ(Froms(Reader(must)),
            "ORDERS o_ORDERS"
            " | PARTY o_ORDERS_OWNER_PARTY (inner join) o_ORDERS.OWNER=o_ORDERS_OWNER_PARTY.ID"
            " | PERSON o_ORDERS_OWNER_PERSON (inner join) o_ORDERS_OWNER_PARTY.ID=o_ORDERS_OWNER_PERSON.ID"
            " | COUNTRY o_ORDERS_OWNER_PERSON_HOME_COUNTRY (left outer join) "
            "o_ORDERS_OWNER_PERSON.HOME=o_ORDERS_OWNER_PERSON_HOME_COUNTRY.ID");

  // The looked-up class must be resolved.
  TRef<TFakeDataClass> other = MakeRef<TFakeDataClass>("OTHER");
  TClassField* loose = other->AddLookup("X", TRef<IDataClass>(l.Country.get()));
  // Only the object is cleared; the lookup still knows the class name, which is how the error can
  // mention COUNTRY.
  loose->GetLookUp()->SetDataClassObject(nullptr);
  // Searching backwards from position 0 can only match at the start, so a result of 0 means the
  // message begins with this text, whatever follows it.
  EXPECT_EQ(ErrorOf([&] { q->EnsureLookupJoins(loose, "OTHER", "X", "X"); }).rfind(
                "LookUp.DataClass object not initialized. Expecting class COUNTRY", 0),
            0u);
  EXPECT_THROW(SelectLookup(loose, "OTHER", "X", "X"), EAssertionFailed);
  // The last argument names the key field in the looked-up class. It is checked when the joins are
  // built and not when the lookup is added.
  TClassField* badKey = other->AddLookup("Y", TRef<IDataClass>(l.Country.get()), "NOPE");
  EXPECT_EQ(ErrorOf([&] { q->EnsureLookupJoins(badKey, "OTHER", "Y", "Y"); }),
            "Key field NOPE for lookup Y does not exist in lookup class COUNTRY");
}

TEST(QueryDataClasses, SelectListsOfLookupsAndClasses) {
  TLookups l;
  // Output names join the lookup's alias and the shown field's name: OWNER and EMAIL give
  // OWNER_EMAIL. EMAIL is read from PERSON, the looked-up class, while NAME names PARTY as its
  // source and is read from that alias.
  EXPECT_EQ(Selects(SelectLookup(l.Owner, "ORDERS", "OWNER", "OWNER")),
            "ORDERS_OWNER_PERSON.EMAIL as OWNER_EMAIL, ORDERS_OWNER_PARTY.NAME as OWNER_NAME, "
            "ORDERS_OWNER_PERSON.HOME as OWNER_HOME, ORDERS_OWNER_PERSON_HOME_COUNTRY.CODE as OWNER_HOME_CODE");
  // Shown values of a lookup not by reference live in the referencing table.
  EXPECT_EQ(Selects(SelectLookup(l.City, "ORDERS", "CITY", "")), "ORDERS.CODE as CODE");

  l.Orders->Definition().GetFields()->ByName("NUM")->SetJavaScriptName("num");
  std::vector<TQuerySelect> all;
  // Both prefixes are used exactly as given, underscore included: "x_" goes before the table names
  // and join aliases, "a_" before the output names and also the script name, so num becomes a_num.
  SelectAll(all, TRef<IDataClass>(l.Orders.get()), "x_", "a_");
  EXPECT_EQ(Selects(all),
            "x_ORDERS.ID as a_ID, x_ORDERS.NUM as a_NUM [a_num], x_ORDERS.OWNER as a_OWNER, "
            "x_ORDERS_OWNER_PERSON.EMAIL as a_OWNER_EMAIL, x_ORDERS_OWNER_PARTY.NAME as a_OWNER_NAME, "
            "x_ORDERS_OWNER_PERSON.HOME as a_OWNER_HOME, x_ORDERS_OWNER_PERSON_HOME_COUNTRY.CODE as a_OWNER_HOME_CODE, "
            "x_ORDERS.CITY as a_CITY, x_ORDERS.CODE as a_CITY_CODE");
  // A select record keeps a pointer to the class's own field and not a copy, so the class must
  // outlive the list.
  ASSERT_EQ(all[0].Field, l.Orders->Definition().GetFields()->ByName("ID"));

  // Base classes first; a system lookup is selected without its shown fields.
  std::vector<TQuerySelect> person;
  l.Person->Definition().GetFields()->ByName("HOME")->SetAttributes("[system]");
  SelectAll(person, TRef<IDataClass>(l.Person.get()), "", "");
  EXPECT_EQ(Selects(person), "PARTY.ID as ID, PARTY.NAME as NAME, PERSON.EMAIL as EMAIL, PERSON.HOME as HOME");

  // The search ignores case and climbs from PERSON to its base class, where NAME is declared.
  EXPECT_EQ(FindClassField(TRef<IDataClass>(l.Person.get()), "name"),
            l.Party->Definition().GetFields()->ByName("NAME"));
  EXPECT_EQ(FindClassField(TRef<IDataClass>(l.Person.get()), "email"),
            l.Person->Definition().GetFields()->ByName("EMAIL"));
  // NUM belongs to ORDERS, which is not in this hierarchy; an unknown name gives a null pointer
  // and no error.
  EXPECT_EQ(FindClassField(TRef<IDataClass>(l.Person.get()), "NUM"), nullptr);
}

// ---- value tables and SQLs -------------------------------------------------------------------------

TEST(QueryDataClasses, InsertAndUpdateFillTheTablesOfTheHierarchy) {
  THierarchy h;
  TRef<TStatementQuery> insert = MakeRef<TStatementQuery>(nullptr, TStorages{}, TRef<IDataClass>(h.C3.get()), "d", true);
  // The values come in mixed order and case. Each goes to the table whose class declares it, SIZE
  // to C2 and NAME to C1, while the key is repeated in all three tables under the spelling given,
  // id. C3 gets a table with the key alone, since an object needs a row in each table.
  insert->Insert(std::vector<TParameterRec>{{"SIZE", Variant(int32_t(4))}, {"id", Variant("k1")}, {"NAME", Variant("x")}});
  // Every table of the hierarchy, base first, aliased like its from entry, the key first.
  EXPECT_EQ(Tables(Reader(insert)), "C1 d_C1: id=k1 NAME=x | C2 d_C2: id=k1 SIZE=4 | C3 d_C3: id=k1");

  TRef<TStatementQuery> update = MakeRef<TStatementQuery>(nullptr, TStorages{}, TRef<IDataClass>(h.C3.get()), "", true);
  update->Update(std::vector<TParameterRec>{{"COLOR", Variant("red")}});
  // An update lists only tables that receive a value, unlike an insert: C1 and C2 are left out,
  // and no key is added.
  EXPECT_EQ(Tables(Reader(update)), "C3: COLOR=red");

  TRef<TStatementQuery> bad = MakeRef<TStatementQuery>(nullptr, TStorages{}, TRef<IDataClass>(h.C3.get()), "", true);
  // Values are taken in order, so COLOR is already stored when WEIGHT, declared in none of the
  // three classes, raises the error.
  EXPECT_EQ(ErrorOf([&] { bad->Update(std::vector<TParameterRec>{{"COLOR", Variant("red")}, {"WEIGHT", Variant(1)}}); }),
            "Invalid parameter! Paramemter WEIGHT in Query.values(...) does not exists in data class C3 passed to "
            "Query.update(...)");
  EXPECT_EQ(Tables(Reader(bad)), "C3: COLOR=red");  // what came before the failure stays

  // The verifications run after the values when asked for.
  TRef<TStatementQuery> verified = MakeRef<TStatementQuery>(nullptr, TStorages{}, TRef<IDataClass>(h.C1.get()), "", true);
  verified->VerifyQuery(true);
  // C1 does have a NAME field, but the query has no entry called x, so the qualified name cannot
  // be found.
  verified->Where("x.NAME", coEqual, Variant("a"), {});
  EXPECT_EQ(ErrorOf([&] { verified->Update(std::vector<TParameterRec>{{"NAME", Variant("b")}}); }),
            "Query.where(...) field(s) x.NAME are not found in any of joined classes.");
}

TEST(QueryDataClasses, SqlsPrepareColumnsAndValueTables) {
  TLookups l;
  TRef<TStatementQuery> q = MakeRef<TStatementQuery>(nullptr, TStorages{}, TRef<IDataClass>(l.Orders.get()), "", true);
  EXPECT_EQ(q->SQLs().SelectSQL(), "select");
  EXPECT_EQ(q->SQLs().SelectSQL(), "select");
  // ReadSQLs runs for every call of SQLs; the result is not kept. The checks below therefore also
  // show that repeated preparation adds no second set of fields, joins or value columns.
  EXPECT_EQ(q->Runs, 2);
  std::string fields;
  for (int32_t i = 0; i < q->Fields()->Count(); ++i) fields += q->Fields()->ByIndex(i)->Table() + "." + q->Fields()->ByIndex(i)->Name() + " ";
  // Own fields but the calculated one, each once however often SQLs runs.
  EXPECT_EQ(fields, "ORDERS.ID ORDERS.NUM ORDERS.OWNER ORDERS.CITY ");
  // The four entries are ORDERS, PARTY, PERSON and COUNTRY; CITY is not by reference and needs
  // none.
  EXPECT_EQ(q->From()->Count(), 4);  // the lookup joins of OWNER
  // Columns whose value the executor binds: every stored normalized field but the key and the
  // lookups by reference.
  EXPECT_EQ(Tables(Reader(q)), "ORDERS: NUM OWNER_EMAIL OWNER_NAME OWNER_HOME_CODE CITY CITY_CODE");
}
