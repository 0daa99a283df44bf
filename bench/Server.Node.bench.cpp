// Server.Node.bench.cpp - a node as its clients meet it, against raw SQLite in the same run.
//
// The node is the program kestrova.server started on SQLite in a private root (THostNode); a data
// class of five fields is added and attached to the system storage. Record add (100) and read by
// id (121) run with 1 and 16 concurrent clients, natively (TLS on loopback, the built client
// connection, logged in as root) and over HTTP with keep-alive (one connection and its session
// cookie per client, Basic authentication). Beside it raw SQLite inserts single rows, one
// transaction each, into a table of the same columns (the node's own CREATE TABLE) in a database
// file of the same folder, with the driver's pragmas: WAL, foreign keys, the busy time-out and the
// synchronous setting of the same "kestrova.ini" section, and BEGIN IMMEDIATE as the driver
// starts its transactions, on connections kept open for all the rounds of a step as the node keeps
// its own. Raw SQLite and the two adds take turns in rounds, so that all of them meet the disk at
// the same moments. Every step is bounded by a count and a time.
//
// Prints each step's rate and p50/p99 latency, the ratio of add to raw SQLite's single-row
// transactions with as many writers (1.00: as fast as raw; with 16, the faster of 16 connections and
// of one connection taken in turns), and the node's resident memory after its start and after the
// load, at rest. Under each step against the node, the node's CPU time and its threads' switches
// (waits and preemptions) per request: what a request costs on the node beyond the machine's
// noise, and the hand-overs between threads it takes; under raw SQLite the same of this process,
// whose writers alone run then: what a commit costs by itself (its flush's waits among them).
// Before the steps and after them, the raw TLS ping-pong of the transport's benchmark with as many
// bytes each way as an add puts on the wire: the round trip no request over the native protocol
// can beat on this machine; before each read step, the same ping-pong of a read's size on as many
// connections at once as the step has clients (a client and a server thread each). Aims: add at 1
// client at least 0.70 of raw SQLite, natively and over HTTP, with at most 100 us of the node's
// CPU and 3 thread switches an add; add at 16 clients at least 1.00 of raw; read by id at 16
// clients at least 60,000 a second with p99 under 2 ms; resident memory at rest under 64 MiB. The benchmark never fails on a figure; it fails only when
// the node answers wrongly. "--reads" runs the read steps alone, on 2,000 records added first
// without timing; "--adds" the add steps alone; "--profile N" N adds of one native client alone,
// and "--profile-reads N" N reads by id, for a profiler (see ProfileAdds and WrapProgram).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "Bench.h"
#include "Bench.TLS.h"
#include "Common.Data.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.IniFile.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.Variant.h"
#include "Common.Utils.Crypto.h"
#include "HostNode.h"
#include "HostRecords.h"
#include "Socket.ClientConnection.h"
#include "Socket.Request.h"

using namespace kestrova;
using Clock = std::chrono::steady_clock;

namespace {

using DT = TDataClassField::DataType;

constexpr const char* kClass = "KSBENCH";
constexpr const char* kClassID = "0000000000000000000000000B0E0C01";
// The bounds of one step: at most so many operations per client, or so many seconds.
constexpr int kAddsPerClient[] = {4000, 1000};
constexpr int kReadsPerClient[] = {40000, 10000};
constexpr double kStepSeconds = 8.0;
constexpr int kClients[] = {1, 16};
// The add steps and raw SQLite take turns in so many rounds, each with its share of the bounds:
// what a sync costs changes from one second to the next on a disk that others write to (its
// median was seen to go from 0.5 to 4.8 ms between two rounds of two seconds), and steps taken
// one after the other would compare different moments of it.
constexpr int kRounds = 8;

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

// The values of record i, the same for every side.
std::string TitleOf(uint64_t i) { return "record " + std::to_string(i); }
constexpr const char* kNote = "a note of some length, as a record carries one, with words in it";
double DueOf(uint64_t i) { return 46000.0 + static_cast<double>(i % 1000) / 7.0; }

THostValues ValuesOf(uint64_t i) {
  return {{"TITLE", Variant(TitleOf(i))},
          {"AMOUNT", Variant(static_cast<int32_t>(i % 100000))},
          {"PRICE", Variant(static_cast<double>(i) * 0.25)},
          {"DUE", Variant::FromDate(DueOf(i))},
          {"NOTE", Variant(std::string(kNote))}};
}

// ---- memory ------------------------------------------------------------------------------------

// The resident memory of a process, in MiB.
double ResidentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

// The resident memory once it stops changing (at most 10 s of looking).
double ResidentAtRest(pid_t pid) {
  double last = ResidentMiB(pid);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double now = ResidentMiB(pid);
    if (std::abs(now - last) < 0.25) return now;
    last = now;
  }
  return last;
}

