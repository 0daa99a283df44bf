// Client.DocumentFiles.Transfer.test.cpp - the file transfer of a document request against the
// file-serving fake, which keeps what each document request carried (its items and the bytes of
// their contents) and answers as the node does (archive ids for the contents it stored, the
// items read back): which entries take part and how, the contents as they travel (zip, AES,
// hashes, a working-copy folder, links left out), flags, signatures and builds, deletes, a failed
// request that changes nothing and a retry that sends the same content, contents of 4 GiB refused
// before anything travels, and EndFilesUpdate's stamping, saving and cache-cleaner hand-over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "Common.Cache.h"
#include "Common.FileTransfer.h"
#include "DocumentFilesTestSupport.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

//! One item as a request carried it, with the bytes its local file held at that moment.
struct TSent {
  // Items() fills this struct by position, so the order of the fields must match its initializer.
  // A field added among the strings would shift the values after it into the wrong members without
  // a compile error.
  std::string Action, FileID, Name, Hash, SignedHash, ArchiveID;
  uint32_t Size = 0;
  int32_t Build = 0;
  uint8_t Flags = 0;
  TDateTime LastWriteTime = 0, SignTime = 0;
  bool HasContent = false;
  std::string Content;
};

// Takes a snapshot: each value and each content is copied out, so the result stays valid after the
// transfer has been answered, changed or released.
std::vector<TSent> Items(IFileTransfer& transfer) {
  std::vector<TSent> items;
  for (int32_t i = 0; i < transfer.Count(); ++i) {
    const TFileTransferItem& item = *transfer.Get(i);
    // HasContent comes from the file path alone, so an item for an empty file still counts as one
    // with content; Content starts empty and is read below.
    TSent sent{item.fAction, item.fFileID, item.fFileName, item.fHash, item.fSignedHash, item.fArchiveID, item.fSize,
               item.fBuild, item.fFlags.ToBits(), item.fLastWriteTime, item.fSignTime, !item.fFilePath.empty(), {}};
    // The bytes must be read now, because the path may name a temporary file that no longer exists
    // once the save has ended.
    if (sent.HasContent) sent.Content = Bytes(item.fFilePath);
    items.push_back(std::move(sent));
  }
  return items;
}

//! The file-serving fake that also answers document requests as the node does.
class TTransferSession : public TFileServingSession {
public:
  //! The items of each document request, in order.
  std::vector<std::vector<TSent>> Requests;
  // Counts the contents stored over the whole life of the session and is not reset when a test
  // clears Requests, so no archive id is given twice.
  int Stores = 0;

  // The items are kept before the base class runs. When a test makes the base call fail, the
  // request is therefore still on record, while Answer() is skipped and the items stay as they
  // were sent.
  void DocumentAdd(const TRef<ITransaction>& t, const TRef<IDataClass>& c, const std::string& id,
                   const TRef<IParameters>& params, const TRef<IFileTransfer>& transfer, bool checkIn,
                   const TRef<ILogAttributes>& log) override {
    Keep(transfer);
    TFileServingSession::DocumentAdd(t, c, id, params, transfer, checkIn, log);
    Answer(transfer);
  }
  void DocumentEdit(const TRef<ITransaction>& t, const TRef<IDataClass>& c, const std::string& id,
                    const std::string& version, const TRef<IParameters>& params, const TRef<IFileTransfer>& transfer,
                    bool checkIn, bool unlock, const TRef<ILogAttributes>& log) override {
    Keep(transfer);
    TFileServingSession::DocumentEdit(t, c, id, version, params, transfer, checkIn, unlock, log);
    Answer(transfer);
  }

private:
  // A request without a transfer is kept as an empty list, so the size of Requests equals the
  // number of document requests made.
  void Keep(const TRef<IFileTransfer>& transfer) { Requests.push_back(transfer ? Items(*transfer) : std::vector<TSent>{}); }
  //! Stores each content under a new archive id, then hands the items back as read from the answer.
  void Answer(const TRef<IFileTransfer>& transfer) {
    if (!transfer) return;
    for (int32_t i = 0; i < transfer->Count(); ++i) {
      TFileTransferItem& item = *transfer->Get(i);
      // An item without content gets no new archive id; a rename or a link keeps the one it was
      // sent with.
      if (item.fFilePath.empty()) continue;
      // The counter is raised first, so the first content stored in a session becomes "N1", the
      // second "N2".
      item.fArchiveID = "N" + std::to_string(++Stores);
      // Keeps the bytes under the new id, where a later retrieval finds them and where tests look
      // them up to compare hash and size.
      Stored[item.fArchiveID] = Bytes(item.fFilePath);
    }
    // The round trip through the text form leaves the caller with only what that form carries, as
    // if the items had been parsed from an answer.
    transfer->FromString(transfer->ToString());
  }
};

// Returns the contents of all entries joined in archive order, with no separator, and appends the
// entry names to names if it is given. Entries holding "2" and then "1" give "21".
std::string Unzipped(const std::string& archive, std::vector<std::string>* names = nullptr) {
  // The archive is opened by path, so the bytes have to be written to a file first; it is removed
  // again below.
  const std::string path = TemporaryFile(".zip");
  WriteBytes(path, archive);
  TZipFile zip;
  zip.Open(path, TZipMode::zmRead);
  std::string all;
  for (int i = 0; i < zip.GetFileCount(); ++i) {
    if (names) names->push_back(zip.GetFileInfo(i).FileName);
    all += zip.Read(i);
  }
  zip.Close();
  fs::remove(path);
  return all;
}

