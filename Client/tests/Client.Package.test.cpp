// Client.Package.test.cpp - packages over a logged-in session on the recording fake, in temporary
// folders: the folder format, loading in both modes, saving, the entries and their deletion, and
// the confinement of every path formed from a name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Client.DocumentFile.h"
#include "Client.DocumentFiles.h"
#include "Client.Package.h"
#include "DataClassTestSupport.h"
#include "DocumentFilesTestSupport.h"
#include "Client.ModuleFiles.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

// Moves packages between a folder on disk and a session's classes and applications, and checks
// both ends: the files written and the entries loaded. Folder() lays out a package, which is then
// loaded either from its files alone (pmFromFolder) or with its class names matched to the
// session's classes (pmBoundToSystem). Saving needs the bound mode, so a test that loaded from
// files switches the mode before Save(). Files are read back as raw bytes, which keeps byte order
// marks and line breaks visible to the comparisons.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The parent folders are made first, so a name such as "classes/A/class.xml" needs no preparation.
// The stream is a temporary that closes at the end of its statement, so the file is complete when
// the function returns.
void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The name must not be empty, as a folder without a package name loads nothing; "pkg" also appears
// in the path of the installing folder.
const std::string kPackageJson = "{\"name\": \"pkg\", \"description\": \"d\"}";

// The session of this fixture knows two classes at the start: the class of classes (fEgg), from
// which further class records are made, and the class of applications (fApps). Tests add more
// classes with SystemClass() and then work on the folder fDir.
class PackageTest : public DocumentFilesTest {
protected:
  void SetUp() override {
    DocumentFilesTest::SetUp();
    for (const std::string& file : kDefinitionFiles)
      fs::copy_file(BuildDefinitionDir() + file, Environment().ApplicationDir() + file,
                    fs::copy_options::overwrite_existing);
    fEgg = TDataClass::CreateChickenEggDataClass(fSession.get());
    fApps = DataRecordsTest::MakeClass("SYS$APP", "App", true);
    fApps->ID = "00000000000000000000000000000012";
    fApps->Flags |= TFakeDataClass::kDocumentClass;
    fApps->Granted = TRights("w,fa,fc,x");
    for (const char* f : {"LABEL", "DESCRIPTION", "TYP"}) fApps->AddField(f);
    // The package's ".json" names fields by their script names and carries the value fields.
    TClassFields& fields = *fApps->Definition().GetFields();
    for (int32_t i = 0; i < fields.Count(); ++i) {
      TClassField* field = fields.Get(i);
      // The field "NAME" becomes "name" in the files. A test that empties this script name takes
      // away the key under which an application's name is written.
      field->SetJavaScriptName(LowerAscii(field->GetName()));
      // AppJson() saves by the faValue attribute, so every field that should appear in the text
      // needs it; "ID" is left as it is.
      if (field->GetName() != "ID") field->SetAttributesFlags(TClassFieldAttributes{faValue});
    }
    // The list starts with the two fixed classes and SystemClass() appends to it, so its last
    // element is the class made most recently.
    fClasses = MakeRef<TTestClasses>();
    fClasses->List.push_back(TRef<IDataClass>(fApps.get()));
    fClasses->List.push_back(TRef<IDataClass>(fEgg.get()));
    fSession->SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(fClasses.get()));
    fDir = fRoot.Path() + "/package";
    fs::create_directories(fDir);
  }
  // The session, which caches the class list, is released before the fixture's own references to
  // the classes.
  void TearDown() override {
    fSession.reset();
    fClasses = nullptr;
    fApps = nullptr;
    fEgg = nullptr;
    DocumentFilesTest::TearDown();
  }

  TRef<TPackage> NewPackage() { return MakeRef<TPackage>(fSession.get()); }

  //! A saved class record of the class of classes, listed in the session's classes.
  TRef<TDataClass> SystemClass(const std::string& name, const std::string& id) {
    // The class of classes creates records that are data classes themselves, hence the cast from
    // the general record type.
    TRef<TRecord> record = fEgg->CreateRecord();
    TRef<TDataClass> dataClass(dynamic_cast<TDataClass*>(record.get()));
    Put(dataClass, "ID", Variant(id));
    Put(dataClass, "NAME", Variant(name));
    Put(dataClass, "LABEL", Variant(name + " label"));
    TClassDefinition definition;
    dataClass->SetDefinition(&definition);
    // The name is set on the definition that the class now answers, not on the local one, which
    // ends with this method.
    dataClass->GetDefinition()->SetName(name);
    dataClass->SetModified(false);
    fClasses->List.push_back(TRef<IDataClass>(dataClass.get()));
    return dataClass;
  }

  //! A package folder with "package.json" of the name and the file texts given.
  void Folder(const std::map<std::string, std::string>& files, const std::string& json = kPackageJson) {
    // Files from an earlier call stay where they are; a test that goes through several cases must
    // remove the folder itself before each one.
    WriteFile(fs::path(fDir) / "package.json", json);
    for (const auto& [name, text] : files) WriteFile(fs::path(fDir) / name, text);
  }

  //! An application record of the name and type.
  TRef<TApplication> NewApp(const std::string& name, const std::string& type = "A") {
    TRef<TApplication> app =
        MakeRef<TApplication>(fSession.get(), TRef<IDataClass>(fApps.get()), static_cast<IRecordOwner*>(nullptr));
    // The identifier is the same for each application made here, so it cannot tell two of them
    // apart.
    Put(app, "ID", Variant(std::string("A0000000000000000000000000000001")));
    Put(app, "NAME", Variant(name));
    Put(app, "TYP", Variant(type));
    return app;
  }
  //! The ".json" text of such a record, as a package holds it.
  std::string AppJson(const std::string& name, const std::string& type) {
    TMemoryStream stream;
    // Uses the same attribute that SetUp() gives the fields, so the text holds their values under
    // the lower-case script names.
    NewApp(name, type)->SaveToStream(stream, dsfJS, false, TClassFieldAttributes{faValue});
    return StreamToBytes(stream);
  }

  // The names come in the order of the entries, so comparing the result also checks the order of
  // loading.
  std::vector<std::string> ClassNames(TPackage& package) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < package.ClassCount(); ++i) names.push_back(package.Class(i)->ClassName());
    return names;
  }

  TRef<TDataClass> fEgg;
  TRef<TFakeDataClass> fApps;
  TRef<TTestClasses> fClasses;
  // The package folder, one level below the temporary root; targets such as "out" and "outside"
  // lie beside it, not in it.
  std::string fDir;
};

