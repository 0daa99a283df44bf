// Server.Service.Storage.Attachments.Drivers.test.cpp - the storage service's attachments of
// classes to storages on the backend's real driver: the rows of SYS$CLASS_STORAGE and the
// classes' lists, the tables made and deleted, the states a verification records; and the
// alteration, drop and rebuild of named fields and indices, with the rebuild's export.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Common.ClassIndices.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.Unicode.h"
#include "StorageServiceDatabase.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using DT = TDataClassField::DataType;
using test::Id;

// Drives the storage service across two databases: the system database with the rows of
// SYS$CLASS_STORAGE, and a second one behind the storage SALES that takes the classes' tables. A
// test builds a definition with Orders, attaches it, and often changes the definition or the table
// so that the two differ. It then compares the verification returned, the state and description
// recorded for the attachment, and the schema read back through HasTable and Columns. Statements
// through Select and Exec reach the attachment rows, those through OnSales the tables.
class ClassStorages : public test::StorageServiceDatabase {
protected:
  void SetUp() override {
    StorageServiceDatabase::SetUp();
    fDatabase = OtherDatabase();
    AddStorage(Id(41), "SALES", 'W', false, fDatabase);
    // Taken from the registry rather than built here, because the tests watch the service change
    // this object, as with its active flag.
    fSales = fRegistry->GetByID(Id(41));
    ASSERT_TRUE(fSales);
  }
  //! A class with a text and a number and an index on the text.
  TRef<TFakeDataClass> Orders(const std::string& name = "ORDERS", int32_t flags = 0) {
    TRef<TFakeDataClass> orders = Class(name, flags);
    orders->AddField("CUSTOMER")->SetSize(40);
    orders->AddField("TOTAL", DT::dtInteger);
    TClassIndex* index = orders->Definition().GetIndices()->Add();
    // The index name contains the class name: ORDERS gets IX_ORDERS_CUSTOMER, the name the rebuild
    // tests pass.
    index->SetName("IX_" + name + "_CUSTOMER");
    index->SetFieldsText("CUSTOMER");
    return orders;
  }
  // Wraps the same object under the interface the service takes, so fields added to the fake later
  // belong to the class the service sees.
  TRef<IDataClass> Of(const TRef<TFakeDataClass>& cls) { return TRef<IDataClass>(cls.get()); }
  //! Attaches with creation and expects a clean verification.
  void AttachMade(const TRef<TFakeDataClass>& cls) {
    std::vector<std::string> messages;
    TRef<ISchemaVerifies> verified = Service()->DataClassStorageAttach(Of(cls), fSales, true, true, &messages);
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(verified) << (messages.empty() ? "" : messages.front());
    ASSERT_EQ(verified->Count(), 0) << verified->Description();
  }
  bool HasTable(const std::string& table) {
    // A schema is read by class, so a throwaway fake that has nothing but the table's name stands
    // in for one. That is how side tables such as ORDERS$V can be looked up too.
    auto named = MakeRef<TFakeDataClass>(table);
    TRef<ISchema> read = Transaction()->Schema(fSales, TRef<IDataClass>(named.get()));
    read->Read();
    return Supports<ISchemaReader>(read)->Tables()->Count() == 1;
  }
  //! The column names of the storage's table, upper case, sorted.
  std::vector<std::string> Columns(const std::string& table) {
    auto named = MakeRef<TFakeDataClass>(table);
    TRef<ISchema> read = Transaction()->Schema(fSales, TRef<IDataClass>(named.get()));
    read->Read();
    std::vector<std::string> names;
    TRef<ISchemaTablesReader> tables = Supports<ISchemaReader>(read)->Tables();
    // A missing table gives an empty list and no failure, so a column count of 0 does not prove
    // that the table exists.
    if (tables->Count() == 0) return names;
    TRef<ISchemaFieldsReader> fields = tables->ByIndex(0)->Fields();
    // Names are put in upper case before the sort, so two lists compare equal whatever case or
    // order the database reports.
    for (int32_t i = 0; i < fields->Count(); ++i) names.push_back(UnicodeUpperCase(fields->ByIndex(i)->Name()));
    std::sort(names.begin(), names.end());
    return names;
  }
  //! Runs one statement on the storage's database.
  TRef<IData> OnSales(const std::string& sql, const test::TArgs& args = {}) { return SelectOn(fDatabase, sql, args); }

