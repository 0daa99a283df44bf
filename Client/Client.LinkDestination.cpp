// Client.LinkDestination.cpp - link destinations and their list.
#include "Client.LinkDestination.h"

#include "Client.Session.h"
#include "Common.Condition.h"
#include "Common.Sorting.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

//! The session's link-destination class, nil when its classes hold none (the list's assertion
//! names it). The getter of the session asks for the same name.
TRef<IDataClass> LinkDestinationClass(TSessionBase* session) {
  // The cast gives null both for a null session and for one that is no TSession, and either way
  // the list's base constructor receives a nil class.
  auto* client = dynamic_cast<TSession*>(session);
  return client ? client->GetDataClasses()->GetByName("SYS$LINKDEST") : TRef<IDataClass>();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TLinkDestination

TLinkDestination::TLinkDestination(TSessionBase* session, const TRef<IDataClass>& dataClass, IRecordOwner* records)
    : TDataRecord(session, dataClass, records) {}

TLinkDestination::~TLinkDestination() = default;

TRef<TRecord> TLinkDestination::CreateRecord() {
  return MakeRef<TLinkDestination>(GetSession(), GetDataClass(), Records());
}

// This getter and the five below look their field up by name at each call and keep nothing in the
// object, so they follow every change of the record's values.
std::string TLinkDestination::GetName() { return V2Str(GetValueByName("NAME")); }

std::string TLinkDestination::GetSourceClassName() { return V2Str(GetValueByName("SCLS")); }

std::string TLinkDestination::GetDestinationSearch() { return V2Str(GetValueByName("TSRC")); }

std::string TLinkDestination::GetDestinationClassName() { return V2Str(GetValueByName("TCLS")); }

std::string TLinkDestination::GetDestinationDetailClassName() { return V2Str(GetValueByName("TDCLS")); }

std::string TLinkDestination::GetDestinationFieldName() { return V2Str(GetValueByName("TFIELD")); }

// ---------------------------------------------------------------------------------------------
// TLinkDestinations

TLinkDestinations::TLinkDestinations(TSessionBase* session, const TRef<IDataClass>& sourceClass)
    : TDataRecords(session, LinkDestinationClass(session), false), fDataClass(sourceClass) {}

TLinkDestinations::~TLinkDestinations() = default;

// Passes on the source class, not GetDataClass(): the constructor finds "SYS$LINKDEST" itself, and
// giving it that class here would limit the new list to links whose source is "SYS$LINKDEST".
TRef<TRecords> TLinkDestinations::CreateRecords() { return MakeRef<TLinkDestinations>(GetSession(), fDataClass); }

TRef<TRecord> TLinkDestinations::CreateRecord() {
  return MakeRef<TLinkDestination>(GetSession(), GetDataClass(), this);
}

void TLinkDestinations::BeforeOpen(TRef<ICondition>& condition, TRef<ISorting>& sorting) {
  // The inherited hook runs first; the lines below use the condition and the sorting without a
  // null test, so both must be set by then. For a source class named "Order" they add "SCLS" =
  // "Order" and the sort on "NAME".
  TDataRecords::BeforeOpen(condition, sorting);
  // The class's name, never its identifier: "SCLS" holds names.
  if (fDataClass) condition->Where("SCLS", coEqual, Variant(fDataClass->GetName()), false);
  sorting->Add("NAME", "asc");
}

// Scans in list order and compares with letter case. The list owns the record; the caller gets a
// plain pointer.
TLinkDestination* TLinkDestinations::GetByName(const std::string& name) const {
  for (int32_t i = 0; i < Count(); ++i) {
    TLinkDestination* record = GetDestination(i);
    if (record && record->GetName() == name) return record;
  }
  return nullptr;
}

TLinkDestination* TLinkDestinations::GetBySourceClassName(const std::string& name) const {
  for (int32_t i = 0; i < Count(); ++i) {
    TLinkDestination* record = GetDestination(i);
    if (!record) continue;
    // An empty name tests the raw value, so it asks for a destination without a source class
    // instead of comparing texts.
    if (name.empty() ? VarIsNullOrEmpty(record->GetValueByName("SCLS")) : record->GetSourceClassName() == name)
      return record;
  }
  return nullptr;
}

}  // namespace kestrova
