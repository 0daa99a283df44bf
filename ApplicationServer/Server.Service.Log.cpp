// Server.Service.Log.cpp - the change log and its cleaning.
#include "Server.Service.Log.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "Common.Attributes.h"
#include "Common.ClassFields.h"
#include "Common.Interfaces.Grantees.h"
#include "Common.Log.h"
#include "Common.Utils.h"
#include "Common.Utils.Variants.h"
#include "Server.Server.StopSignal.h"
#include "Server.Storage.DataDriver.h"

namespace kestrova {

namespace {

// Writes one row for a change and now and then hands the old rows of that log table to a
// background job. LogChanges finds the table through the class's log class, has AttributesText
// build the masked text, inserts the row, and then passes three gates: an age limit, a row count
// and the elapsed time. The last two use process-wide atomics, so the table cleaned is the one
// whose row happened to pass them. Clean is static and takes all it needs as parameters, so the
// job does not depend on the service object.
constexpr const char* kClassName = "TLogService";
constexpr const char* kMasked = "******";

// The process's cleaning state: rows since the last check, and the tick count of the last
// cleaning (0 at load).
std::atomic<int32_t> gLogCount{0};
std::atomic<uint64_t> gLogDeleteTime{0};
// Guards gTickCount, the replaceable clock; the two atomics above are read and written by
// LogChanges without it.
std::mutex gTickLock;
std::function<uint64_t()> gTickCount;

// The source is called while gTickLock is held, so a source must not call ResetCleaning itself:
// the mutex is not recursive.
uint64_t TickCount() {
  {
    std::lock_guard<std::mutex> lock(gTickLock);
    if (gTickCount) return gTickCount();
  }
  using namespace std::chrono;
  // The steady clock does not jump when the system time is set. Its starting point is arbitrary,
  // so only differences between two readings mean anything.
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Tests the column name, then the attribute's own type, then the type of the declared field.
// Without a class the first two tests alone decide.
bool IsPassword(const TRef<IDataClass>& dataClass, const TRef<IAttribute>& attribute) {
  const std::string name = attribute->GetName();
  if (IsPasswordColumn(name)) return true;
  if (attribute->GetType() == TDataClassField::DataType::dtPassword) return true;
  // The field may be the class's own or one of a base class.
  for (TRef<IDataClass> level = dataClass; level; level = level->GetBaseClass()) {
    TClassFields* fields = level->GetFields();
    TClassField* field = fields ? fields->ByName(name) : nullptr;
    // The nearest level that has the field decides: a plain field in a derived class hides a
    // password field of the same name further up.
    if (field) return field->GetDataType() == TDataClassField::DataType::dtPassword;
  }
  return false;
}

}  // namespace

TLogService::~TLogService() = default;

void TLogService::ResetCleaning(std::function<uint64_t()> tickCount) {
  std::lock_guard<std::mutex> lock(gTickLock);
  gTickCount = std::move(tickCount);
  gLogCount.store(0);
  // With 0 stored, the next check compares the whole tick value with the interval: a source
  // returning 3600000 starts nothing, 3600001 does.
  gLogDeleteTime.store(0);
}

// Without attributes the result is the text of an empty list, so RATTRS is filled in the same way
// for each row.
std::string TLogService::AttributesText(const TRef<IDataClass>& dataClass, const TRef<ILogAttributes>& attributes) {
  TRef<TLogAttributes> copy = MakeRef<TLogAttributes>();
  if (attributes) {
    copy->SetReadOnly(false);
    copy->Assign(TRef<IAttributes>(attributes.get()));
    // Assign is given the list as plain IAttributes, so the three values specific to a log entry
    // are carried over one by one.
    copy->SetLogID(attributes->GetLogID());
    copy->SetLogLabel(attributes->GetLogLabel());
    copy->SetMasterLogID(attributes->GetMasterLogID());
  }
  for (int32_t i = 0; i < copy->Count(); ++i) {
    TRef<IAttribute> attribute = copy->Get(i);
    if (!attribute || !IsPassword(dataClass, attribute)) continue;
    // New and old value get the same fixed mask, so the text shows neither the length of a
    // password nor whether it was empty.
    attribute->SetValue(Variant(std::string(kMasked)));
    attribute->SetOldValue(Variant(std::string(kMasked)));
  }
  return copy->ToString(false);
}

void TLogService::LogChanges(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                             const std::string& recordID, const std::string& logAction,
                             const TRef<ILogAttributes>& changedAttributes) {
  TRef<IDataClass> logClass = dataClass ? dataClass->GetLogClass() : TRef<IDataClass>();
  TRef<IStorage> storage = logClass ? logClass->GetPrimaryStorage() : TRef<IStorage>();
  // No log class, or one without a primary storage, means the change is not logged. Past this line
  // dataClass is known to be set, which the RCLS value below relies on.
  if (!storage) return;
  const std::string table = logClass->GetName();

  // A row needs an identifier of its own; a caller that gave none gets a new one.
  std::string id = changedAttributes ? changedAttributes->GetLogID() : std::string();
  if (id.empty()) id = NewGuid();
  TRef<ISessionGrantee> grantee = fSession->Grantee();
  // In a started transaction the row waits for its commit; in one not started (a new one of the
  // session without a transaction given) the insert commits by itself.
  TRef<ITransaction> into = transaction ? transaction : fSession->AcquireTransaction();
  into->Query({storage}, table, "", true)->Insert(std::vector<TParameterRec>{
      {"ID", Variant(id)},
      {"ACTION", Variant(logAction)},
      {"DAT", Variant::FromDate(Now())},
      {"USR", Variant(grantee ? grantee->GetName() : std::string())},
      {"LABEL", Variant(changedAttributes ? changedAttributes->GetLogLabel() : std::string())},
      {"RCLS", Variant(dataClass->GetName())},
      {"RID", Variant(recordID)},
      {"MID", Variant(changedAttributes ? changedAttributes->GetMasterLogID() : std::string())},
      {"RATTRS", Variant(AttributesText(dataClass, changedAttributes))}});

  TRef<IksServerConfiguration> configuration = fServer->GetConfiguration();
  // A missing configuration counts as 0 days, which turns cleaning off; rows are not counted then
  // either.
  const int32_t days = configuration ? configuration->MaxLogAgeInDays() : 0;
  if (days <= 0) return;
  // fetch_add returns the value before the addition, hence the + 1: the 1000th row gives 1000 and
  // returns, the 1001st gives 1001 and goes on.
  if (gLogCount.fetch_add(1) + 1 <= kCleanCheckRows) return;
  // Reset before the time is looked at, so a check that comes too early waits for another full
  // round of rows.
  gLogCount.store(0);
  const uint64_t ticks = TickCount();
  if (ticks - gLogDeleteTime.load() <= kCleanInterval) return;
  // Stored before the job starts, so rows written while it runs do not start a second one within
  // the interval.
  gLogDeleteTime.store(ticks);

  // The job may outlive this call, so the lambda captures its own session reference and copies of
  // the rest, and not this.
  TRef<IServerSession> session = fSession;
  const bool started = fServer->RunBackground("Log Cleaner", [session, storage, table, days](TKSServerStopSignal& stop) {
    try {
      // The cut-off is worked out when the job runs. A TDateTime counts in days, so the age limit
      // is subtracted directly.
      Clean(session, storage, table, session->ServerTime() - days, &stop);
    } catch (const std::exception& e) {
      Log()->LogError(std::string(kClassName) + ": cleaning the log table " + table + " failed", e.what());
    }
  });
  if (!started) Log()->LogOperation(std::string(kClassName) + ": the node is stopping; " + table + " is not cleaned.");
}

// Reads up to kCleanBatch identifiers, deletes those rows and repeats. A row dated exactly at the
// cut-off stays, and a null stop lets the loop run to the end.
int64_t TLogService::Clean(const TRef<IServerSession>& session, const TRef<IStorage>& storage, const std::string& table,
                           TDateTime cutOff, TKSServerStopSignal* stop) {
  int64_t deleted = 0;
  while (!stop || !stop->Requested()) {
    TRef<IData> batch = IDataArrayHelper::First(session->AcquireTransaction()
                                                    ->Query({storage}, table, "", true)
                                                    ->Where("DAT", coLessThan, Variant::FromDate(cutOff),
                                                            TConditionValue::Flags{})
                                                    ->Limit(kCleanBatch)
                                                    ->Select(std::vector<std::string>{"ID"}));
    const int32_t count = batch ? batch->GetRecordsCount() : 0;
    if (count == 0) break;
    std::vector<std::string> ids;
    for (int32_t r = 0; r < count; ++r) ids.push_back(VarToStr(batch->GetValue(r, 0)));
    // Each batch is its own transaction: writers wait for one batch at most.
    session->AcquireTransaction()
        ->Query({storage}, table, "", true)
        ->Where("ID", coIn, TVarUtils::GuidArrayToVariantArray(ids), TConditionValue::Flags{})
        ->Delete();
    deleted += count;
    // A short batch is the last one: 1200 old rows go as 500, 500 and 200. With exactly 1000, a
    // third read finds none and ends the loop above.
    if (count < kCleanBatch) break;
  }
  return deleted;
}

}  // namespace kestrova
