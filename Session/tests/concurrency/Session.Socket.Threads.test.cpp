// Session.Socket.Threads.test.cpp - one session shared by four threads while the test server
// pushes messages and subscribers come and go: requests never interleave on the wire (each
// answer reaches its own sender), every message reaches the subscriber that stays, once and in
// order; four threads start, commit and look up their own transactions in the session's one
// list; and ThreadSanitizer reports nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Common.Exception.h"
#include "Common.MainThread.h"
#include "Common.RequestConsts.h"
#include "Common.ServerMessage.h"
#include "Session.Socket.h"
#include "Socket.ClientConnection.h"
#include "TestSessionTarget.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// Runs one logged-in session under load from several threads and compares what came back with what
// was sent. In the first test worker threads send requests, one thread pushes messages through the
// server and another subscribes and unsubscribes, while the main thread runs the deliveries that
// fill each listener's Texts. The second test opens nested transactions and looks them up by ID.
// Worker threads report only through atomic counters, and the checks on the totals follow the
// joins.
class TListener : public TInterfacedObject, public IOnServerMessage {
public:
  void IOnServerMessage_OnServerMessage(const TRef<ISession>&, const TRef<IServerMessage>& msg) override {
    Texts.push_back(msg->Message());
  }
  // Touched on the main thread only.
  std::vector<std::string> Texts;
};

TEST(SessionThreads, FourThreadsShareOneSessionWhileMessagesArriveAndSubscribersComeAndGo) {
  SocketTransferTimeout.store(20000);
  auto target = test::MakeSessionTarget();
  test::TTestSessionServer* server = target->Server();
  // A target without the in-process test server, such as the node target, returns null here and
  // cannot give the canned answers used below.
  if (!server) GTEST_SKIP() << "needs the test server's answers";
  // Each post is answered with an error that names the session it asked for.
  server->SetResponder(TRequests::Message, [](const test::TReceivedRequest& request, test::TCannedAnswer& answer) {
    // The text is built from the request's own parameter, so an answer handed to the wrong thread
    // would name another ID.
    const std::string text = "session " + std::to_string(VarToInt64(request.Value("session")));
    answer.Error = EServerError("TTestSessionServer", "Message", 0, esError, text).Data()->Text();
  });
  TRef<TClientSession> session = MakeRef<TClientSession>();
  target->Configure(*session);
  TRef<TListener> staying = MakeRef<TListener>(), twice = MakeRef<TListener>();
  TRef<ISessionEventDispatcher> dispatcher = session->GetEventDispatcher();
  dispatcher->Subscribe(TRef<IInterface>(staying.get()));
  // Two threads subscribe one listener at the same moment: it is subscribed once.
  {
    // Both threads spin on this flag, so their Subscribe calls start as close together as
    // possible.
    std::atomic<bool> go{false};
    auto subscribe = [&] {
      while (!go.load()) std::this_thread::yield();
      dispatcher->Subscribe(TRef<IInterface>(twice.get()));
    };
    std::thread a(subscribe), b(subscribe);
    go.store(true);
    a.join();
    b.join();
  }
  session->GranteeLogin(target->Address(), target->UserName(), target->Password(), "computer-1", "uid-1",
                        "kes.trova.cmd");
  // Turned on once both listeners are subscribed and before the pushing thread exists, so each can
  // be held to the full list.
  session->SetEnableServerMessages(true);

  constexpr int kThreads = 4, kRequests = 60, kPushes = 80;
  // Counts the request threads plus the pushing and the subscribing one, 6 in all; each takes one
  // off as it ends.
  std::atomic<int> wrong{0}, running{kThreads + 2};
  std::vector<std::string> pushed;
  // Numbered texts make a lost, repeated or reordered message show up in the comparison.
  for (int p = 0; p < kPushes; ++p) pushed.push_back("push " + std::to_string(p));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRequests; ++r) {
        // With fewer than 1000 requests per thread no two IDs are equal: thread 3 uses 3000 to
        // 3059.
        const int64_t id = t * 1000 + r;
        try {
          session->EndSession(id);
          // Every answer is an error, so a normal return is itself a failure.
          ++wrong;
        } catch (const EServerError& error) {
          if (error.Message() != "session " + std::to_string(id)) ++wrong;
        } catch (...) {
          // An exception that left the thread function would end the whole process, so it is
          // counted instead.
          ++wrong;
        }
      }
      --running;
    });
  threads.emplace_back([&] {
    for (const std::string& text : pushed) {
      while (!server->Push(MakeRef<TServerMessage>(100002, text).get())) std::this_thread::sleep_for(1ms);
      // The reference points into the vector, so the address difference is the index: messages 0
      // to 39 are spaced out, 40 to 79 follow without this pause.
      if (&text - &pushed[0] < kPushes / 2) std::this_thread::sleep_for(1ms);
    }
    --running;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      TRef<TListener> passing = MakeRef<TListener>();
      dispatcher->Subscribe(TRef<IInterface>(passing.get()));
      // The repeated call adds no second subscription, so one Unsubscribe follows.
      dispatcher->Subscribe(TRef<IInterface>(passing.get()));
      std::this_thread::yield();
      dispatcher->Unsubscribe(TRef<IInterface>(passing.get()));
    }
    --running;
  });
  // The main thread pumps: the timer's polls and every delivery run here.
  const auto end = std::chrono::steady_clock::now() + 60s;
  // Pumping goes on after the threads end, since pushed messages may still await delivery; the
  // time limit lets a lost message end in a failed check.
  while ((running.load() > 0 || twice->Texts.size() < pushed.size()) && std::chrono::steady_clock::now() < end)
    CheckSynchronize(5);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(staying->Texts, pushed);
  EXPECT_EQ(twice->Texts, pushed);
  // 4 * 60 = 240 requests: one sent twice or not at all would change the count.
  EXPECT_EQ(server->Received(TRequests::Message).size(), size_t(kThreads * kRequests));
  std::string faults;
  for (const std::string& f : server->Faults()) faults += f + "\n";
  EXPECT_EQ(faults, "");
  session->SetEnableServerMessages(false);
  session = nullptr;
  // Runs what is still queued for the main thread until a call finds nothing more.
  while (CheckSynchronize(0)) {
  }
  SocketTransferTimeout.store(SocketTransferTimeoutDefault);
}

