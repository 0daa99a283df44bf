// Server.Transaction.Decisions.cpp - the node's durable decisions of commits across storages,
// the background work that ends prepared participants, and the recovery at start.
#include "Server.Transaction.Decisions.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Zip.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Process.h"
#include "Common.Utils.Text.h"

namespace kestrova {

namespace {

constexpr const char* kClass = "TTransactionDecisions";
constexpr uint32_t kFirstWait = 100;
constexpr uint32_t kLongestWait = 60000;
// Beyond this the file is written anew with the pending records alone.
constexpr int64_t kCompactAbove = 1 << 20;

[[noreturn]] void Fail(const std::string& message) {
  throw EServerError(kClass, "TransactionDecisions", 0, esError, message);
}

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// ---- lines of the file: kind, fields, checksum; tab-separated, with \, tab and line break escaped.

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
  }
  return out;
}

std::string Checksum(std::string_view text) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", ZipCRC32(0, text.data(), text.size()));
  return hex;
}

std::string Line(char kind, const std::vector<std::string>& fields) {
  std::string body(1, kind);
  for (const std::string& field : fields) body += "\t" + Escape(field);
  return body + "\t" + Checksum(body) + "\n";
}

// The fields of a whole line with a right checksum; false for anything else (a torn last line).
bool ParseLine(std::string_view line, char& kind, std::vector<std::string>& fields) {
  const size_t tab = line.rfind('\t');
  if (tab == std::string_view::npos || line.size() < 3) return false;
  const std::string_view body = line.substr(0, tab);
  if (line.substr(tab + 1) != Checksum(body)) return false;
  kind = body[0];
  fields.clear();
  size_t pos = 1;
  while (pos < body.size() && body[pos] == '\t') {
    const size_t next = body.find('\t', pos + 1);
    fields.push_back(Unescape(body.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1)));
    pos = next == std::string_view::npos ? body.size() : next;
  }
  return !fields.empty();
}

