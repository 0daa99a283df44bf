// Server.Transaction.Decisions.h - module Server.Transaction, the outcome of commits across
// storages: the node's durable decisions (TTransactionDecisions), the work that finishes
// participants a failure left prepared, and the recovery of what a crash left prepared.
//
// The decision to commit is recorded, flushed to disk, after every participant prepared and
// before phase 2 begins; where one participant cannot prepare (its instance cannot, or it is a
// run's first storage, started without the recording a prepare needs), the decision is its own commit,
// which writes the global id into its table KS$DECISION, and the record names that participant
// beforehand. A record is forgotten once every participant finished. Whatever is prepared under
// this node's prefix with no record of a commit is rolled back; what has one is committed.
//
// The decisions are an append-only file in the node's data folder ("transactions/decisions.log"),
// one checksummed line per record and per forgotten record (only a decision is flushed), written
// anew with the pending records alone at each start and whenever it passes a mebibyte: a file
// that shrinks at every commit would cost each flush a change of its size. A participant whose end failed
// is retried in the background, the wait doubling from 100 ms up to a minute, and at the next
// start in any case.
//
// The decisions are one node's: the folder holds the node's identifier ("node.id", made at its
// first use), which is part of every global id the node makes, so that a node's recovery settles
// only what that node prepared. While a node runs it holds its identifier in the system database
// (KS$NODE, TNodeClaim), where a second node with a copy of the folder finds it and does not start.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Interfaces.h"
#include "Server.Export.h"
#include "Server.Interfaces.h"

namespace kestrova {

//! The table of a participant that commits without a prepare, where its commit writes the id.
inline constexpr const char* kDecisionTable = "KS$DECISION";

//! The table of the system database in which each running node holds its identifier.
inline constexpr const char* kNodeTable = "KS$NODE";

//! The beginning of every global id this node makes: "ks_", the node's system id (its letters and
//! digits), "_", the identifier of the process's decisions, "_". A prepared transaction without it
//! belongs to someone else.
KS_SERVER_API std::string GlobalIdPrefix(IksServer& server);
//! The same of that system id and node identifier.
KS_SERVER_API std::string GlobalIdPrefix(const std::string& systemId, const std::string& nodeId);

//! The id a participant of the transaction prepares under: the global id and its place among
//! the transaction's storages. Ids are unique over a whole database server (PostgreSQL), where two
//! participants may meet.
KS_SERVER_API std::string ParticipantId(const std::string& globalId, size_t index);
//! The global id of a participant's id; the text itself when it is none.
KS_SERVER_API std::string GlobalIdOf(const std::string& participantId);

//! A participant of a transaction: its storage and the id it prepared under.
struct TTransactionParticipant {
  TRef<IStorage> Storage;
  std::string Id;
  //! An attempt to commit it failed in a way that may have committed it all the same (its answer
  //! was lost): when nothing is prepared under its id any more, that attempt may have been the one.
  bool MayBeCommitted = false;
};

//! One decision that is not forgotten.
struct TTransactionDecision {
  std::string GlobalId;
  //! The participants' storage names.
  std::vector<std::string> Storages;
  //! Empty: the decision is commit. Else the storage whose own commit decides: committed when its
  //! KS$DECISION holds the id.
  std::string DecidingStorage;
};

//! The durable decisions of the node and the background work that ends prepared participants.
class KS_SERVER_API TTransactionDecisions {
public:
  //! The decisions in folder (made private when missing), file "decisions.log"; nothing is read
  //! until the first use.
  explicit TTransactionDecisions(std::string folder);
  //! Stops the background work; what it has not finished stays for the next start.
  ~TTransactionDecisions();
  TTransactionDecisions(const TTransactionDecisions&) = delete;
  TTransactionDecisions& operator=(const TTransactionDecisions&) = delete;

  //! The decisions of the process: in NodeDataDir() + "transactions/" unless replaced.
  static std::shared_ptr<TTransactionDecisions> Current();
  //! Replaces the decisions of the process (tests, a node with another folder); nil restores the
  //! default.
  static void SetCurrent(std::shared_ptr<TTransactionDecisions> decisions);

  // ---- the record ---------------------------------------------------------------------------------
  //! Records, flushed, that the transaction of the id commits on the storages named. Raises when it
  //! cannot: then nothing is decided.
  void RecordCommit(const std::string& globalId, const std::vector<std::string>& storages);
  //! Records, flushed, that the commit of decidingStorage decides the outcome on the storages.
  void RecordDecidingStorage(const std::string& globalId, const std::string& decidingStorage,
                             const std::vector<std::string>& storages);
  //! Forgets the record of the id: every participant finished.
  void Forget(const std::string& globalId);
  //! The records not forgotten, in the order they were made.
  std::vector<TTransactionDecision> Pending();
  //! The folder of the file.
  const std::string& Folder() const noexcept { return fFolder; }
  //! The identifier of the node whose decisions these are: 32 hexadecimal digits kept in
  //! "node.id" of the folder, made at the first use. Taking it holds the folder for this process,
  //! as the first record does. Raises when the folder cannot be had or its file holds no identifier.
  std::string NodeId();

