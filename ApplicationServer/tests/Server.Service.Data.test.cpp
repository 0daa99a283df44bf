// Server.Service.Data.test.cpp - the service base and the data service's reads without a
// database: who a service acts for, the error of a failed check and its class, the bracket of a
// transaction level, and the query a read builds (storages, limit, columns).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common.Condition.h"
#include "Common.Exception.h"
#include "Common.Sorting.h"
#include "FakeDataClass.h"
#include "FakeStorage.h"
#include "Server.Service.Data.h"
#include "ServiceTestSupport.h"

namespace kestrova {
namespace {

using DT = TDataClassField::DataType;

//! A service class derived from the data service, as the document and data-class services are.
class TDataClassService : public TDataService {
public:
  using TDataService::TDataService;
  using TBaseService::Bracket;
  using TBaseService::GranteeID;
  using TBaseService::Now;
};

// Holds a fake node, a data service acting for its user session and a transaction of that session.
// Reads end in fNode.World->Reads, where the tests look at the query that was built instead of at
// data.
class DataServiceTest : public ::testing::Test {
protected:
  TRef<TFakeStorage> Storage(const std::string& name, TStorageType type = 'W') {
    return MakeRef<TFakeStorage>("000000000000000000000000000000" + std::to_string(10 + fStorages.size()), name, type);
  }
  // Must stay the first member: members are initialised in the order of declaration, and the
  // service and the transaction below are made from this node.
  test::TServiceNode fNode;
  std::vector<TRef<TFakeStorage>> fStorages;
  TRef<TDataService> fService = MakeRef<TDataService>(fNode.Server.get(), TRef<IServerSession>(fNode.User.get()));
  TRef<ITransaction> fTransaction{fNode.User->AcquireTransaction()};
};

// ---- the service base -----------------------------------------------------------------------------

TEST_F(DataServiceTest, AServiceWithoutASessionActsAsTheServerAtItsTime) {
  // A fixed time on the root session: the service without a session must report just this value,
  // so it takes its time from there and not from the system clock.
  fNode.Root->Now = 46000.25;
  auto service = MakeRef<TDataClassService>(fNode.Server.get(), nullptr);
  EXPECT_EQ(service->Session().get(), static_cast<IServerSession*>(fNode.Root.get()));
  EXPECT_EQ(service->GranteeID(), "0000000000000000000000000000000F");
  EXPECT_EQ(service->Now(), 46000.25);
  auto user = MakeRef<TDataClassService>(fNode.Server.get(), TRef<IServerSession>(fNode.User.get()));
  EXPECT_EQ(user->GranteeID(), "000000000000000000000000000000A1");
}

TEST_F(DataServiceTest, ABracketInsideTheCallersLevelOnlyClosesItsOwnAndAFailureRollsBack) {
  auto service = MakeRef<TDataClassService>(fNode.Server.get(), TRef<IServerSession>(fNode.User.get()));
  // The cast reaches the recorder behind the interface; a transaction of another type would throw
  // here.
  auto& transaction = dynamic_cast<TFakeRecordingTransaction&>(*fTransaction);
  transaction.Start();
  // The caller's Start made level 1 and the bracket opens level 2, which the callable sees and
  // Bracket hands back as its result. The commit then takes the level down to 1 again.
  EXPECT_EQ(service->Bracket(fTransaction, [&] { return transaction.Level; }), 2);
  EXPECT_EQ(transaction.Level, 1);
  // The exception passes through to the caller, but only after the bracket has rolled back its own
  // level.
  EXPECT_THROW(service->Bracket(fTransaction, [] { throw EServerError("failed step"); }), EServerError);
  // The service closed its own level; the caller's stays open for the caller to end.
  EXPECT_EQ(transaction.Level, 1);
  // The first Start is the caller's, followed by the pair of the good bracket and the pair of the
  // failed one. The caller's level has no matching end here.
  EXPECT_EQ(transaction.Calls, (std::vector<std::string>{"Start", "Start", "Commit", "Start", "Rollback"}));
}

TEST_F(DataServiceTest, AReadWithoutAStorageFailsNamingTheClassAndTheServiceObjectsClass) {
  auto docs = MakeRef<TFakeDataClass>("DOCS");
  // The same inherited method is called on the base and on a derived service. The error has to
  // name the class of the object, so the second round expects TDataClassService.
  for (TRef<TDataService> service :
       {fService, TRef<TDataService>(MakeRef<TDataClassService>(fNode.Server.get(), nullptr).get())}) {
    try {
      service->RecordsRead(fTransaction, TRef<IDataClass>(docs.get()), nullptr, false, nullptr, nullptr, 0, true);
      ADD_FAILURE() << "no error";
    } catch (const EServerError& e) {
      EXPECT_EQ(e.Class_(), service->ClassName());
      EXPECT_EQ(e.Method(), "RecordsRead DOCS");
      EXPECT_EQ(e.ErrorCode(), "0");
      EXPECT_EQ(e.Description(),
                "Cannot read records as data-class DOCS does not have any working storage attached!");
    }
  }
  EXPECT_EQ(MakeRef<TDataClassService>(fNode.Server.get(), nullptr)->ClassName(), "TDataClassService");
  // The check comes before the query: no read reached the fake storage.
  EXPECT_TRUE(fNode.World->Reads.empty());
}

// ---- the query of a read -------------------------------------------------------------------------

TEST_F(DataServiceTest, TheStoragesReadFollowTheArchiveFlagThenTheStorageGivenThenThePrimary) {
  auto docs = MakeRef<TFakeDataClass>("DOCS");
  auto primary = Storage("MAIN");
  auto other = Storage("OTHER");
  // Appended as 2010 before 2000, and expected back in that order, so the list is neither sorted
  // nor turned round.
  auto archives = MakeRef<TFakeStorages>();
  archives->Append(TRef<IStorage>(Storage("OLD2010", 'A').get()));
  archives->Append(TRef<IStorage>(Storage("OLD2000", 'A').get()));
  docs->PrimaryStorage = TRef<IStorage>(primary.get());
  docs->ArchiveStorages = TRef<IStorages>(archives.get());
  const TRef<IDataClass> cls(docs.get());

  struct TCase {
    TRef<IStorage> Given;
    bool Archive;
    std::vector<std::string> Read;
  };
  // The second row is the telling one: with the archive flag set, the given storage OTHER is
  // ignored and the primary is read with its archives. Without the flag a given storage wins, and
  // the primary is only the fallback.
  const std::vector<TCase> cases = {
      {nullptr, true, {"MAIN", "OLD2010", "OLD2000"}},
      {TRef<IStorage>(other.get()), true, {"MAIN", "OLD2010", "OLD2000"}},
      {TRef<IStorage>(other.get()), false, {"OTHER"}},
      {nullptr, false, {"MAIN"}},
  };
  for (const TCase& c : cases) {
    std::vector<TRef<IData>> results = fService->RecordsRead(fTransaction, cls, c.Given, c.Archive, nullptr, nullptr, 0, true);
    // One result for each storage read. The assertion also keeps the index into c.Read within
    // range below.
    ASSERT_EQ(results.size(), c.Read.size());
    EXPECT_EQ(fNode.World->Reads.back().Storages, c.Read);
    for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i]->GetSource(), c.Read[i]);
  }
}

