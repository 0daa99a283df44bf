// Server.Storage.FileStorage.test.cpp - the file storages: archive identifiers and the paths built
// from them, the built-in archive (its identifiers, folders, "meta" and "working.data", retrieval
// and deletion), file-driver libraries loaded from the stub libraries of stubs/, the spreading of
// requests over the instances, and the list of file storages.
#include "Server.Storage.FileStorage.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Rtl.IniFile.h"
#include "Common.Rtl.Unicode.h"
#include "FakeDriverTest.h"
#include "LogCapture.h"
#include "StubFileDriver.h"
#include "TestTempDir.h"

// Defined in the C test file and declared with C linkage so that the linker finds it. Its index
// follows the order of the table in the layout test below, so an entry added to one must be added
// at the same place in the other.
extern "C" size_t ks_c_file_record_size(int index);

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TTempDir;

// Runs f and returns a copy of the error of class E that it throws; errors of other classes pass
// through and fail the test. If none comes, the failure is recorded and an empty error returned.
// The constexpr branch picks the constructor that E has: five arguments for classes derived from
// EBaseError, a single message for the others.
template <class E, class F>
E ErrorOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  ADD_FAILURE() << "no error of the expected class";
  if constexpr (std::is_base_of_v<EBaseError, E>) {
    return E("", "", 0, esError, "");
  } else {
    return E("");
  }
}

void WriteFile(const std::string& path, const std::string& content) {
  // The stream is a temporary, so the file is written out and closed when the statement ends and
  // can be read or archived at once.
  std::ofstream(path, std::ios::binary) << content;
}

// Gives the permission bits, with the set-ID and sticky bits but without the file type, or -1 if
// the path can't be read. That value equals no mode, so a missing file fails a comparison instead
// of passing by chance.
int Mode(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The names are sorted because a folder is listed in no particular order. A folder that can't be
// opened gives an empty list, not an exception.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileDriverInterface, CAndCppLayTheRecordsOutAlike) {
  using namespace filedriver;
  const size_t cpp[] = {sizeof(TDriverCreateParameters),        offsetof(TDriverCreateParameters, PoolSize),
                        offsetof(TDriverCreateParameters, Config), sizeof(TDriverInfo),
                        offsetof(TDriverInfo, Valid),            offsetof(TDriverInfo, Flags),
                        offsetof(TDriverInfo, Error)};
  // Comparing C with C++ alone would miss a change that hits both alike, so the numbers are fixed
  // here as well. The records are packed: the last 8 bytes start at 60 and at 45, giving 60 + 8 =
  // 68 and 45 + 8 = 53, which ordinary alignment would not allow.
  const size_t expected[] = {68, 56, 60, 53, 40, 41, 45};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(ks_c_file_record_size(i), cpp[i]) << "entry " << i;
    EXPECT_EQ(cpp[i], expected[i]) << "entry " << i;
  }
}

TEST(ArchiveIdentifiers, OnlySixteenUpperCaseHexadecimalDigitsAreIdentifiers) {
  struct TCase {
    std::string Text;
    bool IsID;
  };
  // Several refused texts are exactly 16 characters long, so the length alone would let them pass:
  // both path texts, the one with a G, and the one with a zero byte inside. That last one is built
  // with an explicit length, since a plain literal would end at the zero byte after ten digits.
  const TCase cases[] = {
      {"0001000200ABCDEF", true},   {"FFFFFFFFFFFFFFFF", true},  {"0001000200abcdef", false},
      {"000100020000ABC", false},   {"000100020000ABCDE", false}, {"00010002000G0000", false},
      {"../../../etc/pwd", false},  {"0001/../../x/abc", false}, {std::string("0001000200\0ABCDE", 16), false},
      {"", false},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(IsArchiveID(c.Text), c.IsID) << c.Text;
    if (c.IsID) {
      EXPECT_NO_THROW(CheckArchiveID(c.Text));
    } else {
      EXPECT_THROW(CheckArchiveID(c.Text), EMalformedInput) << c.Text;
    }
  }
}

TEST(ArchiveIdentifiers, ThePathAndIdFunctionsTakeTheirParts) {
  // The path is root, type name, subfolder, identifier. The identifier itself is made of four
  // digits for the type (0001), four for the subfolder (0002) and eight for the number of the file
  // (0000ABCD).
  const std::string path = "/srv/archive/mail/0002/000100020000ABCD";
  EXPECT_EQ(GetArchiveIDFromPath(path), "000100020000ABCD");
  EXPECT_EQ(GetArchiveTypeNameFromPath(path), "mail");
  EXPECT_EQ(GetArchiveTypeIDFromID("000100020000ABCD"), "0001");
  EXPECT_EQ(GetArchiveTypeSubFolderFromID("000100020000ABCD"), "0002");
  // A text too short to hold a subfolder gives an empty one; these functions only cut out parts
  // and do not check the identifier.
  EXPECT_EQ(GetArchiveTypeSubFolderFromID("00"), "");
}

