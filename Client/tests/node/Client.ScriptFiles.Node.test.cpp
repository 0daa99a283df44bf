// Client.ScriptFiles.Node.test.cpp - the script classes of the operating system and the local file
// system ("OS", "__path", "__file", "Zip") through a session's context of the command kind against a
// real node (kestrova.server in a private root on a loopback port, on the embedded SQLite or, with
// --driver=postgres, a throwaway PostgreSQL cluster), every file in a temporary folder of the test:
// - one script per class over its registered members, with what the platform tools (unzip,
//   Python's zipfile and /proc) see of the files, archives and children they leave;
// - the asynchronous members take a relative path from the folder of the script that called them,
//   even when another script runs before their task does; this part also runs as a concurrency
//   suite (concurrency/), which the ThreadSanitizer build runs;
// - in developer mode a script typed against these classes' declarations passes the pinned checker.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Client.Session.Context.h"
#include "ClientNode.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

const fs::path kStartDir = fs::current_path();

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void Put(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

//! The files below a folder, relative to it, with their contents.
std::set<std::string> Tree(const std::string& folder) {
  std::set<std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      files.insert(fs::relative(entry.path(), folder).string() + "=" + ReadAll(entry.path().string()));
  return files;
}

//! The command's exit status, its output in out.
int Shell(const std::string& command, std::string* out = nullptr) {
  const std::string file = fs::temp_directory_path().string() + "/ks-scriptfiles-" + std::to_string(::getpid()) + ".out";
  const int status = std::system((command + " > '" + file + "' 2>&1").c_str());
  if (out) *out = ReadAll(file);
  fs::remove(file);
  return status;
}

//! The children of this process that have ended and were not collected, by their command name.
std::vector<std::string> Zombies() {
  std::vector<std::string> names;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = ReadAll(entry.path().string() + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, parent;
    rest >> state >> parent;
    if (state == "Z" && parent == self) names.push_back(stat.substr(open + 1, close - open - 1));
  }
  return names;
}

class ScriptFilesNode : public ClientNodeTest {
protected:
  void SetUp() override {
    ClientNodeTest::SetUp();
    fs::current_path(kStartDir);
    fDir = fs::canonical(fRoot.Path()).string() + "/files";
    fs::create_directories(fDir);
    fScript = std::make_unique<TSession>([] { return TRef<ISession>(Connection().get()); }, fSessionErrors);
    ASSERT_TRUE(fScript->Login(Address(), "root", Node().RootPassword(),
                               std::string(EnvApplicationType::ApplicationCommand), false));
    fScript->SetPreludeStepTimeout(30000);
    fScript->JSEngineCreate();
    fScript->JSExportClasses();
    fScript->JSContextCreate(false);
    ASSERT_TRUE(fScript->JSContextCreated());
  }
  void TearDown() override {
    fScript.reset();
    ClientNodeTest::TearDown();
    fs::current_path(kStartDir);
  }

  //! The statements' result as text, or "threw: " and the message, run as the script at path
  //! (the test folder's "test.js" by default).
  std::string Run(const std::string& statements, const std::string& script = "") {
    return JSEval<std::string>(*fScript, script.empty() ? fDir + "/test.js" : script,
                               "(() => { try { return String((() => { " + statements +
                                   " })()); } catch (e) { return 'threw: ' + e.message; } })()");
  }

  //! Pumps the context until the global is no longer undefined; its text.
  std::string Settled(const std::string& global) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until && Run("return globalThis." + global) == "undefined") {
      CheckSynchronize(0);
      fScript->JSContextProcessMessages(false);
    }
    return Run("return globalThis." + global);
  }

  //! Starts the promise the expression gives (as the script at path) and waits for it: "ok:" and
  //! its value as text, or "rejected:" and the message.
  std::string Await(const std::string& expression, const std::string& script = "") {
    Run("globalThis.done = undefined; (" + expression + ").then((v) => { globalThis.done = 'ok:' + String(v); }, "
        "(e) => { globalThis.done = 'rejected:' + e.message; }); return ''", script);
    return Settled("done");
  }

  std::string Path(const std::string& name) const { return fDir + "/" + name; }
  static std::string Q(const std::string& text) { return "'" + text + "'"; }

  std::unique_ptr<TSession> fScript;
  std::string fDir;
};

#ifndef KS_SCRIPTFILES_ASYNC_ONLY

