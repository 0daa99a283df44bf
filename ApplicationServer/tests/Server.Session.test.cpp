// Server.Session.test.cpp - the server session itself: expiry to the millisecond and requests in
// flight, the grantee and its cached group answers, server messages and their listeners, the root
// session, the service creator, transactions, the record locks dropped with the session, and what
// is not built yet.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.ServerMessage.h"
#include "FakeDataClass.h"
#include "FakeSessionDeps.h"
#include "FakeksServer.h"
#include "Server.Session.h"

namespace kestrova {
namespace {

// All times fall on one fixed day, so the tests differ only in the time of day and don't depend on
// the real clock.
TDateTime At(int hour, int minute, int second, int millisecond) {
  return EncodeDateTime(2024, 3, 5, hour, minute, second, millisecond);
}

// A listener of server messages that writes what it got, or raises.
class TListener : public TInterfacedObject, public IOnServerMessage {
public:
  // The vector belongs to the test and is held by reference, so it must outlive the listener.
  // Several listeners can share one vector, which then shows the order of delivery.
  TListener(std::vector<std::string>& seen, std::string name, bool raises = false)
      : fSeen(seen), fName(std::move(name)), fRaises(raises) {}
  void IOnServerMessage_OnServerMessage(const TRef<ISession>& session, const TRef<IServerMessage>& msg) override {
    // The entry is written before the raise, so a failing listener still shows that the message
    // reached it.
    fSeen.push_back(fName + ":" + msg->Message() + "@" + std::to_string(session->ID()));
    if (fRaises) throw Exception(fName + " fails");
  }

private:
  std::vector<std::string>& fSeen;
  std::string fName;
  bool fRaises;
};

// Something subscribed that does not listen to messages.
class TNotAListener : public TInterfacedObject {};

class ServerSession : public ::testing::Test {
protected:
  // The time-out is in minutes, as the expiry tests show. It and the lock service are set before a
  // test makes its first session.
  void SetUp() override {
    fServer->Configuration->fSessionTimeout = 30;
    fServer->LockService = TRef<ILockService>(fLocks.get());
  }
  // A caller that ignores the result drops the only reference returned, so the session can end
  // with that statement; the record lock test relies on this.
  TRef<TServerSession> NewSession(int64_t id = 7) { return MakeRef<TServerSession>(fServer.get(), id, fFake.Deps()); }

