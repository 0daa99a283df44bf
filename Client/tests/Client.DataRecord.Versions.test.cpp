// Client.DataRecord.Versions.test.cpp - document versions, the change log and OCR templates over
// the recording fake: what the log lists ask the node for, the entries' parsed attributes and
// users, the templates of a class taken from the session's list without a request, and the
// version list's reading, refusals, cache folders and reverting checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "Client.DataClass.h"
#include "Client.DataRecord.Grantees.h"
#include "Client.DataRecord.Versions.h"
#include "Client.DocumentFiles.h"
#include "Common.Attributes.h"
#include "Common.Environment.h"
#include "Common.Utils.Crypto.h"
#include "DataClassTestSupport.h"

namespace kestrova::test {
namespace {

using D = TDataClassField::DataType;

//! The texts of the sorting's items as "field dir", in order.
std::vector<std::string> SortTexts(const TRef<ISorting>& sorting) {
  std::vector<std::string> texts;
  // A null sorting gives an empty list, just as an empty sorting does, so a comparison with these
  // texts does not tell the two apart.
  for (int32_t i = 0; sorting && i < sorting->Count(); ++i)
    texts.push_back(sorting->Get(i)->GetField() + " " + sorting->Get(i)->GetSort());
  return texts;
}

//! The top-level items of the condition as "field value", in order.
std::vector<std::string> ConditionTexts(const TRef<ICondition>& condition) {
  std::vector<std::string> texts;
  for (int32_t i = 0; condition && i < condition->Count(); ++i) {
    TRef<IConditionItem> item = condition->Get(i);
    // A bracket is shown by the number of its direct items, so one holding two conditions reads
    // "(2)". The comparison operator is left out of the text, so these checks cover fields and
    // values but not how they are compared.
    texts.push_back(item->IsItemList() ? std::string("(") + std::to_string(item->GetSubCondition()->Count()) + ")"
                                       : item->GetFieldName() + " " + VarToStr(item->Value()));
  }
  return texts;
}

// Gives the fixture's class a log class and switches logging on, so that a record of it can hand
// out a change log. The reads behind the log lists end up in fReading, where the tests look at
// what was asked for.
class ChangeLogTest : public DataClassTest {
protected:
  void SetUp() override {
    DataClassTest::SetUp();
    fLogClass = MakeRef<TFakeDataClass>("LOG$DEFAULT", "ChangeLog");
    for (const char* f : {"ID", "ACTION", "USR", "LABEL", "RCLS", "RID", "RATTRS", "MID"}) fLogClass->AddField(f);
    // The date column gets its type explicitly, while the others take AddField's default. It is
    // the column the log lists sort by.
    fLogClass->AddField("DAT", D::dtDateTime);
    // The flag and the class belong together here. The end of the first test clears the flag
    // alone, leaves the class in place, and then gets no log.
    fClass->LoggingChanges = true;
    fClass->LogClass = TRef<IDataClass>(fLogClass.get());
  }
  void TearDown() override {
    // The fixture's class also refers to the log class, so that link is cut first, while fClass is
    // still there, and the base tears down last.
    fClass->LogClass = nullptr;
    fLogClass = nullptr;
    DataClassTest::TearDown();
  }
  TRef<TDataRecord> SavedRecord(const std::string& id) {
    TRef<TDataRecord> record = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(fClass.get()), nullptr);
    // A record made directly starts as new. The identifier is put first and the status set
    // afterwards, so the record ends up as an unmodified, stored one.
    Put(record, "ID", Variant(id));
    record->InternalSetStatus(usUnmodified);
    return record;
  }
  TRef<TFakeDataClass> fLogClass;
};

TEST_F(ChangeLogTest, TheLogListsAskForTheirEntriesNewestFirst) {
  TRef<TDataRecord> record = SavedRecord(kID1);
  // One answer is queued, for the record's log. The two later reads have none queued, and the test
  // looks at their requests, not at their rows.
  fReading->Answers.push_back({Rows({{"L1", "newest"}, {"L2", "older"}}, "MAIN")});
  TLogChanges* log = record->GetLogChanges();
  ASSERT_NE(log, nullptr);
  // The record keeps its list: the second call returns the same pointer, and the read count
  // checked next is still one.
  EXPECT_EQ(record->GetLogChanges(), log);
  ASSERT_EQ(fReading->Reads.size(), 1u);
  // The list of a record is limited to 15 entries and filtered by the record's identifier in
  // "RID".
  EXPECT_EQ(fReading->Reads[0].MaxRecordCount, 15);
  EXPECT_EQ(ConditionTexts(fReading->Reads[0].Condition), (std::vector<std::string>{"RID " + kID1}));
  EXPECT_EQ(SortTexts(fReading->Reads[0].Sorting), (std::vector<std::string>{"DAT desc"}));
  ASSERT_EQ(log->Count(), 2);

  // An entry's detail entries: "MID" is the entry's identifier.
  TLogChange* entry = log->GetLogChange(0);
  // The detail list is kept by its entry in the same way, so the two calls add one read. Its
  // filter value L1 is the identifier of the first row answered above.
  TLogChanges* details = entry->DetailChanges();
  EXPECT_EQ(entry->DetailChanges(), details);
  ASSERT_EQ(fReading->Reads.size(), 2u);
  EXPECT_EQ(fReading->Reads[1].MaxRecordCount, 15);
  EXPECT_EQ(ConditionTexts(fReading->Reads[1].Condition), (std::vector<std::string>{"MID L1"}));

  // A list of the log class made as any list: no filter, no limit, still newest first, behind the
  // list's own sorting; its own condition stays in its bracket.
  TRef<TLogChanges> generic = MakeRef<TLogChanges>(fSession.get(), TRef<IDataClass>(fLogClass.get()), false);
  // This sorting is added before Open, and the list appends its own. Entries are therefore ordered
  // by user first, and "DAT desc" decides among entries of the same user.
  generic->GetSorting()->Add("USR", "asc");
  generic->Open();
  ASSERT_EQ(fReading->Reads.size(), 3u);
  EXPECT_EQ(fReading->Reads[2].MaxRecordCount, 0);
  EXPECT_EQ(ConditionTexts(fReading->Reads[2].Condition), std::vector<std::string>{});
  EXPECT_EQ(SortTexts(fReading->Reads[2].Sorting), (std::vector<std::string>{"USR asc", "DAT desc"}));
  TRef<TRecords> copy = generic->CreateRecords();
  auto* copied = dynamic_cast<TLogChanges*>(copy.get());
  ASSERT_NE(copied, nullptr);
  // The copy of a list made without a record or entry has neither, while the copy of the record's
  // log below keeps its record.
  EXPECT_EQ(copied->GetRecord(), nullptr);
  EXPECT_EQ(copied->GetEntry(), nullptr);
  // The copy is a temporary that lives until the end of this statement, so the pointer cast from
  // it must not be kept beyond it.
  EXPECT_EQ(dynamic_cast<TLogChanges*>(log->CreateRecords().get())->GetRecord(), record.get());

  // A record whose class does not log has none.
  fClass->LoggingChanges = false;
  // A second record is needed here, because the first one already made its log while logging was
  // on.
  EXPECT_EQ(SavedRecord(kID2)->GetLogChanges(), nullptr);
}

TEST_F(ChangeLogTest, AnEntryParsesItsAttributesOnceAndFindsItsUserByExactName) {
  TRef<TUsers> users = MakeRef<TUsers>(fSession.get());
  users->Load(Set({"ID", "TYP", "NAME"}, {{kUserID, "1", "anna"}, {kOtherUserID, "1", "Bert"}}));
  // The users are placed in the session's cache, which is where the entry's user name is resolved.
  // The names differ from the one looked up later in letter case: "Bert" is loaded, "bert" is not.
  fSession->SetCached(TSessionCache::Users, TRef<TInterfacedObject>(users.get()));
  TRef<TLogChanges> log = MakeRef<TLogChanges>(fSession.get(), SavedRecord(kID1).get());
  // CreateRecord returns a temporary reference. Taking a TRef of the cast pointer within the same
  // statement keeps the entry alive after the temporary is gone.
  TRef<TLogChange> entry(dynamic_cast<TLogChange*>(log->CreateRecord().get()));
  Put(entry, "RATTRS", Variant(std::string(R"([{"name":"QTY","value":"5","oldValue":"4"}])")));
  Put(entry, "USR", Variant(std::string("Bert")));
  Put(entry, "ACTION", Variant(std::string("edit")));
  Put(entry, "RID", Variant(kID1));
  TRef<ILogAttributes> attributes = entry->ChangedAttributes();
  ASSERT_EQ(attributes->Count(), 1);
  EXPECT_EQ(attributes->Get(0)->GetName(), "QTY");
  // The attributes were parsed by the first call, so the new text has no effect: the same object
  // comes back, still with its one attribute, although "[]" would parse to none.
  Put(entry, "RATTRS", Variant(std::string("[]")));
  EXPECT_EQ(entry->ChangedAttributes().get(), attributes.get());
  EXPECT_EQ(entry->ChangedAttributes()->Count(), 1);
  EXPECT_EQ(entry->ChangeAction(), "edit");
  EXPECT_EQ(entry->DataID(), kID1);
  ASSERT_NE(entry->ChangedBy(), nullptr);
  EXPECT_EQ(entry->ChangedBy()->GetName(), "Bert");
  // Unlike the attributes, the user follows a later change of the field. The name now differs by
  // case alone, and no user is found.
  Put(entry, "USR", Variant(std::string("bert")));
  EXPECT_EQ(entry->ChangedBy(), nullptr);
}

// ---- OCR templates

class OCRTemplatesTest : public DataClassTest {
protected:
  void SetUp() override {
    DataClassTest::SetUp();
    fOCRClass = MakeRef<TFakeDataClass>("SYS$OCR", "Text Recognition");
    fOCRClass->ID = "00000000000000000000000000000017";
    // The class is made here but not put into the session's class list. The first test needs the
    // state without it, and the second lists a class of its own with the same identifier.
    for (const char* f : {"ID", "NAME", "DCLS"}) fOCRClass->AddField(f);
  }
  void TearDown() override {
    fOCRClass = nullptr;
    DataClassTest::TearDown();
  }
  TRef<TFakeDataClass> fOCRClass;
};

TEST_F(OCRTemplatesTest, AClassShowsTheSessionsTemplatesOfItsIdentifierWithoutARequest) {
  // Without a template class in the session's list there are no templates. This null is not
  // remembered: the same call returns a list once the class has been added below.
  EXPECT_EQ(fSession->GetOCRTemplates(), nullptr);
  fClasses->List.push_back(TRef<IDataClass>(fOCRClass.get()));
  const std::string c1 = "C0000000000000000000000000000001", c2 = "C0000000000000000000000000000002";
  fReading->Answers.push_back({Rows({{"T1", "one"}, {"T2", "two"}, {"T3", "three"}}, "MAIN", {"DCLS"}, {})});
  TRef<TOCRTemplates> all = fSession->GetOCRTemplates();
  ASSERT_EQ(all->Count(), 3);
  // The class of each template is put in after the read and before a class's list is opened. T1
  // and T3 belong to c1 and T2 to c2, which is why the list for c1 below holds rows 0 and 2.
  for (const auto& [row, cls] : std::vector<std::pair<int, std::string>>{{0, c1}, {1, c2}, {2, c1}})
    Put(all->Get(row), "DCLS", Variant(cls));
  EXPECT_EQ(fSession->GetOCRTemplates().get(), all.get());
  // One read covers both calls that returned the list, and the earlier call that returned null
  // sent none.
  ASSERT_EQ(fReading->CountOf("RecordsRead"), 1);

  TRef<TOCRTemplates> mine = MakeRef<TOCRTemplates>(fSession.get(), static_cast<IDataClass*>(fClass.get()));
  mine->Open();
  EXPECT_TRUE(mine->IsOpened());
  ASSERT_EQ(mine->Count(), 2);
  // The class's list holds the very records of the session's list, not copies, and their owner
  // stays the session's list. A change made through one list is therefore seen through the other.
  EXPECT_EQ(mine->Get(0), all->Get(0));
  EXPECT_EQ(mine->Get(1), all->Get(2));
  EXPECT_EQ(mine->Get(0)->Records(), static_cast<IRecordOwner*>(all.get()));
  EXPECT_EQ(fReading->CountOf("RecordsRead"), 1);

  TRef<TFakeDataClass> other = MakeClass("OTHER", "Other", true);
  // No template carries this identifier. The list still counts as opened, so a caller can tell "no
  // templates" from "not opened yet".
  other->ID = "C0000000000000000000000000000009";
  TRef<TOCRTemplates> none = MakeRef<TOCRTemplates>(fSession.get(), static_cast<IDataClass*>(other.get()));
  none->Open();
  EXPECT_TRUE(none->IsOpened());
  EXPECT_EQ(none->Count(), 0);

  // A class record shows its own templates the same way, made once.
  TRef<TDataClass> record = NewClass("PEOPLE", 0, {}, c2);
  TOCRTemplates* ofRecord = record->GetOCRTemplates();
  ASSERT_EQ(ofRecord->Count(), 1);
  EXPECT_EQ(ofRecord->Get(0), all->Get(1));
  EXPECT_EQ(record->GetOCRTemplates(), ofRecord);

  // A template added through the class's list ends both lists, owned by the session's.
  TRef<TRecord> added = mine->Add();
  EXPECT_EQ(all->Count(), 4);
  EXPECT_EQ(all->Get(3), added.get());
  EXPECT_EQ(mine->Get(2), added.get());
  EXPECT_EQ(added->Records(), static_cast<IRecordOwner*>(all.get()));
  EXPECT_EQ(VarToStr(added->GetValueByName("DCLS")), c1);
  EXPECT_EQ(fReading->CountOf("RecordsRead"), 1);
  // The lists go in either order: the class's holds no ownership.
  mine = nullptr;
  EXPECT_EQ(all->Get(3)->Records(), static_cast<IRecordOwner*>(all.get()));
}

// The node's template class has no "DCLS": its templates name no class, and a class's list is
// empty instead of failing on the missing field.
TEST_F(OCRTemplatesTest, TemplatesWithoutAClassFieldNameNoClass) {
  TRef<TFakeDataClass> plain = MakeRef<TFakeDataClass>("SYS$OCR", "Text Recognition");
  plain->ID = "00000000000000000000000000000017";
  // "LANG" stands where the other class has "DCLS", so the rows read below have three columns as
  // well but nothing to match a class by.
  for (const char* f : {"ID", "NAME", "LANG"}) plain->AddField(f);
  fClasses->List.push_back(TRef<IDataClass>(plain.get()));
  fReading->Answers.push_back({Rows({{"T1", "one"}, {"T2", "two"}}, "MAIN", {"LANG"}, {})});
  // The session's list does not depend on the class field and keeps both templates. Only the
  // selection by class comes out empty.
  ASSERT_EQ(fSession->GetOCRTemplates()->Count(), 2);
  TRef<TOCRTemplates> mine = MakeRef<TOCRTemplates>(fSession.get(), static_cast<IDataClass*>(fClass.get()));
  mine->Open();
  EXPECT_TRUE(mine->IsOpened());
  EXPECT_EQ(mine->Count(), 0);
}

// ---- versions

class VersionsTest : public DataClassTest {
protected:
  void SetUp() override {
    DataClassTest::SetUp();
    // The document flag is what gives a record of this class a version list. The first test clears
    // it again and gets null.
    fClass->Flags |= TFakeDataClass::kDocumentClass;
    fVersionClass = MakeClass("SYS$VERSION", "Versions", true);
    fVersionClass->AddField("CMNT");
    // There is no "fa" among these rights, so file lists are not available by default. The
    // reverting test grants it to both classes when it needs files.
    fVersionClass->Granted = TRights("r,w,d");
    // This class carries the document bit from the start. VersionClassTest covers the class that
    // gets it from the version list.
    fVersionClass->Flags |= TFakeDataClass::kDocumentClass;
    fClasses->List.push_back(TRef<IDataClass>(fVersionClass.get()));
  }
  void TearDown() override {
    fVersionClass = nullptr;
    DataClassTest::TearDown();
  }
  TRef<TDataRecord> Document(const std::string& id, const std::string& version) {
    TRef<TDataRecord> document = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(fClass.get()), nullptr);
    Put(document, "ID", Variant(id));
    // "VER" is the document's current version. The tests choose it equal to or different from the
    // identifiers in VersionRows to make a listed version the current one or an older one.
    Put(document, "VER", Variant(version));
    document->InternalSetStatus(usUnmodified);
    return document;
  }
  //! A result set of versions: identifier, version identifier, major and minor.
  static TRef<IData> VersionRows(const std::vector<std::vector<std::string>>& rows) {
    // The values go by position: {"B", "V2", "2", "1"} is the row B for version V2 with major 2
    // and minor 1.
    TRef<IData> data = Set({"ID", "VER", "MAJOR", "MINOR"}, rows);
    data->SetSource("MAIN");
    return data;
  }
  TRef<TFakeDataClass> fVersionClass;
};

