// Client.Signers.Node.test.cpp - signers and converters with real tools against a real node
// (kestrova.server in a private root, on the embedded SQLite or, with --driver=postgres, on a
// throwaway PostgreSQL cluster): root stores a signer and a converter application as "SYS$APP"
// documents below the signers' and converters' parents, whose modules run openssl and gzip through
// an argument vector (execFile, no shell), and a certificate of "SYS$CERT" whose files "cert" and
// "key" are made here by `openssl req -x509`. A session signs document files with hostile names and
// the signatures verify with `openssl cms -verify`; it converts a text file to gzip and gunzip
// reads it back. No name runs anything but the tool.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <utility>

#include "Client.Application.h"
#include "Client.Certificate.h"
#include "Client.Converter.h"
#include "Client.DocumentFile.h"
#include "Client.DocumentFiles.h"
#include "Client.Session.ScriptHost.h"
#include "Client.Signer.h"
#include "ClientNode.h"
#include "Common.FileTransfer.h"
#include "Common.MainThread.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Process.h"
#include "FakeDataClass.h"
#include "v8.wrappers.classes.h"

extern char** environ;

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

// Until the record members of the script API give a record's files to scripts, the test hands the
// certificate's paths on its script object ("certFile", "keyFile").
const char* const kSignerSource = R"JS(import { execFile } from 'node:child_process';
export class pdf extends Signer {
  static sign(fin, fout, cert) {
    const args = ['cms', '-sign', '-binary', '-nodetach', '-outform', 'DER', '-in', fin, '-out', fout,
                  '-signer', cert.certFile, '-inkey', cert.keyFile];
    return new Promise((resolve, reject) => execFile('openssl', args, (error, stdout, stderr) =>
      error ? reject(new Error('openssl: ' + stderr)) : resolve()));
  }
}
)JS";

const char* const kConverterSource = R"JS(import { execFile } from 'node:child_process';
import { writeFile } from 'node:fs';
export class txt extends Converter {
  static get formats() { return [{ format: 'gz', label: 'Gzip' }]; }
  static convert(fin, fout, format) {
    return new Promise((resolve, reject) =>
      execFile('gzip', ['-c', '-n', '--', fin], { encoding: 'buffer', maxBuffer: 1 << 24 }, (error, stdout, stderr) => {
        if (error) return reject(new Error('gzip: ' + stderr));
        writeFile(fout, stdout, (e) => e ? reject(e) : resolve());
      }));
  }
}
)JS";

//! Runs the program with the arguments (no shell), its output and errors in output; the exit status.
int RunTool(const std::vector<std::string>& argv, std::string* output = nullptr) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  if (output) *output = text;
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

//! The program's working directory: a context makes its apps root the working directory, and the
//! definition files are found from here.
const fs::path kStartDir = fs::current_path();

class SignersNodeTest : public ClientNodeTest {
protected:
  void TearDown() override {
    fDocuments.clear();
    ClientNodeTest::TearDown();
    fs::current_path(kStartDir);
  }
  void SetUp() override {
    ClientNodeTest::SetUp();
    TKestrovaJS::_safeMode = false;
    fRootSession = &LogIn();
    fDocumentClass = Unique("KS_SIGNED");
    TClassDefinition definition;
    TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
    AddClass(*fRootSession, fDocumentClass, TDataClass::kFiles, definition);
  }