TEST_F(ScriptFilesNode, OSStartsProgramsWithoutWaitingOrZombiesAndRefusesWhatThePlatformLacks) {
  const std::string missing = std::to_string(ENOENT);
  const struct {
    const char* Code;
    std::string Expected;
  } cases[] = {
      {"new OS(); return 'made'", "threw: Cannot create \"os\" object on its own. os has only static members."},
      {"return OS.exec('/nonexistent')", missing},
      {"return OS.exec('/bin/true')", "0"},
      {"return OS.createShortcut('/tmp', 'n', '/bin/true', '')",
       "threw: os.createShortcut() is not supported on this platform."},
      {"return OS.print('/etc/hostname')", "threw: Cannot call op.print(path) cannot be called on this platform"},
      {"return typeof OS.halt()", "undefined"},
      // The node's session has no UI host: no printers, and a default set goes nowhere.
      {"return JSON.stringify([OS.selectPrinter(), OS.defaultPrinter, OS.printers])", "[\"\",\"\",[]]"},
      {"OS.defaultPrinter = 'lp0'; return JSON.stringify(OS.defaultPrinter)", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.Code), c.Expected) << c.Code;
  EXPECT_EQ(Await("OS.execAsync('/nonexistent')"), "ok:" + missing);
  EXPECT_EQ(Await("OS.execAsync('/bin/true')"), "ok:0");
  // A program beside the calling script, given by its relative path.
  const std::string tool = Path("bin/tool.sh");
  Put(tool, "#!/bin/sh\necho ran > \"$1\"\n");
  fs::permissions(tool, fs::perms::owner_all);
  EXPECT_EQ(Run("return OS.exec('tool.sh', " + Q(Path("bin/ran.txt")) + ")", Path("bin/s.js")), "0");
  EXPECT_EQ(Run("return OS.exec('bin/tool.sh', '/dev/null')", Path("elsewhere.js")), "0");
  EXPECT_EQ(Run("return OS.exec('tool.sh')", Path("elsewhere.js")), missing);
  // A second later every started child is collected.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(Zombies(), std::vector<std::string>{});
  EXPECT_EQ(ReadAll(Path("bin/ran.txt")), "ran\n");
}

TEST_F(ScriptFilesNode, PathJoinsNamesResolvesAgainstTheScriptAndListsFilesOnly) {
  const std::string script = Path("sub/s.js");
  fs::create_directories(Path("sub"));
  const std::string listed = Path("listed");
  for (const char* name : {"b.txt", "a.txt", "c.md"}) Put(listed + "/" + name, name);
  fs::create_directories(listed + "/folder.txt");
  const std::string tmp = Run("return __path.tmpdir");
  const struct {
    std::string Code;
    std::string Expected;
  } cases[] = {
      {"return JSON.stringify(__path.join())", "\"\""},
      {"return __path.join('a', '/b')", "/b"},
      {"return __path.fileName('a/b.tar.gz', true)", "b.tar"},
      {"return __path.resolve('x')", Path("sub/x")},
      {"return __path.resolve('./y/../x')", Path("sub/x")},
      {"return __path.resolve('../z')", Path("z")},
      {"return JSON.stringify(__path.readdir(" + Q(listed) + ", '*.txt'))",
       "[\"" + listed + "/a.txt\",\"" + listed + "/b.txt\"]"},
      {"return [__path.delimiter, __path.separator].join(' ')", ": /"},
      {"return __path.tempDirectory", tmp},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.Code, script), c.Expected) << c.Code;
  // Temporary names: a new GUID in the temporary folder, then the extension.
  const struct {
    const char* Call;
    const char* Ending;
  } names[] = {{"__path.tmpfile('.x')", ".x"}, {"__path.getTmpFile()", ".~tmp"}, {"__path.getTempFile('y')", ".y"}};
  std::set<std::string> seen;
  for (const auto& n : names) {
    SCOPED_TRACE(n.Call);
    const std::string path = Run(std::string("return ") + n.Call);
    ASSERT_EQ(path.rfind(tmp, 0), 0u) << path;
    EXPECT_EQ(Run("return String(/^[0-9a-f]{32}$/.test(" + Q(path.substr(tmp.size())) + ".slice(0, 32)))"), "true")
        << path;
    EXPECT_EQ(path.substr(tmp.size() + 32), n.Ending);
    seen.insert(path);
  }
  EXPECT_EQ(seen.size(), std::size(names));
}

