// Session.Socket.Documents.test.cpp - the document, file, remark, application, settings, status
// and server operations against the test server: each request's names and values with its
// conditional parameters both ways, the check-out's result, a retrieved file written whole into
// folders made for it or not at all with the extension and flags always from the reply, what an
// application run asks for and fills, the status lists, and the time of the last request.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Common.Attributes.h"
#include "Common.Data.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.RecordLockInfo.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.ServerMessage.h"
#include "Common.UserStatistics.h"
#include "Common.Utils.Crypto.h"
#include "FakeDataClass.h"
#include "FakeStorage.h"
#include "SessionTest.h"
#include "TestErrorOf.h"
#include "TestTempDir.h"

namespace kestrova {
namespace {

using test::ErrorOf;
using test::TCannedAnswer;
using test::TReceivedRequest;

// The fixture adds one data class and one storage to the test-server session it inherits. The
// expected rows below hang on two of their names: "CONTRACTS" is sent as CLS, and "Second" as the
// storage wherever one is passed.
class SessionDocumentTest : public SessionOnTestServerTest {
protected:
  // Skipping in the base SetUp only returns from that function, so the skip has to be tested again
  // here before anything more is built.
  void SetUp() override {
    SessionOnTestServerTest::SetUp();
    if (IsSkipped()) return;
    fClass = MakeRef<TFakeDataClass>("CONTRACTS", "", TFakeDataClass::kDocumentClass);
    fStorage = MakeRef<TFakeStorage>(std::string(32, 'S'), "Second");
  }

  // The session takes interface references while the fixture keeps the concrete fakes. Each call
  // makes a further TRef to the same object from its raw pointer, so the fixture must go on
  // holding its own reference.
  TRef<IDataClass> Class() { return TRef<IDataClass>(fClass.get()); }
  TRef<IStorage> Store() { return TRef<IStorage>(fStorage.get()); }

