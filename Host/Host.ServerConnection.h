// Host.ServerConnection.h - the host's record of one client (TKSServerConnection), the class the
// socket server makes its records with: it answers each request inside a session of the node
// through the table it is given (Host.Requests holds the host's) and reports every error in the
// answer, never out of ProcessRequest.
//
// Sessions: a record draws a random session id when it is made and keeps it for its life (never a
// number a client sends, nor the record's wire identifiers, which a login renews). It holds one
// acquisition of its session from its first request to its drop, and each request acquires and
// releases once more around itself, so that a session outlives the request that logged it in. A
// request passes the grantee name and computer UID of the record's login (empty before one), so
// it finds the session its login filled; a record whose session left the node's list (expired,
// ended) holds the new one. Each request marks its start and end on the session (the time of the
// last request), and sets the peer's address and the rights switch, which is always on.
//
// Server messages: a record subscribes a listener of its own to each session it holds, which pushes
// every message delivered to that session to the record's native connection; after an end-session
// message the record is no longer valid, so the socket server closes the connection and drops it.
// The record's drop detaches the listener under the record list's lock, under which the listener
// also pushes, so a message never reaches a record that is gone.
//
// Before a login a record is served only the codes its table lets in before one (the keep-alive and
// the login); any other is refused with EAccessDenied (kLoginNeededText) before it takes a session.
//
// Errors: bad outside input (EMalformedInput and its kin) is the client's fault and is answered
// with its message at warning severity; an error the node raises for its clients (EBaseError) goes
// out in its own text form, its module named by the file name alone; any other error is logged
// with its detail and answered without it.
// Threads: ProcessRequest runs on the socket server's workers, one request of a record at a time.
//
// Quick reads: a request that the host's classifier names the storages of (a read by id outside a
// transaction, by class, on SQLite alone) is answered on the I/O thread that read it when its record is
// logged in, its session is the one the record holds, and one pooled instance of each of those
// storages is free at once. The classification, asked under the record's lock right before the
// request runs, reserves the instances (IServerSession::ReserveInstances); the read takes exactly
// those and never waits for a pool, and they go back when the request ends, whichever way, or
// when the next classification or the record's drop finds them unused. Anything else goes to the
// workers as before.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Common.Classes.Base.h"
#include "Socket.ServerConnection.h"

namespace kestrova {

class EBaseError;
class IInstanceReservation;
class IRequest;
class IResponse;
class IServerSession;
class IStorage;
class IksServer;
class TKSServerConnection;
class TRecordMessageListener;

//! Answers one request on a record in its session: fills the results and attachments of the
//! response; errors are raised and the record answers them.
using TRequestHandler = std::function<void(TKSServerConnection& record, const TRef<IServerSession>& session,
                                           IRequest& request, IResponse& response)>;
//! Who may send a code: a record that has logged in, or any record (what a client needs to log in).
enum class TRequestAccess { LoggedIn, BeforeLogin };

//! The handler of each code served, every code registered once (Add is the one way to register).
class TRequestHandlers {
public:
  struct TEntry {
    TRequestHandler Handler;
    TRequestAccess Access = TRequestAccess::LoggedIn;
  };
  using TMap = std::unordered_map<int32_t, TEntry>;

  //! Registers the handler of a code. A code that has one already raises EServerError naming the
  //! code, and the table stays as it was: a table with a code twice fails the node's start.
  void Add(int32_t code, TRequestHandler handler, TRequestAccess access = TRequestAccess::LoggedIn);
  //! Registers each pair in order, as above, for records that have logged in.
  void Add(std::initializer_list<std::pair<int32_t, TRequestHandler>> handlers);
  //! The entry of a code; nullptr when it has none.
  const TEntry* Find(int32_t code) const;
  TMap::const_iterator begin() const noexcept { return fEntries.begin(); }
  TMap::const_iterator end() const noexcept { return fEntries.end(); }
  size_t size() const noexcept { return fEntries.size(); }

private:
  TMap fEntries;
};

//! The storages that a request reads when it may be answered on the I/O thread in that session
//! (a read by id by class outside a transaction, its storage SQLite); empty for any other request. It
//! may raise: the request then goes to a worker, which answers the error.
using TQuickReadClassifier = std::vector<TRef<IStorage>> (*)(IServerSession& session, IRequest& request);

//! The host's connection record.
class TKSServerConnection : public TSocketServerConnection {
public:
  //! A record with a new random session id and no login.
  explicit TKSServerConnection(TSocketServerConnections* connections);
  //! Releases the record's hold on its session: the session goes once no request holds it.
  ~TKSServerConnection() override;