  //! Stores a document of the class with those attributes and files (name, local path) as root.
  std::string Store(const TRef<IDataClass>& dataClass, const std::vector<std::pair<std::string, Variant>>& values,
                    const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string id = NewGuid();
    TRef<TFileTransfer> transfer = MakeRef<TFileTransfer>();
    for (const auto& [name, path] : files) {
      const std::string bytes = Read(path);
      transfer->AddFile(NewGuid(), name, GetHashString(bytes), "", NowUTC(), 0, "", static_cast<uint32_t>(bytes.size()),
                        1, "insert", path, TDocumentFileFlags(), "", "");
    }
    TRef<TParameters> attributes = MakeRef<TParameters>();
    for (const auto& [name, value] : values) attributes->Add(name, value);
    fRootSession->DocumentAdd(nullptr, dataClass, id, TRef<IParameters>(attributes.get()),
                              TRef<IFileTransfer>(transfer.get()), true, nullptr);
    return id;
  }
  //! An application below the parent (one of the node's seeded folders) with its one module "index.mjs".
  std::string StoreApp(const std::string& name, const std::string& parent, const std::string& source) {
    if (!fRootSession->Get<TApplication>(fRootSession->GetApplicationDataClass(), false, parent, nullptr))
      throw std::runtime_error("the node has no application " + parent);
    const std::string local = fRoot.Path() + "/" + NewGuid() + ".mjs";
    std::ofstream(local, std::ios::binary) << source;
    return Store(fRootSession->GetApplicationDataClass(),
                 {{"NAME", Variant(name)}, {"LABEL", Variant(name)}, {"PARENT", Variant(parent)}},
                 {{"index.mjs", local}});
  }
  //! A certificate made by openssl, stored with its expiry and its files "cert" and "key".
  void StoreCertificate(const std::string& name, TDateTime expiresOn) {
    const std::string dir = fRoot.Path() + "/made";
    fs::create_directories(dir);
    std::string output;
    ASSERT_EQ(RunTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/key.pem", "-out",
                   dir + "/cert.pem", "-days", "2", "-subj", "/CN=Kestrova test signer"},
                  &output),
              0)
        << output;
    Store(ClassNamed(*fRootSession, "SYS$CERT"), {{"NAME", Variant(name)}, {"EDAT", Variant::FromDate(expiresOn)}},
          {{"cert", dir + "/cert.pem"}, {"key", dir + "/key.pem"}});
  }

  static void StartScripts(TSession& session) {
    session.SetPreludeStepTimeout(20000);
    session.SetAppInstanceTimeout(20000);
    session.JSEngineCreate();
    session.JSExportClasses();
    session.JSContextCreate(false);
  }
  //! Pumps the context until done is set, for at most 30 s (the tools run as child processes).
  static void PumpUntil(TSession& session, const bool& done) {
    const int64_t deadline = MonotonicMs() + 30000;
    while (!done && MonotonicMs() < deadline) {
      session.JSContextProcessMessages(false);
      CheckSynchronize();
      if (!done) ::usleep(1000);
    }
  }

  //! A new document of a class with files, its files made from those names and texts.
  TDataRecord* NewDocument(TSession& session, const std::vector<std::pair<std::string, std::string>>& files) {
    TRef<IDataClass> dataClass = ClassNamed(session, fDocumentClass);
    if (!dataClass) throw std::runtime_error("the session sees no " + fDocumentClass);
    auto record = session.New<TDataRecord>(dataClass, nullptr);
    fDocuments.emplace_back(record.get());
    TDocumentFiles* list = record->Files();
    if (!list) throw std::runtime_error("the new document has no file list");
    const std::string sources = fRoot.Path() + "/sources/" + NewGuid();
    fs::create_directories(sources);
    int n = 0;
    for (const auto& [name, text] : files) {
      const std::string path = sources + "/" + std::to_string(++n);
      std::ofstream(path, std::ios::binary) << text;
      list->Add(name, path);
    }
    return fDocuments.back().get();
  }

  //! Every file named "x" below the folder (what `$(touch x)` would leave).
  static int TouchedFiles(const std::string& folder) {
    int found = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      found += it->path().filename() == "x";
    return found;
  }

  TSession* fRootSession = nullptr;
  std::string fDocumentClass;
  std::vector<TRef<TDataRecord>> fDocuments;
};