TEST_F(DataServiceTest, TheMaximumLimitsOnlyWhenPositiveAndConditionSortingAndSecurityPassThrough) {
  auto docs = MakeRef<TFakeDataClass>("DOCS");
  docs->AddField("TITLE");
  docs->PrimaryStorage = TRef<IStorage>(Storage("MAIN").get());
  TRef<ICondition> condition = MakeRef<TCondition>();
  condition->Where("DOCS.TITLE", coEqual, Variant(std::string("a")), false);
  TRef<ISorting> sorting = MakeRef<TSorting>();
  sorting->Add("DOCS.TITLE", "asc");
  // Zero and -1 must both arrive as limit 0, meaning no limit, while 1 and 25 pass unchanged. The
  // security flag is off for 1 only, so both of its values are seen.
  for (int32_t max : {0, -1, 1, 25}) {
    fService->RecordsRead(fTransaction, TRef<IDataClass>(docs.get()), nullptr, false, condition, sorting, max,
                          max != 1);
    const test::TRead& read = fNode.World->Reads.back();
    EXPECT_EQ(read.Limit, max > 0 ? max : 0) << max;
    EXPECT_EQ(read.CheckSecurity, max != 1);
    EXPECT_TRUE(read.Condition);
    EXPECT_TRUE(read.Sorted);
  }
  // The counterpart: null condition and sorting must leave the query without either, not keep
  // those of the read before.
  fService->RecordsRead(fTransaction, TRef<IDataClass>(docs.get()), nullptr, false, nullptr, nullptr, 0, true);
  EXPECT_FALSE(fNode.World->Reads.back().Condition);
  EXPECT_FALSE(fNode.World->Reads.back().Sorted);
}