TEST_F(VersionsTest, AVersionListReadsOnceAndStaysClosedWithoutAnAnswer) {
  // A new record has nothing stored to ask for. It still gets a list object, but a closed one, and
  // no request is sent.
  TRef<TDataRecord> fresh = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(fClass.get()), nullptr);
  ASSERT_TRUE(fresh->IsNew());
  TDataRecordVersions* none = fresh->Versions();
  ASSERT_NE(none, nullptr);
  EXPECT_FALSE(none->IsOpened());
  EXPECT_EQ(fReading->CountOf("DocumentVersionsRead"), 0);

  TRef<TDataRecord> document = Document(kID1, "V2");
  // The node is asked but gives no result set, so the list stays closed. Calling Versions() again
  // returns the same list without another attempt; the explicit Open() below is what asks a second
  // time.
  fReading->DataSetsResult = {};
  TDataRecordVersions* versions = document->Versions();
  EXPECT_EQ(document->Versions(), versions);
  EXPECT_FALSE(versions->IsOpened());
  EXPECT_EQ(fReading->CountOf("DocumentVersionsRead"), 1);
  EXPECT_EQ(fReading->LastOf("DocumentVersionsRead").Args[3], TFakeRecordingSession::Arg(kID1));
  // The rows of all result sets end up in one list and a null set in between is passed over, so V2
  // from the third set is at index 1.
  fReading->DataSetsResult = {VersionRows({{"A", "V1", "1", "0"}}), nullptr, VersionRows({{"B", "V2", "2", "1"}})};
  versions->Open();
  EXPECT_EQ(fReading->CountOf("DocumentVersionsRead"), 2);
  EXPECT_TRUE(versions->IsOpened());
  ASSERT_EQ(versions->Count(), 2);
  EXPECT_EQ(versions->GetVersion(1)->VersionID(), "V2");
  EXPECT_EQ(versions->GetVersion(1)->GetDocument(), document.get());
  // Opening a list that is already open sends nothing, so the count stays at two.
  versions->Open();
  EXPECT_EQ(fReading->CountOf("DocumentVersionsRead"), 2);

  // Versions are read-only.
  TDataRecordVersion* version = versions->GetVersion(0);
  // The version class grants "r,w,d", so the refusals do not come from missing rights. The count
  // checked afterwards shows that the refused calls left the list as it was.
  EXPECT_THROW(version->Edit(), EAbort);
  EXPECT_THROW(versions->Add(), EAbort);
  EXPECT_THROW(versions->Delete(0), EAbort);
  EXPECT_EQ(versions->Count(), 2);
  EXPECT_EQ(version->ObjectType(), "VERSION");

  // A record of a class without documents has no versions.
  fClass->Flags &= ~TFakeDataClass::kDocumentClass;
  // A new document is asked, because the one above already holds a list made while the class still
  // had documents.
  EXPECT_EQ(Document(kID2, "V1")->Versions(), nullptr);
}

