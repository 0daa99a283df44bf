// Common.Parameters.h - module Common.Parameters: the named-value bag of the system. TParameters
// is an ordered list of TParameter objects (name, variant value, kind text) reached by position
// or by name (letter case ignored); it travels as a JSON array of parameter objects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common.Classes.Containers.h"
#include "Common.Classes.Objects.h"
#include "Common.Export.h"
#include "Common.Interfaces.Base.h"
#include "Common.Rtl.Variant.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.h"
#include "Common.Types.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

class TStream;
class TParameters;

//! The options of the text form of parameters and parameter lists: {soPreferText, soJSON}.
inline constexpr TSerializationOptions kParametersTextOptions = soPreferText | soJSON;

//! One named value.
class KS_COMMON_API IParameter : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The name.
  virtual std::string IParameter_GetName() = 0;
  virtual void IParameter_SetName(const std::string& value) = 0;
  //! The stored value itself, to read and change in place.
  virtual Variant* IParameter_GetPValue() = 0;
  //! A copy of the value.
  virtual Variant IParameter_GetValue() = 0;
  virtual void IParameter_SetValue(const Variant& value) = 0;
  //! The free classification text ("out" marks an output parameter).
  virtual std::string IParameter_GetKind() = 0;
  virtual void IParameter_SetKind(const std::string& value) = 0;
  //! False for null, unassigned, a zero date and an empty text.
  virtual bool HasValue() = 0;
  //! Copies name, value and kind from source; nil empties all three.
  virtual void Assign(const TRef<IParameter>& source) = 0;

protected:
  ~IParameter() = default;
};

//! An ordered list of named values; names compare without regard to letter case.
class KS_COMMON_API IParameters : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! Sets the value of the parameter of that name, appending it (empty kind) when there is none;
  //! blobToArray stores a text or array value as a byte array.
  virtual void Add(const std::string& name, const Variant& value, bool blobToArray = false) = 0;
  //! The same; the kind is set only when the parameter is new.
  virtual void Add(const std::string& name, const Variant& value, const std::string& kind) = 0;
  //! Keeps a literal kind from turning into the Boolean of the first form.
  void Add(const std::string& name, const Variant& value, const char* kind) { Add(name, value, std::string(kind)); }
  //! Sets the value from the stream's bytes (a byte array).
  virtual void Add(const std::string& name, TStream* stream) = 0;
  //! Adds each parameter of other by name and value (kinds are not copied); nil adds nothing.
  virtual void Append(const TRef<IParameters>& other) = 0;
  //! True when a parameter has that name.
  virtual bool Exists(const std::string& name) = 0;
  //! Removes every parameter of that name.
  virtual void Delete(const std::string& name) = 0;
  //! Removes all parameters.
  virtual void Clear() = 0;
  //! Replaces the list by the JSON array of the text; bad input raises and keeps the list as it was.
  virtual void FromString(const std::string& text) = 0;
  //! The JSON array of the list.
  virtual std::string ToString(TSerializationOptions options = kParametersTextOptions) = 0;
  //! Clear, then Append(other).
  virtual void Assign(const TRef<IParameters>& other) = 0;
  //! Orders the parameters by name (letter case ignored; not stable).
  virtual void Sort() = 0;
  //! The number of parameters.
  virtual int32_t Count() = 0;
  //! The parameter at index (0 .. Count-1).
  virtual TRef<IParameter> Get(int32_t index) = 0;
  //! The first parameter of that name, nil when none.
  virtual TRef<IParameter> Get(const std::string& name) = 0;
  //! A copy of the value at index; raises "Parameter at position <index> is missing" outside the list.
  virtual Variant Value(int32_t index) = 0;
  //! The stored value at index; the same error.
  virtual Variant* PValue(int32_t index) = 0;
  //! A copy of the first value of that name; raises "Mandatory parameter <name> is missing".
  virtual Variant Value(const std::string& name) = 0;
  //! The stored value of that name; the same error.
  virtual Variant* PValue(const std::string& name) = 0;
  //! The value of that name, or a copy of defaultValue when there is none.
  virtual Variant Value(const std::string& name, const Variant& defaultValue) = 0;

protected:
  ~IParameters() = default;
};

//! One named value; published as name, value, kind.
class KS_COMMON_API TParameter : public Tv8Object, public IParameter {
  KS_PUBLISHED(TParameter, Tv8Object)
  //! An unassigned parameter belonging to parent (not counted; may be nil).
  explicit TParameter(TParameters* parent = nullptr) noexcept : fParent(parent) {}
  ~TParameter() override;

  std::string IParameter_GetName() override { return fName; }
  void IParameter_SetName(const std::string& value) override { fName = value; }
  Variant* IParameter_GetPValue() override;
  Variant IParameter_GetValue() override { return fValue; }
  void IParameter_SetValue(const Variant& value) override;
  std::string IParameter_GetKind() override { return fKind; }
  void IParameter_SetKind(const std::string& value) override { fKind = value; }
  bool HasValue() override { return VarHasValue(fValue); }
  void Assign(const TRef<IParameter>& source) override;

