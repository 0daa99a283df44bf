// Command.Node.test.cpp - kestrova.command as a process against a real node (kestrova.server in a
// private root, on the embedded SQLite or, with --driver=postgres, on a throwaway PostgreSQL
// cluster): the main job as the top README's "Run" lines give it (read from the README, so that
// the two cannot drift), a user's own applications, the checks of the command line, the logins,
// a record's export and import in a confined run, and a node without the runner application.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Client.Application.h"
#include "ClientNode.h"
#include "ClientNodeFixture.h"
#include "Common.FileTransfer.h"
#include "Common.Rtl.DateTime.h"
#include "Common.UserStatistics.h"
#include "Common.Utils.Crypto.h"
#include "FakeDataClass.h"

#ifndef KS_SOURCE_DIR
#error "KS_SOURCE_DIR names the source tree"
#endif

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

const std::string kRunner = std::string(KS_BUILD_DIR) + "/kestrova.command";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

//! The first fenced "sh" block of the README's section of that heading.
std::string SectionShellBlock(const std::string& file, const std::string& heading) {
  const std::string readme = ReadAll(file);
  const size_t start = readme.find("\n" + heading + "\n");
  if (start == std::string::npos) throw std::runtime_error(file + " has no section " + heading);
  const size_t end = readme.find("\n## ", start + heading.size() + 1);
  const std::string section = readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::smatch match;
  if (!std::regex_search(section, match, std::regex("```sh\n([\\s\\S]*?)```")))
    throw std::runtime_error("the section " + heading + " has no sh block");
  return match[1].str();
}

//! The script with each line "NAME=..." of the names given replaced by NAME='value'.
std::string WithValues(std::string script, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    const std::regex line("(^|\n)" + name + "=[^\n]*");
    if (!std::regex_search(script, line)) throw std::runtime_error("the lines set no " + name);
    script = std::regex_replace(script, line, "$1" + name + "=" + Quote(value));
  }
  return script;
}

