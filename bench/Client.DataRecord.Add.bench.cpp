// Client.DataRecord.Add.bench.cpp - one client adding records one by one, each saved on its own, on
// a node the benchmark starts (kestrova.server on SQLite in a private root on loopback, the host
// tests' THostNode), logged in through the socket session as a plain user who may add records of
// the class (root makes the class and the user first).
//
// The class derives from SYS$DATA as a new user's class does (README "A first program"), with the
// flags a class made from nothing has (record security, record integrity, a change log) and four
// fields of its own (NAME, QTY, PRICE, NOTE). Ours: a record added to a list of the class, its four
// values set, and its Save, kRecords times (the save alone is timed, from its start to its end).
// The bare requests: the same adds, each the RecordAdd request the client sent (its parameters
// taken from what the client sent, a fresh identifier each), posted by the session itself outside
// a transaction. The raw database: the same number of single-row transactions (BEGIN, one INSERT of
// the class's row, COMMIT) on a SQLite file of its own with the driver's settings (WAL, synchronous
// FULL), through the library itself. The three run in turns, at most kRounds times, no longer than
// kSeconds together. Printed: the round trips one save takes (the request paths a save sent, from
// the connection's diagnostics hook, in a pass of its own), the saves per second of each (best
// round) with p50 and p99 per save, and the ratios. Aim: ours at least 0.70 of the bare requests.
//
// The benchmark fails only when a save answers wrongly (a request other than the add, a record not
// on the node afterwards), never on a figure.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Bench.h"
#include "Client.DataClass.h"
#include "Client.DataRecord.Grantees.h"
#include "Client.DataRecords.h"
#include "Client.Security.h"
#include "Client.Session.h"
#include "Client.Storage.h"
#include "ClientNodeEnvironment.h"
#include "Common.Attributes.h"
#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Data.h"
#include "Common.Parameters.h"
#include "Common.Query.Schema.h"
#include "Common.Types.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"
#include "HostNode.h"
#include "Session.Socket.h"
#include "Socket.ClientConnection.h"

using namespace kestrova;

namespace {

using DT = TDataClassField::DataType;
using Clock = std::chrono::steady_clock;

constexpr const char* kClass = "KSBENCHADD";
constexpr const char* kWriter = "ks-bench-writer";
constexpr const char* kWriterPassword = "bench writer's password";
constexpr int32_t kRecords = 500;
constexpr int kRounds = 5;
constexpr double kSeconds = 90.0;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
  std::exit(1);
}

//! The socket session that, while Capture is set, keeps the parameters of each record add it
//! sends, and counts the other record requests.
class TNotingSession : public TClientSession {
public:
  bool Capture = false;
  std::vector<std::vector<std::pair<std::string, Variant>>> Adds;
  std::vector<TRef<ILogAttributes>> Logs;
  int32_t Others = 0;

  void RecordAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                 const TRef<IParameters>& attributes, const TRef<ILogAttributes>& log) override {
    if (Capture) {
      std::vector<std::pair<std::string, Variant>> params;
      for (int32_t i = 0; i < attributes->Count(); ++i)
        params.emplace_back(attributes->Get(i)->IParameter_GetName(), attributes->Get(i)->IParameter_GetValue());
      Adds.push_back(std::move(params));
      Logs.push_back(log);
    }
    TClientSession::RecordAdd(transaction, dataClass, id, attributes, log);
  }
  void RecordEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                  const TRef<IParameters>& attributes, bool unlock, const TRef<ILogAttributes>& log) override {
    ++Others;
    TClientSession::RecordEdit(transaction, dataClass, id, attributes, unlock, log);
  }
};

//! The request paths a connection sends while it is set as its diagnostics hook.
class TPaths : public TInterfacedObject, public ISessionDiagnostics {
public:
  void MessageSent(TStream*, const std::string& name, const std::string&) override {
    std::lock_guard<std::mutex> lock(fLock);
    Sent.push_back(name);
  }
  void MessageReceived(TStream*, const std::string&, const std::string&) override {}
  std::vector<std::string> Sent;

private:
  std::mutex fLock;
};

//! A session logged in as the user over its own noting socket session (kept in connection).
std::unique_ptr<TSession> LogIn(THostNode& node, TRef<TNotingSession>& connection, const std::string& user,
                                const std::string& password) {
  connection = MakeRef<TNotingSession>();
  connection->SetTrustedCertificate(node.CertificateFile());
  auto session = std::make_unique<TSession>(TRef<ISession>(connection.get()), nullptr);
  if (!session->Login("127.0.0.1:" + std::to_string(node.Port()), user, password,
                      std::string(EnvApplicationType::ApplicationCommand), false))
    Fail("the login of " + user + " was refused: " + session->LoginRefusal());
  return session;
}

