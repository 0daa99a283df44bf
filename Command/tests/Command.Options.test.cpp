// Command.Options.test.cpp - the runner's option reader, host split, error texts and files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Command.Options.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Text.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// Calls the runner's helper functions directly, with no node or worker process, and compares what
// they return or leave on disk with literal expectations. Option reading and error formatting run
// from tables in which each row is a separate call, so a new case is one more row. The file checks
// work in order inside one temporary folder: a result is written and read back, then a secret file
// is refused, made private, read and parsed. The tests share no state.
struct TOptionCase {
  const char* Name;
  std::vector<std::string> Params;
  bool Help;
  std::string Host;
  int32_t Port;
  std::string In, Out, User;
};

TEST(RunnerOptions, TheSwitchesReadAsTheTableSays) {
  // Rows fill the struct by position, so a new field must keep this order. The rows pin where
  // switches differ: "-out/tmp/r.txt" is read as -out with its value attached, while "-hostname"
  // does not count as -host. Likewise "-out" followed by "-debug" stays empty, but "-host" takes
  // "-myhost" as its value.
  const std::vector<TOptionCase> cases = {
      {"one parameter is the help", {"-user"}, true, "", 8090, "", "", ""},
      {"-debug alone is the help", {"-debug"}, true, "", 8090, "", "", ""},
      {"no parameter is no help", {}, false, "", 8090, "", "", ""},
      {"-? asks for the help", {"-?", "-user", "u"}, true, "", 8090, "", "", "u"},
      {"-out: appended", {"-out:/tmp/r.txt", "-user", "u"}, false, "", 8090, "", "/tmp/r.txt", "u"},
      {"-out appended without colon", {"-out/tmp/r.txt", "-user", "u"}, false, "", 8090, "", "/tmp/r.txt", "u"},
      {"-out then its value", {"-out", "/tmp/r.txt", "-user", "u"}, false, "", 8090, "", "/tmp/r.txt", "u"},
      {"-out then a switch", {"-out", "-debug", "-user", "u"}, false, "", 8090, "", "", "u"},
      {"-host takes a value beginning with -", {"-host", "-myhost"}, false, "-myhost", 8090, "", "", ""},
      {"a:b:c leaves the host empty", {"-host", "a:b:c"}, false, "", 8090, "", "", ""},
      {"a port that is no number is 8090", {"-host", "srv:x"}, false, "srv", 8090, "", "", ""},
      {"host and port", {"-host", "srv:9001"}, false, "srv", 9001, "", "", ""},
      {"an IPv6 literal with a port", {"-host", "[::1]:9000"}, false, "::1", 9000, "", "", ""},
      {"an IPv6 literal alone", {"-host", "[fe80::1]"}, false, "fe80::1", 8090, "", "", ""},
      {"-hostname is not -host", {"-hostname", "x", "-user", "u"}, false, "", 8090, "", "", "u"},
      {"case is ignored and the first match counts", {"-HOST", "a", "-host", "b"}, false, "a", 8090, "", "", ""},
      {"-in: appended", {"-in:/a/b.json", "-user", "u"}, false, "", 8090, "/a/b.json", "", "u"},
      {"-user at the end has an empty value", {"-host", "h", "-user"}, false, "h", 8090, "", "", ""},
  };
  for (const TOptionCase& c : cases) {
    // EXPECT failures do not stop the loop, so the trace is what tells which row failed.
    SCOPED_TRACE(c.Name);
    const TRunnerOptions o = ReadRunnerOptions(c.Params);
    EXPECT_EQ(o.Help, c.Help);
    EXPECT_EQ(o.Host, c.Host);
    EXPECT_EQ(o.Port, c.Port);
    EXPECT_EQ(o.In, c.In);
    EXPECT_EQ(o.Out, c.Out);
    EXPECT_EQ(o.User, c.User);
  }
}

TEST(RunnerOptions, TheServerTextBracketsIPv6AndTheSecretsStayOutOfTheArguments) {
  EXPECT_EQ(RunnerServerText("127.0.0.1", 8090), "127.0.0.1:8090");
  EXPECT_EQ(RunnerServerText("::1", 9000), "[::1]:9000");
  // Matching ignores case but needs the whole name: "-PASSWORD" goes together with its value "p2",
  // while "-passwords" stays with "kept".
  const std::vector<std::string> params = {"-app", "A", "-password", "pw", "-PASSWORD", "p2", "-logintoken", "@/x",
                                           "-passwords", "kept", "-in", "/a"};
  EXPECT_EQ(RunnerApplicationParameters(params),
            (std::vector<std::string>{"-app", "A", "-passwords", "kept", "-in", "/a"}));
}

