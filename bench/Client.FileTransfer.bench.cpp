// Client.FileTransfer.bench.cpp - a document's 1 GiB file through the client's file transfer
// against a plain copy of the same file on the same disk, in the same run.
//
// The node is kestrova.server on SQLite in a private root (the host tests' THostNode) on loopback,
// reached over TLS by TSession over the socket session, logged in as root. For a class with file
// integrity and without compression or encryption: the upload is the save of a checked-out
// document whose one 1 GiB file changed (its working copy newer than its "LWT": hashed, sent,
// stored, stamped), the retrieval is Retrieve of that file by a second session into an empty
// cache (fetched, hash checked, put in place); the reference is a copy of the working copy to a
// new file beside it in 1 MiB reads and writes, with the disk's writes it leaves behind synced
// as the node's commit syncs its own. Best of 3 each, in turns, printed in MB/s with the ratio to
// the copy; aim: each direction at least 0.5 of the copy. The same with compression and with
// encryption run once each and are printed without an aim. The peak resident memory above idle is
// printed beside each.
//
// It fails only when the node answers wrongly (a missing file, bytes that differ), never on a figure.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Bench.h"
#include "Client.DataClass.h"
#include "Client.DataRecord.h"
#include "Client.DataRecords.h"
#include "Client.DocumentFiles.h"
#include "Client.Session.h"
#include "Client.Storage.h"
#include "ClientNodeEnvironment.h"
#include "Common.ClassDefinition.h"
#include "Common.Environment.h"
#include "Common.FileTransfer.h"
#include "Common.Utils.Text.h"
#include "Common.Parameters.h"
#include "Common.Types.h"
#include "Common.Utils.Crypto.h"
#include "HostNode.h"
#include "Session.Socket.h"
#include "Socket.ClientConnection.h"

using namespace kestrova;

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSize = uint64_t(1) << 30;
constexpr int kRounds = 3;

//! Ends the benchmark through main, which stops the node and removes the folders.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

std::unique_ptr<TSession> LogIn(THostNode& node) {
  TRef<TClientSession> connection = MakeRef<TClientSession>();
  connection->SetTrustedCertificate(node.CertificateFile());
  auto session = std::make_unique<TSession>(TRef<ISession>(connection.get()), nullptr);
  if (!session->Login("127.0.0.1:" + std::to_string(node.Port()), "root", node.RootPassword(),
                      std::string(EnvApplicationType::ApplicationCommand), false))
    Fail("root's login was refused");
  return session;
}

//! Adds a document class with those file flags, attached to the system storage.
void AddDocumentClass(TSession& root, const std::string& name, int32_t flags) {
  const std::string id = NewGuid();
  TClassDefinition definition;
  definition.SetName(name);
  TClassField* title = definition.GetFields()->Add();
  title->SetName("TITLE");
  title->SetDataType(TDataClassField::DataType::dtVarString);
  title->SetSize(64);
  TRef<TParameters> attributes = MakeRef<TParameters>();
  attributes->Add("BASE", Variant(std::string("SYS$DATA")));
  attributes->Add("NAME", Variant(name));
  attributes->Add("LABEL", Variant(name));
  attributes->Add("FLAGS", Variant(int32_t(TDataClass::kFiles | flags)));
  root.DataClassAdd(nullptr, id, TRef<IParameters>(attributes.get()), &definition, "", "", nullptr, nullptr);
  TRef<TRecord> made = root.GetChickenEggDataClass()->CreateRecord();
  TRef<TDataClass> named(dynamic_cast<TDataClass*>(made.get()));
  named->SetValueByName("ID", Variant(id));
  named->SetName(name);
  root.DataClassStorageAttach(TRef<IDataClass>(named.get()), root.GetStorages()->GetByID(kSystemStorageID), true,
                              true, nullptr);
}

//! Writes size bytes of a pattern that does not repeat within a block, in 1 MiB writes.
void WriteLargeFile(const std::string& path, uint64_t size) {
  fs::create_directories(fs::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail("cannot write " + path);
  std::string block(size_t(1) << 20, '\0');
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (uint64_t done = 0; done < size; done += block.size()) {
    for (size_t j = 0; j < block.size(); j += 8) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      std::memcpy(&block[j], &state, 8);
    }
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) Fail("cannot write " + path);
  }
  ::close(fd);
}

