// Client.DocumentFiles.Node.test.cpp - document files against a real node (kestrova.server in a
// private root on a loopback port, on the embedded SQLite or, with --driver=postgres, on a
// throwaway PostgreSQL cluster), through the socket session and TSession:
// - root adds a document class with file integrity, attaches it to the system storage and adds a
//   document with a plain file, a folder with a file, an encrypted and compressed two-member
//   archive and a file whose stored hash is wrong; a second session opens it, gets the tree,
//   retrieves every file and compares the bytes, read-only as a checked-in document's copies are;
//   the node keeps the hash of what it stored, so the class's integrity check passes;
// - a document saved with hostile names: every name that would leave the cache root is refused
//   on retrieval, the entry marked, and nothing outside the root changes;
// - a 64 MiB file whose connection is cut half-way by a relay between the session and the node:
//   the older copy stays as it was, nothing half-written is left, the entry is marked, and the
//   next retrieval over a sound connection fetches the whole file.
// - a document its user checks out, edits (a changed copy, files added to an old and a new
//   folder, a rename, a delete) and checks in: a second session reads the new version's tree and
//   bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Client.DataClass.h"
#include "Client.DataRecord.h"
#include "Client.DocumentFiles.h"
#include "Client.Session.h"
#include "Client.Storage.h"
#include "Common.ClassDefinition.h"
#include "Common.Consts.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.Query.Schema.h"
#include "Common.Rtl.Zip.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Text.h"
#include "FakeDataClass.h"
#include "HostNode.h"
#include "PgTestCluster.h"
#include "Session.Socket.h"
#include "Socket.ClientConnection.h"
#include "TestRelay.h"
#include "TestTempDir.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

//! The storage driver of this run ("sqlite" or "postgres").
std::string gDriver = "sqlite";

class TFilesNode {
public:
  TFilesNode() {
    THostOptions options;
    if (gDriver == "postgres") {
      fCluster = std::make_unique<TPgTestCluster>(10);
      fCluster->Execute("CREATE DATABASE ks_client_files");
      options.ExtraConfig =
          "DataStorageDriver=kestrova.postgresql\nDataStorageName=ks_client_files\n"
          "DataStorageHost=" +
          fCluster->SocketHost() + "\nDataStorageUserName=" + TPgTestCluster::Superuser() + "\n";
    }
    fNode = std::make_unique<THostNode>(options);
    fNode->Start();
  }
  ~TFilesNode() {
    fNode->Stop();
    fNode.reset();
  }
  THostNode& Node() { return *fNode; }

private:
  std::unique_ptr<TPgTestCluster> fCluster;  // outlives the node
  std::unique_ptr<THostNode> fNode;
};

TFilesNode* gNode = nullptr;

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); ++it)
    entries[it->path().string()] = it->is_regular_file() ? Bytes(it->path().string()) : std::string("<dir>");
  return entries;
}

class DocumentFilesNodeTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!gNode) gNode = new TFilesNode();
  }
  void SetUp() override {
    TEnvironmentOptions options;
    options.Root = fRoot.Path();
    options.HomeDir = fRoot.Path() + "/home";
    options.TempDir = fRoot.Path() + "/tmp";
    fs::create_directories(options.HomeDir);
    fs::create_directories(options.TempDir);
    ResetEnvironment(options);
    fs::create_directories(Environment().ConfigDir());
    std::ofstream(SecretsFileName()) << "[File]\nKey=" << std::string(32, 'k') << "\nIV=" << std::string(16, 'v')
                                     << "\n";
    ReloadDeploymentSecrets();
  }
  void TearDown() override {
    fRecords.clear();
    fSessions.clear();
    std::error_code ec;
    fs::remove(SecretsFileName(), ec);
    ReloadDeploymentSecrets();
  }

  THostNode& Node() { return gNode->Node(); }

  //! Root logged in to the node, or to the address given (a relay in front of it).
  TSession& LogIn(const std::string& address = {}) {
    TRef<TClientSession> connection = MakeRef<TClientSession>();
    connection->SetTrustedCertificate(Node().CertificateFile());
    auto session = std::make_unique<TSession>(TRef<ISession>(connection.get()), nullptr);
    EXPECT_TRUE(session->Login(address.empty() ? "127.0.0.1:" + std::to_string(Node().Port()) : address, "root",
                               Node().RootPassword(), std::string(EnvApplicationType::ApplicationCommand), false));
    fSessions.push_back(std::move(session));
    return *fSessions.back();
  }

  //! A document class of that name with file integrity, attached to the system storage with its
  //! tables; the session's class object.
  TRef<IDataClass> AddDocumentClass(TSession& session, const std::string& name) {
    const std::string classID = NewGuid();
    TClassDefinition definition;
    definition.SetName(name);
    TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
    TRef<TParameters> attributes = MakeRef<TParameters>();
    // Documents derive from SYS$DATA, whose table carries their versions.
    attributes->Add("BASE", Variant(std::string("SYS$DATA")));
    attributes->Add("NAME", Variant(name));
    attributes->Add("LABEL", Variant(name));
    attributes->Add("FLAGS", Variant(int32_t(TDataClass::kFiles | TDataClass::kFileIntegrity)));
    session.DataClassAdd(nullptr, classID, TRef<IParameters>(attributes.get()), &definition, "", "", nullptr, nullptr);
    TRef<TDataClass> egg = session.GetChickenEggDataClass();
    TRef<TRecord> made = egg->CreateRecord();
    TRef<TDataClass> probe(dynamic_cast<TDataClass*>(made.get()));
    probe->SetValueByName("ID", Variant(classID));
    probe->SetName(name);
    TRef<IStorage> system = session.GetStorages()->GetByID(kSystemStorageID);
    TRef<TDataClassStorages> working = MakeRef<TDataClassStorages>(&session, true, probe.get(), 'W');
    TRef<IStorage> attached = working->Append(system);
    attached->Save();
    dynamic_cast<TDataClassStorage&>(*attached).StructureCreate(kAllSchemaKinds, nullptr);
    fKeep.push_back(TRef<IInterface>(working.get()));
    fKeep.push_back(TRef<IInterface>(probe.get()));
    return session.GetDataClasses()->GetByName(name);
  }

  //! Adds a document with these files (name, content, flags; folders without content) through the
  //! connection, checked in; contents are written to local files the request attaches.
  struct TUpload {
    std::string Name;
    std::string Content;
    TDocumentFileFlags Flags;
    std::string Hash;  // empty: the content's
  };
  std::string AddDocument(TSession& session, const TRef<IDataClass>& dataClass, const std::vector<TUpload>& files) {
    const std::string id = NewGuid();
    TRef<TFileTransfer> transfer = MakeRef<TFileTransfer>();
    int n = 0;
    for (const TUpload& file : files) {
      const bool folder = file.Flags.Contains(ffFolder);
      const std::string local = fRoot.Path() + "/upload-" + std::to_string(++n);
      if (!folder) std::ofstream(local, std::ios::binary) << file.Content;
      transfer->AddFile(NewGuid(), file.Name,
                        folder ? std::string() : (file.Hash.empty() ? GetHashString(file.Content) : file.Hash), "",
                        NowUTC(), 0, "", static_cast<uint32_t>(file.Content.size()), 1, "insert",
                        folder ? std::string() : local, file.Flags, "", "");
    }
    TRef<TParameters> attributes = MakeRef<TParameters>();
    attributes->Add("TITLE", Variant(std::string("with files")));
    try {
      session.DocumentAdd(nullptr, dataClass, id, TRef<IParameters>(attributes.get()),
                          TRef<IFileTransfer>(transfer.get()), true, nullptr);
    } catch (const std::exception& e) {
      const std::string log = Node().LogText();
      throw Exception(std::string(e.what()) + "\n" + log.substr(log.size() > 3000 ? log.size() - 3000 : 0));
    }
    return id;
  }

  TDataRecord* Read(TSession& session, const TRef<IDataClass>& dataClass, const std::string& id) {
    auto record = session.Get<TDataRecord>(dataClass, false, id, nullptr);
    EXPECT_TRUE(record.get()) << "the document " << id << " was not read back";
    if (!record.get()) return nullptr;
    fRecords.push_back(TRef<TDataRecord>(record.get()));
    return fRecords.back().get();
  }

  static std::string Zip(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& members) {
    const std::string path = dir + "/made.zip";
    {
      TZipFile zip;
      zip.Open(path, TZipMode::zmWrite);
      for (const auto& [name, bytes] : members) zip.AddBytes(bytes, name);
    }
    std::string bytes = Bytes(path);
    fs::remove(path);
    return bytes;
  }

  TTempDir fRoot{"client-files-node"};
  std::vector<std::unique_ptr<TSession>> fSessions;
  std::vector<TRef<TDataRecord>> fRecords;
  std::vector<TRef<IInterface>> fKeep;
};

