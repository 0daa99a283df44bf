// Environment.test.cpp - the process's identity and directories, under a private root.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "Common.Environment.h"
#include "TestTempDir.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

// Runs each test in a fixture object of its own, so every test starts with a new fDir and a
// separate tree under fRoot. Options() hands that root to TKSEnvironment, and the directories the
// environment creates on disk then land inside the tree.
class EnvironmentTest : public ::testing::Test {
protected:
  // The program path is not below fRoot and need not exist: the tests use its last component as
  // the program name and its folder as the application directory. A test passes another path to
  // get another name, and with it another temporary directory.
  TEnvironmentOptions Options(const std::string& program = "/opt/x/bin/kestrova.command") const {
    TEnvironmentOptions o;
    o.Root = fRoot;
    o.ApplicationFileName = program;
    o.HomeDir = fRoot + "/home/user";
    o.TempDir = fRoot + "/tmp";
    o.LanguagesSet = true;
    o.Languages = "de-DE,en-US";
    return o;
  }
  // The mask drops the file type and the set-id and sticky bits, so a private directory compares
  // equal to plain 0700.
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
  // Parents come first because ofstream does not create directories. The unnamed stream is closed
  // at the end of its statement, so the file is complete on return.
  static void Touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
  }
  test::TTempDir fDir{"env"};
  // Must stay declared after fDir: members are initialised in declaration order, and this one
  // reads fDir.
  const std::string fRoot = fDir.Path();
};

TEST_F(EnvironmentTest, ProgramPathAndStandardDirectories) {
  TKSEnvironment env(Options());
  EXPECT_EQ(env.ApplicationFileName(), "/opt/x/bin/kestrova.command");
  EXPECT_EQ(env.ApplicationName(), "kestrova.command");
  EXPECT_EQ(env.ApplicationDir(), "/opt/x/bin/");
  EXPECT_EQ(env.StorageDriverDir(), "/opt/x/bin/drivers/");
  EXPECT_EQ(env.GetApplicationHelpPath(), "/opt/x/bin/help/");
  EXPECT_EQ(env.TemporaryDir(), fRoot + "/tmp/kestrova.command/");
  EXPECT_EQ(env.Root(), fRoot);
  EXPECT_EQ(env.ConfigDir(), fRoot + "/etc/kestrova/");
  EXPECT_EQ(env.LogDir(), fRoot + "/var/log/kestrova/");
  EXPECT_EQ(env.ApplicationDataDir(), fRoot + "/var/run/kestrova/kestrova.command/");
  EXPECT_EQ(env.CommonApplicationDataDir(), env.ApplicationDataDir());
  EXPECT_EQ(env.DebuggerDataDir(), env.ApplicationDataDir() + "debugger/");
  EXPECT_EQ(env.MyDocuments(), fRoot + "/home/user/");
  EXPECT_EQ(env.CacheRootDirDefault(), fRoot + "/home/user/");
  EXPECT_EQ(env.CacheRootDir(), fRoot + "/home/user/Kestrova/");
  EXPECT_EQ(env.AppsAndClassRootDir(), env.CacheRootDir());
  EXPECT_EQ(env.AppsRootDir(), fRoot + "/home/user/Kestrova/Apps/");
  EXPECT_EQ(env.ClassRootDirNoTrailingDelimiter(), fRoot + "/home/user/Kestrova/Classes");
  // Only the first entry of "de-DE,en-US" becomes the application language.
  EXPECT_EQ(env.ApplicationLanguage(), "de-DE");
  EXPECT_EQ(env.GetComputerUID(), "");
  EXPECT_FALSE(env.SystemUser().empty());
  EXPECT_FALSE(env.Computer().empty());
  // Created: the temporary (private), run-data and log directories; the configuration is not.
  EXPECT_EQ(Mode(env.TemporaryDir()), 0700u);
  EXPECT_TRUE(fs::is_directory(env.ApplicationDataDir()));
  EXPECT_TRUE(fs::is_directory(env.LogDir()));
  EXPECT_FALSE(fs::exists(env.ConfigDir()));
  EXPECT_FALSE(fs::exists(env.CacheRootDir()));
}

// Touch creates var/run as a parent and then a plain file named kestrova. No directory can be made
// below a file, whatever the user's rights, so the fallback is reached even when the tests run as
// root.
TEST_F(EnvironmentTest, RunDataFallsBackToTheHomeDirectory) {
  Touch(fRoot + "/var/run/kestrova");  // a file where the directory should be
  TKSEnvironment env(Options());
  EXPECT_EQ(env.ApplicationDataDir(), fRoot + "/home/user/Kestrova/kestrova.command/");
  EXPECT_EQ(env.CommonApplicationDataDir(), env.ApplicationDataDir());
  EXPECT_EQ(env.DebuggerDataDir(), fRoot + "/home/user/Kestrova/kestrova.command/debugger/");
  EXPECT_FALSE(fs::exists(env.ApplicationDataDir()));  // the fallback is not created here
}

