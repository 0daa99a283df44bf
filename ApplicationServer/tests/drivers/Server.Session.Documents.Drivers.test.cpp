// Server.Session.Documents.Drivers.test.cpp - the session's document, file and web-file
// operations on a system database of the backend's real driver, through real sessions of the
// callers and the real services: each refuses before anything is written (files need "fc" besides
// "c"), an unlock after an edit releases only the session's own lock, only the grantee who checked
// a document out or an administrator undoes the check-out, a check-in writes its version entry
// only for a class that logs changes, the file reads take only what belongs to a document of the
// class the caller may see, and WebRetrieve finds an application by name, unpacks its archive once
// into the web cache and keeps every name below it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Common.Attributes.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.RecordLockInfo.h"
#include "Common.Rtl.Zip.h"
#include "Server.Service.Lock.h"
#include "SessionDocuments.h"

namespace kestrova {
namespace {

using test::Id;
using test::SessionDocuments;
using test::SessionWebFiles;
using test::TCaller;
using test::Values;

TEST_F(SessionDocuments, AnAddWithFilesAlsoNeedsTheRightToCreateFiles) {
  TRef<TServerSession> bob = Session(TCaller::User);
  fDocs->Label = "Documents";
  Acl(fDocs->GetID(), "bob:c");
  const auto add = [&](const std::string& id, bool withFile) {
    std::vector<TFileTransferItem> items;
    if (withFile) items.push_back(Inline(Id(7001), "a.txt", "content"));
    Do(bob, [&](const TRef<ITransaction>& t) {
      bob->DocumentAdd(t, C(fDocs), id, Values({{"TITLE", Variant("t")}}), withFile ? Transfer(items) : nullptr,
                       true, nullptr);
    });
  };
  EXPECT_EQ(Outcome([&] { add(Id(1001), false); }), "");
  EXPECT_EQ(CountOf("DOCS", Id(1001)), 1);
  // "c" alone does not bring files: refused before anything is written or archived.
  const int32_t contents = Contents();
  EXPECT_EQ(Outcome([&] { add(Id(1002), true); }), "denied: You do not have 'File Create' right granted on Documents");
  EXPECT_EQ(CountOf("SYS$DATA", Id(1002)), 0);
  EXPECT_EQ(Where("SYS$DATA$F", "VER", Id(1002))->GetRecordsCount(), 0);
  EXPECT_EQ(Contents(), contents);
  Acl(fDocs->GetID(), "bob:c,fc");
  EXPECT_EQ(Outcome([&] { add(Id(1002), true); }), "");
  EXPECT_EQ(Where("SYS$DATA$F", "VER", Id(1002))->GetRecordsCount(), 1);
  EXPECT_EQ(Contents(), contents + 1);
}

TEST_F(SessionDocuments, AnEditReleasesOnlyTheLockOfItsOwnSession) {
  fNode.Server->LockService = MakeRef<TLockService>(fNode.Server.get(), TRef<IServerSession>(fNode.Root.get()));
  TRef<TServerSession> alice = Session(TCaller::Owner), bob = Session(TCaller::User);
  Acl(fReports->GetID(), "alice:c,w;bob:c,w");
  const std::string id = Id(1001);
  Do(alice, [&](const TRef<ITransaction>& t) { alice->DocumentAdd(t, C(fReports), id, Values({}), nullptr, true, nullptr); });
  TRef<TRecordLockInfos> infos = MakeRef<TRecordLockInfos>();
  TRef<IRecordLockInfo> entry = infos->Add();
  entry->SetID(id);
  entry->SetCls(fReports->GetID());
  ASSERT_TRUE(alice->RecordsLock(TRef<IRecordLockInfos>(infos.get())));
  const auto held = [&] { return fNode.Server->LockService->IsLocked(id); };
  // Another session's edit with "unlock" leaves alice's lock; her own releases it.
  Do(bob, [&](const TRef<ITransaction>& t) {
    bob->DocumentEdit(t, C(fReports), id, id, Values({{"TITLE", Variant("bob")}}), nullptr, false, true, nullptr);
  });
  EXPECT_TRUE(held());
  Do(alice, [&](const TRef<ITransaction>& t) {
    alice->DocumentEdit(t, C(fReports), id, id, Values({{"TITLE", Variant("alice")}}), nullptr, false, true, nullptr);
  });
  EXPECT_FALSE(held());
}

TEST_F(SessionDocuments, OnlyTheGranteeWhoCheckedOutOrAnAdministratorUndoesTheCheckOut) {
  TRef<TServerSession> alice = Session(TCaller::Owner), bob = Session(TCaller::User),
                       carol = Session(TCaller::Administrator);
  for (const TRef<TFakeDataClass>& cls : {fDocs, fReports}) {
    SCOPED_TRACE(cls->GetName());
    const std::string root = cls->GetRootClass()->GetName();
    Acl(cls->GetID(), "alice:c,w;bob:c,w");
    const std::string id = Id(cls == fDocs ? 1001 : 1002), working = Id(cls == fDocs ? 2001 : 2002);
    Do(alice, [&](const TRef<ITransaction>& t) { alice->DocumentAdd(t, C(cls), id, Values({}), nullptr, true, nullptr); });
    const auto checkOut = [&] {
      Do(alice, [&](const TRef<ITransaction>& t) { alice->DocumentCheckOut(t, C(cls), id, id, working, ""); });
    };
    const auto undo = [&](const TRef<TServerSession>& who) {
      return Outcome([&] {
        Do(who, [&](const TRef<ITransaction>& t) { who->DocumentUndoCheckOut(t, C(cls), id, working); });
      });
    };
    checkOut();
    EXPECT_EQ(undo(bob), "denied: Only the grantee who checked the document out or an administrator can undo its check-out.");
    EXPECT_EQ(V2Str(ValueOf(root, id, "WVER")), working);
    EXPECT_EQ(Where(root + "$V", "VER", working)->GetRecordsCount(), 1);
    EXPECT_EQ(undo(alice), "");
    EXPECT_EQ(V2Str(ValueOf(root, id, "WVER")), "");
    checkOut();
    EXPECT_EQ(undo(carol), "");
    EXPECT_EQ(V2Str(ValueOf(root, id, "WVER")), "");
  }
}

TEST_F(SessionDocuments, ACheckInWritesItsVersionEntryOnlyForAClassThatLogsChanges) {
  TRef<TFakeDataClass> log = Class("LOG$DOCS", 0);
  for (const char* column : {"ID", "RID", "MID"}) log->AddField(column, test::DT::dtFixString)->SetSize(32);
  log->AddField("ACTION", test::DT::dtFixString)->SetSize(1);
  log->AddField("DAT", test::DT::dtDateTime);
  for (const char* column : {"USR", "RCLS"}) log->AddField(column)->SetSize(64);
  log->AddField("LABEL")->SetSize(255);
  log->AddField("RATTRS", test::DT::dtMemo);
  MakeTable(C(log));
  fReports->LogClass = C(log);
  fReports->Label = "Reports";
  TRef<TServerSession> alice = Session(TCaller::Owner);
  Acl(fReports->GetID(), "alice:c,w");
  int n = 0;
  for (bool logging : {false, true}) {
    SCOPED_TRACE(logging ? "logging" : "not logging");
    fReports->LoggingChanges = logging;
    const std::string id = Id(1001 + n), working = Id(2001 + n);
    ++n;
    Do(alice, [&](const TRef<ITransaction>& t) { alice->DocumentAdd(t, C(fReports), id, Values({}), nullptr, true, nullptr); });
    Do(alice, [&](const TRef<ITransaction>& t) { alice->DocumentCheckOut(t, C(fReports), id, id, working, ""); });
    Do(alice, [&](const TRef<ITransaction>& t) { alice->DocumentCheckIn(t, C(fReports), id, working, 2, 1, "done"); });
    TRef<IData> entries = Select("SELECT * FROM LOG$DOCS WHERE RID = :R", {{"R", id}});
    if (!logging) {
      EXPECT_EQ(entries->GetRecordsCount(), 0);
      continue;
    }
    ASSERT_EQ(entries->GetRecordsCount(), 1);
    EXPECT_EQ(V2Str(entries->GetValueByName(0, "ACTION")), "V");
    EXPECT_EQ(V2Str(entries->GetValueByName(0, "LABEL")), "Reports");
    const std::string attributes = V2Str(entries->GetValueByName(0, "RATTRS"));
    EXPECT_NE(attributes.find("New Version"), std::string::npos) << attributes;
    EXPECT_NE(attributes.find("2.1"), std::string::npos) << attributes;
  }
}

TEST_F(SessionDocuments, FileReadsTakeOnlyWhatBelongsToADocumentOfTheClassTheCallerMaySee) {
  TRef<TServerSession> alice = Session(TCaller::Owner), bob = Session(TCaller::User);
  TRef<TFakeDataClass> secured = OwnRoot("SECRETS", TFakeDataClass::kHasSecurity);
  for (const TRef<TFakeDataClass>& cls : {secured, fReports}) Acl(cls->GetID(), "alice:c,fc,fa;bob:fa");
  const std::string mine = Id(1001), open = Id(1002), other = Id(1003), bare = Id(1004);
  const auto add = [&](const TRef<TFakeDataClass>& cls, const std::string& id, const std::string& fileID,
                       const std::string& name) {
    Run(alice, [&](TDocumentService& d, const TRef<ITransaction>& t) {
      d.DocumentAdd(t, C(cls), id, Values({}), Transfer({Inline(fileID, name, name)}), true);
    });
  };
  add(secured, mine, Id(7001), "mine.txt");
  add(secured, open, Id(7002), "open.txt");
  add(fReports, other, Id(7003), "other.txt");
  AddDocument(alice, C(secured), bare, true);
  // alice, their creator, sees her documents; bob only the one given to him.
  Grant(test::kUserID, open);
  secured->Label = "Secrets";
  Grant(test::kOwnerID, fReports->GetID());
  const auto archiveOf = [&](const std::string& table, const std::string& version) {
    return V2Str(Where(table, "VER", version)->GetValueByName(0, "ARCHID"));
  };
  const auto fileOf = [&](const std::string& table, const std::string& version) {
    return V2Str(Where(table, "VER", version)->GetValueByName(0, "ID"));
  };
  const std::string mineArchive = archiveOf("SECRETS$F", mine), openArchive = archiveOf("SECRETS$F", open);
  const std::string otherArchive = archiveOf("REPORTS$F", other);
  const std::string mineFile = fileOf("SECRETS$F", mine);

  const auto retrieve = [&](const TRef<TServerSession>& who, const std::string& archive) {
    return Outcome([&] {
      std::string path = fTemp.Path() + "/retrieved." + NewGuid(), ext;
      TDocumentFileFlags flags;
      who->FileRetrieve(who->AcquireTransaction(), C(secured), System(), archive, path, true, ext, false, flags);
      EXPECT_FALSE(test::ReadFile(path).empty());
    });
  };
  const auto files = [&](const TRef<TServerSession>& who, const std::string& version) {
    std::string got;
    const std::string outcome = Outcome([&] {
      TRef<IData> rows = who->FilesRead(who->AcquireTransaction(), C(secured), nullptr, version);
      got = std::to_string(rows ? rows->GetRecordsCount() : -1);
    });
    return outcome.empty() ? got : outcome;
  };
  const auto versions = [&](const TRef<TServerSession>& who, const std::string& file) {
    std::string got;
    const std::string outcome = Outcome([&] {
      TRef<IData> rows = who->FileVersionsRead(who->AcquireTransaction(), C(secured), nullptr, file);
      got = std::to_string(rows ? rows->GetRecordsCount() : -1);
    });
    return outcome.empty() ? got : outcome;
  };
  const std::string deniedText = "denied: You do not have 'Access' right granted on Secrets";

  EXPECT_EQ(retrieve(alice, mineArchive), "");
  EXPECT_EQ(retrieve(bob, openArchive), "");
  EXPECT_EQ(retrieve(bob, mineArchive), deniedText);
  // Another class's content, or none at all, is no content of this class.
  EXPECT_EQ(retrieve(alice, otherArchive), "denied: Document with archive id " + otherArchive + " does not exist");
  EXPECT_EQ(retrieve(alice, "0001000100000099"), "denied: Document with archive id 0001000100000099 does not exist");
  // Only the form of an archive id names a content: anything else is refused for everyone.
  for (const std::string& bad : {std::string("../../etc/passwd"), std::string("0001000100000099 "),
                                 std::string("0001000100000abc"), std::string()})
    for (TCaller caller : {TCaller::Owner, TCaller::Administrator})
      EXPECT_EQ(retrieve(Session(caller), bad).rfind("malformed: Invalid archive id", 0), 0u) << bad;

  EXPECT_EQ(files(alice, mine), "1");
  EXPECT_EQ(files(bob, open), "1");
  EXPECT_EQ(files(bob, mine), deniedText);
  // A document checked in without files has no version row: its own row names the version.
  EXPECT_EQ(files(alice, bare), "0");
  EXPECT_EQ(files(bob, bare), deniedText);
  EXPECT_EQ(files(alice, other), "denied: Document version " + other + " does not exist");
  EXPECT_EQ(files(alice, Id(9999)), "denied: Document version " + Id(9999) + " does not exist");

  EXPECT_EQ(versions(alice, mineFile), "1");
  EXPECT_EQ(versions(bob, mineFile), deniedText);
  EXPECT_EQ(versions(alice, fileOf("REPORTS$F", other)),
            "denied: Document file " + fileOf("REPORTS$F", other) + " does not exist");
  // A file of two documents comes back with the rows of both: each must be one the caller sees.
  Exec("UPDATE SECRETS$F SET ID = :F WHERE VER = :V", {{"F", mineFile}, {"V", open}});
  EXPECT_EQ(versions(alice, mineFile), "2");
  EXPECT_EQ(versions(bob, mineFile), deniedText);
  // A content two documents name is given by either (check-out copies and links share one).
  Exec("UPDATE SECRETS$F SET ARCHID = :A WHERE VER = :V", {{"A", mineArchive}, {"V", open}});
  EXPECT_EQ(retrieve(bob, mineArchive), "");
  // An administrator reads what the service finds.
  EXPECT_EQ(files(Session(TCaller::Administrator), mine), "1");
  // Without "fa" on the class nothing is read at all.
  Acl(secured->GetID(), "alice:c,fc");
  EXPECT_EQ(files(alice, mine), "denied: You do not have 'File Access' right granted on Secrets");
}

// ---- web files -----------------------------------------------------------------------------------

TEST_F(SessionWebFiles, AnArchiveOfTheApplicationsVersionIsUnpackedOnceAndItsFilesServed) {
  const std::string archive = Zip({{"index.html", "<h1>sales</h1>"}, {"js/app.js", "run()"}});
  const std::string id = AddApp("Sales", 3001, {{"", archive, 2}, {"logo.png", "PNG", 0}});
  TRef<TServerSession> alice = Session(TCaller::Owner);
  std::string appID, path;
  // The name compares without regard to letter case.
  EXPECT_EQ(alice->WebRetrieve(alice->AcquireTransaction(), "sALES", "js\\app.js", true, appID, path),
            wrrAppAndFileExist);
  EXPECT_EQ(appID, id);
  EXPECT_EQ(path, CacheOf(id) + "/js/app.js");
  EXPECT_EQ(test::ReadFile(path), "run()");
  EXPECT_EQ(test::ReadFile(CacheOf(id) + "/index.html"), "<h1>sales</h1>");
  // A file of its own is that file.
  EXPECT_EQ(alice->WebRetrieve(alice->AcquireTransaction(), "Sales", "logo.png", true, appID, path),
            wrrAppAndFileExist);
  EXPECT_EQ(test::ReadFile(path), "PNG");
  // Unpacked once: a change in the cache stays, as the version's content never changes.
  std::ofstream(CacheOf(id) + "/index.html") << "kept";
  EXPECT_EQ(alice->WebRetrieve(alice->AcquireTransaction(), "Sales", "index.html", true, appID, path),
            wrrAppAndFileExist);
  EXPECT_EQ(test::ReadFile(path), "kept");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(SessionWebFiles, TheWorkingVersionWhenThereIsOneElseTheReleasedOne) {
  const std::string id = AddApp("Sales", 3001, {{"page.html", "released", 0}});
  const std::string working = Id(4001);
  Exec("INSERT INTO SYS$DATA$V (ID, VER, VERC, VERCD, MAJOR, MINOR) VALUES (:ID, :V, :C, :D, 1, 1)",
       {{"ID", id}, {"V", working}, {"C", test::kOwnerID}, {"D", Variant::FromDate(fNow)}});
  TRef<TServerSession> alice = Session(TCaller::Owner);
  std::string appID, path;
  ASSERT_EQ(alice->WebRetrieve(alice->AcquireTransaction(), "Sales", "page.html", true, appID, path),
            wrrAppAndFileExist);
  EXPECT_EQ(test::ReadFile(path), "released");
  // A working version without the file: the application is there, the file is not.
  Exec("UPDATE SYS$DATA SET WVER = :V WHERE ID = :ID", {{"V", working}, {"ID", id}});
  EXPECT_EQ(alice->WebRetrieve(alice->AcquireTransaction(), "Sales", "page.html", true, appID, path), wrrAppExists);
  EXPECT_EQ(appID, id);
  EXPECT_EQ(path, "");
}

TEST_F(SessionWebFiles, NoApplicationOfTheNameAndTheCheckOfAccess) {
  AddApp("Sales", 3001, {{"page.html", "sales", 0}});
  TRef<TServerSession> bob = Session(TCaller::User), anonymous = Session(TCaller::Anonymous);
  std::string appID = "stale", path = "stale";
  EXPECT_EQ(bob->WebRetrieve(bob->AcquireTransaction(), "Purchases", "page.html", true, appID, path), wrrNone);
  EXPECT_EQ(appID, "");
  EXPECT_EQ(path, "");
  // bob may not see the application: refused with the check, served without it.
  EXPECT_THROW(bob->WebRetrieve(bob->AcquireTransaction(), "Sales", "page.html", true, appID, path), EAccessDenied);
  EXPECT_EQ(anonymous->WebRetrieve(anonymous->AcquireTransaction(), "Sales", "page.html", false, appID, path),
            wrrAppAndFileExist);
  EXPECT_EQ(test::ReadFile(path), "sales");
  EXPECT_THROW(bob->WebRetrieve(nullptr, "Sales", "page.html", false, appID, path), EServerError);
}

TEST_F(SessionWebFiles, NamesStayBelowTheVersionsFolder) {
  const std::string outside = Environment().TemporaryDir() + "escaped.txt";
  const std::string id = AddApp("Evil", 3001, {{"", Zip({{"../../escaped.txt", "out"}}), 2}});
  TRef<TServerSession> alice = Session(TCaller::Owner);
  std::string appID, path;
  EXPECT_ANY_THROW(alice->WebRetrieve(alice->AcquireTransaction(), "Evil", "x", true, appID, path));
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_FALSE(std::filesystem::exists(CacheOf(id)));
  EXPECT_TRUE(Leftovers().empty());

  AddApp("Good", 3002, {{"", Zip({{"index.html", "good"}}), 2}});
  for (const std::string& name : {std::string("../../escaped.txt"), std::string("/etc/passwd"),
                                  std::string("..\\..\\escaped.txt"), std::string("a/../../b")}) {
    SCOPED_TRACE(name);
    // The row named like the file is matched only by a name no archive ever holds; the archive
    // row of the version is matched and the name is refused before a path is made.
    EXPECT_THROW(alice->WebRetrieve(alice->AcquireTransaction(), "Good", name, true, appID, path), EArgumentException);
    EXPECT_EQ(path, "");
  }
}

}  // namespace
}  // namespace kestrova