TEST_F(ScriptFilesNode, FileWritesReadsRenamesAndCopiesAndItsTwinsResolveTheSame) {
  const std::string ten = Path("ten.bin");
  Put(ten, "0123456789");
  const std::string utf8 = "gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xF0\x9F\x98\x80";
  Put(Path("utf8.txt"), utf8);
  // Data given to the constructor is written at the start and keeps the rest of an open file.
  EXPECT_EQ(Run("new __file('ab', " + Q(ten) + ", { flags: 'r+' }).close(); return 'written'"), "written");
  EXPECT_EQ(ReadAll(ten), "ab23456789");
  EXPECT_EQ(Run("new __file('new', 'made.txt').close(); return 'made'"), "made");
  EXPECT_EQ(ReadAll(Path("made.txt")), "new");
  EXPECT_EQ(Run("new __file(null, " + Q(ten) + ", { flags: 'wx' }); return 'opened'"),
            "threw: File " + ten + " already exists and cannot be opened with flags wx");
  EXPECT_EQ(ReadAll(ten), "ab23456789");

  // Reads at the default position go on from where the file stands.
  const std::string bytes = "const bytes = (b) => b === undefined ? 'undefined' : Array.from(b).join(' '); ";
  EXPECT_EQ(Run(bytes + "const f = new __file(null, " + Q(ten) + "); const r = [bytes(f.read(0, 3)), bytes(f.read())];"
                " f.close(); return r.join(' | ')"),
            "97 98 50 | 51 52 53 54 55 56 57");
  EXPECT_EQ(Run(bytes + "const f = new __file(null, " + Q(ten) + ", { position: 6 }); const r = f.readText(); "
                "f.close(); return r"),
            "6789");

  // Whole files.
  Put(Path("keep.txt"), "kept");
  Put(Path("dir/old.txt"), "renamed");
  const struct {
    std::string Code;
    std::string Expected;
  } cases[] = {
      {"return __file.readText('utf8.txt')", utf8},
      {"return __file.read('utf8.txt').length", std::to_string(utf8.size())},
      {"__file.rename(" + Q(Path("dir/old.txt")) + ", 'n.txt'); return __file.readText(" + Q(Path("dir/n.txt")) + ")",
       "renamed"},
      {"return String(__file.exists(" + Q(Path("dir/old.txt")) + "))", "false"},
      {"__file.copy('made.txt', 'keep.txt'); return 'copied'", "threw: "},
      {"return __file.readText('keep.txt')", "kept"},
      {"__file.write('keep.txt', null); return __file.size('keep.txt')", "0"},
      {"__file.write('made.txt', 'again'); return __file.readText('made.txt')", "again"},
  };
  for (const auto& c : cases) {
    const std::string got = Run(c.Code);
    if (c.Expected == "threw: ") EXPECT_EQ(got.rfind(c.Expected, 0), 0u) << c.Code << ": " << got;
    else EXPECT_EQ(got, c.Expected) << c.Code;
  }
  EXPECT_TRUE(fs::is_regular_file(Path("keep.txt")));
  EXPECT_EQ(fs::file_size(Path("keep.txt")), 0u);

  // The twins resolve with what their synchronous members give.
  const struct {
    const char* Sync;
    const char* Async;
  } twins[] = {
      {"__file.readText('utf8.txt')", "__file.readTextAsync('utf8.txt')"},
      {"__file.read('ten.bin', { position: 4 }).join()", "__file.readAsync('ten.bin', { position: 4 }).then((b) => b.join())"},
      {"new __file(null, 'ten.bin').readText(2, 3)", "new __file(null, 'ten.bin').readTextAsync(2, 3)"},
      {"new __file(null, 'ten.bin').read(7).join()", "new __file(null, 'ten.bin').readAsync(7).then((b) => b.join())"},
  };
  for (const auto& t : twins) {
    SCOPED_TRACE(t.Async);
    const std::string sync = Run(std::string("return ") + t.Sync);
    EXPECT_EQ(sync.rfind("threw", 0), std::string::npos) << sync;
    EXPECT_EQ(Await(t.Async), "ok:" + sync);
  }
  EXPECT_EQ(Await("__file.writeAsync('w.txt', 'async')"), "ok:undefined");
  EXPECT_EQ(ReadAll(Path("w.txt")), "async");
  EXPECT_EQ(Await("__file.copyAsync('w.txt', 'made.txt')").rfind("rejected:", 0), 0u);
  EXPECT_EQ(ReadAll(Path("made.txt")), "again");
  EXPECT_EQ(Await("__file.copyAsync('w.txt', 'c.txt')"), "ok:undefined");
  EXPECT_EQ(Await("__file.moveAsync('c.txt', 'm.txt')"), "ok:undefined");
  EXPECT_EQ(ReadAll(Path("m.txt")), "async");
  EXPECT_FALSE(fs::exists(Path("c.txt")));
  EXPECT_EQ(Await("__file.deleteAsync('m.txt')"), "ok:undefined");
  EXPECT_FALSE(fs::exists(Path("m.txt")));
  EXPECT_EQ(Await("__file.writeAsync('w.txt', null)"), "ok:undefined");
  EXPECT_EQ(fs::file_size(Path("w.txt")), 0u);
}

