// Server.Server.Config.test.cpp - the node's configuration: the data folder and the archive root
// derived from the settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Common.Environment.h"
#include "Server.Interfaces.h"
#include "TestTempDir.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// A program in a private folder, with a drivers folder of its own beside it.
class NodeFolders : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(fDir.Path() + "/bin/drivers");
    TEnvironmentOptions options;
    options.Root = fDir.Path() + "/root";
    options.ApplicationFileName = fDir.Path() + "/bin/kestrova.server";
    ResetEnvironment(options);
  }
  void TearDown() override { ResetEnvironment({}); }

  void WriteDriverSettings(const std::string& text) {
    std::ofstream(fDir.Path() + "/bin/drivers/kestrova.ini") << text;
  }

  test::TTempDir fDir{"nodefolders"};
};

TEST_F(NodeFolders, TheDataFolderIsTheSQLiteDriversAndIsMadeWhenMissing) {
  const std::string data = fDir.Path() + "/var/data";
  WriteDriverSettings("[PostgreSQL]\nDataFolder=/elsewhere\n[SQLite]\nDataFolder=" + data + "\n");
  EXPECT_EQ(NodeDataDir(), data + "/");
  EXPECT_TRUE(fs::is_directory(data));
}

TEST_F(NodeFolders, TheArchiveRootIsAnAbsoluteHostOrAHostBelowTheDataFolder) {
  const std::string data = fDir.Path() + "/data";
  WriteDriverSettings("[SQLite]\nDataFolder=" + data + "/\n");
  const struct {
    std::string Host, Root;
  } cases[] = {
      {"kestrova.archive", data + "/kestrova.archive/"},
      {"archives/./one/", data + "/archives/one/"},
      {"/srv/archive", "/srv/archive/"},
      {"/srv/old/../archive/", "/srv/archive/"},
  };
  for (const auto& c : cases) EXPECT_EQ(ArchiveRootDir(c.Host), c.Root) << c.Host;
  EXPECT_FALSE(fs::exists(data + "/kestrova.archive"));
}

}  // namespace
}  // namespace kestrova
