// Client.EventDispatcher.test.cpp - the dispatcher on its own: subscription order and identity,
// the switches, which interface each delivery reaches, the main-thread rule, and subscribers that
// unsubscribe, subscribe or fail while an event is delivered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Client.DataRecord.EventDispatcher.h"
#include "Common.Exception.h"
#include "RecordsTestSupport.h"

namespace kestrova::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

//! A lock answer a test sets.
class TOwner : public TInterfacedObject, public IEventDispatcherOwner {
 public:
  // May be changed after the dispatcher was made: the dispatcher asks its owner again, so a new
  // value takes effect at once.
  bool Locked = false;
  bool GetLockEvents() override { return Locked; }
};

// All loggers of a test write into the one log, so its order shows the order of calls across
// subscribers. GoogleTest builds a new fixture for each test, so the log starts empty.
class EventDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fields have to exist before the record, which is created with a pointer to them.
    fFields = MakeFields();
    fRecord = MakeRef<TTestRecord>(nullptr, fFields.get(), nullptr, "R1");
  }
  TRef<TLogSubscriber> Logger(const std::string& name) { return MakeRef<TLogSubscriber>(&fLog, name); }
  //! One event every subscriber that is not switched off hears.
  void Raise(TRecordEventDispatcher& d) { d.DoOnBeforeSave(fRecord.get()); }

  TLog fLog;
  // Declared before the record and therefore released after it, since members are destroyed in
  // reverse order.
  TRef<TClassFields> fFields;
  TRef<TTestRecord> fRecord;
};

TEST_F(EventDispatcherTest, ASubscriberIsListedOnceWhereItFirstCame) {
  TRecordEventDispatcher d(nullptr);
  auto a = Logger("A"), b = Logger("B");
  d.Subscribe(a, true);
  d.Subscribe(b, true);
  d.Subscribe(a, true);
  d.Subscribe(a, false);  // already there: not moved to the front
  // A null subscriber is ignored without an error, so the count below stays at 2.
  d.Subscribe(nullptr, true);
  EXPECT_EQ(d.GetRegisteredCount(), 2);
  // Subscribers are compared as IInterface references, the form in which the dispatcher hands them
  // out.
  EXPECT_EQ(d.GetSyncs(0), TRef<IInterface>(a));
  EXPECT_EQ(d.GetSyncs(1), TRef<IInterface>(b));
  Raise(d);
  EXPECT_THAT(fLog, ElementsAre("A.OnRecordBeforeSave(R1)", "B.OnRecordBeforeSave(R1)"));
}

TEST_F(EventDispatcherTest, AppendDecidesWhetherALaterSubscriberComesFirst) {
  struct TCase {
    bool Append;
    std::vector<std::string> Order;
  };
  // With Append false, B is put in front of A and hears the event first. With true, it follows A.
  for (const TCase& c : {TCase{false, {"B", "A"}}, TCase{true, {"A", "B"}}}) {
    SCOPED_TRACE(c.Append);
    fLog.clear();
    TRecordEventDispatcher d(nullptr);
    // The logger is a temporary, so the dispatcher's own reference is what keeps it alive until
    // the event is raised.
    d.Subscribe(Logger("A"), true);
    d.Subscribe(Logger("B"), c.Append);
    Raise(d);
    // Has to stop the test on failure, because the next lines index the log.
    ASSERT_EQ(fLog.size(), 2u);
    EXPECT_EQ(fLog[0], c.Order[0] + ".OnRecordBeforeSave(R1)");
    EXPECT_EQ(fLog[1], c.Order[1] + ".OnRecordBeforeSave(R1)");
  }
}

TEST_F(EventDispatcherTest, GetSyncsOutsideTheListIsNil) {
  TRecordEventDispatcher d(nullptr);
  // Nil instead of an error, even for index 0 of an empty list. With one subscriber, -1 and 1 are
  // the nearest indexes outside on either side.
  EXPECT_EQ(d.GetSyncs(0), nullptr);
  auto a = Logger("A");
  d.Subscribe(a, true);
  EXPECT_EQ(d.GetSyncs(-1), nullptr);
  EXPECT_EQ(d.GetSyncs(1), nullptr);
  EXPECT_EQ(d.GetSyncs(0), TRef<IInterface>(a));
  d.Unsubscribe(Logger("X"));  // never subscribed: ignored
  d.Unsubscribe(a);
  EXPECT_EQ(d.GetRegisteredCount(), 0);
  EXPECT_EQ(d.GetSyncs(0), nullptr);
}