TEST(ArchiveTypes, ANewTypeTakesTheSmallestFreeIdFromTheCountUp) {
  struct TCase {
    std::vector<std::string> Existing;
    std::string Expected;
  };
  // The search starts at the number of types present and goes up to the first free ID. With 0001
  // alone it starts at 1, finds that taken and gives 0002; with 0002 alone 1 is free, so 0001
  // results although it is lower than the existing one. With 0000 and 0007 it starts at 2, which
  // is free.
  const TCase cases[] = {
      {{}, "0000"},
      {{"0000"}, "0001"},
      {{"0001"}, "0002"},
      {{"0002"}, "0001"},
      {{"0001", "0002"}, "0003"},
      {{"0000", "0007"}, "0002"},
      {{"x", "0003"}, "0002"},  // an ID that is no number takes none
      {{"9998"}, "0001"},
  };
  for (const TCase& c : cases) {
    TArchiveTypes types;
    // Add chooses an ID of its own, which SetID then replaces with the one the case asks for.
    for (const std::string& id : c.Existing) types.Add("t" + id)->SetID(id);
    TArchiveType* added = types.Add("Mail");
    EXPECT_EQ(added->GetID(), c.Expected) << testing::PrintToString(c.Existing);
    EXPECT_EQ(added->GetName(), "Mail");
    EXPECT_EQ(added->GetPath(), "Mail");
    EXPECT_FALSE(added->GetTemporary());
    EXPECT_EQ(added->GetDocumentsPerFolder(), 16384);
    EXPECT_EQ(types.GetByName("MAIL"), added);
    EXPECT_EQ(types.GetByID(c.Expected), added);
  }
  TArchiveTypes full;
  // The base class's Add is called by its qualified name to get entries without the search for an
  // ID. With 10000 entries that search would start at 10000, which no longer fits four digits.
  for (int i = 0; i < 10000; ++i) full.TKSCollection<TArchiveType>::Add()->SetID(std::to_string(i));
  EXPECT_THROW(full.Add("more"), EServerError);  // a fifth digit would break the identifiers
  // The refused type is not left behind in the list.
  EXPECT_EQ(full.Count(), 10000);
}

// ---- the built-in archive ------------------------------------------------------------------------

class BuiltInArchive : public ::testing::Test {
protected:
  // An empty library name selects the built-in archive. Each call makes a new driver that knows
  // only what lies on disk, so opening the same name again tests what was saved.
  TRef<TFileDriver> Open(const std::string& name, const std::string& root = {}) {
    return MakeRef<TFileDriver>("", name, root.empty() ? Root() : root, "", "", 1, "");
  }
  //! A new source file in the sources folder.
  std::string Source(const std::string& content) {
    // Each source gets a new number because archiving takes the source file away, so one file
    // can't serve twice.
    const std::string path = fSources.Path() + "/source" + std::to_string(++fCount);
    WriteFile(path, content);
    return path;
  }
  std::string Archive(TFileDriver& driver, const std::string& content) {
    std::string id;
    driver.FileArchive(Source(content), id);
    return id;
  }
  // The root is a folder below the temporary one and is not made by the fixture. Tests can
  // therefore see that the driver creates it, and whether anything appears beside it.
  std::string Root() const { return fDir.Path() + "/archive"; }

  TTempDir fDir{"archive"};
  // The sources have a folder of their own so that listings of the archive's folder show only what
  // the archive put there.
  TTempDir fSources{"sources"};
  int fCount = 0;
};

TEST_F(BuiltInArchive, TheFirstIdentifiersOfTheFirstTwoTypesOfARoot) {
  TRef<TFileDriver> docs = Open("docs");
  EXPECT_TRUE(docs->Valid());
  EXPECT_TRUE(docs->PoolConnections());
  EXPECT_EQ(docs->GetArchiveType()->GetID(), "0000");
  // Type 0000 never uses subfolder 0000.
  EXPECT_EQ(Archive(*docs, "a"), "0000000100000000");
  EXPECT_EQ(ReadFile(Root() + "/docs/0001/0000000100000000"), "a");

  // Another storage name on the same root adds the next type to the same "meta".
  TRef<TFileDriver> mail = Open("mail");
  // Type 0001 starts with subfolder 0000, so its first identifier is 0001 0000 00000000, while
  // type 0000 started with 0000 0001 00000000.
  EXPECT_EQ(mail->GetArchiveType()->GetID(), "0001");
  EXPECT_EQ(Archive(*mail, "b"), "0001000000000000");
  EXPECT_EQ(ReadFile(Root() + "/mail/0000/0001000000000000"), "b");
  // Each type counts for itself: the file archived under mail did not use up a number of docs.
  EXPECT_EQ(Archive(*docs, "c"), "0000000100000001");

  // A new configuration object reads the file from disk, so this checks what was saved and not
  // what the drivers hold in memory.
  TFileDriverFileSystemConfiguration meta(Root() + "/meta");
  ASSERT_EQ(meta.GetArchiveTypes()->Count(), 2);
  EXPECT_EQ(meta.GetArchiveTypes()->GetByName("DOCS")->GetID(), "0000");
  EXPECT_EQ(meta.GetArchiveTypes()->GetByName("Mail")->GetID(), "0001");
  // A reopened storage finds its type again by name, in any letter case.
  EXPECT_EQ(Open("MAIL")->GetArchiveType()->GetID(), "0001");
  EXPECT_EQ(TFileDriverFileSystemConfiguration(Root() + "/meta").GetArchiveTypes()->Count(), 2);
}

