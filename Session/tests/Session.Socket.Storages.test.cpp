// Session.Socket.Storages.test.cpp - the storage and class-storage operations against the test
// server: each request's names and values (the storage type as text, the pool sizes after their
// drivers, the schema kinds as a mask), the node's messages and findings read back or not, the
// backups written whole or not at all, and the storage passwords masked in diagnostics.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Common.Exception.h"
#include "Common.Query.Schema.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"
#include "FakeStorage.h"
#include "SessionTest.h"
#include "TestErrorOf.h"
#include "TestTempDir.h"

namespace kestrova {
namespace {

using test::ErrorOf;
using test::TCannedAnswer;
using test::TReceivedRequest;

// Builds the text that the canned answers carry under VERIFY: one missing-field finding per name,
// in the given order. An empty list gives the text of a check that found nothing, which is not the
// same as an answer without VERIFY.
std::string Findings(std::initializer_list<const char*> names) {
  TRef<TSchemaVerifies> findings = MakeRef<TSchemaVerifies>(nullptr, nullptr, nullptr);
  for (const char* name : names) findings->Add(name, mdvMissingField, std::string("no column ") + name, nullptr);
  return findings->SaveToString();
}

// Adds one data class and one storage to the session fixture. The class-storage operations send
// them by name, as CLS "ORDERS" and STORAGE "Second"; the reading of storages sends the class's ID
// instead.
class SessionStorageTest : public SessionOnTestServerTest {
protected:
  void SetUp() override {
    SessionOnTestServerTest::SetUp();
    // A skip in the base SetUp returns to this point like any other call, so without this check
    // the set-up would go on for a test that will not run.
    if (IsSkipped()) return;
    fClass = MakeRef<TFakeDataClass>("ORDERS");
    // The two identifiers differ from each other and from both names, so a request that sends an
    // ID for a name, or the storage's for the class's, fails the comparison.
    fClass->ID = std::string(32, 'C');
    fStorage = MakeRef<TFakeStorage>(std::string(32, 'S'), "Second");
  }

  // Both helpers hand out a new reference to the same fixture object on each call, which lets the
  // findings test compare the pointers in a result with those passed in.
  TRef<IDataClass> Class() { return TRef<IDataClass>(fClass.get()); }
  TRef<IStorage> Store() { return TRef<IStorage>(fStorage.get()); }

