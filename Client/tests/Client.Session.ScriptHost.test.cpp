// Client.Session.ScriptHost.test.cpp - the session's script host in a real context over the real
// runtime: the prelude's class imports and their order, the base script's behaviours, the priority
// pump, the cleanup at the context's end (also on a clone), the factories without a context, the
// module files written for classes (encrypted outside developer mode) and the scanner module check.
// The session is logged in over the recording fake with a class list of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "Client.Application.h"
#include "Client.DataClass.h"
#include "Client.DataClasses.h"
#include "Client.DataRecord.Versions.h"
#include "Client.ModuleFiles.h"
#include "Client.Session.ScriptHost.h"
#include "Client.Storage.h"
#include "Common.Consts.h"
#include "Common.Data.h"
#include "Common.Query.Model.h"
#include "Common.JS.h"
#include "Common.MainThread.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Crypto.h"
#include "FakeDependency.h"
#include "FakeRecordingTransaction.h"
#include "Client.SystemGenerator.h"
#include "ScriptContextTestSupport.h"
#include "UIHostTestSupport.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

// The stream is opened in binary mode so that the bytes come back as they lie on disk, which the
// encrypted module files and the CRLF line ends of the type declarations need. A file that cannot
// be opened gives an empty string and no error, so a test that reads a missing file fails at its
// comparison and not here.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A test names the node's classes with Class() first and then calls Start(), because the prelude
// reads the class list while the context is made. A class added later is seen by the next context.
// The reports of a test gather in fReports in the order they were made, over later logins too, so
// a test that counts exactly clears the list first or filters by kind and text.
class ScriptHostTest : public ScriptContextTest {
protected:
  // The session is released before the reports are read, so that what its end reports is still in
  // the list. The base fixture's own teardown comes last, since the reports are used until then.
  void TearDown() override {
    fSession.reset();
    // The errors go to stderr only when KS_SHOW_REPORTS is in the environment; an empty value
    // counts as set, because getenv then still gives a pointer.
    for (const TReport& r : fReports)
      if (r.Kind == 2 && ::getenv("KS_SHOW_REPORTS")) std::fprintf(stderr, "report: %s\n", r.Text.c_str());
    ScriptContextTest::TearDown();
  }

  //! Logs in again (in developer mode when asked) with the test's class list in the slot.
  void ReLogIn(bool developer, bool withCreator = false) {
    // Assigning a new session to the pointer would build the new one while the old one still
    // lives. The reset ends the old session, with its context, before the login answers change and
    // before another session is constructed.
    fSession.reset();
    // Developer mode is a developer's only.
    Accept(UserSet(kUserID, "anna"), developer ? std::vector<std::string>{TSessionUser::kDevelopersGroupID}
                                               : std::vector<std::string>{});
    // A session that is to be cloned needs the creator function, so it is built by hand here and
    // given the grantee class explicitly. The other path takes the fixture's usual session.
    if (withCreator) {
      fSession = std::make_unique<TProbeSession>(Creator(), Reporter());
      fSession->SetGranteeDataClass(fGranteeClass);
    } else {
      fSession = NewSession();
    }
    // ASSERT_TRUE leaves this helper only, not the test that called it: after a refused login the
    // class list is not set and the test goes on to its next line with a recorded failure.
    ASSERT_TRUE(fSession->Login("node.example", "anna", "pw", "kes.trova.dk", developer));
    // The slot belongs to the session, so a new login starts without the test's classes. It has to
    // be filled before Start(), or the prelude would not see the classes the test listed.
    fSession->SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(fClasses.get()));
  }

  // The result is taken as a string. Scripts run for their effect alone therefore end in an empty
  // string literal, and numbers or booleans are turned into text with String() or join() before
  // they are compared.
  std::string Eval(const std::string& code) { return JSEval<std::string>(*fSession, "test.js", code); }

  //! The errors reported, but for those of the container application, which the fake node does not
  //! hold.
  std::vector<std::string> Failures() const { return ScriptErrors(); }

  //! The texts of the reports of a kind.
  std::vector<std::string> Reports(int32_t kind) const {
    // The texts are copied in the order of reporting, so the result stays valid after fReports is
    // cleared. In these tests kind 0 is what Kestrova.logInfo writes, kind 1 holds the warnings
    // and kind 2 the errors.
    std::vector<std::string> texts;
    for (const TReport& r : fReports)
      if (r.Kind == kind) texts.push_back(r.Text);
    return texts;
  }
};

// The classes a node's list holds: system classes with script names, a custom class, one without
// a script name and one whose script name is no identifier.
TEST_F(ScriptHostTest, ThePreludeImportsTheSystemClassesOnlyAndReportsUnusableScriptNames) {
  // Two names are looked up for a system class: the record class User and the list class Users.
  // ORDERS has a usable script name but is no system class, so the prelude leaves it undefined and
  // says nothing about it.
  Class("SYS$APP", "App");
  Class("SYS$USER", "User");
  Class("ORDERS", "Orders");
  Class("NOJS", "");
  // The name holds statements. Pasted as it stands into the generated prelude it would run and set
  // globalThis.pwned, and the typeof below would give "number" instead of "undefined".
  Class("SYS$EVIL", "X; globalThis.pwned = 1; let y");
  Start();
  ASSERT_TRUE(fSession->JSContextCreated());
  EXPECT_EQ(Eval("[typeof globalThis.User, typeof globalThis.Users, typeof globalThis.App, typeof globalThis.Orders, "
                 "typeof globalThis.pwned].join()"),
            "function,function,function,undefined,undefined");
  EXPECT_EQ(Eval("User.dataClass.classDatabaseName + '/' + User.dataClass.className"), "SYS$USER/User");
  const std::vector<std::string> warnings = Reports(1);
  // Of the five classes two are reported: NOJS for its empty script name and SYS$EVIL for one that
  // is no identifier, in the order of the class list. The count is an ASSERT because the next
  // lines index the vector.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "Data class doesn't have JSName defined: NOJS");
  EXPECT_NE(warnings[1].find("SYS$EVIL"), std::string::npos);
  // The imports went through "class:": each system class has its module in its class folder, the
  // custom class none.
  const std::string root = fSession->ClassRootDir();
  // The paths are put together by plain concatenation, so ClassRootDir() has to end with its
  // separator here and in the other tests that read a class module.
  EXPECT_TRUE(fs::exists(root + "User/class.mjs"));
  EXPECT_FALSE(fs::exists(root + "Orders/class.mjs"));
}

TEST_F(ScriptHostTest, TheContextIsReadyOnlyOnceTheImportsSettledAndTheClassesInitialized) {
  // The initializer records whether the global User exists at the moment it runs. The expected
  // "[true]" holds two facts: the import had been assigned already, and the initializer ran once,
  // since a second run would give "[true,true]".
  Class("SYS$USER", "User",
        "static async __initialize() { (globalThis.__inits = globalThis.__inits || []).push(typeof globalThis.User === 'function'); }");
  Start();
  // Nothing is pumped between Start() and this read. The asynchronous initializer must therefore
  // have run by the time Start() returns.
  EXPECT_EQ(Eval("JSON.stringify(globalThis.__inits)"), "[true]");
}

TEST_F(ScriptHostTest, AFailureOverAMemberNotBuiltYetCountsUnlessTheTestNamesThatMember) {
  Class("SYS$APP", "App");
  // Every class of the table is built now: the script raises the refusal a class not built gives.
  Class("SYS$USER", "User",
        "static async __initialize() { throw new Error('The script class Attributes is not built yet.'); }");
  Start();
  const std::vector<std::string> failures = Failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("The script class Attributes is not built yet."), std::string::npos);
  // The message names the class Attributes, so a test that lists this name gets an empty list. A
  // test that expects a gap can thus let it pass while other failures still show.
  EXPECT_EQ(ScriptErrors({"Attributes"}), std::vector<std::string>{});
  EXPECT_EQ(ScriptErrors({"Attribute", "Attributess"}), failures);  // a name counts as a whole word
}

TEST_F(ScriptHostTest, DebuggingIsReportedBeforeAnyPreludeScriptRuns) {
  // A static block runs when the class's module is evaluated, so its log line marks the first
  // moment at which script code of a class runs. If debugging were reported later, this text would
  // be at index 0.
  Class("SYS$USER", "User", "static { Kestrova.logInfo('User loaded'); }");
  Start(true);
  ASSERT_GE(fReports.size(), 2u);
  EXPECT_EQ(fReports[0].Kind, 0);
  EXPECT_EQ(fReports[0].Text, "Debugging...");
  EXPECT_TRUE(GetJSContext(*fSession)->IsDebugging());
  EXPECT_FALSE(fSession->JSDebuggerWaitingForDebuggerClient());  // time-out 0: no wait
  // Stopping the debugger leaves the context in place: the next line asks the same session's
  // context again and finds the debugging state off.
  fSession->JSDebuggerStop();
  EXPECT_FALSE(GetJSContext(*fSession)->IsDebugging());
}

TEST_F(ScriptHostTest, TheBaseScriptsBehaviours) {
  Class("SYS$APP", "App");
  // The localize case, traced: the tag's parts "Hello " and "!" are joined to the key "Hello
  // {0}!", the replaced translation function answers "Hallo {0}!" for exactly that key and "?" for
  // another, and then {0} is filled with Ann. Filling before translating would give "?". The
  // iterator case calls the method on a plain object of length 2, so after "a" and "b" the third
  // next() is done.
  struct TCase {
    const char* Name;
    const char* Code;
    const char* Expected;
  } cases[] = {
      // Queries reach scripts from the classes that start them; the prelude's class makes none.
      {"a query is not made on its own",
       "(() => { try { new __Query(); return 'made'; } catch (e) { return e.message; } })()",
       "Cannot create Query object on its own. Use SomeClass.query() or SomeClass.select() method instead."},
      {"a header is found ignoring case",
       "new HTTPResponse({'Content-Type': 'text/plain'}, '').header('content-type')", "text/plain"},
      {"a missing header is empty", "'[' + new HTTPResponse({'Content-Type': 'x'}, '').header('Accept') + ']'", "[]"},
      {"localize translates the joined text and fills it",
       "App.dataClass.localization.__ = (t) => t === 'Hello {0}!' ? 'Hallo {0}!' : '?'; localize`Hello ${'Ann'}!`",
       "Hallo Ann!"},
      {"first of an array and of an empty one", "[7, 8].first() + ',' + [].first()", "7,undefined"},
      {"the index iterator of Storages",
       "const it = Storages.prototype[Symbol.iterator].call({length: 2, 0: 'a', 1: 'b'});"
       "[it.next().value, it.next().value, it.next().done].join()",
       "a,b,true"},
      {"the aliases", "[kestrova === Kestrova, io === IO, L === localize, typeof generators].join()",
       "true,true,true,object"},
  };
  Start();
  // The cases share one context, so what a case changes, such as App's translation function, stays
  // for the later ones. The case name goes with the failure because the code alone is hard to
  // recognise.
  for (const TCase& c : cases) EXPECT_EQ(Eval(c.Code), c.Expected) << c.Name;
}

TEST_F(ScriptHostTest, AQueryIsNotMadeOnItsOwnInDeveloperModeEither) {
  // The mode belongs to the login, so the test needs another session before its context is made.
  ReLogIn(true);
  Start();
  EXPECT_EQ(Eval("(() => { try { new __Query(); return 'made'; } catch (e) { return e.message; } })()"),
            "Cannot create Query object on its own. Use SomeClass.query() or SomeClass.select() method instead.");
}

// A pump call waits 1000 ms while a priority block's promise is pending, and the flag is down
// again however the block ends.
TEST_F(ScriptHostTest, APriorityBlockLowersItsFlagOnEveryWayOut) {
  Start();
  // Measures one call of the pump on the monotonic clock. The limit of 500 ms used below lies
  // halfway between a call that does not wait and the 1000 ms a call may wait during a priority
  // block, which leaves room on a loaded machine.
  auto pumpMs = [this] {
    const int64_t start = MonotonicMs();
    fSession->JSContextProcessMessages(false);
    return MonotonicMs() - start;
  };
  EXPECT_LT(pumpMs(), 500);
  // The promise's two settling functions are kept in a global, so that a later Eval can end the
  // block from outside. The empty catch handler keeps the rejection of the second case from being
  // an unhandled one.
  Eval("globalThis.__p = executePriorityBlock(() => new Promise((res, rej) => { globalThis.__settle = {res, rej}; }));"
       "globalThis.__p.catch(() => {}); ''");
  // The flag is read on both sides, as the script's property and as the native context's state,
  // because the pump's wait depends on the native one.
  EXPECT_EQ(Eval("String(Kestrova.jsHighPriority)"), "true");
  EXPECT_TRUE(GetJSContext(*fSession)->HighPriority());  // the pump may wait 1000 ms now
  const struct {
    const char* Name;
    const char* Start;
  } endings[] = {
      {"fulfilled", "__settle.res(1)"},
      {"rejected", "__settle.rej(new Error('no'))"},
      {"thrown", "try { executePriorityBlock(() => { throw new Error('x'); }); } catch (e) {}"},
  };
  // The first ending uses the block opened above; the others open a new one. For "thrown" the
  // pending block is fulfilled first, and then a block whose function throws before it returns a
  // promise runs. Its flag must be lowered on the way out of the exception, as no promise exists
  // that could settle.
  for (const auto& ending : endings) {
    if (std::string(ending.Name) != "fulfilled")
      Eval("globalThis.__p = executePriorityBlock(() => new Promise((res, rej) => { globalThis.__settle = {res, rej}; }));"
           "globalThis.__p.catch(() => {}); ''");
    if (std::string(ending.Name) == "thrown") Eval("__settle.res(0); ''");
    Eval(std::string(ending.Start) + "; ''");
    // Settling a promise only queues its reactions. The pump gives them their turn, and three
    // rounds cover a chain of reactions in which one queues the next.
    for (int i = 0; i < 3; ++i) fSession->JSContextProcessMessages(false);
    EXPECT_EQ(Eval("String(Kestrova.jsHighPriority)"), "false") << ending.Name;
    EXPECT_FALSE(GetJSContext(*fSession)->HighPriority()) << ending.Name;
    EXPECT_LT(pumpMs(), 500) << ending.Name;
  }
}

TEST_F(ScriptHostTest, TheCleanupUninitializesTheSystemClassesInReverseOrder) {
  Class("SYS$APP", "App", "static __uninitialize() { Kestrova.logInfo('uninit App'); }");
  Class("SYS$USER", "User", "static __uninitialize() { Kestrova.logInfo('uninit User'); }");
  Start();
  // What the start reported is dropped, so that the exact lists below hold the cleanup's reports
  // alone.
  fReports.clear();
  fSession->JSContextDestroy();
  EXPECT_FALSE(fSession->JSContextCreated());
  // The list was App, then User, so the cleanup runs User first. A class that uses another one
  // listed before it can still reach it in its own __uninitialize.
  EXPECT_EQ(Reports(0), (std::vector<std::string>{"uninit User", "uninit App"}));
  EXPECT_TRUE(Reports(2).empty());
  // The classes the context registered left the engine with it.
  for (const char* name : {"User", "Users", "App", "Apps", "__Record", "__Class"})
    EXPECT_EQ(JSGetClassTemplate(*fSession, name), nullptr) << name;
}

TEST_F(ScriptHostTest, ASecondContextSeesAClassAddedMeanwhile) {
  Class("SYS$APP", "App");
  Class("SYS$USER", "User");
  Start();
  // The first context exists already and does not learn of this class. The second one reads the
  // list again and imports Crew beside User.
  Class("SYS$CREW", "Crew");
  // A context is created while the session still has one: the old one is replaced and the engine
  // with its exported classes is used again. No error may be left from the change.
  fSession->JSContextCreate(false);
  EXPECT_EQ(Eval("typeof Crew + ',' + typeof User"), "function,function");
  EXPECT_EQ(Failures(), std::vector<std::string>{});
}

TEST_F(ScriptHostTest, OnACloneOnlyTheCleanupRunsAndTheCloneForgetsTheContext) {
  Class("SYS$USER", "User", "static __uninitialize() { Kestrova.logInfo('uninit User'); }");
  // Cloning needs the session built with the creator function, hence the second argument.
  ReLogIn(false, true);
  // The engine and the exported classes are made on the original session, and the context only on
  // the clone. This is the arrangement the test is about: the clone works on an engine that it
  // shares with the original.
  fSession->JSEngineCreate();
  fSession->JSExportClasses();
  std::unique_ptr<TSession> clone = fSession->Clone();
  // The clone gets the test's class list by hand, as a new login does. The cast holds because the
  // fixture's creator makes probe sessions.
  static_cast<TProbeSession*>(clone.get())->SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(fClasses.get()));
  clone->JSContextCreate(false);
  // The raw pointer is taken while the clone still knows its context. After JSContextDestroy() the
  // clone no longer gives it, and the test evaluates through this pointer to show that the context
  // itself lives on. It must not be used once the sessions are gone.
  Tv8Context* context = GetJSContext(*clone);
  ASSERT_NE(context, nullptr);
  fReports.clear();
  clone->JSContextDestroy();
  EXPECT_FALSE(clone->JSContextCreated());
  EXPECT_EQ(Reports(0), std::vector<std::string>{"uninit User"});
  // Not released: the context still evaluates, without the class's globals; its classes stay.
  EXPECT_EQ(context->Eval<std::string>("t.js", "typeof globalThis.User"), "undefined");
  EXPECT_NE(JSGetClassTemplate(*fSession, "User"), nullptr);
  // The clone ends before the fixture's teardown releases the original, whose engine it works on.
  clone.reset();
}

