// Session.Socket.bench.cpp - the client socket session against a node, beside the bare connection.
//
// The node is the program kestrova.server in a private root (THostNode) on SQLite, or with
// "--postgres" on a database of a throwaway PostgreSQL cluster; a data class of five fields is
// added and attached to the system storage. Record add (100) and read by id (121, the form with
// class and storage) run from 1 session and from 16 sessions on 16 threads (10,000 adds, then
// reads of the records added, 60,000 or 5 s, so that a read step outlasts the swings), through
// TClientSession's RecordAdd and RecordRead, and the same requests, parameter for parameter, are
// posted straight through a logged-in TSocketClientConnection in the same run as the reference.
// Both sides take turns, twice, and the better round of each counts. Every step is bounded by its
// count and a time.
//
// Then a document of a document class gets one file of 256 MiB, uploaded with DocumentAdd and
// retrieved with FileRetrieve; the peak resident memory of this process above its idle level
// while it does so tells whether the session streams files from disk.
//
// Prints each step's rate and p50/p99, the ratio of the session to the bare connection, and the
// aims: the session at least 0.9 of the bare connection (it only builds the parameters); read by id
// at least 20,000 per second and add at least 0.5 of raw SQLite, which bench.Server.Node measures
// beside the bare connection; the memory above idle under 64 MiB. It fails only when the node
// answers wrongly, never on a figure.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Bench.h"
#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Data.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.Variant.h"
#include "Common.Utils.Crypto.h"
#include "FakeDataClass.h"
#include "FakeStorage.h"
#include "HostNode.h"
#include "HostRecords.h"
#include "PgTestCluster.h"
#include "Session.Socket.h"
#include "Socket.ClientConnection.h"
#include "Socket.Request.h"

using namespace kestrova;
using Clock = std::chrono::steady_clock;

namespace {

using DT = TDataClassField::DataType;

constexpr const char* kClass = "KSSESSIONBENCH";
constexpr const char* kClassID = "0000000000000000000000000B0E5E01";
constexpr const char* kDocumentClass = "KSSESSIONBENCHDOC";
constexpr const char* kDocumentClassID = "0000000000000000000000000B0E5E02";
constexpr const char* kStorage = "SYSTEM";
// The bounds of one step: so many operations in all, or so many seconds.
constexpr int kOperations = 10000;
constexpr double kStepSeconds = 10.0;
// A read step reads the step's records again and again, for longer: 10,000 reads at 16 sessions
// took half a second, within the machine's swings.
constexpr int kReads = 60000;
constexpr double kReadSeconds = 5.0;
constexpr int kClients[] = {1, 16};
constexpr int kRounds = 2;
constexpr uint64_t kLargeFile = 256ull << 20;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
  std::exit(1);
}

const std::vector<THostField>& Fields() {
  static const std::vector<THostField> fields = {
      {"TITLE", DT::dtVarString, 60}, {"AMOUNT", DT::dtInteger, 0}, {"PRICE", DT::dtFloat, 0},
      {"DUE", DT::dtDateTime, 0},     {"NOTE", DT::dtVarString, 200}};
  return fields;
}

// The values of record i, the same for both sides.
TRef<TParameters> ValuesOf(uint64_t i) {
  TRef<TParameters> values = MakeRef<TParameters>();
  values->Add("TITLE", Variant("record " + std::to_string(i)));
  values->Add("AMOUNT", Variant(static_cast<int32_t>(i % 100000)));
  values->Add("PRICE", Variant(static_cast<double>(i) * 0.25));
  values->Add("DUE", Variant::FromDate(46000.0 + static_cast<double>(i % 1000) / 7.0));
  values->Add("NOTE", Variant(std::string("a note of some length, as a record carries one, with words in it")));
  return values;
}

// ---- the two sides -----------------------------------------------------------------------------

// The bare connection: the requests as the session builds them, posted as the session posts them.
void RawAdd(TSocketClientConnection& client, const std::string& id, uint64_t i) {
  TSocketRequest request(client.TCPSocket(), nullptr);
  TSocketResponse response(client.TCPSocket(), nullptr);
  request.SetRequestID(TRequests::RecordAdd);
  request.AddParam("CLS", Variant(std::string(kClass)), false);
  request.AddParam("ID", Variant(id), false);
  TRef<TParameters> values = ValuesOf(i);
  request.AddParam("fields", Variant::FromInterface(values.get()), false);
  client.PostRequest(&request, &response, true, true);
}

