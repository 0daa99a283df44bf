// Server.Storage.DataDriver.Transaction.test.cpp - the driver transaction on the fake driver: the
// nesting of start, commit and rollback and what reaches the driver, the release of the
// instance, values both ways, direct SQL, procedures, DDL, sequences and the operation log.
#include "Server.Storage.DataDriver.Transaction.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <functional>
#include <set>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.StringList.h"
#include "FakeDriverTest.h"

namespace kestrova {
namespace {

using test::TFakeDriver;

// Builds a parameter list in the order of the given pairs. No kind is passed, so the values travel
// as inputs.
TRef<IParameters> Params(std::initializer_list<std::pair<const char*, Variant>> values) {
  TRef<IParameters> p(MakeRef<TParameters>());
  for (const auto& [name, value] : values) p->Add(name, value);
  return p;
}

// Runs f and returns a copy of the EServerError it throws; a derived error is cut down to that
// base by the copy. If nothing is thrown, the test is marked as failed and an empty error is
// returned, so the comparisons after it still run.
template <class F>
EServerError ServerErrorOf(F&& f) {
  try {
    f();
  } catch (const EServerError& e) {
    return e;
  }
  ADD_FAILURE() << "no EServerError";
  return EServerError("", "", 0, esError, "");
}

// Fixture of the transaction tests. It opens nothing itself, because many tests have to change the
// state of the fake before a transaction exists. They take one from fFake.Transaction(), or go
// through fFake.Open() with a callback when they need to see the instance being given back.
class DriverTransaction : public ::testing::Test {
protected:
  TFakeDriver fFake;
  // Settings and counters share this one state, and it outlives the transactions: a test can still
  // read the counters after its transaction has been freed, and a changed setting stays until it
  // is set back.
  test::TFakeDriverState& S() { return fFake.State(); }
};

// ---- start, commit, rollback ------------------------------------------------------------------

TEST_F(DriverTransaction, OnlyTheOutermostLevelReachesTheDriverAndTheInstanceGoesBackOnce) {
  // Counts the calls of the function the driver runs when its instance is given back. More than
  // one call per transaction would hand the same instance out twice.
  int releases = 0;
  TRef<TDataDriver> driver = fFake.Open([&] { ++releases; });
  TRef<IDataDriverTransaction> t = driver->AcquireTransaction(nullptr);
  EXPECT_TRUE(driver->InTransaction());
  // Two starts bring the level to 2. The driver sees the first one, and the id it answered, 7 in
  // the fake, is kept for the inner level.
  t->Start();
  t->Start();
  EXPECT_EQ(t->ID(), 7);
  t->TryCommit();  // level 2: nothing
  // Lowers the level from 2 to 1 and sends nothing; the transaction is still open.
  t->Commit();
  EXPECT_TRUE(t->InTransaction());
  EXPECT_EQ(S().Phase2Calls, 0);
  // Goes from level 1 to 0: the driver commits, the handle is freed and the instance is given
  // back, all before the object itself is destroyed.
  t->Commit();
  EXPECT_FALSE(t->InTransaction());
  EXPECT_EQ(S().StartCalls, 1);
  // The commit did not call phase one by itself. That phase runs when the caller asks for it with
  // TryCommit.
  EXPECT_EQ(S().Phase1Calls, 0);
  EXPECT_EQ(S().Phase2Calls, 1);
  EXPECT_EQ(S().FreeTransactionCalls, 1);
  EXPECT_EQ(releases, 1);
  EXPECT_FALSE(driver->InTransaction());
  t = nullptr;  // released already: nothing more
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(S().FreeTransactionCalls, 1);
}

TEST_F(DriverTransaction, PhaseOneRunsOnceAtTheOutermostLevelAndARollbackStillUndoesIt) {
  TRef<TTransaction> t = fFake.Transaction();
  t->Start();
  t->TryCommit();
  EXPECT_EQ(S().Phase1Calls, 1);
  // A successful phase one leaves the level alone, so the caller still has to finish with a commit
  // or a rollback.
  EXPECT_EQ(t->Level(), 1);
  t->Rollback();
  EXPECT_EQ(S().RollbackCalls, 1);
  EXPECT_EQ(S().Phase2Calls, 0);
  EXPECT_EQ(S().FreeTransactionCalls, 1);
}

TEST_F(DriverTransaction, EndingALevelThatWasNeverStarted) {
  TRef<TTransaction> t = fFake.Transaction();
  // A rollback at level 0 is harmless, so clean-up code may call it without asking first. A commit
  // at level 0 is an error, since the caller believes it is saving something.
  t->Rollback();  // nothing
  EXPECT_EQ(S().RollbackCalls, 0);
  // A commit outside a transaction is refused instead of driving the level below 0.
  EServerError e = ServerErrorOf([&] { t->Commit(); });
  EXPECT_EQ(e.Method(), "DataStorage.CommitTransactionPhase2");
  EXPECT_EQ(t->Level(), 0);
  EXPECT_THROW(t->TryCommit(), EServerError);
  // The refused calls have not used up the handle: the same transaction can still be started and
  // committed.
  t->Start();
  t->Commit();
  EXPECT_EQ(S().Phase2Calls, 1);
}

TEST_F(DriverTransaction, AReleasedTransactionCannotStartAgain) {
  TRef<TTransaction> t = fFake.Transaction();
  t->Start();
  // The outermost commit gives the handle back, and with it the object is finished. A new
  // transaction has to be acquired for further work.
  t->Commit();
  EServerError e = ServerErrorOf([&] { t->Start(); });
  EXPECT_EQ(e.Message(), "Cannot start a transaction on already commited transaction on main.db");
  EXPECT_EQ(e.Method(), "DataStorage.StartTransaction");
  EXPECT_EQ(e.Class_(), "TTransaction");
  EXPECT_EQ(S().StartCalls, 1);
  // Nothing else reaches a released handle either.
  EXPECT_THROW(t->ExecuteDDL("create table T (A int)", nullptr), EServerError);
  // The DDL was turned down before it reached the driver, which may already have lent the instance
  // to someone else.
  EXPECT_TRUE(S().Calls.empty());
}

TEST_F(DriverTransaction, DriverFailuresCarryTheDriversText) {
  // The text the fake reports for whatever is made to fail below. It has to arrive unchanged as
  // the message, while Method names the step that failed.
  S().FailError = u"deadlock detected";
  {
    // The driver answers a start with an id, and 0 means failure. The level must then stay at 0,
    // or a later commit would be sent for a run that never began.
    S().StartResult = 0;
    TRef<TTransaction> t = fFake.Transaction();
    EServerError e = ServerErrorOf([&] { t->Start(); });
    EXPECT_EQ(e.Message(), "deadlock detected");
    EXPECT_EQ(e.Method(), "DataStorage.StartTransaction");
    EXPECT_EQ(t->Level(), 0);
    // The blocks share one fake, so a setting is put back before the next block relies on it.
    S().StartResult = 7;
  }
  {
    // A commit that fails ends the transaction all the same: the instance goes back and the level
    // is 0, so there is nothing left to roll back or repeat.
    S().Phase2Result = false;
    int releases = 0;
    TRef<IDataDriverTransaction> t = fFake.Open([&] { ++releases; })->AcquireTransaction(nullptr);
    t->Start();
    EServerError e = ServerErrorOf([&] { t->Commit(); });
    EXPECT_EQ(e.Message(), "deadlock detected");
    EXPECT_EQ(e.Method(), "DataStorage.CommitTransactionPhase2");
    EXPECT_EQ(e.Severity(), esError);
    EXPECT_EQ(releases, 1);  // back in the pool
    EXPECT_FALSE(t->InTransaction());
    S().Phase2Result = true;
  }
  {
    // A failed phase one is different from a failed commit: the run stays open at level 1, because
    // the caller still has to undo its work.
    S().Phase1Result = false;
    TRef<TTransaction> t = fFake.Transaction();
    t->Start();
    EXPECT_EQ(ServerErrorOf([&] { t->TryCommit(); }).Method(), "DataStorage.CommitTransactionPhase1");
    EXPECT_EQ(t->Level(), 1);  // still open: the caller rolls back
    S().RollbackResult = false;
    EXPECT_EQ(ServerErrorOf([&] { t->Rollback(); }).Method(), "DataStorage.RollbackTransaction");
    // The three blocks freed one handle each: the one whose start failed, the one whose commit
    // failed and the one whose rollback failed.
    EXPECT_EQ(S().FreeTransactionCalls, 3);  // one per transaction, the failed rollback released too
  }
}

// ---- a commit across storages ------------------------------------------------------------------

TEST_F(DriverTransaction, ADistributedRunIsPreparedUnderItsIdAndOutlivesItsHandle) {
  // The counters of distributed runs are kept per database, here for main.db, the name the fake's
  // storage carries.
  test::TFakeDatabase& db = S().Databases[u"main.db"];
  TRef<TTransaction> t = fFake.Transaction();
  // Announces that the run will be prepared under an id. The driver gets a distributed start
  // instead of a plain one, as the two counters show below.
  t->StartDistributed();
  t->StartDistributed();  // nested: nothing reaches the driver
  EXPECT_TRUE(t->CanPrepare());
  t->TryCommit("ks_node_1");  // level 2: nothing
  EXPECT_EQ(db.PrepareCalls, 0);
  // Brings the level from 2 to 1, so that the next TryCommit is at the outermost level and reaches
  // the driver.
  t->Commit();
  t->TryCommit("ks_node_1");
  EXPECT_EQ(db.DistributedStartCalls, 1);
  EXPECT_EQ(db.StartCalls, 0);
  // The run is now stored under its id and no longer depends on the handle that prepared it.
  EXPECT_EQ(db.Prepared, std::set<std::u16string>{u"ks_node_1"});
  // Freed unfinished, the prepared run stays for whoever knows its id.
  t = nullptr;
  EXPECT_EQ(S().RollbackCalls, 0);
  // Another transaction can look up the prepared ids by their beginning and finish them without
  // being started itself. That is how a run is completed after its first owner is gone.
  TRef<TTransaction> other = fFake.Transaction();
  EXPECT_EQ(other->PreparedTransactions("ks_node_"), std::vector<std::string>{"ks_node_1"});
  EXPECT_TRUE(other->PreparedTransactions("ks_other_").empty());
  other->CommitPrepared("ks_node_1");
  // Committing an id that is no longer there counts as done, so a caller that does not know
  // whether its first attempt got through can simply repeat it.
  other->CommitPrepared("ks_node_1");  // nothing prepared any more: done
  EXPECT_EQ(db.Committed, std::vector<std::u16string>{u"ks_node_1"});
  EXPECT_TRUE(db.Prepared.empty());

  // Prepared and then ended on its own handle, either way.
  for (bool commit : {true, false}) {
    // One pass for each ending: ks_node_2 is committed and ks_node_3 rolled back, both by the
    // transaction that prepared them and with the ordinary calls.
    TRef<TTransaction> run = fFake.Transaction();
    run->StartDistributed();
    run->TryCommit(commit ? "ks_node_2" : "ks_node_3");
    commit ? run->Commit() : run->Rollback();
  }
  // Committed still contains ks_node_1 from above, so its last entry is compared; RolledBack has
  // had no other entry and is compared whole.
  EXPECT_EQ(db.Committed.back(), u"ks_node_2");
  EXPECT_EQ(db.RolledBack, std::vector<std::u16string>{u"ks_node_3"});
}

TEST_F(DriverTransaction, WhereTheInstanceCannotPrepareADistributedStartIsAPlainOne) {
  // The instance now answers that it cannot prepare. Everything that follows depends on how the
  // transaction reacts to that.
  S().Databases[u"main.db"].Prepares = false;
  TRef<TTransaction> t = fFake.Transaction();
  // Listing gives an empty answer and no error, as nothing can have been prepared there. Ending a
  // prepared id is an error, because that id must belong somewhere else.
  EXPECT_TRUE(t->PreparedTransactions("ks_").empty());
  EServerError e = ServerErrorOf([&] { t->CommitPrepared("ks_1"); });
  EXPECT_EQ(e.Method(), "DataStorage.CommitPreparedTransaction");
  EXPECT_EQ(e.Message(), "Storage main.db cannot prepare transactions");
  EXPECT_THROW(t->RollbackPrepared("ks_1"), EServerError);
  // Falls back to a plain start, so the caller needs no separate path for such a storage.
  // CanPrepare tells it afterwards what it got.
  t->StartDistributed();
  EXPECT_EQ(S().Databases[u"main.db"].StartCalls, 1);
  EXPECT_FALSE(t->CanPrepare());
  // TryCommit with an id does not quietly become an ordinary phase one: the caller would take the
  // run for prepared. The refusal comes before the driver is asked, and the run can still be
  // committed.
  e = ServerErrorOf([&] { t->TryCommit("ks_1"); });
  EXPECT_EQ(e.Method(), "DataStorage.PrepareTransaction");
  EXPECT_EQ(e.Message(), "The transaction on main.db cannot be prepared");
  EXPECT_EQ(S().Databases[u"main.db"].PrepareCalls, 0);
  t->Commit();
  // A plain run cannot be prepared either, and a prepared id needs an unstarted handle.
  S().Databases[u"main.db"].Prepares = true;
  // The instance can prepare again, but the kind of start decides: a run begun with Start has no
  // distributed part and cannot be prepared later.
  t = fFake.Transaction();
  t->Start();
  EXPECT_FALSE(t->CanPrepare());
  EXPECT_THROW(t->TryCommit("ks_1"), EServerError);
  // Refused because the handle is in the middle of a run of its own.
  EXPECT_THROW(t->CommitPrepared("ks_1"), EServerError);
  t->Rollback();
}

TEST_F(DriverTransaction, FailuresOfThePreparedEntriesCarryTheDriversText) {
  S().FailError = u"the disk is full";
  test::TFakeDatabase& db = S().Databases[u"main.db"];
  // Makes all four entries fail at once, so each case below meets the failure of its own entry.
  db.PrepareResult = db.CommitPreparedResult = db.RollbackPreparedResult = db.ListResult = false;
  // Method is the name expected in the error, Run the call to make, and Started says whether a
  // distributed run has to be open for it. Preparing needs one; the other three work on an
  // unstarted handle.
  const struct {
    const char* Method;
    std::function<void(TTransaction&)> Run;
    bool Started;
  } cases[] = {
      {"DataStorage.PrepareTransaction", [](TTransaction& t) { t.TryCommit("ks_1"); }, true},
      {"DataStorage.CommitPreparedTransaction", [](TTransaction& t) { t.CommitPrepared("ks_1"); }, false},
      {"DataStorage.RollbackPreparedTransaction", [](TTransaction& t) { t.RollbackPrepared("ks_1"); }, false},
      {"DataStorage.PreparedTransactions", [](TTransaction& t) { t.PreparedTransactions("ks_"); }, false},
  };
  for (const auto& c : cases) {
    // A new transaction for each case, so the open run left by the failed prepare does not get in
    // the way of the next call.
    TRef<TTransaction> t = fFake.Transaction();
    if (c.Started) t->StartDistributed();
    EServerError e = ServerErrorOf([&] { c.Run(*t); });
    EXPECT_EQ(e.Method(), c.Method);
    EXPECT_EQ(e.Message(), "the disk is full") << c.Method;
    if (c.Started) {
      EXPECT_EQ(t->Level(), 1) << "a failed prepare leaves the run for its rollback";
    }
  }
}

TEST_F(DriverTransaction, AnInnerRollbackDoomsTheOuterCommit) {
  // With nested levels the inner rollback cannot undo just its part at the driver. It marks the
  // whole run as rollback-only and leaves the actual rollback to the outermost level.
  TRef<TTransaction> t = fFake.Transaction();
  t->Start();
  t->Start();
  t->Rollback();
  EXPECT_TRUE(t->IsRollbackOnly());
  EXPECT_EQ(S().RollbackCalls, 0);
  EXPECT_THROW(t->TryCommit(), EServerError);  // no prepare of work that was rolled back
  EXPECT_EQ(S().Phase1Calls, 0);
  // The outer caller asked for a commit, but part of its work is gone. The commit therefore rolls
  // everything back, frees the handle and reports it with an error, so that the caller does not
  // believe its data was saved.
  EServerError e = ServerErrorOf([&] { t->Commit(); });
  EXPECT_NE(e.Message().find("rolled back at an inner level"), std::string::npos) << e.Message();
  EXPECT_EQ(S().Phase2Calls, 0);
  EXPECT_EQ(S().RollbackCalls, 1);
  EXPECT_EQ(S().FreeTransactionCalls, 1);
}

TEST_F(DriverTransaction, ATransactionThatCannotBeMadeLeavesNothingBehind) {
  int releases = 0;
  TRef<TDataDriver> driver = fFake.Open([&] { ++releases; });
  // The count before the failed attempts. It has to be the same afterwards, or a transaction that
  // never came to be would keep the driver alive.
  const int32_t count = driver->GetRefCount();
  // First case: the driver gives no handle at all, so there is nothing to free and the message is
  // the general one.
  S().CreateTransactionNull = true;
  EServerError e = ServerErrorOf([&] { driver->AcquireTransaction(nullptr); });
  EXPECT_EQ(e.Message(), "Failed to create transaction on main.db");
  EXPECT_EQ(e.Method(), "DataStorage.CreateTransaction");
  S().CreateTransactionNull = false;
  // Second case: a handle comes back together with an error. It must be freed although it was
  // never used, which accounts for the single free call below.
  S().CreateTransactionError = u"too many connections";
  EXPECT_EQ(ServerErrorOf([&] { driver->AcquireTransaction(nullptr); }).Message(), "too many connections");
  EXPECT_EQ(S().FreeTransactionCalls, 1);  // the handle it did get is given back
  EXPECT_EQ(releases, 0);                  // but nothing was lent
  EXPECT_EQ(driver->GetRefCount(), count);
  EXPECT_FALSE(driver->InTransaction());
}

TEST_F(DriverTransaction, FreedUnfinishedItReleasesWithoutCommitOrRollback) {
  // A transaction that goes out of scope while it is open must still give back its handle and its
  // instance, or the instance would stay lent.
  int releases = 0;
  {
    TRef<IDataDriverTransaction> t = fFake.Open([&] { ++releases; })->AcquireTransaction(nullptr);
    t->Start();
  }
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(S().FreeTransactionCalls, 1);
  // Both counters can only grow, so a sum of 0 means that neither call was made.
  EXPECT_EQ(S().Phase2Calls + S().RollbackCalls, 0);
}

// ---- direct SQL ----------------------------------------------------------------------------------

TEST_F(DriverTransaction, RowsComeBackRowByRow) {
  S().Columns = {u"ID", u"NAME"};
  // The rows mix an integer, a UTF-8 text, a wide text and a null, so both text forms of the
  // driver and the missing value are covered.
  S().Rows = {{test::Int32Value(1), test::Utf8Value("eins")},
              {test::Int32Value(2), test::WideValue(u"zwei")},
              {test::NullValue(), test::Utf8Value("drei")}};
  TRef<TTransaction> t = fFake.Transaction();
  TRef<IData> data = t->ExecuteSQL("select ID, NAME from T", nullptr);
  ASSERT_TRUE(data);
  // Three rows take three reads, and the result is handed back to the driver once they are copied.
  // The values below are read from the copy.
  EXPECT_EQ(S().ReadCalls, 3);
  EXPECT_EQ(S().FreeResultCalls, 1);
  ASSERT_EQ(data->GetFieldsCount(), 2);
  EXPECT_EQ(data->GetFields()->Get(1), "NAME");
  ASSERT_EQ(data->GetRecordsCount(), 3);
  EXPECT_EQ(VarToStr(data->GetValue(0, 1)), "eins");
  EXPECT_EQ(data->GetValue(1, 0).RawInt(), 2);
  EXPECT_EQ(VarToStr(data->GetValue(1, 1)), "zwei");
  EXPECT_TRUE(data->GetValue(2, 0).IsEmpty());  // a null value is not written
  // Its own level, committed at once.
  EXPECT_EQ(S().StartCalls, 1);
  EXPECT_EQ(S().Phase2Calls, 1);

  // The same through a procedure.
  TRef<TTransaction> p = fFake.Transaction();
  data = p->ExecuteProcedure("LIST", nullptr);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->GetRecordsCount(), 3);
  // The fake's counter runs on, so this is 3 reads of the statement plus 3 of the procedure.
  EXPECT_EQ(S().ReadCalls, 6);
}

TEST_F(DriverTransaction, NoColumnsGiveNoResultSetAndNoRowsAnEmptyOne) {
  TRef<TTransaction> t = fFake.Transaction();
  // The open outer level keeps the handle for all the statements of this test. Without it the
  // first one would commit and release it.
  t->Start();
  S().NoResult = true;
  // No result set is a null TRef, which differs from a result set with columns and no rows. A
  // caller can tell an update from an empty select that way.
  EXPECT_FALSE(t->ExecuteSQL("update T set A = 1", nullptr));
  S().NoResult = false;
  EXPECT_FALSE(t->ExecuteSQL("update T set A = 1", nullptr));  // a result of no columns
  S().Columns = {u"A"};
  TRef<IData> data = t->ExecuteSQL("select A from T", nullptr);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->GetFieldsCount(), 1);
  EXPECT_EQ(data->GetRecordsCount(), 0);
  // One free for each of the three statements; the driver is told even when it had returned no
  // result.
  EXPECT_EQ(S().FreeResultCalls, 3);  // also for the null result
  EXPECT_EQ(t->Level(), 1);
  t->Commit();
}