//! The plain copy: 1 MiB reads and writes to a new file, synced.
void PlainCopy(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) Fail("cannot copy " + from);
  std::vector<char> buffer(size_t(1) << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n <= 0) break;
    if (::write(out, buffer.data(), static_cast<size_t>(n)) != n) Fail("cannot copy to " + to);
  }
  ::fsync(out);
  ::close(in);
  ::close(out);
}

std::string HashOfFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("cannot read " + path);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buffer(size_t(1) << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return HashDigestAsString(std::string(reinterpret_cast<char*>(digest), length));
}

//! The machine's load averages over 1, 5 and 15 minutes, as the figures depend on it.
std::string LoadAverage() {
  std::FILE* file = std::fopen("/proc/loadavg", "r");
  double one = 0, five = 0, fifteen = 0;
  const bool read = file && std::fscanf(file, "%lf %lf %lf", &one, &five, &fifteen) == 3;
  if (file) std::fclose(file);
  if (!read) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %.1f %.1f", one, five, fifteen);
  return text;
}

double MBps(double ms) { return static_cast<double>(kSize) / 1e6 / (ms / 1000.0); }

//! The figures of one class.
struct TRun {
  bench::TStep Upload, Retrieval, Copy, Prepare;
};

//! Upload, retrieval and the plain copy of a 1 GiB file of a class, rounds times each in turns.
TRun Measure(THostNode& node, const std::string& name, int32_t flags, int rounds) {
  AddDocumentClass(*LogIn(node), name, flags);
  // A session whose class list was read once the class existed.
  auto writer = LogIn(node);
  TSession& root = *writer;
  TRef<IDataClass> dataClass = root.GetDataClasses()->GetByName(name);
  if (!dataClass) Fail("the session's class list lacks " + name);
  TRef<TDataRecords> list = MakeRef<TDataRecords>(&root, dataClass, false);
  TRef<TDataRecord> document = list->AddRecord();
  if (document->IsValueNull("ID")) document->SetValueByName("ID", Variant(NewGuid()));
  // Checked out by root from its first save on, so that its files may change.
  document->SetValueByName("TITLE", Variant(std::string("a large file")));
  document->SetValueByName("STATUS", Variant(int32_t(1)));
  document->SetValueByName("WVER", document->GetValueByName("ID"));
  document->SetValueByName("WVERC", Variant(root.GetLoggedUser()->GetID()));
  TDocumentFile* file = document->Files()->Add("large.bin");
  WriteLargeFile(file->Path(), kSize);
  const std::string expected = HashOfFile(file->Path());
  document->Save();
  const std::string copy = file->Path() + ".copy";

  auto reader = LogIn(node);
  // The process has one cache root, which root's logins set alike: the reader's copies go below
  // another while it retrieves.
  const std::string writerCache = Environment().CacheRootDir();
  const std::string readerCache = writerCache + "reader/";
  TRef<TDataRecord> stored;
  TDocumentFile* read = nullptr;

  TRun run;
  double uploadPeak = 0, retrievalPeak = 0, copyPeak = 0;
  for (int i = 0; i < rounds; ++i) {
    // The working copy changed: newer than its "LWT", so the save sends it whole.
    file->SetChanged(true);
    // The client's own part of the upload: the transfer prepared (read, hashed, packed), not sent.
    run.Prepare.Ms = std::min(run.Prepare.Ms, bench::TimeOnce([&] { document->Files()->BeginFilesUpdate(); }));
    double idle = bench::MemoryMiB();
    bench::ResetPeakMemory();
    run.Upload.Ms = std::min(run.Upload.Ms, bench::TimeOnce([&] { document->Save(); }));
    uploadPeak = std::max(uploadPeak, bench::PeakMemoryMiB() - idle);
    if (file->Hash() != expected && (flags & (TDataClass::kFilesCompressed | TDataClass::kFilesEncrypted)) == 0)
      Fail("the saved hash differs from the file's");

    // The document read again, so that the reader knows the new archive id; its cache empty.
    stored = reader->Get<TDataRecord>(reader->GetDataClasses()->GetByName(name), false, document->GetID(), nullptr);
    read = stored ? stored->Files()->GetByName("large.bin", false) : nullptr;
    if (!read) Fail("the document's file was not read back");
    Environment().SetCacheRootDir(readerCache);
    if (read->Path().rfind(readerCache, 0) != 0) Fail("the reader shares the writer's cache");
    fs::remove_all(readerCache);
    idle = bench::MemoryMiB();
    bench::ResetPeakMemory();
    run.Retrieval.Ms = std::min(run.Retrieval.Ms, bench::TimeOnce([&] { read->Retrieve(); }));
    retrievalPeak = std::max(retrievalPeak, bench::PeakMemoryMiB() - idle);
    if (i == 0 && HashOfFile(read->Path()) != expected) Fail("the retrieved bytes differ");
    fs::remove_all(readerCache);
    Environment().SetCacheRootDir(writerCache);

    idle = bench::MemoryMiB();
    bench::ResetPeakMemory();
    run.Copy.Ms = std::min(run.Copy.Ms, bench::TimeOnce([&] { PlainCopy(file->Path(), copy); }));
    copyPeak = std::max(copyPeak, bench::PeakMemoryMiB() - idle);
    fs::remove(copy);
  }
  run.Upload.PeakMiB = uploadPeak;
  run.Retrieval.PeakMiB = retrievalPeak;
  run.Copy.PeakMiB = copyPeak;
  fs::remove(file->Path());
  reader->Logout();
  return run;
}

