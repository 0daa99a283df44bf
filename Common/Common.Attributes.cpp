// Common.Attributes.cpp - attributes, attribute lists and change-log attributes.
#include "Common.Attributes.h"

#include <utility>
#include <vector>

#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

constexpr TSerializationOptions kWriteOptions = kJSONTextOptions;
constexpr TSerializationOptions kReadOptions = kJSONTextReadOptions;

// Registers or removes a handler; the dictionary is made on first registration.
template <class D, class H>
void RegisterHandler(std::unique_ptr<D>& handlers, const void* key, const H& handler) {
  // An empty handler means removal. When nothing was ever registered the dictionary does not
  // exist, and removing is then a no-op rather than a reason to create it.
  if (!handler) {
    if (handlers) handlers->Remove(key);
    return;
  }
  if (!handlers) handlers = std::make_unique<D>();
  handlers->Add(key, handler);
}

}  // namespace

// ---- TAttribute ---------------------------------------------------------------------------------

KS_PUBLISH(TAttribute, p) {
  // Publishing through getters and setters rather than fields means an attribute filled from text
  // passes through SetName and SetValue, with their equality checks and notifications.
  p.Prop("name", &TAttribute::GetName, &TAttribute::SetName);
  p.Prop("value", &TAttribute::GetValue, &TAttribute::SetValue);
  p.Prop("oldValue", &TAttribute::GetOldValue, &TAttribute::SetOldValue);
}

TAttribute::TAttribute() = default;

// Passing dtSpec asks for the type to be derived from the value: a varInteger value gives
// dtInteger. Any other type is kept as given, even if the value holds something else.
TAttribute::TAttribute(const std::string& name, const Variant& value, TDataClassField::DataType dataType)
    : fType(dataType == TDataClassField::DataType::dtSpec ? TypeFromVariant(value) : dataType),
      fName(name),
      fValue(value) {}

TAttribute::~TAttribute() = default;

TRef<TAttribute> TAttribute::Create() { return MakeRef<TAttribute>(); }

void TAttribute::SetType(TDataClassField::DataType dataType) {
  if (fType == dataType) return;
  fType = dataType;
  DoChange(EAttributeChangeKind::Type);
}

// Names compare without regard to case, as in the list's lookup by name, so going from "id" to
// "ID" counts as no change and keeps the old spelling.
void TAttribute::SetName(const std::string& name) {
  if (SameText(fName, name)) return;
  fName = name;
  DoChange(EAttributeChangeKind::Name);
}

void TAttribute::SetLabel(const std::string& label) {
  if (fLabel == label) return;
  fLabel = label;
  DoChange(EAttributeChangeKind::Label);
}

// The first value that maps to a type fixes it: setting 5 on a dtSpec attribute makes it
// dtInteger, and a later "abc" leaves it dtInteger. The parent is marked modified before DoChange,
// so the list's handlers run ahead of the attribute's own. An equal value stops at the first line,
// with no flag set and no handler called.
void TAttribute::SetValue(const Variant& value) {
  if (TVarUtils::IsSame(fValue, value)) return;
  fValue = value;
  if (fType == TDataClassField::DataType::dtSpec) fType = TypeFromVariant(value);
  if (fParent) fParent->IsModified(true);
  DoChange(EAttributeChangeKind::Value);
}

TRef<IAttributes> TAttribute::GetParent() { return TRef<IAttributes>(fParent); }

// Fields are written directly, so no handler runs and the parent list is not marked modified. The
// parent link and the registered handlers stay as they are. A null source resets the five data
// fields.
void TAttribute::Assign(const TRef<IAttribute>& source) {
  if (!source) {
    fType = TDataClassField::DataType::dtSpec;
    fName.clear();
    fLabel.clear();
    fValue.Clear();
    fOldValue.Clear();
    return;
  }
  if (TAttribute* other = ObjectOf(source)) {
    if (other == this) return;
    fType = other->fType;
    fName = other->fName;
    fLabel = other->fLabel;
    fValue = other->fValue;
    fOldValue = other->fOldValue;
    return;
  }
  // Another implementation of the interface: its getters are all there is.
  fType = source->GetType();
  fName = source->GetName();
  fLabel = source->GetLabel();
  fValue = source->GetValue();
  fOldValue = source->GetOldValue();
}

