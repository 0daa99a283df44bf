// FakeServerServices.h - the services for the server's tests, each recording what it is asked:
// the node-wide lock service (it keeps no locks) and settings service (over a name-to-value map),
// and the services behind a session that the parts built so far call (data classes, storages,
// rights), handed out by a service creator that gives the services it is given.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Interfaces.Grantees.h"
#include "Server.Interfaces.h"

namespace kestrova {

//! A lock service made for a root session (or none). SessionUnlock records the session ids it is
//! given; every other lock operation raises ENotImplemented.
class TFakeLockService : public TInterfacedObject, public ILockService {
public:
  explicit TFakeLockService(const TRef<IServerSession>& root = nullptr) : Root(root) {}
  ~TFakeLockService() override;

  //! The session it was made for.
  TRef<IServerSession> Root;
  //! The session ids SessionUnlock was called with, in order.
  std::vector<int64_t> Unlocked() const;

  bool RecordsLock(int64_t, const std::string&, const std::string&, const std::string&,
                   const TRef<IRecordLockInfos>&) override;
  bool RecordsUnlock(int64_t, const std::string&, bool, const TRef<IRecordLockInfos>&) override;
  void RecordUnlock(const std::string&) override;
  void SessionUnlock(int64_t sessionId) override;
  void GranteeUnlock(const std::string&, const std::string&) override;
  bool IsLocked(const std::string&) override;
  TRef<IRecordLockInfos> GetLockedRecords(const TRef<IServerSession>&) override;
  TRef<IRecordLockInfos> GetLockedRecords(const TRef<IServerSession>&, const std::string&) override;

private:
  mutable std::mutex fLock;
  std::vector<int64_t> fUnlocked;
};

//! A settings service made for a root session, over a map; SettingsRead gives every row "NAME",
//! "VAL" to every caller.
class TFakeSettingsService : public TInterfacedObject, public ISettingsService {
public:
  explicit TFakeSettingsService(const TRef<IServerSession>& root) : Root(root) {}
  ~TFakeSettingsService() override;

  TRef<IServerSession> Root;
  std::map<std::string, std::string> Values;

  TRef<IData> SettingsRead(const TRef<IServerSession>&) override;
  void SettingsUpdate(const std::string& name, const std::string& value) override { Values[name] = value; }
  void SettingsDelete(const std::string& name) override { Values.erase(name); }
};

//! A data-class service answering the result sets it is given; Calls records each call:
//! "DataClassesRead all" (or "DataClassesRead some"), "DataClassDependencysRead <class name>
//! IDependOnClasses" / "... ClassesDependOnMe", with " transaction" appended when one was passed.
class TFakeDataClassService : public TInterfacedObject, public IDataClassService {
public:
  TFakeDataClassService();
  ~TFakeDataClassService() override;

  //! The answer of DataClassesRead (nil: nil).
  TRef<IData> Classes;
  //! Runs when DataClassesRead is called, before it answers.
  std::function<void()> OnDataClassesRead;
  //! The answers of DataClassDependencysRead by relation (none: nil).
  TRef<IData> IDependOnClasses;
  TRef<IData> ClassesDependOnMe;
  std::vector<std::string> Calls() const;

  TRef<IData> DataClassesRead(const TRef<ITransaction>& transaction, bool allClasses) override;
  TRef<IData> DataClassDependencysRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       TDataClassTypes::DependencyRelation relation) override;
  //! The writes record "<operation> <class id or name>" and change nothing; the metadata read
  //! answers an empty list.
  void DataClassAdd(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                    const TRef<IParameters>& attributes, TStream* definition, TStream* attributesLayout,
                    TStream* script, const TRef<IFileTransfer>& fileTransfer) override;
  void DataClassEdit(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                     const std::string& dataClassVersionID, const TRef<IParameters>& attributes, TStream* definition,
                     TStream* attributesLayout, TStream* script, const TRef<IFileTransfer>& fileTransfer) override;
  void DataClassDelete(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                       const std::string& dataClassName) override;
  TRef<IClassMetadatas> DataClassGetMetadata(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                             TDateTime modifiedAfter) override;
  void DataClassSetMetadata(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const std::string& definition, const std::string& attributesLayout,
                            const std::string& script) override;
  void DataClassSaveScript(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                           TStream* script) override;
  void DataClassDependencyEdit(const TRef<ITransaction>& transaction, const std::string& label,
                               const std::string& jsName, const TRef<IDataClass>& dataClass,
                               const std::string& fieldName, const TRef<IDataClass>& refDataClass,
                               const std::string& refFieldName, TDataClassTypes::DependencyType type,
                               TDataClassTypes::DependencyRelation relation, int32_t position) override;

private:
  void Record(const std::string& call);
  mutable std::mutex fLock;
  std::vector<std::string> fCalls;
};

