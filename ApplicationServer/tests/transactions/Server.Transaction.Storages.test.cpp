// Server.Transaction.Storages.test.cpp - transactions across two real storages, for each pair of
// kinds: SQLite and SQLite (two database files), and in the build for PostgreSQL (label postgres)
// SQLite and PostgreSQL, PostgreSQL and PostgreSQL, and each of them beside a PostgreSQL server
// that takes no prepared transactions, which then decides by its own commit. Each pair also joins
// the transaction in turns, one statement for each storage: the first, started plain, decides by
// its own commit and the second prepares, unless a storage without prepared transactions is
// loaded, which then decides (the first started distributed for it). For every pair one
// table of faults, each injected in this process (through the drivers built with faults and the
// server transaction's hook) and each again in a child process killed with SIGKILL at that point
// and followed by the recovery of a new start: afterwards both storages hold the transaction's
// row or neither does, as the point says, and nothing of the node stays prepared.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Rtl.SysUtils.h"
#include "FakeServerSession.h"
#include "Server.Transaction.h"
#include "TestTempDir.h"
#include "TransactionPairs.h"
#ifdef KS_TRANSACTION_PAIRS_POSTGRES
#include "PgTestCluster.h"
#endif

namespace kestrova::test {
namespace {

std::atomic<int> gDatabases{0};

#ifdef KS_TRANSACTION_PAIRS_POSTGRES
// The two clusters of the program: one that takes prepared transactions, one that takes none.
TPgTestCluster* gPrepared = nullptr;
TPgTestCluster* gUnprepared = nullptr;
std::string gClusterError;

class TClusters : public ::testing::Environment {
public:
  void SetUp() override {
    try {
      gPrepared = new TPgTestCluster(10);
      gUnprepared = new TPgTestCluster(0);
    } catch (const std::exception& e) {
      gClusterError = e.what();
    }
  }
  void TearDown() override {
    delete gPrepared;
    delete gUnprepared;
  }
};
::testing::Environment* const kClusters = ::testing::AddGlobalTestEnvironment(new TClusters);
#endif

// A database of a kind for one test: "sqlite" (a file in the test's folder), "pg" (a database of
// the cluster with prepared transactions), "pgnone" (of the one without).
class TDatabase {
public:
  TDatabase(const std::string& kind, const std::string& folder, const std::string& storageName) {
    // In lower case: PostgreSQL folds the name of CREATE DATABASE, the connection does not.
    std::string name = "kstx_" + std::to_string(++gDatabases) + "_" + storageName;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (kind == "sqlite") {
      fSettings = TStorageSettings{storageName, "kestrova.sqlite", folder + "/" + name + ".db", "", ""};
      return;
    }
#ifdef KS_TRANSACTION_PAIRS_POSTGRES
    if (!gPrepared || !gUnprepared) throw std::runtime_error("no PostgreSQL clusters: " + gClusterError);
    fCluster = kind == "pg" ? gPrepared : gUnprepared;
    fCluster->Execute("CREATE DATABASE " + name);
    fSettings = TStorageSettings{storageName, "kestrova.postgresql", name, fCluster->SocketHost(), TPgTestCluster::Superuser()};
    return;
#endif
    throw std::runtime_error("no database of the kind " + kind);
  }
  ~TDatabase() {
#ifdef KS_TRANSACTION_PAIRS_POSTGRES
    try {
      if (fCluster) fCluster->Execute("DROP DATABASE IF EXISTS " + fSettings.Database + " WITH (FORCE)");
    } catch (...) {
    }
#endif
  }
  const TStorageSettings& Settings() const { return fSettings; }

private:
  TStorageSettings fSettings;
#ifdef KS_TRANSACTION_PAIRS_POSTGRES
  TPgTestCluster* fCluster = nullptr;
#endif
};

struct TPair {
  std::string First, Second;
  bool InTurns = false;  // one statement for each storage in turn, else one over both
};

std::string PairName(const ::testing::TestParamInfo<TPair>& info) {
  return info.param.First + "_" + info.param.Second + (info.param.InTurns ? "_inTurns" : "");
}

//! A fault of the table: what is arranged before the commit, and whether the transaction's row
//! ends in both storages (true) or in neither.
struct TFault {
  std::string Label;
  std::string DriverFaults;  // "Entry@<0>", "<1>" for the first or second storage's database
  std::string HookPoint;     // the point where this process fails or the child is killed
  bool Committed;
};

class TransactionPair : public ::testing::TestWithParam<TPair> {
protected:
  void SetUp() override {
    UseFaultDrivers();
    fDecisions = std::make_shared<TTransactionDecisions>(fDir.Path() + "/decisions");
    TTransactionDecisions::SetCurrent(fDecisions);
    fFirst = std::make_unique<TDatabase>(GetParam().First, fDir.Path(), "S0");
    fSecond = std::make_unique<TDatabase>(GetParam().Second, fDir.Path(), "S1");
    for (const TDatabase* db : {fFirst.get(), fSecond.get()}) {
      fStorages.push_back(OpenStorage(db->Settings()));
      CreateTable(fStorages.back());
    }
  }
  void TearDown() override {
    SetDriverFaults("");
    TServerTransaction::SetCommitHook(nullptr);
    fStorages.clear();
    TTransactionDecisions::SetCurrent(nullptr);
    fDecisions.reset();
    fFirst.reset();
    fSecond.reset();
    ResetEnvironment({});
  }

