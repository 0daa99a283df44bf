// HostTestHooks.cpp - the hooks of the test build of kestrova.server.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "Common.Parameters.h"
#include "Common.Rtl.Variant.h"
#include "Common.Utils.Variants.h"
#include "HostTestHookHandlers.h"
#include "Server.Interfaces.h"
#include "Server.Session.h"
#include "Server.Transaction.h"
#include "Socket.Request.h"

namespace kestrova {

namespace {

// Reports two session ids from separate sources, the session passed in and the connection record,
// so a test can compare them.
void ShowSession(TKSServerConnection& record, const TRef<IServerSession>& session, IRequest&, IResponse& response) {
  TParameters* results = response.GetResults();
  results->Add("success", Variant(true));
  results->Add("session", Variant(std::to_string(session->ID())));
  results->Add("recordSession", Variant(std::to_string(record.SessionID())));
  results->Add("grantee", Variant(session->Grantee()->GetName()));
  results->Add("computerUID", Variant(session->Grantee()->ISessionGrantee_GetGranteeComputerUID()));
  results->Add("holders", Variant(session->GetGranteesReferenceCount()));
  results->Add("inFlight", Variant(session->GetRequestsInFlight()));
  results->Add("ipAddress", Variant(session->GetIPAddress()));
  results->Add("security", Variant(session->GetEnableSecurity()));
  results->Add("lastRequestAt", Variant(session->GetLastRequestAt()));
  results->Add("quickReadsAnswered", Variant(TKSServerConnection::QuickReadsAnswered()));
  results->Add("quickReadsRefused", Variant(TKSServerConnection::QuickReadsRefused()));
  std::string listed;
  if (TRef<IServerSessions> sessions = session->GetServer()->GetSessions()) {
    // Count and Get run under one lock so that the indexes stay valid; ids 3 and 7 give "3,7".
    sessions->Lock(true);
    for (int32_t i = 0; i < sessions->Count(); ++i) listed += (i ? "," : "") + std::to_string(sessions->Get(i)->ID());
    sessions->Unlock(true);
  }
  results->Add("listed", Variant(listed));
}

void Login(TKSServerConnection& record, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  TParameters* params = request.GetParams();
  const std::string userName = V2Str(params->Value("username"));
  const std::string computerUID = V2Str(params->Value("COMPUTER_UID"));
  // AssignGrantee is called on the concrete class. The cast is checked before anything changes, so
  // a failure leaves session and record as they were.
  auto* server = dynamic_cast<TServerSession*>(session.get());
  if (!server) throw Exception("The request's session is no server session");
  // The id follows from the user name alone ("anna" gives "TEST-anna"), so two sessions of one
  // user get the same grantee id.
  server->AssignGrantee({.ID = "TEST-" + userName,
                         .Name = userName,
                         .Computer = V2Str(params->Value("COMPUTER_NAME")),
                         .ComputerUID = computerUID,
                         .ApplicationType = record.GetApplicationType()});
  record.SetLogin(userName, V2Str(params->Value("password")), computerUID);
  TParameters* results = response.GetResults();
  results->Add("success", Variant(true));
  results->Add("loginSuccess", Variant(true));
}

// The commits held at a point of the commit across storages.
struct THold {
  // Guards the fields below, which the handlers and the committing threads share.
  std::mutex Lock;
  std::condition_variable Changed;
  std::string Point;
  int Waiting = 0;
  uint64_t Release = 0;  // counts the releases, so that a commit waits for the next one
};

THold& Hold() {
  static THold* hold = new THold();  // outlives every commit of the process
  return *hold;
}

// Changing the point does not free commits that already wait: they watch Release, not Point. An
// empty point only lets later commits pass.
void CommitHold(TKSServerConnection&, const TRef<IServerSession>&, IRequest& request, IResponse& response) {
  const std::string point = V2Str(request.GetParams()->Value("point"));
  {
    std::lock_guard<std::mutex> lock(Hold().Lock);
    Hold().Point = point;
  }
  TServerTransaction::SetCommitHook([](const char* at, int32_t) {
    THold& hold = Hold();
    std::unique_lock<std::mutex> lock(hold.Lock);
    if (hold.Point.empty() || hold.Point != at) return;
    // Read under the lock before the wait, so a release cannot slip by: a commit that reads 4 goes
    // on once the count is 5, even if a new point was set before it woke.
    const uint64_t release = hold.Release;
    ++hold.Waiting;
    hold.Changed.notify_all();
    // Sleeping gives up the lock, so that CommitWaiting can get in. The result is ignored: after
    // 60 seconds the commit goes on unreleased.
    hold.Changed.wait_for(lock, std::chrono::seconds(60), [&] { return hold.Release != release; });
    // The lock is held again here. A released commit is counted until it wakes, so a query just
    // after a release may still see it.
    --hold.Waiting;
  });
  response.GetResults()->Add("success", Variant(true));
}

void CommitWaiting(TKSServerConnection&, const TRef<IServerSession>&, IRequest& request, IResponse& response) {
  THold& hold = Hold();
  std::lock_guard<std::mutex> lock(hold.Lock);
  response.GetResults()->Add("success", Variant(true));
  // Taken before the release below, so the answer to a release gives the number held until then.
  response.GetResults()->Add("waiting", Variant(int32_t(hold.Waiting)));
  if (V2Bool(request.GetParams()->Value("release", Variant(false)))) {
    // Clearing the point and raising the count under one lock lets the waiting commits go and
    // keeps later ones from stopping.
    hold.Point.clear();
    ++hold.Release;
    hold.Changed.notify_all();
  }
}

}  // namespace

void AddTestHookHandlers(TRequestHandlers& handlers) {
  // The hooks show and fill the session before a login too.
  handlers.Add(TTestHookRequests::Session, ShowSession, TRequestAccess::BeforeLogin);
  // Each code added here also has its path in RequestTableWithTestHooks; a new hook needs both.
  handlers.Add(TTestHookRequests::Login, Login, TRequestAccess::BeforeLogin);
  handlers.Add(TTestHookRequests::CommitHold, CommitHold, TRequestAccess::BeforeLogin);
  handlers.Add(TTestHookRequests::CommitWaiting, CommitWaiting, TRequestAccess::BeforeLogin);
}

}  // namespace kestrova
