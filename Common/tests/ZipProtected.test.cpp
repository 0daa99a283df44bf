// Password-protected zip archives: interoperability with Debian's zip and unzip, wrong and
// missing passwords, plain archives, and entry names that would leave the target folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "Common.Rtl.Stream.h"
#include "Common.ZipProtected.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

// Builds compressible text from a few repeated words. The generator's sequence is fixed by the C++
// standard, so the same size and seed give the same bytes, and tests can call it again for the
// expected data instead of keeping a copy.
std::string Sample(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s;
  const char* words[] = {"record ", "document ", "version ", "class ", "field\n"};
  while (s.size() < size) s += words[gen() % 5];
  // The loop may overshoot by part of a word, and this cuts the text to the exact size.
  s.resize(size);
  return s;
}

// Takes the low byte of each generated number. The result hardly compresses and may hold any byte
// value, including zero.
std::string Noise(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before a shell command or an archive object opens it. An existing file is overwritten.
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a command of the test's own making (paths under the test folder); its exit code.
int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Gives each test a folder of its own, named after the process and the test, so that test
// processes running side by side do not touch each other's archives.
class ZipTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("ks-zip-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process number may have left behind if it ended
    // before TearDown.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Path(const std::string& name) const { return (dir / name).string(); }
  fs::path dir;
};

}  // namespace

// Writes with our code and checks with unzip, then reads the same archive back. The entries cover
// compressible data, data that hardly shrinks, an empty file, and a non-ASCII name inside a
// folder.
TEST_F(ZipTest, OurEncryptedArchivePassesUnzip) {
  struct Entry {
    std::string name, data;
  } entries[] = {{"notes.txt", Sample(300000, 1)}, {"bin/noise.dat", Noise(70000, 2)},
                 {"empty.txt", ""},                {"grüße/ü.txt", "unicode name"}};
  {
    TEncryptedZipFile zip("s3cret pw");
    zip.Open(Path("ours.zip"), TZipMode::zmWrite);
    for (const Entry& e : entries) zip.AddBytes(e.data, e.name);
    zip.Close();
  }
  EXPECT_EQ(Shell("unzip -P 's3cret pw' -t '" + Path("ours.zip") + "'"), 0);
  EXPECT_NE(Shell("unzip -P wrong -t '" + Path("ours.zip") + "'"), 0);
  ASSERT_EQ(Shell("unzip -P 's3cret pw' -d '" + Path("out") + "' '" + Path("ours.zip") + "'"), 0);
  for (const Entry& e : entries) EXPECT_EQ(ReadFile(dir / "out" / e.name), e.data) << e.name;

  TEncryptedZipFile zip("s3cret pw");
  zip.Open(Path("ours.zip"), TZipMode::zmRead);
  ASSERT_EQ(zip.GetFileCount(), 4);
  for (const Entry& e : entries) {
    const TZipHeader& h = zip.GetFileInfo(zip.IndexOf(e.name));
    // Bit 0 of the flags marks an encrypted entry in the zip format. It must be set for the empty
    // file too.
    EXPECT_EQ(h.Flag & 1, 1) << e.name;
    EXPECT_EQ(h.CompressionMethod, zcDeflate);
    EXPECT_EQ(zip.Read(e.name), e.data) << e.name;
  }
}

TEST_F(ZipTest, ArchiveOfDebianZipIsRead) {
  std::string big = Sample(50000, 3), tiny = "hi";
  WriteFile(dir / "src" / "big.txt", big);
  WriteFile(dir / "src" / "sub" / "tiny.txt", tiny);  // zip stores a file this small, encrypted
  // The command changes to the source folder first, so the entry names are relative, such as
  // "sub/tiny.txt", and match the lookups below.
  ASSERT_EQ(Shell("cd '" + Path("src") + "' && zip -P 'pass word' -r '" + Path("theirs.zip") + "' big.txt sub/tiny.txt"), 0);

  TEncryptedZipFile zip("pass word");
  zip.Open(Path("theirs.zip"), TZipMode::zmRead);
  const TZipHeader& h = zip.GetFileInfo(zip.IndexOf("big.txt"));
  EXPECT_EQ(h.Flag & 1, 1);
  EXPECT_EQ(h.Flag & 8, 8);  // sizes after the data: the check byte is the time's high byte
  EXPECT_EQ(zip.Read("big.txt"), big);
  // An entry that is encrypted but not compressed has to be read as well, although our own writer
  // does not produce such entries.
  EXPECT_EQ(zip.GetFileInfo(zip.IndexOf("sub/tiny.txt")).CompressionMethod, zcStored);
  EXPECT_EQ(zip.Read("sub/tiny.txt"), tiny);
  zip.ExtractAll(Path("out"));
  EXPECT_EQ(ReadFile(dir / "out" / "sub" / "tiny.txt"), tiny);

  TEncryptedZipFile wrong("Pass word");
  wrong.Open(Path("theirs.zip"), TZipMode::zmRead);
  try {
    wrong.Read("big.txt");
    FAIL() << "no error";
  } catch (const EZipInvalidPassword& e) {
    EXPECT_EQ(e.Message(), "Invalid archive password!");
  }
}

