// Zip archives without a password: ZIP64 written where the archive needs it (checked with
// unzip), and hostile archives and compressed data refused with the library's errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Zip.h"
#include "Common.Utils.Files.h"
#include "TestTempDir.h"

using namespace kestrova;

namespace {

// Builds zip archives with TZipFile, reads them back and has the unzip program judge some of them
// independently. The refusal tests assemble an archive byte by byte or overwrite a field in a good
// one, then expect EZipException. The stream functions are tested apart from archives, with a
// limit on the expanded size. Files live in the fixture's temporary directory, and the shell
// helper discards output and returns 0 when the command succeeded, so unzip must be installed.
int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Appends the lowest byte first, the order zip uses: 0x06054b50 in four bytes becomes 50 4B 05 06,
// which begins with "PK". At most 8 bytes may be asked for, as a shift by 64 is undefined.
void Put(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

class PlainZipTest : public ::testing::Test {
protected:
  std::string Path(const std::string& name) const { return fDir.Path() + "/" + name; }
  test::TTempDir fDir{"zip"};
};

}  // namespace

TEST_F(PlainZipTest, MoreThan65535EntriesAreWrittenAsZIP64) {
  // The classic end record counts entries in 16 bits. 65546 would wrap to 10 there, so the archive
  // needs the 64-bit count.
  const int kEntries = 65536 + 10;
  {
    TZipFile zip;
    zip.Open(Path("many.zip"), TZipMode::zmWrite);
    // The content is the entry's own number, so a lookup that lands on the wrong entry shows up.
    // Storing without compression keeps the many tiny entries cheap.
    for (int i = 0; i < kEntries; ++i) zip.AddBytes(std::to_string(i), "e" + std::to_string(i), zcStored);
    zip.Close();
  }
  // unzip -t checks the checksum of the entries, so this doesn't rest on the library reading its
  // own output.
  EXPECT_EQ(Shell("unzip -tqq '" + Path("many.zip") + "'"), 0);
  TZipFile back;
  back.Open(Path("many.zip"), TZipMode::zmRead);
  ASSERT_EQ(back.GetFileCount(), kEntries);
  // This entry lies past the 16-bit limit and is reached only if the whole directory was read.
  EXPECT_EQ(back.Read("e65540"), "65540");
  EXPECT_EQ(back.Read(0), "0");
  back.Close();

  // Another entry added to it keeps the archive readable by both.
  TZipFile more;
  more.Open(Path("many.zip"), TZipMode::zmReadWrite);
  more.AddBytes(std::string(100000, 'x'), "last", zcDeflate);
  more.Close();
  EXPECT_EQ(Shell("unzip -tqq '" + Path("many.zip") + "'"), 0);
  back.Open(Path("many.zip"), TZipMode::zmRead);
  EXPECT_EQ(back.GetFileCount(), kEntries + 1);
  EXPECT_EQ(back.Read("last"), std::string(100000, 'x'));
}

TEST_F(PlainZipTest, TheArchiveCommentIsWrittenWithTheDirectoryAndReadBack) {
  {
    TZipFile zip;
    zip.Open(Path("commented.zip"), TZipMode::zmWrite);
    zip.AddBytes("body", "a.txt");
    zip.SetComment("a comment");
    zip.Close();
  }
  // unzip -z prints the archive's comment alone.
  const std::string shown = Path("comment.txt");
  // The shell helper can't be used here because it throws away the output this test needs.
  ASSERT_EQ(std::system(("unzip -z '" + Path("commented.zip") + "' > '" + shown + "' 2>/dev/null").c_str()), 0);
  std::ifstream in(shown);
  EXPECT_NE(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()).find("a comment"),
            std::string::npos);
  // An entry added later keeps it; an archive without one reads an empty comment.
  {
    TZipFile more;
    more.Open(Path("commented.zip"), TZipMode::zmReadWrite);
    EXPECT_EQ(more.GetComment(), "a comment");
    // There is no Close here: leaving the block destroys the object, which has to finish the
    // archive. The count of 2 below depends on that.
    more.AddBytes("more", "b.txt");
  }
  TZipFile back;
  back.Open(Path("commented.zip"), TZipMode::zmRead);
  EXPECT_EQ(back.GetComment(), "a comment");
  EXPECT_EQ(back.GetFileCount(), 2);
  back.Close();
  // Closing clears the comment, so it can't be taken for that of the next archive opened with the
  // same object.
  EXPECT_EQ(back.GetComment(), "");
  {
    TZipFile plain;
    plain.Open(Path("plain.zip"), TZipMode::zmWrite);
    plain.AddBytes("body", "a.txt");
  }
  back.Open(Path("plain.zip"), TZipMode::zmRead);
  EXPECT_EQ(back.GetComment(), "");
}

