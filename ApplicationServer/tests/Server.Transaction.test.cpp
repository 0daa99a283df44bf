// Server.Transaction.test.cpp - the server transaction on storages of the fake driver: its
// nesting and what reaches the drivers, the implicit transaction of a data operation, the routing
// and merging of results, the per-storage work on the task pool, the commit of one storage and
// the commit across storages with its decision and its failures, and the recovery of what a
// crash left prepared.
#include "Server.Transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.Unicode.h"
#include "LogCapture.h"
#include "TransactionTest.h"

namespace kestrova {
namespace {

using test::FakeDriverStorage;
using test::TFakeDatabase;
using test::TFakeResult;

// Hands back the what() text of what f throws, so that a test can compare whole messages. When f
// throws nothing, the failure is recorded and the test goes on with an empty text, so a comparison
// with an expected message fails as well. Something thrown that is no std::exception passes
// through to the caller.
std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "no exception";
  return "";
}

// A result of one integer column ID with these values.
TFakeResult Ids(std::initializer_list<int32_t> ids, const char16_t* column = u"ID") {
  TFakeResult r;
  r.Columns = {column};
  for (int32_t id : ids) r.Rows.push_back({test::Int32Value(id)});
  return r;
}

// No data object and a data object without records both come out as an empty vector, since the
// loop tests data before it asks for the count. A test that must tell the two apart looks at data
// itself, as the merging test does through GetSource().
std::vector<int64_t> IdsOf(const TRef<IData>& data) {
  std::vector<int64_t> ids;
  for (int32_t r = 0; data && r < data->GetRecordsCount(); ++r) ids.push_back(VarToInt64(data->GetValue(r, 0)));
  return ids;
}

// Each test gets a fixture of its own, so the fake driver's counters and journal start anew with
// every test, but not with every round of a loop inside a test. Db is public because the Arrange
// functions of one case table are lambdas that reach it through a reference to this base class,
// where a protected member would not compile.
class ServerTransaction : public ::testing::Test {
public:
  TFakeDatabase& Db(const std::string& name) { return fEnv.Db(name); }

protected:
  // Declared before A and B, so it is built before the storages are made on it and destroyed after
  // they are released. Keep this order.
  test::TTransactionEnvironment fEnv;
  TRef<IStorage> A = FakeDriverStorage("A"), B = FakeDriverStorage("B");
  // Counts the explicit transactions the session knows. An implicit one does not join, so 0 does
  // not mean that no driver transaction is running.
  int32_t Open() { return fEnv.Session->OpenTransactions->Count(); }
  // The entries of the journal of one database, in order.
  std::vector<std::string> Journal(const std::string& name) {
    // An entry reads like "A.db SQL". For the name A the prefix "A.db " is matched at position 0
    // and 1 + 4 characters are cut, which leaves "SQL". The dot belongs to the prefix, so A does
    // not pick up the entries of A1.
    std::vector<std::string> out;
    for (const std::string& line : fEnv.Fake().Journal)
      if (line.rfind(name + ".db ", 0) == 0) out.push_back(line.substr(name.size() + 4));
    return out;
  }
  // Tells that the file exists, not that a decision is in it: after everything is finished the
  // file may be there with size 0. It therefore serves to show that a commit recorded nothing at
  // all.
  bool DecisionsWritten() { return std::filesystem::exists(fEnv.DecisionsFolder() + "/decisions.log"); }
};

// ---- nesting ------------------------------------------------------------------------------------

TEST_F(ServerTransaction, NestedStartsCommitOnlyAtTheOutermostCommitInTwoPhases) {
  TRef<TServerTransaction> t = fEnv.NewTransaction();
  EXPECT_EQ(t->ID(), 0);
  t->Start();
  t->Start();
  EXPECT_EQ(Open(), 1);
  EXPECT_EQ(fEnv.Session->OpenTransactions->GetByID(t->ID()).get(), static_cast<ITransaction*>(t.get()));
  // Both storages are named in the first statement, so the run knows from the start that it spans
  // two, and both are started distributed.
  t->ExecuteSQL({A, B}, "insert into T values (1)", TRef<IParameters>());
  // Closes the inner level alone: the level goes from 2 to 1, and the journal of A still ends with
  // the statement, without a Prepare.
  t->Commit();
  EXPECT_TRUE(t->InTransaction());
  EXPECT_EQ(Journal("A"), (std::vector<std::string>{"StartDistributed", "SQL"}));
  t->Commit();
  EXPECT_FALSE(t->InTransaction());
  EXPECT_EQ(Open(), 0);
  for (const char* name : {"A", "B"}) {
    // Compares the order within one storage. Nothing is said about the order between A and B,
    // because the two are worked on at the same time.
    EXPECT_EQ(Journal(name), (std::vector<std::string>{"StartDistributed", "SQL", "Prepare", "Commit"})) << name;
  }
  // Each storage prepares under the global id and its place, unique where two meet on one server.
  EXPECT_EQ(Db("A").Committed, std::vector<std::u16string>{Utf8ToUtf16(t->LastGlobalId() + "_0")});
  EXPECT_EQ(Db("B").Committed, std::vector<std::u16string>{Utf8ToUtf16(t->LastGlobalId() + "_1")});
  // The node's system and its decisions' identifier, which no other node shares: not its name.
  EXPECT_EQ(t->LastGlobalId().rfind("ks_SYS1_" + fEnv.Decisions->NodeId() + "_", 0), 0u) << t->LastGlobalId();
  // The global id ends with the name of the run, and the place of the storage is appended after
  // that. For a run named 7 the id ends in "_7" and the second storage prepares under "..._7_1".
  EXPECT_EQ(t->LastGlobalId().substr(t->LastGlobalId().rfind('_')), "_" + t->Name());
  EXPECT_TRUE(fEnv.Decisions->Pending().empty());
  // A new run has a new identifier.
  const int64_t first = t->ID();
  t->Start();
  EXPECT_GT(t->ID(), first);
  t->Rollback();
}

TEST_F(ServerTransaction, OneStorageCommitsAloneWithoutAPrepareARecordOrAnyOtherCall) {
  TRef<TServerTransaction> t = fEnv.NewTransaction();
  // No Start precedes this, so the statement brings its own transaction: the storage is started,
  // the statement run and the commit made within this one call.
  t->ExecuteSQL({A}, "insert into T values (1)", TRef<IParameters>());
  EXPECT_EQ(Journal("A"), (std::vector<std::string>{"Start", "SQL", "Commit"}));
  EXPECT_EQ(fEnv.Fake().CreateTransactionCalls, 1);
  EXPECT_EQ(fEnv.Fake().FreeTransactionCalls, 1);
  EXPECT_EQ(fEnv.Fake().Phase1Calls, 0);
  EXPECT_FALSE(DecisionsWritten());
  EXPECT_EQ(Open(), 0);  // an implicit transaction never joins the session
  // An explicit one on one storage the same, its storage started plain: it records nothing for a
  // prepare that never comes.
  t = fEnv.NewTransaction();
  t->Start();
  t->ExecuteSQL({B}, "insert into T values (1)", TRef<IParameters>());
  t->ExecuteSQL({B}, "insert into T values (2)", TRef<IParameters>());
  t->Commit();
  EXPECT_EQ(Journal("B"), (std::vector<std::string>{"Start", "SQL", "SQL", "Commit"}));
  EXPECT_EQ(Db("B").DistributedStartCalls, 0);
  EXPECT_EQ(fEnv.Fake().Phase1Calls, 0);
  // The two inserts of the test and nothing else. A storage that decides for others would also
  // show the creation of KS$DECISION and the insert of the global id, as the tests further down
  // count them.
  EXPECT_EQ(Db("B").Statements.size(), 2u);  // no decision row either
  EXPECT_FALSE(DecisionsWritten());
}

TEST_F(ServerTransaction, AtLevelZeroCommitIsRefusedAndRollbackDoesNothing) {
  TRef<TServerTransaction> t = fEnv.NewTransaction();
  // Before the first run the identifier is 0 and the message says so. After a run has ended, the
  // message further down names that last run, because the name stays until the next Start.
  EXPECT_EQ(Message([&] { t->Commit(); }), "Transaction 0 is not started");
  t->Rollback();
  EXPECT_EQ(t->Level(), 0);
  t->Start();
  t->Commit();
  EXPECT_EQ(Message([&] { t->Commit(); }), "Transaction " + t->Name() + " is not started");
  t->Rollback();
  EXPECT_EQ(t->Level(), 0);
}

TEST_F(ServerTransaction, AnInnerRollbackMakesTheOutermostCommitRollBackAndSaySo) {
  TRef<TServerTransaction> t = fEnv.NewTransaction();
  t->Start();
  t->ExecuteSQL({A, B}, "insert into T values (1)", TRef<IParameters>());
  t->Start();
  t->ExecuteSQL({A}, "insert into T values (2)", TRef<IParameters>());
  t->Rollback();  // a nested caller gives its work up
  EXPECT_TRUE(t->IsRollbackOnly());
  EXPECT_EQ(Message([&] { t->Commit(); }),
            "Transaction " + t->Name() + " was rolled back: an inner Rollback marked it rollback-only");
  for (const char* name : {"A", "B"}) EXPECT_EQ(Journal(name).back(), "Rollback") << name;
  EXPECT_EQ(Db("A").PrepareCalls + Db("B").PrepareCalls, 0);
  EXPECT_EQ(t->Level(), 0);
  EXPECT_EQ(Open(), 0);
  // The failed commit has already brought the level to 0, so asking again is answered like a
  // commit without a start and not with the rollback-only message a second time.
  EXPECT_EQ(Message([&] { t->Commit(); }), "Transaction " + t->Name() + " is not started");
  // The next run starts clean.
  t->Start();
  EXPECT_FALSE(t->IsRollbackOnly());
  t->Commit();
}

TEST_F(ServerTransaction, WorkQueuedForTheCommitRunsOnlyOnceTheOutermostCommitSucceeded) {
  TRef<TServerTransaction> t = fEnv.NewTransaction();
  std::vector<std::string> ran;
  EXPECT_EQ(Message([&] { t->AfterCommit([&] { ran.push_back("never"); }); }), "Transaction 0 is not started");
  // Two storages, nested: nothing runs at the inner commit, everything in order after the outer.
  t->Start();
  t->ExecuteSQL({A, B}, "insert into T values (1)", TRef<IParameters>());
  t->Start();
  // The piece looks at the transaction at the time it runs. "after" in the list therefore proves
  // that the level was already 0 then, although the piece was queued at level 2.
  t->AfterCommit([&] {
    ran.push_back(std::string("first ") + (t->InTransaction() ? "inside" : "after"));
  });
  t->Commit();
  // Neither the caller of Commit nor the next piece notices this failure: the commit below returns
  // normally and "second" still runs. The data is committed by then, so an error would misinform
  // the client.
  t->AfterCommit([&] { throw Exception("a failing piece"); });
  t->AfterCommit([&] { ran.push_back("second"); });
  EXPECT_TRUE(ran.empty());
  t->Commit();
  EXPECT_EQ(ran, (std::vector<std::string>{"first after", "second"}));
  // A rollback drops it, and so does a commit that fails; the next run starts without it.
  ran.clear();
  // The first turn ends the run with a plain rollback. The second opens an inner level and rolls
  // that back, which makes the outer commit throw. In both the queued piece has to disappear.
  for (bool failCommit : {false, true}) {
    t->Start();
    t->ExecuteSQL({A}, "insert into T values (2)", TRef<IParameters>());
    t->AfterCommit([&] { ran.push_back("dropped"); });
    if (failCommit) {
      t->Start();
      t->Rollback();
      EXPECT_ANY_THROW(t->Commit());
    } else {
      t->Rollback();
    }
  }
  // A run without any storage commits successfully, so a piece left over from the two runs before
  // would show itself here.
  t->Start();
  t->Commit();
  EXPECT_TRUE(ran.empty());
}

TEST_F(ServerTransaction, ADataOperationInsideAnExplicitTransactionNeitherCommitsNorRollsBack) {
  TRef<TServerTransaction> t = fEnv.NewTransaction();
  t->Start();
  t->ExecuteSQL({A}, "insert into T values (1)", TRef<IParameters>());
  // The first member of the result says whether the statement works and the last one carries the
  // driver's error. The answer stays set on the database, so each later statement on A would fail
  // too.
  Db("A").Result = TFakeResult{false, {}, {}, u"no such table"};
  EXPECT_THROW(t->ExecuteSQL({A}, "insert into U values (1)", TRef<IParameters>()), EServerError);
  // After the failed statement there is neither a Commit nor a Rollback in the journal. The run
  // belongs to the caller that started it, who decides about the first insert as well.
  EXPECT_EQ(Journal("A"), (std::vector<std::string>{"Start", "SQL", "SQL"}));
  EXPECT_TRUE(t->InTransaction());
  t->Rollback();
  EXPECT_EQ(Journal("A").back(), "Rollback");
}

TEST_F(ServerTransaction, AnExplicitRunAfterAnImplicitOneIsCommittedOnlyByItsOwnCommit) {
  // A request's transaction first reads implicitly (a rights check), then its operation brackets
  // its writes in Start and Commit: the writes must not end the explicit run.
  TRef<TServerTransaction> t = fEnv.NewTransaction();
  t->ExecuteSQL({A}, "select 1", TRef<IParameters>());
  EXPECT_FALSE(t->InTransaction());
  t->Start();
  t->ExecuteSQL({A}, "insert into T values (1)", TRef<IParameters>());
  t->ExecuteSQL({A}, "insert into T values (2)", TRef<IParameters>());
  EXPECT_TRUE(t->InTransaction());
  EXPECT_EQ(Open(), 1);
  t->Commit();
  EXPECT_FALSE(t->InTransaction());
  EXPECT_EQ(Open(), 0);
  // Two complete sequences: the read with its own Start and Commit, then one Start and one Commit
  // around both inserts. A Commit between the inserts would mean that the state of the implicit
  // run had leaked into the explicit one.
  EXPECT_EQ(Journal("A"), (std::vector<std::string>{"Start", "SQL", "Commit", "Start", "SQL", "SQL", "Commit"}));
  // And an implicit run after the explicit one is implicit again.
  t->ExecuteSQL({A}, "select 1", TRef<IParameters>());
  EXPECT_FALSE(t->InTransaction());
  EXPECT_EQ(Journal("A").back(), "Commit");
}

TEST_F(ServerTransaction, AnImplicitStartThatFailsOnTheSecondStorageGivesTheFirstBack) {
  // Lets the start of B fail while A starts normally. With A and B named in that order, A is
  // already started when the operation has to be given up.
  Db("B").StartResult = false;
  TRef<TServerTransaction> t = fEnv.NewTransaction();
  EXPECT_EQ(Message([&] { t->ExecuteSQL({A, B}, "select 1", TRef<IParameters>()); }), "the driver says no");
  // A was started distributed, because two storages were asked for, and was rolled back without
  // having seen the statement.
  EXPECT_EQ(Journal("A"), (std::vector<std::string>{"StartDistributed", "Rollback"}));
  EXPECT_FALSE(t->InTransaction());
  EXPECT_TRUE(t->StoragesInTransaction().empty());
  EXPECT_EQ(Supports<IServerDataStorage>(A->GetDataStorage())->GetPoolSize(), 2u);
  // The pool of A holds 2 driver transactions and 2 are free, so the one taken for the failed
  // start went back. A lost one would lower the free count and in the end leave the storage
  // without transactions.
  EXPECT_EQ(static_cast<TDataStorage*>(Supports<IServerDataStorage>(A->GetDataStorage()).get())->FreeCount(), 2);
}

// ---- routing and merging -------------------------------------------------------------------------

TEST_F(ServerTransaction, ResultsMergeIntoTheFirstThatExists) {
  TRef<IStorage> C = FakeDriverStorage("C");
  const struct {
    const char* Label;
    std::vector<std::optional<TFakeResult>> Answers;  // of A, B, C; nullopt: no result object
    std::vector<int64_t> Ids;
    std::string Source;
  } cases[] = {
      {"only B answers", {std::nullopt, Ids({5}), std::nullopt}, {5}, "B"},
      {"2, 0 and 3 records", {Ids({1, 2}), Ids({}), Ids({3, 4, 5})}, {1, 2, 3, 4, 5}, "A"},
      {"none answers", {std::nullopt, std::nullopt, std::nullopt}, {}, ""},
  };
  for (const auto& c : cases) {
    const char* names[] = {"A", "B", "C"};
    // A successful answer without columns stands for a statement that yields no result object.
    // This differs from Ids({}), which has its column and no records and can therefore be the one
    // the others are merged into.
    for (size_t i = 0; i < 3; ++i) Db(names[i]).Result = c.Answers[i] ? *c.Answers[i] : TFakeResult{true, {}, {}, u""};
    TRef<IData> data = fEnv.NewTransaction()->ExecuteSQL({A, B, C}, "select ID from T", TRef<IParameters>());
    EXPECT_EQ(IdsOf(data), c.Ids) << c.Label;
    EXPECT_EQ(data ? data->GetSource() : "", c.Source) << c.Label;
    if (data) {
      EXPECT_EQ(data->GetRecordsCount(), static_cast<int32_t>(c.Ids.size())) << c.Label;
    }
  }
}

// Merging appends records by position, so it needs the same fields on both sides. The check
// compares the names without regard to letter case, and a difference fails the whole operation
// instead of returning the records of one storage.
TEST_F(ServerTransaction, ResultsWhoseFieldsDifferAreRefusedNamingBothStorages) {
  Db("A").Result = Ids({1}, u"ID");
  Db("B").Result = Ids({2}, u"NAME");
  TRef<TServerTransaction> t = fEnv.NewTransaction();
  EXPECT_EQ(Message([&] {
              t->ExecuteSQL({A, B}, "select * from T", TRef<IParameters>());
            }),
            "The results of the storages A and B have different fields: (ID) and (NAME)");
  // The implicit transaction rolled back.
  EXPECT_EQ(Journal("A").back(), "Rollback");
  // Letter case does not tell fields apart.
  Db("B").Result = Ids({2}, u"id");
  EXPECT_EQ(IdsOf(fEnv.NewTransaction()->ExecuteSQL({A, B}, "select * from T", TRef<IParameters>())),
            (std::vector<int64_t>{1, 2}));
}

// A read over many storages takes the first one and those made as archives with 'A', and leaves B
// out, which is neither. The results are not merged here: each keeps its own object and its
// source, so that 3 storages give 2 results.
TEST_F(ServerTransaction, ReadManyDataReadsTheFirstStorageAndTheArchivesTaggedWithTheirNames) {
  TRef<IStorage> A1 = FakeDriverStorage("A1", 'A');
  Db("A").Result = Ids({1});
  Db("B").Result = Ids({2});
  Db("A1").Result = Ids({3});
  fEnv.Fake().Syntax = test::TestSyntax();
  TRef<TServerTransaction> t = fEnv.NewTransaction();
  std::vector<TRef<IData>> results = t->Query({A, B, A1}, "T", "", false)->Select(std::vector<std::string>{"ID"});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]->GetSource(), "A");
  EXPECT_EQ(IdsOf(results[0]), std::vector<int64_t>{1});
  EXPECT_EQ(results[1]->GetSource(), "A1");
  EXPECT_EQ(IdsOf(results[1]), std::vector<int64_t>{3});
  // B was not asked at all, as opposed to being asked and its records dropped.
  EXPECT_TRUE(Db("B").Statements.empty());
}

