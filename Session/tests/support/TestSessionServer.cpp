// TestSessionServer.cpp - the test server: its record class, the check and record of every
// request, the canned and default answers.
#include "TestSessionServer.h"

#include <atomic>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Utils.Crypto.h"
#include "Socket.Request.h"
#include "Socket.Server.h"
#include "Socket.ServerConnection.h"
#include "TestCertificates.h"
#include "TestRequestExpectations.h"

namespace kestrova::test {

// ---------------------------------------------------------------------------------------------
// The record

class TTestSessionRecord : public TSocketServerConnection {
public:
  TTestSessionRecord(TSocketServerConnections* connections, TTestSessionServer& server)
      : TSocketServerConnection(connections), fServer(server) {}

  // A session number doubles as the login state: numbering starts at 1000, so 0 is free to mean
  // that nobody is logged in. It is atomic because Handle reads it both with and without the
  // server's lock.
  bool IsAuthenticated() override { return fSessionID.load() != 0; }
  std::string AuthenticatedUserName() override { return {}; }
  std::string AuthenticatedPassword() override { return {}; }
  void ProcessRequest(IRequest* request, IResponse* response) override {
    TSocketServerConnection::ProcessRequest(request, response);
    fServer.Handle(*this, request, response);
  }

  // The session of the login on this record; 0 when none.
  std::atomic<int64_t> fSessionID{0};

private:
  TTestSessionServer& fServer;
};

// ---------------------------------------------------------------------------------------------
// Requests

Variant TReceivedRequest::Value(const std::string& name) const { return Params->Value(name, Variant()); }

TTestSessionServer::TTestSessionServer(bool tls, bool otherCertificate) : fTLS(tls), fOtherCertificate(otherCertificate) {
  for (const char* name : {"u1", "root"}) AddUser(User(name));
}

TTestUser TTestSessionServer::User(const std::string& name) {
  // The ID is one hex digit repeated 32 times, picked by the length of the name modulo 16: "u1"
  // gives 32 times '2', "root" 32 times '4'. Names of equal length therefore share an ID.
  return {name, TestPassword(name), std::string(32, name.empty() ? '0' : "0123456789ABCDEF"[name.size() % 16]),
          "Label of " + name, "Description of " + name, "cn=" + name, name + "@example.org"};
}

TTestSessionServer::~TTestSessionServer() { Stop(); }

void TTestSessionServer::MakeServer() {
  // Stop destroys the socket server, so each Start builds a new one here. The factory keeps a
  // pointer to this object, which is why the destructor stops the server before the members go.
  fServer = std::make_unique<TSocketServer>([this](TSocketServerConnections* connections) -> TSocketServerConnection* {
    return new TTestSessionRecord(connections, *this);
  });
  TSocketServerSettings settings;
  settings.IOThreads = 2;
  settings.WorkerThreads = 6;
  settings.HandshakeTimeout = 5000;
  settings.RequestTimeout = 5000;
  settings.ReadTimeout = 5000;
  settings.WriteTimeout = 5000;
  settings.UnknownProtocolPause = 100;
  settings.AllowPlainTCP = !fTLS;
  fServer->SetSettings(settings);
  if (fTLS) {
    const TTestCertificates& certificates = TestCertificates();
    fServer->SetCert(fOtherCertificate ? certificates.OtherCert : certificates.Cert);
    fServer->SetCertKey(fOtherCertificate ? certificates.OtherKey : certificates.Key);
  }
  // Before the first start fPort is 0, which lets the system pick a free port. Later it holds the
  // port bound last, so clients find the server again at the same address.
  fServer->SetPort(fPort);
}

void TTestSessionServer::Start() {
  MakeServer();
  fServer->Start();
  // The real port is known once the server has bound it, so this read has to follow Start.
  fPort = fServer->GetBoundPort();
}

void TTestSessionServer::Stop() {
  // Makes a second Stop harmless, such as the destructor's after an explicit one.
  if (!fServer) return;
  // Called without fLock, because a worker that is still inside Handle needs that lock to finish.
  fServer->Stop();
  fServer.reset();
}

void TTestSessionServer::Restart() {
  Stop();
  {
    // Sessions and transactions are cleared while no server runs, so no request meets them half
    // cleared. Users, queued answers, responders, the received requests, the faults and both
    // counters stay: if session 1000 was handed out before, a relogin that names 1000 afterwards
    // gets 1001.
    std::lock_guard<std::mutex> guard(fLock);
    fSessions.clear();
    fTransactions.clear();
  }
  Start();
}

std::string TTestSessionServer::Address() const { return "127.0.0.1:" + std::to_string(fPort); }

std::string TTestSessionServer::TestPassword(const std::string& user) { return CryptPassword("secret of " + user); }

void TTestSessionServer::AddUser(const TTestUser& user) {
  std::lock_guard<std::mutex> guard(fLock);
  fUsers[user.Name] = user;
}

void TTestSessionServer::Answer(int32_t code, TCannedAnswer answer) {
  std::lock_guard<std::mutex> guard(fLock);
  fAnswers[code].push_back(std::move(answer));
}

void TTestSessionServer::SetResponder(int32_t code, TResponder responder) {
  std::lock_guard<std::mutex> guard(fLock);
  fResponders[code] = std::move(responder);
}

std::string TTestSessionServer::UserRecord(const TTestUser& user) {
  TRef<TData> set = MakeRef<TData>();
  for (const char* field : {"ID", "NAME", "DSDN", "LABEL", "DESCRIPTION", "EMAIL"}) set->GetFields()->Add(field);
  // The values stand in the same order as the field names above, since the index alone ties a
  // value to its column. A new field needs an entry in both lists and a higher loop bound.
  const std::string values[] = {user.ID, user.Name, user.DistinguishedName, user.Label, user.Description, user.Email};
  for (int32_t i = 0; i < 6; ++i) set->SetValue(0, i, Variant(values[i]));
  TMemoryStream stream;
  set->SaveToStream(&stream, dsfBinary);
  return stream.Bytes();
}

std::string TTestSessionServer::EmptyResultSet(const std::vector<std::string>& fields) {
  TRef<TData> set = MakeRef<TData>();
  for (const std::string& field : fields) set->GetFields()->Add(field);
  TMemoryStream stream;
  set->SaveToStream(&stream, dsfBinary);
  return stream.Bytes();
}

std::vector<TReceivedRequest> TTestSessionServer::Received() const {
  std::lock_guard<std::mutex> guard(fLock);
  return fReceived;
}

std::vector<TReceivedRequest> TTestSessionServer::Received(int32_t code) const {
  std::vector<TReceivedRequest> of;
  // Filters the copy that the other overload returns. That overload takes fLock itself, and the
  // mutex is not recursive, so this method must not hold it.
  for (const TReceivedRequest& r : Received())
    if (r.Code == code) of.push_back(r);
  return of;
}

void TTestSessionServer::ClearReceived() {
  std::lock_guard<std::mutex> guard(fLock);
  fReceived.clear();
}

std::vector<std::string> TTestSessionServer::Faults() const {
  std::lock_guard<std::mutex> guard(fLock);
  return fFaults;
}

int64_t TTestSessionServer::LastSessionID() const {
  std::lock_guard<std::mutex> guard(fLock);
  // The counter holds the number for the next new session, so this is 999 before the first login
  // and 1000 after it. A relogin that keeps its session does not move it.
  return fNextSessionID - 1;
}

std::vector<int64_t> TTestSessionServer::OpenTransactions() const {
  std::lock_guard<std::mutex> guard(fLock);
  std::vector<int64_t> open;
  for (const auto& [id, session] : fTransactions) open.push_back(id);
  return open;
}

bool TTestSessionServer::Push(const TRef<IServerMessage>& message) {
  if (!fServer) return false;
  bool taken = false;
  TSocketServerConnections& records = fServer->GetConnections();
  // Under the list's lock no record goes while it is pushed to.
  records.Lock(false);
  try {
    for (TSocketServerConnection* record : records.List())
      if (record->GetScktContext() && fServer->PushServerMessage(record, message.get())) taken = true;
  } catch (...) {
    // A push that throws must not leave the list locked, so the lock is released before the
    // exception goes on.
    records.Unlock(false);
    throw;
  }
  records.Unlock(false);
  return taken;
}

void TTestSessionServer::Handle(TTestSessionRecord& record, IRequest* request, IResponse* response) {
  TReceivedRequest received;
  received.Code = request->GetRequestID();
  received.TransactionID = request->GetTransactionID();
  received.Params = MakeRef<TParameters>();
  TParameters* params = request->GetParams();
  // The request is recorded for tests that look at it after it has been answered, so its
  // parameters are copied into a set of its own.
  received.Params->Append(params);
  for (int32_t i = 0; i < params->Count(); ++i) received.Names.push_back(params->Parameter(i)->IParameter_GetName());
  received.AttachmentCount = request->GetData()->Count();
  for (int32_t i = 0; i < received.AttachmentCount; ++i) {
    TStream* stream = request->GetData()->Get(i)->GetStream();
    // An attachment without a stream is recorded as an empty string, which keeps the positions in
    // Attachments equal to those in the request.
    received.Attachments.push_back(stream ? stream->ReadAll() : std::string());
  }
  try {
    received.Path = TRequestMappings::SocketRequest2String(received.Code);
  } catch (const Exception&) {
    // The table lookup throws for a code it does not know. The placeholder path lets such a
    // request still reach CheckRequest and be recorded as a fault instead of ending here.
    received.Path = "(no row)";
  }
  const std::string fault = CheckRequest(received.Code, received.Path, received.Names);
  TCannedAnswer answer;
  bool canned = false;
  TResponder responder;
  {
    // Recording and choosing the answer happen under one lock, so two requests handled at once
    // cannot take the same queued answer.
    std::lock_guard<std::mutex> guard(fLock);
    fReceived.push_back(received);
    if (!fault.empty()) fFaults.push_back(fault);
    auto queued = fAnswers.find(received.Code);
    // A faulty request leaves the queue untouched, so the queued answer waits for the next request
    // with this code that passes the check.
    if (fault.empty() && queued != fAnswers.end() && !queued->second.empty()) {
      answer = std::move(queued->second.front());
      queued->second.pop_front();
      // The flag tells an empty queued answer from none: Answer(code, {}) yields a response
      // without results, where no queued answer would lead to the responder or the default.
      canned = true;
    } else if (auto found = fResponders.find(received.Code); found != fResponders.end()) {
      // The responder is copied here and called after the lock is released, so it may itself call
      // methods such as Received or AddUser without deadlock.
      responder = found->second;
    }
  }
  if (fault.empty() && !canned && responder) {
    responder(received, answer);
    canned = true;
  }
  TParameters* results = response->GetResults();
  if (!fault.empty()) {
    results->Add("success", Variant(false));
    results->Add("error", Variant(EServerError("TTestSessionServer", "Check", 0, esError, fault).Data()->Text()));
    return;
  }
  if (!canned) return DefaultAnswer(record, received, results, response);
  // Drop wins over the rest of the answer: its results, error, attachments and pushed messages are
  // not sent.
  if (answer.Drop) {
    record.GetScktContext()->Connection().Disconnect(true);
    return;
  }
  for (const TRef<IServerMessage>& message : answer.PushBefore)
    record.GetScktContext()->Connection().WriteAllString(message->ToString());
  for (auto& [name, value] : answer.Results) results->Add(name, value);
  // The error is added after the canned results and does not suppress them or the attachments. A
  // transaction start answered with an error opens no transaction.
  if (!answer.Error.empty()) {
    results->Add("success", Variant(false));
    results->Add("error", Variant(answer.Error));
  } else if (received.Code == TRequests::TransactionStart && results->Exists("transactionId")) {
    // A canned start opens its transaction as the default one does.
    std::lock_guard<std::mutex> guard(fLock);
    // Without this entry the default commit or rollback would refuse the canned number. With
    // "transactionId" 7 on session 1000 the map holds 7 to 1000, and that session can end it.
    fTransactions[VarToInt64(results->Value("transactionId"))] = record.fSessionID.load();
  }
  for (const std::string& bytes : answer.Attachments) response->GetData()->Add(new TMemoryStream(bytes), true, true);
}

void TTestSessionServer::DefaultAnswer(TTestSessionRecord& record, const TReceivedRequest& received, TParameters* results,
                                       IResponse* response) {
  if (received.Code == TRequests::Logout) {
    std::lock_guard<std::mutex> guard(fLock);
    // The exchange reads the session and clears it in one step. Without a login it yields 0, which
    // is no key of the map, so nothing is erased. Transactions of the session stay open.
    fSessions.erase(record.fSessionID.exchange(0));
    return;
  }
  if (received.Code == TRequests::TransactionStart) {
    std::lock_guard<std::mutex> guard(fLock);
    const int64_t id = fNextTransactionID++;
    fTransactions[id] = record.fSessionID.load();
    results->Add("transactionId", Variant(id));
    return;
  }
  if (received.Code == TRequests::TransactionCommit || received.Code == TRequests::TransactionRollback) {
    // As the node: only the session that holds a transaction ends it.
    std::lock_guard<std::mutex> guard(fLock);
    auto open = fTransactions.find(received.TransactionID);
    // An unknown transaction and one held by another session take the same path to the error
    // below, and the latter stays open.
    if (open != fTransactions.end() && open->second == record.fSessionID.load()) {
      fTransactions.erase(open);
      return;
    }
    results->Add("success", Variant(false));
    results->Add("error", Variant(EServerError("TTestSessionServer", "Transaction", 0, esError,
                                               "Transaction " + std::to_string(received.TransactionID) +
                                                   " is not held by this session")
                                      .Data()
                                      ->Text()));
    return;
  }
  if (received.Code != TRequests::Login) return;
  const std::string name = VarToStr(received.Value("username"));
  const std::string password = VarToStr(received.Value("password"));
  TTestUser user;
  int64_t sessionID = 0;
  {
    std::lock_guard<std::mutex> guard(fLock);
    auto found = fUsers.find(name);
    if (found == fUsers.end() || found->second.Password != password) {
      // An unknown name and a wrong password get the same answer, without "sid" or attachments. A
      // session already held by this record is left as it was.
      results->Add("loginSuccess", Variant(false));
      return;
    }
    user = found->second;
    // A relogin keeps the session it names when that is still the user's; else a new one.
    const int64_t asked = VarToInt64(received.Params->Value("sid", Variant(int64_t(0))));
    auto session = fSessions.find(asked);
    // An absent "sid" reads as 0, which is no session, so a new number is drawn. If 1000 belongs
    // to "u1", a login of "u1" naming 1000 keeps it, while "root" naming 1000 gets the next
    // number.
    sessionID = session != fSessions.end() && session->second == name ? asked : fNextSessionID++;
    fSessions[sessionID] = name;
  }
  record.fSessionID.store(sessionID);
  record.RenewConnectionIDs();
  results->Add("loginSuccess", Variant(true));
  results->Add("sid", Variant(sessionID));
  response->GetData()->Add(new TMemoryStream(UserRecord(user)), true, true);
  response->GetData()->Add(new TMemoryStream(EmptyResultSet({"ID", "NAME"})), true, true);
}

}  // namespace kestrova::test
