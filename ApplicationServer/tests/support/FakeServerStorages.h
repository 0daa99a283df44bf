// FakeServerStorages.h - a storage registry for the server's tests: TFakeServerStorages keeps
// its storages in order, adds a fake system storage, and loads the storages it is given.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Common.Classes.Base.h"
#include "Server.Interfaces.h"

namespace kestrova {

//! A storage registry over a vector. AddSystemStorage appends a TFakeStorage with the 32-zero
//! identifier named "SYSTEM"; Init runs OnInit (when set), which may append storages or raise.
//! Names compare without regard to letter case.
class TFakeServerStorages : public TInterfacedObject, public IServerStorages {
public:
  TFakeServerStorages() = default;
  ~TFakeServerStorages() override;

  std::function<void(TFakeServerStorages& self)> OnInit;

  int32_t Count() override { return static_cast<int32_t>(fList.size()); }
  TRef<IStorage> Get(int32_t index) override { return fList.at(static_cast<size_t>(index)); }
  TRef<IStorage> GetByID(const std::string& id) override;
  TRef<IStorage> GetByName(const std::string& name) override;
  TRef<IStorages> GetByType(TStorageType type) override;
  TRef<IStorage> Add() override;
  TRef<IStorage> Append(const TRef<IStorage>& storage) override;
  void Delete(const TRef<IStorage>& storage) override;
  std::vector<TRef<IStorage>> ToArray() override { return fList; }
  std::vector<TRef<IStorage>> Filter(const std::function<bool(const TRef<IStorage>&)>& predicate) override;
  void Init() override;
  TRef<IStorage> AddSystemStorage() override;
  bool HasOracleStorage() override { return false; }

private:
  std::vector<TRef<IStorage>> fList;
};

}  // namespace kestrova
