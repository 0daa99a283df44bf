// The cache: clearing rules, the cleaner's passes over watched directories and the removal list.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "Common.Cache.h"
#include "Common.Environment.h"
#include "Common.Rtl.IniFile.h"
#include "Common.Rtl.SysUtils.h"
#include "TestTempDir.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

// Builds files of a chosen age in a temporary directory, registers watches or clears directories
// directly, runs the cleaner's pass by hand and then checks what is left on disk. The fixture
// points the environment and the removal list into that directory and gives each of its tests a
// TCache of its own. That cache starts disabled, so a test that needs the cleaner calls
// SetEnabled(true) before it adds watches. TearDown disables it again, which ends the cleaner
// before the members are destroyed.
class CacheTest : public ::testing::Test {
protected:
  void SetUp() override {
    TEnvironmentOptions o;
    o.Root = fDir.Path() + "/root";
    o.TempDir = fDir.Path() + "/tmp";
    o.HomeDir = fDir.Path() + "/home";
    fs::create_directories(o.TempDir);
    fs::create_directories(o.HomeDir);
    ResetEnvironment(o);
    fCache.SetRemovalListFile(fDir.Path() + "/cache.ini");
  }
  void TearDown() override { fCache.SetEnabled(false); }

  // Creating the file also refreshes its directory's time, and minutesOld ages the file alone. A
  // test that needs an old directory must call Age on it after the last Make inside it.
  std::string Make(const std::string& rel, int minutesOld = 0) {
    std::string path = fDir.Path() + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
    if (minutesOld) Age(path, minutesOld);
    return path;
  }
  static void Age(const std::string& path, int minutesOld) {
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    // Both the access and the modification time are moved back, so 40 minutes means 2400 seconds
    // before now.
    times[0].tv_sec -= minutesOld * 60;
    times[1] = times[0];
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  std::string Dir(const std::string& rel) {
    std::string path = fDir.Path() + "/" + rel;
    fs::create_directories(path);
    return path;
  }
  std::string RemovalList() { return test::ReadFile(fCache.RemovalListFile()); }

  // Declared before fCache, so it is destroyed after it: the directory outlives the cache whose
  // removal list lies there.
  test::TTempDir fDir{"cache"};
  TCache fCache;
};

}  // namespace

TEST_F(CacheTest, DisabledCacheDoesNothing) {
  std::string f = Make("data/a.txt", 60);
  std::string d = fDir.Path() + "/data";
  // With lifetime 0 an enabled cache would take even a fresh file, so the file's survival shows
  // that the calls were ignored.
  fCache.AddWatch(d, false, true, 0);
  fCache.AddWatch(f, true);
  fCache.RemoveWatch(d, false);
  fCache.DeleteData(d, true);
  fCache.Clear();
  EXPECT_TRUE(fs::exists(f));
  EXPECT_FALSE(fs::exists(fCache.RemovalListFile()));
  EXPECT_EQ(fCache.Cleaner(), nullptr);
}

TEST_F(CacheTest, ContentsWatchRemovesOnlyAgedEntries) {
  fCache.SetEnabled(true);
  std::string young = Make("watched/young.txt", 10);
  std::string old = Make("watched/old.txt", 40);
  std::string oldTree = Make("watched/sub/deep.txt", 40);
  // Has to follow Make, which has just given the directory a new time. Left young, sub would stay,
  // and its old file with it.
  Age(fDir.Path() + "/watched/sub", 40);
  std::string youngTree = Make("watched/young/deep.txt", 40);  // its directory was written just now
  fCache.AddWatch(fDir.Path() + "/watched", false);
  // Run on the test's own thread, so the checks need not wait for the cleaner's interval. 10
  // minutes counts as young and 40 as old under the default lifetime.
  fCache.Cleaner()->CleanUp(false);
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(oldTree));
  EXPECT_FALSE(fs::exists(fDir.Path() + "/watched/sub"));
  // An entry is judged by its own time: the directory is young, so the 40 minute old file inside
  // stays too.
  EXPECT_TRUE(fs::exists(youngTree));
  EXPECT_TRUE(fs::exists(fDir.Path() + "/watched"));
}

TEST_F(CacheTest, LifetimeZeroRemovesEverything) {
  fCache.SetEnabled(true);
  std::string fresh = Make("w0/fresh.txt");
  Make("w0/sub/fresh.txt");
  fCache.AddWatch(fDir.Path() + "/w0", false, true, 0);
  fCache.Cleaner()->CleanUp(false);
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_TRUE(fs::is_empty(fDir.Path() + "/w0"));
}

