// Server.Service.Log.h - module Server.Service.Log: the change log (TLogService). A change of a
// record, a document or a data class is written as one row into the table of the class's log
// class (ID, ACTION, DAT, USR, LABEL, RCLS, RID, MID, RATTRS) in that class's primary storage,
// in the transaction of the change: an entry commits with its change and goes with its rollback
// (a transaction of its own would wait for the write lock that the change's open transaction holds
// on SQLite, and log a change that may never happen). Given no transaction, the row commits on its
// own. The values of password columns (PWD, DSPWD, FSPWD, PASSWORD) and of fields of type password
// are written as "******".
//
// Cleaning: with "MaxLogAge" set (days), every 1001st row written in the process checks the
// time; when the last cleaning began more than an hour before (by the machine's tick count), it
// starts one "Log Cleaner" on the node's background threads, which deletes the rows of that log
// table dated before now (UTC) minus the days, in batches of its own transaction each, so that
// writers of the table are not held for the whole clean; a stop of the node ends it between two
// batches. Its errors are logged with the class and the table. The counter and the hour are the
// process's, shared by every service object.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Server.Service.h"

namespace kestrova {

class TKSServerStopSignal;

//! The change log of one session (made per call).
class KS_SERVER_API TLogService : public TBaseService, public ILogService {
public:
  using TBaseService::TBaseService;
  ~TLogService() override;

  //! Writes the row in the transaction (nil: one of its own); errors of the insert pass to the
  //! caller, which then counts nothing.
  void LogChanges(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                  const std::string& recordID, const std::string& logAction,
                  const TRef<ILogAttributes>& changedAttributes) override;

  //! The rows a cleaner deletes in one batch.
  static constexpr int32_t kCleanBatch = 500;
  //! The rows written between two checks of the time (a check follows the 1001st).
  static constexpr int32_t kCleanCheckRows = 1000;
  //! The milliseconds of tick count between two cleanings.
  static constexpr uint64_t kCleanInterval = 3600000;

  //! The text RATTRS holds for the attributes: their text form with the values of passwords
  //! masked (the class's fields tell which are passwords; none: the attributes' own types).
  static std::string AttributesText(const TRef<IDataClass>& dataClass, const TRef<ILogAttributes>& attributes);
  //! Deletes the rows of the table in the storage dated before the cut-off, a batch a transaction
  //! of the session, until none is left or the stop is requested; the rows deleted.
  static int64_t Clean(const TRef<IServerSession>& session, const TRef<IStorage>& storage, const std::string& table,
                       TDateTime cutOff, TKSServerStopSignal* stop);
  //! Sets the process's counter and last cleaning back to 0 and the tick count's source (none:
  //! the machine's monotonic clock), for tests.
  static void ResetCleaning(std::function<uint64_t()> tickCount = {});
};

}  // namespace kestrova
