// Client.DataRecords.Save.bench.cpp - saving a data-record list against the node's own request
// rate, on a node the benchmark starts (kestrova.server on SQLite in a private root on loopback,
// the host tests' THostNode), logged in as root through the socket session.
//
// A class of five fields (ID, NAME, QTY, PRICE, NOTE) holds 10,000 rows. Ours: a list of them,
// opened through TSession, each record changed in one field (QTY), saved with ApplyChanges in the
// list's own transaction; only the save is timed. The reference: the same 10,000 RecordEdit
// requests with the same parameters (taken from what the list sent) posted straight through the
// session's ISession in one transaction of the same kind, acquired, started and committed. The two
// run in turns, at most kRounds times each and no longer than kSeconds together. Printed: saves per
// second (of the best round), p50 and p99 per record (the time from one record's request to the
// next, over every round), and the ratio of the rates. Aim: at least 0.80.
//
// The benchmark fails only when the node or the list answers wrongly (a row count, a value on the
// node, a record left changed, a request other than the one edit), never on a figure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Bench.h"
#include "Client.DataClass.h"
#include "Client.DataRecords.h"
#include "Client.Session.h"
#include "Client.Storage.h"
#include "ClientNodeEnvironment.h"
#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Data.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.Sorting.h"
#include "Common.Types.h"
#include "Common.Utils.Variants.h"
#include "HostNode.h"
#include "Session.Socket.h"
#include "Socket.ClientConnection.h"

using namespace kestrova;

namespace {

using DT = TDataClassField::DataType;
using Clock = std::chrono::steady_clock;

constexpr const char* kClass = "KSBENCHSAVE";
constexpr const char* kClassID = "0000000000000000000000000B0E0D02";
constexpr int32_t kRows = 10000;
constexpr int kRounds = 5;
constexpr double kSeconds = 60.0;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
  std::exit(1);
}

std::string RowID(int32_t r) {
  char id[40];
  std::snprintf(id, sizeof id, "%032d", r);
  return id;
}

//! One edit request as the client sent it: the record and its parameters in order.
struct TEdit {
  std::string ID;
  std::vector<std::pair<std::string, Variant>> Params;
  bool Unlock = false;
};

//! The socket session that notes when each record edit starts and, while Capture is set, the
//! request itself.
class TNotingSession : public TClientSession {
public:
  bool Capture = false;
  std::vector<TEdit> Edits;
  std::vector<Clock::time_point> Starts;
  int32_t Others = 0;

  void RecordEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                  const TRef<IParameters>& attributes, bool unlock, const TRef<ILogAttributes>& log) override {
    Starts.push_back(Clock::now());
    if (Capture) {
      TEdit edit{id, {}, unlock};
      for (int32_t i = 0; i < attributes->Count(); ++i)
        edit.Params.emplace_back(attributes->Get(i)->IParameter_GetName(), attributes->Get(i)->IParameter_GetValue());
      Edits.push_back(std::move(edit));
    }
    TClientSession::RecordEdit(transaction, dataClass, id, attributes, unlock, log);
  }
  void RecordAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                 const TRef<IParameters>& attributes, const TRef<ILogAttributes>& log) override {
    ++Others;
    TClientSession::RecordAdd(transaction, dataClass, id, attributes, log);
  }
  void RecordDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                    bool unlock, const TRef<ILogAttributes>& log) override {
    ++Others;
    TClientSession::RecordDelete(transaction, dataClass, id, unlock, log);
  }
};

//! A session logged in as root over its own noting socket session (kept in connection).
std::unique_ptr<TSession> LogIn(THostNode& node, TRef<TNotingSession>& connection) {
  connection = MakeRef<TNotingSession>();
  connection->SetTrustedCertificate(node.CertificateFile());
  auto session = std::make_unique<TSession>(TRef<ISession>(connection.get()), nullptr);
  if (!session->Login("127.0.0.1:" + std::to_string(node.Port()), "root", node.RootPassword(),
                      std::string(EnvApplicationType::ApplicationCommand), false))
    Fail("root's login was refused");
  return session;
}