  TRef<TDataDriver> fDatabase;
  TRef<IStorage> fSales;
};

TEST_F(ClassStorages, AnAttachmentWithoutTablesGoesToTheListOfItsStoragesTypeAndDetachTakesItFromThere) {
  AddStorage(Id(42), "OLD", 'A', false, OtherDatabase());
  AddStorage(Id(43), "COPY", 'B', false, OtherDatabase());
  TRef<TFakeDataClass> orders = Orders();
  struct TCase {
    std::string Storage;
    bool Archive;
  };
  // The types W and B both lead to the working list, and A leads to the archive list.
  for (const TCase& c : std::vector<TCase>{{Id(41), false}, {Id(42), true}, {Id(43), false}}) {
    TRef<IStorage> storage = fRegistry->GetByID(c.Storage);
    SCOPED_TRACE(storage->GetName());
    TRef<IStorages> list = c.Archive ? orders->ArchiveStorages : orders->WorkingStorages;
    TRef<IStorages> other = c.Archive ? orders->WorkingStorages : orders->ArchiveStorages;
    const int32_t others = other->Count();
    // Null is no failure here: no tables were made and nothing was verified, but the row is
    // written, with the state "-" and no description.
    EXPECT_FALSE(Service()->DataClassStorageAttach(Of(orders), storage, false, false, nullptr));
    EXPECT_EQ(Attachment(orders, storage), std::make_pair(std::string("-"), std::string()));
    EXPECT_EQ(list->GetByID(storage->GetID()), storage);
    EXPECT_EQ(other->Count(), others);

    EXPECT_TRUE(Service()->DataClassStorageDetach(Of(orders), storage, false, nullptr));
    // Two empty strings mean that there is no row, in contrast to the "-" of a row that has not
    // been verified.
    EXPECT_EQ(Attachment(orders, storage), std::make_pair(std::string(), std::string()));
    EXPECT_FALSE(list->GetByID(storage->GetID()));
  }
  EXPECT_FALSE(HasTable("ORDERS"));
}

TEST_F(ClassStorages, AttachingWithCreationMakesTheClassesTablesOnceAndRecordsAValidState) {
  TRef<TFakeDataClass> orders =
      Orders("ORDERS", TFakeDataClass::kDocumentClass | TFakeDataClass::kMonitoredUserAccess |
                           TFakeDataClass::kHasSecurity);
  // The system columns of a root document class, as the data-class service defines them.
  orders->AddField("CLS")->SetSize(64);
  orders->AddField("CUSR", DT::dtFixString)->SetSize(32);
  orders->AddField("CDAT", DT::dtDateTime);
  orders->AddField("VER", DT::dtFixString)->SetSize(32);
  orders->AddField("VERC", DT::dtFixString)->SetSize(32);
  orders->AddField("VERD", DT::dtDateTime);
  orders->AddField("MAJOR", DT::dtInteger);
  orders->AddField("MINOR", DT::dtInteger);
  std::vector<std::string> messages;
  TRef<ISchemaVerifies> verified = Service()->DataClassStorageAttach(Of(orders), fSales, true, true, &messages);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->Count(), 0) << verified->Description();
  EXPECT_EQ(Attachment(orders, fSales), std::make_pair(std::string("V"), std::string()));
  // With these flags the class gets side tables next to its own, and SYS$NOTE is made in the
  // storage as well.
  for (const char* table : {"ORDERS", "ORDERS$V", "ORDERS$F", "ORDERS$A", "SYS$NOTE"}) EXPECT_TRUE(HasTable(table)) << table;
  // A secured class in a storage without grantees is said to be unreadable there.
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Storage SALES does not replicate grantees: secured records of ORDERS cannot be read there."),
            messages.end());

  // The same pair again is refused by the row's key, and nothing changes.
  EXPECT_ANY_THROW(Service()->DataClassStorageAttach(Of(orders), fSales, true, true, nullptr));
  EXPECT_EQ(Attachment(orders, fSales), std::make_pair(std::string("V"), std::string()));
  EXPECT_EQ(Rows("SYS$CLASS_STORAGE"), 1);

  // The DDL of what is there already creates it again; nothing runs.
  const std::string ddl = Service()->DataClassStorageCreateDDL(Of(orders), fSales, kAllSchemaKinds);
  // The search is done in upper case, so it does not depend on how the driver spells names and
  // keywords.
  EXPECT_NE(UnicodeUpperCase(ddl).find("ORDERS"), std::string::npos) << ddl;
  EXPECT_NE(UnicodeUpperCase(ddl).find("CREATE"), std::string::npos) << ddl;
}

