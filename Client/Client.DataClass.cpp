// Client.DataClass.cpp - the client's data class and its bootstrap classes.
#include "Client.DataClass.h"

#include <string>
#include <utility>
#include <vector>

#include "Client.DataClassDependency.h"
#include "Client.Icons.h"
#include "Client.Resources.h"
#include "Client.Scripts.h"
#include "Client.Security.h"
#include "Client.Session.h"
#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.ClassUtils.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.JS.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.StringList.h"
#include "Common.Security.h"
#include "Common.Types.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

// The first 26 characters of a system class's identifier.
constexpr std::string_view kSystemIDPrefix = "00000000000000000000000000";

// The storages of one class and type, in the order they were appended.
class TDataClassStorageList : public TInterfacedObject, public virtual IStorages {
public:
  explicit TDataClassStorageList(TStorageType type) : fType(type) {}

  int32_t Count() override { return static_cast<int32_t>(fList.size()); }
  TRef<IStorage> Get(int32_t index) override {
    // An index outside 0 to Count() - 1 gives an empty reference, not an error. With two storages,
    // -1 and 2 both come back empty.
    return index >= 0 && index < Count() ? fList[static_cast<size_t>(index)] : TRef<IStorage>();
  }
  TRef<IStorage> GetByID(const std::string& id) override {
    for (const TRef<IStorage>& s : fList)
      if (IsGuidEqual(s->GetID(), id)) return s;
    return {};
  }
  TRef<IStorage> GetByName(const std::string& name) override {
    // The first match in append order wins, so of two storages with the same name the later one is
    // not reachable by name.
    for (const TRef<IStorage>& s : fList)
      if (SameText(s->GetName(), name)) return s;
    return {};
  }
  TRef<IStorages> GetByType(TStorageType type) override {
    // The result is a new list that shares the storage objects: adding to it or deleting from it
    // leaves this list as it was, but a change to a storage shows in both.
    TRef<TDataClassStorageList> list = MakeRef<TDataClassStorageList>(type);
    for (const TRef<IStorage>& s : fList)
      if (s->GetType() == type) list->fList.push_back(s);
    return list;
  }
  TRef<IStorage> Add() override {
    // Creating a storage here is refused outright; the list is filled through Append and
    // AssignFrom with storages that exist already.
    throw EClientError("TDataClassStorages", "Add", -1, esError,
                       "A class's storage list takes attachments only; storages are added through the storage list");
  }
  TRef<IStorage> Append(const TRef<IStorage>& storage) override {
    // An empty reference is skipped and handed back as it came. GetStoragesByNames relies on this
    // to pass over names that match no storage.
    if (storage) fList.push_back(storage);
    return storage;
  }
  void Delete(const TRef<IStorage>& storage) override {
    // The storage is found by object identity, not by its ID, and one entry goes per call. The
    // return right after erase matters, because erase invalidates the iterator that the loop would
    // advance.
    for (auto it = fList.begin(); it != fList.end(); ++it)
      if (it->get() == storage.get()) {
        fList.erase(it);
        return;
      }
  }
  std::vector<TRef<IStorage>> ToArray() override { return fList; }
  std::vector<TRef<IStorage>> Filter(const std::function<bool(const TRef<IStorage>&)>& predicate) override {
    std::vector<TRef<IStorage>> result;
    for (const TRef<IStorage>& s : fList)
      if (predicate(s)) result.push_back(s);
    return result;
  }
  TStorageType Type() const noexcept { return fType; }
  // Copies the references, not the storages, and leaves this list's own type as it was
  // constructed.
  void AssignFrom(IStorages& other) { fList = other.ToArray(); }

private:
  TStorageType fType;
  std::vector<TRef<IStorage>> fList;
};

std::string DefinitionPath(const std::string& file) { return Environment().ApplicationDir() + file; }

