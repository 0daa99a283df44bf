// FakeServerServices.cpp - the fake node-wide services.
#include "FakeServerServices.h"

#include "Common.ClassDefinition.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

// Fakes the services by recording calls and returning data that the test placed in public members.
// Methods without a fake behaviour throw ENotImplemented with their name, so a test that strays
// into them fails visibly instead of working with an invented result. Recorded lists are guarded
// by a mutex and handed out as copies, while test hooks run outside that mutex.
// TFakeServiceCreator ties the parts together by returning the services that the test gave it.
TFakeLockService::~TFakeLockService() = default;

// Throws instead of returning false, which a caller could take for a refused lock.
bool TFakeLockService::RecordsLock(int64_t, const std::string&, const std::string&, const std::string&,
                                   const TRef<IRecordLockInfos>&) {
  throw ENotImplemented("TFakeLockService.RecordsLock");
}
bool TFakeLockService::RecordsUnlock(int64_t, const std::string&, bool, const TRef<IRecordLockInfos>&) {
  throw ENotImplemented("TFakeLockService.RecordsUnlock");
}
void TFakeLockService::RecordUnlock(const std::string&) { throw ENotImplemented("TFakeLockService.RecordUnlock"); }
// Only notes the session id; no lock is looked up or released. Repeated unlocks of one session
// give repeated entries, in call order.
void TFakeLockService::SessionUnlock(int64_t sessionId) {
  std::lock_guard<std::mutex> lock(fLock);
  fUnlocked.push_back(sessionId);
}
// Copies under the mutex, so the result does not change when another session is unlocked later.
std::vector<int64_t> TFakeLockService::Unlocked() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fUnlocked;
}
void TFakeLockService::GranteeUnlock(const std::string&, const std::string&) {
  throw ENotImplemented("TFakeLockService.GranteeUnlock");
}
bool TFakeLockService::IsLocked(const std::string&) { throw ENotImplemented("TFakeLockService.IsLocked"); }
TRef<IRecordLockInfos> TFakeLockService::GetLockedRecords(const TRef<IServerSession>&) {
  throw ENotImplemented("TFakeLockService.GetLockedRecords");
}
TRef<IRecordLockInfos> TFakeLockService::GetLockedRecords(const TRef<IServerSession>&, const std::string&) {
  throw ENotImplemented("TFakeLockService.GetLockedRecords");
}

TFakeSettingsService::~TFakeSettingsService() = default;

// Builds a fresh table from Values on each call, so a test can change the settings between two
// reads. The session is ignored.
TRef<IData> TFakeSettingsService::SettingsRead(const TRef<IServerSession>&) {
  TRef<TData> data = MakeRef<TData>();
  // SetValue below addresses the columns by position, so the order here matters: NAME is column 0
  // and VAL is column 1.
  data->GetFields()->Add("NAME");
  data->GetFields()->Add("VAL");
  int32_t record = 0;
  // Two entries in Values fill records 0 and 1; with no entries the result has both columns and no
  // record.
  for (const auto& [name, value] : Values) {
    data->SetValue(record, 0, Variant(name));
    data->SetValue(record, 1, Variant(value));
    ++record;
  }
  return TRef<IData>(data.get());
}

TFakeDataClassService::TFakeDataClassService() = default;
TFakeDataClassService::~TFakeDataClassService() = default;

// Holds the mutex only for the append, so callers can go on to run hooks or return data without
// it.
void TFakeDataClassService::Record(const std::string& call) {
  std::lock_guard<std::mutex> lock(fLock);
  fCalls.push_back(call);
}

std::vector<std::string> TFakeDataClassService::Calls() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fCalls;
}

// Logs the call with its arguments, for example "DataClassesRead all transaction", or
// "DataClassesRead some" when there is no transaction.
TRef<IData> TFakeDataClassService::DataClassesRead(const TRef<ITransaction>& transaction, bool allClasses) {
  Record(std::string("DataClassesRead ") + (allClasses ? "all" : "some") + (transaction ? " transaction" : ""));
  // Runs after the call is recorded and before Classes is read: the hook can look at Calls(),
  // replace the answer or raise an error.
  if (OnDataClassesRead) OnDataClassesRead();
  return Classes;
}