// ---- the HTTP client ---------------------------------------------------------------------------

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One keep-alive connection with the session cookie the node gives it.
class THttpClient {
public:
  THttpClient(uint16_t port, const std::string& user, const std::string& password)
      : fSocket(fContext), fAuthorization("Basic " + Encode64(user + ":" + password)) {
    fSocket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    fSocket.set_option(tcp::no_delay(true));
    // A node that stops answering ends the benchmark instead of holding it.
    timeval bound{30, 0};
    ::setsockopt(fSocket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fSocket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  }

  // Posts the JSON body; the answer must say "success" true. Its "data", the result set in the
  // binary form, Base64 (empty without).
  std::string Post(const std::string& target, const std::string& body) {
    http::request<http::string_body> request{http::verb::post, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::authorization, fAuthorization);
    request.set(http::field::content_type, "application/json");
    if (!fCookie.empty()) request.set(http::field::cookie, fCookie);
    request.keep_alive(true);
    request.body() = body;
    request.prepare_payload();
    http::write(fSocket, request);
    http::response<http::string_body> response;
    http::read(fSocket, fBuffer, response);
    for (const auto& field : response.base())
      if (field.name() == http::field::set_cookie) {
        const std::string cookie(field.value());
        fCookie = cookie.substr(0, cookie.find(';'));
      }
    if (response.result_int() != 200) Fail(target + " answered " + std::to_string(response.result_int()) + ": " + response.body());
    rapidjson::Document answer;
    answer.Parse(response.body().c_str());
    if (answer.HasParseError() || !answer.IsObject() || !answer.HasMember("success") || !answer["success"].IsBool() ||
        !answer["success"].GetBool())
      Fail(target + " failed: " + response.body().substr(0, 400));
    return answer.HasMember("data") && answer["data"].IsString() ? answer["data"].GetString() : std::string();
  }

private:
  asio::io_context fContext;
  tcp::socket fSocket;
  beast::flat_buffer fBuffer;
  std::string fAuthorization;
  std::string fCookie;
};

std::string AddBody(const std::string& id, uint64_t i) {
  TRef<TParameters> fields = MakeRef<TParameters>();
  for (const auto& [name, value] : ValuesOf(i)) fields->Add(name, value);
  const std::string fieldsText = fields->ToString();
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  writer.StartObject();
  writer.Key("CLS");
  writer.String(kClass);
  writer.Key("ID");
  writer.String(id.c_str());
  writer.Key("fields");
  writer.String(fieldsText.c_str(), static_cast<rapidjson::SizeType>(fieldsText.size()));
  writer.EndObject();
  return text.GetString();
}

std::string ReadBody(const std::string& id) {
  return std::string("{\"CLS\":\"") + kClass + "\",\"ID\":\"" + id + "\",\"includeArchive\":false}";
}

// ---- raw SQLite --------------------------------------------------------------------------------

struct TSQLiteSettings {
  std::string Synchronous = "FULL";
  int BusyTimeout = 10000;
};

// The [SQLite] section the node's driver reads.
TSQLiteSettings ReadDriverSettings(const std::string& file) {
  TSQLiteSettings settings;
  TMemIniFile ini(file);
  settings.Synchronous = ini.ReadString("SQLite", "Synchronous", settings.Synchronous);
  for (char& c : settings.Synchronous) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  settings.BusyTimeout = ini.ReadInteger("SQLite", "BusyTimeout", settings.BusyTimeout);
  return settings;
}

void Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string text = error ? error : "?";
    sqlite3_free(error);
    Fail("sqlite: " + sql + ": " + text);
  }
}

// A connection as the driver opens one.
sqlite3* OpenRaw(const std::string& path, const TSQLiteSettings& settings) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK)
    Fail("cannot open " + path);
  sqlite3_busy_timeout(db, settings.BusyTimeout);
  Exec(db, "PRAGMA journal_mode=WAL");
  Exec(db, "PRAGMA synchronous=" + settings.Synchronous + "; PRAGMA foreign_keys=ON; PRAGMA case_sensitive_like=ON");
  return db;
}