TEST_F(DocumentFilesNodeTest, ASecondSessionRetrievesEveryFileOfADocument) {
  TSession& root = LogIn();
  TRef<IDataClass> dataClass = AddDocumentClass(root, "KS_DOCFILES");
  ASSERT_TRUE(dataClass);
  const std::string packed = Zip(fRoot.Path(), {{"one.txt", "first member"}, {"two/deep.txt", "second member"}});
  const std::string sealed = Encrypt(packed, static_cast<int64_t>(packed.size()), FileEncryptKey(), FileEncryptIV());
  TDocumentFileFlags folder, both;
  folder.Include(ffFolder);
  both.Include(ffEncrypted);
  both.Include(ffCompressed);
  const std::string id = AddDocument(root, dataClass,
                                     {{"a.txt", "plain content", {}, ""},
                                      {"docs", "", folder, ""},
                                      {"docs/b.txt", "in a folder", {}, ""},
                                      {"pack.bin", sealed, both, ""},
                                      {"bad.txt", "stored bytes", {}, GetHashString(std::string("other bytes"))}});

  TSession& reader = LogIn();
  TRef<IDataClass> readerClass = reader.GetDataClasses()->GetByName("KS_DOCFILES");
  ASSERT_TRUE(readerClass);
  TDataRecord* document = Read(reader, readerClass, id);
  ASSERT_NE(document, nullptr);
  TDocumentFiles* files = document->Files();
  ASSERT_NE(files, nullptr);
  std::set<std::string> top;
  for (TDocumentFile* file : files->ToArray()) top.insert(file->GetName());
  EXPECT_EQ(top, (std::set<std::string>{"a.txt", "docs", "pack.bin", "bad.txt"}));
  ASSERT_NE(files->GetByName("docs", false), nullptr);
  EXPECT_NE(files->GetByName("docs", false)->Files()->GetByName("docs/b.txt", false), nullptr);

  const std::map<std::string, std::string> expected = {{"a.txt", "plain content"}, {"docs/b.txt", "in a folder"}};
  for (const auto& [name, content] : expected) {
    SCOPED_TRACE(name);
    TDocumentFile* file = files->GetByName(name, true);
    ASSERT_NE(file, nullptr);
    file->Retrieve();
    EXPECT_EQ(Bytes(file->Path()), content);
    EXPECT_TRUE(file->PathIsReadOnly());  // checked in
    EXPECT_FALSE(file->IsModifiedLocally());
  }
  TDocumentFile* pack = files->GetByName("pack.bin", false);
  pack->Retrieve();
  ASSERT_TRUE(pack->PathIsFolder());
  EXPECT_EQ(Bytes(pack->Path() + "/one.txt"), "first member");
  EXPECT_EQ(Bytes(pack->Path() + "/two/deep.txt"), "second member");

  // The node keeps the hash of what it stored, whatever a client claimed: the class's integrity
  // check passes for a copy that came whole (a mismatch is the unit tests' case).
  TDocumentFile* claimed = files->GetByName("bad.txt", false);
  EXPECT_EQ(claimed->Hash(), GetHashString(std::string("stored bytes")));
  claimed->Retrieve();
  EXPECT_EQ(Bytes(claimed->Path()), "stored bytes");
  EXPECT_FALSE(claimed->GetFlags().Contains(ffNonRetrievable));
  EXPECT_TRUE(Snapshot(document->FilesCacheDir() + TDocumentFile::kWorkFolder).empty());
}