TEST_F(ServerTransaction, FailuresOfTwoStoragesComeAsOneMessageInStorageOrder) {
  Db("A").Result = TFakeResult{false, {}, {}, u"A is down"};
  Db("B").Result = TFakeResult{false, {}, {}, u"B is down"};
  const std::string sql = "update T set X = 1";
  TRef<TServerTransaction> t = fEnv.NewTransaction();
  EXPECT_EQ(Message([&] {
              // The storages are passed as B, A on purpose. The message follows this order, not
              // the alphabet and not which storage failed first, so the text stays the same from
              // run to run although both work at once.
              t->ExecuteSQL({B, A}, sql, TRef<IParameters>());
            }),
            "Error executing SQL: " + sql + "\r\nB is down\r\nError executing SQL: " + sql + "\r\nA is down\r\n");
  // One storage's failure comes as it is.
  EXPECT_EQ(Message([&] { t->ExecuteSQL({A}, sql, TRef<IParameters>()); }),
            "Error executing SQL: " + sql + "\r\nA is down");
}

TEST_F(ServerTransaction, TwoStoragesWorkAtOnceOnThePoolAndOneOnTheCallingThread) {
  // Each statement takes 200 milliseconds, long enough for the two to overlap. Without the delay
  // the first could be finished before the second begins, and the highest number at once would be
  // 1 by chance.
  Db("A").DelayMs = Db("B").DelayMs = 200;
  fEnv.NewTransaction()->ExecuteSQL({A, B}, "select 1", TRef<IParameters>());
  EXPECT_EQ(fEnv.Fake().MostAtOnce, 2);
  // Drops the threads noted for the first operation, so that exactly one entry is left to compare
  // after the second.
  fEnv.Fake().Threads.clear();
  fEnv.NewTransaction()->ExecuteSQL({A}, "select 1", TRef<IParameters>());
  ASSERT_EQ(fEnv.Fake().Threads.size(), 1u);
  // The fake notes its threads as hashes of their ids, so the id of this thread is hashed the same
  // way. Equality means that a single storage is served without a detour over the pool.
  EXPECT_EQ(fEnv.Fake().Threads[0], std::hash<std::thread::id>()(std::this_thread::get_id()));
}