TEST_F(ClassStorages, AVerificationRecordsValidOperationalOrInvalidAndKeepsAtMost512Characters) {
  TRef<TFakeDataClass> orders = Orders();
  AttachMade(orders);
  EXPECT_EQ(Attachment(orders, fSales).first, "V");

  // A column the definition does not have is only redundant.
  OnSales("ALTER TABLE ORDERS ADD EXTRA integer");
  // The column was added past the service, so the recorded state is still V until this
  // verification replaces it.
  TRef<ISchemaVerifies> verified = Service()->DataClassStorageVerify(Of(orders), fSales);
  ASSERT_TRUE(verified);
  EXPECT_GT(verified->Count(), 0);
  EXPECT_EQ(Attachment(orders, fSales).first, "O");
  EXPECT_EQ(Attachment(orders, fSales).second, verified->Description());

  // Fields the table lacks make it invalid; their long description is kept to 512 characters.
  for (int n = 0; n < 30; ++n) orders->AddField("MISSING_FIELD_WITH_A_LONG_NAME_" + std::to_string(n));
  orders->Reset();
  std::vector<std::string> messages;
  verified = Service()->DataClassStorageVerify(Of(orders), fSales, &messages);
  ASSERT_TRUE(verified);
  // Makes sure the cut is really tested. The thirty names have 32 or 33 characters, 980 together,
  // so a description that names each missing field is well over 512.
  EXPECT_GT(verified->Description().size(), 512u);
  const auto [state, description] = Attachment(orders, fSales);
  EXPECT_EQ(state, "I");
  // The caller gets the full text and only the stored copy is cut. substr counts bytes, which
  // equals characters only while the text is ASCII.
  EXPECT_EQ(description, verified->Description().substr(0, 512));
  // EXTRA is still in the table, so there can be more messages than the 30 missing fields.
  EXPECT_GE(messages.size(), 30u);
}