TEST_F(PackageTest, ModesGuardLoadAndSave) {
  Folder({{"classes.json", "[A]"}});
  TRef<TPackage> package = NewPackage();
  package->SetName("kept");
  try {
    package->Load(fDir, pmNotSet);
    FAIL() << "no error";
  } catch (const EClientError& e) {
    // A position of 0 means that the message begins with this sentence; text may follow it.
    EXPECT_EQ(std::string(e.what()).find("Cannot load package before setting the mode to Install or Create."), 0u)
        << e.what();
  }
  // The refusal must come before anything is changed: the name set earlier stays, and neither path
  // nor entries are taken from the folder.
  EXPECT_EQ(package->GetName(), "kept");
  EXPECT_EQ(package->Path(), "");
  EXPECT_EQ(package->ClassCount(), 0);

  // None of these values is the bound mode. The targets are "out0", "out1" and "out3", as adding 1
  // avoids a minus sign in the folder name.
  for (int32_t mode : {-1, 0, 2}) {
    package->SetMode(mode);
    const std::string target = fRoot.Path() + "/out" + std::to_string(mode + 1);
    try {
      package->Save(target);
      ADD_FAILURE() << "no error in mode " << mode;
    } catch (const EClientError& e) {
      EXPECT_NE(std::string(e.what()).find("Cannot save a package in `create` mode."), std::string::npos);
    }
    // The mode is checked before the target is created, so a refused save leaves no empty folder.
    EXPECT_FALSE(fs::exists(target)) << mode;
  }
}

