// Client.DataRecords.test.cpp - data-record lists: what Open sends (the bracketed condition, the
// logged user at any depth, the security flag, the maximum count) and what it makes of the answer
// (the storage of each row, no read on a second open, a failed read), ApplyChanges (the order of
// deletes and saves, the saving flag, the list's own transaction and what a failure leaves),
// transactions, the records array and the enumerator, and the exchange folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Client.Security.h"
#include "Common.Condition.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Sorting.h"
#include "Common.Utils.Variants.h"
#include "DataRecordsTestSupport.h"

namespace kestrova::test {
namespace {

using A = TFakeRecordingSession;
// Fourth identifier for the ApplyChanges fixture, where it marks the row that stays untouched and
// so must not turn up in a request.
const std::string kID4 = "0000000000000000000000000000A004";

//! Logs the list events a test looks for.
class TOpenLog : public TInterfacedObject, public IOnRecordsOpen {
public:
  // Counts the calls, so a test can tell no event (0 after a failed read) from exactly one.
  int Opened = 0;
  void OnRecordsOpen(TRecords*) override { ++Opened; }
};

class DataRecordListTest : public DataRecordsTest {
protected:
  // Makes a list that has not read yet: the fake's DataSetsResult has to be filled before Open is
  // called. Each call gives a separate list over the same session and class, so a test can hold
  // two of them side by side.
  TRef<TSendingRecords> NewList(bool searchArchive = false) {
    return MakeRef<TSendingRecords>(fSession.get(), TRef<IDataClass>(fClass), searchArchive);
  }
  //! The identifiers (the id argument) of the recorded calls of that operation, in order.
  std::vector<std::string> Sent() const {
    // Args[2] is the recorded id argument. substr(2) drops the two characters that stand before
    // the value in its recorded form, so an entry reads "RecordDelete " followed by the bare
    // identifier. An argument shorter than two characters would make substr throw
    // std::out_of_range.
    std::vector<std::string> sent;
    for (const A::TCall& call : fReading->Calls) {
      // Reads and other operations are left out, so a test can compare the whole vector and notice
      // an extra or a missing save.
      if (call.Operation == "RecordAdd" || call.Operation == "RecordEdit" || call.Operation == "RecordDelete")
        sent.push_back(call.Operation + " " + call.Args[2].substr(2));
    }
    return sent;
  }
};

// The fake keeps answering with the same two rows, so the call count, not the content, shows
// whether a read took place.
TEST_F(DataRecordListTest, OpenReadsOnceAndRefreshReadsAgain) {
  LogIn();
  fReading->DataSetsResult = {Rows({{kID1, "one"}, {kID2, "two"}}, "MAIN")};
  TRef<TSendingRecords> list = NewList();
  list->Open();
  list->Open();
  // The second Open finds the list opened and sends nothing. Only Refresh goes to the node again,
  // which brings the count to 2 below.
  EXPECT_EQ(fReading->CountOf("RecordsRead"), 1);
  EXPECT_EQ(list->Count(), 2);
  EXPECT_TRUE(list->IsOpened());
  list->Refresh(false);
  EXPECT_EQ(fReading->CountOf("RecordsRead"), 2);
  // Still 2 and not 4: a refresh replaces the loaded records and does not append to them.
  EXPECT_EQ(list->Count(), 2);
  EXPECT_EQ(list->GetByID(Variant(kID2))->GetCaption(), "two");
  EXPECT_EQ(list->GetByID(Variant(kID3)), nullptr);
  // A loaded row has to start as unmodified, or ApplyChanges would take it for something to send.
  EXPECT_EQ(list->Get(0)->GetStatus(), usUnmodified);
}

TEST_F(DataRecordListTest, TheOwnConditionTravelsAsOneBracketAndTheLoggedUserIsFilledIn) {
  LogIn();
  TRef<TSendingRecords> list = NewList();
  list->Open();
  ASSERT_EQ(fReading->Reads.size(), 1u);
  // With no condition of its own the list sends an empty condition, not one that holds an empty
  // bracket.
  EXPECT_EQ(fReading->Reads[0].Condition->Count(), 0);

  TRef<ICondition> own = list->GetCondition();
  own->Where("NAME", TConditionOperator::coEqual, Variant("x"), false);
  TRef<ICondition> inner = own->OpenBracket();
  inner->Where("QTY", TConditionOperator::coEqual, Variant(int32_t(3)), false);
  // The logged-user item gets no value here; the read has to supply it. It sits two brackets below
  // the list's own condition, which checks that the search for such items goes down through nested
  // brackets.
  inner->OpenBracket()->Where("OUSR", TConditionOperator::coLoggedUser, Variant(), false);
  list->GetSorting()->Add("NAME", "desc");
  // Asserted first, so that the false after the refresh shows that the read reset the flag and not
  // that it was never set.
  ASSERT_TRUE(own->IsModified());
  list->Refresh(false);
  ASSERT_EQ(fReading->Reads.size(), 2u);
  TRef<ICondition> sent = fReading->Reads[1].Condition;
  // The sent tree is one level deeper than the list's own: the single bracket holds NAME and a
  // bracket, that one holds QTY and a bracket, and the last holds OUSR. The chain of Get calls
  // below follows this path.
  ASSERT_EQ(sent->Count(), 1);
  EXPECT_EQ(sent->Get(0)->GetOperator(), TConditionOperator::coOpenBracket);
  TRef<ICondition> group = sent->Get(0)->GetSubCondition();
  ASSERT_EQ(group->Count(), 2);
  EXPECT_EQ(group->Get(0)->GetFieldName(), "NAME");
  TRef<IConditionItem> user = group->Get(1)->GetSubCondition()->Get(1)->GetSubCondition()->Get(0);
  EXPECT_EQ(user->GetOperator(), TConditionOperator::coLoggedUser);
  // The item keeps its coLoggedUser operator; the user's identifier is put in as parameter 0.
  EXPECT_EQ(V2Str(user->GetParams()->Value(0)), kUserID);
  // The list's own condition is not changed by the read, and it and the sorting count as unchanged.
  EXPECT_EQ(own->Count(), 2);
  EXPECT_FALSE(own->IsModified());
  EXPECT_FALSE(list->GetSorting()->IsModified());
  // Compares pointers, not contents: the request carries a sorting object other than the list's
  // own.
  EXPECT_NE(fReading->Reads[1].Sorting.get(), list->GetSorting().get());
}

TEST_F(DataRecordListTest, TheSecurityFlagTheArchiveFlagAndTheMaximumCount) {
  LogIn();
  TRef<TSendingRecords> list = NewList(true);
  list->GetOptions()->SetMaxRecordCount(7);
  list->Open();
  // Disabling security nests like a counter. Two calls with true and one with false leave it at 1,
  // so the second read goes out without the check; the further false before the third read brings
  // it to 0 and the check returns.
  list->SetDisableSecurity(true);
  list->SetDisableSecurity(true);
  list->SetDisableSecurity(false);
  list->Refresh(false);
  list->SetDisableSecurity(false);
  list->Refresh(false);
  ASSERT_EQ(fReading->Reads.size(), 3u);
  EXPECT_TRUE(fReading->Reads[0].CheckSecurity);
  EXPECT_FALSE(fReading->Reads[1].CheckSecurity);
  EXPECT_TRUE(fReading->Reads[2].CheckSecurity);
  // The archive flag and the maximum belong to the list, so the three reads carry them alike,
  // whatever the security flag does in between.
  for (const TReadingSession::TRead& read : fReading->Reads) {
    EXPECT_TRUE(read.SearchArchive);
    EXPECT_EQ(read.MaxRecordCount, 7);
  }
  // For this login the check is switched off although nobody called SetDisableSecurity on the new
  // list. The recorded reads are cleared so that index 0 is that list's first read.
  LogIn(true);
  fReading->Reads.clear();
  TRef<TSendingRecords> administered = NewList();
  administered->Open();
  ASSERT_EQ(fReading->Reads.size(), 1u);
  EXPECT_FALSE(fReading->Reads[0].CheckSecurity);
  EXPECT_FALSE(fReading->Reads[0].SearchArchive);
  // 0 is what a list sends when no maximum was set.
  EXPECT_EQ(fReading->Reads[0].MaxRecordCount, 0);
}

TEST_F(DataRecordListTest, RowsLandInTheStorageTheirResultSetNames) {
  LogIn();
  // Four result sets, one of them null. A set without a name counts as MAIN, the null one is
  // skipped, and ARCH and Main are matched to their storages without regard to case. That gives 1
  // + 0 + 2 + 1 = 4 records, in the order of the sets.
  fReading->DataSetsResult = {Rows({{kID1, "worked"}}, ""), nullptr, Rows({{kID2, "kept"}, {kID3, "old"}}, "ARCH"),
                              Rows({{"0000000000000000000000000000A004", "main"}}, "Main")};
  TRef<TSendingRecords> list = NewList(true);
  list->Open();
  ASSERT_EQ(list->Count(), 4);
  // These are the storages' own spellings, not those of the result sets: "ARCH" is found as "arch"
  // and "Main" as "MAIN".
  const char* expected[] = {"MAIN", "arch", "arch", "MAIN"};
  for (int32_t i = 0; i < 4; ++i) {
    TRef<IStorage> storage = list->Get<TDataRecord>(i)->GetStorage();
    ASSERT_TRUE(storage) << i;
    EXPECT_EQ(storage->GetName(), expected[i]) << i;
  }
}

TEST_F(DataRecordListTest, AFailedReadUnlocksTheEventsAndRaisesNoOpenEvent) {
  LogIn();
  TRef<TSendingRecords> list = NewList();
  TRef<TOpenLog> log = MakeRef<TOpenLog>();
  list->Subscribe(log, true);
  // The fake raises the exception stored under an operation's name when that operation is called,
  // and goes on doing so until the entry is removed.
  fReading->Failures["RecordsRead"] =
      std::make_exception_ptr(EServerError("TDataService", "Read", 0, esError, "node down"));
  EXPECT_THROW(list->Open(), EServerError);
  // A lock left behind by the failed read would silence the list for good, and the second Open
  // below would then raise no event.
  EXPECT_FALSE(list->GetLockEvents());
  EXPECT_FALSE(list->IsOpened());
  EXPECT_EQ(log->Opened, 0);
  fReading->Failures.clear();
  // The same list can be opened after the failure. The count goes from 0 to 1, so the failed
  // attempt is not made up for later by a second event.
  list->Open();
  EXPECT_EQ(log->Opened, 1);
  list->Unsubscribe(log);
}

//! A list of four loaded records: the first and the third deleted, the second edited, the fourth
//! untouched, and a new one added.
class ApplyChangesTest : public DataRecordListTest {
protected:
  // Brings the list to a state with each kind of pending change. The rights must be granted before
  // the records are deleted, edited and added, and the recorded calls are cleared after Open so
  // that the tests see only what ApplyChanges sends.
  void SetUp() override {
    DataRecordListTest::SetUp();
    LogIn();
    fClass->Granted = TRights("c,w,d");
    fReading->DataSetsResult = {Rows({{kID1, "one"}, {kID2, "two"}, {kID3, "three"}, {kID4, "four"}}, "MAIN")};
    fList = NewList();
    fList->Open();
    fReading->Calls.clear();
    // Deleted in the order 1, 3: the later-deleted one goes first.
    fList->Delete(0);
    // Indexes move up after a delete: from one, two, three, four the first call leaves two, three,
    // four, so index 1 is now "three". What remains is two, four, and Get(0) below is "two".
    fList->Delete(1);
    TDataRecord* edited = fList->Get<TDataRecord>(0);
    // The edit is left open on purpose, neither saved nor cancelled, so that ApplyChanges has to
    // deal with a record that is still being edited.
    edited->Edit();
    edited->SetValueByName("NAME", Variant("two edited"));
    fAdded = fList->AddRecord();
    // A fixed identifier lets the tests spell out the expected RecordAdd.
    fAdded->SetValueByName("ID", Variant(std::string("0000000000000000000000000000B001")));
    fAdded->SetValueByName("NAME", Variant("new"));
  }

