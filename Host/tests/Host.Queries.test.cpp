// Host.Queries.test.cpp - the query and the schema of a client's transaction on a node made by its
// first start: the query travels as the client sends it (the object under "select", its text
// under "sqls", "insert", "update" and "delete"), is read by the node's query reader and refused
// when it names a table that is no data class's; a query that carries SQL text is refused as bad
// input; the request's transaction must be the session's own; and a schema names a registered
// class.
#include <gtest/gtest.h>

#include <string>

#include "Common.ClassDefinition.h"
#include "Common.Exception.h"
#include "Common.Interfaces.h"
#include "Common.Parameters.h"
#include "Common.Query.Schema.h"
#include "Common.Query.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Variant.h"
#include "HostNode.h"
#include "Socket.ClientConnection.h"
#include "Socket.Request.h"

namespace kestrova {
namespace {

class HostQueries : public ::testing::Test {
protected:
  static void SetUpTestSuite() { THostNode::RegisterClientTables(); }
};

// The message of the error the request raises; empty when it succeeds.
std::string Answer(TSocketClientConnection& client, int32_t code, TParameters& params, int64_t transaction = 0) {
  try {
    TRef<TParameters> results = MakeRef<TParameters>();
    client.PostRequest(code, &params, results.get(), nullptr, false, transaction, true);
    return {};
  } catch (const EBaseError& e) {
    return e.Message();
  }
}

// A query on one table, as a client builds it.
TRef<TQuery> TableQuery(const std::string& table) {
  TRef<TQuery> query = MakeRef<TQuery>(nullptr, std::vector<TRef<IStorage>>{}, table, "", true);
  query->PrepareSelect(std::vector<std::string>{"*"});
  return query;
}

TEST_F(HostQueries, AQueryNamingNoDataClassesTableIsRefusedInEachRow) {
  THostNode node;
  node.Start();
  auto client = node.ConnectAsRoot();
  TRef<TQuery> storages = TableQuery("SYS$STORAGE");
  const std::string refused = "Query refused: the table SYS$STORAGE is not a table of a data class";

  // The select and exists rows take the query object itself, the others its text.
  for (int32_t code : {TRequests::RecordQuerySelect, TRequests::RecordQueryExists}) {
    TRef<TParameters> params = MakeRef<TParameters>();
    params->Add("select", Variant::FromInterface(static_cast<IQuery*>(storages.get())));
    params->Add("storage", Variant(std::string("SYSTEM")));
    params->Add("selectMany", Variant(false));
    EXPECT_EQ(Answer(*client, code, *params), refused) << code;
  }
  struct TRow {
    int32_t Code;
    const char* Parameter;
  };
  for (const TRow& row : {TRow{TRequests::RecordQuerySqls, "sqls"}, TRow{TRequests::RecordQueryInsert, "insert"},
                          TRow{TRequests::RecordQueryUpdate, "update"}, TRow{TRequests::RecordQueryDelete, "delete"}}) {
    TRef<TParameters> params = MakeRef<TParameters>();
    params->Add(row.Parameter, Variant(storages->ToString()));
    params->Add("storage", Variant(std::string("SYSTEM")));
    EXPECT_EQ(Answer(*client, row.Code, *params), refused) << row.Code;
  }

  // SQL text never passes the reader: bad input, answered as such.
  TRef<TQuery> custom = MakeRef<TQuery>();
  custom->Sql()->SetSelect("select PWD from SYS$GRANTEE");
  TRef<TParameters> sql = MakeRef<TParameters>();
  sql->Add("sqls", Variant(custom->ToString()));
  EXPECT_NE(Answer(*client, TRequests::RecordQuerySqls, *sql).find("a query read from outside carries no SQL texts"),
            std::string::npos);

  // A transaction the session does not hold is refused before the query is read.
  TRef<TParameters> params = MakeRef<TParameters>();
  params->Add("select", Variant::FromInterface(static_cast<IQuery*>(storages.get())));
  EXPECT_EQ(Answer(*client, TRequests::RecordQuerySelect, *params, 987654), "Transaction 987654 does not exist");

  // A schema names a registered class and storage.
  TRef<TSchema> schema = MakeRef<TSchema>();
  schema->AddAlterTable("SYS$STORAGE")->AddField("DSPWD", TDataClassField::DataType::dtVarString, 10, 0, false, {});
  for (int32_t code : {TRequests::DataclassSchemaWrite, TRequests::DataclassSchemaDdl}) {
    TRef<TParameters> change = MakeRef<TParameters>();
    change->Add("SCHSTORAGE", Variant(std::string("SYSTEM")));
    change->Add("SCHCLS", Variant(std::string("SYS$STORAGE")));
    change->Add("SCHDATA", Variant(schema->SaveToString()));
    EXPECT_EQ(Answer(*client, code, *change), "Data class SYS$STORAGE does not exist") << code;
  }
  // The connection survived every refusal.
  TRef<TParameters> none = MakeRef<TParameters>();
  EXPECT_EQ(Answer(*client, TRequests::Keepalive, *none), "");
  client.reset();
  EXPECT_EQ(node.Stop(), 0);
}

}  // namespace
}  // namespace kestrova
