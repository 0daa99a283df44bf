// Files, paths, compression streams, the serialization shortcuts and NewLine (the command-line
// switches and thread names are tested with the process utilities in Rtl.test.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.JSON.h"
#include "Common.Serialization.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Process.h"
#include "Common.Utils.Rect.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {
// Gives each test a private folder under the system's temporary directory. SetUp makes it,
// TearDown deletes it, and in between the tests reach it through Path and Put, so they share no
// files and can run in any order.
class FilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps two runs on one machine apart, and the test's name keeps the tests of
    // one run apart.
    fRoot = fs::temp_directory_path() / ("ks-files-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An interrupted run may have left a folder under the same name. Tests that count entries in
    // fRoot would then see its files. Removing a path that does not exist is not an error.
    fs::remove_all(fRoot);
    fs::create_directories(fRoot);
  }
  void TearDown() override { fs::remove_all(fRoot); }
  std::string Path(const std::string& name) const { return (fRoot / name).string(); }
  // Creates the parent folders first, because ofstream does not. The stream is a temporary that
  // closes at the end of the statement, so the bytes are in the file before the caller's next
  // line. An existing file is truncated, which lets tests call Put again to change contents.
  static void Put(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  fs::path fRoot;
};
}  // namespace

TEST_F(FilesTest, WholeFileText) {
  const std::string p = Path("a.txt");
  TFileHelper::WriteAllTextEx(p, "h\xC3\xA9llo", true, false);
  EXPECT_EQ(TFileHelper::ReadAllTextEx(p), "h\xC3\xA9llo");
  TFileHelper::WriteAllTextEx(p, "new", true, false);  // truncates
  EXPECT_EQ(TFileHelper::ReadAllTextEx(p), "new");
  TFileHelper::AppendAllTextEx(p, " more", true, false);
  EXPECT_EQ(TFileHelper::ReadAllTextEx(p), "new more");
  // Appending must also work when there is no file yet: it is created with just the new text.
  const std::string missing = Path("created-by-append.txt");
  TFileHelper::AppendAllTextEx(missing, "first", true, false);
  EXPECT_EQ(TFileHelper::ReadAllTextEx(missing), "first");
}

TEST_F(FilesTest, ReadAllTextExEncodings) {
  const std::string p = Path("bom.txt");
  // The three leading bytes are the UTF-8 byte order mark. It selects the encoding when none is
  // given and must not appear in the text, even when UTF-8 is named explicitly.
  Put(p, "\xEF\xBB\xBFtext");
  EXPECT_EQ(TFileHelper::ReadAllTextEx(p), "text");
  EXPECT_EQ(TFileHelper::ReadAllTextEx(p, TTextEncoding::UTF8), "text");
  // With UTF-16 given, the same bytes are UTF-16 from the first byte: 0xBBEF, 0x74BF, ...
  EXPECT_EQ(TFileHelper::ReadAllTextEx(p, TTextEncoding::UTF16LE).substr(0, 3), "\xEB\xAF\xAF");
  // The length is passed because the bytes contain NULs, where a plain literal would end. After
  // the mark FF FE come 68 00 and E9 00, little-endian for "h" and "é".
  Put(p, std::string("\xFF\xFEh\0\xE9\0", 6));
  EXPECT_EQ(TFileHelper::ReadAllTextEx(p), "h\xC3\xA9");
  // The mark FE FF means big-endian, so the bytes 00 68 give "h".
  Put(p, std::string("\xFE\xFF\0h", 4));
  EXPECT_EQ(TFileHelper::ReadAllTextEx(p), "h");
  // Caught by hand instead of with EXPECT_THROW because the message is checked too: it has to name
  // the file that could not be read.
  try {
    TFileHelper::ReadAllTextEx(Path("none.txt"));
    FAIL() << "no error";
  } catch (const EInOutError& e) {
    EXPECT_NE(e.Message().find("none.txt"), std::string::npos) << e.Message();
  }
}

