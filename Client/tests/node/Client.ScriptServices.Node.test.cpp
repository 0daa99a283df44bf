// Client.ScriptServices.Node.test.cpp - the script classes of the management, storages,
// generators, timers and native libraries against a real node (kestrova.server in a private root
// on a loopback port, on the embedded SQLite or, with --driver=postgres, on a throwaway PostgreSQL
// cluster), each script run through JSEval of a session with its own context:
// - the management's lists are the session's, the refused classes say how to reach their objects;
// - a storage's refusals, its type, its connection's user name and password (never read back in
//   clear) as a second client reads them, and a plain user's delete refused;
// - the storage and generator lists read and delete nothing outside their elements;
// - a generator's values through its script class, its reset on the node and its class once the
//   generator is gone;
// - a timer started, stopped and started again on the main thread, and cleared for good; timers
//   left running when a developer's context ends, stopped and reported;
// - a native library the test built, called and unloaded with the context.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Client.DataRecord.Grantees.h"
#include "Client.Session.ScriptHost.h"
#include "Client.Storage.h"
#include "Client.SystemGenerator.h"
#include "ClientNode.h"
#include "Common.Rtl.Unicode.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

//! The program's working directory: a context makes the root of its login the working directory.
const fs::path kStartDir = fs::current_path();

//! Whether the file's code is mapped into this process (an executable mapping of it).
bool Mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() < path.size() || line.compare(line.size() - path.size(), path.size(), path) != 0) continue;
    const size_t perms = line.find(' ');
    if (perms != std::string::npos && line.size() > perms + 3 && line[perms + 3] == 'x') return true;
  }
  return false;
}

class ScriptServicesNode : public ClientNodeTest {
protected:
  void SetUp() override {
    ClientNodeTest::SetUp();
    fs::current_path(kStartDir);
  }
  void TearDown() override {
    while (!fScripts.empty()) fScripts.pop_back();
    ClientNodeTest::TearDown();
    fs::current_path(kStartDir);
  }

  //! A session of the user (root without a name) with engine, classes and context; its scripts
  //! reach "onMainThread()". One context runs at a time in a process: the previous one goes first.
  TSession& Script(const std::string& user = {}, const std::string& password = {}, bool developer = false) {
    fScripts.clear();
    auto session = std::make_unique<TSession>(TRef<ISession>(Connection().get()), [this](TErrorData& report) {
      fReports.push_back({report._kind, report._error ? Utf16ToUtf8(report._error) : std::string()});
    });
    const bool root = user.empty();
    if (!session->Login(Address(), root ? "root" : user, root ? Node().RootPassword() : password,
                        std::string(EnvApplicationType::ApplicationCommand), developer))
      throw std::runtime_error("the node refused the login of " + (root ? std::string("root") : user));
    session->SetPreludeStepTimeout(30000);
    session->JSEngineCreate();
    const std::thread::id main = std::this_thread::get_id();
    GetJSEngine(*session)->Function<bool>("onMainThread",
                                          [main](Tv8Context*) { return std::this_thread::get_id() == main; });
    session->JSExportClasses();
    session->JSContextCreate(false);
    if (!session->JSContextCreated()) throw std::runtime_error("no context");
    fScripts.push_back(std::move(session));
    return *fScripts.back();
  }

  //! The completion value of the code, run as a block of its own from the script at the path.
  static std::string Eval(TSession& session, const std::string& code, const std::string& path = "test.js") {
    return JSEval<std::string>(session, path, "{\n" + code + "\n}");
  }

  //! What calling the code gives, or "threw: " and the message of what it threw.
  static std::string Outcome(TSession& session, const std::string& code, const std::string& path = "test.js") {
    return Eval(session, "let outcome;\ntry { outcome = String((() => { " + code + " })()); }\n"
                         "catch (e) { outcome = 'threw: ' + e.message; }\noutcome", path);
  }

  //! Pumps the session's context and the main thread's queue until the script condition holds.
  static bool PumpUntil(TSession& session, const std::string& condition, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Eval(session, "String(" + condition + ")") == "true") return true;
      CheckSynchronize(0);
      session.JSContextProcessMessages(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Eval(session, "String(" + condition + ")") == "true";
  }

  //! A storage of that name in a fresh read of every storage by a client of its own.
  TRef<IStorage> StorageNamed(const std::string& name) {
    TRef<TDataClassStorages> list = MakeRef<TDataClassStorages>(&LogIn(), false, nullptr, 'W');
    list->Open();
    fStorageLists.push_back(list);
    return list->GetByName(name);
  }

