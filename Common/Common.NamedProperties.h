// Common.NamedProperties.h - module Common.NamedProperties: a small counted list of named
// properties (name, display label, variant value, flags) that travels as a JSON array. Names
// compare exactly.
#pragma once

#include <cstdint>
#include <string>

#include "Common.Classes.Base.h"
#include "Common.Classes.Containers.h"
#include "Common.Export.h"
#include "Common.Interfaces.Base.h"
#include "Common.Rtl.Variant.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.h"

namespace kestrova {

//! One named property.
class KS_COMMON_API INamedProperty : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The caller's flag bits.
  virtual int32_t GetFlags() = 0;
  //! The display label.
  virtual std::string GetLabel() = 0;
  virtual std::string GetName() = 0;
  virtual Variant GetValue() = 0;
  virtual void SetFlags(int32_t value) = 0;
  virtual void SetLabel(const std::string& value) = 0;
  virtual void SetName(const std::string& value) = 0;
  virtual void SetValue(const Variant& value) = 0;
  //! Copies name, label, value and flags; nil empties them.
  virtual void Assign(const TRef<INamedProperty>& source) = 0;

protected:
  ~INamedProperty() = default;
};

//! An ordered list of named properties; names need not be unique.
class KS_COMMON_API INamedProperties : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! Replaces the properties by copies of other's; nil leaves the list empty.
  virtual void Assign(const TRef<INamedProperties>& other) = 0;
  //! Removes all properties.
  virtual void Clear() = 0;
  //! Appends a new property (flags 0) and returns it.
  virtual TRef<INamedProperty> Add(const std::string& name, const Variant& value, const std::string& label) = 0;
  //! True when a property has exactly that name.
  virtual bool Exists(const std::string& name) = 0;
  //! The property at index (0 .. Count-1).
  virtual TRef<INamedProperty> Get(int32_t index) = 0;
  //! The first property of exactly that name, nil when none.
  virtual TRef<INamedProperty> Get(const std::string& name) = 0;
  //! The entry of that name (appended when missing) takes over property's name, label, value and flags.
  virtual void Set(const std::string& name, const TRef<INamedProperty>& property) = 0;
  virtual int32_t Count() = 0;
  //! Replaces the list by the JSON array of the text; bad input raises and keeps the list as it was.
  virtual void FromString(const std::string& text) = 0;
  //! The JSON array, without default flags and empty values.
  virtual std::string ToString() = 0;

protected:
  ~INamedProperties() = default;
};

//! One named property; published as name, label, value, flags (default 0).
class KS_COMMON_API TNamedProperty : public TInterfacedObject, public INamedProperty {
  KS_PUBLISHED(TNamedProperty, TInterfacedObject)
  TNamedProperty() = default;
  ~TNamedProperty() override;

  int32_t GetFlags() override { return fFlags; }
  std::string GetLabel() override { return fLabel; }
  std::string GetName() override { return fName; }
  Variant GetValue() override { return fValue; }
  void SetFlags(int32_t value) override { fFlags = value; }
  void SetLabel(const std::string& value) override { fLabel = value; }
  void SetName(const std::string& value) override { fName = value; }
  void SetValue(const Variant& value) override { fValue = value; }
  void Assign(const TRef<INamedProperty>& source) override;

private:
  std::string fName;
  Variant fValue;
  std::string fLabel;
  int32_t fFlags = 0;
};

//! The list of named properties; written as a bare array of property objects.
class KS_COMMON_API TNamedProperties : public TInterfacedObject, public IListSerialization, public INamedProperties {
  KS_PUBLISHED(TNamedProperties, TInterfacedObject)
  TNamedProperties() = default;
  ~TNamedProperties() override;

  void Assign(const TRef<INamedProperties>& other) override;
  void Clear() override { fList.Clear(); }
  TRef<INamedProperty> Add(const std::string& name, const Variant& value, const std::string& label) override;
  bool Exists(const std::string& name) override { return Find(name) != nullptr; }
  TRef<INamedProperty> Get(int32_t index) override { return TRef<INamedProperty>(fList.GetObject(index)); }
  TRef<INamedProperty> Get(const std::string& name) override { return TRef<INamedProperty>(Find(name)); }
  void Set(const std::string& name, const TRef<INamedProperty>& property) override;
  int32_t Count() override { return fList.GetCount(); }
  void FromString(const std::string& text) override;
  std::string ToString() override;

  // IListSerialization
  TObject* _Add() override { return fList.AddSelf(New<TNamedProperty>()); }
  TObject* _Items(int32_t index) override { return fList.GetObject(index); }
  bool _IsSimpleList() override { return true; }

private:
  TNamedProperty* Find(const std::string& name) const;

  TInterfacedObjectList<TNamedProperty> fList;
};

}  // namespace kestrova
