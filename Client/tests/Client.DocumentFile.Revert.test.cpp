// Client.DocumentFile.Revert.test.cpp - reverting a document's files to a version against the
// file-serving fake: the refusals, the check-out made for the revert and its check-in, working
// copies kept or fetched again, deleted entries and folders re-created with their identifiers,
// children the version lacks deleted on the node, a record version's whole list, and a failure
// after the revert's own check-out that leaves the document as it was.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "Client.DataRecord.Versions.h"
#include "Common.FileTransfer.h"
#include "DataClassTestSupport.h"
#include "DocumentFilesTestSupport.h"

namespace kestrova::test {
namespace {

using A = TFakeRecordingSession;

//! The file-serving fake that keeps each document edit's items as "action name id" texts (a
//! delete carries no name).
class TRevertSession : public TFileServingSession {
public:
  // One inner list for each DocumentEdit, in the order of the calls. An edit without a transfer
  // leaves an empty list, so the outer size still equals the number of edits.
  std::vector<std::vector<std::string>> Edits;
  //! The class and version identifier of each file list read.
  std::vector<std::string> ListReads;
  // Notes the class and version, then lets the base fake answer, so the recording does not change
  // which rows a test receives.
  TRef<IData> FilesRead(const TRef<ITransaction>& t, const TRef<IDataClass>& c, const TRef<IStorage>& s,
                        const std::string& versionID) override {
    ListReads.push_back((c ? c->GetName() : std::string("nil")) + " " + versionID);
    return TFileServingSession::FilesRead(t, c, s, versionID);
  }
  void DocumentEdit(const TRef<ITransaction>& t, const TRef<IDataClass>& c, const std::string& id,
                    const std::string& version, const TRef<IParameters>& params, const TRef<IFileTransfer>& transfer,
                    bool checkIn, bool unlock, const TRef<ILogAttributes>& log) override {
    std::vector<std::string> items;
    // The transfer may be null, which the loop condition checks before it reads Count.
    for (int32_t i = 0; transfer && i < transfer->Count(); ++i) {
      const TFileTransferItem& item = *transfer->Get(i);
      // An update gives "update a.txt F...1", a delete without a name "delete F...5"; the space
      // after the name is added only when there is a name.
      items.push_back(item.fAction + " " + (item.fFileName.empty() ? "" : item.fFileName + " ") + item.fFileID);
    }
    // Recorded before the base call, which throws when a failure is set for DocumentEdit;
    // otherwise a refused edit would leave no trace.
    Edits.push_back(items);
    TFileServingSession::DocumentEdit(t, c, id, version, params, transfer, checkIn, unlock, log);
  }
};

// Fixed identifiers let a test tell an entry that kept its identity from a new one that merely has
// the same name.
const std::string kF1 = "F0000000000000000000000000000001", kF2 = "F0000000000000000000000000000002",
                  kF3 = "F0000000000000000000000000000003", kF4 = "F0000000000000000000000000000004",
                  kF5 = "F0000000000000000000000000000005";
constexpr int32_t kFolder = 1;  // ffFolder

class RevertTest : public DocumentFilesTest {
protected:
  void SetUp() override {
    DocumentFilesTest::SetUp();
    // Replaces the fake made by the base fixture. The new one takes over the system name, info and
    // grantee, and the three base members must point to this one object; otherwise the inherited
    // helpers would prepare or inspect a different fake from the one in use. The swap is complete
    // before LogIn.
    fRevert = MakeRef<TRevertSession>();
    fRevert->SystemName = fFiles->SystemName;
    fRevert->Info = fFiles->Info;
    fRevert->LoggedGrantee = fFiles->LoggedGrantee;
    fFiles = fRevert;
    fReading = fRevert;
    fFake = fRevert;
    LogIn();
    fVersionClass = MakeClass("SYS$VERSION", "Versions", true);
    fVersionClass->Granted = TRights("r,w,fa");
    fVersionClass->Flags |= TFakeDataClass::kDocumentClass;
    fClasses = MakeRef<TTestClasses>();
    fClasses->List.push_back(TRef<IDataClass>(fVersionClass.get()));
    // Puts the class list straight into the session's cache, so that the versions class is found
    // there.
    fSession->SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(fClasses.get()));
  }
  void TearDown() override {
    // The references added by this fixture are released before the base fixture takes down what
    // they rely on.
    fClasses = nullptr;
    fVersionClass = nullptr;
    fRevert = nullptr;
    DocumentFilesTest::TearDown();
  }

