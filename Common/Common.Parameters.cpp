// Common.Parameters.cpp - parameters and parameter lists.
#include "Common.Parameters.h"

#include "Common.Rtl.Format.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

// Holds parameters in a list, finds them by name without regard to case, and converts them to and
// from JSON text. Add changes the value of an existing parameter or has AddNew append one with
// this list as its parent. Beside its value a parameter can carry the nested list that was read
// with it, so code that replaces the value drops that list as well. Both FromString methods read
// into a separate object and take over its contents once the reading has succeeded.
KS_PUBLISH(TParameter, p) {
  p.Prop("name", &TParameter::fName);
  // Goes through the setter and not straight to the field, so that reading a new value also drops
  // the nested list of the old one.
  p.Prop("value", &TParameter::fValue, &TParameter::SetPublishedValue)
      .NestedList(&TParameter::BeginNestedList, &TParameter::EndNestedList);
  p.Prop("kind", &TParameter::fKind);
}

// The nested list is read with the options of the lists' own text.
static_assert(kParametersTextOptions == kJSONTextReadOptions);

KS_PUBLISH(TParameters, p) {}

// ---------------------------------------------------------------------------------------------
// TParameter

TParameter::~TParameter() = default;

Variant* TParameter::IParameter_GetPValue() {
  fNested = nullptr;  // the value may change through the pointer
  return &fValue;
}

void TParameter::IParameter_SetValue(const Variant& value) {
  fNested = nullptr;
  fValue = value;
}

// Gives the reference away instead of sharing it, so the caller takes over the list.
TRef<IParameters> TParameter::TakeNestedList() { return std::move(fNested); }

void TParameter::SetPublishedValue(const Variant& value) {
  fNested = nullptr;
  fValue = value;
}

TObject* TParameter::BeginNestedList(TObject* parameter) {
  TRef<TParameters> list = MakeRef<TParameters>();
  // This reference keeps the list alive after the local one goes. It is held in fNestedRead
  // because SetPublishedValue clears fNested before EndNestedList runs.
  static_cast<TParameter*>(parameter)->fNestedRead = TRef<IParameters>(list.get());
  return list.get();
}

// After the value is set.
void TParameter::EndNestedList(TObject* parameter, bool read) {
  auto* self = static_cast<TParameter*>(parameter);
  // With read false the list is discarded, and fNested stays as the setter left it.
  if (read) self->fNested = std::move(self->fNestedRead);
  self->fNestedRead = nullptr;
}

void TParameter::Assign(const TRef<IParameter>& source) {
  // The copy gets name, value and kind but no nested list, even when the source has one.
  fNested = nullptr;
  if (!source) {
    fName.clear();
    fValue.Clear();
    fKind.clear();
    return;
  }
  fName = source->IParameter_GetName();
  fValue = source->IParameter_GetValue();
  fKind = source->IParameter_GetKind();
}

std::string TParameter::ToString(TSerializationOptions options) { return ObjectToString(this, options); }

void TParameter::FromString(const std::string& text) {
  // Read into a fresh parameter first, so that bad input leaves this one unchanged.
  TRef<TParameter> read = MakeRef<TParameter>();
  StringToObject(text, read.get(), kParametersTextOptions, false);
  fName = std::move(read->fName);
  fValue = std::move(read->fValue);
  fKind = std::move(read->fKind);
  // The nested list belongs to the value just taken over, so the two move together. fParent is not
  // touched: the parameter stays in its own list.
  fNested = std::move(read->fNested);
}

// ---------------------------------------------------------------------------------------------
// TParameters

TParameters::~TParameters() = default;

TParameter* TParameters::AddNew(const std::string& name) {
  TParameter* p = fList.AddSelf(New<TParameter>(this));
  p->fName = name;
  return p;
}

TParameter* TParameters::Parameter(const std::string& name) const {
  // The first match wins, so "Price" finds an entry stored as "PRICE", and the stored spelling
  // stays.
  for (TParameter* p : fList)
    if (SameText(p->fName, name)) return p;
  return nullptr;
}

void TParameters::Add(const std::string& name, const Variant& value, bool blobToArray) {
  TParameter* p = Parameter(name);
  if (!p) p = AddNew(name);
  // The field is written directly here, past the setters, so the nested list has to be dropped by
  // hand.
  p->fNested = nullptr;
  p->fValue = blobToArray ? TVarUtils::VariantBlobToArray(value) : value;
}

void TParameters::Add(const std::string& name, const Variant& value, const std::string& kind) {
  TParameter* p = Parameter(name);
  // The kind counts for a new parameter; one that exists gets the new value and keeps its kind.
  if (!p) {
    p = AddNew(name);
    p->fKind = kind;
  }
  p->fNested = nullptr;
  p->fValue = value;
}

void TParameters::Add(const std::string& name, TStream* stream) {
  Add(name, TVarUtils::StreamToVariant(stream), false);
}

void TParameters::Append(const TRef<IParameters>& other) {
  if (!other) return;
  const int32_t count = other->Count();
  for (int32_t i = 0; i < count; ++i) {
    TRef<IParameter> p = other->Get(i);
    // Merges by name and leaves the kind behind: appending "a" = 2 to a list with "A" = 1 gives
    // the single entry "A" = 2. The overload for TParameters* adds full copies without looking for
    // the name.
    Add(p->IParameter_GetName(), p->IParameter_GetValue(), false);
  }
}

// Adds a copy with its kind, even when the name is already in the list; nil adds an empty
// parameter.
void TParameters::Append(TParameter* p) { AddNew(std::string())->Assign(TRef<IParameter>(p)); }

