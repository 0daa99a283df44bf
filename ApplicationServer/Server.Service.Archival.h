// Server.Service.Archival.h - module Server.Service.Archival: one archival pass (TArchivalService).
// A pass moves the records of every data class attached to an archive storage whose archival
// period has begun out of the class's primary storage into that archive storage: the records
// whose MDAT lies in the period, from its start day's midnight to the midnight after its end day
// ([start, end + 1 day); records never changed since they were added have no MDAT and stay).
//
// A record is copied through its class, one row into each level's table, with its access-control
// rows (SYS$ACL, SYS$GRANTEE_RIGHTS) when its class is secured, then deleted from the primary
// storage; a secured class whose archive storage does not replicate the grantees is skipped, and
// so are document classes (their versions and files cannot move between file storages yet), each
// with a line in the log. Records move in batches of at most 1000, a batch one transaction over
// the primary and the archive storage: it moves whole, or, when it fails, not at all (the error
// is logged with the class and the table, and the class's archival into that storage ends for
// the pass). For each record moved the pass pauses (10 ms unless the options say otherwise), after
// the batch's commit, so that the storages keep serving: at most about a hundred records a second,
// and no write lock held while it waits.
//
// Threads: the pass runs on the node's background thread "Archival", which a stop of the node
// ends after the record in hand (the batch so far is committed: every record is in exactly one
// storage) or during its pause, and joins. The host starts a pass after the node starts and then once a day.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Server.Service.h"

namespace kestrova {

class TKSServerStopSignal;

//! How a pass runs.
struct TArchivalOptions {
  //! The pause for each record moved, in milliseconds, taken after its batch.
  uint32_t PauseMs = 10;
};

//! One archival pass.
class KS_SERVER_API TArchivalService final : public TBaseService, public IArchivalService {
public:
  //! The records a batch moves at most.
  static constexpr int32_t kBatch = 1000;

  //! A pass for the server, working as the session (the root session when none), started on the
  //! node's background thread "Archival", which holds the service until the pass ends. None runs
  //! while the node is not started (logged).
  TArchivalService(IksServer* server, const TRef<IServerSession>& session, TArchivalOptions options = {});
  ~TArchivalService() override;

  //! The pass: every class attached to an archive storage with both period dates, once each, in
  //! the order the attachments come.
  void RunArchival(TKSServerStopSignal* stop);
  //! The archival of one class into each of its archive storages whose period has begun.
  void RunDataClassArchival(const TRef<IDataClass>& dataClass, TKSServerStopSignal* stop);
  //! True from the construction until the pass on its thread has ended (false at once when none
  //! was started).
  bool Running() override { return fRunning.load(); }

private:
  // The batches of one class into one archive storage; false when the pass is to end.
  bool ArchiveInto(const TRef<IDataClass>& dataClass, const TRef<IStorage>& archive, TKSServerStopSignal* stop);
  bool Stopping(TKSServerStopSignal* stop);

  TArchivalOptions fOptions;
  std::atomic<bool> fRunning{true};
};

}  // namespace kestrova