// The class, attached to the system storage, with its rows added in one transaction.
void Fill(THostNode& node) {
  TRef<TNotingSession> connection;
  auto root = LogIn(node, connection);
  TClassDefinition definition;
  definition.SetName(kClass);
  const struct {
    const char* Name;
    DT Type;
    int32_t Size;
  } fields[] = {{"ID", DT::dtFixString, 32},
                {"NAME", DT::dtVarString, 64},
                {"QTY", DT::dtInteger, 0},
                {"PRICE", DT::dtDouble, 0},
                {"NOTE", DT::dtVarString, 32}};
  for (const auto& f : fields) {
    TClassField* field = definition.GetFields()->Add();
    field->SetName(f.Name);
    field->SetDataType(f.Type);
    if (f.Size > 0) field->SetSize(f.Size);
    if (std::string(f.Name) == "ID") field->SetMust(true);
  }
  TRef<TParameters> attributes = MakeRef<TParameters>();
  attributes->Add("BASE", Variant(std::string()));
  attributes->Add("NAME", Variant(std::string(kClass)));
  attributes->Add("LABEL", Variant(std::string("Benchmark saves")));
  attributes->Add("FLAGS", Variant(int32_t(0)));
  root->DataClassAdd(nullptr, kClassID, TRef<IParameters>(attributes.get()), &definition, "", "", nullptr, nullptr);
  TRef<TRecord> made = root->GetChickenEggDataClass()->CreateRecord();
  TRef<TDataClass> named(dynamic_cast<TDataClass*>(made.get()));
  named->SetValueByName("ID", Variant(std::string(kClassID)));
  named->SetName(kClass);
  const TRef<IDataClass> dataClass(named.get());
  root->DataClassStorageAttach(dataClass, root->GetStorages()->GetByID(kSystemStorageID), true, true, nullptr);

  TRef<ITransaction> transaction = root->AcquireTransaction();
  transaction->Start();
  for (int32_t r = 0; r < kRows; ++r) {
    TRef<TParameters> values = MakeRef<TParameters>();
    values->Add("NAME", Variant("record number " + std::to_string(r)));
    values->Add("QTY", Variant(int32_t(0)));
    values->Add("PRICE", Variant(double(r) * 0.25));
    values->Add("NOTE", r % 3 == 0 ? Variant::Null() : Variant(std::string("note")));
    root->RecordAdd(transaction, dataClass, RowID(r), TRef<IParameters>(values.get()), nullptr);
  }
  transaction->Commit();
  root->Logout();
}

//! The per-record times of one pass: from each request's start to the next, the last to the end.
void AddLatencies(const std::vector<Clock::time_point>& starts, Clock::time_point end, std::vector<double>& into) {
  for (size_t i = 0; i < starts.size(); ++i)
    into.push_back(
        std::chrono::duration<double, std::milli>((i + 1 < starts.size() ? starts[i + 1] : end) - starts[i]).count());
}

double Percentile(std::vector<double> values, int p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * static_cast<size_t>(p) / 100)];
}

//! The rows of the class on the node whose QTY is the value.
int32_t RowsWith(TNotingSession& connection, TSession& session, int32_t qty) {
  TRef<TParameters> params = MakeRef<TParameters>();
  params->Add("QTY", Variant(qty));
  TRef<IData> rows = connection.ExecuteSQL(nullptr, {session.GetStorages()->GetByID(kSystemStorageID)},
                                           std::string("SELECT COUNT(*) AS N FROM ") + kClass + " WHERE QTY = :QTY",
                                           TRef<IParameters>(params.get()));
  return rows && rows->GetRecordsCount() == 1 ? V2Int(rows->GetValueByName(0, "N"), -1) : -1;
}

}  // namespace