  // The storage that decides by its own commit (-1: none): one that takes no prepared
  // transactions (while one is loaded, the first storage starts distributed even in turns), else
  // the first, started plain, where the storages join in turns.
  int Deciding() const {
    if (GetParam().Second == "pgnone") return 1;
    if (GetParam().First == "pgnone") return 0;
    return GetParam().InTurns ? 0 : -1;
  }
  // A storage that prepares.
  int Preparing() const { return Deciding() == 0 ? 1 : 0; }
  std::string Database(int index) const { return (index == 0 ? fFirst : fSecond)->Settings().Database; }
  std::string Faults(const std::string& pattern) const {
    std::string text = pattern;
    for (const char* mark : {"<0>", "<1>"})
      for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 3, Database(mark[1] - '0'));
    return text;
  }
  // Both storages hold the row, or neither: what they hold.
  ::testing::AssertionResult Outcome(int32_t id, bool committed) {
    const int64_t first = Rows(fStorages[0], id), second = Rows(fStorages[1], id);
    if (first != second) return ::testing::AssertionFailure() << "S0 holds " << first << " rows, S1 " << second;
    if (first != (committed ? 1 : 0))
      return ::testing::AssertionFailure() << "both hold " << first << ", not " << (committed ? 1 : 0);
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult NothingPrepared(const std::string& prefix) {
    for (const TRef<IStorage>& s : fStorages)
      if (!PreparedIds(s, prefix).empty())
        return ::testing::AssertionFailure() << s->GetName() << " holds " << PreparedIds(s, prefix).front();
    return ::testing::AssertionSuccess();
  }

  std::vector<TFault> Table() const {
    if (Deciding() < 0)
      return {
          {"phase 1 fails on the first storage", "PrepareTransaction@<0>", "prepare:0", false},
          {"phase 1 fails on the second storage", "PrepareTransaction@<1>", "prepare:1", false},
          {"all prepared, a failure before the decision is recorded", "", "decide", false},
          {"the decision recorded, a failure before phase 2", "", "decided", true},
          {"phase 2 fails on one storage", "CommitTransactionPhase2@<1>", "commit:0", true},
      };
    const std::string p = std::to_string(Preparing()), d = std::to_string(Deciding());
    return {
        {"phase 1 fails on the storage that prepares", "PrepareTransaction@<" + p + ">", "prepare:" + p, false},
        {"a failure before the decision is recorded", "", "decide", false},
        {"the deciding storage's commit fails", "CommitTransactionPhase2@<" + d + ">", "deciding", false},
        {"the decision made, a failure before phase 2", "", "decided", true},
        {"phase 2 fails on the storage that prepared", "CommitTransactionPhase2@<" + p + ">", "commit:" + p, true},
    };
  }

  TTempDir fDir{"pairs"};
  std::shared_ptr<TTransactionDecisions> fDecisions;
  std::unique_ptr<TDatabase> fFirst, fSecond;
  std::vector<TRef<IStorage>> fStorages;
};

TEST_P(TransactionPair, ACommitWithoutFaultsLandsInBothAndLeavesNothing) {
  TRef<TFakeksServer> server = NodeServer("node1");
  InsertEverywhere(*server, fStorages, 1, GetParam().InTurns);
  EXPECT_TRUE(Outcome(1, true));
  EXPECT_TRUE(NothingPrepared("ks_"));
  EXPECT_TRUE(fDecisions->WaitIdle(30000));
  EXPECT_TRUE(fDecisions->Pending().empty());
}

TEST_P(TransactionPair, EveryFaultLeavesTheRowInBothStoragesOrInNeither) {
  TRef<TFakeksServer> server = NodeServer("node1");
  int32_t id = 100;
  for (const TFault& fault : Table()) {
    ++id;
    SCOPED_TRACE(fault.Label);
    // The point of the hook fails the commit where the drivers inject nothing.
    SetDriverFaults(Faults(fault.DriverFaults));
    const std::string point = fault.HookPoint;
    if (fault.DriverFaults.empty())
      TServerTransaction::SetCommitHook([point](const char* name, int32_t index) {
        const std::string here = index < 0 ? std::string(name) : std::string(name) + ":" + std::to_string(index);
        if (here == point) throw Exception("the node fails at " + here);
      });
    std::string error;
    try {
      InsertEverywhere(*server, fStorages, id, GetParam().InTurns);
    } catch (const std::exception& e) {
      error = e.what();
    }
    SetDriverFaults("");
    TServerTransaction::SetCommitHook(nullptr);
    EXPECT_NE(error, "") << "the commit did not fail";
    if (fault.Committed) {
      EXPECT_NE(error.find(" is committed; "), std::string::npos) << error;
    }
    ASSERT_TRUE(fDecisions->WaitIdle(60000));
    EXPECT_TRUE(Outcome(id, fault.Committed));
    EXPECT_TRUE(NothingPrepared("ks_"));
    EXPECT_TRUE(fDecisions->Pending().empty());
  }
}

TEST_P(TransactionPair, AProcessKilledAtEachPointIsDecidedByTheRecoveryOfTheNextStart) {
  TRef<TFakeksServer> node = NodeServer("node2");  // the child's node
  // A prepared transaction of another node, which the recovery leaves alone.
  const TRef<IStorage> foreign = fStorages[static_cast<size_t>(Preparing())];
  const std::string foreignId = "ks_OTHER_node9_" + std::to_string(++gDatabases) + "_0";
  {
    TRef<IDataDriverTransaction> t =
        Supports<IServerDataStorage>(foreign->GetDataStorage())->AcquireTransaction(nullptr);
    t->StartDistributed();
    t->ExecuteSQL("insert into KST (ID, NAME) values (1, 'foreign')", nullptr);
    t->TryCommit(foreignId);
  }
  int32_t id = 200;
  for (const TFault& fault : Table()) {
    ++id;
    SCOPED_TRACE(fault.Label + ", killed at " + fault.HookPoint);
    const std::string folder = fDir.Path() + "/child" + std::to_string(id);
    std::vector<std::string> args{GetParam().InTurns ? "turns" : "run", fault.HookPoint, std::to_string(id), folder};
    for (const TDatabase* db : {fFirst.get(), fSecond.get()}) args.push_back(db->Settings().Text());
    std::vector<int64_t> backends;
    for (const TRef<IStorage>& s : fStorages) backends.push_back(ClientBackends(s));
    const int status = RunChild(args, "");
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended with status " << status;
    // The storages prepare side by side: a kill after one prepare can come while the other's is
    // still running on its server. The next start comes after the old process's backends ended.
    AwaitClientBackends(fStorages, backends);

    // Decided, and killed before phase 2: only the recovery can commit what the storage prepared.
    if (fault.HookPoint == "decided") {
      EXPECT_EQ(Rows(fStorages[static_cast<size_t>(Preparing())], id), 0);
    }
    // The next start of the child's node, whose folder holds its identifier.
    TTransactionDecisions restarted(folder);
    const std::string prefix = GlobalIdPrefix(node->GetSystemId(), restarted.NodeId());
    restarted.Recover(fStorages, prefix);
    ASSERT_TRUE(restarted.WaitIdle(60000));
    EXPECT_TRUE(Outcome(id, fault.Committed));
    EXPECT_TRUE(NothingPrepared(prefix));
    EXPECT_TRUE(restarted.Pending().empty());
  }
  EXPECT_EQ(PreparedIds(foreign, "ks_OTHER_"), std::vector<std::string>{foreignId});
  Supports<IServerDataStorage>(foreign->GetDataStorage())->AcquireTransaction(nullptr)->RollbackPrepared(foreignId);
  EXPECT_TRUE(NothingPrepared("ks_"));
}

#ifdef KS_TRANSACTION_PAIRS_POSTGRES
INSTANTIATE_TEST_SUITE_P(Pairs, TransactionPair,
                         ::testing::Values(TPair{"sqlite", "pg"}, TPair{"pg", "pg"}, TPair{"sqlite", "pgnone"},
                                           TPair{"pg", "pgnone"}, TPair{"sqlite", "pg", true}, TPair{"pg", "pg", true},
                                           TPair{"pgnone", "sqlite", true}, TPair{"sqlite", "pgnone", true}),
                         PairName);

TEST(TransactionPairs, TwoStoragesWithoutPreparedTransactionsAreRefusedAndKeepNothing) {
  TTempDir dir("pairs");
  UseFaultDrivers();
  TTransactionDecisions::SetCurrent(std::make_shared<TTransactionDecisions>(dir.Path() + "/decisions"));
  {
    TDatabase a("pgnone", dir.Path(), "N0"), b("pgnone", dir.Path(), "N1");
    std::vector<TRef<IStorage>> storages{OpenStorage(a.Settings()), OpenStorage(b.Settings())};
    for (const TRef<IStorage>& s : storages) CreateTable(s);
    TRef<TFakeksServer> server = NodeServer("node1");
    EXPECT_THROW(InsertEverywhere(*server, storages, 1), EServerError);
    for (const TRef<IStorage>& s : storages) EXPECT_EQ(Rows(s, 1), 0) << s->GetName();
  }
  TTransactionDecisions::SetCurrent(nullptr);
  ResetEnvironment({});
}

#else
INSTANTIATE_TEST_SUITE_P(Pairs, TransactionPair,
                         ::testing::Values(TPair{"sqlite", "sqlite"}, TPair{"sqlite", "sqlite", true}), PairName);

TEST(TransactionPairs, TheFirstTransactionOfAProcessHasTheIdTwo) {
  TTempDir dir("first");
  const std::string output = dir.Path() + "/out";
  const int status = RunChild({"first"}, output);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(output);
  std::string id, name;
  in >> id >> name;
  EXPECT_EQ(id, "2");
  EXPECT_EQ(name, "2");
}

TEST(TransactionPairs, AnExplicitRunOnOneSQLiteStorageCommitsWithoutAPrepareOrADecision) {
  TTempDir dir("pairs");
  UseFaultDrivers();
  const std::string decisions = dir.Path() + "/decisions";
  TTransactionDecisions::SetCurrent(std::make_shared<TTransactionDecisions>(decisions));
  {
    TDatabase a("sqlite", dir.Path(), "P0");
    const TRef<IStorage> storage = OpenStorage(a.Settings());
    CreateTable(storage);
    TRef<TFakeksServer> server = NodeServer("node1");
    TRef<TFakeServerSession> session = MakeRef<TFakeServerSession>(1);
    session->OpenTransactions = TRef<ITransactions>(MakeRef<TServerTransactions>().get());
    TRef<TServerTransaction> t =
        MakeRef<TServerTransaction>(TRef<IksServer>(server.get()), TRef<IServerSession>(session.get()), TRef<ILog>());
    t->Start();
    t->ExecuteSQL({storage}, "insert into KST (ID, NAME) values (1, 'a')", TRef<IParameters>());
    t->ExecuteSQL({storage}, "insert into KST (ID, NAME) values (2, 'b')", TRef<IParameters>());
    t->Commit();
    EXPECT_EQ(Rows(storage, 1), 1);
    EXPECT_EQ(Rows(storage, 2), 1);
    EXPECT_TRUE(PreparedIds(storage, "").empty());
    TRef<IData> tables = Supports<IServerDataStorage>(storage->GetDataStorage())
                             ->AcquireTransaction(nullptr)
                             ->ExecuteSQL("select count(*) as N from sqlite_master where name = 'KS$DECISION'", nullptr);
    ASSERT_TRUE(tables);
    EXPECT_EQ(VarToInt64(tables->GetValue(0, 0)), 0);
    // Beside the database only its own files: no saved prepared run.
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
      if (entry.is_regular_file()) files.push_back(entry.path().filename().string());
    for (const std::string& file : files)
      EXPECT_EQ(file.rfind(std::filesystem::path(a.Settings().Database).filename().string(), 0), 0u) << file;
    // The decisions were never asked for: their file is not even made.
    EXPECT_FALSE(std::filesystem::exists(decisions + "/decisions.log"));
    EXPECT_TRUE(TTransactionDecisions::Current()->Pending().empty());
  }
  TTransactionDecisions::SetCurrent(nullptr);
  ResetEnvironment({});
}

TEST(TransactionPairs, ReadsOfTwoSQLiteStoragesMergeAndExistsReadsOneRecordEach) {
  TTempDir dir("pairs");
  UseFaultDrivers();
  TDatabase a("sqlite", dir.Path(), "R0"), b("sqlite", dir.Path(), "R1");
  std::vector<TRef<IStorage>> storages{OpenStorage(a.Settings()), OpenStorage(b.Settings())};
  for (const TRef<IStorage>& s : storages) CreateTable(s);
  TRef<TFakeksServer> server = NodeServer("node1");
  TTransactionDecisions::SetCurrent(std::make_shared<TTransactionDecisions>(dir.Path() + "/decisions"));
  TRef<TFakeServerSession> session = MakeRef<TFakeServerSession>(1);
  auto transaction = [&] {
    return MakeRef<TServerTransaction>(TRef<IksServer>(server.get()), TRef<IServerSession>(session.get()),
                                       TRef<ILog>());
  };
  EXPECT_FALSE(transaction()->Query(storages, "KST", "", false)->Exists());
  transaction()->ExecuteSQL({storages[0]}, "insert into KST (ID, NAME) values (1, 'a'), (2, 'b')", TRef<IParameters>());
  transaction()->ExecuteSQL({storages[1]}, "insert into KST (ID, NAME) values (3, 'c'), (4, 'd'), (5, 'e')",
                            TRef<IParameters>());
  TRef<IData> all = transaction()->ExecuteSQL(storages, "select ID, NAME from KST order by ID", TRef<IParameters>());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->GetRecordsCount(), 5);
  EXPECT_EQ(VarToInt64(all->GetValue(4, 0)), 5);
  // Exists reads one record of the first storage's result, which it answers by.
  TRef<TServerTransaction> t = transaction();
  TRef<TServerTransaction::TQuery> q =
      MakeRef<TServerTransaction::TQuery>(t, TRef<ISession>(session.get()), storages, "KST", "", false);
  EXPECT_TRUE(q->Exists());
  std::vector<TRef<IData>> one =
      transaction()->Query({storages[1]}, "KST", "", false)->Limit(1)->Select(std::vector<std::string>{"*"});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]->GetRecordsCount(), 1);
  storages.clear();
  TTransactionDecisions::SetCurrent(nullptr);
  ResetEnvironment({});
}
#endif

}  // namespace
}  // namespace kestrova::test
