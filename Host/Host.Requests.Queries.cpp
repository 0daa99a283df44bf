// Host.Requests.Queries.cpp - the rows of the query and the schema of a client's transaction
// (131-135, 138, 361, 362): the query arrives as its JSON text, the schema as its text, and each
// runs on the request's transaction through the session, whose checks decide what may run.
#include <string>
#include <vector>

#include "Common.Exception.h"
#include "Common.Interfaces.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Variant.h"
#include "Common.Utils.Variants.h"
#include "Host.Requests.Support.h"
#include "Server.Interfaces.h"
#include "Socket.Request.h"

namespace kestrova {

namespace {

using namespace requests;

// 138: the statements the node would run for the query on its first storage.
void QuerySQLs(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  TRef<ITransaction> transaction = RequestTransaction(*session, request);
  const TSQLs sqls =
      session->QuerySQLs(transaction, NamedStorages(*session, request, "storage"), Text(request, "sqls"));
  Succeeded(response);
  TParameters* results = response.GetResults();
  results->Add("sqls_select", Variant(sqls.SelectSQL()));
  results->Add("sqls_inserts", TVarUtils::StringArrayToVariantArray(sqls.InsertSQLs()));
  results->Add("sqls_updates", TVarUtils::StringArrayToVariantArray(sqls.UpdateSQLs()));
  results->Add("sqls_deletes", TVarUtils::StringArrayToVariantArray(sqls.DeleteSQLs()));
}

// 131: one result set, or with "selectMany" one per storage read.
void QuerySelect(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  TRef<ITransaction> transaction = RequestTransaction(*session, request);
  const std::vector<TRef<IData>> sets = session->QuerySelect(
      transaction, NamedStorages(*session, request, "storage"), Text(request, "select"), Flag(request, "selectMany"));
  Succeeded(response);
  for (const TRef<IData>& set : sets) AttachResultSet(response, set);
}

// 135: "exists".
void QueryExists(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  TRef<ITransaction> transaction = RequestTransaction(*session, request);
  const bool exists =
      session->QueryExists(transaction, NamedStorages(*session, request, "storage"), Text(request, "select"));
  Succeeded(response);
  response.GetResults()->Add("exists", Variant(exists));
}

// 132, 133 and 134: the query's text under the name of its operation.
template <void (IServerSession::*Write)(const TRef<ITransaction>&, const std::vector<TRef<IStorage>>&,
                                         const std::string&)>
TRequestHandler QueryWrite(const char* parameter) {
  return [parameter](TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                     IResponse& response) {
    TRef<ITransaction> transaction = RequestTransaction(*session, request);
    ((*session).*Write)(transaction, NamedStorages(*session, request, "storage"), Text(request, parameter));
    Succeeded(response);
  };
}

// 361: the changes the schema text asks for, each built by the node from the registered class.
void SchemaWrite(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  TRef<ITransaction> transaction = RequestTransaction(*session, request);
  session->SchemaWrite(transaction, NamedClass(*session, request, "SCHCLS"),
                       NamedStorage(*session, request, "SCHSTORAGE"), Text(request, "SCHDATA"));
  Succeeded(response);
}

// 362: the DDL of those changes, in "SCHDATA".
void SchemaDDL(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  TRef<ITransaction> transaction = RequestTransaction(*session, request);
  const std::string ddl = session->SchemaDDL(transaction, NamedClass(*session, request, "SCHCLS"),
                                             NamedStorage(*session, request, "SCHSTORAGE"), Text(request, "SCHDATA"));
  Succeeded(response);
  response.GetResults()->Add("SCHDATA", Variant(ddl));
}

}  // namespace

namespace requests {

void AddQueriesHandlers(TRequestHandlers& handlers) {
  using R = TRequests;
  handlers.Add({
      {R::RecordQuerySqls, QuerySQLs},
      {R::RecordQuerySelect, QuerySelect},
      {R::RecordQueryExists, QueryExists},
      {R::RecordQueryInsert, QueryWrite<&IServerSession::QueryInsert>("insert")},
      {R::RecordQueryUpdate, QueryWrite<&IServerSession::QueryUpdate>("update")},
      {R::RecordQueryDelete, QueryWrite<&IServerSession::QueryDelete>("delete")},
      {R::DataclassSchemaWrite, SchemaWrite},
      {R::DataclassSchemaDdl, SchemaDDL},
  });
}

}  // namespace requests

}  // namespace kestrova