// Each delivery operation reaches the operation of the same name, with its arguments; one that
// implements no event interface is passed over, one that implements a single one hears only it.
TEST_F(EventDispatcherTest, EachDeliveryReachesItsInterface) {
  TRecordEventDispatcher d(nullptr);
  d.Subscribe(MakeRef<TDeafSubscriber>(), true);
  d.Subscribe(Logger("A"), true);
  d.Subscribe(MakeRef<TAfterSaveSubscriber>(&fLog), true);
  // Stand-ins for the list and file objects: the dispatcher only passes their addresses on.
  int listToken = 0, filesToken = 0, fileToken = 0;
  // These pointers do not point to real objects and must not be dereferenced. Their addresses
  // serve as keys for the names below.
  auto* list = reinterpret_cast<TRecords*>(&listToken);
  auto* files = reinterpret_cast<TDocumentFiles*>(&filesToken);
  auto* file = reinterpret_cast<TDocumentFile*>(&fileToken);
  // The loggers print an address by its name in this map, so the expected texts can say "L", "F"
  // and "f".
  TNames::Map()[list] = "L";
  TNames::Map()[files] = "F";
  TNames::Map()[file] = "f";
  TRecord* r = fRecord.get();
  TDataRecord* dr = nullptr;  // no data record exists yet; the argument is passed through

  struct TCase {
    std::function<void()> Raise;
    // What the whole delivery must leave in the log. If several subscribers hear the event, their
    // lines are joined with "|".
    std::string Heard;
  };
  const std::vector<TCase> cases = {
      {[&] { d.DoOpen(list); }, "A.OnRecordsOpen(L)"},
      {[&] { d.DoClose(list, false); }, "A.OnRecordsClose(L)"},
      {[&] { d.DoOnBeforeSave(r); }, "A.OnRecordBeforeSave(R1)"},
      {[&] { d.DoOnAfterSave(r); }, "A.OnRecordAfterSave(R1)|only.OnRecordAfterSave(R1)"},
      {[&] { d.DoBeforeDelete(r); }, "A.OnRecordBeforeDelete(R1)"},
      {[&] { d.DoAfterDelete(r); }, "A.OnRecordAfterDelete(R1)"},
      {[&] { d.DoBeforeInsert(list); }, "A.OnRecordsBeforeInsert(L)"},
      {[&] { d.DoAfterInsert(list, r); }, "A.OnRecordsAfterInsert(L,R1)"},
      {[&] { d.DoBeforeEdit(r); }, "A.OnRecordBeforeEdit(R1)"},
      {[&] { d.DoAfterEdit(r); }, "A.OnRecordAfterEdit(R1)"},
      {[&] { d.DoBeforeCancel(r); }, "A.OnRecordBeforeCancel(R1)"},
      {[&] { d.DoAfterCancel(r); }, "A.OnRecordAfterCancel(R1)"},
      {[&] { d.DoBeforeSort(list); }, "A.OnRecordsBeforeSort(L)"},
      {[&] { d.DoAfterSort(list); }, "A.OnRecordsAfterSort(L)"},
      {[&] { d.DoClear(list, false); }, "A.OnRecordsClear(L)"},
      {[&] { d.DoCalcFields(r); }, "A.OnRecordCalcFields(R1)"},
      {[&] { d.DoDestroy(list); }, "A.OnRecordsDestroy(L)"},
      {[&] { d.DoDestroy(r); }, "A.OnRecordDestroy(R1)"},
      {[&] { d.DoBeforeChange(r, 2, "QTY"); }, "A.OnRecordBeforeChange(R1,2,QTY)"},
      {[&] { d.DoAfterChange(r, -1, ""); }, "A.OnRecordAfterChange(R1,-1,)"},
      {[&] { d.DoUpdateStatusChanged(r, usUnmodified, usModified); }, "A.OnRecordUpdateStatusChanged(R1,0,1)"},
      {[&] { d.DoOnBeforePermanentChange(dr); }, "A.OnRecordBeforePermanentChange(nil)"},
      {[&] { d.DoOnAfterPermanentChange(dr); }, "A.OnRecordAfterPermanentChange(nil)"},
      {[&] { d.DoOnBeforePermanentAdd(dr); }, "A.OnRecordBeforePermanentAdd(nil)"},
      {[&] { d.DoOnAfterPermanentAdd(dr); }, "A.OnRecordAfterPermanentAdd(nil)"},
      {[&] { d.DoOnBeforePermanentDelete(dr); }, "A.OnRecordBeforePermanentDelete(nil)"},
      {[&] { d.DoOnAfterPermanentDelete(dr); }, "A.OnRecordAfterPermanentDelete(nil)"},
      {[&] { d.DoOnBeforeCheckOut(dr, 3); }, "A.OnDocumentBeforeCheckOut(nil,3)"},
      {[&] { d.DoOnAfterCheckOut(dr, 65535); }, "A.OnDocumentAfterCheckOut(nil,65535)"},
      {[&] { d.OnUserAccessChanged(dr, 1, 2); }, "A.OnRecordUserAccessChanged(nil,1,2)"},
      {[&] { d.DoOnFilesAdd(dr, files, file); }, "A.OnFilesAdd(nil,F,f)"},
      {[&] { d.DoOnFilesDelete(dr, files, file); }, "A.OnFilesDelete(nil,F,f)"},
      {[&] { d.DoOnFilesOpen(dr, files); }, "A.OnFilesOpen(nil,F)"},
      {[&] { d.DoOnFilesClear(dr, files); }, "A.OnFilesClear(nil,F)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Heard);
    fLog.clear();
    c.Raise();
    std::string heard;
    // Joining all lines into one text also catches a call too many. For the after-save event the
    // result is "A.OnRecordAfterSave(R1)|only.OnRecordAfterSave(R1)"; in the other cases the
    // single-interface subscriber must add nothing.
    for (const std::string& line : fLog) heard += (heard.empty() ? "" : "|") + line;
    EXPECT_EQ(heard, c.Heard);
  }
  // The map outlives this test, while the tokens are local variables. Without the removal, a later
  // object at the same address would be logged under an old name.
  for (const void* token :
       {static_cast<const void*>(list), static_cast<const void*>(files), static_cast<const void*>(file)})
    TNames::Map().erase(token);
}

// The switches: disabled or locked (its own count or its owner's), an ordinary event reaches no
// one, while the status change, and close and clear when forced, reach every subscriber.
TEST_F(EventDispatcherTest, SwitchesSilenceAllButStatusAndForcedEvents) {
  TRef<TOwner> owner = MakeRef<TOwner>();
  struct TCase {
    const char* Name;
    std::function<void(TRecordEventDispatcher&)> Switch;
  };
  const std::vector<TCase> cases = {
      {"disabled", [](TRecordEventDispatcher& d) { d.SetEnabled(false); }},
      {"locked itself", [](TRecordEventDispatcher& d) { d.SetLocked(true); }},
      {"owner locked", [&](TRecordEventDispatcher&) { owner->Locked = true; }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The owner is shared by the cases, so its lock is reset before each new dispatcher. Otherwise
    // the checks made before the switch would depend on the order of the cases.
    owner->Locked = false;
    fLog.clear();
    TRecordEventDispatcher d(owner.get());
    d.Subscribe(Logger("A"), true);
    d.Subscribe(Logger("B"), true);
    EXPECT_EQ(d.GetCount(), 2);
    EXPECT_FALSE(d.GetLocked());
    c.Switch(d);
    // GetCount tells how many subscribers an ordinary event would reach now, so it falls to 0.
    // GetRegisteredCount stays at 2, since a switch removes no one.
    EXPECT_EQ(d.GetCount(), 0);
    EXPECT_EQ(d.GetRegisteredCount(), 2);
    Raise(d);
    // The second argument is the force flag. Without it, close and clear are silenced like an
    // ordinary event.
    d.DoClose(nullptr, false);
    d.DoClear(nullptr, false);
    EXPECT_THAT(fLog, IsEmpty());
    // A status change has no force flag and gets through regardless. The log shows the states as
    // numbers, here 2 for usNew and 0 for usUnmodified.
    d.DoUpdateStatusChanged(fRecord.get(), usNew, usUnmodified);
    d.DoClose(nullptr, true);
    d.DoClear(nullptr, true);
    // Each event reaches A and then B before the next one is raised, so the six lines come in
    // pairs.
    EXPECT_THAT(fLog, ElementsAre("A.OnRecordUpdateStatusChanged(R1,2,0)", "B.OnRecordUpdateStatusChanged(R1,2,0)",
                                  "A.OnRecordsClose(nil)", "B.OnRecordsClose(nil)", "A.OnRecordsClear(nil)",
                                  "B.OnRecordsClear(nil)"));
  }
}

TEST_F(EventDispatcherTest, OwnLockNestsAndCannotGoBelowZero) {
  TRecordEventDispatcher d(nullptr);
  d.Subscribe(Logger("A"), true);
  d.SetLocked(true);
  d.SetLocked(true);
  // Two locks and one unlock leave the count at 1, so the dispatcher is still locked. The second
  // unlock brings it to 0.
  d.SetLocked(false);
  EXPECT_TRUE(d.GetLocked());
  d.SetLocked(false);
  EXPECT_FALSE(d.GetLocked());
  try {
    // One unlock more than there were locks is a programming error and raises an assertion instead
    // of being ignored.
    d.SetLocked(false);
    FAIL() << "an unlock without a lock was taken";
  } catch (const EAssertionFailed& e) {
    EXPECT_THAT(e.Message(), HasSubstr("LockEvents is negative"));
  }
  // The failed unlock left the count at 0: one lock locks again, one unlock frees.
  d.SetLocked(true);
  // Had the failed unlock left the count at -1, this lock would only bring it back to 0 and the
  // dispatcher would not be locked.
  EXPECT_TRUE(d.GetLocked());
  d.SetLocked(false);
  Raise(d);
  EXPECT_THAT(fLog, ElementsAre("A.OnRecordBeforeSave(R1)"));
}

TEST_F(EventDispatcherTest, OtherThreadsCanNeitherSubscribeNorDeliver) {
  TRecordEventDispatcher d(nullptr);
  auto a = Logger("A"), b = Logger("B");
  d.Subscribe(a, true);
  d.Subscribe(b, true);
  // Runs the four calls away from the main thread and returns their error texts in the same order,
  // so the index of an error is the index of its call.
  const std::vector<std::string> errors = ErrorsOnAnotherThread({
      [&] { d.Subscribe(Logger("C"), true); },
      [&] { d.Unsubscribe(a); },
      [&] { Raise(d); },
      [&] { d.DoUpdateStatusChanged(fRecord.get(), usNew, usModified); },
  });
  ASSERT_EQ(errors.size(), 4u);
  // The text names the class that makes the check: the base class for changes of the list, the
  // record dispatcher for deliveries.
  EXPECT_THAT(errors[0], HasSubstr("TEventDispatcher.Subscribe was called outside the main thread"));
  EXPECT_THAT(errors[1], HasSubstr("TEventDispatcher.Unsubscribe was called outside the main thread"));
  EXPECT_THAT(errors[2], HasSubstr("TRecordEventDispatcher.DoOnBeforeSave was called outside the main thread"));
  EXPECT_THAT(errors[3], HasSubstr("TRecordEventDispatcher.DoUpdateStatusChanged was called outside"));
  // The calls are refused before they have an effect: nothing was logged and the list still holds
  // A and B. The event raised next on the main thread is delivered as usual.
  EXPECT_THAT(fLog, IsEmpty());
  EXPECT_EQ(d.GetRegisteredCount(), 2);
  Raise(d);
  EXPECT_THAT(fLog, ElementsAre("A.OnRecordBeforeSave(R1)", "B.OnRecordBeforeSave(R1)"));
}

// A delivery runs over the subscribers as they stood when it began: one unsubscribed meanwhile is
// not called, one subscribed meanwhile hears from the next event on.
TEST_F(EventDispatcherTest, SubscribersChangingTheListDuringADelivery) {
  struct TCase {
    const char* Name;
    std::function<void(TRecordEventDispatcher&, TLogSubscriber& a, TLogSubscriber& c)> FirstDoes;
    // The names that hear the first event, during which A changes the list, and the second one,
    // raised after it.
    std::vector<std::string> First, Second;
  };
  // In the third case C still hears the first event: it is one of the subscribers the delivery
  // began with, and it is subscribed again by the time its turn comes. In the second case it is
  // not, so it is passed over.
  const std::vector<TCase> cases = {
      {"the first unsubscribes itself",
       [](TRecordEventDispatcher& d, TLogSubscriber& a, TLogSubscriber&) { d.Unsubscribe(TRef<IInterface>(&a)); },
       {"A", "B", "C"},
       {"B", "C"}},
      {"the first unsubscribes the third",
       [](TRecordEventDispatcher& d, TLogSubscriber&, TLogSubscriber& c) { d.Unsubscribe(TRef<IInterface>(&c)); },
       {"A", "B"},
       {"A", "B"}},
      {"the first unsubscribes the third and subscribes it again",
       [](TRecordEventDispatcher& d, TLogSubscriber&, TLogSubscriber& c) {
         d.Unsubscribe(TRef<IInterface>(&c));
         d.Subscribe(TRef<IInterface>(&c), true);
       },
       {"A", "B", "C"},
       {"A", "B", "C"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fLog.clear();
    TRecordEventDispatcher d(nullptr);
    auto a = Logger("A"), b = Logger("B"), third = Logger("C");
    bool once = true;
    a->Then = [&](const std::string&) {
      // A's action runs on each event it hears. The exchange lets it change the list in the first
      // delivery and do nothing in the second, which then shows the settled list.
      if (std::exchange(once, false)) c.FirstDoes(d, *a, *third);
    };
    d.Subscribe(a, true);
    d.Subscribe(b, true);
    d.Subscribe(third, true);
    auto heard = [&] {
      std::vector<std::string> names;
      // Keeps the part before the first dot, so "A.OnRecordBeforeSave(R1)" becomes "A". The log is
      // cleared afterwards, ready for the next event.
      for (const std::string& line : fLog) names.push_back(line.substr(0, line.find('.')));
      fLog.clear();
      return names;
    };
    Raise(d);
    EXPECT_EQ(heard(), c.First);
    Raise(d);
    EXPECT_EQ(heard(), c.Second);
  }

  // Subscribed during a delivery, first or last: heard from the next event on.
  for (bool append : {false, true}) {
    SCOPED_TRACE(append ? "a newcomer appended" : "a newcomer put first");
    fLog.clear();
    TRecordEventDispatcher d(nullptr);
    auto a = Logger("A"), newcomer = Logger("N");
    // Putting the newcomer first moves A and B back by one place in the middle of the delivery. A
    // must still not be called twice, nor B be missed.
    a->Then = [&](const std::string&) { d.Subscribe(newcomer, append); };
    d.Subscribe(a, true);
    d.Subscribe(Logger("B"), true);
    Raise(d);
    EXPECT_THAT(fLog, ElementsAre("A.OnRecordBeforeSave(R1)", "B.OnRecordBeforeSave(R1)"));
    fLog.clear();
    a->Then = nullptr;
    Raise(d);
    EXPECT_EQ(fLog.size(), 3u);
    // Three subscribers hear the second event. An appended newcomer is the last of them, at index
    // 2; one put first stands at index 0.
    EXPECT_EQ(fLog[append ? 2 : 0], "N.OnRecordBeforeSave(R1)");
  }
}

TEST_F(EventDispatcherTest, AFailingSubscriberEndsTheDeliveryAndTheNextOneReachesAll) {
  TRecordEventDispatcher d(nullptr);
  auto a = Logger("A"), b = Logger("B"), c = Logger("C");
  bool fail = true;
  b->Then = [&](const std::string&) {
    // The logger writes its line before it runs this action, so B's call is in the log although it
    // fails.
    if (fail) throw EClientError("TTest", "Then", -1, esError, "subscriber failed");
  };
  d.Subscribe(a, true);
  d.Subscribe(b, true);
  d.Subscribe(c, true);
  // The exception passes through the dispatcher to whoever raised the event, and C is not called
  // for that event.
  EXPECT_THROW(Raise(d), EClientError);
  EXPECT_THAT(fLog, ElementsAre("A.OnRecordBeforeSave(R1)", "B.OnRecordBeforeSave(R1)"));
  fLog.clear();
  fail = false;
  // The failure removes no one from the list and leaves the dispatcher usable: the next event
  // reaches A, B and C in the old order.
  Raise(d);
  EXPECT_THAT(fLog, ElementsAre("A.OnRecordBeforeSave(R1)", "B.OnRecordBeforeSave(R1)", "C.OnRecordBeforeSave(R1)"));
}

TEST_F(EventDispatcherTest, DataRecordListsNameTheirOwnDispatcherClass) {
  auto plain = TRecordEventDispatcher::Create(nullptr);
  auto data = TDataRecordEventDispatcher::Create(nullptr);
  // The plain dispatcher must not pass for the data record one, so code that asks for the class
  // can tell the two apart.
  EXPECT_EQ(dynamic_cast<TDataRecordEventDispatcher*>(plain.get()), nullptr);
  ASSERT_NE(dynamic_cast<TDataRecordEventDispatcher*>(data.get()), nullptr);
  data->Subscribe(Logger("A"), true);
  // The data record dispatcher delivers like the plain one, and a null record is passed through
  // and logged as "nil".
  data->DoOnBeforePermanentAdd(nullptr);
  EXPECT_THAT(fLog, ElementsAre("A.OnRecordBeforePermanentAdd(nil)"));
}

}  // namespace
}  // namespace kestrova::test
