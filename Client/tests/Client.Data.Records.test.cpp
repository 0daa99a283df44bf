// Client.Data.Records.test.cpp - record lists: loading from result sets, adding, inserting and
// appending, deleting and clearing with the deleted list, finding, sorting, assigning and copying,
// and the owning-list pointer of the records a list lets go.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <functional>
#include <random>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Rtl.StringList.h"
#include "RecordsTestSupport.h"
#include "TestDecimalCommaLocale.h"
#include "TestTempDir.h"

namespace kestrova::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

//! A list whose records refuse their Assign.
struct TFailing : TTestRecords {
  using TTestRecords::TTestRecords;
  // Any list operation that copies a record into this list goes through here and then calls Assign
  // on the result, so the throw comes after the operation has begun. The two tests on failing
  // copies use it to see whether the list gives back its lock.
  TRef<TRecord> CreateRecord() override {
    auto r = MakeRef<TTestRecord>(nullptr, GetFields(), this, "");
    r->ThrowIn = "Assign";
    return TRef<TRecord>(r);
  }
};

// Gives each test its own list "L" and helpers to build result sets and filled lists. Lists from
// MakeList report to the one fLog, so tests clear it after their set-up. The expectations rely on
// Events() returning just what came since the previous call.
class RecordsTest : public TRecordsFixture {
 protected:
  void SetUp() override {
    // MakeList passes fFields of the base fixture on to the list, so the base set-up has to come
    // first.
    TRecordsFixture::SetUp();
    fList = MakeList("L");
  }
  void TearDown() override {
    TRecordsFixture::TearDown();
    // Dropping the list can destroy it and raise OnRecordsDestroy towards a logger the test
    // subscribed. The inherited fLog is still there at this point.
    fList = nullptr;
  }

  TRef<TTestRecords> MakeList(const std::string& name) { return MakeRef<TTestRecords>(&fLog, fFields.get(), name); }
  //! A result set over the names, one row per entry of texts (empty: no value).
  static TRef<TData> Rows(const std::vector<std::string>& names, const std::vector<std::vector<std::string>>& rows,
                          const std::string& source = "") {
    TRef<TData> data = MakeRef<TData>();
    for (const std::string& n : names) data->GetFields()->Add(n);
    // Fixed up front so that a row without values still counts: {{"A"}, {""}} gives two rows
    // although just the first one receives a value.
    data->SetRecordsCount(static_cast<int32_t>(rows.size()));
    // A row may be shorter than names, and its remaining cells then stay unset. It must not be
    // longer, since the extra values would belong to columns that were not added. Because empty
    // texts are skipped, an empty string as a value cannot be had through this helper.
    for (size_t r = 0; r < rows.size(); ++r)
      for (size_t f = 0; f < rows[r].size(); ++f)
        if (!rows[r][f].empty()) data->SetValue(static_cast<int32_t>(r), static_cast<int32_t>(f), Variant(rows[r][f]));
    data->SetSource(source);
    return data;
  }
  //! A list of records with those keys (loaded: unmodified).
  TRef<TTestRecords> Keys(const std::vector<std::string>& ids, const std::string& name = "K") {
    auto list = MakeList(name);
    std::vector<std::vector<std::string>> rows;
    for (const std::string& id : ids) rows.push_back({id});
    list->Load(Rows({"ID"}, rows));
    // Loading logs hook lines, which would otherwise turn up in the caller's expectations.
    // Whatever the test logged before goes as well, so call Keys ahead of the step that is to be
    // checked.
    fLog.clear();
    return list;
  }
  TRef<TTestRecords> fList;
};

// ---------------------------------------------------------------------------------------------
// Loading

TEST_F(RecordsTest, LoadAppendsARecordPerRowItLetsThrough) {
  fList->Subscribe(Logger("L"), true);
  fList->MadeWith = Variant::FromDate(3.0);
  // Row 1 is refused by the loading hook, so "bob" gets OnLoadingRecord but no OnLoadedRecord. The
  // rows keep their numbers: C is still reported as row 2 although it ends up at index 1 of the
  // list.
  fList->SkipRows = {1};
  // The lower-case "id" fills the field ID all the same. ACL goes to the access text of the record
  // and not to a field value, and EXTRA names no field. The rows have three entries for four
  // columns, so EXTRA stays without values.
  auto data = Rows({"id", "NAME", "ACL", "EXTRA"}, {{"A", "anna", "anna:c"}, {"B", "bob", ""}, {"C", "", "x:w"}}, "S1");
  fList->Load(data);
  EXPECT_THAT(LinesOf(fLog, "hook On"),
              ElementsAre("hook OnLoadingRecord(S1,0)", "hook OnLoadedRecord(S1,0,#A)", "hook OnLoadingRecord(S1,1)",
                          "hook OnLoadingRecord(S1,2)", "hook OnLoadedRecord(S1,2,#C)"));
  EXPECT_THAT(Events(), IsEmpty());  // no insert event for loaded records
  EXPECT_EQ(Ids(*fList), (std::vector<std::string>{"A", "C"}));
  EXPECT_TRUE(fList->IsOpened());
  for (int32_t i = 0; i < fList->Count(); ++i) {
    TRecord* r = fList->Get(i);
    EXPECT_EQ(r->GetStatus(), usUnmodified);
    EXPECT_FALSE(r->IsEditing());
    EXPECT_EQ(r->Records(), fList.get());
    EXPECT_EQ(r->GetValueByIndex(fiBorn).RawDouble(), 3.0);  // no column: as the record was made
  }
  EXPECT_EQ(fList->Get(0)->GetAcl(), "anna:c");
  EXPECT_EQ(fList->Get(1)->GetAcl(), "x:w");
  // The label is name, "#" and quantity. Loading sets no defaults and there is no QTY column, so
  // nothing follows the "#"; with the default quantity it would read "anna#7".
  EXPECT_EQ(V2Str(fList->Get(0)->GetValueByIndex(fiLabel)), "anna#");  // calculated once loaded
  // A second load appends.
  fList->SkipRows.clear();
  fList->Load(Rows({"ID"}, {{"D"}}));
  EXPECT_EQ(Ids(*fList), (std::vector<std::string>{"A", "C", "D"}));
  EXPECT_EQ(fList->Get(2)->GetAcl(), "");
  // Without a result set the list only counts as open.
  auto empty = MakeList("E");
  // A null result set is a valid argument and takes the same path to the opened state, just
  // without rows.
  empty->Load(nullptr);
  EXPECT_TRUE(empty->IsOpened());
  EXPECT_EQ(empty->Count(), 0);
}