TEST_F(ServerTransaction, ExistsSelectsOneRecordAndIsFalseWithoutRecords) {
  fEnv.Fake().Syntax = test::TestSyntax();
  Db("A").Result = Ids({});
  EXPECT_FALSE(fEnv.NewTransaction()->Query({A}, "T", "", false)->Exists());
  Db("A").Result = Ids({1});
  EXPECT_TRUE(fEnv.NewTransaction()->Query({A}, "T", "", false)->Exists());
  // Both calls must have limited the statement to one record, the one that found nothing as well
  // as the one that found something. Exists needs no more than the first record to answer.
  for (const std::u16string& sql : Db("A").Statements) EXPECT_NE(sql.find(u"first 1"), std::u16string::npos);
  // The statements of a query need a storage to be written for.
  TRef<TServerTransaction> t = fEnv.NewTransaction();
  // Built directly, since this query gets an empty list of storages. The text of a statement
  // depends on the syntax of a storage's driver, so ReadSQLs has nothing to go by and refuses.
  // Only the beginning of the message is compared.
  TRef<TServerTransaction::TQuery> bare = MakeRef<TServerTransaction::TQuery>(
      t, TRef<ISession>(fEnv.Session.get()), std::vector<TRef<IStorage>>{}, "T", "", false);
  EXPECT_EQ(Message([&] { bare->ReadSQLs(); }).rfind("Cannot read SQLs from a data class without any storage.", 0), 0u);
}

TEST_F(ServerTransaction, SchemaOperationsRunOnAFreshDriverTransactionOutsideTheTransaction) {
  TRef<TServerTransaction> t = fEnv.NewTransaction();
  t->Start();
  // The transaction is open here, yet the storage does not join it: the schema object takes one
  // driver transaction and gives it back, as the counters below show. A later rollback of t would
  // not undo what such an operation does.
  EXPECT_EQ(t->Schema(A, nullptr)->DDL(), "");
  EXPECT_TRUE(t->StoragesInTransaction().empty());
  EXPECT_EQ(fEnv.Fake().CreateTransactionCalls, 1);
  EXPECT_EQ(fEnv.Fake().FreeTransactionCalls, 1);
  EXPECT_TRUE(Journal("A").empty());  // nothing started or committed
  t->Commit();
}

// ---- the commit across storages -------------------------------------------------------------------

