// Rtl.IniFile.test.cpp - INI files: reading, writing, structure and refused input.
#include <gtest/gtest.h>

#include <cstring>

#include <cfloat>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Common.Rtl.IniFile.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "TestTempDir.h"

using namespace kestrova;

namespace {

// Writes INI files into a temporary directory and checks both the exact bytes on disk and what an
// object loaded from them answers. TMemIniFile gathers changes in memory until UpdateFile is
// called, while TIniFile writes the file after a change, so tests of unsaved state use the first
// and tests of immediate saving the second. The fixture supplies the directory and raw file
// access, which lets a test prepare input that the writer itself would refuse.
class IniFileTest : public ::testing::Test {
protected:
  std::string Path(const std::string& name) const { return fDir.Path() + "/" + name; }
  static std::string Read(const std::string& path) { return test::ReadFile(path); }
  static void Write(const std::string& path, const std::string& text) {
    // Binary mode keeps line breaks and the byte order mark exactly as given. The stream closes on
    // return, so the text is on disk before an INI object loads it.
    std::ofstream f(path, std::ios::binary);
    f << text;
  }
  test::TTempDir fDir{"ini"};
};

TEST_F(IniFileTest, WritesSectionsInOrderAndReadsThemBack) {
  TMemIniFile ini(Path("a.ini"));
  ini.WriteString("Main", "Name", "Kestrova");
  ini.WriteInteger("Main", "Count", -7);
  ini.WriteBool("Other", "On", true);
  ini.WriteFloat("Other", "Ratio", 2.5);
  ini.WriteInt64("Other", "Big", 5000000000LL);
  ini.UpdateFile();
  // A blank line follows each section, the last one included, and true is stored as 1.
  EXPECT_EQ(Read(Path("a.ini")), "[Main]\nName=Kestrova\nCount=-7\n\n[Other]\nOn=1\nRatio=2.5\nBig=5000000000\n\n");

  // A second object is needed, since the first would answer from memory and prove nothing about
  // the file. Section and key names are found whatever their case.
  TMemIniFile again(Path("a.ini"));
  EXPECT_EQ(again.ReadString("main", "NAME", ""), "Kestrova");
  EXPECT_EQ(again.ReadInteger("Main", "Count", 0), -7);
  EXPECT_TRUE(again.ReadBool("Other", "On", false));
  EXPECT_DOUBLE_EQ(again.ReadFloat("Other", "Ratio", 0), 2.5);
  EXPECT_EQ(again.ReadInt64("Other", "Big", 0), 5000000000LL);
  EXPECT_EQ(again.ReadSections(), (std::vector<std::string>{"Main", "Other"}));
  EXPECT_EQ(again.ReadSection("Other"), (std::vector<std::string>{"On", "Ratio", "Big"}));
}

TEST_F(IniFileTest, FloatsReadBackBitForBit) {
  // The text is both the key and the expected value. 0.30000000000000004 needs 17 digits: cut to
  // 15 it would read back as 0.3, which is another double.
  const struct {
    double value;
    const char* text;
  } cases[] = {{2.5, "2.5"}, {0.1, "0.1"}, {1e20, "1E20"}, {0.30000000000000004, "0.30000000000000004"},
               {DBL_MAX, "1.7976931348623157E308"}, {-0.0, "-0"}, {DBL_TRUE_MIN, "4.94065645841247E-324"},
               {9007199254740993.0 /* 2^53 + 1 rounds to 2^53 */, "9007199254740992"}, {-1.5E-7, "-1.5E-7"}};
  TMemIniFile ini(Path("f.ini"));
  for (const auto& c : cases) {
    ini.WriteFloat("F", c.text, c.value);
    EXPECT_EQ(ini.ReadString("F", c.text, ""), c.text);
    const double back = ini.ReadFloat("F", c.text, 99);
    // Bytes are compared because == holds 0.0 and -0.0 equal and would miss a lost sign.
    EXPECT_EQ(std::memcmp(&back, &c.value, sizeof back), 0) << c.text;
  }
}

TEST_F(IniFileTest, ParsesCommentsBlanksLineBreaksAndByteOrderMark) {
  // The mark stands directly before the first comment, and line ends are mixed. "[ S ]" is read as
  // S, blanks around the key and the value go, and "flag" counts as a key although it has no
  // equals sign. The closing [s] joins the first section because case is ignored.
  Write(Path("b.ini"), "\xEF\xBB\xBF; a comment\r\n[ S ]\r\n  key =  value with blanks  \r\n;skipped=1\r\nflag\r\n\r\n[T]\nx=1\n[s]\nlate=yes\n");
  TMemIniFile ini(Path("b.ini"));
  EXPECT_EQ(ini.ReadString("S", "key", ""), "value with blanks");
  EXPECT_FALSE(ini.ValueExists("S", ";skipped"));
  EXPECT_TRUE(ini.ValueExists("S", "flag"));
  // A section written twice gathers its keys.
  EXPECT_EQ(ini.ReadString("S", "late", ""), "yes");
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"S", "T"}));
}