// ---------------------------------------------------------------------------------------------
// Adding

TEST_F(RecordsTest, AddGivesANewRecordInEditWithItsDefaults) {
  fList->Subscribe(Logger("L"), true);
  TRef<TRecord> r = fList->Add();
  // The defaults are set between the two insert events, so a subscriber to the before event cannot
  // count on them while one to the after event can. The "#" without a key shows that the new
  // record has no ID yet.
  EXPECT_THAT(fLog, ElementsAre("hook BeforeAdd", "L.OnRecordsBeforeInsert(L)", "hook InitDefaultValues",
                                "hook AfterAdd(#)", "L.OnRecordsAfterInsert(L,#)"));
  EXPECT_EQ(r->GetStatus(), usNew);
  EXPECT_EQ(r->GetEditLevel(), 1);
  EXPECT_EQ(V2Int(r->GetValueByName("QTY")), 7);
  // This holds for fields without a default too: in a new record every field counts as changed,
  // not just QTY.
  for (int32_t i = 0; i < fiCount; ++i) EXPECT_TRUE(r->GetValueIsChangedByIndex(i)) << i;
  EXPECT_EQ(fList->IndexOf(r.get()), 0);
  EXPECT_EQ(r->Records(), fList.get());
  EXPECT_TRUE(fList->IsOpened());
}

TEST_F(RecordsTest, InsertTakesARecordOrACopyOfIt) {
  auto list = Keys({"A", "B"});
  list->Subscribe(Logger("L"), true);
  auto other = Keys({"X"}, "O");
  TRef<TRecord> given(other->Get(0));
  // The change makes the given record modified, so the status check further down can tell a copy
  // that is new from one that took over the status of its source. It logs lines of its own, hence
  // the clear that follows.
  given->SetValueByName("NAME", Variant("given"));
  fLog.clear();

  // With the copy flag the list makes a record of its own and assigns the given one to it, so the
  // given record stays with the list "O". The last flag, which locks the events, is off here.
  TRef<TRecord> copy = list->Insert(1, given, true, false);
  EXPECT_NE(copy.get(), given.get());
  EXPECT_THAT(LinesOf(fLog, "hook "), ElementsAre("hook Assign", "hook AfterDataChange"));  // no BeforeAdd, AfterAdd
  // The change event of the Assign falls between the two insert events, so by the time of the
  // after event the record already carries its key. Append with copy works in another order.
  EXPECT_THAT(Events(), ElementsAre("L.OnRecordsBeforeInsert(K)", "L.OnRecordAfterChange(#X,-1,)",
                                    "L.OnRecordsAfterInsert(K,#X)"));
  EXPECT_EQ(Ids(*list), (std::vector<std::string>{"A", "X", "B"}));
  EXPECT_EQ(copy->GetStatus(), usNew);
  EXPECT_EQ(copy->GetEditLevel(), 1);
  EXPECT_EQ(V2Str(copy->GetValueByName("NAME")), "given");
  EXPECT_TRUE(copy->GetValueByName("QTY").IsEmpty());  // no defaults
  EXPECT_EQ(copy->Records(), list.get());
  EXPECT_EQ(given->Records(), other.get());

  fLog.clear();
  // Without the copy flag the very same object goes in and its owner pointer moves to this list.
  // The order A, X, B becomes X, A, X, B, so an insert does not mind a key that is there already.
  TRef<TRecord> same = list->Insert(0, given, false, true);  // events locked
  EXPECT_EQ(same.get(), given.get());
  EXPECT_THAT(fLog, IsEmpty());
  // The lock was meant for the one call, so the count has to be back at zero afterwards.
  EXPECT_EQ(list->GetLockEvents(), false);
  EXPECT_EQ(Ids(*list), (std::vector<std::string>{"X", "A", "X", "B"}));
  EXPECT_EQ(given->Records(), list.get());

  // With four records, 5 is the first index beyond the append position 4. The refusal has to come
  // before anything is put in, which the unchanged count shows.
  for (int32_t index : {-1, 5}) {
    SCOPED_TRACE(index);
    EXPECT_THROW(list->Insert(index, given, true, false), EListError);
    EXPECT_EQ(list->Count(), 4);
  }
}