TEST_F(FilesTest, WriteFailsWithoutRetryAndAfterTheBoundWithIt) {
  const std::string p = Path("no-such-dir/x.txt");
  // The parent folder is missing and the helpers do not create it, so opening fails. The append
  // below passes true where this call passes false, and must still end in the same exception
  // instead of trying forever.
  EXPECT_THROW(TFileHelper::WriteAllTextEx(p, "x", false, false), EFCreateError);
  EXPECT_THROW(TFileHelper::AppendAllTextEx(p, "x", true, false), EFCreateError);
}

TEST(Paths, SmartCombine) {
  struct Case {
    // The second path is joined to the first with exactly one slash, whether or not the first ends
    // in one. A rooted second path replaces the first, as "/a" with "/x" gives "/x", and an empty
    // side yields the other side unchanged.
    const char *first, *second, *result;
  } cases[] = {{"/a/b", "c/d", "/a/b/c/d"}, {"/a/b/", "c", "/a/b/c"}, {"/a", "/x", "/x"},
               {"", "c", "c"},              {"a", "", "a"},          {"rel", "x/y", "rel/x/y"}};
  for (const auto& c : cases) EXPECT_EQ(TPathHelper::SmartCombine(c.first, c.second), c.result);
  try {
    // The explicit length keeps the NUL inside the string; from a plain literal the argument would
    // be just "b" and nothing would be raised.
    TPathHelper::SmartCombine("/a", std::string("b\0c", 3));
    FAIL() << "no error";
  } catch (const EArgumentException& e) {
    EXPECT_EQ(e.Message(), "Invalid characters in path");
  }
  EXPECT_EQ(TPathHelper::ToLongPath("/x/y"), "/x/y");
}

TEST(Paths, Uris) {
  // Whatever is not a local file URI comes back unchanged: another scheme, a plain path, or a file
  // URI naming a foreign host. The scheme is matched without regard to case, and "localhost"
  // counts as no host.
  EXPECT_EQ(TPathHelper::SmartUrlToFilePath("http://host/x"), "http://host/x");
  EXPECT_EQ(TPathHelper::SmartUrlToFilePath("/plain/path"), "/plain/path");
  EXPECT_EQ(TPathHelper::SmartUrlToFilePath("file:///tmp/a%20b.txt"), "/tmp/a b.txt");
  EXPECT_EQ(TPathHelper::SmartUrlToFilePath("FILE://localhost/tmp/x"), "/tmp/x");
  EXPECT_EQ(TPathHelper::SmartUrlToFilePath("file://otherhost/tmp/x"), "file://otherhost/tmp/x");
  // Escaping works on UTF-8 bytes, so "é" becomes two escapes, %C3%A9. The slash and the colon
  // stay readable, while the percent sign itself must be written as %25, or decoding would take it
  // for the start of an escape.
  EXPECT_EQ(TPathHelper::FileNameToUriWideStr("/tmp/a b/\xC3\xA9:1%.txt"), "file:///tmp/a%20b/%C3%A9:1%25.txt");
  EXPECT_EQ(TPathHelper::SmartUrlToFilePath(TPathHelper::FileNameToUriWideStr("/tmp/a b#c")), "/tmp/a b#c");
}

