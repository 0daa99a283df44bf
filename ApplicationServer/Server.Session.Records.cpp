// Server.Session.Records.cpp - the session's record, remark and lock operations: each checks its
// right first and then calls the data, remark or lock service. Everything a write needs besides
// its service (the lock service for an unlock, the change log) is asked for before the write, so
// that a part the node lacks refuses the request before anything changed. A write and its
// change-log entry share one level of the request's transaction (WriteWithChangeLog).
#include <algorithm>

#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.RecordLockInfo.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.SysUtils.h"
#include "Server.Service.h"
#include "Server.Session.h"
#include "Server.Storage.DataDriver.h"

namespace kestrova {

namespace {

// The rows of a class with the password columns of the tables it stands on masked: a definition
// file a deployment extends could list such a column among the class's fields.
TRef<IData> MaskedRows(const TRef<IDataClass>& dataClass, const TRef<IData>& data) {
  std::vector<std::string> tables;
  for (TRef<IDataClass> c = dataClass; c; c = c->GetBaseClass()) tables.push_back(c->GetName());
  MaskPasswordColumns(data.get(), [&](const std::string& column) {
    return std::any_of(tables.begin(), tables.end(), [&](const std::string& table) {
      return driver::KsIsPasswordColumn(table.c_str(), column.c_str()) != 0;
    });
  });
  return data;
}

constexpr const char* kClassName = "TServerSession";
constexpr const char* kClassLevel = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";

std::string ClassID(const TRef<IDataClass>& dataClass, const char* method) {
  if (!dataClass) throw EServerError(kClassName, method, 0, esError, "The data class is missing.");
  return dataClass->GetID();
}

void RequireStorage(const TRef<IStorage>& storage, const char* method) {
  if (!storage) throw EServerError(kClassName, method, 0, esError, "The storage is missing.");
}

}  // namespace

void WriteWithChangeLog(const TRef<ITransaction>& transaction, const TRef<ILogService>& log,
                        const std::function<void()>& write) {
  if (!log || !transaction) return write();
  // The entry joins the change's own run: a client's transaction holds the write lock of a
  // SQLite storage until it ends, so a transaction of the entry's own would wait for it. Without
  // a client's transaction the level makes the change and its entry one commit.
  InTransactionLevel(transaction, write, [](const std::exception& e) {
    Log()->LogError(std::string(kClassName) + ": the rollback after a failed write failed", e.what());
  });
}

TRef<ILockService> TServerSession::RequiredLockService(const char* method) {
  TRef<ILockService> locks = Service()->New()->LockService();
  if (!locks) throw EServerError(kClassName, method, 0, esError, "The node's lock service is not built yet.");
  return locks;
}

TRef<ILogService> TServerSession::RecordChangeLog(const TRef<ILogAttributes>& changeLog) {
  return changeLog ? Service()->New()->LogService() : TRef<ILogService>();
}

void TServerSession::UnlockOwnRecord(const TRef<ILockService>& locks, const std::string& id) {
  // Only a lock this session holds is released, unless an administrator asks.
  if (!Grantee()->IsAdministrator()) {
    TRef<IRecordLockInfos> held = locks->GetLockedRecords(TRef<IServerSession>(this), GetName());
    TRef<IRecordLockInfo> lock = held ? held->Get(id) : TRef<IRecordLockInfo>();
    if (!lock || lock->GetSessionID() != fSessionID) return;
  }
  locks->RecordUnlock(id);
}

TRef<IData> TServerSession::RecordRead(const TRef<ITransaction>& transaction, const TRef<IStorage>& storage,
                                       const std::string& id) {
  RequireStorage(storage, "RecordRead");
  TRef<IDataClass> dataClass;
  TRef<IData> data = Service()->New()->DataService()->RecordRead(transaction, storage, id, dataClass);
  if (!data || data->GetRecordsCount() == 0) return data;
  // A row whose class cannot be told is not handed out unchecked.
  if (!dataClass)
    throw EAccessDenied(kClassName, "RecordRead", 0, esError, "The class of record " + id + " is not known.");
  CheckAccessRight(transaction, dataClass, id);
  return MaskedRows(dataClass, data);
}

TRef<IData> TServerSession::RecordRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       const TRef<IStorage>& storage, const std::string& id) {
  ClassID(dataClass, "RecordRead");
  TRef<IData> data = Service()->New()->DataService()->RecordRead(transaction, dataClass, storage, id);
  if (data && data->GetRecordsCount() > 0) CheckAccessRight(transaction, dataClass, id);
  return MaskedRows(dataClass, data);
}