//! The plain user who adds the records: she may read the class list and add and change records
//! of the class, nothing more.
void MakeWriter(TSession& root) {
  const std::string id = NewGuid();
  root.GranteeAdd(id, kWriter, "Benchmark writer", "", true, 1, "", "", "", "", 0);
  root.GranteeResetPassword(id, kWriterPassword);
  TRef<TUser> writer = MakeRef<TUser>(&root);
  writer->SetValueByName("ID", Variant(id));
  writer->SetValueByName("NAME", Variant(std::string(kWriter)));
  writer->SetValueByName("TYP", Variant(int32_t(1)));
  for (const auto& [name, allow] : {std::pair<const char*, TRights>{"SYS$CLASS", TRights::None}, {kClass, "c,w"}}) {
    auto* classRecord = dynamic_cast<TDataClass*>(root.GetDataClasses()->GetByName(name).get());
    if (!classRecord) Fail(std::string("root's class list lacks ") + name);
    classRecord->Security()->GrantRights(TRef<IGrantee>(writer.get()), allow, TRights::None);
  }
}

//! The class, made and attached through the client, its tables created.
TRef<IDataClass> MakeClass(TSession& root) {
  TRef<TRecord> made = root.GetChickenEggDataClass()->CreateRecord();
  TRef<TDataClass> dataClass(dynamic_cast<TDataClass*>(made.get()));
  dataClass->SetValueByName("ID", Variant(NewGuid()));
  dataClass->SetValueByName("STATUS", Variant(int32_t(0)));
  dataClass->SetName(kClass);
  dataClass->SetLabel("Benchmark adds");
  dataClass->SetBase("SYS$DATA");
  for (const auto& [name, type, size] :
       {std::tuple{"NAME", DT::dtVarString, 64}, std::tuple{"QTY", DT::dtInteger, 0},
        std::tuple{"PRICE", DT::dtDouble, 0}, std::tuple{"NOTE", DT::dtVarString, 32}}) {
    TClassField* field = dataClass->GetDefinition()->GetFields()->Add();
    field->SetName(name);
    field->SetDataType(type);
    if (size > 0) field->SetSize(size);
  }
  dataClass->Save();
  TRef<TDataClassStorages> working = MakeRef<TDataClassStorages>(&root, true, dataClass.get(), 'W');
  TRef<IStorage> attached = working->Append(root.GetStorages()->GetByID(kSystemStorageID));
  attached->Save();
  TRef<ISchemaVerifies> missing = dynamic_cast<TDataClassStorage&>(*attached).StructureCreate(kAllSchemaKinds, nullptr);
  if (missing && missing->Count() > 0) Fail("the class's tables are not complete: " + missing->Description());
  return TRef<IDataClass>(dataClass.get());
}

//! One record of the list with its values, saved; the time of the save alone goes to times.
void SaveOne(TDataRecords& list, int32_t n, std::vector<double>& times) {
  TRef<TDataRecord> record = list.AddRecord();
  record->SetValueByName("NAME", Variant("record number " + std::to_string(n)));
  record->SetValueByName("QTY", Variant(n));
  record->SetValueByName("PRICE", Variant(double(n) * 0.25));
  record->SetValueByName("NOTE", n % 3 == 0 ? Variant::Null() : Variant(std::string("note")));
  const auto began = Clock::now();
  record->Save();
  times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
}

double Percentile(std::vector<double> values, int p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * static_cast<size_t>(p) / 100)];
}

double Sum(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return sum;
}

//! The records of the class the session reads.
int32_t Rows(TSession& session, const TRef<IDataClass>& dataClass) {
  TRef<TDataRecords> list = MakeRef<TDataRecords>(&session, dataClass, false);
  list->Open();
  return list->Count();
}

