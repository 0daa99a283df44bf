// Client.Data.Records.cpp - record lists: access, events and locks, opening and closing, adding
// and deleting, loading from a result set, assigning and copying, finding and ordering.
#include <algorithm>
#include <clocale>
#include <cstring>
#include <exception>
#include <unordered_set>

#include "Client.Data.h"
#include "Common.Cache.h"
#include "Common.ClassFields.h"
#include "Common.Classes.TopologicalSort.h"
#include "Common.Interfaces.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Process.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

//! Counts the list's event lock up for one scope when asked to.
class TEventLock {
 public:
  // With lock false the pointer stays null and the destructor does nothing, so a method can
  // declare the guard unconditionally with its own lockEvents argument.
  TEventLock(TRecords& records, bool lock) : fRecords(lock ? &records : nullptr) {
    if (fRecords) fRecords->LockEvents_();
  }
  ~TEventLock() {
    if (fRecords) fRecords->UnlockEvents();
  }
  // A copy would unlock a second time for a single lock and upset the counter.
  TEventLock(const TEventLock&) = delete;
  TEventLock& operator=(const TEventLock&) = delete;

 private:
  // A plain pointer, so the list must outlive the guard. The methods here declare their TRef to
  // the list before the guard; locals go in reverse order, so the unlock still finds the list.
  TRecords* fRecords;
};

//! Sets a flag for one scope and puts its value back.
class TFlagScope {
 public:
  // The old value is read before the body overwrites the flag. Restoring it, rather than writing
  // false, lets scopes on the same flag nest.
  TFlagScope(bool& flag, bool value) : fFlag(flag), fWas(flag) { fFlag = value; }
  ~TFlagScope() { fFlag = fWas; }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;

 private:
  bool& fFlag;
  bool fWas;
};

// ---- value matching of Find

constexpr uint16_t kWide = varOleStr;      // 0x0008
constexpr uint16_t kAnsi = varString;      // 0x0100
constexpr uint16_t kUnicode = varUString;  // 0x0102
// The masks overlap: varString and varUString share bit 0x0100, so the two combined with "and"
// give 0x0100, which equals kAnsi.
constexpr uint16_t kAnyText = kWide | kAnsi | kUnicode;

//! The text of a value for comparison: numbers with "." whatever the locale, dates in the
//! process's fixed form, texts as they are; empty for no value and for what has no text.
std::string InvariantText(const Variant& v) {
  std::string text = V2Str(v);
  if (!VarTypeIsFloat(v.Type())) return text;
  const char* point = std::localeconv()->decimal_point;
  // An empty decimal point must leave here: find would match it everywhere, and the loop below
  // would go on inserting "." without end.
  if (!point || std::string_view(point) == "." || !*point) return text;
  // Resumes one place after the "." just written. Where the locale's point is a comma, "2,5"
  // becomes "2.5".
  for (size_t at = text.find(point); at != std::string::npos; at = text.find(point, at + 1))
    text.replace(at, std::strlen(point), ".");
  return text;
}

// The ansi switch counts only when case is ignored; otherwise the strings must be equal byte for
// byte.
bool SameTexts(const std::string& a, const std::string& b, bool caseInsensitive, bool ansi) {
  if (!caseInsensitive) return a == b;
  return ansi ? AnsiSameText(a, b) : UnicodeSameText(a, b);
}

//! Whether a record's value matches a searched value (see TRecords::FindRecord).
bool ValuesMatch(const Variant& a, const Variant& b, bool caseInsensitive) {
  const uint16_t ta = a.Type(), tb = b.Type();
  // The bits both types share choose the comparison. Two varUString values give 0x0102 and compare
  // as Unicode; varString with varUString gives 0x0100 and takes the ANSI way; varOleStr with
  // varUString gives 0 and falls through to the last line.
  const uint16_t both = ta & tb;
  if (both == kWide || both == kUnicode) return SameTexts(a.RawString(), b.RawString(), caseInsensitive, false);
  if (both == kAnsi) return SameTexts(a.RawString(), b.RawString(), caseInsensitive, true);
  if (ta == tb || ((ta & kAnyText) == 0 && (tb & kAnyText) == 0)) return TVarUtils::IsSame(a, b);
  // Mixed types meet as text: a double 2.5 matches the text "2.5" even where the locale writes
  // "2,5", because InvariantText puts the point back.
  return SameTexts(InvariantText(a), InvariantText(b), caseInsensitive, false);
}