TEST_F(VersionsTest, ACheckOutItsUndoAndACheckInReadAnOpenVersionListAgain) {
  fClass->Granted = TRights("r,w,d");
  TRef<TDataRecord> document = Document(kID1, "V2");
  fReading->DataSetsResult = {VersionRows({{"A", "V1", "1", "0"}})};
  // The list has to be open before the first step, since it is an open list that the steps read
  // again.
  ASSERT_TRUE(document->Versions()->IsOpened());
  const auto reads = [&] { return fReading->CountOf("DocumentVersionsRead"); };
  ASSERT_EQ(reads(), 1);
  // The order matters: the undo and the check-in each need the check-out before them. With one
  // read per step the total goes from one to five.
  for (const char* step : {"check-out", "undo", "check-out", "check-in"}) {
    SCOPED_TRACE(step);
    const int before = reads();
    // The answer is provided before the step, because the step itself causes the read. A version
    // list that gets no answer does not open.
    fReading->DataSetsResult = {VersionRows({{"A", "V1", "1", "0"}})};
    if (std::string(step) == "check-out") document->CheckOut();
    else if (std::string(step) == "undo") document->UndoCheckOut();
    else document->CheckIn(-1, -1, "");
    EXPECT_EQ(reads(), before + 1);
    EXPECT_TRUE(document->Versions()->IsOpened());
  }
  // Undoing a check-out ends it without a check-in, so the four steps send a single one.
  EXPECT_EQ(fReading->CountOf("DocumentCheckIn"), 1);
}

