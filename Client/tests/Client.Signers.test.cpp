// Client.Signers.test.cpp - certificates, signers and converters: the session's lists of them, the
// choice of an application by file type or format, the modules' formats and the hand-over of a
// document file to a signer or a converter, in a real context over the real runtime. The session
// is logged in over a fake that serves the application records' files and answers the list reads,
// with an application class "SYS$APP" and a certificate class "SYS$CERT" of the tests' own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Client.Certificate.h"
#include "Client.Converter.h"
#include "Client.DocumentFile.h"
#include "Client.Session.ScriptHost.h"
#include "Client.Signer.h"
#include "Common.Attributes.h"
#include "Common.Condition.h"
#include "Common.Rtl.Unicode.h"
#include "DataClassTestSupport.h"
#include "DocumentFilesTestSupport.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

//! The message of the exception that call raises; "no error" when it raises none.
template <class F>
std::string MessageOf(F&& call) {
  // Only exceptions derived from std::exception become text; others pass through to the test
  // framework. Since the result is a string in either case, a call that raises nothing makes the
  // callers' find() return npos, and the check fails with a plain message.
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// A signer for pdf files: "fail" writes half an output and fails, "inplace" signs its input in
// place, anything else gets an output "signed:" followed by the input.
const char* const kPdfSigner = R"JS(import { readFileSync, writeFileSync } from 'node:fs';
export class pdf extends Signer {
  static async sign(fin, fout, cert) {
    const text = readFileSync(fin, 'utf8');
    if (text === 'fail') { writeFileSync(fout, 'half'); throw new Error('the signer failed'); }
    if (text === 'inplace') { writeFileSync(fin, 'signed in place'); return; }
    writeFileSync(fout, 'signed:' + text + (cert == null ? ':nocert' : ':cert'));
  }
}
)JS";

// The module puts the format it was handed in front of the text, so the output file itself shows
// in which spelling the format arrived. The exported class is called txt because the extension in
// the application's name, as in "Converters.txt", selects the class. Its one format is offered
// with a dot, '.gz', while callers ask for it in other spellings.
const char* const kTxtConverter = R"JS(import { readFileSync, writeFileSync } from 'node:fs';
export class txt extends Converter {
  static get formats() { return [{ format: '.gz', label: 'Gzip' }]; }
  static async convert(fin, fout, format) { writeFileSync(fout, format + ':' + readFileSync(fin, 'utf8')); }
}
)JS";