size_t RawRead(TSocketClientConnection& client, const std::string& id) {
  TSocketRequest request(client.TCPSocket(), nullptr);
  TSocketResponse response(client.TCPSocket(), nullptr);
  request.SetRequestID(TRequests::RecordGet);
  request.AddParam("CLS", Variant(std::string(kClass)), false);
  request.AddParam("storage", Variant(std::string(kStorage)), false);
  request.AddParam("ID", Variant(id), false);
  client.PostRequest(&request, &response, true, true);
  if (response.GetData()->Count() == 0) return 0;
  TStream* stream = response.GetData()->Get(0)->GetStream();
  if (!stream || stream->GetSize() == 0) return 0;
  stream->SetPosition(0);
  TRef<TData> set = MakeRef<TData>();
  set->LoadFromStream(stream, dsfBinary);
  return static_cast<size_t>(set->GetRecordsCount());
}

struct TSide {
  const char* Name;
  std::function<void(int client, const std::string& id, uint64_t i)> Add;
  std::function<size_t(int client, const std::string& id)> Read;
};

// ---- output ------------------------------------------------------------------------------------

void Line(const char* what, int clients, const bench::TFigures& f) { bench::PrintFigures(what, 40, clients, f); }

void Better(bench::TFigures& best, const bench::TFigures& round) {
  if (round.PerSecond > best.PerSecond) best = round;
}

// The peak resident memory of a process so far (VmHWM), in MiB.
double PeakResidentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

// Writes size bytes of a pattern that does not repeat within a block, in 1 MiB writes.
void WriteLargeFile(const std::string& path, uint64_t size) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, '\0');
  for (uint64_t written = 0; written < size; written += block.size()) {
    for (size_t k = 0; k < block.size(); ++k)
      block[k] = static_cast<char>((written / block.size() * 131 + k * 7 + (k >> 9)) & 0xFF);
    file.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), size - written)));
  }
  if (!file) Fail("cannot write " + path);
}

bool SameFiles(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::string ba(1 << 20, '\0'), bb(1 << 20, '\0');
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || ba.compare(0, static_cast<size_t>(fa.gcount()), bb, 0,
                                                 static_cast<size_t>(fb.gcount())) != 0)
      return false;
  }
  return fa.eof() && fb.eof();
}

}  // namespace

