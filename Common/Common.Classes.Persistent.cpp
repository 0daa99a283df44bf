// Common.Classes.Persistent.cpp - persistent objects and collections.
#include "Common.Classes.Persistent.h"

#include <algorithm>

#include "Common.Rtl.Format.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Files.h"

namespace kestrova {

namespace {

// Counts one load or save for the length of a scope, also when it ends by an error.
class TCounterGuard {
public:
  // A counter, not a flag, so that loads may nest: an inner one takes it from 1 to 2 and back to
  // 1, and the object still counts as loading until the outer one ends.
  explicit TCounterGuard(int32_t& counter) noexcept : fCounter(counter) { ++fCounter; }
  ~TCounterGuard() { --fCounter; }
  // A copy would lower the counter a second time for a single raise.
  TCounterGuard(const TCounterGuard&) = delete;
  TCounterGuard& operator=(const TCounterGuard&) = delete;

private:
  int32_t& fCounter;
};

// The state of an owner up the chain: only the persistent classes pass it on.
enum class TState { Loading, Saving, Destroying };

// The state asked for, of any of the persistent classes.
template <class T>
bool StateOf(const T& object, TState state) {
  switch (state) {
    case TState::Loading: return object.IsLoading();
    case TState::Saving: return object.IsSaving();
    case TState::Destroying: return object.IsDestroying();
  }
  return false;
}

// The question climbs the chain: StateOf asks the owner, which looks at its own state and then at
// its own owner. Null or an object of any other class ends the climb with false. The chain must
// have no cycle, or the recursion would not end.
bool OwnerState(const TObject* owner, TState state) {
  if (!owner) return false;
  if (auto* p = dynamic_cast<const TKSPersistent*>(owner)) return StateOf(*p, state);
  if (auto* c = dynamic_cast<const TKSCollectionBase*>(owner)) return StateOf(*c, state);
  if (auto* item = dynamic_cast<const TKSCollectionItem*>(owner)) return StateOf(*item, state);
  return false;
}

// Writes through save into memory first, then replaces the file's content: a save that fails
// leaves an existing file as it was.
template <class F>
void SaveThroughMemory(const std::string& fileName, const F& save) {
  TMemoryStream buffer;
  save(buffer);
  // Opened only after save has returned, because fmCreate empties an existing file.
  TFileStream file(fileName, fmCreate);
  file.WriteString(buffer.Bytes());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TPersistent

TPersistent::~TPersistent() = default;

void TPersistent::Assign(TPersistent* source) {
  // AssignError throws, so the null source is not dereferenced below.
  if (!source) AssignError(nullptr);
  source->AssignTo(this);
}

// The end of the double dispatch: Assign asks the source to copy itself into dest, and a source
// class that does not override AssignTo lands here. The error is raised by dest, so the message
// names both classes.
void TPersistent::AssignTo(TPersistent* dest) { dest->AssignError(this); }

void TPersistent::AssignError(TPersistent* source) {
  throw EConvertError("Cannot assign a " + (source ? source->ClassName() : std::string("nil")) + " to a " +
                      ClassName());
}

// ---------------------------------------------------------------------------------------------
// TCollectionItem

// The item joins without a notification: its descendants are not built yet. Add reports it
// once the whole item exists.
TCollectionItem::TCollectionItem(TCollection* collection) {
  if (collection) collection->InsertItem(this, false);
}

TCollectionItem::~TCollectionItem() {
  // This serves an item that is deleted directly. When the collection itself frees the item,
  // RemoveItem sees that it is fFreeing and returns at once.
  if (fCollection) fCollection->RemoveItem(this, cnRemoved);
}

void TCollectionItem::SetCollection(TCollection* value) {
  if (value == fCollection) return;
  // Leaving is reported as cnExtracted, not cnRemoved, because the item lives on. InsertItem then
  // appends it to the new collection and gives it a new ID from that collection's counter.
  if (fCollection) fCollection->RemoveItem(this, cnExtracted);
  if (value) value->InsertItem(this, true);
}

// The index is not stored but searched for, so it costs time linear in the list; a free-standing
// item answers -1.
int32_t TCollectionItem::Index() const {
  if (!fCollection) return -1;
  const auto& items = fCollection->fItems;
  auto it = std::find(items.begin(), items.end(), this);
  return it == items.end() ? -1 : static_cast<int32_t>(it - items.begin());
}

void TCollectionItem::SetIndex(int32_t value) {
  const int32_t current = Index();
  if (current < 0 || current == value) return;
  auto& items = fCollection->fItems;
  if (value < 0 || value >= static_cast<int32_t>(items.size()))
    throw EListError(Format("List index out of bounds (%d)", {value}));
  // The value is the final index, after the item has been taken out. With A, B, C, D, moving A to
  // 2 leaves B, C, D and then gives B, C, A, D. The range check comes first, so a bad index leaves
  // the list untouched.
  items.erase(items.begin() + current);
  items.insert(items.begin() + value, this);
  // The items between the old and the new place have shifted too, so the whole list is reported as
  // changed.
  Changed(true);
}

std::string TCollectionItem::GetDisplayName() const { return ClassName(); }

// The base class keeps no name; it ignores the text and only reports the item as changed.
void TCollectionItem::SetDisplayName(const std::string&) { Changed(false); }

void TCollectionItem::Changed(bool allItems) {
  // During an update single reports are dropped; the last EndUpdate makes up for them with one
  // report for the whole list.
  if (!fCollection || fCollection->fUpdateCount != 0) return;
  fCollection->ItemChanged(allItems ? nullptr : this);
}

// ---------------------------------------------------------------------------------------------
// TCollection

TCollection::TCollection(const TCollectionItemClass& itemClass) : fItemClass(itemClass) {}

TCollection::~TCollection() {
  // The count has no matching EndUpdate: Clear takes it to 2 and back to 1, so it does not reach 0
  // and trigger Update.
  fUpdateCount = 1;  // no change reports while the items go
  Clear();
}

TCollectionItem* TCollection::Add() {
  TCollectionItem* item = fItemClass.Create(this);
  Notify(item, cnAdded);
  Changed();
  return item;
}

TCollectionItem* TCollection::Insert(int32_t index) {
  // An index equal to Count is allowed and means append.
  if (index < 0 || index > Count()) throw EListError(Format("List index out of bounds (%d)", {index}));
  TCollectionItem* item = Add();
  // Add puts the item at the end and SetIndex moves it: with three items and index 1 it joins at 3
  // and goes to 1. When it already stands at the index, SetIndex does nothing.
  item->SetIndex(index);
  return item;
}

void TCollection::Delete(int32_t index) { FreeItem(GetItem(index)); }

void TCollection::Clear() {
  if (fItems.empty()) return;
  // FreeItem reports a change for each item; the bracket folds these into one report at the end,
  // or leaves it to an outer update still open.
  BeginUpdate();
  while (!fItems.empty()) FreeItem(fItems.back());
  EndUpdate();
}

TCollectionItem* TCollection::GetItem(int32_t index) const {
  if (index < 0 || index >= Count()) throw EListError(Format("List index out of bounds (%d)", {index}));
  return fItems[static_cast<size_t>(index)];
}

// The item in the list stays where it is and takes over the content of value; the pointer itself
// is not stored.
void TCollection::SetItem(int32_t index, TCollectionItem* value) { GetItem(index)->Assign(value); }

// An ID is given on joining and does not follow the index, so it still finds the item after a
// reorder.
TCollectionItem* TCollection::FindItemID(int32_t id) const {
  for (TCollectionItem* item : fItems)
    if (item->fID == id) return item;
  return nullptr;
}

void TCollection::SetCapacity(int32_t count) {
  // Only reserves room; the number of items stays the same, and a smaller count does not shrink
  // the storage.
  if (count > 0) fItems.reserve(static_cast<size_t>(count));
}

void TCollection::BeginUpdate() { ++fUpdateCount; }

void TCollection::EndUpdate() {
  // A surplus call is ignored, so the count cannot go negative and upset later pairs.
  if (fUpdateCount <= 0) return;
  if (--fUpdateCount == 0) Changed();
}

void TCollection::Assign(TPersistent* source) {
  auto* other = dynamic_cast<TCollection*>(source);
  // The cast also gives null for a null source, which the base method then rejects.
  if (!other) {
    TPersistent::Assign(source);
    return;
  }
  // Assigning to itself would clear the very items that are to be copied.
  if (other == this) return;
  BeginUpdate();
  try {
    Clear();
    // The copies are made by this collection's own item class and get new IDs; only the content
    // comes from the source item.
    for (TCollectionItem* item : other->fItems) Add()->Assign(item);
  } catch (...) {
    // The count must fall back on an error too, or the collection would stay silent for good.
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TCollection::Notify(TCollectionItem*, TCollectionNotification) {}

void TCollection::Update(TCollectionItem*) {}

void TCollection::Changed() {
  if (fUpdateCount == 0) Update(nullptr);
}

void TCollection::InsertItem(TCollectionItem* item, bool notify) {
  // Appended before the item is linked: if the list cannot grow, the item does not point to a
  // collection that does not hold it.
  fItems.push_back(item);
  item->fCollection = this;
  item->fID = fNextID++;
  if (notify) Notify(item, cnAdded);
}

void TCollection::FreeItem(TCollectionItem* item) {
  // Reported while the item is whole; it keeps its collection while it is destroyed, so that it
  // can still ask the collection's state.
  Notify(item, cnRemoved);
  // Searched from the back, where Clear takes its items, so that clearing stays linear.
  auto it = std::find(fItems.rbegin(), fItems.rend(), item);
  // A reverse iterator's base() lies one element further on, hence std::next: for C in A, B, C,
  // base() is the end and std::next(it).base() is C itself.
  if (it != fItems.rend()) fItems.erase(std::next(it).base());
  // The destructor of an item may free another item of this collection, so the outer mark is kept
  // and put back afterwards, also on an error.
  TCollectionItem* const outer = fFreeing;
  fFreeing = item;
  try {
    delete item;
  } catch (...) {
    fFreeing = outer;
    throw;
  }
  fFreeing = outer;
  Changed();
}

void TCollection::RemoveItem(TCollectionItem* item, TCollectionNotification action) {
  if (item == fFreeing) return;  // already out of the list
  auto it = std::find(fItems.rbegin(), fItems.rend(), item);
  if (it == fItems.rend()) return;
  // Unlike in FreeItem, the item is still in the list and linked here, so a receiver can ask its
  // Index.
  Notify(item, action);
  fItems.erase(std::next(it).base());
  // Unlinked before the change report, so that Update sees list and item agree.
  item->fCollection = nullptr;
  Changed();
}

// A null item means that the whole list may have changed.
void TCollection::ItemChanged(TCollectionItem* item) { Update(item); }

// ---------------------------------------------------------------------------------------------
// TKSPersistent

TKSPersistent::~TKSPersistent() { fDestroying = true; }

void TKSPersistent::LoadFromStream(TStream& stream, TSerializationOptions options) {
  // While the reader runs, IsLoading answers true here and for objects whose owner chain leads
  // here. The guard lowers the count on an exception as well.
  TCounterGuard loading(fLoading);
  StreamToObject(stream, this, options);
}

void TKSPersistent::SaveToStream(TStream& stream, TSerializationOptions options) {
  TCounterGuard saving(fSaving);
  ObjectToStream(this, stream, options);
}

TSmartPointer<TMemoryStream> TKSPersistent::SaveToStream(TSerializationOptions options) {
  TSmartPointer<TMemoryStream> stream(new TMemoryStream());
  SaveToStream(*stream, options);
  return stream;
}

void TKSPersistent::LoadFromFile(const std::string& fileName, TSerializationOptions options) {
  // Opened before loading starts, so a file that cannot be opened leaves the object as it was.
  TFileStream file(fileName, fmOpenRead);
  LoadFromStream(file, options);
}

void TKSPersistent::SaveToFile(const std::string& fileName, TSerializationOptions options) {
  // The saving count is raised inside SaveToStream, so IsSaving covers the writing to memory, not
  // the later write to the file.
  SaveThroughMemory(fileName, [&](TStream& s) { SaveToStream(s, options); });
}

void TKSPersistent::FromString(const std::string& text, TSerializationOptions options) {
  TCounterGuard loading(fLoading);
  StringToObject(text, this, options);
}

std::string TKSPersistent::ToString(TSerializationOptions options) {
  TCounterGuard saving(fSaving);
  return ObjectToString(this, options);
}

bool TKSPersistent::IsLoading() const { return fLoading > 0 || OwnerState(fParent, TState::Loading); }

bool TKSPersistent::IsSaving() const { return fSaving > 0 || OwnerState(fParent, TState::Saving); }

bool TKSPersistent::IsDestroying() const { return fDestroying || OwnerState(fParent, TState::Destroying); }

// ---------------------------------------------------------------------------------------------
// TKSCollectionItem

TKSCollectionItem::~TKSCollectionItem() = default;

namespace {
// A free-standing item passes on the state of persistent objects and items only.
bool FreeItemOwnerState(const TObject* owner, TState state) {
  if (auto* p = dynamic_cast<const TKSPersistent*>(owner)) return StateOf(*p, state);
  if (auto* item = dynamic_cast<const TKSCollectionItem*>(owner)) return StateOf(*item, state);
  return false;
}

bool ItemCollectionState(const TCollection* collection, TState state) {
  auto* c = dynamic_cast<const TKSCollectionBase*>(collection);
  return c && StateOf(*c, state);
}
}  // namespace

bool TKSCollectionItem::IsLoading() const {
  // Membership takes precedence: inside a collection fParent is not asked at all, so an item of an
  // idle collection answers false even if its fParent is loading.
  if (Collection()) return ItemCollectionState(Collection(), TState::Loading);
  return FreeItemOwnerState(fParent, TState::Loading);
}

bool TKSCollectionItem::IsSaving() const {
  if (Collection()) return ItemCollectionState(Collection(), TState::Saving);
  return FreeItemOwnerState(fParent, TState::Saving);
}

bool TKSCollectionItem::IsDestroying() const {
  if (Collection()) return ItemCollectionState(Collection(), TState::Destroying);
  return FreeItemOwnerState(fParent, TState::Destroying);
}

// Here the order is the reverse of the state queries: an explicit parent comes before the
// collection.
TObject* TKSCollectionItem::Parent() const noexcept { return fParent ? fParent : Collection(); }

// ---------------------------------------------------------------------------------------------
// TKSCollectionBase

TKSCollectionBase::TKSCollectionBase(const TCollectionItemClass& itemClass, TObject* owner)
    : TCollection(itemClass), fParent(owner) {}

TKSCollectionBase::~TKSCollectionBase() {
  fDestroying = true;
  // Left to the base destructor this would come too late: by then the object is no longer a
  // TKSCollectionBase, and the dynamic_cast in ItemCollectionState would fail and answer false.
  Clear();  // here, so that the items still see a collection that is being destroyed
}

HRESULT TKSCollectionBase::QueryInterface(const TGUID& iid, void** obj) {
  *obj = nullptr;
  TInterfaceCaster caster = FindInterfaceCaster(iid);
  // The caster turns the base pointer into the address of the wanted interface, which may differ
  // from this under multiple inheritance.
  void* p = caster ? caster(static_cast<IBaseInterface*>(this)) : nullptr;
  if (!p) return E_NOINTERFACE;
  // The reference is counted only on success, and the caller has to release it; on failure the
  // caller gets null and owes nothing.
  _AddRef();
  *obj = p;
  return S_OK;
}

// Sets the present items aside, lets read fill an empty list, and then either frees the old items
// or puts them back. With three old items and a read that fails after two new ones, the two are
// freed, the three return with their old IDs, and the error goes on to the caller.
template <class F>
void TKSCollectionBase::ReadKeepingItemsOnFailure(const F& read) {
  BeginUpdate();  // one change report for the whole read
  std::vector<TCollectionItem*> former;
  former.swap(fItems);
  // Without a collection the set-aside items do not call RemoveItem when they are deleted below.
  for (TCollectionItem* item : former) item->fCollection = nullptr;
  try {
    read();
  } catch (...) {
    Clear();  // what the failed read made
    for (TCollectionItem* item : former) item->fCollection = this;
    // Clear has left fItems empty, so the swap simply brings the old list back in its old order.
    fItems.swap(former);
    EndUpdate();
    throw;
  }
  for (TCollectionItem* item : former) {
    // The old items are reported only now that the read has succeeded, thus after whatever the
    // read itself reported; their collection is already null at this point.
    Notify(item, cnRemoved);
    delete item;
  }
  EndUpdate();
}

void TKSCollectionBase::LoadFromStream(TStream& stream, TSerializationOptions options) {
  // An empty stream counts as nothing to load: the items stay and no change is reported. An empty
  // file given to LoadFromFile ends here too.
  if (stream.GetSize() == 0) return;
  TCounterGuard loading(fLoading);
  // The former items are the way back: the reader takes no copy of its own.
  ReadKeepingItemsOnFailure([&] { StreamToObject(stream, this, options, false); });
}

void TKSCollectionBase::SaveToStream(TStream& stream, TSerializationOptions options) {
  TCounterGuard saving(fSaving);
  ObjectToStream(this, stream, options);
}

TSmartPointer<TMemoryStream> TKSCollectionBase::SaveToStream(TSerializationOptions options) {
  TSmartPointer<TMemoryStream> stream(new TMemoryStream());
  SaveToStream(*stream, options);
  return stream;
}

void TKSCollectionBase::FromString(const std::string& text, TSerializationOptions options) {
  TCounterGuard loading(fLoading);
  ReadKeepingItemsOnFailure([&] { StringToObject(text, this, options, false); });
}

std::string TKSCollectionBase::ToString(TSerializationOptions options) {
  TCounterGuard saving(fSaving);
  return ObjectToString(this, options);
}

void TKSCollectionBase::LoadFromFile(const std::string& fileName, TSerializationOptions options) {
  TFileStream file(fileName, fmOpenRead);
  LoadFromStream(file, options);
}

void TKSCollectionBase::SaveToFile(const std::string& fileName, TSerializationOptions options) {
  SaveThroughMemory(fileName, [&](TStream& s) { SaveToStream(s, options); });
}

// Items ask their collection, and the collection asks its owner: when a TKSPersistent that owns
// this collection loads, the items answer true although fLoading is 0 here.
bool TKSCollectionBase::IsLoading() const { return fLoading > 0 || OwnerState(fParent, TState::Loading); }

bool TKSCollectionBase::IsSaving() const { return fSaving > 0 || OwnerState(fParent, TState::Saving); }

bool TKSCollectionBase::IsDestroying() const { return fDestroying || OwnerState(fParent, TState::Destroying); }

}  // namespace kestrova