//! Runs a shell command line in the folder with standard input from the file (empty: /dev/null);
//! its exit code, with what it wrote to both streams in output.
int Shell(const std::string& folder, const std::string& command, const std::string& input, std::string& output) {
  const std::string log = folder + "/shell." + NewGuid() + ".log";
  const std::string line = "cd " + Quote(folder) + " && { " + command + " ; } < " +
                           Quote(input.empty() ? std::string("/dev/null") : input) + " > " + Quote(log) + " 2>&1";
  const int status = std::system(("bash -c " + Quote(line)).c_str());
  output = ReadAll(log);
  fs::remove(log);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

//! The value of a key of section [File] in a secrets file (empty when missing).
std::string DeploymentSecretOf(const std::string& file, const std::string& key) {
  std::istringstream lines(ReadAll(file));
  bool inFile = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] == '[') inFile = line.rfind("[File]", 0) == 0;
    if (inFile && line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

class CommandNode : public ClientNodeTest {
protected:
  void SetUp() override {
    ClientNodeTest::SetUp();
    fWork = fRoot.Path() + "/work";
    fs::create_directories(fWork);
    fPasswordFile = fWork + "/root.pw";
    std::ofstream(fPasswordFile) << Node().RootPassword() << "\n";
    ::chmod(fPasswordFile.c_str(), 0600);
  }

  //! Runs kestrova.command with the arguments; its exit code, its output in fOutput.
  int Runner(const std::vector<std::string>& args, const std::string& input = {}) {
    std::string command = Quote(kRunner);
    for (const std::string& a : args) command += " " + Quote(a);
    return Shell(fWork, command, input, fOutput);
  }
  //! The arguments of a run as root on the node, the password from its file.
  std::vector<std::string> AsRoot(const std::string& app, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"-root", Node().Root(), "-host", Address(), "-user", "root", "-password",
                                     "@" + fPasswordFile, "-certificate", Node().CertificateFile(), "-app", app};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::string RunnerLog() const { return ReadAll(Node().Root() + "/var/log/kestrova/kestrova.command.log"); }

  static std::vector<int64_t> LoggedSessions(TSession& root) {
    std::vector<int64_t> ids;
    const TRef<ILoggedUsers> users = root.GetLoggedUsers();
    for (int32_t i = 0; users && i < users->Count(); ++i) ids.push_back(users->Get(i)->GetSID());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  //! Waits (at most 10 s) until the node lists the sessions it listed before.
  static bool SessionsBackTo(TSession& root, const std::vector<int64_t>& before) {
    for (int i = 0; i < 200; ++i) {
      if (LoggedSessions(root) == before) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  //! No secret of root in the text.
  void ExpectNoSecret(const std::string& text, const std::string& where) {
    EXPECT_EQ(text.find(Node().RootPassword()), std::string::npos) << where << " shows root's password";
  }

  std::string fWork, fPasswordFile, fOutput;
};

TEST_F(CommandNode, TheReadmesRunLinesRunTheExampleAndLeaveNoSession) {
  TSession& root = LogIn();
  const std::vector<int64_t> before = LoggedSessions(root);
  std::string script = SectionShellBlock(std::string(KS_SOURCE_DIR) + "/README.md", "## Run");
  script = WithValues(script, {{"B", KS_BUILD_DIR},
                               {"ROOT", Node().Root()},
                               {"PORT", std::to_string(Node().Port())},
                               {"PASSWORD_FILE", Node().DataFolder() + "root.password"}});
  std::ofstream(fWork + "/run.sh") << "set -e\n" << script;
  const size_t logBefore = RunnerLog().size();
  std::string output;
  ASSERT_EQ(Shell(fWork, "bash run.sh", "", output), 0) << output;
  EXPECT_EQ(ReadAll(fWork + "/result.txt"), "\xEF\xBB\xBFhello world");
  EXPECT_FALSE(fs::exists(fWork + "/result.error"));
  EXPECT_NE(output.find("hello world"), std::string::npos) << output;
  // A run that succeeds reports no error: every module its start imports is on the node.
  EXPECT_EQ(output.find("ERROR"), std::string::npos) << output;
  EXPECT_EQ(RunnerLog().substr(logBefore).find("ERROR"), std::string::npos) << RunnerLog().substr(logBefore);
  EXPECT_TRUE(SessionsBackTo(root, before)) << "the node holds no session of the runner";
  ExpectNoSecret(output, "the output");
  ExpectNoSecret(RunnerLog(), "the runner's log");
  ExpectNoSecret(Node().LogText(), "the node's log");
}

TEST_F(CommandNode, AUsersApplicationsGiveTheirResultOrTheirErrorAndNoStaleFile) {
  TSession& root = LogIn();
  const std::string prefix = Unique("Own");
  const std::string objectApp = prefix + ".Obj", throwing = prefix + ".Fails", page = prefix + ".Page",
                    awaiting = prefix + ".Waits";
  StoreApplication(root, objectApp, "export class Obj extends App {\n  async run() { return {a: 1, b: [true, 'x']}; }\n}\n");
  StoreApplication(root, throwing,
           "export class Fails extends App {\n  async run() {\n    throw new Error('it broke\\nhere');\n  }\n}\n");
  StoreApplication(root, page,
           "class P extends PageView {}\nexport class Page extends App {\n  async run() { return typeof P; }\n}\n");
  // Fifty awaited asynchronous steps, each a timer's turn of the loop.
  StoreApplication(root, awaiting,
           "export class Waits extends App {\n  async run() {\n    let n = 0;\n"
           "    for (let i = 0; i < 50; ++i) n += await new Promise((r) => setTimeout(() => r(1), 0));\n"
           "    return n;\n  }\n}\n");
  const std::string out = fWork + "/r.txt", error = fWork + "/r.error";
  struct TCase {
    std::string App;
    int Exit;
    std::string Result;
  };
  const std::vector<TCase> cases = {
      {objectApp, 0, "{\"a\":1,\"b\":[true,\"x\"]}"},
      {page, 0, "function"},
      {throwing, 3, ""},
      {awaiting, 0, "50"},
      {objectApp, 0, "{\"a\":1,\"b\":[true,\"x\"]}"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.App);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(Runner(AsRoot(c.App, {"-out", out})), c.Exit) << fOutput;
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.Exit == 0) {
      EXPECT_EQ(ReadAll(out), "\xEF\xBB\xBF" + c.Result);
      EXPECT_FALSE(fs::exists(error)) << "the error file of an earlier run is gone";
    } else {
      EXPECT_FALSE(fs::exists(out)) << "the result file of an earlier run is gone";
      const std::string text = ReadAll(error);
      EXPECT_EQ(text.rfind("\xEF\xBB\xBF" "Error: it broke here\n\t>", 0), 0u) << text;
      EXPECT_NE(text.find("index.mjs("), std::string::npos) << text;
      EXPECT_EQ(text.find("file:"), std::string::npos) << text;
      EXPECT_TRUE(std::regex_search(text, std::regex("\n\t>[^\n]*index\\.mjs\\(\\d+:\\d+\\)"))) << text;
      EXPECT_EQ(text.find(fRoot.Path()), std::string::npos) << "no absolute path of the cache: " << text;
    }
    if (c.App == awaiting) {
      EXPECT_LT(took, std::chrono::seconds(20)) << "the loop wakes on work, it does not sleep a second a step";
    }
    ExpectNoSecret(fOutput, "the output");
  }
}

// The user-interface classes in the runner's headless context, where "dummyuibase.js" shadows the
// view classes' names with empty ones (the native ones stay on the global object): no member
// throws for want of a host, every modal show settles, and the run ends.
TEST_F(CommandNode, TheUserInterfaceClassesAnswerHeadlessAndTheRunEnds) {
  TSession& root = LogIn();
  const std::string app = Unique("Headless") + ".HeadlessUI";
  StoreApplication(root, app, R"JS(export class HeadlessUI extends App {
  async run() {
    const out = [];
    const step = async (name, f) => {
      try { const v = await f(); out.push(name + '=' + (typeof v === 'object' ? typeof v : String(v))); }
      catch (e) { out.push(name + ' threw ' + e.message); }
    };
    const V = globalThis.View, T = globalThis.TopmostView;
    await step('hwnd', () => UI.hwnd);
    await step('confirm', () => UI.confirm('q'));
    await step('prompt', () => UI.prompt('t', 'd'));
    await step('browse', () => UI.browse({ multiSelect: 1, filter: ['*.txt'] }));
    await step('toast', () => UI.toastNotify('t', 'x', undefined, 'img.png'));
    await step('messages', () => { UI.messages.addInfo('i'); UI.messages.addWarning(5); return UI.messages.visible; });
    await step('panes', () => { UI.toolbar.hide(); UI.menu.show(); UI.status.text('s'); UI.view.lock(); UI.view.unlock(); return UI.toolbar.visible; });
    await step('storages', () => UI.localStorage !== UI.localStorage && UI.sessionStorage !== undefined);
    await step('find', () => UI.navigation.findAll('nothing').length);
    await step('dummy', () => typeof new View().bounds);
    const v = new V('', 'Impl');
    await step('bounds', () => { v.bounds = { left: 1, top: 2, width: 3, height: 4 }; return JSON.stringify(v.bounds); });
    await step('margins', () => { v.margins = '2ch'; v.margins = { top: 1 }; return v.margins.top; });
    await step('font', () => { v.font = new Font('n', 9); return v.font.name; });
    await step('calls', () => [v.show('OK'), v.hide(), v.call('m', 1), v.screenshot(), v.disposed, v.hwnd].join());
    await step('callAsync', () => v.callAsync('m', 1));
    await step('measure', () => JSON.stringify([v.measureText('abc'), v.clientToParent(1, 2)]));
    await step('design', () => [v.__designProperties().length, new Margins(1).__designProperties().length,
                                new Font().__designProperties()[0].values.length,
                                new FontStyle(true).__designProperties().length].join());
    await step('modal', () => v.showModal('OK'));
    await step('child modal', () => new V('', 'C', v).showModal());
    await step('topmost modal', () => new T('Impl', this).showModal('OK'));
    await step('dispose', () => v.dispose(5));
    await step('command', () => new Command({ label: 'c', command() {} }).label);
    return out.join('|');
  }
}
)JS");
  const std::string out = fWork + "/headless.txt";
  ASSERT_EQ(Runner(AsRoot(app, {"-out", out})), 0) << fOutput;
  const std::string result = ReadAll(out);
  EXPECT_EQ(result.find(" threw "), std::string::npos) << result;
  EXPECT_EQ(result,
            "\xEF\xBB\xBF"
            "hwnd=4294967295|confirm=false|prompt=undefined|browse=undefined|toast=undefined|messages=true|"
            "panes=false|storages=true|find=0|dummy=undefined|"
            "bounds={\"left\":0,\"top\":0,\"width\":0,\"height\":0}|margins=1|font=n|calls=true,,,,true,4294967295|"
            "callAsync=undefined|measure=[{\"width\":-1,\"height\":-1},{\"x\":1,\"y\":2}]|design=0,4,1,4|"
            "modal=undefined|child modal=undefined|topmost modal=undefined|dispose=undefined|command=c");
}

TEST_F(CommandNode, FailedChecksOpenNoConnectionAndWriteNoFile) {
  TSession& root = LogIn();
  std::ofstream(fWork + "/bad.json") << "{not json";
  const std::string out = fWork + "/c.txt";
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    std::string Log;
  };
  const std::vector<TCase> cases = {
      {"a relative -in", {"-in", "relative/args.json"}, "'in: relative/args.json' parameter must be an absolute file path."},
      {"a missing -in", {"-in", fWork + "/none.json"}, "'in: " + fWork + "/none.json' file does not exist."},
      {"an -in that is no JSON", {"-in", fWork + "/bad.json"}, "'in: " + fWork + "/bad.json' file must contain a valid JSON."},
      {"a relative -out", {"-out", "rel/r.txt"}, "'out: rel/r.txt' parameter must be an absolute file path."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int64_t logins = root.GetLoggedUsers()->Count();
    std::vector<std::string> args = AsRoot("Examples.Hello", c.Args);
    if (c.Args[0] != "-out") args.insert(args.end(), {"-out", out});
    EXPECT_EQ(Runner(args), 1) << fOutput;
    EXPECT_NE(fOutput.find(c.Log), std::string::npos) << fOutput;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(fWork + "/c.error"));
    EXPECT_EQ(root.GetLoggedUsers()->Count(), logins) << "no login";
  }
  // One parameter prints the help and waits for a line; end of input ends the wait.
  for (const char* alone : {"-debug", "anything"}) {
    SCOPED_TRACE(alone);
    EXPECT_EQ(Runner({alone}), 0);
    std::istringstream lines(fOutput);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    ASSERT_EQ(got.size(), 8u) << fOutput;
    EXPECT_EQ(got[0], "parameters:");
    EXPECT_EQ(got[7], "(Press any key to continue)");
  }
  // No parameter at all tries an empty host and fails the login; the machine's own secrets file
  // (no root given) is read first, and without its [File] key the runner stops before the login.
  const bool machineKey = DeploymentSecretOf("/etc/kestrova/secrets.ini", "Key").size() == 32 &&
                          DeploymentSecretOf("/etc/kestrova/secrets.ini", "IV").size() == 16;
  EXPECT_EQ(Runner({}), machineKey ? 2 : 1) << fOutput;
  if (!machineKey) {
    EXPECT_NE(fOutput.find("section [File] in /etc/kestrova/secrets.ini"), std::string::npos) << fOutput;
  } else {
    EXPECT_NE(fOutput.find("Failed login to :8090 with /****"), std::string::npos) << fOutput;
  }
}

TEST_F(CommandNode, LoginsRefusedOrFailedSayWhyAndNeverShowThePassword) {
  const std::string out = fWork + "/l.txt", error = fWork + "/l.error";
  std::ofstream(fWork + "/wrong.pw") << "Not-the-password-1\n";
  // Refused by the node.
  EXPECT_EQ(Runner({"-root", Node().Root(), "-host", Address(), "-user", "nobody", "-password", "-", "-certificate",
                    Node().CertificateFile(), "-app", "Examples.Hello", "-out", out},
                   fWork + "/wrong.pw"),
            2)
      << fOutput;
  EXPECT_EQ(ReadAll(error), "\xEF\xBB\xBF" "Failed login to 127.0.0.1:" + std::to_string(Node().Port()) +
                                " with nobody/****");
  EXPECT_FALSE(fs::exists(out));
  // No node listening: the connection's own error.
  const std::string closed = "127.0.0.1:" + std::to_string(THostNode::FreePort());
  EXPECT_EQ(Runner({"-root", Node().Root(), "-host", closed, "-user", "root", "-password", "@" + fPasswordFile,
                    "-app", "Examples.Hello", "-out", out}),
            2)
      << fOutput;
  const std::string failed = ReadAll(error);
  EXPECT_EQ(failed.find("Failed login"), std::string::npos) << failed;
  EXPECT_NE(failed.find(closed), std::string::npos) << failed;
  ExpectNoSecret(failed, "the error file");
  // A stale token: the user is named so.
  EXPECT_EQ(Runner({"-root", Node().Root(), "-host", Address(), "-logintoken", "AAAA", "-certificate",
                    Node().CertificateFile(), "-app", "Examples.Hello", "-out", out}),
            2)
      << fOutput;
  EXPECT_NE(ReadAll(error).find(" has a stale token/****"), std::string::npos) << ReadAll(error);
  // Another certificate than -certificate's is refused before any password travels.
  const std::string other = fWork + "/other.crt";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=other -days 1 -keyout " + fWork +
                         "/other.key -out " + other + " >/dev/null 2>&1")
                            .c_str()),
            0);
  TSession& root = LogIn();
  const int64_t logins = root.GetLoggedUsers()->Count();
  EXPECT_EQ(Runner({"-root", Node().Root(), "-host", Address(), "-user", "root", "-password", "@" + fPasswordFile,
                    "-certificate", other, "-app", "Examples.Hello", "-out", out}),
            2)
      << fOutput;
  EXPECT_EQ(root.GetLoggedUsers()->Count(), logins);
  // A password on the command line works, with a warning that does not show it.
  EXPECT_EQ(Runner({"-root", Node().Root(), "-host", Address(), "-user", "root", "-password", Node().RootPassword(),
                    "-certificate", Node().CertificateFile(), "-app", "Examples.Hello", "-out", out}),
            0)
      << fOutput;
  EXPECT_NE(fOutput.find("other local users can read it"), std::string::npos) << fOutput;
  ExpectNoSecret(fOutput, "the output");
  ExpectNoSecret(RunnerLog(), "the runner's log");
  // A password file others may read is refused, before any login.
  const std::string open = fWork + "/open.pw";
  std::ofstream(open) << Node().RootPassword() << "\n";
  ::chmod(open.c_str(), 0644);
  EXPECT_EQ(Runner({"-root", Node().Root(), "-host", Address(), "-user", "root", "-password", "@" + open,
                    "-certificate", Node().CertificateFile(), "-app", "Examples.Hello", "-out", out}),
            1)
      << fOutput;
  EXPECT_NE(fOutput.find("may be read or written by other users"), std::string::npos) << fOutput;
}

