// Server.DataClass.test.cpp - the data-class registry: its start from the two definition files and
// the rows the services read, lookups by name and id, a class's storages, flags, log class and
// dependencies, the lazy definition and rights, Edit and Delete, and what the server side refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Security.h"
#include "FakeDataClass.h"
#include "FakeServerDeps.h"
#include "FakeksServer.h"
#include "NodeEnvironment.h"
#include "Server.DataClass.h"
#include "Server.Storage.h"

namespace kestrova {
namespace {

using Row = std::vector<Variant>;

// The fields are added first because values are set by column number. No step adds a row by
// itself: setting a value at a row number does, so an empty list gives the columns and no rows.
TRef<IData> Rows(const std::vector<std::string>& fields, const std::vector<Row>& rows) {
  TRef<TData> data = MakeRef<TData>();
  for (const std::string& f : fields) data->GetFields()->Add(f);
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t f = 0; f < rows[r].size(); ++f)
      data->SetValue(static_cast<int32_t>(r), static_cast<int32_t>(f), rows[r][f]);
  // The interface reference points at the same object and keeps it alive after the local reference
  // is gone.
  return TRef<IData>(data.get());
}

// The values stand in the column order that SetClasses names: ID, BASE, NAME, LABEL, FLAGS. The
// base is given by its name, not its identifier, and the label is derived, so "ORDERS" gets
// "ORDERS label".
Row ClassRow(const std::string& id, const std::string& base, const std::string& name, int32_t flags = 0) {
  return {Variant(id), Variant(base), Variant(name), Variant(name + " label"), Variant(flags)};
}

// A stored definition text of a class with these fields and, when given, a log class.
std::string DefinitionText(const std::string& name, const std::vector<std::string>& fields,
                           const std::string& logClass = {}) {
  // The text is made by the class definition itself, so it has the form the registry reads back.
  // An empty log class means that the class names none.
  TClassDefinition definition;
  definition.SetName(name);
  for (const std::string& f : fields) definition.GetFields()->Add()->SetName(f);
  definition.SetLogClass(logClass);
  return definition.ToString();
}

// The list's order is kept, so comparing the names also checks the order of the storages.
std::vector<std::string> Names(const TRef<IStorages>& storages) {
  std::vector<std::string> names;
  for (const TRef<IStorage>& s : storages->ToArray()) names.push_back(s->GetName());
  return names;
}

std::vector<std::string> FieldNames(TClassFields* fields) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < fields->Count(); ++i) names.push_back(fields->Get(i)->GetName());
  return names;
}

// A node of fakes around a real registry: the system storage and storages A, B (working) and C
// (archive), a root session whose services answer the rows a test sets.
class DataClassRegistry : public ::testing::Test {
protected:
  void SetUp() override {
    // Init reads "$data.def" and "$class.def" from the program folder, so they have to be in place
    // before a test calls it.
    fEnv.InstallDefinitionFiles();
    fSystem = fStorages->AddSystemStorage();
    for (const auto& [id, name, type] : std::vector<std::tuple<std::string, std::string, TStorageType>>{
             {"A0000000000000000000000000000000", "A", 'W'},
             {"B0000000000000000000000000000000", "B", 'W'},
             {"C0000000000000000000000000000000", "C", 'A'}})
      fStorages->Append(TRef<IStorage>(MakeRef<TFakeStorage>(id, name, type).get()));
    // The registry is given nothing but the server. It gets to the services by way of the server's
    // session and that session's service creator, so these links have to stand before Init.
    fCreator->DataClasses = TRef<IDataClassService>(fClassService.get());
    fCreator->Storages = TRef<IStorageService>(fStorageService.get());
    fRoot->ServiceCreator = TRef<IServiceCreator>(fCreator.get());
    fServer->Session = TRef<IServerSession>(fRoot.get());
    fServer->Storages = TRef<IServerStorages>(fStorages.get());
    fServer->SystemStorage = fSystem;
    fServer->DataClasses = TRef<IServerDataClasses>(fRegistry.get());
    // A test that sets no attachments still needs a result with the right columns, so that Init
    // reads zero rows from it.
    fStorageService->Attachments = Rows({"CLS", "TYP", "ID"}, {});
  }
  // Server and registry point at each other. With this reference cleared, the registry, as the
  // last member, is destroyed first, while the server it was made with still exists.
  void TearDown() override { fServer->DataClasses = nullptr; }

  void SetClasses(const std::vector<Row>& rows) {
    fClassService->Classes = Rows({"ID", "BASE", "NAME", "LABEL", "FLAGS"}, rows);
  }
  // TYP is "W" for a working storage and "A" for an archive one. CLS and ID are the identifiers of
  // the class and the storage.
  void SetAttachments(const std::vector<Row>& rows) { fStorageService->Attachments = Rows({"CLS", "TYP", "ID"}, rows); }
  TRef<IDataClass> Class(const std::string& name) {
    TRef<IDataClass> found = fRegistry->GetByName(name);
    EXPECT_TRUE(found) << name;
    return found;
  }

