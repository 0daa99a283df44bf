// Files, paths, compression streams, the serialization shortcuts and NewLine (the command-line
// switches and thread names are tested with the process utilities in Rtl.test.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.JSON.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Process.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {
class FilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    fRoot = fs::temp_directory_path() / ("ks-files-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(fRoot);
    fs::create_directories(fRoot);
  }
  void TearDown() override { fs::remove_all(fRoot); }
  std::string Path(const std::string& name) const { return (fRoot / name).string(); }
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
  const std::string missing = Path("created-by-append.txt");
  TFileHelper::AppendAllTextEx(missing, "first", true, false);
  EXPECT_EQ(TFileHelper::ReadAllTextEx(missing), "first");
}

TEST_F(FilesTest, ReadAllTextExEncodings) {
  const std::string p = Path("bom.txt");
  Put(p, "\xEF\xBB\xBFtext");
  EXPECT_EQ(TFileHelper::ReadAllTextEx(p), "text");
  EXPECT_EQ(TFileHelper::ReadAllTextEx(p, TTextEncoding::UTF8), "text");
  // With UTF-16 given, the same bytes are UTF-16 from the first byte: 0xBBEF, 0x74BF, ...
  EXPECT_EQ(TFileHelper::ReadAllTextEx(p, TTextEncoding::UTF16LE).substr(0, 3), "\xEB\xAF\xAF");
  Put(p, std::string("\xFF\xFEh\0\xE9\0", 6));
  EXPECT_EQ(TFileHelper::ReadAllTextEx(p), "h\xC3\xA9");
  Put(p, std::string("\xFE\xFF\0h", 4));
  EXPECT_EQ(TFileHelper::ReadAllTextEx(p), "h");
  try {
    TFileHelper::ReadAllTextEx(Path("none.txt"));
    FAIL() << "no error";
  } catch (const EInOutError& e) {
    EXPECT_NE(e.Message().find("none.txt"), std::string::npos) << e.Message();
  }
}

TEST_F(FilesTest, WriteFailsWithoutRetryAndAfterTheBoundWithIt) {
  const std::string p = Path("no-such-dir/x.txt");
  EXPECT_THROW(TFileHelper::WriteAllTextEx(p, "x", false, false), EFCreateError);
  EXPECT_THROW(TFileHelper::AppendAllTextEx(p, "x", true, false), EFCreateError);
}

TEST(Paths, SmartCombine) {
  struct Case {
    const char *first, *second, *result;
  } cases[] = {{"/a/b", "c/d", "/a/b/c/d"}, {"/a/b/", "c", "/a/b/c"}, {"/a", "/x", "/x"},
               {"", "c", "c"},              {"a", "", "a"},          {"rel", "x/y", "rel/x/y"}};
  for (const auto& c : cases) EXPECT_EQ(TPathHelper::SmartCombine(c.first, c.second), c.result);
  try {
    TPathHelper::SmartCombine("/a", std::string("b\0c", 3));
    FAIL() << "no error";
  } catch (const EArgumentException& e) {
    EXPECT_EQ(e.Message(), "Invalid characters in path");
  }
  EXPECT_EQ(TPathHelper::ToLongPath("/x/y"), "/x/y");
}

TEST(Paths, Uris) {
  EXPECT_EQ(TPathHelper::SmartUrlToFilePath("http://host/x"), "http://host/x");
  EXPECT_EQ(TPathHelper::SmartUrlToFilePath("/plain/path"), "/plain/path");
  EXPECT_EQ(TPathHelper::SmartUrlToFilePath("file:///tmp/a%20b.txt"), "/tmp/a b.txt");
  EXPECT_EQ(TPathHelper::SmartUrlToFilePath("FILE://localhost/tmp/x"), "/tmp/x");
  EXPECT_EQ(TPathHelper::SmartUrlToFilePath("file://otherhost/tmp/x"), "file://otherhost/tmp/x");
  EXPECT_EQ(TPathHelper::FileNameToUriWideStr("/tmp/a b/\xC3\xA9:1%.txt"), "file:///tmp/a%20b/%C3%A9:1%25.txt");
  EXPECT_EQ(TPathHelper::SmartUrlToFilePath(TPathHelper::FileNameToUriWideStr("/tmp/a b#c")), "/tmp/a b#c");
}

TEST_F(FilesTest, ForceRemAndClearDirectories) {
  Put(Path("tree/a.txt"), "a");
  Put(Path("tree/keep/b.txt"), "b");
  Put(Path("tree/keep/c.txt"), "c");
  Put(Path("tree/sub/d.txt"), "d");
  Put(Path("outside/e.txt"), "e");
  fs::create_directory_symlink(fRoot / "outside", fRoot / "tree" / "link");
  ::chmod(Path("tree/a.txt").c_str(), 0400);
  auto refuseB = [](const std::string& dir, const TFileDirEntry& entry) {
    EXPECT_EQ(dir.back(), '/');
    return entry.Name != "b.txt";
  };
  EXPECT_FALSE(TPathHelper::ForceClearDirectories(Path("tree"), refuseB));
  EXPECT_TRUE(fs::exists(Path("tree/keep/b.txt")));
  EXPECT_FALSE(fs::exists(Path("tree/keep/c.txt")));
  EXPECT_FALSE(fs::exists(Path("tree/a.txt")));
  EXPECT_FALSE(fs::exists(Path("tree/sub")));
  EXPECT_TRUE(fs::exists(Path("tree")));
  EXPECT_TRUE(fs::exists(Path("outside/e.txt")));  // a link is removed, never followed
  EXPECT_FALSE(fs::is_symlink(fRoot / "tree" / "link"));
  EXPECT_TRUE(TPathHelper::ForceRemDirectories(Path("tree")));
  EXPECT_FALSE(fs::exists(Path("tree")));
  EXPECT_THROW(TPathHelper::ForceRemDirectories(""), EAssertionFailed);
  EXPECT_THROW(TPathHelper::ForceClearDirectories(""), EAssertionFailed);
}