TEST_F(ClassStorages, AVerificationThatCannotRunRecordsNotVerifiedWithTheErrorAsOneFinding) {
  // A database in a folder that is not there: the storage loads no driver.
  AddStorage(Id(44), "GONE", 'W', false, SQLiteDatabase("no such folder/gone.db"));
  // The registry hands out the storage although its database cannot be opened; the trouble shows
  // only once a driver is needed.
  TRef<IStorage> gone = fRegistry->GetByID(Id(44));
  ASSERT_TRUE(gone);
  TRef<TFakeDataClass> orders = Orders();
  // The result is null, but the attachment row is written all the same, and the verification below
  // needs that row to record its state in.
  EXPECT_FALSE(Service()->DataClassStorageAttach(Of(orders), gone, false, true, nullptr));
  std::vector<std::string> messages;
  TRef<ISchemaVerifies> verified = Service()->DataClassStorageVerify(Of(orders), gone, &messages);
  // A verification that could not run still returns an object, with one finding of the kind
  // mdvNone named after the class. Callers have to look at the findings; a check for null does not
  // reveal the failure.
  ASSERT_TRUE(verified);
  ASSERT_EQ(verified->Count(), 1);
  EXPECT_EQ(verified->ByIndex(0)->Kind(), mdvNone);
  EXPECT_EQ(verified->ByIndex(0)->Name(), "ORDERS");
  EXPECT_FALSE(verified->ByIndex(0)->Description().empty());
  // The same error text arrives in three places: the finding, the attachment's description and the
  // messages.
  EXPECT_EQ(Attachment(orders, gone), std::make_pair(std::string("-"), verified->ByIndex(0)->Description()));
  EXPECT_EQ(messages, std::vector<std::string>{verified->ByIndex(0)->Description()});
  // Its connection test fails and says why.
  test::TLogCapture log;
  // The caller only learns false; the reason goes to the log, so the capture has to exist before
  // this call.
  EXPECT_FALSE(Service()->StorageTestDataStorageConnection(Id(44)));
  EXPECT_TRUE(Logged(log, "Storage GONE: the connection test found no driver"));
}

TEST_F(ClassStorages, ADetachWhoseTablesCannotGoReturnsFalseAndStillDeletesTheRow) {
  TRef<TFakeDataClass> orders = Orders();
  // Attached without its tables: there is nothing the deletion could drop.
  Service()->DataClassStorageAttach(Of(orders), fSales, false, true, nullptr);
  std::vector<std::string> messages;
  // The true asks for the tables to be dropped as well. ORDERS was never made, so that part fails
  // with one message, yet the row and the list entry go. False therefore speaks of the tables, not
  // of the attachment.
  EXPECT_FALSE(Service()->DataClassStorageDetach(Of(orders), fSales, true, &messages));
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(Attachment(orders, fSales), std::make_pair(std::string(), std::string()));
  EXPECT_FALSE(orders->WorkingStorages->GetByID(fSales->GetID()));

  // With its tables made, they go with the attachment.
  AttachMade(orders);
  EXPECT_TRUE(HasTable("ORDERS"));
  // The list still holds the message of the failed drop, which would spoil the check for emptiness
  // below.
  messages.clear();
  EXPECT_TRUE(Service()->DataClassStorageDetach(Of(orders), fSales, true, &messages));
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(messages.empty()) << messages.front();
  EXPECT_FALSE(HasTable("ORDERS"));
  EXPECT_EQ(Rows("SYS$CLASS_STORAGE"), 0);
}

TEST_F(ClassStorages, UpdateSwitchesTheAttachmentAndTheStorage) {
  TRef<TFakeDataClass> orders = Orders();
  Service()->DataClassStorageAttach(Of(orders), fSales, false, true, nullptr);
  Service()->DataClassStorageUpdate(Of(orders), fSales, false);
  EXPECT_EQ(V2Str(Select("SELECT ACTV FROM SYS$CLASS_STORAGE", {})->GetValue(0, 0)), "F");
  // One call switches two things: ACTV in the attachment's row and the flag of the storage object,
  // which belongs to the storage and not to this one class.
  EXPECT_FALSE(fSales->GetActive());
  Service()->DataClassStorageUpdate(Of(orders), fSales, true);
  EXPECT_EQ(V2Str(Select("SELECT ACTV FROM SYS$CLASS_STORAGE", {})->GetValue(0, 0)), "T");
  EXPECT_TRUE(fSales->GetActive());
}

