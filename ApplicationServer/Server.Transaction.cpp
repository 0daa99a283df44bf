// Server.Transaction.cpp - the server transaction: its nesting, the storages it joins, the
// per-storage work on the task pool, the merging of results, and the commit across storages.
#include "Server.Transaction.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>

#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Random.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Tasks.h"
#include "Server.Storage.DataStorage.h"

namespace kestrova {

namespace {

constexpr const char* kClass = "TServerTransaction";

// The identifiers of the process's runs: the first run gets 2.
std::atomic<int64_t> gID{1};
std::atomic<uint32_t> gUseWait{15000};

std::mutex gHookLock;
TServerTransaction::TCommitHook gHook;

void Hook(const char* point, int32_t index) {
  TServerTransaction::TCommitHook hook;
  {
    std::lock_guard<std::mutex> lock(gHookLock);
    hook = gHook;
  }
  if (hook) hook(point, index);
}

// The part of the global ids drawn once per run of the process: the counter starts again at every
// start, the global ids never repeat.
const std::string& StartPart() {
  static const std::string part = [] {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(GenerateSecretID64()));
    return std::string(hex);
  }();
  return part;
}

std::string ErrorText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown exception";
  }
}

std::string Names(const std::vector<TRef<IStorage>>& storages) {
  std::string text;
  for (const TRef<IStorage>& s : storages) text += (text.empty() ? "" : ", ") + s->GetName();
  return text;
}

// A copy of a parameter list for one storage's piece of work: the pieces run at once, and a
// procedure writes its outputs into its list.
TRef<IParameters> CopyOf(const TRef<IParameters>& params) {
  if (!params) return nullptr;
  TRef<TParameters> copy = MakeRef<TParameters>();
  copy->Append(params);
  return TRef<IParameters>(copy.get());
}

}  // namespace

// ---- the query and the schema -------------------------------------------------------------------

TServerTransaction::TQuery::TQuery(const TRef<TServerTransaction>& transaction, const TRef<ISession>& session,
                                   const std::vector<TRef<IStorage>>& storages, const std::string& table,
                                   const std::string& alias, bool checkSecurity)
    : kestrova::TQuery(session, storages, table, alias, checkSecurity), fTransaction(transaction) {}

TServerTransaction::TQuery::TQuery(const TRef<TServerTransaction>& transaction, const TRef<ISession>& session,
                                   const std::vector<TRef<IStorage>>& storages, const TRef<IDataClass>& dataClass,
                                   const std::string& alias, bool checkSecurity)
    : kestrova::TQuery(session, storages, dataClass, alias, checkSecurity), fTransaction(transaction) {}

TServerTransaction::TQuery::~TQuery() = default;

TSQLs TServerTransaction::TQuery::ReadSQLs() {
  const std::vector<TRef<IStorage>> storages = Storages();
  KS_ASSERT(!storages.empty(), "Cannot read SQLs from a data class without any storage.");
  return fTransaction->ReadSQLs(storages.front(), TRef<IQueryReader>(this), true);
}

TRef<IData> TServerTransaction::TQuery::ReadData() {
  return fTransaction->ReadData(Storages(), TRef<IQueryReader>(this));
}

std::vector<TRef<IData>> TServerTransaction::TQuery::ReadDataMany() {
  return fTransaction->ReadManyData(Storages(), TRef<IQueryReader>(this));
}

void TServerTransaction::TQuery::UpdateData() { fTransaction->UpdateData(Storages(), TRef<IQueryReader>(this)); }
void TServerTransaction::TQuery::InsertData() { fTransaction->InsertData(Storages(), TRef<IQueryReader>(this)); }
void TServerTransaction::TQuery::DeleteData() { fTransaction->DeleteData(Storages(), TRef<IQueryReader>(this)); }

bool TServerTransaction::TQuery::Exists() {
  Limit(1);
  const std::vector<TRef<IData>> results = Select(std::vector<std::string>{"*"});
  return !results.empty() && results.front() && results.front()->GetRecordsCount() > 0;
}

TServerTransaction::TSchema::TSchema(const TRef<TServerTransaction>& transaction, const TRef<ISession>& session,
                                     const TRef<IStorage>& storage, const TRef<IDataClass>& dataClass)
    : kestrova::TSchema(session, storage, dataClass), fTransaction(transaction) {}

TServerTransaction::TSchema::~TSchema() = default;

void TServerTransaction::TSchema::Read() { fTransaction->SchemaRead(Storage(), TRef<ISchema>(this)); }

void TServerTransaction::TSchema::Write() {
  const TRef<ISchemaReader> self(this);
  fTransaction->SchemaDrop(Storage(), self);
  fTransaction->SchemaDelete(Storage(), self);
  fTransaction->SchemaCreate(Storage(), self);
  fTransaction->SchemaAlter(Storage(), self);
}

std::string TServerTransaction::TSchema::DDL() { return fTransaction->SchemaDDL(Storage(), TRef<ISchemaReader>(this)); }

