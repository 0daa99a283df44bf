// Client.DataRecord.Lock.test.cpp - exclusive locks, check-out, check-in, finalization, packing
// and replacement of data records against the recording session fake and fake classes: a master
// "ORDERS" whose master-detail dependency leads to "LINES", whose own leads to "PARTS". What each
// lock request holds and in which order, how refusals read, what the document operations send and
// which fields they move, and what they leave alone when refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Client.DataRecord.Relations.h"
#include "Client.Resources.h"
#include "Common.Exception.h"
#include "Common.RecordLockInfo.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.StringList.h"
#include "Common.Utils.Variants.h"
#include "DataRecordsTestSupport.h"
#include "DocumentFilesTestSupport.h"
#include "FakeDependency.h"
#include "GranteesTestSupport.h"
#include "RecordsTestSupport.h"

namespace kestrova::test {
namespace {

using A = TFakeRecordingSession;
using D = TDataClassField::DataType;
// The identifiers are 32 characters long. This one ends in a letter and digits on purpose: the
// refusal test answers with "...b001" for "...B001", which can only match when letter case is
// ignored.
const std::string kOrder = "0000000000000000000000000000B001";
const std::string kLine1 = "0000000000000000000000000000B011";
const std::string kLine2 = "0000000000000000000000000000B012";
const std::string kPart = "0000000000000000000000000000B021";
// The version a saved document holds in VER. kWorking is the one a check-out puts in WVER, so a
// test can tell by value whether a check-in has moved WVER into VER.
const std::string kVersion = "0000000000000000000000000000E001";
const std::string kWorking = "0000000000000000000000000000E002";

//! The recording fake that keeps each lock request's entries (class, identifier, user) and lets a
//! test rewrite the list as a refusing node does; the user list answers the rows it is given.
class TLockSession : public TReadingSession {
public:
  using TReadingSession::TReadingSession;
  // Plain copies of the texts, so an entry stays as it was sent even when the list it came from is
  // rewritten or flagged afterwards.
  struct TEntry {
    std::string Cls, ID, User;
    bool operator==(const TEntry& o) const { return Cls == o.Cls && ID == o.ID && User == o.User; }
  };
  // One element per request, locks and unlocks alike, in the order they were sent. An empty
  // element means that a request with an empty list went out, which is not the same as no request
  // at all.
  std::vector<std::vector<TEntry>> Requests;
  //! Rewrites the request's list before the answer (a refusal marks entries).
  std::function<void(IRecordLockInfos&)> Refuse;
  // Handed back by GranteesRead whatever type is asked for, so tests must not rely on the fake to
  // tell kinds of grantees apart.
  TRef<IData> Users;

  // The base class is called for its call log, which is what CountOf reads. Its own result is
  // dropped, because the outcome is decided by Answer.
  bool RecordsLock(const TRef<IRecordLockInfos>& infos) override {
    TReadingSession::RecordsLock(infos);
    return Answer(infos);
  }
  bool RecordsUnlock(bool force, const TRef<IRecordLockInfos>& infos) override {
    TReadingSession::RecordsUnlock(force, infos);
    return Answer(infos);
  }
  TRef<IData> GranteesRead(uint16_t type) override {
    TReadingSession::GranteesRead(type);
    return Users;
  }

private:
  // Copies the entries before Refuse runs, so Requests shows what the client sent and not what the
  // refusal wrote into the list. The result depends on whether Refuse is set, not on what it does:
  // a hook that changes nothing still makes the request fail.
  bool Answer(const TRef<IRecordLockInfos>& infos) {
    std::vector<TEntry> entries;
    for (int32_t i = 0; i < infos->Count(); ++i)
      entries.push_back({infos->Get(i)->GetCls(), infos->Get(i)->GetID(), infos->Get(i)->GetUser()});
    Requests.push_back(entries);
    if (!Refuse) return true;
    Refuse(*infos);
    return false;
  }
};

//! A list of texts as the fake records it.
std::string ListArg(const std::vector<std::string>& texts) {
  // Goes through the same list type and the same Arg conversion as a recorded call, so an expected
  // list and a sent one compare as equal texts, order of the items included.
  TStringList list;
  for (const std::string& text : texts) list.Add(text);
  return A::Arg(list);
}

//! A result set of those columns and rows.
TRef<IData> Table(const std::vector<std::string>& fields, const std::vector<std::vector<Variant>>& rows) {
  // Cells are placed by position, so the values of a row must follow the order of the field names.
  // A row shorter than the field list leaves its last cells unset.
  TRef<TData> data = MakeRef<TData>();
  for (const std::string& f : fields) data->GetFields()->Add(f);
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < rows[r].size(); ++c)
      data->SetValue(static_cast<int32_t>(r), static_cast<int32_t>(c), rows[r][c]);
  data->SetSource("MAIN");
  return data;
}

// Sets up the three-level chain ORDERS, LINES, PARTS on a session of type TLockSession. A test
// logs in first, then makes records with Saved and hangs details under them with Details, so that
// lock requests have masters to climb to and details to descend into.
class LockTest : public DataRecordsTest {
protected:
  // The base SetUp has to run first: it provides the session whose system name, info and logged
  // grantee are copied here, and the class fClass that becomes the top of the chain.
  void SetUp() override {
    DataRecordsTest::SetUp();
    fLocks = MakeRef<TLockSession>();
    fLocks->SystemName = fReading->SystemName;
    fLocks->Info = fReading->Info;
    fLocks->LoggedGrantee = fReading->LoggedGrantee;
    // The third and fourth columns are the login name and the full name. Messages join them, so
    // the second row reads as "bert (Bert Berg)" in the expected refusals.
    fLocks->Users = GranteeRows({{kUserID, "1", "anna", "Anna Ahl"}, {kOtherUserID, "1", "bert", "Bert Berg"}});
    // Both base pointers are moved to the new session. If one of them kept the old object, helpers
    // working through it would queue answers or read calls on a session the client does not talk
    // to.
    fReading = fLocks;
    fFake = fLocks;
    fLines = MakeClass("LINES", "Lines", true);
    fLines->ID = "C0000000000000000000000000000002";
    fLines->AddField("ORDER_ID", D::dtFixString);
    fParts = MakeClass("PARTS", "Parts", true);
    fParts->ID = "C0000000000000000000000000000003";
    fParts->AddField("LINE_ID", D::dtFixString);
    // Two links make the chain: a line points to its order through ORDER_ID, a part to its line
    // through LINE_ID. Both detail classes got these fields above.
    Depends(*fClass, fLines, "ORDERS", "ORDER_ID");
    Depends(*fLines, fParts, "LINES", "LINE_ID");
    // The three classes start with the same rights. Tests about missing rights replace Granted on
    // one class afterwards.
    for (TFakeDataClass* c : {fClass.get(), fLines.get(), fParts.get()}) c->Granted = TRights("c,w,d,f");
  }