TEST_F(ScriptFilesNode, ZipBuildsArchivesUnzipAcceptsAndExtractsOnlyBelowItsTarget) {
  Put(Path("src/b.txt"), "bee");
  // Built with add, with and without a password.
  for (const std::string& password : {std::string(), std::string("s3cret")}) {
    SCOPED_TRACE(password);
    const std::string zip = Path(password.empty() ? "plain.zip" : "locked.zip");
    Shell("cd '" + fDir + "' && python3 -c 'import zipfile; zipfile.ZipFile(\"" + zip + "\", \"w\").close()'");
    EXPECT_EQ(Run("const z = new Zip(" + Q(zip) + ", " + Q(password) + "); z.add('a.txt', new Uint8Array([65, 66]));"
                  " z.add('Docs/b.txt', 'src/b.txt'); z.add('docs/c.txt', new Uint8Array([67])); z.close();"
                  " return new Zip(" + Q(zip) + ", " + Q(password) + ").fileNames.join()"),
              "a.txt,Docs/b.txt,docs/c.txt");
    std::string out;
    EXPECT_EQ(Shell("unzip " + (password.empty() ? std::string() : "-P " + password + " ") + "-t '" + zip + "'", &out), 0)
        << out;
    EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
  }
  // An exact name writes the target file; a prefix in another letter case its entries; "*" all.
  EXPECT_EQ(Run("new Zip('plain.zip').extract('Docs/b.txt', 'one.txt'); return 'ok'"), "ok");
  EXPECT_EQ(ReadAll(Path("one.txt")), "bee");
  EXPECT_EQ(Run("new Zip('plain.zip').extract('DOCS', 'prefix'); return 'ok'"), "ok");
  EXPECT_EQ(Tree(Path("prefix")), (std::set<std::string>{"Docs/b.txt=bee", "docs/c.txt=C"}));
  EXPECT_EQ(Run("new Zip('plain.zip').extract('*', 'all'); return 'ok'"), "ok");
  EXPECT_EQ(Tree(Path("all")), (std::set<std::string>{"a.txt=AB", "Docs/b.txt=bee", "docs/c.txt=C"}));

  // Entries that would leave the target: nothing is written outside it, and the run says which.
  Put(Path("sentinel/keep.txt"), "keep");
  const std::set<std::string> before = Tree(fDir + "/sentinel");
  for (const std::string& entry : {std::string("../x"), std::string("/") + fDir.substr(1) + "/sentinel/x"}) {
    SCOPED_TRACE(entry);
    const std::string hostile = Path("hostile.zip");
    std::string out;
    ASSERT_EQ(Shell("python3 -c 'import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], \"w\") as z:\n"
                    "    z.writestr(\"first.txt\", \"first\")\n    z.writestr(zipfile.ZipInfo(sys.argv[2]), \"evil\")' '" +
                        hostile + "' '" + entry + "'",
                    &out),
              0)
        << out;
    const std::string refusal = "threw: Zip: the entry \"" + entry + "\" would be written outside the target folder";
    for (const char* call : {"new Zip('hostile.zip').extract('*', 'target')", "Zip.extractAll('hostile.zip', 'target')"}) {
      SCOPED_TRACE(call);
      fs::remove_all(Path("target"));
      fs::create_directories(Path("target"));
      EXPECT_EQ(Run(std::string(call) + "; return 'extracted'"), refusal);
      EXPECT_EQ(Tree(Path("target")), std::set<std::string>{"first.txt=first"});
      EXPECT_EQ(Tree(fDir + "/sentinel"), before);
      EXPECT_FALSE(fs::exists(Path("x")));
    }
  }

  EXPECT_EQ(Run("Zip.extractAll('missing.zip', 'target'); return 'extracted'"),
            "threw: Cannot Zip.extractAll, specified zip file does not exist.");
  // zipDir names the files below its folder relative to it.
  Put(Path("tree/top.txt"), "t");
  Put(Path("tree/sub/deeper/low.txt"), "l");
  EXPECT_EQ(Run("Zip.zipDir('tree', 'tree.zip'); return new Zip('tree.zip').fileNames.sort().join()"),
            "sub/deeper/low.txt,top.txt");
  std::string listing;
  EXPECT_EQ(Shell("unzip -Z1 '" + Path("tree.zip") + "'", &listing), 0) << listing;
  EXPECT_EQ(listing, "sub/deeper/low.txt\ntop.txt\n");
  // deflate and inflate, one buffer each.
  EXPECT_EQ(Run("const z = new Zip('unused.zip'); const b = new Uint8Array([0, 1, 2, 250, 251, 0, 0, 7]);"
                " return String(z.inflate(z.deflate(b)).join() === b.join())"),
            "true");
  EXPECT_EQ(Run("new Zip('unused.zip').deflate(5); return 'deflated'"),
            "threw: File.deflate(buffer) buffer is of invalid type.");
  EXPECT_FALSE(fs::exists(Path("unused.zip")));
}

