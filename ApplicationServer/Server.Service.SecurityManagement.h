// Server.Service.SecurityManagement.h - the security-management service
// (TSecurityManagementService): the access-control lists of data classes and of their objects,
// rows of SYS$ACL (one list text per object) beside SYS$GRANTEE_RIGHTS (one row per grantee and
// object granted), their writing, and the two questions of a rights check: does a grantee hold a
// right on an object, and has it or one of its groups been granted the object at all.
//
// A decision reads the class's list and the object's from the class's primary storage; the
// class's list is the parent of the object's, so an object without a list of its own is judged by
// the class's alone. The identifier "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF" in place of an object
// stands for the class itself. A missing list is a negative answer, never an error.
//
// A list that is written is the object's complete new list as the caller made it; it is refused
// before anything is written when it holds more than 1024 characters (the column's size) or names
// a right that neither the system nor the class knows.
#pragma once

#include <string>
#include <vector>

#include "Common.Security.h"
#include "Server.Service.h"

namespace kestrova {

//! The security-management service of one session.
class KS_SERVER_API TSecurityManagementService : public TBaseService, public ISecurityManagementService {
public:
  //! The server's security object of one list: the list's text, and the names of the groups of
  //! the grantee it judges, as the grantee's login gave them.
  class KS_SERVER_API TSecurity : public kestrova::TSecurity {
  public:
    //! The list acl of grantee (not counted), inheriting from parent (or nullptr), offering
    //! availableRights (not owned).
    TSecurity(std::string acl, kestrova::TSecurity* parent, TRightInfos* availableRights,
              const TRef<IGrantee>& grantee, std::vector<std::string> memberOfNames);
    ~TSecurity() override;

    //! True when name is one of the group names kept (letter case counts); the grantee is not
    //! asked.
    bool IsMemberOf(const TRef<IGrantee>& grantee, const std::string& name) override;
    //! The list text kept.
    std::string Acl() override;

  private:
    std::string fAcl;
    std::vector<std::string> fMemberOfNames;
  };

  //! The longest list text SYS$ACL holds, in characters.
  static constexpr size_t kMaxAclLength = 1024;

  using TBaseService::TBaseService;
  ~TSecurityManagementService() override;

  // ---- ISecurityManagementService ----------------------------------------------------------------
  //! On every working storage of the class: the one rights row of the grantee and the object, and
  //! the object's list replaced by acl; in one level of the transaction.
  void RightsOnObjectGrant(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                           const std::string& objectID, const std::string& granteeID, const std::string& acl) override;
  //! The same without a rights row for the grantee (a missing one is no error).
  void RightsOnObjectRevoke(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const std::string& objectID, const std::string& granteeID,
                            const std::string& acl) override;
  std::string RightsOnObjectRead(const TRef<ITransaction>& transaction, const TRef<ISessionGrantee>& grantee,
                                 const std::vector<std::string>& memberOfNames, const TRef<IDataClass>& dataClass,
                                 const std::string& objectID) override;
  //! False when neither the class nor the object has a list; an administrator passes otherwise.
  bool CheckRight(const TRef<ITransaction>& transaction, const TRef<ISessionGrantee>& grantee,
                  const std::vector<std::string>& memberOfNames, const TRef<IDataClass>& dataClass,
                  const std::string& objectID, const std::string& right) override;
  //! True when a rights row of the object names the grantee or one of the groups of these ids.
  bool CheckAccessRight(const TRef<ITransaction>& transaction, const TRef<ISessionGrantee>& grantee,
                        const std::vector<std::string>& memberOfIDs, const TRef<IDataClass>& dataClass,
                        const std::string& objectID) override;

private:
  // Refuses a list that cannot be stored, before anything is written.
  void CheckAcl(const std::string& method, const TRef<IDataClass>& dataClass, const std::string& objectID,
                const std::string& acl) const;
  // The grant and the revocation: the rights row of the pair (added when grant), the list replaced.
  void WriteRights(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                   const std::string& objectID, const std::string& granteeID, const std::string& acl, bool grant);
  // The security object that decides for the object (the object's list over the class's, else
  // the class's), given to decide; false without it when neither list exists.
  template <class F>
  bool Decide(const TRef<ITransaction>& transaction, const TRef<ISessionGrantee>& grantee,
              const std::vector<std::string>& memberOfNames, const TRef<IDataClass>& dataClass,
              const std::string& objectID, F&& decide);
};

}  // namespace kestrova
