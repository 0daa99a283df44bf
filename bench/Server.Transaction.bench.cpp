// Server.Transaction.bench.cpp - the costs of the server transaction on SQLite storages (the
// node's embedded default), in one run:
//   - where the decision of a commit across storages is recorded: appended to the node's file and
//     flushed (what the node does) against a row of a table in a database of the system storage's
//     kind, written in a transaction of its own; beside them the bare append and flush of the same
//     bytes, the disk's limit;
//   - a transaction on one storage through the server transaction against the driver transaction
//     alone (ratio 1.00: the server transaction costs nothing of its own);
//   - a transaction across two storages against one commit on each of them, and the bulk insert of
//     an explicit transaction, whose run records its changes, against a plain run.
// Each ratio is the reference's time divided by the measured one.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Bench.h"
#include "Common.Environment.h"
#include "Common.Parameters.h"
#include "FakeServerSession.h"
#include "FakeStorage.h"
#include "FakeksServer.h"
#include "Server.Storage.DataStorage.h"
#include "Server.Transaction.h"

using namespace kestrova;

namespace {

// Stops the whole run with exit code 1 at the first failed step, so no ratio is printed from a
// step that did not do its work.
void Check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
  std::exit(1);
}

// The ratio is the reference's time over the measured one, so larger is better for the measured
// side: 200 ms against 100 ms prints 2.00, 100 ms against 200 ms prints 0.50.
void Line(const char* what, const char* reference, double referenceMs, const char* measured, double measuredMs) {
  std::printf("%-44s %-12s %9.1f ms   %-14s %9.1f ms   ratio %.2f\n", what, reference, referenceMs, measured,
              measuredMs, referenceMs / measuredMs);
}

// Driver, file and pool size are set before LoadDrivers, and a storage that did not load ends the
// run here rather than inside a timed loop. The fake storage only carries the name and ID ("A"
// gets "ID-A"); the database behind it is a real SQLite file.
TRef<IStorage> SQLiteStorage(const std::string& name, const std::string& file) {
  TRef<TDataStorage> data = MakeRef<TDataStorage>();
  data->SetDriver("kestrova.sqlite");
  data->SetName(file);
  data->SetPoolSize(2);
  data->LoadDrivers();
  Check(data->Loaded(), "the SQLite storage " + file + " did not load");
  TRef<TFakeStorage> storage = MakeRef<TFakeStorage>("ID-" + name, name);
  storage->DataStorage = TRef<IDataStorage>(data.get());
  return TRef<IStorage>(storage.get());
}

// Goes straight to the storage's driver and bypasses TServerTransaction, which makes it the
// reference side of the comparisons. The transaction comes back not started: callers that group
// statements call Start and Commit themselves, while the DDL calls run without either.
TRef<IDataDriverTransaction> Acquire(const TRef<IStorage>& storage) {
  return Supports<IServerDataStorage>(storage->GetDataStorage())->AcquireTransaction(nullptr);
}

// The names match the :ID and :NAME placeholders of kInsert. The timed loops build a row for each
// insert on both sides, so this cost is part of both times.
TRef<IParameters> Row(int i) {
  TRef<IParameters> p(MakeRef<TParameters>());
  p->Add("ID", Variant(i));
  p->Add("NAME", Variant("name " + std::to_string(i)));
  return p;
}

constexpr const char* kInsert = "insert into B (ID, NAME) values (:ID, :NAME)";

