// Server.Border.Node.test.cpp - what leaves a real node: a first start logs no stored secret and
// no bound value at the default level, but still shows root's one-time password.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "Common.Utils.Crypto.h"
#include "HostNode.h"
#include "Socket.ClientConnection.h"

namespace kestrova {
namespace {

// The values of a column of the node's system database, read from its file.
std::vector<std::string> Stored(const THostNode& node, const std::string& sql) {
  std::vector<std::string> values;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((node.DataFolder() + "KSSYSTEM").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK)
      while (sqlite3_step(stmt) == SQLITE_ROW)
        if (const unsigned char* text = sqlite3_column_text(stmt, 0)) values.emplace_back(reinterpret_cast<const char*>(text));
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return values;
}

class BorderNode : public ::testing::Test {
protected:
  static void SetUpTestSuite() { THostNode::RegisterClientTables(); }
};

// The first start logged every statement of the start with its bound values; no stored secret,
// encrypted or not, reaches the log, nor does a bound value at the default level, and the line
// of root's one-time password stays. The configuration's lines end in "\r" here, which the INI
// reader takes as line ends too.
TEST_F(BorderNode, AFirstStartLogsNoSecretAndNoBoundValue) {
  const std::string peer = CryptPassword("peer secret"), files = CryptPassword("files secret");
  THostNode node({.ExtraConfig = "PeerUserName=peer\rPeerPassword=" + peer + "\rFileStoragePassword=" + files + "\n"});
  node.Start();
  EXPECT_EQ(node.Stop(), 0) << node.StandardError();
  const std::string log = node.LogText(), output = node.StandardOutput();
  ASSERT_NE(log.find("Server configuration:"), std::string::npos) << log;
  ASSERT_NE(log.find("SQL: [KSSYSTEM]"), std::string::npos) << "the start's statements are logged: " << log;
  const std::vector<std::string> systemID = Stored(node, "select VAL from SYS$META where NAME = 'id'");
  const std::vector<std::string> hashes = Stored(node, "select PWD from SYS$GRANTEE where PWD <> ''");
  ASSERT_EQ(systemID.size(), 1u);
  ASSERT_FALSE(hashes.empty());
  for (const std::string* text : {&log, &output}) {
    EXPECT_EQ(text->find(peer), std::string::npos) << *text;
    EXPECT_EQ(text->find(files), std::string::npos) << *text;
    EXPECT_NE(text->find("PeerPassword=****"), std::string::npos) << *text;
    EXPECT_NE(text->find("FileStoragePassword=****"), std::string::npos) << *text;
    for (const std::string& hash : hashes) EXPECT_EQ(text->find(hash), std::string::npos) << *text;
    // The identity row the start writes is bound, not shown.
    EXPECT_EQ(text->find(systemID[0]), std::string::npos) << *text;
    EXPECT_EQ(text->find("  NAME="), std::string::npos) << *text;
  }
  EXPECT_NE(output.find("The password of the user root is " + node.RootPassword()), std::string::npos) << output;
}

}  // namespace
}  // namespace kestrova
