// Session.Socket.Records.cpp - the session's rights, data-class, dependency and record operations,
// and the upload of file-transfer lists that the data-class and document operations share. Each
// operation is one request in the transaction it is given; the flags a client sends (row security
// of a read, the force of an unlock) are wishes the node decides on.
#include <string>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.Condition.h"
#include "Common.Data.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.RecordLockInfo.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"
#include "Common.Sorting.h"
#include "Common.Utils.Variants.h"
#include "Session.Socket.Internal.h"
#include "Session.Socket.h"

namespace kestrova {

namespace {

// The first of January 1001: a date some callers pass for "never".
constexpr TDateTime kNoDate = -328351.0;

// Shortens the wrapping of an object as a nested value. The callers below pass the raw pointer of
// a reference they hold until the request has been posted.
Variant Interface(IInterface* value) { return Variant::FromInterface(value); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared helpers

std::string RequiredName(const TRef<IDataClass>& dataClass, const char* operation) {
  // The operation's name goes into the message, so RecordRead without a class raises "RecordRead
  // needs a data class". Callers evaluate this while they fill the parameters, hence before Post,
  // and a failed call sends nothing.
  if (!dataClass) throw EArgumentException(std::string(operation) + " needs a data class");
  return dataClass->GetName();
}

// Used where a storage is mandatory. RecordsRead, where it is optional, tests the reference itself
// instead.
std::string RequiredName(const TRef<IStorage>& storage, const char* operation) {
  if (!storage) throw EArgumentException(std::string(operation) + " needs a storage");
  return storage->GetName();
}

// Some requests name the class by identifier and others by name. The two are not interchangeable,
// so check which key the request uses before choosing between this and RequiredName.
std::string RequiredID(const TRef<IDataClass>& dataClass, const char* operation) {
  if (!dataClass) throw EArgumentException(std::string(operation) + " needs a data class");
  return dataClass->GetID();
}

// The caller's items are changed in place: their attachment indexes are set before anything is
// sent and stay set even if the request fails later.
void AddFiles(TSessionRequest& request, const TRef<IFileTransfer>& transfer, bool asText) {
  if (!transfer) return;
  const int32_t count = transfer->Count();
  for (int32_t i = 0; i < count; ++i) {
    TFileTransferItem* item = transfer->Get(i);
    // The local path is the caller's own: a list read back from the node never carries one.
    if (item->fFilePath.empty() || (item->fAction != "insert" && item->fAction != "update")) continue;
    // The index must be taken before the file is added, as the count at that moment is the
    // position the file will get. If the request already carries two attachments, the first file
    // gets 2 and the next 3. With none stored yet it starts at 0. For an insert, a delete and an
    // update in an empty request, the insert gets 0, the delete is skipped and the update gets 1.
    item->fLargeDataIndex = request.Request.IsDataStored() ? request.Request.GetData()->Count() : 0;
    // Only the path is handed over, not the content, so the file must still exist and be readable
    // when the request is sent.
    request.Request.GetData()->Add(nullptr, true, false, item->fFilePath);
  }
  // The list is written after the loop because the text form is a snapshot: made any earlier, it
  // would carry the old indexes. It is sent even when no item had a file to upload, so the node
  // still learns of the other items, such as deletions.
  request.Add("files", asText ? Variant(transfer->ToString()) : Variant::FromInterface(transfer.get()));
}

void TakeFiles(TSessionRequest& request, const TRef<IFileTransfer>& transfer) {
  // Result raises when the reply has no "files", but it is asked only if the caller passed a list.
  // This must run after Post, and it overwrites the list, so local paths the caller still needs
  // have to be saved beforehand.
  if (transfer) transfer->FromString(VarToStr(request.Result("files")));
}

// ---------------------------------------------------------------------------------------------
// Rights on objects

std::string TClientSession::RightsOnObjectRead(const TRef<IDataClass>& dataClass, const std::string& objectID) {
  // The rights come back as text and are returned without being interpreted. The class is named by
  // its name, the object by its identifier.
  TRef<TParameters> results = MakeRef<TParameters>();
  Post(TRequests::RightRead,
       {{"CLASS", Variant(RequiredName(dataClass, "RightsOnObjectRead"))}, {"ID", Variant(objectID)}}, results.get());
  return VarToStr(results->Value("RIGHS"));
}

void TClientSession::RightsOnObjectGrant(const TRef<IDataClass>& dataClass, const std::string& objectID,
                                         const std::string& granteeID, const std::string& acl) {
  // The access list is passed on as the text it was given as. Granting and revoking send the same
  // four keys and differ only in the request code.
  Post(TRequests::RightGrant, {{"CLASS", Variant(RequiredName(dataClass, "RightsOnObjectGrant"))},
                               {"ID", Variant(objectID)},
                               {"GRANTEE", Variant(granteeID)},
                               {"ACL", Variant(acl)}});
}

void TClientSession::RightsOnObjectRevoke(const TRef<IDataClass>& dataClass, const std::string& objectID,
                                          const std::string& granteeID, const std::string& acl) {
  // Only the grantee and access list named here are sent; the call does not read the existing
  // rights first, so working out what remains is the node's task.
  Post(TRequests::RightRevoke, {{"CLASS", Variant(RequiredName(dataClass, "RightsOnObjectRevoke"))},
                                {"ID", Variant(objectID)},
                                {"GRANTEE", Variant(granteeID)},
                                {"ACL", Variant(acl)}});
}

// ---------------------------------------------------------------------------------------------
// Data classes

void TClientSession::DataClassAdd(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                                  const TRef<IParameters>& attributes, TStream* definition, TStream* attributesLayout,
                                  TStream* script, const TRef<IFileTransfer>& fileTransfer,
                                  const TRef<ILogAttributes>& changeLog) {
  // This uses the request object and not the short form of Post, because streams and files have to
  // be attached and the attachments counted before sending.
  TSessionRequest request(*this, TRequests::DataclassAdd, transaction);
  request.Add("ID", Variant(dataClassID));
  request.Add("fields", Interface(attributes.get()));
  request.Add("definition", definition);
  request.Add("layout", attributesLayout);
  request.Add("SCRIPT", script);
  // An absent change log leaves the key out, so the node can tell no log from an empty one.
  if (changeLog) request.Add("changedFields", Interface(changeLog.get()));
  // The files go in after the other parameters, so their indexes take into account whatever the
  // request already carries. TakeFiles below must follow Post, since it reads the reply.
  AddFiles(request, fileTransfer, true);
  request.Post();
  TakeFiles(request, fileTransfer);
}

void TClientSession::DataClassEdit(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                                   const std::string& dataClassVersionID, const TRef<IParameters>& attributes,
                                   TStream* definition, TStream* attributesLayout, TStream* script,
                                   const TRef<IFileTransfer>& fileTransfer, bool unlockRecord,
                                   const TRef<ILogAttributes>& changeLog) {
  TSessionRequest request(*this, TRequests::DataclassEdit, transaction);
  request.Add("ID", Variant(dataClassID));
  // The unlock travels in the same request as the edit, so no second call is needed to release the
  // record.
  request.Add("unlock", Variant(unlockRecord));
  request.Add("fields", Interface(attributes.get()));
  // The version identifier is sent along with the class identifier; an empty string is sent as it
  // is and not left out.
  request.Add("VER", Variant(dataClassVersionID));
  request.Add("definition", definition);
  request.Add("layout", attributesLayout);
  request.Add("SCRIPT", script);
  if (changeLog) request.Add("changedFields", Interface(changeLog.get()));
  AddFiles(request, fileTransfer, true);
  request.Post();
  // Reached only if Post did not raise. After a failed edit the list therefore still has its local
  // paths and can be used for another attempt.
  TakeFiles(request, fileTransfer);
}

void TClientSession::DataClassDelete(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                                     const std::string& dataClassName, const TRef<ILogAttributes>& changeLog) {
  // The parameters are built step by step because the change log is optional, which a fixed list
  // of keys could not express.
  TRef<TParameters> params = MakeRef<TParameters>();
  params->Add("ID", Variant(dataClassID));
  params->Add("NAME", Variant(dataClassName));
  // Here the change log travels under "fields".
  if (changeLog) params->Add("fields", Interface(changeLog.get()));
  // The third argument is where results would go. Nothing is read from the reply, so null is
  // passed to reach the transaction behind it.
  Post(TRequests::DataclassDelete, params.get(), nullptr, transaction);
}

TRef<IClassMetadatas> TClientSession::DataClassGetMetadata(const TRef<ITransaction>& transaction,
                                                           const TRef<IDataClass>& dataClass,
                                                           TDateTime modifiedAfter) {
  TSessionRequest request(*this, TRequests::DataclassMetadata, transaction);
  // The class is optional here, unlike in the operations that call RequiredID. Without one no
  // identifier is sent, and the request is not limited to a single class.
  if (dataClass) request.Add("ID", Variant(dataClass->GetID()));
  // Zero stands for no limit and is not sent as a date. Any other value, negative ones included,
  // goes to the node.
  if (modifiedAfter != 0) request.Add("MDAT", Variant::FromDate(modifiedAfter));
  request.Post();
  // A reply without "meta" gives an empty reference, not an empty collection, so callers must test
  // the result before using it. The check also keeps Result from raising on the missing key.
  if (!request.Response.GetResults()->Exists("meta")) return {};
  TRef<TClassMetadatas> metadata = MakeRef<TClassMetadatas>();
  metadata->FromString(VarToStr(request.Result("meta")));
  return TRef<IClassMetadatas>(metadata.get());
}

void TClientSession::DataClassSetMetadata(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                          const std::string& definition, const std::string& attributesLayout,
                                          const std::string& script) {
  // Here the definition, layout and script are strings, while DataClassAdd and DataClassEdit take
  // streams under the same keys. All three are sent, so an empty string is passed on as a value.
  Post(TRequests::DataclassMetadataSet,
       {{"ID", Variant(RequiredID(dataClass, "DataClassSetMetadata"))},
        {"definition", Variant(definition)},
        {"layout", Variant(attributesLayout)},
        {"SCRIPT", Variant(script)}},
       nullptr, transaction);
}

void TClientSession::DataClassSaveScript(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                         TStream* script) {
  // Only the script travels, so this suits saving it alone without resending the definition or the
  // layout. The stream is turned into a variant because this form of Post takes no streams.
  Post(TRequests::DataclassScript,
       {{"ID", Variant(RequiredID(dataClass, "DataClassSaveScript"))}, {"SCRIPT", TVarUtils::StreamToVariant(script)}},
       nullptr, transaction);
}

TRef<IData> TClientSession::DataClassDependencysRead(const TRef<ITransaction>& transaction,
                                                     const TRef<IDataClass>& dataClass,
                                                     TDataClassTypes::DependencyRelation relation) {
  TSessionRequest request(*this, TRequests::DataclassDependencyRead, transaction);
  request.Add("CLASS_NAME", Variant(RequiredName(dataClass, "DataClassDependencysRead")));
  // The relation is sent as a single byte holding the enumeration's number. Renumbering its
  // members would change what the node is asked for.
  request.Add("DEPEND_RELATION", Variant::FromByte(static_cast<uint8_t>(relation)));
  request.Post();
  return request.ResultSet();
}

void TClientSession::DataClassDependencyEdit(const TRef<ITransaction>& transaction, const std::string& label,
                                             const std::string& jsName, const TRef<IDataClass>& dataClass,
                                             const std::string& fieldName, const TRef<IDataClass>& refDataClass,
                                             const std::string& refFieldName, TDataClassTypes::DependencyType type,
                                             TDataClassTypes::DependencyRelation relation, int32_t position) {
  // Both classes are required, and both report a missing one under the same operation name, so the
  // message does not tell which of the two was absent. The type and the relation go out as bytes,
  // the position as an integer.
  Post(TRequests::DataclassDependencyEdit,
       {{"CLASS_NAME", Variant(RequiredName(dataClass, "DataClassDependencyEdit"))},
        {"FIELD_NAME", Variant(fieldName)},
        {"REF_CLASS_NAME", Variant(RequiredName(refDataClass, "DataClassDependencyEdit"))},
        {"REF_FIELD_NAME", Variant(refFieldName)},
        {"REF_TYPE", Variant::FromByte(static_cast<uint8_t>(type))},
        {"LABEL", Variant(label)},
        {"JS", Variant(jsName)},
        {"DEPEND_RELATION", Variant::FromByte(static_cast<uint8_t>(relation))},
        {"POS", Variant(position)}},
       nullptr, transaction);
}

// ---------------------------------------------------------------------------------------------
// Records

TRef<IData> TClientSession::RecordRead(const TRef<ITransaction>& transaction, const TRef<IStorage>& storage,
                                       const std::string& id) {
  // The three RecordRead overloads post the same code and differ in the keys that say where to
  // look. This one gives the storage alone, without a class.
  TSessionRequest request(*this, TRequests::RecordGet, transaction);
  request.Add("storage", Variant(RequiredName(storage, "RecordRead")));
  request.Add("ID", Variant(id));
  request.Post();
  return request.ResultSet();
}

TRef<IData> TClientSession::RecordRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       const TRef<IStorage>& storage, const std::string& id) {
  TSessionRequest request(*this, TRequests::RecordGet, transaction);
  // Class and storage are both mandatory here. If both are missing, the class is reported, because
  // it is checked first.
  request.Add("CLS", Variant(RequiredName(dataClass, "RecordRead")));
  request.Add("storage", Variant(RequiredName(storage, "RecordRead")));
  request.Add("ID", Variant(id));
  request.Post();
  return request.ResultSet();
}

TRef<IData> TClientSession::RecordRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       bool searchArchive, const std::string& id) {
  TSessionRequest request(*this, TRequests::RecordGet, transaction);
  request.Add("CLS", Variant(RequiredName(dataClass, "RecordRead")));
  // No storage is named in this form. The flag is sent even when it is false, so the node is told
  // explicitly whether to include the archive.
  request.Add("includeArchive", Variant(searchArchive));
  request.Add("ID", Variant(id));
  request.Post();
  return request.ResultSet();
}

std::vector<TRef<IData>> TClientSession::RecordsRead(const TRef<ITransaction>& transaction,
                                                     const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                     bool searchArchive, const TRef<ICondition>& condition,
                                                     const TRef<ISorting>& sorting, int32_t maxRecordCount,
                                                     bool checkSecurity) {
  TSessionRequest request(*this, TRequests::RecordRead, transaction);
  request.Add("CLS", Variant(RequiredName(dataClass, "RecordsRead")));
  // The storage narrows the read but is not required, so it bypasses RequiredName and the key is
  // left out when there is none.
  if (storage) request.Add("storage", Variant(storage->GetName()));
  request.Add("includeArchive", Variant(searchArchive));
  // Zero and negative counts mean no limit and are not sent: 500 goes out as "maxRecordsCount",
  // while 0 and -1 leave the key away.
  if (maxRecordCount > 0) request.Add("maxRecordsCount", Variant(maxRecordCount));
  if (condition) request.Add("condition", Interface(condition.get()));
  if (sorting) request.Add("sort", Interface(sorting.get()));
  request.Add("security", Variant(checkSecurity));
  request.Post();
  // The answer can hold several result sets, one for each attachment and in the same order, so
  // callers must not assume exactly one element.
  return request.ResultSets();
}

void TClientSession::RecordAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                               const std::string& id, const TRef<IParameters>& attributes,
                               const TRef<ILogAttributes>& changeLog) {
  // The caller supplies the identifier of the new record, and nothing is returned. The attributes
  // are sent as one nested object under "fields", apart from the optional log of changes.
  TSessionRequest request(*this, TRequests::RecordAdd, transaction);
  request.Add("CLS", Variant(RequiredName(dataClass, "RecordAdd")));
  request.Add("ID", Variant(id));
  request.Add("fields", Interface(attributes.get()));
  if (changeLog) request.Add("changedFields", Interface(changeLog.get()));
  request.Post();
}