TEST_F(BuiltInArchive, AnArchivedFileIsMovedInWholeAndKeptPrivately) {
  TRef<TFileDriver> docs = Open("docs");
  const std::string content(3 << 20, 'x');
  const std::string source = Source(content);
  std::string id;
  docs->FileArchive(source, id);
  const std::string stored = docs->ArchivePath(id);
  EXPECT_EQ(stored, Root() + "/docs/0001/" + id);
  EXPECT_EQ(ReadFile(stored), content);
  EXPECT_FALSE(fs::exists(source));
  // The stored file and the folders are open to their owner alone, whatever mode the source was
  // created with.
  EXPECT_EQ(Mode(stored), 0600);
  for (const std::string& dir : {Root(), Root() + "/docs", Root() + "/docs/0001"}) EXPECT_EQ(Mode(dir), 0700) << dir;
  EXPECT_EQ(FilesIn(Root() + "/docs/0001"), std::vector<std::string>{id});  // no temporary file left

  // A source that is missing or no file is refused, and no identifier is used up.
  std::string none;
  EXPECT_THROW(docs->FileArchive(fSources.Path() + "/missing", none), EFOpenError);
  // A folder as the source is refused in the same way as a missing file.
  EXPECT_THROW(docs->FileArchive(fSources.Path(), none), EFOpenError);
  // The first file had number 0 and this one gets 1, so the two refused attempts in between took
  // no number.
  EXPECT_EQ(Archive(*docs, "next"), "0000000100000001");
}

TEST_F(BuiltInArchive, ASourceThatIsItsFilesOnlyNameIsRenamedInOthersAreCopied) {
  // The content's one name moves into the archive (its bytes are not written again); a content
  // with a second name, or one reached through a link, is copied, and what it shares stays as it was.
  struct TCase {
    const char* Name;
    bool Moved;
  };
  TRef<TFileDriver> docs = Open("docs");
  for (const TCase& c : {TCase{"only name", true}, TCase{"second name", false}, TCase{"link", false}}) {
    SCOPED_TRACE(c.Name);
    const std::string content = std::string(c.Name) + std::string(1 << 20, '.');
    const std::string real = Source(content);
    std::string source = real;
    if (std::string(c.Name) == "second name") {
      source = real + ".other";
      // A hard link gives the content a second name. The archive is handed the new name, and the
      // first one has to survive with its content.
      ASSERT_EQ(::link(real.c_str(), source.c_str()), 0);
    } else if (std::string(c.Name) == "link") {
      source = real + ".link";
      fs::create_symlink(real, source);
    }
    struct stat before{};
    ASSERT_EQ(::stat(real.c_str(), &before), 0);
    std::string id;
    docs->FileArchive(source, id);
    const std::string stored = docs->ArchivePath(id);
    struct stat after{};
    // lstat looks at the stored name itself. If the link had been moved into the archive in place
    // of its content, stat would follow it and hide that.
    ASSERT_EQ(::lstat(stored.c_str(), &after), 0);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    // The same inode number means that the file was renamed, not written again. This needs both
    // temporary folders on one file system. In the copied cases the old file still exists, so its
    // number can't be reused for the copy.
    EXPECT_EQ(after.st_ino == before.st_ino, c.Moved);
    EXPECT_EQ(ReadFile(stored), content);
    EXPECT_EQ(Mode(stored), 0600);
    // symlink_status asks about the name itself, so a link left behind would be noticed even if
    // its target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(source)));
    // The other name of a shared content, or a link's target, keeps its bytes.
    if (!c.Moved) {
      EXPECT_EQ(ReadFile(real), content);
    }
  }
  EXPECT_EQ(FilesIn(Root() + "/docs/0001").size(), 3u);  // no temporary file left
}

TEST_F(BuiltInArchive, TheSixteenThousandThreeHundredEightySixthFileGoesToTheNextSubfolder) {
  TRef<TFileDriver> docs = Open("docs");
  // The driver is closed before its counter file is changed and opened again afterwards, so that
  // the new one starts from the changed values.
  docs = nullptr;
  // 16384 files numbered 0 .. 16383 already lie in subfolder 3.
  TMemIniFile counter(Root() + "/docs/working.data");
  counter.WriteInteger("docs", "DIR", 3);
  counter.WriteInteger("docs", "ID", 16383);
  counter.UpdateFile();
  docs = Open("docs");
  // The next number is 16384, hexadecimal 4000, and still goes into subfolder 3. Numbers run from
  // 0 up to and including 16384, so a subfolder takes 16385 files before the next one begins again
  // at 0.
  EXPECT_EQ(Archive(*docs, "16385th"), "0000000300004000");
  EXPECT_EQ(Archive(*docs, "16386th"), "0000000400000000");
  EXPECT_EQ(ReadFile(Root() + "/docs/0004/0000000400000000"), "16386th");
  TMemIniFile written(Root() + "/docs/working.data");
  EXPECT_EQ(written.ReadInteger("docs", "DIR", -1), 4);
  EXPECT_EQ(written.ReadInteger("docs", "ID", -1), 0);
}

