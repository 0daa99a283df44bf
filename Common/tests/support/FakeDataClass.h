// FakeDataClass.h - a data class for tests: TFakeDataClass implements IDataClass over plain
// fields and an owned class definition, and builds its normalized fields and available rights
// the way the client's and the server's data classes do.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.Classes.Base.h"
#include "Common.Interfaces.DataClasses.h"
#include "Common.Interfaces.Generators.h"
#include "Common.Security.h"

namespace kestrova {

//! A data class with settable fields.
//! - The flags follow the class record's bits: IsDocumentClass bit 9, HasSecurity 10,
//!   IsMonitoredUserAccess 12, IsCustomClass 13, IsMemoryClass 14, HasDetails 15; the other
//!   Boolean answers are plain fields.
//! - GetRootClass follows the base classes; IsSystemClass holds for names beginning "SYS$" or "LOG$".
//! - The definition belongs to the class (fill it through Definition()); GetFields is its field
//!   list; GetNormalizedFields builds CreateNormalizedFields(this, true) on first call and holds it.
//! - AvailableRights are the definition's "rights" when it has any, else TRightInfos::Init of the
//!   class, made on first call.
//! - CheckRightSilent answers from the settable Granted rights (an undefined right counts as
//!   granted when asked so); CheckRight and CheckAnyRight raise when refused.
//! - As IDataClassRecords it gives the positions of the system fields in the normalized fields
//!   by their column names (the hash only with RecordIntegrity) and Granted as the class record's
//!   effective rights.
//! - Storages, dependencies, icons and Save are not faked: the getters give what was set (nil by
//!   default), Save raises ENotImplemented; GetStorageByName looks in the working storages, then
//!   in the archive storages.
//! - AddField and AddLookup fill field lists in one call; a lookup made so has its looked-up class
//!   resolved, as the client and the server do before they query through it.
class TFakeDataClass : public TInterfacedObject, public IDataClass, public IDataClassRecords {
public:
  //! The flag bits.
  static constexpr int32_t kDocumentClass = 1 << 9;
  static constexpr int32_t kHasSecurity = 1 << 10;
  static constexpr int32_t kMonitoredUserAccess = 1 << 12;
  static constexpr int32_t kCustomClass = 1 << 13;
  static constexpr int32_t kMemoryClass = 1 << 14;
  static constexpr int32_t kHasDetails = 1 << 15;

  //! A class of that name (also the definition's name), label and flags.
  explicit TFakeDataClass(const std::string& name, const std::string& label = {}, int32_t flags = 0);
  ~TFakeDataClass() override;

  //! The definition, to fill.
  TClassDefinition& Definition() noexcept { return *fDefinition; }
  //! Appends a data field of that name and type to the definition's fields.
  TClassField* AddField(const std::string& name,
                        TDataClassField::DataType dataType = TDataClassField::DataType::dtVarString) {
    return AddField(*fDefinition->GetFields(), name, dataType);
  }
  //! Appends a lookup by reference into lookedUp (resolved: its class object is set) to the
  //! definition's fields.
  TClassField* AddLookup(const std::string& name, const TRef<IDataClass>& lookedUp, const std::string& keyField = "ID") {
    return AddLookup(*fDefinition->GetFields(), name, lookedUp, keyField);
  }
  //! The same on any field list (a lookup's shown fields, say).
  static TClassField* AddField(TClassFields& fields, const std::string& name,
                               TDataClassField::DataType dataType = TDataClassField::DataType::dtVarString);
  //! The same on any field list; the list keeps only a plain pointer to lookedUp.
  static TClassField* AddLookup(TClassFields& fields, const std::string& name, const TRef<IDataClass>& lookedUp,
                                const std::string& keyField = "ID");
  //! Sets the base class (and its name).
  void SetBaseClass(const TRef<IDataClass>& base);
  //! Forgets the normalized fields and the available rights, so the next call builds them again.
  void Reset();

