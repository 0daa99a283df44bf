// Server.Service.SystemStatistics.cpp - the list of logged-in sessions.
#include "Server.Service.SystemStatistics.h"

#include "Common.Exception.h"
#include "Common.Interfaces.Grantees.h"
#include "Common.UserStatistics.h"

namespace kestrova {

namespace {

// Holds the session list's reader side for one scope.
class TReading {
public:
  // The true passed to Lock and Unlock selects the reader side, so both calls must carry the same
  // value. The destructor releases it on each way out of the scope, an exception in the walk
  // included.
  explicit TReading(IServerSessions& sessions) : fSessions(sessions) { fSessions.Lock(true); }
  ~TReading() { fSessions.Unlock(true); }
  TReading(const TReading&) = delete;
  TReading& operator=(const TReading&) = delete;

private:
  IServerSessions& fSessions;
};

}  // namespace

TSystemStatisticsService::~TSystemStatisticsService() = default;

TRef<ILoggedUsers> TSystemStatisticsService::GetLoggedUsers() {
  if (!IsAdministratorSession(fSession))
    throw EAccessDenied(ClassName(), "GetLoggedUsers", 0, esError,
                        "Only members of Administrators group can read the logged users.");

  TRef<TLoggedUsers> users = MakeRef<TLoggedUsers>();
  TRef<IServerSessions> sessions = fServer->GetSessions();
  // Without a session list there is nothing to lock or walk, so this return has to come before the
  // reader guard dereferences sessions.
  if (!sessions) return TRef<ILoggedUsers>(users.get());
  TReading reading(*sessions);
  for (int32_t i = 0; i < sessions->Count(); ++i) {
    TRef<IServerSession> session = sessions->Get(i);
    // A slot may yield no session, and an expired one can still be in the list; both are passed
    // over without ending the walk.
    if (!session || session->Expired()) continue;
    TRef<ISessionGrantee> grantee = session->Grantee();
    // Sessions with no grantee, or with one that has no name, are not counted as logged in. The
    // test precedes Add, so a skipped session leaves no blank entry behind.
    if (!grantee || grantee->GetName().empty()) continue;
    TRef<ILoggedUserStatistics> entry = users->Add();
    entry->SetSID(session->ID());
    entry->SetID(grantee->GetID());
    entry->SetUserName(grantee->GetName());
    entry->SetLabel(grantee->GetLabel());
    entry->SetComputer(grantee->ISessionGrantee_GetGranteeComputer());
    entry->SetIPAddress(session->GetIPAddress());
    entry->SetApplicationType(grantee->ISessionGrantee_GetGranteeApplicationType());
    entry->SetLastLoginAt(grantee->ISessionGrantee_GetGranteeLastLoginAt());
    entry->SetLastRequestAt(session->GetLastRequestAt());
    entry->SetBytesReceived(static_cast<uint64_t>(session->GetBytesReceived()));
    entry->SetBytesSent(static_cast<uint64_t>(session->GetBytesSent()));
  }
  // Makes a second counted reference, typed as the interface, to the same object; the list
  // therefore outlives the local users.
  return TRef<ILoggedUsers>(users.get());
}

}  // namespace kestrova