// Undoes the encryption only. Content that was also compressed is still a zip archive afterwards
// and has to go through Unzipped().
std::string Deciphered(const std::string& bytes) {
  return Decrypt(bytes, static_cast<int64_t>(bytes.size()), FileEncryptKey(), FileEncryptIV());
}

//! The temporary files of the program's temporary folder (transfers name theirs ".~tmp").
std::vector<std::string> TemporaryFiles() {
  std::vector<std::string> found;
  std::error_code ec;
  // With the error code given, a folder that cannot be opened yields an empty list instead of an
  // exception. The order of the entries is unspecified, which does not matter to tests that expect
  // none.
  for (const auto& entry : fs::directory_iterator(Environment().TemporaryDir(), ec))
    if (entry.path().extension() == ".~tmp") found.push_back(entry.path().string());
  return found;
}

//! Sets or clears the file's immutable attribute; false where the file system or the user cannot.
bool SetImmutable(const std::string& path, bool on) {
  // O_NONBLOCK keeps the open from waiting, should the path name a pipe; reading access is enough
  // for the attribute calls.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The present attributes are read first so that only the immutable bit changes and the others
  // are written back as they were.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  // Nothing is written if the read failed, since flags would then not hold the file's real
  // attributes.
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// Replaces the session made by the base fixture with one that records requests, and adds helpers
// that set a working copy's time relative to its entry's, which is how these tests make a copy
// count as unchanged or as changed.
class FileTransferTest : public DocumentFilesTest {
protected:
  void SetUp() override {
    // Has to run first: the session it puts into fFiles supplies the Info and LoggedGrantee copied
    // below.
    DocumentFilesTest::SetUp();
    fTransfer = MakeRef<TTransferSession>();
    fTransfer->SystemName = kAddress;
    fTransfer->Info = fFiles->Info;
    fTransfer->LoggedGrantee = fFiles->LoggedGrantee;
    // All three base references are pointed at the same object, so requests, content reads and the
    // controls used by the tests meet in one session. Leaving one behind would split the state
    // between two sessions.
    fFiles = fTransfer;
    fReading = fTransfer;
    fFake = fTransfer;
    LogIn();
  }

  //! A working copy as a retrieval leaves it: the bytes, stamped with the entry's "LWT".
  static void Retrieved(TDocumentFile* file, const std::string& bytes) {
    // Written before it is stamped, because writing sets the file's time to now. A time equal to
    // "LWT" makes the copy count as unchanged, so its content does not travel.
    WriteBytes(file->Path(), bytes);
    SetFileMs(file->Path(), UnixMs(file->LastWriteTime()));
  }
  //! The copy changed later by its user.
  static void Changed(TDocumentFile* file, const std::string& bytes, int64_t laterMs = 60000) {
    // By default the copy ends up 60000 ms, one minute, later than "LWT", which makes its content
    // travel when the document is checked out. The stamp again has to follow the write.
    WriteBytes(file->Path(), bytes);
    SetFileMs(file->Path(), UnixMs(file->LastWriteTime()) + laterMs);
  }
  //! The values the transfer may change, as text.
  static std::string Values(TDocumentFile* file) {
    // "LWT" is read as a raw value because it can be null for a new entry. Joining everything into
    // one string lets a test compare the whole state before and after with a single check.
    return V2Str(file->GetValueByName("LWT")) + "|" + file->Hash() + "|" + std::to_string(file->GetSize()) + "|" +
           file->LastSignedHash() + "|" + std::to_string(file->GetFlags().ToBits()) + "|" + file->ArchiveID() + "|" +
           std::to_string(file->VersionBuild());
  }

  TRef<TTransferSession> fTransfer;
};

// ---------------------------------------------------------------------------------------------
// Which entries take part, and how

TEST_F(FileTransferTest, EachEntryTakesPartAsItsStateSays) {
  struct TCase {
    const char* Label;
    TState State;
    //! Makes the change on the document's list; the entry the item is about.
    std::function<TDocumentFile*(TDocumentFiles*)> Change;
    const char* Action;  // nullptr: no item
    bool Content;
  };
  const std::vector<TCase> cases = {
      {"a new entry without working copy", TState::CheckedOutByMe,
       [](TDocumentFiles* files) {
         TDocumentFile* file = files->Add("new.txt");
         // Makes sure no copy exists, whether or not Add() made one; fs::remove accepts a missing
         // file.
         fs::remove(file->Path());
         return file;
       },
       "insert", false},
      {"a new entry with its copy", TState::CheckedOutByMe,
       [this](TDocumentFiles* files) {
         WriteBytes(fRoot.Path() + "/source.txt", "source");
         return files->Add("copied.txt", fRoot.Path() + "/source.txt");
       },
       "insert", true},
      {"a checked-in document's newer copy", TState::CheckedIn,
       [](TDocumentFiles* files) {
         // The copy is newer than the entry, yet no item may result: a checked-in document sends
         // no changes of its files.
         Changed(files->GetFile(0), "newer");
         return files->GetFile(0);
       },
       nullptr, false},
      {"a rename alone", TState::CheckedOutByMe,
       [](TDocumentFiles* files) {
         TDocumentFile* file = files->GetFile(0);
         // The copy is first made to match the entry's time, so that the new name is the only
         // difference and the item travels without content.
         Retrieved(file, "as stored");
         file->SetName("renamed.txt");
         return file;
       },
       "update", false},
      {"a changed copy", TState::CheckedOutByMe,
       [](TDocumentFiles* files) {
         Changed(files->GetFile(0), "changed");
         return files->GetFile(0);
       },
       "update", true},
      {"an unchanged copy", TState::CheckedOutByMe,
       [](TDocumentFiles* files) {
         Retrieved(files->GetFile(0), "as stored");
         return files->GetFile(0);
       },
       nullptr, false},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    // Each case works on a document of its own, so no entry or change is carried over from the
    // case before.
    TDataRecord* document = Document(c.State, "Doc " + std::to_string(++n));
    TDocumentFiles* files = Open(document, {{"a.txt", "A1", 0, "AB", "F0000000000000000000000000000001"}});
    TDocumentFile* file = c.Change(files);
    // Taken after the case's own change, so the comparison below covers only what
    // BeginFilesUpdate() does.
    const std::string before = Values(file);
    TRef<IFileTransfer> transfer = files->BeginFilesUpdate();
    const std::vector<TSent> items = Items(*transfer);
    // Nothing of the entry changes before the request succeeded.
    EXPECT_EQ(Values(file), before);
    if (!c.Action) {
      EXPECT_TRUE(items.empty());
      continue;
    }
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Action, c.Action);
    EXPECT_EQ(items[0].FileID, file->GetID());
    EXPECT_EQ(items[0].Name, file->GetName());
    EXPECT_EQ(items[0].HasContent, c.Content);
    if (!c.Content) {
      // Only values travel, as the entry holds them.
      EXPECT_EQ(items[0].Hash, file->Hash());
      EXPECT_EQ(items[0].Size, static_cast<uint32_t>(file->GetSize()));
      // An entry with a null "LWT" is expected to send a zero time, so both sides are then the
      // conversion of zero.
      EXPECT_EQ(UnixMs(items[0].LastWriteTime), file->IsValueNull("LWT") ? UnixMs(0) : UnixMs(file->LastWriteTime()));
    } else {
      EXPECT_EQ(items[0].Content, Bytes(file->Path()));
      // A missing time is turned into -1 so that it shows up as a mismatch instead of being
      // converted to some date that looks real.
      EXPECT_EQ(items[0].LastWriteTime == 0 ? -1 : UnixMs(items[0].LastWriteTime), FileMs(file->Path()));
    }
  }
}

