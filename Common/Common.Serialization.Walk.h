// Common.Serialization.Walk.h - the walk over published properties: it turns an object into the
// elements of any format context and elements back into an object, by the object's published
// properties (Common.Serialization.Properties), its list and collection hooks, string lists and
// streams. It knows nothing of any form: the context decides what the elements become.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <typeinfo>

#include "Common.Export.h"
#include "Common.Serialization.Context.h"

namespace kestrova {

class TPropInfo;

//! One walk over one context; cheap to make, kept for one object at a time.
class KS_COMMON_API TSerializationWalk {
public:
  explicit TSerializationWalk(TSerializationContext& context);

  //! Writes the object's content (items and published properties) into the parent.
  void WriteObject(TSerializationElement parent, TObject* object);
  //! Writes every stored published property.
  void WriteProperties(TSerializationElement parent, TObject* object);
  //! Writes one property; renaming is the object's ISerialization or nullptr.
  void WriteProperty(TSerializationElement parent, TObject* object, ISerialization* renaming, const TPropInfo& prop);
  //! Writes an object-valued property under the key.
  TSerializationElement WritePropertyObject(TSerializationElement parent, std::string_view key, TObject* object);
  //! Writes a collection's items under the key.
  TSerializationElement WriteCollection(TSerializationElement parent, TSerializableCollection* collection,
                                        std::string_view key);
  //! Writes a list object's items under the key.
  TSerializationElement WriteList(TSerializationElement parent, IListSerialization* list, std::string_view key);
  //! Fills the object from the parent.
  void ReadObject(TSerializationElement parent, TObject* object);
  //! Reads the parent's keys into published properties; absent ones get their initial values.
  void ReadProperties(TSerializationElement parent, TObject* object);
  //! Refills a collection from the list under the key.
  void ReadCollection(TSerializationElement parent, TSerializableCollection* collection, std::string_view key);
  //! Refills a list object from the list under the key.
  void ReadList(TSerializationElement parent, IListSerialization* list, std::string_view key);

  //! "items", renamed by the object's ISerialization when it has one.
  static std::string ListKey(TObject* object);
  //! True when the object is written as its items alone: a simple list, or a class without
  //! published properties (a null object is not).
  static bool IsSimpleArray(TObject* object);

  //! True once the walk has changed the object it reads (a value set, a list cleared ...): a read
  //! that fails before has left the object as it was.
  bool Touched() const { return fTouched; }

private:
  // The hooks the walk asks an object for.
  struct THooks {
    IListSerialization* List;
    TSerializableCollection* Collection;
    ISerialization* Renaming;
  };
  // Where the hooks of a dynamic type lie in its objects (offsets of the casts, or none).
  struct THookOffsets {
    const std::type_info* Type = nullptr;
    ptrdiff_t List = 0, Collection = 0, Renaming = 0;
  };

  const TPropInfo& Touch(const TPropInfo& prop) {
    fTouched = true;
    return prop;
  }
  // A number or Boolean read straight into the property's field.
  template <class T>
  void ReadField(TSerializationElement parent, int32_t index, const TPropInfo& prop, T& field);
  THooks HooksOf(TObject* object);
  void WriteProperties(TSerializationElement parent, TObject* object, ISerialization* renaming);
  void WriteInterfaceProperty(TSerializationElement parent, std::string_view key, IInterface* intf);
  void WriteObjectProperty(TSerializationElement parent, std::string_view key, TObject* value);
  void ReadProperties(TSerializationElement parent, TObject* object, ISerialization* renaming);
  void ReadProperty(TSerializationElement parent, int32_t index, TSerializationElement child,
                    const TSerializationChildElementInfo& info, TObject* object, const TPropInfo& prop);
  void ReadTextProperty(TSerializationElement parent, int32_t index, TObject* object, const TPropInfo& prop);
  void ReadOtherValueProperty(TSerializationElement parent, int32_t index, TObject* object, const TPropInfo& prop);
  void ReadReferenceProperty(TSerializationElement parent, int32_t index, TSerializationElement child,
                             const TSerializationChildElementInfo& info, TObject* object, const TPropInfo& prop);
  void InitializeProperty(TObject* object, const TPropInfo& prop);
  void InitializeProperties(TObject* object);
  template <class ItemAt>
  TSerializationElement WriteItems(TSerializationElement parent, std::string_view key, int32_t count,
                                   TSerializationAtributes listAttr, ItemAt itemAt);
  template <class AddItem, class OnCount>
  bool ReadItems(TSerializationElement parent, std::string_view key, AddItem addItem, OnCount onCount);

  TSerializationContext& fContext;
  // Those of the type met last, asked before the thread's cache: the items of a list share theirs.
  THookOffsets fLastHooks;
  const bool fIgnoreEmpty;
  const bool fIgnoreDefaults;
  const bool fConsumesInput;
  bool fTouched = false;
};

//! Removes every trailing occurrence of the character ("items" gives "item").
KS_COMMON_API std::string TrimShortRight(std::string_view text, char c);

//! Empties every string list among the object properties of the object and of the objects they
//! hold, read-only ones included (reading adds to the string lists it meets).
void EmptyStringLists(TObject* object);

}  // namespace kestrova
