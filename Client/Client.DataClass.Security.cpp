// Client.DataClass.Security.cpp - the security of a class record: its own access-control text,
// checked for the logged user against the rights the class itself offers.
#include "Client.DataClass.h"
#include "Client.DataRecord.Grantees.h"
#include "Client.Security.h"
#include "Client.Session.h"

namespace kestrova {

client::TSecurity* TDataClass::Security() {
  if (!fClassOfClasses || !fClassOfClasses->HasSecurity()) return fSecurity.get();
  TSession* session = dynamic_cast<TSession*>(GetSession());
  TSessionUser* logged = session ? session->GetLoggedUser() : nullptr;
  TRef<IGrantee> grantee;
  if (logged && logged->GetUser()) grantee = TRef<IGrantee>(static_cast<IGrantee*>(logged->GetUser()));
  // The security does not count its grantee: one made for a user who logged out since (a class
  // the session keeps over logins) is made again for whoever is logged in now.
  if (fSecurity && fSecurity->Grantee() == grantee.get()) return fSecurity.get();
  fSecurity.reset();
  // The security does not count its rights; they may belong to a definition that a reload
  // replaces, so the class holds them as long as the security.
  fSecurityRights = TRef<TRightInfos>(AvailableRights());
  auto security = std::make_unique<client::TSecurity>(session, fClassOfClasses, nullptr, fSecurityRights.get(),
                                                      fClassOfClasses->fidx_ID, this, grantee);
  security->Load();
  fSecurity = std::move(security);
  return fSecurity.get();
}

}  // namespace kestrova