// ---- life -----------------------------------------------------------------------------------------

TServerTransaction::TServerTransaction(const TRef<IksServer>& server, const TRef<IServerSession>& session,
                                       const TRef<ILog>& log)
    : fServer(server), fSession(session), fLog(log) {}

TServerTransaction::~TServerTransaction() = default;

void TServerTransaction::Fail(const char* method, const std::string& message) const {
  throw EServerError(kClass, method, 0, esError, message);
}

TServerTransaction::TUse::TUse(TServerTransaction& transaction) : fTransaction(transaction) { fTransaction.Enter(); }
TServerTransaction::TUse::~TUse() { fTransaction.Leave(); }

void TServerTransaction::Enter() {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(fUseLock);
  if (fUseDepth > 0 && fUser == me) {
    ++fUseDepth;
    return;
  }
  if (!fUseFree.wait_for(lock, std::chrono::milliseconds(UseWait()), [&] { return fUseDepth == 0; }))
    Fail("ServerTransaction.Use", "Transaction " + Name() + " is in use by another request");
  fUser = me;
  fUseDepth = 1;
}

void TServerTransaction::Leave() noexcept {
  std::lock_guard<std::mutex> lock(fUseLock);
  if (--fUseDepth > 0) return;
  fUser = std::thread::id();
  fUseFree.notify_one();
}

uint32_t TServerTransaction::UseWait() { return gUseWait.load(); }
void TServerTransaction::SetUseWait(uint32_t milliseconds) { gUseWait.store(milliseconds); }

void TServerTransaction::SetCommitHook(TCommitHook hook) {
  std::lock_guard<std::mutex> lock(gHookLock);
  gHook = std::move(hook);
}

// ---- nesting ----------------------------------------------------------------------------------------

void TServerTransaction::Start() {
  TUse use(*this);
  if (fLevel.load() == 0) {
    fID.store(++gID);
    fRollbackOnly = false;
    if (!fAutoStartTransaction && fSession)
      if (TRef<ITransactions> list = fSession->Transactions()) list->Append(TRef<ITransaction>(this));
  }
  fLevel.fetch_add(1);
}

void TServerTransaction::Commit() {
  TUse use(*this);
  if (fLevel.load() == 0) Fail("ServerTransaction.Commit", "Transaction " + Name() + " is not started");
  if (fLevel.load() > 1) {
    fLevel.fetch_sub(1);
    return;
  }
  std::vector<std::function<void()>> after;
  // Taken first: the commit across storages ends the run itself. A commit that fails drops it.
  after.swap(fAfterCommit);
  try {
    RunCommit();
  } catch (...) {
    EndRun();
    throw;
  }
  EndRun();
  RunAfterCommit(std::move(after));
}

void TServerTransaction::AfterCommit(std::function<void()> work) {
  TUse use(*this);
  if (fLevel.load() == 0) Fail("ServerTransaction.AfterCommit", "Transaction " + Name() + " is not started");
  fAfterCommit.push_back(std::move(work));
}

void TServerTransaction::RunAfterCommit(std::vector<std::function<void()>> work) noexcept {
  for (const std::function<void()>& each : work) {
    try {
      each();
    } catch (const std::exception& e) {
      Log()->LogError("ServerTransaction: work after the commit of transaction " + Name() + " failed", e.what());
    } catch (...) {
    }
  }
}

void TServerTransaction::Rollback() {
  TUse use(*this);
  if (fLevel.load() == 0) return;
  if (fLevel.load() > 1) {
    // The caller of the inner level gave its work up: the outer end may not keep it.
    fLevel.fetch_sub(1);
    fRollbackOnly = true;
    return;
  }
  try {
    SmartParalelFor(fStorageTransactions, [](int32_t, const TRef<IDataDriverTransaction>& t) { t->Rollback(); });
  } catch (...) {
    EndRun();
    throw;
  }
  EndRun();
}

void TServerTransaction::EndRun() {
  if (fLevel.load() == 0 && fStorageTransactions.GetCount() == 0) {
    fAutoStartTransaction = false;
    return;
  }
  // The session's list may hold the last reference.
  TRef<TServerTransaction> self(this);
  // Driver transactions that did not end go back to their pools unfinished; what is prepared
  // stays for the decisions.
  fStorageTransactions.Clear();
  fStoragesInTransaction.Clear();
  fAfterCommit.clear();
  fLevel.store(0);
  if (!fAutoStartTransaction && fSession)
    if (TRef<ITransactions> list = fSession->Transactions()) list->Remove(TRef<ITransaction>(this));
  // An implicit run ends here: a later Start begins an explicit one, whose statements must not
  // commit it as they commit an implicit run.
  fAutoStartTransaction = false;
}