TEST_F(ScriptHostTest, TheFactoriesRefuseWithoutAContext) {
  // Only the engine exists at this point. Each factory must notice the absent context by itself
  // and name the kind of object it was asked for.
  fSession->JSEngineCreate();
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"Cannot create V8Object without JSContext!", [this] { NewV8Object<TQuery>(*fSession); }},
      {"Cannot create V8Event without JSContext!", [this] { NewV8Event<Tv8JsObject>(*fSession); }},
      {"Cannot create V8Event without JSContext!", [this] { NewV8EventPtr<Tv8JsObject>(*fSession); }},
      {"Cannot create V8jsObject without JSContext!", [this] { NewV8jsObject(*fSession); }},
      {"Cannot create V8PromiseResolver without JSContext!", [this] { NewV8PromiseResolver(*fSession); }},
  };
  // A try block is used in place of EXPECT_THROW because the message is compared as well. It is
  // searched and not matched whole, so text that the assertion adds around it does not matter. An
  // exception of another type leaves the loop and fails the test.
  for (const auto& [message, call] : cases) {
    try {
      call();
      ADD_FAILURE() << message << ": nothing raised";
    } catch (const EAssertionFailed& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  fSession->JSExportClasses();
  fSession->JSContextCreate(false);
  EXPECT_NE(NewV8jsObject(*fSession), nullptr);
  // The classes are exported between the engine's and the context's creation. Once a context
  // exists a further export is refused, so the order of these calls cannot be changed.
  EXPECT_THROW(fSession->JSExportClasses(), EAssertionFailed);
}

// The module of a class is written encrypted outside developer mode and plain in it; both load.
TEST_F(ScriptHostTest, AClassModuleIsEncryptedOutsideDeveloperModeOnly) {
  Class("SYS$USER", "User", "static get marker() { return 'plain source'; }");
  // The encrypted form is written first and the plain one second, into the class folder of the
  // same fixture. The second round therefore also shows that a file left from the other mode is
  // not taken over.
  for (bool developer : {false, true}) {
    ReLogIn(developer);
    Start();
    EXPECT_EQ(Eval("User.marker"), "plain source") << developer;
    const std::string text = ReadFile(fSession->ClassRootDir() + "User/class.mjs");
    // rfind with position 0 matches at the start alone, so this asks whether the file begins with
    // the marker. The two sides are compared as booleans: the marker stands there exactly when the
    // login is not a developer's. The next line asks the same of the readable source.
    EXPECT_EQ(text.rfind(kEncryptedModuleMarker, 0) == 0, !developer) << developer;
    EXPECT_EQ(text.find("plain source") != std::string::npos, developer) << developer;
  }
}

// A context makes each class's module again: a copy holding the same bytes as its user's own file
// of mode 0600 stays as it is; one with other bytes (the class changed, the file was damaged) or
// another mode is replaced, and the module loads.
TEST_F(ScriptHostTest, AClassModuleIsWrittenAgainOnlyWhenItsCopyDiffers) {
  // The fake class is kept, since its script is changed at the end of the test while the class
  // list still refers to it.
  const TRef<TFakeDataClass> user = Class("SYS$USER", "User", "static get marker() { return 'first'; }");
  ReLogIn(false);
  Start();
  const std::string path = fSession->ClassRootDir() + "User/class.mjs";
  // The inode number tells a replaced file from one written in place, which the bytes alone cannot
  // show. EXPECT is used because gtest's ASSERT needs a function that returns nothing; if stat
  // fails, the number is 0 from the zeroed struct.
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
  };
  const ino_t first = inode();
  const std::string bytes = ReadFile(path);
  // A new login and a new context make the module again from the same source. For the inode to
  // stay the encryption has to give the same bytes for the same source, path and key; a random
  // part in it would make each start rewrite the file.
  ReLogIn(false);
  Start();
  EXPECT_EQ(inode(), first);
  EXPECT_EQ(Eval("User.marker"), "first");

  // The first two changes truncate the file and write into it, so its inode and mode stay as they
  // were and the bytes alone differ. The third leaves the bytes and widens the mode from 0600 to
  // 0644. The temporary stream closes at the end of its statement, so the change is on disk before
  // the next login.
  const struct {
    const char* Name;
    std::function<void()> Change;
  } cases[] = {
      {"other bytes of the same length", [&] { std::ofstream(path, std::ios::binary) << std::string(bytes.size(), 'x'); }},
      {"cut short", [&] { std::ofstream(path, std::ios::binary) << bytes.substr(0, bytes.size() / 2); }},
      {"mode 0644", [&] { fs::permissions(path, fs::perms(0644)); }},
  };
  for (const auto& c : cases) {
    // Taken before the damage, which itself keeps the inode. A difference after Start() thus comes
    // from the context that put a new file in place.
    const ino_t before = inode();
    c.Change();
    ReLogIn(false);
    Start();
    EXPECT_NE(inode(), before) << c.Name;
    EXPECT_EQ(ReadFile(path), bytes) << c.Name;
    // The mode is masked with perms::all and compared whole, so further bits for the group or
    // others would fail as well.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600)) << c.Name;
    EXPECT_EQ(Eval("User.marker"), "first") << c.Name;
  }

  // A changed class gives other bytes: they are written.
  user->Script = "static get marker() { return 'second'; }";
  ReLogIn(false);
  Start();
  EXPECT_EQ(Eval("User.marker"), "second");
  // With the script changed from "first" to "second" the encrypted bytes must differ from those
  // kept at the beginning. If they were equal, a changed class would be taken for an unchanged
  // one.
  EXPECT_NE(ReadFile(path), bytes);
}

// A damaged module, or one made under another file key, is refused naming the file, and none of
// its statements runs.
TEST_F(ScriptHostTest, AModuleThatDoesNotDecryptIsRefusedAndNothingOfItRuns) {
  Start();
  const std::string path = fSession->ClassRootDir() + "probe.mjs";
  // The last argument asks for the form used outside developer mode. The statement before the
  // export leaves a trace in the global object, which shows whether a part of a refused module
  // ran.
  const std::string good = ModuleFileBytes(path, "globalThis.sideEffect = 1; export const v = 1;", false);
  std::string flipped = good;
  // The fifth character from the end becomes B if it is A, and A otherwise. It thus changes
  // whatever it was and stays in the Base64 alphabet, so the refusal must come from the decryption
  // and not from the decoding of the text.
  flipped[flipped.size() - 5] = flipped[flipped.size() - 5] == 'A' ? 'B' : 'A';
  // These three bytes are encrypted in the regular way under the right key. The file decrypts, and
  // what refuses it is the check that the result is valid UTF-8.
  const std::string notUtf8 = ModuleFileBytes(path, "\xff\xfe\xfd", false);
  const struct {
    const char* Name;
    std::string Bytes;
    std::string Key;
  } cases[] = {
      {"one Base64 character changed", flipped, std::string(32, 'k')},
      {"cut short", good.substr(0, good.size() - 7), std::string(32, 'k')},
      {"another file key", good, std::string(32, 'q')},
      {"no UTF-8", notUtf8, std::string(32, 'k')},
  };
  for (const auto& c : cases) {
    // The key is written anew in each round, so that the case with another key cannot affect the
    // one after it. The file is read again through ReloadDeploymentSecrets(), since a change on
    // disk alone would not reach the keys in use.
    std::ofstream(SecretsFileName()) << "[File]\nKey=" << c.Key << "\nIV=" << std::string(16, 'v') << "\n";
    ReloadDeploymentSecrets();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.Bytes;
    const std::string result = Eval(
        "globalThis.__r = 'pending'; import(" + JSQuotedString(path) +
        ").then(() => { globalThis.__r = 'loaded'; }, (e) => { globalThis.__r = String(e.message ?? e); }); ''");
    // The import settles asynchronously, so the context is pumped until the outcome is there, at
    // most 50 times. If it does not settle, the outcome stays "pending" and the checks below fail
    // and print it.
    for (int i = 0; i < 50 && Eval("globalThis.__r") == "pending"; ++i) fSession->JSContextProcessMessages(false);
    const std::string outcome = Eval("globalThis.__r");
    EXPECT_NE(outcome.find("probe.mjs"), std::string::npos) << c.Name << ": " << outcome;
    EXPECT_NE(outcome.find("cannot be decrypted with this deployment's file key"), std::string::npos)
        << c.Name << ": " << outcome;
    // Had the first statement of the module run, sideEffect would be 1 and its typeof "number".
    EXPECT_EQ(Eval("typeof globalThis.sideEffect"), "undefined") << c.Name;
  }
}

TEST_F(ScriptHostTest, WithoutAFileKeyNoModuleIsWrittenPlain) {
  Class("SYS$USER", "User", "static get marker() { return 'plain source'; }");
  std::error_code ec;
  // The overload with an error code does not throw when the file is absent. The reload after it is
  // needed so that the key read earlier is forgotten.
  fs::remove(SecretsFileName(), ec);
  ReloadDeploymentSecrets();
  Start();
  EXPECT_EQ(Eval("typeof globalThis.User"), "undefined");
  const std::vector<std::string> errors = Reports(2);
  ASSERT_FALSE(errors.empty());
  // The failure is tied to the prelude's own script, which imports the classes. User stays
  // undefined and no file is left in its folder, so a source that cannot be encrypted is not
  // written at all.
  EXPECT_NE(errors[0].find("$classesInit.js"), std::string::npos) << errors[0];
  EXPECT_FALSE(fs::exists(fSession->ClassRootDir() + "User/class.mjs"));
}