int main(int argc, char** argv) {
  const bool onPostgres = argc > 1 && std::string(argv[1]) == "--postgres";
  THostNode::RegisterClientTables();
  std::unique_ptr<test::TPgTestCluster> cluster;
  THostOptions options;
  if (onPostgres) {
    try {
      cluster = std::make_unique<test::TPgTestCluster>(10);
      cluster->Execute("CREATE DATABASE ks_session_bench");
    } catch (const std::exception& e) {
      Fail(std::string("no PostgreSQL cluster: ") + e.what());
    }
    options.ExtraConfig = "DataStorageDriver=kestrova.postgresql\nDataStorageName=ks_session_bench\nDataStorageHost=" +
                          cluster->SocketHost() + "\nDataStorageUserName=" + test::TPgTestCluster::Superuser() + "\n";
  }
  THostNode node(options);
  try {
    node.Start();
  } catch (const std::exception& e) {
    Fail(std::string("the node did not start: ") + e.what());
  }
  const std::string address = "127.0.0.1:" + std::to_string(node.Port());
  const std::string password = CryptPassword(node.RootPassword());

  try {
    auto admin = node.ConnectAsRoot();
    AddDataClass(*admin, kClassID, kClass, ClassDefinitionText(kClass, Fields()), kStorage);
  } catch (const std::exception& e) {
    Fail(std::string("the data class could not be made: ") + e.what());
  }
  const TRef<IDataClass> cls(MakeRef<TFakeDataClass>(kClass).get());
  const TRef<IStorage> storage(MakeRef<TFakeStorage>(std::string(32, '0'), kStorage).get());

  std::printf("Node: kestrova.server on %s, class %s of five fields; bounds %.0f s or the counts in ()\n",
              onPostgres ? "PostgreSQL" : "SQLite", kClass, kStepSeconds);
  bench::TFigures add[2][2], read[2][2];  // [clients][0: session, 1: bare connection]
  uint32_t round = 0;
  for (int k = 0; k < 2; ++k) {
    const int clients = kClients[k];
    std::vector<TRef<TClientSession>> sessions;
    std::vector<std::unique_ptr<TSocketClientConnection>> bare;
    for (int c = 0; c < clients; ++c) {
      TRef<TClientSession> session = MakeRef<TClientSession>();
      session->SetTrustedCertificate(node.CertificateFile());
      try {
        if (session->GranteeLogin(address, "root", password, "bench", "bench-" + std::to_string(c), "kes.trova.cmd")
                .empty())
          Fail("root's login was refused");
      } catch (const std::exception& e) {
        Fail(std::string("root's login: ") + e.what());
      }
      sessions.push_back(session);
      bare.push_back(node.ConnectAsRoot());
    }
    const TSide sides[2] = {
        {"session",
         [&](int c, const std::string& id, uint64_t i) {
           sessions[static_cast<size_t>(c)]->RecordAdd(nullptr, cls, id, TRef<IParameters>(ValuesOf(i).get()), nullptr);
         },
         [&](int c, const std::string& id) {
           const TRef<IData> set = sessions[static_cast<size_t>(c)]->RecordRead(nullptr, cls, storage, id);
           return set ? static_cast<size_t>(set->GetRecordsCount()) : size_t{0};
         }},
        {"bare connection", [&](int c, const std::string& id, uint64_t i) { RawAdd(*bare[static_cast<size_t>(c)], id, i); },
         [&](int c, const std::string& id) { return RawRead(*bare[static_cast<size_t>(c)], id); }},
    };
    for (int r = 0; r < kRounds; ++r)
      for (int s = 0; s < 2; ++s) {
        const TSide& side = sides[s];
        const uint32_t mine = ++round;
        // What each client added: a step that ran out of time leaves them unequal.
        std::vector<uint64_t> addedBy(static_cast<size_t>(clients), 0);
        bench::TFigures added = bench::RunClients(clients, kOperations / clients, kStepSeconds, [&](int c, int i) {
          try {
            side.Add(c, RecordID(mine, static_cast<uint32_t>(c), static_cast<uint64_t>(i)), static_cast<uint64_t>(i));
          } catch (const std::exception& e) {
            Fail(std::string(side.Name) + " add: " + e.what());
          }
          addedBy[static_cast<size_t>(c)] = static_cast<uint64_t>(i) + 1;
        });
        // Reads by id of the records this step added, in an order of their own per client.
        bench::TFigures got = bench::RunClients(clients, kReads / clients, kReadSeconds, [&](int c, int i) {
          const uint64_t n = (static_cast<uint64_t>(i) * 7919u) % std::max<uint64_t>(1, addedBy[static_cast<size_t>(c)]);
          const std::string id = RecordID(mine, static_cast<uint32_t>(c), n);
          try {
            if (side.Read(c, id) != 1) Fail(std::string(side.Name) + " read: no record " + id);
          } catch (const std::exception& e) {
            Fail(std::string(side.Name) + " read: " + e.what());
          }
        });
        Better(add[k][s], added);
        Better(read[k][s], got);
        std::printf("  (round %d, %s, %d client%s: add %.0f /s, read %.0f /s)\n", r + 1, side.Name, clients,
                    clients == 1 ? "" : "s", added.PerSecond, got.PerSecond);
        std::fflush(stdout);
      }
    for (int s = 0; s < 2; ++s) {
      Line((std::string(sides[s].Name) + " add (100)").c_str(), clients, add[k][s]);
      Line((std::string(sides[s].Name) + " read by id (121)").c_str(), clients, read[k][s]);
    }
    for (const TRef<TClientSession>& session : sessions) session->GranteeLogOut();
  }
  std::printf("  ratio session / bare connection (aim >= 0.90):  add %.2f (1) %.2f (16)   read %.2f (1) %.2f (16)\n",
              add[0][0].PerSecond / add[0][1].PerSecond, add[1][0].PerSecond / add[1][1].PerSecond,
              read[0][0].PerSecond / read[0][1].PerSecond, read[1][0].PerSecond / read[1][1].PerSecond);
  std::printf("  read by id through the session (aim >= 20000 /s):  %.0f (1) %.0f (16)\n", read[0][0].PerSecond,
              read[1][0].PerSecond);
  std::printf("  add aim: >= 0.50 of raw SQLite's single-row transactions, measured by bench.Server.Node beside\n"
              "  the bare connection's add, whose rate here the session reaches at the ratio above\n");

  // ---- a large file through the session ----------------------------------------------------------
  TRef<TClientSession> session = MakeRef<TClientSession>();
  session->SetTrustedCertificate(node.CertificateFile());
  if (session->GranteeLogin(address, "root", password, "bench", "bench-file", "kes.trova.cmd").empty())
    Fail("root's login was refused");
  TRef<TFakeDataClass> documents = MakeRef<TFakeDataClass>(kDocumentClass, "", TFakeDataClass::kDocumentClass);
  documents->ID = kDocumentClassID;
  const TRef<IDataClass> documentClass(documents.get());
  try {
    TRef<TParameters> attributes = MakeRef<TParameters>();
    attributes->Add("BASE", Variant(std::string("SYS$DATA")));
    attributes->Add("NAME", Variant(std::string(kDocumentClass)));
    attributes->Add("LABEL", Variant(std::string(kDocumentClass)));
    attributes->Add("FLAGS", Variant(TFakeDataClass::kDocumentClass));
    TStringStream definition(ClassDefinitionText(kDocumentClass, {{"TITLE", DT::dtVarString, 60}}));
    session->DataClassAdd(nullptr, kDocumentClassID, TRef<IParameters>(attributes.get()), &definition, nullptr, nullptr,
                          nullptr, nullptr);
    session->DataClassStorageAttach(documentClass, storage, true, true, nullptr);
  } catch (const std::exception& e) {
    Fail(std::string("the document class could not be made: ") + e.what());
  }
  const std::string upload = node.Folder() + "/large-upload.bin", retrieved = node.Folder() + "/large-retrieved.bin";
  WriteLargeFile(upload, kLargeFile);
  const double idleMiB = bench::MemoryMiB();
  const double nodeBeforeMiB = PeakResidentMiB(node.Pid());
  if (!bench::ResetPeakMemory()) std::printf("  (the peak memory cannot be reset here: the figures below are the process's peak)\n");
  const auto began = Clock::now();
  TRef<TFileTransfer> files = MakeRef<TFileTransfer>();
  files->AddFile("LARGE", "large.bin", "", "", 0, 0, "", 0, 1, "insert", upload, {}, "", "");
  TRef<TParameters> title = MakeRef<TParameters>();
  title->Add("TITLE", Variant(std::string("a large file")));
  const std::string documentID = RecordID(0xD0C, 0, 1);
  std::string archiveID;
  try {
    session->DocumentAdd(nullptr, documentClass, documentID, TRef<IParameters>(title.get()),
                         TRef<IFileTransfer>(files.get()), true, nullptr);
    for (int32_t i = 0; i < files->Count(); ++i)
      if (files->Get(i)->fFileID == "LARGE") archiveID = files->Get(i)->fArchiveID;
    if (archiveID.empty()) Fail("the node's file list names no archive id for the file");
  } catch (const std::exception& e) {
    Fail(std::string("the upload: ") + e.what());
  }
  const double uploadSeconds = std::chrono::duration<double>(Clock::now() - began).count();
  const double uploadPeakMiB = bench::PeakMemoryMiB();
  bench::ResetPeakMemory();
  const auto retrieving = Clock::now();
  try {
    std::string path = retrieved, ext;
    TDocumentFileFlags flags;
    session->FileRetrieve(nullptr, documentClass, storage, archiveID, path, true, ext, true, flags);
  } catch (const std::exception& e) {
    Fail(std::string("the retrieval: ") + e.what());
  }
  const double retrieveSeconds = std::chrono::duration<double>(Clock::now() - retrieving).count();
  const double retrievePeakMiB = bench::PeakMemoryMiB();
  if (!SameFiles(upload, retrieved)) Fail("the retrieved file differs from the uploaded one");
  std::printf("  256 MiB file: upload %.2f s, retrieval %.2f s, the same bytes back\n", uploadSeconds, retrieveSeconds);
  std::printf("  peak resident memory above idle (%.1f MiB; aim < 64 MiB): upload %.1f MiB, retrieval %.1f MiB;"
              " the node's peak %.1f -> %.1f MiB\n",
              idleMiB, std::max(0.0, uploadPeakMiB - idleMiB), std::max(0.0, retrievePeakMiB - idleMiB), nodeBeforeMiB, PeakResidentMiB(node.Pid()));
  session->GranteeLogOut();
  session = nullptr;
  std::remove(upload.c_str());
  std::remove(retrieved.c_str());
  if (node.Stop() != 0) Fail("the node did not stop cleanly: " + node.StandardError());
  return 0;
}