void TServerTransaction::RollbackAll(const std::string& globalId) noexcept {
  const std::vector<TRef<IDataDriverTransaction>> transactions = fStorageTransactions.ToArray();
  const std::vector<TRef<IStorage>> storages = fStoragesInTransaction.ToArray();
  std::vector<char> failed(transactions.size(), 0), preparable(transactions.size(), 0);
  for (size_t j = 0; j < transactions.size(); ++j) preparable[j] = transactions[j]->CanPrepare();
  try {
    SmartParalelFor(transactions, [&](int32_t j, const TRef<IDataDriverTransaction>& t) {
      try {
        t->Rollback();
      } catch (...) {
        failed[static_cast<size_t>(j)] = 1;
        throw;
      }
    });
  } catch (const std::exception& e) {
    Log()->LogError("ServerTransaction: transaction " + Name() + " did not roll back on every storage", e.what());
  } catch (...) {
  }
  if (globalId.empty()) return;
  std::vector<TTransactionParticipant> left;
  for (size_t j = 0; j < failed.size(); ++j)
    if (failed[j] && preparable[j]) left.push_back({storages[j], ParticipantId(globalId, j)});
  try {
    if (!left.empty()) TTransactionDecisions::Current()->Finish(globalId, left, TTransactionDecisions::TEnd::Rollback);
  } catch (const std::exception& e) {
    Log()->LogError("ServerTransaction: transaction " + globalId + " stays prepared until the next start", e.what());
  }
}

// ---- the commit ---------------------------------------------------------------------------------------

void TServerTransaction::RunCommit() {
  const std::vector<TRef<IDataDriverTransaction>> transactions = fStorageTransactions.ToArray();
  if (fRollbackOnly) {
    RollbackAll("");
    Fail("ServerTransaction.Commit",
         "Transaction " + Name() + " was rolled back: an inner Rollback marked it rollback-only");
  }
  // One storage: its commit is the whole commit, without a prepare or a record.
  if (transactions.size() == 1) transactions.front()->Commit();
  if (transactions.size() >= 2) CommitAcross();
}

