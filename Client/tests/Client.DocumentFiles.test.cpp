// Client.DocumentFiles.test.cpp - file lists against the file-serving fake: the folder tree of an
// open, unique names, the refusals of adding, finding, copies and links, folder versions, the
// change tests, the events and the "files.json" exchange.
#include <gtest/gtest.h>

#include <filesystem>

#include "Client.DataRecord.EventDispatcher.h"
#include "DocumentFilesTestSupport.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

// Keeps list order, so a comparison against it checks membership and order at once. The names are
// full names: an entry inside a folder shows up as "docs/b.txt", not "b.txt".
std::vector<std::string> Names(const std::vector<TDocumentFile*>& files) {
  std::vector<std::string> names;
  for (TDocumentFile* file : files) names.push_back(file->GetName());
  return names;
}

//! Counts the files events it hears.
class TFilesListener : public TInterfacedObject,
                       public IOnFilesOpen,
                       public IOnFilesAdd,
                       public IOnFilesClear,
                       public IOnFilesDelete {
public:
  // One entry per event, in the order of arrival. Add and delete carry the file's name, open and
  // clear stand alone, so one vector comparison settles kind, order and file together.
  std::vector<std::string> Heard;
  void OnFilesOpen(TDataRecord*, TDocumentFiles*) override { Heard.push_back("open"); }
  void OnFilesAdd(TDataRecord*, TDocumentFiles*, TDocumentFile* file) override {
    Heard.push_back("add " + file->GetName());
  }
  void OnFilesClear(TDataRecord*, TDocumentFiles*) override { Heard.push_back("clear"); }
  void OnFilesDelete(TDataRecord*, TDocumentFiles*, TDocumentFile* file) override {
    Heard.push_back("delete " + file->GetName());
  }
};

class DocumentFileListTest : public DocumentFilesTest {};

TEST_F(DocumentFileListTest, OpenTurnsTheFlatListIntoATreeAndMakesMissingFolders) {
  TDataRecord* document = Document(TState::CheckedOutByMe);
  TDocumentFiles* files = Open(document, {{"a.txt", "A1"}, {"docs", "", 1}, {"docs/b.txt", "A2"}});
  // The flat list has three entries, but the top level holds two: "docs/b.txt" has moved into the
  // list of "docs" and keeps its full name there.
  EXPECT_EQ(Names(files->ToArray()), (std::vector<std::string>{"a.txt", "docs"}));
  EXPECT_EQ(Names(files->GetByName("docs", false)->Files()->ToArray()), std::vector<std::string>{"docs/b.txt"});
  EXPECT_EQ(Names(files->AllFiles()), (std::vector<std::string>{"a.txt", "docs", "docs/b.txt"}));

  TDataRecord* other = Document(TState::CheckedOutByMe, "Other");
  // Neither "docs" nor "docs/sub" is in the served list, so both levels must be made from the one
  // path "docs/sub/b.txt".
  TDocumentFiles* missing = Open(other, {{"a.txt", "A1"}, {"docs/sub/b.txt", "A2"}});
  TDocumentFile* docs = missing->GetByName("docs", false);
  ASSERT_NE(docs, nullptr);
  EXPECT_TRUE(docs->GetIsFolder());
  // A folder made while opening counts as new, since no served entry stands behind it. Still, it
  // is not in edit and its "NAME" is not a changed value, so merely opening a document does not
  // look like an edit of that folder.
  EXPECT_TRUE(docs->IsNew());
  EXPECT_FALSE(docs->IsEditing());
  EXPECT_FALSE(docs->GetValueIsChangedByName("NAME"));
  TDocumentFile* sub = missing->GetByName("docs/sub", true);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(Names(sub->Files()->ToArray()), std::vector<std::string>{"docs/sub/b.txt"});
  // The fake numbers file IDs by their place in the served list, so the first entry of the first
  // document ends in 1. It is read here after a second document was opened, which must not disturb
  // the first list.
  EXPECT_EQ(files->GetFile(0)->GetID(), "F0000000000000000000000000000001");
}

