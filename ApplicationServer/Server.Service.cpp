// Server.Service.cpp - the service base.
#include "Server.Service.h"

#include "Common.Exception.h"
#include "Common.Interfaces.Grantees.h"
#include "Common.Log.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

TBaseService::TBaseService(IksServer* server, const TRef<IServerSession>& session)
    : fServer(server), fSession(session) {
  // Must come before the next line, which calls through fServer when no session was given. The
  // last check then covers a server that has no session of its own either, which is what lets the
  // other methods use fSession without testing it.
  KS_ASSERT(fServer != nullptr, "A service needs the server it belongs to.");
  if (!fSession) fSession = fServer->GetSession();
  KS_ASSERT(fSession != nullptr, "A service made without a session needs the server's own session.");
}

TBaseService::~TBaseService() = default;

bool TBaseService::IsAdministratorSession(const TRef<IServerSession>& session) {
  if (!session) return false;
  // Security off passes before the grantee is looked at, so the node's own session needs none.
  // With security on, a session without a grantee is refused.
  if (!session->GetEnableSecurity()) return true;
  TRef<ISessionGrantee> grantee = session->Grantee();
  return grantee && grantee->IsAdministrator();
}

void TBaseService::Error(const std::string& method, const std::string& description) const {
  throw EServerError(ClassName(), method, 0, esError, description);
}

std::string TBaseService::GranteeID() const {
  TRef<ISessionGrantee> grantee = fSession->Grantee();
  return grantee ? grantee->GetID() : std::string();
}

TDateTime TBaseService::Now() const { return fSession->ServerTime(); }

bool TBaseService::ActsForNode() const { return !fSession->GetEnableSecurity(); }

std::vector<TRef<IStorage>> TBaseService::StoragesOf(const TRef<IStorages>& storages) {
  return storages ? storages->ToArray() : std::vector<TRef<IStorage>>();
}

void TBaseService::LogRollbackFailure(const std::exception& e) const noexcept {
  // This runs while the operation's own exception is being handled and is noexcept, so an
  // exception leaving it would end the process. A failing log is therefore swallowed.
  try {
    Log()->LogError(ClassName() + ": the rollback after a failed operation failed", e.what());
  } catch (...) {
  }
}

}  // namespace kestrova