TEST_F(RecordsTest, AppendWithCopyAddsThenAssigns) {
  auto source = Keys({"S"}, "O");
  fList->Subscribe(Logger("L"), true);
  // The flags stand for copying, locking the events and taking the record over. With copying, the
  // list first runs the full path of Add and then assigns the source to the new record.
  TRef<TRecord> added = fList->Append(TRef<TRecord>(source->Get(0)), true, false, true);
  // The insert events are over before the Assign, so OnRecordsAfterInsert still shows an empty key
  // and "S" appears just in the change event. A subscriber that needs the values has to wait for
  // that one.
  EXPECT_THAT(fLog, ElementsAre("hook BeforeAdd", "L.OnRecordsBeforeInsert(L)", "hook InitDefaultValues",
                                "hook AfterAdd(#)", "L.OnRecordsAfterInsert(L,#)", "hook Assign",
                                "hook AfterDataChange", "L.OnRecordAfterChange(#S,-1,)"));
  EXPECT_EQ(V2Str(added->GetID()), "S");
  EXPECT_EQ(added->GetStatus(), usUnmodified);  // Assign takes the source's status
  // InitDefaultValues had set 7, and the Assign then replaced it with the empty value of the
  // source. Defaults do not survive an append with copy.
  EXPECT_TRUE(added->GetValueByName("QTY").IsEmpty());
}

