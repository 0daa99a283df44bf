// Client.DataClass.Security.cpp - the security of a class record: its own access-control text,
// checked for the logged user against the rights the class itself offers.
#include "Client.DataClass.h"
#include "Client.DataRecord.Grantees.h"
#include "Client.Security.h"
#include "Client.Session.h"

namespace kestrova {

client::TSecurity* TDataClass::Security() {
  if (!fClassOfClasses || !fClassOfClasses->HasSecurity()) return fSecurity.get();
  const TRef<IGrantee> grantee = LoggedGrantee();
  if (SecurityCurrent(grantee.get(), nullptr)) return fSecurity.get();
  // The rights are this class's own: they may belong to a definition that a reload replaces, so
  // the record holds them as long as the security.
  return MakeSecurity(fClassOfClasses, nullptr, AvailableRights(), fClassOfClasses->fidx_ID, grantee);
}

void TDataClass::ResetSecurity() {
  TDataRecord::ResetSecurity();
  fRightInfos = nullptr;
}

TRights TDataClass::ClassEffectiveRights() {
  // Computed on each call: a record's security reads it as its parent, and the text may change.
  client::TSecurity* security = Security();
  return security ? security->EffectiveRights(TRef<IGrantee>(security->Grantee())) : TRights();
}

}  // namespace kestrova
