// Common.Interfaces.Attributes.h - the interfaces of attributes: typed named values with an old
// value and change notification, their lists and the log attributes, with the change kinds and
// callback types they raise.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Common.Export.h"
#include "Common.Interfaces.Base.h"
#include "Common.Rtl.Variant.h"
#include "Common.Types.h"

namespace kestrova {

// ---------------------------------------------------------------------------------------------
// Attributes

//! The change kinds that attributes and attribute lists raise (user-interface attributes add more).
struct EAttributeChangeKind {
  static constexpr int32_t Name = 1;
  static constexpr int32_t Label = 2;
  static constexpr int32_t Type = 3;
  static constexpr int32_t Value = 4;
  static constexpr int32_t Added = 5;
  static constexpr int32_t Removed = 6;
  static constexpr int32_t ChildAdded = 7;
  static constexpr int32_t ChildRemoved = 8;
};

//! Change of an attribute: the attribute, the change kind and the second attribute the kind names (or nil).
using TAttributeChange =
    std::function<void(const TRef<IAttribute>& attribute, int32_t kind, const TRef<IAttribute>& other)>;
//! Change of an attribute list: the list.
using TAttributesChange = std::function<void(const TRef<IAttributes>& attributes)>;

//! A typed named value with an old value and change notification.
class KS_COMMON_API IAttribute : public virtual IBaseInterface {
  KS_INTERFACE(IAttribute, "{DCC9E7CF-181B-48A4-A06A-521B091494E3}")
  //! The data type; dtSpec while not yet known.
  virtual TDataClassField::DataType GetType() = 0;
  virtual void SetType(TDataClassField::DataType dataType) = 0;
  virtual std::string GetName() = 0;
  virtual void SetName(const std::string& name) = 0;
  virtual std::string GetLabel() = 0;
  virtual void SetLabel(const std::string& label) = 0;
  //! A copy of the current value.
  virtual Variant GetValue() = 0;
  virtual void SetValue(const Variant& value) = 0;
  virtual Variant GetOldValue() = 0;
  virtual void SetOldValue(const Variant& value) = 0;
  //! The list the attribute was added to, or nil.
  virtual TRef<IAttributes> GetParent() = 0;
  //! Copies type, name, label, value and old value from source (nil resets them).
  virtual void Assign(const TRef<IAttribute>& source) = 0;
  //! Registers handler under key; an empty handler removes the key's handler.
  virtual void OnChange(const void* key, const TAttributeChange& handler) = 0;

protected:
  ~IAttribute() = default;
};

//! A list of attributes with read-only state, modified flag and a JSON form.
class KS_COMMON_API IAttributes : public virtual IBaseInterface {
  KS_INTERFACE(IAttributes, "{9C6351B3-63D9-4ED3-8E2A-163DDB227A84}")
  virtual bool GetReadOnly() = 0;
  virtual void SetReadOnly(bool readOnly) = 0;
  //! The attribute that owns this list as its sub-attributes, or nil.
  virtual TRef<IAttribute> GetParent() = 0;
  //! Appends attribute and returns it.
  virtual TRef<IAttribute> Add(const TRef<IAttribute>& attribute) = 0;
  //! Appends a new attribute of that name and value and returns it.
  virtual TRef<IAttribute> Add(const std::string& name, const Variant& value) = 0;
  //! Sets the value of the named attribute (adding it when missing), then its old value.
  virtual TRef<IAttribute> AddOrUpdate(const std::string& name, const Variant& value, const Variant& oldValue) = 0;
  //! Removes the first attribute of that name (letter case ignored).
  virtual void Delete(const std::string& name) = 0;
  //! Removes that attribute.
  virtual void Delete(const TRef<IAttribute>& attribute) = 0;
  //! Removes the attribute at index.
  virtual void Delete(int32_t index) = 0;
  //! Removes the attribute without dropping its reference; the caller takes it over.
  virtual void Detach(const TRef<IAttribute>& attribute) = 0;
  //! Exchanges two positions.
  virtual void Swap(int32_t index1, int32_t index2) = 0;
  //! Exchanges the positions of two attributes.
  virtual void Swap(const TRef<IAttribute>& attribute1, const TRef<IAttribute>& attribute2) = 0;
  virtual int32_t Count() = 0;
  virtual void Clear() = 0;
  //! Sets every value to unassigned.
  virtual void Empty() = 0;
  virtual bool IsModified() = 0;
  virtual void IsModified(bool modified) = 0;
  //! Clears the list, then reads its JSON form.
  virtual void FromString(const std::string& text) = 0;
  //! The JSON form.
  virtual std::string ToString() = 0;
  //! Sets the value of the attribute at index.
  virtual void Set(int32_t index, const Variant& value) = 0;
  //! Sets the value of the named attribute, adding it when missing.
  virtual void Set(const std::string& name, const Variant& value) = 0;
  virtual TRef<IAttribute> Get(int32_t index) = 0;
  //! The first attribute of that name (letter case ignored), or nil.
  virtual TRef<IAttribute> Get(const std::string& name) = 0;
  //! The value of the named attribute; unassigned when there is none.
  virtual Variant Value(const std::string& name) = 0;
  //! The position of that attribute, -1 when absent.
  virtual int32_t IndexOf(const TRef<IAttribute>& attribute) = 0;
  //! The position of the first attribute of that name, -1 when none.
  virtual int32_t IndexOf(const std::string& name) = 0;

protected:
  ~IAttributes() = default;
};

//! The attributes of one change-log entry with its log identifiers.
class KS_COMMON_API ILogAttributes : public virtual IAttributes {
  KS_INTERFACE_WITHOUT_ID
  using IAttributes::FromString;
  using IAttributes::ToString;
  virtual std::string GetLogID() = 0;
  virtual std::string GetLogLabel() = 0;
  virtual std::string GetMasterLogID() = 0;
  virtual void SetLogID(const std::string& id) = 0;
  virtual void SetLogLabel(const std::string& label) = 0;
  virtual void SetMasterLogID(const std::string& id) = 0;
  //! The JSON form; with simple true the plain array of the attributes.
  virtual std::string ToString(bool simple) = 0;
  //! Reads the JSON form; with simple true a plain array of attributes.
  virtual void FromString(const std::string& text, bool simple) = 0;

protected:
  ~ILogAttributes() = default;
};

}  // namespace kestrova