TEST_F(ClassStorages, AClassTheServerDoesNotKnowIsRefusedBeforeARowIsWritten) {
  // Made directly instead of through Class(), so it has a familiar name but an identifier the
  // server has no class for.
  auto stranger = MakeRef<TFakeDataClass>("ORDERS");
  stranger->ID = Id(777);
  EXPECT_THROW(Service()->DataClassStorageAttach(TRef<IDataClass>(stranger.get()), fSales, true, true, nullptr),
               EServerError);
  EXPECT_EQ(Rows("SYS$CLASS_STORAGE"), 0);
}

// ---- fields and indices ----------------------------------------------------------------------------

TEST_F(ClassStorages, AStorageNotAttachedOrNoNamesGiveNoResultAndChangeNothing) {
  TRef<TFakeDataClass> orders = Orders();
  AddStorage(Id(45), "OTHER", 'W', false, OtherDatabase());
  TRef<IStorage> other = fRegistry->GetByID(Id(45));
  using TOperation = TRef<ISchemaVerifies> (TStorageService::*)(
      const TRef<IDataClass>&, const TRef<IStorage>&, const std::vector<std::string>&,
      const std::vector<std::string>&, std::vector<std::string>*);
  // The three operations share one signature, so a pointer to member lets one body check them all.
  for (TOperation operation : {&TStorageService::DataClassSchemaAlter, &TStorageService::DataClassSchemaDrop,
                               &TStorageService::DataClassSchemaRebuild}) {
    std::vector<std::string> messages;
    // OTHER is a registered storage but has no attachment row for ORDERS. The answer is null and a
    // message, not an exception.
    EXPECT_FALSE(((*Service()).*operation)(Of(orders), other, {"TOTAL"}, {}, &messages));
    EXPECT_EQ(messages, std::vector<std::string>{"Data class ORDERS does not have a storage OTHER attached!"});
  }
  AttachMade(orders);
  // The attachment left the state V. It is set back to "-" by hand so that a verification run by
  // the calls with no names would be visible.
  Exec("UPDATE SYS$CLASS_STORAGE SET STATE = '-'", {});
  for (TOperation operation : {&TStorageService::DataClassSchemaAlter, &TStorageService::DataClassSchemaDrop}) {
    std::vector<std::string> messages;
    EXPECT_FALSE(((*Service()).*operation)(Of(orders), fSales, {}, {}, &messages));
    EXPECT_TRUE(messages.empty());
  }
  // No verification was recorded.
  EXPECT_EQ(Attachment(orders, fSales).first, "-");
  // A rebuild puts its exports below this folder, so an empty folder shows that none was written.
  EXPECT_TRUE(fs::is_empty(fHome.Path()));
}

TEST_F(ClassStorages, NamesTheDefinitionDoesNotKnowAndTheKeyAreRefused) {
  TRef<TFakeDataClass> orders = Orders();
  AttachMade(orders);
  const std::vector<std::string> before = Columns("ORDERS");
  struct TCase {
    const char* Name;
    std::vector<std::string> Fields, Indices;
  };
  // The third case is SQL text that would end the statement and add a DROP. It is refused like any
  // other name the definition does not hold.
  for (const TCase& c : std::vector<TCase>{{"unknown field", {"NOPE"}, {}},
                                           {"unknown index", {}, {"IX_NOPE"}},
                                           {"text instead of a name", {"TOTAL integer); DROP TABLE ORDERS; --"}, {}}}) {
    SCOPED_TRACE(c.Name);
    EXPECT_THROW(Service()->DataClassSchemaAlter(Of(orders), fSales, c.Fields, c.Indices, nullptr), EServerError);
    EXPECT_THROW(Service()->DataClassSchemaDrop(Of(orders), fSales, c.Fields, c.Indices, nullptr), EServerError);
    EXPECT_THROW(Service()->DataClassSchemaRebuild(Of(orders), fSales, c.Fields, c.Indices, nullptr), EServerError);
  }
  // The table does have the column ID, so it is refused for being the key and not for being
  // unknown.
  EXPECT_THROW(Service()->DataClassSchemaRebuild(Of(orders), fSales, {"ID"}, {}, nullptr), EServerError);
  EXPECT_THROW(Service()->DataClassSchemaDrop(Of(orders), fSales, {"ID"}, {}, nullptr), EServerError);
  // Compares the whole column list after all eleven refused calls, which would also show a change
  // made halfway.
  EXPECT_EQ(Columns("ORDERS"), before);
}

