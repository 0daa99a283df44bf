// Client.Application.test.cpp - applications, their arguments, the application cache and lists,
// the run path of a stored application through Kestrova.downloadModule, and what an instance
// answers (commands, script members, events), in a real context over the real runtime. The session is logged in over a
// fake that serves the application records' files, with an application class "SYS$APP" of the tests' own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "Client.Application.h"
#include "Client.DocumentFile.h"
#include "Client.ModuleFiles.h"
#include "Client.Icons.h"
#include "Client.Localization.h"
#include "Client.Session.ScriptHost.h"
#include "Client.UI.Manager.h"
#include "Common.Utils.Crypto.h"
#include "DataClassTestSupport.h"
#include "DocumentFilesTestSupport.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

// Evaluating the module sets a global marker, and running the class gives a text built from its
// argument. A test can thus tell a module that was evaluated from an application that ran: with
// who = "world" the run gives "hello world".
const std::string kHello =
    "globalThis.__helloLoaded = true;\n"
    "export class Hello extends App {\n  async run() { return 'hello ' + this.args.who; }\n}\n";

//! True for the encrypted text form of a working copy: the marker first (after a UTF-8 mark).
bool IsEncryptedText(std::string_view bytes) {
  // The three bytes of the UTF-8 mark are dropped from the view only; the caller's text stays as
  // it is.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return bytes.starts_with(kEncryptedModuleMarker);
}

//! The EClientError that call raises; a failure when it raises none.
template <class F>
EClientError ClientErrorOf(F&& call) {
  // An exception of an unrelated type is not caught here. It leaves the helper and gtest reports
  // it as a failure of the test.
  try {
    call();
  } catch (const EClientError& e) {
    return e;
  }
  ADD_FAILURE() << "no EClientError";
  // ADD_FAILURE does not stop the test, so a value is still needed here. Its severity is esError
  // and its text matches no expected message, so the caller's checks on a warning fail as well.
  return EClientError("", "", -1, esError, "none raised");
}

//! The labels of a command list, "-" for an entry that is none.
std::string Labels(const TCommandList& commands) {
  std::string out;
  // The separator goes before each entry but the first: commands "a" and "b" give "a,b", a command
  // "copy" followed by a null entry gives "copy,-", and an empty list gives an empty text.
  for (size_t i = 0; i < commands.size(); ++i)
    out += (i ? "," : "") + (commands[i] ? commands[i]->Label() : std::string("-"));
  return out;
}

//! A result set of icon rows (identifier, name, format, bytes) from the storage "MAIN".
TRef<IData> IconRows(const std::vector<std::vector<std::string>>& rows) {
  TRef<TData> data = MakeRef<TData>();
  for (const char* f : {"ID", "NAME", "EXT", "DATA"}) data->GetFields()->Add(f);
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto row = static_cast<int32_t>(r);
    // The first three columns are stored as text and the fourth as a byte array, so each row
    // passed in must have four entries.
    for (int32_t c = 0; c < 3; ++c) data->SetValue(row, c, Variant(rows[r][static_cast<size_t>(c)]));
    data->SetValue(row, 3, TVarUtils::BytesToVariantArray(rows[r][3]));
  }
  data->SetSource("MAIN");
  return data;
}

// The fixture keeps its own references to the application class and the class list, and puts the
// list into the session's cache. Tests can therefore change rights or add further classes while
// the session uses them. The script context is not made in SetUp: a test calls Start when it needs
// one, which leaves room to prepare or replace the session before that.
class ApplicationTest : public DocumentFilesTest {
protected:
  void SetUp() override {
    // The base setup runs from a known working directory, whatever directory an earlier test in
    // the process ended in.
    fs::current_path("/");
    DocumentFilesTest::SetUp();
    std::vector<std::string> definitions = kDefinitionFiles;
    definitions.push_back("generators.fields");
    // The definition files are copied into the environment's application directory. Without
    // overwrite_existing, copy_file would throw on a file that is there already.
    for (const std::string& file : definitions)
      fs::copy_file(BuildDefinitionDir() + file, Environment().ApplicationDir() + file,
                    fs::copy_options::overwrite_existing);
    // The flag is static, so a value set by an earlier test in the same process would otherwise
    // carry over.
    TKestrovaJS::_safeMode = false;
    fApps = DataRecordsTest::MakeClass("SYS$APP", "App", true);
    fApps->ID = "00000000000000000000000000000012";
    fApps->Flags |= TFakeDataClass::kDocumentClass;
    // The right "x" is what Run asks for. A test that takes it away again gets EAccessDenied.
    fApps->Granted = TRights("w,fa,x");
    for (const char* f : {"LABEL", "DESCRIPTION", "TYP", "ICON", "BASE", "PARENT", "CAT"}) fApps->AddField(f);
    fApps->AddField("FLAGS", TDataClassField::DataType::dtInteger);
    fClasses = MakeRef<TTestClasses>();
    fClasses->List.push_back(TRef<IDataClass>(fApps.get()));
    // With the list in the cache, the session's class lookups meet the tests' classes. The cache
    // belongs to one session, so a test that makes a new session has to set it again.
    fSession->SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(fClasses.get()));
  }
  void TearDown() override {
    // The session goes first, while the fixture still holds the classes that the session's cache
    // refers to. The base teardown comes last.
    fSession.reset();
    fs::current_path("/");
    fClasses = nullptr;
    fApps = nullptr;
    DocumentFilesTest::TearDown();
  }

  // Makes the engine, exports the classes and creates the context, in that order. The limits are
  // set before that; a test that wants a shorter launch limit sets it after Start, because Start
  // writes 5000 ms.
  void Start() {
    fSession->SetPreludeStepTimeout(5000);
    fSession->SetAppInstanceTimeout(5000);
    fSession->JSEngineCreate();
    fSession->JSExportClasses();
    fSession->JSContextCreate(false);
  }
  // The result is read as text, so scripts that yield a boolean or undefined wrap it in String(),
  // join() or JSON.stringify().
  std::string Eval(const std::string& code) { return JSEval<std::string>(*fSession, "test.js", code); }

  //! A saved application record (checked in) of the name and type.
  TRef<TApplication> App(const std::string& name, const std::string& type = "A",
                         const std::string& id = "A0000000000000000000000000000001") {
    // The record is built from the application class with no owner, which makes it a stored record
    // and not a running instance. Instances are built with a class name in place of the owner.
    TRef<TApplication> app =
        MakeRef<TApplication>(fSession.get(), TRef<IDataClass>(fApps.get()), static_cast<IRecordOwner*>(nullptr));
    Put(app, "ID", Variant(id));
    Put(app, "NAME", Variant(name));
    Put(app, "TYP", Variant(type));
    Put(app, "VER", Variant(std::string("V0000000000000000000000000000001")));
    // This comes after the values are put, so that they count as the stored state and not as
    // pending changes. A test that puts further values repeats this call for the same reason.
    app->InternalSetStatus(usUnmodified);
    return app;
  }
  //! A saved record of the name whose file list serves "index.mjs" with the source and hash.
  TRef<TApplication> Stored(const std::string& name, const std::string& source, const std::string& type = "A",
                            const std::string& hash = {}) {
    // The archive name links the two halves of the fake: "ARCH-Test.Hello" is the key of the
    // source text and also the archive named in the file row. Records made here share App's
    // default ID and differ by name, so tests should tell them apart by name.
    const std::string archive = "ARCH-" + name;
    fFiles->Stored[archive] = source;
    fFiles->FileSets.push_back(FileSet({TFileRow("index.mjs", archive, 0, hash)}));
    return App(name, type);
  }
  //! The record "Test.Hello" whose file list serves index.mjs with that hash.
  TRef<TApplication> Hello(const std::string& hash = {}) { return Stored("Test.Hello", kHello, "A", hash); }
  //! A module exporting the application class of that name with the members.
  static std::string Module(const std::string& cls, const std::string& members = {}) {
    // The class name has to equal the part of the application's name after the last dot, because
    // the launch constructs the export of that name. "Fail.Missing" with a module exporting
    // "Other" fails for this reason.
    return "export class " + cls + " extends App {\n" + members + "\n}\n";
  }
  //! Pumps the context until the script condition holds (at most 200 rounds).
  bool PumpUntil(const std::string& condition) {
    for (int i = 0; i < 200; ++i) {
      // The condition is tested before pumping, so one that holds already costs no round.
      // Boolean() turns an unset global into false, which lets callers pass a bare expression such
      // as globalThis.__compiled.
      if (Eval("String(Boolean(" + condition + "))") == "true") return true;
      fSession->JSContextProcessMessages(false);
    }
    return false;
  }
  TRef<TApplicationArguments> Args(const TApplicationArguments::TPairs& pairs) {
    // The pairs are passed on unchanged; the constructor turns them into arguments, for example an
    // empty switch into true.
    return MakeRef<TApplicationArguments>(fSession.get(), pairs);
  }
  //! Runs the instance and pumps until the success or error callback was called.
  std::string RunToEnd(const TRef<TApplication>& instance) {
    std::string result;
    bool done = false;
    // Run answers through one of two callbacks, and either one ends the pumping below. If neither
    // comes within 500 rounds, the result stays empty and the caller's comparison with an expected
    // text fails.
    instance->Run(
        [&](const Variant& v) {
          result = V2Str(v);
          done = true;
        },
        [&](TErrorData& e) {
          // The prefix keeps a failure from being taken for a result, and it shows up in the
          // failed comparison. The error text is UTF-16 and may be null.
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
  // With several dots the last one counts, and a name without a dot is its own class name.
  EXPECT_EQ(App("System.Internals.FilePropertiesApp")->GetAppClassName(), "FilePropertiesApp");
  EXPECT_EQ(App("Dotless")->GetAppClassName(), "Dotless");
}

// Each system ID is tried with both refusals, and the record must keep its name afterwards. The
// other IDs are renamed to show that the refusal depends on the ID and not on the name, which is
// the same in all cases.
TEST_F(ApplicationTest, SystemApplicationsRefuseRenamingAndDeletingWithAWarning) {
  // The two composed IDs have 26 + 2 + 4 = 32 digits and differ in one digit. They mark the upper
  // edge of the system range: "80" is still inside, "81" is outside.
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
      // For ordinary records the refusal checks do not apply, and Delete is not called on them.
      continue;
    }
    const EClientError e = ClientErrorOf([&] { app->SetName("A.C"); });
    EXPECT_EQ(e.Severity(), esWarning) << c.ID;
    EXPECT_NE(e.Description().find("You cannot rename system application A.B"), std::string::npos);
    // The refusal has to come before the change, so the old name is still there.
    EXPECT_EQ(app->GetName(), "A.B");
    const EClientError d = ClientErrorOf([&] { app->Delete(); });
    EXPECT_EQ(d.Severity(), esWarning);
    EXPECT_NE(d.Description().find("You cannot delete system application A.B"), std::string::npos);
  }
}

