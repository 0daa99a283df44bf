// Tests of the client facade TKSClient over a session on the recording fake: the name-based
// factories and their errors, the logged user's questions and versions, the clearing of the
// document cache and the seeding of the system script modules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include "Client.Certificate.h"
#include "Client.Converter.h"
#include "Client.DataRecord.Grantees.h"
#include "Client.DataRecord.h"
#include "Client.DataRecords.h"
#include "Client.FileView.h"
#include "Client.Icons.h"
#include "Client.KSClient.h"
#include "Client.LinkDestination.h"
#include "Client.Localization.h"
#include "Client.NewFileTemplate.h"
#include "Client.Search.h"
#include "Client.Signer.h"
#include "Client.SystemGenerator.h"
#include "Common.Environment.h"
#include "Common.Utils.Files.h"
#include "DataClassTestSupport.h"
#include "DataRecordsTestSupport.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

// Makes the missing parent folders, writes the bytes and sets the permissions last, since a file
// already read-only could not be opened for writing.
void WriteFile(const fs::path& path, const std::string& bytes,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary that closes at the end of this statement, so the bytes are written
  // before the permissions change.
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, perms);
}

// A file that cannot be opened reads as the empty text, so a comparison with non-empty content
// also proves that the file is there.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mark that ClearCache goes by: in these tests a file its owner cannot write counts as fetched
// and is removed, while a writable one is kept.
const fs::perms kReadOnly = fs::perms::owner_read | fs::perms::group_read;

// Holds one facade per test over a session on the recording fake. SetUp leaves it logged out, so
// that tests can look at the state before login too.
class KSClientTest : public DataRecordsTest {
protected:
  void SetUp() override {
    DataRecordsTest::SetUp();
    auto session = NewSession();
    // The facade takes the session over on the next line, and the tests still need to reach it.
    fProbe = session.get();
    fClient = std::make_unique<TKSClient>(std::move(session), Reporter());
    fClasses = MakeRef<TTestClasses>();
    fClasses->List.push_back(TRef<IDataClass>(fClass.get()));
  }
  void TearDown() override {
    // The facade owns the session, so both go before the base fixture is taken down.
    fClient.reset();
    DataRecordsTest::TearDown();
  }

  //! Logs in the user of that name, a member of those groups, with the test's classes.
  void LogInAs(const std::string& name, const std::vector<std::string>& groups = {}) {
    // The order matters: the answer is prepared, the login uses it, and the classes are put into
    // the session once it is logged in.
    Accept(UserSet(kUserID, name), groups);
    ASSERT_TRUE(fClient->Login("node.example", name, "pw", "kes.trova.dk", false));
    fProbe->SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(fClasses.get()));
    // Forgets the requests of the login, so that a test counts only its own.
    fReading->Calls.clear();
  }

  // Owned by fClient through its session, and valid only as long as that facade lives.
  TProbeSession* fProbe = nullptr;
  std::unique_ptr<TKSClient> fClient;
  // The session's slot and this field refer to the same object, so a class pushed onto List after
  // the login is still found by the session.
  TRef<TTestClasses> fClasses;
};

// ---- the name-based factories

