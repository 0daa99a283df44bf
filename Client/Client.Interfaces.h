// Client.Interfaces.h - module Client.Interfaces: the interfaces the client library hands out for
// its grantee records: IUser, a user with its language, and IGrantees, a list of grantees; and
// ISessionUI, what the session asks of its user-interface manager.
#pragma once

#include <string>

#include "Client.Export.h"
#include "Common.Interfaces.Base.h"
#include "Common.Interfaces.Grantees.h"

namespace kestrova {

//! A user: a grantee with a language of its own.
class KS_CLIENT_API IUser : public virtual IGrantee {
  KS_INTERFACE(IUser, "{3F137C1E-A6BB-4AD3-AB98-ADC1BCB22ADE}")
  void SetLabel(const std::string& label) override = 0;
  std::string GetLabel() override = 0;
  //! The user's language ("LANG"); empty when the grantee class has no such column.
  virtual std::string GetLanguage() = 0;
  //! Asks the server to change the user's language; the local value stays as it is.
  virtual void ChangeLanguage(const std::string& language) = 0;

protected:
  ~IUser() = default;
};

//! A list of grantees (users, groups, or the members of one grantee).
class KS_CLIENT_API IGrantees : public virtual IBaseInterface {
  KS_INTERFACE(IGrantees, "{3F137C1E-A6BB-4AD3-AB98-ADC1BCB22BBD}")

protected:
  ~IGrantees() = default;
};

//! What the session asks of its user-interface manager (the user-interface model's TUIManager,
//! which TSession::GetUIManager makes): at logout, before the engine goes, to let the desktop host
//! go.
class KS_CLIENT_API ISessionUI : public virtual IBaseInterface {
  KS_INTERFACE(ISessionUI, "{4CFCD767-124E-49D2-AD18-5487A4BEAB90}")
  //! Detaches the host's view, session and navigation interfaces, in that order, then clears the
  //! navigation tree.
  virtual void DetachHost() = 0;

protected:
  ~ISessionUI() = default;
};

}  // namespace kestrova
