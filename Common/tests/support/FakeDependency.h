// FakeDependency.h - dependencies between data classes for tests: TFakeDependency implements
// IDataClassDependency over plain fields, TFakeDependencies implements IDataClassDependencies as
// an ordered list.
#pragma once

#include <string>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Interfaces.DataClasses.h"

namespace kestrova {

//! A dependency with settable fields; Save raises ENotImplemented.
class TFakeDependency : public TInterfacedObject, public IDataClassDependency {
public:
  //! A dependency of that type on refClass (its name is RefDataClass), through refField.
  TFakeDependency(TDataClassTypes::DependencyType type, const TRef<IDataClass>& refClass, std::string refField,
                  std::string jsName = {});
  //! The same for a referenced class known only by name.
  TFakeDependency(TDataClassTypes::DependencyType type, std::string refClassName, std::string refField);
  ~TFakeDependency() override;

  // Settable values.
  TDataClassTypes::DependencyType Type;
  TRef<IDataClass> RefClass;
  std::string RefClassName;
  std::string RefField;
  std::string JSName;
  std::string Label;
  std::string SrcClass;
  std::string SrcField;
  int32_t Position = 0;

  std::string GetJSName() override { return JSName; }
  void SetJSName(const std::string& name) override { JSName = name; }
  std::string GetName() override { return RefClassName + "-" + RefField; }
  std::string GetLabel() override { return Label; }
  void SetLabel(const std::string& label) override { Label = label; }
  void SetPosition(int32_t position) override { Position = position; }
  int32_t GetPosition() override { return Position; }
  std::string GetSrcDataClass() override { return SrcClass; }
  std::string GetSrcField() override { return SrcField; }
  void SetSrcField(const std::string& field) override { SrcField = field; }
  TRef<IDataClass> GetRefDataClassObject() override { return RefClass; }
  std::string GetRefDataClass() override { return RefClassName; }
  void SetRefDataClass(const std::string& name) override { RefClassName = name; }
  std::string GetRefField() override { return RefField; }
  void SetRefField(const std::string& field) override { RefField = field; }
  TDataClassTypes::DependencyType GetType() override { return Type; }
  void SetType(TDataClassTypes::DependencyType type) override { Type = type; }
  void Save() override;
};

//! An ordered list of dependencies; names compare without regard to letter case.
class TFakeDependencies : public TInterfacedObject, public IDataClassDependencies {
public:
  TFakeDependencies() = default;
  ~TFakeDependencies() override;

  //! Appends a dependency and returns it.
  TFakeDependency* Add(TRef<TFakeDependency> dependency);

  int32_t Count() override { return static_cast<int32_t>(fList.size()); }
  TRef<IDataClassDependency> Get(int32_t index) override { return fList.at(static_cast<size_t>(index)); }
  TRef<IDataClassDependency> GetByName(const std::string& name) override;

private:
  std::vector<TRef<IDataClassDependency>> fList;
};

}  // namespace kestrova
