// FakeServerStorages.h - a storage registry for the server's tests: TFakeServerStorages is the
// ordered list of TFakeStorages that adds a fake system storage and loads the storages it is
// given.
#pragma once

#include <functional>

#include "FakeStorage.h"
#include "Server.Interfaces.h"

namespace kestrova {

//! A storage registry: AddSystemStorage appends a TFakeStorage with the 32-zero identifier named
//! "SYSTEM"; Init runs OnInit (when set), which may append storages or raise.
class TFakeServerStorages : public TFakeStorages, public IServerStorages {
public:
  TFakeServerStorages() = default;
  ~TFakeServerStorages() override;

  std::function<void(TFakeServerStorages& self)> OnInit;

  void Init() override;
  TRef<IStorage> AddSystemStorage() override;
  bool HasOracleStorage() override { return false; }
};

}  // namespace kestrova
