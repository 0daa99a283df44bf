// Client.Revert.Node.test.cpp - reverting a document to a version against a real node
// (kestrova.server in a private root on a loopback port, on the embedded SQLite or, with
// --driver=postgres, on a throwaway PostgreSQL cluster):
// - a file checked in twice is reverted to its first version, which checks the document out,
//   saves and checks it in; a second session reads the first version's bytes as a newer version;
// - a document checked in three times lists its versions, and reverting to the first brings its
//   files back (a changed one, a deleted one, an added one gone) for a second session to read;
// - a plain user lists a document's versions over the node's own SYS$VERSION, newest first.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Client.DataClass.h"
#include "Client.DataRecord.Versions.h"
#include "Client.DataRecord.h"
#include "Client.DataRecords.h"
#include "Client.DocumentFiles.h"
#include "Client.Session.h"
#include "ClientNode.h"
#include "Common.ClassDefinition.h"
#include "Common.Environment.h"
#include "FakeDataClass.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

//! The working copy holds these bytes, a second newer than the time it had.
void Write(TDocumentFile* file, const std::string& bytes) {
  const bool existed = fs::exists(file->Path());
  const auto before = existed ? fs::last_write_time(file->Path()) : fs::file_time_type::clock::now();
  if (existed) fs::permissions(file->Path(), fs::perms::owner_write, fs::perm_options::add);
  fs::create_directories(fs::path(file->Path()).parent_path());
  std::ofstream(file->Path(), std::ios::binary | std::ios::trunc) << bytes;
  fs::last_write_time(file->Path(), before + std::chrono::seconds(1));
}

class RevertNodeTest : public ClientNodeTest {
protected:
  void SetUp() override {
    ClientNodeTest::SetUp();
    fSession = &LogIn();
    fClassName = Unique("KSRV_DOC");
    TClassDefinition definition;
    TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
    fKeep = AddClass(*fSession, fClassName, TDataClass::kFiles | TDataClass::kFileIntegrity, definition);
    fClass = ClassNamed(*fSession, fClassName);
    ASSERT_TRUE(fClass);
  }
  void TearDown() override {
    fDocument = nullptr;
    fList = nullptr;
    fKeep = nullptr;
    ClientNodeTest::TearDown();
  }

  //! A new document with these files, saved and checked in as its first version.
  TDataRecord* FirstVersion(const std::map<std::string, std::string>& files) {
    fList = MakeRef<TDataRecords>(fSession, fClass, false);
    fDocument = fList->AddRecord();
    if (fDocument->IsValueNull("ID")) fDocument->SetValueByName("ID", Variant(NewGuid()));
    fDocument->SetValueByName("TITLE", Variant(std::string("reverted")));
    fDocument->SetValueByName("STATUS", Variant(int32_t(1)));
    fDocument->SetValueByName("WVER", fDocument->GetValueByName("ID"));
    fDocument->SetValueByName("WVERC", Variant(fSession->GetLoggedUser()->GetID()));
    for (const auto& [name, bytes] : files) {
      const std::string source = fRoot.Path() + "/source-" + name;
      std::ofstream(source, std::ios::binary) << bytes;
      fDocument->Files()->Add(name, source);
      fs::remove(source);
    }
    fDocument->Save();
    fDocument->CheckIn(-1, -1, "first");
    EXPECT_FALSE(fDocument->IsCheckedOut());
    return fDocument.get();
  }

  //! A check-out, the change, and a check-in.
  template <class F>
  void NextVersion(const char* comment, F&& change) {
    fDocument->CheckOut();
    TDocumentFiles* files = fDocument->Files();
    for (TDocumentFile* file : files->ToArray()) file->Retrieve();
    change(*files);
    fDocument->Save();
    fDocument->CheckIn(-1, -1, comment);
    ASSERT_FALSE(fDocument->IsCheckedOut());
  }

  //! The files of the document as a fresh session reads them, with their bytes, and its version.
  std::map<std::string, std::string> ReadBack(std::string& versionID) {
    TSession& reader = LogIn();
    TReaderCache cache(fRoot.Path() + "/reader-" + std::to_string(++fReads));
    auto record = reader.Get<TDataRecord>(ClassNamed(reader, fClassName), false, fDocument->GetID(), nullptr);
    if (!record.get()) throw std::runtime_error("the document was not read back");
    versionID = record->VersionID();
    std::map<std::string, std::string> found;
    for (TDocumentFile* file : record->Files()->AllFiles()) {
      file->Retrieve(false, {}, true);
      found[file->GetName()] = Bytes(file->Path());
    }
    return found;
  }

  TSession* fSession = nullptr;
  std::string fClassName;
  TRef<TDataClass> fKeep;
  TRef<IDataClass> fClass;
  TRef<TDataRecords> fList;
  TRef<TDataRecord> fDocument;
  int fReads = 0;
};

