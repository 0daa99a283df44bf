// FakeSession.cpp - the session fake.
#include "FakeSession.h"

#include "Common.Rtl.SysUtils.h"

namespace kestrova {

TFakeSession::TFakeSession(int64_t id, const TRef<ISessionGrantee>& grantee) : SessionID(id), LoggedGrantee(grantee) {}

TFakeSession::~TFakeSession() = default;

void TFakeSession::NotFaked(const char* operation) {
  throw ENotImplemented(std::string("TFakeSession.") + operation + " is not faked");
}

TRef<ITransaction> TFakeSession::AcquireTransaction() { NotFaked("AcquireTransaction"); }
TRef<IData> TFakeSession::ExecuteSQL(const TRef<ITransaction>&, const std::vector<TRef<IStorage>>&, const std::string&,
                                     const TRef<IParameters>&) {
  NotFaked("ExecuteSQL");
}
TRef<IData> TFakeSession::ExecuteSQLProcedure(const TRef<ITransaction>&, const std::vector<TRef<IStorage>>&,
                                              const std::string&, const TRef<IParameters>&) {
  NotFaked("ExecuteSQLProcedure");
}
TRef<IData> TFakeSession::StoragesRead() { NotFaked("StoragesRead"); }
TRef<IData> TFakeSession::StoragesRead(const std::string&) { NotFaked("StoragesRead"); }
void TFakeSession::StorageAdd(const TStorageRow&) {
  NotFaked("StorageAdd");
}
void TFakeSession::StorageEdit(const TStorageRow&) {
  NotFaked("StorageEdit");
}
void TFakeSession::StorageDelete(const std::string&) { NotFaked("StorageDelete"); }
bool TFakeSession::StorageTestFileStorageConnection(const std::string&) {
  NotFaked("StorageTestFileStorageConnection");
}
bool TFakeSession::StorageTestDataStorageConnection(const std::string&) {
  NotFaked("StorageTestDataStorageConnection");
}
bool TFakeSession::StorageBackupDataStorage(const std::string&, const std::string&) {
  NotFaked("StorageBackupDataStorage");
}
bool TFakeSession::StorageBackupFileStorage(const std::string&, const std::string&) {
  NotFaked("StorageBackupFileStorage");
}
TRef<ISchemaVerifies> TFakeSession::DataClassStorageAttach(const TRef<IDataClass>&, const TRef<IStorage>&, bool, bool,
                                                           std::vector<std::string>*) {
  NotFaked("DataClassStorageAttach");
}
bool TFakeSession::DataClassStorageDetach(const TRef<IDataClass>&, const TRef<IStorage>&, bool,
                                          std::vector<std::string>*) {
  NotFaked("DataClassStorageDetach");
}
TRef<ISchemaVerifies> TFakeSession::DataClassStorageCreate(const TRef<IDataClass>&, const TRef<IStorage>&, TSchemaKinds,
                                                           std::vector<std::string>*) {
  NotFaked("DataClassStorageCreate");
}
std::string TFakeSession::DataClassStorageCreateDDL(const TRef<IDataClass>&, const TRef<IStorage>&, TSchemaKinds) {
  NotFaked("DataClassStorageCreateDDL");
}
std::string TFakeSession::DataClassStorageAlterDDL(const TRef<IDataClass>&, const TRef<IStorage>&, TSchemaKinds) {
  NotFaked("DataClassStorageAlterDDL");
}
void TFakeSession::DataClassStorageUpdate(const TRef<IDataClass>&, const TRef<IStorage>&, bool) {
  NotFaked("DataClassStorageUpdate");
}
TRef<ISchemaVerifies> TFakeSession::DataClassSchemaAlter(const TRef<IDataClass>&, const TRef<IStorage>&,
                                                         const std::vector<std::string>&,
                                                         const std::vector<std::string>&, std::vector<std::string>*) {
  NotFaked("DataClassSchemaAlter");
}
TRef<ISchemaVerifies> TFakeSession::DataClassSchemaDrop(const TRef<IDataClass>&, const TRef<IStorage>&,
                                                        const std::vector<std::string>&,
                                                        const std::vector<std::string>&, std::vector<std::string>*) {
  NotFaked("DataClassSchemaDrop");
}
TRef<ISchemaVerifies> TFakeSession::DataClassSchemaRebuild(const TRef<IDataClass>&, const TRef<IStorage>&,
                                                           const std::vector<std::string>&,
                                                           const std::vector<std::string>&, std::vector<std::string>*) {
  NotFaked("DataClassSchemaRebuild");
}
TRef<ISchemaVerifies> TFakeSession::DataClassStorageVerify(const TRef<IDataClass>&, const TRef<IStorage>&) {
  NotFaked("DataClassStorageVerify");
}
void TFakeSession::DataClassDocumentSchema(const TRef<IDataClass>&, const TRef<IStorage>&) {
  NotFaked("DataClassDocumentSchema");
}
void TFakeSession::DataClassAccessSchema(const TRef<IDataClass>&, const TRef<IStorage>&) {
  NotFaked("DataClassAccessSchema");
}
TRef<IData> TFakeSession::GeneratorsRead() { NotFaked("GeneratorsRead"); }
void TFakeSession::GeneratorAdd(const std::string&, const std::string&, const std::string&, int32_t, int32_t) {
  NotFaked("GeneratorAdd");
}
void TFakeSession::GeneratorEdit(const std::string&, const std::string&, const std::string&, int32_t, int32_t, bool) {
  NotFaked("GeneratorEdit");
}
void TFakeSession::GeneratorDelete(const std::string&, const std::string&) { NotFaked("GeneratorDelete"); }
Variant TFakeSession::GeneratorNextValue(const std::string&) { NotFaked("GeneratorNextValue"); }
TRef<IData> TFakeSession::SearchesRead(const std::string&) { NotFaked("SearchesRead"); }
void TFakeSession::SearchAdd(const std::string&, const TRef<IParameters>&, TStream*) { NotFaked("SearchAdd"); }
void TFakeSession::SearchEdit(const std::string&, const TRef<IParameters>&, TStream*) { NotFaked("SearchEdit"); }
void TFakeSession::SearchDelete(const std::string&) { NotFaked("SearchDelete"); }
void TFakeSession::SearchGetDefinition(const std::string&, TStream*) { NotFaked("SearchGetDefinition"); }
void TFakeSession::SearchSetDefinition(const std::string&, TStream*) { NotFaked("SearchSetDefinition"); }
TRef<IData> TFakeSession::GranteesRead() { NotFaked("GranteesRead"); }
TRef<IData> TFakeSession::GranteesRead(uint16_t) { NotFaked("GranteesRead"); }
void TFakeSession::GranteeAdd(const std::string&, const std::string&, const std::string&, const std::string&, bool,
                              uint16_t, const std::string&, const std::string&, const std::string&, const std::string&,
                              int32_t) {
  NotFaked("GranteeAdd");
}
void TFakeSession::GranteeEdit(const std::string&, const std::string&, const std::string&, const std::string&, bool,
                               uint16_t, const std::string&, const std::string&, const std::string&, const std::string&,
                               int32_t) {
  NotFaked("GranteeEdit");
}
void TFakeSession::GranteeDelete(const std::string&) { NotFaked("GranteeDelete"); }
TRef<IData> TFakeSession::GranteeMembersRead(const std::string&, const std::string&) { NotFaked("GranteeMembersRead"); }
TRef<IData> TFakeSession::GranteeMemberOfRead(const std::string&, const std::string&) {
  NotFaked("GranteeMemberOfRead");
}
void TFakeSession::GranteeRelationAdd(const std::string&, const std::string&) { NotFaked("GranteeRelationAdd"); }
void TFakeSession::GranteeRelationDelete(const std::string&, const std::string&) { NotFaked("GranteeRelationDelete"); }
std::vector<TRef<IData>> TFakeSession::GranteeLogin(const std::string&, const std::string&, const std::string&,
                                                    const std::string&, const std::string&, const std::string&) {
  NotFaked("GranteeLogin");
}
void TFakeSession::GranteeLogOut() { NotFaked("GranteeLogOut"); }
void TFakeSession::GranteeChangePassword(const std::string&, const std::string&, const std::string&) {
  NotFaked("GranteeChangePassword");
}
void TFakeSession::GranteeResetPassword(const std::string&, const std::string&) { NotFaked("GranteeResetPassword"); }
void TFakeSession::GranteeChangeLanguage(const std::string&, const std::string&) { NotFaked("GranteeChangeLanguage"); }
std::string TFakeSession::CheckForOpenedSessions() { NotFaked("CheckForOpenedSessions"); }
void TFakeSession::EndSession(int64_t) { NotFaked("EndSession"); }
std::string TFakeSession::RightsOnObjectRead(const TRef<IDataClass>&, const std::string&) {
  NotFaked("RightsOnObjectRead");
}
void TFakeSession::RightsOnObjectGrant(const TRef<IDataClass>&, const std::string&, const std::string&,
                                       const std::string&) {
  NotFaked("RightsOnObjectGrant");
}
void TFakeSession::RightsOnObjectRevoke(const TRef<IDataClass>&, const std::string&, const std::string&,
                                        const std::string&) {
  NotFaked("RightsOnObjectRevoke");
}
void TFakeSession::DataClassAdd(const TRef<ITransaction>&, const std::string&, const TRef<IParameters>&, TStream*,
                                TStream*, TStream*, const TRef<IFileTransfer>&, const TRef<ILogAttributes>&) {
  NotFaked("DataClassAdd");
}
void TFakeSession::DataClassEdit(const TRef<ITransaction>&, const std::string&, const std::string&,
                                 const TRef<IParameters>&, TStream*, TStream*, TStream*, const TRef<IFileTransfer>&,
                                 bool, const TRef<ILogAttributes>&) {
  NotFaked("DataClassEdit");
}
void TFakeSession::DataClassDelete(const TRef<ITransaction>&, const std::string&, const std::string&,
                                   const TRef<ILogAttributes>&) {
  NotFaked("DataClassDelete");
}
TRef<IClassMetadatas> TFakeSession::DataClassGetMetadata(const TRef<ITransaction>&, const TRef<IDataClass>&,
                                                         TDateTime) {
  NotFaked("DataClassGetMetadata");
}
void TFakeSession::DataClassSetMetadata(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                                        const std::string&, const std::string&) {
  NotFaked("DataClassSetMetadata");
}
void TFakeSession::DataClassSaveScript(const TRef<ITransaction>&, const TRef<IDataClass>&, TStream*) {
  NotFaked("DataClassSaveScript");
}
TRef<IData> TFakeSession::DataClassDependencysRead(const TRef<ITransaction>&, const TRef<IDataClass>&,
                                                   TDataClassTypes::DependencyRelation) {
  NotFaked("DataClassDependencysRead");
}
void TFakeSession::DataClassDependencyEdit(const TRef<ITransaction>&, const std::string&, const std::string&,
                                           const TRef<IDataClass>&, const std::string&, const TRef<IDataClass>&,
                                           const std::string&, TDataClassTypes::DependencyType,
                                           TDataClassTypes::DependencyRelation, int32_t) {
  NotFaked("DataClassDependencyEdit");
}
TRef<IData> TFakeSession::RecordRead(const TRef<ITransaction>&, const TRef<IStorage>&, const std::string&) {
  NotFaked("RecordRead");
}
TRef<IData> TFakeSession::RecordRead(const TRef<ITransaction>&, const TRef<IDataClass>&, const TRef<IStorage>&,
                                     const std::string&) {
  NotFaked("RecordRead");
}
TRef<IData> TFakeSession::RecordRead(const TRef<ITransaction>&, const TRef<IDataClass>&, bool, const std::string&) {
  NotFaked("RecordRead");
}
std::vector<TRef<IData>> TFakeSession::RecordsRead(const TRef<ITransaction>&, const TRef<IDataClass>&,
                                                   const TRef<IStorage>&, bool, const TRef<ICondition>&,
                                                   const TRef<ISorting>&, int32_t, bool) {
  NotFaked("RecordsRead");
}
void TFakeSession::RecordAdd(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                             const TRef<IParameters>&, const TRef<ILogAttributes>&) {
  NotFaked("RecordAdd");
}
void TFakeSession::RecordEdit(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                              const TRef<IParameters>&, bool, const TRef<ILogAttributes>&) {
  NotFaked("RecordEdit");
}
void TFakeSession::RecordDelete(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&, bool,
                                const TRef<ILogAttributes>&) {
  NotFaked("RecordDelete");
}
void TFakeSession::RecordReplace(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                                 const std::string&, bool) {
  NotFaked("RecordReplace");
}
void TFakeSession::RecordMarkAsRead(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&, TDateTime) {
  NotFaked("RecordMarkAsRead");
}
void TFakeSession::RecordFinalize(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&) {
  NotFaked("RecordFinalize");
}
bool TFakeSession::RecordsLock(const TRef<IRecordLockInfos>&) { NotFaked("RecordsLock"); }
bool TFakeSession::RecordsUnlock(bool, const TRef<IRecordLockInfos>&) { NotFaked("RecordsUnlock"); }
void TFakeSession::DocumentAdd(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                               const TRef<IParameters>&, const TRef<IFileTransfer>&, bool,
                               const TRef<ILogAttributes>&) {
  NotFaked("DocumentAdd");
}
void TFakeSession::DocumentEdit(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                                const std::string&, const TRef<IParameters>&, const TRef<IFileTransfer>&, bool, bool,
                                const TRef<ILogAttributes>&) {
  NotFaked("DocumentEdit");
}
void TFakeSession::DocumentDelete(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&, bool,
                                  const TRef<ILogAttributes>&) {
  NotFaked("DocumentDelete");
}
void TFakeSession::DocumentCheckIn(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                                   const std::string&, int32_t, int32_t, const std::string&) {
  NotFaked("DocumentCheckIn");
}
TRef<IData> TFakeSession::DocumentCheckOut(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                                           const std::string&, const std::string&, const std::string&) {
  NotFaked("DocumentCheckOut");
}
void TFakeSession::DocumentUndoCheckOut(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                                        const std::string&) {
  NotFaked("DocumentUndoCheckOut");
}
void TFakeSession::DocumentFinalize(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                                    const TStringList&) {
  NotFaked("DocumentFinalize");
}
void TFakeSession::DocumentPack(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                                const TStringList&) {
  NotFaked("DocumentPack");
}
std::vector<TRef<IData>> TFakeSession::DocumentVersionsRead(const TRef<ITransaction>&, const TRef<IDataClass>&,
                                                            const TRef<IStorage>&, const std::string&) {
  NotFaked("DocumentVersionsRead");
}
TRef<IData> TFakeSession::FilesRead(const TRef<ITransaction>&, const TRef<IDataClass>&, const TRef<IStorage>&,
                                    const std::string&) {
  NotFaked("FilesRead");
}
TRef<IData> TFakeSession::FileVersionsRead(const TRef<ITransaction>&, const TRef<IDataClass>&, const TRef<IStorage>&,
                                           const std::string&) {
  NotFaked("FileVersionsRead");
}
void TFakeSession::FileRetrieve(const TRef<ITransaction>&, const TRef<IDataClass>&, const TRef<IStorage>&,
                                const std::string&, std::string&, bool, std::string&, bool, TDocumentFileFlags&) {
  NotFaked("FileRetrieve");
}
void TFakeSession::AppRun(const std::string&, const std::string&, const std::string&, const std::string&, bool,
                          std::string*, std::string*) {
  NotFaked("AppRun");
}
void TFakeSession::ResetAppRunners() { NotFaked("ResetAppRunners"); }
void TFakeSession::RemarkAdd(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&, TDateTime,
                             const std::string&) {
  NotFaked("RemarkAdd");
}
void TFakeSession::RemarkDelete(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&, TDateTime) {
  NotFaked("RemarkDelete");
}
TRef<IData> TFakeSession::RemarksRead(const TRef<ITransaction>&, const TRef<IDataClass>&, const TRef<IStorage>&,
                                      const std::string&) {
  NotFaked("RemarksRead");
}
void TFakeSession::SettingsUpdate(const std::string&, const std::string&) { NotFaked("SettingsUpdate"); }
void TFakeSession::SettingsDelete(const std::string&) { NotFaked("SettingsDelete"); }
TRef<IData> TFakeSession::SettingsRead() { NotFaked("SettingsRead"); }
TRef<IRecordLockInfos> TFakeSession::GetLockedRecords() { NotFaked("GetLockedRecords"); }
TRef<ILoggedUsers> TFakeSession::GetLoggedUsers() { NotFaked("GetLoggedUsers"); }
void TFakeSession::PostServerMessage(int64_t, const std::string&, const std::string&, const TRef<IServerMessage>&,
                                     bool) {
  NotFaked("PostServerMessage");
}
void TFakeSession::ServerRestart() { NotFaked("ServerRestart"); }
void TFakeSession::SchedulerRecheck() { NotFaked("SchedulerRecheck"); }
TRef<ISessionEventDispatcher> TFakeSession::GetEventDispatcher() { NotFaked("GetEventDispatcher"); }

}  // namespace kestrova