//! The names of a Find with several values: split at commas and blanks, quoted names whole.
std::vector<std::string> SplitFieldNames(const std::string& names) {
  TStringList list;
  list.SetCommaText(names);
  std::vector<std::string> out;
  // Empty entries are dropped, so values pair with the remaining names: of "ID,,Name" the second
  // value belongs to Name.
  for (int i = 0; i < list.Count(); ++i)
    if (!list.Get(i).empty()) out.push_back(list.Get(i));
  return out;
}

}  // namespace

// The fields may be null; Add and Load then treat the list as having none.
TRecords::TRecords(TSessionBase* session, TClassFields* fields)
    : Tv8Object(session), TRecordEventSource("TRecords.Subscribe"), fSession(session), fFields(fields) {}

TRecords::~TRecords() {
  // Goes first, so the list has no subscribers left while its records are let go below.
  fEventDispatcher.reset();
  fDeletingRecords = true;
  std::vector<TRef<TRecord>> records, deleted;
  // Swapped into locals so that both members are empty before the first record goes. LetGo then
  // clears the back pointer of records that someone else still holds, which would otherwise point
  // to a destroyed list.
  records.swap(fList);
  deleted.swap(fDeletedList);
  for (const TRef<TRecord>& r : records) LetGo(r.get());
  for (const TRef<TRecord>& r : deleted) LetGo(r.get());
  // The records go here, each raising its own destroy event.
}

void TRecords::BeforeDestruction() noexcept {
  // Has to come before the destructor body, whose first step drops the dispatcher and with it the
  // subscribers this event is for.
  RaiseDestroy(this);
  Tv8Object::BeforeDestruction();
}

void TRecords::LetGo(TRecord* record) noexcept {
  // A list can hold a record it does not own, as after Append with setOwner false. The test leaves
  // such a record's link to its real owner alone.
  if (record && record->Records() == this) record->SetRecords(nullptr);
}

// The quiet counterpart of Clear: it raises no clear event and does not set fDeletingRecords. The
// deleted records and the fetched state stay as they are.
void TRecords::DropAll() noexcept {
  std::vector<TRef<TRecord>> records;
  records.swap(fList);
  for (const TRef<TRecord>& r : records) LetGo(r.get());
}

// ---------------------------------------------------------------------------------------------
// Access

int32_t TRecords::IndexOf(TRecord* record) {
  // Compares identity, not content, and gives the first position if the same record is in the list
  // twice.
  for (size_t i = 0; i < fList.size(); ++i)
    if (fList[i].get() == record) return static_cast<int32_t>(i);
  return -1;
}