  //! The script text that finds the storage of that name in Management.storages as `found`.
  static std::string FindStorage(const std::string& name) {
    return "let found = null;\nconst list = Management.storages;\n"
           "for (let i = 0; i < list.length; ++i) if (list[i].name === '" + name + "') found = list[i];\n";
  }

  struct TReport {
    int32_t Kind;
    std::string Text;
  };
  //! The reports of the script sessions, in order.
  std::vector<TReport> fReports;
  std::vector<TRef<TDataClassStorages>> fStorageLists;
  std::vector<std::unique_ptr<TSession>> fScripts;
};

// ---------------------------------------------------------------------------------------------
// Management and the refused classes

TEST_F(ScriptServicesNode, TheManagementsListsAreTheSessionsAndTheRefusedClassesNameTheirWay) {
  TSession& root = Script();
  EXPECT_EQ(Eval(root, "JSON.stringify([Management.storages === Management.storages,\n"
                       "  Management.generators === Management.generators, Management.users === Management.users,\n"
                       "  Management.groups === Management.groups, Management.storages instanceof Storages,\n"
                       "  Management.generators instanceof Generators])"),
            "[true,true,true,true,true,true]");
  // The lists hold what the session's own lists hold: root among the users, the seed's groups.
  std::string users, groups;
  for (int32_t i = 0; i < root.GetUsers()->Count(); ++i) users += root.GetUsers()->GetGrantee(i)->GetName() + ",";
  for (int32_t i = 0; i < root.GetGroups()->Count(); ++i) groups += root.GetGroups()->GetGrantee(i)->GetName() + ",";
  ASSERT_NE(("," + users).find(",root,"), std::string::npos) << users;
  ASSERT_GE(root.GetGroups()->Count(), 3) << groups;
  const std::string names = "(l) => { let t = ''; for (let i = 0; i < l.length; ++i) t += l[i].getField('NAME').value + ','; return t; }";
  EXPECT_EQ(Eval(root, "(" + names + ")(Management.users)"), users);
  EXPECT_EQ(Eval(root, "(" + names + ")(Management.groups)"), groups);
  EXPECT_EQ(Eval(root, "String(Management.groups[0].isGroup && !Management.users[0].isGroup)"), "true");

  const struct {
    const char* Construction;
    const char* Message;
  } refused[] = {
      {"new Management()", "Cannot create \"Management\" object on its own. Management has only static members."},
      {"new Storages()", "Cannot create \"Storages\" object on its own. Use Management.Storages instead."},
      {"new Storage()", "Cannot create \"Storage\" object on its own. Use Management.Storages instead."},
      {"new DataStorage()", "Cannot create \"DataStorage\" object on its own. Use Storage.DataStorage instead."},
      {"new FileStorage()", "Cannot create \"FileStorage\" object on its own. Use Storage.FileStorage instead."},
      {"new Generators()", "Cannot create \"Generators\" object on its own. Use Management.Generators instead."},
      {"new LibraryMethod()", "Cannot create LibraryFunction on its own. Use Library.getFuntion(\"name\") instead."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Construction);
    EXPECT_EQ(Outcome(root, std::string("return ") + c.Construction), std::string("threw: ") + c.Message);
  }
}

// ---------------------------------------------------------------------------------------------
// Storages