TEST_F(KSClientTest, NameBasedFactoriesRaiseTheirErrorsBeforeLoginAndForUnknownClasses) {
  enum class Op { Get, NewRecord, NewList, CreateSearch };
  struct Case {
    Op op;
    bool logIn;
    std::string className;
    std::string method;
    std::string message;
  };
  const std::string unknown = "Data Class NOPE either does not exist, or you have insufficient rights";
  // The cases without a login come first. Nothing logs out between cases, so one placed after a
  // logged-in case would run with a user. The methods named are not uniform: a list of an unknown
  // class is reported by "CreateRecords", not "Client.New".
  const std::vector<Case> cases = {
      {Op::Get, false, "ORDERS", "Client.Get", "Cannot retrieve a record with no user is logger in!"},
      {Op::NewRecord, false, "ORDERS", "Client.New", "Cannot create a record with no user is logger in!"},
      {Op::NewList, false, "ORDERS", "Client.New", "Cannot create a record with no logged in user!"},
      {Op::CreateSearch, false, "", "Client.CreateSearch", "Cannot create a search with no logged in user!"},
      {Op::Get, true, "NOPE", "Client.Get", unknown},
      {Op::NewRecord, true, "NOPE", "Client.New", unknown},
      {Op::NewList, true, "NOPE", "CreateRecords", unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " / " + c.message);
    // Logs in once, at the first case that needs it, and stays logged in for the rest.
    if (c.logIn && !fClient->IsLoggedUser()) LogInAs("anna");
    try {
      switch (c.op) {
        case Op::Get: fClient->Get<TDataRecord>(c.className, "A0000000000000000000000000000001", false, nullptr); break;
        case Op::NewRecord: fClient->New<TDataRecord>(c.className, nullptr); break;
        case Op::NewList: fClient->New<TDataRecords>(c.className, false, nullptr); break;
        case Op::CreateSearch: fClient->CreateSearch(); break;
      }
      // Reached only when the factory returned without raising.
      ADD_FAILURE() << "nothing raised";
    } catch (const EClientError& e) {
      EXPECT_EQ(e.Class_(), "TKSClient");
      EXPECT_EQ(e.Method(), c.method);
      EXPECT_EQ(e.ErrorCode(), "-1");
      EXPECT_EQ(e.Severity(), esError);
      EXPECT_EQ(e.Description(), c.message);
    }
    EXPECT_TRUE(fReading->Calls.empty()) << "a refused factory sends nothing";
  }
}

TEST_F(KSClientTest, NameBasedFactoriesOfAKnownClassReadAndMakeItsRecords) {
  LogInAs("anna");
  // A record that is not found is no error: the one read goes out, the pointer comes back empty
  // and nothing is reported.
  TSmartPointer<TDataRecord> missing =
      fClient->Get<TDataRecord>("ORDERS", "A0000000000000000000000000000001", true, nullptr);
  EXPECT_FALSE(missing) << "no row gives the empty pointer";
  ASSERT_EQ(fReading->Calls.size(), 1u);
  EXPECT_EQ(fReading->Calls[0].Operation, "RecordRead");
  EXPECT_TRUE(fReports.empty());

  TSmartPointer<TDataRecord> record = fClient->New<TDataRecord>("ORDERS", nullptr);
  ASSERT_TRUE(record);
  // Compared by address: the record belongs to the very class object the session holds, found by
  // its name.
  EXPECT_EQ(record->GetDataClass().get(), static_cast<IDataClass*>(fClass.get()));
  TSmartPointer<TDataRecords> list = fClient->New<TDataRecords>("ORDERS", false, nullptr);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->GetDataClass().get(), static_cast<IDataClass*>(fClass.get()));
}

// ---- the session's cached lists

