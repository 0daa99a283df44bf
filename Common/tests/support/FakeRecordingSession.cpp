// FakeRecordingSession.cpp - the recording session fake.
#include "FakeRecordingSession.h"

#include <cstdio>

#include "Common.Rtl.SysUtils.h"

namespace kestrova {

using A = TFakeRecordingSession;

// The dispatcher gets a plain pointer to this session and only stores it, which is why passing it
// during construction works. The session holds the dispatcher by a counted reference; a counted
// reference back would form a cycle and neither object would ever be released. The dispatcher must
// therefore not send messages after the session is gone.
TFakeRecordingSession::TFakeRecordingSession(int64_t id, const TRef<ISessionGrantee>& grantee)
    : TFakeSession(id, grantee), Dispatcher(MakeRef<TFakeEventDispatcher>(this)) {}

TFakeRecordingSession::~TFakeRecordingSession() = default;

// The look of "%p" text depends on the platform, so a test should compare it with Address of the
// same pointer and not with a literal. The 32 characters are ample: a 64-bit address in
// hexadecimal needs 16 digits, a short prefix and the closing zero.
std::string TFakeRecordingSession::Address(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// The "d:" prefix marks the text as a floating-point value. Build expected values with this same
// function, so that both sides are formatted alike.
std::string TFakeRecordingSession::Arg(double value) { return "d:" + FloatToStrExact(value); }

// The content is copied into the log at the time of the call, so the caller may change or free the
// stream afterwards without altering the record. A null stream becomes "nil", which differs from
// an empty stream, recorded as "stream:".
std::string TFakeRecordingSession::Arg(TStream* stream) {
  if (!stream) return "nil";
  // The position is saved before ReadAll moves it and is put back afterwards. Without this, merely
  // recording a call would change what the caller or the rest of the operation reads or writes
  // next.
  const int64_t position = stream->GetPosition();
  std::string bytes = stream->ReadAll();
  stream->SetPosition(position);
  return "stream:" + bytes;
}

// Items are joined by "|", with no separator before the first: the items v1 and v2 give
// "list:v1|v2", and an empty list gives "list:".
std::string TFakeRecordingSession::Arg(const TStringList& list) {
  std::string text = "list:";
  for (int i = 0; i < list.Count(); ++i) text += (i ? "|" : "") + list[i];
  return text;
}

// It works like the string list version, but the "texts:" prefix keeps the two argument types
// apart in the log. For example, the fields A and B give "texts:A|B".
std::string TFakeRecordingSession::Arg(const std::vector<std::string>& texts) {
  std::string text = "texts:";
  for (size_t i = 0; i < texts.size(); ++i) text += (i ? "|" : "") + texts[i];
  return text;
}

// A pointer marks a vector that the operation fills, so its address is recorded and not its
// content. A test can then check that its own vector was passed through, by comparing with "out:"
// plus Address of it. "nil" means the caller did not ask for the output.
std::string TFakeRecordingSession::Arg(const std::vector<std::string>* out) {
  return out ? "out:" + Address(out) : "nil";
}

// The names come back in call order with repeats kept, so a test can compare the whole sequence of
// operations at once.
std::vector<std::string> TFakeRecordingSession::Operations() const {
  std::vector<std::string> names;
  for (const TCall& call : Calls) names.push_back(call.Operation);
  return names;
}

int TFakeRecordingSession::CountOf(const std::string& operation) const {
  int count = 0;
  // The comparison yields 0 or 1, which is added up. Overloads are logged under one name, so a
  // StoragesRead without arguments and one with a data class count as 2 for "StoragesRead".
  for (const TCall& call : Calls) count += call.Operation == operation;
  return count;
}

// The search runs from the newest call backwards and returns a copy, which stays valid when later
// calls make the log grow. If the operation was never recorded, the result is a default TCall, so
// check its Operation before relying on its arguments.
TFakeRecordingSession::TCall TFakeRecordingSession::LastOf(const std::string& operation) const {
  for (auto it = Calls.rbegin(); it != Calls.rend(); ++it) {
    if (it->Operation == operation) return *it;
  }
  return {};
}

// The session's operations pass through here before they touch any result field or output
// parameter. The arguments were already turned into text by the caller, so nothing the hook does
// can change them. The order is hook, log entry, then planned failure, and the operations rely on
// it: when this method throws, they end without writing outputs or returning a prepared result.
void TFakeRecordingSession::Record(const std::string& operation, std::vector<std::string> args) {
  // The hook runs before the call is logged, so it sees only earlier calls in Calls. If it throws,
  // this call leaves no entry, and if it calls the session itself, those nested calls are logged
  // first. Because results are read after Record returns, the hook can also swap a result field
  // for this one operation.
  if (OnCall) OnCall(operation);
  Calls.push_back({operation, std::move(args)});
  // The call is already logged at this point, so a test can find a failed operation in Calls. The
  // entry is not removed after use: the operation keeps failing at each call until the test clears
  // it.
  auto failure = Failures.find(operation);
  // An entry with an empty exception pointer counts as no failure; the check is required because
  // rethrowing an empty pointer is undefined behaviour.
  if (failure != Failures.end() && failure->second) std::rethrow_exception(failure->second);
}

// The prepared messages replace whatever the caller's vector held and are not appended. A null
// pointer means the caller wants no messages and is skipped.
static void Fill(std::vector<std::string>* messages, const std::vector<std::string>& values) {
  if (messages) *messages = values;
}

// ---- session information and transactions

TRef<INamedProperties> TFakeRecordingSession::ServerInfo() {
  Record("ServerInfo", {});
  return Info;
}
TDateTime TFakeRecordingSession::ServerTime() {
  // The clock stands still: the same Now is returned until the test changes it, which keeps
  // time-dependent checks repeatable.
  Record("ServerTime", {});
  return Now;
}
TRef<ITransactions> TFakeRecordingSession::Transactions() {
  Record("Transactions", {});
  return TransactionsResult;
}
TRef<ITransaction> TFakeRecordingSession::AcquireTransaction() {
  Record("AcquireTransaction", {});
  // The number is taken from the list size before the new entry is added, so the first transaction
  // gets 1 and the second 2. The list keeps a reference, which lets a test inspect a transaction
  // after the tested code has let go of it. A failure planned for this operation strikes earlier,
  // so it uses up no number.
  Acquired.push_back(MakeRef<TFakeRecordingTransaction>(static_cast<int64_t>(Acquired.size() + 1)));
  return Acquired.back();
}
TRef<ISessionDiagnostics> TFakeRecordingSession::GetDiagnostics() {
  Record("GetDiagnostics", {});
  // The base class holds the actual value; this override only adds the log entry. The class name
  // in front is needed, since a plain call would come back to this method without end.
  return TFakeSession::GetDiagnostics();
}
void TFakeRecordingSession::SetDiagnostics(const TRef<ISessionDiagnostics>& diagnostics) {
  // The argument is recorded before the base class stores it, so a planned failure leaves the
  // former diagnostics in place.
  Record("SetDiagnostics", {A::Arg(diagnostics)});
  TFakeSession::SetDiagnostics(diagnostics);
}
// This getter does not go through Record: it leaves no entry in Calls, does not run the hook and
// cannot be made to fail through Failures.
TRef<ISessionEventDispatcher> TFakeRecordingSession::GetEventDispatcher() { return Dispatcher; }

// ---- storages and schemas

TRef<IData> TFakeRecordingSession::StoragesRead() {
  // DataResult is shared by the operations that return a single data set. A test that needs
  // different data for two reads must change it between them, or in OnCall, which still runs
  // before the field is read.
  Record("StoragesRead", {});
  return DataResult;
}
TRef<IData> TFakeRecordingSession::StoragesRead(const std::string& dataClassID) {
  // Both overloads are logged as "StoragesRead"; the number of recorded arguments, none here or
  // one there, tells them apart.
  Record("StoragesRead", {A::Arg(dataClassID)});
  return DataResult;
}
namespace {
// The values of a storage in the order of its row.
std::vector<std::string> StorageArgs(const TStorageRow& r) {
  // Tests address these values by position, so a new value in the middle would shift the ones
  // after it. Counting from 0, ID is at 0, DSName at 8 and FSName at 16, and the last one,
  // FSPoolSize, is at 21.
  return {A::Arg(r.ID),         A::Arg(r.Type),       A::Arg(r.Name),     A::Arg(r.Label),
          A::Arg(r.Description), A::Arg(r.ReplicateGrantees), A::Arg(r.ReadOnly), A::Arg(r.Options),
          A::Arg(r.DSName),     A::Arg(r.DSHost),     A::Arg(r.DSUser),   A::Arg(r.DSPassword),
          A::Arg(r.DSCharset),  A::Arg(r.DSUTC),      A::Arg(r.DSDriver), A::Arg(r.DSPoolSize),
          A::Arg(r.FSName),     A::Arg(r.FSHost),     A::Arg(r.FSUser),   A::Arg(r.FSPassword),
          A::Arg(r.FSDriver),   A::Arg(r.FSPoolSize)};
}
}  // namespace
// Adding and editing record the same 22 arguments in the same order, so only the operation name
// differs. Neither stores the row, and a later StoragesRead still returns DataResult.
void TFakeRecordingSession::StorageAdd(const TStorageRow& storage) { Record("StorageAdd", StorageArgs(storage)); }
void TFakeRecordingSession::StorageEdit(const TStorageRow& storage) { Record("StorageEdit", StorageArgs(storage)); }
void TFakeRecordingSession::StorageDelete(const std::string& id) { Record("StorageDelete", {A::Arg(id)}); }
// No connection is tried. BoolResult is the answer here and for the other operations that return a
// bool, so set it again when one test needs both outcomes.
bool TFakeRecordingSession::StorageTestFileStorageConnection(const std::string& storageID) {
  Record("StorageTestFileStorageConnection", {A::Arg(storageID)});
  return BoolResult;
}
bool TFakeRecordingSession::StorageTestDataStorageConnection(const std::string& storageID) {
  Record("StorageTestDataStorageConnection", {A::Arg(storageID)});
  return BoolResult;
}
// Nothing is written to path; it only appears as argument 1 of the record.
bool TFakeRecordingSession::StorageBackupDataStorage(const std::string& id, const std::string& path) {
  Record("StorageBackupDataStorage", {A::Arg(id), A::Arg(path)});
  return BoolResult;
}
bool TFakeRecordingSession::StorageBackupFileStorage(const std::string& id, const std::string& path) {
  Record("StorageBackupFileStorage", {A::Arg(id), A::Arg(path)});
  return BoolResult;
}
TRef<ISchemaVerifies> TFakeRecordingSession::DataClassStorageAttach(const TRef<IDataClass>& dataClass,
                                                                    const TRef<IStorage>& storage, bool createSchema,
                                                                    bool active, std::vector<std::string>* messages) {
  // The messages argument is recorded as "out:" with an address, or "nil", and says nothing about
  // its content. Recording comes first, so a planned failure leaves the caller's vector as it was.
  Record("DataClassStorageAttach",
         {A::Arg(dataClass), A::Arg(storage), A::Arg(createSchema), A::Arg(active), A::Arg(messages)});
  Fill(messages, OutMessages);
  return VerifiesResult;
}
bool TFakeRecordingSession::DataClassStorageDetach(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                   bool deleteSchema, std::vector<std::string>* messages) {
  Record("DataClassStorageDetach", {A::Arg(dataClass), A::Arg(storage), A::Arg(deleteSchema), A::Arg(messages)});
  // The messages are filled whatever BoolResult says, so a test can combine a false result with
  // messages to play a refused detach.
  Fill(messages, OutMessages);
  return BoolResult;
}
TRef<ISchemaVerifies> TFakeRecordingSession::DataClassStorageCreate(const TRef<IDataClass>& dataClass,
                                                                    const TRef<IStorage>& storage,
                                                                    TSchemaKinds createKinds,
                                                                    std::vector<std::string>* messages) {
  // Here createKinds takes the place at index 2 that createSchema has in DataClassStorageAttach,
  // and there is no active flag, so messages moves from index 4 to 3.
  Record("DataClassStorageCreate", {A::Arg(dataClass), A::Arg(storage), A::Arg(createKinds), A::Arg(messages)});
  Fill(messages, OutMessages);
  return VerifiesResult;
}
std::string TFakeRecordingSession::DataClassStorageCreateDDL(const TRef<IDataClass>& dataClass,
                                                             const TRef<IStorage>& storage, TSchemaKinds createKinds) {
  // The returned text is whatever the test put in TextResult; it is not built from the class or
  // from createKinds. The alter variant, the rights read and the check for opened sessions return
  // the same field.
  Record("DataClassStorageCreateDDL", {A::Arg(dataClass), A::Arg(storage), A::Arg(createKinds)});
  return TextResult;
}
std::string TFakeRecordingSession::DataClassStorageAlterDDL(const TRef<IDataClass>& dataClass,
                                                            const TRef<IStorage>& storage, TSchemaKinds alterKinds) {
  Record("DataClassStorageAlterDDL", {A::Arg(dataClass), A::Arg(storage), A::Arg(alterKinds)});
  return TextResult;
}
void TFakeRecordingSession::DataClassStorageUpdate(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                   bool active) {
  // There is no result to return, so the log entry is the only trace of this call.
  Record("DataClassStorageUpdate", {A::Arg(dataClass), A::Arg(storage), A::Arg(active)});
}
TRef<ISchemaVerifies> TFakeRecordingSession::DataClassSchemaAlter(const TRef<IDataClass>& dataClass,
                                                                  const TRef<IStorage>& storage,
                                                                  const std::vector<std::string>& fields,
                                                                  const std::vector<std::string>& indices,
                                                                  std::vector<std::string>* messages) {
  // Fields and indices are recorded as two separate texts, at index 2 and 3. Altering the field A
  // with no indices gives "texts:A" and "texts:", so passing the two lists in the wrong order
  // shows up in the log.
  Record("DataClassSchemaAlter",
         {A::Arg(dataClass), A::Arg(storage), A::Arg(fields), A::Arg(indices), A::Arg(messages)});
  Fill(messages, OutMessages);
  return VerifiesResult;
}
TRef<ISchemaVerifies> TFakeRecordingSession::DataClassSchemaDrop(const TRef<IDataClass>& dataClass,
                                                                 const TRef<IStorage>& storage,
                                                                 const std::vector<std::string>& fields,
                                                                 const std::vector<std::string>& indices,
                                                                 std::vector<std::string>* messages) {
  // The argument layout equals that of the alter and rebuild operations. A test that checks only
  // arguments would not notice one being called in place of another, so compare the operation name
  // too.
  Record("DataClassSchemaDrop",
         {A::Arg(dataClass), A::Arg(storage), A::Arg(fields), A::Arg(indices), A::Arg(messages)});
  Fill(messages, OutMessages);
  return VerifiesResult;
}
TRef<ISchemaVerifies> TFakeRecordingSession::DataClassSchemaRebuild(const TRef<IDataClass>& dataClass,
                                                                    const TRef<IStorage>& storage,
                                                                    const std::vector<std::string>& fields,
                                                                    const std::vector<std::string>& indices,
                                                                    std::vector<std::string>* messages) {
  Record("DataClassSchemaRebuild",
         {A::Arg(dataClass), A::Arg(storage), A::Arg(fields), A::Arg(indices), A::Arg(messages)});
  Fill(messages, OutMessages);
  return VerifiesResult;
}
TRef<ISchemaVerifies> TFakeRecordingSession::DataClassStorageVerify(const TRef<IDataClass>& dataClass,
                                                                    const TRef<IStorage>& storage) {
  // This operation has no messages parameter, so OutMessages plays no part; it shares only
  // VerifiesResult with the operations that change a schema.
  Record("DataClassStorageVerify", {A::Arg(dataClass), A::Arg(storage)});
  return VerifiesResult;
}
void TFakeRecordingSession::DataClassDocumentSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage) {
  Record("DataClassDocumentSchema", {A::Arg(dataClass), A::Arg(storage)});
}
void TFakeRecordingSession::DataClassAccessSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage) {
  Record("DataClassAccessSchema", {A::Arg(dataClass), A::Arg(storage)});
}