TEST_F(ClassStorages, AlterAddsAFieldOfTheDefinitionAndDropTakesFieldsOfTheDefinitionOrOfTheTable) {
  TRef<TFakeDataClass> orders = Orders();
  AttachMade(orders);
  orders->AddField("NOTE")->SetSize(20);
  orders->Reset();
  // The definition now has NOTE and the table does not, and a missing field is more than a
  // redundant one: the attachment is not even operational.
  EXPECT_EQ(Service()->DataClassStorageVerify(Of(orders), fSales)->IsOperational(), false);
  // The operation verifies by itself afterwards; the findings returned and the V recorded below
  // come from that, with no separate call.
  TRef<ISchemaVerifies> verified = Service()->DataClassSchemaAlter(Of(orders), fSales, {"NOTE"}, {}, nullptr);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->Count(), 0) << verified->Description();
  EXPECT_EQ(Attachment(orders, fSales).first, "V");

  // A column only the table has may be dropped by its name.
  OnSales("ALTER TABLE ORDERS ADD EXTRA integer");
  // EXTRA is not in the definition, but the table has it, and that is enough for a drop. A name
  // found in neither, such as NOPE in the test above, throws.
  verified = Service()->DataClassSchemaDrop(Of(orders), fSales, {"EXTRA"}, {}, nullptr);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->Count(), 0) << verified->Description();
  // A field of the definition dropped leaves the table invalid.
  verified = Service()->DataClassSchemaDrop(Of(orders), fSales, {"NOTE"}, {}, nullptr);
  // The result is not null although the table no longer fits: it says that the drop ran, while the
  // recorded state tells how table and definition compare.
  ASSERT_TRUE(verified);
  EXPECT_EQ(Attachment(orders, fSales).first, "I");
  const std::vector<std::string> columns = Columns("ORDERS");
  EXPECT_EQ(std::count(columns.begin(), columns.end(), "NOTE"), 0);
  EXPECT_EQ(std::count(columns.begin(), columns.end(), "EXTRA"), 0);
}

TEST_F(ClassStorages, ARebuildOfIndicesOnlyExportsNothingAndMakesThemAgain) {
  TRef<TFakeDataClass> orders = Orders();
  AttachMade(orders);
  std::vector<std::string> messages;
  TRef<ISchemaVerifies> verified =
      Service()->DataClassSchemaRebuild(Of(orders), fSales, {}, {"IX_ORDERS_CUSTOMER"}, &messages);
  ASSERT_TRUE(verified) << (messages.empty() ? "" : messages.front());
  EXPECT_EQ(verified->Count(), 0) << verified->Description();
  EXPECT_TRUE(messages.empty()) << messages.front();
  // Dropping an index loses no record values, so there is nothing to save and not even the folder
  // is made.
  EXPECT_FALSE(fs::exists(fHome.Path() + "/DataClassExport"));
}