void TAttribute::OnChange(const void* key, const TAttributeChange& handler) { RegisterHandler(fOnChange, key, handler); }

void TAttribute::DoChange(int32_t kind, const TRef<IAttribute>& attribute) {
  if (!fOnChange || fOnChange->Count() == 0) return;
  // A handler may register or remove handlers: the loop runs over the ones present at its start.
  const std::vector<TAttributeChange> handlers = fOnChange->Values();
  // Holding a reference to itself keeps the attribute alive until the loop ends, even if a handler
  // drops the last outside one.
  const TRef<IAttribute> self(this);
  for (const TAttributeChange& handler : handlers) handler(self, kind, attribute);
}

TDataClassField::DataType TAttribute::TypeFromVariant(const Variant& value) {
  using DT = TDataClassField::DataType;
  // Arrays are sorted out before the type code is looked at, because no scalar field type
  // describes them whatever their elements are.
  if (value.IsArray()) return DT::dtSpec;
  const uint16_t type = value.Type();
  if (type >= varScriptFirst && type <= varScriptLast) return DT::dtObject;
  switch (type) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord: return DT::dtInteger;
    // varUInt32 belongs with the 64-bit types because its upper half, up to 4294967295, does not
    // fit a signed 32-bit integer.
    case varUInt32:
    case varInt64:
    case varUInt64: return DT::dtLargeint;
    case varSingle: return DT::dtFloat;
    case varDouble: return DT::dtDouble;
    case varCurrency: return DT::dtCurrency;
    case varDate: return DT::dtDateTime;
    case varOleStr:
    case varString:
    case varUString: return DT::dtVarString;
    case varBoolean: return DT::dtBoolean;
    case varDispatch:
    case varUnknown:
    case varObject: return DT::dtObject;
    // Empty and null variants end here. Staying dtSpec leaves the type open, so that SetValue can
    // still derive it from a later value.
    default: return DT::dtSpec;
  }
}

// The result is a borrowed pointer, valid while the caller's reference lives. It is null both for
// a null reference and for another implementation of the interface, which callers have to tell
// apart themselves, as RequireObject does.
TAttribute* TAttribute::ObjectOf(const TRef<IAttribute>& attribute) {
  if (!attribute) return nullptr;
  return dynamic_cast<TAttribute*>(attribute->_obj());
}

// ---- TAttributes --------------------------------------------------------------------------------

namespace {

// An attribute that arrives through the interface must be one of ours: the list holds objects.
TAttribute* RequireObject(const TRef<IAttribute>& attribute) {
  if (!attribute) throw EArgumentException("Cannot add a nil attribute to an Attributes list");
  TAttribute* object = TAttribute::ObjectOf(attribute);
  if (!object) throw EArgumentException("Cannot add attribute: it is not a TAttribute object");
  return object;
}

}  // namespace

TAttributes::TAttributes() {
  // Every entry added or removed is a change of the list.
  fList.SetOnNotify([this](TObject*, TAttribute* const&, TCollectionNotification) { DoChange(); });
}

// Attributes can outlive the list through outside references, so their raw parent pointers are cut
// first. One whose fParent already names another list is left alone. The notify hook has to go
// before Clear, since DoChange would otherwise take a new reference to an object under
// destruction.
TAttributes::~TAttributes() {
  for (TAttribute* attribute : fList)
    if (attribute && attribute->fParent == this) attribute->fParent = nullptr;
  // Handlers are not told of a list that is going away.
  fList.SetOnNotify(nullptr);
  fList.Clear();
}

TRef<TAttributes> TAttributes::Create() { return MakeRef<TAttributes>(); }

TRef<TAttributes> TAttributes::CreateReader() { return Create(); }