TEST_F(ScriptHostTest, InDeveloperModeAnInvalidClassModuleIsReportedAndLoadedInSafeMode) {
  Class("SYS$USER", "User", "static { throw new Error('broken class script'); }");
  // The class's static block throws while its module is evaluated. In developer mode the class
  // must still exist afterwards, without its own script, so that the session can be used and the
  // script corrected.
  ReLogIn(true);
  Start();
  EXPECT_EQ(Eval("typeof globalThis.User"), "function");
  const std::vector<std::string> errors = Reports(2);
  ASSERT_FALSE(errors.empty());
  // The report begins with this sentence and an empty line, and the script's own error follows.
  // The class is named by its script name User, not by SYS$USER.
  EXPECT_EQ(errors[0].rfind("Data class User script is invalid and will not be loaded!\r\n\r\n", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("broken class script"), std::string::npos);
}

TEST_F(ScriptHostTest, JSCheckReportsAMissingOrUnpatchedScannerModule) {
  Start();
  const std::string header = fSession->AppsRootDir() + "node_modules/node-twain/src/TwainSDK.h";
  // The table runs from no file, through a header without the method, to one that declares it. The
  // last case holds nothing but that declaration, so the check looks at the text and needs no
  // complete class.
  const struct {
    const char* Name;
    const char* Content;  // nil: no file
    std::vector<std::string> Expected;
  } cases[] = {
      {"missing", nullptr, {"node-twain module is missing"}},
      {"not patched",
       "class TwainSDK {};",
       {"node-twain module is not patched. Please, publish 'closeDataSource()' method to "
        "node_modules\\node-twain\\src\\TwainSDK.h"}},
      {"patched", "void closeDataSource();", {}},
  };
  for (const auto& c : cases) {
    // The header is removed at the start of each round, so no case sees the file of the one
    // before. The error code variant keeps the first round from failing when there is nothing to
    // remove.
    std::error_code ec;
    fs::remove(header, ec);
    if (c.Content) {
      fs::create_directories(fs::path(header).parent_path());
      std::ofstream(header) << c.Content;
    }
    fReports.clear();
    fSession->JSCheck();
    // The whole list is compared and not searched. The patched header must give no error at all,
    // and the others one each.
    EXPECT_EQ(Reports(2), c.Expected) << c.Name;
  }
}

TEST_F(ScriptHostTest, TheTypeDeclarationFileIsWrittenWholeInDeveloperMode) {
  Class("SYS$APP", "App");
  Class("SYS$USER", "User");
  // The declarations are written for a developer's login, so the fixture's session is replaced
  // before the context is made.
  ReLogIn(true);
  Start();
  const std::string path = fSession->CacheRootDir() + "@types/kestrova/types.d.ts";
  const std::string text = ReadFile(path);
  // The lines are searched in the raw text, which ReadFile leaves with its line ends. The later
  // group of lines contains "\r\n" on purpose: a setter's line must end right after its
  // parenthesis and semicolon, without a return type.
  EXPECT_NE(text.find("declare class __Record extends __record"), std::string::npos);
  EXPECT_NE(text.find("declare module \"class:User\""), std::string::npos);
  // The user-interface classes with their declaration texts, which the checker takes too.
  for (const char* line : {"declare class UI {", "  static readonly hwnd: number;", "  static cursor: Cursor;",
                           "  static readonly sessions: UISession[];", "  static prompt( text: string, defaultInput?: string ): any;",
                           "  static browse( options?: BrowseOptions ): string[] | undefined;",
                           "  addInfo(text: any, clickHandler?: ()=>any): void;",
                           "declare class UIStatus {", "  text( status: string ): void;", "declare class Command {",
                           "  label: string | (()=>string);", "declare class __class {",
                           "  readonly classParent: __class;", "  readonly availableRights: Right[];",
                           "  grantRights( grantee: __grantee, allow: string[], deny: string[] ): void;",
                           "  readonly logsChanges: boolean;",
                           // The global functions, as the strict checker takes them.
                           "declare function executeSQL( storages: Storage[], sql: string, ...params: Parameter[] ): "
                           "__Records;",
                           "declare function executeSQLProcedure( storages: Storage[], proc: string, ...params: "
                           "Parameter[] ): __Records;",
                           "declare function runAppOnServer(id: string, name: string, appArgs: string, wait: boolean): "
                           "string;",
                           "declare function schedulerCheck(): void;"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // The accessors of the attribute and the values list's delete as the strict checker takes them:
  // a setter without a return type, a method with one.
  for (const char* line : {"declare class Attribute {\r\n", "  get margins(): Margins;\r\n",
                           "  set margins(m: Margins | MarginsIntf | number | string);\r\n",
                           "  get values(): AttributeValues;\r\n", "  set values(m: AttributeValueArray | any[] );\r\n",
                           "  get attributes(): Attributes;\r\n", "  set attributes(m: Attributes | AttributeArray);\r\n",
                           "  get subattributes(): Attributes;\r\n",
                           "  set subattributes(m: Attributes | AttributeArray);\r\n",
                           "  delete( value: any ): void;\r\n", "  invalidate( withChildren?: boolean ): void;\r\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // Nothing beside the file stays from its writing.
  for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path()))
    EXPECT_EQ(entry.path().filename(), "types.d.ts");
  // The pinned type checker takes it as it is.
  const std::string tsc = KS_TSC;
  // The skip comes after the checks of the text, so those have run and count even on a machine
  // without the checker.
  if (!fs::exists(tsc)) GTEST_SKIP() << "the type checker is not installed: " << tsc;
  const std::string out = fRoot.Path() + "/tsc.txt";
  // The checker runs without writing output, in strict mode. The error stream is redirected after
  // the standard one, so both end up in the same file.
  const std::string command = "node '" + tsc + "' --noEmit --strict '" + path + "' > '" + out + "' 2>&1";
  // A status of 0 means that the command ran and found no error. Otherwise the first 4000
  // characters of its output go into the failure, enough to see the first complaints without
  // flooding the log.
  EXPECT_EQ(std::system(command.c_str()), 0) << ReadFile(out).substr(0, 4000);
}

// A class's unload drops its module from the context, so that the next import loads it anew.
TEST_F(ScriptHostTest, UnloadClassDropsTheClassModuleFromTheContext) {
  Class("SYS$APP", "App");
  // A real TDataClass is used and not the fixture's fake one, because UnloadClass is the method
  // under test. It gets its script name and script by hand and is then marked unmodified.
  TRef<TDataClass> unit = NewClass("SYS$UNIT", 0, {}, "C0000000000000000000000000000077");
  unit->SetJSName("Unit");
  unit->SetScript("static { Kestrova.logInfo('Unit loaded'); }");
  unit->SetModified(false);
  Start();
  // Adding the comparison counts the matching reports. The static block runs once for each
  // evaluation of the module, so the number of these lines is the number of loads.
  const auto loads = [this] {
    int n = 0;
    for (const std::string& t : Reports(0)) n += t == "Unit loaded";
    return n;
  };
  ASSERT_EQ(loads(), 1);
  // The import's promise sets a global flag, and the context is pumped until it is set, 50 rounds
  // at most. A module still held by the context is given back without being evaluated again, so
  // the count stays at 1 until the class is unloaded.
  auto importAgain = [this] {
    Eval("globalThis.__done = false; import('class:Unit').then(() => { globalThis.__done = true; }); ''");
    for (int i = 0; i < 50 && Eval("String(globalThis.__done)") != "true"; ++i) fSession->JSContextProcessMessages(false);
  };
  importAgain();
  EXPECT_EQ(loads(), 1);  // still loaded
  // The argument false leaves dependants out, so only the module of this class is dropped.
  unit->UnloadClass(false);
  importAgain();
  EXPECT_EQ(loads(), 2);
}

// An edited class unloads the modules of the classes that depend on it, deepest dependants first
// and each once, and its own module last; a deleted class unloads its own alone.
TEST_F(ScriptHostTest, UnloadClassUnloadsTheDependantsFirstAndEachOnce) {
  Class("SYS$APP", "App");
  TRef<TDataClass> unit = NewClass("UNIT", 0, {}, "C0000000000000000000000000000077");
  unit->SetJSName("Unit");
  unit->SetModified(false);
  // UNIT <- ORDERS <- LINES <- UNIT (a cycle back), UNIT <- LINES again, UNIT <- NOTES <- NOJS.
  TRef<TFakeDataClass> orders = Class("ORDERS", "Orders");
  TRef<TFakeDataClass> lines = Class("LINES", "Lines");
  TRef<TFakeDataClass> notes = Class("NOTES", "Memos");
  TRef<TFakeDataClass> nojs = Class("NOJS", "");
  // Gives a fake class the list of classes that depend on it, as lookups named PARENT. SrcClass is
  // set after the adding, since the entry itself is made from the dependant alone and does not
  // know whose list it is in.
  const auto dependants = [](TFakeDataClass& of, std::vector<TRef<IDataClass>> classes) {
    TRef<TFakeDependencies> list = MakeRef<TFakeDependencies>();
    for (const TRef<IDataClass>& c : classes)
      list->Add(MakeRef<TFakeDependency>(TDataClassTypes::DependencyType::LookupDependency, c, "PARENT"))->SrcClass =
          of.GetName();
    of.ClassesDependOnMe = TRef<IDataClassDependencies>(list.get());
  };
  // These three calls build the edges behind the direct dependants. LINES points back to UNIT, so
  // a walk that did not remember the classes it has met would not end.
  dependants(*orders, {TRef<IDataClass>(lines.get())});
  dependants(*lines, {TRef<IDataClass>(unit.get())});
  dependants(*notes, {TRef<IDataClass>(nojs.get())});
  Start();
  // Rows as the node gives them for the classes that depend on UNIT: this class first, the
  // dependant as the referenced one; a row may name a class the session does not know.
  fReading->DataResult = Set({"CLASS_NAME", "FIELD_NAME", "REF_CLASS_NAME", "REF_FIELD_NAME", "REF_TYPE", "LABEL", "JS",
                              "POS"},
                             {{"UNIT", "ID", "ORDERS", "UNIT", "0", "", "", "1"},
                              {"UNIT", "ID", "GONE", "UNIT", "0", "", "", "2"},
                              {"UNIT", "ID", "LINES", "UNIT", "0", "", "", "3"},
                              {"UNIT", "ID", "NOTES", "UNIT", "1", "", "", "4"}});
  // Every unload the context runs is recorded before it runs.
  Eval("{ const u = globalThis.unrequire; globalThis.unrequire = (m) => { globalThis.__unloads.push(m); u(m); }; } ''");
  // The expected order is that of a depth-first walk from UNIT read backwards: it meets Unit,
  // Orders, Lines, then Memos. LINES is reached twice and unloaded once. GONE is not in the
  // session and NOJS has no script name, so neither appears, and NOTES shows under its script name
  // Memos.
  const struct {
    bool WithDependents;
    const char* Expected;
  } cases[] = {
      {true, "class:Memos,class:Lines,class:Orders,class:Unit"},
      {false, "class:Unit"},
  };
  for (const auto& c : cases) {
    Eval("globalThis.__unloads = []; ''");
    // The record of unloads is emptied just before, so each case sees its own. The number and
    // order of the calls matter, not whether a module was loaded at the time.
    unit->UnloadClass(c.WithDependents);
    EXPECT_EQ(Eval("globalThis.__unloads.join()"), c.Expected) << c.WithDependents;
  }
  EXPECT_TRUE(Failures().empty());
}

// A script's scope runs in the session's scope transaction; one left open rolls back when its
// context ends.
TEST_F(ScriptHostTest, ATransactionScopeOfAScriptCommitsRollsBackOrRollsBackWhenLeftOpen) {
  Start();
  // The expected calls are those the recording transaction saw. The case left open stands last for
  // a reason: it ends the context, and after it no further script could be run.
  const struct {
    const char* Name;
    const char* Code;
    std::vector<std::string> Calls;
  } cases[] = {
      {"commit", "{ const s = new TransactionScope(); s.commit(); } ''", {"Start", "Commit"}},
      {"rollback", "{ const s = new TransactionScope(); s.rollback(); } ''", {"Start", "Rollback"}},
      {"left open", "globalThis.__open = new TransactionScope(); ''", {"Start", "Rollback"}},
  };
  for (const auto& c : cases) {
    // The number of transactions acquired so far is the mark against which the case is measured.
    // One scope must take exactly one transaction from the node, and it is then the last in the
    // list.
    const size_t before = fReading->Acquired.size();
    Eval(c.Code);
    if (std::string(c.Name) == "left open") {
      // The open scope is visible on the session until the context goes. The cleanup then has to
      // roll it back and also clear the session's reference, which the last check of the loop asks
      // for.
      EXPECT_TRUE(fSession->GetScopeTransaction()) << c.Name;
      fSession->JSContextDestroy();
    }
    ASSERT_EQ(fReading->Acquired.size(), before + 1) << c.Name;
    EXPECT_EQ(fReading->Acquired.back()->Calls, c.Calls) << c.Name;
    EXPECT_FALSE(fSession->GetScopeTransaction()) << c.Name;
  }
}

// ---------------------------------------------------------------------------------------------
// Ad-hoc SQL results

//! A result set of one column and one row.
TRef<IData> OneColumn(const std::string& column, const Variant& value) {
  // A TData starts without columns and rows. Adding the field first gives the value a column 0,
  // and writing to row 0 makes the one row, as the tests see by a list of length 1.
  TRef<TData> data = MakeRef<TData>();
  data->GetFields()->Add(column);
  data->SetValue(0, 0, value);
  return data;
}

// Fixture for results of SQL statements. It starts the context itself, so the tests begin with a
// running session, and it grants the "sql" right without which nothing is sent.
class AdHocSQLTest : public ScriptHostTest {
protected:
  void SetUp() override {
    ScriptHostTest::SetUp();
    fGranteeClass->Granted = TRights("sql");
    Class("SYS$APP", "App");
    Start();
    // Every collection the session asks for is counted.
    Eval("globalThis.__gcs = 0; { const g = globalThis.gc; globalThis.gc = () => { ++globalThis.__gcs; g(); }; } ''");
  }
  // The recording fake answers with the given set. The returned pointer keeps the list, and with
  // it its temporary class, alive; a test that drops it gives the class's number free for the next
  // result.
  TSmartPointer<TDataRecords> Run(const TRef<IData>& result) {
    fReading->DataResult = result;
    return fSession->ExecuteSQL({}, "select 1", nullptr, nullptr);
  }
  static std::string NameOf(const TSmartPointer<TDataRecords>& list) { return list->GetDataClass()->GetName(); }
};

TEST_F(AdHocSQLTest, ResultsAreNumberedAndCollectedEveryFiftiethClass) {
  // The creation counter is static and goes on over the tests of one program, so whether this
  // first creation falls on a multiple of the frequency depends on what ran before. The test works
  // out the answer from the counter and expects two collections or none accordingly.
  const bool collects = TTemporaryDataClass::CreationCount() % TTemporaryDataClass::kGCFrequency == 0;
  TSmartPointer<TDataRecords> first = Run(OneColumn("X", Variant(int32_t(1))));
  ASSERT_TRUE(first.Assigned());
  EXPECT_EQ(NameOf(first), "__anonymous_10000");
  EXPECT_EQ(Eval("String(globalThis.__gcs)"), collects ? "2" : "0");
  TSmartPointer<TDataRecords> second = Run(OneColumn("X", Variant(int32_t(2))));
  // The first list is still held, so its number 10000 is taken and the second gets 10001.
  EXPECT_EQ(NameOf(second), "__anonymous_10001");
  EXPECT_EQ(Eval("String(globalThis.__gcs)"), collects ? "2" : "0");  // no collection for the second
  EXPECT_TRUE(second->IsOpened());
  EXPECT_TRUE(second->ReadOnly());
  EXPECT_EQ(second->Count(), 1);
  EXPECT_NE(JSGetClassTemplate(*fSession, "__anonymous_10001"), nullptr);
}

TEST_F(AdHocSQLTest, TheScriptFunctionsSendTheStoragesAndCopiesOfTheParametersAndGiveTheReadOnlyList) {
  // The answer for the storages is set and read first. Afterwards DataResult is replaced by the
  // SQL result, since the fake gives the same field for both.
  fReading->DataResult = Set({"ID", "TYP", "NAME"}, {{"5000000000000000000000000000000S", "W", "MAIN"}});
  TRef<TDataClassStorages> storages = MakeRef<TDataClassStorages>(fSession.get(), false, nullptr, 'W');
  storages->Open();
  TDataClassStorage* storage = storages->GetObject(0);
  ASSERT_NE(storage, nullptr);
  // The script is a function, so that the native storage can be handed in as an argument. Its
  // answer, "1,7,true,a,1,1", reads: one row, the value still 7 after 8 was written, a list of the
  // record list's class, the caller's parameter unchanged in name and value, and one row for the
  // second statement.
  const TRef<Tv8Function> run = JSEval<TRef<Tv8Function>>(*fSession,
      "test.js",
      "(s) => { const p = new Parameter('a', 1); const l = executeSQL([s, 'x', null], 'select 1', p, "
      "new Parameter('b', 'two')); const n = l.length; const x = l[0].getField('X'); x.value = 8; "
      "const single = executeSQL(s, 'select 2'); "
      "return [n, x.value, l instanceof __records, p.name, p.value, single.length].join(); }");
  fReading->DataResult = OneColumn("X", Variant(int32_t(7)));
  fReading->Calls.clear();
  const std::string answer = run->Call<std::string, TDataClassStorage*>(nullptr, storage);
  EXPECT_EQ(answer, "1,7,true,a,1,1");  // read-only: the write changes nothing
  // Other calls of the node may lie between the two statements, so they are filtered by operation.
  // Argument 1 holds the storages' names and argument 2 the statement.
  std::vector<std::vector<std::string>> sent;
  for (const auto& call : fReading->Calls)
    if (call.Operation == "ExecuteSQL") sent.push_back(call.Args);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0][1], "texts:MAIN");  // the storage object only
  EXPECT_EQ(sent[0][2], "s:select 1");
  EXPECT_EQ(sent[1][1], "texts:");  // a single storage object is no list
  // The procedure form goes the same way; no result set gives null.
  fReading->DataResult = nullptr;
  // The comparison with two equals signs accepts null as well as undefined.
  EXPECT_EQ(Eval("String(executeSQLProcedure([], 'proc') == null)"), "true");
  EXPECT_EQ(fReading->CountOf("ExecuteSQLProcedure"), 1);
  EXPECT_EQ(Eval("try { new Storage(); 'made' } catch (e) { e.message }"),
            "Cannot create \"Storage\" object on its own. Use Management.Storages instead.");
}

TEST_F(AdHocSQLTest, NoResultSetGivesTheEmptyPointerAndNoClass) {
  // The counter is read before and after: a statement without a result set must make no class. The
  // next real result then still gets 10000, so no number was used up either.
  const int32_t before = TTemporaryDataClass::CreationCount();
  EXPECT_FALSE(Run(nullptr).Assigned());
  EXPECT_EQ(TTemporaryDataClass::CreationCount(), before);
  EXPECT_EQ(NameOf(Run(OneColumn("X", Variant(int32_t(1))))), "__anonymous_10000");
}

TEST_F(AdHocSQLTest, AUserWithoutTheSqlRightIsRefusedBeforeAnythingIsSent) {
  // The fixture has granted the right already, so it is taken away here. The native functions
  // raise before the call reaches the node, which the sum of both counters shows.
  fGranteeClass->Granted = TRights();
  fReading->Calls.clear();
  EXPECT_THROW(fSession->ExecuteSQL({}, "select 1", nullptr, nullptr), EAccessDenied);
  EXPECT_THROW(fSession->ExecuteSQLProcedure({}, "proc", nullptr, nullptr), EAccessDenied);
  EXPECT_EQ(fReading->CountOf("ExecuteSQL") + fReading->CountOf("ExecuteSQLProcedure"), 0);
}

// A number is taken again only once its class left the context: the new class's records have
// the new columns and none of the old.
TEST_F(AdHocSQLTest, ANumberIsReusedOnlyAfterItsClassLeftTheContext) {
  {
    // The list lives in a block of its own, so its class is gone before the next statement. That
    // alone would free the number; the test is about the new class not being mixed with the old
    // script classes of the same name.
    TSmartPointer<TDataRecords> x = Run(OneColumn("X", Variant(int32_t(1))));
    EXPECT_EQ(NameOf(x), "__anonymous_10000");
  }
  TSmartPointer<TDataRecords> y = Run(OneColumn("Y", Variant(std::string("text"))));
  EXPECT_EQ(NameOf(y), "__anonymous_10000");
  // IndexOfName gives a negative number for a name that is not there. Y must be found and X must
  // not, although both results bear the name __anonymous_10000.
  EXPECT_GE(y->GetFields()->IndexOfName("Y"), 0);
  EXPECT_LT(y->GetFields()->IndexOfName("X"), 0);
  EXPECT_EQ(V2Str(y->Get<TDataRecord>(0)->GetValueByName("Y")), "text");
}

// The storages and parameters the script functions send, whatever the first argument holds.
TEST_F(AdHocSQLTest, TheScriptFunctionsSendOnlyStoragesAndAlwaysAParameterList) {
  fReading->DataResult = Set({"ID", "TYP", "NAME"}, {{"5000000000000000000000000000000S", "W", "MAIN"}});
  TRef<TDataClassStorages> storages = MakeRef<TDataClassStorages>(fSession.get(), false, nullptr, 'W');
  storages->Open();
  TDataClassStorage* storage = storages->GetObject(0);
  ASSERT_NE(storage, nullptr);
  fReading->DataResult = OneColumn("X", Variant(int32_t(1)));
  // In the first case the text 'MAIN', the number and the object are passed over and the storage
  // given twice is sent twice, hence "MAIN|MAIN". In the third the first argument is a text, so no
  // storage is sent, and 'b' among the parameters is skipped, which leaves "a=1,c=x" in their
  // order.
  const struct {
    const char* Call;  //!< over the storage s
    const char* Operation;
    const char* Storages;
    const char* Parameters;  //!< name=value, in order
  } cases[] = {
      {"executeSQL(['MAIN', s, 7, {}, s], 'select 1')", "ExecuteSQL", "texts:MAIN|MAIN", ""},
      {"executeSQL([], 'select 1')", "ExecuteSQL", "texts:", ""},
      {"executeSQL('MAIN', 'select 1', new Parameter('a', 1), 'b', new Parameter('c', 'x'))", "ExecuteSQL", "texts:",
       "a=1,c=x"},
      {"executeSQLProcedure(['x', s], 'proc')", "ExecuteSQLProcedure", "texts:MAIN", ""},
      {"executeSQLProcedure([s], 'proc', new Parameter('p', 2))", "ExecuteSQLProcedure", "texts:MAIN", "p=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Call);
    fReading->Calls.clear();
    // The kept parameters are cleared before the call. Otherwise a call that sent no list would
    // pass with the one of the case before.
    fReading->SqlParameters = nullptr;
    const TRef<Tv8Function> run =
        JSEval<TRef<Tv8Function>>(*fSession, "test.js", std::string("(s) => { ") + c.Call + "; return ''; }");
    run->Call<std::string, TDataClassStorage*>(nullptr, storage);
    ASSERT_EQ(fReading->CountOf(c.Operation), 1);
    EXPECT_EQ(fReading->LastOf(c.Operation).Args[1], c.Storages);
    ASSERT_TRUE(fReading->SqlParameters);  // a list even without a Parameter
    // Builds the same "name=value" form as the table, with a comma before each entry but the
    // first. A list without entries gives the empty text.
    std::string parameters;
    for (int32_t i = 0; i < fReading->SqlParameters->Count(); ++i) {
      const TRef<IParameter> p = fReading->SqlParameters->Get(i);
      parameters += (i ? "," : "") + p->IParameter_GetName() + "=" + V2Str(p->IParameter_GetValue());
    }
    EXPECT_EQ(parameters, c.Parameters);
  }
}

// ---------------------------------------------------------------------------------------------
// The registry of temporary classes

class TemporaryClassTest : public AdHocSQLTest {
protected:
  //! A class of one column, named by the creator's step, made usable as a select's creator does.
  TRef<TTemporaryDataClass> Make(const std::function<void(TTemporaryDataClass&)>& name) {
    // The steps follow an order: the check for classes to collect comes before the new object, the
    // naming before the fields, and the evaluation last. The generated script class contains the
    // name and the columns, so changes made after EvaluateScriptClass would not be in it.
    TTemporaryDataClass::CollectionCheck(*fSession);
    TRef<TTemporaryDataClass> made =
        MakeRef<TTemporaryDataClass>(fSession.get(), TRef<IDataClass>(fSession->GetChickenEggDataClass().get()));
    // The step is optional. Without it the class keeps the names that it was constructed with.
    if (name) name(*made);
    TClassField* field = made->GetDefinition()->GetFields()->Add();
    field->SetName("X");
    field->SetJavaScriptName("x");
    field->SetDataType(TDataClassField::DataType::dtInteger);
    made->EvaluateScriptClass(*fSession);
    return made;
  }
  // Asks the engine for the template of a script name. The registry behind Get() goes by the
  // class's own name instead, so the two can differ for one class, and the tests use this to tell
  // "in the context" from "alive".
  bool InContext(const std::string& jsName) { return JSGetClassTemplate(*fSession, jsName) != nullptr; }
};

// The generated class hands "__class" the class's name, which finds it (the evaluation fails
// otherwise), for the names of SQL, aliased and combined results alike.
TEST_F(TemporaryClassTest, GetFindsEachClassByTheNameItsGeneratedClassPasses) {
  // The names end in "#" because the number is known only after the object is made. With number
  // 10000, "Orders_aliased_#" becomes the name Orders_aliased_10000 and the script name
  // orders_aliased_10000. The SQL case leaves both empty and keeps the names the class gave
  // itself.
  const struct {
    const char* Kind;
    std::string Name, JSName;  //!< "#" stands for the class's number
  } cases[] = {
      {"SQL", "", ""},
      {"aliased", "Orders_aliased_#", "orders_aliased_#"},
      {"combined", "Orders_anonymous_#", "orders_anonymous_#"},
      {"combined, no class", "__anonymous_#", "__anonymous_#"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Kind);
    std::string name, jsName;
    TRef<TTemporaryDataClass> made;
    // The naming step copies the final names out to the variables of the loop, so the checks below
    // use what the class was really called. A failed lookup in the generated class would raise
    // inside Make, which the assertion around it catches.
    ASSERT_NO_THROW(made = Make([&](TTemporaryDataClass& t) {
      const std::string number = std::to_string(t.Number());
      name = c.Name.empty() ? t.GetName() : c.Name.substr(0, c.Name.size() - 1) + number;
      jsName = c.JSName.empty() ? t.GetJSName() : c.JSName.substr(0, c.JSName.size() - 1) + number;
      t.SetNames(name, jsName);
    }));
    EXPECT_EQ(TTemporaryDataClass::Get(name), made.get());
    EXPECT_EQ(made->GetDefinition()->GetName(), name);
    EXPECT_TRUE(InContext(jsName));
    // Out of the context but alive, it is still found; gone, it is not.
    TTemporaryDataClass::RemoveFromContext(*fSession, made->Number());
    EXPECT_FALSE(InContext(jsName));
    EXPECT_EQ(TTemporaryDataClass::Get(name), made.get());
    // For the classes whose two names are equal the lookup by script name would succeed, so the
    // check is left out for them.
    if (name != jsName) {
      EXPECT_EQ(TTemporaryDataClass::Get(jsName), nullptr);  // the name, not the script name
    }
    // This was the last reference. That Get() then finds nothing shows that the registry does not
    // keep classes alive; it knows them only for as long as somebody else holds them.
    made = nullptr;
    EXPECT_EQ(TTemporaryDataClass::Get(name), nullptr);
  }
}

// Two live results under one alias: the first has the bare alias, the next the alias and its own
// number, and each is found and taken out of the context alone.
TEST_F(TemporaryClassTest, AnAliasNamesOneClassAndASecondTakesItsNumber) {
  const TRef<TTemporaryDataClass> first = Make([](TTemporaryDataClass& t) { t.NameAfterAlias("o"); });
  const TRef<TTemporaryDataClass> second = Make([](TTemporaryDataClass& t) { t.NameAfterAlias("o"); });
  const std::string numbered = "o_" + std::to_string(second->Number());
  EXPECT_EQ(first->GetName(), "o");
  EXPECT_EQ(first->GetJSName(), "o");
  EXPECT_EQ(second->GetName(), numbered);
  EXPECT_EQ(second->GetJSName(), numbered);
  EXPECT_EQ(TTemporaryDataClass::Get("o"), first.get());
  EXPECT_EQ(TTemporaryDataClass::Get(numbered), second.get());
  // The class is taken out by its number, not by its name. The alias "o" is a prefix of "o_" and
  // the number, so the first class staying in the context shows that the removal does not reach
  // beyond the one meant.
  TTemporaryDataClass::RemoveFromContext(*fSession, second->Number());
  EXPECT_TRUE(InContext("o"));
  EXPECT_FALSE(InContext(numbered));
  TTemporaryDataClass::RemoveFromContext(*fSession, first->Number());
  EXPECT_FALSE(InContext("o"));
  // Its script classes gone, "o" still names the living first class: a third is numbered too.
  const TRef<TTemporaryDataClass> third = Make([](TTemporaryDataClass& t) { t.NameAfterAlias("o"); });
  EXPECT_EQ(third->GetName(), "o_" + std::to_string(third->Number()));
}

// A class that went leaves the context with the next creation, which then has the bare alias
// (and the number) again.
TEST_F(TemporaryClassTest, AnAliasOfAClassThatWentIsTheNextOnesAgain) {
  TRef<TTemporaryDataClass> first = Make([](TTemporaryDataClass& t) { t.NameAfterAlias("p"); });
  const int32_t number = first->Number();
  // The object ends here, but its script classes do not: the context still has "p" while the
  // registry has nothing under that name. The cleaning waits for the next creation, and only after
  // it can name and number be given out again.
  first = nullptr;
  EXPECT_TRUE(InContext("p"));
  EXPECT_EQ(TTemporaryDataClass::Get("p"), nullptr);
  const TRef<TTemporaryDataClass> second = Make([](TTemporaryDataClass& t) { t.NameAfterAlias("p"); });
  EXPECT_EQ(second->Number(), number);
  EXPECT_EQ(second->GetName(), "p");
  EXPECT_EQ(TTemporaryDataClass::Get("p"), second.get());
  EXPECT_TRUE(InContext("p"));
}

// The context's end takes every temporary class out of it, those whose lists are still held too.
TEST_F(TemporaryClassTest, TheContextsEndRemovesEveryClassAlsoThoseInUse) {
  // A result list and an aliased class are both held over the context's end, so neither can leave
  // the context merely because nobody uses it.
  TSmartPointer<TDataRecords> held = Run(OneColumn("X", Variant(int32_t(1))));
  const TRef<TTemporaryDataClass> aliased = Make([](TTemporaryDataClass& t) { t.NameAfterAlias("q"); });
  // The script name is copied now, as the checks after the change of context need it.
  const std::string sql = held->GetDataClass()->GetJSName();
  ASSERT_TRUE(InContext(sql));
  ASSERT_TRUE(InContext("q"));
  fSession->JSContextDestroy();
  // A new context is made on the same engine, so a template left behind by the old one would still
  // be found. The plural form is asked for too, since a class registers a record and a list class.
  fSession->JSContextCreate(false);
  EXPECT_FALSE(InContext(sql));
  EXPECT_FALSE(InContext(sql + "s"));
  EXPECT_FALSE(InContext("q"));
  // Leaving the context does not end the native class: while it is held, its name is still found.
  EXPECT_EQ(TTemporaryDataClass::Get("q"), aliased.get());
}

// ---------------------------------------------------------------------------------------------
// System generators

//! A result set of generator rows (ID, NAME, CODE, STARTWITH, INCREMENTBY).
TRef<IData> GeneratorRows(const std::vector<std::vector<Variant>>& rows) {
  // The five columns are added first, and each cell is then written at its row and column. The
  // rows have to give their values in the order of the column names.
  TRef<TData> data = MakeRef<TData>();
  for (const char* f : {"ID", "NAME", "CODE", "STARTWITH", "INCREMENTBY"}) data->GetFields()->Add(f);
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < rows[r].size(); ++c)
      data->SetValue(static_cast<int32_t>(r), static_cast<int32_t>(c), rows[r][c]);
  return data;
}

class GeneratorTest : public ScriptHostTest {
protected:
  // The rows are in place before a test calls Start(), because the prelude reads the stored
  // generators. The second name contains a space and so cannot name a script class.
  void SetUp() override {
    ScriptHostTest::SetUp();
    fReading->DataResult = GeneratorRows({{Variant(std::string(32, 'a')), Variant(std::string("Stored")),
                                           Variant(std::string()), Variant(1), Variant(1)},
                                          {Variant(std::string(32, 'b')), Variant(std::string("bad name")),
                                           Variant(std::string()), Variant(1), Variant(1)}});
    Class("SYS$APP", "App");
  }
  // Dereferences the session's pointer, so the session must have its generators at the time of the
  // call.
  TSystemGenerators& Generators() { return *fSession->GetSystemGenerators(); }
};

TEST_F(GeneratorTest, ThePreludeRegistersTheStoredGeneratorsAndSkipsAnUnusableName) {
  // A generated class extends Generator, so its prototype is Generator itself. The unusable name
  // must be absent from the object, not present with an undefined value, hence the "in" test. It
  // costs a warning and no error.
  Start();
  EXPECT_EQ(Eval("[Object.getPrototypeOf(generators.Stored) === Generator, 'bad name' in generators].join()"),
            "true,false");
  EXPECT_EQ(Failures(), std::vector<std::string>{});
  const std::vector<std::string> warnings = Reports(1);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("bad name"), std::string::npos);
}