TEST_F(VersionsTest, AVersionCachesBelowTheTemporaryDirectoryInItsDocumentsFolder) {
  TRef<TDataRecord> document = Document("D", "V9");
  fReading->DataSetsResult = {VersionRows({{"A", "V3", "3", "0"}})};
  TDataRecordVersions* versions = document->Versions();
  ASSERT_EQ(versions->Count(), 1);
  // The folder is built from the document's identifier and the version's major and minor number:
  // "D", then "VER3.0". The document's current version V9 plays no part in it.
  EXPECT_EQ(versions->GetVersion(0)->CacheDir(), Environment().TemporaryDir() + "D/VER3.0/");
  // The identifier becomes a folder name, so it has to be a single, non-empty path part. With ".."
  // the path would climb out of the temporary directory, "a/b" would nest, and an empty text would
  // leave the document without a folder of its own.
  for (const char* bad : {"..", "a/b", ""}) {
    TRef<TDataRecord> unsafe = Document(bad, "V9");
    TRef<TDataRecordVersions> list = MakeRef<TDataRecordVersions>(fSession.get(), unsafe.get());
    EXPECT_THROW(list->CacheDir(), EClientError) << bad;
  }
}

//! The recording fake that keeps the names and values of each class add's and edit's attributes.
class TClassEditSession : public TReadingSession {
public:
  using TReadingSession::TReadingSession;
  // There is one inner list per call, in the order of the calls, with the attributes as name and
  // text.
  std::vector<std::vector<std::pair<std::string, std::string>>> Adds, Edits;
  void DataClassAdd(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                    const TRef<IParameters>& attributes, TStream* definition, TStream* attributesLayout,
                    TStream* script, const TRef<IFileTransfer>& fileTransfer,
                    const TRef<ILogAttributes>& changeLog) override {
    TReadingSession::DataClassAdd(transaction, dataClassID, attributes, definition, attributesLayout, script,
                                  fileTransfer, changeLog);
    // An entry is added even when there are no attributes, so the size of Adds is the number of
    // calls. The base has already handled the call at this point, so its own recording works as
    // usual.
    Adds.emplace_back();
    for (int32_t i = 0; attributes && i < attributes->Count(); ++i)
      Adds.back().emplace_back(attributes->Get(i)->IParameter_GetName(),
                               VarToStr(attributes->Get(i)->IParameter_GetValue()));
  }
  void DataClassEdit(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                     const std::string& dataClassVersionID, const TRef<IParameters>& attributes, TStream* definition,
                     TStream* attributesLayout, TStream* script, const TRef<IFileTransfer>& fileTransfer,
                     bool unlockRecord, const TRef<ILogAttributes>& changeLog) override {
    TReadingSession::DataClassEdit(transaction, dataClassID, dataClassVersionID, attributes, definition,
                                   attributesLayout, script, fileTransfer, unlockRecord, changeLog);
    // As with the adds, a call without attributes leaves an empty entry, and Edits counts the
    // calls.
    Edits.emplace_back();
    for (int32_t i = 0; attributes && i < attributes->Count(); ++i)
      Edits.back().emplace_back(attributes->Get(i)->IParameter_GetName(),
                                VarToStr(attributes->Get(i)->IParameter_GetValue()));
  }
};