  // Makes detail a dependent class of master, joined from the master's ID to the given field. The
  // dependency list is built anew and assigned, so a second call for the same master would replace
  // its first detail class instead of adding another.
  static void Depends(TFakeDataClass& master, const TRef<TFakeDataClass>& detail, const char* masterName,
                      const char* field) {
    master.Flags |= TFakeDataClass::kHasDetails;
    TRef<TFakeDependencies> details = MakeRef<TFakeDependencies>();
    TFakeDependency* dependency = details->Add(MakeRef<TFakeDependency>(
        TDataClassTypes::DependencyType::MasterDetailDependency, TRef<IDataClass>(detail.get()), field));
    dependency->SrcClass = masterName;
    dependency->SrcField = "ID";
    master.ClassesDependOnMe = details;
  }

  //! A saved record of the class (loaded from a row).
  TRef<TDataRecord> Saved(const TRef<TFakeDataClass>& dataClass, const std::string& id, const std::string& name,
                          const std::vector<std::pair<std::string, Variant>>& more = {}) {
    // The two vectors grow together, so the name at an index belongs to the value at the same
    // index. With more = {{"STATUS", 8}} the table has the columns ID, NAME, STATUS and a single
    // row.
    std::vector<std::string> fields = {"ID", "NAME"};
    std::vector<Variant> row = {Variant(id), Variant(name)};
    for (const auto& [field, value] : more) {
      fields.push_back(field);
      row.push_back(value);
    }
    TRef<TDataRecord> record = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(dataClass.get()), nullptr);
    // Loading from a row is what makes the record count as saved. Tests that need a new one
    // override the status afterwards with InternalSetStatus(usNew).
    record->Load(Table(fields, {row}), 0);
    return record;
  }
  //! The detail list of the record's first relation, read from those rows.
  TDataRecords* Details(TDataRecord& master, const std::vector<std::pair<std::string, std::string>>& rows) {
    std::vector<std::vector<Variant>> values;
    for (const auto& [id, name] : rows) values.push_back({Variant(id), Variant(name)});
    // The answer must be queued before Records() is called on the next line, since that call is
    // what reads the details. The result is a plain pointer, so the caller has to keep the master
    // alive while using it.
    fLocks->Answers.push_back({Table({"ID", "NAME"}, values)});
    return master.GetDetailRelations()->Get(0)->Records();
  }
  //! The identifiers of the last request.
  std::vector<std::string> SentIDs() const {
    std::vector<std::string> ids;
    // An empty result can mean that nothing was sent or that the last request was empty. Tests
    // that must tell the two apart look at Requests directly.
    if (fLocks->Requests.empty()) return ids;
    for (const TLockSession::TEntry& e : fLocks->Requests.back()) ids.push_back(e.ID);
    return ids;
  }

  // The same object as fReading and fFake, kept under its own type to reach Requests, Refuse and
  // Users.
  TRef<TLockSession> fLocks;
  TRef<TFakeDataClass> fLines;
  TRef<TFakeDataClass> fParts;
};

// ---------------------------------------------------------------------------------------------
// Lock requests

TEST_F(LockTest, LockingADetailSendsItAndItsMastersUpTheChainInOneRequest) {
  LogIn();
  TRef<TDataRecord> order = Saved(fClass, kOrder, "Order 1");
  // The chain is built from the top: the part can be read only through the line, and the line only
  // through the order. This is what gives the part a master to climb to.
  TDataRecord* line = Details(*order, {{kLine1, "Line 1"}})->Get<TDataRecord>(0);
  TDataRecord* part = Details(*line, {{kPart, "Part 1"}})->Get<TDataRecord>(0);
  ASSERT_TRUE(part->GetIsMasterDependent());

  EXPECT_TRUE(part->ExclusiveLock(false));
  ASSERT_EQ(fLocks->Requests.size(), 1u);
  // The order goes from the record itself upwards: part, line, order. An entry carries the
  // identifier of the class, not its name, and the login name of the user. The vectors are
  // compared whole, so a changed order fails too.
  const std::vector<TLockSession::TEntry> expected = {
      {fParts->ID, kPart, "anna"}, {fLines->ID, kLine1, "anna"}, {fClass->ID, kOrder, "anna"}};
  EXPECT_EQ(fLocks->Requests[0], expected);
  for (TDataRecord* r : {part, line, order.get()}) EXPECT_TRUE(r->IsExclusivelyLocked()) << r->GetID();

  // Unlocking does not climb to the masters; a detail still changed keeps its lock.
  EXPECT_TRUE(part->ExclusiveUnlock());
  // The lock took three entries, the unlock sends one. The line therefore keeps its flag, and
  // whoever wants the masters released has to unlock them separately.
  EXPECT_EQ(SentIDs(), std::vector<std::string>{kPart});
  EXPECT_FALSE(part->IsExclusivelyLocked());
  EXPECT_TRUE(line->IsExclusivelyLocked());
  EXPECT_EQ(fLocks->CountOf("RecordsUnlock"), 1);
}

