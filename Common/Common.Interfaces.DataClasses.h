// Common.Interfaces.DataClasses.h - the interfaces of data classes, their dependencies, and
// storages.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Common.Export.h"
#include "Common.Interfaces.Base.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Types.h"

namespace kestrova {

// ---------------------------------------------------------------------------------------------
// Data classes, dependencies and storages

//! A data class: identity, definition, fields, storages, flags, rights checks, applications.
class KS_COMMON_API IDataClass : public virtual IBaseInterface {
  KS_INTERFACE(IDataClass, "{E3C2C217-BA7D-48F5-A7A8-B757C87C6E6D}")
  //! The class's position in the list that owns it.
  virtual int32_t GetIndex() = 0;
  virtual std::string GetBaseClassName() = 0;
  //! The base class, or nil.
  virtual TRef<IDataClass> GetBaseClass() = 0;
  //! The top of the base-class chain (the class itself when it has no base).
  virtual TRef<IDataClass> GetRootClass() = 0;
  //! The change-log class, or nil.
  virtual TRef<IDataClass> GetLogClass() = 0;
  virtual std::string GetID() = 0;
  virtual std::string GetName() = 0;
  virtual std::string GetJSName() = 0;
  virtual std::string GetLabel() = 0;
  virtual std::string GetDescription() = 0;
  //! The class flag bits.
  virtual int32_t GetFlags() = 0;
  virtual std::string GetCategory() = 0;
  virtual std::string GetIconName() = 0;
  virtual TRef<IIcon> GetIcon() = 0;
  //! The class definition; owned by the class.
  virtual TClassDefinition* GetDefinition() = 0;
  virtual std::string GetAttributesLayoutCode() = 0;
  virtual std::string GetScript() = 0;
  //! The definition's own fields; owned by the class.
  virtual TClassFields* GetFields() = 0;
  //! The flattened field list; held by the class.
  virtual TClassFields* GetNormalizedFields() = 0;
  virtual TRef<IDataClassDependencies> GetClassesDependOnMe() = 0;
  virtual TRef<IDataClassDependencies> GetIDependOnClasses() = 0;
  //! The first working storage, or nil.
  virtual TRef<IStorage> GetPrimaryStorage() = 0;
  virtual TRef<IStorages> GetWorkingStorages() = 0;
  virtual TRef<IStorages> GetArchiveStorages() = 0;
  //! A new list of the storages with these names (working before archive; unknown names skipped).
  virtual TRef<IStorages> GetStoragesByNames(const std::vector<std::string>& names) = 0;
  //! The working storage of that name, else the archive storage, else nil.
  virtual TRef<IStorage> GetStorageByName(const std::string& name) = 0;
  virtual bool HasFiles() = 0;
  virtual bool IsDocumentClass() = 0;
  virtual bool HasSecurity() = 0;
  virtual bool HasRecordIntegrity() = 0;
  virtual bool HasFileIntegrity() = 0;
  virtual bool IsMemoryClass() = 0;
  virtual bool IsCustomClass() = 0;
  virtual bool IsLoggingChanges() = 0;
  virtual bool IsMonitoredUserAccess() = 0;
  virtual bool DontCheckSQL() = 0;
  virtual bool HasDetails() = 0;
  virtual bool IsFilesCompressed() = 0;
  virtual bool IsFilesEncrypted() = 0;
  virtual bool IsSystemClass() = 0;
  virtual void Save() = 0;
  //! Whether the logged user holds the right; ignoreUnknownRights makes an undefined right count as granted.
  virtual bool CheckRightSilent(const std::string& right, bool ignoreUnknownRights) = 0;
  //! As CheckRightSilent, raising when the right is refused.
  virtual bool CheckRight(const std::string& right, bool ignoreUnknownRights) = 0;
  //! True when any of the rights is held; raises otherwise.
  virtual bool CheckAnyRight(const std::vector<std::string>& rights, bool ignoreUnknownRights) = 0;
  //! The rights the class offers; held by the class.
  virtual TRightInfos* AvailableRights() = 0;
  virtual std::string EditorApp() = 0;
  virtual std::string EffectiveEditorApp() = 0;
  virtual std::string SearchApp() = 0;
  virtual std::string EffectiveSearchApp() = 0;

protected:
  ~IDataClass() = default;
};

//! The system fields a data record reads and writes through its class's positions.
enum class TSystemField : uint8_t {
  Caption,                  //!< the caption field
  ID,                       //!< "ID"
  ClassName,                //!< "CLS"
  Flags,                    //!< "FLAGS"
  Status,                   //!< "STATUS"
  CreatorID,                //!< "CUSR"
  OwnerID,                  //!< "OUSR"
  ModifierID,               //!< "MUSR"
  CreationDate,             //!< "CDAT"
  ModificationDate,         //!< "MDAT"
  Hash,                     //!< "RHASH" (-1 for a class without record integrity)
  AccessStatus,             //!< "ACSSTAT"
  AccessDate,               //!< "ACSDAT"
  VersionID,                //!< "VER"
  VersionCreatorID,         //!< "VERC"
  VersionDate,              //!< "VERD"
  WorkingVersionID,         //!< "WVER"
  WorkingVersionCreatorID,  //!< "WVERC"
  WorkingVersionDate,       //!< "WVERD"
  VersionMajor,             //!< "MAJOR"
  VersionMinor,             //!< "MINOR"
  Count_
};

//! What the records of a class need of it beyond IDataClass: where the system fields stand in the
//! normalized field list, and the logged user's effective rights on the class record (its own ACL
//! over the rights it offers), against which every record's rights are checked.
class KS_COMMON_API IDataClassRecords : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The field's position in GetNormalizedFields, -1 when the class lacks it.
  virtual int32_t SystemFieldIndex(TSystemField field) = 0;
  //! The logged user's effective rights on the class record.
  virtual TRights ClassEffectiveRights() = 0;

protected:
  ~IDataClassRecords() = default;
};