  TRef<TFakeDataClass> fClass;
  TRef<TFakeStorage> fStorage;
};

// Each row makes one client call and gives the request code and the named values the server must
// have received. A new session operation is covered by adding a row, plus a responder if its
// result is mandatory.
TEST_F(SessionStorageTest, EachOperationSendsItsRowWithItsArgumentsUnderTheirNames) {
  // The mandatory results of those that read one.
  auto answer = [&](int32_t code, TNamedValues results) {
    // The results are captured by value because the responder runs later, when this lambda's
    // parameter no longer exists.
    Server().SetResponder(code, [results](const TReceivedRequest&, TCannedAnswer& a) { a.Results = results; });
  };
  // These four calls raise when their value is missing from the reply, so they need one here; the
  // other rows need no value set.
  answer(TRequests::ClassstorageDetach, {{"STATE", Variant(true)}});
  answer(TRequests::ClassstorageCreateddl, {{"CREATEDDL", Variant("CREATE TABLE ORDERS")}});
  answer(TRequests::ClassstorageAlterddl, {{"ALTERDDL", Variant("ALTER TABLE ORDERS")}});
  answer(TRequests::ClassstorageVerify, {{"VERIFY", Variant(Findings({}))}});
  // Expected for an add and an edit alike. The type goes in as the character 'A' and arrives as
  // text; the pool sizes 4 and 2 arrive as DSLICENSE_COUNT and FSLICENSE_COUNT. All texts differ,
  // so two swapped arguments would show.
  const TNamedValues storage = {
      {"ID", Variant("S1")},          {"TYP", Variant("A")},          {"NAME", Variant("Arch1")},
      {"LABEL", Variant("Archive")},  {"DESCRIPTION", Variant("d")},  {"REPLG", Variant(true)},
      {"READONLY", Variant(false)},   {"OPT", Variant("o=1")},        {"DSNAME", Variant("arch.db")},
      {"DSHOST", Variant("db-host")}, {"DSUSER", Variant("dbuser")},  {"DSPWD", Variant("db secret")},
      {"DSCHARSET", Variant("UTF8")}, {"DSUTC", Variant(true)},       {"DSDRIVER", Variant("kestrova.sqlite")},
      {"DSLICENSE_COUNT", Variant(4)}, {"FSNAME", Variant("files")},   {"FSHOST", Variant("fs-host")},
      {"FSUSER", Variant("fsuser")},  {"FSPWD", Variant("fs secret")}, {"FSDRIVER", Variant("builtin")},
      {"FSLICENSE_COUNT", Variant(2)},
  };
  // Gives the add and the edit one argument list, so neither can drift from the other. The inner
  // lambda copies the flag, as it runs from the table after this call has returned.
  auto storageCall = [&](bool edit) {
    return [this, edit] {
      // One variable can hold either member function because both have the same signature; a
      // parameter added to only one of them would stop this from compiling.
      auto call = edit ? &TClientSession::StorageEdit : &TClientSession::StorageAdd;
      ((*fSession).*call)({"S1", 'A', "Arch1", "Archive", "d", true, false, "o=1", "arch.db", "db-host", "dbuser",
                           "db secret", "UTF8", true, "kestrova.sqlite", 4, "files", "fs-host", "fsuser", "fs secret",
                           "builtin", 2});
    };
  };
  const Variant fields = TVarUtils::StringArrayToVariantArray({"STATE", "TOTAL"});
  const Variant indices = TVarUtils::StringArrayToVariantArray({"IX_STATE"});
  const TNamedValues classStorage = {{"STORAGE", Variant("Second")}, {"CLS", Variant("ORDERS")}};
  // Extends a copy, so that classStorage stays the bare pair that the verify, document-schema and
  // access-schema rows expect.
  auto with = [&](TNamedValues more) {
    TNamedValues all = classStorage;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct TCase {
    const char* what;
    std::function<void()> call;
    int32_t code;
    TNamedValues params;
  };
  // SCHEMA holds one bit per schema kind. All kinds give 63 = 1 + 2 + 4 + 8 + 16 + 32, so there
  // are six; the table with its indices gives 33 = 1 + 32. A kind added to the full set would
  // change the 63 in two rows. CLS is the class's ID in the StoragesRead row and its name in the
  // others.
  const std::vector<TCase> cases = {
      {"StoragesRead", [&] { fSession->StoragesRead(); }, TRequests::StorageRead, {}},
      {"StoragesRead of a class", [&] { fSession->StoragesRead(fClass->ID); }, TRequests::StorageRead,
       {{"CLS", Variant(fClass->ID)}}},
      {"StorageAdd", storageCall(false), TRequests::StorageAdd, storage},
      {"StorageEdit", storageCall(true), TRequests::StorageEdit, storage},
      {"StorageDelete", [&] { fSession->StorageDelete("S1"); }, TRequests::StorageDelete, {{"ID", Variant("S1")}}},
      {"StorageTestDataStorageConnection", [&] { EXPECT_TRUE(fSession->StorageTestDataStorageConnection("S1")); },
       TRequests::StorageTestDb, {{"ID", Variant("S1")}}},
      {"StorageTestFileStorageConnection", [&] { EXPECT_TRUE(fSession->StorageTestFileStorageConnection("S2")); },
       TRequests::StorageTestFile, {{"ID", Variant("S2")}}},
      {"DataClassStorageAttach", [&] { fSession->DataClassStorageAttach(Class(), Store(), true, false, nullptr); },
       TRequests::ClassstorageAttach, with({{"CREATESCH", Variant(true)}, {"ACTV", Variant(false)}})},
      {"DataClassStorageDetach", [&] { fSession->DataClassStorageDetach(Class(), Store(), true, nullptr); },
       TRequests::ClassstorageDetach, with({{"DELETESCH", Variant(true)}})},
      {"DataClassStorageCreate of every kind",
       [&] { fSession->DataClassStorageCreate(Class(), Store(), kAllSchemaKinds, nullptr); },
       TRequests::ClassstorageCreate, with({{"SCHEMA", Variant(63)}})},
      {"DataClassStorageCreateDDL of the table and its indices",
       [&] { fSession->DataClassStorageCreateDDL(Class(), Store(), TSchemaKinds{sdkTable, sdkIndices}); },
       TRequests::ClassstorageCreateddl, with({{"SCHEMA", Variant(33)}})},
      {"DataClassStorageAlterDDL", [&] { fSession->DataClassStorageAlterDDL(Class(), Store(), kAllSchemaKinds); },
       TRequests::ClassstorageAlterddl, with({{"SCHEMA", Variant(63)}})},
      {"DataClassStorageUpdate", [&] { fSession->DataClassStorageUpdate(Class(), Store(), true); },
       TRequests::ClassstorageUpdate, with({{"ACTV", Variant(true)}})},
      {"DataClassSchemaAlter",
       [&] { fSession->DataClassSchemaAlter(Class(), Store(), {"STATE", "TOTAL"}, {"IX_STATE"}, nullptr); },
       TRequests::ClassstorageAlter, with({{"FIELDS", fields}, {"INDICES", indices}})},
      {"DataClassSchemaDrop",
       [&] { fSession->DataClassSchemaDrop(Class(), Store(), {"STATE", "TOTAL"}, {"IX_STATE"}, nullptr); },
       TRequests::ClassstorageDrop, with({{"FIELDS", fields}, {"INDICES", indices}})},
      {"DataClassSchemaRebuild",
       [&] { fSession->DataClassSchemaRebuild(Class(), Store(), {"STATE", "TOTAL"}, {"IX_STATE"}, nullptr); },
       TRequests::ClassstorageRebuild, with({{"FIELDS", fields}, {"INDICES", indices}})},
      {"DataClassStorageVerify", [&] { fSession->DataClassStorageVerify(Class(), Store()); },
       TRequests::ClassstorageVerify, classStorage},
      {"DataClassDocumentSchema", [&] { fSession->DataClassDocumentSchema(Class(), Store()); },
       TRequests::ClassstorageDocumentschema, classStorage},
      {"DataClassAccessSchema", [&] { fSession->DataClassAccessSchema(Class(), Store()); },
       TRequests::ClassstorageAccessschema, classStorage},
  };
  for (const TCase& c : cases) {
    // The assertions sit in shared helpers, so without the label a failure would not say which row
    // it belongs to.
    SCOPED_TRACE(c.what);
    c.call();
    ExpectSent(Only(c.code), 0, c.params);
  }
}

// Puts five calls through the same four replies: messages and findings, findings alone, messages
// alone, and neither. The calls with a single mandatory result follow after the loop.
TEST_F(SessionStorageTest, TheNodesMessagesAndFindingsAreReadWhenAskedForAndSent) {
  using TFindingCall = std::function<TRef<ISchemaVerifies>(std::vector<std::string>*)>;
  struct TCall {
    const char* what;
    int32_t code;
    TFindingCall call;
  };
  const std::vector<TCall> calls = {
      {"attach", TRequests::ClassstorageAttach,
       [&](std::vector<std::string>* m) { return fSession->DataClassStorageAttach(Class(), Store(), true, true, m); }},
      {"create", TRequests::ClassstorageCreate,
       [&](std::vector<std::string>* m) { return fSession->DataClassStorageCreate(Class(), Store(), {sdkTable}, m); }},
      {"alter", TRequests::ClassstorageAlter,
       [&](std::vector<std::string>* m) { return fSession->DataClassSchemaAlter(Class(), Store(), {"A"}, {}, m); }},
      {"drop", TRequests::ClassstorageDrop,
       [&](std::vector<std::string>* m) { return fSession->DataClassSchemaDrop(Class(), Store(), {"A"}, {}, m); }},
      {"rebuild", TRequests::ClassstorageRebuild,
       [&](std::vector<std::string>* m) { return fSession->DataClassSchemaRebuild(Class(), Store(), {}, {"I"}, m); }},
  };
  const Variant messages = TVarUtils::StringArrayToVariantArray({"Table ORDERS created", "Index IX_STATE created"});
  for (const TCall& c : calls) {
    SCOPED_TRACE(c.what);
    TCannedAnswer both;
    // TOTAL stands before STATE on purpose: a result that sorted its findings would have TOTAL at
    // index 1, and the check below would fail.
    both.Results = {{"STATEMSGS", messages}, {"VERIFY", Variant(Findings({"TOTAL", "STATE"}))}};
    // Asked for and sent: both read.
    Server().Answer(c.code, both);
    // The old entry shows that the call replaces the vector's content: two messages are expected
    // afterwards, not three.
    std::vector<std::string> read = {"left over"};
    TRef<ISchemaVerifies> findings = c.call(&read);
    EXPECT_EQ(read, (std::vector<std::string>{"Table ORDERS created", "Index IX_STATE created"}));
    // Stops the test here if there is no object, since the lines below dereference it.
    ASSERT_TRUE(findings);
    ASSERT_EQ(findings->Count(), 2);
    EXPECT_EQ(findings->ByIndex(1)->Name(), "STATE");
    // The findings text was made without a storage or a class, so these two can only come from the
    // call's own arguments, and they must be the same objects.
    EXPECT_EQ(findings->Storage().get(), Store().get());
    EXPECT_EQ(findings->DataClass().get(), Class().get());
    // Not asked for: nothing read, and a reply without the messages is fine.
    TCannedAnswer onlyFindings;
    onlyFindings.Results = {{"VERIFY", Variant(Findings({"TOTAL"}))}};
    Server().Answer(c.code, onlyFindings);
    EXPECT_EQ(c.call(nullptr)->Count(), 1);
    // No findings sent: no object.
    TCannedAnswer onlyMessages;
    onlyMessages.Results = {{"STATEMSGS", messages}};
    Server().Answer(c.code, onlyMessages);
    EXPECT_FALSE(c.call(&read));
    // Asked for but not sent.
    EXPECT_EQ(ErrorOf([&] { c.call(&read); }), "Mandatory parameter STATEMSGS is missing");
  }
  // Detach returns the STATE value in place of findings. False is an ordinary result; only a reply
  // without STATE raises, whether or not messages are wanted.
  TCannedAnswer detached;
  detached.Results = {{"STATEMSGS", messages}, {"STATE", Variant(false)}};
  Server().Answer(TRequests::ClassstorageDetach, detached);
  std::vector<std::string> read;
  EXPECT_FALSE(fSession->DataClassStorageDetach(Class(), Store(), false, &read));
  EXPECT_EQ(read.size(), 2u);
  EXPECT_EQ(ErrorOf([&] { fSession->DataClassStorageDetach(Class(), Store(), false, nullptr); }),
            "Mandatory parameter STATE is missing");
  // For these calls the value is the whole result, so its absence is an error, whereas a missing
  // VERIFY in the loop above just gave no object.
  EXPECT_EQ(ErrorOf([&] { fSession->DataClassStorageVerify(Class(), Store()); }),
            "Mandatory parameter VERIFY is missing");
  EXPECT_EQ(ErrorOf([&] { fSession->DataClassStorageCreateDDL(Class(), Store(), {sdkTable}); }),
            "Mandatory parameter CREATEDDL is missing");
  EXPECT_EQ(ErrorOf([&] { fSession->DataClassStorageAlterDDL(Class(), Store(), {sdkTable}); }),
            "Mandatory parameter ALTERDDL is missing");
  // A null class has no name to send as CLS, so the call raises an error that names the method.
  EXPECT_EQ(ErrorOf([&] { fSession->DataClassStorageUpdate(nullptr, Store(), true); }),
            "DataClassStorageUpdate needs a data class and a storage");
}

// The order of the rows matters: the whole backup comes first so that the refused one finds a file
// to leave alone, and the two empty ones then replace that file with an empty one.
TEST_F(SessionStorageTest, ABackupIsWrittenWholeBesideItsPlaceOrNotAtAll) {
  test::TTempDir dir("backup");
  const std::string path = dir.Path() + "/orders.bak";
  auto content = [&] { return std::filesystem::exists(path) ? test::ReadFile(path) : std::string("(none)"); };
  // Counts the regular files in the folder with the backup itself among them, so 1 means that no
  // partial or temporary file was left behind.
  auto beside = [&] {
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) files += e.is_regular_file();
    return files;
  };
  // 3 * 1048576 + 1 = 3145729 bytes, so a copy made in pieces of one MiB ends with a piece of a
  // single byte.
  std::string large(3 * 1048576 + 1, '\0');
  // The product alone repeats every 256 bytes, as only its low byte counts. The shifted index
  // varies it from one KiB to the next: byte 0 is 0, byte 1024 is 0 ^ 1 = 1.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) ^ (i >> 10));
  // Failure and return value are separate because an empty backup raises nothing and yet returns
  // false.
  struct TCase {
    const char* what;
    TCannedAnswer answer;
    bool failed;
    std::string file;  // the file afterwards
    bool returned;
  };
  TCannedAnswer whole, empty, none, refused;
  whole.Attachments = {large};
  empty.Attachments = {""};
  // The reply carries the serialized error, not the bare message, so the client has to read it
  // back before it can raise it.
  refused.Error = EServerError("TServerSession", "StorageBackup", 0, esError, "The storage is busy").Data()->Text();
  const std::vector<TCase> cases = {
      {"3 MiB and one byte", whole, false, large, true},
      {"a refused backup leaves the earlier one", refused, true, large, false},
      {"an empty attachment", empty, false, "", false},
      {"no attachment", none, false, "", false},
  };
  for (const int32_t code : {TRequests::StorageBackupDb, TRequests::StorageBackupFile}) {
    // Each kind of backup starts without a file; after that, each row finds what the row before it
    // left.
    std::filesystem::remove(path);
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " of " + std::to_string(code));
      Server().Answer(code, c.answer);
      bool returned = false;
      const std::string error = ErrorOf([&] {
        returned = code == TRequests::StorageBackupDb ? fSession->StorageBackupDataStorage("S1", path)
                                                      : fSession->StorageBackupFileStorage("S1", path);
      });
      // ErrorOf gives "no error" when nothing was thrown, so this fails both on an unexpected
      // error and on a missing one.
      EXPECT_EQ(error == "no error", !c.failed) << error;
      EXPECT_EQ(returned, c.returned);
      // Sizes first, then a plain true or false: comparing the contents with EXPECT_EQ would print
      // megabytes of bytes on a failure.
      EXPECT_EQ(content().size(), c.file.size());
      EXPECT_TRUE(content() == c.file);
      EXPECT_EQ(beside(), 1);
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // The mask strips the file type from the mode. 0600 lets the owner alone read and write, and
      // it must hold for empty backups and for the file kept after a refusal.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      const TReceivedRequest request = Only(code);
      EXPECT_EQ(VarToStr(request.Value("ID")), "S1");
      EXPECT_EQ(VarToStr(request.Value("PATH")), path);
    }
  }
  // A path that cannot take the file fails before the node is asked.
  EXPECT_THROW(fSession->StorageBackupDataStorage("S1", dir.Path() + "/no/such/folder/x.bak"), EFCreateError);
  // The requests of the loop have been taken by then, so an empty list means that this call sent
  // nothing.
  EXPECT_TRUE(Server().Received().empty());
}

