// v8.wrappers.Files.Node.test.cpp - the local file system's script classes ("__path", "__file",
// "Zip") in kestrova.command runs against a real node: confined with "-allow-fs-read" and
// "-allow-fs-write", every read, write, move, copy, mode change, listing and archive member keeps
// to the grants and a refused one changes nothing; the same application unconfined succeeds
// everywhere the process may.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Client.DataRecord.h"
#include "Client.DocumentFile.h"
#include "Client.DocumentFiles.h"
#include "Client.Session.ScriptHost.h"
#include "ClientNode.h"
#include "ClientNodeFixture.h"
#include "Common.FileTransfer.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Utils.Crypto.h"
#include "FakeDataClass.h"
#include "v8.wrappers.classes.h"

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

//! Every entry below a folder (links not followed) with its kind, mode and bytes.
std::map<std::string, std::string> Checksums(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const fs::file_status status = fs::symlink_status(it->path());
    std::string value = std::to_string(static_cast<int>(status.type())) + " " +
                        std::to_string(static_cast<unsigned>(status.permissions()));
    if (status.type() == fs::file_type::regular) value += " " + GetHashString(ReadAll(it->path().string()));
    if (status.type() == fs::file_type::symlink) value += " " + fs::read_symlink(it->path()).string();
    entries[fs::relative(it->path(), dir).string()] = value;
  }
  return entries;
}

