// FakeServerStorages.cpp - the fake storage registry.
#include "FakeServerStorages.h"

#include <algorithm>

#include "Common.Rtl.StringList.h"
#include "FakeStorage.h"

namespace kestrova {

TFakeServerStorages::~TFakeServerStorages() = default;

TRef<IStorage> TFakeServerStorages::GetByID(const std::string& id) {
  for (const TRef<IStorage>& s : fList)
    if (SameText(s->GetID(), id)) return s;
  return {};
}

TRef<IStorage> TFakeServerStorages::GetByName(const std::string& name) {
  for (const TRef<IStorage>& s : fList)
    if (SameText(s->GetName(), name)) return s;
  return {};
}

TRef<IStorages> TFakeServerStorages::GetByType(TStorageType type) {
  TRef<TFakeServerStorages> list = MakeRef<TFakeServerStorages>();
  for (const TRef<IStorage>& s : fList)
    if (s->GetType() == type) list->Append(s);
  return TRef<IStorages>(list.get());
}

TRef<IStorage> TFakeServerStorages::Add() { return Append(TRef<IStorage>(MakeRef<TFakeStorage>("", "").get())); }

TRef<IStorage> TFakeServerStorages::Append(const TRef<IStorage>& storage) {
  fList.push_back(storage);
  return storage;
}

void TFakeServerStorages::Delete(const TRef<IStorage>& storage) {
  fList.erase(std::remove(fList.begin(), fList.end(), storage), fList.end());
}

std::vector<TRef<IStorage>> TFakeServerStorages::Filter(const std::function<bool(const TRef<IStorage>&)>& predicate) {
  std::vector<TRef<IStorage>> out;
  for (const TRef<IStorage>& s : fList)
    if (predicate(s)) out.push_back(s);
  return out;
}

void TFakeServerStorages::Init() {
  if (OnInit) OnInit(*this);
}

TRef<IStorage> TFakeServerStorages::AddSystemStorage() {
  TRef<TFakeStorage> system = MakeRef<TFakeStorage>("00000000000000000000000000000000", "SYSTEM");
  system->System = true;
  return Append(TRef<IStorage>(system.get()));
}

}  // namespace kestrova
