// Client.Session.Operations.cpp - the server operations of the session. Each passes its
// arguments to the connection's operation of the same name, unchanged and in order, and returns
// its result; the session adds only the administrator checks, the password scrambling, the
// transaction defaults of the data-class operations and the packing of definitions, scripts and
// search queries into streams. It catches nothing: every error of the connection reaches the caller.
#include "Client.Session.h"

#include "Client.DataRecords.h"
#include "Common.ClassDefinition.h"
#include "Common.Exception.h"
#include "Common.RecordLockInfo.h"
#include "Common.Rtl.Stream.h"
#include "Common.UserStatistics.h"
#include "Common.Utils.Crypto.h"

namespace kestrova {

// Gives back the caller's transaction when there is one, otherwise one freshly acquired from the
// connection. The data-class methods that use it call it inside the argument list of the
// connection's operation, so the temporary reference stays alive until that operation has
// returned. Callers who want several steps in one transaction must pass their own, because a null
// reference leads to a separate AcquireTransaction for each call.
TRef<ITransaction> TSession::TransactionOrNew(const TRef<ITransaction>& transaction) {
  return transaction ? transaction : fOp->AcquireTransaction();
}

// ---- records and documents

std::vector<TRef<IData>> TSession::RecordsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                               const TRef<IStorage>& storage, bool includeArchive,
                                               const TRef<ICondition>& condition, const TRef<ISorting>& sorting,
                                               int32_t maxRecordCount, bool checkSecurity) {
  // The record, document, file and remark operations hand the transaction on as given, null
  // included. They don't go through TransactionOrNew, so what a missing transaction means is left
  // to the connection.
  return fOp->RecordsRead(transaction, dataClass, storage, includeArchive, condition, sorting, maxRecordCount,
                          checkSecurity);
}
void TSession::RecordAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                         const std::string& id, const TRef<IParameters>& attributes,
                         const TRef<ILogAttributes>& changeLog) {
  fOp->RecordAdd(transaction, dataClass, id, attributes, changeLog);
}
void TSession::RecordEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                          const std::string& id, const TRef<IParameters>& attributes, bool unlock,
                          const TRef<ILogAttributes>& changeLog) {
  fOp->RecordEdit(transaction, dataClass, id, attributes, unlock, changeLog);
}
void TSession::RecordDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const std::string& id, bool unlock, const TRef<ILogAttributes>& changeLog) {
  fOp->RecordDelete(transaction, dataClass, id, unlock, changeLog);
}
// Both IDs are plain strings, so swapping them compiles. The existing record's ID comes first and
// the new one second, and the connection receives them in the same order.
void TSession::RecordReplace(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                             const std::string& id, const std::string& newID, bool takeOverDetails) {
  fOp->RecordReplace(transaction, dataClass, id, newID, takeOverDetails);
}
void TSession::RecordMarkAsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                const std::string& id, TDateTime accessDate) {
  fOp->RecordMarkAsRead(transaction, dataClass, id, accessDate);
}
void TSession::RecordFinalize(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                              const std::string& id) {
  fOp->RecordFinalize(transaction, dataClass, id);
}
void TSession::DocumentAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                           const std::string& id, const TRef<IParameters>& attributes,
                           const TRef<IFileTransfer>& fileTransfer, bool checkIn,
                           const TRef<ILogAttributes>& changeLog) {
  fOp->DocumentAdd(transaction, dataClass, id, attributes, fileTransfer, checkIn, changeLog);
}
void TSession::DocumentEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const std::string& id, const std::string& versionID, const TRef<IParameters>& attributes,
                            const TRef<IFileTransfer>& fileTransfer, bool checkIn, bool unlock,
                            const TRef<ILogAttributes>& changeLog) {
  fOp->DocumentEdit(transaction, dataClass, id, versionID, attributes, fileTransfer, checkIn, unlock, changeLog);
}
void TSession::DocumentDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                              const std::string& id, bool unlock, const TRef<ILogAttributes>& changeLog) {
  fOp->DocumentDelete(transaction, dataClass, id, unlock, changeLog);
}
// The major and minor numbers are neighbouring integers and reach the connection without a range
// check or any adjustment here.
void TSession::DocumentCheckIn(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                               const std::string& id, const std::string& workingVersionID, int32_t major, int32_t minor,
                               const std::string& comment) {
  fOp->DocumentCheckIn(transaction, dataClass, id, workingVersionID, major, minor, comment);
}
// Four strings follow one another here: record ID, version ID, working version ID and display
// label. The compiler can't notice a mix-up among them, so check the order whenever a call or the
// signature changes.
TRef<IData> TSession::DocumentCheckOut(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       const std::string& id, const std::string& versionID,
                                       const std::string& workingVersionID, const std::string& displayLabel) {
  return fOp->DocumentCheckOut(transaction, dataClass, id, versionID, workingVersionID, displayLabel);
}
void TSession::DocumentUndoCheckOut(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                    const std::string& id, const std::string& workingVersionID) {
  fOp->DocumentUndoCheckOut(transaction, dataClass, id, workingVersionID);
}
// The list of version IDs goes on as it is. An empty list gets no special treatment here and still
// results in a call to the connection.
void TSession::DocumentFinalize(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                const std::string& id, const TStringList& versionIDs) {
  fOp->DocumentFinalize(transaction, dataClass, id, versionIDs);
}
void TSession::DocumentPack(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const std::string& id, const TStringList& versionIDs) {
  fOp->DocumentPack(transaction, dataClass, id, versionIDs);
}
std::vector<TRef<IData>> TSession::DocumentVersionsRead(const TRef<ITransaction>& transaction,
                                                        const TRef<IDataClass>& dataClass,
                                                        const TRef<IStorage>& storage, const std::string& id) {
  return fOp->DocumentVersionsRead(transaction, dataClass, storage, id);
}
TRef<IData> TSession::FilesRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                const TRef<IStorage>& storage, const std::string& versionID) {
  return fOp->FilesRead(transaction, dataClass, storage, versionID);
}
TRef<IData> TSession::FileVersionsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       const TRef<IStorage>& storage, const std::string& fileID) {
  return fOp->FileVersionsRead(transaction, dataClass, storage, fileID);
}
// The path, extension and flags are taken by reference so that the connection can write to the
// caller's own variables. Nothing is initialised or reset here: whatever the caller put into them
// before the call is what the connection sees, and after an exception they hold whatever the
// connection had left in them.
void TSession::FileRetrieve(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const TRef<IStorage>& storage, const std::string& archiveID, std::string& filePath,
                            bool retrieveFileExt, std::string& fileExt, bool retrieveFileFlags,
                            TDocumentFileFlags& fileFlags) {
  fOp->FileRetrieve(transaction, dataClass, storage, archiveID, filePath, retrieveFileExt, fileExt, retrieveFileFlags,
                    fileFlags);
}
// Works with the caller's variables in the same way as FileRetrieve, but also returns an optional
// string. An empty optional is passed on and not turned into an empty string, so the caller must
// test it before use.
std::optional<std::string> TSession::FileRetrieveHashed(const TRef<ITransaction>& transaction,
                                                        const TRef<IDataClass>& dataClass,
                                                        const TRef<IStorage>& storage, const std::string& archiveID,
                                                        std::string& filePath, bool retrieveFileExt,
                                                        std::string& fileExt, bool retrieveFileFlags,
                                                        TDocumentFileFlags& fileFlags) {
  return fOp->FileRetrieveHashed(transaction, dataClass, storage, archiveID, filePath, retrieveFileExt, fileExt,
                                 retrieveFileFlags, fileFlags);
}
TRef<IData> TSession::RemarksRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                  const TRef<IStorage>& storage, const std::string& recordID) {
  return fOp->RemarksRead(transaction, dataClass, storage, recordID);
}
void TSession::RemarkAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                         const std::string& recordID, TDateTime date, const std::string& text) {
  fOp->RemarkAdd(transaction, dataClass, recordID, date, text);
}
// A remark has no ID of its own in this call: the record and the date are all that identify it.
// The caller therefore needs the exact date of the remark, and rounding it on the way would change
// the key.
void TSession::RemarkDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const std::string& recordID, TDateTime date) {
  fOp->RemarkDelete(transaction, dataClass, recordID, date);
}