  //! The document's operations on the node, in order.
  std::vector<std::string> Operations() const {
    // Only the four operations that change a document or its check-out count. File and list reads
    // are left out, so a test can compare the complete sequence.
    static const std::set<std::string> kinds = {"DocumentCheckOut", "DocumentEdit", "DocumentCheckIn",
                                                "DocumentUndoCheckOut"};
    std::vector<std::string> names;
    for (const auto& call : fRevert->Calls)
      if (kinds.count(call.Operation)) names.push_back(call.Operation);
    return names;
  }

  //! The first version of the file at index 0 of the document's list, read from these rows.
  TDocumentFile* FileVersion(TDocumentFiles* files, const std::string& name, const std::vector<TFileRow>& rows) {
    // The rows must be queued before Versions() is called, since that call reads them. The name
    // has to exist in the list, as the result of GetByName is used unchecked. An empty version
    // list gives null.
    fRevert->VersionSets.push_back(FileSet(rows));
    TDocumentFiles* versions = files->GetByName(name, true)->Versions();
    EXPECT_NE(versions, nullptr);
    return versions && versions->Count() > 0 ? versions->GetFile(0) : nullptr;
  }

  //! The document's record version "V0...A" (version 1.0), its files read from these rows.
  TDataRecordVersion* RecordVersion(TDataRecord* document, const std::vector<TFileRow>& rows,
                                    const std::string& versionID = "V000000000000000000000000000000A") {
    // One row is enough, because the caller wants only version 0. A test passes another versionID
    // to make this version count as the document's current one.
    TRef<IData> set = Set({"ID", "VER", "MAJOR", "MINOR"}, {{"R1", versionID, "1", "0"}});
    set->SetSource("MAIN");
    fRevert->DataSetsResult = {set};
    TDataRecordVersion* version = document->Versions()->GetVersion(0);
    // The file rows are queued and then read at once by the Files() call in the check below. That
    // read has to happen here: a test that queues further sets afterwards would otherwise have the
    // version take the wrong one.
    fRevert->FileSets.push_back(FileSet(rows));
    EXPECT_NE(version->Files(), nullptr);
    return version;
  }

  static EClientError ErrorOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const EClientError& e) {
      return e;
    }
    ADD_FAILURE() << "no EClientError";
    return EClientError("", "", -1, esError, "none raised");
  }

  // Gives "name identifier" for the entries of AllFiles, which also reaches into folders: a folder
  // docs with one file yields "docs F...1" and "docs/a.txt F...2".
  static std::vector<std::string> Names(TDocumentFiles* files) {
    std::vector<std::string> names;
    for (TDocumentFile* file : files->AllFiles()) names.push_back(file->GetName() + " " + file->GetID());
    return names;
  }

  TRef<TRevertSession> fRevert;
  TRef<TFakeDataClass> fVersionClass;
  TRef<TTestClasses> fClasses;
};

