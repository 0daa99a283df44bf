// Server.Service.Archival.Drivers.test.cpp - archival passes from a SQLite primary storage into
// an archive storage of the program's driver (SQLite, or PostgreSQL under postgres): batches of
// 1000, the bounds of the period, a period to come, a failing archive insert, a stop of the node
// during a pass, a derived class, secured records with their rights, and document classes; after
// a pass a read with the archive flag finds every record once.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Common.Condition.h"
#include "Common.Data.h"
#include "Common.Sorting.h"
#include "FakeDataClass.h"
#include "FakeServerServices.h"
#include "LogCapture.h"
#include "NodeDatabase.h"
#include "Server.Service.Archival.h"
#include "Server.Service.Data.h"

namespace kestrova::test {
namespace {

using DT = TDataClassField::DataType;

// All dates of these tests lie in 2024, a leap year. Subtracting 366 from a date-time of 31
// December therefore gives the same time on 31 December 2023, which is how the tests get a moment
// just before the period.
TDateTime Day(int month, int day) { return EncodeDate(2024, month, day); }
TDateTime At(int month, int day, int hour, int minute, int second, int ms) {
  return EncodeDateTime(2024, month, day, hour, minute, second, ms);
}

// Gives each test a primary and an archive storage with the same tables, and the class ITEM
// attached to both. A test writes records into the primary with Put or PutMany, runs the service
// with Pass, and then compares the two storages with Ids or reads both through the data service
// with ReadWithArchives. The archive's period is January 2024 and the node's clock stands at 5
// March, so the period is over unless a test moves it.
class Archival : public ::testing::Test {
protected:
  void SetUp() override {
    fNode.Now = At(3, 5, 9, 0, 0, 0);
    fNode.Server->Started = true;
    // The storages come first: CreateTable, Register and Attachments below all use them, and
    // Register hands them to the class as they are at that moment.
    fPrimary = NodeStorage(IdOf(11), "PRIMARY", 'W', *fPrimaryDb);
    fArchive = NodeStorage(IdOf(12), "ARCHIVE", 'A', *fArchiveDb);
    // The period must be set before Attachments runs, because its rows take the dates over by
    // value.
    fArchive->ArchivalPeriodStart = Day(1, 1);
    fArchive->ArchivalPeriodEnd = Day(1, 31);
    // Both sides need the tables, since a pass inserts into the archive under the same table names
    // it reads in the primary. BOOK is used by the derived class only.
    for (const TRef<TFakeStorage>& storage : {fPrimary, fArchive}) {
      fNode.CreateTable("ITEM", {{"ID", DT::dtFixString, 32, true}, {"MDAT", DT::dtDateTime}, {"NAME", DT::dtVarString, 64}},
                        "ID", "", TRef<IStorage>(storage.get()));
      fNode.CreateTable("BOOK", {{"ID", DT::dtFixString, 32, true}, {"TITLE", DT::dtVarString, 64}}, "ID", "",
                        TRef<IStorage>(storage.get()));
    }
    fItem = Register(IdOf(1), "ITEM", 0);
    fItem->AddField("ID", DT::dtFixString);
    fItem->AddField("MDAT", DT::dtDateTime);
    fItem->AddField("NAME");
    fStorages->Attachments = Attachments({{IdOf(1), 'A'}, {IdOf(1), 'W'}});
    // This replaces the node's root session with one that has the storage service. The helpers
    // read fNode.Root at each call and so get the new one; a root session kept from before this
    // line would not have the service.
    fNode.UseStorageService(TRef<IStorageService>(fStorages.get()));
  }
  // The fixture's storages and databases are destroyed before fNode, which is declared first, so
  // background work still using them has to end here, also when a test stopped early on a failure.
  void TearDown() override { fNode.Server->Background.Stop(); }