// Runs against real class records, whose saves go through TClassEditSession, so that the flags a
// class holds in memory can be compared with those sent to the node.
class VersionClassTest : public DataClassTest {
protected:
  void SetUp() override {
    // The steps of DataClassTest's set-up, over a fake that shows the class edits' attributes.
    DataRecordsTest::SetUp();
    fEdits = MakeRef<TClassEditSession>();
    // The new fake takes over what the base set up on the old one. This has to happen before
    // fReading is redirected, as the old fake is no longer reachable through it afterwards.
    fEdits->SystemName = fReading->SystemName;
    fEdits->Info = fReading->Info;
    fEdits->LoggedGrantee = fReading->LoggedGrantee;
    // Both base members must point to the same fake, or calls would be recorded in one object and
    // looked up in another.
    fReading = fEdits;
    fFake = fEdits;
    InstallDefinitions(Environment().ApplicationDir(), kDefinitionFiles);
    LogIn(true);
    fEgg = TDataClass::CreateChickenEggDataClass(fSession.get());
    fClasses = MakeRef<TTestClasses>();
    fSession->SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(fClasses.get()));
    // A class save writes its files encrypted with the deployment's key.
    std::filesystem::create_directories(Environment().ConfigDir());
    // The stream is a temporary, so the file is flushed and closed at the end of the statement and
    // is complete when the reload reads it.
    std::ofstream(SecretsFileName()) << "[File]\nKey=" << std::string(32, 'k') << "\nIV=" << std::string(16, 'v')
                                     << "\n";
    ReloadDeploymentSecrets();
  }
  void TearDown() override {
    fEdits = nullptr;
    // With the error code a missing file does not throw during tear-down. The reload after the
    // removal keeps this key from carrying over to later tests.
    std::error_code ec;
    std::filesystem::remove(SecretsFileName(), ec);
    ReloadDeploymentSecrets();
    DataClassTest::TearDown();
  }
  TRef<TClassEditSession> fEdits;
};