TEST_F(RecordsTest, AppendingAListRaisesNoInsertEvent) {
  auto target = Keys({"A"}, "T");
  auto other = Keys({"B", "C"}, "O");
  target->Subscribe(Logger("T"), true);
  other->Subscribe(Logger("O"), true);
  target->Append(other.get(), false, false);
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_EQ(Ids(*target), (std::vector<std::string>{"A", "B", "C"}));
  // Both lists now hold the same two objects. The source keeps its entries, but the owner pointer
  // of each record names the target.
  EXPECT_EQ(other->Count(), 2);
  EXPECT_EQ(other->Get(0)->Records(), target.get());  // taken over
  EXPECT_FALSE(target->GetLockEvents());
  // Appended to itself: each record once more.
  target->Append(target.get(), true, true);
  // The append has to stop at the three records the list held when it began. A loop up to the live
  // count would never end, as each step adds a record.
  EXPECT_EQ(Ids(*target), (std::vector<std::string>{"A", "B", "C", "A", "B", "C"}));
  EXPECT_THAT(Events(), IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Deleting and clearing

TEST_F(RecordsTest, ClearRaisesOneEventForAFullList) {
  fList->Subscribe(Logger("L"), true);
  // Clearing an empty list is no change, so neither an event nor a hook line may come.
  fList->Clear();
  EXPECT_THAT(fLog, IsEmpty());
  fList->Load(Rows({"ID"}, {{"A"}, {"B"}}));
  TRecord* kept = fList->Get(0);
  // The extra reference keeps the record alive past Clear, so that its owner pointer can still be
  // asked for below.
  TRef<TRecord> held(kept);
  // The flag makes the record go to the deleted list when it is deleted, which leaves the list
  // with one live and one deleted record before Clear.
  dynamic_cast<TTestRecord*>(fList->Get(1))->KeepAsDeleted = true;
  fList->Delete(1);
  fLog.clear();
  fList->Clear();
  EXPECT_THAT(Events(), ElementsAre("L.OnRecordsClear(L)"));
  EXPECT_EQ(fList->Count(), 0);
  // Clear empties the live records and leaves the deleted ones alone; ClearDeleted is the call for
  // those.
  EXPECT_EQ(fList->DeletedCount(), 1);
  EXPECT_EQ(held->Records(), nullptr);  // let go
}

TEST_F(RecordsTest, DeleteAllKeepsWhatTheHooksKeepAsDeleted) {
  auto list = Keys({"A", "B", "C"});
  for (int32_t i = 0; i < 3; ++i) dynamic_cast<TTestRecord*>(list->Get(i))->KeepAsDeleted = true;
  list->Subscribe(Logger("L"), true);
  // Records go from the last to the first, so the events run C, B, A and the deleted list starts
  // with C.
  list->DeleteAll();
  EXPECT_THAT(Events(),
              ElementsAre("L.OnRecordBeforeDelete(#C)", "L.OnRecordAfterDelete(#C)", "L.OnRecordBeforeDelete(#B)",
                          "L.OnRecordAfterDelete(#B)", "L.OnRecordBeforeDelete(#A)", "L.OnRecordAfterDelete(#A)"));
  EXPECT_EQ(list->Count(), 0);
  ASSERT_EQ(list->DeletedCount(), 3);
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(list->GetDeleted(i)->GetStatus(), usDeleted);
    // A record in the deleted list still belongs to the list, unlike one that Remove or Clear let
    // go.
    EXPECT_EQ(list->GetDeleted(i)->Records(), list.get());
  }
  EXPECT_EQ(V2Str(list->GetDeleted(0)->GetID()), "C");
  for (int32_t index : {-1, 0, 3}) list->Delete(index);  // outside the (now empty) list: nothing
  EXPECT_THAT(Events(), IsEmpty());
  list->ClearDeleted();
  EXPECT_EQ(list->DeletedCount(), 0);
}

TEST_F(RecordsTest, IndexesOutsideTheListGiveNone) {
  auto list = Keys({"A"});
  EXPECT_EQ(list->Get(-1), nullptr);
  EXPECT_EQ(list->Get(1), nullptr);
  EXPECT_EQ(list->GetDeleted(0), nullptr);
  EXPECT_EQ(list->Get<TTestRecord>(0), dynamic_cast<TTestRecord*>(list->First()));
  EXPECT_EQ(list->Last(), list->First());
  auto empty = MakeList("E");
  EXPECT_EQ(empty->First(), nullptr);
  EXPECT_EQ(empty->Last(), nullptr);
  list->Remove(5);
  // The cast selects the overload that takes a record. A null record is passed over, just like the
  // index 5 above.
  list->Remove(static_cast<TRecord*>(nullptr));
  EXPECT_EQ(list->Count(), 1);
  EXPECT_EQ(list->IndexOf<TTestRecord>([](TTestRecord* r) { return V2Str(r->GetID()) == "A"; }), 0);
  EXPECT_EQ(list->IndexOf<TRecord>([](TRecord*) { return false; }), -1);
}

// A deleted record outlives its list: the list lets it go, and it points at no list then.
TEST_F(RecordsTest, RecordsOutliveTheirList) {
  TRef<TRecord> deleted, removed, plain;
  {
    // The block holds the last reference to the list, so the list is destroyed at the closing
    // brace while the three records live on through theirs. Each one left differently: A sits in
    // the deleted list, B was removed, and C was still a live entry.
    auto list = Keys({"A", "B", "C"});
    dynamic_cast<TTestRecord*>(list->Get(0))->KeepAsDeleted = true;
    deleted = list->Get(0);
    list->Delete(0);
    ASSERT_EQ(deleted->Records(), list.get());
    // Deleting A moved the others up, so index 0 is now B, and it is C once B is removed.
    removed = list->Get(0);
    list->Remove(removed.get());
    EXPECT_EQ(removed->Records(), nullptr);
    plain = list->Get(0);
  }
  // Each of these calls normally asks the owning list. With a null owner they have to fall back to
  // no lock, index -1 and an empty folder instead of following the pointer.
  for (TRecord* r : {deleted.get(), removed.get(), plain.get()}) {
    EXPECT_EQ(r->Records(), nullptr);
    EXPECT_FALSE(r->GetLockEvents());
    EXPECT_EQ(r->GetRecordIndex(), -1);
    EXPECT_EQ(r->CacheDir(), "");
  }
  // Setting a value would also tell the list about the change, so this must work without an owner
  // too.
  deleted->SetValueByName("NAME", Variant("still usable"));
}

// A record appended to a second list without being taken over is deleted from that list; the list
// that owns it keeps it.
TEST_F(RecordsTest, DeletingARecordAnotherListOwns) {
  auto owner = Keys({"A"}, "O");
  auto other = MakeList("T");
  TRef<TRecord> r(owner->Get(0));
  // The last flag is off, so the record gets an entry in "T" while its owner pointer keeps naming
  // "O".
  other->Append(r, false, false, false);
  ASSERT_EQ(r->Records(), owner.get());
  // The list is not the owner here, so the delete may drop its own entry but must leave the owner
  // pointer and the entry in "O" as they are.
  other->Delete(0);
  EXPECT_EQ(other->Count(), 0);
  EXPECT_EQ(owner->IndexOf(r.get()), 0);
  EXPECT_EQ(r->Records(), owner.get());
}

// ---------------------------------------------------------------------------------------------
// Open, close, refresh, locks, destruction

TEST_F(RecordsTest, OpenCloseAndRefresh) {
  fList->Subscribe(Logger("L"), true);
  fList->Open();
  EXPECT_TRUE(fList->IsOpened());
  fList->Load(Rows({"ID"}, {{"A"}}));
  fLog.clear();
  // Refresh empties the list and opens it again. No record comes back by itself in this test, so
  // the next step loads one again.
  fList->Refresh(false);
  EXPECT_THAT(Events(), ElementsAre("L.OnRecordsClear(L)", "L.OnRecordsOpen(L)"));
  fList->Load(Rows({"ID"}, {{"A"}}));
  fList->Close();
  // The load in between raised no event, so just the two of Close are left. The records go before
  // the list reports itself closed.
  EXPECT_THAT(Events(), ElementsAre("L.OnRecordsClear(L)", "L.OnRecordsClose(L)"));
  EXPECT_FALSE(fList->IsOpened());
  EXPECT_EQ(fList->Count(), 0);
  fList->Close();  // closed already
  EXPECT_THAT(Events(), IsEmpty());
  // A cache folder that does not exist is nothing to drop.
  TTempDir dir("records");
  // The temporary folder exists, but "none/" inside it is not created, so both calls below meet a
  // missing path.
  fList->CacheFolder = (std::filesystem::path(dir.Path()) / "none/").string();
  EXPECT_NO_THROW(fList->Refresh(true));
  EXPECT_NO_THROW(fList->ClearCache(true));
}

TEST_F(RecordsTest, TheListLockSilencesItsRecordsButNotTheirStatus) {
  auto list = Keys({"A"});
  list->Subscribe(Logger("L"), true);
  // The lock is a count kept by the list, and records consult it before they raise their own
  // events.
  list->LockEvents_();
  list->Get(0)->SetValueByName("NAME", Variant("x"));
  list->Add();
  // The change of NAME and the whole Add stay silent. The status change from 0 (unmodified) to 1
  // (modified) is reported in spite of the lock, so code that watches the status cannot rely on
  // the lock to keep it quiet.
  EXPECT_THAT(Events(), ElementsAre("L.OnRecordUpdateStatusChanged(#A,0,1)"));
  // This takes the count back to zero, so the unlock that follows is one too many and must be
  // refused.
  list->SetLockEvents(false);
  try {
    list->UnlockEvents();
    FAIL() << "unlocked below zero";
  } catch (const EAssertionFailed& e) {
    EXPECT_THAT(e.Message(), HasSubstr("LockEvents is negative"));
  }
  EXPECT_FALSE(list->GetLockEvents());
  // The refused unlock must not leave the count at -1. If it did, this lock would bring it to 0
  // and the list would count as unlocked.
  list->LockEvents_();
  EXPECT_TRUE(list->GetLockEvents());
}

TEST_F(RecordsTest, TheDestroyEventComesFirstThenTheRecordsGo) {
  auto list = Keys({"A"});
  list->Subscribe(Logger("L"), true);
  list->Get(0)->Subscribe(Logger("R"), true);
  // This drops the last reference and so runs the destructor. The list reports first, while its
  // records still exist, and the record's own destroy event follows.
  list = nullptr;
  EXPECT_THAT(Events(), ElementsAre("L.OnRecordsDestroy(K)", "R.OnRecordDestroy(#A)"));
}

// ---------------------------------------------------------------------------------------------
// Find

TEST_F(RecordsTest, FindMatchesEveryNamedField) {
  auto list = Keys({"1", "2", "3"});
  // Record 1 shares just the name with the pair that is sought and record 3 just the quantity, so
  // record 2 alone fits both.
  const struct {
    const char* Name;
    int32_t Qty;
  } rows[] = {{"ann", 5}, {"ann", 6}, {"bob", 6}};
  for (int32_t i = 0; i < 3; ++i) {
    list->Get(i)->InternalSetValueByIndex(fiName, Variant(rows[i].Name), false);
    list->Get(i)->InternalSetValueByIndex(fiQty, Variant(rows[i].Qty), false);
  }
  // The bounds 0 and 1 are inclusive, giving two elements. The values stand in the order of the
  // field names.
  Variant pair = Variant::CreateArray(varVariant, 0, 1);
  pair.ArrayPut(0, Variant("ann"));
  pair.ArrayPut(1, Variant(6));
  // Comma, comma with space and space alone all separate names, and the case of a name does not
  // matter.
  for (const char* names : {"NAME,QTY", "NAME, QTY", "name qty"}) {
    SCOPED_TRACE(names);
    TRecord* found = list->Find(names, pair, false);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(V2Str(found->GetID()), "2");
  }
  EXPECT_EQ(V2Str(list->GetByID(Variant("3"))->GetID()), "3");
  EXPECT_EQ(list->GetByID(Variant("4")), nullptr);

  struct TError {
    const char* Names;
    Variant Values;
    const char* Message;
  };
  // The messages are compared in full. An unknown name is worded differently when several fields
  // are sought than when there is just one, so both wordings count as expected output. In the last
  // case three names meet the two values of the pair.
  const std::vector<TError> errors = {
      {"NAME,NOPE", pair, "Field NOPE Does not exits."},
      {"NOPE", Variant(1), "Field NOPE Does not exist."},
      {"", Variant(1), "Fields value cannot be empty in Locate"},
      {"NAME,QTY,ID", pair, "Find: 3 field names but 2 values"},
  };
  for (const TError& e : errors) {
    SCOPED_TRACE(e.Names);
    try {
      list->Find(e.Names, e.Values, false);
      ADD_FAILURE() << "found";
    } catch (const Exception& ex) {
      EXPECT_EQ(ex.Message(), e.Message);
    }
  }
  // An empty list answers none without looking at the arguments.
  EXPECT_EQ(MakeList("E")->Find("", Variant(1), false), nullptr);
}

// The pairs of value types: texts of one kind compare as texts, values of one type by value,
// every other pair by their texts.
TEST_F(RecordsTest, FindComparesByTheTypesOfBothValues) {
  struct TCase {
    const char* Name;
    Variant Held, Sought;
    bool Insensitive;
    bool Match;
  };
  // Where types differ, the texts decide: 5 has the text "5", so it matches "5" but not "05", and
  // the double 5.0 also gives "5". A Boolean has a capitalised text and finds "true" just when
  // case is ignored. The text of null is empty. A 64-bit integer against a double is compared by
  // value, while 32-bit against 64-bit goes by text.
  const std::vector<TCase> cases = {
      {"wide, wide", Variant::FromString("abc", varOleStr), Variant::FromString("abc", varOleStr), false, true},
      {"wide, wide by case", Variant::FromString("ABC", varOleStr), Variant::FromString("abc", varOleStr), true, true},
      {"unicode, unicode, case-sensitive", Variant("ABC"), Variant("abc"), false, false},
      {"unicode, unicode, case-insensitive", Variant("ABC"), Variant("abc"), true, true},
      {"unicode, unicode beyond ASCII", Variant("\xC3\x84rger"), Variant("\xC3\xA4rger"), true, true},
      {"8-bit, 8-bit", Variant::FromString("abc", varString), Variant::FromString("ABC", varString), true, true},
      {"8-bit, unicode (as 8-bit texts)", Variant::FromString("abc", varString), Variant("abc"), false, true},
      {"wide, unicode (as texts)", Variant::FromString("abc", varOleStr), Variant("ABC"), true, true},
      {"wide, 8-bit (as texts)", Variant::FromString("abc", varOleStr), Variant::FromString("abd", varString), false,
       false},
      {"32-bit 5, 64-bit 5 (as texts)", Variant(5), Variant(int64_t{5}), false, true},
      {"integer, text", Variant(5), Variant("5"), false, true},
      {"integer, text with a zero", Variant(5), Variant("05"), false, false},
      {"double, integer (as texts)", Variant(5.0), Variant(5), false, true},
      {"double, integer that differs", Variant(5.5), Variant(5), false, false},
      {"double, text", Variant(2.5), Variant("2.5"), false, true},
      {"date, date", Variant::FromDate(45000.5), Variant::FromDate(45000.5), false, true},
      {"date, other date", Variant::FromDate(45000.5), Variant::FromDate(45000.25), false, false},
      {"Boolean, text", Variant(true), Variant("true"), true, true},
      {"Boolean, text by case", Variant(true), Variant("true"), false, false},
      {"Boolean, Boolean", Variant(false), Variant(false), false, true},
      {"64-bit, double (by value)", Variant(int64_t{5}), Variant(5.0), false, true},
      {"null, empty text (as texts)", Variant::Null(), Variant(""), false, true},
  };
  auto list = Keys({"1"});
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // One record serves all cases, as each overwrites its NAME. The value is stored with the type
    // it has, although the field normally holds text, which is what lets every pair of types be
    // tried.
    list->Get(0)->InternalSetValueByIndex(fiName, c.Held, false);
    EXPECT_EQ(list->Find("NAME", c.Sought, c.Insensitive) != nullptr, c.Match);
  }
}

