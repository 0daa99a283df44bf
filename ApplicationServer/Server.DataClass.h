// Server.DataClass.h - module Server.DataClass: the node's data classes in memory. TDataClasses is
// the registry the server object makes at its start and fills from the system database; each entry
// is a TDataClass with its definition, its working and archive storages (TDataClassStorages), its
// dependencies (TDataClassDependencies of TDataClassDependency) and the rights it offers. What only
// a client shows (script, layout, icon, category, description) and the client's own rights checks
// raise on the server: the session checks rights.
//
// Loading: definitions, dependencies, normalized fields, available rights and the log class are
// read on first use, each once per class, and kept until the class is changed or reset.
//
// Locks, in this order only: a class's load lock (fSync, recursive), then the registry's lock
// (recursive reader/writer: lookups read, Add, Delete and Init write), then a class's field lock
// and a storage list's lock, which are leaves: nothing is called while they are held. So a lazy
// load may look classes up, and a lookup never waits for a load. Edit finds the class under the
// registry's lock and changes it after letting go of it.
//
// Lifetimes: a class holds its base and log class counted; the registry drops those links when it
// removes a class and when it goes, so that no cycle outlives it. Lookup fields point at their
// classes uncounted; the registry keeps the classes it removed until it goes, so that no such
// pointer dangles while it lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Interfaces.Data.h"
#include "Common.Interfaces.DataClasses.h"
#include "Common.Interfaces.Generators.h"
#include "Common.Rtl.ThreadList.h"
#include "Server.Export.h"
#include "Server.Interfaces.h"

namespace kestrova {

class TClassDefinition;
class TClassFields;
class TDataClasses;
class TDataClassDependencies;
class TRightInfos;

//! The identifier and name of the bootstrap class of every record.
inline constexpr const char* kDataClassSysDataID = "00000000000000000000000000000002";
inline constexpr const char* kDataClassSysDataName = "SYS$DATA";
//! The identifier and name of the class of the data classes.
inline constexpr const char* kDataClassSysClassID = "00000000000000000000000000000000";
inline constexpr const char* kDataClassSysClassName = "SYS$CLASS";
//! The log class of a class whose definition names none.
inline constexpr const char* kDefaultLogClassName = "LOG$DEFAULT";

//! The storages of a data class, in the order they were appended (IStorages).
class KS_SERVER_API TDataClassStorages : public TInterfacedObject, public IStorages {
public:
  TDataClassStorages();
  ~TDataClassStorages() override;

  int32_t Count() override;
  TRef<IStorage> Get(int32_t index) override;
  //! The storage of exactly that identifier, or none.
  TRef<IStorage> GetByID(const std::string& id) override;
  //! The storage of exactly that name (letter case counts), or none.
  TRef<IStorage> GetByName(const std::string& name) override;
  //! A new list of the storages of that type, in order.
  TRef<IStorages> GetByType(TStorageType type) override;
  //! Raises: a class's storages are existing storages, appended with Append.
  TRef<IStorage> Add() override;
  //! Appends the storage and returns it.
  TRef<IStorage> Append(const TRef<IStorage>& storage) override;
  //! Removes that storage object.
  void Delete(const TRef<IStorage>& storage) override;
  std::vector<TRef<IStorage>> ToArray() override;
  std::vector<TRef<IStorage>> Filter(const std::function<bool(const TRef<IStorage>&)>& predicate) override;
  //! Sorts by the comparison (a negative result puts the left storage first; not stable).
  void Sort(const TComparison<TRef<IStorage>>& comparison);

private:
  TThreadInterfaceList<IStorage> fList;
};

//! One dependency of a data class on another: a lookup, a master-detail link or a base class.
class KS_SERVER_API TDataClassDependency : public TInterfacedObject, public IDataClassDependency {
public:
  //! A dependency of the class of the list (not counted) on a field of another class.
  TDataClassDependency(TDataClassDependencies* dependencies, const std::string& refDataClassName,
                       const std::string& fieldName, const std::string& refFieldName,
                       TDataClassTypes::DependencyType type);
  ~TDataClassDependency() override;