// Each list property answers the very list the session keeps in its slot, made and read nowhere else.
TEST_F(KSClientTest, EachListPropertyAnswersTheSessionsOwnList) {
  LogInAs("anna");
  // Each list is made over its system class.
  for (const char* name : {"SYS$ICON", "SYS$CERT", "SYS$APP", "SYS$VIEWER", "SYS$NEWFILE", "SYS$LINKDEST"})
    fClasses->List.push_back(TRef<IDataClass>(MakeClass(name, name, true).get()));
  // The lists read their fields from the program's definitions when made.
  fs::create_directories(Environment().ApplicationDir());
  // The generators have a definition file of their own, which is added to the common ones.
  std::vector<std::string> definitions = kDefinitionFiles;
  definitions.push_back("generators.fields");
  for (const std::string& file : definitions)
    fs::copy_file(BuildDefinitionDir() + file, Environment().ApplicationDir() + file,
                  fs::copy_options::overwrite_existing);
  TSession* session = fProbe;
  // The reader gives a plain pointer, which stays good because the case's own reference keeps the
  // list alive.
  struct Case {
    const char* property;
    TSessionCache slot;
    TRef<TInterfacedObject> list;
    std::function<TInterfacedObject*()> read;
  };
  const std::vector<Case> cases = {
      {"SystemGenerators", TSessionCache::SystemGenerators, MakeRef<TSystemGenerators>(session),
       [this] { return fClient->SystemGenerators().get(); }},
      {"Icons", TSessionCache::Icons, MakeRef<TIcons>(session), [this] { return fClient->Icons().get(); }},
      {"Certificates", TSessionCache::Certs, MakeRef<TCertificates>(session),
       [this] { return fClient->Certificates().get(); }},
      {"Signers", TSessionCache::Signers, MakeRef<TSigners>(session, TRef<IDataClass>(), false),
       [this] { return fClient->Signers().get(); }},
      {"Converters", TSessionCache::Converters, MakeRef<TConverters>(session, TRef<IDataClass>(), false),
       [this] { return fClient->Converters().get(); }},
      {"FileViewers", TSessionCache::FileViewers, MakeRef<TFileViewers>(session),
       [this] { return fClient->FileViewers().get(); }},
      {"NewFileTemplates", TSessionCache::NewFileTemplates, MakeRef<TNewFileTemplates>(session),
       [this] { return fClient->NewFileTemplates().get(); }},
      {"LinkDestinations", TSessionCache::LinkDestinations, MakeRef<TLinkDestinations>(session, TRef<IDataClass>()),
       [this] { return fClient->LinkDestinations().get(); }},
      {"Localizations", TSessionCache::Localizations, MakeRef<TLocalizations>(session, TRef<IDataClass>()),
       [this] { return fClient->Localizations().get(); }},
      {"Grantees", TSessionCache::Grantees, MakeRef<TGrantees>(session), [this] { return fClient->Grantees().get(); }},
      {"Groups", TSessionCache::Groups, MakeRef<TGroups>(session), [this] { return fClient->Groups().get(); }},
      {"Users", TSessionCache::Users, MakeRef<TUsers>(session), [this] { return fClient->Users().get(); }},
  };
  // All slots are filled before any is read, so a property that answers from another's slot gives
  // a wrong pointer instead of an empty one.
  for (const Case& c : cases) fProbe->SetCached(c.slot, c.list);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.property);
    EXPECT_EQ(c.read(), c.list.get());
  }
  // The requests were last cleared at login, so this also shows that making the lists sent
  // nothing.
  EXPECT_TRUE(fReading->Calls.empty()) << "a kept list is not read again";
}

// ---- the logged user, versions and the system's own name

TEST_F(KSClientTest, AdministratorIsRootOrAMemberOfTheAdministratorsGroup) {
  EXPECT_FALSE(fClient->IsLoggedAdministrator()) << "before login";
  struct Case {
    std::string name;
    std::vector<std::string> groups;
    bool administrator;
  };
  // Either the name or the group is enough: root needs no group, and anna becomes an administrator
  // only through the administrators group, not the developers group.
  const std::vector<Case> cases = {
      {"anna", {}, false},
      {"anna", {TSessionUser::kDevelopersGroupID}, false},
      {"root", {}, true},
      {"anna", {TSessionUser::kAdministratorsGroupID}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.groups.empty() ? "" : " in " + c.groups[0]));
    // All cases run on one facade, so each round also shows that nothing of the former user is
    // left after logout and a new login.
    LogInAs(c.name, c.groups);
    EXPECT_TRUE(fClient->IsLoggedUser());
    EXPECT_EQ(fClient->IsLoggedAdministrator(), c.administrator);
    // The administration object is given to administrators only; for others it is null.
    EXPECT_EQ(fClient->AdministrationUser() != nullptr, c.administrator);
    fClient->Logout();
    EXPECT_FALSE(fClient->IsLoggedAdministrator()) << "after logout";
  }
}