//! A storage service answering the attachments it is given and counting the reads.
class TFakeStorageService : public TInterfacedObject, public IStorageService {
public:
  TFakeStorageService();
  ~TFakeStorageService() override;

  //! The answer of DataClassStoragesRead (nil: nil).
  TRef<IData> Attachments;
  int32_t Reads = 0;

  TRef<IData> DataClassStoragesRead() override;
  //! The schema operations raise ENotImplemented.
  TRef<ISchema> SystemSchema(const TRef<IStorage>&, TSchemaKinds) override;
  TRef<ISchema> GranteeSchema(const TRef<IStorage>&) override;
  TRef<ISchema> DocumentSchema(const TRef<IStorage>&, const std::string&) override;
  TRef<ISchema> AccessSchema(const TRef<IStorage>&, const std::string&) override;
  TRef<ISchema> DocumentSchema(const TRef<IStorage>&, const std::string&, TSchemaKinds) override;
  TRef<ISchema> AccessSchema(const TRef<IStorage>&, const std::string&, TSchemaKinds) override;
  void DataClassDocumentSchema(const TRef<IDataClass>&, const TRef<IStorage>&) override;
  void DataClassAccessSchema(const TRef<IDataClass>&, const TRef<IStorage>&) override;

  //! The answer of StoragesRead (nil: nil); StorageReadError, when set, is raised instead.
  TRef<IData> Rows;
  std::string StorageReadError;
  int32_t StorageReads = 0;
  TRef<IData> StoragesRead() override;
  //! The operations below raise ENotImplemented.
  TRef<IData> StoragesRead(const std::string&) override;
  void StorageAdd(const TStorageRow&) override;
  void StorageEdit(const TStorageRow&) override;
  void StorageDelete(const std::string&) override;
  bool StorageTestDataStorageConnection(const std::string&) override;
  bool StorageTestFileStorageConnection(const std::string&) override;
  bool StorageBackupDataStorage(const std::string&, const std::string&) override;
  bool StorageBackupFileStorage(const std::string&, const std::string&) override;
  TRef<ISchemaVerifies> DataClassStorageAttach(const TRef<IDataClass>&, const TRef<IStorage>&, bool, bool,
                                               std::vector<std::string>*) override;
  bool DataClassStorageDetach(const TRef<IDataClass>&, const TRef<IStorage>&, bool, std::vector<std::string>*) override;
  TRef<ISchemaVerifies> DataClassStorageCreate(const TRef<IDataClass>&, const TRef<IStorage>&, TSchemaKinds,
                                               std::vector<std::string>*) override;
  std::string DataClassStorageCreateDDL(const TRef<IDataClass>&, const TRef<IStorage>&, TSchemaKinds) override;
  std::string DataClassStorageAlterDDL(const TRef<IDataClass>&, const TRef<IStorage>&, TSchemaKinds) override;
  void DataClassStorageUpdate(const TRef<IDataClass>&, const TRef<IStorage>&, bool) override;
  TRef<ISchemaVerifies> DataClassStorageVerify(const TRef<IDataClass>&, const TRef<IStorage>&) override;
  TRef<ISchemaVerifies> DataClassStorageVerify(const TRef<IDataClass>&, const TRef<IStorage>&,
                                               std::vector<std::string>*) override;
  TRef<ISchemaVerifies> DataClassSchemaAlter(const TRef<IDataClass>&, const TRef<IStorage>&,
                                             const std::vector<std::string>&, const std::vector<std::string>&,
                                             std::vector<std::string>*) override;
  TRef<ISchemaVerifies> DataClassSchemaDrop(const TRef<IDataClass>&, const TRef<IStorage>&,
                                            const std::vector<std::string>&, const std::vector<std::string>&,
                                            std::vector<std::string>*) override;
  TRef<ISchemaVerifies> DataClassSchemaRebuild(const TRef<IDataClass>&, const TRef<IStorage>&,
                                               const std::vector<std::string>&, const std::vector<std::string>&,
                                               std::vector<std::string>*) override;
  TRef<ISchema> DataClassSchemaChanges(const TRef<IDataClass>&, const TRef<IStorage>&, const std::string&) override;
};