// Returns the first match in list order, or null. An empty list answers null before the names are
// looked at, so a wrong name goes unnoticed there. With an array, names and values pair by
// position; with a single value the whole of fieldNames is one name and is not split at commas.
TRecord* TRecords::FindRecord(const std::string& fieldNames, const Variant& values, bool caseInsensitive) {
  if (fList.empty()) return nullptr;
  if (fieldNames.empty()) throw Exception("Fields value cannot be empty in Locate");
  std::vector<int32_t> fields;
  std::vector<Variant> wanted;
  if (values.IsArray()) {
    for (const std::string& name : SplitFieldNames(fieldNames)) {
      const int32_t index = fFields->IndexOfName(name);
      if (index < 0) throw Exception(Format("Field %s Does not exits.", {name}));
      fields.push_back(index);
    }
    // The array may start at any bound: with low 1, the first name takes element 1. Surplus values
    // are ignored, too few are an error.
    const int32_t low = values.ArrayLowBound(), count = values.ArrayCount();
    if (count < static_cast<int32_t>(fields.size()))
      throw Exception(Format("Find: %d field names but %d values", {static_cast<int32_t>(fields.size()), count}));
    for (size_t k = 0; k < fields.size(); ++k) wanted.push_back(values.ArrayGet(low + static_cast<int32_t>(k)));
  } else {
    const int32_t index = fFields->IndexOfName(fieldNames);
    if (index < 0) throw Exception(Format("Field %s Does not exist.", {fieldNames}));
    fields.push_back(index);
    wanted.push_back(values);
  }
  for (const TRef<TRecord>& r : fList) {
    bool match = true;
    for (size_t k = 0; k < fields.size() && match; ++k)
      match = ValuesMatch(r->GetValueByIndex(fields[k]), wanted[k], caseInsensitive);
    // A plain pointer without a reference of its own; take a TRef before doing anything that could
    // remove the record.
    if (match) return r.get();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Events and locks

void TRecords::LockEvents_() { ++fLockEvents; }

void TRecords::UnlockEvents() {
  // A counter, not a flag: two locks need two unlocks. The check precedes the decrement, so an
  // unpaired call is noticed at 0.
  KS_ASSERT(fLockEvents > 0, "LockEvents is negative");
  --fLockEvents;
}


// ---------------------------------------------------------------------------------------------
// Hooks: nothing in the base.

void TRecords::BeforeAdd() {}
// Add calls this with the record already in the list and before the after-insert event. Insert,
// and Append without copy, do not call it.
void TRecords::AfterAdd(TRecord*) {}
// Load passes the last argument as true; an override that sets it to false skips that row before a
// record is created.
void TRecords::OnLoadingRecord(const std::string&, int32_t, bool&) {}
void TRecords::OnLoadedRecord(const std::string&, int32_t, TRecord*) {}
void TRecords::OnSavingRecord(int32_t, TRecord*, bool&) {}

// ---------------------------------------------------------------------------------------------
// Open and close

void TRecords::Open() {
  // The event comes before the flag, so subscribers still find the list not fetched, and one that
  // throws leaves it so.
  RaiseEvent([this](TRecordEventDispatcher& d) { d.DoOpen(this); });
  fDataFetched = true;
}

void TRecords::Close() {
  // The flag decides, not the content: a list that holds records but is not marked as fetched is
  // neither cleared nor reported.
  if (!fDataFetched) return;
  // Keeps the list alive should a subscriber release the last other reference during the events.
  // Other methods here that raise events do the same.
  TRef<TRecords> self(this);
  // Lowered before Clear, so a Close called from a clear subscriber returns at once instead of
  // raising the close event twice.
  fDataFetched = false;
  Clear();
  RaiseEvent([this](TRecordEventDispatcher& d) { d.DoClose(this, false); });
}

void TRecords::Refresh(bool dropCache) {
  TRef<TRecords> self(this);
  if (dropCache) {
    const std::string dir = CacheDir();
    if (!dir.empty()) Cache().DeleteData(dir, false);
  }
  // Lowers the flag itself instead of calling Close, so subscribers get clear and open events but
  // no close event.
  fDataFetched = false;
  Clear();
  Open();
}

void TRecords::ClearDeleted() {
  std::vector<TRef<TRecord>> deleted;
  // Emptied by swapping before the records are let go, so anything that runs while they go finds
  // no half-cleared list.
  deleted.swap(fDeletedList);
  for (const TRef<TRecord>& r : deleted) LetGo(r.get());
}

void TRecords::ClearCache(bool force) {
  const std::string dir = CacheDir();
  if (!dir.empty()) Cache().DeleteData(dir, force);
}

// An empty directory means there is no cache: Refresh and ClearCache then delete nothing. A list
// with cached data overrides this.
std::string TRecords::CacheDir() { return {}; }

// ---------------------------------------------------------------------------------------------
// Adding and removing

TRef<TRecord> TRecords::Add() {
  TRef<TRecords> self(this);
  BeforeAdd();
  // Hook and event both run before the record exists, so an exception from either adds nothing.
  RaiseEvent([this](TRecordEventDispatcher& d) { d.DoBeforeInsert(this); });
  fDataFetched = true;
  TRef<TRecord> record = CreateRecord();
  if (!record) throw Exception(ClassName() + ".CreateRecord gave no record");
  // The owner is set first, so the record already knows its list while its defaults are filled in.
  record->SetRecords(this);
  const int32_t fields = fFields ? fFields->Count() : 0;
  for (int32_t i = 0; i < fields; ++i) record->SetValueIsChangedByIndex(i, true);
  record->InitDefaultValues();
  record->InternalSetEditLevel(1);
  record->InternalSetStatus(usNew);
  // Joins the list only when set up: new, at edit level 1 and with its fields marked as changed. A
  // failure before this line leaves no half-made record behind.
  fList.push_back(record);
  AfterAdd(record.get());
  RaiseEvent([&](TRecordEventDispatcher& d) { d.DoAfterInsert(this, record.get()); });
  return record;
}

TRef<TRecord> TRecords::Insert(int32_t index, const TRef<TRecord>& record, bool copy, bool lockEvents) {
  if (!record) throw Exception(ClassName() + ".Insert called without a record");
  // The end is a valid place: with 3 records, 0 to 3 are accepted and 3 appends.
  if (index < 0 || index > Count())
    throw EListError(Format("%s.Insert: index %d is outside 0..%d", {ClassName(), index, Count()}));
  TRef<TRecords> self(this);
  TEventLock lock(*this, lockEvents);
  RaiseEvent([this](TRecordEventDispatcher& d) { d.DoBeforeInsert(this); });
  TRef<TRecord> taken = record;
  if (copy) {
    fDataFetched = true;
    taken = CreateRecord();
    if (!taken) throw Exception(ClassName() + ".CreateRecord gave no record");
    taken->SetRecords(this);
    taken->Assign(record.get());
    // The copy ends up as a new record in edit, as from Add. Without copy the given record goes in
    // with the status and edit level it has.
    taken->InternalSetEditLevel(1);
    taken->InternalSetStatus(usNew);
  }
  // Hooks and subscribers may have changed the list meanwhile.
  fList.insert(fList.begin() + std::min(index, Count()), taken);
  // Makes this list the owner of a record inserted without copy. Nothing here takes it out of a
  // list it was in before; that list merely stops being its owner.
  taken->SetRecords(this);
  RaiseEvent([&](TRecordEventDispatcher& d) { d.DoAfterInsert(this, taken.get()); });
  return taken;
}

TRef<TRecord> TRecords::Append(const TRef<TRecord>& record, bool copy, bool lockEvents, bool setOwner) {
  if (!record) throw Exception(ClassName() + ".Append called without a record");
  TRef<TRecords> self(this);
  TEventLock lock(*this, lockEvents);
  if (copy) {
    // Going through Add runs its hooks and events, and they see the record with its default
    // values: the content arrives only with the Assign after them. Add also sets the owner, so
    // setOwner has no effect here.
    TRef<TRecord> added = Add();
    added->Assign(record.get());
    return added;
  }
  RaiseEvent([this](TRecordEventDispatcher& d) { d.DoBeforeInsert(this); });
  fList.push_back(record);
  // Without setOwner the record keeps its former owner, and this list just holds a reference to
  // it.
  if (setOwner) record->SetRecords(this);
  RaiseEvent([&](TRecordEventDispatcher& d) { d.DoAfterInsert(this, record.get()); });
  return record;
}

void TRecords::Append(TRecords* other, bool copy, bool lockEvents) {
  if (!other) return;
  TRef<TRecords> self(this);
  TRef<TRecords> keepOther(other);
  TEventLock lock(*this, lockEvents);
  // As the other list stood: appending a list to itself appends each record once.
  const std::vector<TRef<TRecord>> records = other->fList;
  // The inner calls lock for themselves whatever lockEvents says, and take the records over when
  // they are not copied.
  for (const TRef<TRecord>& r : records) Append(r, copy, true, true);
}

void TRecords::Delete(int32_t index) {
  if (index < 0 || index >= Count()) return;
  TRef<TRecords> self(this);
  TRef<TRecord> record = fList[static_cast<size_t>(index)];
  // The deletion applies to this list, also for a record another list owns (appended without
  // being taken over). That list gets it back when it still holds it and this one does not hold
  // it as deleted.
  TRef<IRecordOwner> previous(record->Records() != this ? record->Records() : nullptr);
  // Makes record->Delete() work against this list; giveBack undoes it where that is due.
  record->SetRecords(this);
  auto giveBack = [&] {
    if (!previous || previous->IndexOf(record.get()) < 0) return;
    // Owned by this list but no longer in it means the record is now kept among the deleted ones,
    // and must stay here. If it is still in the list, say because the deletion failed, the
    // previous owner gets it back.
    const bool deletedHere = record->Records() == this && IndexOf(record.get()) < 0;
    if (!deletedHere) record->SetRecords(previous.get());
  };
  try {
    record->Delete();
  } catch (...) {
    giveBack();
    throw;
  }
  giveBack();
}

void TRecords::DeleteAll() {
  TRef<TRecords> self(this);
  // A deletion may take other records with it, so the index is cut to the current end: if 5
  // records shrink to 2 at the first step, the next index 3 becomes 1. On an emptied list it
  // becomes -1, which Delete ignores. The loop ends even if a deletion removes nothing.
  for (int32_t i = Count() - 1; i >= 0; --i) Delete(std::min(i, Count() - 1));
}

void TRecords::Clear() {
  if (fList.empty()) return;
  TRef<TRecords> self(this);
  {
    // Declared before the local vector, so the records are released while the flag is still up. It
    // is back to its old value before the clear event goes out.
    TFlagScope deleting(fDeletingRecords, true);
    std::vector<TRef<TRecord>> records;
    records.swap(fList);
    for (const TRef<TRecord>& r : records) LetGo(r.get());
    // The records the list held alone go here.
  }
  RaiseEvent([this](TRecordEventDispatcher& d) { d.DoClear(this, false); });
}

// Takes a record out without deleting it: no event, no entry among the deleted ones. A record not
// in the list is ignored.
void TRecords::Remove(TRecord* record) {
  const int32_t index = IndexOf(record);
  if (index >= 0) Remove(index);
}

void TRecords::Remove(int32_t index) {
  if (index < 0 || index >= Count()) return;
  // The erase may drop the last other reference, and LetGo still needs the record.
  TRef<TRecord> held = fList[static_cast<size_t>(index)];
  fList.erase(fList.begin() + index);
  LetGo(held.get());
}

void TRecords::AddDeleted(TRecord* record) {
  if (!record) return;
  fDeletedList.push_back(TRef<TRecord>(record));
  // The list stays the owner of its deleted records. fList is not touched here.
  record->SetRecords(this);
}

void TRecords::RemoveDeleted(TRecord* record) {
  for (auto it = fDeletedList.begin(); it != fDeletedList.end(); ++it) {
    if (it->get() != record) continue;
    TRef<TRecord> held = *it;
    fDeletedList.erase(it);
    LetGo(held.get());
    return;
  }
}

// ---------------------------------------------------------------------------------------------
// Whole-list operations

void TRecords::Assign(TRecords* other) {
  if (!other) throw Exception(ClassName() + ".Assign called without a list");
  TRef<TRecords> self(this);
  TRef<TRecords> keepOther(other);
  // Taken before the new records are created. The field definitions are not taken over: the list
  // keeps its own.
  fSession = other->fSession;
  Clear();
  fDataFetched = other->fDataFetched;
  {
    // Begins after Clear, so the clear event is not covered by the lock, and ends with this block,
    // before the open event below.
    TEventLock lock(*this, true);
    TFlagScope copying(fAssignCopyingData, true);
    const std::vector<TRef<TRecord>> records = other->fList, deleted = other->fDeletedList;
    for (const TRef<TRecord>& r : records) {
      TRef<TRecord> copy = CreateRecord();
      copy->SetRecords(this);
      copy->Assign(r.get());
      fList.push_back(copy);
    }
    // The deleted records are copied too, so the new list also knows what was removed from the
    // other one.
    for (const TRef<TRecord>& r : deleted) {
      TRef<TRecord> copy = CreateRecord();
      copy->SetRecords(this);
      copy->Assign(r.get());
      fDeletedList.push_back(copy);
    }
  }
  if (fDataFetched) RaiseEvent([this](TRecordEventDispatcher& d) { d.DoOpen(this); });
}

// Merges where Assign replaces: records are paired by ID, a match is put into edit and
// overwritten, a missing one is added. Records that only this list has stay.
void TRecords::Copy(TRecords* other) {
  if (!other) throw Exception(ClassName() + ".Copy called without a list");
  TRef<TRecords> self(this);
  TRef<TRecords> keepOther(other);
  TEventLock lock(*this, true);
  TFlagScope copying(fAssignCopyingData, true);
  const std::vector<TRef<TRecord>> records = other->fList;
  for (const TRef<TRecord>& r : records) {
    TRef<TRecord> mine(GetByID(r->GetID()));
    if (mine) {
      mine->Edit();
    } else {
      mine = Add();
    }
    mine->Copy(r.get());
  }
}

// Adds rows behind those already there; clearing first is the caller's part. Without data it just
// marks the list as fetched.
void TRecords::Load(const TRef<IData>& data) {
  TRef<TRecords> self(this);
  if (data) {
    const TStringList* columns = data->GetFields();
    auto columnOf = [columns](std::string_view name) {
      if (columns)
        for (int i = 0; i < columns->Count(); ++i)
          if (SameText(columns->Get(i), name)) return i;
      return -1;
    };
    const int32_t fieldCount = fFields ? fFields->Count() : 0;
    // Columns are looked up once, not per row. Fields ID, Name, Size against columns "name", "id"
    // give 1, 0, -1, and a field at -1 is left as CreateRecord made it.
    std::vector<int32_t> column(static_cast<size_t>(fieldCount));
    for (int32_t i = 0; i < fieldCount; ++i) column[static_cast<size_t>(i)] = columnOf(fFields->Get(i)->GetName());
    const int32_t acl = columnOf("ACL");
    const std::string source = data->GetSource();
    const int32_t rows = data->GetRecordsCount();
    for (int32_t j = 0; j < rows; ++j) {
      bool load = true;
      OnLoadingRecord(source, j, load);
      if (!load) continue;
      TRef<TRecord> record = CreateRecord();
      if (!record) throw Exception(ClassName() + ".CreateRecord gave no record");
      for (int32_t i = 0; i < fieldCount; ++i)
        if (column[static_cast<size_t>(i)] >= 0)
          record->InternalSetValueByIndex(i, data->GetValue(j, column[static_cast<size_t>(i)]), false);
      if (acl >= 0) record->SetAcl(V2AnsiStr(data->GetValue(j, acl)));
      // Set after the values, so a freshly loaded record counts as unmodified whatever filling it
      // did to the status.
      record->InternalSetStatus(usUnmodified);
      fList.push_back(record);
      record->SetRecords(this);
      // Waits until the record is in the list and has its owner, so a calculation can reach both.
      record->CalcFieldsSafe();
      OnLoadedRecord(source, j, record.get());
    }
  }
  // A result set without rows counts as fetched too. An exception in the loop skips this, while
  // the rows loaded so far stay.
  fDataFetched = true;
}

// ---------------------------------------------------------------------------------------------
// Order

void TRecords::Reorder(const std::vector<TRecord*>& order) {
  // References to the new order are taken before the old list goes, so no record dies in between.
  // A record missing from order drops out of the list, so callers must pass the complete set.
  std::vector<TRef<TRecord>> list;
  list.reserve(order.size());
  for (TRecord* r : order) list.emplace_back(r);
  fList.swap(list);
}

void TRecords::Sort(const TRecordComparison& comparison, bool notify) {
  if (!comparison) throw Exception(ClassName() + ".Sort called without a comparison");
  TRef<TRecords> self(this);
  const bool tell = notify && fEventDispatcher;
  if (tell) RaiseEvent([this](TRecordEventDispatcher& d) { d.DoBeforeSort(this); });
  try {
    // Sorted aside: a comparison that fails leaves the list as it was. The comparison may be a
    // script's, inconsistent or changing the list: the sort holds its own references, so no
    // record it compares goes away, and a bottom-up merge touches only the slots it owns whatever
    // the answers (the library's sort assumes a strict weak order and may step out of bounds).
    const std::vector<TRef<TRecord>> held = fList;
    std::vector<TRecord*> order, merged(held.size());
    order.reserve(held.size());
    for (const TRef<TRecord>& r : held) order.push_back(r.get());
    const size_t n = order.size();
    for (size_t width = 1; width < n; width *= 2) {
      for (size_t low = 0; low < n; low += 2 * width) {
        // The bounds are cut at n: with 5 records and width 2, the last run starts at 4 and has
        // middle and high both 5, so record 4 is copied over alone.
        const size_t middle = std::min(low + width, n), high = std::min(low + 2 * width, n);
        size_t a = low, b = middle, out = low;
        // Stable: the right one goes first only when it is strictly less.
        while (a < middle && b < high) merged[out++] = comparison(order[b], order[a]) < 0 ? order[b++] : order[a++];
        while (a < middle) merged[out++] = order[a++];
        while (b < high) merged[out++] = order[b++];
      }
      // Puts the result of the pass back into order, which therefore holds the final sequence
      // after the last pass, and also when there were too few records for one.
      order.swap(merged);
    }
    if (fList != held)
      throw Exception(ClassName() + ".Sort: the list was changed while it was being sorted; it is left as it was changed");
    Reorder(order);
  } catch (...) {
    // Sent on failure as well, so a subscriber that suspended something at the before event can
    // resume it.
    if (notify) RaiseEvent([this](TRecordEventDispatcher& d) { d.DoAfterSort(this); });
    throw;
  }
  if (notify) RaiseEvent([this](TRecordEventDispatcher& d) { d.DoAfterSort(this); });
}

void TRecords::TopologicalSort(const TRecordDependencies& dependencies) {
  TRef<TRecords> self(this);
  RaiseEvent([this](TRecordEventDispatcher& d) { d.DoBeforeSort(this); });
  try {
    TTopologicalSort<TRecord*> sorter([](TRecord* const& a, TRecord* const& b) { return a == b; });
    sorter.ReserveNodes(Count());
    const std::vector<TRef<TRecord>> records = fList;
    // Each record becomes a node, also one without dependencies, because Reorder keeps just what
    // the sorter returns.
    for (const TRef<TRecord>& r : records) sorter.AddNode(r.get());
    if (dependencies)
      for (const TRef<TRecord>& r : records)
        for (TRecord* on : dependencies(r.get()))
          if (on) sorter.AddDependency(r.get(), on);
    std::vector<TRecord*> order;
    sorter.Sort(order);
    Reorder(order);
  } catch (...) {
    RaiseEvent([this](TRecordEventDispatcher& d) { d.DoAfterSort(this); });
    throw;
  }
  RaiseEvent([this](TRecordEventDispatcher& d) { d.DoAfterSort(this); });
}

void TRecords::NamedTopologicalSort(const TRecordName& nameOf, const TRecordDependencyNames& dependencyNamesOf) {
  // Leaves before the check of nameOf, and without events: one record or none has no order to
  // change.
  if (Count() <= 1) return;
  if (!nameOf) throw Exception(ClassName() + ".NamedTopologicalSort called without names");
  TRef<TRecords> self(this);
  RaiseEvent([this](TRecordEventDispatcher& d) { d.DoBeforeSort(this); });
  try {
    TNamedTopologicalSort<TRecord*> sorter;
    sorter.ReserveNodes(Count());
    const std::vector<TRef<TRecord>> records = fList;
    for (const TRef<TRecord>& r : records) sorter.AddNode(nameOf(r.get()), r.get());
    if (dependencyNamesOf)
      for (const TRef<TRecord>& r : records) {
        // Asks for the name a second time, so nameOf must answer the same as it did when the nodes
        // were added.
        const std::string name = nameOf(r.get());
        for (const std::string& on : dependencyNamesOf(r.get()))
          if (!on.empty()) sorter.AddDependency(name, on);
      }
    std::vector<TRecord*> order;
    sorter.Sort(order);
    // A record whose name another one took is no node of its own: it keeps its place after them.
    std::unordered_set<TRecord*> sorted(order.begin(), order.end());
    // Without this Reorder would drop them: of three records named A, B and A the sorter returns
    // two, and the third is appended here.
    for (const TRef<TRecord>& r : records)
      if (!sorted.count(r.get())) order.push_back(r.get());
    Reorder(order);
  } catch (...) {
    RaiseEvent([this](TRecordEventDispatcher& d) { d.DoAfterSort(this); });
    throw;
  }
  RaiseEvent([this](TRecordEventDispatcher& d) { d.DoAfterSort(this); });
}

void TRecords::Reverse() {
  TRef<TRecords> self(this);
  // Reports itself as a sort, so subscribers need no separate event for a reversal.
  RaiseEvent([this](TRecordEventDispatcher& d) { d.DoBeforeSort(this); });
  std::reverse(fList.begin(), fList.end());
  RaiseEvent([this](TRecordEventDispatcher& d) { d.DoAfterSort(this); });
}

}  // namespace kestrova