void TServerTransaction::CommitAcross() {
  const std::vector<TRef<IDataDriverTransaction>> transactions = fStorageTransactions.ToArray();
  const std::vector<TRef<IStorage>> storages = fStoragesInTransaction.ToArray();
  std::vector<int32_t> preparing;  // indexes of the storages that prepare
  std::vector<TRef<IStorage>> single;
  int32_t deciding = -1;  // the one that commits without a prepare, if any
  for (size_t i = 0; i < transactions.size(); ++i) {
    if (transactions[i]->CanPrepare()) {
      preparing.push_back(static_cast<int32_t>(i));
    } else {
      single.push_back(storages[i]);
      deciding = static_cast<int32_t>(i);
    }
  }
  if (single.size() > 1) {
    RollbackAll("");
    Fail("ServerTransaction.Commit", "Transaction " + Name() + " cannot commit: the storages " + Names(single) +
                                         " cannot prepare, and only one storage of a transaction may commit "
                                         "without a prepare");
  }
  std::vector<std::string> names;
  for (const TRef<IStorage>& s : storages) names.push_back(s->GetName());
  std::vector<TRef<IDataDriverTransaction>> prepared;
  std::vector<TRef<IStorage>> preparedStorages;
  for (int32_t i : preparing) {
    prepared.push_back(transactions[static_cast<size_t>(i)]);
    preparedStorages.push_back(storages[static_cast<size_t>(i)]);
  }
  const std::string id = GlobalIdPrefix(*fServer) + StartPart() + "_" + std::to_string(fID.load());
  fGlobalId = id;
  const std::shared_ptr<TTransactionDecisions> decisions = TTransactionDecisions::Current();

  // Phase 1, and the decision: a failure up to here rolls every storage back.
  bool recorded = false, created = false;
  try {
    SmartParalelFor(prepared, [&](int32_t k, const TRef<IDataDriverTransaction>& t) {
      const int32_t index = preparing[static_cast<size_t>(k)];
      t->TryCommit(ParticipantId(id, static_cast<size_t>(index)));
      Hook("prepare", index);
    });
    Hook("decide", -1);
    if (deciding < 0) {
      decisions->RecordCommit(id, names);
    } else {
      created = TTransactionDecisions::PrepareDecidingStorage(storages[static_cast<size_t>(deciding)],
                                                             *transactions[static_cast<size_t>(deciding)]);
      decisions->RecordDecidingStorage(id, names[static_cast<size_t>(deciding)], names);
      recorded = true;
      Hook("deciding", -1);
    }
  } catch (...) {
    RollbackAll(id);
    // Nothing committed: the record of a deciding storage decides nothing any more.
    if (recorded) decisions->Forget(id);
    throw;
  }

  // A storage that cannot prepare decides by its own commit, which writes the id.
  if (deciding >= 0) {
    const TRef<IStorage> decider = storages[static_cast<size_t>(deciding)];
    const TRef<IDataDriverTransaction> t = transactions[static_cast<size_t>(deciding)];
    std::exception_ptr failure;
    try {
      TRef<IParameters> params(MakeRef<TParameters>());
      params->Add("GID", Variant(id));
      t->ExecuteSQL(std::string("insert into ") + kDecisionTable + " (GID) values (:GID)", params);
      t->Commit();
      if (created) TTransactionDecisions::NoteDecidingStorage(decider);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // The commit may have happened all the same: the table tells.
      int committed = -1;
      try {
        committed = TTransactionDecisions::Committed(decider, id) ? 1 : 0;
      } catch (...) {
      }
      if (committed == 0) {
        RollbackAll(id);
        decisions->Forget(id);
        std::rethrow_exception(failure);
      }
      if (committed < 0) {
        std::vector<TTransactionParticipant> participants;
        for (int32_t i : preparing)
          participants.push_back({storages[static_cast<size_t>(i)], ParticipantId(id, static_cast<size_t>(i))});
        EndRun();
        decisions->Finish(id, participants, TTransactionDecisions::TEnd::Rollback, decider);
        Fail("ServerTransaction.Commit", "Transaction " + Name() + " may have committed on " + decider->GetName() +
                                             ", which cannot tell now; the storages " + Names(preparedStorages) +
                                             " follow it as soon as it can: " + ErrorText(failure));
      }
    }
  }

  // Decided: whatever fails from here on is committed later, never rolled back.
  std::vector<std::string> errors(prepared.size());
  std::string hookError;
  try {
    Hook("decided", -1);
    SmartParalelFor(prepared, [&](int32_t k, const TRef<IDataDriverTransaction>& t) {
      try {
        t->Commit();
      } catch (const std::exception& e) {
        errors[static_cast<size_t>(k)] = e.what();
        return;
      }
      Hook("commit", preparing[static_cast<size_t>(k)]);
    });
  } catch (const std::exception& e) {
    hookError = e.what();
  }
  std::vector<TRef<IStorage>> unfinished, lost, committed;
  std::vector<TTransactionParticipant> participants;
  std::string messages, lostMessages;
  if (deciding >= 0) committed.push_back(storages[static_cast<size_t>(deciding)]);
  for (size_t k = 0; k < prepared.size(); ++k) {
    // A participant that never got to its phase 2 is still open: it ends as the others.
    const bool open = prepared[k]->InTransaction();
    if (errors[k].empty() && !open) {
      committed.push_back(preparedStorages[k]);
      continue;
    }
    TTransactionParticipant participant{preparedStorages[k], ParticipantId(id, static_cast<size_t>(preparing[k]))};
    if (!errors[k].empty()) {
      // A phase 2 that failed because nothing is prepared under the id any more (ended outside
      // this node) cannot be carried out later: that storage failed to commit.
      const int held = TTransactionDecisions::IsPrepared(participant.Storage, participant.Id);
      if (held == 0) {
        lost.push_back(preparedStorages[k]);
        lostMessages += preparedStorages[k]->GetName() + ": " + errors[k] + "\r\n";
        continue;
      }
      participant.MayBeCommitted = held < 0;
    }
    unfinished.push_back(preparedStorages[k]);
    participants.push_back(participant);
    messages += preparedStorages[k]->GetName() + ": " + (errors[k].empty() ? hookError : errors[k]) + "\r\n";
  }
  // Released first, so that nothing of theirs holds a lock the background waits for.
  EndRun();
  if (unfinished.empty() && lost.empty() && hookError.empty() && deciding < 0) {
    decisions->Forget(id);
    return;
  }
  decisions->Finish(id, participants, TTransactionDecisions::TEnd::Commit,
                    deciding >= 0 ? storages[static_cast<size_t>(deciding)] : nullptr, true);
  if (!lost.empty())
    Fail("ServerTransaction.Commit",
         "Transaction " + Name() + " failed to commit on " + Names(lost) +
             ": nothing is prepared under its id there any more, so its changes there are lost; it is committed on " +
             (committed.empty() ? std::string("no storage") : Names(committed)) +
             (unfinished.empty() ? std::string()
                                 : ", and its commit on " + Names(unfinished) + " is carried out later") +
             ":\r\n" + lostMessages + messages);
  if (!unfinished.empty())
    Fail("ServerTransaction.Commit", "Transaction " + Name() + " is committed; its commit is not finished on " +
                                         Names(unfinished) + " and is carried out later:\r\n" + messages);
  if (!hookError.empty()) throw Exception(hookError);
}

// ---- the storages ------------------------------------------------------------------------------------

TRef<IDataDriverTransaction> TServerTransaction::Acquire(const TRef<IStorage>& storage) {
  TRef<IServerDataStorage> data = Supports<IServerDataStorage>(storage->GetDataStorage());
  if (!data && fServer) {
    // A storage of the client's own: the server's storage of that name does the work.
    if (TRef<IServerStorages> registry = fServer->GetStorages())
      if (TRef<IStorage> own = registry->GetByName(storage->GetName()))
        data = Supports<IServerDataStorage>(own->GetDataStorage());
  }
  if (!data)
    Fail("ServerTransaction.TransactionAutoStart",
         "The storage " + storage->GetName() + " has no data storage on this node");
  // A request that may not wait (answered on an I/O thread) takes what was reserved for it.
  if (TReservedInstances* reserved = TReservedInstances::Current()) return reserved->Take(data, fLog);
  return data->AcquireTransaction(fLog);
}

