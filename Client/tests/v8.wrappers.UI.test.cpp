// v8.wrappers.UI.test.cpp - the script members of "UI" and its messages pane in a real context over
// the real runtime, once without a host and once with the recording host: the dialogs' defaults
// and calls, the file dialog's options from a script object, the toast's image (addresses, paths,
// a stored icon written to a private temporary file that is gone after the call, also when the
// host raised), the messages reported through the session, and the storages made on every read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Client.UI.Manager.h"
#include "ListsTestSupport.h"
#include "UIHostTestSupport.h"

namespace kestrova::test {
namespace {

//! The recording host, which also reads the toast's image file while the call runs.
class TToastHost : public TRecordingUIHost {
public:
  std::string ImageBytes;  //!< what the image file held during the call
  int ImageMode = 0;       //!< its permission bits
  Variant Call(TUIView* view, const std::string& method, const std::vector<Variant>& arguments) override {
    if (method == "toastNotify" && arguments.size() == 4) {
      const std::string address = V2Str(arguments[3]);
      if (address.starts_with("file://")) {
        const std::string path = address.substr(7);
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        ImageBytes = bytes.str();
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) ImageMode = static_cast<int>(st.st_mode & 0777);
      }
    }
    return TRecordingUIHost::Call(view, method, arguments);
  }
};

class UIWrappersTest : public UITest {
protected:
  void SetUp() override {
    UITest::SetUp();
    fHost = MakeRef<TToastHost>();
  }
  TToastHost& Host() { return static_cast<TToastHost&>(*fHost); }
  //! The arguments of the last generic call.
  const std::vector<Variant>& LastArguments() {
    EXPECT_FALSE(fHost->CallArguments.empty());
    static const std::vector<Variant> none;
    return fHost->CallArguments.empty() ? none : fHost->CallArguments.back();
  }
};

TEST_F(UIWrappersTest, WithoutAHostNoMemberThrowsAndEachAnswersItsDefault) {
  Start();
  EXPECT_EQ(Eval("[UI.hwnd, UI.confirm('q'), typeof UI.prompt('a', 'b'), UI.cursor, typeof UI.browse(), "
                 "typeof UI.browse({ open: false, filter: ['*.txt'] }), typeof UI.toastNotify('t', 'x', 'l', 'pic.png'), "
                 "typeof UI.messages.addInfo('i'), typeof UI.messages.addWarning('w'), "
                 "typeof UI.messages.addError('e', () => 1)].join()"),
            "4294967295,false,undefined,0,undefined,undefined,undefined,undefined,undefined,undefined");
  // Each read of a storage gives a new object of its class.
  EXPECT_EQ(Eval("[UI.localStorage !== UI.localStorage, UI.localStorage instanceof LocalStorage, "
                 "UI.sessionStorage !== UI.sessionStorage, UI.sessionStorage instanceof SessionStorage, "
                 "UI.serverStorage !== UI.serverStorage, UI.serverStorage instanceof ServerStorage].join()"),
            "true,true,true,true,true,true");
  // Only the error the script reported.
  EXPECT_EQ(ScriptErrors(), std::vector<std::string>{"e"});
}

TEST_F(UIWrappersTest, TheDialogsReachTheHostWithTheirArgumentsAndItsAnswers) {
  Start();
  Attach({"view"});
  fHost->Answers["IUIViewEvents.Call:prompt"] = Variant("typed");
  EXPECT_EQ(Eval("UI.alert(5); UI.prompt('t', 'd')"), "typed");
  EXPECT_EQ(fHost->Texts(), (std::vector<std::string>{"IUIViewEvents.Call(nil, \"alert\", [5])",
                                                      "IUIViewEvents.Call(nil, \"prompt\", [\"t\", \"d\"])"}));
  // The alert's value arrives as the number it was.
  ASSERT_EQ(fHost->CallArguments.size(), 2u);
  EXPECT_FALSE(fHost->CallArguments[0][0].IsString());
  EXPECT_EQ(V2Int(fHost->CallArguments[0][0], 0), 5);
  // The host's answer to browse comes back; a toast's answer is dropped.
  Variant chosen = Variant::CreateArray(varVariant, 0, 0);
  chosen.ArrayPut(0, Variant("/tmp/a.txt"));
  fHost->Answers["IUIViewEvents.Call:browse"] = chosen;
  fHost->Answers["IUIViewEvents.Call:toastNotify"] = Variant("clicked");
  EXPECT_EQ(Eval("JSON.stringify([UI.browse({}), typeof UI.toastNotify('t', 'x')])"), "[[\"/tmp/a.txt\"],\"undefined\"]");
}

TEST_F(UIWrappersTest, BrowseFillsTheOptionsFromTheScriptObject) {
  Start();
  Attach({"view"});
  // Flags in field order: open, save, multiselect, prompt overwrite, pick folders, no change dir,
  // path must exist, file must exist, show hidden, hide read-only, add to recent.
  const struct {
    const char* Argument;
    const char* Flags;
  } cases[] = {
      {"", "00000000000"},
      {"5", "00000000000"},
      {"{}", "10010000001"},
      {"{ multiSelect: 1 }", "10110000001"},
      {"{ open: false, promptOverwrite: 'F', addToRecent: null, pickFolders: 'True' }", "00001000001"},
      {"{ save: true, disableDirectoryChange: true, pathMustExist: true, fileMustExist: true, showHidden: true, "
       "hideReadOnly: 'T' }",
       "11010111111"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Argument);
    Eval(std::string("UI.browse(") + c.Argument + "); ''");
    auto* options = TTypeHelper::VariantAsObject<TBrowseOptions>(LastArguments().at(0));
    ASSERT_NE(options, nullptr);
    std::string flags;
    for (bool f : {options->IsOpen, options->IsSave, options->IsMultiselect, options->PromptOverwrite,
                   options->PickFolders, options->NoChangeDir, options->PathMustExist, options->FileMustExist,
                   options->ShowHidden, options->HideReadOnly, options->AddToRecent})
      flags += f ? '1' : '0';
    EXPECT_EQ(flags, c.Flags);
  }
  Eval("UI.browse({ title: 'Pick', directory: '/tmp', file: 'a.txt', filter: ['Texts|*.txt', 'All|*.*'], "
       "selectFilter: 'All|*.*' }); ''");
  auto* options = TTypeHelper::VariantAsObject<TBrowseOptions>(LastArguments().at(0));
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->Title, "Pick");
  EXPECT_EQ(options->Directory, "/tmp");
  EXPECT_EQ(options->FileName, "a.txt");
  EXPECT_EQ(Shown(options->Filter), "[\"Texts|*.txt\", \"All|*.*\"]");
  EXPECT_EQ(options->SelectFilter, "All|*.*");
  // Without a filter the list is empty.
  Eval("UI.browse({}); ''");
  options = TTypeHelper::VariantAsObject<TBrowseOptions>(LastArguments().at(0));
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(Shown(options->Filter), "[]");
  EXPECT_TRUE(options->Title.empty());
}

