// Server.Service.Storage.Registry.Drivers.test.cpp - the storage service's registry on a system
// database of the backend's real driver, with the node's real storage registry reloading from
// SYS$STORAGE: adding, editing and deleting storages, who reads them and what they read of the
// passwords, the connection tests, and the copy of the grantees into a storage that replicates
// them (from SQLite into the backend).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Common.Condition.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Sorting.h"
#include "Common.Utils.Crypto.h"
#include "FakeGrantee.h"
#include "Server.Service.Data.h"
#include "Server.Storage.DataStorage.h"
#include "StorageServiceDatabase.h"

namespace kestrova {
namespace {

using DT = TDataClassField::DataType;
using test::Id;

// Fixture for the registry tests. Its helpers look at the same storage from two sides: Column and
// HasTable read the databases directly, while Edit and RootService go through the service, so a
// test can compare what the service answers with what is really stored.
class StorageRegistry : public test::StorageServiceDatabase {
protected:
  //! A service of the root session, which reads the stored passwords.
  TRef<TStorageService> RootService() {
    // The session is given at construction, so the same read through this service and through
    // Service() may return different passwords; the masking test relies on that.
    return MakeRef<TStorageService>(fNode.Server.get(), TRef<IServerSession>(fNode.Root.get()));
  }
  //! The values of one column of SYS$STORAGE, by row id.
  std::string Column(const std::string& id, const std::string& column) {
    // The column name is pasted into the statement because an identifier cannot be a bound
    // parameter, so it must be a literal of the test; the id is bound.
    TRef<IData> row = Select("SELECT " + column + " FROM SYS$STORAGE WHERE ID = :ID", {{"ID", id}});
    return row->GetRecordsCount() == 0 ? "<none>" : V2Str(row->GetValue(0, 0));
  }
  //! True when the storage's database holds a table of that name.
  bool HasTable(const TRef<IStorage>& storage, const std::string& table) {
    // A class carrying just the table's name narrows the schema to that one table, so after Read()
    // the count is 1 when the table exists and 0 when it does not.
    auto named = MakeRef<TFakeDataClass>(table);
    TRef<ISchema> read = Transaction()->Schema(storage, TRef<IDataClass>(named.get()));
    read->Read();
    return Supports<ISchemaReader>(read)->Tables()->Count() == 1;
  }
  //! Calls StorageEdit with the storage's values but the ones given.
  void Edit(const std::string& id, const std::string& name, const TRef<TDataDriver>& database,
            const std::string& filePassword, const std::string& fileDriver = "builtin", bool replicate = false) {
    // The row starts from StorageRow's values, and the fields below are then overwritten. The
    // label becomes "edited" on every call, which lets a test see whether the edit reached the
    // table. The password goes in exactly as given, so the caller passes scrambled text or the
    // mask. The replicate flag is written too: leaving it out sends false, not the storage's
    // present setting.
    TStorageRow row = StorageRow(id, name, database);
    row.Label = "edited";
    row.ReplicateGrantees = replicate;
    row.FSPassword = filePassword;
    row.FSDriver = fileDriver;
    Service()->StorageEdit(row);
  }
};

TEST_F(StorageRegistry, AnAddedStorageIsReadAtOnceAndAClassAttachedThereReadsItsRecords) {
  TRef<TDataDriver> database = OtherDatabase();
  AddStorage(Id(41), "SALES", 'W', false, database);
  TRef<IStorage> sales = fRegistry->GetByID(Id(41));
  ASSERT_TRUE(sales);
  EXPECT_EQ(sales->GetName(), "SALES");
  ASSERT_TRUE(sales->GetDataStorage());
  EXPECT_TRUE(Supports<IServerDataStorage>(sales->GetDataStorage())->Loaded());
  // No grantee table was written into it.
  EXPECT_FALSE(HasTable(sales, "SYS$GRANTEE"));
  // Follows from the replicate flag passed as false above; with true the grantee tables would be
  // expected, as the replication tests show.
  EXPECT_FALSE(HasTable(sales, "SYS$GRANTEE_RELATION"));

  TRef<TFakeDataClass> notes = Class("NOTES");
  notes->AddField("TEXTLINE")->SetSize(40);
  std::vector<std::string> messages;
  // With the first flag true the attach hands back a verification, and a count of zero means it
  // lists nothing. The deletion test passes false there and gets an empty reference instead.
  TRef<ISchemaVerifies> verified =
      Service()->DataClassStorageAttach(TRef<IDataClass>(notes.get()), sales, true, true, &messages);
  ASSERT_TRUE(verified) << (messages.empty() ? "" : messages.front());
  EXPECT_EQ(verified->Count(), 0) << verified->Description();
  // The record is kept in two places under one ID: its common row in SYS$DATA of the system
  // database, and its TEXTLINE in the NOTES table of SALES, written by the insert that follows.
  Exec("INSERT INTO SYS$DATA (ID, CLS, STATUS) VALUES (:ID, 'NOTES', 0)", {{"ID", Id(900)}});
  TRef<ITransaction> t = Transaction();
  t->Query({sales}, "NOTES", "", true)
      ->Insert(std::vector<TParameterRec>{{"ID", Variant(Id(900))}, {"TEXTLINE", Variant("kept there")}});

  std::vector<TRef<IData>> read =
      MakeRef<TDataService>(fNode.Server.get(), TRef<IServerSession>(fNode.User.get()))
          ->RecordsRead(Transaction(), TRef<IDataClass>(notes.get()), sales, false, nullptr, nullptr, 0, false);
  // One storage was asked for, so one data set comes back, and its source is the name of that
  // storage.
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0]->GetSource(), "SALES");
  ASSERT_EQ(read[0]->GetRecordsCount(), 1);
  EXPECT_EQ(V2Str(read[0]->GetValueByName(0, "TEXTLINE")), "kept there");
}