TEST_F(ScriptServicesNode, AStoragesRefusalsTypeUserNameAndPasswordAsTheNodeKeepsThem) {
  TSession& root = Script();
  const std::string name = Unique("KS_SERVICES");
  const std::string folder = Node().Folder() + "/data/" + name;
  fs::create_directories(folder);
  // Each refusal once, on the system storage or a new one; nothing of a refused set stays.
  const struct {
    const char* Code;
    const char* Refusal;
  } refusals[] = {
      {"sys.isReadOnly = true", "System storage cannot be read-only!"},
      {"sys.replicateGrantees = false",
       "It is not allowed to disable grantees replication (record's security support) on the system storage!"},
      {"made.isReadOnly = true; made.replicateGrantees = true", "We cannot replicate grantees on a read-only storage!"},
      {"made.type = 'W'; made.archivalPeriodStart = new Date(2024, 0, 1)",
       "Archive Period is valid only for 'Archive' storage type!"},
      {"made.type = 'W'; made.archivalPeriodEnd = new Date(2024, 0, 1)",
       "Archive Period is valid only for 'Archive' storage type!"},
  };
  Eval(root, "globalThis.sys = null; for (let i = 0; i < Management.storages.length; ++i)\n"
             "  if (Management.storages[i].isSystemStorage) sys = Management.storages[i];\n"
             "globalThis.made = Management.storages.add(); ''");
  ASSERT_EQ(Eval(root, "String(sys !== null && made.isNew)"), "true");
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.Code);
    const std::string outcome = Outcome(root, std::string(r.Code) + "; return 'set'");
    EXPECT_TRUE(outcome.starts_with("threw: ")) << outcome;
    EXPECT_NE(outcome.find(r.Refusal), std::string::npos) << outcome;
  }
  EXPECT_EQ(Eval(root, "JSON.stringify([sys.isReadOnly, sys.replicateGrantees, made.replicateGrantees])"),
            "[false,true,false]");
  // An empty list of the same kind takes the storage object itself; options end with a comma.
  EXPECT_EQ(Eval(root, "const c = Management.storages.__clone();\n"
                       "const empty = c instanceof Storages && c !== Management.storages && c.length === 0;\n"
                       "made.options = 'a,b';\n"
                       "JSON.stringify([empty, c.append(made) === made, c.length, c[0] === made, made.options,\n"
                       "  c.add().isNew, c.length])"),
            "[true,true,1,true,\"a,b,\",true,2]");
  Eval(root, "made.cancel(); Management.storages.delete(Management.storages.length - 1); ''");

  // A new one: two letters keep the first, the archive period of an archive storage; the user name
  // reads back, a password set reads empty.
  EXPECT_EQ(Eval(root, "const s = Management.storages.add();\n"
                       "s.name = '" + name + "'; s.label = 'Services';\n"
                       "s.type = 'AB';\n"
                       "s.archivalPeriodStart = new Date(2024, 0, 1, 13, 30);\n"
                       "const ds = s.dataStorage;\n"
                       "ds.driver = 'kestrova.sqlite'; ds.name = '" + folder + "/services.sqlite';\n"
                       "ds.userName = 'scott'; ds.password = 'tiger secret'; ds.charset = 'UTF8';\n"
                       "const fst = s.fileStorage;\n"
                       "fst.driver = 'builtin'; fst.name = 'services-files'; fst.host = '" + folder + "/archive';\n"
                       "fst.userName = 'filer'; fst.password = 'file secret';\n"
                       "const read = [s.type, ds.userName, ds.password, fst.userName, fst.password,\n"
                       "  s.archivalPeriodStart.getHours(), s.archivalPeriodStart.getDate()];\n"
                       "s.save();\n"
                       "JSON.stringify(read.concat([s.isNew, ds.password]))"),
            "[\"A\",\"scott\",\"\",\"filer\",\"\",0,1,false,\"\"]");
  // A second client reads the user names and the node's mask: a password is stored.
  TRef<IStorage> stored = StorageNamed(name);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->GetType(), 'A');
  EXPECT_EQ(stored->GetDataStorage()->GetUserName(), "scott");
  EXPECT_EQ(stored->GetFileStorage()->GetUserName(), "filer");
  EXPECT_EQ(stored->GetDataStorage()->GetPassword(), kMaskedStoragePasswordText);
  EXPECT_EQ(stored->GetFileStorage()->GetPassword(), kMaskedStoragePasswordText);

  // A second script: the mask, the type kept on the saved storage, the user name written.
  TSession& second = Script();
  EXPECT_EQ(Outcome(second, FindStorage(name) +
                                "const masks = [found.dataStorage.password, found.fileStorage.password];\n"
                                "try { found.type = 'W'; } catch (e) { masks.push(e.message); }\n"
                                "found.dataStorage.userName = 'adams'; found.save();\n"
                                "return JSON.stringify(masks.concat([found.type, found.dataStorage.userName]))"),
            "[\"" + std::string(kMaskedStoragePasswordText) + "\",\"" + kMaskedStoragePasswordText +
                "\",\"It is not allowed to change existing Storage's type!\",\"A\",\"adams\"]");
  TRef<IStorage> again = StorageNamed(name);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetDataStorage()->GetUserName(), "adams");
  EXPECT_EQ(again->GetDataStorage()->GetPassword(), kMaskedStoragePasswordText) << "the edit lost the password";

  // A plain user's delete is refused and the storage stays; root's script deletes it.
  const std::string user = Unique("ks-plain");
  AddUser(LogIn(), user, "plain secret");
  TSession& plain = Script(user, "plain secret");
  const std::string refused = Outcome(plain, "Management.storages[0].delete(); return 'deleted'");
  EXPECT_TRUE(refused.starts_with("threw: ")) << refused;
  EXPECT_NE(refused.find("'Manage storages' right"), std::string::npos) << refused;
  EXPECT_TRUE(StorageNamed(name));
  TSession& last = Script();
  EXPECT_EQ(Outcome(last, FindStorage(name) + "found.delete(); return 'deleted'"), "deleted");
  EXPECT_FALSE(StorageNamed(name));
}