//! A security-management service: each check is recorded with what it was asked and answered by
//! Answer (none: refused).
class TFakeSecurityManagementService : public TInterfacedObject, public ISecurityManagementService {
public:
  //! One check as the service saw it.
  struct TCheck {
    //! "CheckRight" or "CheckAccessRight".
    std::string Kind;
    //! The transaction given (never nil: the session passes a new one for none).
    ITransaction* Transaction = nullptr;
    std::string Grantee;
    //! The member-of names (CheckRight) or ids (CheckAccessRight).
    std::vector<std::string> MemberOf;
    std::string DataClass;
    std::string ObjectID;
    //! The right; empty for CheckAccessRight.
    std::string Right;
  };

  //! One grant as the service saw it.
  struct TGrant {
    ITransaction* Transaction = nullptr;
    std::string DataClass;
    std::string ObjectID;
    std::string GranteeID;
    std::string Acl;
  };

  TFakeSecurityManagementService();
  ~TFakeSecurityManagementService() override;

  std::function<bool(const TCheck& check)> Answer;
  std::vector<TCheck> Checks() const;
  //! Runs for each grant after it is recorded (a test may write rows or raise here).
  std::function<void(const TGrant& grant)> OnGrant;
  std::vector<TGrant> Grants() const;

  void RightsOnObjectGrant(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                           const std::string& objectID, const std::string& granteeID, const std::string& acl) override;
  //! Revoke and read raise ENotImplemented.
  void RightsOnObjectRevoke(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&, const std::string&,
                            const std::string&) override;
  std::string RightsOnObjectRead(const TRef<ITransaction>&, const TRef<ISessionGrantee>&,
                                 const std::vector<std::string>&, const TRef<IDataClass>&,
                                 const std::string&) override;

  bool CheckRight(const TRef<ITransaction>& transaction, const TRef<ISessionGrantee>& grantee,
                  const std::vector<std::string>& memberOfNames, const TRef<IDataClass>& dataClass,
                  const std::string& objectID, const std::string& right) override;
  bool CheckAccessRight(const TRef<ITransaction>& transaction, const TRef<ISessionGrantee>& grantee,
                        const std::vector<std::string>& memberOfIDs, const TRef<IDataClass>& dataClass,
                        const std::string& objectID) override;

private:
  bool Check(TCheck check);
  mutable std::mutex fLock;
  std::vector<TCheck> fChecks;
  std::vector<TGrant> fGrants;
};

//! A service creator (New gives itself) handing out the services it holds; a service it does not
//! hold raises ENotImplemented, the lock and settings services and TrackChangeService are nil then.
class TFakeServiceCreator : public TInterfacedObject, public IServiceCreator, public IServiceCreatorNew {
public:
  TFakeServiceCreator();
  ~TFakeServiceCreator() override;

  TRef<IDataClassService> DataClasses;
  TRef<IStorageService> Storages;
  TRef<ISecurityManagementService> Security;
  TRef<ILockService> Locks;
  TRef<ISettingsService> Settings;

  TRef<IServiceCreatorNew> New() override { return TRef<IServiceCreatorNew>(this); }
  TRef<IDocumentService> DocumentService() override;
  TRef<IDataService> DataService() override;
  TRef<IDataClassService> DataClassService() override;
  TRef<IGeneratorService> GeneratorService() override;
  TRef<ILockService> LockService() override { return Locks; }
  TRef<IStorageService> StorageService() override;
  TRef<IRemarkService> RemarkService() override;
  TRef<IGranteeService> GranteeService() override;
  TRef<ISearchService> SearchService() override;
  TRef<ISecurityManagementService> SecurityManagementService() override;
  TRef<ITrackChangeService> TrackChangeService() override { return {}; }
  TRef<ISystemStatisticsService> SystemStatisticsService() override;
  TRef<ILogService> LogService() override;
  TRef<ISettingsService> SettingsService() override { return Settings; }
};

}  // namespace kestrova
