// Common.Serialization.Walk.cpp - the walk over published properties that drives any format
// context through its element operations.
#include "Common.Serialization.Walk.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <typeinfo>
#include <vector>

#include "Common.Internal.Names.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"
#include "Common.Serialization.Properties.h"

namespace kestrova {

namespace {
// Moves objects to and from a serialization format by going over their published properties and
// list items, and leaves every format detail to the element operations of a context. Writing and
// reading mirror each other: an object's items go first, then its properties, and nested objects
// recurse through the same entry points. Both sides decide by the same tests whether a value is a
// plain list, a block or a single element, so a change on one side needs its counterpart on the
// other. Reading fills objects that already exist, notes which properties the input named, and
// resets the stored, settable ones it did not. Type questions are answered from small per-thread
// caches.
bool IsOrdinalKind(TPropKind k) {
  switch (k) {
    case TPropKind::pkInteger:
    case TPropKind::pkUInt32:
    case TPropKind::pkChar:
    case TPropKind::pkBoolean:
    case TPropKind::pkEnumeration:
    case TPropKind::pkSet:
    case TPropKind::pkInt64:
    case TPropKind::pkUInt64: return true;
    default: return false;
  }
}

// These kinds are read and written through the object they hold, which is why the walk accepts
// them without a setter.
bool IsReferenceKind(TPropKind k) { return k == TPropKind::pkObject || k == TPropKind::pkInterface; }

// Two values count as no date. A property holding 0 is therefore left out on writing, and when its
// key is missing on reading InitializeProperty sets it to kEmptyDate, not back to 0.
bool IsEmptyDate(double d) { return d == 0 || d == kEmptyDate; }

// A list's capacity is only a hint; a count read from outside input must not reserve memory it
// does not back with items.
constexpr int32_t kMaxCapacityHint = 65536;

// dynamic_cast across shared libraries compares type names; the walk asks the same few questions
// of every item of a list, so the answer (an offset) is kept per dynamic type.
constexpr ptrdiff_t kNoOffset = PTRDIFF_MIN;
// Works as dynamic_cast does, with null in giving null out. The offset between the TObject part
// and the T part is the same for all objects of one dynamic type, so it can be added to a later
// object's address without another cast. A failed cast is kept too, as kNoOffset, because most
// questions may well be asked again of the next item.
template <class T>
T* As(TObject* o) {
  if (!o) return nullptr;
  struct TEntry {
    const std::type_info* Type;
    ptrdiff_t Offset;
  };
  // Each T has its own four entries on each thread, so no lock is needed. They start with a null
  // Type, which matches no object.
  thread_local TEntry cache[4] = {};
  thread_local unsigned next = 0;
  const std::type_info* type = &typeid(*o);
  // Types are compared by the address of their type_info. Should one type have two such addresses,
  // the second is merely a miss that costs a dynamic_cast; the answer stays right.
  for (const TEntry& e : cache) {
    if (e.Type != type) continue;
    return e.Offset == kNoOffset ? nullptr : reinterpret_cast<T*>(reinterpret_cast<char*>(o) + e.Offset);
  }
  T* p = dynamic_cast<T*>(o);
  // Entries are replaced in turn: next runs 0, 1, 2, 3 and then 0 again, so a fifth type takes the
  // place of the first. The mask works only while the number of entries is a power of two.
  cache[next++ & 3] = {type, p ? reinterpret_cast<char*>(p) - reinterpret_cast<char*>(o) : kNoOffset};
  return p;
}

}  // namespace

// Found with one look-up per dynamic type as As does: the walk's last type, else the thread's cache.
inline TSerializationWalk::THooks TSerializationWalk::HooksOf(TObject* o) {
  // The object must not be null, since typeid on a dereferenced null pointer throws
  // std::bad_typeid. WriteObject and ReadObject return on null before they ask.
  const std::type_info* type = &typeid(*o);
  // Consecutive objects of one type need just this comparison. An object of another type in
  // between, such as a nested one, replaces fLastHooks, and the next look-up goes to the thread's
  // cache.
  if (fLastHooks.Type != type) {
    // One thread-local block: its address is asked for once.
    thread_local struct {
      THookOffsets Entries[4];
      unsigned Next;
    } cache = {};
    const THookOffsets* found = nullptr;
    for (const THookOffsets& e : cache.Entries) {
      if (e.Type == type) {
        found = &e;
        break;
      }
    }
    if (!found) {
      // Offsets are kept rather than pointers, because the entry has to serve other objects of the
      // same type. kNoOffset stands for an interface the type lacks; 0 could not, as it is a
      // possible offset.
      auto offset = [o](void* p) { return p ? static_cast<char*>(p) - reinterpret_cast<char*>(o) : kNoOffset; };
      THookOffsets& e = cache.Entries[cache.Next++ & 3];
      e = {type, offset(dynamic_cast<IListSerialization*>(o)), offset(dynamic_cast<TSerializableCollection*>(o)),
           offset(dynamic_cast<ISerialization*>(o))};
      found = &e;
    }
    // A copy is taken because the cache entry may be overwritten later by another type, also by
    // another walk on the same thread.
    fLastHooks = *found;
  }
  // The second argument is there only to let the compiler deduce T; its value is never used.
  auto at = [o]<class T>(ptrdiff_t offset, T*) {
    return offset == kNoOffset ? nullptr : reinterpret_cast<T*>(reinterpret_cast<char*>(o) + offset);
  };
  return {at(fLastHooks.List, static_cast<IListSerialization*>(nullptr)),
          at(fLastHooks.Collection, static_cast<TSerializableCollection*>(nullptr)),
          at(fLastHooks.Renaming, static_cast<ISerialization*>(nullptr))};
}

namespace {
// Suspends a collection's updates for one read, also when the read fails.
struct TUpdateGuard {
  // Not owned. The collection must outlive the guard and must not be null, as both the constructor
  // and the destructor call it.
  TSerializableCollection* c;
  explicit TUpdateGuard(TSerializableCollection* col) : c(col) { c->CollectionBeginUpdate(); }
  ~TUpdateGuard() { c->CollectionEndUpdate(); }
};
}  // namespace

// The set of characters to trim is a view of the parameter c itself, so it is valid only during
// this call. The result is a string of its own and does not depend on text afterwards.
std::string TrimShortRight(std::string_view text, char c) { return std::string(TrimRightChars(text, {&c, 1})); }

// These three answers are asked of the context once, here. A change to the context's options after
// that is not seen by an existing walk.
TSerializationWalk::TSerializationWalk(TSerializationContext& context)
    : fContext(context),
      fIgnoreEmpty(context.IgnoreEmpty()),
      fIgnoreDefaults(context.IgnoreDefaults()),
      fConsumesInput(context.ConsumesInput()) {}

namespace {
// The list key passes through the same renaming as a property name. Writing and reading both ask
// with true, the direction from name to key, so they arrive at the same key.
std::string ListKeyOf(ISerialization* renaming) {
  return renaming ? renaming->_MapProperty(std::string(kListKey), true) : std::string(kListKey);
}
}  // namespace

// A null object is allowed: As gives null for it and the unrenamed list key results.
std::string TSerializationWalk::ListKey(TObject* object) { return ListKeyOf(As<ISerialization>(object)); }

// An object counts as a plain array when its list says so or when it publishes no properties,
// whether or not it is a list at all. Null is not an array.
bool TSerializationWalk::IsSimpleArray(TObject* object) {
  if (!object) return false;
  if (auto* list = As<IListSerialization>(object); list && list->_IsSimpleList()) return true;
  return !HasPublishedProperties(object);
}

// Items and properties go into the same parent element, the items under the list key. When an
// object offers both interfaces, the list one wins and the collection is not asked, as in
// ReadObject.
void TSerializationWalk::WriteObject(TSerializationElement parent, TObject* object) {
  if (!object) return;
  const THooks hooks = HooksOf(object);
  if (hooks.List) {
    WriteList(parent, hooks.List, ListKey(object));
  } else if (hooks.Collection) {
    WriteCollection(parent, hooks.Collection, ListKey(object));
  }
  // A simple list consists of its items alone, so its published properties are left out here.
  if (!hooks.List || !hooks.List->_IsSimpleList()) WriteProperties(parent, object, hooks.Renaming);
}

// Writes count items under the key: a list element, one item element per item, each item's content.
template <class ItemAt>
TSerializationElement TSerializationWalk::WriteItems(TSerializationElement parent, std::string_view key, int32_t count,
                                                     TSerializationAtributes listAttr, ItemAt itemAt) {
  TSerializationElement list = fContext.WriteListBegin(parent, key, count, listAttr);
  // For a key such as "Rows" the items are named "Row". The name is for the form only: ReadItems
  // asks for items by index and passes no name.
  const std::string itemName = TrimShortRight(key, 's');
  for (int32_t i = 0; i < count; ++i) {
    // A null item still gets its element, since WriteObject returns at once and leaves it without
    // content. That keeps index i equal to the item's position in the list.
    TSerializationElement item = fContext.WriteListElementBegin(list, itemName, i, saCollectionItem);
    WriteObject(item, itemAt(i));
    fContext.WriteListElementEnd(item);
  }
  fContext.WriteListEnd(list);
  return list;
}

// Reads the items of the list under the key into new items; false when there is no such list.
template <class AddItem, class OnCount>
bool TSerializationWalk::ReadItems(TSerializationElement parent, std::string_view key, AddItem addItem,
                                   OnCount onCount) {
  int32_t count = 0;
  TSerializationElement list = fContext.ReadListBegin(parent, key, count);
  // The callers have emptied their list before this point, so a missing list leaves them with no
  // items, not with the old ones.
  if (!list) return false;
  if (count >= 0) onCount(count);
  // A count of -1: the form tells the end by giving no item.
  for (int32_t i = 0; count < 0 || i < count; ++i) {
    TSerializationElement element = fContext.ReadListElementBegin(list, i);
    // No form finds a later item once one is missing; stopping here keeps a forged count cheap.
    if (!element) break;
    // The new item is created only after its element was found. With a count of 5 and three
    // elements present, three items are added. The arguments are evaluated before the call, so the
    // item is already in the list while it is being read.
    ReadObject(element, addItem());
    // The closing calls on the reading side take the enclosing element: the list here and the
    // parent below. On the writing side they take the element that is being closed.
    fContext.ReadListElementEnd(list);
  }
  fContext.ReadListEnd(parent);
  return true;
}

TSerializationElement TSerializationWalk::WriteCollection(TSerializationElement parent,
                                                             TSerializableCollection* collection,
                                                             std::string_view key) {
  // A null collection counts as an empty one. With a count of 0 the item function is never called,
  // so the null pointer is not followed; without the option to ignore empty values an empty list
  // is written.
  const int32_t count = collection ? collection->CollectionCount() : 0;
  if (fIgnoreEmpty && count == 0) return nullptr;
  return WriteItems(parent, key, count, saCollection, [&](int32_t i) { return collection->CollectionItem(i); });
}

TSerializationElement TSerializationWalk::WriteList(TSerializationElement parent, IListSerialization* list,
                                                       std::string_view key) {
  // As for collections, null is an empty list, and a null result tells the caller that no element
  // was made.
  const int32_t count = list ? list->Count() : 0;
  if (fIgnoreEmpty && count == 0) return nullptr;
  return WriteItems(parent, key, count, saCollection, [&](int32_t i) { return list->_Items(i); });
}

namespace {
// True when the walk writes the property: readable, writable unless it holds an object or an
// interface, and stored.
inline bool IsWritten(const TPropInfo& prop, TObject* object) {
  if (!prop.HasGetter) return false;
  if (!prop.HasSetter && !IsReferenceKind(prop.Kind)) return false;
  // Asked last, so the stored predicate is evaluated only for properties that passed the tests
  // above.
  return prop.IsStored(object);
}

// Writes a property of a value kind (every kind but objects and interfaces) under the key that
// key() gives; key() is called only once the value is known to be written (a renaming object is
// asked then). One switch over the kind: this runs once per property written.
template <class Key>
void WriteValueProperty(TSerializationContext& context, bool ignoreEmpty, bool ignoreDefaults,
                        TSerializationElement parent, TObject* object, const TPropInfo& prop, Key key) {
  // An ordinal value that the options leave out.
  auto skip = [&](int64_t v) {
    // A value left out here comes back on reading, as InitializeProperty sets the declared default
    // when the key is missing.
    if (ignoreDefaults && prop.HasDefault() && v == prop.Default) return true;
    // Zero may be dropped only when reading would restore zero. With a default of 5, a value of 0
    // has to be written even when empty values are ignored, or reading would turn it into 5.
    // KeepEmpty exempts a property from this rule, but not from the default rule above.
    return ignoreEmpty && !prop.KeepEmpty && v == 0 && (!prop.HasDefault() || prop.Default == 0);
  };
  // The property kind picks the string operation, and ReadTextProperty makes the same choice. Only
  // the empty rule applies to text; a declared default is not considered.
  auto text = [&](const std::string& s) {
    if (ignoreEmpty && s.empty()) return;
    if (prop.Kind == TPropKind::pkAnsiString) context.WriteAnsiStringElement(parent, key(), s, saValue);
    else if (prop.Kind == TPropKind::pkWideString) context.WriteWideStringElement(parent, key(), s, saValue);
    else context.WriteStringElement(parent, key(), s, saValue);
  };
  if (IsOrdinalKind(prop.Kind)) {
    // Every ordinal travels as int64_t and is cast back to its own type below, which selects the
    // matching WriteElement overload. A uint64_t above the signed range arrives negative: its
    // largest value is held as -1, and the cast restores it.
    const int64_t v = prop.GetOrdinal(object);
    if (skip(v)) return;
    switch (prop.Kind) {
      case TPropKind::pkInteger: context.WriteElement(parent, key(), static_cast<int32_t>(v), saValue); return;
      case TPropKind::pkUInt32: context.WriteElement(parent, key(), static_cast<uint32_t>(v), saValue); return;
      case TPropKind::pkChar: context.WriteElement(parent, key(), static_cast<char16_t>(v), saValue); return;
      case TPropKind::pkBoolean: context.WriteElement(parent, key(), v != 0, saValue); return;
      case TPropKind::pkInt64: context.WriteElement(parent, key(), v, saValue); return;
      case TPropKind::pkUInt64: context.WriteElement(parent, key(), static_cast<uint64_t>(v), saValue); return;
      case TPropKind::pkSet:
        context.WriteStringElement(parent, key(), prop.TypeInfo->SetToString(static_cast<uint64_t>(v)), saValue);
        return;
      case TPropKind::pkEnumeration:
        // A registered converter comes first, then the names if the context prefers text, and the
        // plain number last. ReadOtherValueProperty decides in the same order, so converters and
        // options must agree between writing and reading.
        if (auto* toText = TSerializationContext::FindEnumerationToString(*prop.TypeInfo))
          context.WriteStringElement(parent, key(), (*toText)(v), saValue);
        else if (context.SupportedOptions() & soPreferText)
          context.WriteStringElement(parent, key(), prop.TypeInfo->NameOf(v), saValue);
        else
          context.WriteElement(parent, key(), v, saValue);
        return;
      default: return;
    }
  }
  switch (prop.Kind) {
    case TPropKind::pkDateTime:
    case TPropKind::pkDate:
    case TPropKind::pkTime: {
      const double d = prop.GetFloat(object);
      if (IsEmptyDate(d)) return;  // whatever the options
      context.WriteDateTimeElement(parent, key(), d, saValue);
      return;
    }
    case TPropKind::pkFloat: {
      const double d = prop.GetFloat(object);
      if (ignoreEmpty && d == 0 && !std::signbit(d)) return;  // -0.0 is a value: its sign travels
      context.WriteElement(parent, key(), d, saValue);
      return;
    }
    case TPropKind::pkAnsiString:
    case TPropKind::pkWideString:
    case TPropKind::pkString: {
      // A null from PeekString means there is no string to look at in place, and GetString is used
      // instead. Both go through text, so the rules are the same either way.
      if (const std::string* held = prop.PeekString(object)) text(*held);
      else text(prop.GetString(object));
      return;
    }
    case TPropKind::pkVariant: {
      const Variant v = prop.GetVariant(object);
      if (ignoreEmpty && v.IsEmpty()) return;
      context.WriteElement(parent, key(), v, saValue);
      return;
    }
    case TPropKind::pkDynArray: {
      const Variant v = prop.GetVariant(object);
      // A variant that is no array at all counts as an empty dynamic array.
      if (ignoreEmpty && (!v.IsArray() || v.ArrayCount() == 0)) return;
      context.WriteElement(parent, key(), v, saValue);
      return;
    }
    default: return;
  }
}
}  // namespace

// For callers that have not looked up the renaming interface yet; WriteObject already has it from
// HooksOf and uses the other overload.
void TSerializationWalk::WriteProperties(TSerializationElement parent, TObject* object) {
  WriteProperties(parent, object, As<ISerialization>(object));
}

void TSerializationWalk::WriteProperties(TSerializationElement parent, TObject* object, ISerialization* renaming) {
  const TClassInfo* info = GetClassInfo(object);
  // An object without class information has nothing published, so nothing is written for it.
  if (!info) return;
  for (const TPropInfo* prop : info->Properties()) {
    // The usual property, a value under its own name, is written here; the stored predicate is
    // asked once.
    if (renaming || IsReferenceKind(prop->Kind)) {
      WriteProperty(parent, object, renaming, *prop);
    } else if (IsWritten(*prop, object)) {
      const std::string_view name = prop->Name;
      // The view refers to the name held by the property, so this path builds no key string.
      // Renamed properties take the other branch, because their key has to be stored somewhere.
      WriteValueProperty(fContext, fIgnoreEmpty, fIgnoreDefaults, parent, object, *prop, [name] { return name; });
    }
  }
}

void TSerializationWalk::WriteProperty(TSerializationElement parent, TObject* object, ISerialization* renaming,
                                          const TPropInfo& prop) {
  if (!IsWritten(prop, object)) return;
  // Holds the renamed key that key() returns a view of. It must live until the element has been
  // written, and a second call of key() would invalidate the first view.
  std::string mapped;
  auto key = [&]() -> std::string_view {
    if (!renaming) return prop.Name;
    mapped = renaming->_MapProperty(prop.Name, true);
    return mapped;
  };
  switch (prop.Kind) {
    case TPropKind::pkObject: WriteObjectProperty(parent, key(), prop.GetObject(object)); return;
    // The reference returned by GetInterface is a temporary that lasts until the end of this
    // statement, so the interface stays held while it is written. Splitting the line would need a
    // named TRef.
    case TPropKind::pkInterface: WriteInterfaceProperty(parent, key(), prop.GetInterface(object).get()); return;
    default: WriteValueProperty(fContext, fIgnoreEmpty, fIgnoreDefaults, parent, object, prop, key); return;
  }
}

// Streams and string lists have forms of their own and are tested before the general object case.
// ReadReferenceProperty tests in the same order; a class that met two of the tests would otherwise
// be written one way and read another.
void TSerializationWalk::WriteObjectProperty(TSerializationElement parent, std::string_view key, TObject* value) {
  const bool ignoreEmpty = fIgnoreEmpty;
  if (auto* stream = As<TStream>(value)) {
    const int64_t size = stream->GetSize();
    if (ignoreEmpty && size == 0) return;
    // An empty stream becomes an empty string element, so the key is present without a buffer
    // being written.
    if (size == 0) {
      fContext.WriteStringElement(parent, key, {}, saValue);
      return;
    }
    const std::string bytes = stream->ReadAll();
    // The stream is left at its start; the position it had before writing is not kept.
    stream->SetPosition(0);
    fContext.WriteBufferElement(parent, key, bytes.data(), static_cast<int64_t>(bytes.size()), saValue);
    return;
  }
  if (auto* lines = As<TStringList>(value)) {
    if (ignoreEmpty && lines->Count() == 0) return;
    // The lines are named item0, item1 and so on inside a block. Reading goes by index and does
    // not look at these names.
    TSerializationElement block = fContext.WriteBlockBegin(parent, key, lines->Count(), saClass);
    for (int32_t j = 0; j < lines->Count(); ++j)
      fContext.WriteStringElement(block, "item" + std::to_string(j), lines->Get(j), saValue);
    fContext.WriteBlockEnd(block, key);
    return;
  }
  // A null stream or string list cannot be told from any other null object: it is written as one.
  WritePropertyObject(parent, key, value);
}

// Chooses among three shapes. A simple list, and a collection without published properties, stand
// directly under the key as a list. Anything else gets a block that holds its items and properties
// together. Without the option to ignore empty values, null also ends up as a block with nothing
// in it. Returns null when no element remains.
TSerializationElement TSerializationWalk::WritePropertyObject(TSerializationElement parent, std::string_view key,
                                                                 TObject* object) {
  const bool ignoreEmpty = fIgnoreEmpty;
  auto* list = As<IListSerialization>(object);
  auto* collection = list ? nullptr : As<TSerializableCollection>(object);
  if (ignoreEmpty) {
    if (!object) return nullptr;
    if (collection && collection->CollectionCount() == 0) return nullptr;
    // An object that is neither list nor collection and publishes nothing could only yield an
    // empty block, so none is begun.
    if (!collection && !list && !HasPublishedProperties(object)) return nullptr;
  }
  TSerializationElement element;
  if (list && list->_IsSimpleList()) {
    element = WriteList(parent, list, key);
  } else if (!collection || HasPublishedProperties(object)) {
    element = fContext.WriteBlockBegin(parent, key, 1, saClass);
    WriteObject(element, object);
    fContext.WriteBlockEnd(element, key);
  } else {
    element = WriteCollection(parent, collection, key);
  }
  // Whether an object has any content is known only after its properties had their chance to be
  // left out. Nested objects are finished first, so an inner block is already gone when the outer
  // one is tested, and emptiness passes upwards.
  if (ignoreEmpty && element && fContext.IsElementEmpty(element)) {
    fContext.DeleteBlock(parent, key);
    return nullptr;
  }
  return element;
}

// Only interfaces that also offer IListSerialization are written. Null and all others leave no
// trace in the output, whatever the options.
void TSerializationWalk::WriteInterfaceProperty(TSerializationElement parent, std::string_view key,
                                                   IInterface* intf) {
  auto* list = intf ? dynamic_cast<IListSerialization*>(intf) : nullptr;
  if (!list) return;
  const bool ignoreEmpty = fIgnoreEmpty;
  const int32_t count = list->Count();
  if (ignoreEmpty && count == 0) return;
  TSerializationElement element;
  if (list->_IsSimpleList()) {
    // Same layout as WriteList, but marked saList instead of saCollection.
    element = WriteItems(parent, key, count, saList, [&](int32_t i) { return list->_Items(i); });
  } else {
    element = fContext.WriteBlockBegin(parent, key, 1, saClass);
    // If the list is not a TObject the cast gives null, WriteObject does nothing, and the block
    // stays empty.
    WriteObject(element, dynamic_cast<TObject*>(list));
    fContext.WriteBlockEnd(element, key);
  }
  if (ignoreEmpty && element && fContext.IsElementEmpty(element)) fContext.DeleteBlock(parent, key);
}

// The interface questions and their precedence match WriteObject. The object is filled in place
// and null is ignored, so an item that could not be created is passed over.
void TSerializationWalk::ReadObject(TSerializationElement parent, TObject* object) {
  if (!object) return;
  const THooks hooks = HooksOf(object);
  if (hooks.List) {
    ReadList(parent, hooks.List, ListKeyOf(hooks.Renaming));
  } else if (hooks.Collection) {
    ReadCollection(parent, hooks.Collection, ListKeyOf(hooks.Renaming));
  }
  ReadProperties(parent, object, hooks.Renaming);
}

void TSerializationWalk::ReadCollection(TSerializationElement parent, TSerializableCollection* collection,
                                           std::string_view key) {
  // Declared before the clear, so that clearing and adding all items fall within one update. Its
  // destructor ends the update on every way out, including an exception from a nested read. The
  // collection must not be null.
  TUpdateGuard guard(collection);
  fTouched = true;
  collection->CollectionClear();
  // The announced count only sets a capped capacity: a count of 1000000 reserves room for 65536,
  // and the collection grows past that as real items arrive.
  ReadItems(
      parent, key, [&] { return collection->CollectionAdd(); },
      [&](int32_t count) { collection->CollectionSetCapacity(std::min(count, kMaxCapacityHint)); });
}

void TSerializationWalk::ReadList(TSerializationElement parent, IListSerialization* list, std::string_view key) {
  // Set before the list is cleared, so the mark stands even if there is no such list in the input
  // or the read throws halfway.
  fTouched = true;
  list->Clear();
  ReadItems(
      parent, key, [&] { return list->_Add(); }, [](int32_t) {});
}

namespace {
// The field a property reads and writes directly, or nullptr (see TPropInfo::FieldOffset).
template <class T>
T* FieldOf(const TPropInfo& prop, TObject* object) {
  // A negative offset means there is no field to use directly, and the caller goes through getter
  // and setter. Nothing checks T against the field, so each caller must name the type that belongs
  // to the property kind.
  const std::ptrdiff_t at = prop.FieldOffset(object);
  return at < 0 ? nullptr : reinterpret_cast<T*>(reinterpret_cast<char*>(object) + at);
}
}  // namespace

// It starts from the field's value, as the setter's out-value does.
template <class T>
void TSerializationWalk::ReadField(TSerializationElement parent, int32_t index, const TPropInfo& prop, T& field) {
  T v = field;
  // The field is assigned only after a successful read; a missing value or an exception leaves it
  // as it was.
  if (fContext.ReadElement(parent, index, v)) {
    Touch(prop);
    field = v;
  }
}

// The usual kinds (numbers, Booleans, dates) are read in the switch itself; the others, whose
// locals (texts, variants) would make every call dearer, in functions of their own.
[[gnu::always_inline]] inline void TSerializationWalk::ReadProperty(TSerializationElement parent, int32_t index, TSerializationElement child,
                                                const TSerializationChildElementInfo& info, TObject* object,
                                                const TPropInfo& prop) {
  // Out-values start from the property's own value, so that a value the form leaves unchanged
  // (a Boolean key holding a number in JSON) leaves the property unchanged.
  switch (prop.Kind) {
    // The numeric kinds below follow one pattern. With a direct field the value is read by
    // ReadField and no setter runs; otherwise the getter supplies the starting value and the
    // setter is called only if the element was read.
    case TPropKind::pkInteger: {
      if (auto* field = FieldOf<int32_t>(prop, object)) return ReadField(parent, index, prop, *field);
      int32_t v = static_cast<int32_t>(prop.GetOrdinal(object));
      if (fContext.ReadElement(parent, index, v)) Touch(prop).SetOrdinal(object, v);
      return;
    }
    case TPropKind::pkUInt32: {
      if (auto* field = FieldOf<uint32_t>(prop, object)) return ReadField(parent, index, prop, *field);
      uint32_t v = static_cast<uint32_t>(prop.GetOrdinal(object));
      if (fContext.ReadElement(parent, index, v)) Touch(prop).SetOrdinal(object, v);
      return;
    }
    case TPropKind::pkChar: {
      char16_t v = static_cast<char16_t>(prop.GetOrdinal(object));
      if (fContext.ReadElement(parent, index, v)) Touch(prop).SetOrdinal(object, v);
      return;
    }
    case TPropKind::pkBoolean: {
      if (auto* field = FieldOf<bool>(prop, object)) return ReadField(parent, index, prop, *field);
      bool v = prop.GetOrdinal(object) != 0;
      if (fContext.ReadElement(parent, index, v)) Touch(prop).SetOrdinal(object, v ? 1 : 0);
      return;
    }
    case TPropKind::pkInt64: {
      if (auto* field = FieldOf<int64_t>(prop, object)) return ReadField(parent, index, prop, *field);
      int64_t v = prop.GetOrdinal(object);
      if (fContext.ReadElement(parent, index, v)) Touch(prop).SetOrdinal(object, v);
      return;
    }
    case TPropKind::pkUInt64: {
      if (auto* field = FieldOf<uint64_t>(prop, object)) return ReadField(parent, index, prop, *field);
      uint64_t v = static_cast<uint64_t>(prop.GetOrdinal(object));
      // The bits are carried through the signed ordinal unchanged, the reverse of the cast made
      // when writing.
      if (fContext.ReadElement(parent, index, v)) Touch(prop).SetOrdinal(object, static_cast<int64_t>(v));
      return;
    }
    case TPropKind::pkDateTime:
    case TPropKind::pkDate:
    case TPropKind::pkTime: {
      // ReadField cannot serve here, because dates have a read operation of their own that works
      // on a TDateTime.
      if (auto* field = FieldOf<double>(prop, object)) {
        TDateTime v = *field;
        if (fContext.ReadDateTimeElement(parent, index, v)) {
          Touch(prop);
          *field = v;
        }
        return;
      }
      TDateTime v = prop.GetFloat(object);
      if (fContext.ReadDateTimeElement(parent, index, v)) Touch(prop).SetFloat(object, v);
      return;
    }
    case TPropKind::pkFloat: {
      if (auto* field = FieldOf<double>(prop, object)) return ReadField(parent, index, prop, *field);
      double v = prop.GetFloat(object);
      if (fContext.ReadElement(parent, index, v)) Touch(prop).SetFloat(object, v);
      return;
    }
    case TPropKind::pkAnsiString:
    case TPropKind::pkWideString:
    case TPropKind::pkString: ReadTextProperty(parent, index, object, prop); return;
    case TPropKind::pkEnumeration:
    case TPropKind::pkSet:
    case TPropKind::pkVariant:
    case TPropKind::pkDynArray: ReadOtherValueProperty(parent, index, object, prop); return;
    // Only these kinds need the child element and its key, as they may descend into a block or
    // look up a list by key.
    case TPropKind::pkObject:
    case TPropKind::pkInterface: ReadReferenceProperty(parent, index, child, info, object, prop); return;
  }
}

void TSerializationWalk::ReadTextProperty(TSerializationElement parent, int32_t index, TObject* object,
                                            const TPropInfo& prop) {
  // Unlike the numbers, the text does not start from the property's value. Once the element is
  // found, whatever it delivered replaces the old text, an empty string included.
  std::string s;
  TSerializationElement found;
  if (prop.Kind == TPropKind::pkAnsiString) found = fContext.ReadAnsiStringElement(parent, index, s);
  else if (prop.Kind == TPropKind::pkWideString) found = fContext.ReadWideStringElement(parent, index, s);
  else found = fContext.ReadStringElement(parent, index, s);
  if (!found) return;
  if (auto* field = FieldOf<std::string>(prop, object)) {
    Touch(prop);
    *field = std::move(s);
    return;
  }
  Touch(prop).SetString(object, std::move(s));
}

void TSerializationWalk::ReadOtherValueProperty(TSerializationElement parent, int32_t index, TObject* object,
                                                  const TPropInfo& prop) {
  switch (prop.Kind) {
    case TPropKind::pkEnumeration: {
      if (auto* fromText = TSerializationContext::FindEnumerationFromString(*prop.TypeInfo)) {
        std::string s;
        if (fContext.ReadStringElement(parent, index, s)) Touch(prop).SetOrdinal(object, (*fromText)(s));
      } else if (fContext.SupportedOptions() & soPreferText) {
        std::string s;
        if (!fContext.ReadStringElement(parent, index, s)) return;
        int64_t v = prop.TypeInfo->ValueOf(s);
        // A negative result stands for a name the enumeration does not have. The exception comes
        // before the setter, so the property keeps its value.
        if (v < 0) throw EConvertError("Invalid property element: " + s);
        Touch(prop).SetOrdinal(object, v);
      } else {
        int64_t v = prop.GetOrdinal(object);
        if (!fContext.ReadElement(parent, index, v)) return;
        // An ordinal outside the type would be stored unchecked (undefined for the enumeration).
        if (v < 0 || v >= static_cast<int64_t>(prop.TypeInfo->Names().size()))
          throw EMalformedInput("Serialization: " + std::to_string(v) + " is no value of the enumeration " +
                                prop.TypeInfo->Name() + " (property " + prop.Name + ")");
        Touch(prop).SetOrdinal(object, v);
      }
      return;
    }
    case TPropKind::pkSet: {
      std::string s;
      if (fContext.ReadStringElement(parent, index, s))
        Touch(prop).SetOrdinal(object, static_cast<int64_t>(prop.TypeInfo->StringToSet(s)));
      return;
    }
    case TPropKind::pkVariant:
      // A property with a nested list takes part in a begin and end protocol. NestedListEnd is
      // called once on every path through this branch: with false if reading or setting the
      // variant throws, otherwise with whether both the list and the element were read. It is
      // called even when no element was found, so it must cope with a list that was never begun.
      if (prop.NestedListBegin) {
        Variant v;
        bool read = false;
        TSerializationElement found;
        try {
          found = fContext.ReadVariantAndList(parent, index, v, prop.NestedListBegin, object, read);
        } catch (...) {
          prop.NestedListEnd(object, false);
          throw;
        }
        // The variant is set before the nested list is ended, so NestedListEnd already sees the
        // property's new value.
        if (found) {
          try {
            Touch(prop).SetVariant(object, v);
          } catch (...) {
            prop.NestedListEnd(object, false);
            throw;
          }
        }
        prop.NestedListEnd(object, read && found);
        return;
      }
      [[fallthrough]];
    case TPropKind::pkDynArray: {
      Variant v;
      if (fContext.ReadElement(parent, index, v)) Touch(prop).SetVariant(object, v);
      return;
    }
    default: return;
  }
}

void TSerializationWalk::ReadReferenceProperty(TSerializationElement parent, int32_t index,
                                                 TSerializationElement child,
                                                 const TSerializationChildElementInfo& info, TObject* object,
                                                 const TPropInfo& prop) {
  if (prop.Kind == TPropKind::pkInterface) {
    // Holding the reference in a local keeps the interface alive for the whole read.
    TRef<IInterface> intf = prop.GetInterface(object);
    auto* list = intf ? dynamic_cast<IListSerialization*>(intf.get()) : nullptr;
    if (!list) return;
    if (list->_IsSimpleList()) {
      // A simple list was written under the key in the parent, without a block, so it is looked up
      // from the parent by key and not from the child.
      ReadList(parent, list, info.Key());
      return;
    }
    // The list's own published properties are read as well: they were written beside its items.
    if (!fContext.ReadBlockBegin(child)) return;  // no nested object where one was written
    ReadObject(child, dynamic_cast<TObject*>(list));
    fContext.ReadBlockEnd(child);
    return;
  }

  TObject* value = prop.GetObject(object);
  if (!value) return;  // the walk never creates objects
  if (auto* stream = As<TStream>(value)) {
    std::string bytes;
    if (!fContext.ReadBufferElement(parent, index, bytes)) return;
    fTouched = true;
    // The new content is written over the old from the start and the size is set afterwards. With
    // 10 old bytes and 4 new ones, the first 4 are replaced and the rest is cut off. For empty
    // content the write is skipped and setting the size to 0 does all the work.
    stream->SetPosition(0);
    if (!bytes.empty()) stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    // Old bytes past the new content would otherwise stay behind it.
    stream->SetSize(static_cast<int64_t>(bytes.size()));
    // Leaves the stream ready to be read from its start, as WriteObjectProperty does.
    stream->SetPosition(0);
    return;
  }
  if (auto* lines = As<TStringList>(value)) {
    TSerializationElement block = fContext.ReadBlockBegin(child);
    if (!block) return;
    fTouched = true;
    std::string line;
    // Ends at the first index without an element. Lines are added behind those the list already
    // holds, as nothing is cleared here; EmptyStringLists can empty such lists beforehand.
    for (int32_t k = 0; fContext.ReadStringElement(block, k, line); ++k) lines->Add(std::move(line));
    fContext.ReadBlockEnd(child);
    return;
  }
  auto* list = As<IListSerialization>(value);
  // From here on the choice of shape repeats the one in WritePropertyObject: a simple list or a
  // bare collection directly under the key, a block for the rest. The two must be changed
  // together.
  if (list && list->_IsSimpleList()) {
    ReadList(parent, list, info.Key());
    return;
  }
  auto* collection = list ? nullptr : As<TSerializableCollection>(value);
  if (!collection || HasPublishedProperties(value)) {
    if (!fContext.ReadBlockBegin(child)) return;  // no nested object where one was written
    ReadObject(child, value);
    fContext.ReadBlockEnd(child);
    return;
  }
  ReadCollection(parent, collection, info.Key());
}

void TSerializationWalk::ReadProperties(TSerializationElement parent, TObject* object) {
  ReadProperties(parent, object, As<ISerialization>(object));
}

// The input leads: each child element is matched to a property by its key, in whatever order the
// keys come. Unknown keys are passed over. Properties that were never named are then reset, so the
// object does not mix old values with the new input.
void TSerializationWalk::ReadProperties(TSerializationElement parent, TObject* object, ISerialization* renaming) {
  const TClassInfo* info = GetClassInfo(object);
  if (!info) return;  // every key would be ignored and no property reset
  const TPropInfo* const* props = info->Properties().data();
  const int32_t n = info->PropertyCount();
  // The met list: a bit per property, in one word for the usual classes.
  const bool large = n > 64;
  uint64_t metWord = 0;
  // Rounds up to whole words: 65 properties need two words, and so do 128. Up to 64 properties the
  // vector stays empty and metWord does the job without an allocation.
  std::vector<uint64_t> metWords(large ? static_cast<size_t>(n + 63) / 64 : 0);

  TSerializationChildElementInfo child;
  // The position at which the next key is expected. It only shortens the search; keys out of order
  // are still found by IndexOfProperty.
  int32_t hint = 0;
  // The index counts all children, including those with unknown keys, because the read operations
  // address an element by its position in the parent.
  for (int32_t index = 0;; ++index) {
    TSerializationElement element = fContext.GetChildElementInfo(parent, index, child);
    if (!element) break;
    int32_t at;
    if (renaming) {
      // With false the renaming works the other way, from the key in the input back to the
      // property name.
      at = info->IndexOfProperty(renaming->_MapProperty(std::string(child.Key()), false), &hint);
    } else if (const std::string_view key = child.Key(); hint < n && internal::SameName(props[hint]->Name, key)) {
      at = hint++;  // the usual key, in published order: IndexOfProperty's first try, without the call
    } else {
      at = info->IndexOfProperty(key, &hint);
    }
    if (at >= 0) {
      // The property counts as met even if it cannot be set or its element yields no value, so it
      // is not reset below. A repeated key sets the same bit again and the value is simply read
      // once more. Property 70, for example, is bit 6 of word 1.
      if (large) metWords[static_cast<size_t>(at) >> 6] |= uint64_t(1) << (at & 63);
      else metWord |= uint64_t(1) << at;
      const TPropInfo& prop = *props[at];
      if (prop.HasGetter && (prop.HasSetter || IsReferenceKind(prop.Kind)))
        ReadProperty(parent, index, element, child, object, prop);
    }
    // Called for every child, also after an unknown key or a property that was not read, so a
    // context that consumes its input hears of each element it handed out.
    if (fConsumesInput) fContext.ReadChildElementDone(parent, element, child);
  }
  // The properties not met, word by word, lowest bit first.
  for (int32_t first = 0; first < n; first += 64) {
    uint64_t unmet = ~(large ? metWords[static_cast<size_t>(first) >> 6] : metWord);
    // Clears the bits beyond the last property. With 70 properties the second word has 6 left, so
    // the mask is 63. The test is needed because shifting a 64-bit value by 64 is undefined.
    if (n - first < 64) unmet &= (uint64_t(1) << (n - first)) - 1;
    for (; unmet; unmet &= unmet - 1) {
      const TPropInfo& prop = *props[first + std::countr_zero(unmet)];
      // The stored predicate is asked after all input has been read, so its answer may depend on
      // the new values. A reference property without a setter can be read into but is not reset
      // here.
      if (prop.HasSetter && prop.IsStored(object)) InitializeProperty(object, prop);
    }
  }
}

// Gives a property the value its absence stands for: the declared default or 0 for ordinals,
// kEmptyDate for dates, empty for texts and variants. Held objects are emptied, not replaced.
void TSerializationWalk::InitializeProperty(TObject* object, const TPropInfo& prop) {
  fTouched = true;
  const TPropKind kind = prop.Kind;
  if (IsOrdinalKind(kind)) {
    prop.SetOrdinal(object, prop.HasDefault() ? prop.Default : 0);
    return;
  }
  switch (kind) {
    case TPropKind::pkDateTime:
    case TPropKind::pkDate:
    case TPropKind::pkTime: prop.SetFloat(object, kEmptyDate); return;
    case TPropKind::pkFloat: prop.SetFloat(object, 0); return;
    case TPropKind::pkAnsiString:
    case TPropKind::pkWideString:
    case TPropKind::pkString: prop.SetString(object, {}); return;
    case TPropKind::pkVariant: prop.SetVariant(object, Variant()); return;
    case TPropKind::pkDynArray: return;
    case TPropKind::pkInterface: {
      TRef<IInterface> intf = prop.GetInterface(object);
      if (auto* list = intf ? dynamic_cast<IListSerialization*>(intf.get()) : nullptr) list->Clear();
      return;
    }
    case TPropKind::pkObject: {
      TObject* value = prop.GetObject(object);
      if (!value) return;
      if (auto* lines = As<TStringList>(value)) lines->Clear();
      else if (auto* stream = As<TStream>(value)) stream->SetSize(0);
      else if (auto* collection = As<TSerializableCollection>(value)) collection->CollectionClear();
      // A list absent from the input is one that was written empty: its old items must go.
      else if (auto* list = As<IListSerialization>(value)) list->Clear();
      // The object itself stays in place, so its own properties are reset too, whether or not it
      // was one of the list types above.
      InitializeProperties(value);
      return;
    }
    default: return;
  }
}

// Empties every string list reachable through readable object properties, without asking for a
// setter or the stored predicate. Items of lists and collections are not visited, nor are
// interfaces. The recursion keeps no record of visited objects, so the properties must not lead
// back to an object above.
void EmptyStringLists(TObject* object) {
  const TClassInfo* info = GetClassInfo(object);
  if (!info) return;
  for (const TPropInfo* prop : info->Properties()) {
    if (prop->Kind != TPropKind::pkObject || !prop->HasGetter) continue;
    TObject* value = prop->GetObject(object);
    if (auto* lines = As<TStringList>(value)) lines->Clear();
    else if (value) EmptyStringLists(value);
  }
}

void TSerializationWalk::InitializeProperties(TObject* object) {
  const TClassInfo* info = GetClassInfo(object);
  if (!info) return;
  // The same condition as for properties missing from the input, so a nested object is reset by
  // the rules that apply at the top.
  for (const TPropInfo* prop : info->Properties())
    if (prop->HasSetter && prop->IsStored(object)) InitializeProperty(object, *prop);
}

}  // namespace kestrova