TEST_F(ApplicationTest, RenamingMovesTheCacheFolderBelowTheRootOnly) {
  TRef<TApplication> app = App("A.B");
  const std::string root = AppsRoot();
  // Both folders exist before the rename: the application's own, and an older one at the target.
  // That is what lets the test tell replacing the target from merging into it.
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
  // The module type moves the folder below node_modules but does not relax the rule: two steps up
  // from there would leave the root.
  EXPECT_THROW(App("../../etc", "M")->CacheDir(), EClientError);
}

// The icon is looked up in a class list extended with an icon class, whose rows the reading fake
// answers. The first part goes through the types, the second through setting and clearing an icon
// on a record, and the last counts the reports about the unknown type.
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
  // One answer with three icons is queued for the whole test. It holds the names the types resolve
  // to, so a null icon below means the lookup failed and not that the row is absent.
  fReading->Answers.push_back({IconRows(
      {{"I1", "application", "png", "a"}, {"I2", "application-template", "png", "t"}, {"I3", "web", "png", "w"}})});
  struct TCase {
    const char* Type;
    const char* Icon;
  } cases[] = {{"P", "application-template"}, {"", "application"}, {"W", "web"}, {"Z", "application"}};
  // "P" and "W" have icons of their own. The empty type and the unknown "Z" both end at
  // "application", but "Z" alone is reported.
  for (const TCase& c : cases) {
    TRef<TApplication> app = App("A.B", c.Type);
    ASSERT_NE(app->GetIcon(), nullptr) << c.Type;
    EXPECT_EQ(app->GetIcon()->Name(), c.Icon) << c.Type;
  }
  // An icon set is kept and named in "ICON"; a name set drops the kept icon; none stores no value.
  TRef<TApplication> set = App("A.Set", "P");
  TIcon* web = fSession->GetIcons()->GetByName("web");
  ASSERT_NE(web, nullptr);
  // The record keeps this very icon, which is why GetIcon is compared by pointer. The name is
  // stored along with it.
  set->SetIcon(web);
  EXPECT_EQ(set->GetIconName(), "web");
  EXPECT_EQ(set->GetIcon(), web);
  set->SetIconName("application");
  // Had the kept icon survived the new name, this would still answer "web".
  EXPECT_EQ(set->GetIcon()->Name(), "application");
  set->SetIconName("");
  EXPECT_TRUE(set->GetValueByName("ICON").IsEmpty());
  // With no name stored, the type decides again, and this record is of type "P".
  EXPECT_EQ(set->GetIcon()->Name(), "application-template");
  set->SetIcon(web);
  set->SetIcon(nullptr);
  EXPECT_TRUE(set->GetValueByName("ICON").IsEmpty());
  size_t unknown = 0;
  // The comparison adds 1 for each matching report. GetIcon was called twice on the "Z" record, so
  // a count of 1 shows that the second call did not report again.
  for (const TReport& r : fReports) unknown += r.Text.find("Add icon for new application type Z") != std::string::npos;
  EXPECT_EQ(unknown, 1u);
}

// A record and a list are each given a source of the general kind and must refuse it. The record's
// message names both classes, the source first.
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
  // The first half covers entries and their keys, the second half the instances gathered from all
  // entries. An entry is made on first request and the same reference is answered from then on;
  // "A.B" and "a.b" are two entries.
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
  // Instances are ordered by age, so the pause gives the two different creation times. Without it
  // they could fall into the same millisecond and leave the order open.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  TRef<TApplication> second = MakeRef<TApplication>(fSession.get(), TRef<IDataClass>(), std::string("Hello"));
  EXPECT_TRUE(first->IsAppInstance());
  // The base class name "App" makes no application instance; a subclass name such as "Hello" does.
  EXPECT_FALSE(MakeRef<TApplication>(fSession.get(), TRef<IDataClass>(), std::string("App"))->IsAppInstance());
  // The order is mixed on purpose: the younger instance is added first, and the older one sits in
  // two entries. Three additions give two listed instances, with the older in front.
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

// The cache answers from its registered applications without a script context, so Start is not
// needed here.
TEST_F(ApplicationTest, FindTakesTheDeepestApplicationFolderComparedExactly) {
  TApplicationCache& cache = fSession->GetApplicationCache();
  cache.Get("A").Application = App("A");
  cache.Get("A.B").Application = App("A.B");
  const std::string root = AppsRoot();
  // The path lies below both registered folders, "A/" and "A/B/", and the deeper one wins. For
  // "A/x.mjs" only "A/" fits. The lower-case path matches neither, as the comparison is exact.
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
  // Loading fills the list from the result set without marking the records as changed, even though
  // it passes through the label handling.
  list->Load(TRef<IData>(rows.get()));
  ASSERT_EQ(list->Count(), 2);
  EXPECT_EQ(list->GetByName("X.M")->GetLabel(), "Files");
  EXPECT_FALSE(list->GetApp(0)->IsModified());
  // The lookup by ID hands out the list's own record and not another one with the same values.
  EXPECT_EQ(list->GetAppByID("A2"), list->GetApp(1));
  EXPECT_EQ(list->CacheDir(), AppsRoot());
}

