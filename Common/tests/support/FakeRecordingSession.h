// FakeRecordingSession.h - a session for tests that records what reaches it: TFakeRecordingSession
// derives from TFakeSession and, for every server operation a client session calls, appends the
// operation's name and its arguments (each rendered by Arg) to Calls, then raises the failure set
// for that name or answers the result set for its type. Output arguments receive the Out values.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.Condition.h"
#include "Common.FileTransfer.h"
#include "Common.NamedProperties.h"
#include "Common.Parameters.h"
#include "Common.RecordLockInfo.h"
#include "Common.Rtl.Stream.h"
#include "Common.Sorting.h"
#include "Common.UserStatistics.h"
#include "FakeEventDispatcher.h"
#include "FakeRecordingTransaction.h"
#include "FakeSession.h"

namespace kestrova {

//! A session that records its calls and answers what the test set.
class TFakeRecordingSession : public TFakeSession {
public:
  //! One recorded call: the operation's name and its arguments in order, each as Arg renders it.
  struct TCall {
    // This is the text that Failures is keyed by and that CountOf and LastOf are asked for, so a
    // test must spell it exactly as recorded.
    std::string Operation;
    // Rendered to text while the call is recorded, so a stream or list the caller changes later
    // leaves the entry as it was. References are an exception in substance: their text holds an
    // address, so it tells which object was passed and nothing about its contents.
    std::vector<std::string> Args;
  };

  //! A session with its own dispatcher; the grantee as in TFakeSession.
  explicit TFakeRecordingSession(int64_t id = 1, const TRef<ISessionGrantee>& grantee = nullptr);
  ~TFakeRecordingSession() override;

  // ---- arguments as recorded: a prefix names the kind, so that values of different kinds differ
  static std::string Arg(const std::string& text) { return "s:" + text; }
  // Needed because a string literal converts to bool by a standard conversion, which C++ prefers
  // to building a std::string; without this overload Arg("x") would give "b:true". The text must
  // not be null, since a std::string is built from it.
  static std::string Arg(const char* text) { return Arg(std::string(text)); }
  // Pointers that have no overload of their own, such as std::string*, also land here by
  // conversion to bool: a set pointer gives "b:true", a null one "b:false".
  static std::string Arg(bool value) { return value ? "b:true" : "b:false"; }
  // Keeps a character from being promoted to int: 'A' gives "c:A" instead of "i:65". The explicit
  // std::string makes the plus append the character; added to a bare literal it would move the
  // pointer.
  static std::string Arg(char value) { return std::string("c:") + value; }
  // The width is part of the text: 5 gives "i:5" here and "l:5" as int64_t, so an expected value
  // must have the parameter's type and not just its number.
  static std::string Arg(int32_t value) { return "i:" + std::to_string(value); }
  // Shares the prefix of int32_t, so a grantee type of 3 gives "i:3" and a test may expect it with
  // a plain Arg(3).
  static std::string Arg(uint16_t value) { return "i:" + std::to_string(value); }
  // Expecting a session id of 7 takes Arg(int64_t(7)), which gives "l:7"; a plain 7 picks the
  // int32_t overload. Integer types that match no overload exactly, such as uint32_t, do not
  // compile because the conversions are ambiguous.
  static std::string Arg(int64_t value) { return "l:" + std::to_string(value); }
  // An integer literal picks the int32_t overload, so an expected value must be written as 1.0 and
  // not as 1 to be rendered here.
  static std::string Arg(double value);
  //! The bytes of the whole stream ("stream:" and the bytes), "nil" for none; the position stays.
  static std::string Arg(TStream* stream);
  static std::string Arg(const TStringList& list);
  // A list passed by reference is input and is rendered by its texts. Passing the address of the
  // same list picks the pointer overload below, which says nothing about the texts.
  static std::string Arg(const std::vector<std::string>& texts);
  //! An output list: its address, "nil" for none.
  static std::string Arg(const std::vector<std::string>* out);
  // The set is written as the decimal value of its bits: bits 1 and 4 together give "kinds:5". The
  // prefix keeps it apart from file flags with the same bits, which give "flags:5".
  static std::string Arg(TSchemaKinds kinds) { return "kinds:" + std::to_string(kinds.ToBits()); }
  static std::string Arg(TDocumentFileFlags flags) { return "flags:" + std::to_string(flags.ToBits()); }
  // The enumerator is written as its number, so one with the value 1 gives "type:1". Expected
  // values built with Arg follow a renumbering of the enumeration; texts written out by hand do
  // not.
  static std::string Arg(TDataClassTypes::DependencyType type) { return "type:" + std::to_string(int(type)); }
  static std::string Arg(TDataClassTypes::DependencyRelation relation) {
    // A prefix of its own keeps a relation of value 1 ("relation:1") from equalling a dependency
    // type of value 1 ("type:1"), which matters in DataClassDependencyEdit, where the two are
    // neighbours.
    return "relation:" + std::to_string(int(relation));
  }
  //! The object behind a reference (its address), "nil" for none.
  template <class I>
  static std::string Arg(const TRef<I>& ref) {
    return ref ? "ref:" + Address(dynamic_cast<const void*>(ref.get())) : "nil";
  }