// ---- locks

bool TSession::RecordsLock(const TRef<IRecordLockInfos>& lockInfos) { return fOp->RecordsLock(lockInfos); }
// The force flag comes before the lock infos and is passed through without any check of the user
// here. The result is the connection's own answer, so callers should look at it and not take a
// normal return for success.
bool TSession::RecordsUnlock(bool force, const TRef<IRecordLockInfos>& lockInfos) {
  return fOp->RecordsUnlock(force, lockInfos);
}

// ---- data classes

namespace {
//! The definition as its SaveToStream writes it; nil for no definition.
std::unique_ptr<TMemoryStream> DefinitionStream(TClassDefinition* definition) {
  // A missing definition has to stay distinguishable from an empty one. The null pointer travels
  // on through get() in DataClassAdd and DataClassEdit, and the connection receives a null stream,
  // not a stream of length zero.
  if (!definition) return nullptr;
  auto stream = std::make_unique<TMemoryStream>();
  definition->SaveToStream(*stream);
  // Saving leaves the position behind the last byte written. After a definition of 120 bytes it
  // stands at 120, and a reader starting there would find nothing, so the stream is rewound before
  // it is handed out.
  stream->SetPosition(0);
  return stream;
}
}  // namespace

void TSession::DataClassAdd(const TRef<ITransaction>& transaction, const std::string& classID,
                            const TRef<IParameters>& attributes, TClassDefinition* definition,
                            const std::string& layout, const std::string& script,
                            const TRef<IFileTransfer>& fileTransfer, const TRef<ILogAttributes>& changeLog) {
  // The definition is written out before TransactionOrNew runs, so an error in SaveToStream leaves
  // the method before any transaction has been acquired. The local unique pointer owns the stream,
  // and the connection only borrows it for the length of the call.
  const std::unique_ptr<TMemoryStream> definitionStream = DefinitionStream(definition);
  // Layout and script are sent as streams even when their strings are empty, so the connection
  // never gets a null pointer for them, unlike for the definition. Both streams live on the stack
  // and end with this method, and the pointers to them must not be kept longer.
  TStringStream layoutStream(layout), scriptStream(script);
  fOp->DataClassAdd(TransactionOrNew(transaction), classID, attributes, definitionStream.get(), &layoutStream,
                    &scriptStream, fileTransfer, changeLog);
}
void TSession::DataClassEdit(const TRef<ITransaction>& transaction, const std::string& classID,
                             const std::string& versionID, const TRef<IParameters>& attributes,
                             TClassDefinition* definition, const std::string& layout, const std::string& script,
                             const TRef<IFileTransfer>& fileTransfer, bool unlock,
                             const TRef<ILogAttributes>& changeLog) {
  // Same packing as in DataClassAdd: a null definition becomes a null stream, while an empty
  // layout or script becomes an empty stream. A caller who passes empty strings here is therefore
  // sending empty contents, not leaving the two arguments out.
  const std::unique_ptr<TMemoryStream> definitionStream = DefinitionStream(definition);
  TStringStream layoutStream(layout), scriptStream(script);
  fOp->DataClassEdit(TransactionOrNew(transaction), classID, versionID, attributes, definitionStream.get(),
                     &layoutStream, &scriptStream, fileTransfer, unlock, changeLog);
}
// Takes the class as an ID and a name, not as a data-class object. The session doesn't check that
// the two belong together, so the caller must take both from the same class.
void TSession::DataClassDelete(const TRef<ITransaction>& transaction, const std::string& classID,
                               const std::string& className, const TRef<ILogAttributes>& changeLog) {
  fOp->DataClassDelete(TransactionOrNew(transaction), classID, className, changeLog);
}
// This is a read, yet it also gets a transaction of its own when the caller passes none. The date
// limit is handed on without conversion.
TRef<IClassMetadatas> TSession::DataClassGetMetadata(const TRef<ITransaction>& transaction,
                                                     const TRef<IDataClass>& dataClass, TDateTime modifiedAfter) {
  return fOp->DataClassGetMetadata(TransactionOrNew(transaction), dataClass, modifiedAfter);
}
void TSession::DataClassSetMetadata(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                    TClassDefinition* definition, const std::string& layout,
                                    const std::string& script) {
  // Here the definition travels as text from ToString, not as a stream. A null definition turns
  // into an empty string, so on this path the connection can't tell a missing definition from one
  // whose text is empty, which DataClassAdd and DataClassEdit do keep apart.
  const std::string definitionText = definition ? definition->ToString() : std::string();
  fOp->DataClassSetMetadata(TransactionOrNew(transaction), dataClass, definitionText, layout, script);
}
void TSession::DataClassSaveScript(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                   const std::string& script) {
  // Only the script is packed, and the stream lives just for this call. The transaction is passed
  // as given, null included, whereas DataClassSetMetadata replaces a null one through
  // TransactionOrNew.
  TStringStream scriptStream(script);
  fOp->DataClassSaveScript(transaction, dataClass, &scriptStream);
}
TRef<IData> TSession::DataClassDependencysRead(const TRef<IDataClass>& dataClass,
                                               TDataClassTypes::DependencyRelation relation) {
  // There is no transaction parameter, so the read gets a newly requested one each time. It can't
  // be made part of a transaction the caller already has open.
  return fOp->DataClassDependencysRead(fOp->AcquireTransaction(), dataClass, relation);
}
void TSession::DataClassDependencyEdit(const std::string& label, const std::string& jsName,
                                       const TRef<IDataClass>& dataClass, const std::string& fieldName,
                                       const TRef<IDataClass>& refDataClass, const std::string& refFieldName,
                                       TDataClassTypes::DependencyType type,
                                       TDataClassTypes::DependencyRelation relation, int32_t position) {
  // As with the dependency read, the transaction is requested here and the caller can't supply
  // one. The referring class and field come before the referenced pair, and since both pairs have
  // the same types, a swap would compile and reverse the dependency.
  fOp->DataClassDependencyEdit(fOp->AcquireTransaction(), label, jsName, dataClass, fieldName, refDataClass,
                               refFieldName, type, relation, position);
}