  // Settable values.
  int32_t Index = 0;
  std::string ID;
  std::string JSName;
  std::string Label;
  std::string Description;
  int32_t Flags = 0;
  std::string Category;
  std::string IconName;
  std::string AttributesLayoutCode;
  std::string Script;
  bool Files = false;
  bool RecordIntegrity = false;
  bool FileIntegrity = false;
  bool LoggingChanges = false;
  bool DontCheck = false;
  bool FilesCompressed = false;
  bool FilesEncrypted = false;
  TRights Granted;
  TRef<IDataClass> LogClass;
  TRef<IIcon> Icon;
  TRef<IDataClassDependencies> ClassesDependOnMe;
  TRef<IDataClassDependencies> IDependOnClasses;
  TRef<IStorage> PrimaryStorage;
  TRef<IStorages> WorkingStorages;
  TRef<IStorages> ArchiveStorages;

  // IDataClass
  int32_t GetIndex() override { return Index; }
  std::string GetBaseClassName() override { return fBaseClassName; }
  TRef<IDataClass> GetBaseClass() override { return fBaseClass; }
  TRef<IDataClass> GetRootClass() override;
  TRef<IDataClass> GetLogClass() override { return LogClass; }
  std::string GetID() override { return ID; }
  std::string GetName() override { return fName; }
  std::string GetJSName() override { return JSName; }
  std::string GetLabel() override { return Label; }
  std::string GetDescription() override { return Description; }
  int32_t GetFlags() override { return Flags; }
  std::string GetCategory() override { return Category; }
  std::string GetIconName() override { return IconName; }
  TRef<IIcon> GetIcon() override { return Icon; }
  TClassDefinition* GetDefinition() override { return fDefinition.get(); }
  std::string GetAttributesLayoutCode() override { return AttributesLayoutCode; }
  std::string GetScript() override { return Script; }
  TClassFields* GetFields() override { return fDefinition->GetFields(); }
  TClassFields* GetNormalizedFields() override;
  TRef<IDataClassDependencies> GetClassesDependOnMe() override { return ClassesDependOnMe; }
  TRef<IDataClassDependencies> GetIDependOnClasses() override { return IDependOnClasses; }
  TRef<IStorage> GetPrimaryStorage() override { return PrimaryStorage; }
  TRef<IStorages> GetWorkingStorages() override { return WorkingStorages; }
  TRef<IStorages> GetArchiveStorages() override { return ArchiveStorages; }
  TRef<IStorages> GetStoragesByNames(const std::vector<std::string>& names) override;
  TRef<IStorage> GetStorageByName(const std::string& name) override;
  bool HasFiles() override { return Files; }
  bool IsDocumentClass() override { return (Flags & kDocumentClass) != 0; }
  bool HasSecurity() override { return (Flags & kHasSecurity) != 0; }
  bool HasRecordIntegrity() override { return RecordIntegrity; }
  bool HasFileIntegrity() override { return FileIntegrity; }
  bool IsMemoryClass() override { return (Flags & kMemoryClass) != 0; }
  bool IsCustomClass() override { return (Flags & kCustomClass) != 0; }
  bool IsLoggingChanges() override { return LoggingChanges; }
  bool IsMonitoredUserAccess() override { return (Flags & kMonitoredUserAccess) != 0; }
  bool DontCheckSQL() override { return DontCheck; }
  bool HasDetails() override { return (Flags & kHasDetails) != 0; }
  bool IsFilesCompressed() override { return FilesCompressed; }
  bool IsFilesEncrypted() override { return FilesEncrypted; }
  bool IsSystemClass() override;
  void Save() override;
  bool CheckRightSilent(const std::string& right, bool ignoreUnknownRights) override;
  bool CheckRight(const std::string& right, bool ignoreUnknownRights) override;
  bool CheckAnyRight(const std::vector<std::string>& rights, bool ignoreUnknownRights) override;
  TRightInfos* AvailableRights() override;
  std::string EditorApp() override { return fDefinition->GetEditorApp(); }
  std::string EffectiveEditorApp() override { return fDefinition->GetEditorApp(); }
  std::string SearchApp() override { return fDefinition->GetSearchApp(); }
  std::string EffectiveSearchApp() override { return fDefinition->GetSearchApp(); }

  // IDataClassRecords
  int32_t SystemFieldIndex(TSystemField field) override;
  TRights ClassEffectiveRights() override { return Granted; }

private:
  std::string fName;
  std::string fBaseClassName;
  TRef<IDataClass> fBaseClass;
  std::unique_ptr<TClassDefinition> fDefinition;
  TClassFields* fNormalizedFields = nullptr;
  TRef<TRightInfos> fAvailableRights;
};

}  // namespace kestrova