TEST_F(PlainZipTest, HostileArchivesAreRefusedWithTheLibrarysErrors) {
  // 98 bytes: a ZIP64 end record whose central directory offset plus size wraps around 2^64.
  std::string wrap;
  Put(wrap, 0x06064b50, 4);
  // The size field leaves out the signature and itself: the record has 56 bytes, and 56 - 12 is
  // 44.
  Put(wrap, 44, 8);
  Put(wrap, 45, 2);
  Put(wrap, 45, 2);
  Put(wrap, 0, 4);
  Put(wrap, 0, 4);
  Put(wrap, 1, 8);
  Put(wrap, 1, 8);
  Put(wrap, ~uint64_t(0) - 0x10, 8);  // size: offset + size wraps to 0x0F, asking for a 2^64-byte read
  Put(wrap, 0x20, 8);                 // offset
  // The locator that points to the ZIP64 record. Its offset is 0 because that record starts the
  // file.
  Put(wrap, 0x07064b50, 4);
  Put(wrap, 0, 4);
  Put(wrap, 0, 8);
  Put(wrap, 1, 4);
  Put(wrap, 0x06054b50, 4);
  Put(wrap, 0, 4);
  // Fields filled with ones in the classic end record tell a reader to take the real values from
  // the ZIP64 record.
  Put(wrap, 0xFFFF, 2);
  Put(wrap, 0xFFFF, 2);
  Put(wrap, 0xFFFFFFFF, 4);
  Put(wrap, 0xFFFFFFFF, 4);
  Put(wrap, 0, 2);
  WriteFile(Path("wrap.zip"), wrap);
  // A plain test of offset plus size against the file length would see 15 against 98 and accept
  // the archive, so the sum has to be checked for overflow.
  EXPECT_FALSE(TZipFile::IsValid(Path("wrap.zip")));
  TZipFile zip;
  EXPECT_THROW(zip.Open(Path("wrap.zip"), TZipMode::zmRead), EZipException);

  // A small archive whose entry declares 4 GiB: refused before anything is allocated.
  {
    TZipFile w;
    w.Open(Path("huge.zip"), TZipMode::zmWrite);
    w.AddBytes("small", "entry", zcDeflate);
    w.Close();
  }
  std::string bytes = test::ReadFile(Path("huge.zip"));
  const size_t central = bytes.find(std::string("PK\1\2", 4));
  ASSERT_NE(central, std::string::npos);
  // The uncompressed size stands 24 bytes into a central directory header, lowest byte first. The
  // result is 0xFFF0F0F0, just under 4 GiB and different from 0xFFFFFFFF, which would refer to a
  // ZIP64 field instead.
  for (int i = 0; i < 4; ++i) bytes[central + 24 + i] = static_cast<char>(i < 3 ? 0xF0 : 0xFF);
  WriteFile(Path("huge.zip"), bytes);
  TZipFile r;
  // Opening succeeds, as the directory is still well formed; the declared size is refused when the
  // entry is read.
  r.Open(Path("huge.zip"), TZipMode::zmRead);
  try {
    r.Read("entry");
    ADD_FAILURE() << "no error";
  } catch (const EZipException& e) {
    EXPECT_NE(std::string(e.Message()).find("more than the cap"), std::string::npos) << e.Message();
  }
}