// The statements that made the class's table in the node's database, read from it.
std::vector<std::string> TableStatements(const std::string& database, const std::string& table) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) Fail("cannot open " + database);
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* statement = nullptr;
  std::vector<std::string> statements;
  if (sqlite3_prepare_v2(db,
                         "SELECT sql FROM sqlite_schema WHERE tbl_name = ?1 COLLATE NOCASE AND sql IS NOT NULL "
                         "ORDER BY type DESC",
                         -1, &statement, nullptr) != SQLITE_OK)
    Fail(sqlite3_errmsg(db));
  sqlite3_bind_text(statement, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(statement) == SQLITE_ROW)
    statements.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  if (statements.empty()) Fail("the node's database has no table " + table);
  return statements;
}

// One step taken in rounds: every operation's latency and the time of each round, merged into
// the figures of the whole step. Each client numbers its operations on across the rounds.
class TRounds {
public:
  explicit TRounds(int clients) : fLatencies(static_cast<size_t>(clients)), fNext(static_cast<size_t>(clients), 0) {}

  // One round of at most perClient operations per client or seconds; with a usage, the CPU time
  // and thread switches it counts in the round are added to the step's.
  void Run(int perClient, double seconds, const std::function<void(int client, int n)>& op,
           const std::function<bench::TProcessUsage()>& usage = {}) {
    const bench::TProcessUsage before = usage ? usage() : bench::TProcessUsage();
    const bench::TFigures round =
        bench::RunClients(static_cast<int>(fNext.size()), perClient, seconds, [&](int c, int) {
          const auto start = Clock::now();
          op(c, fNext[static_cast<size_t>(c)]++);
          fLatencies[static_cast<size_t>(c)].push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        });
    if (round.PerSecond > 0) fSeconds += static_cast<double>(round.Count) / round.PerSecond;
    if (!usage) return;
    const bench::TProcessUsage after = usage();
    fUsage.CPU += after.CPU - before.CPU;
    fUsage.Switches += after.Switches - before.Switches;
  }

  //! The CPU time and thread switches the usage given to Run counted, in all rounds.
  const bench::TProcessUsage& Usage() const { return fUsage; }