TEST_F(DriverTransaction, AFailingStatementNamesItselfAndEndsOnlyItsOwnLevel) {
  S().ResultError = u"no such table: T";
  TRef<TTransaction> t = fFake.Transaction();
  // Puts the failing statement at level 2, so that its failure can be told apart from the end of
  // the whole run.
  t->Start();
  EServerError e = ServerErrorOf([&] { t->ExecuteSQL("select * from T", nullptr); });
  EXPECT_EQ(e.Message(), "Error executing SQL: select * from T\r\nno such table: T");
  EXPECT_EQ(e.Method(), "DataStorage.ExecuteSQL");
  // The driver undid the statement: the transaction goes on and commits.
  EXPECT_EQ(t->Level(), 1);
  EXPECT_FALSE(t->IsRollbackOnly());
  S().ResultError.clear();
  t->Commit();
  EXPECT_EQ(S().Phase2Calls, 1);

  // On its own the statement's level is the outermost one: it rolls back.
  S().ResultError = u"syntax error";
  // With no run open, the call starts one for itself at level 1. The failure ends that level with
  // a real rollback at the driver and the level returns to 0.
  TRef<TTransaction> alone = fFake.Transaction();
  EXPECT_EQ(ServerErrorOf([&] { alone->ExecuteProcedure("P", nullptr); }).Message(),
            "Error executing PROCEDURE: P\r\nsyntax error");
  EXPECT_EQ(S().RollbackCalls, 1);
  EXPECT_EQ(alone->Level(), 0);
}

