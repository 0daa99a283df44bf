// Client.DataClassDependency.cpp - the dependencies of a data class.
#include "Client.DataClassDependency.h"

#include <string>

#include "Client.DataRecord.h"
#include "Client.Session.h"
#include "Common.ClassFields.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Rtl.StringList.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

// ---------------------------------------------------------------------------------------------
// A dependency

TDataClassDependency::TDataClassDependency(TSessionBase* session, TClassFields* fields,
                                           TDataClassTypes::DependencyRelation relation, IRecordOwner* owner)
    : TRecord(session, fields, owner), fRelation(relation) {}

TDataClassDependency::~TDataClassDependency() = default;

// The new record gets this one's field list, relation and owner, so GetSrcDataClassObject on it
// answers the same class as here.
TRef<TRecord> TDataClassDependency::CreateRecord() {
  return MakeRef<TDataClassDependency>(GetSession(), TRecord::GetFields(), fRelation, Records());
}

std::string TDataClassDependency::ObjectType() { return "DEPENDENCY"; }
std::string TDataClassDependency::KeyField() { return "CLASS_NAME"; }

// Nothing is cached beside the row: the text getters read through here on each call, so a value
// just set is what the next getter and BeforeSave see.
std::string TDataClassDependency::Text(const char* field) const { return V2Str(GetValueByName(field)); }

std::string TDataClassDependency::GetJSName() { return Text("JS"); }
void TDataClassDependency::SetJSName(const std::string& name) { SetValueByName("JS", Variant(name)); }
// Built from the referenced side alone: "Customer" and "ID" give "Customer-ID", whatever the
// source field is. Two rows that point at the same field share a name, and the list's GetByName
// answers the first of them.
std::string TDataClassDependency::GetName() { return Text("REF_CLASS_NAME") + "-" + Text("REF_FIELD_NAME"); }
std::string TDataClassDependency::GetLabel() { return Text("LABEL"); }
void TDataClassDependency::SetLabel(const std::string& label) { SetValueByName("LABEL", Variant(label)); }
void TDataClassDependency::SetPosition(int32_t position) { SetValueByName("POS", Variant(position)); }
int32_t TDataClassDependency::GetPosition() { return V2Int(GetValueByName("POS"), 0); }
std::string TDataClassDependency::GetSrcDataClass() { return Text("CLASS_NAME"); }
std::string TDataClassDependency::GetSrcField() { return Text("FIELD_NAME"); }
void TDataClassDependency::SetSrcField(const std::string& field) { SetValueByName("FIELD_NAME", Variant(field)); }
std::string TDataClassDependency::GetRefDataClass() { return Text("REF_CLASS_NAME"); }
void TDataClassDependency::SetRefDataClass(const std::string& name) { SetValueByName("REF_CLASS_NAME", Variant(name)); }
std::string TDataClassDependency::GetRefField() { return Text("REF_FIELD_NAME"); }
void TDataClassDependency::SetRefField(const std::string& field) { SetValueByName("REF_FIELD_NAME", Variant(field)); }

// "REF_TYPE" holds the enumerator's number, so the numbering of DependencyType is part of the
// stored data: moving an enumerator changes what existing rows mean.
TDataClassTypes::DependencyType TDataClassDependency::GetType() {
  return static_cast<TDataClassTypes::DependencyType>(V2Int(GetValueByName("REF_TYPE"), 0));
}

void TDataClassDependency::SetType(TDataClassTypes::DependencyType type) {
  SetValueByName("REF_TYPE", Variant(static_cast<int32_t>(type)));
}

// Looked up on every call, never kept: a class holds its dependency lists, so a kept class would
// make two classes that look each other up hold one another for good.
TRef<IDataClass> TDataClassDependency::GetRefDataClassObject() {
  // Both casts have to succeed; another kind of session, or a cached object that is no class list,
  // ends in nil rather than an error.
  if (TSession* session = dynamic_cast<TSession*>(GetSession()))
    if (auto* classes = dynamic_cast<IDataClasses*>(session->Cached(TSessionCache::DataClasses).get()))
      return classes->GetByName(GetRefDataClass());
  return nullptr;
}

// The source class comes from the owning list and not from a search for "CLASS_NAME", so this
// works without a class list in the session.
TRef<IDataClass> TDataClassDependency::GetSrcDataClassObject() {
  auto* list = dynamic_cast<TDataClassDependencys*>(Records());
  return list ? list->GetDataClass() : TRef<IDataClass>();
}

void TDataClassDependency::Save() {
  // Saving without a change is allowed: Edit opens the record, TRecord::Save reaches BeforeSave,
  // and that hook returns before its request because no value differs.
  if (!IsEditing()) Edit();
  TRecord::Save();
}

// The whole row goes to the node; there is nothing to add or delete on the client. The record's
// save marks an unchanged record modified before this hook, so a row counts as changed only when
// one of its values was.
void TDataClassDependency::BeforeSave(bool& proceed) {
  // proceed is only read here. This hook can stop a save by throwing, not by refusing it.
  if (!proceed || GetStatus() != usModified) return;
  bool changed = false;
  // One changed value is enough and ends the loop. If only "POS" went from 2 to 3, the label,
  // names, fields and type are sent along with it.
  for (int32_t i = 0; i < TRecord::GetFields()->Count() && !changed; ++i) changed = GetValueIsChangedByIndex(i);
  if (!changed) return;
  // Checked after the test for changes, so an unchanged row can be saved even where there is no
  // client session.
  TSession* session = dynamic_cast<TSession*>(GetSession());
  if (!session) throw EClientError(ClassName(), "BeforeSave", -1, esError, "The dependency has no client session");
  // The referenced class is resolved by name at this moment, so a SetRefDataClass made just before
  // the save already counts.
  session->DataClassDependencyEdit(GetLabel(), GetJSName(), GetSrcDataClassObject(), GetSrcField(),
                                   GetRefDataClassObject(), GetRefField(), GetType(), fRelation, GetPosition());
}

