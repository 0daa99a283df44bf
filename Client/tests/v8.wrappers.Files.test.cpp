// v8.wrappers.Files.test.cpp - the script class "__file" in a real context over the real runtime:
// the read table on a file of ten bytes, open flags and the create rule, text encodings, lines,
// calls after close, whole-file statics, the asynchronous twins with the busy rule, and share
// modes against a second process.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "ScriptAPITestSupport.h"
#include "v8.wrappers.Files.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

class ScriptAPIFileTest : public ScriptAPITest {
protected:
  void SetUp() override {
    ScriptAPITest::SetUp();
    fDir = fs::canonical(fRoot.Path()).string() + "/files";
    fs::create_directories(fDir);
  }
  //! The value of the statements' last expression as text, or "threw: " and the message.
  std::string Run(const std::string& statements, const std::string& script = "") {
    return JSEval<std::string>(*fSession, script.empty() ? fDir + "/test.js" : script,
                               "(() => { try { return String((() => { " + statements +
                                   " })()); } catch (e) { return 'threw: ' + e.message; } })()");
  }
  static std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  static void Put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  std::string Path(const std::string& name) const { return fDir + "/" + name; }
  static std::string Quoted(const std::string& text) { return "'" + text + "'"; }

  //! Waits for the script's global `done` to be set by a promise's reactions.
  std::string Await(const std::string& start, const std::string& script = "") {
    Run("globalThis.done = undefined; " + start + ".then((v) => { globalThis.done = 'ok:' + String(v); }, "
        "(e) => { globalThis.done = 'rejected:' + e.message; }); return ''", script);
    EXPECT_TRUE(PumpUntil([&] { return Run("return globalThis.done") != "undefined"; }));
    return Run("return globalThis.done");
  }

  std::string fDir;
};

// Bytes read as a list of their numbers, "undefined" for undefined.
constexpr const char* kBytes = "const bytes = (b) => b === undefined ? 'undefined' : "
                               "(b instanceof Uint8Array ? '' : 'not a Uint8Array:') + Array.from(b).join(' ');";

TEST_F(ScriptAPIFileTest, TheReadTableOnTenBytes) {
  Start();
  Put(Path("ten"), std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10));
  const std::string open = std::string(kBytes) + "const f = new __file(undefined, 'ten', { flags: 'r' });";
  const struct {
    const char* Calls;
    const char* Expected;
  } rows[] = {
      {"return bytes(f.read(4)) + '|' + bytes(f.read());", "4 5 6 7 8 9|undefined"},
      {"return bytes(f.read(2, 1)) + '|' + bytes(f.read(0, 3));", "2|3 4 5"},
      {"return bytes(f.read(20));", "undefined"},
      {"return bytes(f.read()) + '|' + bytes(f.read(-1));", "0 1 2 3 4 5 6 7 8 9|undefined"},
      {"return bytes(f.read(0, 4)) + '|' + bytes(f.read(0, 100));", "0 1 2 3|4 5 6 7 8 9"},
      {"return f.size + ' ' + f.name + ' ' + (f.path === __path.join(__path.dir(f.path), 'ten'));", "10 ten true"},
      {"return bytes(__file.read('ten', { position: 4 }));", "4 5 6 7 8 9"},
      {"return bytes(__file.read('ten'));", "0 1 2 3 4 5 6 7 8 9"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Calls);
    EXPECT_EQ(Run(open + row.Calls), row.Expected);
  }
  Put(Path("empty"), "");
  EXPECT_EQ(Run(std::string(kBytes) + "return bytes(__file.read('empty')) + '|' + __file.readText('empty').length"),
            "undefined|0");
  EXPECT_EQ(Run(std::string(kBytes) + "return bytes(new __file(null, 'empty').read())"), "undefined");
}