TEST_F(PackageTest, FolderWithoutNameLoadsNothing) {
  struct TCase {
    const char* What;
    const char* Json;  // nullptr: no "package.json"
  } cases[] = {{"no package.json", nullptr},
               {"empty name", "{\"name\": \"\", \"description\": \"d\", \"version\": \"\"}"}};
  for (const TCase& c : cases) {
    // Without this the "package.json" or lists of an earlier case could still be there.
    fs::remove_all(fDir);
    // Both lists name entries, so the counts of 0 below show that the lists are not used when the
    // package has no name.
    WriteFile(fs::path(fDir) / "classes.json", "[A,B]");
    WriteFile(fs::path(fDir) / "apps.json", "[X]");
    if (c.Json) WriteFile(fs::path(fDir) / "package.json", c.Json);
    TRef<TPackage> package = NewPackage();
    package->SetVersion("9.9");
    package->Load(fDir, pmFromFolder);
    EXPECT_EQ(package->ClassCount(), 0) << c.What;
    EXPECT_EQ(package->AppCount(), 0) << c.What;
    // The version set before loading does not survive: it becomes "0.0.1" both when the file is
    // absent and when its version is empty. The path is taken over all the same.
    EXPECT_EQ(package->GetVersion(), "0.0.1") << c.What;
    EXPECT_EQ(package->Path(), fDir) << c.What;
  }
}

TEST_F(PackageTest, ClassNamesReadBareQuotedAndAfterALineBreak) {
  SystemClass("A", "C0000000000000000000000000000001");
  SystemClass("B C", "C0000000000000000000000000000002");
  SystemClass("D", "C0000000000000000000000000000003");
  // Needed by the last case: the closing bracket is dropped only at the very end of the text, so
  // "[A,D]" followed by a line break gives the names "A" and "D]".
  SystemClass("D]", "C0000000000000000000000000000004");
  struct TCase {
    const char* Text;
    std::vector<std::string> Names;
  } cases[] = {
      {"[A,\"B C\",D]", {"A", "B C", "D"}}, {"[\"A\",\"B C\",\"D\"]", {"A", "B C", "D"}}, {"[A,D]\n", {"A", "D]"}}};
  for (const TCase& c : cases) {
    Folder({{"classes.json", c.Text}});
    TRef<TPackage> package = NewPackage();
    package->Load(fDir, pmBoundToSystem);
    EXPECT_EQ(ClassNames(*package), c.Names) << c.Text;
  }
}