  TRef<TFakeDataClass> fClass;
  TRef<TFakeStorage> fStorage;
};

// Works through a table: each row makes one session call, then compares the request received with
// the expected code, transaction number and named values. Operations with optional parts have two
// rows, one with the part and one without, so a name sent when it should be left out shows up as
// well as a missing one.
TEST_F(SessionDocumentTest, EachOperationSendsItsRowWithItsConditionalParametersBothWays) {
  // Installs a standing reply for a request code. The results are captured by value because the
  // responder runs later, when the parameter of this lambda is gone.
  auto answer = [&](int32_t code, TNamedValues results) {
    Server().SetResponder(code, [results](const TReceivedRequest&, TCannedAnswer& a) { a.Results = results; });
  };
  // The two status calls raise an error when their list is missing from the reply, so they need an
  // answer even here, where only the request matters. An empty list turned to text is enough.
  answer(TRequests::StatsLockedrecords, {{"lockedRecords", Variant(MakeRef<TRecordLockInfos>()->ToString())}});
  answer(TRequests::StatsLoggedusers, {{"loggedUsers", Variant(MakeRef<TLoggedUsers>()->ToString())}});
  // The number 42 given here for the transaction is the one that the rows passing a transaction
  // expect back with their request. Rows passing nullptr expect 0.
  TCannedAnswer started;
  started.Results = {{"transactionId", Variant(int64_t(42))}};
  Server().Answer(TRequests::TransactionStart, started);
  TRef<ITransaction> transaction = fSession->AcquireTransaction();
  transaction->Start();
  // Forgets the request that started the transaction, so the rows begin with an empty record.
  Server().ClearReceived();
  // A log with one entry is what makes the add, edit and delete rows expect changedFields; with a
  // null log that name must be absent.
  TRef<TLogAttributes> changeLog = MakeRef<TLogAttributes>();
  changeLog->Add("STATE", Variant("signed"));
  const TRef<ILogAttributes> log(changeLog.get());
  // Two entries, so that the joining shows: the finalize and pack rows expect them as one value,
  // "V1\nV2".
  TStringList versions;
  versions.Add("V1");
  versions.Add("V2");
  // The two FileRetrieve rows really write to this path, so it lies in a temporary folder of the
  // test's own.
  test::TTempDir dir("documents");
  std::string path = dir.Path() + "/retrieved.bin", ext;
  TDocumentFileFlags flags;
  std::string result, meta;
  // An empty Variant stands as the expected value of fields and changedFields, so the rows state
  // that these names are sent without spelling out their serialised contents.
  const Variant any;
  // A quarter of a day past midnight, 06:00. The fraction .25 is exact in binary, so the date can
  // be compared for equality after its trip through the request.
  const TDateTime when = 46000.25;
  struct TCase {
    const char* what;
    std::function<void()> call;
    int32_t code;
    int64_t transaction;
    TNamedValues params;
  };
  // The lambdas capture by reference, so everything they use is declared above and must live until
  // the loop ends. The spelling of a name is part of what is checked: the storage goes as
  // "storage" when reading document versions and remarks, but as "STORAGE" when reading files,
  // file versions or a file's content. An application run sends langs only when the languages are
  // not empty, while result and meta are sent both ways, as true or false.
  const std::vector<TCase> cases = {
      {"DocumentAdd", [&] { fSession->DocumentAdd(transaction, Class(), "D1", nullptr, nullptr, true, nullptr); },
       TRequests::DocumentAdd, 42,
       {{"CLS", Variant("CONTRACTS")}, {"ID", Variant("D1")}, {"CHECKIN", Variant(true)}, {"fields", any}}},
      {"DocumentAdd with a change log", [&] { fSession->DocumentAdd(nullptr, Class(), "D1", nullptr, nullptr, false, log); },
       TRequests::DocumentAdd, 0,
       {{"CLS", Variant("CONTRACTS")}, {"ID", Variant("D1")}, {"CHECKIN", Variant(false)}, {"fields", any},
        {"changedFields", any}}},
      {"DocumentEdit",
       [&] { fSession->DocumentEdit(transaction, Class(), "D1", "V1", nullptr, nullptr, true, false, log); },
       TRequests::DocumentEdit, 42,
       {{"CLS", Variant("CONTRACTS")}, {"ID", Variant("D1")}, {"fields", any}, {"VER", Variant("V1")},
        {"CHECKIN", Variant(true)}, {"unlock", Variant(false)}, {"changedFields", any}}},
      {"DocumentDelete", [&] { fSession->DocumentDelete(transaction, Class(), "D1", true, nullptr); },
       TRequests::DocumentDelete, 42, {{"CLS", Variant("CONTRACTS")}, {"ID", Variant("D1")}, {"unlock", Variant(true)}}},
      {"DocumentDelete with a change log", [&] { fSession->DocumentDelete(nullptr, Class(), "D1", false, log); },
       TRequests::DocumentDelete, 0,
       {{"CLS", Variant("CONTRACTS")}, {"ID", Variant("D1")}, {"unlock", Variant(false)}, {"changedFields", any}}},
      {"DocumentCheckIn", [&] { fSession->DocumentCheckIn(transaction, Class(), "D1", "W1", 1, 1, "reviewed"); },
       TRequests::DocumentCheckin, 42,
       {{"CLS", Variant("CONTRACTS")}, {"ID", Variant("D1")}, {"WVER", Variant("W1")}, {"MAJOR", Variant(1)},
        {"MINOR", Variant(1)}, {"CMNT", Variant("reviewed")}}},
      {"DocumentCheckOut", [&] { fSession->DocumentCheckOut(transaction, Class(), "D1", "V1", "W1", "Draft"); },
       TRequests::DocumentCheckout, 42,
       {{"CLS", Variant("CONTRACTS")}, {"ID", Variant("D1")}, {"VER", Variant("V1")}, {"WVER", Variant("W1")},
        {"CAPT", Variant("Draft")}}},
      {"DocumentUndoCheckOut", [&] { fSession->DocumentUndoCheckOut(nullptr, Class(), "D1", "W1"); },
       TRequests::DocumentUndocheckout, 0, {{"CLS", Variant("CONTRACTS")}, {"ID", Variant("D1")}, {"WVER", Variant("W1")}}},
      {"DocumentFinalize", [&] { fSession->DocumentFinalize(transaction, Class(), "D1", versions); },
       TRequests::DocumentFinalize, 42, {{"CLS", Variant("CONTRACTS")}, {"ID", Variant("D1")}, {"VERS", Variant("V1\nV2")}}},
      {"DocumentPack", [&] { fSession->DocumentPack(nullptr, Class(), "D1", versions); }, TRequests::DocumentPack, 0,
       {{"CLS", Variant("CONTRACTS")}, {"ID", Variant("D1")}, {"VERS", Variant("V1\nV2")}}},
      {"DocumentVersionsRead without a storage", [&] { fSession->DocumentVersionsRead(transaction, Class(), nullptr, "D1"); },
       TRequests::DocumentVersions, 42, {{"CLS", Variant("CONTRACTS")}, {"ID", Variant("D1")}}},
      {"DocumentVersionsRead of a storage", [&] { fSession->DocumentVersionsRead(nullptr, Class(), Store(), "D1"); },
       TRequests::DocumentVersions, 0,
       {{"CLS", Variant("CONTRACTS")}, {"storage", Variant("Second")}, {"ID", Variant("D1")}}},
      {"FilesRead without a storage", [&] { fSession->FilesRead(transaction, Class(), nullptr, "V1"); },
       TRequests::DocumentFiles, 42, {{"CLS", Variant("CONTRACTS")}, {"VER", Variant("V1")}}},
      {"FilesRead of a storage", [&] { fSession->FilesRead(nullptr, Class(), Store(), "V1"); }, TRequests::DocumentFiles,
       0, {{"CLS", Variant("CONTRACTS")}, {"STORAGE", Variant("Second")}, {"VER", Variant("V1")}}},
      {"FileVersionsRead", [&] { fSession->FileVersionsRead(transaction, Class(), Store(), "F1"); },
       TRequests::DocumentFileVersions, 42,
       {{"CLS", Variant("CONTRACTS")}, {"STORAGE", Variant("Second")}, {"ID", Variant("F1")}}},
      {"FileVersionsRead without a storage", [&] { fSession->FileVersionsRead(nullptr, Class(), nullptr, "F1"); },
       TRequests::DocumentFileVersions, 0, {{"CLS", Variant("CONTRACTS")}, {"ID", Variant("F1")}}},
      {"FileRetrieve",
       [&] { fSession->FileRetrieve(transaction, Class(), Store(), "A1", path, true, ext, false, flags); },
       TRequests::DocumentFile, 42,
       {{"CLS", Variant("CONTRACTS")}, {"STORAGE", Variant("Second")}, {"ARCHID", Variant("A1")},
        {"GETEXT", Variant(true)}, {"GETFLAGS", Variant(false)}}},
      {"FileRetrieve without a storage",
       [&] { fSession->FileRetrieve(nullptr, Class(), nullptr, "A1", path, false, ext, true, flags); },
       TRequests::DocumentFile, 0,
       {{"CLS", Variant("CONTRACTS")}, {"ARCHID", Variant("A1")}, {"GETEXT", Variant(false)},
        {"GETFLAGS", Variant(true)}}},
      {"AppRun asking for nothing", [&] { fSession->AppRun("A9", "report", "{}", "", false, nullptr, nullptr); },
       TRequests::App, 0,
       {{"ID", Variant("A9")}, {"NAME", Variant("report")}, {"args", Variant("{}")}, {"wait", Variant(false)},
        {"result", Variant(false)}, {"meta", Variant(false)}}},
      {"AppRun asking for both, in languages",
       [&] { fSession->AppRun("A9", "report", "{\"n\":1}", "de,en", true, &result, &meta); }, TRequests::App, 0,
       {{"ID", Variant("A9")}, {"NAME", Variant("report")}, {"args", Variant("{\"n\":1}")}, {"wait", Variant(true)},
        {"result", Variant(true)}, {"meta", Variant(true)}, {"langs", Variant("de,en")}}},
      {"ResetAppRunners", [&] { fSession->ResetAppRunners(); }, TRequests::Resetapprunner, 0, {}},
      {"RemarkAdd", [&] { fSession->RemarkAdd(transaction, Class(), "D1", when, "Looks good"); },
       TRequests::RecordRemarkAdd, 42,
       {{"CLS", Variant("CONTRACTS")}, {"ID", Variant("D1")}, {"DAT", Variant::FromDate(when)},
        {"NOTE", Variant("Looks good")}}},
      {"RemarkDelete", [&] { fSession->RemarkDelete(nullptr, Class(), "D1", when); }, TRequests::RecordRemarkDelete, 0,
       {{"CLS", Variant("CONTRACTS")}, {"ID", Variant("D1")}, {"DAT", Variant::FromDate(when)}}},
      {"RemarksRead without a storage", [&] { fSession->RemarksRead(transaction, Class(), nullptr, "D1"); },
       TRequests::RecordRemarkRead, 42, {{"CLS", Variant("CONTRACTS")}, {"ID", Variant("D1")}}},
      {"RemarksRead of a storage", [&] { fSession->RemarksRead(nullptr, Class(), Store(), "D1"); },
       TRequests::RecordRemarkRead, 0,
       {{"CLS", Variant("CONTRACTS")}, {"storage", Variant("Second")}, {"ID", Variant("D1")}}},
      {"SettingsUpdate", [&] { fSession->SettingsUpdate("theme", "dark"); }, TRequests::SettingsUpdate, 0,
       {{"NAME", Variant("theme")}, {"VAL", Variant("dark")}}},
      {"SettingsDelete", [&] { fSession->SettingsDelete("theme"); }, TRequests::SettingsDelete, 0,
       {{"NAME", Variant("theme")}}},
      {"SettingsRead", [&] { fSession->SettingsRead(); }, TRequests::SettingsRead, 0, {}},
      {"GetLockedRecords", [&] { fSession->GetLockedRecords(); }, TRequests::StatsLockedrecords, 0, {}},
      {"GetLoggedUsers", [&] { fSession->GetLoggedUsers(); }, TRequests::StatsLoggedusers, 0, {}},
      {"PostServerMessage",
       [&] {
         // The temporary message lives until the whole call expression ends, so the raw pointer
         // taken from it is valid while the new reference is made. The expected value comes from a
         // second message built from the same number and text, so the comparison is by serialised
         // form.
         fSession->PostServerMessage(7, "u2", "ws-2", TRef<IServerMessage>(MakeRef<TServerMessage>(100002, "hi").get()),
                                     true);
       },
       TRequests::Message, 0,
       {{"session", Variant(int64_t(7))}, {"user", Variant("u2")}, {"host", Variant("ws-2")},
        {"message", Variant(MakeRef<TServerMessage>(100002, "hi")->ToString())}, {"propagated", Variant(true)}}},
      {"ServerRestart", [&] { fSession->ServerRestart(); }, TRequests::Restart, 0, {}},
      {"SchedulerRecheck", [&] { fSession->SchedulerRecheck(); }, TRequests::SchedulerCheck, 0, {}},
  };
  // Several codes occur in two rows, so each request is checked straight after its call, before
  // the next row can send another with the same code.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    c.call();
    ExpectSent(Only(c.code), c.transaction, c.params);
  }
  // Ends the transaction that the rows shared. It comes after the loop because the rows with 42
  // need it open.
  transaction->Rollback();
}

// Sets the check-out against the reads when the reply has no attachment: the check-out returns a
// null reference, the reads a set with no records. An attachment that is present but empty gives a
// set with no records in both.
TEST_F(SessionDocumentTest, ACheckOutGivesNothingWithoutAnAttachmentAndAReadAnEmptySet) {
  // Here set says whether the check-out must return an object at all, and records is the count
  // expected of whichever sets do come back.
  struct TCase {
    const char* what;
    std::vector<std::string> attachments;
    bool set;
    int32_t records;
  };
  for (const TCase& c : std::vector<TCase>{{"no attachment", {}, false, 0},
                                           {"an empty attachment", {""}, true, 0},
                                           {"a result set", {ResultSetBytes(2)}, true, 2}}) {
    SCOPED_TRACE(c.what);
    TCannedAnswer answer;
    answer.Attachments = c.attachments;
    Server().Answer(TRequests::DocumentCheckout, answer);
    TRef<IData> checkedOut = fSession->DocumentCheckOut(nullptr, Class(), "D1", "V1", "W1", "");
    EXPECT_EQ(static_cast<bool>(checkedOut), c.set);
    if (checkedOut) {
      EXPECT_EQ(checkedOut->GetRecordsCount(), c.records);
    }
    // All four answers must be in place first, because the list in the next loop sends its four
    // requests before the first result is looked at.
    for (int32_t code : {TRequests::DocumentFiles, TRequests::DocumentFileVersions, TRequests::RecordRemarkRead,
                         TRequests::SettingsRead}) {
      Server().Answer(code, answer);
    }
    for (const TRef<IData>& set : {fSession->FilesRead(nullptr, Class(), nullptr, "V1"),
                                   fSession->FileVersionsRead(nullptr, Class(), nullptr, "F1"),
                                   fSession->RemarksRead(nullptr, Class(), nullptr, "D1"), fSession->SettingsRead()}) {
      // Holds in the row without an attachment too, where the check-out gave null: callers of the
      // reads can use the set without a null test.
      ASSERT_TRUE(set);
      EXPECT_EQ(set->GetRecordsCount(), c.records);
    }
  }
  TCannedAnswer versions;
  // Each attachment becomes one set, in order. The empty one in the middle must stay as an empty
  // set; if it were dropped, the two-record set would move from index 2 to index 1.
  versions.Attachments = {ResultSetBytes(1), "", ResultSetBytes(2)};
  Server().Answer(TRequests::DocumentVersions, versions);
  const std::vector<TRef<IData>> sets = fSession->DocumentVersionsRead(nullptr, Class(), nullptr, "D1");
  // Stops the test on a wrong size, since the next lines index into the vector.
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[1]->GetRecordsCount(), 0);
  EXPECT_EQ(sets[2]->GetRecordsCount(), 2);
}