// ---------------------------------------------------------------------------------------------
// Arguments

TEST_F(ApplicationTest, ArgumentsFromSwitches) {
  // Switches come in as text pairs. An empty value becomes the boolean true, names are looked up
  // without regard to case, and an unknown name gives an empty value.
  Start();
  TRef<TApplicationArguments> args = Args({{"debug", ""}, {"Host", "node.example"}});
  EXPECT_EQ(args->Value("debug").Type(), varBoolean);
  EXPECT_TRUE(V2Bool(args->Value("debug")));
  EXPECT_EQ(V2Str(args->Value("host")), "node.example");
  EXPECT_TRUE(args->Value("missing").IsEmpty());

  const std::string file = fRoot.Path() + "/args.json";
  WriteBytes(file, R"({"a":1,"b":2})");
  // Although lookups ignore case, the switch that names an argument file is taken in lower case
  // only. "IN" stays an ordinary argument, and the file is not read.
  TRef<TApplicationArguments> upper = Args({{"IN", file}});
  EXPECT_TRUE(upper->ArgsFile().empty());
  EXPECT_EQ(upper->Names(), (std::vector<std::string>{"IN"}));

  TRef<TApplicationArguments> in = Args({{"in", file}});
  // Writing does not read the file, and that fixes the order seen below: "c" is added before the
  // file's "a" and "b". Names() is the call that merges them, so the list becomes in, c, a, b.
  in->Value("c", Variant(3));
  EXPECT_EQ(in->ArgsFile(), file);  // a write leaves the file pending
  EXPECT_EQ(in->Names(), (std::vector<std::string>{"in", "c", "a", "b"}));
  // The same text is not merged again: a value written since stands.
  in->Value("a", Variant(7));
  EXPECT_EQ(in->Names().size(), 4u);
  EXPECT_EQ(V2Int(in->Value("A")), 7);
  // A changed file is merged again at the next read, over what there is.
  WriteBytes(file, R"({"z":1,"b":5})");
  EXPECT_EQ(in->Names(), (std::vector<std::string>{"in", "c", "a", "b", "z"}));
  EXPECT_EQ(V2Int(in->Value("A")), 7);
  EXPECT_EQ(V2Int(in->Value("b")), 5);

  // A file gone before the first read is tried again on the next.
  TRef<TApplicationArguments> later = Args({{"in", file}});
  // The first read finds no file and yields just "in". The failure is not remembered, so the read
  // after the file returns picks up its content.
  fs::remove(file);
  EXPECT_EQ(later->Names().size(), 1u);
  // The list form takes objects with a name and a value. The second entry has no name and is left
  // out, so one argument is added.
  WriteBytes(file, R"([{"name":"a","value":1},{"value":2}])");
  EXPECT_EQ(later->Names(), (std::vector<std::string>{"in", "a"}));

  // Text that is no JSON adds nothing from a file; from a host it is refused.
  TRef<TApplicationArguments> bad = MakeRef<TApplicationArguments>(fSession.get());
  bad->AddArgumentFromJSON("{not json");
  EXPECT_TRUE(bad->Names().empty());
  // Apart from the first, these texts are valid JSON, but none of them gives named arguments.
  // Being parseable is therefore not enough for a host's text.
  for (const char* text : {"{not json", "42", "\"x\"", "[1,2]"})
    EXPECT_THROW(TApplicationArguments::FromJSON(fSession.get(), text), EClientError) << text;
  EXPECT_EQ(V2Str(TApplicationArguments::FromJSON(fSession.get(), R"({"who":"world"})")->Value("who")), "world");
}

// Typed values follow the rules of switches where they are empty and are otherwise kept as they
// are. The "in" pair names a file here too, and its content is reachable like the other arguments.
TEST_F(ApplicationTest, ArgumentsFromValuePairs) {
  Start();
  const std::string file = fRoot.Path() + "/values.json";
  WriteBytes(file, R"({"from":"file"})");
  TRef<TApplicationArguments> args = MakeRef<TApplicationArguments>(
      fSession.get(), TApplicationArguments::TVariantPairs{{"unset", Variant()},
                                                           {"blank", Variant(std::string())},
                                                           {"n", Variant(3)},
                                                           {"no", Variant(false)},
                                                           {"in", Variant(file)}});
  EXPECT_EQ(args->ArgsFile(), file);
  // An empty variant and an empty text both count as a bare switch, which means true. The explicit
  // false further down must not be mistaken for one.
  for (const char* bare : {"unset", "blank"}) {
    EXPECT_EQ(args->Value(bare).Type(), varBoolean) << bare;
    EXPECT_TRUE(V2Bool(args->Value(bare))) << bare;
  }
  EXPECT_EQ(args->Value("n").Type(), Variant(3).Type());
  EXPECT_EQ(V2Int(args->Value("n")), 3);
  EXPECT_FALSE(V2Bool(args->Value("no")));
  EXPECT_EQ(V2Str(args->Value("FROM")), "file");
}

TEST_F(ApplicationTest, ScriptsSeeArgumentsAsPlainProperties) {
  Start();
  // The script writes plain properties and reads them back. a.WHO finds "who", the keys keep the
  // spelling and order of writing, and an unknown name is undefined and not an error.
  EXPECT_EQ(Eval("const a = new AppArguments(); a.who = 'world'; a.n = 2;"
                 "JSON.stringify([a.WHO, a.n, Object.keys(a), a.missing === undefined])"),
            R"(["world",2,["who","n"],true])");
}

// ---------------------------------------------------------------------------------------------
// Instances and events

TEST_F(ApplicationTest, ARecordFromAListCannotRunAndRunNeedsTheRightX) {
  Start();
  TRef<TApplication> app = App("System.Internals.FilePropertiesApp");
  // Both calls need a live script object, which a record from the database does not have. The
  // message tells the reader how to make one, with the full application name.
  for (const auto& call : std::vector<std::function<void()>>{[&] { app->Run({}, {}); }, [&] { app->IDE(); }}) {
    const EClientError e = ClientErrorOf(call);
    EXPECT_NE(e.Description().find("Cannot run a generic App instance"), std::string::npos);
    EXPECT_NE(e.Description().find("new System.Internals.FilePropertiesApp()"), std::string::npos);
  }
  TRef<TApplication> instance = MakeRef<TApplication>(fSession.get(), TRef<IDataClass>(), std::string("Hello"));
  // The right is taken away after the instance exists, which shows that Run itself checks it at
  // the time of the call.
  fApps->Granted = TRights("w,fa");
  EXPECT_THROW(instance->Run({}, {}), EAccessDenied);
}

TEST_F(ApplicationTest, ScriptsMakeApplicationsAndAskThemForInstances) {
  Start();
  // The application has a name but no stored files, so newInstance has to fail. The script catches
  // the error and returns its message together with the values that do work, all in one text.
  EXPECT_EQ(Eval("const a = new App(); a.name = 'X.Y'; a.label = 'L';"
                 "let m; try { a.newInstance(new AppArguments()); m = 'made'; } catch (e) { m = e.message; }"
                 "JSON.stringify([a.className, a.label, a.path.endsWith('/X/Y/'), m])"),
            R"(["Y","L",true,"App X.Y either does not have index.mjs file, or user has insufficient rights to )"
            R"(access it."])");
  EXPECT_EQ(fSession->ApplicationCache("X.Y").Application->GetLabel(), "L");  // registered before the check
}