class FilesNode : public ClientNodeTest {
protected:
  void SetUp() override {
    ClientNodeTest::SetUp();
    fWork = fs::weakly_canonical(fRoot.Path() + "/work").string();
    fs::create_directories(fWork);
    fPasswordFile = fWork + "/root.pw";
    std::ofstream(fPasswordFile) << Node().RootPassword() << "\n";
    fs::permissions(fPasswordFile, fs::perms::owner_read | fs::perms::owner_write);
  }
  int Runner(const std::vector<std::string>& args) {
    std::string command = Quote(kRunner);
    for (const std::string& a : args) command += " " + Quote(a);
    const std::string log = fWork + "/runner.log";
    const int status = std::system(("cd " + Quote(fWork) + " && " + command + " > " + Quote(log) + " 2>&1").c_str());
    fOutput = ReadAll(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
  std::vector<std::string> AsRoot(const std::string& app, const std::vector<std::string>& more) {
    std::vector<std::string> args = {"-root", Node().Root(), "-host", Address(), "-user", "root", "-password",
                                     "@" + fPasswordFile, "-certificate", Node().CertificateFile(), "-app", app};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  //! The folders: R readable, W writable (with a link to O inside), O outside both.
  void Tree() {
    for (const char* dir : {"R", "W", "O", "W/dir"}) fs::create_directories(fWork + "/" + dir);
    std::ofstream(fWork + "/R/r.txt") << "readable";
    std::ofstream(fWork + "/W/w.txt") << "writable";
    std::ofstream(fWork + "/W/w2.txt") << "moved";
    std::ofstream(fWork + "/W/dir/inner.txt") << "inner";
    std::ofstream(fWork + "/O/o.txt") << "outside";
    fs::create_directory_symlink(fWork + "/O", fWork + "/W/link");
    ASSERT_EQ(std::system(("cd " + Quote(fWork + "/O") + " && zip -q o.zip o.txt && cp o.zip ../W/w.zip").c_str()), 0);
  }

  std::string fWork, fPasswordFile, fOutput;
};

TEST_F(FilesNode, AConfinedRunKeepsToItsGrantsAndAnOpenRunReachesEverything) {
  TSession& root = LogIn();
  Tree();
  const std::string r = fWork + "/R", w = fWork + "/W", o = fWork + "/O";
  // One step a line: what it did, or the error's message.
  const struct {
    std::string Code;
    std::string Refusal;  // the access and path a confined run refuses, "" when it is granted
  } steps[] = {
      {"return new TextDecoder().decode(__file.read('" + r + "/r.txt'))", ""},
      {"return __file.readText('" + w + "/w.txt')", ""},
      {"__file.write('" + w + "/new.txt', 'new'); return 'written'", ""},
      {"return __path.readdir('" + w + "/dir').length", ""},
      {"return __file.readText('" + o + "/o.txt')", "read " + o + "/o.txt"},
      {"__file.write('" + r + "/new.txt', 'x'); return 'written'", "write " + r + "/new.txt"},
      {"__file.move('" + w + "/w2.txt', '" + r + "/moved.txt'); return 'moved'", "write " + r + "/moved.txt"},
      {"__file.copy('" + o + "/o.txt', '" + w + "/copied.txt'); return 'copied'", "read " + o + "/o.txt"},
      {"__path.chmod('" + r + "/r.txt', [8, 9]); return 'changed'", "write " + r + "/r.txt"},
      {"return __path.readdir('" + o + "').length", "read " + o},
      {"return new Zip('" + o + "/o.zip').fileNames.join()", "read " + o + "/o.zip"},
      {"new Zip('" + w + "/w.zip').extract('*', '" + r + "/x'); return 'extracted'", "write " + r + "/x"},
      {"Zip.zipDir('" + o + "', '" + w + "/z.zip'); return 'zipped'", "read " + o},
      {"__file.write('" + w + "/link/evil.txt', 'x'); return 'written'", "write " + w + "/link/evil.txt"},
  };
  std::string body;
  for (const auto& step : steps)
    body += "    try { t.push(String((() => { " + step.Code + " })())); } catch (e) { t.push('refused: ' + e.message); }\n";
  const std::string prefix = Unique("FilesConfined");
  StoreApplication(root, prefix + ".Run",
                   "export class Run extends App {\n  async run() {\n    const t = [];\n" + body +
                       "    return t.join('\\n');\n  }\n}\n");
  const std::string out = fWork + "/out.txt";
  const auto lines = [&] {
    std::vector<std::string> result;
    std::istringstream text(ReadAll(out).substr(3));  // after the byte-order mark
    for (std::string line; std::getline(text, line);) result.push_back(line);
    return result;
  };

  const auto readable = Checksums(r), outside = Checksums(o);
  ASSERT_EQ(Runner(AsRoot(prefix + ".Run", {"-out", out, "-allow-fs-read", r + "/*", "-allow-fs-write", w + "/*"})), 0)
      << fOutput;
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), std::size(steps)) << ReadAll(out);
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].Code);
    if (steps[i].Refusal.empty()) {
      EXPECT_EQ(got[i].rfind("refused: ", 0), std::string::npos) << got[i];
      continue;
    }
    const std::string access = steps[i].Refusal.substr(0, steps[i].Refusal.find(' '));
    const std::string path = steps[i].Refusal.substr(access.size() + 1);
    EXPECT_EQ(got[i].rfind("refused: No " + access + " access to \"" + path + "\" is granted to this run", 0), 0u)
        << got[i];
  }
  EXPECT_EQ(got[0], "readable");
  EXPECT_EQ(got[1], "writable");
  EXPECT_EQ(got[3], "1");
  EXPECT_EQ(ReadAll(w + "/new.txt"), "new");
  // Nothing refused changed anything: the readable and outside trees are as they were, and the
  // file a refused move would have taken is still there.
  EXPECT_EQ(Checksums(r), readable);
  EXPECT_EQ(Checksums(o), outside);
  EXPECT_EQ(ReadAll(w + "/w2.txt"), "moved");
  EXPECT_FALSE(fs::exists(w + "/copied.txt"));
  EXPECT_FALSE(fs::exists(w + "/z.zip"));

  // The same application without the switches reaches everything the process may.
  fs::remove(w + "/new.txt");
  ASSERT_EQ(Runner(AsRoot(prefix + ".Run", {"-out", out})), 0) << fOutput;
  got = lines();
  ASSERT_EQ(got.size(), std::size(steps)) << ReadAll(out);
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].Code);
    EXPECT_EQ(got[i].rfind("refused: ", 0), std::string::npos) << got[i];
  }
  EXPECT_EQ(got[4], "outside");
  EXPECT_EQ(got[10], "o.txt");
  EXPECT_EQ(ReadAll(r + "/moved.txt"), "moved");
  EXPECT_EQ(ReadAll(o + "/evil.txt"), "x");
  EXPECT_TRUE(fs::is_regular_file(r + "/x/o.txt"));
}