  bench::TFigures Figures() const {
    std::vector<double> all;
    for (const auto& l : fLatencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    bench::TFigures f;
    f.Count = all.size();
    if (all.empty()) return f;
    f.PerSecond = fSeconds > 0 ? static_cast<double>(all.size()) / fSeconds : 0;
    f.P50 = all[all.size() / 2];
    f.P99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return f;
  }

private:
  std::vector<std::vector<double>> fLatencies;
  std::vector<int> fNext;
  double fSeconds = 0;
  bench::TProcessUsage fUsage;
};

// The raw side's writers: each on a connection of its own (shared: all on one connection, in
// turns), opened once for all the rounds of a step, as an application that writes keeps its
// connection; the log file then lives on from round to round as the node's does, and every
// checkpoint falls inside a timed transaction (closing the last connection of a file checkpoints
// it and removes its log, outside the timing).
class TRawWriters {
public:
  TRawWriters(const std::string& path, const TSQLiteSettings& settings, int writers, bool shared) : fShared(shared) {
    for (int w = 0; w < (shared ? 1 : writers); ++w) {
      sqlite3* db = OpenRaw(path, settings);
      sqlite3_stmt* insert = nullptr;
      if (sqlite3_prepare_v2(db,
                             "INSERT INTO KSBENCH (ID, TITLE, AMOUNT, PRICE, DUE, NOTE) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                             -1, &insert, nullptr) != SQLITE_OK)
        Fail(sqlite3_errmsg(db));
      fConnections.push_back(db);
      fInserts.push_back(insert);
    }
  }
  ~TRawWriters() {
    for (sqlite3_stmt* insert : fInserts) sqlite3_finalize(insert);
    for (sqlite3* db : fConnections) sqlite3_close(db);
  }
  TRawWriters(const TRawWriters&) = delete;
  TRawWriters& operator=(const TRawWriters&) = delete;

  // A round: one transaction per row, the rows' identifiers told apart by round.
  void Round(TRounds& step, int perWriter, uint32_t round) {
    step.Run(
        perWriter, kStepSeconds / kRounds,
        [&](int w, int i) {
          std::unique_lock<std::mutex> hold(fTurn, std::defer_lock);
          if (fShared) hold.lock();
          sqlite3* db = fConnections[fShared ? 0 : static_cast<size_t>(w)];
          sqlite3_stmt* insert = fInserts[fShared ? 0 : static_cast<size_t>(w)];
          const uint64_t n = static_cast<uint64_t>(i);
          const std::string id = RecordID(0xFFFF0000u + round, static_cast<uint32_t>(w), n);
          const std::string title = TitleOf(n);
          Exec(db, "BEGIN IMMEDIATE");
          sqlite3_bind_text(insert, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_STATIC);
          sqlite3_bind_text(insert, 2, title.c_str(), static_cast<int>(title.size()), SQLITE_STATIC);
          sqlite3_bind_int(insert, 3, static_cast<int>(n % 100000));
          sqlite3_bind_double(insert, 4, static_cast<double>(n) * 0.25);
          sqlite3_bind_double(insert, 5, DueOf(n));
          sqlite3_bind_text(insert, 6, kNote, -1, SQLITE_STATIC);
          if (sqlite3_step(insert) != SQLITE_DONE) Fail(std::string("raw insert: ") + sqlite3_errmsg(db));
          sqlite3_reset(insert);
          Exec(db, "COMMIT");
        },
        bench::SelfUsage);
  }

private:
  bool fShared;
  std::mutex fTurn;
  std::vector<sqlite3*> fConnections;
  std::vector<sqlite3_stmt*> fInserts;
};

// ---- output ------------------------------------------------------------------------------------

// A step's line, written out at once (the steps take a while).
void Line(const char* what, int clients, const bench::TFigures& f) {
  bench::PrintFigures(what, 36, clients, f);
  std::fflush(stdout);
}

// The node, whose work the steps against it measure.
pid_t gNode = 0;

// The machine's load over the last minute (other builds share it), 0 when it cannot be read.
double LoadAverage() {
  double load = 0;
  if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf", &load) != 1) load = 0;
    std::fclose(file);
  }
  return load;
}

// CPU time (us) and thread switches per operation.
struct TPerOperation {
  double CPU = 0, Switches = 0;
};

TPerOperation PerOperation(const bench::TProcessUsage& usage, size_t count) {
  const double n = static_cast<double>(std::max<size_t>(1, count));
  return {usage.CPU * 1e6 / n, static_cast<double>(usage.Switches) / n};
}

// A step against the node: its line, then the node's CPU time and thread switches per request
// and the machine's load.
bench::TFigures NodeStep(const char* what, int clients, int perClient, const std::function<void(int, int)>& op) {
  const bench::TProcessUsage before = bench::ProcessUsage(gNode);
  const bench::TFigures figures = bench::RunClients(clients, perClient, kStepSeconds, op);
  const bench::TProcessUsage after = bench::ProcessUsage(gNode);
  const TPerOperation each = PerOperation({after.CPU - before.CPU, after.Switches - before.Switches}, figures.Count);
  bench::PrintFigures(what, 36, clients, figures);
  std::printf("  %-36s %.0f us CPU and %.1f thread switches per request; load %.1f\n", "  node", each.CPU,
              each.Switches, LoadAverage());
  std::fflush(stdout);
  return figures;
}

// The CPU time and thread switches per operation of a step taken in rounds, of the node or, for
// raw SQLite, of this process (its writers alone run then).
TPerOperation UsageLine(const char* who, const TRounds& step, size_t count) {
  const TPerOperation each = PerOperation(step.Usage(), count);
  std::printf("  %-36s %.0f us CPU and %.1f thread switches per %s\n", who, each.CPU, each.Switches,
              std::string(who).find("node") != std::string::npos ? "request" : "commit");
  std::fflush(stdout);
  return each;
}

// The bytes one native read by id puts on the wire each way (counts included), for the raw TLS
// ping-pong of the same size.
std::pair<size_t, size_t> ReadExchangeBytes(TSocketClientConnection& client, const std::string& id) {
  TSocketRequest request(client.TCPSocket());
  TSocketResponse response(client.TCPSocket());
  request.SetRequestID(TRequests::RecordGet);
  request.AddParam("CLS", Variant(std::string(kClass)));
  request.AddParam("includeArchive", Variant(false));
  request.AddParam("ID", Variant(id));
  client.PostRequest(&request, &response, true, false);
  size_t answer = static_cast<size_t>(response.GetTransferSize()) + 4;
  for (int32_t i = 0; i < response.GetData()->Count(); ++i)
    if (TStream* stream = response.GetData()->Get(i)->GetStream()) answer += static_cast<size_t>(stream->GetSize()) + 4;
  return {static_cast<size_t>(request.GetTransferSize()) + 4, answer};
}

// The raw TLS ping-pong of a read's size on as many connections at once as the step has clients
// (each a client thread and a server thread of this process): the rate no read over the native
// protocol can beat with as many clients on this machine, its line, and its rate.
double RawTLSReadLine(const THostNode& node, std::pair<size_t, size_t> bytes, int clients) {
  std::vector<double> rates(static_cast<size_t>(clients), 0.0);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      rates[static_cast<size_t>(c)] =
          bench::RawTLSRoundTrips(node.CertificateFile(), node.KeyFile(), bytes.first, bytes.second, 3.0);
    });
  for (std::thread& thread : threads) thread.join();
  double rate = 0;
  for (double r : rates) rate += r;
  std::printf("  raw TLS ping-pong of a read        %2d client%s %9.0f /s   (%zu and %zu bytes a round trip, 3 s); load %.1f\n",
              clients, clients == 1 ? " " : "s", rate, bytes.first, bytes.second, LoadAverage());
  std::fflush(stdout);
  return rate;
}