// Fixture that puts two document classes, applications and certificates, beside the base fixture's
// own class and hands them to the session through its cache. Reads are scripted: a test queues the
// rows or file sets first and then makes the call that uses them up, so the order of queueing has
// to follow the order of the reads. Tests that run module code call Start() before anything else.
class SignersTest : public DocumentFilesTest {
protected:
  void SetUp() override {
    // The working directory belongs to the whole process, so it is put to a fixed place here
    // whatever ran before.
    fs::current_path("/");
    DocumentFilesTest::SetUp();
    // Works on a copy of the list, so the extra file does not get into the definitions other tests
    // share.
    std::vector<std::string> definitions = kDefinitionFiles;
    definitions.push_back("generators.fields");
    for (const std::string& file : definitions)
      fs::copy_file(BuildDefinitionDir() + file, Environment().ApplicationDir() + file,
                    fs::copy_options::overwrite_existing);
    TKestrovaJS::_safeMode = false;
    fApps = DataRecordsTest::MakeClass("SYS$APP", "App", true);
    fApps->ID = "00000000000000000000000000000012";
    fApps->Flags |= TFakeDataClass::kDocumentClass;
    fApps->Granted = TRights("w,fa,x");
    for (const char* f : {"LABEL", "TYP", "PARENT"}) fApps->AddField(f);
    fCerts = DataRecordsTest::MakeClass("SYS$CERT", "Certificate", true);
    fCerts->ID = "00000000000000000000000000000016";
    fCerts->Flags |= TFakeDataClass::kDocumentClass;
    fCerts->Granted = TRights("w,fa,fc");
    fCerts->AddField("PWD");
    fCerts->AddField("EDAT", TDataClassField::DataType::dtDateTime);
    // The order of this list matters: the certificate class sits at index 1, and a test removes it
    // by that position.
    fClasses = MakeRef<TTestClasses>();
    fClasses->List = {TRef<IDataClass>(fApps.get()), TRef<IDataClass>(fCerts.get()), TRef<IDataClass>(fClass)};
    // Overwrites the cached class list, so that the session finds the two classes made above. A
    // test that logs in itself has to put the list back afterwards.
    fSession->SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(fClasses.get()));
  }
  // The session goes first, while the fixture still holds the classes its records refer to; then
  // the references are dropped, and the base fixture cleans up last.
  void TearDown() override {
    fSession.reset();
    fs::current_path("/");
    fClasses = nullptr;
    fApps = fCerts = nullptr;
    DocumentFilesTest::TearDown();
  }

  // The order is fixed: limits first, so that they apply from the first script on, then the
  // engine, then the exported classes, and the context last, which is built from both.
  void Start() {
    fSession->SetPreludeStepTimeout(5000);
    fSession->SetAppInstanceTimeout(5000);
    fSession->JSEngineCreate();
    fSession->JSExportClasses();
    fSession->JSContextCreate(false);
  }

  //! Application rows (id, name) as the node answers a list read.
  void QueueApps(const std::vector<std::pair<std::string, std::string>>& rows) {
    // Has to run before the call that reads the list, since the fake hands out the answers queued
    // beforehand.
    fReading->Answers.push_back({Rows(rows, "MAIN")});
  }

  //! The application's record with its one file "index.mjs" of that source, known to the
  //! session's application cache as the module loader looks it up.
  template <class T>
  TRef<T> Stored(const TRef<T>& app, const std::string& source) {
    // The archive name is built from the record's ID, "ARCH-S1" for S1, so several applications in
    // one test keep separate sources.
    const std::string archive = "ARCH-" + app->GetID();
    fFiles->Stored[archive] = source;
    fFiles->FileSets.push_back(FileSet({TFileRow("index.mjs", archive)}));
    // Asking for the main file here makes the record read its file set at once. If the read were
    // left for later, another record's file set could be queued meanwhile and the two would be
    // confused.
    EXPECT_NE(app->Main(), nullptr);
    fSession->ApplicationCache(app->GetName()).Application = TRef<TApplication>(app.get());
    return app;
  }
  template <class T>
  TRef<T> NewApp(const std::string& id, const std::string& name) {
    TRef<T> app = MakeRef<T>(fSession.get(), TRef<IDataClass>(fApps.get()), nullptr);
    Put(app, "ID", Variant(id));
    Put(app, "NAME", Variant(name));
    Put(app, "VER", Variant(std::string("V0000000000000000000000000000001")));
    // Set after the fields are filled: the record then counts as one loaded from the store, and
    // not as a new or edited one.
    app->InternalSetStatus(usUnmodified);
    return app;
  }

  //! Pumps the context until done is set (or a bound of rounds passed).
  void PumpUntil(const bool& done) {
    // The flag comes by reference, so a callback run inside the loop ends it. Each round lets the
    // script context work and then runs calls queued for the main thread, as a completion may need
    // both. A callback that does not come ends the loop after 500 rounds with the flag still
    // false, so callers have to check it or the result.
    for (int i = 0; i < 500 && !done; ++i) {
      fSession->JSContextProcessMessages(false);
      CheckSynchronize();
    }
  }

  //! A saved certificate of that name (checked out unless said otherwise) with those files.
  TRef<TCertificate> Certificate(const std::string& name, const std::vector<TFileRow>& files, bool checkedOut = true) {
    TRef<TCertificate> cert = MakeRef<TCertificate>(fSession.get(), TRef<IDataClass>(fCerts.get()), nullptr);
    Put(cert, "ID", Variant(std::string("E0000000000000000000000000000001")));
    Put(cert, "NAME", Variant(name));
    Put(cert, "VER", Variant(std::string("V0000000000000000000000000000001")));
    // The parameter changes STATUS alone; WVERC names the test user in both cases. ID and VER are
    // the same for each certificate made here, so two of them in one test differ by name and
    // files.
    Put(cert, "STATUS", Variant(checkedOut ? 1 : 0));
    Put(cert, "WVERC", Variant(std::string(kUserID)));
    cert->InternalSetStatus(usUnmodified);
    fFiles->FileSets.push_back(FileSet(files));
    // Reads the files now, so that the set queued just above goes to this certificate and not to a
    // later one.
    EXPECT_NE(cert->Files(), nullptr);
    return cert;
  }

  static TRef<IParameters> Values() { return TRef<IParameters>(MakeRef<TParameters>().get()); }

  TRef<TFakeDataClass> fApps, fCerts;
  TRef<TTestClasses> fClasses;
};