// Outside 0..length-1 the lists read nothing (undefined: the script runtime gives no null) and
// delete nothing: by index, by the delete operator and by their delete member.
TEST_F(ScriptServicesNode, TheStorageAndGeneratorListsReadNothingAndDeleteNothingOutsideTheirElements) {
  TSession& root = Script();
  const std::string generator = Unique("KS_OUTSIDE");
  Eval(root, "const g = Management.generators.add(); g.name = '" + generator + "'; g.save(); ''");
  for (const char* list : {"Management.storages", "Management.generators"}) {
    SCOPED_TRACE(list);
    EXPECT_EQ(Eval(root, std::string("const l = ") + list + ";\n"
                         "const n = l.length;\n"
                         "const reads = [l[n], l[n + 5], l[2147483647], l[-1]].map(e => e === undefined);\n"
                         "const last = l[n - 1];\n"
                         "delete l[n]; delete l[n + 1]; l.delete(n); l.delete(-1); l.delete(n + 10);\n"
                         "JSON.stringify([n > 0, reads, l.length === n, l[n - 1] === last, l[0] !== undefined])"),
              "[true,[true,true,true,true],true,true,true]");
  }
}

// ---------------------------------------------------------------------------------------------
// Generators

TEST_F(ScriptServicesNode, AGeneratorsClassGivesItsValuesResetsOnTheNodeAndRefusesOnceItIsGone) {
  TSession& root = Script();
  const std::string name = Unique("KS_SEQ");
  EXPECT_EQ(Eval(root, "const g = Management.generators.add();\n"
                       "g.name = '" + name + "'; g.startWith = 5; g.incrementBy = 2; g.save();\n"
                       "const a = new generators." + name + "();\n"
                       "JSON.stringify([a === g, Number(a.nextValue()), Number(new generators." + name + "().nextValue())])"),
            "[true,5,7]");
  // Reset restarts the sequence on the node at the value: a second client's generator gives it
  // next, and a second script's the one after.
  Eval(root, "new generators." + name + "().reset(1); ''");
  auto* other = dynamic_cast<TSystemGenerator*>(LogIn().GetSystemGenerators()->GetByName(name).get());
  ASSERT_NE(other, nullptr);
  const Variant afterReset = other->NextValue();
  TSession& second = Script();
  const std::string next = Eval(second, "String(Number(new generators." + name + "().nextValue()))");
  EXPECT_EQ(VarToInt64(afterReset), 1) << "the sequence did not restart at the value";
  EXPECT_EQ(std::stoll(next), VarToInt64(afterReset) + 2);
  // Deleted, its class stays published and refuses to construct.
  EXPECT_EQ(Outcome(second, "const l = Management.generators;\n"
                            "for (let i = 0; i < l.length; ++i) if (l[i].name === '" + name + "') { l[i].delete(); break; }\n"
                            "return new generators." + name + "()"),
            "threw: Generator " + name + " does not exist. If you have just created or modified this generator, please "
                                         "restart the application.");
}

// ---------------------------------------------------------------------------------------------
// Timers

