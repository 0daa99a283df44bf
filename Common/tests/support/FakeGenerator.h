// FakeGenerator.h - sequence generators for tests: TFakeGenerator implements IGenerator over plain
// fields (the client keeps them as records with "NAME" and "CODE"), TFakeGenerators implements
// IGenerators as an ordered list.
#pragma once

#include <string>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Interfaces.Generators.h"

namespace kestrova {

//! A generator with settable fields; NextValue raises ENotImplemented.
class TFakeGenerator : public TInterfacedObject, public IGenerator {
public:
  //! A generator of that name and script code.
  explicit TFakeGenerator(std::string name, std::string code = {}) : Name(std::move(name)), Code(std::move(code)) {}
  ~TFakeGenerator() override;

  // Settable values.
  std::string ID;
  std::string Name;
  std::string Code;
  int32_t Start = 1;
  int32_t Increment = 1;

  std::string GetID() override { return ID; }
  std::string GetName() override { return Name; }
  void SetName(const std::string& name) override { Name = name; }
  std::string GetCode() override { return Code; }
  void SetCode(const std::string& code) override { Code = code; }
  int32_t GetStart() override { return Start; }
  void SetStart(int32_t start) override { Start = start; }
  int32_t GetIncrement() override { return Increment; }
  void SetIncrement(int32_t increment) override { Increment = increment; }
  Variant NextValue() override;
};

//! An ordered list of generators; names and identifiers compare without regard to letter case.
class TFakeGenerators : public TInterfacedObject, public IGenerators {
public:
  TFakeGenerators() = default;
  ~TFakeGenerators() override;

  //! Appends a generator and returns it.
  TFakeGenerator* Add(TRef<TFakeGenerator> generator);

  int32_t Count() override { return static_cast<int32_t>(fList.size()); }
  TRef<IGenerator> Get(int32_t index) override { return fList.at(static_cast<size_t>(index)); }
  TRef<IGenerator> GetByID(const std::string& id) override;
  TRef<IGenerator> GetByName(const std::string& name) override;

private:
  std::vector<TRef<IGenerator>> fList;
};

}  // namespace kestrova
