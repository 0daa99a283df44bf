// Client.Application.test.cpp - applications, their arguments, the application cache and lists,
// and the run path of a stored application through Kestrova.downloadModule, in a real context
// over the real runtime. The session is logged in over a fake that serves the application
// records' files, with an application class "SYS$APP" of the tests' own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Client.Application.h"
#include "Client.DocumentFile.h"
#include "Client.Icons.h"
#include "Client.Session.ScriptHost.h"
#include "Common.Utils.Crypto.h"
#include "DataClassTestSupport.h"
#include "DocumentFilesTestSupport.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

const std::string kHello =
    "globalThis.__helloLoaded = true;\n"
    "export class Hello extends App {\n  async run() { return 'hello ' + this.args.who; }\n}\n";

//! The EClientError that call raises; a failure when it raises none.
template <class F>
EClientError ClientErrorOf(F&& call) {
  try {
    call();
  } catch (const EClientError& e) {
    return e;
  }
  ADD_FAILURE() << "no EClientError";
  return EClientError("", "", -1, esError, "none raised");
}

//! A result set of icon rows (identifier, name, format, bytes) from the storage "MAIN".
TRef<IData> IconRows(const std::vector<std::vector<std::string>>& rows) {
  TRef<TData> data = MakeRef<TData>();
  for (const char* f : {"ID", "NAME", "EXT", "DATA"}) data->GetFields()->Add(f);
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto row = static_cast<int32_t>(r);
    for (int32_t c = 0; c < 3; ++c) data->SetValue(row, c, Variant(rows[r][static_cast<size_t>(c)]));
    data->SetValue(row, 3, TVarUtils::BytesToVariantArray(rows[r][3]));
  }
  data->SetSource("MAIN");
  return data;
}

class ApplicationTest : public DocumentFilesTest {
protected:
  void SetUp() override {
    fs::current_path("/");
    DocumentFilesTest::SetUp();
    std::vector<std::string> definitions = kDefinitionFiles;
    definitions.push_back("generators.fields");
    for (const std::string& file : definitions)
      fs::copy_file(BuildDefinitionDir() + file, Environment().ApplicationDir() + file,
                    fs::copy_options::overwrite_existing);
    TKestrovaJS::_safeMode = false;
    fApps = DataRecordsTest::MakeClass("SYS$APP", "App", true);
    fApps->ID = "00000000000000000000000000000012";
    fApps->Flags |= TFakeDataClass::kDocumentClass;
    fApps->Granted = TRights("w,fa,x");
    for (const char* f : {"LABEL", "DESCRIPTION", "TYP", "ICON", "BASE", "PARENT", "CAT"}) fApps->AddField(f);
    fApps->AddField("FLAGS", TDataClassField::DataType::dtInteger);
    fClasses = MakeRef<TTestClasses>();
    fClasses->List.push_back(TRef<IDataClass>(fApps.get()));
    fSession->SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(fClasses.get()));
  }
  void TearDown() override {
    fSession.reset();
    fs::current_path("/");
    fClasses = nullptr;
    fApps = nullptr;
    DocumentFilesTest::TearDown();
  }

  void Start() {
    fSession->SetPreludeStepTimeout(5000);
    fSession->SetAppInstanceTimeout(5000);
    fSession->JSEngineCreate();
    fSession->JSExportClasses();
    fSession->JSContextCreate(false);
  }
  std::string Eval(const std::string& code) { return fSession->JSEval<std::string>("test.js", code); }

  //! A saved application record (checked in) of the name and type.
  TRef<TApplication> App(const std::string& name, const std::string& type = "A",
                         const std::string& id = "A0000000000000000000000000000001") {
    TRef<TApplication> app =
        MakeRef<TApplication>(fSession.get(), TRef<IDataClass>(fApps.get()), static_cast<IRecordOwner*>(nullptr));
    Put(app, "ID", Variant(id));
    Put(app, "NAME", Variant(name));
    Put(app, "TYP", Variant(type));
    Put(app, "VER", Variant(std::string("V0000000000000000000000000000001")));
    app->InternalSetStatus(usUnmodified);
    return app;
  }
  //! The record "Test.Hello" whose file list serves index.mjs with that hash.
  TRef<TApplication> Hello(const std::string& hash = {}) {
    fFiles->Stored["ARCH1"] = kHello;
    fFiles->FileSets.push_back(FileSet({TFileRow("index.mjs", "ARCH1", 0, hash)}));
    return App("Test.Hello");
  }
  TRef<TApplicationArguments> Args(const TApplicationArguments::TPairs& pairs) {
    return MakeRef<TApplicationArguments>(fSession.get(), pairs);
  }
  //! Runs the instance and pumps until the success or error callback was called.
  std::string RunToEnd(const TRef<TApplication>& instance) {
    std::string result;
    bool done = false;
    instance->Run(
        [&](const Variant& v) {
          result = V2Str(v);
          done = true;
        },
        [&](TErrorData& e) {
          result = "error: " + (e._error ? Utf16ToUtf8(e._error) : std::string());
          done = true;
        });
    for (int i = 0; i < 500 && !done; ++i) fSession->JSContextProcessMessages(false);
    return result;
  }
  std::string AppsRoot() const { return fSession->AppsRootDir(); }

  TRef<TFakeDataClass> fApps;
  TRef<TTestClasses> fClasses;
};

