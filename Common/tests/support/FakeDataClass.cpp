// FakeDataClass.cpp - the data-class fake.
#include "FakeDataClass.h"

#include <iterator>

#include "Common.ClassUtils.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

TFakeDataClass::TFakeDataClass(const std::string& name, const std::string& label, int32_t flags)
    : Label(label), Flags(flags), fName(name), fDefinition(std::make_unique<TClassDefinition>()) {
  fDefinition->SetName(name);
}

// The normalized fields are held by a plain pointer, so nothing lets go of them automatically;
// this gives back the reference taken in GetNormalizedFields.
TFakeDataClass::~TFakeDataClass() { TClassFields::ReleaseAndNil(fNormalizedFields); }

TClassField* TFakeDataClass::AddField(TClassFields& fields, const std::string& name, TDataClassField::DataType dataType) {
  TClassField* field = fields.Add();
  field->SetName(name);
  field->SetDataType(dataType);
  return field;
}

TClassField* TFakeDataClass::AddLookup(TClassFields& fields, const std::string& name, const TRef<IDataClass>& lookedUp,
                                       const std::string& keyField) {
  TClassField* field = AddField(fields, name, TDataClassField::DataType::dtFixString);
  field->SetKind(TDataClassField::Kind::LookUp);
  TClassFieldLookupDefinition* lookup = field->GetLookUp();
  lookup->SetDataClass(lookedUp->GetName());
  lookup->SetKeyField(keyField);
  // Only a plain pointer is stored, so the caller must keep lookedUp alive for as long as the
  // lookup is used.
  lookup->SetDataClassObject(lookedUp.get());
  return field;
}

void TFakeDataClass::SetBaseClass(const TRef<IDataClass>& base) {
  fBaseClass = base;
  // A null base clears the name too, so the two getters stay in step.
  fBaseClassName = base ? base->GetName() : std::string();
}

// Call this after changing the definition once either cache has been built; pointers obtained from
// those getters earlier must not be used afterwards.
void TFakeDataClass::Reset() {
  TClassFields::ReleaseAndNil(fNormalizedFields);
  fAvailableRights = nullptr;
}

TRef<IDataClass> TFakeDataClass::GetRootClass() {
  // Climbs until a class has no base, so a class without one is its own root. The chain must not
  // loop back, or this would not end.
  TRef<IDataClass> root(this);
  while (TRef<IDataClass> base = root->GetBaseClass()) root = base;
  return root;
}

TClassFields* TFakeDataClass::GetNormalizedFields() {
  if (!fNormalizedFields) {
    fNormalizedFields = CreateNormalizedFields(TRef<IDataClass>(this), true);
    fNormalizedFields->__AddRef();
  }
  return fNormalizedFields;
}

TRef<IStorages> TFakeDataClass::GetStoragesByNames(const std::vector<std::string>&) { return {}; }

TRef<IStorage> TFakeDataClass::GetStorageByName(const std::string& name) {
  // A list that was not set is skipped, and a name present in both lists resolves to the working
  // storage.
  for (const TRef<IStorages>& list : {WorkingStorages, ArchiveStorages})
    if (TRef<IStorage> found = list ? list->GetByName(name) : nullptr) return found;
  return {};
}

bool TFakeDataClass::IsSystemClass() {
  // Searching backwards from position 0 can match only at the start: "SYS$A" gives 0, while
  // "MYSYS$A" gives npos.
  return fName.rfind("SYS$", 0) == 0 || fName.rfind("LOG$", 0) == 0;
}

void TFakeDataClass::Save() { throw ENotImplemented("TFakeDataClass.Save is not faked"); }

bool TFakeDataClass::CheckRightSilent(const std::string& right, bool ignoreUnknownRights) {
  if (Granted.Have(right)) return true;
  // A right that is available but not granted is refused even with ignoreUnknownRights; only one
  // missing from AvailableRights passes.
  return ignoreUnknownRights && !AvailableRights()->GetByRight(right);
}

bool TFakeDataClass::CheckRight(const std::string& right, bool ignoreUnknownRights) {
  if (!CheckRightSilent(right, ignoreUnknownRights))
    throw Exception("Right \"" + right + "\" on " + fName + " is refused");
  return true;
}

bool TFakeDataClass::CheckAnyRight(const std::vector<std::string>& rights, bool ignoreUnknownRights) {
  for (const std::string& right : rights)
    if (CheckRightSilent(right, ignoreUnknownRights)) return true;
  // An empty list of rights also ends here, since the loop has nothing to accept.
  throw Exception("None of the rights on " + fName + " is granted");
}

int32_t TFakeDataClass::SystemFieldIndex(TSystemField field) {
  static const char* const kColumns[] = {"",    "ID",    "CLS",   "FLAGS", "STATUS", "CUSR",  "OUSR",
                                         "MUSR", "CDAT",  "MDAT",  "RHASH", "ACSSTAT", "ACSDAT", "VER",
                                         "VERC", "VERD",  "WVER",  "WVERC", "WVERD",  "MAJOR", "MINOR"};
  // This checks the number of names, not their order, which must follow TSystemField because the
  // enum value is the index.
  static_assert(std::size(kColumns) == static_cast<size_t>(TSystemField::Count_));
  TClassFields* fields = GetNormalizedFields();
  if (field == TSystemField::Caption) return fields->IndexOfCaptionField();
  if (field == TSystemField::Hash && !RecordIntegrity) return -1;
  // Count_ equals the table's size, 21, so using it as an index would read past the last name.
  if (field == TSystemField::Count_) return -1;
  return fields->IndexOfName(kColumns[static_cast<size_t>(field)]);
}

TRightInfos* TFakeDataClass::AvailableRights() {
  if (!fAvailableRights) {
    TRef<TRightInfos> rights = MakeRef<TRightInfos>();
    if (fDefinition->GetRights()->Count() > 0) rights->Assign(fDefinition->GetRights());
    else rights->Init(TRef<IDataClass>(this));
    // Stored only once filled, so an exception above leaves the cache empty and the next call
    // tries again.
    fAvailableRights = rights;
  }
  return fAvailableRights.get();
}

}  // namespace kestrova