// Runs the full save for each combination of class options and entry flags, undoes the layers of
// the sent bytes in reverse, and then checks that the entry took over the values that travelled.
TEST_F(FileTransferTest, ContentsTravelCompressedEncryptedAndHashedAsTheClassAndEntrySay) {
  const std::string text = "a text that travels\n";
  struct TCase {
    const char* Label;
    bool ClassCompresses, ClassEncrypts, Integrity;
    int32_t EntryFlag;
    bool Empty;
    bool Zipped, Enciphered;
  };
  // Flag 6 is 2 + 4, the compressed and the encrypted bit checked below. That case has both class
  // options off and still expects both steps, so the flags an entry already has are enough to
  // cause them.
  const std::vector<TCase> cases = {
      {"plain, with integrity", false, false, true, 0, false, false, false},
      {"plain, without integrity", false, false, false, 0, false, false, false},
      {"the class compresses and encrypts", true, true, true, 0, false, true, true},
      {"the class compresses", true, false, true, 0, false, true, false},
      {"the class encrypts, no integrity", false, true, false, 0, false, false, true},
      {"the entry was compressed and encrypted", false, false, true, 6, false, true, true},
      {"an empty file with integrity", false, false, true, 0, true, false, false},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    // The class object is shared by all cases, so all three options are set each time; otherwise
    // one case would inherit the setting of the last.
    fClass->FilesCompressed = c.ClassCompresses;
    fClass->FilesEncrypted = c.ClassEncrypts;
    fClass->FileIntegrity = c.Integrity;
    TDataRecord* document = Document(TState::CheckedOutByMe, "Doc " + std::to_string(++n));
    TDocumentFile* file = Open(document, {{"notes.txt", "A1", c.EntryFlag}})->GetFile(0);
    Changed(file, c.Empty ? std::string() : text);
    // Noted before the save, because the save must neither send another time nor touch the copy's
    // own.
    const int64_t copyMs = FileMs(file->Path());
    // Without this, index 0 below would be the first case's request.
    fTransfer->Requests.clear();
    document->Save();
    ASSERT_EQ(fTransfer->Requests.size(), 1u);
    ASSERT_EQ(fTransfer->Requests[0].size(), 1u);
    const TSent& sent = fTransfer->Requests[0][0];
    ASSERT_TRUE(sent.HasContent);
    std::string bytes = sent.Content;
    // Compression is applied before encryption, so the bytes have to be deciphered before they can
    // be opened as an archive.
    if (c.Enciphered) bytes = Deciphered(bytes);
    if (c.Zipped) {
      std::vector<std::string> names;
      bytes = Unzipped(bytes, &names);
      EXPECT_EQ(names, std::vector<std::string>{"notes.txt"});
    }
    EXPECT_EQ(bytes, c.Empty ? std::string() : text);
    // Size and hash describe the stored bytes.
    EXPECT_EQ(sent.Size, sent.Content.size());
    // Without integrity the hash is a fixed string of 64 zero characters, not an empty one. With
    // it, the hash covers the bytes as sent, after compression and encryption.
    const std::string hash = c.Integrity ? GetHashString(sent.Content) : std::string(64, '0');
    EXPECT_EQ(sent.Hash, hash);
    // The check above only compares with GetHashString(), so this one pins down that the hash of
    // an empty content is the empty string.
    if (c.Empty && c.Integrity) {
      EXPECT_EQ(sent.Hash, "");
    }
    EXPECT_EQ(UnixMs(sent.LastWriteTime), copyMs);
    EXPECT_EQ((sent.Flags & 2) != 0, c.Zipped);
    EXPECT_EQ((sent.Flags & 4) != 0, c.Enciphered);
    // After the request the entry holds what travelled, the node's archive id and the next build.
    EXPECT_EQ(file->GetIsCompressed(), c.Zipped);
    EXPECT_EQ(file->GetIsEncrypted(), c.Enciphered);
    EXPECT_EQ(file->GetSize(), static_cast<int64_t>(sent.Content.size()));
    EXPECT_EQ(file->Hash(), hash);
    EXPECT_EQ(UnixMs(file->LastWriteTime()), copyMs);
    // Each case stores exactly one content and the counter runs on, so its current value is the
    // number in the id just given.
    EXPECT_EQ(file->ArchiveID(), "N" + std::to_string(fTransfer->Stores));
    EXPECT_EQ(file->VersionBuild(), 1);
    EXPECT_EQ(file->GetStatus(), usUnmodified);
    EXPECT_FALSE(file->IsModified());
    EXPECT_FALSE(document->IsModified());
    EXPECT_EQ(FileMs(file->Path()), copyMs);
    EXPECT_EQ(TemporaryFiles(), std::vector<std::string>{});
  }
}

