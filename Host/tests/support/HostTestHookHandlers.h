// HostTestHookHandlers.h - the handlers of the requests of HostTestHooks.h, which the test build
// of kestrova.server adds to its table.
#pragma once

#include "Host.ServerConnection.h"
#include "HostTestHooks.h"

namespace kestrova {

//! Adds the hooks' handlers to the host's table.
void AddTestHookHandlers(TRequestHandlers& handlers);

}  // namespace kestrova
