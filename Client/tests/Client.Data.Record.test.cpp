// Client.Data.Record.test.cpp - records: values and their checks, the edit cycle with its hooks,
// events and status, the fan-out to the owning list and its lock, whole-record operations,
// loading from a result set, and records whose subscribers fail, drop them or run elsewhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Rtl.StringList.h"
#include "RecordsTestSupport.h"

namespace kestrova::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class RecordTest : public TRecordsFixture {
 protected:
  void SetUp() override {
    TRecordsFixture::SetUp();
    fList = MakeRef<TTestList>();
  }
  // The base teardown runs while the list and the records it holds still exist; they are released
  // after it.
  void TearDown() override {
    TRecordsFixture::TearDown();
    fList = nullptr;
  }

  //! A record of its own, without a list.
  TRef<TTestRecord> Alone(const std::string& name = "R1") {
    // No status is set here, so the record keeps the one it was constructed with, which is usNew.
    return MakeRef<TTestRecord>(&fLog, fFields.get(), nullptr, name);
  }
  //! A record in the fixture's list, as a list loads it: unmodified, not editing.
  TRef<TTestRecord> InList(const std::string& name = "R1", TRecordStatus status = usUnmodified) {
    auto r = MakeRef<TTestRecord>(&fLog, fFields.get(), fList.get(), name);
    // The status is assigned directly, without an edit or a save, so a test can start from the
    // state it needs. The returned reference is a second one beside the list's; a test that wants
    // the list as sole owner has to drop it.
    r->InternalSetStatus(status);
    fList->Append(r);
    return r;
  }
  //! Values for every field that must have one.
  static void Fill(TRecord& r) {
    // The internal setter goes round the tracking: status, edit level and changed flags stay as
    // they were, so a filled record still counts as unmodified.
    r.InternalSetValueByIndex(fiID, Variant("0123456789ABCDEF0123456789ABCDEF"), false);
    r.InternalSetValueByIndex(fiName, Variant("anna"), false);
    r.InternalSetValueByIndex(fiBorn, Variant::FromDate(45000.0), false);
  }

  TRef<TTestList> fList;
};

// ---------------------------------------------------------------------------------------------
// Construction and value access

TEST_F(RecordTest, ANewRecordTakesItsFlagsFromItsList) {
  auto alone = Alone();
  EXPECT_EQ(alone->GetStatus(), usNew);
  EXPECT_FALSE(alone->IsEditing());
  EXPECT_FALSE(alone->ReadOnly());
  EXPECT_TRUE(alone->AutoEdit());
  EXPECT_EQ(alone->Records(), nullptr);
  EXPECT_EQ(alone->GetRecordIndex(), -1);
  EXPECT_EQ(alone->GetEventDispatcher(), nullptr);
  for (int32_t i = 0; i < fiCount; ++i) {
    EXPECT_TRUE(alone->GetValueByIndex(i).IsEmpty());
    EXPECT_FALSE(alone->GetValueIsChangedByIndex(i));
  }
  // The flags go on the list before the record is made, and both are the opposite of what a record
  // without a list has, so a default cannot pass for the list's value.
  fList->ReadOnlyFlag = true;
  fList->AutoEditFlag = false;
  // This record is not appended, yet Records() below gives the list: the link comes from the
  // constructor, not from being among the list's items.
  auto owned = MakeRef<TTestRecord>(&fLog, fFields.get(), fList.get(), "R2");
  EXPECT_TRUE(owned->ReadOnly());
  EXPECT_FALSE(owned->AutoEdit());
  EXPECT_EQ(owned->Records(), fList.get());
}

TEST_F(RecordTest, NamesThatAreNoFieldFailWithTheGettersError) {
  auto r = Alone();
  // The text of each pair is also the Method() expected in the error, so it must match the called
  // method's name exactly.
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"GetValueByName", [&] { r->GetValueByName("NOPE"); }},
      {"SetValueByName", [&] { r->SetValueByName("NOPE", Variant(1)); }},
      {"GetOldValueByName", [&] { r->GetOldValueByName("NOPE"); }},
      {"GetValueIsChangedByName", [&] { r->GetValueIsChangedByName("NOPE"); }},
      {"IsValueNull", [&] { r->IsValueNull(std::string("NOPE")); }},
      {"IsValueEmpty", [&] { r->IsValueEmpty(std::string("NOPE")); }},
  };
  for (const auto& [operation, call] : calls) {
    SCOPED_TRACE(operation);
    try {
      call();
      // Reached when the call returned normally. ADD_FAILURE notes it and lets the loop go on, so
      // one missing error does not hide the others.
      ADD_FAILURE() << "no error";
    } catch (const EClientError& e) {
      EXPECT_EQ(e.Description(), "Field NOPE Does not exist in records.");
      EXPECT_EQ(e.Class_(), "TTestRecord");
      EXPECT_EQ(e.Method(), operation);
      EXPECT_EQ(e.ErrorCode(), "-1");
      EXPECT_EQ(e.Severity(), esError);
    }
  }
  // Names are found without regard to case.
  r->SetValueByName("name", Variant("anna"));
  EXPECT_EQ(V2Str(r->GetValueByName("NAME")), "anna");
  // IndexOfField answers an unknown name with -1, unlike the methods above, which raise an error
  // for it.
  EXPECT_EQ(r->IndexOfField("Qty"), fiQty);
  EXPECT_EQ(r->IndexOfField("NOPE"), -1);
}

TEST_F(RecordTest, IndexesOutsideTheFieldsFailWithARangeError) {
  auto r = Alone();
  // Setters, the internal one included, are held to the same range as the getters. The text of
  // each pair becomes part of the expected message.
  const std::vector<std::pair<const char*, std::function<void(int32_t)>>> calls = {
      {"GetValueByIndex", [&](int32_t i) { r->GetValueByIndex(i); }},
      {"SetValueByIndex", [&](int32_t i) { r->SetValueByIndex(i, Variant(1)); }},
      {"InternalSetValueByIndex", [&](int32_t i) { r->InternalSetValueByIndex(i, Variant(1), true); }},
      {"GetValueIsChangedByIndex", [&](int32_t i) { r->GetValueIsChangedByIndex(i); }},
      {"SetValueIsChangedByIndex", [&](int32_t i) { r->SetValueIsChangedByIndex(i, true); }},
      {"IsValueNull", [&](int32_t i) { r->IsValueNull(i); }},
      {"IsValueEmpty", [&](int32_t i) { r->IsValueEmpty(i); }},
      {"GetValueHash", [&](int32_t i) { r->GetValueHash(i); }},
      {"NameOfField", [&](int32_t i) { r->NameOfField(i); }},
  };
  for (const auto& [operation, call] : calls) {
    // The two indexes next to the valid range: with fields 0..5 these are -1 and 6. The cast gives
    // both elements one type, which the braced list of a range-for needs.
    for (int32_t index : {-1, static_cast<int32_t>(fiCount)}) {
      SCOPED_TRACE(std::string(operation) + " " + std::to_string(index));
      try {
        call(index);
        ADD_FAILURE() << "no error";
      } catch (const EArgumentOutOfRangeException& e) {
        // For NameOfField and index 6 the text looked for is "TTestRecord.NameOfField: field index
        // 6 is outside 0..5".
        EXPECT_THAT(e.Message(), HasSubstr(std::string("TTestRecord.") + operation + ": field index " +
                                           std::to_string(index) + " is outside 0..5"));
      }
    }
  }
}