bool WriteAll(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// ---- the storages ---------------------------------------------------------------------------------

std::string Names(const std::vector<TRef<IStorage>>& storages) {
  std::string text;
  for (const TRef<IStorage>& s : storages) text += (text.empty() ? "" : ", ") + s->GetName();
  return text;
}

TRef<IDataDriverTransaction> Acquire(const TRef<IStorage>& storage) {
  TRef<IServerDataStorage> data = Supports<IServerDataStorage>(storage->GetDataStorage());
  if (!data) Fail("The storage " + storage->GetName() + " has no data storage of the server");
  return data->AcquireTransaction(nullptr);
}

const std::string& CreateDecisionTable() {
  static const std::string sql =
      std::string("create table if not exists ") + kDecisionTable + " (GID varchar(200) not null primary key)";
  return sql;
}

// Whether the commit of the deciding storage happened: its KS$DECISION holds the id. The id is
// inserted once more first, in a transaction that is rolled back: a commit still under way holds
// the row, so the insert waits until it is over and then tells by failing or not. Reading alone
// could miss a commit that lands just after.
bool ProbeDecision(const TRef<IStorage>& storage, const std::string& globalId) {
  TRef<IParameters> params(MakeRef<TParameters>());
  params->Add("GID", Variant(globalId));
  TRef<IDataDriverTransaction> tx = Acquire(storage);
  tx->Start();
  try {
    tx->ExecuteSQL(std::string("insert into ") + kDecisionTable + " (GID) values (:GID)", params);
  } catch (const std::exception&) {
    // Taken, or the storage fails: the count tells which.
    TRef<IData> rows =
        tx->ExecuteSQL(std::string("select count(*) as N from ") + kDecisionTable + " where GID = :GID", params);
    tx->Rollback();
    return rows && rows->GetRecordsCount() > 0 && VarToInt64(rows->GetValue(0, 0)) > 0;
  }
  tx->Rollback();
  return false;
}

bool DecidedCommit(const TRef<IStorage>& storage, const std::string& globalId) {
  try {
    return ProbeDecision(storage, globalId);
  } catch (const std::exception&) {
    // A deciding run that made the table itself leaves none where it did not commit: with the
    // table made now the probe tells. A storage that fails fails here again.
    Acquire(storage)->ExecuteSQL(CreateDecisionTable(), nullptr);
    return ProbeDecision(storage, globalId);
  }
}

// Removes the id from the deciding storage's table once everything of it is over; false when the
// row stays (its record then stays too, so that the row goes later).
bool DropDecision(const TRef<IStorage>& storage, const std::string& globalId) noexcept {
  try {
    TRef<IParameters> params(MakeRef<TParameters>());
    params->Add("GID", Variant(globalId));
    Acquire(storage)->ExecuteSQL(std::string("delete from ") + kDecisionTable + " where GID = :GID", params);
    return true;
  } catch (const std::exception& e) {
    Log()->LogError("TransactionDecisions: the decision of transaction " + globalId + " stays in " + kDecisionTable +
                        " of " + storage->GetName() + " for now; it is removed later",
                    e.what());
  } catch (...) {
  }
  return false;
}

void End(const TRef<IStorage>& storage, const std::string& globalId, TTransactionDecisions::TEnd end) {
  TRef<IDataDriverTransaction> tx = Acquire(storage);
  if (end == TTransactionDecisions::TEnd::Commit)
    tx->CommitPrepared(globalId);
  else
    tx->RollbackPrepared(globalId);
}

const char* Verb(TTransactionDecisions::TEnd end) {
  return end == TTransactionDecisions::TEnd::Commit ? "committed" : "rolled back";
}

std::string AlphaNumeric(const std::string& text, size_t most) {
  std::string out;
  for (char c : text)
    if (((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) && out.size() < most) out += c;
  return out;
}

std::mutex gCurrentLock;
std::shared_ptr<TTransactionDecisions> gCurrent;

}  // namespace

namespace {

std::mutex gDecidingLock;
std::set<std::string> gDeciding;  // the databases whose KS$DECISION is known to exist

}  // namespace

namespace {

std::string DatabaseOf(const TRef<IStorage>& storage) {
  TRef<IDataStorage> data = storage->GetDataStorage();
  return data ? data->GetDriver() + "|" + data->GetHostName() + "|" + data->GetName() : "";
}

}  // namespace

bool TTransactionDecisions::PrepareDecidingStorage(const TRef<IStorage>& storage, IDataDriverTransaction& run) {
  {
    std::lock_guard<std::mutex> lock(gDecidingLock);
    if (gDeciding.count(DatabaseOf(storage))) return false;
  }
  // In the deciding run itself: that run may hold the database's write lock, which a statement on
  // another instance would wait for.
  run.ExecuteSQL(CreateDecisionTable(), nullptr);
  return true;
}

void TTransactionDecisions::NoteDecidingStorage(const TRef<IStorage>& storage) {
  std::lock_guard<std::mutex> lock(gDecidingLock);
  gDeciding.insert(DatabaseOf(storage));
}

bool TTransactionDecisions::Committed(const TRef<IStorage>& storage, const std::string& globalId) {
  return DecidedCommit(storage, globalId);
}

std::string ParticipantId(const std::string& globalId, size_t index) { return globalId + "_" + std::to_string(index); }

std::string GlobalIdOf(const std::string& participantId) {
  const size_t last = participantId.rfind('_');
  if (last == std::string::npos || last + 1 == participantId.size() ||
      participantId.find_first_not_of("0123456789", last + 1) != std::string::npos)
    return participantId;
  return participantId.substr(0, last);
}

std::string GlobalIdPrefix(const std::string& systemId, const std::string& nodeId) {
  const std::string system = AlphaNumeric(systemId, 40), node = AlphaNumeric(nodeId, 40);
  return "ks_" + (system.empty() ? std::string("0") : system) + "_" + (node.empty() ? std::string("node") : node) + "_";
}

std::string GlobalIdPrefix(IksServer& server) {
  // Not the configured name, which nodes may share: two nodes of one prefix would each take the
  // other's prepared transactions for their own.
  return GlobalIdPrefix(server.GetSystemId(), TTransactionDecisions::Current()->NodeId());
}

int TTransactionDecisions::IsPrepared(const TRef<IStorage>& storage, const std::string& participantId) noexcept {
  try {
    for (const std::string& id : Acquire(storage)->PreparedTransactions(participantId))
      if (id == participantId) return 1;
    return 0;
  } catch (...) {
    return -1;
  }
}

// ---- the record -----------------------------------------------------------------------------------

struct TTransactionDecisions::TJob {
  std::string GlobalId;
  struct TParticipant {
    TRef<IStorage> Storage;
    std::string Id;
    bool Done = false;
    bool MayBeCommitted = false;
  };
  std::vector<TParticipant> Participants;
  TEnd End = TEnd::Rollback;
  TRef<IStorage> Deciding;
  bool Decided = true;
  uint32_t Wait = kFirstWait;
  std::chrono::steady_clock::time_point Due;
  bool Running = false;
};

TTransactionDecisions::TTransactionDecisions(std::string folder)
    : fFolder(WithDelimiter(std::move(folder))), fFileName(fFolder + "decisions.log") {}

TTransactionDecisions::~TTransactionDecisions() {
  {
    std::lock_guard<std::mutex> lock(fJobsLock);
    fStopping = true;
  }
  fWake.notify_all();
  if (fWorker.joinable()) fWorker.join();
  if (fFile >= 0) ::close(fFile);
}

std::shared_ptr<TTransactionDecisions> TTransactionDecisions::Current() {
  std::lock_guard<std::mutex> lock(gCurrentLock);
  if (!gCurrent) gCurrent = std::make_shared<TTransactionDecisions>(NodeDataDir() + "transactions/");
  return gCurrent;
}

void TTransactionDecisions::SetCurrent(std::shared_ptr<TTransactionDecisions> decisions) {
  std::shared_ptr<TTransactionDecisions> old;
  {
    std::lock_guard<std::mutex> lock(gCurrentLock);
    old = std::exchange(gCurrent, std::move(decisions));
  }
  // The old decisions end their work outside the lock, once no one holds them.
}

void TTransactionDecisions::Load() {
  if (fLoaded) return;
  if (!EnsurePrivateDir(fFolder)) Fail("Cannot make the private folder " + fFolder + " for the transaction decisions");
  const int fd = ::open(fFileName.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) Fail(SystemError("Cannot open " + fFileName));
  // One process decides for the node: a second one on the same folder would take its records.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    Fail("The transaction decisions in " + fFileName + " are held by another process");
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  fFile = fd;
  fFileSize = static_cast<int64_t>(bytes.size());
  size_t pos = 0;
  char kind = 0;
  std::vector<std::string> fields;
  while (pos < bytes.size()) {
    const size_t end = bytes.find('\n', pos);
    if (end == std::string::npos) break;  // torn by a crash: never flushed, so never decided
    const std::string_view line(bytes.data() + pos, end - pos);
    pos = end + 1;
    if (!ParseLine(line, kind, fields)) continue;
    auto known = std::find_if(fPending.begin(), fPending.end(),
                              [&](const TTransactionDecision& d) { return d.GlobalId == fields[0]; });
    if (kind == 'D') {
      if (known != fPending.end()) fPending.erase(known);
    } else if (known == fPending.end() && (kind == 'C' || (kind == 'O' && fields.size() >= 2))) {
      TTransactionDecision d;
      d.GlobalId = fields[0];
      size_t first = 1;
      if (kind == 'O') d.DecidingStorage = fields[first++];
      d.Storages.assign(fields.begin() + static_cast<std::ptrdiff_t>(first), fields.end());
      fPending.push_back(std::move(d));
    }
  }
  fLoaded = true;
  // What was forgotten or torn goes; the file holds the pending records alone from here on.
  Compact();
}

void TTransactionDecisions::Append(const std::string& line, bool flush) {
  if (!WriteAll(fFile, line)) Fail(SystemError("Cannot write " + fFileName));
  fFileSize += static_cast<int64_t>(line.size());
  if (flush && ::fdatasync(fFile) != 0) Fail(SystemError("Cannot flush " + fFileName));
}

void TTransactionDecisions::Compact() {
  if (fPending.empty()) {
    if (fFileSize > 0 && ::ftruncate(fFile, 0) == 0) fFileSize = 0;
    return;
  }
  std::string bytes;
  for (const TTransactionDecision& d : fPending) {
    std::vector<std::string> fields{d.GlobalId};
    if (!d.DecidingStorage.empty()) fields.push_back(d.DecidingStorage);
    fields.insert(fields.end(), d.Storages.begin(), d.Storages.end());
    bytes += Line(d.DecidingStorage.empty() ? 'C' : 'O', fields);
  }
  // A file of its own, flushed, renamed over the old one: the records are never half written.
  const std::string temporary = fFileName + ".tmp";
  const int fd = ::open(temporary.c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;  // the old file holds the same decisions and more
  if (!WriteAll(fd, bytes) || ::fsync(fd) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      ::rename(temporary.c_str(), fFileName.c_str()) != 0) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return;
  }
  SyncFolder(fFolder);
  ::close(fFile);
  fFile = fd;
  fFileSize = static_cast<int64_t>(bytes.size());
}

void TTransactionDecisions::RecordCommit(const std::string& globalId, const std::vector<std::string>& storages) {
  std::vector<std::string> fields{globalId};
  fields.insert(fields.end(), storages.begin(), storages.end());
  std::lock_guard<std::mutex> lock(fLock);
  Load();
  Append(Line('C', fields), true);
  fPending.push_back(TTransactionDecision{globalId, storages, ""});
}

void TTransactionDecisions::RecordDecidingStorage(const std::string& globalId, const std::string& decidingStorage,
                                                  const std::vector<std::string>& storages) {
  std::vector<std::string> fields{globalId, decidingStorage};
  fields.insert(fields.end(), storages.begin(), storages.end());
  std::lock_guard<std::mutex> lock(fLock);
  Load();
  Append(Line('O', fields), true);
  fPending.push_back(TTransactionDecision{globalId, storages, decidingStorage});
}

void TTransactionDecisions::Forget(const std::string& globalId) {
  std::lock_guard<std::mutex> lock(fLock);
  Load();
  auto known = std::find_if(fPending.begin(), fPending.end(),
                            [&](const TTransactionDecision& d) { return d.GlobalId == globalId; });
  if (known == fPending.end()) return;
  fPending.erase(known);
  // Not flushed: a record whose participants all finished decides nothing any more. The file is
  // emptied or written anew only now and then: a file that shrinks costs every later flush a
  // change of its size on the disk.
  Append(Line('D', {globalId}), false);
  if (fFileSize > kCompactAbove) Compact();
}

std::vector<TTransactionDecision> TTransactionDecisions::Pending() {
  std::lock_guard<std::mutex> lock(fLock);
  Load();
  return fPending;
}

std::string TTransactionDecisions::NodeId() {
  std::lock_guard<std::mutex> lock(fLock);
  if (!fNodeId.empty()) return fNodeId;
  // The folder is this process's from here on: a second process on it fails here.
  Load();
  const std::string file = fFolder + "node.id";
  auto valid = [](const std::string& id) {
    return id.size() == 32 && id.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
  };
  std::string id;
  if (FileOrLinkExists(file)) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail(SystemError("Cannot open " + file));
    char text[64];
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    id.assign(text, n > 0 ? static_cast<size_t>(n) : 0);
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' ')) id.pop_back();
    if (!valid(id)) Fail("The file " + file + " holds no node identifier");
  } else {
    // Written whole under a temporary name, then renamed: a crash leaves the old state or the new.
    id = NewGuid();
    const std::string temporary = file + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Fail(SystemError("Cannot create " + temporary));
    const bool written = WriteAll(fd, id + "\n") && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
      ::unlink(temporary.c_str());
      Fail(SystemError("Cannot write " + file));
    }
    SyncFolder(fFolder);
  }
  fNodeId = id;
  return fNodeId;
}

