// Server.Service.Grantee.h - module Server.Service.Grantee: the grantee service (TGranteeService),
// the users and groups of the system database, their memberships and languages, the login and
// the passwords.
//
// Grantees live in SYS$GRANTEE, memberships in SYS$GRANTEE_RELATION; every write reaches the
// system storage and each storage that replicates grantees, in one transaction. A password is only
// ever stored in the system storage, as the salted hash of Server.PasswordHash, and is never
// handed out: every row read has "******" in PWD. A login is checked by the system storage for a
// grantee without a distinguished name and by the directory-services storage ("DS") for every
// other name; a directory user passing for the first time is added, and his directory groups are
// mirrored at each login, by the server's root session.
//
// Names are checked before anything is written: at most 20 characters, none of ";", ":", ",", no
// control character, no "-" or "+" at the start and no blank at either end (an ACL entry could be
// forged through any of them), and not one of the names "root", "server", "anonymous" in any case
// for a new grantee or a rename. The built-in grantees (the user "root", the root session's
// grantee and the groups of administrators, developers and all users) cannot be renamed or
// deleted. The anonymous login works only while the SYS$META setting "anonymous-login" is "true".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Server.Export.h"
#include "Server.Interfaces.h"
#include "Server.Service.h"

namespace kestrova {

//! The grantee service of one request.
class KS_SERVER_API TGranteeService : public TBaseService, public IGranteeService {
public:
  TGranteeService(IksServer* server, const TRef<IServerSession>& session);
  ~TGranteeService() override;

  TRef<IData> GranteesRead() override;
  TRef<IData> GranteesRead(uint16_t type) override;
  void GranteeAdd(const std::string& id, const std::string& name, const std::string& label,
                  const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                  const std::string& description, const std::string& occupation, const std::string& title,
                  const std::string& email, int32_t lockingPeriod) override;
  void GranteeEdit(const std::string& id, const std::string& name, const std::string& label,
                   const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                   const std::string& description, const std::string& occupation, const std::string& title,
                   const std::string& email, int32_t lockingPeriod) override;
  void GranteeDelete(const std::string& id) override;
  TRef<IData> GranteeMembersRead(const std::string& granteeID, const std::string& dsdn) override;
  TRef<IData> GranteeMemberOfRead(const std::string& granteeID, const std::string& dsdn) override;
  void GranteeRelationAdd(const std::string& granteeID, const std::string& granteeParentID) override;
  void GranteeRelationDelete(const std::string& granteeID, const std::string& granteeParentID) override;
  std::vector<TRef<IData>> GranteeLogin(const std::string& userName, const std::string& password) override;
  std::vector<TRef<IData>> GranteeLoginTrusted(const std::string& userName) override;
  void GranteeChangePassword(const std::string& id, const std::string& password,
                             const std::string& oldPassword) override;
  void GranteeResetPassword(const std::string& id, const std::string& password) override;
  void GranteeChangeLanguage(const std::string& id, const std::string& language) override;

private:
  //! The answer of a login that found the grantee's row: it and its groups (mirrored from the
  //! directory for a directory user), passwords masked; empty for none or a disabled one.
  std::vector<TRef<IData>> LoginResult(const TRef<IData>& grantee);
  //! The system storage alone.
  std::vector<TRef<IStorage>> SystemStorages() const;
  //! The system storage and every storage that replicates grantees, the system storage first.
  std::vector<TRef<IStorage>> ReplicatingStorages() const;
  //! The row of SYS$GRANTEE with that id in the system storage (no record when none), on the
  //! session's transaction or the root session's.
  TRef<IData> GranteeRow(const std::string& id, bool asRoot) const;
  //! The name's length limit, then the characters an ACL entry would be forged through.
  void CheckName(const std::string& method, const std::string& name) const;
  //! Whether the SYS$META setting "anonymous-login" is "true".
  bool AnonymousLoginAllowed() const;
  //! Adds a user or group of the directory on the root session; its identifier.
  std::string AddDirectoryGrantee(const TRef<IData>& record, int32_t row) const;
  //! Mirrors the directory groups of a directory user; false when nothing changed.
  bool MirrorDirectoryGroups(const std::string& granteeID, const TRef<IData>& memberOf,
                             const TRef<IData>& directoryGroups) const;
  void SetPassword(const std::string& method, const std::string& id, const std::string& password,
                   const std::string* oldPassword);
};

}  // namespace kestrova
