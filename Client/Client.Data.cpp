// Client.Data.cpp - records: values and their checks, status, the edit cycle, whole-record
// operations and events.
#include "Client.Data.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "Client.Data.EventDispatcher.h"
#include "Common.Cache.h"
#include "Common.ClassFields.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Interfaces.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Process.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

//! Keeps a record, and the list it belongs to when the hold begins, alive for one operation whose
//! hooks and subscribers may drop the last reference to either. The list goes first, so that a
//! list that dies then still finds the record to let go.
class TRecordHold {
 public:
  // The references are taken when the hold begins, so a record that leaves its list midway still
  // has both alive until the scope ends. A record without a list holds a null list reference.
  explicit TRecordHold(TRecord* record) : fRecord(record), fRecords(record->Records()) {}

 private:
  // Members are destroyed in reverse order of declaration, so this one must stay above fRecords
  // for the list to be released first.
  TRef<TRecord> fRecord;
  TRef<IRecordOwner> fRecords;
};

//! Counts a nesting counter up for one scope.
class TNesting {
 public:
  explicit TNesting(int32_t& counter) : fCounter(counter) { ++fCounter; }
  // Counting down in the destructor covers exceptions too: a calculation that throws does not
  // leave its record marked as calculating.
  ~TNesting() { --fCounter; }
  TNesting(const TNesting&) = delete;
  TNesting& operator=(const TNesting&) = delete;

 private:
  int32_t& fCounter;
};