TEST_F(StorageRegistry, ASQLiteStorageIsUsableOnEitherBackend) {
  // The driver belongs to the storage's own row, so a SQLite storage can stand beside a system
  // database on PostgreSQL. Type 'A' is used here where the other tests use 'W'.
  AddStorage(Id(42), "LOCAL", 'A', false, SQLiteDatabase("local.db"));
  TRef<IStorage> local = fRegistry->GetByID(Id(42));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->GetType(), 'A');
  EXPECT_TRUE(Service()->StorageTestDataStorageConnection(Id(42)));
}

TEST_F(StorageRegistry, TheRowHoldsWhatWasGivenAndTheReadersSeeMaskedPasswordsAndTheRootTheStoredOnes) {
  TRef<TDataDriver> database = OtherDatabase();
  AddStorage(Id(43), "SALES", 'W', false, database);
  // The stored text is compared with one scrambled afresh here, which works only while
  // CryptPassword gives the same output for the same input; a random salt would break the
  // comparisons below. Where that does not matter, as for "another" further down, the test
  // decrypts instead.
  const std::string scrambled = CryptPassword("file secret");
  EXPECT_EQ(Column(Id(43), "TYP"), "W");
  EXPECT_EQ(Column(Id(43), "LABEL"), "SALES label");
  EXPECT_EQ(Column(Id(43), "REPLG"), "F");
  EXPECT_EQ(Column(Id(43), "DSDRIVER"), test::DriverName(database));
  EXPECT_EQ(Column(Id(43), "FSDRIVER"), "builtin");
  EXPECT_EQ(Column(Id(43), "FSPWD"), scrambled);
  EXPECT_EQ(V2Int(Select("SELECT DSLICENSE_COUNT FROM SYS$STORAGE WHERE ID = :ID", {{"ID", Id(43)}})->GetValue(0, 0), -1),
            2);

  auto passwordOf = [](const TRef<IData>& data, const std::string& id) {
    for (int32_t row = 0; row < data->GetRecordsCount(); ++row)
      if (V2Str(data->GetValueByName(row, "ID")) == id) return V2Str(data->GetValueByName(row, "FSPWD"));
    return std::string("<none>");
  };
  // The mask has six characters although the password has eleven, so it does not give away the
  // length. The same text sent back by an edit means "keep what is stored".
  EXPECT_EQ(passwordOf(Service()->StoragesRead(), Id(43)), "******");
  EXPECT_EQ(passwordOf(RootService()->StoragesRead(), Id(43)), scrambled);

  // Edited back as read, the password stays; a new one replaces it.
  Edit(Id(43), "SALES", database, "******");
  // The changed label proves that the edit was written; without this check an edit that did
  // nothing would also leave the password as it was.
  EXPECT_EQ(Column(Id(43), "LABEL"), "edited");
  EXPECT_EQ(Column(Id(43), "FSPWD"), scrambled);
  Edit(Id(43), "SALES", database, CryptPassword("another"));
  EXPECT_EQ(DecryptPassword(Column(Id(43), "FSPWD")), "another");

  // The anonymous user reads nothing.
  fNode.User->LoggedGrantee = MakeRef<TFakeGrantee>("0000000000000000000000000000000B", "anonymous");
  // The grantee was swapped on the shared user session, so this block has to stay at the end:
  // reads placed after it would be denied as well.
  EXPECT_THROW(Service()->StoragesRead(), EAccessDenied);
  EXPECT_THROW(Service()->StoragesRead(""), EAccessDenied);
  EXPECT_THROW(Service()->DataClassStoragesRead(), EAccessDenied);
}