TEST_F(DocumentFileListTest, ANewDocumentReadsNothingAndStillReportsTheOpen) {
  TDataRecord* document = Document(TState::New);
  TRef<TFilesListener> listener = MakeRef<TFilesListener>();
  // Subscribed before the first call of Files(), because that call opens the list and raises the
  // event.
  document->Subscribe(listener, true);
  // Bait: if a new document did read from the server, this set would be served and the count below
  // would be 1 instead of 0.
  fFiles->FileSets.push_back(FileSet({{"should not be read", "A1"}}));
  TDocumentFiles* files = document->Files();
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->Count(), 0);
  EXPECT_EQ(listener->Heard, std::vector<std::string>{"open"});
  document->Unsubscribe(listener);
}

TEST_F(DocumentFileListTest, AddedNamesAreUniqueByFullName) {
  TDataRecord* document = Document(TState::CheckedOutByMe);
  TDocumentFiles* files = Open(document, {{"docs", "", 1}, {"docs/report.pdf", "A1"}});
  // The first add finds "report.pdf" free, because the served one is "docs/report.pdf" and full
  // names are compared. The second becomes "report (1).pdf" and the third "report (2).pdf": the
  // number goes before the extension.
  for (int i = 0; i < 3; ++i) files->Add("report.pdf");
  EXPECT_EQ(Names(files->ToArray()),
            (std::vector<std::string>{"docs", "report.pdf", "report (1).pdf", "report (2).pdf"}));
  TDocumentFiles* docs = files->GetByName("docs", false)->Files();
  // In a folder the prefixed full name is tested, so two entries never share one working copy.
  EXPECT_EQ(docs->Add("report.pdf")->GetName(), "docs/report (1).pdf");
  // A name that is free in the folder gets the folder's prefix and no number.
  EXPECT_EQ(docs->Add("x.txt")->GetName(), "docs/x.txt");
  // The prefix for children is the folder's name without its extension: in "archive.old" a new
  // "y.txt" becomes "archive/y.txt". The folder itself is still found under its whole name.
  files->GetByName("docs", false)->SetName("archive.old");
  EXPECT_EQ(files->GetByName("archive.old", false)->Files()->Add("y.txt")->GetName(), "archive/y.txt");
  TDocumentFile* added = files->GetByName("report.pdf", false);
  // An added entry has its ID at once, before anything is saved: 32 characters with no upper-case
  // letter.
  EXPECT_EQ(added->GetID().size(), 32u);
  EXPECT_EQ(added->GetID(), LowerAscii(added->GetID()));
  EXPECT_EQ(added->GetVersionID(), "W0000000000000000000000000000001");
}

