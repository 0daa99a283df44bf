// Server.Service.Lock.h - module Server.Service.Lock: the node's lock service (TLockService) and
// its table of record locks (TRecordLockTable): which records are reserved for editing by which
// session and user, from which computer and address, since when. The table lives in memory only
// and is empty at every start.
//
// The server object makes the one lock service of the node for its root session and hands it out
// to every session; the service acts as the node itself, so the copies of the table take the
// session that asks, and the whole table goes only to an administrator or the node's own session.
// The time of a grant is the service's session's server time (UTC).
//
// Rules: a lock request is granted whole or not at all; a record held by another session, or by
// the same session under another user name, is a conflict, reported with the holder's data and
// the status "locked". A lock lives until an unlock or until it is more than 15 minutes older
// than the last grant or renewal, when the next lock or unlock request drops it; IsLocked counts
// only locks younger than that. Record identifiers are compared without regard to ASCII letter
// case everywhere (they are hexadecimal), so that one record never has two holders; user names
// in lock and unlock requests exactly, and in the per-user operations without regard to case.
//
// Time: every operation that needs the time is given it (the caller's server time in UTC), so
// the table itself reads no clock.
//
// Threads: one reader/writer lock, waiting writers first. Lock, unlock and expiry take the writer side, each as one
// step, so that the check of every requested record and the grant of all of them happen under one
// hold; IsLocked and the copies take the reader side. Nothing is called out while it is held.
//
// Cost: look-ups by record, by session and by lock date are indexed, so a request costs the
// records it names (and the locks it lets expire), not the size of the table.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Common.Classes.Base.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.SyncObjs.h"
#include "Server.Export.h"
#include "Server.Interfaces.h"
#include "Server.Service.h"

namespace kestrova {

class IRecordLockInfos;

//! The status of a lock in the table and of a granted request entry.
inline constexpr const char* kLockStatusGranted = "granted";
//! The status of a request entry that another session holds.
inline constexpr const char* kLockStatusLocked = "locked";
//! Minutes after its last grant or renewal after which a lock lapses.
inline constexpr int32_t kLockTimeoutMinutes = 15;

//! The record locks of a node.
class KS_SERVER_API TRecordLockTable {
public:
  TRecordLockTable();
  ~TRecordLockTable();
  TRecordLockTable(const TRecordLockTable&) = delete;
  TRecordLockTable& operator=(const TRecordLockTable&) = delete;

  //! Drops the lapsed locks, then locks every record of the request or none. Granted: true, the
  //! request emptied, each record held by the session and user from the computer and address at
  //! now (a record the session holds already is renewed). Refused: false, the table unchanged,
  //! every entry of a record held by someone else overwritten with the holder's lock and the
  //! status "locked", the other entries as they were.
  bool Lock(int64_t sessionId, const std::string& user, const std::string& computer, const std::string& ipAddress,
            IRecordLockInfos& request, TDateTime now);
  //! Drops the lapsed locks, then releases every record of the request. Without force the first
  //! entry of a record held by someone else ends the request: false, that entry alone overwritten
  //! with the holder's lock and "locked", nothing released. Otherwise true and the request
  //! emptied; records that were not locked count as released.
  bool Unlock(int64_t sessionId, const std::string& user, bool force, IRecordLockInfos& request, TDateTime now);
  //! Releases the record, whoever holds it.
  void UnlockRecord(const std::string& id);
  //! Releases every lock of the session.
  void UnlockSession(int64_t sessionId);
  //! Releases every lock held under the user name (letter case ignored), from every computer.
  void UnlockGrantee(const std::string& granteeName);
  //! True when the record is held by a lock younger than the time-out at now; a lapsed lock still
  //! in the table answers false.
  bool IsLocked(const std::string& id, TDateTime now);
  //! A copy of every lock, in the order they were first granted.
  TRef<IRecordLockInfos> Locks();
  //! A copy of the locks held under the user name (letter case ignored), in the same order.
  TRef<IRecordLockInfos> Locks(const std::string& granteeName);
  //! The number of locks in the table.
  int32_t Count();

private:
  struct TEntry {
    int64_t SessionID = 0;
    std::string Cls;
    std::string ID;
    std::string User;
    std::string Comp;
    std::string IPAddress;
    std::string Status;
    TDateTime LockDate = 0;
    // LockDate to the millisecond, the key of the date index.
    int64_t LockMs = 0;
  };
  using TSeq = uint64_t;

  // The entry of the record, or nullptr; its sequence number in seq.
  TEntry* Find(const std::string& id, TSeq* seq = nullptr);
  void Erase(TSeq seq);
  void SetLockDate(TSeq seq, TEntry& entry, TDateTime date);
  // Drops every lock more than the time-out away from now (either way).
  void ReleaseInvalidLocks(TDateTime now);
  static void CopyTo(const TEntry& entry, IRecordLockInfos& list);

  TLightweightMREW fLock;
  TSeq fNextSeq = 1;
  // The table in the order of first grant.
  std::map<TSeq, TEntry> fEntries;
  // Upper-case record identifier to entry.
  std::unordered_map<std::string, TSeq> fByID;
  std::unordered_map<int64_t, std::unordered_set<TSeq>> fBySession;
  std::set<std::pair<int64_t, TSeq>> fByDate;
};

//! The node's lock service: the table behind ILockService.
class KS_SERVER_API TLockService : public TBaseService, public ILockService {
public:
  //! The lock service of the server, acting as the session (the root session when none).
  TLockService(IksServer* server, const TRef<IServerSession>& session);
  ~TLockService() override;

  // ---- ILockService (no list: nothing asked) --------------------------------------------------------
  bool RecordsLock(int64_t sessionId, const std::string& user, const std::string& computer,
                   const std::string& ipAddress, const TRef<IRecordLockInfos>& lockInfos) override;
  bool RecordsUnlock(int64_t sessionId, const std::string& user, bool force,
                     const TRef<IRecordLockInfos>& lockInfos) override;
  void RecordUnlock(const std::string& id) override;
  void SessionUnlock(int64_t sessionId) override;
  //! The computer does not narrow it: the user's locks from every computer go.
  void GranteeUnlock(const std::string& granteeName, const std::string& granteeComputer) override;
  bool IsLocked(const std::string& id) override;
  TRef<IRecordLockInfos> GetLockedRecords(const TRef<IServerSession>& caller) override;
  TRef<IRecordLockInfos> GetLockedRecords(const TRef<IServerSession>& caller, const std::string& granteeName) override;

private:
  TRecordLockTable fTable;
};

}  // namespace kestrova
