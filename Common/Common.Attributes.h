// Common.Attributes.h - typed named values with an old value and change notification: TAttribute,
// the list TAttributes (read-only state, modified flag, list-level handlers, JSON form) and
// TLogAttributes, the attributes of one change-log entry with its log identifiers.
//
// Ownership: a list holds one count on each of its attributes; an attribute points back to the
// list it was added to without a count. The link is cleared when the attribute leaves the list or
// the list goes, so an attribute never reaches a list that no longer exists.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Common.Classes.Containers.h"
#include "Common.Classes.Objects.h"
#include "Common.Export.h"
#include "Common.Interfaces.Attributes.h"
#include "Common.Rtl.Variant.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.h"
#include "Common.Types.h"

namespace kestrova {

class TAttributes;

//! The text of the error raised when an attribute is added to a read-only list.
inline constexpr const char* kAttributesReadOnlyMessage = "Cannot add attribute, Attributes list is in ReadOnly state";

//! A typed named value with an old value; every change is reported to the registered handlers.
class KS_COMMON_API TAttribute : public Tv8Object, public virtual IAttribute {
  KS_PUBLISHED(TAttribute, Tv8Object)
  friend class TAttributes;

  //! An attribute without name, label, type or value.
  TAttribute();
  //! Name and value; the type is dataType unless that is dtSpec, then the value's type. No notification.
  TAttribute(const std::string& name, const Variant& value,
             TDataClassField::DataType dataType = TDataClassField::DataType::dtSpec);
  ~TAttribute() override;

  //! A new, empty attribute of the same class (lists copy attributes through it).
  virtual TRef<TAttribute> Create();

  //! The data type; dtSpec while not yet known.
  TDataClassField::DataType GetType() override { return fType; }
  //! Stores the type; reports kind 3 when it changed.
  void SetType(TDataClassField::DataType dataType) override;
  //! The name.
  std::string GetName() override { return fName; }
  //! Stores the name and reports kind 1, unless only its letter case would change.
  void SetName(const std::string& name) override;
  //! The display label (not stored in the text form).
  std::string GetLabel() override { return fLabel; }
  //! Stores the label and reports kind 2 when it changed (letter case counts).
  void SetLabel(const std::string& label) override;
  //! A copy of the current value.
  Variant GetValue() override { return fValue; }
  //! Stores a different value, types a still untyped attribute, marks the list modified, reports kind 4.
  void SetValue(const Variant& value) override;
  //! The value before the change, as the caller set it.
  Variant GetOldValue() override { return fOldValue; }
  //! Stores the old value; no notification.
  void SetOldValue(const Variant& value) override { fOldValue = value; }
  //! The list the attribute is in, or nil.
  TRef<IAttributes> GetParent() override;
  //! Copies type, name, label, value and old value without notification; nil resets them.
  void Assign(const TRef<IAttribute>& source) override;
  //! Registers handler under key (a second one under the same key fails); an empty handler removes it.
  void OnChange(const void* key, const TAttributeChange& handler) override;

  //! Calls every handler with this attribute, the kind and the second attribute (nil unless the kind names one).
  void DoChange(int32_t kind, const TRef<IAttribute>& attribute = nullptr);
  //! The list the attribute is in, or nullptr.
  TAttributes* Parent() const noexcept { return fParent; }

  //! The data type a value implies: dtSpec for unassigned, null, arrays and unknown types.
  static TDataClassField::DataType TypeFromVariant(const Variant& value);
  //! The object behind an attribute interface; nullptr for nil or another implementation.
  static TAttribute* ObjectOf(const TRef<IAttribute>& attribute);

protected:
  // Derived attributes store a value and a type without the base setters' notifications.
  using THandlers = TDictionary<const void*, TAttributeChange>;

  TDataClassField::DataType fType = TDataClassField::DataType::dtSpec;
  std::string fName;
  std::string fLabel;
  Variant fValue;
  Variant fOldValue;
  std::unique_ptr<THandlers> fOnChange;
  TAttributes* fParent = nullptr;
};

//! An ordered list of attributes; written as a JSON array of {name, value, oldValue} objects.
class KS_COMMON_API TAttributes : public Tv8Object, public virtual IAttributes, public IListSerialization {
  friend class TAttribute;

public:
  TAttributes();
  ~TAttributes() override;

  //! A new, empty list of the same class (used to read text without touching this list).
  virtual TRef<TAttributes> Create();
  //! Copies other's attributes (each a new object of its own class), modified flag and read-only state.
  virtual void Assign(const TRef<IAttributes>& other);

