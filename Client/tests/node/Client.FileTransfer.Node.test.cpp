// Client.FileTransfer.Node.test.cpp - the file transfer of a document's save against a real node
// (kestrova.server in a private root on a loopback port, on the embedded SQLite or, with
// --driver=postgres, on a throwaway PostgreSQL cluster), through TDataRecord::Save, the socket
// session and a second session that reads what the node stored:
// - for a class with file integrity, one without, and one that compresses and encrypts: a new
//   document checked out by its creator is saved with a text file, an empty file, an entry
//   without content, a working-copy folder and a folder entry with two files; then a change, a
//   rename alone and the delete of the folder; after each save the second session retrieves every
//   file byte for byte, and "FSIZE" and "FHASH" are those of the bytes the node stored;
//   A working-copy folder of one file comes back as a folder;
// - a file with an empty name (a module application's) is its document's folder and comes back
//   to the second session as that folder;
// - a folder the list made while loading (no entry of its own on the node) deleted by a second
//   session takes its stored files along;
// - a save that fails (the node stopped; its answers cut off by a relay after the node stored it;
//   a right refused; the upload cut off by the relay in the middle of a large content) changes
//   nothing on the client, nothing on the node unless it was stored, and the next save sends the
//   content again;
// - a 1 GiB file is uploaded and retrieved with the client's peak memory above idle under
//   64 MiB; a content of 4 GiB is refused before anything travels.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Client.DataClass.h"
#include "Client.DataRecord.h"
#include "Client.DataRecords.h"
#include "Client.DocumentFiles.h"
#include "Client.Session.h"
#include "ClientNode.h"
#include "Common.ClassDefinition.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Rtl.Stream.h"
#include "Common.Utils.Crypto.h"
#include "FakeDataClass.h"
#include "TestRelay.h"

#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void WriteBytes(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
//! The copy changed by its user, a second after the time it had.
void Changed(TDocumentFile* file, const std::string& bytes) {
  const auto before = fs::exists(file->Path()) ? fs::last_write_time(file->Path()) : fs::file_time_type::clock::now();
  WriteBytes(file->Path(), bytes);
  fs::last_write_time(file->Path(), before + std::chrono::seconds(1));
}

//! SHA-256 of a file read in pieces, as "FHASH" holds it.
std::string HashOfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  uint64_t total = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() <= 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(in.gcount()));
    total += static_cast<uint64_t>(in.gcount());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return total == 0 ? std::string() : HashDigestAsString(std::string(reinterpret_cast<char*>(digest), length));
}

//! Starts a new peak of this process's resident memory; the peak since, in MiB.
void ResetPeak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return;
  if (::write(fd, "5", 1) != 1) {
  }
  ::close(fd);
}
double PeakMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}
double ResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

class FileTransferNodeTest : public ClientNodeTest {
protected:
  //! A document class of that name with those file flags, attached to the system storage.
  TRef<IDataClass> DocumentClass(TSession& root, const std::string& name, int32_t flags) {
    TClassDefinition definition;
    TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
    fKeep.push_back(AddClass(root, name, TDataClass::kFiles | flags, definition));
    TRef<IDataClass> dataClass = ClassNamed(root, name);
    if (!dataClass) throw std::runtime_error("root sees no class " + name);
    return dataClass;
  }

  //! A new document of the class, checked out by the logged user from its first save on.
  TRef<TDataRecord> NewDocument(TSession& session, const TRef<IDataClass>& dataClass) {
    TRef<TDataRecords> list = MakeRef<TDataRecords>(&session, dataClass, false);
    fLists.push_back(list);
    TRef<TDataRecord> document = list->AddRecord();
    if (document->IsValueNull("ID")) document->SetValueByName("ID", Variant(NewGuid()));
    const std::string me = session.GetLoggedUser()->GetID();
    document->SetValueByName("TITLE", Variant(std::string("with files")));
    document->SetValueByName("STATUS", Variant(int32_t(1)));
    document->SetValueByName("WVER", document->GetValueByName("ID"));
    document->SetValueByName("WVERC", Variant(me));
    return document;
  }