// ---- storages and schemas

TRef<IData> TSession::StoragesRead() { return fOp->StoragesRead(std::string()); }
// The connection is asked by class name, not by class ID. A null class yields an empty name, which
// makes this the same request as the overload without parameters.
TRef<IData> TSession::StoragesRead(const TRef<IDataClass>& dataClass) {
  return fOp->StoragesRead(dataClass ? dataClass->GetName() : std::string());
}
// Calls the connection with no class name argument at all, whereas StoragesRead() hands over an
// empty string explicitly.
TRef<IData> TSession::StoragesReadAll() { return fOp->StoragesRead(); }
void TSession::StorageAdd(const TStorageRow& storage) { fOp->StorageAdd(storage); }
void TSession::StorageEdit(const TStorageRow& storage) { fOp->StorageEdit(storage); }
void TSession::StorageDelete(const std::string& id) { fOp->StorageDelete(id); }
// The bool is the connection's answer. An exception isn't turned into false here, so callers have
// to be ready for both a false result and an error. The same goes for the file storage test and
// the two backups.
bool TSession::StorageTestDataStorageConnection(const std::string& storageID) {
  return fOp->StorageTestDataStorageConnection(storageID);
}
bool TSession::StorageTestFileStorageConnection(const std::string& storageID) {
  return fOp->StorageTestFileStorageConnection(storageID);
}
bool TSession::StorageBackupDataStorage(const std::string& storageID, const std::string& path) {
  return fOp->StorageBackupDataStorage(storageID, path);
}
bool TSession::StorageBackupFileStorage(const std::string& storageID, const std::string& path) {
  return fOp->StorageBackupFileStorage(storageID, path);
}
TRef<ISchemaVerifies> TSession::DataClassStorageAttach(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                       bool createSchema, bool active,
                                                       std::vector<std::string>* messages) {
  // The result is kept in a local so that ForgetClassStorages can run between the connection's
  // call and the return. If the call throws, that step is skipped and the session's state for this
  // class stays as it was.
  TRef<ISchemaVerifies> result = fOp->DataClassStorageAttach(dataClass, storage, createSchema, active, messages);
  ForgetClassStorages(dataClass);
  return result;
}
bool TSession::DataClassStorageDetach(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                      bool deleteSchema, std::vector<std::string>* messages) {
  const bool result = fOp->DataClassStorageDetach(dataClass, storage, deleteSchema, messages);
  // Runs whatever the result says: a detach that returns false still makes the session forget the
  // storages of the class. Only an exception from the connection gets past it.
  ForgetClassStorages(dataClass);
  return result;
}
// Unlike attach, detach and update, this doesn't call ForgetClassStorages, and neither do the DDL,
// schema and verify operations below. An operation that changes which storages a class has, or
// whether they are active, needs that call after the connection has returned.
TRef<ISchemaVerifies> TSession::DataClassStorageCreate(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                       TSchemaKinds kinds, std::vector<std::string>* messages) {
  return fOp->DataClassStorageCreate(dataClass, storage, kinds, messages);
}
std::string TSession::DataClassStorageCreateDDL(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                TSchemaKinds kinds) {
  return fOp->DataClassStorageCreateDDL(dataClass, storage, kinds);
}
std::string TSession::DataClassStorageAlterDDL(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                               TSchemaKinds kinds) {
  return fOp->DataClassStorageAlterDDL(dataClass, storage, kinds);
}
void TSession::DataClassStorageUpdate(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage, bool active) {
  fOp->DataClassStorageUpdate(dataClass, storage, active);
  // Has to follow the update. Forgetting first would let a lookup made in between bring back the
  // old state, and an update that fails has no need of it.
  ForgetClassStorages(dataClass);
}
// Fields and indices are two vectors of the same type, fields first, here and in the drop and
// rebuild operations. The messages pointer is passed on unchecked, so null reaches the connection
// as null.
TRef<ISchemaVerifies> TSession::DataClassSchemaAlter(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                     const std::vector<std::string>& fields,
                                                     const std::vector<std::string>& indices,
                                                     std::vector<std::string>* messages) {
  return fOp->DataClassSchemaAlter(dataClass, storage, fields, indices, messages);
}
TRef<ISchemaVerifies> TSession::DataClassSchemaDrop(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                    const std::vector<std::string>& fields,
                                                    const std::vector<std::string>& indices,
                                                    std::vector<std::string>* messages) {
  return fOp->DataClassSchemaDrop(dataClass, storage, fields, indices, messages);
}
TRef<ISchemaVerifies> TSession::DataClassSchemaRebuild(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                       const std::vector<std::string>& fields,
                                                       const std::vector<std::string>& indices,
                                                       std::vector<std::string>* messages) {
  return fOp->DataClassSchemaRebuild(dataClass, storage, fields, indices, messages);
}
TRef<ISchemaVerifies> TSession::DataClassStorageVerify(const TRef<IDataClass>& dataClass,
                                                       const TRef<IStorage>& storage) {
  return fOp->DataClassStorageVerify(dataClass, storage);
}
void TSession::DataClassDocumentSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage) {
  fOp->DataClassDocumentSchema(dataClass, storage);
}
void TSession::DataClassAccessSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage) {
  fOp->DataClassAccessSchema(dataClass, storage);
}