// Builds a folder holding regular files at two depths, an empty folder, two links and a pipe, and
// checks that only the regular files reach the archive and that what was left out is reported.
TEST_F(FileTransferTest, AWorkingCopyFolderTravelsAsAZipOfItsFilesWithoutItsLinks) {
  TDataRecord* document = Document(TState::CheckedOutByMe);
  TDocumentFiles* files = Open(document, {{"bundle", "A1"}});
  TDocumentFile* bundle = files->GetFile(0);
  const std::string dir = bundle->Path();
  WriteBytes(dir + "/one.txt", "1");
  WriteBytes(dir + "/deep/er/two.txt", "2");
  // Leaves no trace in the archive: only the two files are expected among its names.
  fs::create_directories(dir + "/empty");
  // Lies outside the working copy, so its text could get into the archive only by following one of
  // the two links below.
  const std::string secret = fRoot.Path() + "/secret.txt";
  WriteBytes(secret, "never sent");
  fs::create_symlink(secret, dir + "/link.txt");
  fs::create_directory_symlink(fRoot.Path(), dir + "/deep/tree");
  // Reading a pipe that has no writer would block, so sending it like a file would hang the test
  // rather than fail a check.
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
  // Set last, because creating entries in a folder changes the folder's own time.
  SetFileMs(dir, UnixMs(kLwt) + 1000);
  // A folder's own time is what counts as its copy's; the entry is changed by hand.
  bundle->SetChanged(true);
  TRef<IFileTransfer> transfer = files->BeginFilesUpdate();
  const std::vector<TSent> items = Items(*transfer);
  ASSERT_EQ(items.size(), 1u);
  std::vector<std::string> names;
  const std::string all = Unzipped(items[0].Content, &names);
  // The names are relative to the folder, use forward slashes and come sorted, "deep/er/two.txt"
  // before "one.txt". That order also explains the joined contents "21" checked next.
  EXPECT_EQ(names, (std::vector<std::string>{"deep/er/two.txt", "one.txt"}));
  EXPECT_EQ(all, "21");
  EXPECT_EQ(items[0].Flags & 2, 2);
  // Everything left out is gathered in a single report, which has to name each of the three.
  ASSERT_EQ(fReports.size(), 1u);
  EXPECT_EQ(fReports[0].Kind, 1);
  for (const char* left : {"link.txt", "deep/tree", "pipe"})
    EXPECT_NE(fReports[0].Text.find(left), std::string::npos) << left;
}