// Follows two recognisable passwords to both ends: the server must receive them unchanged, while
// the diagnostics hook must not see them.
TEST_F(SessionStorageTest, StoragePasswordsTravelAsGivenAndTheDiagnosticsSeeThemMasked) {
  TRef<TMessageTexts> hook = MakeRef<TMessageTexts>();
  fSession->SetDiagnostics(TRef<ISessionDiagnostics>(hook.get()));
  fSession->StorageAdd({.ID = "S1",
                        .Name = "Second",
                        .DSName = "second.db",
                        .DSUser = "u",
                        .DSPassword = "db secret",
                        .DSDriver = "kestrova.sqlite",
                        .DSPoolSize = 0,
                        .FSPassword = "fs secret",
                        .FSDriver = "builtin",
                        .FSPoolSize = 0});
  const TReceivedRequest request = Only(TRequests::StorageAdd);
  EXPECT_EQ(VarToStr(request.Value("DSPWD")), "db secret");
  EXPECT_EQ(VarToStr(request.Value("FSPWD")), "fs secret");
  const std::string seen = hook->All();
  // Searches the whole collected text, so a password would be found under any name. The two checks
  // for the masked entries show that the request was recorded at all; on an empty text these first
  // two would pass as well.
  EXPECT_EQ(seen.find("db secret"), std::string::npos);
  EXPECT_EQ(seen.find("fs secret"), std::string::npos);
  EXPECT_NE(seen.find("\"DSPWD\": \"****\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"FSPWD\": \"****\""), std::string::npos) << seen;
  // Takes the hook off, so that it collects nothing of what the session does during the tear-down.
  fSession->SetDiagnostics(nullptr);
}

}  // namespace
}  // namespace kestrova
