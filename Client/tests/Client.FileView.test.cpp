// Client.FileView.test.cpp - viewer records and the session's viewer list: the look-up by file type,
// the library loaded from the program's viewers folder only (its load order, a name that is no
// plain file name, a library without the entry or one the loader refuses), the viewer handed on as
// the library made it, the library released with its record, and a record whose document files
// hold a library, which loads nothing from them. The stub libraries write what happens to them
// into a log file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Client.FileView.h"
#include "Common.Rtl.SysUtils.h"
#include "DocumentFilesTestSupport.h"
#include "ListsTestSupport.h"

namespace kestrova::test {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

//! The viewer stubs' log: the lines written so far, and where the stubs are copied to.
class TStubLog {
public:
  // The path goes through the environment because the stubs are separate libraries loaded into
  // this process. A file left from earlier is removed, so the log starts empty.
  explicit TStubLog(std::string path) : fPath(std::move(path)) {
    ::setenv("KS_VIEWER_STUB_LOG", fPath.c_str(), 1);
    std::remove(fPath.c_str());
  }
  ~TStubLog() { ::unsetenv("KS_VIEWER_STUB_LOG"); }
  // A missing file gives no lines, since the stream fails to open and the loop doesn't run. A
  // cleared log therefore reads as empty, not as an error.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::ifstream in(fPath);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Deletes the file instead of emptying it; what the stubs write later starts a new one at the
  // same path.
  void Clear() const { std::remove(fPath.c_str()); }

private:
  std::string fPath;
};

//! Copies a stub to a path below the program folder, making its folder.
void Install(const std::string& stub, const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  // Overwriting lets a test put another stub under a name already used. Do this only once the old
  // library is released, since the copy writes into a file that would otherwise still be mapped.
  fs::copy_file(stub, path, fs::copy_options::overwrite_existing);
}

//! The viewer fields on a class: TYP, LIB, FILELIMIT.
void AddViewerFields(TFakeDataClass& dataClass) {
  dataClass.AddField("TYP");
  dataClass.AddField("LIB");
  dataClass.AddField("FILELIMIT", TDataClassField::DataType::dtInteger);
}

//! The description of the exception the call raises, empty when none.
template <class F>
std::string ErrorOf(F&& call) {
  // Only Exception and its descendants are caught; anything else leaves the helper and fails the
  // test. An exception with an empty message looks the same as none.
  try {
    call();
  } catch (const Exception& e) {
    return e.Message();
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Loading libraries

class FileViewTest : public DocumentFilesTest {
protected:
  void SetUp() override {
    // The base set-up comes first, because the fields go on its class and the log lies below its
    // root folder.
    DocumentFilesTest::SetUp();
    AddViewerFields(*fClass);
    fLog = std::make_unique<TStubLog>(fRoot.Path() + "/stub.log");
  }
  void TearDown() override {
    fLog.reset();
    DocumentFilesTest::TearDown();
  }
  static std::string Viewers() { return TFileView::ViewersDir(); }
  TRef<TFileView> Viewer(const std::string& type, const std::string& library) {
    TRef<TFileView> viewer = MakeRef<TFileView>(fSession.get(), TRef<IDataClass>(fClass), nullptr);
    Put(viewer, "TYP", Variant(type));
    Put(viewer, "LIB", Variant(library));
    // The two Puts change the record, so its status is set back and the tests start from one
    // without pending changes.
    viewer->InternalSetStatus(usUnmodified);
    return viewer;
  }
  // The base is the full path without extension. The result is compared as a whole, so it has to
  // match the raised text letter for letter.
  static std::string NotFound(const std::string& base) {
    return "Viewer library " + base + ".so or " + base + ".x64.so) does not exists!";
  }

  std::unique_ptr<TStubLog> fLog;
};

TEST_F(FileViewTest, TheFolderIsTheProgramsAndTheLibraryLoadsOnceForEveryViewerItMakes) {
  // The folder name ends in a slash, which is why the tests append file names to it directly.
  EXPECT_EQ(Viewers(), Environment().ApplicationDir() + "viewers/");
  Install(KS_VIEWER_STUB_MAIN, Viewers() + "pdfview.so");
  // The literal is split because a hex escape takes in every hex digit after it, and the d would
  // become part of \xA9. The last four bytes are U+1F4C4: less 0x10000 that is F4C4, whose upper
  // ten bits give d83d and lower ten dcc4, the pair expected in the log.
  TRef<TFileView> record = Viewer(
      "p\xC3\xA9"
      "d\xF0\x9F\x93\x84",
      "pdfview");
  // Making the record loads nothing; the library comes in with the first CreateViewer.
  EXPECT_FALSE(record->Loaded());
  // The top bit is set and both halves are filled, so a handle cut to 32 bits or read as signed
  // would show up as another number in the log.
  constexpr uint64_t kParent = 0xFEDCBA9876543210ull;
  TRef<IInterface> first = record->CreateViewer(kParent);
  ASSERT_TRUE(first);
  EXPECT_TRUE(record->Loaded());
  EXPECT_TRUE(record->IsValid());
  TRef<IInterface> second = record->CreateViewer(7);
  ASSERT_TRUE(second);
  EXPECT_NE(first.get(), second.get());
  // The addresses are written out while the viewers live, because the log is compared with them
  // again after both are freed.
  char firstText[32], secondText[32];
  std::snprintf(firstText, sizeof firstText, "%p", static_cast<void*>(first.get()));
  std::snprintf(secondText, sizeof secondText, "%p", static_cast<void*>(second.get()));
  // The type as UTF-16 code units (a surrogate pair for the last character), the handle unchanged,
  // the slot cleared, the viewer handed on as it was made with the one count the library gave.
  EXPECT_THAT(
      fLog->Lines(),
      ElementsAre("main loaded",
                  std::string("main create slot=clear type=[0070 00e9 0064 d83d dcc4] parent=18364758544493064720 "
                              "viewer ") +
                      firstText,
                  std::string("main create slot=clear type=[0070 00e9 0064 d83d dcc4] parent=7 viewer ") + secondText));
  // A result of 2 means the count was 1 before, the one the library gave. The _Release below takes
  // the extra count off again.
  EXPECT_EQ(first->_AddRef(), 2);
  first->_Release();
  // Both viewers go before the record does. Their code lies in the library, so releasing them
  // after it is unloaded would run code that is no longer mapped.
  first = nullptr;
  second = nullptr;
  // The first three lines were checked above, so wildcards stand for them; what matters here is
  // that each viewer is freed once and the library isn't unloaded yet.
  EXPECT_THAT(fLog->Lines(),
              ElementsAre(testing::_, testing::_, testing::_, std::string("main viewer ") + firstText + " freed",
                          std::string("main viewer ") + secondText + " freed"));
  fLog->Clear();
  record = nullptr;
  EXPECT_THAT(fLog->Lines(), ElementsAre("main unloaded")) << "the record releases its library";
}

TEST_F(FileViewTest, TheSoNameComesBeforeTheX64NameAndTheLibrarysExtensionIsReplaced) {
  struct TCase {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Files;  //!< stub, name in the viewers folder
    std::string Library;
    std::string Loaded;  //!< the stub's first line
  };
  // In the third case v.dll.so is a decoy: it holds the alt stub, so adding .so to LIB without
  // dropping its .dll would show up as alt loaded. In the fourth, v.so exists but can't be loaded,
  // and the search has to go on to the x64 name.
  const std::vector<TCase> cases = {
      {"both names", {{KS_VIEWER_STUB_MAIN, "v.so"}, {KS_VIEWER_STUB_ALT, "v.x64.so"}}, "v", "main loaded"},
      {"the x64 name alone", {{KS_VIEWER_STUB_ALT, "v.x64.so"}}, "v", "alt loaded"},
      {"an extension in LIB",
       {{KS_VIEWER_STUB_MAIN, "v.so"}, {KS_VIEWER_STUB_ALT, "v.dll.so"}},
       "v.dll",
       "main loaded"},
      {"a .so name the loader refuses",
       {{KS_VIEWER_STUB_UNLOADABLE, "v.so"}, {KS_VIEWER_STUB_ALT, "v.x64.so"}},
       "v",
       "alt loaded"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The files of the case before would still be found, so the folder is emptied first.
    fs::remove_all(Viewers());
    // The last case's record was destroyed at the end of its round, so its unload line is already
    // written and goes with this Clear.
    fLog->Clear();
    for (const auto& [stub, name] : c.Files) Install(stub, Viewers() + name);
    TRef<TFileView> record = Viewer("pdf", c.Library);
    // The viewer is a temporary and is released at the end of this statement, ahead of the record
    // that holds its library.
    ASSERT_TRUE(record->CreateViewer(1));
    const std::vector<std::string> lines = fLog->Lines();
    ASSERT_FALSE(lines.empty());
    // Only the first line tells which stub was loaded; the lines for the viewer made and freed
    // come after it.
    EXPECT_EQ(lines.front(), c.Loaded);
  }
}

TEST_F(FileViewTest, WithNeitherNameTheErrorNamesBothAndTheNextCallTriesAgain) {
  // One record goes through the three attempts, so neither failure may be remembered. The
  // extension in LIB is dropped, and both errors name the bare pdfview.
  TRef<TFileView> record = Viewer("pdf", "pdfview.dll");
  EXPECT_EQ(ErrorOf([&] { record->CreateViewer(1); }), NotFound(Viewers() + "pdfview"));
  EXPECT_FALSE(record->Loaded());
  Install(KS_VIEWER_STUB_UNLOADABLE, Viewers() + "pdfview.so");
  EXPECT_EQ(ErrorOf([&] { record->CreateViewer(1); }), NotFound(Viewers() + "pdfview"))
      << "a library the loader refuses counts as missing";
  Install(KS_VIEWER_STUB_ALT, Viewers() + "pdfview.x64.so");
  EXPECT_TRUE(record->CreateViewer(1));
  EXPECT_TRUE(record->Loaded());
}

TEST_F(FileViewTest, ALibraryWithoutTheEntryIsReleasedAndTheNextCallTriesAgain) {
  Install(KS_VIEWER_STUB_NOENTRY, Viewers() + "plain.so");
  TRef<TFileView> record = Viewer("txt", "plain");
  // The log is cleared for each round and must show a load and an unload both times. A handle kept
  // from the first attempt would leave the second without its loaded line.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    fLog->Clear();
    std::string message;
    try {
      record->CreateViewer(1);
    } catch (const EOSError& e) {
      message = e.Message();
    }
    EXPECT_THAT(message, AllOf(HasSubstr(Viewers() + "plain"), HasSubstr("undefined symbol: CreateViewer")))
        << "the loader's own text";
    EXPECT_FALSE(record->Loaded());
    EXPECT_FALSE(record->IsValid());
    EXPECT_THAT(fLog->Lines(), ElementsAre("noentry loaded", "noentry unloaded"));
  }
  // The entryless stub is replaced under the same name, which is possible because both attempts
  // unloaded it.
  Install(KS_VIEWER_STUB_MAIN, Viewers() + "plain.so");
  EXPECT_TRUE(record->CreateViewer(1)) << "nothing of the failed attempt stays";
}

TEST_F(FileViewTest, ALibraryThatIsNoPlainFileNameIsRefusedAndNothingIsLoaded) {
  // A trap where each value would lead a loader that took it as a path.
  const std::string program = Environment().ApplicationDir();
  // Each trap is a real, loadable stub at a place a simple join would reach: "../x" leads to x.so
  // in the program folder, an empty name to .so, and "." to ..so. A refusal therefore can't be
  // mistaken for a file that happens to be missing.
  for (const std::string& trap :
       {program + "x.so", Viewers() + "a/b.so", Viewers() + "abs/x.so", Viewers() + ".so", Viewers() + "..so",
        Viewers() + "x", Viewers() + "x.so", Viewers() + "a\\b.so", program + "viewers.so"})
    Install(KS_VIEWER_STUB_MAIN, trap);
  // The length is given with the NUL value because a plain literal would end at the NUL and leave
  // just "x". A loader that takes C strings would stop there too, and the trap x.so waits for it.
  const std::vector<std::string> refused = {"../x", "a/b",       "/abs/x", "..", ".", "", std::string("x\0y", 3),
                                            "a\\b", "../viewers"};
  for (const std::string& library : refused) {
    SCOPED_TRACE(library);
    TRef<TFileView> record = Viewer("pdf", library);
    const std::string message = ErrorOf([&] { record->CreateViewer(1); });
    // The names differ from case to case, so only the fixed end of the message is compared.
    EXPECT_THAT(message, HasSubstr(") does not exists!"));
    EXPECT_EQ(message.find('\0'), std::string::npos) << "a NUL is shown, not kept";
    EXPECT_FALSE(record->Loaded());
  }
  // The log isn't cleared inside the loop, so this covers every refused name at once.
  EXPECT_THAT(fLog->Lines(), IsEmpty());
  // The expected text holds a backslash and a 0 where the name has its NUL, so the message shows
  // the whole name and not just the part before it.
  EXPECT_EQ(ErrorOf([&] { Viewer("pdf", std::string("x\0y", 3))->CreateViewer(1); }), NotFound(Viewers() + "x\\0y"));
}

TEST_F(FileViewTest, ARecordWhoseFilesHoldALibraryLoadsOnlyFromTheViewersFolder) {
  TRef<TFileView> record = Viewer("pdf", "v");
  Put(record, "ID", Variant(std::string("D0000000000000000000000000000002")));
  // The record's file holds the main stub, while the viewers folder later gets the alt stub, so
  // the log's first line tells which of the two was loaded.
  fFiles->Stored["A1"] = Bytes(KS_VIEWER_STUB_MAIN);
  fFiles->FileSets.push_back(FileSet({TFileRow("v.x64.so", "A1")}));
  // The file list is read before any viewer is asked for, so the record knows of a file named
  // v.x64.so and still must not use it.
  TDocumentFiles* files = record->Files();
  ASSERT_NE(files, nullptr);
  ASSERT_EQ(files->Count(), 1);
  // Without the library in the viewers folder, the record's file is not taken instead.
  EXPECT_EQ(ErrorOf([&] { record->CreateViewer(1); }), NotFound(Viewers() + "v"));
  Install(KS_VIEWER_STUB_ALT, Viewers() + "v.so");
  EXPECT_TRUE(record->CreateViewer(1));
  EXPECT_THAT(fFiles->Retrieved, IsEmpty()) << "no file of the record is fetched";
  const std::vector<std::string> lines = fLog->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "alt loaded");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "main loaded"), 0);
}

