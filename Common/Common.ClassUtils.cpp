// Common.ClassUtils.cpp - the normalized field list of a data class.
#include "Common.ClassUtils.h"

#include <memory>

#include "Common.ClassDefinition.h"
#include "Common.Resources.h"

namespace kestrova {

namespace {

using Kind = TDataClassField::Kind;
using DataType = TDataClassField::DataType;
using Visibility = TDataClassField::Visibility;

// The empty flag set, for fields that carry no visibility flag.
constexpr Visibility kNone{};
constexpr Visibility kInSearch{TDataClassField::VisibilityFlag::inSearch};

// A field appended at the end: no default, scale 0, not unique, not a caption, not overridden.
void AddVersionField(TClassFields& fields, const std::string& name, const std::string& jsName, const std::string& label,
                     DataType dataType, int32_t size, bool must, Visibility visibility, const std::string& source) {
  fields.Add(name, jsName, label, Kind::Data, dataType, Variant(), size, 0, must, false, -1, visibility, "", false,
             source, false);
}

// The caller picks kind and default value here, which AddVersionField fixes; in return these
// fields have an empty second name, are not required and get no visibility flag.
void AddAccessField(TClassFields& fields, const std::string& name, const std::string& label, Kind kind,
                    DataType dataType, int32_t size, const Variant& defaultValue, const std::string& source) {
  fields.Add(name, "", label, kind, dataType, defaultValue, size, 0, false, false, -1, kNone, label, false, source,
             false);
}

}  // namespace

// Builds the list in layers: inherited fields, own fields, version fields, access fields. Each
// layer sees what the earlier ones added, so the ByName tests below depend on this order.
TClassFields* CreateNormalizedFields(const TRef<IDataClass>& dataClass, bool countReference) {
  const std::string name = dataClass->GetName();
  // Nobody holds a count while it is built, so a failure may free it directly.
  auto result = std::make_unique<TClassFields>(name, countReference);

  if (TRef<IDataClass> base = dataClass->GetBaseClass()) {
    // A base class without a normalized list adds nothing. The class name is set after Assign, so
    // the list ends up under this class's name whatever was taken over.
    if (TClassFields* inherited = base->GetNormalizedFields()) result->Assign(inherited);
    result->SetDataClass(name);
  }

  TClassDefinition* definition = dataClass->GetDefinition();
  // Runs even without a definition, then with an empty name and no fields.
  TClassFields::NormalizeFields(definition ? definition->GetName() : std::string(),
                                definition ? definition->GetFields() : nullptr, result.get());

  // VER stands for the whole group of version fields: if a base class or the own fields brought
  // it, none of the eight is added again.
  if (dataClass->IsDocumentClass() && !result->ByName("VER")) {
    TRef<IDataClass> document = dataClass;
    while (document && !document->IsDocumentClass()) document = document->GetBaseClass();
    if (document) {
      const std::string source = document->GetName();
      TClassFields& f = *result;
      // Only the fixed strings have a size, 32; dates and integers pass 0. The two creator fields,
      // VERC and WVERC, may stay empty, while the other six are required.
      AddVersionField(f, "VER", "", resDocumentVersionID, DataType::dtFixString, 32, true, kNone, source);
      AddVersionField(f, "VERC", "versionCreator", resDocumentVersionCreatorID, DataType::dtFixString, 32, false,
                      kInSearch, source);
      AddVersionField(f, "VERD", "versionDate", resDocumentVersionDate, DataType::dtDateTime, 0, true, kNone, source);
      AddVersionField(f, "WVER", "", resDocumentWorkingVersionID, DataType::dtFixString, 32, true, kNone, source);
      AddVersionField(f, "WVERC", "", resDocumentWorkingVersionCreatorID, DataType::dtFixString, 32, false, kInSearch,
                      source);
      AddVersionField(f, "WVERD", "", resDocumentWorkingVersionDate, DataType::dtDateTime, 0, true, kNone, source);
      AddVersionField(f, "MAJOR", "versionMajor", resVersionMajor, DataType::dtInteger, 0, true, kInSearch, source);
      AddVersionField(f, "MINOR", "versionMinor", resVersionMinor, DataType::dtInteger, 0, true, kInSearch, source);
    }
  }

  // Independent of the version fields: a class can get both groups. ACSUSR again stands for its
  // group, so a derived class does not repeat inherited access fields.
  if (dataClass->IsMonitoredUserAccess() && !result->ByName("ACSUSR")) {
    TRef<IDataClass> root = dataClass->GetRootClass();
    // A root class named Order gives the source Order$A; without a root the class's own name is
    // used.
    const std::string source = (root ? root->GetName() : name) + "$A";
    TClassFields& f = *result;
    AddAccessField(f, "ACSUSR", resRecordAccessUser, Kind::Data, DataType::dtFixString, 32, Variant(), source);
    AddAccessField(f, "ACSDAT", resRecordAccessDate, Kind::Data, DataType::dtDateTime, 0, Variant(), source);
    // Calculated, unlike the two data fields before it, and the only one with a default value, 0.
    AddAccessField(f, "ACSSTAT", resRecordAccessStatus, Kind::Calculated, DataType::dtInteger, 0, Variant(int32_t(0)),
                   source);
  }

  return result.release();
}

}  // namespace kestrova