// Puts five different kinds of entry through one transfer. In the rows, flag 1 marks the folder, 8
// a signed file and 16 a file that is not retrievable; the last row is a link to another document.
TEST_F(FileTransferTest, FoldersLinksFlagsSignaturesAndBuildsAsTheyTravel) {
  TDataRecord* document = Document(TState::CheckedOutByMe);
  TDocumentFiles* files = Open(document, {{"docs", "", 1, "", "F0000000000000000000000000000001"},
                                          {"signed-kept.txt", "A2", 8, "", "F0000000000000000000000000000002"},
                                          {"signed-lost.txt", "A3", 8, "", "F0000000000000000000000000000003"},
                                          {"lost.txt", "A4", 16, "", "F0000000000000000000000000000004"},
                                          {"link.txt", "A5", 0, "", "F0000000000000000000000000000005", "ORDERS",
                                           "D0000000000000000000000000000009"}});
  TDocumentFile* docs = files->GetByID("F0000000000000000000000000000001", false);
  TDocumentFile* kept = files->GetByID("F0000000000000000000000000000002", false);
  TDocumentFile* lost = files->GetByID("F0000000000000000000000000000003", false);
  TDocumentFile* nonRetrievable = files->GetByID("F0000000000000000000000000000004", false);
  TDocumentFile* link = files->GetByID("F0000000000000000000000000000005", false);
  // All start at build 3, so each item is expected to carry 4, with or without content.
  for (TDocumentFile* file : {docs, kept, lost, nonRetrievable, link}) Put(file, "BUILD", Variant(int32_t(3)));
  // The folder's copy is newer: its time travels, with no content and no hash.
  fs::create_directories(docs->Path());
  SetFileMs(docs->Path(), UnixMs(kLwt) + 1000);
  // The folder is marked modified by hand so that it takes part in the transfer.
  docs->Edit();
  docs->SetModified(true);
  // A signer stamped the copy with the time it signed: "SDAT" then equals the copy's new time.
  Changed(kept, "signed bytes");
  // A date counts days, so the copy's time in milliseconds is divided by the 86400000 ms of a day
  // and added to the date of the Unix epoch. The result must match the copy's time, or the
  // signature would count as lost.
  Put(kept, "SDAT", Variant::FromDate(UnixToDateTime(0) + static_cast<double>(FileMs(kept->Path())) / 86400000.0));
  // A value that no real hash equals, so the later comparison holds only if the signed hash was
  // renewed from the content being sent.
  Put(kept, "SHASH", Variant(std::string("OLD")));
  Changed(lost, "changed after signing");
  // The signing time stays at the entry's old time while the copy is a minute newer, so the
  // signature no longer covers the content and the signed flag must go.
  Put(lost, "SDAT", Variant::FromDate(kLwt));
  Changed(nonRetrievable, "replaced");
  link->Edit();
  link->SetModified(true);

  TRef<IFileTransfer> transfer = files->BeginFilesUpdate();
  // Looked up by id because the order of the items is not part of this test. Two items with the
  // same id would collapse into one and fail the count of five.
  std::map<std::string, TSent> byID;
  for (const TSent& sent : Items(*transfer)) byID[sent.FileID] = sent;
  ASSERT_EQ(byID.size(), 5u);
  const TSent& folder = byID[docs->GetID()];
  EXPECT_FALSE(folder.HasContent);
  EXPECT_EQ(folder.Hash, std::string(64, '0'));
  EXPECT_EQ(UnixMs(folder.LastWriteTime), UnixMs(kLwt) + 1000);
  EXPECT_EQ(byID[kept->GetID()].Flags & 8, 8);
  EXPECT_EQ(byID[kept->GetID()].SignedHash, byID[kept->GetID()].Hash);
  EXPECT_EQ(byID[lost->GetID()].Flags & 8, 0);
  EXPECT_EQ(byID[nonRetrievable->GetID()].Flags & 16, 0);
  EXPECT_TRUE(byID[nonRetrievable->GetID()].HasContent);
  EXPECT_FALSE(byID[link->GetID()].HasContent);
  EXPECT_EQ(byID[link->GetID()].ArchiveID, "A5");
  for (const auto& [id, sent] : byID) EXPECT_EQ(sent.Build, 4) << id;

  // Called without a request in between, so the items come back as prepared and the entries take
  // their values from these.
  files->EndFilesUpdate(transfer);
  EXPECT_TRUE(kept->IsSigned());
  EXPECT_EQ(kept->LastSignedHash(), kept->Hash());
  EXPECT_FALSE(lost->IsSigned());
  // The entry keeps what it knows locally; only what is sent leaves the flag out.
  EXPECT_TRUE(nonRetrievable->GetFlags().Contains(ffNonRetrievable));
  EXPECT_EQ(link->ArchiveID(), "A5");
  EXPECT_EQ(docs->Hash(), std::string(64, '0'));
}

// Deleting a folder must produce an item for the folder and one for each stored file below it,
// with the folder first; the order of the two files is left open.
TEST_F(FileTransferTest, AFolderOfTwoDeletedGivesThreeDeleteItemsAndItsCopiesGo) {
  TDataRecord* document = Document(TState::CheckedOutByMe);
  TDocumentFiles* files = Open(document, {{"keep.txt", "A0"},
                                          {"docs", "", 1, "", "F0000000000000000000000000000001"},
                                          {"docs/a.txt", "A1", 0, "", "F0000000000000000000000000000002"},
                                          {"docs/b.txt", "A2", 0, "", "F0000000000000000000000000000003"}});
  TDocumentFile* docs = files->GetByName("docs", false);
  // Gives one child a build of its own, to see below that a delete item carries the entry's
  // present build and not the next one.
  Put(docs->Files()->GetFile(0), "BUILD", Variant(int32_t(7)));
  docs->Delete();
  TRef<IFileTransfer> transfer = files->BeginFilesUpdate();
  const std::vector<TSent> items = Items(*transfer);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].FileID, "F0000000000000000000000000000001");
  std::set<std::string> children{items[1].FileID, items[2].FileID};
  EXPECT_EQ(children,
            (std::set<std::string>{"F0000000000000000000000000000002", "F0000000000000000000000000000003"}));
  // Apart from id, build and archive id, a delete item is blank: the entry's name, hash, size,
  // time and flags are not sent.
  for (const TSent& item : items) {
    EXPECT_EQ(item.Action, "delete");
    EXPECT_EQ(item.Name, "");
    EXPECT_EQ(item.Hash, "");
    EXPECT_EQ(item.Size, 0u);
    EXPECT_EQ(item.LastWriteTime, 0);
    EXPECT_EQ(item.Flags, 0);
    EXPECT_FALSE(item.HasContent);
  }
  // Picks the item by its id, since either child may come first. The build stays 7; an update
  // would have sent 8.
  EXPECT_EQ(items[1].FileID == "F0000000000000000000000000000002" ? items[1].Build : items[2].Build, 7);
  EXPECT_EQ(items[1].ArchiveID == "A1" || items[2].ArchiveID == "A1", true);
}