TEST_F(ServerTransaction, APhaseOneFailureRollsEveryStorageBackAndEndsTheTransaction) {
  for (const char* failing : {"A", "B"}) {
    // The databases live as long as the test, so both are reset before each round. Otherwise the
    // refusal to prepare set for A would still hold when B is meant to fail.
    Db("A") = TFakeDatabase{};
    Db("B") = TFakeDatabase{};
    Db(failing).PrepareResult = false;
    TRef<TServerTransaction> t = fEnv.NewTransaction();
    t->Start();
    t->ExecuteSQL({A, B}, "insert into T values (1)", TRef<IParameters>());
    // The driver's message carries a line end here, as in the joined messages of several storages,
    // even though one storage alone has failed.
    EXPECT_EQ(Message([&] { t->Commit(); }), "the driver says no\r\n") << failing;
    for (const char* name : {"A", "B"}) {
      EXPECT_EQ(Journal(name).back(), "Rollback") << failing << ": " << name;
      // When B fails, A may have prepared successfully already. Its entry must be gone again,
      // because a prepared transaction left behind would keep its locks in the database without
      // anyone to end it.
      EXPECT_TRUE(Db(name).Prepared.empty()) << failing << ": " << name;
      EXPECT_TRUE(Db(name).Committed.empty()) << failing << ": " << name;
    }
    EXPECT_EQ(t->Level(), 0);
    EXPECT_EQ(Open(), 0);
    EXPECT_TRUE(fEnv.Decisions->Pending().empty());
    // The client's rollback answers without error; its commit is never answered with success.
    const size_t calls = fEnv.Fake().Journal.size();
    // The run is over, so this reaches no driver, which the unchanged size of the journal shows. A
    // client that rolls back after a failed commit can do so without checking first.
    t->Rollback();
    EXPECT_EQ(fEnv.Fake().Journal.size(), calls);
    EXPECT_EQ(Message([&] { t->Commit(); }), "Transaction " + t->Name() + " is not started");
    // The next round looks at the last entry of each journal. Without this an entry of the first
    // round could satisfy it.
    fEnv.Fake().Journal.clear();
  }
}

TEST_F(ServerTransaction, TwoStoragesThatCannotPrepareAreRefusedBeforeAnythingCommits) {
  // Instances that cannot prepare: PostgreSQL without prepared transactions, for one.
  Db("N1").Prepares = Db("N2").Prepares = false;
  TRef<IStorage> N1 = FakeDriverStorage("N1"), N2 = FakeDriverStorage("N2");
  TRef<TServerTransaction> t = fEnv.NewTransaction();
  t->Start();
  // N1 and N2 come in with the same statement and are refused at the commit. Where the second such
  // storage joins with a later statement, it is refused at that statement, as a case table below
  // shows.
  t->ExecuteSQL({A, N1, N2}, "insert into T values (1)", TRef<IParameters>());
  EXPECT_EQ(Message([&] { t->Commit(); }),
            "Transaction " + t->Name() +
                " cannot commit: the storages N1, N2 cannot prepare, and only one storage of a transaction may commit "
                "without a prepare");
  for (const char* name : {"A", "N1", "N2"}) EXPECT_EQ(Journal(name).back(), "Rollback") << name;
  EXPECT_EQ(fEnv.Fake().Phase2Calls, 0);
  // The check comes before phase 1: A, which could have prepared, was not even asked to. So there
  // is nothing prepared that would have to be undone.
  EXPECT_EQ(Db("A").PrepareCalls, 0);
}

TEST_F(ServerTransaction, AStorageThatCannotPrepareDecidesByItsOwnCommitAfterTheOthersPrepared) {
  Db("N").Prepares = false;
  TRef<IStorage> N = FakeDriverStorage("N");
  TRef<TServerTransaction> t = fEnv.NewTransaction();
  t->Start();
  // N takes place 0 and B place 1, by their order in the list. N does not prepare, but its place
  // still counts, so B prepares under the suffix "_1".
  t->ExecuteSQL({N, B}, "insert into T values (1)", TRef<IParameters>());
  t->Commit();
  // Waits up to 5000 milliseconds until the decisions have no work left. The removal of the
  // decision row belongs to that work, and the statements and the pending records are not final
  // before it.
  ASSERT_TRUE(fEnv.Decisions->WaitIdle(5000));
  const std::vector<std::string>& journal = fEnv.Fake().Journal;
  // Gives the index of the first such entry, or the size of the journal when there is none. An
  // absent entry thus fails a comparison on the left side but passes on the right one, which is
  // why the committed ids of B are compared as well.
  auto at = [&](const std::string& line) { return std::find(journal.begin(), journal.end(), line) - journal.begin(); };
  EXPECT_LT(at("B.db Prepare"), at("N.db Commit"));
  // The commit of N is the decision. Before it everything can still be rolled back, after it B has
  // to commit, so B may neither commit earlier nor be prepared later than that.
  EXPECT_LT(at("N.db Commit"), at("B.db Commit"));
  EXPECT_EQ(Db("B").Committed, std::vector<std::u16string>{Utf8ToUtf16(t->LastGlobalId() + "_1")});
  // The id went into N's own transaction, and away once everything was over.
  const std::vector<std::u16string>& sql = Db("N").Statements;
  // Index 0 is the insert of the test itself. The creation of the table and the insert of the id
  // follow in the same transaction, and the delete comes last, which makes at least 4.
  ASSERT_GE(sql.size(), 4u);
  EXPECT_EQ(sql[1], u"create table if not exists KS$DECISION (GID varchar(200) not null primary key)");
  EXPECT_EQ(sql[2], u"insert into KS$DECISION (GID) values (:GID)");
  EXPECT_EQ(sql.back(), u"delete from KS$DECISION where GID = :GID");
  EXPECT_TRUE(fEnv.Decisions->Pending().empty());
}

TEST_F(ServerTransaction, AFirstStorageStartedPlainDecidesWhenOthersJoinLater) {
  // One request after another of an explicit transaction: A alone first, then B, then C.
  TRef<TServerTransaction> t = fEnv.NewTransaction();
  TRef<IStorage> C = FakeDriverStorage("C");
  t->Start();
  // With one storage known so far and none loaded that cannot prepare, A is started plain. It can
  // no longer prepare after that, so it has to be the one that decides once others join.
  t->ExecuteSQL({A}, "insert into T values (1)", TRef<IParameters>());
  t->ExecuteSQL({B}, "insert into T values (2)", TRef<IParameters>());
  // A is already part of the run and is not started again. C is new and takes place 2, after A
  // with 0 and B with 1.
  t->ExecuteSQL({A, C}, "insert into T values (3)", TRef<IParameters>());
  t->Commit();
  ASSERT_TRUE(fEnv.Decisions->WaitIdle(5000));
  EXPECT_EQ(Journal("A").front(), "Start");
  for (const char* name : {"B", "C"}) {
    EXPECT_EQ(Journal(name), (std::vector<std::string>{"StartDistributed", "SQL", "Prepare", "Commit"})) << name;
  }
  const std::vector<std::string>& journal = fEnv.Fake().Journal;
  auto at = [&](const std::string& line) { return std::find(journal.begin(), journal.end(), line) - journal.begin(); };
  for (const char* name : {"B", "C"}) {
    EXPECT_LT(at(std::string(name) + ".db Prepare"), at("A.db Commit")) << name;
    EXPECT_LT(at("A.db Commit"), at(std::string(name) + ".db Commit")) << name;
  }
  EXPECT_EQ(Db("B").Committed, std::vector<std::u16string>{Utf8ToUtf16(t->LastGlobalId() + "_1")});
  EXPECT_EQ(Db("C").Committed, std::vector<std::u16string>{Utf8ToUtf16(t->LastGlobalId() + "_2")});
  // The decision row went in with A's own work, before its commit, and away afterwards.
  const std::vector<std::u16string>& sql = Db("A").Statements;
  // Two inserts of the test, then the creation of the table, the insert of the id and its later
  // delete: 2 + 3 = 5.
  ASSERT_EQ(sql.size(), 5u);
  EXPECT_EQ(sql[2], u"create table if not exists KS$DECISION (GID varchar(200) not null primary key)");
  EXPECT_EQ(sql[3], u"insert into KS$DECISION (GID) values (:GID)");
  EXPECT_EQ(sql[4], u"delete from KS$DECISION where GID = :GID");
  const std::vector<std::string> a = Journal("A");
  // Compares the first 6 entries: the start, the 2 inserts, the 2 statements for the decision and
  // the commit. The minimum keeps the range inside a shorter journal, where reading past the end
  // would be undefined and no readable failure would come.
  EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + std::min<size_t>(a.size(), 6)),
            (std::vector<std::string>{"Start", "SQL", "SQL", "SQL", "SQL", "Commit"}));
  EXPECT_TRUE(fEnv.Decisions->Pending().empty());
}