  //! Root (or the user) logged in at that address (a relay in front of the node); kept until the
  //! test ends.
  TSession& LogInAt(const std::string& address, const std::string& user = {}, const std::string& password = {}) {
    TRef<TClientSession> connection = Connection();
    auto session = std::make_unique<TSession>(TRef<ISession>(connection.get()), nullptr);
    const bool root = user.empty();
    if (!session->Login(address, root ? "root" : user, root ? Node().RootPassword() : password,
                        std::string(EnvApplicationType::ApplicationCommand), false))
      throw std::runtime_error("the node refused the login of " + (root ? std::string("root") : user) + " at " +
                               address);
    fSessions.push_back(std::move(session));
    return *fSessions.back();
  }

  //! The document as a fresh session of root reads it.
  TDataRecord* ReadBack(const std::string& className, const std::string& id) {
    TSession& reader = LogIn();
    TRef<IDataClass> dataClass = ClassNamed(reader, className);
    auto record = reader.Get<TDataRecord>(dataClass, false, id, nullptr);
    if (!record.get()) throw std::runtime_error("the document " + id + " was not read back");
    fRecords.push_back(TRef<TDataRecord>(record.get()));
    return fRecords.back().get();
  }

  //! Every file of the reader's document retrieves to the bytes expected (folders by their
  //! members), and its "FSIZE" and "FHASH" are those of the bytes the node stored (without file
  //! integrity "FHASH" may be 64 "0", what the saving client sends for an entry that brings no
  //! content).
  void ExpectStored(TDataRecord& document, const std::map<std::string, std::string>& expected, bool integrity = true) {
    // The process has one cache root, which every login of root on the node sets alike: the
    // reader's copies go to an empty one of its own.
    TReaderCache cache(fRoot.Path() + "/reader-" + std::to_string(++fReads));
    TDocumentFiles* files = document.Files();
    ASSERT_NE(files, nullptr);
    std::map<std::string, std::string> found;
    for (TDocumentFile* file : files->AllFiles()) {
      SCOPED_TRACE(file->GetName());
      if (file->GetIsFolder()) {
        found[file->GetName()] = "<folder>";
        continue;
      }
      if (file->ArchiveID().empty()) {
        found[file->GetName()] = "<none>";
        continue;
      }
      const std::string raw = fRoot.Path() + "/raw-" + file->GetID();
      file->RetrieveRaw(raw, false);
      EXPECT_EQ(file->GetSize(), static_cast<int64_t>(fs::file_size(raw)));
      if (integrity || file->Hash() != std::string(64, '0')) {
        EXPECT_EQ(file->Hash(), HashOfFile(raw));
      }
      fs::remove(raw);
      file->Retrieve();
      if (fs::is_directory(file->Path())) {
        std::map<std::string, std::string> members;
        for (const auto& entry : fs::recursive_directory_iterator(file->Path()))
          if (entry.is_regular_file())
            members[fs::relative(entry.path(), file->Path()).string()] = Bytes(entry.path().string());
        std::string text;
        for (const auto& [name, bytes] : members) text += name + "=" + bytes + ";";
        found[file->GetName()] = text;
      } else {
        found[file->GetName()] = Bytes(file->Path());
      }
    }
    // A large content is compared by its size and hash, so that a mismatch prints a line.
    const auto shown = [](std::map<std::string, std::string> contents) {
      for (auto& [name, bytes] : contents)
        if (bytes.size() > 4096) bytes = std::to_string(bytes.size()) + " bytes, " + GetHashString(bytes);
      return contents;
    };
    EXPECT_EQ(shown(found), shown(expected));
  }

  //! The contents the node's file storage holds (files named by their archive identifiers in
  //! hexadecimal), with their sizes.
  static std::map<std::string, uintmax_t> StoredContents() {
    std::map<std::string, uintmax_t> found;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(Node().DataFolder() + "kestrova.archive", ec)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos)
        found[entry.path().string()] = entry.file_size();
    }
    return found;
  }

  std::unique_ptr<TTestRelay> fRelay;
  int fReads = 0;
  std::vector<TRef<TDataRecords>> fLists;
  std::vector<TRef<TDataRecord>> fRecords;
  std::vector<TRef<TDataClass>> fKeep;
};

