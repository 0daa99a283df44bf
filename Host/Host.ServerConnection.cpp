// Host.ServerConnection.cpp - the host's connection record.
#include "Host.ServerConnection.h"

#include <utility>

#include "Common.Exception.h"
#include "Common.Interfaces.Grantees.h"
#include "Common.Interfaces.Sessions.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.Random.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"
#include "Common.Utils.Crypto.h"
#include "Server.Interfaces.h"
#include "Socket.Request.h"
#include "Socket.Server.h"

namespace kestrova {

// The listener a record subscribes to its session: it pushes each message the session is given to
// the record's native connection. The record's list lock guards the record pointer: the record's
// drop clears it under that lock, and a push holds it.
class TRecordMessageListener : public TInterfacedObject, public IOnServerMessage {
public:
  TRecordMessageListener(TKSServerConnection* record, TSocketServerConnections* list) : fRecord(record), fList(list) {}
  ~TRecordMessageListener() override = default;

  void IOnServerMessage_OnServerMessage(const TRef<ISession>&, const TRef<IServerMessage>& message) override {
    if (!message || !fRecord.load() || !fList) return;
    fList->Lock(false);
    try {
      if (TKSServerConnection* record = fRecord.load()) {
        if (TSocketServer* server = fList->GetSocketServer()) server->PushServerMessage(record, message.get());
        // The connection closes after the message and the record goes.
        if (message->Type() == 100001) record->SetNotValid();
      }
    } catch (...) {
      fList->Unlock(false);
      throw;
    }
    fList->Unlock(false);
  }