  //! The JSON object of the parameter.
  std::string ToString(TSerializationOptions options = kParametersTextOptions);
  //! Reads the JSON object; bad input raises and keeps the parameter as it was.
  void FromString(const std::string& text);
  //! The list the parameter belongs to, or nil.
  TParameters* Parent() const noexcept { return fParent; }
  //! When the value came from JSON as a list of parameter objects (it holds that list's compact
  //! text), the list read from the same nodes, handed over once; nil when there is none, or once
  //! the value has changed. The text reads as the same list (FromString).
  TRef<IParameters> TakeNestedList();

private:
  friend class TParameters;
  static TObject* BeginNestedList(TObject* parameter);
  static void EndNestedList(TObject* parameter, bool read);
  // The published value's setter.
  void SetPublishedValue(const Variant& value);

  std::string fName;
  Variant fValue;
  std::string fKind;
  TParameters* fParent;
  // Read beside fValue; dropped whenever fValue may change. The list being read while the value is.
  TRef<IParameters> fNested, fNestedRead;
};

//! The ordered list of parameters; written as a bare array of parameter objects.
class KS_COMMON_API TParameters : public Tv8Object, public IListSerialization, public IParameters {
  KS_PUBLISHED(TParameters, Tv8Object)
  TParameters() = default;
  ~TParameters() override;

  using IParameters::Add;
  void Add(const std::string& name, const Variant& value, bool blobToArray = false) override;
  void Add(const std::string& name, const Variant& value, const std::string& kind) override;
  void Add(const std::string& name, TStream* stream) override;
  void Append(const TRef<IParameters>& other) override;
  //! Appends a new parameter assigned from p (name, value and kind; duplicates allowed; nil gives an empty one).
  void Append(TParameter* p);
  //! Appends a new parameter assigned from each of other's (duplicates allowed, kinds copied).
  void Append(TParameters* other);
  bool Exists(const std::string& name) override;
  void Delete(const std::string& name) override;
  void Clear() override;
  void FromString(const std::string& text) override;
  std::string ToString(TSerializationOptions options = kParametersTextOptions) override;
  void Assign(const TRef<IParameters>& other) override;
  void Sort() override;
  int32_t Count() override { return fList.GetCount(); }
  TRef<IParameter> Get(int32_t index) override;
  TRef<IParameter> Get(const std::string& name) override;
  Variant Value(int32_t index) override;
  Variant* PValue(int32_t index) override;
  Variant Value(const std::string& name) override;
  Variant* PValue(const std::string& name) override;
  Variant Value(const std::string& name, const Variant& defaultValue) override;

  //! The parameter object at index (0 .. Count-1).
  TParameter* Parameter(int32_t index) const { return fList.GetObject(index); }
  //! The first parameter object of that name, nil when none.
  TParameter* Parameter(const std::string& name) const;
  //! Adds the parameters at the positions first .. stop-1 to target by name and value; nothing when
  //! the range does not lie inside the list or target is nil.
  void SubParams(int32_t first, int32_t stop, IParameters* target);
  //! A new T from the named parameter, owned by the pointer; empty when there is no such parameter.
  //! A stream receives the value's bytes; any other class is read from the value's JSON text
  //! (an empty text when the value cannot be a text).
  template <class T>
  TSmartPointer<T> Object(const std::string& name);

  // IListSerialization
  TObject* _Add() override;
  TObject* _Items(int32_t index) override { return fList.GetObject(index); }
  bool _IsSimpleList() override { return true; }

private:
  //! The value's text for Object<T>; empty when it has none or cannot be one.
  static std::string ObjectText(const Variant& value);
  TParameter* AddNew(const std::string& name);
  //! The first parameter of that name; raises "Mandatory parameter <name> is missing".
  TParameter* Mandatory(const std::string& name) const;

  TInterfacedObjectList<TParameter> fList;
};

//! Fills records with the name and a copy of the value of each parameter, in order.
KS_COMMON_API void ParametersToArray(IParameters* params, std::vector<TParameterRec>& records);
//! A new list holding each record, in order, by Add(name, value): a repeated name sets the value
//! of the parameter added before.
KS_COMMON_API TRef<IParameters> ParametersFromArray(const std::vector<TParameterRec>& records);

template <class T>
TSmartPointer<T> TParameters::Object(const std::string& name) {
  TParameter* p = Parameter(name);
  if (!p) return {};
  TSmartPointer<T> result = TSmartPointer<T>::Make();
  if constexpr (std::is_base_of_v<TStream, T>) {
    TVarUtils::VariantToStream(p->fValue, *result.get(), true);
  } else {
    StringToObject(ObjectText(p->fValue), result.get(), kParametersTextOptions);
  }
  return result;
}

}  // namespace kestrova
