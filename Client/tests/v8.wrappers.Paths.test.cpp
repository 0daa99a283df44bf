// v8.wrappers.Paths.test.cpp - the script class "__path" in a real context over the real runtime:
// path arithmetic as one table of script expressions, resolve against the calling script's folder,
// listings, permission bits, times, the standard directories of a private user-dirs file and the
// temporary files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "ScriptAPITestSupport.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

//! Sets an environment variable for the life of the object and puts the old value back.
class TScopedEnv {
public:
  // The old value is copied into a string before setenv runs, because the pointer getenv returns
  // may not survive the change. Only the pointer to the name is kept, so the name must outlive the
  // object; the tests pass literals.
  TScopedEnv(const char* name, const std::string& value) : fName(name) {
    if (const char* old = std::getenv(name)) fOld = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~TScopedEnv() {
    if (fOld) ::setenv(fName, fOld->c_str(), 1);
    else ::unsetenv(fName);
  }

private:
  const char* fName;
  // Empty means the variable was not set, which differs from set to "": the destructor then
  // removes it instead of leaving an empty value behind.
  std::optional<std::string> fOld;
};

// SetUp only prepares the folder. Each test calls Start() itself before its first Value(), which
// evaluates in *fSession.
class ScriptAPIPathTest : public ScriptAPITest {
protected:
  void SetUp() override {
    ScriptAPITest::SetUp();
    // canonical resolves symbolic links, so expected texts built on fDir hold none. It throws for
    // a path that does not exist, so the root folder has to be there by now.
    fDir = fs::canonical(fRoot.Path()).string() + "/paths";
    fs::create_directories(fDir);
  }
  //! The expression's value as text, or "threw: " and the message.
  std::string Value(const std::string& expression, const std::string& script = "test.js") {
    // The text is pasted inside String(...), so it must be a single expression, not statements. An
    // array comes back joined by commas and a missing result as "undefined". The script name
    // matters to resolve, which takes its folder from it.
    return JSEval<std::string>(*fSession, script,
                               "(() => { try { return String(" + expression + "); } catch (e) { return 'threw: ' + "
                               "e.message; } })()");
  }
  // Nothing is escaped: the text must hold no apostrophe, backslash or line break, or the script
  // literal ends early or changes.
  static std::string Quoted(const std::string& text) { return "'" + text + "'"; }
  // The temporary stream closes at the end of the statement, so the byte is on file when this
  // returns. The parent folder must exist already, since a stream creates none.
  static void Touch(const std::string& path) { std::ofstream(path) << "x"; }

