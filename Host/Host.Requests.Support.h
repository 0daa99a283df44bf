// Host.Requests.Support.h - what the handlers of every topic share: reading a request's
// parameters, writing the answer, and finding the node's objects a request names. The table of
// Host.Requests.cpp takes the rows of each topic file (Host.Requests.<Topic>.cpp) through its
// Add<Topic>Handlers function.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common.Interfaces.h"
#include "Host.ServerConnection.h"
#include "Server.Interfaces.h"

namespace kestrova::requests {

// ---- reading a request and writing its answer
// A parameter that is absent (or null, or empty text) gives the default; one that is present
// but cannot be read as its type raises EMalformedInput naming it and the type: the client's fault.
std::string Text(IRequest& request, const char* name, const std::string& absent = {});
//! A Boolean, "true"/"false" ("T"/"F") in any case, or a number (0 is false), also as text.
bool Flag(IRequest& request, const char* name, bool absent = false);
//! An integer within the type's range, also as its text (a fraction is cut off).
int32_t Integer(IRequest& request, const char* name, int32_t absent = 0);
int64_t Integer64(IRequest& request, const char* name, int64_t absent = 0);
//! A parameter list the client sends as a nested object (it arrives as its JSON text); none when absent.
TRef<IParameters> NestedParameters(IRequest& request, const char* name);
//! The change-log entry a client asks for under that name; none when absent.
TRef<ILogAttributes> ChangeLog(IRequest& request, const char* name = "changedFields");

void Succeeded(IResponse& response);
//! A result set as the next attachment, in the binary form the client reads (none: an empty one).
void AttachResultSet(IResponse& response, const TRef<IData>& data);

// ---- the request's transaction
//! The session's own transaction of the request's id, which must be one it holds.
TRef<ITransaction> HeldTransaction(IServerSession& session, IRequest& request);
//! For id 0 a new transaction of the session, not started, in which each operation runs
//! implicitly; else the session's own of that id. An id the session does not hold (another
//! session's, or one from before the node restarted) is refused: the request never runs as if
//! outside its transaction.
TRef<ITransaction> RequestTransaction(IServerSession& session, IRequest& request);

// ---- the node's objects a request names
IksServer& ServerOf(IServerSession& session);
//! The registered data class of that name (letter case ignored); refused when there is none.
TRef<IDataClass> NamedClass(IServerSession& session, IRequest& request, const char* name);
//! The registered storage of that name; none when the request names none.
TRef<IStorage> NamedStorage(IServerSession& session, IRequest& request, const char* name);
//! The storages of a list of names, in its order; a name the node does not know is refused.
std::vector<TRef<IStorage>> NamedStorages(IServerSession& session, IRequest& request, const char* name);

// ---- the rows of each topic, which MakeRequestHandlers adds after its own
//! The generators, the settings read, the logged-in users, the rights grant and revoke, the backups.
void AddSystemHandlers(TRequestHandlers& handlers);
//! The query and the schema of a transaction (131-135, 138, 361, 362).
void AddQueriesHandlers(TRequestHandlers& handlers);
//! The data classes' own operations (302-306, 330-332).
void AddDataClassesHandlers(TRequestHandlers& handlers);
//! The documents and their files (151-164, Host.Requests.Documents.cpp).
void AddDocumentHandlers(TRequestHandlers& handlers);
//! The web files: below WebRoot and WebStatic, and an application's (Host.Requests.Web.cpp).
void AddWebHandlers(TRequestHandlers& handlers);

// ---- rows without an operation of their own
//! Answers a row that no operation of this node serves.
TRequestHandler Unsupported(int32_t code);

}  // namespace kestrova::requests
