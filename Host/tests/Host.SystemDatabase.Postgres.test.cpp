// Host.SystemDatabase.Postgres.test.cpp - the program's first start with its system storage on a
// throwaway PostgreSQL cluster: a configuration that names an empty database gets the system
// database created there and then serves, root logging in with the password the creation left;
// the next start finds it; a database that holds tables
// but no system database is refused and nothing is created into it. The rows of the node's own
// services answer there as on SQLite (SystemRows.h).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Common.RequestConsts.h"
#include "HostNode.h"
#include "PgSharedCluster.h"
#include "SystemRows.h"
#include "Socket.ClientConnection.h"

namespace kestrova {
namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HostOnPostgreSQL : public ::testing::Test {
protected:
  static void SetUpTestSuite() { THostNode::RegisterClientTables(); }
  // The configuration lines of a system storage on a new empty database of the cluster.
  static std::string Database(const std::string& name) {
    test::Cluster().Execute("CREATE DATABASE " + name);
    return "DataStorageDriver=kestrova.postgresql\nDataStorageName=" + name + "\nDataStorageHost=" +
           test::Cluster().SocketHost() + "\nDataStorageUserName=" + test::TPgTestCluster::Superuser() + "\n";
  }
};

TEST_F(HostOnPostgreSQL, AnEmptyDatabaseGetsTheSystemDatabaseOnTheFirstStart) {
  THostNode node({.ExtraConfig = Database("ks_host_first")});
  node.Start();
  const std::string out = node.StandardOutput();
  EXPECT_NE(out.find("Initializing Database Done."), std::string::npos) << out;
  EXPECT_EQ(Count(out, "(with errors)"), 0u) << out;
  EXPECT_EQ(Count(node.LogText(), "Error executing DDL"), 0u) << node.LogText();
  EXPECT_EQ(test::Cluster().Query("select VAL from SYS$META where NAME = 'version'", "ks_host_first"), "1.3.18");
  EXPECT_EQ(test::Cluster().Query("select count(*) from SYS$META where NAME = 'creation-unfinished'", "ks_host_first"), "0");
  EXPECT_EQ(test::Cluster().Query("select DSLICENSE_COUNT from SYS$STORAGE where ID = '00000000000000000000000000000000'",
                                  "ks_host_first"),
            "10");
  EXPECT_EQ(test::Cluster().Query("select count(*) from SYS$GRANTEE", "ks_host_first"), "5");
  EXPECT_NO_THROW(node.Connect()->PostRequest(TRequests::Keepalive, nullptr, nullptr, nullptr, false, 0, true));
  // Root logs in with the password the creation left, which the grantee service checks there.
  {
    auto root = node.ConnectAsRoot();
    EXPECT_NO_THROW(root->PostRequest(TRequests::Restart, nullptr, nullptr, nullptr, false, 0, true));
  }
  EXPECT_THROW(node.ConnectAs("root", "not the password"), std::runtime_error);
  ASSERT_EQ(node.Stop(), 0);

  node.Start();
  EXPECT_EQ(Count(node.StandardOutput(), "Preparing database"), 0u) << node.StandardOutput();
  EXPECT_EQ(node.Stop(), 0);
}

TEST_F(HostOnPostgreSQL, ADatabaseOfOtherTablesIsRefused) {
  const std::string config = Database("ks_host_foreign");
  test::Cluster().Execute("CREATE TABLE ORDERS (ID integer)", "ks_host_foreign");
  THostNode node({.ExtraConfig = config});
  EXPECT_EQ(node.Run(), 1);
  EXPECT_NE(node.StandardError().find("no SYS$META"), std::string::npos) << node.StandardError();
  EXPECT_EQ(test::Cluster().Query("select count(*) from information_schema.tables where table_schema = 'public'",
                                  "ks_host_foreign"),
            "1");
}

TEST_F(HostOnPostgreSQL, TheNodesServicesAnswerByWhoAsks) {
  THostNode node({.ExtraConfig = Database("ks_host_system_rows")});
  node.Start();
  test::CheckSystemRows(node);
  EXPECT_EQ(node.Stop(), 0) << node.StandardError();
}

}  // namespace
}  // namespace kestrova