  // Declared first, so the environment is there before the other members are made and goes after
  // them.
  TNodeEnvironment fEnv;
  TRef<TFakeksServer> fServer = MakeRef<TFakeksServer>();
  TRef<TFakeServerStorages> fStorages = MakeRef<TFakeServerStorages>();
  TRef<IStorage> fSystem;
  TRef<TFakeDataClassService> fClassService = MakeRef<TFakeDataClassService>();
  TRef<TFakeStorageService> fStorageService = MakeRef<TFakeStorageService>();
  TRef<TFakeServiceCreator> fCreator = MakeRef<TFakeServiceCreator>();
  TRef<TFakeServerSession> fRoot = MakeRef<TFakeServerSession>(0, std::make_shared<TFakeDatabase>());
  TRef<TDataClasses> fRegistry = MakeRef<TDataClasses>(fServer.get());
};

TEST_F(DataClassRegistry, InitReadsTheClassesThroughTheBootstrapClassesAndThenDropsThem) {
  bool sawBootstrap = false;
  // The callback runs inside Init, while the class rows are being read. That is the one moment at
  // which the two bootstrap classes can be seen, and the flag proves that the checks in it ran.
  fClassService->OnDataClassesRead = [&] {
    sawBootstrap = true;
    ASSERT_EQ(fRegistry->Count(), 2);
    TRef<IDataClass> data = fRegistry->GetByID(kDataClassSysDataID), cls = fRegistry->GetByID(kDataClassSysClassID);
    ASSERT_TRUE(data && cls);
    EXPECT_EQ(data->GetName(), "SYS$DATA");
    EXPECT_EQ(data->GetFlags(), 8192);
    // 534528 is 524288 + 8192 + 2048, which are the bits 19, 13 and 11: logging of changes, custom
    // class and record integrity in the flag test below. SYS$DATA has bit 13 alone.
    EXPECT_EQ(cls->GetFlags(), 534528);
    EXPECT_EQ(cls->GetBaseClass().get(), data.get());
    // The definitions come from the two files, with the select statements the node reads with.
    EXPECT_EQ(FieldNames(data->GetFields()), (std::vector<std::string>{"ID", "CDATE", "CUSER", "MDATE", "MUSER"}));
    // A class lists its own fields here. ID and the dates belong to the base class and are not
    // repeated.
    EXPECT_EQ(FieldNames(cls->GetFields()), (std::vector<std::string>{"BASE", "NAME", "LABEL", "FLAGS"}));
    EXPECT_EQ(data->GetDefinition()->GetSQL()->GetSelect(), "select * from SYS$DATA as DATA");
    EXPECT_EQ(cls->GetDefinition()->GetSQL()->GetSelect(),
              "select * from SYS$DATA DATA inner join SYS$CLASS CLASS on (CLASS.ID = DATA.ID) left outer join "
              "SYS$ACL ACL on (ACL.ID = CLASS.ID)");
    EXPECT_EQ(Names(data->GetWorkingStorages()), std::vector<std::string>{"SYSTEM"});
    EXPECT_EQ(Names(cls->GetWorkingStorages()), std::vector<std::string>{"SYSTEM"});
    // No definition is read through the node while the bootstrap classes stand.
    EXPECT_EQ(fRoot->MetadataReads.load(), 0);
  };
  // The derived class comes before its base: the base is found once every row is in.
  SetClasses({ClassRow("00000000000000000000000000000300", "ORDERS", "ORDER_LINES"),
              ClassRow("00000000000000000000000000000301", "", "ORDERS"),
              ClassRow(kDataClassSysClassID, "", "SYS$CLASS", 534528)});
  // The first three rows give ORDERS a working storage, an archive one and one that no registered
  // storage has. The class rows carry no storages, so these links come from the second service.
  SetAttachments(
      {{Variant("00000000000000000000000000000301"), Variant("W"), Variant("A0000000000000000000000000000000")},
       {Variant("00000000000000000000000000000301"), Variant("A"), Variant("C0000000000000000000000000000000")},
       {Variant("00000000000000000000000000000301"), Variant("W"), Variant("90000000000000000000000000000000")},
       {Variant("00000000000000000000000000000300"), Variant("W"), Variant("B0000000000000000000000000000000")}});
  const TLogLevels levels = TLog::LogLevel();
  // The level applies to the whole process, so the old one is saved before and put back right
  // after Init.
  TLog::SetLogLevel({llError, llOperation, llInfo});
  TLogTail log;
  fRegistry->Init();
  TLog::SetLogLevel(levels);
  EXPECT_TRUE(sawBootstrap);
  EXPECT_NE(log.Text().find("Loading data classes..."), std::string::npos) << log.Text();
  // One read of the classes and one of the attachments serve all classes together. Reading the
  // storages class by class would show up in these counts.
  EXPECT_EQ(fClassService->Calls(), std::vector<std::string>{"DataClassesRead all transaction"});
  EXPECT_EQ(fStorageService->Reads, 1);

  ASSERT_EQ(fRegistry->Count(), 3);
  // A class's index is its position in the list, and callers may use it with Get.
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(fRegistry->Get(i)->GetIndex(), i);
  // SYS$DATA was there as a bootstrap class alone. No row names it, so it is gone once the rows
  // have taken over.
  EXPECT_FALSE(fRegistry->GetByID(kDataClassSysDataID));
  TRef<IDataClass> lines = Class("ORDER_LINES"), orders = Class("ORDERS"), cls = Class("SYS$CLASS");
  EXPECT_EQ(lines->GetBaseClass().get(), orders.get());
  // The root is found by following the bases to the end: ORDER_LINES leads to ORDERS, which has no
  // base.
  EXPECT_EQ(lines->GetRootClass().get(), orders.get());
  EXPECT_EQ(orders->GetLabel(), "ORDERS label");
  // An attachment to a storage that is not registered is skipped.
  EXPECT_EQ(Names(orders->GetWorkingStorages()), std::vector<std::string>{"A"});
  EXPECT_EQ(Names(orders->GetArchiveStorages()), std::vector<std::string>{"C"});
  EXPECT_EQ(Names(lines->GetWorkingStorages()), std::vector<std::string>{"B"});
  // SYS$CLASS always keeps the system storage.
  EXPECT_EQ(Names(cls->GetWorkingStorages()), std::vector<std::string>{"SYSTEM"});
  // The class read from a row has no definition until it is asked for.
  EXPECT_FALSE(static_cast<TDataClass*>(cls.get())->DefinitionLoaded());
}