// The message hooks are defaults a class overrides: the default takes the text and gives nothing,
// a subclass's own is the one called.
TEST_F(ApplicationTest, TheMessageHooksAreDefaultsThatASubclassOverrides) {
  Start();
  EXPECT_EQ(Eval("const a = new App(); a.name = 'X.Hooks';"
                 "class Heard extends App { onServerMessage(m) { return 'server: ' + m; } "
                 "onNotification(m) { return 'note: ' + m; } }"
                 "const h = new Heard(); h.name = 'X.Heard';"
                 "JSON.stringify([String(a.onServerMessage('m')), String(a.onNotification('n')), "
                 "h.onServerMessage('m'), h.onNotification('n'), typeof App.prototype.onServerMessage])"),
            R"(["undefined","undefined","server: m","note: n","function"])");
}

TEST_F(ApplicationTest, CommandsOfAWebAppAreEmptyWithoutEvaluation) {
  Start();
  // No files are served for this record. Commands can still answer, since type "W" needs no module
  // to be evaluated.
  TRef<TApplication> web = App("X.Web", "W");
  EXPECT_TRUE(web->Commands().empty());
  EXPECT_EQ(fSession->ApplicationCache("X.Web").Application, web);  // registered all the same
}

// The same method both sets and fires an event: given a function it installs the handler, given
// callbacks it raises the event. The test goes from no handler to a working one, then to a
// cancelling and a failing close.
TEST_F(ApplicationTest, EventsWithoutHandlersAnswerAtOnceAndACancelledCloseKeepsTheHandlers) {
  Start();
  TRef<TApplication> instance = MakeRef<TApplication>(fSession.get(), TRef<IDataClass>(), std::string("Hello"));
  // The start value -1 tells "not called" from an answer of false, which is stored as 0.
  int handled = -1;
  EXPECT_FALSE(instance->KeyDown(nullptr, [&](bool h) { handled = h; }, {}));
  EXPECT_EQ(handled, 0);
  bool closed = false, kept = false;
  // With no close handler there is nothing to wait for. The closing callback runs within the call,
  // and the return value false says that no handler took the event.
  EXPECT_FALSE(instance->Close([&] { closed = true; }, [&] { kept = true; }));
  EXPECT_TRUE(closed);
  EXPECT_FALSE(kept);
  const size_t reported = fReports.size();
  EXPECT_TRUE(instance->CheckVisibleTopMostViews());
  EXPECT_EQ(fReports.size(), reported);

  // With handlers: keyDown answers the event's "handled", a failing click reaches the error callback.
  instance->KeyDown(JSEval<TRef<Tv8Function>>(*fSession, "t.js", "(e) => { e.handled = e.target === this || true; }"));
  handled = -1;
  // The return value only says that a handler exists. Its answer arrives while the context is
  // pumped, hence the loop that waits for handled to leave -1.
  EXPECT_TRUE(instance->KeyDown(nullptr, [&](bool h) { handled = h; }, {}));
  for (int i = 0; i < 50 && handled < 0; ++i) fSession->JSContextProcessMessages(false);
  EXPECT_EQ(handled, 1);
  // The handler is async, so its error is a rejected promise and not an exception out of the Click
  // call. It reaches the host through the error callback.
  instance->Click(JSEval<TRef<Tv8Function>>(*fSession, "t.js", "async (e) => { throw new Error('click failed'); }"));
  std::string failure;
  instance->Click(
      nullptr, [] {}, [&](TErrorData& e) { failure = e._error ? Utf16ToUtf8(e._error) : "?"; });
  for (int i = 0; i < 50 && failure.empty(); ++i) fSession->JSContextProcessMessages(false);
  EXPECT_NE(failure.find("click failed"), std::string::npos) << failure;

  const TRef<Tv8Function> cancel = JSEval<TRef<Tv8Function>>(*fSession, "t.js", "(e) => { e.cancel = true; }");
  instance->Close(cancel);
  closed = kept = false;
  // True means the answer is still to come. After the pumping exactly one of the two callbacks has
  // run, the one for a close that was refused.
  EXPECT_TRUE(instance->Close([&] { closed = true; }, [&] { kept = true; }));
  for (int i = 0; i < 50 && !kept; ++i) fSession->JSContextProcessMessages(false);
  EXPECT_TRUE(kept);
  EXPECT_FALSE(closed);
  // A cancelled close leaves the application open, so its handler must still be there for the next
  // attempt.
  EXPECT_TRUE(instance->EventExists("close"));

  // A failing handler is reported and refuses the close: the host hears an answer.
  const TRef<Tv8Function> failing = JSEval<TRef<Tv8Function>>(*fSession, "t.js", "(e) => { throw new Error('no'); }");
  instance->Close(failing);
  kept = false;
  instance->Close([&] { closed = true; }, [&] { kept = true; });
  for (int i = 0; i < 50 && !kept; ++i) fSession->JSContextProcessMessages(false);
  EXPECT_TRUE(kept);
  EXPECT_FALSE(closed);
  // Kind 2 is the kind that Error reports with. Finding one such report ends the test; running off
  // the loop is the failure.
  for (const TReport& r : fReports)
    if (r.Kind == 2 && r.Text.find("The close handler") != std::string::npos) return;
  ADD_FAILURE() << "the failing close handler was not reported";
}

// ---------------------------------------------------------------------------------------------
// The run path

TEST_F(ApplicationTest, AStoredApplicationRunsFromItsEncryptedWorkingCopy) {
  // The launch fetches the files, writes the working copy, evaluates the module and constructs the
  // class. The test follows these steps from the outside: the marker in the context, the result of
  // the run, the bytes on disk and the number of fetched files.
  Start();
  TRef<TApplication> hello = Hello();
  TRef<TApplication> instance = hello->NewAppInstance(Args({{"who", "world"}}));
  ASSERT_TRUE(instance);
  EXPECT_TRUE(instance->IsAppInstance());
  EXPECT_EQ(Eval("String(globalThis.__helloLoaded)"), "true");
  // The strong reference holds the instance while the run is pumped and the disk is checked.
  // MakeWeak at the end of the test is its counterpart.
  instance->MakeStrong();
  EXPECT_EQ(RunToEnd(instance), "hello world");
  // The launch registered the record under its name, although the test never put it into the
  // cache.
  EXPECT_EQ(fSession->ApplicationCache("Test.Hello").Application, hello);
  // On disk outside developer mode the module is only ciphertext.
  const std::string copy = AppsRoot() + "Test/Hello/index.mjs";
  const std::string bytes = Bytes(copy);
  EXPECT_TRUE(IsEncryptedText(bytes));
  // The marker alone would not show that the text behind it is unreadable, so a piece of the
  // source is searched for as well.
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
  // The label and description are set on the record before the launch, because the loader copies
  // them into the descriptor when it imports the module. The instance is then asked for them.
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
  // Developer mode depends on the logged-in user, so the fixture's session is replaced by one
  // whose user is in the developers group. The class list has to be put into the new session's
  // cache before Start.
  fSession.reset();
  Accept(UserSet(kUserID, "anna"), {TSessionUser::kDevelopersGroupID});
  fSession = NewSession();
  ASSERT_TRUE(fSession->Login("node.example", "anna", "pw", "kes.trova.dk", true));
  fSession->SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(fClasses.get()));
  Start();
  TRef<TApplication> instance = Hello()->NewAppInstance(Args({{"who", "dev"}}));
  ASSERT_TRUE(instance);
  EXPECT_EQ(RunToEnd(instance), "hello dev");
  // The copy is the source byte for byte, without marker or encryption, so that a developer can
  // read and edit it.
  EXPECT_EQ(Bytes(AppsRoot() + "Test/Hello/index.mjs"), kHello);
}

TEST_F(ApplicationTest, AModuleThatDoesNotVerifyIsRemovedAndNeverLoaded) {
  Start();
  // The record claims a hash of 64 times "A", which is not that of the source. The mismatch is
  // found on retrieval, before the module reaches the script engine.
  TRef<TApplication> hello = Hello(std::string(64, 'A'));
  try {
    hello->NewAppInstance(Args({}));
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Retrieved file hash does not match!"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("index.mjs"), std::string::npos) << e.what();
  }
  // A file left behind could be taken for a current copy by a later import, so it must be gone as
  // well as not evaluated.
  EXPECT_FALSE(fs::exists(AppsRoot() + "Test/Hello/index.mjs"));
  EXPECT_EQ(Eval("String(globalThis.__helloLoaded)"), "undefined");
}

