// Client.Session.Lists.test.cpp - the session's cached lists, settings objects and record
// factories over the recording fake: a list is made and opened on the first call only (the fake
// counts the reads), kept when empty, the same object until logout, released then and made anew
// after the next login; a list whose open fails is not kept; the icons wait for their class; only
// protected lists keep their cache folder from cleaning; New, Get and FromArray.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Client.DataClasses.h"
#include "Client.DataRecord.Grantees.h"
#include "Client.DocumentFile.h"
#include "Client.Package.h"
#include "Client.ServerSettings.h"
#include "Common.Cache.h"
#include "Common.Settings.h"
#include "ListsTestSupport.h"

namespace kestrova::test {
namespace {

using A = TFakeRecordingSession;

// ---------------------------------------------------------------------------------------------
// Getters

TEST_F(ListsTest, GranteeListsAreMadeOnceKeptWhenEmptyAndReleasedAtLogout) {
  // The three getters return different list types, so each row wraps one in a function that gives
  // the common TRef<TGrantees>, and a single loop can check them alike. Slot names the cache entry
  // the getter is expected to fill.
  struct TCase {
    const char* Name;
    TSessionCache Slot;
    std::function<TRef<TGrantees>(TSession&)> Get;
  };
  const std::vector<TCase> cases = {
      {"grantees", TSessionCache::Grantees, [](TSession& s) { return s.GetGrantees(); }},
      {"groups", TSessionCache::Groups, [](TSession& s) { return TRef<TGrantees>(s.GetGroups().get()); }},
      {"users", TSessionCache::Users, [](TSession& s) { return TRef<TGrantees>(s.GetUsers().get()); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    LogIn();
    fReading->DataResult = nullptr;  // the node holds none: the list stays empty
    // This reference outlives the logout below. It keeps the first list alive, so the list made
    // later cannot land at the same address and the pointer comparison at the end of the loop
    // means something.
    TRef<TGrantees> first = c.Get(*fSession);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->IsOpened());
    EXPECT_EQ(first->Count(), 0);
    // The count is one in the second and third rows too, although earlier rows have read already.
    // The check therefore relies on LogIn leaving no earlier reads in the fake's count, and the
    // same holds for the last check of the loop.
    EXPECT_EQ(fReading->CountOf("GranteesRead"), 1);
    EXPECT_EQ(c.Get(*fSession).get(), first.get()) << "kept, also when empty";
    EXPECT_EQ(fReading->CountOf("GranteesRead"), 1);
    // The count is taken while the session still holds the list and is compared as a difference,
    // so the test does not depend on how many other references exist. With the local one and the
    // session's alone it would go from 2 to 1.
    const int32_t held = first->GetRefCount();
    fSession->Logout();
    EXPECT_EQ(fSession->Cached(c.Slot), nullptr);
    EXPECT_EQ(first->GetRefCount(), held - 1) << "logout lets the session's reference go";
    LogIn();
    EXPECT_EQ(fSession->Cached(c.Slot), nullptr) << "a login starts with none";
    TRef<TGrantees> again = c.Get(*fSession);
    EXPECT_NE(again.get(), first.get());
    EXPECT_EQ(fReading->CountOf("GranteesRead"), 1);
  }
}

TEST_F(ListsTest, AListWhoseFirstOpenFailsIsNotKeptAndTheNextCallTriesAgain) {
  // A failure is filed under the operation's name, and it stays until the map is cleared. Without
  // the clear() further down the second call would throw as well.
  fReading->Failures["GranteesRead"] =
      std::make_exception_ptr(EClientError("TClientSession", "GranteesRead", -1, esError, "connection lost"));
  EXPECT_THROW(fSession->GetUsers(), EClientError);
  EXPECT_EQ(fSession->Cached(TSessionCache::Users), nullptr);
  fReading->Failures.clear();
  fReading->DataResult = Set({"ID", "TYP", "NAME"}, {{kUserID, "1", "anna"}});
  TRef<TUsers> users = fSession->GetUsers();
  ASSERT_TRUE(users);
  EXPECT_EQ(users->Count(), 1);
  // The refused attempt counts too: one failed read and one good read make 2. A count of 1 would
  // mean that the second call had been answered without asking the node.
  EXPECT_EQ(fReading->CountOf("GranteesRead"), 2);
  // The slot hands back the common base type, so the list is cast to that base before the
  // addresses are compared.
  EXPECT_EQ(fSession->Cached(TSessionCache::Users).get(), static_cast<TInterfacedObject*>(users.get()));

  // The same for the icons, read as records.
  ListIconClass();
  fReading->Failures["RecordsRead"] =
      std::make_exception_ptr(EClientError("TClientSession", "RecordsRead", -1, esError, "connection lost"));
  // The icon class has to be listed before this call. Without it GetIcons gives nil and reads
  // nothing, so the prepared failure would not be reached and no error would be thrown.
  EXPECT_THROW(fSession->GetIcons(), EClientError);
  EXPECT_EQ(fSession->Cached(TSessionCache::Icons), nullptr);
  fReading->Failures.clear();
  EXPECT_TRUE(fSession->GetIcons());
  EXPECT_EQ(fReading->CountOf("RecordsRead"), 2);
}

TEST_F(ListsTest, TheBootstrapClassIsMadeOnceAndNeverRead) {
  TRef<TDataClass> egg = fSession->GetChickenEggDataClass();
  ASSERT_TRUE(egg);
  EXPECT_EQ(egg->GetName(), "SYS$CLASS");
  EXPECT_EQ(fSession->GetChickenEggDataClass().get(), egg.get());
  // Both calls of the getter come before this check, so it covers the making of the class as well
  // as the second call that returns the kept one.
  EXPECT_TRUE(fReading->Calls.empty());
  fSession->Logout();
  EXPECT_EQ(fSession->Cached(TSessionCache::ChickenEggDataClass), nullptr);
}

TEST_F(ListsTest, IconsWaitForTheirClassAndAreMadeOnceItIsListed) {
  // Asking twice shows that a nil answer is not remembered as a result: the slot stays empty, and
  // the getter can still make the list once the class appears.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(fSession->GetIcons(), nullptr);
  EXPECT_EQ(fSession->Cached(TSessionCache::Icons), nullptr);
  EXPECT_EQ(fReading->CountOf("RecordsRead"), 0);

  ListIconClass();
  fReading->DataSetsResult = {IconRows({{"I1", "app", "png", "x"}})};
  TRef<TIcons> icons = fSession->GetIcons();
  ASSERT_TRUE(icons);
  EXPECT_EQ(icons->Count(), 1);
  // These are ASSERTs because the following lines index into Reads and follow the Sorting pointer.
  // With no read recorded, or a nil sorting, going on would crash the test program.
  ASSERT_EQ(fReading->Reads.size(), 1u);
  ASSERT_TRUE(fReading->Reads[0].Sorting);
  ASSERT_EQ(fReading->Reads[0].Sorting->Count(), 1);
  EXPECT_EQ(fReading->Reads[0].Sorting->Get(0)->GetField(), "NAME");
  EXPECT_EQ(fReading->Reads[0].Sorting->Get(0)->GetSort(), "asc");
  EXPECT_FALSE(fReading->Reads[0].SearchArchive);
  EXPECT_EQ(fSession->GetIcons().get(), icons.get());
  EXPECT_EQ(fReading->Reads.size(), 1u);
}

TEST_F(ListsTest, OnlyProtectedListsKeepTheirCacheFolderFromCleaning) {
  ListIconClass();
  fReading->DataResult = nullptr;
  struct TCase {
    const char* Name;
    std::string Dir;
    bool Protected;
  };
  // Both folder names are taken while the table is built. GetIcons() is dereferenced right here,
  // which is why the icon class is listed at the top of the test: without it the getter would give
  // nil.
  const std::vector<TCase> cases = {{"icons", fSession->GetIcons()->CacheDir(), true},
                                    {"grantees", fSession->GetGrantees()->CacheDir(), false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_FALSE(c.Dir.empty());
    std::filesystem::create_directories(c.Dir);
    // The file name is appended directly to Dir, so CacheDir has to end with a separator for the
    // file to land inside the folder. The folder is created first because an ofstream does not
    // create missing directories.
    std::ofstream(c.Dir + "kept.bin") << "bytes";
    // The result tells whether the folder was cleaned, hence the negation. For the icons the call
    // gives false and the file survives; for the grantees it gives true and the file is gone.
    EXPECT_EQ(Cache().ClearCacheDirectories(c.Dir, true), !c.Protected);
    EXPECT_EQ(std::filesystem::exists(c.Dir + "kept.bin"), c.Protected);
  }
}

TEST_F(ListsTest, SettingsObjectsAreMadeOnceAndLastOneLogin) {
  TRef<ISettingsStorage> session = fSession->GetSessionSettings();
  ASSERT_TRUE(session);
  EXPECT_EQ(fSession->GetSessionSettings().get(), session.get());
  // This value is a marker: after the next login its absence shows that the new settings object
  // does not carry over what the old one held.
  session->SetValue("seen", Variant(true));
  TRef<ISettingsStorage> server = fSession->GetServerSettings();
  ASSERT_TRUE(dynamic_cast<TServerSettings*>(server.get()));
  EXPECT_EQ(fSession->GetServerSettings().get(), server.get());
  // The local settings are the program-wide Settings() object and not one made for the session, so
  // the address itself is compared.
  EXPECT_EQ(fSession->GetLocalSettings().get(), static_cast<ISettingsStorage*>(&Settings()));
  EXPECT_TRUE(fReading->Calls.empty()) << "made without asking the node";

  LogIn();
  // The slots are looked at before a getter runs again, since the getters would fill them and hide
  // a leftover from the earlier login.
  EXPECT_EQ(fSession->Cached(TSessionCache::SessionSettings), nullptr);
  EXPECT_EQ(fSession->Cached(TSessionCache::ServerSettings), nullptr);
  EXPECT_FALSE(fSession->GetSessionSettings()->ValueExists("seen"));
  EXPECT_NE(fSession->GetServerSettings().get(), server.get());
}

TEST_F(ListsTest, WithoutAClassListTheGetterReadsItOnceFromTheNode) {
  // Emptying the slot makes the getter build the list itself and read it from the node, in place
  // of returning a list that was put there beforehand.
  fSession->SetCached(TSessionCache::DataClasses, nullptr);
  TRef<IDataClasses> classes = fSession->GetDataClasses();
  ASSERT_NE(dynamic_cast<TDataClasses*>(classes.get()), nullptr);
  EXPECT_EQ(classes->Count(), 0);
  EXPECT_EQ(fReading->CountOf("RecordsRead"), 1);
  EXPECT_EQ(fReading->CountOf("DataClassGetMetadata"), 1);
  EXPECT_EQ(fSession->GetDataClasses().get(), classes.get());
  // A system without "SYS$ICON" has no icons.
  EXPECT_FALSE(fSession->GetIcons());
  // The count is still the one from reading the class list. GetIcons finds no icon class in the
  // empty list and returns before it reads records, so it does not become 2.
  EXPECT_EQ(fReading->CountOf("RecordsRead"), 1);
}

TEST_F(ListsTest, ASlotHoldingAnotherKindIsRefusedNamingTheGetter) {
  // A slot accepts objects of unrelated classes, so the compiler cannot catch a mismatch. The
  // getter has to check the kind at run time, and this plants a settings object where a user list
  // belongs.
  fSession->SetCached(TSessionCache::Users, MakeRef<TSessionSettings>());
  const EClientError e = ClientErrorOf([&] { fSession->GetUsers(); });
  EXPECT_EQ(e.Method(), "GetUsers");
  EXPECT_EQ(e.Description(), "The session holds a list of another kind for GetUsers");
  EXPECT_TRUE(fReading->Calls.empty());
}

// ---------------------------------------------------------------------------------------------
// Factories

//! A record whose defaults name it, so that a factory's call of InitDefaultValues shows.
class TDefaultedRecord : public TDataRecord {
public:
  using TDataRecord::TDataRecord;
  // Records made from this one keep the derived type, so the override of InitDefaultValues applies
  // to them as well. They take over the session, the data class and the owning list.
  TRef<TRecord> CreateRecord() override { return MakeRef<TDefaultedRecord>(GetSession(), GetDataClass(), Records()); }
  // The inherited defaults run first and NAME is set after them, so that "fresh" is the value that
  // remains. The data class must have a NAME field for the index to be found.
  void InitDefaultValues() override {
    TDataRecord::InitDefaultValues();
    InternalSetValueByIndex(IndexOfField("NAME"), Variant(std::string("fresh")), false);
  }
};

TEST_F(ListsTest, NewGivesARecordOfTheClassWithTheTransactionAndItsDefaults) {
  // The second factory call below passes the name "ORDERS" instead of the class. It can be
  // resolved because the class is put into the session's class list here.
  fClasses->List.push_back(TRef<IDataClass>(fClass.get()));
  TRef<ITransaction> transaction = fSession->AcquireTransaction();
  // Both records are made before the loop body first runs, one by class and one by class name, and
  // both must pass the same checks.
  for (const TSmartPointer<TDefaultedRecord>& record :
       {fSession->New<TDefaultedRecord>(TRef<IDataClass>(fClass.get()), transaction),
        fSession->New<TDefaultedRecord>(std::string("ORDERS"), transaction)}) {
    ASSERT_TRUE(record.Assigned());
    EXPECT_EQ(record->GetDataClass().get(), static_cast<IDataClass*>(fClass.get()));
    EXPECT_EQ(record->GetTransaction().get(), transaction.get());
    // The transaction was handed in by the caller, so the record uses it without owning it.
    EXPECT_FALSE(record->IsTransactionOwner());
    EXPECT_EQ(V2Str(record->GetValueByName("NAME")), "fresh");
    EXPECT_TRUE(record->IsNew());
    EXPECT_EQ(record->Records(), nullptr);
  }

  TSmartPointer<TDataRecords> list = fSession->New<TDataRecords>(TRef<IDataClass>(fClass.get()), true, transaction);
  ASSERT_TRUE(list.Assigned());
  EXPECT_EQ(list->GetDataClass().get(), static_cast<IDataClass*>(fClass.get()));
  EXPECT_TRUE(list->SearchArchive());
  EXPECT_EQ(list->GetTransaction().get(), transaction.get());
}

TEST_F(ListsTest, NewPackageAndNewFileGiveFreshObjectsOfTheSession) {
  TRef<TPackage> package = fSession->NewPackage(), other = fSession->NewPackage();
  ASSERT_TRUE(package);
  EXPECT_NE(package.get(), other.get());
  EXPECT_EQ(package->Session(), fSession.get());
  EXPECT_EQ(package->GetMode(), pmNotSet);
  EXPECT_EQ(package->ClassCount() + package->AppCount(), 0);

  // The field definitions are put in the program's folder before the first NewFile call. copy_file
  // throws when the target exists already, so the test needs a folder without that file.
  std::filesystem::copy_file(DefinitionFile("files.fields"), ProgramFile("files.fields"));
  TRef<TDocumentFile> file = fSession->NewFile(), second = fSession->NewFile();
  ASSERT_TRUE(file);
  EXPECT_NE(file.get(), second.get());
  EXPECT_EQ(file->GetSession(), static_cast<TSessionBase*>(fSession.get()));
  EXPECT_EQ(file->GetOwner(), nullptr);
  EXPECT_EQ(file->GetParent(), nullptr);
  EXPECT_EQ(file->Records(), nullptr) << "in no list";
  EXPECT_EQ(file->Document(), nullptr);
}

TEST_F(ListsTest, FactoriesRefuseANilClass) {
  try {
    fSession->New<TDataRecord>(TRef<IDataClass>(), nullptr);
    ADD_FAILURE() << "no assertion";
  } catch (const EAssertionFailed& e) {
    // The text is searched for within the message, so anything else the assertion adds around it
    // does not matter.
    EXPECT_NE(std::string(e.what()).find("Cannot create TDataRecord with no Data Class specitied!"), std::string::npos);
  }
  // A class name the class list does not hold is a nil class.
  try {
    fSession->New<TDataRecord>(std::string("NOPE"), nullptr);
    ADD_FAILURE() << "no assertion";
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot create TDataRecord with no Data Class specitied!"), std::string::npos);
  }
  try {
    fSession->Get<TDataRecord>(TRef<IDataClass>(), false, kID1, nullptr);
    ADD_FAILURE() << "no assertion";
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot call GetDataRecord with no Data Class specitied!"), std::string::npos);
  }
  // The list factory reports a missing class differently from the record factories: it raises an
  // EClientError with method, code and severity, where they raise an assertion.
  const EClientError e = ClientErrorOf([&] { fSession->New<TDataRecords>(TRef<IDataClass>(), false, nullptr); });
  EXPECT_EQ(e.Class_(), "TSession");
  EXPECT_EQ(e.Method(), "CreateRecords");
  EXPECT_EQ(e.ErrorCode(), "-1");
  EXPECT_EQ(e.Severity(), esError);
  EXPECT_EQ(e.Description(), "Cannot create TDataRecords with unknown Data Class!");
  EXPECT_TRUE(fReading->Calls.empty());
}

TEST_F(ListsTest, GetReadsTheRecordOrGivesTheEmptyPointer) {
  TRef<IDataClass> orders(fClass.get());
  TRef<ITransaction> transaction = fSession->AcquireTransaction();
  fReading->DataResult = Rows({{kID1, "first"}}, "MAIN");
  TSmartPointer<TDataRecord> record = fSession->Get<TDataRecord>(orders, true, kID1, transaction);
  ASSERT_TRUE(record.Assigned());
  EXPECT_EQ(V2Str(record->GetValueByName("NAME")), "first");
  EXPECT_EQ(record->GetStatus(), usUnmodified);
  EXPECT_EQ(record->GetTransaction().get(), transaction.get());
  EXPECT_EQ(fReading->LastOf("RecordRead").Args,
            (std::vector<std::string>{A::Arg(transaction), A::Arg(orders), A::Arg(true), A::Arg(kID1)}));

  // No data set at all and a data set without rows are both answered with an unassigned pointer,
  // not with an error or an empty record.
  for (const TRef<IData>& none : {TRef<IData>(), Rows({}, "MAIN")}) {
    fReading->DataResult = none;
    EXPECT_FALSE(fSession->Get<TDataRecord>(orders, false, kID2, nullptr).Assigned());
  }
}

TEST_F(ListsTest, GetByStorageTakesTheClassTheRowNames) {
  fClasses->List.push_back(TRef<IDataClass>(fClass.get()));
  TRef<IStorage> storage = fClass->PrimaryStorage;
  // The extra CLS column carries the class name of the row. Get is given only a storage, so it
  // looks up "ORDERS" in the class list, which is why the class was added above.
  fReading->DataResult = Rows({{kID1, "by storage"}}, "MAIN", {"CLS"}, {Variant(std::string("ORDERS"))});
  TSmartPointer<TDataRecord> record = fSession->Get<TDataRecord>(storage, kID1, nullptr);
  ASSERT_TRUE(record.Assigned());
  EXPECT_EQ(record->GetDataClass().get(), static_cast<IDataClass*>(fClass.get()));
  EXPECT_EQ(V2Str(record->GetValueByName("NAME")), "by storage");
  EXPECT_EQ(fReading->LastOf("RecordRead").Args,
            (std::vector<std::string>{A::Arg(TRef<ITransaction>()), A::Arg(storage), A::Arg(kID1)}));
  fReading->DataResult = Rows({}, "MAIN", {"CLS"});
  EXPECT_FALSE(fSession->Get<TDataRecord>(storage, kID2, nullptr).Assigned());
}

TEST_F(ListsTest, FromArrayMakesOneListOfTheRecordsInOrder) {
  TRef<IDataClass> orders(fClass.get());
  std::vector<TRef<TDataRecord>> records;
  // New returns a smart pointer that ends with this statement. The TRef built from the raw pointer
  // takes its own reference before that, so the record stays alive in the vector.
  for (int i = 0; i < 3; ++i) records.emplace_back(fSession->New<TDataRecord>(orders, nullptr).get());
  TSmartPointer<TDataRecords> list = fSession->FromArray<TDataRecords, TDataRecord>(records);
  ASSERT_TRUE(list.Assigned());
  EXPECT_EQ(list->GetDataClass().get(), orders.get());
  ASSERT_EQ(list->Count(), 3);
  for (int32_t i = 0; i < 3; ++i) {
    // Addresses are compared, so the list must hold the very records passed in, in the order of
    // the vector, and not copies of them.
    EXPECT_EQ(list->Get<TDataRecord>(i), records[static_cast<size_t>(i)].get());
    EXPECT_EQ(records[static_cast<size_t>(i)]->Records(), static_cast<IRecordOwner*>(list.get()));
  }
  EXPECT_FALSE(list->SearchArchive());
  // An empty vector gives an unassigned pointer, not a list with no records. The extra parentheses
  // keep the macro from splitting its argument at the comma between the template arguments.
  EXPECT_FALSE((fSession->FromArray<TDataRecords, TDataRecord>({}).Assigned()));
}

}  // namespace
}  // namespace kestrova::test
