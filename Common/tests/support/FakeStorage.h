// FakeStorage.h - storages for tests: TFakeStorage implements IStorage over plain fields, and
// TFakeStorages implements IStorages as an ordered list of storages.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Interfaces.DataClasses.h"

namespace kestrova {

//! A storage with settable fields and no data or file storage behind it; Save and Delete raise
//! ENotImplemented.
class TFakeStorage : public TInterfacedObject, public IStorage {
public:
  //! A storage of that identifier, name and type ("W" working, "A" archive ...).
  TFakeStorage(std::string id, std::string name, TStorageType type = 'W');
  ~TFakeStorage() override;

  // Settable values.
  std::string ID;
  std::string Name;
  std::string Label;
  std::string Description;
  TStorageType Type;
  std::string Options;
  TDateTime ArchivalPeriodStart = 0;
  TDateTime ArchivalPeriodEnd = 0;
  bool Active = true;
  bool Valid = true;
  bool Operational = true;
  bool ReplicateGrantees = false;
  bool ReadOnly = false;
  bool System = false;
  TRef<IDataStorage> DataStorage;
  TRef<IFileStorage> FileStorage;

  std::string GetID() override { return ID; }
  std::string GetName() override { return Name; }
  void SetName(const std::string& name) override { Name = name; }
  std::string GetLabel() override { return Label; }
  void SetLabel(const std::string& label) override { Label = label; }
  std::string GetDescripiton() override { return Description; }
  void SetDescripiton(const std::string& description) override { Description = description; }
  TStorageType GetType() override { return Type; }
  void SetType(TStorageType type) override { Type = type; }
  std::string GetOptions() override { return Options; }
  void SetOptions(const std::string& options) override { Options = options; }
  TDateTime GetArchivalPeriodStart() override { return ArchivalPeriodStart; }
  void SetArchivalPeriodStart(TDateTime start) override { ArchivalPeriodStart = start; }
  TDateTime GetArchivalPeriodEnd() override { return ArchivalPeriodEnd; }
  void SetArchivalPeriodEnd(TDateTime end) override { ArchivalPeriodEnd = end; }
  bool GetActive() override { return Active; }
  void SetActive(bool active) override { Active = active; }
  bool GetIsValid() override { return Valid; }
  bool GetIsOperational() override { return Operational; }
  TRef<IDataStorage> GetDataStorage() override { return DataStorage; }
  TRef<IFileStorage> GetFileStorage() override { return FileStorage; }
  bool GetReplicateGrantees() override { return ReplicateGrantees; }
  void SetReplicateGrantees(bool replicate) override { ReplicateGrantees = replicate; }
  bool GetReadonly() override { return ReadOnly; }
  void SetReadonly(bool readOnly) override { ReadOnly = readOnly; }
  bool GetIsSystem() override { return System; }
  void Save() override;
  void Delete() override;
};

//! An ordered list of storages. Add makes a new working storage without identifier; Append adds a
//! storage as it is; names and identifiers compare without regard to letter case.
class TFakeStorages : public TInterfacedObject, public virtual IStorages {
public:
  TFakeStorages() = default;
  //! A list of these storages, in order.
  explicit TFakeStorages(std::vector<TRef<IStorage>> storages) : fList(std::move(storages)) {}
  ~TFakeStorages() override;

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

private:
  std::vector<TRef<IStorage>> fList;
};

}  // namespace kestrova
