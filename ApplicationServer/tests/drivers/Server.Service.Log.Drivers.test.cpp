// Server.Service.Log.Drivers.test.cpp - the change log on the real driver: the row written for a
// change, committed on its own, passwords masked, nothing for a class without a log class; and
// the cleaning, with the clock and the tick count set by the test: the 1001st row starts one
// cleaner that deletes the rows of that table before the cut-off and keeps the row at it, the
// next 1001 within the hour start none, and without "MaxLogAge" nothing is ever deleted.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "Common.Attributes.h"
#include "FakeDataClass.h"
#include "LogCapture.h"
#include "NodeDatabase.h"
#include "Server.Service.Log.h"

namespace kestrova::test {
namespace {

using DT = TDataClassField::DataType;

// Fixture for the log tests: ORDERS logs to LOG$A, INVOICES to LOG$B and NOTES has no log class.
// With two log tables a test can show that a cleaning of one leaves the other alone.
class ChangeLog : public ::testing::Test {
protected:
  void SetUp() override {
    // The tick source reads a member of this fixture, so it must be taken away again in TearDown;
    // kept any longer it would point at a destroyed object.
    TLogService::ResetCleaning([this] { return fTicks.load(); });
    for (const char* table : {"LOG$A", "LOG$B"})
      fNode.CreateTable(table,
                        {{"ID", DT::dtFixString, 32, true},
                         {"ACTION", DT::dtFixString, 1},
                         {"DAT", DT::dtDateTime},
                         {"USR", DT::dtVarString, 64},
                         {"LABEL", DT::dtVarString, 255},
                         {"RCLS", DT::dtVarString, 64},
                         {"RID", DT::dtFixString, 32},
                         {"MID", DT::dtFixString, 32},
                         {"RATTRS", DT::dtMemo}},
                        "ID");
    fLogA = LogClass("LOG$A");
    fLogB = LogClass("LOG$B");
    fOrders = MakeRef<TFakeDataClass>("ORDERS");
    // The log class is attached to the data class, and the table a change lands in follows from
    // it: a change of ORDERS goes to LOG$A.
    fOrders->LogClass = TRef<IDataClass>(fLogA.get());
    // SECRET is a password only by its declared type, as its name does not say so. The masking
    // test relies on that, and on NOTE being a plain field.
    fOrders->AddField("SECRET", DT::dtPassword);
    fOrders->AddField("NOTE");
    fInvoices = MakeRef<TFakeDataClass>("INVOICES");
    fInvoices->LogClass = TRef<IDataClass>(fLogB.get());
    fUnlogged = MakeRef<TFakeDataClass>("NOTES");
  }
  void TearDown() override {
    // Background work is stopped first, while the tick source and the node it may use still exist.
    fNode.Server->Background.Stop();
    TLogService::ResetCleaning();
  }
  // The log class needs a primary storage as well as a name: without one nothing is written, as
  // the LOG$NONE case below shows. The storage is the system one, where SetUp made the tables.
  TRef<TFakeDataClass> LogClass(const std::string& name) {
    TRef<TFakeDataClass> log = MakeRef<TFakeDataClass>(name);
    log->PrimaryStorage = TRef<IStorage>(fNode.System.get());
    return log;
  }
  TRef<TLogService> Service() {
    return MakeRef<TLogService>(fNode.Server.get(), TRef<IServerSession>(fAlice.get()));
  }
  // Makes one service per call and logs the same record 7 each time. Counts that add up over
  // several calls of this method therefore outlive the single service object.
  void Log(const TRef<TFakeDataClass>& dataClass, int times = 1, const TRef<ILogAttributes>& attributes = nullptr) {
    TRef<TLogService> service = Service();
    for (int i = 0; i < times; ++i)
      service->LogChanges(nullptr, TRef<IDataClass>(dataClass.get()), IdOf(7), "M", attributes);
  }
  // A row of the table dated at the time.
  void Put(const std::string& table, const std::string& id, TDateTime at) {
    // Writes past the service, so the row is dated freely and does not count towards the next
    // cleaning check.
    fNode.Sql("INSERT INTO " + table + " (ID, ACTION, DAT) VALUES (:I, 'M', :D)",
              {{"I", Variant(id)}, {"D", Variant::FromDate(at)}});
  }
  // ID is the key of the table, so the count is 0 or 1.
  bool Has(const std::string& table, const std::string& id) {
    return V2Int(fNode.Sql("SELECT COUNT(*) FROM " + table + " WHERE ID = :I", {{"I", Variant(id)}})->GetValue(0, 0)) == 1;
  }
  // Rows before, at and after the cut-off of 30 days before now, in both tables.
  void Spread() {
    for (const char* table : {"LOG$A", "LOG$B"}) {
      // Dates count in days, so 1.0 / MSecsPerDay is one millisecond: this row is the youngest
      // that a cleaning must delete.
      Put(table, "old", fCutOff - 1.0 / MSecsPerDay);
      Put(table, "much older", fCutOff - 400);
      // The limit itself is kept, so a cleaner comparing with "at or before" instead of "before"
      // would fail on this row.
      Put(table, "at the cut-off", fCutOff);
      Put(table, "newer", fCutOff + 1.0 / MSecsPerDay);
    }
  }