int main() {
  test::TTempDir root("bench-datarecords-save");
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

  TRef<TNotingSession> connection;
  auto session = LogIn(node, connection);
  const TRef<IDataClass> dataClass = session->GetDataClasses()->GetByName(kClass);
  if (!dataClass) Fail("the session's class list lacks the class");

  std::vector<double> oursLatencies, referenceLatencies;
  double oursBest = 1e300, referenceBest = 1e300;
  int rounds = 0;
  const auto stop = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kSeconds));
  try {
    for (int round = 1; round <= kRounds && (round == 1 || Clock::now() < stop); ++round) {
      // Ours: the list read, each record changed in one field (untimed), then the save.
      TRef<TDataRecords> list = MakeRef<TDataRecords>(session.get(), dataClass, false);
      list->Open();
      if (list->Count() != kRows) Fail("the list holds " + std::to_string(list->Count()) + " records");
      for (int32_t i = 0; i < list->Count(); ++i) {
        TDataRecord* record = list->Get<TDataRecord>(i);
        record->Edit();
        record->SetValueByName("QTY", Variant(int32_t(round)));
      }
      connection->Starts.clear();
      connection->Edits.clear();
      connection->Capture = true;
      connection->Others = 0;
      connection->Starts.reserve(kRows);
      connection->Edits.reserve(kRows);
      const auto began = Clock::now();
      list->ApplyChanges();
      const auto ended = Clock::now();
      connection->Capture = false;
      oursBest = std::min(oursBest, std::chrono::duration<double, std::milli>(ended - began).count());
      AddLatencies(connection->Starts, ended, oursLatencies);
      if (connection->Edits.size() != static_cast<size_t>(kRows) || connection->Others != 0)
        Fail("the list sent " + std::to_string(connection->Edits.size()) + " edits and " +
             std::to_string(connection->Others) + " other requests");
      if (list->IsChanged()) Fail("the list still holds changes after its save");
      if (RowsWith(*connection, *session, round) != kRows) Fail("the node does not hold the saved values");
      const std::vector<TEdit> edits = std::move(connection->Edits);
      if (round == 1) {
        std::printf("one edit as the list sends it:");
        for (const auto& [name, value] : edits.front().Params)
          std::printf(" %s=%s", name.c_str(), V2Str(value).c_str());
        std::printf(" (unlock %s)\n", edits.front().Unlock ? "true" : "false");
      }
      // The parameter lists are made before the clock starts, as the list made its own.
      std::vector<TRef<IParameters>> params;
      params.reserve(edits.size());
      for (const TEdit& edit : edits) {
        TRef<TParameters> values = MakeRef<TParameters>();
        for (const auto& [name, value] : edit.Params) values->Add(name, value, false);
        params.emplace_back(values.get());
      }

      // The reference: the same requests straight through the ISession, in one transaction.
      connection->Starts.clear();
      const auto referenceBegan = Clock::now();
      TRef<ITransaction> transaction = connection->AcquireTransaction();
      transaction->Start();
      for (size_t i = 0; i < edits.size(); ++i)
        connection->RecordEdit(transaction, dataClass, edits[i].ID, params[i], edits[i].Unlock, nullptr);
      transaction->Commit();
      const auto referenceEnded = Clock::now();
      referenceBest =
          std::min(referenceBest, std::chrono::duration<double, std::milli>(referenceEnded - referenceBegan).count());
      AddLatencies(connection->Starts, referenceEnded, referenceLatencies);
      ++rounds;
    }
  } catch (const std::exception& e) {
    Fail(std::string("a save failed: ") + e.what());
  }

  const double oursRate = kRows / (oursBest / 1000.0);
  const double referenceRate = kRows / (referenceBest / 1000.0);
  std::printf(
      "Node: kestrova.server on SQLite (loopback), class %s of 5 fields, %d records each changed in one field; "
      "%d rounds in turns (at most %d, %.0f s); filled in %.1f s\n",
      kClass, kRows, rounds, kRounds, kSeconds, fillMs / 1000.0);
  std::printf("  TDataRecords.ApplyChanges   %8.1f ms  %8.0f saves/s   p50 %7.3f ms   p99 %7.3f ms per record\n",
              oursBest, oursRate, Percentile(oursLatencies, 50), Percentile(oursLatencies, 99));
  std::printf("  ISession.RecordEdit (ref.)  %8.1f ms  %8.0f saves/s   p50 %7.3f ms   p99 %7.3f ms per record\n",
              referenceBest, referenceRate, Percentile(referenceLatencies, 50), Percentile(referenceLatencies, 99));
  std::printf("  ratio of rates %.2f (aim 0.80)\n", oursRate / referenceRate);
  session->Logout();
  session.reset();
  node.Stop();
  return 0;
}
