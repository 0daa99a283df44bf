// Common.Interfaces.Grantees.h - the interfaces of grantees: users and groups that receive rights,
// and the grantee logged in on a session.
#pragma once

#include <cstdint>
#include <string>

#include "Common.Export.h"
#include "Common.Interfaces.Base.h"
#include "Common.Rtl.DateTime.h"

namespace kestrova {

// ---------------------------------------------------------------------------------------------
// Grantees

//! A user or group that receives rights.
class KS_COMMON_API IGrantee : public virtual IBaseInterface {
  KS_INTERFACE(IGrantee, "{3F137C1E-A6BB-4AD3-AB98-ADC1BCB22ADD}")
  virtual std::string GetID() = 0;
  virtual std::string GetName() = 0;
  virtual void SetName(const std::string& name) = 0;
  virtual std::string GetLabel() = 0;
  virtual void SetLabel(const std::string& label) = 0;
  virtual std::string GetDistinguishedName() = 0;
  virtual void SetDistinguishedName(const std::string& name) = 0;
  virtual bool GetEnabled() = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual std::string GetDescription() = 0;
  virtual void SetDescription(const std::string& description) = 0;
  //! 1 a user, 2 a group.
  virtual uint16_t GetGranteeType() = 0;
  virtual void SetGranteeType(uint16_t granteeType) = 0;
  virtual std::string GetEmail() = 0;
  virtual void SetEmail(const std::string& email) = 0;
  virtual bool IsMemberOf(const std::string& groupName) = 0;
  virtual bool IsAdministrator() = 0;
  virtual bool IsDeveloper() = 0;
  virtual bool IsAnonymous() = 0;

protected:
  ~IGrantee() = default;
};

//! The grantee logged in on a session, with its computer, client kind and last login.
class KS_COMMON_API ISessionGrantee : public virtual IGrantee {
  KS_INTERFACE(ISessionGrantee, "{3F137C1E-A6BB-4AD3-AB98-ADC1BCB22ADF}")
  virtual std::string ISessionGrantee_GetGranteeComputer() = 0;
  virtual std::string ISessionGrantee_GetGranteeComputerUID() = 0;
  //! The client kind given at login.
  virtual std::string ISessionGrantee_GetGranteeApplicationType() = 0;
  //! The moment of the last successful login, in UTC.
  virtual TDateTime ISessionGrantee_GetGranteeLastLoginAt() = 0;

protected:
  ~ISessionGrantee() = default;
};

}  // namespace kestrova