  // The server outlives the sessions, which the parts' transactions may hold.
  TRef<TFakeksServer> fServer = MakeRef<TFakeksServer>();
  // The fixture keeps its own reference, so it can still ask which sessions were unlocked after
  // the server's field is cleared.
  TRef<TFakeLockService> fLocks = MakeRef<TFakeLockService>();
  TFakeSessionDeps fFake;
};

// A session expires only when more than the time-out has passed. With 30 minutes and a last
// request at 10:00:00.000, it still lives at 10:30:00.000 and is expired at 10:30:00.001.
TEST_F(ServerSession, ExpiryComparesTheTimeOutToTheMillisecond) {
  TRef<TServerSession> session = NewSession();
  EXPECT_EQ(session->GetTimeout(), 30);
  session->SetLastRequestAt(At(10, 0, 0, 0));
  const struct {
    TDateTime Now;
    bool Expired;
  } cases[] = {
      {At(10, 29, 59, 999), false}, {At(10, 30, 0, 0), false}, {At(10, 30, 0, 1), true}, {At(11, 0, 0, 0), true}};
  for (const auto& c : cases) {
    // Expired takes the time from the session's clock, while ExpiredAt is given it; both must
    // agree on every case.
    fFake.Now = c.Now;
    EXPECT_EQ(session->Expired(), c.Expired) << FormatDateTime("hh:nn:ss.zzz", c.Now);
    EXPECT_EQ(session->ExpiredAt(c.Now), c.Expired);
  }
  // A last request time never set is long ago.
  EXPECT_TRUE(NewSession()->Expired());
}

TEST_F(ServerSession, ARequestInFlightKeepsTheSessionAndIdlenessCountsFromItsEnd) {
  TRef<TServerSession> session = NewSession();
  fFake.Now = At(9, 0, 0, 0);
  // The start of a request stamps the last request time and raises the count of requests in
  // flight.
  session->BeginRequest();
  EXPECT_EQ(session->GetLastRequestAt(), At(9, 0, 0, 0));
  EXPECT_EQ(session->GetRequestsInFlight(), 1);
  // Three hours pass, six times the time-out, yet the request still running keeps the session
  // alive.
  fFake.Now = At(12, 0, 0, 0);
  EXPECT_FALSE(session->Expired());
  // The end stamps the time again, so the 30 minutes run from 12:00 and not from the start at
  // 9:00.
  session->EndRequest();
  EXPECT_EQ(session->GetRequestsInFlight(), 0);
  EXPECT_EQ(session->GetLastRequestAt(), At(12, 0, 0, 0));
  fFake.Now = At(12, 30, 0, 0);
  EXPECT_FALSE(session->Expired());
  fFake.Now = At(12, 30, 0, 1);
  EXPECT_TRUE(session->Expired());
}

TEST_F(ServerSession, ANewSessionHasNoGranteeSecurityOnAndTheServersTimeOut) {
  fFake.Now = At(8, 15, 0, 0);
  // CreatedAt is compared with the real steady clock in milliseconds and not with the fake time,
  // so the lower bound is read from the same clock just before the session is made. Both may fall
  // in the same millisecond, hence the comparison with "greater or equal".
  const int64_t before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  TRef<TServerSession> session = NewSession(42);
  EXPECT_EQ(session->ID(), 42);
  EXPECT_GE(session->CreatedAt(), before);
  EXPECT_EQ(session->System(), "localhost");
  EXPECT_EQ(session->ServerTime(), At(8, 15, 0, 0));
  // The session is its own grantee. The cast is needed because the address of a base interface can
  // differ from that of the whole object.
  EXPECT_EQ(session->Grantee().get(), static_cast<ISessionGrantee*>(session.get()));
  EXPECT_EQ(session->Grantee()->GetName(), "");
  EXPECT_TRUE(session->GetEnableSecurity());
  // Making a session counts no holder, and its last request time of 0 stands for never set.
  EXPECT_EQ(session->GetGranteesReferenceCount(), 0);
  EXPECT_EQ(session->GetLastRequestAt(), 0);
  EXPECT_FALSE(session->GetDiagnostics());
  EXPECT_TRUE(session->Grantee()->GetEnabled());
  EXPECT_EQ(session->Grantee()->GetGranteeType(), 1);
  // Bytes are added to a running total for each direction: 10 and 5 give 15 sent, and the 3
  // received stay apart.
  session->IncBytesSent(10);
  session->IncBytesSent(5);
  session->IncBytesReceived(3);
  EXPECT_EQ(session->GetBytesSent(), 15);
  EXPECT_EQ(session->GetBytesReceived(), 3);
}

TEST_F(ServerSession, TheGranteesGroupAnswersBelongToOneLogin) {
  TRef<TServerSession> session = NewSession();
  // The name "root" is matched in any case, while "anonymous" and the groups "admin" and "dev"
  // must match exactly. One login can be both administrator and developer, as ROOT with the group
  // "dev" shows.
  const struct {
    const char* Name;
    std::vector<std::string> Groups;
    bool Administrator, Developer, Anonymous;
  } cases[] = {
      {"root", {}, true, false, false},
      {"Root", {}, true, false, false},
      {"ROOT", {"dev"}, true, true, false},
      {"alice", {"admin"}, true, false, false},
      {"alice", {"Admin", "Dev"}, false, false, false},
      {"bob", {"staff", "dev"}, false, true, false},
      {"anonymous", {}, false, false, true},
      {"Anonymous", {}, false, false, false},
  };
  // One session through every login: a later login never keeps an earlier one's answers.
  for (const auto& c : cases) {
    // Names repeat in the table, so the number of groups is added to tell the cases apart in a
    // failure.
    SCOPED_TRACE(std::string(c.Name) + " " + std::to_string(c.Groups.size()));
    fFake.Now = At(10, 0, 0, 0);
    session->AssignGrantee({.ID = "G-" + std::string(c.Name), .Name = c.Name, .MemberOfNames = c.Groups});
    EXPECT_EQ(session->IsAdministrator(), c.Administrator);
    EXPECT_EQ(session->IsDeveloper(), c.Developer);
    EXPECT_EQ(session->IsAnonymous(), c.Anonymous);
    // The time of the login is taken from the session's clock, not passed in by the caller.
    EXPECT_EQ(session->Grantee()->ISessionGrantee_GetGranteeLastLoginAt(), At(10, 0, 0, 0));
  }
  session->AssignGrantee({.ID = "G1",
                          .Name = "carol",
                          .DistinguishedName = "cn=carol",
                          .Label = "Carol",
                          .Computer = "ws1",
                          .ComputerUID = "UID-1",
                          .Email = "carol@example.org",
                          .ApplicationType = "desktop",
                          .MemberOfIDs = {"I1", "I2"},
                          .MemberOfNames = {"staff", "sales"}});
  TRef<ISessionGrantee> grantee = session->Grantee();
  EXPECT_EQ(grantee->GetID(), "G1");
  EXPECT_EQ(grantee->GetLabel(), "Carol");
  EXPECT_EQ(grantee->GetDistinguishedName(), "cn=carol");
  EXPECT_EQ(grantee->GetEmail(), "carol@example.org");
  EXPECT_EQ(grantee->ISessionGrantee_GetGranteeComputer(), "ws1");
  EXPECT_EQ(grantee->ISessionGrantee_GetGranteeComputerUID(), "UID-1");
  EXPECT_EQ(grantee->ISessionGrantee_GetGranteeApplicationType(), "desktop");
  // Membership is decided by the exact group name, so "Sales" is not "sales".
  EXPECT_TRUE(grantee->IsMemberOf("sales"));
  EXPECT_FALSE(grantee->IsMemberOf("Sales"));
  EXPECT_EQ(session->GetGranteeMemberOfIDs(), (std::vector<std::string>{"I1", "I2"}));
  // The grantee changes by a login only.
  grantee->SetName("mallory");
  // SetName raises nothing and changes nothing: the name of the last login stays.
  EXPECT_EQ(grantee->GetName(), "carol");
}

TEST_F(ServerSession, SubscribingTwiceKeepsOneListenerAndMessagesGoInOrder) {
  TRef<TServerSession> session = NewSession(5);
  std::vector<std::string> seen;
  // The new reference takes hold of the listener before the temporary one from MakeRef ends with
  // the statement. The cast fixes which base the IInterface reference is made through.
  TRef<IInterface> first(static_cast<IOnServerMessage*>(MakeRef<TListener>(seen, "first").get()));
  TRef<IInterface> second(static_cast<IOnServerMessage*>(MakeRef<TListener>(seen, "second").get()));
  TRef<IInterface> deaf(static_cast<IBaseInterface*>(MakeRef<TNotAListener>().get()));
  // Subscribe returns the listener's position in the list. The object that can't listen is
  // accepted too and takes position 1, so "second" gets 2, and subscribing "first" again returns
  // its old position 0.
  EXPECT_EQ(session->Subscribe(first), 0);
  EXPECT_EQ(session->Subscribe(deaf), 1);
  EXPECT_EQ(session->Subscribe(second), 2);
  EXPECT_EQ(session->Subscribe(first), 0);
  session->DispatchServerMessage(TRef<IServerMessage>(MakeRef<TServerMessage>(100002, "hello").get()));
  // The object at position 1 is passed over without an error, and "first" appears once although it
  // subscribed twice. The number after the @ is the id of the session handed to the listener.
  EXPECT_EQ(seen, (std::vector<std::string>{"first:hello@5", "second:hello@5"}));
  session->Unsubscribe(first);
  seen.clear();
  session->DispatchServerMessage(TRef<IServerMessage>(MakeRef<TServerMessage>(100002, "again").get()));
  EXPECT_EQ(seen, std::vector<std::string>{"second:again@5"});
}

TEST_F(ServerSession, AListenerThatRaisesEndsTheDeliveryAndTheLockIsFreeAgain) {
  TRef<TServerSession> session = NewSession(5);
  std::vector<std::string> seen;
  TRef<IInterface> failing(static_cast<IOnServerMessage*>(MakeRef<TListener>(seen, "failing", true).get()));
  TRef<IInterface> later(static_cast<IOnServerMessage*>(MakeRef<TListener>(seen, "later").get()));
  session->Subscribe(failing);
  session->Subscribe(later);
  try {
    // The listener's exception must come out of the dispatch unchanged.
    session->DispatchServerMessage(TRef<IServerMessage>(MakeRef<TServerMessage>(1, "m").get()));
    ADD_FAILURE() << "the delivery succeeded";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "failing fails");
  }
  // "later" got nothing: the delivery stops at the first listener that raises, and the rest miss
  // this message.
  EXPECT_EQ(seen, std::vector<std::string>{"failing:m@5"});
  // The write side is free: another thread subscribes and unsubscribes at once.
  std::thread other([&] {
    session->Unsubscribe(failing);
    session->Lock(false);
    session->Unlock(false);
  });
  // If the raise had left the lock taken, the other thread would wait for it and this join would
  // not return, so such an error shows as a hanging test.
  other.join();
  seen.clear();
  session->DispatchServerMessage(TRef<IServerMessage>(MakeRef<TServerMessage>(1, "n").get()));
  // With the failing listener gone, the one behind it is reached again, so the interrupted
  // delivery did not damage the list.
  EXPECT_EQ(seen, std::vector<std::string>{"later:n@5"});
}

TEST_F(ServerSession, TheEventDispatcherIsNotHandedOut) {
  try {
    NewSession()->GetEventDispatcher();
    ADD_FAILURE();
  } catch (const EAssertionFailed& e) {
    // Searching backwards from position 0 can match only at the start, so the error may add more
    // after this text. The words themselves must agree letter for letter, spelling included.
    EXPECT_EQ(e.Message().rfind("Neveer use ServerSession.EventDispatcher. Use wrapping method of ServerSession as "
                                "they introduce synchronisation.",
                                0),
              0u)
        << e.Message();
  }
}

TEST_F(ServerSession, TheRootSessionIsTheServersOwnAndPassesEveryCheck) {
  fFake.Now = At(6, 0, 0, 0);
  // The root session is made without an id or a login: it reports id 0, the fixed grantee
  // "server", and the time of its making as the last login.
  TRef<TServerRootSession> root = MakeRef<TServerRootSession>(fServer.get(), fFake.Deps());
  EXPECT_EQ(root->ID(), 0);
  EXPECT_EQ(root->Grantee()->GetName(), "server");
  EXPECT_EQ(root->Grantee()->GetID(), "0000000000000000000000000000000F");
  EXPECT_EQ(root->Grantee()->ISessionGrantee_GetGranteeLastLoginAt(), At(6, 0, 0, 0));
  EXPECT_FALSE(root->GetEnableSecurity());
  TRef<IDataClass> orders(MakeRef<TFakeDataClass>("ORDERS", "Orders", TFakeDataClass::kHasSecurity).get());
  // The calls below include an empty class reference, an undefined right, an empty list of rights
  // and an id that names no class, each of which an ordinary session refuses. Here they pass, and
  // the service is not asked at all.
  EXPECT_TRUE(root->CheckRightSilent(nullptr, orders, "R1", "c", false));
  EXPECT_TRUE(root->CheckRightSilent(nullptr, nullptr, "R1", "undefined", false));
  EXPECT_TRUE(root->CheckAnyRightSilent(nullptr, orders, "R1", {}, false));
  EXPECT_TRUE(root->CheckAccessRightSilent(nullptr, orders, "R1"));
  EXPECT_NO_THROW(root->CheckRight(nullptr, orders, "R1", "undefined", false));
  EXPECT_NO_THROW(root->CheckRight(nullptr, std::string("NO SUCH CLASS"), "R1", "c", false));
  EXPECT_NO_THROW(root->CheckAnyRight(nullptr, TRef<IDataClass>(), "R1", {"c", "w"}, false));
  EXPECT_NO_THROW(root->CheckAccessRight(nullptr, std::string("NO SUCH CLASS"), "R1"));
  EXPECT_TRUE(fFake.Security->Checks().empty());
}

TEST_F(ServerSession, AnAcquiredTransactionIsNewAndNotListedUntilItStarts) {
  TRef<TServerSession> session = NewSession();
  TRef<ITransaction> one = session->AcquireTransaction();
  TRef<ITransaction> two = session->AcquireTransaction();
  EXPECT_NE(one.get(), two.get());
  ASSERT_EQ(fFake.Made().size(), 2u);
  EXPECT_EQ(fFake.Made()[0].get(), one.get());
  // Each transaction is made with the session's log, so what it logs goes where the session's own
  // entries go.
  EXPECT_EQ(fFake.MadeWithLogs()[0].get(), session->GetLog().get());
  // Two transactions exist, but neither has started, so the session's list still counts none.
  EXPECT_EQ(session->Transactions()->Count(), 0);

  // Without the server transactions both say that they are not built.
  TRef<TServerSession> bare = MakeRef<TServerSession>(fServer.get(), 1, std::make_shared<TServerSessionDeps>());
  // Both calls need the part that makes transactions, which a default set of parts leaves empty.
  // They must say so with an error instead of returning an empty reference.
  for (const auto& call :
       std::vector<std::function<void()>>{[&] { bare->AcquireTransaction(); }, [&] { bare->Transactions(); }}) {
    try {
      call();
      ADD_FAILURE();
    } catch (const EServerError& e) {
      EXPECT_EQ(e.Message(), "The server transactions are not built yet.");
    }
  }
}

TEST_F(ServerSession, TheServiceCreatorMakesTheServicesOfThePartsAndHandsOutTheNodesOwn) {
  TRef<TServerSession> session = NewSession();
  TRef<IServiceCreatorNew> services = session->Service()->New();
  // The creator is kept by the session: asking again gives the same object, not another one.
  EXPECT_EQ(services.get(), session->Service()->New().get());
  EXPECT_EQ(services->SecurityManagementService().get(),
            static_cast<ISecurityManagementService*>(fFake.Security.get()));
  // The security management service comes from the session's parts, but the lock service is the
  // one set on the server, shared by the sessions of the node.
  EXPECT_EQ(services->LockService().get(), static_cast<ILockService*>(fLocks.get()));
  // These two come back as empty references without an error, so a caller has to test them; the
  // services in the table below raise instead.
  EXPECT_FALSE(services->SettingsService());
  EXPECT_FALSE(services->TrackChangeService());
  const struct {
    std::function<void()> Call;
    const char* Text;
  } cases[] = {
      {[&] { services->DataService(); }, "The data service is not built yet."},
      {[&] { services->DocumentService(); }, "The document service is not built yet."},
      {[&] { services->GranteeService(); }, "The grantee service is not built yet."},
      {[&] { services->GeneratorService(); }, "The generator service is not built yet."},
      {[&] { services->RemarkService(); }, "The remark service is not built yet."},
      {[&] { services->SearchService(); }, "The search service is not built yet."},
      {[&] { services->SystemStatisticsService(); }, "The system statistics service is not built yet."},
      {[&] { services->LogService(); }, "The log service is not built yet."},
  };
  for (const auto& c : cases) {
    try {
      c.Call();
      ADD_FAILURE() << c.Text;
    } catch (const EServerError& e) {
      EXPECT_EQ(e.Message(), c.Text);
    }
  }
}

TEST_F(ServerSession, ASessionThatGoesWithoutHoldersDropsItsRecordLocks) {
  // Nothing keeps the returned reference, so session 11 ends here, with no holder counted, and its
  // locks are dropped.
  NewSession(11);
  TRef<TServerSession> held = NewSession(12);
  // Session 12 still counts one holder when its last reference goes, so its locks stay, and 12 is
  // missing from the list below.
  held->SetGranteesReferenceCount(1);
  held = nullptr;
  NewSession(13);
  EXPECT_EQ(fLocks->Unlocked(), (std::vector<int64_t>{11, 13}));
  // Without a lock service there is nothing to drop.
  fServer->LockService = nullptr;
  EXPECT_NO_THROW(NewSession(14));
}

TEST_F(ServerSession, ARunWithoutARunnerAndALoginWithoutItsServiceSaySo) {
  TRef<TServerSession> session = NewSession();
  // The build puts kestrova.command beside the tests: a process whose runner path names no file has
  // none.
  TEnvironmentOptions noRunner;
  noRunner.CommandPath = "no-runner-here/kestrova.command";
  ResetEnvironment(noRunner);
  struct TRestore {
    // The environment is shared by the whole process. A destructor restores it even when the
    // ASSERT below leaves the test early, so later tests don't run without a runner.
    ~TRestore() { ResetEnvironment({}); }
  } restore;
  ASSERT_EQ(Environment().CommandPath(), "") << "no runner in this environment";
  // The missing runner is reported in both modes; a run that is not waited for must not fail
  // silently.
  for (bool wait : {true, false}) {
    std::string result, meta, error;
    try {
      session->AppRunInternal("app", "app", "{}", "", wait, &result, &meta, &error);
      ADD_FAILURE();
    } catch (const EServerError& e) {
      EXPECT_EQ(e.Message(), "Server does not have installed Kestrova Command!");
      EXPECT_EQ(e.Severity(), esCritical);
    }
  }
  // The session has no service to log a grantee in with, so the login raises an error instead of
  // returning as if it had succeeded.
  EXPECT_THROW(session->GranteeLogin("localhost", "u", "p", "c", "uid", "app"), EServerError);
}

}  // namespace
}  // namespace kestrova