TEST_F(CacheTest, DirectoryWatchEndsWhenTheDirectoryIsGone) {
  fCache.SetEnabled(true);
  Make("gone/.hidden");  // hidden files go without force
  // The test compares with this count instead of zero, so it does not depend on watches that exist
  // once the cache is enabled.
  int before = fCache.Cleaner()->WatchCount();
  // With false as the third argument the directory itself goes, not just its contents, and the
  // watch then has nothing left to look after.
  fCache.AddWatch(fDir.Path() + "/gone", false, false, 0);
  EXPECT_EQ(fCache.Cleaner()->WatchCount(), before + 1);
  fCache.Cleaner()->CleanUp(false);
  EXPECT_FALSE(fs::exists(fDir.Path() + "/gone"));
  EXPECT_EQ(fCache.Cleaner()->WatchCount(), before);
}

TEST_F(CacheTest, ClearingKeepsOrdinaryFilesUnlessForced) {
  std::string d = Dir("plain");
  std::string f = Make("plain/doc.txt");
  std::string hidden = Make("plain/.lock");
  // False reports that something stayed: the hidden file went, but doc.txt needs force.
  EXPECT_FALSE(fCache.ClearCacheDirectories(d, false));
  EXPECT_TRUE(fs::exists(f));
  EXPECT_FALSE(fs::exists(hidden));
  EXPECT_TRUE(fCache.ClearCacheDirectories(d, true));
  EXPECT_FALSE(fs::exists(d));
  EXPECT_THROW(fCache.ClearCacheDirectories("", true), EAssertionFailed);
}

TEST_F(CacheTest, ExclusionsAreKeptAtEveryLevel) {
  std::string top = Dir("top");
  std::string kept = Make("top/apps/app.js");
  std::string other = Make("top/other/x.txt");
  fCache.Exclude(top + "/apps/");  // stored with a trailing delimiter
  // Force does not override an exclusion. The result is false because apps stays, although its
  // neighbour is removed.
  EXPECT_FALSE(fCache.ClearCacheDirectories(top, true));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(other));
  // Now the starting directory itself is excluded, so the clearing has to stop before it looks
  // inside.
  fCache.Exclude(top);
  EXPECT_FALSE(fCache.ClearCacheDirectories(top, true));
  EXPECT_TRUE(fs::exists(kept));
}

TEST_F(CacheTest, RemovalListRetriesUntilTheFileIsGone) {
  fCache.SetEnabled(true);
  std::string f = Make("marked.txt");
  // A file nobody may delete, not even the superuser.
  const std::string stuck = "/proc/version";
  fCache.AddWatch(f, true);
  fCache.AddWatch(stuck, true);
  // The cleaner's own first pass may already have taken f; the stuck file stays listed.
  EXPECT_NE(RemovalList().find(stuck), std::string::npos);
  fCache.Cleaner()->CleanUp(false);
  EXPECT_FALSE(fs::exists(f));
  // The list keeps each path as a key in the ForRemoval section. It is loaded after the pass, so
  // f, now deleted, must have lost its entry while the stuck file keeps its own for another try.
  TMemIniFile ini(fCache.RemovalListFile());
  EXPECT_FALSE(ini.ValueExists("ForRemoval", f));
  EXPECT_TRUE(ini.ValueExists("ForRemoval", stuck));
  fCache.RemoveWatch(stuck, true);
  // The ini object holds the contents it loaded earlier, so it must read the file again to see
  // what RemoveWatch changed.
  ini.Reload();
  EXPECT_FALSE(ini.ValueExists("ForRemoval", stuck));
}

TEST_F(CacheTest, DisablingStopsTheCleanerPromptly) {
  fCache.SetEnabled(true);
  ASSERT_NE(fCache.Cleaner(), nullptr);
  auto start = std::chrono::steady_clock::now();
  fCache.SetEnabled(false);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(fCache.Cleaner(), nullptr);
  EXPECT_LT(took, std::chrono::seconds(5));  // one wait step, not a whole interval
}

TEST(ProcessCache, UninitializeFreesTheCacheAndTheNextCallMakesAFreshOne) {
  TCache* first = &Cache();
  EXPECT_EQ(&Cache(), first);
  // The name serves as a mark on this object. Comparing addresses later would prove nothing,
  // because a new cache may be allocated where the old one was.
  first->SetRemovalListFile("/nowhere/list.ini");
  CacheUninitialize();
  CacheUninitialize();  // nothing left to free
  EXPECT_EQ(Cache().RemovalListFile(), "cache.ini");
  CacheUninitialize();
}