TEST_F(KSClientTest, VersionIsTheClientsAndTheSistemIdAndNameAreEmptyWhateverTheSession) {
  // The version is written out here, so this line changes together with the client's.
  EXPECT_EQ(TKSClient::GetVersion(), "1.3.18");
  EXPECT_EQ(fClient->GetSistemId(), "");
  EXPECT_EQ(fClient->GetSistemName(), "");
  LogInAs("root");
  // With the node's identifier present, the empty answers that follow are not just the result of a
  // missing login.
  EXPECT_EQ(fClient->SystemId(), kSystemID) << "the node's own identifier is there";
  EXPECT_EQ(fClient->GetSistemId(), "");
  EXPECT_EQ(fClient->GetSistemName(), "");
  EXPECT_EQ(&fClient->Session(), static_cast<TSession*>(fProbe));
  // The link runs both ways: the facade owns the session, and the session points back to the
  // facade without being a copy of it.
  EXPECT_EQ(fProbe->GetClient(), static_cast<TObject*>(fClient.get())) << "the session knows its facade";
}

// ---- ClearCache

class KSClientCacheTest : public KSClientTest {
protected:
  // The label differs from the class name ORDERS, so the tests can tell which of the two names the
  // folder. Of the two system classes added, one is cleared and one is not.
  void SetUp() override {
    KSClientTest::SetUp();
    fClass->Label = "Order Files";
    fCert = MakeRef<TFakeDataClass>("SYS$CERT", "Certificates");
    fCert->ID = "00000000000000000000000000000021";
    fIcons = MakeRef<TFakeDataClass>("SYS$ICON", "Icons");
    fIcons->ID = "00000000000000000000000000000022";
    fClasses->List.push_back(TRef<IDataClass>(fCert.get()));
    fClasses->List.push_back(TRef<IDataClass>(fIcons.get()));
  }
  // Asked of the environment at each call and not kept, since the tests use it only after LogInAs.
  fs::path Root() const { return fs::path(Environment().CacheRootDir()); }

  TRef<TFakeDataClass> fCert;
  TRef<TFakeDataClass> fIcons;
};

TEST_F(KSClientCacheTest, ClearsReadOnlyFilesOfTheLabelledFoldersOfNonSystemClassesAndCertificates) {
  // The tree holds fetched and new files at several depths, so that both the removal of files and
  // that of emptied folders can be seen.
  LogInAs("anna");
  ASSERT_FALSE(Environment().CacheRootDir().empty());
  const fs::path orders = Root() / "Order Files";
  WriteFile(orders / "a" / "b" / "fetched.txt", "f", kReadOnly);
  // The one writable file, standing for work not yet stored; it also keeps its folder "a" from
  // being removed.
  WriteFile(orders / "a" / "new.txt", "n");
  WriteFile(orders / "c" / "d" / "fetched2.txt", "f", kReadOnly);
  WriteFile(orders / "top.txt", "t", kReadOnly);
  // A decoy: read-only like the others, but in a folder called after the class name.
  WriteFile(Root() / "ORDERS" / "named-by-name.txt", "x", kReadOnly);
  WriteFile(Root() / "Certificates" / "cert.pem", "c", kReadOnly);
  WriteFile(Root() / "Icons" / "icon.png", "i", kReadOnly);

  fClient->ClearCache();

  // Folders left empty go with their files: "a/b", "c/d" and then "c" disappear, while "a" stays
  // because new.txt is in it.
  EXPECT_EQ(Tree(orders.string()), (std::vector<std::string>{"a", "a/new.txt"}));
  EXPECT_EQ(ReadFile(orders / "a" / "new.txt"), "n");
  EXPECT_TRUE(fs::exists(Root() / "ORDERS" / "named-by-name.txt")) << "the label names the folder, not the name";
  EXPECT_FALSE(fs::exists(Root() / "Certificates")) << "SYS$CERT is cleared like any class, its folder too";
  EXPECT_TRUE(fs::exists(Root() / "Icons" / "icon.png")) << "other system classes are left alone";
  EXPECT_TRUE(fReports.empty());
}