TEST_F(ServerTransaction, ARunWhoseFirstStorageStartedPlainRollsBackWhole) {
  // Each End function finishes the run from the level it finds. In the first and third case the
  // inner level has been committed and one level is open. In the second both are open, so End
  // rolls the inner one back and then fails on the outer commit.
  const struct {
    const char* Label;
    std::function<void(TServerTransaction&)> End;
  } cases[] = {
      {"rolled back", [](TServerTransaction& t) { t.Rollback(); }},
      {"an inner level rolled back", [](TServerTransaction& t) {
         t.Rollback();
         EXPECT_THROW(t.Commit(), EServerError);
       }},
      {"phase 1 fails on the later storage", [](TServerTransaction& t) { EXPECT_ANY_THROW(t.Commit()); }},
  };
  for (const auto& c : cases) {
    Db("A") = TFakeDatabase{};
    Db("B") = TFakeDatabase{};
    fEnv.Fake().Journal.clear();
    if (std::string(c.Label) == "phase 1 fails on the later storage") Db("B").PrepareResult = false;
    TRef<TServerTransaction> t = fEnv.NewTransaction();
    t->Start();
    t->ExecuteSQL({A}, "insert into T values (1)", TRef<IParameters>());
    t->Start();
    t->ExecuteSQL({B}, "insert into T values (2)", TRef<IParameters>());
    // Left out for the case whose End function closes the inner level itself. Committing here as
    // well would leave that case only the outer level, and its rollback would no longer be an
    // inner one.
    if (std::string(c.Label) != "an inner level rolled back") t->Commit();
    c.End(*t);
    ASSERT_TRUE(fEnv.Decisions->WaitIdle(5000)) << c.Label;
    // A has no statement besides its own insert, also in the case where B fails to prepare. The
    // decision row is thus written after the others have prepared, and the rollback of A takes
    // everything back that the run did there.
    EXPECT_EQ(Journal("A"), (std::vector<std::string>{"Start", "SQL", "Rollback"})) << c.Label;
    EXPECT_EQ(Journal("B").back(), "Rollback") << c.Label;
    EXPECT_TRUE(Db("B").Committed.empty()) << c.Label;
    EXPECT_TRUE(Db("B").Prepared.empty()) << c.Label;
    EXPECT_EQ(t->Level(), 0) << c.Label;
    EXPECT_EQ(Open(), 0) << c.Label;
    EXPECT_TRUE(fEnv.Decisions->Pending().empty()) << c.Label;
  }
}

TEST_F(ServerTransaction, OnlyOneStorageOfARunCommitsWithoutAPrepare) {
  // The first storage, started plain, or one whose instance cannot prepare. While a storage that
  // cannot prepare is loaded, the first one starts distributed, so that such a storage may join
  // later and decide; one loaded only after the first joined plain is refused at its join, as is
  // one that joins after another that cannot prepare.
  const struct {
    const char* First;
    const char* Later;
    bool LoadedLater;  // the later storage is loaded only after the first joined
    bool Refused;
  } cases[] = {
      {"A", "N1", false, false},
      {"A", "N1", true, true},
      {"N1", "N2", false, true},
      {"N1", "B", false, false},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.First) + " then " + c.Later + (c.LoadedLater ? ", loaded later" : "");
    for (const char* name : {"A", "B", "N1", "N2"}) {
      Db(name) = TFakeDatabase{};
      // The names tell the kinds apart: N1 and N2 cannot prepare, A and B can. This is set before
      // the storages are made, as in the other tests with such storages.
      Db(name).Prepares = name[0] != 'N';
    }
    fEnv.Fake().Journal.clear();
    // Lives for one case, so N1 and N2 are made anew when a case first asks for them. The moment
    // they are made is part of what is tested, which is why the function below creates them on
    // demand.
    std::map<std::string, TRef<IStorage>> storages{{"A", A}, {"B", B}};
    auto storage = [&](const std::string& name) {
      if (!storages.count(name)) storages[name] = FakeDriverStorage(name);
      return storages[name];
    };
    // Loads the later storage before the first one joins. For A then N1 this makes A start
    // distributed, so that A can prepare and N1 decide. Without it A starts plain, and N1 finds
    // the one place for a commit without a prepare taken.
    if (!c.LoadedLater) storage(c.Later);
    TRef<TServerTransaction> t = fEnv.NewTransaction();
    t->Start();
    t->ExecuteSQL({storage(c.First)}, "insert into T values (1)", TRef<IParameters>());
    const TRef<IStorage> later = storage(c.Later);
    if (!c.Refused) {
      t->ExecuteSQL({later}, "insert into T values (2)", TRef<IParameters>());
    } else {
      EXPECT_EQ(Message([&] { t->ExecuteSQL({later}, "insert into T values (2)", TRef<IParameters>()); }),
                "Transaction " + t->Name() + " cannot take the storage " + c.Later +
                    ": it cannot prepare, and the storage " + c.First +
                    ", which joined before, commits without a prepare; only one storage of a transaction may "
                    "commit without a prepare")
          << label;
      // Nothing reached it; the run goes on with the first storage, and commits it alone.
      EXPECT_EQ(Journal(c.Later), (std::vector<std::string>{"Start", "Rollback"})) << label;
      EXPECT_EQ(t->StoragesInTransaction().size(), 1u) << label;
      EXPECT_TRUE(t->InTransaction()) << label;
    }
    t->Commit();
    ASSERT_TRUE(fEnv.Decisions->WaitIdle(5000)) << label;
    EXPECT_EQ(Journal(c.First).back(), "Commit") << label;
    if (!c.Refused) {
      // The one that can prepare did, the other decided.
      const bool laterDecides = std::string(c.Later)[0] == 'N';
      EXPECT_EQ(Db(laterDecides ? c.First : c.Later).Committed,
                std::vector<std::u16string>{Utf8ToUtf16(t->LastGlobalId() + (laterDecides ? "_0" : "_1"))})
          << label;
      EXPECT_EQ(Journal(laterDecides ? c.First : c.Later).front(), "StartDistributed") << label;
    }
    // Refused or not, the later storage has both of its driver transactions back in the pool at
    // the end.
    EXPECT_EQ(static_cast<TDataStorage*>(Supports<IServerDataStorage>(later->GetDataStorage()).get())->FreeCount(), 2)
        << label;
    EXPECT_TRUE(fEnv.Decisions->Pending().empty()) << label;
  }
}