TEST_F(StorageRegistry, EditingAnUnknownStorageChangesNothingAndIsNoError) {
  AddStorage(Id(44), "SALES", 'W', false, OtherDatabase());
  const int32_t rows = Rows("SYS$STORAGE");
  // An unknown id raises no exception, so a caller cannot tell from the lack of an error that a
  // row was changed. The checks below show that the edit does not turn into an insert and does not
  // touch the storage that exists.
  EXPECT_NO_THROW(Edit(Id(45), "OTHER", OtherDatabase(), ""));
  EXPECT_EQ(Rows("SYS$STORAGE"), rows);
  EXPECT_EQ(Column(Id(45), "NAME"), "<none>");
  EXPECT_EQ(Column(Id(44), "LABEL"), "SALES label");
  EXPECT_FALSE(fRegistry->GetByID(Id(45)));
}

TEST_F(StorageRegistry, DriverNamesThatAreNotPlainAndPasswordsNotScrambledAreRefusedBeforeARowIsWritten) {
  TRef<TDataDriver> database = OtherDatabase();
  struct TCase {
    const char* Name;
    std::string DataDriver, FileDriver, FilePassword;
  };
  // Each case departs from an ordinary row in the one value its name tells, so a refusal can be
  // traced to that value. A new case should keep to this.
  const std::vector<TCase> cases = {
      {"data driver outside the folder", "../../some/lib", "builtin", ""},
      {"data driver by absolute path", "/tmp/lib", "builtin", ""},
      {"data driver hidden", ".hidden", "builtin", ""},
      {"file driver outside the folder", test::DriverName(database), "../x/files", ""},
      {"password in clear", test::DriverName(database), "builtin", "clear text"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Counted anew for each case, so a row that slipped in is reported under the case that wrote
    // it and not under the next one.
    const int32_t rows = Rows("SYS$STORAGE");
    TStorageRow row = StorageRow(Id(46), "BAD", database);
    row.DSDriver = c.DataDriver;
    row.FSPassword = c.FilePassword;
    row.FSDriver = c.FileDriver;
    EXPECT_THROW(Service()->StorageAdd(row), EServerError);
    EXPECT_EQ(Rows("SYS$STORAGE"), rows);
  }
  AddStorage(Id(47), "GOOD", 'W', false, database);
  // The last argument is the file driver. An edit is held to the same rule as an add, and the
  // refused value must not have replaced "builtin" in the row.
  EXPECT_THROW(Edit(Id(47), "GOOD", database, "", "../../some/lib"), EServerError);
  EXPECT_EQ(Column(Id(47), "FSDRIVER"), "builtin");
}

TEST_F(StorageRegistry, AStorageStillAttachedIsNotDeletedAndAFreeOneGoesFromTableAndList) {
  AddStorage(Id(48), "SALES", 'W', false, OtherDatabase());
  TRef<IStorage> sales = fRegistry->GetByID(Id(48));
  ASSERT_TRUE(sales);
  TRef<TFakeDataClass> notes = Class("NOTES");
  // False is the expected answer here and no sign of failure: without a verification asked for,
  // the attach returns an empty reference. The attachment itself is made, which is why the
  // deletion below is refused.
  EXPECT_FALSE(Service()->DataClassStorageAttach(TRef<IDataClass>(notes.get()), sales, false, true, nullptr));

  EXPECT_ANY_THROW(Service()->StorageDelete(Id(48)));
  EXPECT_EQ(Column(Id(48), "NAME"), "SALES");
  // Compares references, not names: after the refused deletion the registry must still hold the
  // very same object, so code that keeps a reference to it goes on working.
  EXPECT_EQ(fRegistry->GetByID(Id(48)), sales);
  EXPECT_TRUE(sales->GetIsValid());

  // The detach has to come first; the deletion that was refused above then succeeds with nothing
  // else changed.
  EXPECT_TRUE(Service()->DataClassStorageDetach(TRef<IDataClass>(notes.get()), sales, false, nullptr));
  Service()->StorageDelete(Id(48));
  EXPECT_EQ(Column(Id(48), "NAME"), "<none>");
  EXPECT_FALSE(fRegistry->GetByID(Id(48)));
  // The local reference keeps the object alive after the registry has dropped it. GetIsValid
  // turning false is how such a holder can notice that the storage is gone.
  EXPECT_FALSE(sales->GetIsValid());
}

TEST_F(StorageRegistry, StoragesReadOfNoClassGivesEveryAttachmentAndOfAClassItsOwn) {
  AddStorage(Id(49), "SALES", 'W', false, OtherDatabase());
  AddStorage(Id(50), "UNUSED", 'W', false, OtherDatabase());
  TRef<IStorage> sales = fRegistry->GetByID(Id(49));
  TRef<TFakeDataClass> notes = Class("NOTES");
  TRef<TFakeDataClass> orders = Class("ORDERS");
  // SALES is attached twice and UNUSED not at all, so a read by attachment and a read by storage
  // have different contents.
  Service()->DataClassStorageAttach(TRef<IDataClass>(notes.get()), sales, false, true, nullptr);
  Service()->DataClassStorageAttach(TRef<IDataClass>(orders.get()), sales, false, false, nullptr);

  auto classes = [](const TRef<IData>& data) {
    std::vector<std::string> list;
    for (int32_t row = 0; row < data->GetRecordsCount(); ++row)
      list.push_back(V2Str(data->GetValueByName(row, "CLS")) + "@" + V2Str(data->GetValueByName(row, "NAME")));
    std::sort(list.begin(), list.end());
    return list;
  };
  // The helper sorts its lines, so this list must be in sorted order too: it relies on the id of
  // NOTES sorting before the id of ORDERS.
  const std::vector<std::string> both{notes->ID + "@SALES", orders->ID + "@SALES"};
  EXPECT_EQ(classes(Service()->StoragesRead("")), both);
  EXPECT_EQ(classes(Service()->DataClassStoragesRead()), both);
  EXPECT_EQ(classes(Service()->StoragesRead(notes->ID)), std::vector<std::string>{notes->ID + "@SALES"});
  // Every storage, attached or not, in the plain read.
  EXPECT_EQ(Service()->StoragesRead()->GetRecordsCount(), 2);
}

TEST_F(StorageRegistry, TheConnectionTestsAnswerForTheStorageTheyFindAndLeaveNothingOpen) {
  AddStorage(Id(51), "SALES", 'W', false, OtherDatabase());
  // An id that no storage has answers false and does not throw, so false alone does not tell a
  // missing storage from a failed connection.
  EXPECT_FALSE(Service()->StorageTestDataStorageConnection(Id(99)));
  EXPECT_FALSE(Service()->StorageTestFileStorageConnection(Id(99)));
  EXPECT_TRUE(Service()->StorageTestDataStorageConnection(Id(51)));
  // The count of busy connections is read from the concrete pool class, hence the cast. It must be
  // read after the connection test: zero then shows that the connection was given back.
  auto* pool = dynamic_cast<TDataStorage*>(fRegistry->GetByID(Id(51))->GetDataStorage().get());
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->BusyCount(), 0);
  // The built-in archive takes, gives back and removes a probe file in its folder.
  EXPECT_TRUE(Service()->StorageTestFileStorageConnection(Id(51)));
  // The folder name is built from the storage's name and must match the one the fixture's row
  // gives the archive. The iterator throws if the folder does not exist, and it looks at direct
  // entries only, not into subfolders.
  const std::string root = fFiles.Path() + "/archive-SALES";
  for (const auto& entry : std::filesystem::directory_iterator(root))
    EXPECT_EQ(entry.path().filename().string().find(".probe"), std::string::npos) << entry.path();
  // Backups are not built, and the log says so.
  test::TLogCapture log;
  // Storage 51 exists, so false here does not mean an unknown id; the two log lines checked below
  // are what tell the reason.
  EXPECT_FALSE(Service()->StorageBackupDataStorage(Id(51), fFiles.Path()));
  EXPECT_FALSE(Service()->StorageBackupFileStorage(Id(51), fFiles.Path()));
  EXPECT_TRUE(Logged(log, "backups of data storages are not built"));
  EXPECT_TRUE(Logged(log, "backups of file storages are not built"));
}