TEST_F(KSClientCacheTest, WithoutLoginNothingOnDiskChanges) {
  LogInAs("anna");
  // Taken while logged in, so that both listings look at the same folder after the logout.
  const std::string root = Environment().CacheRootDir();
  WriteFile(Root() / "Order Files" / "fetched.txt", "f", kReadOnly);
  WriteFile(Root() / "Certificates" / "cert.pem", "c", kReadOnly);
  fClient->Logout();
  const std::vector<std::string> before = Tree(root);
  // An empty tree would make the comparison below pass without proving anything.
  ASSERT_FALSE(before.empty());
  fClient->ClearCache();
  EXPECT_EQ(Tree(root), before);
}

// Joined to the cache root, the labels "" and "." would mean the root itself and ".." its parent.
// For these the folder is named by the class identifier instead.
TEST_F(KSClientCacheTest, AnUnusableLabelClearsTheFolderOfTheClassIdentifierAndNothingAboveIt) {
  LogInAs("anna");
  WriteFile(Root() / "root-file.txt", "r", kReadOnly);
  // A read-only file above the root would be removed if ".." were followed.
  WriteFile(Root().parent_path() / "beside-the-root.txt", "p", kReadOnly);
  WriteFile(Root() / fClass->ID / "fetched.txt", "f", kReadOnly);
  for (const std::string label : {"", "..", "."}) {
    SCOPED_TRACE("label '" + label + "'");
    fClass->Label = label;
    // Each round needs the file anew, because clearing removes it together with its folder.
    WriteFile(Root() / fClass->ID / "fetched.txt", "f", kReadOnly);
    fClient->ClearCache();
    EXPECT_FALSE(fs::exists(Root() / fClass->ID));
    EXPECT_TRUE(fs::exists(Root() / "root-file.txt"));
    EXPECT_TRUE(fs::exists(Root().parent_path() / "beside-the-root.txt"));
  }
  // This file lies outside the cache root, so the test removes it itself.
  fs::remove(Root().parent_path() / "beside-the-root.txt");
}

// ---- JSInitSystemModules

class KSClientModulesTest : public KSClientTest {
protected:
  // Only the path is set. The folder is not created, which the test of a missing source relies on.
  void SetUp() override {
    KSClientTest::SetUp();
    fSource = fs::path(Environment().ApplicationDir()) / "node_modules";
  }
  fs::path Target() const { return fs::path(Environment().AppsRootDir()) / "node_modules"; }

  //! Runs JSInitSystemModules and waits for it; the calls the callbacks saw, in order, and
  //! whether every one came from another thread than this one.
  std::vector<std::string> Run(bool& offMainThread) {
    // The callbacks hold references to these locals, which is sound only because the wait below
    // ends before the function returns.
    std::vector<std::string> calls;
    // Guards both the list and the flag, which the callbacks change from another thread.
    std::mutex lock;
    const std::thread::id self = std::this_thread::get_id();
    bool off = true;
    fClient->JSInitSystemModules(
        [&](const std::string& name) {
          std::lock_guard guard(lock);
          // Once a single call comes on the test's own thread the flag stays false.
          off = off && std::this_thread::get_id() != self;
          calls.push_back("progress " + name);
        },
        [&]() {
          std::lock_guard guard(lock);
          off = off && std::this_thread::get_id() != self;
          calls.push_back("done");
        });
    // No callback may still be running when the results are read, so the wait comes before both
    // lines below.
    fClient->JSInitSystemModulesWait();
    // This is also true when no callback came at all, so it says something only together with a
    // list that is not empty.
    offMainThread = off;
    return calls;
  }

  fs::path fSource;
};

