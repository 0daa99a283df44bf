// Client.ScriptDocumentFiles.Node.test.cpp - the script classes of document files against a real
// node (kestrova.server in a private root on a loopback port, on the embedded SQLite or, with
// --driver=postgres, on a throwaway PostgreSQL cluster), each script run through JSEval of a
// logged-in session over the files of a document class:
// - icons, a file made by new, add of a file object, append into a folder and onto the document,
//   the clone of a list, a link and deleteAll on a new document;
// - a stored document's file retrieved to its path, replaced and saved for a second session to
//   read back, a refresh with and without clearing the cache, and deleteAll saved;
// - a file's versions and a revert to its first one through the script;
// - a signature the file model refuses and a converter that fails both reject their promises with
//   the refusal's text and throw nothing, and a script that ignores convert's promise still gets
//   its conversion.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Client.Converter.h"
#include "Client.DataClass.h"
#include "Client.DataRecord.h"
#include "Client.DataRecords.h"
#include "Client.DocumentFile.h"
#include "Client.DocumentFiles.h"
#include "Client.Session.ScriptHost.h"
#include "Client.Session.h"
#include "ClientNode.h"
#include "Common.ClassDefinition.h"
#include "Common.MainThread.h"
#include "Common.Rtl.SysUtils.h"
#include "FakeDataClass.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

//! The working copy holds these bytes, a second newer than the time it had.
void Write(TDocumentFile* file, const std::string& bytes) {
  const bool existed = fs::exists(file->Path());
  const auto before = existed ? fs::last_write_time(file->Path()) : fs::file_time_type::clock::now();
  if (existed) fs::permissions(file->Path(), fs::perms::owner_write, fs::perm_options::add);
  fs::create_directories(fs::path(file->Path()).parent_path());
  std::ofstream(file->Path(), std::ios::binary | std::ios::trunc) << bytes;
  fs::last_write_time(file->Path(), before + std::chrono::seconds(1));
}

//! The program's working directory: a context makes its apps root the working directory.
const fs::path kStartDir = fs::current_path();

class ScriptDocumentFilesNodeTest : public ClientNodeTest {
protected:
  void SetUp() override {
    ClientNodeTest::SetUp();
    TKestrovaJS::_safeMode = false;
    fRootSession = &LogIn();
    fClassName = Unique("KS_SDF");
    TClassDefinition definition;
    TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
    fKeep = AddClass(*fRootSession, fClassName, TDataClass::kFiles | TDataClass::kFileIntegrity, definition);
    fClass = ClassNamed(*fRootSession, fClassName);
    ASSERT_TRUE(fClass);
  }
  void TearDown() override {
    fDocuments.clear();
    fStored = nullptr;
    fList = nullptr;
    fKeep = nullptr;
    ClientNodeTest::TearDown();
    fs::current_path(kStartDir);
  }

  //! The session's context, with the class's module imported so that its records have their
  //! script class.
  void StartScripts(TSession& session) {
    session.SetPreludeStepTimeout(20000);
    session.SetAppInstanceTimeout(20000);
    session.JSEngineCreate();
    session.JSExportClasses();
    session.JSContextCreate(false);
    Eval(session, "globalThis.imported = 'pending'; import('class:" + ClassNamed(session, fClassName)->GetJSName() +
                      "').then(() => { imported = 'ok'; }, (e) => { imported = 'failed: ' + e; }); ''");
    Await(session, "imported");
    ASSERT_EQ(Eval(session, "imported"), "ok");
  }
  static std::string Eval(TSession& session, const std::string& source) {
    return JSEval<std::string>(session, session.AppsRootDir() + "probe.js", source);
  }
  static TRef<Tv8Function> Script(TSession& session, const std::string& source) {
    return JSEval<TRef<Tv8Function>>(session, session.AppsRootDir() + "files.js", source);
  }
  //! Pumps the context until none of the globals reads "pending", for at most 30 s.
  static void Await(TSession& session, const std::string& globals) {
    const std::string pending = "[" + globals + "].includes('pending') ? 'pending' : 'settled'";
    for (const int64_t until = MonotonicMs() + 30000; MonotonicMs() < until;) {
      session.JSContextProcessMessages(false);
      CheckSynchronize();
      if (Eval(session, pending) == "settled") return;
      ::usleep(1000);
    }
    ADD_FAILURE() << "still pending: " << globals;
  }