// Numbers compare as texts with "." whatever the locale of the process.
TEST_F(RecordsTest, FindIgnoresTheLocale) {
  TTempDir dir("locale");
  TDecimalCommaLocale locale(dir.Path());
  // Without such a locale the test could not tell the two behaviours apart, so it is skipped and
  // not passed.
  if (!locale.Set()) GTEST_SKIP() << "no locale with a decimal comma can be had here";
  auto list = Keys({"1"});
  list->Get(0)->InternalSetValueByIndex(fiName, Variant(2.5), false);
  // Under this locale a conversion that followed it would turn 2.5 into "2,5", and the two
  // searches would give the opposite answers.
  const bool dotted = list->Find("NAME", Variant("2.5"), false) != nullptr;
  const bool commaed = list->Find("NAME", Variant("2,5"), false) != nullptr;
  EXPECT_TRUE(dotted);
  EXPECT_FALSE(commaed);
}

// ---------------------------------------------------------------------------------------------
// Order

TEST_F(RecordsTest, SortIsStableAndTellsWhenAsked) {
  auto list = Keys({"c1", "a1", "b1", "a2"});
  list->Subscribe(Logger("L"), true);
  auto byLetter = [](TRecord* a, TRecord* b) {
    // Just the first letter counts, so a1 and a2 are equal to the comparison. A stable sort has to
    // keep a1 ahead of a2, as they stood before.
    return static_cast<int>(V2Str(a->GetID())[0]) - static_cast<int>(V2Str(b->GetID())[0]);
  };
  list->Sort(byLetter, false);
  EXPECT_EQ(Ids(*list), (std::vector<std::string>{"a1", "a2", "b1", "c1"}));
  EXPECT_THAT(fLog, IsEmpty());
  list->Reverse();
  EXPECT_EQ(Ids(*list), (std::vector<std::string>{"c1", "b1", "a2", "a1"}));
  // The quiet sort before left the log empty, so this pair comes from Reverse, which reports
  // itself as a sort.
  EXPECT_THAT(Events(), ElementsAre("L.OnRecordsBeforeSort(K)", "L.OnRecordsAfterSort(K)"));
  // A comparison that fails: the order stays and the after-sort comes.
  EXPECT_THROW(list->Sort([](TRecord*, TRecord*) -> int { throw Exception("no order"); }, true), Exception);
  EXPECT_THAT(Events(), ElementsAre("L.OnRecordsBeforeSort(K)", "L.OnRecordsAfterSort(K)"));
  EXPECT_EQ(Ids(*list), (std::vector<std::string>{"c1", "b1", "a2", "a1"}));
  // Sorting moves the entries around, and a record must not lose its owner on the way.
  for (int32_t i = 0; i < list->Count(); ++i) EXPECT_EQ(list->Get(i)->Records(), list.get());
}

