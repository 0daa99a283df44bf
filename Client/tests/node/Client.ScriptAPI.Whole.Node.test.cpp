// Client.ScriptAPI.Whole.Node.test.cpp - the whole script API against a real node (kestrova.server
// in a private root on a loopback port, on the embedded SQLite or, with --driver=postgres, on a
// throwaway PostgreSQL cluster), with the seed's system classes and two classes of an application:
// - in developer mode the types file a session writes, whole: the registration's part (the base
//   declarations first, the generated and fixed interfaces, the classes to ObjectLocalization's),
//   then the context's part, and the pinned strict checker over it under the developer folder's
//   tsconfig.json;
// - the sample application of Client/tests/sample-app, compiled by the checker under the same
//   tsconfig.json, stored as an application and run by kestrova.command as the README's command
//   line runs one; its result file holds what it computes from the arguments and the records.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Client.DataRecord.h"
#include "Client.DataRecords.h"
#include "Client.DocumentFile.h"
#include "Client.DocumentFiles.h"
#include "Client.Session.ScriptHost.h"
#include "ClientNode.h"
#include "TestTempDir.h"
#include "Common.ClassFields.h"
#include "Common.JS.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"
#include "v8.Engine.h"
#include "v8.FunctionTemplate.h"

#ifndef KS_SOURCE_DIR
#error "KS_SOURCE_DIR names the source tree"
#endif

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;
using DT = TDataClassField::DataType;

const fs::path kStartDir = fs::current_path();
const std::string kSampleDir = std::string(KS_SOURCE_DIR) + "/Client/tests/sample-app";

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

