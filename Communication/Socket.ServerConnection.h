// Socket.ServerConnection.h - module Socket.ServerConnection: the socket server's record of one
// client (TSocketServerConnection, which the server host derives to keep its login and answer
// requests), the locked list of records (TSocketServerConnections), the server side of one
// accepted connection (TSocketServerContext), and the server's side of the native handshake.
//
// Identifiers: a record's server and client identifiers are drawn from OpenSSL's random source
// by the server and handed to the client in the handshake's answer. A client comes back to its
// record (reconnect) only by presenting both; the server never takes an identifier a client
// offers for a record of its own. RenewConnectionIDs draws both again (at a login).
//
// Lifetimes and locks: the list owns its records and frees one only under its own lock, when no
// connection carries it and no thread holds its lock (SyncLock). A record's write lock serializes
// the work on it: request processing and a handshake that reattaches it. Order: a thread that
// holds a record's lock may take the list's lock, never the reverse.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.ThreadList.h"
#include "Common.Types.h"
#include "Socket.Export.h"

namespace kestrova {

class IRequest;
class IResponse;
class TConnectionInfo;
class TSocketServer;
class TSocketServerConnection;
class TSocketServerConnections;
class TTCPConnection;

//! The refusal of a request that needs a login on a connection that has none: natively, and over
//! HTTP to a request without credentials that no anonymous login lets in.
inline constexpr std::string_view kLoginNeededText = "A login is needed for this request.";
//! The refusal of a login whose user name or password is wrong, the same for both, so that it
//! tells nothing of which names exist.
inline constexpr std::string_view kLoginFailedText = "The login failed: the user name or the password is wrong.";

//! Makes a record of the host's class in a list: the class reference the socket server is built with.
using TSocketServerConnectionClass = std::function<TSocketServerConnection*(TSocketServerConnections*)>;

//! The class reference of T, a TSocketServerConnection descendant constructed from the list.
template <class T>
TSocketServerConnectionClass SocketServerConnectionClassOf() {
  return [](TSocketServerConnections* connections) -> TSocketServerConnection* { return new T(connections); };
}

//! The UTC clock of the records' activity times.
using TServerClock = std::function<TDateTime()>;

//! The server side of one accepted TCP connection: its byte stream and the record it serves.
class KS_SOCKET_API TSocketServerContext : public TObject {
public:
  //! A context of the connection (not owned), carrying no record.
  explicit TSocketServerContext(TTCPConnection& connection);
  //! Lets go of the record it carries; the server releases a context (ReleaseContext) before it
  //! goes, so that no record is freed meanwhile.
  ~TSocketServerContext() override;

  //! The connection.
  TTCPConnection& Connection() const noexcept { return fConnection; }
  //! The record this connection serves, or nullptr.
  TSocketServerConnection* GetData() const noexcept { return fData.load(std::memory_order_acquire); }
  //! Sets the record (the list's Attach and ReleaseContext keep both sides in step).
  void SetData(TSocketServerConnection* record) noexcept { fData.store(record, std::memory_order_release); }

private:
  TTCPConnection& fConnection;
  std::atomic<TSocketServerConnection*> fData{nullptr};
};

//! The server's record of one client. It outlives the TCP connection it was made for: a native
//! client that reconnects with its identifiers gets it back, an HTTP client finds it by its
//! cookie. Abstract: the server host derives it, keeps the login in it and answers the requests.
class KS_SOCKET_API TSocketServerConnection : public TObjectImplements {
public:
  //! A valid record of the list (may be nullptr for a record of no list), with fresh random
  //! identifiers, active now, binary data format and a new TConnectionInfo.
  explicit TSocketServerConnection(TSocketServerConnections* connections);
  //! Clears the data of the context it is attached to.
  ~TSocketServerConnection() override;