TEST_F(FileTransferNodeTest, AFileWithAnEmptyNameComesBackAsItsDocumentsFolder) {
  // A module application's one file: the document's whole folder travels and comes back as one.
  TSession& root = LogIn();
  const std::string className = Unique("KSFT_MOD");
  TRef<IDataClass> dataClass = DocumentClass(root, className, TDataClass::kFileIntegrity);
  TRef<TDataRecord> document = NewDocument(root, dataClass);
  TDocumentFiles* files = document->Files();
  ASSERT_NE(files, nullptr);
  const std::string source = fRoot.Path() + "/module";
  WriteBytes(source + "/index.js", "the module");
  ASSERT_NE(files->InternalAdd("", source, false), nullptr);
  ASSERT_NO_THROW(document->Save());
  EXPECT_FALSE(document->IsModified());
  ExpectStored(*ReadBack(className, document->GetID()), {{"", "index.js=the module;"}});
  fs::remove_all(source);
}

TEST_F(FileTransferNodeTest, SavedFilesComeBackAsTheNodeStoredThem) {
  struct TCase {
    const char* Label;
    int32_t Flags;
  };
  const std::vector<TCase> cases = {
      {"file integrity", TDataClass::kFileIntegrity},
      {"no file integrity", 0},
      {"compressed and encrypted", TDataClass::kFileIntegrity | TDataClass::kFilesCompressed | TDataClass::kFilesEncrypted},
  };
  TSession& root = LogIn();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    const std::string className = Unique("KSFT_DOC");
    TRef<IDataClass> dataClass = DocumentClass(root, className, c.Flags);
    TRef<TDataRecord> document = NewDocument(root, dataClass);
    TDocumentFiles* files = document->Files();
    ASSERT_NE(files, nullptr);
    const std::string source = fRoot.Path() + "/source";
    WriteBytes(source + "/bundle/one.txt", "first member");
    WriteBytes(source + "/bundle/deep/two.txt", "second member");
    WriteBytes(source + "/single/only.txt", "the only member");
    WriteBytes(source + "/a.txt", "plain content");
    WriteBytes(source + "/empty.txt", "");
    WriteBytes(source + "/b.txt", "in a folder");
    files->Add("a.txt", source + "/a.txt");
    files->Add("empty.txt", source + "/empty.txt");
    files->Add("nothing.txt");
    files->Add("bundle", source + "/bundle");
    files->Add("single", source + "/single");
    TDocumentFile* docs = files->InternalAdd("docs", {}, true);
    docs->Files()->InternalAdd("docs/b.txt", source + "/b.txt", false);
    docs->Files()->InternalAdd("docs/c.txt", source + "/b.txt", false);
    ASSERT_NO_THROW(document->Save());
    EXPECT_FALSE(document->IsModified());
    const std::string id = document->GetID();
    TDocumentFile* a = files->GetByName("a.txt", false);
    EXPECT_FALSE(a->ArchiveID().empty());
    EXPECT_EQ(a->VersionBuild(), 1);
    ExpectStored(*ReadBack(className, id), {{"a.txt", "plain content"},
                                            {"empty.txt", ""},
                                            {"nothing.txt", "<none>"},
                                            {"bundle", "deep/two.txt=second member;one.txt=first member;"},
                                            {"single", "only.txt=the only member;"},
                                            {"docs", "<folder>"},
                                            {"docs/b.txt", "in a folder"},
                                            {"docs/c.txt", "in a folder"}},
                 (c.Flags & TDataClass::kFileIntegrity) != 0);
    // What the saving session holds is what the node stored, where the class keeps integrity.
    if (c.Flags & TDataClass::kFileIntegrity) {
      TDocumentFile* stored = ReadBack(className, id)->Files()->GetByName("a.txt", false);
      EXPECT_EQ(a->Hash(), stored->Hash());
      EXPECT_EQ(a->GetSize(), stored->GetSize());
    } else {
      EXPECT_EQ(a->Hash(), std::string(64, '0'));
    }

    // A change, a rename alone and a folder of two deleted: one edit.
    Changed(a, "changed content");
    files->GetByName("empty.txt", false)->SetName("renamed.txt");
    files->GetByName("docs", false)->Delete();
    ASSERT_NO_THROW(document->Save());
    EXPECT_EQ(files->DeletedCount(), 0);
    EXPECT_EQ(a->VersionBuild(), 2);
    TDataRecord* second = ReadBack(className, id);
    ExpectStored(*second, {{"a.txt", "changed content"},
                           {"renamed.txt", ""},
                           {"nothing.txt", "<none>"},
                           {"bundle", "deep/two.txt=second member;one.txt=first member;"},
                           {"single", "only.txt=the only member;"}},
                 (c.Flags & TDataClass::kFileIntegrity) != 0);
    EXPECT_EQ(second->Files()->GetByName("a.txt", false)->VersionBuild(), 2);
    fs::remove_all(source);
  }
}