TEST_F(DocumentFileListTest, AddingIsRefusedWithTheMessagesOfItsKind) {
  struct TCase {
    const char* Label;
    TState State;
    // True aims the add at the version list of the document's first file instead of at the
    // document's own list.
    bool VersionList;
    std::string Message;
  };
  const std::vector<TCase> cases = {
      {"checked in", TState::CheckedIn, false, "Checkout the document before adding or modifying its files!"},
      {"checked out by another", TState::CheckedOutByOther, false,
       "Checkout the document before adding or modifying its files!"},
      {"a version list", TState::CheckedOutByMe, true, "Cannot add file. File version object is read-only!"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    TDataRecord* document = Document(c.State, c.Label);
    TDocumentFiles* files = Open(document, {{"a.txt", "A1"}});
    TDocumentFiles* target = files;
    // The document of this case is checked out by the current user, so the refusal can come only
    // from the list being a version list. An empty version set is queued first, which makes 0 the
    // expected count.
    if (c.VersionList) {
      fFiles->VersionSets.push_back(FileSet({}));
      target = files->GetFile(0)->Versions();
    }
    try {
      target->Add("b.txt");
      // FAIL returns from the test function, so an add that goes through ends the test here and
      // the remaining cases do not run.
      FAIL() << "added";
    } catch (const EClientError& e) {
      // Searched as a part of the text, so the exception may carry more around the message.
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
    }
    // A refused add leaves the list as it was: the served "a.txt" in a document's list, nothing in
    // the version list.
    EXPECT_EQ(target->Count(), c.VersionList ? 0 : 1);
  }
  // A name that would leave the document is refused before an entry exists.
  TDocumentFiles* files = Open(Document(TState::CheckedOutByMe, "hostile"), {});
  EXPECT_THROW(files->Add("../../escape.txt"), EClientError);
  EXPECT_EQ(files->Count(), 0);
}

TEST_F(DocumentFileListTest, AnEmptyNameIsAFileThatIsTheDocumentsWholeFolder) {
  // A module application's one file: its source folder becomes the document's folder.
  const std::string source = fRoot.Path() + "/module";
  WriteBytes(source + "/index.js", "module");
  WriteBytes(source + "/lib/a.js", "a");
  TDataRecord* document = Document(TState::CheckedOutByMe, "Module");
  TDocumentFiles* files = Open(document, {});
  // Left in the working folder on purpose. It must be gone afterwards, which shows that the source
  // folder replaces the document's folder and is not merged into it.
  WriteBytes(document->FilesCacheDir() + "old.js", "an earlier copy");
  TDocumentFile* file = files->InternalAdd("", source, false);
  ASSERT_NE(file, nullptr);
  // With an empty name nothing is appended to the document's folder. The two texts differ in the
  // closing slash alone, which Path() lacks and FilesCacheDir() has.
  EXPECT_EQ(file->Path() + "/", document->FilesCacheDir());
  EXPECT_EQ(FilesBelow(file->Path()), (std::map<std::string, std::string>{{"index.js", "module"}, {"lib/a.js", "a"}}));
  EXPECT_TRUE(file->IsModifiedLocally());

  // Only a file at the top of a list is that folder: a folder entry or a file in a folder is not.
  TDocumentFiles* other = Open(Document(TState::CheckedOutByMe, "Other"), {{"docs", "", 1}});
  // The third argument asks for a folder entry. This call and the next use an empty source path
  // and are refused before an entry exists, as both counts below stay unchanged.
  EXPECT_THROW(other->InternalAdd("", {}, true), EClientError);
  EXPECT_THROW(other->GetFile(0)->Files()->InternalAdd("", {}, false), EClientError);
  EXPECT_EQ(other->Count(), 1);
  EXPECT_EQ(other->GetFile(0)->Files()->Count(), 0);
}

TEST_F(DocumentFileListTest, FindingIsExactAndDescendsOnlyWhenAsked) {
  TDataRecord* document = Document(TState::CheckedOutByMe);
  TDocumentFiles* files = Open(document, {{"a.txt", "A1"}, {"docs", "", 1}, {"docs/b.txt", "A2"}});
  // The full name alone does not lead into a folder: without descending, just the top-level
  // entries "a.txt" and "docs" are compared.
  EXPECT_EQ(files->GetByName("docs/b.txt", false), nullptr);
  ASSERT_NE(files->GetByName("docs/b.txt", true), nullptr);
  EXPECT_EQ(files->GetByName("DOCS/B.TXT", true), nullptr);
  // The last argument of Find chooses exact case. With true, "DOCS/B.TXT" misses as it does in
  // GetByName; with false it finds the very same object as "docs/b.txt".
  EXPECT_EQ(files->Find("DOCS/B.TXT", true, true), nullptr);
  EXPECT_EQ(files->Find("DOCS/B.TXT", true, false), files->GetByName("docs/b.txt", true));
  // The short name is the part after the folder prefix, so "b.txt" finds "docs/b.txt" once
  // descending is allowed.
  EXPECT_EQ(files->GetByShortName("b.txt", true), files->GetByName("docs/b.txt", true));
  // The ID ends in 3 because "docs/b.txt" is the third served entry. Its place in the tree does
  // not matter.
  EXPECT_EQ(files->GetByID("F0000000000000000000000000000003", true), files->GetByName("docs/b.txt", true));
}

TEST_F(DocumentFileListTest, LinksKeepTheFirstTargetAndCopiesTakeTheContents) {
  TDataRecord* source = Document(TState::CheckedOutByMe, "Source");
  fFiles->Stored["A1"] = "one";
  fFiles->Stored["A2"] = "two";
  TDocumentFiles* sourceFiles = Open(source, {{"docs", "", 1},
                                              {"docs/1.txt", "A1"},
                                              {"docs/2.txt", "A2"},
                                              {"far.txt", "A1", 0, "", "", "FAR", "E0000000000000000000000000000001"}});
  TDataRecord* target = Document(TState::CheckedOutByMe, "Target");
  TDocumentFiles* files = Open(target, {});

  // "far.txt" is itself a link into class "FAR". A link to it takes over that target, so links do
  // not chain through the document in the middle, and it keeps the ID of the entry it was made
  // from.
  TDocumentFile* linkOfLink = files->AddLink(sourceFiles->GetByName("far.txt", false));
  EXPECT_EQ(linkOfLink->LinkClassName(), "FAR");
  EXPECT_EQ(linkOfLink->LinkID(), "E0000000000000000000000000000001");
  EXPECT_EQ(linkOfLink->GetID(), sourceFiles->GetByName("far.txt", false)->GetID());
  // An ordinary file has no target of its own, so the link points to the document that holds it:
  // class "ORDERS" and the ID of the source document. The full name keeps its "docs/" prefix.
  TDocumentFile* link = files->AddLink(sourceFiles->GetByName("docs/1.txt", true));
  EXPECT_EQ(link->LinkClassName(), "ORDERS");
  EXPECT_EQ(link->LinkID(), "D0000000000000000000000000000001");
  EXPECT_EQ(link->GetName(), "docs/1.txt");

  TDataRecord* copyTarget = Document(TState::CheckedOutByMe, "Copies");
  TDocumentFiles* copies = Open(copyTarget, {});
  // Adding a folder from another document brings its children along under the same full names.
  // Their contents are written to the target's own working folder, so the copies do not depend on
  // the source's files.
  TDocumentFile* folder = copies->Add(sourceFiles->GetByName("docs", false));
  ASSERT_TRUE(folder->GetIsFolder());
  EXPECT_EQ(Names(folder->Files()->ToArray()), (std::vector<std::string>{"docs/1.txt", "docs/2.txt"}));
  EXPECT_EQ(Bytes(copyTarget->FilesCacheDir() + "docs/1.txt"), "one");
  EXPECT_EQ(Bytes(copyTarget->FilesCacheDir() + "docs/2.txt"), "two");
  // The copied child is an entry of its own that the server does not have yet, unlike a link,
  // which keeps the source's ID.
  EXPECT_TRUE(folder->Files()->GetFile(0)->IsNew());
}

TEST_F(DocumentFileListTest, AFolderVersionListsItsChildrenInReverseServerOrder) {
  TDataRecord* document = Document(TState::CheckedOutByMe);
  TDocumentFiles* files = Open(document, {{"docs", "", 1}});
  // A fixed ID for the folder, because the path checked at the end is built from it.
  const std::string id = "0123456789abcdef0123456789abcdef";
  fFiles->VersionSets.push_back(FileSet({{"docs", "", 1, "", id, "", "", 1, 0}}));
  TDocumentFiles* versions = files->GetFile(0)->Versions();
  ASSERT_EQ(versions->Count(), 1);
  TDocumentFile* version = versions->GetFile(0);
  // Queued before the version's list is asked for, since the fake has to have the set ready when
  // the children are read.
  fFiles->FileSets.push_back(
      FileSet({{"docs", "", 1}, {"docs/1.txt", "A1"}, {"docs/2.txt", "A2"}, {"docs/3.txt", "A3"}}));
  TDocumentFiles* children = version->Files();
  children->Open();
  // The served set starts with the folder itself, which is left out of its own children. The other
  // three come back reversed: served 1, 2, 3, listed 3, 2, 1.
  EXPECT_EQ(Names(children->ToArray()), (std::vector<std::string>{"docs/3.txt", "docs/2.txt", "docs/1.txt"}));
  // Files of a version live below the temporary folder, under the folder's ID and "VER1.0", apart
  // from the document's working copies, so reading an old version cannot overwrite current work.
  EXPECT_EQ(children->GetFile(0)->Path(), Environment().TemporaryDir() + id + "/VER1.0/docs/3.txt");
}

TEST_F(DocumentFileListTest, ChangeTestsAndTheEventsOfAddAndDelete) {
  TDataRecord* document = Document(TState::CheckedOutByMe);
  TDocumentFiles* files = Open(document, {{"a.txt", "A1"}, {"b.txt", "A2"}});
  // Subscribed after the open, so the log starts with the deletion and holds no "open".
  TRef<TFilesListener> listener = MakeRef<TFilesListener>();
  document->Subscribe(listener, true);
  EXPECT_FALSE(files->IsChanged());
  // Deleting a served file changes the list, but HasChanges stays false: it does not count
  // deletions, which HasDeletedFiles reports. It turns true with the add below.
  files->GetByName("b.txt", false)->Delete();
  EXPECT_TRUE(files->IsChanged());
  EXPECT_TRUE(files->IsModified());
  EXPECT_FALSE(files->HasChanges());
  EXPECT_TRUE(files->HasDeletedFiles());
  files->Add("c.txt");
  EXPECT_TRUE(files->HasChanges());
  EXPECT_EQ(listener->Heard, (std::vector<std::string>{"delete b.txt", "add c.txt"}));
  document->Unsubscribe(listener);
  // The enumerator stands before the first entry until MoveNext is called, and it passes over the
  // deleted "b.txt".
  TDocumentFilesEnumerator walk(files);
  std::vector<std::string> walked;
  while (walk.MoveNext()) walked.push_back(walk.GetCurrent()->GetName());
  EXPECT_EQ(walked, (std::vector<std::string>{"a.txt", "c.txt"}));
}

TEST_F(DocumentFileListTest, TheCheckOutReadersOfTheDocument) {
  struct TCase {
    TState State;
    std::string User;
    // NotByMe is not the opposite of ByMe: for a document that is checked in, both are false.
    bool ByMe, NotByMe;
  };
  const std::vector<TCase> cases = {
      {TState::CheckedOutByMe, kUserID, true, false},
      {TState::CheckedOutByOther, kOtherUserID, false, true},
      {TState::CheckedIn, "00000000000000000000000000000000", false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.User);
    TDataRecord* document = Document(c.State, c.User);
    EXPECT_EQ(document->CheckedOutUserID(), c.User);
    EXPECT_EQ(document->IsCheckedOutByMe(), c.ByMe);
    EXPECT_EQ(document->IsCheckedOutNOTByMe(), c.NotByMe);
    // False for each of the three states as opened, the checked-in one included. That makes the
    // change of "VER" further down the deciding difference.
    EXPECT_FALSE(document->WasCheckedOutByMe());
    // The file's two readers give the answer of the document it belongs to.
    TDocumentFile* file = Open(document, {{"a.txt", "A1"}})->GetFile(0);
    EXPECT_EQ(file->IsDocumentCheckedOutByMe(), c.ByMe);
    EXPECT_EQ(file->IsDocumentCheckedOutNOTByMe(), c.NotByMe);
  }
  // A check-in made during the current edit: not checked out any more, "VER" changed.
  TDataRecord* document = Document(TState::CheckedIn, "checked in now");
  // Edit comes first so that the new "VER" is a change within the current edit, which is what
  // WasCheckedOutByMe looks for on a document no longer checked out.
  document->Edit();
  document->SetValueByName("VER", Variant(std::string("V0000000000000000000000000000002")));
  EXPECT_TRUE(document->WasCheckedOutByMe());
}

TEST_F(DocumentFileListTest, FilesNeedADocumentClassAndFileAccess) {
  // The right "fa" is missing here while the class is a document class. Files() answers with null
  // instead of throwing, so callers have to test the result.
  fClass->Granted = TRights("w,fc");
  EXPECT_EQ(Document(TState::CheckedOutByMe, "no fa")->Files(), nullptr);
  // "fa" is granted again before the class flag is cleared, so the second null has the flag as its
  // single cause.
  fClass->Granted = TRights("w,fa,fc");
  fClass->Flags &= ~TFakeDataClass::kDocumentClass;
  EXPECT_EQ(Document(TState::CheckedOutByMe, "no document class")->Files(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Exchange

TEST_F(DocumentFileListTest, ExportWritesCompactJsonInTreeOrderWithoutLinks) {
  TDataRecord* document = Document(TState::CheckedOutByMe);
  fFiles->Stored["A1"] = "alpha";
  fFiles->Stored["A2"] = "beta";
  Open(document, {{"docs", "", 1},
                  {"docs/a.txt", "A1"},
                  {"top.txt", "A2", 0, "H2"},
                  {"link.txt", "A1", 0, "", "", "FAR", "E0000000000000000000000000000001"}});
  const std::string out = fRoot.Path() + "/export";
  document->Files()->ExportData(out);
  // Comparing the whole text fixes the key order and the absence of spaces. The hash is copied
  // from the served entry, "H2" or empty, and "link.txt" appears neither here nor among the
  // exported files.
  EXPECT_EQ(
      Bytes(out + "/files.json"),
      "[{\"name\":\"docs\",\"hash\":\"\",\"size\":0,\"folder\":true,\"encrypted\":false,\"compressed\":false},"
      "{\"name\":\"docs/a.txt\",\"hash\":\"\",\"size\":0,\"folder\":false,\"encrypted\":false,\"compressed\":false},"
      "{\"name\":\"top.txt\",\"hash\":\"H2\",\"size\":0,\"folder\":false,\"encrypted\":false,\"compressed\":false}]");
  EXPECT_EQ(Tree(out + "/files"), (std::vector<std::string>{"docs", "docs/a.txt", "top.txt"}));
  EXPECT_EQ(Bytes(out + "/files/docs/a.txt"), "alpha");
}

TEST_F(DocumentFileListTest, ExportThenImportGivesTheSameNamesFlagsAndBytes) {
  TDataRecord* document = Document(TState::CheckedOutByMe);
  fFiles->Stored["A1"] = "alpha";
  // Stored encrypted, yet the imported working copy reads "secret" in plain. The encrypted flag
  // travels separately in "files.json" and is still set after the import.
  fFiles->Stored["A2"] = Encrypted("secret");
  Open(document, {{"docs", "", 1}, {"docs/a.txt", "A1"}, {"s.txt", "A2", 4}});
  const std::string out = fRoot.Path() + "/export";
  document->Files()->ExportData(out);

  TDataRecord* second = Document(TState::New, "Second");
  TDocumentFiles* files = second->Files();
  files->ImportData(out);
  // AllFiles goes level by level: both top-level entries come before the child of "docs", although
  // the folder stands first.
  EXPECT_EQ(Names(files->AllFiles()), (std::vector<std::string>{"docs", "s.txt", "docs/a.txt"}));
  EXPECT_TRUE(files->GetByName("docs", false)->GetIsFolder());
  EXPECT_TRUE(files->GetByName("s.txt", false)->GetIsEncrypted());
  EXPECT_EQ(Bytes(second->FilesCacheDir() + "docs/a.txt"), "alpha");
  EXPECT_EQ(Bytes(second->FilesCacheDir() + "s.txt"), "secret");
  EXPECT_TRUE(files->GetByName("docs/a.txt", true)->IsNew());
}

TEST_F(DocumentFileListTest, ABadImportChangesNothing) {
  struct TCase {
    const char* Label;
    std::string List;  // empty: no "files.json"
  };
  // In the last case the first element is valid and its source exists, but "b.txt" must not be
  // added either: the whole list is checked before anything changes.
  const std::vector<TCase> cases = {
      {"no list", ""},
      {"not JSON", "[{\"name\": "},
      {"not an array", "{\"name\":\"a.txt\"}"},
      {"a flag that is no Boolean", "[{\"name\":\"b.txt\",\"folder\":1,\"encrypted\":false,\"compressed\":false}]"},
      {"a missing key", "[{\"name\":\"b.txt\",\"folder\":false,\"encrypted\":false}]"},
      {"a name leaving the folder",
       "[{\"name\":\"b.txt\",\"folder\":false,\"encrypted\":false,\"compressed\":false},"
       "{\"name\":\"../../../x\",\"folder\":false,\"encrypted\":false,\"compressed\":false}]"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    TDataRecord* document = Document(TState::CheckedOutByMe, c.Label);
    fFiles->Stored["A1"] = "kept";
    TDocumentFiles* files = Open(document, {{"a.txt", "A1"}});
    // Fetches the working copy, so that the last check can tell whether a refused import touched
    // it.
    files->GetFile(0)->Retrieve();
    const std::string in = fRoot.Path() + "/import " + c.Label;
    // The source of "b.txt" is present in each case, so a refusal comes from the list and not from
    // a missing file.
    WriteBytes(in + "/files/b.txt", "b");
    if (!c.List.empty()) WriteBytes(in + "/files.json", c.List);
    EXPECT_THROW(files->ImportData(in), EClientError);
    EXPECT_EQ(Names(files->ToArray()), std::vector<std::string>{"a.txt"});
    // A successful import marks the present files as deleted. A refused one must not have started
    // on that.
    EXPECT_FALSE(files->HasDeletedFiles());
    EXPECT_EQ(Bytes(document->FilesCacheDir() + "a.txt"), "kept");
  }
}

TEST_F(DocumentFileListTest, AnImportSkipsElementsWhoseSourceIsMissing) {
  TDataRecord* document = Document(TState::CheckedOutByMe);
  TDocumentFiles* files = Open(document, {{"old.txt", "A1"}});
  const std::string in = fRoot.Path() + "/import";
  WriteBytes(in + "/files/a.txt", "a");
  WriteBytes(in + "/files/c.txt", "c");
  // "b.txt" is listed without a source file. It is skipped without an error, and "c.txt" after it
  // is still imported.
  WriteBytes(in + "/files.json",
             "[{\"name\":\"a.txt\",\"folder\":false,\"encrypted\":false,\"compressed\":false},"
             "{\"name\":\"b.txt\",\"folder\":false,\"encrypted\":false,\"compressed\":false},"
             "{\"name\":\"c.txt\",\"folder\":false,\"encrypted\":false,\"compressed\":true}]");
  files->ImportData(in);
  EXPECT_EQ(Names(files->ToArray()), (std::vector<std::string>{"a.txt", "c.txt"}));
  EXPECT_TRUE(files->GetByName("c.txt", false)->GetIsCompressed());
  // The one deletion is "old.txt": an import replaces the earlier contents of the list. The
  // skipped "b.txt" leaves no trace.
  EXPECT_EQ(files->DeletedCount(), 1);
}

}  // namespace
}  // namespace kestrova::test
