// Server.Sessions.cpp - the session list and the admission of requests.
#include "Server.Sessions.h"

#include <utility>

#include "Common.Rtl.StringList.h"

namespace kestrova {

namespace {

// The list's writer side for one step, released whichever way the step ends.
class TWriting {
public:
  explicit TWriting(IServerSessions& sessions) : fSessions(sessions) { fSessions.Lock(false); }
  ~TWriting() { fSessions.Unlock(false); }
  // A copy would release, in its own destructor, a lock that was taken only once.
  TWriting(const TWriting&) = delete;
  TWriting& operator=(const TWriting&) = delete;

private:
  IServerSessions& fSessions;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// TServerSessions

namespace {

// A session that leaves the list ends its open transactions, which hold it.
bool Going(TServerSession* session) {
  // Runs inside the delete predicates, after the match, so only a session that is leaving has its
  // transactions ended; the constant true lets it close an && chain.
  session->EndOpenTransactions();
  return true;
}

}  // namespace

TServerSessions::TServerSessions(IksServer* server, std::shared_ptr<const TServerSessionDeps> parts)
    : fKSServer(server), fDeps(parts ? std::move(parts) : TServerSessionDeps::DefaultDeps()) {}

TServerSessions::~TServerSessions() {
  // A session may outlive the list through other references, so its transactions are ended here
  // rather than left to its own destruction.
  for (int32_t i = 0; i < fList.GetCount(); ++i) fList.GetObject(i)->EndOpenTransactions();
}

// Doesn't look for an existing session of the id: AcquireSession relies on this to keep several
// clients under one id.
TRef<IServerSession> TServerSessions::Add(int64_t sessionId) {
  TRef<TServerSession> session = MakeRef<TServerSession>(fKSServer, sessionId, fDeps);
  fList.Add(session.get());
  return TRef<IServerSession>(session.get());
}

void TServerSessions::Delete(int64_t sessionId) {
  fList.Delete([sessionId](TServerSession* const& s) { return s->ID() == sessionId && Going(s); });
}

void TServerSessions::Remove(const TRef<IServerSession>& session) {
  if (!session) return;
  // The cast brings both sides to the same interface type, so the comparison is of object
  // identity, not of ids.
  fList.Delete([&](TServerSession* const& s) { return static_cast<IServerSession*>(s) == session.get() && Going(s); });
}

void TServerSessions::DeleteExpired() {
  const TDateTime now = fDeps->Now();
  fList.Delete([now](TServerSession* const& s) { return s->ExpiredAt(now) && Going(s); });
}

// The mutex isn't recursive: a thread that holds either side must not lock again, and Unlock needs
// the same flag as its Lock.
void TServerSessions::Lock(bool read) {
  if (read)
    fLock.lock_shared();
  else
    fLock.lock();
}

void TServerSessions::Unlock(bool read) {
  if (read)
    fLock.unlock_shared();
  else
    fLock.unlock();
}

TRef<IServerSession> TServerSessions::Get(int32_t index) { return TRef<IServerSession>(fList.GetObject(index)); }

// ---------------------------------------------------------------------------------------------
// Admission

TRef<IServerSession> AcquireSession(IServerSessions& sessions, int64_t sessionId, const std::string& granteeName,
                                    const std::string&, const std::string& computerUID) {
  // Held from the expiry sweep to the count, so two requests can't both miss and append twins, nor
  // a release remove the session found here before it is counted.
  TWriting writing(sessions);
  sessions.DeleteExpired();
  TRef<IServerSession> session;
  for (int32_t i = 0; i < sessions.Count() && !session; ++i) {
    TRef<IServerSession> candidate = sessions.Get(i);
    if (candidate->ID() != sessionId) continue;
    TRef<ISessionGrantee> grantee = candidate->Grantee();
    // The id alone isn't enough: with id 7 listed for "ann" on PC1, a request for 7 by "ann" on
    // PC2 fails here and gets a second session 7.
    if (SameText(grantee->GetName(), granteeName) &&
        SameText(grantee->ISessionGrantee_GetGranteeComputerUID(), computerUID))
      session = candidate;
  }
  if (!session) session = sessions.Add(sessionId);
  session->SetGranteesReferenceCount(session->GetGranteesReferenceCount() + 1);
  return session;
}

void ReleaseSession(IServerSessions* sessions, const TRef<IServerSession>& session) {
  if (!session) return;
  if (!sessions) {
    session->SetGranteesReferenceCount(session->GetGranteesReferenceCount() - 1);
    return;
  }
  TWriting writing(*sessions);
  // Read under the writer lock, so no acquisition slips in between count and removal: 2 becomes 1
  // and the session stays, 1 becomes 0 and it goes. If it has already left the list, Remove
  // matches nothing.
  const int32_t count = session->GetGranteesReferenceCount() - 1;
  session->SetGranteesReferenceCount(count);
  // Only this session object goes: another client's session of the same id stays.
  if (count < 1) sessions->Remove(session);
}

}  // namespace kestrova