TEST_F(FileTransferNodeTest, AFolderTheListMadeAndASecondSessionDeletedTakesItsStoredFilesAlong) {
  TSession& root = LogIn();
  const std::string className = Unique("KSFT_MADE");
  TRef<IDataClass> dataClass = DocumentClass(root, className, TDataClass::kFileIntegrity);
  TRef<TDataRecord> document = NewDocument(root, dataClass);
  TDocumentFiles* files = document->Files();
  // Files named below folders that have no entry of their own: the node stores them alone.
  WriteBytes(fRoot.Path() + "/in.txt", "below");
  files->InternalAdd("loose/d.txt", fRoot.Path() + "/in.txt", false);
  files->InternalAdd("loose/deeper/e.txt", fRoot.Path() + "/in.txt", false);
  files->InternalAdd("kept.txt", fRoot.Path() + "/in.txt", false);
  ASSERT_NO_THROW(document->Save());

  // The list a second session reads makes the folders; deleting the outer one deletes the files.
  TDataRecord* second = ReadBack(className, document->GetID());
  TDocumentFile* loose = second->Files()->GetByName("loose", false);
  ASSERT_NE(loose, nullptr);
  ASSERT_TRUE(loose->IsNew());
  ASSERT_NE(loose->Files()->GetByName("loose/d.txt", false), nullptr);
  loose->Delete();
  ASSERT_NO_THROW(second->Save());
  EXPECT_FALSE(second->IsModified());
  ExpectStored(*ReadBack(className, document->GetID()), {{"kept.txt", "below"}});
}

