// Server.Sessions.test.cpp - the session list and the admission of requests: counting holders,
// finding a session by id, grantee and computer, expiry by the next acquisition, a release that
// removes the released session alone, and the server object's own admission on its list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common.Exception.h"
#include "FakeServerDeps.h"
#include "FakeSessionDeps.h"
#include "FakeksServer.h"
#include "NodeEnvironment.h"
#include "Server.Server.h"
#include "Server.Sessions.h"

namespace kestrova {
namespace {

// The day is fixed, and whole seconds are enough here, because the limit to the millisecond is a
// matter of the session itself.
TDateTime At(int hour, int minute, int second = 0) { return EncodeDateTime(2024, 3, 5, hour, minute, second, 0); }

class Admission : public ::testing::Test {
protected:
  void SetUp() override {
    fServer->Configuration->fSessionTimeout = 30;
    fServer->LockService = TRef<ILockService>(fLocks.get());
    fFake.Now = At(10, 0);
  }
  // An acquisition and its request's stamp, as the host makes them.
  TRef<IServerSession> Acquire(int64_t id, const std::string& grantee = "", const std::string& uid = "") {
    // The computer's name is the same for every acquisition, so only the id, the grantee and the
    // computer's uid can tell sessions apart.
    TRef<IServerSession> session = AcquireSession(*fSessions, id, grantee, "computer", uid);
    // Without this stamp the last request time would stay never set, and the next acquisition
    // would sweep the session away as expired.
    session->SetLastRequestAt(fFake.Now.load());
    return session;
  }
  void Login(const TRef<IServerSession>& session, const std::string& name, const std::string& uid) {
    // The list hands out interfaces, so the login goes through the concrete session class.
    dynamic_cast<TServerSession*>(session.get())->AssignGrantee({.Name = name, .ComputerUID = uid});
  }
  // Bare pointers in the order of the list let a test compare identity and order at once, without
  // adding references that would keep a session alive.
  std::vector<IServerSession*> Listed() {
    std::vector<IServerSession*> listed;
    for (int32_t i = 0; i < fSessions->Count(); ++i) listed.push_back(fSessions->Get(i).get());
    return listed;
  }