TEST_F(VersionClassTest, TheVersionListGivesItsClassTheDocumentBitInMemoryOnly) {
  TRef<TDataClass> versionClass = NewClass("SYS$VERSION", 4, {}, "00000000000000000000000000000012");
  ASSERT_FALSE(versionClass->IsDocumentClass());
  TRef<TFakeDataClass> documents = MakeClass("DOCS", "Docs", true);
  documents->Flags = TFakeDataClass::kDocumentClass;
  TRef<TDataRecord> document = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(documents.get()), nullptr);
  // Making the list is enough to set the bit, without opening it. The class had flags 4 and now
  // reports 4 | 0x200, which is 516, yet neither the class nor its "FLAGS" value counts as
  // changed.
  TRef<TDataRecordVersions> versions = MakeRef<TDataRecordVersions>(fSession.get(), document.get());
  EXPECT_TRUE(versionClass->IsDocumentClass());
  EXPECT_EQ(versionClass->GetFlags(), 4 | 0x200);
  EXPECT_FALSE(versionClass->IsChanged());
  EXPECT_FALSE(versionClass->GetValueIsChangedByName("FLAGS"));

  // A save of the class sends its stored flags: a change of them goes without the bit.
  Put(versionClass, "STATUS", Variant(int32_t(0)));
  versionClass->Edit();
  // The caller works on the flags as reported, so the given bit is passed back in: 516 | 8 is 524.
  // The save must still send 12, the stored 4 plus the 8 set here.
  versionClass->SetFlags(versionClass->GetFlags() | 8);
  versionClass->Save();
  ASSERT_EQ(fEdits->Edits.size(), 1u);
  // The starting text tells an edit that sent no "FLAGS" at all from one that sent a wrong value.
  std::string flags = "<none>";
  for (const auto& [name, value] : fEdits->Edits[0])
    if (name == "FLAGS") flags = value;
  EXPECT_EQ(flags, std::to_string(4 | 8));
  EXPECT_TRUE(versionClass->IsDocumentClass());
}