// The first launch makes a valid copy, which is then changed behind the loader's back. A new
// context and an unchanged time stamp make the second launch read that very copy from disk.
TEST_F(ApplicationTest, AModuleDamagedOnDiskIsRefusedNamingItAndRunsNothing) {
  Start();
  Hello()->NewAppInstance(Args({}));
  const std::string copy = AppsRoot() + "Test/Hello/index.mjs";
  const int64_t stamp = FileMs(copy);
  std::string bytes = Bytes(copy);
  // The fifth byte from the end lies in the ciphertext, well behind the marker, so the text is
  // still recognized as encrypted. The choice between "A" and "B" makes sure that the byte really
  // changes.
  bytes[bytes.size() - 5] = bytes[bytes.size() - 5] == 'A' ? 'B' : 'A';
  // Writing needs the owner's permission, which is added here in case the working copy was left
  // without it.
  fs::permissions(copy, fs::perms::owner_write, fs::perm_options::add);
  WriteBytes(copy, bytes);
  SetFileMs(copy, stamp);  // kept as current: not fetched again
  // The marker from the first launch lives in the old context. Without a new one the check for
  // "undefined" below could not hold.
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
  // The first name would end a quoted string and add a statement of its own, the second has a
  // class part starting with a digit, and the third has a space in it. None of these class parts
  // is a script identifier.
  for (const char* name : {"x\");globalThis.pwned=1;//", "A.1B", "A.B C"}) {
    // The fake serves a valid module for each name, so a refusal comes from the name and not from
    // a missing file.
    fFiles->Stored["ARCH1"] = kHello;
    fFiles->FileSets.push_back(FileSet({TFileRow("index.mjs", "ARCH1")}));
    TRef<TApplication> app = App(name);
    EXPECT_THROW(app->NewAppInstance(Args({})), EClientError) << name;
  }
  EXPECT_EQ(Eval("String(globalThis.pwned)"), "undefined");
}

TEST_F(ApplicationTest, AMissingModuleIsReportedWithItsActionAndAnEscapingPathRefused) {
  Start();
  // The script swallows the rejected import, because the test looks at the report and not at the
  // promise. The pumping gives the import time to fail.
  JSEval<void>(*fSession, AppsRoot() + "t.js", "import('kestrova:No.Such').catch(() => {})");
  for (int i = 0; i < 20; ++i) fSession->JSContextProcessMessages(false);
  bool reported = false;
  for (const TReport& r : fReports)
    if (r.Kind == 2 && r.Text.find("Cannot import No.Such. Module No.Such does not exist in the system.") == 0)
      reported = !r.Action.IsEmpty();
  EXPECT_TRUE(reported);
  // A request's rest must stay inside the module's folder.
  fSession->ApplicationCache("Test.Hello").Application = Hello();
  TRef<Tv8JsObject> descriptor = NewV8jsObject(*fSession);
  EXPECT_THROW(TKestrovaJS::_download_module(GetJSContext(*fSession), "import", "kestrova:", "Test.Hello/../../x",
                                             AppsRoot() + "a.mjs", descriptor),
               std::exception);
  // Here the request is fine and the referrer is the problem: it lies outside the roots from which
  // imports are accepted.
  EXPECT_THROW(TKestrovaJS::_download_module(GetJSContext(*fSession), "import", "kestrova:", "Test.Hello",
                                             "/etc/passwd", descriptor),
               std::exception);
}

// The loader's two outside inputs: a request's name reaches the missing module's action as an
// escaped literal, and a package request's referrer must lie in the applications or classes root
// by whole components of canonical paths.
TEST_F(ApplicationTest, AHostileRequestNameSetsNothingAndARefererBesideTheRootsIsRefused) {
  Start();
  const std::string hostile = "x\"));globalThis.pwned=1;//";
  // Earlier reports are dropped so that the check for exactly one report counts this request
  // alone.
  fReports.clear();
  TRef<Tv8JsObject> descriptor = NewV8jsObject(*fSession);
  EXPECT_FALSE(TKestrovaJS::_download_module(GetJSContext(*fSession), "import", "kestrova:", hostile,
                                             AppsRoot() + "t.mjs", descriptor));
  ASSERT_EQ(fReports.size(), 1u);
  // The request ends in two slashes, and the name stops before the first. The quote and the
  // brackets stay in it, so the message shows them as plain text while the action has to escape
  // them.
  const std::string name = hostile.substr(0, hostile.find('/'));  // the module name ends at the first "/"
  EXPECT_EQ(fReports[0].Text, "Cannot import " + name + ". Module " + name +
                                  " does not exist in the system. Double-click to find the module in NPM registry.");
  EXPECT_FALSE(fReports[0].Action.IsEmpty());
  EXPECT_EQ(Eval("String(globalThis.pwned)"), "undefined");

  fSession->ApplicationCache("Test.Hello").Application = Hello();
  // Without the closing slash, a suffix can be added to build a sibling folder whose path begins
  // with the same characters as the root.
  const std::string apps = AppsRoot().substr(0, AppsRoot().size() - 1);  // without its "/"
  const std::string classes = fSession->ClassRootDir().substr(0, fSession->ClassRootDir().size() - 1);
  // Three of these begin with the text of a root and still lie outside it: two are siblings with a
  // longer name, and one climbs out through "..". A comparison of plain prefixes would accept
  // them.
  for (const std::string& referrer : {apps + "-x/m.mjs", classes + "-x/m.mjs", apps + "/../Apps-x/m.mjs",
                                      std::string("/etc/passwd")}) {
    SCOPED_TRACE(referrer);
    try {
      TKestrovaJS::_download_module(GetJSContext(*fSession), "import", "kestrova:", "Test.Hello", referrer,
                                    descriptor);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot import Test.Hello. Refferer is outside of the system bounds.");
    }
  }
  // A damaged module beside the applications root is refused but not removed: only the root's own
  // working copies are fetched again.
  fs::create_directories(apps + "-x");
  const std::string beside = apps + "-x/damaged.mjs";
  // The marker makes the loader treat the file as encrypted, and the rest cannot be decrypted.
  // This is the same situation as a damaged working copy, but outside the root.
  std::ofstream(beside) << kEncryptedModuleMarker << "not a ciphertext";
  EXPECT_THROW(TKestrovaJS::_load_module(GetJSContext(*fSession), beside, NewV8jsObject(*fSession)), EClientError);
  EXPECT_TRUE(fs::exists(beside));
}

// ---------------------------------------------------------------------------------------------
// What earlier parts left open

