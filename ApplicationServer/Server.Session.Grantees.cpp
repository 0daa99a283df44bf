// Server.Session.Grantees.cpp - the session's grantee operations: the login, the logout, and the
// grantees, their relations, passwords and language through the grantee service, each past its
// rights check; and the rights on objects, read, granted and revoked through the
// security-management service, a grant or revoke leaving its entry in the change log. Every change
// of a grantee stamps the process-wide change time, so that every session's next login asks the
// grantee service again instead of reusing its stored result.
#include <mutex>
#include <shared_mutex>

#include "Common.Attributes.h"
#include "Common.Exception.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"
#include "Server.AppRun.h"
#include "Server.Session.h"

namespace kestrova {

namespace {

constexpr const char* kClassName = "TServerSession";
constexpr const char* kClassLevel = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";

// The clear text of a password as a client scrambles it; false when it does not unscramble.
bool Unscrambled(const std::string& scrambled, std::string& clear) {
  try {
    clear = scrambled.empty() ? std::string() : DecryptPassword(scrambled);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The value of a field of the first record, as text; empty when the set has no such field.
std::string FieldText(const TRef<IData>& data, const char* field) {
  if (data->GetFields()->IndexOf(field) < 0) return {};
  return V2Str(data->GetValueByName(0, field));
}

}  // namespace

void TServerSession::GranteesChanged() { fGranteesChangedAt.store(fDeps->Now()); }

void TServerSession::RequireAdministrator(const char* method, const std::string& text) {
  if (!Grantee()->IsAdministrator()) throw EAccessDenied(kClassName, method, 0, esError, text);
}

TRef<IDataClass> TServerSession::RegisteredClass(const std::string& dataClassID) {
  TRef<IServerDataClasses> registry = fServer ? fServer->GetDataClasses() : TRef<IServerDataClasses>();
  return registry ? registry->GetByID(dataClassID) : TRef<IDataClass>();
}

std::vector<TRef<IData>> TServerSession::GranteeLogin(const std::string& system, const std::string& userName,
                                                      const std::string& password, const std::string& computer,
                                                      const std::string& computerUID,
                                                      const std::string& applicationType) {
  std::unique_lock<std::shared_mutex> write(fLock);
  std::string clear;
  const bool unscrambled = Unscrambled(password, clear);
  {
    // The same name and password, with no grantee changed since, reuse the last result.
    std::lock_guard<std::mutex> lock(fFieldLock);
    if (!fGranteeData.empty() && unscrambled && userName == fGranteeName && clear == fGranteePassword &&
        fGranteesChangedAt.load() < fGranteeLastLoginAt)
      return fGranteeData;
  }
  // A runner this node started logs in with the one-time secret the node issued for its grantee.
  const bool issued = unscrambled && TAppRunTokens::Node().Redeem(userName, clear);
  GetLog()->LogOperation("Grantee Login: " + userName + "/" + system);
  TRef<IGranteeService> grantees = Service()->New()->GranteeService();
  std::vector<TRef<IData>> data = issued ? grantees->GranteeLoginTrusted(userName) : grantees->GranteeLogin(userName, password);
  if (data.empty() || !data[0] || data[0]->GetRecordsCount() == 0) {
    // A refused login leaves nobody logged in on the session: not the grantee of an earlier one.
    AssignGranteeLocked({});
    std::lock_guard<std::mutex> lock(fFieldLock);
    fGranteeLastLoginAt = 0;
    fLog = Log();
    return {};
  }
  const TRef<IData>& user = data[0];
  TServerSessionGrantee grantee{.ID = FieldText(user, "ID"),
                                .Name = FieldText(user, "NAME"),
                                .Password = clear,
                                .DistinguishedName = FieldText(user, "DSDN"),
                                .Label = FieldText(user, "LABEL"),
                                .Computer = computer,
                                .ComputerUID = computerUID,
                                .Email = FieldText(user, "EMAIL"),
                                .ApplicationType = applicationType,
                                .Language = FieldText(user, "LANG"),
                                .Data = data};
  if (data.size() >= 2 && data[1]) {
    const TRef<IData>& groups = data[1];
    for (int32_t i = 0; i < groups->GetRecordsCount(); ++i) {
      grantee.MemberOfIDs.push_back(V2Str(groups->GetValueByName(i, "ID")));
      grantee.MemberOfNames.push_back(V2Str(groups->GetValueByName(i, "NAME")));
    }
  }
  AssignGranteeLocked(grantee);
  TRef<ILog> named = Log(grantee.Name + "@" + grantee.Computer);
  std::lock_guard<std::mutex> lock(fFieldLock);
  fLog = named;
  return fGranteeData;
}

void TServerSession::GranteeLogOut() {}

void TServerSession::EndSession(int64_t) {}

std::string TServerSession::CheckForOpenedSessions() { return {}; }

TRef<IData> TServerSession::GranteesRead() {
  CheckAccessRight(nullptr, kGranteeClassID, kClassLevel);
  return Service()->New()->GranteeService()->GranteesRead();
}

TRef<IData> TServerSession::GranteesRead(uint16_t type) {
  CheckAccessRight(nullptr, kGranteeClassID, kClassLevel);
  return Service()->New()->GranteeService()->GranteesRead(type);
}

void TServerSession::GranteeAdd(const std::string& id, const std::string& name, const std::string& label,
                                const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                                const std::string& description, const std::string& occupation,
                                const std::string& title, const std::string& email, int32_t lockingPeriod) {
  CheckRight(nullptr, kGranteeClassID, kClassLevel, "c", true);
  Service()->New()->GranteeService()->GranteeAdd(id, name, label, distinguishedName, enabled, granteeType,
                                                 description, occupation, title, email, lockingPeriod);
  GranteesChanged();
}

void TServerSession::GranteeEdit(const std::string& id, const std::string& name, const std::string& label,
                                 const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                                 const std::string& description, const std::string& occupation,
                                 const std::string& title, const std::string& email, int32_t lockingPeriod) {
  CheckRight(nullptr, kGranteeClassID, kClassLevel, "w", true);
  Service()->New()->GranteeService()->GranteeEdit(id, name, label, distinguishedName, enabled, granteeType,
                                                  description, occupation, title, email, lockingPeriod);
  GranteesChanged();
}

void TServerSession::GranteeDelete(const std::string& id) {
  CheckRight(nullptr, kGranteeClassID, kClassLevel, "d", true);
  Service()->New()->GranteeService()->GranteeDelete(id);
  GranteesChanged();
}

TRef<IData> TServerSession::GranteeMembersRead(const std::string& granteeID, const std::string& dsdn) {
  CheckAccessRight(nullptr, kGranteeClassID, kClassLevel);
  return Service()->New()->GranteeService()->GranteeMembersRead(granteeID, dsdn);
}

TRef<IData> TServerSession::GranteeMemberOfRead(const std::string& granteeID, const std::string& dsdn) {
  CheckAccessRight(nullptr, kGranteeClassID, kClassLevel);
  return Service()->New()->GranteeService()->GranteeMemberOfRead(granteeID, dsdn);
}

void TServerSession::GranteeRelationAdd(const std::string& granteeID, const std::string& granteeParentID) {
  // Joining a group is a change of the group.
  CheckRight(nullptr, kGranteeClassID, granteeParentID, "w", true);
  Service()->New()->GranteeService()->GranteeRelationAdd(granteeID, granteeParentID);
  GranteesChanged();
}

void TServerSession::GranteeRelationDelete(const std::string& granteeID, const std::string& granteeParentID) {
  CheckRight(nullptr, kGranteeClassID, granteeParentID, "w", true);
  Service()->New()->GranteeService()->GranteeRelationDelete(granteeID, granteeParentID);
  GranteesChanged();
}

void TServerSession::GranteeChangePassword(const std::string& id, const std::string& password,
                                           const std::string& oldPassword) {
  CheckRight(nullptr, kGranteeClassID, id, "p", true);
  Service()->New()->GranteeService()->GranteeChangePassword(id, password, oldPassword);
  GranteesChanged();
}

void TServerSession::GranteeResetPassword(const std::string& id, const std::string& password) {
  RequireAdministrator("GranteeResetPassword", "Only members of Administrators group can reset password!");
  GetLog()->LogOperation("Grantee Reset Password: " + id);
  if (TRef<IDataClass> grantees = RegisteredClass(kGranteeClassID)) CheckRight(nullptr, grantees, id, "p", true);
  Service()->New()->GranteeService()->GranteeResetPassword(id, password);
  GranteesChanged();
}

void TServerSession::GranteeChangeLanguage(const std::string& id, const std::string& language) {
  // One's own language is one's own affair; another grantee's is a change of grantees.
  if (!SameText(id, GetID())) CheckRight(nullptr, kGranteeClassID, kClassLevel, "w", true);
  Service()->New()->GranteeService()->GranteeChangeLanguage(id, language);
}

std::string TServerSession::RightsOnObjectRead(const TRef<IDataClass>& dataClass, const std::string& objectID) {
  TRef<ITransaction> transaction = AcquireTransaction();
  // What one may do with an object is told only to one who may see it.
  CheckAccessRight(transaction, dataClass, objectID);
  return Service()->New()->SecurityManagementService()->RightsOnObjectRead(transaction, Grantee(),
                                                                         GetGranteeMemberOfNames(), dataClass,
                                                                         objectID);
}

namespace {

// Grants or revokes past the right "m" on the object, then writes the change-log entry "G" or "R":
// the list given as the new value of "Securty", whether or not the class logs its changes (the log
// service writes nothing for a class without a log class).
void ChangeRights(TServerSession& session, const TRef<IDataClass>& dataClass, const std::string& objectID,
                  const std::string& granteeID, const std::string& acl, bool grant) {
  const char* method = grant ? "RightsOnObjectGrant" : "RightsOnObjectRevoke";
  session.CheckRight(nullptr, dataClass, objectID, "m", true);
  if (!dataClass) throw EServerError(kClassName, method, 0, esError, "The data class is missing.");
  // Both services are asked for before anything is written: a node that lacks one changes nothing.
  TRef<ISecurityManagementService> security = session.Service()->New()->SecurityManagementService();
  TRef<ILogService> changeLog = session.Service()->New()->LogService();
  TRef<ITransaction> transaction = session.AcquireTransaction();
  WriteWithChangeLog(transaction, changeLog, [&] {
    if (grant)
      security->RightsOnObjectGrant(transaction, dataClass, objectID, granteeID, acl);
    else
      security->RightsOnObjectRevoke(transaction, dataClass, objectID, granteeID, acl);
    TRef<TLogAttributes> entry = MakeRef<TLogAttributes>();
    entry->SetLogID(NewGuid());
    entry->SetLogLabel(dataClass->GetLabel());
    entry->AddOrUpdate("Securty", Variant(acl), Variant());
    changeLog->LogChanges(transaction, dataClass, objectID, grant ? "G" : "R", TRef<ILogAttributes>(entry.get()));
  });
}

}  // namespace

void TServerSession::RightsOnObjectGrant(const TRef<IDataClass>& dataClass, const std::string& objectID,
                                         const std::string& granteeID, const std::string& acl) {
  ChangeRights(*this, dataClass, objectID, granteeID, acl, true);
}

void TServerSession::RightsOnObjectRevoke(const TRef<IDataClass>& dataClass, const std::string& objectID,
                                          const std::string& granteeID, const std::string& acl) {
  ChangeRights(*this, dataClass, objectID, granteeID, acl, false);
}

}  // namespace kestrova