void TAttributes::CheckWritable() const {
  if (fReadOnly) throw Exception(kAttributesReadOnlyMessage);
}

void TAttributes::Assign(const TRef<IAttributes>& other) {
  if (other && other->_obj() == this) return;
  // A read-only list refuses the copy before it loses its own attributes.
  if (other && other->Count() > 0) CheckWritable();
  Clear();
  if (!other) {
    fIsModified = false;
    fReadOnly = false;
    return;
  }
  const int32_t count = other->Count();
  for (int32_t i = 0; i < count; ++i) {
    const TRef<IAttribute> source = other->Get(i);
    if (!source) continue;
    TAttribute* object = TAttribute::ObjectOf(source);
    TRef<TAttribute> copy = object ? object->Create() : MakeRef<TAttribute>();
    // The copy is added while still blank and filled afterwards by the silent TAttribute::Assign,
    // so list handlers called during Add see no name or value yet.
    Add(TRef<IAttribute>(copy));
    copy->Assign(source);
  }
  // The flags come last: a copied read-only flag set any earlier would make the next Add throw.
  fIsModified = other->IsModified();
  fReadOnly = other->GetReadOnly();
}

TRef<IAttribute> TAttributes::GetParent() { return TRef<IAttribute>(fParent); }

// Order of notices: the list's own handlers from inside fList.Add, then the attribute's with
// Added, then those of the attribute owning this list with ChildAdded. Names are not checked for
// duplicates; lookups by name find the first match. An attribute that also sits in another list
// has its parent link moved here.
TRef<IAttribute> TAttributes::Add(const TRef<IAttribute>& attribute) {
  CheckWritable();
  TAttribute* object = RequireObject(attribute);
  fList.Add(object);
  object->fParent = this;
  object->DoChange(EAttributeChangeKind::Added);
  if (fParent) fParent->DoChange(EAttributeChangeKind::ChildAdded, attribute);
  return attribute;
}

TRef<IAttribute> TAttributes::Add(const std::string& name, const Variant& value) {
  return Add(TRef<IAttribute>(MakeRef<TAttribute>(name, value)));
}

TRef<IAttribute> TAttributes::AddOrUpdate(const std::string& name, const Variant& value, const Variant& oldValue) {
  TRef<IAttribute> attribute = Get(name);
  if (attribute) {
    attribute->SetValue(value);
  } else {
    attribute = Add(name, value);
  }
  // The old value is stored after the new one, so handlers told of the value change still read the
  // previous old value. It is replaced even when the value itself was equal and nothing was
  // announced.
  attribute->SetOldValue(oldValue);
  return attribute;
}

// Call this after the entry has left fList, otherwise the search still finds it and the parent
// link stays. It must not throw, because RemoveAt runs it from a destructor.
void TAttributes::Unlink(TAttribute* attribute) noexcept {
  if (!attribute || attribute->fParent != this) return;
  if (IndexOfObject(attribute) >= 0) return;  // still here under another position
  attribute->fParent = nullptr;
}

void TAttributes::RemoveAt(int32_t index) {
  // Kept alive until the notifications are done.
  TRef<TAttribute> removed(fList.GetObject(index));
  fList.Delete(index);
  if (!removed) return;
  // The parent link is cut only after the notifications, so handlers can still ask the attribute
  // for its parent. Doing it in a destructor covers a handler that throws. Being declared after
  // "removed", this object is destroyed first, while the attribute is still held.
  struct TUnlink {
    TAttributes* list;
    TAttribute* attribute;
    ~TUnlink() { list->Unlink(attribute); }
  } unlink{this, removed.get()};
  removed->DoChange(EAttributeChangeKind::Removed);
  if (fParent) fParent->DoChange(EAttributeChangeKind::ChildRemoved, TRef<IAttribute>(removed));
}

void TAttributes::Delete(const std::string& name) {
  const int32_t index = IndexOf(name);
  if (index >= 0) RemoveAt(index);
}