TEST_F(IniFileTest, TypedReadsFallBackToTheDefault) {
  struct Case {
    const char* text;
    int32_t integer;
    bool boolean;
  };
  // 99 and true are the defaults passed below, so 99 marks a refused integer: "12x" has trailing
  // text, and 99999999999 does not fit 32 bits. $1F and 0x10 are both read as hexadecimal, 31 and
  // 16.
  const Case cases[] = {
      {"42", 42, true}, {"-7", -7, true}, {"$1F", 31, true}, {"0x10", 16, true}, {"0", 0, false},
      {"12x", 99, true}, {"", 99, true},   {"99999999999", 99, true},
  };
  TMemIniFile ini(Path("c.ini"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ini.WriteString("N", "v", c.text);
    EXPECT_EQ(ini.ReadInteger("N", "v", 99), c.integer);
    EXPECT_EQ(ini.ReadBool("N", "v", true), c.boolean);
  }
  // Blanks around a number in the file (the writer refuses to write them) are passed over.
  Write(Path("blanks.ini"), "[N]\nv= -7 \n");
  EXPECT_EQ(TMemIniFile(Path("blanks.ini")).ReadInteger("N", "v", 99), -7);
  ini.WriteString("N", "f", "1e3");
  EXPECT_DOUBLE_EQ(ini.ReadFloat("N", "f", 0), 1000.0);
  ini.WriteString("N", "f", "1,5");
  // Only a point separates decimals; a comma makes the text invalid and the default -1 comes back.
  EXPECT_DOUBLE_EQ(ini.ReadFloat("N", "f", -1), -1);
  EXPECT_EQ(ini.ReadInteger("Missing", "v", 5), 5);
  TDateTime dt = EncodeDateTime(2024, 3, 5, 14, 7, 9, 0);
  ini.WriteDateTime("D", "at", dt);
  EXPECT_DOUBLE_EQ(ini.ReadDateTime("D", "at", 0), dt);
  EXPECT_DOUBLE_EQ(ini.ReadDateTime("D", "none", 1.5), 1.5);
}

TEST_F(IniFileTest, EraseSectionAndDeleteKey) {
  TMemIniFile ini(Path("d.ini"));
  ini.WriteString("A", "x", "1");
  ini.WriteString("A", "y", "2");
  ini.WriteString("B", "z", "3");
  ini.DeleteKey("a", "X");
  EXPECT_EQ(ini.ReadSection("A"), (std::vector<std::string>{"y"}));
  ini.DeleteKey("A", "y");
  EXPECT_TRUE(ini.SectionExists("A"));  // an emptied section stays
  ini.EraseSection("b");
  EXPECT_FALSE(ini.SectionExists("B"));
  EXPECT_TRUE(ini.ReadSection("B").empty());
  TStringList values;
  ini.WriteString("C", "k", "v");
  ini.ReadSectionValues("C", values);
  EXPECT_EQ(values.Text(), "k=v\n");
}

TEST_F(IniFileTest, RefusesWhatWouldNotReadBackAndKeepsTheContent) {
  // TIniFile is used here because it writes at once: a refused change that still got through would
  // show in the file as well as in memory.
  TIniFile ini(Path("e.ini"));
  ini.WriteString("S", "k", "kept");
  const std::string before = Read(Path("e.ini"));
  EXPECT_THROW(ini.WriteString("S", "k", "two\nlines"), EArgumentException);
  EXPECT_THROW(ini.WriteString("S", "a=b", "x"), EArgumentException);
  EXPECT_THROW(ini.WriteString("S", "", "x"), EArgumentException);
  EXPECT_THROW(ini.WriteString("S", " padded", "x"), EArgumentException);
  // Reading strips blanks around a value, so " x" would come back as "x". Such values are refused
  // rather than silently changed.
  for (const char* padded : {" x", "x ", "\tx", "x\t", " ", "x\x01"})
    EXPECT_THROW(ini.WriteString("S", "k", padded), EArgumentException) << padded;
  EXPECT_THROW(ini.WriteString("S]", "k", "x"), EArgumentException);
  // Written as it stands, this name would break the header line and start a second section called
  // T.
  EXPECT_THROW(ini.WriteString("S\n[T", "k", "x"), EArgumentException);
  EXPECT_EQ(ini.ReadString("S", "k", ""), "kept");
  EXPECT_EQ(Read(Path("e.ini")), before);
}

TEST_F(IniFileTest, IniFileWritesAfterEveryChange) {
  TIniFile ini(Path("f.ini"));
  EXPECT_FALSE(std::filesystem::exists(Path("f.ini")));
  ini.EraseSection("none");  // nothing changes, nothing is written
  EXPECT_FALSE(std::filesystem::exists(Path("f.ini")));
  ini.WriteString("S", "k", "v");
  EXPECT_EQ(Read(Path("f.ini")), "[S]\nk=v\n\n");
  ini.DeleteKey("S", "k");
  EXPECT_EQ(Read(Path("f.ini")), "[S]\n\n");
  ini.EraseSection("S");
  EXPECT_EQ(Read(Path("f.ini")), "");
}

TEST_F(IniFileTest, UnwritableFileRaisesAndKeepsTheChangeInMemory) {
  // Naming a path in a missing directory raises nothing yet; the error comes when UpdateFile tries
  // to create the file.
  TMemIniFile ini(Path("missing-dir/g.ini"));
  ini.WriteString("S", "k", "v");
  EXPECT_THROW(ini.UpdateFile(), EFCreateError);
  EXPECT_EQ(ini.ReadString("S", "k", ""), "v");
}

}  // namespace

TEST_F(IniFileTest, UpdateReplacesTheFileWholeAndKeepsItsMode) {
  const std::string path = fDir.Path() + "/kept.ini";
  {
    TMemIniFile ini(path);
    ini.WriteString("S", "a", "1");
    ini.UpdateFile();
  }
  // 0640 differs from the 0644 that a new file gets under the common umask 022, so a mode that was
  // not carried over would be noticed.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  TMemIniFile ini(path);
  ini.WriteString("S", "b", "2");
  ini.UpdateFile();
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The mask drops the file type bits, which st_mode holds beside the permissions.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the old one's place in one step
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(fDir.Path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);  // no temporary file left behind
  TMemIniFile back(path);
  EXPECT_EQ(back.ReadString("S", "b", ""), "2");
}