TEST_F(BuiltInArchive, ATypeWhoseSubfoldersAreUsedUpRefusesFurtherFiles) {
  // Opened only to create the type and its folder; the driver is gone again at the end of the
  // statement.
  Open("docs");
  TMemIniFile counter(Root() + "/docs/working.data");
  // FFFF is the highest subfolder that four hexadecimal digits can name. With the counter at 16383
  // exactly one number is left.
  counter.WriteInteger("docs", "DIR", 0xFFFF);
  counter.WriteInteger("docs", "ID", 16383);
  counter.UpdateFile();
  TRef<TFileDriver> docs = Open("docs");
  EXPECT_EQ(Archive(*docs, "last"), "0000FFFF00004000");
  const std::string before = ReadFile(Root() + "/docs/working.data");
  const std::string source = Source("one too many");
  std::string id;
  EServerError e = ErrorOf<EServerError>([&] { docs->FileArchive(source, id); });
  EXPECT_EQ(e.Message(), "Archive type docs is full");
  // The refusal leaves the counter file as it was, so repeated attempts do not push it past the
  // end.
  EXPECT_EQ(ReadFile(Root() + "/docs/working.data"), before);
  EXPECT_TRUE(fs::exists(source));  // nothing lost
  EXPECT_EQ(id, "");
}

TEST_F(BuiltInArchive, ALostCounterRestartsTheNumbersButSkipsFilesThatExist) {
  TRef<TFileDriver> docs = Open("docs");
  for (const char* content : {"0", "1", "2"}) Archive(*docs, content);
  docs = nullptr;
  fs::remove(Root() + "/docs/working.data");
  docs = Open("docs");
  // Without the counter the numbers begin at 0 again. 0, 1 and 2 exist as files and are passed
  // over, so the first free number is 3, and that is also what the new counter file records.
  EXPECT_EQ(Archive(*docs, "3"), "0000000100000003");
  EXPECT_EQ(ReadFile(Root() + "/docs/0001/0000000100000000"), "0");  // nothing replaced
  EXPECT_EQ(TMemIniFile(Root() + "/docs/working.data").ReadInteger("docs", "ID", -1), 3);
}

TEST_F(BuiltInArchive, AnAbsolutePathInMetaPutsTheTypesFolderOutsideTheRoot) {
  const std::string elsewhere = fDir.Path() + "/elsewhere";
  // The root is normally made by the driver, but here "meta" is written before any driver is
  // opened.
  fs::create_directories(Root());
  {
    TFileDriverFileSystemConfiguration meta(Root() + "/meta");
    // The type is entered under the storage's name in advance. Open then finds it by that name and
    // uses its path, instead of adding a type whose path is its name.
    meta.GetArchiveTypes()->Add("docs")->SetPath(elsewhere);
    meta.Save();
  }
  TRef<TFileDriver> docs = Open("docs");
  EXPECT_EQ(docs->GetArchiveDirectory(), elsewhere + "/");
  const std::string id = Archive(*docs, "away");
  EXPECT_EQ(ReadFile(elsewhere + "/0001/" + id), "away");
  EXPECT_FALSE(fs::exists(Root() + "/docs"));
}

TEST_F(BuiltInArchive, DeleteRemovesOnlyTheFilesOfTemporaryTypes) {
  for (bool temporary : {false, true}) {
    const std::string name = temporary ? "scratch" : "docs";
    TRef<TFileDriver> driver = Open(name);
    // Only the open driver's type in memory is changed, which is enough for FileDelete to act on.
    driver->GetArchiveType()->SetTemporary(temporary);
    const std::string id = Archive(*driver, "kept?");
    driver->FileDelete(id);
    // Deleting from a type that is not temporary raises no error either; the file simply stays, so
    // a caller can't tell from the call whether anything was removed.
    EXPECT_EQ(fs::exists(driver->ArchivePath(id)), !temporary) << name;
    EXPECT_NO_THROW(driver->FileDelete(id)) << name;  // a file that is gone already: nothing to do
  }
}

TEST_F(BuiltInArchive, RetrievalCopiesTheFileOrNamesItInPlace) {
  TRef<TFileDriver> docs = Open("docs");
  const std::string id = Archive(*docs, "stored text");
  std::string copy = fSources.Path() + "/copy";
  // The path goes in and out: a filled one is the target to copy to and comes back unchanged, an
  // empty one is set to the archive's own file, as further below.
  docs->FileRetrieve(id, copy);
  EXPECT_EQ(copy, fSources.Path() + "/copy");
  EXPECT_EQ(ReadFile(copy), "stored text");

  // An existing target is refused and stays as it was.
  const std::string existing = Source("mine");
  std::string target = existing;
  EXPECT_THROW(docs->FileRetrieve(id, target), EFCreateError);
  EXPECT_EQ(ReadFile(existing), "mine");

  std::string inPlace;
  docs->FileRetrieve(id, inPlace);
  EXPECT_EQ(inPlace, docs->ArchivePath(id));

  // Both ways of retrieving must report the missing document: the in-place one must not hand out a
  // path to nothing, and the copying one must not leave an empty target behind.
  for (std::string path : {std::string(), fSources.Path() + "/never"}) {
    ENotFoundError e = ErrorOf<ENotFoundError>([&] { docs->FileRetrieve("0000000100000007", path); });
    EXPECT_EQ(e.Message(), "Document with archive id 0000000100000007 does not exist");
  }
  EXPECT_FALSE(fs::exists(fSources.Path() + "/never"));
}

