// v8.wrappers.Zip.test.cpp - the script class "Zip" in a real context over the real runtime:
// archives built with add that Debian's unzip accepts (with and without a password), extraction
// of all entries, a folder and one entry, extractAll and zipDir, deflate and inflate against
// Python's zlib, hostile archives made by Python's zipfile, and the asynchronous twins.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "ScriptAPITestSupport.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

//! The exit status of a shell command, its output in output.
int Shell(const std::string& command, std::string* output = nullptr) {
  // Standard error joins standard output, so a failing unzip or python3 shows its message in the
  // text that the assertions print. An exact comparison of the output therefore also proves that
  // nothing went to standard error.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  // The loop above has read to the end of the output, so the child is not cut off while it still
  // writes. pclose then waits for it and returns a wait status, not yet an exit code.
  const int status = ::pclose(pipe);
  if (output) *output = text;
  // A shell ended by a signal has no exit code. It counts as -1, like a failed popen, and so can't
  // pass for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

//! Every entry below a folder (links not followed), with the bytes of its regular files.
std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> entries;
  // A missing folder and an empty one both give the empty set. A test that must tell them apart
  // asks fs::exists itself.
  if (!fs::exists(dir)) return entries;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string line = fs::relative(it->path(), dir).string();
    // The link test comes first because is_regular_file follows links: a link to a file would
    // otherwise be listed with the bytes of its target and look like a real file.
    if (it->is_symlink()) line += " -> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream all;
      all << in.rdbuf();
      // A hash keeps the lines short in failure messages. std::hash is only sure to repeat within
      // one run of the program, so these lines are compared with each other and never with stored
      // values.
      line += " = " + std::to_string(std::hash<std::string>()(all.str()));
    }
    entries.insert(line);
  }
  return entries;
}