// ---- saved searches and sequence generators

namespace {
// Shared by SearchAdd, SearchEdit and SearchSetDefinition. The caller provides the stream and
// keeps ownership. The rewind at the end matters, because the connection would otherwise start
// reading behind the last byte written.
void WriteQueries(ISearchQueries& queries, TMemoryStream& stream) {
  queries.SaveToStream(stream);
  stream.SetPosition(0);
}
}  // namespace

TRef<IData> TSession::SearchesRead(const std::string& granteeID) { return fOp->SearchesRead(granteeID); }
// The queries are written out completely before the connection is called, so an error in
// SaveToStream means that nothing has been sent. The stream is a local, and its address is good
// only until the call returns.
void TSession::SearchAdd(const std::string& searchID, const TRef<IParameters>& attributes, ISearchQueries& queries) {
  TMemoryStream stream;
  WriteQueries(queries, stream);
  fOp->SearchAdd(searchID, attributes, &stream);
}
void TSession::SearchEdit(const std::string& searchID, const TRef<IParameters>& attributes, ISearchQueries& queries) {
  TMemoryStream stream;
  WriteQueries(queries, stream);
  fOp->SearchEdit(searchID, attributes, &stream);
}
void TSession::SearchDelete(const std::string& searchID) { fOp->SearchDelete(searchID); }
// Reverses the packing: the connection fills a local stream and the queries are loaded from it.
// The caller's object isn't touched until the connection has returned, so an error there leaves
// its previous contents in place.
void TSession::SearchGetDefinition(const std::string& searchID, ISearchQueries& queries) {
  TMemoryStream stream;
  fOp->SearchGetDefinition(searchID, &stream);
  // No bytes means the search has no stored definition to load. The queries are cleared
  // explicitly, since the object may still hold those of another search and LoadFromStream isn't
  // called on this path.
  if (stream.GetSize() == 0) {
    queries.Clear();
    return;
  }
  // The connection has just written to this stream, so its position can't be relied on to be at
  // the start. Loading has to begin at byte zero.
  stream.SetPosition(0);
  queries.LoadFromStream(stream);
}
void TSession::SearchSetDefinition(const std::string& searchID, ISearchQueries* queries) {
  // A null pointer is a request of its own and reaches the connection as a null stream. A queries
  // object without entries is different: it still goes through SaveToStream and is sent as a
  // stream.
  if (!queries) {
    fOp->SearchSetDefinition(searchID, nullptr);
    return;
  }
  TMemoryStream stream;
  WriteQueries(*queries, stream);
  fOp->SearchSetDefinition(searchID, &stream);
}
TRef<IData> TSession::GeneratorsRead() { return fOp->GeneratorsRead(); }
void TSession::GeneratorAdd(const std::string& id, const std::string& name, const std::string& code, int32_t start,
                            int32_t increment) {
  fOp->GeneratorAdd(id, name, code, start, increment);
}
// Start and increment are both integers, in that order, and the force flag follows them. No value
// is checked here, so an increment of 0 or below goes to the connection like any other.
void TSession::GeneratorEdit(const std::string& id, const std::string& name, const std::string& code, int32_t start,
                             int32_t increment, bool forceUpdate) {
  fOp->GeneratorEdit(id, name, code, start, increment, forceUpdate);
}
void TSession::GeneratorDelete(const std::string& id, const std::string& name) { fOp->GeneratorDelete(id, name); }
Variant TSession::GeneratorNextValue(const std::string& name) { return fOp->GeneratorNextValue(name); }

