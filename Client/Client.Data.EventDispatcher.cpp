// Client.Data.EventDispatcher.cpp - the delivery of the record and list events.
#include "Client.Data.EventDispatcher.h"

namespace kestrova {

// Turns each record or list event into one call of Deliver, which gets the interface to look for,
// an operation name, a number of subscribers and a lambda that makes the actual call. The methods
// differ in that interface and in the number they pass, so who hears an event is decided by the
// choice between GetCount and GetRegisteredCount. SubscribeOnDemand fills the owner's slot at the
// first subscription, and the Do methods then run on the object in it. The lambdas capture by
// reference, so they are good only until the Do method that made them returns.
TRecordEventDispatcher::~TRecordEventDispatcher() = default;

// Has the signature of TRecordEventDispatcherClass, so it can itself be passed as the
// dispatcherClass of SubscribeOnDemand. The caller owns the result; the owner goes in as a plain
// pointer.
std::unique_ptr<TRecordEventDispatcher> TRecordEventDispatcher::Create(IEventDispatcherOwner* owner) {
  return std::make_unique<TRecordEventDispatcher>(owner);
}

void TRecordEventDispatcher::SubscribeOnDemand(std::unique_ptr<TRecordEventDispatcher>& slot,
                                               IEventDispatcherOwner* owner,
                                               TRecordEventDispatcherClass dispatcherClass,
                                               const TRef<IInterface>& subscriber, bool append, const char* operation) {
  CheckMainThread(operation);
  // A filled slot is left alone: a second subscription joins the dispatcher the first one made,
  // and its dispatcherClass is not called. The function must return an object, since the next line
  // uses the slot untested.
  if (!slot) slot = dispatcherClass(owner);
  slot->Subscribe(subscriber, append);
}

// Status changes take every subscriber; close and clear every one when forced; all other events
// only the subscribers GetCount gives (none while disabled or locked).

void TRecordEventDispatcher::DoOpen(TRecords* records) {
  Deliver<IOnRecordsOpen>("TRecordEventDispatcher.DoOpen", GetCount(),
                          [&](IOnRecordsOpen& s) { s.OnRecordsOpen(records); });
}

void TRecordEventDispatcher::DoClose(TRecords* records, bool force) {
  // With three subscribers on a locked dispatcher, force false passes 0 and force true passes 3.
  // TRecords::Close passes false, so an ordinary close respects the switches.
  Deliver<IOnRecordsClose>("TRecordEventDispatcher.DoClose", force ? GetRegisteredCount() : GetCount(),
                           [&](IOnRecordsClose& s) { s.OnRecordsClose(records); });
}

void TRecordEventDispatcher::DoOnBeforeSave(TRecord* record) {
  Deliver<IOnRecordBeforeSave>("TRecordEventDispatcher.DoOnBeforeSave", GetCount(),
                               [&](IOnRecordBeforeSave& s) { s.OnRecordBeforeSave(record); });
}

void TRecordEventDispatcher::DoOnAfterSave(TRecord* record) {
  Deliver<IOnRecordAfterSave>("TRecordEventDispatcher.DoOnAfterSave", GetCount(),
                              [&](IOnRecordAfterSave& s) { s.OnRecordAfterSave(record); });
}

void TRecordEventDispatcher::DoBeforeDelete(TRecord* record) {
  Deliver<IOnRecordBeforeDelete>("TRecordEventDispatcher.DoBeforeDelete", GetCount(),
                                 [&](IOnRecordBeforeDelete& s) { s.OnRecordBeforeDelete(record); });
}

void TRecordEventDispatcher::DoAfterDelete(TRecord* record) {
  Deliver<IOnRecordAfterDelete>("TRecordEventDispatcher.DoAfterDelete", GetCount(),
                                [&](IOnRecordAfterDelete& s) { s.OnRecordAfterDelete(record); });
}

void TRecordEventDispatcher::DoBeforeInsert(TRecords* records) {
  // Gets the list alone because there may be no record yet: TRecords::Add raises this event before
  // it calls CreateRecord.
  Deliver<IOnRecordsBeforeInsert>("TRecordEventDispatcher.DoBeforeInsert", GetCount(),
                                  [&](IOnRecordsBeforeInsert& s) { s.OnRecordsBeforeInsert(records); });
}

void TRecordEventDispatcher::DoAfterInsert(TRecords* records, TRecord* record) {
  // Gets the record as well, which TRecords has put into the list by then, so a subscriber can
  // look up its position.
  Deliver<IOnRecordsAfterInsert>("TRecordEventDispatcher.DoAfterInsert", GetCount(),
                                 [&](IOnRecordsAfterInsert& s) { s.OnRecordsAfterInsert(records, record); });
}

void TRecordEventDispatcher::DoBeforeEdit(TRecord* record) {
  Deliver<IOnRecordBeforeEdit>("TRecordEventDispatcher.DoBeforeEdit", GetCount(),
                               [&](IOnRecordBeforeEdit& s) { s.OnRecordBeforeEdit(record); });
}

void TRecordEventDispatcher::DoAfterEdit(TRecord* record) {
  Deliver<IOnRecordAfterEdit>("TRecordEventDispatcher.DoAfterEdit", GetCount(),
                              [&](IOnRecordAfterEdit& s) { s.OnRecordAfterEdit(record); });
}

void TRecordEventDispatcher::DoBeforeCancel(TRecord* record) {
  Deliver<IOnRecordBeforeCancel>("TRecordEventDispatcher.DoBeforeCancel", GetCount(),
                                 [&](IOnRecordBeforeCancel& s) { s.OnRecordBeforeCancel(record); });
}

void TRecordEventDispatcher::DoAfterCancel(TRecord* record) {
  Deliver<IOnRecordAfterCancel>("TRecordEventDispatcher.DoAfterCancel", GetCount(),
                                [&](IOnRecordAfterCancel& s) { s.OnRecordAfterCancel(record); });
}

void TRecordEventDispatcher::DoBeforeSort(TRecords* records) {
  // Shares IOnRecordsSort with DoAfterSort, so one query finds the subscriber for both halves. The
  // save, delete, insert, edit, cancel and change pairs use two interfaces, and a subscriber may
  // take one half without the other.
  Deliver<IOnRecordsSort>("TRecordEventDispatcher.DoBeforeSort", GetCount(),
                          [&](IOnRecordsSort& s) { s.OnRecordsBeforeSort(records); });
}

void TRecordEventDispatcher::DoAfterSort(TRecords* records) {
  Deliver<IOnRecordsSort>("TRecordEventDispatcher.DoAfterSort", GetCount(),
                          [&](IOnRecordsSort& s) { s.OnRecordsAfterSort(records); });
}

void TRecordEventDispatcher::DoClear(TRecords* records, bool force) {
  // Chooses its count as DoClose does. TRecords::Clear passes false and raises this after the list
  // has been emptied, so subscribers find no records to walk through.
  Deliver<IOnRecordsClear>("TRecordEventDispatcher.DoClear", force ? GetRegisteredCount() : GetCount(),
                           [&](IOnRecordsClear& s) { s.OnRecordsClear(records); });
}

void TRecordEventDispatcher::DoCalcFields(TRecord* record) {
  Deliver<IOnRecordCalcFields>("TRecordEventDispatcher.DoCalcFields", GetCount(),
                               [&](IOnRecordCalcFields& s) { s.OnRecordCalcFields(record); });
}

void TRecordEventDispatcher::DoDestroy(TRecords* records) {
  // The argument's type picks between this overload and the one for a record. Both pass the same
  // operation name, so that text does not tell a list from a record.
  Deliver<IOnRecordsDestroy>("TRecordEventDispatcher.DoDestroy", GetCount(),
                             [&](IOnRecordsDestroy& s) { s.OnRecordsDestroy(records); });
}

void TRecordEventDispatcher::DoDestroy(TRecord* record) {
  Deliver<IOnRecordDestroy>("TRecordEventDispatcher.DoDestroy", GetCount(),
                            [&](IOnRecordDestroy& s) { s.OnRecordDestroy(record); });
}

void TRecordEventDispatcher::DoBeforeChange(TRecord* record, int32_t fieldIndex, const std::string& fieldName) {
  // The field name is captured and handed on by reference, so a subscriber that wants it after the
  // call must copy it.
  Deliver<IOnRecordBeforeChange>("TRecordEventDispatcher.DoBeforeChange", GetCount(), [&](IOnRecordBeforeChange& s) {
    s.OnRecordBeforeChange(record, fieldIndex, fieldName);
  });
}

void TRecordEventDispatcher::DoAfterChange(TRecord* record, int32_t fieldIndex, const std::string& fieldName) {
  Deliver<IOnRecordAfterChange>("TRecordEventDispatcher.DoAfterChange", GetCount(),
                                [&](IOnRecordAfterChange& s) { s.OnRecordAfterChange(record, fieldIndex, fieldName); });
}

void TRecordEventDispatcher::DoUpdateStatusChanged(TRecord* record, TRecordStatus oldStatus, TRecordStatus newStatus) {
  // Uses GetRegisteredCount without a force argument, so callers cannot opt out. Both statuses
  // travel as arguments, which spares a subscriber from having to remember the old one.
  Deliver<IOnRecordUpdateStatusChanged>(
      "TRecordEventDispatcher.DoUpdateStatusChanged", GetRegisteredCount(),
      [&](IOnRecordUpdateStatusChanged& s) { s.OnRecordUpdateStatusChanged(record, oldStatus, newStatus); });
}

}  // namespace kestrova