// The read steps of one client count: natively and over HTTP, by id from the records added, and
// the raw TLS ping-pong of a read's size with as many connections. The native step's figures.
bench::TFigures ReadSteps(int k, std::vector<std::unique_ptr<TSocketClientConnection>>& natives,
                          std::vector<std::unique_ptr<THttpClient>>& webs, const std::vector<std::string>& ids,
                          const THostNode& node) {
  const int clients = kClients[k];
  try {
    RawTLSReadLine(node, ReadExchangeBytes(*natives[0], ids.front()), clients);
  } catch (const std::exception& e) {
    Fail("native read: " + std::string(e.what()));
  }
  const bench::TFigures native = NodeStep("native read by id (121)", clients, kReadsPerClient[k], [&](int c, int i) {
    const std::string& id = ids[(static_cast<size_t>(i) * 7919u + static_cast<size_t>(c) * 104729u) % ids.size()];
    try {
      if (ReadRecord(*natives[c], kClass, id)->GetRecordsCount() != 1) Fail("native read: no record " + id);
    } catch (const std::exception& e) {
      Fail("native read: " + std::string(e.what()));
    }
  });
  NodeStep("HTTP read by id (121)", clients, kReadsPerClient[k], [&](int c, int i) {
    const std::string& id = ids[(static_cast<size_t>(i) * 7919u + static_cast<size_t>(c) * 104729u) % ids.size()];
    TMemoryStream bytes(Base64Decode(webs[c]->Post("/record/get", ReadBody(id))));
    TRef<TData> set = MakeRef<TData>();
    set->LoadFromStream(&bytes, dsfBinary);
    if (set->GetRecordsCount() != 1) Fail("HTTP read: no record " + id);
  });
  return native;
}

// The bytes one native add puts on the wire each way (counts included), for the raw TLS
// ping-pong of the same size.
std::pair<size_t, size_t> AddExchangeBytes(TSocketClientConnection& client) {
  TSocketRequest request(client.TCPSocket());
  TSocketResponse response(client.TCPSocket());
  request.SetRequestID(TRequests::RecordAdd);
  request.AddParam("CLS", Variant(std::string(kClass)));
  request.AddParam("ID", Variant(RecordID(0xFFFFFFFFu, 0, 0)));
  TRef<TParameters> fields = MakeRef<TParameters>();
  for (const auto& [name, value] : ValuesOf(0)) fields->Add(name, value);
  request.AddParam("fields", Variant::FromInterface(fields.get()));
  client.PostRequest(&request, &response, true, false);
  return {static_cast<size_t>(request.GetTransferSize()) + 4, static_cast<size_t>(response.GetTransferSize()) + 4};
}

// The raw TLS ping-pong of an add's size, its line, and its rate.
double RawTLSLine(const THostNode& node, std::pair<size_t, size_t> bytes, const char* when) {
  const double rate = bench::RawTLSRoundTrips(node.CertificateFile(), node.KeyFile(), bytes.first, bytes.second, 3.0);
  std::printf("  raw TLS ping-pong%-19s 1 client  %9.0f /s   (%zu and %zu bytes a round trip, 3 s); load %.1f\n", when,
              rate, bytes.first, bytes.second, LoadAverage());
  std::fflush(stdout);
  return rate;
}

// Each thread of the process ("name/tid") with its switches so far: waits, preemptions.
std::map<std::string, std::pair<int64_t, int64_t>> ThreadSwitches(pid_t pid) {
  std::map<std::string, std::pair<int64_t, int64_t>> threads;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::pair<int64_t, int64_t>& counts = threads[name + "/" + task.path().filename().string()];
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) counts.first = std::strtoll(line.c_str() + 24, nullptr, 10);
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        counts.second = std::strtoll(line.c_str() + 27, nullptr, 10);
    }
  }
  return threads;
}