//! Single-row transactions on a SQLite file of its own, with the driver's settings.
class TRawSQLite {
public:
  explicit TRawSQLite(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &fDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      Fail("raw SQLite: cannot open " + path);
    sqlite3_busy_timeout(fDb, 10000);
    Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON");
    Exec(
        "CREATE TABLE T (ID CHAR(32) PRIMARY KEY, CLS VARCHAR(32), STATUS INTEGER, NAME VARCHAR(64), QTY INTEGER, "
        "PRICE DOUBLE, NOTE VARCHAR(32))");
    for (const char* sql : {"BEGIN", "COMMIT"})
      if (sqlite3_prepare_v3(fDb, sql, -1, SQLITE_PREPARE_PERSISTENT, sql[0] == 'B' ? &fBegin : &fCommit, nullptr) !=
          SQLITE_OK)
        Fail("raw SQLite: cannot prepare");
    if (sqlite3_prepare_v3(fDb, "INSERT INTO T (ID, CLS, STATUS, NAME, QTY, PRICE, NOTE) VALUES (?, ?, ?, ?, ?, ?, ?)",
                           -1, SQLITE_PREPARE_PERSISTENT, &fInsert, nullptr) != SQLITE_OK)
      Fail("raw SQLite: cannot prepare the insert");
  }
  ~TRawSQLite() {
    for (sqlite3_stmt* s : {fBegin, fCommit, fInsert}) sqlite3_finalize(s);
    sqlite3_close(fDb);
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(fDb, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      Fail(std::string("raw SQLite: ") + sqlite3_errmsg(fDb));
  }
  //! One transaction of one row; its time goes to times.
  void Add(int32_t n, std::vector<double>& times) {
    const std::string id = NewGuid(), name = "record number " + std::to_string(n);
    const auto began = Clock::now();
    Step(fBegin);
    sqlite3_bind_text(fInsert, 1, id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(fInsert, 2, kClass, -1, SQLITE_STATIC);
    sqlite3_bind_int(fInsert, 3, 0);
    sqlite3_bind_text(fInsert, 4, name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(fInsert, 5, n);
    sqlite3_bind_double(fInsert, 6, n * 0.25);
    if (n % 3 == 0) sqlite3_bind_null(fInsert, 7);
    else sqlite3_bind_text(fInsert, 7, "note", -1, SQLITE_STATIC);
    Step(fInsert);
    Step(fCommit);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
  }

private:
  void Step(sqlite3_stmt* statement) {
    if (sqlite3_step(statement) != SQLITE_DONE) Fail(std::string("raw SQLite: ") + sqlite3_errmsg(fDb));
    sqlite3_reset(statement);
  }
  sqlite3* fDb = nullptr;
  sqlite3_stmt* fBegin = nullptr;
  sqlite3_stmt* fCommit = nullptr;
  sqlite3_stmt* fInsert = nullptr;
};

}  // namespace

int main() {
  test::TTempDir root("bench-datarecord-add");
  test::UsePrivateEnvironment(root);
  test::WriteFileKey();

  THostNode node;
  TRef<TNotingSession> connection;
  std::unique_ptr<TSession> session;
  TRef<IDataClass> dataClass;
  try {
    node.Start();
    {
      TRef<TNotingSession> rootConnection;
      auto admin = LogIn(node, rootConnection, "root", node.RootPassword());
      MakeClass(*admin);
      MakeWriter(*admin);
      admin->Logout();
    }
    session = LogIn(node, connection, kWriter, kWriterPassword);
    dataClass = session->GetDataClasses()->GetByName(kClass);
    if (!dataClass) Fail("the writer's class list lacks the class");
  } catch (const std::exception& e) {
    Fail(std::string("the node could not be set up: ") + e.what());
  }

  // The round trips of one save, in a pass of its own (the hook costs a JSON text per message).
  std::vector<std::string> firstSave, perSave;
  try {
    TRef<TDataRecords> list = MakeRef<TDataRecords>(session.get(), dataClass, false);
    std::vector<double> unused;
    TRef<TPaths> first = MakeRef<TPaths>(), next = MakeRef<TPaths>();
    connection->SetDiagnostics(TRef<ISessionDiagnostics>(first.get()));
    SaveOne(*list, -1, unused);
    connection->SetDiagnostics(TRef<ISessionDiagnostics>(next.get()));
    SaveOne(*list, -2, unused);
    connection->SetDiagnostics(nullptr);
    firstSave = first->Sent;
    perSave = next->Sent;
  } catch (const std::exception& e) {
    Fail(std::string("a save failed: ") + e.what());
  }

  TRawSQLite raw(root.Path() + "/raw.db");
  std::vector<double> oursTimes, bareTimes, rawTimes;
  double oursBest = 1e300, bareBest = 1e300, rawBest = 1e300;
  int rounds = 0;
  int32_t expected = 2;
  const auto stop = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kSeconds));
  try {
    for (int round = 1; round <= kRounds && (round == 1 || Clock::now() < stop); ++round) {
      // Ours: each record saved on its own through the client.
      TRef<TDataRecords> list = MakeRef<TDataRecords>(session.get(), dataClass, false);
      std::vector<double> times;
      times.reserve(kRecords);
      connection->Adds.clear();
      connection->Logs.clear();
      connection->Adds.reserve(kRecords);
      connection->Others = 0;
      connection->Capture = true;
      for (int32_t n = 0; n < kRecords; ++n) SaveOne(*list, n, times);
      connection->Capture = false;
      if (connection->Adds.size() != static_cast<size_t>(kRecords) || connection->Others != 0)
        Fail("the saves sent " + std::to_string(connection->Adds.size()) + " adds and " +
             std::to_string(connection->Others) + " other record requests");
      oursBest = std::min(oursBest, Sum(times));
      oursTimes.insert(oursTimes.end(), times.begin(), times.end());
      expected += kRecords;

      // The bare requests: the adds the client sent, each with a fresh identifier, made before
      // the clock starts as the records were.
      std::vector<std::tuple<std::string, TRef<IParameters>, TRef<ILogAttributes>>> adds;
      adds.reserve(connection->Adds.size());
      for (size_t i = 0; i < connection->Adds.size(); ++i) {
        TRef<TParameters> values = MakeRef<TParameters>();
        const std::string id = NewGuid();
        for (const auto& [name, value] : connection->Adds[i])
          values->Add(name, name == "ID" ? Variant(id) : value, false);
        // The change log the client sent, under an identifier of its own.
        TRef<ILogAttributes> log;
        if (const TRef<ILogAttributes>& sent = connection->Logs[i]) {
          TRef<TLogAttributes> copy = MakeRef<TLogAttributes>();
          copy->FromString(sent->ToString(false), false);
          copy->SetLogID(NewGuid());
          log = TRef<ILogAttributes>(copy.get());
        }
        adds.emplace_back(id, TRef<IParameters>(values.get()), log);
      }
      times.clear();
      for (const auto& [id, values, log] : adds) {
        const auto began = Clock::now();
        connection->TClientSession::RecordAdd(nullptr, dataClass, id, values, log);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
      }
      bareBest = std::min(bareBest, Sum(times));
      bareTimes.insert(bareTimes.end(), times.begin(), times.end());
      expected += kRecords;

      // The raw database.
      times.clear();
      for (int32_t n = 0; n < kRecords; ++n) raw.Add(n, times);
      rawBest = std::min(rawBest, Sum(times));
      rawTimes.insert(rawTimes.end(), times.begin(), times.end());
      ++rounds;
    }
    if (Rows(*session, dataClass) != expected) Fail("the node does not hold every record added");
  } catch (const std::exception& e) {
    Fail(std::string("a save failed: ") + e.what());
  }

