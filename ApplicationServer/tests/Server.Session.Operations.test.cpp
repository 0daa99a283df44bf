// Server.Session.Operations.test.cpp - the session's request operations against recording
// services: each checks its right before its service is called, a refusal leaves the service
// uncalled, and the safe forms hold: row security is skipped only for administrators, a lock
// entry of an unknown class is refused, a forced unlock is an administrator's, an unlock after a
// write releases only the session's own lock, a record whose class cannot be told is not handed
// out, and the administrative operations refuse everyone else.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Common.Attributes.h"
#include "Common.Interfaces.h"
#include "Common.Condition.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.RecordLockInfo.h"
#include "Common.Sorting.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"
#include "FakeServerDataClasses.h"
#include "FakeSessionDeps.h"
#include "FakeStorage.h"
#include "FakeksServer.h"
#include "LogCapture.h"
#include "Server.Session.h"

namespace kestrova {
namespace {

using TCheck = TFakeSecurityManagementService::TCheck;

// ORDERS is registered under this ID in SetUp, and LockList entries name their class by it, so a
// lock on it resolves to a class in the registry.
constexpr const char* kOrdersID = "00000000000000000000000000000300";

// A data service that writes down what it is asked and answers rows of a class it is told.
class TRecordingDataService : public TInterfacedObject, public IDataService {
public:
  std::vector<std::string> Calls;
  //! The class RecordRead by storage reports, and whether the reads find a row.
  TRef<IDataClass> ReportedClass;
  // When false, both answers change: Rows returns a table with an ID column and no record, and the
  // read by storage reports a null class even if ReportedClass is set.
  bool Found = true;
  //! Writes raise this when set.
  std::string Fails;

  // No rows come back, so a test sees what was passed on for security through Calls and not
  // through the result.
  std::vector<TRef<IData>> RecordsRead(const TRef<ITransaction>&, const TRef<IDataClass>&, const TRef<IStorage>&,
                                       bool, const TRef<ICondition>&, const TRef<ISorting>&, int32_t,
                                       bool checkSecurity) override {
    Calls.push_back(std::string("RecordsRead security=") + (checkSecurity ? "on" : "off"));
    return {};
  }
  // The three RecordRead overloads write different words ("class storage", "storage", "archive"),
  // so an entry shows which of them was reached.
  TRef<IData> RecordRead(const TRef<ITransaction>&, const TRef<IDataClass>&, const TRef<IStorage>&,
                         const std::string& id) override {
    Calls.push_back("RecordRead class storage " + id);
    return Rows();
  }
  // The out parameter is assigned on each call, so a class left over from an earlier read cannot
  // survive: it is null when nothing is found and ReportedClass otherwise, which may itself be
  // null.
  TRef<IData> RecordRead(const TRef<ITransaction>&, const TRef<IStorage>&, const std::string& id,
                         TRef<IDataClass>& dataClass) override {
    Calls.push_back("RecordRead storage " + id);
    dataClass = Found ? ReportedClass : TRef<IDataClass>();
    return Rows();
  }
  TRef<IData> RecordRead(const TRef<ITransaction>&, const TRef<IDataClass>&, bool, const std::string& id) override {
    Calls.push_back("RecordRead archive " + id);
    return Rows();
  }
  void RecordAdd(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string& id,
                 const TRef<IParameters>&) override {
    Write("RecordAdd " + id);
  }
  void RecordEdit(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string& id,
                  const TRef<IParameters>&) override {
    Write("RecordEdit " + id);
  }
  void RecordDelete(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string& id) override {
    Write("RecordDelete " + id);
  }
  void RecordReplace(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string& id, const std::string&,
                     bool) override {
    Write("RecordReplace " + id);
  }
  void RecordMarkAsRead(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string& id,
                        TDateTime) override {
    Write("RecordMarkAsRead " + id);
  }
  void RecordFinalize(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string& id) override {
    Write("RecordFinalize " + id);
  }

private:
  // Each call builds a new table. Setting row 0, column 0 is what gives it a record, so the tests
  // expect a count of 1 when Found is true and 0 when it is false.
  TRef<IData> Rows() {
    TRef<TData> data = MakeRef<TData>();
    data->GetFields()->Add("ID");
    if (Found) data->SetValue(0, 0, Variant("R1"));
    return TRef<IData>(data.get());
  }
  // The throw comes before the push, so a write that fails leaves no entry in Calls. An empty
  // Fails means that writes succeed.
  void Write(const std::string& call) {
    if (!Fails.empty()) throw EServerError("TRecordingDataService", "Write", 0, esError, Fails);
    Calls.push_back(call);
  }
};

// A lock service over a list of locks, each held by a session.
class TRecordingLockService : public TInterfacedObject, public ILockService {
public:
  std::vector<std::string> Calls;
  // Filled by Hold and read by IsLocked and both GetLockedRecords. The unlock methods never remove
  // from it, so a lock stays held for the whole test.
  TRef<TRecordLockInfos> Held = MakeRef<TRecordLockInfos>();

