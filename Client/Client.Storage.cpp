// Client.Storage.cpp - the storages on the client: records, lists, the two views and the requests
// their saves and deletes send.
#include "Client.Storage.h"

#include <memory>

#include "Client.DataClasses.h"
#include "Client.DataRecord.Grantees.h"
#include "Client.Security.h"
#include "Client.Session.h"
#include "Common.ClassFields.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Query.Schema.h"
#include "Common.Rtl.Format.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

// Keeps storage records and lists on the client and turns their saves and deletes into session
// requests. A list is loaded by Open with either class attachments or every storage, a choice
// fixed at construction. Each record keeps its values in named fields, and the data and file views
// read and write those same fields. BeforeSave and BeforeDelete look at the record's data class:
// with one they attach, update or detach, without one they add, edit or delete the storage itself.
// The manage right is checked before a record is added, edited, saved or deleted.
constexpr const char* kRecordClass = "TDataClassStorage";
constexpr const char* kListClass = "TDataClassStorages";
constexpr const char* kFieldsFile = "storages.fields";

// Being noreturn, it can end a function that must return a value, or follow a null check, with no
// return behind it. The message is passed as an argument of "%s", so a percent sign inside it is
// not read as a format.
[[noreturn]] void Refuse(const char* className, const char* method, const std::string& message) {
  throw EClientError(className, method, -1, esError, "%s", {Variant(message)});
}

//! The logged user's right "s", raising the user's rights check when refused.
void CheckManageStorages(TSessionBase* base) {
  // A null session, or one that is not a TSession, yields null here, leaves no user and so ends in
  // the exception at the bottom.
  auto* session = dynamic_cast<TSession*>(base);
  TSessionUser* user = session ? session->GetLoggedUser() : nullptr;
  if (user && user->GetUser()) {
    // When the user object is there its rights check decides alone; the administrator test below
    // is reached only by a logged user without one.
    user->GetUser()->CheckRight(TRights::StorageManage.ToString(), false);
    return;
  }
  if (user && user->IsAdministrator()) return;
  throw EAccessDenied(kRecordClass, "CheckRight", -1, esError, "You do not have '%s' right granted",
                      {Variant(std::string("Manage storages"))});
}

// Empty when no cache root is configured. Callers have to test for that before building a path on
// it, as the record's CacheDir does.
std::string StoragesCacheRoot() {
  const std::string& root = Environment().CacheRootDir();
  if (root.empty()) return {};
  return WithDelimiter(ConfinePath(root, "Storages"));
}

// Flags are kept in the fields as the texts "T" and "F", and V2Bool turns them back into a bool in
// the getters.
Variant Flag(bool value) { return Variant(std::string(value ? "T" : "F")); }

// Adds one text field to the list and returns it, so that the caller can refine it further, as is
// done for STATE. Without a default value none is set, and AfterAdd then has nothing to copy for
// that field.
TClassField* AppendField(TClassFields& fields, const std::string& name, const std::string& label, int32_t size,
                         bool must, const Variant& defaultValue, bool inAttribute) {
  TClassField* field = fields.Add();
  field->SetName(name);
  field->SetLabel(label);
  field->SetDataType(TDataClassField::DataType::dtFixString);
  field->SetSize(size);
  field->SetMust(must);
  if (!defaultValue.IsEmpty()) field->SetDefaultValue(defaultValue);
  // The set starts empty and replaces the field's own flags, so passing false for inAttribute
  // leaves the field with no visibility flag at all.
  TDataClassField::Visibility visibility;
  if (inAttribute) visibility.Include(TDataClassField::VisibilityFlag::inAttribute);
  field->SetVisibilityFlags(visibility);
  return field;
}

