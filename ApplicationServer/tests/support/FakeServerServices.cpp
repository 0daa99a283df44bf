// FakeServerServices.cpp - the fake node-wide services.
#include "FakeServerServices.h"

#include "Common.Data.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

TFakeLockService::~TFakeLockService() = default;

bool TFakeLockService::RecordsLock(int64_t, const std::string&, const std::string&, const std::string&,
                                   const TRef<IRecordLockInfos>&) {
  throw ENotImplemented("TFakeLockService.RecordsLock");
}
bool TFakeLockService::RecordsUnlock(int64_t, const std::string&, bool, const TRef<IRecordLockInfos>&) {
  throw ENotImplemented("TFakeLockService.RecordsUnlock");
}
void TFakeLockService::RecordUnlock(const std::string&) { throw ENotImplemented("TFakeLockService.RecordUnlock"); }
void TFakeLockService::SessionUnlock(int64_t) { throw ENotImplemented("TFakeLockService.SessionUnlock"); }
TRef<IRecordLockInfos> TFakeLockService::GetLockedRecords() {
  throw ENotImplemented("TFakeLockService.GetLockedRecords");
}

TFakeSettingsService::~TFakeSettingsService() = default;

TRef<IData> TFakeSettingsService::SettingsRead() {
  TRef<TData> data = MakeRef<TData>();
  data->GetFields()->Add("NAME");
  data->GetFields()->Add("VAL");
  int32_t record = 0;
  for (const auto& [name, value] : Values) {
    data->SetValue(record, 0, Variant(name));
    data->SetValue(record, 1, Variant(value));
    ++record;
  }
  return TRef<IData>(data.get());
}

}  // namespace kestrova
