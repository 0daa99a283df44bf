// Server.DataClass.cpp - the data-class registry, its classes, their storage lists and their
// dependencies.
#include "Server.DataClass.h"

#include <algorithm>
#include <utility>

#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.ClassUtils.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Security.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

// Keeps the node's data classes in memory and answers lookups by identifier, name or position.
// Init puts in two classes from definition files, uses them to read the stored classes and their
// storages, replaces the two by their stored rows, links base classes by name and then loads the
// definitions in one read. Later a class reads a missing definition, its dependencies, field lists
// and rights on first use. The registry's lock is taken before a class's field lock, which is held
// only for short member access; a class's load lock guards the lazily read parts and comes before
// both.
constexpr const char* kClassName = "TDataClass";
constexpr const char* kRegistryName = "TDataClasses";

// The flags of the two bootstrap classes: a custom class, and one with record integrity and a
// change log besides.
constexpr int32_t kSysDataFlags = 8192;
constexpr int32_t kSysClassFlags = 534528;

// Marked as not returning, so that getters with a result can consist of this call alone.
[[noreturn]] void NotOnTheServer(const char* text) { throw Exception(text); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// TDataClassStorages

TDataClassStorages::TDataClassStorages() = default;
TDataClassStorages::~TDataClassStorages() = default;

int32_t TDataClassStorages::Count() { return fList.GetCount(); }

TRef<IStorage> TDataClassStorages::Get(int32_t index) { return fList.Get(index); }

// Identifier and name are compared exactly here, with letter case, unlike the names of
// dependencies and data classes below.
TRef<IStorage> TDataClassStorages::GetByID(const std::string& id) {
  return fList.Find([&](const TRef<IStorage>& s) { return s->GetID() == id; });
}

TRef<IStorage> TDataClassStorages::GetByName(const std::string& name) {
  return fList.Find([&](const TRef<IStorage>& s) { return s->GetName() == name; });
}

// The result is a new list that refers to the same storages; adding to it or removing from it
// leaves this one as it is.
TRef<IStorages> TDataClassStorages::GetByType(TStorageType type) {
  TRef<TDataClassStorages> result = MakeRef<TDataClassStorages>();
  for (const TRef<IStorage>& s : fList.ToArray())
    if (s->GetType() == type) result->Append(s);
  return TRef<IStorages>(result.get());
}

// The list only refers to storages made elsewhere, so there is nothing to create here and the call
// always raises. Append is the way to attach one.
TRef<IStorage> TDataClassStorages::Add() {
  throw Exception("To add a storage to Data Class Working Storages, use function Add(const AStorage: IStorage)");
}

TRef<IStorage> TDataClassStorages::Append(const TRef<IStorage>& storage) { return fList.AddSelf(storage); }

void TDataClassStorages::Delete(const TRef<IStorage>& storage) { fList.Remove(storage); }

std::vector<TRef<IStorage>> TDataClassStorages::ToArray() { return fList.ToArray(); }

std::vector<TRef<IStorage>> TDataClassStorages::Filter(const std::function<bool(const TRef<IStorage>&)>& predicate) {
  return fList.Filter(predicate);
}

void TDataClassStorages::Sort(const TComparison<TRef<IStorage>>& comparison) { fList.Sort(comparison); }

// ---------------------------------------------------------------------------------------------
// TDataClassDependency

TDataClassDependency::TDataClassDependency(TDataClassDependencies* dependencies, const std::string& refDataClassName,
                                           const std::string& fieldName, const std::string& refFieldName,
                                           TDataClassTypes::DependencyType type)
    : fDataClassName(dependencies ? dependencies->DataClassName() : std::string()),
      fFieldName(fieldName),
      fRefDataClassName(refDataClassName),
      fRefFieldName(refFieldName),
      fType(type),
      fDependencies(dependencies) {}

TDataClassDependency::~TDataClassDependency() = default;

std::string TDataClassDependency::GetJSName() {
  std::lock_guard<std::mutex> lock(fLock);
  return fJSName;
}
void TDataClassDependency::SetJSName(const std::string& name) {
  std::lock_guard<std::mutex> lock(fLock);
  fJSName = name;
}
// The name is put together at each call and follows later changes of its parts: class "ORDERS" and
// field "ID" give "ORDERS-ID". One lock covers both parts. The source field is not in it, so two
// fields that refer to the same target have equal names.
std::string TDataClassDependency::GetName() {
  std::lock_guard<std::mutex> lock(fLock);
  return fRefDataClassName + "-" + fRefFieldName;
}
std::string TDataClassDependency::GetLabel() {
  std::lock_guard<std::mutex> lock(fLock);
  return fLabel;
}
void TDataClassDependency::SetLabel(const std::string& label) {
  std::lock_guard<std::mutex> lock(fLock);
  fLabel = label;
}
void TDataClassDependency::SetPosition(int32_t position) {
  std::lock_guard<std::mutex> lock(fLock);
  fPosition = position;
}
int32_t TDataClassDependency::GetPosition() {
  std::lock_guard<std::mutex> lock(fLock);
  return fPosition;
}
// The class name is copied from the list when the dependency is made, so that a dependency held
// after its list went still answers it.
std::string TDataClassDependency::GetSrcDataClass() { return fDataClassName; }
std::string TDataClassDependency::GetSrcField() {
  std::lock_guard<std::mutex> lock(fLock);
  return fFieldName;
}
void TDataClassDependency::SetSrcField(const std::string& field) {
  std::lock_guard<std::mutex> lock(fLock);
  fFieldName = field;
}
TRef<IDataClass> TDataClassDependency::GetRefDataClassObject() {
  NotOnTheServer(
      "DataClassDependency.RefDataClass is available on the clinet side only.Self On the server side use "
      "RefDataClassName.");
}
std::string TDataClassDependency::GetRefDataClass() {
  std::lock_guard<std::mutex> lock(fLock);
  return fRefDataClassName;
}
void TDataClassDependency::SetRefDataClass(const std::string& name) {
  std::lock_guard<std::mutex> lock(fLock);
  fRefDataClassName = name;
}
std::string TDataClassDependency::GetRefField() {
  std::lock_guard<std::mutex> lock(fLock);
  return fRefFieldName;
}
void TDataClassDependency::SetRefField(const std::string& field) {
  std::lock_guard<std::mutex> lock(fLock);
  fRefFieldName = field;
}
TDataClassTypes::DependencyType TDataClassDependency::GetType() {
  std::lock_guard<std::mutex> lock(fLock);
  return fType;
}
void TDataClassDependency::SetType(TDataClassTypes::DependencyType type) {
  std::lock_guard<std::mutex> lock(fLock);
  fType = type;
}

// ---------------------------------------------------------------------------------------------
// TDataClassDependencies

TDataClassDependencies::TDataClassDependencies(const std::string& dataClassName) : fDataClassName(dataClassName) {}

TDataClassDependencies::~TDataClassDependencies() = default;

int32_t TDataClassDependencies::Count() { return fList.GetCount(); }

TRef<IDataClassDependency> TDataClassDependencies::Get(int32_t index) { return fList.Get(index); }

// Letter case is ignored. The predicate calls GetName, which takes the dependency's own lock while
// the list is being searched.
TRef<IDataClassDependency> TDataClassDependencies::GetByName(const std::string& name) {
  return fList.Find([&](const TRef<IDataClassDependency>& d) { return SameText(d->GetName(), name); });
}

TRef<IDataClassDependency> TDataClassDependencies::Add(const std::string& refDataClassName,
                                                       const std::string& fieldName, const std::string& refFieldName,
                                                       TDataClassTypes::DependencyType type) {
  // The new dependency gets this list as its owner and copies the class name from it in its
  // constructor.
  return fList.AddSelf(TRef<IDataClassDependency>(
      MakeRef<TDataClassDependency>(this, refDataClassName, fieldName, refFieldName, type).get()));
}

void TDataClassDependencies::DeleteByName(const std::string& name) {
  fList.Delete([&](const TRef<IDataClassDependency>& d) { return SameText(d->GetName(), name); });
}

// Compares the class referred to; the source class is the same for the whole list and would not
// tell the entries apart.
void TDataClassDependencies::DeleteByClassName(const std::string& className) {
  fList.Delete([&](const TRef<IDataClassDependency>& d) { return SameText(d->GetRefDataClass(), className); });
}

// Replaces the content by one dependency per row. Null data leaves the list empty, and a bad row
// raises.
void TDataClassDependencies::Init(const TRef<IData>& data) {
  fList.Clear();
  if (!data) return;
  constexpr int32_t kFirst = static_cast<int32_t>(TDataClassTypes::DependencyType::LookupDependency);
  constexpr int32_t kLast = static_cast<int32_t>(TDataClassTypes::DependencyType::DerivedClassDependency);
  for (int32_t row = 0; row < data->GetRecordsCount(); ++row) {
    const Variant typeValue = data->GetValueByName(row, "REF_TYPE");
    // The fallback lies one below the first valid type, so a value that gives no number fails the
    // range check instead of passing as a lookup dependency. The check relies on the enumeration
    // having no gaps between its first and last value.
    const int32_t type = V2Int(typeValue, kFirst - 1);
    if (type < kFirst || type > kLast) {
      // The rows already added are dropped, so that a failed read leaves no partial list behind.
      fList.Clear();
      throw EServerError(kRegistryName, "Dependencies", 0, esError,
                         "The dependency type \"" + V2Str(typeValue) + "\" of " + fDataClassName + " is none.");
    }
    Add(V2Str(data->GetValueByName(row, "REF_CLASS_NAME")), V2Str(data->GetValueByName(row, "FIELD_NAME")),
        V2Str(data->GetValueByName(row, "REF_FIELD_NAME")), static_cast<TDataClassTypes::DependencyType>(type));
  }
}

// ---------------------------------------------------------------------------------------------
// TDataClass

TDataClass::TDataClass(IksServer* server, TDataClasses* dataClasses)
    : fServer(server),
      fDataClasses(dataClasses),
      fWorkingStorages(MakeRef<TDataClassStorages>()),
      fArchiveStorages(MakeRef<TDataClassStorages>()) {}

// The normalized field list is a plain pointer with a reference taken by hand in
// GetNormalizedFields; this gives that reference back.
TDataClass::~TDataClass() { TClassFields::ReleaseAndNil(fNormalizedFields); }

std::string TDataClass::GetBaseClassName() {
  std::lock_guard<std::mutex> lock(fFieldLock);
  return fBaseClassName;
}

TRef<IDataClass> TDataClass::GetBaseClass() {
  std::lock_guard<std::mutex> lock(fFieldLock);
  return fBaseClass;
}

// Follows the base links until a class has none; a class without a base is its own root. Each step
// takes only the field lock of the class it stands on, and the counted reference keeps that class
// alive meanwhile.
TRef<IDataClass> TDataClass::GetRootClass() {
  TRef<IDataClass> root(this);
  while (TRef<IDataClass> base = root->GetBaseClass()) root = base;
  return root;
}

// Takes the log class named in the definition, or the default one when none is named or the named
// one is not registered. The result is cached until DropLinks clears it. When neither is found the
// null result does not count as cached, and the next call searches again.
TRef<IDataClass> TDataClass::GetLogClass() {
  std::lock_guard<std::recursive_mutex> load(fSync);
  {
    std::lock_guard<std::mutex> lock(fFieldLock);
    if (fLogClass) return fLogClass;
  }
  // Done without the field lock: GetDefinition and FindClass take it themselves, and this mutex
  // cannot be locked twice by one thread.
  const std::string named = GetDefinition()->GetLogClass();
  TRef<IDataClass> log = named.empty() ? TRef<IDataClass>() : FindClass(named);
  if (!log) log = FindClass(kDefaultLogClassName);
  std::lock_guard<std::mutex> lock(fFieldLock);
  fLogClass = log;
  return fLogClass;
}

std::string TDataClass::GetID() {
  std::lock_guard<std::mutex> lock(fFieldLock);
  return fID;
}

std::string TDataClass::GetName() {
  std::lock_guard<std::mutex> lock(fFieldLock);
  return fName;
}

// Compares in place under the lock, which spares the registry's searches a string copy per class.
bool TDataClass::HasID(std::string_view id) const {
  std::lock_guard<std::mutex> lock(fFieldLock);
  return fID == id;
}

// Letter case is ignored, unlike in HasID.
bool TDataClass::HasName(std::string_view name) const {
  std::lock_guard<std::mutex> lock(fFieldLock);
  return SameText(fName, name);
}

std::string TDataClass::GetLabel() {
  std::lock_guard<std::mutex> lock(fFieldLock);
  return fDisplayLabel;
}

std::string TDataClass::GetJSName() { NotOnTheServer("DataClass.JSName not implemented on the server side"); }
std::string TDataClass::GetDescription() { NotOnTheServer("DataClass.Description not implemented on the server side"); }
std::string TDataClass::GetCategory() { NotOnTheServer("DataClass.Category not implemented on the server side"); }
std::string TDataClass::GetIconName() { NotOnTheServer("TDataClass.IconName cannot be used on the server side."); }
TRef<IIcon> TDataClass::GetIcon() { NotOnTheServer("TDataClass.Icon cannot be used on the server side."); }
std::string TDataClass::GetAttributesLayoutCode() {
  NotOnTheServer("DataClass.AttributesLayoutCode not implemented on the server side");
}
std::string TDataClass::GetScript() { NotOnTheServer("DataClass.Script not implemented on the server side"); }

bool TDataClass::CheckRightSilent(const std::string&, bool) {
  NotOnTheServer("DataClass.CheckRight cannot be used on the server side");
}
bool TDataClass::CheckRight(const std::string&, bool) {
  NotOnTheServer("DataClass.CheckRight cannot be used on the server side");
}
bool TDataClass::CheckAnyRight(const std::vector<std::string>&, bool) {
  NotOnTheServer("DataClass.CheckRight cannot be used on the server side");
}

// Reads the stored definition through the root session on first use and caches it. The returned
// pointer belongs to the class and is good only until LoadDefinition puts another in its place.
TClassDefinition* TDataClass::GetDefinition() {
  std::lock_guard<std::recursive_mutex> load(fSync);
  // Also answers a nested call made by the same thread during the read: the recursive lock lets it
  // in, and it gets the still empty definition instead of starting a second read.
  if (fDefinition) return fDefinition.get();
  // The empty definition stands while the metadata is read, so that the read may ask for it; it
  // carries the class's name, as a stored one does, for the field lists made from it.
  fDefinition = std::make_unique<TClassDefinition>();
  fDefinition->SetName(GetName());
  try {
    TRef<IServerSession> root = fServer ? fServer->GetSession() : TRef<IServerSession>();
    if (!root)
      throw EServerError(kClassName, "GetDefinition", 0, esError,
                         "The definition of " + GetName() + " cannot be read: the node has no root session.");
    TRef<IClassMetadatas> metadata = root->DataClassGetMetadata(root->AcquireTransaction(), TRef<IDataClass>(this), 0);
    // Without stored metadata the named but empty definition stays and counts as loaded.
    if (metadata && metadata->Count() > 0) fDefinition->FromString(metadata->Get(0)->GetDefinition());
    InitLookupDataClasses(fDefinition->GetFields());
  } catch (...) {
    // A failed read is tried again by the next call instead of leaving the class without fields.
    fDefinition.reset();
    throw;
  }
  return fDefinition.get();
}

// Asks without starting a read, which GetDefinition would do. LoadDefinitions uses it to leave
// loaded classes alone.
bool TDataClass::DefinitionLoaded() {
  std::lock_guard<std::recursive_mutex> load(fSync);
  return fDefinition != nullptr;
}

TClassFields* TDataClass::GetFields() { return GetDefinition()->GetFields(); }

// Built from the class's fields on first use and kept until ResetNormalizedFields or a new
// definition drops it, so callers should not hold the plain pointer across such a change.
TClassFields* TDataClass::GetNormalizedFields() {
  std::lock_guard<std::recursive_mutex> load(fSync);
  if (!fNormalizedFields) {
    TClassFields* fields = CreateNormalizedFields(TRef<IDataClass>(this), true);
    // The reference is taken before the pointer is stored; it is the one that ReleaseAndNil later
    // gives up.
    fields->__AddRef();
    fNormalizedFields = fields;
  }
  return fNormalizedFields;
}

void TDataClass::ResetNormalizedFields() {
  std::lock_guard<std::recursive_mutex> load(fSync);
  TClassFields::ReleaseAndNil(fNormalizedFields);
}

// Shared by both directions of dependency: list is the member that caches the wanted one, and
// relation tells the service which one to read.
TRef<IDataClassDependencies> TDataClass::Dependencies(TRef<TDataClassDependencies>& list,
                                                      TDataClassTypes::DependencyRelation relation) {
  std::lock_guard<std::recursive_mutex> load(fSync);
  if (list) return TRef<IDataClassDependencies>(list.get());
  TRef<TDataClassDependencies> made = MakeRef<TDataClassDependencies>(GetName());
  TRef<IServerSession> root = fServer ? fServer->GetSession() : TRef<IServerSession>();
  if (!root)
    throw EServerError(kClassName, "Dependencies", 0, esError,
                       "The dependencies of " + GetName() + " cannot be read: the node has no root session.");
  made->Init(root->Service()->New()->DataClassService()->DataClassDependencysRead(root->AcquireTransaction(),
                                                                                  TRef<IDataClass>(this), relation));
  // Stored only after Init has succeeded, so a failed read leaves the member null and the next
  // call tries again.
  list = made;
  return TRef<IDataClassDependencies>(list.get());
}

TRef<IDataClassDependencies> TDataClass::GetClassesDependOnMe() {
  return Dependencies(fClassesDependOnMe, TDataClassTypes::DependencyRelation::ClassesDependOnMe);
}

TRef<IDataClassDependencies> TDataClass::GetIDependOnClasses() {
  return Dependencies(fIDependOnClasses, TDataClassTypes::DependencyRelation::IDependOnClasses);
}

// The first working storage, remembered at the first successful call. Later changes of the working
// list do not alter the answer. An empty list gives null and is not remembered, so a storage
// attached afterwards is still found.
TRef<IStorage> TDataClass::GetPrimaryStorage() {
  {
    std::lock_guard<std::mutex> lock(fFieldLock);
    if (fPrimaryStorage) return fPrimaryStorage;
  }
  const std::vector<TRef<IStorage>> working = fWorkingStorages->ToArray();
  if (working.empty()) return {};
  std::lock_guard<std::mutex> lock(fFieldLock);
  // Checked again because another thread may have set it while the lock was free; all callers then
  // get the same storage.
  if (!fPrimaryStorage) fPrimaryStorage = working.front();
  return fPrimaryStorage;
}

TRef<IStorages> TDataClass::GetWorkingStorages() { return TRef<IStorages>(fWorkingStorages.get()); }

TRef<IStorages> TDataClass::GetArchiveStorages() { return TRef<IStorages>(fArchiveStorages.get()); }

// The result follows the order of the names. Names that match no storage are left out, so it can
// be shorter than the input.
TRef<IStorages> TDataClass::GetStoragesByNames(const std::vector<std::string>& names) {
  TRef<TDataClassStorages> result = MakeRef<TDataClassStorages>();
  for (const std::string& name : names)
    if (TRef<IStorage> storage = GetStorageByName(name)) result->Append(storage);
  return TRef<IStorages>(result.get());
}

// Working storages are searched first, so one of them wins over an archive storage of the same
// name.
TRef<IStorage> TDataClass::GetStorageByName(const std::string& name) {
  if (TRef<IStorage> working = fWorkingStorages->GetByName(name)) return working;
  return fArchiveStorages->GetByName(name);
}

// The prefix test is exact: "SYS$CLASS" is a system class, "sys$class" is not, although lookups by
// name ignore letter case.
bool TDataClass::IsSystemClass() {
  const std::string name = GetName();
  return name.starts_with("SYS$") || name.starts_with("LOG$");
}

// Rights listed in the definition come first. Only when it has none is a set made from the class
// itself, once, and kept until ResetAvailableRights.
TRightInfos* TDataClass::AvailableRights() {
  std::lock_guard<std::recursive_mutex> load(fSync);
  TClassDefinition* definition = GetDefinition();
  if (definition->GetRights()->Count() > 0) return definition->GetRights();
  if (!fRightInfos) {
    // Filled through a local reference, so that an exception in Init leaves nothing half made in
    // the cache.
    TRef<TRightInfos> rights = MakeRef<TRightInfos>();
    rights->Init(TRef<IDataClass>(this));
    fRightInfos = rights;
  }
  return fRightInfos.get();
}

void TDataClass::ResetAvailableRights() {
  std::lock_guard<std::recursive_mutex> load(fSync);
  fRightInfos = nullptr;
}

void TDataClass::SetName(const std::string& name) {
  std::lock_guard<std::mutex> lock(fFieldLock);
  fName = name;
}

// The registry pointer is copied and the lock released before the search, because GetByName takes
// the field lock of the classes it compares, this one included. After DetachRegistry the answer is
// null.
TRef<IDataClass> TDataClass::FindClass(const std::string& name) {
  TDataClasses* registry;
  {
    std::lock_guard<std::mutex> lock(fFieldLock);
    registry = fDataClasses;
  }
  return registry ? registry->GetByName(name) : TRef<IDataClass>();
}

// Links lookup fields to the class objects they name; an unknown name links to null. It descends
// into the lookup's own field list, since those fields can be lookups too, but not into the fields
// of the class found.
void TDataClass::InitLookupDataClasses(TClassFields* fields) {
  if (!fields) return;
  for (int32_t i = 0; i < fields->Count(); ++i) {
    TClassField* field = fields->Get(i);
    if (!field->IsLookup()) continue;
    TClassFieldLookupDefinition* lookup = field->GetLookUp();
    if (!lookup) continue;
    lookup->SetDataClassObject(FindClass(lookup->GetDataClass()).get());
    InitLookupDataClasses(lookup->GetFields());
  }
}

// Sets the describing values together under one lock, so that no reader sees them half changed. A
// base that is not registered yet stays null here, with its name kept for ResolveBaseClass.
void TDataClass::Assign(const std::string& id, const std::string& baseClassName, const std::string& className,
                        const std::string& label, int32_t flags) {
  // The base is looked up first: the field lock is a leaf. A class named as its own base gets
  // none, or the walk to the root class would never end.
  TRef<IDataClass> base = baseClassName.empty() ? TRef<IDataClass>() : FindClass(baseClassName);
  // The cast makes both sides pointers to the same interface part of the object, so the comparison
  // is one of identity.
  if (base.get() == static_cast<IDataClass*>(this)) base = nullptr;
  std::lock_guard<std::mutex> lock(fFieldLock);
  fID = id;
  fBaseClassName = baseClassName;
  fBaseClass = base;
  fName = className;
  fDisplayLabel = label;
  fFlags.store(flags);
}

// Repeats the search of Assign by the stored name once more classes are registered, with the same
// rule against a class being its own base.
void TDataClass::ResolveBaseClass() {
  const std::string name = GetBaseClassName();
  TRef<IDataClass> base = name.empty() ? TRef<IDataClass>() : FindClass(name);
  if (base.get() == static_cast<IDataClass*>(this)) base = nullptr;
  std::lock_guard<std::mutex> lock(fFieldLock);
  fBaseClass = base;
}

// With whenLoaded set, a class that has not read its definition yet is left alone, as its first
// use will read the stored one. Without it the definition is loaded in any case, as for a new
// class.
void TDataClass::LoadDefinition(TStream& definition, bool whenLoaded) {
  std::lock_guard<std::recursive_mutex> load(fSync);
  if (whenLoaded && !fDefinition) return;
  auto read = std::make_unique<TClassDefinition>();
  // The stream may have been read before, so it is taken from its start.
  definition.SetPosition(0);
  read->LoadFromStream(definition);
  // Only a definition read whole replaces the one the class had.
  fDefinition = std::move(read);
  // The normalized list was made from the old fields and would be out of date; the next request
  // builds it anew.
  TClassFields::ReleaseAndNil(fNormalizedFields);
  InitLookupDataClasses(fDefinition->GetFields());
}

// Clears the base and log links that point at one of the given classes. An empty list means all
// links, so a caller that removed nothing must not call it.
void TDataClass::DropLinks(const std::vector<TDataClass*>& removed) {
  auto gone = [&](const TRef<IDataClass>& link) {
    if (!link) return false;
    if (removed.empty()) return true;
    // A link to another implementation of the interface casts to null and does not match the
    // classes listed.
    return std::find(removed.begin(), removed.end(), dynamic_cast<TDataClass*>(link.get())) != removed.end();
  };
  TRef<IDataClass> base, log;  // released after the lock
  std::lock_guard<std::mutex> lock(fFieldLock);
  if (gone(fBaseClass)) base = std::move(fBaseClass);
  if (gone(fLogClass)) log = std::move(fLogClass);
}

// Called when the registry goes: a class still held elsewhere then finds no other classes instead
// of following a dangling pointer.
void TDataClass::DetachRegistry() {
  std::lock_guard<std::mutex> lock(fFieldLock);
  fDataClasses = nullptr;
}

// ---------------------------------------------------------------------------------------------
// TDataClasses

TDataClasses::TDataClasses(IksServer* server) : fServer(server) {}

TDataClasses::~TDataClasses() {
  // Base and log classes may point at each other: the links go first, so that the classes go
  // with the registry.
  std::vector<TRef<TDataClass>> all = fList.ToArray();
  // Deleted classes are kept in fRemoved with links of their own, so they need the same treatment
  // as the registered ones.
  all.insert(all.end(), fRemoved.begin(), fRemoved.end());
  for (const TRef<TDataClass>& c : all) {
    c->DetachRegistry();
    c->DropLinks({});
  }
}

int32_t TDataClasses::Count() { return fList.GetCount(); }

TRef<IDataClass> TDataClasses::Get(int32_t index) {
  TSmartPointer<TDataClass> item = fList.Get(index);
  return TRef<IDataClass>(item.get());
}

TRef<IDataClass> TDataClasses::GetByID(const std::string& id) {
  TSmartPointer<TDataClass> found = fList.Find([&](TDataClass* c) { return c->HasID(id); });
  return TRef<IDataClass>(found.get());
}

// The comparison ignores letter case and takes a class's field lock while the list is searched.
// Code that holds a field lock must therefore not call this.
TRef<IDataClass> TDataClasses::GetByName(const std::string& name) {
  TSmartPointer<TDataClass> found = fList.Find([&](TDataClass* c) { return c->HasName(name); });
  return TRef<IDataClass>(found.get());
}

// The result is that of TryRead and does not say whether the class exists. found is cleared first,
// so it stays null both when the list was not read and when no name matched.
bool TDataClasses::TryGetByName(const std::string& name, TRef<IDataClass>& found) {
  found = nullptr;
  return fList.TryRead(
      [&](const auto& list) { found = TRef<IDataClass>(list.Find([&](TDataClass* c) { return c->HasName(name); })); });
}

// Makes, fills and registers a class under the registry's lock. An exception on the way leaves it
// unregistered. The plain pointer returned lives by the registry's reference, as the local one
// ends here.
TDataClass* TDataClasses::InternalAdd(const std::string& id, const std::string& baseClassName,
                                      const std::string& className, const std::string& label, int32_t flags,
                                      TStream* definition) {
  fList.Lock(false);
  TRef<TDataClass> made;
  try {
    made = MakeRef<TDataClass>(fServer, this);
    // The count before the addition is the new class's position; the lock held since the start
    // keeps it so until Add.
    made->SetIndex(fList.GetCount());
    made->Assign(id, baseClassName, className, label, flags);
    // Nobody sees the new class yet, so its load lock may be taken under the registry's lock.
    if (definition) made->LoadDefinition(*definition, false);
    fList.Add(made.get());
  } catch (...) {
    fList.Unlock(false);
    throw;
  }
  fList.Unlock(false);
  return made.get();
}

TRef<IDataClass> TDataClasses::Add(const std::string& id, const std::string& baseClassName,
                                   const std::string& className, const std::string& label, int32_t flags,
                                   TStream* definition) {
  return TRef<IDataClass>(InternalAdd(id, baseClassName, className, label, flags, definition));
}

// Changes an existing class in place, so references to it stay good. An unknown identifier gives
// null and adds nothing.
TRef<IDataClass> TDataClasses::Edit(const std::string& id, const std::string& baseClassName,
                                    const std::string& className, const std::string& label, int32_t flags,
                                    TStream* definition) {
  // Found under the registry's lock, changed after it: a class's load lock is never taken while
  // the registry's lock is held.
  TSmartPointer<TDataClass> found = fList.Find([&](TDataClass* c) { return c->GetID() == id; });
  TRef<TDataClass> dataClass(found.get());
  if (!dataClass) return {};
  dataClass->Assign(id, baseClassName, className, label, flags);
  // The set of rights made from the class may no longer fit its new values; the next request makes
  // it again.
  dataClass->ResetAvailableRights();
  // The new definition replaces only one that was already read; otherwise the first use reads it
  // from the database.
  if (definition) dataClass->LoadDefinition(*definition, true);
  return TRef<IDataClass>(dataClass.get());
}

// Takes the classes with this identifier out of the list, renumbers the rest and clears links to
// the removed ones. An unknown identifier changes nothing.
void TDataClasses::Delete(const std::string& id) {
  std::vector<TRef<TDataClass>> removed;
  fList.Lock(false);
  try {
    std::vector<TDataClass*>& items = fList.List();
    // References are taken before the removal, so that the objects outlive it for the comparison
    // of links.
    for (TDataClass* c : items)
      if (c->GetID() == id) removed.emplace_back(c);
    fList.Delete([&](TDataClass* const& c) { return c->GetID() == id; });
    // An index is the position in the list: when the class at 1 of three goes, the one at 2
    // becomes 1.
    for (int32_t i = 0; i < fList.GetCount(); ++i) fList.GetObject(i)->SetIndex(i);
    std::vector<TDataClass*> gone;
    for (const TRef<TDataClass>& c : removed) gone.push_back(c.get());
    // The test is needed because DropLinks takes an empty list as an order to clear all links.
    if (!gone.empty())
      for (int32_t i = 0; i < fList.GetCount(); ++i) fList.GetObject(i)->DropLinks(gone);
  } catch (...) {
    fList.Unlock(false);
    throw;
  }
  fList.Unlock(false);
  std::lock_guard<std::mutex> lock(fRemovedLock);
  // Removed classes live on until the registry goes, so plain pointers handed out earlier do not
  // dangle.
  fRemoved.insert(fRemoved.end(), removed.begin(), removed.end());
}

// Needed after a batch of additions, because a row can name a base that comes in a later row.
void TDataClasses::ResolveBaseClasses() {
  for (const TRef<TDataClass>& c : fList.ToArray()) c->ResolveBaseClass();
}

// Registers a class whose definition comes from a file in the application folder, not from the
// database, which cannot be read without it.
void TDataClasses::AddBootstrapClass(const std::string& id, const std::string& baseClassName,
                                     const std::string& className, int32_t flags, const std::string& fileName,
                                     const std::string& selectSQL) {
  TFileStream file(Environment().ApplicationDir() + fileName, fmOpenRead);
  TDataClass* dataClass = InternalAdd(id, baseClassName, className, "", flags, &file);
  // InternalAdd has already loaded the definition from the file, so GetDefinition returns it
  // without a read.
  dataClass->GetDefinition()->GetSQL()->SetSelect(selectSQL);
  if (TRef<IStorage> system = fServer->GetSystemStorage()) dataClass->GetWorkingStorages()->Append(system);
}

// The registry's lock is held from the first addition to the last link, so other threads do not
// see the list half filled. The nested calls take the same lock again on this thread.
void TDataClasses::Init() {
  fList.Lock(false);
  try {
    Log()->LogOperation("Loading data classes...");
    // The classes without which no class can be read.
    AddBootstrapClass(kDataClassSysDataID, "", kDataClassSysDataName, kSysDataFlags, "$data.def",
                      "select * from SYS$DATA as DATA");
    AddBootstrapClass(kDataClassSysClassID, kDataClassSysDataName, kDataClassSysClassName, kSysClassFlags, "$class.def",
                      "select * from SYS$DATA DATA inner join SYS$CLASS CLASS on (CLASS.ID = DATA.ID) left outer join "
                      "SYS$ACL ACL on (ACL.ID = CLASS.ID)");
    ResolveBaseClasses();

    TRef<IServerSession> root = fServer->GetSession();
    if (!root)
      throw EServerError(kRegistryName, "Init", 0, esError,
                         "The data classes cannot be read: the node has no root session.");
    TRef<IServiceCreatorNew> services = root->Service()->New();
    // Both reads come before the two deletions below, since they depend on the two classes from
    // the files.
    const TRef<IData> classes = services->DataClassService()->DataClassesRead(root->AcquireTransaction(), true);
    const TRef<IData> attachments = services->StorageService()->DataClassStoragesRead();

    // The stored rows contain these classes as well; left in place, the preliminary ones would be
    // found first.
    Delete(kDataClassSysDataID);
    Delete(kDataClassSysClassID);

    const TRef<IServerStorages> storages = fServer->GetStorages();
    const TRef<IStorage> system = fServer->GetSystemStorage();
    const int32_t attachmentCount = attachments ? attachments->GetRecordsCount() : 0;
    // The loop condition covers a null result, which leaves the registry without classes.
    for (int32_t row = 0; classes && row < classes->GetRecordsCount(); ++row) {
      const std::string id = V2Str(classes->GetValueByName(row, "ID"));
      const std::string name = V2Str(classes->GetValueByName(row, "NAME"));
      TDataClass* dataClass = InternalAdd(id, V2Str(classes->GetValueByName(row, "BASE")), name,
                                          V2Str(classes->GetValueByName(row, "LABEL")),
                                          V2Int(classes->GetValueByName(row, "FLAGS")), nullptr);
      for (int32_t a = 0; a < attachmentCount; ++a) {
        // The attachments are one list for all classes, so each class picks its own rows from it.
        if (V2Str(attachments->GetValueByName(a, "CLS")) != id) continue;
        TRef<IStorage> storage = storages ? storages->GetByID(V2Str(attachments->GetValueByName(a, "ID"))) : nullptr;
        // An attachment to a storage the node does not know is passed over; the class is still
        // registered.
        if (!storage) continue;
        const std::string type = V2Str(attachments->GetValueByName(a, "TYP"));
        if (type == "W")
          dataClass->WorkingStorageList().Append(storage);
        else if (type == "A")
          dataClass->ArchiveStorageList().Append(storage);
      }
      // Latest start first: archives that begin in 2020 and 2023 end up as 2023, 2020. A negative
      // result puts the left one in front.
      dataClass->ArchiveStorageList().Sort([](const TRef<IStorage>& a, const TRef<IStorage>& b) {
        const TDateTime left = a->GetArchivalPeriodStart(), right = b->GetArchivalPeriodStart();
        return left > right ? -1 : (left < right ? 1 : 0);
      });
      // The class of the classes gets the system storage even when no attachment names it; the
      // search by name avoids a second entry.
      if (name == kDataClassSysClassName && system && !dataClass->GetWorkingStorages()->GetByName(system->GetName()))
        dataClass->GetWorkingStorages()->Append(system);
    }
    ResolveBaseClasses();
  } catch (...) {
    fList.Unlock(false);
    throw;
  }
  fList.Unlock(false);
  // Called after the unlock, because it takes the load locks of classes that other threads can
  // already see, and these are never taken under the registry's lock.
  LoadDefinitions();
}

void TDataClasses::LoadDefinitions() {
  // Every definition is read now, in one read, and not on first use: a first use may come inside
  // a transaction that holds the write lock of the system storage (SQLite's), which the read of
  // the definition on a transaction of its own would then wait for until it timed out.
  // A database without the class of the classes (a creation's first steps) has none stored.
  if (!GetByName(kDataClassSysClassName)) return;
  TRef<IServerSession> root = fServer->GetSession();
  // No class is given, which asks for the metadata of all of them at once.
  TRef<IClassMetadatas> metadata = root->DataClassGetMetadata(root->AcquireTransaction(), nullptr, 0);
  for (int32_t i = 0, n = metadata ? metadata->Count() : 0; i < n; ++i) {
    const TClassMetadata* item = metadata->Get(i);
    TSmartPointer<TDataClass> found = fList.Find([&](TDataClass* c) { return c->GetID() == item->GetID(); });
    // Skips metadata without a registered class, and classes that already have a definition. One
    // whose stored text is empty is left to GetDefinition on first use.
    if (!found.get() || found->DefinitionLoaded() || item->GetDefinition().empty()) continue;
    TStringStream text(item->GetDefinition());
    // The flag must be false here: these classes have no definition yet, and with true the call
    // would return without loading.
    found->LoadDefinition(text, false);
  }
}

}  // namespace kestrova