void TClientSession::RecordEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                const std::string& id, const TRef<IParameters>& attributes, bool unlockRecord,
                                const TRef<ILogAttributes>& changeLog) {
  TSessionRequest request(*this, TRequests::RecordEdit, transaction);
  request.Add("CLS", Variant(RequiredName(dataClass, "RecordEdit")));
  request.Add("ID", Variant(id));
  // The flag is always sent, true or false. When it is true, saving and unlocking are one request,
  // so a refused edit raises before the caller could take the record for unlocked.
  request.Add("unlock", Variant(unlockRecord));
  request.Add("fields", Interface(attributes.get()));
  if (changeLog) request.Add("changedFields", Interface(changeLog.get()));
  request.Post();
}

void TClientSession::RecordDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                  const std::string& id, bool unlockRecord, const TRef<ILogAttributes>& changeLog) {
  TRef<TParameters> params = MakeRef<TParameters>();
  // A missing class raises here, before the request is posted. The identifier is not checked, so
  // an empty one reaches the node.
  params->Add("CLS", Variant(RequiredName(dataClass, "RecordDelete")));
  params->Add("ID", Variant(id));
  params->Add("unlock", Variant(unlockRecord));
  if (changeLog) params->Add("changedFields", Interface(changeLog.get()));
  Post(TRequests::RecordDelete, params.get(), nullptr, transaction);
}