TEST_F(FilesTest, ForceRemAndClearDirectories) {
  Put(Path("tree/a.txt"), "a");
  Put(Path("tree/keep/b.txt"), "b");
  Put(Path("tree/keep/c.txt"), "c");
  Put(Path("tree/sub/d.txt"), "d");
  Put(Path("outside/e.txt"), "e");
  // The link sits inside the tree but points to a sibling folder, so a deletion that walked
  // through it would destroy outside/e.txt.
  fs::create_directory_symlink(fRoot / "outside", fRoot / "tree" / "link");
  ::chmod(Path("tree/a.txt").c_str(), 0400);
  // The callback is asked before an entry is deleted, and false keeps that entry. It receives the
  // folder with a trailing slash, so folder and name can be joined directly.
  auto refuseB = [](const std::string& dir, const TFileDirEntry& entry) {
    EXPECT_EQ(dir.back(), '/');
    return entry.Name != "b.txt";
  };
  // False reports that something was left. Refusing b.txt also keeps its folder "keep", yet the
  // clearing goes on with the other entries: c.txt, a.txt and sub are gone afterwards.
  EXPECT_FALSE(TPathHelper::ForceClearDirectories(Path("tree"), refuseB));
  EXPECT_TRUE(fs::exists(Path("tree/keep/b.txt")));
  EXPECT_FALSE(fs::exists(Path("tree/keep/c.txt")));
  EXPECT_FALSE(fs::exists(Path("tree/a.txt")));
  EXPECT_FALSE(fs::exists(Path("tree/sub")));
  EXPECT_TRUE(fs::exists(Path("tree")));
  EXPECT_TRUE(fs::exists(Path("outside/e.txt")));  // a link is removed, never followed
  EXPECT_FALSE(fs::is_symlink(fRoot / "tree" / "link"));
  // Without a callback nothing is refused, so this call also takes the b.txt that survived above,
  // and then the folder itself.
  EXPECT_TRUE(TPathHelper::ForceRemDirectories(Path("tree")));
  EXPECT_FALSE(fs::exists(Path("tree")));
  // An empty path is stopped by an assertion before any deletion.
  EXPECT_THROW(TPathHelper::ForceRemDirectories(""), EAssertionFailed);
  EXPECT_THROW(TPathHelper::ForceClearDirectories(""), EAssertionFailed);
}

TEST_F(FilesTest, GetFileSize) {
  Put(Path("sized.bin"), std::string(1234, 'x'));
  EXPECT_EQ(TPathHelper::GetFileSize(Path("sized.bin")), 1234);
  // The name may contain a wildcard; here the mask matches one file.
  EXPECT_EQ(TPathHelper::GetFileSize(Path("size*.bin")), 1234);
  // A missing file gives 0 and no exception, so a caller cannot tell it from an empty file by the
  // size alone.
  EXPECT_EQ(TPathHelper::GetFileSize(Path("none.bin")), 0);
}

TEST(Streams, CompressionRoundTrip) {
  std::string data;
  // Since 7 and 251 have no common factor, the bytes run through all values from 0 to 250 before
  // repeating. The data therefore compresses well, but a shifted or lost byte still shows in the
  // comparison.
  for (int i = 0; i < 200000; ++i) data += static_cast<char>(i * 7 % 251);
  TMemoryStream source(data);
  source.SetPosition(100);  // compression reads from position 0 whatever the position
  TMemoryStream packed;
  CompressStream(&source, packed);
  // Compressing into a given stream leaves the position behind the last byte written. The caller
  // must go back to 0 before reading, as is done before DecompressStream below.
  EXPECT_EQ(packed.GetPosition(), packed.GetSize());
  EXPECT_EQ(static_cast<uint8_t>(packed.Bytes()[0]), 0x78);  // zlib format
  EXPECT_EQ(static_cast<uint8_t>(packed.Bytes()[1]), 0x01);  // level 1
  packed.SetPosition(0);
  // The overload that returns a new stream hands it over rewound, ready to be read.
  auto unpacked = DecompressStream(&packed);
  EXPECT_EQ(unpacked->GetPosition(), 0);
  EXPECT_EQ(unpacked->Bytes(), data);
  EXPECT_EQ(StreamToBytes(*unpacked), data);

  TMemoryStream empty, dest;
  // Empty input produces no bytes at all, not even a zlib header. A null source counts as empty,
  // and decompressing an empty stream gives an empty result instead of an error, so the two
  // directions agree.
  CompressStream(&empty, dest);
  EXPECT_EQ(dest.GetSize(), 0);
  EXPECT_EQ(CompressStream(nullptr)->GetSize(), 0);
  DecompressStream(&empty, dest);
  EXPECT_EQ(dest.GetSize(), 0);
}

