// The module system of a context over a real runtime, with ES modules on disk: the system's
// specifiers ("class:", "kestrova:"/"app:", "module:") through a fake Kestrova object, the load
// of application files through it, import() from scripts and modules, the globals require,
// unrequire, importFromCache and __unloadAllModules, the process handlers, compilation, and
// evaluation from another thread.
#include <gmock/gmock.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "Common.Environment.h"
#include "Common.MainThread.h"
#include "ScriptRunner.h"
#include "TestTempDir.h"
#include "support/V8FakeKestrova.h"
#include "support/V8TestSupport.h"

using namespace kestrova;
using namespace kestrova::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

namespace {

// Gives each test a temporary root with an Apps directory, a fake Kestrova object driven by state,
// and a started context. Tests write files or fill state, run script through Settled or Run, and
// then check the result and what the fake recorded.
class V8Modules : public TV8RegistryTest {
protected:
  void SetUp() override {
    TV8RegistryTest::SetUp();
    // Must be read before the context starts, because the process is moved to another directory
    // from then on.
    saved = fs::current_path();
    state.RootDir = (fs::path(root.Path()) / "Apps").string();
    fs::create_directories(state.RootDir);
    // The fake gets the address of state, so state has to outlive the engine; as a member it is
    // destroyed after TearDown.
    RegisterFakeKestrova(engine, &state);
    Start();
    // The records of loaded application modules are collected in __descs; tests count them to see
    // what was registered.
    Run("globalThis.__App = { __descs: [] }");
  }
  // The base class goes first, while state and the directory still exist. The process then leaves
  // the root before the destructor of root removes it.
  void TearDown() override {
    TV8RegistryTest::TearDown();
    fs::current_path(saved);  // the bootstrap moved the process into the root
  }

  // Places a relative path under the apps root; the file need not exist.
  fs::path File(const std::string& relative) const { return fs::path(state.RootDir) / relative; }
  void Write(const std::string& relative, const std::string& text) const { WriteTextFile(File(relative), text); }

  //! What a promise of code settles to: "ok: value" or "ErrorClass: message".
  std::string Settled(const std::string& code, const std::string& scriptName = "") {
    // By default the code runs under the name main.js in the apps root, which is no file on disk.
    // Relative imports start from there, and it appears as the importer in errors and downloads.
    const std::string name = scriptName.empty() ? (File("main.js")).string() : scriptName;
    // The code becomes the body of an async function, so it may use await and return. The script's
    // own value is 'started'; the outcome arrives later in __settled, which is reset first so that
    // an earlier result cannot be mistaken for this one.
    std::string started = EvalText(context,
                                   "globalThis.__settled = undefined; (async () => { " + code +
                                       " })().then((v) => { __settled = 'ok: ' + v; },"
                                       " (e) => { __settled = (e && e.constructor ? e.constructor.name : 'thrown') +"
                                       " ': ' + (e && e.message); }); 'started'",
                                   name);
    // Anything else means the wrapper itself did not run, for example because of a syntax error in
    // code; that text is returned instead of waiting for a promise that was never made.
    if (started != "started") return started;
    // __settled stays undefined until one of the two handlers stores a string, so its type tells
    // when to stop pumping.
    PumpUntil(context, [&] { return Run("typeof __settled") == "string"; });
    return Run("String(__settled)");
  }