TEST_F(DocumentFilesNodeTest, HostileNamesSavedOnTheNodeNeverLeaveTheCacheRoot) {
  TSession& root = LogIn();
  TRef<IDataClass> dataClass = AddDocumentClass(root, "KS_DOCFILES_HOSTILE");
  ASSERT_TRUE(dataClass);
  std::vector<std::string> hostile = {"../../x", "docs/../../x", "/abs/x", "..", ".", "a/./b"};
  // PostgreSQL's column holds 255 characters; SQLite keeps any length.
  if (gDriver != "postgres") hostile.push_back(std::string(4000, 'n'));
  std::vector<TUpload> uploads;
  for (const std::string& name : hostile) uploads.push_back({name, "escape", {}, ""});
  uploads.push_back({"a:b?.txt", "kept", {}, ""});
  std::string id;
  try {
    id = AddDocument(root, dataClass, uploads);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "the node refuses these names itself: " << e.what();
  }
  TSession& reader = LogIn();
  TDataRecord* document = Read(reader, reader.GetDataClasses()->GetByName("KS_DOCFILES_HOSTILE"), id);
  ASSERT_NE(document, nullptr);
  TDocumentFiles* files = document->Files();
  ASSERT_NE(files, nullptr);
  const std::string cacheRoot = Environment().CacheRootDir();
  const std::string outside = fs::path(cacheRoot).parent_path().parent_path().string();
  size_t refused = 0;
  for (TDocumentFile* file : files->AllFiles()) {
    const std::string name = file->GetName();
    SCOPED_TRACE(name.substr(0, 40));
    if (name == "a:b?.txt") continue;
    ++refused;
    const auto before = Snapshot(outside);
    EXPECT_THROW(file->Retrieve(), EClientError);
    EXPECT_TRUE(file->GetFlags().Contains(ffNonRetrievable));
    EXPECT_EQ(Snapshot(outside), before);
  }
  // Every hostile name reached the client as the node stored it (a folder made for one counts too).
  EXPECT_GE(refused, hostile.size());
  TDocumentFile* kept = files->GetByName("a:b?.txt", true);
  ASSERT_NE(kept, nullptr);
  kept->Retrieve();
  EXPECT_EQ(kept->Path(), document->FilesCacheDir() + "a_b_.txt");
  EXPECT_EQ(Bytes(kept->Path()), "kept");
}

TEST_F(DocumentFilesNodeTest, AConnectionCutHalfWayThroughA64MiBFileLeavesTheOlderCopyAsItWas) {
  TSession& root = LogIn();
  TRef<IDataClass> dataClass = AddDocumentClass(root, "KS_DOCFILES_CUT");
  ASSERT_TRUE(dataClass);
  constexpr size_t kSize = size_t(64) << 20;
  std::string content(kSize, '\0');
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < kSize; i += 8) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    std::memcpy(&content[i], &state, 8);
  }
  const std::string id = AddDocument(root, dataClass, {{"big.bin", content, {}, ""}});

  TTestRelay relay(static_cast<uint16_t>(Node().Port()));
  TSession& reader = LogIn(relay.Address());
  TDataRecord* document = Read(reader, reader.GetDataClasses()->GetByName("KS_DOCFILES_CUT"), id);
  ASSERT_NE(document, nullptr);
  TDocumentFile* big = document->Files()->GetByName("big.bin", false);
  ASSERT_NE(big, nullptr);
  // The copy an earlier retrieval left, older than the stored content.
  const std::string path = big->Path();
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << "the older copy";
  const auto older = fs::last_write_time(path) - std::chrono::hours(24);
  fs::last_write_time(path, older);
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ASSERT_LT(big->PathLastWriteTime(), big->LastWriteTime());
  const std::string temporary = Environment().TemporaryDir();
  const auto temporaryBefore = Snapshot(temporary);

  // Every connection is cut once half of the file has passed towards the client, the one the
  // session reconnects on for its second attempt too.
  relay.CutAfter(static_cast<int64_t>(kSize / 2));
  std::string failure;
  try {
    big->Retrieve();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The request failed on the connection, after one reconnect that was cut again.
  EXPECT_NE(failure.find("Request to server"), std::string::npos) << failure;
  EXPECT_EQ(relay.CutsMade(), 2) << failure;
  EXPECT_TRUE(big->GetFlags().Contains(ffNonRetrievable));
  EXPECT_EQ(Bytes(path), "the older copy");
  EXPECT_EQ(fs::last_write_time(path), older);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_LT(big->PathLastWriteTime(), big->LastWriteTime());  // so the next retrieval fetches it
  EXPECT_TRUE(Snapshot(document->FilesCacheDir() + TDocumentFile::kWorkFolder).empty());
  EXPECT_EQ(Snapshot(temporary), temporaryBefore);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path()))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"big.bin", TDocumentFile::kWorkFolder}));

  // Over a sound connection the next retrieval fetches the whole file in place of the old one.
  relay.CutAfter(-1);
  big->Retrieve();
  EXPECT_EQ(GetHashString(Bytes(path)), GetHashString(content));
  // Stamped with the stored time, to the millisecond a file's time carries.
  const auto ms = [](TDateTime t) { return std::llround(t * 86400000.0); };
  EXPECT_EQ(ms(big->PathLastWriteTime()), ms(big->LastWriteTime()));
}

