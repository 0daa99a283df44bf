// Server.Service.Document.Concurrency.test.cpp - two sessions of different users competing for one
// document on a system database of the backend's real driver, on both paths of the version cycle:
// of two check-outs at the same moment exactly one wins, of two check-ins of the holder exactly
// one checks in.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "DocumentServices.h"

namespace kestrova {
namespace {

using test::Id;
using test::TCaller;

class DocumentsCompeting : public test::DocumentServicesTest {
protected:
  static std::string Root(const TRef<TFakeDataClass>& cls) { return cls->GetRootClass()->GetName(); }
  std::vector<TRef<TFakeDataClass>> Both() { return {fDocs, fReports}; }
};

TEST_F(DocumentsCompeting, OfTwoSessionsCompetingForOneDocumentExactlyOneWinsEveryRound) {
  const char* taken = "Cannot check-out the document because it has been already checked out by another user.";
  const char* done = "Document was already checked-in.";
  TRef<TServerSession> owner = Session(TCaller::Owner);
  int n = 10000;
  for (const TRef<TFakeDataClass>& cls : Both()) {
    SCOPED_TRACE(cls->GetName());
    const std::string root = Root(cls);
    for (int round = 0; round < 50; ++round) {
      const std::string id = Id(++n);
      AddDocument(owner, TRef<IDataClass>(cls.get()), id, true, {{"a.txt", "a"}});
      // Two users check out at once.
      const std::vector<TRef<TServerSession>> racers{Session(TCaller::Owner), Session(TCaller::User)};
      std::vector<std::string> outcome(2);
      std::latch start(2);
      std::vector<std::thread> threads;
      for (size_t k = 0; k < 2; ++k)
        threads.emplace_back([&, k] {
          start.arrive_and_wait();
          outcome[k] = Refusal([&] {
                         Run(racers[k], [&](TDocumentService& d, const TRef<ITransaction>& t) {
                           d.DocumentCheckOut(t, TRef<IDataClass>(cls.get()), id, id, Id(500000 + n * 2 + k), "");
                         });
                       }).first;
        });
      for (std::thread& thread : threads) thread.join();
      ASSERT_EQ((outcome[0] == "no error") + (outcome[1] == "no error"), 1) << outcome[0] << " / " << outcome[1];
      const size_t winner = outcome[0] == "no error" ? 0 : 1;
      EXPECT_EQ(outcome[1 - winner], taken);
      EXPECT_EQ(CountOf(root + "$V", id), 2);
      // The holder checks in from two sessions at once.
      const std::string working = Id(500000 + n * 2 + static_cast<int>(winner));
      const TCaller holder = winner == 0 ? TCaller::Owner : TCaller::User;
      const std::vector<TRef<TServerSession>> holders{Session(holder), Session(holder)};
      std::latch again(2);
      threads.clear();
      for (size_t k = 0; k < 2; ++k)
        threads.emplace_back([&, k] {
          again.arrive_and_wait();
          outcome[k] = Refusal([&] {
                         Run(holders[k], [&](TDocumentService& d, const TRef<ITransaction>& t) {
                           d.DocumentCheckIn(t, TRef<IDataClass>(cls.get()), id, working, 1, 1, "");
                         });
                       }).first;
        });
      for (std::thread& thread : threads) thread.join();
      ASSERT_EQ((outcome[0] == "no error") + (outcome[1] == "no error"), 1) << outcome[0] << " / " << outcome[1];
      EXPECT_EQ(outcome[outcome[0] == "no error" ? 1 : 0], done);
      EXPECT_EQ(V2Str(ValueOf(root, id, "VER")), working);
    }
  }
}

}  // namespace
}  // namespace kestrova