TEST_F(RecordTest, EmptyValues) {
  auto r = Alone();
  struct TCase {
    const char* Name;
    Variant Value;
    bool Empty;
  };
  // Empty covers null, unassigned, zero-length text, and the dates at and below 0. The number 0,
  // false and a single blank are real values, so a must-have check built on this would accept
  // them.
  const std::vector<TCase> cases = {
      {"null", Variant::Null(), true},
      {"unassigned", Variant(), true},
      {"empty text", Variant(""), true},
      {"date 0", Variant::FromDate(0.0), true},
      {"date -700000", Variant::FromDate(-700000.0), true},
      {"integer 0", Variant(0), false},
      {"false", Variant(false), false},
      {"a blank", Variant(" "), false},
      {"a date", Variant::FromDate(1.5), false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Every value goes into the same field whatever its type, so the answer follows from the value
    // held and not from the field.
    r->InternalSetValueByIndex(fiQty, c.Value, false);
    EXPECT_EQ(r->IsValueEmpty(fiQty), c.Empty);
    EXPECT_EQ(r->IsValueEmpty(std::string("QTY")), c.Empty);
    // IsValueNull gives the same answer as IsValueEmpty: an empty text or date 0 counts as null
    // here too, although the Variant itself holds something.
    EXPECT_EQ(r->IsValueNull(fiQty), c.Empty);
  }
}

// ---------------------------------------------------------------------------------------------
// Setting values

TEST_F(RecordTest, SettingTheSameValueDoesNothing) {
  auto r = InList();
  r->InternalSetValueByIndex(fiQty, Variant(5), false);
  r->Subscribe(Logger("A"), true);
  fLog.clear();
  // The same value, also as another integer type.
  EXPECT_FALSE(r->SetValueByIndex(fiQty, Variant(5)));
  // An int64 5 equals the stored int 5, so the comparison is by value and not by type. It comes
  // ahead of the first hook and of auto-edit, otherwise the log, the status or the edit level
  // would show a trace.
  EXPECT_FALSE(r->SetValueByIndex(fiQty, Variant(int64_t{5})));
  EXPECT_THAT(fLog, IsEmpty());
  EXPECT_EQ(r->GetStatus(), usUnmodified);
  EXPECT_FALSE(r->IsEditing());
  EXPECT_FALSE(r->GetValueIsChangedByIndex(fiQty));
}

TEST_F(RecordTest, AReadOnlyRecordTakesNoValue) {
  auto r = Alone();
  r->SetReadOnly(true);
  r->Subscribe(Logger("A"), true);
  // A refused value is reported by the result false, not by an exception, and not even the
  // BeforeDataChange hook runs.
  EXPECT_FALSE(r->SetValueByIndex(fiQty, Variant(5)));
  EXPECT_TRUE(r->GetValueByIndex(fiQty).IsEmpty());
  EXPECT_THAT(fLog, IsEmpty());
}

TEST_F(RecordTest, TheFirstChangeUnderAutoEditEntersEditAndKeepsTheFirstOldValue) {
  auto r = InList();
  r->InternalSetValueByIndex(fiQty, Variant(1), false);
  r->Subscribe(Logger("A"), true);
  fList->Subscribe(Logger("L"), true);
  EXPECT_TRUE(r->SetValueByIndex(fiQty, Variant(2)));
  // The change is announced first, then auto-edit opens the edit, then the status goes from 0 to
  // 1, the calculated fields follow, and the after-change step closes. Within a step the hook
  // comes first, then the record's subscriber, then the list's; the status change has no hook
  // line. In "(R1,2,QTY)" stand the record's name, the field's index and its name.
  EXPECT_THAT(
      fLog, ElementsAre("hook BeforeDataChange", "A.OnRecordBeforeChange(R1,2,QTY)", "L.OnRecordBeforeChange(R1,2,QTY)",
                        "hook BeforeEdit", "A.OnRecordBeforeEdit(R1)", "L.OnRecordBeforeEdit(R1)", "hook AfterEdit",
                        "A.OnRecordAfterEdit(R1)", "L.OnRecordAfterEdit(R1)", "A.OnRecordUpdateStatusChanged(R1,0,1)",
                        "L.OnRecordUpdateStatusChanged(R1,0,1)", "hook CalcFields", "A.OnRecordCalcFields(R1)",
                        "L.OnRecordCalcFields(R1)", "hook AfterDataChange", "A.OnRecordAfterChange(R1,2,QTY)",
                        "L.OnRecordAfterChange(R1,2,QTY)"));
  fLog.clear();
  EXPECT_TRUE(r->SetValueByIndex(fiQty, Variant(3)));
  // The record is editing and modified already, so neither the edit nor the status is announced
  // again. The compared lines hold no calculation either, yet the label below reads "#3", so it
  // did run for this change.
  EXPECT_THAT(Events(), ElementsAre("A.OnRecordBeforeChange(R1,2,QTY)", "L.OnRecordBeforeChange(R1,2,QTY)",
                                    "A.OnRecordAfterChange(R1,2,QTY)", "L.OnRecordAfterChange(R1,2,QTY)"));
  EXPECT_EQ(r->GetStatus(), usModified);
  EXPECT_EQ(r->GetEditLevel(), 1);
  // The old value is taken at the first change only. QTY went 1, 2, 3; had the second change
  // stored its predecessor, this would be 2 and a cancel could not get back to 1.
  EXPECT_EQ(V2Int(r->GetOldValueByName("QTY")), 1);
  EXPECT_EQ(V2Int(r->GetValueByName("QTY")), 3);
  EXPECT_TRUE(r->GetValueIsChangedByName("QTY"));
  EXPECT_EQ(V2Str(r->GetValueByIndex(fiLabel)), "#3");
}

TEST_F(RecordTest, ValuesSetOutsideAnEditAreNotTracked) {
  auto r = InList();
  // With auto-edit left on, the setter would open an edit by itself and the change would be
  // tracked.
  r->SetAutoEdit(false);
  EXPECT_TRUE(r->SetValueByIndex(fiQty, Variant(7)));
  EXPECT_EQ(V2Int(r->GetValueByIndex(fiQty)), 7);
  EXPECT_FALSE(r->GetValueIsChangedByIndex(fiQty));
  EXPECT_TRUE(r->GetOldValueByName("QTY").IsEmpty());
  EXPECT_EQ(r->GetStatus(), usUnmodified);
  // Without tracking even inside an edit; without recalculation the calculated field stays.
  r->Edit();
  // The four switches after the value are, in order: track the change, recalculate, announce
  // before, announce after. Here the first two are off, so the status stays unmodified although an
  // edit is open.
  EXPECT_TRUE(r->SetValueByIndex(fiQty, Variant(8), false, false, true, true));
  EXPECT_FALSE(r->GetValueIsChangedByIndex(fiQty));
  EXPECT_EQ(r->GetStatus(), usUnmodified);
  // QTY is 8 by now; "#7" is the result of the calculation that ran with the first value.
  EXPECT_EQ(V2Str(r->GetValueByIndex(fiLabel)), "#7");
}

TEST_F(RecordTest, TheSwitchesOfTheSetterLeaveOutTheirStep) {
  auto r = InList();
  // The edit is opened and its lines are cleared beforehand, so that auto-edit adds nothing to the
  // steps looked at. Nobody is subscribed, which leaves the hooks as the source of lines.
  r->Edit();
  fLog.clear();
  // Each call turns on tracking and exactly one of the other three switches, and the one hook in
  // the log tells which switch belongs to which step.
  r->SetValueByIndex(fiName, Variant("x"), true, false, false, true);
  EXPECT_THAT(fLog, ElementsAre("hook AfterDataChange"));
  fLog.clear();
  r->SetValueByIndex(fiName, Variant("y"), true, false, true, false);
  EXPECT_THAT(fLog, ElementsAre("hook BeforeDataChange"));
  fLog.clear();
  r->SetValueByIndex(fiName, Variant("z"), true, true, false, false);
  EXPECT_THAT(fLog, ElementsAre("hook CalcFields"));
}

// ---------------------------------------------------------------------------------------------
// Edit, save, cancel

TEST_F(RecordTest, CancelRestoresTheValueBeforeTheFirstChange) {
  auto r = InList();
  // Stored without tracking, so "before" is the value the record starts from and the change to
  // "first" is the one that saves it as old.
  r->InternalSetValueByIndex(fiName, Variant("before"), false);
  r->SetValueByName("NAME", Variant("first"));
  r->SetValueByName("NAME", Variant("second"));
  r->Subscribe(Logger("A"), true);
  fList->Subscribe(Logger("L"), true);
  fLog.clear();
  r->Cancel();
  // Both before-cancel and after-cancel events reach the record's subscriber ahead of the list's,
  // each pair following its hook.
  EXPECT_THAT(fLog, ElementsAre("hook BeforeCancel", "A.OnRecordBeforeCancel(R1)", "L.OnRecordBeforeCancel(R1)",
                                "hook AfterCancel", "A.OnRecordAfterCancel(R1)", "L.OnRecordAfterCancel(R1)"));
  EXPECT_EQ(V2Str(r->GetValueByName("NAME")), "before");
  // Once restored, the old value is given up: it reads as null, not as "before".
  EXPECT_TRUE(r->GetOldValueByName("NAME").IsNull());
  EXPECT_FALSE(r->GetValueIsChangedByName("NAME"));
  EXPECT_EQ(r->GetStatus(), usUnmodified);  // assigned directly: no status event above
  EXPECT_FALSE(r->IsEditing());
  EXPECT_EQ(r->Records(), fList.get());
  // Cancel of an unchanged record only leaves one edit level.
  r->Edit();
  r->Edit();
  fLog.clear();
  // Two edits bring the level to 2 and this cancel takes it to 1. With nothing changed there is
  // nothing to restore, so no hook runs and no event is sent.
  r->Cancel();
  EXPECT_EQ(r->GetEditLevel(), 1);
  EXPECT_THAT(fLog, IsEmpty());
}

TEST_F(RecordTest, CancelOfANewRecordRemovesItFromItsListAsDeleted) {
  auto r = InList("R1", usNew);
  r->Edit();
  r->SetValueByName("NAME", Variant("x"));
  r->Subscribe(Logger("A"), true);
  fList->Subscribe(Logger("L"), true);
  fLog.clear();
  // The local reference r keeps the record alive once the list has let it go, so its state can
  // still be read below.
  r->Cancel();
  // The cancel runs to its end, after-cancel included, before the deletion begins. List
  // subscribers hear the delete events too.
  EXPECT_THAT(Events(),
              ElementsAre("A.OnRecordBeforeCancel(R1)", "L.OnRecordBeforeCancel(R1)", "A.OnRecordAfterCancel(R1)",
                          "L.OnRecordAfterCancel(R1)", "A.OnRecordBeforeDelete(R1)", "L.OnRecordBeforeDelete(R1)",
                          "A.OnRecordAfterDelete(R1)", "L.OnRecordAfterDelete(R1)"));
  // A cancelled new record ends as usNewDeleted, whereas Delete on a new record gives usDeleted;
  // code that looks for deleted records has to reckon with both.
  EXPECT_EQ(r->GetStatus(), usNewDeleted);
  EXPECT_TRUE(r->IsDeleted());
  EXPECT_EQ(fList->IndexOf(r.get()), -1);
  EXPECT_EQ(r->Records(), nullptr);
  EXPECT_TRUE(fList->Deleted.empty());
}

TEST_F(RecordTest, SaveOfAReadOnlyRecordDoesNothing) {
  auto r = InList();
  // The edit is opened before the record becomes read-only, so that there is a level the save
  // could wrongly take away.
  r->Edit();
  r->SetReadOnly(true);
  r->Subscribe(Logger("A"), true);
  fLog.clear();
  EXPECT_NO_THROW(r->Save());  // its must-have fields are empty, but nothing is checked
  EXPECT_THAT(fLog, IsEmpty());
  EXPECT_EQ(r->GetEditLevel(), 1);
}

TEST_F(RecordTest, SaveOfAnUnmodifiedRecordGivesTwoStatusEvents) {
  auto r = InList();
  Fill(*r);
  r->Subscribe(Logger("A"), true);
  fLog.clear();
  r->Save();
  // The save lifts the status to modified before its hook and puts it back to unmodified before
  // the after-save step, hence two status events for a record that ends as it began.
  EXPECT_THAT(fLog, ElementsAre("A.OnRecordUpdateStatusChanged(R1,0,1)", "hook BeforeSave", "A.OnRecordBeforeSave(R1)",
                                "A.OnRecordUpdateStatusChanged(R1,1,0)", "hook AfterSave", "A.OnRecordAfterSave(R1)"));
  EXPECT_EQ(r->GetStatus(), usUnmodified);
  // SavedFrom holds the status from before the save, not the modified it passes through on the
  // way.
  EXPECT_EQ(r->SavedFrom, usUnmodified);
}

TEST_F(RecordTest, SaveEndsTheEditAndForgetsTheChanges) {
  auto r = InList("R1", usNew);
  Fill(*r);
  r->Edit();
  r->Edit();
  r->SetValueByName("QTY", Variant(4));
  // Save takes away one level, from 2 to 1, but forgets old values and changed flags at once, even
  // though an edit is still open.
  r->Save();
  EXPECT_EQ(r->GetEditLevel(), 1);  // Edit, Edit, Save: still editing
  EXPECT_TRUE(r->IsEditing());
  EXPECT_EQ(r->GetStatus(), usUnmodified);  // a saved new record is unmodified too
  // The value change above did not turn the new record into a modified one: the save still started
  // from usNew.
  EXPECT_EQ(r->SavedFrom, usNew);
  EXPECT_FALSE(r->GetValueIsChangedByName("QTY"));
  EXPECT_TRUE(r->GetOldValueByName("QTY").IsNull());
  EXPECT_EQ(V2Int(r->GetValueByName("QTY")), 4);
}

// A refused save: by a veto of the hook, by the hook raising, by a before-save subscriber raising.
// The status is as before the save (an unchanged record unmodified again), a changed record keeps
// its edit level, old values and changed flags, and the record can be saved afterwards.
TEST_F(RecordTest, ARefusedSaveLeavesTheRecordAsItWas) {
  enum class TRefusal { Veto, HookRaises, SubscriberRaises };
  struct TCase {
    const char* Name;
    TRefusal Refusal;
    bool Changed;
  };
  // Each way of refusing is tried on an unchanged and on a changed record, because they differ in
  // the status to go back to and in the status events seen.
  const std::vector<TCase> cases = {
      {"veto, unchanged", TRefusal::Veto, false},
      {"veto, changed", TRefusal::Veto, true},
      {"hook raises, unchanged", TRefusal::HookRaises, false},
      {"hook raises, changed", TRefusal::HookRaises, true},
      {"subscriber raises, unchanged", TRefusal::SubscriberRaises, false},
      {"subscriber raises, changed", TRefusal::SubscriberRaises, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The list still holds the record of the round before, so it is let go here. Its logger had
    // its Then removed at the end of that round, so a late event cannot reach variables that are
    // gone.
    fList->Items.clear();
    auto r = InList();
    Fill(*r);
    // The tracked setter opens an edit through auto-edit and makes the status modified; Fill alone
    // does neither.
    if (c.Changed) r->SetValueByName("QTY", Variant(9));
    auto a = Logger("A");
    bool refuse = true;
    if (c.Refusal == TRefusal::SubscriberRaises)
      a->Then = [&](const std::string& line) {
        // Raises on the before-save line alone, and only while refuse is set, so the same logger
        // can stay subscribed for the second save.
        if (refuse && line == "A.OnRecordBeforeSave(R1)") throw Exception("subscriber refuses");
      };
    r->Subscribe(a, true);
    if (c.Refusal == TRefusal::Veto) r->SaveProceeds = false;
    if (c.Refusal == TRefusal::HookRaises) r->ThrowIn = "BeforeSave";
    fLog.clear();
    if (c.Refusal == TRefusal::Veto) {
      // A veto is quiet: Save returns normally. An exception from the hook or from a subscriber
      // passes on to the caller instead.
      r->Save();
    } else {
      EXPECT_THROW(r->Save(), Exception);
    }
    const TLog status = LinesOf(fLog, "A.OnRecordUpdateStatusChanged");
    if (c.Changed) {
      EXPECT_EQ(r->GetStatus(), usModified);
      // The status was modified already, so the save had nothing to lift and nothing to take back.
      EXPECT_THAT(status, IsEmpty());
      EXPECT_EQ(r->GetEditLevel(), 1);
      EXPECT_TRUE(r->GetValueIsChangedByName("QTY"));
      EXPECT_TRUE(r->GetOldValueByName("QTY").IsEmpty());  // QTY had no value before the change
    } else {
      EXPECT_EQ(r->GetStatus(), usUnmodified);
      // The step up to modified has already been announced when the refusal comes, so the way back
      // is announced as well; otherwise subscribers would go on believing the record is modified.
      EXPECT_THAT(status,
                  ElementsAre("A.OnRecordUpdateStatusChanged(R1,0,1)", "A.OnRecordUpdateStatusChanged(R1,1,0)"));
    }
    EXPECT_THAT(LinesOf(fLog, "A.OnRecordAfterSave"), IsEmpty());
    // Saved again once nothing refuses.
    refuse = false;
    // All three ways of refusing are switched off together, whichever of them this round used.
    r->SaveProceeds = true;
    r->ThrowIn.clear();
    fLog.clear();
    r->Save();
    EXPECT_EQ(r->GetStatus(), usUnmodified);
    // The changed record goes from level 1 to 0; the unchanged one had no edit open and the save
    // leaves it that way.
    EXPECT_FALSE(r->IsEditing());
    EXPECT_THAT(LinesOf(fLog, "A.OnRecordAfterSave"), ElementsAre("A.OnRecordAfterSave(R1)"));
    a->Then = nullptr;  // it reads this round's flag
  }
}

TEST_F(RecordTest, EmptyMustHaveFieldsFailTheSaveInOneError) {
  auto r = InList();
  r->Subscribe(Logger("A"), true);
  r->SetValueByName("QTY", Variant(1));
  fLog.clear();
  try {
    r->Save();
    // FAIL leaves the test at once, unlike ADD_FAILURE: the steps below build on the save having
    // been refused.
    FAIL() << "saved without its must-have fields";
  } catch (const EClientError& e) {
    // NAME and BORN, in field order; LABEL (calculated) and NESTED (level 1) are not asked for.
    EXPECT_EQ(e.Description(), "Field NAME is missing a value\r\nField BORN is missing a value\r\n");
    EXPECT_EQ(e.Class_(), "TTestRecord");
    EXPECT_EQ(e.Method(), "CheckMustFields");
    EXPECT_EQ(e.ErrorCode(), "-1");
    EXPECT_EQ(e.Severity(), esError);
  }
  // The check comes ahead of the BeforeSave hook and of all save events, so a record with gaps
  // leaves no line at all.
  EXPECT_THAT(fLog, IsEmpty());
  EXPECT_EQ(r->GetStatus(), usModified);
  r->SetValueByName("NAME", Variant("anna"));
  try {
    r->Save();
    FAIL() << "saved without BORN";
  } catch (const EClientError& e) {
    // NAME has a value now, so the collected text shrinks to the one field still empty.
    EXPECT_EQ(e.Description(), "Field BORN is missing a value\r\n");
  }
  // The date has to be above 0, since date 0 counts as empty and the save would fail again.
  r->SetValueByName("BORN", Variant::FromDate(100.0));
  EXPECT_NO_THROW(r->Save());
}

// ---------------------------------------------------------------------------------------------
// Delete

TEST_F(RecordTest, DeleteTakesTheRecordOutOfItsListAndTellsBoth) {
  struct TCase {
    const char* Name;
    TRecordStatus Status;
    bool Keep;
    bool InDeletedList;
  };
  const std::vector<TCase> cases = {
      {"unmodified", usUnmodified, false, false},
      {"kept as deleted", usUnmodified, true, true},
      {"modified, kept as deleted", usModified, true, true},
      {"new, kept: a new record has nothing to apply", usNew, true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh list for each round, so the item and deleted counts below start from nothing.
    fList = MakeRef<TTestList>();
    auto r = InList("R1", c.Status);
    // A second record that must stay: the list goes from 2 items to 1, which shows that just R1
    // was taken out.
    InList("R2");
    r->KeepAsDeleted = c.Keep;
    r->Subscribe(Logger("A"), true);
    fList->Subscribe(Logger("L"), true);
    fLog.clear();
    r->Delete();
    // The list's subscriber hears the after-delete event as well, although the record ends up
    // outside the list's items.
    EXPECT_THAT(fLog, ElementsAre("hook BeforeDelete", "A.OnRecordBeforeDelete(R1)", "L.OnRecordBeforeDelete(R1)",
                                  "hook AfterDelete", "A.OnRecordAfterDelete(R1)", "L.OnRecordAfterDelete(R1)"));
    EXPECT_EQ(r->GetStatus(), usDeleted);
    // FormerRecords names the list the record was deleted from even where Records() is null
    // afterwards.
    EXPECT_EQ(r->FormerRecords, fList.get());
    EXPECT_EQ(fList->Items.size(), 1u);
    EXPECT_EQ(fList->IndexOf(r.get()), -1);
    // Being kept takes both KeepAsDeleted and a record that is not new: the last case asks for it
    // and still leaves the deleted list empty.
    EXPECT_EQ(fList->Deleted.size(), c.InDeletedList ? 1u : 0u);
    // A record waiting in the deleted list belongs to that list; any other has left it.
    EXPECT_EQ(r->Records(), c.InDeletedList ? fList.get() : nullptr);
    fLog.clear();
    r->Delete();  // deleted already: nothing
    EXPECT_THAT(fLog, IsEmpty());
  }
}

TEST_F(RecordTest, AVetoedDeleteChangesNothing) {
  auto r = InList();
  r->DeleteProceeds = false;
  r->Subscribe(Logger("A"), true);
  fLog.clear();
  r->Delete();
  // The hook is asked before any subscriber is told, so after a veto nobody has heard of a delete
  // that did not happen.
  EXPECT_THAT(fLog, ElementsAre("hook BeforeDelete"));
  EXPECT_EQ(r->GetStatus(), usUnmodified);
  EXPECT_EQ(fList->IndexOf(r.get()), 0);
}

// ---------------------------------------------------------------------------------------------
// Fan-out and locking

TEST_F(RecordTest, ALockedListSilencesSavesButNotStatusChanges) {
  auto r = InList();
  Fill(*r);
  r->Subscribe(Logger("A"), true);
  fList->Subscribe(Logger("L"), true);
  // The record has no lock of its own: the call raises the list's LockCount, and the record's
  // dispatcher then reads as locked.
  r->LockEvents_();  // the list's lock
  EXPECT_EQ(fList->LockCount, 1);
  EXPECT_TRUE(r->GetLockEvents());
  EXPECT_TRUE(r->GetEventDispatcher()->GetLocked());
  fLog.clear();
  r->Save();
  // The save itself is carried out, as the status going 0, 1, 0 shows. The lock holds back the
  // before-save and after-save events, for the record's subscribers and the list's alike.
  EXPECT_THAT(Events(), ElementsAre("A.OnRecordUpdateStatusChanged(R1,0,1)", "L.OnRecordUpdateStatusChanged(R1,0,1)",
                                    "A.OnRecordUpdateStatusChanged(R1,1,0)", "L.OnRecordUpdateStatusChanged(R1,1,0)"));
  r->SetLockEvents(false);
  EXPECT_EQ(fList->LockCount, 0);
  r->Save();
  // The log was not cleared since the locked save, so exactly one line here also proves that the
  // locked save sent none.
  EXPECT_THAT(LinesOf(fLog, "A.OnRecordAfterSave"), ElementsAre("A.OnRecordAfterSave(R1)"));
  EXPECT_THAT(LinesOf(fLog, "L.OnRecordAfterSave"), ElementsAre("L.OnRecordAfterSave(R1)"));
}

TEST_F(RecordTest, ARecordWithoutAListIsNeverLocked) {
  auto r = Alone();
  r->Subscribe(Logger("A"), true);
  // Both ways of locking are tried, and neither has an effect: the lock state reads false and the
  // events of the edit still arrive.
  r->LockEvents_();  // without a list: nothing to lock
  r->SetLockEvents(true);
  EXPECT_FALSE(r->GetLockEvents());
  EXPECT_FALSE(r->GetEventDispatcher()->GetLocked());
  EXPECT_EQ(r->GetEventDispatcher()->GetCount(), 1);
  r->Edit();
  EXPECT_THAT(Events(), ElementsAre("A.OnRecordBeforeEdit(R1)", "A.OnRecordAfterEdit(R1)"));
}

TEST_F(RecordTest, UnsubscribedRecordsMakeNoDispatcher) {
  // The counter runs over all dispatchers made so far, other tests' included, so just the
  // difference to this value tells something.
  const int64_t before = TEventDispatcher::CreatedCount();
  std::vector<TRef<TTestRecord>> records;
  for (int i = 0; i < 10; ++i) {
    // The records get no log, so the many changes below do not pile up hook lines in fLog.
    records.push_back(MakeRef<TTestRecord>(nullptr, fFields.get(), fList.get(), "R" + std::to_string(i)));
    fList->Append(records.back());
  }
  // Each record gets 10000 values, record 3 for instance 3, 13, 23 and so on. A value differs from
  // the one before it, so the setter cannot leave early as it does for an equal value.
  for (int32_t k = 0; k < 100000; ++k) records[static_cast<size_t>(k % 10)]->SetValueByIndex(fiQty, Variant(k));
  records[0]->Unsubscribe(Logger("A"));  // nothing to unsubscribe from: still none
  EXPECT_EQ(TEventDispatcher::CreatedCount(), before);
  EXPECT_EQ(records[0]->GetEventDispatcher(), nullptr);
  EXPECT_EQ(fList->GetEventDispatcher(), nullptr);
  records[0]->Subscribe(Logger("A"), true);
  records[0]->Subscribe(Logger("B"), true);
  // The first subscriber brings the dispatcher into being and the second shares it, so the count
  // rises by one and not by two.
  EXPECT_EQ(TEventDispatcher::CreatedCount(), before + 1);
}

// ---------------------------------------------------------------------------------------------
// Whole-record operations

TEST_F(RecordTest, AssignTakesEverythingButTheAccessText) {
  auto source = InList("S");
  source->SetAcl("anna:c,w");
  source->InternalSetValueByIndex(fiName, Variant("old"), false);
  source->SetValueByName("NAME", Variant("new"));  // changed, modified, editing
  for (bool copying : {false, true}) {
    SCOPED_TRACE(copying ? "while the list copies" : "alone");
    // The target begins as new and without an edit, so the modified status, the old value and the
    // changed flag found below can only have come from the source.
    auto target = InList("T", usNew);
    target->Subscribe(Logger("A"), true);
    fList->Copying = copying;
    fLog.clear();
    target->Assign(source.get());
    EXPECT_EQ(target->GetStatus(), usModified);
    EXPECT_EQ(V2Str(target->GetValueByName("NAME")), "new");
    EXPECT_EQ(V2Str(target->GetOldValueByName("NAME")), "old");
    EXPECT_TRUE(target->GetValueIsChangedByName("NAME"));
    EXPECT_EQ(target->GetAcl(), "");
    // The source is in an edit, but the edit level is not taken over; the target may thus be
    // modified without being in an edit.
    EXPECT_FALSE(target->IsEditing());
    if (copying) {
      EXPECT_THAT(Events(), IsEmpty());
    } else {
      // One event for the whole record: the field index is -1 and the field name is empty, as no
      // single field is meant. While the list copies, even this one is held back.
      EXPECT_THAT(Events(), ElementsAre("A.OnRecordAfterChange(T,-1,)"));
    }
  }
  fList->Copying = false;
  EXPECT_THROW(source->Assign(nullptr), Exception);
}

TEST_F(RecordTest, CopyTakesWhatDiffersAsAChange) {
  // The source has a field list of its own: ID, QTY and a field the target lacks.
  using K = TDataClassField::Kind;
  using D = TDataClassField::DataType;
  TRef<TClassFields> other(new TClassFields("OTHER", true));
  // The order differs from the target's on purpose of the match: QTY is field 0 here and field 2
  // there, so values have to be paired by name and not by index.
  other->Add("QTY", "", "", K::Data, D::dtInteger, Variant(), 0, 0, false, false, -1, {}, "", false, "", false);
  other->Add("EXTRA", "", "", K::Data, D::dtInteger, Variant(), 0, 0, false, false, -1, {}, "", false, "", false);
  other->Add("ID", "", "", K::Data, D::dtVarString, Variant(), 0, 0, false, false, -1, {}, "", false, "", false);
  auto source = MakeRef<TTestRecord>(&fLog, other.get(), nullptr, "S");
  source->InternalSetValueByIndex(0, Variant(5), false);
  // EXTRA has a value but no counterpart in the target; the copy passes over it without an error.
  source->InternalSetValueByIndex(1, Variant(6), false);
  source->InternalSetValueByIndex(2, Variant("same"), false);

  auto target = InList("T");
  target->InternalSetValueByIndex(fiID, Variant("same"), false);
  target->InternalSetValueByIndex(fiQty, Variant(1), false);
  target->InternalSetValueByIndex(fiName, Variant("kept"), false);
  target->SetValueIsChangedByIndex(fiID, true);  // equal values clear the flag
  target->SetReadOnly(true);                     // Copy does not ask
  target->Subscribe(Logger("A"), true);
  target->Edit();
  fLog.clear();
  target->Copy(source.get());
  // The copy tells of the status change and then sends one event with index -1 for the record as a
  // whole, not one for QTY by itself.
  EXPECT_THAT(Events(), ElementsAre("A.OnRecordUpdateStatusChanged(T,0,1)", "A.OnRecordAfterChange(T,-1,)"));
  EXPECT_EQ(V2Int(target->GetValueByName("QTY")), 5);
  // QTY goes from 1 to 5 and keeps 1 as its old value, just as a tracked change would.
  EXPECT_EQ(V2Int(target->GetOldValueByName("QTY")), 1);
  EXPECT_TRUE(target->GetValueIsChangedByName("QTY"));
  EXPECT_FALSE(target->GetValueIsChangedByName("ID"));
  // NAME is not among the source's fields, so the copy leaves its value and its flag alone instead
  // of emptying it.
  EXPECT_EQ(V2Str(target->GetValueByName("NAME")), "kept");
  EXPECT_FALSE(target->GetValueIsChangedByName("NAME"));
  EXPECT_EQ(target->GetStatus(), usModified);
}

TEST_F(RecordTest, LoadTakesOneRowOfAResultSet) {
  auto r = InList();
  r->Edit();
  r->SetValueByName("QTY", Variant(3));  // changed, editing, modified
  const int calcBefore = r->CalcPasses;

  TRef<TData> data = MakeRef<TData>();
  // The columns stand in another order than the record's fields, and "qty" is in lower case:
  // columns are matched by name without regard to case. ACL is no field; it feeds the access text.
  for (const char* f : {"NAME", "ACL", "qty", "ID"}) data->GetFields()->Add(f);
  data->SetValue(0, 0, Variant("row0"));
  data->SetValue(1, 0, Variant("row1"));
  data->SetValue(1, 1, Variant("anna:c"));
  // The arguments are row, column, value: row 1 of column 2, "qty", is 42. Row 0 has a different
  // NAME, so a mix-up of rows would show.
  data->SetValue(1, 2, Variant(42));
  data->SetValue(1, 3, Variant("ABC"));
  // BORN gets a value beforehand, so that its loss through the load can be seen.
  r->InternalSetValueByIndex(fiBorn, Variant::FromDate(10.0), false);
  r->Load(data, 1);
  EXPECT_EQ(V2Str(r->GetValueByName("NAME")), "row1");
  EXPECT_EQ(V2Int(r->GetValueByName("QTY")), 42);
  EXPECT_TRUE(r->GetValueByName("BORN").IsEmpty());  // no column: no value
  EXPECT_EQ(r->GetAcl(), "anna:c");
  EXPECT_EQ(r->GetStatus(), usUnmodified);
  // One calculation for the whole row, not one for each column.
  EXPECT_EQ(r->CalcPasses, calcBefore + 1);
  EXPECT_EQ(V2Str(r->GetValueByIndex(fiLabel)), "row1#42");
  // Old values, changed flags and the edit level are the edit's.
  EXPECT_EQ(r->GetEditLevel(), 1);
  EXPECT_TRUE(r->GetValueIsChangedByName("QTY"));
  // QTY was empty before the edit changed it to 3, and the load did not touch that old value,
  // though QTY itself is 42 by now.
  EXPECT_TRUE(r->GetOldValueByName("QTY").IsEmpty());

  // A set without an "ACL" column clears the access text.
  TRef<TData> plain = MakeRef<TData>();
  plain->GetFields()->Add("NAME");
  plain->SetValue(0, 0, Variant("p"));
  r->Load(plain, 0);
  EXPECT_EQ(r->GetAcl(), "");

  struct TCase {
    TRef<IData> Data;
    int32_t Row;
    const char* Error;
  };
  // The data has rows 0 and 1, so -1 and 2 are the nearest rows outside. A missing result set has
  // its own message.
  const std::vector<TCase> cases = {
      {nullptr, 0, "TRecord.Load called with invalid IData"},
      {data, -1, "TRecord.Load called with invalid IData record index"},
      {data, 2, "TRecord.Load called with invalid IData record index"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Row);
    try {
      r->Load(c.Data, c.Row);
      ADD_FAILURE() << "loaded";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.Error);
    }
  }
}

TEST_F(RecordTest, DetachHandsTheRecordToTheCaller) {
  auto r = InList();
  TRecord* raw = r.get();
  r = nullptr;  // the list holds it alone now
  // Detach returns an owning reference. The list's was the last one, so without it the record
  // would be destroyed on leaving the list.
  TRef<TRecord> held = raw->Detach();
  EXPECT_EQ(held.get(), raw);
  EXPECT_EQ(held->Records(), nullptr);
  EXPECT_TRUE(fList->Items.empty());
  EXPECT_EQ(held->GetRecordIndex(), -1);
  EXPECT_EQ(held->Detach().get(), raw);  // without a list: nothing to do
}

TEST_F(RecordTest, CacheDirFollowsTheList) {
  auto r = InList();
  r->InternalSetValueByIndex(fiID, Variant("ABC"), false);
  // The list's directory comes first, then "ID" followed by the record's ID value ABC.
  EXPECT_EQ(r->CacheDir(), "/cache/list/IDABC/");
  EXPECT_EQ(r->GetRecordIndex(), 0);
  // Without a list there is no directory: the path is empty, and clearing the cache is accepted
  // without an error.
  EXPECT_EQ(Alone()->CacheDir(), "");
  EXPECT_NO_THROW(Alone()->ClearCache(true));
}

TEST_F(RecordTest, ClearForgetsValuesWithoutEvents) {
  auto r = InList();
  r->SetValueByName("QTY", Variant(2));
  r->Subscribe(Logger("A"), true);
  fLog.clear();
  r->Clear();
  EXPECT_THAT(fLog, IsEmpty());
  EXPECT_TRUE(r->GetValueByName("QTY").IsNull());
  EXPECT_TRUE(r->GetOldValueByName("QTY").IsNull());
  EXPECT_FALSE(r->GetValueIsChangedByName("QTY"));
  // Clear empties values, old values and changed flags but leaves the status; a record modified
  // before stays modified.
  EXPECT_EQ(r->GetStatus(), usModified);
}

// ---------------------------------------------------------------------------------------------
// Subscribers that fail, drop the record or its list, or run on another thread

TEST_F(RecordTest, AFailingCalcFieldsSubscriberLeavesNoPassRunning) {
  auto r = InList();
  auto a = Logger("A"), b = Logger("B");
  bool fail = true;
  a->Then = [&](const std::string& line) {
    if (fail && line.find("OnRecordCalcFields") != std::string::npos) throw Exception("calc failed");
  };
  r->Subscribe(a, true);
  r->Subscribe(b, true);
  // The subscriber's exception passes through the setter to its caller.
  EXPECT_THROW(r->SetValueByName("QTY", Variant(1)), Exception);
  // The mark of a running pass must be taken back on the way out of an exception too, or the
  // record would claim to be calculating from then on.
  EXPECT_FALSE(r->CalculatingFields());
  // A was subscribed first and raised, so the fan-out stopped before it came to B.
  EXPECT_THAT(LinesOf(fLog, "B.OnRecordCalcFields"), IsEmpty());
  fail = false;
  fLog.clear();
  // The next pass reaches both subscribers, so the broken one has left nothing in its way.
  r->CalcFieldsSafe();
  EXPECT_THAT(LinesOf(fLog, "A.OnRecordCalcFields"), ElementsAre("A.OnRecordCalcFields(R1)"));
  EXPECT_THAT(LinesOf(fLog, "B.OnRecordCalcFields"), ElementsAre("B.OnRecordCalcFields(R1)"));
}

TEST_F(RecordTest, ASubscriberMayDropTheLastReferenceToTheRecord) {
  TRef<TTestRecord> holder = Alone();
  Fill(*holder);
  auto a = Logger("A");
  a->Then = [&](const std::string& line) {
    // This drops the test's only reference while Save is still running on the record.
    if (line == "A.OnRecordBeforeSave(R1)") holder = nullptr;
  };
  holder->Subscribe(a, true);
  // A plain pointer, because holder becomes null during the call. After Save it points to a
  // destroyed record, so the checks below read the log alone.
  TRecord* raw = holder.get();
  fLog.clear();
  raw->Save();
  // The save went to its end on the record it kept, which went only then.
  EXPECT_THAT(LinesOf(fLog, "A."), ElementsAre("A.OnRecordBeforeSave(R1)", "A.OnRecordUpdateStatusChanged(R1,2,0)",
                                               "A.OnRecordAfterSave(R1)", "A.OnRecordDestroy(R1)"));
}

TEST_F(RecordTest, ASubscriberMayDropTheLastReferenceToTheList) {
  struct TCase {
    const char* Name;
    TRecordStatus Status;
    std::function<void(TRecord&)> Operation;
    const char* DropOn;
  };
  const std::vector<TCase> cases = {
      {"delete", usUnmodified, [](TRecord& r) { r.Delete(); }, "A.OnRecordBeforeDelete(R1)"},
      {"cancel of a new record", usNew, [](TRecord& r) { r.Cancel(); }, "A.OnRecordBeforeCancel(R1)"},
      {"a value change", usUnmodified, [](TRecord& r) { r.SetValueByIndex(fiQty, Variant(1)); },
       "A.OnRecordBeforeChange(R1,2,QTY)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fList = MakeRef<TTestList>();
    // The temporary reference from InList ends with this statement.
    TRecord* raw = InList("R1", c.Status).get();  // the list holds it alone
    // The edit is opened before the logger is subscribed, so its events are not among the lines
    // heard.
    raw->Edit();
    auto a = Logger("A");
    a->Then = [&](const std::string& line) {
      // Each case drops the list at its operation's first before-event, while the record still has
      // work to do with that list.
      if (line == c.DropOn) fList = nullptr;
    };
    raw->Subscribe(a, true);
    fLog.clear();
    c.Operation(*raw);
    EXPECT_EQ(fList, nullptr);
    // The operation ended, then the list went and let the record go.
    const TLog heard = LinesOf(fLog, "A.");
    // back() on an empty log would be undefined, so the test stops here if nothing was heard.
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), "A.OnRecordDestroy(R1)");
    // Destroyed once: the operation's end and the list's release must not both send the event.
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "A.OnRecordDestroy(R1)"), 1);
  }
}