TEST(Streams, CorruptOrTruncatedCompressedData) {
  TMemoryStream source(std::string(5000, 'a'));
  auto packed = CompressStream(&source);
  // A zlib stream ends with a four-byte checksum. Cutting just those bytes leaves the compressed
  // data complete, yet the missing end must be reported and not taken for success.
  TMemoryStream truncated(packed->Bytes().substr(0, packed->Bytes().size() - 4));
  TMemoryStream out;
  EXPECT_THROW(DecompressStream(&truncated, out), EZDecompressionError);
  // The first byte, "n", is 0x6E. Its low four bits are 14 where zlib requires 8, so the header is
  // already refused.
  TMemoryStream garbage(std::string("not zlib at all"));
  EXPECT_THROW(DecompressStream(&garbage, out), EZDecompressionError);
}

TEST(SerializationShortcuts, VariantToString) {
  // A floating-point value is written as quoted text and keeps its ".0", which distinguishes it
  // from the integer 3, written bare on the next line.
  EXPECT_EQ(VariantToString(Variant(3.0), 33), "\"3.0\"");
  EXPECT_EQ(VariantToString(Variant(int32_t(3)), 33), "3");
  EXPECT_EQ(VariantToString(Variant("x"), 33), "\"x\"");
  // Both bounds are inclusive: 0 and 1 make two elements, each holding a value of its own type.
  Variant a = Variant::CreateArray(varVariant, 0, 1);
  a.ArrayPut(0, Variant(int32_t(1)));
  a.ArrayPut(1, Variant("b"));
  EXPECT_EQ(VariantToString(a, 295), "[1,\"b\"]");
  EXPECT_EQ(VariantToString(a, 295 | soPrettyJSON), "[\n    1,\n    \"b\"\n]");
  // A variant holding a null object gives an empty text, not the word null.
  EXPECT_EQ(VariantToString(Variant::FromObject(nullptr), 33), "");
}

TEST(Process, PThreadLibIsSharedAndNewLineStartsALine) {
  EXPECT_NE(GetPThreadLib(), nullptr);
  EXPECT_EQ(GetPThreadLib(), GetPThreadLib());
  std::string builder;
  // NewLine adds a break only when the builder has text that does not already end in one. The
  // first call gives "a", the second "a\nb"; after the "\n" added by hand, the third puts "c"
  // directly behind it.
  NewLine(builder, "a");
  NewLine(builder, "b");
  builder += "\n";
  NewLine(builder, "c");
  EXPECT_EQ(builder, "a\nb\nc");
}