TEST_F(UIWrappersTest, TheToastsImageIsAnAddressAPathsAddressOrAStoredIconsPrivateTemporaryFile) {
  const TRef<TFakeDataClass> icons = IconClass();
  fClasses->List.push_back(TRef<IDataClass>(icons.get()));
  fReading->DataSetsResult = {IconRows({{"I1", "bell", "png", std::string("\x89PNG\0\1", 6)}})};
  Start();
  Attach({"view"});
  ASSERT_NE(fSession->GetIcons()->GetByName("bell"), nullptr);
  const std::string scriptDir = (std::filesystem::temp_directory_path() / "toast scripts").string();
  const struct {
    const char* Image;
    std::string Address;  // empty: a temporary file's
  } cases[] = {
      {"'HTTPS://example.com/a.png'", "HTTPS://example.com/a.png"},
      {"'ftp://h/x'", "ftp://h/x"},
      {"'File:///tmp/x.png'", "File:///tmp/x.png"},
      {"'/tmp/pic one.png'", TPathHelper::FileNameToUriWideStr("/tmp/pic one.png")},
      {"'img/pic.png'", TPathHelper::FileNameToUriWideStr(scriptDir + "/img/pic.png")},
      {"5", ""},
      {"undefined", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Image);
    EXPECT_EQ(JSEval<std::string>(*fSession, scriptDir + "/run.js",
                                  std::string("typeof UI.toastNotify('T', 'X', 'L', ") + c.Image + ")"),
              "undefined");
    const std::vector<Variant>& args = LastArguments();
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(Shown(args[0]) + Shown(args[1]) + Shown(args[2]), "\"T\"\"X\"\"L\"");
    EXPECT_EQ(V2Str(args[3]), c.Address);
  }

  // A stored icon: its bytes in a private file with its extension while the host runs, gone after.
  for (bool raises : {false, true}) {
    SCOPED_TRACE(raises ? "the host raises" : "the host answers");
    if (raises) fHost->Throws["IUIViewEvents.Call:toastNotify"] = "no toasts";
    Host().ImageBytes.clear();
    EXPECT_EQ(Eval("try { String(UI.toastNotify('T', 'X', undefined, 'bell')) } catch (e) { e.message }"),
              raises ? "no toasts" : "undefined");
    const std::string address = V2Str(LastArguments().at(3));
    ASSERT_TRUE(address.starts_with("file://")) << address;
    const std::filesystem::path file = address.substr(7);
    EXPECT_EQ(file.extension(), ".png");
    EXPECT_EQ(file.parent_path(), std::filesystem::path(TemporaryFile("png")).parent_path());
    EXPECT_EQ(Host().ImageBytes, std::string("\x89PNG\0\1", 6));
    EXPECT_EQ(Host().ImageMode, 0600);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

TEST_F(UIWrappersTest, MessagesAreReportedThroughTheSessionWithTheirKindsTextsAndFrames) {
  Start();
  fReports.clear();
  Eval("function deep(n) { if (n) return deep(n - 1); UI.messages.addWarning(5); UI.messages.addInfo({}); "
       "UI.messages.addError('bad', () => 1); } deep(8); ''");
  ASSERT_EQ(fReports.size(), 3u);
  EXPECT_EQ(fReports[0].Kind, 1);
  EXPECT_EQ(fReports[0].Text, "5");
  EXPECT_GT(fReports[0].Frames, 0);
  EXPECT_LE(fReports[0].Frames, 5);
  EXPECT_TRUE(fReports[0].Action.IsEmpty());
  EXPECT_EQ(fReports[1].Kind, 0);
  EXPECT_EQ(fReports[1].Frames, 0);
  EXPECT_EQ(fReports[2].Kind, 2);
  EXPECT_EQ(fReports[2].Text, "bad");
  EXPECT_LE(fReports[2].Frames, 5);
  EXPECT_FALSE(fReports[2].Action.IsEmpty());
}

}  // namespace
}  // namespace kestrova::test