TEST_F(ServerTransaction, AfterTheDecisionEveryStorageEndsCommittedWhateverFails) {
  // The failures come after the decision to commit. From there on a rollback is no longer
  // possible, so each case has to end with the changes on both storages, whatever the caller was
  // told in between.
  const struct {
    const char* Label;
    std::function<void(ServerTransaction&)> Arrange;
    std::string Unfinished;  // the storages the error names
  } cases[] = {
      {"phase 2 fails on B", [](ServerTransaction& f) { f.Db("B").Phase2Result = false; }, "B"},
      {"a failure before phase 2",
       [](ServerTransaction&) {
         // The hook is called with the name of the point the commit has reached. At "decided" the
         // record exists and no storage has been told yet, which is why the error of this case
         // names both A and B.
         TServerTransaction::SetCommitHook([](const char* point, int32_t) {
           if (std::string(point) == "decided") throw Exception("the node fails before phase 2");
         });
       },
       "A, B"},
  };
  for (const auto& c : cases) {
    Db("A") = TFakeDatabase{};
    Db("B") = TFakeDatabase{};
    c.Arrange(*this);
    TRef<TServerTransaction> t = fEnv.NewTransaction();
    t->Start();
    t->ExecuteSQL({A, B}, "insert into T values (1)", TRef<IParameters>());
    const std::string error = Message([&] { t->Commit(); });
    // The hook is shared by all transactions, so it has to be taken away before the next one
    // commits. Message has caught the exception of the commit, so this line is reached also when
    // the commit fails.
    TServerTransaction::SetCommitHook(nullptr);
    EXPECT_EQ(
        error.rfind("Transaction " + t->Name() + " is committed; its commit is not finished on " + c.Unfinished, 0), 0u)
        << c.Label << ": " << error;
    // The call has thrown, yet the run is over. The caller must not repeat the work, since it is
    // going to be committed.
    EXPECT_EQ(t->Level(), 0) << c.Label;
    EXPECT_EQ(Open(), 0) << c.Label;
    ASSERT_TRUE(fEnv.Decisions->WaitIdle(5000)) << c.Label;
    for (const char* name : {"A", "B"}) {
      const std::u16string id = Utf8ToUtf16(t->LastGlobalId() + (name[0] == 'A' ? "_0" : "_1"));
      // Exactly one id for each storage: the commit that is made up for later neither leaves a
      // storage out nor commits it twice.
      EXPECT_EQ(Db(name).Committed, std::vector<std::u16string>{id}) << c.Label << ": " << name;
      EXPECT_TRUE(Db(name).RolledBack.empty()) << c.Label << ": " << name;
    }
    EXPECT_TRUE(fEnv.Decisions->Pending().empty()) << c.Label;
  }
}

TEST_F(ServerTransaction, AFailureBeforeTheDecisionRollsBackAndTheRetryWaitsForAStorage) {
  // At "decide" both storages have prepared, but nothing is recorded yet. The absence of a record
  // means rollback, so a failure at this point can still be answered by undoing both.
  TServerTransaction::SetCommitHook([](const char* point, int32_t) {
    if (std::string(point) == "decide") throw Exception("the node fails before the decision");
  });
  TRef<TServerTransaction> t = fEnv.NewTransaction();
  t->Start();
  t->ExecuteSQL({A, B}, "insert into T values (1)", TRef<IParameters>());
  EXPECT_EQ(Message([&] { t->Commit(); }), "the node fails before the decision");
  TServerTransaction::SetCommitHook(nullptr);
  for (const char* name : {"A", "B"})
    EXPECT_EQ(Db(name).RolledBack,
              std::vector<std::u16string>{Utf8ToUtf16(t->LastGlobalId() + (name[0] == 'A' ? "_0" : "_1"))})
        << name;
  EXPECT_TRUE(fEnv.Decisions->Pending().empty());

  // A participant whose phase 2 keeps failing is tried again until it works.
  Db("B").Phase2Result = false;
  // The direct phase 2 fails by the line above. This one also fails the later attempts, which
  // commit the prepared transaction by its id, so that the decision stays unfinished until the
  // test allows it.
  Db("B").CommitPreparedResult = false;
  t->Start();
  t->ExecuteSQL({A, B}, "insert into T values (2)", TRef<IParameters>());
  EXPECT_THROW(t->Commit(), EServerError);
  // The attempts are made in the background while the test looks at them, so the counter is read
  // under the lock of the fake.
  auto attempts = [&] {
    return fEnv.Locked([](test::TFakeDriverState& s) { return s.Databases[u"B.db"].CommitPreparedCalls; });
  };
  // Looks up to 200 times at intervals of 50 milliseconds, 10 seconds in all, and stops at the
  // second attempt. Two are needed to show that a failed retry is followed by another.
  for (int i = 0; i < 200 && attempts() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(attempts(), 2);
  EXPECT_EQ(fEnv.Decisions->Unfinished(), 1);
  // The record is kept while B is not finished. If the node stopped now, the next start would find
  // it and commit B instead of rolling it back.
  EXPECT_EQ(fEnv.Decisions->Pending().size(), 1u);
  fEnv.Locked([](test::TFakeDriverState& s) { return s.Databases[u"B.db"].CommitPreparedResult = true; });
  ASSERT_TRUE(fEnv.Decisions->WaitIdle(5000));
  // One commit on B although the object has had two runs: the first one was rolled back before its
  // decision.
  EXPECT_EQ(Db("B").Committed.size(), 1u);
  EXPECT_TRUE(fEnv.Decisions->Pending().empty());
}

// ---- recovery -------------------------------------------------------------------------------------

TEST_F(ServerTransaction, RecoveryDecidesEveryPreparedTransactionOfTheNodeAndNoOther) {
  // As a crash leaves them: prepared on the storages, one of them with a decision to commit.
  auto prepare = [&](const TRef<IStorage>& storage, const std::string& id) {
    // The driver transaction is prepared under the id and then let go without a phase 2. That is
    // the state a crash leaves: the database keeps the prepared work, and no transaction of the
    // node knows of it.
    TRef<IDataDriverTransaction> t =
        Supports<IServerDataStorage>(storage->GetDataStorage())->AcquireTransaction(nullptr);
    t->StartDistributed();
    t->TryCommit(id);
  };
  const std::string prefix = GlobalIdPrefix(*fEnv.Server);
  for (const char* place : {"_0", "_1"}) {
    const TRef<IStorage>& s = place[1] == '0' ? A : B;
    prepare(s, prefix + "1_10" + place);
    prepare(s, prefix + "1_11" + place);
  }
  // Has another prefix and so belongs to another node. Its owner may still be about to commit it,
  // so the recovery must not touch it.
  prepare(A, "ks_OTHER_node2_1_10_0");
  // The one thing that tells 1_10 from 1_11. Both are prepared on both storages, but without a
  // record 1_11 counts as undecided and is rolled back.
  fEnv.Decisions->RecordCommit(prefix + "1_10", {"A", "B"});
  fEnv.Decisions->RecordCommit(prefix + "1_9", {"A", "B"});  // finished before the crash

  // The next start reads the same folder.
  auto restarted = std::make_shared<TTransactionDecisions>(fEnv.DecisionsFolder());
  // The decisions file is held by whoever has read it. Both the reference of the environment and
  // the current one have to go before the new object reads the file, otherwise it would be
  // refused. Making the new object before that does no harm, because the file is not read in the
  // constructor.
  fEnv.Decisions.reset();
  TTransactionDecisions::SetCurrent(restarted);
  test::TLogCapture log;
  std::vector<std::string> ended = restarted->Recover({A, B}, prefix);
  // 1_9 is not among them: it has a record, but nothing is prepared under it any more, so there
  // was nothing to end and just its record goes.
  EXPECT_EQ(ended, (std::vector<std::string>{prefix + "1_10", prefix + "1_11"}));
  EXPECT_TRUE(log.Has("Transaction " + prefix + "1_10 committed on storages A, B"));
  EXPECT_TRUE(log.Has("Transaction " + prefix + "1_11 rolled back on storages A, B"));
  for (const char* name : {"A", "B"}) {
    const std::string place = name[0] == 'A' ? "_0" : "_1";
    EXPECT_EQ(Db(name).Committed, std::vector<std::u16string>{Utf8ToUtf16(prefix + "1_10" + place)}) << name;
    EXPECT_EQ(Db(name).RolledBack, std::vector<std::u16string>{Utf8ToUtf16(prefix + "1_11" + place)}) << name;
  }
  EXPECT_EQ(Db("A").Prepared, std::set<std::u16string>{u"ks_OTHER_node2_1_10_0"});
  EXPECT_TRUE(restarted->Pending().empty());
  EXPECT_EQ(std::filesystem::file_size(fEnv.DecisionsFolder() + "/decisions.log"), 0u);
}

TEST_F(ServerTransaction, RecoveryAsksTheDecidingStorageAndKeepsWhatItCannotReach) {
  const std::string prefix = GlobalIdPrefix(*fEnv.Server);
  auto prepare = [&](const TRef<IStorage>& storage, const std::string& id) {
    TRef<IDataDriverTransaction> t =
        Supports<IServerDataStorage>(storage->GetDataStorage())->AcquireTransaction(nullptr);
    t->StartDistributed();
    t->TryCommit(id);
  };
  TRef<IStorage> C = FakeDriverStorage("C");
  prepare(B, prefix + "1_1_1");
  prepare(C, prefix + "1_2_0");
  // Records who decides, not what was decided. With such a record the recovery has to look into A
  // to find out whether the run committed.
  fEnv.Decisions->RecordDecidingStorage(prefix + "1_1", "A", {"A", "B"});
  fEnv.Decisions->RecordCommit(prefix + "1_2", {"C", "D"});  // D is not loaded now
  // A's KS$DECISION holds the id: its commit happened, so the id cannot go in once more.
  Db("A").FailContaining = {u"insert into KS$DECISION"};
  // What A answers to a query from now on: one row, which here means that the id was found. A
  // failed insert alone could have other reasons than an id that is already there.
  Db("A").Result = Ids({1}, u"N");

  auto restarted = std::make_shared<TTransactionDecisions>(fEnv.DecisionsFolder());
  fEnv.Decisions.reset();
  TTransactionDecisions::SetCurrent(restarted);
  restarted->Recover({A, B, C}, prefix);
  EXPECT_EQ(Db("B").Committed, std::vector<std::u16string>{Utf8ToUtf16(prefix + "1_1_1")});
  EXPECT_EQ(Db("C").Committed, std::vector<std::u16string>{Utf8ToUtf16(prefix + "1_2_0")});
  // Once B is committed nobody needs the row in A any more, and it is removed exactly once.
  EXPECT_EQ(
      std::count(Db("A").Statements.begin(), Db("A").Statements.end(), u"delete from KS$DECISION where GID = :GID"), 1);
  // The decision of a participant that could not be asked stays for the next start.
  std::vector<TTransactionDecision> pending = restarted->Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].GlobalId, prefix + "1_2");
}