// ---- ending participants --------------------------------------------------------------------------

void TTransactionDecisions::Finish(const std::string& globalId,
                                   const std::vector<TTransactionParticipant>& participants, TEnd end,
                                   const TRef<IStorage>& decidingStorage, bool decided) {
  auto job = std::make_shared<TJob>();
  job->GlobalId = globalId;
  for (const TTransactionParticipant& p : participants)
    job->Participants.push_back({p.Storage, p.Id, false, p.MayBeCommitted});
  job->End = end;
  job->Deciding = decidingStorage;
  job->Decided = decided || !decidingStorage;
  job->Due = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(fJobsLock);
    fJobs.push_back(std::move(job));
    Start();
  }
  fWake.notify_all();
}

void TTransactionDecisions::Start() {
  if (!fWorker.joinable() && !fStopping) fWorker = std::thread([this] { Run(); });
}

bool TTransactionDecisions::Attempt(TJob& job) {
  if (!job.Decided) {
    try {
      job.End = DecidedCommit(job.Deciding, job.GlobalId) ? TEnd::Commit : TEnd::Rollback;
      job.Decided = true;
    } catch (const std::exception& e) {
      Log()->LogError("TransactionDecisions: the outcome of transaction " + job.GlobalId + " on " +
                          job.Deciding->GetName() + " cannot be read; it is tried again in " +
                          std::to_string(job.Wait) + " ms",
                      e.what());
      return false;
    }
  }
  bool complete = true;
  for (TJob::TParticipant& p : job.Participants) {
    if (p.Done) continue;
    // A driver takes the commit of an id with nothing prepared under it for done: what is gone
    // before the attempt was never committed by it.
    if (job.End == TEnd::Commit) {
      const int held = IsPrepared(p.Storage, p.Id);
      if (held < 0) {
        complete = false;
        Log()->LogError("TransactionDecisions: the prepared transactions of storage " + p.Storage->GetName() +
                            " cannot be read; the commit of transaction " + job.GlobalId + " there is tried again in " +
                            std::to_string(job.Wait) + " ms",
                        "");
        continue;
      }
      if (held == 0) {
        p.Done = true;
        if (p.MayBeCommitted)
          Log()->LogError("TransactionDecisions: the outcome of transaction " + job.GlobalId + " on storage " +
                              p.Storage->GetName() + " is not known",
                          "Nothing is prepared under " + p.Id +
                              " there any more: an earlier attempt whose answer was lost committed it, or it was "
                              "ended outside this node.");
        else
          Log()->LogError("TransactionDecisions: transaction " + job.GlobalId + " failed to commit on storage " +
                              p.Storage->GetName() + ": its changes there are lost",
                          "Nothing is prepared under " + p.Id + " there any more: it was ended outside this node.");
        continue;
      }
    }
    try {
      End(p.Storage, p.Id, job.End);
      p.Done = true;
      Log()->LogOperation("Transaction " + job.GlobalId + " " + Verb(job.End) + " on storage " + p.Storage->GetName());
    } catch (const std::exception& e) {
      complete = false;
      // An attempt whose answer was lost may have committed: only what is still prepared was not.
      if (job.End == TEnd::Commit && IsPrepared(p.Storage, p.Id) != 1) p.MayBeCommitted = true;
      Log()->LogError("TransactionDecisions: transaction " + job.GlobalId + " could not be " + Verb(job.End) +
                          " on storage " + p.Storage->GetName() + "; it is tried again in " + std::to_string(job.Wait) +
                          " ms",
                      e.what());
    }
  }
  return complete;
}