TEST_F(DriverTransaction, AReadOutsideARunStartsNoneAndKeepsTheHandleInsideOneItIsAStatementOfIt) {
  int releases = 0;
  TRef<TDataDriver> driver = fFake.Open([&] { ++releases; });
  TRef<IDataDriverTransaction> t = driver->AcquireTransaction(nullptr);
  // ExecuteSQL would open and commit a level here and so give the instance back. ExecuteRead goes
  // to the driver on the unstarted handle, which can therefore serve several reads in a row.
  t->ExecuteRead("select * from T", nullptr, nullptr);
  t->ExecuteRead("select * from T", nullptr, nullptr);
  EXPECT_EQ(S().StartCalls, 0);
  EXPECT_EQ(S().Phase2Calls + S().RollbackCalls, 0);
  EXPECT_EQ(releases, 0) << "the instance stays lent for the next read";
  // A failure names the statement and leaves no run behind.
  S().ResultError = u"no such table: U";
  EServerError e = ServerErrorOf([&] { t->ExecuteRead("select * from U", nullptr, nullptr); });
  EXPECT_EQ(e.Message(), "Error executing SQL: select * from U\r\nno such table: U");
  EXPECT_FALSE(t->InTransaction());
  // Nothing was started for the read, so there is nothing to roll back after its failure.
  EXPECT_EQ(S().RollbackCalls, 0);
  S().ResultError.clear();
  // Inside a run it is one of its statements, committed with it.
  t->Start();
  t->ExecuteRead("select * from T", nullptr, nullptr);
  EXPECT_TRUE(t->InTransaction());
  t->Commit();
  EXPECT_EQ(S().StartCalls, 1);
  EXPECT_EQ(S().Phase2Calls, 1);
  // It was the commit of the run that gave the instance back, not one of the four reads before it.
  EXPECT_EQ(releases, 1);
}