TEST(ConfinePath, OutsidePathsStayUnderTheirRoot) {
  auto dir = std::filesystem::temp_directory_path() / ("ks-confine-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "inside");
  // A link out of the root checks that confinement looks at where a path really leads, not just at
  // its text.
  std::filesystem::create_symlink("/etc", dir / "escape");
  const std::string root = dir.string();
  // Accepted paths need not exist yet, as "inside/b/c.txt" shows. The refusals are strict: "./a"
  // and "a//b" would stay inside but are turned down for their form, and drive letters and
  // backslashes are refused on this platform too.
  struct Case {
    const char* relative;
    bool allowed;
  } cases[] = {
      {"a.txt", true},        {"inside/b/c.txt", true}, {"inside/", true},      {"", false},
      {"/etc/passwd", false}, {"../x", false},          {"a/../../x", false},   {"./a", false},
      {"a//b", false},        {"C:x", false},           {"\\\\host\\x", false}, {"escape/passwd", false},
  };
  for (const auto& c : cases) {
    std::string result;
    EXPECT_EQ(TryConfinePath(root, c.relative, result), c.allowed) << c.relative;
    // The result is checked just for accepted paths, where it must begin with the root.
    if (c.allowed) {
      EXPECT_EQ(result.rfind(root, 0), 0u) << c.relative;
    }
  }
  // ConfinePath applies the same check but raises an exception where TryConfinePath returns false.
  EXPECT_THROW(ConfinePath(root, "../x"), EArgumentException);
  std::filesystem::remove_all(dir);
}

// A path within a folder by whole components of canonical paths: a sibling whose name begins with
// the folder's is outside, and so is what a link or ".." leads out to.
TEST(PathIsWithin, WholeComponentsOfCanonicalPaths) {
  auto dir = std::filesystem::temp_directory_path() / ("ks-within-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "apps" / "sub");
  // The name "apps-x" begins with "apps", so a plain comparison of text prefixes would wrongly
  // count it as inside.
  std::filesystem::create_directories(dir / "apps-x");
  std::filesystem::create_symlink("/etc", dir / "apps" / "escape");
  const std::string apps = (dir / "apps").string();
  // The folder counts as within itself, a trailing slash on it makes no difference, and the path
  // need not exist ("new/m.mjs"). An empty folder or an empty path is never within.
  const struct {
    std::string Folder, Path;
    bool Within;
  } cases[] = {
      {apps, apps + "/m.mjs", true},          {apps + "/", apps + "/sub/m.mjs", true},
      {apps, apps, true},                     {apps, apps + "/new/m.mjs", true},
      {apps, dir.string() + "/apps-x/m.mjs", false}, {apps + "/", dir.string() + "/apps-x", false},
      {apps, apps + "/../apps-x/m.mjs", false},      {apps, apps + "/escape/passwd", false},
      {apps, dir.string(), false},            {"", apps + "/m.mjs", false},
      {apps, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PathIsWithin(c.Folder, c.Path), c.Within) << c.Folder << " " << c.Path;
  std::filesystem::remove_all(dir);
}

namespace {
// Counts the entries of /proc/self/fd, so it works on Linux only. The iterator's own descriptor is
// included in each count, so it cancels out when two counts are compared.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}
}  // namespace

TEST_F(FilesTest, DirectoryHandlesAreReleasedWhenACallbackRaises) {
  Put(Path("tree/a/b/c/file.txt"), "x");
  // Taken before the walks, so any handle still open after an exception raises the later count.
  const size_t before = OpenDescriptors();
  // Uses a standard exception while the next walk uses the library's Exception: both have to pass
  // through the walk with their type unchanged.
  auto raise = [](const std::string&, const TFileDirEntry&) -> bool { throw std::runtime_error("refused"); };
  EXPECT_THROW(TPathHelper::ForceClearDirectories(Path("tree"), raise), std::runtime_error);
  EXPECT_THROW(ForEachDirectoryEntry(Path("tree"), [](const TDirectoryEntry&) -> bool { throw Exception("stop"); }),
               Exception);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_TRUE(fs::exists(Path("tree/a/b/c/file.txt")));

  std::vector<std::string> names;
  // Returns true after a complete walk. The walk stays in one folder: "b/" is reported, but
  // neither its child "c" nor the entries "." and "..".
  EXPECT_TRUE(ForEachDirectoryEntry(Path("tree/a"), [&](const TDirectoryEntry& e) {
    names.push_back(e.Name + (e.IsDirectory() ? "/" : ""));
    return true;
  }));
  EXPECT_EQ(names, std::vector<std::string>{"b/"});
  EXPECT_FALSE(ForEachDirectoryEntry(Path("missing"), [](const TDirectoryEntry&) { return true; }));
}

TEST_F(FilesTest, CompareDirectories) {
  const std::string a = Path("a"), b = Path("b");
  fs::create_directories(a);
  fs::create_directories(b);
  EXPECT_TRUE(CompareDirectories(a, b));  // two empty trees
  Put(a + "/x.txt", "same");
  Put(b + "/x.txt", "same");
  Put(a + "/sub/deep/Y.bin", std::string("\0\1\2", 3));
  Put(b + "/SUB/deep/y.BIN", std::string("\0\1\2", 3));  // names differ only in letter case
  EXPECT_TRUE(CompareDirectories(a, b));
  Put(b + "/sub2/extra", "");
  EXPECT_FALSE(CompareDirectories(a, b));  // another file count
  // Takes back the previous change, so the next comparison can fail for one reason only.
  fs::remove_all(b + "/sub2");
  // The length stays at four bytes, so sizes alone cannot reveal the difference and the contents
  // must be read.
  Put(b + "/x.txt", "samE");  // one byte differs
  EXPECT_FALSE(CompareDirectories(a, b));
  Put(b + "/x.txt", "same!");  // another length
  EXPECT_FALSE(CompareDirectories(a, b));
  Put(b + "/x.txt", "same");
  fs::rename(b + "/x.txt", b + "/z.txt");  // same contents under another name
  EXPECT_FALSE(CompareDirectories(a, b));
  // A missing folder is an error, not a difference: returning false here would hide a mistyped
  // path.
  EXPECT_THROW(CompareDirectories(a, Path("missing")), EInOutError);
}

TEST_F(FilesTest, EachExistenceTestAsksItsOwnQuestion) {
  Put(Path("file"), "x");
  fs::create_directory(Path("dir"));
  fs::create_symlink(Path("file"), Path("link-to-file"));
  fs::create_symlink(Path("dir"), Path("link-to-dir"));
  fs::create_symlink(Path("gone"), Path("dangling"));
  // An assertion rather than an expectation, because without the pipe its row in the table would
  // test nothing.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  // RegularFileExists and DirectoryExists follow links and judge the target. FileOrLinkExists
  // looks at the entry itself and accepts whatever is not a directory, so it is true for a link to
  // a directory, a dangling link and a pipe. EntryExists accepts those and real directories. A
  // path below a plain file is simply missing, not an error.
  struct TCase {
    const char* name;
    bool regularFile, directory, fileOrLink, entry;
  };
  const TCase cases[] = {
      {"file", true, false, true, true},
      {"dir", false, true, false, true},
      {"link-to-file", true, false, true, true},
      {"link-to-dir", false, true, true, true},
      {"dangling", false, false, true, true},
      {"fifo", false, false, true, true},
      {"missing", false, false, false, false},
      {"file/below", false, false, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = Path(c.name);
    EXPECT_EQ(RegularFileExists(p), c.regularFile);
    EXPECT_EQ(DirectoryExists(p), c.directory);
    EXPECT_EQ(FileOrLinkExists(p), c.fileOrLink);
    EXPECT_EQ(EntryExists(p), c.entry);
  }
}

TEST_F(FilesTest, ForceDeleteFileAndReplaceFileContent) {
  const std::string p = Path("ro.txt");
  Put(p, "x");
  ASSERT_EQ(::chmod(p.c_str(), 0444), 0);
  EXPECT_TRUE(ForceDeleteFile(p));
  EXPECT_FALSE(fs::exists(p));
  EXPECT_FALSE(ForceDeleteFile(p));  // nothing left to delete
  fs::create_directories(Path("dir"));
  EXPECT_FALSE(ForceDeleteFile(Path("dir")));

  // Replacing keeps the mode of the file replaced, or sets the one asked for; nothing is left beside it.
  const std::string q = Path("q.txt");
  Put(q, "old");
  // A mode given explicitly, so that keeping it can be told from a new file's default.
  ASSERT_EQ(::chmod(q.c_str(), 0640), 0);
  ReplaceFileContent(q, "new");
  struct stat st;
  ASSERT_EQ(::stat(q.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ReplaceFileContent(q, "private", 0600);
  ASSERT_EQ(::stat(q.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(q);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "private");
  int entries = 0;
  // Counts names that begin with "q.txt", so a temporary file left beside it under a longer name
  // would make the result 2.
  for (const auto& e : fs::directory_iterator(fRoot)) entries += e.path().filename().string().rfind("q.txt", 0) == 0;
  EXPECT_EQ(entries, 1);
  EXPECT_THROW(ReplaceFileContent(Path("no/such/dir/f"), "x"), EFCreateError);
}

TEST_F(FilesTest, AFileReplacementTouchesTheFileOnlyWhenCommitted) {
  const std::string target = Path("backup.db");
  Put(target, "the earlier backup");
  // Counts the target together with names that extend it: 1 means the target alone, 2 means that
  // pending content lies beside it.
  auto beside = [&] {
    int entries = 0;
    for (const auto& e : fs::directory_iterator(fRoot)) entries += e.path().filename().string().rfind("backup.db", 0) == 0;
    return entries;
  };
  auto content = [&] {
    std::ifstream in(target, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Given up half-way (the content never came): the file stays as it was, nothing beside it.
  {
    // Leaving this block without Commit makes the destructor discard the pending file.
    TFileReplacement replacement(target, 0600);
    replacement.Write("half of the new");
    EXPECT_EQ(content(), "the earlier backup");
    EXPECT_EQ(beside(), 2);
  }
  EXPECT_EQ(content(), "the earlier backup");
  EXPECT_EQ(beside(), 1);
  // A stream is copied whole from its start, across the block size, into a private file.
  std::string bytes(1048576 + 1, '\0');
  // Multiplying by 31 alone would repeat every 256 bytes. The added i >> 12 shifts the pattern by
  // one for each 4096 bytes, so neighbouring chunks differ and a swapped one would be noticed.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + (i >> 12));
  TMemoryStream source(bytes);
  // With the position at the end, a copy that started from there would write nothing.
  source.SetPosition(source.GetSize());
  {
    TFileReplacement replacement(target, 0600);
    EXPECT_EQ(replacement.CopyFrom(source), static_cast<int64_t>(bytes.size()));
    replacement.Commit();
  }
  EXPECT_EQ(content(), bytes);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(beside(), 1);
  // A folder that is not there fails at once, before any content is asked for.
  EXPECT_THROW(TFileReplacement(Path("no/such/dir/backup.db")), EFCreateError);
}

TEST(SerializationShortcuts, ObjectAndVariantTexts) {
  TStringList lines;  // a list of texts is written as its lines
  Variant v = Variant::CreateArray(varVariant, 0, 1);
  v.ArrayPut(0, Variant("ä"));
  v.ArrayPut(1, Variant(int32_t(2)));
  TMemoryStream stream;
  // Text already in the stream shows that VariantToStream writes behind it and does not start
  // over.
  stream.WriteString("<");
  VariantToStream(v, stream, 295);  // appended at the position
  EXPECT_EQ(stream.Bytes(), "<" + VariantToString(v, 295));
  EXPECT_EQ(stream.Bytes(), "<[\"\\u00E4\",2]");
  // The list is empty here; what counts is that both shortcuts give the same text for the same
  // options.
  EXPECT_EQ(ObjectToUTF8String(&lines, soJSON), ObjectToString(&lines, soJSON));
  EXPECT_EQ(UriWideStrToFileName("file:///tmp/a%20b.txt"), "/tmp/a b.txt");
  EXPECT_EQ(UriWideStrToFileName("/tmp/plain"), "/tmp/plain");
}

TEST(Process, ByteOrderAndRectangles) {
  EXPECT_FALSE(IsBigendianMachine());  // x86-64
  // Right and Bottom lie just outside the rectangle, so the width is 110 - 10 = 100 with no 1
  // added.
  TRect bounds{10, 20, 110, 71};       // 100 x 51
  TRect r{0, 0, 33, 20};
  EXPECT_EQ(WidthOf(bounds), 100);
  EXPECT_EQ(HeightOf(&bounds), 51);
  // Moves the rectangle without resizing it: (100 - 33) / 2 is 33, so Left becomes 43, while Top
  // stays at 0 until CenterRect handles both directions.
  CenterRectHorz(bounds, r);
  EXPECT_EQ(r.Left, 10 + (100 - 33) / 2);
  EXPECT_EQ(WidthOf(r), 33);
  EXPECT_EQ(r.Top, 0);
  CenterRect(&bounds, r);
  EXPECT_EQ(r.Top, 20 + (51 - 20) / 2);
  EXPECT_EQ(HeightOf(r), 20);
  TRect wide{0, 0, 131, 5};  // wider than the bounds: (100 - 131) / 2 truncates toward zero
  CenterRectVert(bounds, wide);
  CenterRectHorz(&bounds, wide);
  // -31 / 2 gives -15 and Left is -5; rounding down would give -16 and -6.
  EXPECT_EQ(wide.Left, 10 - 15);
  EXPECT_EQ(wide.Top, 20 + 23);
}