TEST_F(RecordTest, TheDestroyEventSeesTheWholeRecord) {
  auto r = Alone();
  r->InternalSetValueByIndex(fiID, Variant("X1"), false);
  TRecord* raw = r.get();
  std::string seen;
  auto a = Logger("A");
  // The key field and the kind are the derived class's answers: the record is still whole.
  a->Then = [&seen, raw](const std::string& line) {
    if (line == "A.OnRecordDestroy(R1)") seen = V2Str(raw->GetID()) + "/" + raw->ObjectType();
  };
  r->Subscribe(a, true);
  r = nullptr;
  // In C++ a virtual call made from a base class destructor no longer reaches the derived class.
  // Getting the derived answers "X1" and "TEST" therefore means that the event is sent before
  // destruction starts.
  EXPECT_EQ(seen, "X1/TEST");
}

TEST_F(RecordTest, AReferenceKeptInTheDestroyEventIsCaughtInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug builds only";
#else
  // In this style the child process starts the test program anew for the death test, which avoids
  // forking in the middle of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto keepOne = [this] {
    TRef<TRecord> kept;
    auto r = Alone();
    auto a = Logger("A");
    TRecord* raw = r.get();
    // The logger is subscribed after the record was made, so the destroy event is what brings this
    // to run, and it takes a new reference to a record that is about to go.
    a->Then = [&kept, raw](const std::string&) { kept = TRef<TRecord>(raw); };
    r->Subscribe(a, true);
    r = nullptr;
  };
  // The statement runs in a child process, so its abort does not end this test; the text is looked
  // for in what the child wrote to the error output.
  EXPECT_DEATH(keepOne(), "kept a reference to the record in its destroy event");
