// Host.Requests.System.cpp - the rows of the node's own services: the sequence generators, the
// settings read, the list of logged-in users, the grant and revocation of rights on objects and
// the backups of storages. Each reads the parameters the client session sends and calls one
// operation of the request's session, whose checks decide.
#include <string>

#include "Common.Exception.h"
#include "Common.Interfaces.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Variant.h"
#include "Common.UserStatistics.h"
#include "Host.Requests.Support.h"
#include "Server.Interfaces.h"
#include "Socket.Request.h"

namespace kestrova {

namespace {

using namespace requests;

constexpr const char* kClassName = "TKSServerConnection";

// ---- generators ------------------------------------------------------------------------------

void GeneratorRead(TKSServerConnection&, const TRef<IServerSession>& session, IRequest&, IResponse& response) {
  TRef<IData> data = session->GeneratorsRead();
  Succeeded(response);
  AttachResultSet(response, data);
}

template <bool Add>
void GeneratorWrite(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                    IResponse& response) {
  const std::string id = Text(request, "ID");
  const std::string name = Text(request, "NAME");
  const std::string code = Text(request, "CODE");
  // Absent, the database's own first value and step.
  const int32_t start = Integer(request, "STARTWITH");
  const int32_t increment = Integer(request, "INCREMENTBY", 1);
  if (Add)
    session->GeneratorAdd(id, name, code, start, increment);
  else
    session->GeneratorEdit(id, name, code, start, increment, Flag(request, "FORCE"));
  Succeeded(response);
}

void GeneratorDelete(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                     IResponse& response) {
  session->GeneratorDelete(Text(request, "ID"), Text(request, "NAME"));
  Succeeded(response);
}

void GeneratorNext(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  const Variant value = session->GeneratorNextValue(Text(request, "NAME"));
  Succeeded(response);
  response.GetResults()->Add("VALUE", value);
}

// ---- settings and the logged-in users --------------------------------------------------------

// The session tells the node's settings service who asks: the rows of secrets are an
// administrator's.
void SettingsRead(TKSServerConnection&, const TRef<IServerSession>& session, IRequest&, IResponse& response) {
  TRef<IData> data = session->SettingsRead();
  Succeeded(response);
  AttachResultSet(response, data);
}

void LoggedUsers(TKSServerConnection&, const TRef<IServerSession>& session, IRequest&, IResponse& response) {
  TRef<ILoggedUsers> users = session->GetLoggedUsers();
  Succeeded(response);
  response.GetResults()->Add("loggedUsers", Variant(users ? users->ToString() : std::string()));
}

// ---- rights on objects -----------------------------------------------------------------------

template <bool Grant>
void RightChange(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  TRef<IDataClass> dataClass = NamedClass(*session, request, "CLASS");
  const std::string objectID = Text(request, "ID");
  const std::string granteeID = Text(request, "GRANTEE");
  const std::string acl = Text(request, "ACL");
  if (Grant)
    session->RightsOnObjectGrant(dataClass, objectID, granteeID, acl);
  else
    session->RightsOnObjectRevoke(dataClass, objectID, granteeID, acl);
  Succeeded(response);
}

// ---- backups ---------------------------------------------------------------------------------

// The client writes a backup from the answer's first attachment. None of the node's storage
// drivers copies a database or an archive (their entries have no backup, and the storage service
// answers false), so past the session's check ("s" on the grantee class) the row says so rather
// than answer an empty backup as made.
template <bool Data>
void StorageBackup(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse&) {
  const std::string id = Text(request, "ID");
  const std::string path = Text(request, "PATH");
  const char* method = Data ? "StorageBackupDataStorage" : "StorageBackupFileStorage";
  const bool made = Data ? session->StorageBackupDataStorage(id, path) : session->StorageBackupFileStorage(id, path);
  const std::string kind = Data ? "data" : "file";
  const std::string text =
      made ? "The backup of the " + kind + " storage of %s cannot be sent: sending backups is not built."
           : "The node makes no backup of the " + kind + " storage of %s: its storage drivers offer no backup.";
  throw EServerError(kClassName, method, 0, esError, text, {Variant(id)});
}

}  // namespace

void requests::AddSystemHandlers(TRequestHandlers& handlers) {
  using R = TRequests;
  handlers.Add({
      {R::GeneratorRead, GeneratorRead},
      {R::GeneratorAdd, GeneratorWrite<true>},
      {R::GeneratorEdit, GeneratorWrite<false>},
      {R::GeneratorDelete, GeneratorDelete},
      {R::GeneratorNext, GeneratorNext},
      {R::SettingsRead, SettingsRead},
      {R::StatsLoggedusers, LoggedUsers},
      {R::RightGrant, RightChange<true>},
      {R::RightRevoke, RightChange<false>},
      {R::StorageBackupDb, StorageBackup<true>},
      {R::StorageBackupFile, StorageBackup<false>},
  });
}

}  // namespace kestrova
