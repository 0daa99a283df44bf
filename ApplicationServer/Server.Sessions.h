// Server.Sessions.h - module Server.Sessions: the session list of a node (TServerSessions) and
// the admission of a request to a session (AcquireSession, ReleaseSession), which the server
// object offers the host.
//
// Admission: an acquisition first removes the expired sessions, then finds the first session of
// the id, grantee name and computer UID (names and UIDs in any case) or appends a new one, and
// counts one more holder; a release counts one fewer and, at none left, removes that session
// object from the list. A session that left the list stays usable by whoever holds it, and goes
// with its last reference; one that goes with no holder counted drops its record locks.
//
// Locks: the list's reader/writer lock; acquisition, release and removal take the writer side
// (each as one step, released also when it fails), readers (message delivery) the reader side.
// The list's own operations take no lock: callers hold it around them.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "Common.Classes.Base.h"
#include "Common.Classes.Containers.h"
#include "Server.Export.h"
#include "Server.Interfaces.h"
#include "Server.Session.h"

namespace kestrova {

//! The sessions of a node (IServerSessions), which the server object holds.
class KS_SERVER_API TServerSessions : public TInterfacedObject, public IServerSessions {
public:
  //! An empty list of the server (which outlives it); its sessions are made with the parts.
  explicit TServerSessions(IksServer* server,
                           std::shared_ptr<const TServerSessionDeps> parts = TServerSessionDeps::DefaultDeps());
  ~TServerSessions() override;

  //! A new session of that id, appended.
  TRef<IServerSession> Add(int64_t sessionId) override;
  //! Removes every session of that id.
  void Delete(int64_t sessionId) override;
  void Remove(const TRef<IServerSession>& session) override;
  //! Removes, from the last to the first, every session expired at the clock's time now (read
  //! once).
  void DeleteExpired() override;
  void Lock(bool read) override;
  void Unlock(bool read) override;
  int32_t Count() override { return fList.GetCount(); }
  TRef<IServerSession> Get(int32_t index) override;

private:
  std::shared_mutex fLock;
  TInterfacedObjectList<TServerSession> fList;
  IksServer* fKSServer;
  std::shared_ptr<const TServerSessionDeps> fDeps;
};

//! The session of that id, grantee name and computer UID in the list, made when there is none,
//! with one more holder counted; the expired sessions are removed first. Never none.
KS_SERVER_API TRef<IServerSession> AcquireSession(IServerSessions& sessions, int64_t sessionId,
                                                  const std::string& granteeName, const std::string& computer,
                                                  const std::string& computerUID);
//! One holder fewer; with none left the session leaves the list (sessions may be nullptr: a node
//! stopped meanwhile). Nothing for none.
KS_SERVER_API void ReleaseSession(IServerSessions* sessions, const TRef<IServerSession>& session);

}  // namespace kestrova