// ---- generators, searches, grantees

TRef<IData> TFakeRecordingSession::GeneratorsRead() {
  Record("GeneratorsRead", {});
  return DataResult;
}
void TFakeRecordingSession::GeneratorAdd(const std::string& id, const std::string& name, const std::string& code,
                                         int32_t start, int32_t increment) {
  // The first five arguments match those of GeneratorEdit, which adds forceUpdate at index 5. The
  // generator is not kept anywhere, so it does not appear in GeneratorsRead.
  Record("GeneratorAdd", {A::Arg(id), A::Arg(name), A::Arg(code), A::Arg(start), A::Arg(increment)});
}
void TFakeRecordingSession::GeneratorEdit(const std::string& id, const std::string& name, const std::string& code,
                                          int32_t start, int32_t increment, bool forceUpdate) {
  Record("GeneratorEdit",
         {A::Arg(id), A::Arg(name), A::Arg(code), A::Arg(start), A::Arg(increment), A::Arg(forceUpdate)});
}
void TFakeRecordingSession::GeneratorDelete(const std::string& id, const std::string& name) {
  Record("GeneratorDelete", {A::Arg(id), A::Arg(name)});
}
// The value does not advance by itself: two calls return the same VariantResult. Code that needs a
// fresh value each time requires the test to change the field between calls or in OnCall.
Variant TFakeRecordingSession::GeneratorNextValue(const std::string& name) {
  Record("GeneratorNextValue", {A::Arg(name)});
  return VariantResult;
}
namespace {
// Storages are logged by name, which reads better in a failed comparison than an address. A null
// entry becomes "nil" and keeps its place, so a storage Main followed by a null one is recorded as
// "texts:Main|nil".
std::vector<std::string> StorageNames(const std::vector<TRef<IStorage>>& storages) {
  std::vector<std::string> names;
  for (const TRef<IStorage>& s : storages) names.push_back(s ? s->GetName() : std::string("nil"));
  return names;
}
}  // namespace
TRef<IData> TFakeRecordingSession::ExecuteSQL(const TRef<ITransaction>& transaction,
                                              const std::vector<TRef<IStorage>>& storages, const std::string& sql,
                                              const TRef<IParameters>& sqlParams) {
  Record("ExecuteSQL", {A::Arg(transaction), A::Arg(StorageNames(storages)), A::Arg(sql), A::Arg(sqlParams)});
  // The parameters object itself is kept so that a test can look at its values after the call. The
  // field holds only those of the latest call. It is set after Record, so a call that fails by
  // plan leaves the earlier object in place.
  SqlParameters = sqlParams;
  return DataResult;
}
TRef<IData> TFakeRecordingSession::ExecuteSQLProcedure(const TRef<ITransaction>& transaction,
                                                       const std::vector<TRef<IStorage>>& storages,
                                                       const std::string& sqlProc, const TRef<IParameters>& sqlParams) {
  // The storages fill one argument however many there are, so the procedure name stays at index 2
  // and the parameters at index 3, as in ExecuteSQL. SqlParameters is shared with ExecuteSQL too,
  // and the later of the two calls wins.
  Record("ExecuteSQLProcedure",
         {A::Arg(transaction), A::Arg(StorageNames(storages)), A::Arg(sqlProc), A::Arg(sqlParams)});
  SqlParameters = sqlParams;
  return DataResult;
}
TRef<IData> TFakeRecordingSession::SearchesRead(const std::string& granteeID) {
  Record("SearchesRead", {A::Arg(granteeID)});
  return DataResult;
}
void TFakeRecordingSession::SearchAdd(const std::string& searchID, const TRef<IParameters>& attributes,
                                      TStream* queries) {
  // The text of queries is taken during the call, so the test can check it even if the caller
  // frees the stream right after.
  Record("SearchAdd", {A::Arg(searchID), A::Arg(attributes), A::Arg(queries)});
}
void TFakeRecordingSession::SearchEdit(const std::string& searchID, const TRef<IParameters>& attributes,
                                       TStream* queries) {
  Record("SearchEdit", {A::Arg(searchID), A::Arg(attributes), A::Arg(queries)});
}
void TFakeRecordingSession::SearchDelete(const std::string& searchID) { Record("SearchDelete", {A::Arg(searchID)}); }
void TFakeRecordingSession::SearchGetDefinition(const std::string& searchID, TStream* queries) {
  // Recording before writing means the logged text shows what the stream held when it was passed
  // in, not the definition. Since Arg restores the position, the definition is written from where
  // the caller left the stream.
  Record("SearchGetDefinition", {A::Arg(searchID), A::Arg(queries)});
  if (queries) queries->WriteString(SearchDefinition);
}
void TFakeRecordingSession::SearchSetDefinition(const std::string& searchID, TStream* queries) {
  // The stream is only logged. SearchDefinition is not updated, so SearchGetDefinition goes on
  // returning the text the test prepared.
  Record("SearchSetDefinition", {A::Arg(searchID), A::Arg(queries)});
}
TRef<IData> TFakeRecordingSession::GranteesRead() {
  Record("GranteesRead", {});
  return DataResult;
}
TRef<IData> TFakeRecordingSession::GranteesRead(uint16_t granteeType) {
  // The type does not filter anything: DataResult comes back unchanged, so a test must prepare
  // data that fits the type it expects to be asked for.
  Record("GranteesRead", {A::Arg(granteeType)});
  return DataResult;
}
void TFakeRecordingSession::GranteeAdd(const std::string& id, const std::string& name, const std::string& label,
                                       const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                                       const std::string& description, const std::string& occupation,
                                       const std::string& title, const std::string& email, int32_t lockingPeriod) {
  // The eleven arguments follow the parameter order, with enabled at index 4, granteeType at 5 and
  // lockingPeriod at 10. GranteeEdit records the same layout.
  Record("GranteeAdd",
         {A::Arg(id), A::Arg(name), A::Arg(label), A::Arg(distinguishedName), A::Arg(enabled), A::Arg(granteeType),
          A::Arg(description), A::Arg(occupation), A::Arg(title), A::Arg(email), A::Arg(lockingPeriod)});
}
void TFakeRecordingSession::GranteeEdit(const std::string& id, const std::string& name, const std::string& label,
                                        const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                                        const std::string& description, const std::string& occupation,
                                        const std::string& title, const std::string& email, int32_t lockingPeriod) {
  Record("GranteeEdit",
         {A::Arg(id), A::Arg(name), A::Arg(label), A::Arg(distinguishedName), A::Arg(enabled), A::Arg(granteeType),
          A::Arg(description), A::Arg(occupation), A::Arg(title), A::Arg(email), A::Arg(lockingPeriod)});
}
void TFakeRecordingSession::GranteeDelete(const std::string& id) { Record("GranteeDelete", {A::Arg(id)}); }
TRef<IData> TFakeRecordingSession::GranteeMembersRead(const std::string& granteeID, const std::string& dsdn) {
  // Members and member-of reads return the same DataResult. Code that calls both in a row gets one
  // data set twice unless OnCall changes the field according to the operation name.
  Record("GranteeMembersRead", {A::Arg(granteeID), A::Arg(dsdn)});
  return DataResult;
}
TRef<IData> TFakeRecordingSession::GranteeMemberOfRead(const std::string& granteeID, const std::string& dsdn) {
  Record("GranteeMemberOfRead", {A::Arg(granteeID), A::Arg(dsdn)});
  return DataResult;
}
void TFakeRecordingSession::GranteeRelationAdd(const std::string& granteeID, const std::string& granteeParentID) {
  // The member comes first and its parent second. Both are plain strings, so the compiler cannot
  // catch a swap, but the recorded order reveals it.
  Record("GranteeRelationAdd", {A::Arg(granteeID), A::Arg(granteeParentID)});
}
void TFakeRecordingSession::GranteeRelationDelete(const std::string& granteeID, const std::string& granteeParentID) {
  Record("GranteeRelationDelete", {A::Arg(granteeID), A::Arg(granteeParentID)});
}
std::vector<TRef<IData>> TFakeRecordingSession::GranteeLogin(const std::string& system, const std::string& userName,
                                                             const std::string& password, const std::string& computer,
                                                             const std::string& computerUID,
                                                             const std::string& applicationType) {
  // The name and password are not compared with anything: LoginResult is returned for whatever is
  // passed. To play a refused login, put an exception into Failures under "GranteeLogin"; the
  // attempt is still logged.
  Record("GranteeLogin", {A::Arg(system), A::Arg(userName), A::Arg(password), A::Arg(computer), A::Arg(computerUID),
                          A::Arg(applicationType)});
  return LoginResult;
}
void TFakeRecordingSession::GranteeLogOut() { Record("GranteeLogOut", {}); }
void TFakeRecordingSession::GranteeChangePassword(const std::string& id, const std::string& password,
                                                  const std::string& oldPassword) {
  // The new password stands before the old one, at index 1 and 2; keep this order when writing
  // expected arguments.
  Record("GranteeChangePassword", {A::Arg(id), A::Arg(password), A::Arg(oldPassword)});
}
void TFakeRecordingSession::GranteeResetPassword(const std::string& id, const std::string& password) {
  Record("GranteeResetPassword", {A::Arg(id), A::Arg(password)});
}
void TFakeRecordingSession::GranteeChangeLanguage(const std::string& id, const std::string& language) {
  Record("GranteeChangeLanguage", {A::Arg(id), A::Arg(language)});
}
std::string TFakeRecordingSession::CheckForOpenedSessions() {
  Record("CheckForOpenedSessions", {});
  return TextResult;
}
// The id is only logged; this session object does not change its state, even when the id is its
// own.
void TFakeRecordingSession::EndSession(int64_t id) { Record("EndSession", {A::Arg(id)}); }