// ---- grantees, rights and settings

TRef<IData> TSession::GranteesRead() { return fOp->GranteesRead(); }
TRef<IData> TSession::GranteesRead(uint16_t granteeType) { return fOp->GranteesRead(granteeType); }
// Most of these parameters are strings standing side by side, so exchanging two of them, such as
// name and label, compiles without a warning. The order is the same in GranteeEdit and in the
// connection's calls, and a new field has to be added in the same place in all of them.
void TSession::GranteeAdd(const std::string& id, const std::string& name, const std::string& label,
                          const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                          const std::string& description, const std::string& occupation, const std::string& title,
                          const std::string& email, int32_t lockingPeriod) {
  fOp->GranteeAdd(id, name, label, distinguishedName, enabled, granteeType, description, occupation, title, email,
                  lockingPeriod);
}
void TSession::GranteeEdit(const std::string& id, const std::string& name, const std::string& label,
                           const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                           const std::string& description, const std::string& occupation, const std::string& title,
                           const std::string& email, int32_t lockingPeriod) {
  fOp->GranteeEdit(id, name, label, distinguishedName, enabled, granteeType, description, occupation, title, email,
                   lockingPeriod);
}
void TSession::GranteeDelete(const std::string& id) { fOp->GranteeDelete(id); }
TRef<IData> TSession::GranteeMembersRead(const TRef<IGrantee>& grantee) {
  // The connection gets both the ID and the distinguished name of the grantee. A null grantee
  // isn't an error: the call is still made, with two empty strings.
  return grantee ? fOp->GranteeMembersRead(grantee->GetID(), grantee->GetDistinguishedName())
                 : fOp->GranteeMembersRead(std::string(), std::string());
}
TRef<IData> TSession::GranteeMemberOfRead(const TRef<IGrantee>& grantee) {
  // Reads the opposite direction of the same relation, from a grantee up to its parents, with the
  // same handling of a null grantee.
  return grantee ? fOp->GranteeMemberOfRead(grantee->GetID(), grantee->GetDistinguishedName())
                 : fOp->GranteeMemberOfRead(std::string(), std::string());
}
void TSession::GranteeRelationAdd(const std::string& granteeID, const std::string& parentID) {
  fOp->GranteeRelationAdd(granteeID, parentID);
}
void TSession::GranteeRelationDelete(const std::string& granteeID, const std::string& parentID) {
  fOp->GranteeRelationDelete(granteeID, parentID);
}
// Returns only the rows of the login and doesn't set the logged user or the remembered password.
// The password is passed on exactly as given, without the CryptPassword step of the change and
// reset operations, so the caller must already supply it in the form the connection expects.
std::vector<TRef<IData>> TSession::GranteeLogin(const std::string& system, const std::string& user,
                                                const std::string& password, const std::string& computer,
                                                const std::string& computerUID, const std::string& clientKind) {
  return fOp->GranteeLogin(system, user, password, computer, computerUID, clientKind);
}
void TSession::GranteeChangePassword(const std::string& id, const std::string& password,
                                     const std::string& oldPassword) {
  // The new password comes first and the old one second, and each is scrambled separately. Empty
  // strings get no special case and are scrambled too.
  fOp->GranteeChangePassword(id, CryptPassword(password), CryptPassword(oldPassword));
  // Placed after the server call on purpose: if the change is refused, the exception skips this
  // line and the remembered password remains the one still in force. It takes the unscrambled
  // password, not the value sent to the server.
  KeepOwnPassword(id, password);
}
void TSession::GranteeResetPassword(const std::string& id, const std::string& password) {
  // A courtesy that saves the round trip: the server refuses a non-administrator as well.
  if (!IsAdministrator()) {
    // Thrown before anything is sent, so neither the server nor the remembered password is
    // affected. The severity is a warning, not an error as in CheckSqlRight.
    throw EClientError("TSession", "ResetPassword", -1, esWarning, "Only administrators can resset user passwords!");
  }
  // No old password is needed here, in contrast to GranteeChangePassword. Administrators may reset
  // their own password this way, which is why the remembered one is updated afterwards in this
  // method as well.
  fOp->GranteeResetPassword(id, CryptPassword(password));
  KeepOwnPassword(id, password);
}
// Does nothing when nobody is logged in or when the ID belongs to someone else, so an
// administrator resetting a colleague's password keeps their own. The null test must stay in
// front, because ReleaseLoggedUser leaves the pointer null. IDs are compared as GUIDs, not as
// plain strings.
void TSession::KeepOwnPassword(const std::string& id, const std::string& password) {
  // The logged user's own new password is the one a relogin must give.
  if (fLoggedUser && IsGuidEqual(id, fLoggedUser->GetID())) fLoggedUserPassword = password;
}
void TSession::GranteeChangeLanguage(const std::string& id, const std::string& language) {
  fOp->GranteeChangeLanguage(id, language);
}
std::string TSession::RightsOnObjectRead(const TRef<IDataClass>& dataClass, const std::string& objectID) {
  return fOp->RightsOnObjectRead(dataClass, objectID);
}
// Object, grantee and access list are three strings in a row, in the same order as in
// RightsOnObjectRevoke. The access list isn't parsed or checked here.
void TSession::RightsOnObjectGrant(const TRef<IDataClass>& dataClass, const std::string& objectID,
                                   const std::string& granteeID, const std::string& acl) {
  fOp->RightsOnObjectGrant(dataClass, objectID, granteeID, acl);
}
void TSession::RightsOnObjectRevoke(const TRef<IDataClass>& dataClass, const std::string& objectID,
                                    const std::string& granteeID, const std::string& acl) {
  fOp->RightsOnObjectRevoke(dataClass, objectID, granteeID, acl);
}
TRef<IData> TSession::SettingsRead() { return fOp->SettingsRead(); }
void TSession::SettingsUpdate(const std::string& name, const std::string& value) { fOp->SettingsUpdate(name, value); }
void TSession::SettingsDelete(const std::string& name) { fOp->SettingsDelete(name); }

