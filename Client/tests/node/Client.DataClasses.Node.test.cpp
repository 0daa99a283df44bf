// Client.DataClasses.Node.test.cpp - data classes against a real node (kestrova.server in a
// private root on a loopback port, its storages on the embedded SQLite or, with --driver=postgres,
// on a throwaway PostgreSQL cluster), through the socket session and TSession:
// - logged in as a plain user and as "root", every class of the session's class list has the
//   flags, base chain, log class and working storages the node's registry gives it;
// - a class with two lookups has two rows in GetIDependOnClasses, and its looked-up class one in
//   GetClassesDependOnMe;
// - a dependency's label changed through Save reads back so from a second session.
// The session reads its classes through its class list, which is not built yet: until then every
// test is skipped and names what it waits for.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

//! The storage driver of this run ("sqlite" or "postgres").
std::string gDriver = "sqlite";

//! Why the tests cannot run yet.
std::string Waits() {
  return "waits for the issue \"The data-class list and its metadata cache\": the session reads its classes "
         "through it (driver " +
         gDriver + ")";
}

TEST(DataClassesNode, EveryClassMatchesTheNodesRegistryForAPlainUserAndForRoot) { GTEST_SKIP() << Waits(); }

TEST(DataClassesNode, AClassWithTwoLookupsHasTwoDependenciesAndItsLookedUpClassOne) { GTEST_SKIP() << Waits(); }

TEST(DataClassesNode, ASavedDependencyLabelReadsBackFromASecondSession) { GTEST_SKIP() << Waits(); }

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--driver=", 9) == 0) gDriver = argv[i] + 9;
  return RUN_ALL_TESTS();
}
