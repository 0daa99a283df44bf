// Client.DocumentFile.test.cpp - one document file against the file-serving fake: confinement of
// hostile names, retrieval (what stays, what is fetched, decryption and unpacking, the hash check),
// failures that must leave the former copy as it was, the change state, renames and replacement,
// and the mode of a certificate's private key.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "DataClassTestSupport.h"
#include "DocumentFilesTestSupport.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

//! Everything below a folder with its bytes, to see that nothing outside a root changed.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); ++it) {
    const std::string path = it->path().string();
    entries[path] = it->is_regular_file() ? Bytes(path) : std::string("<dir>");
  }
  return entries;
}

class DocumentFileTest : public DocumentFilesTest {};

// ---------------------------------------------------------------------------------------------
// Confinement

TEST_F(DocumentFileTest, HostileNamesAreRefusedMarkedAndWriteNothing) {
  struct TCase {
    std::string Name;
    bool Refused;
    std::string Copy;  // the working copy below the document folder when accepted
  };
  const std::vector<TCase> cases = {
      {"../../x", true, ""},
      {"docs/../../x", true, ""},
      {"/abs/x", true, ""},
      {"..", true, ""},
      {".", true, ""},
      {"", true, ""},
      {"a/./b", true, ""},
      {std::string(4000, 'n'), true, ""},
      {std::string("a\0b", 3), false, "a_b"},
      {"a:b?.txt", false, "a_b_.txt"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("name of " + std::to_string(c.Name.size()) + " bytes: " + c.Name.substr(0, 20));
    TDataRecord* document = Document(TState::CheckedOutByMe, "Doc" + std::to_string(fDocuments.size()));
    fFiles->Stored["A1"] = "outside?";
    TDocumentFiles* files = Open(document, {{c.Name, "A1"}});
    ASSERT_EQ(files->Count(), 1);
    TDocumentFile* file = files->GetFile(0);
    const std::string parent = fs::path(document->FilesCacheDir()).parent_path().parent_path().string();
    const auto before = Snapshot(fs::path(parent).parent_path().string());
    if (c.Refused) {
      EXPECT_THROW(file->Retrieve(), EClientError);
      EXPECT_TRUE(file->GetFlags().Contains(ffNonRetrievable));
      EXPECT_EQ(Snapshot(fs::path(parent).parent_path().string()), before);
      EXPECT_EQ(file->GetName(), c.Name);
    } else {
      file->Retrieve();
      EXPECT_EQ(file->Path(), document->FilesCacheDir() + c.Copy);
      EXPECT_EQ(Bytes(file->Path()), "outside?");
      EXPECT_EQ(file->GetName(), c.Name);
    }
  }
}

TEST_F(DocumentFileTest, AVersionWhoseIdIsNoIdentifierIsRefused) {
  TDataRecord* document = Document(TState::CheckedOutByMe);
  TDocumentFiles* files = Open(document, {{"a.txt", "A1"}});
  fFiles->Stored["A1"] = "v";
  fFiles->VersionSets.push_back(FileSet({{"a.txt", "A1", 0, "", "../../../etc"}}));
  TDocumentFiles* versions = files->GetFile(0)->Versions();
  ASSERT_NE(versions, nullptr);
  ASSERT_EQ(versions->Count(), 1);
  const auto before = Snapshot(fRoot.Path());
  EXPECT_THROW(versions->GetFile(0)->Retrieve(), EClientError);
  EXPECT_TRUE(versions->GetFile(0)->GetFlags().Contains(ffNonRetrievable));
  EXPECT_EQ(Snapshot(fRoot.Path()), before);
}

// ---------------------------------------------------------------------------------------------
// Retrieval

TEST_F(DocumentFileTest, RetrieveKeepsNewerOrEqualCopiesAndFetchesOlderOnes) {
  struct TCase {
    const char* Label;
    int64_t OffsetMs;  // the copy's time against "LWT"
    bool Fetched;
  };
  for (const TCase& c : {TCase{"newer", 5000, false}, TCase{"equal", 0, false}, TCase{"older", -5000, true}}) {
    SCOPED_TRACE(c.Label);
    TDataRecord* document = Document(TState::CheckedOutByMe, std::string("Doc ") + c.Label);
    fFiles->Stored["A1"] = "from the node";
    TDocumentFile* file = Open(document, {{"a.txt", "A1"}})->GetFile(0);
    WriteBytes(file->Path(), "local");
    SetFileMs(file->Path(), UnixMs(kLwt) + c.OffsetMs);
    fFiles->Retrieved.clear();
    file->Retrieve();
    EXPECT_EQ(Bytes(file->Path()), c.Fetched ? "from the node" : "local");
    EXPECT_EQ(fFiles->Retrieved.size(), c.Fetched ? 1u : 0u);
    EXPECT_EQ(FileMs(file->Path()), UnixMs(kLwt) + (c.Fetched ? 0 : c.OffsetMs));
  }
}

TEST_F(DocumentFileTest, RetrieveDecryptsUnpacksStampsAndSetsTheReadOnlyState) {
  const std::string plain = "plain bytes";
  struct TCase {
    const char* Label;
    TState State;
    int32_t Flag;
    std::string Stored;
    bool Link;
    bool ReadOnly;
  };
  const std::vector<TCase> cases = {
      {"plain, checked out", TState::CheckedOutByMe, 0, plain, false, false},
      {"plain, checked in", TState::CheckedIn, 0, plain, false, true},
      {"plain, another's check-out", TState::CheckedOutByOther, 0, plain, false, true},
      {"encrypted", TState::CheckedOutByMe, 4, Encrypted(plain), false, false},
      {"compressed", TState::CheckedOutByMe, 2, Zip({{"inner.txt", plain}}), false, false},
      {"encrypted and compressed", TState::CheckedOutByMe, 6, Encrypted(Zip({{"x", plain}})), false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    TDataRecord* document = Document(c.State, c.Label);
    fFiles->Stored["A1"] = c.Stored;
    TFileRow row{"sub/a.txt", "A1", c.Flag};
    if (c.Link) {
      // A link reads through the linked class, which the session's class list gives.
      row.LinkC = "ORDERS";
      row.LinkD = "D0000000000000000000000000000009";
    }
    TDocumentFiles* files = Open(document, {row});
    TDocumentFile* file = files->GetByName("sub/a.txt", true);
    ASSERT_NE(file, nullptr);
    file->Retrieve();
    EXPECT_EQ(Bytes(file->Path()), plain);
    EXPECT_EQ(FileMs(file->Path()), UnixMs(kLwt));
    EXPECT_EQ(Mode(file->Path()), c.ReadOnly ? 0444u : 0644u);
    EXPECT_EQ(file->PathIsReadOnly(), c.ReadOnly);
    EXPECT_FALSE(file->IsModifiedLocally());
    EXPECT_EQ(Tree(document->FilesCacheDir() + TDocumentFile::kWorkFolder), std::vector<std::string>{});
  }
}

TEST_F(DocumentFileTest, ALinkReadsThroughItsClassAndItsCopyIsAlwaysReadOnly) {
  TRef<TTestClasses> classes = MakeRef<TTestClasses>();
  classes->List.push_back(TRef<IDataClass>(fClass.get()));
  fSession->SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(classes.get()));
  TDataRecord* document = Document(TState::CheckedOutByMe);
  fFiles->Stored["A1"] = "linked";
  TDocumentFile* link =
      Open(document, {{"l.txt", "A1", 0, "", "", "ORDERS", "D0000000000000000000000000000009"}})->GetFile(0);
  ASSERT_TRUE(link->IsLink());
  link->Retrieve();
  EXPECT_EQ(Bytes(link->Path()), "linked");
  EXPECT_TRUE(link->PathIsReadOnly());
  EXPECT_THROW(link->SetName("other.txt"), EClientError);
  EXPECT_THROW(link->ReplaceFile(link->Path()), EClientError);
  fSession->SetCached(TSessionCache::DataClasses, {});
}

TEST_F(DocumentFileTest, ATwoMemberZipUnpacksIntoAFolderAtTheEntrysPath) {
  TDataRecord* document = Document(TState::CheckedOutByMe);
  fFiles->Stored["A1"] = Zip({{"one.txt", "1"}, {"deep/two.txt", "2"}});
  TDocumentFile* file = Open(document, {{"pack.bin", "A1", 2}})->GetFile(0);
  WriteBytes(file->Path(), "an older single file");
  SetFileMs(file->Path(), UnixMs(kLwt) - 1000);
  file->Retrieve();
  ASSERT_TRUE(file->PathIsFolder());
  EXPECT_EQ(Bytes(file->Path() + "/one.txt"), "1");
  EXPECT_EQ(Bytes(file->Path() + "/deep/two.txt"), "2");
  EXPECT_EQ(FileMs(file->Path()), UnixMs(kLwt));
}

TEST_F(DocumentFileTest, AnArchiveUnpacksIntoAFolderOnlyWhenItsCommentOrItsMembersSaySo) {
  // Archives as they may be stored: with the comment a working-copy folder's archive carries now,
  // and without it, as a compressed file's (one member, a file name) or an older folder's.
  const auto archive = [this](const std::vector<std::pair<std::string, std::string>>& members,
                              const std::string& comment) {
    const std::string path = fRoot.Path() + "/stored.zip";
    {
      TZipFile zip;
      zip.Open(path, TZipMode::zmWrite);
      for (const auto& [name, bytes] : members) zip.AddBytes(bytes, name);
      zip.SetComment(comment);
    }
    std::string bytes = Bytes(path);
    fs::remove(path);
    return bytes;
  };
  const std::string mark = TDocumentFile::kFolderArchiveComment;
  struct TCase {
    const char* Label;
    std::string Stored;
    std::map<std::string, std::string> Folder;  // the folder's files; empty for a file
    bool IsFolder;
  };
  const std::vector<TCase> cases = {
      {"one member, marked", archive({{"only.txt", "1"}}, mark), {{"only.txt", "1"}}, true},
      {"no member, marked", archive({}, mark), {}, true},
      {"one member below a folder", archive({{"deep/two.txt", "2"}}, ""), {{"deep/two.txt", "2"}}, true},
      {"one member named otherwise", archive({{"other.txt", "plain"}}, ""), {}, false},
      {"one member, another comment", archive({{"a.txt", "plain"}}, "made elsewhere"), {}, false},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    TDataRecord* document = Document(TState::CheckedOutByMe, "Doc " + std::to_string(++n));
    const std::string id = "A" + std::to_string(n);
    fFiles->Stored[id] = c.Stored;
    TDocumentFile* file = Open(document, {{"pack.txt", id, 2}})->GetFile(0);
    ASSERT_NO_THROW(file->Retrieve());
    EXPECT_EQ(file->PathIsFolder(), c.IsFolder);
    EXPECT_FALSE(file->GetFlags().Contains(ffNonRetrievable));
    if (!c.IsFolder) {
      EXPECT_EQ(Bytes(file->Path()), "plain");
      continue;
    }
    EXPECT_EQ(FilesBelow(file->Path()), c.Folder);
  }
}

TEST_F(DocumentFileTest, AFileWithAnEmptyNameAlwaysUnpacksIntoItsDocumentsFolder) {
  // A module application's one file: its copy is the document's folder itself, whatever the
  // archive holds and without the folder's comment; an older copy is replaced whole.
  struct TCase {
    const char* Label;
    int32_t Flag;
    std::string Stored;
    std::map<std::string, std::string> Folder;
  };
  const std::vector<TCase> cases = {
      {"one member named by a file name", 2, Zip({{"index.js", "module"}}), {{"index.js", "module"}}},
      {"no member", 2, Zip({}), {}},
      {"two members", 2, Zip({{"a.js", "a"}, {"lib/b.js", "b"}}), {{"a.js", "a"}, {"lib/b.js", "b"}}},
      {"encrypted, one member", 6, Encrypted(Zip({{"index.js", "sealed"}})), {{"index.js", "sealed"}}},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    TDataRecord* document = Document(TState::CheckedOutByMe, "Module " + std::to_string(++n));
    const std::string id = "M" + std::to_string(n);
    fFiles->Stored[id] = c.Stored;
    TDocumentFile* file = Open(document, {{"", id, c.Flag}})->GetFile(0);
    const std::string folder = document->FilesCacheDir();
    ASSERT_EQ(file->Path() + "/", folder);
    WriteBytes(folder + "stale.js", "from an older version");
    SetFileMs(folder, UnixMs(kLwt) - 1000);
    ASSERT_NO_THROW(file->Retrieve());
    EXPECT_FALSE(file->GetFlags().Contains(ffNonRetrievable));
    ASSERT_TRUE(file->PathIsFolder());
    EXPECT_EQ(FilesBelow(file->Path()), c.Folder);
    EXPECT_FALSE(fs::exists(file->Path() + "/" + TDocumentFile::kWorkFolder)) << "the work lies beside the folder";
    EXPECT_EQ(FileMs(file->Path()), UnixMs(kLwt));
    EXPECT_FALSE(file->IsModifiedLocally());
    EXPECT_EQ(Tree(fs::path(file->Path()).parent_path().string() + "/" + TDocumentFile::kWorkFolder),
              std::vector<std::string>{});
  }

  // Stored uncompressed, it cannot become a folder: refused before anything travels.
  TDataRecord* document = Document(TState::CheckedOutByMe, "Module plain");
  fFiles->Stored["P1"] = "a plain file";
  TDocumentFile* file = Open(document, {{"", "P1", 0}})->GetFile(0);
  WriteBytes(document->FilesCacheDir() + "kept.js", "kept");
  SetFileMs(file->Path(), UnixMs(kLwt) - 1000);
  fFiles->Retrieved.clear();
  EXPECT_THROW(file->Retrieve(), EClientError);
  EXPECT_TRUE(file->GetFlags().Contains(ffNonRetrievable));
  EXPECT_TRUE(fFiles->Retrieved.empty());
  EXPECT_EQ(FilesBelow(file->Path()), (std::map<std::string, std::string>{{"kept.js", "kept"}}));
}

TEST_F(DocumentFileTest, FolderEntriesOnlyMakeTheirFolderAndEmptyArchiveIdsFetchNothing) {
  TDataRecord* document = Document(TState::CheckedOutByMe);
  fFiles->Stored["A2"] = "child";
  TDocumentFiles* files = Open(document, {{"docs", "", 1}, {"docs/b.txt", "A2"}, {"empty.txt", ""}});
  TDocumentFile* folder = files->GetByName("docs", false);
  ASSERT_NE(folder, nullptr);
  folder->Retrieve();
  EXPECT_TRUE(folder->PathIsFolder());
  EXPECT_FALSE(fs::exists(folder->Path() + "/b.txt"));
  TDocumentFile* empty = files->GetByName("empty.txt", false);
  empty->Retrieve();
  EXPECT_FALSE(empty->PathExists());
  EXPECT_TRUE(fFiles->Retrieved.empty());
  EXPECT_FALSE(empty->GetFlags().Contains(ffNonRetrievable));
}

TEST_F(DocumentFileTest, AFailedFetchLeavesTheOlderCopyAsItWasAndNoWorkBehind) {
  struct TCase {
    const char* Label;
    int32_t Flag;
    std::string Stored;
    bool Drop;
    std::string Hash;
  };
  const std::string content = "new content";
  const std::vector<TCase> cases = {
      {"connection dropped half-way", 0, content, true, ""},
      {"hash mismatch", 0, content, false, std::string(64, 'A')},
      {"wrong file key", 4,
       Encrypt(content, static_cast<int64_t>(content.size()), std::string(32, 'q'), std::string(16, 'v')), false, ""},
      {"damaged zip", 2, "PK\x03\x04 this is no archive", false, ""},
      {"zip member leaving its folder", 2, Zip({{"ok.txt", "1"}, {"../../evil.txt", "2"}}), false, ""},
  };
  fClass->FileIntegrity = true;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    TDataRecord* document = Document(TState::CheckedOutByMe, c.Label);
    fFiles->Stored["A1"] = c.Stored;
    fFiles->DropHalfWay = c.Drop;
    TFileRow row{"a.txt", "A1", c.Flag, c.Hash.empty() ? GetHashString(c.Stored) : c.Hash};
    TDocumentFile* file = Open(document, {row})->GetFile(0);
    WriteBytes(file->Path(), "older copy");
    SetFileMs(file->Path(), UnixMs(kLwt) - 60000);
    const auto before = Snapshot(fRoot.Path());
    EXPECT_ANY_THROW(file->Retrieve());
    EXPECT_TRUE(file->GetFlags().Contains(ffNonRetrievable));
    EXPECT_EQ(Bytes(file->Path()), "older copy");
    EXPECT_EQ(FileMs(file->Path()), UnixMs(kLwt) - 60000);
    auto after = Snapshot(fRoot.Path());
    after.erase(document->FilesCacheDir() + TDocumentFile::kWorkFolder);
    EXPECT_EQ(after, before);
    EXPECT_EQ(Tree(document->FilesCacheDir() + TDocumentFile::kWorkFolder), std::vector<std::string>{});
    fFiles->DropHalfWay = false;
  }
}