TEST_F(KSClientModulesTest, CopiesTheMissingModulesWholeOnTheWorkerThreadAndLeavesPresentOnesAlone) {
  LogInAs("anna");
  // The bytes start 3, 10, 17 and, as 7 is odd, run through all 256 values in every 256 bytes. A
  // copy that changed line ends, stopped at a zero or broke off early would differ.
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  WriteFile(fSource / "alpha" / "index.js", "module.exports = 1;\n");
  WriteFile(fSource / "alpha" / "lib" / "data.bin", big);
  WriteFile(fSource / "beta" / "package.json", "{\"name\":\"beta\"}");
  // The source and the target hold different text for gamma, so overwriting it would show.
  WriteFile(fSource / "gamma" / "index.js", "new gamma");
  // A loose file beside the modules is neither announced nor copied.
  WriteFile(fSource / "not-a-module.txt", "x");
  WriteFile(Target() / "gamma" / "index.js", "old gamma");

  bool offMainThread = false;
  // Modules are taken in the order of their names. Gamma is already there and so causes no
  // progress call.
  EXPECT_EQ(Run(offMainThread), (std::vector<std::string>{"progress alpha", "progress beta", "done"}));
  EXPECT_TRUE(offMainThread);
  EXPECT_TRUE(CompareDirectories((fSource / "alpha").string(), (Target() / "alpha").string()));
  EXPECT_EQ(ReadFile(Target() / "alpha" / "lib" / "data.bin"), big);
  EXPECT_EQ(ReadFile(Target() / "beta" / "package.json"), "{\"name\":\"beta\"}");
  EXPECT_EQ(ReadFile(Target() / "gamma" / "index.js"), "old gamma") << "a present module is not refreshed";
  EXPECT_EQ(Tree(Target().string()),
            (std::vector<std::string>{"alpha", "alpha/index.js", "alpha/lib", "alpha/lib/data.bin", "beta",
                                      "beta/package.json", "gamma", "gamma/index.js"}))
      << "no temporary sibling is left";

  // Done is called even when there was nothing to copy.
  EXPECT_EQ(Run(offMainThread), (std::vector<std::string>{"done"})) << "with every module present";
  EXPECT_TRUE(fReports.empty());
}

TEST_F(KSClientModulesTest, AMissingSourceRootFailsBeforeAnyThreadStarts) {
  LogInAs("anna");
  bool called = false;
  // No source folder was written in this test, so the error is raised to the caller directly and
  // not reported from the worker.
  EXPECT_THROW(fClient->JSInitSystemModules([&](const std::string&) { called = true; }, [&]() { called = true; }),
               EInOutError);
  // With no thread started the wait simply returns. Had one been started, it would have had its
  // chance to call back before the check.
  fClient->JSInitSystemModulesWait();
  EXPECT_FALSE(called);
  EXPECT_FALSE(fs::exists(Target() / "alpha"));
}

TEST_F(KSClientModulesTest, ACopyThatFailsLeavesNoModuleReportsTheErrorAndCallsNoDone) {
  LogInAs("anna");
  WriteFile(fSource / "alpha" / "index.js", "a");
  WriteFile(fSource / "beta" / "index.js", "b");
  // A named pipe cannot be copied as a file: the copy of beta fails half-way.
  ASSERT_EQ(::mkfifo((fSource / "beta" / "zz-pipe").c_str(), 0600), 0);
  bool offMainThread = false;
  // Progress comes before the copy, so beta is announced although it fails. Alpha, copied before
  // it, stays, and done is left out.
  EXPECT_EQ(Run(offMainThread), (std::vector<std::string>{"progress alpha", "progress beta"}));
  EXPECT_TRUE(fs::exists(Target() / "alpha" / "index.js"));
  EXPECT_FALSE(fs::exists(Target() / "beta")) << "a module is there whole or not at all";
  // The whole listing also shows that no half-written hidden copy of beta remains.
  EXPECT_EQ(Tree(Target().string()), (std::vector<std::string>{"alpha", "alpha/index.js"}));
  ASSERT_EQ(fReports.size(), 1u);
  EXPECT_EQ(fReports[0].Kind, 2);
  EXPECT_NE(fReports[0].Text.find("Copying the system modules failed"), std::string::npos) << fReports[0].Text;

  // Once the source is mended the next start copies beta whole.
  fs::remove(fSource / "beta" / "zz-pipe");
  // Alpha is present from the first run, so only beta is copied.
  EXPECT_EQ(Run(offMainThread), (std::vector<std::string>{"progress beta", "done"}));
  EXPECT_EQ(ReadFile(Target() / "beta" / "index.js"), "b");
}

