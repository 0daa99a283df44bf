// Server.Service.Data.Drivers.test.cpp - reading records on a system database of the backend's real
// driver: row security through the rights view (own rights, a group's, a group of a group's), the
// ACL column of a secured class, the columns in the class's spelling on both drivers, the maximum
// count, a derived class's columns, a record found through SYS$DATA, and a read over the primary
// storage and two archive storages of which one is always SQLite (so that the postgres run mixes
// both drivers).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Common.Condition.h"
#include "Common.Exception.h"
#include "Common.Rtl.StringList.h"
#include "Common.Sorting.h"
#include "FakeDataClass.h"
#include "FakeStorage.h"
#include "Server.Service.Data.h"
#include "SystemDatabase.h"
#include "TestTempDir.h"

namespace kestrova {
namespace {

using DT = TDataClassField::DataType;
using test::Id;

// Keeps the order of the result set's own field list, so a comparison with an expected vector pins
// the columns' order as well as their spelling.
std::vector<std::string> Fields(const TRef<IData>& data) {
  std::vector<std::string> names;
  TStringList* fields = data->GetFields();
  for (int32_t i = 0; i < fields->Count(); ++i) names.push_back((*fields)[i]);
  return names;
}

//! The ids of a result set's records, sorted, by their last four digits.
std::vector<std::string> Ids(const TRef<IData>& data) {
  // Duplicates are kept, so a record that came back twice would show twice. An identifier has 32
  // characters and substr(28) leaves the last four: the one of record 101 becomes "0101". A value
  // of fewer than 28 characters would make substr throw.
  std::vector<std::string> ids;
  for (int32_t r = 0; r < data->GetRecordsCount(); ++r) ids.push_back(V2Str(data->GetValueByName(r, "ID")).substr(28));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Fixture of the read tests: a secured class DOCS with its table, one helper that inserts its rows
// and one that reads them through a new service on the user's session. Each test fills the tables
// itself, so the identifiers it expects are those it inserted.
class RecordReading : public test::SystemDatabaseTest {
protected:
  void SetUp() override {
    SystemDatabaseTest::SetUp();
    Create();
    // The table has neither an ACL nor a TWICE column. An ACL in a result therefore comes from
    // elsewhere (the tests store it in SYS$ACL), and a read that selected the calculated TWICE
    // would ask for a column that does not exist.
    Exec("CREATE TABLE DOCS (ID char(32) NOT NULL PRIMARY KEY, CLS varchar(64), TITLE varchar(100), AMOUNT integer)",
         {});
    fDocs = Class("DOCS", TFakeDataClass::kHasSecurity);
    fDocs->AddField("ID", DT::dtFixString)->SetSize(32);
    fDocs->AddField("CLS");
    fDocs->AddField("TITLE");
    fDocs->AddField("AMOUNT", DT::dtInteger);
    fDocs->AddField("TWICE", DT::dtInteger)->SetKind(TDataClassField::Kind::Calculated);
  }
  // The cast gives the tests the fake's own members, such as AddField and ArchiveStorages. If
  // Register returned an object of another type the reference would be null, and the first use of
  // it would fail.
  TRef<TFakeDataClass> Class(const std::string& name, int32_t flags) {
    return TRef<TFakeDataClass>(dynamic_cast<TFakeDataClass*>(Register(name, flags).get()));
  }
  // The number goes into both the identifier and AMOUNT, so a test can tell that a value belongs
  // to the row it was looked up by: record 102 has the amount 102.
  void AddDoc(int n, const std::string& title) {
    Exec("INSERT INTO DOCS (ID, CLS, TITLE, AMOUNT) VALUES (:ID, 'DOCS', :T, :A)", {{"ID", Id(n)}, {"T", title}, {"A", n}});
  }
  TRef<TDataService> Service() {
    return MakeRef<TDataService>(fNode.Server.get(), TRef<IServerSession>(fNode.User.get()));
  }
  // Names no storage and leaves the archive flag off, so the tests expect one result set in the
  // vector. A max of 0 sets no limit.
  std::vector<TRef<IData>> ReadAll(const TRef<IDataClass>& cls, bool checkSecurity, int32_t max = 0) {
    return Service()->RecordsRead(Transaction(), cls, nullptr, false, nullptr, nullptr, max, checkSecurity);
  }

  TRef<TFakeDataClass> fDocs;
};

// Each record stands for one way to a right: 101 directly, 102 through staff, 103 through staff
// and then everyone, 104 for bob alone, 105 for nobody, 106 on two ways at once. Alice must see
// 101, 102, 103 and 106.
TEST_F(RecordReading, SecurityReturnsExactlyTheRowsGrantedToTheGranteeItsGroupsAndTheirGroups) {
  // The user session's grantee is alice, ...A1.
  const std::string alice = "000000000000000000000000000000A1";
  const std::string staff = Id(10), everyone = Id(11), bob = Id(2);
  AddGrantee(alice, "alice", 1);
  AddGrantee(bob, "bob", 1);
  AddGrantee(staff, "staff", 2);
  AddGrantee(everyone, "everyone", 2);
  // Alice is not related to everyone directly. Record 103 is reachable only if the rights view
  // follows both steps, alice to staff and staff to everyone.
  Relate(alice, staff);
  Relate(staff, everyone);
  for (int n = 101; n <= 106; ++n) AddDoc(n, "doc " + std::to_string(n));
  Grant(alice, Id(101));
  Grant(staff, Id(102));
  Grant(everyone, Id(103));
  Grant(bob, Id(104));
  Grant(alice, Id(106));
  Grant(staff, Id(106));  // reached twice, read once
  // Only 101 gets a stored list, so the same read shows the ACL column filled for one record and
  // blank for another.
  Exec("INSERT INTO SYS$ACL (ID, ACL) VALUES (:ID, 'alice:Full')", {{"ID", Id(101)}});

  std::vector<TRef<IData>> secured = ReadAll(TRef<IDataClass>(fDocs.get()), true);
  ASSERT_EQ(secured.size(), 1u);
  // Ids keeps duplicates, so a second row for 106, which two grants reach, would break this
  // comparison.
  EXPECT_EQ(Ids(secured[0]), (std::vector<std::string>{"0101", "0102", "0103", "0106"}));
  // The row is looked up by its identifier because the read was given no order; a fixed index
  // could hit another record.
  EXPECT_EQ(V2Str(secured[0]->GetValueByName(secured[0]->Find("ID", Variant(Id(101))), "ACL")), "alice:Full");

  // Without the check, bob's 104 and the ungranted 105 come back too, which shows that it was the
  // rights that held them back above.
  std::vector<TRef<IData>> all = ReadAll(TRef<IDataClass>(fDocs.get()), false);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(Ids(all[0]), (std::vector<std::string>{"0101", "0102", "0103", "0104", "0105", "0106"}));
  const int32_t first = all[0]->Find("ID", Variant(Id(101)));
  const int32_t fifth = all[0]->Find("ID", Variant(Id(105)));
  // A negative index means that the record was not found; the test ends here instead of reading a
  // value with it.
  ASSERT_GE(first, 0);
  EXPECT_EQ(V2Str(all[0]->GetValueByName(first, "ACL")), "alice:Full");
  // A record without a row in SYS$ACL is still returned, with an empty list. A read that dropped
  // such records would already have lost 105 in the comparison above.
  EXPECT_EQ(V2Str(all[0]->GetValueByName(fifth, "ACL")), "");
}

TEST_F(RecordReading, ColumnsAreTheClassesSpellingWithoutCalculatedFieldsAndTheMaximumCounts) {
  for (int n = 101; n <= 103; ++n) AddDoc(n, "doc");
  std::vector<TRef<IData>> read = ReadAll(TRef<IDataClass>(fDocs.get()), false);
  ASSERT_EQ(read.size(), 1u);
  // TWICE is left out as a calculated field, and ACL follows the class's own fields. It is there
  // although this read does not check rights: the column depends on the class being secured, not
  // on the check.
  EXPECT_EQ(Fields(read[0]), (std::vector<std::string>{"ID", "CLS", "TITLE", "AMOUNT", "ACL"}));
  EXPECT_EQ(V2Int(read[0]->GetValueByName(read[0]->Find("ID", Variant(Id(102))), "AMOUNT"), -1), 102);
  struct TCase {
    int32_t Max;
    int32_t Rows;
  };
  // Zero and a negative maximum both mean no limit and give all three rows; 1 and 2 cut the result
  // to that many.
  for (const TCase& c : {TCase{0, 3}, TCase{-1, 3}, TCase{1, 1}, TCase{2, 2}})
    EXPECT_EQ(ReadAll(TRef<IDataClass>(fDocs.get()), false, c.Max)[0]->GetRecordsCount(), c.Rows) << c.Max;
}

TEST_F(RecordReading, ADerivedClassReadsItsBasesColumnsFirstAndOneRecordByID) {
  Exec("CREATE TABLE INVOICES (ID char(32) NOT NULL PRIMARY KEY, INVNO varchar(20))", {});
  TRef<TFakeDataClass> invoices = Class("INVOICES", 0);
  // INVOICES declares only INVNO itself. ID, CLS, TITLE and AMOUNT come from the base, so one
  // record is put together from a row in each table under the same identifier.
  invoices->SetBaseClass(TRef<IDataClass>(fDocs.get()));
  invoices->AddField("INVNO");
  AddDoc(101, "first");
  AddDoc(102, "second");
  Exec("INSERT INTO INVOICES (ID, INVNO) VALUES (:ID, 'A-1')", {{"ID", Id(101)}});
  Exec("INSERT INTO INVOICES (ID, INVNO) VALUES (:ID, 'A-2')", {{"ID", Id(102)}});
  TRef<IData> one = Service()->RecordRead(Transaction(), TRef<IDataClass>(invoices.get()), nullptr, Id(102));
  ASSERT_NE(one, nullptr);
  // ID appears once although both tables have it, the base's fields come before INVNO, and there
  // is no ACL: the flags of the class being read count here, not those of its secured base.
  EXPECT_EQ(Fields(one), (std::vector<std::string>{"ID", "CLS", "TITLE", "AMOUNT", "INVNO"}));
  ASSERT_EQ(one->GetRecordsCount(), 1);
  EXPECT_EQ(V2Str(one->GetValueByName(0, "TITLE")), "second");
  EXPECT_EQ(V2Str(one->GetValueByName(0, "INVNO")), "A-2");
  TRef<IData> none = Service()->RecordRead(Transaction(), TRef<IDataClass>(invoices.get()), false, Id(999));
  // With the class known, an identifier without a row gives an empty result set. The read through
  // SYS$DATA in the next test gives a null reference instead, so callers have to tell the two
  // apart.
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->GetRecordsCount(), 0);
}

TEST_F(RecordReading, ARecordKnownToSysDataIsReadWithItsClassAndAnUnknownOneGivesNothing) {
  TRef<TFakeDataClass> notes = Class("NOTES", 0);
  notes->AddField("ID", DT::dtFixString)->SetSize(32);
  notes->AddField("TEXTLINE");
  Exec("CREATE TABLE NOTES (ID char(32) NOT NULL PRIMARY KEY, TEXTLINE varchar(50))", {});
  Exec("INSERT INTO NOTES (ID, TEXTLINE) VALUES (:ID, 'hello')", {{"ID", Id(201)}});
  // The row of SYS$DATA names the class by its identifier for one record, by its name for another.
  Exec("INSERT INTO SYS$DATA (ID, CLS, STATUS) VALUES (:ID, :C, 0)", {{"ID", Id(201)}, {"C", notes->GetID()}});
  Exec("INSERT INTO NOTES (ID, TEXTLINE) VALUES (:ID, 'by name')", {{"ID", Id(202)}});
  Exec("INSERT INTO SYS$DATA (ID, CLS, STATUS) VALUES (:ID, 'NOTES', 0)", {{"ID", Id(202)}});
  // GONE is a class nobody registered: the record is known, its class is not. Record 204 gets no
  // row at all, and both must end the same way.
  Exec("INSERT INTO SYS$DATA (ID, CLS, STATUS) VALUES (:ID, 'GONE', 0)", {{"ID", Id(203)}});
  // A record of a derived class, whose read joins the base's table.
  Exec("CREATE TABLE INVOICES (ID char(32) NOT NULL PRIMARY KEY, INVNO varchar(20))", {});
  TRef<TFakeDataClass> invoices = Class("INVOICES", 0);
  invoices->SetBaseClass(TRef<IDataClass>(fDocs.get()));
  invoices->AddField("INVNO");
  AddDoc(205, "invoice");
  Exec("INSERT INTO INVOICES (ID, INVNO) VALUES (:ID, 'B-7')", {{"ID", Id(205)}});
  Exec("INSERT INTO SYS$DATA (ID, CLS, STATUS) VALUES (:ID, 'INVOICES', 0)", {{"ID", Id(205)}});

  // One lookup: the record's number, the class object expected in the out parameter, and a column
  // with its text to prove that the row came from that class's table.
  struct TCase {
    int Record;
    IDataClass* Class;
    const char* Column;
    const char* Text;  // nullptr: nothing found
  };
  IDataClass* const n = notes.get();
  for (const TCase& c : {TCase{201, n, "TEXTLINE", "hello"}, TCase{202, n, "TEXTLINE", "by name"},
                         TCase{205, invoices.get(), "INVNO", "B-7"}, TCase{203, nullptr, "", nullptr},
                         TCase{204, nullptr, "", nullptr}}) {
    SCOPED_TRACE(c.Record);
    // Starts on a class that is wrong for every case, so a null afterwards proves that the read
    // cleared the parameter and did not merely leave it alone.
    TRef<IDataClass> found = TRef<IDataClass>(fDocs.get());
    TRef<ITransaction> transaction = Transaction();
    TRef<IData> record = Service()->RecordRead(transaction, System(), Id(c.Record), found);
    // The test never starts this transaction, so whatever the read opened for its lookup must be
    // closed again, also when nothing was found.
    EXPECT_FALSE(transaction->InTransaction());
    if (!c.Text) {
      EXPECT_EQ(record, nullptr);
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(record, nullptr);
    // Compares the object itself: the read must hand out the registered class, whether SYS$DATA
    // holds its identifier (201) or its name (202, 205).
    EXPECT_EQ(found.get(), c.Class);
    ASSERT_EQ(record->GetRecordsCount(), 1);
    EXPECT_EQ(V2Str(record->GetValueByName(0, c.Column)), c.Text);
  }
}

TEST_F(RecordReading, TheArchiveFlagReadsThePrimaryAndBothArchivesInOrderAndIgnoresTheStorageGiven) {
  // One archive on this backend's driver (a second database), one always on SQLite.
  std::unique_ptr<test::TBackend> second = test::MakeBackend();
  // The folder is declared before the SQLite driver, so the local reference to the driver is
  // released before the folder's destructor runs.
  test::TTempDir folder{"archive-db"};
  TRef<TDataDriver> onBackend = second->Open();
  TRef<TDataDriver> sqlite = MakeRef<TDataDriver>(test::DriverPath("kestrova.sqlite"), folder.Path() + "/archive.db",
                                                  "", "", "", "UTF8", true, 2, "", std::function<void()>());
  for (const TRef<TDataDriver>& driver : {onBackend, sqlite})
    MakeRef<TTransaction>(driver)->ExecuteDDL("CREATE TABLE NOTES (ID char(32) NOT NULL PRIMARY KEY, TEXTLINE varchar(50))",
                                              nullptr);
  TRef<TFakeStorage> archiveA = Storage(Id(31), "ARCHIVE_A", 'A', onBackend);
  TRef<TFakeStorage> archiveB = Storage(Id(32), "ARCHIVE_B", 'A', sqlite);
  TRef<TFakeDataClass> notes = Class("NOTES", 0);
  notes->AddField("ID", DT::dtFixString)->SetSize(32);
  notes->AddField("TEXTLINE");
  auto archives = MakeRef<TFakeStorages>();
  // The order of these two calls is the order in which the archives' results are expected after
  // the primary's.
  archives->Append(TRef<IStorage>(archiveA.get()));
  archives->Append(TRef<IStorage>(archiveB.get()));
  notes->ArchiveStorages = TRef<IStorages>(archives.get());
  Exec("CREATE TABLE NOTES (ID char(32) NOT NULL PRIMARY KEY, TEXTLINE varchar(50))", {});
  // Writes one row straight through a driver, past the service and the storages. It commits its
  // own transaction, so the read that follows on another one can see the row.
  auto put = [](const TRef<TDataDriver>& driver, int n, const char* text) {
    TRef<TParameters> p = MakeRef<TParameters>();
    p->Add("ID", Variant(std::string_view(Id(n))));
    p->Add("T", Variant(text));
    TRef<IDataDriverTransaction> t(MakeRef<TTransaction>(driver).get());
    t->Start();
    t->ExecuteSQL("INSERT INTO NOTES (ID, TEXTLINE) VALUES (:ID, :T)", TRef<IParameters>(p.get()));
    t->Commit();
  };
  put(fDriver, 1, "live");
  put(onBackend, 2, "old");
  put(onBackend, 3, "older");
  put(sqlite, 4, "oldest");

  // The storage argument names ARCHIVE_B, yet the results start with SYSTEM: with the archive flag
  // set it does not narrow the read. Rights are checked too, but NOTES is not secured, so its rows
  // come back without a grant.
  std::vector<TRef<IData>> read = Service()->RecordsRead(Transaction(), TRef<IDataClass>(notes.get()),
                                                         TRef<IStorage>(archiveB.get()), true, nullptr, nullptr, 1, true);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0]->GetSource(), "SYSTEM");
  EXPECT_EQ(read[1]->GetSource(), "ARCHIVE_A");
  EXPECT_EQ(read[2]->GetSource(), "ARCHIVE_B");
  // The maximum of 1 holds for each storage by itself. ARCHIVE_A has two rows and gives one; a
  // limit shared by all three would have left the archives empty after the primary's row.
  for (const TRef<IData>& data : read) EXPECT_EQ(data->GetRecordsCount(), 1) << data->GetSource();
  EXPECT_EQ(Fields(read[1]), (std::vector<std::string>{"ID", "TEXTLINE"}));
  EXPECT_EQ(V2Str(read[2]->GetValueByName(0, "TEXTLINE")), "oldest");

}

//! A service whose bracket a test can call, as a writing operation of it would.
class TBracketingService : public TDataService {
public:
  using TDataService::TDataService;
  using TBaseService::Bracket;
};

// Bracket is called inside a transaction the caller has already started. It must neither commit
// the caller's work early nor let the caller commit what is left of a failed step.
TEST_F(RecordReading, WorkInTheCallersTransactionCommitsOnlyWithTheCallerAndAFailureRollsItAllBack) {
  auto service = MakeRef<TBracketingService>(fNode.Server.get(), TRef<IServerSession>(fNode.User.get()));
  TRef<ITransaction> transaction = Transaction();
  // Writes through the caller's transaction itself, so a row inserted inside the bracket and one
  // inserted outside it share one fate.
  auto insert = [&](int n) {
    transaction->ExecuteSQL({System()}, "INSERT INTO DOCS (ID, CLS, TITLE, AMOUNT) VALUES (:ID, 'DOCS', 'row', 1)",
                            std::vector<TParameterRec>{Parameter("ID", Variant(std::string_view(Id(n))))});
  };
  transaction->Start();
  service->Bracket(transaction, [&] { insert(301); });
  // The bracket has ended without an error, but the transaction is still open: ending it is left
  // to the level that started it.
  EXPECT_TRUE(transaction->InTransaction());
  // Another connection sees nothing yet (SQLite's writer holds the database until it ends, so
  // only PostgreSQL can be asked meanwhile).
  if (fBackend->Kind() == "PostgreSQL") {
    EXPECT_EQ(Rows("DOCS"), 0) << "committed before the caller";
  }
  transaction->Commit();
  EXPECT_EQ(Rows("DOCS"), 1);

  transaction->Start();
  // Row 302 is written by the caller before the bracket and succeeds, row 303 inside it. Both must
  // be gone at the end, not just the one from the failed bracket.
  insert(302);
  EXPECT_THROW(service->Bracket(transaction,
                                [&] {
                                  insert(303);
                                  throw EServerError("a later step failed");
                                }),
               EServerError);
  // The failure passes through Bracket to the caller, whose own level is still open and has to be
  // ended by the caller.
  EXPECT_TRUE(transaction->InTransaction());
  // The caller's commit of a run an inner level rolled back rolls all of it back.
  EXPECT_ANY_THROW(transaction->Commit());
  // The refused commit also ends the transaction, so no further rollback is needed. The one row
  // left is 301 from the first run.
  EXPECT_FALSE(transaction->InTransaction());
  EXPECT_EQ(Rows("DOCS"), 1);
}

}  // namespace
}  // namespace kestrova