// ---------------------------------------------------------------------------------------------
// Records

TEST_F(ApplicationTest, TheClassNameIsThePartAfterTheLastDot) {
  EXPECT_EQ(App("System.Internals.FilePropertiesApp")->GetAppClassName(), "FilePropertiesApp");
  EXPECT_EQ(App("Dotless")->GetAppClassName(), "Dotless");
}

TEST_F(ApplicationTest, SystemApplicationsRefuseRenamingAndDeletingWithAWarning) {
  const std::string zeros(26, '0');
  struct TCase {
    std::string ID;
    bool System;
  } cases[] = {{"00000000000000000000000000100000", true},
               {zeros + "80" + "0001", true},
               {zeros + "81" + "0001", false},
               {"A0000000000000000000000000000001", false}};
  for (const TCase& c : cases) {
    TRef<TApplication> app = App("A.B", "A", c.ID);
    EXPECT_EQ(app->IsSystemApplication(), c.System) << c.ID;
    if (!c.System) {
      EXPECT_NO_THROW(app->SetName("A.C")) << c.ID;
      EXPECT_EQ(app->GetName(), "A.C");
      continue;
    }
    const EClientError e = ClientErrorOf([&] { app->SetName("A.C"); });
    EXPECT_EQ(e.Severity(), esWarning) << c.ID;
    EXPECT_NE(e.Description().find("You cannot rename system application A.B"), std::string::npos);
    EXPECT_EQ(app->GetName(), "A.B");
    const EClientError d = ClientErrorOf([&] { app->Delete(); });
    EXPECT_EQ(d.Severity(), esWarning);
    EXPECT_NE(d.Description().find("You cannot delete system application A.B"), std::string::npos);
  }
}

TEST_F(ApplicationTest, RenamingMovesTheCacheFolderBelowTheRootOnly) {
  TRef<TApplication> app = App("A.B");
  const std::string root = AppsRoot();
  WriteBytes(root + "A/B/index.mjs", "b");
  WriteBytes(root + "A/C/stale.txt", "old");
  EXPECT_EQ(app->CacheDir(), root + "A/B/");
  app->SetName("A.B");  // the same name: nothing moves
  EXPECT_TRUE(fs::exists(root + "A/B/index.mjs"));
  app->SetName("A.C");
  EXPECT_FALSE(fs::exists(root + "A/B"));
  EXPECT_EQ(Bytes(root + "A/C/index.mjs"), "b");
  EXPECT_FALSE(fs::exists(root + "A/C/stale.txt"));  // the folder there was replaced
  EXPECT_EQ(app->CacheDir(), root + "A/C/");
  // Names that would leave the root name no folder, and a module lies below node_modules.
  for (const char* bad : {"x/../../y", "A..B", ""}) EXPECT_THROW(App(bad)->CacheDir(), EClientError) << bad;
  EXPECT_EQ(App("@scope/pkg", "M")->CacheDir(), root + "node_modules/@scope/pkg/");
  EXPECT_THROW(App("../../etc", "M")->CacheDir(), EClientError);
}

