// Client.DataRecord.Save.test.cpp - saving and deleting data records against the recording fake:
// the parameters of an add and an edit in order, empty texts, calculated and system fields, the
// record hash against a digest computed here, integrity, unlock flags, change-log attributes, a
// refused request that loses nothing, documents added while checked out, and a master with its
// detail lines: a detail saved directly, the master sending its details after its own request in
// one transaction, and a refused detail that puts the master and every detail back.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Common.Attributes.h"
#include "Common.Exception.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Variants.h"
#include "Client.DataRecord.Relations.h"
#include "DataRecordsTestSupport.h"
#include "FakeDependency.h"

namespace kestrova::test {
namespace {

//! The recording fake that also keeps, for each write request, its parameters as (name, value)
//! pairs in order, its flags and its change-log attributes.
class TCapturingSession : public TReadingSession {
public:
  using TReadingSession::TReadingSession;
  // One write request as it arrived. A flag that the operation does not have stays false, so a
  // test can compare Unlock and CheckIn without asking which operation it was. Params is a vector
  // and not a map because the tests compare the order of the names as well.
  struct TWrite {
    std::string Operation;
    std::vector<std::pair<std::string, Variant>> Params;
    bool Unlock = false;
    bool CheckIn = false;
    TRef<ILogAttributes> Log;
    std::vector<std::string> Names() const {
      std::vector<std::string> names;
      for (const auto& p : Params) names.push_back(p.first);
      return names;
    }
    // Gives the first parameter of that name. A missing name marks the test as failed but does not
    // stop it, and the empty variant returned then must not be mistaken for a field that was sent
    // empty.
    Variant Value(const std::string& name) const {
      for (const auto& p : Params)
        if (p.first == name) return p.second;
      ADD_FAILURE() << "no parameter " << name;
      return Variant();
    }
  };
  std::vector<TWrite> Writes;

  // Shared by the write overrides below. It reads names and values out of the parameters during
  // the call, so a test can look at them after the save has ended.
  void Keep(const char* operation, const TRef<IParameters>& params, bool unlock, bool checkIn,
            const TRef<ILogAttributes>& log) {
    // Filled by position: the two flags are both bool, so swapping them here or in the struct
    // would compile and mix up Unlock and CheckIn.
    TWrite write{operation, {}, unlock, checkIn, log};
    // A delete hands in nullptr for the parameters; the check in the loop condition then leaves
    // Params empty.
    for (int32_t i = 0; params && i < params->Count(); ++i)
      write.Params.emplace_back(params->Get(i)->IParameter_GetName(), params->Get(i)->IParameter_GetValue());
    Writes.push_back(std::move(write));
  }
  void RecordAdd(const TRef<ITransaction>& t, const TRef<IDataClass>& c, const std::string& id,
                 const TRef<IParameters>& params, const TRef<ILogAttributes>& log) override {
    // The base comes first here and in the other overrides. When it throws to play a refused
    // request, Keep is not reached, so Writes holds just the requests that the base let through.
    TReadingSession::RecordAdd(t, c, id, params, log);
    Keep("RecordAdd", params, false, false, log);
  }
  void RecordEdit(const TRef<ITransaction>& t, const TRef<IDataClass>& c, const std::string& id,
                  const TRef<IParameters>& params, bool unlock, const TRef<ILogAttributes>& log) override {
    TReadingSession::RecordEdit(t, c, id, params, unlock, log);
    Keep("RecordEdit", params, unlock, false, log);
  }
  void RecordDelete(const TRef<ITransaction>& t, const TRef<IDataClass>& c, const std::string& id, bool unlock,
                    const TRef<ILogAttributes>& log) override {
    TReadingSession::RecordDelete(t, c, id, unlock, log);
    Keep("RecordDelete", nullptr, unlock, false, log);
  }
  void DocumentAdd(const TRef<ITransaction>& t, const TRef<IDataClass>& c, const std::string& id,
                   const TRef<IParameters>& params, const TRef<IFileTransfer>& transfer, bool checkIn,
                   const TRef<ILogAttributes>& log) override {
    TReadingSession::DocumentAdd(t, c, id, params, transfer, checkIn, log);
    Keep("DocumentAdd", params, false, checkIn, log);
  }
  void DocumentEdit(const TRef<ITransaction>& t, const TRef<IDataClass>& c, const std::string& id,
                    const std::string& version, const TRef<IParameters>& params, const TRef<IFileTransfer>& transfer,
                    bool checkIn, bool unlock, const TRef<ILogAttributes>& log) override {
    TReadingSession::DocumentEdit(t, c, id, version, params, transfer, checkIn, unlock, log);
    // The version is not kept here; a test that needs it has to get it from what the base records.
    Keep("DocumentEdit", params, unlock, checkIn, log);
  }
};

//! SHA-256 of a text's UTF-16 (little-endian) code units, as the hash reads a text value.
std::string Utf16Digest(const std::string& ascii) {
  std::string bytes;
  for (char c : ascii) {
    // Each character becomes its own byte and a zero byte, so "AB" gives 41 00 42 00. This equals
    // UTF-16 for ASCII text alone, which is enough for the identifiers and names hashed here.
    bytes += c;
    bytes += '\0';
  }
  // These are the raw digest bytes, not hex text, because the caller joins several of them and
  // hashes the result again.
  return GetHashBytes(bytes, -1);
}

// Fixture for saving single records. It puts the capturing fake in place of the one the base made,
// and marks the fields of fClass so that the record code can tell system, value and calculated
// fields apart.
class DataRecordSaveTest : public DataRecordsTest {
protected:
  void SetUp() override {
    // Must run first: it makes the fReading and fClass that the rest of this method copies from
    // and changes.
    DataRecordsTest::SetUp();
    fCapture = MakeRef<TCapturingSession>();
    // The settings are copied while fReading still points to the old fake; after the reassignment
    // below they could no longer be reached through it.
    fCapture->SystemName = fReading->SystemName;
    fCapture->Info = fReading->Info;
    fCapture->LoggedGrantee = fReading->LoggedGrantee;
    // Both base pointers move to the same object, so answers, failures and calls set or read
    // through any of the three names concern one fake. This happens before a test calls LogIn.
    fReading = fCapture;
    fFake = fCapture;
    // A calculated field, which no request carries.
    fClass->AddField("TOTAL", TDataClassField::DataType::dtInteger)->SetKind(TDataClassField::Kind::Calculated);
    // The system columns as a loaded definition marks them (faSystem, "ID" and "RHASH" also faValue).
    for (TClassField* field : *fClass->GetDefinition()->GetFields()) {
      // The flags are cleared and then derived again from the field, so nothing set earlier
      // survives. It runs after TOTAL was added so that TOTAL is covered too.
      field->SetAttributesFlags(TClassFieldAttributes());
      field->CalcDefaultFieldAttributes();
    }
    // Reset follows each change to a definition or to RecordIntegrity in these tests; a new test
    // that changes either should do the same.
    fClass->Reset();
  }