  // Sets the record ID and the holding session but no class. The session number need not belong to
  // a session that exists, which is how a test sets up a stranger's lock.
  void Hold(const std::string& id, int64_t session) {
    TRef<IRecordLockInfo> lock = Held->Add();
    lock->SetID(id);
    lock->SetSessionID(session);
  }
  // Writes the session, its user and the number of entries, as in "RecordsLock 21 alice 1", and
  // grants the lock without looking at Held.
  bool RecordsLock(int64_t session, const std::string& user, const std::string&, const std::string&,
                   const TRef<IRecordLockInfos>& infos) override {
    Calls.push_back("RecordsLock " + std::to_string(session) + " " + user + " " + std::to_string(infos->Count()));
    return true;
  }
  // The word "force" appears when the flag arrives here as true, so the entry shows what the
  // session passed on and not what its caller asked for.
  bool RecordsUnlock(int64_t session, const std::string&, bool force, const TRef<IRecordLockInfos>&) override {
    Calls.push_back("RecordsUnlock " + std::to_string(session) + (force ? " force" : ""));
    return true;
  }
  void RecordUnlock(const std::string& id) override { Calls.push_back("RecordUnlock " + id); }
  void SessionUnlock(int64_t) override {}
  void GranteeUnlock(const std::string&, const std::string&) override {}
  bool IsLocked(const std::string& id) override { return Held->Get(id) != nullptr; }
  // The asking session is ignored and the shared list itself is returned, not a copy, so a change
  // made through the result would show in Held.
  TRef<IRecordLockInfos> GetLockedRecords(const TRef<IServerSession>&) override {
    Calls.push_back("GetLockedRecords");
    return TRef<IRecordLockInfos>(Held.get());
  }
  TRef<IRecordLockInfos> GetLockedRecords(const TRef<IServerSession>&, const std::string&) override {
    Calls.push_back("GetLockedRecords");
    return TRef<IRecordLockInfos>(Held.get());
  }
};

// Sessions of "alice" (no group) and of "boss" (a member of "admin") on a node whose registry holds
// ORDERS; the security service grants the rights in fGranted ("access" for seeing an object).
class SessionOperations : public ::testing::Test {
protected:
  // The order matters: ORDERS must be registered before it becomes the reported class, and the
  // changed parts must be in fDeps before the sessions are made, since each is constructed with
  // them.
  void SetUp() override {
    fServer->DataClasses = TRef<IServerDataClasses>(fRegistry.get());
    fServer->LockService = TRef<ILockService>(fLocks.get());
    fOrders = fRegistry->Add(kOrdersID, "", "ORDERS", "Orders", 0, nullptr);
    fData->ReportedClass = fOrders;
    // The answer looks at fGranted when a check is made, so a test can grant or withdraw a right
    // between two calls of the same session. A CheckAccessRight check is looked up as "access",
    // any other by its right, such as "w".
    fFake.Security->Answer = [this](const TCheck& check) {
      return fGranted.count(check.Kind == "CheckAccessRight" ? std::string("access") : check.Right) > 0;
    };
    // A copy of the fake parts, because the originals are const behind fDeps. Apart from the data
    // service, the sessions keep the parts of fFake, including its clock and security service.
    auto parts = std::make_shared<TServerSessionDeps>(*fFake.Deps());
    // Every session gets the same fData, so the calls of alice and boss land in one list in the
    // order they were made.
    parts->DataService = [this](IksServer&, const TRef<IServerSession>&) { return TRef<IDataService>(fData.get()); };
    fDeps = parts;
    fAlice = NewSession(21, "alice", {});
    fBoss = NewSession(22, "boss", {"admin"});
  }
  // Builds the session directly and logs it in at once. The grantee's ID is the name with "U-" in
  // front, so "U-alice" is alice's own ID where an operation takes a grantee.
  TRef<TServerSession> NewSession(int64_t id, const std::string& name, const std::vector<std::string>& groups) {
    TRef<TServerSession> session = MakeRef<TServerSession>(fServer.get(), id, fDeps);
    session->AssignGrantee({.ID = "U-" + name, .Name = name, .MemberOfNames = groups});
    return session;
  }
  // Returns the refusal's text, or an empty string when the call went through. Exceptions other
  // than EAccessDenied are not caught and fail the test, so an unrelated error cannot pass for a
  // refusal.
  static std::string Denial(const std::function<void()>& call) {
    try {
      call();
    } catch (const EAccessDenied& e) {
      return e.Message();
    }
    return {};
  }
  TRef<IRecordLockInfos> LockList(const std::string& cls) {
    TRef<TRecordLockInfos> list = MakeRef<TRecordLockInfos>();
    TRef<IRecordLockInfo> entry = list->Add();
    entry->SetCls(cls);
    entry->SetID("R1");
    return TRef<IRecordLockInfos>(list.get());
  }