//! The data classes of a server.
class KS_COMMON_API IDataClasses : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<IDataClass> Get(int32_t index) = 0;
  virtual TRef<IDataClass> GetByID(const std::string& id) = 0;
  virtual TRef<IDataClass> GetByName(const std::string& name) = 0;

protected:
  ~IDataClasses() = default;
};

//! One dependency of a data class on another.
class KS_COMMON_API IDataClassDependency : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string GetJSName() = 0;
  virtual void SetJSName(const std::string& name) = 0;
  //! The referenced class name and field joined by "-".
  virtual std::string GetName() = 0;
  virtual std::string GetLabel() = 0;
  virtual void SetLabel(const std::string& label) = 0;
  virtual void SetPosition(int32_t position) = 0;
  virtual int32_t GetPosition() = 0;
  //! The name of the source class.
  virtual std::string GetSrcDataClass() = 0;
  virtual std::string GetSrcField() = 0;
  virtual void SetSrcField(const std::string& field) = 0;
  //! The referenced class object, or nil.
  virtual TRef<IDataClass> GetRefDataClassObject() = 0;
  //! The name of the referenced class.
  virtual std::string GetRefDataClass() = 0;
  virtual void SetRefDataClass(const std::string& name) = 0;
  virtual std::string GetRefField() = 0;
  virtual void SetRefField(const std::string& field) = 0;
  //! The kind of the dependency.
  virtual TDataClassTypes::DependencyType GetType() = 0;
  virtual void SetType(TDataClassTypes::DependencyType type) = 0;
  virtual void Save() = 0;

protected:
  ~IDataClassDependency() = default;
};

//! The dependencies of a data class.
class KS_COMMON_API IDataClassDependencies : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<IDataClassDependency> Get(int32_t index) = 0;
  //! The first dependency of that name (letter case ignored), or nil.
  virtual TRef<IDataClassDependency> GetByName(const std::string& name) = 0;

protected:
  ~IDataClassDependencies() = default;
};

//! A storage: a data storage and a file storage with period, options and state.
class KS_COMMON_API IStorage : public virtual IBaseInterface {
  KS_INTERFACE(IStorage, "{5CDC2F59-52E8-47AA-A8B3-CDD25AF2C76B}")
  virtual std::string GetID() = 0;
  virtual std::string GetName() = 0;
  virtual void SetName(const std::string& name) = 0;
  virtual std::string GetLabel() = 0;
  virtual void SetLabel(const std::string& label) = 0;
  virtual std::string GetDescripiton() = 0;
  virtual void SetDescripiton(const std::string& description) = 0;
  //! The storage's role: working, archive or backup.
  virtual TStorageType GetType() = 0;
  virtual void SetType(TStorageType type) = 0;
  virtual std::string GetOptions() = 0;
  virtual void SetOptions(const std::string& options) = 0;
  virtual TDateTime GetArchivalPeriodStart() = 0;
  virtual void SetArchivalPeriodStart(TDateTime start) = 0;
  virtual TDateTime GetArchivalPeriodEnd() = 0;
  virtual void SetArchivalPeriodEnd(TDateTime end) = 0;
  virtual bool GetActive() = 0;
  virtual void SetActive(bool active) = 0;
  virtual bool GetIsValid() = 0;
  virtual bool GetIsOperational() = 0;
  virtual TRef<IDataStorage> GetDataStorage() = 0;
  virtual TRef<IFileStorage> GetFileStorage() = 0;
  virtual bool GetReplicateGrantees() = 0;
  virtual void SetReplicateGrantees(bool replicate) = 0;
  virtual bool GetReadonly() = 0;
  virtual void SetReadonly(bool readOnly) = 0;
  virtual bool GetIsSystem() = 0;
  virtual void Save() = 0;
  virtual void Delete() = 0;

protected:
  ~IStorage() = default;
};