  //! True once a login on this record succeeded.
  bool IsAuthenticated() override;
  std::string AuthenticatedUserName() override;
  //! The login's password scrambled by CryptPassword (the clear text is not kept).
  std::string AuthenticatedPassword() override;
  //! Stamps the activity time and answers the request in the record's session through its
  //! handler; a code without one is answered with NotServedYetMessage.
  void ProcessRequest(IRequest* request, IResponse* response) override;
  //! True when the classifier names the storages of the request, the record is a logged-in native
  //! one still valid, the request carries its client identifier, the session it holds is the one
  //! the request would be admitted to, and an instance of each storage was reserved at once for
  //! it; any instance an earlier classification left unused goes back first.
  bool IsQuickRequest(IRequest* request) override;
  //! True for a record's add, edit and delete (100, 101, 110) outside a client's transaction,
  //! natively and over HTTP: each waits only for its storages (the pool, the database's write
  //! lock, the commit's flush), never for another connection of this node. A request in a
  //! client's transaction may wait for that transaction's use by another request, and goes to a
  //! worker.
  bool WaitsOnStorageOnly(IRequest* request) override;

  //! The session id of the record's requests.
  int64_t SessionID() const noexcept { return fSessionID; }
  //! Records a successful login: its user name, password and computer UID, with which the next
  //! requests find the session the login filled.
  void SetLogin(const std::string& userName, const std::string& password, const std::string& computerUID);
  //! Forgets the login (a refused login, a logout): the next requests find a session without grantee.
  void ClearLogin();
  //! Holds the answer of the request being answered for ms milliseconds before it goes out, on a
  //! timer of the connection's I/O thread (TSocketServerStream::DelayAnswer): no worker waits.
  //! Nothing for a record that no socket server's connection carries.
  void DelayAnswer(int32_t ms);

  //! The handlers of all records (not owned; they outlive the socket server), set before it starts.
  static void SetRequestHandlers(const TRequestHandlers* handlers) noexcept { gHandlers.store(handlers); }

  //! The server object the records serve (one per process), set before the socket server starts.
  static void SetServer(IksServer* server) noexcept { gServer.store(server); }
  static IksServer* Server() noexcept { return gServer.load(); }
  //! The requests being answered now, by all records.
  static int32_t RequestsInFlight() noexcept { return gInFlight.load(); }
  //! The classifier of the requests that may be answered on the I/O thread (nil: none is).
  static void SetQuickReads(TQuickReadClassifier classifier) noexcept { gQuickReads.store(classifier); }
  //! The requests the records answered on their reserved instances so far, and the
  //! classifications that named storages but found an instance busy.
  static int64_t QuickReadsAnswered() noexcept { return gQuickAnswered.load(); }
  static int64_t QuickReadsRefused() noexcept { return gQuickRefused.load(); }

private:
  // The session of this request, acquired once more for the record's hold when it is new.
  TRef<IServerSession> AdmitRequest(IksServer& server);
  // The request's end on its session and the release of its acquisition; errors are logged.
  static void EndRequest(IksServer* server, const TRef<IServerSession>& session) noexcept;

  // The login the session carries is the record's.
  bool SessionServesLogin(IServerSession& session);

  // What a classification reserved for the request it said yes to; touched under the record's
  // lock only (the classification and the request's run), and by the destructor.
  struct TQuickRead {
    IRequest* Request = nullptr;
    TRef<IServerSession> Session;
    TRef<IInstanceReservation> Reservation;
  };

  const int64_t fSessionID;
  TQuickRead fQuick;
  // Pushes the messages of the record's session to its connection.
  TRef<TRecordMessageListener> fListener;
  // The record's hold: touched only by its requests (one at a time) and its destructor.
  TRef<IServerSession> fSession;
  mutable std::mutex fLoginLock;
  bool fAuthenticated = false;
  std::string fLoginUserName;
  std::string fLoginPassword;
  std::string fLoginComputerUID;

  static inline std::atomic<IksServer*> gServer{nullptr};
  static inline std::atomic<const TRequestHandlers*> gHandlers{nullptr};
  static inline std::atomic<int32_t> gInFlight{0};
  static inline std::atomic<TQuickReadClassifier> gQuickReads{nullptr};
  static inline std::atomic<int64_t> gQuickAnswered{0};
  static inline std::atomic<int64_t> gQuickRefused{0};
};

//! Fills the answer of a failed request: "success" false and "error" the text form of the error
//! as it crosses the network (ErrorAnswerText: no path of the node's); an error without data lines
//! goes out as an EServerError of the record's class.
void AnswerError(IResponse& response, const EBaseError& error);

//! The path of a code in the request table; "no path" for a code it lacks.
std::string RequestPath(int32_t code);

//! The error text of a code the host does not serve yet: "The request <code> (<path>) is not
//! served by this node yet."
std::string NotServedYetMessage(int32_t code);

}  // namespace kestrova