TEST_F(SignersNodeTest, OpensslSignsFilesOfHostileNamesAndEachSignatureVerifies) {
  const std::string signerName = Unique("Signers") + ".pdf";
  StoreApp(signerName, TSigners::kParentID, kSignerSource);
  const std::string certName = Unique("Test certificate");
  const TDateTime expiresOn = EncodeDateTime(2031, 5, 17, 12, 30, 0, 0);
  StoreCertificate(certName, expiresOn);

  TSession& user = LogIn();
  StartScripts(user);
  TRef<TCertificates> certificates = user.GetCertificates();
  ASSERT_TRUE(certificates);
  TRef<TCertificate> cert(certificates->GetByName(certName));
  ASSERT_TRUE(cert);
  EXPECT_NEAR(cert->GetExpiresOn(), expiresOn, 1.0 / 86400);
  const std::string certFile = cert->GetCert(), keyFile = cert->GetCertKey();
  struct stat st {};
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The paths are properties of the certificate's script object, which a script holds while it
  // signs: held strong here, else a collection between two signatures makes a new one without them.
  Tv8ObjectHelper::MakeStrong(cert.get());
  Tv8ObjectHelper::Set<std::string>(cert.get(), "certFile", certFile);
  Tv8ObjectHelper::Set<std::string>(cert.get(), "keyFile", keyFile);
  TRef<TSigners> signers = user.GetSigners();
  ASSERT_TRUE(signers);
  TSigner* signer = signers->GetByFileType(".PDF");
  ASSERT_NE(signer, nullptr);
  EXPECT_EQ(signer->GetName(), signerName);

  const std::vector<std::string> names = {"a b.pdf", "it's \"quoted\".pdf", "$(touch x).pdf", "semi;colon; ls.pdf",
                                          "-leading.pdf", "`touch x`.pdf"};
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& name : names) files.emplace_back(name, "the content of " + name);
  TDataRecord* document = NewDocument(user, files);
  TDocumentFiles* list = document->Files();
  ASSERT_EQ(list->Count(), static_cast<int32_t>(names.size()));
  const std::string cwd = fs::current_path().string();  // the context's working directory
  for (int32_t i = 0; i < list->Count(); ++i) {
    TDocumentFile* file = list->GetFile(i);
    SCOPED_TRACE(file->GetName());
    ASSERT_TRUE(file->CanSign());
    bool done = false;
    std::string error;
    file->Sign(
        cert.get(), [&] { done = true; },
        [&](TErrorData& e) {
          error = e._error ? Utf16ToUtf8(e._error) : "failed";
          done = true;
        });
    PumpUntil(user, done);
    ASSERT_TRUE(done);
    ASSERT_EQ(error, "");
    // The next signature still finds the paths after a collection.
    JSEval<void>(user, user.AppsRootDir() + "gc.js", "gc()");
    EXPECT_TRUE(file->GetFlags().Contains(ffSigned));
    EXPECT_EQ(file->SignTime(), file->PathLastWriteTime());
    const std::string content = fRoot.Path() + "/verified";
    std::string output;
    EXPECT_EQ(RunTool({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", file->Path(), "-CAfile", certFile,
                   "-purpose", "any", "-out", content},
                  &output),
              0)
        << output;
    EXPECT_EQ(Read(content), files[static_cast<size_t>(i)].second);
  }
  EXPECT_EQ(TouchedFiles(fRoot.Path()), 0);
  EXPECT_EQ(TouchedFiles(cwd), 0);
  EXPECT_EQ(TouchedFiles(document->FilesCacheDir() + TDocumentFile::kWorkFolder), 0);

  // The key's working copy goes with the certificate record.
  Tv8ObjectHelper::MakeWeak(cert.get());
  certificates = nullptr;
  cert = nullptr;
  user.Logout();
  EXPECT_FALSE(fs::exists(keyFile));
}

TEST_F(SignersNodeTest, GzipConvertsATextFileAndGunzipReadsItBack) {
  const std::string converterName = Unique("Converters") + ".txt";
  StoreApp(converterName, TConverters::kParentID, kConverterSource);

  TSession& user = LogIn();
  StartScripts(user);
  TRef<TConverters> converters = user.GetConverters();
  ASSERT_TRUE(converters);
  ASSERT_EQ(converters->GetByInFormats({"txt", ".TXT"}).size(), 2u);
  const std::string text = "plain text\nwith lines\n";
  TDataRecord* document = NewDocument(user, {{"notes; rm -rf ~.txt", text}});
  TDocumentFile* file = document->Files()->GetFile(0);
  EXPECT_TRUE(file->CanConvert(".GZ"));
  const std::string target = fRoot.Path() + "/out dir/notes $(x).gz";
  fs::create_directories(fs::path(target).parent_path());
  bool done = false;
  std::string error;
  file->Convert(
      ".gz", target, [&] { done = true; },
      [&](TErrorData& e) {
        error = e._error ? Utf16ToUtf8(e._error) : "failed";
        done = true;
      });
  PumpUntil(user, done);
  ASSERT_TRUE(done);
  ASSERT_EQ(error, "");
  std::string output;
  ASSERT_EQ(RunTool({"gunzip", "-c", "--", target}, &output), 0) << output;
  EXPECT_EQ(output, text);
  EXPECT_EQ(TouchedFiles(fRoot.Path()), 0);
}