// Locking with details walks the tree from the order down, and unlocking walks it again without
// being asked for details. The two walks leave out different records: the lock skips new and held
// ones, the unlock skips those that report a change.
TEST_F(LockTest, LockingAMasterWithDetailsSendsEveryDetailDepthFirstAndUnlockingLeavesChangedOnesOut) {
  LogIn();
  TRef<TDataRecord> order = Saved(fClass, kOrder, "Order 1");
  TDataRecords* lines = Details(*order, {{kLine1, "Line 1"}, {kLine2, "Line 2"}});
  // Only the first line gets a part, so the place of the part in the request shows whether the
  // walk is depth first.
  Details(*lines->Get<TDataRecord>(0), {{kPart, "Part 1"}});
  // A new line is not on the node: it is held already as far as the client knows.
  lines->AddRecord();

  EXPECT_TRUE(order->ExclusiveLock(true));
  // The part stands between the two lines: the walk finishes below the first line before it goes
  // on to the second. The added line is the fourth record under the order and is missing here.
  EXPECT_EQ(SentIDs(), (std::vector<std::string>{kOrder, kLine1, kPart, kLine2}));
  // Without details: the master alone; held already, it is not sent again.
  order->SetExclusivelyLocked(false);
  EXPECT_TRUE(order->ExclusiveLock(false));
  EXPECT_EQ(SentIDs(), std::vector<std::string>{kOrder});

  // The unlock sends held and not held records alike, but none that reports a change.
  lines->Get<TDataRecord>(1)->SetExclusivelyLocked(false);
  // The changed line is left out of the unlock, but its part is still sent: skipping a record does
  // not end the walk below it.
  lines->Get<TDataRecord>(0)->SetModified(true);
  EXPECT_TRUE(order->ExclusiveUnlock());
  EXPECT_EQ(SentIDs(), (std::vector<std::string>{kOrder, kPart, kLine2}));
  EXPECT_FALSE(order->IsExclusivelyLocked());
  // The line was not in the request, so its flag must stay. Clearing it would let the client
  // believe that a record with unsaved changes is no longer protected.
  EXPECT_TRUE(lines->Get<TDataRecord>(0)->IsExclusivelyLocked());
}