void TTransactionDecisions::Run() {
  SetThreadName("Transactions");
  std::unique_lock<std::mutex> lock(fJobsLock);
  while (!fStopping) {
    const auto now = std::chrono::steady_clock::now();
    std::shared_ptr<TJob> next;
    auto earliest = std::chrono::steady_clock::time_point::max();
    for (const std::shared_ptr<TJob>& job : fJobs) {
      if (job->Running) continue;
      if (job->Due <= now) {
        next = job;
        break;
      }
      earliest = std::min(earliest, job->Due);
    }
    if (!next) {
      if (earliest == std::chrono::steady_clock::time_point::max())
        fWake.wait(lock);
      else
        fWake.wait_until(lock, earliest);
      continue;
    }
    next->Running = true;
    ++fBusy;
    lock.unlock();
    bool complete = Attempt(*next);
    bool last = false;
    // The record goes only with the deciding storage's row: a row whose record is gone stays for good.
    if (complete && next->Deciding && next->End == TEnd::Commit)
      complete = DropDecision(next->Deciding, next->GlobalId);
    if (complete) {
      lock.lock();
      fJobs.erase(std::find(fJobs.begin(), fJobs.end(), next));
      last = std::none_of(fJobs.begin(), fJobs.end(),
                          [&](const std::shared_ptr<TJob>& j) { return j->GlobalId == next->GlobalId; });
      lock.unlock();
    }
    if (last) {
      try {
        Forget(next->GlobalId);
      } catch (const std::exception& e) {
        Log()->LogError("TransactionDecisions: the record of transaction " + next->GlobalId + " stays", e.what());
      }
    }
    lock.lock();
    if (!complete) {
      next->Due = std::chrono::steady_clock::now() + std::chrono::milliseconds(next->Wait);
      next->Wait = std::min(next->Wait * 2, kLongestWait);
    }
    next->Running = false;
    --fBusy;
    fWake.notify_all();
  }
}