//! The storages of a data class or of the system.
class KS_COMMON_API IStorages : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<IStorage> Get(int32_t index) = 0;
  virtual TRef<IStorage> GetByID(const std::string& id) = 0;
  virtual TRef<IStorage> GetByName(const std::string& name) = 0;
  //! A new list of the storages of that type.
  virtual TRef<IStorages> GetByType(TStorageType type) = 0;
  //! A new storage in the list.
  virtual TRef<IStorage> Add() = 0;
  //! Adds an existing storage and returns it as held by this list.
  virtual TRef<IStorage> Append(const TRef<IStorage>& storage) = 0;
  virtual void Delete(const TRef<IStorage>& storage) = 0;
  virtual std::vector<TRef<IStorage>> ToArray() = 0;
  //! The storages for which predicate holds, in list order.
  virtual std::vector<TRef<IStorage>> Filter(const std::function<bool(const TRef<IStorage>&)>& predicate) = 0;

protected:
  ~IStorages() = default;
};

//! Connection settings of a data storage.
class KS_COMMON_API IDataStorage : public virtual IBaseInterface {
  KS_INTERFACE(IDataStorage, "{D3652844-A2D2-4FBA-8BD9-53BCDCF49CB3}")
  virtual std::string GetDriver() = 0;
  virtual void SetDriver(const std::string& driver) = 0;
  virtual void SetName(const std::string& name) = 0;
  virtual std::string GetName() = 0;
  virtual void SetPassword(const std::string& password) = 0;
  virtual std::string GetPassword() = 0;
  virtual void SetUserName(const std::string& userName) = 0;
  virtual std::string GetUserName() = 0;
  virtual void SetHostName(const std::string& hostName) = 0;
  virtual std::string GetHostName() = 0;
  virtual void SetCharset(const std::string& charset) = 0;
  virtual std::string GetCharset() = 0;
  virtual bool GetUTC() = 0;
  virtual void SetUTC(bool utc) = 0;
  virtual bool TestConnection() = 0;
  //! Writes a backup to the local path; true when bytes arrived.
  virtual bool Backup(const std::string& path) = 0;

protected:
  ~IDataStorage() = default;
};

//! Settings and file operations of a file storage.
class KS_COMMON_API IFileStorage : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string GetName() = 0;
  virtual void SetName(const std::string& name) = 0;
  virtual std::string GetDriver() = 0;
  virtual void SetDriver(const std::string& driver) = 0;
  virtual std::string GetHostName() = 0;
  virtual void SetHostName(const std::string& hostName) = 0;
  virtual std::string GetUserName() = 0;
  virtual void SetUserName(const std::string& userName) = 0;
  virtual std::string GetPassword() = 0;
  virtual void SetPassword(const std::string& password) = 0;
  //! Stores the file at path; archiveID receives its identifier in the storage.
  virtual void FileArchive(const std::string& path, std::string& archiveID) = 0;
  //! Retrieves a stored file; path receives where it was written.
  virtual void FileRetrieve(const std::string& archiveID, std::string& path) = 0;
  virtual void FileDelete(const std::string& archiveID) = 0;
  virtual bool TestConnection() = 0;
  virtual bool Backup(const std::string& path) = 0;

protected:
  ~IFileStorage() = default;
};

//! A list of data storages.
class KS_COMMON_API IDataStorages : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<IDataStorage> Get(int32_t index) = 0;
  virtual TRef<IDataStorage> GetByName(const std::string& name) = 0;
  virtual TRef<IDataStorage> Append(const TRef<IDataStorage>& storage) = 0;
  virtual void Delete(const TRef<IDataStorage>& storage) = 0;
  virtual std::vector<TRef<IDataStorage>> ToArray() = 0;

protected:
  ~IDataStorages() = default;
};

//! A list of file storages.
class KS_COMMON_API IFileStorages : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<IFileStorage> Get(int32_t index) = 0;
  virtual TRef<IFileStorage> GetByName(const std::string& name) = 0;
  virtual TRef<IFileStorage> Append(const TRef<IFileStorage>& storage) = 0;
  virtual void Delete(const TRef<IFileStorage>& storage) = 0;
  virtual std::vector<TRef<IFileStorage>> ToArray() = 0;

protected:
  ~IFileStorages() = default;
};

}  // namespace kestrova
