// Server.Transaction.Concurrency.test.cpp - server transactions under many threads: sessions that
// commit across two storages and on one at once while others look their transactions up, and two
// requests on one transaction, of which one is served and the other waits, bounded, or is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Rtl.Unicode.h"
#include "TransactionTest.h"

namespace kestrova {
namespace {

using test::FakeDriverStorage;

TEST(ServerTransactionThreads, SessionsCommitAcrossStoragesWhileTheirTransactionsAreLookedUp) {
  test::TTransactionEnvironment env;
  constexpr int kSessions = 6, kRounds = 25;
  TRef<IStorage> A = FakeDriverStorage("A", 'W', kSessions), B = FakeDriverStorage("B", 'W', kSessions);
  std::vector<TRef<TFakeServerSession>> sessions;
  for (int s = 0; s < kSessions; ++s) {
    sessions.push_back(MakeRef<TFakeServerSession>(100 + s));
    sessions.back()->OpenTransactions = TRef<ITransactions>(MakeRef<TServerTransactions>().get());
  }
  std::atomic<bool> done{false};
  // Readers of the sessions' lists, as the requests of other connections look transactions up.
  std::thread reader([&] {
    while (!done.load()) {
      for (const TRef<TFakeServerSession>& s : sessions) {
        TRef<ITransactions> list = s->OpenTransactions;
        for (int32_t i = 0, n = list->Count(); i < n; ++i) {
          TRef<ITransaction> t;
          try {
            t = list->Get(i);
          } catch (const std::exception&) {
            continue;  // gone meanwhile
          }
          if (t) list->GetByID(t->ID());
        }
      }
    }
  });
  std::vector<std::future<std::string>> workers;
  for (int s = 0; s < kSessions; ++s) {
    workers.push_back(std::async(std::launch::async, [&, s]() -> std::string {
      TRef<IServerSession> session(sessions[static_cast<size_t>(s)].get());
      try {
        for (int round = 0; round < kRounds; ++round) {
          TRef<TServerTransaction> t =
              MakeRef<TServerTransaction>(TRef<IksServer>(env.Server.get()), session, TRef<ILog>());
          t->Start();
          t->ExecuteSQL({A, B}, "insert into T values (1)", TRef<IParameters>());
          t->ExecuteSQL({round % 2 ? A : B}, "insert into U values (1)", TRef<IParameters>());
          if (round % 5 == 4)
            t->Rollback();
          else
            t->Commit();
          // An implicit transaction of one storage beside them.
          MakeRef<TServerTransaction>(TRef<IksServer>(env.Server.get()), session, TRef<ILog>())
              ->ExecuteSQL({A}, "select 1", TRef<IParameters>());
        }
      } catch (const std::exception& e) {
        return e.what();
      }
      return "";
    }));
  }
  for (auto& w : workers) EXPECT_EQ(w.get(), "");
  done.store(true);
  reader.join();
  const int commits = kSessions * kRounds * 4 / 5, rollbacks = kSessions * kRounds / 5;
  for (const char* name : {"A", "B"}) {
    test::TFakeDatabase& db = env.Db(name);
    EXPECT_EQ(static_cast<int>(db.Committed.size()), commits) << name;
    EXPECT_EQ(db.PrepareCalls, commits) << name;
    EXPECT_TRUE(db.Prepared.empty()) << name;
    EXPECT_EQ(db.RollbackCalls, rollbacks) << name;
  }
  for (const TRef<TFakeServerSession>& s : sessions) EXPECT_EQ(s->OpenTransactions->Count(), 0);
  EXPECT_TRUE(env.Decisions->Pending().empty());
}

TEST(ServerTransactionThreads, ASecondRequestOnOneTransactionWaitsBoundedAndIsThenRefused) {
  test::TTransactionEnvironment env;
  TRef<IStorage> A = FakeDriverStorage("A");
  TRef<TServerTransaction> t = env.NewTransaction();
  t->Start();
  const int64_t id = t->ID();
  struct TWait {
    uint32_t Old = TServerTransaction::UseWait();
    ~TWait() { TServerTransaction::SetUseWait(Old); }
  } restore;

  // The request of another connection of the session finds the transaction by its id.
  auto post = [&] {
    TRef<ITransaction> same = env.Session->OpenTransactions->GetByID(id);
    return std::async(std::launch::async, [same] {
      try {
        same->ExecuteSQL({}, "select 1", TRef<IParameters>());
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
      return std::string();
    });
  };
  std::promise<void> held, release;
  std::thread first([&] {
    TServerTransaction::TUse use(*t);
    held.set_value();
    release.get_future().wait();
    t->ExecuteSQL({A}, "insert into T values (1)", TRef<IParameters>());
  });
  held.get_future().wait();
  TServerTransaction::SetUseWait(100);
  EXPECT_EQ(post().get(), "Transaction " + t->Name() + " is in use by another request");
  // A request that comes while the first still runs, with time to wait, is served after it.
  TServerTransaction::SetUseWait(30000);
  std::future<std::string> second = post();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.set_value();
  first.join();
  EXPECT_EQ(second.get(), "");
  t->Commit();
  EXPECT_EQ(env.Db("A").Statements, std::vector<std::u16string>{u"insert into T values (1)"});
}

}  // namespace
}  // namespace kestrova
