// FakeServerStorages.cpp - the fake storage registry.
#include "FakeServerStorages.h"

namespace kestrova {

TFakeServerStorages::~TFakeServerStorages() = default;

void TFakeServerStorages::Init() {
  if (OnInit) OnInit(*this);
}

TRef<IStorage> TFakeServerStorages::AddSystemStorage() {
  TRef<TFakeStorage> system = MakeRef<TFakeStorage>("00000000000000000000000000000000", "SYSTEM");
  // Set before the storage joins the list, so whoever reads the list never meets it without its
  // system mark.
  system->System = true;
  return Append(TRef<IStorage>(system.get()));
}

}  // namespace kestrova