// ---------------------------------------------------------------------------------------------
// The lists and the choice of an application

TEST_F(SignersTest, TheSignersAreReadOnceAndTheFirstOfAMatchingFileTypeIsChosen) {
  // S1 and S2 both serve pdf once case is ignored, so the lookup has two candidates and has to
  // settle on the earlier row.
  QueueApps({{"S1", "Sign.pdf"}, {"S2", "Other.PDF"}, {"S3", "Sign.docx"}});
  // The count before the call is also the index of the first read the call makes; the checks below
  // use it that way.
  const size_t before = fReading->Reads.size();
  TRef<TSigners> signers = fSession->GetSigners();
  ASSERT_TRUE(signers);
  // The list's read first (the localized labels may read after it).
  ASSERT_GT(fReading->Reads.size(), before);
  EXPECT_NE(fReading->Reads[before].Condition->ToString().find(TSigners::kParentID), std::string::npos);
  // Counted again after the first call, since that call may make more than one read. The second
  // call must return the same object and leave this count alone.
  const size_t reads = fReading->Reads.size();
  EXPECT_EQ(fSession->GetSigners(), signers);
  EXPECT_EQ(fReading->Reads.size(), reads);
  struct TCase {
    const char* Type;
    const char* ID;  // nil: none
  } cases[] = {{".PDF", "S1"}, {"pdf", "S1"}, {"..Pdf", "S1"}, {"DOCX", "S3"}, {"txt", nullptr}, {"", nullptr}};
  // Leading dots and case do not matter: ".PDF" and "..Pdf" both come down to pdf and give S1. An
  // unknown type and an empty one give null, not an error.
  for (const TCase& c : cases) {
    TSigner* signer = signers->GetByFileType(c.Type);
    if (!c.ID) {
      EXPECT_EQ(signer, nullptr) << c.Type;
      continue;
    }
    ASSERT_NE(signer, nullptr) << c.Type;
    EXPECT_EQ(signer->GetID(), c.ID) << c.Type;
  }
}

TEST_F(SignersTest, TheConvertersAreReadOnlyWithoutSecurityAndADoubledFormatCountsTwice) {
  QueueApps({{"C1", "Conv.txt"}, {"C2", "Conv.doc"}, {"C3", "Other.TXT"}});
  const size_t before = fReading->Reads.size();
  TRef<TConverters> converters = fSession->GetConverters();
  ASSERT_TRUE(converters);
  ASSERT_GT(fReading->Reads.size(), before);
  // The read is made without the security check, so the list does not depend on the user's rights
  // to the application records.
  EXPECT_FALSE(fReading->Reads[before].CheckSecurity);
  EXPECT_NE(fReading->Reads[before].Condition->ToString().find(TConverters::kParentID), std::string::npos);
  EXPECT_TRUE(converters->ReadOnly());
  ASSERT_EQ(converters->Count(), 3);
  TConverter* first = converters->GetConverter(0);
  EXPECT_TRUE(first->ReadOnly());
  // Edit() on a read-only record raises nothing here; the refusal shows as false from
  // SetValueByName, and the name keeps its old value.
  first->Edit();
  EXPECT_FALSE(first->SetValueByName("NAME", Variant(std::string("Renamed.txt"))));
  EXPECT_EQ(first->GetName(), "Conv.txt");
  auto ids = [](const std::vector<TConverter*>& list) {
    std::string text;
    for (TConverter* c : list) text += c->GetID() + " ";
    return text;
  };
  EXPECT_EQ(ids(converters->GetByInFormat(".txt")), "C1 C3 ");
  // The result runs through the converters and, for each, through the formats asked for. C1
  // matches "txt" and ".TXT" and appears twice, C2 matches "doc" once, C3 appears twice again.
  // Going format by format would give "C1 C3 C1 C3 C2" instead.
  EXPECT_EQ(ids(converters->GetByInFormats({"txt", ".TXT", "doc"})), "C1 C1 C2 C3 C3 ");
  EXPECT_EQ(ids(converters->GetByInFormats({"pdf"})), "");
}