  // ---- ending participants ------------------------------------------------------------------------
  //! What to do with a participant left prepared.
  enum class TEnd { Commit, Rollback };
  //! Ends in the background the participants of the id, retried until it works;
  //! when the last of the id is done, its record is forgotten. With a deciding storage that has
  //! not decided yet, that storage is asked first whether its commit happened, and end is what it
  //! answers; once a deciding storage committed, the id leaves its KS$DECISION at the end.
  void Finish(const std::string& globalId, const std::vector<TTransactionParticipant>& participants, TEnd end,
              const TRef<IStorage>& decidingStorage = nullptr, bool decided = false);
  //! Waits until no background work is left, up to milliseconds; true when none is.
  bool WaitIdle(uint32_t milliseconds);
  //! The participants waiting to be ended.
  int32_t Unfinished();

  //! Makes the deciding storage's KS$DECISION in run, the storage's own run, unless the process
  //! knows it exists; true when it sent the statement (NoteDecidingStorage once run committed).
  static bool PrepareDecidingStorage(const TRef<IStorage>& storage, IDataDriverTransaction& run);
  //! Notes that the deciding storage's KS$DECISION exists.
  static void NoteDecidingStorage(const TRef<IStorage>& storage);
  //! True when the deciding storage's KS$DECISION holds the id: its commit happened.
  static bool Committed(const TRef<IStorage>& storage, const std::string& globalId);

  //! Decides what a crash left prepared under the prefix in the storages: committed where a record
  //! says commit (or its deciding storage committed), rolled back otherwise, each with a log line
  //! naming it and its storages; a transaction of a record is the node's whatever its prefix (one
  //! an earlier version made). What cannot be reached now is left to the background work. Then the
  //! rows of KS$DECISION under the prefix that no record needs any more go, and the record of a
  //! deciding storage stays until its row went. Returns the global ids it ended.
  std::vector<std::string> Recover(const std::vector<TRef<IStorage>>& storages, const std::string& prefix);

  //! Whether the storage holds a transaction prepared under the participant's id: 1 it does, 0
  //! it does not, -1 it cannot tell now.
  static int IsPrepared(const TRef<IStorage>& storage, const std::string& participantId) noexcept;

private:
  struct TJob;
  void Load();
  void Append(const std::string& line, bool flush);
  void Compact();
  void Run();
  void Start();
  bool Attempt(TJob& job);

  std::string fFolder;
  std::string fFileName;
  std::string fNodeId;
  std::mutex fLock;
  bool fLoaded = false;
  int fFile = -1;
  int64_t fFileSize = 0;
  std::vector<TTransactionDecision> fPending;

  // The background work.
  std::mutex fJobsLock;
  std::condition_variable fWake;
  std::vector<std::shared_ptr<TJob>> fJobs;
  int32_t fBusy = 0;
  bool fStopping = false;
  std::thread fWorker;
};

//! The node's recovery at start: every storage of the server's registry (the system storage among
//! them) whose data storage is loaded, with the node's prefix and the process's decisions.
KS_SERVER_API void RecoverTransactions(IksServer& server);

//! A running node's hold on its identifier in the system database: a row of KS$NODE with the
//! holder (host name, decisions folder, process) and the time it was last seen, renewed every
//! kBeat while the node runs and cleared when the claim goes. A row of another holder seen within
//! kAlive is a live node: the claim refuses then, naming the identifier and that holder. A row of
//! this host and folder is an earlier process of this node (the folder is held by one process at
//! a time), which the claim takes over.
class KS_SERVER_API TNodeClaim {
public:
  static constexpr int64_t kBeat = 10000;   // milliseconds
  static constexpr int64_t kAlive = 30000;  // milliseconds

  //! Claims the identifier on the storage (the system storage) for this process and starts its
  //! renewal; raises EServerError when another live node holds it or the storage cannot be written.
  TNodeClaim(TRef<IStorage> storage, std::string nodeId, std::string folder);
  //! Ends the renewal and clears the row's time, so that the identifier is free at once.
  ~TNodeClaim();
  TNodeClaim(const TNodeClaim&) = delete;
  TNodeClaim& operator=(const TNodeClaim&) = delete;

  const std::string& NodeId() const noexcept { return fNodeId; }

private:
  void Beat();
  void Run();

  TRef<IStorage> fStorage;
  std::string fNodeId, fHost, fFolder;
  int64_t fPid = 0;
  std::mutex fLock;
  std::condition_variable fWake;
  bool fStopping = false;
  bool fFailing = false;
  std::thread fBeat;
};

//! The claim of the node's identifier (its decisions') on the server's system storage.
KS_SERVER_API std::unique_ptr<TNodeClaim> ClaimNodeIdentity(IksServer& server);

}  // namespace kestrova