  //! The client's computer name ("Web" for HTTP clients).
  virtual std::string GetComputer();
  //! The time (UTC) of the last activity.
  virtual TDateTime GetLastRequestAt();
  //! The client identifier (the "cid" requests carry).
  virtual int64_t GetClientConnectionID();
  //! The record's identifier (the "sid").
  virtual int64_t GetServerConnectionID();
  //! True once a login on this record succeeded.
  virtual bool IsAuthenticated() = 0;
  //! The logged-in user's name.
  virtual std::string AuthenticatedUserName() = 0;
  //! The logged-in user's password, scrambled by CryptPassword.
  virtual std::string AuthenticatedPassword() = 0;
  //! Told the size of every answer, after the record's lock is released (two answers of one
  //! record may be told at once); the base does nothing.
  virtual void IncBytesSent(int64_t count);
  //! Told the size of every request; the base does nothing.
  virtual void IncBytesReceived(int64_t count);
  //! Answers one request; the base stamps the activity time. Errors of an operation go into the
  //! results ("success" false, "error" the error's text form), not out of this call.
  virtual void ProcessRequest(IRequest* request, IResponse* response);
  //! True when the request is answered at once with a small answer, without waiting on storage,
  //! scripts or other clients (a login included, over HTTP): the socket server then runs it on
  //! the I/O thread that read it (when the record's lock is free) instead of handing it to a
  //! worker. It is asked under the record's lock, and a true answer is followed at once by the
  //! request's run under that lock. The base answers false for every request.
  virtual bool IsQuickRequest(IRequest* request);
  //! True when the request may wait on storage, but on nothing that only another connection of
  //! the server brings about (another client's request, a process that connects back): the
  //! socket server may then run it on the I/O thread that read it while its connection is the
  //! only one there, so that the wait holds up no other connection and the request needs no
  //! worker. Asked under the record's lock when IsQuickRequest said no, and followed at once by
  //! the request's run under that lock. The base answers false for every request.
  virtual bool WaitsOnStorageOnly(IRequest* request);

  //! True while the record may be used: valid, and active within the idle time-out of the list
  //! (minutes × 60 − 5 seconds; for a web record that no second request has found yet, the
  //! list's shorter time-out of unused records). Once false it stays false until SetValid.
  bool IsValid();
  //! True once a lookup found the record for a request after the one it was made for.
  bool GetUsed() const noexcept { return fUsed.load(); }
  //! True for a web record that serves its connection's requests that need no session state
  //! (static files): no cookie names it, and it goes with its connection.
  bool GetPassing() const noexcept { return fPassing.load(); }
  void SetPassing(bool value) noexcept { fPassing.store(value); }
  //! Valid again, active now.
  void SetValid();
  //! Invalid: the socket server closes the connection after the current answer and drops it.
  void SetNotValid() noexcept { fIsValid.store(false); }
  //! Takes the record's write lock (not re-entrant) and marks it held.
  void SyncLock();
  //! Takes the write lock when no other holds it; false, without waiting, when one does.
  bool SyncTryLock();
  //! Releases the write lock; a lock not held is left alone. Any thread may release it (the
  //! server does so for every record when it stops).
  void SyncUnLock() noexcept;
  //! True while the write lock is held. Asked under the lock's mutex: a record found free may be
  //! freed at once, so its last releaser must have let go of the record whole.
  bool SyncLocked() const noexcept;

  //! Draws new random identifiers for the record (unique in its list), so that identifiers a
  //! client held before a login do not reach the logged-in record.
  void RenewConnectionIDs();
  //! Sets the client identifier (the HTTP interface takes it from each request).
  void SetClientConnectionID(int64_t value) noexcept { fClientConnectionID.store(value); }

  //! True for a record that serves HTTP requests.
  bool GetIsHTTP() const noexcept { return fIsHTTP.load(); }
  //! Sets the HTTP mode and the data format with it: dsfJson for HTTP, dsfBinary otherwise.
  void SetIsHTTP(bool value) noexcept;
  //! The data format of the record's answers.
  TDataSerializationFormat GetDataSerializationFormat() const noexcept { return fDataSerializationFormat.load(); }
  void SetComputer(const std::string& value);
  //! The client kind: the handshake's "app", or "web".
  std::string GetApplicationType();
  void SetApplicationType(const std::string& value);
  //! The client's operating system (handshake).
  std::string GetOS();
  void SetOS(const std::string& value);
  //! The client's hardware address (handshake).
  std::string GetMACAddress();
  void SetMACAddress(const std::string& value);
  //! The peer's address.
  std::string GetIPAddress();
  void SetIPAddress(const std::string& value);
  //! The login time, for the derived class.
  TDateTime GetLoggedAt() const noexcept { return fLoggedAt.load(); }
  void SetLoggedAt(TDateTime value) noexcept { fLoggedAt.store(value); }
  //! The connection currently attached, or nullptr.
  TSocketServerContext* GetScktContext() const noexcept { return fScktContext.load(); }
  //! The record's own connection information, for the derived class.
  TConnectionInfo* GetConnectionInfo() const noexcept { return fConnectionInfo.get(); }
  //! The owning list.
  TSocketServerConnections* GetConnections() const noexcept { return fConnections; }
  //! The socket server of the owning list.
  TSocketServer* GetSocketServer() const noexcept;

protected:
  //! The time now, by the list's clock.
  TDateTime CurrentTime() const;

private:
  friend class TSocketServerConnections;
  friend class TSocketServerContext;