TEST_F(DataClassRegistry, SysClassIsNotGivenTheSystemStorageTwice) {
  SetClasses({ClassRow(kDataClassSysClassID, "", "SYS$CLASS")});
  // SYS$CLASS gets the system storage without any row, and here a row attaches it as well. The two
  // have to end up as one entry.
  SetAttachments({{Variant(kDataClassSysClassID), Variant("W"), Variant(kSystemStorageID)}});
  fRegistry->Init();
  EXPECT_EQ(Names(Class("SYS$CLASS")->GetWorkingStorages()), std::vector<std::string>{"SYSTEM"});
}

TEST_F(DataClassRegistry, AMissingDefinitionFileFailsInitNamingTheFile) {
  for (const char* file : {"$data.def", "$class.def"}) {
    SCOPED_TRACE(file);
    // Puts back the file that the round before removed, so that one file is missing at a time.
    fEnv.InstallDefinitionFiles();
    std::filesystem::remove(fEnv.ProgramDir() + file);
    TRef<TDataClasses> registry = MakeRef<TDataClasses>(fServer.get());
    try {
      registry->Init();
      ADD_FAILURE() << "Init succeeded";
    } catch (const Exception& e) {
      // The message has to hold the full path, so that whoever starts the node sees which file to
      // put where.
      EXPECT_NE(std::string(e.what()).find(fEnv.ProgramDir() + file), std::string::npos) << e.what();
    }
    // The files are read before the services are asked, so a failed Init has not touched the class
    // rows.
    EXPECT_TRUE(fClassService->Calls().empty());
  }
}

TEST_F(DataClassRegistry, AMissingDefinitionFileFailsTheStartOfTheNode) {
  std::filesystem::remove(fEnv.ProgramDir() + "$data.def");
  fEnv.WriteFile(fEnv.ConfigDir(), "node1.ksc", "[Server]\nName=alpha\n");
  TFakeNode node;
  TKSServerDeps parts = node.Deps();
  // The other parts of the node stay fakes. The real registry is put in, so the error comes from
  // its Init during the start.
  parts.CreateDataClasses = [](IksServer& server) -> TRef<IServerDataClasses> {
    return TRef<IServerDataClasses>(MakeRef<TDataClasses>(&server).get());
  };
  TKSServer server("node1", parts);
  try {
    server.Start();
    ADD_FAILURE() << "the node started";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("$data.def"), std::string::npos) << e.what();
  }
  // An error from the registry ends the start and reaches the caller, and the node does not count
  // as started.
  EXPECT_FALSE(server.IsStarted());
}

TEST_F(DataClassRegistry, NamesAreFoundInAnyCaseIdentifiersOnlyExactly) {
  SetClasses(
      {ClassRow(kDataClassSysClassID, "", "SYS$CLASS"), ClassRow("0000000000000000000000000000ABCD", "", "Orders")});
  fRegistry->Init();
  EXPECT_EQ(fRegistry->GetByName("sys$class")->GetID(), kDataClassSysClassID);
  // The search ignores case, but the class keeps the spelling of its row.
  EXPECT_EQ(fRegistry->GetByName("ORDERS")->GetName(), "Orders");
  EXPECT_TRUE(fRegistry->GetByID("0000000000000000000000000000ABCD"));
  // An identifier with small hexadecimal digits is a different one here. Callers have to pass it
  // just as it is stored.
  EXPECT_FALSE(fRegistry->GetByID("0000000000000000000000000000abcd"));
  EXPECT_FALSE(fRegistry->GetByName("nothing"));
}

// A definition whose first read waits until it is let go, so that Add holds the registry
// meanwhile (no memory stream: a reader may take a memory stream's bytes without a read).
class THeldDefinition : public TStream {
public:
  explicit THeldDefinition(std::string bytes) : fBytes(std::move(bytes)) {}
  int64_t Read(void* buffer, int64_t count) override {
    // The first read reports that it has begun and then waits. The flag is needed because a
    // promise can be set once and its future taken once: a second pass would raise an error.
    if (!fOnce) {
      fOnce = true;
      fReading.set_value();
      fGo.get_future().wait();
    }
    return fBytes.Read(buffer, count);
  }
  int64_t Write(const void* buffer, int64_t count) override { return fBytes.Write(buffer, count); }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return fBytes.Seek(offset, origin); }
  int64_t GetSize() override { return fBytes.GetSize(); }
  // The two signals run in opposite directions: fReading tells the test that Add has come to the
  // stream, and fGo lets Add read on.
  std::promise<void> fReading, fGo;

private:
  TMemoryStream fBytes;
  bool fOnce = false;
};