// Follows one retrieval per row from the canned reply to the disk, checking the error, the
// content, the file mode, the neighbouring files, and the extension and flags handed back.
TEST_F(SessionDocumentTest, ARetrievedFileIsWrittenWholeIntoItsFoldersAndItsExtensionAndFlagsComeFromTheReply) {
  test::TTempDir dir("retrieve");
  // Two mebibytes and 17 bytes, 2097169 in all, so the content does not end on a round block size
  // and a lost tail would be noticed.
  std::string file(1048576 * 2 + 17, '\0');
  // The low byte of i * 7 repeats every 256 bytes, and the shifted term adds one more every 2048.
  // Byte 0 is 0 while byte 2048 is 1, so neighbouring stretches differ and a misplaced one shows.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7 + (i >> 11));
  // An empty error means that the call must succeed; ext and flags are the values expected in the
  // caller's variables afterwards.
  struct TCase {
    const char* what;
    std::string relative;
    TCannedAnswer answer;
    std::string error;
    std::string content;  // "(none)": no file
    std::string ext;
    TDocumentFileFlags flags;
  };
  TCannedAnswer full, bare, refused, noAttachment;
  // The flags travel as a number: 10 is 8 + 2, two bits set, and the first row expects it back as
  // the two flags ffCompressed and ffSigned.
  full.Results = {{"EXT", Variant(".pdf")}, {"FLAG", Variant(10)}};
  full.Attachments = {file};
  bare.Attachments = {"short"};
  // The refusal is the text form of a server exception. The client must raise it again with the
  // bare message "No right fa", which is what the rows compare.
  refused.Error = EServerError("TServerSession", "FileRetrieve", 0, esError, "No right fa").Data()->Text();
  // The order of the rows matters, since they share one folder. The second overwrites the file
  // that the first made, and the third expects the "short" left by the second to survive its
  // refusal.
  const std::vector<TCase> cases = {
      {"into folders not there yet", "a/b/c/contract.pdf", full, "", file, ".pdf", {ffCompressed, ffSigned}},
      {"over that file, with a reply of nothing more", "a/b/c/contract.pdf", bare, "", "short", "", {}},
      {"a refusal changes nothing", "a/b/c/contract.pdf", refused, "No right fa", "short", "keep", {ffFolder}},
      {"a refusal makes no folder", "x/y/never.pdf", refused, "No right fa", "(none)", "keep", {ffFolder}},
      {"no attachment leaves an empty file", "empty.bin", noAttachment, "", "", "", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    Server().Answer(TRequests::DocumentFile, c.answer);
    // The extension and the flags start with values that no reply here gives. After a success
    // without EXT and FLAG they must be empty; after a refusal they must still be "keep" and
    // ffFolder.
    std::string path = dir.Path() + "/" + c.relative, ext = "keep";
    TDocumentFileFlags flags{ffFolder};
    const std::string error = ErrorOf([&] {
      // Neither is asked for: both are overwritten all the same.
      fSession->FileRetrieve(nullptr, Class(), nullptr, "A1", path, false, ext, false, flags);
    });
    EXPECT_EQ(error, c.error.empty() ? "no error" : c.error);
    // The path is a variable the call could change, so it is checked to be the same after success
    // and refusal alike.
    EXPECT_EQ(path, dir.Path() + "/" + c.relative);
    // For a refusal into new folders even the direct parent, x/y, must be missing: folders may be
    // made only once the server has agreed.
    if (c.content == "(none)") {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));
    } else {
      // Compared with EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print two
      // megabytes of content.
      EXPECT_TRUE(test::ReadFile(path) == c.content);
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // Readable and writable by the owner alone. The mask removes the file type bits that st_mode
      // also carries.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // Exactly one regular file may be in the folder, so a partly written or renamed helper file
      // left beside it would fail here. Folders are not counted, which matters for empty.bin,
      // whose parent also holds the folder "a".
      int files = 0;
      for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        files += e.is_regular_file();
      EXPECT_EQ(files, 1);
    }
    EXPECT_EQ(ext, c.ext);
    EXPECT_EQ(flags.ToBits(), c.flags.ToBits());
  }
}

