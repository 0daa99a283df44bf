// Client.Packages.Node.test.cpp - a package moved between two real nodes (kestrova.server in
// private roots, on the embedded SQLite or, with --driver=postgres, on throwaway PostgreSQL
// clusters): node A holds a custom class and the application "Test.Hello"; root saves a package of
// both from A (bound to the system) and loads it on a fresh node B in the same mode. The class
// arrives new with its definition and is stored on B, where its table takes records; the
// application arrives as a package application with its file, plain. The whole round trip: the
// class's three records, one a document with a file, wait in their folder until the class is
// stored on B and then arrive with their values and bytes, and "Test.Hello", stored on B by the
// caller, runs there to the result it gives on A.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "Client.Application.h"
#include "Client.DocumentFile.h"
#include "Client.ModuleFiles.h"
#include "Client.DocumentFiles.h"
#include "Client.Package.h"
#include "Client.Session.ScriptHost.h"
#include "Client.Storage.h"
#include "ClientNode.h"
#include "ClientNodeFixture.h"
#include "Common.Attributes.h"
#include "Common.FileTransfer.h"
#include "Common.JS.h"
#include "Common.MainThread.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

const char* const kHelloSource =
    "export class Hello extends App {\n  async run() { return 'hello ' + this.args.who; }\n}\n";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PackagesNodeTest : public ClientNodeTest {
protected:
  void SetUp() override {
    ClientNodeTest::SetUp();
    TKestrovaJS::_safeMode = false;
  }

  //! Stores "Test.Hello" with its one file "index.mjs" as root; its id.
  std::string StoreHello(TSession& root) {
    const TRef<IDataClass> apps = root.GetApplicationDataClass();
    const std::string id = NewGuid();
    const std::string local = fRoot.Path() + "/" + id + ".mjs";
    std::ofstream(local, std::ios::binary) << kHelloSource;
    TRef<TFileTransfer> transfer = MakeRef<TFileTransfer>();
    transfer->AddFile(NewGuid(), "index.mjs", GetHashString(kHelloSource), "", NowUTC(), 0, "",
                      static_cast<uint32_t>(std::string(kHelloSource).size()), 1, "insert", local, TDocumentFileFlags(),
                      "", "");
    TRef<TParameters> attributes = MakeRef<TParameters>();
    attributes->Add("NAME", Variant(std::string("Test.Hello")));
    attributes->Add("LABEL", Variant(std::string("Hello")));
    root.DocumentAdd(nullptr, apps, id, TRef<IParameters>(attributes.get()), TRef<IFileTransfer>(transfer.get()), true,
                     nullptr);
    return id;
  }

  //! A seed gives the application class's fields no script names, which the package's ".json"
  //! names them by: root names them as a deployment does (the field name in lower case), and logs
  //! in again to see the class so.
  static void NameAppFields(TSession& root) {
    auto* apps = dynamic_cast<TDataClass*>(root.GetApplicationDataClass().get());
    if (!apps) throw std::runtime_error("root sees no application class");
    TClassDefinition definition;
    definition.Assign(apps->GetDefinition());
    TClassFields& fields = *definition.GetFields();
    for (int32_t i = 0; i < fields.Count(); ++i)
      if (fields.Get(i)->GetJavaScriptName().empty())
        fields.Get(i)->SetJavaScriptName(LowerAscii(fields.Get(i)->GetName()));
    apps->Edit();
    apps->SetDefinition(&definition);
    apps->Save();
  }


  //! Root of a node as a deployment leaves it for packages and applications: the application
  //! class's fields and the classes themselves named for scripts.
  static void PrepareNode(TSession& root) {
    NameAppFields(root);
    NameAppClass(root);
  }

  //! Adds a document of the class with those values and one file through the connection; its id.
  std::string AddDocument(TSession& session, const TRef<IDataClass>& dataClass,
                          const std::vector<std::pair<std::string, Variant>>& values, const std::string& fileName,
                          const std::string& content) {
    const std::string id = NewGuid();
    const std::string local = fRoot.Path() + "/" + id + ".upload";
    std::ofstream(local, std::ios::binary) << content;
    TRef<TFileTransfer> transfer = MakeRef<TFileTransfer>();
    transfer->AddFile(NewGuid(), fileName, GetHashString(content), "", NowUTC(), 0, "",
                      static_cast<uint32_t>(content.size()), 1, "insert", local, TDocumentFileFlags(), "", "");
    TRef<TParameters> attributes = MakeRef<TParameters>();
    for (const auto& [name, value] : values) attributes->Add(name, value);
    session.DocumentAdd(nullptr, dataClass, id, TRef<IParameters>(attributes.get()),
                        TRef<IFileTransfer>(transfer.get()), true, nullptr);
    return id;
  }

  //! Stores a class that arrived new from a package, attached to the system storage with its
  //! tables, as the caller of a load does.
  static void StoreArrivedClass(TSession& session, TDataClass& arrived) {
    arrived.SetValueByName("STATUS", Variant(int32_t(0)));
    arrived.Save();
    TRef<TDataClassStorages> working = MakeRef<TDataClassStorages>(&session, true, &arrived, 'W');
    TRef<IStorage> attached = working->Append(SystemStorage(session));
    attached->Save();
    dynamic_cast<TDataClassStorage&>(*attached).StructureCreate(kAllSchemaKinds, nullptr);
  }

  //! Runs "Test.Hello" of that id for "world" in the session with an engine and context of its
  //! own, as the runner does: the result, or the error's text.
  static std::string RunHello(TSession& session, const std::string& id) {
    session.SetPreludeStepTimeout(20000);
    session.SetAppInstanceTimeout(20000);
    session.JSEngineCreate();
    session.JSExportClasses();
    session.JSContextCreate(false);
    std::string result = RunInContext(session, id);
    // A thread holds one engine at a time: the next node's runner makes its own.
    session.JSEngineDestroy();
    return result;
  }
  static std::string RunInContext(TSession& session, const std::string& id) {
    auto record = session.Get<TApplication>(session.GetApplicationDataClass(), false, id, nullptr);
    if (!record) return "no application " + id;
    TRef<TApplication> instance = record->NewAppInstance(
        MakeRef<TApplicationArguments>(&session, TApplicationArguments::TPairs{{"who", "world"}}));
    if (!instance) return "no instance";
    return RunToResult(*instance, [&] {
      session.JSContextProcessMessages(false);
      CheckSynchronize();
    });
  }

  //! The titles and quantities of a class's records as the session reads them.
  static std::map<std::string, int32_t> Rows(TSession& session, const std::string& className) {
    std::map<std::string, int32_t> rows;
    TRef<TDataRecords> records = Records(session, className);
    for (int32_t i = 0; i < records->Count(); ++i) {
      TDataRecord* record = records->Get<TDataRecord>(i);
      rows[V2Str(record->GetValueByName("TITLE"))] = V2Int(record->GetValueByName("QTY"));
    }
    return rows;
  }
};