// Makes removing a working copy impossible and checks that the update still completes, with the
// path written to the cache's removal list instead.
TEST_F(FileTransferTest, ADeletedCopyThatCannotGoIsLeftToTheCacheCleaner) {
  TDataRecord* document = Document(TState::CheckedOutByMe);
  TDocumentFiles* files = Open(document, {{"gone.txt", "A1"}, {"stays.txt", "A2"}});
  TDocumentFile* gone = files->GetFile(0);
  const std::string path = gone->Path();
  Retrieved(gone, "kept by the file system");
  // An immutable file stays whoever removes it; without that right a folder that cannot be written.
  const bool immutable = SetImmutable(path, true);
  // Root is not bound by folder permissions, so if the attribute cannot be set either, nothing
  // would keep the file in place.
  if (!immutable && ::geteuid() == 0) GTEST_SKIP() << "no way to make a file stay here";
  // Removing a file needs write permission on its folder, not on the file itself.
  if (!immutable) ::chmod(document->FilesCacheDir().c_str(), 0555);
  // The cache object outlives this test, so the old list file is remembered and restored at the
  // end; until then a list inside the test's own folder is used.
  const std::string removalList = Cache().RemovalListFile();
  Cache().SetRemovalListFile(fRoot.Path() + "/cache.ini");
  Cache().SetEnabled(true);
  gone->Delete();
  TRef<IFileTransfer> transfer = files->BeginFilesUpdate();
  // The copy that could not be removed must not surface as an exception, because the deletion
  // itself is complete by then.
  EXPECT_NO_THROW(files->EndFilesUpdate(transfer));
  // The entry leaves the list of deleted files even though its copy remains, so the next save does
  // not send the deletion again.
  EXPECT_EQ(files->DeletedCount(), 0);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_NE(Bytes(Cache().RemovalListFile()).find(path), std::string::npos);
  Cache().SetEnabled(false);
  Cache().SetRemovalListFile(removalList);
  // Undone so that the test folder can be cleaned up; an immutable file or a read-only folder
  // would prevent that.
  if (immutable) SetImmutable(path, false);
  else ::chmod(document->FilesCacheDir().c_str(), 0755);
}

// The rows name files such as "docs/a.txt" without a row for "docs", so the list makes that folder
// itself and it counts as new. Deleting it must still send the deletions of the stored entries
// below, but none for the made folder.
TEST_F(FileTransferTest, AFolderTheListMadeWhileLoadingSendsItsStoredChildrensDeletions) {
  struct TCase {
    const char* Label;
    std::vector<TFileRow> Rows;
    const char* Deleted;
    std::set<std::string> Deletes;  // the ids of the delete items
  };
  // The last case mixes both kinds: "p" is made and sends nothing of its own, while the stored
  // folder "p/q" and its file each need a delete item.
  const std::vector<TCase> cases = {
      {"a folder of two stored files",
       {{"docs/a.txt", "A1", 0, "", "F0000000000000000000000000000001"},
        {"docs/b.txt", "A2", 0, "", "F0000000000000000000000000000002"},
        {"keep.txt", "A3", 0, "", "F0000000000000000000000000000003"}},
       "docs",
       {"F0000000000000000000000000000001", "F0000000000000000000000000000002"}},
      {"two folders made, the file below both",
       {{"x/y/c.txt", "A1", 0, "", "F0000000000000000000000000000004"}},
       "x",
       {"F0000000000000000000000000000004"}},
      {"a stored folder below a made one",
       {{"p/q", "", 1, "", "F0000000000000000000000000000005"},
        {"p/q/d.txt", "A1", 0, "", "F0000000000000000000000000000006"}},
       "p",
       {"F0000000000000000000000000000005", "F0000000000000000000000000000006"}},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    TDataRecord* document = Document(TState::CheckedOutByMe, "Doc " + std::to_string(++n));
    TDocumentFiles* files = Open(document, c.Rows);
    TDocumentFile* folder = files->GetByName(c.Deleted, false);
    ASSERT_NE(folder, nullptr);
    ASSERT_TRUE(folder->IsNew());
    // Noted before Delete(), so that the made folder's id can be looked for among the items.
    const std::string madeID = folder->GetID();
    folder->Delete();
    // The folder was never stored, yet its deletion has to mark the document as modified, or the
    // save would have nothing to send.
    EXPECT_TRUE(document->IsModified());
    fTransfer->Requests.clear();
    document->Save();
    ASSERT_EQ(fTransfer->Requests.size(), 1u);
    std::set<std::string> deletes;
    for (const TSent& item : fTransfer->Requests[0]) {
      EXPECT_EQ(item.Action, "delete") << item.FileID;
      EXPECT_NE(item.FileID, madeID);
      deletes.insert(item.FileID);
    }
    EXPECT_EQ(deletes, c.Deletes);
    EXPECT_EQ(files->DeletedCount(), 0);
    EXPECT_FALSE(document->IsModified());
  }
}

// Both a folder and a compressed file travel as zip archives, so a folder with one file looks much
// like a compressed file. The test saves, removes the copy and retrieves again to check that each
// comes back as what it was.
TEST_F(FileTransferTest, AWorkingCopyFolderComesBackAsAFolderAndACompressedFileAsAFile) {
  fClass->FilesCompressed = true;
  struct TCase {
    const char* Label;
    std::map<std::string, std::string> Members;  // a folder's files; none for a plain file
    bool Renamed;                                // renamed after its upload, the content left as it was
  };
  const std::vector<TCase> cases = {
      {"a folder of one file", {{"only.txt", "the one"}}, false},
      {"a folder of one file below a folder", {{"deep/two.txt", "2"}}, false},
      {"a folder of two files", {{"a.txt", "a"}, {"b.txt", "b"}}, false},
      {"an empty folder", {}, false},
      {"a compressed file", {}, false},
      {"a compressed file renamed", {}, true},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    // Members is empty both for the empty folder and for the plain files, so the label decides.
    // Rewording that label would silently turn the case into one about a file.
    const bool folder = !c.Members.empty() || std::string(c.Label) == "an empty folder";
    TDataRecord* document = Document(TState::CheckedOutByMe, "Doc " + std::to_string(++n));
    TDocumentFile* file = Open(document, {{"bundle", "A1"}})->GetFile(0);
    if (folder) {
      // Needed for the empty folder, for which the loop below writes nothing that would create it.
      fs::create_directories(file->Path());
      for (const auto& [name, bytes] : c.Members) WriteBytes(file->Path() + "/" + name, bytes);
      file->SetChanged(true);
    } else {
      Changed(file, "compressed bytes");
    }
    document->Save();
    // A changed archive id shows that the content really was uploaded, so the retrieval below
    // reads the new archive and not "A1".
    ASSERT_NE(file->ArchiveID(), "A1");
    if (c.Renamed) {
      // The second save sends the new name without content. The stored archive still holds the
      // file under its old name, and the retrieval has to cope with that.
      file->SetName("renamed");
      document->Save();
    }
    // A fresh retrieval of what was stored.
    fs::remove_all(file->Path());
    file->Retrieve();
    ASSERT_TRUE(file->PathExists());
    EXPECT_EQ(file->PathIsFolder(), folder);
    if (!folder) {
      EXPECT_EQ(Bytes(file->Path()), "compressed bytes");
      continue;
    }
    // For the empty folder both sides are empty maps; that the folder itself exists was checked
    // above.
    EXPECT_EQ(FilesBelow(file->Path()), c.Members);
  }
}

