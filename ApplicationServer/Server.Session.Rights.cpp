// Server.Session.Rights.cpp - the rights checks of a session.
#include "Server.Session.Rights.h"

#include "Common.Exception.h"
#include "Common.Security.h"

namespace kestrova {

namespace {

constexpr const char* kClassName = "TServerSession";

[[noreturn]] void Deny(const char* method, const std::string& text) {
  throw EAccessDenied(kClassName, method, 0, esError, text);
}

[[noreturn]] void DenyUnknown(const char* method, const std::string& dataClassID) {
  Deny(method, dataClassID.empty() ? std::string("Unknown data class") : "Unknown data class " + dataClassID);
}

std::string Refused(const std::string& rights, const TRef<IDataClass>& dataClass) {
  return "You do not have '" + rights + "' right granted on " + dataClass->GetLabel();
}

}  // namespace

int TSessionRights::Settled(const TRef<IDataClass>& dataClass) {
  if (!fSession.GetEnableSecurity()) return 1;
  // An unknown class is refused to everyone but a session without security.
  if (!dataClass) return 0;
  if (fSession.Grantee()->IsAdministrator()) return 1;
  return -1;
}

TRef<IDataClass> TSessionRights::Registered(const std::string& dataClassID, const char* method) {
  IksServer* server = fSession.GetServer();
  TRef<IServerDataClasses> registry = server ? server->GetDataClasses() : TRef<IServerDataClasses>();
  TRef<IDataClass> dataClass = registry ? registry->GetByID(dataClassID) : TRef<IDataClass>();
  if (!dataClass) DenyUnknown(method, dataClassID);
  return dataClass;
}

TRef<ITransaction> TSessionRights::TransactionFor(const TRef<ITransaction>& transaction) {
  return transaction ? transaction : fSession.AcquireTransaction();
}

bool TSessionRights::CheckRightSilent(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                      const std::string& objectID, const std::string& right, bool ignoreUnknownRights) {
  if (const int settled = Settled(dataClass); settled >= 0) return settled == 1;
  const bool granted = fSession.Service()->New()->SecurityManagementService()->CheckRight(
      TransactionFor(transaction), fSession.Grantee(), fSession.GetGranteeMemberOfNames(), dataClass, objectID, right);
  if (granted) return true;
  // A right the class does not offer is not refused when the caller says so.
  return ignoreUnknownRights && !dataClass->AvailableRights()->GetByRight(right);
}

void TSessionRights::CheckRight(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                const std::string& objectID, const std::string& right, bool ignoreUnknownRights) {
  if (!fSession.GetEnableSecurity()) return;
  if (!dataClass) DenyUnknown("CheckRight", {});
  if (CheckRightSilent(transaction, dataClass, objectID, right, ignoreUnknownRights)) return;
  if (const TRightInfo* info = dataClass->AvailableRights()->GetByRight(right))
    Deny("CheckRight", Refused(info->Label(), dataClass));
  Deny("CheckRight", "Right '" + right + "' is not defined for " + dataClass->GetLabel());
}

void TSessionRights::CheckRight(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                                const std::string& objectID, const std::string& right, bool ignoreUnknownRights) {
  if (!fSession.GetEnableSecurity()) return;
  CheckRight(transaction, Registered(dataClassID, "CheckRight"), objectID, right, ignoreUnknownRights);
}

bool TSessionRights::CheckAnyRightSilent(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                         const std::string& objectID, const std::vector<std::string>& rights,
                                         bool ignoreUnknownRights) {
  if (const int settled = Settled(dataClass); settled >= 0) return settled == 1;
  for (const std::string& right : rights)
    if (CheckRightSilent(transaction, dataClass, objectID, right, ignoreUnknownRights)) return true;
  return false;
}

void TSessionRights::CheckAnyRight(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                   const std::string& objectID, const std::vector<std::string>& rights,
                                   bool ignoreUnknownRights) {
  if (!fSession.GetEnableSecurity()) return;
  if (!dataClass) DenyUnknown("CheckAnyRight", {});
  if (CheckAnyRightSilent(transaction, dataClass, objectID, rights, ignoreUnknownRights)) return;
  std::string labels;
  for (const std::string& right : rights) {
    const TRightInfo* info = dataClass->AvailableRights()->GetByRight(right);
    labels += (info ? info->Label() : right) + ", ";
  }
  while (!labels.empty() && (labels.back() == ',' || labels.back() == ' ')) labels.pop_back();
  Deny("CheckAnyRight", Refused(labels, dataClass));
}

void TSessionRights::CheckAnyRight(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                                   const std::string& objectID, const std::vector<std::string>& rights,
                                   bool ignoreUnknownRights) {
  if (!fSession.GetEnableSecurity()) return;
  CheckAnyRight(transaction, Registered(dataClassID, "CheckAnyRight"), objectID, rights, ignoreUnknownRights);
}

bool TSessionRights::CheckAccessRightSilent(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                            const std::string& objectID) {
  if (const int settled = Settled(dataClass); settled >= 0) return settled == 1;
  return fSession.Service()->New()->SecurityManagementService()->CheckAccessRight(
      TransactionFor(transaction), fSession.Grantee(), fSession.GetGranteeMemberOfIDs(), dataClass, objectID);
}

void TSessionRights::CheckAccessRight(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                      const std::string& objectID) {
  if (!fSession.GetEnableSecurity()) return;
  if (!dataClass) DenyUnknown("CheckAccessRight", {});
  if (fSession.Grantee()->IsAdministrator()) return;
  // Without record-level security only the class as a whole has rights to ask for.
  const std::string asked = dataClass->HasSecurity() ? objectID : std::string(kClassLevelObjectID);
  if (!CheckAccessRightSilent(transaction, dataClass, asked))
    Deny("CheckAccessRight", "You do not have 'Access' right granted on " + dataClass->GetLabel());
}

void TSessionRights::CheckAccessRight(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                                      const std::string& objectID) {
  if (!fSession.GetEnableSecurity()) return;
  CheckAccessRight(transaction, Registered(dataClassID, "CheckAccessRight"), objectID);
}

void TSessionRights::CheckLoggedIn(const char* method) {
  if (!fSession.GetEnableSecurity()) return;
  TRef<ISessionGrantee> grantee = fSession.Grantee();
  if (!grantee || grantee->GetID().empty() || grantee->GetName().empty() || grantee->IsAnonymous())
    Deny(method, std::string(method) + " needs a logged-in user other than anonymous.");
}

}  // namespace kestrova
