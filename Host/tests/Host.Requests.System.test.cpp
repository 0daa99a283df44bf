// Host.Requests.System.test.cpp - the rows of the node's own services (generators, settings read,
// logged-in users, rights grant and revoke, backups) on a node made by its first start on SQLite.
#include <gtest/gtest.h>

#include "HostNode.h"
#include "SystemRows.h"

namespace kestrova {
namespace {

TEST(HostSystemRows, TheNodesServicesAnswerByWhoAsks) {
  THostNode::RegisterClientTables();
  THostNode node;
  node.Start();
  test::CheckSystemRows(node);
  EXPECT_EQ(node.Stop(), 0) << node.StandardError();
}

}  // namespace
}  // namespace kestrova