TEST_F(BuiltInArchive, IdentifiersFromOutsideAreCheckedBeforeAnyPathIsBuilt) {
  TRef<TFileDriver> scratch = Open("scratch");
  // The type is made temporary because otherwise deletion would remove nothing anyway, and the
  // file checked at the end would survive for the wrong reason.
  scratch->GetArchiveType()->SetTemporary(true);
  // A file outside the type's folder that a crafted identifier would reach.
  WriteFile(Root() + "/victim", "precious");
  // Seen from a subfolder such as scratch/0001, two steps up lead to the root, where the victim
  // file lies. The second and third texts begin like an identifier, so checking only the beginning
  // would not do; the rest are wrong in letter case or length.
  const std::vector<std::string> bad = {"../../victim",      "0001/../../victim", "0000000100000000/../../../victim",
                                        "0000000a00000000", "000000010000000",   ""};
  for (const std::string& id : bad) {
    std::string path;
    EXPECT_THROW(scratch->FileRetrieve(id, path), EMalformedInput) << id;
    // The refusal comes before the path is touched, so the caller's variable stays empty.
    EXPECT_EQ(path, "") << id;
    std::string target = fSources.Path() + "/out";
    EXPECT_THROW(scratch->FileRetrieve(id, target), EMalformedInput) << id;
    EXPECT_FALSE(fs::exists(target)) << id;
    EXPECT_THROW(scratch->FileDelete(id), EMalformedInput) << id;
  }
  EXPECT_EQ(ReadFile(Root() + "/victim"), "precious");
}

TEST_F(BuiltInArchive, MetaIsPrettyJSONOfThePublishedPropertiesAndReadsBackUnchanged) {
  Open("docs");
  Open("mail");
  const std::string text = ReadFile(Root() + "/meta");
  EXPECT_NE(text.find('\n'), std::string::npos) << text;
  for (const char* name : {"\"ArchiveTypes\"", "\"ID\"", "\"Name\"", "\"Path\"", "\"Temporary\"", "\"DocumentsPerFolder\""})
    EXPECT_NE(text.find(name), std::string::npos) << name;
  // The properties are written in a fixed order, with the ID ahead of the number of documents.
  EXPECT_LT(text.find("\"ID\""), text.find("\"DocumentsPerFolder\""));

  TFileDriverFileSystemConfiguration read(Root() + "/meta");
  TArchiveType* mail = read.GetArchiveTypes()->GetByID("0001");
  ASSERT_NE(mail, nullptr);
  EXPECT_EQ(mail->GetName(), "mail");
  EXPECT_EQ(mail->GetPath(), "mail");
  EXPECT_FALSE(mail->GetTemporary());
  EXPECT_EQ(mail->GetDocumentsPerFolder(), 16384);
  TFileDriverFileSystemConfiguration copy(fDir.Path() + "/copy-meta");
  copy.GetArchiveTypes()->Assign(read.GetArchiveTypes());
  copy.Save();
  // The types were read, assigned to another configuration and saved elsewhere. Equal bytes show
  // that nothing was lost on the way and that the same types give the same text each time.
  EXPECT_EQ(ReadFile(fDir.Path() + "/copy-meta"), text);
}

TEST_F(BuiltInArchive, AStorageNameThatWouldLeaveTheRootMakesNoType) {
  for (const std::string name : {"../outside", "/abs/docs", "a/../../b", ""}) {
    EXPECT_THROW(Open(name), EServerError) << name;
  }
  EXPECT_EQ(TFileDriverFileSystemConfiguration(Root() + "/meta").GetArchiveTypes()->Count(), 0);
  // A folder made for "../outside" would lie next to the archive's root, so this listing would
  // show it.
  EXPECT_EQ(FilesIn(fDir.Path()), std::vector<std::string>{"archive"});
  // The root itself exists but is empty. Neither the refused names nor the configuration read just
  // above wrote a "meta" file.
  EXPECT_EQ(FilesIn(Root()), std::vector<std::string>{});
}

TEST_F(BuiltInArchive, ARelativeRootLiesBelowTheNodesDataFolder) {
  // The node's data folder, as the drivers' settings name it.
  fs::create_directories(fDir.Path() + "/bin/drivers");
  WriteFile(fDir.Path() + "/bin/drivers/kestrova.ini", "[SQLite]\nDataFolder=" + fDir.Path() + "/data\n");
  TEnvironmentOptions options;
  // The environment finds the drivers folder, and with it the settings file written above, from
  // the place of the program file.
  options.ApplicationFileName = fDir.Path() + "/bin/kestrova.server";
  ResetEnvironment(options);
  TRef<TFileDriver> docs;
  // This check goes on after a failure, unlike an ASSERT, so the environment is reset in every
  // case before the test can stop at the check of docs.
  EXPECT_NO_THROW(docs = Open("docs", "kestrova.archive"));
  ResetEnvironment({});
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->RootDirectory(), fDir.Path() + "/data/kestrova.archive/");
  // The root was worked out when the driver was made, so archiving still goes to the same place
  // after the environment has been reset.
  const std::string id = Archive(*docs, "below");
  EXPECT_EQ(ReadFile(fDir.Path() + "/data/kestrova.archive/docs/0001/" + id), "below");
}

