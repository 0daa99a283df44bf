// Socket.RequestTable.h - the one request table of the system: every request code with its path
// and options. The server host and the client socket session both register this definition, so
// the two sides can never disagree on a code or a path.
#pragma once

#include <vector>

#include "Socket.Export.h"
#include "Socket.Request.h"

namespace kestrova {

//! The rows of the request table, in registration order (114 rows).
KS_SOCKET_API const std::vector<TRequestMapping>& RequestTable();

//! Registers RequestTable() as the process's table (TRequestMappings::InitMappings). Call it
//! before any thread reads the table; a second call registers the same rows again.
KS_SOCKET_API void RegisterRequestTable();

}  // namespace kestrova