void TParameters::Append(TParameters* other) {
  if (!other) return;
  // Over the count at the start, so that appending a list to itself ends.
  const int32_t count = other->Count();
  for (int32_t i = 0; i < count; ++i) Append(other->fList.GetObject(i));
}

bool TParameters::Exists(const std::string& name) { return Parameter(name) != nullptr; }

void TParameters::Delete(const std::string& name) {
  // Runs backwards because a deletion shifts the later entries down. With "a", "A", "b", going
  // forwards would delete index 0, then step over "A", which had moved there.
  for (int32_t i = fList.GetCount() - 1; i >= 0; --i)
    if (SameText(fList.GetObject(i)->fName, name)) fList.Delete(i);
}

void TParameters::Clear() { fList.Clear(); }

void TParameters::FromString(const std::string& text) {
  // Read into a fresh list first, so that bad input leaves this one unchanged.
  TRef<TParameters> read = MakeRef<TParameters>();
  StringToObject(text, read.get(), kParametersTextOptions, false);
  Clear();
  fList.List().swap(read->fList.List());
  // The entries were created with the temporary list as their parent, and that list goes away on
  // return.
  for (TParameter* p : fList) p->fParent = this;
}

std::string TParameters::ToString(TSerializationOptions options) { return ObjectToString(this, options); }

void TParameters::Assign(const TRef<IParameters>& other) {
  // Must come before Clear, or assigning the list to itself would lose everything.
  if (other.get() == static_cast<IParameters*>(this)) return;
  Clear();
  // Takes the merging overload, so names that differ only in case end up as one entry with the
  // last value, and kinds are not copied.
  Append(other);
}

void TParameters::Sort() {
  // Compares without regard to case, as the lookup by name does. Positions obtained before the
  // sort may no longer fit.
  fList.Sort([](TParameter* const& a, TParameter* const& b) { return static_cast<int32_t>(CompareText(a->fName, b->fName)); });
}

TRef<IParameter> TParameters::Get(int32_t index) { return TRef<IParameter>(fList.GetObject(index)); }

TRef<IParameter> TParameters::Get(const std::string& name) { return TRef<IParameter>(Parameter(name)); }

namespace {
TParameter* At(const TInterfacedObjectList<TParameter>& list, int32_t index) {
  // Turns a bad position into an error that names it, for Value and PValue by index.
  if (index < 0 || index >= list.GetCount()) throw Exception(Format("Parameter at position %d is missing", {index}));
  return list.GetObject(index);
}
}  // namespace

Variant TParameters::Value(int32_t index) { return At(fList, index)->fValue; }

Variant* TParameters::PValue(int32_t index) { return At(fList, index)->IParameter_GetPValue(); }

TParameter* TParameters::Mandatory(const std::string& name) const {
  TParameter* p = Parameter(name);
  if (!p) throw Exception(Format("Mandatory parameter %s is missing", {Variant(name)}));
  return p;
}

Variant TParameters::Value(const std::string& name) { return Mandatory(name)->fValue; }

Variant* TParameters::PValue(const std::string& name) { return Mandatory(name)->IParameter_GetPValue(); }

Variant TParameters::Value(const std::string& name, const Variant& defaultValue) {
  TParameter* p = Parameter(name);
  // The default stands in for a missing parameter only; one that exists with an empty value
  // returns that empty value.
  return p ? p->fValue : defaultValue;
}

void TParameters::SubParams(int32_t first, int32_t stop, IParameters* target) {
  const int32_t count = fList.GetCount();
  // The range is zero-based and stop is exclusive: of 5 parameters, first 1 and stop 3 copy those
  // at 1 and 2, and stop 5 reaches the last. An empty or invalid range copies nothing and raises
  // no error.
  if (!target || stop < 1 || stop > count || first < 0 || first >= count || stop - 1 < first) return;
  for (int32_t i = first; i < stop; ++i) {
    TParameter* p = fList.GetObject(i);
    target->Add(p->fName, p->fValue, false);
  }
}

// Adds a nameless entry without any lookup, so entries made this way can later get equal names.
TObject* TParameters::_Add() { return AddNew(std::string()); }

std::string TParameters::ObjectText(const Variant& value) {
  const uint16_t type = value.Type();
  // Interfaces, objects and the script types are sorted out before the conversion is tried, and
  // give an empty text like a missing value.
  if (!VarHasValue(value) || type == varUnknown || type == varDispatch || type == varObject ||
      (type >= varScriptFirst && type <= varScriptLast))
    return std::string();
  try {
    return VarToStr(value);
  } catch (const std::exception&) {
    return std::string();  // a value without a text reads as an empty document
  }
}

void ParametersToArray(IParameters* params, std::vector<TParameterRec>& records) {
  const int32_t count = params ? params->Count() : 0;
  // Resets the records as well as sizing them, so nothing from an earlier use remains; nil params
  // leave the vector empty.
  records.assign(static_cast<size_t>(count), TParameterRec{});
  for (int32_t i = 0; i < count; ++i) {
    TRef<IParameter> p = params->Get(i);
    records[static_cast<size_t>(i)].Name = p->IParameter_GetName();
    records[static_cast<size_t>(i)].Value = p->IParameter_GetValue();
  }
}

TRef<IParameters> ParametersFromArray(const std::vector<TParameterRec>& records) {
  TRef<IParameters> params(New<TParameters>());
  // Add merges equal names, so the records "a" = 1 and "A" = 2 give one parameter "a" = 2, and the
  // list can be shorter than the array.
  for (const TParameterRec& r : records) params->Add(r.Name, r.Value);
  return params;
}

}  // namespace kestrova
