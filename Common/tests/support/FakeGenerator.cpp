// FakeGenerator.cpp - the generator fakes.
#include "FakeGenerator.h"

#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

TFakeGenerator::~TFakeGenerator() = default;

Variant TFakeGenerator::NextValue() { throw ENotImplemented("TFakeGenerator.NextValue is not faked"); }

TFakeGenerators::~TFakeGenerators() = default;

TFakeGenerator* TFakeGenerators::Add(TRef<TFakeGenerator> generator) {
  // The list's own reference keeps the returned pointer valid after the parameter is gone.
  fList.push_back(TRef<IGenerator>(generator.get()));
  return generator.get();
}

// Identifiers start empty, so searching for an empty one returns the first generator whose ID was
// not set.
TRef<IGenerator> TFakeGenerators::GetByID(const std::string& id) {
  for (const TRef<IGenerator>& g : fList)
    if (SameText(g->GetID(), id)) return g;
  return nullptr;
}

// With duplicate names the earliest added generator wins; no match gives null.
TRef<IGenerator> TFakeGenerators::GetByName(const std::string& name) {
  for (const TRef<IGenerator>& g : fList)
    if (SameText(g->GetName(), name)) return g;
  return nullptr;
}

}  // namespace kestrova