TEST_F(SessionDocumentTest, ARetrievedFileThatArrivedInAFileReplacesALinksTargetAndLeavesNoTemporaryFile) {
  // Large enough to arrive in a file of the transport's, which moves in place as a replacement
  // would: through a link at the path to its target, the link itself kept.
  test::TTempDir dir("retrieve-link");
  const std::string file(1048576 + 5, 'r');
  TCannedAnswer full;
  full.Attachments = {file};
  const std::string target = dir.Path() + "/target.bin", link = dir.Path() + "/link.bin";
  // The stream is a temporary, so it is closed and its bytes written by the end of this statement,
  // before the retrieval replaces them.
  std::ofstream(target, std::ios::binary) << "old";
  std::filesystem::create_symlink(target, link);
  // Counts the regular files in the temporary folder. With the error code overload, a folder that
  // cannot be opened counts as 0 instead of throwing.
  const auto temporaries = [] {
    int count = 0;
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator(Environment().TemporaryDir(), ignored))
      count += e.is_regular_file();
    return count;
  };
  // The folder may hold files of others, so the test compares the count before and after rather
  // than expecting none.
  const int before = temporaries();
  Server().Answer(TRequests::DocumentFile, full);
  std::string path = link, ext;
  TDocumentFileFlags flags;
  fSession->FileRetrieve(nullptr, Class(), nullptr, "A1", path, false, ext, false, flags);
  // A plain rename onto the path would put a file in the link's place and leave "old" in the
  // target. This check and the next rule out both.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(test::ReadFile(target) == file);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The old target was created with the process's default mode, so 0600 shows that the new file
  // brings its own permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(temporaries(), before);
}

