// FakeServerDeps.h - a node made of the fakes of this folder: TFakeNode gives TKSServer the
// parts other modules make (TKSServerDeps), writes a journal of the steps in the order the
// start takes them, and keeps the fakes it made for the test to look at.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FakeServerDataClasses.h"
#include "FakeServerServices.h"
#include "FakeServerSession.h"
#include "FakeServerStorages.h"
#include "FakeServerTransaction.h"
#include "Server.Server.h"

namespace kestrova {

//! The dependencies of a node as fakes. It must outlive every server built with its Deps().
class TFakeNode {
public:
  //! A node whose database holds an empty SYS$META.
  TFakeNode();
  ~TFakeNode();
  TFakeNode(const TFakeNode&) = delete;
  TFakeNode& operator=(const TFakeNode&) = delete;

  //! Every part, each writing its step to the journal when the server asks for it.
  TKSServerDeps Deps();
  //! The steps so far, in order: "sessions", "root session", "data classes", "storages",
  //! "storages.Init" (with what the node held then), "settings service", "node identifier claimed",
  //! "transactions recovered" (with the node identity when it was read), "data classes.Init",
  //! "lock service", "load-balancing nodes", "scheduler started", "scheduler ended".
  std::vector<std::string> Journal() const;
  void ClearJournal();

  // What the start meets.
  //! Storages that the registry's Init loads: identifier and name.
  std::vector<std::pair<std::string, std::string>> RegisteredStorages;
  bool FailStoragesInit = false;
  bool FailDataClassesInit = false;
  bool FailRecovery = false;
  //! The claim of the node identifier refuses, as when a live node holds it.
  bool FailClaim = false;
  //! The system database the root session's transactions read and write.
  std::shared_ptr<TFakeDatabase> Database;

  // The fakes made by the last start.
  TRef<TFakeServerSessions> Sessions;
  TRef<TFakeServerSession> RootSession;
  TRef<TFakeServerDataClasses> DataClasses;
  TRef<TFakeServerStorages> Storages;
  TRef<TFakeSettingsService> SettingsService;
  TRef<TFakeLockService> LockService;

private:
  void Write(const std::string& step);

  bool fStarting = false;
  mutable std::mutex fLock;
  std::vector<std::string> fJournal;
};

}  // namespace kestrova