// The flags and the create rule: data alone never empties a file; only overwrite, or data with
// flags that make a file anew, or "a" on a missing file create it.
TEST_F(ScriptAPIFileTest, FlagsAndTheCreateRule) {
  Start();
  const struct {
    const char* Name;
    const char* Before;  // nullptr: no file
    const char* Statements;
    const char* Result;
    std::optional<std::string> After;  // none: no file
  } rows[] = {
      {"w on a missing file without data", nullptr, "new __file(null, 'x', { flags: 'w' }); return 'opened'",
       "threw: ", std::nullopt},
      {"w with overwrite", nullptr, "new __file(null, 'x', { flags: 'w', overwrite: true }).close(); return 'ok'",
       "ok", ""},
      {"w with data", "old content", "new __file('new', 'x', { flags: 'w' }).close(); return 'ok'", "ok", "new"},
      {"wx on an existing file", "old", "new __file('new', 'x', { flags: 'wx' }); return 'opened'",
       "threw: File %PATH% already exists and cannot be opened with flags wx", "old"},
      {"wx on a missing file", nullptr, "new __file('new', 'x', { flags: 'wx' }).close(); return 'ok'", "ok", "new"},
      {"a appends", "old", "new __file('+new', 'x', { flags: 'a' }).close(); return 'ok'", "ok", "old+new"},
      {"a on a missing file", nullptr, "new __file('new', 'x', { flags: 'a' }).close(); return 'ok'", "ok", "new"},
      {"a on a missing file without data", nullptr, "new __file(null, 'x', { flags: 'a' }); return 'opened'",
       "threw: ", std::nullopt},
      {"r+ writes in place", "0123456789", "new __file('ab', 'x', { flags: 'r+', position: 3 }).close(); return 'ok'",
       "ok", "012ab56789"},
      {"rw reads and writes", "abc",
       "const f = new __file(null, 'x', { flags: 'rw' }); const t = f.readText(); f.write('d'); return t", "abc",
       "abcd"},
      {"r only reads", "abc",
       "const f = new __file(null, 'x', { flags: 'r' }); const t = f.readText(); f.write('d'); return t", "threw: ",
       "abc"},
      {"text without options", "a much longer old content", "new __file('\\u00e9t\\u00e9', 'x').close(); return 'ok'",
       "ok", "\xC3\xA9t\xC3\xA9"},
      {"static write without options", "a much longer old content", "__file.write('x', 'short'); return 'ok'", "ok",
       "short"},
      {"static write with a", "old", "__file.write('x', '+new', { flags: 'a' }); return 'ok'", "ok", "old+new"},
      {"static write of bytes", nullptr, "__file.write('x', new Uint8Array([65, 0, 66])); return 'ok'", "ok",
       std::string("A\0B", 3)},
      // Refused before anything is opened: an existing file keeps its bytes.
      {"write of a number", nullptr, "__file.write('x', 42); return 'ok'",
       "threw: File.write(data, pos, length) data is of invalid type.", std::nullopt},
      {"write of an object", "old", "__file.write('x', { a: 1 }); return 'ok'",
       "threw: File.write(data, pos, length) data is of invalid type.", "old"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::string file = Path("x");
    fs::remove(file);
    if (row.Before) Put(file, row.Before);
    std::string expected = row.Result;
    if (const size_t at = expected.find("%PATH%"); at != std::string::npos) expected.replace(at, 6, file);
    const std::string result = Run(row.Statements);
    if (expected == "threw: ") {
      EXPECT_EQ(result.rfind(expected, 0), 0u) << result;
    } else {
      EXPECT_EQ(result, expected);
    }
    if (row.After) {
      EXPECT_EQ(Content(file), *row.After);
    } else {
      EXPECT_FALSE(fs::exists(file));
    }
  }
}

// A file these members create gets 0666 less the umask, never wider.
TEST_F(ScriptAPIFileTest, CreatedFilesHaveTheUmasksMode) {
  Start();
  const mode_t before = ::umask(027);
  EXPECT_EQ(Run("__file.write('made', 'x'); new __file('y', 'sub/made2', { flags: 'w' }).close(); return 'ok'"), "ok");
  ::umask(before);
  for (const std::string& path : {Path("made"), Path("sub/made2")}) {
    SCOPED_TRACE(path);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
  }
}

TEST_F(ScriptAPIFileTest, EncodingsLinesAndClose) {
  Start();
  // "Łódź" in ISO-8859-2.
  Put(Path("latin2"), "\xA3\xF3\x64\xBC");
  EXPECT_EQ(Run("return __file.readText('latin2', { encoding: 'ISO-8859-2' })"), "\xC5\x81\xC3\xB3\x64\xC5\xBA");
  EXPECT_EQ(Run("return new __file(null, 'latin2', { encoding: 'iso-8859-2' }).readText(1, 2)"), "\xC3\xB3\x64");
  Put(Path("utf8"), "\xC5\x81\xC3\xB3");
  EXPECT_EQ(Run("return __file.readText('utf8', { encoding: 'no-such-charset' })"), "\xC5\x81\xC3\xB3");
  // Text written in the file's encoding.
  EXPECT_EQ(Run("const f = new __file('\\u0141\\u00f3d\\u017a', 'out2', { flags: 'w', encoding: 'ISO-8859-2' }); "
                "f.close(); return 'ok'"),
            "ok");
  EXPECT_EQ(Content(Path("out2")), "\xA3\xF3\x64\xBC");

  Put(Path("lines"), "\xEF\xBB\xBFone\r\ntwo\n\nlast");
  EXPECT_EQ(Run("const f = new __file(null, 'lines'); const seen = []; "
                "for (let i = 0; i < 5; ++i) seen.push(JSON.stringify(f.readLine())); return seen.join(',')"),
            "\"one\",\"two\",\"\",\"last\",\"\"");
  // The position stays after the line's break; a position starts the line there.
  EXPECT_EQ(Run("const f = new __file(null, 'lines'); f.readLine(); return f.readText(0, 3) + '|' + f.readLine(14)"),
            "two|ast");
  EXPECT_EQ(Run("const f = new __file(null, 'out', { flags: 'w', overwrite: true }); f.writeLine('a'); "
                "f.writeLine(2); f.close(); return 'ok'"),
            "ok");
  EXPECT_EQ(Content(Path("out")), "a\n2\n");

  const std::string closed = "const f = new __file(null, 'lines'); f.close(); f.close();";
  EXPECT_EQ(Run(closed + "return JSON.stringify([f.path, f.size, f.name])"), "[\"\",-1,\"\"]");
  for (const char* call : {"f.read()", "f.readText()", "f.readLine()", "f.write('x')", "f.writeLine('x')"}) {
    SCOPED_TRACE(call);
    EXPECT_EQ(Run(closed + call), "threw: The file is closed");
  }
  EXPECT_EQ(Content(Path("lines")), "\xEF\xBB\xBFone\r\ntwo\n\nlast");
}

TEST_F(ScriptAPIFileTest, WholeFileStatics) {
  Start();
  Put(Path("a"), "content");
  const std::string a = Quoted(Path("a")), b = Quoted(Path("b")), c = Quoted(Path("c"));
  EXPECT_EQ(Run("__file.copy(" + a + ", " + b + "); return __file.size(" + b + ")"), "7");
  EXPECT_EQ(Content(Path("b")), "content");
  // No overwriting, and a missing source fails.
  EXPECT_EQ(Run("__file.copy(" + a + ", " + b + ")").rfind("threw: ", 0), 0u);
  EXPECT_EQ(Run("__file.move(" + a + ", " + b + ")").rfind("threw: ", 0), 0u);
  EXPECT_EQ(Content(Path("a")), "content");
  EXPECT_EQ(Run("__file.copy(" + c + ", " + Quoted(Path("d")) + ")").rfind("threw: ", 0), 0u);
  EXPECT_EQ(Run("__file.move(" + a + ", " + c + "); return __file.exists(" + a + ") + ' ' + __file.exists(" + c + ")"),
            "false true");
  EXPECT_EQ(Run("__file.rename(" + c + ", 'renamed'); return __file.exists(" + Quoted(Path("renamed")) + ")"), "true");
  EXPECT_EQ(Run("__file.delete(" + Quoted(Path("renamed")) + "); return __file.exists(" + Quoted(Path("renamed")) +
                ")"),
            "false");
  EXPECT_EQ(Run("__file.delete(" + Quoted(Path("renamed")) + ")").rfind("threw: ", 0), 0u);
  EXPECT_EQ(Run("return __file.size(" + Quoted(Path("none")) + ")"), "0");
}

// The asynchronous twins do the same work, with a relative path resolved against the calling
// script's folder; a second call on an object while one runs is refused; dropping the object
// does not lose the result.
TEST_F(ScriptAPIFileTest, AsynchronousTwins) {
  const std::string script = fDir + "/sub/async.js";
  fs::create_directories(fDir + "/sub");
  Start();
  Put(Path("sub/ten"), "0123456789");
  const auto in = [&](const std::string& code) { return Run(code, script); };
  in("globalThis.started = __file.readTextAsync('ten', { position: 6 }); return ''");
  EXPECT_EQ(Await("globalThis.started"), "ok:6789");
  EXPECT_EQ(Await("__file.readAsync('ten').then((b) => (b instanceof Uint8Array) + ' ' + b.length)", script), "ok:true 10");
  EXPECT_EQ(in("globalThis.p = __file.writeAsync('written', 'async'); return ''"), "");
  EXPECT_EQ(Await("globalThis.p"), "ok:undefined");
  EXPECT_EQ(Content(Path("sub/written")), "async");
  EXPECT_EQ(Await("__file.copyAsync(" + Quoted(Path("sub/written")) + ", " + Quoted(Path("copied")) + ")"),
            "ok:undefined");
  EXPECT_EQ(Content(Path("copied")), "async");
  EXPECT_EQ(Await("__file.moveAsync(" + Quoted(Path("copied")) + ", " + Quoted(Path("moved")) + ")"), "ok:undefined");
  EXPECT_EQ(Await("__file.deleteAsync(" + Quoted(Path("moved")) + ")"), "ok:undefined");
  EXPECT_FALSE(fs::exists(Path("moved")));
  EXPECT_EQ(Await("__file.deleteAsync(" + Quoted(Path("moved")) + ")").rfind("rejected:Cannot delete the file", 0), 0u);

  // The busy rule: while readAsync runs, every other member of the object is refused.
  Put(Path("sub/big"), std::string(64 << 20, 'x'));
  EXPECT_EQ(in("globalThis.f = new __file(null, 'big'); globalThis.p = f.readAsync(); "
               "const refused = []; for (const call of [() => f.read(), () => f.readAsync(), () => f.write('y'), "
               "() => f.close(), () => f.readLine()]) { try { call(); refused.push('ran'); } catch (e) { "
               "refused.push(e.message); } } globalThis.f = undefined; return refused.join('|')"),
            "The object is busy with an asynchronous operation|The object is busy with an asynchronous operation|"
            "The object is busy with an asynchronous operation|The object is busy with an asynchronous operation|"
            "The object is busy with an asynchronous operation");
  if (Run("return typeof gc") == "function") Run("gc(); return ''");
  EXPECT_EQ(Await("globalThis.p.then((b) => b.length)"), "ok:" + std::to_string(64 << 20));
  EXPECT_EQ(Await("(() => { const f = new __file(null, 'ten', { flags: 'r+' }); "
                  "return f.writeAsync('ab', 2).then(() => f.readText(2, 3)); })()", script),
            "ok:ab4");
}

// shareExclusive with write access takes a whole-file lock that a second process's open with the
// same options fails on while the first stays open; shareRead added takes no lock.
TEST_F(ScriptAPIFileTest, ShareModesAcrossProcesses) {
  Start();
  Put(Path("shared"), "data");
  const std::string file = Path("shared");
  const auto secondOpens = [&](bool shareRead, bool overwrite = false) {
    const pid_t child = ::fork();
    if (child == 0) {
      try {
        TFileOptions options;
        options.Flags = "r+";
        options.ShareExclusive = true;
        options.ShareRead = shareRead;
        options.Overwrite = overwrite;
        const TRef<TFileJS> second(New<TFileJS>(file, options, Variant()));
        ::_exit(0);
      } catch (...) {
        ::_exit(1);
      }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_TRUE(secondOpens(false));
  Run("globalThis.held = new __file(null, " + Quoted(file) + ", { flags: 'r+', shareExclusive: true }); return ''");
  EXPECT_FALSE(secondOpens(false));
  // An open that would empty the file is refused before it empties anything.
  EXPECT_FALSE(secondOpens(false, true));
  std::ifstream kept(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "data");
  EXPECT_TRUE(secondOpens(true));  // shareRead takes no lock, so nothing stops it
  Run("globalThis.held.close(); return ''");
  EXPECT_TRUE(secondOpens(false));
  Run("globalThis.held = new __file(null, " + Quoted(file) +
      ", { flags: 'r+', shareExclusive: true, shareRead: true }); return ''");
  EXPECT_TRUE(secondOpens(false));
  Run("globalThis.held.close(); return ''");
}

}  // namespace
}  // namespace kestrova::test