TEST(SessionThreads, FourThreadsStartCommitAndFindTheirOwnTransactionsInTheSessionsList) {
  SocketTransferTimeout.store(20000);
  auto target = test::MakeSessionTarget();
  TRef<TClientSession> session = MakeRef<TClientSession>();
  target->Configure(*session);
  session->GranteeLogin(target->Address(), target->UserName(), target->Password(), "computer-1", "uid-1",
                        "kes.trova.cmd");
  constexpr int kThreads = 4, kRounds = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      TRef<ITransactions> list = session->Transactions();
      for (int r = 0; r < kRounds; ++r) {
        try {
          TRef<ITransaction> transaction = session->AcquireTransaction();
          transaction->Start();
          const int64_t id = transaction->ID();
          if (list->GetByID(id).get() != transaction.get()) ++wrong;
          // A second Start on the open transaction nests it, so two ends are needed to close it.
          transaction->Start();
          transaction->Commit();
          // The inner Commit must leave the transaction open and listed.
          if (list->GetByID(id).get() != transaction.get() || !transaction->InTransaction()) ++wrong;
          // Each thread has at most one transaction open, its own among them here, so the count
          // lies between 1 and 4.
          if (list->Count() < 1 || list->Count() > kThreads) ++wrong;
          // Odd rounds commit and even ones roll back, so both ways of ending must take the
          // transaction off the list.
          if (r % 2) {
            transaction->Commit();
          } else {
            transaction->Rollback();
          }
          if (list->GetByID(id) || transaction->InTransaction()) ++wrong;
        } catch (...) {
          ++wrong;
        }
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(session->Transactions()->Count(), 0);
  if (test::TTestSessionServer* server = target->Server()) {
    // 4 * 40 = 160 although Start is called 320 times: the nested Start sends no request.
    EXPECT_EQ(server->Received(TRequests::TransactionStart).size(), size_t(kThreads * kRounds));
    EXPECT_TRUE(server->OpenTransactions().empty());
    std::string faults;
    for (const std::string& f : server->Faults()) faults += f + "\n";
    EXPECT_EQ(faults, "");
  }
  session = nullptr;
  SocketTransferTimeout.store(SocketTransferTimeoutDefault);
}

}  // namespace
}  // namespace kestrova
