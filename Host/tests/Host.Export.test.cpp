// Host.Export.test.cpp - the switches --export, --export-system and --init-archive of the program:
// refused while a node serves the same system database (the lock of its data folder) and while
// another run holds it, run once the node stopped; and a node whose installation folder the
// system export of a first-started node wrote starts and serves like the first.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Common.Data.h"
#include "Common.Rtl.Stream.h"
#include "HostNode.h"
#include "Socket.ClientConnection.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

size_t LineCount(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

class HostExport : public ::testing::Test {
protected:
  static void SetUpTestSuite() { THostNode::RegisterClientTables(); }

  //! Runs the program with the arguments on the node's installation (its copy, on the node's own
  //! data folder, which the drivers' settings name); the exit code, its output in out.
  static int Admin(const THostNode& node, const std::vector<std::string>& arguments, std::string& out,
                   const std::string& keep = {}) {
    THostNode admin({.Arguments = arguments});
    fs::remove_all(admin.Folder());
    fs::copy(node.Folder(), admin.Folder(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const int code = admin.Run();
    out = admin.StandardOutput() + admin.StandardError();
    if (!keep.empty()) {
      fs::remove_all(keep);
      fs::copy(admin.Folder() + "/bin/dbinit", keep, fs::copy_options::recursive);
    }
    return code;
  }
  static std::string LockFile(const THostNode& node) {
    for (const auto& entry : fs::directory_iterator(node.DataFolder()))
      if (entry.path().filename().string().starts_with("node-") && entry.path().extension() == ".lock") return entry.path();
    return {};
  }
};

TEST_F(HostExport, TheSwitchesRunOnlyWhileNoNodeServesTheSystemDatabase) {
  THostNode node;
  node.Start();
  const std::string folder = node.Folder() + "/export";
  std::string out;
  for (const std::vector<std::string>& run : std::vector<std::vector<std::string>>{
           {"--export", folder, "SYS$ACL"}, {"--export-system"}, {"--init-archive", folder}}) {
    EXPECT_EQ(Admin(node, run, out), 1) << run.front() << ": " << out;
    EXPECT_NE(out.find("a node serves this system database"), std::string::npos) << out;
  }
  EXPECT_FALSE(fs::exists(folder));
  ASSERT_EQ(node.Stop(), 0);

  // Stopped, the node's database is exported: the tables named, in any case, and nothing else.
  ASSERT_EQ(Admin(node, {"--export", folder, "sys$acl", "SYS$GRANTEE_RIGHTS"}, out), 0) << out;
  EXPECT_EQ(ReadFile(folder + "/table.list"), "SYS$ACL\nSYS$GRANTEE_RIGHTS\n");
  EXPECT_TRUE(fs::exists(folder + "/SYS$ACL.xml"));
  EXPECT_FALSE(fs::exists(folder + "/sqlite.sql"));
  EXPECT_NE(out.find("Exporting database to " + folder + "/..."), std::string::npos) << out;
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  // Another run holding the lock keeps both the export and the node out.
  const std::string lock = LockFile(node);
  ASSERT_FALSE(lock.empty());
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(Admin(node, {"--export-system"}, out), 1) << out;
  EXPECT_EQ(node.Run(), 1);
  EXPECT_NE(node.StandardError().find("An export or an archive seeding runs on this system database"), std::string::npos)
      << node.StandardError();
  ::close(fd);
  node.Start();
  EXPECT_EQ(node.Stop(), 0);

  // Options that do not go together.
  THostNode both({.Arguments = {"--export", folder, "--export-system"}});
  EXPECT_EQ(both.Run(), 2);
  EXPECT_NE(both.StandardError().find("Only one of"), std::string::npos) << both.StandardError();
}

TEST_F(HostExport, ANodeMadeFromTheSystemExportOfAFirstStartedNodeServesAndExportsTheSame) {
  THostNode first;
  first.Start();
  ASSERT_EQ(first.Stop(), 0);
  const std::string exported = first.Folder() + "/exported-dbinit";
  std::string out;
  ASSERT_EQ(Admin(first, {"--export-system"}, out, exported), 0) << out;
  EXPECT_EQ(LineCount(ReadFile(exported + "/table.list")), 24u);
  EXPECT_NE(out.find("The table COUNTRY does not exist; it is listed without rows."), std::string::npos) << out;

  // The second node's first start creates its database from that folder and serves.
  THostNode second;
  fs::remove_all(second.Folder() + "/bin/dbinit");
  fs::copy(exported, second.Folder() + "/bin/dbinit", fs::copy_options::recursive);
  second.Start();
  EXPECT_NE(second.StandardOutput().find("Initializing Database Done."), std::string::npos) << second.StandardOutput();
  EXPECT_NO_THROW(second.ConnectAsRoot());
  ASSERT_EQ(second.Stop(), 0);

  // Its own system export holds the same rows.
  const std::string again = second.Folder() + "/exported-again";
  ASSERT_EQ(Admin(second, {"--export-system"}, out, again), 0) << out;
  EXPECT_EQ(ReadFile(again + "/table.list"), ReadFile(exported + "/table.list"));
  for (const auto& entry : fs::directory_iterator(exported)) {
    if (entry.path().extension() != ".xml") continue;
    const std::string name = entry.path().filename();
    auto load = [](const std::string& path) {
      TRef<TData> data = MakeRef<TData>();
      TFileStream file(path, fmOpenRead);
      data->LoadFromStream(&file, dsfXML);
      return data;
    };
    TRef<TData> a = load(exported + "/" + name), b = load(again + "/" + name);
    ASSERT_EQ(a->GetRecordsCount(), b->GetRecordsCount()) << name;
    ASSERT_EQ(a->GetFieldsCount(), b->GetFieldsCount()) << name;
    for (int32_t r = 0; r < a->GetRecordsCount(); ++r)
      for (int32_t f = 0; f < a->GetFieldsCount(); ++f)
        EXPECT_EQ(a->GetValue(r, f).Type(), b->GetValue(r, f).Type()) << name << " " << r << " " << f;
    EXPECT_EQ(ReadFile(exported + "/" + name), ReadFile(again + "/" + name)) << name;
  }
}

}  // namespace
}  // namespace kestrova