TEST_F(GeneratorTest, AddSaveAndResetOfAGenerator) {
  Start();
  // Add() hands out an interface, while the test needs the members of the concrete class. The
  // identifier is there at once, 32 lower-case hexadecimal characters, before a name is given.
  TSystemGenerator* g = dynamic_cast<TSystemGenerator*>(Generators().Add().get());
  ASSERT_NE(g, nullptr);
  const std::string id = g->GetID();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_TRUE(g->GetName().empty());  // the identifier came before any field

  fReading->Calls.clear();
  g->Reset(9);  // unsaved: nothing is sent
  EXPECT_EQ(fReading->CountOf("GeneratorEdit"), 0);

  g->SetName("G");
  g->SetStart(5);
  g->SetIncrement(2);
  // The first save adds the generator on the node and registers its script class, so generators.G
  // can be used without a new context.
  g->Save();
  EXPECT_EQ(fReading->CountOf("GeneratorAdd"), 1);
  EXPECT_EQ(Eval("String(Object.getPrototypeOf(generators.G) === Generator)"), "true");

  // A save without changes sends nothing and still registers the classes again.
  Eval("globalThis.generators.G = undefined; ''");
  // The class was overwritten with undefined before. After this save it is a function again, while
  // the number of calls to the node is still 1, that of the first save.
  g->Save();
  EXPECT_EQ(fReading->CountOf("GeneratorAdd") + fReading->CountOf("GeneratorEdit"), 1);
  EXPECT_EQ(Eval("typeof generators.G"), "function");

  // The edit carries the new start value 3 together with the unchanged name and the increment 2.
  // The object's own start stays at 5, because a reset sets the running value on the server and
  // not the definition.
  g->Reset(3);
  EXPECT_EQ(fReading->LastOf("GeneratorEdit").Args,
            (std::vector<std::string>{TFakeRecordingSession::Arg(id), TFakeRecordingSession::Arg("G"),
                                      TFakeRecordingSession::Arg(""), TFakeRecordingSession::Arg(int32_t(3)),
                                      TFakeRecordingSession::Arg(int32_t(2)), TFakeRecordingSession::Arg(true)}));
  EXPECT_EQ(g->GetStart(), 5);

  // The script object reaches the server's next value.
  fReading->VariantResult = Variant(int32_t(7));
  // The result passes through the script object and back: the fake answers 7 and the call names
  // the generator by "G".
  EXPECT_EQ(Eval("String(new generators.G().nextValue())"), "7");
  EXPECT_EQ(fReading->LastOf("GeneratorNextValue").Args, std::vector<std::string>{TFakeRecordingSession::Arg("G")});
}

TEST_F(GeneratorTest, EveryNewOfAGeneratorClassGivesTheSessionsOneGenerator) {
  Start();
  // The fake gives 4 for each request. The expected calls are two from the first script, three
  // from the loop and one from the last, six in all; the loop's sum is 3 times 4, so 12.
  fReading->VariantResult = Variant(int32_t(4));
  fReading->Calls.clear();
  // Held, dropped and collected between two constructions in one script, and across scripts.
  EXPECT_EQ(Eval("(() => { const a = new generators.Stored(), b = new generators.Stored(); "
                 "return String([a === b, a.nextValue(), b.nextValue()]) })()"),
            "true,4,4");
  // Each round drops its object and collects at once, so the next construction meets a generator
  // whose script object may be gone. It must work all the same and give the session's generator
  // again.
  EXPECT_EQ(Eval("(() => { let n = 0; for (let i = 0; i < 3; ++i) { n += new generators.Stored().nextValue(); gc(); } "
                 "return String(n) })()"),
            "12");
  EXPECT_EQ(Eval("gc(); String(new generators.Stored().nextValue())"), "4");
  EXPECT_EQ(fReading->CountOf("GeneratorNextValue"), 6);
}

TEST_F(GeneratorTest, ANameThatCannotNameAClassIsRefusedBeforeTheServerHearsOfIt) {
  Start();
  TSystemGenerator* g = dynamic_cast<TSystemGenerator*>(Generators().Add().get());
  // As a class name this text would end one class early, run an assignment and open another class.
  // Save() has to refuse it before the add is sent and before script is generated, so three things
  // are checked: the exception, the call count and the global.
  g->SetName("G; globalThis.pwned = 1; class H");
  fReading->Calls.clear();
  EXPECT_THROW(g->Save(), EClientError);
  EXPECT_EQ(fReading->CountOf("GeneratorAdd"), 0);
  EXPECT_EQ(Eval("typeof globalThis.pwned"), "undefined");
}

TEST_F(GeneratorTest, GetByNameIsExactAndAMissingGeneratorsScriptClassRefuses) {
  Start();
  // The lookup minds case: "Stored" is found and "stored" is not. The identifier finds the same
  // row by its 32 characters.
  EXPECT_NE(Generators().GetByName("Stored"), nullptr);
  EXPECT_EQ(Generators().GetByName("stored"), nullptr);
  EXPECT_EQ(Generators().GetByID(std::string(32, 'a'))->GetName(), "Stored");
  // A class that a script derives itself takes its generator's name from the class, so the refusal
  // names Missing. The session has none of that name.
  EXPECT_EQ(Eval("class Missing extends Generator {}; try { new Missing(); 'made' } catch (e) { String(e.message) }"),
            "Generator Missing does not exist. If you have just created or modified this generator, please restart "
            "the application.");
}

// ---------------------------------------------------------------------------------------------
// Records and record lists in scripts

TEST_F(ScriptHostTest, ScriptsMakeRecordsAndListsOfAClassAndReadTheirStates) {
  Class("SYS$APP", "App");
  Class("SYS$NOTE", "Memo")->Flags = TFakeDataClass::kDocumentClass | TFakeDataClass::kHasDetails;
  Class("SYS$PLAIN", "Plain");
  Class("LOG$DEFAULT", "LogEntry");
  Start();
  // The list is a global that several cases share, so those that count its records begin with
  // clear(). A case added here should do the same.
  Eval("globalThis.list = new Memos(); ''");
  // The reverse case, traced: a, b, c become c, b, a; delete(7) lies outside and does nothing;
  // delete(0) takes out c and the delete operator b, so a is first and the length is 1, and
  // clear() gives 0. In the isModified case a new record marked unmodified counts as saved, and
  // marking it again makes it changed but not new.
  struct TCase {
    const char* Name;
    const char* Code;
    const char* Expected;
  } cases[] = {
      {"a new record", "const n = new Memo(); return [n instanceof Memo, n.isNew, n.isDeleted, n.isEditing, n.isChanged]",
       "true,true,false,false,true"},
      // A new record stays new when marked modified; marked unmodified it is saved as it stands.
      {"isModified is written", "const n = new Memo(); n.isModified = true; const stillNew = n.isNew; "
                                "n.isModified = false; const saved = [n.isNew, n.isChanged]; n.isModified = true; "
                                "return [stillNew, ...saved, n.isModified, n.isChanged]",
       "true,false,false,true,true"},
      {"the class's flags", "const n = new Memo(), p = new Plain(); return [n.isDocument, n.hasDetails, n.isMemoryClass, "
                            "n.hasSecurity, p.isDocument, p.hasDetails]",
       "true,true,false,false,false,false"},
      {"an unknown right is refused silently", "return [new Memo().checkRight('no such right'), "
                                               "list.checkRight('no such right')]",
       "false,false"},
      // The refusal keeps its text and names the wrapper's file and line after it.
      {"a record without a class", "try { new __Record(); return 'made' } catch (e) { return /^Cannot create __Record "
                                   "record object because Data Class parameter is missing! \\(v8\\.wrappers\\.Records"
                                   "\\.cpp, line [1-9][0-9]*\\)$/.test(e.message) || e.message }",
       "true"},
      // The step's text, then where the assertion stands.
      {"a list without a class", "try { new __Records(); return 'made' } catch (e) { return e.message.replace(/ "
                                 "\\([^()]*v8\\.wrappers\\.Records\\.cpp, line \\d+\\)$/, ' <at>') }",
       "Cannot create __records records object because Data Class parameter is missing! <at>"},
      {"a change-log record", "const e = new __record(new __class('LOG$DEFAULT', 'LogEntry')); "
                              "return [e instanceof __record, e.isNew]",
       "true,true"},
      {"saving a changed record", "const n = new Memo(); try { n.save(); return 'saved' } catch (e) { return e.message }",
       "Field WVER is missing a value\r\nField WVERD is missing a value\r\n"},
      {"a list's records", "list.clear(); const a = list.add(), b = list.add(); "
                           "return [list.length, list[0] === a, list[1] === b, list[2] ?? 'none', list[-1] ?? 'none', "
                           "a instanceof Memo, list instanceof Memos]",
       "2,true,true,none,none,true,true"},
      {"reverse, delete and clear", "list.clear(); const a = list.add(), b = list.add(), c = list.add(); "
                                    "const r = list.reverse() === list; const first = list[0] === c; list.delete(7); "
                                    "list.delete(0); delete list[0]; const left = list[0] === a; const n = list.length; "
                                    "list.clear(); return [r, first, left, n, list.length]",
       "true,true,true,1,0"},
      {"detach takes a record out of its list", "list.clear(); const a = list.add(); list.add(); a.detach(); "
                                                "return [list.length, a.isNew]",
       "1,true"},
  };
  // The function around the code gives each case its own scope, so all may declare a constant n in
  // the one context. An array result becomes text with commas between its values.
  for (const TCase& c : cases)
    EXPECT_EQ(Eval(std::string("(() => { ") + c.Code + " })().toString()"), c.Expected) << c.Name;
}