TEST_F(DocumentFilesNodeTest, ADocumentEditedAndCheckedInByItsUserComesBackWhole) {
  TSession& root = LogIn();
  TRef<IDataClass> dataClass = AddDocumentClass(root, "KS_DOCFILES_EDIT");
  ASSERT_TRUE(dataClass);
  TDocumentFileFlags folder;
  folder.Include(ffFolder);
  const std::string id = AddDocument(root, dataClass,
                                     {{"a.txt", "first", {}, ""},
                                      {"docs", "", folder, ""},
                                      {"docs/b.txt", "second", {}, ""},
                                      {"keep.txt", "kept", {}, ""},
                                      {"old.txt", "to go", {}, ""}});

  // The editor checks the document out, changes a copy, adds a file to a folder and a new folder
  // with a file, renames one and deletes one, and checks in: one save carries it all.
  TSession& editor = LogIn();
  TDataRecord* document = Read(editor, editor.GetDataClasses()->GetByName("KS_DOCFILES_EDIT"), id);
  ASSERT_NE(document, nullptr);
  const int32_t minor = document->VersionMinor();
  document->CheckOut();
  TDocumentFiles* files = document->Files();
  ASSERT_NE(files, nullptr);
  TDocumentFile* a = files->GetByName("a.txt", false);
  ASSERT_NE(a, nullptr);
  a->Retrieve();
  ASSERT_FALSE(a->PathIsReadOnly()) << "checked out by the editor";
  std::ofstream(a->Path(), std::ios::binary | std::ios::trunc) << "first, changed";
  const std::string c = fRoot.Path() + "/c.txt", d = fRoot.Path() + "/d.txt";
  std::ofstream(c, std::ios::binary) << "third";
  std::ofstream(d, std::ios::binary) << "fourth";
  TDocumentFile* docs = files->GetByName("docs", false);
  ASSERT_NE(docs, nullptr);
  docs->Files()->Add("c.txt", c);
  TDocumentFile* papers = files->InternalAdd("papers", "", true);
  ASSERT_NE(papers, nullptr);
  papers->Files()->Add("d.txt", d);
  files->GetByName("keep.txt", false)->SetName("kept.txt");
  files->GetByName("old.txt", false)->Delete();
  // The added files put the document into edit: the check-in moves the version fields there and
  // the save carries it with the files.
  ASSERT_TRUE(document->IsEditing());
  document->CheckIn(-1, -1, "edited");
  document->Save();
  EXPECT_FALSE(document->IsCheckedOut());
  EXPECT_FALSE(document->IsModified());

  // A second session reads the tree and the bytes of the new version.
  TSession& reader = LogIn();
  TDataRecord* again = Read(reader, reader.GetDataClasses()->GetByName("KS_DOCFILES_EDIT"), id);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->VersionMinor(), minor + 1);
  EXPECT_FALSE(again->IsCheckedOut());
  const std::string cache = fRoot.Path() + "/reader/";
  fs::create_directories(cache);
  const std::string former = Environment().CacheRootDir();
  Environment().SetCacheRootDir(cache);
  std::map<std::string, std::string> found;
  for (TDocumentFile* file : again->Files()->AllFiles()) {
    if (file->GetIsFolder()) {
      found[file->GetName()] = "<folder>";
      continue;
    }
    file->Retrieve();
    found[file->GetName()] = Bytes(file->Path());
    EXPECT_TRUE(file->PathIsReadOnly()) << file->GetName();
  }
  Environment().SetCacheRootDir(former);
  EXPECT_EQ(found, (std::map<std::string, std::string>{{"a.txt", "first, changed"},
                                                       {"docs", "<folder>"},
                                                       {"docs/b.txt", "second"},
                                                       {"docs/c.txt", "third"},
                                                       {"kept.txt", "kept"},
                                                       {"papers", "<folder>"},
                                                       {"papers/d.txt", "fourth"}}));
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--driver=", 0) == 0) kestrova::test::gDriver = arg.substr(9);
  }
  const int result = RUN_ALL_TESTS();
  delete kestrova::test::gNode;
  return result;
}