// The relation picks one of two prepared tables, whatever the class is. The class must not be
// null, since its name goes into the record.
TRef<IData> TFakeDataClassService::DataClassDependencysRead(const TRef<ITransaction>& transaction,
                                                            const TRef<IDataClass>& dataClass,
                                                            TDataClassTypes::DependencyRelation relation) {
  // Any relation other than IDependOnClasses is treated as ClassesDependOnMe.
  const bool mine = relation == TDataClassTypes::DependencyRelation::IDependOnClasses;
  Record("DataClassDependencysRead " + dataClass->GetName() + (mine ? " IDependOnClasses" : " ClassesDependOnMe") +
         (transaction ? " transaction" : ""));
  return mine ? IDependOnClasses : ClassesDependOnMe;
}

// Records the id alone. The parameters and streams are not looked at, and Classes stays as the
// test set it, so a later read does not show the added class.
void TFakeDataClassService::DataClassAdd(const TRef<ITransaction>&, const std::string& dataClassID,
                                         const TRef<IParameters>&, TStream*, TStream*, TStream*,
                                         const TRef<IFileTransfer>&) {
  Record("DataClassAdd " + dataClassID);
}

// Like DataClassAdd, leaves the prepared tables alone; of the two strings only the first, the
// class id, reaches the record.
void TFakeDataClassService::DataClassEdit(const TRef<ITransaction>&, const std::string& dataClassID,
                                          const std::string&, const TRef<IParameters>&, TStream*, TStream*, TStream*,
                                          const TRef<IFileTransfer>&) {
  Record("DataClassEdit " + dataClassID);
}

// The class stays in the prepared tables; a test sees the deletion only through Calls().
void TFakeDataClassService::DataClassDelete(const TRef<ITransaction>&, const std::string& dataClassID,
                                            const std::string&) {
  Record("DataClassDelete " + dataClassID);
}

// A null class is allowed here and is recorded as "(all)". The answer is a new, empty set of
// metadata on each call, so what one caller puts into it does not reach the next.
TRef<IClassMetadatas> TFakeDataClassService::DataClassGetMetadata(const TRef<ITransaction>&,
                                                                  const TRef<IDataClass>& dataClass, TDateTime) {
  Record("DataClassGetMetadata " + (dataClass ? dataClass->GetName() : std::string("(all)")));
  return TRef<IClassMetadatas>(MakeRef<TClassMetadatas>().get());
}

// Needs a class, unlike DataClassGetMetadata. The three strings are dropped, so metadata set here
// cannot be read back.
void TFakeDataClassService::DataClassSetMetadata(const TRef<ITransaction>&, const TRef<IDataClass>& dataClass,
                                                 const std::string&, const std::string&, const std::string&) {
  Record("DataClassSetMetadata " + dataClass->GetName());
}

// Writes nothing to the stream; a caller that goes on to use the script finds it as it was.
void TFakeDataClassService::DataClassSaveScript(const TRef<ITransaction>&, const TRef<IDataClass>& dataClass,
                                                TStream*) {
  Record("DataClassSaveScript " + dataClass->GetName());
}

// Only the name of the first class is recorded, so a test cannot tell from Calls() which
// dependency was edited or how.
void TFakeDataClassService::DataClassDependencyEdit(const TRef<ITransaction>&, const std::string&, const std::string&,
                                                    const TRef<IDataClass>& dataClass, const std::string&,
                                                    const TRef<IDataClass>&, const std::string&,
                                                    TDataClassTypes::DependencyType,
                                                    TDataClassTypes::DependencyRelation, int32_t) {
  Record("DataClassDependencyEdit " + dataClass->GetName());
}

TFakeStorageService::TFakeStorageService() = default;
TFakeStorageService::~TFakeStorageService() = default;

// Counts the reads so that a test can tell whether a caller asked again or reused an earlier
// result. Reads is separate from the StorageReads counter of StoragesRead.
TRef<IData> TFakeStorageService::DataClassStoragesRead() {
  ++Reads;
  return Attachments;
}

