// Server.Service.SystemStatistics.test.cpp - the list of logged-in sessions: who is listed (logged
// in, not expired, the asking administrator too), what an entry carries, and who may ask.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common.Exception.h"
#include "Common.UserStatistics.h"
#include "FakeSessionDeps.h"
#include "FakeksServer.h"
#include "Server.Service.SystemStatistics.h"
#include "Server.Sessions.h"

namespace kestrova {
namespace {

TDateTime At(int hour, int minute) { return EncodeDateTime(2024, 3, 5, hour, minute, 0, 0); }

class LoggedUsers : public ::testing::Test {
protected:
  void SetUp() override {
    fServer->Configuration->fSessionTimeout = 30;
    fServer->Sessions = TRef<IServerSessions>(fSessions.get());
    fFake.Now = At(10, 0);
    fRoot = MakeRef<TServerRootSession>(fServer.get(), fFake.Deps());
  }
  void TearDown() override { fServer->Sessions = nullptr; }
  // A session of the list with its last request at the time, logged in as the user when one is
  // named.
  TRef<TServerSession> Listed(int64_t id, const std::string& user, TDateTime lastRequest,
                              std::vector<std::string> groups = {}) {
    fSessions->Lock(false);
    TRef<IServerSession> added = fSessions->Add(id);
    fSessions->Unlock(false);
    auto* session = dynamic_cast<TServerSession*>(added.get());
    if (!user.empty())
      session->AssignGrantee({.ID = "ID-" + user, .Name = user, .Label = "Label of " + user,
                              .Computer = "PC-" + user, .ApplicationType = "kes.trova.dk",
                              .MemberOfNames = std::move(groups)});
    session->SetIPAddress("10.0.0." + std::to_string(id));
    session->SetLastRequestAt(lastRequest);
    return TRef<TServerSession>(session);
  }
  TRef<ILoggedUsers> Ask(const TRef<IServerSession>& asking) {
    return MakeRef<TSystemStatisticsService>(fServer.get(), asking)->GetLoggedUsers();
  }
  std::vector<std::string> Names(const TRef<ILoggedUsers>& users) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < users->Count(); ++i) names.push_back(users->Get(i)->GetUserName());
    return names;
  }

  TFakeSessionDeps fFake;
  TRef<TFakeksServer> fServer = MakeRef<TFakeksServer>();
  TRef<TServerSessions> fSessions = MakeRef<TServerSessions>(fServer.get(), fFake.Deps());
  TRef<TServerRootSession> fRoot;
};

TEST_F(LoggedUsers, OnlySessionsLoggedInAndNotExpiredAreListedTheAskerAmongThem) {
  TRef<TServerSession> admin = Listed(1, "carol", At(9, 59), {"admin"});
  TRef<TServerSession> alice = Listed(2, "alice", At(9, 40));
  Listed(3, "", At(9, 59));     // a connection that has not logged in yet
  Listed(4, "bob", At(9, 29));  // idle for more than its 30 minutes
  fFake.Now = At(9, 0);
  TRef<TServerSession> busy = Listed(5, "dave", At(9, 0));
  busy->BeginRequest();  // an hour-long request in flight keeps it from expiring
  fFake.Now = At(10, 0);
  EXPECT_EQ(Names(Ask(TRef<IServerSession>(admin.get()))), (std::vector<std::string>{"carol", "alice", "dave"}));
  busy->EndRequest();
}

TEST_F(LoggedUsers, AnEntryCarriesTheSessionAndItsGrantee) {
  TRef<TServerSession> alice = Listed(42, "alice", At(9, 50));
  alice->IncBytesReceived(1234);
  alice->IncBytesSent(56789);
  TRef<ILoggedUsers> users = Ask(TRef<IServerSession>(fRoot.get()));
  ASSERT_EQ(users->Count(), 1);
  TRef<ILoggedUserStatistics> entry = users->Get(0);
  EXPECT_EQ(entry->GetSID(), 42);
  EXPECT_EQ(entry->GetID(), "ID-alice");
  EXPECT_EQ(entry->GetUserName(), "alice");
  EXPECT_EQ(entry->GetLabel(), "Label of alice");
  EXPECT_EQ(entry->GetComputer(), "PC-alice");
  EXPECT_EQ(entry->GetIPAddress(), "10.0.0.42");
  EXPECT_EQ(entry->GetApplicationType(), "kes.trova.dk");
  EXPECT_EQ(entry->GetLastLoginAt(), At(10, 0));  // the login is the clock's now
  EXPECT_EQ(entry->GetLastRequestAt(), At(9, 50));
  EXPECT_EQ(entry->GetBytesReceived(), 1234u);
  EXPECT_EQ(entry->GetBytesSent(), 56789u);
}

TEST_F(LoggedUsers, OnlyAnAdministratorOrTheNodeMayAsk) {
  TRef<TServerSession> alice = Listed(2, "alice", At(9, 50), {"users"});
  TRef<TServerSession> root = Listed(3, "root", At(9, 50));
  EXPECT_THROW(Ask(TRef<IServerSession>(alice.get())), EAccessDenied);
  EXPECT_EQ(Ask(TRef<IServerSession>(root.get()))->Count(), 2);
  EXPECT_EQ(Ask(TRef<IServerSession>(fRoot.get()))->Count(), 2);
  // A service made without a session works for the node's own.
  fServer->Session = TRef<IServerSession>(fRoot.get());
  EXPECT_EQ(Ask(nullptr)->Count(), 2);
  fServer->Session = nullptr;
}

TEST_F(LoggedUsers, ANodeWithoutASessionListHasNobodyLoggedIn) {
  fServer->Sessions = nullptr;
  EXPECT_EQ(Ask(TRef<IServerSession>(fRoot.get()))->Count(), 0);
}

}  // namespace
}  // namespace kestrova