TEST_F(BuiltInArchive, BuiltinInAnyLetterCaseOrNoDriverSelectsTheBuiltInArchive) {
  int n = 0;
  for (const std::string driver : {"builtin", "BUILTIN", "BuiltIn", ""}) {
    TRef<TFileStorage> storage = MakeRef<TFileStorage>();
    // Each round uses a storage name of its own, so that it gets its own type and folder below the
    // common root.
    storage->SetName("docs" + std::to_string(++n));
    // For the built-in archive the host name is the root folder.
    storage->SetHostName(Root());
    storage->SetDriver(driver);
    storage->SetPoolSize(3);
    EXPECT_FALSE(storage->ReadsInPlace()) << driver;  // nothing loaded yet
    storage->LoadDrivers();
    EXPECT_TRUE(storage->Loaded()) << driver;
    EXPECT_TRUE(storage->ReadsInPlace()) << driver;
    EXPECT_EQ(storage->DriverCount(), 1) << driver;  // one instance serves all
    std::string id;
    storage->FileArchive(Source(driver), id);
    std::string path;
    storage->FileRetrieve(id, path);
    EXPECT_EQ(ReadFile(path), driver);
    EXPECT_EQ(path, Root() + "/docs" + std::to_string(n) + "/" + GetArchiveTypeSubFolderFromID(id) + "/" + id);
  }
}

// ---- file-driver libraries -----------------------------------------------------------------------

// The drivers folder of the environment, pointed at the folder of the stub libraries, and the
// stub's state, reset before and after each test.
class FileDriverLibrary : public ::testing::Test {
protected:
  void SetUp() override {
    test::UseFakeDriverFolder();
    ASSERT_EQ(Environment().StorageDriverDir(), test::kFakeDriverDir);
    // The test opens the library that the drivers will load. The loader keeps one copy per
    // process, so the state reached here is the one the drivers change, and this handle keeps it
    // in memory after the last driver has let go.
    fLib = dlopen((test::kFakeDriverDir + "kestrova.filestub.so").c_str(), RTLD_NOW);
    ASSERT_NE(fLib, nullptr) << dlerror();
    fState = reinterpret_cast<test::TStubFileStateEntry>(dlsym(fLib, "StubFileState"))();
    *fState = test::TStubFileState{};
  }
  void TearDown() override {
    // The handle is null when SetUp stopped early, and TearDown runs even then. The state is reset
    // before closing, since it lives inside the library and may be gone afterwards.
    if (fLib) {
      *fState = test::TStubFileState{};
      dlclose(fLib);
    }
    ResetEnvironment({});
  }
  // Host, user, password and name all differ, so a setting passed in the wrong place would show in
  // the stub's record.
  TRef<TFileStorage> Storage(uint32_t poolSize, const std::string& driver = "kestrova.filestub") {
    TRef<TFileStorage> storage = MakeRef<TFileStorage>();
    storage->SetName("files");
    storage->SetHostName("store.example");
    storage->SetUserName("archivist");
    storage->SetPassword("s3cret");
    storage->SetDriver(driver);
    storage->SetPoolSize(poolSize);
    return storage;
  }
  // Lists which instance served each call, in the order of the calls.
  std::vector<int> Handles() const {
    std::vector<int> handles;
    for (const test::TStubFileCall& call : fState->Calls) handles.push_back(call.Handle);
    return handles;
  }

  void* fLib = nullptr;
  test::TStubFileState* fState = nullptr;
  TTempDir fDir{"filedriver"};
};

TEST_F(FileDriverLibrary, CreateDriverGetsTheStorageSettings) {
  // The library is named without its ending; the loading adds it.
  TRef<TFileDriver> driver = MakeRef<TFileDriver>(test::kFakeDriverDir + "kestrova.filestub", "files", "store.example",
                                                  "archivist", "s3cret", 4, "/etc/kestrova/filestub.ini");
  EXPECT_TRUE(driver->Valid());
  EXPECT_FALSE(driver->IsBuiltIn());
  EXPECT_EQ(fState->NameArgument, u"files");
  EXPECT_EQ(fState->Name, u"files");
  EXPECT_EQ(fState->Host, u"store.example");
  EXPECT_EQ(fState->User, u"archivist");
  EXPECT_EQ(fState->Password, u"s3cret");
  EXPECT_EQ(fState->PoolSize, 4);
  EXPECT_EQ(fState->Config, u"/etc/kestrova/filestub.ini");
  EXPECT_TRUE(fState->InfoClearedOnEntry);
  EXPECT_TRUE(fState->AllocatorZeroes);
  driver = nullptr;
  // Letting go of the driver frees its instance inside the library, exactly once.
  EXPECT_EQ(fState->Freed, 1);
}

TEST_F(FileDriverLibrary, ALibraryIsAlsoFoundUnderItsLibName) {
  TRef<TFileDriver> driver =
      MakeRef<TFileDriver>(test::kFakeDriverDir + "kestrova.filestublib", "files", "", "", "", 1, "");
  EXPECT_TRUE(driver->Valid());
}