// The schema methods throw, since an empty schema could pass for a storage without tables.
TRef<ISchema> TFakeStorageService::SystemSchema(const TRef<IStorage>&, TSchemaKinds) {
  throw ENotImplemented("TFakeStorageService.SystemSchema");
}
TRef<ISchema> TFakeStorageService::GranteeSchema(const TRef<IStorage>&) {
  throw ENotImplemented("TFakeStorageService.GranteeSchema");
}
TRef<ISchema> TFakeStorageService::DocumentSchema(const TRef<IStorage>&, const std::string&) {
  throw ENotImplemented("TFakeStorageService.DocumentSchema");
}
TRef<ISchema> TFakeStorageService::AccessSchema(const TRef<IStorage>&, const std::string&) {
  throw ENotImplemented("TFakeStorageService.AccessSchema");
}
TRef<ISchema> TFakeStorageService::DocumentSchema(const TRef<IStorage>&, const std::string&, TSchemaKinds) {
  throw ENotImplemented("TFakeStorageService.DocumentSchema");
}
TRef<ISchema> TFakeStorageService::AccessSchema(const TRef<IStorage>&, const std::string&, TSchemaKinds) {
  throw ENotImplemented("TFakeStorageService.AccessSchema");
}
void TFakeStorageService::DataClassDocumentSchema(const TRef<IDataClass>&, const TRef<IStorage>&) {
  throw ENotImplemented("TFakeStorageService.DataClassDocumentSchema");
}
void TFakeStorageService::DataClassAccessSchema(const TRef<IDataClass>&, const TRef<IStorage>&) {
  throw ENotImplemented("TFakeStorageService.DataClassAccessSchema");
}

// Returns the prepared Rows, or fails with the text in StorageReadError when that is not empty.
TRef<IData> TFakeStorageService::StoragesRead() {
  // Counted before the error is raised, so failed attempts are included: one failure followed by
  // one success leaves 2.
  ++StorageReads;
  if (!StorageReadError.empty()) throw EServerError("TFakeStorageService", "StoragesRead", 0, esError, StorageReadError);
  return Rows;
}

namespace {
// The noreturn attribute lets the methods below that have a return type consist of this call
// alone, without a return statement after it.
[[noreturn]] void NotFakedStorage(const char* what) { throw ENotImplemented(std::string("TFakeStorageService.") + what); }
}  // namespace

// Shares its message with nothing but its name: the overload without arguments is faked, so this
// text in a failure means that the one taking a string was called.
TRef<IData> TFakeStorageService::StoragesRead(const std::string&) { NotFakedStorage("StoragesRead"); }
void TFakeStorageService::StorageAdd(const TStorageRow&) {
  NotFakedStorage("StorageAdd");
}
void TFakeStorageService::StorageEdit(const TStorageRow&) {
  NotFakedStorage("StorageEdit");
}
void TFakeStorageService::StorageDelete(const std::string&) { NotFakedStorage("StorageDelete"); }
// Throws instead of answering false, which would read as a connection that was tried and failed.
bool TFakeStorageService::StorageTestDataStorageConnection(const std::string&) {
  NotFakedStorage("StorageTestDataStorageConnection");
}
bool TFakeStorageService::StorageTestFileStorageConnection(const std::string&) {
  NotFakedStorage("StorageTestFileStorageConnection");
}
bool TFakeStorageService::StorageBackupDataStorage(const std::string&, const std::string&) {
  NotFakedStorage("StorageBackupDataStorage");
}
bool TFakeStorageService::StorageBackupFileStorage(const std::string&, const std::string&) {
  NotFakedStorage("StorageBackupFileStorage");
}
// The list of strings behind the last parameter is left untouched, as in the other methods here
// that take one.
TRef<ISchemaVerifies> TFakeStorageService::DataClassStorageAttach(const TRef<IDataClass>&, const TRef<IStorage>&, bool,
                                                                  bool, std::vector<std::string>*) {
  NotFakedStorage("DataClassStorageAttach");
}
bool TFakeStorageService::DataClassStorageDetach(const TRef<IDataClass>&, const TRef<IStorage>&, bool,
                                                 std::vector<std::string>*) {
  NotFakedStorage("DataClassStorageDetach");
}
TRef<ISchemaVerifies> TFakeStorageService::DataClassStorageCreate(const TRef<IDataClass>&, const TRef<IStorage>&,
                                                                  TSchemaKinds, std::vector<std::string>*) {
  NotFakedStorage("DataClassStorageCreate");
}
// Raises an error where an empty string could be mistaken for a schema that needs no statements.
std::string TFakeStorageService::DataClassStorageCreateDDL(const TRef<IDataClass>&, const TRef<IStorage>&,
                                                           TSchemaKinds) {
  NotFakedStorage("DataClassStorageCreateDDL");
}
std::string TFakeStorageService::DataClassStorageAlterDDL(const TRef<IDataClass>&, const TRef<IStorage>&,
                                                          TSchemaKinds) {
  NotFakedStorage("DataClassStorageAlterDDL");
}
void TFakeStorageService::DataClassStorageUpdate(const TRef<IDataClass>&, const TRef<IStorage>&, bool) {
  NotFakedStorage("DataClassStorageUpdate");
}
TRef<ISchemaVerifies> TFakeStorageService::DataClassStorageVerify(const TRef<IDataClass>&, const TRef<IStorage>&) {
  NotFakedStorage("DataClassStorageVerify");
}
// Both overloads of DataClassStorageVerify raise the same text, so the message alone does not tell
// which one was called.
TRef<ISchemaVerifies> TFakeStorageService::DataClassStorageVerify(const TRef<IDataClass>&, const TRef<IStorage>&,
                                                                  std::vector<std::string>*) {
  NotFakedStorage("DataClassStorageVerify");
}
TRef<ISchemaVerifies> TFakeStorageService::DataClassSchemaAlter(const TRef<IDataClass>&, const TRef<IStorage>&,
                                                                const std::vector<std::string>&,
                                                                const std::vector<std::string>&,
                                                                std::vector<std::string>*) {
  NotFakedStorage("DataClassSchemaAlter");
}
TRef<ISchemaVerifies> TFakeStorageService::DataClassSchemaDrop(const TRef<IDataClass>&, const TRef<IStorage>&,
                                                               const std::vector<std::string>&,
                                                               const std::vector<std::string>&,
                                                               std::vector<std::string>*) {
  NotFakedStorage("DataClassSchemaDrop");
}
TRef<ISchemaVerifies> TFakeStorageService::DataClassSchemaRebuild(const TRef<IDataClass>&, const TRef<IStorage>&,
                                                                  const std::vector<std::string>&,
                                                                  const std::vector<std::string>&,
                                                                  std::vector<std::string>*) {
  NotFakedStorage("DataClassSchemaRebuild");
}

