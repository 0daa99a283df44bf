// Server.Service.Lock.cpp - the node's lock service and its table of record locks.
#include "Server.Service.Lock.h"

#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "Common.Exception.h"
#include "Common.Interfaces.Grantees.h"
#include "Common.RecordLockInfo.h"
#include "Common.Rtl.StringList.h"

namespace kestrova {

namespace {

// Widening to int64_t before the multiplication keeps the product in 64 bits, the type the lock
// times are compared in. A timeout of 30 minutes, for example, would give 1800000.
constexpr int64_t kTimeoutMs = int64_t{kLockTimeoutMinutes} * 60000;

// Turns a time in days into whole milliseconds, so 0.5 becomes 43200000. Rounding to an integer
// gives the date index exact keys: the same date yields the same key again when an entry has to be
// found and removed.
int64_t Milliseconds(TDateTime time) { return std::llround(time * MSecsPerDay); }

// The index key of a record identifier: identifiers are hexadecimal, so ASCII case is all there is.
std::string Key(const std::string& id) {
  // "AB1f" and "ab1F" both become "ab1f", so the two spellings meet in one lock. The entry itself
  // keeps the spelling it was first locked with.
  std::string key(id.size(), '\0');
  for (size_t i = 0; i < id.size(); ++i) key[i] = static_cast<char>(AsciiLower(id[i]));
  return key;
}

// The request entry becomes the holder's lock, marked as held by someone else.
template <class E>
void ReportHolder(const E& holder, IRecordLockInfo& entry) {
  // The identifier is overwritten too, so the caller gets back the holder's spelling of it.
  entry.SetSessionID(holder.SessionID);
  entry.SetUser(holder.User);
  entry.SetComp(holder.Comp);
  entry.SetIPAddress(holder.IPAddress);
  entry.SetCls(holder.Cls);
  entry.SetID(holder.ID);
  entry.SetLockDate(holder.LockDate);
  entry.SetStatus(kLockStatusLocked);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TRecordLockTable

TRecordLockTable::TRecordLockTable() = default;
TRecordLockTable::~TRecordLockTable() = default;

// The caller must hold fLock, since the returned pointer leads into fEntries and is only good
// while that entry stays. When nothing is found, seq is left as it was.
TRecordLockTable::TEntry* TRecordLockTable::Find(const std::string& id, TSeq* seq) {
  const auto found = fByID.find(Key(id));
  if (found == fByID.end()) return nullptr;
  if (seq) *seq = found->second;
  return &fEntries.at(found->second);
}

// Takes one lock out of fEntries and its three indexes; the caller holds fLock for writing. An
// unknown number is ignored. The index keys are read from the entry itself, so fEntries has to be
// erased last.
void TRecordLockTable::Erase(TSeq seq) {
  const auto found = fEntries.find(seq);
  if (found == fEntries.end()) return;
  const TEntry& entry = found->second;
  fByID.erase(Key(entry.ID));
  if (const auto session = fBySession.find(entry.SessionID); session != fBySession.end()) {
    session->second.erase(seq);
    // Dropping the emptied set keeps sessions without locks from piling up in the index.
    if (session->second.empty()) fBySession.erase(session);
  }
  fByDate.erase({entry.LockMs, seq});
  fEntries.erase(found);
}

// The old pair must leave fByDate before LockMs changes, because afterwards its key could no
// longer be rebuilt and a stale pair would stay behind.
void TRecordLockTable::SetLockDate(TSeq seq, TEntry& entry, TDateTime date) {
  fByDate.erase({entry.LockMs, seq});
  entry.LockDate = date;
  entry.LockMs = Milliseconds(date);
  fByDate.insert({entry.LockMs, seq});
}

// Works inwards from both ends of the date index, so the cost depends on the lapsed locks and not
// on the size of the table. With a timeout of 1800000 and a present time of 10000000, entries
// below 8200000 or above 11800000 go. The caller holds fLock for writing.
void TRecordLockTable::ReleaseInvalidLocks(TDateTime now) {
  // The age is the distance either way, so a lock dated ahead of a clock set back lapses too.
  const int64_t nowMs = Milliseconds(now);
  while (!fByDate.empty() && fByDate.begin()->first < nowMs - kTimeoutMs) Erase(fByDate.begin()->second);
  while (!fByDate.empty() && fByDate.rbegin()->first > nowMs + kTimeoutMs) Erase(fByDate.rbegin()->second);
}

// Grants all records or none: the first pass only looks for conflicts, the second writes. Both run
// under one write lock, so no other session can take a record in between. Lapsed locks are purged
// first and therefore cannot cause a refusal.
bool TRecordLockTable::Lock(int64_t sessionId, const std::string& user, const std::string& computer,
                            const std::string& ipAddress, IRecordLockInfos& request, TDateTime now) {
  std::unique_lock<TLightweightMREW> write(fLock);
  ReleaseInvalidLocks(now);

  // Every conflicting entry is reported, not only the first.
  bool granted = true;
  for (int32_t i = 0; i < request.Count(); ++i) {
    TRef<IRecordLockInfo> entry = request.Get(i);
    const TEntry* held = Find(entry->GetID());
    // The same session under another user name is a conflict too; both must match for a lock to be
    // renewed.
    if (held && (held->SessionID != sessionId || held->User != user)) {
      ReportHolder(*held, *entry);
      granted = false;
    }
  }
  // Nothing has been stored yet, and the request goes back with its conflicting entries rewritten
  // and the others untouched.
  if (!granted) return false;

  for (int32_t i = 0; i < request.Count(); ++i) {
    TRef<IRecordLockInfo> asked = request.Get(i);
    TSeq seq = 0;
    // An identifier listed twice in one request finds the entry made for its first occurrence and
    // merely renews it.
    TEntry* entry = Find(asked->GetID(), &seq);
    if (!entry) {
      seq = fNextSeq++;
      TEntry fresh;
      fresh.SessionID = sessionId;
      fresh.Cls = asked->GetCls();
      fresh.ID = asked->GetID();
      fresh.LockMs = Milliseconds(now);
      fresh.LockDate = now;
      entry = &fEntries.emplace(seq, std::move(fresh)).first->second;
      fByID.emplace(Key(entry->ID), seq);
      fBySession[sessionId].insert(seq);
      // This pair must exist before SetLockDate runs below, which removes it and inserts the
      // current one. For a lock already held, that same call restarts the timeout.
      fByDate.insert({entry->LockMs, seq});
    }
    // Only the holding session reaches here for an existing entry, so its session index stays.
    entry->User = user;
    entry->Comp = computer;
    entry->IPAddress = ipAddress;
    entry->Status = kLockStatusGranted;
    SetLockDate(seq, *entry, now);
  }
  // An empty list goes with success; after a refusal the list still holds the entries to report.
  request.Clear();
  return true;
}

// Checks the whole request before releasing anything, so a refusal leaves the request's locks in
// place. With force set, the check is skipped and locks go whoever holds them.
bool TRecordLockTable::Unlock(int64_t sessionId, const std::string& user, bool force, IRecordLockInfos& request,
                              TDateTime now) {
  std::unique_lock<TLightweightMREW> write(fLock);
  ReleaseInvalidLocks(now);

  if (!force) {
    // The first foreign lock ends the walk: later entries are neither examined nor marked.
    for (int32_t i = 0; i < request.Count(); ++i) {
      TRef<IRecordLockInfo> entry = request.Get(i);
      const TEntry* held = Find(entry->GetID());
      if (held && (held->SessionID != sessionId || held->User != user)) {
        ReportHolder(*held, *entry);
        return false;
      }
    }
  }
  for (int32_t i = 0; i < request.Count(); ++i) {
    TSeq seq = 0;
    // Records that are not locked, or were already released by an earlier duplicate in the list,
    // are passed over.
    if (Find(request.Get(i)->GetID(), &seq)) Erase(seq);
  }
  request.Clear();
  return true;
}

// Releases the record whoever holds it; an identifier without a lock is ignored.
void TRecordLockTable::UnlockRecord(const std::string& id) {
  std::unique_lock<TLightweightMREW> write(fLock);
  TSeq seq = 0;
  if (Find(id, &seq)) Erase(seq);
}

void TRecordLockTable::UnlockSession(int64_t sessionId) {
  std::unique_lock<TLightweightMREW> write(fLock);
  const auto session = fBySession.find(sessionId);
  if (session == fBySession.end()) return;
  // The numbers are copied first because Erase shrinks this very set and removes it from
  // fBySession with the last lock.
  const std::vector<TSeq> held(session->second.begin(), session->second.end());
  for (TSeq seq : held) Erase(seq);
}

// There is no index by user, so every entry is visited. Matches are collected before erasing, as
// removing an entry during the walk would invalidate the iterator. Names match regardless of case.
void TRecordLockTable::UnlockGrantee(const std::string& granteeName) {
  std::unique_lock<TLightweightMREW> write(fLock);
  std::vector<TSeq> held;
  for (const auto& [seq, entry] : fEntries)
    if (SameText(entry.User, granteeName)) held.push_back(seq);
  for (TSeq seq : held) Erase(seq);
}

// A shared lock does not allow purging, so the age is worked out here and a lapsed entry still in
// the table counts as unlocked. The distance is taken in both directions, as in
// ReleaseInvalidLocks.
bool TRecordLockTable::IsLocked(const std::string& id, TDateTime now) {
  std::shared_lock<TLightweightMREW> read(fLock);
  const TEntry* entry = Find(id);
  return entry && std::llabs(Milliseconds(now) - entry->LockMs) < kTimeoutMs;
}

// Copies field by field, so the list can be read after fLock is released and later changes to the
// table do not show in it.
void TRecordLockTable::CopyTo(const TEntry& entry, IRecordLockInfos& list) {
  TRef<IRecordLockInfo> copy = list.Add();
  copy->SetSessionID(entry.SessionID);
  copy->SetCls(entry.Cls);
  copy->SetID(entry.ID);
  copy->SetUser(entry.User);
  copy->SetComp(entry.Comp);
  copy->SetIPAddress(entry.IPAddress);
  copy->SetLockDate(entry.LockDate);
  copy->SetStatus(entry.Status);
}

// Reading does not purge, so locks that have lapsed since the last Lock or Unlock call can still
// be listed.
TRef<IRecordLockInfos> TRecordLockTable::Locks() {
  TRef<TRecordLockInfos> list = MakeRef<TRecordLockInfos>();
  std::shared_lock<TLightweightMREW> read(fLock);
  for (const auto& [seq, entry] : fEntries) CopyTo(entry, *list);
  return TRef<IRecordLockInfos>(list.get());
}

TRef<IRecordLockInfos> TRecordLockTable::Locks(const std::string& granteeName) {
  TRef<TRecordLockInfos> list = MakeRef<TRecordLockInfos>();
  std::shared_lock<TLightweightMREW> read(fLock);
  for (const auto& [seq, entry] : fEntries)
    if (SameText(entry.User, granteeName)) CopyTo(entry, *list);
  return TRef<IRecordLockInfos>(list.get());
}

// Counts stored entries, including lapsed ones not yet purged.
int32_t TRecordLockTable::Count() {
  std::shared_lock<TLightweightMREW> read(fLock);
  return static_cast<int32_t>(fEntries.size());
}

// ---------------------------------------------------------------------------------------------
// TLockService

TLockService::TLockService(IksServer* server, const TRef<IServerSession>& session) : TBaseService(server, session) {}

TLockService::~TLockService() = default;

bool TLockService::RecordsLock(int64_t sessionId, const std::string& user, const std::string& computer,
                               const std::string& ipAddress, const TRef<IRecordLockInfos>& lockInfos) {
  // Without a list there is nothing to lock, which counts as success.
  if (!lockInfos) return true;
  return fTable.Lock(sessionId, user, computer, ipAddress, *lockInfos, Now());
}

bool TLockService::RecordsUnlock(int64_t sessionId, const std::string& user, bool force,
                                 const TRef<IRecordLockInfos>& lockInfos) {
  if (!lockInfos) return true;
  return fTable.Unlock(sessionId, user, force, *lockInfos, Now());
}

void TLockService::RecordUnlock(const std::string& id) { fTable.UnlockRecord(id); }

void TLockService::SessionUnlock(int64_t sessionId) { fTable.UnlockSession(sessionId); }

// The second argument is ignored; locks are found by the grantee's name alone.
void TLockService::GranteeUnlock(const std::string& granteeName, const std::string&) {
  fTable.UnlockGrantee(granteeName);
}

bool TLockService::IsLocked(const std::string& id) { return fTable.IsLocked(id, Now()); }

// The check comes before the table is read, so a refused caller gets an exception and no list.
TRef<IRecordLockInfos> TLockService::GetLockedRecords(const TRef<IServerSession>& caller) {
  if (!IsAdministratorSession(caller))
    throw EAccessDenied(ClassName(), "GetLockedRecords", 0, esError,
                        "Only members of Administrators group can read the locks of every user.");
  return fTable.Locks();
}

TRef<IRecordLockInfos> TLockService::GetLockedRecords(const TRef<IServerSession>& caller,
                                                      const std::string& granteeName) {
  // A user may read its own locks; those of others only an administrator.
  TRef<ISessionGrantee> grantee = caller ? caller->Grantee() : TRef<ISessionGrantee>();
  // An empty name does not count as the caller's own, otherwise a nameless session asking for ""
  // would pass without the administrator check.
  const bool own = grantee && !grantee->GetName().empty() && SameText(grantee->GetName(), granteeName);
  if (!own && !IsAdministratorSession(caller))
    throw EAccessDenied(ClassName(), "GetLockedRecords", 0, esError,
                        "Only members of Administrators group can read the locks of other users.");
  return fTable.Locks(granteeName);
}

}  // namespace kestrova