TEST_F(ApplicationTest, DownloadModuleResolvesRelativeApplicationAndPackageRequests) {
  // Both records are registered and their main files retrieved first. Further files are then
  // written beside them, so the table can ask for whole applications, for files within them and
  // for relative paths, and compare the descriptor the loader fills in.
  Start();
  const std::string root = AppsRoot();
  TRef<TApplication> ab = Stored("A.B", Module("B"));
  Put(ab, "LABEL", Variant(std::string("AB label")));
  Put(ab, "DESCRIPTION", Variant(std::string("AB text")));
  ab->InternalSetStatus(usUnmodified);
  TRef<TApplication> pkg = Stored("@scope/pkg", "export default 1;\n", "M");
  fSession->ApplicationCache("A.B").Application = ab;
  fSession->ApplicationCache("@scope/pkg").Application = pkg;
  // The files a request's rest names, beside the retrieved main files.
  ASSERT_TRUE(
      TKestrovaJS::_download_module(GetJSContext(*fSession), "import", "kestrova:", "A.B", root + "t.mjs", nullptr));
  ASSERT_TRUE(TKestrovaJS::_download_module(GetJSContext(*fSession), "import", "module:", "@scope/pkg", root + "t.mjs",
                                            nullptr));
  WriteBytes(root + "A/B/lib.mjs", "export default 2;\n");
  WriteBytes(root + "A/B/x/y.mjs", "export default 3;\n");
  WriteBytes(root + "node_modules/@scope/pkg/sub/file.js", "export default 4;\n");

  // A relative request is resolved against the referrer's folder: "./lib" from A/B/index.mjs gives
  // A/B/lib.mjs. The extension is found by the loader, ".mjs" or ".js". A request for the main
  // file names its class, one for an inner file leaves the class empty.
  struct TCase {
    const char* Protocol;
    const char* Request;
    std::string Referrer;
    const char* Path;  // below the root; nullptr: not found
    const char* Name;  // "__name"
    const char* Class;
  } cases[] = {
      {"kestrova:", "./lib", root + "A/B/index.mjs", "A/B/lib.mjs", nullptr, nullptr},
      {"kestrova:", "A.B", root + "t.mjs", "A/B/index.mjs", "A.B", "B"},
      {"kestrova:", "A.B", fSession->ClassRootDir() + "X/class.mjs", "A/B/index.mjs", "A.B", "B"},
      {"kestrova:", "A.B/x/y", root + "t.mjs", "A/B/x/y.mjs", "A.B", ""},
      {"kestrova:", "A.B/x/none", root + "t.mjs", nullptr, nullptr, nullptr},
      {"module:", "@scope/pkg", root + "t.mjs", "node_modules/@scope/pkg/index.mjs", "@scope/pkg", "@scope/pkg"},
      {"module:", "@scope/pkg/sub/file", root + "t.mjs", "node_modules/@scope/pkg/sub/file.js", "@scope/pkg", ""},
      // Outside "module:" a scoped name ends at its first "/": there is no application "@scope".
      {"kestrova:", "@scope/pkg/sub/file", root + "t.mjs", nullptr, nullptr, nullptr},
  };
  for (const TCase& c : cases) {
    const std::string what = std::string(c.Protocol) + c.Request;
    TRef<Tv8JsObject> descriptor = NewV8jsObject(*fSession);
    const bool found = TKestrovaJS::_download_module(GetJSContext(*fSession), "import", c.Protocol, c.Request,
                                                     c.Referrer, descriptor);
    // A file that is not found is answered with false and not with an exception, so a row without
    // a path only checks that answer.
    EXPECT_EQ(found, c.Path != nullptr) << what;
    if (!c.Path) continue;
    const std::string path = descriptor->Get<std::string>("__path");
    EXPECT_EQ(path, root + c.Path) << what;
    // The folder is the path up to the last slash, without the slash itself: ".../A/B/lib.mjs"
    // gives ".../A/B".
    EXPECT_EQ(descriptor->Get<std::string>("__dir"), path.substr(0, path.rfind('/'))) << what;
    if (!c.Name) continue;
    EXPECT_EQ(descriptor->Get<std::string>("__name"), c.Name) << what;
    EXPECT_EQ(descriptor->Get<std::string>("__class"), c.Class) << what;
  }
  // A request for the whole application also carries the record's ID, label and description, the
  // values an instance later takes as its identity.
  TRef<Tv8JsObject> whole = NewV8jsObject(*fSession);
  ASSERT_TRUE(
      TKestrovaJS::_download_module(GetJSContext(*fSession), "import", "kestrova:", "A.B", root + "t.mjs", whole));
  EXPECT_EQ(whole->Get<std::string>("__id"), ab->GetID());
  EXPECT_EQ(whole->Get<std::string>("__label"), "AB label");
  EXPECT_EQ(whole->Get<std::string>("__desc"), "AB text");
  bool scopeMissing = false;
  // Under "kestrova:" the request "@scope/pkg/sub/file" was cut at its first slash, so the report
  // names "@scope" and not the package.
  for (const TReport& r : fReports) scopeMissing |= r.Text.find("Module @scope does not exist") != std::string::npos;
  EXPECT_TRUE(scopeMissing);

  // "app:" imports as "kestrova:" does.
  JSEval<void>(*fSession, root + "t.js", "import('app:A.B').then((m) => { globalThis.__viaApp = typeof m.B; })");
  // The import settles while the context is pumped, and the global is set by its then handler.
  EXPECT_TRUE(PumpUntil("globalThis.__viaApp === 'function'"));
}

TEST_F(ApplicationTest, HostsReachApplicationsAndArgumentsThroughTheirInterfaces) {
  Start();
  TRef<TApplication> app = App("System.Internals.FilePropertiesApp");
  void* raw = nullptr;
  // The query answers a counted raw pointer, and the TRef takes a count of its own. One of the two
  // has to be given back, or the application would never be freed.
  ASSERT_EQ(app->QueryInterface(IApplication::IID(), &raw), S_OK);
  TRef<IApplication> asApp(static_cast<IApplication*>(raw));
  asApp->_Release();  // the query's own count
  EXPECT_EQ(asApp->_obj(), app.get());
  EXPECT_EQ(asApp->GetAppClassName(), "FilePropertiesApp");
  // Setting through the interface and reading from the class shows that both are the same object
  // and not a copy.
  asApp->SetLabel("Properties");
  EXPECT_EQ(app->GetLabel(), "Properties");
  EXPECT_NE(IApplication::IID(), IApplicationArguments::IID());

  TRef<TApplicationArguments> args = Args({{"who", "world"}});
  raw = nullptr;
  ASSERT_EQ(args->QueryInterface(IApplicationArguments::IID(), &raw), S_OK);
  TRef<IApplicationArguments> asArgs(static_cast<IApplicationArguments*>(raw));
  asArgs->_Release();
  EXPECT_EQ(asArgs->Names(), (std::vector<std::string>{"who"}));
  EXPECT_EQ(V2Str(asArgs->Value("WHO")), "world");
  raw = nullptr;
  // The arguments do not claim to be an application: an interface that an object lacks is refused
  // by the result code.
  EXPECT_NE(args->QueryInterface(IApplication::IID(), &raw), S_OK);
}

TEST_F(ApplicationTest, AModuleLoadsWhenItsRecordCarriesNoHashOrItsOwn) {
  Start();
  struct TCase {
    const char* Class;
    std::string Hash;  // of the source when "own"
  } cases[] = {{"NoHash", ""}, {"Zeros", std::string(64, '0')}, {"Own", "own"}};
  for (const TCase& c : cases) {
    const std::string source = Module(c.Class, "  async run() { return 'ran'; }");
    // The word "own" in the table is replaced by the hash computed from this case's source, since
    // the source depends on the class name.
    const std::string hash = c.Hash == "own" ? GetHashString(source) : c.Hash;
    TRef<TApplication> instance = Stored(std::string("Hash.") + c.Class, source, "A", hash)->NewAppInstance(Args({}));
    ASSERT_TRUE(instance) << c.Class;
    EXPECT_EQ(RunToEnd(instance), "ran") << c.Class;
  }
}

TEST_F(ApplicationTest, ALaunchThatFailsOrNeverSettlesRaisesWhyAndListsNoInstance) {
  Start();
  // Start sets 5000 ms, so the shorter limit has to come after it. It keeps the hanging case
  // brief, and its value appears in the expected message.
  fSession->SetAppInstanceTimeout(300);
  struct TCase {
    const char* Name;
    std::string Source;
    const char* Text;
  } cases[] = {
      {"Fail.Missing", Module("Other"), "Missing is not a constructor"},
      {"Fail.Thrown", "throw new Error('top level failed');\n" + Module("Thrown"), "top level failed"},
      {"Fail.Hangs", "await new Promise(() => {});\n" + Module("Hangs"), "did not settle within 300 ms"},
  };
  for (const TCase& c : cases) {
    const EClientError e = ClientErrorOf([&] { Stored(c.Name, c.Source)->NewAppInstance(Args({})); });
    EXPECT_NE(e.Description().find(c.Text), std::string::npos) << c.Name << ": " << e.Description();
  }
  // An instance is listed once its launch succeeds; a failed one must leave no entry that a host
  // could pick up.
  EXPECT_TRUE(fSession->ApplicationInstances().empty());
}