// New records and held records are left out for separate reasons, so each case sets just one of
// them: new but not held, then saved but held. With nothing left to lock the request still goes
// out, and the lock counts as successful.
TEST_F(LockTest, RecordsAllNewOrAllHeldSendAnEmptyList) {
  LogIn();
  struct Case {
    const char* Name;
    bool IsNew;
    bool Held;
  } cases[] = {{"all new", true, false}, {"all held", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Requests collects over the whole test, so it is emptied for the size of 1 below to speak of
    // this case alone.
    fLocks->Requests.clear();
    TRef<TDataRecord> record = Saved(fClass, kOrder, "Order 1");
    if (c.IsNew) record->InternalSetStatus(usNew);
    record->SetExclusivelyLocked(c.Held);
    EXPECT_TRUE(record->ExclusiveLock(false));
    ASSERT_EQ(fLocks->Requests.size(), 1u);
    EXPECT_TRUE(fLocks->Requests[0].empty());
  }
}

// The node refuses by marking entries in the list it was sent. The client looks for the first
// entry whose status it knows, finds the record by its identifier, and builds the message from the
// record's caption, the class caption and the user's name.
TEST_F(LockTest, ARefusalRaisesTheTextOfTheFirstKnownStatus) {
  LogIn();
  const TDateTime lockDate = EncodeDateTime(2026, 3, 4, 5, 6, 7, 0);
  // Formatted with the library function, so the expected text does not depend on how dates are
  // written where the test runs.
  const std::string date = DateTimeToStr(lockDate);
  // User is what the node writes into the entry. It may be a login name, an identifier or a name
  // in other letter case, as "ANNA" for the logged user anna. A user not in the list, as carl, is
  // shown as received, without a full name.
  struct Case {
    const char* Name;
    const char* Status;
    std::string User;
    std::string Expected;
  } cases[] = {
      {"another user, by name", "locked", "bert",
       Format(resRecordLockedByAnotherUser, {"Order 1", "Orders", "bert (Bert Berg)", date})},
      {"another user, by identifier", "locked", kOtherUserID,
       Format(resRecordLockedByAnotherUser, {"Order 1", "Orders", "bert (Bert Berg)", date})},
      {"the logged user in another session", "locked", "ANNA",
       Format(resRecordLockedByMeInAnotherSession, {"Order 1", "Orders", "anna (Anna Ahl)", date})},
      {"a user the list lacks", "locked", "carl",
       Format(resRecordLockedByAnotherUser, {"Order 1", "Orders", "carl", date})},
      {"changed meanwhile", "modified", "bert",
       Format(resRecordLockedAndModified, {"Order 1", "Orders", "bert (Bert Berg)"})},
      {"checked out", "checked-out", "bert",
       Format(resRecordLockedAndCheckedOutAnotherUser, {"Order 1", "Orders", "bert (Bert Berg)"})},
      {"finalized", "finalized", "bert", Format(resRecordLockedAndFinalized, {"Order 1", "Orders"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TRef<TDataRecord> record = Saved(fClass, kOrder, "Order 1");
    // The hook refers to the case of the current pass, which is gone when the pass ends. It is set
    // anew in each pass and replaced after the loop before another lock is tried.
    fLocks->Refuse = [&](IRecordLockInfos& infos) {
      // An entry of no known status comes first and is skipped; the node's identifier differs
      // in letter case only.
      infos.Get(0)->SetStatus("");
      TRef<IRecordLockInfo> entry = infos.Add();
      entry->SetID("0000000000000000000000000000b001");
      entry->SetUser(c.User);
      entry->SetLockDate(lockDate);
      entry->SetStatus(c.Status);
    };
    try {
      record->ExclusiveLock(false);
      ADD_FAILURE() << "no refusal";
    } catch (const EExclusivelyLockError& e) {
      // The placeholders differ by status: "locked" names the user and the date, "modified" and
      // "checked-out" name the user without a date, and "finalized" names neither.
      EXPECT_EQ(e.Description(), c.Expected);
      EXPECT_EQ(e.Class_(), "TDataRecord");
      EXPECT_EQ(e.Method(), "ExclusivelyLock");
      EXPECT_EQ(e.ErrorCode(), "-1");
      EXPECT_EQ(e.Severity(), esWarning);
    }
    // A refusal must not leave the flag set, or the record would be taken as held and be left out
    // of the next request.
    EXPECT_FALSE(record->IsExclusivelyLocked());
  }

  // Entries of unknown statuses only: false, nothing raised, no flag changed.
  fLocks->Refuse = [](IRecordLockInfos& infos) { infos.Get(0)->SetStatus("granted-elsewhere"); };
  TRef<TDataRecord> record = Saved(fClass, kOrder, "Order 1");
  EXPECT_FALSE(record->ExclusiveLock(false));
  EXPECT_FALSE(record->IsExclusivelyLocked());
}

// The protection check runs for the masters too while the request is being put together. One
// blocked master stops the lock of its detail, and the node is not asked.
TEST_F(LockTest, AFinalizedRecordOrADocumentCheckedOutByAnotherIsRefusedBeforeAnythingIsSent) {
  LogIn();
  fClass->Flags |= TFakeDataClass::kDocumentClass;
  struct Case {
    const char* Name;
    int32_t Status;
    std::string Expected;
  } cases[] = {
      {"finalized", 8, Format(resRecordLockedAndFinalized, {"Order 1", "Orders"})},
      {"checked out by another user", 1,
       Format(resRecordLockedAndCheckedOutAnotherUser, {"Order 1", "Orders", "bert (Bert Berg)"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // WVERC names the other user in both cases, so it is STATUS alone that decides which text is
    // raised: 8 gives the finalized one, 1 the checked-out one.
    TRef<TDataRecord> order = Saved(fClass, kOrder, "Order 1",
                                    {{"STATUS", Variant(c.Status)}, {"WVERC", Variant(std::string(kOtherUserID))}});
    // Locking the line reaches its finalized master on the way up.
    TDataRecord* line = Details(*order, {{kLine1, "Line 1"}})->Get<TDataRecord>(0);
    try {
      line->ExclusiveLock(false);
      ADD_FAILURE() << "not refused";
    } catch (const EClientError& e) {
      EXPECT_EQ(e.Description(), c.Expected);
      EXPECT_EQ(e.Method(), "InternalProtect");
      EXPECT_EQ(e.Severity(), esWarning);
    }
    // Requests is not cleared between the cases, so this holds for the whole test up to here.
    EXPECT_TRUE(fLocks->Requests.empty());
    EXPECT_FALSE(line->IsExclusivelyLocked());
  }
}

// ---------------------------------------------------------------------------------------------
// Check-out, undo and check-in

class CheckOutTest : public LockTest {
protected:
  // Adds the document flag to the class of the top records. LINES and PARTS stay plain classes,
  // which the finalization test uses for its comparison.
  void SetUp() override {
    LockTest::SetUp();
    fClass->Flags |= TFakeDataClass::kDocumentClass;
    // An administrator's undo reaches the document's file list.
    std::filesystem::copy_file(DefinitionFile("files.fields"), ProgramFile("files.fields"),
                               std::filesystem::copy_options::overwrite_existing);
  }
  //! A saved document at major.minor, checked out by that user (or checked in).
  TRef<TDataRecord> Document(int32_t major, int32_t minor, const std::string& checkedOutBy = {}) {
    // The current version was created by the other user, whoever holds the check-out. When the
    // logged user checks in, VERC therefore has to change, and a test can see it. Without a holder
    // the three working fields are null and STATUS is 0.
    TRef<TDataRecord> document =
        Saved(fClass, kOrder, "Paper",
              {{"VER", Variant(kVersion)},
               {"VERC", Variant(std::string(kOtherUserID))},
               {"MAJOR", Variant(major)},
               {"MINOR", Variant(minor)},
               {"STATUS", Variant(int32_t(checkedOutBy.empty() ? 0 : 1))},
               {"WVER", checkedOutBy.empty() ? Variant::Null() : Variant(kWorking)},
               {"WVERC", checkedOutBy.empty() ? Variant::Null() : Variant(checkedOutBy)},
               {"WVERD", checkedOutBy.empty() ? Variant::Null() : Variant::FromDate(45000.25)}});
    TNames::Map()[document.get()] = "D";
    // Subscribed after the record is loaded and named, so events raised while loading do not reach
    // the log and later lines show "D" for the document.
    document->Subscribe(MakeRef<TLogSubscriber>(&fLog, "S"), true);
    return document;
  }
  // The log also takes events of other kinds. Filtering by "CheckOut" keeps the comparisons free
  // of them, while the before and after lines both pass, in their order.
  std::vector<std::string> CheckOutEvents() const {
    std::vector<std::string> lines;
    for (const std::string& line : fLog)
      if (line.find("CheckOut") != std::string::npos) lines.push_back(line);
    return lines;
  }
  std::string Text(TDataRecord& record, const char* field) { return V2Str(record.GetValueByName(field)); }

  TLog fLog;
};

// Follows a check-out from the request to the merged record: the arguments come from the state
// before the call, then the node's row overwrites the fields not changed here, and last the
// document reports its working version.
TEST_F(CheckOutTest, ACheckOutSendsTheVersionsAndTakesTheNodesRowButTheChangesMadeHere) {
  LogIn();
  TRef<TDataRecord> document = Document(1, 3);
  // The mark is what protects the value in the merge. QTY is 5 here and 9 in the node's row, so
  // the value seen afterwards tells which side won.
  document->SetValueIsChangedByIndex(document->IndexOfField("QTY"), true);
  Put(document, "QTY", Variant(int32_t(5)));
  // The row holds neither STATUS nor WVERC. That the document is checked out by the logged user
  // afterwards thus comes from the client's side of the check-out, not from this answer.
  fLocks->DataResult = Table({"ID", "NAME", "QTY", "WVER"},
                             {{Variant(kOrder), Variant("Paper (node)"), Variant(int32_t(9)), Variant(kWorking)}});
  document->CheckOut();

  ASSERT_EQ(fLocks->CountOf("DocumentCheckOut"), 1);
  const A::TCall call = fLocks->LastOf("DocumentCheckOut");
  EXPECT_EQ(call.Args[2], A::Arg(kOrder));
  EXPECT_EQ(call.Args[3], A::Arg(kVersion)) << "the current version";
  EXPECT_EQ(call.Args[5], A::Arg("Paper")) << "the caption as it was";
  EXPECT_EQ(Text(*document, "NAME"), "Paper (node)");
  EXPECT_EQ(V2Int(document->GetValueByName("QTY"), 0), 5) << "a changed field keeps its value";
  EXPECT_EQ(Text(*document, "WVER"), kWorking) << "the node's working version";
  EXPECT_TRUE(document->IsCheckedOutByMe());
  EXPECT_EQ(document->VersionID(), kWorking);
  EXPECT_EQ(document->VersionMajor(), 1);
  // MINOR is stored as 3 and the holder sees 3 + 1 = 4, the number a check-in with the defaults
  // would send.
  EXPECT_EQ(document->VersionMinor(), 4) << "the stored minor plus 1";
  EXPECT_EQ(document->VersionCreatorID(), kUserID);
  EXPECT_EQ(CheckOutEvents(),
            (std::vector<std::string>{"S.OnDocumentBeforeCheckOut(D,1)", "S.OnDocumentAfterCheckOut(D,1)"}));
  ASSERT_TRUE(document->CheckoutUser());
  EXPECT_EQ(document->CheckoutUser()->GetName(), "anna");

  // A second check-out by the same user does nothing.
  fLog.clear();
  document->CheckOut();
  EXPECT_EQ(fLocks->CountOf("DocumentCheckOut"), 1);
  EXPECT_TRUE(CheckOutEvents().empty());
}

// The node does not know a new document yet, so there is nothing to ask it. The document's own
// identifier serves as the working version, and the minor stays 0 instead of becoming 1.
TEST_F(CheckOutTest, ANewDocumentIsCheckedOutToItsOwnIdentifierWithoutARequest) {
  LogIn();
  TRef<TDataRecord> document = Document(1, 0);
  document->InternalSetStatus(usNew);
  document->CheckOut();
  EXPECT_EQ(fLocks->CountOf("DocumentCheckOut"), 0);
  EXPECT_EQ(Text(*document, "WVER"), kOrder);
  EXPECT_TRUE(document->IsCheckedOut());
  EXPECT_EQ(document->VersionMinor(), 0) << "a new document has no stored version to count on";
}

TEST_F(CheckOutTest, ACheckOutIsRefusedBeforeAnythingIsSent) {
  LogIn();
  // An empty Expected stands for a refusal recognised by its type, EAccessDenied, and not by its
  // text.
  struct Case {
    const char* Name;
    int32_t Status;
    const char* Granted;
    std::string Expected;
  } cases[] = {
      {"checked out by another user", 1, "c,w,d,f", resDocumentIsAlreadyCheckedout},
      {"finalized", 8, "c,w,d,f", "Finalized data can not be changed!"},
      {"without the right w", 0, "c,d,f", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fClass->Granted = TRights(c.Granted);
    TRef<TDataRecord> document = Document(1, 3, c.Status == 1 ? kOtherUserID : "");
    // Document writes only 0 or 1 into STATUS, so the finalized state 8 has to be put in
    // afterwards.
    Put(document, "STATUS", Variant(c.Status));
    try {
      document->CheckOut();
      ADD_FAILURE() << "not refused";
    } catch (const EBaseError& e) {
      if (c.Expected.empty()) {
        EXPECT_TRUE(dynamic_cast<const EAccessDenied*>(&e)) << e.what();
      } else {
        EXPECT_EQ(e.Description(), c.Expected);
      }
    }
    EXPECT_EQ(fLocks->CountOf("DocumentCheckOut"), 0);
    // Not even the before event may be raised: the checks come ahead of it, so subscribers do not
    // hear of a check-out that will not happen.
    EXPECT_TRUE(CheckOutEvents().empty());
  }
}

// The version asked for must be higher than the stored 1.3, compared by major first. With -1, -1
// the major stays 1 and the minor becomes 3 + 1 = 4. 2.0 passes despite its lower minor, 1.3 is
// refused as equal, and 0.9 is refused for its lower major.
TEST_F(CheckOutTest, ACheckInOutsideAnEditSendsFirstThenMovesTheVersion) {
  LogIn();
  struct Case {
    const char* Name;
    int32_t Major, Minor;
    int32_t SentMajor, SentMinor;  // 0: refused
  } cases[] = {
      {"the defaults", -1, -1, 1, 4},
      {"a higher major", 2, 0, 2, 0},
      {"the current version", 1, 3, 0, 0},
      {"a lower major", 0, 9, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fLocks->Calls.clear();
    fLog.clear();
    TRef<TDataRecord> document = Document(1, 3, kUserID);
    // A sent major of 0 can mark the refused cases because no accepted case sends one.
    if (c.SentMajor == 0) {
      try {
        document->CheckIn(c.Major, c.Minor, "c");
        ADD_FAILURE() << "not refused";
      } catch (const EClientError& e) {
        EXPECT_EQ(e.Description(), resCheckInInvalidVersion);
        EXPECT_EQ(e.Method(), "CheckIn");
      }
      EXPECT_EQ(fLocks->CountOf("DocumentCheckIn"), 0);
      EXPECT_TRUE(document->IsCheckedOutByMe());
      EXPECT_EQ(Text(*document, "VER"), kVersion);
      EXPECT_EQ(V2Int(document->GetValueByName("MINOR"), 0), 3);
      continue;
    }
    document->CheckIn(c.Major, c.Minor, "c");
    ASSERT_EQ(fLocks->CountOf("DocumentCheckIn"), 1);
    const A::TCall call = fLocks->LastOf("DocumentCheckIn");
    EXPECT_EQ(call.Args[3], A::Arg(kWorking));
    EXPECT_EQ(call.Args[4], A::Arg(c.SentMajor));
    EXPECT_EQ(call.Args[5], A::Arg(c.SentMinor));
    EXPECT_EQ(call.Args[6], A::Arg("c"));
    EXPECT_FALSE(document->IsCheckedOut());
    // The working fields move over to the version fields: WVER to VER, WVERC to VERC, WVERD to
    // VERD. After that the working ones are emptied, which is what makes the document count as
    // checked in.
    EXPECT_EQ(Text(*document, "VER"), kWorking);
    EXPECT_EQ(Text(*document, "VERC"), kUserID);
    EXPECT_EQ(V2DateTime(document->GetValueByName("VERD")), 45000.25);
    EXPECT_TRUE(document->GetValueByName("WVER").IsNull());
    EXPECT_EQ(document->VersionMajor(), c.SentMajor);
    EXPECT_EQ(document->VersionMinor(), c.SentMinor);
    EXPECT_EQ(document->GetStatus(), usUnmodified) << "nothing left to save";
    EXPECT_EQ(CheckOutEvents(),
              (std::vector<std::string>{"S.OnDocumentBeforeCheckOut(D,2)", "S.OnDocumentAfterCheckOut(D,2)"}));
  }
}

// Shows why the request comes before the fields are moved: when the node refuses, the exception
// passes through and there is nothing to put back. VER, WVER and MINOR hold what they held before.
TEST_F(CheckOutTest, ACheckInTheNodeRefusesLeavesTheDocumentCheckedOut) {
  LogIn();
  TRef<TDataRecord> document = Document(1, 3, kUserID);
  fLocks->Failures["DocumentCheckIn"] =
      std::make_exception_ptr(EServerError("TNode", "CheckIn", 0, esWarning, "a newer version exists"));
  EXPECT_THROW(document->CheckIn(-1, -1, ""), EServerError);
  EXPECT_TRUE(document->IsCheckedOutByMe());
  EXPECT_EQ(Text(*document, "VER"), kVersion);
  EXPECT_EQ(Text(*document, "WVER"), kWorking);
  EXPECT_EQ(V2Int(document->GetValueByName("MINOR"), 0), 3);
  EXPECT_EQ(document->GetStatus(), usUnmodified);
}

// During an edit the order is turned round. The version fields move at once, so MINOR is 4 and VER
// is marked as changed, while the node hears of it only through the save. One DocumentEdit then
// carries both the changes and the check-in.
TEST_F(CheckOutTest, ACheckInDuringAnEditSendsNothingAndTheSaveChecksIn) {
  LogIn();
  TRef<TDataRecord> document = Document(1, 3, kUserID);
  document->Edit();
  document->CheckIn(-1, -1, "c");
  EXPECT_EQ(fLocks->CountOf("DocumentCheckIn"), 0);
  EXPECT_TRUE(document->WasCheckedOutByMe());
  EXPECT_TRUE(document->GetValueIsChangedByName("VER"));
  EXPECT_EQ(V2Int(document->GetValueByName("MINOR"), 0), 4);
  document->Save();
  ASSERT_EQ(fLocks->CountOf("DocumentEdit"), 1);
  const A::TCall edit = fLocks->LastOf("DocumentEdit");
  EXPECT_EQ(edit.Args[3], A::Arg(kWorking)) << "the version checked in";
  EXPECT_EQ(edit.Args[6], A::Arg(true)) << "check in";
}

TEST_F(CheckOutTest, AnUndoSendsTheWorkingVersionAndDropsIt) {
  LogIn();
  TRef<TDataRecord> document = Document(1, 3, kUserID);
  ASSERT_TRUE(document->CanCheckUndoOut());
  document->UndoCheckOut();
  ASSERT_EQ(fLocks->CountOf("DocumentUndoCheckOut"), 1);
  EXPECT_EQ(fLocks->LastOf("DocumentUndoCheckOut").Args[3], A::Arg(kWorking));
  EXPECT_FALSE(document->IsCheckedOut());
  EXPECT_TRUE(document->GetValueByName("WVER").IsNull() && document->GetValueByName("WVERC").IsNull());
  EXPECT_EQ(Text(*document, "VER"), kVersion);
  // Back to the stored minor. The 4 shown to the holder was derived while the document was checked
  // out and was not written into MINOR.
  EXPECT_EQ(document->VersionMinor(), 3);
  EXPECT_FALSE(document->CheckoutUser());
  // The code in the events is not the same on both sides of an undo: 4 before and 3 after. A
  // check-out uses 1 twice and a check-in 2 twice, so a subscriber cannot expect equal pairs.
  EXPECT_EQ(CheckOutEvents(),
            (std::vector<std::string>{"S.OnDocumentBeforeCheckOut(D,4)", "S.OnDocumentAfterCheckOut(D,3)"}));
}

// A holder may undo even a first version, 1.0. An administrator may undo for another user, but not
// at 1.0.
TEST_F(CheckOutTest, WhoMayUndoACheckOut) {
  struct Case {
    const char* Name;
    bool Administrator;
    int32_t Major, Minor;
    std::string CheckedOutBy;
    bool Expected;
  } cases[] = {
      {"the holder", false, 1, 3, kUserID, true},
      {"the holder of a first version", false, 1, 0, kUserID, true},
      {"another user", false, 1, 3, kOtherUserID, false},
      {"an administrator for another user", true, 1, 3, kOtherUserID, true},
      {"an administrator, first version of another user", true, 1, 0, kOtherUserID, false},
      {"nobody holds it", true, 1, 3, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    LogIn(c.Administrator);
    fLocks->Calls.clear();
    TRef<TDataRecord> document = Document(c.Major, c.Minor, c.CheckedOutBy);
    EXPECT_EQ(document->CanCheckUndoOut(), c.Expected);
    // Called even where the reader said no: an undo that is not allowed returns without a request
    // and without an exception.
    document->UndoCheckOut();
    EXPECT_EQ(fLocks->CountOf("DocumentUndoCheckOut"), c.Expected ? 1 : 0);
  }
}

TEST_F(CheckOutTest, TheStateReadersOfADocument) {
  LogIn();
  TRef<TDataRecord> in = Document(1, 3);
  EXPECT_TRUE(in->CanCheckOut());
  EXPECT_FALSE(in->CanCheckIn());
  EXPECT_TRUE(in->CanFinalize());
  EXPECT_EQ(in->VersionMinor(), 3);
  // With nobody holding the document the identifier reads as 32 zeros and not as an empty text.
  // Code that looks for a holder must compare against that.
  EXPECT_EQ(in->CheckedOutUserID(), std::string(32, '0'));
  ASSERT_TRUE(in->VersionCreator());
  EXPECT_EQ(in->VersionCreator()->GetName(), "bert");
  TRef<TDataRecord> mine = Document(1, 3, kUserID);
  EXPECT_FALSE(mine->CanCheckOut());
  EXPECT_TRUE(mine->CanCheckIn());
  EXPECT_FALSE(mine->CanFinalize());
  // For the holder the date is that of the working version, WVERD. The stored version has no date
  // in these rows.
  EXPECT_EQ(mine->VersionCreationDate(), 45000.25);
  TRef<TDataRecord> theirs = Document(1, 3, kOtherUserID);
  EXPECT_TRUE(theirs->IsCheckedOutNOTByMe());
  EXPECT_FALSE(theirs->CanCheckIn());
  // The added 1 is for the holder alone: with the same stored 3, the logged user sees 3 when
  // somebody else has the document checked out.
  EXPECT_EQ(theirs->VersionMinor(), 3);
  ASSERT_TRUE(theirs->CheckoutUser());
  EXPECT_EQ(theirs->CheckoutUser()->GetName(), "bert");
}

// ---------------------------------------------------------------------------------------------
// Finalization, packing, replacement

TEST_F(CheckOutTest, FinalizingIsSilentWhereItDoesNothingAndRaisesWhereVersionsWereAskedFor) {
  LogIn();
  struct Case {
    const char* Name;
    bool IsNew;
    bool CheckedOut;
    std::string Expected;  // of Finalize(versions)
  } cases[] = {
      {"a new document", true, false, resCannotFinalizeDocumentIsNew},
      {"a checked-out document", false, true, resCannotFinalizeDocumentIsCheckedout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TRef<TDataRecord> document = Document(1, 3, c.CheckedOut ? kUserID : "");
    if (c.IsNew) document->InternalSetStatus(usNew);
    document->Finalize();
    try {
      document->Finalize({kVersion});
      ADD_FAILURE() << "not refused";
    } catch (const EClientError& e) {
      EXPECT_EQ(e.Description(), c.Expected);
      EXPECT_EQ(e.Method(), "Finalize");
    }
    EXPECT_FALSE(document->IsFinalized());
  }
  // The two counts are added so that neither the document's request nor the plain record's one may
  // have been sent in the cases above.
  EXPECT_EQ(fLocks->CountOf("DocumentFinalize") + fLocks->CountOf("RecordFinalize"), 0);

  TRef<TDataRecord> document = Document(1, 3);
  document->Finalize();
  ASSERT_EQ(fLocks->CountOf("DocumentFinalize"), 1);
  // With no versions named, the current one from VER is sent. Named versions go out as given and
  // in their order, as the list of two below shows.
  EXPECT_EQ(fLocks->LastOf("DocumentFinalize").Args[3], ListArg({kVersion}));
  EXPECT_TRUE(document->IsFinalized());
  EXPECT_EQ(document->GetStatus(), usUnmodified);
  // An already finalized document is the exception to the raising form: it returns silently even
  // though a version is named.
  document->Finalize({kVersion});
  EXPECT_EQ(fLocks->CountOf("DocumentFinalize"), 1) << "finalized already";
  TRef<TDataRecord> again = Document(1, 3);
  again->Finalize({kWorking, kVersion});
  EXPECT_EQ(fLocks->LastOf("DocumentFinalize").Args[3], ListArg({kWorking, kVersion}));

  // A record of a plain class goes with its own request; without "f" nothing is sent.
  TRef<TDataRecord> line = Saved(fLines, kLine1, "Line 1");
  line->Finalize({kVersion});
  EXPECT_EQ(fLocks->CountOf("RecordFinalize"), 1);
  EXPECT_TRUE(line->IsFinalized());
  fLines->Granted = TRights("c,w,d");
  EXPECT_THROW(Saved(fLines, kLine2, "Line 2")->Finalize(), EAccessDenied);
  EXPECT_EQ(fLocks->CountOf("RecordFinalize"), 1);
}

// Each case takes away the reason the case before it was refused for, which shows the order of the
// checks: new, checked out, no versions chosen, not an administrator.
TEST_F(CheckOutTest, APackIsRefusedInOrderAndDoesNothingForAFinalizedDocument) {
  LogIn();
  // What Pack sends for a version record is its VER value, not its ID. The two differ here, and
  // the list checked at the end holds kWorking and not kLine1.
  TRef<TDataRecord> version = Saved(fLines, kLine1, "v1", {{"VER", Variant(kWorking)}});
  struct Case {
    const char* Name;
    bool IsNew;
    bool CheckedOut;
    bool WithVersions;
    const char* Expected;
  } cases[] = {
      {"new, checked out, no versions", true, true, false, "Cannot Pack just created document"},
      {"checked out, no versions", false, true, false, "Cannot Pack a checked-out document"},
      {"no versions", false, false, false, "Please select version you would like to Pack"},
      {"not an administrator", false, false, true, "Insufficient rights to Pack document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TRef<TDataRecord> document = Document(1, 3, c.CheckedOut ? kUserID : "");
    if (c.IsNew) document->InternalSetStatus(usNew);
    try {
      document->Pack(c.WithVersions ? std::vector<TDataRecord*>{version.get()} : std::vector<TDataRecord*>{});
      ADD_FAILURE() << "not refused";
    } catch (const EClientError& e) {
      EXPECT_EQ(e.Description(), c.Expected);
      EXPECT_EQ(e.Method(), "Pack");
    }
  }
  TRef<TDataRecord> finalized = Document(1, 3);
  Put(finalized, "STATUS", Variant(int32_t(8)));
  // No versions are given and the user is not an administrator, yet nothing is raised: the
  // finalized state is looked at before these two checks.
  finalized->Pack({});
  EXPECT_EQ(fLocks->CountOf("DocumentPack"), 0);

  // The records made under the first login are let go before the second one, and the version is
  // loaded again afterwards for the administrator.
  version = nullptr;
  finalized = nullptr;
  LogIn(true);
  version = Saved(fLines, kLine1, "v1", {{"VER", Variant(kWorking)}});
  Document(1, 3)->Pack({version.get()});
  ASSERT_EQ(fLocks->CountOf("DocumentPack"), 1);
  EXPECT_EQ(fLocks->LastOf("DocumentPack").Args[3], ListArg({kWorking}));
}

// A replacement is carried out by the node alone. The record keeps its identifier and stays
// unmodified, so a caller who wants to see the result has to read the data again.
TEST_F(LockTest, AReplaceAsksTheNodeAndChangesNothingHere) {
  LogIn();
  TRef<TDataRecord> record = Saved(fClass, kOrder, "Order 1");
  TRef<TDataRecord> other = Saved(fClass, kLine1, "Order 2");
  record->Replace(other.get(), true);
  ASSERT_EQ(fLocks->CountOf("RecordReplace"), 1);
  const A::TCall call = fLocks->LastOf("RecordReplace");
  EXPECT_EQ(call.Args[2], A::Arg(kOrder));
  EXPECT_EQ(call.Args[3], A::Arg(kLine1));
  EXPECT_EQ(call.Args[4], A::Arg(true));
  EXPECT_EQ(record->GetID(), kOrder);
  EXPECT_EQ(record->GetStatus(), usUnmodified);
  // Takes w away, and f with it. The call then raises before the request, so the count below stays
  // at 1.
  fClass->Granted = TRights("c,d");
  EXPECT_THROW(record->Replace(other.get(), false), EAccessDenied);
  EXPECT_EQ(fLocks->CountOf("RecordReplace"), 1);
}

// ---------------------------------------------------------------------------------------------
// Working copies and the import of files

class WorkingCopiesTest : public DocumentFilesTest {
protected:
  //! A checked-in document whose two files were retrieved (read-only copies).
  TDataRecord* Retrieved() {
    TDataRecord* document = Document(TState::CheckedIn);
    // The contents are stored under the identifiers the file entries name, so they have to be
    // there before Retrieve fetches them.
    fFiles->Stored["A1"] = "first";
    fFiles->Stored["A2"] = "second";
    TDocumentFiles* files = Open(document, {{"a.txt", "A1"}, {"b.txt", "A2"}});
    for (TDocumentFile* file : files->ToArray()) file->Retrieve();
    return document;
  }
  static std::vector<bool> ReadOnly(TDataRecord* document) {
    std::vector<bool> modes;
    for (TDocumentFile* file : document->Files()->ToArray()) modes.push_back(file->PathIsReadOnly());
    return modes;
  }
};

// Follows the copies through a whole cycle: the check-out makes them writable in place and the
// check-in makes them read-only again. Neither step may alter the content or make an unedited file
// look changed.
TEST_F(WorkingCopiesTest, CopiesAreWritableWhileCheckedOutAndReadOnlyAfterTheCheckIn) {
  TDataRecord* document = Retrieved();
  EXPECT_EQ(ReadOnly(document), (std::vector<bool>{true, true}));
  document->CheckOut();
  EXPECT_EQ(ReadOnly(document), (std::vector<bool>{false, false}));
  TDocumentFile* a = document->Files()->GetFile(0);
  EXPECT_EQ(FileMs(a->Path()), UnixMs(kLwt)) << "the copy keeps the entry's time";
  EXPECT_FALSE(document->Files()->HasChanges());
  document->CheckIn(-1, -1, "");
  EXPECT_EQ(fFiles->CountOf("DocumentCheckIn"), 1);
  EXPECT_EQ(ReadOnly(document), (std::vector<bool>{true, true}));
  EXPECT_EQ(Bytes(a->Path()), "first");
}

// A changed copy turns the check-in into a save of the document, so the version fields have
// already moved when the node refuses. Here the state has to be put back, unlike a check-in
// without changes, which sends its request before it moves anything.
TEST_F(WorkingCopiesTest, ACheckInWithAChangedCopyIsPutBackWhenTheSaveIsRefusedAndTheUndoDropsTheCopies) {
  TDataRecord* document = Retrieved();
  document->CheckOut();
  TDocumentFile* a = document->Files()->GetFile(0);
  // Kept as a text of its own because the undo reads the file list anew. The entry behind a is not
  // used after that; the file is looked up again.
  const std::string path = a->Path();
  WriteBytes(path, "changed here");
  ASSERT_TRUE(document->Files()->HasChanges());
  // The check-in saves the change with the document's edit; the node refuses it, and the document
  // is as it was before the check-in, still checked out by the logged user with the change.
  fFiles->Failures["DocumentEdit"] = std::make_exception_ptr(Exception("refused by the node"));
  try {
    document->CheckIn(-1, -1, "");
    ADD_FAILURE() << "the refused save went through";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("refused by the node"), std::string::npos) << e.what();
  }
  // The failure is taken away so that it cannot disturb the undo that follows.
  fFiles->Failures.clear();
  EXPECT_TRUE(document->IsCheckedOutByMe());
  EXPECT_FALSE(document->IsEditing());
  EXPECT_EQ(document->GetStatus(), usUnmodified);
  EXPECT_EQ(V2Str(document->GetValueByName("VER")), "V0000000000000000000000000000001");
  // The check-in would have travelled inside DocumentEdit, so its own request must not have been
  // sent beside it.
  EXPECT_EQ(fFiles->CountOf("DocumentCheckIn"), 0);
  EXPECT_EQ(Bytes(path), "changed here");
  EXPECT_TRUE(document->Files()->HasChanges()) << "the next save sends the change again";

  // Queued for the undo, after which the file list is read from the node again. The entries are
  // the old ones, so the next Retrieve brings back "first".
  fFiles->FileSets.push_back(FileSet({{"a.txt", "A1"}, {"b.txt", "A2"}}));
  document->UndoCheckOut();
  EXPECT_EQ(fFiles->CountOf("DocumentUndoCheckOut"), 1);
  EXPECT_FALSE(std::filesystem::exists(path)) << "the changed copy is gone";
  TDocumentFile* again = document->Files()->GetFile(0);
  again->Retrieve();
  EXPECT_EQ(Bytes(again->Path()), "first");
  EXPECT_TRUE(again->PathIsReadOnly());
}

TEST_F(WorkingCopiesTest, AnImportIntoACheckedInDocumentChecksItOutFirstAndTheNextSaveChecksIn) {
  TDataRecord* document = Retrieved();
  const std::string in = fRoot.Path() + "/import";
  // An import directory holds the contents under files/ and describes them in files.json. The name
  // there has to match the file.
  WriteBytes(in + "/files/c.txt", "c");
  WriteBytes(in + "/files.json", "[{\"name\":\"c.txt\",\"folder\":false,\"encrypted\":false,\"compressed\":false}]");
  // Drops the calls made while the files were retrieved, so the list of operations below begins
  // with the import.
  fFiles->Calls.clear();
  document->Files()->ImportData(in);
  // The added files put the document into edit: the check-in at the import's end waits for its save.
  EXPECT_EQ(fFiles->Operations(), std::vector<std::string>{"DocumentCheckOut"});
  EXPECT_TRUE(document->IsEditing());
  EXPECT_TRUE(document->WasCheckedOutByMe());
  // One file, not three: the import takes the place of the two files the document had before.
  ASSERT_EQ(document->Files()->Count(), 1);
  EXPECT_EQ(document->Files()->GetFile(0)->GetName(), "c.txt");
  EXPECT_EQ(Bytes(document->FilesCacheDir() + "c.txt"), "c");
  // The save sends the new file with the edit and checks the document in with it.
  fFiles->Calls.clear();
  document->Save();
  EXPECT_EQ(fFiles->Operations(), std::vector<std::string>{"DocumentEdit"});
  EXPECT_EQ(fFiles->LastOf("DocumentEdit").Args[6], A::Arg(true)) << "checked in by the edit";
  EXPECT_FALSE(document->IsEditing());
  // The import checked the document out by itself, so the save has to give it back. Otherwise the
  // user would be left holding a check-out that was not asked for.
  EXPECT_FALSE(document->IsCheckedOut());
}

}  // namespace
}  // namespace kestrova::test