// The script classes of document files over a document a second session reads back: the members
// of a stored file and of a folder, what add makes of a path, a number and a file, conversion that
// settles its promise (refused for a format no converter offers) without throwing, and signing a
// link refused through its promise.
TEST_F(SignersNodeTest, ScriptsReadAddConvertAndSignTheFilesOfADocument) {
  const std::string converterName = Unique("Converters") + ".txt";
  StoreApp(converterName, TConverters::kParentID, kConverterSource);
  TSession& user = LogIn();
  StartScripts(user);
  // The class's module, so that its records have their script class.
  const std::string probe = user.AppsRootDir() + "probe.js";
  JSEval<void>(user, probe,
               "globalThis.imported = 'pending'; import('class:" + ClassNamed(user, fDocumentClass)->GetJSName() +
                   "').then(() => { imported = 'ok'; }, (e) => { imported = 'failed: ' + e; });");
  bool imported = false;
  for (int64_t until = MonotonicMs() + 20000; !imported && MonotonicMs() < until;) {
    user.JSContextProcessMessages(false);
    CheckSynchronize();
    imported = JSEval<std::string>(user, probe, "globalThis.imported") != "pending";
  }
  ASSERT_EQ(JSEval<std::string>(user, probe, "globalThis.imported"), "ok");
  const std::string text = "plain text\nwith lines\n";
  const std::string sources = fRoot.Path() + "/script sources";
  fs::create_directories(sources);
  std::ofstream(sources + "/a.pdf", std::ios::binary) << "%PDF-1.4 not really";
  std::ofstream(sources + "/plain.txt", std::ios::binary) << text;
  Store(ClassNamed(*fRootSession, fDocumentClass), {{"TITLE", Variant(std::string("stored"))}},
        {{"A.PDF", sources + "/a.pdf"}, {"plain.txt", sources + "/plain.txt"}});
  TRef<TDataRecords> documents = Records(user, fDocumentClass);
  ASSERT_EQ(documents->Count(), 1);
  TDataRecord* document = documents->Get<TDataRecord>(0);
  // The converters' formats are read from their modules at the script's first convert, during
  // its call (the program's earlier tests stored converters of the same format too).
  ASSERT_TRUE(user.GetConverters());
  TDocumentFile* plainFile = document->Files()->GetByName("plain.txt", false);
  document->CheckOut();
  document->Files()->InternalAdd("Folder", std::string(), true);
  const std::string existing = sources + "/existing.txt", missing = sources + "/missing.txt";
  std::ofstream(existing, std::ios::binary) << "the content of an existing file";
  const std::string converted = fRoot.Path() + "/converted/plain.gz", refused = fRoot.Path() + "/converted/plain.nope";
  fs::create_directories(fs::path(converted).parent_path());

  const TRef<Tv8Function> run = JSEval<TRef<Tv8Function>>(
      user, user.AppsRootDir() + "files.js",
      "(r, existing, missing, converted, refused) => {\n"
      "  const f = r.files, t = [];\n"
      "  const byName = (n) => { for (let i = 0; i < f.length; ++i) if (f[i].name === n) return f[i]; };\n"
      "  const a = byName('A.PDF'), folder = byName('Folder'), plain = byName('plain.txt');\n"
      "  t.push([a.name, a.ext, a.size, a.hash.length > 0, a.icon, a.isFolder].join());\n"

      "  t.push([folder.icon, folder.isFolder].join());\n"
      "  t.push([f[-1] === undefined, f[f.length] === undefined, DocumentFile.folderSeparator].join());\n"
      "  t.push([a.container instanceof DocumentFile, a.container.id === r.id, a.document.id === r.id].join());\n"
      "  const made = new DocumentFile('/ignored/path.txt');\n"
      "  t.push([made.name === '', made.container === undefined].join());\n"
      "  const added = f.add(existing), rel = f.add('rel.txt'), gone = f.add(missing);\n"
      "  t.push([added.name, added.size].join(), [rel.name, rel.size].join(), [gone.name, gone.size].join());\n"
      "  try { f.add(5); t.push('added a number'); } catch (e) { t.push(e.message); }\n"
      "  const clone = f.__clone();\n"
      "  t.push([clone.length, clone instanceof DocumentFiles, f.length].join());\n"
      "  globalThis.nope = 'pending'; globalThis.gz = 'pending';\n"
      "  try { plain.convert('.nope', refused).then(() => { nope = 'converted'; }, (e) => { nope = e.message; }); }\n"
      "  catch (e) { nope = 'threw ' + e.message; }\n"
      "  plain.convert('.gz', converted).then(() => { gz = 'converted'; }, (e) => { gz = e.message; });\n"
      "  globalThis.signed = 'pending';\n"
      "  const link = f.link(a);\n"
      "  try { link.signAsync(null).then(() => { signed = 'signed'; }, (e) => { signed = e.message; }); }\n"
      "  catch (e) { signed = 'threw ' + e.message; }\n"
      "  return t.join('\\n');\n"
      "}");
  const std::string lines =
      run->Call<std::string, TDataRecord*, std::string, std::string, std::string, std::string>(
          nullptr, document, existing, missing, converted, refused);
  EXPECT_EQ(lines,
            "A.PDF,.pdf,19,true,file.pdf,false\n"
            "folder,true\n"
            "true,true,/\n"
            "false,true,true\n"
            "true,true\n"
            "existing.txt,31\nrel.txt,0\nmissing.txt,0\n"
            "Invalid parameter! DocumentFiles.Add(fileOrFilePath) method accepts only file path or other file object "
            "as parameter.\n"
            "0,true,6");
  // The link's refusal and the conversion both come back through the callbacks.
  bool settled = false;
  const auto check = [&] {
    settled = JSEval<std::string>(user, probe, "[signed, nope, gz].includes('pending')") == "false";
  };
  const int64_t deadline = MonotonicMs() + 30000;
  while (!settled && MonotonicMs() < deadline) {
    user.JSContextProcessMessages(false);
    CheckSynchronize();
    check();
    if (!settled) ::usleep(1000);
  }
  EXPECT_EQ(JSEval<std::string>(user, probe, "globalThis.signed"), "Cannot sign link to a file!");
  const std::string nope = JSEval<std::string>(user, probe, "globalThis.nope");
  EXPECT_EQ(nope.rfind("No matching converter found to convert", 0), 0u) << nope;
  EXPECT_EQ(JSEval<std::string>(user, probe, "globalThis.gz"), "converted");
  EXPECT_TRUE(plainFile->CanConvert(".gz"));
  std::string output;
  ASSERT_EQ(RunTool({"gunzip", "-c", "--", converted}, &output), 0) << output;
  EXPECT_EQ(output, text);
  EXPECT_FALSE(fs::exists(refused));

  // Saved without the link, the added files are on the node as the script made them.
  TDocumentFiles* files = document->Files();
  for (int32_t i = files->Count() - 1; i >= 0; --i)
    if (files->GetFile(i)->IsLink()) files->Delete(i);
  document->Save();
  document->CheckIn(-1, -1, "files a script added");
  TSession& second = LogIn();
  TRef<TDataRecords> stored = Records(second, fDocumentClass);
  ASSERT_EQ(stored->Count(), 1);
  TDocumentFiles* read = stored->Get<TDataRecord>(0)->Files();
  TDocumentFile* copy = read->GetByName("existing.txt", false);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Hash(), GetHashString(Read(existing)));
  copy->Retrieve(false, std::string());
  EXPECT_EQ(Read(copy->Path()), Read(existing));
  TDocumentFile* empty = read->GetByName("rel.txt", false);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetSize(), 0);
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_signers"); }
