// Tests of the class list and its metadata cache, and of the class folder's files: the session's
// list built over the recording fake, the user's list sharing its objects, the "$cache" file, the
// freshness of "class.xml" by "MDAT", encrypted files and files that do not decrypt, and labels
// that would leave the class root.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "Client.DataClasses.h"
#include "Client.DataRecord.Grantees.h"
#include "Common.Classes.Containers.h"
#include "Common.Consts.h"
#include "Common.Data.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.IniFile.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.Context.h"
#include "Common.Utils.Crypto.h"
#include "DataClassTestSupport.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

// A class identifier also serves as its folder name when the label gives none, so the folder tests
// compare directory entries with these constants directly.
constexpr const char* kA = "A0000000000000000000000000000001";
constexpr const char* kB = "B0000000000000000000000000000002";
constexpr const char* kC = "C0000000000000000000000000000003";

// Binary mode keeps the bytes as stored, which the encrypted files need. A file that can't be
// opened gives the same empty text as an empty one, so a test that must tell the two apart also
// checks that the file exists or counts the folder's entries.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

//! Milliseconds since 1970 of a file's last-write time.
int64_t FileMs(const std::string& path) {
  // The seconds are widened before the multiplication and the nanoseconds are cut to whole
  // milliseconds: 1741064767 s and 89000000 ns give 1741064767089.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Splits the milliseconds the way FileMs joins them: 1741064767089 becomes 1741064767 s and
// 89000000 ns, set as both access and modification time. A failed ASSERT returns from this helper
// alone, so the calling test still runs on.
void SetFileMs(const std::string& path, int64_t ms) {
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  struct timespec t[2];
  t[0].tv_sec = t[1].tv_sec = ms / 1000;
  t[0].tv_nsec = t[1].tv_nsec = (ms % 1000) * 1000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// An "MDAT" that is no whole second: 2025-03-04 05:06:07.089 UTC.
const TDateTime kMdat = EncodeDateTime(2025, 3, 4, 5, 6, 7, 89);
// The same moment as kMdat, worked out apart from the date code under test: 20151 days of 86400 s
// plus 18367 s into the day make 1741064767 s, and the 89 ms are appended. A conversion that drops
// the milliseconds would miss it.
const int64_t kMdatMs = 1741064767089;

// Fixture with a logged-in session over the recording fake. The class list is built when it is
// first asked for, so a test queues its rows in Answers and its MetadataResult before the first
// call of List() or Names(), and clears Calls afterwards when it counts the requests of a later
// step.
class ClassListTest : public DataRecordsTest {
protected:
  // The definition files, the secrets file and the reloaded secrets are all in place before LogIn,
  // so the session under test starts with a usable file key.
  void SetUp() override {
    DataRecordsTest::SetUp();
    for (const std::string& file : kDefinitionFiles)
      fs::copy_file(BuildDefinitionDir() + file, Environment().ApplicationDir() + file,
                    fs::copy_options::overwrite_existing);
    // The folder must exist before the stream opens the secrets file in it, since std::ofstream
    // creates no directories and would fail silently.
    fs::create_directories(Environment().ConfigDir());
    std::ofstream(SecretsFileName()) << "[File]\nKey=" << std::string(32, 'k') << "\nIV=" << std::string(16, 'v')
                                     << "\n";
    // The secrets file is written directly, so each change of it in these tests is followed by
    // this call; without it the values loaded before would stay in force.
    ReloadDeploymentSecrets();
    LogIn();
    // A fixed node time lets a test compare the time stored in "$cache" with an exact value,
    // milliseconds included.
    fReading->Now = EncodeDateTime(2026, 1, 2, 3, 4, 5, 678);
  }
  void TearDown() override {
    // With an error code, removing a secrets file that is already gone does not throw. The reload
    // after the removal keeps this fixture's key from reaching the next test.
    std::error_code ec;
    fs::remove(SecretsFileName(), ec);
    ReloadDeploymentSecrets();
    DataRecordsTest::TearDown();
  }

  struct TRow {
    // The constructor lets a row be written in braces with four texts, or with a fifth where the
    // test needs an ACL.
    TRow(std::string id, std::string name, std::string label, std::string base, std::string acl = {})
        : ID(std::move(id)),
          Name(std::move(name)),
          Label(std::move(label)),
          Base(std::move(base)),
          Acl(std::move(acl)) {}
    std::string ID, Name, Label, Base, Acl;
  };
  //! Rows of "SYS$CLASS" as the node sends them ("ID" not first, to read it by name).
  static TRef<IData> ClassRows(const std::vector<TRow>& rows, bool withAcl = false) {
    TRef<TData> data = MakeRef<TData>();
    // The column numbers in the SetValue calls below follow this order: NAME is 0, ID is 1, up to
    // MDAT at 6. The optional ACL column comes last, at 7, so adding it shifts none of the others.
    for (const char* f : {"NAME", "ID", "LABEL", "JSNAME", "BASE", "FLAGS", "MDAT"}) data->GetFields()->Add(f);
    if (withAcl) data->GetFields()->Add("ACL");
    for (size_t r = 0; r < rows.size(); ++r) {
      const auto i = static_cast<int32_t>(r);
      data->SetValue(i, 0, Variant(rows[r].Name));
      data->SetValue(i, 1, Variant(rows[r].ID));
      data->SetValue(i, 2, Variant(rows[r].Label));
      data->SetValue(i, 3, Variant(rows[r].Name));
      // A class without a base is sent with a null BASE rather than an empty text.
      data->SetValue(i, 4, rows[r].Base.empty() ? Variant::Null() : Variant(rows[r].Base));
      data->SetValue(i, 5, Variant(int32_t(0)));
      data->SetValue(i, 6, Variant::FromDate(kMdat));
      if (withAcl) data->SetValue(i, 7, Variant(rows[r].Acl));
    }
    data->SetSource("SYS$CLASS");
    return data;
  }
  //! Metadata items, each with a one-field definition named as the class.
  static TRef<IClassMetadatas> Metas(const std::vector<std::pair<std::string, std::string>>& items,
                                     const std::string& script = "export const x = 1;") {
    // The items keep the order given and need not match the class rows: a test may leave out a
    // class or name one the list lacks, to see what the list does with the difference.
    TRef<TClassMetadatas> metas = MakeRef<TClassMetadatas>();
    for (const auto& [id, name] : items) {
      TClassDefinition definition;
      definition.SetName(name);
      TClassField* field = definition.GetFields()->Add();
      // QTY is the probe: a test that finds this field after a reload knows that the definition
      // text was read and parsed.
      field->SetName("QTY");
      TClassMetadata* item = metas->Add();
      item->SetID(id);
      item->SetDefinition(definition.ToString());
      item->SetLayout("");
      item->SetScript(script);
    }
    return metas;
  }
  // The first call may read from the node and so may throw, which the failure tests rely on. Later
  // calls give the same list, so class pointers taken from one call are compared with those from
  // another.
  TDataClasses& List() { return *dynamic_cast<TDataClasses*>(fSession->GetDataClasses().get()); }
  std::string Root() const { return fSession->ClassRootDir(); }
  // Joins the names in list order, for example "A;B;", so that a test can check the order by
  // comparing texts or positions.
  std::string Names() {
    std::string names;
    for (int32_t i = 0; i < List().Count(); ++i) names += List().Get(i)->GetName() + ";";
    return names;
  }
};

// Follows the first build of the session's list from the node's rows through the metadata request
// to the files on disk.
TEST_F(ClassListTest, SessionListSortsByBaseAndWritesTheCacheAfterTheClassFolders) {
  // B is sent ahead of its base A, so keeping the node's order would fail the position check
  // below. C has no base and its position is left open.
  fReading->Answers.push_back({ClassRows({{kB, "B", "Beta", "A"}, {kA, "A", "Alpha", ""}, {kC, "C", "Gamma", ""}})});
  // The metadata differs from the rows on purpose: it has an item for an identifier that is not in
  // the list, which must do no harm, and none for C, whose folder "Gamma" must therefore not
  // appear.
  fReading->MetadataResult = Metas({{kA, "A"}, {"F0000000000000000000000000000009", "GONE"}, {kB, "B"}});
  // C's place is free; B comes after its base.
  const std::string names = Names();
  EXPECT_LT(names.find("A;"), names.find("B;")) << names;
  EXPECT_NE(names.find("C;"), std::string::npos);
  // One request with no lower bound, after the node's time.
  ASSERT_EQ(fReading->CountOf("DataClassGetMetadata"), 1);
  EXPECT_EQ(fReading->LastOf("DataClassGetMetadata").Args.at(2), TFakeRecordingSession::Arg(0.0));
  const auto ops = fReading->Operations();
  // The node's time is taken before the metadata is requested and is what the cache stores. A
  // change made between the two requests then lies after the stored time and is still covered by
  // the next refresh; asked in the other order, it could be missed.
  EXPECT_LT(std::find(ops.begin(), ops.end(), "ServerTime"), std::find(ops.begin(), ops.end(), "DataClassGetMetadata"));
  TMemIniFile cache(Root() + "$cache");
  EXPECT_EQ(cache.ReadString("General", "ClassMetasTime", ""), DateTimeToISO8601(fReading->Now));
  // Every file written encrypted, with the class's "MDAT" as its time; the empty layout empty.
  for (const char* folder : {"Alpha/", "Beta/"}) {
    const std::string xml = FileText(Root() + folder + "class.xml");
    // rfind with position 0 tests only the start of the text, so 0 means that the marker opens the
    // file.
    EXPECT_EQ(xml.rfind(kEncryptedClassFileMarker, 0), 0u) << folder;
    EXPECT_EQ(FileMs(Root() + folder + "class.xml"), kMdatMs);
    EXPECT_EQ(FileText(Root() + folder + "layout.js"), "");
    EXPECT_EQ(DecodeClassFileText("script.js", FileText(Root() + folder + "script.js")), "export const x = 1;");
  }
  EXPECT_FALSE(fs::exists(Root() + "Gamma"));
  // No temporary file stays behind.
  int entries = 0;
  // Adds one for each regular file. Three are expected: "class.xml", "layout.js" and "script.js".
  // The count also proves that the empty layout file exists, which comparing its text with ""
  // can't show.
  for (const auto& e : fs::directory_iterator(Root() + "Alpha")) entries += e.is_regular_file();
  EXPECT_EQ(entries, 3);
  EXPECT_EQ(dynamic_cast<TDataClass*>(List().GetByName("A").get())->GetScript(), "export const x = 1;");
}

TEST_F(ClassListTest, InDeveloperModeEveryFileIsPlainAndNeedsNoKey) {
  // The fixture's session is an ordinary one, so it is closed and a new one is opened for a user
  // in the developers group. The secrets are emptied in between, so a write that still wanted to
  // encrypt would have no key to use.
  fSession->Logout();
  std::ofstream(SecretsFileName()) << "";
  ReloadDeploymentSecrets();
  Accept(UserSet(kUserID, "anna"), {TSessionUser::kDevelopersGroupID});
  fSession = NewSession();
  ASSERT_TRUE(fSession->Login("node.example", "anna", "pw", "kes.trova.dk", true));
  ASSERT_TRUE(fSession->IsDeveloperMode());
  fReading->Answers.push_back({ClassRows({{kA, "A", "Alpha", ""}})});
  fReading->MetadataResult = Metas({{kA, "A"}});
  List();
  EXPECT_EQ(FileText(Root() + "Alpha/script.js"), "export const x = 1;");
  EXPECT_EQ(FileText(Root() + "Alpha/class.xml").rfind(kEncryptedClassFileMarker, 0), std::string::npos);
  auto* a = dynamic_cast<TDataClass*>(List().GetByID(kA).get());
  // Reads the plain "class.xml" back, so the round trip is shown to work without a key and not
  // only the writing.
  a->ReloadDefinition();
  EXPECT_NE(a->GetDefinition()->GetFields()->ByName("QTY"), nullptr);
}

// Two processes rewriting one class folder while this one reads it: every read sees a whole file,
// and a writer killed in the middle leaves one too.
TEST_F(ClassListTest, ReadersNeverSeePartOfAClassFile) {
  fReading->Answers.push_back({ClassRows({{kA, "A", "Alpha", ""}})});
  // A script of 200000 characters makes each write long enough for a reader to meet it half done
  // if the file were written in place; a short text could pass by luck.
  fReading->MetadataResult = Metas({{kA, "A"}}, std::string(200000, 'x'));
  List();
  // The class object is taken before the fork, so each child works on its own copy of it and needs
  // no node reply of its own.
  auto* a = dynamic_cast<TDataClass*>(List().GetByID(kA).get());
  const std::string folder = Root() + "Alpha/";
  const auto writer = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      // Stale files are written again.
      for (const char* f : {"class.xml", "script.js"}) {
        // A time of 0 is 1970, well before the class's MDAT, so SaveClassMeta takes the file for
        // stale and writes it in each round. Without this the later rounds could find the files
        // current and write nothing.
        struct timespec t[2] = {{0, 0}, {0, 0}};
        ::utimensat(AT_FDCWD, (folder + f).c_str(), t, 0);
      }
      a->SaveClassMeta();
    }
  };
  std::vector<pid_t> children;
  for (int c = 0; c < 3; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        // Two children do 50 rounds and end by themselves; the third gets 100000, so it is still
        // writing when the parent kills it. They leave through _exit, so a child does not run on
        // into the test framework or repeat the parent's clean-up.
        writer(c < 2 ? 50 : 100000);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  int reads = 0;
  bool killed = false;
  // The parent reads for as long as a child is running. The third child keeps the loop going until
  // the kill, so more than 20 reads happen even if the two short writers finish early.
  for (;;) {
    try {
      for (const char* f : {"class.xml", "script.js"}) {
        const std::string text = DecodeClassFileText(f, FileText(folder + f));
        // A cut definition shows as text that does not decrypt or parse, a cut script as a length
        // other than 200000.
        if (std::string(f) == "class.xml") TClassDefinition().FromString(text);
        else ASSERT_EQ(text.size(), 200000u);
        ++reads;
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "a read saw part of a file: " << e.what();
      for (pid_t pid : children) ::kill(pid, SIGKILL);
      break;
    }
    int status = 0;
    // Waiting for more than 20 reads lets reading and writing overlap before the kill, and the
    // flag makes the kill happen once.
    if (!killed && reads > 20) {
      ::kill(children[2], SIGKILL);
      killed = true;
    }
    bool running = false;
    // With WNOHANG, waitpid gives 0 for a child still running, its pid when it has just ended and
    // -1 once it has been collected, so 0 alone counts as running. The short circuit may skip
    // later children in a round; the blocking loop below collects what is left.
    for (pid_t pid : children) running = running || ::waitpid(pid, &status, WNOHANG) == 0;
    if (!running) break;
  }
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  // The killed writer left a whole file in place (its fresh file, if any, beside it).
  EXPECT_NO_THROW(TClassDefinition().FromString(DecodeClassFileText("class.xml", FileText(folder + "class.xml"))));
  EXPECT_GT(reads, 0);
}

TEST_F(ClassListTest, AnEmptyRefreshLeavesTheCacheAndTheNextAsksFromTheStoredTime) {
  fReading->Answers.push_back({ClassRows({{kA, "A", "Alpha", ""}})});
  fReading->MetadataResult = Metas({{kA, "A"}});
  List();
  const std::string before = FileText(Root() + "$cache");
  // An answer without items stands for "nothing changed": the bytes of "$cache" must stay as they
  // were, its stored time included.
  fReading->MetadataResult = MakeRef<TClassMetadatas>();
  fReading->Calls.clear();
  List().RetrieveClassMetas();
  EXPECT_EQ(FileText(Root() + "$cache"), before);
  TDateTime stored = 0;
  ASSERT_TRUE(TryISO8601ToDateTime(TMemIniFile(Root() + "$cache").ReadString("General", "ClassMetasTime", ""), stored));
  // The third argument is the lower bound of the request. It was 0.0 for the first build and must
  // now be the time parsed back from the cache, down to the milliseconds.
  EXPECT_EQ(fReading->LastOf("DataClassGetMetadata").Args.at(2), TFakeRecordingSession::Arg(double(stored)));
  // A value that does not parse counts as 0.
  std::ofstream(Root() + "$cache") << "[General]\nClassMetasTime=yesterday\n";
  EXPECT_EQ(List().ReadClassMetasTime(), 0);
}

// The class rows arrive but the metadata request fails. Neither a cache file nor a list may
// remain: a stored time would make later refreshes skip changes that were never received.
TEST_F(ClassListTest, AFailedRefreshKeepsTheOldTimeAndNoList) {
  fReading->Answers.push_back({ClassRows({{kA, "A", "Alpha", ""}})});
  fReading->Failures["DataClassGetMetadata"] = std::make_exception_ptr(EClientError("X", "Y", -1, esError, "down"));
  EXPECT_THROW(List(), EClientError);
  EXPECT_FALSE(fs::exists(Root() + "$cache"));
  EXPECT_FALSE(fSession->Cached(TSessionCache::DataClasses));
}

TEST_F(ClassListTest, ACycleAmongTheBasesIsReportedOnceAndKeepsTheNodesOrder) {
  // Each class names the other as its base, so no order puts both after their bases. The list
  // falls back to the order of the rows, A then B, and gives one warning for the whole cycle, not
  // one for each class in it.
  fReading->Answers.push_back({ClassRows({{kA, "A", "Alpha", "B"}, {kB, "B", "Beta", "A"}})});
  fReports.clear();
  EXPECT_EQ(Names(), "A;B;");
  int warnings = 0;
  for (const auto& r : fReports) warnings += r.Kind == 1;
  EXPECT_EQ(warnings, 1);
}

TEST_F(ClassListTest, TheUsersListSharesTheSessionsObjects) {
  fReading->Answers.push_back({ClassRows({{kA, "A", "Alpha", ""}, {kB, "B", "Beta", "A"}})});
  List();
  // This second answer serves the user's own list, so it is queued after List() has used up the
  // first. It holds B with an ACL and C, which the session's rows did not have.
  fReading->Answers.push_back({ClassRows({{kB, "B", "Beta", "A", "acl-b"}, {kC, "C", "Gamma", ""}}, true)});
  TRef<TDataClasses> mine = fSession->GetLoggedUser()->GetUser()->GetDataClasses();
  ASSERT_EQ(mine->Count(), 2);
  // Compares pointers, not contents: a change made through one list must be visible through the
  // other. That is also why the ACL sent with the user's rows is found on the session's object.
  EXPECT_EQ(mine->Get(0).get(), List().GetByID(kB).get());
  EXPECT_EQ(dynamic_cast<TDataClass*>(List().GetByID(kB).get())->GetAcl(), "acl-b");
  // A class the session list lacks is made for the user's list alone.
  EXPECT_FALSE(List().GetByID(kC));
  EXPECT_EQ(mine->Get(1)->GetName(), "C");
  // A class added to the user's list is in the session's list too, owned by the user's.
  TRef<TRecord> added = mine->Add();
  auto* made = dynamic_cast<TDataClass*>(added.get());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(List().IndexOf(made) >= 0, true);
  EXPECT_EQ(made->Records(), static_cast<IRecordOwner*>(mine.get()));
  // The generated name is "CLS" followed by digits alone: "CLS17" would pass, "CLS" fails the
  // length check and "CLSx1" fails the digit check.
  EXPECT_EQ(made->GetName().rfind("CLS", 0), 0u);
  EXPECT_GT(made->GetName().size(), 3u);
  EXPECT_EQ(made->GetName().find_first_not_of("0123456789", 3), std::string::npos);
  EXPECT_EQ(made->GetLabel(), "New Class");
  EXPECT_EQ(made->GetFlags(), 0);
  // A list of grantees is no class list, so Assign refuses it with an exception.
  EXPECT_THROW(List().Assign(fSession->GetGrantees().get()), Exception);
}

// "class.xml" is read while it is not older than "MDAT", at the millisecond.
TEST_F(ClassListTest, ClassFileFreshnessByTheModificationDate) {
  fReading->Answers.push_back({ClassRows({{kA, "A", "Alpha", ""}})});
  fReading->MetadataResult = Metas({{kA, "A"}});
  List();
  const std::string xml = Root() + "Alpha/class.xml";
  struct TCase {
    int64_t Offset;
    bool Fetched;
  };
  // One millisecond decides: a file time ending in 089 or 090 is read from disk, while one ending
  // in 088 is older than the MDAT and costs a metadata request. After that fetch the file carries
  // the MDAT again.
  for (const TCase c : {TCase{0, false}, TCase{-1, true}, TCase{1, false}}) {
    SCOPED_TRACE(c.Offset);
    SetFileMs(xml, kMdatMs + c.Offset);
    auto* a = dynamic_cast<TDataClass*>(List().GetByID(kA).get());
    // Cleared in each round so that the count covers this reload alone and not the first build or
    // an earlier case.
    fReading->Calls.clear();
    a->ReloadDefinition();
    EXPECT_NE(a->GetDefinition()->GetFields()->ByName("QTY"), nullptr);
    EXPECT_EQ(fReading->CountOf("DataClassGetMetadata"), c.Fetched ? 1 : 0);
    if (c.Fetched) {
      EXPECT_EQ(FileMs(xml), kMdatMs);
    }
  }
}

// Files refused as not decrypting: nothing loaded, the file left as it is.
TEST_F(ClassListTest, BadClassFilesAreRefusedClearly) {
  fReading->Answers.push_back({ClassRows({{kA, "A", "Alpha", ""}})});
  fReading->MetadataResult = Metas({{kA, "A"}});
  List();
  const std::string xml = Root() + "Alpha/class.xml";
  const std::string good = FileText(xml);
  const std::string body = good.substr(std::string(kEncryptedClassFileMarker).size());
  std::string randomBase64;
  {
    std::string bytes(64, '\0');
    // A fixed pattern (11, 84, 157 and so on) instead of random numbers, so each run tests the
    // same bytes. Encrypted under a key and IV other than the deployment's, they make a complete
    // body that the right key must still refuse.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 73 + 11) & 0xFF);
    randomBase64 = Encrypt(bytes, std::string(32, 'z'), std::string(16, 'y'));
  }
  struct TCase {
    const char* Name;
    std::string Text;
    std::string Secrets;
  };
  const std::string rightKey = "[File]\nKey=" + std::string(32, 'k') + "\nIV=" + std::string(16, 'v') + "\n";
  // The last case has to use rightKey: the step after the loop decodes the good text with whatever
  // secrets the loop left loaded.
  const std::vector<TCase> cases = {
      {"no key", good, ""},
      {"wrong key", good, "[File]\nKey=" + std::string(32, 'q') + "\nIV=" + std::string(16, 'v') + "\n"},
      {"marker alone", kEncryptedClassFileMarker, rightKey},
      {"truncated body", std::string(kEncryptedClassFileMarker) + body.substr(0, body.size() / 2), rightKey},
      {"random bytes", std::string(kEncryptedClassFileMarker) + randomBase64, rightKey},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::ofstream(SecretsFileName()) << c.Secrets;
    ReloadDeploymentSecrets();
    fs::permissions(xml, fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(xml, std::ios::binary) << c.Text;
    // The time is put back to the MDAT so that the bad file counts as current and is really read.
    // An older time would lead to a fetch that replaces it and hides the refusal.
    SetFileMs(xml, kMdatMs);
    auto* a = dynamic_cast<TDataClass*>(List().GetByID(kA).get());
    try {
      // A refused file leaves no definition behind, as checked below, so the next case loads
      // through GetDefinition, while a definition already held has to be dropped and read again by
      // ReloadDefinition.
      if (a->GetIsDefinitionCreated()) a->ReloadDefinition();
      else a->GetDefinition();
      ADD_FAILURE() << "read";
    } catch (const EClientError& e) {
      EXPECT_NE(std::string(e.what()).find("class.xml does not decrypt with the deployment's file key"),
                std::string::npos)
          << e.what();
    }
    EXPECT_FALSE(a->GetIsDefinitionCreated());
    EXPECT_EQ(FileText(xml), c.Text);
  }
  // A plain file reads in either mode.
  std::ofstream(xml, std::ios::binary) << DecodeClassFileText("x", good);
  SetFileMs(xml, kMdatMs);
  auto* a = dynamic_cast<TDataClass*>(List().GetByID(kA).get());
  EXPECT_NE(a->GetDefinition()->GetFields()->ByName("QTY"), nullptr);
}

TEST_F(ClassListTest, WritingEncryptedWithoutAKeyNamesTheSettings) {
  std::ofstream(SecretsFileName()) << "";
  ReloadDeploymentSecrets();
  fReading->Answers.push_back({ClassRows({{kA, "A", "Alpha", ""}})});
  fReading->MetadataResult = Metas({{kA, "A"}});
  try {
    List();
    ADD_FAILURE() << "written";
  } catch (const EClientError& e) {
    EXPECT_NE(std::string(e.what()).find("[File]"), std::string::npos);
  }
  // The cache is written after the class folders. Its absence means that the next refresh asks for
  // everything again instead of skipping the classes that could not be written.
  EXPECT_FALSE(fs::exists(Root() + "$cache"));
}

// Labels become one folder name below the class root; a clash gets the id.
TEST_F(ClassListTest, HostileLabelsStayInsideTheClassRoot) {
  // Covers each way a label can fail as a folder name: ".." and the empty label give way to the
  // identifier, the slash in "Sales/Orders" becomes "_", and both classes labelled "Sales" get
  // their identifier appended, the first one included.
  fReading->Answers.push_back({ClassRows({{kA, "A", "..", ""},
                                          {kB, "B", "", ""},
                                          {kC, "C", "Sales/Orders", ""},
                                          {"D0000000000000000000000000000004", "D", "Sales", ""},
                                          {"E0000000000000000000000000000005", "E", "Sales", ""}})});
  fReading->MetadataResult = Metas({{kA, "A"},
                                    {kB, "B"},
                                    {kC, "C"},
                                    {"D0000000000000000000000000000004", "D"},
                                    {"E0000000000000000000000000000005", "E"}});
  List();
  std::set<std::string> folders;
  for (const auto& e : fs::directory_iterator(Root()))
    if (e.is_directory()) folders.insert(e.path().filename().string());
  EXPECT_EQ(folders, (std::set<std::string>{kA, kB, "Sales_Orders", "Sales (D0000000000000000000000000000004)",
                                            "Sales (E0000000000000000000000000000005)"}));
  // Nothing beside the class root.
  for (const auto& e : fs::directory_iterator(fs::path(Root()).parent_path().parent_path()))
    EXPECT_NE(e.path().filename().string(), "class.xml");
  // Relabelling moves the folder.
  auto* c = dynamic_cast<TDataClass*>(List().GetByID(kC).get());
  // The slash is replaced here too, so the dots are just the start of the single name
  // ".._Elsewhere" and the folder stays below the class root.
  c->SetLabel("../Elsewhere");
  EXPECT_FALSE(fs::exists(Root() + "Sales_Orders"));
  EXPECT_TRUE(fs::exists(Root() + ".._Elsewhere/class.xml"));
}

TEST_F(ClassListTest, RelabellingMovesTheFolderOverALeftoverAndAcrossACaseChange) {
  fReading->Answers.push_back({ClassRows({{kA, "A", "Alpha", ""}, {kB, "B", "Beta", ""}})});
  fReading->MetadataResult = Metas({{kA, "A"}, {kB, "B"}});
  List();
  auto* a = dynamic_cast<TDataClass*>(List().GetByID(kA).get());
  const auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string own = bytes(Root() + "Alpha/class.xml");
  ASSERT_FALSE(own.empty());
  // A folder no class of the list has, left with a file that would pass for the class's own.
  fs::create_directories(Root() + "Gamma");
  std::ofstream(Root() + "Gamma/class.xml") << "left over";
  std::ofstream(Root() + "Gamma/stray.txt") << "x";
  // The folder "Gamma" belongs to no listed class, so the move replaces it whole: its "class.xml"
  // gives way to the class's own and the stray file is gone, not merged in.
  a->SetLabel("Gamma");
  EXPECT_FALSE(fs::exists(Root() + "Alpha"));
  EXPECT_EQ(bytes(Root() + "Gamma/class.xml"), own);
  EXPECT_FALSE(fs::exists(Root() + "Gamma/stray.txt"));
  // A change of letter case alone moves the folder and keeps its files.
  a->SetLabel("GAMMA");
  // Holds on a file system that tells letter case apart; on one that does not, "Gamma" would still
  // be found under its new spelling.
  EXPECT_FALSE(fs::exists(Root() + "Gamma"));
  EXPECT_EQ(bytes(Root() + "GAMMA/class.xml"), own);
  // A label another listed class has gives a folder of its own: the other's stays as it was.
  const std::string theirs = bytes(Root() + "Beta/class.xml");
  // Beta belongs to a listed class, so this move must not clear the target as the one to "Gamma"
  // did. The class gets "Beta" with its identifier in brackets instead.
  a->SetLabel("Beta");
  EXPECT_EQ(bytes(Root() + "Beta/class.xml"), theirs);
  EXPECT_EQ(bytes(Root() + "Beta (" + std::string(kA) + ")/class.xml"), own);
}

}  // namespace
}  // namespace kestrova::test

namespace kestrova::test {
namespace {

TEST_F(ClassListTest, ANewClassSavedThroughTheUsersListJoinsBothLists) {
  fReading->Answers.push_back({ClassRows({{kA, "A", "Alpha", ""}})});
  fReading->MetadataResult = Metas({{kA, "A"}});
  List();
  fReading->Answers.push_back({ClassRows({{kA, "A", "Alpha", ""}})});
  TRef<TDataClasses> mine = fSession->GetLoggedUser()->GetUser()->GetDataClasses();
  TRef<TRecord> added = mine->Add();
  auto* made = dynamic_cast<TDataClass*>(added.get());
  ASSERT_NE(made, nullptr);
  made->SetLabel("Orders");
  Put(made, "ID", Variant(std::string("D0000000000000000000000000000004")));
  Put(made, "STATUS", Variant(int32_t(0)));
  // kSecurity and kMonitoredUserAccess are set so that the save can be seen to drop them:
  // afterwards the flags hold kCustomClass and kDetails alone.
  made->SetFlags(TDataClass::kCustomClass | TDataClass::kSecurity | TDataClass::kMonitoredUserAccess |
                 TDataClass::kDetails);
  fReading->Calls.clear();
  made->Save();
  ASSERT_EQ(fReading->CountOf("DataClassAdd"), 1);
  EXPECT_EQ(made->GetFlags(), TDataClass::kCustomClass | TDataClass::kDetails);
  EXPECT_GE(List().IndexOf(made), 0);
  EXPECT_GE(mine->IndexOf(made), 0);
  EXPECT_EQ(made->Records(), static_cast<IRecordOwner*>(mine.get()));
  EXPECT_TRUE(fs::exists(Root() + "Orders/layout.js"));
}

TEST_F(ClassListTest, DeletingAClassRemovesItFromBothListsAndOnlyItsFolder) {
  fReading->Answers.push_back({ClassRows({{kA, "A", "Alpha", ""}, {kB, "B", "Beta", ""}})});
  fReading->MetadataResult = Metas({{kA, "A"}, {kB, "B"}});
  List();
  fReading->Answers.push_back({ClassRows({{kA, "A", "Alpha", ""}, {kB, "B", "Beta", ""}})});
  TRef<TDataClasses> mine = fSession->GetLoggedUser()->GetUser()->GetDataClasses();
  // Holds a reference of its own, so the object stays valid for the IndexOf checks after both
  // lists have let go of it.
  TRef<TDataClass> a(dynamic_cast<TDataClass*>(List().GetByID(kA).get()));
  fReading->Calls.clear();
  a->Delete();
  ASSERT_EQ(fReading->CountOf("DataClassDelete"), 1);
  EXPECT_LT(List().IndexOf(a.get()), 0);
  EXPECT_LT(mine->IndexOf(a.get()), 0);
  EXPECT_FALSE(fs::exists(Root() + "Alpha"));
  EXPECT_TRUE(fs::exists(Root() + "Beta/class.xml"));
  EXPECT_TRUE(fs::exists(Root() + "$cache"));
}

TEST_F(ClassListTest, SaveScriptSendsTheHeldScriptOfASavedClassAlone) {
  fReading->Answers.push_back({ClassRows({{kA, "A", "Alpha", ""}})});
  fReading->MetadataResult = Metas({{kA, "A"}});
  auto* a = dynamic_cast<TDataClass*>(List().GetByID(kA).get());
  a->SetScript("export const y = 2;");
  fReading->Calls.clear();
  a->SaveScript();
  // Compares the whole list of operations, so an extra request, such as a save of the class
  // itself, would fail the test as well.
  EXPECT_EQ(fReading->Operations(), std::vector<std::string>{"DataClassSaveScript"});
}

TEST_F(ClassListTest, MetadataExchangeRoundTripsAndDefaultsItsCategory) {
  fReading->Answers.push_back({ClassRows({{kA, "A", "Alpha", ""}, {kB, "B", "Beta", ""}})});
  fReading->MetadataResult = Metas({{kA, "A"}, {kB, "B"}});
  auto* a = dynamic_cast<TDataClass*>(List().GetByID(kA).get());
  auto* b = dynamic_cast<TDataClass*>(List().GetByID(kB).get());
  TDataClassPersistence p;
  p.SetName("ORDERS");
  p.SetJSName("Orders");
  p.SetBase("A");
  p.SetLabel("Orders");
  p.SetDescription("what was ordered");
  p.SetIcon("cart");
  p.SetHasFiles(true);
  p.SetIsLogChanges(true);
  p.SetIsValid(false);
  a->ImportMetadata(p);
  EXPECT_EQ(a->GetCategory(), "System");
  // Validity is stored the other way round: IsValid false sets kInvalid, while HasFiles and
  // IsLogChanges set their bits directly. The category was not set above and comes out as
  // "System".
  EXPECT_EQ(a->GetFlags(), TDataClass::kFiles | TDataClass::kLoggingChanges | TDataClass::kInvalid);
  TSmartPointer<TDataClassPersistence> exported = a->ExportMetadata();
  EXPECT_FALSE(exported.get()->GetIsValid());
  EXPECT_TRUE(exported.get()->GetHasFiles());
  EXPECT_EQ(exported.get()->GetBase(), "A");
  // Export then import gives every property back.
  b->ImportMetadata(*exported.get());
  TSmartPointer<TDataClassPersistence> again = b->ExportMetadata();
  EXPECT_EQ(again.get()->ToString(), exported.get()->ToString());
  // Unknown flag bits are dropped.
  a->SetFlags(0x7FFFFFFF);
  TSmartPointer<TDataClassPersistence> all = a->ExportMetadata();
  b->ImportMetadata(*all.get());
  // The mask covers bits 9 to 23. Of the 31 bits set on the first class, none below or above that
  // range may come through the export and import.
  EXPECT_EQ(b->GetFlags() & ~0xFFFE00, 0);
}

TEST_F(ClassListTest, TheUnloadScriptEmbedsTheScriptNameAsALiteral) {
  EXPECT_EQ(TDataClass::UnloadScriptText("Orders"), "unrequire(\"class:Orders\")");
  // A name with quotes and brackets would end the literal and add code of its own, so it is
  // refused with an exception and no script text is returned.
  EXPECT_THROW(TDataClass::UnloadScriptText("x\"); evil(\""), EClientError);
}

}  // namespace
}  // namespace kestrova::test