void Print(const char* label, const TRun& run, bool aim) {
  const double copy = MBps(run.Copy.Ms);
  std::printf("%s (best of %s, load %s):\n", label, aim ? "3" : "1", LoadAverage().c_str());
  std::printf("  plain copy   %8.0f MB/s  (%.0f ms)\n", copy, run.Copy.Ms);
  std::printf("  upload       %8.0f MB/s  (%.0f ms)  %.2f of the copy%s  peak above idle %.1f MiB\n",
              MBps(run.Upload.Ms), run.Upload.Ms, MBps(run.Upload.Ms) / copy, aim ? " (aim >= 0.5)" : "",
              run.Upload.PeakMiB);
  std::printf("  of the upload, the client's preparation (read, hash, pack): %.0f ms\n", run.Prepare.Ms);
  std::printf("  retrieval    %8.0f MB/s  (%.0f ms)  %.2f of the copy%s  peak above idle %.1f MiB\n",
              MBps(run.Retrieval.Ms), run.Retrieval.Ms, MBps(run.Retrieval.Ms) / copy, aim ? " (aim >= 0.5)" : "",
              run.Retrieval.PeakMiB);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // "plain" measures the class without compression or encryption alone (for a profiler's run).
  const bool plainOnly = argc > 1 && std::strcmp(argv[1], "plain") == 0;
  test::TTempDir root("bench-filetransfer");
  test::UsePrivateEnvironment(root);
  test::WriteFileKey();
  THostNode::RegisterClientTables();
  THostNode node;
  try {
    node.Start();
    std::printf("A 1 GiB file of a document against a node on loopback over TLS (SQLite), load %s\n",
                LoadAverage().c_str());
    Print("file integrity, no compression, no encryption",
          Measure(node, "KSBENCH_PLAIN", TDataClass::kFileIntegrity, kRounds), true);
    if (plainOnly) {
      node.Stop();
      return 0;
    }
    Print("file integrity, encrypted",
          Measure(node, "KSBENCH_ENCRYPTED", TDataClass::kFileIntegrity | TDataClass::kFilesEncrypted, 1),
          false);
    Print("file integrity, compressed",
          Measure(node, "KSBENCH_COMPRESSED", TDataClass::kFileIntegrity | TDataClass::kFilesCompressed, 1),
          false);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    const std::string log = node.LogText();
    std::fprintf(stderr, "%s\n", log.substr(log.size() > 2000 ? log.size() - 2000 : 0).c_str());
    node.Stop();
    return 1;
  }
  node.Stop();
  return 0;
}