  mutable std::mutex fSync;
  std::condition_variable fSyncFree;
  std::atomic<bool> fSyncLocked{false};
  TSocketServerConnections* fConnections;
  std::atomic<TDateTime> fLastRequestAt{0};
  std::atomic<bool> fIsHTTP{false};
  std::atomic<bool> fIsValid{true};
  std::atomic<bool> fUsed{false};
  std::atomic<bool> fPassing{false};
  std::atomic<TDateTime> fLoggedAt{0};
  std::atomic<TSocketServerContext*> fScktContext{nullptr};
  std::unique_ptr<TConnectionInfo> fConnectionInfo;
  std::atomic<int64_t> fServerConnectionID{0};
  std::atomic<int64_t> fClientConnectionID{0};
  std::atomic<TDataSerializationFormat> fDataSerializationFormat{dsfBinary};
  // Marks a record being taken out of its list (under the list's lock).
  bool fTakenOut = false;
  // The texts, which other threads read while a handshake fills them.
  mutable std::mutex fTextLock;
  std::string fApplicationType;
  std::string fOS;
  std::string fComputer;
  std::string fMACAddress;
  std::string fIPAddress;
};

//! A record's lock (SyncLock) held for a scope: released when the guard goes, whichever way the
//! scope is left, or earlier by Unlock. Moved, never copied, so that a lock taken once is
//! released once; an empty guard holds nothing. The guard keeps the record from being dropped
//! only as the lock does: while it is held.
class KS_SOCKET_API TScopedSyncLock {
public:
  //! A guard that holds nothing.
  TScopedSyncLock() noexcept = default;
  //! Takes the record's lock, waiting while another holds it.
  explicit TScopedSyncLock(TSocketServerConnection& record);
  //! The record's lock when it is free; an empty guard, without waiting, when another holds it.
  static TScopedSyncLock TryLock(TSocketServerConnection& record);
  TScopedSyncLock(TScopedSyncLock&& other) noexcept : fRecord(std::exchange(other.fRecord, nullptr)) {}
  TScopedSyncLock& operator=(TScopedSyncLock&& other) noexcept;
  TScopedSyncLock(const TScopedSyncLock&) = delete;
  TScopedSyncLock& operator=(const TScopedSyncLock&) = delete;
  ~TScopedSyncLock() { Unlock(); }

  //! Releases the lock now; nothing when the guard holds none.
  void Unlock() noexcept;
  //! The record whose lock the guard holds, or nullptr.
  TSocketServerConnection* Record() const noexcept { return fRecord; }
  explicit operator bool() const noexcept { return fRecord != nullptr; }

private:
  TSocketServerConnection* fRecord = nullptr;
};

//! The socket server's records, behind the list's lock; it owns them (removing one frees it).
//! Records are indexed by their identifier, so that a lookup and an addition take the same time
//! however many records there are; the sweep of invalid records runs while the list is small,
//! and otherwise once a second or when the list has doubled since the last one.
class KS_SOCKET_API TSocketServerConnections : public TThreadObjectList<TSocketServerConnection> {
public:
  //! The records of a socket server (may be nullptr), made by its connection class.
  TSocketServerConnections(TSocketServer* socketServer, TSocketServerConnectionClass connectionClass);
  ~TSocketServerConnections() override;

  //! First removes, from the last to the first, every record that is not valid and that no
  //! connection carries and no thread holds (when a sweep is due); then makes a record of the
  //! connection class for the application type and appends it.
  TSocketServerConnection* Add(const std::string& applicationType);
  //! Counts a new web record among those that no second request has found yet; beyond
  //! GetMaxUnusedRecords the oldest of them that nobody uses goes. Called under the list's lock.
  void WatchUnused(TSocketServerConnection* record);
  //! A new web record (HTTP mode, computer "Web", the peer's address) counted among the unused
  //! ones and attached to the context, in one hold of the list's write lock: the record is made
  //! before and the records that go for it are freed after, so that other requests wait only
  //! for the insertion itself. Not called under the list's lock.
  TSocketServerConnection* AddWeb(const std::string& ipAddress, TSocketServerContext& context);
  //! The number of records, read without the list's lock (exact once no thread changes the list).
  int32_t CountNow() const noexcept { return fCountNow.load(std::memory_order_relaxed); }
  //! The first valid record with that identifier (its activity time becomes now), or nullptr.
  TSocketServerConnection* GetByServerConnectionID(int64_t id);
  //! The valid record with both identifiers (its activity time becomes now), or nullptr: how a
  //! native client proves the record it comes back to is its own.
  TSocketServerConnection* GetByConnectionIDs(int64_t serverID, int64_t clientID);
  //! Makes the context carry the record and the record the context; a record attached elsewhere
  //! leaves that context.
  void Attach(TSocketServerConnection* record, TSocketServerContext& context);
  //! The end of a connection: the context gives up its record and the record its context; the
  //! record is dropped when it is passing, not valid, not authenticated, or stopping is true, unless
  //! another connection has taken it over or a thread holds its lock.
  void ReleaseContext(TSocketServerContext& context, bool stopping);

