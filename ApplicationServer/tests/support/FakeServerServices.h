// FakeServerServices.h - the node-wide services for the server's tests: a lock service that
// keeps nothing and a settings service over a name-to-value map.
#pragma once

#include <map>
#include <string>

#include "Common.Classes.Base.h"
#include "Server.Interfaces.h"

namespace kestrova {

//! A lock service made for a root session; every lock operation raises ENotImplemented.
class TFakeLockService : public TInterfacedObject, public ILockService {
public:
  explicit TFakeLockService(const TRef<IServerSession>& root) : Root(root) {}
  ~TFakeLockService() override;

  //! The session it was made for.
  TRef<IServerSession> Root;

  bool RecordsLock(int64_t, const std::string&, const std::string&, const std::string&,
                   const TRef<IRecordLockInfos>&) override;
  bool RecordsUnlock(int64_t, const std::string&, bool, const TRef<IRecordLockInfos>&) override;
  void RecordUnlock(const std::string&) override;
  void SessionUnlock(int64_t sessionId) override;
  TRef<IRecordLockInfos> GetLockedRecords() override;
};

//! A settings service made for a root session, over a map; SettingsRead gives the rows "NAME",
//! "VAL".
class TFakeSettingsService : public TInterfacedObject, public ISettingsService {
public:
  explicit TFakeSettingsService(const TRef<IServerSession>& root) : Root(root) {}
  ~TFakeSettingsService() override;

  TRef<IServerSession> Root;
  std::map<std::string, std::string> Values;

  TRef<IData> SettingsRead() override;
  void SettingsUpdate(const std::string& name, const std::string& value) override { Values[name] = value; }
  void SettingsDelete(const std::string& name) override { Values.erase(name); }
};

}  // namespace kestrova