bool TTransactionDecisions::WaitIdle(uint32_t milliseconds) {
  std::unique_lock<std::mutex> lock(fJobsLock);
  return fWake.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return fJobs.empty() && fBusy == 0; });
}

int32_t TTransactionDecisions::Unfinished() {
  std::lock_guard<std::mutex> lock(fJobsLock);
  int32_t n = 0;
  for (const std::shared_ptr<TJob>& job : fJobs)
    for (const TJob::TParticipant& p : job->Participants) n += p.Done ? 0 : 1;
  return n;
}

// ---- recovery ---------------------------------------------------------------------------------------

std::vector<std::string> TTransactionDecisions::Recover(const std::vector<TRef<IStorage>>& storages,
                                                        const std::string& prefix) {
  const std::vector<TTransactionDecision> pending = Pending();
  auto byName = [&](const std::string& name) -> TRef<IStorage> {
    for (const TRef<IStorage>& s : storages)
      if (SameText(s->GetName(), name)) return s;
    return nullptr;
  };

  // What each reachable database holds prepared under the prefix, and under the ids of the
  // records of another prefix (an earlier version's: a record is this node's in any case);
  // storages sharing one data storage are asked once.
  std::vector<std::string> starts{prefix};
  for (const TTransactionDecision& d : pending)
    if (!d.GlobalId.starts_with(prefix)) starts.push_back(d.GlobalId + "_");
  std::vector<std::string> order;
  std::map<std::string, std::vector<TTransactionParticipant>> prepared;  // by global id
  std::set<IDataStorage*> asked;
  std::vector<TRef<IStorage>> reachable;
  std::vector<std::string> unreachable;
  auto isUnreachable = [&](const std::string& name) {
    return std::any_of(unreachable.begin(), unreachable.end(), [&](const std::string& n) { return SameText(n, name); });
  };
  for (const TRef<IStorage>& storage : storages) {
    TRef<IServerDataStorage> data = Supports<IServerDataStorage>(storage->GetDataStorage());
    if (!data || !data->Loaded()) {
      unreachable.push_back(storage->GetName());
      continue;
    }
    if (!asked.insert(data.get()).second) continue;
    try {
      for (size_t k = 0; k < starts.size(); ++k)
        for (const std::string& participant : data->AcquireTransaction(nullptr)->PreparedTransactions(starts[k])) {
          const std::string id = GlobalIdOf(participant);
          if (k > 0 && id + "_" != starts[k]) continue;
          if (!prepared.count(id)) order.push_back(id);
          prepared[id].push_back({storage, participant});
        }
      reachable.push_back(storage);
    } catch (const std::exception& e) {
      unreachable.push_back(storage->GetName());
      Log()->LogError("TransactionDecisions: the prepared transactions of storage " + storage->GetName() +
                          " cannot be read; they are decided at the next start",
                      e.what());
    }
  }

  std::vector<std::string> ended;
  for (const std::string& id : order) {
    const std::vector<TTransactionParticipant>& participants = prepared[id];
    std::vector<TRef<IStorage>> where;
    for (const TTransactionParticipant& p : participants) where.push_back(p.Storage);
    auto record =
        std::find_if(pending.begin(), pending.end(), [&](const TTransactionDecision& d) { return d.GlobalId == id; });
    TEnd end = record == pending.end() ? TEnd::Rollback : TEnd::Commit;
    TRef<IStorage> deciding;
    if (record != pending.end() && !record->DecidingStorage.empty()) {
      deciding = byName(record->DecidingStorage);
      try {
        if (!deciding) Fail("The storage " + record->DecidingStorage + " is not registered");
        end = DecidedCommit(deciding, id) ? TEnd::Commit : TEnd::Rollback;
      } catch (const std::exception& e) {
        Log()->LogError("TransactionDecisions: the outcome of transaction " + id + " on storages " + Names(where) +
                            " waits for storage " + record->DecidingStorage,
                        e.what());
        if (deciding) Finish(id, participants, TEnd::Rollback, deciding);
        continue;
      }
    }
    std::vector<TTransactionParticipant> failed;
    std::vector<TRef<IStorage>> failedStorages;
    for (const TTransactionParticipant& p : participants) {
      try {
        End(p.Storage, p.Id, end);
      } catch (const std::exception& e) {
        failed.push_back(p);
        if (end == TEnd::Commit && IsPrepared(p.Storage, p.Id) != 1) failed.back().MayBeCommitted = true;
        failedStorages.push_back(p.Storage);
        Log()->LogError("TransactionDecisions: transaction " + id + " could not be " + Verb(end) + " on storage " +
                            p.Storage->GetName() + "; it is tried again",
                        e.what());
      }
    }
    Log()->LogOperation("Transaction " + id + " " + Verb(end) + " on storages " + Names(where) +
                        (failed.empty() ? "" : " (unfinished on " + Names(failedStorages) + ")"));
    if (!failed.empty()) {
      Finish(id, failed, end, deciding && end == TEnd::Commit ? deciding : nullptr, true);
      continue;
    }
    ended.push_back(id);
    // The row goes before the record, in the background when it cannot go now.
    if (deciding && end == TEnd::Commit && !DropDecision(deciding, id)) Finish(id, {}, TEnd::Commit, deciding, true);
  }

  // A record none of whose participants holds anything prepared any more is over, unless a
  // participant could not be asked.
  for (const TTransactionDecision& d : pending) {
    if (prepared.count(d.GlobalId) && std::find(ended.begin(), ended.end(), d.GlobalId) == ended.end()) continue;
    bool open = false;
    for (const std::string& name : d.Storages) open = open || isUnreachable(name) || !byName(name);
    if (open) {
      Log()->LogOperation("Transaction " + d.GlobalId + " keeps its decision: not every one of its storages (" + [&] {
        std::string text;
        for (const std::string& n : d.Storages) text += (text.empty() ? "" : ", ") + n;
        return text;
      }() + ") could be asked");
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(fJobsLock);
      if (std::any_of(fJobs.begin(), fJobs.end(),
                      [&](const std::shared_ptr<TJob>& j) { return j->GlobalId == d.GlobalId; }))
        continue;
    }
    // A deciding storage's row of an id that is over goes with the record, and the record stays
    // while the row does.
    if (!d.DecidingStorage.empty() && !prepared.count(d.GlobalId))
      if (TRef<IStorage> deciding = byName(d.DecidingStorage); deciding && !DropDecision(deciding, d.GlobalId)) {
        Finish(d.GlobalId, {}, TEnd::Commit, deciding, true);
        continue;
      }
    Forget(d.GlobalId);
  }

  // The rows of the node's transactions that no record needs any more (a drop that failed before
  // its record was forgotten): at a start none of them is in flight.
  std::set<std::string> kept;
  for (const TTransactionDecision& d : Pending()) kept.insert(d.GlobalId);
  {
    std::lock_guard<std::mutex> lock(fJobsLock);
    for (const std::shared_ptr<TJob>& j : fJobs) kept.insert(j->GlobalId);
  }
  for (const TRef<IStorage>& storage : reachable) {
    std::vector<std::string> over;
    try {
      // A read alone: a run would wait for the write lock of a SQLite database that a transaction
      // of another node holds.
      TRef<IData> rows =
          Acquire(storage)->ExecuteRead(std::string("select GID from ") + kDecisionTable, nullptr, nullptr);
      for (int32_t i = 0; rows && i < rows->GetRecordsCount(); ++i) {
        const std::string id = VarToStr(rows->GetValue(i, 0));
        if (id.starts_with(prefix) && !kept.count(id)) over.push_back(id);
      }
    } catch (const std::exception&) {
      // No decision table there: nothing to remove.
      continue;
    }
    for (const std::string& id : over)
      if (DropDecision(storage, id))
        Log()->LogOperation("Transaction " + id + " is over; its decision left in " + kDecisionTable + " of " +
                            storage->GetName() + " is removed");
  }

  // A start leaves the file with what is still pending alone.
  std::lock_guard<std::mutex> lock(fLock);
  Compact();
  return ended;
}