TEST_F(DriverTransaction, ProcedureParametersTravelByKindAndOutputsComeBack) {
  TRef<IParameters> params(MakeRef<TParameters>());
  // Added without a kind and therefore an input.
  params->Add("IN", Variant(int32_t(1)));
  params->Add("OUT", Variant(int32_t(2)), "out");
  params->Add("BOTH", Variant(int32_t(3)), "inout");
  params->Add("NULLED", Variant(int32_t(4)), "out");
  // The fake answers every parameter, even IN. That answer has to be ignored, and the null for
  // NULLED must not erase the value it had.
  S().OutValues = {{u"IN", test::Int32Value(10)},
                   {u"OUT", test::Int32Value(20)},
                   {u"BOTH", test::Utf8Value("thirty")},
                   {u"NULLED", test::NullValue()}};
  // The procedure returns no result set, and the outputs must be copied back all the same.
  S().NoResult = true;
  TRef<TTransaction> t = fFake.Transaction();
  EXPECT_FALSE(t->ExecuteProcedure("CALC", params));
  ASSERT_EQ(S().Calls.size(), 1u);
  const test::TFakeCall& call = S().Calls[0];
  EXPECT_EQ(call.Entry, "PROCEDURE");
  EXPECT_EQ(call.Text, u"CALC");
  ASSERT_EQ(call.Params.size(), 4u);
  EXPECT_EQ(call.Params[0].Kind, driver::dpkInput);
  EXPECT_EQ(call.Params[1].Kind, driver::dpkOutput);
  EXPECT_EQ(call.Params[2].Kind, driver::dpkInputOutput);
  EXPECT_EQ(params->Value("IN").RawInt(), 1);  // an input stays as it was
  // The answer replaces the value in the caller's own parameter list, so the caller reads the
  // outputs there after the call.
  EXPECT_EQ(params->Value("OUT").RawInt(), 20);
  // The type may change on the way: an integer was sent and a text came back.
  EXPECT_EQ(VarToStr(params->Value("BOTH")), "thirty");
  EXPECT_EQ(params->Value("NULLED").RawInt(), 4);  // a null answer keeps the value
  // Statements do not send kinds.
  TRef<TTransaction> s = fFake.Transaction();
  s->ExecuteSQL("select 1", params);
  // The same list that was sent with output kinds to the procedure goes out as plain inputs here,
  // because a statement has no output parameters.
  EXPECT_EQ(S().Calls[1].Params[1].Kind, driver::dpkInput);
}

