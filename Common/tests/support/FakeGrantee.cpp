// FakeGrantee.cpp - the grantee fake.
#include "FakeGrantee.h"

#include "Common.Rtl.StringList.h"
#include "Common.Types.h"

namespace kestrova {

TFakeGrantee::TFakeGrantee(std::string id, std::string name, uint16_t granteeType)
    : fID(std::move(id)), fName(std::move(name)), fGranteeType(granteeType) {}

TFakeGrantee::~TFakeGrantee() = default;

void TFakeGrantee::AddMemberOf(const std::string& groupID, const std::string& groupName) {
  fMemberOf.push_back({groupID, groupName});
}

// This comparison respects letter case, unlike the root check: "Admins" does not match "admins".
bool TFakeGrantee::IsMemberOf(const std::string& groupName) {
  for (const TGroup& g : fMemberOf)
    if (g.Name == groupName) return true;
  return false;
}

// Only groups added directly through AddMemberOf count; a group's own memberships are not
// followed.
bool TFakeGrantee::IsMemberOfID(const std::string& groupID) const {
  for (const TGroup& g : fMemberOf)
    if (IsGuidEqual(g.ID, groupID)) return true;
  return false;
}

// The type must be 1 as well, so a grantee of another type named "root" gets no root rights.
bool TFakeGrantee::IsRoot() const { return fGranteeType == 1 && SameText(fName, "root"); }

bool TFakeGrantee::IsAdministrator() { return IsRoot() || IsMemberOfID(kAdministratorsID); }

bool TFakeGrantee::IsDeveloper() { return IsRoot() || IsMemberOfID(kDevelopersID); }

}  // namespace kestrova