TEST_F(SignersTest, TheCertificatesAreTheUsersAndHerGroups) {
  LogIn(true);  // a member of the administrators group
  // Repeated after the login, since the certificate class is looked up through this cache entry.
  fSession->SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(fClasses.get()));
  fReading->Answers.push_back({Rows({{"E1", "Mine"}, {"E2", "Ours"}}, "MAIN")});
  const size_t before = fReading->Reads.size();
  TRef<TCertificates> certificates = fSession->GetCertificates();
  ASSERT_TRUE(certificates);
  ASSERT_GT(fReading->Reads.size(), before);
  const std::string condition = fReading->Reads[before].Condition->ToString();
  // The condition has to name the user's own ID and that of her group; with one of them absent,
  // certificates of the other owner would be left out.
  EXPECT_NE(condition.find(kUserID), std::string::npos) << condition;
  EXPECT_NE(condition.find(TSessionUser::kAdministratorsGroupID), std::string::npos) << condition;
  ASSERT_NE(certificates->GetByName("Ours"), nullptr);
  EXPECT_EQ(certificates->GetByName("Ours")->GetID(), "E2");
  // Names are compared with case, unlike the file types of signers and converters.
  EXPECT_EQ(certificates->GetByName("ours"), nullptr);
  EXPECT_NE(dynamic_cast<TCertificate*>(certificates->GetCertificate(0)), nullptr);
  // Without the class there is no list, and none is made.
  fClasses->List.erase(fClasses->List.begin() + 1);
  LogIn();
  fSession->SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(fClasses.get()));
  // A missing class gives an empty reference and no exception, so callers have to test the result
  // before using it.
  EXPECT_FALSE(fSession->GetCertificates());
}

// ---------------------------------------------------------------------------------------------
// Certificates

TEST_F(SignersTest, ACertificateFetchesItsFilesAndNamesItselfWhenOneIsMissing) {
  fFiles->Stored["C1"] = "-----BEGIN CERTIFICATE-----";
  TRef<TCertificate> cert = Certificate("Mine", {TFileRow("cert", "C1")});
  const std::string path = cert->GetCert();
  EXPECT_EQ(Bytes(path), "-----BEGIN CERTIFICATE-----");
  // The record has a file "cert" but no key, and the text speaks of a "Certificate file". With no
  // files at all, as in the second half, it speaks of the "Certificate" alone; both name the
  // record.
  const std::string missing = MessageOf([&] { cert->GetCertKey(); });
  EXPECT_NE(missing.find("Certificate file Mine does not exist in the system!"), std::string::npos) << missing;

  TRef<TCertificate> empty = Certificate("Bare", {});
  EXPECT_NE(MessageOf([&] { empty->GetCert(); }).find("Certificate Bare does not exist in the system!"),
            std::string::npos);
}