// The number as text of the width given, zeros first, so that texts sort as the numbers do.
std::string Padded(int32_t number, size_t width) {
  const std::string digits = std::to_string(number);
  // Padded(7, 4) gives "0007". The minimum keeps the unsigned subtraction from wrapping: for 12345
  // and width 4 it yields no zeros instead of a huge count, and the digits come back uncut.
  return std::string(width - std::min(width, digits.size()), '0') + digits;
}

// A comparison that contradicts itself, answers at random or changes the list keeps the sort in
// bounds: the records afterwards are the ones the list had, or what the comparison left.
TEST_F(RecordsTest, SortStaysInBoundsForAnyComparison) {
  // The fixed seed gives the same answers in each run, so a failure here can be repeated.
  std::mt19937 random(7);
  const struct {
    const char* Name;
    std::function<int(TRecord*, TRecord*)> Compare;
  } comparisons[] = {
      {"always greater", [](TRecord*, TRecord*) { return 1; }},
      {"always less", [](TRecord*, TRecord*) { return -1; }},
      {"at random", [&random](TRecord*, TRecord*) { return static_cast<int>(random() % 3) - 1; }},
      {"by identifier", [](TRecord* a, TRecord* b) { return V2Str(a->GetID()).compare(V2Str(b->GetID())); }},
  };
  for (const int32_t size : {0, 1, 2, 17, 1000}) {
    std::vector<std::string> ids;
    // The keys run downwards, for size 17 from "0017" to "0001", so the comparison by identifier
    // has to move records to pass.
    for (int32_t i = 0; i < size; ++i) ids.push_back(Padded(size - i, 4));
    for (const auto& c : comparisons) {
      SCOPED_TRACE(std::string(c.Name) + " over " + std::to_string(size));
      auto list = Keys(ids);
      list->Sort(c.Compare, false);
      std::vector<std::string> after = Ids(*list);
      // Order can be asked for just where the comparison is consistent. The string_view makes this
      // compare the characters, not the pointers.
      if (std::string_view(c.Name) == "by identifier") {
        EXPECT_TRUE(std::is_sorted(after.begin(), after.end()));
      }
      // Both sides are sorted so that the check is about content alone: no record may be lost or
      // appear twice, whatever order the sort left.
      std::sort(after.begin(), after.end());
      std::vector<std::string> before = ids;
      std::sort(before.begin(), before.end());
      EXPECT_EQ(after, before);
    }
  }
  // A comparison that empties the list or takes records out of it: the sort fails, the list is as
  // the comparison left it, and every record compared stayed alive to the end.
  for (const bool clear : {true, false}) {
    SCOPED_TRACE(clear ? "clearing" : "deleting");
    std::vector<std::string> ids;
    for (int32_t i = 0; i < 17; ++i) ids.push_back(Padded(i, 2));
    auto list = Keys(ids);
    int32_t calls = 0;
    const auto mutating = [&](TRecord* a, TRecord* b) {
      // The list changes once, in the fifth call, when the sort is under way. Later calls compare
      // as usual, so the sort has to notice the change by itself.
      if (++calls == 5 && clear) list->Clear();
      if (calls == 5 && !clear) {
        list->Delete(0);
        list->Delete(0);
      }
      // The list may just have let go of both records, yet their keys are still read. The sort
      // therefore has to hold references of its own until it is done.
      return V2Str(a->GetID()).compare(V2Str(b->GetID()));
    };
    try {
      list->Sort(mutating, false);
      ADD_FAILURE() << "the sort of a changed list went through";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find("changed while it was being sorted"), std::string::npos) << e.what();
    }
    // The two deletes at index 0 took "00" and "01", so the expected rest starts at the third key.
    // It also shows that the failed sort did not write its own order back.
    std::vector<std::string> left(ids.begin() + 2, ids.end());
    EXPECT_EQ(Ids(*list), clear ? std::vector<std::string>{} : left);
    for (int32_t i = 0; i < list->Count(); ++i) EXPECT_EQ(list->Get(i)->Records(), list.get());
  }
}

