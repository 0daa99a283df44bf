// FakeDependency.cpp - the dependency fakes.
#include "FakeDependency.h"

#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

// The class name is copied once here, so renaming refClass later does not change RefClassName; a
// null refClass leaves it empty.
TFakeDependency::TFakeDependency(TDataClassTypes::DependencyType type, const TRef<IDataClass>& refClass,
                                 std::string refField, std::string jsName)
    : Type(type),
      RefClass(refClass),
      RefClassName(refClass ? refClass->GetName() : std::string()),
      RefField(std::move(refField)),
      JSName(std::move(jsName)) {}

// RefClass stays null here, so GetRefDataClassObject returns null while GetRefDataClass still
// answers.
TFakeDependency::TFakeDependency(TDataClassTypes::DependencyType type, std::string refClassName, std::string refField)
    : Type(type), RefClassName(std::move(refClassName)), RefField(std::move(refField)) {}

TFakeDependency::~TFakeDependency() = default;

void TFakeDependency::Save() { throw ENotImplemented("TFakeDependency.Save is not faked"); }

TFakeDependencies::~TFakeDependencies() = default;

TFakeDependency* TFakeDependencies::Add(TRef<TFakeDependency> dependency) {
  // The list keeps its own reference, which keeps the returned plain pointer usable.
  fList.push_back(TRef<IDataClassDependency>(dependency.get()));
  return dependency.get();
}

// GetName joins class and field at each call, so "customer-id" finds "Customer" plus "ID"; the
// first match wins, and no match gives null.
TRef<IDataClassDependency> TFakeDependencies::GetByName(const std::string& name) {
  for (const TRef<IDataClassDependency>& d : fList)
    if (SameText(d->GetName(), name)) return d;
  return nullptr;
}

}  // namespace kestrova