// The records and lists a script makes of applications and of change logs are of their own native
// kinds, as the session's lists give them, whichever way the script names the class; any other
// class's are plain (the class of classes needs a node's, its node program has it).
TEST_F(ScriptHostTest, ScriptsMakeRecordsOfTheSystemClassesOfTheirOwnNativeKinds) {
  Class("SYS$APP", "App");
  Class("LOG$DEFAULT", "LogEntry");
  Class("LOG$AUDIT", "AuditEntry");
  Class("SYS$PLAIN", "Plain");
  Start();
  // Puts the script's object into a global and reads it back natively, then names its C++ type.
  // The global keeps the object reachable while the native pointer is used.
  const auto kindOf = [this](const std::string& code) -> std::string {
    Eval("globalThis.made = (() => { " + code + " })(); ''");
    const Variant made = JSEval<Variant>(*fSession, "test.js", "globalThis.made");
    TObject* native = TTypeHelper::VariantAsObject<Tv8Object>(made);
    // The special kinds are asked for before the general ones. An application list is also a
    // TDataRecords and an application also a TDataRecord, as the suffix below relies on, so asking
    // the general type first would hide the difference the test is about.
    std::string kind = native == nullptr                        ? "none"
                       : dynamic_cast<TDataClasses*>(native)    ? "TDataClasses"
                       : dynamic_cast<TApplications*>(native)   ? "TApplications"
                       : dynamic_cast<TLogChanges*>(native)     ? "TLogChanges"
                       : dynamic_cast<TDataRecords*>(native)    ? "TDataRecords"
                       : dynamic_cast<TDataClass*>(native)      ? "TDataClass"
                       : dynamic_cast<TApplication*>(native)    ? "TApplication"
                       : dynamic_cast<TLogChange*>(native)      ? "TLogChange"
                       : dynamic_cast<TDataRecord*>(native)     ? "TDataRecord"
                                                                : "other";
    // Records tell whether they are new and the name of their class, lists their class alone. The
    // result reads, for example, "TLogChange new of LOG$DEFAULT".
    if (auto* record = dynamic_cast<TDataRecord*>(native))
      kind += std::string(record->IsNew() ? " new" : " stored") + " of " + record->GetDataClass()->GetName();
    else if (auto* list = dynamic_cast<TDataRecords*>(native))
      kind += " of " + list->GetDataClass()->GetName();
    // The global is emptied so that no object of one case is held while the next is made.
    Eval("globalThis.made = undefined; ''");
    return kind;
  };
  const struct {
    const char* Name;
    const char* Code;
    const char* Expected;
  } cases[] = {
      {"an application record", "return new __record(new __class('SYS$APP', 'App', ''))", "TApplication new of SYS$APP"},
      {"an application list", "return new __records(new __class('SYS$APP', 'App', ''))", "TApplications of SYS$APP"},
      {"a change-log record", "return new __record(new __class('LOG$DEFAULT', 'LogEntry', ''))",
       "TLogChange new of LOG$DEFAULT"},
      {"a change-log list", "return new __records(new __class('LOG$DEFAULT', 'LogEntry', ''))",
       "TLogChanges of LOG$DEFAULT"},
      {"another log class's record", "return new __record(new __class('LOG$AUDIT', 'AuditEntry', ''))",
       "TLogChange new of LOG$AUDIT"},
      // A log class's generated class hands its descriptor to the entry's constructor: a new
      // record of that class, not a saved entry.
      {"a log class's generated class", "return new LogEntry()", "TLogChange new of LOG$DEFAULT"},
      {"a log entry over a descriptor", "return new __log(AuditEntry.dataClass)", "TLogChange new of LOG$AUDIT"},
      {"a plain record", "return new Plain()", "TDataRecord new of SYS$PLAIN"},
      {"a plain list", "return new Plains()", "TDataRecords of SYS$PLAIN"},
  };
  for (const auto& c : cases) EXPECT_EQ(kindOf(c.Code), c.Expected) << c.Name;
  // The entry's class and the native constructor both have to be in the prototype chain, so a
  // script can test for either.
  EXPECT_EQ(Eval("(() => { const e = new LogEntry(); return [e instanceof __log, e instanceof LogEntry] })().join()"),
            "true,true");
  // An entry's constructor makes records of log classes only.
  EXPECT_EQ(Eval("(() => { try { new __log(Plain.dataClass); return 'made' } catch (e) { return e.message } })()"),
            "Cannot create __log record object of SYS$PLAIN, which is no change-log class!");
  EXPECT_EQ(Failures(), std::vector<std::string>{});
}

TEST_F(ScriptHostTest, AFieldObjectReadsItsDefinitionAndTheNamesOfItsPath) {
  // The order of the AddField and AddLookup calls fixes the positions that the scripts below pass
  // as numbers: 2 TITLE, 3 WEIGHT, 4 OWNER, 5 COPY, after the identifier at 0 and the name at 1. A
  // field put in between would shift the rest.
  TRef<TFakeDataClass> app = Class("SYS$APP", "App");
  TRef<TFakeDataClass> user = Class("SYS$USER", "User");
  user->AddLookup("HOME", TRef<IDataClass>(app.get()));  // 2: the second lookup of a path
  TRef<TFakeDataClass> note = Class("SYS$NOTE", "Memo");
  TClassField* title = note->AddField("TITLE");  // index 2, after ID and NAME
  title->SetJavaScriptName("title");
  title->SetLabel("Title");
  title->SetHint("What the note is about");
  title->SetSize(80);
  title->SetMust(true);
  title->SetDefaultValue(Variant(int32_t(7)));
  title->SetVisibilityFlags(TDataClassField::Visibility{TDataClassField::VisibilityFlag::inSearch,
                                                        TDataClassField::VisibilityFlag::inAttribute});
  note->AddField("WEIGHT", TDataClassField::DataType::dtDouble)->SetJavaScriptName("weight");  // 3
  note->AddLookup("OWNER", TRef<IDataClass>(user.get()));                                     // 4
  note->AddLookup("COPY", TRef<IDataClass>(user.get()))->GetLookUp()->SetByReference(false);  // 5
  // One field of each data type, from index 2 on, and two of types past the last.
  TRef<TFakeDataClass> kinds = Class("SYS$KINDS", "Kinds");
  // Field number i sits at position i + 2. The cast lets values beyond the enumeration through,
  // which the last two rounds need.
  for (int32_t type = 0; type <= 22; ++type)
    kinds->AddField("F" + std::to_string(type), static_cast<TDataClassField::DataType>(type));
  Start();
  // Shortens the making of field objects of Memo: the source is the database name with "S_" before
  // it, and the parent may be left out.
  Eval("globalThis.f = (i, name, js, parent) => new __Field(Memo.dataClass, i, 'S_' + name, name, js, parent); ''");
  // In the last case the fields run from type 0 to 22. Types 2 and 3 both show as 2, the types 4
  // to 8 as 7, and 12 as 13 like its neighbour; 9 to 11 and 14 to 20 keep their numbers. The two
  // past the end, 21 and 22, give 0. A text and a double are thus 13 and 7 in the cases above.
  struct TCase {
    const char* Name;
    const char* Code;
    const char* Expected;
  } cases[] = {
      {"the generated accessor", "const t = Memo.dataClass.title; return [t instanceof __Field, t === Memo.dataClass.title, "
                                 "t.dataClass === Memo.dataClass, t.fieldName, t.fieldDatabaseName, t.fieldIndex]",
       "true,true,true,title,TITLE,2"},
      {"the definition", "const t = f(2, 'TITLE', 'title'); return [t.fieldLabel, t.fieldHint, t.fieldSize, t.fieldType, "
                         "t.fieldDefaultValue, t.isOptional, t.isLookup, t.fieldSource, t.fieldVisibility.join('+')]",
       "Title,What the note is about,80,13,7,false,false,S_TITLE,search+attribute"},
      {"a number's type", "return [f(3, 'WEIGHT', 'weight').fieldType, f(3, 'WEIGHT', 'weight').isOptional]", "7,true"},
      {"an aggregate is a new object", "const t = f(2, 'TITLE', 'title'); const c = t.COUNT; "
                                       "return [c !== t.COUNT, c instanceof __field, c.fieldName, t.SUM.fieldIndex]",
       "true,true,title,2"},
      {"the all-fields object", "const a = Memo.dataClass.all; return [a.fieldIndex, a.fieldType, a.fieldSize, "
                                "a.fieldLabel === '', a.isLookup, a.isOptional, a.fieldDatabaseName, a.fieldName]",
       "-1,0,0,true,false,false,*,All"},
      {"a path through a lookup", "const o = f(4, 'OWNER', 'owner'); const n = new __Field(User.dataClass, 1, 'S', "
                                  "'NAME', 'name', o); return [o.isLookup, o.lookupKeyField, n.fieldFullName, "
                                  "n.fieldParent === o, f(2, 'TITLE', 'title').lookupKeyField === '']",
       "true,ID,owner.name,true,true"},
      {"a path through two lookups", "const o = f(4, 'OWNER', 'owner'), h = new __Field(User.dataClass, 2, 'S', 'HOME', "
                                     "'home', o), n = new __Field(App.dataClass, 1, 'S', 'NAME', 'name', h); "
                                     "return [h.isLookup, n.fieldFullName, n.fieldParent === h, h.fieldParent === o]",
       "true,owner.home.name,true,true"},
      {"a class no list has", "try { new __class('SYS$NOWHERE', 'Nowhere', ''); return 'made' } catch (e) { "
                              "const m = e.message, head = 'Cannot create SYS$NOWHERE record object because Data "
                              "Class cannot be found. Data Class index is incorect. Please, check JavaScript "
                              "generation.! ('; return [m.startsWith(head), /^[^()]+, line [0-9]+\\)$/.test(m.slice(head.length))] }",
       "true,true"},
      // The class's script name, then where the assertion stands.
      {"a field past the class's fields",
       "try { f(99, 'X', 'x'); return 'made' } catch (e) { return e.message.replace(/ \\([^()]*, line \\d+\\)$/, "
       "' <at>') }",
       "Cannot find data class field at position 99 in the data class Memo. Check data class JavaScript "
       "generation.! <at>"},
      {"a path through a lookup that stores no key", "const c = f(5, 'COPY', 'copy'); try { new __Field("
                                                     "User.dataClass, 1, 'S', 'NAME', 'name', c); return 'made' } "
                                                     "catch (e) { return e.message }",
       "The field copy.NAME cannot be reached: copy is a lookup field that is not by reference. Use copyNAME instead, "
       "if it exists."},
      // The numbers and the texts fold to one type each, the rest keep their own number.
      {"the types scripts see", "const t = []; for (let i = 0; i <= 22; ++i) t.push(new __Field(Kinds.dataClass, "
                                "i + 2, 'S', 'F' + i, 'f' + i).fieldType); return t.join(' ')",
       "0 1 2 2 7 7 7 7 7 9 10 11 13 13 14 15 16 17 18 19 20 0 0"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(Eval(std::string("(() => { ") + c.Code + " })().toString()"), c.Expected) << c.Name;

  // The names the query builder gives a field object a script made: its alias (which only the
  // query builder sets) replaces the last part of the names that show it, never the field path
  // or the source; a class's alias prefixes the source in place of its name.
  Eval("globalThis.o = f(4, 'OWNER', 'owner'); globalThis.h = new __Field(User.dataClass, 2, 'S_HOME', 'HOME', "
       "'home', o); ''");
  // The source of a field behind lookups is made of three parts: the root lookup's source, the
  // path down to the last lookup and the field's own source. For owner.home.name these are
  // S_OWNER, OWNER_HOME and S_NAME. For the lookup between they are S_OWNER, OWNER and S_HOME.
  // Asked by name, the class's database name stands in front, or its alias when it has one.
  const struct {
    const char* Name;
    const char* Code;  //!< the field object
    const char* Alias;  //!< set on it natively
    const char* FullName;
    const char* FullNameJS;
    const char* FieldPath;
    const char* SqlName;
    const char* AliasOrName;
    const char* RootByName;
    const char* Root;
    const char* SourceByName;
    const char* Source;
  } names[] = {
      {"a plain field", "f(2, 'TITLE', 'title')", "", "TITLE", "title", "TITLE", "TITLE", "TITLE", "SYS$NOTE_S_TITLE",
       "S_TITLE", "SYS$NOTE_S_TITLE", "S_TITLE"},
      {"a field of an aliased class", "new __Field(new __class('SYS$NOTE', 'Memo', 'm', Memo.dataClass), 2, 'S_TITLE', "
       "'TITLE', 'title')", "", "TITLE", "title", "TITLE", "TITLE", "TITLE", "m_S_TITLE", "m_S_TITLE", "m_S_TITLE",
       "m_S_TITLE"},
      {"an aliased field", "f(2, 'TITLE', 'title')", "heading", "heading", "heading", "TITLE", "TITLE", "heading",
       "SYS$NOTE_S_TITLE", "S_TITLE", "SYS$NOTE_S_TITLE", "S_TITLE"},
      {"a field through two lookups", "new __Field(App.dataClass, 1, 'S_NAME', 'NAME', 'name', h)", "",
       "OWNER_HOME_NAME", "owner.home.name", "OWNER_HOME_NAME", "OWNER_HOME_NAME", "OWNER_HOME_NAME",
       "SYS$NOTE_S_OWNER", "S_OWNER", "SYS$NOTE_S_OWNER_OWNER_HOME_S_NAME", "S_OWNER_OWNER_HOME_S_NAME"},
      {"an aliased field through two lookups", "new __Field(App.dataClass, 1, 'S_NAME', 'NAME', 'name', h)", "label",
       "OWNER_HOME_label", "owner.home.label", "OWNER_HOME_NAME", "OWNER_HOME_NAME", "label", "SYS$NOTE_S_OWNER",
       "S_OWNER", "SYS$NOTE_S_OWNER_OWNER_HOME_S_NAME", "S_OWNER_OWNER_HOME_S_NAME"},
      {"the lookup between", "h", "", "OWNER_HOME", "owner.home", "OWNER_HOME", "OWNER_HOME", "OWNER_HOME",
       "SYS$NOTE_S_OWNER", "S_OWNER", "SYS$NOTE_S_OWNER_OWNER_S_HOME", "S_OWNER_OWNER_S_HOME"},
      {"the all-fields object", "Memo.dataClass.all", "", "*", "All", "*", "*", "*", "SYS$NOTE_", "", "SYS$NOTE_", ""},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.Name);
    // The object is stored as the global probe, which keeps it alive during the checks and lets
    // the script below ask the same object for its COUNT.
    auto* field = TTypeHelper::VariantAsObject<TClassFieldJS>(
        JSEval<Variant>(*fSession, "test.js", std::string("globalThis.probe = ") + n.Code));
    ASSERT_NE(field, nullptr);
    // Written for each row, also with an empty text, so the object has exactly the alias that the
    // row expects.
    field->_alias = n.Alias;
    EXPECT_EQ(field->FullName(), n.FullName);
    EXPECT_EQ(field->FullNameJS(), n.FullNameJS);
    EXPECT_EQ(field->sql_FieldPath(), n.FieldPath);
    EXPECT_EQ(field->sql_Name(), n.SqlName);
    EXPECT_EQ(field->sql_AliasOrName(), n.AliasOrName);
    EXPECT_EQ(field->sql_SourceRoot(true), n.RootByName);
    EXPECT_EQ(field->sql_SourceRoot(false), n.Root);
    EXPECT_EQ(field->sql_Source(true), n.SourceByName);
    EXPECT_EQ(field->sql_Source(false), n.Source);
    // An aggregate is a copy that keeps the alias and the names, and its source keeps none.
    auto* count = TTypeHelper::VariantAsObject<TClassFieldJS>(JSEval<Variant>(*fSession, "test.js", "probe.COUNT"));
    ASSERT_NE(count, nullptr);
    // The aggregate has the alias and the source of the field, and its own mark COUNT. The
    // original's mark must stay empty, or later uses of the plain field would be counted as well.
    EXPECT_EQ(count->sql_AliasOrName(), n.AliasOrName);
    EXPECT_EQ(count->sql_Source(true), n.SourceByName);
    EXPECT_EQ(count->_aggregate, "COUNT");
    EXPECT_EQ(field->_aggregate, "");
  }
  // An alias in the middle of a path shows in the names built from the lookup's name.
  auto* inner = TTypeHelper::VariantAsObject<TClassFieldJS>(JSEval<Variant>(*fSession, "test.js", "h"));
  ASSERT_NE(inner, nullptr);
  // The alias is put on the global h, the lookup in the middle, and the field at the end is then
  // made over it. What is built for show uses hm, while the path and the source keep HOME, because
  // those have to match the database's names.
  inner->_alias = "hm";
  auto* last = TTypeHelper::VariantAsObject<TClassFieldJS>(JSEval<Variant>(
      *fSession, "test.js", "globalThis.probe = new __Field(App.dataClass, 1, 'S_NAME', 'NAME', 'name', h)"));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->FullName(), "OWNER_hm_NAME");
  EXPECT_EQ(last->FullNameJS(), "owner.hm.name");
  EXPECT_EQ(last->sql_FieldPath(), "OWNER_HOME_NAME");
  EXPECT_EQ(last->sql_Name(), "hm_NAME");
  EXPECT_EQ(last->sql_Source(false), "S_OWNER_OWNER_HOME_S_NAME");
}

