// Driver.SQLite.Writers.cpp - the writers of one process on one database file: their queue for
// SQLite's write lock, taken in the order they asked, and the flush of the log after the commits,
// which the commits that end while one flush runs share.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Driver.SQLite.h"

namespace kestrova::driver::sqlite {

using namespace support;

// ---- the writers' queue -------------------------------------------------------------------------

// SQLite lets one connection write at a time and leaves the others to poll in their busy handler:
// a writer that comes late may win over one that has waited long, and the lock may stand free
// while every waiter sleeps. The writers of one process on one file therefore queue: each takes
// its turn in the order it asked, and a commit hands the turn to the next at once. Writers of
// other processes still meet in SQLite's lock, through the busy handler.
struct TWriterQueue {
  std::mutex Lock;
  // The front holds the turn; each waiter behind it waits on its own condition. A ticket tells
  // the writers apart (a condition's address may come again for the next waiter of a thread).
  struct TWaiter {
    uint64_t Ticket;
    std::condition_variable* Ready;
  };
  std::deque<TWaiter> Waiting;
  uint64_t NextTicket = 0;

  // The log's syncs, shared by the commits of the process: a commit counts itself written once
  // its frames are in the log, and is durable once a sync that began after that has ended. While
  // one sync runs, the commits written meanwhile wait for the next, which covers them all.
  std::mutex SyncLock;
  std::condition_variable SyncEnded;
  uint64_t Written = 0;
  uint64_t SyncedThrough = 0;
  bool Syncing = false;
  // The commits a failed sync should have covered, first and last, and why it failed (a few).
  struct TFailed {
    uint64_t First, Last;
    std::string Error;
  };
  std::deque<TFailed> Failed;
};

namespace {

std::mutex gQueuesLock;
std::map<std::string, std::weak_ptr<TWriterQueue>> gQueues;

}  // namespace

std::shared_ptr<TWriterQueue> WriterQueueOf(const std::string& file) {
  std::lock_guard<std::mutex> hold(gQueuesLock);
  for (auto it = gQueues.begin(); it != gQueues.end();) it = it->second.expired() ? gQueues.erase(it) : std::next(it);
  std::weak_ptr<TWriterQueue>& slot = gQueues[file];
  std::shared_ptr<TWriterQueue> queue = slot.lock();
  if (!queue) slot = queue = std::make_shared<TWriterQueue>();
  return queue;
}

bool TakeTurn(TSQLiteDriver& d, std::chrono::steady_clock::time_point deadline) {
  if (!d.Writers || d.HoldsTurn) return true;
  TWriterQueue& queue = *d.Writers;
  std::condition_variable mine;
  std::unique_lock<std::mutex> hold(queue.Lock);
  const uint64_t ticket = queue.NextTicket++;
  queue.Waiting.push_back({ticket, &mine});
  const bool turn = mine.wait_until(hold, deadline, [&] { return queue.Waiting.front().Ticket == ticket; });
  auto me = std::find_if(queue.Waiting.begin(), queue.Waiting.end(),
                         [&](const TWriterQueue::TWaiter& w) { return w.Ticket == ticket; });
  if (!turn) {
    // Never the front here: a waiter that gave up leaves the turn to those behind it untouched.
    queue.Waiting.erase(me);
    return false;
  }
  me->Ready = nullptr;
  d.HoldsTurn = true;
  return true;
}

void EndTurn(TSQLiteDriver& d) noexcept {
  if (!d.HoldsTurn || (d.Db && !sqlite3_get_autocommit(d.Db))) return;
  d.HoldsTurn = false;
  TWriterQueue& queue = *d.Writers;
  std::lock_guard<std::mutex> hold(queue.Lock);
  queue.Waiting.pop_front();
  if (!queue.Waiting.empty()) queue.Waiting.front().Ready->notify_one();
}

// ---- the log's sync -----------------------------------------------------------------------------

namespace {

constexpr char kSyncFailed[] =
    "The transaction is written to the database log, but the log could not be flushed to disk: ";

// Flushes the log of the connection's database to disk, as SQLite's own commit does with FULL.
bool SyncLog(TSQLiteDriver& d, const char* database, std::string& error) {
  const char* file = sqlite3_db_filename(d.Db, database);
  if (InjectedFault("SyncLog", file ? file : "")) {
    error = kInjectedFault;
    return false;
  }
  // Called right after a commit in WAL mode: the connection has its log open.
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(d.Db, database, SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || !log || !log->pMethods) {
    error = kSyncFailed + std::string("the connection has no log open");
    return false;
  }
  const int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
  if (rc == SQLITE_OK) return true;
  error = kSyncFailed + std::string(sqlite3_errstr(rc));
  return false;
}

// SQLite's own limit for its passive checkpoint after a commit (the hook below replaces its own).
constexpr int kCheckpointFrames = 1000;

}  // namespace

// Called by SQLite after each commit of the connection, its lock on the file released. A commit
// that ends a transaction leaves the sync for after its turn (AwaitDurable); any other is flushed
// here, so that no commit of the connection returns before its log is on disk.
int AfterCommit(void* driver, sqlite3* db, const char* database, int frames) {
  auto& d = *static_cast<TSQLiteDriver*>(driver);
  if (frames >= kCheckpointFrames) sqlite3_wal_checkpoint(db, database);
  if (d.DeferSync && d.Writers && std::strcmp(database, "main") == 0) {
    TWriterQueue& queue = *d.Writers;
    std::lock_guard<std::mutex> hold(queue.SyncLock);
    d.SyncTicket = ++queue.Written;
    return SQLITE_OK;
  }
  if (SyncLog(d, database, d.SyncError)) return SQLITE_OK;
  // The statement fails with this text; its commit stands.
  if (d.SyncError.empty()) d.SyncError = kSyncFailed;
  return SQLITE_IOERR_FSYNC;
}

bool AwaitDurable(TSQLiteDriver& d, std::string& error) {
  const uint64_t ticket = d.SyncTicket;
  d.SyncTicket = 0;
  if (ticket == 0 || !d.Writers) return true;
  TWriterQueue& queue = *d.Writers;
  std::unique_lock<std::mutex> hold(queue.SyncLock);
  for (;;) {
    for (const TWriterQueue::TFailed& f : queue.Failed)
      if (ticket >= f.First && ticket <= f.Last) {
        error = f.Error;
        return false;
      }
    if (queue.SyncedThrough >= ticket) return true;
    if (queue.Syncing) {
      queue.SyncEnded.wait(hold);
      continue;
    }
    // This commit's sync covers every commit written before it begins.
    queue.Syncing = true;
    const uint64_t first = queue.SyncedThrough + 1, last = queue.Written;
    hold.unlock();
    std::string failure;
    bool synced = false;
    try {
      synced = SyncLog(d, "main", failure);
    } catch (...) {
      failure = "Out of memory";
    }
    hold.lock();
    queue.Syncing = false;
    if (synced) {
      queue.SyncedThrough = std::max(queue.SyncedThrough, last);
    } else {
      if (queue.Failed.size() >= 16) queue.Failed.pop_front();
      queue.Failed.push_back({first, last, failure});
    }
    queue.SyncEnded.notify_all();
  }
}

}  // namespace kestrova::driver::sqlite