// ---- server, sessions and applications

TRef<ITransactions> TSession::Transactions() { return fOp->Transactions(); }
// Lets a caller obtain one transaction and hand it to several operations. Without it, a
// DataClassAdd followed by a DataClassSetMetadata would each ask the connection for a transaction
// separately.
TRef<ITransaction> TSession::AcquireTransaction() { return fOp->AcquireTransaction(); }
// For anyone but an administrator the answer is null, and the connection isn't asked. Callers must
// test for null, since the refusal comes without an exception, unlike in GranteeResetPassword.
// GetLoggedUsers behaves the same way.
TRef<IRecordLockInfos> TSession::GetLockedRecords() { return IsAdministrator() ? fOp->GetLockedRecords() : nullptr; }
TRef<ILoggedUsers> TSession::GetLoggedUsers() { return IsAdministrator() ? fOp->GetLoggedUsers() : nullptr; }
void TSession::PostServerMessage(int64_t sessionID, const std::string& user, const std::string& computer,
                                 const TRef<IServerMessage>& message, bool propagate) {
  fOp->PostServerMessage(sessionID, user, computer, message, propagate);
}
void TSession::EndSession(int64_t sessionID) { fOp->EndSession(sessionID); }
std::string TSession::CheckForOpenedSessions() { return fOp->CheckForOpenedSessions(); }
// The two output pointers are handed on unchecked, null included, and are not cleared beforehand.
// A caller who passes them should initialise the strings first if their contents are to be read
// after an error.
void TSession::AppRun(const std::string& appID, const std::string& appName, const std::string& args,
                      const std::string& langs, bool wait, std::string* result, std::string* meta) {
  fOp->AppRun(appID, appName, args, langs, wait, result, meta);
}
void TSession::ResetAppRunners() { fOp->ResetAppRunners(); }
void TSession::ServerRestart() { fOp->ServerRestart(); }
void TSession::SchedulerRecheck() { fOp->SchedulerRecheck(); }
TRef<ISessionDiagnostics> TSession::GetDiagnostics() { return fOp->GetDiagnostics(); }
void TSession::SetDiagnostics(const TRef<ISessionDiagnostics>& diagnostics) { fOp->SetDiagnostics(diagnostics); }