TEST_F(DataClassRegistry, TryGetByNameRefusesAtOnceWhileTheRegistryIsChangedAndFindsAsGetByNameOtherwise) {
  SetClasses(
      {ClassRow(kDataClassSysClassID, "", "SYS$CLASS"), ClassRow("0000000000000000000000000000ABCD", "", "Orders")});
  fRegistry->Init();
  TRef<IDataClass> found;
  // The result tells whether the registry could be asked, and the reference tells whether the name
  // exists. An unknown name therefore gives true with an empty reference, and false means that
  // nothing is known about the name.
  ASSERT_TRUE(fRegistry->TryGetByName("orders", found));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->GetName(), "Orders");
  ASSERT_TRUE(fRegistry->TryGetByName("nothing", found));
  EXPECT_FALSE(found);

  // Something found before, to see a refusal empty it.
  ASSERT_TRUE(fRegistry->TryGetByName("orders", found));
  TClassDefinition stored;
  stored.SetName("HELD");
  THeldDefinition definition(stored.ToString());
  // Add has to run in a thread of its own, as it stays inside the stream's first read until the
  // test lets it go.
  std::thread adding([&] { fRegistry->Add("0000000000000000000000000000BEEF", "", "Held", "", 0, &definition); });
  // Without this wait the lookup could come before Add has taken hold of the registry, and it
  // would then succeed.
  definition.fReading.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  // Add cannot finish before fGo is set further down, so a lookup that waited for it would never
  // come back. The time limit also catches one that waits for a while and then gives up.
  EXPECT_FALSE(fRegistry->TryGetByName("orders", found));
  EXPECT_FALSE(found);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // This has to come before the join, which would otherwise wait for a thread that is itself
  // waiting.
  definition.fGo.set_value();
  adding.join();
  ASSERT_TRUE(fRegistry->TryGetByName("held", found));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->GetID(), "0000000000000000000000000000BEEF");
}

TEST_F(DataClassRegistry, AClassFindsItsStoragesWorkingBeforeArchive) {
  SetClasses({ClassRow("00000000000000000000000000000301", "", "ORDERS"),
              ClassRow("00000000000000000000000000000302", "", "BARE")});
  // The archive storage is attached first on purpose. The primary storage is still A, the first
  // working one, so it does not depend on the order of the rows alone.
  SetAttachments(
      {{Variant("00000000000000000000000000000301"), Variant("A"), Variant("C0000000000000000000000000000000")},
       {Variant("00000000000000000000000000000301"), Variant("W"), Variant("A0000000000000000000000000000000")},
       {Variant("00000000000000000000000000000301"), Variant("W"), Variant("B0000000000000000000000000000000")}});
  fRegistry->Init();
  TRef<IDataClass> orders = Class("ORDERS");
  EXPECT_EQ(orders->GetStorageByName("C")->GetName(), "C");
  EXPECT_EQ(orders->GetStorageByName("B")->GetName(), "B");
  EXPECT_FALSE(orders->GetStorageByName("X"));
  // Storage names are compared with their letter case, unlike the names of classes in the
  // registry.
  EXPECT_FALSE(orders->GetStorageByName("a"));
  EXPECT_EQ(orders->GetPrimaryStorage()->GetName(), "A");
  // The result follows the order of the names asked for, here the archive storage before the
  // working one, and a name without a storage is left out without an error.
  EXPECT_EQ(Names(orders->GetStoragesByNames({"C", "X", "A"})), (std::vector<std::string>{"C", "A"}));
  EXPECT_EQ(Names(orders->GetWorkingStorages()->GetByType('W')), (std::vector<std::string>{"A", "B"}));
  // A class without storages has an empty primary storage, so callers have to test it before use.
  EXPECT_FALSE(Class("BARE")->GetPrimaryStorage());
}

TEST_F(DataClassRegistry, ArchiveStoragesComeLatestPeriodFirst) {
  TRef<TFakeStorage> old = MakeRef<TFakeStorage>("D0000000000000000000000000000000", "Y2019", 'A');
  TRef<TFakeStorage> recent = MakeRef<TFakeStorage>("E0000000000000000000000000000000", "Y2021", 'A');
  old->ArchivalPeriodStart = EncodeDate(2019, 1, 1);
  recent->ArchivalPeriodStart = EncodeDate(2021, 1, 1);
  fStorages->Append(TRef<IStorage>(old.get()));
  fStorages->Append(TRef<IStorage>(recent.get()));
  SetClasses({ClassRow("00000000000000000000000000000301", "", "ORDERS")});
  // The older storage is attached first, so Y2021 can come before Y2019 only by the start of its
  // archival period.
  SetAttachments({{Variant("00000000000000000000000000000301"), Variant("A"), Variant(old->ID)},
                  {Variant("00000000000000000000000000000301"), Variant("A"), Variant(recent->ID)}});
  fRegistry->Init();
  EXPECT_EQ(Names(Class("ORDERS")->GetArchiveStorages()), (std::vector<std::string>{"Y2021", "Y2019"}));
}