TEST_F(RevertTest, TheRevertIsRefusedOutsideVersionsAndForFinalizedForeignOrCurrentDocuments) {
  // VersionID is null except in the record-version case. It must not be passed on in the others,
  // because building a std::string from a null pointer is undefined.
  struct TCase {
    const char* Name;
    TState State;
    int32_t Status;
    bool RecordVersion;
    const char* VersionID;
    TErrorSeverity Severity;
    const char* Text;
  };
  const TCase cases[] = {
      {"a current entry", TState::CheckedIn, 0, false, nullptr, esError,
       "revertToVersion() can be called only on a Version object."},
      {"a finalized document", TState::CheckedIn, 8, false, nullptr, esWarning,
       "Cannot revert version on a finalized document."},
      {"checked out by another", TState::CheckedOutByOther, 1, false, nullptr, esWarning,
       "Cannot revert version on a document checked out by another user."},
      {"the current record version, another case", TState::CheckedIn, 0, true, "v0000000000000000000000000000001",
       esError, "Cannot revert to the last version."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDataRecord* document = Document(c.State);
    Put(document, "STATUS", Variant(c.Status));
    TDocumentFiles* files = Open(document, {{"a.txt", "A1"}});
    TDocumentFile* entry = files->GetFile(0);
    // Comparing through std::string compares the text and not the pointers. In the first case the
    // entry stays the current one, so the call is made on something that is not a version.
    if (std::string(c.Name) != "a current entry")
      entry = c.RecordVersion ? RecordVersion(document, {{"a.txt", "A0"}}, c.VersionID)->Files()->GetFile(0)
                              : FileVersion(files, "a.txt", {{"a.txt", "A0"}});
    ASSERT_NE(entry, nullptr);
    // Drops the calls made while preparing the case, so the check at the end sees only what the
    // revert sent.
    fRevert->Calls.clear();
    const EClientError e = ErrorOf([&] { entry->RevertToThisVersion(); });
    EXPECT_EQ(e.Description(), c.Text);
    EXPECT_EQ(e.Severity(), c.Severity);
    EXPECT_EQ(e.Method(), "RevertToVersion");
    // The refusal has to come before the check-out; a request sent earlier would leave the node
    // with a document checked out for nothing.
    EXPECT_EQ(Operations(), std::vector<std::string>{});
  }
}

TEST_F(RevertTest, AFreeDocumentIsCheckedOutSavedAndCheckedInOneCheckedOutByMeOnlySaved) {
  // The same revert from two starting states. Only the requests around the save may differ, not
  // the saved item or the resulting archive.
  for (const TState state : {TState::CheckedIn, TState::CheckedOutByMe}) {
    const bool free = state == TState::CheckedIn;
    SCOPED_TRACE(free ? "free" : "checked out by me");
    fRevert->Calls.clear();
    fRevert->Edits.clear();
    TDataRecord* document = Document(state);
    TDocumentFiles* files = Open(document, {{"a.txt", "A2", 0, "", kF1}});
    // The content the fake hands out for archive A1, the one the version refers to.
    fRevert->Stored["A1"] = "version one";
    TDocumentFile* version = FileVersion(files, "a.txt", {{"a.txt", "A1", 0, "", kF1}});
    version->RevertToThisVersion();
    EXPECT_EQ(Operations(), free ? (std::vector<std::string>{"DocumentCheckOut", "DocumentEdit", "DocumentCheckIn"})
                                 : std::vector<std::string>{"DocumentEdit"});
    ASSERT_EQ(fRevert->Edits.size(), 1u);
    EXPECT_EQ(fRevert->Edits[0], std::vector<std::string>{"update a.txt " + kF1});
    // The current entry now refers to the version's archive A1 instead of A2, while it keeps its
    // identifier and its place in the list.
    EXPECT_EQ(files->GetFile(0)->ArchiveID(), "A1");
    if (free) {
      // Both numbers kept, no comment: the check-in of a document checked out at 1.0 makes 1.1.
      const auto& args = fRevert->LastOf("DocumentCheckIn").Args;
      EXPECT_EQ(args[4], A::Arg(int32_t(1)));
      EXPECT_EQ(args[5], A::Arg(int32_t(1)));
      EXPECT_EQ(args[6], A::Arg(""));
    }
    // A revert gives back only the check-out it made itself: the free document is free again, the
    // other stays with its user. In both cases nothing is left unsaved.
    EXPECT_EQ(document->IsCheckedOut(), !free);
    EXPECT_FALSE(document->IsModified());
  }
}

TEST_F(RevertTest, AWorkingCopyWithTheVersionsStampStaysAndAnyOtherIsFetchedAgain) {
  struct TCase {
    const char* Name;
    int64_t CopyMs;
    bool Fetched;
  };
  // The second copy is 5000 ms newer than the version's stamp. It is overwritten even though it is
  // newer, because what counts is being equal to the stamp, not being older.
  const TCase cases[] = {{"the version's stamp", UnixMs(kLwt), false}, {"a newer copy", UnixMs(kLwt) + 5000, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fRevert->Retrieved.clear();
    TDataRecord* document = Document(TState::CheckedOutByMe);
    TDocumentFiles* files = Open(document, {{"a.txt", "A2", 0, "", kF1}});
    TDocumentFile* current = files->GetFile(0);
    WriteBytes(current->Path(), "the copy");
    SetFileMs(current->Path(), c.CopyMs);
    fRevert->Stored["A1"] = "version one";
    TDocumentFile* version = FileVersion(files, "a.txt", {{"a.txt", "A1", 0, "", kF1}});
    version->InternalRevertToThisVersion();
    // An equal stamp fetches nothing and leaves the bytes on disk as they are, although they
    // differ from the stored content. The archive changes to A1 either way.
    EXPECT_EQ(fRevert->Retrieved, c.Fetched ? std::vector<std::string>{"A1"} : std::vector<std::string>{});
    EXPECT_EQ(Bytes(current->Path()), c.Fetched ? "version one" : "the copy");
    EXPECT_EQ(current->ArchiveID(), "A1");
    // Discards what the inner call left pending on the document before the next case makes its
    // own.
    document->Cancel();
  }
}

TEST_F(RevertTest, AFileGoneSinceItsVersionComesBackWithItsIdentifierAndFolders) {
  TDataRecord* document = Document(TState::CheckedIn);
  TDocumentFiles* files = Open(document, {{"top.txt", "A9", 0, "", kF1}});
  // The version holds a file two folders deep, while the current list has neither the folders nor
  // the file, so the revert must build the whole path first.
  TDataRecordVersion* recordVersion = RecordVersion(
      document,
      {{"docs", "", kFolder, "", kF2}, {"docs/sub", "", kFolder, "", kF3}, {"docs/sub/a.txt", "A1", 0, "", kF4}});
  TDocumentFile* gone = recordVersion->Files()->GetByName("docs/sub/a.txt", true);
  ASSERT_NE(gone, nullptr);
  // A copy left at the path is not the version's content.
  WriteBytes(document->FilesCacheDir() + "docs/sub/a.txt", "stale");
  gone->RevertToThisVersion();
  // Searched with false one level at a time, so each entry has to sit in its proper parent. Names
  // are full paths at every level, hence "docs/sub" inside docs.
  TDocumentFile* docs = files->GetByName("docs", false);
  ASSERT_NE(docs, nullptr);
  EXPECT_TRUE(docs->GetIsFolder());
  TDocumentFile* sub = docs->Files()->GetByName("docs/sub", false);
  ASSERT_NE(sub, nullptr);
  EXPECT_TRUE(sub->GetIsFolder());
  TDocumentFile* back = sub->Files()->GetByName("docs/sub/a.txt", false);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->GetID(), kF4);
  EXPECT_EQ(back->ArchiveID(), "A1");
  // The stale copy is removed and not replaced. Left there, it would pass for the content of the
  // restored entry.
  EXPECT_FALSE(std::filesystem::exists(document->FilesCacheDir() + "docs/sub/a.txt"));
  ASSERT_EQ(fRevert->Edits.size(), 1u);
  // The folders are new entries; the file keeps its identifier.
  EXPECT_EQ(fRevert->Edits[0],
            (std::vector<std::string>{"insert docs " + docs->GetID(), "insert docs/sub " + sub->GetID(),
                                      "insert docs/sub/a.txt " + kF4}));
  EXPECT_EQ(Operations(), (std::vector<std::string>{"DocumentCheckOut", "DocumentEdit", "DocumentCheckIn"}));
}

TEST_F(RevertTest, AFolderDropsTheChildrenItsVersionLacksAndTheNodeHearsOfIt) {
  TDataRecord* document = Document(TState::CheckedOutByMe);
  // Against the version, a.txt differs in its archive and x.txt is not there at all, so one folder
  // covers both the update and the delete of a child.
  TDocumentFiles* files = Open(
      document, {{"docs", "", kFolder, "", kF1}, {"docs/a.txt", "A2", 0, "", kF2}, {"docs/x.txt", "A5", 0, "", kF5}});
  TDocumentFile* version = FileVersion(files, "docs", {{"docs", "", kFolder, "", kF1}});
  // The folder version's children come from the whole version.
  fRevert->FileSets.push_back(FileSet({{"docs", "", kFolder, "", kF1}, {"docs/a.txt", "A1", 0, "", kF2}}));
  version->RevertToThisVersion();
  EXPECT_EQ(Names(files), (std::vector<std::string>{"docs " + kF1, "docs/a.txt " + kF2}));
  // Found by identifier: the child is the same entry as before with another archive, not a new one
  // under the same name.
  EXPECT_EQ(files->GetByID(kF2, true)->ArchiveID(), "A1");
  ASSERT_EQ(fRevert->Edits.size(), 1u);
  // Collected into a set because the order of the items is not checked here, and neither is
  // whether the edit holds more than these two.
  std::set<std::string> items(fRevert->Edits[0].begin(), fRevert->Edits[0].end());
  EXPECT_EQ(items.count("delete " + kF5), 1u) << ::testing::PrintToString(fRevert->Edits[0]);
  EXPECT_EQ(items.count("update docs/a.txt " + kF2), 1u) << ::testing::PrintToString(fRevert->Edits[0]);
}

TEST_F(RevertTest, ARecordVersionMakesTheWholeListItsOwn) {
  TDataRecord* document = Document(TState::CheckedIn);
  // Compared with the version below, a.txt has another archive, c.txt and docs/x.txt are missing
  // from it, docs is the same, and docs/b.txt exists only there. One revert therefore has to
  // update, delete and insert.
  TDocumentFiles* files = Open(document, {{"a.txt", "A2", 0, "", kF1},
                                          {"c.txt", "A3", 0, "", kF2},
                                          {"docs", "", kFolder, "", kF3},
                                          {"docs/x.txt", "A5", 0, "", kF5}});
  TDataRecordVersion* version = RecordVersion(
      document, {{"a.txt", "A1", 0, "", kF1}, {"docs", "", kFolder, "", kF3}, {"docs/b.txt", "A4", 0, "", kF4}});
  // The version's files are stored with the document's class, under the version's identifier.
  ASSERT_EQ(fRevert->ListReads.size(), 2u);
  EXPECT_EQ(fRevert->ListReads[1], "ORDERS V000000000000000000000000000000A");
  version->RevertToThisVersion();
  // The result is the version's list, with docs/b.txt under the version's identifier kF4 and not a
  // newly made one.
  EXPECT_EQ(Names(files), (std::vector<std::string>{"a.txt " + kF1, "docs " + kF3, "docs/b.txt " + kF4}));
  EXPECT_EQ(files->GetByID(kF1, false)->ArchiveID(), "A1");
  EXPECT_EQ(Operations(), (std::vector<std::string>{"DocumentCheckOut", "DocumentEdit", "DocumentCheckIn"}));
  ASSERT_EQ(fRevert->Edits.size(), 1u);
  std::set<std::string> items(fRevert->Edits[0].begin(), fRevert->Edits[0].end());
  for (const std::string& expected :
       {"delete " + kF2, "delete " + kF5, "update a.txt " + kF1, "insert docs/b.txt " + kF4})
    EXPECT_EQ(items.count(expected), 1u) << expected << " in " << ::testing::PrintToString(fRevert->Edits[0]);
  EXPECT_EQ(fRevert->LastOf("DocumentCheckIn").Args[6], A::Arg(""));
  EXPECT_FALSE(document->IsCheckedOut());
}

TEST_F(RevertTest, AFailureAfterTheRevertsOwnCheckOutLeavesTheDocumentAsItWas) {
  struct TCase {
    const char* Name;
    bool RecordVersion;
    TState State;
    const char* Failing;
    // True where the revert made the check-out itself and so has to take it back.
    bool Undone;
  };
  const TCase cases[] = {
      {"a file's save", false, TState::CheckedIn, "DocumentEdit", true},
      {"a file's check-in", false, TState::CheckedIn, "DocumentCheckIn", true},
      {"a record version's save", true, TState::CheckedIn, "DocumentEdit", true},
      {"a record version's check-in", true, TState::CheckedIn, "DocumentCheckIn", true},
      {"a file's save, checked out before", false, TState::CheckedOutByMe, "DocumentEdit", false},
      {"a record version's save, checked out before", true, TState::CheckedOutByMe, "DocumentEdit", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fRevert->Calls.clear();
    // A failure kept from the case before would already strike the preparation of this one.
    fRevert->Failures.clear();
    // The list as the node holds it. It serves twice, for opening the document and again for the
    // read after an undo, so the checks at the end can expect exactly these entries.
    const std::vector<TFileRow> node = {{"a.txt", "A2", 0, "", kF1}, {"c.txt", "A3", 0, "", kF2}};
    TDataRecord* document = Document(c.State);
    TDocumentFiles* files = Open(document, node);
    TDocumentFile* fileVersion = nullptr;
    TDataRecordVersion* recordVersion = nullptr;
    if (c.RecordVersion) recordVersion = RecordVersion(document, {{"a.txt", "A1", 0, "", kF1}});
    else fileVersion = FileVersion(files, "c.txt", {{"c.txt", "A1", 0, "", kF2}});
    // The undo reads the node's list again.
    fRevert->FileSets.push_back(FileSet(node));
    // Set only after the versions have been read, so that it strikes during the revert.
    fRevert->Failures[c.Failing] = std::make_exception_ptr(Exception("Connection closed by the peer"));
    try {
      if (recordVersion) recordVersion->RevertToThisVersion();
      else fileVersion->RevertToThisVersion();
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      // The message must begin with the original error: the undo that follows must not replace it
      // with one of its own.
      EXPECT_EQ(std::string(e.what()).find("Connection closed"), 0u) << e.what();
    }
    const std::vector<std::string> sent = Operations();
    // The test for empty comes first because back() on an empty vector is undefined. The undo has
    // to be the last operation, sent after the one that failed.
    EXPECT_EQ(!sent.empty() && sent.back() == "DocumentUndoCheckOut", c.Undone) << ::testing::PrintToString(sent);
    EXPECT_EQ(document->IsCheckedOut(), !c.Undone);
    if (c.Undone) {
      EXPECT_FALSE(document->IsEditing());
      EXPECT_FALSE(document->IsModified());
      EXPECT_EQ(Names(document->Files()), (std::vector<std::string>{"a.txt " + kF1, "c.txt " + kF2}));
      // A2 and A3 are the archives from before the revert, for the entry it changed and for the
      // one it left alone or, with the record version, removed.
      EXPECT_EQ(document->Files()->GetFile(0)->ArchiveID(), "A2");
      EXPECT_EQ(document->Files()->GetFile(1)->ArchiveID(), "A3");
      // The record version lacks c.txt, so its revert had marked that entry as deleted; a mark
      // that stayed would delete the file with the next save.
      EXPECT_EQ(document->Files()->DeletedCount(), 0);
    } else {
      // Checked out before: the revert's values stay for the user to save or cancel.
      EXPECT_TRUE(document->IsModified());
      // No undo took place, so the list queued for it was not read. It is removed so that the next
      // case does not receive it in place of its own.
      fRevert->FileSets.clear();
    }
  }
}

}  // namespace
}  // namespace kestrova::test