// An icon of a name, as a class's icon list gives it.
class TNamedIcon : public TInterfacedObject, public IIcon {
public:
  // Only the name matters to the descriptor test, which reads it through classIcon. The other
  // members give neutral answers: no data, and -1 for no index.
  explicit TNamedIcon(std::string name) : fName(std::move(name)) {}
  std::string Name() override { return fName; }
  std::string Format() override { return "png"; }
  Variant IconData() override { return Variant(); }
  int32_t IconIndex() override { return -1; }

private:
  std::string fName;
};

TEST_F(ScriptHostTest, AClassDescriptorReadsItsClass) {
  TRef<TFakeDataClass> note = Class("SYS$NOTE", "Memo");
  note->ID = std::string(32, 'A');
  note->Label = "Notes";
  note->Description = "What was noted";
  note->Category = "Office";
  note->Icon = MakeRef<TNamedIcon>("note");
  // A document class whose files flag says otherwise: hasFiles follows the document flag.
  note->Flags = TFakeDataClass::kDocumentClass | TFakeDataClass::kHasSecurity | TFakeDataClass::kHasDetails;
  note->RecordIntegrity = true;
  note->LoggingChanges = true;
  // The opposite of the class above: a custom memory class with its files flag set but no document
  // class. Its identifier and label are emptied, so the descriptor must give empty texts and not
  // fail.
  TRef<TFakeDataClass> plain = Class("SYS$PLAIN", "Plain");
  plain->Flags = TFakeDataClass::kCustomClass | TFakeDataClass::kMemoryClass;
  plain->Files = true;
  plain->FileIntegrity = true;
  plain->ID.clear();
  plain->Label.clear();
  Start();
  // The digits of the expected texts follow this order. For Memo "100111101" reads: document
  // class, files, security, details, record integrity and logging are on. For Plain "011000010"
  // gives custom, memory and file integrity, with 0 for files although Files is true.
  const std::string flags = "['isDocumentClass', 'isCustomClass', 'isMemoryClass', 'hasFiles', 'hasSecurity', "
                            "'hasDetails', 'hasRecordIntegrity', 'hasFileIntegrity', 'logsChanges']";
  const struct {
    const char* Name;
    std::string Code;
    const char* Expected;
  } cases[] = {
      {"the texts", "const d = Memo.dataClass; return [d.classId, d.className, d.classDatabaseName, "
                    "d.classAlias === '', d.classLabel, d.classDescription, d.classCategory, d.classIcon].join('|')",
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA|Memo|SYS$NOTE|true|Notes|What was noted|Office|note"},
      {"a class without texts or icon", "const d = Plain.dataClass; return [d.classId, d.classLabel, "
                                        "d.classDescription, d.classCategory, d.classIcon].join('|')",
       "||||"},
      {"the flags", "return " + flags + ".map((f) => Memo.dataClass[f] ? 1 : 0).join('')", "100111101"},
      {"the other flags", "return " + flags + ".map((f) => Plain.dataClass[f] ? 1 : 0).join('')", "011000010"},
      {"an alias copy names its parent", "const d = Memo.dataClass, m = new __class('SYS$NOTE', 'Memo', 'm', d); "
                                         "return [m.classParent === d, m.classAlias, d.classParent, "
                                         "Memo.dataClass === d, m.classLabel]",
       "true,m,,true,Notes"},
      // A class that is no record of the session's has no security: nothing to list or change.
      {"the rights of a class without security", "const d = Memo.dataClass; d.grantRights(null, ['c'], []); "
                                                 "d.revokeRights(null); return [d.rights.length, "
                                                 "d.availableRights.length, d.maximumRight.length, "
                                                 "Array.isArray(d.rights)]",
       "0,0,0,true"},
      // The fake class is attached nowhere: both storage lists are empty lists scripts know.
      {"the storage lists of a class attached nowhere",
       "const d = Memo.dataClass; return [d.workingStorages instanceof Storages, d.workingStorages.length, "
       "d.archiveStorages.length].join('|')",
       "true|0|0"},
      // The transaction's failure reaches the script as it is.
      {"a schema the transaction cannot read", "try { return Memo.dataClass.schema(); } catch (e) { return e.message; }",
       "TFakeRecordingTransaction.Schema is not faked"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Eval("(() => { " + c.Code + " })().toString()"), c.Expected) << c.Name;
  // The asynchronous form rejects with the failure's text.
  Eval("globalThis.schemaOutcome = 'pending'; Memo.dataClass.schemaAsync().then(() => { schemaOutcome = 'resolved'; }, "
       "(e) => { schemaOutcome = e.message; }); ''");
  // Serves the program's queue and the context in turn until the promise settles. The 60 seconds
  // are a limit for a loaded machine and not a wait, since the loop ends with the outcome.
  for (const int64_t until = MonotonicMs() + 60000; MonotonicMs() < until && Eval("schemaOutcome") == "pending";) {
    CheckSynchronize(5);
    fSession->JSContextProcessMessages(false);
  }
  EXPECT_EQ(Eval("schemaOutcome"), "TFakeRecordingTransaction.Schema is not faked");
}

// The classes of the value tests: notes with a text, a number, a yes/no field, a lookup of a
// user and a detail list of lines.
class RecordValuesTest : public ScriptHostTest {
protected:
  // The whole class model is built before Start(), because the accessors that scripts use are
  // generated from the field definitions when the context is made. The scripts address fields by
  // number as well, so the order of the additions is part of what the tests rely on.
  void SetUp() override {
    ScriptHostTest::SetUp();
    using D = TDataClassField::DataType;
    Class("SYS$APP", "App");
    fUser = Class("SYS$USER", "User");
    Named(fUser->AddField("LOGIN"), "login");
    TRef<TFakeDataClass> lines = Class("SYS$LINE", "Line");
    // A must field: a Line without noteId cannot be saved, which the tests of failing saves use.
    Named(lines->AddField("NOTE_ID", D::dtFixString), "noteId")->SetMust(true);
    fNote = Class("SYS$NOTE", "Memo");
    Named(fNote->Definition().GetFields()->Get(1), "name");                   // 1 NAME
    Named(fNote->AddField("COUNT", D::dtInteger), "count");                   // 2
    Named(fNote->AddField("DONE", D::dtBoolean), "done");                     // 3
    TClassField* owner = Named(fNote->AddLookup("OWNER", TRef<IDataClass>(fUser.get())), "holder");  // 4
    // The lookup has a field list of its own, separate from the fields of the user class. LOGIN is
    // added there so that holder.login exists as a path.
    Named(TFakeDataClass::AddField(*owner->GetLookUp()->GetFields(), "LOGIN"), "login");
    for (const char* f : {"CUSR", "MUSR", "OUSR"}) fNote->AddField(f, D::dtFixString);  // 5 to 7
    fNote->Flags |= TFakeDataClass::kHasDetails;
    // The relation is entered on the master's side: lines depend on the note through NOTE_ID,
    // pointing to the note's ID, under the name "lines". That name is the property by which
    // scripts reach the detail list.
    TRef<TFakeDependencies> details = MakeRef<TFakeDependencies>();
    TFakeDependency* d = details->Add(MakeRef<TFakeDependency>(TDataClassTypes::DependencyType::MasterDetailDependency,
                                                               TRef<IDataClass>(lines.get()), "NOTE_ID", "lines"));
    d->SrcClass = "SYS$NOTE";
    d->SrcField = "ID";
    fNote->ClassesDependOnMe = details;
    // Create, write and delete are granted on the three classes. The tests of checkRight count on
    // "m" not being among them.
    for (TFakeDataClass* c : {fNote.get(), fUser.get(), lines.get()}) c->Granted = TRights("c,w,d");
    // The grantee class is a class of the list, as on a node: its records resolve to its script
    // class.
    fClasses->List.push_back(TRef<IDataClass>(fGranteeClass.get()));
    Start();
  }
  // Gives the field back, so that adding and naming fit in one expression and the caller can set
  // more on it.
  static TClassField* Named(TClassField* field, const std::string& js) {
    field->SetJavaScriptName(js);
    return field;
  }
  //! Each case's code runs in a function of its own; its result as text.
  template <class TCase, size_t N>
  void Check(const TCase (&cases)[N]) {
    for (const TCase& c : cases)
      EXPECT_EQ(Eval(std::string("(() => { ") + c.Code + " })().toString()"), c.Expected) << c.Name;
  }
  TRef<TFakeDataClass> fUser, fNote;
};

// One script with the text it must give. It stands at namespace level because many tests of the
// record fixture use it.
struct TScriptCase {
  const char* Name;
  const char* Code;
  const char* Expected;
};

TEST_F(RecordValuesTest, TheGeneratedAccessorsReadAndWriteValuesInTheFieldsType) {
  // The conversions show in the arithmetic: count set to '7' gives 8 after adding 1, where a
  // stored text would give "71". __getV(3) reads the raw value of DONE, so the T and F behind the
  // boolean accessor can be seen. A refused text must leave the count unset.
  const TScriptCase cases[] = {
      {"a number given to a text field is stored as text", "const n = new Memo(); n.name = 12; "
                                                           "return [typeof n.name, n.name]",
       "string,12"},
      {"a text given to a whole number is stored as a number", "const n = new Memo(); n.count = '7'; "
                                                               "return [typeof n.count, n.count + 1]",
       "number,8"},
      {"yes/no is kept as T or F", "const n = new Memo(); n.done = true; const yes = [n.done, n.__getV(3)]; "
                                   "n.done = false; return [...yes, n.done, n.__getV(3)]",
       "true,T,false,F"},
      {"null clears a value", "const n = new Memo(); n.count = 3; n.count = null; return n.count == null", "true"},
      {"a text that is no number is refused", "const n = new Memo(); try { n.count = 'seven'; return 'stored' } "
                                              "catch (e) { return n.count === null || n.count === undefined }",
       "true"},
      {"a position past the fields is a generation mismatch", "try { new Memo().__getV(42); return 'read' } "
                                                              "catch (e) { return e.message }",
       "Cannot find data class field at position 42 in the data class SYS$NOTE. Check data class JavaScript "
       "generation.!"},
      {"the internal write marks nothing modified", "const n = new Memo(); n.__isetV(1, 5, AttributeRawType.String); "
                                                    "return [n.name, typeof n.name]",
       "5,string"},
  };
  Check(cases);
}

TEST_F(RecordValuesTest, LookupsTakeARecordOrAKeyAndDetailsAreTheRelationsList) {
  // Position 4 is the lookup's key and position 0 the user's identifier, so setting a record also
  // writes its key, and null clears both. The positions tried for the details include the smallest
  // and the largest 32-bit number besides the neighbours of the one valid position 0.
  const TScriptCase cases[] = {
      {"a record set as lookup is read back", "const n = new Memo(), u = new User(); u.login = 'anna'; n.holder = u; "
                                              "return [n.holder === u, n.__getV(4) === u.__getV(0)]",
       "true,true"},
      {"null clears the lookup and its key", "const n = new Memo(), u = new User(); n.holder = u; n.holder = null; "
                                             "return [n.holder ?? 'none', n.__getV(4) ?? 'none']",
       "none,none"},
      {"the detail list is one list of the relation", "const n = new Memo(); const l = n.lines; "
                                                      "return [l instanceof __records, l === n.lines, l.length]",
       "true,true,0"},
      {"a position outside the detail relations gives undefined", "const n = new Memo(); "
                                                                   "return [n.__getD(0) === n.lines, ...[-1, 1, 3, 2147483647, "
                                                                   "-2147483648].map((i) => n.__getD(i) === undefined)]",
       "true,true,true,true,true,true"},
  };
  Check(cases);
}

TEST_F(RecordValuesTest, GetFieldHandsOutOneFieldOfTheRecord) {
  // getField takes the database name COUNT or the position 2, and the field tells both names. The
  // objects differ on each call, yet they read and write the record itself: after 4 is written
  // through the field and 1 added through the accessor, the field gives 5. Unknown names and
  // positions give null and raise nothing.
  const TScriptCase cases[] = {
      {"by name and by position", "const n = new Memo(); const a = n.getField('COUNT'), b = n.getField(2); "
                                  "return [a.name, a.dbName, a.index, b.index, a !== b, a instanceof __record_field]",
       "count,COUNT,2,2,true,true"},
      {"a missing name or position gives null", "const n = new Memo(); return [n.getField('NOPE'), n.getField(-1), "
                                                "n.getField(99), n.getField('')].map((f) => f == null).join('+')",
       "true+true+true+true"},
      {"the value reads and writes the record", "const n = new Memo(); const f = n.getField('COUNT'); f.value = 4; "
                                                "n.count = n.count + 1; return [f.value, f.isLookup, f.isOptional]",
       "5,false,true"},
      {"a lookup field's value is the looked-up record", "const n = new Memo(), u = new User(); const f = "
                                                         "n.getField('OWNER'); f.value = u; const same = n.holder === u; "
                                                         "f.value = null; return [same, f.isLookup, f.value ?? 'none']",
       "true,true,none"},
      {"a record object refused for a text field", "const n = new Memo(); try { n.getField('NAME').value = new User(); "
                                                   "return 'stored' } catch (e) { return e.message + '|' + (n.name ?? 'unset') }",
       "Invalid parameter! Cannot set record object as field value for non-lookup field NAME.|unset"},
      {"a field object is no script construction", "try { new __record_field(); return 'made' } catch (e) "
                                                   "{ return e.message }",
       "Cannot create record field in javascript. Fields are read only."},
  };
  Check(cases);
}

TEST_F(RecordValuesTest, ARecordsOtherMembersForwardToTheRecordModel) {
  // Runs the program's queue and the context until the script's save settles; a loaded machine
  // can take seconds for it, so the bound is wide.
  const auto WaitWhileSavePending = [this] {
    // Both queues are served, since a save finishes outside the script and its promise is settled
    // in the context. The loop ends as soon as the global is no longer "pending".
    for (const int64_t until = MonotonicMs() + 60000; MonotonicMs() < until && Eval("globalThis.saved") == "pending";) {
      CheckSynchronize(5);
      fSession->JSContextProcessMessages(false);
    }
  };
  // The cases use new records of a class without documents, files, security or logging. Members
  // that would need one of these answer with nothing or an empty list, so a script can ask without
  // checking the class first. A new record can be checked out, as it has the right "w" and is not
  // checked out.
  const TScriptCase cases[] = {
      {"access marks of a new record", "const n = new Memo(); return [n.notAccessed, n.isAccessed, "
                                       "n.isAccessedButModified, n.isLocked, n.isFinalized, n.isCheckedOut]",
       "false,true,false,false,false,false"},
      {"copyFrom takes the values", "const a = new Memo(), b = new Memo(); a.name = 'x'; a.count = 2; b.copyFrom(a); "
                                    "return [b.name, b.count]",
       "x,2"},
      {"a new record's master is none", "return new Memo().masterRecord ?? 'none'", "none"},
      {"revertoToThis is a version's only", "try { new Memo().revertoToThis(); return 'reverted' } catch (e) "
                                            "{ return e.message }",
       "Pethod revertoToThis() exists only on RecordVersion object."},
      // A record of a class without files has no file list.
      {"a record of a class without files has no file list", "return String(new Memo().files)", "undefined"},
      // The class has no security: the rights members give empty lists and change nothing.
      {"rights without security", "const n = new Memo(); const u = n.creator; n.grantRights(u, 'c', []); "
                                  "n.revokeRights(u); return JSON.stringify([n.rights, n.availableRights, "
                                  "n.maximumRight, n.isModified])",
       "[[],[],[],false]"},
      // Check-out asks only for "w" and a record not checked out; the check-in and its undo need one.
      {"a record of no document class has no versions or changed files", "const n = new Memo(); "
                                                                             "return [n.versions ?? 'none', "
                                                                             "n.isFilesChangedLocally, n.canCheckOut, "
                                                                             "n.canCheckIn, n.canCheckUndoOut]",
       "none,false,true,false,false"},
      {"a class that logs nothing has no changes", "return JSON.stringify(new Memo().changes)", "[]"},
  };
  Check(cases);
  // The asynchronous save fails as the synchronous one does: the promise rejects with its message,
  // which also goes to the context's error reports; one that succeeds fulfils.
  const std::string message = "Field NOTE_ID is missing a value\r\n";
  // The synchronous failure sets the text that the rejected promise must repeat. Both come from
  // the must field NOTE_ID left empty.
  EXPECT_EQ(Eval("try { new Line().save(); 'saved' } catch (e) { e.message }"), message);
  Eval("globalThis.saved = 'pending'; new Line().saveAsync().then(() => { saved = 'saved' }, "
       "(e) => { saved = String(e.message ?? e) }); ''");
  WaitWhileSavePending();
  EXPECT_EQ(Eval("globalThis.saved"), message);
  bool reported = false;
  for (const TReport& r : fReports) reported = reported || (r.Kind == 2 && r.Text.find("NOTE_ID") != std::string::npos);
  EXPECT_TRUE(reported);
  Eval("globalThis.saved = 'pending'; globalThis.line = new Line(); line.noteId = 'N1'; line.saveAsync().then("
       "() => { saved = 'saved' }, (e) => { saved = String(e.message ?? e) }); ''");
  WaitWhileSavePending();
  // With the field filled the promise fulfils, and the record is no longer new, so the save has
  // reached the record and not just the promise.
  EXPECT_EQ(Eval("[saved, line.isNew].join()"), "saved,false");
}

// A report made while a script runs is located by the script's frames, as many as its depth
// allows, the first one where the failing call stands; outside a script it has none.
TEST_F(RecordValuesTest, AReportDuringAScriptCarriesTheScriptsStackFrames) {
  const std::string script =
      "function inner() {\n"
      "  new Line().saveAsync().catch(() => {});\n"
      "}\n"
      "function middle() { inner(); }\n"
      "function outer() { middle(); }\n"
      "function top() { outer(); }\n"
      "function first() { top(); }\n"
      "first(); ''\n";
  fReports.clear();
  JSEval<std::string>(*fSession, "frames.js", script);
  // Gives a pointer into fReports, valid until that list is changed. The report is searched by its
  // text because others may be made during the script.
  auto saveReport = [this]() -> const TReport* {
    for (const TReport& r : fReports)
      if (r.Kind == 2 && r.Text.find("NOTE_ID") != std::string::npos) return &r;
    return nullptr;
  };
  const TReport* report = saveReport();
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->Frames, 5) << "six frames deep, the save reports five";
  EXPECT_NE(report->Url.find("frames.js"), std::string::npos) << report->Url;
  EXPECT_EQ(report->Line, 2);

  // The same report from native code with no script running has no frames.
  fReports.clear();
  // The depth asked for is 5 here too, but no script is on the stack, so there are no frames and
  // no script name to give.
  fSession->Error(2, "outside", Variant(), 5);
  ASSERT_EQ(fReports.size(), 1u);
  EXPECT_EQ(fReports[0].Frames, 0);
  EXPECT_EQ(fReports[0].Url, "");
}

TEST_F(RecordValuesTest, RecordsTheModelMakesHaveTheGeneratedAccessorsOfANewRecord) {
  // A list's add(): its records are made by the record model, not by `new`.
  const TScriptCase cases[] = {
      {"a record of a list's add()", "const l = new Memos(), r = l.add(); r.name = 'added'; r.count = '4'; "
                                     "r.done = true; return [r.name, r.getField('NAME').value, r.count + 1, r.done, "
                                     "r.__getV(3), l[0] === r, l[0].name]",
       "added,added,5,true,T,true,added"},
      {"a record made by new is unchanged", "const n = new Memo(); n.name = 'new'; return [n instanceof Memo, n.name, "
                                            "n.isNew, typeof Object.getOwnPropertyDescriptor(Memo.prototype, 'name').get]",
       "true,new,true,function"},
  };
  Check(cases);

  // A list read from the node, handed to the script.
  fReading->Answers.push_back({Set({"ID", "NAME", "COUNT"}, {{std::string(31, '0') + "1", "first", "3"},
                                                             {std::string(31, '0') + "2", "second", "9"}})});
  // The list is opened from the answer queued above, two rows of three columns. Its records are
  // made natively, which is the point: they have to get the accessors of Memo without a script's
  // "new".
  TRef<TDataRecords> read = MakeRef<TDataRecords>(fSession.get(), TRef<IDataClass>(fNote.get()), false);
  read->Open();
  ASSERT_EQ(read->Count(), 2);
  const TRef<Tv8Function> names = JSEval<TRef<Tv8Function>>(*fSession,
      "test.js", "(l) => { const before = [l[0].name, l[1].name, l[1].count]; l[0].name = 'renamed'; "
                 "return [...before, l[0].name, l[0] instanceof Memo].join(); }");
  // The last three parts show that the first record can be written through its accessor and is a
  // Memo. The caption checked after it follows the new name, so the write reached the native
  // record.
  EXPECT_EQ((names->Call<std::string, TDataRecords*>(nullptr, read.get())), "first,second,9,renamed,true");
  EXPECT_EQ(read->Get<TDataRecord>(0)->GetCaption(), "renamed");

  // An ad-hoc SQL result: its temporary class's accessors read the row.
  fGranteeClass->Granted = TRights("sql");
  fReading->DataResult = Set({"LABEL", "N"}, {{"row one", "1"}, {"row two", "2"}});
  // The columns of this result exist in no class of the list. The accessors LABEL and N must come
  // from the temporary class made for the result.
  TSmartPointer<TDataRecords> result = fSession->ExecuteSQL({}, "select 1", nullptr, nullptr);
  ASSERT_TRUE(result.Assigned());
  const TRef<Tv8Function> rows = JSEval<TRef<Tv8Function>>(*fSession,
      "test.js", "(l) => [l.length, l[0].LABEL, l[1].LABEL, l[1].N].join()");
  EXPECT_EQ((rows->Call<std::string, TDataRecords*>(nullptr, result.get())), "2,row one,row two,2");
  EXPECT_EQ(Failures(), std::vector<std::string>{});
}

TEST_F(RecordValuesTest, AListAppendsInsertsCopiesAndSorts) {
  // Records the list makes, reached through getField here (their accessors have a test of their own).
  Eval("globalThis.made = (...names) => { const l = new Memos(); for (const x of names) "
       "l.add().getField('NAME').value = x; return l; };"
       "globalThis.names = (l) => { const t = []; for (let i = 0; i < l.length; i++) "
       "t.push(l[i].getField('NAME').value); return t.join(''); }; ''");
  // The topological sort puts a record after those it depends on: with A on B and C on D the
  // result is D, B, A, C, and with A and B both on C it is C, A, B. A record that names itself or
  // null has no dependency. In the refused cases the list must keep its old order. For push, one
  // record, one appended and two pushed give the length 4.
  const TScriptCase cases[] = {
      {"append and push", "const l = made('a'), r = new Memo(); r.name = 'b'; const same = l.append(r) === r; "
                          "const n = l.push([new Memo(), new Memo()]); return [same, n, l[1] === r]",
       "true,4,true"},
      {"insert at a position", "const l = made('a', 'c'), r = new Memo(); r.name = 'b'; l.insert(1, r); "
                               "return names(l)",
       "abc"},
      // Records are matched by identifier: a second copy adds nothing, the list's own record stays.
      {"copyFrom copies the records", "const l = made('x'), s = made('p', 'q'); l.copyFrom(s); l.copyFrom(s); "
                                      "return [names(l), names(s)]",
       "xpq,pq"},
      {"sort by the script's comparison, then reverse", "const l = made('b', 'c', 'a'); const v = (r) => "
                                                        "r.getField('NAME').value; const sorted = l.sort((x, y) => "
                                                        "v(x) < v(y) ? -1 : v(x) > v(y) ? 1 : 0) === l; const up = names(l); "
                                                        "return [sorted, up, names(l.reverse())]",
       "true,abc,cba"},
      {"an always-equal comparison keeps every record", "const l = made('a', 'b', 'c'); l.sort(() => 0); "
                                                        "return names(l).split('').sort().join('')",
       "abc"},
      {"a topological sort of two chains", "const l = made('A', 'B', 'C', 'D'); "
                                           "const v = (r) => r.getField('NAME').value; l.topologicalSort((r) => v(r) === 'A' ? "
                                           "[l[1]] : v(r) === 'C' ? [l[3]] : []); return names(l)",
       "DBAC"},
      {"two depending on one", "const l = made('A', 'B', 'C'); "
                               "l.topologicalSort((r) => r === l[2] ? [] : [l[2]]); return names(l)",
       "CAB"},
      {"no dependencies, or on itself, keep the order", "const l = made('A', 'B', 'C'); l.topologicalSort(() => []); "
                                                        "const first = names(l); l.topologicalSort((r) => [r, null]); "
                                                        "return [first, names(l)]",
       "ABC,ABC"},
      {"a cycle is refused", "const l = made('A', 'B'); try { l.topologicalSort((r) => [r === l[0] ? l[1] : l[0]]); "
                             "return 'sorted' } catch (e) { return e.message.startsWith('Cycle (circular dependency) "
                             "detected') }",
       "true"},
      {"a cycle leaves the records in their order", "const l = made('A', 'B', 'C'), [a, b, c] = [l[0], l[1], l[2]]; "
                                                    "try { l.topologicalSort((r) => r === a ? [c] : r === c ? [a] : []); } "
                                                    "catch (e) {} return [names(l), l[0] === a, l[1] === b, l[2] === c]",
       "ABC,true,true,true"},
      {"a dependency outside the list is refused", "const l = made('A', 'B'), other = new Memo(); try { "
                                                   "l.topologicalSort((r) => r === l[0] ? [other] : []); return 'sorted' } "
                                                   "catch (e) { return [e.message.includes('First add node and than its "
                                                   "dependencies'), names(l)] }",
       "true,AB"},
      {"deleting before the first or at the count does nothing", "const l = made('a', 'b'); l.delete(-1); "
                                                                 "l.delete(l.length); l.delete(2); return [l.length, names(l)]",
       "2,ab"},
      {"a comparison that throws ends the sort", "const l = made('a', 'b'); try { l.sort(() => { throw new "
                                                 "Error('no order') }); return 'sorted' } catch (e) { return e.message.includes('no order') }",
       "true"},
  };
  Check(cases);
}

// A script's comparison may contradict itself, answer with anything or change the list: the sort
// stays within the list, ends with the comparison's error, and leaves a permutation of the records
// (or, for a comparison that changes the list, what the script left, and says so).
TEST_F(RecordValuesTest, SortingCannotHurtTheList) {
  // The names are numbers padded to four digits, so that sorting them as texts gives their numeric
  // order. isPermutation sorts the names and compares them one by one, which finds a lost record
  // as well as one that stands twice.
  Eval("globalThis.made = (n) => { const l = new Memos(); for (let i = 0; i < n; i++) "
       "l.add().getField('NAME').value = String(i).padStart(4, '0'); return l; };"
       "globalThis.names = (l) => { const t = []; for (let i = 0; i < l.length; i++) "
       "t.push(l[i].getField('NAME').value); return t; };"
       "globalThis.isPermutation = (l, n) => { const t = names(l).sort(); if (t.length !== n) return false; "
       "for (let i = 0; i < n; i++) if (t[i] !== String(i).padStart(4, '0')) return false; return true; }; ''");
  // None of these is a valid order. The last one returns values of other types in turn and needs
  // the counter "calls", which the script around it declares.
  const struct {
    const char* Name;
    const char* Comparison;
  } comparisons[] = {
      {"always 1", "() => 1"},
      {"always -1", "() => -1"},
      {"random", "() => Math.random() * 2 - 1"},
      {"NaN", "() => NaN"},
      {"no numbers", "(a, b) => ['x', null, undefined, {}, 'less'][(calls++) % 5]"},
  };
  // The sizes begin with the lists that need no or one comparison. 17 and 1000 are large enough
  // for the sort to make many calls, so a contradiction has room to do harm.
  for (const int size : {0, 1, 2, 17, 1000}) {
    for (const auto& c : comparisons) {
      SCOPED_TRACE(std::string(c.Name) + " over " + std::to_string(size));
      EXPECT_EQ(Eval("(() => { let calls = 0; const l = made(" + std::to_string(size) + "); const r = l.sort(" +
                     c.Comparison + "); return [r === l, isPermutation(l, " + std::to_string(size) +
                     ")].join() })()"),
                "true,true");
    }
    // Ordering 17 records takes at least 16 comparisons, so the fifth call is reached there and
    // for 1000. With 0, 1 or 2 records it is not, and the sort ends normally. In both cases the
    // list must still hold its records once each.
    SCOPED_TRACE("throwing at the 5th call over " + std::to_string(size));
    // Fewer than five calls sort through; at the fifth the sort ends with the script's error.
    EXPECT_EQ(Eval("(() => { let calls = 0; const l = made(" + std::to_string(size) + "); let failed = 'sorted'; "
                   "try { l.sort(() => { if (++calls === 5) throw new Error('fifth'); return -1 }) } catch (e) "
                   "{ failed = e.message.endsWith('fifth') ? 'fifth' : e.message } return [failed, isPermutation(l, " +
                   std::to_string(size) + ")].join() })()"),
              std::string(size >= 17 ? "fifth" : "sorted") + ",true");
  }
  // A comparison that clears the list or deletes from it: the sort is refused, the list stays as
  // the script left it, with none of the records it took out.
  const TScriptCase mutating[] = {
      {"clearing", "const l = made(17); let calls = 0; try { l.sort((a, b) => { if (++calls === 5) l.clear(); "
                   "return -1 }); return 'sorted' } catch (e) { return [e.message.includes('changed while it was "
                   "being sorted'), l.length].join() }",
       "true,0"},
      {"deleting", "const l = made(1000); let calls = 0; try { l.sort((a, b) => { if (++calls === 5) { l.delete(0); "
                   "l.delete(0) } return 1 }); return 'sorted' } catch (e) { return [e.message.includes('changed "
                   "while it was being sorted'), l.length, names(l)[0], names(l)[997]].join() }",
       "true,998,0002,0999"},
  };
  // In the deleting case two records are taken from the front of 1000, so 998 are left, from 0002
  // at position 0 to 0999 at position 997. They stand in their old order: the refused sort writes
  // nothing back over what the script did.
  Check(mutating);
}

// A result set's rows as scripts read and write them: a row or a column outside the set reads
// undefined and writes nothing (the set never grows), a name finds its column in any case.
TEST_F(RecordValuesTest, AResultSetsRowsReadAndWriteItsValues) {
  const TRef<IData> set = Set({"Name", "Count", "Note"}, {{"anna", "1", "a"}, {"bert", "2", "b"}});
  // The scripts are given the concrete class, while Set() returns the interface.
  auto* data = dynamic_cast<TData*>(set.get());
  ASSERT_NE(data, nullptr);
  // A row object can be had for any position, also for one past the end; what matters is what its
  // columns give. The eight times "none" come from four far positions with two reads each. The
  // length is asked again after each attempt, since a write must not add rows, least of all two
  // billion of them.
  const TScriptCase cases[] = {
      {"the set's length is its rows, a row's its columns", "return [d.length, d[0].length, d[0] instanceof "
                                                           "__record_row, d instanceof __record_data]",
       "2,3,true,true"},
      {"a name in another case finds its column", "return [d[0].name, d[1].NAME, d[1].count, d[0].missing]",
       "anna,bert,2,"},
      {"positions read the columns", "return [d[0][0], d[1][2], d[0][3] === undefined, d[0][-1] === undefined]",
       "anna,b,true,true"},
      {"a row past the end reads undefined", "return [d[2][0] === undefined, d[2].name === undefined, "
                                             "d[99][0] === undefined, d[2147483647][0] === undefined, d.length]",
       "true,true,true,true,2"},
      {"a write by name changes that column", "d[1].note = 'changed'; return [d[1][2], d.length]", "changed,2"},
      {"a write at the row count or further out changes nothing",
       "const t = []; for (const i of [2, 5, 2000000000, 2147483647]) try { d[i][0] = 'x'; d[i].COUNT = 3; "
       "t.push(d[i][0] ?? 'none', d[i].count ?? 'none') } catch (e) { t.push(e.message) } return [...t, d.length]",
       "none,none,none,none,none,none,none,none,2"},
      {"a write to a missing column changes nothing", "d[0][7] = 'x'; d[0][-1] = 'y'; d[0].missing = 'x'; "
                                                      "return [d.length, d[0].length, d[0].missing ?? 'none', "
                                                      "d[0][7] ?? 'none', [...Array(3).keys()].map((i) => d[0][i])]",
       "2,3,none,none,anna,1,a"},
      {"neither class is constructed by scripts", "const t = []; for (const C of [__record_row, __record_data]) "
                                                  "try { new C(); t.push('made') } catch (e) { t.push(e.message) } "
                                                  "return t.join('|')",
       "Cannot create DataRow in javascript..|Cannot create Data object in javascript."},
  };
  // The function stores its argument in the global d, through which the cases reach the one native
  // set. Their writes stay, so the order of the cases matters: "changed" stands in the second row
  // from then on.
  const TRef<Tv8Function> bind = JSEval<TRef<Tv8Function>>(*fSession, "test.js", "(d) => { globalThis.d = d; }");
  bind->Call<Variant, TData*>(nullptr, data);
  Check(cases);
  // The same count from the native side, so that a row added behind the script's view would be
  // noticed.
  EXPECT_EQ(data->GetRecordsCount(), 2);
}

// A plain array of records: appends, deletes closing the gap, removes every slot of a record,
// and a write appends at the length while one further out does nothing.
TEST_F(RecordValuesTest, ARecordArrayHoldsRecordsInSlots) {
  // The helper names writes a dash for an empty slot, so the texts below show both the content and
  // the places of the gaps.
  Eval("globalThis.named = (x) => { const r = new Memo(); r.name = x; return r; };"
       "globalThis.names = (a) => { const t = []; for (let i = 0; i < a.length; i++) t.push(a[i] ? a[i].name : '-'); "
       "return t.join(''); }; ''");
  // The delete case, traced: a, b, c lose position 1 and become "ac"; then -1, 2, 99 and the
  // delete operator on 5 lie outside and change nothing. In the remove case r stands at 0 and 2,
  // and both slots go. A write at the length extends the array by one, so it can grow only without
  // leaving a gap.
  const TScriptCase cases[] = {
      {"a size gives empty slots, none for zero or less", "return [new __record_array(3).length, new "
                                                          "__record_array(0).length, new __record_array(-2).length, "
                                                          "names(new __record_array(2))]",
       "3,0,0,--"},
      {"append returns the record", "const a = new __record_array(0), r = named('a'); const same = a.append(r) === r; "
                                    "a.append(named('b')); return [same, names(a)]",
       "true,ab"},
      {"delete closes the gap and ignores outside positions", "const a = new __record_array(0); for (const x of "
                                                              "'abc') a.append(named(x)); a.delete(1); a.delete(-1); "
                                                              "a.delete(2); a.delete(99); delete a[5]; return names(a)",
       "ac"},
      {"remove takes out every slot of the record", "const a = new __record_array(0), r = named('r'); a.append(r); "
                                                    "a.append(named('x')); a.append(r); a.remove(r); return names(a)",
       "x"},
      {"a write at the length appends, within replaces", "const a = new __record_array(1); a[1] = named('b'); "
                                                         "a[0] = named('a'); return names(a)",
       "ab"},
      {"a write further out does nothing", "const a = new __record_array(1); const t = []; "
                                           "for (const i of [2, 1000000, 2147483647]) try { a[i] = named('x'); "
                                           "t.push(a[i] ?? 'none') } catch (e) { t.push(e.message) } "
                                           "return [...t, a.length, names(a)]",
       "none,none,none,1,-"},
      // A negative position is no index to the script: a plain property that no slot sees.
      {"a negative position is no slot", "const a = new __record_array(1); a[-1] = named('x'); "
                                         "return [a.length, names(a)]",
       "1,-"},
      {"clear empties it; reads outside give null", "const a = new __record_array(0); a.append(named('a')); "
                                                    "const out = [a[-1], a[1]].map((r) => r == null); a.clear(); "
                                                    "return [...out, a.length]",
       "true,true,0"},
  };
  Check(cases);
}

// The rights check of records, lists and classes answers and never raises.
TEST_F(RecordValuesTest, CheckRightAnswersWithoutRaising) {
  // The fixture grants c, w and d. A right that is not granted, an unknown one and the empty text
  // all give false and no exception.
  const TScriptCase cases[] = {
      {"a record", "const n = new Memo(); return [n.checkRight('w'), n.checkRight('m'), n.checkRight('')]",
       "true,false,false"},
      {"a list", "const l = new Memos(); return [l.checkRight('c'), l.checkRight('m')]", "true,false"},
      {"a class", "const c = Memo.dataClass; return [c.checkRight('d'), c.checkRight('m'), c.checkRight('x')]",
       "true,false,false"},
      // No descriptor is made over a class the session lacks: nothing to ask.
      {"a class the session lacks", "try { return new __class('NO$SUCH', 'NoSuch', '').checkRight('c') } catch (e) "
                                    "{ return e.message.startsWith('Cannot create NO$SUCH record object') }",
       "true"},
  };
  Check(cases);
}

// A right a script makes, and the refusal of a record right of its own.
TEST_F(RecordValuesTest, ARightHoldsWhatItWasMadeWith) {
  // The values go through JSON so that texts, order and the nested array are compared at once.
  // effectiveCodes has to be a real array, also when it is empty and read twice.
  const TScriptCase cases[] = {
      {"the three values", "const r = new Right('Change', 'w', ['w', 'fw']); return JSON.stringify([r.name, r.code, "
                           "r.effectiveCodes, r.effectiveCodes.length, r instanceof Right])",
       "[\"Change\",\"w\",[\"w\",\"fw\"],2,true]"},
      {"no effective codes", "const r = new Right('None', 'n', []); return JSON.stringify([r.effectiveCodes, "
                             "r.effectiveCodes])",
       "[[],[]]"},
  };
  Check(cases);
}

TEST_F(RecordValuesTest, TheGranteesARecordNamesAreTheSessionsUsers) {
  // Both identifiers have 32 characters, as the key columns expect. The third one, put into OUSR
  // below, is in no row of the answer, so the owner cannot be found at first.
  const std::string anna = kUserID, bert = "B000000000000000000000000000000B";
  fReading->DataResult = Set({"ID", "TYP", "NAME"}, {{anna, "1", "anna"}, {bert, "1", "bert"}});
  Eval("globalThis.n = new Memo(); const f = (name, id) => { n.getField(name).value = id; }; f('CUSR', '" + anna +
       "'); f('MUSR', '" + bert + "'); f('OUSR', 'C0000000000000000000000000000000'); ''");
  const TScriptCase cases[] = {
      {"creator and modifier", "return [n.creator instanceof __grantee, n.modifier instanceof __grantee, "
                               "n.creator !== n.modifier, n.creator === n.creator]",
       "true,true,true,true"},
      {"an identifier no grantee has", "return [n.owner ?? 'none', n.checkedOutBy ?? 'none', n.versionCreator ?? 'none']",
       "none,none,none"},
      {"the owner is set to a grantee", "n.owner = n.modifier; return [n.owner === n.modifier, "
                                        "n.getField('OUSR').value === n.getField('MUSR').value]",
       "true,true"},
  };
  Check(cases);
  // Creator, modifier and owner are asked for several times, partly in vain. The counter shows
  // that the grantees are kept after the first reading and that a failed lookup does not ask the
  // node again.
  EXPECT_EQ(fReading->CountOf("GranteesRead"), 2) << "the users and the groups, each read once";
}

TEST_F(RecordValuesTest, AppendingToADetailListWarnsInDeveloperModeOnlyAndAppendsInEither) {
  const std::string warning = "You should not use append() method on record's details. Use record.detailsName.add().";
  // Counts the reports with exactly this text. They are added up over both logins, so the zero
  // checked before the second login is what makes the later 1 meaningful.
  auto warnings = [&] {
    size_t n = 0;
    for (const std::string& text : Reports(1)) n += text == warning;
    return n;
  };
  // The code appends to a detail list and to a free list. Only the first deserves the warning, and
  // its length of 1 shows that the record is appended in spite of it.
  const char* code = "(() => { const n = new Memo(), a = new Line(); const same = n.lines.append(a) === a; "
                     "new Memos().append(new Memo()); return [same, n.lines.length]; })().toString()";
  EXPECT_EQ(Eval(code), "true,1");
  EXPECT_EQ(warnings(), 0u);
  ReLogIn(true);
  Start();
  EXPECT_EQ(Eval(code), "true,1");
  EXPECT_EQ(warnings(), 1u);  // the detail list's append only
}

// push appends as append does, one record or each of a list's, so a detail list warns once per
// record pushed in developer mode; the list class's own push answers the new length.
TEST_F(RecordValuesTest, PushingOntoADetailListAppendsAndWarnsPerRecordInDeveloperMode) {
  const std::string warning = "You should not use append() method on record's details. Use record.detailsName.add().";
  // Three records are pushed, one alone and two in an array, so three warnings are due. The
  // answers 1 and 3 are the lengths after each call.
  ReLogIn(true);
  Start();
  EXPECT_EQ(Eval("(() => { const n = new Memo(), a = new Line(); const one = n.lines.push(a);\n"
                 "const two = n.lines.push([new Line(), new Line()]); return [one, two, n.lines[0] === a]; })().join()"),
            "1,3,true");
  size_t n = 0;
  for (const std::string& text : Reports(1)) n += text == warning;
  EXPECT_EQ(n, 3u);
}

TEST_F(RecordValuesTest, AFieldObjectListsItsOperatorsAndTheLookupsFields) {
  // The lookup's list has the one field LOGIN that the fixture added, reached as holder.login. The
  // operators are compared pairwise, so a repeated ordinal would fail as well as a wrong order.
  const TScriptCase cases[] = {
      {"a lookup field lists the lookup's fields", "const o = Memo.dataClass.holder; const f = o.lookupFields; "
                                                   "return [f.length, f[0] instanceof __Field, f[0].fieldName, "
                                                   "f[0].fieldFullName]",
       "1,true,login,holder.login"},
      {"a plain field lists none", "return Memo.dataClass.count.lookupFields.length", "0"},
      {"the all-fields object offers no operator", "return Memo.dataClass.all.fieldSupportedWhereOperators.length",
       "0"},
      {"a text's operators are ascending ordinals", "const o = Memo.dataClass.name.fieldSupportedWhereOperators; "
                                                    "return [o.length > 0, o.every((v, i) => i === 0 || v > o[i - 1]), "
                                                    "o.includes(WhereOperator.Equal)]",
       "true,true,true"},
  };
  Check(cases);
}

TEST_F(ScriptHostTest, TheAdHocSQLScriptFunctionsRefuseAUserWithoutTheSqlRightBeforeAnythingIsSent) {
  Class("SYS$APP", "App");
  Start();
  // The start itself talks to the node, so the calls are cleared first. No right has been granted
  // in this test.
  fReading->Calls.clear();
  EXPECT_EQ(Eval("const t = []; for (const f of [executeSQL, executeSQLProcedure]) "
                 "try { f([], 'select 1'); t.push('ran') } catch (e) { t.push('refused') } t.join('|')"),
            "refused|refused");
  EXPECT_EQ(fReading->CountOf("ExecuteSQL") + fReading->CountOf("ExecuteSQLProcedure"), 0);
}

TEST_F(ScriptHostTest, ARecordMadeInATransactionScopeTakesTheScopesTransaction) {
  Class("SYS$APP", "App");
  Class("SYS$NOTE", "Memo");
  Start();
  // The record is made after the scope was opened, so it must take the scope's transaction and not
  // one of its own. The comparison below is one of pointers: the same transaction, not an equal
  // one.
  Eval("globalThis.scope = new TransactionScope(); globalThis.inside = new Memo(); ''");
  const TRef<ITransaction> scope = fSession->GetScopeTransaction();
  ASSERT_TRUE(scope);
  auto* inside = dynamic_cast<TDataRecord*>(
      static_cast<Tv8Object*>(JSEval<Tv8Object*>(*fSession, "test.js", "globalThis.inside")));
  ASSERT_NE(inside, nullptr);
  EXPECT_EQ(inside->GetTransaction().get(), scope.get());
  // The scope is closed by the script, so that no open transaction is left for the end of the
  // context.
  Eval("scope.rollback(); ''");
}

// ---------------------------------------------------------------------------------------------
// Script timers

class TimerTest : public ScriptHostTest {
protected:
  // The context is not started here. The tests do it themselves, because one of them logs in anew
  // in several modes before it starts.
  void SetUp() override {
    ScriptHostTest::SetUp();
    Class("SYS$APP", "App");
  }
  //! Runs the program's queue and the context for ms milliseconds.
  void Pump(int64_t ms) {
    for (const int64_t until = MonotonicMs() + ms; MonotonicMs() < until;) {
      CheckSynchronize(5);
      fSession->JSContextProcessMessages(false);
    }
  }
  //! Pumps until the script condition holds, 5 s at most; whether it did.
  bool PumpUntil(const std::string& condition) {
    for (const int64_t until = MonotonicMs() + 5000; MonotonicMs() < until;) {
      if (Eval("String(Boolean(" + condition + "))") == "true") return true;
      Pump(20);
    }
    return false;
  }
  //! The reports of that text.
  size_t ReportsOf(const std::string& text) const {
    size_t n = 0;
    for (const TReport& r : fReports) n += r.Text == text;
    return n;
  }
};

TEST_F(TimerTest, AStartedTimerCallsItsCallbackWithItselfUntilItStopsOrIsCleared) {
  Start();
  Eval("globalThis.n = {idle: 0, stopping: 0, clearing: 0, free: 0}; globalThis.self = [];"
       "new Timer(50, () => ++n.idle);"
       "globalThis.stopping = new Timer(50, function () { self.push(this === stopping); "
       "  if (++n.stopping === 2) this.stop(); });"
       "globalThis.clearing = new Timer(50, function () { ++n.clearing; this.clear(); });"
       "stopping.start(); clearing.start();"
       // Started and held by nothing but its running: it ticks on.
       "(() => new Timer(50, () => ++n.free).start())(); gc(); ''");
  ASSERT_TRUE(PumpUntil("n.stopping === 2 && n.clearing === 1 && n.free >= 3"));
  // 350 ms are seven intervals of the timers. One that had not really stopped or been cleared
  // would raise its count in this time.
  Pump(350);
  // In order: the timer that was not started has 0 calls, the stopped one 2 and the cleared one 1.
  // The two true values say that the callback's "this" was the timer itself.
  EXPECT_EQ(Eval("JSON.stringify([n.idle, n.stopping, n.clearing, self])"), "[0,2,1,[true,true]]");
  // Clearing is final, in contrast to stopping: a cleared timer refuses a new start, while the
  // stopped one goes on from 2 to at least 4 below.
  EXPECT_EQ(Eval("try { clearing.start(); 'started' } catch (e) { e.message }"),
            "Timer is already cleared, therefeore cannot be started.");
  // A stopped timer runs again once started.
  Eval("stopping.start(); ''");
  EXPECT_TRUE(PumpUntil("n.stopping >= 4"));
  EXPECT_EQ(Failures(), std::vector<std::string>{});
}

TEST_F(TimerTest, AFailingCallbackIsReportedAndTheTimersTickOn) {
  Start();
  Eval("globalThis.n = {bad: 0, good: 0};"
       "globalThis.bad = new Timer(50, () => { ++n.bad; throw new Error('the tick failed') });"
       "globalThis.good = new Timer(50, () => ++n.good); bad.start(); good.start(); ''");
  // Two ticks of the failing timer are asked for, so its first exception must not have stopped it,
  // nor the good timer beside it.
  EXPECT_TRUE(PumpUntil("n.bad >= 2 && n.good >= 2"));
  const std::vector<std::string> failures = Failures();
  ASSERT_FALSE(failures.empty());
  EXPECT_NE(failures[0].find("the tick failed"), std::string::npos) << failures[0];
  // Both timers are cleared before the test ends, so that the failing one makes no further
  // reports.
  Eval("bad.clear(); good.clear(); ''");
}

TEST_F(TimerTest, ATimerNeedsACallbackFunction) {
  Start();
  // The count of live timers is static, so it is compared with its value before. A refused
  // construction must not leave a counted instance behind.
  const int32_t before = TTimerJS::InstanceCount();
  for (const char* made : {"new Timer(50)", "new Timer(50, null)", "new Timer(50, 7)"}) {
    EXPECT_EQ(Eval(std::string("try { ") + made + "; 'made' } catch (e) { 'refused' }"), "refused") << made;
  }
  EXPECT_EQ(TTimerJS::InstanceCount(), before);
}

TEST_F(TimerTest, NoTimerOfAContextThatWentCallsItsCallback) {
  Start();
  Eval("globalThis.t = new Timer(50, () => Kestrova.logInfo('tick')); t.start(); ''");
  Pump(50);
  // Waits for two ticks, up to 100 rounds of 50 ms, so that the timer is known to run before its
  // context is replaced.
  for (int i = 0; i < 100 && ReportsOf("tick") < 2; ++i) Pump(50);
  ASSERT_GE(ReportsOf("tick"), 2u);
  fSession->JSContextCreate(false);  // the old context goes with its timers
  // The count is taken after the new context exists, because ticks up to that moment are allowed.
  // The 400 ms that follow are eight intervals in which the old timer must be silent.
  const size_t ticks = ReportsOf("tick");
  Pump(400);
  EXPECT_EQ(ReportsOf("tick"), ticks);
  // The new context's timers tick.
  Eval("globalThis.u = new Timer(50, () => Kestrova.logInfo('tock')); u.start(); ''");
  for (int i = 0; i < 100 && ReportsOf("tock") < 1; ++i) Pump(50);
  EXPECT_GE(ReportsOf("tock"), 1u);
  Eval("u.clear(); ''");
}

TEST_F(TimerTest, InDeveloperModeTheTimersLeftUnclearedAreReportedOnceABatch) {
  const std::string warning = "There are 2 Timer(s) that are not cleared!\r\nClass Timer and setInterval() function "
                              "require coresponding Clear method to be called.";
  // The warning is the UI manager's alert: a host shows it, a headless run keeps it as a warning.
  for (bool developer : {false, true})
    for (bool hosted : {false, true}) {
      // The four rounds differ in mode and host. In developer mode the warning goes to the host as
      // an alert when there is one, and to the reports when there is none. In normal mode it goes
      // nowhere. The two counters below express this table.
      SCOPED_TRACE(std::string(developer ? "developer mode" : "normal mode") + (hosted ? ", a host" : ", no host"));
      ReLogIn(developer);
      TRef<TRecordingUIHost> host = MakeRef<TRecordingUIHost>();
      // The host has to be connected before the context ends, since the warning is given out then.
      if (hosted) fSession->GetUIManager()->Sync(TRef<IUIViewEvents>(host.get()));
      fReports.clear();
      Start();
      // The count is static, so a timer left over from the round before would spoil the 2 that the
      // warning names. Of the three timers made next one is cleared, which leaves two.
      ASSERT_EQ(TTimerJS::InstanceCount(), 0);
      Eval("globalThis.kept = [new Timer(50, () => 0), new Timer(50, () => 0)]; new Timer(50, () => 0).clear(); ''");
      EXPECT_EQ(TTimerJS::InstanceCount(), 2);
      fSession->JSContextDestroy();
      size_t reported = 0, alerted = 0;
      // The text has to begin with the warning; what follows it is left open. The alert is
      // searched in the shown arguments of the host's calls for the same reason.
      for (const TReport& r : fReports) reported += r.Kind == 1 && r.Text.rfind(warning, 0) == 0;
      for (const TUIHostCall& call : host->Calls)
        alerted += call.Method == "IUIViewEvents.Call" && V2Str(call.Args[1]) == "alert" &&
                   Shown(call.Args[2]).find(warning) != std::string::npos;
      EXPECT_EQ(reported, developer && !hosted ? 1u : 0u);
      EXPECT_EQ(alerted, developer && hosted ? 1u : 0u);
      // The end of the context clears the timers that scripts forgot, whether or not it warned
      // about them.
      EXPECT_EQ(TTimerJS::InstanceCount(), 0);
      fSession->Logout();
    }
}

}  // namespace
}  // namespace kestrova::test
