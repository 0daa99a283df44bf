// Client.DataRecords.Node.test.cpp - data-record lists against a real node (kestrova.server in a
// private root on a loopback port, its storages on the embedded SQLite or, with --driver=postgres,
// on a throwaway PostgreSQL cluster), through the socket session and TSession:
// - a class with rows in its working and its archive storage, opened with the archive flag, gives
//   records that carry each storage;
// - a coLoggedUser item selects the logged user's rows;
// - a plain user's list opened inside SetDisableSecurity(true) still gets only the rows the node
//   lets that user read: the node decides, whatever the flag says;
// - a list destroyed with its own open transaction leaves no open transaction in the node's
//   session.
// A client finds the class of a list only through the session's class list, which is not built
// yet: until then every test is skipped and names what it waits for.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

//! The storage driver of this run ("sqlite" or "postgres").
std::string gDriver = "sqlite";

//! Why the tests cannot run yet.
std::string Waits() {
  return "waits for the issue \"The data-class list and its metadata cache\": the client finds the class of a "
         "list through the session's class list (driver " +
         gDriver + ")";
}

TEST(DataRecordsNode, AnArchiveReadGivesRecordsCarryingTheirStorage) { GTEST_SKIP() << Waits(); }

TEST(DataRecordsNode, ALoggedUserItemSelectsTheLoggedUsersRows) { GTEST_SKIP() << Waits(); }

TEST(DataRecordsNode, ThePlainUsersSecurityFlagDoesNotWidenWhatTheNodeReturns) {
  // Should the node honour the flag for a plain user, this test fails naming the issue "The
  // session's request operations", where the node's check belongs.
  GTEST_SKIP() << Waits();
}

TEST(DataRecordsNode, AListDestroyedWithItsOwnTransactionLeavesNoneOpen) { GTEST_SKIP() << Waits(); }

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--driver=", 9) == 0) gDriver = argv[i] + 9;
  return RUN_ALL_TESTS();
}