TEST_F(RevertNodeTest, AFileRevertedToItsFirstVersionIsCheckedInAndReadAsTheNewVersion) {
  TDataRecord* document = FirstVersion({{"a.txt", "version one"}});
  NextVersion("second", [](TDocumentFiles& files) { Write(files.GetByName("a.txt", false), "version two"); });
  std::string before;
  ASSERT_EQ(ReadBack(before), (std::map<std::string, std::string>{{"a.txt", "version two"}}));

  TDocumentFile* current = document->Files()->GetByName("a.txt", false);
  TDocumentFiles* versions = current->Versions();
  ASSERT_NE(versions, nullptr);
  ASSERT_GE(versions->Count(), 2);
  // The oldest version of the file.
  TDocumentFile* first = versions->GetFile(0);
  for (TDocumentFile* version : versions->ToArray())
    if (std::make_pair(version->VersionMajor(), version->VersionMinor()) <
        std::make_pair(first->VersionMajor(), first->VersionMinor()))
      first = version;
  first->RevertToThisVersion();
  EXPECT_FALSE(document->IsCheckedOut());
  EXPECT_FALSE(document->IsModified());

  std::string after;
  EXPECT_EQ(ReadBack(after), (std::map<std::string, std::string>{{"a.txt", "version one"}}));
  EXPECT_NE(after, before);
  EXPECT_EQ(after, document->VersionID());
}

TEST_F(RevertNodeTest, ADocumentCheckedInThreeTimesRevertsToItsFirstVersion) {
  TDataRecord* document = FirstVersion({{"a.txt", "one"}, {"b.txt", "bee"}});
  NextVersion("second", [&](TDocumentFiles& files) {
    Write(files.GetByName("a.txt", false), "two");
    files.GetByName("b.txt", false)->Delete();
    const std::string source = fRoot.Path() + "/source-c";
    std::ofstream(source, std::ios::binary) << "sea";
    files.Add("c.txt", source);
  });
  NextVersion("third", [](TDocumentFiles& files) { Write(files.GetByName("a.txt", false), "three"); });
  std::string before;
  ASSERT_EQ(ReadBack(before), (std::map<std::string, std::string>{{"a.txt", "three"}, {"c.txt", "sea"}}));

  TDataRecordVersions* versions = document->Versions();
  ASSERT_NE(versions, nullptr);
  ASSERT_EQ(versions->Count(), 3);
  TDataRecordVersion* first = versions->GetVersion(0);
  for (int32_t i = 0; i < versions->Count(); ++i) {
    TDataRecordVersion* version = versions->GetVersion(i);
    if (std::make_pair(version->VersionMajor(), version->VersionMinor()) <
        std::make_pair(first->VersionMajor(), first->VersionMinor()))
      first = version;
  }
  EXPECT_EQ(first->GetVersionComment(), "first");
  first->RevertToThisVersion();
  EXPECT_FALSE(document->IsCheckedOut());

  std::string after;
  EXPECT_EQ(ReadBack(after), (std::map<std::string, std::string>{{"a.txt", "one"}, {"b.txt", "bee"}}));
  EXPECT_NE(after, before);
  EXPECT_EQ(document->Versions()->Count(), 4);
}

TEST_F(RevertNodeTest, APlainUserListsTheVersionsOfADocumentOverTheNodesOwnVersionClass) {
  TDataRecord* document = FirstVersion({{"a.txt", "one"}});
  NextVersion("second", [](TDocumentFiles& files) { Write(files.GetByName("a.txt", false), "two"); });
  NextVersion("third", [](TDocumentFiles& files) { Write(files.GetByName("a.txt", false), "three"); });
  const std::string name = Unique("ks-version-reader");
  const std::string id = AddUser(*fSession, name, "reader secret");
  LetRead({fClassName}, {{id, name}});

  TSession& plain = LogIn(name, "reader secret");
  // The seed's class, which no one here added.
  TRef<IDataClass> versionClass = ClassNamed(plain, "SYS$VERSION");
  ASSERT_TRUE(versionClass);
  EXPECT_EQ(versionClass->GetID(), "0000000000000000000000000000001A");
  EXPECT_EQ(versionClass->GetJSName(), "DocumentVersion");
  auto record = plain.Get<TDataRecord>(ClassNamed(plain, fClassName), false, document->GetID(), nullptr);
  ASSERT_TRUE(record.get());
  TDataRecordVersions* versions = record->Versions();
  ASSERT_NE(versions, nullptr);
  EXPECT_EQ(versions->GetDataClass().get(), versionClass.get());
  // Newest first, as the node answers them, each with its check-in's comment and a completion date.
  std::vector<std::string> comments;
  std::vector<std::pair<int32_t, int32_t>> numbers;
  for (int32_t i = 0; i < versions->Count(); ++i) {
    TDataRecordVersion* version = versions->GetVersion(i);
    comments.push_back(version->GetVersionComment());
    numbers.emplace_back(version->VersionMajor(), version->VersionMinor());
    EXPECT_GT(version->GetVersionCompletitionDate(), TDateTime(0)) << comments.back();
  }
  EXPECT_EQ(comments, (std::vector<std::string>{"third", "second", "first"}));
  ASSERT_EQ(numbers.size(), 3u);
  EXPECT_GT(numbers[0], numbers[1]);
  EXPECT_GT(numbers[1], numbers[2]);
  EXPECT_EQ(versions->GetVersion(0)->VersionID(), record->VersionID());
  EXPECT_EQ(versions->GetVersion(2)->VersionID(), fDocument->Versions()->GetVersion(2)->VersionID());
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_revert"); }