TEST_F(DocumentFileTest, AClientKilledMidTransferLeavesTheOlderCopyAndTheNextRunClearsItsWork) {
  TDataRecord* document = Document(TState::CheckedOutByMe);
  fFiles->Stored["A1"] = std::string(1 << 20, 'n');
  TDocumentFile* file = Open(document, {{"a.txt", "A1"}})->GetFile(0);
  WriteBytes(file->Path(), "older copy");
  SetFileMs(file->Path(), UnixMs(kLwt) - 60000);
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  fFiles->BlockFd = pipe[1];
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      file->Retrieve();
    } catch (...) {
    }
    ::_exit(0);
  }
  char mark = 0;
  ASSERT_EQ(::read(pipe[0], &mark, 1), 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipe[0]);
  ::close(pipe[1]);
  fFiles->BlockFd = -1;
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(Bytes(file->Path()), "older copy");
  EXPECT_EQ(FileMs(file->Path()), UnixMs(kLwt) - 60000);
  const std::string work = document->FilesCacheDir() + TDocumentFile::kWorkFolder;
  EXPECT_FALSE(Tree(work).empty()) << "the killed run left its download";
  // The next run's first retrieval below the root removes the killed run's work and fetches anew.
  file->Retrieve();
  EXPECT_EQ(Bytes(file->Path()), fFiles->Stored["A1"]);
  EXPECT_EQ(Tree(work), std::vector<std::string>{});
}

