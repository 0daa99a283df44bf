// HostTestHooks.h - requests that only the test build of kestrova.server answers
// (kestrova.server.testhooks, which THostNode runs with TestHooks set): one shows the session a
// request runs in and the node's session list, one fills the request's session with a grantee as
// a login does, until the login itself is served, and two hold the node's commits across storages
// at a point of theirs until the test lets them go on. The test process registers the same rows.
#pragma once

#include <cstdint>
#include <vector>

#include "Socket.RequestTable.h"

namespace kestrova {

//! The codes of the hooks, outside the request table's.
struct TTestHookRequests {
  //! "/test/session": results "session" (the request's session id), "recordSession" (the
  //! record's), "grantee", "computerUID", "holders" (the acquisitions counted), "inFlight",
  //! "ipAddress", "security", "lastRequestAt", "listed" (the ids of the node's session list, in
  //! order, joined by ","), and the node's counts "quickReadsAnswered" and "quickReadsRefused".
  static constexpr int32_t Session = 90001;
  //! "/test/login": parameters "username", "password", "COMPUTER_NAME", "COMPUTER_UID"; the
  //! session gets that grantee and the record that login. Result "loginSuccess" true.
  static constexpr int32_t Login = 90002;
  //! "/test/commit/hold": parameter "point", a point of the commit across storages ("decided":
  //! every storage prepared and the decision recorded, before phase 2); from now on every commit
  //! that reaches it waits there until it is released (at most 60 s). An empty point holds none.
  static constexpr int32_t CommitHold = 90003;
  //! "/test/commit/waiting": result "waiting", the commits that wait at the point now; with the
  //! parameter "release" true, they go on (and the point holds no more).
  static constexpr int32_t CommitWaiting = 90004;
};

//! The request table with the hooks' rows after it.
inline std::vector<TRequestMapping> RequestTableWithTestHooks() {
  std::vector<TRequestMapping> rows = RequestTable();
  rows.push_back(TRequestMapping::Create(TTestHookRequests::Session, "/test/session", {rmoDecodeBodyToParams}));
  rows.push_back(TRequestMapping::Create(TTestHookRequests::Login, "/test/login", {rmoDecodeBodyToParams}));
  rows.push_back(TRequestMapping::Create(TTestHookRequests::CommitHold, "/test/commit/hold", {rmoDecodeBodyToParams}));
  rows.push_back(
      TRequestMapping::Create(TTestHookRequests::CommitWaiting, "/test/commit/waiting", {rmoDecodeBodyToParams}));
  return rows;
}

//! Registers that table as the process's (the test build of the host and the tests of it).
inline void RegisterRequestTableWithTestHooks() { TRequestMappings::InitMappings(RequestTableWithTestHooks()); }

}  // namespace kestrova