TEST_F(PackagesNodeTest, AClassWithRecordsAndAnApplicationMoveToAFreshNode) {
  NameAppFields(LogIn());
  TSession& root = LogIn();
  const std::string className = Unique("KS_PACKED");
  TClassDefinition definition;
  TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
  TFakeDataClass::AddField(*definition.GetFields(), "QTY", TDataClassField::DataType::dtInteger);
  TRef<TDataClass> packed = AddClass(root, className, 0, definition);
  const std::string helloID = StoreHello(root);

  // Saved from A, bound to the system: the class, its records and the application.
  TRef<TPackage> package = MakeRef<TPackage>(&root);
  package->SetMode(pmBoundToSystem);
  package->SetName("kestrova-test");
  package->SetDescription("a class and an application");
  TPackageClass* classEntry = package->AddClass();
  classEntry->SetDataClass(ClassNamed(root, className));
  auto hello = root.Get<TApplication>(root.GetApplicationDataClass(), false, helloID, nullptr);
  ASSERT_TRUE(hello);
  package->AddApp()->SetApp(TRef<TApplication>(hello.get()));
  const std::string dir = fRoot.Path() + "/package";
  package->Save(dir);
  EXPECT_EQ(ReadFile(fs::path(dir) / "apps.json"), "[Test.Hello]");
  EXPECT_EQ(ReadFile(fs::path(dir) / "apps/Test.Hello/index.mjs"), kHelloSource);
  EXPECT_TRUE(fs::exists(fs::path(dir) / "classes" / className / "class.xml"));
  EXPECT_FALSE(fs::exists(fs::path(dir) / "classes" / className / "data"));
  const TPackageInfo info = TPackage::ReadPackageInfo(dir);
  EXPECT_EQ(info.SystemId, root.GetSystemId());

  // Loaded on a fresh node B in the same mode.
  TClientTestNode second("ks_client_packages_b");
  NameAppFields(*second.LogIn("root", second.Node().RootPassword()));
  std::unique_ptr<TSession> rootB = second.LogIn("root", second.Node().RootPassword());
  ASSERT_NE(rootB->GetSystemId(), root.GetSystemId());
  TRef<TPackage> loaded = MakeRef<TPackage>(rootB.get());
  loaded->Load(dir, pmBoundToSystem);
  ASSERT_EQ(loaded->ClassCount(), 1);
  auto* arrived = dynamic_cast<TDataClass*>(loaded->Class(0)->GetDataClass().get());
  ASSERT_NE(arrived, nullptr);
  EXPECT_TRUE(arrived->IsNew());
  EXPECT_EQ(arrived->GetName(), className);
  EXPECT_EQ(arrived->GetLabel(), className + " label");
  ASSERT_NE(arrived->GetDefinition()->GetFields()->ByName("QTY"), nullptr);

  // The caller stores the class; its table then takes records.
  arrived->SetValueByName("STATUS", Variant(int32_t(0)));
  arrived->Save();
  TRef<TDataClassStorages> working = MakeRef<TDataClassStorages>(rootB.get(), true, arrived, 'W');
  TRef<IStorage> attached = working->Append(SystemStorage(*rootB));
  attached->Save();
  dynamic_cast<TDataClassStorage&>(*attached).StructureCreate(kAllSchemaKinds, nullptr);
  ASSERT_TRUE(ClassNamed(*rootB, className));
  AddRecord(*rootB, ClassNamed(*rootB, className), {{"TITLE", Variant(std::string("on B"))}, {"QTY", Variant(7)}});
  EXPECT_EQ(Rows(*rootB, className), (std::map<std::string, int32_t>{{"on B", 7}}));

  // B has no "Test.Hello": the entry is the package's application with its file, plain.
  ASSERT_EQ(loaded->AppCount(), 1);
  TRef<TApplication> app = loaded->App(0)->GetApp();
  ASSERT_TRUE(app);
  EXPECT_NE(dynamic_cast<TPackageApplication*>(app.get()), nullptr);
  EXPECT_EQ(app->GetName(), "Test.Hello");
  ASSERT_EQ(app->Files()->Count(), 1);
  EXPECT_EQ(ReadFile(app->Files()->GetFile(0)->Path()), kHelloSource);
  rootB->Logout();
}

