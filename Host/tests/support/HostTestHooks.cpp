// HostTestHooks.cpp - the hooks of the test build of kestrova.server.
#include <string>

#include "Common.Parameters.h"
#include "Common.Rtl.Variant.h"
#include "Common.Utils.Variants.h"
#include "HostTestHookHandlers.h"
#include "Server.Interfaces.h"
#include "Server.Session.h"
#include "Socket.Request.h"

namespace kestrova {

namespace {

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
  auto* server = dynamic_cast<TServerSession*>(session.get());
  if (!server) throw Exception("The request's session is no server session");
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

}  // namespace

void AddTestHookHandlers(TRequestHandlers& handlers) {
  // The hooks show and fill the session before a login too.
  handlers.Add(TTestHookRequests::Session, ShowSession, TRequestAccess::BeforeLogin);
  handlers.Add(TTestHookRequests::Login, Login, TRequestAccess::BeforeLogin);
}

}  // namespace kestrova