TEST_F(DocumentFileTest, AHashMismatchIsAWarningNamingThePathOnASecondLine) {
  fClass->FileIntegrity = true;
  TDataRecord* document = Document(TState::CheckedOutByMe);
  fFiles->Stored["A1"] = "bytes";
  TDocumentFile* file = Open(document, {{"a.txt", "A1", 0, GetHashString(std::string("other"))}})->GetFile(0);
  try {
    file->Retrieve();
    FAIL() << "no error";
  } catch (const EClientError& e) {
    EXPECT_NE(std::string(e.what()).find("Retrieved file hash does not match!\r\n" + file->Path()), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(file->PathExists());
}

TEST_F(DocumentFileTest, WorkOfAProcessThatIsGoneIsRemoved) {
  const std::string root = fRoot.Path() + "/root";
  const std::string work = root + "/" + TDocumentFile::kWorkFolder;
  WriteBytes(work + "/999999999-abc.raw", "left by a killed process");
  WriteBytes(work + "/" + std::to_string(::getpid()) + "-def.raw", "this process's own");
  TDocumentFile::RemoveStaleWork(root);
  EXPECT_EQ(Tree(work), std::vector<std::string>{std::to_string(::getpid()) + "-def.raw"});
}

// ---------------------------------------------------------------------------------------------
// Versions

TEST_F(DocumentFileTest, VersionsLieSideBySideBelowTheTemporaryFolder) {
  TDataRecord* document = Document(TState::CheckedOutByMe);
  TDocumentFiles* files = Open(document, {{"a.txt", "A0"}});
  const std::string id = "0123456789abcdef0123456789ABCDEF";
  fFiles->Stored["A10"] = "one oh";
  fFiles->Stored["A11"] = "one one";
  fFiles->VersionSets.push_back(
      FileSet({{"a.txt", "A10", 0, "", id, "", "", 1, 0}, {"a.txt", "A11", 0, "", id, "", "", 1, 1}}));
  TDocumentFiles* versions = files->GetFile(0)->Versions();
  ASSERT_NE(versions, nullptr);
  ASSERT_EQ(versions->Count(), 2);
  for (int32_t i = 0; i < 2; ++i) versions->GetFile(i)->Retrieve();
  const std::string base = Environment().TemporaryDir() + id + "/";
  EXPECT_EQ(versions->GetFile(0)->Path(), base + "VER1.0/a.txt");
  EXPECT_EQ(Bytes(base + "VER1.0/a.txt"), "one oh");
  EXPECT_EQ(Bytes(base + "VER1.1/a.txt"), "one one");
  EXPECT_TRUE(versions->GetFile(1)->PathIsReadOnly());
  EXPECT_THROW(versions->Add("new.txt"), EClientError);
}

TEST_F(DocumentFileTest, VersionsWithoutFileAccessCreateNothing) {
  TDataRecord* document = Document(TState::CheckedOutByMe);
  TDocumentFile* file = Open(document, {{"a.txt", "A0"}})->GetFile(0);
  fClass->Granted = TRights("w,fc");
  EXPECT_EQ(file->Versions(), nullptr);
  EXPECT_FALSE(file->HasVersions());
  EXPECT_TRUE(fFiles->VersionReads.empty());
}

// ---------------------------------------------------------------------------------------------
// Change state

TEST_F(DocumentFileTest, LocalChangesCountOnlyForWritableNewerCopiesOfFiles) {
  TDataRecord* document = Document(TState::CheckedOutByMe);
  fFiles->Stored["A1"] = "x";
  TDocumentFiles* files = Open(document, {{"a.txt", "A1"}, {"docs", "", 1}});
  TDocumentFile* file = files->GetByName("a.txt", false);
  TDocumentFile* folder = files->GetByName("docs", false);
  file->Retrieve();
  folder->Retrieve();
  EXPECT_FALSE(file->IsModifiedLocally());
  SetFileMs(file->Path(), UnixMs(kLwt) + 1000);
  EXPECT_TRUE(file->IsModifiedLocally());
  EXPECT_TRUE(file->IsModified());
  file->PathIsReadOnly(true);
  EXPECT_FALSE(file->IsModifiedLocally());
  SetFileMs(folder->Path(), UnixMs(kLwt) + 1000);
  EXPECT_FALSE(folder->IsModifiedLocally());
}

TEST_F(DocumentFileTest, SetChangedActsOnlyForADocumentCheckedOutByMe) {
  for (TState state : {TState::CheckedIn, TState::CheckedOutByMe}) {
    const bool mine = state == TState::CheckedOutByMe;
    SCOPED_TRACE(mine ? "checked out" : "checked in");
    TDataRecord* document = Document(state, mine ? "mine" : "theirs");
    fFiles->Stored["A1"] = "x";
    TDocumentFile* file = Open(document, {{"a.txt", "A1"}})->GetFile(0);
    file->Retrieve();
    file->SetChanged(true);
    EXPECT_EQ(file->PathIsReadOnly(), !mine);
    EXPECT_EQ(FileMs(file->Path()) > UnixMs(kLwt), mine);
    EXPECT_EQ(file->IsModifiedLocally(), mine);
    file->SetChanged(false);
    EXPECT_EQ(FileMs(file->Path()), UnixMs(kLwt));
  }
}

TEST_F(DocumentFileTest, AReplacedContentCountsAsChangedSoThatItTravels) {
  TDataRecord* document = Document(TState::CheckedOutByMe);
  fFiles->Stored["A1"] = "old";
  TDocumentFile* file = Open(document, {{"a.txt", "A1"}})->GetFile(0);
  file->Retrieve();
  const std::string source = fRoot.Path() + "/replacement.txt";
  WriteBytes(source, "new");
  file->ReplaceFile(source);
  EXPECT_EQ(Bytes(file->Path()), "new");
  EXPECT_GT(FileMs(file->Path()), UnixMs(kLwt));
  EXPECT_TRUE(file->IsModifiedLocally());
  EXPECT_TRUE(file->IsChanged());

  TDataRecord* checkedIn = Document(TState::CheckedIn, "in");
  TDocumentFile* other = Open(checkedIn, {{"a.txt", "A1"}})->GetFile(0);
  EXPECT_THROW(other->ReplaceFile(source), EClientError);
}

// ---------------------------------------------------------------------------------------------
// Names

TEST_F(DocumentFileTest, RenamingAFolderMovesItsChildrenAndTheirCopies) {
  TDataRecord* document = Document(TState::CheckedOutByMe);
  fFiles->Stored["A1"] = "b";
  TDocumentFiles* files =
      Open(document, {{"docs", "", 1}, {"docs/b.txt", "A1"}, {"docs/sub", "", 1}, {"docs/sub/c.txt", "A1"}});
  TDocumentFile* docs = files->GetByName("docs", false);
  files->GetByName("docs/b.txt", true)->Retrieve();
  docs->SetName("papers");
  EXPECT_NE(files->GetByName("papers/b.txt", true), nullptr);
  EXPECT_NE(files->GetByName("papers/sub/c.txt", true), nullptr);
  EXPECT_EQ(Bytes(document->FilesCacheDir() + "papers/b.txt"), "b");
  EXPECT_FALSE(fs::exists(document->FilesCacheDir() + "docs/b.txt"));
  docs->SetName("archive.old");
  EXPECT_NE(files->GetByName("archive/b.txt", true), nullptr);
  EXPECT_NE(files->GetByName("archive/sub/c.txt", true), nullptr);
}

TEST_F(DocumentFileTest, ACaseOnlyRenameMovesTheCopy) {
  TDataRecord* document = Document(TState::CheckedOutByMe);
  fFiles->Stored["A1"] = "x";
  TDocumentFile* file = Open(document, {{"a.txt", "A1"}})->GetFile(0);
  file->Retrieve();
  file->SetName("A.txt");
  EXPECT_EQ(Bytes(document->FilesCacheDir() + "A.txt"), "x");
  EXPECT_FALSE(fs::exists(document->FilesCacheDir() + "a.txt"));
}

TEST_F(DocumentFileTest, RenamesThatWouldLeaveTheDocumentAreRefusedBeforeAnythingChanges) {
  TDataRecord* document = Document(TState::CheckedOutByMe);
  fFiles->Stored["A1"] = "x";
  TDocumentFile* file = Open(document, {{"a.txt", "A1"}})->GetFile(0);
  file->Retrieve();
  for (const char* name : {"../../x", "/abs/x", "a/../../b"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(file->SetName(name), EClientError);
    EXPECT_EQ(file->GetName(), "a.txt");
    EXPECT_EQ(Bytes(file->Path()), "x");
  }
}

// ---------------------------------------------------------------------------------------------
// Hand-overs and refusals

TEST_F(DocumentFileTest, SignAndConvertRefuseWithoutSignerOrConverter) {
  TDataRecord* document = Document(TState::CheckedOutByMe);
  fFiles->Stored["A1"] = "x";
  TDocumentFiles* files =
      Open(document, {{"a.pdf", "A1"}, {"l.pdf", "A1", 0, "", "", "ORDERS", "D0000000000000000000000000000009"}});
  auto message = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  TDocumentFile* file = files->GetByName("a.pdf", false);
  // The session's classes hold no application class, so there are no signers and no converters.
  TRef<TTestClasses> classes = MakeRef<TTestClasses>();
  classes->List.push_back(TRef<IDataClass>(fClass));
  fSession->SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(classes.get()));
  EXPECT_NE(message([&] { file->Sign(nullptr, nullptr, nullptr); }).find("Signing module .pdf does not exist"),
            std::string::npos);
  EXPECT_FALSE(file->CanSign());
  EXPECT_NE(message([&] {
              files->GetByName("l.pdf", false)->Sign(nullptr, nullptr, nullptr);
            }).find("Cannot sign link to a file!"),
            std::string::npos);
  EXPECT_NE(message([&] { file->Convert("docx", fRoot.Path() + "/out.docx", nullptr, nullptr); })
                .find("No matching converter found to convert pdf to docx."),
            std::string::npos);
  EXPECT_FALSE(file->CanConvert("docx"));
  bool done = false;
  file->Convert(
      ".PDF", fRoot.Path() + "/copy.pdf", [&] { done = true; }, nullptr);
  EXPECT_TRUE(done);
  EXPECT_EQ(Bytes(fRoot.Path() + "/copy.pdf"), "x");
  EXPECT_NE(message([&] { file->SetIsFolder(true), file->SetIsCompressed(true); }).find("Cannot compress a Folder!"),
            std::string::npos);
}

TEST_F(DocumentFileTest, ACertificatesKeyIsTheUsersAloneWhateverItsStateOrPath) {
  // The records of the certificate class, with the rights of the document class.
  TRef<TFakeDataClass> certificates = MakeClass("SYS$CERT", "Certificate", true);
  certificates->Flags = fClass->Flags;
  certificates->Granted = fClass->Granted;
  fClass = certificates;
  fFiles->Stored["K1"] = "-----BEGIN PRIVATE KEY-----";
  fFiles->Stored["K2"] = Encrypted("-----BEGIN PRIVATE KEY-----");
  const std::string source = fRoot.Path() + "/newkey";  // no extension: the entry keeps its name
  WriteBytes(source, "-----BEGIN PRIVATE KEY----- (new)");
  struct TCase {
    const char* Label;
    TState State;
    std::string ArchID;
    int32_t Flag;
    std::function<void(TDocumentFile&)> Then;  // after the retrieval
  };
  const std::vector<TCase> cases = {
      {"retrieved, checked in", TState::CheckedIn, "K1", 0, nullptr},
      {"retrieved, checked out", TState::CheckedOutByMe, "K1", 0, nullptr},
      {"decrypted", TState::CheckedIn, "K2", 4, nullptr},
      {"made read-only", TState::CheckedOutByMe, "K1", 0, [](TDocumentFile& f) { f.PathIsReadOnly(true); }},
      {"marked changed", TState::CheckedOutByMe, "K1", 0, [](TDocumentFile& f) { f.SetChanged(true); }},
      {"replaced", TState::CheckedOutByMe, "K1", 0, [&](TDocumentFile& f) { f.ReplaceFile(source); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    TDataRecord* document = Document(c.State, c.Label);
    TDocumentFiles* files = Open(document, {{"key", c.ArchID, c.Flag}, {"cert", "K1"}});
    TDocumentFile* key = files->GetByName("key", false);
    ASSERT_TRUE(key->IsPrivateKey());
    key->PathDelete();
    key->Retrieve();
    if (c.Then) c.Then(*key);
    EXPECT_EQ(Mode(key->Path()), 0600u);
    // The certificate beside it follows the document's state as every file does.
    TDocumentFile* cert = files->GetByName("cert", false);
    EXPECT_FALSE(cert->IsPrivateKey());
    cert->PathDelete();
    cert->Retrieve();
    EXPECT_EQ(Mode(cert->Path()), c.State == TState::CheckedIn ? 0444u : 0644u);
  }

  // A key added to a certificate being made, and the exported copy of a key.
  TDataRecord* made = Document(TState::New, "made");
  TDocumentFile* added = made->Files()->Add("key", source);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(Mode(added->Path()), 0600u);
  TDataRecord* exported = Document(TState::CheckedIn, "exported");
  Open(exported, {{"key", "K1"}});
  const std::string out = fRoot.Path() + "/export";
  exported->Files()->ExportData(out);
  EXPECT_EQ(Mode(out + "/files/key"), 0600u);

  // A file named key of another class is no private key.
  fClass = MakeClass("ORDERS", "Orders", true);
  fClass->Flags = certificates->Flags;
  fClass->Granted = certificates->Granted;
  TDocumentFile* plain = Open(Document(TState::CheckedIn, "plain"), {{"key", "K1"}})->GetFile(0);
  EXPECT_FALSE(plain->IsPrivateKey());
  plain->PathDelete();
  plain->Retrieve();
  EXPECT_EQ(Mode(plain->Path()), 0444u);
}

TEST_F(DocumentFileTest, AnOwnerlessEntryHasValuesButNoWorkingCopy) {
  TRef<TDocumentFiles> list = MakeRef<TDocumentFiles>(fSession.get(), nullptr, nullptr);
  TRef<TDocumentFile> file = MakeRef<TDocumentFile>(fSession.get(), list.get(), nullptr, nullptr);
  Put(file, "NAME", Variant(std::string("docs/a.TXT")));
  EXPECT_EQ(file->GetShortName(), "a.TXT");
  EXPECT_EQ(file->GetExt(), ".txt");
  EXPECT_EQ(file->VersionMajor(), 0);
  EXPECT_THROW(file->Path(), EClientError);
  EXPECT_FALSE(file->IsModifiedLocally());
}

}  // namespace
}  // namespace kestrova::test
