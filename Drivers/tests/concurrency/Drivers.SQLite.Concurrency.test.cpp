// Drivers.SQLite.Concurrency.test.cpp - many writers of one process on one SQLite file at once:
// transactions that commit or roll back and single statements outside a transaction, each on a
// connection of its own, all queue for the file's turn and none waits past the time-out.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "DriverTest.h"
#include "TestTempDir.h"

namespace kestrova::test {
namespace {

TRef<TDataDriver> OpenSQLite(const std::string& name) {
  return MakeRef<TDataDriver>(DriverPath("kestrova.sqlite"), name, "", "", "", "UTF8", true, 2, "",
                              std::function<void()>());
}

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

}  // namespace
}  // namespace kestrova::test
