// Session.Socket.cpp - the client session over the native socket protocol: connection, login
// with its redirects, the relogin after a reconnect (which loses the open transactions), logout,
// server messages and their dispatch, the logged-in user's view, the posting of requests that the
// other topics share, and the request table's registration when the module loads.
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
#include "Session.Socket.Internal.h"

namespace kestrova {

namespace {

constexpr const char* kClassName = kClientSessionClassName;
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

// The common library's error classes that a node answers with beside the three every process
// knows, once per process, when the module loads: a refusal of the node is raised again as its own
// class, so that a caller catches the node's EAccessDenied as it catches the client's.
[[maybe_unused]] const bool kNodeErrorClassesRegistered = [] {
  EBaseError::RegisterException<EAccessDenied>();
  EBaseError::RegisterException<ENotFoundError>();
  EBaseError::RegisterException<ESchemaError>();
  EBaseError::RegisterException<EExclusivelyLockError>();
  return true;
}();

// The request this thread posts now on a session, for the relogin that runs inside it.
struct TPosting {
  TClientSession* Session;
  // The transaction it belongs to (nil: none of this library's).
  TTransaction* Transaction;
  // The reconnect count of a relogin during the post (0: none).
  uint64_t Relogin = 0;
  TPosting* Outer;
};
thread_local TPosting* tPosting = nullptr;

// Makes a post the thread's current one for its duration.
class TPostingScope {
public:
  TPostingScope(TClientSession* session, TTransaction* transaction)
      : fPosting{session, transaction, 0, tPosting} {
    tPosting = &fPosting;
  }
  ~TPostingScope() { tPosting = fPosting.Outer; }
  TPostingScope(const TPostingScope&) = delete;
  TPostingScope& operator=(const TPostingScope&) = delete;
  uint64_t Relogin() const noexcept { return fPosting.Relogin; }

private:
  TPosting fPosting;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Result sets and requests

TRef<IData> ResultSetOf(TSocketResponse& response, int32_t index) {
  TRef<TData> set = MakeRef<TData>();
  TStream* stream = response.GetData()->Get(index)->GetStream();
  if (stream && stream->GetSize() > 0) {
    stream->SetPosition(0);
    set->LoadFromStream(stream, dsfBinary);
  }
  return TRef<IData>(set.get());
}

std::vector<TRef<IData>> ResultSetsOf(TSocketResponse& response) {
  std::vector<TRef<IData>> sets;
  const int32_t count = response.GetData()->Count();
  for (int32_t i = 0; i < count; ++i) sets.push_back(ResultSetOf(response, i));
  return sets;
}

TSessionRequest::TSessionRequest(TClientSession& session, int32_t code, const TRef<ITransaction>& transaction)
    : TSessionRequest(session, code, TClientSession::OwnTransaction(transaction), transaction ? transaction->ID() : 0) {}

TSessionRequest::TSessionRequest(TClientSession& session, int32_t code, TTransaction* in, int64_t transactionID)
    : Request(session.SocketConnection()->TCPSocket(), session.SocketConnection()->GetDiagnostics()),
      Response(session.SocketConnection()->TCPSocket(), session.SocketConnection()->GetDiagnostics()),
      fSession(session),
      fIn(in) {
  Request.SetRequestID(code);
  Request.SetTransactionID(transactionID);
}

void TSessionRequest::Post(uint64_t* reloginAt) { fSession.Post(Request, Response, fIn, reloginAt); }

TTransaction* TClientSession::OwnTransaction(const TRef<ITransaction>& transaction) {
  return transaction ? dynamic_cast<TTransaction*>(transaction->_obj()) : nullptr;
}

void TClientSession::Post(int32_t code, TParameters* params, TParameters* results,
                          const TRef<ITransaction>& transaction) {
  TTransaction* in = OwnTransaction(transaction);
  if (in) in->CheckNotLost();
  TPostingScope posting(this, in);
  fSocketConnection->PostRequest(code, params, results, nullptr, false, transaction ? transaction->ID() : 0, true);
}

void TClientSession::Post(int32_t code, std::initializer_list<std::pair<const char*, Variant>> params,
                          TParameters* results, const TRef<ITransaction>& transaction) {
  TRef<TParameters> list = MakeRef<TParameters>();
  for (const auto& [name, value] : params) list->Add(name, value);
  Post(code, list.get(), results, transaction);
}

void TClientSession::Post(TSocketRequest& request, TSocketResponse& response, TTransaction* in, uint64_t* reloginAt) {
  if (in) in->CheckNotLost();
  TPostingScope posting(this, in);
  fSocketConnection->PostRequest(&request, &response, true, true);
  if (reloginAt) *reloginAt = posting.Relogin();
}

// ---------------------------------------------------------------------------------------------
// The session link

TRef<TClientSession> TClientSessionLink::Acquire() {
  std::lock_guard<std::mutex> guard(fSync);
  if (!fSession || !fSession->TryAddRef()) return {};
  return TRef<TClientSession>::Adopt(fSession);
}

void TClientSessionLink::Clear() {
  std::lock_guard<std::mutex> guard(fSync);
  fSession = nullptr;
}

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
  fLink = MakeRef<TClientSessionLink>(this);
  fEventDispatcher = MakeRef<TEventDispatcher>(this);
  fCreatedAt = TickCount32();
  fTransactions = MakeRef<TTransactions>();
  CreateSocketClientConnection();
}

TClientSession::~TClientSession() {
  // The dispatcher and the transactions may outlive the session: from now on they find it gone.
  fLink->Clear();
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
  // The node a redirect names serves the login itself: passed on again, a login between two nodes
  // whose lists name each other would never end.
  if (redirects > 0) request.AddParam("loginRedirect", Variant(false));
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
  if (!VarToBool(response.Result("loginSuccess"))) {
    // One text for every refusal, so that a caller learns why without learning which names exist.
    fLoginRefusal = VarToStr(response.Result("loginError", Variant(std::string())));
    if (fLoginRefusal.empty()) fLoginRefusal = "The server refused the login and gave no reason";
    return {};
  }
  fLoginRefusal.clear();

  std::vector<TRef<IData>> sets = ResultSetsOf(response);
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
  bool sessionKept = true;
  if (results->Exists("sid")) {
    const int64_t sid = VarToInt64(results->Value("sid"));
    sessionKept = sid == fID.load();
    fID.store(sid);
  }
  LoseTransactions(sender, sessionKept);
}

// ---------------------------------------------------------------------------------------------
// Transactions across a reconnect and a logout

uint64_t TClientSession::Reconnects() {
  std::lock_guard<std::mutex> guard(fTransactionSync);
  return fReconnects;
}

std::string TClientSession::ConnectionAddress() const {
  return fSocketConnection->GetHost() + ":" + std::to_string(fSocketConnection->GetPort());
}

void TClientSession::LoseTransactions(TSocketClientConnection* sender, bool sessionKept) {
  // A transaction is never resumed on a new connection: after a restart the node has rolled it
  // back and numbers transactions anew, so its identifier may name another session's by now.
  const std::string address = sender->GetHost() + ":" + std::to_string(sender->GetPort());
  std::vector<TRef<ITransaction>> lost;
  uint64_t reconnects = 0;
  {
    std::lock_guard<std::mutex> guard(fTransactionSync);
    reconnects = ++fReconnects;
    lost = fTransactions->ToArray();
    for (const TRef<ITransaction>& transaction : lost) {
      fTransactions->Remove(transaction);
      if (TTransaction* own = OwnTransaction(transaction)) own->MarkLost(address);
    }
  }
  // The node kept the session, so it may still hold the transactions and their locks.
  if (sessionKept)
    for (const TRef<ITransaction>& transaction : lost) {
      try {
        sender->PostRequest(TRequests::TransactionRollback, nullptr, nullptr, nullptr, false, transaction->ID(), false,
                            false);
      } catch (const std::exception&) {
        // The node may have ended it already; the transaction is lost either way.
      }
    }
  // The request being retried is not sent again in a transaction that is gone.
  if (tPosting && tPosting->Session == this) {
    tPosting->Relogin = reconnects;
    if (tPosting->Transaction) tPosting->Transaction->CheckNotLost();
  }
}

void TClientSession::ListStarted(TTransaction* transaction, uint64_t reconnects) {
  {
    std::lock_guard<std::mutex> guard(fTransactionSync);
    if (fReconnects == reconnects) {
      fTransactions->Append(TRef<ITransaction>(transaction));
      return;
    }
  }
  // Another request reconnected after the node's answer: the transaction is lost like the listed ones.
  transaction->MarkLost(ConnectionAddress());
  try {
    fSocketConnection->PostRequest(TRequests::TransactionRollback, nullptr, nullptr, nullptr, false, transaction->ID(),
                                   true, false);
  } catch (const std::exception&) {
  }
}

void TClientSession::EndTransactions() {
  for (const TRef<ITransaction>& transaction : fTransactions->ToArray()) {
    try {
      fSocketConnection->PostRequest(TRequests::TransactionRollback, nullptr, nullptr, nullptr, false,
                                     transaction->ID(), true, false);
    } catch (const std::exception&) {
      // The logout goes on; the node ends the session's transactions with it.
    }
    fTransactions->Remove(transaction);
    if (TTransaction* own = OwnTransaction(transaction)) own->EndedByLogout();
  }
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
    EndTransactions();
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

TClientSession::TEventDispatcher::TEventDispatcher(TClientSession* session)
    : fSessionLink(session ? session->fLink : MakeRef<TClientSessionLink>(nullptr)) {}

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

void TClientSession::TEventDispatcher::SessionDestroyed() { fSessionLink->Clear(); }

void TClientSession::TEventDispatcher::Deliver(const TRef<IServerMessage>& msg) {
  // The count held here keeps the session for the whole delivery, also when a subscriber drops
  // the last other reference.
  const TRef<TClientSession> owner = fSessionLink->Acquire();
  if (!owner) return;
  const TRef<ISession> session(static_cast<ISession*>(owner.get()));
  for (const TRef<IInterface>& listener : fEventList.ToArray()) {
    void* found = nullptr;
    if (listener->QueryInterface(IOnServerMessage::IID(), &found) != S_OK || !found) continue;
    const TRef<IOnServerMessage> receiver = TRef<IOnServerMessage>::Adopt(static_cast<IOnServerMessage*>(found));
    receiver->IOnServerMessage_OnServerMessage(session, msg);
  }
}

}  // namespace kestrova