std::unique_ptr<TClassDefinition> LoadDefinition(const std::string& file) {
  auto definition = std::make_unique<TClassDefinition>();
  definition->LoadFromFile(DefinitionPath(file));
  return definition;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

TDataClass::TDataClass(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* owner)
    : TDataRecord(session, dataClass, owner), fClassOfClasses(dynamic_cast<TDataClass*>(dataClass.get())) {
  // The cast in the initializer list gives null for a class of another kind. The check must come
  // before the loop, since SetOwn and GetFlags read their positions through fClassOfClasses.
  KS_ASSERT(fClassOfClasses, "A data class is a record of the class of classes (a TDataClass)");
  // A class made from nothing is secured, hashed and logged until its row says otherwise.
  for (int32_t bit : {kSecurity, kRecordIntegrity, kLoggingChanges})
    SetOwn(&TDataClass::fidx_Flags, Variant(GetFlags() | bit), false);
}

TDataClass::TDataClass(TSessionBase* session, const std::string& definitionFile, const std::string& fieldsClassName,
                       const std::string& name, const std::string& label, const std::string& id,
                       const std::string& baseDefinitionFile)
    : TDataClass(session, LoadBootstrap(definitionFile, fieldsClassName, baseDefinitionFile), name, label, id) {}

// Gathers what the bootstrap constructor needs before its base class can be constructed: the
// definition and a field set with one reference already taken. That reference passes on with the
// raw pointer and is given back by ReleaseNormalizedFields.
TDataClass::TBootstrap TDataClass::LoadBootstrap(const std::string& definitionFile, const std::string& fieldsClassName,
                                                 const std::string& baseDefinitionFile) {
  TBootstrap bootstrap;
  bootstrap.Definition = LoadDefinition(definitionFile);
  auto fields = std::make_unique<TClassFields>(fieldsClassName, true);
  // The base definition's fields go into the set before the definition's own. The base definition
  // itself is temporary and is gone once its fields have been normalized.
  if (!baseDefinitionFile.empty()) {
    std::unique_ptr<TClassDefinition> base = LoadDefinition(baseDefinitionFile);
    TClassFields::NormalizeFields(base->GetName(), base->GetFields(), fields.get());
  }
  TClassFields::NormalizeFields(bootstrap.Definition->GetName(), bootstrap.Definition->GetFields(), fields.get());
  // The unique_ptr guards the set while the loading and normalizing above may throw; from here on
  // the reference count governs its lifetime.
  bootstrap.Fields = fields.release();
  bootstrap.Fields->__AddRef();
  return bootstrap;
}

// Builds the class of classes, which is a record of itself: the base constructor gets the field
// set directly and no data class, and fClassOfClasses points at this object. Moving the definition
// out of the bootstrap does not disturb its Fields pointer, which is read separately.
TDataClass::TDataClass(TSessionBase* session, TBootstrap bootstrap, const std::string& name, const std::string& label,
                       const std::string& id)
    : TDataRecord(session, bootstrap.Fields, nullptr, this),
      fDefinition(std::move(bootstrap.Definition)),
      fNormalizedFields(bootstrap.Fields),
      fChickenEggClass(true),
      fClassOfClasses(this) {
  // The positions are resolved last, so the values go in by name.
  auto put = [this](const char* field, const Variant& value) {
    // A field that the definition does not have is passed over, so a definition without, say,
    // LABEL still loads.
    const int32_t index = IndexOfField(field);
    if (index >= 0) InternalSetValueByIndex(index, value, false);
  };
  put("ID", Variant(id));
  put("NAME", Variant(name));
  put("LABEL", Variant(label));
  put("JSNAME", Variant(fDefinition->GetJavaScriptName()));
  put("FLAGS", Variant(int32_t(kFiles | kSecurity | kLoggingChanges)));
  // From here on the accessors such as GetName work on this object, because they read the
  // positions of fClassOfClasses, which is the object itself.
  InitFieldsAccessors();
  SetModified(false);
}

TDataClass::~TDataClass() {
  // The security goes first and the rights it was made from after it. The normalized fields and
  // the definition are released further down, once the lists and the icon are gone.
  fSecurity.reset();
  fSecurityRights = nullptr;
  fIcon = nullptr;
  fArchiveStorages = nullptr;
  fWorkingStorages = nullptr;
  fClassesDependOnMe = nullptr;
  fIDependOnClasses = nullptr;
  ReleaseNormalizedFields();
  fDefinition.reset();
  fRightInfos = nullptr;
}

TRef<TDataClass> TDataClass::CreateChickenEggDataClass(TSessionBase* session) {
  // "$data.def" is the base definition, so its fields are laid out ahead of those of "$class.def".
  return MakeRef<TDataClass>(session, "$class.def", "SYS$CLASS", "SYS$CLASS", "Data Class", kChickenEggDataClassID,
                             "$data.def");
}

TRef<TDataClass> TDataClass::CreateChickenEgg(TSessionBase* session, const TRef<TDataClass>& chickenEgg,
                                              const std::string& definitionFile) {
  KS_ASSERT(chickenEgg, "The bootstrap classes are records of the class of classes");
  std::unique_ptr<TClassDefinition> definition = LoadDefinition(definitionFile);
  // The new class is a record of the given class of classes, so chickenEgg must be fully built:
  // the SetOwn calls below take their positions from it.
  TRef<TDataClass> result = MakeRef<TDataClass>(session, TRef<IDataClass>(chickenEgg.get()), nullptr);
  result->fDefinition = std::move(definition);
  result->SetOwn(&TDataClass::fidx_ID, Variant(std::string(kChickenEggGranteeID)), false);
  result->SetOwn(&TDataClass::fidx_Name, Variant(result->fDefinition->GetName()), false);
  result->SetOwn(&TDataClass::fidx_JSName, Variant(result->fDefinition->GetJavaScriptName()), false);
  // Clears the security, integrity and logging bits that the record constructor has just switched
  // on.
  result->SetOwn(&TDataClass::fidx_Flags, Variant(int32_t(0)), false);
  // The values above are the starting state of the class, not an edit, so it must not count as
  // modified.
  result->SetModified(false);
  return result;
}

TRef<TDataClass> TDataClass::CreateChickenEggGrantee(TSessionBase* session, const TRef<TDataClass>& chickenEgg) {
  return CreateChickenEgg(session, chickenEgg, "$grantee.def");
}

TRef<TDataClass> TDataClass::CreateChickenEggLocalization(TSessionBase* session, const TRef<TDataClass>& chickenEgg) {
  return CreateChickenEgg(session, chickenEgg, "$local.def");
}

bool TDataClass::IsDataClassObject(const Variant& value, TDataClass*& dataClass) {
  // The out parameter is overwritten in both cases and is null when the value holds no native data
  // class.
  dataClass = dynamic_cast<TDataClass*>(TRecord::FromVariant(value));
  return dataClass != nullptr;
}

bool TDataClass::IsDataClassObject(const Variant& value, TRef<IDataClass>& dataClass) {
  TDataClass* native = nullptr;
  // A native class is taken directly; the script interface is tried just for values that are none,
  // such as a class implemented by a script object. The result tells whether either way gave a
  // class.
  if (IsDataClassObject(value, native)) dataClass = TRef<IDataClass>(native);
  else dataClass = ScriptInterfaceOf<IDataClass>(value);
  return dataClass != nullptr;
}

// ---------------------------------------------------------------------------------------------
// The record

TRef<TRecord> TDataClass::CreateRecord() {
  return MakeRef<TDataClass>(GetSession(), TRef<IDataClass>(fClassOfClasses), Records());
}

std::string TDataClass::ObjectType() { return "CLASS"; }

void TDataClass::BeforeDelete(bool& proceed, bool& keepAsDeleted) {
  // Tested before the inherited step, so a saved system class is refused before anything else
  // about the deletion has run.
  if (IsSavedSystemClass())
    throw EClientError(ClassName(), "BeforeDelete", -1, esWarning,
                       Format(resDataClassCannotDeleteIfSystemClass, {Variant(GetName())}));
  TDataRecord::BeforeDelete(proceed, keepAsDeleted);
  // A class that was not saved has nothing to delete on the server, so it skips the rights check
  // and the server call and leaves keepAsDeleted as the inherited step set it.
  if (!proceed || IsNew() || IsNewDeleted()) return;
  CheckRight(TRights::Delete.ToString(), true);
  ServerRecordDelete(nullptr);
  // The class has left its lists and the node: nothing is left to apply later.
  keepAsDeleted = false;
}

void TDataClass::Assign(TRecord* source) {
  TDataClass* other = dynamic_cast<TDataClass*>(source);
  if (!other)
    throw Exception((source ? source->ClassName() : std::string("nil")) + " cannot be assigned to TDataClass");
  TDataRecord::Assign(source);
  fBaseClass = other->fBaseClass;
  fLogClass = other->fLogClass;
  // Each class owns its definition through a unique_ptr, so the content is copied into a new
  // object. If the source has no definition, this class ends up without one too; if both have
  // none, the pointers are equal and nothing happens.
  if (fDefinition.get() != other->fDefinition.get()) {
    fDefinition.reset();
    if (other->fDefinition) {
      fDefinition = std::make_unique<TClassDefinition>();
      fDefinition->Assign(other->fDefinition.get());
    }
  }
  if (fNormalizedFields != other->fNormalizedFields) {
    // The old set must be released before CopyNormalizedFields overwrites the pointer. If the
    // source has not built its set yet, this one stays null and GetNormalizedFields builds it on
    // the next use.
    ReleaseNormalizedFields();
    if (other->fNormalizedFields) CopyNormalizedFields(*other->fNormalizedFields);
  }
  fAttributesLayoutCode = other->fAttributesLayoutCode;
  fScript = other->fScript;
  auto takeStorages = [](TRef<IStorages>& own, const TRef<IStorages>& theirs, TStorageType type) {
    if (!theirs) {
      own = nullptr;
      return;
    }
    // The new list holds the same storages as the source's, but later changes to one list do not
    // reach the other. A source without a list clears this one, and the getter then collects it
    // afresh.
    TRef<TDataClassStorageList> list = MakeRef<TDataClassStorageList>(type);
    list->AssignFrom(*theirs);
    own = list;
  };
  takeStorages(fWorkingStorages, other->fWorkingStorages, 'W');
  takeStorages(fArchiveStorages, other->fArchiveStorages, 'A');
  auto takeDependencies = [this](TRef<TDataClassDependencys>& own, const TRef<TDataClassDependencys>& theirs,
                                 TDataClassTypes::DependencyRelation relation) {
    if (!theirs) {
      own = nullptr;
      return;
    }
    // The list is created without Open, unlike in Dependencies, because its content comes from the
    // source.
    if (!own) own = MakeRef<TDataClassDependencys>(GetSession(), this, relation);
    own->Assign(theirs.get());
  };
  takeDependencies(fIDependOnClasses, other->fIDependOnClasses, TDataClassTypes::DependencyRelation::IDependOnClasses);
  takeDependencies(fClassesDependOnMe, other->fClassesDependOnMe,
                   TDataClassTypes::DependencyRelation::ClassesDependOnMe);
}

void TDataClass::Copy(TRecord* source) {
  TDataRecord::Copy(source);
  TDataClass* other = dynamic_cast<TDataClass*>(source);
  if (!other) throw Exception("Cannot copy " + (source ? source->ClassName() : std::string("nil")) + " to TDataClass");
  if (GetDefinition() != other->GetDefinition()) {
    // The normalized fields were derived from the definition about to be replaced, so they go
    // first.
    ReleaseNormalizedFields();
    GetDefinition()->Assign(other->GetDefinition());
  }
  if (GetNormalizedFields() != other->GetNormalizedFields()) {
    // The source's set is fetched before this class lets go of its own, because the call may have
    // to build it and could fail.
    TClassFields* theirs = other->GetNormalizedFields();
    ReleaseNormalizedFields();
    CopyNormalizedFields(*theirs);
  }
  fAttributesLayoutCode = other->GetAttributesLayoutCode();
  fScript = other->GetScript();
  auto copyDependencies = [this](TRef<TDataClassDependencys>& own, const TRef<TDataClassDependencys>& theirs,
                                 TDataClassTypes::DependencyRelation relation) {
    // A dependency list that the source has not created leaves this class's list as it is, where
    // Assign would clear it.
    if (!theirs || own.get() == theirs.get()) return;
    if (!own) own = MakeRef<TDataClassDependencys>(GetSession(), this, relation);
    own->Copy(theirs.get());
  };
  copyDependencies(fIDependOnClasses, other->fIDependOnClasses, TDataClassTypes::DependencyRelation::IDependOnClasses);
  copyDependencies(fClassesDependOnMe, other->fClassesDependOnMe,
                   TDataClassTypes::DependencyRelation::ClassesDependOnMe);
}

// ---------------------------------------------------------------------------------------------
// Own values

std::string TDataClass::OwnText(int32_t TDataClass::*position) const {
  // A class is itself a row laid out by the class of classes, so the position comes from there and
  // the value from this object. This object's own fidx_ members give positions in the records of
  // this class: if NAME is at 3 in the class of classes and at 7 in the records here, GetName
  // reads value 3.
  const int32_t index = fClassOfClasses->*position;
  return index < 0 ? std::string() : V2Str(GetValueByIndex(index));
}

void TDataClass::SetOwn(int32_t TDataClass::*position, const Variant& value, bool notify) {
  const int32_t index = fClassOfClasses->*position;
  // A field the class of classes does not have is ignored without an error, matching OwnText,
  // which reads such a field as empty text.
  if (index < 0) return;
  if (notify) SetValueByIndex(index, value);
  else InternalSetValueByIndex(index, value, false);
}

std::string TDataClass::GetName() { return OwnText(&TDataClass::fidx_Name); }
std::string TDataClass::GetJSName() { return OwnText(&TDataClass::fidx_JSName); }
std::string TDataClass::GetLabel() { return OwnText(&TDataClass::fidx_Label); }
std::string TDataClass::GetDescription() { return OwnText(&TDataClass::fidx_Description); }
std::string TDataClass::GetCategory() { return OwnText(&TDataClass::fidx_Category); }
std::string TDataClass::GetIconName() { return OwnText(&TDataClass::fidx_Icon); }
std::string TDataClass::GetBase() { return OwnText(&TDataClass::fidx_Base); }

int32_t TDataClass::GetFlags() {
  const int32_t index = fClassOfClasses->fidx_Flags;
  // Zero, meaning no flag set, stands in both for a missing field and for a value that does not
  // convert to a number.
  return index < 0 ? 0 : V2Int(GetValueByIndex(index), 0);
}

bool TDataClass::IsSystemClass() {
  const std::string name = GetName();
  // rfind with position 0 can match just at the start, so this is a prefix test: "SYS$APP" passes,
  // "MY_SYS$APP" does not. It goes by name, whereas IsSavedSystemClass goes by the identifier of a
  // saved row.
  return name.rfind("SYS$", 0) == 0 || name.rfind("LOG$", 0) == 0;
}

bool TDataClass::IsSavedSystemClass() const { return !IsNew() && TDataRecord::GetID().rfind(kSystemIDPrefix, 0) == 0; }

// ---------------------------------------------------------------------------------------------
// Definition, fields and positions

TClassFields* TDataClass::GetFields() { return GetDefinition()->GetFields(); }

TClassFields* TDataClass::GetNormalizedFields() {
  // Built on first use, and again after ReleaseNormalizedFields has set the pointer to null. The
  // class takes its own reference, and the positions are resolved anew because they belong to the
  // set just built.
  if (!fNormalizedFields) {
    fNormalizedFields = CreateNormalizedFields(TRef<IDataClass>(this), true);
    fNormalizedFields->__AddRef();
    InitFieldsAccessors();
  }
  return fNormalizedFields;
}

void TDataClass::ReleaseNormalizedFields() { TClassFields::ReleaseAndNil(fNormalizedFields); }

// Dropping the set is enough: the next GetNormalizedFields builds it from the definition as it is
// then.
void TDataClass::ReloadNormalizedFields() { ReleaseNormalizedFields(); }

void TDataClass::CopyNormalizedFields(TClassFields& source) {
  auto copy = std::make_unique<TClassFields>(GetName(), true);
  copy->Assign(&source);
  // The pointer is overwritten without a release, so callers must call ReleaseNormalizedFields
  // first, as Assign and Copy do. The copy is this class's own, held by one reference.
  fNormalizedFields = copy.release();
  fNormalizedFields->__AddRef();
  InitFieldsAccessors();
}

void TDataClass::InitFieldsAccessors() {
  TClassFields* fields = fNormalizedFields;
  // -1 marks a field that the set does not have, or that no set exists at all. Readers of these
  // positions must test for it before using one as an index.
  auto at = [fields](const char* name) { return fields ? fields->IndexOfName(name) : -1; };
  fidx_Caption = fields ? fields->IndexOfCaptionField() : -1;
  fidx_ID = at("ID");
  fidx_ClassName = at("CLS");
  fidx_Status = at("STATUS");
  fidx_CreatorID = at("CUSR");
  fidx_OwnerID = at("OUSR");
  fidx_ModifierID = at("MUSR");
  fidx_CreationDate = at("CDAT");
  fidx_ModificationDate = at("MDAT");
  // Without record integrity the hash has no position even if the field exists, so code that goes
  // by this position treats the record as having no hash.
  fidx_Hash = HasRecordIntegrity() ? at("RHASH") : -1;
  fidx_WorkingVersionID = at("WVER");
  fidx_WorkingVersionCreatorID = at("WVERC");
  fidx_WorkingVersionDate = at("WVERD");
  fidx_VersionMajor = at("MAJOR");
  fidx_VersionMinor = at("MINOR");
  fidx_VersionID = at("VER");
  fidx_VersionCreatorID = at("VERC");
  fidx_VersionDate = at("VERD");
  fidx_AccessStatus = at("ACSSTAT");
  fidx_AccessDate = at("ACSDAT");
  fidx_JSName = at("JSNAME");
  fidx_Name = at("NAME");
  fidx_Base = at("BASE");
  fidx_Label = at("LABEL");
  fidx_Description = at("DESCRIPTION");
  fidx_Category = at("CAT");
  fidx_Icon = at("ICON");
  fidx_Flags = at("FLAGS");
}

int32_t TDataClass::SystemFieldIndex(TSystemField field) {
  // Called for its side effect: until the normalized fields are built, the positions below have
  // not been resolved.
  GetNormalizedFields();
  switch (field) {
    case TSystemField::Caption: return fidx_Caption;
    case TSystemField::ID: return fidx_ID;
    case TSystemField::ClassName: return fidx_ClassName;
    case TSystemField::Flags: return fidx_Flags;
    case TSystemField::Status: return fidx_Status;
    case TSystemField::CreatorID: return fidx_CreatorID;
    case TSystemField::OwnerID: return fidx_OwnerID;
    case TSystemField::ModifierID: return fidx_ModifierID;
    case TSystemField::CreationDate: return fidx_CreationDate;
    case TSystemField::ModificationDate: return fidx_ModificationDate;
    case TSystemField::Hash: return fidx_Hash;
    case TSystemField::AccessStatus: return fidx_AccessStatus;
    case TSystemField::AccessDate: return fidx_AccessDate;
    case TSystemField::VersionID: return fidx_VersionID;
    case TSystemField::VersionCreatorID: return fidx_VersionCreatorID;
    case TSystemField::VersionDate: return fidx_VersionDate;
    case TSystemField::WorkingVersionID: return fidx_WorkingVersionID;
    case TSystemField::WorkingVersionCreatorID: return fidx_WorkingVersionCreatorID;
    case TSystemField::WorkingVersionDate: return fidx_WorkingVersionDate;
    case TSystemField::VersionMajor: return fidx_VersionMajor;
    case TSystemField::VersionMinor: return fidx_VersionMinor;
    case TSystemField::Count_: break;
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Related classes and applications

TRef<IDataClasses> TDataClass::SessionClasses() const {
  TSession* session = dynamic_cast<TSession*>(GetSession());
  // A session that is not a client session has no class list. The empty result passes through
  // FindClass, so lookups there find nothing instead of failing.
  if (!session) return {};
  return TRef<IDataClasses>(dynamic_cast<IDataClasses*>(session->Cached(TSessionCache::DataClasses).get()));
}

TRef<IDataClass> TDataClass::FindClass(const std::string& name) const {
  TRef<IDataClasses> classes = SessionClasses();
  return classes ? classes->GetByName(name) : TRef<IDataClass>();
}

TRef<IDataClass> TDataClass::GetBaseClass() {
  if (!fBaseClass) {
    const std::string base = GetBase();
    // Just a class that was found is remembered. While the base is missing from the class list,
    // each call looks for it again, so a base that is listed later is still picked up.
    if (!base.empty()) fBaseClass = FindClass(base);
  }
  return fBaseClass;
}

std::vector<TRef<IDataClass>> TDataClass::BaseChain() {
  // The chain starts with this class and ends with the one that has no base: if A is based on B
  // and B on C, A gives A, B, C. It therefore has at least one entry, which makes back() valid for
  // the callers.
  std::vector<TRef<IDataClass>> chain{TRef<IDataClass>(this)};
  while (TRef<IDataClass> base = chain.back()->GetBaseClass()) {
    for (const TRef<IDataClass>& seen : chain) {
      // A repeat is recognized by object or by name, since two objects may describe the same
      // class. If A is based on B and B on A, the second step meets A again and the error shows "A
      // -> B -> A". Without this check the loop would not end.
      if (seen->_obj() != base->_obj() && !SameText(seen->GetName(), base->GetName())) continue;
      std::string names;
      for (const TRef<IDataClass>& c : chain) names += c->GetName() + " -> ";
      throw EClientError(ClassName(), "BaseChain", -1, esError,
                         Format("The base classes of data class %s lead back to a class already on the chain: %s",
                                {Variant(GetName()), Variant(names + base->GetName())}));
    }
    chain.push_back(base);
  }
  return chain;
}

// A class without a base is its own root.
TRef<IDataClass> TDataClass::GetRootClass() { return BaseChain().back(); }

TRef<IDataClass> TDataClass::GetLogClass() {
  if (!IsLoggingChanges()) return {};
  if (!fLogClass) {
    const std::string logClass = GetDefinition()->GetLogClass();
    if (!logClass.empty()) fLogClass = FindClass(logClass);
    // The default log class steps in both when the definition names none and when the named one is
    // not in the class list.
    if (!fLogClass) fLogClass = FindClass("LOG$DEFAULT");
  }
  return fLogClass;
}

TRef<IIcon> TDataClass::GetIcon() {
  if (fIcon) return fIcon;
  TSession* session = dynamic_cast<TSession*>(GetSession());
  TRef<TIcons> icons = session ? session->GetIcons() : TRef<TIcons>();
  if (!icons) return {};
  TIcon* icon = icons->GetByName(GetIconName());
  // "class" is the general icon for a class whose own icon name is not found. If that is missing
  // too, nothing is kept and the next call searches again.
  if (!icon) icon = icons->GetByName("class");
  if (icon) fIcon = TRef<IIcon>(static_cast<IIcon*>(icon));
  return fIcon;
}

std::string TDataClass::EditorApp() { return GetDefinition()->GetEditorApp(); }
std::string TDataClass::SearchApp() { return GetDefinition()->GetSearchApp(); }

// The applications come from the top of the base chain, except that "SYS$APP" keeps its own.
std::string TDataClass::EffectiveEditorApp() {
  const std::vector<TRef<IDataClass>> chain = BaseChain();
  // The loop leaves out the last entry, whose application the final return gives anyway. In the
  // chain X, SYS$APP, Y the editor of SYS$APP is used; without SYS$APP in it, that of Y.
  for (size_t i = 0; i + 1 < chain.size(); ++i)
    if (chain[i]->GetName() == "SYS$APP") return chain[i]->EditorApp();
  return chain.back()->EditorApp();
}

std::string TDataClass::EffectiveSearchApp() {
  const std::vector<TRef<IDataClass>> chain = BaseChain();
  // Same walk as in EffectiveEditorApp, so a class takes its search application and its editor
  // from the same class of the chain.
  for (size_t i = 0; i + 1 < chain.size(); ++i)
    if (chain[i]->GetName() == "SYS$APP") return chain[i]->SearchApp();
  return chain.back()->SearchApp();
}

void TDataClass::InitLookupClassAndLocalize(TClassFields* fields, int32_t level) {
  if (!fields) return;
  for (TClassField* field : *fields) {
    if (!field->IsLookup()) continue;
    TClassFieldLookupDefinition* lookup = field->GetLookUp();
    // The class list holds the class; the lookup only points at it.
    lookup->SetDataClassObject(FindClass(lookup->GetDataClass()).get());
    // A lookup brings fields of its own, which may be lookups as well, so the walk goes down into
    // them. It ends at a lookup without fields, through the null test at the top.
    InitLookupClassAndLocalize(lookup->GetFields(), level + 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Storages

TRef<IStorages> TDataClass::StorageList(TStorageType type) {
  TRef<TDataClassStorageList> list = MakeRef<TDataClassStorageList>(type);
  TSession* session = dynamic_cast<TSession*>(GetSession());
  TRef<IStorages> attachments = session ? session->GetDataClassStorages() : TRef<IStorages>();
  // Without a client session or its attachments the result is an empty list, not null, so
  // GetPrimaryStorage and GetStorageByName can use it without a test.
  if (!attachments) return list;
  const std::string id = GetID();
  for (const TRef<IStorage>& storage : attachments->ToArray()) {
    auto* attachment = dynamic_cast<IDataClassStorageAttachment*>(storage.get());
    if (!attachment || !IsGuidEqual(attachment->GetDataClassID(), id)) continue;
    // Inactive attachments are left out when the list is collected. The order is that of the
    // session's attachments, which decides which storage GetPrimaryStorage returns.
    if (storage->GetType() == type && storage->GetActive()) list->Append(storage);
  }
  return list;
}

TRef<IStorages> TDataClass::GetWorkingStorages() {
  // The list is collected once and kept, so an attachment added, removed or deactivated later
  // shows up after ReleaseStorageLists has dropped it.
  if (!fWorkingStorages) fWorkingStorages = StorageList('W');
  return fWorkingStorages;
}

TRef<IStorages> TDataClass::GetArchiveStorages() {
  if (!fArchiveStorages) fArchiveStorages = StorageList('A');
  return fArchiveStorages;
}

void TDataClass::ReleaseStorageLists() {
  fWorkingStorages = nullptr;
  fArchiveStorages = nullptr;
}

TRef<IStorage> TDataClass::GetPrimaryStorage() {
  TRef<IStorages> working = GetWorkingStorages();
  // The primary storage is the first active working storage; a class with none gets an empty
  // reference.
  return working->Count() > 0 ? working->Get(0) : TRef<IStorage>();
}

TRef<IStorage> TDataClass::GetStorageByName(const std::string& name) {
  // Working storages take precedence: an archive storage of the same name is found just when no
  // working one matches.
  if (TRef<IStorage> storage = GetWorkingStorages()->GetByName(name)) return storage;
  return GetArchiveStorages()->GetByName(name);
}

TRef<IStorages> TDataClass::GetStoragesByNames(const std::vector<std::string>& names) {
  TRef<TDataClassStorageList> list = MakeRef<TDataClassStorageList>('W');
  // The result follows the order of the names. A name given twice yields its storage twice, and an
  // unknown name yields no entry, because Append skips empty references.
  for (const std::string& name : names) list->Append(GetStorageByName(name));
  return list;
}

// ---------------------------------------------------------------------------------------------
// Dependencies, rights

TRef<IDataClassDependencies> TDataClass::Dependencies(TRef<TDataClassDependencys>& list,
                                                      TDataClassTypes::DependencyRelation relation) {
  // The list is opened on first request and then reused. One that Assign or Copy has already
  // created is returned as it stands, without Open.
  if (!list) {
    list = MakeRef<TDataClassDependencys>(GetSession(), this, relation);
    list->Open();
  }
  return TRef<IDataClassDependencies>(list.get());
}

TRef<IDataClassDependencies> TDataClass::GetIDependOnClasses() {
  return Dependencies(fIDependOnClasses, TDataClassTypes::DependencyRelation::IDependOnClasses);
}

TRef<IDataClassDependencies> TDataClass::GetClassesDependOnMe() {
  return Dependencies(fClassesDependOnMe, TDataClassTypes::DependencyRelation::ClassesDependOnMe);
}

TRightInfos* TDataClass::AvailableRights() {
  TRightInfos* declared = GetDefinition()->GetRights();
  // An empty declaration counts as none, so such a class gets the default set. The pointer
  // returned belongs to the definition or to this class, and the caller does not own it.
  if (declared && declared->Count() > 0) return declared;
  if (!fRightInfos) {
    TRef<TRightInfos> rights = MakeRef<TRightInfos>();
    rights->Init(TRef<IDataClass>(this));
    // Stored after Init has succeeded, so a failure there does not leave a half-filled set to be
    // returned by the next call.
    fRightInfos = rights;
  }
  return fRightInfos.get();
}

// ---------------------------------------------------------------------------------------------
// Setters

void TDataClass::SetName(const std::string& name) {
  // Setting the name it already has is allowed for a saved system class; just a real change is
  // refused.
  if (IsSavedSystemClass() && name != GetName())
    throw EClientError(ClassName(), "SetName", -1, esWarning,
                       Format(resDataClassCannotRenameIfFinalized, {Variant(GetName())}));
  SetOwn(&TDataClass::fidx_Name, Variant(name));
  if (fDefinition) fDefinition->SetName(name);
  // A script name is derived when there is none yet. Renaming the class later keeps the existing
  // one, so scripts that import the class by it go on working.
  if (GetJSName().empty()) SetJSName(LowerCaseFirstChar(name, false));
}

void TDataClass::SetJSName(const std::string& name) {
  SetOwn(&TDataClass::fidx_JSName, Variant(name));
  // The row and the definition both carry the script name and are kept in step here. Without a
  // definition the row alone holds it, until TakeTextsIntoDefinition carries it over.
  if (fDefinition) fDefinition->SetJavaScriptName(name);
}

void TDataClass::SetDescription(const std::string& text) { SetOwn(&TDataClass::fidx_Description, Variant(text)); }

void TDataClass::SetCategory(const std::string& text) {
  SetOwn(&TDataClass::fidx_Category, Variant(text));
  if (fDefinition) fDefinition->SetCategory(text);
}

void TDataClass::SetFlags(int32_t flags) { SetOwn(&TDataClass::fidx_Flags, Variant(flags)); }

void TDataClass::SetFlagsInMemory(int32_t bits) {
  const int32_t index = fClassOfClasses->fidx_Flags;
  // Just the bits not yet set count as added. With flags 5 and bits 6, added is 2: the flags
  // become 7 and fFlagsInMemory records 2, not 6, because bit 4 was there before.
  const int32_t added = bits & ~GetFlags();
  if (index < 0 || added == 0) return;
  fFlagsInMemory |= added;
  InternalSetValueByIndex(index, Variant(GetFlags() | added), false);
}

void TDataClass::SetIconName(const std::string& name) {
  if (name == GetIconName()) return;
  // The cached icon belongs to the old name; GetIcon looks up the new one on its next call.
  fIcon = nullptr;
  SetOwn(&TDataClass::fidx_Icon, Variant(name));
}

void TDataClass::SetBase(const std::string& name) {
  if (name == GetBase()) return;
  // Drops the class found under the old name, so that GetBaseClass resolves the new one.
  fBaseClass = nullptr;
  SetOwn(&TDataClass::fidx_Base, Variant(name));
}

void TDataClass::SetBaseClass(const TRef<IDataClass>& dataClass) {
  // The comparison is with the remembered object, which is null until GetBaseClass has found one
  // or this setter has stored one. The row keeps just the name, or null for no base.
  if (dataClass.get() == fBaseClass.get()) return;
  fBaseClass = dataClass;
  SetOwn(&TDataClass::fidx_Base, dataClass ? Variant(dataClass->GetName()) : Variant::Null());
}

void TDataClass::SetDefinition(TClassDefinition* definition) {
  // The normalized fields follow from the definition, so they are released before it changes and
  // rebuilt on next use.
  ReleaseNormalizedFields();
  if (!fDefinition) fDefinition = std::make_unique<TClassDefinition>();
  // The content is copied, so the definition passed in stays with the caller.
  fDefinition->Assign(definition);
  // As a definition read from the node: its lookups name classes of the session's list.
  InitLookupClassAndLocalize(fDefinition->GetFields(), 0);
  // Texts that the new definition gives replace those in the row, while its empty ones leave the
  // row alone. TakeTextsIntoDefinition then fills those gaps the other way, so it has to run last.
  if (!fDefinition->GetCategory().empty()) SetOwn(&TDataClass::fidx_Category, Variant(fDefinition->GetCategory()));
  if (!fDefinition->GetName().empty()) SetOwn(&TDataClass::fidx_Name, Variant(fDefinition->GetName()));
  if (!fDefinition->GetJavaScriptName().empty())
    SetOwn(&TDataClass::fidx_JSName, Variant(fDefinition->GetJavaScriptName()));
  TakeTextsIntoDefinition();
}

void TDataClass::TakeTextsIntoDefinition() {
  // A name set before the definition existed is the definition's name all the same: records of a
  // class whose definition has none cannot be laid out.
  if (fDefinition->GetName().empty()) fDefinition->SetName(GetName());
  // Just empty texts are filled in, so what the definition states itself is kept. The caller must
  // make sure that fDefinition exists.
  if (fDefinition->GetJavaScriptName().empty()) fDefinition->SetJavaScriptName(GetJSName());
  if (fDefinition->GetCategory().empty()) fDefinition->SetCategory(GetCategory());
}

void TDataClass::CheckDefinitionNamed(const char* method) {
  if (!GetDefinition()->GetName().empty()) return;
  // The message identifies the class by its ID, since the name is what may be missing; the method
  // argument tells which operation was stopped.
  throw EClientError(ClassName(), method, -1, esError,
                     Format("The data class %s has no name in its definition and cannot be saved: give it a name "
                            "(SetName) first",
                            {Variant(GetID())}));
}

}  // namespace kestrova