void RecoverTransactions(IksServer& server) {
  TRef<IServerStorages> registry = server.GetStorages();
  if (!registry) return;
  TTransactionDecisions::Current()->Recover(registry->ToArray(), GlobalIdPrefix(server));
}

// ---- the claim of the node's identifier -------------------------------------------------------------

namespace {

int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TRef<IParameters> HolderParameters(const std::string& id, const std::string& host, const std::string& folder,
                                   int64_t pid) {
  TRef<IParameters> params(MakeRef<TParameters>());
  params->Add("ID", Variant(id));
  params->Add("HOST", Variant(host));
  params->Add("FOLDER", Variant(folder));
  params->Add("PID", Variant(pid));
  return params;
}

[[noreturn]] void FailClaim(const std::string& message) {
  throw EServerError("TNodeClaim", "Claim", 0, esError, message);
}

}  // namespace

TNodeClaim::TNodeClaim(TRef<IStorage> storage, std::string nodeId, std::string folder)
    : fStorage(std::move(storage)),
      fNodeId(std::move(nodeId)),
      fHost(GetLocalComputerName()),
      fFolder(std::move(folder)),
      fPid(static_cast<int64_t>(::getpid())) {
  const std::string what = "The node identifier " + fNodeId + " cannot be claimed in the system database";
  TRef<IDataDriverTransaction> tx;
  try {
    const std::string create = std::string("create table if not exists ") + kNodeTable +
                               " (ID varchar(64) not null primary key, HOST varchar(255) not null, FOLDER "
                               "varchar(1024) not null, PID bigint not null, SEEN bigint not null)";
    try {
      Acquire(fStorage)->ExecuteSQL(create, nullptr);
    } catch (const std::exception&) {
      // Two first starts at once: one of them made it meanwhile.
      Acquire(fStorage)->ExecuteSQL(create, nullptr);
    }
    tx = Acquire(fStorage);
    tx->Start();
  } catch (const std::exception& e) {
    FailClaim(what + ": " + e.what());
  }
  TRef<IParameters> params = HolderParameters(fNodeId, fHost, fFolder, fPid);
  std::string refusal;
  try {
    TRef<IData> rows =
        tx->ExecuteSQL(std::string("select HOST, FOLDER, PID, SEEN from ") + kNodeTable + " where ID = :ID", params);
    if (rows && rows->GetRecordsCount() > 0) {
      const std::string host = VarToStr(rows->GetValue(0, 0)), heldIn = VarToStr(rows->GetValue(0, 1));
      const int64_t pid = VarToInt64(rows->GetValue(0, 2)), seen = VarToInt64(rows->GetValue(0, 3));
      const int64_t ago = NowMilliseconds() - seen;
      // This host's folder: an earlier process of this very node, which holds the folder no more.
      if (!(host == fHost && heldIn == fFolder) && seen > 0 && ago < kAlive)
        refusal = "The node identifier " + fNodeId + " is held by a running node (process " + std::to_string(pid) +
                  " on " + host + ", decisions folder " + heldIn + ", seen " +
                  std::to_string(std::max<int64_t>(ago, 0) / 1000) +
                  " s ago): each node needs a data folder of its own, and a copied folder carries the identifier of "
                  "its node; this node does not start.";
    }
    if (refusal.empty()) {
      tx->ExecuteSQL(std::string("delete from ") + kNodeTable + " where ID = :ID", params);
      params->Add("SEEN", Variant(NowMilliseconds()));
      tx->ExecuteSQL(std::string("insert into ") + kNodeTable +
                         " (ID, HOST, FOLDER, PID, SEEN) values (:ID, :HOST, :FOLDER, :PID, :SEEN)",
                     params);
      tx->Commit();
    } else {
      tx->Rollback();
    }
  } catch (const std::exception& e) {
    try {
      tx->Rollback();
    } catch (...) {
    }
    FailClaim(what + ": " + e.what());
  }
  if (!refusal.empty()) FailClaim(refusal);
  fBeat = std::thread([this] { Run(); });
}