TEST_F(DataClassRegistry, EachFlagTestReadsItsOwnBit) {
  const struct {
    int Bit;
    std::vector<std::function<bool(IDataClass&)>> Tests;
  } cases[] = {
      {9, {[](IDataClass& c) { return c.HasFiles(); }, [](IDataClass& c) { return c.IsDocumentClass(); }}},
      {10, {[](IDataClass& c) { return c.HasSecurity(); }}},
      {11, {[](IDataClass& c) { return c.HasRecordIntegrity(); }}},
      {12, {[](IDataClass& c) { return c.IsMonitoredUserAccess(); }}},
      {13, {[](IDataClass& c) { return c.IsCustomClass(); }}},
      {14, {[](IDataClass& c) { return c.IsMemoryClass(); }}},
      {15, {[](IDataClass& c) { return c.HasDetails(); }}},
      {16, {[](IDataClass& c) { return c.IsFilesCompressed(); }}},
      {17, {[](IDataClass& c) { return c.IsFilesEncrypted(); }}},
      {18, {[](IDataClass& c) { return c.HasFileIntegrity(); }}},
      {19, {[](IDataClass& c) { return c.IsLoggingChanges(); }}},
      {21, {[](IDataClass& c) { return c.DontCheckSQL(); }}},
  };
  // The 12 rows hold 13 tests, as bit 9 has two. The sum notices when a test is dropped from the
  // table by mistake.
  size_t tests = 0;
  for (const auto& c : cases) tests += c.Tests.size();
  EXPECT_EQ(tests, 13u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Bit);
    TRef<IDataClass> on = fRegistry->Add("1", "", "ON", "", 1 << c.Bit, nullptr);
    // The first class has the one bit set and the second has all bits but that one. Together they
    // show that a test reads its own bit and is not moved by another.
    TRef<IDataClass> others = fRegistry->Add("2", "", "OTHERS", "", ~(1 << c.Bit), nullptr);
    for (const auto& test : c.Tests) {
      EXPECT_TRUE(test(*on));
      EXPECT_FALSE(test(*others));
    }
    // The next round uses the same identifiers again, so both classes have to go first.
    fRegistry->Delete("1");
    fRegistry->Delete("2");
  }
  // 0x200 is 1 << 9, the bit that files and documents share.
  TRef<IDataClass> document = fRegistry->Add("3", "", "DOC", "", 0x200, nullptr);
  EXPECT_TRUE(document->HasFiles());
  EXPECT_TRUE(document->IsDocumentClass());
  EXPECT_FALSE(document->HasSecurity());
}

TEST_F(DataClassRegistry, SystemClassesAreThoseOfTheTwoPrefixesInUpperCase) {
  // The prefix includes the "$", so "SYS" alone is no system class. Unlike a lookup by name, this
  // test looks at the letter case.
  const struct {
    const char* Name;
    bool System;
  } cases[] = {{"SYS$APP", true},     {"LOG$DEFAULT", true}, {"sys$app", false},
               {"Log$Orders", false}, {"ORDERS", false},     {"SYS", false}};
  for (const auto& c : cases)
    EXPECT_EQ(fRegistry->Add(c.Name, "", c.Name, "", 0, nullptr)->IsSystemClass(), c.System) << c.Name;
}

TEST_F(DataClassRegistry, TheLogClassIsTheNamedOneElseTheDefault) {
  // The fake session gives out definitions by class identifier. They are read on demand, so adding
  // the classes below does not parse them.
  fRoot->Definitions = {{"10", DefinitionText("PLAIN", {"A"})},
                        {"11", DefinitionText("NAMED", {"A"}, "LOG$ORDERS")},
                        {"12", DefinitionText("MISSING", {"A"}, "LOG$NOWHERE")}};
  TRef<IDataClass> plain = fRegistry->Add("10", "", "PLAIN", "", TDataClass::kLoggingChanges, nullptr);
  TRef<IDataClass> named = fRegistry->Add("11", "", "NAMED", "", TDataClass::kLoggingChanges, nullptr);
  TRef<IDataClass> missing = fRegistry->Add("12", "", "MISSING", "", TDataClass::kLoggingChanges, nullptr);
  // Nothing to resolve yet: asked again once the default exists.
  EXPECT_FALSE(plain->GetLogClass());
  TRef<IDataClass> defaultLog = fRegistry->Add("20", "", "LOG$DEFAULT", "", 0, nullptr);
  TRef<IDataClass> ordersLog = fRegistry->Add("21", "", "LOG$ORDERS", "", 0, nullptr);
  EXPECT_EQ(plain->GetLogClass().get(), defaultLog.get());
  EXPECT_EQ(named->GetLogClass().get(), ordersLog.get());
  // LOG$NOWHERE is not registered, so a log class that cannot be found falls back to the default
  // like one that is not named.
  EXPECT_EQ(missing->GetLogClass().get(), defaultLog.get());
  // Resolved once: the link stays while the class is registered.
  const int32_t reads = fRoot->MetadataReads.load();
  // The second call returns the stored link, and the unchanged count shows that it reads no
  // definition for that.
  EXPECT_EQ(plain->GetLogClass().get(), defaultLog.get());
  EXPECT_EQ(fRoot->MetadataReads.load(), reads);
  // Removing the log class drops the link to it.
  fRegistry->Delete("20");
  // With LOG$DEFAULT gone there is nothing left to fall back to, so the result is empty and does
  // not point at the removed class.
  EXPECT_FALSE(plain->GetLogClass());
}