TEST_F(VersionClassTest, TheMetadataOfTheVersionClassAreExportedWithoutTheBitTheVersionListGaveIt) {
  TRef<TDataClass> versionClass =
      NewClass("SYS$VERSION", TDataClass::kLoggingChanges, {}, "0000000000000000000000000000001A");
  TRef<TFakeDataClass> documents = MakeClass("DOCS", "Docs", true);
  documents->Flags = TFakeDataClass::kDocumentClass;
  TRef<TDataRecord> document = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(documents.get()), nullptr);
  TRef<TDataRecordVersions> versions = MakeRef<TDataRecordVersions>(fSession.get(), document.get());
  ASSERT_TRUE(versionClass->IsDocumentClass());
  // What a package carries to another node is the class as stored: no document class there.
  TSmartPointer<TDataClassPersistence> exported = versionClass->ExportMetadata();
  EXPECT_FALSE(exported.get()->GetHasFiles());
  // The logging flag the class was made with is exported, which shows that just the given bit is
  // held back. The check after it shows that exporting leaves the class in memory unchanged.
  EXPECT_TRUE(exported.get()->GetIsLogChanges());
  EXPECT_TRUE(versionClass->IsDocumentClass());
}

TEST_F(VersionClassTest, AVersionClassAddedAfterTheVersionListGaveItTheBitSendsItsOwnFlags) {
  struct TCase {
    const char* Name;
    Variant Flags;
    int32_t Sent;
  };
  // What the node gets is the class's own flags; flags never set, sent or not, are none.
  const TCase cases[] = {
      {"flags of its own", Variant(int32_t(4)), 4},
      {"the document bit of its own", Variant(int32_t(4 | 0x200)), 4 | 0x200},
      {"no flags", Variant::Null(), 0},
  };
  TRef<TFakeDataClass> documents = MakeClass("DOCS", "Docs", true);
  documents->Flags = TFakeDataClass::kDocumentClass;
  TRef<TDataRecord> document = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(documents.get()), nullptr);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each pass makes a class with the same name and identifier. Clearing the list keeps the
    // version list from finding the one of the previous pass, and clearing Adds keeps the count at
    // one.
    fClasses->List.clear();
    fEdits->Adds.clear();
    // A class record not saved yet, in the session's class list, where the version list finds it.
    TRef<TDataClass> versionClass = NewClass("SYS$VERSION", 0, {}, "0000000000000000000000000000001A", false);
    Put(versionClass, "FLAGS", c.Flags);
    Put(versionClass, "STATUS", Variant(int32_t(0)));
    ASSERT_TRUE(versionClass->IsNew());
    TRef<TDataRecordVersions> versions = MakeRef<TDataRecordVersions>(fSession.get(), document.get());
    ASSERT_EQ(versions->GetDataClass().get(), static_cast<IDataClass*>(versionClass.get()));
    EXPECT_TRUE(versionClass->IsDocumentClass());

    versionClass->Save();
    ASSERT_EQ(fEdits->Adds.size(), 1u);
    // Starting from 0 treats an add without "FLAGS" like one that sends 0, which the case without
    // flags allows.
    int32_t sent = 0;
    for (const auto& [name, value] : fEdits->Adds[0])
      if (name == "FLAGS") sent = std::stoi(value);
    EXPECT_EQ(sent, c.Sent);
    EXPECT_FALSE(versionClass->IsNew());
    // The class is stored now, but the bit remains in memory, also in the cases where it was not
    // sent.
    EXPECT_TRUE(versionClass->IsDocumentClass());
  }
}