// With the level Info in the log's settings a run ends with one record of its phases' times, in
// the order they ran, none longer than the whole; a login that fails has only the two around it.
TEST_F(CommandNode, TheLogKeepsTheTimesOfARunsPhasesAtTheLevelInfo) {
  const std::string settings = Node().Root() + "/var/log/kestrova/kestrova.command.log.cfg";
  std::ofstream(settings) << "[Log]\nLogLevel=[Error, Info]\nBuffered=0\n";
  const std::string out = fWork + "/p.txt";
  const std::string closed = "127.0.0.1:" + std::to_string(THostNode::FreePort());
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    int Exit;
    std::vector<std::string> Phases;
  } cases[] = {
      {"a run",
       AsRoot("Examples.Hello", {"-out", out}),
       0,
       {"start", "login", "engine", "context", "instance", "run", "result file", "close", "logout", "end", "in all"}},
      {"no node listening",
       {"-root", Node().Root(), "-host", closed, "-user", "root", "-password", "@" + fPasswordFile, "-out", out},
       2,
       {"start", "end", "in all"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const size_t logged = RunnerLog().size();
    EXPECT_EQ(Runner(c.Args), c.Exit) << fOutput;
    const std::string log = RunnerLog().substr(logged);
    const size_t at = log.find("Run phases:");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("Run phases:", at + 1), std::string::npos) << "one record a run";
    std::istringstream items(log.substr(at + 11, log.find('\n', at) - at - 11));
    std::vector<std::string> names;
    double sum = 0, all = -1;
    for (std::string item; std::getline(items, item, ',');) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(item, match, std::regex(" ([a-z ]+) ([0-9]+\\.[0-9]) ms"))) << item;
      names.push_back(match[1].str());
      const double ms = std::stod(match[2].str());
      if (names.back() == "in all")
        all = ms;
      else
        sum += ms;
    }
    EXPECT_EQ(names, c.Phases);
    EXPECT_LE(sum, all + 0.1 * static_cast<double>(names.size())) << "the phases lie within the whole";
  }
  fs::remove(settings);
  // At the default level the record is not written.
  const size_t logged = RunnerLog().size();
  EXPECT_EQ(Runner(AsRoot("Examples.Hello", {"-out", out})), 0) << fOutput;
  EXPECT_EQ(RunnerLog().substr(logged).find("Run phases:"), std::string::npos);
}