// ---- values ----------------------------------------------------------------------------------------

TEST_F(DriverTransaction, EngineValuesAreSentAsTheirDriverTypes) {
  struct TCase {
    Variant Value;
    uint16_t Type;
  };
  // The position in this list is the index used for the checks below, so a new case belongs at the
  // end. The dates 0 and -700000 are expected as null and not as a time stamp; the other numbers
  // keep their width and sign.
  const std::vector<TCase> cases = {
      {Variant(), driver::dvtUnassigned},
      {Variant::Null(), driver::dvtNull},
      {Variant::FromSmallint(-2), driver::dvtInt16},
      {Variant(int32_t(-3)), driver::dvtInt32},
      {Variant::FromSingle(1.5f), driver::dvtFloat},
      {Variant(2.25), driver::dvtDouble},
      {Variant::FromCurrency(TCurrency{123456}), driver::dvtCurrency},
      {Variant::FromDate(EncodeDateTime(2024, 3, 5, 14, 30, 15, 250)), driver::dvtDateTime},
      {Variant::FromDate(0), driver::dvtNull},
      {Variant::FromDate(-700000), driver::dvtNull},
      {Variant(true), driver::dvtBool},
      {Variant::FromShortInt(-8), driver::dvtInt8},
      {Variant::FromByte(200), driver::dvtUInt8},
      {Variant::FromWord(60000), driver::dvtUInt16},
      {Variant(uint32_t(4000000000u)), driver::dvtUInt32},
      {Variant(int64_t(-5000000000)), driver::dvtInt64},
      {Variant(uint64_t(18000000000000000000u)), driver::dvtUInt64},
      {Variant::FromString("bytes", varString), driver::dvtAnsiString},
      {Variant::FromString(std::string("ole\0tail", 8), varOleStr), driver::dvtAnsiString},
      {Variant("Grüße 😀"), driver::dvtAnsiString},
      {Variant::FromBytes(std::string("\x00\x01\x02", 3)), driver::dvtBytes},
  };
  TRef<IParameters> params(MakeRef<TParameters>());
  // The names V0, V1 and so on follow the order of the cases, so sent[i] belongs to cases[i].
  for (size_t i = 0; i < cases.size(); ++i) params->Add("V" + std::to_string(i), cases[i].Value);
  fFake.Transaction()->ExecuteSQL("select 1", params);
  ASSERT_EQ(S().Calls.size(), 1u);
  const std::vector<test::TFakeParam>& sent = S().Calls[0].Params;
  ASSERT_EQ(sent.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(sent[i].Value.Type, cases[i].Type) << "case " << i;
  // The records are packed: their members are read into values, never bound to references.
  EXPECT_EQ(int{sent[2].Value.Raw.AsInt16}, -2);
  // The currency travels as the whole number stored inside TCurrency, without conversion to a
  // floating-point value.
  EXPECT_EQ(int64_t{sent[6].Value.Raw.AsCurrency}, 123456);
  // The packed record is copied before its members are read, as EXPECT_EQ would otherwise take
  // references to members that may be misaligned.
  const driver::TDateTimeStamp stamp = sent[7].Value.Raw.AsDateTime;
  EXPECT_EQ(int{stamp.Year}, 2024);
  EXPECT_EQ(int{stamp.Hour}, 14);
  EXPECT_EQ(int{stamp.Milliseconds}, 250);
  // True is sent with all 16 bits set and not as 1, so a driver must compare with zero and not
  // with one.
  EXPECT_EQ(int{sent[10].Value.Raw.AsBool}, 0xFFFF);
  EXPECT_EQ(sent[17].Value.Bytes, "bytes");
  EXPECT_EQ(sent[18].Value.Bytes, "ole");  // up to the first NUL
  EXPECT_EQ(sent[19].Value.Bytes, "Grüße 😀");
  // Bytes go with their length: the leading zero byte does not end them, while the varOleStr text
  // above stops at its first NUL.
  EXPECT_EQ(sent[20].Value.Bytes, std::string("\x00\x01\x02", 3));
}

// A well-formed text goes as its UTF-8 bytes; one with bytes that begin no character as the
// UTF-16 form it has always had (a replacement for each), so the rows stored stay the same. An
// input-output parameter of a procedure keeps the UTF-16 form whatever it holds.
TEST_F(DriverTransaction, TextsGoAsTheirBytesWhenWellFormedAndAsUTF16Otherwise) {
  // Bytes is the expected content of a dvtAnsiString and Wide that of a dvtWideString; the field
  // that does not apply stays empty.
  struct TCase {
    Variant Value;
    uint16_t Type;
    std::string Bytes;
    std::u16string Wide;
  };
  // The fourth case holds a genuine U+FFFD. It is well formed and must go as bytes, so looking for
  // that character in the converted text would not be enough to find damaged input. In the broken
  // texts each byte that begins no character gets its own replacement: two for the overlong form,
  // three for the surrogate.
  const std::vector<TCase> cases = {
      {Variant(std::string("plain")), driver::dvtAnsiString, "plain", {}},
      {Variant(std::string()), driver::dvtAnsiString, "", {}},
      {Variant(std::string("nul\0inside", 10)), driver::dvtAnsiString, std::string("nul\0inside", 10), {}},
      {Variant(std::string("\xEF\xBF\xBD is a character")), driver::dvtAnsiString, "\xEF\xBF\xBD is a character", {}},
      {Variant(std::string("\xF0\x9F\x98\x80 and \xE2\x82\xAC")), driver::dvtAnsiString, "\xF0\x9F\x98\x80 and \xE2\x82\xAC", {}},
      {Variant(std::string("cut \xC3")), driver::dvtWideString, {}, u"cut \uFFFD"},
      {Variant(std::string("lone \x80 byte")), driver::dvtWideString, {}, u"lone \uFFFD byte"},
      {Variant(std::string("overlong \xC0\xAF")), driver::dvtWideString, {}, u"overlong \uFFFD\uFFFD"},
      {Variant(std::string("surrogate \xED\xA0\x80")), driver::dvtWideString, {}, u"surrogate \uFFFD\uFFFD\uFFFD"},
      {Variant::FromString(std::string("ole \xFF\0tail", 10), varOleStr), driver::dvtWideString, {}, u"ole \uFFFD"},
  };
  TRef<IParameters> params(MakeRef<TParameters>());
  for (size_t i = 0; i < cases.size(); ++i) params->Add("T" + std::to_string(i), cases[i].Value);
  fFake.Transaction()->ExecuteSQL("select 1", params);
  ASSERT_EQ(S().Calls.size(), 1u);
  const std::vector<test::TFakeParam>& sent = S().Calls[0].Params;
  ASSERT_EQ(sent.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // The type is checked first because it decides which of the two content fields the fake has
    // filled.
    EXPECT_EQ(sent[i].Value.Type, cases[i].Type) << "case " << i;
    if (cases[i].Type == driver::dvtAnsiString) EXPECT_EQ(sent[i].Value.Bytes, cases[i].Bytes) << "case " << i;
    else EXPECT_EQ(sent[i].Value.Wide, cases[i].Wide) << "case " << i;
  }

  TRef<IParameters> procedure(MakeRef<TParameters>());
  procedure->Add("IN", Variant(std::string("given")));
  // The same text as IN, so the different type in the checks below can come from the kind of the
  // parameter alone.
  procedure->Add("BOTH", Variant(std::string("given")), "inout");
  S().NoResult = true;
  fFake.Transaction()->ExecuteProcedure("CALC", procedure);
  ASSERT_EQ(S().Calls.size(), 2u);
  EXPECT_EQ(S().Calls[1].Params[0].Value.Type, driver::dvtAnsiString);
  EXPECT_EQ(S().Calls[1].Params[1].Value.Type, driver::dvtWideString);
  EXPECT_EQ(S().Calls[1].Params[1].Value.Wide, u"given");
}

TEST_F(DriverTransaction, DriverValuesBecomeEngineValues) {
  static const uint8_t guid[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                   0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  // The braces zero each value before its type and content are set.
  driver::TValue date{}, time{}, bytes{}, g{}, early{}, unknown{};
  date.Type = driver::dvtDate;
  date.AsDate = {2024, 2, 29};
  time.Type = driver::dvtTime;
  time.AsTime = {6, 30, 0, 500};
  bytes.Type = driver::dvtBytes;
  // The length of 3 counts the zero byte in the middle, which has to survive the way into the
  // array.
  bytes.AsBytes = {3, reinterpret_cast<const uint8_t*>("a\0b")};
  g.Type = driver::dvtGuid;
  g.AsGuid = guid;
  early = test::DateTimeValue(1899, 12, 29, 6, 0, 0, 0);  // day -1, a quarter of a day
  // A type number the engine does not know. The field is expected to stay empty, and the values
  // around it are still read.
  unknown.Type = 999;
  S().Columns = {u"DATE", u"TIME", u"BYTES", u"GUID", u"EARLY", u"UNKNOWN", u"FLOAT"};
  driver::TValue single{};
  single.Type = driver::dvtFloat;
  single.AsFloat = 0.5f;
  S().Rows = {{date, time, bytes, g, early, unknown, single}};
  TRef<IData> data = fFake.Transaction()->ExecuteSQL("select", nullptr);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->GetValue(0, 0).Type(), varDate);
  EXPECT_EQ(data->GetValue(0, 0).RawDouble(), EncodeDate(2024, 2, 29));
  // A time without a date becomes the fraction of a day, with day 0 in front of it.
  EXPECT_DOUBLE_EQ(data->GetValue(0, 1).RawDouble(), EncodeTime(6, 30, 0, 500));
  EXPECT_EQ(data->GetValue(0, 2).ArrayBytes(), std::string("a\0b", 3));
  // The first three groups of the text show their bytes in reverse order, the last two in the
  // order they are stored.
  EXPECT_EQ(VarToStr(data->GetValue(0, 3)), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
  // For days before day 0 the time is still counted away from zero: day -1 at six o'clock is -1 -
  // 0.25 = -1.25 and not -0.75.
  EXPECT_DOUBLE_EQ(data->GetValue(0, 4).RawDouble(), -1.25);
  EXPECT_TRUE(data->GetValue(0, 5).IsEmpty());
  // A single-precision value is widened to double; the engine value does not keep the smaller
  // type.
  EXPECT_EQ(data->GetValue(0, 6).Type(), varDouble);
}

// A fixed zone three hours east of UTC, with no daylight saving.
class EastOfUtc : public DriverTransaction {
protected:
  // Sets the zone for the whole process and remembers the old one. In the POSIX notation the sign
  // is reversed: KST-3 lies three hours ahead of UTC. tzset makes the C library read the variable
  // again.
  void SetUp() override {
    const char* old = getenv("TZ");
    fHadTZ = old != nullptr;
    // Copied into a string, because the pointer from getenv may become invalid with the next
    // setenv.
    if (old) fOldTZ = old;
    setenv("TZ", "KST-3", 1);
    tzset();
  }
  // Tests that follow in the same process must find the zone as it was. A variable that was not
  // set is removed again, since an empty TZ does not mean the same as none.
  void TearDown() override {
    if (fHadTZ)
      setenv("TZ", fOldTZ.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  bool fHadTZ = false;
  std::string fOldTZ;
};

TEST_F(EastOfUtc, AStorageOfLocalTimesGetsAndGivesLocalTimes) {
  // With the zone at +3, noon UTC is 15:00 local time. The parameter and the stored row describe
  // the same moment, one in UTC and the other in local time.
  const TDateTime noonUtc = EncodeDateTime(2024, 3, 5, 12, 0, 0, 0);
  S().Columns = {u"WHEN"};
  S().Rows = {{test::DateTimeValue(2024, 3, 5, 15, 0, 0, 0)}};
  for (bool utc : {false, true}) {
    // Empties the record so that Calls[0] belongs to the current pass.
    S().Calls.clear();
    TRef<IData> data = fFake.Transaction(utc)->ExecuteSQL("select WHEN", Params({{"W", Variant::FromDate(noonUtc)}}));
    // A storage of local times receives 15, and its 15:00 row is read back as noon UTC. A storage
    // of UTC times gets 12 and its row stays at 15:00: nothing is shifted in either direction.
    EXPECT_EQ(int{S().Calls[0].Params[0].Value.Raw.AsDateTime.Hour}, utc ? 12 : 15);
    const double expected = utc ? EncodeDateTime(2024, 3, 5, 15, 0, 0, 0) : noonUtc;
    // The conversion goes through fractions of a day, so a small rounding error is allowed: 1e-9
    // days is less than a tenth of a millisecond.
    EXPECT_NEAR(data->GetValue(0, 0).RawDouble(), expected, 1e-9) << "utc " << utc;
  }
}

// ---- DDL and sequences ---------------------------------------------------------------------------

TEST_F(DriverTransaction, DDLGoesToTheHandleWithoutStartingTheTransaction) {
  TRef<TTransaction> t = fFake.Transaction();
  t->ExecuteDDL("create table T (A int)", nullptr);
  // No run was started, so there is no commit either, and the handle remains usable: the second
  // DDL below goes through the same transaction.
  EXPECT_EQ(S().StartCalls, 0);
  ASSERT_EQ(S().Calls.size(), 1u);
  EXPECT_EQ(S().Calls[0].Entry, "DDL");
  // The pattern is a capital U, which the second statement contains as its table name.
  S().FailDDLContaining = {u"U"};
  EServerError e = ServerErrorOf([&] { t->ExecuteDDL("create table U (A int)", nullptr); });
  EXPECT_EQ(e.Message(), "Error executing DDL: create table U (A int)\r\ncannot run create table U (A int)");
  EXPECT_EQ(e.Method(), "DataStorage.ExecuteDDL");
}

TEST_F(DriverTransaction, ADriverWithoutDDLIsRefusedBeforeAnythingIsLoggedOrSent) {
  TFakeDriver noDDL("kestrova.fakenoddl");
  TLogLevels old = TLog::LogLevel();
  // Operations have to be enabled, or the empty log checked below would prove nothing.
  TLog::SetLogLevel({llError, llOperation});
  TRef<test::TCaptureLog> log = MakeRef<test::TCaptureLog>();
  TRef<IDataDriverTransaction> t = noDDL.Open()->AcquireTransaction(TRef<ILog>(log.get()));
  EServerError e = ServerErrorOf([&] { t->ExecuteDDL("create table T (A int)", nullptr); });
  // The level applies to the whole process, so it is put back before the checks.
  TLog::SetLogLevel(old);
  EXPECT_EQ(e.Message(), "Storage main.db does not support DDL");
  EXPECT_TRUE(log->Operations.empty());
  EXPECT_TRUE(noDDL.State().Calls.empty());
}

TEST_F(DriverTransaction, SequenceStatementsQuoteTheNameAndNeedAnIncrementTemplateOnlyForIt) {
  S().Syntax = test::TestSyntax();
  TRef<TTransaction> t = fFake.Transaction();
  // The quote inside the name is doubled in both statements, the CREATE and the GRANT that goes
  // with it.
  t->SequenceAdd("ORDER\"NO");
  t->SequenceAlter("ORDERNO", 100, 1);  // no increment template: an empty statement, no error
  // An increment of 5 cannot be expressed without a template. The restart value has already been
  // sent by then, which is why RESTART WITH 100 appears a second time in the list.
  EServerError e = ServerErrorOf([&] { t->SequenceAlter("ORDERNO", 100, 5); });
  EXPECT_EQ(e.Message(), "Cannot alter sequence increment. Database does not suport it");
  EXPECT_EQ(e.Method(), "DataStorage.SequenceAlter");
  t->SequenceDrop("ORDERNO");
  // Two statements come from the add, two from the first alteration with its empty increment, one
  // from the refused alteration and one from the drop.
  const std::vector<std::string> expected = {
      "CREATE SEQUENCE \"ORDER\"\"NO\"",          "GRANT USAGE ON \"ORDER\"\"NO\" TO dbuser",
      "ALTER SEQUENCE \"ORDERNO\" RESTART WITH 100", "",
      "ALTER SEQUENCE \"ORDERNO\" RESTART WITH 100", "DROP SEQUENCE \"ORDERNO\""};
  EXPECT_EQ(fFake.Statements(), expected);
  // A dialect that writes names bare takes only plain names.
  S().Syntax.QuotedChar = 0;
  // Without a quote character nothing would keep the semicolon inside the name, so the name is
  // refused. The dollar sign in SEQ$1 is allowed.
  EXPECT_THROW(t->SequenceDrop("X; DROP TABLE Y"), EServerError);
  t->SequenceDrop("SEQ$1");
  EXPECT_EQ(fFake.Statements().back(), "DROP SEQUENCE SEQ$1");
}

// ---- the operation log ----------------------------------------------------------------------------

TEST_F(DriverTransaction, TheLogHidesValuesBoundToPasswordColumns) {
  TLogLevels old = TLog::LogLevel();
  TLog::SetLogLevel({llError, llOperation, llInfo});
  TRef<test::TCaptureLog> log = MakeRef<test::TCaptureLog>();
  TRef<IDataDriverTransaction> t = fFake.Open()->AcquireTransaction(TRef<ILog>(log.get()));
  TRef<IParameters> params(MakeRef<TParameters>());
  params->Add("DSPWD", Variant("scrambled"));
  // The name P0 says nothing about its content. It is marked with the secret kind, and the
  // statement compares it with a password column.
  params->Add("P0", Variant("generated"), std::string(kSecretParameterKind));
  params->Add("NAME", Variant("shown"));
  t->ExecuteSQL("update SYS$STORAGE set DSPWD = :DSPWD where FSPWD = :P0 and NAME = :NAME", params);
  // Restored before the ASSERT below, which leaves the test at once when it fails.
  TLog::SetLogLevel(old);
  ASSERT_EQ(log->Operations.size(), 1u);
  const std::string& entry = log->Operations[0];
  // The mask has ten stars although the value has nine letters, so it does not show the length.
  EXPECT_NE(entry.find("\n  DSPWD=**********"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\n  P0=**********"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\n  NAME=shown"), std::string::npos) << entry;
  // Searches the whole entry, as the value must not appear in another part of it, such as the
  // statement text.
  EXPECT_EQ(entry.find("scrambled"), std::string::npos);
  EXPECT_EQ(entry.find("generated"), std::string::npos);
}

}  // namespace
}  // namespace kestrova