void TServerTransaction::TransactionAutoStart(const std::vector<TRef<IStorage>>& storages) {
  // A run may wait for the database's write lock: never in a request that may not wait.
  if (TReservedInstances::Current())
    Fail("ServerTransaction.TransactionAutoStart", "A request answered without waiting cannot write");
  TUse use(*this);
  const bool implicit = !InTransaction();
  if (implicit) {
    fAutoStartTransaction = true;
    Start();
  }
  try {
    // The first storage of a run that joins alone starts plain: a run that ends on it commits
    // without a prepare (and the database records nothing for one), and one that others join later
    // commits across with it as the storage that decides by its own commit. Storages that join with
    // others at once, or later, start distributed: they may have to prepare. Only one storage of a
    // run can commit without a prepare: while the process has a storage loaded that cannot prepare,
    // which may join later, the first one starts distributed too.
    const int32_t before = fStoragesInTransaction.GetCount();
    const bool firstPlain = before == 0 && storages.size() == 1 && !AnyDataStorageCannotPrepare();
    for (const TRef<IStorage>& storage : storages) {
      const int32_t index = fStoragesInTransaction.IndexOf(storage);
      TRef<IDataDriverTransaction> t;
      if (index < 0) {
        t = Acquire(storage);
        fStorageTransactions.Add(t);
        try {
          fStoragesInTransaction.Add(storage);
        } catch (...) {
          fStorageTransactions.Delete(fStorageTransactions.GetCount() - 1);
          throw;
        }
      } else {
        t = fStorageTransactions.Get(index);
      }
      if (t->InTransaction()) continue;
      if (firstPlain) {
        t->Start();
        continue;
      }
      t->StartDistributed();
      if (index < 0 && before > 0 && !t->CanPrepare()) RefuseSecondUnprepared(storage, before);
    }
  } catch (...) {
    // What an implicit start began on the storages before gives its instances back at once.
    if (implicit) {
      try {
        TransactionAutoRollback();
      } catch (...) {
      }
    }
    throw;
  }
}

void TServerTransaction::RefuseSecondUnprepared(const TRef<IStorage>& storage, int32_t before) {
  std::string other;
  for (int32_t j = 0; j < before && other.empty(); ++j)
    if (!fStorageTransactions.Get(j)->CanPrepare()) other = fStoragesInTransaction.Get(j)->GetName();
  if (other.empty()) return;
  // It leaves before anything reached it: the run goes on with the storages it had.
  const int32_t last = fStorageTransactions.GetCount() - 1;
  const TRef<IDataDriverTransaction> t = fStorageTransactions.Get(last);
  fStorageTransactions.Delete(last);
  fStoragesInTransaction.Delete(last);
  try {
    t->Rollback();
  } catch (...) {
  }
  Fail("ServerTransaction.TransactionAutoStart",
       "Transaction " + Name() + " cannot take the storage " + storage->GetName() +
           ": it cannot prepare, and the storage " + other +
           ", which joined before, commits without a prepare; only one storage of a transaction may commit without "
           "a prepare");
}

void TServerTransaction::TransactionAutoCommit() {
  if (fAutoStartTransaction) Commit();
}

void TServerTransaction::TransactionAutoRollback() {
  if (fAutoStartTransaction) Rollback();
}

std::vector<TRef<IDataDriverTransaction>> TServerTransaction::GetStorageTransactions(
    const std::vector<TRef<IStorage>>& storages) {
  std::vector<TRef<IDataDriverTransaction>> result;
  result.reserve(storages.size());
  for (const TRef<IStorage>& storage : storages) {
    const int32_t index = fStoragesInTransaction.IndexOf(storage);
    if (index < 0)
      Fail("ServerTransaction.GetStorageTransactions",
           "The storage " + storage->GetName() + " is not in transaction " + Name());
    result.push_back(fStorageTransactions.Get(index));
  }
  return result;
}

// ---- the per-storage work ----------------------------------------------------------------------------

void TServerTransaction::SmartParalelFor(
    const TInterfaceList<IDataDriverTransaction>& transactions,
    const std::function<void(int32_t, const TRef<IDataDriverTransaction>&)>& procedure) {
  SmartParalelFor(transactions.ToArray(), procedure);
}