  // Has no slash at the end, so the tests append "/name".
  std::string fDir;
};

TEST_F(ScriptAPIPathTest, PathArithmetic) {
  Start();
  // Some rows fix less obvious rules: a rooted part discards what stands before it ('a', '/root',
  // 'b' gives /root/b), a dot in a folder name is no extension, and changeext adds no dot of its
  // own, so 'md' turns c.txt into cmd.
  const struct {
    const char* Expression;
    const char* Expected;
  } rows[] = {
      {"__path.join()", ""},
      {"__path.join('a')", "a"},
      {"__path.join('a', 'b', 'c')", "a/b/c"},
      {"__path.join('a/', 'b')", "a/b"},
      {"__path.join('a', '', 'b')", "a/b"},
      {"__path.join('', 'b')", "b"},
      {"__path.join('a', '/root', 'b')", "/root/b"},
      {"__path.join('a', 'b', '/')", "/"},
      {"__path.join('a', 'b\\0c')", "threw: Invalid characters in path"},
      {"__path.dir('/a/b/c.txt')", "/a/b"},
      {"__path.dir('/a')", "/"},
      {"__path.dir('a')", ""},
      {"__path.dir('a/b')", "a"},
      {"__path.dir(' ')", "threw: Path.dir(path): the path is empty"},
      {"__path.root('/a/b')", "/"},
      {"__path.root('a/b')", ""},
      {"__path.root('')", "threw: Path.root(path): the path is empty"},
      {"__path.fileName('/a/b/c.tar.gz')", "c.tar.gz"},
      {"__path.fileName('/a/b/c.tar.gz', true)", "c.tar"},
      {"__path.fileName('/a/b/c', true)", "c"},
      {"__path.fileName('/a.d/c', true)", "c"},
      {"__path.ext('/a/b/c.txt')", ".txt"},
      {"__path.ext('/a.d/c')", ""},
      {"__path.ext('c.')", "."},
      {"__path.changeext('/a/c.txt', '.md')", "/a/c.md"},
      {"__path.changeext('/a/c.txt', 'md')", "/a/cmd"},
      {"__path.changeext('/a.d/c', '.md')", "/a.d/c.md"},
      {"__path.isAbsolute('/a')", "true"},
      {"__path.isAbsolute('a')", "false"},
      {"__path.isRelative('a')", "true"},
      {"__path.isRelative('/a')", "false"},
      {"__path.delimiter", ":"},
      {"__path.separator", "/"},
      {"new __path().x", "threw: Cannot create Path object. Use Path's static members instead."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Expression);
    EXPECT_EQ(Value(row.Expression), row.Expected);
  }
}

// A relative path is taken from the folder of the calling script, then normalised; a rooted one
// is only normalised; a script without a folder cannot resolve a relative path.
TEST_F(ScriptAPIPathTest, ResolveTakesARelativePathFromTheCallingScriptsFolder) {
  Start();
  // Neither D nor s.js is created here: the folder is taken from the script's name alone, as text.
  const std::string script = fDir + "/D/s.js";
  EXPECT_EQ(Value("__path.resolve('x/../y/./z.txt')", script), fDir + "/D/y/z.txt");
  EXPECT_EQ(Value("__path.resolve('../e')", script), fDir + "/e");
  // The script's folder plays no part for a rooted path; "b/.." cancels out and the trailing slash
  // is dropped.
  EXPECT_EQ(Value("__path.resolve('/a/b/../c/')", script), "/a/c");
  EXPECT_EQ(Value("__path.resolve('y')", "nofolder.js"),
            "threw: Path.resolve(path): the relative path \"y\" has no script directory to be resolved against");
}

TEST_F(ScriptAPIPathTest, ReaddirListsTheFilesSortedByCodeUnits) {
  Start();
  // Created out of order, so a listing in creation order would not pass. Sorting by UTF-8 bytes
  // would fail too: the emoji starts with F0, after the EF of U+FF41, yet it has to come first.
  for (const char* name : {"b.txt", "B.txt", "a.js", "_x", "\xC3\xA9.txt", "\xF0\x9F\x98\x80.txt", "\xEF\xBD\x81.txt"})
    Touch(fDir + "/" + name);
  // A folder whose name fits '*' as a file's would. Neither it nor the file inside may appear in
  // the listing of fDir, which shows that folders are left out and not descended into.
  fs::create_directories(fDir + "/sub.txt");
  Touch(fDir + "/sub.txt/inner");
  // By UTF-16 code units: capitals first, U+1F600 (a surrogate pair, D83D) before U+FF41.
  const std::string all = fDir + "/B.txt," + fDir + "/_x," + fDir + "/a.js," + fDir + "/b.txt," + fDir +
                          "/\xC3\xA9.txt," + fDir + "/\xF0\x9F\x98\x80.txt," + fDir + "/\xEF\xBD\x81.txt";
  const std::string dir = Quoted(fDir);
  EXPECT_EQ(Value("__path.readdir(" + dir + ")"), all);
  EXPECT_EQ(Value("__path.readdir(" + dir + ", '*')"), all);
  EXPECT_EQ(Value("__path.readDir(" + dir + ", '')"), all);
  // The question mark stands for one whole character, not a byte or a UTF-16 unit: the accented
  // letter takes two bytes and the emoji four bytes or two units, and both match.
  EXPECT_EQ(Value("__path.readdir(" + dir + ", '?.txt')"),
            fDir + "/B.txt," + fDir + "/b.txt," + fDir + "/\xC3\xA9.txt," + fDir + "/\xF0\x9F\x98\x80.txt," + fDir +
                "/\xEF\xBD\x81.txt");
  EXPECT_EQ(Value("__path.readdir(" + dir + ", '*.js')"), fDir + "/a.js");
  EXPECT_EQ(Value("__path.readdir(" + Quoted(fDir + "/sub.txt") + ").length"), "1");
  // "." and ".." are no files of a listing, whatever the pattern.
  EXPECT_EQ(Value("__path.readdir(" + Quoted(fDir + "/sub.txt") + ", '.*').length"), "0");
  // An empty array would print as an empty text, so the type is asked for instead: no match still
  // gives an array.
  EXPECT_EQ(Value("Array.isArray(__path.readdir(" + Quoted(fDir + "/sub.txt") + ", 'none'))"), "true");
  EXPECT_EQ(Value("__path.readdir(" + Quoted(fDir + "/missing") + ")"),
            "threw: Could not find a part of the path \"" + fDir + "/missing\"");
  EXPECT_EQ(Value("__path.readdir(" + dir + ", 'a/b')"),
            "threw: Path.readdir(path, searchPattern): invalid characters in the search pattern \"a/b\"");
}

TEST_F(ScriptAPIPathTest, WhatStandsAtAPath) {
  Start();
  Touch(fDir + "/f");
  const struct {
    std::string Path;
    const char* IsFile;
    const char* IsDir;
    const char* Exists;
  } rows[] = {
      {fDir + "/f", "true", "false", "true"},
      {fDir, "false", "true", "true"},
      // A path that does not exist is no file.
      {fDir + "/missing", "false", "false", "false"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Path);
    // A missing path must answer false to all three questions; an exception would show up here as
    // "threw: ...".
    EXPECT_EQ(Value("__path.isFile(" + Quoted(row.Path) + ")"), row.IsFile);
    EXPECT_EQ(Value("__path.isDir(" + Quoted(row.Path) + ")"), row.IsDir);
    EXPECT_EQ(Value("__path.exists(" + Quoted(row.Path) + ")"), row.Exists);
  }
}

TEST_F(ScriptAPIPathTest, ChmodSetsExactlyTheNumberedPermissions) {
  Start();
  const std::string file = fDir + "/m";
  Touch(file);
  // Reads the mode afresh at each call. The mask drops the file type and keeps the permission,
  // set-id and sticky bits. EXPECT is used because ASSERT cannot stand in a function that returns
  // a value.
  const auto mode = [&] {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    return info.st_mode & 07777;
  };
  // The rows share one file and run in order, and each list replaces the whole mode instead of
  // adding to it: [] clears it to 0, then [8, 9] gives 0600. The refused rows follow that one, so
  // they must leave 0600 standing; in [8, 20] the accepted 8 must not be applied either. Mode is
  // not looked at in a refused row.
  const struct {
    const char* Attrs;
    mode_t Mode;
    // Rows with two values take the empty text, which marks them as accepted.
    const char* Refused = "";  // the number named by the refusal; the mode before stays
  } rows[] = {
      {"[8, 9, 11, 14]", 0644},
      {"[8, 10, 13, 16, 17]", S_IRUSR | S_IXUSR | S_IXGRP | S_IXOTH | S_ISUID},
      {"[12, 15, 19]", S_IWGRP | S_IWOTH | S_ISVTX},
      {"[]", 0},
      {"[8, 9]", 0600},
      // FileAttribute.ReadOnly is 0: refused, naming the number, and the mode stays.
      {"[0]", 0, "0"},
      {"[8, 20]", 0, "20"},
      {"[32]", 0, "32"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Attrs);
    const mode_t before = mode();
    const std::string result = Value("__path.chmod(" + Quoted(file) + ", " + row.Attrs + ")");
    if (*row.Refused) {
      EXPECT_EQ(result.rfind("threw: ", 0), 0u) << result;
      // The ": " in front keeps the number whole: without it, a search for 0 would also be
      // satisfied by a message about 20.
      EXPECT_NE(result.find(std::string(": ") + row.Refused + " is no permission number"), std::string::npos) << result;
      EXPECT_EQ(mode(), before);
    } else {
      EXPECT_EQ(result, "undefined");
      EXPECT_EQ(mode(), row.Mode);
    }
  }
  EXPECT_EQ(Value("__path.chmod(" + Quoted(fDir + "/missing") + ", [8])"),
            "threw: Cannot change the mode of \"" + fDir + "/missing\". No such file or directory");
}

// The times are those the file system reports, as UTC dates.
TEST_F(ScriptAPIPathTest, TimesAreTheFileSystemsInUTC) {
  Start();
  const std::string file = fDir + "/t";
  Touch(file);
  // Fifty hours back sets the write time clearly apart from the creation time checked below.
  const auto set = fs::file_time_type::clock::now() - std::chrono::hours(50);
  fs::last_write_time(file, set);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  const std::string f = Quoted(file);
  // The expected second comes from stat, after the change, not from the value requested.
  // Math.round rounds halves up, so half a second or more in the nanoseconds adds one: 10.7 s is
  // expected as 11.
  EXPECT_EQ(Value("Math.round(__path.mtime(" + f + ").getTime() / 1000)"), std::to_string(info.st_mtim.tv_sec + (info.st_mtim.tv_nsec >= 500000000 ? 1 : 0)));
  EXPECT_EQ(Value("Math.round(__path.atime(" + f + ").getTime() / 1000)"), std::to_string(info.st_atim.tv_sec + (info.st_atim.tv_nsec >= 500000000 ? 1 : 0)));
  // The creation time: the birth time where the file system keeps one, else the status change;
  // either lies within a minute of now, not fifty hours ago.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // If ctime raised an error, the text would begin with "threw" and stoll would throw, failing the
  // test.
  const int64_t created = std::stoll(Value("Math.round(__path.ctime(" + f + ").getTime() / 1000)"));
  EXPECT_LE(std::abs(created - now.count()), 60);
  EXPECT_EQ(Value("__path.mtime(" + Quoted(fDir + "/missing") + ")"),
            "threw: Cannot read the times of \"" + fDir + "/missing\". No such file or directory");
}

TEST_F(ScriptAPIPathTest, TheStandardDirectoriesOfAPrivateUserDirsFile) {
  Start();
  const std::string config = fDir + "/config";
  fs::create_directories(config);
  std::ofstream(config + "/user-dirs.dirs") << "# written by the test\n"
                                               "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n"
                                               "XDG_MUSIC_DIR=\"/srv/music\"\n"
                                               "  XDG_VIDEOS_DIR=$HOME\n"
                                               "XDG_DOWNLOAD_DIR=\"$HOME/Down loads\"\n";
  // Set after Start(), so the rows hold only if the members read the environment when they are
  // asked, not when the session starts.
  const TScopedEnv home("HOME", "/home/anna");
  // Names the folder that holds user-dirs.dirs, not the file itself.
  const TScopedEnv xdg("XDG_CONFIG_HOME", config);
  const struct {
    const char* Member;
    const char* Expected;
  } rows[] = {
      {"picturesDirectory", "/home/anna/Bilder"},
      {"musicDirectory", "/srv/music"},
      {"videosDirectory", "/home/anna"},
      {"downloadsDirectory", "/home/anna/Down loads"},
      // No such key.
      {"documentsDirectory", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Member);
    EXPECT_EQ(Value(std::string("__path.") + row.Member), row.Expected);
  }
  // Without the file every directory is empty.
  const TScopedEnv none("XDG_CONFIG_HOME", fDir + "/no-config");
  // The same session now answers differently, so the earlier directories were not kept. The guards
  // are destroyed in reverse order: the last one puts back the config folder, then the first one
  // on this variable restores the original state.
  EXPECT_EQ(Value("__path.picturesDirectory"), "");
}

TEST_F(ScriptAPIPathTest, TemporaryFilesAreNewPrivateAndEndInTheirExtension) {
  Start();
  const std::string tmp = Value("__path.tmpdir");
  EXPECT_EQ(tmp, Value("__path.tempDirectory"));
  EXPECT_FALSE(tmp.empty());
  const std::string withDot = Value("__path.getTmpFile('.x')");
  const std::string withoutDot = Value("__path.getTmpFile('x')");
  const std::string plain = Value("__path.tmpfile()");
  const std::string other = Value("__path.getTempFile()");
  // Here the files must really exist, unlike the names from Environment.getTmpFile in the OS
  // tests, where no file is made.
  for (const std::string& path : {withDot, withoutDot, plain, other}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(path.rfind(tmp, 0), 0u);
    struct stat info {};
    // ASSERT ends the test on failure, as the checks below would otherwise read an unfilled
    // structure.
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // Read and write for the owner, nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(withDot.substr(withDot.size() - 2), ".x");
  EXPECT_EQ(withoutDot.substr(withoutDot.size() - 2), ".x");
  // With the endings above, equal lengths show that a dot is added only where it is missing: '.x'
  // turned into "..x" would be one character longer.
  EXPECT_EQ(withDot.size(), withoutDot.size());
  EXPECT_NE(withDot, withoutDot);
  // The extension used when none is given, five characters with its dot.
  EXPECT_EQ(plain.substr(plain.size() - 5), ".~tmp");
  EXPECT_EQ(other.substr(other.size() - 5), ".~tmp");
  EXPECT_NE(plain, other);
}

}  // namespace
}  // namespace kestrova::test