TEST_F(EnvironmentTest, TemporaryDirectoryIsNeverOneSomeoneElseControls) {
  // A loose directory of our own is tightened.
  fs::create_directories(fRoot + "/tmp/loose");
  ::chmod((fRoot + "/tmp/loose").c_str(), 0777);
  TKSEnvironment loose(Options("/opt/x/bin/loose"));
  EXPECT_EQ(loose.TemporaryDir(), fRoot + "/tmp/loose/");
  EXPECT_EQ(Mode(loose.TemporaryDir()), 0700u);

  // A planted symbolic link is not followed: the user's own directory is taken instead.
  fs::create_directories(fRoot + "/elsewhere");
  // The link's target is a real directory, so a check that followed links would accept it.
  fs::create_directory_symlink(fRoot + "/elsewhere", fRoot + "/tmp/planted");
  TKSEnvironment planted(Options("/opt/x/bin/planted"));
  // With the effective user id 1000 the name becomes "planted-1000".
  EXPECT_EQ(planted.TemporaryDir(), fRoot + "/tmp/planted-" + std::to_string(::geteuid()) + "/");
  EXPECT_EQ(Mode(planted.TemporaryDir()), 0700u);
}

TEST_F(EnvironmentTest, CommandPathIsWhereTheBuildPutsTheRunner) {
  const std::string bin = fRoot + "/app/bin/";
  TKSEnvironment none(Options(bin + "kestrova.server"));
  EXPECT_EQ(none.CommandPath(), "");

  // A runner elsewhere is not guessed at: only the path the build names counts.
  Touch(fRoot + "/app/Command/kestrova.command");
  // Holds only while KS_COMMAND_PATH does not itself resolve to app/Command/kestrova.command.
  TKSEnvironment sibling(Options(bin + "kestrova.server"));
  EXPECT_EQ(sibling.CommandPath(), "");

  const fs::path built(KS_COMMAND_PATH);
  // A relative build path counts from the program folder. lexically_normal folds ".." in the text
  // alone, so "../x/run" becomes fRoot + "/app/x/run" before any of it exists.
  const std::string runner = (built.is_absolute() ? built : fs::path(bin) / built).lexically_normal().string();
  // An absolute path would lie outside the private root, so nothing is created there and the check
  // is skipped.
  if (!built.is_absolute()) {
    Touch(runner);
    TKSEnvironment beside(Options(bin + "kestrova.server"));
    EXPECT_EQ(beside.CommandPath(), runner);
  }

  // A path given to the environment wins; a relative one is the program folder's.
  struct TCase {
    std::string Given, Expected;
  };
  Touch(fRoot + "/app/tools/runner");
  // "../tools/runner" is joined to app/bin/ and folds to app/tools/runner. The two missing paths
  // give an empty result, not the build's path, even when the block above has just created a
  // runner there.
  for (const TCase& c : {TCase{"../tools/runner", fRoot + "/app/tools/runner"},
                         TCase{fRoot + "/app/tools/runner", fRoot + "/app/tools/runner"},
                         TCase{fRoot + "/app/tools/missing", ""}, TCase{"missing", ""}}) {
    TEnvironmentOptions options = Options(bin + "kestrova.server");
    options.CommandPath = c.Given;
    EXPECT_EQ(TKSEnvironment(options).CommandPath(), c.Expected) << c.Given;
  }
}

TEST_F(EnvironmentTest, CacheDirectorySetters) {
  TKSEnvironment env(Options());
  env.SetCacheRootDir("/data/cache/");
  EXPECT_EQ(env.CacheRootDir(), "/data/cache/");
  EXPECT_EQ(env.AppsRootDir(), "/data/cache/Apps/");
  EXPECT_EQ(env.AppsRootDirNoTrailingDelimiter(), "/data/cache/Apps");
  EXPECT_EQ(env.ClassRootDir(), "/data/cache/Classes/");
  EXPECT_EQ(env.ClassRootDirNoTrailingDelimiter(), "/data/cache/Classes");
  EXPECT_EQ(env.AppsAndClassRootDir(), "/data/cache/");

  // Moves only the apps and class directories; the cache root keeps its value. The path comes back
  // as given, without a trailing slash, while the derived directories get their delimiter.
  env.SetAppsAndClassRootDir("/srv/apps");
  EXPECT_EQ(env.AppsAndClassRootDir(), "/srv/apps");
  EXPECT_EQ(env.AppsRootDir(), "/srv/apps/Apps/");
  EXPECT_EQ(env.ClassRootDirNoTrailingDelimiter(), "/srv/apps/Classes");
  EXPECT_EQ(env.CacheRootDir(), "/data/cache/");

  // The default changes, the cache root stays; the directories are recomputed from the root.
  env.SetCacheRootDirDefault("/home/other/");
  EXPECT_EQ(env.CacheRootDirDefault(), "/home/other/");
  EXPECT_EQ(env.CacheRootDir(), "/data/cache/");
  // This was /srv/apps/Apps/ until the default was set: that setter discards the separate apps
  // root, so the order of calls matters.
  EXPECT_EQ(env.AppsRootDir(), "/data/cache/Apps/");

  env.SetApplicationLanguage("fr-FR");
  EXPECT_EQ(env.ApplicationLanguage(), "fr-FR");
}