void TServerTransaction::SmartParalelFor(
    const std::vector<TRef<IDataDriverTransaction>>& transactions,
    const std::function<void(int32_t, const TRef<IDataDriverTransaction>&)>& procedure) {
  const int32_t n = static_cast<int32_t>(transactions.size());
  if (n == 0) return;
  if (n == 1) {
    procedure(0, transactions.front());
    return;
  }
  // The calling thread takes pieces too, so that it never waits for a piece nobody started: a
  // pool whose threads all wait here would otherwise stand still.
  struct TLoop {
    std::mutex Lock;
    std::condition_variable Done;
    int32_t Next = 0, Finished = 0;
    bool Failed = false;
    std::vector<std::string> Messages;
  };
  auto loop = std::make_shared<TLoop>();
  loop->Messages.resize(static_cast<size_t>(n));
  const auto* items = &transactions;
  const auto* work = &procedure;
  auto take = [loop, items, work, n] {
    for (;;) {
      int32_t i;
      {
        std::lock_guard<std::mutex> lock(loop->Lock);
        if (loop->Next >= n) return;
        i = loop->Next++;
      }
      std::string message;
      bool failed = false;
      try {
        (*work)(i, (*items)[static_cast<size_t>(i)]);
      } catch (const std::exception& e) {
        failed = true;
        message = std::string(e.what()) + "\r\n";
      } catch (...) {
        failed = true;
        message = "Unknown exception\r\n";
      }
      std::lock_guard<std::mutex> lock(loop->Lock);
      if (failed) {
        loop->Failed = true;
        loop->Messages[static_cast<size_t>(i)] = std::move(message);
      }
      if (++loop->Finished == n) loop->Done.notify_all();
    }
  };
  for (int32_t helper = 1; helper < n; ++helper) {
    try {
      TTaskPool::Default().Run(take);
    } catch (...) {
      break;  // no pool (the process is ending): the calling thread does the rest
    }
  }
  take();
  std::unique_lock<std::mutex> lock(loop->Lock);
  loop->Done.wait(lock, [&] { return loop->Finished == n; });
  if (!loop->Failed) return;
  std::string text;
  for (const std::string& m : loop->Messages) text += m;
  throw Exception(text);
}

// ---- data operations -----------------------------------------------------------------------------------

template <class F>
auto TServerTransaction::DataOperation(const std::vector<TRef<IStorage>>& storages, F&& work) {
  TUse use(*this);
  TransactionAutoStart(storages);
  try {
    auto result = work(GetStorageTransactions(storages));
    TransactionAutoCommit();
    return result;
  } catch (...) {
    try {
      TransactionAutoRollback();
    } catch (...) {
      // The operation's own failure is the one the caller hears of.
    }
    throw;
  }
}

template <class F>
auto TServerTransaction::ReadOperation(const std::vector<TRef<IStorage>>& storages, F&& work) {
  TUse use(*this);
  if (InTransaction()) return DataOperation(storages, std::forward<F>(work));
  // Outside a transaction a read starts none: each storage's statement reads by itself
  // (ExecuteRead), so that it takes no write lock, and its instance goes back to the pool when
  // the read ends.
  std::vector<TRef<IDataDriverTransaction>> transactions;
  transactions.reserve(storages.size());
  for (size_t i = 0; i < storages.size(); ++i) {
    const auto same = std::find(storages.begin(), storages.begin() + static_cast<std::ptrdiff_t>(i), storages[i]);
    transactions.push_back(same != storages.begin() + static_cast<std::ptrdiff_t>(i)
                               ? transactions[static_cast<size_t>(same - storages.begin())]
                               : Acquire(storages[i]));
  }
  return work(transactions);
}

namespace {

// The results that exist, the first extended in place by the records of the others, fields by
// position; result sets whose fields differ are refused.
TRef<IData> Merge(const std::vector<TRef<IData>>& results, const std::vector<TRef<IStorage>>& storages) {
  std::vector<size_t> existing;
  for (size_t j = 0; j < results.size(); ++j)
    if (results[j]) existing.push_back(j);
  if (existing.empty()) return nullptr;
  TRef<IData> answer = results[existing.front()];
  if (existing.size() == 1) return answer;
  const int32_t fields = answer->GetFieldsCount();
  auto describe = [](IData& data) {
    std::string text;
    for (int32_t f = 0; f < data.GetFieldsCount(); ++f) text += (f ? ", " : "") + data.GetFields()->Get(f);
    return "(" + text + ")";
  };
  int32_t total = 0;
  for (size_t j : existing) {
    IData& other = *results[j];
    bool same = other.GetFieldsCount() == fields;
    for (int32_t f = 0; same && f < fields; ++f)
      same = SameText(other.GetFields()->Get(f), answer->GetFields()->Get(f));
    if (!same)
      throw EServerError(kClass, "ServerTransaction.Merge", 0, esError,
                         "The results of the storages " + storages[existing.front()]->GetName() + " and " +
                             storages[j]->GetName() + " have different fields: " + describe(*answer) + " and " +
                             describe(other));
    total += other.GetRecordsCount();
  }
  int32_t position = answer->GetRecordsCount();
  answer->SetRecordsCount(total);
  for (size_t k = 1; k < existing.size(); ++k) {
    IData& other = *results[existing[k]];
    for (int32_t r = 0, n = other.GetRecordsCount(); r < n; ++r, ++position)
      for (int32_t f = 0; f < fields; ++f) answer->SetValue(position, f, other.GetValue(r, f));
  }
  return answer;
}

}  // namespace

