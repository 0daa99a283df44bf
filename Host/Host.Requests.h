// Host.Requests.h - the host's table from request code to the operation that answers it. A row of
// the request table without an entry here is answered with "success" false and an error naming
// its code and path; the modules that build the session's operations add their entries.
#pragma once

#include "Host.ServerConnection.h"

namespace kestrova {

//! The handler of each code the host serves (TKSServerConnection::SetRequestHandlers).
const TRequestHandlers& RequestHandlers();

}  // namespace kestrova
