// Server.Service.Lock.test.cpp - the record-lock table: all-or-nothing grants and the holder's
// data on a refusal, renewal by the holding session, the time-out on both sides of 15 minutes,
// forced and unforced unlocks, identifiers in any letter case, the per-user and per-session
// operations, and copies that later changes leave alone; the lock service: its session's clock,
// who may read which copies, the locks of a session that leaves, and a node's fresh table at
// every start.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "Common.Exception.h"
#include "Common.RecordLockInfo.h"
#include "FakeServerDeps.h"
#include "FakeSessionDeps.h"
#include "FakeksServer.h"
#include "NodeEnvironment.h"
#include "Server.Server.h"
#include "Server.Service.Lock.h"
#include "Server.Session.h"

namespace kestrova {
namespace {

// Builds the times of these tests on one fixed day, so two of them differ by clock time alone:
// At(9, 15, 0, 1) is one millisecond after At(9, 15). That precision matters to the cases on both
// sides of the 15-minute limit.
TDateTime At(int hour, int minute, int second = 0, int millisecond = 0) {
  return EncodeDateTime(2024, 3, 5, hour, minute, second, millisecond);
}

// kA and kB contain letters, so their upper-case spelling is a different text; the letter-case
// test depends on that for kA.
const std::string kA = "0123456789abcdef0123456789abcdef";
const std::string kB = "fedcba9876543210fedcba9876543210";
const std::string kC = "00000000000000000000000000000c0c";

// A request naming the records (class "CLS").
TRef<TRecordLockInfos> Request(const std::vector<std::string>& ids) {
  // Only class and identifier are set; the other properties keep their defaults, so an entry the
  // table leaves alone shows as "0|CLS|<id>|||||". The list is both question and answer: the table
  // empties it on success and writes the holder's data into it on a refusal.
  TRef<TRecordLockInfos> list = MakeRef<TRecordLockInfos>();
  for (const std::string& id : ids) {
    TRef<IRecordLockInfo> entry = list->Add();
    entry->SetCls("CLS");
    entry->SetID(id);
  }
  return list;
}

// One lock as a comparable text (no date shown for none).
std::string Show(const TRef<IRecordLockInfo>& e) {
  // A date of 0 means the entry has no lock date and is shown as an empty text, which lets an
  // untouched entry be compared without a formatted zero date.
  const std::string date = e->GetLockDate() == 0 ? "" : DateTimeToStr(e->GetLockDate());
  return std::to_string(e->GetSessionID()) + "|" + e->GetCls() + "|" + e->GetID() + "|" + e->GetUser() + "|" +
         e->GetComp() + "|" + e->GetIPAddress() + "|" + date + "|" + e->GetStatus();
}

// Keeps the order of the list, so comparing two results also compares the order of the locks.
std::vector<std::string> Show(const TRef<IRecordLockInfos>& list) {
  std::vector<std::string> shown;
  for (int32_t i = 0; i < list->Count(); ++i) shown.push_back(Show(list->Get(i)));
  return shown;
}

// GoogleTest builds a new fixture for each test, so fTable starts empty every time. The table
// takes the time as an argument, which lets a test move the clock without waiting.
class LockTable : public ::testing::Test {
protected:
  bool Lock(int64_t session, const std::string& user, const std::vector<std::string>& ids, TDateTime now,
            TRef<TRecordLockInfos>* answer = nullptr) {
    TRef<TRecordLockInfos> request = Request(ids);
    const bool granted = fTable.Lock(session, user, "PC-" + user, "10.0.0." + std::to_string(session), *request, now);
    // Handed over after the call, whether it was granted or refused, so the caller sees the list
    // as the table left it.
    if (answer) *answer = request;
    return granted;
  }
  TRecordLockTable fTable;
};

TEST_F(LockTable, FreeRecordsAreGrantedWholeWithTheCallersData) {
  TRef<TRecordLockInfos> request = Request({kA, kB});
  ASSERT_TRUE(fTable.Lock(3, "alice", "PC-7", "10.0.0.7", *request, At(9, 30)));
  // An emptied request is the sign of success: no entry is left that somebody else holds.
  EXPECT_EQ(request->Count(), 0);
  const std::string at = DateTimeToStr(At(9, 30));
  EXPECT_EQ(Show(fTable.Locks()), (std::vector<std::string>{"3|CLS|" + kA + "|alice|PC-7|10.0.0.7|" + at + "|granted",
                                                            "3|CLS|" + kB + "|alice|PC-7|10.0.0.7|" + at + "|granted"}));
}

// The held record stands between two free ones. A table that granted entries while walking the
// request would already have locked kA when it met kB, and the comparison with the earlier state
// would show it.
TEST_F(LockTable, ARequestWithOneHeldRecordIsRefusedWholeAndNamesTheHolder) {
  ASSERT_TRUE(Lock(1, "bob", {kB}, At(9, 0)));
  // Taken as texts before the refused request, so the comparison does not depend on how the table
  // copies its entries.
  const std::vector<std::string> before = Show(fTable.Locks());

  TRef<TRecordLockInfos> answer;
  EXPECT_FALSE(Lock(2, "alice", {kA, kB, kC}, At(9, 5), &answer));
  EXPECT_EQ(Show(fTable.Locks()), before);
  ASSERT_EQ(answer->Count(), 3);
  // The free entries come back as they were asked, the held one as the holder's lock.
  EXPECT_EQ(Show(answer->Get(0)), "0|CLS|" + kA + "|||||");
  EXPECT_EQ(Show(answer->Get(1)), "1|CLS|" + kB + "|bob|PC-bob|10.0.0.1|" + DateTimeToStr(At(9, 0)) + "|locked");
  EXPECT_EQ(Show(answer->Get(2)), "0|CLS|" + kC + "|||||");
}

// The two held records belong to different sessions and enclose a free one, so the check has to go
// on after the first hit. An unforced unlock differs here: it stops at the first foreign lock.
TEST_F(LockTable, EveryHeldRecordOfARefusedLockIsReported) {
  ASSERT_TRUE(Lock(1, "bob", {kA}, At(9, 0)));
  ASSERT_TRUE(Lock(4, "carol", {kC}, At(9, 1)));
  TRef<TRecordLockInfos> answer;
  EXPECT_FALSE(Lock(2, "alice", {kA, kB, kC}, At(9, 5), &answer));
  EXPECT_EQ(answer->Get(0)->GetUser(), "bob");
  EXPECT_EQ(answer->Get(0)->GetStatus(), "locked");
  EXPECT_EQ(answer->Get(1)->GetStatus(), "");
  EXPECT_EQ(answer->Get(2)->GetUser(), "carol");
  EXPECT_EQ(answer->Get(2)->GetStatus(), "locked");
}

// A holder is the pair of session number and user name, and both must match. The name is compared
// with its letter case here, so "Alice" in session 1 is a stranger to the lock of "alice",
// although Locks and UnlockGrantee accept a name in any case.
TEST_F(LockTable, TheHolderRenewsAndEveryoneElseIsRefused) {
  ASSERT_TRUE(Lock(1, "alice", {kA}, At(9, 0)));
  TRef<TRecordLockInfos> renewal = Request({kA});
  // Computer and address do not identify the holder. A renewal from "PC-new" is granted and
  // replaces both, together with the date, in the existing entry.
  ASSERT_TRUE(fTable.Lock(1, "alice", "PC-new", "10.9.9.9", *renewal, At(9, 10)));
  EXPECT_EQ(Show(fTable.Locks()),
            std::vector<std::string>{"1|CLS|" + kA + "|alice|PC-new|10.9.9.9|" + DateTimeToStr(At(9, 10)) + "|granted"});

  // Covers a wrong session, a name differing in case, a wrong user, and both wrong at once.
  const struct {
    int64_t Session;
    const char* User;
  } others[] = {{2, "alice"}, {1, "Alice"}, {1, "bob"}, {2, "bob"}};
  for (const auto& other : others) {
    SCOPED_TRACE(std::to_string(other.Session) + " " + other.User);
    EXPECT_FALSE(Lock(other.Session, other.User, {kA}, At(9, 11)));
    EXPECT_FALSE(fTable.Unlock(other.Session, other.User, false, *Request({kA}), At(9, 11)));
  }
  // The four refused locks and four refused unlocks neither added an entry nor removed the one of
  // alice.
  EXPECT_EQ(fTable.Count(), 1);
}

// Two limits that differ by an instant: IsLocked counts a lock younger than 15 minutes, while a
// request drops a lock older than 15 minutes. At 9:15:00.000 the lock of 9:00 is therefore
// reported as free and still refuses bob; one millisecond later bob gets it. The distance counts
// in both directions, so a clock at 8:44:59.999 lapses it too.
TEST_F(LockTable, ALockLapsesOnlyWhenMoreThanFifteenMinutesOld) {
  // Locked at 9:00; the clock as the next request of another session or IsLocked sees it.
  const struct {
    TDateTime Now;
    bool Locked;
    bool Blocks;
  } cases[] = {
      {At(9, 14, 59, 999), true, true},
      {At(9, 15), false, true},  // exactly 15 minutes: still in the table, no longer counted
      {At(9, 15, 0, 1), false, false},
      {At(9, 16), false, false},
      {At(8, 44, 59, 999), false, false},  // a clock set back by more than 15 minutes
  };
  // Each case needs its own table, because a granted request of bob replaces the lock that the
  // next case has to start from.
  for (const auto& c : cases) {
    SCOPED_TRACE(DateTimeToStr(c.Now));
    TRecordLockTable table;
    TRef<TRecordLockInfos> mine = Request({kA});
    ASSERT_TRUE(table.Lock(1, "alice", "PC", "ip", *mine, At(9, 0)));
    EXPECT_EQ(table.IsLocked(kA, c.Now), c.Locked);
    // Checked before bob's request, since that request is what removes a lapsed lock.
    EXPECT_EQ(table.Count(), 1);  // IsLocked drops nothing
    TRef<TRecordLockInfos> theirs = Request({kA});
    EXPECT_EQ(table.Lock(2, "bob", "PC", "ip", *theirs, c.Now), !c.Blocks);
    EXPECT_EQ(table.Locks()->Get(0)->GetUser(), c.Blocks ? "alice" : "bob");
  }
}

// Nobody holds kC, so the request itself releases nothing and succeeds. At 9:16 the lock of alice
// is 16 minutes old and goes, while bob's is 6 minutes old and stays.
TEST_F(LockTable, AnUnlockRequestAlsoDropsLapsedLocksOfOthers) {
  ASSERT_TRUE(Lock(1, "alice", {kA}, At(9, 0)));
  ASSERT_TRUE(Lock(2, "bob", {kB}, At(9, 10)));
  EXPECT_TRUE(fTable.Unlock(3, "carol", false, *Request({kC}), At(9, 16)));
  EXPECT_EQ(Show(fTable.Locks()).size(), 1u);
  EXPECT_EQ(fTable.Locks()->Get(0)->GetID(), kB);
}

// The caller's own kA comes first in the request, so releasing entry by entry would free it before
// kB is found to be bob's. kC is bob's as well but comes back untouched, because the search ends
// at kB.
TEST_F(LockTable, AnUnforcedUnlockWithAForeignLockReleasesNothingAndMarksTheFirstOnly) {
  ASSERT_TRUE(Lock(1, "alice", {kA}, At(9, 0)));
  ASSERT_TRUE(Lock(2, "bob", {kB, kC}, At(9, 0)));
  const std::vector<std::string> before = Show(fTable.Locks());

  TRef<TRecordLockInfos> request = Request({kA, kB, kC});
  EXPECT_FALSE(fTable.Unlock(1, "alice", false, *request, At(9, 1)));
  EXPECT_EQ(Show(fTable.Locks()), before);
  ASSERT_EQ(request->Count(), 3);
  EXPECT_EQ(request->Get(0)->GetStatus(), "");
  EXPECT_EQ(request->Get(1)->GetStatus(), "locked");
  EXPECT_EQ(request->Get(1)->GetUser(), "bob");
  EXPECT_EQ(Show(request->Get(2)), "0|CLS|" + kC + "|||||");
}

// The force flag sets the holder check aside: session 9 holds nothing, yet one request takes a
// record from alice and one from bob. kC was not named and remains.
TEST_F(LockTable, AForcedUnlockReleasesOthersLocks) {
  ASSERT_TRUE(Lock(1, "alice", {kA}, At(9, 0)));
  ASSERT_TRUE(Lock(2, "bob", {kB, kC}, At(9, 0)));
  TRef<TRecordLockInfos> request = Request({kA, kB});
  EXPECT_TRUE(fTable.Unlock(9, "root", true, *request, At(9, 1)));
  EXPECT_EQ(request->Count(), 0);
  ASSERT_EQ(fTable.Count(), 1);
  EXPECT_EQ(fTable.Locks()->Get(0)->GetID(), kC);
}

// Releasing is about the end state, so a record that is already free counts as released and the
// request comes back empty, as after a real unlock.
TEST_F(LockTable, UnlockingRecordsNobodyHoldsSucceeds) {
  TRef<TRecordLockInfos> request = Request({kA, kB});
  EXPECT_TRUE(fTable.Unlock(1, "alice", false, *request, At(9, 0)));
  EXPECT_EQ(request->Count(), 0);
}

TEST_F(LockTable, ARecordIdInAnotherLetterCaseIsTheSameRecord) {
  std::string upper = kA;
  // The cast to unsigned char is required by std::toupper, whose behaviour is undefined for a
  // negative char value.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(Lock(1, "alice", {kA}, At(9, 0)));

  TRef<TRecordLockInfos> answer;
  EXPECT_FALSE(Lock(2, "bob", {upper}, At(9, 1), &answer));
  EXPECT_EQ(answer->Get(0)->GetUser(), "alice");
  EXPECT_TRUE(fTable.IsLocked(upper, At(9, 1)));
  EXPECT_FALSE(fTable.Unlock(2, "bob", false, *Request({upper}), At(9, 1)));

  // The holder renews and releases it under either spelling; the table keeps one entry.
  EXPECT_TRUE(Lock(1, "alice", {upper, kA}, At(9, 2)));
  // The renewal named the same record twice, once in each spelling, and still left a single entry.
  EXPECT_EQ(fTable.Count(), 1);
  // UnlockRecord asks for neither session nor user, so it releases the record whoever holds it.
  fTable.UnlockRecord(upper);
  EXPECT_EQ(fTable.Count(), 0);
}

// alice holds kA in session 1 and kB in session 5, which separates what belongs to a session from
// what belongs to a user: UnlockSession(5) takes kB alone, UnlockGrantee takes both.
TEST_F(LockTable, TheUserAndSessionOperationsReleaseTheirOwnLocksOnly) {
  ASSERT_TRUE(Lock(1, "alice", {kA}, At(9, 0)));
  TRef<TRecordLockInfos> fromLaptop = Request({kB});
  ASSERT_TRUE(fTable.Lock(5, "alice", "LAPTOP", "10.1.1.1", *fromLaptop, At(9, 0)));
  ASSERT_TRUE(Lock(2, "bob", {kC}, At(9, 0)));

  EXPECT_EQ(Show(fTable.Locks("ALICE")).size(), 2u);
  fTable.UnlockSession(5);
  EXPECT_EQ(Show(fTable.Locks("alice")).size(), 1u);
  // Locked again so that alice has locks from two sessions and two computers when UnlockGrantee is
  // called.
  ASSERT_TRUE(fTable.Lock(5, "alice", "LAPTOP", "10.1.1.1", *Request({kB}), At(9, 0)));

  // Every computer of the user, whatever case the name is given in.
  fTable.UnlockGrantee("Alice");
  ASSERT_EQ(fTable.Count(), 1);
  EXPECT_EQ(fTable.Locks()->Get(0)->GetUser(), "bob");
}

// The renewal changes an entry's date and UnlockRecord removes another entry. Both copies must
// keep two entries and the old date, which needs copied entries and not just a copied list.
TEST_F(LockTable, ACopyIsNotChangedByLaterRequests) {
  ASSERT_TRUE(Lock(1, "alice", {kA, kB}, At(9, 0)));
  TRef<IRecordLockInfos> copy = fTable.Locks();
  TRef<IRecordLockInfos> ofAlice = fTable.Locks("alice");
  ASSERT_TRUE(Lock(1, "alice", {kA}, At(9, 5)));
  fTable.UnlockRecord(kB);
  EXPECT_EQ(copy->Count(), 2);
  EXPECT_EQ(ofAlice->Count(), 2);
  EXPECT_EQ(copy->Get(0)->GetLockDate(), At(9, 0));
  // A caller that changes its copy changes nothing in the table.
  copy->Get(0)->SetUser("mallory");
  EXPECT_EQ(fTable.Locks()->Get(0)->GetUser(), "alice");
}

// ---------------------------------------------------------------------------------------------
// The service

class LockService : public ::testing::Test {
protected:
  // The service works on behalf of the root session and takes its time from fFake.Now, so a test
  // moves the clock by assigning that field. The service is also registered with the server, which
  // is where a departing session finds it to release its locks.
  void SetUp() override {
    fFake.Now = At(9, 0);
    fRoot = MakeRef<TServerRootSession>(fServer.get(), fFake.Deps());
    fService = MakeRef<TLockService>(fServer.get(), TRef<IServerSession>(fRoot.get()));
    fServer->LockService = TRef<ILockService>(fService.get());
  }
  // Takes the service off the server before the fixture's members are destroyed.
  void TearDown() override { fServer->LockService = nullptr; }
  // A session logged in as the user, a member of the groups.
  TRef<TServerSession> Session(int64_t id, const std::string& user, std::vector<std::string> groups = {}) {
    TRef<TServerSession> session = MakeRef<TServerSession>(fServer.get(), id, fFake.Deps());
    session->AssignGrantee({.Name = user, .MemberOfNames = std::move(groups)});
    return session;
  }
  // Passes no time, unlike the table's Lock: the service supplies it.
  bool Lock(int64_t session, const std::string& user, const std::string& id) {
    return fService->RecordsLock(session, user, "PC", "10.0.0.1", TRef<IRecordLockInfos>(Request({id}).get()));
  }