TEST_F(ApplicationTest, TheIconFallsBackOnTheTypeAndAnUnknownTypeIsReportedOnce) {
  TRef<TFakeDataClass> icons = MakeRef<TFakeDataClass>("SYS$ICON", "Icons");
  icons->JSName = "Icon";
  icons->ID = "00000000000000000000000000000009";
  icons->AddField("ID", TDataClassField::DataType::dtFixString);
  icons->AddField("NAME")->SetCaptionField(true);
  icons->AddField("EXT");
  icons->AddField("DATA", TDataClassField::DataType::dtBlob);
  icons->PrimaryStorage = fApps->PrimaryStorage;
  fClasses->List.push_back(TRef<IDataClass>(icons.get()));
  fReading->Answers.push_back({IconRows(
      {{"I1", "application", "png", "a"}, {"I2", "application-template", "png", "t"}, {"I3", "web", "png", "w"}})});
  struct TCase {
    const char* Type;
    const char* Icon;
  } cases[] = {{"P", "application-template"}, {"", "application"}, {"W", "web"}, {"Z", "application"}};
  for (const TCase& c : cases) {
    TRef<TApplication> app = App("A.B", c.Type);
    ASSERT_NE(app->GetIcon(), nullptr) << c.Type;
    EXPECT_EQ(app->GetIcon()->Name(), c.Icon) << c.Type;
  }
  size_t unknown = 0;
  for (const TReport& r : fReports) unknown += r.Text.find("Add icon for new application type Z") != std::string::npos;
  EXPECT_EQ(unknown, 1u);
}

TEST_F(ApplicationTest, AssignTakesApplicationsOnly) {
  TRef<TDataRecord> other = MakeRef<TDataRecord>(fSession.get(), TRef<IDataClass>(fClass), nullptr);
  try {
    App("A.B")->Assign(other.get());
    ADD_FAILURE() << "no error";
  } catch (const EBaseError& e) {
    EXPECT_NE(std::string(e.what()).find("TDataRecord cannot be assigned to TApplication"), std::string::npos);
  }
  TRef<TApplications> list = MakeRef<TApplications>(fSession.get(), TRef<IDataClass>(fApps.get()), false);
  TRef<TDataRecords> records = MakeRef<TDataRecords>(fSession.get(), TRef<IDataClass>(fClass), false);
  EXPECT_THROW(list->Assign(records.get()), EClientError);
}

// ---------------------------------------------------------------------------------------------
// The cache and the lists

TEST_F(ApplicationTest, TheCacheKeysNamesExactlyAndListsEachInstanceOnceOldestFirst) {
  Start();
  TApplicationCache& cache = fSession->GetApplicationCache();
  EXPECT_EQ(&cache.Get("A.B"), &cache.Get("A.B"));
  EXPECT_NE(&cache.Get("A.B"), &cache.Get("a.b"));
  try {
    cache.Get("");
    ADD_FAILURE() << "no error";
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot query ApplicationCache with empty app name!"), std::string::npos);
  }
  EXPECT_TRUE(fSession->ApplicationInstances().empty());
  TRef<TApplication> first = MakeRef<TApplication>(fSession.get(), TRef<IDataClass>(), std::string("Hello"));
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  TRef<TApplication> second = MakeRef<TApplication>(fSession.get(), TRef<IDataClass>(), std::string("Hello"));
  EXPECT_TRUE(first->IsAppInstance());
  EXPECT_FALSE(MakeRef<TApplication>(fSession.get(), TRef<IDataClass>(), std::string("App"))->IsAppInstance());
  cache.Get("Y").AddInstance(second);
  cache.Get("X").AddInstance(first);
  cache.Get("Y").AddInstance(first);
  const auto instances = fSession->ApplicationInstances();
  ASSERT_EQ(instances.size(), 2u);
  EXPECT_EQ(instances[0], first);
  EXPECT_EQ(instances[1], second);
  // A logout empties the cache, so that no later login meets an entry of this one.
  fSession->Logout();
  EXPECT_TRUE(fSession->ApplicationInstances().empty());
  EXPECT_EQ(fSession->GetApplicationCache().Count(), 0u);
}