// ---------------------------------------------------------------------------------------------
// The list

TDataClassDependencys::TDataClassDependencys(TSessionBase* session, TDataRecord* dataClass,
                                             TDataClassTypes::DependencyRelation relation)
    : TRecords(session, Fields()), fDataClass(dataClass), fRelation(relation) {}

TDataClassDependencys::~TDataClassDependencys() = default;

TClassFields* TDataClassDependencys::Fields() {
  // Read once per process and kept until it ends; a failed read is tried again next time.
  static TClassFields* const fields = [] {
    // The unique_ptr frees the list when the load throws. The static then stays uninitialised,
    // which is what lets the next call run the whole block again.
    auto list = std::make_unique<TClassFields>("SYS$DEPENDENCY", true);
    list->LoadFromFile(Environment().ApplicationDir() + "dependencys.fields");
    TClassFields* kept = list.release();
    // This reference is never given back, so the count cannot fall to zero when the last list or
    // record using the fields goes away.
    kept->__AddRef();
    return kept;
  }();
  return fields;
}

void TDataClassDependencys::Open() {
  // A second call must not read again: it would load the node's rows over a list that may already
  // hold edits.
  if (IsOpened()) return;
  // Without a class, or with one that is still new, the request is skipped but TRecords::Open
  // below still runs.
  if (fDataClass && !fDataClass->IsNew()) {
    TSession* session = dynamic_cast<TSession*>(GetSession());
    if (!session) throw EClientError(ClassName(), "Open", -1, esError, "The dependency list has no client session");
    Load(session->DataClassDependencysRead(GetDataClass(), fRelation));
  }
  TRecords::Open();
}

// The copy holds the same bare class pointer, so it too must not outlive the class record. No rows
// are taken over here.
TRef<TRecords> TDataClassDependencys::CreateRecords() {
  return MakeRef<TDataClassDependencys>(GetSession(), fDataClass, fRelation);
}

// Passing this as the owner is what lets the record find its source class later through Records().
TRef<TRecord> TDataClassDependencys::CreateRecord() {
  return MakeRef<TDataClassDependency>(GetSession(), TRecords::GetFields(), fRelation, this);
}

std::string TDataClassDependencys::ObjectType() { return "DEPENDENCY"; }
std::string TDataClassDependencys::KeyField() { return "CLASS_NAME"; }

void TDataClassDependencys::Assign(TRecords* other) {
  // The cast of a null pointer is null, so a missing list is refused here too and reported as
  // "nil". The relation is not compared: a list of the other direction passes this check.
  if (!dynamic_cast<TDataClassDependencys*>(other))
    throw Exception((other ? other->ClassName() : std::string("nil")) + " cannot be assigned to TDataClassDependencys");
  TRecords::Assign(other);
}

// The rows of one source class differ by their field: matched by "CLASS_NAME" alone, every
// dependency of a class would land on the first.
void TDataClassDependencys::Copy(TRecords* other) {
  if (!other) throw Exception(ClassName() + ".Copy called without a list");
  // Holds the other list for the whole loop, in case its last outside reference goes while rows
  // are being copied.
  TRef<TRecords> keepOther(other);
  for (int32_t i = 0; i < other->Count(); ++i) {
    TRecord* theirs = other->Get<TRecord>(i);
    const std::string source = V2Str(theirs->GetValueByName("CLASS_NAME"));
    const std::string field = V2Str(theirs->GetValueByName("FIELD_NAME"));
    TRef<TRecord> mine;
    // Count() is read afresh for each source row, so rows added earlier in this same copy are
    // searched as well.
    for (int32_t j = 0; j < Count() && !mine; ++j) {
      TDataClassDependency* candidate = TRecords::Get<TDataClassDependency>(j);
      // Letter case is ignored: "Orders" and "CustomerID" match "ORDERS" and "customerid", but not
      // "Orders" and "ItemID".
      if (SameText(candidate->GetSrcDataClass(), source) && SameText(candidate->GetSrcField(), field))
        mine = TRef<TRecord>(candidate);
    }
    // A matched row must be in edit before values are copied into it. Neither branch saves, and
    // rows that only this list has are left as they are.
    if (mine) mine->Edit();
    else mine = Add();
    mine->Copy(theirs);
  }
}

TRef<IDataClassDependency> TDataClassDependencys::Get(int32_t index) {
  return TRef<IDataClassDependency>(TRecords::Get<TDataClassDependency>(index));
}

TRef<IDataClassDependency> TDataClassDependencys::GetByName(const std::string& name) {
  for (int32_t i = 0; i < Count(); ++i) {
    TDataClassDependency* dependency = TRecords::Get<TDataClassDependency>(i);
    if (dependency && SameText(dependency->GetName(), name)) return TRef<IDataClassDependency>(dependency);
  }
  return {};
}

TRef<IDataClass> TDataClassDependencys::GetDataClass() {
  // The class is held as a TDataRecord, so its interface is found by a run-time cast; no record,
  // or one without the interface, gives nil.
  return TRef<IDataClass>(dynamic_cast<IDataClass*>(fDataClass));
}

}  // namespace kestrova