// "--profile N": N adds of one native client and nothing else, for a profiler to watch (the
// node's process id comes first; the adds begin 2 s later, after 20 not counted), then the
// rate, the node's CPU time and switches per add and each thread's waits and preemptions per add.
int ProfileAdds(THostNode& node, int count) {
  auto client = node.ConnectAsRoot();
  std::printf("node %d\n", static_cast<int>(node.Pid()));
  std::fflush(stdout);
  for (int i = 0; i < 20; ++i)
    AddRecord(*client, kClass, RecordID(0xFFFFFFFEu, 0, static_cast<uint64_t>(i)), ValuesOf(i));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto threadsBefore = ThreadSwitches(gNode);
  const bench::TProcessUsage before = bench::ProcessUsage(gNode);
  const auto began = Clock::now();
  for (int i = 0; i < count; ++i)
    AddRecord(*client, kClass, RecordID(0xFFFFFFFDu, 0, static_cast<uint64_t>(i)), ValuesOf(static_cast<uint64_t>(i)));
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const bench::TProcessUsage after = bench::ProcessUsage(gNode);
  const auto threadsAfter = ThreadSwitches(gNode);
  const TPerOperation each =
      PerOperation({after.CPU - before.CPU, after.Switches - before.Switches}, static_cast<size_t>(count));
  std::printf("%d native adds, 1 client: %.0f /s, %.0f us CPU and %.2f thread switches per add; load %.1f\n", count,
              count / seconds, each.CPU, each.Switches, LoadAverage());
  for (const auto& [thread, counts] : threadsAfter) {
    const auto found = threadsBefore.find(thread);
    const std::pair<int64_t, int64_t> was =
        found == threadsBefore.end() ? std::pair<int64_t, int64_t>{} : found->second;
    const double waits = static_cast<double>(counts.first - was.first) / count;
    const double preempted = static_cast<double>(counts.second - was.second) / count;
    if (waits + preempted >= 0.01)
      std::printf("  %-24s %.2f waits and %.2f preemptions per add\n", thread.c_str(), waits, preempted);
  }
  return node.Stop() == 0 ? 0 : 1;
}

// "--profile-reads N": N reads by id of one native client and nothing else, over 200 records
// added first (the node's process id comes first; the reads begin 2 s later, after 20 not
// counted), then the rate and the node's CPU time and switches per read, as ProfileAdds.
int ProfileReads(THostNode& node, int count) {
  auto client = node.ConnectAsRoot();
  std::printf("node %d\n", static_cast<int>(node.Pid()));
  std::fflush(stdout);
  constexpr int kRecords = 200;
  std::vector<std::string> ids;
  for (int i = 0; i < kRecords; ++i) {
    ids.push_back(RecordID(0xFFFFFFFCu, 0, static_cast<uint64_t>(i)));
    AddRecord(*client, kClass, ids.back(), ValuesOf(static_cast<uint64_t>(i)));
  }
  auto read = [&](int i) {
    const std::string& id = ids[(static_cast<size_t>(i) * 7919u) % ids.size()];
    if (ReadRecord(*client, kClass, id)->GetRecordsCount() != 1) Fail("profiled read: no record " + id);
  };
  for (int i = 0; i < 20; ++i) read(i);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const bench::TProcessUsage before = bench::ProcessUsage(gNode);
  const auto began = Clock::now();
  for (int i = 0; i < count; ++i) read(i);
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const bench::TProcessUsage after = bench::ProcessUsage(gNode);
  const TPerOperation each =
      PerOperation({after.CPU - before.CPU, after.Switches - before.Switches}, static_cast<size_t>(count));
  std::printf("%d native reads by id, 1 client: %.0f /s, %.0f us CPU and %.2f thread switches per read; load %.1f\n",
              count, count / seconds, each.CPU, each.Switches, LoadAverage());
  return node.Stop() == 0 ? 0 : 1;
}

// With KS_BENCH_NODE_WRAPPER set (a command line, "valgrind --tool=callgrind" say) the node runs
// under it: its program is moved into a folder of its own beside links to everything else of its
// folder, so that it still finds its files and names its run data as kestrova.server, and a
// script of the program's name runs it through the wrapper.
void WrapProgram(const THostNode& node) {
  const char* wrapper = std::getenv("KS_BENCH_NODE_WRAPPER");
  if (!wrapper || !*wrapper) return;
  namespace fs = std::filesystem;
  const fs::path program = node.Program(), bin = program.parent_path(), real = bin / ".wrapped";
  fs::create_directory(real);
  for (const auto& entry : fs::directory_iterator(bin))
    if (entry.path() != program && entry.path() != real)
      fs::create_symlink(entry.path(), real / entry.path().filename());
  fs::rename(program, real / program.filename());
  std::ofstream script(program);
  script << "#!/bin/sh\nexec " << wrapper << " '" << (real / program.filename()).string() << "' \"$@\"\n";
  script.close();
  fs::permissions(program, fs::perms::owner_all);
}

}  // namespace