// A leftover copy is known by its name: a dot, the name of a module in the source, a dot and six
// letters or digits.
TEST_F(KSClientModulesTest, RemovesTheHiddenCopiesKilledProcessesLeftAndNothingElse) {
  LogInAs("anna");
  WriteFile(fSource / "alpha" / "index.js", "a");
  WriteFile(fSource / "beta" / "index.js", "b");
  const fs::path outside = fs::path(Environment().AppsRootDir()) / "outside";
  WriteFile(outside / "keep.txt", "kept");
  fs::create_directories(Target());
  // Left by killed copies: gone.
  const std::vector<std::string> stale{".alpha.Ab12Cd", ".beta.x9Y8z7", ".alpha.000000"};
  // The leftovers cover a folder with a file, one with a nested folder and an empty one, so the
  // removal must go all the way down.
  WriteFile(Target() / stale[0] / "index.js", "half");
  WriteFile(Target() / stale[1] / "lib" / "part.js", "half");
  fs::create_directories(Target() / stale[2]);
  // Not of the naming, no folder, or a link: kept, and nothing behind the link is touched.
  const std::vector<std::string> kept{".alpha.Ab12C", ".alpha.Ab12Cde", ".gamma.Ab12Cd", "alpha.Ab12Cd",
                                      ".alpha.Ab-2Cd", ".alphaXAb12Cd", ".alpha.Qq11Ww"};
  // Each name misses the pattern in one way: five characters, seven, a module not in the source,
  // no leading dot, a hyphen, and an X for the second dot. The loop stops before the last name,
  // which fits the pattern but is made as a file below.
  for (size_t i = 0; i + 1 < kept.size(); ++i) fs::create_directories(Target() / kept[i]);
  WriteFile(Target() / kept.back(), "a file of the naming");
  // The name fits the pattern, but following the link would reach a folder outside the target.
  fs::create_directory_symlink(outside, Target() / ".beta.Lnk001");
  // One a copy of another process is still writing, which holds its lock.
  fs::create_directories(Target() / ".beta.Busy01");
  // The lock belongs to this opened descriptor and not to the process, so it also holds against
  // the facade, which runs in the same process and has to open the folder for itself.
  const int busy = ::open((Target() / ".beta.Busy01").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(busy, 0);
  ASSERT_EQ(::flock(busy, LOCK_EX), 0);

  bool offMainThread = false;
  // Leftovers, kept names and the locked folder do not stand in the way of copying the two
  // modules.
  EXPECT_EQ(Run(offMainThread), (std::vector<std::string>{"progress alpha", "progress beta", "done"}));
  ::close(busy);
  // The status is taken without following links, so a leftover replaced by a broken link would
  // still count as present.
  for (const std::string& name : stale) EXPECT_FALSE(fs::exists(fs::symlink_status(Target() / name))) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(Target() / name)) << name;
  EXPECT_TRUE(fs::is_symlink(Target() / ".beta.Lnk001"));
  EXPECT_EQ(ReadFile(outside / "keep.txt"), "kept");
  EXPECT_TRUE(fs::is_directory(Target() / ".beta.Busy01")) << "a copy still running keeps its folder";
  EXPECT_EQ(ReadFile(Target() / "alpha" / "index.js"), "a");
  EXPECT_EQ(ReadFile(Target() / "beta" / "index.js"), "b");
  EXPECT_TRUE(fReports.empty());

  // Once that copy is gone, the next start removes its folder too.
  EXPECT_EQ(Run(offMainThread), (std::vector<std::string>{"done"}));
  // Closing the descriptor released the lock. The cleaning is done on a start that copies no
  // module as well.
  EXPECT_FALSE(fs::exists(Target() / ".beta.Busy01"));
}

}  // namespace
}  // namespace kestrova::test
