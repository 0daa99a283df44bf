// FakeServerDataClasses.h - a data-class registry for the server's tests: TFakeServerDataClasses
// keeps TFakeDataClass entries in order and runs a hook for Init.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Common.Classes.Base.h"
#include "Server.Interfaces.h"

namespace kestrova {

//! A data-class registry over a vector: Add appends a TFakeDataClass (its id is kept in the
//! fake's ID), Edit renames, Delete removes, Init runs OnInit (when set), which may add classes
//! or raise. GetByID compares exactly, GetByName without regard to letter case.
class TFakeServerDataClasses : public TInterfacedObject, public IServerDataClasses {
public:
  TFakeServerDataClasses() = default;
  ~TFakeServerDataClasses() override;

  std::function<void(TFakeServerDataClasses& self)> OnInit;

  int32_t Count() override { return static_cast<int32_t>(fList.size()); }
  TRef<IDataClass> Get(int32_t index) override { return fList.at(static_cast<size_t>(index)); }
  TRef<IDataClass> GetByID(const std::string& id) override;
  TRef<IDataClass> GetByName(const std::string& name) override;
  TRef<IDataClass> Add(const std::string& id, const std::string& baseClassName, const std::string& className,
                       const std::string& label, int32_t flags, TStream* definition) override;
  TRef<IDataClass> Edit(const std::string& id, const std::string& baseClassName, const std::string& className,
                        const std::string& label, int32_t flags, TStream* definition) override;
  void Delete(const std::string& id) override;
  void Init() override;

private:
  std::vector<TRef<IDataClass>> fList;
};

}  // namespace kestrova
