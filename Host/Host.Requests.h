// Host.Requests.h - the host's table from request code to the operation that answers it. A row of
// the request table without an entry here is answered with "success" false and an error naming
// its code and path; the modules that build the session's operations add their entries.
#pragma once

#include <vector>

#include "Host.ServerConnection.h"

namespace kestrova {

//! The handler of each code the host serves (TKSServerConnection::SetRequestHandlers).
const TRequestHandlers& RequestHandlers();

//! The storages of a request the records may answer on the I/O thread (TQuickReadClassifier): a
//! read by id (121) by class outside a transaction, naming no storage and not the archives, whose
//! class's primary storage is SQLite; empty for any other request. An unknown class raises.
std::vector<TRef<IStorage>> QuickReadStorages(IServerSession& session, IRequest& request);

}  // namespace kestrova