  // A record that the node does not know yet. It has a fixed ID, so the requests and the hash can
  // be predicted.
  TRef<TDataRecord> NewRecord() {
    TRef<TDataRecord> record = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(fClass), nullptr);
    Put(record, "ID", Variant(kID1));
    return record;
  }
  //! A record as a read from the node leaves it: values stored, unmodified.
  TRef<TDataRecord> StoredRecord(const std::string& name, int32_t qty) {
    TRef<TDataRecord> record = NewRecord();
    Put(record, "NAME", Variant(name));
    Put(record, "QTY", Variant(qty));
    Put(record, "OUSR", Variant(std::string(kUserID)));
    // The status is set once the values are in. The hash comes last because it covers ID, NAME and
    // QTY; a value put after it no longer matches RHASH, which the integrity test uses on purpose.
    record->InternalSetStatus(usUnmodified);
    Put(record, "RHASH", Variant(record->CalcRecordHash()));
    return record;
  }

  TRef<TCapturingSession> fCapture;
};

TEST_F(DataRecordSaveTest, AnAddSendsSystemAndValueFieldsWithFreshDatesHashAndLogEntry) {
  LogIn();
  fClass->Granted = TRights("c,r,w,d");
  fClass->LoggingChanges = true;
  TRef<TDataRecord> record = NewRecord();
  record->SetValueByName("NAME", Variant(std::string("Widget")));
  // TOTAL is given a value so that its absence from the expected names shows that calculated
  // fields are left out, not merely that empty ones are.
  record->SetValueByName("TOTAL", Variant(int32_t(9)));
  record->Save();

  // An assertion that stops the test, because the next line takes element 0.
  ASSERT_EQ(fCapture->Writes.size(), 1u);
  const TCapturingSession::TWrite& add = fCapture->Writes[0];
  EXPECT_EQ(add.Operation, "RecordAdd");
  // Every data field with faSystem or faValue in field order; never the calculated one.
  const std::vector<std::string> expected = {"ID",   "NAME",   "QTY",  "CUSR", "OUSR",  "MUSR",  "RHASH", "VER", "VERC",
                                             "WVER", "WVERC", "STATUS", "ACSSTAT", "MAJOR", "MINOR", "CDAT",  "MDAT",
                                             "VERD", "WVERD"};
  EXPECT_EQ(add.Names(), expected);
  EXPECT_GT(V2DateTime(add.Value("CDAT")), 40000.0);
  // Exact equality needs both dates to come from one reading of the clock; two readings could
  // differ by a fraction.
  EXPECT_EQ(V2DateTime(add.Value("CDAT")), V2DateTime(add.Value("MDAT")));
  // The hash is computed again after the save. It still matches because the dates and users filled
  // in on the way are not part of it.
  EXPECT_EQ(V2Str(add.Value("RHASH")), record->CalcRecordHash());
  // A SHA-256 digest has 32 bytes, which makes 64 hex digits.
  EXPECT_EQ(V2Str(add.Value("RHASH")).size(), 64u);
  // The log entry: a fresh identifier kept by the record, the caption, no attributes.
  ASSERT_TRUE(add.Log);
  EXPECT_EQ(add.Log->GetLogID(), record->GetLogChangeID());
  EXPECT_EQ(add.Log->GetLogID().size(), 32u);
  EXPECT_EQ(add.Log->GetLogLabel(), "Widget");
  EXPECT_EQ(add.Log->Count(), 0);
  EXPECT_EQ(record->GetStatus(), usUnmodified);
}

// Runs three edits of the same stored record. OUSR, MUSR, MDAT and RHASH lead in each case, and
// what follows depends on the changes and on the force option. With the option on, ID and QTY are
// sent although their values are the same as before.
TEST_F(DataRecordSaveTest, AnEditSendsTheSystemValuesThenOnlyRealChanges) {
  LogIn();
  fClass->Granted = TRights("c,r,w,d");
  struct Case {
    const char* Name;
    bool Force;
    bool EmptyName;
    std::vector<std::string> Expected;
  } cases[] = {
      // QTY is changed and changed back: not sent.
      {"changed fields only", false, false, {"OUSR", "MUSR", "MDAT", "RHASH", "NAME"}},
      {"every value field", true, false, {"OUSR", "MUSR", "MDAT", "RHASH", "ID", "NAME", "QTY"}},
      {"an empty text", false, true, {"OUSR", "MUSR", "MDAT", "RHASH", "NAME"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fCapture->Writes.clear();
    TRef<TDataRecord> record = StoredRecord("Widget", 3);
    record->GetOptions()->SetForceAllFieldsUpdate(c.Force);
    record->Edit();
    record->SetValueByName("NAME", Variant(std::string(c.EmptyName ? "" : "Gadget")));
    // QTY goes from 3 to 4 and back to 3. A change is judged against the old value and not by
    // whether the field was set, so QTY drops out unless all fields are forced.
    record->SetValueByName("QTY", Variant(int32_t(4)));
    record->SetValueByName("QTY", Variant(int32_t(3)));
    record->Save();
    ASSERT_EQ(fCapture->Writes.size(), 1u);
    const TCapturingSession::TWrite& edit = fCapture->Writes[0];
    EXPECT_EQ(edit.Operation, "RecordEdit");
    EXPECT_EQ(edit.Names(), c.Expected);
    // The record is not under an exclusive lock of this client, so its edit asks for the unlock;
    // the test of the unlock flags covers both situations.
    EXPECT_TRUE(edit.Unlock);
    // LoggingChanges is not switched on in this test, so the request carries a null log.
    EXPECT_FALSE(edit.Log);
    // Compared as GUIDs, so a different notation of the same identifier does not fail the test.
    EXPECT_TRUE(IsGuidEqual(V2Guid(edit.Value("MUSR")), kUserID));
    EXPECT_EQ(V2Str(edit.Value("RHASH")), record->CalcRecordHash());
    if (c.EmptyName) {
      EXPECT_TRUE(edit.Value("NAME").IsEmpty()) << "an empty text goes as unassigned";
    } else {
      EXPECT_EQ(V2Str(edit.Value("NAME")), "Gadget");
    }
    EXPECT_EQ(record->GetStatus(), usUnmodified);
  }
  // An unmodified stored record sends nothing.
  fCapture->Writes.clear();
  // This record is saved without a call to Edit and without a change, so no request is due, not
  // even for the system values.
  TRef<TDataRecord> record = StoredRecord("Widget", 3);
  record->Save();
  EXPECT_TRUE(fCapture->Writes.empty());
  EXPECT_EQ(record->GetStatus(), usUnmodified);
}

// The log follows the same rule as the parameters: QTY goes 3, 5, 3 and leaves no entry, so one
// attribute remains, for NAME. System values such as MUSR and MDAT are sent but not logged.
TEST_F(DataRecordSaveTest, AnEditOfALoggingClassLogsEachChangedFieldWithItsOldValue) {
  LogIn();
  fClass->Granted = TRights("c,r,w,d");
  fClass->LoggingChanges = true;
  TRef<TDataRecord> record = StoredRecord("Widget", 3);
  record->Edit();
  record->SetValueByName("NAME", Variant(std::string("Gadget")));
  record->SetValueByName("QTY", Variant(int32_t(5)));
  record->SetValueByName("QTY", Variant(int32_t(3)));
  record->Save();
  ASSERT_EQ(fCapture->Writes.size(), 1u);
  TRef<ILogAttributes> log = fCapture->Writes[0].Log;
  ASSERT_TRUE(log);
  EXPECT_EQ(log->GetLogID(), record->GetLogChangeID());
  // The label is the caption after the change, not the "Widget" that the node still holds.
  EXPECT_EQ(log->GetLogLabel(), "Gadget");
  ASSERT_EQ(log->Count(), 1);
  // The entries with their old values are read through the concrete class, so the interface is
  // cast to it. A log of another class gives null and stops the test at the next assertion.
  TRef<TLogAttributes> attributes(dynamic_cast<TLogAttributes*>(log.get()));
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->Get(0)->GetName(), "NAME");
  EXPECT_EQ(V2Str(attributes->Get(0)->GetValue()), "Gadget");
  EXPECT_EQ(V2Str(attributes->Get(0)->GetOldValue()), "Widget");
}

TEST_F(DataRecordSaveTest, TheRecordHashIsTheDigestOfTheValueDigestsAndChecksIntegrity) {
  LogIn();
  // Built directly and not with NewRecord, which would already fill ID; the first check needs a
  // record whose hashed values are all null.
  TRef<TDataRecord> record = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(fClass), nullptr);
  EXPECT_EQ(record->CalcRecordHash(), "") << "every hashed value is null";
  Put(record, "ID", Variant(kID1));
  Put(record, "NAME", Variant(std::string("Widget")));
  // "RHASH" itself and the system fields without faValue do not count.
  Put(record, "RHASH", Variant(std::string("whatever")));
  Put(record, "CUSR", Variant(std::string(kUserID)));
  // The hash has two levels: each value that is not null gives a raw digest, the digests are
  // joined in field order, and the joined bytes are hashed again and turned into text. Here that
  // is ID and then NAME. QTY is null and adds nothing, not even a digest of an empty text.
  const std::string expected = HashDigestAsString(GetHashBytes(Utf16Digest(kID1) + Utf16Digest("Widget"), -1));
  EXPECT_EQ(record->CalcRecordHash(), expected);

  // CheckIntegrity reports false just when it can tell that something is wrong. A record with
  // unsaved changes cannot be compared with its stored hash, and a class without a record hash has
  // nothing to compare, so both pass even though QTY was altered.
  struct Case {
    const char* Name;
    bool Integrity;
    bool Changed;
    bool Tampered;
    bool Expected;
  } cases[] = {
      {"stored and untouched", true, false, false, true},
      {"stored and changed behind the client's back", true, false, true, false},
      {"with unsaved changes", true, true, true, true},
      {"a class without a record hash", false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fClass->RecordIntegrity = c.Integrity;
    fClass->Reset();
    TRef<TDataRecord> stored = StoredRecord("Widget", 3);
    // RHASH was computed with a QTY of 3. Putting 30 afterwards leaves the old hash in place, as a
    // change made directly in the database would.
    if (c.Tampered) Put(stored, "QTY", Variant(int32_t(30)));
    if (c.Changed) stored->SetModified(true);
    EXPECT_EQ(stored->CheckIntegrity(), c.Expected);
  }
}

// The two flags are opposites. Without a lock of its own the client edits with Unlock true and
// deletes with false. Under its own lock the edit sends false, so the lock outlives the save, and
// the delete sends true to release it.
TEST_F(DataRecordSaveTest, UnlockFlagsFollowTheClientsOwnExclusiveLock) {
  LogIn();
  fClass->Granted = TRights("c,r,w,d");
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "held under this client's lock" : "not locked");
    fCapture->Writes.clear();
    TRef<TDataRecord> record = StoredRecord("Widget", 3);
    record->SetExclusivelyLocked(locked);
    record->Edit();
    record->SetValueByName("NAME", Variant(std::string("Gadget")));
    record->Save();
    // The same record is deleted right after its save, so the lock state set above has to survive
    // the save for the second flag to come out right.
    record->Delete();
    ASSERT_EQ(fCapture->Writes.size(), 2u) << "one edit and one delete";
    EXPECT_EQ(fCapture->Writes[0].Unlock, !locked);
    EXPECT_EQ(fCapture->Writes[1].Operation, "RecordDelete");
    EXPECT_EQ(fCapture->Writes[1].Unlock, locked);
  }
}

