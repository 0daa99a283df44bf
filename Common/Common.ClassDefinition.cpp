// Common.ClassDefinition.cpp - SQL texts, class definitions, persisted data classes and class
// metadata lists.
#include "Common.ClassDefinition.h"

#include <utility>

#include "Common.Rtl.StringList.h"
#include "Common.Utils.Files.h"

namespace kestrova {

namespace {

// Read and write sets for the same data must agree on the format flag: definitions and persisted
// classes travel as XML, metadata as JSON. The write sets add soIgnoreDefaults and
// soIgnoreEmptyValues, which shorten the output by leaving values out.
constexpr TSerializationOptions kDefinitionReadOptions = soXML;
constexpr TSerializationOptions kDefinitionWriteOptions = soIgnoreDefaults | soIgnoreEmptyValues | soXML;
constexpr TSerializationOptions kPersistenceWriteOptions = soPreferText | soIgnoreDefaults | soIgnoreEmptyValues | soXML;
constexpr TSerializationOptions kPersistenceReadOptions = soPreferText | soXML;
constexpr TSerializationOptions kMetadataWriteOptions = soPreferText | soIgnoreDefaults | soIgnoreEmptyValues | soJSON;
constexpr TSerializationOptions kMetadataReadOptions = soPreferText | soJSON;

// The position of the first occurrence of what in text, ASCII letter case ignored, or npos.
size_t FindText(std::string_view text, std::string_view what) {
  // Compares what with each window of text from the left, so the first match wins. "ix_order_" is
  // found in "IX_Order_Date" at 0; an empty what also matches at 0.
  if (what.size() > text.size()) return std::string_view::npos;
  for (size_t i = 0; i + what.size() <= text.size(); ++i)
    if (SameText(text.substr(i, what.size()), what)) return i;
  return std::string_view::npos;
}

std::string RemoveAll(std::string text, std::string_view what) {
  // The search resumes at the erase position because the rest of the text has moved down to it.
  // "SYS$USER" without "SYS$" gives "USER". what must not be empty: find would match it at the
  // same place forever.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TClassDefinitionSQLs

KS_PUBLISH(TClassDefinitionSQLs, p) {
  p.Prop("Select", &TClassDefinitionSQLs::fSelect);
  p.Prop("Insert", &TClassDefinitionSQLs::fInsert);
  p.Prop("Update", &TClassDefinitionSQLs::fUpdate);
  p.Prop("Delete", &TClassDefinitionSQLs::fDelete);
}

TClassDefinitionSQLs::~TClassDefinitionSQLs() = default;

void TClassDefinitionSQLs::Clear() {
  fSelect.clear();
  fInsert.clear();
  fUpdate.clear();
  fDelete.clear();
}

void TClassDefinitionSQLs::Assign(TPersistent* source) {
  // The cast gives nullptr both for a null source and for an object of another class; the base
  // class decides what happens then.
  auto* other = dynamic_cast<TClassDefinitionSQLs*>(source);
  if (!other) {
    TKSPersistent::Assign(source);
    return;
  }
  fSelect = other->fSelect;
  fInsert = other->fInsert;
  fUpdate = other->fUpdate;
  fDelete = other->fDelete;
}

// ---------------------------------------------------------------------------------------------
// TClassDefinition

KS_PUBLISH(TClassDefinition, p) {
  using C = TClassDefinition;
  p.Prop("category", &C::fCategory);
  // Reading the name goes through SetName, so the field list receives it as its data class too.
  p.Prop("name", &C::GetName, &C::SetName);
  p.Prop("jsName", &C::fJavaScriptName);
  // Registered with a getter only: the nested object is filled in place and its pointer cannot be
  // replaced through the property.
  p.Prop("fields", &C::GetFields);
  p.Prop("indices", &C::GetIndices);
  p.Prop("sql", &C::GetSQL);
  p.Prop("accessMonitoringPeriod", &C::fAccessMonitoringPeriod).Default(0);
  p.Prop("rights", &C::GetRights);
  p.Prop("rightsAdditional", &C::GetRightsAdditional);
  p.Prop("editorApp", &C::fEditorApp);
  p.Prop("searchApp", &C::fSearchApp);
  p.Prop("logClass", &C::fLogClass);
}

// Fields, indices and SQL texts get this definition as their owner and are freed with it. The two
// rights lists are counted references, so another holder can keep them alive longer.
TClassDefinition::TClassDefinition()
    : fFields(std::make_unique<TClassFields>(this)),
      fIndices(std::make_unique<TClassIndices>(this)),
      fSQL(std::make_unique<TClassDefinitionSQLs>(this)),
      fRights(MakeRef<TRightInfos>()),
      fRightsAdditional(MakeRef<TRightInfos>()) {}

// Members are destroyed after this body, so the flag is already set while the nested lists go
// away.
TClassDefinition::~TClassDefinition() { fDestroying = true; }

void TClassDefinition::SetName(const std::string& name) {
  // An unchanged name also skips the SetDataClass call at the end.
  if (name == fName) return;
  // Index names read from storage are already final, so loading must not rewrite them.
  if (!IsLoading()) {
    // With the name "SYS$USER" the old prefix is "IX_USER_"; renaming to "CLIENT" turns
    // "IX_USER_NAME" into "IX_CLIENT_NAME". A definition without a name yet has the old prefix
    // "IX__".
    const std::string oldPrefix = "IX_" + RemoveAll(fName, "SYS$") + "_";
    const std::string newPrefix = "IX_" + name + "_";
    for (TClassIndex* index : *fIndices) {
      std::string indexName = index->GetName();
      const size_t at = FindText(indexName, oldPrefix);
      // An index with a name of its own, without the old prefix, keeps it.
      if (at == std::string::npos) continue;
      indexName.replace(at, oldPrefix.size(), newPrefix);
      index->SetName(indexName);
    }
  }
  fName = name;
  fFields->SetDataClass(name);
}

// The fields, indices, rights, script name, applications, log class and modified flag stay. The
// name is emptied directly, not through SetName, so index names and the data class of the field
// list stay too; a later SetName then looks for "IX__", not for the former prefix.
void TClassDefinition::Clear() {
  fName.clear();
  fCategory.clear();
  fAccessMonitoringPeriod = 0;
  fSQL->Clear();
}

void TClassDefinition::Assign(TPersistent* source) {
  auto* other = dynamic_cast<TClassDefinition*>(source);
  if (!other) {
    TKSPersistent::Assign(source);
    return;
  }
  // Stops self-assignment before the nested lists would be assigned from themselves.
  if (other == this) return;
  // Set directly because the indices are taken over below with their names; SetName would first
  // rename the indices about to be replaced.
  fName = other->fName;
  fCategory = other->fCategory;
  fJavaScriptName = other->fJavaScriptName;
  fFields->Assign(other->fFields.get());
  fIndices->Assign(other->fIndices.get());
  fSQL->Assign(other->fSQL.get());
  // The contents are assigned into the list already held, so the two definitions do not share one
  // object and pointers from GetRights stay valid.
  fRights->Assign(other->fRights.get());
  fRightsAdditional->Assign(other->fRightsAdditional.get());
  fAccessMonitoringPeriod = other->fAccessMonitoringPeriod;
  fEditorApp = other->fEditorApp;
  fSearchApp = other->fSearchApp;
  fLogClass = other->fLogClass;
  fIsModified = other->fIsModified;
}

std::vector<TDataClassDependence> TClassDefinition::Dependences() const {
  std::vector<TDataClassDependence> dependences;
  for (TClassField* field : *fFields) {
    // GetLookUp creates a missing lookup object for a field of kind LookUp, so past this test the
    // pointer can be used without a null check.
    if (!field->IsLookup()) continue;
    TClassFieldLookupDefinition* lookup = field->GetLookUp();
    TDataClassDependence& d = dependences.emplace_back();
    // Only the exact text "master" counts; "search", "list" and anything else give a plain lookup.
    // A "master" field CLIENT_ID into class CLIENT with key ID yields MasterDetailDependency,
    // "CLIENT_ID", "CLIENT", "ID".
    d.Type = lookup->GetType() == "master" ? TDataClassTypes::DependencyType::MasterDetailDependency
                                           : TDataClassTypes::DependencyType::LookupDependency;
    d.SrcField = field->GetName();
    d.RefClass = lookup->GetDataClass();
    d.RefField = lookup->GetKeyField();
  }
  return dependences;
}

void TClassDefinition::LoadFromStream(TStream& stream) { TKSPersistent::LoadFromStream(stream, kDefinitionReadOptions); }

void TClassDefinition::LoadFromFile(const std::string& path) { TKSPersistent::LoadFromFile(path, kDefinitionReadOptions); }

void TClassDefinition::SaveToStream(TStream& stream) { TKSPersistent::SaveToStream(stream, kDefinitionWriteOptions); }

void TClassDefinition::SaveToFile(const std::string& path) { TKSPersistent::SaveToFile(path, kDefinitionWriteOptions); }

std::string TClassDefinition::ToString() { return TKSPersistent::ToString(kDefinitionWriteOptions); }

void TClassDefinition::FromString(const std::string& text) { TKSPersistent::FromString(text, kDefinitionWriteOptions); }

// ---------------------------------------------------------------------------------------------
// TDataClassPersistence

KS_PUBLISH(TDataClassPersistence, p) {
  using C = TDataClassPersistence;
  p.Prop("category", &C::fCategory);
  // The record's own name, separate from the one inside the definition: setting one does not
  // change the other.
  p.Prop("name", &C::fName);
  p.Prop("jsName", &C::fJSName);
  p.Prop("base", &C::fBase);
  p.Prop("label", &C::fLabel);
  p.Prop("description", &C::fDescription);
  p.Prop("definition", &C::GetDefinition);
  p.Prop("icon", &C::fIcon);
  // With soIgnoreDefaults a flag that equals its declared default is left out of the text.
  p.Prop("hasFiles", &C::fHasFiles).Default(0);
  p.Prop("hasSecurity", &C::fHasSecurity).Default(0);
  p.Prop("hasRecordIntegrity", &C::fHasRecordIntegrity).Default(0);
  p.Prop("hasFileIntegrity", &C::fHasFileIntegrity).Default(0);
  p.Prop("hasDetails", &C::fHasDetails).Default(0);
  p.Prop("isMonitorUserAccess", &C::fIsMonitorUserAccess).Default(0);
  p.Prop("isCustomClass", &C::fIsCustomClass).Default(0);
  p.Prop("isMemoryClass", &C::fIsMemoryClass).Default(0);
  p.Prop("isCompressFiles", &C::fIsCompressFiles).Default(0);
  p.Prop("isEncryptFiles", &C::fIsEncryptFiles).Default(0);
  p.Prop("isLogChanges", &C::fIsLogChanges).Default(0);
  p.Prop("isForDeletition", &C::fIsForDeletition).Default(0);
  p.Prop("isDontCheckSQL", &C::fIsDontCheckSQL).Default(0);
  p.Prop("isUseRecycleBin", &C::fIsUseRecycleBin).Default(0);
  p.Prop("isValid", &C::fIsValid).Default(1);
}

TDataClassPersistence::TDataClassPersistence() : fDefinition(std::make_unique<TClassDefinition>()) {}

TDataClassPersistence::~TDataClassPersistence() = default;

std::string TDataClassPersistence::ToString() { return ObjectToString(this, kPersistenceWriteOptions); }

void TDataClassPersistence::FromString(const std::string& text) {
  // The definition is read as part of this object, not through its own load: it is told that it
  // is being loaded, so that its stored index names are kept.
  fDefinition->SetLoading(true);
  try {
    // Reads straight into this record, with no temporary copy to fall back on when the text is
    // bad.
    StringToObject(text, this, kPersistenceReadOptions);
  } catch (...) {
    // The loading mark must be taken back on failure as well, or later SetName calls on the
    // definition would stop renaming its indices.
    fDefinition->SetLoading(false);
    throw;
  }
  fDefinition->SetLoading(false);
}

// ---------------------------------------------------------------------------------------------
// TDataClassPersistences

TDataClassPersistences::TDataClassPersistences() = default;

TDataClassPersistences::~TDataClassPersistences() = default;

TDataClassPersistence* TDataClassPersistences::Add() { return fList.AddSelf(new TDataClassPersistence()); }

// The list frees its items, so item must come from new, have no other owner and not be in the list
// already.
TDataClassPersistence* TDataClassPersistences::Append(TDataClassPersistence* item) { return fList.AddSelf(item); }

TDataClassPersistence* TDataClassPersistences::Get(const std::string& name) const {
  // A linear search in which letter case counts; with duplicate names the earliest item is
  // returned.
  for (TDataClassPersistence* item : fList)
    if (item->GetName() == name) return item;
  return nullptr;
}

std::string TDataClassPersistences::ToString() { return ObjectToString(this, kPersistenceWriteOptions); }

void TDataClassPersistences::FromString(const std::string& text) {
  // Read into a list of its own first, so that bad text leaves this one as it was.
  TDataClassPersistences read;
  StringToObject(text, &read, kPersistenceWriteOptions);
  // The former items move into the local list and are freed with it on return, so pointers
  // obtained earlier from Get or Add become invalid.
  fList.List().swap(read.fList.List());
}

// ---------------------------------------------------------------------------------------------
// TClassMetadata, TClassMetadatas

KS_PUBLISH(TClassMetadata, p) {
  p.Prop("id", &TClassMetadata::fID);
  // Held as plain text: reading the list does not parse the definition inside it.
  p.Prop("definition", &TClassMetadata::fDefinition);
  p.Prop("layout", &TClassMetadata::fLayout);
  p.Prop("script", &TClassMetadata::fScript);
}

TClassMetadata::~TClassMetadata() = default;

// No properties of its own; the items are reached through the IListSerialization methods.
KS_PUBLISH(TClassMetadatas, p) {}

TClassMetadatas::TClassMetadatas() = default;

TClassMetadatas::~TClassMetadatas() = default;

void TClassMetadatas::FromString(const std::string& text) {
  // Read into a list of its own first, so that bad text leaves this one as it was.
  TRef<TClassMetadatas> read = MakeRef<TClassMetadatas>();
  StringToObject(text, read.get(), kMetadataReadOptions);
  // Exchanges only the items, so holders of this list keep the same object. The former items are
  // freed when the last reference to the temporary list goes.
  fList.List().swap(read->fList.List());
}

std::string TClassMetadatas::ToString() { return ObjectToString(this, kMetadataWriteOptions); }

}  // namespace kestrova