void TClientSession::RecordReplace(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                   const std::string& id, const std::string& newID, bool takeOverDetails) {
  // The record to be replaced goes under "ID" and its replacement under "NEW_ID". Both are plain
  // strings, so a swapped pair compiles and reverses the replacement.
  Post(TRequests::RecordReplace,
       {{"CLS", Variant(RequiredName(dataClass, "RecordReplace"))},
        {"ID", Variant(id)},
        {"NEW_ID", Variant(newID)},
        {"takeoverDetails", Variant(takeOverDetails)}},
       nullptr, transaction);
}

void TClientSession::RecordMarkAsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                      const std::string& id, TDateTime accessDate) {
  TRef<TParameters> params = MakeRef<TParameters>(), results = MakeRef<TParameters>();
  params->Add("CLS", Variant(RequiredName(dataClass, "RecordMarkAsRead")));
  params->Add("ID", Variant(id));
  // No date, or the one callers pass for none: the node takes its own time.
  const Variant date = Variant::FromDate(accessDate);
  // Both forms of no date are filtered here. An access date of 0 or -328351.0 sends no "ACSDAT",
  // while 45000.5, noon on 15 March 2023, is sent. The comparison is exact, so -328351.0 with any
  // time of day added would count as a real date.
  if (!VarIsNullOrZeroDate(date) && accessDate != kNoDate) params->Add("ACSDAT", date);
  Post(TRequests::RecordMarkread, params.get(), results.get(), transaction);
}