// Unlike an edit, a delete logs the fields whether they changed or not, one entry for each field
// of the record, since their values are gone afterwards.
TEST_F(DataRecordSaveTest, ADeleteOfALoggingClassLogsEveryFieldOnce) {
  LogIn();
  fClass->Granted = TRights("c,r,w,d");
  fClass->LoggingChanges = true;
  TRef<TDataRecord> record = StoredRecord("Widget", 3);
  record->Delete();
  ASSERT_EQ(fCapture->Writes.size(), 1u);
  TRef<ILogAttributes> log = fCapture->Writes[0].Log;
  ASSERT_TRUE(log);
  EXPECT_EQ(log->GetLogLabel(), "Widget");
  EXPECT_EQ(log->Count(), record->GetFields()->Count());
  // A new record was never on the node: its delete sends nothing.
  fCapture->Writes.clear();
  NewRecord()->Delete();
  EXPECT_TRUE(fCapture->Writes.empty());
}

// Checks that a save settles the record's state after the node has accepted the request and not
// before. Had the status, the changed flag or the old value been reset too early, the retry would
// send nothing or the wrong operation.
TEST_F(DataRecordSaveTest, ARefusedSaveKeepsEverythingAndTheRetrySendsOneRequest) {
  LogIn();
  fClass->Granted = TRights("c,r,w,d");
  struct Case {
    const char* Name;
    const char* Operation;
    bool IsNew;
  } cases[] = {{"an add", "RecordAdd", true}, {"an edit", "RecordEdit", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fCapture->Writes.clear();
    TRef<TDataRecord> record = c.IsNew ? NewRecord() : StoredRecord("Widget", 3);
    if (!c.IsNew) record->Edit();
    record->SetValueByName("NAME", Variant(std::string("Gadget")));
    const TRecordStatus before = record->GetStatus();
    // The failure is stored under the operation's name and stays until it is cleared, which is why
    // Failures is emptied before the retry.
    fCapture->Failures[c.Operation] = std::make_exception_ptr(EClientError("TNode", c.Operation, 7, esError, "unique"));
    EXPECT_THROW(record->Save(), EClientError);
    EXPECT_EQ(record->GetStatus(), before);
    EXPECT_EQ(V2Str(record->GetValueByName("NAME")), "Gadget");
    EXPECT_TRUE(record->GetValueIsChangedByName("NAME"));
    // A new record has no stored value to go back to, so the old value is checked for the edit
    // alone.
    if (!c.IsNew) {
      EXPECT_EQ(V2Str(record->GetOldValueByName("NAME")), "Widget");
    }
    fCapture->Failures.clear();
    fCapture->Writes.clear();
    record->Save();
    ASSERT_EQ(fCapture->Writes.size(), 1u);
    EXPECT_EQ(fCapture->Writes[0].Operation, c.Operation);
    EXPECT_EQ(V2Str(fCapture->Writes[0].Value("NAME")), "Gadget");
    EXPECT_EQ(record->GetStatus(), usUnmodified);
  }
}

TEST_F(DataRecordSaveTest, RightsAreCheckedBeforeAnythingIsSent) {
  LogIn();
  struct Case {
    const char* Name;
    const char* Granted;
    bool IsNew;
  } cases[] = {{"add without c", "r,w,d", true}, {"edit without w", "c,r,d", false}, {"delete without d", "c,r,w", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fCapture->Writes.clear();
    // Full rights while the record is prepared, so that Edit and the setting of NAME succeed. The
    // right is taken away just before Save or Delete, which shows that those two check for
    // themselves and do not rely on an earlier check.
    fClass->Granted = TRights("c,r,w,d");
    TRef<TDataRecord> record = c.IsNew ? NewRecord() : StoredRecord("Widget", 3);
    // The case's name decides what is run: one that begins with "delete" calls Delete, the others
    // call Save. Renaming a case can therefore change what it tests.
    const bool deleting = std::string(c.Name).rfind("delete", 0) == 0;
    if (!c.IsNew && !deleting) record->Edit();
    if (!deleting) record->SetValueByName("NAME", Variant(std::string("Gadget")));
    fClass->Granted = TRights(c.Granted);
    if (deleting) EXPECT_THROW(record->Delete(), EAccessDenied);
    else EXPECT_THROW(record->Save(), EAccessDenied);
    EXPECT_TRUE(fCapture->Writes.empty());
  }
}

TEST_F(DataRecordSaveTest, ADocumentAddedWhileCheckedOutStaysCheckedOut) {
  LogIn();
  fClass->Granted = TRights("c,r,w,d");
  // The flag sends the same Save through DocumentAdd and DocumentEdit instead of the record
  // requests.
  fClass->Flags = TFakeDataClass::kDocumentClass;
  for (int32_t status : {0, 1}) {
    SCOPED_TRACE(status ? "checked out" : "checked in");
    fCapture->Writes.clear();
    TRef<TDataRecord> record = NewRecord();
    // STATUS is 0 for checked in and 1 for checked out. An add with 0 passes CheckIn as true; with
    // 1 it passes false, so the document stays with the user.
    Put(record, "STATUS", Variant(status));
    record->SetValueByName("NAME", Variant(std::string("Paper")));
    record->Save();
    ASSERT_EQ(fCapture->Writes.size(), 1u);
    EXPECT_EQ(fCapture->Writes[0].Operation, "DocumentAdd");
    EXPECT_EQ(fCapture->Writes[0].CheckIn, status == 0);
  }
  // A document's edit carries its version numbers after the system values.
  fCapture->Writes.clear();
  TRef<TDataRecord> record = StoredRecord("Paper", 1);
  record->Edit();
  record->SetValueByName("QTY", Variant(int32_t(2)));
  record->Save();
  ASSERT_EQ(fCapture->Writes.size(), 1u);
  EXPECT_EQ(fCapture->Writes[0].Operation, "DocumentEdit");
  // MAJOR and MINOR are sent although they did not change; of the other fields just QTY, which
  // went from 1 to 2, is there.
  EXPECT_EQ(fCapture->Writes[0].Names(),
            (std::vector<std::string>{"OUSR", "MUSR", "MDAT", "RHASH", "MAJOR", "MINOR", "QTY"}));
  EXPECT_FALSE(fCapture->Writes[0].CheckIn);
}

// ---------------------------------------------------------------------------------------------
// A master and its details

const std::string kOrder = "0000000000000000000000000000B001";
const std::string kID4 = "0000000000000000000000000000A004";

//! Compares a record's state with one taken earlier: status, edit level, values, old values and
//! changed flags.
void ExpectState(TRecord& record, const TRecord::TSavedState& expected, const std::string& what) {
  SCOPED_TRACE(what);
  const TRecord::TSavedState now = record.SaveState();
  EXPECT_EQ(now.Status, expected.Status);
  EXPECT_EQ(now.EditLevel, expected.EditLevel);
  EXPECT_EQ(now.Changed, expected.Changed);
  // Stops this helper before the loop could index past the shorter list. It ends the helper alone;
  // the calling test goes on.
  ASSERT_EQ(now.Values.size(), expected.Values.size());
  for (size_t i = 0; i < now.Values.size(); ++i) {
    EXPECT_TRUE(VarSameValue(now.Values[i], expected.Values[i])) << record.NameOfField(static_cast<int32_t>(i));
    EXPECT_TRUE(VarSameValue(now.OldValues[i], expected.OldValues[i])) << record.NameOfField(static_cast<int32_t>(i));
  }
}

//! "ORDERS" with the master-detail dependency of "LINES" (its "ORDER_ID" holding the order's "ID").
class MasterDetailSaveTest : public DataRecordSaveTest {
protected:
  void SetUp() override {
    // The base fixture has to run first, since fClass, which becomes the master here, and the
    // capturing fake come from it.
    DataRecordSaveTest::SetUp();
    fLines = MakeClass("LINES", "Lines", true);
    fLines->ID = "C0000000000000000000000000000002";
    fLines->AddField("ORDER_ID", TDataClassField::DataType::dtFixString);
    // The lines' fields need the same marking as those of fClass, and it has to come after
    // ORDER_ID was added; otherwise ORDER_ID would lack the flags that decide whether a field is
    // sent.
    for (TClassField* field : *fLines->GetDefinition()->GetFields()) {
      field->SetAttributesFlags(TClassFieldAttributes());
      field->CalcDefaultFieldAttributes();
    }
    fLines->Reset();
    // Added to the flags and not assigned, so what the class already has is kept.
    fClass->Flags |= TFakeDataClass::kHasDetails;
    TRef<TFakeDependencies> details = MakeRef<TFakeDependencies>();
    // The link that the master follows to its details: the lines whose ORDER_ID equals the ID of
    // the order.
    TFakeDependency* lines = details->Add(MakeRef<TFakeDependency>(
        TDataClassTypes::DependencyType::MasterDetailDependency, TRef<IDataClass>(fLines.get()), "ORDER_ID"));
    lines->SrcClass = "ORDERS";
    lines->SrcField = "ID";
    lines->Label = "Order lines";
    fClass->ClassesDependOnMe = details;
    // Both classes get full rights, because a change to a line is checked against the order's
    // rights as well.
    fClass->Granted = TRights("c,r,w,d");
    fLines->Granted = TRights("c,r,w,d");
  }

  //! A new order, or one as read from the node, whose lines the node answers with kID1 and kID2.
  TRef<TDataRecord> Order(bool isNew) {
    TRef<TDataRecord> order = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(fClass), nullptr);
    Put(order, "ID", Variant(kOrder));
    Put(order, "NAME", Variant(std::string("order")));
    if (!isNew) {
      order->InternalSetStatus(usUnmodified);
      // The answer is queued for the first read of the lines, so a test that makes a stored order
      // should read them before it causes another read. A new order queues nothing, as it has no
      // lines on the node.
      fReading->Answers.push_back(
          {Rows({{kID1, "line one"}, {kID2, "line two"}}, "MAIN", {"ORDER_ID"}, {Variant(kOrder)})});
    }
    return order;
  }
  // The fixture sets up one dependency, so relation 0 is the lines. The pointer does not own the
  // list; keep the order alive while using it.
  static TDataRecords* Lines(TDataRecord& order) { return order.GetDetailRelations()->Get(0)->Records(); }
  // ORDER_ID is not set here on purpose: the list or the save has to fill it in from the order.
  // The list holds the line too, so a caller may drop the returned reference and the line is still
  // saved.
  static TRef<TDataRecord> NewLine(TDataRecords& lines, const std::string& id, const std::string& name) {
    TRef<TDataRecord> line = lines.AddRecord();
    line->SetValueByName("ID", Variant(id));
    line->SetValueByName("NAME", Variant(name));
    return line;
  }
  //! The write requests the node was sent, as "operation id".
  std::vector<std::string> Sent() const {
    std::vector<std::string> sent;
    for (const TReadingSession::TCall& call : fReading->Calls)
      if (call.Operation == "RecordAdd" || call.Operation == "RecordEdit" || call.Operation == "RecordDelete")
        sent.push_back(call.Operation + " " + call.Args[2].substr(2));
    return sent;
  }
  //! True when every write request went in that transaction.
  bool AllIn(const TRef<TFakeRecordingTransaction>& transaction) const {
    // Reads are left out, as they need not run in the transaction. With no write request at all
    // the answer is true, so the tests pair this with a check of Sent.
    for (const TReadingSession::TCall& call : fReading->Calls)
      if (call.Operation.rfind("Record", 0) == 0 && call.Operation != "RecordsRead" &&
          call.Args[0] != TReadingSession::Arg(TRef<ITransaction>(transaction)))
        return false;
    return true;
  }

  TRef<TFakeDataClass> fLines;
};

TEST_F(MasterDetailSaveTest, ADetailSavedDirectlyWaitsAndItsMasterSendsItAfterItsOwnRequestInOneTransaction) {
  LogIn();
  TRef<TDataRecord> order = Order(false);
  TDataRecords* lines = Lines(*order);
  ASSERT_EQ(lines->Count(), 2);
  EXPECT_FALSE(lines->InTransaction());
  TRef<TDataRecord> edited(lines->Get<TDataRecord>(0));
  // A detail's edit puts its master into edit (as its add and its delete do).
  EXPECT_FALSE(order->IsEditing());
  edited->Edit();
  EXPECT_TRUE(order->IsEditing());
  edited->SetValueByName("NAME", Variant(std::string("line one edited")));
  // A detail's own Save sends nothing while it belongs to a master; it leaves the line changed and
  // in edit until the order is saved.
  edited->Save();
  TRef<TDataRecord> added = NewLine(*lines, kID3, "line three");
  added->Save();
  // Index 1 is still the line with kID2, since the new line was added behind it. The deleted line
  // moves to the list's deleted records, as the request for it is still due.
  lines->Get<TDataRecord>(1)->Delete();
  EXPECT_TRUE(order->IsEditing());
  EXPECT_EQ(order->GetStatus(), usModified);
  // Nothing reached the node: each detail waits, changed, for its master.
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(edited->GetStatus(), usModified);
  EXPECT_TRUE(edited->IsEditing());
  EXPECT_EQ(added->GetStatus(), usNew);
  EXPECT_EQ(lines->DeletedCount(), 1);

  fReading->Calls.clear();
  order->Save();
  // The order goes first although none of its own values was changed by the test. The delete comes
  // next, although it was made last, and then the edit and the add.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"RecordEdit " + kOrder, "RecordDelete " + kID2, "RecordEdit " + kID1,
                                              "RecordAdd " + kID3}));
  // The order's own transaction carried every request, the lines' list made before it too.
  ASSERT_EQ(fReading->Acquired.size(), 1u);
  EXPECT_EQ(fReading->Acquired[0]->Calls, (std::vector<std::string>{"Start", "Commit"}));
  EXPECT_TRUE(AllIn(fReading->Acquired[0]));
  EXPECT_FALSE(lines->InTransaction());
  EXPECT_FALSE(order->InTransaction());
  // The captured writes stand in the order checked above: 0 is the order, 1 the delete, 2 the
  // edited line and 3 the new one.
  EXPECT_EQ(V2Str(fCapture->Writes[2].Value("NAME")), "line one edited");
  // NewLine did not set ORDER_ID, so this value came from the master.
  EXPECT_EQ(V2Str(fCapture->Writes[3].Value("ORDER_ID")), kOrder);
  for (TDataRecord* record : {order.get(), edited.get(), added.get()}) {
    EXPECT_EQ(record->GetStatus(), usUnmodified);
    EXPECT_FALSE(record->IsEditing());
  }
  EXPECT_FALSE(lines->IsChanged());

  // Nothing changed: nothing is sent.
  fReading->Calls.clear();
  // A second save shows that the first one settled the master, the lines and the list of deleted
  // records; anything left over would be sent again.
  order->Save();
  EXPECT_TRUE(Sent().empty());
}