// Gives each test a folder of its own below fRoot and two ways to run script text: Run for a
// synchronous result and Await for a promise. Both reduce the outcome to one string, so a value
// and an error are checked by the same comparison.
class ScriptAPIZipTest : public ScriptAPITest {
protected:
  void SetUp() override {
    ScriptAPITest::SetUp();
    // canonical resolves links in the root and throws if the folder does not exist, so fRoot must
    // be on disk by now. Scripts, shell commands and the searches in error messages all use this
    // one spelling of the path.
    fDir = fs::canonical(fRoot.Path()).string() + "/zips";
    fs::create_directories(fDir);
  }
  std::string Run(const std::string& statements) {
    // The inner function lets the statements use return and keeps their const names local to one
    // call. Without a return the result is "undefined", which is why many calls end in return
    // 'ok'. An exception becomes "threw: " and its message, so it reaches the test as a value.
    return JSEval<std::string>(*fSession, fDir + "/test.js",
                               "(() => { try { return String((() => { " + statements +
                                   " })()); } catch (e) { return 'threw: ' + e.message; } })()");
  }
  // start must be a single expression, because .then is appended to it directly; several
  // statements have to be wrapped in a function that is called at once. Clearing done first keeps
  // the result of an earlier call from being taken for this one.
  std::string Await(const std::string& start) {
    Run("globalThis.done = undefined; " + start + ".then((v) => { globalThis.done = 'ok:' + String(v); }, "
        "(e) => { globalThis.done = 'rejected:' + e.message; }); return ''");
    // A settled promise leaves text that begins with "ok:" or "rejected:", so even one that
    // resolves to undefined gives "ok:undefined" and ends the wait. If start throws before it
    // returns a promise, done stays unset.
    EXPECT_TRUE(PumpUntil([&] { return Run("return globalThis.done") != "undefined"; }));
    return Run("return globalThis.done");
  }
  std::string Path(const std::string& name) const { return fDir + "/" + name; }
  // Nothing is escaped, so the text must hold no single quote, backslash or line break.
  static std::string Q(const std::string& text) { return "'" + text + "'"; }
  static void Put(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before a script or a tool opens the file.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  //! A new empty archive: zipDir of an empty folder (the one way scripts make an archive).
  std::string EmptyArchive(const std::string& name) {
    // All calls share this folder, and creating it again is no error. It must stay empty, or the
    // archives would start with entries.
    fs::create_directories(Path("empty-dir"));
    EXPECT_EQ(Run("Zip.zipDir(" + Q(Path("empty-dir")) + ", " + Q(Path(name)) + "); return 'ok'"), "ok");
    return Path(name);
  }
  //! Builds an archive of the test's own with add: "a.txt", "Dir/b.txt" (from a file),
  //! "Dir/sub/c.bin", "other.txt".
  std::string Built(const std::string& name, const std::string& password = "") {
    const std::string zip = EmptyArchive(name);
    Put(Path("source/b.txt"), "bee");
    // As the second argument of add, a string is the path of a file to read, while a Uint8Array is
    // the content itself: 65, 66 is "AB" and 79 is "O". The names are read before close, and the
    // archive is closed before any outside tool opens it.
    EXPECT_EQ(Run("const z = new Zip(" + Q(zip) + ", " + Q(password) + "); z.add('a.txt', new Uint8Array([65, 66]));"
                  " z.add('Dir/b.txt', " + Q(Path("source/b.txt")) + ");"
                  " z.add('Dir/sub/c.bin', new Uint8Array([0, 1, 2])); z.add('other.txt', new Uint8Array([79]));"
                  " const names = z.fileNames.join(','); z.close(); return names"),
              "a.txt,Dir/b.txt,Dir/sub/c.bin,other.txt");
    return zip;
  }

  std::string fDir;
};

TEST_F(ScriptAPIZipTest, AnArchiveBuiltWithAddPassesUnzip) {
  Start();
  const std::string plain = Built("plain.zip");
  std::string out;
  EXPECT_EQ(Shell("unzip -t " + plain, &out), 0) << out;
  EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
  // The -p option writes the bare content of the entry without any heading, so the output can be
  // compared byte for byte.
  EXPECT_EQ(Shell("unzip -p " + plain + " Dir/b.txt", &out), 0);
  EXPECT_EQ(out, "bee");

  const std::string locked = Built("locked.zip", "pw");
  EXPECT_EQ(Shell("unzip -P pw -t " + locked, &out), 0) << out;
  EXPECT_NE(Shell("unzip -P wrong -t " + locked, &out), 0) << out;
  EXPECT_EQ(Run("new Zip(" + Q(locked) + ", 'wrong').extract('a.txt', " + Q(Path("wrong.txt")) + ")"),
            "threw: Invalid archive password!");
  // The refused password must not leave an empty or partial target file behind.
  EXPECT_FALSE(fs::exists(Path("wrong.txt")));
  EXPECT_EQ(Run("new Zip(" + Q(locked) + ", 'pw').extract('a.txt', " + Q(Path("right.txt")) + "); return 'ok'"), "ok");
  std::ifstream right(Path("right.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(right), {}), "AB");

  // add opens an existing archive only: a missing one fails with the open error.
  const std::string missing = Run("new Zip(" + Q(Path("missing.zip")) + ").add('x', new Uint8Array([1]))");
  // rfind with position 0 is a test of the prefix. The rest of the message is left open except for
  // the path, which the next check looks for.
  EXPECT_EQ(missing.rfind("threw: ", 0), 0u) << missing;
  EXPECT_NE(missing.find(Path("missing.zip")), std::string::npos) << missing;
  EXPECT_FALSE(fs::exists(Path("missing.zip")));
  // An archive opened for writing takes several entries before its close; one opened for reading
  // refuses a missing file.
  EXPECT_EQ(Run("const z = new Zip(" + Q(plain) + "); z.open(true); z.add('one.txt', new Uint8Array([49])); "
                "z.add('two.txt', new Uint8Array([50])); z.close(); return 'ok'"),
            "ok");
  // Dir/b.txt was there before the archive was reopened for writing, so reading it again shows
  // that adding entries keeps the old ones.
  for (const char* entry : {"one.txt", "two.txt", "Dir/b.txt"}) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(Shell("unzip -p " + plain + " " + entry, &out), 0);
    // The bytes 49 and 50 that were added are the characters "1" and "2".
    EXPECT_EQ(out, std::string(entry) == "one.txt" ? "1" : std::string(entry) == "two.txt" ? "2" : "bee");
  }
  const std::string unopened = Run("new Zip(" + Q(Path("missing.zip")) + ").open()");
  EXPECT_EQ(unopened.rfind("threw: ", 0), 0u) << unopened;
  const struct {
    const char* Call;
    const char* Message;
  } refusals[] = {
      {"new Zip(42)", "new Zip( pathOrFile, [password] ) is called with unsupported `pathOrFile` parameter type!"},
      {"new Zip(%ZIP%).add('x', {})",
       "Zip.add( fileName, pathDataOrFile ) is called with unsupported `pathDataOrFile` parameter type!"},
      {"new Zip(%ZIP%).extract('a.txt', 5)",
       "Zip.extract( fileName, targetPathOrFile ) is called with unsupported `targetPathOrFile` parameter type!"},
      {"new Zip(%ZIP%).deflate(5)", "File.deflate(buffer) buffer is of invalid type."},
      {"new Zip(%ZIP%).inflate(5)", "File.inflate(buffer) buffer is of invalid type."},
      {"Zip.extractAll(%MISSING%, '/tmp')", "Cannot Zip.extractAll, specified zip file does not exist."},
  };
  for (const auto& row : refusals) {
    std::string call = row.Call;
    // The placeholders stand for paths known only at run time. The counts 5 and 9 are the lengths
    // of %ZIP% and %MISSING%; only the first occurrence is replaced, so a row may use each once.
    // Rows without a placeholder run as they are.
    if (const size_t at = call.find("%ZIP%"); at != std::string::npos) call.replace(at, 5, Q(plain));
    if (const size_t at = call.find("%MISSING%"); at != std::string::npos) call.replace(at, 9, Q(Path("missing.zip")));
    SCOPED_TRACE(call);
    EXPECT_EQ(Run(call), std::string("threw: ") + row.Message);
  }
}

TEST_F(ScriptAPIZipTest, ExtractAllAFolderOrOneEntry) {
  Start();
  const std::string zip = Built("x.zip");
  EXPECT_EQ(Run("new Zip(" + Q(zip) + ").extract('*', " + Q(Path("all")) + "); return 'ok'"), "ok");
  EXPECT_EQ(Tree(Path("all")).size(), 6u);  // a.txt, Dir, Dir/b.txt, Dir/sub, Dir/sub/c.bin, other.txt
  EXPECT_TRUE(fs::is_regular_file(Path("all/Dir/sub/c.bin")));
  // The content is 0, 1, 2. A size of 3 shows that the leading zero byte does not end the data.
  EXPECT_EQ(fs::file_size(Path("all/Dir/sub/c.bin")), 3u);
  // A folder prefix, letters compared without regard to case.
  EXPECT_EQ(Run("new Zip(" + Q(zip) + ").extract('dir/', " + Q(Path("folder")) + "); return 'ok'"), "ok");
  // The entries keep their whole path and the archive's own spelling, "Dir", although the script
  // asked for 'dir/'. The length 3 is given for the second content because a string built from the
  // literal alone would stop at its first zero byte and be empty.
  EXPECT_EQ(Tree(Path("folder")), (std::set<std::string>{"Dir", "Dir/b.txt = " + std::to_string(std::hash<std::string>()("bee")),
                                                          "Dir/sub", "Dir/sub/c.bin = " + std::to_string(std::hash<std::string>()(std::string("\0\1\2", 3)))}));
  // An exact name writes the target path itself.
  EXPECT_EQ(Run("new Zip(" + Q(zip) + ").extract('Dir/b.txt', " + Q(Path("exact.txt")) + "); return 'ok'"), "ok");
  EXPECT_EQ(fs::file_size(Path("exact.txt")), 3u);
  // A name that matches nothing extracts nothing and is no error.
  EXPECT_EQ(Run("new Zip(" + Q(zip) + ").extract('nothing', " + Q(Path("none")) + "); return 'ok'"), "ok");
  // Not even the target folder is made when no entry matches.
  EXPECT_FALSE(fs::exists(Path("none")));

  EXPECT_EQ(Run("Zip.extractAll(" + Q(zip) + ", " + Q(Path("every")) + "); return 'ok'"), "ok");
  EXPECT_EQ(Tree(Path("every")), Tree(Path("all")));
  // An archive without entries does nothing.
  EXPECT_EQ(Run("Zip.extractAll(" + Q(EmptyArchive("none.zip")) + ", " + Q(Path("nothing")) + "); return 'ok'"), "ok");
  // This holds whether the target folder was left out or made empty, since Tree gives the same
  // answer for both.
  EXPECT_TRUE(Tree(Path("nothing")).empty());
}

TEST_F(ScriptAPIZipTest, ZipDirNamesEntriesBelowItsBase) {
  Start();
  Put(Path("tree/top.txt"), "1");
  Put(Path("tree/a/mid.txt"), "22");
  Put(Path("tree/a/b/deep.txt"), "333");
  // The names are sorted in a copy, so the test does not depend on the order in which the folder
  // was walked.
  EXPECT_EQ(Run("Zip.zipDir(" + Q(Path("tree")) + ", " + Q(Path("tree.zip")) + "); return new Zip(" + Q(Path("tree.zip")) +
                ").fileNames.slice().sort().join(',')"),
            "a/b/deep.txt,a/mid.txt,top.txt");
  std::string out;
  EXPECT_EQ(Shell("unzip -t " + Path("tree.zip"), &out), 0) << out;
  // zipDir replaces an existing archive.
  EXPECT_EQ(Run("Zip.zipDir(" + Q(Path("tree/a/b")) + ", " + Q(Path("tree.zip")) + "); return new Zip(" +
                Q(Path("tree.zip")) + ").fileNames.join(',')"),
            "deep.txt");
  // A source folder that does not exist must fail without leaving an archive at the target path.
  EXPECT_EQ(Run("Zip.zipDir(" + Q(Path("no-such-dir")) + ", " + Q(Path("never.zip")) + ")").rfind("threw: ", 0), 0u);
  EXPECT_FALSE(fs::exists(Path("never.zip")));
}

TEST_F(ScriptAPIZipTest, DeflateAndInflate) {
  Start();
  // The constructor takes a path without opening it, so a file that does not exist serves for
  // deflate and inflate, which work on buffers alone. The accented letter takes two bytes in
  // UTF-8; equal output for the string and for its encoded bytes shows that strings are compressed
  // as UTF-8. Empty input gives 0 bytes, not an empty zlib stream.
  EXPECT_EQ(Run("const z = new Zip('unused.zip'); const text = 'h\\u00e9llo h\\u00e9llo h\\u00e9llo';"
                "const bytes = new TextEncoder().encode(text); const d = z.deflate(text);"
                "const same = z.deflate(bytes).join() === d.join(); const back = new TextDecoder().decode(z.inflate(d));"
                "return [d instanceof Uint8Array, same, back === text, z.deflate(new Uint8Array(0)).length].join()"),
            "true,true,true,0");
  // What deflate gives is a zlib stream Python reads.
  const std::string deflated = Run("return Array.from(new Zip('unused.zip').deflate('kestrova kestrova')).join(',')");
  std::string out;
  // The compressed bytes travel as a list of decimal numbers in the Python source, which needs no
  // quoting in the shell. The empty end keeps print from adding a line break that the comparison
  // below would see.
  EXPECT_EQ(Shell("python3 -c \"import zlib; print(zlib.decompress(bytes([" + deflated + "])).decode(), end='')\"", &out), 0)
      << out;
  EXPECT_EQ(out, "kestrova kestrova");
  // A zlib header read as one 16-bit number must be a multiple of 31; here 1 * 256 + 2 = 258 is
  // not, so the data is refused at its start.
  EXPECT_EQ(Run("new Zip('unused.zip').inflate(new Uint8Array([1, 2, 3]))").rfind("threw: Invalid compressed data", 0), 0u);
}

// Archives made by Python's zipfile that try to write outside the target: nothing is written
// outside (the sentinel tree stays as it was), each extraction fails naming the entry, and the
// entries extracted before a failure stay.
TEST_F(ScriptAPIZipTest, HostileArchives) {
  Start();
  const std::string sentinel = Path("sentinel");
  Put(sentinel + "/keep.txt", "keep");
  const std::string script = Path("make.py");
  // The script takes a kind, the archive path and an outside path, which only 'link' uses, as the
  // target of its link. Any kind other than 'link' and 'big' is itself the name of the entry.
  // 'big' writes 1024 blocks of 1 MiB and one byte, 1073741825 in all. The entry under test always
  // lies between first.txt and last.txt.
  std::ofstream(script) << R"(import sys, zipfile, stat
kind, path, outside = sys.argv[1], sys.argv[2], sys.argv[3]
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('first.txt', 'first')
    if kind == 'link':
        info = zipfile.ZipInfo('evil-link')
        info.external_attr = (stat.S_IFLNK | 0o777) << 16
        z.writestr(info, outside)
    elif kind == 'big':
        info = zipfile.ZipInfo('big.bin')
        info.compress_type = zipfile.ZIP_DEFLATED
        with z.open(info, 'w', force_zip64=True) as out:
            block = bytes(1 << 20)
            for _ in range(1024):
                out.write(block)
            out.write(b'\0')
    else:
        z.writestr(kind, 'evil')
    z.writestr('last.txt', 'last')
)";
  // The name "through/x" stays below the target as text and leads outside only because of the link
  // prepared there. The other path rows climb or start outside by their names alone.
  const struct {
    const char* Kind;
    const char* Entry;      // named by the error
    bool Prepare = false;   // the target holds a link to the sentinel first
  } rows[] = {
      {"../x", "../x"},
      {"a/../../x", "a/../../x"},
      {"/etc/x", "/etc/x"},
      {"link", "evil-link"},
      {"through/x", "through/x", true},
      {"big", "big.bin"},
  };
  // Taken once, after keep.txt is written. Since Tree includes a hash of the content, a changed
  // file shows up as well as a new one.
  const std::set<std::string> before = Tree(sentinel);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Kind);
    const std::string zip = Path("hostile.zip");
    const std::string target = Path("target");
    // Each row starts from an empty target. remove_all deletes a link and not what it points to,
    // so clearing away "through" leaves the sentinel untouched.
    fs::remove_all(target);
    fs::create_directories(target);
    if (row.Prepare) fs::create_directory_symlink(sentinel, target + "/through");
    std::string out;
    ASSERT_EQ(Shell("python3 " + script + " '" + row.Kind + "' " + zip + " " + sentinel + "/linked", &out), 0) << out;
    // Both ways of extracting must give the same refusal. The target is not cleared between them,
    // so the second call meets the first.txt that the first one wrote.
    for (const std::string& call : {"new Zip(" + Q(zip) + ").extract('*', " + Q(target) + ")",
                                    "Zip.extractAll(" + Q(zip) + ", " + Q(target) + ")"}) {
      SCOPED_TRACE(call);
      const std::string result = Run(call);
      EXPECT_EQ(result.rfind("threw: ", 0), 0u) << result;
      EXPECT_NE(result.find(std::string("\"") + row.Entry + "\""), std::string::npos) << result;
      EXPECT_TRUE(fs::is_regular_file(target + "/first.txt"));
      // last.txt comes after the refused entry, so its absence shows that the extraction stops
      // there and does not skip ahead.
      EXPECT_FALSE(fs::exists(target + "/last.txt"));
      EXPECT_EQ(Tree(sentinel), before);
      // Both climbing names would land here: from the folder target, "../x" and "a/../../x" each
      // resolve to x in fDir.
      EXPECT_FALSE(fs::exists(fDir + "/x"));
    }
  }
  // A zlib bomb: 1 GiB and one byte of zeros stop at the cap of inflate.
  std::ofstream(Path("bomb.py")) << "import zlib, sys\nc = zlib.compressobj(9)\nblock = bytes(1 << 20)\n"
                                    "with open(sys.argv[1], 'wb') as f:\n"
                                    "    for _ in range(1024): f.write(c.compress(block))\n"
                                    "    f.write(c.compress(b'\\0')); f.write(c.flush())\n";
  std::string out;
  ASSERT_EQ(Shell("python3 " + Path("bomb.py") + " " + Path("bomb.z"), &out), 0) << out;
  // The compressed file is small, so it is read whole; the limit concerns what it expands to. 1024
  // blocks of 1 << 20 bytes are exactly 1 << 30, and the extra byte is the first one over.
  const std::string bomb = Run("return new Zip('unused.zip').inflate(__file.read(" + Q(Path("bomb.z")) + ")).length");
  EXPECT_EQ(bomb.rfind("threw: Invalid compressed data: it expands beyond the cap of " + std::to_string(1 << 30), 0), 0u)
      << bomb;
}

