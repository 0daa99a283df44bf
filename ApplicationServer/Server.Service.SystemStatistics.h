// Server.Service.SystemStatistics.h - module Server.Service.SystemStatistics: the system
// statistics service (TSystemStatisticsService), which answers who is logged in to the node: one
// entry per session of the node's list that has a grantee and has not expired, with the user, the
// client, its address, its traffic and its times. The list names users, computers and addresses,
// so only an administrator's session or the node's own gets it.
//
// Threads: the walk holds the session list's reader side throughout, so sessions are neither
// added nor removed meanwhile; other readers may walk it at once.
#pragma once

#include "Server.Service.h"

namespace kestrova {

//! The statistics of the node for one session (made per request).
class KS_SERVER_API TSystemStatisticsService : public TBaseService, public ISystemStatisticsService {
public:
  using TBaseService::TBaseService;
  ~TSystemStatisticsService() override;

  //! The sessions logged in and not expired, in list order; EAccessDenied unless the service's
  //! session is an administrator's or the node's own. An empty list while the node has none.
  TRef<ILoggedUsers> GetLoggedUsers() override;
};

}  // namespace kestrova