  //! A new document of the session with files made from those names and texts.
  TDataRecord* NewDocument(TSession& session, const std::vector<std::pair<std::string, std::string>>& files) {
    auto record = session.New<TDataRecord>(ClassNamed(session, fClassName), nullptr);
    fDocuments.emplace_back(record.get());
    const std::string sources = fRoot.Path() + "/sources/" + NewGuid();
    fs::create_directories(sources);
    int n = 0;
    for (const auto& [name, text] : files) {
      const std::string path = sources + "/" + std::to_string(++n);
      std::ofstream(path, std::ios::binary) << text;
      record->Files()->Add(name, path);
    }
    return fDocuments.back().get();
  }

  //! Root's document with these files, saved and checked in as its first version; its id.
  std::string StoreDocument(const std::map<std::string, std::string>& files) {
    fList = MakeRef<TDataRecords>(fRootSession, fClass, false);
    fStored = fList->AddRecord();
    if (fStored->IsValueNull("ID")) fStored->SetValueByName("ID", Variant(NewGuid()));
    fStored->SetValueByName("TITLE", Variant(std::string("files")));
    fStored->SetValueByName("STATUS", Variant(int32_t(1)));
    fStored->SetValueByName("WVER", fStored->GetValueByName("ID"));
    fStored->SetValueByName("WVERC", Variant(fRootSession->GetLoggedUser()->GetID()));
    for (const auto& [name, bytes] : files) {
      const std::string source = fRoot.Path() + "/source-" + name;
      std::ofstream(source, std::ios::binary) << bytes;
      fStored->Files()->Add(name, source);
      fs::remove(source);
    }
    fStored->Save();
    fStored->CheckIn(-1, -1, "first");
    return fStored->GetID();
  }

  //! The document as a fresh session reads it below a cache root of its own.
  TRef<TDataRecord> ReadDocument(TSession& session, const std::string& id) {
    auto record = session.Get<TDataRecord>(ClassNamed(session, fClassName), false, id, nullptr);
    if (!record.get()) throw std::runtime_error("the document was not read back");
    return TRef<TDataRecord>(record.get());
  }
  //! The files of the document as a fresh session reads them from the node, with their bytes.
  std::map<std::string, std::string> ReadBack(const std::string& id) {
    TSession& reader = LogIn();
    TReaderCache cache(fRoot.Path() + "/reader-" + std::to_string(++fReads));
    const TRef<TDataRecord> record = ReadDocument(reader, id);
    std::map<std::string, std::string> found;
    for (TDocumentFile* file : record->Files()->AllFiles()) {
      file->Retrieve(false, {}, true);
      found[file->GetName()] = Bytes(file->Path());
    }
    return found;
  }

  TSession* fRootSession = nullptr;
  std::string fClassName;
  TRef<TDataClass> fKeep;
  TRef<IDataClass> fClass;
  TRef<TDataRecords> fList;
  TRef<TDataRecord> fStored;
  std::vector<TRef<TDataRecord>> fDocuments;
  int fReads = 0;
};

