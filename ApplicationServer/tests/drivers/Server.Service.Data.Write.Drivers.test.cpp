// Server.Service.Data.Write.Drivers.test.cpp - writing records on a system database of the
// backend's real driver: the system columns a new record gets, the creator's grant, what an edit
// takes from its caller, the rows a delete takes along, the access rows, finalizing, and a write
// to a class with two working storages (one always SQLite, so that the postgres run mixes both
// drivers) that reaches both or neither.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "RecordServices.h"
#include "Server.Service.Data.h"
#include "TestTempDir.h"

namespace kestrova {
namespace {

using DT = TDataClassField::DataType;
using test::Id;
using test::Milliseconds;
using test::TCaller;

// The list is handed out by reference and the services add to it. A test that keeps the reference
// can look afterwards at what a write put in.
TRef<IParameters> Values(const std::vector<std::pair<std::string, Variant>>& values) {
  TRef<TParameters> list = MakeRef<TParameters>();
  for (const auto& [name, value] : values) list->Add(name, value);
  return TRef<IParameters>(list.get());
}

// Fixture of the write tests: classes below SYS$DATA or standing alone, sessions of several
// callers, and helpers that run one service operation in a transaction of its own. The tests then
// read the tables directly instead of trusting what the service reports.
class RecordWriting : public test::RecordServicesTest {
protected:
  void SetUp() override {
    RecordServicesTest::SetUp();
    fData = SysData();
  }
  // The service acts for the session it is built with. The user columns, the creator's grant and
  // the access rows all follow from which session is passed here.
  TRef<TDataService> Data(const TRef<TServerSession>& session) {
    return MakeRef<TDataService>(fNode.Server.get(), TRef<IServerSession>(session.get()));
  }
  //! A class below SYS$DATA with a title of its own and its table.
  TRef<TFakeDataClass> Derived(const std::string& name, int32_t flags) {
    TRef<TFakeDataClass> cls = Class(name, flags, TRef<IDataClass>(fData.get()));
    // The title has to be declared before MakeTable, which is given nothing but the class to build
    // the table from. The identifier is not declared here, as it comes with the base.
    cls->AddField("TITLE")->SetSize(100);
    MakeTable(TRef<IDataClass>(cls.get()));
    return cls;
  }
  //! A root class of an identifier and a title only, and its table.
  TRef<TFakeDataClass> Plain(const std::string& name, int32_t flags) {
    TRef<TFakeDataClass> cls = Class(name, flags);
    // There is no base to bring an identifier, so the class declares its own; records of it leave
    // no row in SYS$DATA.
    cls->AddField("ID", DT::dtFixString)->SetSize(32);
    cls->AddField("TITLE")->SetSize(100);
    MakeTable(TRef<IDataClass>(cls.get()));
    return cls;
  }
  //! The operation in a transaction of the caller's session of its own.
  template <class F>
  void Run(const TRef<TServerSession>& session, F&& operation) {
    // The operation runs inside a transaction that is already started, so its writes become final
    // only with the commit below. On an exception everything is rolled back and the exception goes
    // on to the test, which can then check both the error and that no row stayed behind.
    TRef<ITransaction> transaction = session->AcquireTransaction();
    transaction->Start();
    try {
      operation(*Data(session), transaction);
    } catch (...) {
      transaction->Rollback();
      throw;
    }
    transaction->Commit();
  }
  void Add(const TRef<TServerSession>& session, const TRef<IDataClass>& cls, const std::string& id,
           const TRef<IParameters>& values) {
    // The identifier travels apart from the values; the service puts it into the list itself, as
    // the first test checks.
    Run(session, [&](TDataService& data, const TRef<ITransaction>& t) { data.RecordAdd(t, cls, id, values); });
  }
  void Edit(const TRef<TServerSession>& session, const TRef<IDataClass>& cls, const std::string& id,
            const TRef<IParameters>& values) {
    Run(session, [&](TDataService& data, const TRef<ITransaction>& t) { data.RecordEdit(t, cls, id, values); });
  }
  // Times are compared as whole milliseconds, so a floating-point time that went through the
  // database does not fail on its last digits.
  int64_t Time(const std::string& table, const std::string& id, const std::string& column) {
    return Milliseconds(V2DateTime(ValueOf(table, id, column)));
  }
  //! The access rows of a record: grantee and time.
  std::vector<std::pair<std::string, int64_t>> AccessRows(const std::string& id) {
    // Sorted by grantee, so that the tests can compare whole lists and take element 0 for the
    // owner, whose identifier they expect before the user's.
    TRef<IData> rows = Select("SELECT ACSUSR, ACSDAT FROM SYS$DATA$A WHERE ID = :ID ORDER BY ACSUSR", {{"ID", id}});
    std::vector<std::pair<std::string, int64_t>> result;
    for (int32_t r = 0; r < rows->GetRecordsCount(); ++r)
      result.emplace_back(V2Str(rows->GetValueByName(r, "ACSUSR")),
                          Milliseconds(V2DateTime(rows->GetValueByName(r, "ACSDAT"))));
    return result;
  }