// ---------------------------------------------------------------------------------------------
// The viewer list

class FileViewersTest : public ListsTest {
protected:
  void SetUp() override {
    ListsTest::SetUp();
    // The class is prepared but not yet in the session's class list; each test adds it when it
    // wants the viewers to be found.
    fViewerClass = MakeRef<TFakeDataClass>("SYS$VIEWER", "Viewers");
    fViewerClass->JSName = "Viewer";
    fViewerClass->ID = "0000000000000000000000000000000B";
    fViewerClass->AddField("ID", TDataClassField::DataType::dtFixString);
    fViewerClass->AddField("NAME")->SetCaptionField(true);
    AddViewerFields(*fViewerClass);
  }
  void TearDown() override {
    fViewerClass = nullptr;
    ListsTest::TearDown();
  }
  //! Rows of (id, type, library).
  static TRef<IData> ViewerRows(const std::vector<std::vector<std::string>>& rows) {
    TRef<TData> data = MakeRef<TData>();
    // The order of the names fixes the column numbers 0 to 4 used below.
    for (const char* f : {"ID", "NAME", "TYP", "LIB", "FILELIMIT"}) data->GetFields()->Add(f);
    for (size_t r = 0; r < rows.size(); ++r) {
      const auto row = static_cast<int32_t>(r);
      data->SetValue(row, 0, Variant(rows[r][0]));
      data->SetValue(row, 1, Variant(rows[r][0]));
      data->SetValue(row, 2, Variant(rows[r][1]));
      data->SetValue(row, 3, Variant(rows[r][2]));
      data->SetValue(row, 4, rows[r].size() > 3 ? Variant(std::stoi(rows[r][3])) : Variant::Null());
    }
    data->SetSource("MAIN");
    return data;
  }
  TRef<TFakeDataClass> fViewerClass;
};