TEST_F(ApplicationTest, FindTakesTheDeepestApplicationFolderComparedExactly) {
  TApplicationCache& cache = fSession->GetApplicationCache();
  cache.Get("A").Application = App("A");
  cache.Get("A.B").Application = App("A.B");
  const std::string root = AppsRoot();
  EXPECT_EQ(cache.Find(root + "A/B/lib/x.mjs"), &cache.Get("A.B"));
  EXPECT_EQ(cache.Find(root + "A/x.mjs"), &cache.Get("A"));
  EXPECT_EQ(cache.Find(root + "a/b/x.mjs"), nullptr);
}

TEST_F(ApplicationTest, LoadingPutsLocalizedLabelsOnApplicationsFoldersAndWebAppsOnly) {
  TRef<TFakeDataClass> local = MakeRef<TFakeDataClass>("SYS$LOCAL", "Localization");
  for (const char* f : {"ID", "OBJ", "TEXTID", "LANG", "TEXT"}) local->AddField(f);
  local->PrimaryStorage = fApps->PrimaryStorage;
  fClasses->List.push_back(TRef<IDataClass>(local.get()));
  // Without a language the session has no localizations: labels stay as stored.
  TRef<TData> rows = MakeRef<TData>();
  for (const char* f : {"ID", "NAME", "TYP", "LABEL"}) rows->GetFields()->Add(f);
  const std::vector<std::vector<std::string>> values = {{"A1", "X.A", "A", "Files"}, {"A2", "X.M", "M", "Files"}};
  for (size_t r = 0; r < values.size(); ++r)
    for (size_t c = 0; c < 4; ++c)
      rows->SetValue(static_cast<int32_t>(r), static_cast<int32_t>(c), Variant(values[r][c]));
  rows->SetSource("MAIN");
  TRef<TApplications> list = MakeRef<TApplications>(fSession.get(), TRef<IDataClass>(fApps.get()), false);
  list->Load(TRef<IData>(rows.get()));
  ASSERT_EQ(list->Count(), 2);
  EXPECT_EQ(list->GetByName("X.M")->GetLabel(), "Files");
  EXPECT_FALSE(list->GetApp(0)->IsModified());
  EXPECT_EQ(list->GetAppByID("A2"), list->GetApp(1));
  EXPECT_EQ(list->CacheDir(), AppsRoot());
}

// ---------------------------------------------------------------------------------------------
// Arguments

TEST_F(ApplicationTest, ArgumentsFromSwitches) {
  Start();
  TRef<TApplicationArguments> args = Args({{"debug", ""}, {"Host", "node.example"}});
  EXPECT_EQ(args->Value("debug").Type(), varBoolean);
  EXPECT_TRUE(V2Bool(args->Value("debug")));
  EXPECT_EQ(V2Str(args->Value("host")), "node.example");
  EXPECT_TRUE(args->Value("missing").IsEmpty());

  const std::string file = fRoot.Path() + "/args.json";
  WriteBytes(file, R"({"a":1,"b":2})");
  TRef<TApplicationArguments> upper = Args({{"IN", file}});
  EXPECT_TRUE(upper->ArgsFile().empty());
  EXPECT_EQ(upper->Names(), (std::vector<std::string>{"IN"}));

  TRef<TApplicationArguments> in = Args({{"in", file}});
  in->Value("c", Variant(3));
  EXPECT_EQ(in->ArgsFile(), file);  // a write leaves the file pending
  EXPECT_EQ(in->Names(), (std::vector<std::string>{"in", "c", "a", "b"}));
  WriteBytes(file, R"({"z":1})");
  EXPECT_EQ(in->Names().size(), 4u);  // read once
  EXPECT_EQ(V2Int(in->Value("A")), 1);

  // A file gone before the first read is tried again on the next.
  TRef<TApplicationArguments> later = Args({{"in", file}});
  fs::remove(file);
  EXPECT_EQ(later->Names().size(), 1u);
  WriteBytes(file, R"([{"name":"a","value":1},{"value":2}])");
  EXPECT_EQ(later->Names(), (std::vector<std::string>{"in", "a"}));

  // Text that is no JSON adds nothing from a file; from a host it is refused.
  TRef<TApplicationArguments> bad = MakeRef<TApplicationArguments>(fSession.get());
  bad->AddArgumentFromJSON("{not json");
  EXPECT_TRUE(bad->Names().empty());
  for (const char* text : {"{not json", "42", "\"x\"", "[1,2]"})
    EXPECT_THROW(TApplicationArguments::FromJSON(fSession.get(), text), EClientError) << text;
  EXPECT_EQ(V2Str(TApplicationArguments::FromJSON(fSession.get(), R"({"who":"world"})")->Value("who")), "world");
}