// On a new document: the icon of a file, of a file without extension and of a folder; a file made
// by new; add of another document's file; append into a folder's list (the file then in that
// folder) and onto the document; the clone of a list of three, and of a folder's list, which adds
// into the folder; a link to another document's file; deleteAll of a folder.
TEST_F(ScriptDocumentFilesNodeTest, ANewDocumentsFilesThroughTheListMembers) {
  TSession& session = LogIn();
  StartScripts(session);
  TDataRecord* document = NewDocument(session, {{"notes.txt", "some notes"}, {"README", "read me"}});
  document->Files()->InternalAdd("Folder", std::string(), true);
  const std::string copiedBytes = "the bytes of another document's file";
  TDataRecord* other = NewDocument(session, {{"source.bin", copiedBytes}, {"linked.txt", "a linked file"}});

  const TRef<Tv8Function> run = Script(
      session,
      "(r, other) => {\n"
      "  const f = r.files, t = [];\n"
      "  const byName = (list, n) => { for (let i = 0; i < list.length; ++i) if (list[i].name === n) return list[i]; };\n"
      "  const folder = byName(f, 'Folder');\n"
      "  t.push(['notes.txt', 'README', 'Folder'].map((n) => byName(f, n).icon).join());\n"
      // new: no name, no content, no list, record or folder.
      "  const made = new DocumentFile('made.txt');\n"
      "  t.push([JSON.stringify(made.name), made.size, made.container === undefined, made instanceof DocumentFile]"
      ".join());\n"
      // add of a file object: a copy of it in this list.
      "  const source = other.files[0], copied = f.add(source);\n"
      "  t.push([copied.name, copied.size === source.size, copied.hash === source.hash, copied !== source,\n"
      "          copied.document.id === r.id, source.document.id === other.id, other.files.length === 2].join());\n"
      // append: the same object, afterwards in the list's folder or on the document.
      "  const inFolder = new DocumentFile('x'), onTop = new DocumentFile('y');\n"
      "  inFolder.name = 'appended.txt'; onTop.name = 'top.txt';\n"
      "  const before = [f.length, folder.files.length];\n"
      "  const a = folder.files.append(inFolder), b = f.append(onTop);\n"
      "  t.push([a === inFolder, b === onTop, inFolder.container instanceof DocumentFile,\n"
      "          inFolder.container.id === folder.id, folder.files.length - before[1], f.length - before[0]].join());\n"
      // the clone of three files is an empty list of the same kind; the list keeps its files.
      "  const three = new DocumentFiles();\n"
      "  for (const n of ['1', '2', '3']) { const d = new DocumentFile(n); d.name = n + '.txt'; three.append(d); }\n"
      "  const clone = three.__clone(), docClone = f.__clone();\n"
      "  t.push([three.length, clone.length, clone instanceof DocumentFiles, clone !== three, docClone.length,\n"
      "          f.length === before[0] + 1].join());\n"
      // a folder list's clone keeps the document and the folder: what it adds lies in that folder.
      "  const folderClone = folder.files.__clone(), inClone = folderClone.add('in clone.txt');\n"
      "  t.push([folderClone.length, inClone.name, inClone.container.id === folder.id, inClone.document.id === r.id,\n"
      "          folder.files.length].join());\n"
      // a link to another document's file.
      "  const linked = byName(other.files, 'linked.txt'), link = f.link(linked);\n"
      "  t.push([link.isLink, linked.isLink, link.name, link.size === linked.size,\n"
      "          link.hash === linked.hash, link.container.id === r.id, link.document.id === r.id].join());\n"
      // deleteAll of the folder's list; delete outside a list changes nothing.
      "  const length = f.length; f.delete(length); f.delete(-1);\n"
      "  folder.files.deleteAll();\n"
      "  t.push([folder.files.length, f.length === length, byName(f, 'Folder') === folder].join());\n"
      "  return t.join('\\n');\n"
      "}");
  ASSERT_TRUE(run);
  const std::string lines = run->Call<std::string, TDataRecord*, TDataRecord*>(nullptr, document, other);
  EXPECT_EQ(lines,
            "file.txt,file,folder\n"
            "\"\",0,true,true\n"
            "source.bin,true,true,true,true,true,true\n"
            "true,true,true,true,1,1\n"
            "3,0,true,true,0,true\n"
            "1,Folder/in clone.txt,true,true,1\n"
            "true,false,linked.txt,true,true,true,true\n"
            "0,true,true");
  // The copy holds the bytes of its source in its own working copy.
  TDocumentFile* copied = document->Files()->GetByName("source.bin", false);
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied->Path(), other->Files()->GetFile(0)->Path());
  EXPECT_EQ(Bytes(copied->Path()), copiedBytes);
}

