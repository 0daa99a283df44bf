// Host.AdHocSQL.test.cpp - a client's own SQL on a node ("/record/query/runsql"), sent as a user
// of curl sends it: root, with Basic authentication, asks the node's system storage to reach past
// its database. On the embedded SQLite storage the driver refuses an ATTACH of a new file with an
// error naming it, and no file is made. Built a second time for a system storage on a throwaway
// PostgreSQL cluster (KS_HOST_ON_POSTGRES, label postgres), where the node runs as a role of the
// set-up Drivers/README.md documents: the database refuses writing a file with COPY, reading one
// with pg_read_file and exporting one with lo_export.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <rapidjson/document.h>

#include "HostNode.h"
#include "Socket.ClientConnection.h"

#ifdef KS_HOST_ON_POSTGRES
#include "PgSharedCluster.h"
#endif

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// What the node answered: "success", and the whole answer (its error's text holds the message).
struct TAnswer {
  bool Success = false;
  std::string Body;
};

class HostAdHocSQL : public ::testing::Test {
protected:
  // Request 136 with the statement as the query's "sql", on the system storage, as root.
  static TAnswer RunSQL(const THostNode& node, const std::string& sql) {
    const std::string credentials = node.Folder() + "/root.curl", body = node.Folder() + "/answer.json",
                      statement = node.Folder() + "/statement.txt";
    // The password goes to curl in a file, never on a command line; the statement too, as it is.
    std::ofstream(credentials) << "user = \"root:" << node.RootPassword() << "\"\n";
    std::ofstream(statement, std::ios::binary) << sql;
    ShellOutput("curl -sS --max-time 30 --cacert " + node.CertificateFile() + " -K " + credentials + " -o " + body +
                " -G --data-urlencode storage=SYSTEM --data-urlencode sql@" + statement +
                " https://127.0.0.1:" + std::to_string(node.Port()) + "/record/query/runsql");
    TAnswer answer;
    answer.Body = FileText(body);
    rapidjson::Document json;
    json.Parse(answer.Body.c_str());
    answer.Success = !json.HasParseError() && json.IsObject() && json.HasMember("success") &&
                     json["success"].IsBool() && json["success"].GetBool();
    return answer;
  }
};

#ifndef KS_HOST_ON_POSTGRES

TEST_F(HostAdHocSQL, OnSQLiteAnAttachOfAFileIsRefusedAndMakesNoFile) {
  THostNode node;
  node.Start();
  // The way is open: a statement that stays in the database is answered.
  TAnswer answer = RunSQL(node, "select 1 as N");
  ASSERT_TRUE(answer.Success) << answer.Body;

  const std::string file = node.Folder() + "/x.db";
  answer = RunSQL(node, "ATTACH DATABASE '" + file + "' AS x");
  EXPECT_FALSE(answer.Success) << answer.Body;
  EXPECT_NE(answer.Body.find("Ad-hoc SQL may not run ATTACH"), std::string::npos) << answer.Body;
  EXPECT_FALSE(fs::exists(file));
  // The node serves on.
  EXPECT_TRUE(RunSQL(node, "select count(*) as N from SYS$META").Success);
  EXPECT_EQ(node.Stop(), 0);
}

#else

TEST_F(HostAdHocSQL, OnPostgreSQLTheNodesRoleMayNeitherWriteNorReadFiles) {
  // The node's role as Drivers/README.md sets it up: no superuser, no role of the server's files,
  // allowed to connect to its database and to use and create in its schema.
  test::TPgTestCluster& cluster = test::Cluster();
  cluster.Execute("CREATE ROLE ks_adhoc_node LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE");
  cluster.Execute("CREATE DATABASE ks_adhoc");
  cluster.Execute("REVOKE ALL ON DATABASE ks_adhoc FROM PUBLIC; GRANT CONNECT ON DATABASE ks_adhoc TO ks_adhoc_node");
  cluster.Execute("GRANT USAGE, CREATE ON SCHEMA public TO ks_adhoc_node", "ks_adhoc");
  THostNode node({.ExtraConfig = "DataStorageDriver=kestrova.postgresql\nDataStorageName=ks_adhoc\nDataStorageHost=" +
                                 cluster.SocketHost() + "\nDataStorageUserName=ks_adhoc_node\n"});
  node.Start();
  TAnswer answer = RunSQL(node, "select current_user as NAME");
  ASSERT_TRUE(answer.Success) << answer.Body;

  // The cluster runs as its own user: its folder is where that user could write. A large object of
  // the node's role is there to export.
  const std::string written = cluster.Folder() + "/written.txt", exported = cluster.Folder() + "/exported.bin";
  const std::string object = cluster.Query("select lo_from_bytea(0, 'x')", "ks_adhoc");
  cluster.Execute("ALTER LARGE OBJECT " + object + " OWNER TO ks_adhoc_node", "ks_adhoc");
  const struct {
    std::string Sql, Refusal;
  } probes[] = {
      {"COPY (select 1) TO '" + written + "'", "pg_write_server_files"},
      {"select pg_read_file('" + cluster.Folder() + "/data/postgresql.conf')",
       "permission denied for function pg_read_file"},
      {"select lo_export(" + object + ", '" + exported + "')", "permission denied for function lo_export"},
  };
  for (const auto& probe : probes) {
    SCOPED_TRACE(probe.Sql);
    answer = RunSQL(node, probe.Sql);
    EXPECT_FALSE(answer.Success) << answer.Body;
    EXPECT_NE(answer.Body.find(probe.Refusal), std::string::npos) << answer.Body;
  }
  EXPECT_FALSE(fs::exists(written));
  EXPECT_FALSE(fs::exists(exported));
  EXPECT_EQ(node.Stop(), 0);
}

#endif

}  // namespace
}  // namespace kestrova