TRef<ISchema> TFakeStorageService::DataClassSchemaChanges(const TRef<IDataClass>&, const TRef<IStorage>&,
                                                          const std::string&) {
  NotFakedStorage("DataClassSchemaChanges");
}

TFakeSecurityManagementService::TFakeSecurityManagementService() = default;
TFakeSecurityManagementService::~TFakeSecurityManagementService() = default;

// Returns a copy, so a test can walk the grants while others are being added.
std::vector<TFakeSecurityManagementService::TGrant> TFakeSecurityManagementService::Grants() const {
  std::lock_guard<std::mutex> guard(fLock);
  return fGrants;
}

// Records the grant, then lets the test react to it. A null class is allowed and is stored as an
// empty name.
void TFakeSecurityManagementService::RightsOnObjectGrant(const TRef<ITransaction>& transaction,
                                                         const TRef<IDataClass>& dataClass, const std::string& objectID,
                                                         const std::string& granteeID, const std::string& acl) {
  // Keeps the transaction as a raw pointer, which does not keep it alive: it serves to compare
  // identity, not to call into it later.
  TGrant grant{transaction.get(), dataClass ? dataClass->GetName() : std::string(), objectID, granteeID, acl};
  {
    std::lock_guard<std::mutex> guard(fLock);
    fGrants.push_back(grant);
  }
  // The hook can call Grants() without a deadlock and finds this grant already listed. If it
  // throws, the grant stays recorded although the caller sees a failure.
  if (OnGrant) OnGrant(grant);
}

// Not faked, so a grant once recorded cannot be taken back through the service.
void TFakeSecurityManagementService::RightsOnObjectRevoke(const TRef<ITransaction>&, const TRef<IDataClass>&,
                                                          const std::string&, const std::string&, const std::string&) {
  throw ENotImplemented("TFakeSecurityManagementService.RightsOnObjectRevoke");
}

// Throws because the recorded grants are not evaluated into rights; an empty string could pass for
// a grantee without any.
std::string TFakeSecurityManagementService::RightsOnObjectRead(const TRef<ITransaction>&, const TRef<ISessionGrantee>&,
                                                               const std::vector<std::string>&,
                                                               const TRef<IDataClass>&, const std::string&) {
  throw ENotImplemented("TFakeSecurityManagementService.RightsOnObjectRead");
}