// A stored document's file: retrieve puts its bytes at its path; refresh reloads the list, with or
// without clearing its cache, and drops a file not saved; replace then save stores the new
// bytes on the node for a second session; deleteAll then save leaves the document without files.
TEST_F(ScriptDocumentFilesNodeTest, RetrieveReplaceRefreshAndDeleteAllOfAStoredDocument) {
  const std::string first = "the stored bytes", second = "the bytes the script put in";
  const std::string id = StoreDocument({{"a.txt", first}, {"b.txt", "another file"}});

  TSession& writer = LogIn();
  StartScripts(writer);
  const TRef<TDataRecord> written = ReadDocument(writer, id);
  const std::string replacement = fRoot.Path() + "/replacement.txt";
  std::ofstream(replacement, std::ios::binary) << second;

  const TRef<Tv8Function> retrieve = Script(writer,
                                            "(r) => {\n"
                                            "  const a = r.files[0];\n"
                                            "  a.retrieve();\n"
                                            "  return [a.name, a.path].join('\\n');\n"
                                            "}");
  ASSERT_TRUE(retrieve);
  TDocumentFile* a = written->Files()->GetByName("a.txt", false);
  ASSERT_NE(a, nullptr);
  // Root's save left its working copy where this session's goes: only retrieve brings it back.
  fs::remove(a->Path());
  ASSERT_FALSE(fs::exists(a->Path()));
  EXPECT_EQ((retrieve->Call<std::string, TDataRecord*>(nullptr, written.get())), "a.txt\n" + a->Path());
  EXPECT_EQ(Bytes(a->Path()), first);

  // refresh reloads the list from the node, with its cache cleared or not.
  const TRef<Tv8Function> refresh = Script(writer,
                                           "(r, clear) => {\n"
                                           "  const before = r.files.length;\n"
                                           "  r.files.refresh(clear);\n"
                                           "  return [before, r.files.length, r.files[0].name].join();\n"
                                           "}");
  ASSERT_TRUE(refresh);
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear);
    EXPECT_EQ((refresh->Call<std::string, TDataRecord*, bool>(nullptr, written.get(), clear)), "2,2,a.txt");
  }
  // A file added but not saved goes with a refresh.
  const TRef<Tv8Function> unsaved = Script(writer,
                                           "(r) => {\n"
                                           "  r.checkOut(); r.files.add('unsaved.txt');\n"
                                           "  const added = r.files.length;\n"
                                           "  r.files.refresh(true);\n"
                                           "  return [added, r.files.length].join();\n"
                                           "}");
  ASSERT_TRUE(unsaved);
  EXPECT_EQ((unsaved->Call<std::string, TDataRecord*>(nullptr, written.get())), "3,2");

  const TRef<Tv8Function> replace = Script(writer,
                                           "(r, p) => {\n"
                                           "  const a = r.files[0];\n"
                                           "  a.replace(p);\n"
                                           "  const changed = a.isChanged;\n"
                                           "  r.save(); r.checkIn();\n"
                                           "  return [changed, a.size, a.hash].join();\n"
                                           "}");
  ASSERT_TRUE(replace);
  EXPECT_EQ((replace->Call<std::string, TDataRecord*, std::string>(nullptr, written.get(), replacement)),
            "true," + std::to_string(second.size()) + "," + GetHashString(second));
  const std::map<std::string, std::string> stored = ReadBack(id);
  EXPECT_EQ(stored, (std::map<std::string, std::string>{{"a.txt", second}, {"b.txt", "another file"}}));


  const TRef<Tv8Function> deleteAll = Script(writer,
                                             "(r) => {\n"
                                             "  r.checkOut(); r.files.deleteAll();\n"
                                             "  const left = r.files.length;\n"
                                             "  r.save(); r.checkIn();\n"
                                             "  return left;\n"
                                             "}");
  ASSERT_TRUE(deleteAll);
  EXPECT_EQ((deleteAll->Call<int32_t, TDataRecord*>(nullptr, written.get())), 0);
  EXPECT_TRUE(ReadBack(id).empty());
}