// A record's export and import take local folders: in a confined run the export target needs a
// writable grant and the import source a readable one (a writable grant reads too); unconfined,
// every folder serves. A refused export writes nothing, a refused import changes nothing.
TEST_F(CommandNode, ARecordsExportAndImportKeepToTheFoldersAConfinedRunIsGranted) {
  TSession& root = LogIn();
  const std::string className = Unique("KS_RUN_EXPORTED");
  TClassDefinition definition;
  TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
  const TRef<TDataClass> exported = AddClass(root, className, 0, definition);
  const std::string granted = fWork + "/granted", readable = fWork + "/readable", outside = fWork + "/outside";
  for (const std::string& folder : {granted, readable, outside}) fs::create_directories(folder);
  // Exports the titled record to each target, then imports each source into a new record: one
  // line a step, "ok" and the imported title, or the refusal.
  const auto app = [&](const std::string& name, const std::vector<std::string>& targets,
                       const std::vector<std::string>& sources) {
    std::string list;
    const auto array = [](const std::vector<std::string>& paths) {
      std::string text = "[";
      for (const std::string& p : paths) text += (text.size() > 1 ? ", '" : "'") + p + "'";
      return text + "]";
    };
    StoreApplication(root, name,
                     "export class " + name.substr(name.rfind('.') + 1) + " extends App {\n  async run() {\n"
                     "    const c = new __class('" + className + "', '" + exported->GetJSName() + "', '');\n"
                     "    const t = [], r = new __record(c);\n    r.getField('TITLE').value = 'exported';\n"
                     "    for (const p of " + array(targets) + ")\n"
                     "      try { r.export(p); t.push('ok'); } catch (e) { t.push(e.message); }\n"
                     "    for (const p of " + array(sources) + ") {\n      const i = new __record(c);\n"
                     "      try { i.import(p); t.push('ok ' + i.getField('TITLE').value); } catch (e) { t.push(e.message); }\n"
                     "    }\n    return t.join('\\n');\n  }\n}\n");
  };
  const std::string prefix = Unique("Confined");
  const std::string out = fWork + "/x.txt";
  const auto lines = [&] {
    std::vector<std::string> result;
    std::istringstream text(ReadAll(out).substr(3));  // after the byte-order mark
    for (std::string line; std::getline(text, line);) result.push_back(line);
    return result;
  };

  // Unconfined: every folder, the granted ones and the one outside alike.
  app(prefix + ".Open", {granted + "/a", readable + "/a", outside + "/a"},
      {granted + "/a", readable + "/a", outside + "/a"});
  ASSERT_EQ(Runner(AsRoot(prefix + ".Open", {"-out", out})), 0) << fOutput;
  EXPECT_EQ(lines(), (std::vector<std::string>{"ok", "ok", "ok", "ok exported", "ok exported", "ok exported"}));

  // Confined: writes below the writable grant only; reads below either grant.
  const auto refused = [](const char* access, const std::string& path) {
    return "No " + std::string(access) + " access to \"" + path + "\" is granted to this run";
  };
  app(prefix + ".Shut", {granted + "/b", readable + "/b", outside + "/b"},
      {granted + "/a", readable + "/a", outside + "/a"});
  ASSERT_EQ(Runner(AsRoot(prefix + ".Shut", {"-out", out, "-allow-fs-write", granted + "/*", "-allow-fs-read",
                                             readable + "/*"})),
            0)
      << fOutput;
  const std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 6u) << ReadAll(out);
  EXPECT_EQ(got[0], "ok");
  EXPECT_EQ(got[1].rfind(refused("write", readable + "/b"), 0), 0u) << got[1];
  EXPECT_EQ(got[2].rfind(refused("write", outside + "/b"), 0), 0u) << got[2];
  EXPECT_EQ(got[3], "ok exported");
  EXPECT_EQ(got[4], "ok exported");
  EXPECT_EQ(got[5].rfind(refused("read", outside + "/a"), 0), 0u) << got[5];
  EXPECT_TRUE(fs::exists(granted + "/b"));
  EXPECT_FALSE(fs::exists(readable + "/b"));
  EXPECT_FALSE(fs::exists(outside + "/b"));
}