  TRef<TFakeksServer> fServer = MakeRef<TFakeksServer>();
  TRef<TFakeLockService> fLocks = MakeRef<TFakeLockService>();
  TFakeSessionDeps fFake;
  TRef<TServerSessions> fSessions = MakeRef<TServerSessions>(fServer.get(), fFake.Deps());
};

TEST_F(Admission, EachAcquisitionCountsAHolderAndTheLastReleaseRemovesTheSession) {
  TRef<IServerSession> first = Acquire(1);
  TRef<IServerSession> second = Acquire(1);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(first->GetGranteesReferenceCount(), 2);
  // Both references point to one session with two holders, so this release lowers the count to 1
  // and the session stays listed.
  ReleaseSession(fSessions.get(), second);
  EXPECT_EQ(first->GetGranteesReferenceCount(), 1);
  EXPECT_EQ(Listed(), std::vector<IServerSession*>{first.get()});
  ReleaseSession(fSessions.get(), first);
  EXPECT_EQ(first->GetGranteesReferenceCount(), 0);
  EXPECT_TRUE(Listed().empty());
  // The record locks go with the session once nothing holds it.
  EXPECT_TRUE(fLocks->Unlocked().empty());
  // Leaving the list did not end the session, because the test still refers to it twice. Only when
  // both references are dropped does it go, and its locks with it.
  first = nullptr;
  second = nullptr;
  EXPECT_EQ(fLocks->Unlocked(), std::vector<int64_t>{1});
}

TEST_F(Admission, ASessionIsFoundByIdGranteeInAnyCaseAndComputer) {
  TRef<IServerSession> alice = Acquire(5);
  Login(alice, "Alice", "UID-1");
  // Grantee and computer uid match in any case, but all three values must agree. An empty grantee
  // and uid are values like others and don't find alice's session.
  const struct {
    int64_t ID;
    const char* Grantee;
    const char* UID;
    bool Same;
  } cases[] = {{5, "Alice", "UID-1", true}, {5, "alice", "uid-1", true},
               {5, "ALICE", "UID-1", true}, {5, "Alice", "UID-2", false},
               {5, "bob", "UID-1", false},  {6, "Alice", "UID-1", false},
               {5, "", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Grantee) + " " + c.UID + " " + std::to_string(c.ID));
    TRef<IServerSession> found = Acquire(c.ID, c.Grantee, c.UID);
    EXPECT_EQ(found.get() == alice.get(), c.Same);
    if (!c.Same) {
      EXPECT_EQ(found->ID(), c.ID);
    }
    // A match had raised alice's count from 1 to 2, and this lowers it again. A miss had made a
    // new session with one holder, which leaves the list here, so each case starts with alice
    // alone.
    ReleaseSession(fSessions.get(), found);
  }
  EXPECT_EQ(alice->GetGranteesReferenceCount(), 1);
  EXPECT_EQ(Listed(), std::vector<IServerSession*>{alice.get()});
}

TEST_F(Admission, AReleaseRemovesTheReleasedSessionAloneNotAnotherOfTheSameId) {
  TRef<IServerSession> one = Acquire(3);
  Login(one, "alice", "UID-1");
  // The uid differs, so a second session with the same id 3 is made. Removing by id at the release
  // would take both.
  TRef<IServerSession> other = Acquire(3, "alice", "UID-2");
  ASSERT_NE(one.get(), other.get());
  ReleaseSession(fSessions.get(), other);
  EXPECT_EQ(Listed(), std::vector<IServerSession*>{one.get()});
  EXPECT_EQ(Acquire(3, "alice", "UID-1").get(), one.get());
}

TEST_F(Admission, AReleaseOfNoneChangesNothingAndOneAfterTheStopOnlyCounts) {
  TRef<IServerSession> session = Acquire(4);
  ReleaseSession(fSessions.get(), nullptr);
  EXPECT_EQ(Listed(), std::vector<IServerSession*>{session.get()});
  EXPECT_EQ(session->GetGranteesReferenceCount(), 1);
  // Without a list there is nothing to remove the session from, but its count of holders still
  // goes from 1 to 0.
  ReleaseSession(nullptr, session);
  EXPECT_EQ(session->GetGranteesReferenceCount(), 0);
}

TEST_F(Admission, AnIdleSessionIsRemovedByTheNextAcquisitionOfAnySessionEvenWhileHeld) {
  TRef<IServerSession> idle = Acquire(1);
  TRef<IServerSession> busy = Acquire(2);
  busy->BeginRequest();
  // Exactly 30 minutes after the stamps of 10:00 nothing is expired, so the new session 3 joins
  // the other two.
  fFake.Now = At(10, 30);
  Acquire(3);
  EXPECT_EQ(Listed().size(), 3u);
  fFake.Now = At(10, 30, 1);
  TRef<IServerSession> fresh = Acquire(3);
  // The request in flight keeps its session; the held, idle one left the list but stays usable.
  EXPECT_EQ(Listed(), (std::vector<IServerSession*>{busy.get(), fresh.get()}));
  // Expiry does not touch the count of holders: it removes the session from the list and leaves
  // the release to whoever holds it.
  EXPECT_EQ(idle->GetGranteesReferenceCount(), 1);
  EXPECT_EQ(idle->ID(), 1);
  // Idleness counts from the end of the request.
  busy->EndRequest();
  // The request of the busy session ended at 10:30:01. Session 3 is acquired again at 10:45 to
  // renew its stamp, so that it doesn't expire along with the busy one.
  fFake.Now = At(10, 45);
  Acquire(3);
  // Exactly 30 minutes after 10:30:01 the busy session is still listed; one second later it is
  // gone.
  fFake.Now = At(11, 0, 1);
  Acquire(3);
  EXPECT_EQ(Listed().size(), 2u);
  fFake.Now = At(11, 0, 2);
  EXPECT_EQ(Acquire(3).get(), fresh.get());
  EXPECT_EQ(Listed(), std::vector<IServerSession*>{fresh.get()});
  // A new acquisition of the id that expired makes a new session.
  EXPECT_NE(Acquire(1).get(), idle.get());
}

TEST_F(Admission, ASessionWhoseLastRequestTimeWasNeverSetGoesAtTheNextSweep) {
  // This calls the function directly and not the fixture's helper, so the session gets no stamp.
  TRef<IServerSession> unstamped = AcquireSession(*fSessions, 8, "", "computer", "");
  Acquire(9);
  // Session 9 is not stamped until its acquisition has returned, yet it survives the sweep that
  // this acquisition made.
  EXPECT_EQ(Listed().size(), 1u);
  EXPECT_EQ(Listed()[0]->ID(), 9);
  TRef<IServerSession> added = fSessions->Add(10);
  fSessions->DeleteExpired();
  EXPECT_EQ(Listed().size(), 1u);
  EXPECT_EQ(unstamped->ID(), 8);
}

TEST_F(Admission, DeleteRemovesEverySessionOfTheId) {
  // Add doesn't look for an existing session, so the list now holds two with id 1, and Delete has
  // to remove both.
  fSessions->Add(1);
  fSessions->Add(2);
  fSessions->Add(1);
  fSessions->Delete(1);
  ASSERT_EQ(fSessions->Count(), 1);
  EXPECT_EQ(fSessions->Get(0)->ID(), 2);
  // Sessions of the list are made with the list's server and parts.
  EXPECT_EQ(fSessions->Get(0)->GetServer(), static_cast<IksServer*>(fServer.get()));
  EXPECT_EQ(fSessions->Get(0)->ServerTime(), At(10, 0));
  EXPECT_EQ(fSessions->Get(0)->GetTimeout(), 30);
}

TEST(ServerAdmission, TheServerObjectAdmitsOnTheListItsStartMade) {
  TNodeEnvironment env;
  env.WriteFile(env.ConfigDir(), "node1.ksc", "[Server]\nName=alpha\nSessionTimeout=20\n");
  const TKSServerDeps built = TKSServerDeps::DefaultDeps();
  TKSServerDeps parts;
  // Only the parts that make the session list and the root session are taken from the defaults;
  // the others stay as a new set of parts has them.
  parts.CreateSessions = built.CreateSessions;
  parts.CreateRootSession = built.CreateRootSession;
  TKSServer server("node1", parts);
  // The session list is made by Start, so an acquisition before it raises an error.
  EXPECT_THROW(server.AcquireSession(1, "", "", ""), EServerError);
  server.Start();
  TRef<IServerSession> root = server.GetSession();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Grantee()->GetName(), "server");
  EXPECT_FALSE(root->GetEnableSecurity());
  TRef<IServerSession> session = server.AcquireSession(77, "", "pc", "");
  // The 20 comes from SessionTimeout in the configuration file written above.
  EXPECT_EQ(session->GetTimeout(), 20);
  EXPECT_TRUE(session->GetEnableSecurity());
  EXPECT_EQ(server.GetSessions()->Count(), 1);
  server.ReleaseSession(session);
  EXPECT_EQ(server.GetSessions()->Count(), 0);
  TRef<IServerSession> kept = server.AcquireSession(78, "", "pc", "");
  server.Stop();
  // A session held over the stop is released without its list.
  server.ReleaseSession(kept);
  // Stop came between acquisition and release, and the holder is still counted down to 0.
  EXPECT_EQ(kept->GetGranteesReferenceCount(), 0);
}

}  // namespace
}  // namespace kestrova