TEST_F(FileViewersTest, TheSessionsListWaitsForItsClassAndIsReadOnceWithoutSecurity) {
  // The missing list must not be remembered as the answer, since the same call has to give one as
  // soon as the class is there.
  EXPECT_FALSE(fSession->GetFileViewers()) << "no class SYS$VIEWER: no list, nothing read";
  EXPECT_EQ(fReading->CountOf("RecordsRead"), 0);
  fClasses->List.push_back(TRef<IDataClass>(fViewerClass.get()));
  // The rows are set before the first successful call, which is the one that reads them.
  fReading->DataSetsResult = {ViewerRows({{"V1", "pdf", "pdfview", "4096"}, {"V2", "*", "any"}})};
  TRef<TFileViewers> viewers = fSession->GetFileViewers();
  ASSERT_TRUE(viewers);
  // The second call gives the same object, and the count of reads below stays at one.
  EXPECT_EQ(fSession->GetFileViewers().get(), viewers.get());
  EXPECT_EQ(fReading->CountOf("RecordsRead"), 1);
  ASSERT_EQ(fReading->Reads.size(), 1u);
  EXPECT_FALSE(fReading->Reads[0].CheckSecurity);
  ASSERT_EQ(viewers->Count(), 2);
  EXPECT_EQ(viewers->GetViewer(0)->GetSizeLimitForAutoLoad(), 4096);
  EXPECT_EQ(viewers->GetViewer(1)->GetSizeLimitForAutoLoad(), 0) << "an empty limit reads as 0";
  EXPECT_TRUE(viewers->GetOptions()->ForceAllFieldsUpdate());
  EXPECT_TRUE(dynamic_cast<TFileView*>(viewers->Add().get()));
  EXPECT_TRUE(dynamic_cast<TFileViewers*>(viewers->CreateRecords().get()));
  // The viewers reference held here keeps the list object itself alive; what the logout has to
  // clear is the session's cache entry.
  fSession->Logout();
  EXPECT_EQ(fSession->Cached(TSessionCache::FileViewers), nullptr);
}

