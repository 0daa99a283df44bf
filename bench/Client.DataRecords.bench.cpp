// Client.DataRecords.bench.cpp - a data-record list against the result set it is read from, for a
// class of 10 fields (texts, integers, a date, a double, a flag and a nullable text) holding
// 100,000 rows on a node the benchmark starts (kestrova.server on SQLite in a private root, the
// host tests' THostNode), logged in as root through the socket session.
//
// Against the node, in turns: ISession.RecordsRead of all rows through the socket session (the
// plain read of the result set: the reference) and TDataRecords.Open of the same rows through
// TSession, over the class the session's class list read from the node. Aim: Open at least 0.5 of
// the plain read's rate. Without the network, in turns: loading a list from that result set in
// memory against reading the result set from its binary stream (the work the plain read does with
// the bytes that arrive). Then the bytes each holds once built, and whether any dispatcher exists
// after the loads (nobody subscribed, so none may). Every pair runs at most kRounds times and stops
// after kPairSeconds. The node is filled with 1,000 rows added one by one in a transaction and
// copied 99 times by one statement.
//
// The benchmark fails only when the node or the list answers wrongly (a row count, a dispatcher),
// never on a figure.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Bench.h"
#include "Client.DataClass.h"
#include "Client.DataRecords.h"
#include "Client.Session.h"
#include "Client.Storage.h"
#include "ClientNodeEnvironment.h"
#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Condition.h"
#include "Common.Data.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.Rtl.Stream.h"
#include "Common.Sorting.h"
#include "Common.Types.h"
#include "HostNode.h"
#include "Session.Socket.h"
#include "Socket.ClientConnection.h"

using namespace kestrova;

namespace {

using DT = TDataClassField::DataType;

constexpr const char* kClass = "KSBENCHREC";
constexpr const char* kClassID = "0000000000000000000000000B0E0D01";
constexpr int32_t kSeedRows = 1000;
constexpr int32_t kCopies = 100;
constexpr int32_t kRows = kSeedRows * kCopies;
constexpr int kRounds = 5;
constexpr double kPairSeconds = 6.0;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
  std::exit(1);
}

//! The class's definition: the key and nine fields of every kind the rows carry.
void DefineFields(TClassDefinition& definition) {
  struct TField {
    const char* Name;
    DT Type;
    int32_t Size;
  };
  const TField fields[] = {{"ID", DT::dtFixString, 32}, {"NAME", DT::dtVarString, 64}, {"CODE", DT::dtVarString, 16},
                           {"QTY", DT::dtInteger, 0},   {"RANK", DT::dtInteger, 0},    {"BORN", DT::dtDate, 0},
                           {"PRICE", DT::dtDouble, 0},  {"ACTIVE", DT::dtBoolean, 0},  {"NOTE", DT::dtVarString, 32},
                           {"CNT", DT::dtInteger, 0}};
  for (const TField& f : fields) {
    TClassField* field = definition.GetFields()->Add();
    field->SetName(f.Name);
    field->SetDataType(f.Type);
    if (f.Size > 0) field->SetSize(f.Size);
    if (std::string(f.Name) == "ID") field->SetMust(true);
  }
}

//! The values of seed row r; its identifier begins with "00", which the copies replace.
TRef<IParameters> SeedValues(int32_t r) {
  TRef<TParameters> values = MakeRef<TParameters>();
  values->Add("NAME", Variant("record number " + std::to_string(r)));
  values->Add("CODE", Variant("C-" + std::to_string(r % 977)));
  values->Add("QTY", Variant(int32_t(r % 1000)));
  values->Add("RANK", Variant(int32_t(r)));
  values->Add("BORN", Variant::FromDate(40000.0 + r % 3650));
  values->Add("PRICE", Variant(double(r) * 0.25));
  values->Add("ACTIVE", Variant(r % 2 == 0));
  values->Add("NOTE", r % 3 == 0 ? Variant::Null() : Variant(std::string("note")));
  values->Add("CNT", Variant(int32_t(r % 7)));
  return TRef<IParameters>(values.get());
}

std::string SeedID(int32_t r) {
  char id[40];
  std::snprintf(id, sizeof id, "%032d", r);
  return id;
}