TEST_F(FileTransferTest, AFileWithAnEmptyNameTravelsAsItsDocumentsFolderAndComesBackAsOne) {
  // A module application's one file: its copy is the document's folder, which also holds the
  // work folder other entries' retrievals use; that work never travels.
  struct TCase {
    const char* Label;
    std::map<std::string, std::string> Members;
  };
  const std::vector<TCase> cases = {
      {"one file", {{"index.js", "module"}}},
      {"one file below a folder", {{"lib/a.js", "a"}}},
      {"two files", {{"index.js", "i"}, {"lib/a.js", "a"}}},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    TDataRecord* document = Document(TState::CheckedOutByMe, "Module " + std::to_string(++n));
    TDocumentFile* file = Open(document, {{"", "A1", 2}})->GetFile(0);
    // With an empty name the entry's path is the document's cache folder itself, without the
    // trailing slash.
    ASSERT_EQ(file->Path() + "/", document->FilesCacheDir());
    for (const auto& [name, bytes] : c.Members) WriteBytes(file->Path() + "/" + name, bytes);
    // Lies inside the folder that is about to be sent, so the exact comparison of names below
    // fails if the work folder is packed as well.
    WriteBytes(document->FilesCacheDir() + TDocumentFile::kWorkFolder + "/1-left.raw", "work");
    file->SetChanged(true);
    // Requests is not cleared here, so the new request is recognised by the count growing by one.
    const size_t before = fTransfer->Requests.size();
    document->Save();
    ASSERT_EQ(fTransfer->Requests.size(), before + 1);
    const std::vector<TSent>& items = fTransfer->Requests.back();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Name, "");
    EXPECT_EQ(items[0].Flags & 2, 2);
    std::vector<std::string> names;
    Unzipped(items[0].Content, &names);
    std::vector<std::string> members;
    for (const auto& member : c.Members) members.push_back(member.first);
    // Members is a sorted map, so its keys come in the same order as the archive's names,
    // "index.js" before "lib/a.js".
    EXPECT_EQ(names, members);
    ASSERT_NE(file->ArchiveID(), "A1");

    // A fresh retrieval of what was stored gives the folder back, not a file.
    fs::remove_all(file->Path());
    file->Retrieve();
    ASSERT_TRUE(file->PathIsFolder());
    EXPECT_EQ(FilesBelow(file->Path()), c.Members);
    // After a retrieval the folder must not count as changed, or the next save would send the same
    // content again.
    EXPECT_FALSE(file->IsModifiedLocally());
  }
}

// ---------------------------------------------------------------------------------------------
// The document's save

TEST_F(FileTransferTest, AFailedSaveChangesNothingAndTheNextSendsTheSameContent) {
  // All three options are on, so the content passes through temporary files for compression and
  // encryption, which must be gone after a failure too.
  fClass->FilesCompressed = true;
  fClass->FilesEncrypted = true;
  fClass->FileIntegrity = true;
  TDataRecord* document = Document(TState::CheckedOutByMe);
  TDocumentFiles* files = Open(document, {{"a.txt", "A1"}, {"old.txt", "A2", 0, "", "F0000000000000000000000000000002"}});
  TDocumentFile* file = files->GetFile(0);
  Changed(file, "the new content");
  // A waiting deletion is part of what a failed request has to leave untouched.
  files->GetByName("old.txt", false)->Delete();
  const std::string before = Values(file);
  const int64_t copyMs = FileMs(file->Path());
  // The fake throws this from the named request. The items are recorded before that happens, so
  // the failed request still appears in Requests.
  fTransfer->Failures["DocumentEdit"] = std::make_exception_ptr(Exception("Connection closed by the peer"));
  EXPECT_THROW(document->Save(), Exception);
  ASSERT_EQ(fTransfer->Requests.size(), 1u);
  EXPECT_EQ(Values(file), before);
  // The deletion stays pending, so the next save can send it again.
  EXPECT_EQ(files->DeletedCount(), 1);
  EXPECT_TRUE(document->IsModified());
  EXPECT_TRUE(file->IsModified());
  EXPECT_EQ(FileMs(file->Path()), copyMs);
  EXPECT_EQ(TemporaryFiles(), std::vector<std::string>{});

  fTransfer->Failures.clear();
  document->Save();
  ASSERT_EQ(fTransfer->Requests.size(), 2u);
  // These refer into Requests itself, so they are taken only after the second save; another
  // request added later could move the lists and leave them dangling.
  const std::vector<TSent>& first = fTransfer->Requests[0];
  const std::vector<TSent>& second = fTransfer->Requests[1];
  ASSERT_EQ(second.size(), 2u);
  // Deletions come before updates in the transfer.
  EXPECT_EQ(second[0].Action, "delete");
  EXPECT_EQ(second[1].Action, "update");
  ASSERT_TRUE(second[1].HasContent);
  // The same content travels again (the cipher's bytes are the same for the same archive).
  EXPECT_EQ(Unzipped(Deciphered(second[1].Content)), "the new content");
  EXPECT_EQ(Unzipped(Deciphered(first[1].Content)), "the new content");
  // Hash and size have to match the archive as stored, compressed and encrypted, and not the text
  // of the working copy.
  EXPECT_EQ(file->Hash(), GetHashString(fTransfer->Stored[file->ArchiveID()]));
  EXPECT_EQ(file->GetSize(), static_cast<int64_t>(fTransfer->Stored[file->ArchiveID()].size()));
  EXPECT_EQ(files->DeletedCount(), 0);
  EXPECT_FALSE(document->IsModified());
  EXPECT_EQ(TemporaryFiles(), std::vector<std::string>{});
  // The copy counts as unchanged, and a retrieval keeps it.
  file->Retrieve();
  EXPECT_EQ(Bytes(file->Path()), "the new content");
  EXPECT_EQ(FileMs(file->Path()), copyMs);
}