TRef<IData> TServerSession::RecordRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       bool searchArchive, const std::string& id) {
  CheckAccessRight(transaction, dataClass, id);
  return MaskedRows(dataClass,
                    Service()->New()->DataService()->RecordRead(transaction, dataClass, searchArchive, id));
}

std::vector<TRef<IData>> TServerSession::RecordsRead(const TRef<ITransaction>& transaction,
                                                     const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                     bool searchArchive, const TRef<ICondition>& condition,
                                                     const TRef<ISorting>& sorting, int32_t maxRecordCount,
                                                     bool checkSecurity) {
  CheckAccessRight(transaction, dataClass, kClassLevel);
  // Row security is skipped only for an administrator's session, whatever a client asks.
  const bool secured = checkSecurity || !Grantee()->IsAdministrator();
  std::vector<TRef<IData>> sets = Service()->New()->DataService()->RecordsRead(
      transaction, dataClass, storage, searchArchive, condition, sorting, maxRecordCount, secured);
  for (const TRef<IData>& set : sets) MaskedRows(dataClass, set);
  return sets;
}

void TServerSession::RecordAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                               const std::string& id, const TRef<IParameters>& attributes,
                               const TRef<ILogAttributes>& changeLog) {
  CheckRight(transaction, ClassID(dataClass, "RecordAdd"), id, "c", true);
  // A change-log row a client writes gets this session's user and the node's time, as the node's
  // own log rows do: the client's values would let any client forge an audit entry.
  if (attributes && dataClass && StartsText(dataClass->GetName(), "LOG$")) {
    for (const char* stamped : {"USR", "DAT"})
      if (attributes->Exists(stamped)) attributes->Delete(stamped);
    attributes->Add("USR", Variant(GetName()));
    attributes->Add("DAT", Variant::FromDate(Now()));
  }
  TRef<ILogService> log = RecordChangeLog(changeLog);
  WriteWithChangeLog(transaction, log, [&] {
    Service()->New()->DataService()->RecordAdd(transaction, dataClass, id, attributes);
    if (!log) return;
    // A new record's entry lists every value it was given, none of them with an old value.
    for (int32_t i = 0; attributes && i < attributes->Count(); ++i)
      changeLog->Add(attributes->Get(i)->IParameter_GetName(), attributes->Value(i));
    log->LogChanges(transaction, dataClass, id, "C", changeLog);
  });
}

void TServerSession::RecordEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                const std::string& id, const TRef<IParameters>& attributes, bool unlockRecord,
                                const TRef<ILogAttributes>& changeLog) {
  CheckRight(transaction, ClassID(dataClass, "RecordEdit"), id, "w", true);
  TRef<ILockService> locks = unlockRecord ? RequiredLockService("RecordEdit") : TRef<ILockService>();
  TRef<ILogService> log = RecordChangeLog(changeLog);
  WriteWithChangeLog(transaction, log, [&] {
    Service()->New()->DataService()->RecordEdit(transaction, dataClass, id, attributes);
    if (log) log->LogChanges(transaction, dataClass, id, "M", changeLog);
  });
  if (locks) UnlockOwnRecord(locks, id);
}

void TServerSession::RecordDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                  const std::string& id, bool unlockRecord, const TRef<ILogAttributes>& changeLog) {
  CheckRight(transaction, ClassID(dataClass, "RecordDelete"), id, "d", true);
  TRef<ILockService> locks = unlockRecord ? RequiredLockService("RecordDelete") : TRef<ILockService>();
  TRef<ILogService> log = RecordChangeLog(changeLog);
  WriteWithChangeLog(transaction, log, [&] {
    Service()->New()->DataService()->RecordDelete(transaction, dataClass, id);
    if (log) log->LogChanges(transaction, dataClass, id, "D", changeLog);
  });
  if (locks) UnlockOwnRecord(locks, id);
}