  // Declared first and therefore destroyed last among the fixture's members, after the references
  // to the sessions, which were constructed with its raw pointer.
  TRef<TFakeksServer> fServer = MakeRef<TFakeksServer>();
  TFakeSessionDeps fFake;
  std::shared_ptr<const TServerSessionDeps> fDeps;
  TRef<TFakeServerDataClasses> fRegistry = MakeRef<TFakeServerDataClasses>();
  TRef<TRecordingDataService> fData = MakeRef<TRecordingDataService>();
  TRef<TRecordingLockService> fLocks = MakeRef<TRecordingLockService>();
  TRef<IDataClass> fOrders;
  // Empty at the start of each test, so the security service refuses every right until a test
  // grants it.
  std::set<std::string> fGranted;
  TRef<TServerSession> fAlice, fBoss;
};

TEST_F(SessionOperations, EachWriteChecksItsRightFirstAndARefusalCallsNoService) {
  // Each row pairs an operation with the single right it needs and the entry it must leave in
  // Calls. The entries double as the trace text when a row fails.
  const struct {
    const char* Right;
    std::function<void(TServerSession&)> Call;
    const char* Done;
  } cases[] = {
      {"c", [&](TServerSession& s) { s.RecordAdd(nullptr, fOrders, "R1", nullptr, nullptr); }, "RecordAdd R1"},
      {"w", [&](TServerSession& s) { s.RecordEdit(nullptr, fOrders, "R1", nullptr, false, nullptr); }, "RecordEdit R1"},
      {"d", [&](TServerSession& s) { s.RecordDelete(nullptr, fOrders, "R1", false, nullptr); }, "RecordDelete R1"},
      {"w", [&](TServerSession& s) { s.RecordReplace(nullptr, fOrders, "R1", "R2", false); }, "RecordReplace R1"},
      {"f", [&](TServerSession& s) { s.RecordFinalize(nullptr, fOrders, "R1"); }, "RecordFinalize R1"},
      {"access", [&](TServerSession& s) { s.RecordMarkAsRead(nullptr, fOrders, "R1", 0); }, "RecordMarkAsRead R1"},
  };
  // Each operation runs twice. For RecordEdit, no rights gives a denial and an empty Calls; then
  // "w" alone gives exactly "RecordEdit R1", which shows that this right is also enough. Both
  // lists are cleared first so that one row cannot help the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Done);
    fGranted.clear();
    fData->Calls.clear();
    EXPECT_NE(Denial([&] { c.Call(*fAlice); }), "");
    EXPECT_TRUE(fData->Calls.empty());
    fGranted = {c.Right};
    c.Call(*fAlice);
    EXPECT_EQ(fData->Calls, (std::vector<std::string>{c.Done}));
  }
}

// Records what the session asks the log service to write.
class TRecordingLogService : public TInterfacedObject, public ILogService {
public:
  std::vector<std::string> Entries;
  // Flattens an entry to one line: action, class, record, then " NAME=new" for each attribute,
  // followed by "<-old" when there is an old value. A null list of changes gives just the first
  // three parts.
  void LogChanges(const TRef<ITransaction>&, const TRef<IDataClass>& dataClass, const std::string& recordID,
                  const std::string& logAction, const TRef<ILogAttributes>& changed) override {
    std::string entry = logAction + " " + dataClass->GetName() + " " + recordID;
    for (int32_t i = 0; changed && i < changed->Count(); ++i) {
      TRef<IAttribute> attribute = changed->Get(i);
      entry += " " + attribute->GetName() + "=" + V2Str(attribute->GetValue()) +
               (VarHasValue(attribute->GetOldValue()) ? "<-" + V2Str(attribute->GetOldValue()) : "");
    }
    Entries.push_back(entry);
  }
};

TEST_F(SessionOperations, AWriteAskingForAChangeLogWritesItsEntryAfterTheWrite) {
  TRef<TRecordingLogService> log = MakeRef<TRecordingLogService>();
  // Starts from fDeps and not from fFake, so the recording data service stays in place beside the
  // log service added here. The fixture's alice was built without this log, hence a session of its
  // own.
  auto parts = std::make_shared<TServerSessionDeps>(*fDeps);
  parts->LogService = [log](IksServer&, const TRef<IServerSession>&) { return TRef<ILogService>(log.get()); };
  TRef<TServerSession> alice = MakeRef<TServerSession>(fServer.get(), 31, parts);
  alice->AssignGrantee({.ID = "U-alice", .Name = "alice"});
  fGranted = {"c", "w", "d"};
  // Gives each write a fresh empty list, so attributes put into one list cannot turn up in the
  // entry of a later write.
  auto changeLog = [] { return TRef<ILogAttributes>(MakeRef<TLogAttributes>().get()); };

  // An add lists every value given, with no old value; an empty list still writes "C".
  alice->RecordAdd(nullptr, fOrders, "R0", nullptr, changeLog());
  TRef<TParameters> values = MakeRef<TParameters>();
  values->Add("NAME", Variant(std::string("first")));
  values->Add("QTY", Variant(3));
  alice->RecordAdd(nullptr, fOrders, "R1", TRef<IParameters>(values.get()), changeLog());
  // An edit and a delete write what the client listed, as it listed it.
  TRef<ILogAttributes> edited = changeLog();
  // The new value comes first and the old one second, which is written as "NAME=second<-first".
  edited->AddOrUpdate("NAME", Variant(std::string("second")), Variant(std::string("first")));
  // The values passed still say NAME=first and QTY=3, but the entry expected has neither as a new
  // value: for an edit the log follows the client's list and not the parameters.
  alice->RecordEdit(nullptr, fOrders, "R1", TRef<IParameters>(values.get()), false, edited);
  alice->RecordDelete(nullptr, fOrders, "R1", false, changeLog());
  // Without a change log nothing is written.
  alice->RecordAdd(nullptr, fOrders, "R2", nullptr, nullptr);
  // Five writes give four entries, since the add of R2 passed no change log.
  EXPECT_EQ(log->Entries, (std::vector<std::string>{"C ORDERS R0", "C ORDERS R1 NAME=first QTY=3",
                                                    "M ORDERS R1 NAME=second<-first", "D ORDERS R1"}));

  // A write the data service refuses writes no entry.
  fData->Fails = "refused";
  // The count below must still be 4, so the entry has to be written after the data service has
  // accepted the record.
  EXPECT_THROW(alice->RecordAdd(nullptr, fOrders, "R3", nullptr, changeLog()), EServerError);
  EXPECT_EQ(log->Entries.size(), 4u);
}

// Alice asks for security off and the service still receives "on". Boss gets what was asked for
// both times, "off" and then "on", so an administrator can also choose to keep it.
TEST_F(SessionOperations, RowSecurityIsSkippedOnlyForAnAdministrator) {
  fGranted = {"access"};
  fAlice->RecordsRead(nullptr, fOrders, nullptr, false, nullptr, nullptr, 0, false);
  fBoss->RecordsRead(nullptr, fOrders, nullptr, false, nullptr, nullptr, 0, false);
  fBoss->RecordsRead(nullptr, fOrders, nullptr, false, nullptr, nullptr, 0, true);
  EXPECT_EQ(fData->Calls, (std::vector<std::string>{"RecordsRead security=on", "RecordsRead security=off",
                                                    "RecordsRead security=on"}));
}

TEST_F(SessionOperations, ARecordReadByStorageIsCheckedForItsClassAndOneWithoutAClassIsRefused) {
  TRef<IStorage> storage(MakeRef<TFakeStorage>("S1", "MAIN").get());
  // Not found: nothing to check.
  fData->Found = false;
  // No right is granted at this point, so a check would have refused the call; an empty answer
  // comes back instead, and the list of checks stays empty.
  EXPECT_EQ(fAlice->RecordRead(nullptr, storage, "R9")->GetRecordsCount(), 0);
  EXPECT_TRUE(fFake.Security->Checks().empty());
  // Found, of a class the reader may not see, then may.
  fData->Found = true;
  // The class is known only from the service's answer here, so the read has to come before the
  // check, and a refusal means the row is withheld from the caller.
  EXPECT_NE(Denial([&] { fAlice->RecordRead(nullptr, storage, "R1"); }), "");
  fGranted = {"access"};
  EXPECT_EQ(fAlice->RecordRead(nullptr, storage, "R1")->GetRecordsCount(), 1);
  // Found, but of no class the service can tell: refused, also to an administrator.
  fData->ReportedClass = nullptr;
  // "access" is still granted and boss is an administrator, so the missing class alone is the
  // ground for this refusal.
  EXPECT_NE(Denial([&] { fBoss->RecordRead(nullptr, storage, "R1"); }), "");
  // The archive form checks before it reads.
  fGranted.clear();
  // Drops the entries of the reads above, so that the empty list below speaks for the archive read
  // alone.
  fData->Calls.clear();
  EXPECT_NE(Denial([&] { fAlice->RecordRead(nullptr, fOrders, true, "R1"); }), "");
  EXPECT_TRUE(fData->Calls.empty());
}

TEST_F(SessionOperations, LocksCheckTheirClassesRefuseUnknownOnesAndForceIsAnAdministrators) {
  fGranted = {"w"};
  EXPECT_TRUE(fAlice->RecordsLock(LockList(kOrdersID)));
  // The right "w" is still granted, so the refusal comes from the class ID, which the registry
  // does not hold.
  EXPECT_NE(Denial([&] { fAlice->RecordsLock(LockList("0000000000000000000000000000DEAD")); }), "");
  fGranted.clear();
  EXPECT_NE(Denial([&] { fAlice->RecordsLock(LockList(kOrdersID)); }), "");
  // Alice has no rights left and asks for force. The call is not refused, but reaches the lock
  // service as a plain unlock, "RecordsUnlock 21", while the same request from boss keeps its
  // force.
  fAlice->RecordsUnlock(true, LockList(kOrdersID));
  fBoss->RecordsUnlock(true, LockList(kOrdersID));
  // The two refused locks left no entry, so the first line belongs to the one lock that was
  // allowed.
  EXPECT_EQ(fLocks->Calls, (std::vector<std::string>{"RecordsLock 21 alice 1", "RecordsUnlock 21",
                                                     "RecordsUnlock 22 force"}));
  // The list of every session's locks is an administrator's.
  EXPECT_NE(Denial([&] { fAlice->GetLockedRecords(); }), "");
  EXPECT_TRUE(fBoss->GetLockedRecords());
}

// R1 is held by alice's session 21 and R2 by session 99, which is neither alice nor boss. Both of
// them write to R2 asking for an unlock, yet it is released once: alice's edit leaves it alone and
// boss, an administrator, releases it.
TEST_F(SessionOperations, AnUnlockAfterAWriteReleasesOnlyTheSessionsOwnLock) {
  fGranted = {"w", "d"};
  fLocks->Hold("R1", 21);
  fLocks->Hold("R2", 99);
  fAlice->RecordEdit(nullptr, fOrders, "R1", nullptr, true, nullptr);
  fAlice->RecordEdit(nullptr, fOrders, "R2", nullptr, true, nullptr);
  fBoss->RecordDelete(nullptr, fOrders, "R2", true, nullptr);
  std::vector<std::string> unlocks;
  // Keeps just the releases, because the session may also ask the lock service other things on the
  // way, such as for the list of locks.
  for (const std::string& call : fLocks->Calls)
    if (call.rfind("RecordUnlock", 0) == 0) unlocks.push_back(call);
  EXPECT_EQ(unlocks, (std::vector<std::string>{"RecordUnlock R1", "RecordUnlock R2"}));
  // A write that fails unlocks nothing.
  fLocks->Calls.clear();
  // R1 is still held by alice's own session, so without the failure this edit would release it.
  // The list stays empty because the unlock follows a successful write.
  fData->Fails = "the storage refused it";
  EXPECT_THROW(fAlice->RecordEdit(nullptr, fOrders, "R1", nullptr, true, nullptr), EServerError);
  EXPECT_TRUE(fLocks->Calls.empty());
}

TEST_F(SessionOperations, TheAdministrativeOperationsRefuseEveryoneElse) {
  // The stamp is static and shared by all sessions, so earlier tests may have moved it. The test
  // compares with the value found here and does not assume a starting one.
  const TDateTime before = TServerSession::fAppsChangedAt.load();
  // Sets the clock past the old stamp, so that a reset taking its time from it gives a strictly
  // later value for the check at the end.
  fFake.Now.store(before + 1);
  const struct {
    std::function<void()> Call;
    std::string Text;
  } refused[] = {
      {[&] { fAlice->ServerRestart(); }, "Only administrators can restart the server."},
      {[&] { fAlice->SchedulerRecheck(); }, "Only administrators can recheck the scheduler."},
      {[&] { fAlice->GranteeResetPassword("U2", "x"); }, "Only members of Administrators group can reset password!"},
      {[&] { fAlice->ResetAppRunners(); }, "Only administrators and developers can reset the application runners."},
  };
  // The whole text is compared, so each operation must refuse with its own message and not just
  // with some denial.
  for (const auto& r : refused) EXPECT_EQ(Denial(r.Call), r.Text);
  // The refused ResetAppRunners above must not have moved the stamp; otherwise the later check
  // would pass without carol's reset.
  EXPECT_EQ(TServerSession::fAppsChangedAt.load(), before);
  EXPECT_NO_THROW(fBoss->ServerRestart());
  EXPECT_NO_THROW(fBoss->SchedulerRecheck());
  // A member of "dev" who is not an administrator may reset the application runners, unlike the
  // other operations in the list.
  EXPECT_NO_THROW(NewSession(23, "carol", {"dev"})->ResetAppRunners());
  EXPECT_GT(TServerSession::fAppsChangedAt.load(), before);
  // The settings refuse with their own texts.
  try {
    // The settings are caught as the base Exception, since the test fixes their text and not their
    // type. Should nothing be thrown, ADD_FAILURE marks the test as failed.
    fAlice->SettingsUpdate("x", "y");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "You must be Administrator to change server settings.");
  }
  try {
    fAlice->SettingsDelete("x");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "You must be Administrator to delete server settings.");
  }
}