TEST_F(DataClassRegistry, DeleteRemovesAndNumbersTheOthersFromZero) {
  for (const char* name : {"A", "B", "C", "D"}) fRegistry->Add(std::string("id") + name, "", name, "", 0, nullptr);
  TRef<IDataClass> d = Class("D");
  EXPECT_EQ(d->GetIndex(), 3);
  fRegistry->Delete("idA");
  ASSERT_EQ(fRegistry->Count(), 3);
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(fRegistry->Get(i)->GetIndex(), i);
    // With A removed, the rest move up by one: index 0 is B, 1 is C and 2 is D. An index kept from
    // before a deletion may therefore name another class.
    EXPECT_EQ(fRegistry->Get(i)->GetName(), std::string(1, static_cast<char>('B' + i)));
  }
  // Deleting an identifier that is not registered changes nothing and raises nothing.
  fRegistry->Delete("nothing");
  EXPECT_EQ(fRegistry->Count(), 3);
  // A class removed loses its link to a base that is removed too.
  TRef<IDataClass> derived = fRegistry->Add("idE", "B", "E", "", 0, nullptr);
  EXPECT_EQ(derived->GetBaseClass()->GetName(), "B");
  fRegistry->Delete("idB");
  EXPECT_FALSE(derived->GetBaseClass());
  // The link to the base object is gone, but the class still knows its base by name. A base name
  // is therefore no proof that the base is registered.
  EXPECT_EQ(derived->GetBaseClassName(), "B");
}

TEST_F(DataClassRegistry, EditOfAClassNeverLoadedLeavesTheStreamUnreadAndTheDatabaseGivesTheDefinition) {
  fRoot->Definitions = {{"30", DefinitionText("ORDERS", {"NUMBER", "TOTAL"})}};
  TRef<IDataClass> orders = fRegistry->Add("30", "", "ORDERS", "Orders", 0, nullptr);
  TRef<IDataClass> base = fRegistry->Add("31", "", "BASE", "", 0, nullptr);
  // The stream has a field that the stored definition lacks, so the field names tell which of the
  // two was read.
  TStringStream stream(DefinitionText("ORDERS", {"FROM_STREAM"}));
  TRef<IDataClass> edited = fRegistry->Edit("30", "BASE", "ORDERS2", "Orders 2", 0x200, &stream);
  // Edit changes the registered object in place, so references taken before stay valid and see the
  // new values.
  EXPECT_EQ(edited.get(), orders.get());
  EXPECT_EQ(orders->GetName(), "ORDERS2");
  EXPECT_EQ(orders->GetLabel(), "Orders 2");
  EXPECT_EQ(orders->GetBaseClass().get(), base.get());
  EXPECT_TRUE(orders->IsDocumentClass());
  // A class that was not loaded has no definition to replace. Edit sets the plain values and
  // leaves the loading to the first use, which then reads the database.
  EXPECT_FALSE(static_cast<TDataClass*>(orders.get())->DefinitionLoaded());
  EXPECT_EQ(fRoot->MetadataReads.load(), 0);
  // The first use of the fields reads the stored definition: NUMBER and TOTAL, with nothing from
  // the stream. That is the one read counted next.
  EXPECT_EQ(FieldNames(orders->GetFields()), (std::vector<std::string>{"NUMBER", "TOTAL"}));
  EXPECT_EQ(fRoot->MetadataReads.load(), 1);

  // A class whose definition was loaded reads the stream, and its normalized fields anew.
  EXPECT_NE(orders->GetNormalizedFields()->ByName("NUMBER"), nullptr);
  const int32_t reads = fRoot->MetadataReads.load();  // the base class's read as well
  // The first Edit did not read the stream, so it still stands at its start and can be passed
  // again.
  fRegistry->Edit("30", "", "ORDERS2", "Orders 2", 0, &stream);
  EXPECT_EQ(FieldNames(orders->GetFields()), std::vector<std::string>{"FROM_STREAM"});
  EXPECT_NE(orders->GetNormalizedFields()->ByName("FROM_STREAM"), nullptr);
  EXPECT_EQ(orders->GetNormalizedFields()->ByName("NUMBER"), nullptr);
  // No further read is counted, so the new fields came from the stream and not from the database.
  EXPECT_EQ(fRoot->MetadataReads.load(), reads);

  // An unknown identifier gives an empty reference, and Edit does not add a class for it.
  EXPECT_FALSE(fRegistry->Edit("39", "", "NONE", "", 0, nullptr));
  EXPECT_EQ(fRegistry->Count(), 2);
}

