// Session.Socket.Walk.test.cpp - the whole-table walk: one session calls every operation of
// ISession, ITransaction and the executors of IQuery and ISchema with fixture arguments, each
// conditional parameter both ways. Afterwards every row of the request table that the session
// sends was received, each time under its path and with exactly the names of one of its forms
// (the test server checks each request), every conditional parameter came both with and without,
// every form of a row of several came, and nothing else came. Against the node the same operations
// show that every row reaches an operation of the node: none is answered as not served or not
// built, except the rows named as waiting for the node's part that answers them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Common.Attributes.h"
#include "Common.Condition.h"
#include "Common.Data.h"
#include "Common.FileTransfer.h"
#include "Common.NamedProperties.h"
#include "Common.Parameters.h"
#include "Common.Query.Schema.h"
#include "Common.Query.h"
#include "Common.RecordLockInfo.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.ServerMessage.h"
#include "Common.Sorting.h"
#include "Common.UserStatistics.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"
#include "FakeStorage.h"
#include "SessionTest.h"
#include "Socket.Request.h"
#include "TestErrorOf.h"
#include "TestRequestExpectations.h"
#include "TestTempDir.h"

namespace kestrova {
namespace {

using test::TCannedAnswer;
using test::TReceivedRequest;

// The rows no operation of the session sends: the keep-alive's timer and the HTTP interface's.
const std::set<int32_t> kNotSentBySession = {220, 2101, 2102, 2203, 10052, 12001, 12003, 12005};

// A file to upload in the folder, and a list that inserts it.
std::string UploadFile(test::TTempDir& dir) {
  // Writes the content anew on each call. "the file" is eight bytes long, and UploadList names
  // this file with the number 8, so change the two together.
  const std::string upload = dir.Path() + "/upload.txt";
  ReplaceFileContent(upload, "the file");
  return upload;
}
// Builds a new list on each call, so an operation that changes its list cannot affect the next
// one. The path is stored as text; the directory it lies in has to outlive the operation that
// uploads the file.
TRef<IFileTransfer> UploadList(const std::string& upload) {
  TRef<TFileTransfer> t = MakeRef<TFileTransfer>();
  t->AddFile("F1", "upload.txt", "", "", 0, 0, "", 8, 1, "insert", upload, {}, "", "");
  // The second reference is made from the raw pointer of the first and has to keep the list alive
  // once t goes out of scope. This works because the count belongs to the object, and the same
  // pattern is used below wherever a fake is passed on as its interface.
  return TRef<IFileTransfer>(t.get());
}

// The class the walk names, with one field, on which the caller may create, write and delete.
TRef<TFakeDataClass> WalkedClass(const std::string& name, const std::string& id, const std::string& field) {
  TRef<TFakeDataClass> fake = MakeRef<TFakeDataClass>(name);
  fake->ID = id;
  fake->AddField(field);
  fake->Granted = TRights("c,w,d");
  return fake;
}

using SessionWalkTest = SessionOnTestServerTest;

// Works in two stages: first every call is made in one session, then Server().Received() is
// compared with the request table. Most calls have no check beside them, because a missing,
// misnamed or extra request shows up in the second stage. A new operation therefore needs a call
// in the first stage, and for each conditional parameter one call that sends it and one that
// leaves it out.
TEST_F(SessionWalkTest, EveryOperationReachesItsRowAndEveryRowIsReachedWithEachConditionBothWays) {
  // The results each row must carry; the rest is the test server's default answer.
  const std::string noFindings = MakeRef<TSchemaVerifies>(nullptr, nullptr, nullptr)->SaveToString();
  TMemoryStream plain("[]");
  // The answer for a search definition is a byte array of compressed content, so the text "[]" is
  // compressed here before it goes into the table of results. SearchGetDefinition below then has
  // real compressed data to read.
  const std::unique_ptr<TMemoryStream> compressed = CompressStream(&plain);
  const std::map<int32_t, TNamedValues> results = {
      {TRequests::LicenseServerInfo, {{"systemInfo", Variant("[]")}}},
      {TRequests::GeneratorNext, {{"VALUE", Variant(1)}}},
      {TRequests::SearchDefinition, {{"DEFINITION", TVarUtils::BytesToVariantArray(compressed->Bytes())}}},
      {TRequests::RecordQuerySqls,
       {{"sqls_select", Variant("select 1")},
        {"sqls_inserts", TVarUtils::StringArrayToVariantArray({})},
        {"sqls_updates", TVarUtils::StringArrayToVariantArray({})},
        {"sqls_deletes", TVarUtils::StringArrayToVariantArray({})}}},
      {TRequests::RightRead, {{"RIGHS", Variant("")}}},
      {TRequests::RecordLock, {{"locked", Variant(true)}}},
      {TRequests::RecordUnlock, {{"unlocked", Variant(true)}}},
      {TRequests::StatsLockedrecords, {{"lockedRecords", Variant(MakeRef<TRecordLockInfos>()->ToString())}}},
      {TRequests::StatsLoggedusers, {{"loggedUsers", Variant(MakeRef<TLoggedUsers>()->ToString())}}},
      {TRequests::ClassstorageDetach, {{"STATEMSGS", TVarUtils::StringArrayToVariantArray({})}, {"STATE", Variant(true)}}},
      {TRequests::ClassstorageCreateddl, {{"CREATEDDL", Variant("")}}},
      {TRequests::ClassstorageAlterddl, {{"ALTERDDL", Variant("")}}},
      {TRequests::ClassstorageVerify, {{"VERIFY", Variant(noFindings)}}},
      {TRequests::DataclassAdd, {{"files", Variant("[]")}}},
      {TRequests::DataclassEdit, {{"files", Variant("[]")}}},
      {TRequests::DocumentAdd, {{"files", Variant("[]")}}},
      {TRequests::DocumentEdit, {{"files", Variant("[]")}}},
  };
  // The responder copies the values, so it does not depend on the map. It replaces the results and
  // leaves the other parts of the answer as the server prepared them. The responders have to be in
  // place before the first call of the walk.
  for (const auto& [code, values] : results)
    Server().SetResponder(code, [values](const TReceivedRequest&, TCannedAnswer& a) { a.Results = values; });
  // These five rows share one answer with a single message, "done". Some of the calls below pass a
  // vector for the messages and others pass nullptr, so a message that arrives is handled both
  // with and without a place to put it.
  for (int32_t code : {TRequests::ClassstorageAttach, TRequests::ClassstorageCreate, TRequests::ClassstorageAlter,
                       TRequests::ClassstorageDrop, TRequests::ClassstorageRebuild})
    Server().SetResponder(code, [](const TReceivedRequest&, TCannedAnswer& a) {
      a.Results = {{"STATEMSGS", TVarUtils::StringArrayToVariantArray({"done"})}};
    });

  test::TTempDir dir("walk");
  const std::string upload = UploadFile(dir);
  auto transfer = [&] { return UploadList(upload); };
  // The same object is held twice: fake gives access to the fields of the fake class, such as the
  // ID used to filter the storages, and cls is the interface the session's operations take.
  TRef<TFakeDataClass> fake = WalkedClass("ORDERS", std::string(32, 'C'), "STATE");
  const TRef<IDataClass> cls(fake.get());
  const TRef<IStorage> storage(MakeRef<TFakeStorage>(std::string(32, 'S'), "Main").get());
  const std::vector<TRef<IStorage>> storages = {storage};
  TRef<TParameters> params = MakeRef<TParameters>();
  params->Add("A", Variant(1));
  const TRef<IParameters> list(params.get());
  const TRef<ILogAttributes> log(MakeRef<TLogAttributes>().get());
  // The condition and the sorting hold one entry each, and both go into the second RecordsRead.
  // The first RecordsRead passes nullptr for them, which gives the two parameters their form with
  // and without.
  TRef<TCondition> condition = MakeRef<TCondition>();
  condition->Add();
  TRef<TSorting> sorting = MakeRef<TSorting>();
  sorting->Add("STATE", "asc");
  const TRef<IRecordLockInfos> locks(MakeRef<TRecordLockInfos>().get());
  TMemoryStream stream("bytes");
  TStringList versions;
  versions.Add("V1");
  std::vector<std::string> messages;
  std::string path = dir.Path() + "/file.bin", ext, result, meta;
  TDocumentFileFlags flags;
  const std::vector<std::string> names = {"STATE"};

  // ---- ISession -------------------------------------------------------------------------------
  TClientSession& s = *fSession;
  // Runs the logout before this test has logged in. The logout of a session that is logged in
  // comes at the very end of the walk.
  s.GranteeLogOut();
  // A fatal check, because everything after it needs the login; going on would bury the cause
  // under a failure for each later call.
  ASSERT_FALSE(Login(s).empty());
  EXPECT_NE(s.ID(), 0);
  s.CreatedAt();
  EXPECT_EQ(s.System(), fTarget->Address());
  s.ServerInfo();
  s.ServerTime();
  EXPECT_TRUE(s.Grantee());
  TRef<ITransactions> transactions = s.Transactions();
  // The transaction is acquired here but first started much further down. Until then it serves as
  // the argument t, which is given in one call of a pair and replaced by nullptr in the other.
  TRef<ITransaction> t = s.AcquireTransaction();
  // Sets the diagnostics to what they already are, which runs both accessors and changes nothing
  // for the rest of the walk.
  s.SetDiagnostics(s.GetDiagnostics());
  // The two optional arguments are crossed over these four calls. ExecuteSQL gets neither
  // transaction nor list and then both; ExecuteSQLProcedure gets the list without a transaction
  // and then the transaction without a list.
  s.ExecuteSQL(nullptr, storages, "select 1", nullptr);
  s.ExecuteSQL(t, storages, "select 1", list);
  s.ExecuteSQLProcedure(nullptr, storages, "P", list);
  s.ExecuteSQLProcedure(t, storages, "P", nullptr);
  s.StoragesRead();
  s.StoragesRead(fake->ID);
  // Adding and editing take the same record, so one loop over two member pointers covers both. The
  // pointers must have the same type for the braced list to compile; if one signature changes, the
  // calls have to be written out separately.
  for (auto op : {&TClientSession::StorageAdd, &TClientSession::StorageEdit})
    (s.*op)({.ID = "S2",
             .Name = "Second",
             .DSName = "second.db",
             .DSPassword = "pw",
             .DSDriver = "kestrova.sqlite",
             .DSPoolSize = 2,
             .FSDriver = "builtin"});
  s.StorageDelete("S2");
  s.StorageTestFileStorageConnection("S1");
  s.StorageTestDataStorageConnection("S1");
  s.StorageBackupDataStorage("S1", dir.Path() + "/db.bak");
  s.StorageBackupFileStorage("S1", dir.Path() + "/files.bak");
  // From here to the rebuild, the calls that can return messages are given &messages in some cases
  // and nullptr in others. The vector is shared and not cleared between them, so its content says
  // nothing about a single call.
  s.DataClassStorageAttach(cls, storage, true, true, &messages);
  s.DataClassStorageDetach(cls, storage, false, &messages);
  s.DataClassStorageCreate(cls, storage, kAllSchemaKinds, nullptr);
  s.DataClassStorageCreateDDL(cls, storage, kAllSchemaKinds);
  s.DataClassStorageAlterDDL(cls, storage, {sdkTable, sdkIndices});
  s.DataClassStorageUpdate(cls, storage, true);
  s.DataClassSchemaAlter(cls, storage, names, {}, &messages);
  s.DataClassSchemaDrop(cls, storage, names, {}, nullptr);
  s.DataClassSchemaRebuild(cls, storage, {}, {}, &messages);
  s.DataClassStorageVerify(cls, storage);
  s.DataClassDocumentSchema(cls, storage);
  s.DataClassAccessSchema(cls, storage);
  s.GeneratorsRead();
  s.GeneratorAdd("G1", "gen", "G", 1, 1);
  s.GeneratorEdit("G1", "gen", "G", 1, 2, false);
  s.GeneratorDelete("G1", "gen");
  s.GeneratorNextValue("gen");
  // Grantee() is dereferenced without a test here; the login and the EXPECT_TRUE near the start of
  // the walk are what this relies on.
  s.SearchesRead(s.Grantee()->GetID());
  s.SearchAdd("Q1", list, &stream);
  s.SearchEdit("Q1", list, &stream);
  s.SearchDelete("Q1");
  // Starts empty and receives the definition, unlike stream, which is the source of the bytes for
  // the calls around it.
  TMemoryStream definition;
  s.SearchGetDefinition("Q1", &definition);
  s.SearchSetDefinition("Q1", &stream);
  s.GranteesRead();
  s.GranteesRead(2);
  s.GranteeAdd("U9", "ann", "", "", true, 1, "", "", "", "", 0);
  s.GranteeEdit("U9", "ann", "", "", true, 1, "", "", "", "", 0);
  s.GranteeDelete("U9");
  s.GranteeMembersRead("G1", "");
  s.GranteeMemberOfRead("U9", "");
  s.GranteeRelationAdd("U9", "G1");
  s.GranteeRelationDelete("U9", "G1");
  s.GranteeChangePassword("U9", "new", "old");
  s.GranteeResetPassword("U9", "new");
  s.GranteeChangeLanguage("U9", "de");
  s.CheckForOpenedSessions();
  s.EndSession(12345);
  s.RightsOnObjectRead(cls, "R1");
  s.RightsOnObjectGrant(cls, "R1", "G1", "w");
  s.RightsOnObjectRevoke(cls, "R1", "G1", "w");
  // The add, edit and delete operations come in pairs from here on: a bare call with nullptr for
  // the transaction, the files and the log, and a full call with t, transfer() and log. Boolean
  // arguments change between the two as well. Dropping either half of a pair makes the With or the
  // Without check at the end fail.
  s.DataClassAdd(nullptr, "C9", list, &stream, &stream, &stream, nullptr, nullptr);
  s.DataClassAdd(t, "C9", list, &stream, &stream, &stream, transfer(), log);
  s.DataClassEdit(nullptr, "C9", "V1", list, &stream, &stream, &stream, nullptr, false, nullptr);
  s.DataClassEdit(t, "C9", "V1", list, &stream, &stream, &stream, transfer(), true, log);
  s.DataClassDelete(nullptr, "C9", "ORDERS", nullptr);
  s.DataClassDelete(t, "C9", "ORDERS", log);
  // The bare call passes no class and 0, the full one a class and a value other than 0.
  // RecordMarkAsRead uses the same contrast of 0 and 46000.0.
  s.DataClassGetMetadata(nullptr, nullptr, 0);
  s.DataClassGetMetadata(t, cls, 46000.0);
  s.DataClassSetMetadata(nullptr, cls, "", "", "");
  s.DataClassSaveScript(nullptr, cls, &stream);
  s.DataClassDependencysRead(nullptr, cls, TDataClassTypes::DependencyRelation::IDependOnClasses);
  s.DataClassDependencyEdit(nullptr, "", "", cls, "A", cls, "ID", TDataClassTypes::DependencyType::LookupDependency,
                            TDataClassTypes::DependencyRelation::IDependOnClasses, 0);
  // The method names and the row names cross here. The node test pairs RecordRead with
  // TRequests::RecordGet, and RecordsRead below with TRequests::RecordRead. The three overloads
  // identify the record by storage, by class and storage, or by class and a flag.
  s.RecordRead(nullptr, storage, "R1");
  s.RecordRead(nullptr, cls, storage, "R1");
  s.RecordRead(nullptr, cls, true, "R1");
  s.RecordsRead(nullptr, cls, nullptr, false, nullptr, nullptr, 0, true);
  s.RecordsRead(t, cls, storage, true, TRef<ICondition>(condition.get()), TRef<ISorting>(sorting.get()), 10, false);
  s.RecordAdd(nullptr, cls, "R1", list, nullptr);
  s.RecordAdd(t, cls, "R1", list, log);
  s.RecordEdit(nullptr, cls, "R1", list, false, nullptr);
  s.RecordEdit(t, cls, "R1", list, true, log);
  s.RecordDelete(nullptr, cls, "R1", false, nullptr);
  s.RecordDelete(t, cls, "R1", true, log);
  s.RecordReplace(nullptr, cls, "R1", "R2", false);
  s.RecordMarkAsRead(nullptr, cls, "R1", 0);
  s.RecordMarkAsRead(nullptr, cls, "R1", 46000.0);
  s.RecordFinalize(nullptr, cls, "R1");
  s.RecordsLock(locks);
  // The flag is tried with both values on the same lock list, which is empty.
  s.RecordsUnlock(false, locks);
  s.RecordsUnlock(true, locks);
  s.DocumentAdd(nullptr, cls, "D1", list, nullptr, false, nullptr);
  s.DocumentAdd(t, cls, "D1", list, transfer(), true, log);
  s.DocumentEdit(nullptr, cls, "D1", "V1", list, nullptr, false, false, nullptr);
  s.DocumentEdit(t, cls, "D1", "V1", list, transfer(), true, true, log);
  s.DocumentDelete(nullptr, cls, "D1", false, nullptr);
  s.DocumentDelete(t, cls, "D1", true, log);
  s.DocumentCheckIn(nullptr, cls, "D1", "W1", 1, 0, "");
  s.DocumentCheckOut(nullptr, cls, "D1", "V1", "W1", "");
  s.DocumentUndoCheckOut(nullptr, cls, "D1", "W1");
  s.DocumentFinalize(nullptr, cls, "D1", versions);
  s.DocumentPack(nullptr, cls, "D1", versions);
  // The reads of versions, files, file versions and remarks each run twice, once with nullptr for
  // the storage and once with a storage.
  s.DocumentVersionsRead(nullptr, cls, nullptr, "D1");
  s.DocumentVersionsRead(nullptr, cls, storage, "D1");
  s.FilesRead(nullptr, cls, nullptr, "V1");
  s.FilesRead(nullptr, cls, storage, "V1");
  s.FileVersionsRead(nullptr, cls, nullptr, "F1");
  s.FileVersionsRead(nullptr, cls, storage, "F1");
  // Both boolean arguments change from true to false in the second call, together with the
  // storage, so two calls cover both values of each.
  s.FileRetrieve(nullptr, cls, nullptr, "A1", path, true, ext, true, flags);
  s.FileRetrieve(nullptr, cls, storage, "A1", path, false, ext, false, flags);
  // The first call gives an empty string and no place for the outputs, the second gives "en" and
  // addresses for both results. A null output pointer is thus a case this walk relies on.
  s.AppRun("A1", "app", "{}", "", false, nullptr, nullptr);
  s.AppRun("A1", "app", "{}", "en", true, &result, &meta);
  s.ResetAppRunners();
  s.RemarkAdd(nullptr, cls, "R1", 46000.0, "note");
  s.RemarkDelete(nullptr, cls, "R1", 46000.0);
  s.RemarksRead(nullptr, cls, nullptr, "R1");
  s.RemarksRead(nullptr, cls, storage, "R1");
  s.SettingsUpdate("k", "v");
  s.SettingsDelete("k");
  s.SettingsRead();
  s.GetLockedRecords();
  s.GetLoggedUsers();
  s.PostServerMessage(1, "", "", TRef<IServerMessage>(MakeRef<TServerMessage>(100002, "hi").get()), false);
  s.ServerRestart();
  s.SchedulerRecheck();
  // Writes back the value just read, so both accessors run and the session keeps its time.
  s.SetLastRequestAt(s.GetLastRequestAt());
  EXPECT_TRUE(s.GetEventDispatcher());
  EXPECT_TRUE(s.IsSecureConnection());

  // ---- ITransaction, IQuery, ISchema ---------------------------------------------------------
  t->Start();
  // Started a second time without a commit between, and matched by two Commit calls further down,
  // so the repeated calls are run too. The transaction must still report that it is active after
  // the second Start.
  t->Start();
  EXPECT_TRUE(t->InTransaction());
  EXPECT_EQ(t->Name(), std::to_string(t->ID()));
  // Compares the addresses, so the collection has to return the very same transaction object and
  // not another one with an equal ID.
  EXPECT_EQ(transactions->GetByID(t->ID()).get(), t.get());
  t->ExecuteSQL(storages, "select 1", list);
  // Both executors have two overloads for their parameters, an interface list and a vector of
  // records. The vector is tried with one entry here and empty for the procedure below.
  t->ExecuteSQL(storages, "select 1", std::vector<TParameterRec>{{"A", Variant(1)}});
  t->ExecuteProcedure(storages, "P", list);
  t->ExecuteProcedure(storages, "P", std::vector<TParameterRec>{});
  // The queries are created in three ways: with no arguments, by class name with an optional
  // alias, and by class object.
  t->Query()->ReadSQLs();
  t->Query(storages, "ORDERS", "o", true)->ReadData();
  t->Query(storages, cls, "", true)->ReadDataMany();
  t->Query(storages, cls, "", true)->UpdateData();
  t->Query(storages, cls, "", true)->InsertData();
  t->Query(storages, cls, "", true)->DeleteData();
  t->Query(storages, "ORDERS", "", false)->Exists();
  TRef<ISchema> schema = t->Schema(storage, cls);
  schema->Read();
  schema->Write();
  schema->DDL();
  schema->Verify();
  t->Commit();
  t->Commit();
  // A transaction of its own for the rollback, because the one above has been committed.
  t->Start();
  t->Rollback();
  // The login that follows a redirect, here to the same server.
  Server().Answer(TRequests::Login, Redirect(fTarget->Address()));
  ASSERT_FALSE(Login(s).empty());
  // The relogin form of the login.
  fTarget->CutConnections();
  // The connections are cut just before, so this request finds none and the session has to connect
  // and log in again by itself. That login carries other names than the first one and counts as a
  // separate form of the row. The logout has to stay after it, since a session that has logged out
  // has nothing to restore.
  s.CheckForOpenedSessions();
  s.GranteeLogOut();

  // ---- what the server received ---------------------------------------------------------------
  struct TSeen {
    // Holds the number of each form received: 0 is the row's Parameters and n is OtherForms[n -
    // 1].
    std::set<int> Forms;
    // Both sets belong to the row and not to a single form. A name that is conditional in two
    // forms counts as seen with and without when one form brought it and the other did not.
    std::set<std::string> With, Without;
  };
  std::map<int32_t, TSeen> seen;
  for (const TReceivedRequest& r : Server().Received()) {
    const test::TRequestExpectation* row = test::FindRequestExpectation(r.Code);
    // Fatal because row is dereferenced on the next line; a code outside the table ends the test
    // here.
    ASSERT_NE(row, nullptr) << r.Code;
    EXPECT_EQ(r.Path, row->Path);
    const int form = test::FormOf(*row, r.Names);
    // A negative number means that the names fit no form of the row. The check does not stop the
    // test, so the lines below must cope with that number.
    EXPECT_GE(form, 0) << r.Code;
    TSeen& got = seen[r.Code];
    got.Forms.insert(form);
    // Form 2 gives OtherForms[1]. Form 0 and a negative number both give Parameters, which keeps
    // the index from going below zero.
    const std::vector<test::TExpectedParameter>& expected = form <= 0 ? row->Parameters : row->OtherForms[form - 1];
    for (const test::TExpectedParameter& p : expected) {
      // Parameters that are not conditional need no record here, since the match of the form
      // already required them.
      if (!p.Conditional) continue;
      const bool present = std::find(r.Names.begin(), r.Names.end(), p.Name) != r.Names.end();
      (present ? got.With : got.Without).insert(p.Name);
    }
  }
  std::set<int32_t> expectedCodes, receivedCodes;
  for (const test::TRequestExpectation& row : test::RequestExpectations())
    if (!kNotSentBySession.count(row.Code)) expectedCodes.insert(row.Code);
  // Collected before the loop below, which reads seen with operator[] and so adds an empty entry
  // for a row that was not received. Taken later, the received codes would contain those rows and
  // the comparison could not fail.
  for (const auto& [code, got] : seen) receivedCodes.insert(code);
  // Fixes the size of the expected set. The comparison of the two sets alone would still pass if a
  // row were dropped from the table together with its operation, or added to the excluded codes
  // when its call was removed. Adding a row that the session sends means raising this number.
  EXPECT_EQ(expectedCodes.size(), 106u);
  EXPECT_EQ(receivedCodes, expectedCodes);
  for (const test::TRequestExpectation& row : test::RequestExpectations()) {
    if (kNotSentBySession.count(row.Code)) continue;
    const TSeen& got = seen[row.Code];
    // The one added is for the main form: a row with two other forms must have been received in
    // three.
    EXPECT_EQ(got.Forms.size(), row.OtherForms.size() + 1) << "the forms of " << row.Code;
    // Visits the main form and then each of the other forms. They are separate objects and not one
    // range, so a pointer moves through them, and the loop ends by the break below.
    for (const std::vector<test::TExpectedParameter>* form = &row.Parameters;;) {
      for (const test::TExpectedParameter& p : *form) {
        if (!p.Conditional) continue;
        EXPECT_TRUE(got.With.count(p.Name)) << row.Code << " never sent \"" << p.Name << "\"";
        EXPECT_TRUE(got.Without.count(p.Name)) << row.Code << " always sent \"" << p.Name << "\"";
      }
      // With two other forms, next is 0 after Parameters, 1 after OtherForms[0] and 2 after
      // OtherForms[1], where the loop ends. With none it is 0 at once, which already equals the
      // size. The main form is tested first because the subtraction is valid only for pointers
      // into OtherForms.
      const size_t next = form == &row.Parameters ? 0 : static_cast<size_t>(form - row.OtherForms.data()) + 1;
      if (next >= row.OtherForms.size()) break;
      form = &row.OtherForms[next];
    }
  }
}


// ---- the node half ------------------------------------------------------------------------------

// The rows whose node part is still being built, and what they wait for. A row of this list that
// the node answers is fine; a row outside it answered as not built fails.
const std::map<int32_t, const char*> kWaitingOnTheNode = {
    {TRequests::App, "the node's application runs"},
};

//! Keeps the paths of the requests a session sends.
class TSentPaths : public TInterfacedObject, public ISessionDiagnostics {
public:
  // The name handed over is what the test later compares with the path of the row. The lock lets a
  // message be recorded from another thread while the test takes the list.
  void MessageSent(TStream*, const std::string& name, const std::string&) override {
    std::lock_guard<std::mutex> guard(fLock);
    fPaths.push_back(name);
  }
  // Required by the interface and left empty, since what counts for a row is that its request went
  // out.
  void MessageReceived(TStream*, const std::string&, const std::string&) override {}
  // Returns the paths recorded since the last call and leaves the list empty, both under one lock,
  // so no path is lost or returned twice. This is how each step of the walk gets its own paths.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(fLock);
    std::vector<std::string> taken;
    taken.swap(fPaths);
    return taken;
  }

private:
  std::mutex fLock;
  std::vector<std::string> fPaths;
};

// Searches the mapping from the start and returns the first row with this code. For an unknown
// code the text below takes the place of a path, so the step fails as not sent and shows that text
// in its trace.
std::string PathOf(int32_t code) {
  for (const TRequestMapping& row : TRequestMappings::Map())
    if (row.ID == code) return row.Name;
  return "no path";
}

class SessionNodeWalkTest : public SessionTest {
protected:
  void SetUp() override {
    // The base class goes first, because the target is read right after it.
    SessionTest::SetUp();
    // A target with a Server() is the test server, and there the whole test is skipped: its
    // answers are canned and would say nothing about the operations of the node. Skipping in SetUp
    // keeps the body from running.
    if (fTarget->Server()) GTEST_SKIP() << "runs against the node (KS_SESSION_TEST_TARGET=node)";
  }
};

// An operation may well fail here, as many of them name records that do not exist. Such an error
// still shows that the request reached an operation of the node. What fails the test is a request
// that was not sent, or an answer with certain words: not served, not built, or the walked class
// unknown.
TEST_F(SessionNodeWalkTest, EveryRowTheSessionSendsReachesAnOperationOfTheNode) {
  test::TTempDir dir("nodewalk");
  const std::string upload = UploadFile(dir);
  auto transfer = [&] { return UploadList(upload); };
  // Names the node knows from its first start: the class of grantees and the system storage.
  TRef<TFakeDataClass> fake = WalkedClass("SYS$GRANTEE", "00000000000000000000000000000004", "LABEL");
  const TRef<IDataClass> cls(fake.get());
  const TRef<IStorage> storage(MakeRef<TFakeStorage>(std::string(32, '0'), "SYSTEM").get());
  const std::vector<TRef<IStorage>> storages = {storage};
  TRef<TParameters> params = MakeRef<TParameters>();
  params->Add("LABEL", Variant("walked"));
  const TRef<IParameters> list(params.get());
  const TRef<ILogAttributes> log(MakeRef<TLogAttributes>().get());
  const TRef<IRecordLockInfos> locks(MakeRef<TRecordLockInfos>().get());
  TMemoryStream stream("{}");
  TStringList versions;
  versions.Add("V1");
  std::vector<std::string> messages;
  std::string path = dir.Path() + "/file.bin", ext, result, meta;
  TDocumentFileFlags flags;
  const std::vector<std::string> names = {"LABEL"};
  // The ID for records the walk does not expect to find. The steps that add, edit and delete
  // within one group share it, so whatever an add creates under it is what the following steps act
  // on.
  const std::string missing = std::string(32, 'E');

  TClientSession& s = *fSession;
  TRef<TSentPaths> sent = MakeRef<TSentPaths>();
  // Set before the login, so the first Take also returns the path of the login. That does no harm,
  // because a step looks for its own path among those recorded and does not demand that it be the
  // sole one.
  s.SetDiagnostics(TRef<ISessionDiagnostics>(sent.get()));
  ASSERT_FALSE(Login(s).empty());
  TRef<ITransaction> t = s.AcquireTransaction();

  struct TStep {
    // The row that the call must reach. The same code may stand in several steps, as RecordAdd
    // does without and with a log.
    int32_t code;
    std::function<void()> call;
  };
  // The steps run from top to bottom and depend on that order: the transaction starts before the
  // queries that use it, records are added before they are edited and deleted, and the restart and
  // the logout come last. The lambdas hold references to the locals above and run in the loop
  // below, so those locals must stay in the same or an outer scope.
  const std::vector<TStep> steps = {
      {TRequests::LicenseServerInfo, [&] { s.ServerInfo(); }},
      {TRequests::TransactionStart, [&] { t->Start(); }},
      {TRequests::RecordQueryRunsql, [&] { s.ExecuteSQL(t, storages, "select 1 as N", nullptr); }},
      {TRequests::RecordQueryRunproc, [&] { s.ExecuteSQLProcedure(t, storages, "KS_NO_SUCH_PROCEDURE", nullptr); }},
      {TRequests::RecordQuerySqls, [&] { t->Query(storages, cls, "", true)->ReadSQLs(); }},
      {TRequests::RecordQuerySelect, [&] { t->Query(storages, cls, "", true)->ReadData(); }},
      {TRequests::RecordQueryInsert, [&] { t->Query(storages, cls, "", true)->InsertData(); }},
      {TRequests::RecordQueryUpdate, [&] { t->Query(storages, cls, "", true)->UpdateData(); }},
      {TRequests::RecordQueryDelete, [&] { t->Query(storages, cls, "", true)->DeleteData(); }},
      {TRequests::RecordQueryExists, [&] { t->Query(storages, cls, "", false)->Exists(); }},
      {TRequests::DataclassSchemaRead, [&] { t->Schema(storage, cls)->Read(); }},
      {TRequests::DataclassSchemaWrite, [&] { t->Schema(storage, cls)->Write(); }},
      {TRequests::DataclassSchemaDdl, [&] { t->Schema(storage, cls)->DDL(); }},
      {TRequests::TransactionRollback, [&] { t->Rollback(); }},
      {TRequests::TransactionCommit,
       [&] {
         // The step before has rolled the transaction back, so it is started again to have
         // something to commit. The step records the paths of both requests and is checked for the
         // commit; if Start throws, Commit is not sent and the step fails.
         t->Start();
         t->Commit();
       }},
      {TRequests::StorageRead, [&] { s.StoragesRead(); }},
      {TRequests::StorageAdd,
       [&] {
         // This storage is added, edited and deleted by three steps in a row under the ID "WALK",
         // so the system storage is not changed by them.
         s.StorageAdd({.ID = "WALK",
                       .Name = "Walk",
                       .DSName = "walk.db",
                       .DSDriver = "kestrova.sqlite",
                       .DSPoolSize = 2,
                       .FSDriver = "builtin"});
       }},
      {TRequests::StorageEdit,
       [&] {
         s.StorageEdit({.ID = "WALK",
                        .Name = "Walked",
                        .DSName = "walk.db",
                        .DSDriver = "kestrova.sqlite",
                        .DSPoolSize = 2,
                        .FSDriver = "builtin"});
       }},
      {TRequests::StorageDelete, [&] { s.StorageDelete("WALK"); }},
      {TRequests::StorageTestFile, [&] { s.StorageTestFileStorageConnection("SYSTEM"); }},
      {TRequests::StorageTestDb, [&] { s.StorageTestDataStorageConnection("SYSTEM"); }},
      {TRequests::StorageBackupDb, [&] { s.StorageBackupDataStorage("SYSTEM", dir.Path() + "/db.bak"); }},
      {TRequests::StorageBackupFile, [&] { s.StorageBackupFileStorage("SYSTEM", dir.Path() + "/files.bak"); }},
      {TRequests::ClassstorageAttach, [&] { s.DataClassStorageAttach(cls, storage, false, false, &messages); }},
      {TRequests::ClassstorageDetach, [&] { s.DataClassStorageDetach(cls, storage, false, &messages); }},
      {TRequests::ClassstorageCreate, [&] { s.DataClassStorageCreate(cls, storage, kAllSchemaKinds, nullptr); }},
      {TRequests::ClassstorageCreateddl, [&] { s.DataClassStorageCreateDDL(cls, storage, kAllSchemaKinds); }},
      {TRequests::ClassstorageAlterddl, [&] { s.DataClassStorageAlterDDL(cls, storage, {sdkTable}); }},
      {TRequests::ClassstorageUpdate, [&] { s.DataClassStorageUpdate(cls, storage, false); }},
      {TRequests::ClassstorageAlter, [&] { s.DataClassSchemaAlter(cls, storage, {}, {}, &messages); }},
      {TRequests::ClassstorageDrop, [&] { s.DataClassSchemaDrop(cls, storage, {"KS_NO_SUCH_COLUMN"}, {}, nullptr); }},
      {TRequests::ClassstorageRebuild, [&] { s.DataClassSchemaRebuild(cls, storage, {}, {}, &messages); }},
      {TRequests::ClassstorageVerify, [&] { s.DataClassStorageVerify(cls, storage); }},
      {TRequests::ClassstorageDocumentschema, [&] { s.DataClassDocumentSchema(cls, storage); }},
      {TRequests::ClassstorageAccessschema, [&] { s.DataClassAccessSchema(cls, storage); }},
      {TRequests::GeneratorRead, [&] { s.GeneratorsRead(); }},
      {TRequests::GeneratorAdd, [&] { s.GeneratorAdd(missing, "WALK_SEQ", "WS", 1, 1); }},
      {TRequests::GeneratorEdit, [&] { s.GeneratorEdit(missing, "WALK_SEQ", "WS", 1, 2, false); }},
      {TRequests::GeneratorNext, [&] { s.GeneratorNextValue("WALK_SEQ"); }},
      {TRequests::GeneratorDelete, [&] { s.GeneratorDelete(missing, "WALK_SEQ"); }},
      {TRequests::SearchRead, [&] { s.SearchesRead(s.Grantee()->GetID()); }},
      {TRequests::SearchAdd, [&] { s.SearchAdd(missing, list, &stream); }},
      {TRequests::SearchEdit, [&] { s.SearchEdit(missing, list, &stream); }},
      {TRequests::SearchDefinition,
       [&] {
         TMemoryStream definition;
         s.SearchGetDefinition(missing, &definition);
       }},
      {TRequests::SearchDefinitionSet, [&] { s.SearchSetDefinition(missing, &stream); }},
      {TRequests::SearchDelete, [&] { s.SearchDelete(missing); }},
      {TRequests::GranteeRead, [&] { s.GranteesRead(2); }},
      {TRequests::GranteeAdd, [&] { s.GranteeAdd(missing, "walker", "", "", true, 1, "", "", "", "", 0); }},
      {TRequests::GranteeEdit, [&] { s.GranteeEdit(missing, "walker", "Walker", "", true, 1, "", "", "", "", 0); }},
      {TRequests::GranteeMembers, [&] { s.GranteeMembersRead(missing, ""); }},
      {TRequests::GranteeMemberof, [&] { s.GranteeMemberOfRead(missing, ""); }},
      {TRequests::GranteeRelationAdd, [&] { s.GranteeRelationAdd(missing, std::string(32, 'F')); }},
      {TRequests::GranteeRelationDelete, [&] { s.GranteeRelationDelete(missing, std::string(32, 'F')); }},
      {TRequests::GranteePasswordChange,
       [&] { s.GranteeChangePassword(missing, CryptPassword("new"), CryptPassword("old")); }},
      {TRequests::GranteePasswordReset, [&] { s.GranteeResetPassword(missing, CryptPassword("new")); }},
      {TRequests::GranteeLanguageChange, [&] { s.GranteeChangeLanguage(missing, "de"); }},
      {TRequests::GranteeDelete, [&] { s.GranteeDelete(missing); }},
      {TRequests::SessionsRead, [&] { s.CheckForOpenedSessions(); }},
      {TRequests::Message,
       [&] {
         // Addressed to the session itself, a recipient that is known to exist on the node; the
         // walk on the test server can use the fixed number 1 instead.
         s.PostServerMessage(s.ID(), "", "", TRef<IServerMessage>(MakeRef<TServerMessage>(100002, "hi").get()),
                             false);
       }},
      {TRequests::RightRead, [&] { s.RightsOnObjectRead(cls, missing); }},
      {TRequests::RightGrant, [&] { s.RightsOnObjectGrant(cls, missing, std::string(32, 'F'), "w"); }},
      {TRequests::RightRevoke, [&] { s.RightsOnObjectRevoke(cls, missing, std::string(32, 'F'), "w"); }},
      {TRequests::DataclassAdd, [&] { s.DataClassAdd(nullptr, missing, list, &stream, &stream, &stream, transfer(), log); }},
      {TRequests::DataclassEdit,
       [&] { s.DataClassEdit(nullptr, missing, "V1", list, &stream, &stream, &stream, nullptr, false, nullptr); }},
      {TRequests::DataclassDelete, [&] { s.DataClassDelete(nullptr, missing, "KS_NO_SUCH_CLASS", nullptr); }},
      {TRequests::DataclassMetadata, [&] { s.DataClassGetMetadata(nullptr, cls, 0); }},
      {TRequests::DataclassMetadataSet, [&] { s.DataClassSetMetadata(nullptr, cls, "", "", ""); }},
      {TRequests::DataclassScript, [&] { s.DataClassSaveScript(nullptr, cls, &stream); }},
      {TRequests::DataclassDependencyRead,
       [&] { s.DataClassDependencysRead(nullptr, cls, TDataClassTypes::DependencyRelation::IDependOnClasses); }},
      {TRequests::DataclassDependencyEdit,
       [&] {
         // The class stands on both sides of the dependency, with LABEL on one and ID on the
         // other, so no second class is needed.
         s.DataClassDependencyEdit(nullptr, "", "", cls, "LABEL", cls, "ID",
                                   TDataClassTypes::DependencyType::LookupDependency,
                                   TDataClassTypes::DependencyRelation::IDependOnClasses, 0);
       }},
      {TRequests::RecordGet, [&] { s.RecordRead(nullptr, cls, storage, missing); }},
      {TRequests::RecordRead, [&] { s.RecordsRead(nullptr, cls, storage, false, nullptr, nullptr, 10, true); }},
      {TRequests::RecordAdd, [&] { s.RecordAdd(nullptr, cls, missing, list, nullptr); }},
      {TRequests::RecordEdit, [&] { s.RecordEdit(nullptr, cls, missing, list, false, nullptr); }},
      {TRequests::RecordReplace, [&] { s.RecordReplace(nullptr, cls, missing, std::string(32, 'F'), false); }},
      {TRequests::RecordMarkread, [&] { s.RecordMarkAsRead(nullptr, cls, missing, 0); }},
      {TRequests::RecordFinalize, [&] { s.RecordFinalize(nullptr, cls, missing); }},
      {TRequests::RecordDelete, [&] { s.RecordDelete(nullptr, cls, missing, false, nullptr); }},
      {TRequests::RecordAdd, [&] { s.RecordAdd(nullptr, cls, missing, list, log); }},
      {TRequests::RecordEdit, [&] { s.RecordEdit(nullptr, cls, missing, list, false, log); }},
      {TRequests::RecordDelete, [&] { s.RecordDelete(nullptr, cls, missing, false, log); }},
      {TRequests::RecordLock, [&] { s.RecordsLock(locks); }},
      {TRequests::RecordUnlock, [&] { s.RecordsUnlock(false, locks); }},
      {TRequests::DocumentAdd, [&] { s.DocumentAdd(nullptr, cls, missing, list, transfer(), false, nullptr); }},
      {TRequests::DocumentEdit, [&] { s.DocumentEdit(nullptr, cls, missing, "V1", list, nullptr, false, false, nullptr); }},
      {TRequests::DocumentCheckout, [&] { s.DocumentCheckOut(nullptr, cls, missing, "V1", "W1", ""); }},
      {TRequests::DocumentCheckin, [&] { s.DocumentCheckIn(nullptr, cls, missing, "W1", 1, 1, ""); }},
      {TRequests::DocumentUndocheckout, [&] { s.DocumentUndoCheckOut(nullptr, cls, missing, "W1"); }},
      {TRequests::DocumentFinalize, [&] { s.DocumentFinalize(nullptr, cls, missing, versions); }},
      {TRequests::DocumentPack, [&] { s.DocumentPack(nullptr, cls, missing, versions); }},
      {TRequests::DocumentVersions, [&] { s.DocumentVersionsRead(nullptr, cls, storage, missing); }},
      {TRequests::DocumentFiles, [&] { s.FilesRead(nullptr, cls, storage, missing); }},
      {TRequests::DocumentFileVersions, [&] { s.FileVersionsRead(nullptr, cls, storage, missing); }},
      {TRequests::DocumentFile,
       [&] { s.FileRetrieve(nullptr, cls, storage, "0123456789ABCDEF", path, true, ext, true, flags); }},
      {TRequests::DocumentDelete, [&] { s.DocumentDelete(nullptr, cls, missing, false, nullptr); }},
      {TRequests::App, [&] { s.AppRun(missing, "walk", "{}", "", true, &result, &meta); }},
      {TRequests::Resetapprunner, [&] { s.ResetAppRunners(); }},
      {TRequests::RecordRemarkAdd, [&] { s.RemarkAdd(nullptr, cls, missing, 46000.0, "note"); }},
      {TRequests::RecordRemarkRead, [&] { s.RemarksRead(nullptr, cls, storage, missing); }},
      {TRequests::RecordRemarkDelete, [&] { s.RemarkDelete(nullptr, cls, missing, 46000.0); }},
      {TRequests::SettingsUpdate, [&] { s.SettingsUpdate("walk.setting", "v"); }},
      {TRequests::SettingsRead, [&] { s.SettingsRead(); }},
      {TRequests::SettingsDelete, [&] { s.SettingsDelete("walk.setting"); }},
      {TRequests::StatsLockedrecords, [&] { s.GetLockedRecords(); }},
      {TRequests::StatsLoggedusers, [&] { s.GetLoggedUsers(); }},
      {TRequests::SchedulerCheck, [&] { s.SchedulerRecheck(); }},
      {TRequests::Restart, [&] { s.ServerRestart(); }},
      {TRequests::Logout, [&] { s.GranteeLogOut(); }},
  };

  std::set<int32_t> reached;
  // What each waiting row waits for, with the node's words.
  std::map<int32_t, std::set<std::string>> waiting;
  // Entered by hand, because the login above the list has no step of its own and the final
  // comparison expects its row.
  reached.insert(TRequests::Login);
  for (const TStep& step : steps) {
    // Set anew for each step. A call that succeeds keeps this text, which contains none of the
    // phrases searched for below.
    std::string error = "no error";
    try {
      // An exception is caught and kept as text, so one refusal does not end the walk and the
      // later steps still run.
      step.call();
    } catch (const std::exception& e) {
      error = e.what();  // the whole answer: an access error names the class in its details
    }
    // Taken after a failed call as well. Otherwise its paths would remain for the next step and
    // could make a row look sent that was not.
    const std::vector<std::string> paths = sent->Take();
    const std::string row = PathOf(step.code);
    // Stands before the checks so that each failure in this pass names the code, the path and the
    // full answer of the node.
    SCOPED_TRACE(std::to_string(step.code) + " " + row + ": " + error);
    EXPECT_NE(std::find(paths.begin(), paths.end(), row), paths.end()) << "the session never sent it";
    EXPECT_EQ(error.find("is not served by this node"), std::string::npos);
    // Every node has the class of grantees in its registry: no row may miss it.
    EXPECT_EQ(error.find("Data class SYS$GRANTEE does not exist"), std::string::npos);
    // The second wording of the same failure, which names the class by its ID instead of its name.
    EXPECT_EQ(error.find("Unknown data class " + fake->ID), std::string::npos);
    // Either of two phrases marks a row that the node does not answer yet. Both are matched as
    // plain text, so a change of the words in the node has to be followed here, or such rows would
    // pass unnoticed.
    const bool notBuilt = error.find("not built yet") != std::string::npos ||
                          error.find("not available yet") != std::string::npos;
    if (notBuilt) {
      // The list of waiting rows excuses this one answer and no other: the checks above apply to
      // its rows too. A row that is not in it fails without ending the walk.
      const auto wait = kWaitingOnTheNode.find(step.code);
      if (wait == kWaitingOnTheNode.end())
        ADD_FAILURE() << "answered as not built, and named as waiting for nothing";
      else
        waiting[step.code].insert(std::string(wait->second) + " (\"" + error + "\")");
    }
    // Entered whether or not the checks passed, so this set tells which rows have a step and not
    // which rows succeeded.
    reached.insert(step.code);
  }

  // Every row the session sends was walked.
  std::set<int32_t> expected;
  for (const test::TRequestExpectation& row : test::RequestExpectations())
    if (!kNotSentBySession.count(row.Code)) expected.insert(row.Code);
  // Equality works in both directions: a row of the table without a step fails, and so does a step
  // for a row listed as not sent by the session.
  EXPECT_EQ(reached, expected);
  std::string report;
  for (const auto& [code, whats] : waiting)
    for (const std::string& what : whats) report += std::to_string(code) + " " + PathOf(code) + " waits for " + what + "\n";
  // Printed for information; the rows reported here do not fail the test.
  if (!report.empty()) std::cout << "Rows the node does not answer yet:\n" << report;
  // Also stored with the test result, as an empty text when nothing is waiting, so that a report
  // of the run can show it without the console output.
  RecordProperty("waiting", report);
}

}  // namespace
}  // namespace kestrova