// A file checked in twice: its versions through the script, the same list on every read, and the
// first of them made current again, which a fresh session reads as the document's newest version.
TEST_F(ScriptDocumentFilesNodeTest, AFileVersionRevertsToThisThroughTheScript) {
  const std::string id = StoreDocument({{"a.txt", "version one"}});
  fStored->CheckOut();
  TDocumentFile* current = fStored->Files()->GetByName("a.txt", false);
  current->Retrieve();
  Write(current, "version two");
  fStored->Save();
  fStored->CheckIn(-1, -1, "second");
  ASSERT_EQ(ReadBack(id), (std::map<std::string, std::string>{{"a.txt", "version two"}}));

  StartScripts(*fRootSession);
  const TRef<Tv8Function> revert = Script(*fRootSession,
                                          "(r) => {\n"
                                          "  const a = r.files[0], v = a.versions;\n"
                                          "  let oldest = v[0];\n"
                                          "  for (let i = 1; i < v.length; ++i)\n"
                                          "    if (v[i].versionMajor < oldest.versionMajor ||\n"
                                          "        (v[i].versionMajor === oldest.versionMajor &&\n"
                                          "         v[i].versionMinor < oldest.versionMinor)) oldest = v[i];\n"
                                          "  const seen = [v instanceof DocumentFiles, a.versions === v, v.length >= 2,\n"
                                          "                oldest.name, oldest.isLatestVersion];\n"
                                          "  oldest.revertoToThis();\n"
                                          "  return seen.join();\n"
                                          "}");
  ASSERT_TRUE(revert);
  const std::string versionBefore = fStored->VersionID();
  EXPECT_EQ((revert->Call<std::string, TDataRecord*>(nullptr, fStored.get())), "true,true,true,a.txt,false");
  EXPECT_FALSE(fStored->IsCheckedOut());
  EXPECT_NE(fStored->VersionID(), versionBefore);
  EXPECT_EQ(ReadBack(id), (std::map<std::string, std::string>{{"a.txt", "version one"}}));
}

