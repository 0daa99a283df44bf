// Client.DataRecord.EventDispatcher.cpp - the delivery of the data-record events, on every
// record dispatcher, and the dispatcher class of data-record lists.
#include "Client.DataRecord.EventDispatcher.h"

namespace kestrova {

// Hands each data-record event to the subscribers of its interface. Every delivery method works
// the same way: it names the interface as Deliver's template argument and passes its own name as
// text, the number from GetCount and a lambda that calls the interface's single method. The
// methods belong to TRecordEventDispatcher although they are defined here, so a single record's
// dispatcher can raise them as well as a list's; the derived class adds only its type and factory.
TDataRecordEventDispatcher::~TDataRecordEventDispatcher() = default;

// Returned as the base type; the virtual destructor makes deleting it through that pointer
// correct.
std::unique_ptr<TRecordEventDispatcher> TDataRecordEventDispatcher::Create(IEventDispatcherOwner* owner) {
  return std::make_unique<TDataRecordEventDispatcher>(owner);
}

// Every data-record event takes the subscribers GetCount gives (none while disabled or locked).

void TRecordEventDispatcher::DoOnBeforePermanentChange(TDataRecord* record) {
  // The lambda captures by reference, here and below, so it is valid only until the method
  // returns: delivery has to happen within the call and cannot be queued. The event returns
  // nothing, so a subscriber has no result with which to refuse the change.
  Deliver<IOnRecordBeforePermanentChange>(
      "TRecordEventDispatcher.DoOnBeforePermanentChange", GetCount(),
      [&](IOnRecordBeforePermanentChange& s) { s.OnRecordBeforePermanentChange(record); });
}

void TRecordEventDispatcher::DoOnAfterPermanentChange(TDataRecord* record) {
  // The text is not checked against the method by the compiler; an event added by copying this one
  // needs its name changed by hand.
  Deliver<IOnRecordAfterPermanentChange>(
      "TRecordEventDispatcher.DoOnAfterPermanentChange", GetCount(),
      [&](IOnRecordAfterPermanentChange& s) { s.OnRecordAfterPermanentChange(record); });
}

void TRecordEventDispatcher::DoOnBeforePermanentAdd(TDataRecord* record) {
  Deliver<IOnRecordBeforePermanentAdd>("TRecordEventDispatcher.DoOnBeforePermanentAdd", GetCount(),
                                       [&](IOnRecordBeforePermanentAdd& s) { s.OnRecordBeforePermanentAdd(record); });
}

void TRecordEventDispatcher::DoOnAfterPermanentAdd(TDataRecord* record) {
  Deliver<IOnRecordAfterPermanentAdd>("TRecordEventDispatcher.DoOnAfterPermanentAdd", GetCount(),
                                      [&](IOnRecordAfterPermanentAdd& s) { s.OnRecordAfterPermanentAdd(record); });
}

void TRecordEventDispatcher::DoOnBeforePermanentDelete(TDataRecord* record) {
  Deliver<IOnRecordBeforePermanentDelete>(
      "TRecordEventDispatcher.DoOnBeforePermanentDelete", GetCount(),
      [&](IOnRecordBeforePermanentDelete& s) { s.OnRecordBeforePermanentDelete(record); });
}

void TRecordEventDispatcher::DoOnAfterPermanentDelete(TDataRecord* record) {
  Deliver<IOnRecordAfterPermanentDelete>(
      "TRecordEventDispatcher.DoOnAfterPermanentDelete", GetCount(),
      [&](IOnRecordAfterPermanentDelete& s) { s.OnRecordAfterPermanentDelete(record); });
}

void TRecordEventDispatcher::DoOnBeforeCheckOut(TDataRecord* record, uint16_t operation) {
  // One event serves several operations, so a subscriber has to test the code before acting.
  Deliver<IOnDocumentBeforeCheckOut>(
      "TRecordEventDispatcher.DoOnBeforeCheckOut", GetCount(),
      [&](IOnDocumentBeforeCheckOut& s) { s.OnDocumentBeforeCheckOut(record, operation); });
}

void TRecordEventDispatcher::DoOnAfterCheckOut(TDataRecord* record, uint16_t operation) {
  Deliver<IOnDocumentAfterCheckOut>("TRecordEventDispatcher.DoOnAfterCheckOut", GetCount(),
                                    [&](IOnDocumentAfterCheckOut& s) { s.OnDocumentAfterCheckOut(record, operation); });
}

void TRecordEventDispatcher::OnUserAccessChanged(TDataRecord* record, uint16_t oldStatus, uint16_t newStatus) {
  // Both statuses have the same type, so swapping them would compile; the order is old, then new.
  Deliver<IOnRecordUserAccessChanged>(
      "TRecordEventDispatcher.OnUserAccessChanged", GetCount(),
      [&](IOnRecordUserAccessChanged& s) { s.OnRecordUserAccessChanged(record, oldStatus, newStatus); });
}

void TRecordEventDispatcher::DoOnFilesAdd(TDataRecord* record, TDocumentFiles* files, TDocumentFile* file) {
  Deliver<IOnFilesAdd>("TRecordEventDispatcher.DoOnFilesAdd", GetCount(),
                       [&](IOnFilesAdd& s) { s.OnFilesAdd(record, files, file); });
}

void TRecordEventDispatcher::DoOnFilesDelete(TDataRecord* record, TDocumentFiles* files, TDocumentFile* file) {
  // Raised ahead of the deletion, unlike the add event, so subscribers can still look at the file.
  Deliver<IOnFilesDelete>("TRecordEventDispatcher.DoOnFilesDelete", GetCount(),
                          [&](IOnFilesDelete& s) { s.OnFilesDelete(record, files, file); });
}

void TRecordEventDispatcher::DoOnFilesOpen(TDataRecord* record, TDocumentFiles* files) {
  Deliver<IOnFilesOpen>("TRecordEventDispatcher.DoOnFilesOpen", GetCount(),
                        [&](IOnFilesOpen& s) { s.OnFilesOpen(record, files); });
}

void TRecordEventDispatcher::DoOnFilesClear(TDataRecord* record, TDocumentFiles* files) {
  // On a repeated import this precedes DoOnFilesOpen: a subscriber can drop what it keeps per file
  // here and build it again there.
  Deliver<IOnFilesClear>("TRecordEventDispatcher.DoOnFilesClear", GetCount(),
                         [&](IOnFilesClear& s) { s.OnFilesClear(record, files); });
}

}  // namespace kestrova