//! Runs a shell command line in the folder, standard input from /dev/null; its exit code, with
//! what it wrote to both streams in output.
int Shell(const std::string& folder, const std::string& command, std::string& output) {
  const std::string log = folder + "/shell." + NewGuid() + ".log";
  const std::string line = "cd " + Quote(folder) + " && { " + command + " ; } < /dev/null > " + Quote(log) + " 2>&1";
  const int status = std::system(("bash -c " + Quote(line)).c_str());
  output = ReadFile(log);
  fs::remove(log);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

//! The first fenced "sh" block of the README's section of that heading.
std::string SectionShellBlock(const std::string& file, const std::string& heading) {
  const std::string readme = ReadFile(file);
  const size_t start = readme.find("\n" + heading + "\n");
  if (start == std::string::npos) throw std::runtime_error(file + " has no section " + heading);
  const size_t end = readme.find("\n## ", start + heading.size() + 1);
  const std::string section = readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::smatch match;
  if (!std::regex_search(section, match, std::regex("```sh\n([\\s\\S]*?)```")))
    throw std::runtime_error("the section " + heading + " has no sh block");
  return match[1].str();
}

//! The text with its one occurrence of what replaced by with.
std::string ReplacedOnce(std::string text, const std::string& what, const std::string& with) {
  const size_t at = text.find(what);
  if (at == std::string::npos || text.find(what, at + 1) != std::string::npos)
    throw std::runtime_error("the lines do not hold " + what + " once");
  return text.replace(at, what.size(), with);
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The application's classes: a project, and a document class of tasks that name their project by its code.
const std::string kProjectClass = "KS_SAMPLE_PROJECT", kTaskClass = "KS_SAMPLE_TASK";

class ScriptAPIWholeNode : public ClientNodeTest {
protected:
  void SetUp() override {
    ClientNodeTest::SetUp();
    fs::current_path(kStartDir);
    fSessionErrors = [this](TErrorData& record) {
      fReports.emplace_back(int32_t(record._kind), record._error ? Utf16ToUtf8(record._error) : std::string());
    };
    fWork = fRoot.Path() + "/work";
    fs::create_directories(fWork);
    TSession& root = LogIn();
    NameAppClass(root);
    if (!ClassNamed(root, kTaskClass)) AddSampleClasses(root);
  }
  void TearDown() override {
    for (const auto& session : fSessions)
      if (session->JSContextCreated()) session->JSContextDestroy();
    ClientNodeTest::TearDown();
    fs::current_path(kStartDir);
  }

  //! The two classes of the sample, with the program's rows: projects "north" and "south" (codes
  //! "N" and "S"), and the tasks of kTasks, each naming its project by its code.
  void AddSampleClasses(TSession& root) {
    const auto text = [](TClassDefinition& d, const char* name, const char* js, int32_t size) {
      TClassField* f = TFakeDataClass::AddField(*d.GetFields(), name);
      f->SetSize(size);
      f->SetJavaScriptName(js);
    };
    TClassDefinition project;
    project.SetJavaScriptName("SampleProject");
    text(project, "TITLE", "title", 64);
    text(project, "CODE", "code", 8);
    AddClass(root, kProjectClass, 0, project);

    TClassDefinition task;
    task.SetJavaScriptName("SampleTask");
    text(task, "TITLE", "title", 64);
    TFakeDataClass::AddField(*task.GetFields(), "QTY", DT::dtInteger)->SetJavaScriptName("qty");
    text(task, "PCODE", "projectCode", 8);
    AddClass(root, kTaskClass, TDataClass::kFiles, task);

    TSession& filler = LogIn();
    for (const char* p : {"north", "south"})
      AddRecord(filler, ClassNamed(filler, kProjectClass),
                {{"TITLE", Variant(std::string(p))}, {"CODE", Variant(CodeOf(p))}});
    for (const TTask& t : kTasks)
      AddRecord(filler, ClassNamed(filler, kTaskClass),
                {{"TITLE", Variant(t.Title)}, {"QTY", Variant(t.Qty)}, {"PCODE", Variant(CodeOf(t.Project))}});
  }
  static std::string CodeOf(const std::string& project) { return std::string(1, char(std::toupper(project[0]))); }

  //! Root's session in developer mode with its context, as a developer's client makes it.
  TSession& DeveloperSession() {
    fDeveloperLogIn = true;
    TSession& session = LogIn();
    session.SetPreludeStepTimeout(30000);
    session.JSEngineCreate();
    session.JSExportClasses();
    session.JSContextCreate(false);
    if (!session.JSContextCreated()) throw std::runtime_error("no context");
    return session;
  }

  //! The developer folder's tsconfig.json (beside the types file's "@types"): the sample's
  //! options, over the types file and the files given; its path.
  static std::string WriteDeveloperConfig(TSession& session, const std::vector<std::string>& files) {
    const std::string folder = session.CacheRootDir();
    std::string list = "\"@types/kestrova/types.d.ts\"";
    for (const std::string& f : files) list += ", " + JSQuotedString(f);
    const std::string path = folder + "tsconfig.json";
    std::ofstream(path) << "{\n  \"extends\": " << JSQuotedString(kSampleDir + "/tsconfig.json")
                        << ",\n  \"files\": [" << list << "]\n}\n";
    return path;
  }

  //! Every warning and error the sessions reported.
  std::vector<std::string> Problems() const {
    std::vector<std::string> texts;
    for (const auto& [kind, text] : fReports)
      if (kind > 0) texts.push_back(text);
    return texts;
  }

  struct TTask {
    std::string Title;
    int32_t Qty;
    std::string Project;
  };
  inline static const std::vector<TTask> kTasks = {
      {"t01", 1, "north"}, {"t02", 4, "north"}, {"t03", 2, "south"}, {"t04", 7, "north"},
      {"t05", 3, "north"}, {"t06", 5, "south"}, {"t07", 2, "north"},
  };

  std::string fWork;
  std::vector<std::pair<int32_t, std::string>> fReports;
};

// The file a developer's session writes, whole: two reference lines, the registration's part
// from the attribute arrays' type to ObjectLocalization's class, then what the context adds (the
// aliases and a module per class); every interface and base declaration once; and the checker
// takes it under the developer folder's tsconfig.json without an error.
TEST_F(ScriptAPIWholeNode, TheWholeTypesFileOfADevelopersSessionPassesTheStrictChecker) {
  TSession& session = DeveloperSession();
  ASSERT_TRUE(session.IsDeveloperMode());
  EXPECT_EQ(Problems(), std::vector<std::string>{});
  const std::string path = session.CacheRootDir() + "@types/kestrova/types.d.ts";
  const std::string text = ReadFile(path);
  const Tv8Engine* engine = GetJSEngine(session);
  ASSERT_NE(engine, nullptr);

  // The registration's part: the base declarations first, the classes in class-list order, the
  // last ObjectLocalization's and a line feed.
  const std::string head = "/// <reference no-default-lib=\"true\"/>\n/// <reference lib=\"es2022\" />\n";
  ASSERT_TRUE(text.starts_with(head)) << text.substr(0, 200);
  const std::string registration = text.substr(head.size());
  EXPECT_TRUE(registration.starts_with("declare type AttributeArray = (\r\n    Attribute | \r\n"))
      << registration.substr(0, 200);
  const std::string last = engine->GetClass("ObjectLocalization")->GenerateTypeDeclaration(false, true) + "\n";
  const size_t lastAt = text.find(last);
  ASSERT_NE(lastAt, std::string::npos);
  EXPECT_EQ(Occurrences(text, last), 1u);
  std::string classes;
  // The registration's classes; the context registers its own after them.
  for (const TClassTemplate<>* t : engine->_classes) {
    classes += t->GenerateTypeDeclaration(false, true) + "\n";
    if (t->_name == "ObjectLocalization") break;
  }
  ASSERT_TRUE(classes.ends_with(last));
  const size_t classesAt = text.find(classes);
  ASSERT_NE(classesAt, std::string::npos) << "the classes are not written whole, in class-list order";
  EXPECT_EQ(classesAt + classes.size(), lastAt + last.size());

  // The context's part follows it: the prelude's declarations and a module for every class of the
  // session's list that has a script name, the application's two among them.
  const std::string context = text.substr(lastAt + last.size());
  ASSERT_FALSE(context.empty());
  EXPECT_EQ(Occurrences(text.substr(0, lastAt), "declare module \"class:"), 0u);
  const TRef<IDataClasses> all = session.GetDataClasses();
  int32_t modules = 0;
  for (int32_t i = 0; i < all->Count(); ++i) {
    const std::string js = all->Get(i)->GetJSName();
    if (js.empty()) continue;
    ++modules;
    EXPECT_EQ(Occurrences(context, "declare module \"class:" + js + "\""), 1u) << js;
  }
  EXPECT_GE(modules, 16);
  EXPECT_EQ(Occurrences(context, "declare module \"class:"), size_t(modules));
  for (const char* js : {"SampleProject", "SampleTask", "SystemRecord", "App"})
    EXPECT_EQ(Occurrences(context, std::string("declare module \"class:") + js + "\""), 1u) << js;

  // The 13 generated and 8 fixed interfaces, and every base declaration, once each, all of them in
  // the registration's part before the classes.
  const std::vector<std::string> declarations = {
      "declare type AttributeArray = (", "declare type AttributeValueArray = ", "declare class ViewOptions {",
      "declare interface FileOptions {", "declare class AttributeEvent {",
      "declare class AttributeKeyEvent extends AttributeEvent {",
      "declare class AttributeMouseEvent extends AttributeEvent {", "declare class ViewEvent {",
      "declare class ViewCloseEvent extends ViewEvent {", "declare class ViewDropEvent extends ViewEvent {",
      "declare class DialogViewCloseEvent extends ViewCloseEvent {", "declare class ViewKeyEvent extends ViewEvent {",
      "declare class ViewMouseEvent extends ViewEvent {", "declare class AppEvent {",
      "declare class AppCloseEvent extends AppEvent {", "declare class AppKeyEvent extends AppEvent {",
      "declare class AppMouseEvent extends AppEvent {",
      // Generated.
      "declare interface AttributeValueIntf {", "declare interface DesignPropertyValueIntf extends AttributeValueIntf {",
      "declare interface AttributeIntf {", "declare interface AttributePanelIntf extends Omit<AttributeIntf, ",
      "declare interface AttributeHorizontalSplitIntf extends Omit<AttributeIntf, ",
      "declare interface AttributeSheetIntf extends Omit<AttributeIntf, ",
      "declare interface AttributeSpaceIntf extends Omit<AttributeIntf, ",
      "declare interface AttributeButtonIntf extends Omit<AttributeIntf, ",
      "declare interface AttributeImageIntf extends Omit<AttributeIntf, ", "declare interface AttributeCommandIntf {",
      "declare interface ParameterIntf {", "declare interface CommandIntf {", "declare interface FontStyleIntf {",
      // Fixed.
      "declare interface QueryParameterIntf {", "declare interface SortingIntf {", "declare interface GroupingIntf {",
      "declare interface SummaryIntf {", "declare interface FilterIntf {", "declare interface BrowseOptions {",
      "declare interface MarginsIntf {", "declare interface FontIntf {"};
  ASSERT_EQ(declarations.size(), 17u + 13u + 8u);
  for (const std::string& d : declarations) {
    SCOPED_TRACE(d);
    EXPECT_EQ(Occurrences(text, d), 1u);
    EXPECT_LT(text.find(d), classesAt);
  }
  // Beside them only the base declarations' FileOptions and the query class's head.
  EXPECT_EQ(Occurrences(text, "declare interface "), 13u + 8u + 2u + Occurrences(context, "declare interface "));
  EXPECT_EQ(Occurrences(text, "declare interface __Query<Ts> {"), 1u);
  // The interim stand-ins of the attribute classes are gone.
  for (const char* removed : {"AttributeValueArray = any[]", "= any;"})
    EXPECT_EQ(text.substr(0, lastAt).find(removed), std::string::npos) << removed;

  // The pinned checker over the file alone, under the developer folder's configuration.
  const std::string tsc = KS_TSC;
  if (!fs::exists(tsc)) GTEST_SKIP() << "the type checker is not installed: " << tsc;
  const std::string config = WriteDeveloperConfig(session, {});
  std::string output;
  EXPECT_EQ(Shell(fWork, "node " + Quote(tsc) + " --noEmit --strict -p " + Quote(config), output), 0)
      << output.substr(0, 4000);
  EXPECT_EQ(output, "");
}

// The sample application: compiled by the pinned checker under the developer folder's
// tsconfig.json, its output stored as an application and run by kestrova.command through the
// README's own lines (-root, -certificate, the password on standard input, -in and -out), with
// this node, the application and its arguments. The result file holds what the application
// computes from its arguments and the program's records.
TEST_F(ScriptAPIWholeNode, TheSampleApplicationCompiledAndRunByTheRunnerGivesItsSummary) {
  const std::string tsc = KS_TSC;
  if (!fs::exists(tsc)) GTEST_SKIP() << "the type checker is not installed: " << tsc;
  TSession& developer = DeveloperSession();
  const std::string config = WriteDeveloperConfig(developer, {kSampleDir + "/sample.ts"});
  const std::string out = fWork + "/compiled";
  std::string output;
  ASSERT_EQ(Shell(fWork, "node " + Quote(tsc) + " -p " + Quote(config) + " --outDir " + Quote(out), output), 0)
      << output.substr(0, 4000);
  const std::string compiled = ReadFile(out + "/sample.js");
  ASSERT_NE(compiled.find("export class Sample extends App"), std::string::npos) << compiled.substr(0, 400);

  const std::string app = Unique("Samples") + ".Sample";
  StoreApplication(LogIn(), app, compiled);
  const std::string project = "north", title = "made by the sample";
  const int32_t minQty = 3;
  // The README's lines that run the example, with this node, this application and its arguments.
  std::string script = SectionShellBlock(std::string(KS_SOURCE_DIR) + "/README.md", "## Run");
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"B", KS_BUILD_DIR},
           {"ROOT", Node().Root()},
           {"PORT", std::to_string(Node().Port())},
           {"PASSWORD_FILE", Node().DataFolder() + "root.password"}}) {
    const std::regex line("(^|\n)" + name + "=[^\n]*");
    ASSERT_TRUE(std::regex_search(script, line)) << "the README's lines set no " << name;
    script = std::regex_replace(script, line, "$1" + name + "=" + Quote(value));
  }
  script = ReplacedOnce(script, "-app Examples.Hello ", "-app " + Quote(app) + " ");
  script = ReplacedOnce(script, "'{\"who\":\"world\"}'",
                        Quote("{\"project\": " + JSQuotedString(project) + ", \"minQty\": " + std::to_string(minQty) +
                              ", \"title\": " + JSQuotedString(title) + "}"));
  for (const char* line : {"-root \"$ROOT\"", "-certificate ", "-password - "})
    ASSERT_NE(script.find(line), std::string::npos) << line;
  std::ofstream(fWork + "/run.sh") << "set -e\n" << script;
  ASSERT_EQ(Shell(fWork, "bash run.sh", output), 0) << output;
  const std::string result = fWork + "/result.txt";
  EXPECT_FALSE(fs::exists(fWork + "/result.error")) << ReadFile(fWork + "/result.error");
  const std::string text = ReadFile(result);
  ASSERT_TRUE(text.starts_with("\xEF\xBB\xBF")) << text;

  // What the application computes: the project's tasks of at least minQty, last title first, and a
  // new task whose quantity is their sum.
  std::vector<TTask> listed;
  int32_t sum = 0;
  for (const TTask& t : kTasks)
    if (t.Project == project && t.Qty >= minQty) listed.push_back(t);
  std::sort(listed.begin(), listed.end(), [](const TTask& a, const TTask& b) { return a.Title > b.Title; });
  std::string rows;
  for (const TTask& t : listed) {
    rows += std::string(rows.empty() ? "" : ",") + "{\"title\":" + JSQuotedString(t.Title) +
            ",\"qty\":" + std::to_string(t.Qty) + "}";
    sum += t.Qty;
  }
  ASSERT_FALSE(listed.empty());
  ASSERT_LT(listed.size(), kTasks.size());
  const std::string note = std::to_string(listed.size()) + " tasks of " + project;
  // Each field read from the result by a script of the developer's context.
  JSEval<std::string>(developer, "result.js", "globalThis.__result = JSON.parse(" + JSQuotedString(text.substr(3)) +
                                                  "); ''");
  const struct {
    const char* Field;
    std::string Expected;
  } fields[] = {
      {"project", JSQuotedString(project)},
      {"listed", "[" + rows + "]"},
      {"created", "{\"title\":" + JSQuotedString(title) + ",\"qty\":" + std::to_string(sum) +
                      ",\"isNew\":false,\"stored\":1}"},
      {"document", "{\"name\":" + JSQuotedString(project + ".zip") + ",\"ext\":\".zip\",\"entries\":[\"note.txt\"],"
                   "\"note\":" + JSQuotedString(note) + ",\"sameSize\":true}"},
      {"ticks", "3"},
      {"stored", JSQuotedString(title)},
      {"caption", "\"Tasks\""},
      {"form", "{\"length\":4,\"title\":" + JSQuotedString(title) + ",\"qty\":" + std::to_string(sum) + ",\"kinds\":" +
                   JSEval<std::string>(developer, "kinds.js",
                                       "JSON.stringify([AttributeKind.Field, AttributeKind.Field, AttributeKind.Space, "
                                       "AttributeKind.Button])") +
                   "}"},
  };
  for (const auto& f : fields)
    EXPECT_EQ(JSEval<std::string>(developer, "field.js", std::string("JSON.stringify(__result.") + f.Field + ")"),
              f.Expected)
        << f.Field;
  EXPECT_EQ(JSEval<std::string>(developer, "fields.js", "Object.keys(__result).join()"),
            "project,listed,created,document,ticks,stored,caption,form");

  // The task and its document are on the node, as another session reads them.
  const TRef<TDataRecords> tasks = Records(LogIn(), kTaskClass);
  int32_t made = 0;
  for (int32_t i = 0; i < tasks->Count(); ++i) {
    TDataRecord* task = tasks->Get<TDataRecord>(i);
    if (Trim(V2Str(task->GetValueByName("TITLE"))) != title) continue;
    ++made;
    EXPECT_EQ(V2Int(task->GetValueByName("QTY"), -1), sum);
    ASSERT_EQ(task->Files()->Count(), 1);
    EXPECT_EQ(task->Files()->GetFile(0)->GetName(), project + ".zip");
  }
  EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_whole_api"); }
