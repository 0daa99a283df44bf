// FakeGrantee.h - a grantee for tests: TFakeGrantee implements ISessionGrantee (and so IGrantee)
// over plain fields, with a member-of list, and answers the membership, administrator and
// developer questions the way the client's user records do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Interfaces.Grantees.h"

namespace kestrova {

//! A user or group with settable fields. IsMemberOf looks the name up in the member-of list;
//! IsAdministrator holds for the user named "root" (letter case ignored) and for members of the
//! administrators group; IsDeveloper for root and members of the developers group; IsAnonymous
//! for the name "anonymous".
class TFakeGrantee : public TInterfacedObject, public ISessionGrantee {
public:
  //! The fixed identifiers of the administrators and developers groups.
  static constexpr const char* kAdministratorsID = "0000000000000000000000000000000A";
  static constexpr const char* kDevelopersID = "0000000000000000000000000000000D";

  //! A user (type 1) with that identifier and name.
  TFakeGrantee(std::string id, std::string name, uint16_t granteeType = 1);
  ~TFakeGrantee() override;

  //! Makes the grantee a member of the group with that identifier and name.
  void AddMemberOf(const std::string& groupID, const std::string& groupName);
  //! Makes the grantee a member of group.
  void AddMemberOf(const TFakeGrantee& group) { AddMemberOf(group.fID, group.fName); }

  //! Settable session values.
  std::string Computer;
  std::string ComputerUID;
  std::string ApplicationType;
  TDateTime LastLoginAt = 0;

  // IGrantee
  std::string GetID() override { return fID; }
  std::string GetName() override { return fName; }
  void SetName(const std::string& name) override { fName = name; }
  std::string GetLabel() override { return fLabel; }
  void SetLabel(const std::string& label) override { fLabel = label; }
  std::string GetDistinguishedName() override { return fDistinguishedName; }
  void SetDistinguishedName(const std::string& name) override { fDistinguishedName = name; }
  bool GetEnabled() override { return fEnabled; }
  void SetEnabled(bool enabled) override { fEnabled = enabled; }
  std::string GetDescription() override { return fDescription; }
  void SetDescription(const std::string& description) override { fDescription = description; }
  uint16_t GetGranteeType() override { return fGranteeType; }
  void SetGranteeType(uint16_t granteeType) override { fGranteeType = granteeType; }
  std::string GetEmail() override { return fEmail; }
  void SetEmail(const std::string& email) override { fEmail = email; }
  bool IsMemberOf(const std::string& groupName) override;
  bool IsAdministrator() override;
  bool IsDeveloper() override;
  bool IsAnonymous() override { return fName == "anonymous"; }

  // ISessionGrantee
  std::string ISessionGrantee_GetGranteeComputer() override { return Computer; }
  std::string ISessionGrantee_GetGranteeComputerUID() override { return ComputerUID; }
  std::string ISessionGrantee_GetGranteeApplicationType() override { return ApplicationType; }
  TDateTime ISessionGrantee_GetGranteeLastLoginAt() override { return LastLoginAt; }

private:
  struct TGroup {
    std::string ID;
    std::string Name;
  };
  bool IsMemberOfID(const std::string& groupID) const;
  bool IsRoot() const;

  std::string fID;
  std::string fName;
  std::string fLabel;
  std::string fDistinguishedName;
  bool fEnabled = true;
  std::string fDescription;
  uint16_t fGranteeType;
  std::string fEmail;
  std::vector<TGroup> fMemberOf;
};

}  // namespace kestrova