  // The record goes: no message reaches it from now on.
  void Detach() {
    if (!fList) {
      fRecord.store(nullptr);
      return;
    }
    fList->Lock(false);
    fRecord.store(nullptr);
    fList->Unlock(false);
  }

private:
  std::atomic<TKSServerConnection*> fRecord;
  TSocketServerConnections* const fList;
};

namespace {

constexpr const char* kClassName = "TKSServerConnection";

// Counts a request for the stop's wait while it is answered.
struct TInFlight {
  explicit TInFlight(std::atomic<int32_t>& count) : Count(count) { Count.fetch_add(1); }
  ~TInFlight() { Count.fetch_sub(1); }
  std::atomic<int32_t>& Count;
};

// A session id no other record of the process knows; 0 is the node's own root session.
int64_t NewSessionID() {
  int64_t id = 0;
  while (id == 0) id = GenerateSecretID64();
  return id;
}

// An acquisition and the mark of its request's start as one step against every other record's:
// a session made by the one is stamped before another's sweep can take it for idle.
std::mutex gAdmission;

}  // namespace

TKSServerConnection::TKSServerConnection(TSocketServerConnections* connections)
    : TSocketServerConnection(connections),
      fSessionID(NewSessionID()),
      fListener(MakeRef<TRecordMessageListener>(this, connections)) {}

TKSServerConnection::~TKSServerConnection() {
  fListener->Detach();
  TRef<IServerSession> held = std::exchange(fSession, nullptr);
  if (!held) return;
  try {
    if (IksServer* server = Server()) server->ReleaseSession(held);
  } catch (const std::exception& e) {
    Log()->LogError("The session of a dropped connection record could not be released", e.what());
  }
}

bool TKSServerConnection::IsAuthenticated() {
  std::lock_guard<std::mutex> lock(fLoginLock);
  return fAuthenticated;
}

std::string TKSServerConnection::AuthenticatedUserName() {
  std::lock_guard<std::mutex> lock(fLoginLock);
  return fLoginUserName;
}

std::string TKSServerConnection::AuthenticatedPassword() {
  std::lock_guard<std::mutex> lock(fLoginLock);
  return fLoginPassword;
}

void TKSServerConnection::SetLogin(const std::string& userName, const std::string& password,
                                   const std::string& computerUID) {
  const std::string scrambled = CryptPassword(password);
  std::lock_guard<std::mutex> lock(fLoginLock);
  fAuthenticated = true;
  fLoginUserName = userName;
  fLoginPassword = scrambled;
  fLoginComputerUID = computerUID;
}

void TKSServerConnection::ClearLogin() {
  std::lock_guard<std::mutex> lock(fLoginLock);
  fAuthenticated = false;
  fLoginUserName.clear();
  fLoginPassword.clear();
  fLoginComputerUID.clear();
}

TRef<IServerSession> TKSServerConnection::AdmitRequest(IksServer& server) {
  std::string userName, computerUID;
  {
    std::lock_guard<std::mutex> lock(fLoginLock);
    userName = fLoginUserName;
    computerUID = fLoginComputerUID;
  }
  const std::string computer = GetComputer();
  std::lock_guard<std::mutex> admission(gAdmission);
  TRef<IServerSession> session = server.AcquireSession(fSessionID, userName, computer, computerUID);
  session->BeginRequest();
  if (session.get() != fSession.get()) {
    // The first request, or the session held before left the node's list: the record holds this
    // one from now on.
    try {
      TRef<IServerSession> previous =
          std::exchange(fSession, server.AcquireSession(fSessionID, userName, computer, computerUID));
      fSession->Subscribe(TRef<IInterface>(static_cast<IOnServerMessage*>(fListener.get())));
      if (previous) {
        previous->Unsubscribe(TRef<IInterface>(static_cast<IOnServerMessage*>(fListener.get())));
        server.ReleaseSession(previous);
      }
    } catch (...) {
      EndRequest(&server, session);
      throw;
    }
  }
  session->SetIPAddress(GetIPAddress());
  session->SetEnableSecurity(true);
  return session;
}

void TKSServerConnection::EndRequest(IksServer* server, const TRef<IServerSession>& session) noexcept {
  try {
    session->EndRequest();
    if (server) server->ReleaseSession(session);
  } catch (const std::exception& e) {
    Log()->LogError("The session of a request could not be released", e.what());
  }
}

void AnswerError(IResponse& response, const EBaseError& error) {
  const TStringList* data = error.Data();
  const std::string text =
      data ? ErrorAnswerText(*data)
           : ErrorAnswerText(*EServerError(kClassName, "ProcessRequest", 0, esError, error.Message()).Data());
  TParameters* results = response.GetResults();
  results->Clear();
  results->Add("success", Variant(false));
  results->Add("error", Variant(text));
}

void TRequestHandlers::Add(int32_t code, TRequestHandler handler, TRequestAccess access) {
  if (!handler)
    throw EServerError(kClassName, "RequestHandlers", 0, esError, "The request %d is given no handler",
                       {Variant(code)});
  if (!fEntries.emplace(code, TEntry{std::move(handler), access}).second)
    throw EServerError(kClassName, "RequestHandlers", 0, esError, "The request %d (%s) has a handler already",
                       {Variant(code), Variant(RequestPath(code))});
}

void TRequestHandlers::Add(std::initializer_list<std::pair<int32_t, TRequestHandler>> handlers) {
  for (const auto& [code, handler] : handlers) Add(code, handler);
}

const TRequestHandlers::TEntry* TRequestHandlers::Find(int32_t code) const {
  const auto found = fEntries.find(code);
  return found == fEntries.end() ? nullptr : &found->second;
}

void TKSServerConnection::DelayAnswer(int32_t ms) {
  TSocketServerContext* context = GetScktContext();
  if (auto* stream = context ? dynamic_cast<TSocketServerStream*>(&context->Connection()) : nullptr)
    stream->DelayAnswer(ms);
}

std::string RequestPath(int32_t code) {
  for (const TRequestMapping& row : TRequestMappings::Map())
    if (row.ID == code) return row.Name;
  return "no path";
}

std::string NotServedYetMessage(int32_t code) {
  return "The request " + std::to_string(code) + " (" + RequestPath(code) + ") is not served by this node yet.";
}

bool TKSServerConnection::SessionServesLogin(IServerSession& session) {
  TRef<ISessionGrantee> grantee = session.Grantee();
  if (!grantee) return false;
  std::lock_guard<std::mutex> lock(fLoginLock);
  return fAuthenticated && SameText(grantee->GetName(), fLoginUserName) &&
         SameText(grantee->ISessionGrantee_GetGranteeComputerUID(), fLoginComputerUID);
}

bool TKSServerConnection::IsQuickRequest(IRequest* request) {
  fQuick = {};
  const TQuickReadClassifier classify = gQuickReads.load();
  TRef<IServerSession> session = fSession;
  if (!classify || !session || !Server() || !request || request->GetTransactionID() != 0 || GetIsHTTP()) return false;
  try {
    // The classifier first: it turns every other request away at its code.
    const std::vector<TRef<IStorage>> storages = classify(*session, *request);
    if (storages.empty() || !IsValid()) return false;
    // A request the socket server would refuse before it runs is not reserved for.
    auto* native = dynamic_cast<TSocketRequest*>(request);
    if (!native || native->GetClientConnectionID() != GetClientConnectionID()) return false;
    // The session the record holds, as long as the request's admission would find that one: an
    // expired session, or one of another login, is left to the admission on a worker.
    if (session->Expired() || !SessionServesLogin(*session)) return false;
    TRef<IInstanceReservation> reservation = session->ReserveInstances(storages);
    if (!reservation) {
      gQuickRefused.fetch_add(1);
      return false;
    }
    fQuick = {request, session, reservation};
    return true;
  } catch (...) {
    // The worker answers the request and its error.
    fQuick = {};
    return false;
  }
}

bool TKSServerConnection::WaitsOnStorageOnly(IRequest* request) {
  if (!request || request->GetTransactionID() != 0) return false;
  switch (request->GetRequestID()) {
    case TRequests::RecordAdd:
    case TRequests::RecordEdit:
    case TRequests::RecordDelete: return true;
    default: return false;
  }
}

void TKSServerConnection::ProcessRequest(IRequest* request, IResponse* response) {
  TInFlight counted(gInFlight);
  // What the classification reserved serves this request alone and goes with it, whichever way
  // the request ends; a reservation for another request goes now.
  TQuickRead quick = std::exchange(fQuick, {});
  if (quick.Request != request) quick = {};
  TSocketServerConnection::ProcessRequest(request, response);
  const int32_t code = request->GetRequestID();
  IksServer* server = Server();
  TRef<IServerSession> session;
  try {
    if (!server) throw EServerError(kClassName, "ProcessRequest", 0, esError, "The node serves no requests now.");
    const TRequestHandlers* handlers = gHandlers.load();
    const TRequestHandlers::TEntry* entry = handlers ? handlers->Find(code) : nullptr;
    // Before a login a record is served only what a client needs to log in. The refusal comes
    // before the record takes a session: a connection that never logs in leaves none behind.
    if ((!entry || entry->Access != TRequestAccess::BeforeLogin) && !IsAuthenticated())
      throw EAccessDenied(kClassName, "ProcessRequest", 0, esError, std::string(kLoginNeededText));
    if (quick.Reservation) {
      // The record's own hold keeps the session; the request only marks its start and end.
      session = quick.Session;
      session->BeginRequest();
      session->SetIPAddress(GetIPAddress());
      session->SetEnableSecurity(true);
    } else {
      session = AdmitRequest(*server);
    }
    if (!entry) throw EServerError(kClassName, "ProcessRequest", 0, esError, NotServedYetMessage(code));
    if (quick.Reservation) {
      quick.Reservation->Run([&] { entry->Handler(*this, session, *request, *response); });
      gQuickAnswered.fetch_add(1);
    } else {
      entry->Handler(*this, session, *request, *response);
    }
  } catch (const EMalformedInput& e) {
    AnswerError(*response, EServerError(kClassName, "ProcessRequest", 0, esWarning,
                                        "The request " + std::to_string(code) + " is malformed: " + e.Message()));
  } catch (const EBaseError& e) {
    Log()->LogError(e.Message(), e.Description() == e.Message() ? std::string() : e.Description());
    AnswerError(*response, e);
  } catch (const std::exception& e) {
    Log()->LogError("Request " + std::to_string(code) + " failed", e.what());
    AnswerError(*response, EServerError(kClassName, "ProcessRequest", 0, esError,
                                        "The node could not answer the request " + std::to_string(code) +
                                            "; its log holds the cause."));
  }
  if (session) {
    if (quick.Reservation) {
      try {
        session->EndRequest();
      } catch (const std::exception& e) {
        Log()->LogError("The session of a request could not be released", e.what());
      }
    } else {
      EndRequest(server, session);
    }
  }
}

}  // namespace kestrova