TEST_F(SignersTest, SetCertReplacesTheFileAndTheKeyCopyIsPrivateAndGoesWithTheRecord) {
  fFiles->Stored["C1"] = "old certificate";
  TRef<TCertificate> cert = Certificate("Mine", {TFileRow("cert", "C1")});
  WriteBytes(fRoot.Path() + "/new.pem", "new certificate");
  WriteBytes(fRoot.Path() + "/key.pem", "private key");
  cert->SetCert(fRoot.Path() + "/new.pem");
  cert->SetCertKey(fRoot.Path() + "/key.pem");
  TDocumentFiles* files = cert->Files();
  // One file at the start and two now: SetCert put new bytes into the existing "cert" entry, and
  // SetCertKey added an entry for the key. An added certificate would have made it three.
  ASSERT_EQ(files->Count(), 2);
  EXPECT_EQ(files->GetFile(0)->GetName(), "cert");
  EXPECT_EQ(Bytes(files->GetFile(0)->Path()), "new certificate");
  EXPECT_TRUE(files->GetFile(0)->IsModifiedLocally());
  const std::string key = cert->GetCertKey();
  EXPECT_EQ(Bytes(key), "private key");
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions, which must be read
  // and write for the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string certificate = cert->GetCert();
  // Drops the test's reference, and with the record goes the key copy it handed out. Both paths
  // were taken as strings before, so they can still be looked up; the pointer in files must not be
  // used from here on.
  cert = nullptr;
  EXPECT_FALSE(fs::exists(key));
  EXPECT_TRUE(fs::exists(certificate));
}