  TRef<TFakeDataClass> Register(const std::string& id, const std::string& name, int32_t flags) {
    // The name serves for the class and its table alike, so two classes registered with different
    // ids but the same name, as in the test of secured records, share one table.
    TRef<TFakeDataClass> dataClass(dynamic_cast<TFakeDataClass*>(fNode.Classes()->Add(id, "", name, name, flags, nullptr).get()));
    dataClass->PrimaryStorage = TRef<IStorage>(fPrimary.get());
    dataClass->ArchiveStorages = TRef<IStorages>(MakeRef<TFakeStorages>(std::vector<TRef<IStorage>>{TRef<IStorage>(fArchive.get())}).get());
    return dataClass;
  }
  // The storage service's rows: class and storage type, with the archive's period.
  TRef<IData> Attachments(const std::vector<std::pair<std::string, char>>& rows) {
    TRef<TData> data = MakeRef<TData>();
    // The order of the names fixes the column numbers used below: CLS is 0, TYP 1, APS 2 and APE
    // 3.
    for (const char* f : {"CLS", "TYP", "APS", "APE"}) data->GetFields()->Add(f);
    int32_t r = 0;
    for (const auto& [cls, type] : rows) {
      data->SetValue(r, 0, Variant(cls));
      data->SetValue(r, 1, Variant(std::string(1, type)));
      // The dates are those fArchive has now. A test that changes the period afterwards has to
      // build the rows again, or the service is still told the old one.
      data->SetValue(r, 2, type == 'A' ? Variant::FromDate(fArchive->ArchivalPeriodStart) : Variant::Null());
      data->SetValue(r, 3, type == 'A' ? Variant::FromDate(fArchive->ArchivalPeriodEnd) : Variant::Null());
      ++r;
    }
    return TRef<IData>(data.get());
  }
  // Statements in one transaction on the storage.
  void Sql(const TRef<TFakeStorage>& storage, const std::vector<std::pair<std::string, std::vector<TParameterRec>>>& statements) {
    // The explicit Start and Commit put all the statements into one transaction, so 2500 inserts
    // do not become 2500 commits. fNode.Sql cannot be used here, as it always runs on the system
    // storage.
    TRef<ITransaction> t = fNode.Root->AcquireTransaction();
    t->Start();
    for (const auto& [sql, params] : statements) t->ExecuteSQL({TRef<IStorage>(storage.get())}, sql, params);
    t->Commit();
  }
  // A null date is stored as an empty MDAT. The name matters only to the test whose archive
  // refuses one particular name.
  void Put(const std::vector<std::pair<std::string, Variant>>& records, const std::string& name = "item") {
    std::vector<std::pair<std::string, std::vector<TParameterRec>>> statements;
    for (const auto& [id, mdat] : records)
      statements.push_back({"INSERT INTO ITEM (ID, MDAT, NAME) VALUES (:I, :M, :N)",
                            {{"I", Variant(id)}, {"M", mdat}, {"N", Variant(name)}}});
    Sql(fPrimary, statements);
  }
  // Records ID .. ID + count - 1, all changed on the same day of the period.
  void PutMany(int first, int count) {
    std::vector<std::pair<std::string, Variant>> records;
    // Noon on 10 January lies well inside the default period, so all of these qualify.
    // PutMany(1000, 2500) takes the numbers 1000 to 3499; single records added beside them need
    // numbers outside that range because ID is the primary key.
    for (int i = 0; i < count; ++i) records.push_back({IdOf(first + i), Variant::FromDate(At(1, 10, 12, 0, 0, 0))});
    Put(records);
  }
  std::set<std::string> Ids(const TRef<TFakeStorage>& storage, const std::string& table = "ITEM") {
    std::set<std::string> ids;
    TRef<IData> rows = fNode.Root->AcquireTransaction()->ExecuteSQL({TRef<IStorage>(storage.get())}, "SELECT ID FROM " + table,
                                                                         std::vector<TParameterRec>{});
    // No result set counts as an empty table.
    for (int32_t r = 0; rows && r < rows->GetRecordsCount(); ++r) ids.insert(VarToStr(rows->GetValue(r, 0)));
    return ids;
  }
  // A pass to its end; it no longer runs then.
  void Pass(uint32_t pauseMs = 0) {
    // Creating the service starts the pass on the server's background work, and Join waits for it.
    // When this helper returns, the tables and the log can be read without racing the pass.
    TRef<TArchivalService> pass =
        MakeRef<TArchivalService>(fNode.Server.get(), TRef<IServerSession>(fNode.Root.get()), TArchivalOptions{pauseMs});
    fNode.Server->Background.Join();
    EXPECT_FALSE(pass->Running());
  }
  // Every record of the class in exactly one storage, as a read with the archive flag finds it.
  std::map<std::string, int> ReadWithArchives(const TRef<TFakeDataClass>& dataClass) {
    TRef<TDataService> data = MakeRef<TDataService>(fNode.Server.get(), TRef<IServerSession>(fNode.Root.get()));
    // Counting per ID tells two errors apart: a record present in both storages gets 2, and a lost
    // one has no entry. Callers therefore check the number of entries as well as each count.
    std::map<std::string, int> found;
    // The read returns several result sets, so the counts are added up over all of them.
    for (const TRef<IData>& set : data->RecordsRead(fNode.Root->AcquireTransaction(), TRef<IDataClass>(dataClass.get()),
                                                    nullptr, true, nullptr, nullptr, 0, false))
      for (int32_t r = 0; r < set->GetRecordsCount(); ++r) ++found[VarToStr(set->GetValueByName(r, "ID"))];
    return found;
  }