// A document that was never saved goes out as DocumentAdd, carrying its folder and the file inside
// it as two inserts.
TEST_F(FileTransferTest, ANewDocumentAddsItsFilesAndItsFoldersWithTheirContents) {
  fClass->FileIntegrity = true;
  fClass->Granted = TRights("c,w,fa,fc");
  TDataRecord* document = Document(TState::New);
  TDocumentFiles* files = document->Files();
  ASSERT_NE(files, nullptr);
  WriteBytes(fRoot.Path() + "/in.txt", "inside");
  TDocumentFile* folder = files->InternalAdd("docs", {}, true);
  // The file is added to the folder's own list but under its full name, with the folder's name in
  // front.
  TDocumentFile* inner = folder->Files()->InternalAdd("docs/in.txt", fRoot.Path() + "/in.txt", false);
  document->Save();
  ASSERT_EQ(fTransfer->Requests.size(), 1u);
  EXPECT_EQ(fTransfer->CountOf("DocumentAdd"), 1);
  const std::vector<TSent>& items = fTransfer->Requests[0];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Action, "insert");
  // The folder's item comes before that of the file it contains.
  EXPECT_EQ(items[0].FileID, folder->GetID());
  EXPECT_EQ(items[1].FileID, inner->GetID());
  EXPECT_EQ(items[1].Content, "inside");
  EXPECT_EQ(items[1].Hash, GetHashString(std::string("inside")));
  // The folder has no content and uses up no archive id, so the file gets the first one.
  EXPECT_EQ(inner->ArchiveID(), "N1");
  EXPECT_EQ(inner->GetStatus(), usUnmodified);
  EXPECT_EQ(folder->GetStatus(), usUnmodified);
}

// An item's size is a 32-bit value, so 4294967295 bytes is the most it can hold; 4 GiB, one byte
// more, would wrap to 0. The limit applies to the bytes as they would travel, after encryption.
TEST_F(FileTransferTest, AContentOf4GiBIsRefusedBeforeAnythingTravels) {
  struct TCase {
    const char* Label;
    bool Encrypts;
    uint64_t Size;
    bool Refused;
  };
  // In the last case the file itself still fits, but encryption lengthens it past the limit, so a
  // check of the working copy's size alone would not catch it.
  const std::vector<TCase> cases = {
      {"4 GiB", false, uint64_t(1) << 32, true},
      {"one byte less", false, (uint64_t(1) << 32) - 1, false},
      {"one byte less, encrypted to more", true, (uint64_t(1) << 32) - 1, true},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    fClass->FilesEncrypted = c.Encrypts;
    TDataRecord* document = Document(TState::CheckedOutByMe, "Large " + std::to_string(++n));
    TDocumentFile* file = Open(document, {{"huge.bin", "A1"}})->GetFile(0);
    // A sparse file: its size costs no disk.
    WriteBytes(file->Path(), "");
    fs::resize_file(file->Path(), c.Size);
    // Only a copy newer than its entry has its content sent, so without the stamp a size check
    // might never be reached.
    SetFileMs(file->Path(), UnixMs(kLwt) + 1000);
    const std::string before = Values(file);
    if (!c.Refused) {
      // Preparing it is not refused; the items are checked, not sent.
      TRef<IFileTransfer> transfer;
      ASSERT_NO_THROW(transfer = document->Files()->BeginFilesUpdate());
      // The cast loses nothing here, since 4294967295 is the largest value of the type. Items() is
      // not used because it would read the whole file into memory.
      EXPECT_EQ(transfer->Get(0)->fSize, static_cast<uint32_t>(c.Size));
      fs::remove(file->Path());
      continue;
    }
    fTransfer->Requests.clear();
    // Caught by hand rather than with EXPECT_THROW so that the message can be examined; an
    // exception of another type leaves the test and fails it.
    try {
      document->Save();
      ADD_FAILURE() << "saved";
    } catch (const EClientError& e) {
      EXPECT_NE(std::string(e.what()).find("smaller than 4 GiB"), std::string::npos) << e.what();
    }
    // The refusal has to come while the transfer is being prepared, so that no request is made and
    // the entry keeps its values.
    EXPECT_TRUE(fTransfer->Requests.empty());
    EXPECT_EQ(Values(file), before);
    EXPECT_EQ(TemporaryFiles(), std::vector<std::string>{});
    // Removed at once, so that a file of this apparent size is not left behind for the next case.
    fs::remove(file->Path());
  }
}

}  // namespace
}  // namespace kestrova::test