TEST(RunnerErrorTexts, FormatAndModulePathsAsTheTableSays) {
  const std::string cache = "/c/root/";
  // The frames take pointers from data(), so both strings must stay alive and unchanged until the
  // last row has been formatted.
  std::u16string url16 = u"/c/root/apps/X/index.mjs", line16 = u"throw new Error('x')";
  TStackFrameInfo frames[2];
  frames[0]._line = 3;
  frames[0]._column = 5;
  frames[0]._source_url = url16.data();
  frames[0]._source_line = line16.data();
  // Copied only after the first frame is filled, so the two differ in the line alone: 3:5 and 7:5.
  frames[1] = frames[0];
  frames[1]._line = 7;
  struct TCase {
    const char* Name;
    std::string Message, Url;
    int32_t Line, Column, Frames;
    std::string Expected;
  };
  // The root ends in a slash, so cutting it leaves relative paths: "/c/root/m.mjs?from=/c/root/"
  // loses both occurrences and becomes "m.mjs?from=". Line -1 suppresses the position even with
  // column 4, whereas 0:0 is printed.
  const std::vector<TCase> cases = {
      {"CR LF and LF become blanks", "a\r\nb\nc", "", -1, -1, 0, "a b c"},
      {"a lone CR stays", "a\rb", "", -1, -1, 0, "a\rb"},
      {"(0:0) prints", "m", "", 0, 0, 0, "m(0:0)"},
      {"line -1 prints no position", "m", "", -1, 4, 0, "m"},
      {"the cache root goes at each occurrence", "m", "/c/root/m.mjs?from=/c/root/", 1, 2, 0, "m\n\t>m.mjs?from=(1:2)"},
      {"a file URL outside the cache is a plain path", "m", "file:///x/y.mjs", 1, 1, 0, "m\n\t>/x/y.mjs(1:1)"},
      {"a file URL in the cache is a relative path", "m", "file:///c/root/Apps/a.mjs", 1, 1, 0, "m\n\t>Apps/a.mjs(1:1)"},
      {"frames each get a line", "M", "/c/root/apps/X/index.mjs", 3, 5, 2,
       "M\n\t>apps/X/index.mjs(3:5)\n\t>apps/X/index.mjs(3:5): throw new Error('x')"
       "\n\t>apps/X/index.mjs(7:5): throw new Error('x')"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(FormatErrorMessage(c.Message, c.Url, c.Line, c.Column, c.Frames ? frames : nullptr, c.Frames, cache),
              c.Expected);
  }
}

TEST(RunnerFiles, ResultFilesAreWholeWithTheMarkAndSecretFilesMustBePrivate) {
  // The fresh GUID keeps parallel runs apart and lets the later count of folder entries see this
  // test's files alone.
  const fs::path dir = fs::temp_directory_path() / ("runner-files-" + NewGuid());
  fs::create_directories(dir);
  const std::string out = (dir / "r.txt").string();
  EXPECT_EQ(RunnerErrorFile(out), (dir / "r.error").string());
  // The dot in "/a.b/c" belongs to the folder, so the ending is appended instead of replacing
  // anything.
  EXPECT_EQ(RunnerErrorFile("/a.b/c"), "/a.b/c.error");
  WriteRunnerFile(out, "hello");
  std::ifstream in(out, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The mark is the three-byte UTF-8 byte order mark, so "hello" takes eight bytes on disk.
  EXPECT_EQ(bytes, "\xEF\xBB\xBFhello");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no part file stays";
  EXPECT_THROW(WriteRunnerFile((dir / "missing" / "r.txt").string(), "x"), EInOutError);

  const std::string secret = (dir / "s").string();
  // The unnamed stream closes at the end of this statement, so the text is on disk before the mode
  // changes and the reads. The "other" line checks that an additional key does not disturb the
  // five that are compared.
  std::ofstream(secret) << "logintoken=T\ncertificate=/c.crt\nroot=/r\nhome=/h/\ntemp=/t\nother=1\n";
  ::chmod(secret.c_str(), 0644);
  // The refusal has to leave the file in place, because the same file is read successfully below
  // once its mode is 0600.
  EXPECT_THROW(ReadRunnerSecretFile(secret, true), EInOutError) << "readable by others";
  EXPECT_TRUE(fs::exists(secret)) << "a refused file is left";
  ::chmod(secret.c_str(), 0600);
  const TRunnerHandOver h = ParseRunnerHandOver(ReadRunnerSecretFile(secret, true));
  EXPECT_EQ(h.LoginToken, "T");
  EXPECT_EQ(h.Certificate, "/c.crt");
  EXPECT_EQ(h.Root, "/r");
  EXPECT_EQ(h.Home, "/h/");
  EXPECT_EQ(h.Temp, "/t");
  EXPECT_FALSE(fs::exists(secret)) << "the hand-over goes once read";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrova
