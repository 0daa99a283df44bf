// v8.wrappers.FileSystemPolicy.test.cpp - the file-system policy of a confined run over a folder
// tree of the test's own, with links in it: one table of paths, each read allowed or refused,
// write allowed or refused and code allowed or refused; the entries of an argument vector; the
// refusal's text; and the process's one policy.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "TestTempDir.h"
#include "v8.Errors.h"
#include "v8.wrappers.FileSystemPolicy.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

class FileSystemPolicyTest : public ::testing::Test {
protected:
  void SetUp() override {
    fBefore = fs::current_path();
    // The tree, with the root resolved: the temporary folder may itself lie below a link.
    fTop = fs::canonical(fDir.Path()).string();
    for (const char* folder : {"apps/sub", "apps-x", "readonly", "outside", "real", "logs", "logs2", "tools"})
      fs::create_directories(fTop + "/" + folder);
    for (const char* file : {"apps/a.txt", "apps/sub/b.txt", "apps/tool", "apps-x/m.mjs", "readonly/r.txt",
                             "outside/secret", "real/file", "exact.txt", "exact.txt.bak", "logs/l", "logs2/l",
                             "tools/tool"})
      std::ofstream(fTop + "/" + file) << "x";
    fs::create_directory_symlink(fTop + "/outside", fTop + "/apps/out");   // a link out of a granted folder
    fs::create_directory_symlink("sub", fTop + "/apps/in");                // a relative link staying inside
    fs::create_symlink(fTop + "/outside/new", fTop + "/apps/dangling");    // to a file that does not exist
    fs::create_directory_symlink(fTop + "/real", fTop + "/granted");       // a granted folder that is a link
    fs::create_directory_symlink(fTop + "/apps", fTop + "/readonly/apps");  // a readable link to a writable one
    fs::create_symlink(fTop + "/loop2", fTop + "/loop1");
    fs::create_symlink(fTop + "/loop1", fTop + "/loop2");
  }
  void TearDown() override { fs::current_path(fBefore); }

  //! The policy of the test's entries, as a node would pass them.
  TFileSystemPolicy Policy() const {
    return TFileSystemPolicy::FromArguments({"-host", "127.0.0.1:1", "-allow-fs-write", fTop + "/apps/*",
                                             "-allow-fs-read", fTop + "/readonly/*", "-allow-fs-read",
                                             fTop + "/granted/*", "-allow-fs-read", fTop + "/exact.txt",
                                             "-ALLOW-FS-READ", fTop + "/logs*", "-allow-fs-read", fTop + "/tools/*",
                                             "-langs", "de"});
  }

  TTempDir fDir{"fs-policy"};
  std::string fTop;
  fs::path fBefore;
};

TEST_F(FileSystemPolicyTest, EachPathIsReadableWritableAndRunnableAsTheEntriesGrant) {
  const TFileSystemPolicy policy = Policy();
  ASSERT_TRUE(policy.IsConfined());
  const struct {
    std::string Path;
    bool Read, Write, Code;
  } rows[] = {
      // A folder granted with "*", itself and below.
      {"/apps", true, true, false},
      {"/apps/a.txt", true, true, false},
      {"/apps/new/file.txt", true, true, false},
      {"/apps/sub/../a.txt", true, true, false},
      // Code may not run from a folder the run could write.
      {"/apps/tool", true, true, false},
      // ".." out of the granted folder, and a sibling whose name begins with the granted one's.
      {"/apps/../outside/secret", false, false, false},
      {"/apps-x/m.mjs", false, false, false},
      {"/apps/../apps-x/m.mjs", false, false, false},
      // Links out of a granted folder: to an existing folder, through it to a new file, dangling.
      {"/apps/out/secret", false, false, false},
      {"/apps/out/new.txt", false, false, false},
      {"/apps/out", false, false, false},
      {"/apps/dangling", false, false, false},
      // ".." after a link leaves the link's target, as the system walks it: "/apps/out/.." is the
      // top folder, not "/apps" (where a lexical reading would put "readonly/r.txt").
      {"/apps/out/../readonly/r.txt", true, false, true},
      {"/apps/out/../outside/secret", false, false, false},
      {"/apps/in/../a.txt", true, true, false},
      {"/apps/in/b.txt", true, true, false},
      // A folder granted for reading only.
      {"/readonly", true, false, true},
      {"/readonly/r.txt", true, false, true},
      {"/readonly/new.txt", true, false, true},
      {"/readonly/apps/a.txt", true, true, false},  // a link in it to the writable folder: what it names counts
      // A granted folder that is itself a link: its target is granted, by either name.
      {"/granted/file", true, false, true},
      {"/real/file", true, false, true},
      // An exact entry grants that path alone.
      {"/exact.txt", true, false, true},
      {"/exact.txt.bak", false, false, false},
      {"/exact.txt/x", false, false, false},
      // An entry "<folder>*" grants the folder, not a sibling whose name continues it.
      {"/logs/l", true, false, true},
      {"/logs2/l", false, false, false},
      {"/tools/tool", true, false, true},
      // Nothing else: the outside, the root, a loop of links.
      {"/outside/secret", false, false, false},
      {"", false, false, false},
      {"/loop1", false, false, false},
  };
  for (const auto& row : rows) {
    const std::string path = fTop + row.Path;
    SCOPED_TRACE(path);
    EXPECT_EQ(policy.CanRead(path), row.Read);
    EXPECT_EQ(policy.CanWrite(path), row.Write);
    EXPECT_EQ(policy.CanRunCode(path), row.Code);
  }
  // A relative path is taken from the working folder.
  fs::current_path(fTop + "/apps");
  EXPECT_TRUE(policy.CanWrite("a.txt"));
  EXPECT_FALSE(policy.CanRead("../outside/secret"));
  EXPECT_TRUE(policy.CanRead("../readonly/r.txt"));
  EXPECT_FALSE(policy.CanWrite("../readonly/r.txt"));
}

// The refusal is a script error naming the path and the access missing; an allowed path comes
// back resolved, the one the member is to use.
TEST_F(FileSystemPolicyTest, ARefusalNamesThePathAndTheAccessAndAnAllowedPathComesBackResolved) {
  const TFileSystemPolicy policy = Policy();
  const std::string secret = fTop + "/apps/out/secret";
  const struct {
    const char* Name;
    std::function<void()> Check;
    std::string Message;
  } refusals[] = {
      {"read", [&] { policy.CheckRead(secret); }, "No read access to \"" + secret + "\" is granted to this run"},
      {"write", [&] { policy.CheckWrite(fTop + "/readonly/r.txt"); },
       "No write access to \"" + fTop + "/readonly/r.txt\" is granted to this run"},
      {"code", [&] { policy.CheckRunCode(fTop + "/apps/tool"); },
       "\"" + fTop + "/apps/tool\" may not run in this run: code must lie in a folder granted for reading and in "
                     "none granted for writing"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.Name);
    try {
      refusal.Check();
      ADD_FAILURE() << "allowed";
    } catch (const Tv8Exception& e) {
      EXPECT_EQ(e._type, v8ErrorRefused);
      EXPECT_EQ(std::string(e.what()), refusal.Message);
    }
  }
  EXPECT_EQ(policy.CheckRead(fTop + "/granted/file"), fTop + "/real/file");
  EXPECT_EQ(policy.CheckWrite(fTop + "/apps/in/../x/y"), fTop + "/apps/x/y");
  EXPECT_EQ(policy.CheckRunCode(fTop + "/tools/./tool"), fTop + "/tools/tool");
}

// Without any value nothing is confined, also with other switches; a switch without its value
// confines the run and grants nothing.
TEST_F(FileSystemPolicyTest, WithoutAnyValueNothingIsConfined) {
  const std::string secret = fTop + "/outside/secret";
  for (const TFileSystemPolicy& open :
       {TFileSystemPolicy(), TFileSystemPolicy::FromArguments({}),
        TFileSystemPolicy::FromArguments({"-host", "127.0.0.1:1", "-langs", "de"})}) {
    EXPECT_FALSE(open.IsConfined());
    EXPECT_TRUE(open.CanRead(secret));
    EXPECT_TRUE(open.CanWrite(secret));
    EXPECT_TRUE(open.CanRunCode(secret));
    EXPECT_EQ(open.CheckWrite("relative/path"), "relative/path");  // handed on as it is
  }
  const TFileSystemPolicy bare = TFileSystemPolicy::FromArguments({"-allow-fs-read"});
  EXPECT_TRUE(bare.IsConfined());
  EXPECT_FALSE(bare.CanRead(secret));
  EXPECT_FALSE(bare.CanRead("/"));
}

// The process's policy: nothing confined until the runner sets it, once.
TEST_F(FileSystemPolicyTest, TheProcessHasOnePolicySetOnce) {
  EXPECT_FALSE(FileSystemPolicy().IsConfined());
  SetFileSystemPolicy(Policy());
  EXPECT_TRUE(FileSystemPolicy().IsConfined());
  EXPECT_FALSE(FileSystemPolicy().CanRead(fTop + "/outside/secret"));
  EXPECT_TRUE(FileSystemPolicy().CanWrite(fTop + "/apps/a.txt"));
  EXPECT_THROW(SetFileSystemPolicy(TFileSystemPolicy()), EAssertionFailed);
  EXPECT_TRUE(FileSystemPolicy().IsConfined());
}

}  // namespace
}  // namespace kestrova::test