TEST_F(FileViewersTest, AFileTypeFindsItsViewerWithoutDotsOrCaseElseTheViewerOfAnyType) {
  fClasses->List.push_back(TRef<IDataClass>(fViewerClass.get()));
  struct TCase {
    std::string Type;
    const char* Found;  //!< the viewer's id, nullptr for none
  };
  // ".PDF" and "..Pdf" both come down to pdf and find V1, though V2 would match as well, so the
  // earlier row wins. An empty type finds nothing, not even V4 with its empty TYP, while a lone
  // dot goes to the any-type viewer V3.
  const std::vector<TCase> withAny = {{".PDF", "V1"}, {"pdf", "V1"}, {"..Pdf", "V1"}, {"txt", "V3"},
                                      {"", nullptr},  {".", "V3"},   {"*", "V3"}};
  fReading->DataSetsResult = {ViewerRows({{"V1", "pdf", "a"}, {"V2", ".PDF", "b"}, {"V3", "*", "c"}, {"V4", "", "d"}})};
  TRef<TFileViewers> viewers = MakeRef<TFileViewers>(fSession.get());
  // Open does the reading, so the rows have to be set before it.
  viewers->Open();
  for (const TCase& c : withAny) {
    SCOPED_TRACE(c.Type);
    TFileView* found = viewers->GetByFileType(c.Type);
    // The text "none" stands for a null on both sides, so a missing viewer is compared like an id
    // and shows up readably on failure.
    EXPECT_EQ(found ? found->GetID() : std::string("none"), c.Found ? c.Found : "none");
  }
  fReading->DataSetsResult = {ViewerRows({{"V1", "pdf", "a"}})};
  // A new list is opened for the second set of rows; with no "*" row among them, an unmatched type
  // gives null.
  TRef<TFileViewers> withoutAny = MakeRef<TFileViewers>(fSession.get());
  withoutAny->Open();
  EXPECT_EQ(withoutAny->GetByFileType("txt"), nullptr);
}

}  // namespace
}  // namespace kestrova::test