// A document's file list reads local files: in a confined run add and replace take their source
// only where the run may read (a readable or a writable grant), and a refused one adds nothing;
// unconfined, every folder serves.
TEST_F(CommandNode, ADocumentsFilesReadTheirSourcesOnlyWhereAConfinedRunMayRead) {
  TSession& root = LogIn();
  const std::string className = Unique("KS_RUN_FILED");
  TClassDefinition definition;
  TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
  const TRef<TDataClass> filed = AddClass(root, className, TDataClass::kFiles, definition);
  const std::string granted = fWork + "/files-granted", readable = fWork + "/files-readable",
                    outside = fWork + "/files-outside";
  const std::vector<std::string> sources = {granted + "/a.txt", readable + "/a.txt", outside + "/a.txt"};
  for (const std::string& source : sources) {
    fs::create_directories(fs::path(source).parent_path());
    std::ofstream(source, std::ios::binary) << "content";
  }
  std::string list = "[";
  for (const std::string& p : sources) list += (list.size() > 1 ? ", '" : "'") + p + "'";
  list += "]";
  // Adds each source to a new document, then replaces one file's content with each: one line a
  // step, "ok" with the list's length, or the refusal.
  const auto app = [&](const std::string& name) {
    StoreApplication(root, name,
                     "export class " + name.substr(name.rfind('.') + 1) + " extends App {\n  async run() {\n"
                     "    const c = new __class('" + className + "', '" + filed->GetJSName() + "', '');\n"
                     "    const t = [], r = new __record(c), files = r.files;\n"
                     "    for (const p of " + list + ")\n"
                     "      try { files.add(p); t.push('ok ' + files.length); } catch (e) { t.push(e.message); }\n"
                     "    const target = files.add('target.txt');\n"
                     "    for (const p of " + list + ")\n"
                     "      try { target.replace(p); t.push('ok ' + files.length); } catch (e) { t.push(e.message); }\n"
                     "    return t.join('\\n');\n  }\n}\n");
  };
  const std::string prefix = Unique("FilesConfined");
  const std::string out = fWork + "/files.txt";
  const auto lines = [&] {
    std::vector<std::string> result;
    std::istringstream text(ReadAll(out).substr(3));  // after the byte-order mark
    for (std::string line; std::getline(text, line);) result.push_back(line);
    return result;
  };

  app(prefix + ".Open");
  ASSERT_EQ(Runner(AsRoot(prefix + ".Open", {"-out", out})), 0) << fOutput;
  EXPECT_EQ(lines(), (std::vector<std::string>{"ok 1", "ok 2", "ok 3", "ok 4", "ok 4", "ok 4"}));

  app(prefix + ".Shut");
  ASSERT_EQ(Runner(AsRoot(prefix + ".Shut", {"-out", out, "-allow-fs-write", granted + "/*", "-allow-fs-read",
                                             readable + "/*"})),
            0)
      << fOutput;
  const std::string refused = "No read access to \"" + outside + "/a.txt\" is granted to this run";
  const std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 6u) << ReadAll(out);
  EXPECT_EQ(got[0], "ok 1");
  EXPECT_EQ(got[1], "ok 2");
  EXPECT_EQ(got[2].rfind(refused, 0), 0u) << got[2];
  EXPECT_EQ(got[3], "ok 3");
  EXPECT_EQ(got[4], "ok 3");
  EXPECT_EQ(got[5].rfind(refused, 0), 0u) << got[5];
}