void TAttributes::Delete(const TRef<IAttribute>& attribute) {
  const int32_t index = IndexOf(attribute);
  if (index >= 0) RemoveAt(index);
}

void TAttributes::Delete(int32_t index) { RemoveAt(index); }

// Unlike RemoveAt, this sends neither Removed nor ChildRemoved; only the list's own handlers hear
// of it, through fList. An attribute that is not in the list is ignored.
void TAttributes::Detach(const TRef<IAttribute>& attribute) {
  const int32_t index = IndexOf(attribute);
  if (index < 0) return;
  TAttribute* object = fList.GetObject(index);
  // The caller's own reference is what keeps the attribute from here on.
  fList.Delete(index);
  Unlink(object);
}

void TAttributes::Swap(int32_t index1, int32_t index2) { fList.Exchange(index1, index2); }

void TAttributes::Swap(const TRef<IAttribute>& attribute1, const TRef<IAttribute>& attribute2) {
  fList.Exchange(IndexOf(attribute1), IndexOf(attribute2));
}

// Parent links are cut before fList.Clear, because clearing may release the last reference and
// leave the copied pointers dangling. The attributes themselves get no Removed notice.
void TAttributes::Clear() {
  const std::vector<TAttribute*> items = fList.ToArray();
  for (TAttribute* attribute : items)
    if (attribute && attribute->fParent == this) attribute->fParent = nullptr;
  fList.Clear();
}

// The attributes stay in the list with their names and old values; only the values are blanked.
// Going through SetValue marks the list modified for each value that really changes, and an
// established type is kept.
void TAttributes::Empty() {
  // References of our own: a handler may change the list while values are cleared.
  std::vector<TRef<TAttribute>> items;
  for (TAttribute* attribute : fList)
    if (attribute) items.emplace_back(attribute);
  for (const TRef<TAttribute>& attribute : items) attribute->SetValue(Variant());
}

// Setting the flag notifies the handlers even if it was already set, so every value change is
// announced. Clearing it is silent.
void TAttributes::IsModified(bool modified) {
  fIsModified = modified;
  if (modified) DoChange();
}

void TAttributes::FromString(const std::string& text) {
  // The text is read once into a list of our own first: bad text raises there and this list
  // keeps what it had; only text that reads is read again here, with its notifications.
  TRef<TAttributes> reader = CreateReader();
  StringToObject(text, reader.get(), kReadOptions, false);
  // This has to precede Clear: the check inside Add would refuse the new attributes only after the
  // old ones were gone.
  if (reader->Count() > 0) CheckWritable();
  Clear();
  StringToObject(text, this, kReadOptions, false);  // the text read once already
}

std::string TAttributes::ToString() { return ObjectToString(this, kWriteOptions); }

void TAttributes::Set(int32_t index, const Variant& value) {
  if (TAttribute* attribute = fList.GetObject(index)) attribute->SetValue(value);
}

void TAttributes::Set(const std::string& name, const Variant& value) {
  if (TRef<IAttribute> attribute = Get(name)) {
    attribute->SetValue(value);
    return;
  }
  Add(name, value);
}

// A null attribute is accepted and leaves an empty slot, which is why loops over fList test each
// entry.
void TAttributes::Set(int32_t index, const TRef<IAttribute>& attribute) {
  TAttribute* object = attribute ? RequireObject(attribute) : nullptr;
  TAttribute* old = fList.GetObject(index);
  if (old == object) return;
  // Replacing the entry may drop the list's reference, and Unlink still has to read the old
  // attribute's parent.
  TRef<TAttribute> keep(old);
  fList.SetObject(index, object);
  Unlink(old);
}

TRef<IAttribute> TAttributes::Get(int32_t index) { return TRef<IAttribute>(fList.GetObject(index)); }

TRef<IAttribute> TAttributes::Get(const std::string& name) {
  const int32_t index = IndexOf(name);
  return index < 0 ? TRef<IAttribute>() : TRef<IAttribute>(fList.GetObject(index));
}