  std::string GetJSName() override;
  void SetJSName(const std::string& name) override;
  //! The referenced class name, "-" and the referenced field name.
  std::string GetName() override;
  std::string GetLabel() override;
  void SetLabel(const std::string& label) override;
  void SetPosition(int32_t position) override;
  int32_t GetPosition() override;
  //! The name of the class the list was made for.
  std::string GetSrcDataClass() override;
  std::string GetSrcField() override;
  void SetSrcField(const std::string& field) override;
  //! Raises: the server works with the referenced class's name.
  TRef<IDataClass> GetRefDataClassObject() override;
  std::string GetRefDataClass() override;
  void SetRefDataClass(const std::string& name) override;
  std::string GetRefField() override;
  void SetRefField(const std::string& field) override;
  TDataClassTypes::DependencyType GetType() override;
  void SetType(TDataClassTypes::DependencyType type) override;
  //! Does nothing: the data-class service writes dependencies.
  void Save() override {}

private:
  std::mutex fLock;
  std::string fLabel;
  std::string fJSName;
  std::string fDataClassName;
  std::string fFieldName;
  std::string fRefDataClassName;
  std::string fRefFieldName;
  TDataClassTypes::DependencyType fType;
  int32_t fPosition = 0;
  TDataClassDependencies* fDependencies;
};

//! The dependencies of one data class in one direction.
class KS_SERVER_API TDataClassDependencies : public TInterfacedObject, public IDataClassDependencies {
public:
  //! An empty list for the class of that name.
  explicit TDataClassDependencies(const std::string& dataClassName);
  ~TDataClassDependencies() override;

  int32_t Count() override;
  TRef<IDataClassDependency> Get(int32_t index) override;
  //! The first dependency of that name (letter case ignored), or none.
  TRef<IDataClassDependency> GetByName(const std::string& name) override;

  //! Appends a dependency and returns it.
  TRef<IDataClassDependency> Add(const std::string& refDataClassName, const std::string& fieldName,
                                 const std::string& refFieldName, TDataClassTypes::DependencyType type);
  //! Removes the dependencies of that name (letter case ignored).
  void DeleteByName(const std::string& name);
  //! Removes the dependencies on the class of that name (letter case ignored).
  void DeleteByClassName(const std::string& className);
  //! Empties the list, then adds one dependency per row: "REF_CLASS_NAME", "FIELD_NAME",
  //! "REF_FIELD_NAME" and "REF_TYPE" (a dependency type's number; another number raises
  //! EServerError and leaves the list empty).
  void Init(const TRef<IData>& data);
  //! The name of the class the list was made for.
  const std::string& DataClassName() const noexcept { return fDataClassName; }

private:
  const std::string fDataClassName;
  TThreadInterfaceList<IDataClassDependency> fList;
};

//! One data class of the node.
class KS_SERVER_API TDataClass : public TInterfacedObject, public IDataClass {
public:
  //! The flag bits of a class.
  static constexpr int32_t kHasFiles = 1 << 9;
  static constexpr int32_t kHasSecurity = 1 << 10;
  static constexpr int32_t kHasRecordIntegrity = 1 << 11;
  static constexpr int32_t kMonitoredUserAccess = 1 << 12;
  static constexpr int32_t kCustomClass = 1 << 13;
  static constexpr int32_t kMemoryClass = 1 << 14;
  static constexpr int32_t kHasDetails = 1 << 15;
  static constexpr int32_t kFilesCompressed = 1 << 16;
  static constexpr int32_t kFilesEncrypted = 1 << 17;
  static constexpr int32_t kHasFileIntegrity = 1 << 18;
  static constexpr int32_t kLoggingChanges = 1 << 19;
  static constexpr int32_t kDontCheckSQL = 1 << 21;

  //! A class of the server (which outlives it) in that registry (not counted), with empty storage
  //! lists, not yet in the registry (index -1).
  TDataClass(IksServer* server, TDataClasses* dataClasses);
  ~TDataClass() override;

