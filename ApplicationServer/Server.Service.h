// Server.Service.h - the base of every service behind a server session (TBaseService): the server
// and the session a service works for, and the conventions all services share: the error of a
// failed check, the bracket of an operation's transaction level, and the acting grantee and time.
//
// A service is a counted object made for one call of one request and used by that request's
// thread alone; it keeps nothing between calls. The services are made by the session's service
// creator (Server.Session) from the makers of TServerSessionDeps; the lock and settings services
// are the node's single objects.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Rtl.DateTime.h"
#include "Server.Export.h"
#include "Server.Interfaces.h"

namespace kestrova {

//! Runs work inside one level of the transaction: Start, then Commit when work returned; when
//! work raises, Rollback and the same exception again. A failure of that rollback goes to
//! rollbackFailed and is never raised, so that it does not hide the failure that led to it.
template <class F, class G>
auto InTransactionLevel(const TRef<ITransaction>& transaction, F&& work, G&& rollbackFailed) -> decltype(work()) {
  transaction->Start();
  try {
    if constexpr (std::is_void_v<decltype(work())>) {
      work();
      transaction->Commit();
    } else {
      auto result = work();
      transaction->Commit();
      return result;
    }
  } catch (...) {
    try {
      transaction->Rollback();
    } catch (const std::exception& e) {
      rollbackFailed(e);
    } catch (...) {
    }
    throw;
  }
}

//! The base of the services: the server of the node and the session the service works for.
class KS_SERVER_API TBaseService : public TInterfacedObject {
public:
  //! A service of the server (which outlives it) for the session; with no session it works for
  //! the server's own root session, as the node itself. The server must be given.
  TBaseService(IksServer* server, const TRef<IServerSession>& session);
  ~TBaseService() override;

  //! The server the service belongs to.
  IksServer* Server() const noexcept { return fServer; }
  //! The session the service works for; never nil.
  const TRef<IServerSession>& Session() const noexcept { return fSession; }

  //! True for a session that may see what concerns every user (locks, logged users, secret
  //! settings): one without rights checks (the node's own root session) or an administrator's.
  //! False for none.
  static bool IsAdministratorSession(const TRef<IServerSession>& session);

protected:
  //! Raises EServerError of this object's class with the method and the description, code 0,
  //! severity error.
  [[noreturn]] void Error(const std::string& method, const std::string& description) const;
  //! The identifier of the grantee on whose behalf the service stamps rows.
  std::string GranteeID() const;
  //! The session's time now, in UTC.
  TDateTime Now() const;
  //! True for the node's own session (its security is off): the checks a service makes of its
  //! caller let it pass, as the session's rights checks do.
  bool ActsForNode() const;
  //! The storages of a class's storage list, in order; none for no list.
  static std::vector<TRef<IStorage>> StoragesOf(const TRef<IStorages>& storages);

  //! Runs work inside one level of the transaction (InTransactionLevel). A caller that started
  //! the transaction keeps the decision: nothing reaches the storages before its own outermost
  //! Commit.
  template <class F>
  auto Bracket(const TRef<ITransaction>& transaction, F&& work) -> decltype(work()) {
    return InTransactionLevel(transaction, std::forward<F>(work),
                              [this](const std::exception& e) { LogRollbackFailure(e); });
  }

  //! The server (uncounted: the host owns it and it outlives every session and service).
  IksServer* const fServer;
  //! The session (counted).
  TRef<IServerSession> fSession;

private:
  // Logs that the rollback after a failed operation failed, under this object's class.
  void LogRollbackFailure(const std::exception& e) const noexcept;
};

}  // namespace kestrova