  //! True while the list refuses new attributes.
  bool GetReadOnly() override { return fReadOnly; }
  //! Sets the read-only state.
  void SetReadOnly(bool readOnly) override { fReadOnly = readOnly; }
  //! The attribute that owns this list, or nil.
  TRef<IAttribute> GetParent() override;
  //! Appends the attribute and reports kinds 5 and 7; raises in the read-only state.
  TRef<IAttribute> Add(const TRef<IAttribute>& attribute) override;
  //! Appends a new attribute of that name and value.
  TRef<IAttribute> Add(const std::string& name, const Variant& value) override;
  //! Sets the value of the named attribute (adding it when missing), then its old value.
  TRef<IAttribute> AddOrUpdate(const std::string& name, const Variant& value, const Variant& oldValue) override;
  //! Removes the first attribute of that name (letter case ignored).
  void Delete(const std::string& name) override;
  //! Removes that attribute.
  void Delete(const TRef<IAttribute>& attribute) override;
  //! Removes the entry at index and reports kinds 6 and 8; raises outside 0 .. Count-1.
  void Delete(int32_t index) override;
  //! Removes the entry without attribute notifications; the caller's reference keeps the attribute.
  void Detach(const TRef<IAttribute>& attribute) override;
  //! Exchanges two positions (no attribute notification).
  void Swap(int32_t index1, int32_t index2) override;
  //! Exchanges the positions of two attributes of the list.
  void Swap(const TRef<IAttribute>& attribute1, const TRef<IAttribute>& attribute2) override;
  //! The number of attributes.
  int32_t Count() override { return fList.GetCount(); }
  //! Removes every attribute (no attribute notifications).
  void Clear() override;
  //! Sets every value to unassigned through SetValue.
  void Empty() override;
  //! True once a value of an attribute changed.
  bool IsModified() override { return fIsModified; }
  //! Stores the flag; setting it runs the list's handlers.
  void IsModified(bool modified) override;
  //! Replaces the attributes by those of the JSON text; bad text raises and leaves the list as it was.
  void FromString(const std::string& text) override;
  //! The JSON array of the attributes ("{}" when there is none).
  std::string ToString() override;
  //! Sets the value of the attribute at index.
  void Set(int32_t index, const Variant& value) override;
  //! Sets the value of the named attribute, adding it when missing.
  void Set(const std::string& name, const Variant& value) override;
  //! Replaces the entry at index by the attribute (nil allowed), without notification or parent link.
  void Set(int32_t index, const TRef<IAttribute>& attribute);
  //! The attribute at index.
  TRef<IAttribute> Get(int32_t index) override;
  //! The first attribute of that name (letter case ignored), or nil.
  TRef<IAttribute> Get(const std::string& name) override;
  //! The value of the named attribute; unassigned when there is none.
  Variant Value(const std::string& name) override;
  //! The value at index; unassigned when there is no attribute there.
  Variant Value(int32_t index);
  //! The position of that attribute, -1 when absent.
  int32_t IndexOf(const TRef<IAttribute>& attribute) override;
  //! The position of the first attribute of that name, -1 when none.
  int32_t IndexOf(const std::string& name) override;

  //! Registers handler under key (a second one under the same key fails); an empty handler removes it.
  void OnChange(const void* key, const TAttributesChange& handler);
  //! Calls every list handler with the list.
  void DoChange();
  //! The attribute that owns this list as its sub-attributes, or nullptr.
  TAttribute* Parent() const noexcept { return fParent; }
  //! Sets the owning attribute (not counted: the owner clears it before it goes).
  void SetParent(TAttribute* parent) noexcept { fParent = parent; }

  //! The reader's new item: a plain attribute added with Add.
  TObject* _Add() override;
  //! The attribute object at index.
  TObject* _Items(int32_t index) override { return fList.GetObject(index); }
  //! Written as the array of its attributes alone.
  bool _IsSimpleList() override { return true; }

protected:
  //! A new list of this class, set to read text the way this one does.
  virtual TRef<TAttributes> CreateReader();

private:
  using THandlers = TDictionary<const void*, TAttributesChange>;

  int32_t IndexOfObject(const TAttribute* attribute) const;
  // Clears the attribute's link to this list unless it is still an entry of it.
  void Unlink(TAttribute* attribute) noexcept;
  void RemoveAt(int32_t index);
  void CheckWritable() const;

  TInterfacedObjectList<TAttribute> fList;
  bool fIsModified = false;
  bool fReadOnly = false;
  std::unique_ptr<THandlers> fOnChange;
  TAttribute* fParent = nullptr;
};

//! The attributes of one change-log entry and its log identifiers. Written as an object holding
//! the attributes under "items" and the three log keys, or as the plain array when asked.
class KS_COMMON_API TLogAttributes : public TAttributes, public ILogAttributes {
  KS_PUBLISHED(TLogAttributes, TAttributes)

  //! An empty list with empty log identifiers.
  TLogAttributes();
  ~TLogAttributes() override;

  TRef<TAttributes> Create() override;

  using TAttributes::FromString;
  using TAttributes::ToString;
  //! The change-log entry's identifier, label and master entry, plain fields.
  std::string GetLogID() override { return fLogID; }
  std::string GetLogLabel() override { return fLogLabel; }
  std::string GetMasterLogID() override { return fMasterLogID; }
  void SetLogID(const std::string& id) override { fLogID = id; }
  void SetLogLabel(const std::string& label) override { fLogLabel = label; }
  void SetMasterLogID(const std::string& id) override { fMasterLogID = id; }
  //! The JSON form; with simple true the plain array of the attributes.
  std::string ToString(bool simple) override;
  //! Reads the JSON form; with simple true a plain array of attributes.
  void FromString(const std::string& text, bool simple) override;

  //! True only during ToString(true) and FromString(text, true).
  bool _IsSimpleList() override { return fIsSimpleList; }

protected:
  TRef<TAttributes> CreateReader() override;

private:
  std::string fLogID;
  std::string fMasterLogID;
  std::string fLogLabel;
  bool fIsSimpleList = false;
};

}  // namespace kestrova