// ---------------------------------------------------------------------------------------------
// Ad-hoc SQL

TSmartPointer<TDataRecords> TSession::ExecuteSQL(const std::vector<TRef<IStorage>>& storages, const std::string& sql,
                                                 const TRef<IParameters>& parameters,
                                                 const TRef<ITransaction>& transaction) {
  // Must come before the connection's call, as it refuses by throwing. With nobody logged in it
  // raises EClientError. A user with a record is asked for the right "sql", and one without a
  // record has to be an administrator or gets EAccessDenied.
  CheckSqlRight();
  // The transaction is the last parameter here but the first one of the connection's operation, so
  // the arguments change places. It is passed as given, null included. The script host then turns
  // the raw rows into the record collection that callers receive, which means it must exist before
  // any ad-hoc SQL is run.
  return fScriptHost->AdHocResult(fOp->ExecuteSQL(transaction, storages, sql, parameters));
}

TSmartPointer<TDataRecords> TSession::ExecuteSQLProcedure(const std::vector<TRef<IStorage>>& storages,
                                                          const std::string& procedure,
                                                          const TRef<IParameters>& parameters,
                                                          const TRef<ITransaction>& transaction) {
  // A procedure needs the same right as free SQL text, so a new way of running SQL belongs behind
  // this check too. The procedure name takes the place of the statement, and the result goes
  // through the same AdHocResult conversion.
  CheckSqlRight();
  return fScriptHost->AdHocResult(fOp->ExecuteSQLProcedure(transaction, storages, procedure, parameters));
}

}  // namespace kestrova
