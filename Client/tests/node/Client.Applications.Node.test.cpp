// Client.Applications.Node.test.cpp - the run path of a stored application against a real node
// (kestrova.server in a private root, on the embedded SQLite or, with --driver=postgres, on a
// throwaway PostgreSQL cluster): root stores "Test.Hello" and the container application as
// "SYS$APP" documents with their "index.mjs"; a session finds the record, makes an instance with
// arguments, runs it to its result, and a second instance fetches nothing; the working copies are
// ciphertext outside developer mode (the plain source in it), and one damaged on disk is refused
// naming it; a second node holding other code under the same name is never answered from the
// first node's cache; a user who may not read the record gets no one's copy; the fields, types,
// base, parent and children of stored applications read back as stored, and their commands follow
// their types.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Client.Application.h"
#include "Client.DocumentFile.h"
#include "Client.ModuleFiles.h"
#include "Client.Session.ScriptHost.h"
#include "ClientNode.h"
#include "ClientNodeFixture.h"
#include "Common.FileTransfer.h"
#include "Common.JS.h"
#include "Common.MainThread.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Files.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

const char* const kHelloSource =
    "globalThis.__helloLoaded = true;\n"
    "export class Hello extends App {\n  async run() { return '%s' + this.args.who; }\n}\n";

//! Counts the file retrievals a connection sends.
class TRetrievalCounter : public TInterfacedObject, public ISessionDiagnostics {
public:
  std::atomic<int> Count{0};
  void MessageSent(TStream*, const std::string& name, const std::string&) override {
    if (name.find("/document/file") != std::string::npos) ++Count;
  }
  void MessageReceived(TStream*, const std::string&, const std::string&) override {}
};

//! A second node in a private root of its own, on the run's driver.
class TSecondNode {
public:
  TSecondNode() {
    THostOptions options;
    if (gDriver == "postgres") {
      fCluster = std::make_unique<TPgTestCluster>(10);
      fCluster->Execute("CREATE DATABASE ks_client_apps_b");
      options.ExtraConfig =
          "DataStorageDriver=kestrova.postgresql\nDataStorageName=ks_client_apps_b\nDataStorageHost=" +
          fCluster->SocketHost() + "\nDataStorageUserName=" + TPgTestCluster::Superuser() + "\n";
    }
    fNode = std::make_unique<THostNode>(options);
    fNode->Start();
  }
  ~TSecondNode() {
    fNode->Stop();
    fNode.reset();
  }
  THostNode& Node() { return *fNode; }

private:
  std::unique_ptr<TPgTestCluster> fCluster;
  std::unique_ptr<THostNode> fNode;
};

class ApplicationsNodeTest : public ClientNodeTest {
protected:
  void SetUp() override {
    ClientNodeTest::SetUp();
    TKestrovaJS::_safeMode = false;
  }


  //! Stores an application record as root, with its one file "index.mjs" unless the source is
  //! empty, and these further fields; its id.
  static std::string StoreApp(TSession& root, const std::string& name, const std::string& source,
                              const std::string& folder,
                              const std::vector<std::pair<std::string, Variant>>& fields = {}) {
    NameAppClass(root);
    const TRef<IDataClass> apps = root.GetApplicationDataClass();
    const std::string id = NewGuid();
    TRef<TFileTransfer> transfer = MakeRef<TFileTransfer>();
    if (!source.empty()) {
      const std::string local = folder + "/" + id + ".mjs";
      std::ofstream(local, std::ios::binary) << source;
      transfer->AddFile(NewGuid(), "index.mjs", GetHashString(source), "", NowUTC(), 0, "",
                        static_cast<uint32_t>(source.size()), 1, "insert", local, TDocumentFileFlags(), "", "");
    }
    TRef<TParameters> attributes = MakeRef<TParameters>();
    attributes->Add("NAME", Variant(name));
    attributes->Add("LABEL", Variant(name + " label"));
    for (const auto& [field, value] : fields) attributes->Add(field, value);
    root.DocumentAdd(nullptr, apps, id, TRef<IParameters>(attributes.get()), TRef<IFileTransfer>(transfer.get()), true,
                     nullptr);
    return id;
  }
  static std::string Hello(const std::string& greeting) {
    std::string text = kHelloSource;
    return text.replace(text.find("%s"), 2, greeting);
  }

