// Client.DataClass.Save.cpp - saving and deleting a data class through the session, unloading its
// script modules, and the exchange record of its metadata.
#include <filesystem>

#include "Client.DataClass.h"
#include "Client.DataClassDependency.h"
#include "Client.DataClasses.h"
#include "Client.DataRecord.Grantees.h"
#include "Client.Session.h"
#include "Common.ClassDefinition.h"
#include "Common.Classes.Containers.h"
#include "Common.ClassFields.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Security.h"
#include "Common.JS.h"
#include "Common.Rtl.Format.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Variants.h"
#include "Common.FileTransfer.h"

namespace kestrova {

namespace {

// Adding, editing, deleting and saving the script cannot go on without a session, so a missing one
// raises an error carrying the caller's method name. UnloadClass does its own cast instead,
// because there a missing session just means nothing to unload.
TSession& ClientSessionOf(TDataClass& dataClass, const char* method) {
  auto* session = dynamic_cast<TSession*>(dataClass.GetSession());
  if (!session) throw EClientError(dataClass.ClassName(), method, -1, esError, "The class has no client session");
  return *session;
}

//! The logged user's class list when it was made.
TDataClasses* UserClasses(TSession& session) {
  // Null comes back when nobody is logged in or the logged user has no user object; callers then
  // skip the list.
  TSessionUser* user = session.GetLoggedUser();
  return user && user->GetUser() ? user->GetUser()->DataClassesCreated() : nullptr;
}

//! The flag bits of the exchange record's Boolean properties.
struct TFlagProperty {
  int32_t Bit;
  // The noexcept belongs to the pointer's type, so a getter declared without it does not fit a row
  // of the table.
  bool (TDataClassPersistence::*Get)() const noexcept;
  void (TDataClassPersistence::*Set)(bool);
};
// ExportMetadata and ImportMetadata both walk this table, so one row carries a flag in both
// directions and the order of rows does not matter. kInvalid has no row because its property,
// IsValid, has the opposite sense; both methods treat it separately.
const TFlagProperty kFlagProperties[] = {
    {TDataClass::kFiles, &TDataClassPersistence::GetHasFiles, &TDataClassPersistence::SetHasFiles},
    {TDataClass::kSecurity, &TDataClassPersistence::GetHasSecurity, &TDataClassPersistence::SetHasSecurity},
    {TDataClass::kRecordIntegrity, &TDataClassPersistence::GetHasRecordIntegrity,
     &TDataClassPersistence::SetHasRecordIntegrity},
    {TDataClass::kFileIntegrity, &TDataClassPersistence::GetHasFileIntegrity,
     &TDataClassPersistence::SetHasFileIntegrity},
    {TDataClass::kDetails, &TDataClassPersistence::GetHasDetails, &TDataClassPersistence::SetHasDetails},
    {TDataClass::kMonitoredUserAccess, &TDataClassPersistence::GetIsMonitorUserAccess,
     &TDataClassPersistence::SetIsMonitorUserAccess},
    {TDataClass::kCustomClass, &TDataClassPersistence::GetIsCustomClass, &TDataClassPersistence::SetIsCustomClass},
    {TDataClass::kMemoryClass, &TDataClassPersistence::GetIsMemoryClass, &TDataClassPersistence::SetIsMemoryClass},
    {TDataClass::kFilesCompressed, &TDataClassPersistence::GetIsCompressFiles,
     &TDataClassPersistence::SetIsCompressFiles},
    {TDataClass::kFilesEncrypted, &TDataClassPersistence::GetIsEncryptFiles,
     &TDataClassPersistence::SetIsEncryptFiles},
    {TDataClass::kLoggingChanges, &TDataClassPersistence::GetIsLogChanges, &TDataClassPersistence::SetIsLogChanges},
    {TDataClass::kForDeletion, &TDataClassPersistence::GetIsForDeletition,
     &TDataClassPersistence::SetIsForDeletition},
    {TDataClass::kDontCheckSQL, &TDataClassPersistence::GetIsDontCheckSQL, &TDataClassPersistence::SetIsDontCheckSQL},
    {TDataClass::kRecycleBin, &TDataClassPersistence::GetIsUseRecycleBin, &TDataClassPersistence::SetIsUseRecycleBin},
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Save and delete

void TDataClass::Save() {
  // Save may be called without a preceding Edit; the record enters editing before the inherited
  // save runs.
  if (!IsEditing()) Edit();
  TDataRecord::Save();
}

// The request to the node is made from here: the attributes are collected and handed to
// ServerRecordAdd or ServerRecordEdit. An exception from either leaves through this method. When
// the inherited step clears proceed, or an existing class is unmodified, nothing is sent.
void TDataClass::BeforeSave(bool& proceed) {
  TDataRecord::BeforeSave(proceed);
  if (!proceed) return;
  const bool isNew = IsNew();
  if (!isNew && !IsModified()) return;
  CheckRight(isNew ? TRights::Create.ToString() : TRights::Change.ToString(), true);
  TRef<TParameters> attributes = MakeRef<TParameters>();
  // The qualified call takes TRecord's own field list, whatever a derived class defines. A null
  // list sends no attributes.
  TClassFields* fields = TRecord::GetFields();
  for (int32_t i = 0; fields && i < fields->Count(); ++i) {
    Variant value = GetValueByIndex(i);
    // A new class sends its non-null values. An existing one sends the changed values, nulls among
    // them, so that clearing an attribute reaches the node too.
    if (isNew ? value.IsNull() : !GetValueIsChangedByIndex(i)) continue;
    // Bits given in memory alone must not be stored. With a value of 13 (binary 1101) and
    // fFlagsInMemory of 4 (0100), 9 (1001) is sent.
    if (i == fClassOfClasses->fidx_Flags && fFlagsInMemory != 0) value = Variant(V2Int(value, 0) & ~fFlagsInMemory);
    attributes->Add(fields->Get(i)->GetName(), value);
  }
  const TRef<IParameters> params(attributes.get());
  if (isNew) ServerRecordAdd(params, nullptr);
  else ServerRecordEdit(params, false, false, nullptr);
}

// The class files are written before the request, so a failure there, such as a file key not set
// outside developer mode, stops the add before the node hears of it. The lists take the class
// after the request has returned.
void TDataClass::ServerRecordAdd(const TRef<IParameters>& params, const TRef<ILogAttributes>& log) {
  TSession& session = ClientSessionOf(*this, "ServerRecordAdd");
  CheckDefinitionNamed("ServerRecordAdd");
  if (IsCustomClass()) SetFlags(GetFlags() & ~(kSecurity | kMonitoredUserAccess));
  SaveClassMeta();
  // The class record's document files travel with the document-file transfer, which comes with
  // the document files; the metadata go in the request itself.
  session.DataClassAdd(GetTransaction(), GetID(), params, GetDefinition(), GetAttributesLayoutCode(), GetScript(),
                       nullptr, log);
  // Cleared after the request has returned; if that throws, the definition keeps its modified
  // mark.
  GetDefinition()->SetIsModified(false);
  TRef<TDataClass> self(this);
  TRef<IDataClasses> all = session.GetDataClasses();
  // The IndexOf test keeps a class that is already listed from being appended twice.
  if (auto* list = dynamic_cast<TDataClasses*>(all.get()); list && list->IndexOf(this) < 0)
    list->Append(TRef<TRecord>(this), false, false, true);
  if (TDataClasses* mine = UserClasses(session); mine && mine->IndexOf(this) < 0)
    mine->Append(TRef<TRecord>(this), false, false, true);
}

// The third parameter is unnamed because it has no effect here.
void TDataClass::ServerRecordEdit(const TRef<IParameters>& params, bool unlock, bool,
                                  const TRef<ILogAttributes>& log) {
  TSession& session = ClientSessionOf(*this, "ServerRecordEdit");
  CheckDefinitionNamed("ServerRecordEdit");
  if (IsCustomClass()) SetFlags(GetFlags() & ~(kSecurity | kMonitoredUserAccess));
  SaveClassMeta();
  session.DataClassEdit(GetTransaction(), GetID(), V2Str(GetValueByIndex(fClassOfClasses->fidx_VersionID)), params,
                        GetDefinition(), GetAttributesLayoutCode(), GetScript(), nullptr, unlock, log);
  GetDefinition()->SetIsModified(false);
  // The edited definition may refer to other classes than before, so a dependency list that
  // already exists is closed and opened again.
  if (fIDependOnClasses) {
    fIDependOnClasses->Close();
    fIDependOnClasses->Open();
  }
  // Modules loaded from the earlier script are dropped, those of dependent classes included.
  UnloadClass(true);
}

// The node deletes first: if it refuses with an exception, the lists, the loaded module and the
// folder stay as they were.
void TDataClass::ServerRecordDelete(const TRef<ILogAttributes>& log) {
  TSession& session = ClientSessionOf(*this, "ServerRecordDelete");
  session.DataClassDelete(GetTransaction(), GetID(), GetName(), log);
  // The lists below may give up the last other references to this class; this one keeps it alive
  // until the method ends.
  TRef<TDataClass> self(this);
  const std::string folder = CacheDir();
  if (auto* list = dynamic_cast<TDataClasses*>(session.Cached(TSessionCache::DataClasses).get())) list->Remove(this);
  if (TDataClasses* mine = UserClasses(session)) mine->Remove(this);
  UnloadClass(false);
  // The folder is one component below the class root: nothing else goes with it.
  if (!folder.empty() && std::filesystem::is_directory(folder)) TPathHelper::ForceRemDirectories(folder);
}

void TDataClass::SaveScript() {
  // A new class has no record on the node yet; its script travels with ServerRecordAdd.
  if (IsNew() || IsNewDeleted()) return;
  ClientSessionOf(*this, "SaveScript").DataClassSaveScript(GetTransaction(), TRef<IDataClass>(this), fScript);
}

// ---------------------------------------------------------------------------------------------
// Script modules

std::string TDataClass::UnloadScriptText(const std::string& jsName) {
  // The name becomes part of script text that is evaluated, so anything but an identifier is
  // refused. For Invoice the text calls unrequire with the quoted string class:Invoice.
  if (!JSIsBindingName(jsName))
    throw EClientError("TDataClass", "UnloadClass", -1, esError,
                       Format("The script name %s of a data class is no script identifier", {Variant(jsName)}));
  return "unrequire(" + JSQuotedString("class:" + jsName) + ")";
}

namespace {

//! The classes that depend on dataClass, depth first, each once. A row of that list names
//! dataClass as its source and the dependant as the class it refers to.
void CollectDependants(const TRef<IDataClass>& dataClass, std::vector<TRef<IDataClass>>& work) {
  // dataClass can refer to an element of work, as UnloadClass passes work.front(), and push_back
  // may move the elements. It is therefore read here, before the first push, and must not be used
  // further down.
  const TRef<IDataClassDependencies> dependants = dataClass->GetClassesDependOnMe();
  for (int32_t i = 0; dependants && i < dependants->Count(); ++i) {
    const TRef<IDataClassDependency> dependency = dependants->Get(i);
    const TRef<IDataClass> dependant = dependency ? dependency->GetRefDataClassObject() : nullptr;
    if (!dependant) continue;
    // Classes are compared by object identity. As the starting class is already in work, two
    // classes that depend on each other do not recurse forever.
    bool listed = false;
    for (const TRef<IDataClass>& c : work) listed = listed || c.get() == dependant.get();
    if (listed) continue;
    // Listed before the recursion, so that a cycle leading back finds it. If Y depends on X and Z
    // on Y, work becomes X, Y, Z and UnloadClass goes through Z, Y, X.
    work.push_back(dependant);
    CollectDependants(dependant, work);
  }
}

}  // namespace

void TDataClass::UnloadClass(bool withDependents) {
  auto* session = dynamic_cast<TSession*>(GetSession());
  // Modules are loaded only in a script context.
  if (!session || !session->JSContextCreated()) return;
  std::vector<TRef<IDataClass>> work{TRef<IDataClass>(this)};
  if (withDependents) CollectDependants(work.front(), work);
  const std::string scriptName = CacheDir() + "_unloadDataClass.js";
  // Dependants go before the classes they depend on, this class last.
  for (auto it = work.rbegin(); it != work.rend(); ++it) {
    const std::string js = (*it)->GetJSName();
    // A class without a script name is skipped, since UnloadScriptText would throw on the empty
    // name.
    if (!js.empty()) session->ScriptHost().Eval(scriptName, UnloadScriptText(js));
  }
}

// ---------------------------------------------------------------------------------------------
// Exchange

TSmartPointer<TDataClassPersistence> TDataClass::ExportMetadata() {
  TSmartPointer<TDataClassPersistence> result(new TDataClassPersistence());
  TDataClassPersistence& p = *result.get();
  p.GetDefinition()->Assign(GetDefinition());
  p.SetCategory(GetCategory());
  p.SetName(GetName());
  p.SetJSName(GetJSName());
  p.SetBase(GetBase());
  p.SetLabel(GetLabel());
  p.SetDescription(GetDescription());
  p.SetIcon(GetIconName());
  // The class's stored flags: bits given in memory alone are none of them.
  const int32_t flags = GetFlags() & ~fFlagsInMemory;
  for (const TFlagProperty& f : kFlagProperties) (p.*f.Set)((flags & f.Bit) != 0);
  p.SetIsValid((flags & kInvalid) == 0);
  return result;
}

void TDataClass::ImportMetadata(TDataClassPersistence& persistence) {
  // An empty definition is enough, as GetDefinition would read the class file or ask the node.
  if (!fDefinition) fDefinition = std::make_unique<TClassDefinition>();
  fDefinition->SetLoading(true);
  // The destructor ends the loading state on an exception as well. It holds a plain pointer, so
  // fDefinition may be changed in place but not replaced before the method returns.
  struct TLoaded {
    TClassDefinition* Definition;
    ~TLoaded() { Definition->SetLoading(false); }
  } loaded{fDefinition.get()};
  // Both were resolved for the previous metadata and may not match the imported base.
  fBaseClass = nullptr;
  fLogClass = nullptr;
  // No base class is stored as null, not as an empty text.
  SetOwn(&TDataClass::fidx_Base, persistence.GetBase().empty() ? Variant::Null() : Variant(persistence.GetBase()));
  SetOwn(&TDataClass::fidx_Name, Variant(persistence.GetName()));
  SetOwn(&TDataClass::fidx_JSName, Variant(persistence.GetJSName()));
  SetOwn(&TDataClass::fidx_Label, Variant(persistence.GetLabel()));
  SetOwn(&TDataClass::fidx_Description, Variant(persistence.GetDescription()));
  const std::string category = persistence.GetDefinition() ? persistence.GetDefinition()->GetCategory() : std::string();
  SetOwn(&TDataClass::fidx_Category, Variant(category.empty() ? std::string("System") : category));
  SetOwn(&TDataClass::fidx_Icon, Variant(persistence.GetIcon()));
  // Flags are built from zero, so earlier bits do not survive the import. A record with HasFiles
  // and HasDetails set and IsValid false gives kFiles, kDetails and kInvalid.
  int32_t flags = 0;
  for (const TFlagProperty& f : kFlagProperties)
    if ((persistence.*f.Get)()) flags |= f.Bit;
  if (!persistence.GetIsValid()) flags |= kInvalid;
  SetFlags(flags);
  // A record without a definition leaves the present one in place.
  if (persistence.GetDefinition()) fDefinition->Assign(persistence.GetDefinition());
  // The normalized fields were derived from the earlier definition and have to be built again.
  ReleaseNormalizedFields();
}

}  // namespace kestrova