// ---- the grantees of a storage that replicates them ----------------------------------------------

//! The system storage on SQLite and the replicating storage on the backend: SQLite to SQLite, and
//! under the postgres label SQLite to PostgreSQL.
class GranteeReplication : public StorageRegistry {
protected:
  bool SystemOnSQLite() const override { return true; }
  void SetUp() override {
    // Must run first: the grantees and relations below are written into tables that the base
    // fixture has to have made.
    StorageRegistry::SetUp();
    AddGrantee(Id(1), "alice", 1);
    AddGrantee(Id(2), "bob", 1);
    AddGrantee(Id(3), "staff", 2);
    Relate(Id(1), Id(3));
    Relate(Id(2), Id(3));
    // Alice gets both a password and an e-mail address, so one row shows that the copy carries the
    // address over and leaves the password behind.
    Exec("UPDATE SYS$GRANTEE SET PWD = 'stored hash', EMAIL = 'a@example.org' WHERE ID = :ID", {{"ID", Id(1)}});
    fTarget = OtherDatabase();
  }
  //! Rows of a table of the replicating storage, as sorted lines of the columns.
  std::vector<std::string> TargetRows(const std::string& sql) {
    // Reads through the target's driver and not through a registered storage, so it works whether
    // or not the storage has been added. Columns are joined with "|" and an empty one leaves
    // nothing between the bars: bob's five columns read as his id followed by "|bob|1||". The
    // lines are sorted because the statements give no order.
    TRef<IData> data = SelectOn(fTarget, sql, {});
    std::vector<std::string> rows;
    for (int32_t row = 0; row < data->GetRecordsCount(); ++row) {
      std::string line;
      for (int32_t c = 0; c < data->GetFields()->Count(); ++c) line += (c ? "|" : "") + V2Str(data->GetValue(row, c));
      rows.push_back(line);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // Runs a changing statement through the select helper and drops its result.
  void ExecTarget(const std::string& sql) { SelectOn(fTarget, sql, {}); }
  // Only the database is prepared in SetUp; each test adds it as a storage itself and so chooses
  // whether adding it already copies the grantees.
  TRef<TDataDriver> fTarget;
};

TEST_F(GranteeReplication, AnEmptyStorageReceivesEveryGranteeWithoutItsPasswordAndEveryMembership) {
  // The replicate flag is true, so adding the storage makes the tables and fills them; no separate
  // call to SyncStorageGrantees is needed.
  AddStorage(Id(60), "REPLICA", 'W', true, fTarget);
  EXPECT_EQ(TargetRows("SELECT ID, NAME, TYP, EMAIL, PWD FROM SYS$GRANTEE"),
            (std::vector<std::string>{Id(1) + "|alice|1|a@example.org|", Id(2) + "|bob|1||", Id(3) + "|staff|2||"}));
  // Five rows come from two memberships: alice and bob in staff, plus the relation of each of the
  // three grantees to itself. The groups view below leaves those self relations out and gives two.
  EXPECT_EQ(TargetRows("SELECT GRANTEE, GRANTEE_PARENT FROM SYS$GRANTEE_RELATION"),
            (std::vector<std::string>{Id(1) + "|" + Id(1), Id(1) + "|" + Id(3), Id(2) + "|" + Id(2),
                                      Id(2) + "|" + Id(3), Id(3) + "|" + Id(3)}));
  // The views came with the tables: rights reads run there.
  EXPECT_EQ(TargetRows("SELECT MEMBER, GRP FROM V_GRANTEE_GROUPS"),
            (std::vector<std::string>{Id(1) + "|" + Id(3), Id(2) + "|" + Id(3)}));
  // The zero says that no rights are in the target; that the statement runs at all says that the
  // view and the tables beneath it exist.
  EXPECT_EQ(TargetRows("SELECT COUNT(*) FROM V_RIGHTS"), std::vector<std::string>{"0"});

  // Edited while it holds them all, it receives nothing; a grantee only it has stays; one new in
  // the system storage arrives.
  ExecTarget("INSERT INTO SYS$GRANTEE (ID, TYP, NAME, ENABLED) VALUES ('" + Id(9) + "', 1, 'local', 'T')");
  // Taken after "local" was inserted, so the comparison also shows that the edit does not remove a
  // grantee unknown to the system storage.
  const std::vector<std::string> before = TargetRows("SELECT ID, NAME FROM SYS$GRANTEE");
  // The flag has to be passed again, because Edit sends false by default and the edit would then
  // not ask for a copy.
  Edit(Id(60), "REPLICA", fTarget, "", "builtin", true);
  EXPECT_EQ(TargetRows("SELECT ID, NAME FROM SYS$GRANTEE"), before);
  AddGrantee(Id(4), "carol", 1);
  Edit(Id(60), "REPLICA", fTarget, "", "builtin", true);
  EXPECT_EQ(TargetRows("SELECT ID, NAME FROM SYS$GRANTEE"),
            (std::vector<std::string>{Id(1) + "|alice", Id(2) + "|bob", Id(3) + "|staff", Id(4) + "|carol",
                                      Id(9) + "|local"}));
  // Carol belongs to no group, so her relation to herself is the one row expected; it shows that
  // relations of a later grantee are copied along with the grantee.
  EXPECT_EQ(TargetRows("SELECT GRANTEE FROM SYS$GRANTEE_RELATION WHERE GRANTEE_PARENT = '" + Id(4) + "'"),
            std::vector<std::string>{Id(4)});
}

TEST_F(GranteeReplication, AFailingInsertLeavesTheStoragesGranteeTablesAsTheyWere) {
  // Added without replication so that nothing is copied yet. The tables are then written empty
  // through GranteeSchema, which leaves room to plant the conflicting row before the copy is
  // started by hand.
  AddStorage(Id(61), "REPLICA", 'W', false, fTarget);
  TRef<IStorage> replica = fRegistry->GetByID(Id(61));
  ASSERT_TRUE(replica);
  Service()->GranteeSchema(replica)->Write();
  // The storage names another grantee "bob": alice's row goes in first, bob's fails on the name.
  ExecTarget("INSERT INTO SYS$GRANTEE (ID, TYP, NAME, ENABLED) VALUES ('" + Id(8) + "', 1, 'bob', 'T')");
  ExecTarget("INSERT INTO SYS$GRANTEE_RELATION (GRANTEE, GRANTEE_PARENT) VALUES ('" + Id(8) + "', '" + Id(8) + "')");
  // Both tables are recorded after the planted rows, so the state to come back to is one grantee
  // and one relation, not empty tables.
  const std::vector<std::string> grantees = TargetRows("SELECT ID, NAME FROM SYS$GRANTEE");
  const std::vector<std::string> relations = TargetRows("SELECT GRANTEE, GRANTEE_PARENT FROM SYS$GRANTEE_RELATION");

  EXPECT_ANY_THROW(Service()->SyncStorageGrantees(replica));
  // Alice's row had already gone in when bob's failed, so equality here requires that the copy is
  // undone as a whole. Committing row by row would leave her behind and fail this check.
  EXPECT_EQ(TargetRows("SELECT ID, NAME FROM SYS$GRANTEE"), grantees);
  EXPECT_EQ(TargetRows("SELECT GRANTEE, GRANTEE_PARENT FROM SYS$GRANTEE_RELATION"), relations);
  // The storage's row stays whatever the copy did.
  EXPECT_EQ(Column(Id(61), "NAME"), "REPLICA");
}

}  // namespace
}  // namespace kestrova