#endif  // KS_SCRIPTFILES_ASYNC_ONLY

// Every asynchronous member is started by a script in folder A, and a script in folder B runs
// before any of their tasks: each relative path is A's, the calling script's, taken when the
// member was called, and the promises settle with the results of the work.
TEST_F(ScriptFilesNode, TheAsynchronousMembersTakeTheirPathsFromTheScriptThatCalledThem) {
  const std::string a = Path("A"), b = Path("B");
  Put(a + "/src.txt", "source");
  Put(a + "/move.txt", "moving");
  Put(a + "/gone.txt", "gone");
  Put(a + "/tree/t.txt", "tree");
  // A program beside the script, which notes that it ran.
  const std::string tool = "#!/bin/sh\necho ran > \"$1\"\n";
  Put(a + "/tool.sh", tool);
  fs::permissions(a + "/tool.sh", fs::perms::owner_all);
  fs::create_directories(b);
  Shell("cd '" + a + "' && python3 -c 'import zipfile\nwith zipfile.ZipFile(\"packed.zip\", \"w\") as z:\n"
        "    z.writestr(\"in/e.txt\", \"entry\")\nzipfile.ZipFile(\"made.zip\", \"w\").close()'");
  EXPECT_EQ(Run("globalThis.results = undefined; globalThis.z = new Zip('made.zip'); const p = new Zip('packed.zip');"
                " const tasks = ["
                "  OS.execAsync('tool.sh', " + Q(a + "/ran.txt") + "),"
                "  __file.writeAsync('written.txt', 'async'),"
                "  __file.readTextAsync('src.txt'),"
                "  __file.readAsync('src.txt').then((b) => b.length),"
                "  __file.copyAsync('src.txt', 'copied.txt'),"
                "  __file.moveAsync('move.txt', 'moved.txt'),"
                "  __file.deleteAsync('gone.txt'),"
                "  z.addAsync('e.txt', 'src.txt'),"
                "  p.extractAsync('*', 'extracted'),"
                "  Zip.extractAllAsync('packed.zip', 'all'),"
                "  Zip.zipDirAsync('tree', 'tree.zip'),"
                "  new Zip('unused.zip').deflateAsync(new Uint8Array([1, 2, 3])).then((d) => d.length > 0),"
                " ]; globalThis.pending = new Set(tasks.keys());"
                " tasks.forEach((t, i) => t.then(() => pending.delete(i), () => pending.delete(i)));"
                " Promise.all(tasks).then((r) => { globalThis.results = 'ok:' + r.map(String).join('|'); },"
                "   (e) => { globalThis.results = 'rejected:' + e.message; }); return 'started'",
                a + "/start.js"),
            "started");
  // Another script, in another folder, runs before the tasks have settled.
  EXPECT_EQ(Run("return __path.resolve('x')", b + "/other.js"), b + "/x");
  // Which tasks never settled, when some did not (by their place in the list).
  EXPECT_EQ(Settled("results"), "ok:0|undefined|source|6|undefined|undefined|undefined|undefined|undefined|undefined|"
                                "undefined|true")
      << "unsettled: " << Run("return [...pending].join()", a + "/pending.js");
  // The started program was collected by the reaper's thread.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(Zombies(), std::vector<std::string>{});
  EXPECT_EQ(Run("z.close(); return new Zip('made.zip').fileNames.join()", a + "/close.js"), "e.txt");
  EXPECT_EQ(Tree(a), (std::set<std::string>{"tool.sh=" + tool, "ran.txt=ran\n", "src.txt=source", "written.txt=async", "copied.txt=source",
                                            "moved.txt=moving", "tree/t.txt=tree", "extracted/in/e.txt=entry",
                                            "all/in/e.txt=entry", "packed.zip=" + ReadAll(a + "/packed.zip"),
                                            "made.zip=" + ReadAll(a + "/made.zip"),
                                            "tree.zip=" + ReadAll(a + "/tree.zip")}));
  EXPECT_EQ(Tree(b), std::set<std::string>{});
  EXPECT_EQ(Run("return new Zip('tree.zip').fileNames.join()", a + "/list.js"), "t.txt");
  // Nothing landed in the process's folder either.
  for (const char* name : {"written.txt", "copied.txt", "moved.txt", "made.zip", "tree.zip", "extracted", "all"})
    EXPECT_FALSE(fs::exists(kStartDir / name)) << name;
}