TEST_F(PackageTest, SaveWritesPackageJsonAndClassList) {
  // The space in the name makes the difference between a bare and a quoted entry visible, and it
  // must also work as a folder name.
  TRef<TDataClass> spaced = SystemClass("B C", "C0000000000000000000000000000002");
  spaced->SetScript("export class X {}\n");
  TRef<TPackage> package = NewPackage();
  package->SetMode(pmBoundToSystem);
  package->SetName("pkg");
  // A quote, a backslash, a line break and a later placeholder all come back as they were.
  const std::string description = "say \"hi\" \\ now\n${ORIGIN.ID}";
  package->SetDescription(description);
  package->SetUrl("${NAME}");
  package->SetSystemId("FORGED");
  package->AddClass()->SetDataClass(TRef<IDataClass>(spaced.get()));
  package->AddClass();  // no class: skipped with a report
  package->Save(fDir);

  const std::string json = ReadFile(fs::path(fDir) / "package.json");
  ASSERT_TRUE(json.starts_with("\xEF\xBB\xBF"));
  std::vector<std::string> lines;
  // Skips the three bytes of the byte order mark, so that the first line starts with the brace.
  std::stringstream in(json.substr(3));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 16u);
  // The template's lines are padded to 61 characters before the values replace their placeholders.
  for (size_t i : {0, 4, 5, 7, 8, 11, 12, 13, 14}) EXPECT_EQ(lines[i].size(), 61u) << i;
  EXPECT_EQ(lines[0], "{" + std::string(60, ' '));
  const std::string nameLine = "  \"name\": \"${NAME}\",";
  EXPECT_EQ(lines[1], "  \"name\": \"pkg\"," + std::string(61 - nameLine.size(), ' '));
  EXPECT_EQ(lines[4].substr(0, 23), "  \"author\": \"Kestrova\",");
  EXPECT_EQ(lines[15], "}");
  EXPECT_FALSE(json.ends_with("\n"));

  const TPackageInfo info = TPackage::ReadPackageInfo(fDir);
  EXPECT_EQ(info.Name, "pkg");
  EXPECT_EQ(info.Description, description);
  // An inserted value is not searched for placeholders again: the address keeps the text "${NAME}"
  // and does not become "pkg".
  EXPECT_EQ(info.Url, "${NAME}");
  EXPECT_EQ(info.Version, "0.0.1");
  // The identifier set on the package is not what gets written; saving puts in that of the
  // session's system.
  EXPECT_EQ(info.SystemId, kSystemID);
  EXPECT_EQ(info.SystemName, fSession->GetSystemName());

  EXPECT_EQ(ReadFile(fs::path(fDir) / "classes.json"), "[\"B C\"]");
  EXPECT_TRUE(ReadFile(fs::path(fDir) / "classes/B C/class.xml").starts_with("\xEF\xBB\xBF"));
  EXPECT_EQ(ReadFile(fs::path(fDir) / "classes/B C/script.js"),
            "\xEF\xBB\xBF"
            "export class X {}\n");
  // The class has no layout, so no file is written for it; likewise a package without applications
  // has no "apps.json".
  EXPECT_FALSE(fs::exists(fs::path(fDir) / "classes/B C/layout.js"));
  EXPECT_FALSE(fs::exists(fs::path(fDir) / "apps.json"));
  EXPECT_EQ(fReports.size(), 1u);

  // Read back in mode 0: the class comes whole from the folder, with its script.
  TRef<TPackage> again = NewPackage();
  again->Load(fDir, pmFromFolder);
  ASSERT_EQ(again->ClassCount(), 1);
  auto* loaded = dynamic_cast<TDataClass*>(again->Class(0)->GetDataClass().get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->GetName(), "B C");
  EXPECT_EQ(loaded->GetLabel(), "B C label");
  // The byte order mark in front of the saved script is taken off again when loading.
  EXPECT_EQ(loaded->GetScript(), "export class X {}\n");
  // The session still lists a class "B C", yet the loaded one is new: in this mode the record is
  // built from the folder and not taken from the system.
  EXPECT_TRUE(loaded->IsNew());
  EXPECT_EQ(again->Class("B C"), again->Class(0));
  EXPECT_EQ(again->Class("b c"), nullptr);

  // Without classes an old "classes.json" goes.
  package->DeleteClass(0);
  package->DeleteClass(0);
  package->Save(fDir);
  EXPECT_FALSE(fs::exists(fs::path(fDir) / "classes.json"));
}

TEST_F(PackageTest, BoundClassReadsNoClassFile) {
  SystemClass("A", "C0000000000000000000000000000001");
  Folder({{"classes.json", "[A]"}, {"classes/A/class.xml", "not xml at all"}});
  TRef<TPackage> package = NewPackage();
  package->Load(fDir, pmBoundToSystem);
  ASSERT_EQ(package->ClassCount(), 1);
  // The entry holds the very class that the session lists, so the unreadable "class.xml" is not
  // touched in this mode.
  EXPECT_EQ(package->Class(0)->GetDataClass(), fClasses->List.back());
  EXPECT_EQ(package->Class(0)->GetData(), nullptr);
  // The same folder in mode 0 reads the file, which is no class.
  EXPECT_ANY_THROW(NewPackage()->Load(fDir, pmFromFolder));
}

TEST_F(PackageTest, RecordsOfAClassTheNodeLacksWait) {
  TRef<TDataClass> source = SystemClass("A", "C0000000000000000000000000000001");
  TRef<TPackage> package = NewPackage();
  package->SetMode(pmBoundToSystem);
  package->SetName("pkg");
  package->AddClass()->SetDataClass(TRef<IDataClass>(source.get()));
  package->Save(fDir);
  // Written after saving, into the class folder that Save() created, to give the class one stored
  // record.
  WriteFile(fs::path(fDir) / "classes/A/data/R1/attributes.json", "{}");
  fClasses->List.pop_back();  // a node without the class
  TRef<TPackage> loaded = NewPackage();
  loaded->Load(fDir, pmBoundToSystem);
  ASSERT_EQ(loaded->ClassCount(), 1);
  // The session no longer has the class, so the entry gets the one described in the folder even in
  // bound mode. Its records are not taken up, though: there is no data, the file stays, and no
  // record is added on the server.
  ASSERT_TRUE(loaded->Class(0)->GetDataClass());
  EXPECT_EQ(loaded->Class(0)->GetData(), nullptr);
  EXPECT_TRUE(fs::exists(fs::path(fDir) / "classes/A/data/R1/attributes.json"));
  for (const auto& call : fFake->Calls) EXPECT_NE(call.Operation, "RecordAdd");
}

