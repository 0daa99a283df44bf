// Tests of the storages on the client: the three kinds of list, the flag rules of a storage, the
// two views, and exactly what each save, delete and structure operation sends.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Client.Storage.h"
#include "Common.Query.Schema.h"
#include "Common.Utils.Crypto.h"
#include "DataClassTestSupport.h"

namespace kestrova::test {
namespace {

using S = TFakeRecordingSession;

// Identifier of the one ordinary storage in most tests. It differs from kSystemStorageID, so the
// system-storage rules do not apply to it, and the cache folder test expects it as the folder name
// when a storage's own name cannot be used.
constexpr const char* kStorageID = "5000000000000000000000000000000A";
// The 24 columns of a management row. An attachment row carries four more after them, at positions
// 24 to 27, and the first test checks both totals, so adding a column here means changing those
// numbers too.
const std::vector<std::string> kStorageColumns = {
    "ID",     "TYP",    "NAME",      "LABEL",    "DESCRIPTION", "REPLG",           "READONLY", "OPT",
    "APS",    "APE",    "DSNAME",    "DSHOST",   "DSUSER",      "DSPWD",           "DSCHARSET", "DSUTC",
    "DSDRIVER", "DSLICENSE_COUNT", "FSNAME", "FSHOST", "FSUSER", "FSPWD", "FSDRIVER", "FSLICENSE_COUNT"};

//! One storage row by column name; the other columns stay null.
using TRow = std::vector<std::pair<std::string, Variant>>;

// Fixture around the base class's recording session. A helper puts rows into fReading->DataResult,
// opens a list over them, and the test then compares the calls that fReading recorded. DataResult
// stays in place after a read, so a later read in the same test gets the same rows unless a helper
// replaces them. Tests clear fReading->Calls where they want to see only the calls that follow.
class ClientStorageTest : public DataClassTest {
protected:
  void SetUp() override {
    DataClassTest::SetUp();
    InstallDefinitions(Environment().ApplicationDir(), {"storages.fields"});
    // Grants "s", the right that adding, saving, deleting and changing a schema ask for. The tests
    // of refusal overwrite this value, either with an empty set or with other rights.
    fGranteeClass->Granted = TRights("s");
  }

  //! A result set of storage rows, with the attachment's columns when attachments is set.
  static TRef<IData> StorageRows(const std::vector<TRow>& rows, bool attachments = false) {
    // Builds the columns first and then writes cells by row and column index. An empty rows vector
    // therefore gives a result set that has its columns but no rows, which is how a test opens an
    // empty management list.
    TRef<TData> data = MakeRef<TData>();
    std::vector<std::string> columns = kStorageColumns;
    // The attachment columns go behind the common ones, so the index of a common column is the
    // same in both kinds of result set.
    if (attachments)
      for (const char* c : {"CLS", "STATE", "VERIFY", "ACTV"}) columns.push_back(c);
    for (const std::string& c : columns) data->GetFields()->Add(c);
    for (size_t r = 0; r < rows.size(); ++r)
      for (const auto& [name, value] : rows[r]) {
        // A name is turned into its column index, for example READONLY into 6. The name has to be
        // among the columns: for an unknown one std::find returns the end, which gives an index
        // one past the last column. Rows made by Attachment therefore need attachments set to
        // true.
        const auto at = std::find(columns.begin(), columns.end(), name);
        data->SetValue(static_cast<int32_t>(r), static_cast<int32_t>(at - columns.begin()), value);
      }
    return data;
  }
  // A complete storage row in which only OPT, APS, APE and FSLICENSE_COUNT stay null; the edit
  // test relies on this when it expects empty options and a file pool size of 0. Texts derive from
  // the name, so "SECOND" gives "SECOND.db" and "SECOND-files". Both password columns hold the
  // mask, not a scrambled password.
  static TRow Storage(const std::string& id, const std::string& name, const std::string& type = "W") {
    return {{"ID", Variant(id)},
            {"TYP", Variant(type)},
            {"NAME", Variant(name)},
            {"LABEL", Variant("Label " + name)},
            {"DESCRIPTION", Variant(std::string("about ") + name)},
            {"REPLG", Variant(std::string("T"))},
            {"READONLY", Variant(std::string("F"))},
            {"DSNAME", Variant(name + ".db")},
            {"DSHOST", Variant(std::string("db.example"))},
            {"DSUSER", Variant(std::string("dbuser"))},
            {"DSPWD", Variant(std::string("******"))},
            {"DSCHARSET", Variant(std::string("UTF8"))},
            {"DSUTC", Variant(std::string("F"))},
            {"DSDRIVER", Variant(std::string("kestrova.sqlite"))},
            {"DSLICENSE_COUNT", Variant(int32_t(4))},
            {"FSNAME", Variant(name + "-files")},
            {"FSHOST", Variant(std::string("fs.example"))},
            {"FSUSER", Variant(std::string("fsuser"))},
            {"FSPWD", Variant(std::string("******"))},
            {"FSDRIVER", Variant(std::string("builtin"))}};
  }
  // Extends a storage row with its class and its state there. The default state "V" makes the
  // attachment valid and operational, while "O" leaves it operational only. ACTV is "T" here, so a
  // test of an inactive attachment has to replace that entry.
  static TRow Attachment(const std::string& classID, const std::string& id, const std::string& name,
                         const std::string& type = "W", const std::string& state = "V") {
    TRow row = Storage(id, name, type);
    row.push_back({"CLS", Variant(classID)});
    row.push_back({"STATE", Variant(state)});
    row.push_back({"VERIFY", Variant(std::string("checked"))});
    row.push_back({"ACTV", Variant(std::string("T"))});
    return row;
  }