void TServerSession::RecordReplace(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                   const std::string& id, const std::string& newID, bool takeOverDetails) {
  CheckRight(transaction, ClassID(dataClass, "RecordReplace"), id, "w", true);
  Service()->New()->DataService()->RecordReplace(transaction, dataClass, id, newID, takeOverDetails);
}

void TServerSession::RecordMarkAsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                      const std::string& id, TDateTime accessDate) {
  CheckAccessRight(transaction, dataClass, id);
  Service()->New()->DataService()->RecordMarkAsRead(transaction, dataClass, id, accessDate);
}

void TServerSession::RecordFinalize(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                    const std::string& id) {
  CheckRight(transaction, ClassID(dataClass, "RecordFinalize"), id, "f", true);
  Service()->New()->DataService()->RecordFinalize(transaction, dataClass, id);
}

bool TServerSession::RecordsLock(const TRef<IRecordLockInfos>& lockInfos) {
  if (!lockInfos) throw EServerError(kClassName, "RecordsLock", 0, esError, "The lock list is missing.");
  TRef<ILockService> locks = RequiredLockService("RecordsLock");
  TRef<IServerDataClasses> registry = fServer ? fServer->GetDataClasses() : TRef<IServerDataClasses>();
  for (int32_t i = 0; i < lockInfos->Count(); ++i) {
    TRef<IRecordLockInfo> entry = lockInfos->Get(i);
    if (!entry) continue;
    // An entry of a class the node does not know is refused: its rights cannot be checked.
    TRef<IDataClass> dataClass = registry ? registry->GetByID(entry->GetCls()) : TRef<IDataClass>();
    if (!dataClass)
      throw EAccessDenied(kClassName, "RecordsLock", 0, esError, "Unknown data class " + entry->GetCls());
    CheckRight(nullptr, dataClass, kClassLevel, "w", true);
  }
  std::string name, computer, address;
  {
    std::lock_guard<std::mutex> lock(fFieldLock);
    name = fGranteeName;
    computer = fGranteeComputer;
    address = fIPAddress;
  }
  return locks->RecordsLock(fSessionID, name, computer, address, lockInfos);
}

bool TServerSession::RecordsUnlock(bool force, const TRef<IRecordLockInfos>& lockInfos) {
  if (!lockInfos) throw EServerError(kClassName, "RecordsUnlock", 0, esError, "The lock list is missing.");
  TRef<ILockService> locks = RequiredLockService("RecordsUnlock");
  return locks->RecordsUnlock(fSessionID, GetName(), force && Grantee()->IsAdministrator(), lockInfos);
}

TRef<IRecordLockInfos> TServerSession::GetLockedRecords() {
  // The list names every session's computer and address.
  RequireAdministrator("GetLockedRecords", "Only administrators can list the locked records.");
  return RequiredLockService("GetLockedRecords")->GetLockedRecords(TRef<IServerSession>(this));
}

void TServerSession::RemarkAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                               const std::string& recordID, TDateTime date, const std::string& remarkText) {
  CheckAccessRight(transaction, dataClass, recordID);
  Service()->New()->RemarkService()->RemarkAdd(transaction, dataClass, recordID, date, remarkText);
}

void TServerSession::RemarkDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                  const std::string& recordID, TDateTime date) {
  // Only the remark's writer or an administrator deletes it: refused here, before the service
  // is asked (which insists on the same).
  CheckAccessRight(transaction, dataClass, recordID);
  fRights.CheckRemarkWriter(transaction, dataClass, recordID, date);
  Service()->New()->RemarkService()->RemarkDelete(transaction, dataClass, recordID, date);
}

TRef<IData> TServerSession::RemarksRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                        const TRef<IStorage>& storage, const std::string& recordID) {
  CheckAccessRight(transaction, dataClass, recordID);
  return Service()->New()->RemarkService()->RemarksRead(transaction, dataClass, storage, recordID);
}

}  // namespace kestrova