TEST_F(PlainZipTest, CompressedDataMayExpandOnlyUpToTheCap) {
  TMemoryStream plain(std::string(1 << 20, 'a'));
  TMemoryStream packed;
  CompressStream(&plain, packed);
  EXPECT_LT(packed.GetSize(), 1 << 14);
  // Compressing leaves the position at the end, so the stream is rewound before it is read. The
  // same is needed after the failed attempt below, which has already consumed input.
  packed.SetPosition(0);
  TMemoryStream out;
  EXPECT_THROW(DecompressStream(&packed, out, 1 << 16), EZDecompressionError);
  packed.SetPosition(0);
  TMemoryStream all;
  // The cap is inclusive: 1 << 20 is exactly the size of the original data.
  DecompressStream(&packed, all, 1 << 20);
  EXPECT_EQ(all.Bytes(), plain.Bytes());
}

TEST_F(PlainZipTest, ReadToStreamsAnEntryAndRefusesOneThatInflatesPastItsDeclaredSize) {
  // 196625 bytes are no multiple of 64 KiB, so a copy in blocks of that size ends with a partial
  // one.
  const std::string content(3 * 65536 + 17, 'z');
  {
    TZipFile w;
    w.Open(Path("stream.zip"), TZipMode::zmWrite);
    w.AddBytes(content, "entry", zcDeflate);
    w.Close();
  }
  {
    TZipFile r;
    r.Open(Path("stream.zip"), TZipMode::zmRead);
    TMemoryStream out;
    EXPECT_EQ(r.ReadTo(0, out), content.size());
    EXPECT_EQ(out.Bytes(), content);
  }
  // The central directory declares fewer bytes than the entry inflates to.
  std::string bytes = test::ReadFile(Path("stream.zip"));
  const size_t central = bytes.find(std::string("PK\1\2", 4));
  ASSERT_NE(central, std::string::npos);
  // The four size bytes now read 10, while the compressed data still yields 196625 bytes.
  bytes[central + 24] = 10;
  for (int i = 1; i < 4; ++i) bytes[central + 24 + i] = 0;
  WriteFile(Path("short.zip"), bytes);
  TZipFile r;
  r.Open(Path("short.zip"), TZipMode::zmRead);
  TMemoryStream out;
  try {
    r.ReadTo(0, out);
    ADD_FAILURE() << "no error";
  } catch (const EZipException& e) {
    EXPECT_NE(std::string(e.Message()).find("inflates beyond its declared size"), std::string::npos) << e.Message();
  }
  // Some output may reach the stream before the excess is noticed. The bound shows that inflating
  // stopped early and did not run to the end.
  EXPECT_LE(out.GetSize(), 65536);
}

// A file that is no archive, empty or not, is refused for reading and for an update with a message
// that names it, and the object stays closed.
TEST_F(PlainZipTest, AFileThatIsNoArchiveIsRefusedByName) {
  const struct {
    const char* Name;
    // 200 bytes are more than the 22 of an end record, so the text file can't be refused merely
    // for being too short.
    std::string Bytes;
  } files[] = {{"empty.zip", ""}, {"text.zip", std::string(200, 'x')}};
  for (const auto& f : files) {
    for (const TZipMode mode : {TZipMode::zmRead, TZipMode::zmReadWrite}) {
      SCOPED_TRACE(std::string(f.Name) + (mode == TZipMode::zmRead ? " read" : " update"));
      WriteFile(Path(f.Name), f.Bytes);
      TZipFile zip;
      try {
        zip.Open(Path(f.Name), mode);
        ADD_FAILURE() << "opened";
      } catch (const EZipException& e) {
        EXPECT_EQ(std::string(e.Message()), "Zip: \"" + Path(f.Name) + "\" is not a zip archive");
      }
      EXPECT_EQ(zip.GetMode(), TZipMode::zmClosed);
      // This matters most for the update mode, which opens the file to change it.
      EXPECT_EQ(test::ReadFile(Path(f.Name)), f.Bytes) << "the refused file was changed";
    }
  }
}
