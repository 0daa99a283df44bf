// Server.Session.System.cpp - the session's operations on the node itself: its information, the
// requests it accepts without effect, and server messages.
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.NamedProperties.h"
#include "Common.Rtl.SysUtils.h"
#include "Server.Session.h"

namespace kestrova {

namespace {

constexpr const char* kClassName = "TServerSession";
// The message that ends the sessions it names.
constexpr uint32_t kEndSessionMessage = 100001;

}  // namespace

TRef<INamedProperties> TServerSession::ServerInfo() {
  TRef<TNamedProperties> info = MakeRef<TNamedProperties>();
  info->Add("systemId", Variant(fServer ? fServer->GetSystemId() : std::string()), {});
  info->Add("systemName", Variant(fServer ? fServer->GetSystemName() : std::string()), {});
  info->Add("SystemVersion", Variant(fServer ? fServer->GetSystemVersion() : std::string()), {});
  info->Add("serverVersion", Variant("1.3.18"), {});
  info->Add("serverHost", Variant(Environment().Computer()), {});
  info->Add("serverTime", Variant::FromDate(fParts->Now()), {});
  info->Add("serverHasCommand", Variant(!Environment().CommandPath().empty()), {});
  return TRef<INamedProperties>(info.get());
}

void TServerSession::ServerRestart() {
  // It changes nothing, but a plain user's restart is not answered as done.
  RequireAdministrator("ServerRestart", "Only administrators can restart the server.");
}

void TServerSession::SchedulerRecheck() {}

void TServerSession::PostServerMessage(int64_t sessionID, const std::string& granteeName, const std::string& computer,
                                       const TRef<IServerMessage>& message, bool propagated) {
  if (!message) throw EServerError(kClassName, "PostServerMessage", 0, esError, "The server message is missing.");
  // The node's own account forwards what a peer node checked where it was posted; only it may say
  // that a message was propagated, and it alone besides administrators may end or address other
  // sessions.
  const bool peer = SameText(GetName(), kRootSessionGranteeName);
  if (!peer && (message->Type() == kEndSessionMessage || (sessionID != -1 && sessionID != fSessionID)))
    RequireAdministrator("PostServerMessage", "Only administrators can end or message another session.");
  if (!fServer) throw EServerError(kClassName, "PostServerMessage", 0, esError, "The session belongs to no node.");
  fServer->ProcessServerMessage(TRef<IServerSession>(this), sessionID, granteeName, computer, message,
                                peer && propagated);
}

}  // namespace kestrova
