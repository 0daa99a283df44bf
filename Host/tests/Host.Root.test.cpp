// Host.Root.test.cpp - the installation root of "--root": two nodes started with different roots,
// as a new user tries a second installation, and no data folder in the drivers' settings keep
// everything apart, their system databases too, which lie in the default data folder below each
// root.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "HostNode.h"
#include "Socket.ClientConnection.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

class HostRoot : public ::testing::Test {
protected:
  static void SetUpTestSuite() { THostNode::RegisterClientTables(); }
};

TEST_F(HostRoot, NodesOfTwoRootsEachKeepTheirSystemDatabaseBelowTheirRoot) {
  THostNode first({.DataFolderSetting = false}), second({.DataFolderSetting = false});
  first.Start();
  second.Start();
  for (const THostNode* node : {&first, &second}) {
    SCOPED_TRACE(node->Root());
    EXPECT_EQ(node->DataFolder(), node->Root() + "/var/lib/kestrova/kestrova.server/");
    EXPECT_NE(node->LogText().find("data folder " + node->DataFolder()), std::string::npos) << node->LogText();
    EXPECT_TRUE(fs::is_regular_file(node->DataFolder() + "KSSYSTEM"));
    EXPECT_NE(node->StandardOutput().find("Initializing Database Done."), std::string::npos) << node->StandardOutput();
  }
  // Each node serves its own database: root logs in with the password of its node's first start,
  // and the other node's is wrong there.
  ASSERT_NE(first.RootPassword(), second.RootPassword());
  EXPECT_NO_THROW(first.ConnectAsRoot());
  EXPECT_NO_THROW(second.ConnectAsRoot());
  EXPECT_THROW(first.ConnectAs("root", second.RootPassword()), std::runtime_error);
  EXPECT_EQ(first.Stop(), 0);
  EXPECT_EQ(second.Stop(), 0);
}

}  // namespace
}  // namespace kestrova