  //! Engine, classes and context, as the runner makes them.
  static void StartScripts(TSession& session) {
    session.SetPreludeStepTimeout(20000);
    session.SetAppInstanceTimeout(20000);
    session.JSEngineCreate();
    session.JSExportClasses();
    session.JSContextCreate(false);
  }
  //! Runs the instance to its result, pumping the context and the main thread's queue.
  static std::string RunToEnd(TSession& session, const TRef<TApplication>& instance) {
    return RunToResult(*instance, [&] {
      session.JSContextProcessMessages(false);
      CheckSynchronize();
    });
  }
  static TRef<TApplicationArguments> Who(TSession& session, const std::string& who) {
    return MakeRef<TApplicationArguments>(&session, TApplicationArguments::TPairs{{"who", who}});
  }
  //! Damages the ciphertext of a working copy, keeping its time so that it is not fetched again.
  static void Damage(const std::string& copy) {
    const auto stamp = fs::last_write_time(copy);
    std::string bytes = FileText(copy);
    char& last = bytes[bytes.size() - 5];
    last = last == 'A' ? 'B' : 'A';
    fs::permissions(copy, fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << bytes;
    fs::last_write_time(copy, stamp);
  }
  //! The application record of that id as the session reads it.
  static TRef<TApplication> Find(TSession& session, const std::string& id) {
    auto record = session.Get<TApplication>(session.GetApplicationDataClass(), false, id, nullptr);
    return TRef<TApplication>(record.get());
  }
};

TEST_F(ApplicationsNodeTest, AStoredApplicationRunsToItsResultAndASecondInstanceFetchesNothing) {
  TSession& root = LogIn();
  const std::string name = Unique("Test") + ".Hello";
  const std::string id = StoreApp(root, name, Hello("hello "), fRoot.Path());

  TRef<TClientSession> connection;
  TSession& user = LogIn({}, {}, &connection);
  TRef<TRetrievalCounter> counter = MakeRef<TRetrievalCounter>();
  connection->SetDiagnostics(TRef<ISessionDiagnostics>(counter.get()));
  StartScripts(user);
  // The node stores the container application that the context's start imports.
  EXPECT_EQ(JSEval<std::string>(user, "t.js", "typeof globalThis.Container"), "function");
  TRef<TApplication> record = Find(user, id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->GetName(), name);
  TRef<TApplication> instance = record->NewAppInstance(Who(user, "world"));
  ASSERT_TRUE(instance);
  instance->MakeStrong();
  EXPECT_EQ(RunToEnd(user, instance), "hello world");
  EXPECT_EQ(user.ApplicationCache(name).Application, record);
  const auto running = user.ApplicationInstances();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0], instance);

  // Outside developer mode the working copy is ciphertext only.
  const std::string copy = record->CacheDir() + "index.mjs";
  const std::string bytes = FileText(copy);
  EXPECT_EQ(bytes.find("class Hello"), std::string::npos);
  std::string_view text = bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // the text's UTF-8 mark
  EXPECT_TRUE(text.starts_with(kEncryptedModuleMarker));
  struct stat st {};
  ASSERT_EQ(::stat(user.AppsRootDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const int fetched = counter->Count.load();
  EXPECT_GE(fetched, 1);
  EXPECT_TRUE(record->NewAppInstance(Who(user, "again")));
  EXPECT_EQ(counter->Count.load(), fetched);

  bool closed = false;
  instance->Close([&] { closed = true; }, {});
  EXPECT_TRUE(closed);
  instance->MakeWeak();
  // The next context imports it again.
  user.JSContextCreate(false);
  EXPECT_EQ(JSEval<std::string>(user, "t.js", "typeof globalThis.Container"), "function");
  user.Logout();
  EXPECT_TRUE(user.ApplicationInstances().empty());
}

TEST_F(ApplicationsNodeTest, TwoNodesNeverShareACachedApplication) {
  TSession& root = LogIn();
  const std::string name = Unique("Twice") + ".Hello";
  const std::string idA = StoreApp(root, name, Hello("A "), fRoot.Path());
  TSecondNode second;
  std::string idB;
  {
    TSession other(TRef<ISession>(MakeRef<TClientSession>().get()), nullptr);
    auto* socket = dynamic_cast<TClientSession*>(other.GetOp().get());
    socket->SetTrustedCertificate(second.Node().CertificateFile());
    ASSERT_TRUE(other.Login("127.0.0.1:" + std::to_string(second.Node().Port()), "root", second.Node().RootPassword(),
                            std::string(EnvApplicationType::ApplicationCommand), false));
    EXPECT_EQ(other.GetSystemName(), root.GetSystemName());
    idB = StoreApp(other, name, Hello("B "), fRoot.Path());
  }

  // One client process: the first node, then the second.
  TSession& user = LogIn();
  StartScripts(user);
  TRef<TApplication> onA = Find(user, idA);
  ASSERT_TRUE(onA);
  EXPECT_EQ(RunToEnd(user, onA->NewAppInstance(Who(user, "x"))), "A x");
  user.Logout();
  auto* socket = dynamic_cast<TClientSession*>(user.GetOp().get());
  socket->SetTrustedCertificate(second.Node().CertificateFile());
  ASSERT_TRUE(user.Login("127.0.0.1:" + std::to_string(second.Node().Port()), "root", second.Node().RootPassword(),
                         std::string(EnvApplicationType::ApplicationCommand), false));
  StartScripts(user);
  TRef<TApplication> onB = Find(user, idB);
  ASSERT_TRUE(onB);
  EXPECT_EQ(RunToEnd(user, onB->NewAppInstance(Who(user, "x"))), "B x");
  user.Logout();
}

TEST_F(ApplicationsNodeTest, AUserWhoMayNotReadTheRecordGetsNoOnesCopy) {
  TSession& root = LogIn();
  const std::string name = Unique("Private") + ".Hello";
  const std::string id = StoreApp(root, name, Hello("secret "), fRoot.Path());
  TSession& owner = LogIn();
  StartScripts(owner);
  TRef<TApplication> record = Find(owner, id);
  ASSERT_TRUE(record);
  EXPECT_EQ(RunToEnd(owner, record->NewAppInstance(Who(owner, "x"))), "secret x");
  const std::string ownerApps = owner.AppsRootDir();
  owner.Logout();  // one script context per thread

  const std::string user = Unique("appreader");
  AddUser(root, user, "Reader-pw-1");
  // Every user reads the applications of a new node; root takes that from the group of all users
  // for this test, and gives it back after it.
  TRef<TParameters> access = MakeRef<TParameters>();
  access->Add("G", Variant(std::string("0000000000000000000000000000000E")));
  access->Add("I", Variant(ClassNamed(root, "SYS$APP")->GetID()));
  const auto rights = [&](const char* sql) { Sql(root, sql, TRef<IParameters>(access.get())); };
  rights("delete from SYS$GRANTEE_RIGHTS where GRANTEE = :G and ID = :I");
  struct TGiveBack {
    std::function<void()> Call;
    ~TGiveBack() { Call(); }
  } giveBack{[&] { rights("insert into SYS$GRANTEE_RIGHTS (GRANTEE, ID) values (:G, :I)"); }};
  TSession& reader = LogIn(user, "Reader-pw-1");
  StartScripts(reader);
  EXPECT_NE(reader.AppsRootDir(), ownerApps);
  // The reader's import finds no record the node lets her see, and no copy of the owner's.
  JSEval<void>(reader, reader.AppsRootDir() + "t.js",
                      "import(" + JSQuotedString("kestrova:" + name) +
                          ").then(() => { globalThis.__got = 1; }, "
                          "(e) => { globalThis.__got = 0; globalThis.__why = String(e?.message); })");
  for (int i = 0; i < 100; ++i) reader.JSContextProcessMessages(false);
  EXPECT_EQ(JSEval<std::string>(reader, "t.js", "String(globalThis.__got)"), "0");
  // The application class has no record security: the node refuses her the class as a whole.
  EXPECT_NE(JSEval<std::string>(reader, "t.js", "globalThis.__why").find("You do not have 'Access' right granted on"),
            std::string::npos);
  EXPECT_EQ(JSEval<std::string>(reader, "t.js", "String(globalThis.__helloLoaded)"), "undefined");
  EXPECT_FALSE(fs::exists(reader.AppsRootDir() + name.substr(0, name.find('.'))));
  struct stat st {};
  ASSERT_EQ(::stat(reader.AppsRootDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ApplicationsNodeTest, ADamagedWorkingCopyIsRefusedNamingTheModuleAndRunsNothing) {
  TSession& root = LogIn();
  const std::string name = Unique("Damaged") + ".Hello";
  const std::string id = StoreApp(root, name, Hello("hello "), fRoot.Path());
  TSession& user = LogIn();
  StartScripts(user);
  TRef<TApplication> record = Find(user, id);
  ASSERT_TRUE(record);
  TRef<TApplication> first = record->NewAppInstance(Who(user, "world"));
  ASSERT_TRUE(first);
  EXPECT_EQ(RunToEnd(user, first), "hello world");
  first->ForceClose();
  first = nullptr;

  const std::string copy = record->CacheDir() + "index.mjs";
  Damage(copy);
  user.JSContextCreate(false);
  EXPECT_EQ(JSEval<std::string>(user, "t.js", "String(globalThis.__helloLoaded)"), "undefined");
  TRef<TApplication> again = Find(user, id);
  ASSERT_TRUE(again);
  try {
    again->NewAppInstance(Who(user, "again"));
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(copy), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("cannot be decrypted with this deployment's file key"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(JSEval<std::string>(user, "t.js", "String(globalThis.__helloLoaded)"), "undefined");
  EXPECT_TRUE(user.ApplicationInstances().empty());
  user.Logout();
}

TEST_F(ApplicationsNodeTest, InDeveloperModeTheWorkingCopyIsThePlainSource) {
  TSession& root = LogIn();
  const std::string name = Unique("Plain") + ".Hello";
  const std::string source = Hello("plain ");
  const std::string id = StoreApp(root, name, source, fRoot.Path());
  fDeveloperLogIn = true;
  TSession& developer = LogIn();
  ASSERT_TRUE(developer.IsDeveloperMode());
  StartScripts(developer);
  TRef<TApplication> record = Find(developer, id);
  ASSERT_TRUE(record);
  TRef<TApplication> instance = record->NewAppInstance(Who(developer, "dev"));
  ASSERT_TRUE(instance);
  EXPECT_EQ(RunToEnd(developer, instance), "plain dev");
  EXPECT_EQ(FileText(record->CacheDir() + "index.mjs"), source);
  developer.Logout();
}

TEST_F(ApplicationsNodeTest, FieldsTypesAndRelationsOfStoredApplicationsHoldOnTheNode) {
  TSession& root = LogIn();
  const std::string prefix = Unique("Kinds");
  const auto text = [](const char* value) { return Variant(std::string(value)); };
  const std::string folderId = StoreApp(root, prefix + ".Folder", "", fRoot.Path(), {{"TYP", text("C")}});
  StoreApp(root, prefix + ".Base", "export class Base extends App {}\n", fRoot.Path(),
           {{"TYP", text("A")}, {"PARENT", Variant(folderId)}});
  const std::string childId = StoreApp(
      root, prefix + ".Child",
      "export class Child extends App {\n  static commands = [{ label: 'one', command() {} },\n"
      "    { label: () => 'two', group: 'g', command() {} }];\n}\n",
      fRoot.Path(),
      {{"TYP", text("A")},
       {"PARENT", Variant(folderId)},
       {"BASE", Variant(prefix + ".Base")},
       {"FLAGS", Variant(int32_t(16))},
       {"URL", text("https://example.invalid/child")},
       {"INFO", text("child info")},
       {"CATEGORY", text("Tools")},
       {"ICON", text("gear")}});
  const std::string webId =
      StoreApp(root, prefix + ".Web",
               "globalThis.__webImported = true;\nexport class Web extends App {\n  static commands = [{}];\n}\n",
               fRoot.Path(), {{"TYP", text("W")}, {"PARENT", Variant(folderId)}});

  TSession& user = LogIn();
  StartScripts(user);
  TRef<TApplication> child = Find(user, childId);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->GetType(), "A");
  EXPECT_EQ(child->GetFlags(), 16);
  EXPECT_EQ(child->GetUrl(), "https://example.invalid/child");
  EXPECT_EQ(child->GetInfo(), "child info");
  EXPECT_EQ(child->GetCategory(), "Tools");
  EXPECT_EQ(child->GetIconName(), "gear");
  EXPECT_EQ(child->GetBase(), prefix + ".Base");
  TRef<TApplication> base = child->GetBaseApp();
  ASSERT_TRUE(base);
  EXPECT_EQ(base->GetName(), prefix + ".Base");
  EXPECT_EQ(child->GetBaseApp(), base);  // read once
  TRef<TApplication> folder = child->GetParentApp();
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->GetID(), folderId);
  EXPECT_EQ(folder->GetType(), "C");
  EXPECT_FALSE(folder->GetBaseApp());
  EXPECT_FALSE(folder->GetParentApp());
  // Setting the base or the parent stores the name or the id, null for none.
  child->SetBaseApp(folder);
  EXPECT_EQ(child->GetBase(), prefix + ".Folder");
  EXPECT_EQ(child->GetBaseApp(), folder);
  child->SetBaseApp(nullptr);
  EXPECT_TRUE(child->GetValueByName("BASE").IsNull());
  EXPECT_FALSE(child->GetBaseApp());
  child->SetParentApp(nullptr);
  EXPECT_TRUE(child->GetValueByName("PARENT").IsNull());
  EXPECT_FALSE(child->GetParentApp());
  child->Cancel();
  EXPECT_EQ(child->GetParentApp()->GetID(), folderId);

  // The folder's children are the three stored below it, each of its own type.
  TApplications* children = folder->Children();
  ASSERT_NE(children, nullptr);
  EXPECT_EQ(children->Count(), 3);
  EXPECT_EQ(children->fParent, folder.get());
  TApplication* web = children->GetAppByID(webId);
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->GetType(), "W");
  EXPECT_EQ(folder->Children(), children);

  // Commands by type: the application's come from its imported class; a folder without a main
  // file and a web application give none, and the web application's module is never imported.
  const TCommandList commands = child->Commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0]->Label(), "one");
  EXPECT_EQ(commands[1]->Label(), "two");
  EXPECT_EQ(commands[1]->Group(), "g");
  EXPECT_TRUE(folder->Commands().empty());
  EXPECT_TRUE(web->Commands().empty());
  EXPECT_EQ(JSEval<std::string>(user, "t.js", "String(globalThis.__webImported)"), "undefined");
  user.Logout();
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_apps"); }
