// FakeStorage.cpp - the storage fakes.
#include "FakeStorage.h"

#include <algorithm>

#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

TFakeStorage::TFakeStorage(std::string id, std::string name, TStorageType type)
    : ID(std::move(id)), Name(std::move(name)), Type(type) {}

TFakeStorage::~TFakeStorage() = default;

void TFakeStorage::Save() { throw ENotImplemented("TFakeStorage.Save is not faked"); }

void TFakeStorage::Delete() { throw ENotImplemented("TFakeStorage.Delete is not faked"); }

TFakeStorages::~TFakeStorages() = default;

TRef<IStorage> TFakeStorages::GetByID(const std::string& id) {
  for (const TRef<IStorage>& s : fList)
    if (SameText(s->GetID(), id)) return s;
  return {};
}

TRef<IStorage> TFakeStorages::GetByName(const std::string& name) {
  for (const TRef<IStorage>& s : fList)
    if (SameText(s->GetName(), name)) return s;
  return {};
}

TRef<IStorages> TFakeStorages::GetByType(TStorageType type) {
  return TRef<IStorages>(MakeRef<TFakeStorages>(Filter([type](const TRef<IStorage>& s) { return s->GetType() == type; })).get());
}

TRef<IStorage> TFakeStorages::Add() { return Append(TRef<IStorage>(MakeRef<TFakeStorage>("", "").get())); }

TRef<IStorage> TFakeStorages::Append(const TRef<IStorage>& storage) {
  fList.push_back(storage);
  return storage;
}

void TFakeStorages::Delete(const TRef<IStorage>& storage) {
  auto it = std::find_if(fList.begin(), fList.end(), [&](const TRef<IStorage>& s) { return s.get() == storage.get(); });
  if (it != fList.end()) fList.erase(it);
}

std::vector<TRef<IStorage>> TFakeStorages::Filter(const std::function<bool(const TRef<IStorage>&)>& predicate) {
  std::vector<TRef<IStorage>> result;
  for (const TRef<IStorage>& s : fList)
    if (predicate(s)) result.push_back(s);
  return result;
}

}  // namespace kestrova