TEST_F(PackageTest, DeletionsByName) {
  SystemClass("ORDERS", "C0000000000000000000000000000001");
  Folder({{"classes.json", "[ORDERS]"}, {"classes/ORDERS/script.js", "x"}});
  TRef<TPackage> package = NewPackage();
  package->Load(fDir, pmBoundToSystem);
  package->AddClass();  // an entry without class is passed over
  package->DeleteClass(std::string("orders"));
  // The class was found although "orders" differs in case; the entry left is the one without a
  // class. The folder goes with the entry, under the class's own name "ORDERS".
  EXPECT_EQ(package->ClassCount(), 1);
  EXPECT_EQ(package->Class(0)->GetDataClass(), nullptr);
  EXPECT_FALSE(fs::exists(fs::path(fDir) / "classes/ORDERS"));

  TRef<TApplication> app = NewApp("Test.Hello");
  package->AddApp()->SetApp(app);
  WriteFile(fs::path(fDir) / "apps/Test.Hello.json", "{}");
  package->DeleteApp(std::string("test.hello"));
  // Applications are matched by exact name, unlike classes, so "test.hello" removes neither the
  // entry nor the file.
  EXPECT_EQ(package->AppCount(), 1);
  EXPECT_TRUE(fs::exists(fs::path(fDir) / "apps/Test.Hello.json"));
  package->DeleteApp(std::string("Test.Hello"));
  EXPECT_EQ(package->AppCount(), 0);
  EXPECT_FALSE(fs::exists(fs::path(fDir) / "apps/Test.Hello.json"));
}

TEST_F(PackageTest, ApplicationsFromTheFolder) {
  // Built through the fixture, so the text follows the script names that SetUp() gave the fields.
  auto json = [&](const char* type) { return AppJson("Test.Hello", type); };
  struct TCase {
    const char* What;
    std::map<std::string, std::string> Files;
    bool HasApp;
  } cases[] = {
      {"json without folder", {{"apps.json", "[Test.Hello]"}, {"apps/Test.Hello.json", json("A")}}, false},
      {"folder without json", {{"apps.json", "[Test.Hello]"}, {"apps/Test.Hello/index.mjs", "x"}}, false},
      {"both",
       {{"apps.json", "[Test.Hello]"},
        {"apps/Test.Hello.json", json("A")},
        {"apps/Test.Hello/index.mjs", "export const a = 1;\n"},
        {"apps/Test.Hello/lib/util.js", "u"}},
       true},
  };
  for (const TCase& c : cases) {
    fs::remove_all(fDir);
    Folder(c.Files);
    TRef<TPackage> package = NewPackage();
    package->Load(fDir, pmFromFolder);
    ASSERT_EQ(package->AppCount(), 1) << c.What;
    // An application needs both its ".json" and its folder. If one is missing, the entry is still
    // counted but holds no application.
    EXPECT_EQ(bool(package->App(0)->GetApp()), c.HasApp) << c.What;
    if (!c.HasApp) continue;
    TRef<TApplication> loaded = package->App(0)->GetApp();
    EXPECT_EQ(loaded->GetName(), "Test.Hello");
    // The path is made of the package name and the application name, whose dots become folders:
    // "Test.Hello" in "pkg" ends in "pkg/Test/Hello/".
    const std::string cache = fSession->AppsRootDir() + "node_modules/$installing/pkg/Test/Hello/";
    EXPECT_EQ(loaded->CacheDir(), cache);
    TDocumentFiles* files = loaded->Files();
    // Only the top level is counted: "index.mjs" and the folder "lib", with "util.js" inside the
    // latter.
    ASSERT_EQ(files->Count(), 2);
    EXPECT_EQ(files->GetFile(0)->GetName(), "index.mjs");
    EXPECT_TRUE(files->GetFile(1)->GetIsFolder());
    EXPECT_EQ(ReadFile(files->GetFile(0)->Path()), "export const a = 1;\n");
  }
}