TEST_F(PackagesNodeTest, RecordsWithTheirFileAndARunningApplicationMakeTheWholeRoundTrip) {
  // Node A of its own, for the program's node holds a "Test.Hello" of the test above.
  TClientTestNode first("ks_client_packages_round_a");
  PrepareNode(*first.LogIn("root", first.Node().RootPassword()));
  std::unique_ptr<TSession> rootA = first.LogIn("root", first.Node().RootPassword());
  TSession& root = *rootA;
  const std::string className = Unique("KS_ROUND");
  TClassDefinition definition;
  TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
  TFakeDataClass::AddField(*definition.GetFields(), "QTY", TDataClassField::DataType::dtInteger);
  AddClass(root, className, TDataClass::kFiles, definition);
  const TRef<IDataClass> onA = ClassNamed(root, className);
  ASSERT_TRUE(onA);
  const std::string bytes("\x00\xff file bytes\r\n", 15);
  AddRecord(root, onA, {{"TITLE", Variant(std::string("first"))}, {"QTY", Variant(1)}});
  AddRecord(root, onA, {{"TITLE", Variant(std::string("second"))}, {"QTY", Variant(2)}});
  AddDocument(root, onA, {{"TITLE", Variant(std::string("with a file"))}, {"QTY", Variant(3)}}, "note.bin", bytes);
  const std::map<std::string, int32_t> rows{{"first", 1}, {"second", 2}, {"with a file", 3}};
  ASSERT_EQ(Rows(root, className), rows);
  const std::string helloID = StoreHello(root);
  const std::string resultOnA = RunHello(*first.LogIn("root", first.Node().RootPassword()), helloID);
  EXPECT_EQ(resultOnA, "hello world");

  // Saved from A with the class's records.
  TRef<TPackage> package = MakeRef<TPackage>(&root);
  package->SetMode(pmBoundToSystem);
  package->SetName("kestrova-round-trip");
  TPackageClass* classEntry = package->AddClass();
  classEntry->SetDataClass(onA);
  TRef<TDataRecords> records = Records(root, className);
  classEntry->SetData(records.get());
  auto hello = root.Get<TApplication>(root.GetApplicationDataClass(), false, helloID, nullptr);
  ASSERT_TRUE(hello);
  EXPECT_NE(ReadFile(hello->CacheDir() + "index.mjs").find(kEncryptedModuleMarker), std::string::npos);
  package->AddApp()->SetApp(TRef<TApplication>(hello.get()));
  const std::string dir = fRoot.Path() + "/round-trip";
  package->Save(dir);
  const fs::path data = fs::path(dir) / "classes" / className / "data";
  size_t folders = 0, files = 0;
  for (const auto& entry : fs::directory_iterator(data)) {
    ++folders;
    if (fs::exists(entry.path() / "files" / "note.bin")) {
      ++files;
      EXPECT_EQ(ReadFile(entry.path() / "files" / "note.bin"), bytes);
    }
  }
  EXPECT_EQ(folders, 3u);
  EXPECT_EQ(files, 1u);
  // The run left the working copy encrypted on this client; the package holds the source.
  EXPECT_EQ(ReadFile(fs::path(dir) / "apps/Test.Hello/index.mjs"), kHelloSource);

  // On a fresh node B the records wait until the caller has stored the class.
  TClientTestNode second("ks_client_packages_round_b");
  PrepareNode(*second.LogIn("root", second.Node().RootPassword()));
  std::unique_ptr<TSession> rootB = second.LogIn("root", second.Node().RootPassword());
  TRef<TPackage> loaded = MakeRef<TPackage>(rootB.get());
  loaded->Load(dir, pmBoundToSystem);
  TPackageClass* arrivedEntry = loaded->Class(className);
  ASSERT_NE(arrivedEntry, nullptr);
  auto* arrived = dynamic_cast<TDataClass*>(arrivedEntry->GetDataClass().get());
  ASSERT_NE(arrived, nullptr);
  EXPECT_TRUE(arrived->IsNew());
  EXPECT_EQ(arrivedEntry->GetData(), nullptr);
  EXPECT_TRUE(fs::is_directory(data));
  StoreArrivedClass(*rootB, *arrived);
  arrivedEntry->LoadData((fs::path(dir) / "classes" / className).string());
  ASSERT_NE(arrivedEntry->GetData(), nullptr);
  EXPECT_EQ(arrivedEntry->GetData()->Count(), 3);

  // A second session of B reads the records with their values and the document's bytes.
  std::unique_ptr<TSession> readerB = second.LogIn("root", second.Node().RootPassword());
  EXPECT_EQ(Rows(*readerB, className), rows);
  TRef<TDataRecords> onB = Records(*readerB, className);
  TDocumentFile* file = nullptr;
  for (int32_t i = 0; i < onB->Count(); ++i) {
    TDataRecord* record = onB->Get<TDataRecord>(i);
    if (V2Str(record->GetValueByName("TITLE")) != "with a file") continue;
    ASSERT_NE(record->Files(), nullptr);
    EXPECT_EQ(record->Files()->Count(), 1);
    file = record->Files()->GetByName("note.bin", false);
  }
  ASSERT_NE(file, nullptr);
  file->Retrieve();
  EXPECT_EQ(ReadFile(file->Path()), bytes);

  // The caller stores the application on B, where it runs to the result it gives on A.
  ASSERT_NE(loaded->App("Test.Hello"), nullptr);
  TRef<TApplication> app = loaded->App("Test.Hello")->GetApp();
  ASSERT_TRUE(app);
  app->Save();
  EXPECT_FALSE(app->IsNew());
  std::unique_ptr<TSession> runnerB = second.LogIn("root", second.Node().RootPassword());
  EXPECT_EQ(RunHello(*runnerB, app->GetID()), resultOnA);
  runnerB->Logout();

  // Loaded again on B, which now has the class, its records and the application: nothing is
  // inserted twice, the entry holds B's records and the application entry is B's own.
  std::unique_ptr<TSession> againB = second.LogIn("root", second.Node().RootPassword());
  TRef<TPackage> again = MakeRef<TPackage>(againB.get());
  ASSERT_NO_THROW(again->Load(dir, pmBoundToSystem));
  ASSERT_NE(again->Class(className), nullptr);
  auto* bound = dynamic_cast<TDataRecord*>(again->Class(className)->GetDataClass().get());
  ASSERT_NE(bound, nullptr);
  EXPECT_FALSE(bound->IsNew());
  ASSERT_NE(again->Class(className)->GetData(), nullptr);
  EXPECT_EQ(again->Class(className)->GetData()->Count(), 3);
  ASSERT_NE(again->App("Test.Hello"), nullptr);
  ASSERT_TRUE(again->App("Test.Hello")->GetApp());
  EXPECT_EQ(again->App("Test.Hello")->GetApp()->GetID(), app->GetID());
  EXPECT_EQ(Rows(*second.LogIn("root", second.Node().RootPassword()), className), rows);
  // Saved again from B, the package still carries the three records.
  const std::string resaved = fRoot.Path() + "/resaved";
  again->Save(resaved);
  const fs::path resavedData = fs::path(resaved) / "classes" / className / "data";
  EXPECT_EQ(std::distance(fs::directory_iterator(resavedData), fs::directory_iterator()), 3);

  // A record the node lacks still arrives beside them, and a broken one is still reported, after
  // the applications are read; the records on B stay as they were.
  const auto copyRecord = [&](const std::string& title, const Variant& qty) {
    TRef<TAttributes> attributes = MakeRef<TAttributes>();
    attributes->FromString(ReadFile(fs::directory_iterator(data)->path() / "attributes.json"));
    const std::string id = NewGuid();
    attributes->Set("ID", Variant(id));
    attributes->Set("TITLE", Variant(title));
    attributes->Set("QTY", qty);
    fs::create_directories(data / id);
    std::ofstream(data / id / "attributes.json", std::ios::binary) << attributes->ToString();
    return id;
  };
  copyRecord("fourth", Variant(4));
  const std::string broken = copyRecord("broken", Variant(std::string("not a number")));
  TRef<TPackage> third = MakeRef<TPackage>(againB.get());
  try {
    third->Load(dir, pmBoundToSystem);
    ADD_FAILURE() << "a broken record loaded";
  } catch (const EClientError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.find("Error importing"), 0u) << text;
    EXPECT_NE(text.find("/" + broken + "/attributes.json does not fit the field"), std::string::npos) << text;
    EXPECT_EQ(text.find("Error importing", 1), std::string::npos) << "only the broken record fails: " << text;
  }
  ASSERT_NE(third->App("Test.Hello"), nullptr);
  EXPECT_TRUE(third->App("Test.Hello")->GetApp());
  std::map<std::string, int32_t> four = rows;
  four["fourth"] = 4;
  EXPECT_EQ(Rows(*second.LogIn("root", second.Node().RootPassword()), className), four);
  againB->Logout();
  rootB->Logout();
  rootA->Logout();
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) {
  kestrova::test::ReadNodeDriver(argc, argv);  // node B takes the driver of the run too
  return kestrova::test::ClientNodeMain(argc, argv, "ks_client_packages");
}