TEST_F(DataServiceTest, TheColumnsStartWithTheBasesLeaveOutCalculatedFieldsAndFollowLookupsByTheirDisplay) {
  auto people = MakeRef<TFakeDataClass>("PEOPLE");
  people->AddField("ID", DT::dtFixString);
  people->AddField("FULLNAME");
  auto docs = MakeRef<TFakeDataClass>("DOCS");
  docs->AddField("ID", DT::dtFixString);
  docs->AddField("TITLE");
  auto invoices = MakeRef<TFakeDataClass>("INVOICES");
  invoices->SetBaseClass(TRef<IDataClass>(docs.get()));
  invoices->AddField("AMOUNT", DT::dtInteger);
  // Calculated, so it has no column to select and must not appear among the names.
  invoices->AddField("TAX", DT::dtInteger)->SetKind(TDataClassField::Kind::Calculated);
  // A lookup gives two columns: its own, CUSTOMER, and after it the display field of the class it
  // points to, FULLNAME.
  TClassField* customer = invoices->AddLookup("CUSTOMER", TRef<IDataClass>(people.get()));
  TFakeDataClass::AddField(*customer->GetLookUp()->GetFields(), "FULLNAME");

  std::vector<TQuerySelect> selects;
  // Expected walk: ID and TITLE from the base DOCS, then AMOUNT and CUSTOMER from INVOICES with
  // TAX passed over, then FULLNAME by way of the lookup.
  fService->RecordsRead_ProcessSelect(selects, TRef<IDataClass>(invoices.get()));
  std::vector<std::string> names;
  for (const TQuerySelect& s : selects) names.push_back(s.FieldName);
  // Needed before the index accesses below. More columns may follow the first five; they are not
  // checked.
  ASSERT_GE(names.size(), 5u);
  // The class's own columns keep their names as aliases and have no script alias.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(selects[i].FieldAlias, selects[i].FieldName);
    EXPECT_TRUE(selects[i].FieldAliasJS.empty());
  }
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
            (std::vector<std::string>{"ID", "TITLE", "AMOUNT", "CUSTOMER", "FULLNAME"}));
  EXPECT_EQ(std::count(names.begin(), names.end(), "TAX"), 0);
  // Index 3 is CUSTOMER: the lookup's own column is read from the class that declares it, not from
  // PEOPLE.
  EXPECT_EQ(selects[3].FieldSource, "INVOICES");
}

TEST_F(DataServiceTest, ASecuredClassReadsItsACLAndACustomClassOnlyThat) {
  auto secured = MakeRef<TFakeDataClass>("SECRETS", "", TFakeDataClass::kHasSecurity);
  secured->AddField("ID", DT::dtFixString);
  secured->PrimaryStorage = TRef<IStorage>(Storage("MAIN").get());
  // Security checking is off in this call and the ACL column is still expected, so it depends on
  // the class and not on the flag.
  fService->RecordsRead(fTransaction, TRef<IDataClass>(secured.get()), nullptr, false, nullptr, nullptr, 0, false);
  const std::vector<std::string>& columns = fNode.World->Reads.back().Columns;
  ASSERT_FALSE(columns.empty());
  EXPECT_EQ(columns.back(), "ACL");

  // For a custom class the declared field TOTAL is not selected; the ACL is all that remains.
  auto custom = MakeRef<TFakeDataClass>("REPORT", "", TFakeDataClass::kCustomClass | TFakeDataClass::kHasSecurity);
  custom->AddField("TOTAL", DT::dtInteger);
  custom->PrimaryStorage = TRef<IStorage>(Storage("MAIN").get());
  fService->RecordsRead(fTransaction, TRef<IDataClass>(custom.get()), nullptr, false, nullptr, nullptr, 0, false);
  EXPECT_EQ(fNode.World->Reads.back().Columns, (std::vector<std::string>{"ACL"}));
}

TEST_F(DataServiceTest, OneRecordIsReadByItsRootsIDOnceFromTheStorageAskedForOrThePrimary) {
  auto docs = MakeRef<TFakeDataClass>("DOCS");
  docs->AddField("ID", DT::dtFixString);
  auto invoices = MakeRef<TFakeDataClass>("INVOICES");
  // INVOICES declares no ID of its own, so the one record has to be found by the ID of its root
  // class DOCS.
  invoices->SetBaseClass(TRef<IDataClass>(docs.get()));
  auto primary = Storage("MAIN");
  auto other = Storage("OTHER");
  invoices->PrimaryStorage = TRef<IStorage>(primary.get());
  const TRef<IDataClass> cls(invoices.get());

  TRef<IData> one = fService->RecordRead(fTransaction, cls, TRef<IStorage>(other.get()), "ab");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(fNode.World->Reads.back().Storages, (std::vector<std::string>{"OTHER"}));
  // A single record is a read with limit 1, and the security check is on although the caller
  // passes no flag for it.
  EXPECT_EQ(fNode.World->Reads.back().Limit, 1);
  EXPECT_TRUE(fNode.World->Reads.back().CheckSecurity);
  fService->RecordRead(fTransaction, cls, nullptr, "ab");
  EXPECT_EQ(fNode.World->Reads.back().Storages, (std::vector<std::string>{"MAIN"}));
  // A flag in place of the storage: false reads the primary, just as a null storage does.
  fService->RecordRead(fTransaction, cls, false, "ab");
  EXPECT_EQ(fNode.World->Reads.back().Storages, (std::vector<std::string>{"MAIN"}));
}

}  // namespace
}  // namespace kestrova