  TRef<TFakeDataClass> fData;
};

// Three cases: an empty list under SYS$DATA, where the service fills the columns; a list with some
// of them given, which stay; and a root class without such columns, which gets the identifier and
// nothing else.
TEST_F(RecordWriting, ANewRecordGetsTheSystemColumnsItsRootHasAndKeepsThoseItsCallerGives) {
  TRef<TFakeDataClass> notes = Derived("NOTES", 0);
  TRef<TServerSession> bob = Session(TCaller::User);
  const std::string id = Id(1001);
  // Kept in a variable because the add extends this very list, which is inspected further down.
  TRef<IParameters> values = Values({});
  Add(bob, TRef<IDataClass>(notes.get()), id, values);
  for (const char* column : {"OUSR", "CUSR", "VERC"}) EXPECT_EQ(V2Str(ValueOf("SYS$DATA", id, column)), test::kUserID);
  for (const char* column : {"CDAT", "VERD"}) EXPECT_EQ(Time("SYS$DATA", id, column), Milliseconds(fNow)) << column;
  EXPECT_EQ(V2Str(ValueOf("SYS$DATA", id, "CLS")), "NOTES");
  EXPECT_EQ(V2Int(ValueOf("SYS$DATA", id, "STATUS"), -1), 0);
  // A new record is its own first version: VER repeats its identifier, and MAJOR and MINOR both
  // start at 1.
  EXPECT_EQ(V2Str(ValueOf("SYS$DATA", id, "VER")), id);
  EXPECT_EQ(V2Int(ValueOf("SYS$DATA", id, "MAJOR"), -1), 1);
  EXPECT_EQ(V2Int(ValueOf("SYS$DATA", id, "MINOR"), -1), 1);
  // Creating a record does not count as modifying it, so MUSR stays empty and is not added to the
  // caller's list either.
  EXPECT_EQ(V2Str(ValueOf("SYS$DATA", id, "MUSR")), "");
  // No title was given, yet the derived level still gets its row. Without it the record would have
  // a row in SYS$DATA and none in its own class.
  EXPECT_EQ(CountOf("NOTES", id), 1);
  // The caller's list holds what was added.
  for (const char* name : {"ID", "OUSR", "CUSR", "CDAT", "CLS", "STATUS", "VER", "VERC", "VERD", "MAJOR", "MINOR"})
    EXPECT_TRUE(values->Exists(name)) << name;
  EXPECT_FALSE(values->Exists("MUSR"));

  // What the caller gives stays, a creation time in the past among it.
  const TDateTime past = EncodeDateTime(2001, 2, 3, 4, 5, 6, 789);
  const std::string second = Id(1002);
  // The columns are decided one by one: CDAT and OUSR are given and stay, while CUSR is not given
  // and still becomes bob, the session's user.
  Add(bob, TRef<IDataClass>(notes.get()), second,
      Values({{"CDAT", Variant::FromDate(past)}, {"OUSR", Variant(test::kOwnerID)}, {"TITLE", Variant("kept")}}));
  EXPECT_EQ(Time("SYS$DATA", second, "CDAT"), Milliseconds(past));
  EXPECT_EQ(V2Str(ValueOf("SYS$DATA", second, "OUSR")), test::kOwnerID);
  EXPECT_EQ(V2Str(ValueOf("SYS$DATA", second, "CUSR")), test::kUserID);
  EXPECT_EQ(V2Str(ValueOf("NOTES", second, "TITLE")), "kept");

  // A root without system columns gets the identifier alone.
  TRef<TFakeDataClass> plain = Plain("PLAIN", 0);
  TRef<IParameters> bare = Values({});
  Add(bob, TRef<IDataClass>(plain.get()), Id(1003), bare);
  EXPECT_EQ(CountOf("PLAIN", Id(1003)), 1);
  // One entry, the identifier: the service looks at what the root class declares and does not add
  // system columns that the table could not take.
  EXPECT_EQ(bare->Count(), 1);
  EXPECT_EQ(V2Str(bare->Value("ID")), Id(1003));
}

TEST_F(RecordWriting, TheLevelsOfADerivedClassAreWrittenTogetherOrNotAtAll) {
  TRef<TFakeDataClass> notes = Derived("NOTES", 0);
  TRef<TServerSession> bob = Session(TCaller::User);
  // A title longer than its column fails the own level after the root's row was written.
  Exec("CREATE TABLE LONGNOTES (ID char(32) NOT NULL PRIMARY KEY REFERENCES SYS$DATA (ID), TITLE varchar(5) "
       "CHECK (length(TITLE) <= 5))",
       {});
  // Built with Class and not with Derived, because the table is made by hand for its CHECK. SQLite
  // does not enforce the length in varchar(5), so without the CHECK the long title would be
  // refused on PostgreSQL only.
  TRef<TFakeDataClass> longNotes = Class("LONGNOTES", 0, TRef<IDataClass>(fData.get()));
  longNotes->AddField("TITLE")->SetSize(5);
  EXPECT_ANY_THROW(Add(bob, TRef<IDataClass>(longNotes.get()), Id(1001), Values({{"TITLE", Variant("too long")}})));
  // "too long" has eight characters and fails in LONGNOTES. The row in SYS$DATA, which has no such
  // limit, must go with it, or a record without its own level would remain.
  EXPECT_EQ(CountOf("SYS$DATA", Id(1001)), 0);
  EXPECT_EQ(CountOf("LONGNOTES", Id(1001)), 0);
  // Five characters just fit. That this add passes shows that the first one failed because of its
  // title and not because of the class or the table.
  Add(bob, TRef<IDataClass>(longNotes.get()), Id(1002), Values({{"TITLE", Variant("short")}}));
  EXPECT_EQ(CountOf("SYS$DATA", Id(1002)), 1);
  EXPECT_EQ(CountOf("LONGNOTES", Id(1002)), 1);
}

TEST_F(RecordWriting, TheCreatorOfASecuredRecordGetsFullRightsUnlessNamedRootExactly) {
  TRef<TFakeDataClass> secured = Derived("SECURED", TFakeDataClass::kHasSecurity);
  TRef<TFakeDataClass> open = Derived("OPEN", 0);
  const std::string rootID = Id(51), upperID = Id(52);
  // Two grantees whose names differ in one capital letter, to show that the exception for root
  // compares the name exactly.
  AddGrantee(rootID, "root", 1);
  AddGrantee(upperID, "Root", 1);
  // One creation: who creates, in which class, the access list expected and the grantee its rights
  // row must name.
  struct TCase {
    TRef<TServerSession> Session;
    TRef<TFakeDataClass> Class;
    const char* Acl;  // nullptr: no list
    std::string Grantee;
  };
  // In the secured class root gets no list, while Root gets "Root:Full" and bob "bob:Full". In the
  // open class bob gets nothing, as there is no list to keep.
  const std::vector<TCase> cases{{SessionOf(rootID, "root"), secured, nullptr, rootID},
                                 {SessionOf(upperID, "Root"), secured, "Root:Full", upperID},
                                 {Session(TCaller::User), secured, "bob:Full", test::kUserID},
                                 {Session(TCaller::User), open, nullptr, test::kUserID}};
  int n = 1000;
  for (const TCase& c : cases) {
    const std::string id = Id(++n);
    SCOPED_TRACE(id);
    Add(c.Session, TRef<IDataClass>(c.Class.get()), id, Values({}));
    EXPECT_EQ(CountOf("SYS$ACL", id), c.Acl ? 1 : 0);
    if (c.Acl) {
      EXPECT_EQ(V2Str(ValueOf("SYS$ACL", id, "ACL")), c.Acl);
    }
    // A list and a rights row must come together: SYS$ACL holds the list as text, and
    // SYS$GRANTEE_RIGHTS is what a checked read goes by.
    EXPECT_EQ(CountOf("SYS$GRANTEE_RIGHTS", id), c.Acl ? 1 : 0);
    if (c.Acl) {
      // The list names the creator by name, the rights row by identifier: "bob:Full" on one side,
      // the user's identifier on the other.
      EXPECT_EQ(V2Str(ValueOf("SYS$GRANTEE_RIGHTS", id, "GRANTEE")), c.Grantee);
    }
  }
}

TEST_F(RecordWriting, AnEditWritesWhatItIsGivenButNeverTheRecordsIdentityVersionsOrHeldStatusBits) {
  TRef<TFakeDataClass> notes = Derived("NOTES", 0);
  TRef<TServerSession> owner = Session(TCaller::Owner);
  const TDateTime created = fNow;
  int n = 1000;
  // Each caller edits a fresh record with the same values, so what one of them was allowed to
  // change cannot show up in the next one's result.
  for (TCaller caller : test::kCallers) {
    SCOPED_TRACE(test::NameOf(caller));
    const std::string id = Id(++n);
    Add(owner, TRef<IDataClass>(notes.get()), id, Values({{"TITLE", Variant("first")}}));
    // Finalized and checked out by the owner, as the document and finalize operations leave it.
    Exec("UPDATE SYS$DATA SET STATUS = 9, WVERC = :W WHERE ID = :ID", {{"W", test::kOwnerID}, {"ID", id}});
    // The clock moves on by 1 for the edit, so that MDAT can be told from the time of creation; it
    // is set back below before the next caller's record is made.
    fNow = created + 1;
    // TITLE and the trashed bit are open to every caller here. The others are columns that only
    // the node may set; "cusr" is in lower case to show that the column is recognised whatever the
    // spelling.
    TRef<IParameters> values = Values({{"TITLE", Variant("second")},
                                       {"STATUS", Variant(int32_t{4})},
                                       {"cusr", Variant(test::kUserID)},
                                       {"CLS", Variant("OTHER")},
                                       {"WVERC", Variant(test::kUserID)},
                                       {"VER", Variant(Id(9))},
                                       {"MAJOR", Variant(int32_t{7})}});
    Edit(Session(caller), TRef<IDataClass>(notes.get()), id, values);
    fNow = created;
    EXPECT_EQ(V2Str(ValueOf("NOTES", id, "TITLE")), "second");
    // Neither MUSR nor MDAT is among the values given: the edit fills them itself from the session
    // and the clock, for the node as well.
    EXPECT_EQ(V2Str(ValueOf("SYS$DATA", id, "MUSR")), test::IdOf(caller));
    EXPECT_EQ(Time("SYS$DATA", id, "MDAT"), Milliseconds(created + 1));
    const bool node = caller == TCaller::Node;
    // The trashed bit is the caller's; checked out and finalized stay as the record has them.
    EXPECT_EQ(V2Int(ValueOf("SYS$DATA", id, "STATUS"), -1), node ? 4 : 13);
    EXPECT_EQ(V2Str(ValueOf("SYS$DATA", id, "CUSR")), node ? test::kUserID : test::kOwnerID);
    EXPECT_EQ(V2Str(ValueOf("SYS$DATA", id, "CLS")), node ? "OTHER" : "NOTES");
    EXPECT_EQ(V2Str(ValueOf("SYS$DATA", id, "WVERC")), node ? test::kUserID : test::kOwnerID);
    // VER was set to the record's own identifier when it was added, so for a caller other than the
    // node that identifier must still be there after the edit.
    EXPECT_EQ(V2Str(ValueOf("SYS$DATA", id, "VER")), node ? Id(9) : id);
    EXPECT_EQ(V2Int(ValueOf("SYS$DATA", id, "MAJOR"), -1), node ? 7 : 1);
  }
}

TEST_F(RecordWriting, ADeleteTakesTheListsOfASecuredRecordAndLeavesThoseOfAnOpenClassAlone) {
  TRef<TFakeDataClass> secured = Derived("SECURED", TFakeDataClass::kHasSecurity);
  TRef<TFakeDataClass> open = Derived("OPEN", 0);
  TRef<TServerSession> bob = Session(TCaller::User);
  const std::string a = Id(1001), b = Id(1002);
  Add(bob, TRef<IDataClass>(secured.get()), a, Values({}));
  Add(bob, TRef<IDataClass>(open.get()), b, Values({}));
  // A list stored for the open record by hand.
  Exec("INSERT INTO SYS$ACL (ID, ACL) VALUES (:ID, 'bob:c')", {{"ID", b}});
  // With the list above, the open record now has the same kinds of rows as the secured one, though
  // its class does not keep them.
  Grant(test::kUserID, b);
  // Makes sure that the list was there before the delete; otherwise the zero expected afterwards
  // would prove nothing.
  ASSERT_EQ(CountOf("SYS$ACL", a), 1);
  for (const auto& [cls, id] : {std::pair{secured, a}, std::pair{open, b}})
    Run(bob, [&](TDataService& data, const TRef<ITransaction>& t) { data.RecordDelete(t, TRef<IDataClass>(cls.get()), id); });
  for (const char* table : {"SYS$DATA", "SECURED", "SYS$ACL", "SYS$GRANTEE_RIGHTS", "SYS$DATA$A"})
    EXPECT_EQ(CountOf(table, a), 0) << table;
  EXPECT_EQ(CountOf("SYS$DATA", b), 0);
  EXPECT_EQ(CountOf("OPEN", b), 0);
  // The delete goes by the class's flag and not by whether rows exist, so the rows stored by hand
  // for the open record outlive it.
  EXPECT_EQ(CountOf("SYS$ACL", b), 1);
  EXPECT_EQ(CountOf("SYS$GRANTEE_RIGHTS", b), 1);
}

TEST_F(RecordWriting, AccessRowsKeepOnePerGranteeAtTheLatestTime) {
  // The flag is what makes the class keep access rows: one for each grantee and record, rewritten
  // at the next access and not added to.
  TRef<TFakeDataClass> notes = Derived("NOTES", TFakeDataClass::kMonitoredUserAccess);
  TRef<TServerSession> bob = Session(TCaller::User), alice = Session(TCaller::Owner);
  const std::string id = Id(1001);
  // Without a modification time the record was read when it was written.
  Add(bob, TRef<IDataClass>(notes.get()), id, Values({}));
  EXPECT_EQ(AccessRows(id), (std::vector<std::pair<std::string, int64_t>>{{test::kUserID, Milliseconds(fNow)}}));
  // Both lie after fNow, so a time taken from a mark can be told from one that the clock supplied.
  const TDateTime later = fNow + 0.5, latest = fNow + 0.75;
  auto mark = [&](const TRef<TServerSession>& session, TDateTime when) {
    Run(session, [&](TDataService& data, const TRef<ITransaction>& t) {
      data.RecordMarkAsRead(t, TRef<IDataClass>(notes.get()), id, when);
    });
  };
  // Alice has no row yet and gets one. Bob has the one from his add, so his two marks move it from
  // fNow to later and then to latest without adding another.
  mark(alice, later);
  mark(bob, later);
  mark(bob, latest);
  EXPECT_EQ(AccessRows(id), (std::vector<std::pair<std::string, int64_t>>{{test::kOwnerID, Milliseconds(later)},
                                                                          {test::kUserID, Milliseconds(latest)}}));
  // An edit reads the record at its modification time; one the caller gives counts.
  Edit(alice, TRef<IDataClass>(notes.get()), id, Values({{"MDAT", Variant::FromDate(latest)}}));
  EXPECT_EQ(AccessRows(id)[0], (std::pair<std::string, int64_t>{test::kOwnerID, Milliseconds(latest)}));
  Edit(alice, TRef<IDataClass>(notes.get()), id, Values({{"TITLE", Variant("x")}}));
  // Without a given MDAT the clock counts. It still stands at fNow, before the time in the row, so
  // the edit's time replaces the stored one even when it is earlier.
  EXPECT_EQ(AccessRows(id)[0], (std::pair<std::string, int64_t>{test::kOwnerID, Milliseconds(fNow)}));
  // A new record's given modification time.
  const std::string second = Id(1002);
  Add(alice, TRef<IDataClass>(notes.get()), second, Values({{"MDAT", Variant::FromDate(later)}}));
  // The same rule holds for an add: the given MDAT becomes the creator's access time, where the
  // first record without one got fNow.
  EXPECT_EQ(AccessRows(second), (std::vector<std::pair<std::string, int64_t>>{{test::kOwnerID, Milliseconds(later)}}));
}

TEST_F(RecordWriting, FinalizingSetsTheStatusAgainAndRefreshesTheTimeAndReplacingChangesNothing) {
  TRef<TFakeDataClass> notes = Derived("NOTES", 0);
  TRef<TServerSession> bob = Session(TCaller::User);
  const std::string id = Id(1001), other = Id(1002);
  Add(bob, TRef<IDataClass>(notes.get()), id, Values({{"TITLE", Variant("one")}}));
  Add(bob, TRef<IDataClass>(notes.get()), other, Values({{"TITLE", Variant("two")}}));
  const TDateTime start = fNow;
  // The second round finalizes a record that is already final. The status must still be 8, so the
  // bit is set and not toggled or added up, while MDAT follows the clock to start + 2.
  for (int round = 1; round <= 2; ++round) {
    fNow = start + round;
    Run(bob, [&](TDataService& data, const TRef<ITransaction>& t) {
      data.RecordFinalize(t, TRef<IDataClass>(notes.get()), id);
    });
    EXPECT_EQ(V2Int(ValueOf("SYS$DATA", id, "STATUS"), -1), 8) << round;
    EXPECT_EQ(Time("SYS$DATA", id, "MDAT"), Milliseconds(start + round)) << round;
  }
  // Finalizing touches the named record alone.
  EXPECT_EQ(V2Int(ValueOf("SYS$DATA", other, "STATUS"), -1), 0);

  Run(bob, [&](TDataService& data, const TRef<ITransaction>& t) {
    data.RecordReplace(t, TRef<IDataClass>(notes.get()), id, other, true);
  });
  // After the replace both titles, the status 8 and the other record's row are as they were
  // before.
  EXPECT_EQ(V2Str(ValueOf("NOTES", id, "TITLE")), "one");
  EXPECT_EQ(V2Str(ValueOf("NOTES", other, "TITLE")), "two");
  EXPECT_EQ(V2Int(ValueOf("SYS$DATA", id, "STATUS"), -1), 8);
  EXPECT_EQ(CountOf("SYS$DATA", other), 1);
}

TEST_F(RecordWriting, AClassWithoutWorkingStoragesIsRefusedBeforeAnythingIsWritten) {
  TRef<TFakeDataClass> notes = Derived("NOTES", 0);
  TRef<TServerSession> bob = Session(TCaller::User);
  const std::string id = Id(1001);
  // Added while the class still has its storages, so the edit and the delete below are aimed at a
  // record that exists and have something to lose.
  Add(bob, TRef<IDataClass>(notes.get()), id, Values({{"TITLE", Variant("kept")}}));
  notes->WorkingStorages = nullptr;
  const TRef<IDataClass> cls(notes.get());
  // One refused operation with the message and the method name its error must carry. The lambdas
  // refer to cls and id of the test, which outlive the loop.
  struct TCase {
    const char* Method;
    const char* Message;
    std::function<void(TDataService&, const TRef<ITransaction>&)> Operation;
  };
  const std::vector<TCase> cases{
      {"RecordAdd NOTES", "Record cannot be added as data-class does not have any working storage attached!",
       [&](TDataService& data, const TRef<ITransaction>& t) { data.RecordAdd(t, cls, Id(1002), Values({})); }},
      {"RecordEdit NOTES", "Record cannot be changed as data-class does not have any working storage attached!",
       [&](TDataService& data, const TRef<ITransaction>& t) {
         data.RecordEdit(t, cls, id, Values({{"TITLE", Variant("lost")}}));
       }},
      {"RecordDelete NOTES", "Record cannot be deleted as data-class does not have any working storage attached!",
       [&](TDataService& data, const TRef<ITransaction>& t) { data.RecordDelete(t, cls, id); }},
  };
  for (const TCase& c : cases) {
    // Not started here, unlike in Run: the check at the end of the loop can then show that the
    // refused operation left no transaction open.
    TRef<ITransaction> transaction = bob->AcquireTransaction();
    try {
      c.Operation(*Data(bob), transaction);
      ADD_FAILURE() << c.Method << " passed";
    } catch (const EServerError& e) {
      // The message is searched for inside the text, which may hold more than that, while the
      // method must match exactly: the operation's name, a space and the class's name.
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
      EXPECT_EQ(e.Method(), c.Method);
    }
    EXPECT_FALSE(transaction->InTransaction()) << c.Method;
  }
  EXPECT_EQ(CountOf("SYS$DATA", Id(1002)), 0);
  // The title is neither changed by the refused edit nor lost to the refused delete.
  EXPECT_EQ(V2Str(ValueOf("NOTES", id, "TITLE")), "kept");
}

TEST_F(RecordWriting, AnEditOfARecordThatIsGoneIsRefusedAndWritesNothing) {
  TRef<TFakeDataClass> notes = Derived("NOTES", 0);
  TRef<TServerSession> bob = Session(TCaller::User);
  const std::string id = Id(1001);
  Add(bob, TRef<IDataClass>(notes.get()), id, Values({{"TITLE", Variant("kept")}}));
  const TRef<IDataClass> cls(notes.get());
  // The delete is committed in its own transaction first, so the edit meets a record that is
  // really gone and not one about to go.
  Run(bob, [&](TDataService& data, const TRef<ITransaction>& t) { data.RecordDelete(t, cls, id); });
  // Caught by hand instead of with EXPECT_THROW, because the message and the method are checked as
  // well. ADD_FAILURE covers the case that nothing is thrown.
  try {
    Edit(bob, cls, id, Values({{"TITLE", Variant("lost")}}));
    ADD_FAILURE() << "the edit of a deleted record passed";
  } catch (const EServerError& e) {
    EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
    EXPECT_EQ(e.Method(), "RecordEdit NOTES");
  }
  // An update of a missing row changes nothing in SQL and raises no error, so the refusal has to
  // come from the service. Neither level may have brought the record back.
  EXPECT_EQ(CountOf("SYS$DATA", id), 0);
  EXPECT_EQ(CountOf("NOTES", id), 0);
}

TEST_F(RecordWriting, AWriteToTwoWorkingStoragesReachesBothOrNeither) {
  // The second working storage: another database of this backend's driver, or SQLite beside a
  // PostgreSQL system storage.
  std::unique_ptr<test::TBackend> second = test::MakeBackend();
  test::TTempDir folder{"second-db"};
  TRef<TDataDriver> other =
      fBackend->Kind() == "PostgreSQL"
          ? MakeRef<TDataDriver>(test::DriverPath("kestrova.sqlite"), folder.Path() + "/second.db", "", "", "", "UTF8",
                                 true, 2, "", std::function<void()>())
          : second->Open();
  // The same statement makes the table in both databases. The UNIQUE on TITLE lets the test have
  // one storage refuse a row that the other would accept.
  const char* table = "CREATE TABLE PLAIN (ID char(32) NOT NULL PRIMARY KEY, TITLE varchar(100) UNIQUE)";
  MakeRef<TTransaction>(other)->ExecuteDDL(table, nullptr);
  TRef<TFakeStorage> storage = Storage(Id(33), "SECOND", 'W', other);
  TRef<TFakeDataClass> plain = Class("PLAIN", 0);
  plain->AddField("ID", DT::dtFixString)->SetSize(32);
  plain->AddField("TITLE")->SetSize(100);
  Exec(table, {});
  // The class now writes to the system storage and to SECOND; each operation on it has to reach
  // the two of them.
  plain->WorkingStorages = TRef<IStorages>(
      MakeRef<TFakeStorages>(std::vector<TRef<IStorage>>{System(), TRef<IStorage>(storage.get())}).get());
  // Counts in the second database, in a transaction of its own straight on that driver. CountOf
  // answers for the system storage, so each check is made once with either.
  auto count = [&](const std::string& id) {
    TRef<TParameters> p = MakeRef<TParameters>();
    p->Add("ID", Variant(std::string_view(id)));
    TRef<IDataDriverTransaction> t(MakeRef<TTransaction>(other).get());
    t->Start();
    TRef<IData> rows = t->ExecuteSQL("SELECT COUNT(*) FROM PLAIN WHERE ID = :ID", TRef<IParameters>(p.get()));
    t->Commit();
    return V2Int(rows->GetValue(0, 0), -1);
  };
  TRef<TServerSession> bob = Session(TCaller::User);
  Add(bob, TRef<IDataClass>(plain.get()), Id(1001), Values({{"TITLE", Variant("first")}}));
  EXPECT_EQ(CountOf("PLAIN", Id(1001)), 1);
  EXPECT_EQ(count(Id(1001)), 1);

  // The second storage alone holds a row whose title the next record repeats: it refuses.
  TRef<IDataDriverTransaction> t(MakeRef<TTransaction>(other).get());
  t->Start();
  t->ExecuteSQL("INSERT INTO PLAIN (ID, TITLE) VALUES ('" + Id(999) + "', 'taken')", nullptr);
  // Committed before the service writes, so that the row is visible to it and this connection does
  // not hold SQLite's write lock meanwhile.
  t->Commit();
  EXPECT_ANY_THROW(Add(bob, TRef<IDataClass>(plain.get()), Id(1002), Values({{"TITLE", Variant("taken")}})));
  // The system storage has no title "taken" and would have accepted the record. That it holds none
  // shows that the refusal by the second storage undid the write to the first.
  EXPECT_EQ(CountOf("PLAIN", Id(1002)), 0);
  EXPECT_EQ(count(Id(1002)), 0);

  Run(bob, [&](TDataService& data, const TRef<ITransaction>& tr) {
    data.RecordDelete(tr, TRef<IDataClass>(plain.get()), Id(1001));
  });
  // The delete must reach both as well: record 1001 was found in each of them after the first add
  // and is now gone from each.
  EXPECT_EQ(CountOf("PLAIN", Id(1001)), 0);
  EXPECT_EQ(count(Id(1001)), 0);
}

}  // namespace
}  // namespace kestrova