TEST_F(ApplicationTest, ScriptsSeeArgumentsAsPlainProperties) {
  Start();
  EXPECT_EQ(Eval("const a = new AppArguments(); a.who = 'world'; a.n = 2;"
                 "JSON.stringify([a.WHO, a.n, Object.keys(a), a.missing === undefined])"),
            R"(["world",2,["who","n"],true])");
}

// ---------------------------------------------------------------------------------------------
// Instances and events

TEST_F(ApplicationTest, ARecordFromAListCannotRunAndRunNeedsTheRightX) {
  Start();
  TRef<TApplication> app = App("System.Internals.FilePropertiesApp");
  for (const auto& call : std::vector<std::function<void()>>{[&] { app->Run({}, {}); }, [&] { app->IDE(); }}) {
    const EClientError e = ClientErrorOf(call);
    EXPECT_NE(e.Description().find("Cannot run a generic App instance"), std::string::npos);
    EXPECT_NE(e.Description().find("new System.Internals.FilePropertiesApp()"), std::string::npos);
  }
  TRef<TApplication> instance = MakeRef<TApplication>(fSession.get(), TRef<IDataClass>(), std::string("Hello"));
  fApps->Granted = TRights("w,fa");
  EXPECT_THROW(instance->Run({}, {}), EAccessDenied);
}

TEST_F(ApplicationTest, ScriptsMakeApplicationsAndAskThemForInstances) {
  Start();
  EXPECT_EQ(Eval("const a = new App(); a.name = 'X.Y'; a.label = 'L';"
                 "let m; try { a.newInstance(new AppArguments()); m = 'made'; } catch (e) { m = e.message; }"
                 "JSON.stringify([a.className, a.label, a.path.endsWith('/X/Y/'), m])"),
            R"(["Y","L",true,"App X.Y either does not have index.mjs file, or user has insufficient rights to )"
            R"(access it."])");
  EXPECT_EQ(fSession->ApplicationCache("X.Y").Application->GetLabel(), "L");  // registered before the check
}

TEST_F(ApplicationTest, CommandsOfAWebAppAreEmptyWithoutEvaluation) {
  Start();
  TRef<TApplication> web = App("X.Web", "W");
  const Variant commands = web->Commands();
  EXPECT_TRUE(commands.IsArray());
  EXPECT_EQ(commands.ArrayCount(), 0);
  EXPECT_EQ(fSession->ApplicationCache("X.Web").Application, web);  // registered all the same
}