// Last of the program: it deletes the runner's record, then the container's, each of which the
// node's next start stores again.
TEST_F(CommandNode, ZZWithoutTheRunnerApplicationTheRunFailsSayingSo) {
  TSession& root = LogIn();
  root.DocumentDelete(nullptr, root.GetApplicationDataClass(), "00000000000000000000000000100000", false, nullptr);
  const std::string out = fWork + "/m.txt";
  EXPECT_EQ(Runner(AsRoot("Examples.Hello", {"-out", out})), 3) << fOutput;
  const std::string text = "The runner application 00000000000000000000000000100000 is not installed on this node.";
  EXPECT_EQ(ReadAll(fWork + "/m.error"), "\xEF\xBB\xBF" + text);
  EXPECT_NE(fOutput.find(text), std::string::npos) << fOutput;
  EXPECT_NE(RunnerLog().find(text), std::string::npos);
  EXPECT_FALSE(fs::exists(out));
  // The node's next start stores it again, and the runner runs.
  Node().Stop();
  Node().Start();
  EXPECT_EQ(Runner(AsRoot("Examples.Hello", {"-out", out})), 0) << fOutput;
  EXPECT_EQ(ReadAll(out), "\xEF\xBB\xBFhello world");
  // Without the container every run reports the module its start imports as missing.
  TSession& again = LogIn();
  again.DocumentDelete(nullptr, again.GetApplicationDataClass(), "00000000000000000000000000100002", false, nullptr);
  EXPECT_EQ(Runner(AsRoot("Examples.Hello", {"-out", out})), 0) << fOutput;
  EXPECT_NE(fOutput.find("ERROR: Cannot import System.Internals.Container."), std::string::npos) << fOutput;
  Node().Stop();
  Node().Start();
  EXPECT_EQ(Runner(AsRoot("Examples.Hello", {"-out", out})), 0) << fOutput;
  EXPECT_EQ(fOutput.find("ERROR"), std::string::npos) << "the container is there again: " << fOutput;
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_command_node"); }