// What scripts read of a stored file and of its document, against what the native records hold:
// the file's names, archive, build, times and flags; the document's version date and integrity;
// the check-out as the user who holds it reads it (by me, and the working copy written since the
// retrieve is modified and changed locally) and a record of it as another user reads it (not by me).
TEST_F(ScriptDocumentFilesNodeTest, AStoredFilesPropertiesAndItsDocumentsCheckOutAsScriptsReadThem) {
  const std::string id = StoreDocument({{"report.txt", "the report"}});
  TSession& writer = LogIn();
  StartScripts(writer);
  const TRef<TDataRecord> doc = ReadDocument(writer, id);
  TDocumentFile* file = doc->Files()->GetByName("report.txt", false);
  ASSERT_NE(file, nullptr);
  file->Retrieve(false, {}, true);
  // Times within ten minutes of now: the document was stored by this test.
  const char* const kRead =
      "(r) => {\n"
      "  const a = r.files[0], recent = (d) => d instanceof Date && Math.abs(Date.now() - d.getTime()) < 600000;\n"
      "  return JSON.stringify({names: [a.shortName, a.nameWithoutExtension, a.shortNameWithoutExtension],\n"
      "    archive: a.archiveId, build: a.versionBuild, written: recent(a.lastWriteTime),\n"
      "    signed: [a.isSigned, a.lastSignedHash, a.signTime instanceof Date && !recent(a.signTime), a.canSign],\n"
      "    packed: [a.isCompressed, a.isEncrypted], local: [a.isModifiedLocally, a.isChangedLocally],\n"
      "    out: [a.isCheckedOutByMe, a.isCheckedOutNOTByMe, r.isCheckedOutByMe, r.isCheckedOutNOTByMe],\n"
      "    file: [a.ext, a.isFolder, a.isNew, a.isReadOnly, a.isCheckedOut, a.isModified,\n"
      "           a.versionCreator === null ? null : a.versionCreator.isRoot],\n"
      "    version: recent(r.versionDate), integrity: r.checkIntegrity()});\n"
      "}";
  const auto expected = [&](TDataRecord* record, TDocumentFile* f, bool local, bool byMe, bool notByMe) {
    const auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    return "{\"names\":[\"report.txt\",\"report\",\"report\"],\"archive\":\"" + f->ArchiveID() +
           "\",\"build\":" + std::to_string(f->VersionBuild()) + ",\"written\":true,\"signed\":[false,\"" +
           f->LastSignedHash() + "\",true," + b(f->CanSign()) + "],\"packed\":[" + b(f->GetIsCompressed()) + "," +
           b(f->GetIsEncrypted()) + "],\"local\":[" + b(local) + "," + b(local) + "],\"out\":[" + b(byMe) + "," +
           b(notByMe) + "," + b(byMe) + "," + b(notByMe) + "],\"file\":[\"" + f->GetExt() + "\",false,false," +
           b(f->TRecord::ReadOnly()) + "," + b(byMe) + "," + b(f->IsModified()) + "," +
           (f->VersionCreator() ? b(f->VersionCreator()->IsRoot()) : std::string("null")) +
           "],\"version\":true,\"integrity\":" +
           b(record->CheckIntegrity()) + "}";
  };
  const TRef<Tv8Function> read = Script(writer, kRead);
  ASSERT_TRUE(read);
  EXPECT_FALSE(file->ArchiveID().empty());
  EXPECT_EQ((read->Call<std::string, TDataRecord*>(nullptr, doc.get())), expected(doc.get(), file, false, false, false));
  doc->CheckOut();
  Write(file, "the report, edited");
  EXPECT_EQ((read->Call<std::string, TDataRecord*>(nullptr, doc.get())), expected(doc.get(), file, true, true, false));

  // The document as another user's session reads it (that user may not open its files), handed
  // to a script of the same context (one engine per thread): checked out, but not by that user.
  const std::string name = Unique("sdfreader");
  const std::string user = AddUser(*fRootSession, name, name + " secret");
  LetRead({"SYS$CLASS", "SYS$DATA", fClassName}, {{user, name}});
  TSession& reader = LogIn(name, name + " secret");
  const TRef<TDataRecord> seen = ReadDocument(reader, id);
  const TRef<Tv8Function> readOut = Script(writer, "(r) => [r.isCheckedOutByMe, r.isCheckedOutNOTByMe].join()");
  ASSERT_TRUE(readOut);
  EXPECT_EQ((readOut->Call<std::string, TDataRecord*>(nullptr, seen.get())), "false,true");
  EXPECT_TRUE(seen->IsCheckedOutNOTByMe());

  // A file's delete takes it off the document once the document is saved.
  const TRef<Tv8Function> drop =
      Script(writer, "(r) => { r.files[0].delete(); r.save(); r.checkIn(); return String(r.isCheckedOut); }");
  ASSERT_TRUE(drop);
  EXPECT_EQ((drop->Call<std::string, TDataRecord*>(nullptr, doc.get())), "false");
  EXPECT_TRUE(ReadBack(id).empty());
}

// A converter application whose module converts to "copy" by copying and refuses "refuse".
const char* const kConverterSource = R"JS(import { copyFile } from 'node:fs/promises';
export class txt extends Converter {
  static get formats() { return [{ format: 'copy', label: 'Copy' }, { format: 'refuse', label: 'Refuse' }]; }
  static async convert(fin, fout, format) {
    if (format !== 'copy') throw new Error('the converter refuses ' + format);
    await copyFile(fin, fout);
  }
}
)JS";