//! A session logged in as root over its own socket session (kept in connection).
std::unique_ptr<TSession> LogIn(THostNode& node, TRef<TClientSession>& connection) {
  connection = MakeRef<TClientSession>();
  connection->SetTrustedCertificate(node.CertificateFile());
  auto session = std::make_unique<TSession>(TRef<ISession>(connection.get()), nullptr);
  if (!session->Login("127.0.0.1:" + std::to_string(node.Port()), "root", node.RootPassword(),
                      std::string(EnvApplicationType::ApplicationCommand), false))
    Fail("root's login was refused");
  return session;
}

// The class, attached to the system storage, with its 100,000 rows.
void Fill(THostNode& node) {
  TRef<TClientSession> connection;
  auto root = LogIn(node, connection);
  TClassDefinition definition;
  definition.SetName(kClass);
  DefineFields(definition);
  TRef<TParameters> attributes = MakeRef<TParameters>();
  attributes->Add("BASE", Variant(std::string()));
  attributes->Add("NAME", Variant(std::string(kClass)));
  attributes->Add("LABEL", Variant(std::string("Benchmark records")));
  attributes->Add("FLAGS", Variant(int32_t(0)));
  root->DataClassAdd(nullptr, kClassID, TRef<IParameters>(attributes.get()), &definition, "", "", nullptr, nullptr);
  TRef<TRecord> made = root->GetChickenEggDataClass()->CreateRecord();
  TRef<TDataClass> named(dynamic_cast<TDataClass*>(made.get()));
  named->SetValueByName("ID", Variant(std::string(kClassID)));
  named->SetName(kClass);
  const TRef<IDataClass> dataClass(named.get());
  TRef<IStorage> system = root->GetStorages()->GetByID(kSystemStorageID);
  root->DataClassStorageAttach(dataClass, system, true, true, nullptr);

  // The seed rows as a client adds them (so every value is stored as the node stores it), then
  // the copies in one statement, each copy's identifier and rank its own.
  TRef<ITransaction> transaction = root->AcquireTransaction();
  transaction->Start();
  for (int32_t r = 0; r < kSeedRows; ++r) root->RecordAdd(transaction, dataClass, SeedID(r), SeedValues(r), nullptr);
  transaction->Commit();
  const std::string columns = "NAME, CODE, QTY, RANK, BORN, PRICE, ACTIVE, NOTE, CNT";
  connection->ExecuteSQL(
      nullptr, {system},
      std::string("INSERT INTO ") + kClass + " (ID, " + columns +
          ") WITH RECURSIVE K(N) AS (SELECT 1 UNION ALL SELECT N + 1 FROM K WHERE N < " + std::to_string(kCopies - 1) +
          ") SELECT printf('%02d', N) || substr(ID, 3), NAME, CODE, QTY, RANK + N * " + std::to_string(kSeedRows) +
          ", BORN, PRICE, ACTIVE, NOTE, CNT FROM " + kClass + ", K WHERE substr(ID, 1, 2) = '00'",
      TRef<IParameters>());
  root->Logout();
}

//! Runs ours and the reference in turns, at most kRounds times each and no longer than
//! kPairSeconds together; the best time of each.
void InTurns(const std::function<void()>& ours, const std::function<void()>& reference, bench::TStep& oursStep,
             bench::TStep& referenceStep) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kPairSeconds);
  for (int i = 0; i < kRounds && (i == 0 || std::chrono::steady_clock::now() < end); ++i)
    bench::BestInTurns(1, ours, reference, oursStep, referenceStep);
}

double RowsPerSecond(int32_t rows, const bench::TStep& step) { return rows / (step.Ms / 1000.0); }

//! True when the list or one of its records has a dispatcher.
bool HasDispatcher(TDataRecords& list) {
  if (list.GetEventDispatcher()) return true;
  for (int32_t i = 0; i < list.Count(); ++i)
    if (list.Get(i)->GetEventDispatcher()) return true;
  return false;
}

}  // namespace