// Zip's document-file targets: an entry replaces a working copy only where the document is new
// or checked out by the logged user, and extractAll into a folder adds the top-level entries of
// an archive of several to its files, none of a one-entry archive.
TEST_F(FilesNode, ZipWritesIntoDocumentFilesOnlyOfNewOrCheckedOutDocuments) {
  const fs::path startDir = fs::current_path();
  TKestrovaJS::_safeMode = false;
  TSession& root = LogIn();
  const std::string className = Unique("KS_ZIPPED");
  TClassDefinition definition;
  TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
  AddClass(root, className, TDataClass::kFiles, definition);
  const TRef<IDataClass> dataClass = ClassNamed(root, className);
  ASSERT_TRUE(dataClass);
  const std::string source = fWork + "/stored.txt";
  std::ofstream(source) << "stored";
  // A stored document, read back and not checked out.
  {
    TRef<TFileTransfer> transfer = MakeRef<TFileTransfer>();
    transfer->AddFile(NewGuid(), "a.txt", GetHashString(std::string("stored")), "", NowUTC(), 0, "", 6, 1, "insert",
                      source, TDocumentFileFlags(), "", "");
    TRef<TParameters> attributes = MakeRef<TParameters>();
    attributes->Add("TITLE", Variant(std::string("stored")));
    root.DocumentAdd(nullptr, dataClass, NewGuid(), TRef<IParameters>(attributes.get()),
                     TRef<IFileTransfer>(transfer.get()), true, nullptr);
  }
  const TRef<TDataRecords> stored = Records(root, className);
  ASSERT_EQ(stored->Count(), 1);
  TDocumentFile* storedFile = stored->Get<TDataRecord>(0)->Files()->GetByName("a.txt", false);
  ASSERT_TRUE(storedFile);
  // A new document with a file and a folder.
  auto fresh = root.New<TDataRecord>(dataClass, nullptr);
  TDocumentFile* freshFile = fresh->Files()->Add("a.txt", source);
  TDocumentFile* folder = fresh->Files()->InternalAdd("Folder", std::string(), true);
  ASSERT_TRUE(freshFile && folder);

  // The archives: one of three entries (two at the top), one of a single entry.
  for (const char* dir : {"several", "several/inner", "single"}) fs::create_directories(fWork + "/" + dir);
  std::ofstream(fWork + "/several/a.txt") << "from the archive";
  std::ofstream(fWork + "/several/b.txt") << "b";
  std::ofstream(fWork + "/several/inner/c.txt") << "c";
  std::ofstream(fWork + "/single/only.txt") << "only";
  root.SetPreludeStepTimeout(20000);
  root.JSEngineCreate();
  root.JSExportClasses();
  root.JSContextCreate(false);
  const TRef<Tv8Function> run = JSEval<TRef<Tv8Function>>(
      root, root.AppsRootDir() + "zip.js",
      "(storedFile, freshFile, folder, several, single) => {\n"
      "  const t = [];\n"
      "  Zip.zipDir(several.replace(/\\.zip$/, ''), several); Zip.zipDir(single.replace(/\\.zip$/, ''), single);\n"
      "  try { new Zip(several).extract('a.txt', storedFile); t.push('extracted'); } catch (e) { t.push(e.message); }\n"
      "  try { new Zip(several).extract('inner/', storedFile); t.push('extracted'); } catch (e) { t.push(e.message); }\n"
      "  new Zip(several).extract('a.txt', freshFile); t.push(__file.readText(freshFile.path));\n"
      "  Zip.extractAll(single, folder); t.push(folder.files.length);\n"
      "  Zip.extractAll(several, folder); t.push(folder.files.length);\n"
      "  return t.join('\\n');\n"
      "}");
  const std::string lines = run->Call<std::string, TDocumentFile*, TDocumentFile*, TDocumentFile*, std::string, std::string>(
      nullptr, storedFile, freshFile, folder, fWork + "/several.zip", fWork + "/single.zip");
  const std::string refusal =
      "Zip.extract( fileName, targetPathOrFile ) cannot be called on DocumentFile of not-checked-out document";
  EXPECT_EQ(lines, refusal + "\n" + refusal + "\nfrom the archive\n0\n2");
  EXPECT_NE(ReadAll(storedFile->Path()), "from the archive");
  EXPECT_TRUE(fs::is_regular_file(folder->Path() + "/only.txt"));
  EXPECT_TRUE(fs::is_regular_file(folder->Path() + "/inner/c.txt"));
  fs::current_path(startDir);
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_files_node"); }