  // ---- IDataClass -------------------------------------------------------------------------------
  int32_t GetIndex() override { return fIndex.load(); }
  std::string GetBaseClassName() override;
  TRef<IDataClass> GetBaseClass() override;
  //! The top of the base-class chain; the class itself when it has no base.
  TRef<IDataClass> GetRootClass() override;
  //! The definition's log class, else "LOG$DEFAULT"; resolved once.
  TRef<IDataClass> GetLogClass() override;
  std::string GetID() override;
  std::string GetName() override;
  std::string GetJSName() override;
  std::string GetLabel() override;
  std::string GetDescription() override;
  int32_t GetFlags() override { return fFlags.load(); }
  std::string GetCategory() override;
  std::string GetIconName() override;
  TRef<IIcon> GetIcon() override;
  //! The definition, read through the root session's metadata on first use (an empty definition
  //! when the class has none stored).
  TClassDefinition* GetDefinition() override;
  std::string GetAttributesLayoutCode() override;
  std::string GetScript() override;
  //! The definition's field list.
  TClassFields* GetFields() override;
  //! Built once from the class and its base classes, kept until ResetNormalizedFields.
  TClassFields* GetNormalizedFields() override;
  //! Read once through the root session's data-class service.
  TRef<IDataClassDependencies> GetClassesDependOnMe() override;
  TRef<IDataClassDependencies> GetIDependOnClasses() override;
  //! The first working storage (kept once found), or none.
  TRef<IStorage> GetPrimaryStorage() override;
  TRef<IStorages> GetWorkingStorages() override;
  TRef<IStorages> GetArchiveStorages() override;
  //! A new list: for each name in order the working storage of that name, else the archive one.
  TRef<IStorages> GetStoragesByNames(const std::vector<std::string>& names) override;
  //! The working storage of that name, else the archive one, else none.
  TRef<IStorage> GetStorageByName(const std::string& name) override;
  bool HasFiles() override { return Flag(kHasFiles); }
  bool IsDocumentClass() override { return Flag(kHasFiles); }
  bool HasSecurity() override { return Flag(kHasSecurity); }
  bool HasRecordIntegrity() override { return Flag(kHasRecordIntegrity); }
  bool HasFileIntegrity() override { return Flag(kHasFileIntegrity); }
  bool IsMemoryClass() override { return Flag(kMemoryClass); }
  bool IsCustomClass() override { return Flag(kCustomClass); }
  bool IsLoggingChanges() override { return Flag(kLoggingChanges); }
  bool IsMonitoredUserAccess() override { return Flag(kMonitoredUserAccess); }
  bool DontCheckSQL() override { return Flag(kDontCheckSQL); }
  bool HasDetails() override { return Flag(kHasDetails); }
  bool IsFilesCompressed() override { return Flag(kFilesCompressed); }
  bool IsFilesEncrypted() override { return Flag(kFilesEncrypted); }
  //! True for a name that begins with "SYS$" or "LOG$" (letter case counts).
  bool IsSystemClass() override;
  //! Does nothing: the data-class service writes classes.
  void Save() override {}
  bool CheckRightSilent(const std::string& right, bool ignoreUnknownRights) override;
  bool CheckRight(const std::string& right, bool ignoreUnknownRights) override;
  bool CheckAnyRight(const std::vector<std::string>& rights, bool ignoreUnknownRights) override;
  //! The definition's rights when it lists any, else the default rights of the class (made once).
  TRightInfos* AvailableRights() override;
  std::string EditorApp() override { return {}; }
  std::string EffectiveEditorApp() override { return {}; }
  std::string SearchApp() override { return {}; }
  std::string EffectiveSearchApp() override { return {}; }

  // ---- the registry's own operations --------------------------------------------------------------
  //! Drops the default rights, made again on next use.
  void ResetAvailableRights();
  //! Drops the normalized fields, built again on next use.
  void ResetNormalizedFields();
  void SetIndex(int32_t index) { fIndex.store(index); }
  void SetName(const std::string& name);
  //! Points every lookup of the fields, and of their lookups' fields, at the registry's class of
  //! the lookup's class name (none when it is not registered).
  void InitLookupDataClasses(TClassFields* fields);
  //! Sets identifier, names, label and flags; the base class is looked up by its name.
  void Assign(const std::string& id, const std::string& baseClassName, const std::string& className,
              const std::string& label, int32_t flags);
  //! Reads a new definition from the stream's beginning, drops the normalized fields and resolves
  //! the lookups; with whenLoaded, only when a definition was read already.
  void LoadDefinition(TStream& definition, bool whenLoaded);
  //! Looks the base class up again by its name.
  void ResolveBaseClass();
  //! Drops the links to these classes (all links with none given).
  void DropLinks(const std::vector<TDataClass*>& removed);
  //! Forgets the registry, which goes: later lookups of the class find nothing.
  void DetachRegistry();
  //! True once a definition exists (read or loaded).
  bool DefinitionLoaded();
  //! True when the class has that identifier (exactly) or that name (letter case ignored): the
  //! registry's look-ups compare in place, without a copy of each class's texts.
  bool HasID(std::string_view id) const;
  bool HasName(std::string_view name) const;
  //! The two storage lists themselves.
  TDataClassStorages& WorkingStorageList() const noexcept { return *fWorkingStorages; }
  TDataClassStorages& ArchiveStorageList() const noexcept { return *fArchiveStorages; }

private:
  bool Flag(int32_t bit) const noexcept { return (fFlags.load() & bit) != 0; }
  TRef<IDataClassDependencies> Dependencies(TRef<TDataClassDependencies>& list,
                                            TDataClassTypes::DependencyRelation relation);
  // The registry's class of that name, or none.
  TRef<IDataClass> FindClass(const std::string& name);