TEST_F(EnvironmentTest, TemporaryFileNames) {
  // TemporaryFile takes no environment argument and uses the shared one, so the reset has to come
  // before the first name is made.
  ResetEnvironment(Options());
  const std::string dir = Environment().TemporaryDir();
  struct Case {
    std::string prefix, extension, suffix;
  };
  // An empty extension gives ".~tmp"; "json" and ".json" give the same suffix, so the dot is added
  // only when it is absent.
  const Case cases[] = {{"", "", ".~tmp"}, {"", "json", ".json"}, {"", ".json", ".json"}, {"doc-", "txt", ".txt"}};
  std::set<std::string> seen;
  for (const auto& c : cases) {
    std::string path = c.prefix.empty() ? TemporaryFile(c.extension) : TemporaryFile(c.prefix, c.extension);
    SCOPED_TRACE(path);
    // Fatal on mismatch, since the offsets below mean nothing unless the path starts with the
    // directory and prefix.
    ASSERT_EQ(path.compare(0, dir.size() + c.prefix.size(), dir + c.prefix), 0);
    // The unique part is 32 lowercase hexadecimal digits, between prefix and suffix.
    std::string id = path.substr(dir.size() + c.prefix.size(), 32);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(path.substr(dir.size() + c.prefix.size() + 32), c.suffix);
    EXPECT_FALSE(fs::exists(path));
    seen.insert(path);
  }
  for (int i = 0; i < 100; ++i) seen.insert(TemporaryFile());
  // 4 names from the cases plus 100 from the loop; the set drops duplicates, so one repeat would
  // lower the count.
  EXPECT_EQ(seen.size(), 104u);
}

// Environment variables belong to the whole process, so they are saved and cleared before the test
// and put back afterwards.
class LanguageVariables : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      // nullopt keeps "unset" apart from "set to empty", which TearDown needs to restore either
      // state exactly.
      fSaved.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
  }
  void TearDown() override {
    for (size_t i = 0; i < std::size(kNames); ++i) {
      if (fSaved[i]) ::setenv(kNames[i], fSaved[i]->c_str(), 1);
      else ::unsetenv(kNames[i]);
    }
  }
  // fSaved[i] belongs to kNames[i]; both loops rely on this order.
  static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::optional<std::string>> fSaved;
};

// Earlier variables stay set, so each step also shows precedence: LC_ALL beats LANG, and LANGUAGE
// beats both.
TEST_F(LanguageVariables, LanguageListAndItsFirstEntry) {
  EXPECT_EQ(FirstLanguage(""), "en-US");
  EXPECT_EQ(FirstLanguage("de-DE,en-US"), "de-DE");
  EXPECT_EQ(SystemLanguages(), "");
  ::setenv("LANG", "C.UTF-8", 1);
  // The "C" locale names no language, so the list stays empty.
  EXPECT_EQ(SystemLanguages(), "");
  ::setenv("LANG", "de_DE.UTF-8@euro", 1);
  // The encoding and the "@euro" modifier are cut off and the underscore becomes a hyphen.
  EXPECT_EQ(SystemLanguages(), "de-DE");
  ::setenv("LC_ALL", "fr_CA.UTF-8", 1);
  EXPECT_EQ(SystemLanguages(), "fr-CA");
  ::setenv("LANGUAGE", "sk_SK:cs:en", 1);
  // LANGUAGE holds a colon-separated list, which comes back in the same order with commas.
  EXPECT_EQ(SystemLanguages(), "sk-SK,cs,en");
}

}  // namespace

TEST_F(EnvironmentTest, AResetLeavesTheEnvironmentEarlierCallersHold) {
  // Keeps a reference, not a copy, across the second reset; the name is copied to give an
  // independent value to compare with.
  const TKSEnvironment& before = ResetEnvironment(Options("/opt/x/bin/first.program"));
  const std::string name = before.ApplicationName();
  ResetEnvironment(Options("/opt/x/bin/second.program"));
  // Read through the old reference: freed by the reset, this would read freed memory.
  EXPECT_EQ(before.ApplicationName(), name);
  EXPECT_EQ(Environment().ApplicationName(), "second.program");
}