// Owns the temporary directory, the fake server and session, and three SQLite storages: fA and fB
// take the inserts, fSystem holds the table of decisions. Each benchmark method prints its own
// lines and depends on no rows left by another.
class TBench {
public:
  // The process ID in the directory name keeps two runs at the same time apart. The current
  // decisions file is placed in this directory too, so the server transactions measured here write
  // nothing outside it.
  TBench() : fDir(std::filesystem::temp_directory_path() / ("ks-bench-transaction-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(fDir);
    TEnvironmentOptions options;
    options.ApplicationFileName = std::string(KS_BUILD_DIR) + "/bench.Server.Transaction";
    ResetEnvironment(options);
    TTransactionDecisions::SetCurrent(std::make_shared<TTransactionDecisions>(fDir + "/decisions"));
    fServer = MakeRef<TFakeksServer>();
    fServer->SystemId = "SYS1";
    fServer->Configuration->fName = "bench";
    fSession = MakeRef<TFakeServerSession>(1);
    fSession->OpenTransactions = TRef<ITransactions>(MakeRef<TServerTransactions>().get());
    fA = SQLiteStorage("A", fDir + "/a.db");
    fB = SQLiteStorage("B", fDir + "/b.db");
    fSystem = SQLiteStorage("SYSTEM", fDir + "/system.db");
    Acquire(fSystem)->ExecuteDDL(
        "create table KS$DECISIONS (GID varchar(200) not null primary key, STORAGES varchar(200))", nullptr);
  }
  ~TBench() {
    // The storages and the current decisions are let go before the directory that holds their
    // files is removed.
    fA = fB = fSystem = nullptr;
    TTransactionDecisions::SetCurrent(nullptr);
    std::filesystem::remove_all(fDir);
  }

  // Drops and creates table B in both storages, so a benchmark can use IDs again without breaking
  // the primary key. The system storage is left alone.
  void Recreate() {
    for (const TRef<IStorage>& s : {fA, fB}) {
      TRef<IDataDriverTransaction> t = Acquire(s);
      t->ExecuteDDL("drop table if exists B", nullptr);
      t->ExecuteDDL("create table B (ID integer not null primary key, NAME varchar(50))", nullptr);
    }
  }
  // A new transaction for each call, on the shared fake server and session and with a null log.
  TRef<TServerTransaction> Transaction() {
    return MakeRef<TServerTransaction>(TRef<IksServer>(fServer.get()), TRef<IServerSession>(fSession.get()),
                                       TRef<ILog>());
  }

  // ---- the decision ----------------------------------------------------------------------------
  void Decisions() {
    constexpr int kDecisions = 1000;
    const std::vector<std::string> names{"A", "B"};
    auto id = [](int i) { return "ks_SYS1_bench_0123456789abcdef_" + std::to_string(i); };
    TTransactionDecisions file(fDir + "/bench-decisions");
    int round = 0;
    bench::TStep recorded, table, bare;
    bench::BestInTurns(
        3,
        [&] {
          // Both sides draw from the same round counter, so no two calls share an ID: the first
          // call uses 1000 to 1999, the next 2000 to 2999. The table needs this, since its rows
          // stay and GID is the primary key.
          const int base = ++round * kDecisions;
          for (int i = 0; i < kDecisions; ++i) {
            file.RecordCommit(id(base + i), names);
            file.Forget(id(base + i));
          }
        },
        [&] {
          const int base = ++round * kDecisions;
          TRef<IParameters> p(MakeRef<TParameters>());
          p->Add("GID", Variant(std::string()));
          p->Add("STORAGES", Variant(std::string("A\tB")));
          for (int i = 0; i < kDecisions; ++i) {
            // Index 0 is GID, the parameter added first. Only this value changes, so the parameter
            // list is built once for the whole loop.
            p->Get(0)->IParameter_SetValue(Variant(id(base + i)));
            TRef<IDataDriverTransaction> t = Acquire(fSystem);
            t->Start();
            t->ExecuteSQL("insert into KS$DECISIONS (GID, STORAGES) values (:GID, :STORAGES)", p);
            t->Commit();
          }
        },
        recorded, table);
    // The disk's limit: the same bytes appended and flushed, nothing else, in turns with the file.
    const std::string path = fDir + "/bare.log";
    // O_APPEND puts each write at the end of the file, so it grows with each record instead of
    // overwriting one place.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    Check(fd >= 0, "open " + path);
    const std::string line = "C\t" + id(0) + "\tA\tB\t01234567\n";
    // The file is timed a second time here, so that it is compared with the bare append under the
    // same disk conditions rather than with a figure from the earlier turns.
    bench::TStep again;
    bench::BestInTurns(
        3,
        [&] {
          const int base = ++round * kDecisions;
          for (int i = 0; i < kDecisions; ++i) {
            file.RecordCommit(id(base + i), names);
            file.Forget(id(base + i));
          }
        },
        [&] {
          // One flush for each line, not one for the batch: the wait for the disk is what sets the
          // limit.
          for (int i = 0; i < kDecisions; ++i)
            Check(::write(fd, line.data(), line.size()) > 0 && ::fdatasync(fd) == 0, "append");
        },
        again, bare);
    ::close(fd);
    Line("1,000 decisions recorded (and forgotten)", "table", table.Ms, "file", recorded.Ms);
    Line("  the file against the bare append and flush", "append", bare.Ms, "file", again.Ms);
  }

  // ---- one storage --------------------------------------------------------------------------------
  void OneStorage() {
    constexpr int kTransactions = 1000;
    int base = 0;
    bench::TStep server, driver;
    Recreate();
    bench::BestInTurns(
        3,
        [&] {
          // The table is created once for all runs, so base moves on before each run of either
          // side: IDs 1000 to 1999, then 2000 to 2999.
          base += kTransactions;
          // Neither Start nor Commit is called here, while the driver side below calls both; each
          // insert gets a server transaction of its own.
          for (int i = 0; i < kTransactions; ++i) Transaction()->ExecuteSQL({fA}, kInsert, Row(base + i));
        },
        [&] {
          base += kTransactions;
          for (int i = 0; i < kTransactions; ++i) {
            TRef<IDataDriverTransaction> t = Acquire(fA);
            t->Start();
            t->ExecuteSQL(kInsert, Row(base + i));
            t->Commit();
          }
        },
        server, driver);
    Line("1,000 transactions of one insert, one storage", "driver", driver.Ms, "server", server.Ms);
  }

  // ---- two storages -------------------------------------------------------------------------------
  void TwoStorages() {
    constexpr int kTransactions = 300;
    int base = 0;
    bench::TStep across, separate;
    // Clears the rows of OneStorage, whose IDs start at 1000; the ranges here start at 300 and
    // grow by 300 with each run, so they would reach them.
    Recreate();
    bench::BestInTurns(
        3,
        [&] {
          base += kTransactions;
          for (int i = 0; i < kTransactions; ++i) {
            TRef<TServerTransaction> t = Transaction();
            t->Start();
            // One call names both storages, and the explicit Start and Commit around it make the
            // two inserts one transaction.
            t->ExecuteSQL({fA, fB}, kInsert, Row(base + i));
            t->Commit();
          }
        },
        [&] {
          base += kTransactions;
          for (int i = 0; i < kTransactions; ++i) {
            // The same two rows as above, but in two independent transactions, so 600 of them
            // stand against 300.
            Transaction()->ExecuteSQL({fA}, kInsert, Row(base + i));
            Transaction()->ExecuteSQL({fB}, kInsert, Row(base + i));
          }
        },
        across, separate);
    Line("300 inserts into two storages", "two commits", separate.Ms, "two phases", across.Ms);
  }

  // ---- the recording of an explicit transaction ----------------------------------------------------
  void Recording() {
    constexpr int kRows = 100000;
    bench::TStep distributed, plain;
    int run = 0;
    bench::BestInTurns(
        3,
        [&] {
          // Recreated within each run because both sides insert the same IDs, 0 to 99,999. Its
          // time counts on both sides alike.
          Recreate();
          ++run;
          TRef<IDataDriverTransaction> t = Acquire(fA);
          // StartDistributed in place of Start is the only difference from the plain run below, so
          // the ratio shows what the recording costs.
          t->StartDistributed();
          for (int i = 0; i < kRows; ++i) t->ExecuteSQL(kInsert, Row(i));
          t->Commit();
        },
        [&] {
          Recreate();
          ++run;
          TRef<IDataDriverTransaction> t = Acquire(fA);
          t->Start();
          for (int i = 0; i < kRows; ++i) t->ExecuteSQL(kInsert, Row(i));
          t->Commit();
        },
        distributed, plain);
    Line("100,000 inserts in one transaction", "plain run", plain.Ms, "distributed", distributed.Ms);
  }

private:
  std::string fDir;
  TRef<TFakeksServer> fServer;
  TRef<TFakeServerSession> fSession;
  TRef<IStorage> fA, fB, fSystem;
};

}  // namespace

// No ratio is held to a limit: the figures are for reading, and a slow result still returns 0.
int main() {
  std::printf("ratio = reference time / measured time (1.00: as fast as the reference)\n");
  TBench bench;
  bench.Decisions();
  bench.OneStorage();
  bench.TwoStorages();
  bench.Recording();
  return 0;
}