Variant TAttributes::Value(const std::string& name) {
  const int32_t index = IndexOf(name);
  // No null test is needed here, since the lookup by name skips empty slots.
  return index < 0 ? Variant() : fList.GetObject(index)->GetValue();
}

// An index out of range gives an empty Variant instead of reaching fList, and so does an empty
// slot.
Variant TAttributes::Value(int32_t index) {
  if (index < 0 || index >= Count()) return Variant();
  TAttribute* attribute = fList.GetObject(index);
  return attribute ? attribute->GetValue() : Variant();
}

int32_t TAttributes::IndexOfObject(const TAttribute* attribute) const {
  if (!attribute) return -1;
  int32_t index = 0;
  for (const TAttribute* item : fList) {
    if (item == attribute) return index;
    ++index;
  }
  return -1;
}

// An attribute of another implementation turns into a null pointer and yields -1, so Delete and
// Detach ignore it.
int32_t TAttributes::IndexOf(const TRef<IAttribute>& attribute) { return IndexOfObject(TAttribute::ObjectOf(attribute)); }

// Empty slots are skipped but still counted, so the result is a true list position: with an empty
// slot, "A" and "a", looking for "a" gives 1.
int32_t TAttributes::IndexOf(const std::string& name) {
  int32_t index = 0;
  for (TAttribute* item : fList) {
    if (item && SameText(item->fName, name)) return index;
    ++index;
  }
  return -1;
}

void TAttributes::OnChange(const void* key, const TAttributesChange& handler) { RegisterHandler(fOnChange, key, handler); }

// As with attributes, handlers are copied first, so one removed during the round is still called
// in it, and one added waits for the next.
void TAttributes::DoChange() {
  if (!fOnChange || fOnChange->Count() == 0) return;
  const std::vector<TAttributesChange> handlers = fOnChange->Values();
  const TRef<IAttributes> self(this);
  for (const TAttributesChange& handler : handlers) handler(self);
}

// The returned pointer is borrowed: once the local reference ends, the list's own keeps the
// attribute alive. Going through Add means a read-only list throws here, and handlers see the
// attribute before it is filled.
TObject* TAttributes::_Add() {
  TRef<TAttribute> attribute = MakeRef<TAttribute>();
  Add(TRef<IAttribute>(attribute));
  return attribute.get();
}

// ---- TLogAttributes -----------------------------------------------------------------------------

KS_PUBLISH(TLogAttributes, p) {
  p.Prop("masterLogID", &TLogAttributes::fMasterLogID);
  p.Prop("logID", &TLogAttributes::fLogID);
  p.Prop("logLabel", &TLogAttributes::fLogLabel);
}

TLogAttributes::TLogAttributes() = default;

TLogAttributes::~TLogAttributes() = default;

TRef<TAttributes> TLogAttributes::Create() { return MakeRef<TLogAttributes>(); }

// The trial read in TAttributes::FromString must expect the same text form as the real one, so the
// flag is carried over to the reader. Without it, list-form text would be tried as object form.
TRef<TAttributes> TLogAttributes::CreateReader() {
  TRef<TAttributes> reader = Create();
  if (auto* log = dynamic_cast<TLogAttributes*>(reader.get())) log->fIsSimpleList = fIsSimpleList;
  return reader;
}

namespace {
// Holds the list form for one text operation and puts the object form back, also on failure.
struct TSimpleListScope {
  bool& flag;
  TSimpleListScope(bool& f, bool simple) : flag(f) { flag = simple; }
  ~TSimpleListScope() { flag = false; }
};
}  // namespace

std::string TLogAttributes::ToString(bool simple) {
  TSimpleListScope scope(fIsSimpleList, simple);
  return TAttributes::ToString();
}

// The scope spans both reads done by the base method, and text that raises in the first still
// resets the flag as the exception passes.
void TLogAttributes::FromString(const std::string& text, bool simple) {
  TSimpleListScope scope(fIsSimpleList, simple);
  TAttributes::FromString(text);
}

}  // namespace kestrova