TEST_F(FileTransferNodeTest, AFailedSaveChangesNothingAndTheNextSendsTheContentAgain) {
  // The session talks through a relay, which can cut the node's answers or the upload off; it
  // outlives the sessions, which log out through it when the test ends.
  fRelay = std::make_unique<TTestRelay>(static_cast<uint16_t>(Node().Port()));
  TTestRelay& relay = *fRelay;
  // A plain user who may add documents with files, and change their files once granted "fw".
  TSession& admin = LogIn();
  const std::string userName = Unique("ksft_user");
  const std::string password = "a password of the test";
  const std::string userID = AddUser(admin, userName, password);
  admin.RightsOnObjectGrant(TRef<IDataClass>(admin.GetChickenEggDataClass().get()), std::string(32, '0'), userID,
                            "admin:Full;dev:Full;" + userName + ":");
  TRef<IDataClass> refusing;
  const auto grant = [&](bool change) {
    admin.RightsOnObjectGrant(refusing, refusing->GetID(), userID,
                              userName + (change ? ":c,w,d,fa,fc,fw" : ":c,w,d,fa,fc"));
  };
  // The content whose upload the relay cuts: 32 MiB that do not compress, cut after 4 MiB.
  std::string large(size_t(32) << 20, '\0');
  uint64_t state = 0x2545F4914F6CDD1Dull;
  for (size_t i = 0; i < large.size(); i += 8) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    std::memcpy(&large[i], &state, 8);
  }
  struct TCase {
    const char* Label;
    bool PlainUser, Large;
    //! The node stored the failed save: only its answer was lost.
    bool NodeStored;
    std::function<void()> Fail, Heal;
  };
  const std::vector<TCase> cases = {
      {"the node stopped", false, false, false, [&] { ASSERT_EQ(Node().Stop(), 0); }, [&] { Node().Start(); }},
      // The node stores the request (and the session's retry after its reconnect), but no answer
      // reaches the client.
      {"the answers cut off", false, false, true, [&] { relay.CutAfter(0); }, [&] { relay.CutAfter(-1); }},
      // The node refuses the edit of files to a user without "fw" (the client does not ask).
      {"a refused right", true, false, false, [] {}, [&] { grant(true); }},
      // Every connection towards the node is cut once 4 MiB have passed, the session's retry on a
      // new connection too: the node never has the whole request.
      {"the upload cut off", false, true, false, [&] { relay.CutTowardsTargetAfter(int64_t(4) << 20); },
       [&] { relay.CutTowardsTargetAfter(-1); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    TSession& root = LogInAt(relay.Address());
    const std::string className = Unique("KSFT_FAIL");
    TRef<IDataClass> dataClass =
        DocumentClass(root, className, TDataClass::kFileIntegrity | TDataClass::kFilesCompressed);
    if (c.PlainUser) {
      refusing = dataClass;
      grant(false);
    }
    TSession& session = c.PlainUser ? LogInAt(relay.Address(), userName, password) : root;
    TRef<TDataRecord> document = NewDocument(session, c.PlainUser ? ClassNamed(session, className) : dataClass);
    TDocumentFiles* files = document->Files();
    ASSERT_NE(files, nullptr);
    WriteBytes(fRoot.Path() + "/a.txt", "first");
    files->Add("a.txt", fRoot.Path() + "/a.txt");
    files->Add("b.txt", fRoot.Path() + "/a.txt");
    ASSERT_NO_THROW(document->Save());
    const std::string id = document->GetID();
    TDocumentFile* a = files->GetByName("a.txt", false);
    const std::string changed = c.Large ? large : std::string("second, ") + c.Label;
    Changed(a, changed);
    files->GetByName("b.txt", false)->Delete();
    auto values = [](TDocumentFile* file) {
      return V2Str(file->GetValueByName("LWT")) + "|" + file->Hash() + "|" + std::to_string(file->GetSize()) + "|" +
             file->ArchiveID() + "|" + std::to_string(file->GetFlags().ToBits()) + "|" +
             std::to_string(file->VersionBuild());
    };
    const std::string before = values(a);
    const auto copyTime = fs::last_write_time(a->Path());
    const int cutsBefore = relay.CutsMade();
    const std::map<std::string, uintmax_t> contentsBefore = StoredContents();
    ASSERT_FALSE(contentsBefore.empty());

    c.Fail();
    std::string failure;
    try {
      document->Save();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    EXPECT_FALSE(failure.empty()) << "the save did not fail";
    if (c.PlainUser) {
      EXPECT_NE(failure.find("'File Change (Check in/out)' right"), std::string::npos) << failure;
    }
    if (c.Large) {
      EXPECT_GT(relay.CutsMade(), cutsBefore);
    }
    EXPECT_EQ(values(a), before);
    EXPECT_EQ(files->DeletedCount(), 1);
    EXPECT_TRUE(a->IsModified());
    EXPECT_TRUE(document->IsModified());
    EXPECT_EQ(fs::last_write_time(a->Path()), copyTime);
    for (const auto& entry : fs::directory_iterator(Environment().TemporaryDir()))
      EXPECT_NE(entry.path().extension(), ".~tmp") << entry.path();

    c.Heal();
    // What a second session reads of the node before the next save. Its login moves the
    // process's cache root to the node's own address: the saving session's copies lie below the
    // relay's, put back after.
    if (!c.NodeStored) {
      EXPECT_EQ(StoredContents(), contentsBefore);
      TReaderCache keep(fRoot.Path() + "/untouched");
      TDataRecord* untouched = ReadBack(className, id);
      ExpectStored(*untouched, {{"a.txt", "first"}, {"b.txt", "first"}});
      EXPECT_EQ(untouched->Files()->GetByName("a.txt", false)->VersionBuild(), 1);
    }
    const int accepted = relay.Accepted();
    ASSERT_NO_THROW(document->Save());
    if (c.Large) {
      // The session logged in again on a new connection before it sent the content.
      EXPECT_GT(relay.Accepted(), accepted);
    }
    EXPECT_EQ(files->DeletedCount(), 0);
    EXPECT_EQ(a->VersionBuild(), 2);
    EXPECT_FALSE(document->IsModified());
    TDataRecord* stored = ReadBack(className, id);
    ExpectStored(*stored, {{"a.txt", changed}});
    EXPECT_EQ(stored->Files()->GetByName("a.txt", false)->Hash(), a->Hash());
    EXPECT_EQ(stored->Files()->GetByName("a.txt", false)->GetSize(), a->GetSize());
  }
}

TEST_F(FileTransferNodeTest, A1GiBFileTravelsBothWaysInPiecesAnd4GiBIsRefusedBeforeAnythingTravels) {
  TSession& root = LogIn();
  const std::string className = Unique("KSFT_LARGE");
  TRef<IDataClass> dataClass = DocumentClass(root, className, TDataClass::kFileIntegrity);
  TRef<TDataRecord> document = NewDocument(root, dataClass);
  TDocumentFiles* files = document->Files();
  TDocumentFile* large = files->Add("large.bin");
  {
    // A pattern that does not repeat within a block, written in 1 MiB pieces.
    std::ofstream out(large->Path(), std::ios::binary | std::ios::trunc);
    std::string block(size_t(1) << 20, '\0');
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 1024; ++i) {
      for (size_t j = 0; j < block.size(); j += 8) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        std::memcpy(&block[j], &state, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::string expected = HashOfFile(large->Path());
  const double idle = ResidentMiB();
  ResetPeak();
  ASSERT_NO_THROW(document->Save());
  const double uploadPeak = PeakMiB() - idle;
  EXPECT_EQ(large->Hash(), expected);
  EXPECT_EQ(large->GetSize(), int64_t(1) << 30);
  fs::remove(large->Path());

  TDocumentFile* read = ReadBack(className, document->GetID())->Files()->GetByName("large.bin", false);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->Hash(), expected);
  double retrievePeak = 0;
  {
    TReaderCache cache(fRoot.Path() + "/reader");
    const double readIdle = ResidentMiB();
    ResetPeak();
    read->Retrieve();
    retrievePeak = PeakMiB() - readIdle;
    EXPECT_EQ(HashOfFile(read->Path()), expected);
    fs::remove(read->Path());
  }
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks in quarantine (256 MiB): the bound holds for the real build.
  EXPECT_LT(uploadPeak, 64.0);
  EXPECT_LT(retrievePeak, 64.0);
#endif
  std::printf("peak resident memory above idle: upload %.1f MiB, retrieval %.1f MiB\n", uploadPeak, retrievePeak);

  // 4 GiB, sparse: refused before any request.
  TRef<TDataRecord> huge = NewDocument(root, dataClass);
  TDocumentFile* file = huge->Files()->Add("huge.bin");
  { std::ofstream(file->Path(), std::ios::binary); }
  fs::resize_file(file->Path(), uint64_t(1) << 32);
  try {
    huge->Save();
    ADD_FAILURE() << "a 4 GiB content was saved";
  } catch (const EClientError& e) {
    EXPECT_NE(std::string(e.what()).find("smaller than 4 GiB"), std::string::npos) << e.what();
  }
  fs::remove(file->Path());
  TSession& reader = LogIn();
  EXPECT_FALSE(reader.Get<TDataRecord>(ClassNamed(reader, className), false, huge->GetID(), nullptr).get());
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_transfer"); }