TEST_F(SessionOperations, SQLNeedsItsRightBeforeTheTransactionIsTouchedAndSearchesOfOthersAreAnAdministrators) {
  fRegistry->Add(kGranteeClassID, "", "SYS$GRANTEE", "Grantees", 0, nullptr);
  TRef<ITransaction> transaction = fAlice->AcquireTransaction();
  EXPECT_NE(Denial([&] { fAlice->ExecuteSQL(transaction, {}, "select 1", nullptr); }), "");
  // A transaction that has not been started shows that the refusal came before any work on it.
  EXPECT_FALSE(transaction->InTransaction());
  // A search list: the right "c" on the search class, and one's own only.
  fRegistry->Add("00000000000000000000000000000005", "", "SYS$SEARCH", "Searches", 0, nullptr);
  // With "c" granted the check on the search class passes, so the refusal that follows is about
  // whose searches are asked for.
  fGranted = {"c"};
  EXPECT_EQ(Denial([&] { fAlice->SearchesRead("U-boss"); }),
            "Only administrators can read the searches of another grantee.");
  // Past its checks the own list reaches the search service, which these parts do not have.
  EXPECT_THROW(fAlice->SearchesRead("U-alice"), EServerError);
}

TEST_F(SessionOperations, StorageAdministrationNeedsTheStorageRightAndLeavesItsLogLineWhenRefused) {
  fRegistry->Add(kGranteeClassID, "", "SYS$GRANTEE", "Grantees", 0, nullptr);
  // A null Line means that no log line is expected for that case. The text for the class update
  // ends after "storage " because the storage passed is null.
  const struct {
    std::function<void()> Call;
    const char* Line;
  } cases[] = {
      {[&] { fAlice->StorageDelete("S7"); }, "Storage Delete: S7"},
      {[&] { fAlice->StorageTestDataStorageConnection("S7"); }, nullptr},
      {[&] { fAlice->StorageTestFileStorageConnection("S7"); }, nullptr},
      {[&] { fAlice->DataClassStorageUpdate(fOrders, nullptr, true); }, "Update Class ORDERS on storage "},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so a line logged by one case cannot satisfy the next.
    test::TLogCapture log;
    EXPECT_NE(Denial(c.Call), "");
    if (c.Line) {
      EXPECT_TRUE(log.Has(c.Line)) << c.Line;
    }
  }
  // With the right the request reaches the storage service (whose fake does not delete).
  fGranted = {"s"};
  // Becomes true only on an exception other than a denial, which means the call got past its
  // check. A denial is caught first and leaves it false, and so does a call that returns normally.
  bool reached = false;
  try {
    fAlice->StorageDelete("S7");
  } catch (const EAccessDenied&) {
  } catch (const std::exception&) {
    reached = true;
  }
  EXPECT_TRUE(reached);
}

}  // namespace
}  // namespace kestrova