TEST_F(MasterDetailSaveTest, AMasterThatMayNotBeChangedRefusesItsDetailsEditAndAdd) {
  LogIn();
  TRef<TDataRecord> order = Order(false);
  TDataRecords* lines = Lines(*order);
  ASSERT_EQ(lines->Count(), 2);
  // The lines may be changed, the order may not: its check holds for them.
  fClass->Granted = TRights("c,r,d");
  TRef<TDataRecord> line(lines->Get<TDataRecord>(0));
  EXPECT_THROW(line->Edit(), EAccessDenied);
  EXPECT_FALSE(line->IsEditing());
  EXPECT_THROW(lines->AddRecord(), EAccessDenied);
  // A refused add must not leave a half-made line in the list.
  EXPECT_EQ(lines->Count(), 2);
  EXPECT_FALSE(order->IsEditing());
  EXPECT_TRUE(Sent().empty());

  fClass->Granted = TRights("c,r,w,d");
  // The same line can be edited once the right is back, so the refusal left nothing behind that
  // blocks it.
  line->Edit();
  EXPECT_TRUE(order->IsEditing());
  EXPECT_TRUE(line->IsEditing());
}

// The refusal strikes after some requests have been accepted, so records already marked as saved
// have to be put back. In the first case the third RecordAdd is the line kID4, after the order and
// kID3. In the other two the second RecordEdit is the line kID2, after the order's edit and the
// delete of kID1.
TEST_F(MasterDetailSaveTest, ARefusedDetailPutsTheMasterAndEveryDetailBackAndTheRetrySendsAll) {
  LogIn();
  struct Case {
    const char* Name;
    bool NewOrder;
    bool ThroughList;
    const char* Refused;  // the operation refused at its At-th request
    int At;
    std::vector<std::string> Retry;
  } cases[] = {
      {"a new order with two new lines, the second refused", true, false, "RecordAdd", 3,
       {"RecordAdd " + kOrder, "RecordAdd " + kID3, "RecordAdd " + kID4}},
      {"a stored order with a deleted, an edited and a new line", false, false, "RecordEdit", 2,
       {"RecordEdit " + kOrder, "RecordDelete " + kID1, "RecordEdit " + kID2, "RecordAdd " + kID3}},
      {"the same order saved by its list", false, true, "RecordEdit", 2,
       {"RecordEdit " + kOrder, "RecordDelete " + kID1, "RecordEdit " + kID2, "RecordAdd " + kID3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fReading->Calls.clear();
    fReading->Acquired.clear();
    TRef<TDataRecords> orders;
    TRef<TDataRecord> order;
    if (c.ThroughList) {
      orders = MakeRef<TDataRecords>(fSession.get(), TRef<IDataClass>(fClass), TRights());
      fReading->Answers.push_back({Rows({{kOrder, "order"}}, "MAIN")});
      orders->Open();
      order = TRef<TDataRecord>(orders->Get<TDataRecord>(0));
      // Queued after the list was opened, since the read of the orders must take the answer queued
      // before it.
      fReading->Answers.push_back(
          {Rows({{kID1, "line one"}, {kID2, "line two"}}, "MAIN", {"ORDER_ID"}, {Variant(kOrder)})});
    } else {
      order = Order(c.NewOrder);
    }
    TDataRecords* lines = Lines(*order);
    std::vector<TRef<TDataRecord>> changed;
    if (c.NewOrder) {
      changed = {NewLine(*lines, kID3, "line three"), NewLine(*lines, kID4, "line four")};
    } else {
      order->Edit();
      order->SetValueByName("QTY", Variant(int32_t(5)));
      lines->Get<TDataRecord>(0)->Delete();
      // Index 0 again, but another line: kID1 has just been deleted, so kID2 has moved up.
      TRef<TDataRecord> edited(lines->Get<TDataRecord>(0));
      edited->Edit();
      edited->SetValueByName("NAME", Variant(std::string("line two edited")));
      changed = {edited, NewLine(*lines, kID3, "line three")};
    }
    // Taken after all the changes and before the save, so the comparison below expects the unsaved
    // changes back and not the values last read from the node.
    const TRecord::TSavedState orderBefore = order->SaveState();
    std::vector<TRecord::TSavedState> before;
    for (const TRef<TDataRecord>& line : changed) before.push_back(line->SaveState());
    const int32_t deleted = lines->DeletedCount();
    int sent = 0;
    fReading->OnCall = [&](const std::string& operation) {
      // The count goes up just for the operation named in the case, so the delete sent between the
      // two edits does not shift the position of the refusal.
      if (operation == c.Refused && ++sent == c.At) throw EServerError("TDataService", "Save", 0, esError, "refused");
    };
    if (c.ThroughList) EXPECT_THROW(orders->ApplyChanges(), EServerError);
    else EXPECT_THROW(order->Save(), EServerError);
    // Removed so that the retry is not refused, and because the function refers to variables that
    // end with this pass of the loop.
    fReading->OnCall = nullptr;

    // Rolled back, and everything as it stood before the save.
    ASSERT_EQ(fReading->Acquired.size(), 1u);
    EXPECT_EQ(fReading->Acquired[0]->Calls, (std::vector<std::string>{"Start", "Rollback"}));
    ExpectState(*order, orderBefore, "the order");
    for (size_t i = 0; i < changed.size(); ++i) ExpectState(*changed[i], before[i], "line " + std::to_string(i));
    // The delete of kID1 had been accepted before the refusal. It has to be pending again, or the
    // retry would leave the line on the node after the rollback.
    EXPECT_EQ(lines->DeletedCount(), deleted);
    EXPECT_FALSE(lines->InTransaction());
    EXPECT_FALSE(order->InTransaction());

    fReading->Calls.clear();
    if (c.ThroughList) orders->ApplyChanges();
    else order->Save();
    EXPECT_EQ(Sent(), c.Retry);
    // The retry takes a transaction of its own; the one that was rolled back is not used again.
    ASSERT_EQ(fReading->Acquired.size(), 2u);
    EXPECT_EQ(fReading->Acquired[1]->Calls, (std::vector<std::string>{"Start", "Commit"}));
    EXPECT_TRUE(AllIn(fReading->Acquired[1]));
    EXPECT_EQ(order->GetStatus(), usUnmodified);
    for (const TRef<TDataRecord>& line : changed) EXPECT_EQ(line->GetStatus(), usUnmodified);
    EXPECT_FALSE(lines->IsChanged());
  }
}

TEST_F(MasterDetailSaveTest, InACallersTransactionTheDetailsGoInItAndTheCallerDecidesOnAFailure) {
  LogIn();
  TRef<TFakeRecordingTransaction> callers = MakeRef<TFakeRecordingTransaction>(90);
  {
    TRef<TDataRecord> order = Order(true);
    TDataRecords* lines = Lines(*order);
    NewLine(*lines, kID3, "line three");
    // With a transaction handed in, the save neither acquires one nor starts, commits or rolls
    // back; those steps belong to the caller.
    order->SetTransaction(callers);
    order->Save();
    EXPECT_EQ(Sent(), (std::vector<std::string>{"RecordAdd " + kOrder, "RecordAdd " + kID3}));
    EXPECT_TRUE(AllIn(callers));
    EXPECT_TRUE(fReading->Acquired.empty());
    EXPECT_FALSE(lines->InTransaction()) << "the handed-in transaction is dropped again";
  }
  // Cleared so that Sent below shows the second order's requests alone.
  fReading->Calls.clear();
  TRef<TDataRecord> order = Order(true);
  NewLine(*Lines(*order), kID3, "line three");
  order->SetTransaction(callers);
  int adds = 0;
  fReading->OnCall = [&](const std::string& operation) {
    // The first add is the order and the second its line, so the master has been accepted when the
    // refusal comes.
    if (operation == "RecordAdd" && ++adds == 2) throw EServerError("TDataService", "Add", 0, esError, "refused");
  };
  EXPECT_THROW(order->Save(), EServerError);
  // Nothing is rolled back or put back here: the order's add stands in the caller's transaction.
  EXPECT_TRUE(callers->Calls.empty());
  EXPECT_TRUE(fReading->Acquired.empty());
  // The refused add of the line is missing here because the fake calls OnCall before it records
  // the request.
  EXPECT_EQ(Sent(), std::vector<std::string>{"RecordAdd " + kOrder});
  // The order's add was accepted, so it is no longer new, yet it does not count as saved while its
  // line is still outstanding. A caller that rolls back has to deal with this state itself.
  EXPECT_EQ(order->GetStatus(), usModified);
}

}  // namespace
}  // namespace kestrova::test