  TTempDir root{"modules"};
  fs::path saved;
  TFakeKestrovaState state;
};

TEST_F(V8Modules, FilesOnDiskLinkWithRelativeBuiltinCommonJsAndJsonImports) {
  Write("lib/math.mjs", "export const twice = (x) => 2 * x;\nexport default 'math';\n");
  Write("lib/data.json", "{\"n\": 21}");
  Write("lib/legacy.cjs", "module.exports = { greet: (who) => 'hi ' + who };\n");
  // One module uses each kind of import at once: ES, JSON, CommonJS, and built-ins with and
  // without the "node:" prefix, plus an import() that runs only when later is called.
  Write("main.mjs",
        "import m, { twice } from './lib/math.mjs';\n"
        "import data from './lib/data.json';\n"
        "import { greet } from './lib/legacy.cjs';\n"
        "import { basename } from 'node:path';\n"
        "import * as fsNs from 'fs';\n"
        "export const answer = twice(data.n);\n"
        "export const names = [m, greet('you'), basename(import.meta.url), typeof fsNs.readFileSync].join();\n"
        "export const later = async () => (await import('./lib/math.mjs')).twice(5);\n");
  // twice(21) gives 42 from the JSON number, and later() gives twice(5) = 10. The namespace is
  // that of main.mjs, so import.meta.url ends in that name.
  EXPECT_EQ(Settled("const ns = await import('./main.mjs'); return [ns.answer, ns.names, await ns.later()].join('|')"),
            "ok: 42|math,hi you,main.mjs,function|10");
  // One module per file: a second import gives the same namespace without evaluating again.
  Write("count.mjs", "globalThis.evaluations = (globalThis.evaluations ?? 0) + 1;\nexport const n = 1;\n");
  // The same file is named once relatively and once by its absolute path; both must lead to one
  // module.
  EXPECT_EQ(Settled("const a = await import('./count.mjs'); const b = await import(" +
                    std::string("'") + fs::path(File("count.mjs")).string() + "'); return [a === b, evaluations]"),
            "ok: true,1");
  // Imports that overlap share one evaluation; modules that import each other link.
  Write("once.mjs", "globalThis.onces = (globalThis.onces ?? 0) + 1;\nexport const n = 1;\n");
  // Each side reads the other's binding inside a function, called after both have been evaluated.
  // Reading it at the top level could hit a binding not yet initialised.
  Write("ring/a.mjs", "import { b } from './b.mjs';\nexport const a = 'a';\nexport const both = () => a + b;\n");
  Write("ring/b.mjs", "import { a } from './a.mjs';\nexport const b = 'b';\nexport const viaA = () => a;\n");
  EXPECT_EQ(Settled("const [x, y] = await Promise.all([import('./once.mjs'), import('./once.mjs')]);"
                    " const [a, b] = await Promise.all([import('./ring/a.mjs'), import('./ring/b.mjs')]);"
                    " return [x === y, onces, a.both(), b.viaA()]"),
            "ok: true,1,ab,a");
}

TEST_F(V8Modules, FailuresOfModulesRejectTheImportAndAreNotKept) {
  // Three stages fail in turn: parsing, reading the file and evaluating it. Each must reject the
  // import with its own error.
  Write("broken.mjs", "export const = 1;\n");
  EXPECT_THAT(Settled("await import('./broken.mjs')"), HasSubstr("SyntaxError"));
  EXPECT_THAT(Settled("await import('./missing.mjs')"), HasSubstr("ENOENT"));
  Write("throws.mjs", "throw new RangeError('not today');\n");
  EXPECT_EQ(Settled("await import('./throws.mjs')"), "RangeError: not today");
  // A failed module is tried afresh: the next import sees the mended file.
  Write("throws.mjs", "export const fine = 'mended';\n");
  EXPECT_EQ(Settled("return (await import('./throws.mjs')).fine"), "ok: mended");
  // Node's own text for an import of a package nowhere to be found.
  EXPECT_THAT(Settled("await import('no-such-package')"),
              HasSubstr("Cannot find package 'no-such-package' imported from " + File("main.js").string()));
  Write("needs.mjs", "export { later } from './later.mjs';\n");
  // The missing file is a dependency, not the imported module. For the retry to work, needs.mjs
  // must not be remembered as failed either.
  EXPECT_THAT(Settled("await import('./needs.mjs')"), HasSubstr("ENOENT"));
  Write("later.mjs", "export const later = 'there now';\n");
  EXPECT_EQ(Settled("return (await import('./needs.mjs')).later"), "ok: there now");
}

TEST_F(V8Modules, AClassIsDownloadedOnceAndAFailedDownloadIsTriedAgain) {
  state.Classes["Note"] = "export class Note { static kind = 'note'; }\nexport const Notes = [];\n";
  // Makes the next download fail. The three imports below then give a failure, a download and a
  // hit in the cache.
  state.FailuresToCome = 1;
  EXPECT_EQ(Settled("await import('class:Note')"), "Error: Cannot find module 'class:Note': it could not be downloaded");
  EXPECT_EQ(Settled("return (await import('class:Note')).Note.kind"), "ok: note");
  EXPECT_EQ(Settled("return (await import('class:Note')).Note.kind"), "ok: note");
  // The failed attempt counts as well: one failed and one successful download, and none for the
  // third import.
  ASSERT_EQ(state.Downloads.size(), 2u);
  EXPECT_EQ(state.Downloads[1].Request, "Note");
  EXPECT_EQ(state.Downloads[1].ParentPath, File("main.js").string());
  // The loader is the bootstrap's code, which runs under the apps root's "kestrova.js".
  EXPECT_EQ(state.CallerScript, Environment().AppsRootDir() + "kestrova.js");
  // A module that imports the class statically names itself as the parent; the record is kept.
  Write("uses/note.mjs", "import { Note } from 'class:Note';\nexport default Note.kind;\n");
  // The static import finds the class that import() loaded before, so the number of downloads
  // stays at 2.
  EXPECT_EQ(Settled("return (await import('./uses/note.mjs')).default"), "ok: note");
  EXPECT_EQ(state.Downloads.size(), 2u);
  // Only the first prefix goes: the request keeps what follows.
  state.Classes["class:Odd"] = "export const odd = true;\n";
  // Of "class:class:Odd" only the leading "class:" is taken off, leaving "class:Odd", the key set
  // in the fake.
  EXPECT_EQ(Settled("return (await import('class:class:Odd')).odd"), "ok: true");
  EXPECT_EQ(state.Downloads.back().Request, "class:Odd");
  EXPECT_EQ(Run("__App.__descs.length"), "0");  // classes are no part of the application
}

TEST_F(V8Modules, AppAndKestrovaPrefixesReachOneRequestAndEachKeepsItsRecord) {
  // A downloaded module may consist of several files; index.mjs reaches who.mjs by a relative
  // path.
  state.Modules["Hello"] = {{"index.mjs", "import { who } from './who.mjs';\nexport class Hello { static who = who; }\n"},
                            {"who.mjs", "export const who = 'world';\n"}};
  // Both specifiers end at one file and so give the same namespace, yet each is downloaded and
  // gets a record of its own in __descs.
  EXPECT_EQ(Settled("const a = await import('app:Hello'); const b = await import('kestrova:Hello');"
                    " return [a.Hello.who, a === b, __App.__descs.length, __App.__descs[0] !== __App.__descs[1]]"),
            "ok: world,true,2,true");
  ASSERT_EQ(state.Downloads.size(), 2u);
  for (const TFakeDownload& d : state.Downloads) {
    EXPECT_EQ(d.Kind, "import");
    // The import written with "app:" is reported under "kestrova:" too, so Kestrova sees one
    // spelling.
    EXPECT_EQ(d.Prefix, "kestrova:");
    EXPECT_EQ(d.Request, "Hello");
  }
  // The last field is empty: join() writes an empty or undefined label as nothing, hence the
  // trailing comma.
  EXPECT_EQ(Run("const d = __App.__descs[0]; [d.__path.endsWith('Hello/index.mjs'), d.__time instanceof Date,"
                " typeof d.__class, d.__label].join()"),
            "true,true,string,");
  // "kestrova:app:" is one request less both prefixes.
  EXPECT_EQ(Settled("return (await import('kestrova:app:Hello')).Hello.who"), "ok: world");
  EXPECT_EQ(state.Downloads.back().Request, "Hello");
  EXPECT_EQ(Settled("await import('app:Nobody')"), "Error: Cannot find module 'app:Nobody': it could not be downloaded");
  // Two records come from the first pair of imports and one from "kestrova:app:Hello"; the failed
  // import of Nobody adds none.
  EXPECT_EQ(Run("__App.__descs.length"), "3");
}

TEST_F(V8Modules, AServerModuleIsDownloadedThenResolvedByNameAndLoadedByTheDefaultLoader) {
  // A CommonJS package with its own package.json, so that its entry file has to be found through
  // "main".
  state.Modules["left-pad"] = {{"index.js", "module.exports = { pad: (s) => '  ' + s };\n"},
                               {"package.json", "{\"name\": \"left-pad\", \"main\": \"index.js\"}"}};
  // The namespace offers pad both as a named export and as a member of the default, and the two
  // are the same function.
  EXPECT_EQ(Settled("const m = await import('module:left-pad'); return m.pad('x') + '|' + (m.default.pad === m.pad)"),
            "ok:   x|true");
  EXPECT_EQ(Settled("return (await import('module:left-pad')).pad('y')"), "ok:   y");
  // The second import is served without another download.
  ASSERT_EQ(state.Downloads.size(), 1u);
  EXPECT_EQ(state.Downloads[0].Prefix, "module:");
  EXPECT_EQ(Run("__App.__descs.length"), "1");
  // The package's own files are left to the default loader, so no path below node_modules may be
  // offered to Kestrova.
  for (const std::string& offered : state.Offered) EXPECT_THAT(offered, ::testing::Not(HasSubstr("node_modules")));
}

// Packages resolve as Node 18 resolves them: an import with the conditions "node", "import" and
// "default", a require with "node", "require" and "default", each in the order the package lists
// them; "exports" patterns, "#" imports, and "main" where there are no exports ("module" is no
// field of Node's).
TEST_F(V8Modules, PackagesResolveAsNodeResolvesAnImportAndARequire) {
  // Each case is one small package, loaded both by import and by require, since the two use
  // different conditions and may end at different files.
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;  // under node_modules
    const char* specifier;
    const char* imported;  // the default export of the import, or its error
    const char* required;  // what require gives, or its error
  };
  // In "ordered", "default" is listed before "import", so even an import takes default.cjs. In
  // "for-node", "browser" is passed over, and the nested conditions under "node" then separate
  // import from require.
  const Case cases[] = {
      {"import only",
       {{"only-import/package.json", R"({"exports": {".": {"import": "./index.mjs"}}})"},
        {"only-import/index.mjs", "export default 'esm';\n"}},
       "only-import", "ok: esm",
       "Error: No \"exports\" main defined in "},
      {"both builds",
       {{"dual/package.json", R"({"type": "module", "exports": {".": {"require": "./index.cjs", "import": "./index.js"}}})"},
        {"dual/index.js", "export default 'esm';\n"},
        {"dual/index.cjs", "module.exports = 'cjs';\n"}},
       "dual", "ok: esm", "ok: cjs"},
      {"the package's order of conditions",
       {{"ordered/package.json", R"({"exports": {"default": "./default.cjs", "import": "./import.mjs"}})"},
        {"ordered/default.cjs", "module.exports = 'default';\n"},
        {"ordered/import.mjs", "export default 'import';\n"}},
       "ordered", "ok: default", "ok: default"},
      {"node before import",
       {{"for-node/package.json", R"({"exports": {"browser": "./browser.mjs", "node": {"import": "./node.mjs", "default": "./node.cjs"}}})"},
        {"for-node/browser.mjs", "export default 'browser';\n"},
        {"for-node/node.mjs", "export default 'node import';\n"},
        {"for-node/node.cjs", "module.exports = 'node default';\n"}},
       "for-node", "ok: node import", "ok: node default"},
      {"a subpath pattern",
       {{"patterned/package.json", R"({"exports": {"./features/*.js": "./src/features/*.js", "./features/private/*": null}})"},
        {"patterned/src/features/fast.js", "module.exports = 'fast';\n"}},
       "patterned/features/fast.js", "ok: fast", "ok: fast"},
      {"a subpath the pattern does not export",
       {{"closed/package.json", R"({"exports": {"./features/*.js": "./src/features/*.js"}})"},
        {"closed/src/secret.js", "module.exports = 'secret';\n"}},
       "closed/src/secret.js", "Error: Package subpath './src/secret.js' is not defined by \"exports\"",
       "Error: Package subpath './src/secret.js' is not defined by \"exports\""},
      {"a \"#\" import inside the package",
       {{"private-imports/package.json",
         R"({"type": "module", "exports": "./index.js", "imports": {"#impl": {"import": "./esm-impl.js", "require": "./cjs-impl.cjs"}}})"},
        {"private-imports/index.js", "import impl from '#impl';\nexport default 'uses ' + impl;\n"},
        {"private-imports/esm-impl.js", "export default 'esm impl';\n"},
        {"private-imports/cjs-impl.cjs", "module.exports = 'cjs impl';\n"}},
       "private-imports", "ok: uses esm impl", "Error: require() of ES Module"},
      {"main, not module",
       {{"legacy/package.json", R"({"main": "./main.cjs", "module": "./module.mjs"})"},
        {"legacy/main.cjs", "module.exports = 'main';\n"},
        {"legacy/module.mjs", "export default 'module';\n"}},
       "legacy", "ok: main", "ok: main"},
      {"index.js without main",
       {{"bare/package.json", R"({"name": "bare"})"}, {"bare/index.js", "module.exports = 'index';\n"}},
       "bare", "ok: index", "ok: index"},
  };
  // The cases share one context, so each package has a name of its own; a reused name could meet
  // what was already read for an earlier case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [file, text] : c.files) Write("node_modules/" + file, text);
    const std::string specifier = c.specifier;
    // Only the beginning is compared, because the error texts go on with paths that depend on the
    // temporary directory.
    EXPECT_THAT(Settled("return (await import('" + specifier + "')).default"), ::testing::StartsWith(c.imported));
    EXPECT_THAT(Settled("return require('" + specifier + "')"), ::testing::StartsWith(c.required));
  }
}

// A "#" import of the application's own package, from its modules and its CommonJS files. (Node
// keeps what it read of a package.json for the process: the file is there before any resolution.)
TEST_F(V8Modules, TheApplicationsOwnImportsResolveWithTheirConditions) {
  // There is no "require" key: the ES module matches "import", while the CommonJS file falls
  // through to "default" and gets config.cjs.
  Write("package.json", R"({"imports": {"#config": {"import": "./config.mjs", "default": "./config.cjs"}}})");
  Write("config.mjs", "export default 'esm config';\n");
  Write("config.cjs", "module.exports = 'cjs config';\n");
  Write("app/start.mjs", "import config from '#config';\nexport default config;\n");
  Write("app/start.cjs", "module.exports = require('#config');\n");
  // The default export of a CommonJS file is its module.exports, so both files can be read in the
  // same way.
  EXPECT_EQ(Settled("return [(await import('./app/start.mjs')).default, (await import('./app/start.cjs')).default].join()"),
            "ok: esm config,cjs config");
  EXPECT_THAT(Settled("await import('#nothing')"), HasSubstr("Package import specifier \"#nothing\" is not defined"));
}

// Packages of the npm registry at the versions scripts/setup pins: ES modules only (nanoid, chalk
// with its "#" imports, uuid, lodash-es), both builds in one package (date-fns: an import takes
// its ES copy, a require its CommonJS one) and CommonJS only (lodash, dayjs, semver). Each script
// gives the same in a context as in a plain node run on the machine.
TEST_F(V8Modules, PackagesOfTheRegistryLoadAsInAPlainNodeRun) {
  ASSERT_TRUE(fs::is_directory(KS_SCRIPT_PACKAGES)) << KS_SCRIPT_PACKAGES << " is missing: run scripts/setup";
  // Links the installed packages instead of copying them. The name must still be free, so no test
  // step may write to node_modules before this.
  fs::create_directory_symlink(KS_SCRIPT_PACKAGES, File("node_modules"));
  struct Case {
    const char* package;
    const char* script;  // a module whose default export is the result
    // The exported array as String() joins it with commas: [21, true, ''] becomes "21,true,".
    // Random values are reduced to such fixed facts, since two runs never give the same ids.
    const char* expected;
  };
  const Case cases[] = {
      {"nanoid",
       "import { nanoid, customAlphabet } from 'nanoid';\n"
       "export default [nanoid().length, /^[\\w-]{21}$/.test(nanoid()), customAlphabet('ab', 8)().replace(/[ab]/g, '')];",
       "21,true,"},
      {"chalk",
       "import chalk, { Chalk } from 'chalk';\n"
       "export default [typeof chalk.red, JSON.stringify(new Chalk({ level: 1 }).red.bold('x'))];",
       "function,\"\\u001b[31m\\u001b[1mx\\u001b[22m\\u001b[39m\""},
      {"uuid",
       "import { v4, v5, validate, version } from 'uuid';\n"
       "export default [validate(v4()), version(v4()), v4() !== v4(), v5('kestrova', v5.URL)];",
       // uuid5 of the URL namespace, as Python's uuid module gives it too.
       "true,4,true,29716173-6446-5d8c-9c41-a6d616ed78c2"},
      {"date-fns",
       "import { format, addDays } from 'date-fns';\n"
       "import { createRequire } from 'node:module';\n"
       "const cjs = createRequire(import.meta.url)('date-fns');\n"
       "export default [format(addDays(new Date(2024, 1, 28), 1), 'yyyy-MM-dd'), cjs.format !== format,\n"
       "                cjs.format(new Date(2024, 0, 5), 'dd.MM.')];",
       "2024-02-29,true,05.01."},
      {"lodash-es",
       "import { chunk, sortBy } from 'lodash-es';\n"
       "export default [JSON.stringify(chunk([1, 2, 3], 2)), sortBy(['b', 'c', 'a']).join('')];",
       "[[1,2],[3]],abc"},
      {"lodash",
       "import _ from 'lodash';\n"
       "export default [_.VERSION, _.kebabCase('Script Context'), JSON.stringify(_.zip([1, 2], ['a', 'b']))];",
       "4.18.1,script-context,[[1,\"a\"],[2,\"b\"]]"},
      {"dayjs",
       "import dayjs from 'dayjs';\n"
       "import utc from 'dayjs/plugin/utc.js';\n"
       "dayjs.extend(utc);\n"
       "export default [dayjs('2024-02-28').add(1, 'day').format('YYYY-MM-DD'), dayjs.utc('2024-01-01T00:00:00Z').unix()];",
       "2024-02-29,1704067200"},
      {"semver",
       "import semver from 'semver';\n"
       "export default [semver.satisfies('1.2.3', '^1.0.0'), semver.inc('1.2.3', 'minor'), semver.rsort(['1.0.0', '2.0.0-rc.1', '1.5.0'])];",
       "true,1.3.0,2.0.0-rc.1,1.5.0,1.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package);
    // The "uses-" prefix keeps the file name apart from the package name, for example
    // uses-chalk.mjs.
    const std::string file = File(std::string("uses-") + c.package + ".mjs").string();
    Write(fs::path(file).filename().string(), c.script);
    const std::string inContext = Settled("return String((await import('" + file + "')).default)");
    // Node imports the very same file and prints the outcome in the form Settled uses, so the two
    // texts can be compared directly. With -e, the first further argument is process.argv[1].
    const TRunResult node = RunProgram(
        {KS_NODE, "-e",
         "import(process.argv[1]).then((m) => process.stdout.write('ok: ' + String(m.default)),"
         " (e) => process.stdout.write(e.constructor.name + ': ' + e.message))",
         file},
        state.RootDir);
    // The inline script also handles a rejected import, so a failed load shows up in the text
    // below and not in the exit code.
    EXPECT_EQ(node.ExitCode, 0) << node.Output;
    EXPECT_EQ(inContext, node.Output);
    // Comparing with a fixed text as well catches the case in which both runs go wrong in the same
    // way.
    EXPECT_EQ(inContext, std::string("ok: ") + c.expected);
  }
}

TEST_F(V8Modules, FilesUnderTheRootAreOfferedToKestrovaOutsideNodeModules) {
  // Neither served file is written to disk, so their texts can only come from Kestrova. The second
  // value tells the loader which module format to use.
  state.Served[File("virtual.mjs").string()] = {"export default 'served';\n", "module"};
  state.Served[File("legacy.js").string()] = {"module.exports = 'common';\n", "commonjs"};
  Write("node_modules/dep/index.js", "module.exports = 'from disk';\n");
  Write("node_modules/dep/package.json", "{\"main\": \"index.js\"}");
  Write("plain.mjs", "import dep from 'dep';\nexport default dep;\n");
  // This entry must go unused: the import of dep has to give the text on disk, although Kestrova
  // could supply one.
  state.Served[File("node_modules/dep/index.js").string()] = {"module.exports = 'never';\n", "commonjs"};
  // A second directory, outside the apps root, whose file must load without being offered.
  TTempDir outside("outside");
  WriteTextFile(fs::path(outside.Path()) / "far.mjs", "export default 'far';\n");
  EXPECT_EQ(Settled("return [(await import('./virtual.mjs')).default, (await import('./legacy.js')).default,"
                    " (await import('./plain.mjs')).default, (await import('" +
                    (fs::path(outside.Path()) / "far.mjs").string() + "')).default].join()"),
            "ok: served,common,from disk,far");
  // Checks the exact paths and their order. plain.mjs is offered although nothing is served for
  // it, and is then read from disk; dep and far.mjs do not appear.
  EXPECT_THAT(state.Offered, ElementsAre(File("virtual.mjs").string(), File("legacy.js").string(),
                                         File("plain.mjs").string()));
}

// The same call throws before the import and gives the namespace after it. The result is used
// without await, so importFromCache returns the module itself and not a promise.
TEST_F(V8Modules, ImportFromCacheGivesImportedModulesOnly) {
  state.Classes["Note"] = "export class Note {}\n";
  EXPECT_EQ(Thrown("importFromCache('class:Note')"),
            "TypeError: Cannot import class:Note from cache because it is not imported yet!");
  EXPECT_EQ(Settled("await import('class:Note'); return typeof importFromCache('class:Note').Note"), "ok: function");
  EXPECT_EQ(Thrown("importFromCache('./main.mjs')"),
            "TypeError: Cannot import ./main.mjs from cache because it is not imported yet!");
}

TEST_F(V8Modules, UnrequireForgetsASpecifierAndItsFiles) {
  // The counter in index.mjs shows how often the module is evaluated; helper.cjs stands for a
  // further file of the same module that was loaded through require.
  state.Modules["Counter"] = {{"index.mjs", "globalThis.counted = (globalThis.counted ?? 0) + 1;\nexport const n = 1;\n"},
                              {"helper.cjs", "module.exports = 1;\n"}};
  EXPECT_EQ(Settled("await import('app:Counter'); require('./Counter/helper.cjs'); return counted"), "ok: 1");
  const std::string helper = File("Counter/helper.cjs").string();
  EXPECT_EQ(Run("String('" + helper + "' in require.cache)"), "true");
  // Only the specifier is named, yet helper.cjs must leave require.cache too, because it belongs
  // to the same module.
  Run("unrequire('app:Counter')");
  EXPECT_EQ(Run("String('" + helper + "' in require.cache)"), "false");
  EXPECT_EQ(Thrown("importFromCache('app:Counter')"),
            "TypeError: Cannot import app:Counter from cache because it is not imported yet!");
  // A second evaluation and a second download show that neither the module nor the result of the
  // request was kept.
  EXPECT_EQ(Settled("await import('app:Counter'); return counted"), "ok: 2");
  EXPECT_EQ(state.Downloads.size(), 2u);
  // A text that is no cached specifier is removed as the key it is.
  Write("tool.cjs", "globalThis.tools = (globalThis.tools ?? 0) + 1;\n");
  const std::string tool = File("tool.cjs").string();
  // The first require evaluates the file, the second is answered from the cache, and the third
  // evaluates it again after unrequire: tools ends at 2, not 1 or 3.
  EXPECT_EQ(Run("require('" + tool + "'); require('" + tool + "'); unrequire('" + tool + "'); require('" + tool +
                "'); String(tools)"),
            "2");
  Write("again.mjs", "globalThis.again = (globalThis.again ?? 0) + 1;\n");
  // The same holds for an ES module: it is imported relatively but forgotten by its absolute path,
  // so the path must be its key.
  EXPECT_EQ(Settled("await import('./again.mjs'); unrequire('" + File("again.mjs").string() +
                    "'); await import('./again.mjs'); return again"),
            "ok: 2");
}

TEST_F(V8Modules, UnloadAllModulesForgetsEverything) {
  state.Classes["Note"] = "globalThis.notes = (globalThis.notes ?? 0) + 1;\nexport class Note {}\n";
  Write("tool.cjs", "module.exports = 1;\n");
  // Fills both caches, that of the system's specifiers and that of require, before clearing them
  // in a single call.
  EXPECT_EQ(Settled("await import('class:Note'); require('./tool.cjs'); __unloadAllModules();"
                    " return Object.keys(require.cache).length"),
            "ok: 0");
  EXPECT_EQ(Thrown("importFromCache('class:Note')"),
            "TypeError: Cannot import class:Note from cache because it is not imported yet!");
  // The count of 2 shows that the class was really evaluated again and not taken from a leftover
  // module.
  EXPECT_EQ(Settled("await import('class:Note'); return notes"), "ok: 2");
}

TEST_F(V8Modules, RequireAndTheWorkingDirectoryAreTheRoot) {
  Write("tool.cjs", "module.exports = __dirname;\n");
  EXPECT_EQ(Run("require('./tool.cjs')"), state.RootDir);
  // process.cwd() reports the path with links resolved, while RootDir may lead through one, so the
  // expected side is made canonical.
  EXPECT_EQ(Run("process.cwd()"), fs::canonical(state.RootDir).string());
  EXPECT_EQ(Run("String(Kestrova.jsHighPriority)"), "false");
  EXPECT_EQ(Run("Kestrova.jsHighPriority = true; String(Kestrova.jsHighPriority)"), "true");
}

TEST_F(V8Modules, UncaughtErrorsAreKeptAndStillReported) {
  // The rejection is handled before the timer fires, which fixes the order of the two reports
  // checked below.
  Run("setTimeout(() => { throw new Error('late'); }, 0); Promise.reject(new TypeError('nobody listens'));");
  // Waits for the later of the two errors; the optional chaining keeps the check from throwing
  // while nothing has been stored yet.
  PumpUntil(context, [&] { return Run("String(globalThis._LastUncaughtException?.message)") == "late"; });
  EXPECT_EQ(Run("String(_LastUncaughtException.message)"), "late");
  EXPECT_EQ(Run("String(_LastUnhandledRejection.message)"), "nobody listens");
  // Storing an error in its global must not swallow it: the host still receives each one once.
  ASSERT_EQ(contextErrors.size(), 2u);
  EXPECT_EQ(contextErrors[0].Message, "TypeError: nobody listens");
  EXPECT_EQ(contextErrors[1].Message, "Error: late");
  EXPECT_EQ(Run("'still alive'"), "still alive");
}

// A context without the script API still loads files; the system's specifiers refuse clearly.
class V8ModulesWithoutApi : public TV8Test {};

TEST_F(V8ModulesWithoutApi, FilesLoadAndSystemSpecifiersRefuse) {
  TTempDir dir("plain");
  WriteTextFile(fs::path(dir.Path()) / "m.mjs", "export default 7;\n");
  // The file import and the refused specifier run together; the refusal is caught and turned into
  // its message so that Promise.all still fulfils.
  Eval<void>("globalThis.__settled = undefined; Promise.all([import('" + (fs::path(dir.Path()) / "m.mjs").string() +
             "').then((m) => m.default), import('app:X').catch((e) => e.message)]).then((v) => { __settled = v.join('|'); })");
  PumpUntil(context, [&] { return Eval<std::string>("typeof __settled") == "string"; });
  EXPECT_EQ(Eval<std::string>("__settled"), "7|Cannot import app:X: the script API object Kestrova is not registered");
  // The module globals are installed even when the Kestrova object is absent.
  EXPECT_EQ(Eval<std::string>("[typeof unrequire, typeof importFromCache, typeof __unloadAllModules].join()"),
            "function,function,function");
}

TEST_F(V8ModulesWithoutApi, CompileChecksWithoutRunning) {
  // Compile reports by its return value whether the text parses. Had the first script run,
  // compiled would be a number in the check at the end.
  EXPECT_TRUE(context->Compile("c.js", "globalThis.compiled = 1"));
  EXPECT_FALSE(context->Compile("c.js", "let = ;"));
  EXPECT_EQ(Eval<std::string>("typeof compiled"), "undefined");
}

TEST_F(V8ModulesWithoutApi, ThreadSafeEvalRunsOnTheContextThread) {
  // On its own thread the evaluation runs at once.
  EXPECT_EQ(context->ThreadSafeEval<int32_t>("t.js", "6 * 7"), 42);
  std::atomic<bool> done{false};
  int32_t value = 0;
  std::string failure;
  // The calls made here are carried out by the main thread, which must keep calling
  // CheckSynchronize until done is set. Joining at once would leave both threads waiting for each
  // other.
  std::thread other([&] {
    value = context->ThreadSafeEval<int32_t>("t.js", "globalThis.seen = (globalThis.seen ?? 0) + 1; 6 * 7");
    // An error thrown by the script has to travel back and surface as an exception in the calling
    // thread.
    try {
      context->ThreadSafeEval<void>("t.js", "throw new Error('refused there')");
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Set last, so that the main thread stops serving calls only after both evaluations are over.
    done = true;
  });
  while (!done) CheckSynchronize(10);
  other.join();
  EXPECT_EQ(value, 42);
  EXPECT_THAT(failure, HasSubstr("refused there"));
  // A count of 1 shows that the script ran once, and in this very context, since the global is
  // visible here.
  EXPECT_EQ(Eval<int32_t>("seen"), 1);
}

TEST_F(V8ModulesWithoutApi, ThreadSafeEvalRefusesAReleasedContextAndAnotherThreadsContext) {
  std::string failure;
  // Three threads take part: the worker owns the engine, the third calls into it, and neither is
  // the main thread, so the call must be refused rather than run.
  std::thread worker([&] {
    // An engine of another thread: its context cannot be reached from a third thread.
    auto* own = new Tv8Engine(nullptr, nullptr, &session);
    Tv8Context* c = own->NewContext(false, {});
    std::thread third([&] {
      try {
        c->ThreadSafeEval<int32_t>("t.js", "1");
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    // The engine may be deleted only after the third thread is finished with its context, and this
    // happens on the thread that created it.
    third.join();
    delete own;
  });
  worker.join();
  EXPECT_THAT(failure, HasSubstr("belongs to a thread other than the main thread"));

  // The second refusal concerns the fixture's own context, which belongs to the main thread but
  // can no longer evaluate.
  context->ReleaseContext();
  std::atomic<bool> done{false};
  std::thread other([&] {
    try {
      context->ThreadSafeEval<int32_t>("t.js", "1");
    } catch (const std::exception& e) {
      // Overwrites the earlier message. If nothing were thrown, failure would still hold the first
      // text and the check for "released" would fail.
      failure = e.what();
    }
    done = true;
  });
  while (!done) CheckSynchronize(10);
  other.join();
  EXPECT_THAT(failure, HasSubstr("released"));
}

}  // namespace
