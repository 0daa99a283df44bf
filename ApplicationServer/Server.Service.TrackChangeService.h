// Server.Service.TrackChangeService.h - module Server.Service.TrackChangeService: the change-
// tracking service (TTrackChangeService), a reserved interface: its operations do nothing, and no
// session's service creator hands one out.
#pragma once

#include <string>

#include "Server.Service.h"

namespace kestrova {

//! Change tracking, reserved.
class KS_SERVER_API TTrackChangeService : public TBaseService, public ITrackChangeService {
public:
  using TBaseService::TBaseService;
  ~TTrackChangeService() override;

  void TrackGranteeStart(const std::string&) override {}
  void TrackGranteeStop(const std::string&) override {}
  void TrackChanges() override {}
  bool GetRunning() override { return false; }
};

}  // namespace kestrova
