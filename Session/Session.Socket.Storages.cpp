// Session.Socket.Storages.cpp - the session's storage and class-storage operations: storages read,
// added, changed, deleted, tested and backed up, and the data classes attached to storages with
// their schemas created, altered, verified and dropped at the node. None keeps state here.
#include "Common.Data.h"
#include "Common.Parameters.h"
#include "Common.Query.Schema.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"
#include "Common.Utils.Variants.h"
#include "Session.Socket.Internal.h"
#include "Session.Socket.h"

namespace kestrova {

// ---------------------------------------------------------------------------------------------
// Storages

TRef<IData> TClientSession::StoragesRead() {
  // A request object is used here instead of the Post shorthand because the answer is a result
  // set, which can be taken from the request only after its Post has returned.
  TSessionRequest request(*this, TRequests::StorageRead);
  request.Post();
  return request.ResultSet();
}

// Sends the same request code as the overload without an argument; the CLS parameter alone tells
// the two reads apart. An empty dataClassID is not treated specially: CLS is still added, so the
// call does not turn into the plain read.
TRef<IData> TClientSession::StoragesRead(const std::string& dataClassID) {
  TSessionRequest request(*this, TRequests::StorageRead);
  request.Add("CLS", Variant(dataClassID));
  request.Post();
  return request.ResultSet();
}

// Shared body of StorageAdd and StorageEdit, which differ only in the request code. The row goes
// out whole, with no mark of which fields changed, so a field the caller left at its default is
// sent with that default. Type is a single character and travels as a one-character string: 'W'
// becomes "W". The row is const and no answer is read, so nothing the node decides comes back
// through it.
void TClientSession::PostStorage(int32_t code, const TStorageRow& storage) {
  // The passwords travel as given; the diagnostics hook and the logs see them masked. The pool
  // sizes follow their drivers, as the storage table keeps them.
  Post(code, {{"ID", Variant(storage.ID)},
              {"TYP", Variant(std::string(1, storage.Type))},
              {"NAME", Variant(storage.Name)},
              {"LABEL", Variant(storage.Label)},
              {"DESCRIPTION", Variant(storage.Description)},
              {"REPLG", Variant(storage.ReplicateGrantees)},
              {"READONLY", Variant(storage.ReadOnly)},
              {"OPT", Variant(storage.Options)},
              {"DSNAME", Variant(storage.DSName)},
              {"DSHOST", Variant(storage.DSHost)},
              {"DSUSER", Variant(storage.DSUser)},
              {"DSPWD", Variant(storage.DSPassword)},
              {"DSCHARSET", Variant(storage.DSCharset)},
              {"DSUTC", Variant(storage.DSUTC)},
              {"DSDRIVER", Variant(storage.DSDriver)},
              {"DSLICENSE_COUNT", Variant(storage.DSPoolSize)},
              {"FSNAME", Variant(storage.FSName)},
              {"FSHOST", Variant(storage.FSHost)},
              {"FSUSER", Variant(storage.FSUser)},
              {"FSPWD", Variant(storage.FSPassword)},
              {"FSDRIVER", Variant(storage.FSDriver)},
              {"FSLICENSE_COUNT", Variant(storage.FSPoolSize)}});
}

void TClientSession::StorageAdd(const TStorageRow& storage) { PostStorage(TRequests::StorageAdd, storage); }

// Start from a row that was read in full and change it: every column is sent, not just the edited
// ones.
void TClientSession::StorageEdit(const TStorageRow& storage) { PostStorage(TRequests::StorageEdit, storage); }

void TClientSession::StorageDelete(const std::string& id) { Post(TRequests::StorageDelete, {{"ID", Variant(id)}}); }

bool TClientSession::StorageTestFileStorageConnection(const std::string& storageID) {
  // A failed test raises; one that returns succeeded.
  Post(TRequests::StorageTestFile, {{"ID", Variant(storageID)}});
  // False is never returned, so a caller has to catch the exception to learn of a failure; testing
  // the value tells nothing.
  return true;
}

// Works like the file storage test, with its own request code: the result is true or an exception.
bool TClientSession::StorageTestDataStorageConnection(const std::string& storageID) {
  Post(TRequests::StorageTestDb, {{"ID", Variant(storageID)}});
  return true;
}

// Shared body of the two storage backups; code selects which one the node makes. The file is
// opened first, then the request is posted, the attachment is copied and the file is committed.
// False therefore does not mean failure, which raises, but that zero bytes were copied. The mode
// 0600 lets only the file's owner read and write it.
bool TClientSession::Backup(int32_t code, const std::string& id, const std::string& path) {
  // The new backup replaces an earlier one only once it has come whole: until the rename the file
  // at path stays as it was. A path that cannot take the file fails before the node works.
  TFileReplacement file(path, 0600);
  TSessionRequest request(*this, code);
  request.Add("ID", Variant(id));
  // The node is told the path as well, although the file itself is written on this side from the
  // attachment.
  request.Add("PATH", Variant(path));
  request.Post();
  // A reply without an attachment reads as an empty one: an empty backup.
  int64_t copied = 0;
  // The stream is a raw pointer taken from the first field of the response, so request has to stay
  // alive until the copy is done.
  if (TStream* stream = request.Response.GetData()->Get(0)->GetStream()) copied = file.CopyFrom(*stream);
  // Commit comes after the whole copy and does not depend on its size: with 0 bytes copied the
  // file at path is still replaced, and the caller gets false.
  file.Commit();
  return copied > 0;
}

bool TClientSession::StorageBackupDataStorage(const std::string& id, const std::string& path) {
  return Backup(TRequests::StorageBackupDb, id, path);
}

bool TClientSession::StorageBackupFileStorage(const std::string& id, const std::string& path) {
  return Backup(TRequests::StorageBackupFile, id, path);
}

// ---------------------------------------------------------------------------------------------
// Class storages

TRef<TParameters> TClientSession::ClassStorageParams(const char* operation, const TRef<IDataClass>& dataClass,
                                                     const TRef<IStorage>& storage) {
  // Both references are tested before GetName is called on either, and before anything is sent.
  // The operation name only opens the message, for example "DataClassStorageAttach needs a data
  // class and a storage".
  if (!dataClass || !storage)
    throw EArgumentException(std::string(operation) + " needs a data class and a storage");
  TRef<TParameters> params = MakeRef<TParameters>();
  // Class storage requests identify the storage and the class by name, whereas the storage
  // requests above send an ID. The caller adds its own parameters to the returned set.
  params->Add("STORAGE", Variant(storage->GetName()));
  params->Add("CLS", Variant(dataClass->GetName()));
  return params;
}

// Turns the node's answer into what the attach, create and schema change calls return. A null
// reference means the answer had no VERIFY value, so test the result before using it.
TRef<ISchemaVerifies> TClientSession::ClassStorageFindings(TParameters& results, const TRef<IDataClass>& dataClass,
                                                           const TRef<IStorage>& storage,
                                                           std::vector<std::string>* messages) {
  // Done before the VERIFY test, so the messages reach the caller even when no findings are
  // returned. The vector is overwritten, not appended to; pass null to ignore the messages.
  if (messages) *messages = TVarUtils::VariantToStringArray(results.Value("STATEMSGS"));
  // A missing VERIFY and an empty one differ: the first gives null, the second a findings object
  // loaded from empty text.
  if (!results.Exists("VERIFY")) return {};
  TRef<TSchemaVerifies> findings = MakeRef<TSchemaVerifies>(TRef<ISession>(this), storage, dataClass);
  findings->LoadFromString(VarToStr(results.Value("VERIFY")));
  return TRef<ISchemaVerifies>(findings.get());
}

// The two flags travel independently of each other: createSchema as CREATESCH, active as ACTV. The
// active flag can be changed later with DataClassStorageUpdate.
TRef<ISchemaVerifies> TClientSession::DataClassStorageAttach(const TRef<IDataClass>& dataClass,
                                                             const TRef<IStorage>& storage, bool createSchema,
                                                             bool active, std::vector<std::string>* messages) {
  TRef<TParameters> params = ClassStorageParams("DataClassStorageAttach", dataClass, storage);
  params->Add("CREATESCH", Variant(createSchema));
  params->Add("ACTV", Variant(active));
  TRef<TParameters> results = MakeRef<TParameters>();
  // Post fills results, so its values may be read only after this call. The raw pointers are
  // covered by the two local references, which outlive it.
  Post(TRequests::ClassstorageAttach, params.get(), results.get());
  return ClassStorageFindings(*results, dataClass, storage, messages);
}

// Unlike attaching, detaching yields no findings: the outcome is the node's STATE value, and
// VERIFY is not looked at.
bool TClientSession::DataClassStorageDetach(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                            bool deleteSchema, std::vector<std::string>* messages) {
  TRef<TParameters> params = ClassStorageParams("DataClassStorageDetach", dataClass, storage);
  params->Add("DELETESCH", Variant(deleteSchema));
  TRef<TParameters> results = MakeRef<TParameters>();
  Post(TRequests::ClassstorageDetach, params.get(), results.get());
  if (messages) *messages = TVarUtils::VariantToStringArray(results->Value("STATEMSGS"));
  // Here false is a real answer from the node, unlike in the connection tests, so the caller
  // should check it.
  return VarToBool(results->Value("STATE"));
}

TRef<ISchemaVerifies> TClientSession::DataClassStorageCreate(const TRef<IDataClass>& dataClass,
                                                             const TRef<IStorage>& storage, TSchemaKinds createKinds,
                                                             std::vector<std::string>* messages) {
  TRef<TParameters> params = ClassStorageParams("DataClassStorageCreate", dataClass, storage);
  // The set of kinds is packed into one integer of bits, and the cast limits it to 32 of them.
  params->Add("SCHEMA", Variant(int32_t(createKinds.ToBits())));
  TRef<TParameters> results = MakeRef<TParameters>();
  Post(TRequests::ClassstorageCreate, params.get(), results.get());
  return ClassStorageFindings(*results, dataClass, storage, messages);
}

// Takes the same parameters as DataClassStorageCreate but has its own request code and returns the
// statements as text from CREATEDDL. Neither messages nor findings are read.
std::string TClientSession::DataClassStorageCreateDDL(const TRef<IDataClass>& dataClass,
                                                      const TRef<IStorage>& storage, TSchemaKinds createKinds) {
  TRef<TParameters> params = ClassStorageParams("DataClassStorageCreateDDL", dataClass, storage);
  params->Add("SCHEMA", Variant(int32_t(createKinds.ToBits())));
  TRef<TParameters> results = MakeRef<TParameters>();
  Post(TRequests::ClassstorageCreateddl, params.get(), results.get());
  return VarToStr(results->Value("CREATEDDL"));
}

std::string TClientSession::DataClassStorageAlterDDL(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                     TSchemaKinds alterKinds) {
  TRef<TParameters> params = ClassStorageParams("DataClassStorageAlterDDL", dataClass, storage);
  params->Add("SCHEMA", Variant(int32_t(alterKinds.ToBits())));
  TRef<TParameters> results = MakeRef<TParameters>();
  Post(TRequests::ClassstorageAlterddl, params.get(), results.get());
  // The answer's name follows the request: ALTERDDL here, CREATEDDL for the create variant.
  return VarToStr(results->Value("ALTERDDL"));
}

// Only the active flag can be changed this way. The null results argument means no answer is read,
// so a return without an exception is the only sign of success.
void TClientSession::DataClassStorageUpdate(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                            bool active) {
  TRef<TParameters> params = ClassStorageParams("DataClassStorageUpdate", dataClass, storage);
  params->Add("ACTV", Variant(active));
  Post(TRequests::ClassstorageUpdate, params.get(), nullptr);
}

// Shared body of alter, drop and rebuild. The code alone decides what the node does; operation
// serves only the argument error, so a mismatch between them would go unnoticed in normal use.
TRef<ISchemaVerifies> TClientSession::ChangeSchema(int32_t code, const char* operation,
                                                   const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                   const std::vector<std::string>& fields,
                                                   const std::vector<std::string>& indices,
                                                   std::vector<std::string>* messages) {
  TRef<TParameters> params = ClassStorageParams(operation, dataClass, storage);
  // Fields and indices are two independent lists, not pairs. Both parameters are added even when a
  // list is empty, and no meaning is given to an empty list on this side.
  params->Add("FIELDS", TVarUtils::StringArrayToVariantArray(fields));
  params->Add("INDICES", TVarUtils::StringArrayToVariantArray(indices));
  TRef<TParameters> results = MakeRef<TParameters>();
  Post(code, params.get(), results.get());
  return ClassStorageFindings(*results, dataClass, storage, messages);
}

TRef<ISchemaVerifies> TClientSession::DataClassSchemaAlter(const TRef<IDataClass>& dataClass,
                                                           const TRef<IStorage>& storage,
                                                           const std::vector<std::string>& fields,
                                                           const std::vector<std::string>& indices,
                                                           std::vector<std::string>* messages) {
  return ChangeSchema(TRequests::ClassstorageAlter, "DataClassSchemaAlter", dataClass, storage, fields, indices,
                      messages);
}

// Takes exactly the same arguments as alter and rebuild, so the compiler cannot notice a wrong
// request code here.
TRef<ISchemaVerifies> TClientSession::DataClassSchemaDrop(const TRef<IDataClass>& dataClass,
                                                          const TRef<IStorage>& storage,
                                                          const std::vector<std::string>& fields,
                                                          const std::vector<std::string>& indices,
                                                          std::vector<std::string>* messages) {
  return ChangeSchema(TRequests::ClassstorageDrop, "DataClassSchemaDrop", dataClass, storage, fields, indices,
                      messages);
}

TRef<ISchemaVerifies> TClientSession::DataClassSchemaRebuild(const TRef<IDataClass>& dataClass,
                                                             const TRef<IStorage>& storage,
                                                             const std::vector<std::string>& fields,
                                                             const std::vector<std::string>& indices,
                                                             std::vector<std::string>* messages) {
  return ChangeSchema(TRequests::ClassstorageRebuild, "DataClassSchemaRebuild", dataClass, storage, fields, indices,
                      messages);
}

// Builds the findings itself instead of calling ClassStorageFindings: there is no test for a
// missing VERIFY, so the result is never null, and STATEMSGS is not read.
TRef<ISchemaVerifies> TClientSession::DataClassStorageVerify(const TRef<IDataClass>& dataClass,
                                                             const TRef<IStorage>& storage) {
  TRef<TParameters> params = ClassStorageParams("DataClassStorageVerify", dataClass, storage);
  TRef<TParameters> results = MakeRef<TParameters>();
  Post(TRequests::ClassstorageVerify, params.get(), results.get());
  TRef<TSchemaVerifies> findings = MakeRef<TSchemaVerifies>(TRef<ISession>(this), storage, dataClass);
  findings->LoadFromString(VarToStr(results->Value("VERIFY")));
  return TRef<ISchemaVerifies>(findings.get());
}

void TClientSession::DataClassDocumentSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage) {
  // The parameter set is a temporary, which C++ keeps until the end of the full expression, so the
  // pointer from get() stays valid throughout Post. Storing that pointer first and posting in a
  // later statement would leave it dangling.
  Post(TRequests::ClassstorageDocumentschema, ClassStorageParams("DataClassDocumentSchema", dataClass, storage).get(),
       nullptr);
}

void TClientSession::DataClassAccessSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage) {
  // The same lifetime rule applies here: the temporary parameter set must be created within the
  // Post call itself.
  Post(TRequests::ClassstorageAccessschema, ClassStorageParams("DataClassAccessSchema", dataClass, storage).get(),
       nullptr);
}

}  // namespace kestrova