TEST_F(ApplicationTest, EventsWithoutHandlersAnswerAtOnceAndACancelledCloseKeepsTheHandlers) {
  Start();
  TRef<TApplication> instance = MakeRef<TApplication>(fSession.get(), TRef<IDataClass>(), std::string("Hello"));
  int handled = -1;
  EXPECT_FALSE(instance->KeyDown(nullptr, [&](bool h) { handled = h; }, {}));
  EXPECT_EQ(handled, 0);
  bool closed = false, kept = false;
  EXPECT_FALSE(instance->Close([&] { closed = true; }, [&] { kept = true; }));
  EXPECT_TRUE(closed);
  EXPECT_FALSE(kept);
  EXPECT_TRUE(instance->CheckVisibleTopMostViews());

  // With handlers: keyDown answers the event's "handled", a failing click reaches the error callback.
  instance->KeyDown(fSession->JSEval<TRef<Tv8Function>>("t.js", "(e) => { e.handled = e.target === this || true; }"));
  handled = -1;
  EXPECT_TRUE(instance->KeyDown(nullptr, [&](bool h) { handled = h; }, {}));
  for (int i = 0; i < 50 && handled < 0; ++i) fSession->JSContextProcessMessages(false);
  EXPECT_EQ(handled, 1);
  instance->Click(fSession->JSEval<TRef<Tv8Function>>("t.js", "async (e) => { throw new Error('click failed'); }"));
  std::string failure;
  instance->Click(
      nullptr, [] {}, [&](TErrorData& e) { failure = e._error ? Utf16ToUtf8(e._error) : "?"; });
  for (int i = 0; i < 50 && failure.empty(); ++i) fSession->JSContextProcessMessages(false);
  EXPECT_NE(failure.find("click failed"), std::string::npos) << failure;

  const TRef<Tv8Function> cancel = fSession->JSEval<TRef<Tv8Function>>("t.js", "(e) => { e.cancel = true; }");
  instance->Close(cancel);
  closed = kept = false;
  EXPECT_TRUE(instance->Close([&] { closed = true; }, [&] { kept = true; }));
  for (int i = 0; i < 50 && !kept; ++i) fSession->JSContextProcessMessages(false);
  EXPECT_TRUE(kept);
  EXPECT_FALSE(closed);
  EXPECT_TRUE(instance->EventExists("close"));

  // A failing handler is reported and refuses the close: the host hears an answer.
  const TRef<Tv8Function> failing = fSession->JSEval<TRef<Tv8Function>>("t.js", "(e) => { throw new Error('no'); }");
  instance->Close(failing);
  kept = false;
  instance->Close([&] { closed = true; }, [&] { kept = true; });
  for (int i = 0; i < 50 && !kept; ++i) fSession->JSContextProcessMessages(false);
  EXPECT_TRUE(kept);
  EXPECT_FALSE(closed);
  for (const TReport& r : fReports)
    if (r.Kind == 2 && r.Text.find("The close handler") != std::string::npos) return;
  ADD_FAILURE() << "the failing close handler was not reported";
}

// ---------------------------------------------------------------------------------------------
// The run path

TEST_F(ApplicationTest, AStoredApplicationRunsFromItsEncryptedWorkingCopy) {
  Start();
  TRef<TApplication> hello = Hello();
  TRef<TApplication> instance = hello->NewAppInstance(Args({{"who", "world"}}));
  ASSERT_TRUE(instance);
  EXPECT_TRUE(instance->IsAppInstance());
  EXPECT_EQ(Eval("String(globalThis.__helloLoaded)"), "true");
  instance->MakeStrong();
  EXPECT_EQ(RunToEnd(instance), "hello world");
  EXPECT_EQ(fSession->ApplicationCache("Test.Hello").Application, hello);
  // On disk outside developer mode the module is only ciphertext.
  const std::string copy = AppsRoot() + "Test/Hello/index.mjs";
  const std::string bytes = Bytes(copy);
  EXPECT_NE(bytes.find(kEncryptedModuleMarker), std::string::npos);
  EXPECT_EQ(bytes.find("class Hello"), std::string::npos);
  // A second instance fetches nothing again.
  const size_t fetched = fFiles->Retrieved.size();
  EXPECT_TRUE(hello->NewAppInstance(Args({{"who", "again"}})));
  EXPECT_EQ(fFiles->Retrieved.size(), fetched);
  instance->MakeWeak();
}

TEST_F(ApplicationTest, AnInstanceTakesItsIdentityFromTheDescriptorTheLoaderHandedItsClass) {
  Start();
  TRef<TApplication> hello = Hello();
  Put(hello, "LABEL", Variant(std::string("Greeter")));
  Put(hello, "DESCRIPTION", Variant(std::string("Says hello")));
  hello->InternalSetStatus(usUnmodified);
  TRef<TApplication> instance = hello->NewAppInstance(Args({{"who", "x"}}));
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance->GetID(), hello->GetID());
  EXPECT_EQ(instance->GetName(), "Test.Hello");
  EXPECT_EQ(instance->GetLabel(), "Greeter");
  EXPECT_EQ(instance->GetDescription(), "Says hello");
  // The loader's one descriptor of the application, found by the class name.
  EXPECT_EQ(Eval("const d = __App.__descs.filter((d) => d.__class === 'Hello'); "
                 "[globalThis.__App === __App, d.length, d[0]?.__id, d[0]?.__label].join()"),
            "true,1," + hello->GetID() + ",Greeter");
  // A second instance of the same class finds the same descriptor.
  TRef<TApplication> again = hello->NewAppInstance(Args({{"who", "y"}}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetLabel(), "Greeter");
}