// ---- rights, data classes, records

std::string TFakeRecordingSession::RightsOnObjectRead(const TRef<IDataClass>& dataClass, const std::string& objectID) {
  // A later grant or revoke does not alter the text returned here, so a test must set TextResult
  // itself to show changed rights.
  Record("RightsOnObjectRead", {A::Arg(dataClass), A::Arg(objectID)});
  return TextResult;
}
void TFakeRecordingSession::RightsOnObjectGrant(const TRef<IDataClass>& dataClass, const std::string& objectID,
                                                const std::string& granteeID, const std::string& acl) {
  Record("RightsOnObjectGrant", {A::Arg(dataClass), A::Arg(objectID), A::Arg(granteeID), A::Arg(acl)});
}
void TFakeRecordingSession::RightsOnObjectRevoke(const TRef<IDataClass>& dataClass, const std::string& objectID,
                                                 const std::string& granteeID, const std::string& acl) {
  Record("RightsOnObjectRevoke", {A::Arg(dataClass), A::Arg(objectID), A::Arg(granteeID), A::Arg(acl)});
}
void TFakeRecordingSession::DataClassAdd(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                                         const TRef<IParameters>& attributes, TStream* definition,
                                         TStream* attributesLayout, TStream* script,
                                         const TRef<IFileTransfer>& fileTransfer,
                                         const TRef<ILogAttributes>& changeLog) {
  // The three streams are read one after another into index 3, 4 and 5, each with its position
  // restored. A caller that leaves one out by passing null gets "nil" there, so the later
  // arguments keep their places.
  Record("DataClassAdd", {A::Arg(transaction), A::Arg(dataClassID), A::Arg(attributes), A::Arg(definition),
                          A::Arg(attributesLayout), A::Arg(script), A::Arg(fileTransfer), A::Arg(changeLog)});
}
void TFakeRecordingSession::DataClassEdit(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                                          const std::string& dataClassVersionID, const TRef<IParameters>& attributes,
                                          TStream* definition, TStream* attributesLayout, TStream* script,
                                          const TRef<IFileTransfer>& fileTransfer, bool unlockRecord,
                                          const TRef<ILogAttributes>& changeLog) {
  // The version identifier at index 2 moves the following arguments one place compared with
  // DataClassAdd: attributes are at 3 and the streams at 4 to 6. The unlock flag at 8 then pushes
  // the change log to 9.
  Record("DataClassEdit",
         {A::Arg(transaction), A::Arg(dataClassID), A::Arg(dataClassVersionID), A::Arg(attributes), A::Arg(definition),
          A::Arg(attributesLayout), A::Arg(script), A::Arg(fileTransfer), A::Arg(unlockRecord), A::Arg(changeLog)});
}
void TFakeRecordingSession::DataClassDelete(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                                            const std::string& dataClassName, const TRef<ILogAttributes>& changeLog) {
  Record("DataClassDelete", {A::Arg(transaction), A::Arg(dataClassID), A::Arg(dataClassName), A::Arg(changeLog)});
}
TRef<IClassMetadatas> TFakeRecordingSession::DataClassGetMetadata(const TRef<ITransaction>& transaction,
                                                                  const TRef<IDataClass>& dataClass,
                                                                  TDateTime modifiedAfter) {
  // The modifiedAfter date is recorded but filters nothing. MetadataResult is returned as
  // prepared, even if the test passes a later date.
  Record("DataClassGetMetadata", {A::Arg(transaction), A::Arg(dataClass), A::Arg(modifiedAfter)});
  return MetadataResult;
}
void TFakeRecordingSession::DataClassSetMetadata(const TRef<ITransaction>& transaction,
                                                 const TRef<IDataClass>& dataClass, const std::string& definition,
                                                 const std::string& attributesLayout, const std::string& script) {
  // The three texts are not merged into MetadataResult; a test that reads metadata after setting
  // it must prepare the new result itself.
  Record("DataClassSetMetadata",
         {A::Arg(transaction), A::Arg(dataClass), A::Arg(definition), A::Arg(attributesLayout), A::Arg(script)});
}
void TFakeRecordingSession::DataClassSaveScript(const TRef<ITransaction>& transaction,
                                                const TRef<IDataClass>& dataClass, TStream* script) {
  Record("DataClassSaveScript", {A::Arg(transaction), A::Arg(dataClass), A::Arg(script)});
}
TRef<IData> TFakeRecordingSession::DataClassDependencysRead(const TRef<ITransaction>& transaction,
                                                            const TRef<IDataClass>& dataClass,
                                                            TDataClassTypes::DependencyRelation relation) {
  // The relation is only logged, so a test that reads both directions has to change DataResult
  // between the two calls.
  Record("DataClassDependencysRead", {A::Arg(transaction), A::Arg(dataClass), A::Arg(relation)});
  return DataResult;
}
void TFakeRecordingSession::DataClassDependencyEdit(const TRef<ITransaction>& transaction, const std::string& label,
                                                    const std::string& jsName, const TRef<IDataClass>& dataClass,
                                                    const std::string& fieldName, const TRef<IDataClass>& refDataClass,
                                                    const std::string& refFieldName,
                                                    TDataClassTypes::DependencyType type,
                                                    TDataClassTypes::DependencyRelation relation, int32_t position) {
  // The source class and field at index 3 and 4 come before the referenced pair at 5 and 6. A
  // mix-up of the two sides therefore shows in the log.
  Record("DataClassDependencyEdit",
         {A::Arg(transaction), A::Arg(label), A::Arg(jsName), A::Arg(dataClass), A::Arg(fieldName),
          A::Arg(refDataClass), A::Arg(refFieldName), A::Arg(type), A::Arg(relation), A::Arg(position)});
}
TRef<IData> TFakeRecordingSession::RecordRead(const TRef<ITransaction>& transaction, const TRef<IStorage>& storage,
                                              const std::string& id) {
  // Three overloads are logged as "RecordRead". This one has three arguments, with the storage at
  // index 1, where the other two have the data class.
  Record("RecordRead", {A::Arg(transaction), A::Arg(storage), A::Arg(id)});
  return DataResult;
}
TRef<IData> TFakeRecordingSession::RecordRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                              const TRef<IStorage>& storage, const std::string& id) {
  Record("RecordRead", {A::Arg(transaction), A::Arg(dataClass), A::Arg(storage), A::Arg(id)});
  return DataResult;
}
TRef<IData> TFakeRecordingSession::RecordRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                              bool searchArchive, const std::string& id) {
  // This overload and the one with a storage both record four arguments, so the count does not
  // separate them. Look at index 2, which holds the archive flag here and the storage there.
  Record("RecordRead", {A::Arg(transaction), A::Arg(dataClass), A::Arg(searchArchive), A::Arg(id)});
  return DataResult;
}
std::vector<TRef<IData>> TFakeRecordingSession::RecordsRead(const TRef<ITransaction>& transaction,
                                                            const TRef<IDataClass>& dataClass,
                                                            const TRef<IStorage>& storage, bool searchArchive,
                                                            const TRef<ICondition>& condition,
                                                            const TRef<ISorting>& sorting, int32_t maxRecordCount,
                                                            bool checkSecurity) {
  // Condition, sorting, maximum count and security flag are logged but not applied. With a maximum
  // of 10 the caller still receives the whole DataSetsResult, so a test of limits should check the
  // argument at index 6.
  Record("RecordsRead", {A::Arg(transaction), A::Arg(dataClass), A::Arg(storage), A::Arg(searchArchive),
                         A::Arg(condition), A::Arg(sorting), A::Arg(maxRecordCount), A::Arg(checkSecurity)});
  return DataSetsResult;
}
void TFakeRecordingSession::RecordAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                      const std::string& id, const TRef<IParameters>& attributes,
                                      const TRef<ILogAttributes>& changeLog) {
  Record("RecordAdd", {A::Arg(transaction), A::Arg(dataClass), A::Arg(id), A::Arg(attributes), A::Arg(changeLog)});
}
void TFakeRecordingSession::RecordEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       const std::string& id, const TRef<IParameters>& attributes, bool unlockRecord,
                                       const TRef<ILogAttributes>& changeLog) {
  // The unlock flag sits between the attributes and the change log, which moves the change log to
  // index 5; in RecordAdd it is at index 4.
  Record("RecordEdit", {A::Arg(transaction), A::Arg(dataClass), A::Arg(id), A::Arg(attributes), A::Arg(unlockRecord),
                        A::Arg(changeLog)});
}
void TFakeRecordingSession::RecordDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                         const std::string& id, bool unlockRecord,
                                         const TRef<ILogAttributes>& changeLog) {
  Record("RecordDelete", {A::Arg(transaction), A::Arg(dataClass), A::Arg(id), A::Arg(unlockRecord), A::Arg(changeLog)});
}
void TFakeRecordingSession::RecordReplace(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                          const std::string& id, const std::string& newID, bool takeOverDetails) {
  // The old identifier is at index 2 and the new one at 3. No record is changed, so a following
  // RecordRead still returns DataResult.
  Record("RecordReplace", {A::Arg(transaction), A::Arg(dataClass), A::Arg(id), A::Arg(newID), A::Arg(takeOverDetails)});
}
void TFakeRecordingSession::RecordMarkAsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                             const std::string& id, TDateTime accessDate) {
  Record("RecordMarkAsRead", {A::Arg(transaction), A::Arg(dataClass), A::Arg(id), A::Arg(accessDate)});
}
void TFakeRecordingSession::RecordFinalize(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                           const std::string& id) {
  Record("RecordFinalize", {A::Arg(transaction), A::Arg(dataClass), A::Arg(id)});
}
bool TFakeRecordingSession::RecordsLock(const TRef<IRecordLockInfos>& lockInfos) {
  // The lock is not remembered: GetLockedRecords returns LocksResult whatever was locked here. Set
  // BoolResult to false to play a record that someone else holds.
  Record("RecordsLock", {A::Arg(lockInfos)});
  return BoolResult;
}
bool TFakeRecordingSession::RecordsUnlock(bool force, const TRef<IRecordLockInfos>& lockInfos) {
  Record("RecordsUnlock", {A::Arg(force), A::Arg(lockInfos)});
  return BoolResult;
}

