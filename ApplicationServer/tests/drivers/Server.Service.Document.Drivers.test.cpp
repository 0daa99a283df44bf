// Server.Service.Document.Drivers.test.cpp - documents on a system database of the backend's real
// driver with a built-in file storage: what an add and an edit write, the version cycle on both
// paths (a class rooted in SYS$DATA through the procedures, a class of its own root on its tables),
// finalizing, packing, the reads and the retrieval of real contents, and when contents go.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Utils.Crypto.h"
#include "DocumentServices.h"

namespace kestrova {
namespace {

using test::Id;
using test::Milliseconds;
using test::TCaller;
using test::Values;

// The tests call the service through Run or AddDocument and then read the tables back with
// selects, so the expectations rest on the stored rows and not on what a call returns. Both lets
// one test body run over the two kinds of class, and Root and Column turn a class into its table
// names. A class's record, versions and file rows are read from the root's table, its $V table and
// its $F table.
class Documents : public test::DocumentServicesTest {
protected:
  //! Both kinds of class: rooted in SYS$DATA, and of its own root.
  std::vector<TRef<TFakeDataClass>> Both() { return {fDocs, fReports}; }
  // The root class's name is the prefix of the tables: for the root REPORTS the record is in
  // REPORTS, its versions in REPORTS$V and its file rows in REPORTS$F.
  static std::string Root(const TRef<TFakeDataClass>& cls) { return cls->GetRootClass()->GetName(); }
  Variant Column(const TRef<TFakeDataClass>& cls, const std::string& id, const std::string& column) {
    return ValueOf(Root(cls), id, column);
  }
};

// The last argument false leaves the new document checked out, which shows as STATUS 1 with the
// creator as holder of the working version.
TEST_F(Documents, ADocumentAddedCheckedOutIsItsCreatorsFirstWorkingVersion) {
  TRef<TServerSession> bob = Session(TCaller::User);
  int n = 1000;
  for (const TRef<TFakeDataClass>& cls : Both()) {
    SCOPED_TRACE(cls->GetName());
    // The counter runs on over both classes, so no id comes twice: the first class uses 1001 and
    // 1002, the second 1003 and 1004.
    const std::string id = Id(++n);
    AddDocument(bob, TRef<IDataClass>(cls.get()), id, false);
    const std::string root = Root(cls);
    EXPECT_EQ(V2Int(Column(cls, id, "STATUS"), -1), 1);
    // The first version takes the document's own id, so the current and the working version are
    // one and the same here. Other tests rely on this when they pass a document's id as its
    // version id.
    for (const char* column : {"VER", "WVER"}) EXPECT_EQ(V2Str(Column(cls, id, column)), id) << column;
    for (const char* column : {"VERC", "WVERC"}) EXPECT_EQ(V2Str(Column(cls, id, column)), test::kUserID) << column;
    EXPECT_EQ(V2Int(Column(cls, id, "MAJOR"), -1), 1);
    EXPECT_EQ(V2Int(Column(cls, id, "MINOR"), -1), 0);
    TRef<IData> versions = Where(root + "$V", "ID", id);
    ASSERT_EQ(versions->GetRecordsCount(), 1);
    EXPECT_EQ(V2Str(versions->GetValueByName(0, "VER")), id);
    EXPECT_EQ(Milliseconds(V2DateTime(versions->GetValueByName(0, "VERCD"))), Milliseconds(fNow));
    EXPECT_EQ(Milliseconds(V2DateTime(versions->GetValueByName(0, "VERD"))), Milliseconds(fNow));

    // A major number given keeps, the minor one starts at 0.
    const std::string third = Id(++n);
    // Only MAJOR is given, so the document starts as 3.0, and the number has to reach both the
    // record and its version row.
    AddDocument(bob, TRef<IDataClass>(cls.get()), third, false, {}, Values({{"MAJOR", Variant(int32_t{3})}}));
    EXPECT_EQ(V2Int(Column(cls, third, "MAJOR"), -1), 3);
    EXPECT_EQ(V2Int(Column(cls, third, "MINOR"), -1), 0);
    EXPECT_EQ(V2Int(Where(root + "$V", "ID", third)->GetValueByName(0, "MAJOR"), -1), 3);
  }
}

// Two adds that check in are compared: one without files, which leaves no row in REPORTS$V, and
// one with a single inline file, which leaves one version row and one file row.
TEST_F(Documents, ADocumentAddedCheckedInHasAVersionRowOnlyWithFilesAndTheServerMeasuresInlineContent) {
  TRef<TServerSession> bob = Session(TCaller::User);
  const std::string bare = Id(1001), filed = Id(1002);
  AddDocument(bob, TRef<IDataClass>(fReports.get()), bare, true);
  EXPECT_EQ(V2Int(Column(fReports, bare, "STATUS"), -1), 0);
  EXPECT_EQ(CountOf("REPORTS$V", bare), 0);

  // What the client says of size and hash counts for nothing.
  TFileTransferItem item = Inline(Id(7001), "a.txt", "abc");
  item.fSize = 99;
  item.fHash = "CLIENT";
  // A temporary folder of this test's own: the program's shared one also holds the files of the
  // test processes running beside it.
  test::TTempDir own{"document-temp"};
  // The environment has to be reset before the folder is counted and before the add runs, since
  // both take the temporary folder from it.
  TEnvironmentOptions options;
  options.TempDir = own.Path();
  ResetEnvironment(options);
  // Being declared after the folder, this guard is destroyed before it, so the environment no
  // longer points at the folder when the folder's own destructor runs. It also does its work when
  // an ASSERT leaves the test early.
  struct TRestore {
    ~TRestore() { ResetEnvironment({}); }
  } restore;
  const std::string temporary = Environment().TemporaryDir();
  // This counts the entries lying directly in the folder. The same count after the add shows that
  // nothing was left behind.
  const auto before = std::distance(std::filesystem::directory_iterator(temporary), {});
  // The service is called directly because the item has to carry the wrong size and hash;
  // AddDocument is given just names and contents.
  Run(bob, [&](TDocumentService& d, const TRef<ITransaction>& t) {
    d.DocumentAdd(t, TRef<IDataClass>(fReports.get()), filed, Values({}), Transfer({item}), true);
  });
  EXPECT_EQ(CountOf("REPORTS$V", filed), 1);
  TRef<IData> files = Where("REPORTS$F", "VER", filed);
  ASSERT_EQ(files->GetRecordsCount(), 1);
  // The three bytes of "abc" are stored as the size, not the 99 of the item, and the hash is
  // computed from the same bytes.
  EXPECT_EQ(V2Int(files->GetValueByName(0, "FSIZE"), -1), 3);
  EXPECT_EQ(V2Str(files->GetValueByName(0, "FHASH")), GetHashString(std::string("abc")));
  EXPECT_EQ(V2Str(files->GetValueByName(0, "FHASH")).size(), 64u);
  EXPECT_EQ(Content(V2Str(files->GetValueByName(0, "ARCHID"))), "abc");
  // The temporary file made from the inline content is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temporary), {}), before);
}

TEST_F(Documents, VersionRowsGoToEveryWorkingStorageAndFileRowsToThePrimaryAlone) {
  std::unique_ptr<test::TBackend> secondBackend = test::MakeBackend();
  test::TTempDir folder{"second-db"};
  // The second storage needs a database of its own. With PostgreSQL as the backend it is a SQLite
  // file in the temporary folder, so two different drivers take part in one add; otherwise a
  // second backend is opened.
  TRef<TDataDriver> other =
      fBackend->Kind() == "PostgreSQL"
          ? MakeRef<TDataDriver>(test::DriverPath("kestrova.sqlite"), folder.Path() + "/second.db", "", "", "", "UTF8",
                                 true, 2, "", std::function<void()>())
          : secondBackend->Open();
  TRef<TFakeStorage> second = Storage(Id(33), "SECOND", 'W', other);
  // The second database needs the tables before the add: first those of the class itself, then
  // those for versions and files that DocumentSchema describes for the root REPORTS.
  TRef<ISchema> tables =
      fNode.Root->AcquireTransaction()->Schema(TRef<IStorage>(second.get()), TRef<IDataClass>(fReports.get()));
  tables->Schema_Create(kAllSchemaKinds);
  tables->Write();
  Storages()->DocumentSchema(TRef<IStorage>(second.get()), "REPORTS")->Write();
  // The order matters: the system storage comes first and is the one where the file row is
  // expected, while the second storage gets the version row alone.
  fReports->WorkingStorages = TRef<IStorages>(
      MakeRef<TFakeStorages>(std::vector<TRef<IStorage>>{System(), TRef<IStorage>(second.get())}).get());
  const std::string id = Id(1001);
  AddDocument(Session(TCaller::User), TRef<IDataClass>(fReports.get()), id, true, {{"a.txt", "abc"}});
  // Select and CountOf read the system database, so this helper runs its query on the second one,
  // in a transaction of its own. A COUNT gives one row even when nothing matches, so reading the
  // first value needs no check.
  auto count = [&](const std::string& sql) {
    TRef<TParameters> p = MakeRef<TParameters>();
    p->Add("ID", Variant(std::string_view(id)));
    TRef<IDataDriverTransaction> t(MakeRef<TTransaction>(other).get());
    t->Start();
    TRef<IData> rows = t->ExecuteSQL(sql, TRef<IParameters>(p.get()));
    t->Commit();
    return V2Int(rows->GetValue(0, 0), -1);
  };
  EXPECT_EQ(CountOf("REPORTS$V", id), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM REPORTS$V WHERE ID = :ID"), 1);
  EXPECT_EQ(V2Int(Select("SELECT COUNT(*) FROM REPORTS$F WHERE VER = :V", {{"V", id}})->GetValue(0, 0), -1), 1);
  // The parameter ID is compared with VER here, which works because the first version has the
  // document's id.
  EXPECT_EQ(count("SELECT COUNT(*) FROM REPORTS$F WHERE VER = :ID"), 0);
}

// One edit carries three items for the working version: an update, a delete and one with another
// action. The rows are put in by SQL, so the test controls which versions and links share a file
// id.
TEST_F(Documents, AnEditUpdatesTheVersionsRowAndItsLinksDeletesRowsAndIgnoresOtherActions) {
  TRef<TServerSession> bob = Session(TCaller::User);
  const std::string id = Id(1001), other = Id(1002), file = Id(7001), gone = Id(7002);
  const std::string older = Id(2001), working = Id(2002);
  AddDocument(bob, TRef<IDataClass>(fReports.get()), id, true);
  AddDocument(bob, TRef<IDataClass>(fReports.get()), other, true);
  // An older version and a working one of the same file, a link entry of another document to it,
  // and a second file of the working version.
  for (const std::string& ver : {older, working})
    Exec("INSERT INTO REPORTS$V (ID, VER, VERC, VERCD, MAJOR, MINOR) VALUES (:ID, :VER, :C, :D, 1, 1)",
         {{"ID", id}, {"VER", ver}, {"C", test::kUserID}, {"D", Variant::FromDate(fNow)}});
  // An add that checks in without files writes no version row, so the other document's first
  // version is inserted here for its link row to belong to.
  Exec("INSERT INTO REPORTS$V (ID, VER, VERC, VERCD, MAJOR, MINOR) VALUES (:ID, :VER, :C, :D, 1, 0)",
       {{"ID", other}, {"VER", other}, {"C", test::kUserID}, {"D", Variant::FromDate(fNow)}});
  // Each row starts with build 1 and without content, size or hash. LINKD is null for a file of
  // the version itself and holds the id of the linked document for a link.
  auto row = [&](const std::string& fileID, const std::string& ver, const std::string& name, const char* linkd) {
    Exec("INSERT INTO REPORTS$F (ID, VER, NAME, BUILD, FLAG, LINKD) VALUES (:ID, :VER, :N, 1, 0, :L)",
         {{"ID", fileID}, {"VER", ver}, {"N", name}, {"L", linkd ? Variant(linkd) : Variant::Null()}});
  };
  row(file, older, "old.txt", nullptr);
  row(file, working, "w.txt", nullptr);
  row(file, other, "link.txt", id.c_str());
  row(gone, working, "gone.txt", nullptr);

  // The item names the file id that three rows share, with a new name, new content and build 5, so
  // each row shows whether the edit reached it.
  TFileTransferItem update = Inline(file, "new.txt", "new", "update");
  update.fBuild = 5;
  TFileTransferItem remove;
  remove.fFileID = gone;
  remove.fAction = "delete";
  // The action is written with a capital letter; the item must leave neither a file row nor a
  // stored content.
  TFileTransferItem ignored = Inline(Id(7003), "ignored.txt", "x", "Insert");
  const int32_t contents = Contents();
  Run(bob, [&](TDocumentService& d, const TRef<ITransaction>& t) {
    d.DocumentEdit(t, TRef<IDataClass>(fReports.get()), id, working, Values({{"TITLE", Variant("changed")}}),
                   Transfer({update, remove, ignored}), false);
  });
  EXPECT_EQ(V2Str(Column(fReports, id, "TITLE")), "changed");
  TRef<IData> rows = Where("REPORTS$F", "ID", file);
  ASSERT_EQ(rows->GetRecordsCount(), 3);
  std::string archive;
  for (int32_t r = 0; r < rows->GetRecordsCount(); ++r) {
    const std::string ver = V2Str(rows->GetValueByName(r, "VER"));
    // Of the three rows with this file id, the older version's keeps old.txt and build 1. The
    // working version's row and the other document's link both become new.txt with build 5 and
    // size 3.
    const bool changed = ver != older;
    SCOPED_TRACE(ver);
    EXPECT_EQ(V2Str(rows->GetValueByName(r, "NAME")), changed ? "new.txt" : "old.txt");
    EXPECT_EQ(V2Int(rows->GetValueByName(r, "BUILD"), -1), changed ? 5 : 1);
    if (changed) {
      EXPECT_EQ(V2Int(rows->GetValueByName(r, "FSIZE"), -1), 3);
      archive = V2Str(rows->GetValueByName(r, "ARCHID"));
    }
  }
  EXPECT_EQ(Content(archive), "new");
  EXPECT_EQ(Where("REPORTS$F", "ID", gone)->GetRecordsCount(), 0);
  EXPECT_EQ(Where("REPORTS$F", "ID", Id(7003))->GetRecordsCount(), 0);
  // Two rows changed but only one content was added, so the link's row does not cost a second
  // copy, and the ignored item stored nothing.
  EXPECT_EQ(Contents(), contents + 1);  // the update's alone
}

TEST_F(Documents, AnEditThatChecksInTakesTheNumberAndCommentFromItsAttributes) {
  TRef<TServerSession> bob = Session(TCaller::User);
  int n = 1000;
  for (const TRef<TFakeDataClass>& cls : Both()) {
    SCOPED_TRACE(cls->GetName());
    const std::string id = Id(++n), working = Id(++n);
    // Without attributes at all, as a request may come.
    Run(bob, [&](TDocumentService& d, const TRef<ITransaction>& t) {
      // Both the attributes and the files are null pointers here, unlike the empty values other
      // tests pass, so the add has to cope with neither being there.
      d.DocumentAdd(t, TRef<IDataClass>(cls.get()), id, nullptr, nullptr, true);
    });
    Run(bob, [&](TDocumentService& d, const TRef<ITransaction>& t) {
      // The edit below works on a working version, so the checked-in document is first checked out
      // from its first version, whose id is the document's, under a new id.
      d.DocumentCheckOut(t, TRef<IDataClass>(cls.get()), id, id, working, "");
    });
    // With true as the last argument the edit also checks in: the working version becomes the
    // current one, numbered 2.3 from the attributes, and no separate check-in call follows.
    Run(bob, [&](TDocumentService& d, const TRef<ITransaction>& t) {
      d.DocumentEdit(t, TRef<IDataClass>(cls.get()), id, working,
                     Values({{"TITLE", Variant("edited")},
                             {"MAJOR", Variant(int32_t{2})},
                             {"MINOR", Variant(int32_t{3})},
                             {"CMNT", Variant("why")}}),
                     nullptr, true);
    });
    const std::string root = Root(cls);
    EXPECT_EQ(V2Int(Column(cls, id, "STATUS"), -1), 0);
    EXPECT_EQ(V2Str(Column(cls, id, "VER")), working);
    EXPECT_EQ(V2Int(Column(cls, id, "MAJOR"), -1), 2);
    EXPECT_EQ(V2Int(Column(cls, id, "MINOR"), -1), 3);
    // The comment is kept on the version's row, not on the document's record, so it is read from
    // the $V table by the version's id.
    EXPECT_EQ(V2Str(Where(root + "$V", "VER", working)->GetValueByName(0, "CMNT")), "why");
  }
}

// ---- the version cycle ------------------------------------------------------------------------------

//! One case of the version cycle: the record's state before, who acts, what, and what comes of it.
struct TCycleCase {
  const char* Name;
  int32_t Status;  // STATUS before; checked out by the owner under Id(2002) when bit 1 is set
  TCaller Caller;
  char Operation;       // 'o' check-out, 'i' check-in, 'u' undo
  const char* Refusal;  // nullptr: done
  TErrorSeverity Severity;
};

// Prepare sets a document's state by SQL rather than by service calls, so a case can start from
// any combination of status bits. As the cases' messages show, 1 means checked out, 4 deleted and
// 8 finalized, so 9 is both checked out and finalized.
class VersionCycle : public Documents {
protected:
  //! A document of the class with two files in version 1.4, checked out by the owner under
  //! Id(2002) when status has bit 1.
  std::string Prepare(const TRef<TFakeDataClass>& cls, int n, int32_t status) {
    const std::string id = Id(n);
    AddDocument(Session(TCaller::Owner), TRef<IDataClass>(cls.get()), id, true, {{"b.txt", "bb"}, {"a.txt", "a"}});
    const std::string root = Root(cls);
    // Only the record's minor number is raised, to 4; the check-out case then expects 1.5 for the
    // new working version.
    Exec("UPDATE " + root + " SET MINOR = 4 WHERE ID = :ID", {{"ID", id}});
    // This writes what a check-out by the owner leaves on the record and in the $V table. File
    // rows are not copied for the working version.
    if (status & 1) {
      Exec("INSERT INTO " + root + "$V (ID, VER, VERC, VERCD, MAJOR, MINOR) VALUES (:ID, :VER, :C, :D, 1, 5)",
           {{"ID", id}, {"VER", Working(n)}, {"C", test::kOwnerID}, {"D", Variant::FromDate(fNow)}});
      Exec("UPDATE " + root + " SET WVER = :W, WVERC = :C WHERE ID = :ID",
           {{"W", Working(n)}, {"C", test::kOwnerID}, {"ID", id}});
    }
    // The status is stored as given, not derived, so a value such as 9 keeps both of its bits for
    // the service to judge.
    Exec("UPDATE " + root + " SET STATUS = :S WHERE ID = :ID", {{"S", status}, {"ID", id}});
    return id;
  }
  //! 1 when the record's working version, its holder and its date are all null.
  int32_t NullWorkingVersion(const TRef<TFakeDataClass>& cls, const std::string& id) {
    // The database tests for null itself, so an empty string read back cannot pass for a null. The
    // result is 0 when one of the three columns still has a value or the record is not there.
    return V2Int(Select("SELECT COUNT(*) FROM " + Root(cls) +
                            " WHERE ID = :ID AND WVER IS NULL AND WVERC IS NULL AND WVERD IS NULL",
                        {{"ID", id}})
                     ->GetValue(0, 0),
                 -1);
  }
  // The offset keeps working version ids clear of the document ids: document 1010 is checked out
  // under Id(901010).
  static std::string Working(int n) { return Id(900000 + n); }
};

TEST_F(VersionCycle, BothPathsGiveTheSameRowsAndMessagesOnEveryDriver) {
  const char* foreign = "Cannot check-out the document because it has been already checked out by another user.";
  // The texts are compared whole, so changing a message in the service means changing it here too.
  // The cases with status 9 fix the order of the tests as well: the finalized message wins over
  // anything said about the check-out.
  const std::vector<TCycleCase> cases{
      {"check-out", 0, TCaller::User, 'o', nullptr, esInfo},
      {"check-out by the holder", 1, TCaller::Owner, 'o', nullptr, esInfo},
      {"foreign check-out", 1, TCaller::User, 'o', foreign, esWarning},
      {"finalized check-out", 8, TCaller::User, 'o', "Cannot check-out the document because it has been finalized.",
       esWarning},
      {"checked out and finalized", 9, TCaller::Owner, 'o',
       "Cannot check-out the document because it has been finalized.", esWarning},
      {"trashed check-out", 4, TCaller::User, 'o', "Cannot check-out the document because it has been deleted.",
       esWarning},
      {"check-in", 1, TCaller::Owner, 'i', nullptr, esInfo},
      {"check-in by another", 1, TCaller::User, 'i',
       "Cannot check-in the document because it has been checked out bu another user!", esWarning},
      {"check-in of an available one", 0, TCaller::Owner, 'i', "Document was already checked-in.", esError},
      {"undo", 1, TCaller::Owner, 'u', nullptr, esInfo},
      {"undo by an administrator", 1, TCaller::Administrator, 'u', nullptr, esInfo},
      {"undo by another user", 1, TCaller::User, 'u',
       "Cannot undo-check-out the document because it has been checked out by another user!", esWarning},
      {"undo of an available one", 0, TCaller::Owner, 'u',
       "Cannot undo-check-out the document because it has not been checked out!", esError},
      {"undo finalized", 9, TCaller::Owner, 'u', "Cannot undo-check-out the document because it has been finalized!",
       esWarning},
  };
  int n = 1000;
  for (const TRef<TFakeDataClass>& cls : Both()) {
    const std::string root = Root(cls);
    for (const TCycleCase& c : cases) {
      SCOPED_TRACE(cls->GetName() + ": " + c.Name);
      // Each case gets a document of its own, so no case sees another's rows. The step of 10
      // leaves Id(n + 1) free as a new working version id.
      n += 10;
      const std::string id = Prepare(cls, n, c.Status);
      // A document already checked out is addressed by the working version Prepare gave it; an
      // available one gets an id that no version has yet.
      const std::string working = c.Status & 1 ? Working(n) : Id(n + 1);
      TRef<TServerSession> session = Session(c.Caller);
      // The count is taken after Prepare, which has added version rows itself, so the later
      // comparisons show only what the operation did.
      const auto versionsBefore = CountOf(root + "$V", id);
      // Refusal returns the message and severity of what the call threw, or "no error" as the
      // message when it went through, so done and refused cases share this code.
      const auto refusal = Refusal([&] {
        Run(session, [&](TDocumentService& d, const TRef<ITransaction>& t) {
          const TRef<IDataClass> dc(cls.get());
          if (c.Operation == 'o') {
            // A check-out that succeeds gives back no record, also when the holder repeats his
            // own. In the refused cases the call throws and this expectation is not reached.
            EXPECT_FALSE(d.DocumentCheckOut(t, dc, id, id, working, ""));
          }
          if (c.Operation == 'i') d.DocumentCheckIn(t, dc, id, working, 2, 0, "done");
          if (c.Operation == 'u') d.DocumentUndoCheckOut(t, dc, id, working);
        });
      });
      // A refusal must leave no trace: the status and the number of versions are those from before
      // the call.
      if (c.Refusal) {
        EXPECT_EQ(refusal.first, c.Refusal);
        EXPECT_EQ(refusal.second, c.Severity);
        EXPECT_EQ(V2Int(Column(cls, id, "STATUS"), -1), c.Status);
        EXPECT_EQ(CountOf(root + "$V", id), versionsBefore);
        continue;
      }
      EXPECT_EQ(refusal.first, "no error");
      if (c.Operation == 'o' && c.Status == 0) {
        EXPECT_EQ(V2Int(Column(cls, id, "STATUS"), -1), 1);
        EXPECT_EQ(V2Str(Column(cls, id, "WVER")), working);
        EXPECT_EQ(V2Str(Column(cls, id, "WVERC")), test::kUserID);
        TRef<IData> version = Where(root + "$V", "VER", working);
        ASSERT_EQ(version->GetRecordsCount(), 1);
        EXPECT_EQ(V2Int(version->GetValueByName(0, "MAJOR"), -1), 1);
        EXPECT_EQ(V2Int(version->GetValueByName(0, "MINOR"), -1), 5);
        EXPECT_EQ(V2Str(version->GetValueByName(0, "VERC")), test::kUserID);
        // The copies name the current version's contents.
        TRef<IData> current = Where(root + "$F", "VER", id, "NAME"),
                    copies = Where(root + "$F", "VER", working, "NAME");
        ASSERT_EQ(copies->GetRecordsCount(), 2);
        // Both sets are ordered by name, so row 0 is a.txt in each although b.txt was added first.
        // Equal ARCHID values mean that the check-out shares the stored contents instead of
        // copying them.
        for (int32_t r = 0; r < 2; ++r)
          for (const char* column : {"ID", "NAME", "ARCHID", "FSIZE", "FHASH"})
            EXPECT_EQ(V2Str(copies->GetValueByName(r, column)), V2Str(current->GetValueByName(r, column))) << column;
      } else if (c.Operation == 'o') {
        EXPECT_EQ(CountOf(root + "$V", id), versionsBefore);  // the holder's own: nothing new
      } else if (c.Operation == 'i') {
        // After the check-in as 2.0 the former working version is the current one and the record
        // holds no working version any more.
        EXPECT_EQ(V2Int(Column(cls, id, "STATUS"), -1), 0);
        EXPECT_EQ(V2Str(Column(cls, id, "VER")), working);
        EXPECT_EQ(V2Int(Column(cls, id, "MAJOR"), -1), 2);
        EXPECT_EQ(V2Int(Column(cls, id, "MINOR"), -1), 0);
        EXPECT_EQ(NullWorkingVersion(cls, id), 1);
        TRef<IData> version = Where(root + "$V", "VER", working);
        EXPECT_EQ(V2Str(version->GetValueByName(0, "CMNT")), "done");
        EXPECT_EQ(Milliseconds(V2DateTime(version->GetValueByName(0, "VERD"))), Milliseconds(fNow));
        EXPECT_EQ(V2Str(version->GetValueByName(0, "VERC")), test::kOwnerID);
      } else {
        EXPECT_EQ(V2Int(Column(cls, id, "STATUS"), -1), 0);
        EXPECT_EQ(NullWorkingVersion(cls, id), 1);
        // Undo takes away the working version's row and nothing else: Prepare left two versions,
        // the first and the working one, so one remains.
        EXPECT_EQ(CountOf(root + "$V", id), versionsBefore - 1);
        EXPECT_EQ(Where(root + "$F", "VER", working)->GetRecordsCount(), 0);
      }
    }
  }
}

TEST_F(VersionCycle, ThePathsDifferWhereTheirTextsAndTestsDo) {
  TRef<TServerSession> owner = Session(TCaller::Owner);
  // Only the own-table test knows the caller's version: an old one gets the stored record.
  const std::string reported = Prepare(fReports, 1000, 0);
  // Id(1) is not the document's current version. The caller gets the stored record, which names
  // the real one, and the status stays 0, so nothing was checked out.
  TRef<IData> stored = Run(owner, [&](TDocumentService& d, const TRef<ITransaction>& t) {
    return d.DocumentCheckOut(t, TRef<IDataClass>(fReports.get()), reported, Id(1), Id(1999), "");
  });
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->GetRecordsCount(), 1);
  EXPECT_EQ(V2Str(stored->GetValueByName(0, "VER")), reported);
  EXPECT_EQ(V2Int(Column(fReports, reported, "STATUS"), -1), 0);
  // The holder's check-out under another working version: the stored record, on both paths.
  for (const TRef<TFakeDataClass>& cls : Both()) {
    const std::string id = Prepare(cls, cls == fDocs ? 1100 : 1200, 1);
    // The owner already holds the document, but under Working(n) and not Id(1999). The call does
    // not throw; the returned record tells him the working version he really has.
    TRef<IData> record = Run(owner, [&](TDocumentService& d, const TRef<ITransaction>& t) {
      return d.DocumentCheckOut(t, TRef<IDataClass>(cls.get()), id, id, Id(1999), "");
    });
    ASSERT_TRUE(record) << cls->GetName();
    EXPECT_EQ(V2Str(record->GetValueByName(0, "WVER")), Working(cls == fDocs ? 1100 : 1200));
  }
  // A finalized check-in: the procedure's text and the own-table text.
  const std::string finalizedDoc = Prepare(fDocs, 1300, 9), finalizedReport = Prepare(fReports, 1400, 9);
  // Returns the refusal of a check-in as 1.5 by the owner, so the same call can be compared across
  // the classes.
  auto checkIn = [&](const TRef<TFakeDataClass>& cls, const std::string& id, int n) {
    return Refusal([&] {
      Run(owner, [&](TDocumentService& d, const TRef<ITransaction>& t) {
        d.DocumentCheckIn(t, TRef<IDataClass>(cls.get()), id, Working(n), 1, 5, "");
      });
    });
  };
  EXPECT_EQ(checkIn(fDocs, finalizedDoc, 1300).first, "Cannot be check-in the document because it has been finalized!");
  EXPECT_EQ(checkIn(fReports, finalizedReport, 1400).first,
            "Cannot check-in the document because it has been finalized!");
  // A root named like SYS$DATA in another case takes the own-table path on the same tables.
  TRef<TFakeDataClass> lower = Class("sys$data", 0);
  lower->Definition().LoadFromFile(Environment().ApplicationDir() + "$data.def");
  TRef<TFakeDataClass> lowerDocs = Class("LOWDOCS", TFakeDataClass::kDocumentClass, TRef<IDataClass>(lower.get()));
  // The class has a field of its own, so its table must be made before Prepare adds a document.
  lowerDocs->AddField("TITLE")->SetSize(100);
  MakeTable(TRef<IDataClass>(lowerDocs.get()));
  const std::string lowered = Prepare(lowerDocs, 1500, 9);
  // Only the case of the root's name differs from the first class here, yet the own-table text is
  // expected, so the choice of path depends on the exact spelling.
  EXPECT_EQ(checkIn(lowerDocs, lowered, 1500).first, "Cannot check-in the document because it has been finalized!");
  // Undo of the first version, and a working version id that is empty or taken.
  const std::string first = Id(1600);
  // Left checked out, the document has its first version as its working version. Undoing that
  // would leave it without any version, hence the refusal expected below.
  AddDocument(owner, TRef<IDataClass>(fDocs.get()), first, false);
  for (const TRef<TFakeDataClass>& cls : Both()) {
    const std::string id = cls == fDocs ? first : Id(1700);
    if (cls != fDocs) AddDocument(owner, TRef<IDataClass>(cls.get()), id, false);
    const auto undo = Refusal([&] {
      Run(owner, [&](TDocumentService& d, const TRef<ITransaction>& t) {
        d.DocumentUndoCheckOut(t, TRef<IDataClass>(cls.get()), id, id);
      });
    });
    EXPECT_EQ(undo.first, "Cannot undo-check-out the document's first version!") << cls->GetName();
    EXPECT_EQ(undo.second, esWarning);
  }
  // Added with files and checked in, this document has a version row under its own id, which
  // serves further down as an id already taken in REPORTS$V.
  const std::string available = Prepare(fReports, 1800, 0);
  EXPECT_EQ(Refusal([&] {
              Run(owner, [&](TDocumentService& d, const TRef<ITransaction>& t) {
                d.DocumentCheckOut(t, TRef<IDataClass>(fReports.get()), available, available, "", "");
              });
            }).first,
            "Cannot check-out the document without an id for its working version!");
  for (const TRef<TFakeDataClass>& cls : Both()) {
    const std::string id = Prepare(cls, cls == fDocs ? 1900 : 1950, 0);
    // The working version id offered belongs to another document whose version row is in the same
    // root's $V table: first for fDocs, available for fReports.
    const std::string taken =
        Refusal([&] {
          Run(owner, [&](TDocumentService& d, const TRef<ITransaction>& t) {
            d.DocumentCheckOut(t, TRef<IDataClass>(cls.get()), id, id, cls == fDocs ? first : available, "");
          });
        }).first;
    // The text is searched for and not compared whole, so other text around it does not fail the
    // test.
    EXPECT_NE(taken.find("Cannot check-out the document because a version with the working version id exists!"),
              std::string::npos)
        << cls->GetName() << ": " << taken;
    // The refused check-out must not leave the document half checked out, so its status is still
    // 0.
    EXPECT_EQ(V2Int(Column(cls, id, "STATUS"), -1), 0);
  }
}

}  // namespace
}  // namespace kestrova
