// Client.Packages.Node.test.cpp - a package moved between two real nodes (kestrova.server in
// private roots, on the embedded SQLite or, with --driver=postgres, on throwaway PostgreSQL
// clusters): node A holds a custom class and the application "Test.Hello"; root saves a package of
// both from A (bound to the system) and loads it on a fresh node B in the same mode. The class
// arrives new with its definition and is stored on B, where its table takes records; the
// application arrives as a package application with its file, plain. (The records' part of the
// round trip waits for the export of single records into their folders.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "Client.Application.h"
#include "Client.DocumentFile.h"
#include "Client.DocumentFiles.h"
#include "Client.Package.h"
#include "Client.Storage.h"
#include "ClientNode.h"
#include "ClientNodeFixture.h"
#include "Common.FileTransfer.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"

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

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) {
  kestrova::test::ReadNodeDriver(argc, argv);  // node B takes the driver of the run too
  return kestrova::test::ClientNodeMain(argc, argv, "ks_client_packages");
}