TEST_F(VersionsTest, RevertingIsRefusedForTheCurrentFinalizedOrForeignCheckedOutDocument) {
  struct TCase {
    const char* Name;
    int32_t Status;
    const char* CheckedOutBy;
    const char* WorkingVersion;
    const char* Text;
  };
  // The version to revert to is V1 in every case. It is refused as the last version when it is the
  // document's current one, and also when it is the working version of the user's own check-out,
  // although the document's current version is then V5.
  const TCase cases[] = {
      {"the current version", 0, "", "", "Cannot revert to the last version!"},
      {"the working version of my check-out", 1, kUserID, "V1", "Cannot revert to the last version!"},
      {"a finalized document", 8, "", "", "Cannot revert to a version on a finalized document!"},
      {"checked out by another", 1, kOtherUserID, "V7",
       "Cannot revert version on a document checked out by another user."},
  };
  for (const TCase& c : cases) {
    // The first case is recognised by its name, so renaming it would give its document V5 and lose
    // the situation it tests.
    const bool current = std::string(c.Name) == "the current version";
    TRef<TDataRecord> document = Document(kID1, current ? "V1" : "V5");
    Put(document, "STATUS", Variant(c.Status));
    // An empty user means that the document is not checked out, and the check-out fields are then
    // left unset.
    if (*c.CheckedOutBy) {
      Put(document, "WVERC", Variant(std::string(c.CheckedOutBy)));
      Put(document, "WVER", Variant(std::string(c.WorkingVersion)));
    }
    fReading->DataSetsResult = {VersionRows({{"A", "V1", "1", "0"}})};
    TDataRecordVersion* version = document->Versions()->GetVersion(0);
    // The refusal arrives as a client error of warning severity. It names the method
    // "RevertToVersion", not the RevertToThisVersion called here.
    const EClientError e = ClientErrorOf([&] { version->RevertToThisVersion(); });
    EXPECT_EQ(e.Description(), c.Text) << c.Name;
    EXPECT_EQ(e.Severity(), esWarning) << c.Name;
    EXPECT_EQ(e.Method(), "RevertToVersion") << c.Name;
  }

  // Without the file-access right there is nothing to revert, and nothing is said.
  fClass->Granted = TRights("r,w");
  fVersionClass->Granted = TRights("r,w");
  TRef<TDataRecord> document = Document(kID1, "V5");
  fReading->DataSetsResult = {VersionRows({{"A", "V1", "1", "0"}})};
  TDataRecordVersion* version = document->Versions()->GetVersion(0);
  ASSERT_EQ(document->Files(), nullptr);
  // The version read above is dropped from the record, so an empty list afterwards means that the
  // revert sent nothing at all.
  fReading->Calls.clear();
  EXPECT_NO_THROW(version->RevertToThisVersion());
  EXPECT_TRUE(fReading->Calls.empty());

  // With both file lists a version's files are its own, and the revert goes through (its cases are
  // in the revert's own tests).
  InstallDefinitions(Environment().ApplicationDir(), {"files.fields"});
  fClass->Granted = TRights("r,w,fa");
  fVersionClass->Granted = TRights("r,w,fa");
  TRef<TDataRecord> withFiles = Document(kID2, "V5");
  // V1 is older than the document's current V5 and the document is not checked out, so none of the
  // refusals above applies.
  fReading->DataSetsResult = {VersionRows({{"A", "V1", "1", "0"}})};
  TDataRecordVersion* first = withFiles->Versions()->GetVersion(0);
  fReading->DataResult = Set({"ID", "VER", "NAME"}, {{"F1", "V1", "a.txt"}});
  ASSERT_NE(first->Files(), nullptr);
  // The files are asked for by the version's own identifier V1, not by the document's V5.
  EXPECT_EQ(fReading->LastOf("FilesRead").Args[3], TFakeRecordingSession::Arg(std::string("V1")));
  ASSERT_EQ(first->Files()->Count(), 1);
  // A version's file belongs to the version's document, whose current version it is not.
  EXPECT_EQ(TDocumentFileHelper::Document(first->Files()->GetFile(0)), withFiles.get());
  EXPECT_FALSE(TDocumentFileHelper::IsLatestVersion(first->Files()->GetFile(0)));
  ASSERT_NE(withFiles->Files(), nullptr);
  // The revert takes one check-out and one check-in of the document, and leaves it not checked
  // out.
  first->RevertToThisVersion();
  EXPECT_EQ(fReading->CountOf("DocumentCheckOut"), 1);
  EXPECT_EQ(fReading->CountOf("DocumentCheckIn"), 1);
  EXPECT_FALSE(withFiles->IsCheckedOut());
}

}  // namespace
}  // namespace kestrova::test