  TNodeDatabase fNode;
  // The primary is SQLite in both test programs while the archive follows the program's driver, so
  // under PostgreSQL the records cross from one kind of database to the other.
  std::unique_ptr<TTestDatabase> fPrimaryDb = MakeSQLiteDatabase();
  std::unique_ptr<TTestDatabase> fArchiveDb = MakeTestDatabase();
  TRef<TFakeStorage> fPrimary, fArchive;
  TRef<TFakeStorageService> fStorages = MakeRef<TFakeStorageService>();
  TRef<TFakeDataClass> fItem;
};

TEST_F(Archival, QualifyingRecordsMoveInBatchesOf1000AndTheOthersStay) {
  PutMany(1000, 2500);
  // One record lies at the first moment after the period, the other on 31 December 2023, before
  // it. Both must stay.
  Put({{IdOf(9001), Variant::FromDate(At(2, 1, 0, 0, 0, 0))}, {IdOf(9002), Variant::FromDate(At(12, 31, 0, 0, 0, 0) - 366)}});
  TLogCapture log;
  Pass();
  std::vector<std::string> batches;
  for (const std::string& record : log.Records())
    if (record.rfind("TArchivalService: moved ", 0) == 0) batches.push_back(record);
  const std::string tail = " records of ITEM from PRIMARY into ARCHIVE.";
  // 2500 records make two full batches and a rest of 500, logged in that order.
  EXPECT_EQ(batches, (std::vector<std::string>{"TArchivalService: moved 1000" + tail,
                                               "TArchivalService: moved 1000" + tail,
                                               "TArchivalService: moved 500" + tail}));
  EXPECT_EQ(Ids(fPrimary), (std::set<std::string>{IdOf(9001), IdOf(9002)}));
  EXPECT_EQ(Ids(fArchive).size(), 2500u);
  const std::map<std::string, int> found = ReadWithArchives(fItem);
  // The 2500 archived records and the 2 that stayed.
  EXPECT_EQ(found.size(), 2502u);
  for (const auto& [id, times] : found) EXPECT_EQ(times, 1) << id;
}

TEST_F(Archival, ThePeriodRunsFromItsStartToTheMidnightAfterItsEnd) {
  // The period is half open: from 1 January 00:00 up to, but not including, 1 February 00:00. The
  // end is stored as 31 January at midnight, yet a change at 23:59:59.999 on that day still moves.
  // A record without a change date never qualifies.
  const struct {
    const char* Name;
    Variant MDAT;
    bool Moves;
  } cases[] = {
      {"at the start", Variant::FromDate(At(1, 1, 0, 0, 0, 0)), true},
      {"a millisecond before", Variant::FromDate(At(12, 31, 23, 59, 59, 999) - 366), false},
      {"the end day's last millisecond", Variant::FromDate(At(1, 31, 23, 59, 59, 999)), true},
      {"the next midnight", Variant::FromDate(At(2, 1, 0, 0, 0, 0)), false},
      {"never changed", Variant::Null(), false},
  };
  std::vector<std::pair<std::string, Variant>> records;
  // The index of the case gives the ID, so case 0 is record 100 and case 4 is record 104. All the
  // cases go through a single pass.
  for (size_t i = 0; i < std::size(cases); ++i) records.push_back({IdOf(100 + int(i)), cases[i].MDAT});
  Put(records);
  Pass();
  const std::set<std::string> archived = Ids(fArchive), kept = Ids(fPrimary);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Name);
    // Looking at both sides catches a copy that was not deleted as well as a deletion that was not
    // copied.
    EXPECT_EQ(archived.count(IdOf(100 + int(i))), cases[i].Moves ? 1u : 0u);
    EXPECT_EQ(kept.count(IdOf(100 + int(i))), cases[i].Moves ? 0u : 1u);
  }
}