// Commands are a static member of the application's class, so asking for them imports the module
// but makes no instance. The table holds valid lists, results that are refused with their message,
// and types for which nothing is imported.
TEST_F(ApplicationTest, CommandsComeFromTheImportedClassOfApplicationsAndFoldersOnly) {
  Start();
  struct TCase {
    const char* Name;
    const char* Type;
    std::string Members;
    const char* Labels;  // nullptr: refused with Text
    const char* Text;
  } cases[] = {
      {"Cmd.Listed", "A", "  static commands = [{ label: 'a', command() {} }, { label: 'b', command() {} }];", "a,b", ""},
      {"Cmd.Folder", "C", "  static get commands() { return [{ label: 'c', commands: [{ label: 'd', command() {} }] }]; }",
       "c", ""},
      {"Cmd.None", "A", "", "", ""},
      {"Cmd.Later", "A", "  static get commands() { return Promise.resolve([]); }", nullptr,
       "commands handler cannot return a promise."},
      {"Cmd.Text", "A", "  static commands = 'x';", nullptr,
       "commans handler must return array of { Label: <text>, Icon: <icon>, Command: <function> } objects."},
      {"Cmd.Label", "A", "  static commands = [{ label: 'no function' }];", nullptr,
       "Command.command property must be a function!"},
      // Other types answer none without importing anything: the marker stays unset.
      {"Cmd.Web", "W", "  static commands = [{ label: 'w', command() {} }];", "", ""},
      {"Cmd.Module", "M", "  static commands = [{ label: 'm', command() {} }];", "", ""},
  };
  for (const TCase& c : cases) {
    // The four characters of "Cmd." are cut off, so "Cmd.Listed" gives the class "Listed" and the
    // marker __importedListed. Each case has its own marker, because they all share one context.
    const std::string cls = std::string(c.Name).substr(4);
    TRef<TApplication> app =
        Stored(c.Name, "globalThis.__imported" + cls + " = true;\n" + Module(cls, c.Members), c.Type);
    if (!c.Labels) {
      try {
        app->Commands();
        ADD_FAILURE() << c.Name << ": no error";
      } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.Text), std::string::npos) << c.Name << ": " << e.what();
      }
      continue;
    }
    const TCommandList commands = app->Commands();
    // Labels looks at the top level alone: the folder's entry "c" is listed, its nested "d" is
    // not.
    EXPECT_EQ(Labels(commands), c.Labels) << c.Name;
    // The application's commands have no this-object.
    for (const TRef<ICommand>& command : commands)
      EXPECT_EQ(dynamic_cast<TCommand&>(*command).ThisObject(), nullptr) << c.Name;
    const bool imported = std::string(c.Type) == "A" || std::string(c.Type) == "C";
    EXPECT_EQ(Eval("String(globalThis.__imported" + cls + " === true)"), imported ? "true" : "false") << c.Name;
  }
}

TEST_F(ApplicationTest, AnInstanceAnswersItsScriptMembers) {
  Start();
  TRef<TApplication> record = Stored("Test.Members", Module("Members",
                                                            "  get ide() { return this; }\n"
                                                            "  get commands() { return [{ label: 'x', command() {} }]; }\n"
                                                            "  greet(n) { return 'hi ' + n; }\n"
                                                            "  get who() { return this.args.who; }"));
  TRef<TApplication> instance = record->NewAppInstance(Args({{"who", "w"}}));
  ASSERT_TRUE(instance);
  // The script's ide getter returns this, and the host gets back the same instance and not a
  // second wrapper for it.
  EXPECT_EQ(instance->IDE(), instance);
  EXPECT_EQ(Labels(instance->InstanceCommands()), "x");
  EXPECT_EQ(V2Str(instance->Call("greet", {Variant(std::string("x"))})), "hi x");
  EXPECT_EQ(V2Str(instance->Get("who")), "w");
  // A record has no script object of its own class to ask, which is treated as a misuse by the
  // caller and asserted.
  EXPECT_THROW(record->InstanceCommands(), EAssertionFailed);

  // The asynchronous launch hands out the promise of an instance; without a main file it asserts.
  const Variant promise = record->NewAppInstanceAsync(Args({{"who", "later"}}));
  ASSERT_NE(dynamic_cast<Tv8Promise*>(promise.RawInterface()), nullptr);
  // The promise is handed to a small script function that waits for it and stores a value of the
  // made instance. The host then pumps until the global appears.
  JSEval<TRef<Tv8Function>>(*fSession, "t.js", "(p) => { p.then((i) => { globalThis.__later = i.who; }); }")
      ->Call<void, Variant>(nullptr, promise);
  EXPECT_TRUE(PumpUntil("globalThis.__later === 'later'"));
  // The empty file list is the answer for "No.Files". The missing main file is noticed in the call
  // itself, so no promise is returned.
  fFiles->FileSets.push_back(FileSet({}));
  try {
    App("No.Files")->NewAppInstanceAsync(Args({}));
    ADD_FAILURE() << "no error";
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(std::string(e.what()).find("App No.Files does not have index.(m)js file"), std::string::npos);
  }
}

// The host's properties request: the file-properties application for a document file, the
// properties application for any other record, each made with the object and run; the modules
// are stored applications the fake serves.
TEST_F(ApplicationTest, ShowObjectPropertiesRunsTheFileOrTheRecordPropertiesApplicationWithTheObject) {
  Start();
  // The served classes do not extend App. They record what the host passed: the constructor keeps
  // the kind, the object and a stack trace, and run sets a second global, so that making and
  // running can be checked apart.
  const auto recorder = [](const std::string& cls, const std::string& kind) {
    return "export class " + cls + " {\n  constructor(obj) { globalThis.__shown = ['" + kind +
           "', obj, new Error().stack]; }\n  run() { globalThis.__ran = '" + kind + "'; }\n}\n";
  };
  TUIManager& m = *fSession->GetUIManager();
  // Without an object there is nothing to show, and no application is looked up or made.
  m.ShowObjectProperties(nullptr);
  EXPECT_EQ(Eval("typeof globalThis.__shown"), "undefined");

  // Without the application the import fails, and the caller hears it.
  TRef<TApplication> record = App("Some.Record");
  std::string failure;
  try {
    m.ShowObjectProperties(record.get());
  } catch (const Exception& e) {
    failure = e.what();
  }
  EXPECT_FALSE(failure.empty());
  EXPECT_EQ(Eval("typeof globalThis.__shown"), "undefined");

  const struct {
    const char* Application;
    const char* Class;
    const char* Kind;
  } apps[] = {{"System.Internals.FilePropertiesApp", "FilePropertiesApp", "file"},
              {"System.Internals.PropertiesApp", "PropertiesApp", "record"}};
  // From here on both applications can be found, so the same request that failed above for the
  // record now succeeds.
  for (const auto& a : apps)
    fSession->ApplicationCache(a.Application).Application = Stored(a.Application, recorder(a.Class, a.Kind));
  TRef<TDocumentFile> file = fSession->NewFile();
  for (TRecord* shown : {static_cast<TRecord*>(file.get()), static_cast<TRecord*>(record.get())}) {
    const std::string kind = shown == file.get() ? "file" : "record";
    SCOPED_TRACE(kind);
    m.ShowObjectProperties(shown);
    // The global still holds "file" when the record's turn comes. Comparing it with the kind, and
    // not just checking that it is set, keeps the second round from passing on the first one's
    // value.
    EXPECT_TRUE(PumpUntil("globalThis.__ran === '" + kind + "'"));
    EXPECT_EQ(Eval("globalThis.__shown[0]"), kind);
    // The script holds the host's own object, so converting it back must give the same pointer.
    EXPECT_EQ(TTypeHelper::VariantAsObject<TRecord>(JSEval<Variant>(*fSession, "t.js", "globalThis.__shown[1]")),
              shown);
    // Evaluated as the applications root's "_showProperties.js".
    EXPECT_NE(Eval("globalThis.__shown[2]").find(AppsRoot() + "_showProperties.js"), std::string::npos)
        << Eval("globalThis.__shown[2]");
  }
}