  // ---- what the test reads and sets
  //! Every recorded call, in order.
  std::vector<TCall> Calls;
  //! Called with the operation's name before it is recorded (a test looks at the caller's state there).
  std::function<void(const std::string& operation)> OnCall;
  //! An operation of that name raises this instead of answering.
  std::map<std::string, std::exception_ptr> Failures;
  //! The dispatcher GetEventDispatcher answers.
  TRef<TFakeEventDispatcher> Dispatcher;
  //! The transactions AcquireTransaction gave, in order (identifiers 1, 2, ...).
  std::vector<TRef<TFakeRecordingTransaction>> Acquired;

  //! Answers, by result type.
  std::vector<TRef<IData>> LoginResult;
  // Shared by the operations that answer a single IData, so a test that runs two different reads
  // in a row has to change it in between to tell their answers apart.
  TRef<IData> DataResult;
  // Separate from LoginResult although the type is the same, so a test can set a login answer and
  // a record answer side by side.
  std::vector<TRef<IData>> DataSetsResult;
  // With the default of false, lock, backup, detach and connection test calls report an ordinary
  // refusal. A test of the successful path must set true first; an exception is raised through
  // Failures instead.
  bool BoolResult = false;
  // Serves operations as different as the two DDL texts, RightsOnObjectRead and
  // CheckForOpenedSessions; it is empty until a test sets it.
  std::string TextResult;
  // GeneratorNextValue is the operation here with this result type. The value does not count up by
  // itself, so a test that needs 1 and then 2 has to set the second one between the calls.
  Variant VariantResult;
  // One object stands for the outcome of attaching, creating, altering, dropping, rebuilding and
  // verifying; the recorded name tells which of them was asked.
  TRef<ISchemaVerifies> VerifiesResult;
  TRef<IClassMetadatas> MetadataResult;
  // Meant for GetLockedRecords. RecordsLock and RecordsUnlock take the same type as an argument
  // but answer a bool.
  TRef<IRecordLockInfos> LocksResult;
  TRef<ILoggedUsers> LoggedUsersResult;
  // Independent of Acquired, which is a plain vector: transactions handed out by
  // AcquireTransaction do not appear here unless the test puts them here.
  TRef<ITransactions> TransactionsResult;
  //! What output arguments receive.
  std::vector<std::string> OutMessages;
  // This and the two fields below match the three reference parameters of FileRetrieve.
  std::string OutFilePath;
  std::string OutFileExt;
  TDocumentFileFlags OutFileFlags;
  // This and OutAppMeta match the result and meta pointers of AppRun.
  std::string OutAppResult;
  std::string OutAppMeta;
  //! The bytes SearchGetDefinition writes.
  std::string SearchDefinition;
  //! The parameter list the last ExecuteSQL or ExecuteSQLProcedure received.
  TRef<IParameters> SqlParameters;