TEST_F(FilesTest, GetFileSize) {
  Put(Path("sized.bin"), std::string(1234, 'x'));
  EXPECT_EQ(TPathHelper::GetFileSize(Path("sized.bin")), 1234);
  EXPECT_EQ(TPathHelper::GetFileSize(Path("size*.bin")), 1234);
  EXPECT_EQ(TPathHelper::GetFileSize(Path("none.bin")), 0);
}

TEST(Streams, CompressionRoundTrip) {
  std::string data;
  for (int i = 0; i < 200000; ++i) data += static_cast<char>(i * 7 % 251);
  TMemoryStream source(data);
  source.SetPosition(100);  // compression reads from position 0 whatever the position
  TMemoryStream packed;
  CompressStream(&source, packed);
  EXPECT_EQ(packed.GetPosition(), packed.GetSize());
  EXPECT_EQ(static_cast<uint8_t>(packed.Bytes()[0]), 0x78);  // zlib format
  EXPECT_EQ(static_cast<uint8_t>(packed.Bytes()[1]), 0x01);  // level 1
  packed.SetPosition(0);
  auto unpacked = DecompressStream(&packed);
  EXPECT_EQ(unpacked->GetPosition(), 0);
  EXPECT_EQ(unpacked->Bytes(), data);
  EXPECT_EQ(StreamToBytes(*unpacked), data);

  TMemoryStream empty, dest;
  CompressStream(&empty, dest);
  EXPECT_EQ(dest.GetSize(), 0);
  EXPECT_EQ(CompressStream(nullptr)->GetSize(), 0);
  DecompressStream(&empty, dest);
  EXPECT_EQ(dest.GetSize(), 0);
}

TEST(Streams, CorruptOrTruncatedCompressedData) {
  TMemoryStream source(std::string(5000, 'a'));
  auto packed = CompressStream(&source);
  TMemoryStream truncated(packed->Bytes().substr(0, packed->Bytes().size() - 4));
  TMemoryStream out;
  EXPECT_THROW(DecompressStream(&truncated, out), EZDecompressionError);
  TMemoryStream garbage(std::string("not zlib at all"));
  EXPECT_THROW(DecompressStream(&garbage, out), EZDecompressionError);
}

TEST(SerializationShortcuts, VariantToString) {
  EXPECT_EQ(VariantToString(Variant(3.0), 33), "\"3.0\"");
  EXPECT_EQ(VariantToString(Variant(int32_t(3)), 33), "3");
  EXPECT_EQ(VariantToString(Variant("x"), 33), "\"x\"");
  Variant a = Variant::CreateArray(varVariant, 0, 1);
  a.ArrayPut(0, Variant(int32_t(1)));
  a.ArrayPut(1, Variant("b"));
  EXPECT_EQ(VariantToString(a, 295), "[1,\"b\"]");
  EXPECT_EQ(VariantToString(a, 295 | soPrettyJSON), "[\n    1,\n    \"b\"\n]");
  EXPECT_EQ(VariantToString(Variant::FromObject(nullptr), 33), "");
}

TEST(Process, PThreadLibIsSharedAndNewLineStartsALine) {
  EXPECT_NE(GetPThreadLib(), nullptr);
  EXPECT_EQ(GetPThreadLib(), GetPThreadLib());
  std::string builder;
  NewLine(builder, "a");
  NewLine(builder, "b");
  builder += "\n";
  NewLine(builder, "c");
  EXPECT_EQ(builder, "a\nb\nc");
}

TEST(ConfinePath, OutsidePathsStayUnderTheirRoot) {
  auto dir = std::filesystem::temp_directory_path() / ("ks-confine-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "inside");
  std::filesystem::create_symlink("/etc", dir / "escape");
  const std::string root = dir.string();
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
    if (c.allowed) {
      EXPECT_EQ(result.rfind(root, 0), 0u) << c.relative;
    }
  }
  EXPECT_THROW(ConfinePath(root, "../x"), EArgumentException);
  std::filesystem::remove_all(dir);
}

namespace {
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}
}  // namespace

TEST_F(FilesTest, DirectoryHandlesAreReleasedWhenACallbackRaises) {
  Put(Path("tree/a/b/c/file.txt"), "x");
  const size_t before = OpenDescriptors();
  auto raise = [](const std::string&, const TFileDirEntry&) -> bool { throw std::runtime_error("refused"); };
  EXPECT_THROW(TPathHelper::ForceClearDirectories(Path("tree"), raise), std::runtime_error);
  EXPECT_THROW(ForEachDirectoryEntry(Path("tree"), [](const TDirectoryEntry&) -> bool { throw Exception("stop"); }),
               Exception);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_TRUE(fs::exists(Path("tree/a/b/c/file.txt")));

  std::vector<std::string> names;
  EXPECT_TRUE(ForEachDirectoryEntry(Path("tree/a"), [&](const TDirectoryEntry& e) {
    names.push_back(e.Name + (e.IsDirectory() ? "/" : ""));
    return true;
  }));
  EXPECT_EQ(names, std::vector<std::string>{"b/"});
  EXPECT_FALSE(ForEachDirectoryEntry(Path("missing"), [](const TDirectoryEntry&) { return true; }));
}