TEST_F(FileDriverLibrary, EachMissingEntryIsNamed) {
  struct TCase {
    std::string Library;
    std::string Message;
  };
  // Each of the first five libraries lacks the one entry in its name. The last doesn't exist at
  // all and gives the same message as a missing CreateDriver, so that text can mean either.
  const TCase cases[] = {
      {"kestrova.filestubomit.CreateDriver", "File storage driver is missing CreateDriver method!"},
      {"kestrova.filestubomit.FreeDriver", "File storage driver is missing FreeDriver method!"},
      {"kestrova.filestubomit.FileArchive", "File storage driver is missing FileArchive method!"},
      {"kestrova.filestubomit.FileRetrieve", "File storage driver is missing FileRetrieve method!"},
      {"kestrova.filestubomit.FileDelete", "File storage driver is missing FileDelete method!"},
      {"kestrova.nosuchfiledriver", "File storage driver is missing CreateDriver method!"},
  };
  for (const TCase& c : cases) {
    EServerError e = ErrorOf<EServerError>(
        [&] { MakeRef<TFileDriver>(test::kFakeDriverDir + c.Library, "files", "", "", "", 1, ""); });
    EXPECT_EQ(e.Message(), c.Message) << c.Library;
    EXPECT_EQ(e.Method(), "FileStorage.LoadDriver");
    EXPECT_EQ(e.Severity(), esCritical);
    EXPECT_EQ(e.Class_(), "TFileDriver");
  }
  EXPECT_EQ(fState->Created, 0);
}

TEST_F(FileDriverLibrary, ADriverThatIsNotValidIsLoggedAndNoFurtherInstanceIsMade) {
  fState->Valid = false;
  TRef<TFileStorage> storage = Storage(3);
  test::TLogCapture log;
  storage->LoadDrivers();
  // A driver that reports itself not valid is written to the log and LoadDrivers returns normally;
  // the caller learns of it from Loaded or from the error of the first request.
  EXPECT_TRUE(log.Has("ERROR: Failed loading driver for files\nDESCRIPTION: the file store is down\n"));
  EXPECT_FALSE(storage->Loaded());
  // With a pool size of 3, the first failure ends the loading, and the failed instance is freed
  // rather than kept.
  EXPECT_EQ(fState->Created, 1);
  EXPECT_EQ(fState->Freed, 1);
  std::string id;
  EServerError e = ErrorOf<EServerError>([&] { storage->FileArchive("/tmp/x", id); });
  EXPECT_EQ(e.Message(), "File storage files has no driver loaded");
  EXPECT_EQ(e.Severity(), esCritical);
}

TEST_F(FileDriverLibrary, AFalseAnswerRaisesTheDriversText) {
  TRef<TFileStorage> storage = Storage(1);
  storage->LoadDrivers();
  // The failure is switched on only after loading, so that the instance is valid and the error
  // comes from the requests themselves.
  fState->Fail = true;
  const std::vector<std::function<void()>> calls = {
      [&] {
        std::string id;
        storage->FileArchive("/tmp/x", id);
      },
      [&] {
        std::string path;
        storage->FileRetrieve("00AB000000000001", path);
      },
      [&] { storage->FileDelete("00AB000000000001"); },
  };
  for (const auto& call : calls) {
    EServerError e = ErrorOf<EServerError>(call);
    EXPECT_EQ(e.Message(), "File Storage Archive error: the store refused");
  }
  // Each request reached the library once: a refusal is not tried again on the same or another
  // instance.
  EXPECT_EQ(fState->Calls.size(), 3u);
}

TEST_F(FileDriverLibrary, ADriverThatServesAllKeepsOneInstance) {
  fState->Flags = filedriver::fdifPoolConnections;
  TRef<TFileStorage> storage = Storage(3);
  storage->LoadDrivers();
  EXPECT_EQ(fState->Created, 1);
  for (int i = 0; i < 3; ++i) storage->FileDelete("00AB000000000001");
  EXPECT_EQ(Handles(), (std::vector<int>{0, 0, 0}));
  // Loading again replaces a serving instance even though no setting changed, while a pool of
  // several instances keeps its own in that case.
  storage->LoadDrivers();  // the serving instance is made anew
  EXPECT_EQ(fState->Created, 2);
  EXPECT_EQ(fState->Freed, 1);
  EXPECT_EQ(storage->DriverCount(), 1);
}

TEST_F(FileDriverLibrary, RequestsGoToTheLoadedInstancesInTurn) {
  TRef<TFileStorage> storage = Storage(3);
  storage->LoadDrivers();
  EXPECT_EQ(storage->DriverCount(), 3);
  for (int i = 0; i < 4; ++i) storage->FileDelete("00AB000000000001");
  // The turn moves on before it is used, so the first request goes to 1, the next to 2, then round
  // to 0 and again to 1.
  EXPECT_EQ(Handles(), (std::vector<int>{1, 2, 0, 1}));

  // Fewer instances than the pool size: the turns stay within those that loaded.
  fState->Valid = false;
  storage->SetPoolSize(5);
  storage->LoadDrivers();
  // Three instances were there already and the fourth was tried and failed, which ended the
  // filling towards 5. The three that had loaded remain in use.
  EXPECT_EQ(fState->Created, 4);
  EXPECT_EQ(storage->DriverCount(), 3);
  fState->Calls.clear();
  for (int i = 0; i < 6; ++i) storage->FileDelete("00AB000000000001");
  const std::vector<int> handles = Handles();
  // Six requests over three instances must touch all of them and no other. Turns counted against
  // the pool size of 5 would reach places where no instance is. Comparing sets leaves open where
  // the turn stood before.
  EXPECT_EQ(std::set<int>(handles.begin(), handles.end()), (std::set<int>{0, 1, 2}));
}