TEST_F(DataClassRegistry, TheDefinitionIsReadOnceAndItsLookupsPointAtTheRegisteredClasses) {
  TRef<IDataClass> customers = fRegistry->Add("40", "", "CUSTOMERS", "", 0, nullptr);
  TClassDefinition stored;
  stored.SetName("ORDERS");
  TFakeDataClass::AddLookup(*stored.GetFields(), "CUSTOMER", customers);
  TClassField* nowhere = TFakeDataClass::AddLookup(*stored.GetFields(), "SUPPLIER", customers);
  // The lookup is made with CUSTOMERS and then renamed to a class that nobody registers, to show
  // what a name without a class leads to.
  nowhere->GetLookUp()->SetDataClass("SUPPLIERS");
  // The stored text carries the lookup's class by name, so the object pointers checked below have
  // to be set when the registry loads the definition.
  fRoot->Definitions = {{"41", stored.ToString()}};
  TRef<IDataClass> orders = fRegistry->Add("41", "", "ORDERS", "", 0, nullptr);
  TClassDefinition* definition = orders->GetDefinition();
  // The same pointer comes back because the class keeps its definition, and the count stays at one
  // read.
  EXPECT_EQ(orders->GetDefinition(), definition);
  EXPECT_EQ(fRoot->MetadataReads.load(), 1);
  EXPECT_EQ(definition->GetFields()->ByName("CUSTOMER")->GetLookUp()->GetDataClassObject(), customers.get());
  // A lookup to an unknown class does not fail the load. Its object stays null, so callers have to
  // check it.
  EXPECT_EQ(definition->GetFields()->ByName("SUPPLIER")->GetLookUp()->GetDataClassObject(), nullptr);

  // A class with nothing stored keeps an empty definition; a failed read is tried again.
  TRef<IDataClass> empty = fRegistry->Add("42", "", "EMPTY", "", 0, nullptr);
  EXPECT_EQ(empty->GetFields()->Count(), 0);
  fRoot->FailMetadata = true;
  // Add does not read the definition, so it succeeds although the database fails. The error comes
  // with the first use.
  TRef<IDataClass> failing = fRegistry->Add("43", "", "FAILING", "", 0, nullptr);
  EXPECT_THROW(failing->GetDefinition(), Exception);
  fRoot->FailMetadata = false;
  fRoot->Definitions["43"] = DefinitionText("FAILING", {"X"});
  // The failed read left nothing behind, neither an empty definition nor a mark, so the next call
  // reads again and gets the fields.
  EXPECT_EQ(FieldNames(failing->GetFields()), std::vector<std::string>{"X"});
}

TEST_F(DataClassRegistry, AvailableRightsAreTheDefinitionsOrTheDefaultsMadeOnce) {
  TClassDefinition stored;
  stored.SetName("OWN");
  stored.GetRights()->Add("Approve", "ap");
  fRoot->Definitions = {{"51", stored.ToString()}};
  TRef<IDataClass> own = fRegistry->Add("51", "", "OWN", "Own", 0, nullptr);
  // The count of 1 shows that the defaults are not added to rights that the definition brings
  // itself.
  ASSERT_EQ(own->AvailableRights()->Count(), 1);
  EXPECT_EQ(own->AvailableRights()->GetByRight("ap")->Label(), "Approve");

  TRef<IDataClass> plain = fRegistry->Add("52", "", "PLAIN", "Plain", 0, nullptr);
  TRightInfos* rights = plain->AvailableRights();
  // The same pointer comes back, so the defaults are made once and kept by the class.
  EXPECT_EQ(plain->AvailableRights(), rights);
  ASSERT_NE(rights->GetByRight("c"), nullptr);
  // The label is put together from the action and the class's label: "Create" and "Plain".
  EXPECT_EQ(rights->GetByRight("c")->Label(), "Create Plain");
  // Edit drops them: the next call makes them for the new label.
  fRegistry->Edit("52", "", "PLAIN", "Renamed", 0, nullptr);
  // The list is asked for anew here, as the pointer taken before the Edit must not be used after
  // it.
  EXPECT_EQ(plain->AvailableRights()->GetByRight("c")->Label(), "Create Renamed");
}

TEST_F(DataClassRegistry, DependenciesAreReadOnceThroughTheRootSessionsService) {
  // The rows are read by these column names. The numbers used below for REF_TYPE are 0 for a
  // lookup, 1 for master and detail and 2 for the base class.
  const std::vector<std::string> fields = {"REF_CLASS_NAME", "FIELD_NAME", "REF_FIELD_NAME", "REF_TYPE"};
  fClassService->IDependOnClasses =
      Rows(fields, {{Variant("CUSTOMERS"), Variant("CUSTOMER"), Variant("ID"), Variant(0)},
                    {Variant("BASE"), Variant(""), Variant("ID"), Variant(2)}});
  fClassService->ClassesDependOnMe = Rows(fields, {{Variant("LINES"), Variant("ID"), Variant("ORDER"), Variant(1)}});
  TRef<IDataClass> orders = fRegistry->Add("60", "", "ORDERS", "", 0, nullptr);
  TRef<IDataClassDependencies> mine = orders->GetIDependOnClasses();
  ASSERT_EQ(mine->Count(), 2);
  // A dependency's name is the referenced class and field joined by a hyphen. The source field,
  // here CUSTOMER, is not part of it.
  EXPECT_EQ(mine->Get(0)->GetName(), "CUSTOMERS-ID");
  EXPECT_EQ(mine->Get(0)->GetSrcDataClass(), "ORDERS");
  EXPECT_EQ(mine->Get(0)->GetSrcField(), "CUSTOMER");
  EXPECT_EQ(mine->Get(0)->GetType(), TDataClassTypes::DependencyType::LookupDependency);
  EXPECT_EQ(mine->Get(1)->GetType(), TDataClassTypes::DependencyType::BaseClassDependency);
  EXPECT_EQ(mine->Get(0)->GetLabel(), "");
  EXPECT_EQ(mine->Get(0)->GetPosition(), 0);
  EXPECT_EQ(mine->GetByName("customers-id").get(), mine->Get(0).get());
  // The second call returns the same list, so the service is not asked again.
  EXPECT_EQ(orders->GetIDependOnClasses().get(), mine.get());
  TRef<IDataClassDependencies> theirs = orders->GetClassesDependOnMe();
  ASSERT_EQ(theirs->Count(), 1);
  EXPECT_EQ(theirs->Get(0)->GetType(), TDataClassTypes::DependencyType::MasterDetailDependency);
  // The result is not needed. The call is made so that a second read would show up in the list of
  // calls.
  orders->GetClassesDependOnMe();
  EXPECT_EQ(fClassService->Calls(),
            (std::vector<std::string>{"DataClassDependencysRead ORDERS IDependOnClasses transaction",
                                      "DataClassDependencysRead ORDERS ClassesDependOnMe transaction"}));
  EXPECT_THROW(mine->Get(0)->GetRefDataClassObject(), Exception);

  // A type that is none is refused, and the next call reads again.
  fClassService->IDependOnClasses = Rows(fields, {{Variant("X"), Variant("F"), Variant("ID"), Variant(9)}});
  TRef<IDataClass> bad = fRegistry->Add("61", "", "BAD", "", 0, nullptr);
  // One bad row fails the whole list, so no half-filled one is kept.
  EXPECT_THROW(bad->GetIDependOnClasses(), EServerError);
  EXPECT_THROW(bad->GetIDependOnClasses(), EServerError);
  // Two reads for ORDERS and two failed ones for BAD make four, so a failure is not remembered.
  EXPECT_EQ(fClassService->Calls().size(), 4u);
}