TEST_F(ApplicationTest, CompileFetchesTheFilesAndStartsTheModulesLoading) {
  Start();
  TRef<TApplication> app = Stored("Test.Compiled", "globalThis.__compiled = true;\n" + Module("Compiled"));
  fSession->ApplicationCache("Test.Compiled").Application = app;  // as the node would answer it
  // Compile starts the loading and does not wait for it, so the marker is awaited by pumping. No
  // instance is made.
  app->Compile();
  EXPECT_TRUE(PumpUntil("globalThis.__compiled"));
  // Its copy is made as an import makes it: ciphertext outside developer mode.
  EXPECT_TRUE(IsEncryptedText(Bytes(AppsRoot() + "Test/Compiled/index.mjs")));
}

TEST_F(ApplicationTest, ContextMenuDoubleClickAndActivateReachTheirHandlers) {
  Start();
  TRef<TApplication> instance = MakeRef<TApplication>(fSession.get(), TRef<IDataClass>(), std::string("Hello"));
  // Each text is evaluated to a function. One starting with "function" is put in brackets, because
  // at the start of a script it would otherwise be read as a declaration.
  const auto fn = [&](const std::string& text) { return JSEval<TRef<Tv8Function>>(*fSession, "t.js", text); };
  EXPECT_TRUE(instance->ContextMenu(TRef<Tv8JsObject>()).empty());  // no handler
  // The handler is a plain function and not an arrow, so that its this is the application. It
  // answers the list only if the event's target is that same object.
  instance->ContextMenu(
      fn("(function (e) { return e.target === this ? [{ label: 'copy', command() {} }, 2] : []; })"));
  EXPECT_EQ(Labels(instance->ContextMenu(TRef<Tv8JsObject>())), "copy,-");  // a number gives no command
  // The menu is needed at once, so a handler that answers later with a promise is refused, even if
  // its list is empty.
  instance->ContextMenu(fn("(e) => Promise.resolve([])"));
  EXPECT_NE(ClientErrorOf([&] { instance->ContextMenu(TRef<Tv8JsObject>()); })
                .Description()
                .find("contextMenu handler cannot"),
            std::string::npos);

  bool clicked = false, activated = false;
  instance->DblClick(fn("(e) => { e.handled = true; }"));
  EXPECT_TRUE(instance->DblClick(nullptr, [&] { clicked = true; }, {}));
  instance->Activate(fn("(e) => { e.handled = true; globalThis.__activated = true; }"));
  // Unlike DblClick, this answers false although a handler is set. The callback still comes,
  // during the pumping below.
  EXPECT_FALSE(instance->Activate(Variant(), [&] { activated = true; }, {}));
  for (int i = 0; i < 50 && !(clicked && activated); ++i) fSession->JSContextProcessMessages(false);
  EXPECT_TRUE(clicked);
  EXPECT_TRUE(activated);
  EXPECT_EQ(Eval("String(globalThis.__activated)"), "true");

  // Setting a handler answers the previous one; nil removes it and the event answers at once.
  const TRef<Tv8Function> previous = instance->DblClick(TRef<Tv8Function>());
  EXPECT_TRUE(previous);
  EXPECT_FALSE(instance->EventExists("doubleClick"));
  clicked = false;
  // With the handler gone the call behaves as for an application that never had one: false, and
  // the callback runs before it returns.
  EXPECT_FALSE(instance->DblClick(nullptr, [&] { clicked = true; }, {}));
  EXPECT_TRUE(clicked);

  // Any event by name: called with the application as this and the parameters, unassigned without.
  EXPECT_TRUE(instance->FireEvent("custom", {Variant(1)}).IsEmpty());
  // The handler reports which this it got. With 1 and 2 the sum is 3, so "app 3" proves both the
  // object and the parameters.
  instance->Event("custom", fn("(function (a, b) { return (this === globalThis ? 'global ' : 'app ') + (a + b); })"));
  EXPECT_EQ(V2Str(instance->FireEvent("custom", {Variant(1), Variant(2)})), "app 3");
  // Reports go through the session with their kinds.
  const size_t before = fReports.size();
  instance->Info_("i", 1);
  instance->Warning("w", 1);
  instance->Error("e", 1);
  ASSERT_EQ(fReports.size(), before + 3);
  // Info, warning and error have the kinds 0, 1 and 2, in the order of the calls above.
  for (int32_t kind = 0; kind < 3; ++kind) EXPECT_EQ(fReports[before + static_cast<size_t>(kind)].Kind, kind);
  EXPECT_EQ(fReports[before + 1].Text, "w");
}

TEST_F(ApplicationTest, LoadingLocalizesTheLabelsOfApplicationsFoldersAndWebAppsOnly) {
  TRef<TData> texts = MakeRef<TData>();
  for (const char* f : {"ID", "LANG", "TEXTOBJ", "TEXTID", "TEXT", "VALID"}) texts->GetFields()->Add(f);
  // One translation in the order of the columns: the German text "Dateien" for the text "Files" of
  // the application class.
  const std::vector<std::string> text = {"L1", "de-DE", "SYS$APP", "Files", "Dateien", "T"};
  for (size_t c = 0; c < text.size(); ++c) texts->SetValue(0, static_cast<int32_t>(c), Variant(text[c]));
  TRef<TLocalizations> localizations = MakeRef<TLocalizations>(fSession.get(), TRef<IDataClass>());
  localizations->Load(TRef<IData>(texts.get()));
  // The translations must be in the session's cache before the list is loaded, because the labels
  // are replaced during loading.
  fSession->SetCached(TSessionCache::Localizations, TRef<TInterfacedObject>(localizations.get()));

  TRef<TData> rows = MakeRef<TData>();
  for (const char* f : {"ID", "NAME", "TYP", "LABEL"}) rows->GetFields()->Add(f);
  // Each pair is a type and the label expected after loading. All five records are stored with the
  // label "Files", so a difference can only come from the type.
  const std::vector<std::pair<std::string, std::string>> records = {
      {"A", "Dateien"}, {"C", "Dateien"}, {"W", "Dateien"}, {"M", "Files"}, {"P", "Files"}};
  for (size_t r = 0; r < records.size(); ++r) {
    const auto row = static_cast<int32_t>(r);
    rows->SetValue(row, 0, Variant("A" + std::to_string(r)));
    rows->SetValue(row, 1, Variant("X.T" + records[r].first));
    rows->SetValue(row, 2, Variant(records[r].first));
    rows->SetValue(row, 3, Variant(std::string("Files")));
  }
  rows->SetSource("MAIN");
  TRef<TApplications> list = MakeRef<TApplications>(fSession.get(), TRef<IDataClass>(fApps.get()), false);
  list->Load(TRef<IData>(rows.get()));
  ASSERT_EQ(list->Count(), static_cast<int32_t>(records.size()));
  for (size_t r = 0; r < records.size(); ++r) {
    TApplication* app = list->GetApp(static_cast<int32_t>(r));
    EXPECT_EQ(app->GetLabel(), records[r].second) << records[r].first;
    // A translated label is not an edit by the user. If it marked the record or the field as
    // changed, saving would write the translation over the stored label.
    EXPECT_FALSE(app->IsModified()) << records[r].first;
    EXPECT_FALSE(app->GetValueIsChangedByName("LABEL")) << records[r].first;
  }
}

}  // namespace
}  // namespace kestrova::test