TEST_F(SignersTest, ThePasswordReachesNoChangeLog) {
  TRef<TCertificate> cert = Certificate("Mine", {});
  cert->SetPassword("s3cret");
  EXPECT_EQ(cert->GetPassword(), "s3cret");
  TRef<TLogAttributes> log = MakeRef<TLogAttributes>();
  // The log holds the new and the old password, and both have to disappear. The NAME row is the
  // control: it must still be there after each step, so a log that was simply emptied would not
  // pass.
  log->AddOrUpdate("PWD", Variant(std::string("s3cret")), Variant(std::string("0ldpass")));
  log->AddOrUpdate("NAME", Variant(std::string("Mine")), Variant(std::string("Mine")));
  TDataRecord& record = *cert;
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    // Put back before each step, because the step before has already taken the password out;
    // otherwise the edit and delete steps would have nothing to remove and prove nothing.
    log->AddOrUpdate("PWD", Variant(std::string("s3cret")), Variant(std::string("0ldpass")));
    if (step == 0) record.ServerRecordAdd(Values(), TRef<ILogAttributes>(log.get()));
    if (step == 1) record.ServerRecordEdit(Values(), false, false, TRef<ILogAttributes>(log.get()));
    if (step == 2) record.ServerRecordDelete(TRef<ILogAttributes>(log.get()));
    EXPECT_EQ(log->ToString().find("s3cret"), std::string::npos) << log->ToString();
    EXPECT_EQ(log->ToString().find("0ldpass"), std::string::npos);
    EXPECT_NE(log->ToString().find("Mine"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------------------------
// The modules

TEST_F(SignersTest, AConvertersFormatsComeFromItsModule) {
  Start();
  struct TCase {
    const char* Formats;
    std::vector<std::pair<std::string, std::string>> Expected;  // format, label
    bool Raises;
  } cases[] = {
      {"undefined", {}, false},
      {"null", {}, false},
      {"[{ format: '.gz', label: 'Gzip' }, 5, { label: 'no format' }]", {{".gz", "Gzip"}, {"", ""}, {"", "no format"}},
       false},
      {"'gz'", {}, true},
  };
  int n = 0;
  // undefined and null give an empty list without an error. An array keeps its length: the number
  // 5 becomes an entry with empty format and label, and an object without a format keeps its
  // label. A value that is no array, such as the text 'gz', raises.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Formats);
    // Each case gets a name of its own, since modules are looked up by application name and a
    // shared one could bring back the previous case's source.
    const std::string name = "Case" + std::to_string(++n) + ".txt";
    // Evaluating the module sets the counter to 0 and the getter raises it, so it tells how often
    // this case's formats were asked for.
    TRef<TConverter> converter = Stored(NewApp<TConverter>("C" + std::to_string(n), name),
                                        "globalThis.__reads = 0;\nexport class txt extends Converter {\n"
                                        "  static get formats() { globalThis.__reads++; return " +
                                            std::string(c.Formats) + "; }\n}\n");
    EXPECT_EQ(converter->InFormat(), "txt");
    if (c.Raises) {
      EXPECT_THROW(converter->OutFormats(), EClientError);
      // The second call must raise as well: a failure is not remembered as an empty list.
      EXPECT_THROW(converter->OutFormats(), EClientError);
      continue;
    }
    std::vector<std::pair<std::string, std::string>> got;
    for (const TConverter::TFormat& f : converter->OutFormats()) got.emplace_back(f.Format, f.Label);
    EXPECT_EQ(got, c.Expected);
    // Makes the difference between kept and repeated reads visible: the counter stays at 1 for the
    // list with entries and reaches 2 for undefined and null.
    converter->OutFormats();
    // Formats once known are kept; none are asked for again.
    EXPECT_EQ(JSEval<int32_t>(*fSession, "t.js", "globalThis.__reads"), c.Expected.empty() ? 2 : 1);
  }
}

TEST_F(SignersTest, ASignedCopyIsReplacedInOneRenameAndAFailedSignerLeavesItAsItWas) {
  Start();
  QueueApps({{"S1", "Signers.pdf"}});
  TRef<TSigners> signers = fSession->GetSigners();
  // The source goes to the very record in the session's list, since signing a file picks its
  // signer from there.
  Stored(TRef<TSigner>(signers->GetSigner(0)), kPdfSigner);
  TDataRecord* document = Document(TState::CheckedOutByMe);
  fFiles->Stored["A"] = "contract";
  fFiles->Stored["B"] = "fail";
  fFiles->Stored["C"] = "inplace";
  TDocumentFiles* files = Open(document, {{"a.pdf", "A"}, {"b.PDF", "B"}, {"c.pdf", "C"}});
  struct TCase {
    const char* Name;
    const char* Bytes;  // the copy's bytes afterwards
    bool Signed;
  } cases[] = {{"a.pdf", "signed:contract:nocert", true}, {"b.PDF", "fail", false}, {"c.pdf", "signed in place", true}};
  // "contract" comes back as "signed:contract:nocert", the ending because no certificate is
  // passed. "fail" leaves a half-written output behind, which must not reach the copy. "inplace"
  // writes to its input and makes no output, and the copy must still end up with the signed text.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDocumentFile* file = files->GetByName(c.Name, false);
    ASSERT_TRUE(file->CanSign());
    // Both callbacks write to these locals by reference, so the loop may not move on before one of
    // them has run; the assertion after the pumping sees to that.
    bool done = false;
    std::string error;
    file->Sign(
        nullptr, [&] { done = true; },
        [&](TErrorData& e) {
          error = e._error ? Utf16ToUtf8(e._error) : "?";
          done = true;
        });
    PumpUntil(done);
    ASSERT_TRUE(done);
    EXPECT_EQ(Bytes(file->Path()), c.Bytes);
    EXPECT_EQ(file->GetFlags().Contains(ffSigned), c.Signed);
    if (c.Signed) {
      EXPECT_EQ(error, "");
      // The signing time is the time of the file on disk, compared in milliseconds, so it has to
      // be taken after the signed bytes are in place.
      EXPECT_EQ(UnixMs(file->SignTime()), FileMs(file->Path()));
      EXPECT_TRUE(file->IsModified());
    } else {
      EXPECT_NE(error.find("the signer failed"), std::string::npos) << error;
      EXPECT_TRUE(file->IsValueNull("SDAT"));
    }
    // No output of the signer is left in the work folder.
    size_t left = 0;
    // Checked after success and failure alike, as the failing signer has written part of its
    // output before it throws.
    for (const auto& entry : fs::directory_iterator(document->FilesCacheDir() + TDocumentFile::kWorkFolder))
      left += entry.path().string().ends_with(".sign");
    EXPECT_EQ(left, 0u);
  }
  // A file type without a signer names its extension, a link is refused before anything.
  TDocumentFile* other = files->Add("notes.txt");
  EXPECT_FALSE(other->CanSign());
  // The error is raised by the call itself and not through the error callback, so null callbacks
  // do here.
  EXPECT_NE(MessageOf([&] { other->Sign(nullptr, nullptr, nullptr); }).find("Signing module .txt does not exist"),
            std::string::npos);
}

TEST_F(SignersTest, ConvertHandsTheFormatWithoutItsDotsToTheFirstConverterThatOffersIt) {
  Start();
  QueueApps({{"C1", "Converters.txt"}});
  TRef<TConverters> converters = fSession->GetConverters();
  Stored(TRef<TConverter>(converters->GetConverter(0)), kTxtConverter);
  // A checked-in document is enough, unlike for signing: the result goes to a path of its own and
  // the document's copy is only read.
  TDataRecord* document = Document(TState::CheckedIn);
  fFiles->Stored["T"] = "text";
  TDocumentFile* file = Open(document, {{"notes.TXT", "T"}})->GetFile(0);
  EXPECT_TRUE(file->CanConvert("GZ"));
  EXPECT_FALSE(file->CanConvert("zip"));
  ASSERT_EQ(file->GetConvereters().size(), 1u);
  bool done = false;
  const std::string target = fRoot.Path() + "/notes.gz";
  // Either callback ends the pumping, so a failed conversion does not run through all rounds; it
  // shows in the bytes of the target.
  file->Convert(
      "..GZ", target, [&] { done = true; }, [&](TErrorData&) { done = true; });
  PumpUntil(done);
  // Dots are stripped but case is kept: "..GZ" matches the offered '.gz', and the module receives
  // "GZ".
  EXPECT_EQ(Bytes(target), "GZ:text");
  EXPECT_NE(MessageOf([&] { file->Convert(".zip", target, nullptr, nullptr); })
                .find("No matching converter found to convert txt to zip."),
            std::string::npos);
}

TEST_F(SignersTest, AClassNameThatIsNoScriptIdentifierRunsNothing) {
  Start();
  // The text after the dot in the application's name is taken as the class name, here "p-df" and
  // "t${1}xt". Neither is an identifier, and in script text they would read as other code, so they
  // are refused before a script is built.
  TRef<TSigner> signer = Stored(NewApp<TSigner>("S9", "Bad.p-df"), kPdfSigner);
  TRef<TConverter> converter = Stored(NewApp<TConverter>("C9", "Bad.t${1}xt"), kTxtConverter);
  bool called = false;
  EXPECT_NE(MessageOf([&] { signer->Sign("in", "out", nullptr, [&] { called = true; }, nullptr); })
                .find("script identifier"),
            std::string::npos);
  EXPECT_NE(MessageOf([&] { converter->OutFormats(); }).find("script identifier"), std::string::npos);
  // The refusal comes as an exception from Sign itself, and the success callback must not run in
  // addition.
  EXPECT_FALSE(called);
  // Without a main file nothing is evaluated either, and the texts name the application.
  TRef<TSigner> bare = NewApp<TSigner>("S8", "Bare.pdf");
  // An empty file set means there is no index.mjs. The signer raises then, while the converter
  // below reports no formats, so one incomplete converter does not break a search through the
  // list.
  fFiles->FileSets.push_back(FileSet({}));
  EXPECT_NE(MessageOf([&] { bare->Sign("in", "out", nullptr, nullptr, nullptr); })
                .find("Signer Bare.pdf either does not have index.mjs file"),
            std::string::npos);
  TRef<TConverter> none = NewApp<TConverter>("C8", "Bare.txt");
  fFiles->FileSets.push_back(FileSet({}));
  EXPECT_TRUE(none->OutFormats().empty());
}

}  // namespace
}  // namespace kestrova::test
