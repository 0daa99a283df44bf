// Host.SystemDatabase.test.cpp - the program on a machine with nothing set up: its first start
// creates the system database from the installation folder beside it and then serves, the next
// start finds it; root's first password from standard input; the switches --init-db and
// --change-password, whose passwords never come from the command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Common.RequestConsts.h"
#include "HostNode.h"
#include "Socket.ClientConnection.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string FirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

class HostSystemDatabase : public ::testing::Test {
protected:
  static void SetUpTestSuite() { THostNode::RegisterClientTables(); }
  static void Serve(THostNode& node) {
    node.Connect()->PostRequest(TRequests::Keepalive, nullptr, nullptr, nullptr, false, 0, true);
  }
};

TEST_F(HostSystemDatabase, TheFirstStartCreatesTheDatabaseAndTheNextFindsIt) {
  THostNode node;
  node.Start();
  const std::string out = node.StandardOutput();
  EXPECT_NE(out.find("Preparing database from " + node.Folder() + "/bin/dbinit/..."), std::string::npos) << out;
  EXPECT_NE(out.find("Initializing System Tables (with no constaraints)..."), std::string::npos) << out;
  EXPECT_NE(out.find("Initializing SYS$GRANTEE..."), std::string::npos) << out;
  EXPECT_NE(out.find("Initializing Database Done."), std::string::npos) << out;
  EXPECT_EQ(Count(out, "(with errors)"), 0u) << out;
  EXPECT_EQ(Count(node.LogText(), "Error executing DDL"), 0u) << node.LogText();
  EXPECT_TRUE(fs::exists(node.DataFolder() + "KSSYSTEM"));
  EXPECT_FALSE(fs::exists(node.DataFolder() + "KSSYSTEM.creating"));

  // Root's password: shown once, kept for the node's user alone, never in the log.
  const std::string password = FirstLine(node.DataFolder() + "root.password");
  ASSERT_EQ(password.size(), 20u);
  struct stat st {};
  ASSERT_EQ(::stat((node.DataFolder() + "root.password").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Count(out, password), 1u);
  EXPECT_EQ(Count(node.LogText(), password), 0u);
  EXPECT_NO_THROW(Serve(node));
  ASSERT_EQ(node.Stop(), 0);

  node.Start();
  EXPECT_EQ(Count(node.StandardOutput(), "Preparing database"), 0u) << node.StandardOutput();
  EXPECT_EQ(FirstLine(node.DataFolder() + "root.password"), password);
  EXPECT_NO_THROW(Serve(node));
  EXPECT_EQ(node.Stop(), 0);
}

TEST_F(HostSystemDatabase, RootsFirstPasswordComesFromStandardInputWhenAsked) {
  THostNode node({.Arguments = {"--root-password-stdin"}, .StandardInput = "Chosen by the admin\n"});
  node.Start();
  EXPECT_NE(node.StandardOutput().find("Initializing Database Done."), std::string::npos) << node.StandardOutput();
  EXPECT_FALSE(fs::exists(node.DataFolder() + "root.password"));
  EXPECT_EQ(Count(node.StandardOutput() + node.LogText(), "Chosen by the admin"), 0u);
  ASSERT_EQ(node.Stop(), 0);

  // The password is root's: a change that proves it succeeds.
  THostNode change({.Arguments = {"--change-password", "root"}, .StandardInput = "Chosen by the admin\nnext one\n"});
  fs::remove_all(change.Folder());
  fs::copy(node.Folder(), change.Folder(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  EXPECT_EQ(change.Run(), 0) << change.StandardOutput() << change.StandardError();
  EXPECT_NE(change.StandardOutput().find("The password of root is changed."), std::string::npos);
}

TEST_F(HostSystemDatabase, ThePasswordChangeReadsBothPasswordsFromStandardInput) {
  THostNode node;
  node.Start();
  ASSERT_EQ(node.Stop(), 0);
  const std::string password = FirstLine(node.DataFolder() + "root.password");

  // Each run is the same installation: the options differ only in what the program reads.
  auto run = [&](const std::vector<std::string>& arguments, const std::string& input, std::string& out) {
    THostNode admin({.Arguments = arguments, .StandardInput = input});
    fs::remove_all(admin.Folder());
    fs::copy(node.Folder(), admin.Folder(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // The configuration names its own folder's port; the database lies where the drivers' settings say.
    const int code = admin.Run();
    out = admin.StandardOutput() + admin.StandardError();
    return code;
  };
  std::string out;
  EXPECT_EQ(run({"--change-password", "ROOT"}, "wrong\nnew one\n", out), 1);
  EXPECT_NE(out.find("User password change failed: Current password for user ROOT is incorrect."), std::string::npos)
      << out;
  EXPECT_EQ(Count(out, "new one"), 0u);
  EXPECT_EQ(run({"--change-password", "root"}, password + "\n", out), 1) << "a missing new password changes nothing";
  EXPECT_NE(out.find("Standard input ended"), std::string::npos) << out;
  EXPECT_EQ(run({"--change-password", "root"}, password + "\nnew one\n", out), 0) << out;
  EXPECT_EQ(run({"--change-password", "root"}, "new one\nagain\n", out), 0) << "the new password is root's now: " << out;
}

TEST_F(HostSystemDatabase, InitDbUpgradesThroughTheInstallationFolderOrCreatesFromAnother) {
  // Without a database there is no version to upgrade from: the run ends with errors.
  THostNode node({.Arguments = {"--init-db", "dbinit"}});
  EXPECT_EQ(node.Run(), 1);
  EXPECT_NE(node.StandardOutput().find("Database Done (with errors)."), std::string::npos) << node.StandardOutput();
  // A folder given by its path creates.
  fs::remove(node.DataFolder() + "KSSYSTEM");
  THostNode create({.Arguments = {"--init-db", node.Folder() + "/bin/dbinit"}});
  fs::remove_all(create.Folder());
  fs::copy(node.Folder(), create.Folder(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  EXPECT_EQ(create.Run(), 0) << create.StandardOutput() << create.StandardError();
  EXPECT_NE(create.StandardOutput().find("Initializing Database Done."), std::string::npos) << create.StandardOutput();
  // Now "dbinit" upgrades.
  EXPECT_EQ(node.Run(), 0) << node.StandardOutput();
  EXPECT_NE(node.StandardOutput().find("Updating System Version from 1.3 to 1.3.18..."), std::string::npos)
      << node.StandardOutput();
  EXPECT_NE(node.StandardOutput().find("Updating Database Done."), std::string::npos) << node.StandardOutput();

  THostNode options({.Arguments = {"--overwrite"}});
  EXPECT_EQ(options.Run(), 2);
  EXPECT_NE(options.StandardError().find("--overwrite needs --init-db"), std::string::npos) << options.StandardError();
  THostNode both({.Arguments = {"--init-db", "dbinit", "--change-password", "root"}});
  EXPECT_EQ(both.Run(), 2);
}

TEST_F(HostSystemDatabase, ADatabaseThatIsNoSystemDatabaseIsRefusedAndNotCreatedInto) {
  THostNode node;
  // A file of another program where the node's database would be.
  std::ofstream(node.DataFolder() + "KSSYSTEM") << "not a database";
  EXPECT_EQ(node.Run(), 1);
  EXPECT_NE(node.StandardError().find("the system database is not ready"), std::string::npos) << node.StandardError();
  EXPECT_EQ(Count(node.StandardOutput(), "Preparing database"), 0u) << node.StandardOutput();
}

}  // namespace
}  // namespace kestrova
