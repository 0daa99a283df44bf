// Client.Interfaces.h - module Client.Interfaces: the interfaces the client library hands out for
// its grantee records: IUser, a user with its language, and IGrantees, a list of grantees.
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

}  // namespace kestrova