  TRef<TSendingRecords> fList;
  // Refers to the record that AddRecord put into the list, so a test can look at its status
  // without knowing its index.
  TRef<TDataRecord> fAdded;
};

TEST_F(ApplyChangesTest, DeletesComeFirstLastDeletedFirstThenSavesInListOrder) {
  ASSERT_EQ(fList->DeletedCount(), 2);
  std::vector<bool> saving;
  // The saving flag is false before and after the pass, so it can only be observed from inside a
  // request. The test on the start of the name would also match RecordsRead; a read during the
  // pass would therefore show up as a fifth sample.
  fReading->OnCall = [&](const std::string& operation) {
    if (operation.rfind("Record", 0) == 0) saving.push_back(fList->Saving());
  };
  fList->ApplyChanges();
  EXPECT_EQ(Sent(), (std::vector<std::string>{"RecordDelete " + kID3, "RecordDelete " + kID1, "RecordEdit " + kID2,
                                              "RecordAdd 0000000000000000000000000000B001"}));
  // The length matters as much as the values: one sample for each of the two deletes, the edit and
  // the add.
  EXPECT_EQ(saving, std::vector<bool>(4, true));
  EXPECT_FALSE(fList->Saving());
  EXPECT_EQ(fList->DeletedCount(), 0);
  EXPECT_FALSE(fList->IsChanged());
  // The pass ran in the list's own transaction, committed at its end; each request carried it.
  ASSERT_EQ(fReading->Acquired.size(), 1u);
  EXPECT_EQ(fReading->Acquired[0]->Calls, (std::vector<std::string>{"Start", "Commit"}));
  // The first recorded argument of a save is its transaction.
  EXPECT_EQ(fReading->LastOf("RecordAdd").Args[0], A::Arg(TRef<ITransaction>(fReading->Acquired[0])));
  EXPECT_FALSE(fList->InTransaction());
  // Nothing is left to send.
  fReading->Calls.clear();
  fList->ApplyChanges();
  EXPECT_TRUE(Sent().empty());
}

TEST_F(ApplyChangesTest, AFailureInTheListsOwnTransactionLeavesEverythingToRepeat) {
  // The add is the last of the four requests, so both deletes and the edit have already succeeded
  // when the pass fails. That makes this the case with the most to restore.
  fReading->Failures["RecordAdd"] = std::make_exception_ptr(EServerError("TDataService", "Add", 0, esError, "refused"));
  std::vector<bool> saving;
  fReading->OnCall = [&](const std::string& operation) {
    if (operation == "RecordAdd") saving.push_back(fList->Saving());
  };
  // Taken before the pass, so that the checks below look at the very same record object.
  TDataRecord* edited = fList->Get<TDataRecord>(0);
  EXPECT_THROW(fList->ApplyChanges(), EServerError);
  EXPECT_EQ(saving, std::vector<bool>{true});
  EXPECT_FALSE(fList->Saving());
  ASSERT_EQ(fReading->Acquired.size(), 1u);
  EXPECT_EQ(fReading->Acquired[0]->Calls, (std::vector<std::string>{"Start", "Rollback"}));
  EXPECT_FALSE(fList->InTransaction());
  ASSERT_EQ(fList->DeletedCount(), 2);
  // The list of deleted records is back in the order of deletion, 1 then 3, although the requests
  // went out as 3 then 1. A repeated pass therefore sends them in the same order again.
  EXPECT_EQ(fList->GetDeleted<TDataRecord>(0)->GetID(), kID1);
  EXPECT_EQ(fList->GetDeleted<TDataRecord>(1)->GetID(), kID3);
  EXPECT_EQ(edited->GetStatus(), usModified);
  EXPECT_TRUE(edited->IsEditing());
  // The value from before the edit has to survive too; a record whose edit had been closed would
  // have lost "two".
  EXPECT_EQ(V2Str(edited->GetOldValueByName("NAME")), "two");
  EXPECT_EQ(fAdded->GetStatus(), usNew);

  fReading->Failures.clear();
  fReading->Calls.clear();
  fList->ApplyChanges();
  // The rollback undid the three requests that had succeeded, so the repeat has to send the full
  // four and not just the add.
  EXPECT_EQ(Sent().size(), 4u);
  EXPECT_EQ(fList->DeletedCount(), 0);
  EXPECT_EQ(edited->GetStatus(), usUnmodified);
}

TEST_F(ApplyChangesTest, InACallersTransactionADeleteThatSucceededIsNotRepeated) {
  // The constructor argument is the number that TransactionID reports.
  TRef<TFakeRecordingTransaction> callers = MakeRef<TFakeRecordingTransaction>(90);
  fList->SetTransaction(callers);
  int deletes = 0;
  fReading->OnCall = [&](const std::string& operation) {
    // The counter moves only for deletes, because the name is compared first. The second delete
    // sent is that of kID1, since the record deleted last goes first.
    if (operation == "RecordDelete" && ++deletes == 2)
      throw EServerError("TDataService", "Delete", 0, esError, "locked");
  };
  EXPECT_THROW(fList->ApplyChanges(), EServerError);
  // The caller decides: nothing is rolled back here, and only the failed delete waits again.
  EXPECT_TRUE(callers->Calls.empty());
  EXPECT_TRUE(fReading->Acquired.empty());
  ASSERT_EQ(fList->DeletedCount(), 1);
  // The delete of kID3 stands in the caller's open transaction, so it must not wait for a repeat;
  // sending it twice would delete a record that is already gone there.
  EXPECT_EQ(fList->GetDeleted<TDataRecord>(0)->GetID(), kID1);
  fReading->OnCall = nullptr;
  fReading->Calls.clear();
  fList->ApplyChanges();
  EXPECT_EQ(Sent(), (std::vector<std::string>{"RecordDelete " + kID1, "RecordEdit " + kID2,
                                              "RecordAdd 0000000000000000000000000000B001"}));
  EXPECT_TRUE(callers->Calls.empty());
}

TEST_F(DataRecordListTest, TransactionsOfTheList) {
  LogIn();
  TRef<TSendingRecords> list = NewList();
  TRef<TFakeRecordingTransaction> given = MakeRef<TFakeRecordingTransaction>(5);
  list->SetTransaction(given);
  // While a transaction is set, another one is not taken over: the number stays 5 and does not
  // become 6.
  list->SetTransaction(MakeRef<TFakeRecordingTransaction>(6));
  EXPECT_EQ(list->TransactionID(), 5);
  // The list does not own the given transaction, so its commit and rollback must not reach it.
  // StartTransaction likewise hands back the given one instead of acquiring another from the node.
  list->CommitTransaction();
  list->RollbackTransaction();
  EXPECT_TRUE(given->Calls.empty());
  EXPECT_EQ(list->StartTransaction(), given);
  EXPECT_TRUE(fReading->Acquired.empty());

  // A list that goes with its own transaction open leaves nothing open on the node.
  TRef<TSendingRecords> own = NewList();
  ASSERT_TRUE(own->StartTransaction());
  EXPECT_TRUE(own->IsTransactionOwner());
  // Drops the last reference. The list owns the transaction it started, so its end has to roll
  // that back.
  own = nullptr;
  ASSERT_EQ(fReading->Acquired.size(), 1u);
  EXPECT_EQ(fReading->Acquired[0]->Calls, (std::vector<std::string>{"Start", "Rollback"}));
  EXPECT_EQ(fReading->Acquired[0]->Level, 0);
}

TEST_F(DataRecordListTest, ListRightsAndCopying) {
  LogIn();
  fClass->Granted = TRights("c");
  TRef<TSendingRecords> list = NewList();
  // Only "c" is granted. The silent check answers with false where CheckRight throws, and with
  // security disabled CheckRight passes for the same "w".
  EXPECT_TRUE(list->CheckRightSilent("c", false));
  EXPECT_FALSE(list->CheckRightSilent("w", false));
  EXPECT_THROW(list->CheckRight("w", false), Exception);
  list->SetDisableSecurity(true);
  EXPECT_TRUE(list->CheckRight("w", false));

  TRef<TDataRecords> other =
      MakeRef<TDataRecords>(fSession.get(), TRef<IDataClass>(MakeClass("OTHER", "Other", true)), false);
  try {
    list->Assign(other.get());
    ADD_FAILURE() << "Assign from another class";
  } catch (const EAssertionFailed& e) {
    // The message names the class of the argument first and that of the receiving list second. It
    // is searched for and not compared whole, as what() may hold more than this text.
    EXPECT_NE(std::string(e.what()).find(
                  "DataRecords.Assign can be called on DataRecords with the same DataClass!(OTHER - ORDERS)"),
              std::string::npos)
        << e.what();
  }
  fReading->DataSetsResult = {Rows({{kID1, "one"}}, "MAIN")};
  TRef<TDataRecords> source = MakeRef<TDataRecords>(fSession.get(), TRef<IDataClass>(fClass), false);
  source->SetName("renamed");
  source->GetCondition()->Where("NAME", TConditionOperator::coEqual, Variant("one"), false);
  source->SetTransaction(MakeRef<TFakeRecordingTransaction>(8));
  source->Open();
  list->Assign(source.get());
  EXPECT_EQ(list->GetName(), "renamed");
  EXPECT_EQ(list->Count(), 1);
  EXPECT_EQ(list->TransactionID(), 8);
  // Assign takes over the transaction but not its ownership, so ending it stays with whoever
  // started it.
  EXPECT_FALSE(list->IsTransactionOwner());
  // Asked before GetCondition, because that also hands out a condition for a list on which none
  // was set and so could not show that one was copied.
  ASSERT_TRUE(list->ConditionCreated());
  EXPECT_EQ(list->GetCondition()->Count(), 1);
  // A copy, not a shared object: a later change to one list's condition must not alter the
  // other's.
  EXPECT_NE(list->GetCondition().get(), source->GetCondition().get());
}

TEST_F(DataRecordListTest, ArraysAndTheEnumerator) {
  LogIn();
  fReading->DataSetsResult = {Rows({{kID1, "one"}, {kID2, "two"}, {kID3, "three"}}, "MAIN")};
  TRef<TSendingRecords> list = NewList();
  list->Open();
  TRef<TDataRecordsArray> array = MakeRef<TDataRecordsArray>(0);
  TDataRecord* one = list->Get<TDataRecord>(0);
  TDataRecord* two = list->Get<TDataRecord>(1);
  array->Append(one);
  array->Append(two);
  array->Append(one);
  // Takes out both occurrences, so one, two, one becomes just two.
  array->Remove(one);
  ASSERT_EQ(array->Count(), 1);
  EXPECT_EQ(array->Get(0), two);
  // An index equal to Count appends, giving two, one. Set(0, one) then makes it one, one, and
  // Set(-1, two) is ignored without an error.
  array->Set(array->Count(), one);
  EXPECT_EQ(array->Count(), 2);
  EXPECT_EQ(array->Get(1), one);
  array->Set(0, one);
  array->Set(-1, two);
  EXPECT_EQ(array->Get(0), one);
  EXPECT_EQ(array->Get(-1), nullptr);
  EXPECT_EQ(array->Get(array->Count()), nullptr);
  // The limits differ by method. Get answers null outside the range, Set throws only above Count
  // (3 with two entries), and Delete throws both at Count and below 0.
  EXPECT_THROW(array->Set(3, two), EListError);
  EXPECT_THROW(array->Delete(2), EListError);
  EXPECT_THROW(array->Delete(-1), EListError);
  EXPECT_EQ(array->Count(), 2);
  array->Delete(0);
  EXPECT_EQ(array->Get(0), one);
  EXPECT_EQ(MakeRef<TDataRecordsArray>(3)->Count(), 3);

  // The caller owns the enumerator. It starts before the first record, so GetCurrent is null until
  // MoveNext has been called.
  std::unique_ptr<TDataRecordsEnumerator> it(list->GetEnumerator());
  EXPECT_EQ(it->GetCurrent(), nullptr);
  std::vector<std::string> names;
  while (it->MoveNext()) names.push_back(it->GetCurrent()->GetCaption());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_FALSE(it->MoveNext());
  // Released while the list still exists, because the list is dropped next.
  it.reset();

  // The array keeps its record after the list went.
  list = nullptr;
  ASSERT_EQ(array->Count(), 1);
  EXPECT_EQ(array->Get(0)->GetCaption(), "one");
  // The record outlives its list through the array's reference; its link back has to be null by
  // then, or it would point to a list that is gone.
  EXPECT_EQ(array->Get(0)->Records(), nullptr);
}

TEST_F(DataRecordListTest, ExportNamesEachFolderByAnIdentifierThatIsOneName) {
  LogIn();
  TTempDir exchange("exchange");
  fReading->DataSetsResult = {Rows({{kID1, "one"}, {kID2, "two"}}, "MAIN")};
  TRef<TSendingRecords> list = NewList();
  list->Open();
  std::vector<int32_t> reported;
  // The callback gets a zero-based index and the total, so two records report 0 and 1 with a count
  // of 2.
  list->ExportData(exchange.Path() + "/out", {TDataRecordExportOption::dreoExportDetails},
                   [&](TDataRecords* l, TDataRecord*, int32_t index, int32_t count) {
                     EXPECT_EQ(l, list.get());
                     EXPECT_EQ(count, 2);
                     reported.push_back(index);
                   });
  EXPECT_EQ(list->Folders,
            (std::vector<std::string>{exchange.Path() + "/out/" + kID1, exchange.Path() + "/out/" + kID2}));
  EXPECT_EQ(reported, (std::vector<int32_t>{0, 1}));

  // None of these is a single folder name: ".." and "../x" lead out of the target, "a/b" would
  // make two levels, and an empty one would name the target itself. The first record is valid, so
  // its folder is already recorded when the second one is refused.
  for (const std::string& hostile : {std::string(".."), std::string("../x"), std::string("a/b"), std::string()}) {
    list->Folders.clear();
    Put(list->Get<TDataRecord>(1), "ID", Variant(hostile));
    EXPECT_THROW(list->ExportData(exchange.Path() + "/out", {}, nullptr), EClientError) << hostile;
    EXPECT_EQ(list->Folders, (std::vector<std::string>{exchange.Path() + "/out/" + kID1})) << hostile;
  }
  fClass->Granted = TRights();
  fClass->Definition().GetRights()->Add("File Export", "fe");
  fClass->Reset();
  EXPECT_THROW(list->ExportData(exchange.Path() + "/out", {}, nullptr), Exception);
}

TEST_F(DataRecordListTest, ImportTakesTheRealDirectoriesInNameOrderEachInItsOwnTransaction) {
  LogIn();
  TTempDir exchange("exchange");
  const std::string in = exchange.Path() + "/in";
  // Created out of name order, so that the order a0..., bad-one, c0... checked below has to come
  // from the import itself.
  for (const char* dir : {"c0000000000000000000000000000003", "a0000000000000000000000000000001", "bad-one"})
    std::filesystem::create_directories(in + "/" + dir);
  std::filesystem::create_directories(exchange.Path() + "/elsewhere");
  std::filesystem::create_directory_symlink(exchange.Path() + "/elsewhere", in + "/b-link");
  std::ofstream(in + "/notes.txt") << "not a record";
  TRef<TSendingRecords> list = NewList();
  list->GetOptions()->SetDisableDefaultValueInitilization(true);  // the failed folder's record has no identifier
  std::vector<std::string> imported;
  try {
    // The callback runs only for a folder that was imported, so the failed one is absent from its
    // list.
    list->ImportData(in, true, false, [&](TDataRecords*, TDataRecord* r) { imported.push_back(r->GetID()); });
    ADD_FAILURE() << "the failed folder and the link are reported";
  } catch (const EClientError& e) {
    const std::string text = e.what();
    // Two spaces follow "importing" because the failed record's identifier, which belongs between
    // them, is empty.
    EXPECT_NE(text.find("Error importing  (unreadable attributes in bad-one)\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("b-link"), std::string::npos) << text;
    EXPECT_EQ(e.Method(), "ImportData");
  }
  EXPECT_EQ(imported,
            (std::vector<std::string>{"a0000000000000000000000000000001", "c0000000000000000000000000000003"}));
  // Holds the folders that were tried, including the one that failed. The link and the plain file
  // were never entered as records.
  EXPECT_EQ(list->Folders, (std::vector<std::string>{in + "/a0000000000000000000000000000001", in + "/bad-one",
                                                     in + "/c0000000000000000000000000000003"}));
  // One transaction for each folder tried, in the same order as Folders: the failure in the middle
  // is rolled back without touching the commit before it or stopping the one after it.
  ASSERT_EQ(fReading->Acquired.size(), 3u);
  EXPECT_EQ(fReading->Acquired[0]->Calls, (std::vector<std::string>{"Start", "Commit"}));
  EXPECT_EQ(fReading->Acquired[1]->Calls, (std::vector<std::string>{"Start", "Rollback"}));
  EXPECT_EQ(fReading->Acquired[2]->Calls, (std::vector<std::string>{"Start", "Commit"}));
  EXPECT_EQ(fReading->CountOf("RecordAdd"), 2);
  // The folder that failed leaves no record behind for a later save to send.
  ASSERT_EQ(list->Count(), 2);
  EXPECT_EQ(list->Get<TDataRecord>(0)->GetID(), "a0000000000000000000000000000001");
  EXPECT_EQ(list->Get<TDataRecord>(1)->GetID(), "c0000000000000000000000000000003");

  // Without continueOnError the failure itself passes out, its transaction rolled back.
  TRef<TSendingRecords> strict = NewList();
  EXPECT_THROW(strict->ImportData(in, false, false, nullptr), Exception);
  // The last transaction acquired is that of bad-one; the folder sorted before it had its own,
  // which the failure does not concern.
  EXPECT_EQ(fReading->Acquired.back()->Calls, (std::vector<std::string>{"Start", "Rollback"}));
}

}  // namespace
}  // namespace kestrova::test