// ---- the node's own identifier, what is gone and what stays --------------------------------------

bool Logged(test::TLogCapture& log, const std::string& text) {
  const std::vector<std::string>& records = log.Records();
  return std::any_of(records.begin(), records.end(),
                     [&](const std::string& r) { return r.find(text) != std::string::npos; });
}

TEST_F(ServerTransaction, TheNodeIdentifierIsTheDecisionsFoldersOwnAndNoNameOfTheNode) {
  const std::string id = fEnv.Decisions->NodeId();
  // The identifier consists of 32 lowercase hexadecimal digits. It has no underscore, so it can
  // stand between the underscores of a global id without blurring its parts.
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(GlobalIdPrefix(*fEnv.Server), "ks_SYS1_" + id + "_");
  // A node of another folder with the same name has another one; the same folder keeps its own.
  test::TTempDir other("other-node");
  TTransactionDecisions elsewhere(other.Path() + "/decisions");
  EXPECT_NE(elsewhere.NodeId(), id);
  // Lets go of the folder first, so that the object made below has to read the identifier from the
  // file instead of sharing one in memory.
  fEnv.Decisions.reset();
  TTransactionDecisions::SetCurrent(nullptr);
  TTransactionDecisions again(fEnv.DecisionsFolder());
  EXPECT_EQ(again.NodeId(), id);
  // A file that holds no identifier is refused, not replaced: the prepared work would lose its owner.
  test::TTempDir broken("broken-node");
  std::filesystem::create_directories(broken.Path() + "/decisions");
  // The stream is a temporary and is closed at the end of this statement, so the content is in the
  // file before it is read.
  std::ofstream(broken.Path() + "/decisions/node.id") << "not an identifier\n";
  TTransactionDecisions refused(broken.Path() + "/decisions");
  EXPECT_EQ(Message([&] { refused.NodeId(); }),
            "The file " + broken.Path() + "/decisions/node.id holds no node identifier");
}

TEST_F(ServerTransaction, APhaseTwoThatFindsNothingPreparedAnyMoreIsAFailedCommitAndNeverDone) {
  TRef<TServerTransaction> t = fEnv.NewTransaction();
  // Once decided, B's prepared transaction is ended outside the node, and its phase 2 fails.
  TServerTransaction::SetCommitHook([&](const char* point, int32_t) {
    if (std::string(point) != "decided") return;
    fEnv.Locked([](test::TFakeDriverState& s) {
      s.Databases[u"B.db"].Prepared.clear();
      return s.Databases[u"B.db"].Phase2Result = false;
    });
  });
  test::TLogCapture log;
  t->Start();
  t->ExecuteSQL({A, B}, "insert into T values (1)", TRef<IParameters>());
  const std::string error = Message([&] { t->Commit(); });
  TServerTransaction::SetCommitHook(nullptr);
  EXPECT_NE(error.find("Transaction " + t->Name() +
                       " failed to commit on B: nothing is prepared under its id there any more, so its changes "
                       "there are lost; it is committed on A"),
            std::string::npos)
      << error;
  // The other message promises that the commit will still be finished. Here nothing is left that
  // could be finished on B, so that wording must not appear.
  EXPECT_EQ(error.find(" is committed; "), std::string::npos) << error;
  ASSERT_TRUE(fEnv.Decisions->WaitIdle(5000));
  EXPECT_EQ(Db("A").Committed.size(), 1u);
  EXPECT_TRUE(Db("B").Committed.empty());
  // The list of B's prepared transactions already showed that the id is gone, so no commit by id
  // was attempted.
  EXPECT_EQ(Db("B").CommitPreparedCalls, 0);
  EXPECT_FALSE(Logged(log, "Transaction " + t->LastGlobalId() + " committed on storage B"));
  // The record goes although B did not commit. Keeping it would mean retrying for ever what cannot
  // succeed.
  EXPECT_TRUE(fEnv.Decisions->Pending().empty());
}