// With "--reads" only the read steps run, on 2,000 records added first (a quicker look at the
// request path); with "--adds" only the add steps; with "--profile N" N adds of one native client
// alone; without, every step.
int main(int argc, char** argv) {
  const bool readsOnly = argc > 1 && std::string(argv[1]) == "--reads";
  const bool addsOnly = argc > 1 && std::string(argv[1]) == "--adds";
  const int profileAdds = argc > 2 && std::string(argv[1]) == "--profile" ? std::atoi(argv[2]) : 0;
  const int profileReads = argc > 2 && std::string(argv[1]) == "--profile-reads" ? std::atoi(argv[2]) : 0;
  THostNode::RegisterClientTables();
  const uint16_t httpPort = THostNode::FreePort();
  THostNode node({.ExtraConfig = "HttpPort=" + std::to_string(httpPort) + "\n"});
  WrapProgram(node);
  try {
    node.Start();
  } catch (const std::exception& e) {
    Fail(std::string("the node did not start: ") + e.what());
  }
  gNode = node.Pid();
  const double startMiB = ResidentMiB(node.Pid());
  const std::string password = node.RootPassword();

  std::pair<size_t, size_t> addBytes;
  try {
    auto admin = node.ConnectAsRoot();
    AddDataClass(*admin, kClassID, kClass, ClassDefinitionText(kClass, Fields()), "SYSTEM");
    addBytes = AddExchangeBytes(*admin);
  } catch (const std::exception& e) {
    Fail(std::string("the data class could not be made: ") + e.what());
  }
  if (profileAdds > 0) return ProfileAdds(node, profileAdds);
  if (profileReads > 0) return ProfileReads(node, profileReads);

  // The raw side's table: the node's own statements, in a database file beside the node's.
  const TSQLiteSettings settings = ReadDriverSettings(node.Folder() + "/bin/drivers/kestrova.ini");
  const std::string rawPath = node.DataFolder() + "raw-bench.sqlite";
  {
    sqlite3* db = OpenRaw(rawPath, settings);
    for (const std::string& statement : TableStatements(node.DataFolder() + "KSSYSTEM", kClass)) Exec(db, statement);
    sqlite3_close(db);
  }

  std::printf(
      "Node: kestrova.server on SQLite (synchronous %s, WAL), class %s of five fields; bounds %.0f s or "
      "the counts in ()%s; %u cores\n",
      settings.Synchronous.c_str(), kClass, kStepSeconds,
      readsOnly  ? "; reads only"
      : addsOnly ? "; adds only"
                 : "",
      std::thread::hardware_concurrency());
  const double rawTLS = RawTLSLine(node, addBytes, ",");
  std::vector<std::string> ids;
  std::mutex idsLock;
  // A native add of a record the read steps read later.
  auto addNative = [&](TSocketClientConnection& client, const std::string& id, int i) {
    try {
      AddRecord(client, kClass, id, ValuesOf(static_cast<uint64_t>(i)));
    } catch (const std::exception& e) {
      Fail("native add: " + std::string(e.what()));
    }
    std::lock_guard<std::mutex> hold(idsLock);
    ids.push_back(id);
  };
  bench::TFigures nativeAdd[2], httpAdd[2], raw[2], nativeRead[2];
  TPerOperation nativeUsage, httpUsage;
  uint32_t round = 0;
  for (int k = 0; k < 2; ++k) {
    const int clients = kClients[k];
    std::vector<std::unique_ptr<TSocketClientConnection>> natives;
    std::vector<std::unique_ptr<THttpClient>> webs;
    for (int c = 0; c < clients; ++c) {
      natives.push_back(node.ConnectAsRoot());
      // The first request logs the connection's session in; the steps time what follows.
      webs.push_back(std::make_unique<THttpClient>(httpPort, "root", password));
      webs.back()->Post("/keepalive", "{}");
    }
    if (readsOnly) {
      if (ids.empty()) {
        // The records to read, added by the clients together and not timed.
        ++round;
        bench::RunClients(clients, 2000 / clients, 60.0, [&](int c, int i) {
          addNative(*natives[c], RecordID(round, static_cast<uint32_t>(c), static_cast<uint64_t>(i)), i);
        });
        std::printf("  (%zu records added to read)\n", ids.size());
        std::fflush(stdout);
      }
      nativeRead[k] = ReadSteps(k, natives, webs, ids, node);
      continue;
    }
    // Raw SQLite, the native add and the HTTP add with as many writers, in turns. Many raw
    // writers take turns on one connection too, which spares them SQLite's sleeps for a busy
    // database; the faster way is the reference.
    TRounds rawEach(clients), rawInTurns(clients), nativeSteps(clients), httpSteps(clients);
    const uint32_t nativeRound = ++round, httpRound = ++round;
    const int perRound = kAddsPerClient[k] / kRounds;
    {
      TRawWriters each(rawPath, settings, clients, false);
      std::unique_ptr<TRawWriters> inTurns =
          clients > 1 ? std::make_unique<TRawWriters>(rawPath, settings, clients, true) : nullptr;
      for (int r = 0; r < kRounds; ++r) {
        // The raw rows' identifiers differ by writer count, round and way.
        const uint32_t tag = 0x100u * static_cast<uint32_t>(k + 1) + 2u * static_cast<uint32_t>(r);
        each.Round(rawEach, perRound, tag);
        if (inTurns) inTurns->Round(rawInTurns, perRound, tag + 1u);
        nativeSteps.Run(
            perRound, kStepSeconds / kRounds,
            [&](int c, int i) {
              addNative(*natives[c], RecordID(nativeRound, static_cast<uint32_t>(c), static_cast<uint64_t>(i)), i);
            },
            [] { return bench::ProcessUsage(gNode); });
        httpSteps.Run(
            perRound, kStepSeconds / kRounds,
            [&](int c, int i) {
              const std::string id = RecordID(httpRound, static_cast<uint32_t>(c), static_cast<uint64_t>(i));
              webs[c]->Post("/record/add", AddBody(id, static_cast<uint64_t>(i)));
              std::lock_guard<std::mutex> hold(idsLock);
              ids.push_back(id);
            },
            [] { return bench::ProcessUsage(gNode); });
      }
    }
    raw[k] = rawEach.Figures();
    Line(clients == 1 ? "raw SQLite insert transactions" : "raw SQLite, a connection each", clients, raw[k]);
    UsageLine("  raw SQLite (this process)", rawEach, raw[k].Count);
    if (clients > 1) {
      const bench::TFigures inTurns = rawInTurns.Figures();
      Line("raw SQLite, one connection in turns", clients, inTurns);
      if (inTurns.PerSecond > raw[k].PerSecond) raw[k] = inTurns;
    }
    nativeAdd[k] = nativeSteps.Figures();
    Line("native add (100)", clients, nativeAdd[k]);
    const TPerOperation nativeEach = UsageLine("  node", nativeSteps, nativeAdd[k].Count);
    httpAdd[k] = httpSteps.Figures();
    Line("HTTP add (100)", clients, httpAdd[k]);
    const TPerOperation httpEach = UsageLine("  node", httpSteps, httpAdd[k].Count);
    if (k == 0) nativeUsage = nativeEach, httpUsage = httpEach;

    // Reads by id of records added, in an order of their own per client.
    if (!addsOnly) nativeRead[k] = ReadSteps(k, natives, webs, ids, node);
  }
  // Taken again after the steps: how far the machine moved meanwhile (the ratios are to the first).
  RawTLSLine(node, addBytes, " again,");
  if (!readsOnly) {
    std::printf(
        "  ratio add / raw SQLite: native %.2f (1) %.2f (16)   HTTP %.2f (1) %.2f (16)   (aims 0.70 at 1, 1.00 "
        "at 16)\n",
        nativeAdd[0].PerSecond / raw[0].PerSecond, nativeAdd[1].PerSecond / raw[1].PerSecond,
        httpAdd[0].PerSecond / raw[0].PerSecond, httpAdd[1].PerSecond / raw[1].PerSecond);
    std::printf(
        "  one add at 1 client: native %.0f us CPU and %.1f thread switches, HTTP %.0f us and %.1f (aims 100 us "
        "and 3); native p50 %.3f ms against raw SQLite's %.3f ms and a raw TLS round trip of %.3f ms\n",
        nativeUsage.CPU, nativeUsage.Switches, httpUsage.CPU, httpUsage.Switches, nativeAdd[0].P50, raw[0].P50,
        rawTLS > 0 ? 1000.0 / rawTLS : 0.0);
  }
  if (!addsOnly)
    std::printf("  read by id at 16 clients: native %.0f /s, p99 %.3f ms (aims 60000 /s, p99 under 2 ms)\n",
                nativeRead[1].PerSecond, nativeRead[1].P99);
  const double restMiB = ResidentAtRest(node.Pid());
  std::printf("  node resident memory: %.1f MiB after the start, %.1f MiB after the load at rest (aim under 64 MiB)\n",
              startMiB, restMiB);
  if (node.Stop() != 0) Fail("the node did not stop cleanly: " + node.StandardError());
  return 0;
}