int main() {
  test::TTempDir root("bench-datarecords");
  test::UsePrivateEnvironment(root);
  test::WriteFileKey();

  THostNode::RegisterClientTables();
  THostNode node;
  double fillMs = 0;
  try {
    node.Start();
    fillMs = bench::TimeOnce([&] { Fill(node); });
  } catch (const std::exception& e) {
    Fail(std::string("the node could not be filled: ") + e.what());
  }

  TRef<TClientSession> connection;
  auto session = LogIn(node, connection);
  const TRef<IDataClass> dataClass = session->GetDataClasses()->GetByName(kClass);
  if (!dataClass) Fail("the session's class list lacks the class");
  // The flag the list sends for root (an administrator): no row security.
  const bool checkSecurity = false;

  // One plain read first: the result set the in-memory pair and the memory figures start from.
  TRef<IData> rows;
  {
    const std::vector<TRef<IData>> sets =
        connection->RecordsRead(nullptr, dataClass, nullptr, false, nullptr, nullptr, 0, checkSecurity);
    rows = sets.empty() ? TRef<IData>() : sets.front();
  }
  if (!rows || rows->GetRecordsCount() != kRows)
    Fail("the node gave " + std::to_string(rows ? rows->GetRecordsCount() : 0) + " rows, not " + std::to_string(kRows));
  TMemoryStream binary;
  rows->SaveToStream(&binary, dsfBinary);

  // The memory each holds once built, while every page they take is a fresh one (the small-block
  // pool keeps its slabs, so only the resident size sees all of it).
  ::malloc_trim(0);
  double before = bench::MemoryMiB();
  TRef<TData> copy = MakeRef<TData>();
  binary.SetPosition(0);
  copy->LoadFromStream(&binary, dsfBinary);
  const double dataMiB = bench::MemoryMiB() - before;
  ::malloc_trim(0);
  before = bench::MemoryMiB();
  TRef<TDataRecords> held = MakeRef<TDataRecords>(session.get(), dataClass, false);
  held->Load(TRef<IData>(copy.get()));
  const double listMiB = bench::MemoryMiB() - before;
  held = nullptr;
  copy = nullptr;

  // Against the node.
  bench::TStep open, read;
  int32_t opened = 0, readRows = 0;
  bool dispatcherMade = false;
  InTurns(
      [&] {
        TRef<TDataRecords> list = MakeRef<TDataRecords>(session.get(), dataClass, false);
        list->Open();
        opened = list->Count();
        dispatcherMade = dispatcherMade || HasDispatcher(*list);
      },
      [&] {
        const std::vector<TRef<IData>> sets =
            connection->RecordsRead(nullptr, dataClass, nullptr, false, nullptr, nullptr, 0, checkSecurity);
        readRows = sets.empty() || !sets.front() ? 0 : sets.front()->GetRecordsCount();
      },
      open, read);
  if (opened != kRows || readRows != kRows)
    Fail("the node gave " + std::to_string(opened) + " records and " + std::to_string(readRows) + " rows, not " +
         std::to_string(kRows));

  // Without the network, from that result set.
  bench::TStep load, parse;
  int32_t loaded = 0, parsed = 0;
  InTurns(
      [&] {
        TRef<TDataRecords> list = MakeRef<TDataRecords>(session.get(), dataClass, false);
        list->Load(rows);
        loaded = list->Count();
        dispatcherMade = dispatcherMade || HasDispatcher(*list);
      },
      [&] {
        TRef<TData> data = MakeRef<TData>();
        binary.SetPosition(0);
        data->LoadFromStream(&binary, dsfBinary);
        parsed = data->GetRecordsCount();
      },
      load, parse);
  if (loaded != kRows || parsed != kRows)
    Fail("a load gave " + std::to_string(loaded) + " and " + std::to_string(parsed));

  std::printf(
      "Node: kestrova.server on SQLite, class %s of 10 fields, %d rows; best of at most %d rounds in turns, "
      "%.0f s per pair; filled in %.1f s\n",
      kClass, kRows, kRounds, kPairSeconds, fillMs / 1000.0);
  std::printf(
      "against the node: TDataRecords.Open %8.1f ms (%9.0f rows/s) | ISession.RecordsRead %8.1f ms (%9.0f "
      "rows/s) | ratio of rates %.2f (aim 0.50)\n",
      open.Ms, RowsPerSecond(opened, open), read.Ms, RowsPerSecond(readRows, read), read.Ms / open.Ms);
  std::printf(
      "in memory: list load %8.1f ms (%9.0f rows/s) | result set from its binary stream (%zu bytes) %8.1f ms "
      "(%9.0f rows/s) | ratio of rates %.2f\n",
      load.Ms, RowsPerSecond(loaded, load), static_cast<size_t>(binary.GetSize()), parse.Ms,
      RowsPerSecond(parsed, parse), parse.Ms / load.Ms);
  std::printf("held: open list %.1f MiB | result set %.1f MiB | ratio %.2f\n", listMiB, dataMiB, listMiB / dataMiB);
  std::printf("dispatchers made during the loads: %s\n", dispatcherMade ? "some (fault)" : "none");
  session->Logout();
  session.reset();
  node.Stop();
  return dispatcherMade ? 1 : 0;
}