  //! The socket server the list belongs to.
  TSocketServer* GetSocketServer() const noexcept { return fSocketServer; }
  //! Minutes without activity after which a record is no longer valid (15).
  int64_t GetIdleConnectionTimeout() const noexcept { return fIdleConnectionTimeout.load(); }
  void SetIdleConnectionTimeout(int64_t minutes) noexcept { fIdleConnectionTimeout.store(minutes); }
  //! Seconds after which a web record that no second request has found becomes invalid (60).
  int64_t GetUnusedRecordTimeout() const noexcept { return fUnusedRecordTimeout.load(); }
  void SetUnusedRecordTimeout(int64_t seconds) noexcept { fUnusedRecordTimeout.store(seconds); }
  //! The most web records that no second request has found yet (4096).
  int32_t GetMaxUnusedRecords() const noexcept { return fMaxUnusedRecords.load(); }
  void SetMaxUnusedRecords(int32_t count) noexcept { fMaxUnusedRecords.store(count); }
  //! Replaces the clock of the activity times (tests); an empty function restores NowUTC.
  void SetClock(TServerClock clock);
  //! The time now, by the list's clock.
  TDateTime CurrentTime() const;

private:
  friend class TSocketServerConnection;
  // A random identifier, not 0 and not used by another record (under the list's lock).
  int64_t NewServerConnectionID();
  TSocketServerConnection* FindValid(int64_t id, const std::function<bool(TSocketServerConnection*)>& match);
  // True when the record may go: not valid, carried by no connection and held by no thread.
  static bool Unused(TSocketServerConnection* record);
  // Under the list's lock: the records that go are taken out into dropped, for the caller to
  // free once the lock is released.
  void Sweep(std::vector<TSocketServerConnection*>& dropped);
  void WatchUnused(TSocketServerConnection* record, std::vector<TSocketServerConnection*>& dropped);
  // Takes the records out of the list in one pass, keeping the others' order.
  void TakeOut(const std::vector<TSocketServerConnection*>& records);
  // A record of the connection class, made outside the list's lock.
  std::unique_ptr<TSocketServerConnection> NewRecord(const std::string& applicationType);
  // Appends a record in one hold of the list's lock, a web record attached to its context and
  // counted among the unused ones; the records that go for it are freed after the lock.
  TSocketServerConnection* Insert(std::unique_ptr<TSocketServerConnection> record, TSocketServerContext* web);
  // Gives a record another identifier, in the index too (under the list's lock).
  void Reidentify(TSocketServerConnection* record, int64_t id);

  TSocketServer* fSocketServer;
  TSocketServerConnectionClass fConnectionClass;
  std::atomic<int64_t> fIdleConnectionTimeout{15};
  std::atomic<int64_t> fUnusedRecordTimeout{60};
  std::atomic<int32_t> fMaxUnusedRecords{4096};
  TServerClock fClock;
  // Under the list's lock: the records by identifier, the web records not found again yet
  // (oldest first, with the identifier they had), and when the last sweep ran.
  std::unordered_map<int64_t, TSocketServerConnection*> fByID;
  std::deque<std::pair<TSocketServerConnection*, int64_t>> fUnused;
  std::atomic<int32_t> fCountNow{0};
  TDateTime fLastSweep = 0;
  int32_t fCountAfterSweep = 0;
};

//! The server's side of the native handshake, once the greeting has been read: reads the
//! client's record (within the connection's read time-out), finds the valid record the client
//! proves with both identifiers or makes a new one for its "app", attaches it to the context,
//! completes it under its lock (native mode, the peer's address, the client's hardware address,
//! computer and system) and answers with the record's identifiers and the time now. Returns the
//! record. A text that is not a record raises EMalformedInput, none at all EIdReadTimeout.
KS_SOCKET_API TSocketServerConnection* AcceptConnectionInfo(TSocketServerContext& context,
                                                            TSocketServerConnections& connections);

}  // namespace kestrova