// signAsync and convert never throw: a signature the file model refuses, a format no converter
// offers and a converter that fails reject their promises with the refusal's text, a conversion
// resolves with the output in place, and a script that ignores the promises still returns and
// still gets its conversion.
TEST_F(ScriptDocumentFilesNodeTest, SignAndConvertSettleTheirPromisesAndNeverThrow) {
  StoreApplication(*fRootSession, Unique("Converters") + ".txt", kConverterSource, TConverters::kParentID);
  const std::string text = "a text to convert\n";
  const std::string id = StoreDocument({{"plain.txt", text}});

  TSession& session = LogIn();
  StartScripts(session);
  ASSERT_TRUE(session.GetConverters());
  const TRef<TDataRecord> stored = ReadDocument(session, id);
  TDataRecord* fresh = NewDocument(session, {{"unsigned.xyz", "no signer for this type"}});
  const std::string out = fRoot.Path() + "/converted";
  fs::create_directories(out);

  const TRef<Tv8Function> run = Script(
      session,
      "(stored, fresh, out) => {\n"
      "  const plain = stored.files[0], t = [];\n"
      "  globalThis.results = {};\n"
      "  const watch = (key, call) => {\n"
      "    results[key] = 'pending';\n"
      "    try {\n"
      "      const p = call();\n"
      "      t.push(key + ':' + (p instanceof Promise));\n"
      "      p.then(() => { results[key] = 'resolved'; }, (e) => { results[key] = e.message; });\n"
      "    } catch (e) { results[key] = 'threw ' + e.message; }\n"
      "  };\n"
      "  watch('notCheckedOut', () => plain.signAsync(null));\n"
      "  watch('noSigner', () => fresh.files[0].signAsync(null));\n"
      "  watch('noConverter', () => plain.convert('.nope', out + '/plain.nope'));\n"
      "  watch('refused', () => plain.convert('.refuse', out + '/plain.refuse'));\n"
      "  watch('copied', () => plain.convert('.copy', out + '/plain.copy'));\n"
      "  return t.join();\n"
      "}");
  ASSERT_TRUE(run);
  EXPECT_EQ((run->Call<std::string, TDataRecord*, TDataRecord*, std::string>(nullptr, stored.get(), fresh, out)),
            "notCheckedOut:true,noSigner:true,noConverter:true,refused:true,copied:true");
  const std::vector<std::string> keys = {"notCheckedOut", "noSigner", "noConverter", "refused", "copied"};
  std::string all;
  for (const std::string& key : keys) all += (all.empty() ? "results." : ", results.") + key;
  Await(session, all);
  const struct {
    const char* Key;
    std::string Expected;
  } cases[] = {
      {"notCheckedOut", "Check out the document before signing!"},
      {"noSigner", "Signing module .xyz does not exist in the system"},
      {"noConverter", "No matching converter found to convert"},
      // The module's error as the runtime reports a rejection: its kind, then its message.
      {"refused", "Error: the converter refuses refuse"},
      {"copied", "resolved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Key);
    const std::string settled = Eval(session, std::string("results.") + c.Key);
    EXPECT_EQ(settled.find(c.Expected), 0u) << settled;
    EXPECT_EQ(settled.find("threw"), std::string::npos) << settled;
  }
  EXPECT_EQ(Bytes(out + "/plain.copy"), text);
  EXPECT_FALSE(fs::exists(out + "/plain.refuse"));
  EXPECT_FALSE(fs::exists(out + "/plain.nope"));

  // A script that drops the promises returns as before, and its conversion still lands.
  const TRef<Tv8Function> ignore = Script(session,
                                          "(stored, out) => {\n"
                                          "  const plain = stored.files[0];\n"
                                          "  plain.convert('.refuse', out + '/ignored.refuse');\n"
                                          "  plain.convert('.nope', out + '/ignored.nope');\n"
                                          "  plain.convert('.copy', out + '/ignored.copy');\n"
                                          "  return 'returned';\n"
                                          "}");
  ASSERT_TRUE(ignore);
  EXPECT_EQ((ignore->Call<std::string, TDataRecord*, std::string>(nullptr, stored.get(), out)), "returned");
  // The copy is in place once it holds every byte (copyFile makes the file before it writes).
  for (const int64_t until = MonotonicMs() + 30000; Bytes(out + "/ignored.copy") != text && MonotonicMs() < until;) {
    session.JSContextProcessMessages(false);
    CheckSynchronize();
    ::usleep(1000);
  }
  EXPECT_EQ(Bytes(out + "/ignored.copy"), text);
  EXPECT_EQ(Eval(session, "'still running'"), "still running");
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) {
  return kestrova::test::ClientNodeMain(argc, argv, "ks_client_script_document_files");
}
