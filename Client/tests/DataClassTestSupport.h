// DataClassTestSupport.h - what the data-class tests share: the definition files of the build
// copied into the test's program folder, a session logged in over the recording fake, the class of
// classes built from them, a class list and an attachment list of the tests' own in the session's
// slots, and class records made from a few values.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Client.DataClass.h"
#include "Client.DataClassDependency.h"
#include "Common.ClassDefinition.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Types.h"
#include "DataRecordsTestSupport.h"
#include "FakeStorage.h"

namespace kestrova::test {

//! The definition files the client reads.
inline const std::vector<std::string> kDefinitionFiles = {"$class.def", "$data.def", "$grantee.def", "$local.def",
                                                          "dependencys.fields", "storages.fields"};

//! The folder of the running test program, where the build put the definition files.
inline std::string BuildDefinitionDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/";
}

//! A class list with GetByName by exact name, as the session's list answers.
class TTestClasses : public TInterfacedObject, public IDataClasses {
public:
  std::vector<TRef<IDataClass>> List;
  int32_t Count() override { return static_cast<int32_t>(List.size()); }
  TRef<IDataClass> Get(int32_t index) override { return List.at(static_cast<size_t>(index)); }
  TRef<IDataClass> GetByID(const std::string& id) override {
    for (const TRef<IDataClass>& c : List)
      if (IsGuidEqual(c->GetID(), id)) return c;
    return {};
  }
  TRef<IDataClass> GetByName(const std::string& name) override {
    for (const TRef<IDataClass>& c : List)
      if (c->GetName() == name) return c;
    return {};
  }
};

//! An attachment of a storage to a class, as the session's attachment list holds them.
class TTestAttachment : public TFakeStorage, public IDataClassStorageAttachment {
public:
  TTestAttachment(std::string classID, std::string id, std::string name, TStorageType type, bool active = true)
      : TFakeStorage(std::move(id), std::move(name), type), ClassID(std::move(classID)) {
    Active = active;
  }
  std::string ClassID;
  std::string GetDataClassID() override { return ClassID; }
};

//! A logged-in session with the definition files in its program folder and the class of classes.
class DataClassTest : public DataRecordsTest {
protected:
  void SetUp() override {
    DataRecordsTest::SetUp();
    InstallDefinitions(Environment().ApplicationDir(), kDefinitionFiles);
    LogIn();
    fEgg = TDataClass::CreateChickenEggDataClass(fSession.get());
    fClasses = MakeRef<TTestClasses>();
    fSession->SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(fClasses.get()));
  }
  void TearDown() override {
    fClasses = nullptr;
    fEgg = nullptr;
    DataRecordsTest::TearDown();
  }

  //! Copies the named definition files of the build into folder.
  static void InstallDefinitions(const std::string& folder, const std::vector<std::string>& files) {
    std::filesystem::create_directories(folder);
    for (const std::string& file : files)
      std::filesystem::copy_file(BuildDefinitionDir() + file, folder + file,
                                 std::filesystem::copy_options::overwrite_existing);
  }

  //! A class record of the class of classes with these values, saved (unmodified) unless asked,
  //! entered in the session's class list when listed.
  TRef<TDataClass> NewClass(const std::string& name, int32_t flags, const std::string& base = {},
                            const std::string& id = "C0000000000000000000000000000001", bool saved = true,
                            bool listed = true) {
    TRef<TRecord> record = fEgg->CreateRecord();
    TRef<TDataClass> dataClass(dynamic_cast<TDataClass*>(record.get()));
    Put(dataClass, "ID", Variant(id));
    Put(dataClass, "NAME", Variant(name));
    Put(dataClass, "FLAGS", Variant(flags));
    Put(dataClass, "BASE", base.empty() ? Variant::Null() : Variant(base));
    // The test's user may do everything with the class and its records, as its creator.
    dataClass->SetAcl("anna:Full");
    // An empty definition sets no field (and starts no edit); its name follows.
    TClassDefinition definition;
    dataClass->SetDefinition(&definition);
    dataClass->GetDefinition()->SetName(name);
    if (saved) dataClass->SetModified(false);
    if (listed) fClasses->List.push_back(TRef<IDataClass>(dataClass.get()));
    return dataClass;
  }

  //! The description of the EClientError that call raises; fails when it raises none.
  template <class F>
  static EClientError ClientErrorOf(F&& call) {
    try {
      call();
    } catch (const EClientError& e) {
      return e;
    }
    ADD_FAILURE() << "no EClientError";
    return EClientError("", "", -1, esError, "none raised");
  }

  TRef<TDataClass> fEgg;
  TRef<TTestClasses> fClasses;
};

}  // namespace kestrova::test