#ifndef KS_SCRIPTFILES_ASYNC_ONLY

// The declarations of these classes as the developer's types file holds them: the promises and
// results typed, tmpfile under its own name, and a wrong type still caught.
TEST_F(ScriptFilesNode, InDeveloperModeAScriptTypedAgainstTheseClassesPassesTheStrictChecker) {
  fScript.reset();  // one context per thread: the developer's
  fDeveloperLogIn = true;
  TSession& session = LogIn();
  session.SetPreludeStepTimeout(30000);
  session.JSEngineCreate();
  session.JSExportClasses();
  session.JSContextCreate(false);
  ASSERT_TRUE(session.JSContextCreated());
  ASSERT_TRUE(session.IsDeveloperMode());
  const std::string types = session.CacheRootDir() + "@types/kestrova/types.d.ts";
  ASSERT_TRUE(fs::exists(types)) << types;
  const std::string tsc = KS_TSC;
  if (!fs::exists(tsc)) GTEST_SKIP() << "the type checker is not installed: " << tsc;
  const std::string script = fRoot.Path() + "/files.ts";
  std::ofstream(script)
      << "/// <reference path=\"" << types << "\" />\n"
      << "async function main(): Promise<number> {\n"
      << "  const bytes: Uint8Array = await __file.readAsync('a.bin');\n"
      << "  const text: string = await __file.readTextAsync('a.txt');\n"
      << "  const names: string[] = __path.readdir('.', '*.txt').concat(__path.readDir('.'));\n"
      << "  const temporary: string = __path.tmpfile('.x') + __path.getTmpFile() + __path.getTempFile('y');\n"
      << "  const separators: string = __path.delimiter + __path.separator;\n"
      << "  const f = new __file(null, 'a.txt', { flags: 'r+' });\n"
      << "  const part: Uint8Array = await f.readAsync(0, 2);\n"
      << "  const line: string = (await f.readTextAsync()) + f.readLine();\n"
      << "  const nothing: void = f.writeLine('line');\n"
      << "  f.close();\n"
      << "  const z = new Zip('a.zip');\n"
      << "  z.extract('*', undefined);\n"
      << "  await z.extractAsync('a.txt', 'b.txt');\n"
      << "  const packed: Uint8Array = await z.deflateAsync(bytes);\n"
      << "  const started: number = await OS.execAsync('/bin/true', 'a');\n"
      << "  // @ts-expect-error: a temporary name is text\n"
      << "  const wrong: number = __path.tmpfile();\n"
      << "  return bytes.length + text.length + names.length + temporary.length + separators.length + part.length +\n"
      << "    line.length + packed.length + started + wrong + (nothing === undefined ? 0 : 1);\n"
      << "}\n"
      << "export { main };\n";
  const std::string out = fRoot.Path() + "/tsc.txt";
  EXPECT_EQ(StrictTypeCheck(tsc, script, out), 0) << ReadAll(out).substr(0, 4000);
}

#endif  // KS_SCRIPTFILES_ASYNC_ONLY

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_scriptfiles_node"); }