TEST_F(ZipTest, WrongPasswordsAreRefused) {
  std::string data = Sample(20000, 4);
  {
    TEncryptedZipFile zip("right");
    zip.Open(Path("a.zip"), TZipMode::zmWrite);
    // Close is not called here. Leaving the block ends the archive, and that has to happen before
    // the file is opened again below.
    zip.AddBytes(data, "a.txt");
  }
  int byCheckByte = 0;
  for (int i = 0; i < 200; ++i) {
    TEncryptedZipFile zip("wrong" + std::to_string(i));
    zip.Open(Path("a.zip"), TZipMode::zmRead);
    try {
      zip.Read("a.txt");
      // ADD_FAILURE records the problem and lets the loop go on, whereas FAIL would leave the test
      // at the first password.
      ADD_FAILURE() << "password " << i << " opened the entry";
    } catch (const EZipInvalidPassword& e) {
      EXPECT_EQ(e.Message(), "Invalid archive password!");
      ++byCheckByte;
    } catch (const Exception&) {
      // one wrong password in 256 passes the check byte and fails in the inflater or the CRC
    }
  }
  // With a chance of 1 in 256, about 0.8 of the 200 passwords should get past the check byte. The
  // bound leaves room for ten, so chance alone will hardly ever fail the test.
  EXPECT_GE(byCheckByte, 190);
  TEncryptedZipFile zip("right");
  zip.Open(Path("a.zip"), TZipMode::zmRead);
  EXPECT_EQ(zip.Read("a.txt"), data);
}

// An empty password means no encryption when writing, and a distinct error when an encrypted entry
// is read. Reading with the plain TZipFile shows that nothing in the first archive depends on the
// encrypting class.
TEST_F(ZipTest, NoPasswordMeansPlainArchive) {
  {
    TEncryptedZipFile zip("");
    zip.Open(Path("plain.zip"), TZipMode::zmWrite);
    zip.AddBytes(Sample(5000, 5), "p.txt");
  }
  EXPECT_EQ(Shell("unzip -t '" + Path("plain.zip") + "'"), 0);
  {
    TZipFile zip;
    zip.Open(Path("plain.zip"), TZipMode::zmRead);
    EXPECT_EQ(zip.GetFileInfo(0).Flag & 1, 0);
    EXPECT_EQ(zip.Read(0), Sample(5000, 5));
  }
  {
    TEncryptedZipFile zip("pw");
    zip.Open(Path("enc.zip"), TZipMode::zmWrite);
    zip.AddBytes(Sample(5000, 6), "e.txt");
  }
  TEncryptedZipFile none("");
  none.Open(Path("enc.zip"), TZipMode::zmRead);
  try {
    none.Read("e.txt");
    FAIL() << "no error";
  } catch (const EZipNoPassword& e) {
    EXPECT_EQ(e.Message(), "Archive requires password!");
  }
  // A plain archive object inflates the encrypted bytes as they are, and fails.
  TZipFile plain;
  plain.Open(Path("enc.zip"), TZipMode::zmRead);
  EXPECT_THROW(plain.Read("e.txt"), Exception);  // corrupt data or a wrong checksum, as the random header makes it
}

// The compression method decides about encryption on writing: an entry added with zcStored stays
// readable without the password, even in an archive that has one. Callers who need an entry
// encrypted must have it deflated.
TEST_F(ZipTest, StoredEntriesAreWrittenPlain) {
  {
    TEncryptedZipFile zip("pw");
    zip.Open(Path("mixed.zip"), TZipMode::zmWrite);
    zip.AddBytes("stored text", "s.txt", zcStored);
    zip.AddBytes(Sample(4000, 7), "d.txt");
  }
  EXPECT_EQ(Shell("unzip -P pw -t '" + Path("mixed.zip") + "'"), 0);
  TZipFile plain;
  plain.Open(Path("mixed.zip"), TZipMode::zmRead);
  EXPECT_EQ(plain.GetFileInfo(0).Flag & 1, 0);
  EXPECT_EQ(plain.Read("s.txt"), "stored text");
  EXPECT_EQ(plain.GetFileInfo(1).Flag & 1, 1);
}