TEST_F(PackageTest, ApplicationsWithoutScriptNamesAreRefused) {
  // A ".json" that names no application refuses its entry, naming the file.
  Folder({{"apps.json", "[Test.Hello]"}, {"apps/Test.Hello.json", "{}"}, {"apps/Test.Hello/index.mjs", "x"}});
  try {
    NewPackage()->Load(fDir, pmFromFolder);
    ADD_FAILURE() << "no error";
  } catch (const EClientError& e) {
    EXPECT_NE(std::string(e.what()).find("Test.Hello.json"), std::string::npos) << e.what();
  }
  // A class whose NAME has no script name would write a file naming nothing: nothing is written.
  fApps->Definition().GetFields()->ByName("NAME")->SetJavaScriptName("");
  fApps->Reset();
  TRef<TPackage> package = NewPackage();
  package->SetMode(pmBoundToSystem);
  package->SetName("pkg");
  package->AddApp()->SetApp(NewApp("Test.Hello"));
  const std::string out = fRoot.Path() + "/out";
  try {
    package->Save(out);
    ADD_FAILURE() << "no error";
  } catch (const EClientError& e) {
    EXPECT_NE(std::string(e.what()).find("no script name"), std::string::npos) << e.what();
  }
  // The refusal comes before the file is written, whatever else of the target folder exists by
  // then.
  EXPECT_FALSE(fs::exists(out + "/apps/Test.Hello.json"));
}

TEST_F(PackageTest, ModuleApplicationIsOneCompressedFile) {
  // Type "M" marks the application as a module here, in contrast to the "A" used elsewhere; this
  // is what makes its files one compressed file.
  Folder({{"apps.json", "[mod]"},
          {"apps/mod.json", AppJson("mod", "M")},
          {"apps/mod/index.js", "i"},
          {"apps/mod/sub/a.js", "a"}});
  TRef<TPackage> package = NewPackage();
  package->Load(fDir, pmFromFolder);
  ASSERT_EQ(package->AppCount(), 1);
  TRef<TApplication> app = package->App(0)->GetApp();
  ASSERT_TRUE(app);
  TDocumentFiles* files = app->Files();
  // The folder holds "index.js" and "sub/a.js", yet there is a single entry that stands for both.
  ASSERT_EQ(files->Count(), 1);
  TDocumentFile* file = files->GetFile(0);
  EXPECT_TRUE(file->GetIsCompressed());
  // The contents of "apps/mod" lie directly in the file's path, without a further "mod" folder
  // around them.
  EXPECT_TRUE(CompareDirectories(file->Path(), fDir + "/apps/mod"));

  // Saved again, the folder comes back as it was, not one level down.
  package->SetMode(pmBoundToSystem);
  // A different target leaves the source folder as it was, so the two can be compared afterwards.
  const std::string out = fRoot.Path() + "/again";
  package->Save(out);
  EXPECT_TRUE(CompareDirectories(out + "/apps/mod", fDir + "/apps/mod"));
  EXPECT_EQ(ReadFile(out + "/apps.json"), "[mod]");
}

TEST_F(PackageTest, WorkingCopiesTravelPlain) {
  const std::string source = "export class Hello extends App {}\n";
  // The folder's file is in the form ModuleFileBytes() produces, not the plain source, so the
  // comparison after loading shows that it was converted on the way in.
  Folder({{"apps.json", "[Test.Hello]"},
          {"apps/Test.Hello.json", AppJson("Test.Hello", "A")},
          {"apps/Test.Hello/index.mjs", ModuleFileBytes("index.mjs", source, false)}});
  TRef<TPackage> package = NewPackage();
  package->Load(fDir, pmFromFolder);
  TRef<TApplication> app = package->App(0)->GetApp();
  ASSERT_TRUE(app);
  TDocumentFile* file = app->Files()->GetFile(0);
  EXPECT_EQ(ReadFile(file->Path()), source);

  // A working copy held encrypted, as outside developer mode, is written plain.
  std::ofstream(file->Path(), std::ios::binary | std::ios::trunc) << ModuleFileBytes("x", source, false);
  package->SetMode(pmBoundToSystem);
  const std::string out = fRoot.Path() + "/out";
  package->Save(out);
  // Saving reads the working copy just overwritten and converts it back, so the package does not
  // depend on how the session keeps its files.
  EXPECT_EQ(ReadFile(out + "/apps/Test.Hello/index.mjs"), source);

  // Ciphertext this deployment cannot read refuses the entry, naming the file.
  WriteFile(fs::path(fDir) / "apps/Test.Hello/index.mjs", std::string(kEncryptedModuleMarker) + "garbage!");
  TRef<TPackage> refused = NewPackage();
  try {
    refused->Load(fDir, pmFromFolder);
    ADD_FAILURE() << "no error";
  } catch (const EClientError& e) {
    EXPECT_NE(std::string(e.what()).find("index.mjs"), std::string::npos) << e.what();
  }
  // Accepts both outcomes, no entry at all or an entry without an application; what must not
  // happen is a loaded application.
  EXPECT_FALSE(refused->AppCount() == 1 && refused->App(0)->GetApp());
}