void TClientSession::RecordFinalize(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                    const std::string& id) {
  TRef<TParameters> results = MakeRef<TParameters>();
  // The call returns nothing, so success shows only in the absence of an exception.
  Post(TRequests::RecordFinalize, {{"CLS", Variant(RequiredName(dataClass, "RecordFinalize"))}, {"ID", Variant(id)}},
       results.get(), transaction);
}

// Locking and unlocking share this path. The caller gives the request code and the name of the
// reply's yes-or-no entry, and the two must belong together. The list is input and output at once.
bool TClientSession::Locks(int32_t code, const char* answer, bool force, const TRef<IRecordLockInfos>& lockInfos) {
  // The list is needed for the answer as well as for the request, so a missing one is refused
  // before anything is sent. The code picks the public method's name for the message.
  if (!lockInfos) throw EArgumentException(std::string(code == TRequests::RecordLock ? "RecordsLock" : "RecordsUnlock") +
                                           " needs a list of locks");
  TRef<TParameters> params = MakeRef<TParameters>(), results = MakeRef<TParameters>();
  // The force is a wish: the node grants it to whom it may.
  if (force) params->Add("force", Variant(true));
  params->Add("locks", Interface(lockInfos.get()));
  Post(code, params.get(), results.get());
  // A refusal raised above and left the list as it was; now it holds what the node answered.
  const bool done = VarToBool(results->Value(answer));
  // The old entries go even when the reply has no "locks", and the list is then empty. Callers
  // that need the entries they asked for must keep their own copy.
  lockInfos->Clear();
  if (results->Exists("locks")) lockInfos->FromString(VarToStr(results->Value("locks")));
  return done;
}

bool TClientSession::RecordsLock(const TRef<IRecordLockInfos>& lockInfos) {
  // Locking never asks for force. A false result is an answer and not an error, and the list then
  // holds whatever the node sent with it.
  return Locks(TRequests::RecordLock, "locked", false, lockInfos);
}

bool TClientSession::RecordsUnlock(bool force, const TRef<IRecordLockInfos>& lockInfos) {
  // Force is passed through as the caller gave it. The result is the node's "unlocked" entry, so
  // it should be checked even when no exception was raised.
  return Locks(TRequests::RecordUnlock, "unlocked", force, lockInfos);
}

}  // namespace kestrova