TSQLs TServerTransaction::ReadSQLs(const TRef<IStorage>& storage, const TRef<IQueryReader>& query, bool flag) {
  return ReadOperation(
      {storage}, [&](const std::vector<TRef<IDataDriverTransaction>>& t) { return t.front()->ReadSQLs(query, flag); });
}

TRef<IData> TServerTransaction::ReadData(const std::vector<TRef<IStorage>>& storages, const TRef<IQueryReader>& query) {
  return ReadOperation(storages, [&](const std::vector<TRef<IDataDriverTransaction>>& t) {
    std::vector<TSQL> sqls;
    for (const TRef<IDataDriverTransaction>& each : t) sqls.push_back(each->ReadDataSQL(query, true));
    std::vector<TRef<IData>> results(t.size());
    SmartParalelFor(t, [&](int32_t j, const TRef<IDataDriverTransaction>& each) {
      const TSQL& s = sqls[static_cast<size_t>(j)];
      results[static_cast<size_t>(j)] = each->ExecuteRead(s.SQL, s.Params, s.AdditionalParams);
    });
    return Merge(results, storages);
  });
}

std::vector<TRef<IData>> TServerTransaction::ReadManyData(const std::vector<TRef<IStorage>>& storages,
                                                          const TRef<IQueryReader>& query) {
  // The first storage, and of the others the archives.
  std::vector<TRef<IStorage>> selected;
  for (size_t i = 0; i < storages.size(); ++i)
    if (i == 0 || storages[i]->GetType() == 'A') selected.push_back(storages[i]);
  return ReadOperation(selected, [&](const std::vector<TRef<IDataDriverTransaction>>& t) {
    std::vector<TSQL> sqls;
    for (const TRef<IDataDriverTransaction>& each : t) sqls.push_back(each->ReadDataSQL(query, true));
    std::vector<TRef<IData>> results(t.size());
    SmartParalelFor(t, [&](int32_t j, const TRef<IDataDriverTransaction>& each) {
      const TSQL& s = sqls[static_cast<size_t>(j)];
      TRef<IData> data = each->ExecuteRead(s.SQL, s.Params, s.AdditionalParams);
      if (data) data->SetSource(selected[static_cast<size_t>(j)]->GetName());
      results[static_cast<size_t>(j)] = data;
    });
    std::vector<TRef<IData>> existing;
    for (const TRef<IData>& data : results)
      if (data) existing.push_back(data);
    return existing;
  });
}

#define KS_WRITE_OPERATION(Name, Statements)                                                                      \
  void TServerTransaction::Name(const std::vector<TRef<IStorage>>& storages, const TRef<IQueryReader>& query) {   \
    DataOperation(storages, [&](const std::vector<TRef<IDataDriverTransaction>>& t) {                             \
      std::vector<std::vector<TSQL>> sqls;                                                                        \
      for (const TRef<IDataDriverTransaction>& each : t) sqls.push_back(each->Statements(query, true));           \
      SmartParalelFor(t, [&](int32_t j, const TRef<IDataDriverTransaction>& each) {                               \
        for (const TSQL& s : sqls[static_cast<size_t>(j)]) each->ExecuteSQL(s.SQL, s.Params, s.AdditionalParams); \
      });                                                                                                         \
      return true;                                                                                                \
    });                                                                                                           \
  }
KS_WRITE_OPERATION(InsertData, InsertDataSQL)
KS_WRITE_OPERATION(UpdateData, UpdateDataSQL)
KS_WRITE_OPERATION(DeleteData, DeleteDataSQL)
#undef KS_WRITE_OPERATION

TRef<IData> TServerTransaction::RunOnEach(
    const std::vector<TRef<IStorage>>& storages, const TRef<IParameters>& params,
    const std::function<TRef<IData>(IDataDriverTransaction&, const TRef<IParameters>&)>& run) {
  return DataOperation(storages, [&](const std::vector<TRef<IDataDriverTransaction>>& t) {
    // With several storages at once each gets a list of its own (a procedure writes its outputs
    // into it), and the caller's list gets those of the first storage.
    std::vector<TRef<IParameters>> lists(t.size(), params);
    if (t.size() > 1)
      for (TRef<IParameters>& list : lists) list = CopyOf(params);
    std::vector<TRef<IData>> results(t.size());
    SmartParalelFor(t, [&](int32_t j, const TRef<IDataDriverTransaction>& each) {
      TRef<IData> data = run(*each, lists[static_cast<size_t>(j)]);
      if (data) data->SetSource(storages[static_cast<size_t>(j)]->GetName());
      results[static_cast<size_t>(j)] = data;
    });
    if (t.size() > 1 && params)
      for (int32_t i = 0, n = params->Count(); i < n; ++i)
        params->Get(i)->IParameter_SetValue(*lists.front()->Get(i)->IParameter_GetPValue());
    return Merge(results, storages);
  });
}