TEST_F(RecordsTest, TopologicalSortPutsDependenciesFirst) {
  auto list = Keys({"app", "lib", "base", "tool"});
  list->Subscribe(Logger("L"), true);
  auto record = [&](const std::string& id) { return list->GetByID(Variant(id)); };
  // Both lib and tool need base, and app needs both of them. Either of lib and tool may come
  // first, so the checks below compare positions in pairs and not one fixed order.
  std::map<std::string, std::vector<std::string>> needs = {
      {"app", {"lib", "tool"}}, {"lib", {"base"}}, {"tool", {"base"}}};
  auto dependencies = [&](TRecord* r) {
    std::vector<TRecord*> out{nullptr};  // nil entries are passed over
    for (const std::string& id : needs[V2Str(r->GetID())]) out.push_back(record(id));
    return out;
  };
  list->TopologicalSort(dependencies);
  EXPECT_THAT(Events(), ElementsAre("L.OnRecordsBeforeSort(K)", "L.OnRecordsAfterSort(K)"));
  const std::vector<std::string> order = Ids(*list);
  auto at = [&](const std::string& id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
  EXPECT_LT(at("base"), at("lib"));
  EXPECT_LT(at("base"), at("tool"));
  EXPECT_LT(at("lib"), at("app"));
  EXPECT_LT(at("tool"), at("app"));
  for (int32_t i = 0; i < list->Count(); ++i) EXPECT_EQ(list->Get(i)->Records(), list.get());

  // This closes the ring app, lib, base, app. The dependency function captured the map by
  // reference, so the next sort sees the new entry.
  needs["base"] = {"app"};  // a cycle
  try {
    list->TopologicalSort(dependencies);
    FAIL() << "a cycle was sorted";
  } catch (const EAssertionFailed& e) {
    EXPECT_THAT(e.Message(),
                HasSubstr("Cycle (circular dependency) detected, cannot sort further. Dependencies left:\r\n"));
  }
  // The after event comes for a failed sort as well, so subscribers can rely on the pair. The list
  // keeps the order from the successful sort.
  EXPECT_THAT(Events(), ElementsAre("L.OnRecordsBeforeSort(K)", "L.OnRecordsAfterSort(K)"));
  EXPECT_EQ(Ids(*list), order);
}

TEST_F(RecordsTest, NamedTopologicalSortKeepsEveryRecord) {
  auto one = Keys({"only"});
  one->Subscribe(Logger("L"), true);
  // The null dependency function is acceptable here because a single record returns before it
  // would be called.
  one->NamedTopologicalSort([](TRecord* r) { return V2Str(r->GetID()); }, nullptr);
  EXPECT_THAT(fLog, IsEmpty());  // one record: nothing to sort

  auto list = Keys({"b", "a", "c", "a"});
  auto names = [](TRecord* r) { return V2Str(r->GetID()); };
  auto needs = [](TRecord* r) {
    // The empty name matches no record and must be passed over, not taken for a missing
    // dependency.
    if (V2Str(r->GetID()) == "b") return std::vector<std::string>{"a", ""};
    if (V2Str(r->GetID()) == "c") return std::vector<std::string>{"b"};
    return std::vector<std::string>{};
  };
  list->NamedTopologicalSort(names, needs);
  const std::vector<std::string> order = Ids(*list);
  ASSERT_EQ(order.size(), 4u);  // the second "a" is no node of its own, but stays in the list
  // This finds the first "a", the one that stands for the name in the sort. The duplicate goes to
  // the end, so the result is a, b, c, a.
  auto at = [&](const std::string& id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
  EXPECT_LT(at("a"), at("b"));
  EXPECT_LT(at("b"), at("c"));
  EXPECT_EQ(order.back(), "a");
}

// ---------------------------------------------------------------------------------------------
// Assign and Copy

TEST_F(RecordsTest, AssignCopiesRecordsAndDeletedRecordsQuietly) {
  auto source = Keys({"A", "B", "C"}, "S");
  // The source ends up with a modified record A, an unmodified B and a deleted C, so one Assign
  // covers live and deleted records with three different states.
  dynamic_cast<TTestRecord*>(source->Get(2))->KeepAsDeleted = true;
  source->Delete(2);
  source->Get(0)->SetValueByName("NAME", Variant("changed"));
  fList->Load(Rows({"ID"}, {{"OLD"}}));
  fList->Subscribe(Logger("L"), true);
  fLog.clear();
  fList->Assign(source.get());
  // OLD is cleared and the list opened, and the records arrive in between without insert or change
  // events.
  EXPECT_THAT(Events(), ElementsAre("L.OnRecordsClear(L)", "L.OnRecordsOpen(L)"));
  EXPECT_EQ(Ids(*fList), (std::vector<std::string>{"A", "B"}));
  ASSERT_EQ(fList->DeletedCount(), 1);
  EXPECT_EQ(V2Str(fList->GetDeleted(0)->GetID()), "C");
  EXPECT_EQ(fList->GetDeleted(0)->GetStatus(), usDeleted);
  EXPECT_EQ(fList->GetDeleted(0)->Records(), fList.get());
  EXPECT_EQ(fList->Get(0)->GetStatus(), usModified);
  // The target gets objects of its own that carry the status of the originals, so a later edit in
  // one list does not reach the other.
  EXPECT_NE(fList->Get(0), source->Get(0));
  EXPECT_EQ(fList->Get(0)->Records(), fList.get());
  EXPECT_FALSE(fList->GetLockEvents());
  EXPECT_FALSE(fList->IsAssignCopyingData());
  // From a closed list: no open event.
  auto closed = MakeList("C");
  closed->Subscribe(Logger("C"), true);
  // The temporary source lives until the end of this statement, so the plain pointer is valid
  // throughout the call.
  closed->Assign(MakeList("N").get());
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_FALSE(closed->IsOpened());
}

TEST_F(RecordsTest, CopyEditsOrAddsByKey) {
  auto target = Keys({"A", "B"}, "T");
  auto source = Keys({"B", "C"}, "S");
  // Records are matched by key. The new name makes B differ from the target's B, so that the copy
  // has something to change.
  source->Get(0)->InternalSetValueByIndex(fiName, Variant("bee"), false);
  target->Subscribe(Logger("T"), true);
  TRecord* a = target->Get(0);
  target->Copy(source.get());
  EXPECT_EQ(Ids(*target), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(target->Get(0), a);
  EXPECT_EQ(a->GetStatus(), usUnmodified);  // the source lacks it: untouched
  TRecord* b = target->Get(1);
  EXPECT_EQ(V2Str(b->GetValueByName("NAME")), "bee");
  EXPECT_EQ(b->GetStatus(), usModified);
  // The matched record is edited in place and Copy leaves it in edit; ending the edit is up to the
  // caller.
  EXPECT_TRUE(b->IsEditing());
  EXPECT_EQ(target->Get(2)->GetStatus(), usNew);
  // Events are locked but for the status changes.
  EXPECT_THAT(Events(), ElementsAre("T.OnRecordUpdateStatusChanged(#B,0,1)"));
  EXPECT_FALSE(target->GetLockEvents());
  EXPECT_FALSE(target->IsAssignCopyingData());
}

// A record whose copy fails: the lock count and the copying flag are as they were.
TEST_F(RecordsTest, AFailedCopyOrAssignGivesTheLockBack) {
  auto source = Keys({"A", "B"}, "S");
  source->Get(0)->InternalSetValueByIndex(fiName, Variant("x"), false);

  // Copy: a status subscriber fails (status changes reach it while the events are locked).
  auto target = Keys({"A"}, "T");
  auto a = Logger("T");
  // The callback throws from inside the event, in the middle of Copy. It picks the status change
  // because that is the event that still gets through a locked list.
  a->Then = [](const std::string& line) {
    if (line.find("OnRecordUpdateStatusChanged") != std::string::npos) throw Exception("subscriber fails");
  };
  target->Subscribe(a, true);
  // With this lock the count is 1 before Copy, and it must be exactly 1 after the failure. The
  // single unlock further down then has to free the list, which would show a lock left over.
  target->LockEvents_();
  EXPECT_THROW(target->Copy(source.get()), Exception);
  EXPECT_TRUE(target->GetLockEvents());  // the caller's own lock only
  EXPECT_FALSE(target->IsAssignCopyingData());
  target->UnlockEvents();
  EXPECT_FALSE(target->GetLockEvents());

  // Assign: the first record of the copy refuses its Assign.
  auto failing = MakeRef<TFailing>(&fLog, fFields.get(), "F");
  EXPECT_THROW(failing->Assign(source.get()), Exception);
  // There was no lock beforehand this time, so the count has to return to zero.
  EXPECT_FALSE(failing->GetLockEvents());
  EXPECT_FALSE(failing->IsAssignCopyingData());
}

// Insert and Append that lock the events give the lock back when the copied record refuses.
TEST_F(RecordsTest, AFailingInsertOrAppendGivesTheLockBack) {
  auto source = Keys({"A"}, "S");
  TRef<TRecord> given(source->Get(0));
  for (bool insert : {true, false}) {
    SCOPED_TRACE(insert ? "Insert" : "Append");
    auto failing = MakeRef<TFailing>(&fLog, fFields.get(), "F");
    if (insert) {
      // Both flags are on, so the list locks its events and then fails while it assigns the given
      // record to its copy.
      EXPECT_THROW(failing->Insert(0, given, true, true), Exception);
    } else {
      EXPECT_THROW(failing->Append(given, true, true, true), Exception);
    }
    EXPECT_FALSE(failing->GetLockEvents());
    // Just a copy was to go in, so the given record stays with its own list whether the call
    // succeeds or fails.
    EXPECT_EQ(given->Records(), source.get());
  }
}

}  // namespace
}  // namespace kestrova::test