TEST_F(ZipTest, EveryWriteHasItsOwnEncryptionHeader) {
  std::string heads[2];
  for (int i = 0; i < 2; ++i) {
    std::string name = "w" + std::to_string(i) + ".zip";
    {
      TEncryptedZipFile zip("pw");
      zip.Open(Path(name), TZipMode::zmWrite);
      zip.AddBytes("same content", "same.txt");
    }
    // The local header has 30 fixed bytes and "same.txt" has 8, so the 12-byte encryption header
    // starts at offset 38. This holds as long as the writer adds no extra field after the name.
    heads[i] = ReadFile(dir / name).substr(30 + 8, 12);  // after the local header and its name
    TEncryptedZipFile zip("pw");
    zip.Open(Path(name), TZipMode::zmRead);
    EXPECT_EQ(zip.Read("same.txt"), "same content");
  }
  // The password and content are equal, so the difference has to come from random bytes in the
  // header. Without them, equal files would give equal encrypted bytes.
  EXPECT_NE(heads[0], heads[1]);
}

TEST_F(ZipTest, ZipDirectoryContentsReplacesTheArchive) {
  WriteFile(dir / "tree" / "a.txt", "alpha");
  WriteFile(dir / "tree" / "sub" / "b.txt", Sample(3000, 8));
  // The target already exists and is not a zip file, so the call must replace it and not try to
  // open or extend it.
  WriteFile(dir / "dir.zip", "not an archive at all");
  std::vector<std::string> progressed;
  TEncryptedZipFile::ZipDirectoryContents(Path("dir.zip"), Path("tree"), "pw", zcDeflate,
                                          [&](TZipFile*, const std::string& name, const TZipHeader&, uint64_t pos) {
                                            // The callback may run several times for one entry as
                                            // the position advances. Position 0 marks the start,
                                            // so each name is collected once.
                                            if (pos == 0) progressed.push_back(name);
                                          });
  EXPECT_EQ(progressed, (std::vector<std::string>{"a.txt", "sub/b.txt"}));
  EXPECT_EQ(Shell("unzip -P pw -t '" + Path("dir.zip") + "'"), 0);
  TEncryptedZipFile zip("pw");
  zip.Open(Path("dir.zip"), TZipMode::zmRead);
  EXPECT_EQ(zip.GetFileNames(), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
  EXPECT_EQ(zip.Read("sub/b.txt"), Sample(3000, 8));
}

// Adds an entry to an archive made by another program and reads both the old and the new one while
// the archive is still open for writing. The old entry must stay intact and keep its place before
// the new one.
TEST_F(ZipTest, ReadWriteModeAddsToAnArchiveOfDebianZip) {
  WriteFile(dir / "src" / "one.txt", Sample(10000, 9));
  ASSERT_EQ(Shell("cd '" + Path("src") + "' && zip -P pw '" + Path("rw.zip") + "' one.txt"), 0);
  {
    TEncryptedZipFile zip("pw");
    zip.Open(Path("rw.zip"), TZipMode::zmReadWrite);
    zip.AddBytes(Sample(8000, 10), "two.txt");
    EXPECT_EQ(zip.Read("one.txt"), Sample(10000, 9));
    EXPECT_EQ(zip.Read("two.txt"), Sample(8000, 10));
  }
  EXPECT_EQ(Shell("unzip -P pw -t '" + Path("rw.zip") + "'"), 0);
  // Entry names are not encrypted, so the plain class can list them without a password.
  TZipFile zip;
  zip.Open(Path("rw.zip"), TZipMode::zmRead);
  EXPECT_EQ(zip.GetFileNames(), (std::vector<std::string>{"one.txt", "two.txt"}));
}

// Adding accepts such names, and the check is made on extraction, since an archive may come from
// any program. Entry 0 is the one good name, so the loop over refused entries starts at 1.
TEST_F(ZipTest, EntryNamesCannotLeaveTheTargetFolder) {
  {
    TEncryptedZipFile zip("pw");
    zip.Open(Path("evil.zip"), TZipMode::zmWrite);
    zip.AddBytes("fine", "ok/fine.txt");
    for (const char* name : {"../up.txt", "/abs.txt", "ok/../../deep.txt", "ok/./dot.txt", "ok//empty.txt"})
      zip.AddBytes("evil", name);
  }
  TEncryptedZipFile zip("pw");
  zip.Open(Path("evil.zip"), TZipMode::zmRead);
  fs::create_directories(dir / "target");
  EXPECT_THROW(zip.ExtractAll(Path("target")), EZipException);
  EXPECT_FALSE(fs::exists(dir / "target" / "ok" / "fine.txt")) << "nothing is written when a name is refused";
  for (int i = 1; i < zip.GetFileCount(); ++i) {
    try {
      zip.Extract(i, Path("target"));
      ADD_FAILURE() << zip.GetFileInfo(i).FileName << " was extracted";
    } catch (const EZipException& e) {
      EXPECT_NE(e.Message().find("outside the target folder"), std::string::npos) << e.Message();
    }
  }
  // From the target folder, "../up.txt" would land here, and so would "ok/../../deep.txt": one
  // step leaves "ok" and the next leaves the target.
  EXPECT_FALSE(fs::exists(dir / "up.txt"));
  EXPECT_FALSE(fs::exists(dir / "deep.txt"));
  EXPECT_FALSE(fs::exists("/abs.txt"));
  // A link inside the target cannot lead out either.
  fs::create_directory_symlink(dir, dir / "target" / "link");
  {
    TZipFile w;
    w.Open(Path("link.zip"), TZipMode::zmWrite);
    // This name has no ".." and no leading slash, so its form gives nothing away. The escape shows
    // when the link in the target folder is followed.
    w.AddBytes("evil", "link/escaped.txt");
  }
  TZipFile r;
  r.Open(Path("link.zip"), TZipMode::zmRead);
  EXPECT_THROW(r.Extract(0, Path("target")), EZipException);
  EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
  // The refusals above must leave the archive object usable, so the good entry can still be
  // extracted from it.
  zip.Extract("ok/fine.txt", Path("target"));
  EXPECT_EQ(ReadFile(dir / "target" / "ok" / "fine.txt"), "fine");
  zip.Extract("ok/fine.txt", Path("fresh") + "/", false);  // a folder yet to be made, by file name
  EXPECT_EQ(ReadFile(dir / "fresh" / "fine.txt"), "fine");
}

TEST_F(ZipTest, DecryptStreamSeeksAndRefusesOtherOperations) {
  std::string data = Noise(1000, 11);
  TZipHeader h;
  // Both streams below get this same header, since the check byte that the encrypting side writes
  // must match what the decrypting side expects.
  h.CRC32 = ZipCRC32(0, data.data(), data.size());
  // The compressed size includes the 12-byte encryption header, so 1000 data bytes count as 1012.
  // Positions in the decrypting stream leave those 12 bytes out.
  h.CompressedSize = data.size() + 12;
  TMemoryStream cipher;
  {
    TEncryptStream enc(cipher, "pw", h);
    enc.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
    EXPECT_THROW(enc.Read(nullptr, 1), EZipInvalidOperation);
  }
  // The decrypting stream reads the encryption header from the current position of its source, so
  // the source must be rewound after writing.
  cipher.SetPosition(0);
  TDecryptStream dec(cipher, "pw", h);
  std::string a(100, '\0'), b(100, '\0');
  dec.ReadBuffer(a.data(), 100);
  EXPECT_EQ(a, data.substr(0, 100));
  // The cipher's keys depend on each byte before, so seeking forward cannot jump: the 400 bytes
  // between 100 and 500 have to be decrypted and dropped.
  dec.Seek(500, TSeekOrigin::soBeginning);
  dec.ReadBuffer(b.data(), 100);
  EXPECT_EQ(b, data.substr(500, 100));
  dec.Seek(0, TSeekOrigin::soBeginning);  // backwards: starts over
  dec.ReadBuffer(a.data(), 100);
  EXPECT_EQ(a, data.substr(0, 100));
  // Counted from the end of the data: 1000 - 100 = 900.
  dec.Seek(-100, TSeekOrigin::soEnd);
  dec.ReadBuffer(b.data(), 100);
  EXPECT_EQ(b, data.substr(900, 100));
  try {
    dec.Write("x", 1);
    FAIL() << "no error";
  } catch (const EZipInvalidOperation& e) {
    EXPECT_EQ(e.Message(), "Zip: invalid stream operation!");
  }
  cipher.SetPosition(0);
  // A missing password is refused in the constructor, before a read is tried.
  EXPECT_THROW(TDecryptStream(cipher, "", h), EZipNoPassword);
}

TEST_F(ZipTest, DamagedArchivesGiveClearErrors) {
  // Has the signature of the end record but not the record itself. IsValid must answer false for
  // it without raising, while Open raises.
  WriteFile(dir / "junk.zip", "PK\x05\x06 but nothing else");
  EXPECT_FALSE(TZipFile::IsValid(Path("junk.zip")));
  TZipFile zip;
  EXPECT_THROW(zip.Open(Path("junk.zip"), TZipMode::zmRead), EZipException);
  {
    TZipFile w;
    w.Open(Path("ok.zip"), TZipMode::zmWrite);
    w.AddBytes(Sample(2000, 12), "x.txt");
  }
  std::string bytes = ReadFile(dir / "ok.zip");
  // The data starts at offset 35, after 30 header bytes and the 5 of "x.txt", so this changes its
  // sixth byte. The directory at the end stays intact, so Open succeeds and the error comes from
  // Read.
  bytes[40] = static_cast<char>(bytes[40] ^ 0x55);  // inside the compressed data
  WriteFile(dir / "bad.zip", bytes);
  TZipFile bad;
  bad.Open(Path("bad.zip"), TZipMode::zmRead);
  EXPECT_THROW(bad.Read(0), EZDecompressionError);
}
