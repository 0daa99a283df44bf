// Drivers.SQLite.Concurrency.test.cpp - many writers of one process on one SQLite file at once:
// transactions that commit or roll back and single statements outside a transaction, each on a
// connection of its own, all queue for the file's turn and none waits past the time-out. The
// writers share the flushes of the file's log: a commit that a failed flush should have covered
// reports the failure, in whichever way it committed.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DriverTest.h"
#include "TestTempDir.h"

namespace kestrova::test {
namespace {

TRef<TDataDriver> OpenSQLite(const std::string& name, const std::string& library = DriverPath("kestrova.sqlite")) {
  return MakeRef<TDataDriver>(library, name, "", "", "", "UTF8", true, 2, "", std::function<void()>());
}

// The driver built to fail on request, and its request entry.
const std::string kFaultDriver = std::string(KS_FAULT_DRIVERS_DIR) + "/kestrova.sqlite";

// The library stays loaded from here on: unloaded between two sessions, it would forget the faults.
void SetFaults(const std::string& faults) {
  static void* const handle = dlopen((kFaultDriver + ".so").c_str(), RTLD_NOW);
  if (!handle) throw std::runtime_error(dlerror());
  auto set = reinterpret_cast<void (*)(const char*)>(dlsym(handle, "SetDriverFaults"));
  if (!set) throw std::runtime_error("the driver was built without faults");
  set(faults.c_str());
}

// What a call that the test made fail reports.
constexpr char kInjected[] = "The test made this call fail";

// The log's flushes fail on request, on databases of the test's own folder.
class SQLiteLogSync : public ::testing::Test {
protected:
  ~SQLiteLogSync() override { SetFaults(""); }
  // A new database file of the folder, made through the driver that fails on request, with a table.
  std::string NewDatabase(const std::string& file, const std::string& createTable) {
    const std::string db = fDir.Path() + "/" + file;
    TSession s(OpenSQLite(db, kFaultDriver));
    EXPECT_EQ(s.Exec(createTable).Error, "");
    return db;
  }

private:
  TTempDir fDir{"sqlite"};
};

TEST(SQLiteWriters, ManyWritersOfOneProcessAllGetTheirTurn) {
  TTempDir dir("sqlite");
  const std::string db = dir.Path() + "/test.db";
  {
    TSession s(OpenSQLite(db));
    ASSERT_EQ(s.Exec("create table W (T integer, N integer)").Error, "");
  }
  constexpr int kThreads = 12, kEach = 40;
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      TSession s(OpenSQLite(db));
      for (int n = 0; n < kEach && errors[t].empty(); ++n) {
        const TParams row = {TParam::Int32("T", t), TParam::Int32("N", n)};
        const std::string insert = "insert into W (T, N) values (:T, :N)";
        switch (n % 4) {
          case 0:  // a single statement outside a transaction
            errors[t] = s.Exec(insert, row).Error;
            break;
          case 1:  // a transaction rolled back: its row is written again, committed, in the next one
            if (!s.Start() || !s.Exec(insert, row).Error.empty() || !s.Rollback()) errors[t] = s.Error();
            if (!s.Start() || !s.Exec(insert, row).Error.empty() || !s.Phase2()) errors[t] = s.Error();
            break;
          default:
            if (!s.Start() || !s.Exec(insert, row).Error.empty() || !s.Phase2()) errors[t] = s.Error();
        }
      }
    });
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "writer " << t;
  TSession reader(OpenSQLite(db));
  TRows rows = reader.Exec("select count(*), count(distinct T * 1000 + N) from W");
  ASSERT_EQ(rows.Error, "");
  EXPECT_EQ(rows.Rows[0][0].AsInt(), kThreads * kEach);
  EXPECT_EQ(rows.Rows[0][1].AsInt(), kThreads * kEach);
}

TEST_F(SQLiteLogSync, EveryWayOfCommittingReportsAFailedFlushOfTheLog) {
  const std::string db = NewDatabase("flush.db", "create table F (N integer primary key)");
  // Each way commits one row; with the flush failing it must not report success.
  auto prepared = [](int n) { return "ks_flush_" + std::to_string(1000 + n); };
  struct TWay {
    const char* Name;
    std::function<std::string(TSession&, int)> Commit;  // the error it reports, empty for none
  };
  auto row = [](int n) { return TParams{TParam::Int32("N", n)}; };
  const std::vector<TWay> ways = {
      {"a statement outside a transaction",
       [&](TSession& s, int n) { return s.Exec("insert into F (N) values (:N)", row(n)).Error; }},
      {"a transaction's commit",
       [&](TSession& s, int n) {
         if (!s.Start() || !s.Exec("insert into F (N) values (:N)", row(n)).Error.empty()) return s.Error();
         return s.Phase2() ? std::string() : s.Error();
       }},
      {"a commit statement",
       [&](TSession& s, int n) {
         if (!s.Start() || !s.Exec("insert into F (N) values (:N)", row(n)).Error.empty()) return s.Error();
         return s.Exec("commit").Error;
       }},
      {"a prepared transaction's commit",
       [&](TSession& s, int n) {
         if (!s.StartDistributed() || !s.Exec("insert into F (N) values (:N)", row(n)).Error.empty() ||
             !s.Prepare(prepared(n)))
           return s.Error();
         return s.Phase2() ? std::string() : s.Error();
       }},
  };
  TSession s(OpenSQLite(db, kFaultDriver));
  TSession reader(OpenSQLite(db, kFaultDriver));
  int n = 0;
  for (const TWay& way : ways) {
    SCOPED_TRACE(way.Name);
    SetFaults("SyncLog@flush.db");
    EXPECT_EQ(way.Commit(s, ++n), kInjected);
    SetFaults("");
    // The row is written all the same (the flush came after the commit), and the connection
    // goes on writing.
    EXPECT_EQ(reader.Exec("select count(*) from F where N = " + std::to_string(n)).Rows.at(0).at(0).AsInt(), 1);
    EXPECT_EQ(way.Commit(s, ++n), "");
  }
  // What the prepared transaction saved stays while its commit is not known to be on disk; its
  // commit by id then finds its marker and drops it.
  const TRows left = s.Prepared("ks_flush_");
  ASSERT_EQ(left.Rows.size(), 1u);
  EXPECT_EQ(left.Rows[0][0].Text, prepared(n - 1));
  TSession other(OpenSQLite(db, kFaultDriver));
  EXPECT_TRUE(other.CommitPrepared(prepared(n - 1))) << other.Error();
  EXPECT_EQ(other.Prepared("ks_flush_").Rows.size(), 0u);
}

TEST_F(SQLiteLogSync, WritersWaitingForAFailedFlushAllReportItAndNoneHangs) {
  const std::string db = NewDatabase("shared.db", "create table W (T integer, N integer)");
  SetFaults("SyncLog@shared.db");
  constexpr int kThreads = 8, kEach = 10;
  std::vector<int> succeeded(kThreads, 0), failed(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      TSession s(OpenSQLite(db, kFaultDriver));
      for (int n = 0; n < kEach; ++n) {
        if (!s.Start() ||
            !s.Exec("insert into W (T, N) values (:T, :N)", {TParam::Int32("T", t), TParam::Int32("N", n)})
                 .Error.empty()) {
          ADD_FAILURE() << "writer " << t << ": " << s.Error();
          return;
        }
        ++(s.Phase2() ? succeeded : failed)[static_cast<size_t>(t)];
      }
    });
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(succeeded[t], 0) << "writer " << t;
    EXPECT_EQ(failed[t], kEach) << "writer " << t;
  }
}

}  // namespace
}  // namespace kestrova::test
