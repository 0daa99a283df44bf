// Common.NamedProperties.cpp - named properties and their list.
#include "Common.NamedProperties.h"

#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Files.h"

namespace kestrova {

// Keeps named properties in a counted list and turns that list into JSON text and back. Lookups by
// name go through Find, a linear scan, while Add appends without looking, so equal names can stand
// side by side. Assign and Set copy the fields of the given properties and do not share the
// objects themselves.
KS_PUBLISH(TNamedProperty, p) {
  p.Prop("name", &TNamedProperty::GetName, &TNamedProperty::SetName);
  p.Prop("label", &TNamedProperty::GetLabel, &TNamedProperty::SetLabel);
  p.Prop("value", &TNamedProperty::GetValue, &TNamedProperty::SetValue);
  p.Prop("flags", &TNamedProperty::GetFlags, &TNamedProperty::SetFlags).Default(0);
}

KS_PUBLISH(TNamedProperties, p) {}

TNamedProperty::~TNamedProperty() = default;

void TNamedProperty::Assign(const TRef<INamedProperty>& source) {
  if (!source) {
    fName.clear();
    fLabel.clear();
    fValue.Clear();
    fFlags = 0;
    return;
  }
  fName = source->GetName();
  fLabel = source->GetLabel();
  fValue = source->GetValue();
  fFlags = source->GetFlags();
}

TNamedProperties::~TNamedProperties() = default;

TNamedProperty* TNamedProperties::Find(const std::string& name) const {
  // The first match wins: with two entries named "a", Exists, Get and Set see the one added
  // earlier.
  for (TNamedProperty* p : fList)
    if (p->GetName() == name) return p;
  return nullptr;
}

void TNamedProperties::Assign(const TRef<INamedProperties>& other) {
  // Must come before Clear, or assigning a list to itself would empty it.
  if (other.get() == static_cast<INamedProperties*>(this)) return;
  Clear();
  if (!other) return;
  const int32_t count = other->Count();
  for (int32_t i = 0; i < count; ++i) fList.AddSelf(New<TNamedProperty>())->Assign(other->Get(i));
}

TRef<INamedProperty> TNamedProperties::Add(const std::string& name, const Variant& value, const std::string& label) {
  TNamedProperty* p = fList.AddSelf(New<TNamedProperty>());
  p->SetName(name);
  p->SetValue(value);
  p->SetLabel(label);
  return TRef<INamedProperty>(p);
}

void TNamedProperties::Set(const std::string& name, const TRef<INamedProperty>& property) {
  if (!property) throw EArgumentException("TNamedProperties.Set: the property is nil");
  TNamedProperty* p = Find(name);
  if (!p) {
    p = fList.AddSelf(New<TNamedProperty>());
    p->SetName(name);
    p->SetValue(property->GetValue());
  }
  // The name is copied too: Set("a", p) with p named "b" leaves an entry "b", and a later lookup
  // of "a" passes it by.
  p->Assign(property);
}

void TNamedProperties::FromString(const std::string& text) {
  // Read into a fresh list first, so that bad input leaves this one unchanged.
  TRef<TNamedProperties> read = MakeRef<TNamedProperties>();
  StringToObject(text, read.get(), kJSONTextReadOptions, false);
  Clear();
  // The entries move over without being copied.
  fList.List().swap(read->fList.List());
}

std::string TNamedProperties::ToString() {
  return ObjectToString(this, kJSONTextOptions);
}

}  // namespace kestrova