TEST_F(ServerTransaction, ARetryThatFindsNothingPreparedAnyMoreSaysTheCommitFailedThere) {
  Db("B").Phase2Result = false;
  Db("B").CommitPreparedResult = false;
  TRef<TServerTransaction> t = fEnv.NewTransaction();
  test::TLogCapture log;
  t->Start();
  t->ExecuteSQL({A, B}, "insert into T values (1)", TRef<IParameters>());
  EXPECT_NE(Message([&] { t->Commit(); }).find(" is committed; its commit is not finished on B"), std::string::npos);
  // The lists of B's prepared transactions: after the phase 2, and before and after the first retry.
  auto lists = [&] { return fEnv.Locked([](test::TFakeDriverState& s) { return s.Databases[u"B.db"].ListCalls; }); };
  // Waits up to 200 times 10 milliseconds, 2 seconds in all, for the third list. By then the first
  // retry is over, and it has seen the transaction still prepared both before and after its
  // attempt.
  for (int i = 0; i < 200 && lists() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(lists(), 3);
  EXPECT_EQ(Db("B").CommitPreparedCalls, 1);
  // Between two attempts that left it prepared, it is ended outside the node.
  fEnv.Locked([](test::TFakeDriverState& s) {
    s.Databases[u"B.db"].Prepared.clear();
    // From here on a commit by id would no longer be refused by the fake. What stops the next
    // attempt is therefore the missing entry and not the failure arranged at the top.
    return s.Databases[u"B.db"].CommitPreparedResult = true;
  });
  ASSERT_TRUE(fEnv.Decisions->WaitIdle(10000));
  EXPECT_TRUE(Db("B").Committed.empty());
  EXPECT_TRUE(Logged(log, "TransactionDecisions: transaction " + t->LastGlobalId() +
                              " failed to commit on storage B: its changes there are lost"));
  EXPECT_FALSE(Logged(log, "Transaction " + t->LastGlobalId() + " committed on storage B"));
  EXPECT_TRUE(fEnv.Decisions->Pending().empty());
}

TEST_F(ServerTransaction, RecoveryEndsWhatARecordOfAnEarlierPrefixDecided) {
  // An earlier version named its global ids after the node's name; its records are the node's.
  const std::string earlier = "ks_SYS1_node1_0b4e86164fb86177_12";
  for (const char* place : {"_0", "_1"}) {
    TRef<IDataDriverTransaction> t =
        Supports<IServerDataStorage>((place[1] == '0' ? A : B)->GetDataStorage())->AcquireTransaction(nullptr);
    t->StartDistributed();
    t->TryCommit(earlier + place);
  }
  // One of another node of that name, which no record of this node names, is left alone.
  {
    TRef<IDataDriverTransaction> t = Supports<IServerDataStorage>(A->GetDataStorage())->AcquireTransaction(nullptr);
    t->StartDistributed();
    t->TryCommit("ks_SYS1_node1_77aa86164fb86177_3_0");
  }
  fEnv.Decisions->RecordCommit(earlier, {"A", "B"});
  auto restarted = std::make_shared<TTransactionDecisions>(fEnv.DecisionsFolder());
  fEnv.Decisions.reset();
  TTransactionDecisions::SetCurrent(restarted);
  // One id for both storages, and the one without a record is not among them, although it has the
  // same system and node name in front.
  EXPECT_EQ(restarted->Recover({A, B}, GlobalIdPrefix(*fEnv.Server)), std::vector<std::string>{earlier});
  EXPECT_EQ(Db("A").Committed, std::vector<std::u16string>{Utf8ToUtf16(earlier + "_0")});
  EXPECT_EQ(Db("B").Committed, std::vector<std::u16string>{Utf8ToUtf16(earlier + "_1")});
  EXPECT_EQ(Db("A").Prepared, std::set<std::u16string>{u"ks_SYS1_node1_77aa86164fb86177_3_0"});
  EXPECT_TRUE(restarted->Pending().empty());
}

TEST_F(ServerTransaction, ADecisionRowThatCannotGoKeepsItsRecordUntilItWentAndTheRecoveryRemovesLeftRows) {
  const std::string prefix = GlobalIdPrefix(*fEnv.Server);
  {
    TRef<IDataDriverTransaction> t = Supports<IServerDataStorage>(B->GetDataStorage())->AcquireTransaction(nullptr);
    t->StartDistributed();
    t->TryCommit(prefix + "1_7_1");
  }
  fEnv.Decisions->RecordDecidingStorage(prefix + "1_7", "A", {"A", "B"});
  // A committed (its KS$DECISION holds the id), and its database refuses the delete for now.
  Db("A").FailContaining = {u"insert into KS$DECISION", u"delete from KS$DECISION"};
  Db("A").Result = Ids({1}, u"N");
  auto restarted = std::make_shared<TTransactionDecisions>(fEnv.DecisionsFolder());
  fEnv.Decisions.reset();
  TTransactionDecisions::SetCurrent(restarted);
  restarted->Recover({A, B}, prefix);
  EXPECT_EQ(Db("B").Committed, std::vector<std::u16string>{Utf8ToUtf16(prefix + "1_7_1")});
  // B is committed, so only the row in A is still open. The record has to outlast the row: if it
  // went first, nothing would name the row any more in this run of the node.
  ASSERT_EQ(restarted->Pending().size(), 1u) << "the record went while its row stays";
  fEnv.Locked([](test::TFakeDriverState& s) {
    s.Databases[u"A.db"].FailContaining.clear();
    return 0;
  });
  ASSERT_TRUE(restarted->WaitIdle(10000));
  EXPECT_TRUE(restarted->Pending().empty());

  // Rows of the node's transactions that no record names any more go at the next start; another
  // node's stay.
  const std::string left = prefix + "1_5", foreign = "ks_SYS1_0123456789abcdef0123456789abcdef_1_5";
  // The answer for the next start, when A is asked for the rows it holds: one under the prefix of
  // this node and one under another identifier of 32 digits.
  TFakeResult rows;
  rows.Columns = {u"GID"};
  rows.Rows = {{test::Utf8Value(left.c_str())}, {test::Utf8Value(foreign.c_str())}};
  Db("A").Result = rows;
  // Forgets the calls made so far, among them the earlier deletes, so that the list below has
  // those of the third start alone.
  fEnv.Fake().Calls.clear();
  // Both references to the second object have to go before the third one reads the same folder,
  // because the file stays held as long as that object lives.
  TTransactionDecisions::SetCurrent(nullptr);
  restarted.reset();
  TTransactionDecisions third(fEnv.DecisionsFolder());
  third.Recover({A, B}, prefix);
  std::vector<std::u16string> deleted;
  // Collects the ids that were deleted. A text parameter may come as wide characters or as bytes,
  // so the bytes are converted where the wide text is empty, and both forms compare alike.
  for (const test::TFakeCall& call : fEnv.Fake().Calls)
    if (call.Text == u"delete from KS$DECISION where GID = :GID" && !call.Params.empty())
      deleted.push_back(call.Params[0].Value.Wide.empty() ? Utf8ToUtf16(call.Params[0].Value.Bytes)
                                                          : call.Params[0].Value.Wide);
  EXPECT_EQ(deleted, std::vector<std::u16string>{Utf8ToUtf16(left)});
}

TEST_F(ServerTransaction, TheDecisionFileKeepsWhatIsPendingAndIgnoresATornLine) {
  // The second name contains a tab, which is also what separates the fields of a record. It must
  // come back as one name and not as the two storages B and C.
  fEnv.Decisions->RecordCommit("ks_a", {"A", "B\tC"});
  fEnv.Decisions->RecordDecidingStorage("ks_b", "A", {"A", "B"});
  fEnv.Decisions->RecordCommit("ks_c", {"A"});
  fEnv.Decisions->Forget("ks_c");
  fEnv.Decisions.reset();
  TTransactionDecisions::SetCurrent(nullptr);
  // A crash in the middle of a record leaves it without its end.
  std::ofstream(fEnv.DecisionsFolder() + "/decisions.log", std::ios::app) << "C\tks_d\tA\tB\t1234";
  TTransactionDecisions again(fEnv.DecisionsFolder());
  std::vector<TTransactionDecision> pending = again.Pending();
  // Of four records two are left: ks_c was forgotten, and ks_d has no end and is passed over
  // without harming those before it.
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].GlobalId, "ks_a");
  EXPECT_EQ(pending[0].Storages, (std::vector<std::string>{"A", "B\tC"}));
  EXPECT_EQ(pending[1].GlobalId, "ks_b");
  EXPECT_EQ(pending[1].DecidingStorage, "A");
  EXPECT_EQ(pending[1].Storages, (std::vector<std::string>{"A", "B"}));
  // A second process on the same folder would take the node's decisions.
  TTransactionDecisions second(fEnv.DecisionsFolder());
  EXPECT_EQ(Message([&] { second.Pending(); }),
            "The transaction decisions in " + fEnv.DecisionsFolder() + "/decisions.log are held by another process");
  again.Forget("ks_a");
  again.Forget("ks_b");
  EXPECT_TRUE(again.Pending().empty());
}

TEST_F(ServerTransaction, TheDecisionFileIsWrittenAnewWhenItGrowsAndKeepsThePending) {
  // Forgotten records stay in the file until it is written anew: beyond a mebibyte, or at a start.
  fEnv.Decisions->RecordCommit("ks_kept", {"A", "B"});
  // 6000 records with a name of 150 characters are 900000 bytes for the names alone. The ids, the
  // separators and the records of forgetting come on top, which brings the file to the range of
  // the limit of 1048576 bytes.
  const std::string many(150, 'S');
  for (int i = 0; i < 6000; ++i) {
    fEnv.Decisions->RecordCommit("ks_" + std::to_string(i), {many});
    fEnv.Decisions->Forget("ks_" + std::to_string(i));
  }
  const std::string file = fEnv.DecisionsFolder() + "/decisions.log";
  // Holds with ks_kept still pending, so growth is kept in check while the node runs and not just
  // at its next start.
  EXPECT_LT(std::filesystem::file_size(file), 1u << 20);
  fEnv.Decisions.reset();
  TTransactionDecisions::SetCurrent(nullptr);
  TTransactionDecisions again(fEnv.DecisionsFolder());
  std::vector<TTransactionDecision> pending = again.Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].GlobalId, "ks_kept");
  EXPECT_LT(std::filesystem::file_size(file), 100u);  // read, and written anew with the pending alone
}

}  // namespace
}  // namespace kestrova