// ---- documents, files, applications, remarks, settings, status and messages

void TFakeRecordingSession::DocumentAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                        const std::string& id, const TRef<IParameters>& attributes,
                                        const TRef<IFileTransfer>& fileTransfer, bool checkIn,
                                        const TRef<ILogAttributes>& changeLog) {
  Record("DocumentAdd", {A::Arg(transaction), A::Arg(dataClass), A::Arg(id), A::Arg(attributes), A::Arg(fileTransfer),
                         A::Arg(checkIn), A::Arg(changeLog)});
}
void TFakeRecordingSession::DocumentEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                         const std::string& id, const std::string& versionID,
                                         const TRef<IParameters>& attributes, const TRef<IFileTransfer>& fileTransfer,
                                         bool checkIn, bool unlockRecord, const TRef<ILogAttributes>& changeLog) {
  // Compared with DocumentAdd, a version identifier is inserted at index 3 and an unlock flag at
  // 7, so the attributes move from 3 to 4 and the change log from 6 to 8.
  Record("DocumentEdit", {A::Arg(transaction), A::Arg(dataClass), A::Arg(id), A::Arg(versionID), A::Arg(attributes),
                          A::Arg(fileTransfer), A::Arg(checkIn), A::Arg(unlockRecord), A::Arg(changeLog)});
}
void TFakeRecordingSession::DocumentDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                           const std::string& id, bool unlockRecord,
                                           const TRef<ILogAttributes>& changeLog) {
  Record("DocumentDelete",
         {A::Arg(transaction), A::Arg(dataClass), A::Arg(id), A::Arg(unlockRecord), A::Arg(changeLog)});
}
void TFakeRecordingSession::DocumentCheckIn(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                            const std::string& id, const std::string& workingVersionID,
                                            int32_t versionMajor, int32_t versionMinor,
                                            const std::string& versionComment) {
  // Major and minor version are separate arguments, at index 4 and 5, and are not joined into one
  // text.
  Record("DocumentCheckIn", {A::Arg(transaction), A::Arg(dataClass), A::Arg(id), A::Arg(workingVersionID),
                             A::Arg(versionMajor), A::Arg(versionMinor), A::Arg(versionComment)});
}
TRef<IData> TFakeRecordingSession::DocumentCheckOut(const TRef<ITransaction>& transaction,
                                                    const TRef<IDataClass>& dataClass, const std::string& id,
                                                    const std::string& versionID, const std::string& workingVersionID,
                                                    const std::string& displayLabel) {
  // The working version identifier is supplied by the caller and only logged. It is not entered
  // into DataResult, so prepared data must already contain it if the tested code looks for it
  // there.
  Record("DocumentCheckOut", {A::Arg(transaction), A::Arg(dataClass), A::Arg(id), A::Arg(versionID),
                              A::Arg(workingVersionID), A::Arg(displayLabel)});
  return DataResult;
}
void TFakeRecordingSession::DocumentUndoCheckOut(const TRef<ITransaction>& transaction,
                                                 const TRef<IDataClass>& dataClass, const std::string& id,
                                                 const std::string& workingVersionID) {
  Record("DocumentUndoCheckOut", {A::Arg(transaction), A::Arg(dataClass), A::Arg(id), A::Arg(workingVersionID)});
}
void TFakeRecordingSession::DocumentFinalize(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                             const std::string& id, const TStringList& versionIDs) {
  // The version identifiers become one argument, such as "list:v1|v2"; an empty list is recorded
  // as "list:" and not left out. DocumentPack records them the same way.
  Record("DocumentFinalize", {A::Arg(transaction), A::Arg(dataClass), A::Arg(id), A::Arg(versionIDs)});
}
void TFakeRecordingSession::DocumentPack(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                         const std::string& id, const TStringList& versionIDs) {
  Record("DocumentPack", {A::Arg(transaction), A::Arg(dataClass), A::Arg(id), A::Arg(versionIDs)});
}
std::vector<TRef<IData>> TFakeRecordingSession::DocumentVersionsRead(const TRef<ITransaction>& transaction,
                                                                     const TRef<IDataClass>& dataClass,
                                                                     const TRef<IStorage>& storage,
                                                                     const std::string& id) {
  // DataSetsResult is shared with RecordsRead, so a test that reads records and then versions must
  // change it in between.
  Record("DocumentVersionsRead", {A::Arg(transaction), A::Arg(dataClass), A::Arg(storage), A::Arg(id)});
  return DataSetsResult;
}
TRef<IData> TFakeRecordingSession::FilesRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                             const TRef<IStorage>& storage, const std::string& versionID) {
  Record("FilesRead", {A::Arg(transaction), A::Arg(dataClass), A::Arg(storage), A::Arg(versionID)});
  return DataResult;
}
TRef<IData> TFakeRecordingSession::FileVersionsRead(const TRef<ITransaction>& transaction,
                                                    const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                    const std::string& fileID) {
  Record("FileVersionsRead", {A::Arg(transaction), A::Arg(dataClass), A::Arg(storage), A::Arg(fileID)});
  return DataResult;
}
void TFakeRecordingSession::FileRetrieve(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                         const TRef<IStorage>& storage, const std::string& archiveID,
                                         std::string& filePath, bool retrieveFileExt, std::string& fileExt,
                                         bool retrieveFileFlags, TDocumentFileFlags& fileFlags) {
  // Path, extension and flags are parameters that go in and come out. Recording them before the
  // assignments below keeps the caller's original values in the log, and a planned failure leaves
  // all three untouched.
  Record("FileRetrieve", {A::Arg(transaction), A::Arg(dataClass), A::Arg(storage), A::Arg(archiveID), A::Arg(filePath),
                          A::Arg(retrieveFileExt), A::Arg(fileExt), A::Arg(retrieveFileFlags), A::Arg(fileFlags)});
  filePath = OutFilePath;
  // The extension and flags are written only when requested. With retrieveFileExt false, the
  // caller's fileExt keeps its value even if OutFileExt is set; the path above is replaced in
  // either case.
  if (retrieveFileExt) fileExt = OutFileExt;
  if (retrieveFileFlags) fileFlags = OutFileFlags;
}
void TFakeRecordingSession::AppRun(const std::string& appID, const std::string& appName, const std::string& args,
                                   const std::string& langs, bool wait, std::string* result, std::string* meta) {
  // The two output pointers are not part of the record, so the log does not show whether the
  // caller asked for a result or meta text. The wait flag is logged but has no effect: the outputs
  // are ready when the call returns.
  Record("AppRun", {A::Arg(appID), A::Arg(appName), A::Arg(args), A::Arg(langs), A::Arg(wait)});
  if (result) *result = OutAppResult;
  if (meta) *meta = OutAppMeta;
}
void TFakeRecordingSession::ResetAppRunners() { Record("ResetAppRunners", {}); }
void TFakeRecordingSession::RemarkAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                      const std::string& recordID, TDateTime date, const std::string& remarkText) {
  // The record identifier and the date, at index 2 and 3, are also what RemarkDelete records, so a
  // test can match a deletion to its addition by comparing these two values.
  Record("RemarkAdd", {A::Arg(transaction), A::Arg(dataClass), A::Arg(recordID), A::Arg(date), A::Arg(remarkText)});
}
void TFakeRecordingSession::RemarkDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                         const std::string& recordID, TDateTime date) {
  Record("RemarkDelete", {A::Arg(transaction), A::Arg(dataClass), A::Arg(recordID), A::Arg(date)});
}
TRef<IData> TFakeRecordingSession::RemarksRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                               const TRef<IStorage>& storage, const std::string& recordID) {
  Record("RemarksRead", {A::Arg(transaction), A::Arg(dataClass), A::Arg(storage), A::Arg(recordID)});
  return DataResult;
}
void TFakeRecordingSession::SettingsUpdate(const std::string& name, const std::string& value) {
  // The value is not kept for reading; SettingsRead returns DataResult as the test prepared it.
  Record("SettingsUpdate", {A::Arg(name), A::Arg(value)});
}
void TFakeRecordingSession::SettingsDelete(const std::string& name) { Record("SettingsDelete", {A::Arg(name)}); }
TRef<IData> TFakeRecordingSession::SettingsRead() {
  Record("SettingsRead", {});
  return DataResult;
}
TRef<IRecordLockInfos> TFakeRecordingSession::GetLockedRecords() {
  // LocksResult is a field of its own, so the list can be prepared independently of the single
  // data set and of the bool that RecordsLock returns.
  Record("GetLockedRecords", {});
  return LocksResult;
}
TRef<ILoggedUsers> TFakeRecordingSession::GetLoggedUsers() {
  Record("GetLoggedUsers", {});
  return LoggedUsersResult;
}
void TFakeRecordingSession::PostServerMessage(int64_t sessionID, const std::string& granteeName,
                                              const std::string& computer, const TRef<IServerMessage>& message,
                                              bool propagated) {
  // The message is logged but not delivered: listeners subscribed at Dispatcher hear nothing from
  // this call. To test the receiving side, call DoServerMessage on the dispatcher.
  Record("PostServerMessage",
         {A::Arg(sessionID), A::Arg(granteeName), A::Arg(computer), A::Arg(message), A::Arg(propagated)});
}
// Nothing is restarted, and the log, results and planned failures stay as they are, so a test can
// go on using the session afterwards.
void TFakeRecordingSession::ServerRestart() { Record("ServerRestart", {}); }
void TFakeRecordingSession::SchedulerRecheck() { Record("SchedulerRecheck", {}); }

}  // namespace kestrova