TEST_F(ScriptAPIZipTest, AsynchronousTwinsAndTheBusyRule) {
  Start();
  const std::string zip = Built("async.zip");
  EXPECT_EQ(Await("new Zip(" + Q(zip) + ").extractAsync('*', " + Q(Path("async-out")) + ")"), "ok:undefined");
  EXPECT_TRUE(fs::is_regular_file(Path("async-out/Dir/sub/c.bin")));
  EXPECT_EQ(Await("Zip.extractAllAsync(" + Q(zip) + ", " + Q(Path("async-all")) + ")"), "ok:undefined");
  // Comparing whole trees ties extractAllAsync to extractAsync with '*', in names and in contents.
  EXPECT_EQ(Tree(Path("async-all")), Tree(Path("async-out")));
  EXPECT_EQ(Await("Zip.zipDirAsync(" + Q(Path("async-all")) + ", " + Q(Path("again.zip")) + ")"), "ok:undefined");
  // The default sort goes by character code, which puts the capital in "Dir" before the small
  // letters.
  EXPECT_EQ(Run("return new Zip(" + Q(Path("again.zip")) + ").fileNames.slice().sort().join(',')"),
            "Dir/b.txt,Dir/sub/c.bin,a.txt,other.txt");
  // The function called at once makes one expression of several statements, as Await needs.
  // fileNames is read inside then, when the object is free again: the four entries of Built and
  // the added one make 5.
  EXPECT_EQ(Await("(() => { const z = new Zip(" + Q(zip) + "); return z.addAsync('added.txt', new Uint8Array([7]))"
                  ".then(() => { const n = z.fileNames.length; z.close(); return n; }); })()"),
            "ok:5");
  EXPECT_EQ(Await("(() => { const z = new Zip('unused.zip'); return z.deflateAsync('abc')"
                  ".then((d) => z.inflateAsync(d)).then((b) => new TextDecoder().decode(b)); })()"),
            "ok:abc");
  // The failure arrives as a rejection, not as an exception from the call itself, and its message
  // names the synchronous method.
  EXPECT_EQ(Await("Zip.extractAllAsync(" + Q(Path("missing.zip")) + ", " + Q(Path("x")) + ")"),
            "rejected:Cannot Zip.extractAll, specified zip file does not exist.");
  // While one call runs, the object refuses every other; dropping it keeps the result coming.
  EXPECT_EQ(Run("globalThis.z = new Zip(" + Q(zip) + "); globalThis.p = z.deflateAsync(new Uint8Array(32 << 20));"
                "const refused = []; for (const call of [() => z.fileNames, () => z.close(), () => z.deflate('x'),"
                " () => z.extractAsync('*', 'x')]) { try { call(); refused.push('ran'); } catch (e) {"
                " refused.push(e.message); } } globalThis.z = undefined; return refused.join('|')"),
            "The object is busy with an asynchronous operation|The object is busy with an asynchronous operation|"
            "The object is busy with an asynchronous operation|The object is busy with an asynchronous operation");
  // The 32 << 20 bytes, 33554432, give the compression enough work to be still running while the
  // four calls above are tried. Only the promise was kept in a global, so its result must arrive
  // although the script has let go of the Zip object.
  EXPECT_EQ(Await("globalThis.p.then((d) => d.length > 0)"), "ok:true");
}

}  // namespace
}  // namespace kestrova::test