  //! The management list, opened over these rows.
  TRef<TDataClassStorages> Management(const std::vector<TRow>& rows) {
    // The rows must be in place before Open, because Open performs the read.
    fReading->DataResult = StorageRows(rows);
    // The flag false together with a null class makes this the management list. The type 'W' does
    // not restrict what is read, since rows of type "A" stay in the list too; it is the type that
    // Add gives to a new storage.
    TRef<TDataClassStorages> list = MakeRef<TDataClassStorages>(fSession.get(), false, nullptr, 'W');
    list->Open();
    return list;
  }
  //! The attachment list, opened over these rows.
  TRef<TDataClassStorages> Attachments(const std::vector<TRow>& rows) {
    fReading->DataResult = StorageRows(rows, true);
    // The flag true with a null class selects the attachment list, whose rows name their own class
    // in CLS instead of the list having one.
    TRef<TDataClassStorages> list = MakeRef<TDataClassStorages>(fSession.get(), true, nullptr, 'W');
    list->Open();
    return list;
  }
  //! An empty class list of fClass.
  TRef<TDataClassStorages> ClassList(TStorageType type = 'W') {
    // Giving a class makes the third kind of list. It is not opened here and starts empty; the
    // tests fill it through Append.
    return MakeRef<TDataClassStorages>(fSession.get(), true, fClass.get(), type);
  }
  // Gives access to the concrete class behind the interface. The cast result is dereferenced
  // unchecked, so the storage has to be a TDataClassStorage, and the reference does not keep it
  // alive: a list or another TRef must still hold it while the reference is used.
  TDataClassStorage& Object(const TRef<IStorage>& storage) { return *dynamic_cast<TDataClassStorage*>(storage.get()); }