  const auto rate = [](double ms) { return kRecords / (ms / 1000.0); };
  std::printf(
      "Node: kestrova.server on SQLite (loopback), class %s (base SYS$DATA, 4 fields, flags 0x%X), %d "
      "records a round added one by one by a plain user, each saved on its own; %d rounds in turns (at most "
      "%d, %.0f s)\n",
      kClass, static_cast<unsigned>(dataClass->GetFlags()), kRecords, rounds, kRounds, kSeconds);
  for (const auto& [which, paths] :
       {std::pair{"the session's first save", &firstSave}, {"every later save", &perSave}}) {
    std::printf("  round trips of %s: %zu (", which, paths->size());
    for (size_t i = 0; i < paths->size(); ++i) std::printf("%s%s", i ? ", " : "", (*paths)[i].c_str());
    std::printf(")\n");
  }
  std::printf("  TDataRecord.Save          %8.1f ms  %7.0f saves/s  p50 %7.3f ms  p99 %7.3f ms per save\n", oursBest,
              rate(oursBest), Percentile(oursTimes, 50), Percentile(oursTimes, 99));
  std::printf("  RecordAdd requests (bare) %8.1f ms  %7.0f saves/s  p50 %7.3f ms  p99 %7.3f ms per save\n", bareBest,
              rate(bareBest), Percentile(bareTimes, 50), Percentile(bareTimes, 99));
  std::printf("  raw SQLite, one row each  %8.1f ms  %7.0f saves/s  p50 %7.3f ms  p99 %7.3f ms per transaction\n",
              rawBest, rate(rawBest), Percentile(rawTimes, 50), Percentile(rawTimes, 99));
  std::printf("  ratio to the bare requests %.2f (aim 0.70), to raw SQLite %.2f\n", rate(oursBest) / rate(bareBest),
              rate(oursBest) / rate(rawBest));
  session->Logout();
  session.reset();
  node.Stop();
  return 0;
}
