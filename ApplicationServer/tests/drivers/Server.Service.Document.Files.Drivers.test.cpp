// Server.Service.Document.Files.Drivers.test.cpp - documents' files on a system database of the
// backend's real driver with a built-in file storage: finalizing and packing, the reads of versions
// and files, real contents retrieved byte for byte and shared by a check-out, when a content is
// removed (after the outermost commit, when no row names it) and what is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "Common.Exception.h"
#include "Common.Utils.Crypto.h"
#include "DocumentServices.h"

namespace kestrova {
namespace {

using test::Id;
using test::Milliseconds;
using test::TCaller;
using test::Values;

// Fixture whose AddVersion sets up state without the document service: it writes version and file
// rows by plain SQL and archives the bytes through fFiles. A test can so choose version numbers,
// creators and repeated file ids freely, but must then keep the document's own row in step itself.
class DocumentFiles : public test::DocumentServicesTest {
protected:
  // The root class's name is the base of the table names built here: on its own for the documents,
  // with $V for their versions and with $F for the files.
  static std::string Root(const TRef<TFakeDataClass>& cls) { return cls->GetRootClass()->GetName(); }
  std::vector<TRef<TFakeDataClass>> Both() { return {fDocs, fReports}; }
  //! A version row of the document and a file row in it whose content is bytes, archived.
  std::string AddVersion(const TRef<TFakeDataClass>& cls, const std::string& id, const std::string& ver, int32_t major,
                         int32_t minor, const std::string& creator, const std::string& fileID, const std::string& name,
                         const std::string& bytes) {
    const std::string root = Root(cls);
    Exec("INSERT INTO " + root + "$V (ID, VER, VERC, VERCD, MAJOR, MINOR) VALUES (:ID, :VER, :C, :D, :MA, :MI)",
         {{"ID", id}, {"VER", ver}, {"C", creator}, {"D", Variant::FromDate(fNow)}, {"MA", major}, {"MI", minor}});
    // Without a file id the version stays without files, and the empty result says that nothing
    // was archived.
    if (fileID.empty()) return {};
    const std::string path = fArchive.Path() + "/incoming";
    // The stream is a temporary, so it is closed and its bytes are on disk before FileArchive
    // reads the path. Every call reuses the same path; opening truncates it, so a longer content
    // from an earlier call leaves no tail.
    std::ofstream(path, std::ios::binary) << bytes;
    std::string archiveID;
    fFiles->FileArchive(path, archiveID);
    // The file row is told apart by ID and VER together: the same fileID may be given for several
    // versions, which makes them versions of one file.
    Exec("INSERT INTO " + root + "$F (ID, VER, NAME, BUILD, FLAG, ARCHID, FSIZE) VALUES (:ID, :VER, :N, 1, 0, :A, :S)",
         {{"ID", fileID}, {"VER", ver}, {"N", name}, {"A", archiveID}, {"S", static_cast<int32_t>(bytes.size())}});
    return archiveID;
  }
  static TStringList List(std::initializer_list<std::string> ids) {
    TStringList list;
    for (const std::string& id : ids) list.Add(id);
    return list;
  }
  //! Makes the archive type one whose contents FileDelete removes, with a file storage read anew.
  void RemovingContents() {
    // The type has to be changed on disk before the new storage loads its drivers, as the one
    // loaded earlier does not serve for this.
    test::MakeArchiveTemporary(fArchive.Path());
    fFiles = MakeRef<TFileStorage>();
    fFiles->SetName("docs");
    fFiles->SetDriver("builtin");
    fFiles->SetHostName(fArchive.Path());
    fFiles->LoadDrivers();
    // The system storage still refers to the former object; without this the service would go on
    // using that one while the test looks into the new one.
    fSystem->FileStorage = TRef<IFileStorage>(fFiles.get());
  }
  // Tells by a trial retrieval whether a content is still there. Any standard exception counts as
  // "gone", so a storage that is broken for another reason would also read as false.
  bool Stored(const std::string& archiveID) {
    std::string path;
    try {
      fFiles->FileRetrieve(archiveID, path);
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }
};

// The list given to the service mixes what may go (the first version and v2) with what may not:
// the current version, a version of another document and an id that names nothing. The ones that
// must stay are passed without an error being expected.
TEST_F(DocumentFiles, FinalizingSetsTheStatusAndPacksTheListedVersionsButNeverTheCurrentOne) {
  TRef<TServerSession> owner = Session(TCaller::Owner);
  int n = 1000;
  for (const TRef<TFakeDataClass>& cls : Both()) {
    SCOPED_TRACE(cls->GetName());
    const std::string root = Root(cls);
    // Five new ids per class, 1001 to 1005 in the first round and 1006 to 1010 in the second.
    const std::string id = Id(++n), other = Id(++n), v2 = Id(++n), v3 = Id(++n), foreign = Id(++n);
    AddDocument(owner, TRef<IDataClass>(cls.get()), id, true, {{"a.txt", "one"}});
    AddDocument(owner, TRef<IDataClass>(cls.get()), other, true);
    AddVersion(cls, id, v2, 1, 1, test::kOwnerID, Id(7101), "a.txt", "two");
    AddVersion(cls, id, v3, 1, 2, test::kOwnerID, Id(7102), "a.txt", "three");
    AddVersion(cls, other, foreign, 1, 1, test::kOwnerID, Id(7103), "b.txt", "other");
    // AddVersion leaves the document's row alone, so v3 is made the current version by hand.
    // STATUS starts at 1 so that the 8 expected later can come only from finalizing.
    Exec("UPDATE " + root + " SET VER = :V, STATUS = 1 WHERE ID = :ID", {{"V", v3}, {"ID", id}});
    // The clock moves on after the documents were added; MDAT can match it only if finalizing
    // wrote the time anew.
    fNow += 1;
    Run(owner, [&](TDocumentService& d, const TRef<ITransaction>& t) {
      d.DocumentFinalize(t, TRef<IDataClass>(cls.get()), id, List({id, v2, v3, foreign, Id(99)}));
    });
    EXPECT_EQ(V2Int(ValueOf(root, id, "STATUS"), -1), 8);
    EXPECT_EQ(Milliseconds(V2DateTime(ValueOf(root, id, "MDAT"))), Milliseconds(fNow));
    // The first two go with their files, the current one and another document's stay.
    for (const std::string& ver : {id, v2}) {
      // A document's first version carries the document's own id, which is why id can stand in the
      // VER column here.
      EXPECT_EQ(Where(root + "$V", "VER", ver)->GetRecordsCount(), 0);
      EXPECT_EQ(Where(root + "$F", "VER", ver)->GetRecordsCount(), 0);
    }
    for (const std::string& ver : {v3, foreign}) {
      EXPECT_EQ(Where(root + "$V", "VER", ver)->GetRecordsCount(), 1);
      EXPECT_EQ(Where(root + "$F", "VER", ver)->GetRecordsCount(), 1);
    }
    // An empty list only sets the status.
    Exec("UPDATE " + root + " SET STATUS = 0 WHERE ID = :ID", {{"ID", other}});
    Run(owner, [&](TDocumentService& d, const TRef<ITransaction>& t) {
      d.DocumentFinalize(t, TRef<IDataClass>(cls.get()), other, TStringList());
    });
    EXPECT_EQ(V2Int(ValueOf(root, other, "STATUS"), -1), 8);
    // The one row is the foreign version inserted above under this document's ID; added checked in
    // and without files, the document has none for its first version.
    EXPECT_EQ(Where(root + "$V", "ID", other)->GetRecordsCount(), 1);
  }
}

TEST_F(DocumentFiles, TheReadsGiveVersionsByNumberFilesByNameAndOneFileInEveryVersion) {
  TRef<TServerSession> owner = Session(TCaller::Owner);
  const std::string id = Id(1001), file = Id(7001);
  AddDocument(owner, TRef<IDataClass>(fReports.get()), id, true);
  // The minor numbers 9 and 10 tell an order by number from one by text: descending as numbers 10
  // comes before 9, as text "9" would come before "10".
  const std::string v19 = Id(2001), v110 = Id(2002), v20 = Id(2003);
  // Three versions hold the same file id, so that the history read has three rows to find. Each
  // has another creator, which shows that VERC comes from the row's own version.
  AddVersion(fReports, id, v19, 1, 9, test::kOwnerID, file, "b.txt", "nine");
  AddVersion(fReports, id, v110, 1, 10, test::kUserID, file, "b.txt", "ten");
  AddVersion(fReports, id, v20, 2, 0, test::kAdministratorID, file, "b.txt", "two");
  // A version without files: it must appear in the list of versions, yet adds nothing to the
  // file's history.
  AddVersion(fReports, id, Id(2004), 0, 1, test::kOwnerID, "", "", "");
  // Inserted after b.txt but expected before it, so the order must come from the name. The row has
  // no ARCHID or FSIZE and is still listed.
  Exec("INSERT INTO REPORTS$F (ID, VER, NAME, BUILD, FLAG) VALUES (:ID, :VER, 'a.txt', 1, 0)",
       {{"ID", Id(7002)}, {"VER", v20}});
  TRef<ITransaction> t = owner->AcquireTransaction();
  TRef<TDocumentService> d = Documents(owner);
  std::vector<TRef<IData>> versions = d->DocumentVersionsRead(t, TRef<IDataClass>(fReports.get()), System(), id);
  ASSERT_EQ(versions.size(), 1u);
  std::vector<std::string> order;
  for (int32_t r = 0; r < versions[0]->GetRecordsCount(); ++r)
    order.push_back(V2Str(versions[0]->GetValueByName(r, "MAJOR")) + "." +
                    V2Str(versions[0]->GetValueByName(r, "MINOR")));
  // Added checked in without files, the document has no row of its own first version.
  EXPECT_EQ(order, (std::vector<std::string>{"2.0", "1.10", "1.9", "0.1"}));

  TRef<IData> files = d->FilesRead(t, TRef<IDataClass>(fReports.get()), nullptr, v20);
  ASSERT_EQ(files->GetRecordsCount(), 2);
  EXPECT_EQ(V2Str(files->GetValueByName(0, "NAME")), "a.txt");
  EXPECT_EQ(V2Str(files->GetValueByName(1, "NAME")), "b.txt");

  TRef<IData> history = d->FileVersionsRead(t, TRef<IDataClass>(fReports.get()), nullptr, file);
  ASSERT_EQ(history->GetRecordsCount(), 3);
  // Major, minor and creator of each version that holds the file, newest first.
  const std::vector<std::tuple<int32_t, int32_t, std::string>> expected{
      {2, 0, test::kAdministratorID}, {1, 10, test::kUserID}, {1, 9, test::kOwnerID}};
  for (int32_t r = 0; r < 3; ++r) {
    EXPECT_EQ(V2Int(history->GetValueByName(r, "MAJOR"), -1), std::get<0>(expected[r]));
    EXPECT_EQ(V2Int(history->GetValueByName(r, "MINOR"), -1), std::get<1>(expected[r]));
    EXPECT_EQ(V2Str(history->GetValueByName(r, "VERC")), std::get<2>(expected[r]));
    EXPECT_EQ(V2Str(history->GetValueByName(r, "ID")), file);
  }
}

TEST_F(DocumentFiles, RealContentsComeBackByteForByteAndACheckOutSharesThem) {
  TRef<TServerSession> owner = Session(TCaller::Owner);
  // An empty content, a tiny one, 1 MiB and 64 MiB.
  const std::vector<size_t> sizes{0, 3, 1 << 20, 64u << 20};
  std::vector<std::string> contents;
  std::vector<TFileTransferItem> items;
  test::TTempDir incoming{"incoming"};
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string bytes(sizes[i], '\0');
    // A repeatable pattern in which 256 consecutive bytes take every value once, as 131 is odd;
    // zero bytes and line ends are among them, so a text mode or a stop at a zero would show. The
    // index shifts the start: for i = 1 the three bytes are 7, 138 and 13 (2 * 131 + 7 = 269, less
    // 256).
    for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((b * 131 + i * 7) & 0xFF);
    contents.push_back(bytes);
    // Attachments arrive as local files; what the client says of them counts for nothing.
    TFileTransferItem item;
    item.fFileID = Id(7001 + static_cast<int>(i));
    item.fFileName = "file" + std::to_string(i) + ".bin";
    item.fFilePath = incoming.Path() + "/" + item.fFileName;
    item.fSize = 12345;
    item.fHash = "CLIENT";
    std::ofstream(item.fFilePath, std::ios::binary) << bytes;
    items.push_back(item);
  }
  const std::string id = Id(1001);
  for (const TRef<TFakeDataClass>& cls : Both()) {
    SCOPED_TRACE(cls->GetName());
    // A class without security is seen by whom it is granted to as a whole.
    Grant(test::kOwnerID, cls->GetID());
    const std::string doc = cls == fDocs ? id : Id(1002);
    // The files are written again for the second class, so that its add does not depend on what
    // the first one left of them.
    if (cls == fReports)
      for (size_t i = 0; i < items.size(); ++i) std::ofstream(items[i].fFilePath, std::ios::binary) << contents[i];
    Run(owner, [&](TDocumentService& d, const TRef<ITransaction>& t) {
      d.DocumentAdd(t, TRef<IDataClass>(cls.get()), doc, Values({}), Transfer(items), true);
    });
    const std::string root = Root(cls);
    // Sorted by name, row r is file r and can be compared with sizes[r] and contents[r]. This
    // holds up to ten files; "file10.bin" would sort before "file2.bin".
    TRef<IData> rows = Where(root + "$F", "VER", doc, "NAME");
    ASSERT_EQ(rows->GetRecordsCount(), 4);
    for (int32_t r = 0; r < 4; ++r) {
      const std::string archiveID = V2Str(rows->GetValueByName(r, "ARCHID"));
      // Size and hash must be those of the bytes, not the 12345 and "CLIENT" sent with the item.
      EXPECT_EQ(V2Int64(rows->GetValueByName(r, "FSIZE"), -1), static_cast<int64_t>(sizes[r]));
      EXPECT_EQ(V2Str(rows->GetValueByName(r, "FHASH")), GetHashString(contents[r]));
      std::string target = incoming.Path() + "/back" + std::to_string(r);
      std::string ext;
      TDocumentFileFlags flags;
      Documents(owner)->FileRetrieve(owner->AcquireTransaction(), TRef<IDataClass>(cls.get()), nullptr, archiveID,
                                     target, true, ext, true, flags);
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both contents on a mismatch, up
      // to 64 MiB each.
      EXPECT_TRUE(test::ReadFile(target) == contents[r]) << "content " << r;
      EXPECT_EQ(ext, ".bin");
      // Removed so that the next class's retrieval cannot pass on a file left by this one.
      std::filesystem::remove(target);
    }
    // A check-out names the same contents and copies none.
    const int32_t stored = Contents();
    const std::string working = Id(cls == fDocs ? 3001 : 3002);
    Run(owner, [&](TDocumentService& d, const TRef<ITransaction>& t) {
      d.DocumentCheckOut(t, TRef<IDataClass>(cls.get()), doc, doc, working, "");
    });
    EXPECT_EQ(Contents(), stored);
    TRef<IData> copies = Where(root + "$F", "VER", working, "NAME");
    ASSERT_EQ(copies->GetRecordsCount(), 4);
    for (int32_t r = 0; r < 4; ++r)
      EXPECT_EQ(V2Str(copies->GetValueByName(r, "ARCHID")), V2Str(rows->GetValueByName(r, "ARCHID")));
  }
}

TEST_F(DocumentFiles, ARetrievalNeedsARowOfTheClassNamingTheContentAndAccessToItsDocument) {
  TRef<TServerSession> owner = Session(TCaller::Owner), bob = Session(TCaller::User);
  TRef<TFakeDataClass> secured = OwnRoot("SECRETS", TFakeDataClass::kHasSecurity);
  const std::string id = Id(1001);
  AddDocument(owner, TRef<IDataClass>(secured.get()), id, true, {{"Report.PDF", "%PDF"}});
  // Set directly in the row to a value a new file would not have by chance; the flags given back
  // must then have been read from it.
  Exec("UPDATE SECRETS$F SET FLAG = 10 WHERE VER = :V", {{"V", id}});
  const std::string archiveID = V2Str(Where("SECRETS$F", "VER", id)->GetValueByName(0, "ARCHID"));
  test::TTempDir out{"retrieved"};
  // Target, extension and flags are passed by reference, since the retrieval takes or fills them
  // in place.
  auto retrieve = [&](const TRef<TServerSession>& session, const TRef<TFakeDataClass>& cls, const std::string& archive,
                      std::string& target, std::string& ext, TDocumentFileFlags& flags) {
    Documents(session)->FileRetrieve(session->AcquireTransaction(), TRef<IDataClass>(cls.get()), System(), archive,
                                     target, true, ext, true, flags);
  };
  // The extension starts with a text no file has, so the check shows that it was written.
  // "Report.PDF" must come back as ".pdf", in lower case.
  std::string target = out.Path() + "/owner", ext = "unchanged";
  TDocumentFileFlags flags;
  retrieve(owner, secured, archiveID, target, ext, flags);
  EXPECT_EQ(test::ReadFile(target), "%PDF");
  EXPECT_EQ(ext, ".pdf");
  EXPECT_EQ(flags.ToBits(), 10);
  // Another user who may not see the document gets the session's refusal and nothing.
  std::string denied = out.Path() + "/bob";
  EXPECT_THROW(retrieve(bob, secured, archiveID, denied, ext, flags), EAccessDenied);
  // The refusal must come before the target is written: not even an empty file may be left.
  EXPECT_FALSE(std::filesystem::exists(denied));
  // A content no row of the class names is not this class's to give: another class's, or none.
  AddDocument(owner, TRef<IDataClass>(fReports.get()), Id(1002), true, {{"other.txt", "other"}});
  const std::string others = V2Str(Where("REPORTS$F", "VER", Id(1002))->GetValueByName(0, "ARCHID"));
  // The first id names a real content that REPORTS$F refers to, the second is named by no row.
  // Both get the same message, so the answer does not tell the two apart.
  for (const std::string& archive : {others, std::string("0001000100000099")}) {
    std::string path = out.Path() + "/none";
    const auto refusal = Refusal([&] { retrieve(owner, secured, archive, path, ext, flags); });
    EXPECT_EQ(refusal.first, "Document with archive id " + archive + " does not exist");
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // No file storage behind the storage.
  fSystem->FileStorage = nullptr;
  // User, class and archive id are those that succeeded above, so the missing file storage is the
  // only reason left for the refusal.
  EXPECT_EQ(Refusal([&] { retrieve(owner, secured, archiveID, target, ext, flags); }).first,
            "Cannot retrieve files from the storage SYSTEM as it does not file storage defined!");
}

TEST_F(DocumentFiles, AContentGoesOnlyAfterTheOutermostCommitAndOnlyWhenNoRowNamesIt) {
  // Has to come before the first document is added: it replaces the file storage, and with the
  // former archive type the removals checked below would not take place.
  RemovingContents();
  TRef<TServerSession> owner = Session(TCaller::Owner);
  const std::string id = Id(1001), working = Id(2001);
  AddDocument(owner, TRef<IDataClass>(fReports.get()), id, true, {{"a.txt", "shared"}});
  // From here on the a.txt rows of the first and the working version name one content.
  Run(owner, [&](TDocumentService& d, const TRef<ITransaction>& t) {
    d.DocumentCheckOut(t, TRef<IDataClass>(fReports.get()), id, id, working, "");
  });
  const std::string shared = V2Str(Where("REPORTS$F", "VER", id)->GetValueByName(0, "ARCHID"));
  TFileTransferItem added = Inline(Id(7002), "b.txt", "own");
  // Gives the working version a second file with a content that no other row names.
  Run(owner, [&](TDocumentService& d, const TRef<ITransaction>& t) {
    d.DocumentEdit(t, TRef<IDataClass>(fReports.get()), id, working, Values({}), Transfer({added}), false);
  });
  // The file id alone finds the row, as b.txt exists in the working version only.
  const std::string own =
      V2Str(Select("SELECT ARCHID FROM REPORTS$F WHERE ID = :F", {{"F", Id(7002)}})->GetValue(0, 0));
  // Every removal claims the shared content's id. A service that believed it would leave the
  // content of b.txt in place, and the check after the commit would fail.
  auto remove = [&](const std::string& fileID) {
    TFileTransferItem item;
    item.fFileID = fileID;
    item.fAction = "delete";
    item.fArchiveID = shared;  // what a client says names nothing: the rows' own ids count
    return item;
  };
  // Rolled back by the caller: the rows and the contents stay.
  TRef<ITransaction> t = owner->AcquireTransaction();
  // The caller opens the transaction, so the edit runs inside it and its end is not yet the
  // outermost one.
  t->Start();
  Documents(owner)->DocumentEdit(t, TRef<IDataClass>(fReports.get()), id, working, Values({}),
                                 Transfer({remove(Id(7002))}), false);
  t->Rollback();
  EXPECT_TRUE(Stored(own));
  // The copied a.txt and the added b.txt, both back after the rollback.
  EXPECT_EQ(Where("REPORTS$F", "VER", working)->GetRecordsCount(), 2);
  // Inside the caller's transaction the content waits for its commit; the copy's shared one stays.
  t->Start();
  // The check-out kept the file id 7001 for its copy of a.txt. Removing that copy deletes a row of
  // the working version, while the first version's row still names the content.
  Documents(owner)->DocumentEdit(t, TRef<IDataClass>(fReports.get()), id, working, Values({}),
                                 Transfer({remove(Id(7002)), remove(Id(7001))}), false);
  // Deleting it already here would lose the bytes if the caller rolled back afterwards, as a
  // removed content does not come back with the rows.
  EXPECT_TRUE(Stored(own));
  t->Commit();
  EXPECT_FALSE(Stored(own));
  EXPECT_TRUE(Stored(shared));
  EXPECT_EQ(Where("REPORTS$F", "VER", working)->GetRecordsCount(), 0);
  // Packing the last version that names it takes it.
  Run(owner, [&](TDocumentService& d, const TRef<ITransaction>& t2) {
    // The check-in comes first so that the first version is no longer the current one when it is
    // packed. Its a.txt row is the last that names the shared content, the working version's
    // having been removed above.
    d.DocumentCheckIn(t2, TRef<IDataClass>(fReports.get()), id, working, 1, 1, "");
    d.DocumentPack(t2, TRef<IDataClass>(fReports.get()), id, List({id}));
  });
  EXPECT_FALSE(Stored(shared));
}

TEST_F(DocumentFiles, ContentsTheRowsCannotMeasureAreRefusedBeforeAnythingIsArchived) {
  test::TTempDir incoming{"large"};
  // The acceptable file stands first in the list: were sizes checked one by one while archiving,
  // its content would already be stored when the large one is refused.
  TFileTransferItem small = Inline(Id(7001), "small.txt", "abc");
  TFileTransferItem large;
  large.fFileID = Id(7002);
  large.fFileName = "large.bin";
  large.fFilePath = incoming.Path() + "/large.bin";
  { std::ofstream(large.fFilePath, std::ios::binary).put('x'); }
  // resize_file needs an existing file, hence the single byte written before. The size is
  // 4294967296, exactly the limit and so the smallest one to be refused; the 64-bit operand keeps
  // the shift by 32 defined.
  std::filesystem::resize_file(large.fFilePath, uint64_t{1} << 32);  // sparse: 4 GiB
  const auto refusal = Refusal([&] {
    Run(Session(TCaller::Owner), [&](TDocumentService& d, const TRef<ITransaction>& t) {
      d.DocumentAdd(t, TRef<IDataClass>(fReports.get()), Id(1001), Values({}), Transfer({small, large}), true);
    });
  });
  EXPECT_EQ(refusal.first,
            "The content of file large.bin is 4294967296 bytes long: a document file must be smaller "
            "than 4 GiB.");
  EXPECT_EQ(Contents(), 0);
  // No document row either: the refusal covers the whole add, not just its files.
  EXPECT_EQ(CountOf("REPORTS", Id(1001)), 0);
  // And a storage without a file storage takes no files at all.
  fSystem->FileStorage = nullptr;
  EXPECT_EQ(Refusal([&] {
              AddDocument(Session(TCaller::Owner), TRef<IDataClass>(fReports.get()), Id(1002), true, {{"a.txt", "a"}});
            }).first,
            "Cannot archive files to the storage SYSTEM as it does not file storage defined!");
  // The refused document must not remain without its file.
  EXPECT_EQ(CountOf("REPORTS", Id(1002)), 0);
}

}  // namespace
}  // namespace kestrova
