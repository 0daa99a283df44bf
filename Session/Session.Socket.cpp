// Session.Socket.cpp - the client session over the native socket protocol: connection, login
// with its redirects, the relogin after a reconnect, logout, server messages and their dispatch,
// the logged-in user's view, and the request table's registration when the module loads.
#include "Session.Socket.h"

#include <charconv>
#include <chrono>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.MainThread.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"
#include "Common.ServerMessage.h"
#include "Socket.ClientConnection.h"
#include "Socket.Request.h"
#include "Socket.RequestTable.h"

namespace kestrova {

namespace {

constexpr const char* kClassName = "TClientSession";
// The desktop client's kind: the one client that keeps its connection alive.
constexpr std::string_view kDesktopClientKind = "kes.trova.ac";
// The message type of a forced termination (an administrator ended the session).
constexpr uint32_t kForcedTermination = 100001;

// The protocol's request table, once per process, when the module loads (the server host
// registers the same definition, so the two sides never disagree).
[[maybe_unused]] const bool kRequestTableRegistered = [] {
  RegisterRequestTable();
  return true;
}();

int64_t TickCount() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The result sets of a reply, one per attachment in order; an empty attachment gives an empty set.
std::vector<TRef<IData>> ResultSets(TSocketResponse& response) {
  std::vector<TRef<IData>> sets;
  TLargeDataList* data = response.GetData();
  for (int32_t i = 0; i < data->Count(); ++i) {
    TRef<TData> set = MakeRef<TData>();
    TStream* stream = data->Get(i)->GetStream();
    if (stream && stream->GetSize() > 0) {
      stream->SetPosition(0);
      set->LoadFromStream(stream, dsfBinary);
    }
    sets.push_back(TRef<IData>(set.get()));
  }
  return sets;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Module functions

Variant GetStorageNames(const std::vector<TRef<IStorage>>& storages) {
  Variant names = Variant::CreateArray(varOleStr, 0, static_cast<int32_t>(storages.size()) - 1);
  for (size_t i = 0; i < storages.size(); ++i)
    names.ArrayPut(static_cast<int32_t>(i), Variant::FromString(storages[i]->GetName(), varOleStr));
  return names;
}

void SplitServerAddress(const std::string& address, std::string& host, int64_t& port) {
  std::string portText;
  bool hasPort = false;
  if (!address.empty() && address[0] == '[') {
    // An IPv6 literal: its colons are not the port's.
    const size_t close = address.find(']');
    if (close == std::string::npos || (close + 1 < address.size() && address[close + 1] != ':'))
      throw EClientError(kClassName, "SplitServerAddress", -1, esError, "Invalid server address '%s'", {address});
    host = address.substr(1, close - 1);
    hasPort = close + 1 < address.size();
    if (hasPort) portText = address.substr(close + 2);
  } else {
    const size_t colon = address.find(':');
    host = address.substr(0, colon);
    hasPort = colon != std::string::npos;
    if (hasPort) portText = address.substr(colon + 1);
  }
  if (!hasPort) {
    port = kDefaultServerPort;
    return;
  }
  int64_t value = 0;
  const char* end = portText.data() + portText.size();
  const auto [stop, error] = std::from_chars(portText.data(), end, value);
  if (portText.empty() || error != std::errc() || stop != end)
    throw EConvertError("'" + portText + "' is not a valid integer value");
  if (value < 1 || value > 65535)
    throw EClientError(kClassName, "SplitServerAddress", -1, esError,
                       "The port %d of server address '%s' is outside 1..65535", {value, address});
  port = value;
}

// ---------------------------------------------------------------------------------------------
// Construction

TClientSession::TClientSession() {
  fEventDispatcher = MakeRef<TEventDispatcher>(this);
  fCreatedAt = TickCount();
  CreateSocketClientConnection();
}

TClientSession::~TClientSession() {
  fEventDispatcher->SessionDestroyed();
  // The connection goes first: its timers stop, and no event of it reaches this object afterwards.
  fSocketConnection.reset();
}

void TClientSession::CreateSocketClientConnection() {
  auto connection = std::make_unique<TSocketClientConnection>();
  connection->SetOnReconnect([this](TSocketClientConnection* sender) { OnReconnect(sender); });
  connection->SetOnServerMessage(
      [this](TSocketClientConnection* sender, const TRef<IServerMessage>& message) { OnServerMessage(sender, message); });
  if (fSocketConnection) {
    connection->SetDiagnostics(fSocketConnection->GetDiagnostics());
    connection->SetEnableServerMessages(fSocketConnection->GetEnableServerMessages());
    connection->SetKeepAlive(fSocketConnection->GetKeepAlive());
  }
  // The session's TLS settings hold for every connection it makes, the replacements included.
  connection->SetUsingSSL(fUsingSSL);
  connection->SetTrustedCertificate(fTrustedCertificate);
  connection->SetVerifyServerCertificate(fVerifyServerCertificate);
  fSocketConnection = std::move(connection);
}

void TClientSession::ConnectSocketClientConnection() {
  std::string host;
  int64_t port = kDefaultServerPort;
  SplitServerAddress(fSystem, host, port);
  fSocketConnection->SetHost(host);
  fSocketConnection->SetPort(port);
  fSocketConnection->SetApplicationType(fGranteeApplicationType);
  fSocketConnection->Connect();
  fSocketConnection->SetKeepAlive(fGranteeApplicationType == kDesktopClientKind);
}

void TClientSession::ConnectForLogin() {
  try {
    ConnectSocketClientConnection();
  } catch (...) {
    CreateSocketClientConnection();
    try {
      ConnectSocketClientConnection();
    } catch (...) {
      CreateSocketClientConnection();
      throw;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Settings of the connection

bool TClientSession::GetKeepAlive() { return fSocketConnection->GetKeepAlive(); }
void TClientSession::SetKeepAlive(bool value) { fSocketConnection->SetKeepAlive(value); }
bool TClientSession::GetEnableServerMessages() { return fSocketConnection->GetEnableServerMessages(); }
void TClientSession::SetEnableServerMessages(bool value) { fSocketConnection->SetEnableServerMessages(value); }

void TClientSession::SetUsingSSL(bool value) {
  fUsingSSL = value;
  fSocketConnection->SetUsingSSL(value);
}

void TClientSession::SetTrustedCertificate(const std::string& file) {
  fTrustedCertificate = file;
  fSocketConnection->SetTrustedCertificate(file);
}

void TClientSession::SetVerifyServerCertificate(bool value) {
  fVerifyServerCertificate = value;
  fSocketConnection->SetVerifyServerCertificate(value);
}

bool TClientSession::IsSecureConnection() { return fSocketConnection->GetUsingSSL(); }

TRef<ISessionDiagnostics> TClientSession::GetDiagnostics() { return fSocketConnection->GetDiagnostics(); }

void TClientSession::SetDiagnostics(const TRef<ISessionDiagnostics>& diagnostics) {
  fSocketConnection->SetDiagnostics(diagnostics);
}

// ---------------------------------------------------------------------------------------------
// Login, relogin, logout

std::vector<TRef<IData>> TClientSession::GranteeLogin(const std::string& system, const std::string& userName,
                                                      const std::string& password, const std::string& computer,
                                                      const std::string& computerUID,
                                                      const std::string& applicationType) {
  return Login(system, userName, password, computer, computerUID, applicationType, 0);
}

std::vector<TRef<IData>> TClientSession::Login(const std::string& system, const std::string& userName,
                                               const std::string& password, const std::string& computer,
                                               const std::string& computerUID, const std::string& applicationType,
                                               int redirects) {
  // A connection the server terminated, or one to another server, makes room for a fresh one.
  if (fSocketConnection->Connected() && (fSocketConnection->GetConnectionTerminated() || system != fSystem))
    fSocketConnection->Disconnect();
  if (!fSocketConnection->Connected()) {
    fSystem = system;
    fGranteeApplicationType = applicationType;
    ConnectForLogin();
  }
  TSocketRequest request(fSocketConnection->TCPSocket(), fSocketConnection->GetDiagnostics());
  TSocketResponse response(fSocketConnection->TCPSocket(), fSocketConnection->GetDiagnostics());
  request.SetRequestID(TRequests::Login);
  request.SetTransactionID(0);
  request.AddParam("serverHost", Variant(system));
  request.AddParam("username", Variant(userName));
  request.AddParam("password", Variant(password));
  request.AddParam("NAME", Variant(userName));
  request.AddParam("PWD", Variant(password));
  request.AddParam("COMPUTER_NAME", Variant(computer));
  request.AddParam("COMPUTER_UID", Variant(computerUID));
  request.AddParam("APP_TYP", Variant(applicationType));
  // The login is not retried after a reconnect: the relogin would stand in for it.
  fSocketConnection->PostRequest(&request, &response, true, false);

  const std::string redirect = VarToStr(response.Result("loginRedirect", Variant(std::string())));
  if (!redirect.empty()) {
    fSocketConnection->Disconnect();
    // The password goes to every target: the chain is bounded, and each target is checked by
    // the same TLS rules as the first.
    if (redirects >= kMaxLoginRedirects)
      throw EClientError(kClassName, "GranteeLogin", -1, esError, "Too many login redirects (last: %s)", {redirect});
    return Login(redirect, userName, password, computer, computerUID, applicationType, redirects + 1);
  }
  if (!VarToBool(response.Result("loginSuccess"))) return {};

  std::vector<TRef<IData>> sets = ResultSets(response);
  if (sets.empty() || sets[0]->GetRecordsCount() == 0) {
    ForgetUser();
    fSocketConnection->Disconnect();
    throw EClientError(kClassName, "GranteeLogin", -1, esError, "The login answer carries no user record");
  }
  fID.store(VarToInt64(response.Result("sid", Variant(int64_t(0)))));
  const TRef<IData>& user = sets[0];
  fGranteeID = VarToStr(user->GetValueByName(0, "ID"));
  fGranteeName = VarToStr(user->GetValueByName(0, "NAME"));
  fGranteeDistinguishedName = VarToStr(user->GetValueByName(0, "DSDN"));
  fGranteeLabel = VarToStr(user->GetValueByName(0, "LABEL"));
  fGranteeDescription = VarToStr(user->GetValueByName(0, "DESCRIPTION"));
  fGranteeEmail = VarToStr(user->GetValueByName(0, "EMAIL"));
  fGranteePassword = password;
  fGranteeComputer = computer;
  fGranteeComputerUID = computerUID;
  fGranteeApplicationType = applicationType;
  fGranteeLastLoginAt = NowUTC();
  fLoggedIn.store(true);
  // Root's requests wait for their answers without limit (process-wide); the socket's TCP
  // keep-alive still finds a dead peer.
  if (SameText(fGranteeName, "root")) SocketTransferTimeout.store(0);
  return sets;
}

void TClientSession::OnReconnect(TSocketClientConnection* sender) {
  if (!fLoggedIn.load()) return;
  TRef<TParameters> params = MakeRef<TParameters>(), results = MakeRef<TParameters>();
  params->Add("sid", Variant(fID.load()));
  params->Add("username", Variant(fGranteeName));
  params->Add("password", Variant(fGranteePassword));
  params->Add("NAME", Variant(fGranteeName));
  params->Add("PWD", Variant(fGranteePassword));
  params->Add("COMPUTER_NAME", Variant(fGranteeComputer));
  params->Add("COMPUTER_UID", Variant(fGranteeComputerUID));
  params->Add("APP_TYP", Variant(fGranteeApplicationType));
  params->Add("loginReason", Variant(int32_t(1)));
  // Without the request lock (the request being retried holds it) and without a reconnect of
  // its own: a relogin that fails on the socket ends the request instead of reconnecting again.
  sender->PostRequest(TRequests::Login, params.get(), results.get(), nullptr, false, 0, false, false);
  if (!VarToBool(results->Value("loginSuccess")))
    throw EClientError(ClassName(), "OnReconnect", -1, esError,
                       "User '%s' does not egsist in the system or is deactivated", {fGranteeName});
  // After a restart the old identifier names no session, or another's.
  if (results->Exists("sid")) fID.store(VarToInt64(results->Value("sid")));
}

void TClientSession::ForgetUser() {
  fLoggedIn.store(false);
  fGranteeID.clear();
  fGranteeName.clear();
  fGranteeDistinguishedName.clear();
  fGranteeLabel.clear();
  fGranteeComputer.clear();
  fGranteeComputerUID.clear();
  fGranteeEmail.clear();
  fGranteePassword.clear();
}

void TClientSession::GranteeLogOut() {
  try {
    fSocketConnection->PostRequest(TRequests::Logout, nullptr, nullptr, nullptr, false, 0, true);
  } catch (...) {
    // Logged out here in any case: the password is not kept for a session that is over.
    ForgetUser();
    if (fSocketConnection->Connected()) fSocketConnection->Disconnect();
    throw;
  }
  ForgetUser();
  if (fSocketConnection->Connected()) fSocketConnection->Disconnect();
}

// ---------------------------------------------------------------------------------------------
// Server messages

void TClientSession::EndSession(int64_t id) {
  PostServerMessage(id, std::string(), std::string(), TRef<IServerMessage>(MakeRef<TServerMessage>(kForcedTermination, "").get()),
                    false);
}

void TClientSession::PostServerMessage(int64_t sessionID, const std::string& granteeName, const std::string& computer,
                                       const TRef<IServerMessage>& message, bool propagated) {
  TRef<TParameters> params = MakeRef<TParameters>();
  params->Add("session", Variant(sessionID));
  params->Add("user", Variant(granteeName));
  params->Add("host", Variant(computer));
  params->Add("message", Variant(message->ToString()));
  params->Add("propagated", Variant(propagated));
  fSocketConnection->PostRequest(TRequests::Message, params.get(), nullptr, nullptr, false, 0, true);
}

void TClientSession::OnServerMessage(TSocketClientConnection* sender, const TRef<IServerMessage>& message) {
  // The node delivers a forced termination only to the sessions it ends: the automatic relogin
  // must not undo it, so the connection refuses every request until a new login.
  if (message->Type() == kForcedTermination) sender->SetConnectionTerminated(true);
  fEventDispatcher->DoServerMessage(message);
}

TRef<ISessionEventDispatcher> TClientSession::GetEventDispatcher() {
  return TRef<ISessionEventDispatcher>(fEventDispatcher.get());
}

// ---------------------------------------------------------------------------------------------
// The logged-in user

bool TClientSession::IsMemberOf(const std::string&) {
  throw Exception("ISessionGrantee.IsMemberOf() is not available on the client side. Use LoggedUser.IsMemberOf().");
}

bool TClientSession::IsAdministrator() {
  throw Exception("ISessionGrantee.IsAdministrator is not available on the client side. Use LoggedUser.IsAdministrator.");
}

bool TClientSession::IsDeveloper() {
  throw Exception("ISessionGrantee.IsDeveloper is not available on the client side. Use LoggedUser.IsDeveloper.");
}

bool TClientSession::IsAnonymous() {
  throw Exception("ISessionGrantee.IsAnonymous is not available on the client side. Use LoggedUser.IsAnonymous.");
}

// ---------------------------------------------------------------------------------------------
// The event dispatcher

TClientSession::TEventDispatcher::TEventDispatcher(TClientSession* session) : fSession(session) {}

TClientSession::TEventDispatcher::~TEventDispatcher() = default;

int32_t TClientSession::TEventDispatcher::Subscribe(const TRef<IInterface>& listener) {
  if (!listener) return -1;
  // The check and the append are one step: two threads subscribing one listener add it once.
  fEventList.Lock(false);
  try {
    int32_t index = fEventList.IndexOf(listener);
    if (index < 0) index = fEventList.Add(listener);
    fEventList.Unlock(false);
    return index;
  } catch (...) {
    fEventList.Unlock(false);
    throw;
  }
}

void TClientSession::TEventDispatcher::Unsubscribe(const TRef<IInterface>& listener) {
  if (listener) fEventList.Remove(listener);
}

void TClientSession::TEventDispatcher::DoServerMessage(const TRef<IServerMessage>& msg) {
  // Never on the posting thread, which may hold the request lock: a subscriber that posts a
  // request from its handler would wait for itself. The delivery holds the dispatcher.
  TRef<TEventDispatcher> self(this);
  Queue([self, msg] { self->Deliver(msg); });
}

void TClientSession::TEventDispatcher::SessionDestroyed() {
  std::lock_guard<std::mutex> guard(fSessionSync);
  fSession = nullptr;
}

TRef<ISession> TClientSession::TEventDispatcher::AcquireSession() {
  std::lock_guard<std::mutex> guard(fSessionSync);
  if (!fSession || !fSession->TryAddRef()) return {};
  return TRef<ISession>::Adopt(static_cast<ISession*>(fSession));
}

void TClientSession::TEventDispatcher::Deliver(const TRef<IServerMessage>& msg) {
  // The count held here keeps the session for the whole delivery, also when a subscriber drops
  // the last other reference.
  const TRef<ISession> session = AcquireSession();
  if (!session) return;
  for (const TRef<IInterface>& listener : fEventList.ToArray()) {
    void* found = nullptr;
    if (listener->QueryInterface(IOnServerMessage::IID(), &found) != S_OK || !found) continue;
    const TRef<IOnServerMessage> receiver = TRef<IOnServerMessage>::Adopt(static_cast<IOnServerMessage*>(found));
    receiver->IOnServerMessage_OnServerMessage(session, msg);
  }
}

// ---------------------------------------------------------------------------------------------
// Operations not built yet

void TClientSession::NotBuilt(const char* operation) {
  throw ENotImplemented(std::string(kClassName) + "." + operation + " is not built yet");
}

TRef<INamedProperties> TClientSession::ServerInfo() { NotBuilt("ServerInfo"); }
TDateTime TClientSession::ServerTime() { NotBuilt("ServerTime"); }
TRef<ITransactions> TClientSession::Transactions() { NotBuilt("Transactions"); }
TDateTime TClientSession::GetLastRequestAt() { NotBuilt("GetLastRequestAt"); }
void TClientSession::SetLastRequestAt(TDateTime) { NotBuilt("SetLastRequestAt"); }
TRef<ITransaction> TClientSession::AcquireTransaction() { NotBuilt("AcquireTransaction"); }
TRef<IData> TClientSession::ExecuteSQL(const TRef<ITransaction>&, const std::vector<TRef<IStorage>>&, const std::string&,
                                     const TRef<IParameters>&) {
  NotBuilt("ExecuteSQL");
}
TRef<IData> TClientSession::ExecuteSQLProcedure(const TRef<ITransaction>&, const std::vector<TRef<IStorage>>&,
                                              const std::string&, const TRef<IParameters>&) {
  NotBuilt("ExecuteSQLProcedure");
}
TRef<IData> TClientSession::StoragesRead() { NotBuilt("StoragesRead"); }
TRef<IData> TClientSession::StoragesRead(const std::string&) { NotBuilt("StoragesRead"); }
void TClientSession::StorageAdd(const std::string&, TStorageType, const std::string&, const std::string&,
                              const std::string&, bool, bool, const std::string&, const std::string&,
                              const std::string&, const std::string&, const std::string&, const std::string&, bool,
                              const std::string&, int32_t, const std::string&, const std::string&, const std::string&,
                              const std::string&, const std::string&, int32_t) {
  NotBuilt("StorageAdd");
}
void TClientSession::StorageEdit(const std::string&, TStorageType, const std::string&, const std::string&,
                               const std::string&, bool, bool, const std::string&, const std::string&,
                               const std::string&, const std::string&, const std::string&, const std::string&, bool,
                               const std::string&, int32_t, const std::string&, const std::string&, const std::string&,
                               const std::string&, const std::string&, int32_t) {
  NotBuilt("StorageEdit");
}
void TClientSession::StorageDelete(const std::string&) { NotBuilt("StorageDelete"); }
bool TClientSession::StorageTestFileStorageConnection(const std::string&) {
  NotBuilt("StorageTestFileStorageConnection");
}
bool TClientSession::StorageTestDataStorageConnection(const std::string&) {
  NotBuilt("StorageTestDataStorageConnection");
}
bool TClientSession::StorageBackupDataStorage(const std::string&, const std::string&) {
  NotBuilt("StorageBackupDataStorage");
}
bool TClientSession::StorageBackupFileStorage(const std::string&, const std::string&) {
  NotBuilt("StorageBackupFileStorage");
}
TRef<ISchemaVerifies> TClientSession::DataClassStorageAttach(const TRef<IDataClass>&, const TRef<IStorage>&, bool, bool,
                                                           std::vector<std::string>*) {
  NotBuilt("DataClassStorageAttach");
}
bool TClientSession::DataClassStorageDetach(const TRef<IDataClass>&, const TRef<IStorage>&, bool,
                                          std::vector<std::string>*) {
  NotBuilt("DataClassStorageDetach");
}
TRef<ISchemaVerifies> TClientSession::DataClassStorageCreate(const TRef<IDataClass>&, const TRef<IStorage>&, TSchemaKinds,
                                                           std::vector<std::string>*) {
  NotBuilt("DataClassStorageCreate");
}
std::string TClientSession::DataClassStorageCreateDDL(const TRef<IDataClass>&, const TRef<IStorage>&, TSchemaKinds) {
  NotBuilt("DataClassStorageCreateDDL");
}
std::string TClientSession::DataClassStorageAlterDDL(const TRef<IDataClass>&, const TRef<IStorage>&, TSchemaKinds) {
  NotBuilt("DataClassStorageAlterDDL");
}
void TClientSession::DataClassStorageUpdate(const TRef<IDataClass>&, const TRef<IStorage>&, bool) {
  NotBuilt("DataClassStorageUpdate");
}
TRef<ISchemaVerifies> TClientSession::DataClassSchemaAlter(const TRef<IDataClass>&, const TRef<IStorage>&,
                                                         const std::vector<std::string>&,
                                                         const std::vector<std::string>&, std::vector<std::string>*) {
  NotBuilt("DataClassSchemaAlter");
}
TRef<ISchemaVerifies> TClientSession::DataClassSchemaDrop(const TRef<IDataClass>&, const TRef<IStorage>&,
                                                        const std::vector<std::string>&,
                                                        const std::vector<std::string>&, std::vector<std::string>*) {
  NotBuilt("DataClassSchemaDrop");
}
TRef<ISchemaVerifies> TClientSession::DataClassSchemaRebuild(const TRef<IDataClass>&, const TRef<IStorage>&,
                                                           const std::vector<std::string>&,
                                                           const std::vector<std::string>&, std::vector<std::string>*) {
  NotBuilt("DataClassSchemaRebuild");
}
TRef<ISchemaVerifies> TClientSession::DataClassStorageVerify(const TRef<IDataClass>&, const TRef<IStorage>&) {
  NotBuilt("DataClassStorageVerify");
}
void TClientSession::DataClassDocumentSchema(const TRef<IDataClass>&, const TRef<IStorage>&) {
  NotBuilt("DataClassDocumentSchema");
}
void TClientSession::DataClassAccessSchema(const TRef<IDataClass>&, const TRef<IStorage>&) {
  NotBuilt("DataClassAccessSchema");
}
TRef<IData> TClientSession::GeneratorsRead() { NotBuilt("GeneratorsRead"); }
void TClientSession::GeneratorAdd(const std::string&, const std::string&, const std::string&, int32_t, int32_t) {
  NotBuilt("GeneratorAdd");
}
void TClientSession::GeneratorEdit(const std::string&, const std::string&, const std::string&, int32_t, int32_t, bool) {
  NotBuilt("GeneratorEdit");
}
void TClientSession::GeneratorDelete(const std::string&, const std::string&) { NotBuilt("GeneratorDelete"); }
Variant TClientSession::GeneratorNextValue(const std::string&) { NotBuilt("GeneratorNextValue"); }
TRef<IData> TClientSession::SearchesRead(const std::string&) { NotBuilt("SearchesRead"); }
void TClientSession::SearchAdd(const std::string&, const TRef<IParameters>&, TStream*) { NotBuilt("SearchAdd"); }
void TClientSession::SearchEdit(const std::string&, const TRef<IParameters>&, TStream*) { NotBuilt("SearchEdit"); }
void TClientSession::SearchDelete(const std::string&) { NotBuilt("SearchDelete"); }
void TClientSession::SearchGetDefinition(const std::string&, TStream*) { NotBuilt("SearchGetDefinition"); }
void TClientSession::SearchSetDefinition(const std::string&, TStream*) { NotBuilt("SearchSetDefinition"); }
TRef<IData> TClientSession::GranteesRead() { NotBuilt("GranteesRead"); }
TRef<IData> TClientSession::GranteesRead(uint16_t) { NotBuilt("GranteesRead"); }
void TClientSession::GranteeAdd(const std::string&, const std::string&, const std::string&, const std::string&, bool,
                              uint16_t, const std::string&, const std::string&, const std::string&, const std::string&,
                              int32_t) {
  NotBuilt("GranteeAdd");
}
void TClientSession::GranteeEdit(const std::string&, const std::string&, const std::string&, const std::string&, bool,
                               uint16_t, const std::string&, const std::string&, const std::string&, const std::string&,
                               int32_t) {
  NotBuilt("GranteeEdit");
}
void TClientSession::GranteeDelete(const std::string&) { NotBuilt("GranteeDelete"); }
TRef<IData> TClientSession::GranteeMembersRead(const std::string&, const std::string&) { NotBuilt("GranteeMembersRead"); }
TRef<IData> TClientSession::GranteeMemberOfRead(const std::string&, const std::string&) {
  NotBuilt("GranteeMemberOfRead");
}
void TClientSession::GranteeRelationAdd(const std::string&, const std::string&) { NotBuilt("GranteeRelationAdd"); }
void TClientSession::GranteeRelationDelete(const std::string&, const std::string&) { NotBuilt("GranteeRelationDelete"); }
void TClientSession::GranteeChangePassword(const std::string&, const std::string&, const std::string&) {
  NotBuilt("GranteeChangePassword");
}
void TClientSession::GranteeResetPassword(const std::string&, const std::string&) { NotBuilt("GranteeResetPassword"); }
void TClientSession::GranteeChangeLanguage(const std::string&, const std::string&) { NotBuilt("GranteeChangeLanguage"); }
std::string TClientSession::CheckForOpenedSessions() { NotBuilt("CheckForOpenedSessions"); }
std::string TClientSession::RightsOnObjectRead(const TRef<IDataClass>&, const std::string&) {
  NotBuilt("RightsOnObjectRead");
}
void TClientSession::RightsOnObjectGrant(const TRef<IDataClass>&, const std::string&, const std::string&,
                                       const std::string&) {
  NotBuilt("RightsOnObjectGrant");
}
void TClientSession::RightsOnObjectRevoke(const TRef<IDataClass>&, const std::string&, const std::string&,
                                        const std::string&) {
  NotBuilt("RightsOnObjectRevoke");
}
void TClientSession::DataClassAdd(const TRef<ITransaction>&, const std::string&, const TRef<IParameters>&, TStream*,
                                TStream*, TStream*, const TRef<IFileTransfer>&, const TRef<ILogAttributes>&) {
  NotBuilt("DataClassAdd");
}
void TClientSession::DataClassEdit(const TRef<ITransaction>&, const std::string&, const std::string&,
                                 const TRef<IParameters>&, TStream*, TStream*, TStream*, const TRef<IFileTransfer>&,
                                 bool, const TRef<ILogAttributes>&) {
  NotBuilt("DataClassEdit");
}
void TClientSession::DataClassDelete(const TRef<ITransaction>&, const std::string&, const std::string&,
                                   const TRef<ILogAttributes>&) {
  NotBuilt("DataClassDelete");
}
TRef<IClassMetadatas> TClientSession::DataClassGetMetadata(const TRef<ITransaction>&, const TRef<IDataClass>&,
                                                         TDateTime) {
  NotBuilt("DataClassGetMetadata");
}
void TClientSession::DataClassSetMetadata(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                                        const std::string&, const std::string&) {
  NotBuilt("DataClassSetMetadata");
}
void TClientSession::DataClassSaveScript(const TRef<ITransaction>&, const TRef<IDataClass>&, TStream*) {
  NotBuilt("DataClassSaveScript");
}
TRef<IData> TClientSession::DataClassDependencysRead(const TRef<ITransaction>&, const TRef<IDataClass>&,
                                                   TDataClassTypes::DependencyRelation) {
  NotBuilt("DataClassDependencysRead");
}
void TClientSession::DataClassDependencyEdit(const TRef<ITransaction>&, const std::string&, const std::string&,
                                           const TRef<IDataClass>&, const std::string&, const TRef<IDataClass>&,
                                           const std::string&, TDataClassTypes::DependencyType,
                                           TDataClassTypes::DependencyRelation, int32_t) {
  NotBuilt("DataClassDependencyEdit");
}
TRef<IData> TClientSession::RecordRead(const TRef<ITransaction>&, const TRef<IStorage>&, const std::string&) {
  NotBuilt("RecordRead");
}
TRef<IData> TClientSession::RecordRead(const TRef<ITransaction>&, const TRef<IDataClass>&, const TRef<IStorage>&,
                                     const std::string&) {
  NotBuilt("RecordRead");
}
TRef<IData> TClientSession::RecordRead(const TRef<ITransaction>&, const TRef<IDataClass>&, bool, const std::string&) {
  NotBuilt("RecordRead");
}
std::vector<TRef<IData>> TClientSession::RecordsRead(const TRef<ITransaction>&, const TRef<IDataClass>&,
                                                   const TRef<IStorage>&, bool, const TRef<ICondition>&,
                                                   const TRef<ISorting>&, int32_t, bool) {
  NotBuilt("RecordsRead");
}
void TClientSession::RecordAdd(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                             const TRef<IParameters>&, const TRef<ILogAttributes>&) {
  NotBuilt("RecordAdd");
}
void TClientSession::RecordEdit(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                              const TRef<IParameters>&, bool, const TRef<ILogAttributes>&) {
  NotBuilt("RecordEdit");
}
void TClientSession::RecordDelete(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&, bool,
                                const TRef<ILogAttributes>&) {
  NotBuilt("RecordDelete");
}
void TClientSession::RecordReplace(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                                 const std::string&, bool) {
  NotBuilt("RecordReplace");
}
void TClientSession::RecordMarkAsRead(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&, TDateTime) {
  NotBuilt("RecordMarkAsRead");
}
void TClientSession::RecordFinalize(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&) {
  NotBuilt("RecordFinalize");
}
bool TClientSession::RecordsLock(const TRef<IRecordLockInfos>&) { NotBuilt("RecordsLock"); }
bool TClientSession::RecordsUnlock(bool, const TRef<IRecordLockInfos>&) { NotBuilt("RecordsUnlock"); }
void TClientSession::DocumentAdd(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                               const TRef<IParameters>&, const TRef<IFileTransfer>&, bool,
                               const TRef<ILogAttributes>&) {
  NotBuilt("DocumentAdd");
}
void TClientSession::DocumentEdit(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                                const std::string&, const TRef<IParameters>&, const TRef<IFileTransfer>&, bool, bool,
                                const TRef<ILogAttributes>&) {
  NotBuilt("DocumentEdit");
}
void TClientSession::DocumentDelete(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&, bool,
                                  const TRef<ILogAttributes>&) {
  NotBuilt("DocumentDelete");
}
void TClientSession::DocumentCheckIn(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                                   const std::string&, int32_t, int32_t, const std::string&) {
  NotBuilt("DocumentCheckIn");
}
TRef<IData> TClientSession::DocumentCheckOut(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                                           const std::string&, const std::string&, const std::string&) {
  NotBuilt("DocumentCheckOut");
}
void TClientSession::DocumentUndoCheckOut(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                                        const std::string&) {
  NotBuilt("DocumentUndoCheckOut");
}
void TClientSession::DocumentFinalize(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                                    const TStringList&) {
  NotBuilt("DocumentFinalize");
}
void TClientSession::DocumentPack(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&,
                                const TStringList&) {
  NotBuilt("DocumentPack");
}
std::vector<TRef<IData>> TClientSession::DocumentVersionsRead(const TRef<ITransaction>&, const TRef<IDataClass>&,
                                                            const TRef<IStorage>&, const std::string&) {
  NotBuilt("DocumentVersionsRead");
}
TRef<IData> TClientSession::FilesRead(const TRef<ITransaction>&, const TRef<IDataClass>&, const TRef<IStorage>&,
                                    const std::string&) {
  NotBuilt("FilesRead");
}
TRef<IData> TClientSession::FileVersionsRead(const TRef<ITransaction>&, const TRef<IDataClass>&, const TRef<IStorage>&,
                                           const std::string&) {
  NotBuilt("FileVersionsRead");
}
void TClientSession::FileRetrieve(const TRef<ITransaction>&, const TRef<IDataClass>&, const TRef<IStorage>&,
                                const std::string&, std::string&, bool, std::string&, bool, TDocumentFileFlags&) {
  NotBuilt("FileRetrieve");
}
void TClientSession::AppRun(const std::string&, const std::string&, const std::string&, const std::string&, bool,
                          std::string*, std::string*) {
  NotBuilt("AppRun");
}
void TClientSession::ResetAppRunners() { NotBuilt("ResetAppRunners"); }
void TClientSession::RemarkAdd(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&, TDateTime,
                             const std::string&) {
  NotBuilt("RemarkAdd");
}
void TClientSession::RemarkDelete(const TRef<ITransaction>&, const TRef<IDataClass>&, const std::string&, TDateTime) {
  NotBuilt("RemarkDelete");
}
TRef<IData> TClientSession::RemarksRead(const TRef<ITransaction>&, const TRef<IDataClass>&, const TRef<IStorage>&,
                                      const std::string&) {
  NotBuilt("RemarksRead");
}
void TClientSession::SettingsUpdate(const std::string&, const std::string&) { NotBuilt("SettingsUpdate"); }
void TClientSession::SettingsDelete(const std::string&) { NotBuilt("SettingsDelete"); }
TRef<IData> TClientSession::SettingsRead() { NotBuilt("SettingsRead"); }
TRef<IRecordLockInfos> TClientSession::GetLockedRecords() { NotBuilt("GetLockedRecords"); }
TRef<ILoggedUsers> TClientSession::GetLoggedUsers() { NotBuilt("GetLoggedUsers"); }
void TClientSession::ServerRestart() { NotBuilt("ServerRestart"); }
void TClientSession::SchedulerRecheck() { NotBuilt("SchedulerRecheck"); }

}  // namespace kestrova
