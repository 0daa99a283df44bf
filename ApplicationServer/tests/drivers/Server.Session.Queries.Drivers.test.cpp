// Server.Session.Queries.Drivers.test.cpp - the query and the schema of a transaction as a client
// sends them, through real sessions on a system database of the backend's real driver: the texts
// are the JSON the client's query and schema write, read back by the node. Row security holds for
// everyone but an administrator whatever the text asks, tables are those of registered classes,
// the password columns of system tables never come back, writes need their right on each class,
// and a schema text only names what the node builds from the registered class.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Query.Schema.h"
#include "Common.Query.h"
#include "Common.Rtl.SysUtils.h"
#include "RecordServices.h"

namespace kestrova {
namespace {

using DT = TDataClassField::DataType;
using test::Id;
using test::TCaller;

//! The ids of a result set's records, sorted, by their last four digits.
std::vector<std::string> Ids(const TRef<IData>& data) {
  // Relies on ids of exactly 32 characters: skipping 28 leaves the last four, so Id(101) becomes
  // "0101". An id shorter than 28 characters would make substr throw.
  std::vector<std::string> ids;
  // A null result set counts as one without records, so a comparison fails with an empty list
  // instead of a crash.
  for (int32_t r = 0; data && r < data->GetRecordsCount(); ++r)
    ids.push_back(V2Str(data->GetValueByName(r, "ID")).substr(28));
  // The queries of these tests ask for no order, so sorting keeps the expectations independent of
  // the order in which the driver returns rows.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Lets an expectation compare literals with what Ids and Columns return. Both of those sort, so
// the items have to be written in ascending order.
std::vector<std::string> List(std::initializer_list<const char*> items) { return {items.begin(), items.end()}; }

// Sets up one class with row security (DOCS) and one without (NOTES), with different rights for
// bob (User) and alice (Owner). A test builds the query text a client would send with ClientQuery
// or SelectText, may tamper with it, and passes it to a real session through Read or the session's
// query methods. Effects are checked on the tables themselves.
class ClientQueries : public test::RecordServicesTest {
protected:
  void SetUp() override {
    RecordServicesTest::SetUp();
    // The grantee class, on which "s" administers storages and schemas; its table is SYS$GRANTEE.
    fGrantees = TRef<TFakeDataClass>(
        dynamic_cast<TFakeDataClass*>(fClasses->Add(kGranteeClassID, "", "SYS$GRANTEE", "Grantee", 0, nullptr).get()));
    fGrantees->PrimaryStorage = System();
    fGrantees->Label = "Grantee";
    // The flag is the whole difference between the two classes: a row of DOCS needs its own grant
    // to be seen, while access to the class is enough for the rows of NOTES.
    fDocs = Plain("DOCS", TFakeDataClass::kHasSecurity, "Documents");
    fNotes = Plain("NOTES", 0, "Notes");
    // Access to a class comes before any right on its rows. Anonymous is left out on purpose here,
    // as later tests expect it to be refused on NOTES.
    for (TCaller caller : {TCaller::User, TCaller::Owner})
      for (const TRef<TFakeDataClass>& cls : {fDocs, fNotes}) Grant(test::IdOf(caller), cls->GetID());
    // Bob gets no entry on NOTES, which is what makes his writes there fail, although he can read
    // the class.
    ClassRights(fNotes, "alice:c,w,d");
    ClassRights(fDocs, "alice:c,w,d;bob:c,w,d");
    ClassRights(fGrantees, "alice:s");
    // Three documents for three cases: 101 is granted to bob, 102 to alice, and 103 to neither, so
    // that it shows up for an administrator alone. Changing these grants changes the expected id
    // lists of the tests below.
    for (int n = 101; n <= 103; ++n)
      Exec("INSERT INTO DOCS (ID, TITLE) VALUES (:ID, :T)", {{"ID", Id(n)}, {"T", "doc " + std::to_string(n)}});
    Grant(test::kUserID, Id(101));
    Grant(test::kOwnerID, Id(102));
    Exec("INSERT INTO NOTES (ID, TITLE) VALUES (:ID, 'first')", {{"ID", Id(201)}});
    // A real value in bob's row lets the password test tell a masked column from an empty one. It
    // starts with "a", which the LIKE probe there depends on.
    Exec("UPDATE SYS$GRANTEE SET PWD = 'a-stored-hash' WHERE ID = :ID", {{"ID", test::kUserID}});
  }
  TRef<TFakeDataClass> Plain(const std::string& name, int32_t flags, const std::string& label) {
    TRef<TFakeDataClass> cls = Class(name, flags);
    cls->Label = label;
    cls->AddField("ID", DT::dtFixString)->SetSize(32);
    cls->AddField("TITLE")->SetSize(100);
    // The table is made once both fields are on the class. A field added to the class afterwards,
    // like EXTRA in the schema tests, is therefore missing from the table until a schema write
    // adds it.
    MakeTable(TRef<IDataClass>(cls.get()));
    return cls;
  }
  // Writes the entry straight into the rights table under the class's id. The rights of a single
  // record lie in the same table under the record's id.
  void ClassRights(const TRef<TFakeDataClass>& cls, const std::string& acl) {
    Exec("INSERT INTO SYS$ACL (ID, ACL) VALUES (:ID, :ACL)", {{"ID", cls->GetID()}, {"ACL", acl}});
  }
  //! The query a client of the caller builds on the class, as the text it sends.
  TRef<TQuery> ClientQuery(TCaller caller, const TRef<TFakeDataClass>& cls, bool security) {
    // The session given here puts its grantee into the text of a secured query, so the text has to
    // be sent by the same caller. With security false the query asks to skip row security.
    return MakeRef<TQuery>(TRef<ISession>(Session(caller).get()), std::vector<TRef<IStorage>>{System()},
                           TRef<IDataClass>(cls.get()), "", security);
  }
  std::string SelectText(TCaller caller, const TRef<TFakeDataClass>& cls, bool security) {
    // The columns carry the class name because a derived class also reads its parent's table, and
    // ID exists in both.
    TRef<TQuery> query = ClientQuery(caller, cls, security);
    query->PrepareSelect(std::vector<std::string>{cls->GetName() + ".ID", cls->GetName() + ".TITLE"});
    return query->ToString();
  }
  std::vector<TRef<IData>> Read(TCaller caller, const std::string& text, bool many = false) {
    // The sender is chosen independently of the caller the text was built for, so a test can send
    // a text that does not fit the session.
    TRef<TServerSession> session = Session(caller);
    return session->QuerySelect(session->AcquireTransaction(), {System()}, text, many);
  }
  // Takes the first result set; at() throws when there is none, which fails the test instead of
  // reading past the end.
  std::vector<std::string> ReadIds(TCaller caller, const std::string& text) { return Ids(Read(caller, text).at(0)); }
  //! The message of what the read raises, of the type E.
  template <class E>
  std::string Refusal(TCaller caller, const std::string& text) {
    // Only E is caught: an exception of an unrelated type leaves the helper and fails the test.
    // When nothing is thrown, the returned words do not contain the expected message, so the
    // caller's find fails too.
    try {
      Read(caller, text);
    } catch (const E& e) {
      return e.what();
    }
    return "nothing raised";
  }
  std::string Titles(const std::string& table) {
    // Reads the table directly and in id order, so two calls can be compared as plain strings to
    // prove that nothing changed. One row gives, for example, "0201=first;".
    TRef<IData> rows = Select("SELECT ID, TITLE FROM " + table + " ORDER BY ID", {});
    std::string text;
    for (int32_t r = 0; r < rows->GetRecordsCount(); ++r)
      text += V2Str(rows->GetValueByName(r, "ID")).substr(28) + "=" + V2Str(rows->GetValueByName(r, "TITLE")) + ";";
    return text;
  }

  TRef<TFakeDataClass> fGrantees, fDocs, fNotes;
};

TEST_F(ClientQueries, RowSecurityHoldsForAllButAnAdministratorWhateverTheTextAsks) {
  // The model's own query: the rows of the caller's rights.
  EXPECT_EQ(ReadIds(TCaller::User, SelectText(TCaller::User, fDocs, true)), List({"0101"}));
  EXPECT_EQ(ReadIds(TCaller::Owner, SelectText(TCaller::Owner, fDocs, true)), List({"0102"}));
  // Asking to skip row security is an administrator's wish alone.
  EXPECT_EQ(ReadIds(TCaller::Administrator, SelectText(TCaller::Administrator, fDocs, false)),
            List({"0101", "0102", "0103"}));
  // The request is refused as a whole; it is not quietly narrowed to document 101, which bob could
  // see.
  EXPECT_NE(Refusal<EAccessDenied>(TCaller::User, SelectText(TCaller::User, fDocs, false))
                .find("Only an administrator reads the records of Documents"),
            std::string::npos);

  // A text that names another grantee's rights, or leaves the rights view out, is refused.
  const std::string own = SelectText(TCaller::User, fDocs, true);
  const std::string forged = ReplaceAll(own, test::kUserID, test::kAdministratorID);
  // Guards the test itself: had the replacement matched nothing, the text would still be bob's
  // valid query and the next check would not test a forgery.
  ASSERT_NE(forged, own);
  EXPECT_NE(Refusal<EServerError>(TCaller::User, forged).find("names another grantee than the session's"),
            std::string::npos);
  // Built on a table name instead of a class, the query has no rights view in its text, even
  // though security is asked for.
  TRef<TQuery> bare = MakeRef<TQuery>(TRef<ISession>(Session(TCaller::User).get()), std::vector<TRef<IStorage>>{},
                                      "DOCS", "", true);
  bare->PrepareSelect(std::vector<std::string>{"DOCS.ID"});
  EXPECT_NE(Refusal<EAccessDenied>(TCaller::User, bare->ToString()).find("Only an administrator"), std::string::npos);
  // A rights view joined outer restricts nothing.
  const std::string outer = ReplaceAll(own, "inner join", "left outer join");
  // As above, makes sure the join was really rewritten before the refusal is judged.
  ASSERT_NE(outer, own);
  EXPECT_NE(Refusal<EServerError>(TCaller::User, outer).find("is not the one the query model writes"),
            std::string::npos);

  // Exists sub-queries are held to the same.
  TRef<TQuery> outerQuery = ClientQuery(TCaller::User, fNotes, true);
  // The outer query on NOTES is one bob may run, so the refusal can only come from the sub-query
  // inside it.
  outerQuery->WhereExists(TRef<IQuery>(bare.get()));
  EXPECT_NE(Refusal<EAccessDenied>(TCaller::User, outerQuery->ToString()).find("Only an administrator"),
            std::string::npos);
}

TEST_F(ClientQueries, TheLevelsOfASecuredClassAreRestrictedThroughItsTopmostClass) {
  TRef<TFakeDataClass> data = SysData();
  // MEMOS derives from the SYS$DATA class, so a memo is stored at two levels: one row in each
  // table, tied together by the same ID.
  TRef<TFakeDataClass> memos = Class("MEMOS", TFakeDataClass::kHasSecurity, TRef<IDataClass>(data.get()));
  memos->Label = "Memos";
  memos->AddField("TITLE")->SetSize(100);
  MakeTable(TRef<IDataClass>(memos.get()));
  for (int n = 301; n <= 302; ++n) {
    Exec("INSERT INTO SYS$DATA (ID, CLS) VALUES (:ID, 'MEMOS')", {{"ID", Id(n)}});
    Exec("INSERT INTO MEMOS (ID, TITLE) VALUES (:ID, 'memo')", {{"ID", Id(n)}});
  }
  // Bob gets access to the classes of both levels, but a row right on 302 alone. Memo 301 is there
  // to show that the restriction works on rows.
  for (const TRef<TFakeDataClass>& cls : {data, memos}) Grant(test::kUserID, cls->GetID());
  Grant(test::kUserID, Id(302));
  // The rights view joins the topmost level; the class's own level is joined inner by the key.
  const std::string text = SelectText(TCaller::User, memos, true);
  EXPECT_NE(text.find("SYS$DATA"), std::string::npos);
  EXPECT_EQ(ReadIds(TCaller::User, text), List({"0302"}));
  EXPECT_EQ(ReadIds(TCaller::Administrator, SelectText(TCaller::Administrator, memos, false)),
            List({"0301", "0302"}));
  EXPECT_THROW(Read(TCaller::User, SelectText(TCaller::User, memos, false)), EAccessDenied);
}

TEST_F(ClientQueries, EveryTableIsOneOfARegisteredClassAndEachClassIsCheckedForAccess) {
  struct TCase {
    const char* Table;
    const char* Why;
  };
  // The first three belong to no data class at all. The last two hold the rights themselves: they
  // are known to the node, but only in the exact form the query model writes. The administrator
  // sends them, so a lack of rights cannot be the cause of a refusal.
  for (const TCase& c : {TCase{"SYS$STORAGE", "is not a table of a data class"},
                         TCase{"V_GRANTEE_GROUPS", "is not a table of a data class"},
                         TCase{"SYS$GRANTEE_RIGHTS", "is not a table of a data class"},
                         TCase{"SYS$ACL", "is not the one the query model writes"},
                         TCase{"V_RIGHTS", "is not the one the query model writes"}}) {
    TRef<TQuery> query = MakeRef<TQuery>(TRef<ISession>(Session(TCaller::Administrator).get()),
                                         std::vector<TRef<IStorage>>{}, c.Table, "", true);
    EXPECT_NE(Refusal<EServerError>(TCaller::Administrator, query->ToString()).find(c.Why), std::string::npos)
        << c.Table;
  }
  // A class the caller has no access to is refused, though its rows are not secured.
  EXPECT_NE(Refusal<EAccessDenied>(TCaller::Anonymous, SelectText(TCaller::Anonymous, fNotes, true))
                .find("You do not have 'Access' right granted on Notes"),
            std::string::npos);
  // Bob has no grant on note 201 itself; access to the class is enough because NOTES has no row
  // security.
  EXPECT_EQ(ReadIds(TCaller::User, SelectText(TCaller::User, fNotes, true)), List({"0201"}));
  // SQL texts never pass the reader.
  TRef<TQuery> custom = MakeRef<TQuery>();
  // The query carries a raw statement and no tables. It is refused for its form, before rights
  // matter, hence the administrator as the sender.
  custom->Sql()->SetSelect("select * from SYS$STORAGE");
  EXPECT_THROW(Read(TCaller::Administrator, custom->ToString()), EMalformedInput);
}

TEST_F(ClientQueries, PasswordColumnsOfSystemTablesNeverComeBack) {
  TRef<TQuery> all = MakeRef<TQuery>(TRef<ISession>(Session(TCaller::Administrator).get()),
                                     std::vector<TRef<IStorage>>{}, "SYS$GRANTEE", "", false);
  // The star does not name the password column, so the query is let through and the value is
  // masked in the result instead.
  all->PrepareSelect(std::vector<std::string>{"*"});
  TRef<IData> rows = Read(TCaller::Administrator, all->ToString()).at(0);
  const int32_t bob = rows->Find("ID", Variant(test::kUserID));
  // Stops the test when bob's row is missing, since the next line would read at a negative index.
  ASSERT_GE(bob, 0);
  EXPECT_EQ(V2Str(rows->GetValueByName(bob, "PWD")), "******");
  // Named anywhere, a password column is refused: its value could be read back through it.
  for (const char* select : {"SYS$GRANTEE.PWD", "SYS$GRANTEE.PWD as P"}) {
    // The second case shows that renaming the column in the result does not hide it from the
    // check.
    TRef<TQuery> named = MakeRef<TQuery>(TRef<ISession>(Session(TCaller::Administrator).get()),
                                         std::vector<TRef<IStorage>>{}, "SYS$GRANTEE", "", false);
    named->PrepareSelect(std::vector<std::string>{select});
    EXPECT_NE(Refusal<EServerError>(TCaller::Administrator, named->ToString()).find("the password column PWD"),
              std::string::npos)
        << select;
  }
  TRef<TQuery> probe = MakeRef<TQuery>(TRef<ISession>(Session(TCaller::Administrator).get()),
                                       std::vector<TRef<IStorage>>{}, "SYS$GRANTEE", "", false);
  // A pattern in a condition would give the value away piece by piece: "a%" matches the stored
  // 'a-stored-hash', so a returned row would tell its first letter.
  probe->Where("PWD", coLike, Variant("a%"), {});
  EXPECT_NE(Refusal<EServerError>(TCaller::Administrator, probe->ToString()).find("the password column PWD"),
            std::string::npos);
  TRef<TQuery> sorted = MakeRef<TQuery>(TRef<ISession>(Session(TCaller::Administrator).get()),
                                        std::vector<TRef<IStorage>>{}, "SYS$GRANTEE", "", false);
  // Sorting reveals no value directly, but the order of the rows would tell how the stored values
  // compare.
  sorted->OrderBy("SYS$GRANTEE.PWD", "asc");
  EXPECT_NE(Refusal<EServerError>(TCaller::Administrator, sorted->ToString()).find("the password column PWD"),
            std::string::npos);
}

TEST_F(ClientQueries, WritesNeedTheirRightOnEachClassWrittenAndChangeNothingWhenRefused) {
  TRef<TServerSession> alice = Session(TCaller::Owner);
  TRef<TServerSession> bob = Session(TCaller::User);
  auto insert = [&](TCaller caller, const TRef<TFakeDataClass>& cls, int n) {
    TRef<TQuery> query = ClientQuery(caller, cls, true);
    // The last argument decides the statement: true prepares an insert of the values, false, as in
    // update below, a change of the rows the condition selects.
    query->ProcessParameters({{"ID", Variant(Id(n))}, {"TITLE", Variant("added")}}, true);
    return query->ToString();
  };
  auto update = [&](TCaller caller, const TRef<TFakeDataClass>& cls, int n) {
    TRef<TQuery> query = ClientQuery(caller, cls, true);
    query->Where("ID", coEqual, Variant(Id(n)), {});
    query->ProcessParameters({{"TITLE", Variant("changed")}}, false);
    return query->ToString();
  };
  auto remove = [&](TCaller caller, const TRef<TFakeDataClass>& cls, int n) {
    TRef<TQuery> query = ClientQuery(caller, cls, true);
    query->Where("ID", coEqual, Variant(Id(n)), {});
    // A delete names the tables it removes rows from. This takes over each table of the query's
    // from list with its alias, from the last entry to the first.
    for (int32_t i = query->FromsObject()->Count() - 1; i >= 0; --i)
      query->TablesObject()->GetOrAdd(query->FromsObject()->Get(i)->Table(), query->FromsObject()->Get(i)->Alias());
    return query->ToString();
  };
  // The letter is the right the operation needs, as written in the access entries: c inserts, w
  // updates, d deletes. Any other letter runs nothing, so a typing error would make an
  // EXPECT_THROW fail.
  auto run = [&](const TRef<TServerSession>& session, const std::string& right, const std::string& text) {
    const std::vector<TRef<IStorage>> storages{System()};
    TRef<ITransaction> transaction = session->AcquireTransaction();
    if (right == "c") session->QueryInsert(transaction, storages, text);
    if (right == "w") session->QueryUpdate(transaction, storages, text);
    if (right == "d") session->QueryDelete(transaction, storages, text);
  };

  // Bob has no right on notes: nothing changes.
  const std::string before = Titles("NOTES");
  EXPECT_THROW(run(bob, "c", insert(TCaller::User, fNotes, 202)), EAccessDenied);
  // Note 201 exists, so the update and the delete are refused for the missing right and not for
  // lack of a matching row.
  EXPECT_THROW(run(bob, "w", update(TCaller::User, fNotes, 201)), EAccessDenied);
  EXPECT_THROW(run(bob, "d", remove(TCaller::User, fNotes, 201)), EAccessDenied);
  EXPECT_EQ(Titles("NOTES"), before);
  // Alice has all three.
  run(alice, "c", insert(TCaller::Owner, fNotes, 202));
  EXPECT_EQ(Titles("NOTES"), "0201=first;0202=added;");
  run(alice, "w", update(TCaller::Owner, fNotes, 202));
  EXPECT_EQ(Titles("NOTES"), "0201=first;0202=changed;");
  run(alice, "d", remove(TCaller::Owner, fNotes, 201));
  EXPECT_EQ(Titles("NOTES"), "0202=changed;");

  // The records of a secured class keep their rights per record: a query may add one, but only an
  // administrator changes or deletes them through a query.
  const std::string docs = Titles("DOCS");
  // Alice holds "w" and "d" on DOCS, so the class rights are not what is missing: on a secured
  // class they do not suffice for a query.
  EXPECT_THROW(run(alice, "w", update(TCaller::Owner, fDocs, 101)), EAccessDenied);
  EXPECT_THROW(run(alice, "d", remove(TCaller::Owner, fDocs, 101)), EAccessDenied);
  EXPECT_EQ(Titles("DOCS"), docs);
  run(alice, "c", insert(TCaller::Owner, fDocs, 104));
  EXPECT_EQ(CountOf("DOCS", Id(104)), 1);
  run(Session(TCaller::Administrator), "w", update(TCaller::Administrator, fDocs, 103));
  EXPECT_EQ(V2Str(ValueOf("DOCS", Id(103), "TITLE")), "changed");

  // An administrator's delete through the class without row security takes the record's access
  // control row along, as the model's delete names it.
  Exec("INSERT INTO SYS$ACL (ID, ACL) VALUES (:ID, 'carol:Full')", {{"ID", Id(103)}});
  {
    // One text serves both senders. Alice has to try first, while document 103 and its access row
    // still exist; the administrator's run then removes both.
    TRef<TQuery> query = ClientQuery(TCaller::Administrator, fDocs, false);
    query->Where("ID", coEqual, Variant(Id(103)), {});
    for (int32_t i = query->FromsObject()->Count() - 1; i >= 0; --i)
      query->TablesObject()->GetOrAdd(query->FromsObject()->Get(i)->Table(), query->FromsObject()->Get(i)->Alias());
    EXPECT_THROW(run(alice, "d", query->ToString()), EAccessDenied);
    run(Session(TCaller::Administrator), "d", query->ToString());
  }
  EXPECT_EQ(CountOf("DOCS", Id(103)), 0);
  EXPECT_EQ(CountOf("SYS$ACL", Id(103)), 0);

  // The rights tables are no class's: a query never writes them.
  TRef<TQuery> acl = MakeRef<TQuery>(TRef<ISession>(alice.get()), std::vector<TRef<IStorage>>{}, "SYS$ACL", "", true);
  // If it were taken, this insert would give alice full rights on document 101, which is granted
  // to bob only.
  acl->ProcessParameters({{"ID", Variant(Id(101))}, {"ACL", Variant("alice:Full")}}, true);
  EXPECT_THROW(run(Session(TCaller::Administrator), "c", acl->ToString()), EServerError);
  EXPECT_EQ(CountOf("SYS$ACL", Id(101)), 0);

  // Writes go to working storages only.
  TRef<TFakeStorage> archive = Storage(Id(900), "ARCHIVE", 'A', fDriver);
  try {
    // Alice may insert into NOTES, as shown above, so the kind of the storage is the only reason
    // left for the refusal.
    alice->QueryInsert(alice->AcquireTransaction(), {TRef<IStorage>(archive.get())}, insert(TCaller::Owner, fNotes, 203));
    // Without this line the test would pass when no exception is thrown, because the message is
    // checked in the handler alone.
    ADD_FAILURE() << "an insert into an archive storage was taken";
  } catch (const EServerError& e) {
    EXPECT_NE(std::string(e.what()).find("'ARCHIVE' is Archive storage. 'Insert' operation"), std::string::npos);
  }
  EXPECT_EQ(CountOf("NOTES", Id(203)), 0);
}

TEST_F(ClientQueries, ExistsAndTheStatementsRunPastTheSameChecks) {
  TRef<TServerSession> bob = Session(TCaller::User);
  TRef<TQuery> mine = ClientQuery(TCaller::User, fDocs, true);
  mine->Where("DOCS.ID", coEqual, Variant(Id(101)), {});
  EXPECT_TRUE(bob->QueryExists(bob->AcquireTransaction(), {System()}, mine->ToString()));
  TRef<TQuery> hidden = ClientQuery(TCaller::User, fDocs, true);
  // Document 102 exists but is alice's. The answer is a plain no, the same as for a missing
  // record, so bob does not learn of it.
  hidden->Where("DOCS.ID", coEqual, Variant(Id(102)), {});
  EXPECT_FALSE(bob->QueryExists(bob->AcquireTransaction(), {System()}, hidden->ToString()));
  EXPECT_THROW(bob->QueryExists(bob->AcquireTransaction(), {System()}, SelectText(TCaller::User, fDocs, false)),
               EAccessDenied);

  const TSQLs sqls = bob->QuerySQLs(bob->AcquireTransaction(), {System()}, SelectText(TCaller::User, fDocs, true));
  // The view in the statement shows that row security is part of the SQL itself and not a filter
  // applied to the result afterwards.
  EXPECT_NE(sqls.SelectSQL().find("V_RIGHTS"), std::string::npos);
  TRef<TServerSession> anonymous = Session(TCaller::Anonymous);
  // Even the statements of a class are withheld from a caller without access to it.
  EXPECT_THROW(anonymous->QuerySQLs(anonymous->AcquireTransaction(), {System()},
                                    SelectText(TCaller::Anonymous, fNotes, true)),
               EAccessDenied);
}

// Reuses the classes and rights of ClientQueries, where alice holds "s" on the grantee class and
// bob does not. Text writes a schema as a client would send it, and Columns reads the table back
// from the database, so each test can compare the real columns before and after a call.
class ClientSchemas : public ClientQueries {
protected:
  //! The text of a free schema of the class, as a client fills it.
  template <class F>
  std::string Text(const TRef<TFakeDataClass>& cls, F&& fill) {
    TRef<TSchema> schema = MakeRef<TSchema>(TRef<IDataClass>(cls.get()));
    fill(*schema);
    return schema->SaveToString();
  }
  std::vector<std::string> Columns(const std::string& table) {
    // The names come from what Read finds in the database, not from the class: a field that was
    // only added to the class does not appear.
    TRef<ISchema> schema = Transaction()->Schema(System(), TRef<IDataClass>(fNotes.get()));
    schema->Read();
    std::vector<std::string> names;
    TRef<ISchemaTablesReader> tables = Supports<ISchemaReader>(schema)->Tables();
    for (int32_t i = 0; i < tables->Count(); ++i) {
      if (!SameText(tables->ByIndex(i)->TableName(), table)) continue;
      // Upper case makes the names equal on backends that report them in another case.
      for (int32_t k = 0; k < tables->ByIndex(i)->Fields()->Count(); ++k)
        names.push_back(UpperAscii(tables->ByIndex(i)->Fields()->ByIndex(k)->Name()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ClientSchemas, AWriteBuildsEveryChangeFromTheRegisteredClass) {
  // Only the class knows the field so far; the gap between class and table is what the alter text
  // below closes.
  fNotes->AddField("EXTRA")->SetSize(40);
  TRef<TServerSession> alice = Session(TCaller::Owner);
  const std::string alter = Text(fNotes, [](TSchema& s) { s.Alter({"EXTRA"}, {}); });

  // The DDL is the class's, whatever size the client's text gives the column.
  const std::string wide = ReplaceAll(alter, "40", "9999");
  // Proves that the size was found and replaced in the text; otherwise the check for "9999" in the
  // DDL would pass without testing anything.
  ASSERT_NE(wide, alter);
  TRef<ISchema> expected = Transaction()->Schema(System(), TRef<IDataClass>(fNotes.get()));
  expected->Alter({"EXTRA"}, {});
  const std::string ddl = alice->SchemaDDL(alice->AcquireTransaction(), TRef<IDataClass>(fNotes.get()), System(), wide);
  EXPECT_EQ(ddl, expected->DDL());
  EXPECT_NE(ddl.find("EXTRA"), std::string::npos);
  EXPECT_EQ(ddl.find("9999"), std::string::npos);
  // Asking for the DDL only returns the statements; the column appears after the write below.
  EXPECT_EQ(Columns("NOTES"), List({"ID", "TITLE"}));

  alice->SchemaWrite(alice->AcquireTransaction(), TRef<IDataClass>(fNotes.get()), System(), wide);
  EXPECT_EQ(Columns("NOTES"), List({"EXTRA", "ID", "TITLE"}));

  // The whole-table form the client's create writes gives the class's whole table.
  const std::string create = Text(fNotes, [](TSchema& s) { s.Schema_Create(kAllSchemaKinds); });
  TRef<ISchema> whole = Transaction()->Schema(System(), TRef<IDataClass>(fNotes.get()));
  whole->Schema_Create(kAllSchemaKinds);
  const std::string createDDL =
      alice->SchemaDDL(alice->AcquireTransaction(), TRef<IDataClass>(fNotes.get()), System(), create);
  EXPECT_EQ(createDDL, whole->DDL());
  EXPECT_NE(createDDL.find("EXTRA"), std::string::npos);

  // A drop may name a column the table holds beyond the class, by the table's own name.
  Exec("ALTER TABLE NOTES ADD EXTRA2 varchar(10)", {});
  // EXTRA2 was added by plain SQL, so the class has no such field. The drop is still accepted,
  // whereas an alter naming an unknown field is refused in the next test.
  const std::string drop = Text(fNotes, [](TSchema& s) {
    s.AddDropTable("NOTES")->AddField("EXTRA2", DT::dtVarString, 10, 0, false, Variant());
  });
  alice->SchemaWrite(alice->AcquireTransaction(), TRef<IDataClass>(fNotes.get()), System(), drop);
  EXPECT_EQ(Columns("NOTES"), List({"EXTRA", "ID", "TITLE"}));
}

TEST_F(ClientSchemas, NamesThatAreNotTheClassesAreRefusedAndNothingChanges) {
  TRef<TServerSession> alice = Session(TCaller::Owner);
  struct TCase {
    std::string Text;
    const char* Why;
  };
  // One case for each kind of name: a foreign table, an unknown field, an unknown index, the key
  // field, and a foreign table to delete. ID is a field of the class, yet it may not be dropped
  // because it is the key.
  const std::vector<TCase> cases{
      {Text(fNotes, [](TSchema& s) { s.AddAlterTable("SYS$GRANTEE")->AddField("PWD", DT::dtVarString, 9, 0, false, {}); }),
       "The table SYS$GRANTEE is not the table of data class NOTES."},
      {Text(fNotes, [](TSchema& s) { s.AddAlterTable("NOTES")->AddField("NOPE", DT::dtVarString, 9, 0, false, {}); }),
       "The field NOPE is not a field of data class NOTES."},
      {Text(fNotes, [](TSchema& s) { s.AddCreateTable("NOTES")->AddIndex("IX_NOPE", false, {"TITLE"}); }),
       "The index IX_NOPE is not an index of data class NOTES."},
      {Text(fNotes, [](TSchema& s) { s.AddDropTable("NOTES")->AddField("ID", DT::dtFixString, 32, 0, true, {}); }),
       "The field ID is the key of NOTES"},
      {Text(fNotes, [](TSchema& s) { s.AddDeleteTable("DOCS"); }), "The table DOCS is not the table of data class NOTES."},
  };
  for (const TCase& c : cases) {
    // Each text goes through both calls, since the DDL must refuse the same names as the write and
    // not hand out statements for them.
    for (bool write : {true, false}) {
      try {
        if (write)
          alice->SchemaWrite(alice->AcquireTransaction(), TRef<IDataClass>(fNotes.get()), System(), c.Text);
        else
          alice->SchemaDDL(alice->AcquireTransaction(), TRef<IDataClass>(fNotes.get()), System(), c.Text);
        ADD_FAILURE() << c.Why;
      } catch (const EServerError& e) {
        EXPECT_NE(std::string(e.what()).find(c.Why), std::string::npos) << e.what();
      }
    }
  }
  EXPECT_EQ(Columns("NOTES"), List({"ID", "TITLE"}));
  // The last case tried to delete the table DOCS; its three documents from SetUp are still there.
  EXPECT_EQ(Rows("DOCS"), 3);

  // Without "s" on the grantee class neither runs.
  TRef<TServerSession> bob = Session(TCaller::User);
  // Gives bob a text that is valid in itself, the same change alice writes in the test before, so
  // only his missing right can stop it.
  fNotes->AddField("EXTRA")->SetSize(40);
  const std::string alter = Text(fNotes, [](TSchema& s) { s.Alter({"EXTRA"}, {}); });
  EXPECT_THROW(bob->SchemaWrite(bob->AcquireTransaction(), TRef<IDataClass>(fNotes.get()), System(), alter),
               EAccessDenied);
  EXPECT_THROW(bob->SchemaDDL(bob->AcquireTransaction(), TRef<IDataClass>(fNotes.get()), System(), alter),
               EAccessDenied);
  EXPECT_EQ(Columns("NOTES"), List({"ID", "TITLE"}));
}

}  // namespace
}  // namespace kestrova