TRef<IData> TServerTransaction::ExecuteSQL(const std::vector<TRef<IStorage>>& storages, const std::string& sql,
                                           const TRef<IParameters>& params) {
  return RunOnEach(storages, params,
                   [&](IDataDriverTransaction& t, const TRef<IParameters>& list) { return t.ExecuteSQL(sql, list); });
}

TRef<IData> TServerTransaction::ExecuteSQL(const std::vector<TRef<IStorage>>& storages, const std::string& sql,
                                           const std::vector<TParameterRec>& params) {
  return ExecuteSQL(storages, sql, ParametersFromArray(params));
}

TRef<IData> TServerTransaction::ExecuteAdHocSQL(const std::vector<TRef<IStorage>>& storages, const std::string& sql,
                                                const TRef<IParameters>& params) {
  return RunOnEach(storages, params, [&](IDataDriverTransaction& t, const TRef<IParameters>& list) {
    return t.ExecuteAdHocSQL(sql, list);
  });
}

TRef<IData> TServerTransaction::ExecuteProcedure(const std::vector<TRef<IStorage>>& storages,
                                                 const std::string& procedure, const TRef<IParameters>& params) {
  return RunOnEach(storages, params, [&](IDataDriverTransaction& t, const TRef<IParameters>& list) {
    return t.ExecuteProcedure(procedure, list);
  });
}

TRef<IData> TServerTransaction::ExecuteProcedure(const std::vector<TRef<IStorage>>& storages,
                                                 const std::string& procedure,
                                                 const std::vector<TParameterRec>& params) {
  return ExecuteProcedure(storages, procedure, ParametersFromArray(params));
}

// ---- queries and schemas ----------------------------------------------------------------------------

TRef<IQuery> TServerTransaction::Query() {
  return TRef<IQuery>(MakeRef<TQuery>(TRef<TServerTransaction>(this), TRef<ISession>(fSession.get()),
                                      std::vector<TRef<IStorage>>{}, "", "", true)
                          .get());
}

TRef<IQuery> TServerTransaction::Query(const std::vector<TRef<IStorage>>& storages, const std::string& table,
                                       const std::string& alias, bool checkSecurity) {
  return TRef<IQuery>(MakeRef<TQuery>(TRef<TServerTransaction>(this), TRef<ISession>(fSession.get()), storages, table,
                                      alias, checkSecurity)
                          .get());
}

TRef<IQuery> TServerTransaction::Query(const std::vector<TRef<IStorage>>& storages, const TRef<IDataClass>& dataClass,
                                       const std::string& alias, bool checkSecurity) {
  return TRef<IQuery>(MakeRef<TQuery>(TRef<TServerTransaction>(this), TRef<ISession>(fSession.get()), storages,
                                      dataClass, alias, checkSecurity)
                          .get());
}

TRef<ISchema> TServerTransaction::Schema(const TRef<IStorage>& storage, const TRef<IDataClass>& dataClass) {
  return TRef<ISchema>(
      MakeRef<TSchema>(TRef<TServerTransaction>(this), TRef<ISession>(fSession.get()), storage, dataClass).get());
}

void TServerTransaction::SchemaRead(const TRef<IStorage>& storage, const TRef<ISchema>& schema) {
  Acquire(storage)->SchemaRead(schema);
}
void TServerTransaction::SchemaCreate(const TRef<IStorage>& storage, const TRef<ISchemaReader>& schema) {
  Acquire(storage)->SchemaCreate(schema);
}
void TServerTransaction::SchemaAlter(const TRef<IStorage>& storage, const TRef<ISchemaReader>& schema) {
  Acquire(storage)->SchemaAlter(schema);
}
void TServerTransaction::SchemaDelete(const TRef<IStorage>& storage, const TRef<ISchemaReader>& schema) {
  Acquire(storage)->SchemaDelete(schema);
}
void TServerTransaction::SchemaDrop(const TRef<IStorage>& storage, const TRef<ISchemaReader>& schema) {
  Acquire(storage)->SchemaDrop(schema);
}
std::string TServerTransaction::SchemaDDL(const TRef<IStorage>& storage, const TRef<ISchemaReader>& schema) {
  return Acquire(storage)->SchemaDDL(schema);
}

// ---- the list of a session ----------------------------------------------------------------------------

TServerTransactions::TServerTransactions() = default;
TServerTransactions::~TServerTransactions() = default;

int32_t TServerTransactions::Count() { return fList.GetCount(); }
TRef<ITransaction> TServerTransactions::Get(int32_t index) { return fList.Get(index); }
TRef<ITransaction> TServerTransactions::GetByID(int64_t id) {
  return fList.Find([id](const TRef<ITransaction>& t) { return t->ID() == id; });
}
void TServerTransactions::Append(const TRef<ITransaction>& transaction) { fList.Add(transaction); }
void TServerTransactions::Remove(const TRef<ITransaction>& transaction) { fList.Remove(transaction); }

}  // namespace kestrova
