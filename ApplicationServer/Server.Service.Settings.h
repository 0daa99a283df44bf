// Server.Service.Settings.h - module Server.Service.Settings: the node's settings service
// (TSettingsService): the name and value rows of SYS$META in the system storage, read once into
// memory and read again after every change made through the service. The rows "id" and "version"
// belong to the server object and cannot be changed or deleted here; the rows of secrets (the
// OpenAI token "openai-auth" and every name ending in "-auth", "-password", "-secret" or
// "-token", in any letter case) are read only by administrators and the node itself.
//
// The server object makes the one settings service of the node for its root session. A read
// hands out a result set that no later change alters (a change makes new sets) and that many
// threads may read at once: callers must only read it.
//
// Threads: one reader/writer lock over the cached sets, waiting writers first. Reads share it; the
// first read after a change fills the cache under the writer side, so that two readers never
// query at once; a change holds the writer side from emptying the cache until its statements are
// committed or rolled back, so no reader fills the cache from a table being changed.
//
// Limits: a name holds at most 50 characters and a value at most 255 (the columns' sizes), on
// every driver.
#pragma once

#include <string>

#include "Common.Rtl.SyncObjs.h"
#include "Server.Service.h"

namespace kestrova {

//! The node's settings service.
class KS_SERVER_API TSettingsService : public TBaseService, public ISettingsService {
public:
  //! The settings service of the server, acting as the session (the root session when none).
  TSettingsService(IksServer* server, const TRef<IServerSession>& session);
  ~TSettingsService() override;

  // ---- ISettingsService ---------------------------------------------------------------------------
  //! Every row for an administrator or the node's own session, the rows of secrets left out for
  //! anyone else (also for none named).
  TRef<IData> SettingsRead(const TRef<IServerSession>& caller) override;
  //! Replaces the row of the name, in one transaction; "id" and "version" raise "You cannot change
  //! readonly settings." (an Exception) before anything happens.
  void SettingsUpdate(const std::string& name, const std::string& value) override;
  //! Deletes the row of the name; "id" and "version" raise "You cannot delete readonly settings."
  //! (an Exception) before anything happens.
  void SettingsDelete(const std::string& name) override;

  //! True for the name of a secret setting.
  static bool IsSecretName(const std::string& name);

private:
  // Fills the cache from SYS$META unless it is filled; under the writer side.
  void Fill();

  TLightweightMREW fLock;
  // Every row, and the rows without secrets; both none while the table must be read again.
  TRef<IData> fAll;
  TRef<IData> fPublic;
};

}  // namespace kestrova