#endif
}

TEST_F(RecordTest, RecordEventsBelongToTheMainThread) {
  auto r = InList();
  r->Subscribe(Logger("A"), true);
  // The calls run on another thread and their error texts come back in the same order, one for
  // each call, to be checked here on the main thread.
  const std::vector<std::string> errors = ErrorsOnAnotherThread({
      [&] { r->SetValueByIndex(fiQty, Variant(1)); },
      [&] { r->Subscribe(Logger("B"), true); },
      [&] { Alone("R2")->Subscribe(Logger("C"), true); },
  });
  // An assertion that stops the test, since the lines below index the errors 0 to 2.
  ASSERT_EQ(errors.size(), 3u);
  // The change is refused by the dispatcher at its first event, which is why the value below is
  // still empty.
  EXPECT_THAT(errors[0], HasSubstr("TRecordEventDispatcher.DoBeforeChange was called outside the main thread"));
  EXPECT_THAT(errors[1], HasSubstr("TRecord.Subscribe was called outside the main thread"));
  // R2 has no dispatcher yet, so the check sits in Subscribe itself and does not depend on one
  // being there.
  EXPECT_THAT(errors[2], HasSubstr("TRecord.Subscribe was called outside the main thread"));
  EXPECT_THAT(LinesOf(fLog, "A."), IsEmpty());
  EXPECT_TRUE(r->GetValueByIndex(fiQty).IsEmpty());  // refused before the change
  // A is still the one subscriber; B's refused call did not register it.
  EXPECT_EQ(r->GetEventDispatcher()->GetRegisteredCount(), 1);
  // The same change on the main thread goes through, so the refused attempt has left the record
  // usable.
  r->SetValueByIndex(fiQty, Variant(1));
  EXPECT_THAT(LinesOf(fLog, "A.OnRecordAfterChange"), ElementsAre("A.OnRecordAfterChange(R1,2,QTY)"));
}

}  // namespace
}  // namespace kestrova::test