//! True when the result set has a column of that name (letter case ignored).
bool HasColumn(IData& data, std::string_view name) {
  const TStringList* fields = data.GetFields();
  // A result set without a field list counts as having no columns, so Load then sets an empty ACL.
  if (!fields) return false;
  for (int i = 0; i < fields->Count(); ++i)
    if (SameText(fields->Get(i), name)) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The event plumbing of records and lists

TRecordEventSource::~TRecordEventSource() = default;

// Passes the dispatcher pointer itself and the factory from EventDispatcherClass(), so that the
// dispatcher can be made on demand. It may therefore be null, which the other methods test before
// using it.
void TRecordEventSource::Subscribe(const TRef<IInterface>& subscriber, bool append) {
  TRecordEventDispatcher::SubscribeOnDemand(fEventDispatcher, this, EventDispatcherClass(), subscriber, append,
                                            fSubscribe);
}

void TRecordEventSource::Unsubscribe(const TRef<IInterface>& subscriber) {
  if (fEventDispatcher) fEventDispatcher->Unsubscribe(subscriber);
}

void TRecordEventSource::SetLockEvents(bool lock) {
  if (lock) {
    LockEvents_();
  } else {
    UnlockEvents();
  }
}

TRecordEventDispatcherClass TRecordEventSource::EventDispatcherClass() { return &TRecordEventDispatcher::Create; }

namespace {

// Shared by records and lists. It runs while its owner is being destroyed and is noexcept, so an
// exception that got out would end the process; failures are traced instead.
template <class T>
void RaiseDestroyOf(TRecordEventDispatcher* dispatcher, T* owner) noexcept {
  if (!dispatcher) return;
  try {
    dispatcher->DoDestroy(owner);
  } catch (const std::exception& e) {
    Trace(owner->ClassName() + ".Destroy: a subscriber of the destroy event failed: " + e.what());
  } catch (...) {
    Trace(owner->ClassName() + ".Destroy: a subscriber of the destroy event failed");
  }
}

}  // namespace

void TRecordEventSource::RaiseDestroy(TRecord* record) noexcept { RaiseDestroyOf(fEventDispatcher.get(), record); }

void TRecordEventSource::RaiseDestroy(TRecords* records) noexcept { RaiseDestroyOf(fEventDispatcher.get(), records); }

// ---------------------------------------------------------------------------------------------
// Construction

TRecord::TRecord(TSessionBase* session, TClassFields* fields, IRecordOwner* records)
    : Tv8Object(session),
      TRecordEventSource("TRecord.Subscribe"),
      fSession(session),
      fRecords(records),
      fFields(fields) {
  // The three arrays run parallel and share the field's index: current value, value before the
  // edit, changed flag. Without a field list all three are empty.
  const size_t count = fields ? static_cast<size_t>(fields->Count()) : 0;
  fValues.resize(count);
  fOldValues.resize(count);
  fValueChanged.assign(count, false);
  // The list's flags are copied here; after this the record consults its own copies.
  if (records) {
    fReadOnly = records->ReadOnly();
    fAutoEdit = records->AutoEdit();
  }
}

// The dispatcher goes first, as it would as the record's last member.
TRecord::~TRecord() { fEventDispatcher.reset(); }

// The event goes out here and not in the destructor, where the parts of derived classes would
// already be gone when subscribers look at the record.
void TRecord::BeforeDestruction() noexcept {
  if (fEventDispatcher) {
    RaiseDestroy(this);
#ifndef NDEBUG
    // Destruction goes on whatever the count says, so a reference kept by a subscriber would point
    // to a dead record. Builds with NDEBUG leave this check out.
    if (GetRefCount() != 0) {
      std::fprintf(stderr, "%s: a subscriber kept a reference to the record in its destroy event\n",
                   ClassName().c_str());
      std::abort();
    }
#endif
  }
  Tv8Object::BeforeDestruction();
}

// ---------------------------------------------------------------------------------------------
// Field lookups

int32_t TRecord::FieldCount() const noexcept {
  // A field list that grew or shrank after the record was made reaches no further than both.
  const int32_t listed = fFields ? fFields->Count() : 0;
  // With 5 values, a list grown to 7 fields gives 5 and a list cut to 3 gives 3, so an index below
  // the result is valid in both.
  return std::min(static_cast<int32_t>(fValues.size()), listed);
}

// Valid indexes run from 0 to FieldCount() - 1: with 3 fields, index 3 is refused with "outside
// 0..2".
void TRecord::CheckIndex(int32_t index, const char* operation) const {
  if (index >= 0 && index < FieldCount()) return;
  throw EArgumentOutOfRangeException(
      Format("%s.%s: field index %d is outside 0..%d", {ClassName(), operation, index, FieldCount() - 1}));
}

// Unlike IndexOfField, which answers -1, this throws for an unknown name. It also refuses a field
// added to the list after the record was made, as the record has no value slot for it.
int32_t TRecord::IndexOfName(const std::string& name, const char* operation) const {
  const int32_t index = IndexOfField(name);
  if (index < 0 || index >= FieldCount())
    throw EClientError(ClassName(), operation, -1, esError, "Field %s Does not exist in records.", {name});
  return index;
}

// Does no range check of its own: callers have passed CheckIndex or loop below FieldCount().
const std::string& TRecord::FieldName(int32_t index) const { return fFields->Get(index)->GetName(); }

int32_t TRecord::IndexOfField(const std::string& name) const { return fFields ? fFields->IndexOfName(name) : -1; }

std::string TRecord::NameOfField(int32_t index) const {
  CheckIndex(index, "NameOfField");
  return FieldName(index);
}

// ---------------------------------------------------------------------------------------------
// Values

Variant TRecord::GetValueByIndex(int32_t index) const {
  CheckIndex(index, "GetValueByIndex");
  return fValues[static_cast<size_t>(index)];
}

Variant TRecord::GetValueByName(const std::string& name) const {
  return fValues[static_cast<size_t>(IndexOfName(name, "GetValueByName"))];
}

bool TRecord::SetValueByIndex(int32_t index, const Variant& value) {
  return SetValueByIndex(index, value, true, true, true, true);
}

// Returns false, with no hook or event, when the record is read-only or already holds the value.
// Otherwise the order is before-hook, automatic edit, tracking, store, status, recalculation,
// after-hook. An exception from the before-hook therefore leaves the field as it was.
bool TRecord::SetValueByIndex(int32_t index, const Variant& value, bool track, bool recalc, bool beforeHook,
                              bool afterHook) {
  CheckIndex(index, "SetValueByIndex");
  if (fReadOnly) return false;
  const size_t i = static_cast<size_t>(index);
  if (TVarUtils::IsSame(fValues[i], value)) return false;
  TRecordHold hold(this);
  if (beforeHook) BeforeDataChange(index, FieldName(index));
  if (fAutoEdit && !IsEditing()) Edit();
  // Only the first tracked change keeps the old value: going 1, 2, 3 leaves 1 as the old value,
  // which is what Cancel brings back.
  if (track && IsEditing() && !fValueChanged[i]) {
    fOldValues[i] = fValues[i];
    fValueChanged[i] = true;
  }
  fValues[i] = value;
  // Only an unmodified record becomes modified; a new one stays new, so that saving can still tell
  // the two apart.
  if (track && fStatus == usUnmodified && IsEditing()) SetStatus(usModified);
  if (recalc) CalcFieldsSafe();
  if (afterHook) AfterDataChange(index, FieldName(index));
  return true;
}

bool TRecord::SetValueByName(const std::string& name, const Variant& value) {
  return SetValueByIndex(IndexOfName(name, "SetValueByName"), value);
}

// The direct way in, used by the stream readers: it ignores read-only and leaves tracking, status
// and calculated fields alone. With notify it raises the after-change event without passing
// through AfterDataChange.
void TRecord::InternalSetValueByIndex(int32_t index, const Variant& value, bool notify) {
  CheckIndex(index, "InternalSetValueByIndex");
  fValues[static_cast<size_t>(index)] = value;
  if (!notify) return;
  const std::string& name = FieldName(index);
  RaiseEvent([&](TRecordEventDispatcher& d) { d.DoAfterChange(this, index, name); });
}

// Save and Clear reset old values to Null, so the changed flag is needed to tell an original Null
// from no original.
Variant TRecord::GetOldValueByName(const std::string& name) const {
  return fOldValues[static_cast<size_t>(IndexOfName(name, "GetOldValueByName"))];
}

bool TRecord::GetValueIsChangedByIndex(int32_t index) const {
  CheckIndex(index, "GetValueIsChangedByIndex");
  return fValueChanged[static_cast<size_t>(index)];
}

bool TRecord::GetValueIsChangedByName(const std::string& name) const {
  return fValueChanged[static_cast<size_t>(IndexOfName(name, "GetValueIsChangedByName"))];
}

// Moves only the flag. Cancel copies the old value back for each flagged field, so whoever sets
// the flag must see that the old value is right too.
void TRecord::SetValueIsChangedByIndex(int32_t index, bool changed) {
  CheckIndex(index, "SetValueIsChangedByIndex");
  fValueChanged[static_cast<size_t>(index)] = changed;
}

bool TRecord::IsValueNull(int32_t index) const {
  CheckIndex(index, "IsValueNull");
  return VarIsNullOrEmptyOrClear(fValues[static_cast<size_t>(index)]);
}

bool TRecord::IsValueNull(const std::string& name) const {
  return VarIsNullOrEmptyOrClear(fValues[static_cast<size_t>(IndexOfName(name, "IsValueNull"))]);
}

// The same test as IsValueNull: Null, empty and clear variants are not told apart.
bool TRecord::IsValueEmpty(int32_t index) const {
  CheckIndex(index, "IsValueEmpty");
  return VarIsNullOrEmptyOrClear(fValues[static_cast<size_t>(index)]);
}

bool TRecord::IsValueEmpty(const std::string& name) const {
  return VarIsNullOrEmptyOrClear(fValues[static_cast<size_t>(IndexOfName(name, "IsValueEmpty"))]);
}

Variant TRecord::GetID() const { return GetValueByName(const_cast<TRecord*>(this)->KeyField()); }

void TRecord::SetID(const Variant& value) { SetValueByName(KeyField(), value); }

std::string TRecord::GetValueHash(int32_t index) const {
  CheckIndex(index, "GetValueHash");
  return GetHashBytes(fValues[static_cast<size_t>(index)]);
}

void TRecord::EnsureValueType(Variant& value, TDataClassField::DataType dataType, bool booleanAsText) {
  TData::EnsureValueType(value, dataType, booleanAsText);
}

// ---------------------------------------------------------------------------------------------
// Status

bool TRecord::IsModified() { return fStatus == usModified; }

bool TRecord::IsChanged() { return fStatus != usUnmodified; }

// Marking a new record modified does nothing, so its status still says new until it is saved.
// Passing false makes even a new record unmodified, which is how Save finishes.
void TRecord::SetModified(bool modified) {
  if (modified && fStatus == usNew) return;
  SetStatus(modified ? usModified : usUnmodified);
}

// The status is stored before the event, so subscribers already read the new one. Cancel, Delete,
// Assign and Load write fStatus directly and raise no status event.
void TRecord::SetStatus(TRecordStatus status) {
  if (status == fStatus) return;
  const TRecordStatus old = fStatus;
  fStatus = status;
  RaiseEvent([&](TRecordEventDispatcher& d) { d.DoUpdateStatusChanged(this, old, status); });
}

int32_t TRecord::GetRecordIndex() { return fRecords ? fRecords->IndexOf(this) : -1; }

// ---------------------------------------------------------------------------------------------
// Events

bool TRecord::GetLockEvents() { return fRecords && fRecords->GetLockEvents(); }

// A record has no event lock of its own: locking goes to its list and so affects the whole list.
// Without a list it does nothing.
void TRecord::LockEvents_() {
  if (fRecords) fRecords->LockEvents_();
}

void TRecord::UnlockEvents() {
  if (fRecords) fRecords->UnlockEvents();
}


// ---------------------------------------------------------------------------------------------
// Hooks: all empty but the change hooks, which raise the change events.

void TRecord::CalcFields() {}
void TRecord::InitDefaultValues() {}
void TRecord::BeforeEdit() {}
void TRecord::AfterEdit() {}
// The flag arrives true; an override that sets it to false makes Save stop without an error.
void TRecord::BeforeSave(bool&) {}
void TRecord::AfterSave(TRecordStatus) {}
// The first flag arrives true and stops the delete when set to false. The second arrives false and
// asks for the record to be kept among the list's deleted ones.
void TRecord::BeforeDelete(bool&, bool&) {}
void TRecord::AfterDelete(IRecordOwner*) {}
void TRecord::BeforeCancel() {}
void TRecord::AfterCancel() {}

void TRecord::BeforeDataChange(int32_t index, const std::string& fieldName) {
  RaiseEvent([&](TRecordEventDispatcher& d) { d.DoBeforeChange(this, index, fieldName); });
}

// Index -1 with an empty name means the record changed as a whole, as Assign and Copy report it.
void TRecord::AfterDataChange(int32_t index, const std::string& fieldName) {
  RaiseEvent([&](TRecordEventDispatcher& d) { d.DoAfterChange(this, index, fieldName); });
}

// ---------------------------------------------------------------------------------------------
// The edit cycle

void TRecord::Edit() {
  TRecordHold hold(this);
  BeforeEdit();
  RaiseEvent([this](TRecordEventDispatcher& d) { d.DoBeforeEdit(this); });
  // The count rises only after the before-hook and event, so an exception from either starts no
  // edit. Edits nest: after two calls, one Save still leaves a level of 1.
  ++fEditLock;
  AfterEdit();
  RaiseEvent([this](TRecordEventDispatcher& d) { d.DoAfterEdit(this); });
}

// Gathers all missing fields into one message before throwing. If "ID" stands at 0 and again at 4,
// the name lookup gives 0, so the empty slot at 4 is not reported.
void TRecord::CheckMustFields() {
  std::string message;
  for (int32_t i = 0; i < FieldCount(); ++i) {
    TClassField* field = fFields->Get(i);
    if (field->GetLevel() != 0 || field->IsCalculated() || !field->GetMust()) continue;
    if (!IsValueEmpty(i)) continue;
    // A class that repeats a field of its base ("ID" of a system class) holds the value in the
    // first field of the name, which the record's values and requests use.
    if (fFields->IndexOfName(field->GetName()) != i) continue;
    message += Format("Field %s is missing a value\r\n", {field->GetName()});
  }
  if (!message.empty()) throw EClientError(ClassName(), "CheckMustFields", -1, esError, message);
}

void TRecord::Save() {
  if (fReadOnly) return;
  TRecordHold hold(this);
  // Runs before anything is changed, so a missing value leaves status, edit level and tracking
  // untouched.
  CheckMustFields();
  // Taken before the marking below, so AfterSave learns the real earlier status: new, modified or
  // unmodified.
  const TRecordStatus previous = fStatus;
  const bool changed = IsChanged();
  // An unchanged record is marked modified so that it is saved.
  if (!changed) SetModified(true);
  bool proceed = true;
  try {
    BeforeSave(proceed);
    if (proceed) RaiseEvent([this](TRecordEventDispatcher& d) { d.DoOnBeforeSave(this); });
  } catch (...) {
    // A save refused by an error (the server's, or a subscriber's) leaves the status as it found it.
    if (!changed) {
      // SetStatus stores the status before it raises its event, so the status is back even if a
      // subscriber throws. That second exception is swallowed so that the original one is
      // rethrown.
      try {
        SetStatus(previous);
      } catch (...) {
      }
    }
    throw;
  }
  // A refusal undoes only the marking; edit level, old values and flags stay, so the edit can go
  // on.
  if (!proceed) {
    if (!changed) SetModified(false);
    return;
  }
  if (fEditLock > 0) --fEditLock;
  std::fill(fOldValues.begin(), fOldValues.end(), Variant::Null());
  std::fill(fValueChanged.begin(), fValueChanged.end(), false);
  // Comes before AfterSave and its event, so both see a record that is already unmodified.
  SetModified(false);
  AfterSave(previous);
  RaiseEvent([this](TRecordEventDispatcher& d) { d.DoOnAfterSave(this); });
}

void TRecord::Cancel() {
  // With nothing to undo, one edit level is released and no cancel hook or event runs.
  if (fStatus != usNew && fStatus != usModified) {
    if (fEditLock > 0) --fEditLock;
    return;
  }
  TRecordHold hold(this);
  const bool wasNew = fStatus == usNew;
  BeforeCancel();
  RaiseEvent([this](TRecordEventDispatcher& d) { d.DoBeforeCancel(this); });
  if (fEditLock > 0) --fEditLock;
  // All edit levels share one set of old values, so cancelling at level 2 also undoes the changes
  // made at level 1.
  for (size_t i = 0; i < fValues.size(); ++i) {
    if (!fValueChanged[i]) continue;
    fValues[i] = fOldValues[i];
    fOldValues[i] = Variant::Null();
    fValueChanged[i] = false;
  }
  fStatus = wasNew ? usNewDeleted : usUnmodified;
  AfterCancel();
  RaiseEvent([this](TRecordEventDispatcher& d) { d.DoAfterCancel(this); });
  if (!wasNew || !fRecords) return;
  // A new record whose edit is cancelled leaves its list as deleted.
  TRef<IRecordOwner> list(fRecords);
  RaiseEvent([this](TRecordEventDispatcher& d) { d.DoBeforeDelete(this); });
  list->Remove(this);
  // The list is passed explicitly because Remove may have cut the record's own link to it.
  RaiseEvent(list.get(), [this](TRecordEventDispatcher& d) { d.DoAfterDelete(this); });
}

void TRecord::Delete() {
  if (IsDeleted()) return;
  TRecordHold hold(this);
  bool proceed = true;
  bool keepAsDeleted = false;
  BeforeDelete(proceed, keepAsDeleted);
  if (!proceed) return;
  RaiseEvent([this](TRecordEventDispatcher& d) { d.DoBeforeDelete(this); });
  // Must be read before the status is overwritten below; a record that was still new is not added
  // to the deleted ones.
  const bool wasNew = fStatus == usNew;
  TRef<IRecordOwner> former(fRecords);
  if (former) former->Remove(this);
  fStatus = usDeleted;
  AfterDelete(former.get());
  // The former list's subscribers heard the before-delete: they hear the after-delete too.
  RaiseEvent(former.get(), [this](TRecordEventDispatcher& d) { d.DoAfterDelete(this); });
  if (keepAsDeleted && former && !wasNew) former->AddDeleted(this);
}

// ---------------------------------------------------------------------------------------------
// Whole-record operations

void TRecord::Clear() {
  // Raises no events and leaves status, edit level and ACL alone.
  std::fill(fValues.begin(), fValues.end(), Variant::Null());
  std::fill(fOldValues.begin(), fOldValues.end(), Variant::Null());
  std::fill(fValueChanged.begin(), fValueChanged.end(), false);
}

void TRecord::Assign(TRecord* source) {
  if (!source) throw Exception(ClassName() + ".Assign called without a record");
  TRecordHold hold(this);
  fSession = source->fSession;
  fStatus = source->fStatus;
  // Fields are matched by position, not by name, so both records should share a layout. From 5
  // fields into 3, the first 3 are copied.
  const size_t count = std::min(fValues.size(), source->fValues.size());
  for (size_t i = 0; i < count; ++i) {
    fValues[i] = source->fValues[i];
    fValueChanged[i] = source->fValueChanged[i];
    fOldValues[i] = source->fOldValues[i];
  }
  // One event stands for the whole copy; it is left out while the list says it is copying data
  // itself.
  if (!(fRecords && fRecords->IsAssignCopyingData())) AfterDataChange(-1, "");
}

void TRecord::Copy(TRecord* source) {
  if (!source) throw Exception(ClassName() + ".Copy called without a record");
  TRecordHold hold(this);
  // The status events below may reach subscribers that let the source go.
  TRef<TRecord> keepSource(source);
  const bool sameFields = source->fFields.get() == fFields.get();
  for (int32_t k = 0; k < FieldCount(); ++k) {
    const size_t i = static_cast<size_t>(k);
    // Fields are matched by name unless both records share one field list, where the index is the
    // same. A field the source lacks keeps its value.
    const int32_t j = sameFields ? k : source->IndexOfField(FieldName(k));
    if (j < 0 || j >= source->FieldCount()) continue;
    const Variant& theirs = source->fValues[static_cast<size_t>(j)];
    const bool differ = TVarUtils::IsNotSame(fValues[i], theirs);
    fValueChanged[i] = differ;
    if (!differ) continue;
    // With 1 here and 2 in the source, the result is value 2, old value 1 and the flag set.
    fOldValues[i] = fValues[i];
    fValues[i] = theirs;
    if (fStatus == usUnmodified && IsEditing()) SetStatus(usModified);
  }
  if (!(fRecords && fRecords->IsAssignCopyingData())) AfterDataChange(-1, "");
}

void TRecord::Load(const TRef<IData>& data, int32_t row) {
  if (!data) throw Exception("TRecord.Load called with invalid IData");
  if (row < 0 || row >= data->GetRecordsCount()) throw Exception("TRecord.Load called with invalid IData record index");
  TRecordHold hold(this);
  // Values are stored directly, with no change hooks, tracking or read-only test.
  for (int32_t k = 0; k < FieldCount(); ++k) fValues[static_cast<size_t>(k)] = data->GetValueByName(row, FieldName(k));
  // Set on every load, so a result set without the column clears the ACL of an earlier row.
  fAcl = HasColumn(*data, "ACL") ? V2AnsiStr(data->GetValueByName(row, "ACL")) : std::string();
  fStatus = usUnmodified;
  CalcFieldsSafe();
}

bool TRecord::CalculatingFields() { return fCalculatingFields > 0; }

void TRecord::CalcFieldsSafe() {
  // CalcFields may set values through SetValueByIndex, which calls back here; the nested call sees
  // a count of 1 and returns, which prevents endless recursion.
  if (CalculatingFields()) return;
  // Declared before the counter guard and so destroyed after it: the count goes down while the
  // record is still alive.
  TRecordHold hold(this);
  TNesting pass(fCalculatingFields);
  CalcFields();
  RaiseEvent([this](TRecordEventDispatcher& d) { d.DoCalcFields(this); });
}

TRef<TRecord> TRecord::Detach() {
  // Taken before Remove, which may drop the list's reference, perhaps the last one. The returned
  // reference then keeps the record alive.
  TRef<TRecord> self(this);
  if (TRef<IRecordOwner> list{fRecords}) {
    list->Remove(this);
    fRecords = nullptr;
  }
  return self;
}

TRecord::TSavedState TRecord::SaveState() const {
  return TSavedState{fValues, fOldValues, fValueChanged, fStatus, fEditLock};
}

void TRecord::RestoreState(const TSavedState& state) {
  // A state with another number of values restores only edit level and status.
  if (state.Values.size() == fValues.size()) {
    fValues = state.Values;
    fOldValues = state.OldValues;
    fValueChanged = state.Changed;
  }
  fEditLock = state.EditLevel;
  // Comes last because it may raise the status event, whose subscribers should find everything
  // else restored.
  SetStatus(state.Status);
}

// ---------------------------------------------------------------------------------------------
// Rights and cache

bool TRecord::CheckRightSilent(const std::string&, bool) { return true; }

// The rights checks here grant everything; a class with real rights has to override them.
bool TRecord::CheckRight(const std::string&, bool) { return true; }

bool TRecord::CheckAnyRight(const std::vector<std::string>&, bool) { return true; }

std::string TRecord::CacheDir() {
  if (!fRecords) return {};
  // With a list directory of "Orders/" and an ID of 42 this gives "Orders/ID42/".
  return fRecords->CacheDir() + "ID" + V2Str(GetID()) + "/";
}

void TRecord::ClearCache(bool force) {
  const std::string dir = CacheDir();
  // A record without a list has an empty path, which must not be passed on as a directory to
  // delete.
  if (!dir.empty()) Cache().DeleteData(dir, force);
}

}  // namespace kestrova
