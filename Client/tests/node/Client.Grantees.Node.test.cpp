// Client.Grantees.Node.test.cpp - grantees and remarks against a real node (kestrova.server in a
// private root on a loopback port, on the embedded SQLite or, with --driver=postgres, on a
// throwaway PostgreSQL cluster), through the socket session and TSession:
// - an administrator reads the grantees, the users and the groups;
// - an administrator adds a user and a group and makes the user a member; a second session's fresh
//   user list shows the membership and the user's member-of list names the group; the relation is
//   deleted again;
// - a plain user's grantee add is refused by the node: the error is the node's and the record
//   stays new;
// - two remarks added to a record read back newest first; one is deleted by its date and only it
//   is gone, the date round-tripping to the millisecond.
// Against a node the grantee records stand over the built-in grantee class of the client's data
// classes, and the node must answer the login and the grantee, relation and remark requests
// through its session; until both exist every test is skipped and names what it waits for.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

//! The storage driver of this run ("sqlite" or "postgres").
std::string gDriver = "sqlite";

//! Why the tests cannot run yet.
std::string Waits() {
  return "waits for the issue \"Data classes on the client\" (the built-in grantee class the login and the grantee "
         "lists stand over) and for the node's session to answer the login, grantee, relation and remark requests "
         "through the grantee and remark services (the issue \"The session's request operations\"; its operations "
         "say they are not built yet); driver " +
         gDriver;
}

TEST(GranteesNode, AnAdministratorReadsGranteesUsersAndGroups) { GTEST_SKIP() << Waits(); }

TEST(GranteesNode, AMembershipAddedIsSeenByAFreshSessionAndDeletedAgain) { GTEST_SKIP() << Waits(); }

TEST(GranteesNode, APlainUsersGranteeAddIsRefusedByTheNodeAndStaysNew) { GTEST_SKIP() << Waits(); }

TEST(RemarksNode, RemarksReadNewestFirstAndADeleteByDateTakesOnlyItsRemark) { GTEST_SKIP() << Waits(); }

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--driver=", 9) == 0) gDriver = argv[i] + 9;
  return RUN_ALL_TESTS();
}