  // Members are destroyed in reverse order of declaration, so the fake dependencies and the server
  // outlive the root session and the service built on them.
  TFakeSessionDeps fFake;
  TRef<TFakeksServer> fServer = MakeRef<TFakeksServer>();
  TRef<TServerRootSession> fRoot;
  TRef<TLockService> fService;
};

// The same two limits as in the table, seen through the service: at 9:15 IsLocked already says no
// while bob is still refused, and one millisecond later he is granted the record with a fresh
// date.
TEST_F(LockService, GrantsAreDatedAndLapseByTheClockOfItsSession) {
  ASSERT_TRUE(Lock(1, "alice", kA));
  EXPECT_EQ(fService->GetLockedRecords(TRef<IServerSession>(fRoot.get()))->Get(0)->GetLockDate(), At(9, 0));
  fFake.Now = At(9, 15);
  EXPECT_FALSE(fService->IsLocked(kA));
  EXPECT_FALSE(Lock(2, "bob", kA));
  fFake.Now = At(9, 15, 0, 1);
  EXPECT_TRUE(Lock(2, "bob", kA));
  EXPECT_TRUE(fService->IsLocked(kA));
}

// A null list is treated like an empty one: both calls report success and no entry appears.
TEST_F(LockService, ARequestWithoutAListAsksForNothing) {
  EXPECT_TRUE(fService->RecordsLock(1, "alice", "PC", "ip", nullptr));
  EXPECT_TRUE(fService->RecordsUnlock(1, "alice", false, nullptr));
  EXPECT_EQ(fService->GetLockedRecords(TRef<IServerSession>(fRoot.get()))->Count(), 0);
}

// Reading the whole list takes the node's own session, the user root in any letter case, or
// membership in "admin". Other users may read the locks under their own name. A session without a
// name and a null caller get nothing, and a refusal is an exception, not an empty list.
TEST_F(LockService, TheWholeListGoesToAdministratorsAndTheNodeAndEachUserSeesItsOwn) {
  ASSERT_TRUE(Lock(1, "alice", kA));
  ASSERT_TRUE(Lock(2, "bob", kB));
  const struct {
    const char* Who;
    TRef<IServerSession> Caller;
    bool All;         // may read every lock
    bool OfAlice;     // may read alice's
  } cases[] = {
      {"the node", TRef<IServerSession>(fRoot.get()), true, true},
      {"root", TRef<IServerSession>(Session(5, "root").get()), true, true},
      {"ROOT", TRef<IServerSession>(Session(5, "ROOT").get()), true, true},
      {"a member of admin", TRef<IServerSession>(Session(5, "carol", {"admin"}).get()), true, true},
      {"alice herself", TRef<IServerSession>(Session(1, "alice").get()), false, true},
      {"bob", TRef<IServerSession>(Session(2, "bob", {"users"}).get()), false, false},
      {"a session before its login", TRef<IServerSession>(Session(6, "").get()), false, false},
      {"nobody named", nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Who);
    if (c.All) {
      EXPECT_EQ(fService->GetLockedRecords(c.Caller)->Count(), 2);
    } else {
      EXPECT_THROW(fService->GetLockedRecords(c.Caller), EAccessDenied);
    }
    if (c.OfAlice) {
      // Asked as "ALICE" to show that the name is matched in any letter case both for the right to
      // read and for the filter, which leaves out bob's kB.
      TRef<IRecordLockInfos> mine = fService->GetLockedRecords(c.Caller, "ALICE");
      ASSERT_EQ(mine->Count(), 1);
      EXPECT_EQ(mine->Get(0)->GetID(), kA);
    } else {
      EXPECT_THROW(fService->GetLockedRecords(c.Caller, "alice"), EAccessDenied);
    }
  }
}

TEST_F(LockService, ASessionThatLeavesTheNodeReleasesItsRecords) {
  TRef<TServerSession> leaving = Session(11, "alice");
  TRef<TServerSession> held = Session(12, "bob");
  // Marks the session as still in use by a request, which is what separates bob's case from that
  // of alice.
  held->SetGranteesReferenceCount(1);
  ASSERT_TRUE(Lock(11, "alice", kA));
  ASSERT_TRUE(Lock(12, "bob", kB));
  // Drops the last reference to session 11, so the session ends here and its lock goes with it.
  leaving = nullptr;
  EXPECT_FALSE(fService->IsLocked(kA));
  EXPECT_TRUE(fService->IsLocked(kB));
  // A session some request still holds keeps its locks when a reference to it goes.
  held = nullptr;
  EXPECT_TRUE(fService->IsLocked(kB));
}

TEST(LockServiceOfANode, EveryStartBeginsWithAnEmptyTable) {
  TNodeEnvironment env;
  env.WriteFile(env.ConfigDir(), "node1.ksc", "[Server]\nName=alpha\n");
  TFakeNode node;
  TKSServerDeps parts = node.Deps();
  // Takes the real factory for the lock service while the other parts stay fakes, so the test
  // exercises the table a node really creates.
  parts.CreateLockService = TKSServerDeps::DefaultDeps().CreateLockService;
  TKSServer server("node1", parts);
  server.Start();
  TRef<ILockService> first = server.GetLockService();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetLockedRecords(server.GetSession())->Count(), 0);
  ASSERT_TRUE(first->RecordsLock(7, "alice", "PC", "ip", TRef<IRecordLockInfos>(Request({kA}).get())));
  EXPECT_TRUE(first->IsLocked(kA));

  server.Stop();
  EXPECT_FALSE(server.GetLockService());
  server.Start();
  TRef<ILockService> second = server.GetLockService();
  // The comparison of addresses is meaningful because first still holds the old service, so its
  // memory cannot have been reused for the new one.
  EXPECT_NE(second.get(), first.get());
  EXPECT_FALSE(second->IsLocked(kA));
  EXPECT_EQ(second->GetLockedRecords(server.GetSession())->Count(), 0);
  server.Stop();
}

}  // namespace
}  // namespace kestrova