  // Runs the call and returns the text of the exception it throws, or "none" when it returns
  // normally, so a comparison with an expected message also fails if nothing was thrown. Only
  // exceptions derived from std::exception are caught.
  template <class F>
  static std::string MessageOf(F&& call) {
    try {
      call();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "none";
  }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

// Opens the management list and the attachment list in turn and checks the arguments of the read,
// the fields and the values that depend on the kind of list.
TEST_F(ClientStorageTest, TheListsReadWhatTheirKindAsksFor) {
  TRef<TDataClassStorages> management = Management({Storage(kStorageID, "SECOND")});
  EXPECT_EQ(fReading->LastOf("StoragesRead").Args, std::vector<std::string>{});
  ASSERT_EQ(management->Count(), 1);
  EXPECT_EQ(management->Get(0)->GetName(), "SECOND");
  // Compares pointers: a lookup by identifier hands out the list's own object, not a copy.
  EXPECT_EQ(management->GetByID(kStorageID).get(), management->Get(0).get());
  EXPECT_EQ(management->GetByName("nowhere"), nullptr);
  // A management row has no CLS column, and its storage answers the system storage's identifier as
  // its class.
  EXPECT_EQ(management->GetObject(0)->GetDataClassID(), kSystemStorageID);
  EXPECT_EQ(management->GetFields()->Count(), 24);

  // Without clearing, the management list's read would still be among the recorded calls.
  fReading->Calls.clear();
  TRef<TDataClassStorages> attachments = Attachments({Attachment(fClass->ID, kStorageID, "SECOND")});
  EXPECT_EQ(fReading->LastOf("StoragesRead").Args, std::vector<std::string>{S::Arg("")});
  EXPECT_EQ(attachments->GetFields(), TDataClassStorages::ClassFields());
  const TClassFields& fields = *attachments->GetFields();
  // The 24 common fields plus CLS, STATE, VERIFY and ACTV make 28, so the attachment fields start
  // at index 24.
  ASSERT_EQ(fields.Count(), 28);
  EXPECT_EQ(fields.Get(24)->GetName(), "CLS");
  EXPECT_EQ(fields.Get(25)->GetName(), "STATE");
  EXPECT_TRUE(fields.Get(25)->IsStaticLookup());
  // STATE is a static lookup, so the stored letter "O" has a readable label that comes from the
  // field definition and needs no call to the node.
  EXPECT_EQ(fields.Get(25)->GetStaticLookUp()->ValueLabel(Variant(std::string("O")), ""),
            "Structure is mismatched, but operational");
  EXPECT_EQ(fields.Get(27)->GetName(), "ACTV");
  TDataClassStorage* attachment = attachments->GetObject(0);
  EXPECT_EQ(attachment->GetDataClassID(), fClass->ID);
  EXPECT_TRUE(attachment->GetIsValid());
  EXPECT_TRUE(attachment->GetIsOperational());
  EXPECT_EQ(attachment->GetStructureVerifyDescription(), "checked");
  // The row does hold "about SECOND" in DESCRIPTION, yet an attachment answers an empty
  // description.
  EXPECT_EQ(attachment->GetDescripiton(), "");

  // A list opens once; a second open reads nothing.
  fReading->Calls.clear();
  attachments->Open();
  EXPECT_TRUE(fReading->Calls.empty());
}

// Checks the defaults of a new storage, that its type comes from the list, and that neither a
// class list nor a caller without the right can add one.
TEST_F(ClientStorageTest, AddGivesANewStorageOnTheManagementListOnly) {
  TRef<TDataClassStorages> management = Management({});
  TRef<IStorage> added = management->Add();
  TDataClassStorage& storage = Object(added);
  EXPECT_EQ(storage.GetName(), "STORAGE");
  EXPECT_EQ(storage.GetLabel(), "Storage");
  EXPECT_EQ(storage.GetType(), 'W');
  EXPECT_EQ(storage.GetID().size(), 32u);
  // This second Add also leaves its storage in the list, so the list holds two from here on.
  EXPECT_NE(storage.GetID(), Object(management->Add()).GetID());
  EXPECT_TRUE(storage.IsNew());
  EXPECT_TRUE(storage.GetActive());
  // A new storage does not leave its password fields blank: they hold the scrambled form of an
  // empty password, which decrypts to "". This is why GetPassword below works on a storage whose
  // password was never set.
  for (const char* field : {"DSPWD", "FSPWD"}) {
    const std::string stored = V2Str(storage.GetValueByName(field));
    EXPECT_FALSE(stored.empty()) << field;
    EXPECT_EQ(DecryptPassword(stored), "") << field;
  }
  EXPECT_EQ(storage.GetDataStorage()->GetPassword(), "");

  TRef<TDataClassStorages> archives = MakeRef<TDataClassStorages>(fSession.get(), false, nullptr, 'A');
  EXPECT_EQ(Object(archives->Add()).GetType(), 'A');

  TRef<TDataClassStorages> classList = ClassList();
  EXPECT_EQ(MessageOf([&] { classList->Add(); }),
            "Cannot call DataClass.Storages.Add(). Use DataClass.Storages.Append( storage ) intead! To add storage use "
            "management.Storages.Add(). ");
  EXPECT_EQ(classList->Count(), 0);

  // The right is taken away only now, after the additions above succeeded. The count is compared
  // around the refused call because Add must fail before it puts a storage in the list.
  fGranteeClass->Granted = TRights();
  const int32_t count = management->Count();
  EXPECT_THROW(management->Add(), EAccessDenied);
  EXPECT_EQ(management->Count(), count);
}

// Append takes two paths. A management storage is copied into a new attachment record, while a
// record that is already an attachment is taken over as the same object.
TEST_F(ClientStorageTest, AppendAttachesToTheClassListsClass) {
  TRef<TDataClassStorages> management = Management({Storage(kStorageID, "SECOND")});
  EXPECT_EQ(MessageOf([&] { management->Append(management->Get(0)); }),
            "TDataClassStorages.Append(const AStorage: TDataClassStorage) is only available on DataClass.Storages "
            "collection");

  // A storage of the management list: a new attachment copied from it.
  TRef<TDataClassStorages> classList = ClassList();
  // The source row has no attachment columns, so what the copy answers for its class, ACTV and
  // verification state was set by Append: the list's class, "T" and "-". The copy is new, which
  // makes its first Save an attach.
  TRef<IStorage> copied = classList->Append(management->Get(0));
  EXPECT_NE(copied.get(), management->Get(0).get());
  TDataClassStorage& attachment = Object(copied);
  EXPECT_EQ(attachment.GetID(), kStorageID);
  EXPECT_EQ(attachment.GetName(), "SECOND");
  EXPECT_EQ(attachment.GetDataClassID(), fClass->ID);
  EXPECT_EQ(V2Str(attachment.GetValueByName("ACTV")), "T");
  EXPECT_EQ(attachment.GetStructureVerifyState(), "-");
  EXPECT_TRUE(attachment.IsNew());
  EXPECT_EQ(attachment.GetDataClass().get(), static_cast<IDataClass*>(fClass.get()));
  // The cast picks the IRecordOwner base of the list, so that both sides of the comparison are the
  // same kind of pointer.
  EXPECT_EQ(attachment.Records(), static_cast<IRecordOwner*>(classList.get()));

  // An attachment record: that very object.
  TRef<TDataClassStorages> attachments = Attachments({Attachment(fClass->ID, kStorageID, "SECOND")});
  TRef<IStorage> same = classList->Append(attachments->Get(0));
  EXPECT_EQ(same.get(), attachments->Get(0).get());
  EXPECT_EQ(Object(same).GetDataClass().get(), static_cast<IDataClass*>(fClass.get()));
  // Both appended storages carry kStorageID and both are counted: Append does not merge or reject
  // a repeated identifier.
  EXPECT_EQ(classList->Count(), 2);
}

// GetByType returns another list that shares the storages of its source and stays of the same
// kind, management or class list.
TEST_F(ClientStorageTest, GetByTypeKeepsTheKindAndTheObjects) {
  TRef<TDataClassStorages> management =
      Management({Storage("5000000000000000000000000000000A", "W1"), Storage("5000000000000000000000000000000B", "A1", "A"),
                  Storage("5000000000000000000000000000000C", "W2")});
  TRef<IStorages> working = management->GetByType('W');
  ASSERT_EQ(working->Count(), 2);
  EXPECT_EQ(working->Get(0).get(), management->Get(0).get());
  EXPECT_EQ(working->Get(1).get(), management->Get(2).get());
  EXPECT_EQ(dynamic_cast<TDataClassStorages*>(working.get())->IsClassStorages(), false);
  // Being in the filtered list does not change a storage's owner. Records still points at the
  // management list, the one that the storage is removed from when it is deleted.
  EXPECT_EQ(management->GetObject(0)->Records(), static_cast<IRecordOwner*>(management.get()));

  TRef<TDataClassStorages> classList = ClassList();
  TRef<TDataClassStorages> attachments = Attachments(
      {Attachment(fClass->ID, "5000000000000000000000000000000A", "W1"),
       Attachment(fClass->ID, "5000000000000000000000000000000B", "A1", "A")});
  // The storages are attachment records, so Append puts these very objects into the class list;
  // the pointer comparison below depends on that.
  for (const TRef<IStorage>& s : attachments->ToArray()) classList->Append(s);
  TRef<IStorages> archives = classList->GetByType('A');
  ASSERT_EQ(archives->Count(), 1);
  EXPECT_EQ(archives->Get(0).get(), attachments->Get(1).get());
  EXPECT_EQ(dynamic_cast<TDataClassStorages*>(archives.get())->GetDataClass(), static_cast<IDataClass*>(fClass.get()));
}

// Filter returns a plain vector of the list's own objects in list order. No match gives an empty
// vector, and a null predicate is refused by an assertion.
TEST_F(ClientStorageTest, FilterNeedsAPredicateAndKeepsTheOrder) {
  TRef<TDataClassStorages> management =
      Management({Storage("5000000000000000000000000000000A", "ONE"), Storage("5000000000000000000000000000000B", "TWO")});
  EXPECT_THROW(management->Filter(nullptr), EAssertionFailed);
  EXPECT_TRUE(management->Filter([](const TRef<IStorage>&) { return false; }).empty());
  const std::vector<TRef<IStorage>> all = management->Filter([](const TRef<IStorage>&) { return true; });
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->GetName(), "ONE");
  EXPECT_EQ(all[1]->GetName(), "TWO");
  const std::vector<TRef<IStorage>> two = management->Filter([](const TRef<IStorage>& s) { return s->GetName() == "TWO"; });
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].get(), management->Get(1).get());
}

TEST_F(ClientStorageTest, TheFlagRulesOfAStorage) {
  TRef<TDataClassStorages> management =
      Management({Storage(kSystemStorageID, "SYSTEM"), Storage(kStorageID, "SECOND")});
  TDataClassStorage& system = *management->GetObject(0);
  TDataClassStorage& second = *management->GetObject(1);

  // The system storage is never read-only and always replicates, whatever its fields hold.
  Put(&system, "READONLY", Variant(std::string("T")));
  // Put writes the fields directly, because the setters refuse these values on the system storage.
  // That separates what the getters answer from what the record holds.
  Put(&system, "REPLG", Variant(std::string("F")));
  EXPECT_TRUE(system.GetIsSystem());
  EXPECT_FALSE(system.GetReadonly());
  EXPECT_TRUE(system.GetReplicateGrantees());
  EXPECT_EQ(MessageOf([&] { system.SetReadonly(true); }), "System storage cannot be read-only!");
  EXPECT_EQ(MessageOf([&] { system.SetReplicateGrantees(false); }),
            "It is not allowed to disable grantees replication (record's security support) on the system storage!");
  // The getter above answered false although the field still holds "T": the rule is applied on
  // reading, and the stored value is not corrected.
  EXPECT_EQ(V2Str(system.GetValueByName("READONLY")), "T");

  // Read-only clears the replication, which then cannot be enabled.
  EXPECT_TRUE(second.GetReplicateGrantees());
  // The row came with REPLG "T". Setting read-only writes "F" into it, and switching read-only off
  // again does not restore it, so the replication is enabled explicitly below.
  second.SetReadonly(true);
  EXPECT_TRUE(second.GetReadonly());
  EXPECT_EQ(V2Str(second.GetValueByName("REPLG")), "F");
  EXPECT_FALSE(second.GetReplicateGrantees());
  EXPECT_EQ(MessageOf([&] { second.SetReplicateGrantees(true); }), "We cannot replicate grantees on a read-only storage!");
  second.SetReadonly(false);
  second.SetReplicateGrantees(true);
  EXPECT_TRUE(second.GetReplicateGrantees());

  // The archival period belongs to an archive storage; the type to a new one.
  EXPECT_EQ(MessageOf([&] { second.SetArchivalPeriodStart(45000); }),
            "Archive Period is valid only for 'Archive' storage type!");
  EXPECT_EQ(MessageOf([&] { second.SetArchivalPeriodEnd(45000); }),
            "Archive Period is valid only for 'Archive' storage type!");
  EXPECT_EQ(MessageOf([&] { second.SetType('A'); }), "It is not allowed to change existing Storage's type!");
  EXPECT_EQ(second.GetType(), 'W');
  // A storage fresh from Add may still change its type. It has to become an archive before its
  // period is set, since the setters check the type at the time of the call.
  TDataClassStorage& added = Object(management->Add());
  added.SetType('A');
  EXPECT_EQ(added.GetType(), 'A');
  added.SetArchivalPeriodStart(45000.5);
  added.SetArchivalPeriodEnd(45100);
  EXPECT_DOUBLE_EQ(added.GetArchivalPeriodStart(), 45000.5);
  EXPECT_DOUBLE_EQ(added.GetArchivalPeriodEnd(), 45100);

  // Options read back with a trailing comma.
  struct TCase {
    std::string Stored, Read;
  };
  // A comma is added only where one is missing: "a" becomes "a,", while "a,b," stays as it is and
  // an empty text gets none.
  for (const TCase& c : std::vector<TCase>{{"", ""}, {"a", "a,"}, {"a,b", "a,b,"}, {"a,b,", "a,b,"}}) {
    second.SetOptions(c.Stored);
    EXPECT_EQ(second.GetOptions(), c.Read) << c.Stored;
  }

  // Active and the verification state belong to attachments.
  second.SetActive(false);
  EXPECT_TRUE(second.GetActive());
  EXPECT_EQ(second.GetStructureVerifyState(), "");
  EXPECT_FALSE(second.GetIsValid());
  EXPECT_FALSE(second.GetIsOperational());
  // State "O" separates the two questions, for it is operational without being valid; the default
  // "V" would satisfy both.
  TRef<TDataClassStorages> attachments = Attachments({Attachment(fClass->ID, kStorageID, "SECOND", "W", "O")});
  TDataClassStorage& attachment = *attachments->GetObject(0);
  EXPECT_FALSE(attachment.GetIsValid());
  EXPECT_TRUE(attachment.GetIsOperational());
  attachment.SetActive(false);
  EXPECT_FALSE(attachment.GetActive());
  EXPECT_EQ(V2Str(attachment.GetValueByName("ACTV")), "F");
}

TEST_F(ClientStorageTest, TheViewsOfAClassListsStorageShowOnlyItsName) {
  TRef<TDataClassStorages> attachments = Attachments({Attachment(fClass->ID, kStorageID, "SECOND")});
  // The attachment list has no class of its own, so here the view still shows the driver, the host
  // and the other stored values.
  TDataClassStorage& free = *attachments->GetObject(0);
  TRef<IDataStorage> data = free.GetDataStorage();
  EXPECT_EQ(data->GetDriver(), "kestrova.sqlite");
  EXPECT_EQ(data->GetHostName(), "db.example");
  EXPECT_FALSE(data->GetUTC());
  // Asking twice gives the same view object; the storage keeps it instead of making a new one for
  // each call.
  EXPECT_EQ(data.get(), free.GetDataStorage().get());

  // The appended attachment is the same object as free, now bound to the class. The views are
  // fetched again afterwards, and free can still be used to look at the stored fields beneath
  // them.
  TRef<IStorage> attached = ClassList()->Append(attachments->Get(0));
  data = Object(attached).GetDataStorage();
  TRef<IFileStorage> files = Object(attached).GetFileStorage();
  EXPECT_EQ(data->GetName(), "SECOND.db");
  EXPECT_EQ(files->GetName(), "SECOND-files");
  for (const std::string& value : {data->GetDriver(), data->GetHostName(), data->GetUserName(), data->GetPassword(),
                                   data->GetCharset(), files->GetDriver(), files->GetHostName(), files->GetUserName(),
                                   files->GetPassword()})
    EXPECT_EQ(value, "");
  // The row holds DSUTC "F", so this true is a fixed answer of the view and not the stored value.
  EXPECT_TRUE(data->GetUTC());
  // The setters accept these calls silently but write nothing. The names read back unchanged, the
  // fields keep their values, and the record does not count as changed, so a later Save would have
  // nothing to send from here.
  data->SetName("other.db");
  data->SetDriver("x");
  data->SetPassword("secret");
  data->SetUTC(false);
  files->SetName("other-files");
  files->SetHostName("elsewhere");
  EXPECT_EQ(data->GetName(), "SECOND.db");
  EXPECT_EQ(files->GetName(), "SECOND-files");
  EXPECT_EQ(V2Str(free.GetValueByName("DSPWD")), "******");
  EXPECT_EQ(V2Str(free.GetValueByName("DSDRIVER")), "kestrova.sqlite");
  EXPECT_FALSE(free.IsChanged());

  // Moving single files is refused on the client with a message of its own for each operation; out
  // is needed only to make the calls compile.
  std::string out;
  EXPECT_EQ(MessageOf([&] { files->FileArchive("/tmp/x", out); }),
            "FileStorage.FileArchive cannot be used on the client side!");
  EXPECT_EQ(MessageOf([&] { files->FileRetrieve("A", out); }),
            "FileStorage.FileRetrieve cannot be used on the client side!");
  EXPECT_EQ(MessageOf([&] { files->FileDelete("A"); }), "FileStorage.FileDelete cannot be used on the client side!");
}

// The node answers a mask for the stored passwords: read back it stays the mask, and an edit that
// changes something else sends it back, so the node keeps the stored password.
TEST_F(ClientStorageTest, TheNodesMaskStaysTheMask) {
  TRef<TDataClassStorages> management = Management({Storage(kStorageID, "SECOND")});
  TDataClassStorage& storage = *management->GetObject(0);
  EXPECT_EQ(storage.GetDataStorage()->GetPassword(), "******");
  EXPECT_EQ(storage.GetFileStorage()->GetPassword(), "******");
  storage.SetLabel("Relabelled");
  storage.Save();
  // The call has 22 arguments counted from 0: the label is at 3, the data storage password at 11
  // and the file storage password at 19. SetLabel alone was enough to make Save send it, without a
  // call to Edit.
  const S::TCall edit = fReading->LastOf("StorageEdit");
  ASSERT_EQ(edit.Args.size(), 22u);
  EXPECT_EQ(edit.Args[3], S::Arg("Relabelled"));
  EXPECT_EQ(edit.Args[11], S::Arg("******"));
  EXPECT_EQ(edit.Args[19], S::Arg("******"));

  // A password set through the view is scrambled before it reaches the field and decrypted when
  // read. The mask is the exception that passes through as it is.
  storage.GetDataStorage()->SetPassword("s3cret");
  EXPECT_EQ(storage.GetDataStorage()->GetPassword(), "s3cret");
  EXPECT_NE(V2Str(storage.GetValueByName("DSPWD")), "s3cret");
  // This text is neither the mask nor something that decrypts, so GetPassword throws rather than
  // handing back the raw field.
  Put(&storage, "FSPWD", Variant(std::string("not scrambled")));
  EXPECT_THROW(storage.GetFileStorage()->GetPassword(), EClientError);
}

TEST_F(ClientStorageTest, AddAndEditSendTheStorageWithBothPoolSizes) {
  TRef<TDataClassStorages> management = Management({Storage(kStorageID, "SECOND")});
  // Only some values are set below. The others show the defaults in the recorded call: the label
  // "Storage", read-only false, UTC true and both pool sizes 0.
  TDataClassStorage& added = Object(management->Add());
  added.SetName("THIRD");
  added.SetReplicateGrantees(true);
  added.SetOptions("fast");
  added.GetDataStorage()->SetName("third.db");
  added.GetDataStorage()->SetDriver("kestrova.sqlite");
  added.GetDataStorage()->SetPassword("pw");
  added.GetFileStorage()->SetDriver("builtin");
  added.Save();
  ASSERT_EQ(fReading->CountOf("StorageAdd"), 1);
  const std::vector<std::string> args = fReading->LastOf("StorageAdd").Args;
  // The expected passwords are read from the record because the call carries their scrambled form;
  // the plain text "pw" is checked separately by decrypting.
  const std::string dsPassword = V2Str(added.GetValueByName("DSPWD"));
  const std::string fsPassword = V2Str(added.GetValueByName("FSPWD"));
  EXPECT_EQ(DecryptPassword(dsPassword), "pw");
  EXPECT_EQ(args, (std::vector<std::string>{S::Arg(added.GetID()), S::Arg('W'), S::Arg("THIRD"), S::Arg("Storage"),
                                            S::Arg(""), S::Arg(true), S::Arg(false), S::Arg("fast,"),
                                            S::Arg("third.db"), S::Arg(""), S::Arg(""), S::Arg(dsPassword), S::Arg(""),
                                            S::Arg(true), S::Arg("kestrova.sqlite"), S::Arg(int32_t(0)), S::Arg(""),
                                            S::Arg(""), S::Arg(""), S::Arg(fsPassword), S::Arg("builtin"),
                                            S::Arg(int32_t(0))}));
  // Saving ends the new state, so a further change to this storage would be sent as an edit.
  EXPECT_FALSE(added.IsNew());

  // Index 0 is still the storage that was read, as Add put the new one behind it.
  TDataClassStorage& saved = *management->GetObject(0);
  saved.Edit();
  saved.SetDescripiton("new text");
  saved.Save();
  // An edit sends the whole storage and not just the changed description. The null columns of the
  // row arrive as empty options and as a file pool size of 0, next to the data pool size of 4.
  EXPECT_EQ(fReading->LastOf("StorageEdit").Args,
            (std::vector<std::string>{S::Arg(kStorageID), S::Arg('W'), S::Arg("SECOND"), S::Arg("Label SECOND"),
                                      S::Arg("new text"), S::Arg(true), S::Arg(false), S::Arg(""), S::Arg("SECOND.db"),
                                      S::Arg("db.example"), S::Arg("dbuser"), S::Arg("******"), S::Arg("UTF8"),
                                      S::Arg(false), S::Arg("kestrova.sqlite"), S::Arg(int32_t(4)),
                                      S::Arg("SECOND-files"), S::Arg("fs.example"), S::Arg("fsuser"), S::Arg("******"),
                                      S::Arg("builtin"), S::Arg(int32_t(0))}));
}

TEST_F(ClientStorageTest, AttachUpdateAndDetachSendTheClassAndTheStorage) {
  TRef<TDataClassStorages> management = Management({Storage(kStorageID, "SECOND")});
  TRef<TDataClassStorages> classList = ClassList();
  TRef<IStorage> attached = classList->Append(management->Get(0));
  TDataClassStorage& attachment = Object(attached);
  // Switching the attachment off before its first save shows that the attach call carries the
  // active flag itself; no separate update follows.
  attachment.SetActive(false);
  fReading->Calls.clear();
  attachment.Save();
  const TRef<IDataClass> dataClass(fClass.get());
  // The recorded form of a null message list, which is what Save and Delete pass because their
  // callers give them nowhere to put messages. It is the only element and is used as nil[0].
  const std::vector<std::string> nil{S::Arg(static_cast<const std::vector<std::string>*>(nullptr))};
  EXPECT_EQ(fReading->Operations(), std::vector<std::string>{"DataClassStorageAttach"});
  EXPECT_EQ(fReading->LastOf("DataClassStorageAttach").Args,
            (std::vector<std::string>{S::Arg(dataClass), S::Arg(attached), S::Arg(false), S::Arg(false), nil[0]}));

  // The attachment is no longer new after its first Save, so the second one goes out as an update
  // with just the class, the storage and the active flag.
  attachment.SetActive(true);
  attachment.Save();
  EXPECT_EQ(fReading->LastOf("DataClassStorageUpdate").Args,
            (std::vector<std::string>{S::Arg(dataClass), S::Arg(attached), S::Arg(true)}));

  // Deleting the attachment detaches it with its schema; the management storage stays.
  fReading->Calls.clear();
  classList->Delete(attached);
  EXPECT_EQ(fReading->Operations(), std::vector<std::string>{"DataClassStorageDetach"});
  EXPECT_EQ(fReading->LastOf("DataClassStorageDetach").Args,
            (std::vector<std::string>{S::Arg(dataClass), S::Arg(attached), S::Arg(true), nil[0]}));
  EXPECT_EQ(classList->Count(), 0);

  // A management storage is deleted by its identifier alone. Delete on the record also takes it
  // out of its list, just as Delete on the list did above.
  management->GetObject(0)->Delete();
  EXPECT_EQ(fReading->LastOf("StorageDelete").Args, std::vector<std::string>{S::Arg(kStorageID)});
  EXPECT_EQ(management->Count(), 0);
}

TEST_F(ClientStorageTest, NothingToSaveOrNothingSavedSendsNothing) {
  TRef<TDataClassStorages> management = Management({Storage(kStorageID, "SECOND")});
  fReading->Calls.clear();
  // Nothing was changed, so this Save sends nothing. Calling Edit first makes no difference,
  // because it only opens the record for changes.
  management->GetObject(0)->Save();
  management->GetObject(0)->Edit();
  management->GetObject(0)->Save();
  // The node has never heard of a storage that was not saved, so deleting it only removes it from
  // the list. The same holds for the unsaved attachment below, which needs no detach.
  TRef<IStorage> added = management->Add();
  added->Delete();
  TRef<TDataClassStorages> classList = ClassList();
  classList->Append(management->Get(0))->Delete();
  EXPECT_TRUE(fReading->Calls.empty()) << fReading->Operations().size();
  EXPECT_EQ(management->Count(), 1);
}

// Without "s" an add, edit, save, delete and schema change are refused before anything is sent.
TEST_F(ClientStorageTest, WithoutTheRightNothingIsSent) {
  TRef<TDataClassStorages> management = Management({Storage(kStorageID, "SECOND")});
  TRef<TDataClassStorages> attachments = Attachments({Attachment(fClass->ID, kStorageID, "SECOND")});
  // The structure operations need a storage that belongs to a class list. Without this step they
  // would stop at that assertion and never reach the check of the right.
  TRef<IStorage> attached = ClassList()->Append(attachments->Get(0));
  TDataClassStorage& storage = *management->GetObject(0);
  // Changed while the right is still granted, so that the Save below has something to send and can
  // fail only for the missing right.
  storage.SetLabel("changed");
  fGranteeClass->Granted = TRights("c,w,d");
  fReading->Calls.clear();
  // The calls are only stored here and run in the loop below. They capture by reference, so they
  // use the storages as they are at that moment.
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"Add", [&] { management->Add(); }},
      {"Edit", [&] { storage.Edit(); }},
      {"Save", [&] { storage.Save(); }},
      {"Delete", [&] { storage.Delete(); }},
      {"StructureCreate", [&] { Object(attached).StructureCreate(kAllSchemaKinds, nullptr); }},
      {"StructureAlter", [&] { Object(attached).StructureAlter({"QTY"}, {}, nullptr); }},
      {"StructureDrop", [&] { Object(attached).StructureDrop({"QTY"}, {}, nullptr); }},
      {"StructureRebuild", [&] { Object(attached).StructureRebuild({}, {}, nullptr); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    const std::string message = MessageOf(call);
    EXPECT_TRUE(Has(message, "Manage storages")) << message;
  }
  EXPECT_TRUE(fReading->Calls.empty());
  EXPECT_EQ(management->Count(), 1);
  // A refused Save keeps the edit: the changed label is still there and could be saved once the
  // right is granted.
  EXPECT_EQ(storage.GetLabel(), "changed");
}

TEST_F(ClientStorageTest, StructureOperationsBelongToAClassListsStorage) {
  TRef<TDataClassStorages> attachments = Attachments({Attachment(fClass->ID, kStorageID, "SECOND")});
  TDataClassStorage& free = *attachments->GetObject(0);
  fReading->Calls.clear();
  // The first text is the name that the message uses, which is not the method's name in two cases:
  // StructureCreateDDL reports "CreateDDL()" and StructureAlterDDL reports "AlterDDL()".
  const std::vector<std::pair<std::string, std::function<void()>>> asserted = {
      {"StructureVerify()", [&] { free.StructureVerify(); }},
      {"StructureDocumentSupport()", [&] { free.StructureDocumentSupport(); }},
      {"StructureAccessSupport()", [&] { free.StructureAccessSupport(); }},
      {"CreateDDL()", [&] { free.StructureCreateDDL(); }},
      {"AlterDDL()", [&] { free.StructureAlterDDL(); }},
      {"StructureCreate()", [&] { free.StructureCreate(kAllSchemaKinds, nullptr); }},
      {"StructureAlter()", [&] { free.StructureAlter({}, {}, nullptr); }},
      {"StructureDrop()", [&] { free.StructureDrop({}, {}, nullptr); }},
      {"StructureRebuild()", [&] { free.StructureRebuild({}, {}, nullptr); }},
  };
  for (const auto& [name, call] : asserted) {
    // MessageOf is not used, because the type matters here as well: an exception other than
    // EAssertionFailed leaves the loop and fails the test. A call that does not throw is reported
    // by name, and the loop goes on.
    try {
      call();
      ADD_FAILURE() << name << " did not assert";
    } catch (const EAssertionFailed& e) {
      EXPECT_TRUE(Has(e.what(), name + " is available only via DataClass.WorkingStorages/ArchiveStorages!"))
          << e.what();
    }
  }
  EXPECT_TRUE(fReading->Calls.empty());

  // The same storage that was refused above is accepted once it belongs to a class list, so the
  // list is what decides.
  TRef<IStorage> attached = ClassList()->Append(attachments->Get(0));
  TDataClassStorage& storage = Object(attached);
  const TRef<IDataClass> dataClass(fClass.get());
  fReading->Calls.clear();
  // The node's answer to the DDL requests, which StructureCreateDDL has to return unchanged.
  fReading->TextResult = "CREATE TABLE ORDERS (...)";
  EXPECT_EQ(storage.StructureCreateDDL(), "CREATE TABLE ORDERS (...)");
  storage.StructureAlterDDL();
  std::vector<std::string> messages;
  storage.StructureVerify();
  storage.StructureDocumentSupport();
  storage.StructureAccessSupport();
  storage.StructureCreate(TSchemaKinds{sdkTable}, &messages);
  storage.StructureAlter({"QTY"}, {"IX1"}, &messages);
  storage.StructureDrop({"OLD"}, {}, &messages);
  storage.StructureRebuild({}, {"IX1"}, &messages);
  // The recorded order follows the calls above. The names do not match one to one: the two support
  // checks go out as DataClassDocumentSchema and DataClassAccessSchema, and alter, drop and
  // rebuild as DataClassSchema operations.
  EXPECT_EQ(fReading->Operations(),
            (std::vector<std::string>{"DataClassStorageCreateDDL", "DataClassStorageAlterDDL", "DataClassStorageVerify",
                                      "DataClassDocumentSchema", "DataClassAccessSchema", "DataClassStorageCreate",
                                      "DataClassSchemaAlter", "DataClassSchemaDrop", "DataClassSchemaRebuild"}));
  // The DDL methods were called without arguments, so the kinds recorded here are their default,
  // the full set.
  EXPECT_EQ(fReading->LastOf("DataClassStorageCreateDDL").Args,
            (std::vector<std::string>{S::Arg(dataClass), S::Arg(attached), S::Arg(kAllSchemaKinds)}));
  EXPECT_EQ(fReading->LastOf("DataClassStorageAlterDDL").Args,
            (std::vector<std::string>{S::Arg(dataClass), S::Arg(attached), S::Arg(kAllSchemaKinds)}));
  // Pins the content of the set. The two comparisons above use the constant on both sides and
  // would still hold if a kind were missing from it.
  EXPECT_EQ(kAllSchemaKinds, (TSchemaKinds{sdkTable, sdkPrimaryKeys, sdkForeignKeys, sdkUniqueKeys, sdkConstraints,
                                            sdkIndices}));
  EXPECT_EQ(fReading->LastOf("DataClassSchemaAlter").Args,
            (std::vector<std::string>{S::Arg(dataClass), S::Arg(attached), S::Arg(std::vector<std::string>{"QTY"}),
                                      S::Arg(std::vector<std::string>{"IX1"}), S::Arg(&messages)}));
}

TEST_F(ClientStorageTest, TheViewsAskTheNodeByTheStoragesIdentifier) {
  TRef<TDataClassStorages> management = Management({Storage(kStorageID, "SECOND")});
  TDataClassStorage& storage = *management->GetObject(0);
  fReading->Calls.clear();
  // The one answer for the four requests below, each of which has to pass it on as its own result.
  fReading->BoolResult = true;
  EXPECT_TRUE(storage.GetDataStorage()->TestConnection());
  EXPECT_TRUE(storage.GetFileStorage()->TestConnection());
  EXPECT_TRUE(storage.GetDataStorage()->Backup("/backups/db"));
  EXPECT_TRUE(storage.GetFileStorage()->Backup("/backups/fs"));
  EXPECT_EQ(fReading->Operations(),
            (std::vector<std::string>{"StorageTestDataStorageConnection", "StorageTestFileStorageConnection",
                                      "StorageBackupDataStorage", "StorageBackupFileStorage"}));
  // The views belong to one storage, so the request names it by identifier and adds only the
  // target path.
  EXPECT_EQ(fReading->LastOf("StorageBackupFileStorage").Args,
            (std::vector<std::string>{S::Arg(kStorageID), S::Arg("/backups/fs")}));
}

// A storage's cache folder is its name as one folder below "Storages" of the cache root.
TEST_F(ClientStorageTest, CacheFoldersStayBelowTheStoragesFolder) {
  TRef<TDataClassStorages> management = Management({Storage(kStorageID, "SECOND")});
  // The root ends with its separator, since the folder name is appended to it directly. An empty
  // root would make the expected folders relative, hence the assertion.
  const std::string root = Environment().CacheRootDir();
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(management->CacheDir(), root + "Storages/");
  TDataClassStorage& storage = *management->GetObject(0);
  struct TCase {
    std::string Name, Folder;
  };
  // A slash becomes "_", so "../../etc" turns into ".._.._etc", a single folder name that no
  // longer climbs. A name of ".." or an empty one cannot name a folder below "Storages", and the
  // storage's identifier takes its place.
  for (const TCase& c : std::vector<TCase>{{"SECOND", "SECOND"}, {"../../etc", ".._.._etc"}, {"..", kStorageID},
                                           {"", kStorageID}, {"a/b", "a_b"}}) {
    Put(&storage, "NAME", Variant(c.Name));
    EXPECT_EQ(storage.CacheDir(), root + "Storages/" + c.Folder + "/") << c.Name;
  }
}

TEST_F(ClientStorageTest, AssignTakesStoragesOnly) {
  TRef<TDataClassStorages> management = Management({Storage(kStorageID, "SECOND")});
  TRef<TDataClassStorages> copy = MakeRef<TDataClassStorages>(fSession.get(), false, nullptr, 'W');
  copy->Assign(management.get());
  ASSERT_EQ(copy->Count(), 1);
  EXPECT_EQ(copy->Get(0)->GetName(), "SECOND");
  // Assign makes new storages with the same values, so a change to the copy does not touch the
  // source list.
  EXPECT_NE(copy->Get(0).get(), management->Get(0).get());
  // A record list of another class over the same session. Both Assign methods check the type of
  // their source, the list's and the single storage's, and each names its own class in the
  // message.
  TRef<TDataRecords> other = MakeRef<TDataRecords>(fSession.get(), TRef<IDataClass>(fClass.get()), true);
  EXPECT_TRUE(Has(MessageOf([&] { copy->Assign(other.get()); }), "cannot be assigned to TDataClassStorages"));
  TRef<TRecord> record = other->CreateRecord();
  EXPECT_TRUE(
      Has(MessageOf([&] { copy->GetObject(0)->Assign(record.get()); }), "cannot be assigned to TDataClassStorage"));
}

// The class's working and archive storages are looked up in the session's attachment list, which
// its getter reads once: the active attachments of the class (its identifier in any case), by type.
TEST_F(ClientStorageTest, TheClassFindsItsStoragesInTheSessionsAttachmentList) {
  const std::string id = "C00000000000000000000000000000AB";
  TRef<TDataClass> orders = NewClass("ORDERS", 0, {}, id);
  TRow off = Attachment(id, "S2", "OFF");
  off.push_back({"ACTV", Variant(std::string("F"))});
  // Attachment already put ACTV "T" into the row and "F" was appended after it. find_if stops at
  // the first match, so this removes the "T" and leaves the "F".
  off.erase(std::find_if(off.begin(), off.end(), [](const auto& p) { return p.first == "ACTV"; }));
  // Each row tests one condition: S0 belongs to another class, S1 has the class identifier in
  // lower case, S2 is inactive, and S3 is attached twice, as archive and as working storage, with
  // the archive row first.
  fReading->DataResult = StorageRows({Attachment("C0000000000000000000000000000FFF", "S0", "OTHER"),
                                      Attachment("c00000000000000000000000000000ab", "S1", "MAIN"), off,
                                      Attachment(id, "S3", "BOTH", "A"), Attachment(id, "S4", "arch", "A"),
                                      Attachment(id, "S3", "BOTH", "W")},
                                     true);
  fReading->Calls.clear();
  auto names = [](const TRef<IStorages>& list) {
    std::vector<std::string> result;
    for (const TRef<IStorage>& s : list->ToArray()) result.push_back(s->GetName() + ":" + s->GetType());
    return result;
  };
  // Of the six rows S0 fails on the class and S2 on being inactive. The remaining ones are split
  // by type and keep the order of the list.
  EXPECT_EQ(names(orders->GetWorkingStorages()), (std::vector<std::string>{"MAIN:W", "BOTH:W"}));
  EXPECT_EQ(names(orders->GetArchiveStorages()), (std::vector<std::string>{"BOTH:A", "arch:A"}));
  EXPECT_EQ(orders->GetPrimaryStorage()->GetName(), "MAIN");
  // The name is matched in any case. The archive row of BOTH comes first in the list, yet the
  // working one is found, so working storages take precedence.
  EXPECT_EQ(orders->GetStorageByName("both")->GetType(), 'W');
  EXPECT_EQ(fReading->Operations(), std::vector<std::string>{"StoragesRead"});
  EXPECT_EQ(fReading->LastOf("StoragesRead").Args, std::vector<std::string>{S::Arg("")});
  TRef<IStorages> attachments = fSession->GetDataClassStorages();
  // The session's list keeps the rows that the class left out. The class picks from these shared
  // objects, which is why its primary storage is the object at index 1.
  EXPECT_EQ(attachments->Count(), 6);
  EXPECT_EQ(orders->GetPrimaryStorage().get(), attachments->Get(1).get());
  EXPECT_EQ(fReading->CountOf("StoragesRead"), 1);
}

TEST_F(ClientStorageTest, TheSessionsStorageGettersReadOnceAndKeepTheirList) {
  fReading->DataResult = StorageRows({Storage(kStorageID, "SECOND")});
  fReading->Calls.clear();
  TRef<IStorages> storages = fSession->GetStorages();
  EXPECT_EQ(storages.get(), fSession->GetStorages().get());
  EXPECT_EQ(fReading->LastOf("StoragesRead").Args, std::vector<std::string>{});
  ASSERT_EQ(storages->Count(), 1);
  auto* management = dynamic_cast<TDataClassStorages*>(storages.get());
  ASSERT_NE(management, nullptr);
  EXPECT_FALSE(management->IsClassStorages());
  TRef<IStorages> attachments = fSession->GetDataClassStorages();
  EXPECT_TRUE(dynamic_cast<TDataClassStorages*>(attachments.get())->IsClassStorages());
  EXPECT_EQ(attachments.get(), fSession->GetDataClassStorages().get());
  // One read for each of the two lists, although both getters were called twice.
  EXPECT_EQ(fReading->CountOf("StoragesRead"), 2);

  // A read that fails keeps nothing: the next call reads again.
  fSession->Logout();
  LogIn();
  fReading->Failures["StoragesRead"] = std::make_exception_ptr(EClientError("node", "StoragesRead", -1, esError, "down"));
  EXPECT_THROW(fSession->GetStorages(), EClientError);
  EXPECT_EQ(fSession->Cached(TSessionCache::Storages), nullptr);
  fReading->Failures.clear();
  // The result set from the start of the test is still in place, so this read succeeds as soon as
  // the failure is removed.
  EXPECT_EQ(fSession->GetStorages()->Count(), 1);
}

}  // namespace
}  // namespace kestrova::test