TEST_F(Archival, APeriodThatStartsTomorrowMovesNothing) {
  PutMany(1000, 10);
  // The clock stands at 5 March 09:00, so this period has not begun. The ten January records now
  // fall outside it, while record 2000 falls inside and must stay all the same.
  fArchive->ArchivalPeriodStart = Day(3, 6);
  fArchive->ArchivalPeriodEnd = Day(3, 31);
  Put({{IdOf(2000), Variant::FromDate(At(3, 6, 8, 0, 0, 0))}});
  // Built again so that the rows carry the new period.
  fStorages->Attachments = Attachments({{IdOf(1), 'A'}});
  Pass();
  EXPECT_EQ(Ids(fPrimary).size(), 11u);
  EXPECT_TRUE(Ids(fArchive).empty());
}

TEST_F(Archival, ABatchWhoseArchiveInsertFailsStaysInThePrimary) {
  PutMany(1000, 1500);
  // The refused record has a date inside the period, so the pass does try to move it.
  Put({{IdOf(5000), Variant::FromDate(At(1, 10, 0, 0, 0, 0))}}, "boom");
  // The archive refuses the record named "boom".
  if (fArchiveDb->Kind() == "SQLite")
    Sql(fArchive, {{"CREATE TRIGGER NO_BOOM BEFORE INSERT ON ITEM WHEN NEW.NAME = 'boom' "
                    "BEGIN SELECT RAISE(ABORT, 'no boom'); END",
                    {}}});
  else
    Sql(fArchive, {{"ALTER TABLE ITEM ADD CONSTRAINT NO_BOOM CHECK (NAME <> 'boom')", {}}});
  TLogCapture log;
  Pass();
  const std::set<std::string> archived = Ids(fArchive), kept = Ids(fPrimary);
  // The sizes adding up to 1501, together with no ID on both sides, show that nothing was lost or
  // doubled. The test does not depend on which batch the refused record falls into.
  EXPECT_EQ(archived.size() + kept.size(), 1501u);
  for (const std::string& id : archived) EXPECT_EQ(kept.count(id), 0u) << id;
  EXPECT_EQ(kept.count(IdOf(5000)), 1u);
  // Whole batches moved before the failing one; the failing one moved nothing.
  EXPECT_EQ(archived.size() % TArchivalService::kBatch, 0u);
  // Only the start of the record is compared, which leaves the rest of the message open.
  bool logged = false;
  for (const std::string& record : log.Records())
    logged = logged || record.rfind("ERROR: TArchivalService: archiving the class ITEM (table ITEM) into ARCHIVE failed", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST_F(Archival, AStopDuringAPassLeavesEveryRecordInExactlyOneStorage) {
  PutMany(1000, 2500);
  // Holds after any number of moved batches, so it can be used after each stop. It returns how
  // many records the archive has.
  auto check = [&] {
    const std::set<std::string> archived = Ids(fArchive), kept = Ids(fPrimary);
    EXPECT_EQ(archived.size() + kept.size(), 2500u);
    for (const std::string& id : archived) EXPECT_EQ(kept.count(id), 0u) << id;
    return archived.size();
  };
  // Stops at once and soon after a pass begins, in a batch or before it.
  for (int delay : {0, 5, 20, 60}) {
    SCOPED_TRACE(delay);
    // The round before left the node stopped, and a pass does nothing on a node that is not
    // started, so both states are set back before the next service is made.
    fNode.Server->Started = true;
    fNode.Server->Background.Reset();
    MakeRef<TArchivalService>(fNode.Server.get(), TRef<IServerSession>(fNode.Root.get()), TArchivalOptions{10});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    fNode.Server->Started = false;
    fNode.Server->Background.Stop();
    check();
  }
  // A stop in the pause after a batch: the pass ends there, the next batch never begins.
  Sql(fArchive, {{"DELETE FROM ITEM", {}}});
  // The rounds above may have moved part of the records. Both tables are emptied because the same
  // IDs are inserted again and would collide with rows left over.
  Sql(fPrimary, {{"DELETE FROM ITEM", {}}});
  PutMany(1000, 2500);
  fNode.Server->Started = true;
  fNode.Server->Background.Reset();
  TRef<TArchivalService> pass =
      MakeRef<TArchivalService>(fNode.Server.get(), TRef<IServerSession>(fNode.Root.get()), TArchivalOptions{10});
  // The limit keeps the test from hanging if no batch ever reaches the archive; the checks below
  // then fail instead.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (Ids(fArchive).size() < size_t(TArchivalService::kBatch) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // In its pause the pass still runs; the stop ends it.
  EXPECT_TRUE(pass->Running());
  fNode.Server->Background.Stop();
  EXPECT_FALSE(pass->Running());
  EXPECT_EQ(check(), size_t(TArchivalService::kBatch));
  const std::map<std::string, int> found = ReadWithArchives(fItem);
  EXPECT_EQ(found.size(), 2500u);
  for (const auto& [id, times] : found) EXPECT_EQ(times, 1) << id;
}

TEST_F(Archival, ADerivedClassIsCopiedOneRowIntoEachLevelsTable) {
  // BOOK declares only TITLE itself; ID and MDAT come from its base ITEM. The date that decides is
  // thus in the ITEM row, and the BOOK row with the same ID has to follow it: 300 moves from both
  // tables, 301 stays in both.
  TRef<TFakeDataClass> book = Register(IdOf(2), "BOOK", 0);
  book->SetBaseClass(TRef<IDataClass>(fItem.get()));
  book->AddField("TITLE");
  fStorages->Attachments = Attachments({{IdOf(2), 'A'}});
  Put({{IdOf(300), Variant::FromDate(At(1, 15, 0, 0, 0, 0))}, {IdOf(301), Variant::FromDate(At(2, 15, 0, 0, 0, 0))}});
  Sql(fPrimary, {{"INSERT INTO BOOK (ID, TITLE) VALUES (:I, 'Walden')", {{"I", Variant(IdOf(300))}}},
                 {"INSERT INTO BOOK (ID, TITLE) VALUES (:I, 'Emma')", {{"I", Variant(IdOf(301))}}}});
  Pass();
  EXPECT_EQ(Ids(fArchive, "ITEM"), std::set<std::string>{IdOf(300)});
  EXPECT_EQ(Ids(fArchive, "BOOK"), std::set<std::string>{IdOf(300)});
  EXPECT_EQ(Ids(fPrimary, "ITEM"), std::set<std::string>{IdOf(301)});
  EXPECT_EQ(Ids(fPrimary, "BOOK"), std::set<std::string>{IdOf(301)});
  // The ID sets alone would not show whether the derived level's own columns were copied. The
  // archive holds one book, so no condition is needed.
  TRef<IData> copy = fNode.Root->AcquireTransaction()->ExecuteSQL({TRef<IStorage>(fArchive.get())},
                                                                  "SELECT TITLE FROM BOOK", std::vector<TParameterRec>{});
  EXPECT_EQ(VarToStr(copy->GetValue(0, 0)), "Walden");
}

TEST_F(Archival, SecuredRecordsTakeTheirRightsAlongOrStayWhereTheArchiveHasNoGrantees) {
  // A second class on the table ITEM, this time with security. Only this one is attached to the
  // archive here, so the unsecured class cannot move the record first.
  TRef<TFakeDataClass> secret = Register(IdOf(3), "ITEM", TFakeDataClass::kHasSecurity);
  for (const char* f : {"ID", "MDAT", "NAME"}) secret->AddField(f, std::string(f) == "MDAT" ? DT::dtDateTime : DT::dtVarString);
  fStorages->Attachments = Attachments({{IdOf(3), 'A'}});
  for (const TRef<TFakeStorage>& storage : {fPrimary, fArchive}) {
    fNode.CreateTable("SYS$ACL", {{"ID", DT::dtFixString, 32, true}, {"ACL", DT::dtVarString, 1024, true}}, "ID", "",
                      TRef<IStorage>(storage.get()));
    // The key covers both columns, so a record can have rights for several grantees and a grantee
    // rights on several records.
    fNode.CreateTable("SYS$GRANTEE_RIGHTS", {{"GRANTEE", DT::dtFixString, 32, true}, {"ID", DT::dtFixString, 32, true}},
                      "GRANTEE,ID", "", TRef<IStorage>(storage.get()));
  }
  Put({{IdOf(400), Variant::FromDate(At(1, 15, 0, 0, 0, 0))}});
  Sql(fPrimary, {{"INSERT INTO SYS$ACL (ID, ACL) VALUES (:I, 'alice:Full')", {{"I", Variant(IdOf(400))}}},
                 {"INSERT INTO SYS$GRANTEE_RIGHTS (GRANTEE, ID) VALUES (:G, :I)",
                  {{"G", Variant(IdOf(77))}, {"I", Variant(IdOf(400))}}}});

  // An archive that does not replicate the grantees takes nothing.
  TLogCapture log;
  Pass();
  EXPECT_EQ(Ids(fPrimary), std::set<std::string>{IdOf(400)});
  bool logged = false;
  for (const std::string& record : log.Records())
    logged = logged || record == "TArchivalService: the secured class ITEM is not archived into ARCHIVE: that storage "
                                 "does not replicate the grantees its records' rights name.";
  EXPECT_TRUE(logged);

  // Nothing but this flag differs between the two passes, so it alone accounts for the record
  // moving now.
  fArchive->ReplicateGrantees = true;
  Pass();
  EXPECT_TRUE(Ids(fPrimary).empty());
  EXPECT_EQ(Ids(fArchive), std::set<std::string>{IdOf(400)});
  // The rights rows must leave the primary together with the record, or they would stay behind for
  // an ID that is no longer there.
  EXPECT_TRUE(Ids(fPrimary, "SYS$ACL").empty());
  EXPECT_TRUE(Ids(fPrimary, "SYS$GRANTEE_RIGHTS").empty());
  EXPECT_EQ(Ids(fArchive, "SYS$ACL"), std::set<std::string>{IdOf(400)});
  EXPECT_EQ(Ids(fArchive, "SYS$GRANTEE_RIGHTS"), std::set<std::string>{IdOf(400)});
  TRef<IData> acl = fNode.Root->AcquireTransaction()->ExecuteSQL({TRef<IStorage>(fArchive.get())},
                                                                 "SELECT ACL FROM SYS$ACL", std::vector<TParameterRec>{});
  EXPECT_EQ(VarToStr(acl->GetValue(0, 0)), "alice:Full");
}

TEST_F(Archival, DocumentClassesAreSkipped) {
  // The class is already registered and attached, and its records qualify by date, so the flag is
  // the one thing that holds them back.
  fItem->Flags = TFakeDataClass::kDocumentClass;
  PutMany(1000, 3);
  TLogCapture log;
  Pass();
  EXPECT_EQ(Ids(fPrimary).size(), 3u);
  EXPECT_TRUE(log.Has("TArchivalService: the document class ITEM is not archived: its versions and files cannot move "
                      "between storages yet."));
}

TEST_F(Archival, NoPassRunsWhileTheNodeIsNotStarted) {
  PutMany(1000, 3);
  fNode.Server->Started = false;
  Pass();
  EXPECT_EQ(Ids(fPrimary).size(), 3u);
  // The pass gives up before it even asks the storage service for the attachments.
  EXPECT_EQ(fStorages->Reads, 0);
}

}  // namespace
}  // namespace kestrova::test