// The unique_ptr frees the list if loading throws. On success the caller gets a raw pointer and
// has to take over its ownership.
TClassFields* LoadStorageFields() {
  auto fields = std::make_unique<TClassFields>("SYS$STORAGE", true);
  // The file name is appended directly, so the application directory must already end with a path
  // delimiter.
  fields->LoadFromFile(Environment().ApplicationDir() + kFieldsFile);
  return fields.release();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The record

TDataClassStorage::TDataClassStorage(TSessionBase* session, TClassFields* fields, IRecordOwner* records,
                                     const TRef<IDataClass>& dataClass)
    : TRecord(session, fields, records), fDataClass(dataClass) {
  // The kind comes from the owning list, not from the data class. An owner that is null or another
  // kind of list makes this a plain storage, while a class list without a class still makes
  // attachments.
  auto* list = dynamic_cast<TDataClassStorages*>(records);
  fIsClassStorage = list && list->IsClassStorages();
}

TDataClassStorage::~TDataClassStorage() = default;

TRef<TRecord> TDataClassStorage::CreateRecord() {
  // The new record gets the same owner and class, so it has the same kind as this one and its save
  // would take the same route.
  return MakeRef<TDataClassStorage>(GetSession(), GetFields(), Records(), fDataClass);
}

std::string TDataClassStorage::ObjectType() { return "STORAGE"; }
std::string TDataClassStorage::KeyField() { return "ID"; }

void TDataClassStorage::CalcFields() {}

void TDataClassStorage::Assign(TRecord* source) {
  // A null source fails the cast as well and is reported as "nil".
  if (!dynamic_cast<TDataClassStorage*>(source))
    throw Exception((source ? source->ClassName() : std::string("nil")) + " cannot be assigned to TDataClassStorage");
  TRecord::Assign(source);
}

// A field that the list in use does not have reads as empty text instead of raising.
std::string TDataClassStorage::Text(const char* field) const {
  const int32_t index = IndexOfField(field);
  return index < 0 ? std::string() : V2Str(GetValueByIndex(index));
}

void TDataClassStorage::PutText(const char* field, const std::string& value) {
  SetValueByName(field, Variant(value));
}

TSession& TDataClassStorage::ClientSession() const {
  auto* session = dynamic_cast<TSession*>(GetSession());
  if (!session) Refuse(kRecordClass, "ClientSession", "The storage belongs to no client session");
  return *session;
}

std::string TDataClassStorage::CacheDir() {
  const std::string root = StoragesCacheRoot();
  if (root.empty()) return {};
  return WithDelimiter(ConfinePath(root, CacheFolderName(GetName(), {GetID()})));
}

// ---- the edit cycle

void TDataClassStorage::Edit() {
  // The right is checked before the base class starts the edit, so a refused user leaves the
  // record as it was.
  CheckManageStorages(GetSession());
  TRecord::Edit();
}

void TDataClassStorage::Save() { TRecord::Save(); }

void TDataClassStorage::Cancel() { TRecord::Cancel(); }

void TDataClassStorage::Delete() {
  CheckManageStorages(GetSession());
  TRecord::Delete();
}

// The request goes out from this hook, before the record's own save completes, so an exception
// from the session leaves through here. The right is checked again because a new record gets here
// without passing Edit.
void TDataClassStorage::BeforeSave(bool& proceed) {
  CheckManageStorages(GetSession());
  // The record's save marks an unchanged record modified; one without a change sends nothing.
  bool changed = IsNew();
  // A new record counts as changed without looking at its fields. For an existing one the loop
  // stops at the first changed field, and if there is none nothing is sent.
  for (int32_t i = 0; !changed && i < GetFields()->Count(); ++i) changed = GetValueIsChangedByIndex(i);
  TRecord::BeforeSave(proceed);
  if (!proceed || !changed) return;
  TSession& session = ClientSession();
  TRef<IStorage> self(this);
  // An attachment sends its class, itself and its active flag: a new one is attached, an existing
  // one updated. The storage row below is built only for records without a class.
  if (fDataClass) {
    if (IsNew()) session.DataClassStorageAttach(fDataClass, self, false, GetActive(), nullptr);
    else session.DataClassStorageUpdate(fDataClass, self, GetActive());
    return;
  }
  // The passwords travel as stored: scrambled, or the node's mask, which keeps the stored one.
  const TStorageRow row{.ID = GetID(),
                        .Type = GetType(),
                        .Name = GetName(),
                        .Label = GetLabel(),
                        .Description = GetDescripiton(),
                        .ReplicateGrantees = GetReplicateGrantees(),
                        .ReadOnly = GetReadonly(),
                        .Options = GetOptions(),
                        .DSName = Text("DSNAME"),
                        .DSHost = Text("DSHOST"),
                        .DSUser = Text("DSUSER"),
                        .DSPassword = Text("DSPWD"),
                        .DSCharset = Text("DSCHARSET"),
                        .DSUTC = V2Bool(GetValueByName("DSUTC"), false),
                        .DSDriver = Text("DSDRIVER"),
                        .DSPoolSize = GetDataStoragePoolSize(),
                        .FSName = Text("FSNAME"),
                        .FSHost = Text("FSHOST"),
                        .FSUser = Text("FSUSER"),
                        .FSPassword = Text("FSPWD"),
                        .FSDriver = Text("FSDRIVER"),
                        .FSPoolSize = GetFileStoragePoolSize()};
  if (IsNew()) session.StorageAdd(row);
  else session.StorageEdit(row);
}

void TDataClassStorage::BeforeDelete(bool& proceed, bool& keepAsDeleted) {
  CheckManageStorages(GetSession());
  TRecord::BeforeDelete(proceed, keepAsDeleted);
  // The base hook may veto the deletion. A record still new was never sent to the node, so there
  // is nothing to ask it to remove.
  if (!proceed || IsNew()) return;
  TSession& session = ClientSession();
  // A detach takes the class's tables in that storage along.
  if (fDataClass) session.DataClassStorageDetach(fDataClass, TRef<IStorage>(this), true, nullptr);
  else session.StorageDelete(GetID());
}

// ---- fields

std::string TDataClassStorage::GetID() { return Text("ID"); }
std::string TDataClassStorage::GetName() { return Text("NAME"); }
void TDataClassStorage::SetName(const std::string& name) { PutText("NAME", name); }
std::string TDataClassStorage::GetLabel() { return Text("LABEL"); }
void TDataClassStorage::SetLabel(const std::string& label) { PutText("LABEL", label); }
// An attachment answers with an empty description whatever its field holds.
std::string TDataClassStorage::GetDescripiton() { return fIsClassStorage ? std::string() : Text("DESCRIPTION"); }
void TDataClassStorage::SetDescripiton(const std::string& description) { PutText("DESCRIPTION", description); }

TStorageType TDataClassStorage::GetType() {
  const std::string type = Text("TYP");
  // The type is the first character of TYP. An empty field gives '\0', which equals neither 'W'
  // nor 'A', so the archive setters refuse such a record.
  return type.empty() ? TStorageType('\0') : type.front();
}

void TDataClassStorage::SetType(TStorageType type) {
  // The type is open to change only until the first save. AfterAdd does not come through here but
  // writes TYP directly.
  if (!IsNew()) Refuse(kRecordClass, "SetType", "It is not allowed to change existing Storage's type!");
  PutText("TYP", std::string(1, type));
}

std::string TDataClassStorage::GetOptions() {
  std::string options = Text("OPT");
  // Closes the list with a comma, so each option, the last one included, is followed by one: "A,B"
  // becomes "A,B,", while "A,B," and an empty text stay as they are.
  if (!options.empty() && options.back() != ',') options += ',';
  return options;
}

void TDataClassStorage::SetOptions(const std::string& options) { PutText("OPT", options); }

TDateTime TDataClassStorage::GetArchivalPeriodStart() { return V2DateTime(GetValueByName("APS")); }
TDateTime TDataClassStorage::GetArchivalPeriodEnd() { return V2DateTime(GetValueByName("APE")); }

void TDataClassStorage::SetArchivalPeriodStart(TDateTime start) {
  // The type has to be 'A' before a period can be set, so on a new storage SetType comes first.
  // The getters above read the fields for any type.
  if (GetType() != 'A')
    Refuse(kRecordClass, "SetArchivalPeriodStart", "Archive Period is valid only for 'Archive' storage type!");
  SetValueByName("APS", Variant::FromDate(start));
}

void TDataClassStorage::SetArchivalPeriodEnd(TDateTime end) {
  if (GetType() != 'A')
    Refuse(kRecordClass, "SetArchivalPeriodEnd", "Archive Period is valid only for 'Archive' storage type!");
  SetValueByName("APE", Variant::FromDate(end));
}

// Only attachments can be inactive; a plain storage always counts as active.
bool TDataClassStorage::GetActive() { return fIsClassStorage ? V2Bool(GetValueByName("ACTV"), false) : true; }

void TDataClassStorage::SetActive(bool active) {
  // Ignored without an error on a plain storage, which lets AfterAdd make the same call for both
  // kinds of list.
  if (fIsClassStorage) SetValueByName("ACTV", Flag(active));
}

// Outside a class list the state is empty, so such a storage is neither valid nor operational.
std::string TDataClassStorage::GetStructureVerifyState() { return fIsClassStorage ? Text("STATE") : std::string(); }
std::string TDataClassStorage::GetStructureVerifyDescription() {
  return fIsClassStorage ? Text("VERIFY") : std::string();
}
bool TDataClassStorage::GetIsValid() { return GetStructureVerifyState() == "V"; }
// "V" is both valid and operational, "O" is operational only, and "-" and "I" are neither.
bool TDataClassStorage::GetIsOperational() {
  const std::string state = GetStructureVerifyState();
  return state == "V" || state == "O";
}

// A plain storage answers with the system storage's ID, not with an empty text.
std::string TDataClassStorage::GetDataClassID() { return fIsClassStorage ? Text("CLS") : std::string(kSystemStorageID); }

bool TDataClassStorage::GetIsSystem() { return GetID() == kSystemStorageID; }

// The system storage reads as writable even if its field says "T".
bool TDataClassStorage::GetReadonly() { return !GetIsSystem() && V2Bool(GetValueByName("READONLY"), false); }

void TDataClassStorage::SetReadonly(bool readOnly) {
  if (readOnly && GetIsSystem()) Refuse(kRecordClass, "SetReadonly", "System storage cannot be read-only!");
  SetValueByName("READONLY", Flag(readOnly));
  // Read-only and replication exclude each other, so switching the first on clears the second.
  // Switching read-only off again does not bring replication back.
  if (readOnly) SetValueByName("REPLG", Flag(false));
}

bool TDataClassStorage::GetReplicateGrantees() {
  // The order matters: read-only wins over a REPLG of "T". The system storage never reads as
  // read-only, so it gets past this line and always replicates.
  if (GetReadonly()) return false;
  return GetIsSystem() || V2Bool(GetValueByName("REPLG"), false);
}

void TDataClassStorage::SetReplicateGrantees(bool replicate) {
  if (!replicate && GetIsSystem())
    Refuse(kRecordClass, "SetReplicateGrantees",
           "It is not allowed to disable grantees replication (record's security support) on the system storage!");
  // Read-only has to be switched off before replication can be switched on. Switching replication
  // off is refused only for the system storage.
  if (replicate && GetReadonly())
    Refuse(kRecordClass, "SetReplicateGrantees", "We cannot replicate grantees on a read-only storage!");
  SetValueByName("REPLG", Flag(replicate));
}

int32_t TDataClassStorage::GetDataStoragePoolSize() {
  // Looked up by index first, so a field list without this field gives a pool size of 0 instead of
  // an error.
  const int32_t index = IndexOfField("DSLICENSE_COUNT");
  return index < 0 ? 0 : V2Int(GetValueByIndex(index), 0);
}

int32_t TDataClassStorage::GetFileStoragePoolSize() {
  const int32_t index = IndexOfField("FSLICENSE_COUNT");
  return index < 0 ? 0 : V2Int(GetValueByIndex(index), 0);
}

TRef<IDataStorage> TDataClassStorage::GetDataStorage() {
  // The view is made on first use and kept, so later calls return the same object.
  if (!fDataStorage) fDataStorage = MakeRef<TDataStorage>(this);
  return fDataStorage;
}

TRef<IFileStorage> TDataClassStorage::GetFileStorage() {
  if (!fFileStorage) fFileStorage = MakeRef<TFileStorage>(this);
  return fFileStorage;
}

// ---- structure operations

void TDataClassStorage::CheckStructure(const char* operation) const {
  if (!fDataClass)
    throw EAssertionFailed(std::string(operation) + " is available only via DataClass.WorkingStorages/ArchiveStorages!");
}

TRef<ISchemaVerifies> TDataClassStorage::StructureVerify() {
  CheckStructure("StructureVerify()");
  return ClientSession().DataClassStorageVerify(fDataClass, TRef<IStorage>(this));
}

void TDataClassStorage::StructureDocumentSupport() {
  CheckStructure("StructureDocumentSupport()");
  ClientSession().DataClassDocumentSchema(fDataClass, TRef<IStorage>(this));
}

void TDataClassStorage::StructureAccessSupport() {
  CheckStructure("StructureAccessSupport()");
  ClientSession().DataClassAccessSchema(fDataClass, TRef<IStorage>(this));
}

std::string TDataClassStorage::StructureCreateDDL() {
  CheckStructure("CreateDDL()");
  // The text covers every schema kind, whereas StructureCreate lets its caller choose the kinds.
  return ClientSession().DataClassStorageCreateDDL(fDataClass, TRef<IStorage>(this), kAllSchemaKinds);
}

std::string TDataClassStorage::StructureAlterDDL() {
  CheckStructure("AlterDDL()");
  return ClientSession().DataClassStorageAlterDDL(fDataClass, TRef<IStorage>(this), kAllSchemaKinds);
}

TRef<ISchemaVerifies> TDataClassStorage::StructureCreate(TSchemaKinds kinds, std::vector<std::string>* messages) {
  // The class is tested before the right, so a record without a class gets the same error whoever
  // calls. Alter, Drop and Rebuild keep this order.
  CheckStructure("StructureCreate()");
  CheckManageStorages(GetSession());
  return ClientSession().DataClassStorageCreate(fDataClass, TRef<IStorage>(this), kinds, messages);
}

TRef<ISchemaVerifies> TDataClassStorage::StructureAlter(const std::vector<std::string>& fields,
                                                        const std::vector<std::string>& indices,
                                                        std::vector<std::string>* messages) {
  CheckStructure("StructureAlter()");
  CheckManageStorages(GetSession());
  return ClientSession().DataClassSchemaAlter(fDataClass, TRef<IStorage>(this), fields, indices, messages);
}

TRef<ISchemaVerifies> TDataClassStorage::StructureDrop(const std::vector<std::string>& fields,
                                                       const std::vector<std::string>& indices,
                                                       std::vector<std::string>* messages) {
  CheckStructure("StructureDrop()");
  CheckManageStorages(GetSession());
  return ClientSession().DataClassSchemaDrop(fDataClass, TRef<IStorage>(this), fields, indices, messages);
}

TRef<ISchemaVerifies> TDataClassStorage::StructureRebuild(const std::vector<std::string>& fields,
                                                          const std::vector<std::string>& indices,
                                                          std::vector<std::string>* messages) {
  CheckStructure("StructureRebuild()");
  CheckManageStorages(GetSession());
  return ClientSession().DataClassSchemaRebuild(fDataClass, TRef<IStorage>(this), fields, indices, messages);
}

// ---------------------------------------------------------------------------------------------
// The lists

TClassFields* TDataClassStorages::ClassFields() {
  // Made once per process, whichever thread's session asks first, and kept until it ends.
  static TClassFields* const fields = [] {
    TClassFields* list = LoadStorageFields();
    AppendField(*list, "CLS", "", 32, true, Variant(), false);
    TClassField* state = AppendField(*list, "STATE", "Status", 1, true, Variant(std::string("-")), true);
    // The field stores the one-character code, and the lookup supplies the label shown for it.
    state->SetKind(TDataClassField::Kind::StaticLookUp);
    const std::pair<const char*, const char*> states[] = {{"-", "Structure is unverified"},
                                                          {"V", "Structure is valid"},
                                                          {"O", "Structure is mismatched, but operational"},
                                                          {"I", "Structure is invalid"}};
    for (const auto& [value, label] : states) {
      TClassFieldStaticLookupItem* item = state->GetStaticLookUp()->GetValues()->Add();
      item->SetValue(Variant(std::string(value)));
      item->SetLabel(label);
    }
    AppendField(*list, "VERIFY", "Verify", 512, false, Variant(), true);
    AppendField(*list, "ACTV", "", 1, true, Variant(std::string("T")), false);
    // This reference is never given back, so the shared fields outlive the last list that uses
    // them.
    list->__AddRef();
    return list;
  }();
  return fields;
}

// The flag and the class are independent: a class list may have no class, as the one in
// AllDataClassessStorages. The type is not used for reading; it is what AfterAdd gives to new
// records.
TDataClassStorages::TDataClassStorages(TSessionBase* session, bool isClassStorages, IDataClass* dataClass,
                                       TStorageType type)
    // A management list's own field list is held by the list (and its records) and goes with them.
    : TRecords(session, isClassStorages ? ClassFields() : LoadStorageFields()),
      fIsClassStorages(isClassStorages),
      fDataClass(dataClass),
      fDataClassStoragesType(type) {}

TDataClassStorages::~TDataClassStorages() = default;

TRef<TRecords> TDataClassStorages::CreateRecords() {
  // Makes an empty list with the same settings. For a management list this loads the field file
  // again, so the new list has its own field list.
  return MakeRef<TDataClassStorages>(GetSession(), fIsClassStorages, fDataClass, fDataClassStoragesType);
}

TRef<TRecord> TDataClassStorages::CreateRecord() {
  // The list's class is handed to each record, where it decides which requests the record sends
  // and what its views show.
  return MakeRef<TDataClassStorage>(GetSession(), GetFields(), this, TRef<IDataClass>(fDataClass));
}

std::string TDataClassStorages::ObjectType() { return "STORAGE"; }
std::string TDataClassStorages::KeyField() { return "ID"; }

void TDataClassStorages::Open() {
  if (IsOpened()) return;
  auto* session = dynamic_cast<TSession*>(GetSession());
  if (!session) Refuse(kListClass, "Open", "The storages belong to no client session");
  // The session's class-less read names an empty class, which the node answers with the
  // attachments; every storage is the read that names none.
  TRef<IData> rows =
      fIsClassStorages ? session->StoragesRead(TRef<IDataClass>(fDataClass)) : session->StoragesReadAll();
  Load(rows);
  // Set only once the rows are loaded, so a failed read leaves the list closed and the next Open
  // tries again.
  SetOpened(true);
}

void TDataClassStorages::Refresh(bool dropCache) { TRecords::Refresh(dropCache); }

void TDataClassStorages::Assign(TRecords* other) {
  if (!dynamic_cast<TDataClassStorages*>(other))
    throw Exception((other ? other->ClassName() : std::string("nil")) + " cannot be assigned to TDataClassStorages");
  TRecords::Assign(other);
}

std::string TDataClassStorages::CacheDir() { return StoragesCacheRoot(); }

TRef<IStorage> TDataClassStorages::AddStorage() {
  // A list bound to a class only takes existing storages through Append; new ones are made in a
  // list without a class.
  if (fDataClass)
    Refuse(kListClass, "Add",
           "Cannot call DataClass.Storages.Add(). Use DataClass.Storages.Append( storage ) intead! To add storage use "
           "management.Storages.Add(). ");
  CheckManageStorages(GetSession());
  TRef<TRecord> record = TRecords::Add();
  // Nothing has been sent yet; the storage reaches the node when the returned record is saved.
  return TRef<IStorage>(dynamic_cast<TDataClassStorage*>(record.get()));
}

void TDataClassStorages::AfterAdd(TRecord* record) {
  TRecords::AfterAdd(record);
  auto* storage = dynamic_cast<TDataClassStorage*>(record);
  if (!storage) return;
  // The defaults of the field list ("F" for the flags, "T" for UTC, the attachment's "-" and "T").
  TClassFields* fields = GetFields();
  for (int32_t i = 0; i < fields->Count(); ++i) {
    const Variant& value = fields->Get(i)->GetDefaultValue();
    // A default fills only a value that is still null. The explicit values below come afterwards
    // and win over any default for the same field.
    if (!value.IsEmpty() && !value.IsNull() && storage->IsValueNull(i)) storage->InternalSetValueByIndex(i, value, false);
  }
  // The ID is made here, on the client, so the record has its key before the node has seen it.
  storage->PutText("ID", NewGuid());
  storage->SetName("STORAGE");
  storage->SetLabel("Storage");
  storage->PutText("TYP", std::string(1, fDataClassStoragesType));
  storage->SetDescripiton("");
  storage->SetActive(true);
  // Going through the views gives the password the same scrambling as one entered later. On a
  // record with a class these setters do nothing.
  TRef<IDataStorage> data = storage->GetDataStorage();
  data->SetName("");
  data->SetHostName("");
  data->SetUserName("");
  data->SetPassword("");
  data->SetCharset("");
  data->SetDriver("");
  TRef<IFileStorage> files = storage->GetFileStorage();
  files->SetName("");
  files->SetHostName("");
  files->SetUserName("");
  files->SetPassword("");
  files->SetDriver("");
}

TRef<IStorage> TDataClassStorages::Get(int32_t index) { return TRef<IStorage>(GetObject(index)); }

TRef<IStorage> TDataClassStorages::GetByID(const std::string& id) {
  return TRef<IStorage>(Find<TDataClassStorage>("ID", Variant(id), false));
}

TRef<IStorage> TDataClassStorages::GetByName(const std::string& name) {
  return TRef<IStorage>(Find<TDataClassStorage>("NAME", Variant(name), false));
}

// Returns a separate list, so storages added to this one later do not show up in it.
TRef<IStorages> TDataClassStorages::GetByType(TStorageType type) {
  TRef<TRecords> made = CreateRecords();
  TRef<TDataClassStorages> list(dynamic_cast<TDataClassStorages*>(made.get()));
  for (int32_t i = 0; i < TRecords::Count(); ++i) {
    TDataClassStorage* storage = GetObject(i);
    if (!storage || storage->GetType() != type) continue;
    // A list without a class holds the same objects without attaching them anywhere.
    if (fDataClass) list->Append(TRef<IStorage>(storage));
    else list->TRecords::Append(TRef<TRecord>(storage), false, true, false);
  }
  return TRef<IStorages>(list.get());
}

// An existing attachment goes into the list as the same object. A plain storage leads to a new
// attachment record, and the caller must save the returned record, not the one passed in.
TRef<IStorage> TDataClassStorages::Append(const TRef<IStorage>& storage) {
  if (!fDataClass)
    Refuse(kListClass, "Append",
           "TDataClassStorages.Append(const AStorage: TDataClassStorage) is only available on DataClass.Storages "
           "collection");
  auto* source = dynamic_cast<TDataClassStorage*>(storage.get());
  if (!source) Refuse(kListClass, "Append", "Only storages of a storage list can be attached");
  TRef<TDataClassStorage> appended;
  if (source->IsClassStorage()) {
    LockEvents_();
    try {
      TRecords::Append(TRef<TRecord>(source), false, true, true);
    } catch (...) {
      // The failure path has to unlock as well, or the list would stay locked after the exception.
      UnlockEvents();
      throw;
    }
    UnlockEvents();
    appended = TRef<TDataClassStorage>(source);
  } else {
    TRef<TRecord> added = TRecords::Append(TRef<TRecord>(source), true, false, true);
    appended = TRef<TDataClassStorage>(dynamic_cast<TDataClassStorage*>(added.get()));
    // Marked as new, the record passes the change test in BeforeSave and is attached there, not
    // updated.
    appended->SetStatus(usNew);
    if (fIsClassStorages) {
      appended->PutText("CLS", fDataClass->GetID());
      appended->PutText("ACTV", "T");
      // The structure has not been checked for this class yet, so the attachment starts as
      // unverified with no verify text.
      appended->PutText("STATE", "-");
      appended->PutText("VERIFY", "");
    }
  }
  // From here on the record's save and delete are attachment requests, and its views hide the
  // connection settings. If an attachment was passed in, this changes the caller's own object.
  appended->SetDataClass(TRef<IDataClass>(fDataClass));
  return TRef<IStorage>(appended.get());
}

void TDataClassStorages::Delete(const TRef<IStorage>& storage) {
  // A null handle is ignored. The request sent depends on the storage's own class, not on the list
  // this is called on.
  if (storage) storage->Delete();
}

std::vector<TRef<IStorage>> TDataClassStorages::ToArray() {
  std::vector<TRef<IStorage>> result;
  for (int32_t i = 0; i < TRecords::Count(); ++i) result.push_back(Get(i));
  return result;
}

std::vector<TRef<IStorage>> TDataClassStorages::Filter(
    const std::function<bool(const TRef<IStorage>&)>& predicate) {
  // Tested up front so that an empty function is reported even when the list has no records and it
  // would never be called.
  if (!predicate) throw EAssertionFailed("Assertion failure");
  std::vector<TRef<IStorage>> result;
  for (int32_t i = 0; i < TRecords::Count(); ++i) {
    TRef<IStorage> storage = Get(i);
    if (predicate(storage)) result.push_back(storage);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// The views

namespace {

//! The password behind a stored text: the node's mask stays the mask (it never decrypts and, sent
//! back, keeps the stored password); any other text must unscramble.
std::string StoredPassword(const std::string& stored, const char* className) {
  // Tested before decrypting, because the mask would fail there and be reported as a wrong key.
  if (stored.empty() || stored == kMaskedStoragePasswordText) return stored;
  try {
    return DecryptPassword(stored);
  } catch (const std::exception&) {
    // The original error is replaced by one naming the view. Refuse does not return, so no value
    // is needed after it.
    Refuse(className, "GetPassword", "The stored password does not unscramble with this deployment's key");
  }
}

}  // namespace

TDataStorage::TDataStorage(TDataClassStorage* storage) : fDataClassStorage(storage) {}
TDataStorage::~TDataStorage() = default;

// Asked anew on each call, so a view starts hiding as soon as its record gets a class. Hidden
// getters give empty text and setters do nothing, without an error; only the name stays readable.
bool TDataStorage::Hidden() const { return fDataClassStorage->fDataClass != nullptr; }

std::string TDataStorage::GetDriver() { return Hidden() ? std::string() : fDataClassStorage->Text("DSDRIVER"); }
void TDataStorage::SetDriver(const std::string& driver) {
  if (!Hidden()) fDataClassStorage->PutText("DSDRIVER", driver);
}
std::string TDataStorage::GetName() { return fDataClassStorage->Text("DSNAME"); }
void TDataStorage::SetName(const std::string& name) {
  if (!Hidden()) fDataClassStorage->PutText("DSNAME", name);
}
std::string TDataStorage::GetPassword() {
  return Hidden() ? std::string() : StoredPassword(fDataClassStorage->Text("DSPWD"), "TDataStorage");
}
void TDataStorage::SetPassword(const std::string& password) {
  // Scrambled before it is stored, so BeforeSave can send the field as it stands and GetPassword
  // can unscramble it.
  if (!Hidden()) fDataClassStorage->PutText("DSPWD", CryptPassword(password));
}
std::string TDataStorage::GetUserName() { return Hidden() ? std::string() : fDataClassStorage->Text("DSUSER"); }
void TDataStorage::SetUserName(const std::string& userName) {
  if (!Hidden()) fDataClassStorage->PutText("DSUSER", userName);
}
std::string TDataStorage::GetHostName() { return Hidden() ? std::string() : fDataClassStorage->Text("DSHOST"); }
void TDataStorage::SetHostName(const std::string& hostName) {
  if (!Hidden()) fDataClassStorage->PutText("DSHOST", hostName);
}
std::string TDataStorage::GetCharset() { return Hidden() ? std::string() : fDataClassStorage->Text("DSCHARSET"); }
void TDataStorage::SetCharset(const std::string& charset) {
  if (!Hidden()) fDataClassStorage->PutText("DSCHARSET", charset);
}
bool TDataStorage::GetUTC() {
  // An attachment always reports UTC, without looking at the field.
  return Hidden() || V2Bool(fDataClassStorage->GetValueByName("DSUTC"), false);
}
void TDataStorage::SetUTC(bool utc) {
  if (!Hidden()) fDataClassStorage->SetValueByName("DSUTC", Flag(utc));
}
bool TDataStorage::TestConnection() {
  // Only the ID is passed on, so connection settings edited here but not yet saved are not part of
  // the test.
  return fDataClassStorage->ClientSession().StorageTestDataStorageConnection(fDataClassStorage->GetID());
}
bool TDataStorage::Backup(const std::string& path) {
  return fDataClassStorage->ClientSession().StorageBackupDataStorage(fDataClassStorage->GetID(), path);
}
// Saves the whole record, including changes made through the file view or on the record itself.
void TDataStorage::Save() { fDataClassStorage->Save(); }

TFileStorage::TFileStorage(TDataClassStorage* storage) : fDataClassStorage(storage) {}
TFileStorage::~TFileStorage() = default;

// The same rule as in the data view: with a class, only the name can be read and nothing can be
// written.
bool TFileStorage::Hidden() const { return fDataClassStorage->fDataClass != nullptr; }

std::string TFileStorage::GetName() { return fDataClassStorage->Text("FSNAME"); }
void TFileStorage::SetName(const std::string& name) {
  if (!Hidden()) fDataClassStorage->PutText("FSNAME", name);
}
std::string TFileStorage::GetDriver() { return Hidden() ? std::string() : fDataClassStorage->Text("FSDRIVER"); }
void TFileStorage::SetDriver(const std::string& driver) {
  if (!Hidden()) fDataClassStorage->PutText("FSDRIVER", driver);
}
std::string TFileStorage::GetHostName() { return Hidden() ? std::string() : fDataClassStorage->Text("FSHOST"); }
void TFileStorage::SetHostName(const std::string& hostName) {
  if (!Hidden()) fDataClassStorage->PutText("FSHOST", hostName);
}
std::string TFileStorage::GetUserName() { return Hidden() ? std::string() : fDataClassStorage->Text("FSUSER"); }
void TFileStorage::SetUserName(const std::string& userName) {
  if (!Hidden()) fDataClassStorage->PutText("FSUSER", userName);
}
std::string TFileStorage::GetPassword() {
  return Hidden() ? std::string() : StoredPassword(fDataClassStorage->Text("FSPWD"), "TFileStorage");
}
void TFileStorage::SetPassword(const std::string& password) {
  if (!Hidden()) fDataClassStorage->PutText("FSPWD", CryptPassword(password));
}
// Archiving, retrieving and deleting files are refused on the client, whatever the arguments.
void TFileStorage::FileArchive(const std::string&, std::string&) {
  Refuse("TFileStorage", "FileArchive", "FileStorage.FileArchive cannot be used on the client side!");
}
void TFileStorage::FileRetrieve(const std::string&, std::string&) {
  Refuse("TFileStorage", "FileRetrieve", "FileStorage.FileRetrieve cannot be used on the client side!");
}
void TFileStorage::FileDelete(const std::string&) {
  Refuse("TFileStorage", "FileDelete", "FileStorage.FileDelete cannot be used on the client side!");
}
bool TFileStorage::TestConnection() {
  // As with the data storage, the request carries the ID and none of the unsaved settings.
  return fDataClassStorage->ClientSession().StorageTestFileStorageConnection(fDataClassStorage->GetID());
}
bool TFileStorage::Backup(const std::string& path) {
  return fDataClassStorage->ClientSession().StorageBackupFileStorage(fDataClassStorage->GetID(), path);
}
void TFileStorage::Save() { fDataClassStorage->Save(); }

// ---------------------------------------------------------------------------------------------
// The working storages of every class, kept by a class list

TRef<TDataClassStorages> TDataClasses::AllDataClassessStorages() {
  // The cast relies on this method storing nothing but a TDataClassStorages in the member. Later
  // calls return the kept list without reading again.
  if (fAllDataClassessStorages)
    return TRef<TDataClassStorages>(static_cast<TDataClassStorages*>(fAllDataClassessStorages.get()));
  // A class list without a class. The 'W' is the type for records added to it and is not passed to
  // the read in Open.
  TRef<TDataClassStorages> storages = MakeRef<TDataClassStorages>(GetSession(), true, nullptr, 'W');
  storages->Open();
  // Kept only after Open has succeeded, so a failed read is tried again on the next call.
  fAllDataClassessStorages = TRef<TRecords>(storages.get());
  return storages;
}

}  // namespace kestrova