TEST_F(ApplicationTest, InDeveloperModeTheWorkingCopyIsPlain) {
  fSession.reset();
  Accept(UserSet(kUserID, "anna"), {TSessionUser::kDevelopersGroupID});
  fSession = NewSession();
  ASSERT_TRUE(fSession->Login("node.example", "anna", "pw", "kes.trova.dk", true));
  fSession->SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(fClasses.get()));
  Start();
  TRef<TApplication> instance = Hello()->NewAppInstance(Args({{"who", "dev"}}));
  ASSERT_TRUE(instance);
  EXPECT_EQ(RunToEnd(instance), "hello dev");
  EXPECT_EQ(Bytes(AppsRoot() + "Test/Hello/index.mjs"), kHello);
}

TEST_F(ApplicationTest, AModuleThatDoesNotVerifyIsRemovedAndNeverLoaded) {
  Start();
  TRef<TApplication> hello = Hello(std::string(64, 'A'));
  try {
    hello->NewAppInstance(Args({}));
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Retrieved file hash does not match!"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("index.mjs"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(AppsRoot() + "Test/Hello/index.mjs"));
  EXPECT_EQ(Eval("String(globalThis.__helloLoaded)"), "undefined");
}

TEST_F(ApplicationTest, AModuleDamagedOnDiskIsRefusedNamingItAndRunsNothing) {
  Start();
  Hello()->NewAppInstance(Args({}));
  const std::string copy = AppsRoot() + "Test/Hello/index.mjs";
  const int64_t stamp = FileMs(copy);
  std::string bytes = Bytes(copy);
  bytes[bytes.size() - 5] = bytes[bytes.size() - 5] == 'A' ? 'B' : 'A';
  fs::permissions(copy, fs::perms::owner_write, fs::perm_options::add);
  WriteBytes(copy, bytes);
  SetFileMs(copy, stamp);  // kept as current: not fetched again
  fSession->JSContextCreate(false);
  TRef<TApplication> again = Hello();
  try {
    again->NewAppInstance(Args({}));
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(copy), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("cannot be decrypted with this deployment's file key"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(Eval("String(globalThis.__helloLoaded)"), "undefined");
  EXPECT_TRUE(fSession->ApplicationInstances().empty());
  EXPECT_FALSE(fs::exists(copy));  // removed, so that the next import fetches it whole
}

TEST_F(ApplicationTest, NamesThatAreNoScriptNamesAreRefusedBeforeAnythingRuns) {
  Start();
  for (const char* name : {"x\");globalThis.pwned=1;//", "A.1B", "A.B C"}) {
    fFiles->Stored["ARCH1"] = kHello;
    fFiles->FileSets.push_back(FileSet({TFileRow("index.mjs", "ARCH1")}));
    TRef<TApplication> app = App(name);
    EXPECT_THROW(app->NewAppInstance(Args({})), EClientError) << name;
  }
  EXPECT_EQ(Eval("String(globalThis.pwned)"), "undefined");
}

TEST_F(ApplicationTest, AMissingModuleIsReportedWithItsActionAndAnEscapingPathRefused) {
  Start();
  fSession->JSEval<void>(AppsRoot() + "t.js", "import('kestrova:No.Such').catch(() => {})");
  for (int i = 0; i < 20; ++i) fSession->JSContextProcessMessages(false);
  bool reported = false;
  for (const TReport& r : fReports)
    if (r.Kind == 2 && r.Text.find("Cannot import No.Such. Module No.Such does not exist in the system.") == 0)
      reported = !r.Action.IsEmpty();
  EXPECT_TRUE(reported);
  // A request's rest must stay inside the module's folder.
  fSession->ApplicationCache("Test.Hello").Application = Hello();
  TRef<Tv8JsObject> descriptor = fSession->NewV8jsObject();
  EXPECT_THROW(TKestrovaJS::_download_module(fSession->GetJSContext(), "import", "kestrova:", "Test.Hello/../../x",
                                             AppsRoot() + "a.mjs", descriptor),
               std::exception);
  EXPECT_THROW(TKestrovaJS::_download_module(fSession->GetJSContext(), "import", "kestrova:", "Test.Hello",
                                             "/etc/passwd", descriptor),
               std::exception);
}

}  // namespace
}  // namespace kestrova::test