std::vector<TFakeSecurityManagementService::TCheck> TFakeSecurityManagementService::Checks() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fChecks;
}

// Common path of CheckRight and CheckAccessRight: asks the test's Answer, records the question and
// returns the verdict.
bool TFakeSecurityManagementService::Check(TCheck check) {
  // Without an Answer the right is refused. Answer runs before the mutex is taken, so it can call
  // Checks(), which does not yet list the current question; if it throws, the question is not
  // recorded.
  const bool granted = Answer ? Answer(check) : false;
  std::lock_guard<std::mutex> lock(fLock);
  // Moving is possible only here, after Answer has used the check.
  fChecks.push_back(std::move(check));
  return granted;
}

// Turns the arguments into one TCheck. A null grantee or class becomes an empty name instead of
// failing, so Answer has to expect empty strings.
bool TFakeSecurityManagementService::CheckRight(const TRef<ITransaction>& transaction,
                                                const TRef<ISessionGrantee>& grantee,
                                                const std::vector<std::string>& memberOfNames,
                                                const TRef<IDataClass>& dataClass, const std::string& objectID,
                                                const std::string& right) {
  return Check({"CheckRight", transaction.get(), grantee ? grantee->GetName() : std::string(), memberOfNames,
                dataClass ? dataClass->GetName() : std::string(), objectID, right});
}

// Fills the same fields as CheckRight with two differences: the membership list holds ids instead
// of names, and the right is empty. An Answer that compares only the right would therefore not
// match these checks.
bool TFakeSecurityManagementService::CheckAccessRight(const TRef<ITransaction>& transaction,
                                                      const TRef<ISessionGrantee>& grantee,
                                                      const std::vector<std::string>& memberOfIDs,
                                                      const TRef<IDataClass>& dataClass, const std::string& objectID) {
  return Check({"CheckAccessRight", transaction.get(), grantee ? grantee->GetName() : std::string(), memberOfIDs,
                dataClass ? dataClass->GetName() : std::string(), objectID, ""});
}

TFakeServiceCreator::TFakeServiceCreator() = default;
TFakeServiceCreator::~TFakeServiceCreator() = default;

namespace {

// Names the service in the error, so a failing test shows which one the tested code asked for.
// Being noreturn, it can stand as the whole body of the accessors below.
[[noreturn]] void NotHeld(const char* service) {
  throw ENotImplemented(std::string("TFakeServiceCreator holds no ") + service);
}

}  // namespace

TRef<IDocumentService> TFakeServiceCreator::DocumentService() { NotHeld("DocumentService"); }
TRef<IDataService> TFakeServiceCreator::DataService() { NotHeld("DataService"); }
TRef<IDataClassService> TFakeServiceCreator::DataClassService() {
  // Checked at each call, so a test may set DataClasses after creating this object, as long as it
  // does so before the first use.
  if (!DataClasses) NotHeld("DataClassService");
  return DataClasses;
}
TRef<IGeneratorService> TFakeServiceCreator::GeneratorService() { NotHeld("GeneratorService"); }
TRef<IStorageService> TFakeServiceCreator::StorageService() {
  // An error here keeps a forgotten Storages from surfacing later as a null reference in the
  // calling code.
  if (!Storages) NotHeld("StorageService");
  return Storages;
}
TRef<IRemarkService> TFakeServiceCreator::RemarkService() { NotHeld("RemarkService"); }
TRef<IGranteeService> TFakeServiceCreator::GranteeService() { NotHeld("GranteeService"); }
TRef<ISearchService> TFakeServiceCreator::SearchService() { NotHeld("SearchService"); }
TRef<ISecurityManagementService> TFakeServiceCreator::SecurityManagementService() {
  // Security must be set even for a test that expects a refusal; the refusal then comes from a
  // service without an Answer.
  if (!Security) NotHeld("SecurityManagementService");
  return Security;
}
TRef<ISystemStatisticsService> TFakeServiceCreator::SystemStatisticsService() { NotHeld("SystemStatisticsService"); }
// Like the other accessors without a member to return, it throws whatever the test has set.
TRef<ILogService> TFakeServiceCreator::LogService() { NotHeld("LogService"); }

}  // namespace kestrova