  // Must stay the first member: the session and the cut-off below are initialized from it, and
  // members are built in the order of their declaration.
  TNodeDatabase fNode;
  TRef<TServerSession> fAlice = fNode.Session(5, "alice");
  // Starts two intervals above zero, which leaves the first check of a test free to clean. Tests
  // move it by hand to let the hour pass.
  std::atomic<uint64_t> fTicks{2 * TLogService::kCleanInterval};
  // The 30 days must match the fMaxLogAgeInDays of 30 that the cleaning tests set, or the rows of
  // Spread would no longer lie around the service's own limit.
  const TDateTime fCutOff = fNode.Now.load() - 30;
  TRef<TFakeDataClass> fLogA, fLogB, fOrders, fInvoices, fUnlogged;
};

// Each column is checked against its source: ID, LABEL and MID come from the attributes, USR from
// the session, RCLS and RID from the changed record.
TEST_F(ChangeLog, AChangeIsOneRowOfTheLogClassesTable) {
  TRef<TLogAttributes> attributes = MakeRef<TLogAttributes>();
  attributes->SetLogID(IdOf(900));
  attributes->SetLogLabel("Order 7");
  attributes->SetMasterLogID(IdOf(800));
  attributes->AddOrUpdate("NOTE", Variant(std::string("new")), Variant(std::string("old")));
  Log(fOrders, 1, TRef<ILogAttributes>(attributes.get()));
  TRef<IData> row = fNode.Sql("SELECT ID, ACTION, DAT, USR, LABEL, RCLS, RID, MID, RATTRS FROM LOG$A");
  ASSERT_EQ(row->GetRecordsCount(), 1);
  EXPECT_EQ(VarToStr(row->GetValue(0, 0)), IdOf(900));
  EXPECT_EQ(VarToStr(row->GetValue(0, 1)), "M");
  // An exact comparison is possible because the service takes its time from the node's clock,
  // which the test holds still.
  EXPECT_EQ(VarToDateTime(row->GetValue(0, 2)), fNode.Now.load());
  EXPECT_EQ(VarToStr(row->GetValue(0, 3)), "alice");
  EXPECT_EQ(VarToStr(row->GetValue(0, 4)), "Order 7");
  EXPECT_EQ(VarToStr(row->GetValue(0, 5)), "ORDERS");
  EXPECT_EQ(VarToStr(row->GetValue(0, 6)), IdOf(7));
  EXPECT_EQ(VarToStr(row->GetValue(0, 7)), IdOf(800));
  // NOTE is no password, so the stored text equals the plain serialization; with a masked
  // attribute the two would differ.
  EXPECT_EQ(VarToStr(row->GetValue(0, 8)), attributes->ToString(false));
  EXPECT_EQ(fNode.Rows("LOG$B"), 0);
}

// The change's transaction belongs to the same session as the service. The row still survives its
// rollback, so it has to be committed in a transaction other than this one.
TEST_F(ChangeLog, TheRowCommitsEvenWhenTheChangesTransactionRollsBack) {
  TRef<ITransaction> change = fAlice->AcquireTransaction();
  change->Start();
  Log(fOrders);
  change->Rollback();
  EXPECT_EQ(fNode.Rows("LOG$A"), 1);
}

TEST_F(ChangeLog, PasswordsAreMaskedInTheAttributesText) {
  TRef<TLogAttributes> attributes = MakeRef<TLogAttributes>();
  // The names cover the rules one by one: case does not matter, a name ending in "pwd" is masked,
  // SECRET is masked through its field's type, and PWDHINT stays clear because it only begins with
  // the letters.
  const struct {
    const char* Name;
    bool Masked;
  } cases[] = {{"PWD", true}, {"password", true}, {"DsPwd", true}, {"FSPWD", true}, {"SECRET", true},
               {"NOTE", false}, {"PWDHINT", false}};
  for (const auto& c : cases) attributes->AddOrUpdate(c.Name, Variant(std::string("clear text")), Variant(std::string("old text")));
  // ORDERS has no field TOKEN and the name says nothing, so only the type carried by the attribute
  // itself can cause the masking.
  TRef<TAttribute> typed = MakeRef<TAttribute>("TOKEN", Variant(std::string("clear text")), DT::dtPassword);
  attributes->Add(TRef<IAttribute>(typed.get()));
  Log(fOrders, 1, TRef<ILogAttributes>(attributes.get()));
  const std::string text = VarToStr(fNode.Sql("SELECT RATTRS FROM LOG$A")->GetValue(0, 0));
  TRef<TLogAttributes> back = MakeRef<TLogAttributes>();
  // The text is parsed back with the same flag that ToString gets in the row test, so the checks
  // do not depend on how it is laid out.
  back->FromString(text, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(back->Get(c.Name));
    EXPECT_EQ(VarToStr(back->Get(c.Name)->GetValue()), c.Masked ? "******" : "clear text");
    // The old value needs masking as much as the new one, since a former password would otherwise
    // stay readable in the log.
    EXPECT_EQ(VarToStr(back->Get(c.Name)->GetOldValue()), c.Masked ? "******" : "old text");
  }
  EXPECT_EQ(VarToStr(back->Get("TOKEN")->GetValue()), "******");
  // Searches only from 20 characters after the start of PWDHINT, past the point where that
  // attribute's own clear value begins. TOKEN was added after it and must not show its value
  // there.
  EXPECT_EQ(text.find("clear text", text.find("PWDHINT") + 20), std::string::npos) << text;
  // The caller's attributes keep their values.
  EXPECT_EQ(VarToStr(attributes->Get("PWD")->GetValue()), "clear text");
}

TEST_F(ChangeLog, AClassWithoutALogClassWritesNothingAndCountsNothing) {
  fNode.Server->Configuration->fMaxLogAgeInDays = 30;
  Spread();
  Log(fUnlogged, 5);
  TRef<TFakeDataClass> noStorage = MakeRef<TFakeDataClass>("ELSEWHERE");
  // This class has a log class, but one without a primary storage, so there is no table to write
  // to.
  noStorage->LogClass = TRef<IDataClass>(MakeRef<TFakeDataClass>("LOG$NONE").get());
  Log(noStorage, 5);
  // 1000 rows of a logged class and the unlogged ones: no check yet.
  Log(fOrders, TLogService::kCleanCheckRows);
  // Waits for any cleaner that was started. Without it the check could pass merely because the
  // cleaner had not run yet.
  fNode.Server->Background.Join();
  EXPECT_TRUE(Has("LOG$A", "old"));
  Log(fOrders);
  fNode.Server->Background.Join();
  EXPECT_FALSE(Has("LOG$A", "old"));
}

TEST_F(ChangeLog, The1001stRowStartsOneCleanerOfItsTableThatKeepsTheCutOff) {
  fNode.Server->Configuration->fMaxLogAgeInDays = 30;
  Spread();
  // 500 rows of each class make 1000 in all: the count is shared by the tables, and neither table
  // alone comes near the limit.
  Log(fInvoices, TLogService::kCleanCheckRows / 2);
  Log(fOrders, TLogService::kCleanCheckRows / 2);
  fNode.Server->Background.Join();
  EXPECT_TRUE(Has("LOG$A", "old"));
  EXPECT_TRUE(Has("LOG$B", "old"));

  // The 1001st is a row of ORDERS: its log table is cleaned, the other is not.
  Log(fOrders);
  fNode.Server->Background.Join();
  EXPECT_FALSE(Has("LOG$A", "old"));
  EXPECT_FALSE(Has("LOG$A", "much older"));
  EXPECT_TRUE(Has("LOG$A", "at the cut-off"));
  EXPECT_TRUE(Has("LOG$A", "newer"));
  // The two spared rows of Spread, the 500 logged before and the 1001st itself make 503.
  EXPECT_EQ(fNode.Rows("LOG$A"), 2 + 1 + TLogService::kCleanCheckRows / 2);
  for (const char* id : {"old", "much older", "at the cut-off", "newer"}) EXPECT_TRUE(Has("LOG$B", id)) << id;

  // The next 1001 rows within the hour start nothing, and count from 0 again.
  Put("LOG$A", "old again", fCutOff - 1);
  // Exactly one interval after the cleaning is still too early; one more tick, added further down,
  // makes it due.
  fTicks = fTicks.load() + TLogService::kCleanInterval;
  Log(fOrders, TLogService::kCleanCheckRows + 1);
  fNode.Server->Background.Join();
  EXPECT_TRUE(Has("LOG$A", "old again"));
  // An hour on, the next check cleans.
  fTicks = fTicks.load() + 1;
  // Another full 1001 rows are needed, because the check that started nothing reset the count as
  // well.
  Log(fOrders, TLogService::kCleanCheckRows + 1);
  fNode.Server->Background.Join();
  EXPECT_FALSE(Has("LOG$A", "old again"));
}

TEST_F(ChangeLog, ACleanerDeletesInBatchesAndStopsBetweenThemWhenTheNodeStops) {
  // Two full batches and a rest of 7, so the cleaner has to loop and also handle a last batch that
  // is not full.
  for (int i = 0; i < TLogService::kCleanBatch * 2 + 7; ++i) Put("LOG$A", IdOf(10000 + i), fCutOff - 2);
  Put("LOG$A", "newer", fCutOff + 1);
  TKSServerStopSignal stop;
  stop.Request();
  // Clean is called directly, without the count or the background. The stop is requested
  // beforehand, so it must be looked at before the first batch, and 0 rows are deleted.
  EXPECT_EQ(TLogService::Clean(TRef<IServerSession>(fAlice.get()), TRef<IStorage>(fNode.System.get()), "LOG$A",
                               fCutOff, &stop),
            0);
  // Without a stop signal it runs to the end and returns the sum over the batches, not the size of
  // the last one.
  EXPECT_EQ(TLogService::Clean(TRef<IServerSession>(fAlice.get()), TRef<IStorage>(fNode.System.get()), "LOG$A",
                               fCutOff, nullptr),
            TLogService::kCleanBatch * 2 + 7);
  EXPECT_EQ(fNode.Rows("LOG$A"), 1);
}

TEST_F(ChangeLog, WithoutAMaximumAgeNothingIsEverDeleted) {
  for (int days : {0, -1}) {
    SCOPED_TRACE(days);
    fNode.Server->Configuration->fMaxLogAgeInDays = days;
    Spread();
    // 2002 rows are enough for two checks, and neither may start a cleaner.
    Log(fOrders, TLogService::kCleanCheckRows * 2 + 2);
    fNode.Server->Background.Join();
    EXPECT_TRUE(Has("LOG$A", "much older"));
    // Spread uses the same identifiers in each round, so both tables are emptied or the second
    // round would violate the key.
    fNode.Sql("DELETE FROM LOG$A");
    fNode.Sql("DELETE FROM LOG$B");
  }
}

TEST_F(ChangeLog, ACleanerThatFailsIsLoggedWithItsClassAndTable) {
  fNode.Server->Configuration->fMaxLogAgeInDays = 30;
  Spread();
  // Stops one row short of the check, which leaves time to set up the failure before the row that
  // starts the cleaner.
  Log(fOrders, TLogService::kCleanCheckRows);
  // The database refuses deletes from LOG$B.
  if (fNode.Database->Kind() == "SQLite") {
    // A row trigger fires only when there is a row to delete; the two old rows of Spread see to
    // that.
    fNode.Sql("CREATE TRIGGER NO_CLEAN BEFORE DELETE ON LOG$B BEGIN SELECT RAISE(ABORT, 'no clean'); END");
  } else {
    // PostgreSQL triggers cannot hold a body of their own, so the exception is raised in a
    // function that the trigger calls.
    fNode.Sql("CREATE FUNCTION NO_CLEAN() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'no clean'; END $$");
    fNode.Sql("CREATE TRIGGER NO_CLEAN BEFORE DELETE ON LOG$B FOR EACH ROW EXECUTE FUNCTION NO_CLEAN()");
  }
  // Has to exist before the next row is logged, since that row starts the cleaner whose error is
  // to be captured.
  TLogCapture capture;
  Log(fInvoices);
  fNode.Server->Background.Join();
  bool logged = false;
  for (const std::string& record : capture.Records())
    logged = logged || record.rfind("ERROR: TLogService: cleaning the log table LOG$B failed", 0) == 0;
  EXPECT_TRUE(logged);
  EXPECT_TRUE(Has("LOG$B", "old"));
  // The next cleaning is due an hour later, as after one that succeeded.
  fNode.Sql(fNode.Database->Kind() == "SQLite" ? "DROP TRIGGER NO_CLEAN" : "DROP TRIGGER NO_CLEAN ON LOG$B");
  // The trigger is gone and the count is reached, so only the elapsed time can hold the cleaner
  // back: a failed run also starts the hour.
  Log(fInvoices, TLogService::kCleanCheckRows + 1);
  fNode.Server->Background.Join();
  EXPECT_TRUE(Has("LOG$B", "old"));
  fTicks = fTicks.load() + TLogService::kCleanInterval + 1;
  Log(fInvoices, TLogService::kCleanCheckRows + 1);
  fNode.Server->Background.Join();
  EXPECT_FALSE(Has("LOG$B", "old"));
}

}  // namespace
}  // namespace kestrova::test
