// Server.Service.TrackChangeService.cpp - the reserved change-tracking service.
#include "Server.Service.TrackChangeService.h"

namespace kestrova {

TTrackChangeService::~TTrackChangeService() = default;

}  // namespace kestrova
