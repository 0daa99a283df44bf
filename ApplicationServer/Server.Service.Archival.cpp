// Server.Service.Archival.cpp - one archival pass.
#include "Server.Service.Archival.h"

#include <chrono>
#include <thread>
#include <utility>

#include "Common.ClassFields.h"
#include "Common.Log.h"
#include "Common.Query.h"
#include "Common.Rtl.StringList.h"
#include "Common.Utils.h"
#include "Common.Utils.Variants.h"
#include "Server.Server.StopSignal.h"

namespace kestrova {

namespace {

// Moves records from the primary storages of data classes into their archive storages, on a
// background task that the constructor starts. RunArchival picks the classes, RunDataClassArchival
// picks the archive storages that are due for one class, and ArchiveInto moves the records batch
// by batch. The stop signal is handed down through all three and asked again at each level, while
// fRunning tells the outside whether the pass is still going. A false from ArchiveInto means the
// pass is to end; a batch that failed gives true, so the remaining work goes on.
constexpr const char* kClassName = "TArchivalService";

// The stored columns of a class, its base classes' first: what a copy of a record carries.
void StoredColumns(const TRef<IDataClass>& dataClass, std::vector<TQuerySelect>& selects) {
  // Ends the recursion: the class at the top of the chain has no base.
  if (!dataClass) return;
  StoredColumns(dataClass->GetBaseClass(), selects);
  TClassFields* fields = dataClass->GetFields();
  if (!fields) return;
  for (TClassField* field : *fields) {
    // A calculated field has no stored value to carry over.
    if (field->IsCalculated()) continue;
    selects.push_back(Select(field, field->GetSource(), field->GetName(), field->GetName(), "", ""));
  }
}

void LogLine(const std::string& text) { Log()->LogOperation(std::string(kClassName) + ": " + text); }

void LogFailure(const std::string& text, const std::string& detail) {
  Log()->LogError(std::string(kClassName) + ": " + text, detail);
}

}  // namespace

TArchivalService::TArchivalService(IksServer* server, const TRef<IServerSession>& session, TArchivalOptions options)
    : TBaseService(server, session), fOptions(options) {
  // The thread's reference is taken while the object is being made (its count is held up by the
  // construction), so a pass that ends at once does not free it under its maker.
  TRef<TArchivalService> self(this);
  const bool started = fServer->RunBackground("Archival", [self](TKSServerStopSignal& stop) {
    // The pass has ended also when an error leaves it.
    struct TEnded {
      // A raw pointer is enough here: the reference captured by the lambda outlives this local.
      TArchivalService* Service;
      ~TEnded() { Service->fRunning.store(false); }
    } ended{self.get()};
    self->RunArchival(&stop);
  });
  if (!started) {
    // fRunning starts as true and only the background task's end clears it, so with no task it has
    // to be cleared here.
    fRunning.store(false);
    LogLine("the node is not started; no archival pass runs.");
  }
}

TArchivalService::~TArchivalService() = default;

// The signal may be null; then only the server's own state can end the pass.
bool TArchivalService::Stopping(TKSServerStopSignal* stop) {
  return !fServer->IsStarted() || (stop && stop->Requested());
}

void TArchivalService::RunArchival(TKSServerStopSignal* stop) {
  TRef<IData> attachments;
  try {
    attachments = fSession->Service()->New()->StorageService()->DataClassStoragesRead();
  } catch (const std::exception& e) {
    LogFailure("the pass could not read the storages of the data classes", e.what());
    return;
  }
  TRef<IServerDataClasses> registry = fServer->GetDataClasses();
  if (!attachments || !registry) return;

  std::vector<TRef<IDataClass>> classes;
  for (int32_t r = 0; r < attachments->GetRecordsCount(); ++r) {
    // Only rows of type A are taken, and only with both period dates set, as ArchiveInto builds
    // its range from the two.
    if (VarToStr(attachments->GetValueByName(r, "TYP")) != "A") continue;
    if (VarIsNullOrZeroDate(attachments->GetValueByName(r, "APS")) ||
        VarIsNullOrZeroDate(attachments->GetValueByName(r, "APE")))
      continue;
    TRef<IDataClass> dataClass = registry->GetByID(VarToStr(attachments->GetValueByName(r, "CLS")));
    if (!dataClass) continue;
    bool listed = false;
    // A class with two archive storages has two rows here but is listed once, because
    // RunDataClassArchival goes through all its archive storages itself.
    for (const TRef<IDataClass>& c : classes) listed = listed || c.get() == dataClass.get();
    if (!listed) classes.push_back(dataClass);
  }
  for (const TRef<IDataClass>& dataClass : classes) {
    if (Stopping(stop)) return;
    RunDataClassArchival(dataClass, stop);
  }
}

void TArchivalService::RunDataClassArchival(const TRef<IDataClass>& dataClass, TKSServerStopSignal* stop) {
  if (dataClass->IsDocumentClass()) {
    LogLine("the document class " + dataClass->GetName() +
            " is not archived: its versions and files cannot move between storages yet.");
    return;
  }
  TRef<IStorages> archives = dataClass->GetArchiveStorages();
  // ArchiveInto uses the primary storage without a check of its own and relies on this one.
  if (!archives || !dataClass->GetPrimaryStorage()) return;
  const TDateTime now = Now();
  for (const TRef<IStorage>& archive : archives->ToArray()) {
    if (Stopping(stop)) return;
    // Only the start is compared: a period that is already over is still worked, which picks up
    // records an earlier pass left behind.
    if (now < archive->GetArchivalPeriodStart()) continue;
    if (dataClass->HasSecurity() && !archive->GetReplicateGrantees()) {
      LogLine("the secured class " + dataClass->GetName() + " is not archived into " + archive->GetName() +
              ": that storage does not replicate the grantees its records' rights name.");
      // Only this archive storage is passed over; the class's next one may replicate the grantees.
      continue;
    }
    if (!ArchiveInto(dataClass, archive, stop)) return;
  }
}

bool TArchivalService::ArchiveInto(const TRef<IDataClass>& dataClass, const TRef<IStorage>& archive,
                                   TKSServerStopSignal* stop) {
  const TRef<IStorage> primary = dataClass->GetPrimaryStorage();
  const std::string root = dataClass->GetRootClass()->GetName();
  const bool secured = dataClass->HasSecurity();
  // The period holds its start day from midnight and its end day up to the next midnight.
  const Variant from = Variant::FromDate(archive->GetArchivalPeriodStart());
  // Adding 1 moves the bound by one day. For a period from the 1st to the 30th, a record changed
  // on the 30th at 23:59 is moved, and one changed at the following midnight stays.
  const Variant until = Variant::FromDate(archive->GetArchivalPeriodEnd() + 1);
  std::vector<TQuerySelect> columns;
  StoredColumns(dataClass, columns);

  TRef<ITransaction> transaction = fSession->AcquireTransaction();
  for (;;) {
    if (Stopping(stop)) return false;
    int32_t found = 0, moved = 0;
    transaction->Start();
    try {
      // No offset is needed to reach the next batch: the records moved are deleted from the
      // primary storage, so the same query then finds the ones after them. A record left in place
      // here would be found again each round.
      TRef<IData> records = IDataArrayHelper::First(transaction->Query({primary}, dataClass, "", false)
                                                        ->Where(root + ".MDAT", coGreaterThanOrEqual, from,
                                                                TConditionValue::Flags{})
                                                        ->And(root + ".MDAT", coLessThan, until, TConditionValue::Flags{})
                                                        ->Limit(kBatch)
                                                        ->Select(columns));
      found = records ? records->GetRecordsCount() : 0;
      // The stop is asked between records, never within one, so whatever the commit below covers
      // consists of whole records.
      for (int32_t r = 0; r < found && !Stopping(stop); ++r) {
        std::vector<TParameterRec> values;
        for (int32_t f = 0; f < records->GetFieldsCount(); ++f)
          values.push_back({records->GetFields()->Get(f), records->GetValue(r, f)});
        const Variant id = records->GetValueByName(r, "ID");
        transaction->Query({archive}, dataClass, "", false)->Insert(values);
        if (secured) {
          // The access rows are read from the primary storage and inserted into the archive before
          // their delete; the reverse order would find nothing to copy.
          for (const char* table : {"SYS$ACL", "SYS$GRANTEE_RIGHTS"}) {
            TRef<IData> rows = IDataArrayHelper::First(transaction->Query({primary}, table, "", false)
                                                           ->Where("ID", coEqual, id, TConditionValue::Flags{})
                                                           ->Select(std::vector<std::string>{"*"}));
            for (int32_t a = 0; rows && a < rows->GetRecordsCount(); ++a) {
              std::vector<TParameterRec> row;
              for (int32_t f = 0; f < rows->GetFieldsCount(); ++f)
                row.push_back({rows->GetFields()->Get(f), rows->GetValue(a, f)});
              transaction->Query({archive}, table, "", false)->Insert(row);
            }
            transaction->Query({primary}, table, "", false)->Where("ID", coEqual, id, TConditionValue::Flags{})->Delete();
          }
        }
        // Each level's row goes, the class's own first, so that no key still points at a base row.
        for (TRef<IDataClass> level = dataClass; level; level = level->GetBaseClass())
          transaction->Query({primary}, level->GetName(), "", false)
              ->Where("ID", coEqual, id, TConditionValue::Flags{})
              ->Delete();
        ++moved;
      }
      // Reached also after a stop in mid-batch: the records handled so far are kept as moved.
      transaction->Commit();
    } catch (const std::exception& e) {
      try {
        transaction->Rollback();
      } catch (const std::exception&) {
        // The failure that led here is the one to report.
      }
      LogFailure("archiving the class " + dataClass->GetName() + " (table " + root + ") into " + archive->GetName() +
                     " failed; the batch stays in " + primary->GetName(),
                 e.what());
      // True lets the class's next archive storage have its turn. Leaving the loop matters too:
      // the same query would fetch the same records again. Batches committed earlier stay moved.
      return true;
    }
    // Logged after the commit, so the count never includes records that were rolled back.
    if (moved > 0)
      LogLine("moved " + std::to_string(moved) + " records of " + dataClass->GetName() + " from " + primary->GetName() +
              " into " + archive->GetName() + ".");
    // The pause of the records moved comes after the commit: taken inside the batch, it would
    // hold the storages' write locks (SQLite's transactions take them at their start) for the
    // whole batch.
    if (moved > 0 && fOptions.PauseMs > 0) {
      // A full batch of 1000 at the default 10 ms gives one pause of 10000 ms.
      const uint32_t pause = static_cast<uint32_t>(moved) * fOptions.PauseMs;
      // With a signal, a true from WaitFor ends the pass. Without one, the thread sleeps the whole
      // time and the comma expression yields false, so the loop continues.
      if (stop ? stop->WaitFor(pause) : (std::this_thread::sleep_for(std::chrono::milliseconds(pause)), false))
        return false;
    }
    // A short batch was the last. 2500 records go as 1000, 1000 and 500; exactly 2000 take a third
    // query that finds none.
    if (found < kBatch) return true;
  }
}

}  // namespace kestrova