// Compares the hash that the call returns with one computed separately from the expected content,
// and the file on disk with the same content, so hash and file cannot drift apart unnoticed.
TEST_F(SessionDocumentTest, ARetrievalHashedWhileItArrivesGivesTheHashOfTheBytesWritten) {
  test::TTempDir dir("retrieve-hashed");
  // Received in many pieces, beyond the pieces queued for the hashing thread at once.
  std::string large((size_t(40) << 20) + 17, '\0');
  // As the shifted term grows by one every 512 bytes, byte 0 is 0 and byte 512 is 1. Pieces hashed
  // or written in the wrong order within such a stretch of the file would therefore change the
  // result.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 13 + (i >> 9));
  const struct {
    const char* what;
    std::vector<std::string> attachments;
    std::string content;
  } cases[] = {
      {"a large file", {large}, large},
      {"a short one in memory", {"short"}, "short"},
      {"an empty one", {""}, ""},
      {"none at all", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TCannedAnswer answer;
    answer.Attachments = c.attachments;
    Server().Answer(TRequests::DocumentFile, answer);
    // Every row writes to the same path, the longest first, so bytes left over from the 40
    // megabyte file would show when the five bytes of "short" replace it.
    std::string path = dir.Path() + "/file.bin", ext;
    TDocumentFileFlags flags;
    const std::optional<std::string> hash =
        fSession->FileRetrieveHashed(nullptr, Class(), nullptr, "A1", path, false, ext, false, flags);
    // A hash is required even for a reply without an attachment, where it is the hash of no bytes.
    // The assertion also guards the dereference below.
    ASSERT_TRUE(hash.has_value());
    EXPECT_EQ(*hash, GetHashString(c.content));
    EXPECT_TRUE(test::ReadFile(path) == c.content);
  }
}

// Tells apart three outcomes for each output: filled from the reply, emptied because the reply
// lacks it, and left alone because it was not asked for.
TEST_F(SessionDocumentTest, AnApplicationRunFillsWhatItAskedFor) {
  struct TCase {
    const char* what;
    bool askResult, askMeta;
    TNamedValues reply;
    std::string result, meta;  // afterwards ("untouched" when not asked for)
  };
  const std::vector<TCase> cases = {
      {"both", true, true, {{"result", Variant("42")}, {"meta", Variant("{\"type\":\"number\"}")}}, "42",
       "{\"type\":\"number\"}"},
      {"only the meta", false, true, {{"result", Variant("42")}, {"meta", Variant("{}")}}, "untouched", "{}"},
      {"a reply without them", true, true, {}, "", ""},
      {"nothing", false, false, {{"result", Variant("42")}}, "untouched", "untouched"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TCannedAnswer answer;
    answer.Results = c.reply;
    Server().Answer(TRequests::App, answer);
    std::string result = "untouched", meta = "untouched";
    // A null pointer is how a caller says that it does not want a value. In the "nothing" row the
    // server sends a result all the same, and it must be ignored.
    fSession->AppRun("A9", "", "{}", "", true, c.askResult ? &result : nullptr, c.askMeta ? &meta : nullptr);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(meta, c.meta);
    const TReceivedRequest request = Only(TRequests::App);
    // The request must say the same as the pointers did, so the server can tell which values are
    // wanted.
    EXPECT_EQ(VarToBool(request.Value("result")), c.askResult);
    EXPECT_EQ(VarToBool(request.Value("meta")), c.askMeta);
  }
}

TEST_F(SessionDocumentTest, TheStatusListsComeFromTheReplyAndTheLastRequestTimeIsTheNodes) {
  TRef<TRecordLockInfos> locks = MakeRef<TRecordLockInfos>();
  // The entry is filled in through the returned reference after it was added, so this must happen
  // before the list is turned to text for the reply below.
  TRef<IRecordLockInfo> lock = locks->Add();
  lock->SetCls("CONTRACTS");
  lock->SetID("D1");
  TRef<TLoggedUsers> users = MakeRef<TLoggedUsers>();
  // Two blank entries are enough, as only the count of the users is checked.
  users->Add();
  users->Add();
  TCannedAnswer lockedRecords, loggedUsers;
  lockedRecords.Results = {{"lockedRecords", Variant(locks->ToString())}};
  loggedUsers.Results = {{"loggedUsers", Variant(users->ToString())}};
  Server().Answer(TRequests::StatsLockedrecords, lockedRecords);
  Server().Answer(TRequests::StatsLoggedusers, loggedUsers);
  TRef<IRecordLockInfos> readLocks = fSession->GetLockedRecords();
  ASSERT_EQ(readLocks->Count(), 1);
  EXPECT_EQ(readLocks->Get(0)->GetID(), "D1");
  EXPECT_EQ(fSession->GetLoggedUsers()->Count(), 2);
  // Each prepared answer serves one request. This second call gets a reply without the list, which
  // must raise an error and not pass for an empty list.
  EXPECT_EQ(ErrorOf([&] { fSession->GetLockedRecords(); }), "Mandatory parameter lockedRecords is missing");
  EXPECT_EQ(ErrorOf([&] { fSession->GetLoggedUsers(); }), "Mandatory parameter loggedUsers is missing");

  // Read once and kept, because no request follows: the later comparisons can then ask for exact
  // equality.
  const TDateTime last = fSession->GetLastRequestAt();
  EXPECT_EQ(last, fSession->SocketConnection()->LastRequestAt());
  // Dates count in days, so 5.0 / 86400 allows five seconds between the last request and now, in
  // UTC.
  EXPECT_NEAR(last, NowUTC(), 5.0 / 86400);
  // Setting the time on the session must have no effect: the value read afterwards is still the
  // connection's, not 1.0.
  fSession->SetLastRequestAt(1.0);
  EXPECT_EQ(fSession->GetLastRequestAt(), last);
}

}  // namespace
}  // namespace kestrova