  //! The names of the recorded calls, in order.
  std::vector<std::string> Operations() const;
  //! How often an operation was recorded.
  int CountOf(const std::string& operation) const;
  //! The last recorded call of an operation; a call of no name and no arguments when there is none.
  TCall LastOf(const std::string& operation) const;

  // ---- recorded operations
  TRef<INamedProperties> ServerInfo() override;
  // None of the answer fields above has the type TDateTime, so a test cannot choose this value
  // through them.
  TDateTime ServerTime() override;
  TRef<ITransactions> Transactions() override;
  // The identifier is the position in Acquired plus one: the first transaction is Acquired[0] with
  // identifier 1, the second Acquired[1] with 2. As Acquired holds a reference, a test can still
  // examine a transaction after the caller has let go of it.
  TRef<ITransaction> AcquireTransaction() override;
  TRef<ISessionDiagnostics> GetDiagnostics() override;
  // Like the other operations without a result, it can be steered by a test in two ways: an entry
  // in Failures, or code run in OnCall.
  void SetDiagnostics(const TRef<ISessionDiagnostics>& diagnostics) override;
  // The caller sees the interface, while the test reaches the same object through Dispatcher with
  // its concrete type.
  TRef<ISessionEventDispatcher> GetEventDispatcher() override;
  TRef<IData> StoragesRead() override;
  // Both overloads are overridden together because a declaration in a derived class hides the base
  // class's functions of that name; with one missing, calls through this type would not find it.
  TRef<IData> StoragesRead(const std::string& dataClassID) override;
  void StorageAdd(const TStorageRow& storage) override;
  void StorageEdit(const TStorageRow& storage) override;
  void StorageDelete(const std::string& id) override;
  bool StorageTestFileStorageConnection(const std::string& storageID) override;
  bool StorageTestDataStorageConnection(const std::string& storageID) override;
  bool StorageBackupDataStorage(const std::string& id, const std::string& path) override;
  bool StorageBackupFileStorage(const std::string& id, const std::string& path) override;
  // The messages list plays two parts: its address or "nil" in the recorded call shows whether the
  // caller asked for messages, and the texts it receives come from OutMessages.
  TRef<ISchemaVerifies> DataClassStorageAttach(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                               bool createSchema, bool active,
                                               std::vector<std::string>* messages) override;
  // Answers a bool, unlike attaching and creating, so the outcome is set in BoolResult and not in
  // VerifiesResult.
  bool DataClassStorageDetach(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage, bool deleteSchema,
                              std::vector<std::string>* messages) override;
  TRef<ISchemaVerifies> DataClassStorageCreate(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                               TSchemaKinds createKinds, std::vector<std::string>* messages) override;
  std::string DataClassStorageCreateDDL(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                        TSchemaKinds createKinds) override;
  std::string DataClassStorageAlterDDL(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                       TSchemaKinds alterKinds) override;
  void DataClassStorageUpdate(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage, bool active) override;
  // Fields and indices have the same type, so swapping them compiles; the recording reveals it,
  // with the fields in Args[2] and the indices in Args[3]. Dropping and rebuilding take the same
  // list of arguments, so the operation's name is what tells the three apart.
  TRef<ISchemaVerifies> DataClassSchemaAlter(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                             const std::vector<std::string>& fields,
                                             const std::vector<std::string>& indices,
                                             std::vector<std::string>* messages) override;
  TRef<ISchemaVerifies> DataClassSchemaDrop(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                            const std::vector<std::string>& fields,
                                            const std::vector<std::string>& indices,
                                            std::vector<std::string>* messages) override;
  TRef<ISchemaVerifies> DataClassSchemaRebuild(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                               const std::vector<std::string>& fields,
                                               const std::vector<std::string>& indices,
                                               std::vector<std::string>* messages) override;
  TRef<ISchemaVerifies> DataClassStorageVerify(const TRef<IDataClass>& dataClass,
                                               const TRef<IStorage>& storage) override;
  void DataClassDocumentSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage) override;
  void DataClassAccessSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage) override;
  TRef<IData> GeneratorsRead() override;
  void GeneratorAdd(const std::string& id, const std::string& name, const std::string& code, int32_t start,
                    int32_t increment) override;
  // Takes the five arguments of GeneratorAdd in the same order and adds forceUpdate as Args[5].
  void GeneratorEdit(const std::string& id, const std::string& name, const std::string& code, int32_t start,
                     int32_t increment, bool forceUpdate) override;
  void GeneratorDelete(const std::string& id, const std::string& name) override;
  Variant GeneratorNextValue(const std::string& name) override;
  //! Both answer DataResult; the storages are recorded by their names.
  TRef<IData> ExecuteSQL(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storages,
                         const std::string& sql, const TRef<IParameters>& sqlParams) override;
  // Replaces what an earlier ExecuteSQL left in SqlParameters, so a test that needs both parameter
  // lists must read the first before this call.
  TRef<IData> ExecuteSQLProcedure(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storages,
                                  const std::string& sqlProc, const TRef<IParameters>& sqlParams) override;
  TRef<IData> SearchesRead(const std::string& granteeID) override;
  // The queries are captured byte for byte, but the attributes only as an address; to check their
  // values a test needs its own hold on the object.
  void SearchAdd(const std::string& searchID, const TRef<IParameters>& attributes, TStream* queries) override;
  void SearchEdit(const std::string& searchID, const TRef<IParameters>& attributes, TStream* queries) override;
  void SearchDelete(const std::string& searchID) override;
  // Here the stream is an output that receives SearchDefinition, whereas SearchSetDefinition has
  // the same parameter types and reads from it.
  void SearchGetDefinition(const std::string& searchID, TStream* queries) override;
  void SearchSetDefinition(const std::string& searchID, TStream* queries) override;
  TRef<IData> GranteesRead() override;
  TRef<IData> GranteesRead(uint16_t granteeType) override;
  // Eight of the eleven arguments are strings, so a mix-up compiles and shows only in the recorded
  // positions: label is Args[2], enabled Args[4], granteeType Args[5], title Args[8] and
  // lockingPeriod Args[10].
  void GranteeAdd(const std::string& id, const std::string& name, const std::string& label,
                  const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                  const std::string& description, const std::string& occupation, const std::string& title,
                  const std::string& email, int32_t lockingPeriod) override;
  void GranteeEdit(const std::string& id, const std::string& name, const std::string& label,
                   const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                   const std::string& description, const std::string& occupation, const std::string& title,
                   const std::string& email, int32_t lockingPeriod) override;
  void GranteeDelete(const std::string& id) override;
  TRef<IData> GranteeMembersRead(const std::string& granteeID, const std::string& dsdn) override;
  TRef<IData> GranteeMemberOfRead(const std::string& granteeID, const std::string& dsdn) override;
  void GranteeRelationAdd(const std::string& granteeID, const std::string& granteeParentID) override;
  void GranteeRelationDelete(const std::string& granteeID, const std::string& granteeParentID) override;
  std::vector<TRef<IData>> GranteeLogin(const std::string& system, const std::string& userName,
                                        const std::string& password, const std::string& computer,
                                        const std::string& computerUID, const std::string& applicationType) override;
  void GranteeLogOut() override;
  // The new password comes before the old one: Args[1] is the new, Args[2] the old.
  void GranteeChangePassword(const std::string& id, const std::string& password,
                             const std::string& oldPassword) override;
  void GranteeResetPassword(const std::string& id, const std::string& password) override;
  void GranteeChangeLanguage(const std::string& id, const std::string& language) override;
  std::string CheckForOpenedSessions() override;
  void EndSession(int64_t id) override;
  std::string RightsOnObjectRead(const TRef<IDataClass>& dataClass, const std::string& objectID) override;
  void RightsOnObjectGrant(const TRef<IDataClass>& dataClass, const std::string& objectID, const std::string& granteeID,
                           const std::string& acl) override;
  void RightsOnObjectRevoke(const TRef<IDataClass>& dataClass, const std::string& objectID,
                            const std::string& granteeID, const std::string& acl) override;
  // Three streams stand side by side: definition in Args[3], attributesLayout in Args[4], script
  // in Args[5]. One left out gives "nil", while an empty one gives "stream:" with nothing after
  // it, so the two cases can be told apart.
  void DataClassAdd(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                    const TRef<IParameters>& attributes, TStream* definition, TStream* attributesLayout,
                    TStream* script, const TRef<IFileTransfer>& fileTransfer,
                    const TRef<ILogAttributes>& changeLog) override;
  // The version identifier in third place moves the later arguments by one compared with
  // DataClassAdd: the definition is Args[4] here, not Args[3].
  void DataClassEdit(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                     const std::string& dataClassVersionID, const TRef<IParameters>& attributes, TStream* definition,
                     TStream* attributesLayout, TStream* script, const TRef<IFileTransfer>& fileTransfer,
                     bool unlockRecord, const TRef<ILogAttributes>& changeLog) override;
  void DataClassDelete(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                       const std::string& dataClassName, const TRef<ILogAttributes>& changeLog) override;
  TRef<IClassMetadatas> DataClassGetMetadata(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                             TDateTime modifiedAfter) override;
  // The three texts arrive as strings and carry the prefix "s:", whereas DataClassSaveScript
  // passes its script as a stream; equal content therefore gives different texts.
  void DataClassSetMetadata(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const std::string& definition, const std::string& attributesLayout,
                            const std::string& script) override;
  void DataClassSaveScript(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                           TStream* script) override;
  TRef<IData> DataClassDependencysRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       TDataClassTypes::DependencyRelation relation) override;
  // The referring side comes first (Args[3] and Args[4]), then the referenced side (Args[5] and
  // Args[6]), then type, relation and position.
  void DataClassDependencyEdit(const TRef<ITransaction>& transaction, const std::string& label,
                               const std::string& jsName, const TRef<IDataClass>& dataClass,
                               const std::string& fieldName, const TRef<IDataClass>& refDataClass,
                               const std::string& refFieldName, TDataClassTypes::DependencyType type,
                               TDataClassTypes::DependencyRelation relation, int32_t position) override;
  //! The three record reads answer DataResult.
  TRef<IData> RecordRead(const TRef<ITransaction>& transaction, const TRef<IStorage>& storage,
                         const std::string& id) override;
  TRef<IData> RecordRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                         const TRef<IStorage>& storage, const std::string& id) override;
  // Has four arguments like the overload above; the third tells them apart, being a bool ("b:true"
  // or "b:false") here and a storage ("ref:" or "nil") there.
  TRef<IData> RecordRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, bool searchArchive,
                         const std::string& id) override;
  // Condition, sorting and maxRecordCount are recorded but do not shape the answer: DataSetsResult
  // comes back as set, even if it holds more records than asked for.
  std::vector<TRef<IData>> RecordsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       const TRef<IStorage>& storage, bool searchArchive,
                                       const TRef<ICondition>& condition, const TRef<ISorting>& sorting,
                                       int32_t maxRecordCount, bool checkSecurity) override;
  void RecordAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                 const TRef<IParameters>& attributes, const TRef<ILogAttributes>& changeLog) override;
  void RecordEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                  const TRef<IParameters>& attributes, bool unlockRecord,
                  const TRef<ILogAttributes>& changeLog) override;
  void RecordDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                    bool unlockRecord, const TRef<ILogAttributes>& changeLog) override;
  void RecordReplace(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                     const std::string& newID, bool takeOverDetails) override;
  void RecordMarkAsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                        TDateTime accessDate) override;
  void RecordFinalize(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                      const std::string& id) override;
  // Answers BoolResult, so the lock counts as refused until a test sets it to true.
  bool RecordsLock(const TRef<IRecordLockInfos>& lockInfos) override;
  bool RecordsUnlock(bool force, const TRef<IRecordLockInfos>& lockInfos) override;
  void DocumentAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                   const TRef<IParameters>& attributes, const TRef<IFileTransfer>& fileTransfer, bool checkIn,
                   const TRef<ILogAttributes>& changeLog) override;
  void DocumentEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                    const std::string& versionID, const TRef<IParameters>& attributes,
                    const TRef<IFileTransfer>& fileTransfer, bool checkIn, bool unlockRecord,
                    const TRef<ILogAttributes>& changeLog) override;
  void DocumentDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                      bool unlockRecord, const TRef<ILogAttributes>& changeLog) override;
  // Major and minor version are both int32_t and adjacent: checking in as 2.1 gives "i:2" in
  // Args[4] and "i:1" in Args[5].
  void DocumentCheckIn(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                       const std::string& workingVersionID, int32_t versionMajor, int32_t versionMinor,
                       const std::string& versionComment) override;
  // Unlike check-in and undoing a check-out, it returns data, so a test sets DataResult
  // beforehand.
  TRef<IData> DocumentCheckOut(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                               const std::string& id, const std::string& versionID, const std::string& workingVersionID,
                               const std::string& displayLabel) override;
  void DocumentUndoCheckOut(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const std::string& id, const std::string& workingVersionID) override;
  void DocumentFinalize(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                        const TStringList& versionIDs) override;
  void DocumentPack(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                    const TStringList& versionIDs) override;
  std::vector<TRef<IData>> DocumentVersionsRead(const TRef<ITransaction>& transaction,
                                                const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                const std::string& id) override;
  TRef<IData> FilesRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                        const TRef<IStorage>& storage, const std::string& versionID) override;
  TRef<IData> FileVersionsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                               const TRef<IStorage>& storage, const std::string& fileID) override;
  // The three outputs are references, so a caller has to supply variables for them even when it
  // passes false for retrieveFileExt or retrieveFileFlags.
  void FileRetrieve(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                    const TRef<IStorage>& storage, const std::string& archiveID, std::string& filePath,
                    bool retrieveFileExt, std::string& fileExt, bool retrieveFileFlags,
                    TDocumentFileFlags& fileFlags) override;
  void AppRun(const std::string& appID, const std::string& appName, const std::string& args, const std::string& langs,
              bool wait, std::string* result, std::string* meta) override;
  void ResetAppRunners() override;
  void RemarkAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& recordID,
                 TDateTime date, const std::string& remarkText) override;
  // The date is what singles out a remark of the record, so the same TDateTime as in RemarkAdd is
  // what a test would expect here.
  void RemarkDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                    const std::string& recordID, TDateTime date) override;
  TRef<IData> RemarksRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                          const TRef<IStorage>& storage, const std::string& recordID) override;
  void SettingsUpdate(const std::string& name, const std::string& value) override;
  void SettingsDelete(const std::string& name) override;
  TRef<IData> SettingsRead() override;
  TRef<IRecordLockInfos> GetLockedRecords() override;
  TRef<ILoggedUsers> GetLoggedUsers() override;
  void PostServerMessage(int64_t sessionID, const std::string& granteeName, const std::string& computer,
                         const TRef<IServerMessage>& message, bool propagated) override;
  // With no arguments and no result, the name is all there is to check, through CountOf or its
  // place in Operations.
  void ServerRestart() override;
  void SchedulerRecheck() override;

private:
  // The text differs from run to run, so expected values have to be built with Arg from the same
  // object and not written out by hand.
  static std::string Address(const void* p);
  //! Calls OnCall, appends the call, then raises the failure set for the operation.
  void Record(const std::string& operation, std::vector<std::string> args);
};

}  // namespace kestrova