TEST_F(ClassStorages, ARebuildOfTwoFieldsKeepsEveryValueOfTenThousandRecordsAndItsExport) {
  TRef<TFakeDataClass> orders = Orders();
  AttachMade(orders);
  constexpr int kRecords = 10000;
  {
    // All inserts share one transaction, committed once, and the enclosing braces release it
    // before the rebuild changes the table.
    TRef<IDataDriverTransaction> t(MakeRef<TTransaction>(fDatabase).get());
    t->Start();
    for (int n = 0; n < kRecords; ++n) {
      TRef<TParameters> p = MakeRef<TParameters>();
      p->Add("ID", Variant(std::string_view(Id(n + 1))));
      // Every tenth record keeps its text empty (null), every seventh its number.
      p->Add("C", n % 10 == 0 ? Variant() : Variant(std::string_view("customer " + std::to_string(n * 7919 % 10007))));
      // n = 1 gives "customer 7919" and -49969, n = 2 "customer 5831" and -49938, and n = 70
      // leaves both null. 10007 is prime and larger than the record count, so no text repeats, and
      // the numbers differ as well: a value restored to the wrong record shows up.
      p->Add("T", n % 7 == 0 ? Variant() : Variant(int32_t(n * 31 - 50000)));
      t->ExecuteSQL("INSERT INTO ORDERS (ID, CUSTOMER, TOTAL) VALUES (:ID, :C, :T)", TRef<IParameters>(p.get()));
    }
    t->Commit();
  }
  auto snapshot = [this] {
    // The order by ID makes two snapshots comparable line by line, and null is written as <null>
    // so that it cannot pass for an empty text.
    TRef<IData> data = OnSales("SELECT ID, CUSTOMER, TOTAL FROM ORDERS ORDER BY ID");
    std::vector<std::string> rows;
    for (int32_t row = 0; row < data->GetRecordsCount(); ++row)
      rows.push_back(V2Str(data->GetValue(row, 0)) + "|" +
                     (data->GetValue(row, 1).IsNull() ? "<null>" : V2Str(data->GetValue(row, 1))) + "|" +
                     (data->GetValue(row, 2).IsNull() ? "<null>" : V2Str(data->GetValue(row, 2))));
    return rows;
  };
  const std::vector<std::string> before = snapshot();
  // Without this check two empty snapshots would also count as equal.
  ASSERT_EQ(before.size(), size_t(kRecords));

  // 14:05 UTC on 17 December 2026.
  fNode.User->Now = EncodeDateTime(2026, 12, 17, 14, 5, 31, 0);
  std::vector<std::string> messages;
  TRef<ISchemaVerifies> verified =
      Service()->DataClassSchemaRebuild(Of(orders), fSales, {"CUSTOMER", "TOTAL"}, {"IX_ORDERS_CUSTOMER"}, &messages);
  ASSERT_TRUE(verified) << (messages.empty() ? "" : messages.front());
  EXPECT_EQ(verified->Count(), 0) << verified->Description();
  EXPECT_TRUE(messages.empty()) << messages.front();
  EXPECT_EQ(Attachment(orders, fSales).first, "V");
  EXPECT_EQ(snapshot(), before);

  // The name is made of the class, day, month, two-digit year, hour and minute. The 31 seconds are
  // left out, so two exports within a minute want the same name.
  const std::string exported = fHome.Path() + "/DataClassExport/ORDERS_17.12.26-14.05.xml";
  ASSERT_TRUE(fs::exists(exported));
  std::ifstream in(exported);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(content.empty());
  // Despite its xml ending the export is JSON: it opens with a brace and is loaded as dsfJson
  // below.
  EXPECT_EQ(content.front(), '{');
  TRef<TData> back = MakeRef<TData>();
  {
    // The braces close the file again before the second rebuild works in the same folder.
    TFileStream stream(exported, fmOpenRead);
    back->LoadFromStream(&stream, dsfJson);
  }
  EXPECT_EQ(back->GetRecordsCount(), kRecords);

  // A second rebuild in the same minute keeps the first export under another name.
  verified = Service()->DataClassSchemaRebuild(Of(orders), fSales, {"TOTAL"}, {}, &messages);
  // The clock was not moved, so this export falls into 14:05 too. The "~1" goes before the ending,
  // and the checks ask that both files exist, not which of them is the older.
  ASSERT_TRUE(verified);
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(fs::exists(exported));
  EXPECT_TRUE(fs::exists(fHome.Path() + "/DataClassExport/ORDERS_17.12.26-14.05~1.xml"));
}

}  // namespace
}  // namespace kestrova