TNodeClaim::~TNodeClaim() {
  {
    std::lock_guard<std::mutex> lock(fLock);
    fStopping = true;
  }
  fWake.notify_all();
  if (fBeat.joinable()) fBeat.join();
  try {
    Acquire(fStorage)->ExecuteSQL(
        std::string("update ") + kNodeTable +
            " set SEEN = 0 where ID = :ID and HOST = :HOST and FOLDER = :FOLDER and PID = :PID",
        HolderParameters(fNodeId, fHost, fFolder, fPid));
  } catch (const std::exception& e) {
    // Free once it is no longer seen.
    Log()->LogError("TransactionDecisions: the node identifier " + fNodeId + " stays marked as held for a while",
                    e.what());
  } catch (...) {
  }
}

void TNodeClaim::Beat() {
  TRef<IParameters> params = HolderParameters(fNodeId, fHost, fFolder, fPid);
  params->Add("SEEN", Variant(NowMilliseconds()));
  try {
    Acquire(fStorage)->ExecuteSQL(std::string("update ") + kNodeTable +
                                      " set SEEN = :SEEN where ID = :ID and HOST = :HOST and FOLDER = :FOLDER and "
                                      "PID = :PID",
                                  params);
    if (std::exchange(fFailing, false))
      Log()->LogOperation("TransactionDecisions: the node identifier " + fNodeId + " is renewed again");
  } catch (const std::exception& e) {
    // Said once per outage, not at every beat.
    if (!std::exchange(fFailing, true))
      Log()->LogError("TransactionDecisions: the node identifier " + fNodeId +
                          " cannot be renewed in the system database; tried again every " +
                          std::to_string(kBeat / 1000) + " s",
                      e.what());
  }
}

void TNodeClaim::Run() {
  SetThreadName("Node Claim");
  std::unique_lock<std::mutex> lock(fLock);
  while (!fWake.wait_for(lock, std::chrono::milliseconds(kBeat), [&] { return fStopping; })) {
    lock.unlock();
    Beat();
    lock.lock();
  }
}

std::unique_ptr<TNodeClaim> ClaimNodeIdentity(IksServer& server) {
  TRef<IStorage> system = server.GetSystemStorage();
  if (!system) FailClaim("The node identifier cannot be claimed: the node has no system storage");
  const std::shared_ptr<TTransactionDecisions> decisions = TTransactionDecisions::Current();
  return std::make_unique<TNodeClaim>(system, decisions->NodeId(), decisions->Folder());
}

}  // namespace kestrova
