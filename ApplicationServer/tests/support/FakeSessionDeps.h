// FakeSessionDeps.h - what a real server session is made with, as fakes: a clock the test sets,
// the services that the session's checks and the registries call (each recording what it was
// asked), and transactions on a fake database, each one made kept for the test to look at.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "Common.Rtl.DateTime.h"
#include "FakeServerServices.h"
#include "FakeServerTransaction.h"
#include "Server.Session.h"

namespace kestrova {

//! The dependencies of sessions for tests. It must outlive the sessions made with Deps().
class TFakeSessionDeps {
public:
  TFakeSessionDeps();
  ~TFakeSessionDeps();
  TFakeSessionDeps(const TFakeSessionDeps&) = delete;
  TFakeSessionDeps& operator=(const TFakeSessionDeps&) = delete;

  //! The sessions' clock (UTC); 0 until set.
  std::atomic<TDateTime> Now{0};
  TRef<TFakeSecurityManagementService> Security;
  TRef<TFakeDataClassService> DataClasses;
  TRef<TFakeStorageService> Storages;
  //! The database of the transactions the sessions acquire.
  std::shared_ptr<TFakeDatabase> Database;

  //! Dependencies whose services are the ones above, whose transactions are TFakeTransactions on Database
  //! (each kept in Made, and with it the session it was made for) and whose open-transaction lists
  //! are TFakeTransactions.
  std::shared_ptr<const TServerSessionDeps> Deps();
  //! The transactions made so far, in order, and the logs they were made with.
  std::vector<TRef<ITransaction>> Made() const;
  std::vector<TRef<ILog>> MadeWithLogs() const;

private:
  mutable std::mutex fLock;
  std::vector<TRef<ITransaction>> fMade;
  std::vector<TRef<ILog>> fLogs;
};

}  // namespace kestrova