TEST(DataClassDependencies, DeletionByNameAndByTheReferencedClassIgnoresCase) {
  TRef<TDataClassDependencies> list = MakeRef<TDataClassDependencies>("ORDERS");
  list->Add("CUSTOMERS", "CUSTOMER", "ID", TDataClassTypes::DependencyType::LookupDependency);
  list->Add("CUSTOMERS", "PAYER", "CODE", TDataClassTypes::DependencyType::LookupDependency);
  list->Add("LINES", "ID", "ORDER", TDataClassTypes::DependencyType::MasterDetailDependency);
  // The two entries for CUSTOMERS are named CUSTOMERS-ID and CUSTOMERS-CODE, so the name removes
  // the second alone. Deleting by class then takes the other and leaves LINES.
  list->DeleteByName("customers-code");
  ASSERT_EQ(list->Count(), 2);
  list->DeleteByClassName("customers");
  ASSERT_EQ(list->Count(), 1);
  EXPECT_EQ(list->Get(0)->GetName(), "LINES-ORDER");
}

TEST_F(DataClassRegistry, WhatOnlyAClientShowsRaisesItsText) {
  TRef<IDataClass> c = fRegistry->Add("70", "", "ORDERS", "", 0, nullptr);
  // The texts are compared as a whole, with their differing prefixes and full stops. The silent
  // check and the check for any right both report themselves as CheckRight.
  const struct {
    std::function<void()> Call;
    const char* Text;
  } cases[] = {
      {[&] { c->GetJSName(); }, "DataClass.JSName not implemented on the server side"},
      {[&] { c->GetDescription(); }, "DataClass.Description not implemented on the server side"},
      {[&] { c->GetCategory(); }, "DataClass.Category not implemented on the server side"},
      {[&] { c->GetIconName(); }, "TDataClass.IconName cannot be used on the server side."},
      {[&] { c->GetIcon(); }, "TDataClass.Icon cannot be used on the server side."},
      {[&] { c->GetAttributesLayoutCode(); }, "DataClass.AttributesLayoutCode not implemented on the server side"},
      {[&] { c->GetScript(); }, "DataClass.Script not implemented on the server side"},
      {[&] { c->CheckRightSilent("c", true); }, "DataClass.CheckRight cannot be used on the server side"},
      {[&] { c->CheckRight("c", true); }, "DataClass.CheckRight cannot be used on the server side"},
      {[&] { c->CheckAnyRight({"c"}, true); }, "DataClass.CheckRight cannot be used on the server side"},
      {[&] { c->GetWorkingStorages()->Add(); },
       "To add a storage to Data Class Working Storages, use function Add(const AStorage: IStorage)"},
  };
  for (const auto& k : cases) {
    try {
      k.Call();
      ADD_FAILURE() << k.Text;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), k.Text);
    }
  }
  // The two application names and Save do not belong to the refused calls: the names are empty,
  // and Save returns without an error.
  EXPECT_EQ(c->EditorApp(), "");
  EXPECT_EQ(c->SearchApp(), "");
  EXPECT_NO_THROW(c->Save());
}

TEST(DataClassStorages, NamesCompareExactlyAndAStorageIsRemovedByItsObject) {
  TRef<TDataClassStorages> list = MakeRef<TDataClassStorages>();
  TRef<IStorage> a(MakeRef<TFakeStorage>("1", "Main").get());
  TRef<IStorage> b(MakeRef<TFakeStorage>("2", "Old", 'A').get());
  // Append hands back the object it was given, not a copy.
  EXPECT_EQ(list->Append(a).get(), a.get());
  list->Append(b);
  EXPECT_EQ(list->GetByName("Main").get(), a.get());
  EXPECT_FALSE(list->GetByName("main"));
  EXPECT_EQ(list->GetByID("2").get(), b.get());
  EXPECT_EQ(Names(list->GetByType('A')), std::vector<std::string>{"Old"});
  EXPECT_EQ(list->Filter([](const TRef<IStorage>& s) { return s->GetID() == "1"; }).size(), 1u);
  // Deletion takes the object and not a name, so the one passed has to be the one in the list.
  list->Delete(a);
  EXPECT_EQ(Names(TRef<IStorages>(list.get())), std::vector<std::string>{"Old"});
}

}  // namespace
}  // namespace kestrova