TEST_F(FileDriverLibrary, ChangedSettingsMakeTheInstancesAnewAndALargerPoolAddsSome) {
  TRef<TFileStorage> storage = Storage(2);
  storage->LoadDrivers();
  EXPECT_EQ(fState->Created, 2);
  storage->LoadDrivers();  // nothing changed
  EXPECT_EQ(fState->Created, 2);
  storage->SetPoolSize(3);
  storage->LoadDrivers();
  // Growing from 2 to 3 makes one more instance and keeps the two there are.
  EXPECT_EQ(fState->Created, 3);
  EXPECT_EQ(fState->Freed, 0);
  storage->SetHostName("other.example");
  storage->LoadDrivers();
  // A new host makes the old instances useless, so all three are made anew, 3 + 3 = 6, and the
  // three old ones are freed.
  EXPECT_EQ(fState->Created, 6);
  EXPECT_EQ(fState->Freed, 3);
  EXPECT_EQ(fState->Host, u"other.example");
}

TEST_F(FileDriverLibrary, ALibraryNamesTheCopyItRetrievedAndMustGiveIdentifiers) {
  TRef<TFileStorage> storage = Storage(1);
  storage->LoadDrivers();
  // The library's copy is its own to change or reuse: a retrieval for a reader copies it.
  EXPECT_FALSE(storage->ReadsInPlace());
  const std::string copy = fDir.Path() + "/fetched";
  WriteFile(copy, "from the store");
  fState->RetrievePath = Utf8ToUtf16(copy);
  std::string path;
  storage->FileRetrieve("00AB000000000001", path);
  // With an empty path the caller gets the library's own path as it is, with no copy made.
  EXPECT_EQ(path, copy);
  std::string target = fDir.Path() + "/mine";
  storage->FileRetrieve("00AB000000000001", target);
  // With a target given, the storage itself copies the file that the library named to the target.
  EXPECT_EQ(ReadFile(target), "from the store");
  // The library still answers with success but names a file that isn't there. The storage must
  // turn that into the same error as a document that does not exist.
  fState->RetrievePath = Utf8ToUtf16(fDir.Path() + "/gone");
  std::string other = fDir.Path() + "/other";
  ENotFoundError e = ErrorOf<ENotFoundError>([&] { storage->FileRetrieve("00AB000000000001", other); });
  EXPECT_EQ(e.Message(), "Document with archive id 00AB000000000001 does not exist");

  std::string id;
  storage->FileArchive("/tmp/x", id);
  EXPECT_EQ(id, "00AB000000000004");
  EXPECT_EQ(fState->Calls.back().Text, u"/tmp/x");
  // Identifiers are checked on the way out of a library as well, because they are later used to
  // build paths. A bad one raises an error and leaves the caller's id empty.
  fState->ArchiveID = u"../../x";
  id.clear();
  EXPECT_THROW(storage->FileArchive("/tmp/x", id), EServerError);
  EXPECT_EQ(id, "");
  // A bad identifier never reaches the library.
  const size_t calls = fState->Calls.size();
  EXPECT_THROW(storage->FileDelete("../../x"), EMalformedInput);
  // An unchanged number of calls shows that the check comes before the library is asked.
  EXPECT_EQ(fState->Calls.size(), calls);
}

TEST_F(FileDriverLibrary, OnlyPlainDriverNamesOfTheDriversFolderLoad) {
  for (const std::string name : {"../drivers/kestrova.filestub", "/usr/lib/kestrova.filestub", ".kestrova.filestub",
                                 "kestrova filestub", "drivers/kestrova.filestub", "kestrova.filestub;x"}) {
    TRef<TFileStorage> storage = Storage(1, name);
    EServerError e = ErrorOf<EServerError>([&] { storage->LoadDrivers(); });
    EXPECT_EQ(e.Message().rfind("The storage driver name \"" + name + "\" is refused", 0), 0u) << e.Message();
    EXPECT_EQ(e.Method(), "FileStorage.LoadDriver");
    EXPECT_FALSE(storage->Loaded());
  }
  EXPECT_EQ(fState->Created, 0);
  // The same library loads under its plain name, so the refusals above come from the form of the
  // names and not from the library.
  TRef<TFileStorage> plain = Storage(1, "kestrova.filestub");
  plain->LoadDrivers();
  EXPECT_TRUE(plain->Loaded());
}

// ---- the list ------------------------------------------------------------------------------------

TEST(FileStorages, NamesIgnoreCaseAndOnlyFileStoragesJoin) {
  TRef<TFileStorages> list = MakeRef<TFileStorages>();
  list->Add()->SetName("Docs");
  list->Add()->SetName("mail");
  list->Add()->SetName("DOCS");
  EXPECT_EQ(list->Count(), 3);
  EXPECT_EQ(list->GetByName("docs")->GetName(), "Docs");
  EXPECT_FALSE(list->GetByName("other"));
  list->Delete(list->GetByName("MAIL"));
  // As with the data storages, deletion goes by name in any letter case, so "DOCS" goes together
  // with "Docs".
  list->Delete(list->Get(0));
  EXPECT_EQ(list->Count(), 0);  // both of the name "docs"
  TRef<TFileStorage> own = MakeRef<TFileStorage>();
  own->SetName("x");
  list->Append(TRef<IFileStorage>(own.get()));
  EXPECT_EQ(list->ToArray().size(), 1u);
  // A file storage whose pool size was never set reports 0.
  EXPECT_EQ(own->GetPoolSize(), 0u);
  EXPECT_THROW(list->Append(nullptr), EAssertionFailed);
}

}  // namespace
}  // namespace kestrova