  IksServer* fServer;
  TDataClasses* fDataClasses;
  std::atomic<int32_t> fIndex{-1};
  std::atomic<int32_t> fFlags{0};
  // The leaf lock of the identity and the links: nothing is called while it is held.
  mutable std::mutex fFieldLock;
  std::string fBaseClassName;
  std::string fID;
  std::string fName;
  std::string fDisplayLabel;
  TRef<IDataClass> fBaseClass;
  TRef<IDataClass> fLogClass;
  bool fLogClassResolved = false;
  TRef<IStorage> fPrimaryStorage;
  // The lazy loads, one at a time per class; a thread may load while it loads.
  std::recursive_mutex fSync;
  std::unique_ptr<TClassDefinition> fDefinition;
  TRef<TDataClassDependencies> fIDependOnClasses;
  TRef<TDataClassDependencies> fClassesDependOnMe;
  TRef<TRightInfos> fRightInfos;
  TClassFields* fNormalizedFields = nullptr;
  const TRef<TDataClassStorages> fWorkingStorages;
  const TRef<TDataClassStorages> fArchiveStorages;
};

//! The registry of a node's data classes (IServerDataClasses).
class KS_SERVER_API TDataClasses : public TInterfacedObject, public IServerDataClasses {
public:
  //! An empty registry of the server (which outlives it).
  explicit TDataClasses(IksServer* server);
  ~TDataClasses() override;

  int32_t Count() override;
  TRef<IDataClass> Get(int32_t index) override;
  //! The class of exactly that identifier, or none.
  TRef<IDataClass> GetByID(const std::string& id) override;
  //! The class of that name (letter case ignored), or none.
  TRef<IDataClass> GetByName(const std::string& name) override;
  bool TryGetByName(const std::string& name, TRef<IDataClass>& found) override;
  //! Appends a class at the next index; a definition given is read from its beginning.
  TRef<IDataClass> Add(const std::string& id, const std::string& baseClassName, const std::string& className,
                       const std::string& label, int32_t flags, TStream* definition) override;
  //! Changes the first class of that identifier and drops its default rights; its definition is
  //! read again from the stream only when it was loaded already. None when the id is not
  //! registered.
  TRef<IDataClass> Edit(const std::string& id, const std::string& baseClassName, const std::string& className,
                        const std::string& label, int32_t flags, TStream* definition) override;
  //! Removes every class of that identifier and numbers the others from 0.
  void Delete(const std::string& id) override;
  //! Loads every data class: the two bootstrap classes from "$data.def" and "$class.def" in the
  //! program's folder, then the classes and their storages through the root session's services.
  //! A missing definition file raises naming it; failures of the services pass through.
  void Init() override;

private:
  TDataClass* InternalAdd(const std::string& id, const std::string& baseClassName, const std::string& className,
                          const std::string& label, int32_t flags, TStream* definition);
  void ResolveBaseClasses();
  // Reads the definition of every class that has one stored, through the root session.
  void LoadDefinitions();
  // A bootstrap class of the system storage, its definition read from the file of that name.
  void AddBootstrapClass(const std::string& id, const std::string& baseClassName, const std::string& className,
                         int32_t flags, const std::string& fileName, const std::string& selectSQL);

  IksServer* fServer;
  TThreadInterfacedObjectList<TDataClass> fList;
  // The classes removed, kept until the registry goes (see the header's Lifetimes).
  std::mutex fRemovedLock;
  std::vector<TRef<TDataClass>> fRemoved;
};

}  // namespace kestrova
