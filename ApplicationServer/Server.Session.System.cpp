// Server.Session.System.cpp - the session's operations on the node itself: its information, the
// requests it accepts without effect, server messages, SQL, saved searches, the sequence generators,
// the settings and the list of logged-in users.
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.NamedProperties.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Types.h"
#include "Common.UserStatistics.h"
#include "Server.Session.h"
#include "Server.Storage.DataDriver.h"
#include "Server.Transaction.h"

namespace kestrova {

namespace {

constexpr const char* kClassName = "TServerSession";
// The message that ends the sessions it names.
constexpr uint32_t kEndSessionMessage = 100001;
constexpr const char* kClassLevel = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
// The class of saved searches.
constexpr const char* kSearchClassID = "00000000000000000000000000000005";

void RequireTransaction(const TRef<ITransaction>& transaction, const char* method) {
  if (!transaction)
    throw EServerError(kClassName, method, 0, esError, std::string(method) + " runs only in a transaction.");
}

}  // namespace

TRef<INamedProperties> TServerSession::ServerInfo() {
  TRef<TNamedProperties> info = MakeRef<TNamedProperties>();
  info->Add("systemId", Variant(fServer ? fServer->GetSystemId() : std::string()), {});
  info->Add("systemName", Variant(fServer ? fServer->GetSystemName() : std::string()), {});
  info->Add("SystemVersion", Variant(fServer ? fServer->GetSystemVersion() : std::string()), {});
  info->Add("serverVersion", Variant("1.3.18"), {});
  info->Add("serverHost", Variant(Environment().Computer()), {});
  info->Add("serverTime", Variant::FromDate(fDeps->Now()), {});
  info->Add("serverHasCommand", Variant(!Environment().CommandPath().empty()), {});
  return TRef<INamedProperties>(info.get());
}

void TServerSession::ServerRestart() {
  // It changes nothing, but a plain user's restart is not answered as done.
  RequireAdministrator("ServerRestart", "Only administrators can restart the server.");
}

void TServerSession::SchedulerRecheck() {
  // As the restart: it changes nothing, but a plain user's recheck is not answered as done.
  RequireAdministrator("SchedulerRecheck", "Only administrators can recheck the scheduler.");
}

void TServerSession::PostServerMessage(int64_t sessionID, const std::string& granteeName, const std::string& computer,
                                       const TRef<IServerMessage>& message, bool propagated) {
  if (!message) throw EServerError(kClassName, "PostServerMessage", 0, esError, "The server message is missing.");
  if (!fServer) throw EServerError(kClassName, "PostServerMessage", 0, esError, "The session belongs to no node.");
  // A peer node forwards, logged in with the peer account as a server node, what the node where
  // it was posted checked; only then does "propagated" count, and such a message needs no further
  // right here. Anyone else's "propagated" is false, so the message is forwarded as usual.
  const bool forwarded = propagated && IsPeerAccount();
  if (!forwarded && (message->Type() == kEndSessionMessage || (sessionID != -1 && sessionID != fSessionID)))
    RequireAdministrator("PostServerMessage", "Only administrators can end or message another session.");
  fServer->ProcessServerMessage(TRef<IServerSession>(this), sessionID, granteeName, computer, message, forwarded);
}

bool TServerSession::IsPeerAccount() {
  TRef<IksServerConfiguration> config = fServer ? fServer->GetConfiguration() : TRef<IksServerConfiguration>();
  const std::string peer = config ? config->PeerUserName() : std::string();
  return !peer.empty() && SameText(GetName(), peer) &&
         ISessionGrantee_GetGranteeApplicationType() == EnvApplicationType::ApplicationServer;
}

TRef<IData> TServerSession::ExecuteSQL(const TRef<ITransaction>& transaction,
                                       const std::vector<TRef<IStorage>>& storages, const std::string& sql,
                                       const TRef<IParameters>& sqlParams) {
  CheckRight(nullptr, kGranteeClassID, kClassLevel, "sql", true);
  RequireTransaction(transaction, "ExecuteSQL");
  // The client's text runs as ad-hoc SQL: the drivers refuse what would reach past their
  // databases, and a driver that can tell refuses a statement that reads a password column in any
  // form (an alias, an expression, "*", a view); what comes back is masked by its column names as
  // well, for the drivers that cannot.
  auto* server = dynamic_cast<TServerTransaction*>(transaction.get());
  if (!server)
    throw EServerError(kClassName, "ExecuteSQL", 0, esError, "ExecuteSQL runs only in a transaction of the node.");
  TRef<IData> data = server->ExecuteAdHocSQL(storages, sql, sqlParams);
  MaskPasswordColumns(data.get());
  return data;
}

TRef<IData> TServerSession::ExecuteSQLProcedure(const TRef<ITransaction>& transaction,
                                                const std::vector<TRef<IStorage>>& storages,
                                                const std::string& sqlProc, const TRef<IParameters>& sqlParams) {
  CheckRight(nullptr, kGranteeClassID, kClassLevel, "sql", true);
  RequireTransaction(transaction, "ExecuteSQLProcedure");
  TRef<IData> data = transaction->ExecuteProcedure(storages, sqlProc, sqlParams);
  MaskPasswordColumns(data.get());
  return data;
}

TRef<IData> TServerSession::SearchesRead(const std::string& granteeID) {
  CheckRight(nullptr, kSearchClassID, kClassLevel, "c", true);
  // Another grantee's searches are an administrator's to ask for.
  if (!SameText(granteeID, GetID()))
    RequireAdministrator("SearchesRead", "Only administrators can read the searches of another grantee.");
  return Service()->New()->SearchService()->SearchesRead(granteeID);
}

void TServerSession::SearchAdd(const std::string& searchID, const TRef<IParameters>& attributes, TStream* queries) {
  CheckRight(nullptr, kSearchClassID, kClassLevel, "c", true);
  Service()->New()->SearchService()->SearchAdd(searchID, attributes, queries);
}

void TServerSession::SearchEdit(const std::string& searchID, const TRef<IParameters>& attributes, TStream* queries) {
  CheckRight(nullptr, kSearchClassID, searchID, "w", true);
  Service()->New()->SearchService()->SearchEdit(searchID, attributes, queries);
}

void TServerSession::SearchDelete(const std::string& searchID) {
  CheckRight(nullptr, kSearchClassID, searchID, "d", true);
  Service()->New()->SearchService()->SearchDelete(searchID);
}

void TServerSession::SearchGetDefinition(const std::string& searchID, TStream* queries) {
  CheckAccessRight(nullptr, kSearchClassID, searchID);
  Service()->New()->SearchService()->SearchGetDefinition(searchID, queries);
}

void TServerSession::SearchSetDefinition(const std::string& searchID, TStream* queries) {
  CheckRight(nullptr, kSearchClassID, searchID, "w", true);
  Service()->New()->SearchService()->SearchSetDefinition(searchID, queries);
}

void TServerSession::ResetAppRunners() {
  if (!Grantee()->IsAdministrator() && !Grantee()->IsDeveloper())
    throw EAccessDenied(kClassName, "ResetAppRunners", 0, esError,
                        "Only administrators and developers can reset the application runners.");
  fAppsChangedAt.store(fDeps->Now());
}

void TServerSession::SettingsUpdate(const std::string& name, const std::string& value) {
  // Not EAccessDenied, but the node's own error, so that the refusal's text reaches the client.
  if (!Grantee()->IsAdministrator())
    throw EServerError(kClassName, "SettingsUpdate", 0, esError,
                       "You must be Administrator to change server settings.");
  TRef<ISettingsService> settings = Service()->New()->SettingsService();
  if (!settings) throw EServerError(kClassName, "SettingsUpdate", 0, esError, "The node's settings service is not built yet.");
  settings->SettingsUpdate(name, value);
}

void TServerSession::SettingsDelete(const std::string& name) {
  if (!Grantee()->IsAdministrator())
    throw EServerError(kClassName, "SettingsDelete", 0, esError,
                       "You must be Administrator to delete server settings.");
  TRef<ISettingsService> settings = Service()->New()->SettingsService();
  if (!settings) throw EServerError(kClassName, "SettingsDelete", 0, esError, "The node's settings service is not built yet.");
  settings->SettingsDelete(name);
}

// Generators are the node's counters: any logged-in user draws from them, and changing them is
// administering the node ("s" on the grantee class), as the generator service itself insists.
TRef<IData> TServerSession::GeneratorsRead() {
  fRights.CheckLoggedIn("GeneratorsRead");
  return Service()->New()->GeneratorService()->GeneratorsRead();
}

void TServerSession::GeneratorAdd(const std::string& id, const std::string& name, const std::string& code,
                                  int32_t start, int32_t increment) {
  fRights.CheckLoggedIn("GeneratorAdd");
  CheckRight(nullptr, kGranteeClassID, kClassLevel, "s", true);
  Service()->New()->GeneratorService()->GeneratorAdd(id, name, code, start, increment);
}

void TServerSession::GeneratorEdit(const std::string& id, const std::string& name, const std::string& code,
                                   int32_t start, int32_t increment, bool forceUpdate) {
  fRights.CheckLoggedIn("GeneratorEdit");
  CheckRight(nullptr, kGranteeClassID, kClassLevel, "s", true);
  Service()->New()->GeneratorService()->GeneratorEdit(id, name, code, start, increment, forceUpdate);
}

void TServerSession::GeneratorDelete(const std::string& id, const std::string& name) {
  fRights.CheckLoggedIn("GeneratorDelete");
  CheckRight(nullptr, kGranteeClassID, kClassLevel, "s", true);
  Service()->New()->GeneratorService()->GeneratorDelete(id, name);
}

Variant TServerSession::GeneratorNextValue(const std::string& name) {
  fRights.CheckLoggedIn("GeneratorNextValue");
  return Service()->New()->GeneratorService()->GeneratorNextValue(name);
}

TRef<IData> TServerSession::SettingsRead() {
  TRef<ISettingsService> settings = Service()->New()->SettingsService();
  if (!settings) throw EServerError(kClassName, "SettingsRead", 0, esError, "The node has no settings service.");
  // The node's single service acts as the node itself: told who asks, it keeps the rows of secrets
  // for administrators.
  return settings->SettingsRead(TRef<IServerSession>(this));
}

TRef<ILoggedUsers> TServerSession::GetLoggedUsers() {
  // The list names every user's computer and address.
  if (GetEnableSecurity()) RequireAdministrator("GetLoggedUsers", "Only administrators can list the logged-in users.");
  return Service()->New()->SystemStatisticsService()->GetLoggedUsers();
}

}  // namespace kestrova