TEST_F(PackageTest, NamesThatLeaveTheirFolderAreRefused) {
  // Lies beside the package folder. From "apps" the name "../../outside/keep.txt" leads up two
  // levels and exactly to this file, so its content shows whether a path got out.
  WriteFile(fs::path(fRoot.Path()) / "outside/keep.txt", "k");
  struct TCase {
    const char* What;
    std::map<std::string, std::string> Files;
    std::string Json;
    const char* Named;
  } cases[] = {
      {"class name", {{"classes.json", "[../outside]"}}, kPackageJson, "../outside"},
      {"application name", {{"apps.json", "[../../outside/keep.txt]"}}, kPackageJson, "../../outside/keep.txt"},
      {"package name",
       {{"apps.json", "[x]"}, {"apps/x.json", AppJson("x", "A")}, {"apps/x/f", "f"}},
       "{\"name\": \"../..\", \"description\": \"d\"}",
       "../.."},
  };
  for (const TCase& c : cases) {
    fs::remove_all(fDir);
    Folder(c.Files, c.Json);
    try {
      NewPackage()->Load(fDir, pmFromFolder);
      ADD_FAILURE() << "no error: " << c.What;
    } catch (const EClientError& e) {
      // The message must give the refused name in quotes and unchanged, so that the user can find
      // it in the package.
      EXPECT_NE(std::string(e.what()).find(std::string("\"") + c.Named + "\""), std::string::npos) << e.what();
    }
    EXPECT_EQ(ReadFile(fs::path(fRoot.Path()) / "outside/keep.txt"), "k") << c.What;
  }
  // Saving an application named ".." empties nothing.
  TRef<TPackage> package = NewPackage();
  package->SetMode(pmBoundToSystem);
  package->SetName("pkg");
  // Under "apps" this name would mean the package folder itself, which saving would then clear for
  // the application's files; "other.txt" below stands in that folder to show that it is left
  // alone.
  TRef<TApplication> app = NewApp("..");
  package->AddApp()->SetApp(app);
  WriteFile(fs::path(fDir) / "other.txt", "o");
  EXPECT_THROW(package->Save(fDir), EClientError);
  EXPECT_EQ(ReadFile(fs::path(fDir) / "other.txt"), "o");
}

TEST_F(PackageTest, RenameMovesTheInstallingFolder) {
  const std::string installing = fSession->AppsRootDir() + "node_modules/$installing/";
  TRef<TPackage> fresh = NewPackage();
  WriteFile(fs::path(installing) / "new/keep", "k");
  // The package had no name before, so there is nothing to move, and a folder already present
  // under the new name must stay.
  fresh->SetName("new");
  EXPECT_TRUE(fs::exists(installing + "new/keep"));

  TRef<TPackage> package = NewPackage();
  package->SetName("old");
  WriteFile(fs::path(installing) / "old/file", "f");
  // A leftover under the new name. The move replaces that folder and does not merge into it:
  // "file" arrives from "old" and "stale" is gone.
  WriteFile(fs::path(installing) / "renamed/stale", "s");
  package->SetName("renamed");
  EXPECT_EQ(package->GetName(), "renamed");
  EXPECT_FALSE(fs::exists(installing + "old"));
  EXPECT_EQ(ReadFile(installing + "renamed/file"), "f");
  EXPECT_FALSE(fs::exists(installing + "renamed/stale"));
}

}  // namespace
}  // namespace kestrova::test