TEST_F(ScriptServicesNode, ATimerStartedStoppedAndStartedAgainCallsOnTheMainThreadUntilCleared) {
  TSession& root = Script();
  Eval(root, "globalThis.calls = []; globalThis.t = new Timer(10, function () {\n"
             "  calls.push(this === t && this instanceof Timer && onMainThread()); });\n"
             "t.start(); ''");
  ASSERT_TRUE(PumpUntil(root, "calls.length >= 2", std::chrono::seconds(10)));
  Eval(root, "t.stop(); globalThis.stoppedAt = calls.length; ''");
  const auto quiet = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < quiet) {
    CheckSynchronize(0);
    root.JSContextProcessMessages(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(Eval(root, "String(calls.length === stoppedAt)"), "true") << "a stopped timer called";
  Eval(root, "t.start(); ''");
  ASSERT_TRUE(PumpUntil(root, "calls.length >= stoppedAt + 2", std::chrono::seconds(10))) << "it did not start again";
  EXPECT_EQ(Eval(root, "String(calls.every(c => c === true))"), "true") << Eval(root, "JSON.stringify(calls)");
  EXPECT_EQ(Outcome(root, "t.clear(); t.start(); return 'started'"),
            "threw: Timer is already cleared, therefeore cannot be started.");
}

// A developer's context that ends with timers running reports, once and as a warning, how many were
// left uncleared.
TEST_F(ScriptServicesNode, ADevelopersContextEndingWithTimersRunningReportsThemAsAWarning) {
  const std::string dev = Unique("ks-dev");
  TSession& root = LogIn();
  root.GranteeRelationAdd(AddUser(root, dev, "dev secret"), TGrantee::kDevelopersGroupID);
  TSession& session = Script(dev, "dev secret", true);
  ASSERT_TRUE(session.IsDeveloperMode());
  Eval(session, "globalThis.ticks = 0; globalThis.kept = [new Timer(5, () => { ++ticks; }), new Timer(5, () => {})];\n"
                "kept.forEach(t => t.start()); new Timer(5, () => {}).clear(); ''");
  ASSERT_TRUE(PumpUntil(session, "ticks >= 2", std::chrono::seconds(10)));
  const int32_t uncleared = TTimerJS::InstanceCount();
  ASSERT_GE(uncleared, 2);
  fReports.clear();
  session.JSContextDestroy();
  for (int i = 0; i < 50; ++i) CheckSynchronize(1);
  std::vector<std::string> warnings;
  for (const TReport& r : fReports)
    if (r.Text.find("Timer(s) that are not cleared!") != std::string::npos) {
      EXPECT_EQ(r.Kind, 1) << r.Text;
      warnings.push_back(r.Text);
    }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("There are " + std::to_string(uncleared) + " Timer(s)", 0), 0u) << warnings[0];
  EXPECT_EQ(TTimerJS::InstanceCount(), 0);
}

// ---------------------------------------------------------------------------------------------
// Native libraries

TEST_F(ScriptServicesNode, ALibraryBesideTheScriptIsCalledAndUnloadedWithTheContext) {
  TSession& root = Script();
  const std::string dir = root.AppsRootDir() + "native/";
  fs::create_directories(dir);
  fs::copy_file(KS_TEST_NATIVELIB, dir + "testlib.so", fs::copy_options::overwrite_existing);
  const std::string script = dir + "app.js";
  // Only a plain file name beside the script: a path to the very file loads nothing.
  for (const std::string& path : {dir + "testlib", std::string("../native/testlib"), std::string("./testlib")}) {
    SCOPED_TRACE(path);
    const std::string refused = Outcome(root, "new Library('" + path + "'); return 'loaded'", script);
    EXPECT_TRUE(refused.starts_with("threw: Library ")) << refused;
    EXPECT_TRUE(refused.ends_with(".x64.so does not exists!")) << refused;
    EXPECT_FALSE(Mapped(dir + "testlib.so"));
  }
  EXPECT_EQ(Outcome(root,
                    "globalThis.lib = new Library('testlib');\n"
                    "const add = lib.getMethod('add', 'cdecl', 'int', 'int', 'int');\n"
                    "return JSON.stringify([add(2, 3), lib.getMethod('noSuchFunction', 'cdecl', 'int') === undefined])",
                    script),
            "[5,true]");
  EXPECT_EQ(Outcome(root, "new Library('absent'); return 'loaded'", script),
            "threw: Library " + dir + "absent.so or " + dir + "absent.x64.so does not exists!");
  // A second library object of the same file; both go with the context.
  EXPECT_EQ(Outcome(root, "globalThis.again = new Library('testlib'); return typeof again.getMethod", script),
            "function");
  EXPECT_TRUE(Mapped(dir + "testlib.so"));
  root.JSContextDestroy();
  EXPECT_FALSE(Mapped(dir + "testlib.so")) << "a library stayed loaded after its context";
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_script_services"); }
